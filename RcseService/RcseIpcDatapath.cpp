/*
 * Joins the service to the application bridge in both directions. Commands enter through the
 * uplink and are passed to the registered observers; events leave through
 * RcseIpcCommandEvent::Enqueue, which encodes them, asks the installed gate and writes to the
 * downlink by one of two routes. Open has to create the bridge objects, or UseDownlink supply a
 * downlink, before a write can succeed. One lock guards the observer list and the bridge pointers,
 * but observers are called, data is sent and bridge objects are destroyed outside it, because a
 * command in progress may call back into the datapath.
 */
#include "RcseService/RcseIpcDatapath.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "RcseService/RcseTrace.h"

namespace {

// Not owned. While it is null, Enqueue writes nothing.
std::atomic<RcseEventGate*> g_gate{nullptr};

// Set while this thread is inside a call of the bridge into the datapath:
// the uplink that runs it must not be destroyed from there.
thread_local int t_bridgeDepth = 0;

// A counter and not a flag, so that a nested call does not end the mark of the outer one. The
// destructor lowers it even when an observer throws.
struct BridgeCall {
  BridgeCall() { ++t_bridgeDepth; }
  ~BridgeCall() { --t_bridgeDepth; }
};

}  // namespace

RcseEventGate* RcseEventGate::Installed() { return g_gate.load(std::memory_order_acquire); }
void RcseEventGate::Install(RcseEventGate* gate) { g_gate.store(gate, std::memory_order_release); }

// Built on the first call; the language makes that initialisation thread-safe.
RcseIpcDatapath& RcseIpcDatapath::GetInstance() {
  static RcseIpcDatapath instance;
  return instance;
}

RcseIpcDatapath::RcseIpcDatapath() {
  SAL::MutexLock guard(m_lock);
  // Room for ten observers up front, not a limit.
  m_observers.reserve(10);
}

RcseIpcDatapath::~RcseIpcDatapath() { Close(); }

// May be called repeatedly: an observer already registered is not added twice, a null one is
// ignored, and only missing bridge objects are created.
bool RcseIpcDatapath::Open(IPenlarkUplinkObserver* observer) {
  RCSE_TRACE_ENTRY("RcseIpcDatapath::Open");
  bool needUplink = false;
  bool needDownlink = false;
  {
    SAL::MutexLock guard(m_lock);
    if (observer && std::find(m_observers.begin(), m_observers.end(), observer) == m_observers.end()) {
      m_observers.push_back(observer);
    }
    // These two are only a first look, since the lock is released before the objects are made; the
    // pointers are tested again before anything is stored.
    needUplink = !m_uplink;
    needDownlink = !m_downlink;
  }
  // The bridge objects are made outside the lock: the uplink takes the
  // bridge's observer lock, under which commands come in and ask for ours.
  std::unique_ptr<CPenlarkUplinkImpl> uplink;
  std::shared_ptr<CPenlarkDownlinkImpl> downlink;
  if (needUplink) {
    RCSE_TRACE_TEXT("RcseIpcDatapath::Open", "Create uplink");
    uplink = std::make_unique<CPenlarkUplinkImpl>(this);
    RCSE_TRACE_TEXT("RcseIpcDatapath::Open", "Created uplink");
  }
  if (needDownlink) {
    RCSE_TRACE_TEXT("RcseIpcDatapath::Open", "Create downlink");
    downlink = std::make_shared<CPenlarkDownlinkImpl>();
    RCSE_TRACE_TEXT("RcseIpcDatapath::Open", "Created downlink");
  }
  IPenlarkUplinkMediaObserver* media = nullptr;
  CPenlarkUplinkImpl* installed = nullptr;
  {
    SAL::MutexLock guard(m_lock);
    // If two threads both saw no uplink, the first to get here stores its own; the second finds
    // m_uplink set and keeps its object in the local pointer, to be destroyed after the lock is
    // released.
    if (uplink && !m_uplink) {
      m_uplink = std::move(uplink);
      installed = m_uplink.get();
      // Close does not clear the media observer, so one set for an earlier uplink is handed on to
      // the new one.
      media = m_mediaObserver;
    }
    if (downlink && !m_downlink) m_downlink = std::move(downlink);
  }
  if (installed && media) installed->SetMediaObserver(media);
  // A bridge object made by a concurrent Open that came second goes here.
  uplink.reset();
  downlink.reset();
  RCSE_TRACE_EXIT("RcseIpcDatapath::Open");
  return true;
}

void RcseIpcDatapath::DeregisterObserver(IPenlarkUplinkObserver* observer) {
  RCSE_TRACE_ENTRY("RcseIpcDatapath::DeregisterObserver");
  {
    SAL::MutexLock guard(m_lock);
    auto it = std::find(m_observers.begin(), m_observers.end(), observer);
    if (observer && it != m_observers.end()) m_observers.erase(it);
  }
  RCSE_TRACE_EXIT("RcseIpcDatapath::DeregisterObserver");
}

