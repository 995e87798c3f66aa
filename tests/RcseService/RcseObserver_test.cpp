#include "RcseService/RcseObserver.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "Enablers/Client/impl/ClientProvisioningImpl.h"
#include "Enablers/Client/impl/SIPClientImpl.h"
#include "Enablers/RCS/impl/EndUserConfirmationManagerImpl.h"
#include "Enablers/RCS/impl/RcseCapabilitiesImpl.h"
#include "RcseService/RcseObserverContext.h"
#include "RcseService/RcseTraceFixture.h"
#include "SAL/OS/Device.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/UA/MediaSessions/MediaSessionTracker.h"
#include "support/LogCapture.h"
#include "support/SqliteRows.h"
#include "support/TempDir.h"
#include "RcseObserverDoubles.h"
#include "Platform/DataRoot.h"
#include "SAL/OS/PcapFile.h"
#include <fcntl.h>
#include <dirent.h>

#include <ctime>

#include "RcseService/RcsePcapTraces.h"

namespace {

using namespace observertest;

class RcseObserverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RcseStack::StoreIMSI(kImsi);
    // Nothing starts by itself: the service is off unless a test turns it on.
    monitor.enabled = false;
    observer = SAL::adopt(new RcseObserver(&recorder, &recorder, &recorder, &recorder, &monitor));
    recorder.observer = observer.get();
  }
  void TearDown() override {
    if (observer) observer->quit();
    observer.clear();
    SIP::MediaSessionTrackerImpl::releaseInstance();
  }
  // A context with the service on but nothing started.
  void initQuietly() {
    monitor.enabled = true;
    monitor.type = EProvisionTypeAuto;
    recorder.observer = nullptr;  // Start is not run
    ASSERT_TRUE(observer->Init());
    recorder.observer = observer.get();
    recorder.clear();
  }
  std::string file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  testsupport::RcseTraceToFile trace;
  const testsupport::TempDir& root = trace.root();
  ObserverMonitor monitor;
  Recorder recorder;
  SAL::SmartPtr<RcseObserver> observer;
};

TEST_F(RcseObserverTest, RegistersWithTheMonitorAndLeavesIt) {
  EXPECT_EQ(monitor.observer, static_cast<RcseConfigurationObserver*>(observer.get()));
  observer->quit();
  observer.clear();
  EXPECT_EQ(monitor.observer, nullptr);
}

TEST_F(RcseObserverTest, InitWithoutSignInPossibleCreatesNothing) {
  EXPECT_FALSE(observer->Init());
  EXPECT_EQ(observer->Context(), nullptr);
  EXPECT_FALSE(observer->Start());
  observer->Stop();
  observer->DeInit(false);
  EXPECT_TRUE(trace.contains("SANITY CHECK FAILED: !Ctx()"));
  EXPECT_FALSE(recorder.has("initialized"));
}

TEST_F(RcseObserverTest, CanSignInTable) {
  struct Case {
    const char* what;
    bool reserved, flight, enabled, roaming, roamingAllowed, networkInitiated;
    int32_t bearer;
    bool expected;
  } cases[] = {
      {"all fine on LTE", true, false, true, false, false, false, 40, true},
      {"resources not reserved", false, false, true, false, false, false, 40, false},
      {"flight mode on cellular", true, true, true, false, false, false, 40, false},
      {"flight mode on Wi-Fi", true, true, true, false, false, false, 100, true},
      {"service disabled", true, false, false, false, false, false, 100, false},
      {"roaming on cellular", true, false, true, true, false, false, 30, false},
      {"roaming allowed", true, false, true, true, true, false, 30, true},
      {"roaming on Wi-Fi", true, false, true, true, false, false, 100, true},
  };
  for (const Case& c : cases) {
    recorder.reserved = c.reserved;
    recorder.flight = c.flight;
    monitor.enabled = c.enabled;
    monitor.roaming = c.roaming;
    monitor.useWhileRoaming = c.roamingAllowed;
    monitor.bearer = c.bearer;
    EXPECT_EQ(observer->CanSignIn(c.networkInitiated), c.expected) << c.what;
  }
}

TEST_F(RcseObserverTest, LocalRegistrationStatusWithoutContext) {
  struct Case {
    int32_t connection, bearer;
    std::string expected;
  } cases[] = {{5, 30, "84 1030"}, {0, 30, "84 30"}, {0, 0, "84 0"}, {5, 100, "84 1100"}};
  for (const Case& c : cases) {
    recorder.clear();
    monitor.connection = c.connection;
    monitor.bearer = c.bearer;
    observer->QueryLocalRegistration();
    EXPECT_EQ(recorder.all(), std::vector<std::string>{c.expected});
  }
  EXPECT_TRUE(trace.contains("STATE_UNDEFINED"));
}

