// What the observer hands to the phone side: the event records, the
// configuration text file and the configuration SMS.
#include <gtest/gtest.h>
#include <tinyxml.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "RcseService/RcseConfigSms.h"
#include "RcseService/RcseConfigWriter.h"
#include "RcseService/RcseConfigurationFile.h"
#include "RcseService/RcseEventRecords.h"
#include "RcseService/RcseObserver.h"
#include "RcseService/RcseTraceFixture.h"
#include "SAL/Utils/ConfigurationStore.h"

namespace {

// Decodes an encoded record into a fresh one.
struct Decoded {
  IpcArgRecord record;
  // The copy is rebuilt from the encoded text and its length alone, so each check on it covers the
  // round trip through encoding and decoding, not what the first record still holds in memory.
  explicit Decoded(IpcArgRecord& encoded) {
    record.LoadText(encoded.Text(), static_cast<uint32_t>(encoded.TextLength()));
    record.Decode();
  }
  // A null field reads as an empty string, so an expected "" cannot tell a field that is absent
  // from one that was sent empty.
  std::string text(int field) {
    const char* value = record.TextField(field);
    return value ? value : "";
  }
  int32_t number(int field) { return record.NumberField(field); }
};

// One record is encoded again and again, so each event has to be decoded before the next call
// refills it. A result above zero is asserted first, because the fields mean nothing after an
// encoding that failed.
TEST(RcseEventRecordsTest, RegistrationAndProvisioningEventsCarryTheirFields) {
  IpcArgRecord record;
  ASSERT_GT(RcseEventRecords::OnLocalRegistered(record, 11100), 0);
  {
    Decoded d(record);
    EXPECT_EQ(d.record.GetCode(), 83);
    EXPECT_EQ(d.number(7), 11100);
  }
  ASSERT_GT(RcseEventRecords::OnLocalUnRegistered(record, 10040), 0);
  EXPECT_EQ(Decoded(record).number(7), 10040);
  ASSERT_GT(RcseEventRecords::OnSignInFailed(record, 67), 0);
  {
    Decoded d(record);
    EXPECT_EQ(d.record.GetCode(), 1015);
    EXPECT_EQ(d.number(7), 67);
  }
  ASSERT_GT(RcseEventRecords::OnProvisioningFailed(record, -7, 100), 0);
  {
    Decoded d(record);
    EXPECT_EQ(d.record.GetCode(), 1047);
    // Negative numbers have to survive the text form too: -7 goes out and comes back as -7.
    EXPECT_EQ(d.number(7), -7);
    EXPECT_EQ(d.number(8), 100);
  }
  // The two events 1027 differ by field 23.
  ASSERT_GT(RcseEventRecords::OnMsisdnRequired(record, -50), 0);
  {
    Decoded d(record);
    EXPECT_EQ(d.record.GetCode(), 1027);
    EXPECT_EQ(d.number(7), -50);
    EXPECT_EQ(d.text(23), "");
  }
  ASSERT_GT(RcseEventRecords::OnAdvertisingService(record, "262011234567890"), 0);
  {
    Decoded d(record);
    EXPECT_EQ(d.record.GetCode(), 1027);
    EXPECT_EQ(d.number(7), 0);
    EXPECT_EQ(d.text(23), "262011234567890");
  }
  ASSERT_GT(RcseEventRecords::OnMsisdnProvided(record, "+491701234567"), 0);
  EXPECT_EQ(Decoded(record).text(11), "+491701234567");
  ASSERT_GT(RcseEventRecords::OnLocaRegistering(record), 0);
  EXPECT_EQ(Decoded(record).record.GetCode(), 1050);
  ASSERT_GT(RcseEventRecords::OnLocalProvisioning(record), 0);
  EXPECT_EQ(Decoded(record).record.GetCode(), 1051);
  ASSERT_GT(RcseEventRecords::OnServiceReady(record, "262011234567890"), 0);
  {
    Decoded d(record);
    EXPECT_EQ(d.record.GetCode(), 100);
    EXPECT_EQ(d.text(23), "262011234567890");
  }
}

TEST(RcseEventRecordsTest, ConfirmationAndAgreementFields) {
  IpcArgRecord record;
  // The six arguments land in fields that do not follow their order, such as the subject in 23 and
  // the text in 4. The last two are an empty and a null string; both are accepted, and fields 10
  // and 12 read back as empty.
  ASSERT_GT(RcseEventRecords::OnEndUserConfirmation(record, "id1", 8, "Subject", "Text", "", nullptr), 0);
  {
    Decoded d(record);
    EXPECT_EQ(d.record.GetCode(), 95);
    EXPECT_EQ(d.text(5), "id1");
    EXPECT_EQ(d.number(7), 8);
    EXPECT_EQ(d.text(23), "Subject");
    EXPECT_EQ(d.text(4), "Text");
    EXPECT_EQ(d.text(10), "");
    EXPECT_EQ(d.text(12), "");
  }
  ASSERT_GT(RcseEventRecords::OnEndUserAgreementRequired(record, "Title", "Agree?", 5), 0);
  Decoded d(record);
  EXPECT_EQ(d.record.GetCode(), 99);
  EXPECT_EQ(d.text(23), "Title");
  EXPECT_EQ(d.text(4), "Agree?");
  EXPECT_EQ(d.number(7), 5);
  // Outside text cannot shift another field.
  ASSERT_GT(RcseEventRecords::OnMsisdnProvided(record, "1\x01" "2"), 0);
  // The control byte 0x01 comes back as one blank, which gives "1 2". The literal above is in two
  // pieces because a hex escape takes in every hex digit after it: "\x012" would be the single
  // character 0x12.
  EXPECT_EQ(Decoded(record).text(11), "1 2");
}

class RcseConfigurationFileTest : public ::testing::Test {
 protected:
  // The store is static and outlives the fixture, so values left in it would show up in the text
  // of the next test.
  void TearDown() override { SAL::ConfigurationStore::clear(); }
  testsupport::RcseTraceToFile trace;
};

// The observer's writer without an observer: every SDK value.
struct StoreWriter : RcseConfigWriter {
  // The null observer is accepted; the values then come from the configuration store that the
  // tests fill, each written as key, separator, value, separator.
  void WriteConfigValues(std::ostream& out, const char* separator) override {
    RcseObserver::WriteConfigValues(nullptr, out, separator);
  }
};

TEST_F(RcseConfigurationFileTest, HeaderThenValuesInUtf16WithoutSecrets) {
  SAL::ConfigurationStore::setString("MSRP.ChunkSize", "2048");
  SAL::ConfigurationStore::setString("PASSWORD", "s3cret");
  SAL::ConfigurationStore::setString("Nick", "J\xC3\xBCrgen");
  RcseConfigurationHeader header;
  header.imsi = "262011234567890";
  header.identity = "sip:alice@test.local";
  StoreWriter writer;
  const std::string text = RcseConfigurationFile::Text(header, &writer);
  // A search backwards from position 0 can match nowhere but at the start, so a result of 0 means
  // the text begins with this run. The proxy address was not set and still gets its key with an
  // empty value, which keeps keys and values alternating.
  EXPECT_EQ(text.rfind("IMSI#262011234567890#Identity#sip:alice@test.local#ProxyAddress##FileSizeError#0#", 0), 0u);
  EXPECT_NE(text.find("SIMMSISDN##"), std::string::npos);
  EXPECT_NE(text.find("MSRP.ChunkSize#2048#"), std::string::npos);
  // The password was put in the store above, so its absence here shows that the writer holds it
  // back, not that there was nothing to write.
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  ASSERT_TRUE(RcseConfigurationFile::Write(header, &writer));
  const std::string path = trace.root().path() + "/shared/rcseconfig.txt";
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The length is given because a string built from the bare literal would end at the first zero
  // byte, after the "I".
  ASSERT_EQ(bytes.substr(0, 4), std::string("I\0M\0", 4));  // no byte-order mark
  EXPECT_EQ(bytes, RcseConfigurationFile::ToUtf16le(text));
  // The two UTF-8 bytes C3 BC are U+00FC, which is FC 00 with the low byte first.
  EXPECT_NE(bytes.find(std::string("J\0\xFC\0r\0", 6)), std::string::npos);
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits. What remains is read and write for the owner, read for the
  // group and nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// The applications read the file as one run of key, "#", value, "#": a "#"
// inside a key or value (a SIM number's "#", a provisioned URL's fragment)
// must not end it early and shift every later pair.
TEST_F(RcseConfigurationFileTest, SeparatorsInsideKeysAndValuesLeaveEveryPairInPlace) {
  SAL::ConfigurationStore::setString("Conference.Uri", "sip:conf#1@test");
  SAL::ConfigurationStore::setString("Zz.Last", "7");
  RcseConfigurationHeader header;
  header.imsi = "262011234567890";
  header.identity = "sip:a#b@test";
  header.proxyAddress = "proxy.test:5060";
  // Each "#" turns into one blank and none is dropped, so the two in the middle become two blanks
  // and the last one leaves a trailing blank: "*31  49170 ".
  header.simMsisdn = "*31##49170#";
  StoreWriter writer;
  const std::string text = RcseConfigurationFile::Text(header, &writer);
  TiXmlDocument document;
  document.Parse(
      "<wap-provisioningdoc><characteristic type=\"APPLICATION\"><characteristic type=\"IM\">"
      "<parm name=\"ftHTTPCSURI\" value=\"https://ft.example/up#frag\"/><parm name=\"max#Size\" value=\"5\"/>"
      "<parm name=\"chatAuth\" value=\"1\"/></characteristic></characteristic></wap-provisioningdoc>");
  std::vector<std::string> path = {"APPLICATION"};
  std::ostringstream oma;
  // The result is 1 although three parms are written, so it is not a count of pairs.
  ASSERT_EQ(RcseObserver::WriteOmaConfigValues(oma, path, "IM", "#", document.RootElement()), 1);
  // Read back as the applications read it: tokens alternate key and value.
  for (const std::string& run : {text, oma.str()}) {
    std::vector<std::string> tokens;
    size_t begin = 0;
    // Each token ends at a "#", and the next search begins just behind it. "A#1#" gives "A" and
    // "1" and leaves begin at 4, the size of the run; text behind the last separator would leave
    // begin short of the end.
    for (size_t hash = run.find('#'); hash != std::string::npos; hash = run.find('#', begin)) {
      tokens.push_back(run.substr(begin, hash - begin));
      begin = hash + 1;
    }
    EXPECT_EQ(begin, run.size()) << run;
    // An even count alone proves little. With both "#" left in, the OMA run would split into eight
    // tokens, still even, but "frag" would become a key with the value "OMA.max". The comparison
    // of pairs below catches that.
    ASSERT_EQ(tokens.size() % 2, 0u) << run;
    std::map<std::string, std::string> pairs;
    for (size_t i = 0; i + 1 < tokens.size(); i += 2) pairs[tokens[i]] = tokens[i + 1];
    // The loop runs over copies of the two strings, so the table is chosen by comparing contents,
    // not addresses.
    const std::vector<std::pair<std::string, std::string>> expected =
        run == text ? std::vector<std::pair<std::string, std::string>>{{"IMSI", "262011234567890"},
                                                                       {"Identity", "sip:a b@test"},
                                                                       {"ProxyAddress", "proxy.test:5060"},
                                                                       {"FileSizeError", "0"},
                                                                       {"SvcRestartSupported", ""},
                                                                       {"SIMMSISDN", "*31  49170 "},
                                                                       {"Conference.Uri", "sip:conf 1@test"},
                                                                       {"Zz.Last", "7"}}
                    : std::vector<std::pair<std::string, std::string>>{
                          {"OMA.ftHTTPCSURI", "https://ft.example/up frag"}, {"OMA.max Size", "5"}, {"OMA.chatAuth", "1"}};
    for (const auto& [key, value] : expected) {
      // The key has to be looked up before the map is indexed, because indexing adds a missing key
      // with an empty value. SvcRestartSupported expects an empty value and would then pass
      // without having been written.
      ASSERT_TRUE(pairs.count(key)) << key << " in " << run;
      EXPECT_EQ(pairs[key], value) << key << " in " << run;
    }
  }
}

// Code points above U+FFFF become a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose upper
// ten bits give D83D and lower ten DE00, stored as 3D D8 00 DE.
TEST(RcseConfigurationFileUtf16Test, Conversions) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"A", std::string("A\0", 2)},
      {"\xE2\x82\xAC", std::string("\xAC\x20", 2)},
      {"\xF0\x9F\x98\x80", std::string("\x3D\xD8\x00\xDE", 4)},
      {"\xFF", std::string("\xFD\xFF", 2)},
      {"\xC3", std::string("\xFD\xFF", 2)},
      {"\xED\xA0\x80", std::string("\xFD\xFF\xFD\xFF\xFD\xFF", 6)},
  };
  // Malformed input is replaced, not refused: a stray FF or a cut-off C3 gives one U+FFFD. An
  // encoded surrogate, ED A0 80, gives three, one for each byte.
  for (const Case& c : cases) EXPECT_EQ(RcseConfigurationFile::ToUtf16le(c.in), c.out);
}

