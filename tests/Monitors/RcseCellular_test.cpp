// The cellular side on the simulated modem, delivering inline: SIM
// identity (IMSI read and EF IMSI), registration, flight mode, calls, SMS,
// SIM removal, device information and the sink framework itself.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "Monitors/RcseCallModel.h"
#include "Monitors/RcseCellularSinks.h"
#include "Monitors/RcseSimRecords.h"
#include "Monitors/RcseSimSinks.h"
#include "Monitors/RcseClock.h"
#include "Monitors/RcseSmsMessage.h"
#include "Platform/DataRoot.h"
#include "support/TempDir.h"
#include "CellularTestSupport.h"

namespace {

using namespace celltest;

// Fixture for the monitor tests, which need a list of accepted configuration senders. The decoder
// and sink framework tests below use plain TEST because they never consult it.
class CellularMonitor : public ::testing::Test {
 protected:
  // Runs before the test body, so the list is in place before any harness or monitor exists. The
  // table of SMS cases relies on exactly this number, with its plus sign, as the listed sender.
  void SetUp() override { SAL::ConfigurationStore::setString("RcseService.ConfigSms.Originators", "+4915550001"); }
};

TEST_F(CellularMonitor, ReportsTheSimReadyOnceWithImsiAndMccMnc) {
  CellularHarness h;
  RcseCallMonitor& monitor = h.start();
  // The first packet service's report (HOME/LTE) starts the reads; the
  // answers come inline, before the report itself is passed on.
  EXPECT_EQ(h.observer.take(), lines({"simready 001010123456789 001001", "reg 2 2"}));
  std::string text;
  // The getters return a result code and put the answer in the string passed in. The same variable
  // is reused here, so each value check must follow its own call directly.
  EXPECT_EQ(monitor.GetIMSI(text), 0);
  EXPECT_EQ(text, "001010123456789");
  EXPECT_EQ(monitor.GetMccMnc(text), 0);
  EXPECT_EQ(text, "001001");
  int32_t status = -1;
  EXPECT_EQ(monitor.GetRegStatus(status), 0);
  // This is the first number of the "reg 2 2" line above; the second number there is the radio
  // type.
  EXPECT_EQ(status, 2);
  EXPECT_EQ(monitor.GetAvailableDeviceInfo(text), 0);
  EXPECT_EQ(text, "490154203237518");
  // 0x80004005 is the HRESULT E_FAIL. The getters return a signed 32-bit value, hence the cast of
  // the unsigned literal. The two operator queries fail here although the SIM's own code was
  // answered by GetMccMnc.
  EXPECT_EQ(monitor.GetOperatorMccMnc(text), static_cast<int32_t>(0x80004005u));
  EXPECT_EQ(monitor.GetAvailableOperatorMccMnc(text), static_cast<int32_t>(0x80004005u));
  // Read again on a later report: never a second OnSIMReady.
  h.modem.setRegistration(RegHome, RadioLte, 1, 1);
  // QueryAll still answers 1 for the single SIM although its record is already read, and the empty
  // observer below shows that asking again announces nothing.
  EXPECT_EQ(h.monitor->UiccApp()->QueryAll(), 1);
  EXPECT_TRUE(h.observer.take().empty());
  // With no call in progress, hanging up is a success and not an error.
  EXPECT_EQ(monitor.HangUpCall(), 0);
}

TEST_F(CellularMonitor, ImsiIsCutToFifteenDigitsAndMsisdnGetsItsPlus) {
  // Nineteen digits, of which the first fifteen, 001010123456789, must survive.
  SimulatedModem::Sim sim = testSim("0010101234567890123", 1, 1);
  SubscriberNumber national;
  national.addressType = AddrTypeNational;
  national.numberingPlan = NumPlanTelephone;
  national.address = u"01701234567";
  // Differs from a usable number in its numbering plan, so it must not be picked as the telephone
  // number.
  SubscriberNumber data = national;
  data.numberingPlan = 2;
  data.address = u"999";
  SubscriberNumber intl = national;
  intl.addressType = AddrTypeInternational;
  intl.address = u"491701234567";
  SubscriberNumber laterNational = national;
  laterNational.address = u"0000";
  // The international entry sits between two national ones, so neither "first match wins" nor
  // "last match wins" would pass: it has to replace the earlier national number and then resist
  // the later one. Its digits come without a plus sign, and the monitor adds it.
  sim.numbers = {national, data, intl, laterNational};
  CellularHarness h(testConfig({sim}));
  RcseCallMonitor& monitor = h.start();
  std::string text;
  EXPECT_EQ(monitor.GetIMSI(text), 0);
  EXPECT_EQ(text, "001010123456789");
  EXPECT_EQ(monitor.GetMSISDN(text), 0);
  EXPECT_EQ(text, "+491701234567");
}

TEST_F(CellularMonitor, EmptyMsisdnAnswersMinusOne) {
  CellularHarness h;
  RcseCallMonitor& monitor = h.start();
  // Filled beforehand to show that the string is cleared even though the call answers -1.
  std::string text = "x";
  EXPECT_EQ(monitor.GetMSISDN(text), -1);
  EXPECT_EQ(text, "");
}

TEST_F(CellularMonitor, EfImsiIsReadWhenTheImsiReadFails) {
  // Each record holds its length byte first and then the digits, low nibble before high nibble. In
  // the second case 0x39 gives 3, 0x01 gives 1 and 0, and 0x62 gives 2 and 6, so the IMSI begins
  // 310260.
  struct Case {
    std::vector<uint8_t> ef;
    const char* imsi;
    const char* mccMnc;
  } cases[] = {
      {{0x08, 0x09, 0x10, 0x10, 0x10, 0x32, 0x54, 0x76, 0x98}, "001010123456789", "001001"},
      {{0x08, 0x39, 0x01, 0x62, 0x10, 0x32, 0x54, 0x76, 0x98}, "310260123456789", "310260"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.imsi);
    SimulatedModem::Sim sim = testSim();
    // Makes the direct IMSI read fail while the record stays readable, which is the condition for
    // the fallback.
    sim.imsiResult = static_cast<int32_t>(0x80004005u);
    sim.efImsi = c.ef;
    CellularHarness h(testConfig({sim}));
    RcseCallMonitor& monitor = h.start();
    auto app = monitor.UiccApp();
    // A failed read leaves the slot in EFailed and does not go on to the record by itself: no
    // record request has been made until another report arrives.
    EXPECT_EQ(app->SimStateAt(0), RcseUiccApp::EFailed);
    EXPECT_EQ(h.modem.recordRequests(), 0);
    // The next packet-service report reads EF IMSI instead.
    h.modem.setRegistration(RegHome, RadioLte, 1, 1);
    // The registration values are the same as at the start, so it is the arrival of a report, not
    // a change in it, that triggers the read.
    EXPECT_EQ(h.modem.recordRequests(), 1);
    EXPECT_EQ(app->SimStateAt(0), RcseUiccApp::EReady);
    EXPECT_EQ(h.observer.count("simready " + std::string(c.imsi) + " " + c.mccMnc), 1u);
    // A ready record is never read again.
    h.modem.setRegistration(RegHome, RadioLte, 1, 1);
    EXPECT_EQ(h.modem.recordRequests(), 1);
    // One request in total: the fallback does not try the failed IMSI read again, and the ready
    // state stops further reads of both kinds.
    EXPECT_EQ(h.modem.imsiRequests(), 1);
  }
}

// Exercises the decoder alone, without a modem. Each row gives the raw record, whether it is
// accepted, and the expected digits and network codes. The length of the MNC depends on the
// country: 310 takes three digits (260), while 001 and 262 take two.
TEST(CellularEfImsi, DecodesDigitsAndMncLength) {
  struct Case {
    std::vector<uint8_t> ef;
    bool ok;
    const char* imsi;
    // The codes are plain numbers, so leading zeros are gone: 001 and 01 both become 1. Text such
    // as "001001" has to be padded again from them.
    uint32_t mcc;
    uint32_t mnc;
  } cases[] = {
      {{0x08, 0x09, 0x10, 0x10, 0x10, 0x32, 0x54, 0x76, 0x98}, true, "001010123456789", 1, 1},
      {{0x08, 0x39, 0x01, 0x62, 0x10, 0x32, 0x54, 0x76, 0x98}, true, "310260123456789", 310, 260},
      // Even digit count: the filler nibble ends the digits.
      {{0x08, 0x29, 0x26, 0x20, 0x10, 0x32, 0x54, 0x76, 0xF8}, true, "26202012345678", 262, 2},
      // L larger than the record: still at most 15 digits, nothing read past the end.
      {{0xFF, 0x09, 0x10, 0x10, 0x10, 0x32, 0x54, 0x76, 0x98}, true, "001010123456789", 1, 1},
      // Short L: fewer than five digits.
      {{0x02, 0x09, 0x10, 0x10, 0x10, 0x32, 0x54, 0x76, 0x98}, false, "", 0, 0},
      // Not nine bytes.
      {{0x08, 0x09, 0x10, 0x10, 0x10, 0x32, 0x54, 0x76}, false, "", 0, 0},
  };
  for (const Case& c : cases) {
    RcseEfImsi out;
    SCOPED_TRACE(c.imsi);
    ASSERT_EQ(RcseEfImsi::Decode(c.ef.data(), c.ef.size(), out), c.ok);
    // A rejected record has no defined output as far as this test goes, so nothing in it is
    // compared.
    if (!c.ok) continue;
    EXPECT_EQ(out.imsi, c.imsi);
    EXPECT_EQ(out.mcc, c.mcc);
    EXPECT_EQ(out.mnc, c.mnc);
  }
  RcseEfImsi out;
  const uint8_t even[] = {0x08, 0x29, 0x26, 0x20, 0x10, 0x32, 0x54, 0x76, 0xF8};
  ASSERT_TRUE(RcseEfImsi::Decode(even, sizeof even, out));
  EXPECT_EQ(out.imsi, "26202012345678");
  // The size is the valid nine, so only the check for a null pointer can reject this call.
  EXPECT_EQ(RcseEfImsi::Decode(nullptr, 9, out), false);
}

TEST_F(CellularMonitor, RegistrationChangesAreReportedAsSpecified) {
  CellularHarness h;
  h.start();
  // Throws away the lines produced by the start, so that the next take holds just the changes made
  // below.
  h.observer.take();
  // Roaming while registered home: the status changed.
  h.modem.setRegistration(RegRoaming, RadioLte, 1, 1);
  // Home on UMTS, then LTE: the type changed while registered.
  h.modem.setRegistration(RegHome, RadioUmts, 1, 1);
  h.modem.setRegistration(RegHome, RadioLte, 1, 1);
  // Unregistered on GSM, then LTE: nothing to report the second time.
  h.modem.setRegistration(RegUnregistered, RadioGsm, 1, 1);
  // The type goes from 0 to 2 here, but a change of type counts only while registered, and the
  // status is still 1. That is why four lines are expected for five reports.
  h.modem.setRegistration(RegUnregistered, RadioLte, 1, 1);
  EXPECT_EQ(h.observer.take(), lines({"reg 5 2", "reg 2 1", "reg 2 2", "reg 1 0"}));
  // The operator text: three digits each.
  h.modem.setRegistration(RegUnregistered, RadioLte, 999, 99);
  auto service = h.monitor->Can()->FirstPacketService();
  // An assertion that ends the test, because the next line dereferences the service.
  ASSERT_TRUE(service);
  // The code is refreshed even while unregistered. 999 stays as it is and 99 is padded to 099,
  // giving "999099".
  EXPECT_EQ(service->OperatorMccMnc(), "999099");
}

TEST_F(CellularMonitor, FirstReportWithStartingValuesIsNotReported) {
  SimulatedModem::Config config = testConfig();
  // These equal the values the monitor starts from, so comparing the first report with them finds
  // no change. The report still sets off the SIM reads, which is why "simready" appears without a
  // "reg" line.
  config.registration = RegUnknown;
  config.radio = RadioNone;
  CellularHarness h(config);
  h.start();
  EXPECT_EQ(h.observer.take(), lines({"simready 001010123456789 001001"}));
}

TEST_F(CellularMonitor, PowerStatesGiveFlightModeEvents) {
  CellularHarness h;
  h.start();
  h.observer.take();
  // Seven states produce three events, so the others are silent. Two "flight off" lines in a row
  // are expected: events are not filtered against the previous one, and an observer must accept
  // repeats.
  for (int32_t state : {2, 3, 1, 5, 4, 0, 9}) h.modem.setPower(state);
  EXPECT_EQ(h.observer.take(), lines({"flight off", "flight off", "flight on"}));
}

TEST_F(CellularMonitor, CallProgressIsStoredAndReported) {
  CellularHarness h;
  RcseCallMonitor& monitor = h.start();
  h.observer.take();
  // Before the first call both the id and the status are -1, which callers can use to tell "no
  // call yet" from a finished call.
  EXPECT_EQ(monitor.CurrentCallId(), -1);
  EXPECT_EQ(monitor.CurrentStatus(), -1);
  // A ringing call is not yet ongoing, and it adds no line to the observer's list checked further
  // down.
  h.modem.callProgress(call(7, CallNewIncoming, CallIncoming, "+4915550002"));
  EXPECT_FALSE(monitor.IsCallOngoing());
  h.modem.callProgress(call(7, CallConnected, CallIncoming, "+4915550002"));
  EXPECT_TRUE(monitor.IsCallOngoing());
  EXPECT_FALSE(monitor.IsConferenceCall());
  EXPECT_EQ(monitor.CurrentCallId(), 7);
  EXPECT_EQ(monitor.CurrentDirection(), 1);
  EXPECT_EQ(monitor.CurrentStatus(), 4);
  EXPECT_EQ(monitor.CurrentPhoneNumber(), "+4915550002");
  // Another call's end: not the existing call; the stored call stays.
  h.modem.callProgress(call(8, CallDisconnected, CallOutgoing, "+4915550003"));
  // Call 8 ended with status 5, but the stored call is 7, so the stored status remains 4. The
  // observer is told all the same.
  EXPECT_EQ(monitor.CurrentStatus(), 4);
  h.modem.callProgress(call(7, CallDisconnected, CallIncoming, "+4915550002"));
  // The fields are number, id, status and direction. A "connected" line ends with the conference
  // flag; a "disconnected" line has the existing-call flag before it, 0 for call 8 and 1 for call
  // 7.
  EXPECT_EQ(h.observer.take(), lines({"connected +4915550002 7 4 1 0", "disconnected +4915550003 8 5 2 0 0",
                                      "disconnected +4915550002 7 5 1 1 0"}));
  EXPECT_FALSE(monitor.IsCallOngoing());
  // The ended call is not wiped: id and number stay readable, and only the status shows that it is
  // over. Code that wants a live call must ask IsCallOngoing rather than test the id.
  EXPECT_EQ(monitor.CurrentStatus(), 5);
  EXPECT_EQ(monitor.CurrentCallId(), 7);
  EXPECT_EQ(monitor.CurrentPhoneNumber(), "+4915550002");
  // A conference put on hold.
  h.modem.callProgress(call(9, CallConnected, CallOutgoing, "+4915550004", CallMultipartyConference));
  EXPECT_TRUE(monitor.IsConferenceCall());
  // Hold is passed to the observer as a disconnect. Status 6 instead of 5 is what tells it from a
  // real end, and the call no longer counts as ongoing.
  h.modem.callProgress(call(9, CallOnHold, CallOutgoing, "+4915550004", CallMultipartyConference));
  EXPECT_EQ(h.observer.take(), lines({"connected +4915550004 9 4 2 1", "disconnected +4915550004 9 6 2 1 1"}));
  EXPECT_FALSE(monitor.IsCallOngoing());
  EXPECT_EQ(monitor.CurrentStatus(), 6);
}

TEST_F(CellularMonitor, ShortOrUnknownNotificationsAreIgnored) {
  CellularHarness h;
  h.start();
  h.observer.take();
  const CallProgressRecord record = call(3, CallConnected, CallIncoming, "+1");
  // Copies the record without its last byte. A payload even one byte short of the structure must
  // be dropped, since reading it as a full record would run past the buffer.
  std::vector<uint8_t> bytes(reinterpret_cast<const uint8_t*>(&record),
                             reinterpret_cast<const uint8_t*>(&record) + sizeof record - 1);
  h.modem.notify(NotifyCallProgress, bytes);
  h.modem.notify(NotifyMessageIn, {1, 2, 3});
  h.modem.notify(NotifyMessageIn, {});
  h.modem.notify(0x1234, bytes);
  EXPECT_TRUE(h.observer.take().empty());
  // The short record described a connected call with id 3, so -1 shows that it was neither
  // reported nor stored.
  EXPECT_EQ(h.monitor->CurrentCallId(), -1);
}

TEST_F(CellularMonitor, SmsOnTheApplicationPortAndConfigurationRequests) {
  // The third and fourth bytes are the destination port, high byte first: 0x91 * 256 + 0x99 =
  // 37273. The last two are the originator port, here 0.
  const std::vector<uint8_t> port37273 = {0x05, 0x04, 0x91, 0x99, 0x00, 0x00};
  // Each row sends one message to a fresh monitor. Plain text on a port is reported as "otp" from
  // any sender, whereas a body with the "-rcscfg" suffix is accepted from listed senders only.
  // What comes before the suffix is passed on: the SIM's IMSI gives "firstconfig", a user@domain
  // identity gives "reconfig", and an empty one gives nothing.
  struct Case {
    const char* name;
    std::string originator;
    std::string body;
    std::vector<uint8_t> header;
    // A message goes down the port path only with the value 3 here and a six-byte port header.
    // Otherwise it is treated as an ordinary SMS, even if its header names the port.
    uint32_t alphabet;
    // 1 marks an international address and 2 a national one. The type decides whether a missing
    // plus sign may be added, so the same digits can match the sender list or miss it.
    uint32_t addressType;
    std::vector<std::string> expected;
  } cases[] = {
      {"otp", "+4915550001", "123456", port37273, 3, 1, {"otp 123456 37273"}},
      {"otp from anyone", "+4915559999", "654321", port37273, 3, 1, {"otp 654321 37273"}},
      {"first configuration", "+4915550001", "001010123456789-rcscfg", port37273, 3, 1,
       {"firstconfig 001010123456789"}},
      {"re-configuration", "+4915550001", "u@ims.example-rcscfg", port37273, 3, 1, {"reconfig u@ims.example"}},
      {"request with more text", "+4915550001", "001010123456789-rcscfg trailing", port37273, 3, 1,
       {"firstconfig 001010123456789"}},
      {"unlisted originator", "+4915559999", "u@ims.example-rcscfg", port37273, 3, 1, {}},
      // The modem may give an international number without its "+": it is
      // still the listed sender; the same digits as a national number are not.
      {"listed sender without its +", "4915550001", "u@ims.example-rcscfg", port37273, 3, 1,
       {"reconfig u@ims.example"}},
      {"first configuration without the +", "4915550001", "001010123456789-rcscfg", port37273, 3, 1,
       {"firstconfig 001010123456789"}},
      {"listed digits as a national number", "4915550001", "u@ims.example-rcscfg", port37273, 3, 2, {}},
      {"empty identity", "+4915550001", "-rcscfg", port37273, 3, 1, {}},
      {"originator port 1", "+4915550001", "123456", {0x05, 0x04, 0x91, 0x99, 0x00, 0x01}, 3, 1, {}},
      {"originator port 256", "+4915550001", "x-rcscfg", {0x05, 0x04, 0x91, 0x99, 0x01, 0x00}, 3, 1,
       {"otp x-rcscfg 37273"}},
      {"other port", "+4915550001", "777", {0x05, 0x04, 0x00, 0x50, 0x00, 0x00}, 3, 1, {"otp 777 80"}},
      {"empty body", "+4915550001", "", port37273, 3, 1, {}},
      {"alphabet not 3: ordinary", "4915550001", "123456", port37273, 0, 1, {"sms +4915550001"}},
      {"header not six bytes: ordinary", "+4915550001", "1", {0x05, 0x04, 0x91, 0x99, 0x00}, 3, 1,
       {"sms +4915550001"}},
      {"other element: ordinary", "+4915550001", "1", {0x00, 0x03, 0x01, 0x02, 0x01, 0x00}, 3, 1,
       {"sms +4915550001"}},
      {"national: ignored", "015550001", "hello", {}, 0, 2, {}},
      {"no address: ignored", "", "hello", {}, 0, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new harness per row keeps one message from influencing the next.
    CellularHarness h;
    h.start();
    h.observer.take();
    h.modem.messageIn(*sms(c.originator, c.body, c.header, c.alphabet, c.addressType));
    EXPECT_EQ(h.observer.take(), c.expected);
  }
}

TEST_F(CellularMonitor, OnlyDeliveredMessagesCountAndCountsMustFit) {
  CellularHarness h;
  h.start();
  h.observer.take();
  auto status = sms("+4915550001", "123456", {0x05, 0x04, 0x91, 0x99, 0x00, 0x00});
  // Apart from this type the message equals the "otp" row of the table above, so the type alone is
  // what keeps it from being reported.
  status->type = 0x10002;
  h.modem.messageIn(*status);
  auto oversized = sms("+4915550001", "123456", {0x05, 0x04, 0x91, 0x99, 0x00, 0x00});
  // Claims far more header bytes than the message carries. The whole message is dropped; the
  // length is not cut to fit.
  oversized->headerLength = 100000;
  h.modem.messageIn(*oversized);
  EXPECT_TRUE(h.observer.take().empty());
}

TEST_F(CellularMonitor, SimRemovedAndUiccOrder) {
  CellularHarness h(testConfig({testSim("001010000000001"), testSim("001010000000002")}));
  h.start();
  auto uicc = h.monitor->Uicc();
  auto objects = uicc->Implementations();
  // Must hold before the second element is accessed below.
  ASSERT_EQ(objects.size(), 2u);
  // The list holds base references, so the concrete type has to be recovered. Should the cast
  // fail, the pointer is null and the next check sees -1 instead of 1.
  auto* second = dynamic_cast<Uicc*>(objects[1].get());
  EXPECT_EQ(uicc->Executor(second), 1);
  h.observer.take();
  for (uint32_t state : {0u, 1u, 2u, 3u, 4u, 1u}) h.modem.setSlotState(state);
  EXPECT_EQ(h.observer.take().size(), 8u);  // two slots: states 1, 2, 3, 1 each
  h.modem.removeUicc(0);
  // Executor gives the current position in the list, so removing the first card moves the second
  // from 1 to 0. Such an index must not be kept across a removal.
  EXPECT_EQ(uicc->Executor(second), 0);
  EXPECT_EQ(uicc->Executor(nullptr), -1);
}

TEST_F(CellularMonitor, SlotInUseSelectsTheSimReported) {
  // An override that is present beats the configured slot, whatever its text. Empty text and "x"
  // are not numbers and select slot 0, even with slot 1 configured; only a missing key lets the
  // configuration decide.
  struct Case {
    const char* overrideValue;  // null: no key
    int32_t configured;
    const char* reported;
  } cases[] = {
      {nullptr, 1, "simready 001010000000002 001001"},
      {nullptr, 0, "simready 001010000000001 001001"},
      {"0", 1, "simready 001010000000001 001001"},
      {"", 1, "simready 001010000000001 001001"},
      {"x", 1, "simready 001010000000001 001001"},
      {"1", 0, "simready 001010000000002 001001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reported);
    CellularHarness h(testConfig({testSim("001010000000001"), testSim("001010000000002")}));
    // Both settings have to be made before the start, because the SIM reads begin there and the
    // slot choice decides which SIM is announced.
    h.configuration.StoreSimSlotInUse(c.configured);
    if (c.overrideValue) h.dictionary.Set(RcseUiccApp::SlotOverrideKey, c.overrideValue);
    h.start();
    // Both records are read (QueryAll finds the one no packet service named).
    h.monitor->UiccApp()->QueryAll();
    auto calls = h.observer.take();
    // Both SIMs are read but just the selected one is announced, so the count must be one whatever
    // the order of the reads.
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& s) { return s.rfind("simready", 0) == 0; }),
              1);
    EXPECT_NE(std::find(calls.begin(), calls.end(), c.reported), calls.end());
    auto app = h.monitor->UiccApp();
    // The choice affects only what is announced. Each record keeps its own position and IMSI.
    EXPECT_EQ(app->SimImsiAt(0), "001010000000001");
    EXPECT_EQ(app->SimImsiAt(1), "001010000000002");
  }
}