TEST_F(RcseObserverTest, InitCreatesTheContextAndStartsAutoConfiguration) {
  monitor.enabled = true;
  ASSERT_TRUE(observer->Init());
  ASSERT_NE(observer->Context(), nullptr);
  EXPECT_TRUE(observer->Context()->Client());
  EXPECT_TRUE(recorder.has("initialized"));
  EXPECT_TRUE(recorder.has("1051"));
  // Auto-configuration over Wi-Fi is not enabled: the client fails at once.
  EXPECT_TRUE(recorder.has("1047 -2 100"));
  EXPECT_EQ(observer->ProvisioningState(), RcseObserver::kProvisioningNone);
  EXPECT_TRUE(trace.contains("RcseObserver v1.1"));
  EXPECT_TRUE(trace.contains("Using auto-configuration"));
  // The context is gone after a final DeInit; quit then does nothing.
  observer->DeInit(true);
  EXPECT_EQ(observer->Context(), nullptr);
  EXPECT_TRUE(recorder.has("uninitialized"));
  EXPECT_EQ(observer->CurrentState(), RcseObserver::EStateShuttingDown);
}

TEST_F(RcseObserverTest, RequestProvisioningRefusals) {
  EXPECT_FALSE(observer->RequestProvisioning(nullptr, false));  // no context
  initQuietly();
  monitor.type = EProvisionTypeManual;
  EXPECT_FALSE(observer->RequestProvisioning(nullptr, false));
  monitor.type = EProvisionTypeAuto;
  monitor.enabled = false;
  EXPECT_FALSE(observer->RequestProvisioning(nullptr, false));
  monitor.enabled = true;
  SIP::ProvisioningMessage none;
  observer->onProvisioningFailed(SIP::PROV_DEPROVISIONED, none);
  EXPECT_TRUE(observer->IsDeprovisioned());
  EXPECT_FALSE(observer->RequestProvisioning(nullptr, false));
  EXPECT_TRUE(trace.contains("Provisioning is NOT allowed."));
  EXPECT_EQ(recorder.all().back(), "84 1100");
  EXPECT_FALSE(recorder.has("1051"));
}

TEST_F(RcseObserverTest, ProvisioningFailuresReachTheApplication) {
  initQuietly();
  struct Case {
    int32_t code;
    const char* title;
    const char* text;
    std::string event;
    std::string msisdn;
  } cases[] = {
      {SIP::PROV_INVALID_NUMBER, "", "", "1027 -50", "*"},
      {SIP::PROV_TIMED_OUT, "", "", "1047 -7 100", ""},
      {SIP::PROV_TIMED_OUT, "T", "", "95 |8|T||| ", ""},
      {SIP::PROV_INVALID_OTP, "", "M", "95 |8||M||", ""},
  };
  for (const Case& c : cases) {
    recorder.clear();
    monitor.msisdn = "+4917012345";
    SIP::ProvisioningMessage message;
    message.title = c.title;
    message.text = c.text;
    observer->onProvisioningFailed(c.code, message);
    std::string expected = c.event;
    if (expected.back() == ' ') expected.pop_back();
    ASSERT_FALSE(recorder.all().empty());
    EXPECT_EQ(recorder.all().front(), expected) << c.code;
    EXPECT_EQ(monitor.msisdn, c.msisdn) << c.code;
    EXPECT_TRUE(recorder.has("100"));
    EXPECT_EQ(observer->ProvisioningState(), RcseObserver::kProvisioningNone);
  }
}

