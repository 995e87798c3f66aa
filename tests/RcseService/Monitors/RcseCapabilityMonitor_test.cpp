// The capability monitor's handlers: readiness from the SIM and bearer
// reports, the device facts in the configuration, and the capability, call,
// roaming and proximity events, with a capturing sender, stand-in capability
// services and a stand-in call monitor.
#include "RcseService/RcseCapabilityMonitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/DataRoot.h"
#include "RcseService/RcseConfigurationMonitor.h"
#include "RcseService/RcseEventCapture.h"
#include "RcseService/RcseMonitorDoubles.h"
#include "RcseService/RcseObserver.h"
#include "RcseService/RcseTraceFixture.h"
#include "support/HoldGate.h"

namespace {

using eventtest::CapturingSender;
using eventtest::fieldsOf;
using monitortest::ConfigurationRecorder;
using monitortest::FakeCallMonitor;
using monitortest::FakeSensor;
using monitortest::FakeServices;
using monitortest::ReadyOwner;
using monitortest::splitList;

// A call monitor whose current number, once its gate is armed, is answered
// only after the gate opens: the thread asking stands there with what it has
// read of the call so far.
struct HeldCallMonitor : FakeCallMonitor {
  std::string CurrentPhoneNumber() override {
    gate.pass();
    return FakeCallMonitor::CurrentPhoneNumber();
  }
  testsupport::HoldGate gate;
};

class RcseCapabilityMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Platform::ensureFolder(Platform::Folder::Shared)); }

  // A monitor without a bearer monitor, with a call monitor.
  void make(std::unique_ptr<FakeCallMonitor> call = std::make_unique<FakeCallMonitor>()) {
    RcseCapabilityMonitorParts parts;
    parts.sender = &sender;
    parts.bearerMonitor = false;
    parts.proximitySensor = &sensor;
    calls = call.get();
    parts.callMonitor = std::move(call);
    monitor = std::make_unique<RcseCapabilityMonitor>(&owner, &configuration, std::move(parts));
  }
  void initialise() { monitor->OnRcseObserverInitialized(nullptr, &services, &services); }
  std::vector<std::string> last() { return fieldsOf(sender.last()); }
  std::vector<std::vector<std::string>> events() {
    std::lock_guard<std::mutex> hold(sender.lock);
    std::vector<std::vector<std::string>> out;
    for (const std::string& line : sender.lines) out.push_back(fieldsOf(line));
    return out;
  }
  size_t countOf(const std::string& code) {
    size_t n = 0;
    for (auto& e : events())
      if (e[1] == code) ++n;
    return n;
  }

  testsupport::RcseTraceToFile trace;
  CapturingSender sender;
  FakeServices services;
  FakeSensor sensor;
  ReadyOwner owner;
  RcseConfigurationMonitor configuration;
  FakeCallMonitor* calls = nullptr;
  std::unique_ptr<RcseCapabilityMonitor> monitor;
};

TEST_F(RcseCapabilityMonitorTest, CapabilitySetsConvertBothWays) {
  EXPECT_EQ(RcseCapabilityMonitor::ToHostCaps(0x58), 0xd);
  EXPECT_EQ(RcseCapabilityMonitor::ToHostCaps(0x4 | 0x2), 0);
  const struct {
    int32_t host;
    uint32_t sdk;
  } table[] = {{0x1, 0x40},     {0x2, 0x20}, {0x4, 0x8},     {0x8, 0x10},      {0x20, 0x800000},
               {0x40, 0x40000}, {0x80, 0x1}, {0x100, 0x200}, {0x200, 0x10000}, {0x10, 0}};
  for (const auto& row : table) {
    EXPECT_EQ(RcseCapabilityMonitor::ToNetCap(row.host), row.sdk) << row.host;
    if (row.sdk) EXPECT_EQ(RcseCapabilityMonitor::ToHostCap(row.sdk), row.host) << row.sdk;
  }
  EXPECT_EQ(RcseCapabilityMonitor::ToHostCaps(RcseCapabilityMonitor::ToNetCaps(0x3ff)), 0x3ef);
}