TEST_F(CellularMonitor, FailedDeviceInformationIsAFailure) {
  SimulatedModem::Config config = testConfig();
  config.deviceInfoResult = static_cast<int32_t>(0x80004005u);
  CellularHarness h(config);
  RcseCallMonitor& monitor = h.start();
  // A failed device query leaves the caller's string alone, unlike GetMSISDN, which clears it.
  std::string text = "kept";
  EXPECT_EQ(monitor.GetAvailableDeviceInfo(text), static_cast<int32_t>(0x80004005u));
  // The answer comes inline, before the wait: it is remembered, and it failed.
  EXPECT_EQ(monitor.GetDeviceInfo(text), static_cast<int32_t>(0x80004005u));
  EXPECT_EQ(text, "kept");
  // The earlier failure must not stick: once the modem has an answer, the same call succeeds. Only
  // a successful answer is kept, as the unchanged request count below shows.
  h.modem.setDeviceInfo("35693803564380", 0);
  EXPECT_EQ(monitor.GetDeviceInfo(text), 0);
  EXPECT_EQ(text, "35693803564380");
  // Known from now on: no further request.
  const int requests = h.modem.deviceInfoRequests();
  EXPECT_EQ(monitor.GetDeviceInfo(text), 0);
  EXPECT_EQ(h.modem.deviceInfoRequests(), requests);
}