TEST_F(RcseObserverTest, MarkerFileWrittenOncePerSim) {
  initQuietly();
  const std::string marker = root.path() + "/shared/provisioning_info_" + kImsi + ".txt";
  EXPECT_FALSE(RcseObserver::ProvisionedOnce(kImsi));
  observer->onProvisioningSucceeded();
  EXPECT_TRUE(recorder.has(std::string("1027 ") + kImsi));
  EXPECT_TRUE(recorder.has("1050"));
  EXPECT_TRUE(RcseObserver::ProvisionedOnce(kImsi));
  const std::string content = file(marker);
  const time_t now = time(nullptr);
  struct tm utc{};
  gmtime_r(&now, &utc);
  const std::string date =
      std::to_string(utc.tm_year + 1900) + "-" + std::to_string(utc.tm_mon + 1) + "-" + std::to_string(utc.tm_mday);
  EXPECT_EQ(content, std::string("IMSI\r\n") + kImsi + "\r\nDate\r\n" + date + "\r\nEUA\r\n-\r\n");
  struct stat st{};
  ASSERT_EQ(stat(marker.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The chat service exists now: a second success sends no 1027.
  recorder.clear();
  observer->onProvisioningSucceeded();
  EXPECT_FALSE(recorder.has(std::string("1027 ") + kImsi));
  EXPECT_TRUE(recorder.has("1050"));
}

TEST_F(RcseObserverTest, UnfitImsiMakesNoMarker) {
  RcseObserver::SetProvisionedOnce("../x", nullptr);
  RcseObserver::SetProvisionedOnce("12345", nullptr);
  EXPECT_FALSE(RcseObserver::ProvisionedOnce("../x"));
  EXPECT_FALSE(RcseObserver::ProvisionedOnce("12345"));
  EXPECT_TRUE(trace.contains("IMSI unfit for a file name"));
}

TEST_F(RcseObserverTest, AgreementRequestAnswersFalseAndKeepsLargeFlags) {
  initQuietly();
  monitor.msisdn = "123";
  EXPECT_FALSE(observer->onAutoconfigMessage("Title", "Agree?", 5));
  EXPECT_TRUE(observer->IsEuaPending());
  EXPECT_EQ(observer->EuaFlags(), 5u);
  EXPECT_EQ(monitor.msisdn, "");
  EXPECT_TRUE(recorder.has("99 Title|Agree?|5"));
  EXPECT_TRUE(recorder.has(std::string("1027 ") + kImsi));
  EXPECT_FALSE(observer->onAutoconfigMessage("Title", "Upgrade", 13));
  EXPECT_EQ(observer->EuaFlags(), 5u);
  EXPECT_NE(file(root.path() + "/shared/provisioning_info_" + kImsi + ".txt").find("EUA\r\nUpgrade\r\n"),
            std::string::npos);
  // The answer reaches the client and clears the pending agreement; a
  // rejection changes nothing.
  observer->RejectEndUserAgreement();
  EXPECT_TRUE(observer->IsEuaPending());
  observer->AcceptEndUserAgreement();
  EXPECT_FALSE(observer->IsEuaPending());
}

TEST_F(RcseObserverTest, MsisdnSubmittedFiveTimesThenAsked) {
  initQuietly();
  monitor.msisdn = "";
  monitor.simMsisdn = "+491701234567";
  for (int i = 0; i < 5; ++i) observer->onMsisdnRequired(0);
  int provided = 0;
  for (const std::string& e : recorder.all()) provided += e == "1049 +491701234567";
  EXPECT_EQ(provided, 5);
  EXPECT_FALSE(recorder.has("1027 0"));
  observer->onMsisdnRequired(0);
  EXPECT_TRUE(recorder.has("1027 0"));
  EXPECT_EQ(monitor.msisdn, "*");
  EXPECT_EQ(observer->ProvisioningTries(), 0);
  EXPECT_TRUE(trace.contains("Too many tries"));
  // "*" means the application is being asked: nothing is submitted.
  recorder.clear();
  observer->onMsisdnRequired(1);
  EXPECT_EQ(recorder.all(), std::vector<std::string>{"1027 0"});
}

TEST_F(RcseObserverTest, NetworkAccessFollowsPacketData) {
  recorder.packetData = true;
  EXPECT_EQ(observer->ensureNetworkAccess("", 1), 1);
  recorder.packetData = false;
  monitor.bearer = ERcseBearerWIFI;
  EXPECT_EQ(observer->ensureNetworkAccess("http://x", 0), 2);
}

TEST_F(RcseObserverTest, ReconfigurationSmsWithForeignImpiIsRefused) {
  initQuietly();
  EXPECT_TRUE(observer->RequestProvisioning("someone@else.test", true));
  EXPECT_TRUE(trace.contains("IMPI validation failed"));
  EXPECT_EQ(observer->ProvisioningState(), RcseObserver::kProvisioningNone);
  EXPECT_FALSE(recorder.has("1051"));
}

TEST_F(RcseObserverTest, ConfirmationRequestGoesOutWithoutContext) {
  observer->onEndUserConfirmation("r1", 2, "S", "T", nullptr, nullptr);
  EXPECT_EQ(recorder.all(), std::vector<std::string>{"95 r1|2|S|T||"});
}

// A request the confirmation service accepts reaches the application as 95
// through the observer's listener slot; one from another identity does not,
// and once the context is gone the service no longer knows the observer.
TEST_F(RcseObserverTest, ConfirmationRequestAtTheServiceGivesEvent95) {
  SAL::ConfigurationStore::setString("Eucr.Identity", "sip:eucr@rcs.test");
  monitor.enabled = true;
  monitor.type = EProvisionTypeManual;
  ASSERT_TRUE(observer->Init());
  ASSERT_NE(observer->Context(), nullptr);
  ASSERT_TRUE(observer->Context()->Services());
  SAL::SmartPtr<RCS::EndUserConfirmationManager> service = observer->Context()->Services()->getEndUserConfirmation();
  SAL::SmartPtr<RCS::EndUserConfirmationManagerImpl> manager(
      dynamic_cast<RCS::EndUserConfirmationManagerImpl*>(service.get()));
  ASSERT_TRUE(manager);
  const auto request = [](const char* asserted) {
    SIP::MessagePtr message =
        SIP::MessagePtr::createRequest(SIP::Method::MESSAGE, SIP::SipUri("sip:+15550001@rcs.test"));
    message->setHeader("Content-Type", "application/end-user-confirmation-request+xml");
    message->setHeader("P-Asserted-Identity", asserted);
    message->setBody(
        "<EndUserConfirmationRequest id=\"42\" type=\"volatile\"><Subject>S</Subject><Text>T</Text>"
        "<ButtonAccept>Yes</ButtonAccept><ButtonReject>No</ButtonReject></EndUserConfirmationRequest>");
    return message;
  };
  recorder.clear();
  for (const char* asserted : {"<sip:someone@rcs.test>", "<sip:eucr@rcs.test>"}) {
    SIP::MessagePtr message = request(asserted);
    SAL::SmartPtr<SIP::Transaction> transaction;
    EXPECT_TRUE(manager->onTransactionStart(message, transaction)) << asserted;
  }
  EXPECT_EQ(recorder.all(), std::vector<std::string>{"95 42|1|S|T|Yes|No"});
  EXPECT_TRUE(trace.contains("RequestId = 42"));

  // Commands 31 and 33: the accepted answer is kept as the confirmation
  // service's answer document until the network takes it; a dismissal
  // sends and keeps nothing.
  observer->AcceptEndUserConfirmation("42", "1234");
  observer->DismissEndUserConfirmation("43", "");
  const std::string db(manager->databasePath().c_str());
  const auto answered = testsupport::sqliteRows(db, "select doc from eucr where id='42'");
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_NE(answered[0][0].find("value=\"accept\""), std::string::npos) << answered[0][0];
  EXPECT_TRUE(testsupport::sqliteRows(db, "select doc from eucr where id='43'").empty());
  EXPECT_TRUE(trace.contains("request 42 answer 0 with pin"));

  observer->DeInit(true);
  ASSERT_EQ(observer->Context(), nullptr);
  recorder.clear();
  SIP::MessagePtr late = request("<sip:eucr@rcs.test>");
  manager->handleIncoming(late, late->getDecodedBody());
  EXPECT_FALSE(recorder.has("95"));
  SAL::ConfigurationStore::setString("Eucr.Identity", "none");
}

TEST_F(RcseObserverTest, ApplicationStartWithoutProvisioningGivesServiceReady) {
  observer->OnApplicationStart();
  EXPECT_EQ(recorder.all(), (std::vector<std::string>{"100", "refresh"}));
  EXPECT_EQ(observer->CurrentState(), RcseObserver::EStateNone);
}

TEST_F(RcseObserverTest, StateChangesReachTheApplication) {
  initQuietly();
  observer->onClientStateChange(105, 0);
  EXPECT_EQ(monitor.last(), "registration 105=>0");
  EXPECT_FALSE(recorder.has("84 1100"));
  observer->onClientStateChange(256, 512);
  EXPECT_TRUE(recorder.has("ready 0"));
  EXPECT_TRUE(recorder.has("vs unregistered"));
  EXPECT_TRUE(recorder.has("84 1100"));  // the client itself is not registered
  recorder.clear();
  SIP::SimpleMessage response;
  observer->onSignInFailed(100, SIP::REASON_REGISTER_NOT_FOUND, response);
  EXPECT_EQ(recorder.all().front(), "1015 67");
  EXPECT_TRUE(recorder.has("ready 0"));
  EXPECT_TRUE(recorder.has("84 1100"));
}

TEST_F(RcseObserverTest, ConfigurationChangeWithoutContextReportsAndSignsIn) {
  RcseConfigurationSnapshot previous = RcseConfigurationSnapshot::Of(monitor);
  monitor.connection = 0;
  observer->OnConfigurationChanged(previous);
  // Connection change and the closing report: two reports.
  EXPECT_EQ(recorder.all(), (std::vector<std::string>{"84 100", "84 100"}));
  // Service enabled: the observer initialises itself.
  recorder.clear();
  previous = RcseConfigurationSnapshot::Of(monitor);
  monitor.enabled = true;
  observer->OnConfigurationChanged(previous);
  EXPECT_TRUE(recorder.has("initialized"));
  EXPECT_NE(observer->Context(), nullptr);
}

TEST_F(RcseObserverTest, WaitUntilUnregisteredReturnsAtOnceWhenUnregistered) {
  initQuietly();
  const auto start = std::chrono::steady_clock::now();
  observer->Context()->WaitUntilUnregistered();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_FALSE(observer->Context()->IsWaitingForUnregistration());
  observer->Context()->OnUnregistered();  // no wait running: nothing
}

TEST_F(RcseObserverTest, ManualSignInCreatesTheChatService) {
  monitor.enabled = true;
  monitor.type = EProvisionTypeManual;
  ASSERT_TRUE(observer->Init());
  ASSERT_NE(observer->Context(), nullptr);
  EXPECT_TRUE(observer->Context()->Chat());
  EXPECT_TRUE(observer->Context()->Msrp());
  EXPECT_TRUE(trace.contains("Using manual configuration"));
  EXPECT_TRUE(trace.contains("Enabling TCP transport monitoring"));
  EXPECT_TRUE(recorder.has("100"));
  // A second manual sign-in replaces the MSRP dialog manager and the chat
  // service.
  SAL::SmartPtr<SIP::MSRPDialogManager> first = observer->Context()->Msrp();
  observer->Context()->UseConfig();
  EXPECT_NE(observer->Context()->Msrp().get(), first.get());
  EXPECT_TRUE(observer->Context()->Chat());
  EXPECT_TRUE(trace.contains("RcseObserverContext::SetAdvertisedCaps"));
}

}  // namespace

namespace {

// A client life started in the same second as an earlier one (a context
// rebuilt at once) writes a capture of its own: the earlier one is kept.
TEST_F(RcseObserverTest, CaptureOfANewClientLifeNeverEmptiesAnEarlierOne) {
  const std::string folder = SAL::PcapFile::traceFolder();
  ASSERT_FALSE(folder.empty());
  // Earlier captures under every name the next seconds would give.
  const int64_t now = static_cast<int64_t>(time(nullptr));
  std::vector<std::string> earlier;
  for (int64_t second = now; second < now + 30; ++second) {
    earlier.push_back(folder + "/" + MakePcapTraceFileName(second));
    std::ofstream(earlier.back(), std::ios::binary) << "earlier life";
  }
  monitor.pcapTracing = 1;
  initQuietly();
  ASSERT_NE(observer->Context(), nullptr);
  observer->DeInit(true);
  for (const std::string& path : earlier) EXPECT_EQ(file(path), "earlier life") << path;
  // The new life's capture is there beside them.
  size_t captures = 0;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir))
      if (std::string(entry->d_name).rfind("rcsenwtrace_", 0) == 0) ++captures;
    closedir(dir);
  }
  EXPECT_EQ(captures, earlier.size() + 1);
}

