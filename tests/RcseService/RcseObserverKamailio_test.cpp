// The observer signing in at kamailio on loopback with the manual
// configuration: registration events, the local registration status,
// roaming and the Wi-Fi return, a refused REGISTER, and the final DeInit
// that waits for the unregistration.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <string>

#include "Platform/DataRoot.h"
#include "RcseObserverDoubles.h"
#include "RcseService/RcseConfigSms.h"
#include "RcseService/RcseObserverContext.h"
#include "RcseService/RcseTraceFixture.h"
#include "SIP/UA/MediaSessions/MediaSessionTracker.h"
#include "SAL/OS/Device.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SAL/OS/TrustStore.h"
#include "support/AcsServer.h"
#include "support/Kamailio.h"
#include "support/TestCa.h"
#include "support/Tshark.h"
#include "SAL/OS/PcapFile.h"
#include <dirent.h>
#include <sys/stat.h>
#include <thread>
#include "support/Loopback.h"
#include "support/WaitUntil.h"

namespace {

using namespace observertest;

// Builds the observer on the two doubles but does not initialize it. A test first starts kamailio,
// which also sets the proxy and writes the manual file, then picks bearer and flags, and signs in
// last. Results are checked on both sides: the events in the recorder and the binding at kamailio.
class RcseObserverKamailioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RcseStack::StoreIMSI(kImsi);
    // Stays off until a test has its registrar and settings ready; signIn and signInOnLte switch
    // it on.
    monitor.enabled = false;
    monitor.type = EProvisionTypeManual;
    monitor.bearer = ERcseBearerWIFI;
    monitor.connection = 5;
    observer = SAL::adopt(new RcseObserver(&recorder, &recorder, &recorder, &recorder, &monitor));
    // Must be set before Init, since the recorder starts the observer through this pointer when it
    // reports being initialized.
    recorder.observer = observer.get();
  }
  void TearDown() override {
    // The trace is printed for failed tests only, and before quitting adds its own lines.
    if (HasFailure()) std::cerr << trace.text();
    if (observer) observer->quit();
    observer.clear();
    SIP::MediaSessionTrackerImpl::releaseInstance();
    // Stopped after the observer has quit, so a sign-out during quit still finds a registrar to
    // answer it.
    kamailio.stop();
  }

  // kamailio with alice's digest account; the manual file of test.local
  // gives the password, UDP and a silent name server.
  void startKamailio(int registerStatus = 0) {
    testsupport::KamailioSettings settings;
    // 0 leaves registration working; the refusal test passes 404 to have each REGISTER answered
    // with that status.
    settings.registerStatus = registerStatus;
    ASSERT_NE(kamailio.start(settings), 0) << kamailio.describe();
    monitor.proxy = "sip:127.0.0.1:" + std::to_string(kamailio.port());
    // A UDP port that was free a moment ago, with nothing listening on it: name queries go there
    // and get no answer, so the test does not depend on the machine's name server.
    const std::string silentDns = "127.0.0.1:" + std::to_string(testsupport::freePort(testsupport::PORT_UDP));
    ASSERT_TRUE(Platform::ensureFolder(Platform::Folder::Shared));
    // Names and values alternate line by line: PASSWORD, then s3cret. The file has to exist before
    // the observer signs in.
    trace.root().write("shared/cfg_mc_test.local.txt", "IMPU\nalice\nPASSWORD\ns3cret\nProxy.Transport.Force\nSIPoUDP\n"
                                                        "client.dns\n" + silentDns + "\n");
  }
  // Waits for one exact event text. An event recorded earlier counts too, so tests clear the
  // recorder before an action whose events they await.
  bool waitFor(const std::string& event, int timeoutMs = 15000) {
    return testsupport::waitUntil([&] { return recorder.has(event); }, timeoutMs);
  }
  bool signIn() {
    monitor.enabled = true;
    // The steps stop at the first failure, so a refused Init costs no waiting. Event 83 is the
    // client's view; the binding shows that kamailio holds the registration as well.
    return observer->Init() && waitFor("83 11100") &&
           testsupport::waitUntil([&] { return kamailio.hasBinding("alice"); }, 10000);
  }
  // Signed in on an LTE bearer (event 83 with the cellular code) and bound
  // at kamailio.
  void signInOnLte() {
    // Same sequence as signIn with another bearer, and the expected status is 11040 instead of
    // 11100. The assertions end only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
    monitor.bearer = ERcseBearerLTE;
    monitor.enabled = true;
    ASSERT_TRUE(observer->Init());
    ASSERT_TRUE(waitFor("83 11040")) << all();
    ASSERT_TRUE(testsupport::waitUntil([&] { return kamailio.hasBinding("alice"); }, 10000));
  }
  // The recorded events one per line, for failure messages.
  std::string all() {
    std::string text;
    for (const std::string& e : recorder.all()) text += e + "\n";
    return text;
  }

  // Declared first so that it is destroyed last. Its root also holds the shared folder from which
  // the observer's configuration files are read.
  testsupport::RcseTraceToFile trace;
  testsupport::Kamailio kamailio;
  ObserverMonitor monitor;
  // The monitor and the recorder stand before the observer, which holds plain pointers to them and
  // is destroyed first.
  Recorder recorder;
  SAL::SmartPtr<RcseObserver> observer;
};

