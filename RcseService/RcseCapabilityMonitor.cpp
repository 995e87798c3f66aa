/*
 * Turns what the phone's monitors and the stack report into configuration changes and IPC records
 * for the application. The stack pointers come with OnRcseObserverInitialized and go with
 * OnRcseObserverUnInitialized; methods load them when called and test them for null. Readiness is
 * announced once both the SIM and the first bearer decision are in, whichever comes first.
 * Capabilities arrive in the stack's bits, are converted to the application's, kept in m_myCaps
 * and masked by GetLocalCaps according to the call. Separate locks guard the readiness pair, the
 * publisher and the proximity sensor's start and stop.
 */
#include "RcseService/RcseCapabilityMonitor.h"

#include <cstring>
#include <string>

#include "RcseService/Monitors/RcseBearerMonitor.h"
#include "RcseService/RcseCapabilityPublisher.h"
#include "RcseService/RcseConfigurationMonitor.h"
#include "RcseService/RcseIpcDatapathSender.h"
#include "RcseService/RcseIpcTokenList.h"
#include "RcseService/RcseTrace.h"
#include "RcseService/RcseUtil.h"
#include "RcseService/RcseWifiActivationMonitor.h"

namespace {

constexpr const char* kClass = "RcseCapabilityMonitor::";

// Callers keep the result in a function-level static, so the name is composed once, on the first
// call, and its c_str() stays valid for the trace macros.
std::string method(const char* name) { return std::string(kClass) + name; }

// Null becomes an empty string, because a std::string must not be built from a null pointer.
std::string text(const char* value) { return value ? std::string(value) : std::string(); }

// HRESULT-style results: E_FAIL (0x80004005) and -1 are negative as int32_t, while 0 and positive
// values count as success.
bool succeeded(int32_t result) { return result >= 0; }

// The ten mappings: application bit, SDK bit.
struct CapMapping {
  int32_t host;
  uint32_t sdk;
};
// The pairs are one to one, so a mapped bit survives the way there and back. A bit without an
// entry is dropped in either direction, for example application bit 0x10 or SDK bit 0x2.
constexpr CapMapping kMappings[] = {
    {0x1, 0x40},      {0x2, 0x20},     {0x4, 0x8},   {0x8, 0x10},    {0x20, 0x800000},
    {0x40, 0x40000},  {0x80, 0x1},     {0x100, 0x200}, {0x200, 0x10000},
};

// A cleared number-text buffer the observer fills.
struct NumberText {
  // Starts zeroed, so a filler that writes nothing leaves a valid empty text.
  char text[RcseCapabilityMonitor::kNumberText] = {};
  void clear() { std::memset(text, 0, sizeof text); }
  // Always terminated, whatever the filler wrote.
  const char* get() {
    text[sizeof text - 1] = '\0';
    return text;
  }
};

}  // namespace

RcseCapabilityMonitor::RcseCapabilityMonitor(RcseCapabilityMonitorObserver* observer,
                                             RcseConfigurationMonitor* configuration)
    : RcseCapabilityMonitor(observer, configuration, RcseCapabilityMonitorParts()) {}

// A part that is not supplied is replaced by the service's own: the datapath sender when no sender
// is given, an RcseCallMonitor when no call monitor is given. A supplied sender is held by
// reference and must outlive this object; a supplied call monitor is taken over.
RcseCapabilityMonitor::RcseCapabilityMonitor(RcseCapabilityMonitorObserver* observer,
                                             RcseConfigurationMonitor* configuration,
                                             RcseCapabilityMonitorParts parts)
    : m_observer(observer),
      m_configuration(configuration),
      m_sender(parts.sender ? *parts.sender : static_cast<RcseIpcEventSender&>(RcseIpcDatapathSender::Instance())),
      m_contactStore(parts.contactStore) {
  RCSE_TRACE_ENTRY("RcseCapabilityMonitor::RcseCapabilityMonitor");
  // The pointer stays null when the parts do not ask for a bearer monitor or there is no
  // configuration. The bearer callbacks therefore test it and fall back to kUndecided, which
  // changes no connection or bearer value.
  if (parts.bearerMonitor && m_configuration)
    m_bearerMonitor = std::make_unique<RcseBearerMonitor>(this, m_configuration, parts.bearer);
  m_callMonitor = std::move(parts.callMonitor);
  // The platform is not touched before Start.
  if (!m_callMonitor) m_callMonitor = std::make_unique<RcseCallMonitor>(this, m_configuration);
  m_proximityMonitor = std::make_unique<RcseProximityMonitor>(this, parts.proximitySensor);
  m_wifi = std::make_unique<RcseWifiActivationMonitor>(m_configuration, parts.wifiPower, parts.clock);
  // Registered after the monitors have been created, so a notification that comes straight away
  // finds them in place.
  if (m_configuration) m_configuration->AddConfigurationObserver(this);
  RCSE_TRACE_EXIT("RcseCapabilityMonitor::RcseCapabilityMonitor");
}

RcseCapabilityMonitor::~RcseCapabilityMonitor() {
  RCSE_TRACE_ENTRY("RcseCapabilityMonitor::~RcseCapabilityMonitor");
  quit();
  // The cellular reports end first, waiting for those in progress: a call's
  // end on a notification thread uses the proximity monitor, and when no
  // Stop came before, the call monitor is still reporting here. The
  // monitors then go in their usual order.
  if (m_callMonitor) m_callMonitor->Stop();
  m_bearerMonitor.reset();
  m_proximityMonitor.reset();
  m_callMonitor.reset();
  {
    // OnCapsReceived calls Publish under this lock, so taking it here waits for a publication in
    // progress before the publisher is destroyed.
    std::lock_guard<std::mutex> hold(m_publisherLock);
    m_publisher.reset();
  }
  m_wifi.reset();
  RCSE_TRACE_EXIT("RcseCapabilityMonitor::~RcseCapabilityMonitor");
}

// Undoes the registration made in the constructor; the destructor calls it before it takes the
// monitors apart.
void RcseCapabilityMonitor::quit() {
  if (m_configuration) m_configuration->RemoveConfigurationObserver(this);
}

// The call monitor starts first because the bearer monitor's first decision leads to
// OnBearerMonitorReady, which asks the call monitor for the IMEI, the registration status, the
// MSISDN and the operator. The result is true whatever the monitors return.
bool RcseCapabilityMonitor::Start() {
  RCSE_TRACE_ENTRY("RcseCapabilityMonitor::Start");
  if (m_callMonitor) m_callMonitor->Start();
  if (m_bearerMonitor) {
    m_bearerMonitor->Init();
    m_bearerMonitor->Start();
  }
  RCSE_TRACE_EXIT("RcseCapabilityMonitor::Start");
  return true;
}

// Ends the monitors but keeps the objects, so Start can be called again. The publisher is the
// exception: it is destroyed here and made anew by the next OnRcseObserverInitialized.
void RcseCapabilityMonitor::Stop() {
  RCSE_TRACE_ENTRY("RcseCapabilityMonitor::Stop");
  if (m_bearerMonitor) m_bearerMonitor->Stop();
  {
    std::lock_guard<std::mutex> hold(m_readinessLock);
    // Cleared after the bearer thread has ended, so a late OnBearerMonitorReady cannot set it
    // again. m_simState and m_ready keep their values: if the SIM is still there after a restart,
    // the new bearer report alone announces readiness.
    m_bearerReported = false;
  }
  if (m_callMonitor) m_callMonitor->Stop();
  {
    std::lock_guard<std::mutex> hold(m_publisherLock);
    m_publisher.reset();
  }
  if (m_wifi) m_wifi->Stop();
  RCSE_TRACE_EXIT("RcseCapabilityMonitor::Stop");
}