TEST_F(RcseObserverTest, NewSettingsKeepTheNewestCaptureWithoutContext) {
  const std::string folder = SAL::PcapFile::traceFolder();
  std::ofstream(folder + "/rcsenwtrace_20260101000000.pcap", std::ios::binary) << "old";
  std::ofstream(folder + "/rcsenwtrace_20260102000000.pcap", std::ios::binary) << "new";
  struct timespec times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (folder + "/rcsenwtrace_20260101000000.pcap").c_str(), times, 0), 0);
  observer->StoreOldTraces();
  EXPECT_EQ(file(folder + "/RcseNwLatest.pcap"), "new");
  EXPECT_EQ(observer->Context(), nullptr);
}

}  // namespace

namespace {

TEST_F(RcseObserverTest, BearerSwitchWhileAskingTheMsisdnRebuildsOnTheWorker) {
  monitor.bearer = ERcseBearerLTE;
  initQuietly();
  monitor.msisdn = "*";
  // Cellular to cellular: no rebuild.
  RcseConfigurationSnapshot previous = RcseConfigurationSnapshot::Of(monitor);
  monitor.bearer = ERcseBearer3G;
  observer->OnConfigurationChanged(previous);
  observer->WaitForWorker();
  EXPECT_FALSE(recorder.has("uninitialized"));
  // Cellular to Wi-Fi: reported as deprovisioned, then rebuilt.
  previous = RcseConfigurationSnapshot::Of(monitor);
  monitor.bearer = ERcseBearerWIFI;
  observer->OnConfigurationChanged(previous);
  observer->WaitForWorker();
  EXPECT_TRUE(recorder.has("1047 -13 100"));
  EXPECT_TRUE(recorder.has("uninitialized"));
  EXPECT_TRUE(recorder.has("initialized"));
  EXPECT_NE(observer->Context(), nullptr);
  EXPECT_TRUE(trace.contains("Bearer changed while provisionig ==> re-start"));
}

// The provisioning that the rebuild after a bearer switch starts fails and
// asks for the number again: the number the user then enters starts a new
// provisioning. The switch is no operator's deprovisioning: it does not
// refuse the device's provisioning requests until a restart.
TEST_F(RcseObserverTest, NumberEnteredAfterABearerSwitchRestartProvisionsAgain) {
  monitor.bearer = ERcseBearerLTE;
  initQuietly();
  monitor.msisdn = "*";
  const RcseConfigurationSnapshot previous = RcseConfigurationSnapshot::Of(monitor);
  monitor.bearer = ERcseBearerWIFI;
  observer->OnConfigurationChanged(previous);
  observer->WaitForWorker();
  ASSERT_TRUE(recorder.has("1047 -13 100"));
  ASSERT_TRUE(recorder.has("1051"));
  EXPECT_FALSE(observer->IsDeprovisioned());
  // The new provisioning refuses the number: the user is asked again.
  SIP::ProvisioningMessage none;
  observer->onProvisioningFailed(SIP::PROV_INVALID_NUMBER, none);
  ASSERT_EQ(observer->ProvisioningState(), RcseObserver::kProvisioningNone);
  ASSERT_EQ(monitor.msisdn, "*");
  recorder.clear();
  monitor.msisdn = "+4917012345";
  observer->MsisdnProvided();
  EXPECT_TRUE(recorder.has("1051")) << trace.text();
  // A later switch while the number is asked for again does not rebuild
  // again: the restart is made once.
  monitor.msisdn = "*";
  recorder.clear();
  const RcseConfigurationSnapshot onWifi = RcseConfigurationSnapshot::Of(monitor);
  monitor.bearer = ERcseBearerLTE;
  observer->OnConfigurationChanged(onWifi);
  observer->WaitForWorker();
  EXPECT_FALSE(recorder.has("uninitialized"));
}

TEST_F(RcseObserverTest, ChangedIdentityRebuildsOnTheWorker) {
  initQuietly();
  SIP::SimpleMessage response;
  observer->onSignInFailed(256, SIP::REASON_AUTOCONFIG_CHANGED_IDENTITY, response);
  observer->WaitForWorker();
  EXPECT_EQ(recorder.all().front(), "1015 85");
  EXPECT_TRUE(recorder.has("uninitialized"));
  EXPECT_TRUE(recorder.has("initialized"));
  EXPECT_NE(observer->Context(), nullptr);
}

TEST_F(RcseObserverTest, ChangedIdentityDuringAProvisioningStartsOneOnTheRebuiltContext) {
  // On cellular without packet data the auto-configuration of the start
  // waits for radio access: it is still running when the server's new
  // identity makes the observer rebuild its context.
  monitor.enabled = true;
  monitor.bearer = ERcseBearerLTE;
  recorder.packetData = false;
  ASSERT_TRUE(observer->Init());
  ASSERT_EQ(observer->ProvisioningState(), RcseObserver::kProvisioningRunning);
  ASSERT_TRUE(recorder.has("1051"));
  const SAL::SmartPtr<RcseObserverContext> first = observer->Context();
  recorder.clear();
  SIP::SimpleMessage response;
  observer->onSignInFailed(SIP::CLIENT_REGISTERING, SIP::REASON_AUTOCONFIG_CHANGED_IDENTITY, response);
  observer->WaitForWorker();
  ASSERT_TRUE(recorder.has("initialized"));
  ASSERT_NE(observer->Context(), nullptr);
  EXPECT_NE(observer->Context(), first);
  // The new client is provisioned anew: without it the service would stay
  // unregistered, every later request refused as "pending".
  EXPECT_TRUE(recorder.has("1051"));
  EXPECT_EQ(observer->ProvisioningState(), RcseObserver::kProvisioningRunning);
}

}  // namespace