TEST_F(RcseObserverKamailioTest, SignsInReportsAndFinalDeInitWaitsForTheUnregistration) {
  ASSERT_NO_FATAL_FAILURE(startKamailio());
  ASSERT_TRUE(signIn()) << all() << kamailio.log();
  EXPECT_TRUE(recorder.has("ready 1"));
  EXPECT_TRUE(recorder.has("100"));
  // Command 23: registered, connected, Wi-Fi.
  recorder.clear();
  observer->QueryLocalRegistration();
  // The answer is expected by the time the query returns, and comparing the whole list also rules
  // out a second event.
  EXPECT_EQ(recorder.all(), std::vector<std::string>{"83 11100"});
  // Changed without telling the observer, so it is still signed in; the query alone must pick up
  // the new values and answer 84 10040.
  monitor.connection = 0;
  monitor.bearer = ERcseBearerLTE;
  recorder.clear();
  observer->QueryLocalRegistration();
  EXPECT_EQ(recorder.all(), std::vector<std::string>{"84 10040"});
  // Put back before signing out, so that DeInit runs with the connection the client registered on.
  monitor.connection = 5;
  monitor.bearer = ERcseBearerWIFI;

  const auto start = std::chrono::steady_clock::now();
  observer->DeInit(true);
  // A sign-out that is answered has to end clearly before the ten seconds after which DeInit gives
  // up, so 9 seconds tells the two cases apart.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
  EXPECT_EQ(observer->Context(), nullptr);
  EXPECT_TRUE(recorder.has("uninitialized"));
  EXPECT_TRUE(testsupport::waitUntil([&] { return !kamailio.hasBinding("alice"); }, 5000)) << kamailio.locations();
  // A REGISTER asking expiry 0 reached kamailio.
  bool removal = false;
  // A missing binding alone does not show how it went; a REGISTER with expires=0 shows that the
  // client removed it.
  for (const std::string& line : kamailio.registers()) removal = removal || line.find("expires=0") != std::string::npos;
  EXPECT_TRUE(removal) << kamailio.log();
  recorder.clear();
  observer->QueryLocalRegistration();
  // With the context gone the query still answers, now as not registered.
  EXPECT_EQ(recorder.all(), std::vector<std::string>{"84 1100"});
}

TEST_F(RcseObserverKamailioTest, FinalDeInitGivesUpAfterTenSecondsWithoutTheRegistrar) {
  ASSERT_NO_FATAL_FAILURE(startKamailio());
  ASSERT_TRUE(signIn()) << all();
  // Stopped after the sign-in: there is a registration to remove, but nobody to answer the
  // request.
  kamailio.stop();
  const auto start = std::chrono::steady_clock::now();
  observer->DeInit(true);
  const auto waited = std::chrono::steady_clock::now() - start;
  // Half a second is allowed below the ten seconds for timer tolerance; the wide upper limit only
  // catches a wait without end.
  EXPECT_GE(waited, std::chrono::milliseconds(9500));
  EXPECT_LT(waited, std::chrono::seconds(20));
  EXPECT_EQ(observer->Context(), nullptr);
  // Shows that the time went into waiting for the unregistration and not into some other slow
  // step.
  EXPECT_TRUE(trace.contains("Have to wait unregistering to complete"));
}

