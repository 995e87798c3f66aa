/*
 * Simulates a modem with one CAN and, for each configured SIM, a slot, a card and a card
 * application. All of them work on one shared World, which holds the configuration, the registered
 * sinks and the task queue. Registering stores the sink and then posts a snapshot of what exists;
 * the driver's setters change the World and post notifications to the matching sinks. Posted tasks
 * run inline on the caller's thread or, with a worker, one at a time in queue order. Sinks are
 * called with neither mutex held, so they may call back into the modem.
 */
#include "Platform/Cellular/SimulatedModem.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "Platform/SimulatedDevice.h"

namespace Platform::Cellular {

namespace {

// Makes one UTF-16 unit of each char, which is right for ASCII text such as digits and a leading
// plus.
std::u16string widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Expects decimal digits only. Leading zeros vanish, so "01" and "1" both give 1, and empty text
// gives 0.
uint32_t digitsValue(const std::string& text) {
  uint32_t value = 0;
  for (char c : text) value = value * 10 + static_cast<uint32_t>(c - '0');
  return value;
}

std::atomic<CellularFactory> g_factory{nullptr};

}  // namespace

// The modem's state and its registrations, shared by every object of it.
struct SimulatedModem::World : std::enable_shared_from_this<World> {
  mutable std::mutex lock;  // guards every field below but the worker's
  Config config;
  // Runs parallel to config.sims, slots, uiccs and apps: one index means the same SIM in all five.
  std::vector<bool> uiccPresent;
  bool failRegistrations = false;
  std::chrono::milliseconds delay{0};
  int deviceInfoRequests = 0;
  int imsiRequests = 0;
  int recordRequests = 0;
  // Registrations: (object, sink), one reference to the sink each.
  std::vector<std::pair<const void*, Counted*>> registrations;

  // The worker.
  std::mutex queueLock;
  // Both the worker and drain wait on this, for different conditions, hence notify_all throughout.
  std::condition_variable queueWake;
  struct Task {
    // Earliest delivery time, fixed when the task is queued; a later change of delay does not move
    // it.
    std::chrono::steady_clock::time_point notBefore;
    std::function<void()> run;
    bool completion = false;
  };
  bool hold = false;  // completions wait (guarded by queueLock)
  std::deque<Task> queue;
  bool useWorker = false;
  bool stopping = false;
  // True while a task runs outside queueLock. The task has left the queue by then, so drain needs
  // this to know it is unfinished.
  bool busy = false;
  std::thread worker;

  // The objects (the cellular objects hold the world, not the other way).
  Ref<Modem> modem;
  Ref<Can> can;
  std::vector<Ref<Slot>> slots;
  std::vector<Ref<Uicc>> uiccs;
  std::vector<Ref<UiccApp>> apps;

  // Gives back the references of sinks that were not unregistered.
  ~World() {
    for (auto& entry : registrations) entry.second->Release();
  }

  // Runs the task at once without a worker, otherwise queues it. Callers must not hold lock: an
  // inline sink may call back and take it, and the completion path below takes it too.
  void post(std::function<void()> run, bool completion = false) {
    std::unique_lock<std::mutex> guard(queueLock);
    if (!useWorker) {
      // Unlocked first, because the task may post again and the mutex is not recursive.
      guard.unlock();
      run();
      return;
    }
    std::chrono::milliseconds wait{0};
    if (completion) {
      // The order is queueLock, then lock. Taking them the other way round elsewhere could
      // deadlock.
      std::lock_guard<std::mutex> state(lock);
      wait = delay;
    }
    queue.push_back(Task{std::chrono::steady_clock::now() + wait, std::move(run), completion});
    queueWake.notify_all();
  }

  // The first task the worker may deliver now (held completions are
  // passed over; they keep their order among themselves).
  std::deque<Task>::iterator nextTask() {
    // While hold is set, notifications overtake the waiting completions.
    return std::find_if(queue.begin(), queue.end(), [&](const Task& task) { return !(hold && task.completion); });
  }