TEST_F(RcseCapabilityMonitorTest, OwnCapabilitiesAreMaskedByTheCall) {
  make();
  initialise();
  // 0x78: chat, file transfer, image and video share.
  monitor->OnLocalCapsChanged(0x78);
  EXPECT_EQ(last()[1], "65");
  EXPECT_EQ(last()[15], "3");
  calls->ongoing = true;
  EXPECT_EQ(monitor->GetLocalCaps(), 0xf);
  calls->conference = true;
  EXPECT_EQ(monitor->GetLocalCaps(), 0x3);
  // A query for the own capabilities answers at once; for a contact it asks
  // the stack and sends nothing yet.
  const size_t before = sender.count();
  monitor->QueryCaps(nullptr);
  EXPECT_EQ(sender.count(), before + 1);
  monitor->QueryCaps("sip:bob@x");
  EXPECT_EQ(sender.count(), before + 1);
  EXPECT_EQ(services.all().back(), "discover sip:bob@x");
}

TEST_F(RcseCapabilityMonitorTest, ReadinessWhicheverComesSecond) {
  for (bool simFirst : {true, false}) {
    SCOPED_TRACE(simFirst ? "SIM first" : "bearer first");
    owner.calls = 0;
    make();
    if (simFirst) {
      monitor->OnSIMReady("001010123456789", "001001");
      EXPECT_EQ(owner.calls, 0);
      monitor->OnBearerMonitorReady(1);
    } else {
      monitor->OnBearerMonitorReady(1);
      EXPECT_EQ(owner.calls, 0);
      monitor->OnSIMReady("001010123456789", "001001");
    }
    EXPECT_EQ(owner.calls, 1);
    EXPECT_TRUE(monitor->IsResourcesReserved());
    EXPECT_EQ(configuration.Imsi(), "001010123456789");
    EXPECT_EQ(configuration.GetMccMnc(), "001001");
    EXPECT_EQ(configuration.GetIMEI(), "490154203237518");
    // A second SIM report does not call the owner; a restarted bearer
    // monitor's report does.
    monitor->OnSIMReady("001010123456789", "001001");
    EXPECT_EQ(owner.calls, 1);
    monitor->OnBearerMonitorReady(1);
    EXPECT_EQ(owner.calls, 2);
    monitor.reset();
  }
}

TEST_F(RcseCapabilityMonitorTest, SimRemovedTellsObserversOfAnEmptyImsi) {
  make();
  ConfigurationRecorder recorder;
  recorder.configuration = &configuration;
  configuration.AddConfigurationObserver(&recorder);
  monitor->OnSIMReady("001010123456789", "001001");
  monitor->OnSIMRemoved();
  ASSERT_EQ(recorder.count(), 1u);
  EXPECT_EQ(recorder.imsis[0], "");
  EXPECT_EQ(monitor->SimState(), 1);
  monitor->OnBearerMonitorReady(1);
  EXPECT_EQ(owner.calls, 0);
  configuration.RemoveConfigurationObserver(&recorder);
}

// The SIM taken out and put back: the service observer hears of both, so
// the application, told that the service has no SIM (1001), is told that it
// is ready again with the SIM's IMSI (100).
TEST_F(RcseCapabilityMonitorTest, SimBackAfterRemovalReportsTheServiceReady) {
  make();
  const SAL::SmartPtr<RcseObserver> observer =
      SAL::adopt(new RcseObserver(nullptr, nullptr, nullptr, monitor.get(), &configuration));
  monitor->OnSIMReady("001010123456789", "001001");
  monitor->OnSIMRemoved();
  ASSERT_EQ(countOf("1001"), 1u);
  ASSERT_EQ(countOf("100"), 0u);
  monitor->OnSIMReady("001010123456789", "001001");
  ASSERT_EQ(countOf("100"), 1u);
  for (const auto& event : events())
    if (event[1] == "100") EXPECT_EQ(event[23], "001010123456789");
  EXPECT_EQ(configuration.Imsi(), "001010123456789");
  EXPECT_EQ(configuration.GetMccMnc(), "001001");
  EXPECT_EQ(monitor->SimState(), 2);
  // The same SIM reported again changes nothing.
  monitor->OnSIMReady("001010123456789", "001001");
  EXPECT_EQ(countOf("100"), 1u);
  observer->quit();
}