// The captures of the trace folder, by name.
std::vector<std::string> captures() {
  std::vector<std::string> names;
  const std::string folder = SAL::PcapFile::traceFolder();
  // A trace folder that cannot be opened gives an empty list.
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir))
      if (std::string(entry->d_name).rfind("rcsenwtrace_", 0) == 0) names.push_back(folder + "/" + entry->d_name);
    closedir(dir);
  }
  // readdir returns entries in no particular order; sorting gives tests a stable one. The prefix
  // test above leaves out the kept copies, whose names start with RcseNwLatest.
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(RcseObserverKamailioTest, PacketTraceHoldsTheRegistersAndNewSettingsKeepIt) {
  ASSERT_NO_FATAL_FAILURE(startKamailio());
  // Set before the sign-in, so that the capture already runs when the first REGISTER goes out.
  monitor.pcapTracing = 1;
  ASSERT_TRUE(signIn()) << all();
  std::vector<std::string> files = captures();
  ASSERT_EQ(files.size(), 1u);
  struct stat st{};
  ASSERT_EQ(stat(files[0].c_str(), &st), 0);
  // Masking with 0777 leaves the permission bits: only the owner may read or write the capture.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // New settings: the capture is closed, kept as the newest, and a new one
  // starts (its name carries the next second).
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  observer->StoreOldTraces();
  const std::string folder = SAL::PcapFile::traceFolder();
  std::ifstream kept(folder + "/RcseNwLatest.pcap", std::ios::binary);
  ASSERT_TRUE(kept.good());
  const std::string latest = folder + "/RcseNwLatest.pcap";
  int status = -1;
  const std::vector<std::string> registers =
      testsupport::tsharkFieldLines(latest, {"sip.Method"}, "sip.Method == \"REGISTER\"", {}, ",", &status,
                                    testsupport::everyPortAs(latest, "sip"));
  EXPECT_EQ(status, 0);
  // A digest sign-in takes at least two REGISTERs: one that is challenged and one that carries the
  // credentials.
  EXPECT_GE(registers.size(), 2u);
  files = captures();
  // The closed capture keeps its own file beside the new one; the copy under the fixed name is not
  // counted here.
  ASSERT_EQ(files.size(), 2u);
  // The second rotation moves the kept copy to the former one.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  observer->StoreOldTraces();
  std::ifstream former(folder + "/RcseNwLatest_prev.pcap", std::ios::binary);
  EXPECT_TRUE(former.good());
}

TEST_F(RcseObserverKamailioTest, RoamingOnLteSignsOutAndWifiSignsInAgain) {
  ASSERT_NO_FATAL_FAILURE(startKamailio());
  ASSERT_NO_FATAL_FAILURE(signInOnLte());
  // Roaming begins, use while roaming is off: the observer signs out.
  recorder.clear();
  // The snapshot has to be taken before the change: the observer compares it with what the monitor
  // says now, and one taken afterwards would show no difference.
  RcseConfigurationSnapshot previous = RcseConfigurationSnapshot::Of(monitor);
  monitor.roaming = true;
  observer->OnConfigurationChanged(previous);
  // The context is gone when the call returns, while the event and the removal at kamailio are
  // given time to follow.
  EXPECT_EQ(observer->Context(), nullptr);
  EXPECT_TRUE(testsupport::waitUntil([&] { return !kamailio.hasBinding("alice"); }, 5000)) << kamailio.locations();
  EXPECT_TRUE(waitFor("84 1040")) << all();
  // On Wi-Fi roaming does not matter: signed in again.
  recorder.clear();
  // Taken anew, so it already holds roaming as true and the bearer is the only difference. Roaming
  // stays on for the rest of the test.
  previous = RcseConfigurationSnapshot::Of(monitor);
  monitor.bearer = ERcseBearerWIFI;
  observer->OnConfigurationChanged(previous);
  ASSERT_TRUE(waitFor("83 11100")) << all();
  EXPECT_TRUE(testsupport::waitUntil([&] { return kamailio.hasBinding("alice"); }, 10000));
}