  void workerLoop() {
    std::unique_lock<std::mutex> guard(queueLock);
    for (;;) {
      queueWake.wait(guard, [&] { return stopping || nextTask() != queue.end(); });
      // Stopping: held completions are delivered all the same.
      if (stopping) hold = false;
      auto next = nextTask();
      // The wait ended without a task, which happens only when stopping, so the thread leaves once
      // the queue is empty. Everything queued before that is delivered.
      if (next == queue.end()) return;
      // Not due yet: sleep, then search again, since hold or stopping may have changed meanwhile.
      // Later tasks do not overtake this one: a completion delayed by 50 ms also delays a
      // notification queued behind it.
      if (std::chrono::steady_clock::now() < next->notBefore) {
        queueWake.wait_until(guard, next->notBefore);
        continue;
      }
      // Moved out before the erase, which destroys the element.
      Task task = std::move(*next);
      queue.erase(next);
      busy = true;
      guard.unlock();
      task.run();
      // Drops the captured references while queueLock is free, as the last release can run a
      // sink's destructor. It also happens before busy is cleared, so drain returns only after
      // they are gone.
      task.run = nullptr;
      guard.lock();
      busy = false;
      queueWake.notify_all();
    }
  }

  // Takes a reference only on success. Duplicates are not merged: a sink registered twice is
  // notified twice and must be removed twice.
  int32_t addRegistration(const void* object, Counted* sink) {
    if (!sink) return E_Fail;
    std::lock_guard<std::mutex> guard(lock);
    if (failRegistrations) return E_Fail;
    sink->AddRef();
    registrations.emplace_back(object, sink);
    return S_Ok;
  }

  int32_t removeRegistration(const void* object, Counted* sink) {
    // Released after the lock is dropped, because the last release destroys the sink and its
    // destructor may call back into the modem.
    Counted* found = nullptr;
    {
      std::lock_guard<std::mutex> guard(lock);
      // The failure switch refuses removal too; the entry and its reference then stay in place.
      if (failRegistrations) return E_Fail;
      auto it = std::find(registrations.begin(), registrations.end(), std::make_pair(object, sink));
      if (it == registrations.end()) return E_Fail;
      found = it->second;
      registrations.erase(it);
    }
    // The notification queued for it still holds its own reference.
    found->Release();
    return S_Ok;
  }

  // The sinks of type T registered with object, each with a reference.
  template <typename T>
  std::vector<Ref<T>> sinksOf(const void* object) {
    // Returning counted copies lets the caller post after the lock is released, even if a sink
    // unregisters in the meantime.
    std::vector<Ref<T>> out;
    std::lock_guard<std::mutex> guard(lock);
    for (const auto& [owner, sink] : registrations) {
      if (owner != object) continue;
      // The type test is needed because CAN, slot, power and opaque sinks are all registered under
      // the same modem pointer.
      if (T* typed = dynamic_cast<T*>(sink)) out.emplace_back(typed);
    }
    return out;
  }
};

namespace {

using World = SimulatedModem::World;

// A fixed copy of the registration at one moment. Later changes produce a new object, so a sink
// that keeps this one sees consistent values.
class SimRegistration final : public RefCounted, public RegistrationInfo {
 public:
  SimRegistration(Ref<UiccApp> app, int32_t status, int32_t radio, OperatorInfo op)
      : m_app(std::move(app)), m_status(status), m_radio(radio), m_operator(op) {}
  // Answers S_Ok with a null application when no card was present.
  int32_t GetSimApp(Ref<UiccApp>* app) override {
    if (!app) return E_Fail;
    *app = m_app;
    return S_Ok;
  }
  int32_t GetRadioType(int32_t* type) override {
    if (!type) return E_Fail;
    *type = m_radio;
    return S_Ok;
  }
  int32_t GetRegistrationStatus(int32_t* status) override {
    if (!status) return E_Fail;
    *status = m_status;
    return S_Ok;
  }
  int32_t GetOperator(OperatorInfo* info) override {
    if (!info) return E_Fail;
    *info = m_operator;
    return S_Ok;
  }

