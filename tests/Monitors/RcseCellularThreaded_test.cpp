// The cellular side with the simulated modem delivering on its worker
// thread: sinks on the platform's thread against queries from others, the
// device-information wait, Block/UnBlock on a manual clock, and stopping
// while notifications and completions are under way.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "Monitors/RcseCallModel.h"
#include "Monitors/RcseCellularSinks.h"
#include "Monitors/RcseClock.h"
#include "Monitors/RcseSimSinks.h"
#include "support/WaitUntil.h"
#include "CellularTestSupport.h"

namespace {

using namespace celltest;
using Delivery = SimulatedModem::Delivery;

class CellularThreaded : public ::testing::Test {
 protected:
  void SetUp() override { SAL::ConfigurationStore::setString("RcseService.ConfigSms.Originators", "+4915550001"); }
};

TEST_F(CellularThreaded, SinksOnTheWorkerAgainstQueries) {
  CellularHarness h(testConfig(), Delivery::Worker);
  RcseCallMonitor& monitor = h.start();
  ASSERT_TRUE(testsupport::waitUntil([&] { return h.observer.count("simready 001010123456789 001001") == 1; }));
  std::atomic<bool> done{false};
  std::thread querier([&] {
    std::string text;
    int32_t status;
    while (!done.load()) {
      monitor.GetIMSI(text);
      monitor.GetMccMnc(text);
      monitor.GetMSISDN(text);
      monitor.GetAvailableDeviceInfo(text);
      monitor.GetRegStatus(status);
      monitor.IsCallOngoing();
      monitor.IsConferenceCall();
      monitor.CurrentPhoneNumber();
      monitor.CurrentCallId();
      monitor.CurrentStatus();
      monitor.UiccApp()->QueryAll();
    }
  });
  const std::vector<uint8_t> port = {0x05, 0x04, 0x91, 0x99, 0x00, 0x00};
  for (int i = 0; i < 50; ++i) {
    h.modem.setRegistration(i % 2 ? RegRoaming : RegHome, i % 3 ? RadioLte : RadioUmts, 1, 1);
    h.modem.setPower(i % 2 ? PowerOn : PowerGoingOff);
    h.modem.callProgress(call(i, CallConnected, CallIncoming, "+4915550002"));
    h.modem.callProgress(call(i, CallDisconnected, CallIncoming, "+4915550002"));
    h.modem.messageIn(*sms("+4915550001", "123456", port));
  }
  h.modem.drain();
  done = true;
  querier.join();
  EXPECT_EQ(h.observer.count("otp 123456 37273"), 50u);
  EXPECT_EQ(h.observer.count("connected +4915550002 49 4 1 0"), 1u);
  EXPECT_FALSE(monitor.IsCallOngoing());
  EXPECT_EQ(monitor.CurrentCallId(), 49);
  EXPECT_EQ(h.observer.count("simready 001010123456789 001001"), 1u);
}

TEST_F(CellularThreaded, DeviceInformationWaitsForTheWorker) {
  SimulatedModem::Config config = testConfig();
  config.deviceInfoResult = static_cast<int32_t>(0x80004005u);
  CellularHarness h(config, Delivery::Worker);
  RcseCallMonitor& monitor = h.start();
  std::string text;
  EXPECT_EQ(monitor.GetAvailableDeviceInfo(text), static_cast<int32_t>(0x80004005u));
  h.modem.setDeviceInfo("490154203237518", 0);
  h.modem.setCompletionDelay(std::chrono::milliseconds(50));
  EXPECT_EQ(monitor.GetDeviceInfo(text), 0);
  EXPECT_EQ(text, "490154203237518");
}

TEST_F(CellularThreaded, BlockTimesOutOnTheClockAndUnBlockWakesIt) {
  CellularHarness h;
  RcseManualClock clock;
  h.start(&clock);
  auto can = h.monitor->Can();
  // The start's device-information answer came before anyone waited: forget it.
  can->ArmBlock();
  // Nobody answers: false after 20000 ms of the clock.
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = can->Block() ? 1 : 0; });
  if (!testsupport::waitUntil([&] { return clock.Waiters() == 1; })) {
    can->UnBlock();
    waiter.join();
    FAIL() << "Block did not wait";
  }
  EXPECT_TRUE(can->IsBlocked());
  // A second Block while one waits answers false at once.
  EXPECT_FALSE(can->Block());
  clock.Advance(std::chrono::milliseconds(19999));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(result.load(), -1);
  clock.Advance(std::chrono::milliseconds(1));
  waiter.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_FALSE(can->IsBlocked());
  // Woken by UnBlock: true.
  std::thread second([&] { result = can->Block() ? 1 : 0; });
  EXPECT_TRUE(testsupport::waitUntil([&] { return clock.Waiters() == 1; }));
  can->UnBlock();
  second.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_FALSE(can->IsBlocked());
}

