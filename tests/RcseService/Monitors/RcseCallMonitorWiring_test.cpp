// The capability monitor with the real call monitor on a simulated modem:
// the SIM the modem reports makes the monitor ready with the bearer, a
// removed SIM empties the IMSI, the modem's calls reach the applications
// as events 85 and 86, and a call's end reported while the monitor is
// destroyed without a Stop finishes before the monitors it uses go.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Monitors/CellularTestSupport.h"
#include "Platform/DataRoot.h"
#include "RcseService/RcseCapabilityMonitor.h"
#include "RcseService/RcseConfigurationMonitor.h"
#include "RcseService/RcseEventCapture.h"
#include "RcseService/RcseMonitorDoubles.h"
#include "RcseService/RcseTraceFixture.h"
#include "support/HoldGate.h"
#include "support/WaitUntil.h"

namespace {

using celltest::call;
using celltest::currentModem;
using celltest::modemFactory;
using celltest::testConfig;
using eventtest::CapturingSender;
using eventtest::fieldsOf;
using monitortest::ConfigurationRecorder;
using monitortest::FakeSensor;
using monitortest::FakeServices;
using monitortest::ReadyOwner;
using Platform::Cellular::SimulatedModem;

// A proximity sensor whose stop, once its gate is armed, returns only after
// the gate opens: the thread stopping it stands inside the proximity monitor.
struct HeldSensor : FakeSensor {
  int32_t stop(Handle handle) override {
    gate.pass();
    return FakeSensor::stop(handle);
  }
  testsupport::HoldGate gate;
};

class RcseCallMonitorWiringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Platform::ensureFolder(Platform::Folder::Shared));
    currentModem() = &modem;
    Platform::Cellular::setCellularFactory(&modemFactory);
    RcseCapabilityMonitorParts parts;
    parts.sender = &sender;
    parts.bearerMonitor = false;
    parts.proximitySensor = &sensor;
    monitor = std::make_unique<RcseCapabilityMonitor>(&owner, &configuration, std::move(parts));
  }
  void TearDown() override {
    if (monitor) monitor->Stop();
    monitor.reset();
    Platform::Cellular::setCellularFactory(nullptr);
    currentModem() = nullptr;
  }
  std::vector<std::string> codes() {
    std::lock_guard<std::mutex> hold(sender.lock);
    std::vector<std::string> out;
    for (const std::string& line : sender.lines) out.push_back(fieldsOf(line)[1]);
    return out;
  }

  testsupport::RcseTraceToFile trace;
  SimulatedModem modem{testConfig()};
  CapturingSender sender;
  FakeServices services;
  HeldSensor sensor;
  ReadyOwner owner;
  RcseConfigurationMonitor configuration;
  std::unique_ptr<RcseCapabilityMonitor> monitor;
};

TEST_F(RcseCallMonitorWiringTest, TheModemsSimMakesTheMonitorReadyWithTheBearer) {
  ConfigurationRecorder recorder;
  recorder.configuration = &configuration;
  configuration.AddConfigurationObserver(&recorder);
  EXPECT_TRUE(monitor->Start());
  modem.drain();
  EXPECT_EQ(monitor->SimState(), 2);
  EXPECT_EQ(configuration.Imsi(), "001010123456789");
  EXPECT_EQ(configuration.GetMccMnc(), "001001");
  EXPECT_EQ(owner.calls, 0);
  monitor->OnBearerMonitorReady(1);
  EXPECT_EQ(owner.calls, 1);
  EXPECT_EQ(owner.available, 1);
  EXPECT_TRUE(monitor->IsResourcesReserved());
  // The device facts come from the modem.
  EXPECT_EQ(configuration.GetIMEI(), "490154203237518");
  EXPECT_EQ(monitor->HangUpCall(), 0);

  // The slot losing its card: the observers see an empty IMSI.
  const size_t before = recorder.count();
  modem.setSlotState(1);
  modem.drain();
  EXPECT_EQ(monitor->SimState(), 1);
  ASSERT_GT(recorder.count(), before);
  {
    std::lock_guard<std::mutex> hold(recorder.lock);
    EXPECT_EQ(recorder.imsis.back(), "");
  }
  configuration.RemoveConfigurationObserver(&recorder);
}

TEST_F(RcseCallMonitorWiringTest, TheModemsCallBecomesEvents85And86) {
  monitor->Start();
  modem.drain();
  monitor->OnRcseObserverInitialized(nullptr, &services, &services);
  modem.callProgress(call(3, Platform::Cellular::CallNewIncoming, Platform::Cellular::CallIncoming, "+358401234567"));
  modem.callProgress(call(3, Platform::Cellular::CallConnected, Platform::Cellular::CallIncoming, "+358401234567"));
  modem.drain();
  EXPECT_TRUE(monitor->CallState()->IsCallOngoing());
  modem.callProgress(call(3, Platform::Cellular::CallDisconnected, Platform::Cellular::CallIncoming, "+358401234567"));
  modem.drain();
  std::vector<std::vector<std::string>> calls;
  {
    std::lock_guard<std::mutex> hold(sender.lock);
    for (const std::string& line : sender.lines) {
      auto fields = fieldsOf(line);
      if (fields[1] == "85" || fields[1] == "86") calls.push_back(fields);
    }
  }
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0][1], "85");
  EXPECT_EQ(calls[0][3], "n+358401234567");
  EXPECT_EQ(calls[0][20], "204");
  EXPECT_EQ(calls[0][21], "211");
  EXPECT_EQ(calls[1][1], "86");
  EXPECT_EQ(calls[1][20], "205");
  EXPECT_EQ(calls[1][21], "211");
  monitor->OnRcseObserverUnInitialized();
}

TEST_F(RcseCallMonitorWiringTest, CallEndReportedWhileTheMonitorIsDestroyedWithoutStop) {
  // During a call with the proximity sensor open, the modem reports the
  // call's end on a thread of its own while the monitor is destroyed without
  // a Stop. The report, held inside the sensor's stop, is let go once the
  // destruction has unregistered the modem's sinks: it finishes with the
  // proximity monitor and the call monitor it uses still there, and the
  // destruction waits for it.
  const char* number = "+358401234567";
  monitor->Start();
  modem.drain();
  monitor->OnRcseObserverInitialized(nullptr, &services, &services);
  modem.callProgress(call(3, Platform::Cellular::CallNewIncoming, Platform::Cellular::CallIncoming, number));
  modem.callProgress(call(3, Platform::Cellular::CallConnected, Platform::Cellular::CallIncoming, number));
  modem.drain();
  ASSERT_TRUE(monitor->ProximityMonitor()->Start(number));
  ASSERT_GT(modem.registeredSinks(), 0u);
  sensor.gate.arm();
  std::thread ended([&] {
    modem.callProgress(call(3, Platform::Cellular::CallDisconnected, Platform::Cellular::CallIncoming, number));
  });
  sensor.gate.waitInside();
  std::thread destroyed([&] { monitor.reset(); });
  EXPECT_TRUE(testsupport::waitUntil([&] { return modem.registeredSinks() == 0; }, 10000));
  sensor.gate.open();
  ended.join();
  destroyed.join();
  EXPECT_EQ(sensor.opens.load(), 1);
  EXPECT_EQ(sensor.stops.load(), 1);
  EXPECT_EQ(sensor.closes.load(), 1);
  std::vector<std::string> sent = codes();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "86"), 1) << "the call's end reached the applications once";
}

}  // namespace