TEST_F(RcseCapabilityMonitorTest, AFailedDeviceQueryLeavesTheImei) {
  make();
  configuration.StoreIMEI("111111111111111");
  calls->deviceInfoFails = true;
  monitor->OnSIMReady("001010123456789", "001001");
  EXPECT_EQ(configuration.GetIMEI(), "111111111111111");
  // The operator's MCC-MNC is never known: the SIM's is used.
  EXPECT_EQ(configuration.GetMccMnc(), "001001");
}

TEST_F(RcseCapabilityMonitorTest, ReadinessFromTwoThreadsCallsTheOwnerOnce) {
  for (int round = 0; round < 50; ++round) {
    owner.calls = 0;
    make();
    std::thread sim([&] { monitor->OnSIMReady("001010123456789", "001001"); });
    std::thread bearer([&] { monitor->OnBearerMonitorReady(1); });
    sim.join();
    bearer.join();
    ASSERT_EQ(owner.calls, 1) << "round " << round;
    monitor.reset();
  }
}

TEST_F(RcseCapabilityMonitorTest, ContactListsGoOutAsGainersAndLosers) {
  make();
  initialise();
  services.caps["sip:a@x"] = 0x40;
  services.caps["sip:c@x"] = 0x10;
  monitor->ContactsAdded("sip:a@x\x03sip:b@x\x03sip:c@x\x03");
  auto all = events();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0][1], "81");
  EXPECT_EQ(splitList(all[0][25]), (std::vector<std::string>{"sip:a@x", "na@x", "sip:c@x", "nc@x"}));
  EXPECT_EQ(all[1][1], "80");
  EXPECT_EQ(splitList(all[1][25]), (std::vector<std::string>{"sip:b@x", "nb@x"}));
  auto calls = services.all();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[3], "added (null) commit");
  monitor->ContactsDeleted("sip:a@x\x03");
  EXPECT_EQ(services.all().back(), "deleted (null) commit");

  // With the service disabled nothing is committed.
  RcseConfigurationInterface* copy = configuration.CloneCurrentConfiguration();
  static_cast<RcseConfigurationMonitor::Configuration*>(copy)->StoreServiceAvailability(false);
  configuration.FireConfigurationChange(copy);
  const size_t before = services.all().size();
  monitor->ContactsAdded("sip:d@x\x03");
  calls = services.all();
  ASSERT_EQ(calls.size(), before + 1);
  EXPECT_EQ(calls.back(), "added sip:d@x");
}

TEST_F(RcseCapabilityMonitorTest, ManyCapableContactsGoOutInEventsOf300Items) {
  make();
  initialise();
  std::string list;
  for (int i = 0; i < 151; ++i) {
    const std::string contact = "sip:" + std::to_string(1000 + i) + "@x";
    services.caps[contact] = 0x40;
    list += contact + "\x03";
  }
  monitor->ContactsAdded(list.c_str());
  auto all = events();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0][1], "81");
  EXPECT_EQ(splitList(all[0][25]).size(), 300u);
  EXPECT_EQ(all[1][1], "81");
  EXPECT_EQ(splitList(all[1][25]).size(), 2u);
}

TEST_F(RcseCapabilityMonitorTest, LongContactsAreNeverCut) {
  make();
  initialise();
  // 40 contacts of about 200 bytes: their pairs do not fit one 9000-byte
  // list.
  std::string list;
  std::vector<std::string> contacts;
  for (int i = 0; i < 40; ++i) {
    contacts.push_back("sip:" + std::string(240, char('a' + i % 26)) + std::to_string(100 + i) + "@x");
    list += contacts.back() + "\x03";
  }
  monitor->ContactsAdded(list.c_str());
  std::vector<std::string> seen;
  for (auto& e : events()) {
    ASSERT_EQ(e[1], "80");
    for (const std::string& item : splitList(e[25]))
      if (item.rfind("sip:", 0) == 0) seen.push_back(item);
  }
  EXPECT_EQ(seen, contacts);
  EXPECT_GT(events().size(), 1u);
}