class RcseConfigSmsTest : public ::testing::Test {
 protected:
  // The list is split at commas, and the blank after the comma does not count: the table below
  // expects "8080" to be heard.
  void SetUp() override { SAL::ConfigurationStore::setString("RcseService.ConfigSms.Originators", "+4917000, 8080"); }
  void TearDown() override { SAL::ConfigurationStore::clear(); }
};

struct RequestRecorder : RcseObserverServices {
  std::vector<std::string> requests;
  bool DiscoverRcseServices(const char*) override { return false; }
  bool DiscoverRcseVideoSharing(const char*, void*, int32_t) override { return false; }
  uint32_t GetCurrentRcseServices(const char*, char*) override { return 0; }
  int32_t OnContactAdded(const char*, int32_t*, bool) override { return 0; }
  void OnContactDeleted(const char*, int32_t*, bool) override {}
  void OnNotifyWindowStatus(const char*, int32_t) override {}
  // A null identity is recorded as "(null)", since a string cannot be built from a null pointer,
  // and so stays distinct from an empty one.
  bool RequestProvisioning(const char* impi, bool networkInitiated) override {
    requests.push_back(std::string(impi ? impi : "(null)") + (networkInitiated ? " network" : " local"));
    return true;
  }
  void RequestSignOut() override {}
};