// The sender's answer is dropped, so callers do not learn whether the record was queued and
// nothing is retried here.
void RcseCapabilityMonitor::Send(IpcArgRecord& record) { (void)m_sender.Enqueue(record); }

// ---------------------------------------------------------------------------
// Observer life cycle

void RcseCapabilityMonitor::OnRcseObserverInitialized(RcseObserverCommands*, RcseVsCommands* vsCommands,
                                                      RcseObserverServices* services) {
  RCSE_TRACE_ENTRY("RcseCapabilityMonitor::OnRcseObserverInitialized");
  // Stored before m_services because OnObjectNotDetected tests m_services first and then loads
  // this pointer: whoever sees the new services also sees the commands that came with them.
  m_vsCommands = vsCommands;
  m_services = services;
  {
    std::lock_guard<std::mutex> hold(m_publisherLock);
    // A repeated initialization must not keep a publisher tied to the earlier services. With null
    // services none is made, and OnCapsReceived then skips publishing.
    m_publisher.reset();
    if (services) m_publisher = std::make_unique<RcseCapabilityPublisher>(services, m_configuration, m_contactStore);
  }
  RCSE_TRACE_EXIT("RcseCapabilityMonitor::OnRcseObserverInitialized");
}

void RcseCapabilityMonitor::OnRcseObserverUnInitialized() {
  RCSE_TRACE_ENTRY("RcseCapabilityMonitor::OnRcseObserverUnInitialized");
  // Cleared before the publisher goes, so calls that begin from here on find no services and do
  // nothing on the stack side.
  m_services = nullptr;
  m_vsCommands = nullptr;
  {
    std::lock_guard<std::mutex> hold(m_publisherLock);
    m_publisher.reset();
  }
  RCSE_TRACE_EXIT("RcseCapabilityMonitor::OnRcseObserverUnInitialized");
}

void RcseCapabilityMonitor::OnRcseObserverReady(int32_t registered) {
  RCSE_TRACE_LINE("RcseCapabilityMonitor::OnRcseObserverReady", "registered " << registered);
}

// ---------------------------------------------------------------------------
// Readiness

void RcseCapabilityMonitor::OnSIMReady(const char* imsi, const char* mccMnc) {
  static const std::string Method = method("OnSIMReady");
  RCSE_TRACE_ENTRY(Method.c_str());
  const std::string sim = text(mccMnc);
  if (m_configuration) {
    // State 1 is set by OnSIMRemoved and 2 by this method further down. On the first SIM after
    // start the state is neither, so the values are stored below without a configuration change
    // being fired.
    if (m_simState.load() == 1) {
      // Back after a removal, which the configuration's observers were told
      // of: they are told of the SIM as well (the service observer reports
      // the service ready again).
      RcseConfigurationInterface* copy = m_configuration->CloneCurrentConfiguration();
      if (copy) {
        copy->StoreIMSI(text(imsi).c_str());
        copy->StoreMccMnc(sim.c_str());
      }
      RCSE_TRACE_TEXT(Method.c_str(), "SIM back");
      m_configuration->FireConfigurationChange(copy);
    }
    // Done for a returning SIM too, in addition to the change fired above, so the current
    // configuration holds the new identity before it is written out.
    m_configuration->StoreIMSI(text(imsi).c_str());
    m_configuration->StoreMccMnc(sim.c_str());
    std::string info;
    // The variant that never waits is used here, so a SIM notification is not held up by the
    // platform. If the IMEI is not known yet, OnBearerMonitorReady fetches it with the waiting
    // variant.
    if (m_callMonitor && succeeded(m_callMonitor->GetAvailableDeviceInfo(info)))
      m_configuration->StoreIMEI(info.c_str());
    std::string op;
    // Three outcomes: no operator answer, so the SIM's own code is used; an answer of two or more
    // characters, which is stored; a shorter answer, which leaves the stored operator as it is.
    if (!m_callMonitor || !succeeded(m_callMonitor->GetAvailableOperatorMccMnc(op))) {
      RCSE_TRACE_TEXT(Method.c_str(), "No operator MccMnc available, use MccMnc from config");
      m_configuration->StoreOpMccMnc(sim.c_str());
    } else if (op.size() > 1) {
      m_configuration->StoreOpMccMnc(op.c_str());
    }
    m_configuration->WriteConfiguration();
  }
  bool tell = false;
  {
    std::lock_guard<std::mutex> hold(m_readinessLock);
    // The exchange and the test of m_bearerReported share one lock with OnBearerMonitorReady, so
    // one of the two sees both halves. If the SIM comes first, nothing is told here and the bearer
    // report tells; if the bearer comes first, this call tells. A repeated SIM report (was == 2)
    // or a SIM that returns after readiness was announced tells nothing more.
    const int32_t was = m_simState.exchange(2);
    if (was != 2 && !m_ready.load() && m_bearerReported) {
      m_ready = true;
      tell = true;
    }
  }
  // Called after the lock is released, so the observer can call back into this object without
  // blocking on m_readinessLock.
  if (tell && m_observer) m_observer->OnCapabilityMonitorReady(true);
  RCSE_TRACE_EXIT(Method.c_str());
}