TEST_F(RcseCapabilityMonitorTest, CallsBecomeEvents85And86) {
  make();
  initialise();
  monitor->OnCallConnected("+358401234567", 3, 4, 1, false);
  auto e = last();
  EXPECT_EQ(e[1], "85");
  EXPECT_EQ(e[3], "n+358401234567");
  EXPECT_EQ(e[18], "3");
  EXPECT_EQ(e[20], "204");
  EXPECT_EQ(e[21], "211");
  EXPECT_NE(e[12], "\x02");  // the time is set
  EXPECT_EQ(services.all().back(), "discoverVs +358401234567 0");
  monitor->OnCallDisconnected("+358401234567", 3, 5, 1, false, false);
  e = last();
  EXPECT_EQ(e[1], "86");
  EXPECT_EQ(e[20], "205");

  // Outside a call the query answers 86; during one 85 with the number.
  monitor->QueryCallState();
  EXPECT_EQ(last()[1], "86");
  EXPECT_EQ(last()[3], "\x02");
  calls->ongoing = true;
  monitor->QueryCallState();
  e = last();
  EXPECT_EQ(e[1], "85");
  EXPECT_EQ(e[3], "n+358401234567");
}

TEST_F(RcseCapabilityMonitorTest, WithoutCapabilityServicesCallsAndListsSendNothing) {
  make();
  monitor->OnCallConnected("+358401234567", 3, 4, 1, false);
  monitor->ContactsAdded("sip:a@x\x03");
  monitor->GetCurrentCaps("sip:a@x");
  EXPECT_EQ(monitor->OnOTPReceived("123456", 37273), 0);
  EXPECT_EQ(sender.count(), 0u);
}

TEST_F(RcseCapabilityMonitorTest, OneTimePasswordIsStoredOnceAndNeverTraced) {
  make();
  initialise();
  EXPECT_EQ(monitor->OnOTPReceived("123456", 37273), 1);
  EXPECT_EQ(configuration.Otp(), "123456");
  EXPECT_EQ(monitor->OnOTPReceived("123456", 37273), 0);
  EXPECT_EQ(monitor->OnOTPReceived("654321", 1), 0);
  EXPECT_FALSE(trace.contains("123456"));
  EXPECT_TRUE(trace.contains("Passwd = (set, 6 bytes)"));
}

TEST_F(RcseCapabilityMonitorTest, ConfigurationRequests) {
  make();
  initialise();
  configuration.StoreIMSI("001010123456789");
  monitor->OnFirstConfigurationRequested("001010000000000");
  EXPECT_TRUE(services.all().empty());
  monitor->OnFirstConfigurationRequested("001010123456789");
  EXPECT_EQ(services.all().back(), "provisioning (null) 1");
  monitor->OnReConfigurationRequested("u@ims.example");
  EXPECT_EQ(services.all().back(), "provisioning u@ims.example 1");
}

TEST_F(RcseCapabilityMonitorTest, RoamingAndCellularSystem) {
  make();
  ConfigurationRecorder recorder;
  configuration.AddConfigurationObserver(&recorder);
  for (int32_t status : {1, 3}) monitor->OnRegStatusChanged(status, 2);
  EXPECT_EQ(recorder.count(), 0u);
  EXPECT_EQ(sender.count(), 0u);
  monitor->OnRegStatusChanged(5, configuration.GetCellularSystem());
  EXPECT_TRUE(configuration.Roaming());
  EXPECT_EQ(last()[1], "1002");
  EXPECT_EQ(recorder.count(), 1u);
  monitor->OnRegStatusChanged(5, configuration.GetCellularSystem());
  EXPECT_EQ(sender.count(), 1u);
  // A new system on cellular tells the observers; on Wi-Fi it does not.
  monitor->OnRegStatusChanged(5, 2);
  EXPECT_EQ(configuration.GetCellularSystem(), 2);
  EXPECT_EQ(recorder.count(), 2u);
  configuration.StoreBearer(100);
  monitor->OnRegStatusChanged(5, 1);
  EXPECT_EQ(configuration.GetCellularSystem(), 1);
  EXPECT_EQ(recorder.count(), 2u);
  configuration.RemoveConfigurationObserver(&recorder);
}