TEST_F(RcseObserverKamailioTest, ServiceDisabledSignsOutAndDropsTheContext) {
  ASSERT_NO_FATAL_FAILURE(startKamailio());
  ASSERT_TRUE(signIn()) << all();
  recorder.clear();
  // Signed in on Wi-Fi, so the sign-out is expected as 84 1100, where the LTE tests expect 84
  // 1040.
  const RcseConfigurationSnapshot previous = RcseConfigurationSnapshot::Of(monitor);
  monitor.enabled = false;
  observer->OnConfigurationChanged(previous);
  EXPECT_EQ(observer->Context(), nullptr);
  EXPECT_TRUE(waitFor("84 1100")) << all();
  EXPECT_TRUE(testsupport::waitUntil([&] { return !kamailio.hasBinding("alice"); }, 5000));
}

TEST_F(RcseObserverKamailioTest, FlightModeSignsInOnWifiOnly) {
  ASSERT_NO_FATAL_FAILURE(startKamailio());
  recorder.flight = true;
  monitor.bearer = ERcseBearerLTE;
  monitor.enabled = true;
  // Flight mode with LTE makes Init refuse. The same observer must accept a second Init once the
  // bearer is Wi-Fi, so the refusal may leave nothing behind that blocks it.
  EXPECT_FALSE(observer->Init());
  monitor.bearer = ERcseBearerWIFI;
  ASSERT_TRUE(observer->Init());
  EXPECT_TRUE(waitFor("83 11100")) << all();
}

// Flight mode on a cellular bearer: the capability monitor asks for the
// sign-out, the data connection goes with the radio and comes back once
// flight mode ends. The context stays through it, and the returning
// connection signs the manually configured client in again.
TEST_F(RcseObserverKamailioTest, FlightModeOnCellularSignsOutAndTheReturningConnectionSignsInAgain) {
  ASSERT_NO_FATAL_FAILURE(startKamailio());
  ASSERT_NO_FATAL_FAILURE(signInOnLte());
  // Kept only to compare addresses at the end. A plain pointer does not prolong the context's
  // life, which a counted one would do.
  const RcseObserverContext* const context = observer->Context().get();

  recorder.flight = true;
  recorder.clear();
  observer->RequestSignOut();
  ASSERT_TRUE(waitFor("84 1040")) << all();
  // The removal has to reach kamailio before the connection is taken away below.
  ASSERT_TRUE(testsupport::waitUntil([&] { return !kamailio.hasBinding("alice"); }, 5000)) << kamailio.locations();
  RcseConfigurationSnapshot previous = RcseConfigurationSnapshot::Of(monitor);
  // The connection drops while flight mode is still on; both snapshots in this test therefore
  // differ from the new state by the connection alone.
  monitor.connection = 0;
  observer->OnConfigurationChanged(previous);

  // Flight mode ends before the connection returns, because on LTE it would prevent the sign-in.
  recorder.flight = false;
  recorder.clear();
  previous = RcseConfigurationSnapshot::Of(monitor);
  monitor.connection = 5;
  observer->OnConfigurationChanged(previous);
  EXPECT_TRUE(waitFor("83 11040")) << all();
  EXPECT_TRUE(testsupport::waitUntil([&] { return kamailio.hasBinding("alice"); }, 10000)) << kamailio.locations();
  // The same address as before, as the context was in use throughout: signing in again did not
  // build a new one.
  EXPECT_EQ(observer->Context().get(), context);
}

TEST_F(RcseObserverKamailioTest, RefusedRegisterIsReported) {
  ASSERT_NO_FATAL_FAILURE(startKamailio(404));
  monitor.enabled = true;
  // Init succeeds although the registration will fail: it only starts the sign-in, and the refusal
  // arrives later as an event. signIn is not used here because it waits for success.
  ASSERT_TRUE(observer->Init());
  ASSERT_TRUE(waitFor("1015 64")) << all() << kamailio.log();
  // The failure, then the local status: not registered.
  EXPECT_TRUE(testsupport::waitUntil([&] {
    // Each poll scans a fresh copy from the start. An 84 1100 counts only after the 1015 64, so
    // one recorded before the failure does not satisfy the check.
    const std::vector<std::string> events = recorder.all();
    bool failed = false;
    for (const std::string& e : events) {
      if (e == "1015 64") failed = true;
      else if (failed && e == "84 1100") return true;
    }
    return false;
  }, 5000)) << all();
  EXPECT_FALSE(kamailio.hasBinding("alice"));
}