// Runs on the bearer monitor's thread, once per start of that thread. It writes the starting
// values straight into the current configuration, whereas OnBearerChanged later works on a copy
// and fires a change. An undecided bearer leaves connection and bearer untouched, but the device
// facts are still read.
void RcseCapabilityMonitor::OnBearerMonitorReady(int32_t available) {
  static const std::string Method = method("OnBearerMonitorReady");
  RCSE_TRACE_ENTRY(Method.c_str());
  const int32_t bearer = m_bearerMonitor ? m_bearerMonitor->Bearer() : RcseBearerMonitor::kUndecided;
  if (m_configuration) {
    if (bearer == RcseBearerMonitor::kWlan) {
      EnsureWifi();
      m_configuration->StoreConnection(5);
      m_configuration->StoreBearer(ERcseBearerWIFI);
      RCSE_TRACE_LINE(Method.c_str(), "Bearer is now WIFI (" << m_configuration->Bearer() << ")");
    } else if (bearer == RcseBearerMonitor::kCellular) {
      m_configuration->StoreConnection(5);
      m_configuration->StoreBearer(ERcseBearer3G);
      RCSE_TRACE_LINE(Method.c_str(), "Bearer is now cellular (" << m_configuration->Bearer() << ")");
    } else if (bearer == RcseBearerMonitor::kNoBearer) {
      // Only the connection is cleared; the stored bearer keeps its last value, so readers must
      // look at the connection to learn that there is none.
      m_configuration->StoreConnection(0);
      RCSE_TRACE_LINE(Method.c_str(), " Connection Lost (" << m_configuration->Connection() << ")");
    }
    if (m_callMonitor) {
      std::string info;
      // This query may wait for the platform, which holds up the bearer thread and with it the
      // readiness report below.
      if (succeeded(m_callMonitor->GetDeviceInfo(info))) m_configuration->StoreIMEI(info.c_str());
      int32_t status = 0;
      // Any status other than 5 clears the roaming flag here, while OnRegStatusChanged looks at 2
      // and 5 alone and ignores the others.
      if (succeeded(m_callMonitor->GetRegStatus(status))) m_configuration->StoreRoaming(status == 5);
      std::string msisdn;
      if (succeeded(m_callMonitor->GetMSISDN(msisdn))) m_configuration->StoreSIMMSISDN(msisdn.c_str());
    }
    std::string op;
    if (!m_callMonitor || !succeeded(m_callMonitor->GetOperatorMccMnc(op))) {
      RCSE_TRACE_TEXT(Method.c_str(), "No operator MccMnc available, use MccMnc from config");
      // Falls back to the code that OnSIMReady stored from the SIM; this is empty or old if no SIM
      // has reported yet.
      m_configuration->StoreOpMccMnc(m_configuration->GetMccMnc().c_str());
    } else if (op.size() > 1) {
      m_configuration->StoreOpMccMnc(op.c_str());
    }
  }
  bool tell = false;
  {
    std::lock_guard<std::mutex> hold(m_readinessLock);
    // Set even when the SIM is still missing, because OnSIMReady reads it later to announce
    // readiness itself. There is no test of m_ready, so with a SIM present readiness is told again
    // after each restart of the bearer monitor.
    m_bearerReported = true;
    if (m_simState.load() == 2) {
      m_ready = true;
      tell = true;
    }
  }
  if (tell && m_observer) m_observer->OnCapabilityMonitorReady(available != 0);
  RCSE_TRACE_EXIT(Method.c_str());
}

// Blanks the IMSI through a fired change and leaves the network code alone. State 1 makes the next
// OnSIMReady fire a change as well. m_ready is not taken back, so the observer gets no second
// readiness report when the SIM returns.
void RcseCapabilityMonitor::OnSIMRemoved() {
  static const std::string Method = method("OnSIMRemoved");
  RCSE_TRACE_ENTRY(Method.c_str());
  m_simState = 1;
  if (m_configuration) {
    RcseConfigurationInterface* copy = m_configuration->CloneCurrentConfiguration();
    if (copy) copy->StoreIMSI("");
    RCSE_TRACE_TEXT(Method.c_str(), "NO SIM eq. no IMSI");
    m_configuration->FireConfigurationChange(copy);
  }
  RCSE_TRACE_EXIT(Method.c_str());
}

// Runs on the bearer monitor's thread or on the thread that changes the WLAN usage setting. The
// new values go into a copy of the configuration that is then fired as a change, so the
// configuration's observers hear of them.
void RcseCapabilityMonitor::OnBearerChanged() {
  static const std::string Method = method("OnBearerChanged");
  RCSE_TRACE_ENTRY(Method.c_str());
  const int32_t bearer = m_bearerMonitor ? m_bearerMonitor->Bearer() : RcseBearerMonitor::kUndecided;
  if (m_configuration && (bearer == RcseBearerMonitor::kWlan || bearer == RcseBearerMonitor::kCellular ||
                          bearer == RcseBearerMonitor::kNoBearer)) {
    // WLAN activation ends before the observers hear of the new bearer.
    if (bearer != RcseBearerMonitor::kWlan) DeActivateWifi();
    RcseConfigurationInterface* copy = m_configuration->CloneCurrentConfiguration();
    if (copy) {
      if (bearer == RcseBearerMonitor::kWlan) {
        copy->StoreConnection(5);
        copy->StoreBearer(ERcseBearerWIFI);
        RCSE_TRACE_LINE(Method.c_str(), "Bearer changed to WIFI (" << copy->Bearer() << ")");
      } else if (bearer == RcseBearerMonitor::kCellular) {
        copy->StoreConnection(5);
        copy->StoreBearer(ERcseBearer3G);
        RCSE_TRACE_LINE(Method.c_str(), "Bearer changed to cellular (" << copy->Bearer() << ")");
      } else {
        // As at start-up, losing the connection sets it to 0 and keeps the last bearer in the
        // configuration.
        copy->StoreConnection(0);
        RCSE_TRACE_LINE(Method.c_str(), " Connection Lost (" << copy->Connection() << ")");
      }
    }
    m_configuration->FireConfigurationChange(copy);
  }
  RCSE_TRACE_EXIT(Method.c_str());
}

void RcseCapabilityMonitor::OnPacketDataAvailable(int32_t available) {
  RCSE_TRACE_LINE("RcseCapabilityMonitor::OnPacketDataAvailable", "Available=" << available);
  m_packetData = available != 0;
}

// Acts on status 2 (not roaming) and 5 (roaming); any other status leaves the stored values alone.
// Comparing with the configuration first means a repeated report fires no change and sends no
// record.
void RcseCapabilityMonitor::OnRegStatusChanged(int32_t status, int32_t cellularSystem) {
  static const std::string Method = method("OnRegStatusChanged");
  RCSE_TRACE_ENTRY(Method.c_str());
  if ((status == 2 || status == 5) && m_configuration) {
    const bool roaming = status == 5;
    if (m_configuration->Roaming() != roaming) {
      RcseConfigurationInterface* copy = m_configuration->CloneCurrentConfiguration();
      if (copy) {
        copy->StoreRoaming(roaming);
        RCSE_TRACE_LINE(Method.c_str(), "Roaming changed to (" << copy->Roaming() << ")");
      }
      m_configuration->FireConfigurationChange(copy);
      // Must follow the change: QueryRoaming reads the flag back from the configuration to choose
      // between record 1002 (roaming) and 1003. With status 5 and a stored false, the change sets
      // true and 1002 goes out.
      QueryRoaming();
    }
    if (m_configuration->GetCellularSystem() != cellularSystem) {
      // With WLAN as the stored bearer the new cellular type is noted quietly; with another bearer
      // it is fired as a change so that the observers react.
      if (m_configuration->Bearer() == ERcseBearerWIFI) {
        m_configuration->StoreCellularSystem(cellularSystem);
      } else {
        RcseConfigurationInterface* copy = m_configuration->CloneCurrentConfiguration();
        if (copy) copy->StoreCellularSystem(cellularSystem);
        RCSE_TRACE_LINE(Method.c_str(), "cellular type changed to (" << cellularSystem << ")");
        m_configuration->FireConfigurationChange(copy);
      }
    }
  }
  RCSE_TRACE_EXIT(Method.c_str());
}

void RcseCapabilityMonitor::OnEnteringFlightMode() {
  RCSE_TRACE_ENTRY("RcseCapabilityMonitor::OnEnteringFlightMode");
  m_flightMode = true;
  // Signing out is requested here, but leaving flight mode merely clears the flag:
  // OnExitingFlightMode asks for no new sign-in.
  if (RcseObserverServices* services = m_services.load()) services->RequestSignOut();
  RCSE_TRACE_EXIT("RcseCapabilityMonitor::OnEnteringFlightMode");
}

