/*
 * Loads built-in profiles by name into the process-wide settings store and reads single keys back,
 * then checks the static operator table and the lookups over it. Loading a profile also looks at
 * settings and the MCC/MNC already stored, because these choose the configuration servers, so
 * tests put them in place before the load. The profile tests share a fixture that empties this
 * state around each test. The operator tests have no fixture and set or reset the MCC/MNC
 * themselves.
 */
#include <gtest/gtest.h>

#include <string>

#include "Enablers/Client/impl/ConfigLoaderImpl.h"
#include "SAL/OS/Device.h"
#include "Enablers/Client/impl/OperatorTable.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "support/LogCapture.h"

using SAL::aString;
using SAL::ConfigurationStore;

namespace {


class ConfigLoaderTest : public ::testing::Test {
 protected:
  // The store and the MCC/MNC are process-wide, so they are emptied before the test as well as
  // after it. Values left by another suite would otherwise look like values the profile wrote.
  void SetUp() override {
    ConfigurationStore::clear();
    RcseStack::Reset();
  }
  void TearDown() override {
    RcseStack::Reset();
    ConfigurationStore::clear();
  }
  // The default "<unset>" keeps a missing key apart from one stored with an empty value.
  static std::string value(const char* key) { return ConfigurationStore::getStdString(key, "<unset>"); }