TEST_F(CellularMonitor, LongDeviceInformationIsCut) {
  SimulatedModem::Config config = testConfig();
  config.imei = "123456789012345678901234";
  CellularHarness h(config);
  RcseCallMonitor& monitor = h.start();
  std::string text;
  EXPECT_EQ(monitor.GetAvailableDeviceInfo(text), 0);
  // Nineteen of the twenty-four characters remain. The rest is dropped silently and the call still
  // succeeds.
  EXPECT_EQ(text, "1234567890123456789");
}

TEST_F(CellularMonitor, StopUnregistersEverythingAndQueriesFailAfterwards) {
  CellularHarness h;
  RcseCallMonitor& monitor = h.start();
  // Makes sure that sinks were registered at all; otherwise the zero after the stop would prove
  // nothing.
  EXPECT_GT(h.modem.registeredSinks(), 0u);
  monitor.Stop();
  EXPECT_EQ(h.modem.registeredSinks(), 0u);
  EXPECT_FALSE(monitor.HasCellular());
  std::string text;
  EXPECT_EQ(monitor.GetIMSI(text), static_cast<int32_t>(0x80004005u));
  EXPECT_EQ(monitor.GetDeviceInfo(text), static_cast<int32_t>(0x80004005u));
  EXPECT_EQ(monitor.CurrentCallId(), -1);
  // Left without a value because only the result code matters when the query fails.
  int32_t status;
  EXPECT_EQ(monitor.GetRegStatus(status), static_cast<int32_t>(0x80004005u));
  // Notifications after the stop reach nobody.
  h.modem.setPower(4);
  h.modem.callProgress(call(1, CallConnected, CallIncoming, "+1"));
  h.observer.take();
  monitor.Stop();
  EXPECT_TRUE(h.observer.take().empty());
}