 private:
  Ref<UiccApp> m_app;
  int32_t m_status;
  int32_t m_radio;
  OperatorInfo m_operator;
};

// Reads one SIM's configuration by index. The World owns this object, so the pointer back is weak;
// a shared one would form a cycle and keep both alive. Once the World is gone, the calls that need
// it return E_Fail.
class SimApp final : public RefCounted, public UiccApp {
 public:
  SimApp(std::weak_ptr<World> world, size_t index) : m_world(std::move(world)), m_index(index) {}

  int32_t GetId(uint8_t* buffer, uint32_t* length) override {
    auto world = m_world.lock();
    if (!world || !buffer || !length) return E_Fail;
    std::lock_guard<std::mutex> guard(world->lock);
    const SimulatedModem::Sim& sim = world->config.sims[m_index];
    if (sim.idResult < 0) return sim.idResult;
    // A short buffer gets the first *length bytes and still S_Ok; *length then becomes the count
    // copied.
    const uint32_t n = std::min<uint32_t>(*length, static_cast<uint32_t>(sim.appId.size()));
    std::memcpy(buffer, sim.appId.data(), n);
    *length = n;
    return S_Ok;
  }
  int32_t GetType(uint32_t* type) override {
    if (!type) return E_Fail;
    *type = 2;  // USIM
    return S_Ok;
  }
  // There are two ways to fail: a negative recordRequest is returned at once and no completion
  // follows, while recordResult arrives through the completion. Files other than EF IMSI complete
  // with E_Fail and no data.
  int32_t ReadRecord(ReadRecordCompletion* completion, uint32_t fileId, uint32_t, void* context) override {
    auto world = m_world.lock();
    if (!world || !completion) return E_Fail;
    SimulatedModem::Sim sim;
    {
      std::lock_guard<std::mutex> guard(world->lock);
      // Counted before the configured refusal, so refused requests are included.
      ++world->recordRequests;
      // Copied at request time; a setSim that comes before the delivery does not alter this
      // answer.
      sim = world->config.sims[m_index];
    }
    if (sim.recordRequest < 0) return sim.recordRequest;
    // Keeps the completion alive until its task has run, whatever the caller releases.
    Ref<ReadRecordCompletion> target(completion);
    std::vector<uint8_t> bytes = fileId == FileEfImsi ? sim.efImsi : std::vector<uint8_t>{};
    const int32_t result = fileId == FileEfImsi ? sim.recordResult : E_Fail;
    world->post(
        [target, bytes, result, context] {
          target->OnReadRecordCompletion(result, bytes.empty() ? nullptr : bytes.data(), bytes.size(), context);
        },
        true);
    return S_Ok;
  }
  // Works like ReadRecord: imsiRequest refuses at once, imsiResult travels with the completion.
  // The info pointer refers to the task's own copy and ends with the callback.
  int32_t ReadImsi(ImsiCompletion* completion, void* context) override {
    auto world = m_world.lock();
    if (!world || !completion) return E_Fail;
    SimulatedModem::Sim sim;
    {
      std::lock_guard<std::mutex> guard(world->lock);
      ++world->imsiRequests;
      sim = world->config.sims[m_index];
    }
    if (sim.imsiRequest < 0) return sim.imsiRequest;
    Ref<ImsiCompletion> target(completion);
    ImsiInfo info{widen(sim.imsi), sim.mcc, sim.mnc};
    const int32_t result = sim.imsiResult;
    world->post(
        [target, info, result, context] {
          target->OnGetIMSICompletion(result, result < 0 ? nullptr : &info, context);
        },
        true);
    return S_Ok;
  }
  // Has no immediate refusal setting; a configured failure comes only through the completion, with
  // a null list.
  int32_t ReadSubscriberNumbers(SubscriberNumbersCompletion* completion, void* context) override {
    auto world = m_world.lock();
    if (!world || !completion) return E_Fail;
    SimulatedModem::Sim sim;
    {
      std::lock_guard<std::mutex> guard(world->lock);
      sim = world->config.sims[m_index];
    }
    Ref<SubscriberNumbersCompletion> target(completion);
    const int32_t result = sim.numbersResult;
    std::vector<SubscriberNumber> numbers = sim.numbers;
    world->post(
        [target, numbers, result, context] {
          target->OnGetSubscriberNumbersCompletion(result, result < 0 ? nullptr : &numbers, context);
        },
        true);
    return S_Ok;
  }