  SAL::SmartPtr<ConfigLoaderImpl> makeLoader() {
    SAL::SmartPtr<ConfigLoaderImpl> loader;
    loader.attach(new ConfigLoaderImpl);
    return loader;
  }
};

// The name is given in lower case, while the table spells it "Joyn ACS": profile names match
// without regard to case.
TEST_F(ConfigLoaderTest, JoynAcsAppliesTheBaseBlockWithVerificationLeftOn) {
  auto loader = makeLoader();
  EXPECT_EQ(0, loader->loadLocalConfig("joyn acs"));
  EXPECT_EQ("1", value("RCSe.Autoconfig"));
  EXPECT_EQ("1", value("Codec.H264"));
  EXPECT_EQ("tel:<formatted-digits>", value("ulmar_dial_pattern"));
  EXPECT_EQ("0", value("MSRP.GroupChatRejoin"));
  // The key must be absent, not merely 1: this profile leaves the verification setting alone.
  EXPECT_FALSE(ConfigurationStore::isSet("SSLSocket.VerifyCertificate"));
}

TEST_F(ConfigLoaderTest, UnknownNameAnswersMinusFiveAndWritesNothing) {
  auto loader = makeLoader();
  EXPECT_EQ(-5, loader->loadLocalConfig("nope"));
  // A null name is answered like an unknown one.
  EXPECT_EQ(-5, loader->loadLocalConfig(nullptr));
  EXPECT_FALSE(ConfigurationStore::isSet("RCSe.Autoconfig"));
}

// The order is part of what is checked, so a new profile changes both the count and the position
// of the names behind it.
TEST_F(ConfigLoaderTest, ProfileNamesInTableOrder) {
  SAL::Array<aString> names;
  ASSERT_EQ(15, ConfigLoaderImpl::getProfileNames(names));
  const char* expected[] = {"Joyn ACS",        "Carrabel Joyn ACS", "Carrabel Ravlin ACS", "Torrimel ACS",
                            "Torrimel Lab 12a", "Wendoc Lab ACS",    "Wendoc Prod ACS",     "Ondry Prod WSI",
                            "Ondry LAB WSI",   "Tessel ACS",        "Harnwald",            "OpenIMS local",
                            "Zennet VoLTE",    "Quellet VoLTE",     "Yastra ACS"};
  for (int i = 0; i < 15; ++i) EXPECT_EQ(expected[i], std::string(names[i].c_str()));
  // The array still holds the 15 names when it is passed in, so this also shows that the call
  // empties it.
  EXPECT_EQ(0, ConfigLoaderImpl::getNoProfileNames(names));
  EXPECT_TRUE(names.isEmpty());
}

// No built-in profile switches certificate verification off, and none
// carries operator secrets or hosts.
TEST_F(ConfigLoaderTest, NoProfileDisablesVerificationOrCarriesOperatorData) {
  // The table has no count here: a row with a null name ends it.
  for (const ConfigLoaderImpl::Profile* p = ConfigLoaderImpl::s_profiles; p->name; ++p) {
    const std::string text = p->text;
    SCOPED_TRACE(p->name);
    EXPECT_EQ(std::string::npos, text.find("SSLSocket.VerifyCertificate=0"));
    // The search is case-sensitive, which is why "Domain=" and "ulmar_domain=" are both listed.
    // "Password" and "OverridePass" have no "=", so they match anywhere in the text, also inside a
    // longer key.
    for (const char* key : {"AuthRealm=", "Domain=", "ulmar_domain=", "Proxy.Transport.UDP=", "Proxy.Transport.TCP=",
                            "RCSe.Autoconfig.URL=", "Password", "OverridePass"})
      EXPECT_EQ(std::string::npos, text.find(key)) << key;
    // Every line is key=value, no blanks around "=", no empty lines.
    size_t pos = 0;
    // Walks the text line by line. The last line needs its newline too, since a missing one fails
    // the first assertion. An empty line fails the search for "=".
    while (pos < text.size()) {
      const size_t eol = text.find('\n', pos);
      ASSERT_NE(std::string::npos, eol);
      const std::string line = text.substr(pos, eol - pos);
      const size_t eq = line.find('=');
      ASSERT_NE(std::string::npos, eq) << line;
      EXPECT_GT(eq, 0u) << line;
      EXPECT_NE(' ', line[eq - 1]) << line;
      // The value must not be empty: for "a=1" eq is 1 and 2 < 3 holds, for "a=" it would be 2 <
      // 2.
      EXPECT_LT(eq + 1, line.size()) << line;
      pos = eol + 1;
    }
  }
}

// Takes one or two keys that mark each profile. The brackets in the OverrideOma names are part of
// the key and are looked up as they stand.
TEST_F(ConfigLoaderTest, ProfilesSetTheirKeys) {
  struct Case {
    const char* profile;
    const char* key;
    const char* expected;
  } cases[] = {
      {"Carrabel Joyn ACS", "ServiceScheme", "Carrabel"},
      {"Carrabel Joyn ACS", "OverrideOma[APPLICATION/Ext/IntUrlFmt]", "0"},
      {"Carrabel Ravlin ACS", "MediaDialog.MaxBandwidth", "384"},
      {"Carrabel Ravlin ACS", "codec.h264.rc", "crf"},
      {"Torrimel Lab 12a", "Authorization.AddAlgorithm", "1"},
      {"Wendoc Prod ACS", "ServiceScheme", "WendocDownloadable"},
      {"Wendoc Lab ACS", "SIP.Transport.TimerB", "4000"},
      {"Ondry Prod WSI", "Ondry.Provisioning.Type", "P"},
      {"Ondry Prod WSI", "NAB.ForceDisable", "1"},
      {"Ondry LAB WSI", "ServiceScheme.CompressIari", "0"},
      {"Ondry LAB WSI", "OverrideOma[APPLICATION/SERVICES/rcsIPVoiceCallAuth]", "15"},
      {"Harnwald", "SSLSocket.VerifyCertificate", "1"},
      {"OpenIMS local", "discovery_mechanism", "none"},
      {"Zennet VoLTE", "EmergencyReg.Timeout", "10"},
      {"Quellet VoLTE", "RegRetryPlan", "Quellet"},
      {"Quellet VoLTE", "Proxy.Transport.Default", "TCP"},
      {"Yastra ACS", "RCS.FT.STandFW", "0"},
  };
  auto loader = makeLoader();
  for (const Case& c : cases) {
    // Cleared for each case, so an expected value cannot be left over from the profile loaded
    // before.
    ConfigurationStore::clear();
    ASSERT_EQ(0, loader->loadLocalConfig(c.profile)) << c.profile;
    EXPECT_EQ(c.expected, value(c.key)) << c.profile << " " << c.key;
  }
  ConfigurationStore::clear();
  // The two Ondry profiles differ here: the Prod one sets NAB.ForceDisable, as listed above, and
  // the LAB one must not.
  loader->loadLocalConfig("Ondry LAB WSI");
  EXPECT_FALSE(ConfigurationStore::isSet("NAB.ForceDisable"));
}

// A value already in the store does not survive the load: Codec.H264 goes from 0 to 1 and then
// counts as explicitly set.
TEST_F(ConfigLoaderTest, ProfileOverwritesPhoneSideValuesAndLaterLinesWin) {
  ConfigurationStore::setString("Codec.H264", "0");
  auto loader = makeLoader();
  EXPECT_EQ(0, loader->loadLocalConfig("TORRIMEL ACS"));
  EXPECT_EQ("1", value("Codec.H264"));
  EXPECT_EQ("1", value("Stack.SetProxyAuthorization"));
  EXPECT_TRUE(ConfigurationStore::isExplicitlySet("Codec.H264"));
}

// The MCC/MNC decides which servers are used. For 21407 the template's {mccmnc} is filled in and
// the fallback follows after a comma, 26201 gets the template host alone, and 310260 gets only the
// fallback.
TEST_F(ConfigLoaderTest, AcsModeChoosesServersByCountry) {
  ConfigurationStore::setString(ConfigLoaderImpl::kAcsHostTemplateKey, "config.{mccmnc}.acs.example");
  ConfigurationStore::setString(ConfigLoaderImpl::kAcsFallbackServerKey, "fallback.acs.example");
  auto loader = makeLoader();
  struct Case {
    const char* mccMnc;
    const char* expected;
  } cases[] = {
      {"21407", "config.21407.acs.example,fallback.acs.example"},
      {"26201", "config.26201.acs.example"},
      {"23415", "config.23415.acs.example,fallback.acs.example"},
      {"53005", "config.53005.acs.example"},
      {"310260", "fallback.acs.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mccMnc);
    // Removed before each load, so the URL checked below was written by this case.
    ConfigurationStore::remove("RCSe.Autoconfig.URL");
    RcseStack::StoreMccMnc(c.mccMnc);
    // A new capture for each case keeps the log line of an earlier MCC/MNC from satisfying the
    // check.
    testsupport::LogCapture log("client.configloader");
    EXPECT_EQ(0, loader->loadLocalConfig("Carrabel Joyn ACS"));
    EXPECT_EQ(c.expected, value("RCSe.Autoconfig.URL"));
    EXPECT_TRUE(log.contains(std::string("ACS mode, current MCC/MNC: ") + c.mccMnc));
  }
}

TEST_F(ConfigLoaderTest, AcsModeRunsOnlyForExactlyCarrabel) {
  ConfigurationStore::setString(ConfigLoaderImpl::kAcsFallbackServerKey, "fallback.acs.example");
  RcseStack::StoreMccMnc("310260");
  auto loader = makeLoader();
  // The profile names no scheme, but the store says "Carrabel": ACS mode runs.
  ConfigurationStore::setString("ServiceScheme", "Carrabel");
  EXPECT_EQ(0, loader->loadLocalConfig("Joyn ACS"));
  EXPECT_EQ("fallback.acs.example", value("RCSe.Autoconfig.URL"));
  // Another case of the name is not the scheme: the URL stays untouched.
  ConfigurationStore::setString("RCSe.Autoconfig.URL", "https://kept.example");
  ConfigurationStore::setString("ServiceScheme", "carrabel");
  EXPECT_EQ(0, loader->loadLocalConfig("Joyn ACS"));
  EXPECT_EQ("https://kept.example", value("RCSe.Autoconfig.URL"));
  EXPECT_EQ(0, loader->loadLocalConfig("Harnwald"));
  EXPECT_EQ("https://kept.example", value("RCSe.Autoconfig.URL"));
}

// The store was cleared, so neither a host template nor a fallback server is set. With no server
// to offer, the stored URL must stay and not be replaced by an empty list.
TEST_F(ConfigLoaderTest, AcsModeWithoutServersLeavesTheUrl) {
  RcseStack::StoreMccMnc("21407");
  ConfigurationStore::setString("RCSe.Autoconfig.URL", "https://kept.example");
  auto loader = makeLoader();
  EXPECT_EQ(0, loader->loadLocalConfig("Tessel ACS"));
  EXPECT_EQ("https://kept.example", value("RCSe.Autoconfig.URL"));
}

// Needs no lock or waiting, unlike a listener for network fetches: loadConfig reports before it
// returns, and the test reads the results right after.
class RecordingListener : public ConfigLoaderListener {
 public:
  void onConfigResult(int result) override { results.push_back(result); }
  void onConfigDirectory(const aString&, const aString&, bool, const aString&) override {}
  std::vector<int> results;
};

// Each load reports the same number twice, as its return value and to the listener, for a success
// (0) and for an unknown name (-5).
TEST_F(ConfigLoaderTest, LoadConfigTellsTheListenerAndReleasesTheTimerManager) {
  auto loader = makeLoader();
  SAL::SmartPtr<RecordingListener> listener;
  listener.attach(new RecordingListener);
  loader->setHandler(listener.get());
  EXPECT_EQ(1, loader->init());
  EXPECT_EQ(0, loader->loadConfig("Yastra ACS"));
  EXPECT_EQ(-5, loader->loadConfig("missing"));
  EXPECT_EQ((std::vector<int>{0, -5}), listener->results);
  EXPECT_TRUE(loader->hasHandler());
  loader->stop();
  // stop() drops the handler, so a loader used again afterwards needs setHandler once more.
  EXPECT_FALSE(loader->hasHandler());
  // Neither the failed second load nor stop() takes back what the first profile wrote.
  EXPECT_EQ("1", value("Ravlin.enableVCoIP"));
}

// A second init() answers 1 like the first, and stop() is accepted before any init() and again
// after another stop().
TEST_F(ConfigLoaderTest, InitTwiceAndStopWithoutInit) {
  auto loader = makeLoader();
  loader->stop();
  EXPECT_EQ(1, loader->init());
  EXPECT_EQ(1, loader->init());
  loader->stop();
  loader->stop();
}

// ---- operator table ----------------------------------------------------------

TEST(OperatorTable, TableShape) {
  ASSERT_GT(SIP::g_operatorTableRows, 100);
  // The row behind the counted ones is the end mark, with a null name and mcc 0, so reading at
  // index g_operatorTableRows is intended.
  const SIP::OperatorInfo& end = SIP::g_operatorTable[SIP::g_operatorTableRows];
  EXPECT_EQ(nullptr, end.name);
  EXPECT_EQ(0, end.mcc);
  for (int i = 0; i < SIP::g_operatorTableRows; ++i) {
    const SIP::OperatorInfo& row = SIP::g_operatorTable[i];
    ASSERT_NE(nullptr, row.name);
    EXPECT_GE(row.mcc, 200);
    EXPECT_LE(row.mcc, 999);
    EXPECT_EQ(2u, std::strlen(row.country));
    // A group is either kNoOperatorGroup or a multiple of ten from 10 to 120: 30 passes, 35 and
    // 130 do not.
    EXPECT_TRUE(row.group == SIP::kNoOperatorGroup || (row.group % 10 == 0 && row.group >= 10 && row.group <= 120));
    // Compares each row with all rows before it, which covers every pair once. A repeated MCC and
    // MNC pair would leave it to the table order which operator a lookup finds.
    for (int j = 0; j < i; ++j)
      ASSERT_FALSE(SIP::g_operatorTable[j].mcc == row.mcc && SIP::g_operatorTable[j].mnc == row.mnc) << row.name;
  }
}

// Only a bare MCC is accepted. "73001" is not cut down to 730, and null, letters, a number that is
// too short and one too large for an integer all give an empty string.
TEST(OperatorTable, CountryOfMcc) {
  EXPECT_EQ("ca", std::string(SIP::getCountryOfMcc("302").c_str()));
  EXPECT_EQ("cl", std::string(SIP::getCountryOfMcc("730").c_str()));
  EXPECT_EQ("", std::string(SIP::getCountryOfMcc("73001").c_str()));
  EXPECT_EQ("", std::string(SIP::getCountryOfMcc("302610").c_str()));
  EXPECT_EQ("", std::string(SIP::getCountryOfMcc(nullptr).c_str()));
  EXPECT_EQ("", std::string(SIP::getCountryOfMcc("abc").c_str()));
  EXPECT_EQ("", std::string(SIP::getCountryOfMcc("99").c_str()));
  EXPECT_EQ("", std::string(SIP::getCountryOfMcc("99999999999999999999").c_str()));
}

// The rows of one MCC need not name the same country, so the first of them decides. The inner
// search ends at row i at the latest, because that row matches itself.
TEST(OperatorTable, CountryOfMccIsTheFirstRowsCountry) {
  for (int i = 0; i < SIP::g_operatorTableRows; ++i) {
    const SIP::OperatorInfo& row = SIP::g_operatorTable[i];
    int first = 0;
    while (SIP::g_operatorTable[first].mcc != row.mcc) ++first;
    const std::string mcc = std::to_string(row.mcc);
    EXPECT_EQ(SIP::g_operatorTable[first].country, std::string(SIP::getCountryOfMcc(mcc.c_str()).c_str()));
  }
}

TEST(OperatorTable, SimOperator) {
  RcseStack::StoreMccMnc("73001");
  const SIP::OperatorInfo* twoDigits = SIP::getSimOperator();
  RcseStack::StoreMccMnc("730001");
  const SIP::OperatorInfo* threeDigits = SIP::getSimOperator();
  ASSERT_NE(nullptr, twoDigits);
  // The MNC is compared as a number, so "01" and "001" both mean 1 and lead to the same row, not
  // just to an equal one.
  EXPECT_EQ(twoDigits, threeDigits);
  EXPECT_EQ(730, twoDigits->mcc);
  EXPECT_EQ(1, twoDigits->mnc);
  // An MCC with no MNC behind it names no operator.
  RcseStack::StoreMccMnc("730");
  EXPECT_EQ(nullptr, SIP::getSimOperator());
  // The end row has mcc 0, so an all-zero MCC/MNC must not lead to it.
  RcseStack::StoreMccMnc("000000");
  EXPECT_EQ(nullptr, SIP::getSimOperator());
  RcseStack::StoreMccMnc("");
  EXPECT_EQ(nullptr, SIP::getSimOperator());
  RcseStack::Reset();
  EXPECT_EQ(nullptr, SIP::getSimOperator());
  EXPECT_EQ(nullptr, SIP::findOperatorByMccMnc(nullptr));
}

// Gives text that can be printed for a missing name too: null and empty both become "?".
TEST(OperatorTable, NameOrUnknown) {
  EXPECT_STREQ("?", SIP::nameOrUnknown(""));
  EXPECT_STREQ("?", SIP::nameOrUnknown(nullptr));
  EXPECT_STREQ("Entel PCS", SIP::nameOrUnknown("Entel PCS"));
}

}  // namespace