namespace {

TEST_F(RcseObserverTest, ContactProviderOfTheCapabilityManagerWhileInitialised) {
  initQuietly();
  SAL::SmartPtr<RCS::RcseCapabilities> manager = observer->Context()->CapsManager();
  auto* caps = dynamic_cast<RCS::RcseCapabilitiesImpl*>(manager.get());
  ASSERT_TRUE(caps);
  testsupport::LogCapture log("rcse.capabilities", SAL::LOG_DEBUG);
  // With a provider a refresh schedules the reload of the contact list.
  caps->refreshContactList();
  EXPECT_TRUE(log.contains("m_UpdateContactsTimer set to"));
  // No contact store yet: the observer gives no contacts.
  SAL::Array<SIP::Uri> uris;
  EXPECT_FALSE(observer->getContactsUris(uris, nullptr));
  EXPECT_EQ(0, uris.size());

  // A fresh registration starts the manager: it reads the provisioning.
  EXPECT_EQ(0, log->count("onOmaReconfigured(): imCapAlwaysOn"));
  observer->onClientStateChange(100, SIP::CLIENT_REGISTERED);
  EXPECT_EQ(1, log->count("onOmaReconfigured(): imCapAlwaysOn"));
  observer->DeInit(true);
  EXPECT_EQ(observer->Context(), nullptr);
  EXPECT_TRUE(trace.contains("about to resign to be contact provider for caps manager"));
  // Resigned: a refresh does nothing any more.
  const int reloads = log->count("m_UpdateContactsTimer set to");
  caps->refreshContactList();
  EXPECT_EQ(reloads, log->count("m_UpdateContactsTimer set to"));
}

TEST_F(RcseObserverTest, SecondInitKeepsTheContext) {
  initQuietly();
  RcseObserverContext* const first = observer->Context().get();
  recorder.observer = nullptr;
  EXPECT_TRUE(observer->Init());
  EXPECT_EQ(observer->Context(), first);
  EXPECT_FALSE(recorder.has("initialized"));
}

// The number asked by the auto-configuration: a provisioning object that
// records what it is handed, in a client whose state the test sets (the
// client signs in again, or is signed out).
class MsisdnProvisioning : public ClientProvisioningImpl {
 public:
  void onInputMsisdn(const SAL::aString& number) override { submitted().push_back(number.c_str()); }
  int32_t wasProvisionedOnce() override { return 1; }
  static std::vector<std::string>& submitted() {
    static std::vector<std::string> list;
    return list;
  }
};

class StatedClient : public SIP::SIPClientImpl {
 public:
  explicit StatedClient(SAL::SmartPtr<SIP::SIPClient>& out) : SIPClientImpl(out, kImsi) {}
  int32_t getState() override { return state.load(); }
  std::atomic<int32_t> state{SIP::CLIENT_UNREGISTERED};
};

class RcseObserverMsisdnTest : public RcseObserverTest {
 protected:
  static constexpr const char* kKey = "Test.ObserverMsisdnProvisioning";
  void SetUp() override {
    RcseObserverTest::SetUp();
    ClientProvisioningImpl::registerFactory(kKey, [] { return SAL::adopt<Provisioning>(new MsisdnProvisioning); });
    MsisdnProvisioning::submitted().clear();
    initQuietly();
    // The context's client is replaced by one whose state the test sets.
    SAL::SmartPtr<SIP::SIPClient>& slot = observer->Context()->Client();
    slot->quit();
    SAL::ConfigurationStore::setInt(kKey, 1);
    SAL::SmartPtr<SIP::SIPClient> replacement;
    client = new StatedClient(replacement);
    replacement->release();  // `replacement` holds it now
    SAL::ConfigurationStore::setInt(kKey, 0);
    slot = replacement;
    held = replacement;
  }
  void TearDown() override {
    client->state = SIP::CLIENT_UNREGISTERED;
    RcseObserverTest::TearDown();
    held->quit();
    held.clear();
  }
  int provided(const std::string& number) {
    int n = 0;
    for (const std::string& e : recorder.all()) n += e == "1049 " + number;
    return n;
  }