 private:
  std::weak_ptr<World> m_world;
  size_t m_index;
};

class SimUicc final : public RefCounted, public Uicc {
 public:
  SimUicc(std::weak_ptr<World> world, size_t index) : m_world(std::move(world)), m_index(index) {}
  int32_t RegisterUiccAppExistence(UiccAppExistenceSink* sink) override {
    auto world = m_world.lock();
    if (!world) return E_Fail;
    // The key is the address of the Uicc base, which can differ from that of the whole object.
    // Lookups must use the same base pointer or they will not match.
    const int32_t result = world->addRegistration(static_cast<Uicc*>(this), sink);
    if (result < 0) return result;
    Ref<UiccAppExistenceSink> target(sink);
    Ref<UiccApp> app;
    {
      std::lock_guard<std::mutex> guard(world->lock);
      // Taken after the sink is registered, so a removal in between is not missed. A removed card
      // leaves app null.
      if (world->uiccPresent[m_index]) app = world->apps[m_index];
    }
    // Keeps this object alive while the task waits in the queue.
    Ref<Uicc> self(this);
    world->post([target, app, self] {
      if (app) target->OnOemUiccAppAdded(app.get(), self.get());
      // Sent with or without an application, so a sink can wait for it as the end of the snapshot.
      target->OnOemUiccAppFetchDone(self.get());
    });
    return S_Ok;
  }
  int32_t UnregisterUiccAppExistence(UiccAppExistenceSink* sink) override {
    auto world = m_world.lock();
    return world ? world->removeRegistration(static_cast<Uicc*>(this), sink) : E_Fail;
  }

 private:
  std::weak_ptr<World> m_world;
  size_t m_index;
};

// Reports its card in the same way as SimUicc reports its application: register first, then post
// the snapshot and its end mark.
class SimSlot final : public RefCounted, public Slot {
 public:
  SimSlot(std::weak_ptr<World> world, size_t index) : m_world(std::move(world)), m_index(index) {}
  int32_t RegisterUiccExistence(UiccExistenceSink* sink) override {
    auto world = m_world.lock();
    if (!world) return E_Fail;
    const int32_t result = world->addRegistration(static_cast<Slot*>(this), sink);
    if (result < 0) return result;
    Ref<UiccExistenceSink> target(sink);
    Ref<Uicc> uicc;
    {
      std::lock_guard<std::mutex> guard(world->lock);
      if (world->uiccPresent[m_index]) uicc = world->uiccs[m_index];
    }
    Ref<Slot> self(this);
    world->post([target, uicc, self] {
      if (uicc) target->OnOemUiccAdded(uicc.get(), self.get());
      target->OnOemFirstSnapshotDone();
    });
    return S_Ok;
  }
  int32_t UnregisterUiccExistence(UiccExistenceSink* sink) override {
    auto world = m_world.lock();
    return world ? world->removeRegistration(static_cast<Slot*>(this), sink) : E_Fail;
  }

