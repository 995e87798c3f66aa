#include "RcseService/RcseCapabilityMonitor.h"

#include <string>

#include "Platform/SimulatedDevice.h"
#include "RcseService/RcseConfigurationMonitor.h"
#include "RcseService/RcseIpcDatapath.h"
#include "RcseService/RcseObserverInterfaces.h"
#include "RcseService/RcseTrace.h"

namespace {

std::string text(const char* value) { return value ? std::string(value) : std::string(); }
const std::string& text(const std::string& value) { return value; }

}  // namespace

RcseCapabilityMonitor::RcseCapabilityMonitor(RcseCapabilityMonitorObserver* observer,
                                             RcseConfigurationMonitor* configuration,
                                             Platform::SimulatedDevice* device)
    : m_observer(observer), m_configuration(configuration), m_device(device) {}

RcseCapabilityMonitor::~RcseCapabilityMonitor() = default;

bool RcseCapabilityMonitor::Start() {
  RCSE_TRACE_ENTRY("RcseCapabilityMonitor::Start");
  if (!m_device) {
    m_ownDevice = std::make_unique<Platform::SimulatedDevice>();
    m_ownDevice->load(Platform::SimulatedDevice::defaultConfigPath());
    m_device = m_ownDevice.get();
  }
  if (m_configuration) {
    // As the SIM report stores them ...
    m_configuration->StoreIMSI(m_device->imsi().c_str());
    m_configuration->StoreIMEI(m_device->imei().c_str());
    m_configuration->StoreSIMMSISDN(m_device->simMsisdn().c_str());
    // ... and the bearer report.
    m_configuration->StoreBearer(m_device->bearer());
    m_configuration->StoreConnection(m_device->dataConnection() ? 5 : 0);
    m_configuration->StoreRoaming(m_device->roaming());
  }
  m_ready = true;
  if (m_observer) m_observer->OnCapabilityMonitorReady(true);
  RCSE_TRACE_EXIT("RcseCapabilityMonitor::Start");
  return true;
}

void RcseCapabilityMonitor::Stop() {
  RCSE_TRACE_ENTRY("RcseCapabilityMonitor::Stop");
  m_ready = false;
  RCSE_TRACE_EXIT("RcseCapabilityMonitor::Stop");
}

void RcseCapabilityMonitor::OnRcseObserverInitialized(RcseObserverCommands*, RcseVsCommands*,
                                                      RcseObserverServices* services) {
  RCSE_TRACE_ENTRY("RcseCapabilityMonitor::OnRcseObserverInitialized");
  m_services = services;
  RCSE_TRACE_EXIT("RcseCapabilityMonitor::OnRcseObserverInitialized");
}

void RcseCapabilityMonitor::OnRcseObserverUnInitialized() {
  RCSE_TRACE_ENTRY("RcseCapabilityMonitor::OnRcseObserverUnInitialized");
  m_services = nullptr;
  RCSE_TRACE_EXIT("RcseCapabilityMonitor::OnRcseObserverUnInitialized");
}

void RcseCapabilityMonitor::OnRcseObserverReady(int32_t registered) {
  RCSE_TRACE_LINE("RcseCapabilityMonitor::OnRcseObserverReady", "registered " << registered);
  m_registration = registered ? 2 : 0;
}

bool RcseCapabilityMonitor::HasPacketData() {
  return m_configuration && m_configuration->Connection() == 5;
}

void RcseCapabilityMonitor::OnServiceReady() {
  RCSE_TRACE_ENTRY("RcseCapabilityMonitor::OnServiceReady");
  const std::string imsi = m_configuration ? text(m_configuration->Imsi()) : std::string();
  if (m_configuration) m_configuration->WriteConfiguration();
  RCSE_TRACE_LINE("RcseCapabilityMonitor::OnServiceReady", "SIM is " << (imsi.empty() ? "NOT present" : "present"));
  RcseIpcCommandEvent event(RcseIpcDatapath::GetInstance());
  if (imsi.empty()) {
    event.Record().SetCode(1001);
  } else {
    event.Record().SetCode(100);
    event.Record().SetText23(imsi.c_str());
  }
  event.Enqueue();
  RCSE_TRACE_EXIT("RcseCapabilityMonitor::OnServiceReady");
}