  StatedClient* client = nullptr;
  SAL::SmartPtr<SIP::SIPClient> held;
};

// The client's own validation, while it signs in again or registers, may
// ask for the number while no provisioning of the observer runs: the number
// the user then enters goes to that validation.
TEST_F(RcseObserverMsisdnTest, NumberEnteredReachesTheRunningValidation) {
  struct Case {
    const char* what;
    int32_t state;
    bool submitted;  // else a new provisioning starts
  } cases[] = {
      {"signing in again", SIP::CLIENT_RECONNECTING, true},
      {"registering", SIP::CLIENT_REGISTERING, true},
      {"signed out", SIP::CLIENT_UNREGISTERED, false},  // last: it leaves a provisioning running
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    recorder.clear();
    MsisdnProvisioning::submitted().clear();
    client->state = c.state;
    ASSERT_EQ(observer->ProvisioningState(), RcseObserver::kProvisioningNone);
    monitor.msisdn = "";
    monitor.simMsisdn = "";
    observer->onMsisdnRequired(0);
    ASSERT_TRUE(recorder.has("1027 0"));
    ASSERT_EQ(monitor.msisdn, "*");
    // The application stores the typed number and sends command 2056.
    monitor.msisdn = "+491701234567";
    observer->MsisdnProvided();
    if (c.submitted) {
      EXPECT_EQ(MsisdnProvisioning::submitted(), std::vector<std::string>{"+491701234567"});
      EXPECT_EQ(provided("+491701234567"), 1);
      EXPECT_FALSE(recorder.has("1051"));
    } else {
      EXPECT_TRUE(MsisdnProvisioning::submitted().empty());
      EXPECT_TRUE(recorder.has("1051"));
    }
  }
}

// A stored number from which no user part can be made is not handed on (the
// server would get an empty number and the provisioning would fail); the
// application is asked for the number again.
TEST_F(RcseObserverMsisdnTest, NumberWithoutDigitsIsAskedAgain) {
  client->state = SIP::CLIENT_REGISTERING;
  for (const char* typed : {"   ", "abc", "+"}) {
    SCOPED_TRACE(std::string("'") + typed + "'");
    recorder.clear();
    MsisdnProvisioning::submitted().clear();
    monitor.msisdn = typed;
    monitor.simMsisdn = "";
    observer->onMsisdnRequired(0);
    for (const std::string& n : MsisdnProvisioning::submitted()) ADD_FAILURE() << "submitted '" << n << "'";
    EXPECT_EQ(provided(typed), 0);
    EXPECT_TRUE(recorder.has("1027 0"));
    EXPECT_EQ(monitor.msisdn, "*");
  }
  // Typed in answer to the question (command 2056): asked again as an
  // invalid number.
  recorder.clear();
  monitor.msisdn = "abc";
  observer->MsisdnProvided();
  EXPECT_TRUE(MsisdnProvisioning::submitted().empty());
  EXPECT_TRUE(recorder.has("1027 -50"));
  EXPECT_EQ(monitor.msisdn, "*");
  // A number that can be used still goes through.
  recorder.clear();
  MsisdnProvisioning::submitted().clear();
  monitor.msisdn = "+49 170 1234567";
  observer->onMsisdnRequired(0);
  EXPECT_EQ(MsisdnProvisioning::submitted().size(), 1u);
  EXPECT_FALSE(recorder.has("1027 0"));
}

}  // namespace

