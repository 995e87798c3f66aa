/*
 * Follows the platform's modems, CANs and packet registration and reports power and registration
 * changes to the observer. The modem sink is the root: it records each added modem and connects
 * the call model, CAN and slot sinks to it. The CAN sink makes a packet service for each added
 * CAN, which starts to listen only through ConnectAllPDPContexts, and it fetches the device
 * information, with a wait that OnGetInfoCompletion ends. Each sink guards its fields with its own
 * m_lock and releases it before calling the platform or the observer.
 */
#include "Monitors/RcseCellularSinks.h"

#include <cstdio>

#include "Monitors/RcseCallModel.h"
#include "Monitors/RcseCallMonitorObserver.h"
#include "Monitors/RcseSimSinks.h"
#include "Monitors/RcseSinkOwner.h"
#include "RcseService/RcseTrace.h"
#include "RcseService/RcseTraceScope.h"

using namespace Platform::Cellular;

namespace {

// Only negative results are failures, shown as unsigned hex: -1 reads 0xffffffff. The caller
// carries on regardless, so one failed call does not stop the rest of a disconnect.
void traceFailed(const char* method, int32_t result) {
  if (result < 0) RCSE_TRACE_LINE(method, "FAILED hr=0x" << std::hex << static_cast<uint32_t>(result));
}

}  // namespace

// ---- RcseCellularModem

RcseCellularModem::RcseCellularModem(RcseSinkOwner& owner) : RcseComProxy(owner) {}

void RcseCellularModem::Connect(Counted* object) {
  RcseTraceScope scope("RcseCellularModem::Connect");
  auto* cellular = dynamic_cast<Cellular*>(object);
  if (!cellular) return;
  {
    SAL::MutexLock guard(m_lock);
    // Stored before registering, so a DisconnectAll that comes meanwhile finds the object to
    // unregister from.
    m_cellular = Ref<Cellular>(cellular);
  }
  traceFailed("RcseCellularModem::Connect", cellular->RegisterModemExistence(this));
}

void RcseCellularModem::Disconnect(Counted* object) {
  RcseTraceScope scope("RcseCellularModem::Disconnect");
  auto* cellular = dynamic_cast<Cellular*>(object);
  if (!cellular) return;
  traceFailed("RcseCellularModem::Disconnect", cellular->UnregisterModemExistence(this));
  // Power state is registered modem by modem in OnOemModemAdded, so it has to be undone for each
  // recorded modem.
  for (const auto& entry : Implementations()) {
    auto* modem = dynamic_cast<Modem*>(entry.get());
    if (!modem) continue;
    RCSE_TRACE_LINE("RcseCellularModem::Disconnect", "UnregisterForPowerStateChanges for " << modem);
    traceFailed("RcseCellularModem::Disconnect", modem->UnregisterPowerState(this));
  }
}

void RcseCellularModem::DisconnectAll() {
  RcseTraceScope scope("RcseCellularModem::DisconnectAll");
  // Must precede the walk over the modems. OnOemModemAdded records, registers and then checks the
  // mark: if it misses the mark, the modem was recorded in time for the walk; if it sees it, it
  // undoes its own registration.
  MarkDisconnecting();
  Ref<Cellular> cellular;
  {
    SAL::MutexLock guard(m_lock);
    // Moving the reference out makes a second call do nothing.
    cellular = std::move(m_cellular);
  }
  if (cellular) Disconnect(cellular.get());
}

