/*
 * Runs the life of the cellular object and its notification sinks, and answers queries out of
 * those sinks. Start creates the cellular object and registers the modem sink; the accessors make
 * the other sinks when a notification or a query first asks for them. A query copies a sink's
 * reference under m_lock and calls the sink after letting the lock go. Stop bars new sinks,
 * unregisters and detaches the existing ones, drops them and only then shuts the cellular object
 * down.
 */
#include "Monitors/RcseCallMonitor.h"

#include "Monitors/RcseCallModel.h"
#include "Monitors/RcseCellularSinks.h"
#include "Monitors/RcseSimSinks.h"
#include "RcseService/RcseTrace.h"
#include "RcseService/RcseTraceScope.h"

using namespace Platform::Cellular;

RcseCallMonitor::RcseCallMonitor(RcseCallMonitorObserver* observer, RcseConfigurationInterface* configuration,
                                 RcseClock* clock)
    : m_observer(observer), m_configuration(configuration), m_clock(clock) {}

// Only drops references: unregistering and detaching the sinks is left to Stop, after which the
// fields are already empty here.
RcseCallMonitor::~RcseCallMonitor() {
  // Released outside the lock, in this order: call model, UICC application,
  // UICC, slot, CAN, modem, cellular object.
  Ref<RcseCallModel> model;
  Ref<RcseUiccApp> app;
  Ref<RcseUicc> uicc;
  Ref<RcseSlot> slot;
  Ref<RcseCan> can;
  Ref<RcseCellularModem> modem;
  Ref<Cellular> cellular;
  {
    SAL::MutexLock guard(m_lock);
    model = std::move(m_callModel);
    app = std::move(m_uiccApp);
    uicc = std::move(m_uicc);
    slot = std::move(m_slot);
    can = std::move(m_can);
    modem = std::move(m_modem);
    cellular = std::move(m_cellular);
  }
  // The explicit resets fix the order; left to scope exit, the locals would go in reverse order of
  // declaration, the cellular object first.
  model.reset();
  app.reset();
  uicc.reset();
  slot.reset();
  can.reset();
  modem.reset();
  cellular.reset();
}

// A failed creation is only traced and still returns true, so HasCellular is the way to learn
// whether there is a cellular object.
bool RcseCallMonitor::Start() {
  RcseTraceScope scope("RcseCallMonitor::Start");
  Ref<Cellular> cellular = createCellular();
  if (!cellular) {
    RCSE_TRACE_TEXT("RcseCallMonitor::Start", "CoCreateInstance of IID_IOemCellular failed");
    return true;
  }
  Ref<RcseCellularModem> modem;
  {
    SAL::MutexLock guard(m_lock);
    m_cellular = cellular;
    if (!m_modem) m_modem = Ref<RcseCellularModem>::adopt(new RcseCellularModem(*this));
    modem = m_modem;
  }
  // Called with the lock released, because a notification arriving during the registration takes
  // the same lock through CallModel(), Can() and Slot().
  modem->Connect(cellular.get());
  return true;
}