namespace {

// Stop signs out so that the client signs in again once unregistered. A Stop
// whose sign-out ended otherwise (the auto-configuration check failing, or
// the report coming after the context was ended) leaves nothing behind: a
// later drop to unregistered that no Stop caused does not sign in.
TEST_F(RcseObserverTest, OnlyTheUnregisteredReportOfAStopSignsInAgain) {
  struct Case {
    const char* what;
    std::function<void()> afterStop;
    bool signsIn;
  } cases[] = {
      {"the Stop's own report", [] {}, true},
      {"the check failed",
       [this] { observer->onClientStateChange(SIP::CLIENT_REGISTERING_VERIFYING, SIP::CLIENT_UNREGISTERED); }, false},
      {"the report after the context ended",
       [this] {
         monitor.enabled = false;
         observer->DeInit(false);
         ASSERT_EQ(observer->Context(), nullptr);
         observer->onClientStateChange(SIP::CLIENT_REGISTERED, SIP::CLIENT_UNREGISTERED);
         monitor.enabled = true;
         ASSERT_TRUE(observer->Init());
       },
       false},
  };
  const auto signIns = [this] {
    const std::string text = trace.text();
    size_t n = 0;
    for (size_t at = text.find("Must sign in"); at != std::string::npos; at = text.find("Must sign in", at + 1)) ++n;
    return n;
  };
  bool first = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!first) {
      TearDown();
      recorder.clear();
      SetUp();
    }
    first = false;
    ASSERT_NO_FATAL_FAILURE(initQuietly());
    observer->Stop();
    ASSERT_NO_FATAL_FAILURE(c.afterStop());
    const size_t before = signIns();
    // A drop to unregistered no Stop of the case caused (its own, in the first).
    observer->onClientStateChange(SIP::CLIENT_REGISTERED, SIP::CLIENT_UNREGISTERED);
    EXPECT_EQ(c.signsIn ? before + 1 : before, signIns());
  }
}

}  // namespace