void RcseCapabilityMonitor::OnExitingFlightMode() {
  RCSE_TRACE_ENTRY("RcseCapabilityMonitor::OnExitingFlightMode");
  m_flightMode = false;
  RCSE_TRACE_EXIT("RcseCapabilityMonitor::OnExitingFlightMode");
}

void RcseCapabilityMonitor::OnConfigurationChanged(const RcseConfigurationSnapshot&) {
  RCSE_TRACE_ENTRY("RcseCapabilityMonitor::OnConfigurationChanged");
  RCSE_TRACE_EXIT("RcseCapabilityMonitor::OnConfigurationChanged");
}

void RcseCapabilityMonitor::OnRegistrationChanged(int32_t, int32_t newState) {
  // Kept for QueryServiceState, which reports it with a sign that tells whether there is a
  // connection.
  m_registration = newState;
  RCSE_TRACE_LINE("RcseCapabilityMonitor::OnRegistrationChanged", "SIP registration state is now " << newState);
}

// Goes by the bearer stored in the configuration, not by the bearer monitor's current value, and
// does nothing unless that is WLAN.
void RcseCapabilityMonitor::EnsureWifi() {
  if (!m_configuration || !m_wifi || m_configuration->Bearer() != ERcseBearerWIFI) return;
  m_wifi->Start();
}

int32_t RcseCapabilityMonitor::DeActivateWifi() { return m_wifi ? m_wifi->Stop() : 0; }

bool RcseCapabilityMonitor::HasPublisher() {
  std::lock_guard<std::mutex> hold(m_publisherLock);
  return m_publisher != nullptr;
}

void RcseCapabilityMonitor::RefreshConnectivity() {
  RCSE_TRACE_ENTRY("RcseCapabilityMonitor::RefreshConnectivity");
  if (m_bearerMonitor) m_bearerMonitor->RefreshConnectivity();
  RCSE_TRACE_EXIT("RcseCapabilityMonitor::RefreshConnectivity");
}

RcseCallStateInterface* RcseCapabilityMonitor::CallState() {
  return m_callMonitor ? m_callMonitor->CallState() : nullptr;
}

int32_t RcseCapabilityMonitor::HangUpCall() { return m_callMonitor ? m_callMonitor->HangUpCall() : 0; }

// ---------------------------------------------------------------------------
// Capabilities

int32_t RcseCapabilityMonitor::ToHostCap(uint32_t sdkBit) {
  // Matches one whole value, not a set: 0x18 equals no entry and gives 0, although 0x8 and 0x10
  // are both mapped. Sets go through ToHostCaps.
  for (const CapMapping& m : kMappings)
    if (m.sdk == sdkBit) return m.host;
  return 0;
}

// Converts a set bit by bit and drops what has no mapping. For example 0x1A holds 0x10, 0x8 and
// the unmapped 0x2, and becomes 0x8 | 0x4 = 0xC.
int32_t RcseCapabilityMonitor::ToHostCaps(uint32_t sdkCaps) {
  int32_t caps = 0;
  for (const CapMapping& m : kMappings)
    if (sdkCaps & m.sdk) caps |= ToHostCap(m.sdk);
  return caps;
}

uint32_t RcseCapabilityMonitor::ToNetCap(int32_t hostBit) {
  for (const CapMapping& m : kMappings)
    if (m.host == hostBit) return m.sdk;
  return 0;
}

// The reverse of ToHostCaps. For example 0x1C becomes 0x8 | 0x10 = 0x18, because application bit
// 0x10 has no counterpart.
uint32_t RcseCapabilityMonitor::ToNetCaps(int32_t hostCaps) {
  uint32_t caps = 0;
  for (const CapMapping& m : kMappings)
    if (hostCaps & m.host) caps |= ToNetCap(m.host);
  return caps;
}

// Gives the stored capabilities as they may be shown at this moment; m_myCaps itself is not
// changed, so the same value yields different answers during and after a call. Without a call
// monitor the stored value is returned unmasked.
int32_t RcseCapabilityMonitor::GetLocalCaps() {
  static const std::string Method = method("GetLocalCaps");
  const int32_t mine = m_myCaps.load();
  RcseCallStateInterface* call = CallState();
  if (!m_callMonitor) return mine;
  if (call && call->IsCallOngoing() && !call->IsConferenceCall()) {
    // 0x3ef removes bit 0x10 and keeps 0x4 and 0x8, the two that need a normal call. A stored 0x2D
    // stays 0x2D here.
    const int32_t caps = mine & 0x3ef;
    RCSE_TRACE_LINE(Method.c_str(), "Normal call connected, myCaps from stack:" << mine << " " << caps);
    return caps;
  }
  // 0x3e3 also removes 0x4 and 0x8, so a stored 0x2D becomes 0x21. Conference calls and a missing
  // call state end up here too.
  const int32_t caps = mine & 0x3e3;
  RCSE_TRACE_LINE(Method.c_str(), "Normal call not connected, myCaps from stack:" << mine << " " << caps);
  return caps;
}

// The meaning of caps depends on contact. With a contact it is the remote side's set and goes out
// in record 64 beside the local one; with null it is the local set itself and goes out alone in
// record 65.
void RcseCapabilityMonitor::OnCapsChanged(const char* contact, const char* numberText, int32_t caps) {
  IpcArgRecord record;
  if (contact) {
    record.SetCode(64);
    record.SetText3(contact);
    record.SetNumber15(GetLocalCaps());
    record.SetNumber16(caps);
    if (numberText) record.SetText11(numberText);
  } else {
    record.SetCode(65);
    record.SetNumber15(caps);
  }
  Send(record);
}

void RcseCapabilityMonitor::OnRemoteCaps(const char* contact, const char* numberText, uint32_t caps) {
  static const std::string Method = method("OnRemoteCaps");
  RCSE_TRACE_ENTRY(Method.c_str());
  const int32_t converted = ToHostCaps(caps);
  RCSE_TRACE_LINE(Method.c_str(), "local    caps = " << GetLocalCaps());
  RCSE_TRACE_LINE(Method.c_str(), "remote    caps = " << converted);
  OnCapsChanged(contact, numberText, converted);
  RCSE_TRACE_EXIT(Method.c_str());
}

void RcseCapabilityMonitor::OnNewCaps(const char* contact, const char* numberText, uint32_t caps) {
  RCSE_TRACE_ENTRY("RcseCapabilityMonitor::OnNewCaps");
  IpcArgRecord record;
  record.SetCode(1016);
  record.SetText3(contact);
  record.SetNumber15(GetLocalCaps());
  record.SetNumber16(ToHostCaps(caps));
  if (numberText) record.SetText11(numberText);
  Send(record);
  RCSE_TRACE_EXIT("RcseCapabilityMonitor::OnNewCaps");
}