// Called from within a bridge call on the same thread, it only removes the observers and leaves
// both bridge objects in place: destroying the uplink waits for the command in progress, which
// would be this very call. A later Close from outside a bridge call takes them down, and a later
// Open creates new ones.
void RcseIpcDatapath::Close() {
  RCSE_TRACE_ENTRY("RcseIpcDatapath::Close");
  std::unique_ptr<CPenlarkUplinkImpl> uplink;
  std::shared_ptr<CPenlarkDownlinkImpl> downlink;
  {
    SAL::MutexLock guard(m_lock);
    m_observers.clear();
    if (t_bridgeDepth == 0) {
      uplink = std::move(m_uplink);
      downlink = std::move(m_downlink);
    }
  }
  // Outside the lock: the uplink waits for a command in progress, and that
  // command may be asking the datapath for something.
  uplink.reset();
  downlink.reset();
  RCSE_TRACE_EXIT("RcseIpcDatapath::Close");
}

// Callers iterate over a copy, so an observer can register, deregister or close from its callback
// without disturbing the loop or meeting a held lock. The copy holds plain pointers: an observer
// removed meanwhile can still be called from it and must live until that call is over.
std::vector<IPenlarkUplinkObserver*> RcseIpcDatapath::Snapshot() {
  SAL::MutexLock guard(m_lock);
  return m_observers;
}

// The shared pointer returned keeps the downlink alive through a send, even if Close or
// UseDownlink replaces it meanwhile.
std::shared_ptr<CPenlarkDownlinkImpl> RcseIpcDatapath::Downlink() {
  SAL::MutexLock guard(m_lock);
  return m_downlink;
}

void RcseIpcDatapath::DataReceived(CRcseRpcData& data) {
  BridgeCall inBridge;
  RCSE_TRACE_ENTRY("RcseIpcDatapath::DataReceived");
  // The start command is handled here alone and never reaches the observers; every other command
  // goes to them in the order of registration.
  if (data.CommandName() == StartCommand) {
    RCSE_TRACE_TEXT("RcseIpcDatapath::DataReceived", "Start command from client, reset downlink");
    if (std::shared_ptr<CPenlarkDownlinkImpl> downlink = Downlink()) downlink->Reset();
    RCSE_TRACE_TEXT("RcseIpcDatapath::DataReceived", "Reset downlink done");
  } else {
    for (IPenlarkUplinkObserver* observer : Snapshot()) observer->DataReceived(data);
  }
  RCSE_TRACE_EXIT("RcseIpcDatapath::DataReceived");
}

void RcseIpcDatapath::ClientConnected() {
  BridgeCall inBridge;
  for (IPenlarkUplinkObserver* observer : Snapshot()) observer->ClientConnected();
}

void RcseIpcDatapath::ClientDisconnected() {
  BridgeCall inBridge;
  for (IPenlarkUplinkObserver* observer : Snapshot()) observer->ClientDisconnected();
}

// False without a downlink or when the send returns a negative value; 0 counts as written.
bool RcseIpcDatapath::Write(uint32_t code, const uint8_t* bytes, uint32_t length) {
  RCSE_TRACE_ENTRY("RcseIpcDatapath::Write");
  const std::shared_ptr<CPenlarkDownlinkImpl> downlink = Downlink();
  const bool written = downlink && downlink->SendData(code, bytes, length) >= 0;
  RCSE_TRACE_EXIT("RcseIpcDatapath::Write");
  return written;
}

bool RcseIpcDatapath::WriteToOba(uint32_t code, const uint8_t* bytes, uint32_t length) {
  RCSE_TRACE_ENTRY("RcseIpcDatapath::WriteToOba");
  const std::shared_ptr<CPenlarkDownlinkImpl> downlink = Downlink();
  const bool written = downlink && downlink->SendDataToOba(code, bytes, length) >= 0;
  RCSE_TRACE_EXIT("RcseIpcDatapath::WriteToOba");
  return written;
}

bool RcseIpcDatapath::WriteMedia(const uint8_t* bytes, uint32_t length) {
  RCSE_TRACE_ENTRY("RcseIpcDatapath::WriteMedia");
  const std::shared_ptr<CPenlarkDownlinkImpl> downlink = Downlink();
  // The checks run from left to right: without a downlink the foreground is not asked, and with
  // the application in the background no media is sent.
  const bool written = downlink && IsAppAtForeground() && downlink->SendMedia(bytes, length) >= 0;
  RCSE_TRACE_EXIT("RcseIpcDatapath::WriteMedia");
  return written;
}

// The result alone cannot tell "not installed" from "could not ask"; answered does.
// RcseHubWatcher::IsOneAlive relies on it to count only real misses.
bool RcseIpcDatapath::IsAppInstalled(const char16_t* appId, bool* answered) {
  RCSE_TRACE_ENTRY("RcseIpcDatapath::IsAppInstalled");
  bool installed = false;
  if (answered) *answered = false;
  if (const std::shared_ptr<CPenlarkDownlinkImpl> downlink = Downlink()) {
    uint32_t answer = 0;
    // Only a completed call answers. A positive status is the RPC run
    // time's failure (the agent or the application restarting) or the
    // procedure's own error: the application was not asked, or could not
    // tell, and 0 in the answer means nothing.
    if (downlink->IsAppInstalled(appId, answer) == 0) {
      RCSE_TRACE_LINE("RcseIpcDatapath::IsAppInstalled", "Installation res: " << answer);
      // Only 1 means installed; any other value of a completed call is an answer "not installed".
      installed = answer == 1;
      if (answered) *answered = true;
    }
  }
  RCSE_TRACE_EXIT("RcseIpcDatapath::IsAppInstalled");
  return installed;
}