TEST_F(CellularMonitor, StartWithoutACellularObject) {
  // A lambda without captures converts to the plain function pointer the factory setter takes. The
  // empty reference it returns stands for a device without cellular hardware.
  RcseCallMonitor::Ref<Cellular> (*none)() = [] { return Ref<Cellular>(); };
  setCellularFactory(none);
  TestObserver observer;
  RcseCallMonitor monitor(&observer, nullptr);
  // A missing cellular object is not a failed start: the monitor runs, and the queries report the
  // failure one by one.
  EXPECT_TRUE(monitor.Start());
  EXPECT_FALSE(monitor.HasCellular());
  int32_t status;
  EXPECT_EQ(monitor.GetRegStatus(status), static_cast<int32_t>(0x80004005u));
  // GetRegStatus made a CAN sink: the device queries now answer from it.
  std::string text;
  EXPECT_EQ(monitor.GetDeviceInfo(text), static_cast<int32_t>(0x80004005u));
  monitor.Stop();
  // Stopping twice must be harmless, also when there was nothing to unregister.
  monitor.Stop();
  // The factory outlives this test, so the default is put back before the next one runs.
  setCellularFactory(nullptr);
}

TEST_F(CellularMonitor, TheDefaultModemTakesItsSimFromTheDeviceFile) {
  testsupport::TempDir root;
  // Set before the folder is made and before the monitor starts, since both depend on the data
  // root. The environment belongs to the whole process, hence the unsetenv at the end.
  setenv("RCSE_DATA_ROOT", root.path().c_str(), 1);
  // The local folder has to exist first, because opening the output stream does not create
  // directories.
  ASSERT_TRUE(Platform::ensureFolder(Platform::Folder::AppLocal));
  {
    // The stream lives in its own block, so it is flushed and closed before the monitor reads the
    // file.
    std::ofstream out(root.path() + "/local/device.conf");
    out << "imsi=310260123456789\nmccmnc=310260\nimei=490154203237518\nmsisdn=+15550100\n";
  }
  setCellularFactory(nullptr);
  TestObserver observer;
  RcseCallMonitor monitor(&observer, nullptr);
  monitor.Start();
  EXPECT_EQ(observer.count("simready 310260123456789 310260"), 1u);
  std::string text;
  EXPECT_EQ(monitor.GetMSISDN(text), 0);
  EXPECT_EQ(text, "+15550100");
  EXPECT_EQ(monitor.GetAvailableDeviceInfo(text), 0);
  monitor.Stop();
  unsetenv("RCSE_DATA_ROOT");
}