 private:
  std::weak_ptr<World> m_world;
  size_t m_index;
};

class SimCan final : public RefCounted, public Can {
 public:
  explicit SimCan(std::weak_ptr<World> world) : m_world(std::move(world)) {}
  int32_t RegisterRegistrationStatus(RegistrationStatusSink* sink) override {
    auto world = m_world.lock();
    if (!world) return E_Fail;
    const int32_t result = world->addRegistration(static_cast<Can*>(this), sink);
    if (result < 0) return result;
    Ref<RegistrationStatusSink> target(sink);
    // The first report carries the registration as of now, not as of its delivery.
    Ref<RegistrationInfo> info = current(*world);
    world->post([target, info] { target->OnOemRegistrationStatusChanged(info.get(), S_Ok); });
    return S_Ok;
  }
  int32_t UnregisterRegistrationStatus(RegistrationStatusSink* sink) override {
    auto world = m_world.lock();
    return world ? world->removeRegistration(static_cast<Can*>(this), sink) : E_Fail;
  }
  // kind is only echoed: the answer is the IMEI text for any kind, and it is passed along even
  // when the result is a failure.
  int32_t GetDeviceInformation(int32_t kind, DeviceInfoCompletion* completion) override {
    auto world = m_world.lock();
    if (!world || !completion) return E_Fail;
    std::string imei;
    int32_t result;
    {
      std::lock_guard<std::mutex> guard(world->lock);
      ++world->deviceInfoRequests;
      imei = world->config.imei;
      result = world->config.deviceInfoResult;
    }
    Ref<DeviceInfoCompletion> target(completion);
    world->post([target, imei, result, kind] { target->OnGetInfoCompletion(result, widen(imei), kind); }, true);
    return S_Ok;
  }

  // The registration as it stands (SIM application of the first present card).
  static Ref<RegistrationInfo> current(World& world) {
    std::lock_guard<std::mutex> guard(world.lock);
    Ref<UiccApp> app;
    // If card 0 was removed and card 1 is present, the application of card 1 is reported; with
    // none present it stays null.
    for (size_t i = 0; i < world.apps.size(); ++i) {
      if (world.uiccPresent[i]) {
        app = world.apps[i];
        break;
      }
    }
    // adopt is required because a new object starts with a count of 1; the adding constructor
    // would make it 2 and leak it.
    return Ref<RegistrationInfo>::adopt(new SimRegistration(app, world.config.registration, world.config.radio,
                                                            {world.config.operatorMcc, world.config.operatorMnc}));
  }

 private:
  std::weak_ptr<World> m_world;
};

// Four kinds of sink are registered under this one object. CAN and slot sinks get a snapshot at
// once; power and opaque sinks hear nothing until the driver reports something.
class SimModemObject final : public RefCounted, public Modem {
 public:
  explicit SimModemObject(std::weak_ptr<World> world) : m_world(std::move(world)) {}
  int32_t RegisterCanExistence(CanExistenceSink* sink) override {
    auto world = m_world.lock();
    if (!world) return E_Fail;
    const int32_t result = world->addRegistration(static_cast<Modem*>(this), sink);
    if (result < 0) return result;
    Ref<CanExistenceSink> target(sink);
    // Read without the lock because the SimulatedModem constructor sets it once and it does not
    // change afterwards. The slots below follow the same rule.
    Ref<Can> can = world->can;
    world->post([target, can] {
      target->OnOemCanAdded(can.get());
      target->OnOemCanDone();
    });
    return S_Ok;
  }
  int32_t UnregisterCanExistence(CanExistenceSink* sink) override { return remove(sink); }
  int32_t RegisterSlotExistence(SlotExistenceSink* sink) override {
    auto world = m_world.lock();
    if (!world) return E_Fail;
    const int32_t result = world->addRegistration(static_cast<Modem*>(this), sink);
    if (result < 0) return result;
    Ref<SlotExistenceSink> target(sink);
    std::vector<Ref<Slot>> slots = world->slots;
    Ref<Modem> self(this);
    world->post([target, slots, self] {
      for (const auto& slot : slots) target->OnOemSlotAdded(slot.get(), self.get());
      target->OnOemSlotExistenceDone(self.get());
    });
    return S_Ok;
  }
  int32_t UnregisterSlotExistence(SlotExistenceSink* sink) override { return remove(sink); }
  int32_t RegisterPowerState(PowerStateSink* sink) override { return add(sink); }
  int32_t UnregisterPowerState(PowerStateSink* sink) override { return remove(sink); }
  int32_t RegisterOpaqueNotifications(OpaqueNotificationSink* sink) override { return add(sink); }
  int32_t UnregisterOpaqueNotifications(OpaqueNotificationSink* sink) override { return remove(sink); }