TEST_F(CellularThreaded, StopWhileNotificationsFlowLeavesNothingBehind) {
  CellularHarness h(testConfig(), Delivery::Worker);
  RcseCallMonitor& monitor = h.start();
  std::atomic<bool> done{false};
  std::thread driver([&] {
    for (int i = 0; !done.load(); ++i) {
      h.modem.setPower(i % 2 ? PowerOn : PowerGoingOff);
      h.modem.callProgress(call(i, CallConnected, CallOutgoing, "+1"));
      h.modem.setRegistration(i % 2 ? RegRoaming : RegHome, RadioLte, 1, 1);
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  monitor.Stop();
  const size_t heard = h.observer.calls().size();
  done = true;
  driver.join();
  h.modem.drain();
  EXPECT_EQ(h.observer.calls().size(), heard);
  EXPECT_EQ(h.modem.registeredSinks(), 0u);
}

TEST_F(CellularThreaded, CompletionsAfterResetAreDropped) {
  CellularHarness h(testConfig(), Delivery::Worker);
  h.modem.holdCompletions(true);
  RcseCallMonitor& monitor = h.start();
  // The IMSI read is pending on the worker; the stop resets the records.
  EXPECT_EQ(h.modem.imsiRequests(), 1);
  monitor.Stop();
  h.modem.holdCompletions(false);
  h.modem.drain();
  EXPECT_EQ(h.observer.count("simready 001010123456789 001001"), 0u);
}

// A cellular object of one modem, which it reports on a thread of its own;
// the modem can hold that thread inside the call model's registration, so
// that a stop comes while the report is half done. Both keep what is
// registered with them.
class HeldModem final : public RefCounted, public Modem {
 public:
  int32_t RegisterCanExistence(CanExistenceSink* sink) override { return add("can", sink); }
  int32_t UnregisterCanExistence(CanExistenceSink* sink) override { return remove("can", sink); }
  int32_t RegisterSlotExistence(SlotExistenceSink* sink) override { return add("slot", sink); }
  int32_t UnregisterSlotExistence(SlotExistenceSink* sink) override { return remove("slot", sink); }
  int32_t RegisterPowerState(PowerStateSink* sink) override { return add("power", sink); }
  int32_t UnregisterPowerState(PowerStateSink* sink) override { return remove("power", sink); }
  int32_t RegisterOpaqueNotifications(OpaqueNotificationSink* sink) override {
    add("opaque", sink);
    std::unique_lock<std::mutex> hold(m_lock);
    m_held = true;
    m_changed.notify_all();
    m_changed.wait(hold, [this] { return m_released; });
    return S_Ok;
  }
  int32_t UnregisterOpaqueNotifications(OpaqueNotificationSink* sink) override { return remove("opaque", sink); }

  bool waitHeld() {
    std::unique_lock<std::mutex> hold(m_lock);
    return m_changed.wait_for(hold, std::chrono::seconds(10), [this] { return m_held; });
  }
  void release() {
    std::lock_guard<std::mutex> hold(m_lock);
    m_released = true;
    m_changed.notify_all();
  }
  size_t registered(const std::string& kind) {
    std::lock_guard<std::mutex> hold(m_lock);
    size_t n = 0;
    for (const auto& entry : m_sinks) n += entry.first == kind ? 1 : 0;
    return n;
  }
  // Until a sink of that kind has been unregistered (or was not there to be).
  bool waitUnregistered(const std::string& kind) {
    std::unique_lock<std::mutex> hold(m_lock);
    return m_changed.wait_for(hold, std::chrono::seconds(10), [&] { return m_unregistered.count(kind) > 0; });
  }

 private:
  int32_t add(const std::string& kind, const void* sink) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_sinks.insert({kind, sink});
    return S_Ok;
  }
  int32_t remove(const std::string& kind, const void* sink) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_sinks.erase({kind, sink});
    m_unregistered.insert(kind);
    m_changed.notify_all();
    return S_Ok;
  }
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::set<std::pair<std::string, const void*>> m_sinks;
  std::set<std::string> m_unregistered;
  bool m_held = false;
  bool m_released = false;
};

class ReportingCellular final : public RefCounted, public Cellular {
 public:
  explicit ReportingCellular(Ref<HeldModem> modem) : m_modem(std::move(modem)) {}
  ~ReportingCellular() override { join(); }
  int32_t RegisterModemExistence(ModemExistenceSink* sink) override {
    m_reporter = std::thread([this, held = Ref<ModemExistenceSink>(sink)] {
      held->OnOemModemAdded(m_modem.get());
      held->OnOemModemExistenceDone();
    });
    return S_Ok;
  }
  int32_t UnregisterModemExistence(ModemExistenceSink*) override {
    std::lock_guard<std::mutex> hold(m_lock);
    m_unregistered = true;
    m_changed.notify_all();
    return S_Ok;
  }
  int32_t BeginShutdown() override { return S_Ok; }
  int32_t Shutdown() override { return S_Ok; }

  bool waitUnregistered() {
    std::unique_lock<std::mutex> hold(m_lock);
    return m_changed.wait_for(hold, std::chrono::seconds(10), [this] { return m_unregistered; });
  }
  void join() {
    if (m_reporter.joinable()) m_reporter.join();
  }

 private:
  Ref<HeldModem> m_modem;
  std::thread m_reporter;
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_unregistered = false;
};

Cellular* g_reportingCellular = nullptr;
Ref<Cellular> reportingCellular() { return Ref<Cellular>(g_reportingCellular); }

TEST_F(CellularThreaded, StopDuringTheModemReportLeavesNoSinkRegistered) {
  Ref<HeldModem> modem = Ref<HeldModem>::adopt(new HeldModem);
  Ref<ReportingCellular> cellular = Ref<ReportingCellular>::adopt(new ReportingCellular(modem));
  g_reportingCellular = cellular.get();
  setCellularFactory(&reportingCellular);
  TestObserver observer;
  {
    RcseCallMonitor monitor(&observer, nullptr);
    monitor.Start();
    const bool held = modem->waitHeld();
    std::thread stopper([&] { monitor.Stop(); });
    // The stop has begun (it unregisters from the cellular object first);
    // the report goes on.
    const bool stopping = held && cellular->waitUnregistered();
    modem->release();
    stopper.join();
    cellular->join();
    ASSERT_TRUE(held);
    ASSERT_TRUE(stopping);
    // No CAN or slot sink is made for a stopped monitor: none is left
    // registered with the modem, to call into the monitor afterwards.
    EXPECT_EQ(modem->registered("can"), 0u);
    EXPECT_EQ(modem->registered("slot"), 0u);
    EXPECT_FALSE(monitor.HasCellular());
  }
  setCellularFactory(nullptr);
  g_reportingCellular = nullptr;
}

TEST_F(CellularThreaded, StopDuringTheModemReportLeavesNoExistingSinkRegistered) {
  Ref<HeldModem> modem = Ref<HeldModem>::adopt(new HeldModem);
  Ref<ReportingCellular> cellular = Ref<ReportingCellular>::adopt(new ReportingCellular(modem));
  g_reportingCellular = cellular.get();
  setCellularFactory(&reportingCellular);
  TestObserver observer;
  {
    RcseCallMonitor monitor(&observer, nullptr);
    // The CAN and slot sinks exist before the modem is reported (a query
    // made the one, an earlier report the other): the report connects them.
    ASSERT_TRUE(monitor.Can());
    ASSERT_TRUE(monitor.Slot());
    monitor.Start();
    const bool held = modem->waitHeld();
    std::thread stopper([&] { monitor.Stop(); });
    // The stop has unregistered every sink from the modem (the call model,
    // whose registration holds the report, last) before the report goes on
    // to connect the CAN and slot sinks and to register for power states.
    const bool stopping = held && modem->waitUnregistered("opaque");
    modem->release();
    stopper.join();
    cellular->join();
    ASSERT_TRUE(held);
    ASSERT_TRUE(stopping);
    EXPECT_EQ(modem->registered("can"), 0u);
    EXPECT_EQ(modem->registered("slot"), 0u);
    EXPECT_EQ(modem->registered("power"), 0u);
    EXPECT_EQ(modem->registered("opaque"), 0u);
    EXPECT_FALSE(monitor.HasCellular());
  }
  setCellularFactory(nullptr);
  g_reportingCellular = nullptr;
}

// A CAN object that can hold the thread registering a packet service, and a
// modem and cellular object that report it inline (one CAN, no slot).
class HeldCan final : public RefCounted, public Can {
 public:
  int32_t RegisterRegistrationStatus(RegistrationStatusSink*) override {
    std::unique_lock<std::mutex> hold(m_lock);
    m_held = true;
    m_changed.notify_all();
    m_changed.wait(hold, [this] { return m_released; });
    ++m_registered;
    return S_Ok;
  }
  int32_t UnregisterRegistrationStatus(RegistrationStatusSink*) override {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_registered > 0) --m_registered;
    ++m_unregisterCalls;
    m_changed.notify_all();
    return S_Ok;
  }
  int32_t GetDeviceInformation(int32_t, DeviceInfoCompletion*) override { return S_Ok; }

  bool waitHeld() {
    std::unique_lock<std::mutex> hold(m_lock);
    return m_changed.wait_for(hold, std::chrono::seconds(10), [this] { return m_held; });
  }
  bool waitUnregisterCall() {
    std::unique_lock<std::mutex> hold(m_lock);
    return m_changed.wait_for(hold, std::chrono::seconds(10), [this] { return m_unregisterCalls > 0; });
  }
  void release() {
    std::lock_guard<std::mutex> hold(m_lock);
    m_released = true;
    m_changed.notify_all();
  }
  int registered() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_registered;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_held = false;
  bool m_released = false;
  int m_registered = 0;
  int m_unregisterCalls = 0;
};