uint32_t RcseCapabilityMonitor::ConvertCaps(uint32_t sdk) {
  static constexpr uint32_t kMap[][2] = {{0x40, 0x1},       {0x20, 0x2},   {0x8, 0x4},      {0x10, 0x8},
                                         {0x800000, 0x20},  {0x40000, 0x40}, {0x1, 0x80}, {0x200, 0x100},
                                         {0x10000, 0x200}};
  uint32_t app = 0;
  for (const auto& entry : kMap)
    if (sdk & entry[0]) app |= entry[1];
  return app;
}

void RcseCapabilityMonitor::SendCapsEvent(int32_t code, const char* remote, const char* number, uint32_t caps) {
  RcseIpcCommandEvent event(RcseIpcDatapath::GetInstance());
  IpcArgRecord& record = event.Record();
  record.SetCode(code);
  record.SetText3(remote);
  if (number) record.SetText11(number);
  record.SetNumber15(static_cast<int32_t>(m_ownCaps.load()));
  record.SetNumber16(static_cast<int32_t>(ConvertCaps(caps)));
  event.Enqueue();
}

void RcseCapabilityMonitor::OnRemoteCaps(const char* remote, const char* number, uint32_t caps) {
  RCSE_TRACE_LINE("RcseCapabilityMonitor::OnRemoteCaps", "remote " << text(remote) << " caps " << caps);
  SendCapsEvent(64, remote, number, caps);
}

void RcseCapabilityMonitor::OnNewCaps(const char* remote, const char* number, uint32_t caps) {
  RCSE_TRACE_LINE("RcseCapabilityMonitor::OnNewCaps", "remote " << text(remote) << " caps " << caps);
  SendCapsEvent(1016, remote, number, caps);
}

void RcseCapabilityMonitor::OnCapsReceived(const char* remote, const char* number, uint32_t caps, bool success) {
  RCSE_TRACE_LINE("RcseCapabilityMonitor::OnCapsReceived", "remote " << text(remote) << " success " << success);
  RcseIpcCommandEvent event(RcseIpcDatapath::GetInstance());
  IpcArgRecord& record = event.Record();
  record.SetCode(94);
  record.SetText3(remote);
  if (number) record.SetText11(number);
  record.SetNumber15(static_cast<int32_t>(m_ownCaps.load()));
  record.SetNumber16(static_cast<int32_t>(ConvertCaps(caps)));
  record.SetNumber7(success ? 0 : -105);
  event.Enqueue();
}

void RcseCapabilityMonitor::OnLocalCapsChanged(uint32_t caps) {
  static constexpr const char* Method = "RcseCapabilityMonitor::OnLocalCapsChanged";
  RcseCallStateInterface* call = CallState();
  if (call && call->IsCallOngoing() && m_configuration && m_configuration->Bearer() > 29) {
    RCSE_TRACE_TEXT(Method, "Call ongoing. Adding local caps CAP_VIDEO_SHARE and CAP_IMAGE_SHARE ");
    caps |= 0x18;
  }
  m_ownCaps = ConvertCaps(caps) & ~0x10u;
  RcseIpcCommandEvent event(RcseIpcDatapath::GetInstance());
  event.Record().SetCode(65);
  event.Record().SetNumber15(static_cast<int32_t>(m_ownCaps.load()));
  event.Enqueue();
}

void RcseCapabilityMonitor::OnPollStarted() {
  RcseIpcCommandEvent event(RcseIpcDatapath::GetInstance());
  event.Record().SetCode(96);
  event.Enqueue();
}

void RcseCapabilityMonitor::OnPollEnded() {
  RcseIpcCommandEvent event(RcseIpcDatapath::GetInstance());
  event.Record().SetCode(97);
  event.Enqueue();
}

void RcseCapabilityMonitor::QueryCaps(const char* contact) {
  RCSE_TRACE_LINE("RcseCapabilityMonitor::QueryCaps", "contact " << (contact ? contact : "(null)"));
  if (!contact) {
    RcseIpcCommandEvent event(RcseIpcDatapath::GetInstance());
    event.Record().SetCode(65);
    event.Record().SetNumber15(static_cast<int32_t>(m_ownCaps.load()));
    event.Enqueue();
    return;
  }
  RCSE_TRACE_LINE("RcseCapabilityMonitor::QueryCaps", "Getting remote caps:" << contact);
  if (RcseObserverServices* services = m_services.load()) services->DiscoverRcseServices(contact);
}