// ---- The sink framework

class NullOwner : public RcseSinkOwner {
 public:
  // This owner has nothing to offer: every accessor answers empty or null. That lets the tests
  // below build single sinks without a modem or monitor, as long as they avoid operations that
  // need one.
  Ref<RcseCellularModem> Modem() override { return {}; }
  Ref<RcseCan> Can() override { return {}; }
  Ref<RcseSlot> Slot() override { return {}; }
  Ref<RcseUicc> Uicc() override { return {}; }
  Ref<RcseUiccApp> UiccApp() override { return {}; }
  Ref<RcseCallModel> CallModel() override { return {}; }
  RcseCallMonitorObserver* Observer() override { return nullptr; }
  RcseConfigurationInterface* ConfigurationMonitor() override { return nullptr; }
};

// Counts destructions in an integer owned by the test, so that a missing or doubled release shows
// up as a wrong total. The integer must outlive every probe.
class Probe final : public RefCounted {
 public:
  explicit Probe(int& destroyed) : m_destroyed(destroyed) {}
  ~Probe() override { ++m_destroyed; }

 private:
  int& m_destroyed;
};

TEST(CellularSinkFramework, ImplementationsHoldOneReferenceEach) {
  NullOwner owner;
  int destroyed = 0;
  // adopt takes over the reference that the new object starts with and adds none. Adding one here
  // would leave the probe alive for good.
  auto a = Ref<Counted>::adopt(new Probe(destroyed));
  auto b = Ref<Counted>::adopt(new Probe(destroyed));
  auto slot = Ref<RcseSlot>::adopt(new RcseSlot(owner));
  EXPECT_TRUE(slot->AddImplementation(a.get()));
  // A second add of the same object is refused and must take no further reference, or the final
  // count of three would not be reached.
  EXPECT_FALSE(slot->AddImplementation(a.get()));
  EXPECT_TRUE(slot->AddImplementation(b.get()));
  auto other = Ref<Counted>::adopt(new Probe(destroyed));
  // Removing an object that was never added answers false and must not release it; the probe still
  // belongs to the test.
  EXPECT_FALSE(slot->RemoveImplementation(other.get()));
  EXPECT_EQ(slot->ImplementationCount(), 2u);
  // Dropping ours: the sink's references keep both alive.
  a.reset();
  b.reset();
  other.reset();
  // Only the third probe is gone, as the sink never held it.
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(slot->RefCount(), 1);
  slot.reset();  // the last release releases both once
  EXPECT_EQ(destroyed, 3);
}