bool RcseIpcDatapath::IsAppAtForeground() {
  RCSE_TRACE_ENTRY("RcseIpcDatapath::IsAppAtForeground");
  bool foreground = false;
  {
    SAL::MutexLock guard(m_lock);
    // The uplink has a single owner, so the lock is held during the call; otherwise Close could
    // destroy it in the middle.
    foreground = m_uplink && m_uplink->IsAppAtForeground();
  }
  RCSE_TRACE_EXIT("RcseIpcDatapath::IsAppAtForeground");
  return foreground;
}

// Needs an uplink and a free place: while one observer is set, a second is refused until the first
// is cleared.
bool RcseIpcDatapath::SetMediaObserver(IPenlarkUplinkMediaObserver* observer) {
  SAL::MutexLock guard(m_lock);
  if (!m_uplink || m_mediaObserver) return false;
  m_mediaObserver = observer;
  m_uplink->SetMediaObserver(observer);
  return true;
}

void RcseIpcDatapath::ClearMediaObserver() {
  SAL::MutexLock guard(m_lock);
  m_mediaObserver = nullptr;
  if (m_uplink) m_uplink->SetMediaObserver(nullptr);
}

// Clears only if the given observer is still the one in place, so a late call from a former holder
// cannot remove its successor.
bool RcseIpcDatapath::ClearMediaObserver(IPenlarkUplinkMediaObserver* installed) {
  SAL::MutexLock guard(m_lock);
  if (!installed || m_mediaObserver != installed) return false;
  m_mediaObserver = nullptr;
  if (m_uplink) m_uplink->SetMediaObserver(nullptr);
  return true;
}

// A null pointer takes the downlink away, after which writes return false. Senders that already
// hold the previous one finish on it.
void RcseIpcDatapath::UseDownlink(std::shared_ptr<CPenlarkDownlinkImpl> downlink) {
  std::shared_ptr<CPenlarkDownlinkImpl> previous;
  {
    SAL::MutexLock guard(m_lock);
    previous = std::exchange(m_downlink, std::move(downlink));
  }
  // The replaced downlink goes here, outside the lock.
}

bool RcseIpcDatapath::HasBridge() {
  SAL::MutexLock guard(m_lock);
  return m_uplink && m_downlink;
}

size_t RcseIpcDatapath::ObserverCount() {
  SAL::MutexLock guard(m_lock);
  return m_observers.size();
}

RcseIpcCommandEvent::RcseIpcCommandEvent(RcseIpcDatapath& datapath) : m_datapath(datapath) {}

// Encoding comes before the gate, so the gate is handed an event whose text is ready, for example
// to be stored. When the gate refuses or none is installed, nothing is written and the result only
// says whether the encoding gave any text; otherwise it says whether the write succeeded.
bool RcseIpcCommandEvent::Enqueue() {
  RCSE_TRACE_ENTRY("RcseIpcCommandEvent::Enqueue");
  const int32_t length = m_record.Encode();
  int32_t useBackgroundAgent = 0;
  RcseEventGate* gate = RcseEventGate::Installed();
  if (!gate || !gate->OkToProceed(*this, useBackgroundAgent)) {
    RCSE_TRACE_TEXT("RcseIpcCommandEvent::Enqueue", "Enqueueing was not allowed or failed encode");
    RCSE_TRACE_EXIT("RcseIpcCommandEvent::Enqueue");
    return length > 0;
  }
  bool written = false;
  if (length < 1) {
    RCSE_TRACE_TEXT("RcseIpcCommandEvent::Enqueue", "encode failed!");
  } else if (useBackgroundAgent) {
    RCSE_TRACE_TEXT("RcseIpcCommandEvent::Enqueue", "OBA used");
    // Encoded again after the gate has had the event, and sent with the length of this pass, so
    // that text and length belong together.
    const int32_t second = m_record.Encode();
    if (second >= 1) {
      written = m_datapath.WriteToOba(static_cast<uint32_t>(Code()), reinterpret_cast<const uint8_t*>(m_record.Text()),
                                      static_cast<uint32_t>(second));
    }
  } else {
    RCSE_TRACE_TEXT("RcseIpcCommandEvent::Enqueue", "OBA not used");
    written = m_datapath.Write(static_cast<uint32_t>(Code()), reinterpret_cast<const uint8_t*>(m_record.Text()),
                               static_cast<uint32_t>(length));
  }
  // A failed encoding ends here too, since written is then still false.
  if (!written) RCSE_TRACE_TEXT("RcseIpcCommandEvent::Enqueue", "datapath write failed!");
  RCSE_TRACE_EXIT("RcseIpcCommandEvent::Enqueue");
  return written;
}