int32_t RcseCellularModem::OnOemModemAdded(Modem* modem) {
  RCSE_SINK_CALLBACK();
  RcseTraceScope scope("RcseCellularModem::OnOemModemAdded");
  RCSE_TRACE_LINE("RcseCellularModem::OnOemModemAdded", "pCellularModem = " << modem);
  if (!modem) return S_Ok;
  // Recorded before anything is connected, so that a stop can find the modem.
  AddImplementation(modem);
  // A stop that has begun meanwhile may already have unregistered the sinks
  // from the modems recorded: what is connected here is then undone.
  if (auto model = Owner().CallModel()) model->ConnectRecorded(modem);
  // The accessors return null for a sink that does not exist once a stop has begun, hence the
  // tests.
  if (auto can = Owner().Can()) can->ConnectRecorded(modem);
  if (auto slot = Owner().Slot()) slot->ConnectRecorded(modem);
  traceFailed("RcseCellularModem::OnOemModemAdded", modem->RegisterPowerState(this));
  // Checked after the registration, not before: a stop beginning between an earlier check and the
  // registration would leave it in place.
  if (IsDisconnecting())
    traceFailed("RcseCellularModem::OnOemModemAdded", modem->UnregisterPowerState(this));
  return S_Ok;
}

int32_t RcseCellularModem::OnOemModemRemoved(Modem* modem) {
  RCSE_SINK_CALLBACK();
  RcseTraceScope scope("RcseCellularModem::OnOemModemRemoved");
  RemoveImplementation(modem);
  return S_Ok;
}

int32_t RcseCellularModem::OnOemModemExistenceDone() {
  RCSE_SINK_CALLBACK();
  RcseTraceScope scope("RcseCellularModem::OnOemModemExistenceDone");
  return S_Ok;
}

const char* RcseCellularModem::PowerStateName(int32_t state) {
  switch (state) {
    case 1: return "MODEM_POWER_OFF";
    case 2: return "MODEM_POWER_GOING_ON";
    case 3: return "MODEM_POWER_ON";
    case 4: return "MODEM_POWER_GOING_OFF";
    case 5: return "MODEM_POWER_SHUTING_DOWN";
    default: return "NA";
  }
}

int32_t RcseCellularModem::OnPowerStateChange(int32_t state) {
  RCSE_SINK_CALLBACK();
  RcseTraceScope scope("RcseCellularModem::OnPowerStateChange");
  RCSE_TRACE_LINE("RcseCellularModem::OnPowerStateChange", " state = " << PowerStateName(state));
  RcseCallMonitorObserver* observer = Owner().Observer();
  if (!observer) return S_Ok;
  // Both states report the exit, so a modem that goes from going-on to on reports it twice and the
  // observer must bear repeats. States not named here report nothing.
  if (state == PowerGoingOn || state == PowerOn) observer->OnExitingFlightMode();
  else if (state == PowerGoingOff) observer->OnEnteringFlightMode();
  return S_Ok;
}

// ---- RcsePacketService

RcsePacketService::RcsePacketService(RcseSinkOwner& owner, Can* can) : RcseComProxy(owner), m_can(can) {}

void RcsePacketService::Connect(Counted* object) {
  RcseTraceScope scope("RcsePacketService::Connect");
  if (auto* can = dynamic_cast<Can*>(object))
    traceFailed("RcsePacketService::Connect", can->RegisterRegistrationStatus(this));
}

// A null object, or one that is not a CAN, leaves nothing to unregister.
void RcsePacketService::Disconnect(Counted* object) {
  RcseTraceScope scope("RcsePacketService::Disconnect");
  if (auto* can = dynamic_cast<Can*>(object))
    traceFailed("RcsePacketService::Disconnect", can->UnregisterRegistrationStatus(this));
}

// Called when the UICC's applications are fetched, which may be while the
// CAN sink drops this packet service (a stop): the registration is then undone.
void RcsePacketService::Connect() { ConnectRecorded(m_can.get()); }

// The status last taken from the active context; notifications of an inactive one do not change
// it.
int32_t RcsePacketService::RegStatus() const {
  SAL::MutexLock guard(m_lock);
  return m_status;
}

int32_t RcsePacketService::SystemType() const {
  SAL::MutexLock guard(m_lock);
  return m_systemType;
}