TEST_F(RcseCapabilityMonitorTest, FlightModeSignsOutButNeverIn) {
  make();
  initialise();
  monitor->OnEnteringFlightMode();
  EXPECT_TRUE(monitor->IsFlightMode());
  EXPECT_EQ(services.all().back(), "signout");
  monitor->OnExitingFlightMode();
  EXPECT_FALSE(monitor->IsFlightMode());
  EXPECT_EQ(services.all().size(), 1u);
}

TEST_F(RcseCapabilityMonitorTest, ServiceStateAndServiceReady) {
  make();
  monitor->OnServiceReady();
  EXPECT_EQ(last()[1], "1001");
  configuration.StoreIMSI("001010123456789");
  monitor->OnServiceReady();
  EXPECT_EQ(last()[1], "100");
  EXPECT_EQ(last()[23], "001010123456789");

  configuration.StoreMSISDN("*");
  monitor->OnRegistrationChanged(0, 2);
  configuration.StoreConnection(5);
  monitor->QueryServiceState();
  auto e = last();
  EXPECT_EQ(e[1], "1005");
  EXPECT_EQ(e[7], "2");
  EXPECT_EQ(e[11], "*");
  EXPECT_EQ(e[3], "\x02");  // unset
  configuration.StoreConnection(0);
  monitor->QueryServiceState();
  EXPECT_EQ(last()[7], "-2");
}

TEST_F(RcseCapabilityMonitorTest, ProximityAdvertisesVideoShareAtMostTheLimitPerCall) {
  make();
  initialise();
  configuration.StoreBearer(100);
  calls->ongoing = true;
  services.caps["tel:+358401234567"] = 0x10;  // video share
  monitor->OnLocalCapsChanged(0x40);             // in a call on Wi-Fi: 0x8 and 0x10 added
  monitor->OnCallConnected("tel:+358401234567", 3, 4, 1, false);
  monitor->OnCapsReceived("tel:+358401234567", nullptr, 0x10, true);
  EXPECT_EQ(last()[1], "94");
  EXPECT_EQ(last()[7], "0");
  ASSERT_EQ(sensor.opens, 1);
  // Readings 1, 1, 0, 0, 1: detected, not detected, detected.
  for (int32_t v : {1, 1, 0, 0, 1}) ASSERT_TRUE(sensor.reading(1, v));
  EXPECT_EQ(countOf("87"), 1u);
  EXPECT_EQ(last()[3], "n+358401234567");
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(sensor.reading(1, 0));
    ASSERT_TRUE(sensor.reading(1, 1));
  }
  // MaxToastAdvertisementPerCall is 3.
  EXPECT_EQ(countOf("87"), 3u);
  // A record of another type, or a short one, changes nothing.
  ASSERT_TRUE(sensor.reading(2, 0));
  ASSERT_TRUE(sensor.reading(1, 0, 20));
  EXPECT_EQ(countOf("87"), 3u);
  monitor->OnCallDisconnected("tel:+358401234567", 3, 5, 1, false, false);
  EXPECT_EQ(sensor.stops, 1);
  EXPECT_EQ(sensor.closes, 1);
  EXPECT_FALSE(sensor.reading(1, 0));
  EXPECT_EQ(monitor->ProximityMonitor()->SensorHandle(), 0);
}

