// The configuration record, its dictionary and handset identity, the settings
// readers and "rcseconfig.txt".
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/DataRoot.h"
#include "RcseService/RcseConfigurationFile.h"
#include "RcseService/RcseConfigurationMonitor.h"
#include "RcseService/RcseHandsetIdentity.h"
#include "RcseService/RcseTraceFixture.h"
#include "RcseService/RcseUtil.h"
#include "SAL/OS/Device.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

namespace {

using Configuration = RcseConfigurationMonitor::Configuration;

std::string utf16le(const std::string& text) { return RcseConfigurationFile::ToUtf16le(text); }

TEST(RcseConfigurationRecord, FreshRecordPrintsDefaultsAndHidesTheOtp) {
  testsupport::RcseTraceToFile trace;
  // The record refers to this dictionary and does not hold its own, so it is declared first and
  // outlives the record.
  RcseConfigDictionary dictionary;
  Configuration record(&dictionary);
  // Reaches the trace as its length only, "(set, 6 bytes)"; the search further down makes sure the
  // digits appear nowhere.
  record.StoreOTP("123456");
  record.PrintConfiguration();
  const std::string text = trace.text();
  // An address that is not set prints as "none", with port 53 for name servers and 0 for
  // connections.
  for (const char* line :
       {"SERVICE VERSION  : 2.0\n", "ENABLED          : 1\n", "ALLOWED FILETYPES: JPG JPEG BMP\n",
        "MAX TOAST ADS    : 3\n", "CONNECTION       : -1\n", "CELL CON ADDR v4 : none:0\n",
        "CELL DNS ADDR v4 : none:53\n", "WIFI CON ADDR v6 : none:0\n", "WIFI DNS ADDR v6 : none:53\n",
        "BEARER           : 0\n", "ERcseBearerNone(ERcseCellularSystemTypeUndefined)\n",
        "USE WLAN         : 1\n", "PCAP TRACING     : 1\n", "SIM SLOT         : 0\n", "OTP              : (set, 6 bytes)\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  EXPECT_EQ(text.find("123456"), std::string::npos);
  EXPECT_LT(text.find("BEARER           : "), text.find("CELLULAR         : "));
}

TEST(RcseConfigurationRecord, AddressLinesShowTextAndPort) {
  testsupport::RcseTraceToFile trace;
  RcseConfigDictionary dictionary;
  Configuration record(&dictionary);
  // Stored with port 0, yet printed with 53, the default for name servers.
  ASSERT_TRUE(record.WifiAddresses.Set(RcseBearerAddresses::DnsV4, "192.0.2.53", 0));
  ASSERT_TRUE(record.CellularAddresses.Set(RcseBearerAddresses::ConnectionV6, "2001:db8::7", 5060));
  record.PrintConfiguration();
  EXPECT_TRUE(trace.contains("WIFI DNS ADDR v4 : 192.0.2.53:53\n"));
  // An IPv6 address is printed without brackets, so the port is what follows the last colon.
  EXPECT_TRUE(trace.contains("CELL CON ADDR v6 : 2001:db8::7:5060\n"));
}

TEST(RcseConfigurationRecord, BearerFollowsStoredWifiElseTheCellularSystem) {
  struct Case {
    // A stored 100 wins whatever the system is. Otherwise the system alone decides: 0 gives 25, 1
    // gives 30, 2 gives 40, and values such as -1 or 7 give 0.
    int32_t stored, system, expected;
  } cases[] = {
      {30, 2, 40}, {100, 2, 100}, {100, -1, 100}, {0, 0, 25}, {30, 1, 30}, {30, -1, 0}, {30, 7, 0},
  };
  RcseConfigDictionary dictionary;
  for (const Case& c : cases) {
    Configuration record(&dictionary);
    // The bearer is stored before the system here and after it in the monitor's test. Both orders
    // give the same result, because the value is worked out when it is read.
    record.StoreBearer(c.stored);
    record.StoreCellularSystem(c.system);
    EXPECT_EQ(record.Bearer(), c.expected) << c.stored << "/" << c.system;
  }
}

TEST(RcseConfigurationRecord, ConfigValuesFillTheDictionaryAndTenTypedFields) {
  testsupport::RcseTraceToFile trace;
  RcseConfigDictionary dictionary;
  Configuration record(&dictionary);
  // The rows are applied in order to a single record, so for a repeated key the later value
  // counts.
  struct Case {
    const char* key;
    const char* value;
  } cases[] = {
      {"Vesmo.Rcse.AllowedFileTypes", "PNG"},
      {"Vesmo.Rcse.MaxToastAdvertisementPerCall", " 7x"},
      {"Vesmo.Rcse.Version.BB", "3.1"},
      {"Vesmo.Rcse.ProvisionType", "2"},
      {"Vesmo.Rcse.Identity", "sip:bob@x"},
      {"vesmo.rcse.identity", "sip:lower@x"},  // keys are case-sensitive
      {"Vesmo.Rcse.ProxyAddress", "p.x:5060"},
      {"Vesmo.Rcse.AutoconfigUrl", "ac.x"},
      {"Vesmo.Rcse.PcapTracing", "0"},
      {"Vesmo.Rcse.PcapTracing", "2"},
      {"Vesmo.Rcse.ValidateSMSPort", "abc"},  // not a number: field kept
      {"Vesmo.Rcse.NotAllowedFileTypes", "EXE"},
      {"Some.Other", "1"},
      {"Some.Other", "2"},
  };
  for (const Case& c : cases) record.StoreConfigValue(c.key, c.value);
  EXPECT_EQ(record.GetAllowedFileTypes(), "PNG");
  // From " 7x" the leading blank is skipped and reading stops at the first character that is no
  // digit.
  EXPECT_EQ(record.GetMaxToastAdvertisementPerCall(), 7);
  EXPECT_EQ(record.GetServiceVersion(), "3.1");
  EXPECT_EQ(record.GetProvisionType(), 2);
  // The lower-case key did not touch the field; it became a dictionary entry of its own, as
  // checked below.
  EXPECT_EQ(record.GetIdentity(), "sip:bob@x");
  EXPECT_EQ(record.GetProxyAddress(), "p.x:5060");
  EXPECT_EQ(record.GetAutoconfigUrl(), "ac.x");
  // The last value stored was 2, which the field turns into 1.
  EXPECT_EQ(record.GetPcapTracing(), 1);
  // The text "abc" leaves the field at true, while the dictionary still takes it as it came. The
  // two can therefore disagree.
  EXPECT_TRUE(record.GetValidateSMSPort());
  EXPECT_EQ(record.GetNotAllowedFileTypes(), "EXE");
  // A key without a typed field lives in the dictionary alone, where a second store replaces the
  // first.
  EXPECT_EQ(dictionary.Get("Some.Other"), "2");
  EXPECT_EQ(dictionary.Get("vesmo.rcse.identity"), "sip:lower@x");
  EXPECT_EQ(dictionary.Get("Vesmo.Rcse.ValidateSMSPort"), "abc");
  EXPECT_FALSE(dictionary.Contains("Absent"));
  // A missing key reads as an empty text, so Contains is needed to tell it from a key stored
  // empty.
  EXPECT_EQ(dictionary.Get("Absent"), "");
  EXPECT_TRUE(trace.contains("str => int failed"));
  EXPECT_TRUE(trace.contains("Storing to config (StoreMaxToastAdvertisementPerCall) value 7\n"));
  EXPECT_TRUE(trace.contains("Storing to config (NotAllowedFileTypes) value EXE\n"));

  struct Number {
    const char* value;
    // Reading a number from the dictionary gives 0 for text without one, unlike the typed field
    // above, which keeps its value. Digits beyond the range stop at the largest 32-bit number,
    // 2147483647.
    int32_t expected;
  } numbers[] = {{"", 0}, {"x1", 0}, {" -12z", -12}, {"99999999999", 2147483647}, {"+4", 4}};
  for (const Number& n : numbers) {
    dictionary.Set("N", n.value);
    EXPECT_EQ(dictionary.GetInt("N"), n.expected) << n.value;
  }
  EXPECT_EQ(dictionary.GetInt("Absent"), 0);
}

TEST(RcseConfigurationRecord, LongTextsAreCutToTheirFields) {
  RcseConfigDictionary dictionary;
  Configuration record(&dictionary);
  record.StoreIMSI(std::string(80, '1').c_str());
  // Of the 80 digits 49 are kept; the rest is dropped without an error.
  EXPECT_EQ(record.Imsi(), std::string(49, '1'));
  // A two-byte character that does not fit whole is left out.
  record.StoreHandsetLanguage((std::string(8, 'a') + "\xC3\xA9").c_str());
  // The text has ten bytes: eight letters and a character of two. Cutting by bytes alone could
  // have kept the first half of that character and left broken UTF-8.
  EXPECT_EQ(record.GetHandsetLanguage(), std::string(8, 'a'));
  record.StoreIdentity(nullptr);
  // The record takes null as an empty text, whereas the monitor's store ignores it and keeps the
  // old identity.
  EXPECT_EQ(record.GetIdentity(), "");
  record.StoreAccessPointName(std::u16string(70, u'x').c_str());
  // The limit counts 16-bit units here, not bytes.
  EXPECT_EQ(record.GetAccessPointName(), std::u16string(63, u'x'));
  // Copies share the dictionary and nothing else.
  Configuration copy = record;
  // Changes the copy only, which the next line checks on the original.
  copy.StoreIMSI("2");
  EXPECT_EQ(record.Imsi(), std::string(49, '1'));
  EXPECT_EQ(&copy.Dictionary(), &dictionary);
}

TEST(RcseBearerAddressesRecord, OtherFamilyKeepsTheTextAndHasNoPort) {
  RcseBearerAddresses record;
  ASSERT_TRUE(record.Set(RcseBearerAddresses::DnsV4, "10.0.0.1", 0));
  EXPECT_STREQ(record.ToString(RcseBearerAddresses::DnsV4), "10.0.0.1");
  // Address hands out the stored entry itself, so the test can give it a family that is neither
  // IPv4 nor IPv6.
  record.Address(RcseBearerAddresses::ConnectionV4).sin6_family = AF_UNIX;
  EXPECT_EQ(record.Port(RcseBearerAddresses::ConnectionV4), -1);
  // The text is that of the name server formatted above, not of this entry: the record keeps the
  // text it made last, and an unknown family leaves it untouched.
  EXPECT_STREQ(record.ToString(RcseBearerAddresses::ConnectionV4), "10.0.0.1");
  record.Reset();
  // After a reset the port is 0 again, where the foreign family had given -1.
  EXPECT_EQ(record.Port(RcseBearerAddresses::ConnectionV4), 0);
  EXPECT_FALSE(record.IsSet(RcseBearerAddresses::DnsV4));
}

// The platform's phone information as a test sets it.
struct FakePhoneInfo : RcsePhoneInfo {
  bool modelKnown = true, versionKnown = true;
  std::u16string model = u"Lumia 920_x";
  uint32_t major = 8, minor = 10;
  bool QueryPhoneInformation(std::u16string& out) override {
    // On failure the output is left alone, so the caller must supply the fallback.
    if (modelKnown) out = model;
    return modelKnown;
  }
  bool GetPhoneVersion(uint32_t& outMajor, uint32_t& outMinor) override {
    outMajor = major;
    outMinor = minor;
    // The numbers are filled in even when the call reports failure. A caller that skipped the
    // result would answer "WP8.10" where the "platform fails" row expects "WP8".
    return versionKnown;
  }
};

class RcseHandsetIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override { RcsePhoneInfo::Install(&phone); }
  // The fake is a member of this fixture, so it has to be taken out before it is destroyed.
  void TearDown() override { RcsePhoneInfo::Install(nullptr); }
  FakePhoneInfo phone;
  RcseConfigDictionary dictionary;
  Configuration record{&dictionary};
};

TEST_F(RcseHandsetIdentityTest, PlatformValuesAndDictionaryOverrides) {
  struct Case {
    const char* what;
    // Put into a new dictionary for each row, so no override carries over to the next.
    std::vector<std::pair<std::string, std::string>> keys;
    bool modelKnown, versionKnown;
    std::u16string model;
    std::string expectModel, expectVendor, expectSw, expectAgent;
  } cases[] = {
      {"platform", {}, true, true, u"Lumia 920_x", "Lumia", "KDRA", "WP8.10",
       "IM-client/OMA1.0 KDRA/Lumia-WP8.10 VesmoWindowsPhoneUA/v2.0"},
      {"underscore then cut", {}, true, true, u"RM_821_eu_euro1", "RM", "KDRA", "WP8.10",
       "IM-client/OMA1.0 KDRA/RM-WP8.10 VesmoWindowsPhoneUA/v2.0"},
      {"long model", {}, true, true, u"ABCDEFGHIJKLMN", "ABCDEFGHIJ", "KDRA", "WP8.10",
       "IM-client/OMA1.0 KDRA/ABCDEFGHIJ-WP8.10 VesmoWindowsPhoneUA/v2.0"},
      // A unit whose 8-bit character is zero ends the text: the model (and
      // the user agent made with it) never carries a zero byte.
      {"zero character", {}, true, true, u"AB\u0100CD", "AB", "KDRA", "WP8.10",
       "IM-client/OMA1.0 KDRA/AB-WP8.10 VesmoWindowsPhoneUA/v2.0"},
      {"platform fails", {}, false, false, u"", "Pellisk", "KDRA", "WP8",
       "IM-client/OMA1.0 KDRA/Pellisk-WP8 VesmoWindowsPhoneUA/v2.0"},
      {"fixed 0", {{"Vesmo.Rcse.UseFixedPhoneInfo", "0"}}, true, true, u"Lumia 920", "Lumia", "KDRA", "WP8",
       "IM-client/OMA1.0 KDRA/Lumia-WP8 VesmoWindowsPhoneUA/v2.0"},
      {"fixed 1", {{"Vesmo.Rcse.UseFixedPhoneInfo", "1"}, {"Vesmo.Rcse.UserAgent", "Prod"}}, true, true,
       u"Lumia 920", "Pellisk", "KDRA", "WP8", "IM-client/OMA1.0 Prod/v2.0"},
      {"overrides",
       {{"Vesmo.Rcse.HandsetModel", "ModelNameTooLong"},
        {"Vesmo.Rcse.HandsetVendor", "VENDOR"},
        {"Vesmo.Rcse.HandsetSwVersion", "1234567890123"}},
       true, true, u"Lumia", "ModelNameT", "VEND", "1234567890",
       "IM-client/OMA1.0 VEND/ModelNameT-1234567890 VesmoWindowsPhoneUA/v2.0"},
  };
  for (const Case& c : cases) {
    RcseConfigDictionary keys;
    Configuration subject(&keys);
    for (const auto& [key, value] : c.keys) keys.Set(key, value);
    phone.modelKnown = c.modelKnown;
    phone.versionKnown = c.versionKnown;
    phone.model = c.model;
    EXPECT_EQ(subject.GetHandsetModel(), c.expectModel) << c.what;
    // An override is cut too, to four characters: "VENDOR" becomes "VEND".
    EXPECT_EQ(subject.GetHandsetVendor(), c.expectVendor) << c.what;
    // The mere presence of the fixed-information key, even with the value 0, reduces the version
    // to "WP8". The value 1 also replaces the model, so 0 is not the same as leaving the key out.
    EXPECT_EQ(subject.GetHandsetSwVersion(), c.expectSw) << c.what;
    // Built from vendor, model and software version after they were cut. A user agent in the
    // dictionary replaces that whole part, and just the version is added after it.
    EXPECT_EQ(subject.GetUserAgent(), c.expectAgent) << c.what;
    EXPECT_EQ(subject.GetClientVersion(), c.expectVendor + "-2.0") << c.what;
  }
}

TEST(RcseHandsetIdentityDefault, PlatformWithoutPhoneInformationFallsBack) {
  RcseConfigDictionary dictionary;
  Configuration record(&dictionary);
  // Nothing is installed here, so the answer comes from the built-in default; this depends on the
  // fixture above having removed its fake.
  EXPECT_EQ(record.GetHandsetModel(), "Pellisk");
  EXPECT_EQ(record.GetHandsetSwVersion(), "WP8");
}

// The settings readers: files in a private shared folder.
class RcseSettingsFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Platform::ensureFolder(Platform::Folder::Shared)); }
  // Writes the bytes untouched, so the encoding is up to the caller, and returns the full path for
  // the readers that want one.
  std::string shared(const std::string& name, const std::string& bytes) {
    const std::string path = Platform::folderPathWithSlash(Platform::Folder::Shared) + name;
    testsupport::writeFile(path, bytes);
    return path;
  }
  testsupport::RcseTraceToFile trace;
  RcseConfigDictionary dictionary;
};