class OneCanModem final : public RefCounted, public Modem {
 public:
  explicit OneCanModem(Ref<HeldCan> can) : m_can(std::move(can)) {}
  int32_t RegisterCanExistence(CanExistenceSink* sink) override {
    sink->OnOemCanAdded(m_can.get());
    return S_Ok;
  }
  int32_t UnregisterCanExistence(CanExistenceSink*) override { return S_Ok; }
  int32_t RegisterSlotExistence(SlotExistenceSink*) override { return S_Ok; }
  int32_t UnregisterSlotExistence(SlotExistenceSink*) override { return S_Ok; }
  int32_t RegisterPowerState(PowerStateSink*) override { return S_Ok; }
  int32_t UnregisterPowerState(PowerStateSink*) override { return S_Ok; }
  int32_t RegisterOpaqueNotifications(OpaqueNotificationSink*) override { return S_Ok; }
  int32_t UnregisterOpaqueNotifications(OpaqueNotificationSink*) override { return S_Ok; }

 private:
  Ref<HeldCan> m_can;
};

class InlineCellular final : public RefCounted, public Cellular {
 public:
  explicit InlineCellular(Ref<OneCanModem> modem) : m_modem(std::move(modem)) {}
  int32_t RegisterModemExistence(ModemExistenceSink* sink) override {
    sink->OnOemModemAdded(m_modem.get());
    return S_Ok;
  }
  int32_t UnregisterModemExistence(ModemExistenceSink*) override { return S_Ok; }
  int32_t BeginShutdown() override { return S_Ok; }
  int32_t Shutdown() override { return S_Ok; }