void RcseCallMonitor::Stop() {
  RcseTraceScope scope("RcseCallMonitor::Stop");
  Ref<RcseCellularModem> modem;
  Ref<RcseCan> can;
  Ref<RcseSlot> slot;
  Ref<RcseUicc> uicc;
  Ref<RcseUiccApp> app;
  Ref<RcseCallModel> model;
  Ref<Cellular> cellular;
  {
    SAL::MutexLock guard(m_lock);
    // A notification still running may ask for a sink this Stop would not
    // see: none is made until Stop ends.
    m_stopping = true;
    // Copied rather than moved: a notification still running keeps getting the existing sinks from
    // the accessors, while the local references keep them alive through the steps below.
    modem = m_modem;
    can = m_can;
    slot = m_slot;
    uicc = m_uicc;
    app = m_uiccApp;
    model = m_callModel;
  }
  // Unregister everything, each sink from the objects the one above it recorded.
  if (modem) modem->DisconnectAll();
  if (can && modem) can->DisconnectAll(modem.get());
  if (slot && modem) slot->DisconnectAll(modem.get());
  if (uicc && slot) uicc->DisconnectAll(slot.get());
  if (app && uicc) app->DisconnectAll(uicc.get());
  if (model && modem) model->DisconnectAll(modem.get());
  // No notification reaches this monitor once Stop returns.
  for (RcseComProxy* sink : {static_cast<RcseComProxy*>(modem.get()), static_cast<RcseComProxy*>(can.get()),
                             static_cast<RcseComProxy*>(slot.get()), static_cast<RcseComProxy*>(uicc.get()),
                             static_cast<RcseComProxy*>(app.get()), static_cast<RcseComProxy*>(model.get())})
    if (sink) sink->Detach();
  // Once more after the detaching, for a packet service that a CAN notification added while the
  // sinks were being unregistered.
  if (can) can->Reset();
  {
    SAL::MutexLock guard(m_lock);
    m_modem.reset();
    m_can.reset();
    m_slot.reset();
    m_uicc.reset();
    m_uiccApp.reset();
    m_callModel.reset();
    cellular = std::move(m_cellular);
    // Sinks can be made again from here on; the notifications of a later Start depend on it.
    m_stopping = false;
  }
  // The last references of the sinks go here, outside the lock.
  modem.reset();
  can.reset();
  slot.reset();
  uicc.reset();
  app.reset();
  model.reset();
  // Null when Start found no cellular object. The shutdown comes last, so the unregistering above
  // still works on a running one.
  if (cellular) {
    RCSE_TRACE_TEXT("RcseCallMonitor::Stop", "Destroying m_Cellular");
    cellular->BeginShutdown();
    cellular->Shutdown();
    RCSE_TRACE_TEXT("RcseCallMonitor::Stop", "Destroying m_Cellular Done.");
    RCSE_TRACE_TEXT("RcseCallMonitor::Stop", "Releasing m_Cellular ");
    cellular.reset();
  }
}

// Stays true through most of Stop, since the field is emptied only after the sinks are detached.
bool RcseCallMonitor::HasCellular() {
  SAL::MutexLock guard(m_lock);
  return static_cast<bool>(m_cellular);
}

namespace {

// Call with the monitor's lock held, which makes the test and the creation one step, so two
// threads cannot both create a sink. An existing sink is returned even during a stop; the result
// is null only when the sink is missing and a stop runs, so callers must test it. make() runs
// under the lock too, so a sink's constructor must not ask the monitor for another sink.
template <typename T, typename Make>
Platform::Cellular::Ref<T> getOrCreate(Platform::Cellular::Ref<T>& field, const char* name, bool stopping, Make make) {
  if (field) {
    RCSE_TRACE_TEXT("RcseCallMonitor", std::string(name) + " was already created");
    return field;
  }
  if (stopping) return Platform::Cellular::Ref<T>();
  RCSE_TRACE_TEXT("RcseCallMonitor", std::string("Creating ") + name);
  field = Platform::Cellular::Ref<T>::adopt(make());
  return field;
}

}  // namespace

Ref<RcseCellularModem> RcseCallMonitor::Modem() {
  SAL::MutexLock guard(m_lock);
  return getOrCreate(m_modem, "RcseCellularModem", m_stopping, [this] { return new RcseCellularModem(*this); });
}

Ref<RcseCan> RcseCallMonitor::Can() {
  SAL::MutexLock guard(m_lock);
  return getOrCreate(m_can, "RcseCan", m_stopping, [this] { return new RcseCan(*this, m_clock); });
}

Ref<RcseSlot> RcseCallMonitor::Slot() {
  SAL::MutexLock guard(m_lock);
  return getOrCreate(m_slot, "RcseSlot", m_stopping, [this] { return new RcseSlot(*this); });
}

Ref<RcseUicc> RcseCallMonitor::Uicc() {
  SAL::MutexLock guard(m_lock);
  return getOrCreate(m_uicc, "RcseUicc", m_stopping, [this] { return new RcseUicc(*this); });
}

Ref<RcseUiccApp> RcseCallMonitor::UiccApp() {
  SAL::MutexLock guard(m_lock);
  return getOrCreate(m_uiccApp, "RcseUiccApp", m_stopping, [this] { return new RcseUiccApp(*this); });
}

Ref<RcseCallModel> RcseCallMonitor::CallModel() {
  SAL::MutexLock guard(m_lock);
  return getOrCreate(m_callModel, "RcseCallModel", m_stopping, [this] { return new RcseCallModel(*this); });
}

// The returned copy holds its own reference, so a query may go on using the sink while Stop clears
// the field.
template <typename T>
Ref<T> RcseCallMonitor::Existing(Ref<T> RcseCallMonitor::*field) {
  SAL::MutexLock guard(m_lock);
  return this->*field;
}