namespace {

// A re-provisioning SMS the registered client does not act on (it was
// never provisioned, so it has nothing to re-provision) starts nothing: no
// provisioning is taken to be running, and the user's later settings are
// acted on.
TEST_F(RcseObserverTest, ReprovisioningSmsTheRegisteredClientIgnoresLeavesNothingRunning) {
  initQuietly();
  // The context's client is replaced by a registered one.
  SAL::SmartPtr<SIP::SIPClient>& slot = observer->Context()->Client();
  slot->quit();
  SAL::SmartPtr<SIP::SIPClient> replacement;
  StatedClient* client = new StatedClient(replacement);
  replacement->release();
  slot = replacement;
  SAL::SmartPtr<SIP::SIPClient> held = replacement;
  if (!client->getIdentity())
    client->setIdentity(client->getStack()->createIdentity(SIP::SipUri("sip:alice@rcs.test")));
  client->getIdentity()->setCredentials("alice@rcs.test", "secret", "rcs.test");
  client->state = SIP::CLIENT_REGISTERED;

  EXPECT_TRUE(observer->RequestProvisioning("alice@rcs.test", true));
  ASSERT_TRUE(trace.contains("Calling onReprovisionSms()"));
  EXPECT_EQ(observer->ProvisioningState(), RcseObserver::kProvisioningNone);
  // The user turns the service off: the context ends.
  RcseConfigurationSnapshot previous = RcseConfigurationSnapshot::Of(monitor);
  monitor.enabled = false;
  client->state = SIP::CLIENT_UNREGISTERED;
  observer->OnConfigurationChanged(previous);
  EXPECT_TRUE(recorder.has("uninitialized"));
  EXPECT_EQ(observer->Context(), nullptr);
  held->quit();
}

}  // namespace