// A provisioning document whose P-CSCF is kamailio, with alice's digest
// credentials.
std::string acsDocument(int pcscfPort) {
  return "<?xml version=\"1.0\"?>\n<wap-provisioningdoc version=\"1.1\">\n"
         "<characteristic type=\"VERS\"><param name=\"version\" value=\"1\"/>"
         "<param name=\"validity\" value=\"2592000\"/></characteristic>\n"
         "<characteristic type=\"TOKEN\"><param name=\"token\" value=\"t1\"/></characteristic>\n"
         "<characteristic type=\"APPLICATION\"><param name=\"AppID\" value=\"ap2001\"/>"
         "<characteristic type=\"APPAUTH\"><param name=\"AuthType\" value=\"Digest\"/>"
         "<param name=\"Realm\" value=\"test.local\"/><param name=\"UserName\" value=\"alice\"/>"
         "<param name=\"UserPwd\" value=\"s3cret\"/></characteristic>"
         "<characteristic type=\"Public_user_identity_List\">"
         "<param name=\"Public_user_Identity\" value=\"sip:alice@test.local\"/></characteristic>"
         "<characteristic type=\"LBO_P-CSCF_Address\"><param name=\"Address\" value=\"127.0.0.1:" +
         std::to_string(pcscfPort) +
         "\"/><param name=\"AddressType\" value=\"IPv4\"/></characteristic>"
         "</characteristic>\n</wap-provisioningdoc>\n";
}

// Adds an autoconfiguration server to the fixture, with a test CA shared by the suite. The
// inherited SetUp chooses manual provisioning, so a test has to switch the type to automatic
// itself.
class RcseObserverAutoconfigTest : public RcseObserverKamailioTest {
 protected:
  static void SetUpTestSuite() {
    s_ca = new testsupport::TestCa("RCSE Observer ACS CA", false, "rcse-observer-acs");
    ASSERT_TRUE(s_ca->ok());
    // The store is shared by the whole process. The CA has to be in it before the client connects,
    // or the server's certificate would not be accepted.
    ASSERT_TRUE(SAL::SslCertificateStore::instance().addCertificate(s_ca->file("ca.pem").c_str()));
  }
  static void TearDownTestSuite() {
    delete s_ca;
    s_ca = nullptr;
  }
  static testsupport::TestCa* s_ca;
  acstest::AcsServer acs;
};

testsupport::TestCa* RcseObserverAutoconfigTest::s_ca = nullptr;