namespace {

// Without a value, out stays untouched and the result is E_Fail; an empty text is written to out
// and gives -1.
int32_t textResult(bool have, const std::string& text, std::string& out) {
  if (!have) return E_Fail;
  out = text;
  return text.empty() ? -1 : S_Ok;
}

}  // namespace

int32_t RcseCallMonitor::GetIMSI(std::string& out) {
  RcseTraceScope scope("RcseCallMonitor::GetIMSI");
  auto app = Existing(&RcseCallMonitor::m_uiccApp);
  if (!app) return E_Fail;
  std::string text;
  // text goes in by reference and is read only inside textResult, so it is seen after IMSI() has
  // filled it, in whatever order the arguments are evaluated.
  return textResult(app->IMSI(text), text, out);
}

// A value the sink cannot give yields -1 here, not E_Fail as in GetIMSI; E_Fail is left for a
// missing sink.
int32_t RcseCallMonitor::GetMccMnc(std::string& out) {
  RcseTraceScope scope("RcseCallMonitor::GetMccMnc");
  auto app = Existing(&RcseCallMonitor::m_uiccApp);
  if (!app) return E_Fail;
  std::string text;
  const bool have = app->MccMnc(text);
  if (!have) return -1;  // no active SIM: a null text
  return textResult(true, text, out);
}

int32_t RcseCallMonitor::GetMSISDN(std::string& out) {
  RcseTraceScope scope("RcseCallMonitor::GetMSISDN");
  auto app = Existing(&RcseCallMonitor::m_uiccApp);
  if (!app) return E_Fail;
  std::string text;
  const bool have = app->MSISDN(text);
  if (!have) return -1;
  return textResult(true, text, out);
}

// Never sends a request: it fails until an earlier one has brought the device information.
int32_t RcseCallMonitor::GetAvailableDeviceInfo(std::string& out) {
  RcseTraceScope scope("RcseCallMonitor::GetAvailableDeviceInfo");
  auto can = Existing(&RcseCallMonitor::m_can);
  return can ? can->GetAvailableDeviceInfo(out) : E_Fail;
}

int32_t RcseCallMonitor::GetDeviceInfo(std::string& out) {
  RcseTraceScope scope("RcseCallMonitor::GetDeviceInfo");
  auto can = Existing(&RcseCallMonitor::m_can);
  // false allows the wait. It runs without the monitor's lock, so other queries and notifications
  // go on meanwhile.
  return can ? can->GetDeviceInfo(out, false) : E_Fail;
}

int32_t RcseCallMonitor::GetAvailableOperatorMccMnc(std::string&) { return E_Fail; }
int32_t RcseCallMonitor::GetOperatorMccMnc(std::string&) { return E_Fail; }

int32_t RcseCallMonitor::GetRegStatus(int32_t& out) {
  RcseTraceScope scope("RcseCallMonitor::GetRegStatus");
  // Can() rather than Existing(): this query may create the CAN sink, which then has no packet
  // service yet and gives E_Fail.
  auto can = Can();
  auto service = can ? can->FirstPacketService() : Ref<RcsePacketService>();
  if (!service) return E_Fail;
  out = service->RegStatus();
  return S_Ok;
}

int32_t RcseCallMonitor::HangUpCall() {
  RcseTraceScope scope("RcseCallMonitor::HangUpCall");
  return S_Ok;
}

bool RcseCallMonitor::IsCallOngoing() {
  auto model = Existing(&RcseCallMonitor::m_callModel);
  return model && model->IsCallOngoing();
}

bool RcseCallMonitor::IsConferenceCall() {
  auto model = Existing(&RcseCallMonitor::m_callModel);
  return model && model->IsConferenceCall();
}

// Each of these four queries takes its own snapshot of the stored call, so values fetched one
// after another may belong to different calls if a notification comes in between.
std::string RcseCallMonitor::CurrentPhoneNumber() {
  auto model = Existing(&RcseCallMonitor::m_callModel);
  return model ? model->StoredCall().phoneNumber : std::string();
}

int32_t RcseCallMonitor::CurrentCallId() {
  auto model = Existing(&RcseCallMonitor::m_callModel);
  return model ? model->StoredCall().callId : -1;
}

int32_t RcseCallMonitor::CurrentDirection() {
  auto model = Existing(&RcseCallMonitor::m_callModel);
  return model ? model->StoredCall().direction : -1;
}

int32_t RcseCallMonitor::CurrentStatus() {
  auto model = Existing(&RcseCallMonitor::m_callModel);
  return model ? model->StoredCall().status : -1;
}