// Unlike the status, this is refreshed by notifications of an inactive context too.
std::string RcsePacketService::OperatorMccMnc() const {
  SAL::MutexLock guard(m_lock);
  return m_operator;
}

const char* RcsePacketService::RegStatusName(int32_t status) {
  switch (status) {
    case 0: return "UNKNOWN";
    case 1: return "UNREGISTERED";
    case 2: return "HOME";
    case 3: return "ATTEMPTING";
    case 4: return "DENIED";
    case 5: return "ROAMING";
    default: return "OTHER";
  }
}

const char* RcsePacketService::RadioName(int32_t radio) {
  switch (radio) {
    case 0: return "NONE";
    case 3: return "CDMA";
    case 4: return "GSM";
    case 8: return "UMTS";
    case 12: return "GSMUMTS";
    case 16: return "LTE";
    case 32: return "TDSCDMA";
    case 63: return "ALL";
    default: return "OTHER";
  }
}

// Matches whole values, not single bits: 12 (GSMUMTS) counts as 3G and 63 (ALL) as LTE, but an
// unlisted combination such as 20 gives -1.
int32_t RcsePacketService::SystemTypeOf(int32_t radio) {
  switch (radio) {
    case 1: case 2: case 3: case 8: case 12: case 32: return 1;
    case 4: return 0;
    case 16: case 63: return 2;
    default: return -1;
  }
}

int32_t RcsePacketService::OnOemRegistrationStatusChanged(RegistrationInfo* info, int32_t result) {
  RCSE_SINK_CALLBACK();
  RcseTraceScope scope("RcsePacketService::OnOemRegistrationStatusChanged");
  if (result < 0 || !info) return S_Ok;
  // With these starting values, a getter that writes nothing leaves status UNKNOWN and radio 0,
  // which maps to system type -1.
  int32_t status = 0;
  int32_t radio = 0;
  OperatorInfo op;
  info->GetRegistrationStatus(&status);
  info->GetRadioType(&radio);
  info->GetOperator(&op);
  char text[20];
  // Each part is padded to at least three digits: mcc 262 and mnc 2 give "262002".
  std::snprintf(text, sizeof text, "%.3u%.3u", op.mcc, op.mnc);
  {
    SAL::MutexLock guard(m_lock);
    m_operator = text;
  }
  RCSE_TRACE_LINE("RcsePacketService::OnOemRegistrationStatusChanged",
                  "Status: " << RegStatusName(status) << " Radio: " << RadioName(radio) << " mccmnc=" << text);

  Ref<UiccApp> app;
  info->GetSimApp(&app);
  bool active = false;
  // Without a UICC application sink, as may happen during a stop, the context counts as inactive.
  if (auto uiccApp = Owner().UiccApp()) active = uiccApp->OnSimAppNotify(app.get(), this);
  if (!active) {
    RCSE_TRACE_TEXT("RcsePacketService::OnOemRegistrationStatusChanged", "Not the active PDP context");
    // Left before the status is stored, so the next active notification is compared with the last
    // active one, not with this.
    return S_Ok;
  }
  RCSE_TRACE_TEXT("RcsePacketService::OnOemRegistrationStatusChanged", "Active PDP context");
  const int32_t type = SystemTypeOf(radio);
  bool report;
  {
    // Compared and stored under one lock, so two notifications at once cannot both see the old
    // values and report the same change.
    SAL::MutexLock guard(m_lock);
    const bool statusChanged = m_status != status;
    const bool typeChanged = m_systemType != type;
    m_status = status;
    m_systemType = type;
    // A change of system type alone counts only while registered. HOME going from UMTS (1) to LTE
    // (2) is reported; the same change while ATTEMPTING is just stored, and goes out with the next
    // change of status.
    report = statusChanged || ((status == RegHome || status == RegRoaming) && typeChanged);
  }
  if (!report) {
    RCSE_TRACE_TEXT("RcsePacketService::OnOemRegistrationStatusChanged", "Nothing to report.");
    return S_Ok;
  }
  // The lock is free by now, so the observer may query this packet service.
  if (RcseCallMonitorObserver* observer = Owner().Observer()) observer->OnRegStatusChanged(status, type);
  return S_Ok;
}