void RcseCapabilityMonitor::ContactsAdded(const char* contacts) {
  RCSE_TRACE_LINE("RcseCapabilityMonitor::ContactsAdded", "list bytes " << text(contacts).size());
  if (RcseObserverServices* services = m_services.load()) services->OnContactAdded(contacts);
}

void RcseCapabilityMonitor::ContactsDeleted(const char* contacts) {
  RCSE_TRACE_LINE("RcseCapabilityMonitor::ContactsDeleted", "list bytes " << text(contacts).size());
  if (RcseObserverServices* services = m_services.load()) services->OnContactDeleted(contacts);
}

void RcseCapabilityMonitor::GetCurrentCaps(const char* contact) {
  RCSE_TRACE_LINE("RcseCapabilityMonitor::GetCurrentCaps", "contact " << (contact ? contact : "(null)"));
}

void RcseCapabilityMonitor::NotifyWindowStatus(const char* contact, int32_t code) {
  RCSE_TRACE_ENTRY("RcseCapabilityMonitor::NotifyWindowStatus");
  if (RcseObserverServices* services = m_services.load()) services->OnNotifyWindowStatus(contact, code);
  RCSE_TRACE_EXIT("RcseCapabilityMonitor::NotifyWindowStatus");
}

void RcseCapabilityMonitor::QueryCallState() {
  RCSE_TRACE_ENTRY("RcseCapabilityMonitor::QueryCallState");
  // No call monitor yet: never in a call, call id, status and direction 0.
  RcseIpcCommandEvent event(RcseIpcDatapath::GetInstance());
  event.Record().SetCode(86);
  event.Record().SetNumber18(0);
  event.Record().SetNumber20(200);
  event.Record().SetNumber21(210);
  event.Enqueue();
  RCSE_TRACE_EXIT("RcseCapabilityMonitor::QueryCallState");
}

void RcseCapabilityMonitor::QueryRoaming() {
  RCSE_TRACE_ENTRY("RcseCapabilityMonitor::QueryRoaming");
  const bool roaming = m_configuration && m_configuration->Roaming();
  RCSE_TRACE_LINE("RcseCapabilityMonitor::QueryRoaming", "roaming: " << roaming);
  RcseIpcCommandEvent event(RcseIpcDatapath::GetInstance());
  event.Record().SetCode(roaming ? 1002 : 1003);
  event.Enqueue();
  RCSE_TRACE_EXIT("RcseCapabilityMonitor::QueryRoaming");
}

void RcseCapabilityMonitor::QueryServiceState() {
  RCSE_TRACE_ENTRY("RcseCapabilityMonitor::QueryServiceState");
  const std::string imsi = m_configuration ? text(m_configuration->Imsi()) : std::string();
  const std::string msisdn = m_configuration ? text(m_configuration->Msisdn()) : std::string();
  const bool roaming = m_configuration && m_configuration->Roaming();
  const int32_t connection = m_configuration ? m_configuration->Connection() : 0;
  const int32_t registration = m_registration.load();
  const int32_t status = connection == 5 ? registration : -registration;
  RCSE_TRACE_TEXT("RcseCapabilityMonitor::QueryServiceState", "The state");
  RCSE_TRACE_LINE("RcseCapabilityMonitor::QueryServiceState", "  IMSI           = " << imsi);
  RCSE_TRACE_LINE("RcseCapabilityMonitor::QueryServiceState", "  in call with   = no one");
  RCSE_TRACE_LINE("RcseCapabilityMonitor::QueryServiceState", "  roaming        = " << roaming);
  RCSE_TRACE_LINE("RcseCapabilityMonitor::QueryServiceState", "  sip reg state  = " << registration);
  RCSE_TRACE_LINE("RcseCapabilityMonitor::QueryServiceState", "  connection     = " << connection);
  RCSE_TRACE_LINE("RcseCapabilityMonitor::QueryServiceState", "  status         = " << status);
  RcseIpcCommandEvent event(RcseIpcDatapath::GetInstance());
  IpcArgRecord& record = event.Record();
  record.SetCode(1005);
  record.SetText23(imsi.c_str());
  record.SetNumber15(0);
  record.SetNumber20(200);
  record.SetNumber21(210);
  record.SetNumber14(roaming ? 1 : 0);
  record.SetNumber7(status);
  record.SetNumber18(0);
  if (msisdn == "*") record.SetText11("*");
  event.Enqueue();
  RCSE_TRACE_EXIT("RcseCapabilityMonitor::QueryServiceState");
}