 private:
  Ref<OneCanModem> m_modem;
};

Cellular* g_inlineCellular = nullptr;
Ref<Cellular> inlineCellular() { return Ref<Cellular>(g_inlineCellular); }

TEST_F(CellularThreaded, StopWhilePacketServicesAreConnectedLeavesNoneRegistered) {
  Ref<HeldCan> can = Ref<HeldCan>::adopt(new HeldCan);
  Ref<InlineCellular> cellular =
      Ref<InlineCellular>::adopt(new InlineCellular(Ref<OneCanModem>::adopt(new OneCanModem(can))));
  g_inlineCellular = cellular.get();
  setCellularFactory(&inlineCellular);
  TestObserver observer;
  {
    RcseCallMonitor monitor(&observer, nullptr);
    monitor.Start();
    ASSERT_EQ(monitor.Can()->PacketServiceCount(), 1u);
    // The UICC's applications are fetched: the packet services are
    // connected, and the CAN object holds that registration.
    auto app = monitor.UiccApp();
    std::thread fetched([&] { app->OnOemUiccAppFetchDone(nullptr); });
    const bool held = can->waitHeld();
    std::thread stopper([&] { monitor.Stop(); });
    // The stop has dropped the packet services (unregistering each) before
    // the registration goes on.
    const bool stopping = held && can->waitUnregisterCall();
    can->release();
    stopper.join();
    fetched.join();
    ASSERT_TRUE(held);
    ASSERT_TRUE(stopping);
    EXPECT_EQ(can->registered(), 0);
  }
  setCellularFactory(nullptr);
  g_inlineCellular = nullptr;
}