TEST(CellularSinkFramework, DisconnectAllWithoutObjectsCallsNothing) {
  NullOwner owner;
  auto uicc = Ref<RcseUicc>::adopt(new RcseUicc(owner));
  auto slot = Ref<RcseSlot>::adopt(new RcseSlot(owner));
  // With no objects in the list both a null sink and a real one are accepted, and the reference
  // count below shows that nothing was left held.
  uicc->DisconnectAll(nullptr);
  uicc->DisconnectAll(slot.get());
  EXPECT_EQ(uicc->RefCount(), 1);
}

TEST(CellularSinkFramework, EarlyUnBlockEndsTheNextBlockAtOnce) {
  NullOwner owner;
  RcseManualClock clock;
  auto can = Ref<RcseCan>::adopt(new RcseCan(owner, &clock));
  can->UnBlock();
  // The completion came before the wait and is remembered, so Block returns true at once. This
  // matters with a modem that answers inline, before the caller gets as far as waiting; nothing
  // else in this test could end the wait.
  EXPECT_TRUE(can->Block());
  EXPECT_FALSE(can->IsBlocked());
  // ArmBlock forgets an early completion.
  can->UnBlock();
  // Arming comes before a new request, so that a completion left over from an earlier one cannot
  // end the new wait too soon.
  can->ArmBlock();
  EXPECT_FALSE(can->IsBlocked());
}

}  // namespace