TEST_F(RcseSettingsFilesTest, TheApplicationsSettingsFile) {
  Configuration record(&dictionary);
  // Set beforehand to show that the empty value in the file leaves the slot alone and does not
  // turn it into 0.
  record.StoreSimSlotInUse(1);
  // The literal is split after the escape because "b" is a hexadecimal digit: written together, it
  // would be read as part of the character's number.
  const std::string path = shared(
      "rcse_settings.txt", utf16le("ServiceAvailability#0#UseWhileRoaming#1#MyNickName#a\x03" "b#SimSlotInUse##"));
  RcseConfigurationMonitor::ReadConfiguration(record, RcseUtil::ToUtf16(path));
  EXPECT_FALSE(record.Enabled());
  EXPECT_TRUE(record.UseWhileRoaming());
  EXPECT_EQ(record.NickName(), "a#b");
  EXPECT_EQ(record.GetSimSlotInUse(), 1);
  EXPECT_TRUE(trace.contains("NickName after decode:a#b"));
  EXPECT_TRUE(trace.contains(" key=SimSlotInUse, value=\n"));
  EXPECT_TRUE(trace.contains("   Saved ( 0 )"));
}

TEST_F(RcseSettingsFilesTest, SettingsFileCases) {
  struct Case {
    const char* what;
    // Raw bytes rather than text, since some rows need an odd length, a zero unit or the other
    // byte order.
    std::string bytes;
    bool enabled, roaming, accept;
    std::string msisdn, nick;
    int32_t slot;
  } cases[] = {
      {"empty file", "", true, true, false, "old", "old", 1},
      {"all keys", utf16le("AutoMaticallyAccept#1#MyMSISDN#+4912#SimSlotInUse#2#UseWhileRoaming#0"), true, false,
       true, "+4912", "old", 2},
      {"leading hashes", utf16le("###ServiceAvailability#0#"), false, true, false, "old", "old", 1},
      {"empty values", utf16le("MyMSISDN##MyNickName##ServiceAvailability##"), true, true, false, "", "", 1},
      {"key without value at the end", utf16le("MyMSISDN#+1#MyNickName"), true, true, false, "+1", "", 1},
      {"not a number clears", utf16le("ServiceAvailability#x#SimSlotInUse#-3z"), false, true, false, "old", "old",
       -3},
      {"byte-order mark spoils the first key", utf16le("\xEF\xBB\xBFServiceAvailability#0#MyMSISDN#+2"), true,
       true, false, "+2", "old", 1},
      {"line break spoils the next key", utf16le("MyMSISDN#+3#\r\nServiceAvailability#0#"), true, true, false,
       "+3", "old", 1},
      {"keys are case-sensitive", utf16le("serviceavailability#0#"), true, true, false, "old", "old", 1},
      {"zero unit ends the text", utf16le("MyMSISDN#+5#") + std::string("\0\0", 2) + utf16le("MyNickName#n#"),
       true, true, false, "+5", "old", 1},
      {"odd last byte dropped", utf16le("MyMSISDN#+6#") + "M", true, true, false, "+6", "old", 1},
      {"big-endian text applies nothing", std::string("\0M\0y\0M\0S\0I\0S\0D\0N\0#\0+\0""7", 22), true, true,
       false, "old", "old", 1},
      {"unpaired surrogate", utf16le("MyNickName#") + std::string("\x00\xD8", 2) + utf16le("#"), true, true,
       false, "old", "\xEF\xBF\xBD", 1},
      {"only the first 10000 bytes", utf16le("MyMSISDN#" + std::string(4990, '9') + "#MyNickName#late#"), true,
       true, false, std::string(4990, '9').substr(0, 63), "old", 1},
  };
  for (const Case& c : cases) {
    Configuration record(&dictionary);
    // The starting values differ from anything in the files, so a row can tell a field left alone
    // ("old") from one that was cleared.
    record.StoreMSISDN("old");
    record.StoreNickName("old");
    record.StoreSimSlotInUse(1);
    const std::string path = shared("settings-case.txt", c.bytes);
    RcseConfigurationMonitor::ReadConfiguration(record, RcseUtil::ToUtf16(path));
    // An empty value leaves a number as it was, while a text that is no number counts as 0: "x"
    // switches the service off, "" does not.
    EXPECT_EQ(record.Enabled(), c.enabled) << c.what;
    EXPECT_EQ(record.UseWhileRoaming(), c.roaming) << c.what;
    EXPECT_EQ(record.GetAutomaticallyAccept(), c.accept) << c.what;
    // In the longest row, the key with its "#" takes 9 characters, the nines 4990 and the closing
    // "#" one. That is 5000 characters or exactly 10000 bytes, so the nickname lies just beyond
    // what is read. The number itself is cut to 63.
    EXPECT_EQ(record.Msisdn(), c.msisdn) << c.what;
    // Keys must match exactly. A byte-order mark or line break becomes part of the key after it,
    // and that pair is lost, but the pairs that follow still apply.
    EXPECT_EQ(record.NickName(), c.nick) << c.what;
    // A sign is accepted and reading stops at the first other character, so "-3z" gives -3.
    EXPECT_EQ(record.GetSimSlotInUse(), c.slot) << c.what;
  }
  // A file that is not there changes nothing.
  Configuration record(&dictionary);
  RcseConfigurationMonitor::ReadConfiguration(record, u"/nonexistent/rcse_settings.txt");
  EXPECT_TRUE(record.Enabled());
}