// A platform object that is at once a modem, a SIM slot and a UICC. The
// registration of one kind of sink holds the registering thread until
// released, and only then counts.
class HeldRegistrar final : public RefCounted, public Modem, public Slot, public Uicc {
 public:
  explicit HeldRegistrar(std::string held) : m_heldKind(std::move(held)) {}
  int32_t RegisterCanExistence(CanExistenceSink*) override { return add("can"); }
  int32_t UnregisterCanExistence(CanExistenceSink*) override { return remove("can"); }
  int32_t RegisterSlotExistence(SlotExistenceSink*) override { return add("slot"); }
  int32_t UnregisterSlotExistence(SlotExistenceSink*) override { return remove("slot"); }
  int32_t RegisterPowerState(PowerStateSink*) override { return add("power"); }
  int32_t UnregisterPowerState(PowerStateSink*) override { return remove("power"); }
  int32_t RegisterOpaqueNotifications(OpaqueNotificationSink*) override { return add("opaque"); }
  int32_t UnregisterOpaqueNotifications(OpaqueNotificationSink*) override { return remove("opaque"); }
  int32_t RegisterUiccExistence(UiccExistenceSink*) override { return add("uicc"); }
  int32_t UnregisterUiccExistence(UiccExistenceSink*) override { return remove("uicc"); }
  int32_t RegisterUiccAppExistence(UiccAppExistenceSink*) override { return add("app"); }
  int32_t UnregisterUiccAppExistence(UiccAppExistenceSink*) override { return remove("app"); }

  bool waitHeld() {
    std::unique_lock<std::mutex> hold(m_lock);
    return m_changed.wait_for(hold, std::chrono::seconds(10), [this] { return m_held; });
  }
  // Until the held kind has been unregistered (from where it was not yet).
  bool waitUnregisterCall() {
    std::unique_lock<std::mutex> hold(m_lock);
    return m_changed.wait_for(hold, std::chrono::seconds(10), [this] { return m_unregisterCalls > 0; });
  }
  void release() {
    std::lock_guard<std::mutex> hold(m_lock);
    m_released = true;
    m_changed.notify_all();
  }
  // Registrations left, by kind.
  std::map<std::string, int> registered() {
    std::lock_guard<std::mutex> hold(m_lock);
    std::map<std::string, int> left;
    for (const auto& [kind, count] : m_count)
      if (count != 0) left[kind] = count;
    return left;
  }

 private:
  int32_t add(const std::string& kind) {
    std::unique_lock<std::mutex> hold(m_lock);
    if (kind == m_heldKind && !m_released) {
      m_held = true;
      m_changed.notify_all();
      m_changed.wait(hold, [this] { return m_released; });
    }
    ++m_count[kind];
    return S_Ok;
  }
  int32_t remove(const std::string& kind) {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_count[kind] > 0) --m_count[kind];
    if (kind == m_heldKind) ++m_unregisterCalls;
    m_changed.notify_all();
    return S_Ok;
  }
  const std::string m_heldKind;
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::map<std::string, int> m_count;
  bool m_held = false;
  bool m_released = false;
  int m_unregisterCalls = 0;
};

// A report on the platform's thread records an object and connects the next
// sink to it, while Stop unregisters that sink from the objects recorded:
// whichever comes first, nothing is left registered.
TEST_F(CellularThreaded, StopDuringAReportLeavesNothingRegisteredWithTheObjectReported) {
  struct Case {
    const char* name;
    const char* held;  // the registration the report is held in
    std::function<void(RcseCallMonitor&, HeldRegistrar&)> report;
  } cases[] = {
      {"modem report connects the call model", "opaque",
       [](RcseCallMonitor& m, HeldRegistrar& r) { m.Modem()->OnOemModemAdded(&r); }},
      {"slot report connects the UICC sink", "uicc",
       [](RcseCallMonitor& m, HeldRegistrar& r) { m.Slot()->OnOemSlotAdded(&r, nullptr); }},
      {"UICC report connects the UICC-application sink", "app",
       [](RcseCallMonitor& m, HeldRegistrar& r) { m.Uicc()->OnOemUiccAdded(&r, nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ref<HeldRegistrar> registrar = Ref<HeldRegistrar>::adopt(new HeldRegistrar(c.held));
    TestObserver observer;
    RcseCallMonitor monitor(&observer, nullptr);
    // Every sink exists already (earlier reports made them).
    ASSERT_TRUE(monitor.Modem() && monitor.CallModel() && monitor.Can() && monitor.Slot() && monitor.Uicc() &&
                monitor.UiccApp());
    std::thread reporter([&] { c.report(monitor, *registrar.get()); });
    const bool held = registrar->waitHeld();
    std::thread stopper([&] { monitor.Stop(); });
    const bool stopping = held && registrar->waitUnregisterCall();
    registrar->release();
    stopper.join();
    reporter.join();
    ASSERT_TRUE(held);
    ASSERT_TRUE(stopping);
    EXPECT_EQ(registrar->registered(), (std::map<std::string, int>{}));
  }
}

}  // namespace