 private:
  // Only stores the sink, with no snapshot to post.
  int32_t add(Counted* sink) {
    auto world = m_world.lock();
    return world ? world->addRegistration(static_cast<Modem*>(this), sink) : E_Fail;
  }
  int32_t remove(Counted* sink) {
    auto world = m_world.lock();
    return world ? world->removeRegistration(static_cast<Modem*>(this), sink) : E_Fail;
  }
  std::weak_ptr<World> m_world;
};

// The cellular object keeps the modem's state alive while anyone holds it.
class SimCellular final : public RefCounted, public Cellular {
 public:
  // Holds the World by a shared pointer, unlike the other objects, so the modem keeps working
  // after its SimulatedModem is destroyed.
  explicit SimCellular(std::shared_ptr<World> world) : m_world(std::move(world)) {}
  int32_t RegisterModemExistence(ModemExistenceSink* sink) override {
    const int32_t result = m_world->addRegistration(static_cast<Cellular*>(this), sink);
    if (result < 0) return result;
    Ref<ModemExistenceSink> target(sink);
    Ref<Modem> modem = m_world->modem;
    m_world->post([target, modem] {
      target->OnOemModemAdded(modem.get());
      target->OnOemModemExistenceDone();
    });
    return S_Ok;
  }
  int32_t UnregisterModemExistence(ModemExistenceSink* sink) override {
    return m_world->removeRegistration(static_cast<Cellular*>(this), sink);
  }
  // Neither shutdown step touches registrations or queued tasks; sinks still have to be
  // unregistered or wait for the World's end.
  int32_t BeginShutdown() override { return S_Ok; }
  int32_t Shutdown() override { return S_Ok; }