std::string settingData(int32_t reserved, const std::string& proxy, const std::string& identity) {
  // Starts out all zeros, so unused parts are zero and shorter texts are ended by what follows
  // them.
  std::string bytes(316, '\0');
  // Writes the lowest byte first whatever the machine's own order is, as the file format demands.
  for (int i = 0; i < 4; ++i) bytes[size_t(i)] = char((uint32_t(reserved) >> (8 * i)) & 0xFF);
  // Replaces as many bytes as it puts in, so the size stays 316. A text of 100 characters fills
  // its field completely and leaves no closing zero.
  bytes.replace(8, std::min<size_t>(proxy.size(), 100), proxy.substr(0, 100));
  bytes.replace(108, std::min<size_t>(identity.size(), 100), identity.substr(0, 100));
  return bytes;
}

TEST_F(RcseSettingsFilesTest, OlderBinarySettingsCases) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string proxy, identity, url;
    // Without a dot in the proxy nothing is taken over. A dotted name with a port is stored as the
    // proxy, and counts as manual only if the identity starts with a scheme such as "sip:" or
    // "tel:". A dotted name without a port becomes the auto-configuration address, and the
    // identity is then ignored.
    int32_t provision, pcap;
  } cases[] = {
      {"sip proxy and identity", settingData(1, "proxy.test:5060", "sip:alice@test"), "proxy.test:5060",
       "sip:alice@test", "", EProvisionTypeManual, 1},
      {"tel identity", settingData(0, "1.2.3.4:5060", "tel:+4912"), "1.2.3.4:5060", "tel:+4912", "",
       EProvisionTypeManual, 0},
      {"identity without scheme", settingData(0, "proxy.test:5060", "alice@test"), "proxy.test:5060", "keep", "",
       EProvisionTypeAuto, 0},
      {"auto-configuration address", settingData(0, "ac.test", "sip:alice@test"), "keep", "keep", "ac.test",
       EProvisionTypeAutoUrl, 0},
      {"no dot", settingData(7, "localhost:5060", "sip:a@b"), "keep", "keep", "", EProvisionTypeAuto, 1},
      {"short file reads as zeros", settingData(1, "ac.test", "").substr(0, 8), "keep", "keep", "",
       EProvisionTypeAuto, 1},
      {"unterminated field stops at 99", settingData(0, std::string(100, 'a') + ".b", ""), "keep", "keep",
       "", EProvisionTypeAuto, 0},
  };
  for (const Case& c : cases) {
    Configuration record(&dictionary);
    // Marks both fields, so that a row can show they were not overwritten.
    record.StoreProxyAddress("keep");
    record.StoreIdentity("keep");
    // Started at 0 because the reader is expected to set it to 1 in every row, whatever the file
    // holds.
    record.StoreWLANUsage(0);
    // The returned path is not needed: the reader takes no path and looks for this name in the
    // shared folder.
    shared("rcse_rnd_settings.txt", c.bytes);
    RcseConfigurationMonitor::ReadSettingData(record);
    EXPECT_EQ(record.GetProxyAddress(), c.proxy) << c.what;
    EXPECT_EQ(record.GetIdentity(), c.identity) << c.what;
    EXPECT_EQ(record.GetAutoconfigUrl(), c.url) << c.what;
    EXPECT_EQ(record.GetProvisionType(), c.provision) << c.what;
    // A number other than 0 at the start of the file, such as 7, reads as 1. The file of just 8
    // bytes still delivers it, because only the missing rest counts as zeros.
    EXPECT_EQ(record.GetPcapTracing(), c.pcap) << c.what;
    EXPECT_EQ(record.GetWLANUsage(), 1) << c.what;
  }
  EXPECT_TRUE(trace.contains("Loading Settings (depricated)"));
}

TEST_F(RcseSettingsFilesTest, NickNameDecoding) {
  // Each byte 3 becomes one "#", also at the start, at the end and when two stand together.
  EXPECT_EQ(RcseConfigurationMonitor::SafeDecodeString("\x03x\x03\x03"), "#x##");
  // Null is allowed and gives an empty text.
  EXPECT_EQ(RcseConfigurationMonitor::SafeDecodeString(nullptr), "");
}

}  // namespace