TEST_F(RcseConfigSmsTest, ParseTable) {
  struct Case {
    const char* originator;
    // A string rather than a character pointer, so that a row can carry a zero byte inside its
    // text.
    std::string text;
    RcseConfigSms::Kind kind;
    std::string identity;
  } cases[] = {
      {"+4917000", "262011234567890-rcscfg", RcseConfigSms::FirstConfiguration, "262011234567890"},
      {"8080", "alice@test.local-rcscfg trailing", RcseConfigSms::ReConfiguration, "alice@test.local"},
      {"+4917001", "262011234567890-rcscfg", RcseConfigSms::None, ""},
      {"", "262011234567890-rcscfg", RcseConfigSms::None, ""},
      {"+4917000", "no marker here", RcseConfigSms::None, ""},
      {"+4917000", "-rcscfg", RcseConfigSms::None, ""},
      {"+4917000", std::string(256, '1') + "-rcscfg", RcseConfigSms::FirstConfiguration, std::string(256, '1')},
      {"+4917000", std::string(257, '1') + "-rcscfg", RcseConfigSms::None, ""},
      {"+4917000", std::string("26201\0x", 7) + "-rcscfg", RcseConfigSms::None, ""},
  };
  // The identity is what stands before the marker; text behind the marker is ignored. Digits alone
  // ask for a first configuration, an address with "@" for a new one. An empty identity, one with
  // a zero byte or one of 257 characters is refused, while 256 still pass.
  for (const Case& c : cases) {
    const RcseConfigSms sms = RcseConfigSms::Parse(c.originator, c.text);
    EXPECT_EQ(sms.kind, c.kind) << c.text.substr(0, 40);
    EXPECT_EQ(sms.identity, c.identity) << c.text.substr(0, 40);
  }
}

