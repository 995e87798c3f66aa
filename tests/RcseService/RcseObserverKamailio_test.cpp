// The observer signing in at kamailio on loopback with the manual
// configuration: registration events, the local registration status,
// roaming and the Wi-Fi return, a refused REGISTER, and the final DeInit
// that waits for the unregistration.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "Platform/DataRoot.h"
#include "RcseObserverDoubles.h"
#include "RcseService/RcseObserverContext.h"
#include "RcseService/RcseTraceFixture.h"
#include "SIP/UA/MediaSessions/MediaSessionTracker.h"
#include "SAL/OS/Device.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "support/Kamailio.h"
#include "support/Loopback.h"
#include "support/WaitUntil.h"

namespace {

using namespace observertest;

class RcseObserverKamailioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RcseStack::StoreIMSI(kImsi);
    monitor.enabled = false;
    monitor.type = EProvisionTypeManual;
    monitor.bearer = ERcseBearerWIFI;
    monitor.connection = 5;
    observer = SAL::adopt(new RcseObserver(&recorder, &recorder, &recorder, &recorder, &monitor));
    recorder.observer = observer.get();
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << trace.text();
    if (observer) observer->quit();
    observer.clear();
    SIP::MediaSessionTrackerImpl::releaseInstance();
    kamailio.stop();
  }

  // kamailio with alice's digest account; the manual file of test.local
  // gives the password, UDP and a silent name server.
  void startKamailio(int registerStatus = 0) {
    testsupport::KamailioSettings settings;
    settings.registerStatus = registerStatus;
    ASSERT_NE(kamailio.start(settings), 0) << kamailio.describe();
    monitor.proxy = "sip:127.0.0.1:" + std::to_string(kamailio.port());
    const std::string silentDns = "127.0.0.1:" + std::to_string(testsupport::freePort(testsupport::PORT_UDP));
    ASSERT_TRUE(Platform::ensureFolder(Platform::Folder::Shared));
    trace.root().write("shared/cfg_mc_test.local.txt", "IMPU\nalice\nPASSWORD\ns3cret\nProxy.Transport.Force\nSIPoUDP\n"
                                                        "client.dns\n" + silentDns + "\n");
  }
  bool waitFor(const std::string& event, int timeoutMs = 15000) {
    return testsupport::waitUntil([&] { return recorder.has(event); }, timeoutMs);
  }
  bool signIn() {
    monitor.enabled = true;
    return observer->Init() && waitFor("83 11100") &&
           testsupport::waitUntil([&] { return kamailio.hasBinding("alice"); }, 10000);
  }
  std::string all() {
    std::string text;
    for (const std::string& e : recorder.all()) text += e + "\n";
    return text;
  }

  testsupport::RcseTraceToFile trace;
  testsupport::Kamailio kamailio;
  ObserverMonitor monitor;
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
  EXPECT_EQ(recorder.all(), std::vector<std::string>{"83 11100"});
  monitor.connection = 0;
  monitor.bearer = ERcseBearerLTE;
  recorder.clear();
  observer->QueryLocalRegistration();
  EXPECT_EQ(recorder.all(), std::vector<std::string>{"84 10040"});
  monitor.connection = 5;
  monitor.bearer = ERcseBearerWIFI;

  const auto start = std::chrono::steady_clock::now();
  observer->DeInit(true);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
  EXPECT_EQ(observer->Context(), nullptr);
  EXPECT_TRUE(recorder.has("uninitialized"));
  EXPECT_TRUE(testsupport::waitUntil([&] { return !kamailio.hasBinding("alice"); }, 5000)) << kamailio.locations();
  // A REGISTER asking expiry 0 reached kamailio.
  bool removal = false;
  for (const std::string& line : kamailio.registers()) removal = removal || line.find("expires=0") != std::string::npos;
  EXPECT_TRUE(removal) << kamailio.log();
  recorder.clear();
  observer->QueryLocalRegistration();
  EXPECT_EQ(recorder.all(), std::vector<std::string>{"84 1100"});
}

TEST_F(RcseObserverKamailioTest, RoamingOnLteSignsOutAndWifiSignsInAgain) {
  ASSERT_NO_FATAL_FAILURE(startKamailio());
  monitor.bearer = ERcseBearerLTE;
  monitor.enabled = true;
  ASSERT_TRUE(observer->Init());
  ASSERT_TRUE(waitFor("83 11040")) << all();
  ASSERT_TRUE(testsupport::waitUntil([&] { return kamailio.hasBinding("alice"); }, 10000));
  // Roaming begins, use while roaming is off: the observer signs out.
  recorder.clear();
  RcseConfigurationSnapshot previous = RcseConfigurationSnapshot::Of(monitor);
  monitor.roaming = true;
  observer->OnConfigurationChanged(previous);
  EXPECT_EQ(observer->Context(), nullptr);
  EXPECT_TRUE(testsupport::waitUntil([&] { return !kamailio.hasBinding("alice"); }, 5000)) << kamailio.locations();
  EXPECT_TRUE(waitFor("84 1040")) << all();
  // On Wi-Fi roaming does not matter: signed in again.
  recorder.clear();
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
  EXPECT_FALSE(observer->Init());
  monitor.bearer = ERcseBearerWIFI;
  ASSERT_TRUE(observer->Init());
  EXPECT_TRUE(waitFor("83 11100")) << all();
}

TEST_F(RcseObserverKamailioTest, RefusedRegisterIsReported) {
  ASSERT_NO_FATAL_FAILURE(startKamailio(404));
  monitor.enabled = true;
  ASSERT_TRUE(observer->Init());
  ASSERT_TRUE(waitFor("1015 64")) << all() << kamailio.log();
  // The failure, then the local status: not registered.
  EXPECT_TRUE(testsupport::waitUntil([&] {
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

}  // namespace