// ---- RcseCan

RcseCan::RcseCan(RcseSinkOwner& owner, RcseClock* clock) : RcseComProxy(owner, clock) {}

void RcseCan::Connect(Counted* object) {
  RcseTraceScope scope("RcseCan::Connect");
  if (auto* modem = dynamic_cast<Modem*>(object))
    traceFailed("RcseCan::Connect", modem->RegisterCanExistence(this));
}

void RcseCan::Disconnect(Counted* object) {
  RcseTraceScope scope("RcseCan::Disconnect");
  // Drops the whole list, not just the packet services of this modem; with several modems, later
  // calls find it empty.
  Reset();
  if (auto* modem = dynamic_cast<Modem*>(object))
    traceFailed("RcseCan::Disconnect", modem->UnregisterCanExistence(this));
}

int32_t RcseCan::OnOemCanAdded(Can* can) {
  RCSE_SINK_CALLBACK();
  RcseTraceScope scope("RcseCan::OnOemCanAdded");
  RCSE_TRACE_LINE("RcseCan::OnOemCanAdded", "pCan = " << can);
  if (!can) return S_Ok;
  AddImplementation(can);
  // The packet service is only listed here; it registers for status changes when
  // ConnectAllPDPContexts runs.
  AddPDPContext(can);
  return S_Ok;
}

int32_t RcseCan::OnOemCanRemoved(Can* can) {
  RCSE_SINK_CALLBACK();
  RcseTraceScope scope("RcseCan::OnOemCanRemoved");
  RCSE_TRACE_LINE("RcseCan::OnOemCanRemoved", "pCan = " << can);
  RemoveImplementation(can);
  return S_Ok;
}

int32_t RcseCan::OnOemCanDone() {
  RCSE_SINK_CALLBACK();
  RcseTraceScope scope("RcseCan::OnOemCanDone");
  std::string ignored;
  // Sends the request without waiting, since a wait would hold up the platform's callback thread.
  // Sending gives E_Fail, so a result of 0 or more means the device information was already
  // stored.
  if (GetDeviceInfo(ignored, true) >= 0) {
    SAL::MutexLock guard(m_lock);
    m_requestSuppressed = true;
  }
  return S_Ok;
}

int32_t RcseCan::OnGetInfoCompletion(int32_t result, const std::u16string& text, int32_t kind) {
  RcseComProxy::CallbackScope rcseCallback_(*this);
  // A refused callback must still end the wait, or a query blocked in GetDeviceInfo would sit
  // there until its time runs out.
  if (!rcseCallback_.entered()) {
    UnBlock();
    return S_Ok;
  }
  RcseTraceScope scope("RcseCan::OnGetInfoCompletion");
  {
    SAL::MutexLock guard(m_lock);
    if (result >= 0 && kind == DeviceInfoImei) {
      m_deviceInfo = RcseTraceToNarrow(text.c_str(), MaxDeviceInfo + 1);
      m_deviceInfoKnown = true;
      RCSE_TRACE_TEXT("RcseCan::OnGetInfoCompletion", "IMEI= " + m_deviceInfo);
    }
    // Cleared on failure as well, so a later query may ask again.
    m_requestSuppressed = false;
  }
  // Only after the text is stored, because the woken query reads it at once.
  UnBlock();
  return S_Ok;
}

int32_t RcseCan::GetAvailableDeviceInfo(std::string& out) const {
  SAL::MutexLock guard(m_lock);
  if (!m_deviceInfoKnown) return E_Fail;
  out = m_deviceInfo;
  return S_Ok;
}