TEST_F(RcseConfigSmsTest, HandleAsksForTheProvisioningTheSmsCallsFor) {
  RequestRecorder observer;
  EXPECT_TRUE(RcseConfigSms::Handle(observer, "262011234567890", "+4917000", "262011234567890-rcscfg"));
  // A first configuration has to name the IMSI passed in; this one names another and is turned
  // down.
  EXPECT_FALSE(RcseConfigSms::Handle(observer, "262011234567890", "+4917000", "262019999999999-rcscfg"));
  EXPECT_FALSE(RcseConfigSms::Handle(observer, "262011234567890", "+1555", "262011234567890-rcscfg"));
  // A reconfiguration is not held against the IMSI; its identity is handed on as the one to
  // provision, where a first configuration passes null.
  EXPECT_TRUE(RcseConfigSms::Handle(observer, "262011234567890", "8080", "bob@x.test-rcscfg"));
  // Comparing the whole list also shows that the two refused messages asked for nothing.
  EXPECT_EQ(observer.requests, (std::vector<std::string>{"(null) network", "bob@x.test network"}));
}

TEST_F(RcseConfigSmsTest, NoOriginatorListHearsNobody) {
  SAL::ConfigurationStore::remove("RcseService.ConfigSms.Originators");
  // The same originator and text count as a first configuration while the list is set, so the
  // missing list alone makes the difference: it admits nobody rather than everybody.
  EXPECT_EQ(RcseConfigSms::Parse("+4917000", "262011234567890-rcscfg").kind, RcseConfigSms::None);
}

}  // namespace