TEST_F(RcseObserverAutoconfigTest, FirstProvisioningOverWifiSignsInAndLeavesTheMarker) {
  testsupport::KamailioSettings settings;
  ASSERT_NE(kamailio.start(settings), 0) << kamailio.describe();
  ASSERT_NE(acs.start(s_ca->file("srv.pem"), s_ca->file("srv.key")), 0) << acs.describe();
  // The first answer asks for the one-time password, the second brings the
  // document.
  acs.answer(1, acstest::response(200, "OK", {"Set-Cookie: sid=abc"}, ""));
  // The document contains kamailio's port, which is why kamailio is started before the answers are
  // prepared.
  acs.answer(2, acstest::response(200, "OK", {"Content-Type: text/xml"}, acsDocument(kamailio.port())));
  ASSERT_TRUE(Platform::ensureFolder(Platform::Folder::Shared));
  const std::string silentDns = "127.0.0.1:" + std::to_string(testsupport::freePort(testsupport::PORT_UDP));
  // Names and values alternate here too. The URL points to the local server, whose port is known
  // only after its start.
  trace.root().write("shared/cfg_ac_prov_default.txt",
                     "RCSe.Autoconfig.WifiProvisioning\n1\nRCSe.Autoconfig.URL\n127.0.0.1:" +
                         std::to_string(acs.port()) + "\nProxy.Transport.Force\nSIPoUDP\nclient.dns\n" + silentDns +
                         "\n");
  monitor.type = EProvisionTypeAuto;
  monitor.enabled = true;
  ASSERT_TRUE(observer->Init());
  ASSERT_TRUE(acs.waitForRequests(1)) << acs.describe();
  // The password arrives by SMS: a configuration change hands it over.
  ASSERT_TRUE(testsupport::waitUntil([&] { return trace.contains("AC_NEED_OTP_FIRST_TIME"); }, 10000));
  const RcseConfigurationSnapshot previous = RcseConfigurationSnapshot::Of(monitor);
  // Handed over only after the trace shows that the client asks for it; set earlier, it would be
  // there from the start and the change would go untested.
  monitor.otp = "905318";
  observer->OnConfigurationChanged(previous);
  ASSERT_TRUE(waitFor("83 11100", 20000)) << all() << acs.describe();
  // The second request must bring back the cookie of the first answer, which ties both to one
  // session.
  EXPECT_EQ(acs.header(2, "Cookie"), "sid=abc");
  // The one-time password must not be written to the trace.
  EXPECT_FALSE(trace.contains("905318"));
  EXPECT_TRUE(testsupport::waitUntil([&] { return kamailio.hasBinding("alice"); }, 10000)) << kamailio.locations();
  // Provisioning started, first provisioning of the SIM, registering, the
  // service ready, registered.
  std::vector<std::string> order;
  // Keeps the five events of interest and folds direct repeats: 1050, 1050, 100 becomes 1050, 100.
  // A repeat after another event stays in the list and fails the comparison.
  for (const std::string& e : recorder.all())
    if (e == "1051" || e == std::string("1027 ") + kImsi || e == "1050" || e == "100" || e == "83 11100")
      if (order.empty() || order.back() != e) order.push_back(e);
  EXPECT_EQ(order, (std::vector<std::string>{"1051", std::string("1027 ") + kImsi, "1050", "100", "83 11100"}))
      << all();
  const time_t now = time(nullptr);
  struct tm utc{};
  gmtime_r(&now, &utc);
  // tm_year counts from 1900 and tm_mon from 0, hence the additions. Month and day have no leading
  // zero: March is 3, not 03.
  const std::string date =
      std::to_string(utc.tm_year + 1900) + "-" + std::to_string(utc.tm_mon + 1) + "-" + std::to_string(utc.tm_mday);
  // Read as raw bytes, since the CR LF line ends are part of what is compared.
  std::ifstream marker(trace.root().path() + "/shared/provisioning_info_" + kImsi + ".txt", std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(marker)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, std::string("IMSI\r\n") + kImsi + "\r\nDate\r\n" + date + "\r\nEUA\r\n-\r\n");

  // The operator's first-configuration SMS from an unknown sender changes
  // nothing; from an allowed one it expires the document and rebuilds the
  // context, which provisions again.
  SAL::ConfigurationStore::setString("RcseService.ConfigSms.Originators", "+4917000");
  RcseObserverContext* const before = observer->Context().get();
  recorder.clear();
  // The text is right and only the sender is not on the list, so this checks the sender rule
  // alone.
  EXPECT_FALSE(RcseConfigSms::Handle(*observer, kImsi, "+1555", std::string(kImsi) + "-rcscfg"));
  EXPECT_EQ(observer->Context(), before);
  EXPECT_TRUE(RcseConfigSms::Handle(*observer, kImsi, "+4917000", std::string(kImsi) + "-rcscfg"));
  // The rebuild runs on the observer's worker; without this wait the checks below could still see
  // the old context.
  observer->WaitForWorker();
  EXPECT_NE(observer->Context(), nullptr);
  // The two events prove the rebuild. Comparing with the former pointer would not, because a new
  // context may be given the address of the freed one.
  EXPECT_TRUE(recorder.has("uninitialized")) << all();
  EXPECT_TRUE(recorder.has("initialized")) << all();
  EXPECT_TRUE(recorder.has("1051")) << all();
  // The first provisioning took two requests, so a third one shows that the new context asks the
  // server again.
  EXPECT_TRUE(testsupport::waitUntil([&] { return acs.requestCount() >= 3; }, 10000)) << acs.describe();
  // Quitting while the new context provisions (its services not built yet)
  // ends it too: nothing it runs calls the observer afterwards.
  observer->quit();
  // TearDown calls quit once more on the same observer, so a second call has to do no harm.
  EXPECT_EQ(observer->Context(), nullptr);
}

}  // namespace