// Answers from the stored text when there is one, otherwise sends one request and, unless noWait
// is set, waits for it. E_Fail with noWait may thus mean that a request is under way.
int32_t RcseCan::GetDeviceInfo(std::string& out, bool noWait) {
  RcseTraceScope scope("RcseCan::GetDeviceInfo");
  if (GetAvailableDeviceInfo(out) >= 0) return S_Ok;
  const bool blocked = IsBlocked();
  RCSE_TRACE_LINE("RcseCan::GetDeviceInfo", "Is blocked:" << blocked);
  bool suppressed;
  {
    SAL::MutexLock guard(m_lock);
    suppressed = m_requestSuppressed;
  }
  const auto objects = Implementations();
  // While a wait is set up no second request goes out: the caller fails at once instead of joining
  // the wait.
  if (objects.empty() || blocked || suppressed) return E_Fail;
  // Only the first recorded CAN is asked.
  auto* can = dynamic_cast<Can*>(objects.front().get());
  if (!can) return E_Fail;
  // Armed before the request, since the answer may come before Block() is reached and would
  // otherwise be missed.
  ArmBlock();
  can->GetDeviceInformation(DeviceInfoImei, this);
  if (noWait) return E_Fail;
  if (!Block()) return E_Fail;
  // A failed answer ends the wait too, but carries no device information.
  return GetAvailableDeviceInfo(out);
}

int32_t RcseCan::GetAvailableOperatorMccMnc(std::string&) const { return E_Fail; }
int32_t RcseCan::GetOperatorMccMnc(std::string&) const { return E_Fail; }

Ref<RcsePacketService> RcseCan::AddPDPContext(Can* can) {
  RcseTraceScope scope("RcseCan::AddPDPContext");
  auto service = Ref<RcsePacketService>::adopt(new RcsePacketService(Owner(), can));
  SAL::MutexLock guard(m_lock);
  m_packetServices.push_back(service);
  return service;
}

void RcseCan::ConnectAllPDPContexts() {
  RcseTraceScope scope("RcseCan::ConnectAllPDPContexts");
  std::vector<Ref<RcsePacketService>> services;
  {
    SAL::MutexLock guard(m_lock);
    // A copy, so that connecting runs without the lock; Reset may empty the list meanwhile.
    services = m_packetServices;
  }
  for (auto& service : services) service->Connect();
}

// Takes one packet service at a time from the back and holds the lock only for that. The loop ends
// on an empty list, so one added during the loop is dropped too.
void RcseCan::Reset() {
  RcseTraceScope scope("RcseCan::Reset");
  for (;;) {
    Ref<RcsePacketService> service;
    {
      SAL::MutexLock guard(m_lock);
      if (m_packetServices.empty()) break;
      service = std::move(m_packetServices.back());
      m_packetServices.pop_back();
    }
    RCSE_TRACE_LINE("RcseCan::Reset", "Disconnecting packet service. Operator mccmnc=" << service->OperatorMccMnc()
                                                                                      << " refCount=" << service->RefCount());
    // Marked first: a connection of the packet service still under way
    // (ConnectAllPDPContexts took it before it left the list) is undone.
    service->MarkDisconnecting();
    // Unregistered before it is detached; the last reference held here goes at the end of each
    // round, outside the lock.
    service->Disconnect(service->CanObject());
    service->Detach();
    RCSE_TRACE_LINE("RcseCan::Reset", "Releasing packet service. Operator mccmnc=" << service->OperatorMccMnc()
                                                                                  << " refCount=" << service->RefCount());
  }
}

// The packet service of the CAN added first among those still listed; null before any CAN and
// after Reset.
Ref<RcsePacketService> RcseCan::FirstPacketService() const {
  SAL::MutexLock guard(m_lock);
  return m_packetServices.empty() ? Ref<RcsePacketService>() : m_packetServices.front();
}

size_t RcseCan::PacketServiceCount() const {
  SAL::MutexLock guard(m_lock);
  return m_packetServices.size();
}