 private:
  std::shared_ptr<World> m_world;
};

}  // namespace

// Builds at most one SIM. Without an IMSI there is no slot or card at all, though the modem and
// CAN still exist.
SimulatedModem::Config SimulatedModem::fromDevice(const SimulatedDevice& device) {
  Config config;
  config.imei = device.imei();
  const std::string imsi = device.imsi();
  const std::string simMccMnc = device.simMccMnc();
  if (!imsi.empty()) {
    Sim sim;
    sim.imsi = imsi;
    sim.mcc = digitsValue(imsi.substr(0, 3));
    // The IMSI does not say how long its MNC is, so the length of the MCC+MNC text decides: with
    // "310260", 6 characters, three digits are taken and the MNC is 260; with 5 characters two are
    // taken.
    const size_t mncDigits = simMccMnc.size() == 6 ? 3 : 2;
    sim.mnc = digitsValue(imsi.substr(3, mncDigits));
    const std::string msisdn = device.simMsisdn();
    if (!msisdn.empty()) {
      SubscriberNumber number;
      const bool international = msisdn[0] == '+';
      number.addressType = international ? AddrTypeInternational : AddrTypeNational;
      number.numberingPlan = NumPlanTelephone;
      number.address = widen(msisdn);
      sim.numbers.push_back(number);
    }
    config.sims.push_back(sim);
    // The home network serves unless the device names another operator below.
    config.operatorMcc = sim.mcc;
    config.operatorMnc = sim.mnc;
  }
  const std::string op = device.operatorMccMnc();
  // At least 3 MCC and 2 MNC digits are needed; shorter text leaves the values set so far.
  if (op.size() >= 5) {
    config.operatorMcc = digitsValue(op.substr(0, 3));
    config.operatorMnc = digitsValue(op.substr(3));
  }
  config.registration = device.roaming() ? RegRoaming : RegHome;
  return config;
}

SimulatedModem::SimulatedModem(Config config, Delivery delivery) : m_world(std::make_shared<World>()) {
  World& world = *m_world;
  world.config = std::move(config);
  // Passed to each object so that the World's references to them do not become cycles.
  std::weak_ptr<World> weak = m_world;
  world.modem = Ref<Modem>::adopt(new SimModemObject(weak));
  world.can = Ref<Can>::adopt(new SimCan(weak));
  for (size_t i = 0; i < world.config.sims.size(); ++i) {
    world.slots.push_back(Ref<Slot>::adopt(new SimSlot(weak, i)));
    world.uiccs.push_back(Ref<Uicc>::adopt(new SimUicc(weak, i)));
    world.apps.push_back(Ref<UiccApp>::adopt(new SimApp(weak, i)));
    world.uiccPresent.push_back(true);
  }
  if (delivery == Delivery::Worker) {
    world.useWorker = true;
    // Started last, when the World is fully built. The raw pointer suffices because the destructor
    // joins the thread before giving up m_world.
    world.worker = std::thread([w = m_world.get()] { w->workerLoop(); });
  }
}

// Blocks until the worker has delivered what is queued, held completions included and delays
// waited out. It must not run on the worker thread, which cannot join itself.
SimulatedModem::~SimulatedModem() {
  World& world = *m_world;
  {
    std::lock_guard<std::mutex> guard(world.queueLock);
    world.stopping = true;
    world.queueWake.notify_all();
  }
  if (world.worker.joinable()) world.worker.join();
  {
    std::lock_guard<std::mutex> guard(world.queueLock);
    // A cellular object may outlive the driver; from here on its posts run inline, as no thread is
    // left to serve the queue.
    world.useWorker = false;
  }
}

// Each call makes a new object, and registrations are keyed by it, so a sink must be unregistered
// through the object it was registered with.
Ref<Cellular> SimulatedModem::cellular() { return Ref<Cellular>::adopt(new SimCellular(m_world)); }

void SimulatedModem::setRegistration(int32_t status, int32_t radio, uint32_t mcc, uint32_t mnc) {
  {
    std::lock_guard<std::mutex> guard(m_world->lock);
    m_world->config.registration = status;
    m_world->config.radio = radio;
    m_world->config.operatorMcc = mcc;
    m_world->config.operatorMnc = mnc;
  }
  // Built after the lock is released, since current takes it again. All sinks share this one
  // report.
  Ref<RegistrationInfo> info = SimCan::current(*m_world);
  for (auto& sink : m_world->sinksOf<RegistrationStatusSink>(static_cast<Can*>(m_world->can.get())))
    m_world->post([sink, info] { sink->OnOemRegistrationStatusChanged(info.get(), S_Ok); });
}

// The state is passed on but not stored, so a sink registered later does not learn it.
void SimulatedModem::setPower(int32_t state) {
  for (auto& sink : m_world->sinksOf<PowerStateSink>(m_world->modem.get()))
    m_world->post([sink, state] { sink->OnPowerStateChange(state); });
}

// Reports the same state for every slot and, like setPower, stores nothing.
void SimulatedModem::setSlotState(uint32_t state) {
  for (auto& slot : m_world->slots)
    for (auto& sink : m_world->sinksOf<UiccExistenceSink>(slot.get()))
      m_world->post([sink, state] { sink->OnOemSlotStateChanged(state); });
}

// The record has fixed arrays and no pointers, so a byte copy is complete and may outlive the
// caller's record.
void SimulatedModem::callProgress(const CallProgressRecord& record) {
  std::vector<uint8_t> bytes(sizeof record);
  std::memcpy(bytes.data(), &record, sizeof record);
  notify(NotifyCallProgress, std::move(bytes));
}

void SimulatedModem::messageIn(const MessageInRecord& record) {
  std::vector<uint8_t> bytes(sizeof record);
  std::memcpy(bytes.data(), &record, sizeof record);
  notify(NotifyMessageIn, std::move(bytes));
}

// Sends code and bytes unchecked. One shared buffer serves all sinks and lasts until the last task
// is gone.
void SimulatedModem::notify(uint32_t code, std::vector<uint8_t> bytes) {
  auto shared = std::make_shared<std::vector<uint8_t>>(std::move(bytes));
  for (auto& sink : m_world->sinksOf<OpaqueNotificationSink>(m_world->modem.get()))
    m_world->post([sink, code, shared] { sink->OnOpaqueModemNotifications(code, shared->data(), shared->size()); });
}

// An unknown or already removed index is ignored, so the removal is reported once. The card object
// itself stays in the World; only the presence flag changes.
void SimulatedModem::removeUicc(size_t index) {
  Ref<Uicc> uicc;
  Ref<Slot> slot;
  {
    std::lock_guard<std::mutex> guard(m_world->lock);
    if (index >= m_world->uiccPresent.size() || !m_world->uiccPresent[index]) return;
    m_world->uiccPresent[index] = false;
    uicc = m_world->uiccs[index];
    slot = m_world->slots[index];
  }
  for (auto& sink : m_world->sinksOf<UiccExistenceSink>(slot.get()))
    m_world->post([sink, uicc, slot] { sink->OnOemUiccRemoved(uicc.get(), slot.get()); });
}

// Affects later requests only and notifies no one. An index out of range is ignored, and a removed
// card does not come back.
void SimulatedModem::setSim(size_t index, const Sim& sim) {
  std::lock_guard<std::mutex> guard(m_world->lock);
  if (index < m_world->config.sims.size()) m_world->config.sims[index] = sim;
}

void SimulatedModem::setDeviceInfo(const std::string& imei, int32_t result) {
  std::lock_guard<std::mutex> guard(m_world->lock);
  m_world->config.imei = imei;
  m_world->config.deviceInfoResult = result;
}

// Applies to completions queued from now on, and only with a worker; inline delivery does not
// wait.
void SimulatedModem::setCompletionDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> guard(m_world->lock);
  m_world->delay = delay;
}