// Takes the set the stack reports for this device, stores it in application bits and sends it on
// as record 65 after the call mask of GetLocalCaps.
void RcseCapabilityMonitor::OnLocalCapsChanged(uint32_t caps) {
  static const std::string Method = method("OnLocalCapsChanged");
  RCSE_TRACE_ENTRY(Method.c_str());
  RcseCallStateInterface* call = CallState();
  if (call && call->IsCallOngoing() && !call->IsConferenceCall() && m_configuration &&
      m_configuration->Bearer() >= ERcseBearer3G) {
    RCSE_TRACE_TEXT(Method.c_str(), "Call ongoing. Adding local caps CAP_VIDEO_SHARE and CAP_IMAGE_SHARE ");
    // These are SDK bits, so they must be added before the conversion: 0x40 becomes 0x58 and is
    // stored as 0x1 | 0x8 | 0x4 = 0xD. They remain in m_myCaps after the call, where GetLocalCaps
    // hides them until the next normal call.
    caps |= 0x8 | 0x10;
  }
  m_myCaps = ToHostCaps(caps);
  RCSE_TRACE_LINE(Method.c_str(), "local    caps (from stack) = " << m_myCaps.load());
  OnCapsChanged(nullptr, nullptr, GetLocalCaps());
  RCSE_TRACE_EXIT(Method.c_str());
}

// Handles the answer to a capability request in three steps: record 94 to the application,
// publication, and possibly the start of the proximity sensor. The record is sent for a failed
// request too, with -105 instead of 0 as its result.
void RcseCapabilityMonitor::OnCapsReceived(const char* contact, const char* numberText, uint32_t caps,
                                           bool success) {
  static const std::string Method = method("OnCapsReceived");
  RCSE_TRACE_ENTRY(Method.c_str());
  const int32_t converted = ToHostCaps(caps);
  IpcArgRecord record;
  record.SetCode(94);
  record.SetText3(contact);
  record.SetNumber16(converted);
  record.SetNumber15(GetLocalCaps());
  record.SetNumber7(success ? 0 : -105);
  if (numberText) record.SetText11(numberText);
  Send(record);
  {
    std::lock_guard<std::mutex> hold(m_publisherLock);
    // The publisher gets the SDK bits as they came, not the converted set used in the record. The
    // lock keeps the publisher alive until Publish returns.
    if (m_publisher) m_publisher->Publish(contact, static_cast<int32_t>(caps));
  }
  {
    // Decided under the lock the end of a call stops the sensor under: the
    // call model marks the call ended before it reports it, so a call that
    // ends meanwhile is either seen as ended here or stops the sensor
    // started here.
    std::lock_guard<std::mutex> hold(m_proximityLock);
    // The null buffer makes the check use the capabilities just received instead of looking them
    // up. A handle other than 0 means the sensor already runs, so a second answer during the same
    // call does not start it again.
    if (MustAdvertiseVideoSharing(contact, converted, nullptr) && m_proximityMonitor &&
        m_proximityMonitor->SensorHandle() == 0) {
      RCSE_TRACE_TEXT(Method.c_str(), "Starting proximity monitor");
      m_proximityMonitor->Start(contact);
    }
  }
  RCSE_TRACE_EXIT(Method.c_str());
}

// Records 96 and 97 mark the start and the end of a poll and carry nothing but their code.
void RcseCapabilityMonitor::OnPollStarted() {
  IpcArgRecord record;
  record.SetCode(96);
  Send(record);
}

void RcseCapabilityMonitor::OnPollEnded() {
  IpcArgRecord record;
  record.SetCode(97);
  Send(record);
}

// For a contact this only starts a discovery and sends no record itself. Null asks for the local
// set, which is answered at once with record 65, though likewise only while the stack services are
// there.
void RcseCapabilityMonitor::QueryCaps(const char* contact) {
  static const std::string Method = method("QueryCaps");
  RCSE_TRACE_ENTRY(Method.c_str());
  RcseObserverServices* services = m_services.load();
  if (services) {
    if (contact) {
      RCSE_TRACE_LINE(Method.c_str(), "Getting remote caps:" << contact << "<eof>");
      services->DiscoverRcseServices(contact);
    } else {
      RCSE_TRACE_TEXT(Method.c_str(), "Getting local caps");
      OnCapsChanged(nullptr, nullptr, GetLocalCaps());
    }
  }
  RCSE_TRACE_EXIT(Method.c_str());
}

// Answers at once from what the services currently hold for the contact, without starting a
// discovery. A null contact is ignored here, unlike in QueryCaps.
void RcseCapabilityMonitor::GetCurrentCaps(const char* contact) {
  static const std::string Method = method("GetCurrentCaps");
  RCSE_TRACE_ENTRY(Method.c_str());
  RcseObserverServices* services = m_services.load();
  if (services && contact) {
    NumberText number;
    const uint32_t sdk = services->GetCurrentRcseServices(contact, number.text);
    const int32_t caps = ToHostCaps(sdk);
    RCSE_TRACE_LINE(Method.c_str(), "Contact " << contact << " caps are " << caps << " (ST:" << sdk << ")");
    OnCapsChanged(contact, number.get(), caps);
  }
  RCSE_TRACE_EXIT(Method.c_str());
}