// The stack side dropped during a call (its context rebuilt) and the call
// ended meanwhile: the sensor is closed all the same, so it neither stays on
// after the call nor keeps the earlier party for the next call's
// advertisement.
TEST_F(RcseCapabilityMonitorTest, CallEndingWithoutTheStackStillClosesTheSensor) {
  const char* first = "tel:+358401234567";
  const char* second = "tel:+358407654321";
  make();
  initialise();
  configuration.StoreBearer(100);
  calls->ongoing = true;
  services.caps[first] = 0x10;  // video share
  services.caps[second] = 0x10;
  monitor->OnLocalCapsChanged(0x40);
  monitor->OnCallConnected(first, 3, 4, 1, false);
  monitor->OnCapsReceived(first, nullptr, 0x10, true);
  ASSERT_EQ(sensor.opens, 1);
  monitor->OnRcseObserverUnInitialized();
  calls->ongoing = false;
  monitor->OnCallDisconnected(first, 3, 5, 1, true, false);
  EXPECT_EQ(monitor->ProximityMonitor()->SensorHandle(), 0);
  EXPECT_EQ(sensor.closes, 1);
  EXPECT_FALSE(sensor.reading(1, 0));
  // The stack is back; the next call is with someone else.
  initialise();
  calls->ongoing = true;
  monitor->OnCallConnected(second, 4, 4, 1, false);
  monitor->OnCapsReceived(second, nullptr, 0x10, true);
  ASSERT_EQ(sensor.opens, 2);
  ASSERT_TRUE(sensor.reading(1, 0));
  ASSERT_EQ(countOf("87"), 1u);
  EXPECT_EQ(last()[3], "n+358407654321");
}

TEST_F(RcseCapabilityMonitorTest, ProximityReadingsRaceStop) {
  make();
  initialise();
  calls->ongoing = true;
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(monitor->ProximityMonitor()->Start("tel:+358401234567"));
    std::atomic<bool> stop{false};
    std::thread readings([&] {
      int v = 0;
      while (!stop) sensor.reading(1, v++ % 2);
    });
    monitor->ProximityMonitor()->Stop();
    stop = true;
    readings.join();
    EXPECT_EQ(monitor->ProximityMonitor()->SensorHandle(), 0);
  }
}

TEST_F(RcseCapabilityMonitorTest, ProximityMonitorStopsAnOpenSensorAndNothingElse) {
  {
    RcseProximityMonitor proximity(nullptr, &sensor);
    proximity.Stop();  // never started: nothing is called
    EXPECT_EQ(sensor.stops, 0);
    EXPECT_TRUE(proximity.Start("tel:1"));
  }
  EXPECT_EQ(sensor.stops, 1);
  sensor.fail = true;
  RcseProximityMonitor failing(nullptr, &sensor);
  EXPECT_FALSE(failing.Start("tel:1"));
  EXPECT_EQ(failing.SensorHandle(), Platform::ProximitySensor::kInvalid);
  failing.Stop();
  EXPECT_EQ(failing.SensorHandle(), 0);
  EXPECT_EQ(sensor.stops, 1);
}

TEST_F(RcseCapabilityMonitorTest, CallEndingWhileCapabilitiesArriveLeavesNoSensorOpen) {
  // A contact's capabilities arrive during a call and the monitor finds that
  // video share is to be advertised; the call ends (the call state first,
  // then the report) while it is still deciding. Once both are through, the
  // proximity sensor is not left open after the call.
  const char* contact = "tel:+358401234567";
  auto held = std::make_unique<HeldCallMonitor>();
  HeldCallMonitor* call = held.get();
  make(std::move(held));
  initialise();
  configuration.StoreBearer(100);
  calls->ongoing = true;
  services.caps[contact] = 0x10;  // video share
  monitor->OnLocalCapsChanged(0x40);
  monitor->OnCallConnected(contact, 3, 4, 1, false);
  call->gate.arm();
  std::thread received([&] { monitor->OnCapsReceived(contact, nullptr, 0x10, true); });
  call->gate.waitInside();
  calls->ongoing = false;
  std::atomic<bool> ended{false};
  std::thread disconnected([&] {
    monitor->OnCallDisconnected(contact, 3, 5, 1, true, false);
    ended = true;
  });
  // The end of the call is given time to go through before the decision
  // goes on (it may have to wait for the decision instead).
  for (int i = 0; i < 100 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  call->gate.open();
  received.join();
  disconnected.join();
  EXPECT_EQ(monitor->ProximityMonitor()->SensorHandle(), 0);
  EXPECT_EQ(sensor.opens.load(), sensor.closes.load());
}

}  // namespace