// Has no effect on inline delivery, which bypasses the queue. The wake-up lets the worker pick up
// released completions.
void SimulatedModem::holdCompletions(bool hold) {
  std::lock_guard<std::mutex> guard(m_world->queueLock);
  m_world->hold = hold;
  m_world->queueWake.notify_all();
}

void SimulatedModem::failRegistrations(bool fail) {
  std::lock_guard<std::mutex> guard(m_world->lock);
  m_world->failRegistrations = fail;
}

// Waits until nothing deliverable is queued or running. Delayed completions are waited for, held
// ones are not. Calling it from a sink on the worker would block for good, because busy stays true
// during that task.
void SimulatedModem::drain() {
  std::unique_lock<std::mutex> guard(m_world->queueLock);
  m_world->queueWake.wait(guard, [&] { return !m_world->busy && m_world->nextTask() == m_world->queue.end(); });
}

// Counts registrations, so a sink registered with two objects counts twice.
size_t SimulatedModem::registeredSinks() const {
  std::lock_guard<std::mutex> guard(m_world->lock);
  return m_world->registrations.size();
}

int SimulatedModem::deviceInfoRequests() const {
  std::lock_guard<std::mutex> guard(m_world->lock);
  return m_world->deviceInfoRequests;
}

int SimulatedModem::imsiRequests() const {
  std::lock_guard<std::mutex> guard(m_world->lock);
  return m_world->imsiRequests;
}

int SimulatedModem::recordRequests() const {
  std::lock_guard<std::mutex> guard(m_world->lock);
  return m_world->recordRequests;
}

// ---- The process's cellular object

namespace {

// The default: a simulated modem from the device file, delivering inline.
// The cellular object keeps the modem's state; the driver is not needed
// after creation.
Ref<Cellular> createDefault() {
  SimulatedDevice device;
  device.load(SimulatedDevice::defaultConfigPath());
  SimulatedModem modem(SimulatedModem::fromDevice(device));
  // The driver is destroyed on return, while the returned object keeps the World.
  return modem.cellular();
}

}  // namespace

Ref<Cellular> createCellular() {
  // Loaded once, so a concurrent change cannot turn it null between the test and the call.
  CellularFactory factory = g_factory.load();
  return factory ? factory() : createDefault();
}

void setCellularFactory(CellularFactory factory) { g_factory.store(factory); }

}  // namespace Platform::Cellular