// Splits a list at the character 0x03 and skips empty items, so doubled or trailing separators do
// no harm. The loop needs at least two characters: a single character left at the end is dropped,
// while one followed by a separator is kept.
std::vector<std::string> RcseCapabilityMonitor::Contacts(const char* list) {
  std::vector<std::string> contacts;
  if (!list) return contacts;
  std::string_view rest(list);
  while (rest.size() >= 2) {
    const size_t end = rest.find('\x03');
    // Without a further separator end is npos and substr takes the whole rest, which is then the
    // last item.
    const std::string_view item = rest.substr(0, end);
    if (!item.empty()) contacts.emplace_back(item);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return contacts;
}

// Hands over the contacts one by one without committing, tells the application their capabilities,
// and then commits once for the whole list if something changed.
void RcseCapabilityMonitor::ContactsAdded(const char* contacts) {
  static const std::string Method = method("ContactsAdded");
  RCSE_TRACE_ENTRY(Method.c_str());
  RcseObserverServices* services = m_services.load();
  if (services) {
    int32_t changed = 0;
    const std::vector<std::string> list = Contacts(contacts);
    for (const std::string& contact : list) services->OnContactAdded(contact.c_str(), &changed, false);
    OnMassCapabilityNotify(list);
    // The services are looked up again because the stack may have gone while the list was
    // processed. A disabled service or an unchanged list needs no commit.
    if (m_configuration && m_configuration->Enabled() && m_services.load() && changed) {
      RCSE_TRACE_TEXT(Method.c_str(), "commit");
      // A null contact with true as the last argument is the commit; the calls in the loop pass
      // false.
      services->OnContactAdded(nullptr, &changed, true);
    }
  }
  RCSE_TRACE_EXIT(Method.c_str());
}

// Same pattern as ContactsAdded, but no gainer or loser events are sent for deleted contacts.
void RcseCapabilityMonitor::ContactsDeleted(const char* contacts) {
  static const std::string Method = method("ContactsDeleted");
  RCSE_TRACE_ENTRY(Method.c_str());
  RcseObserverServices* services = m_services.load();
  if (services) {
    int32_t changed = 0;
    for (const std::string& contact : Contacts(contacts)) services->OnContactDeleted(contact.c_str(), &changed, false);
    if (m_configuration && m_configuration->Enabled() && m_services.load() && changed) {
      RCSE_TRACE_TEXT(Method.c_str(), "commit");
      services->OnContactDeleted(nullptr, &changed, true);
    }
  }
  RCSE_TRACE_EXIT(Method.c_str());
}

// Sorts the contacts by whether the services know any capability for them: some give a gainer
// (record 81), none a loser (record 80). Both lists hold a contact followed by its number text,
// and are sent in as many events as the limits of IpcTokenList require.
void RcseCapabilityMonitor::OnMassCapabilityNotify(const std::vector<std::string>& contacts) {
  static const std::string Method = method("OnMassCapabilityNotify");
  RcseObserverServices* services = m_services.load();
  if (!services) return;
  RCSE_TRACE_TEXT(Method.c_str(), "notify pending capability loosers/gainers");
  std::vector<std::string> losers;
  std::vector<std::string> gainers;
  // Counts what the list will need as text, starting with the terminator; each item adds its
  // length plus one. A contact of 12 bytes with a number text of 11 adds 25, taking an empty list
  // from 1 to 26.
  size_t loserBytes = 1;  // the terminator
  size_t gainerBytes = 1;
  for (const std::string& contact : contacts) {
    // A contact too long for a list item cannot be sent (and is never cut).
    if (contact.size() > IpcTokenList::kMaxItem) {
      RCSE_TRACE_LINE(Method.c_str(), "contact of " << contact.size() << " bytes left out");
      continue;
    }
    NumberText number;
    const uint32_t sdk = services->GetCurrentRcseServices(contact.c_str(), number.text);
    const std::string numberText = number.get();
    // References, so the code below updates the chosen list and its byte count in place.
    std::vector<std::string>& list = sdk != 0 ? gainers : losers;
    size_t& bytes = sdk != 0 ? gainerBytes : loserBytes;
    RCSE_TRACE_LINE(Method.c_str(), (sdk != 0 ? "Added gainer " : "Added loser ") << contact);
    // Items are never cut: a pair that would not fit goes into the next
    // event.
    const size_t pair = contact.size() + 1 + numberText.size() + 1;
    // An empty list is never flushed, which avoids sending an event without contacts; the pair is
    // then added to it whatever its size.
    if (!list.empty() && bytes + pair > IpcTokenList::kCapacity) {
      SendContactListEvent(sdk != 0 ? 81 : 80, list);
      list.clear();
      bytes = 1;
    }
    list.push_back(contact);
    // Added even when empty, so contacts and number texts keep alternating in the list.
    list.push_back(numberText);
    bytes += pair;
    // This is the limit on items, two per contact, beside the limit on bytes above. A full list is
    // sent right away, so the next contact starts a new one.
    if (gainers.size() >= IpcTokenList::kMaxItems) {
      SendContactListEvent(81, gainers);
      gainers.clear();
      gainerBytes = 1;
    }
    if (losers.size() >= IpcTokenList::kMaxItems) {
      SendContactListEvent(80, losers);
      losers.clear();
      loserBytes = 1;
    }
  }
  // Sends what is left below the limits; gainers go before losers.
  if (!gainers.empty()) SendContactListEvent(81, gainers);
  if (!losers.empty()) SendContactListEvent(80, losers);
}

void RcseCapabilityMonitor::SendContactListEvent(int32_t code, const std::vector<std::string>& items) {
  // Declared before the record, so the list still exists while the record that was given its text
  // address is sent and destroyed.
  IpcTokenList list;
  for (const std::string& item : items) list.Add(item.c_str());
  IpcArgRecord record;
  record.SetCode(code);
  record.SetNumber15(GetLocalCaps());
  record.SetList25(list.TextAddress());
  Send(record);
}

// ---------------------------------------------------------------------------
// Calls

void RcseCapabilityMonitor::OnCallReport(RcseObserverServices* services, int32_t code, const char* number,
                                         int32_t callId, int32_t status, int32_t direction, bool conference) {
  static const std::string Method = method("OnCallReport");
  // Runs for the start and the end of a call, so OnObjectNotDetected counts its advertisements for
  // each call afresh.
  m_advertisements = 0;
  NumberText buffer;
  // Called for the number text it writes into the buffer; the capabilities it returns are not
  // needed here.
  services->GetCurrentRcseServices(number, buffer.text);
  RCSE_TRACE_LINE(Method.c_str(), "Is conference call = " << conference);
  services->DiscoverRcseVideoSharing(number, CallState(), m_configuration ? m_configuration->Bearer() : 0);
  OnCallStateChanged(code, buffer.get(), callId, status, direction, true);
}

void RcseCapabilityMonitor::OnCallConnected(const char* number, int32_t callId, int32_t status, int32_t direction,
                                            bool conference) {
  RCSE_TRACE_ENTRY("RcseCapabilityMonitor::OnCallConnected");
  // Without stack services no call record is sent; the application can still ask through
  // QueryCallState, which works without them.
  if (RcseObserverServices* services = m_services.load())
    OnCallReport(services, 85, number, callId, status, direction, conference);
  RCSE_TRACE_EXIT("RcseCapabilityMonitor::OnCallConnected");
}

void RcseCapabilityMonitor::OnCallDisconnected(const char* number, int32_t callId, int32_t status,
                                               int32_t direction, bool, bool conference) {
  static const std::string Method = method("OnCallDisconnected");
  RCSE_TRACE_ENTRY(Method.c_str());
  {
    // Also when the stack side has gone meanwhile: a sensor left open would
    // stay on after the call and keep this call's party for the next one.
    std::lock_guard<std::mutex> hold(m_proximityLock);
    if (m_proximityMonitor && m_proximityMonitor->SensorHandle() != 0) {
      RCSE_TRACE_TEXT(Method.c_str(), "Stopping Proximity Monitor");
      m_proximityMonitor->Stop();
    }
  }
  if (RcseObserverServices* services = m_services.load())
    OnCallReport(services, 86, number, callId, status, direction, conference);
  RCSE_TRACE_EXIT(Method.c_str());
}

// Builds the call record shared by live reports (85 connected, 86 ended) and by QueryCallState.
// The caller passes withTime as false for a mere query, because the current time would not be the
// time of the call event.
void RcseCapabilityMonitor::OnCallStateChanged(int32_t code, const char* numberText, int32_t callId, int32_t status,
                                               int32_t direction, bool withTime) {
  static const std::string Method = method("OnCallStateChanged");
  RCSE_TRACE_LINE(Method.c_str(), "Call id        = " << callId);
  RCSE_TRACE_LINE(Method.c_str(), "Call status    = " << status);
  RCSE_TRACE_LINE(Method.c_str(), "Call direction = " << direction);
  IpcArgRecord record;
  record.SetCode(code);
  if (numberText) record.SetText3(numberText);
  record.SetNumber18(callId);
  // Status and direction are shifted into ranges of their own: status 3 is sent as 203 and
  // direction 1 as 211. QueryServiceState uses the same offsets.
  record.SetNumber20(status + 200);
  record.SetNumber21(direction + 210);
  char now[22];
  // If the time cannot be had or is empty, the record goes out without that field.
  if (withTime && RcseUtil::CurrentTimeString(now) && now[0]) {
    RCSE_TRACE_LINE(Method.c_str(), "Set curr time str:" << now);
    record.SetText12(now);
  }
  Send(record);
}

// Reports the present call on request, as 85 during a call and 86 otherwise. With no call state
// object the id is 0 and status and direction go out as 200 and 210.
void RcseCapabilityMonitor::QueryCallState() {
  static const std::string Method = method("QueryCallState");
  RCSE_TRACE_ENTRY(Method.c_str());
  RcseCallStateInterface* call = CallState();
  const bool ongoing = call && call->IsCallOngoing();
  const std::string current = call ? call->CurrentPhoneNumber() : std::string();
  NumberText buffer;
  RcseObserverServices* services = m_services.load();
  if (services) services->GetCurrentRcseServices(current.c_str(), buffer.text);
  const int32_t direction = call ? call->CurrentDirection() : 0;
  const int32_t status = call ? call->CurrentStatus() : 0;
  const int32_t id = call ? call->CurrentCallId() : 0;
  const char* number = nullptr;
  // During a call the services' form of the number is preferred, and the call's own number is used
  // when there are no services. Outside a call the pointer stays null and the record carries no
  // number.
  if (ongoing) number = services ? buffer.get() : current.c_str();
  OnCallStateChanged(ongoing ? 85 : 86, number, id, status, direction, false);
  RCSE_TRACE_EXIT(Method.c_str());
}

// True when a call is going on, it is no conference, and both sides share at least one of image,
// video or location sharing. Passing -1 with a buffer asks the method to look up the contact's
// capabilities and leaves the number text in the buffer; other values are used as given.
bool RcseCapabilityMonitor::MustAdvertiseVideoSharing(const char* contact, int32_t contactCaps, char* numberText) {
  static const std::string Method = method("MustAdvertiseVideoSharing");
  if (contactCaps == -1 && numberText) {
    RcseObserverServices* services = m_services.load();
    // Without services the capabilities count as 0, so the answer is false.
    contactCaps = services ? ToHostCaps(services->GetCurrentRcseServices(contact, numberText)) : 0;
    numberText[kNumberText - 1] = '\0';
  }
  // Already masked for the call state, so outside a normal call bits 0x4 and 0x8 cannot match.
  const int32_t own = GetLocalCaps();
  RcseCallStateInterface* call = CallState();
  const bool ongoing = call && call->IsCallOngoing();
  const bool conference = call && call->IsConferenceCall();
  const std::string current = call ? call->CurrentPhoneNumber() : std::string();
  const bool both = ((contactCaps & own & kImageShare) != 0) || ((contactCaps & own & kVideoShare) != 0) ||
                    ((contactCaps & own & kLocationShare) != 0);
  const bool must = ongoing && !conference && both;
  RCSE_TRACE_LINE(Method.c_str(), "remote caps for " << text(contact) << " are " << contactCaps);
  RCSE_TRACE_LINE(Method.c_str(), "local caps are " << own);
  RCSE_TRACE_LINE(Method.c_str(), (ongoing ? "in call with " : "NO call with ") << current);
  RCSE_TRACE_LINE(Method.c_str(), (conference ? "is " : "is NOT ") << "conference call");
  RCSE_TRACE_LINE(Method.c_str(), "VS or Location share " << (must ? "must be " : "must NOT be ") << "advertised");
  return must;
}

void RcseCapabilityMonitor::OnObjectDetected() {
  RCSE_TRACE_ENTRY("RcseCapabilityMonitor::OnObjectDetected");
  RCSE_TRACE_EXIT("RcseCapabilityMonitor::OnObjectDetected");
}

// Called when nothing is near the sensor any more. It sends record 87 to offer sharing, unless the
// limit for the call is reached, video sharing is already active, or the two sides lack a common
// capability.
void RcseCapabilityMonitor::OnObjectNotDetected(const char* remote) {
  static const std::string Method = method("OnObjectNotDetected");
  RCSE_TRACE_ENTRY(Method.c_str());
  if (!m_services.load()) return;
  // The limit is 3 without a configuration. The cast makes the comparison unsigned, so a setting
  // of -1 would become 4294967295 and in effect lift the limit.
  const uint32_t limit =
      static_cast<uint32_t>(m_configuration ? m_configuration->GetMaxToastAdvertisementPerCall() : 3);
  // With a limit of 3 the counts 0, 1 and 2 pass and the fourth attempt is ignored, until
  // OnCallReport sets the count back to 0.
  if (m_advertisements.load() >= limit) {
    RCSE_TRACE_TEXT(Method.c_str(), "Max advertisement count reached for this call, ignore");
    return;
  }
  RcseVsCommands* vs = m_vsCommands.load();
  if (vs && vs->IsVsActive()) {
    RCSE_TRACE_TEXT(Method.c_str(), "VS active, ignore");
    return;
  }
  NumberText buffer;
  // The -1 makes the check look up the remote's capabilities and fill the buffer, whose number
  // text goes into the record below.
  if (MustAdvertiseVideoSharing(remote, -1, buffer.text)) {
    RCSE_TRACE_TEXT(Method.c_str(), "remote and local has required caps for VS/IS");
    // Counted only when a record is really sent, so refused attempts do not use up the limit.
    ++m_advertisements;
    IpcArgRecord record;
    record.SetCode(87);
    record.SetText3(buffer.get());
    Send(record);
  } else {
    RCSE_TRACE_TEXT(Method.c_str(), "remote or local does not have caps for VS/IS");
  }
  RCSE_TRACE_EXIT(Method.c_str());
}

// ---------------------------------------------------------------------------
// Service state

void RcseCapabilityMonitor::OnServiceReady() {
  static const std::string Method = method("OnServiceReady");
  RCSE_TRACE_ENTRY(Method.c_str());
  // Decides which record goes out: 100 with the IMSI when a SIM is present, or 1001 through
  // OnServiceNotReady when the IMSI is empty or there is no configuration.
  const std::string imsi = m_configuration ? m_configuration->Imsi() : std::string();
  if (m_configuration) m_configuration->WriteConfiguration();
  RCSE_TRACE_LINE(Method.c_str(), "SIM is " << (imsi.empty() ? "NOT present" : "present"));
  if (imsi.empty()) {
    OnServiceNotReady();
  } else {
    IpcArgRecord record;
    record.SetCode(100);
    record.SetText23(imsi.c_str());
    Send(record);
  }
  RCSE_TRACE_EXIT(Method.c_str());
}

void RcseCapabilityMonitor::OnServiceNotReady() {
  IpcArgRecord record;
  record.SetCode(1001);
  Send(record);
}

void RcseCapabilityMonitor::OnRoaming() {
  IpcArgRecord record;
  record.SetCode(1002);
  Send(record);
}

void RcseCapabilityMonitor::OnNotRoaming() {
  IpcArgRecord record;
  record.SetCode(1003);
  Send(record);
}

// Sends the stored roaming state as record 1002 or 1003; a missing configuration counts as not
// roaming. Used for the application's question and, after a change, by OnRegStatusChanged.
void RcseCapabilityMonitor::QueryRoaming() {
  static const std::string Method = method("QueryRoaming");
  RCSE_TRACE_ENTRY(Method.c_str());
  const bool roaming = m_configuration && m_configuration->Roaming();
  RCSE_TRACE_LINE(Method.c_str(), "roaming: " << roaming);
  if (roaming)
    OnRoaming();
  else
    OnNotRoaming();
  RCSE_TRACE_EXIT(Method.c_str());
}

// Collects call, SIM, registration and capability state into one record, 1005. Missing objects
// give zeros and empty texts, so an answer goes out in any case, even before the stack is
// initialized.
void RcseCapabilityMonitor::QueryServiceState() {
  static const std::string Method = method("QueryServiceState");
  RCSE_TRACE_ENTRY(Method.c_str());
  RcseCallStateInterface* call = CallState();
  const bool ongoing = call && call->IsCallOngoing();
  const std::string current = call ? call->CurrentPhoneNumber() : std::string();
  const int32_t status = call ? call->CurrentStatus() : 0;
  const int32_t direction = call ? call->CurrentDirection() : 0;
  const int32_t id = call ? call->CurrentCallId() : 0;
  const std::string imsi = m_configuration ? m_configuration->Imsi() : std::string();
  const std::string msisdn = m_configuration ? m_configuration->Msisdn() : std::string();
  const bool roaming = m_configuration && m_configuration->Roaming();
  const int32_t connection = m_configuration ? m_configuration->Connection() : 0;
  const int32_t registration = m_registration.load();
  // One number carries two facts: its size is the registration state and its sign the connection.
  // State 2 is sent as 2 while the connection is 5, the value the bearer callbacks store for WLAN
  // and cellular, and as -2 otherwise. For state 0 the two cases look the same.
  const int32_t value = connection == 5 ? registration : -registration;
  const int32_t local = GetLocalCaps();
  RCSE_TRACE_TEXT(Method.c_str(), "The state");
  RCSE_TRACE_LINE(Method.c_str(), "  IMSI           = " << imsi);
  RCSE_TRACE_LINE(Method.c_str(), "  local caps     = " << local);
  RCSE_TRACE_LINE(Method.c_str(), "  in call with   = " << (ongoing ? current : std::string("no one")));
  RCSE_TRACE_LINE(Method.c_str(), "  call status    = " << status);
  RCSE_TRACE_LINE(Method.c_str(), "  call direction = " << direction);
  RCSE_TRACE_LINE(Method.c_str(), "  roaming        = " << roaming);
  RCSE_TRACE_LINE(Method.c_str(), "  sip reg state  = " << registration);
  RCSE_TRACE_LINE(Method.c_str(), "  connection     = " << connection);
  RCSE_TRACE_LINE(Method.c_str(), "  status         = " << value);
  RCSE_TRACE_LINE(Method.c_str(), "  msisdn     = " << msisdn);
  IpcArgRecord record;
  record.SetCode(1005);
  record.SetText23(imsi.c_str());
  record.SetNumber15(local);
  record.SetNumber20(status + 200);
  record.SetNumber21(direction + 210);
  record.SetNumber14(roaming ? 1 : 0);
  record.SetNumber7(value);
  record.SetNumber18(id);
  // Only the value "*" is passed on; an actual number is traced but not put into the record.
  if (msisdn == "*") record.SetText11("*");
  NumberText buffer;
  RcseObserverServices* services = m_services.load();
  // The remote side's fields are filled during a call alone and need the services for the number
  // text.
  if (ongoing && services) {
    const uint32_t sdk = services->GetCurrentRcseServices(current.c_str(), buffer.text);
    const int32_t caps = ToHostCaps(sdk);
    RCSE_TRACE_LINE(Method.c_str(), "Contact " << current << "(" << buffer.get() << ") caps are " << caps << " (ST:" << sdk
                                       << ")");
    // Left out when the services know nothing about the contact, so the field's absence differs
    // from a set that converts to 0. The number text is set in both cases.
    if (sdk != 0) record.SetNumber16(caps);
    record.SetText3(buffer.get());
  }
  Send(record);
  RCSE_TRACE_EXIT(Method.c_str());
}

// ---------------------------------------------------------------------------
// SMS, one-time password, configuration requests

void RcseCapabilityMonitor::OnSMSReceived(const char* originator) {
  static const std::string Method = method("OnSMSReceived");
  RCSE_TRACE_ENTRY(Method.c_str());
  RcseObserverServices* services = m_services.load();
  if (services) {
    RCSE_TRACE_LINE(Method.c_str(), "Remote = " << text(originator));
    NumberText buffer;
    // A message from someone without known capabilities starts a discovery; a sender already known
    // to have some causes no network request.
    if (services->GetCurrentRcseServices(originator, buffer.text) == 0) services->DiscoverRcseServices(originator);
  }
  RCSE_TRACE_EXIT(Method.c_str());
}

// Returns 1 when the password was new and a configuration change was fired, and 0 when it was
// ignored: no stack or configuration, wrong port, or the password already stored.
int32_t RcseCapabilityMonitor::OnOTPReceived(const char* otp, uint32_t port) {
  static const std::string Method = method("OnOTPReceived");
  RCSE_TRACE_ENTRY(Method.c_str());
  // The password itself is a secret: only its length is traced.
  const std::string value = text(otp);
  RCSE_TRACE_LINE(Method.c_str(), "Passwd = (set, " << value.size() << " bytes)");
  RCSE_TRACE_LINE(Method.c_str(), "port = " << port);
  if (!m_services.load() || !m_configuration) return 0;
  // The port counts only when the configuration asks for the check; otherwise a password is
  // accepted from any port.
  if (m_configuration->GetValidateSMSPort() && port != static_cast<uint32_t>(kOtpPort)) return 0;
  // A message delivered twice must not fire a second change. A null password was turned into empty
  // text above, so it is ignored too when none is stored.
  if (value == m_configuration->Otp()) return 0;
  RcseConfigurationInterface* copy = m_configuration->CloneCurrentConfiguration();
  if (copy) {
    copy->StoreOTP(value.c_str());
    RCSE_TRACE_LINE(Method.c_str(), "new OTP is (set, " << copy->Otp().size() << " bytes)");
  }
  m_configuration->FireConfigurationChange(copy);
  RCSE_TRACE_EXIT(Method.c_str());
  return 1;
}

void RcseCapabilityMonitor::OnFirstConfigurationRequested(const char* imsi) {
  static const std::string Method = method("OnFirstConfigurationRequested");
  RCSE_TRACE_LINE(Method.c_str(), "IMSI = " << text(imsi));
  RcseObserverServices* services = m_services.load();
  // Provisioning starts only if the request names the IMSI in the current configuration. The null
  // test must come before the comparison, since a std::string cannot be compared with a null
  // pointer.
  if (services && m_configuration && imsi && m_configuration->Imsi() == imsi)
    services->RequestProvisioning(nullptr, true);
}

void RcseCapabilityMonitor::OnReConfigurationRequested(const char* privateIdentity) {
  static const std::string Method = method("OnReConfigurationRequested");
  RCSE_TRACE_LINE(Method.c_str(), "IMPI = " << text(privateIdentity));
  // Unlike a first configuration request, the identity is not compared with the configuration but
  // handed on for the services to use.
  if (RcseObserverServices* services = m_services.load()) services->RequestProvisioning(privateIdentity, true);
}

void RcseCapabilityMonitor::NotifyWindowStatus(const char* contact, int32_t code) {
  RCSE_TRACE_ENTRY("RcseCapabilityMonitor::NotifyWindowStatus");
  if (RcseObserverServices* services = m_services.load()) services->OnNotifyWindowStatus(contact, code);
  RCSE_TRACE_EXIT("RcseCapabilityMonitor::NotifyWindowStatus");
}
