/*
 * Delivers command events and media over RPC to an application and to a background agent, and
 * keeps commands that could not be delivered for a later attempt. The first command on an idle
 * handler is only queued, and a short connection thread then binds and flushes the queue. Once
 * connected, SendData works on the caller's thread: it binds if needed, flushes older entries,
 * then sends the new one. Binding, queue and state share one lock, which is held even during the
 * RPC calls, so a slow call delays other callers. Threads are joined outside that lock when a
 * handler resets or shuts down, because the connection thread needs it to finish.
 */
#include "Penlark/DownlinkHandlers.h"

#include "Penlark/PenlarkLog.h"
#include "Penlark/Rpc/RcseInterfaces.h"

using penlark::log::Print;
namespace rpc = penlark::rpc;

CPenlarkDownlinkHandlerBase::CPenlarkDownlinkHandlerBase(const rpc::InterfaceId& iface) : m_iface(iface) {}

CPenlarkDownlinkHandlerBase::~CPenlarkDownlinkHandlerBase() {
  // The shown subclasses have already joined the thread in their own destructors, so this second
  // call finds nothing to join.
  Shutdown();
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  m_binding.reset();
  m_queue.clear();
}

void CPenlarkDownlinkHandlerBase::Shutdown() {
  std::thread thread;
  {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    // A connection thread still waiting for the lock sees this state, skips its bind and ends
    // without calling into the subclass.
    m_state = kClosing;
    thread = std::move(m_thread);
  }
  if (thread.joinable()) thread.join();
}

// Answer for a handler without a media call, such as the background-agent one. The value is not a
// transport failure, so SendMedia keeps the binding.
int32_t CPenlarkDownlinkHandlerBase::DoSendMedia(const uint8_t*, uint32_t) { return kPenlarkEFail; }

// Binds on demand; a non-null m_binding is what counts as bound, so an existing one returns at
// once without calling OnBound or touching the state. On failure the pointer is cleared so that
// the next call tries again.
int32_t CPenlarkDownlinkHandlerBase::InitializeRPC() {
  if (m_binding) return 0;
  uint32_t status = rpc::Binding::Create(m_iface, m_binding);
  if (status != rpc::RPC_S_OK) {
    Print("CPenlarkDownlinkHandlerBase::InitializeRPC, failed (%s, status %u)", m_iface.name, status);
    m_binding.reset();
    return kPenlarkEFail;
  }
  OnBound();
  m_state = kConnected;
  return 0;
}

int32_t CPenlarkDownlinkHandlerBase::Rebind() {
  if (m_binding) {
    Print("CPenlarkDownlinkHandlerBase, rebind");
    // Without dropping the old binding first, InitializeRPC would return early and keep the dead
    // one.
    m_binding.reset();
  }
  int32_t status = InitializeRPC();
  Print("CPenlarkDownlinkHandlerBase, rebind status:%d", status);
  return status;
}

int32_t CPenlarkDownlinkHandlerBase::QueueData(uint32_t code, const uint8_t* bytes, uint32_t length) {
  // A full queue refuses the newcomer rather than dropping the oldest: with 20 entries waiting,
  // the 21st gets kPenlarkEFail.
  if (m_queue.size() >= kMaxQueue) {
    Print("CPenlarkDownlinkHandlerBase, queue failed, queue full");
    return kPenlarkEFail;
  }
  Print("CPenlarkDownlinkHandlerBase, queue data");
  auto entry = std::make_unique<CRcseRpcData>(this);
  entry->SetName(code);
  entry->SetOwnedData(bytes, length);
  m_queue.push_back(std::move(entry));
  return 0;
}

// Retries once, and only after a transport status; any other answer goes back as it is. With 1722
// and a successful rebind, the second call's status is returned, even if it is 1722 again.
int32_t CPenlarkDownlinkHandlerBase::SendWithRebind(uint32_t code, const uint8_t* bytes, uint32_t length) {
  int32_t status = DoSendData(code, bytes, length);
  if (!IsTransportFailure(status)) return status;
  int32_t rebound = Rebind();
  if (rebound != 0) return rebound;
  return DoSendData(code, bytes, length);
}

// Sends the queue from the oldest entry. An entry that still fails on a
// transport error after one rebind stays queued with everything behind it,
// and the flush stops (its status is returned); an entry the application
// answers with any other status is done with.
int32_t CPenlarkDownlinkHandlerBase::FlushQueue() {
  while (!m_queue.empty()) {
    // The entry owns the bytes being sent, so it is popped only after the last call that uses
    // them. Example: with A, B, C queued, A succeeds and B fails with 1726 twice around a rebind;
    // 1726 is returned and B, C remain in order.
    CRcseRpcData& entry = *m_queue.front();
    int32_t status = DoSendData(entry.CommandName(), entry.Data(), entry.DataLen());
    if (IsTransportFailure(status)) {
      int32_t rebound = Rebind();
      if (rebound != 0) return rebound;
      status = DoSendData(entry.CommandName(), entry.Data(), entry.DataLen());
      if (IsTransportFailure(status)) return status;
    }
    m_queue.pop_front();
  }
  return 0;
}

// A return of 0 can mean queued rather than delivered. An oversized command is refused outright
// and never queued.
int32_t CPenlarkDownlinkHandlerBase::SendData(uint32_t code, const uint8_t* bytes, uint32_t length) {
  if (length > rpc::kMaxCommandBytes) return kPenlarkEFail;
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  // While idle the caller never makes the RPC call itself; the returned status tells only whether
  // the entry was stored.
  if (m_state == kIdle) {
    int32_t status = QueueData(code, bytes, length);
    // Also with a full queue: delivery must resume without a reset.
    if (!m_queue.empty()) StartConnectionThread();
    return status;
  }
  int32_t status = InitializeRPC();
  if (status == 0 && !m_queue.empty()) {
    int32_t flushed = FlushQueue();
    // The queue could not be delivered: the new event goes behind it.
    if (flushed != 0) return QueueData(code, bytes, length);
  }
  if (status == 0) status = SendWithRebind(code, bytes, length);
  // A call that still fails on the transport after its rebind is kept, as a
  // queued one is by the flush: the next send delivers it first.
  if (status < 0 || IsTransportFailure(status)) return QueueData(code, bytes, length);
  return status;
}

// Media is never queued: if binding or the call fails, the data is lost to the handler and the
// caller gets the status. Unlike SendData, this binds on the caller's thread even when idle.
int32_t CPenlarkDownlinkHandlerBase::SendMedia(const uint8_t* bytes, uint32_t length) {
  if (length > rpc::MaxMediaBytes()) return kPenlarkEFail;
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  if (InitializeRPC() != 0) return kPenlarkEFail;
  int32_t status = DoSendMedia(bytes, length);
  DropDeadBinding(status);
  return status;
}

void CPenlarkDownlinkHandlerBase::DropDeadBinding(int32_t status) {
  if (!IsTransportFailure(status) || !m_binding) return;
  Print("CPenlarkDownlinkHandlerBase, unbind after a failed call");
  // The state stays connected, so the next SendData takes the direct path and binds again there.
  m_binding.reset();
}

void CPenlarkDownlinkHandlerBase::StartConnectionThread() {
  if (m_threadRunning || m_state != kIdle) return;
  // A thread that ran before has finished its work and released the lock.
  if (m_thread.joinable()) m_thread.join();
  m_threadRunning = true;
  try {
    m_thread = std::thread(&CPenlarkDownlinkHandlerBase::ConnectionThread, this);
  } catch (...) {
    // Clearing the flag lets the next SendData on the idle handler try again; the queued entries
    // are still there.
    m_threadRunning = false;
    Print("Failed to create dl creation thread");
  }
}

void CPenlarkDownlinkHandlerBase::ConnectionThread() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  // If another call bound the handler first, the state is no longer idle and the queue is left for
  // the next SendData to flush.
  if (m_state == kIdle && InitializeRPC() == 0 && m_state == kConnected && !m_queue.empty()) FlushQueue();
  m_threadRunning = false;
}

// Back in idle, the next SendData queues and starts a new connection thread instead of sending
// directly.
void CPenlarkDownlinkHandlerBase::Reset() {
  std::thread thread;
  {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_state = kIdle;
    thread = std::move(m_thread);
    if (m_binding) {
      Print("CPenlarkDownlinkHandlerBase, unbind");
      m_binding.reset();
    }
    m_queue.clear();
  }
  if (thread.joinable()) thread.join();
}

size_t CPenlarkDownlinkHandlerBase::QueueSize() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  return m_queue.size();
}

int CPenlarkDownlinkHandlerBase::CurrentState() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  return m_state;
}

bool CPenlarkDownlinkHandlerBase::IsBound() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  return bool(m_binding);
}

void CPenlarkDownlinkHandlerBase::WaitIdleThread() {
  std::thread thread;
  {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    // Taking the thread object while it runs does not allow a second one to start, since
    // m_threadRunning stays true until the thread clears it.
    if (m_threadRunning) thread = std::move(m_thread);
    else if (m_thread.joinable()) thread = std::move(m_thread);
  }
  if (thread.joinable()) thread.join();
}

// ---- application handler ----

CPenlarkAppDownlinkHandler::CPenlarkAppDownlinkHandler() : CPenlarkDownlinkHandlerBase(rpc::kRcseDownlink) {}

CPenlarkAppDownlinkHandler::~CPenlarkAppDownlinkHandler() { Shutdown(); }

// Takes no lock and does not bind; SendData and the flush do both beforehand, and the null check
// covers a direct call.
int32_t CPenlarkAppDownlinkHandler::DoSendData(uint32_t code, const uint8_t* bytes, uint32_t length) {
  if (!m_binding) return int32_t(rpc::RPC_S_INVALID_BINDING);
  return int32_t(rpc::CallCommand(*m_binding, rpc::kDownlinkCommand, int32_t(code), bytes, int32_t(length)));
}

int32_t CPenlarkAppDownlinkHandler::DoSendMedia(const uint8_t* bytes, uint32_t length) {
  if (!m_binding) return int32_t(rpc::RPC_S_INVALID_BINDING);
  return int32_t(rpc::CallDownlinkMedia(*m_binding, rpc::kDownlinkMedia, bytes, int32_t(length)));
}

void CPenlarkAppDownlinkHandler::OnBound() {
  // A context already opened is kept, so a rebind does not connect again. If connecting fails, the
  // binding still counts as made and the context stays 0 until a later bind retries.
  if (!m_binding || m_context) return;
  uint32_t context = 0;
  if (rpc::CallConnect(*m_binding, rpc::kDownlinkConnect, 555, context) == rpc::RPC_S_OK) m_context = context;
}

void CPenlarkAppDownlinkHandler::OnUnbind() {
  if (!m_binding || !m_context) return;
  rpc::CallDisconnect(*m_binding, rpc::kDownlinkDisconnect, m_context);
}

uint32_t CPenlarkAppDownlinkHandler::Context() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  return m_context;
}

// ---- background-agent handler ----

CPenlarkObaDownlinkHandler::CPenlarkObaDownlinkHandler() : CPenlarkDownlinkHandlerBase(rpc::kRcseObaDownlink) {}

CPenlarkObaDownlinkHandler::~CPenlarkObaDownlinkHandler() { Shutdown(); }

int32_t CPenlarkObaDownlinkHandler::DoSendData(uint32_t code, const uint8_t* bytes, uint32_t length) {
  if (!m_binding) return int32_t(rpc::RPC_S_INVALID_BINDING);
  int32_t status = int32_t(rpc::CallCommand(*m_binding, rpc::kObaCommand, int32_t(code), bytes, int32_t(length)));
  Print("DoSendData, status:%d", status);
  return status;
}

int32_t CPenlarkObaDownlinkHandler::IsAppInstalled(const char16_t* appId, uint32_t& result) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  int32_t status = InitializeRPC();
  if (status != 0) {
    result = 0;
    return status;
  }
  // Starts at 0 because a positive failure such as 1722 passes the sign test below, and result
  // then takes this value unless the call wrote it.
  int32_t value = 0;
  status = int32_t(rpc::CallIsAppInstalled(*m_binding, appId, value));
  Print("IsAppInstalled, status:%d", status);
  DropDeadBinding(status);
  result = status < 0 ? 0 : uint32_t(value);
  return status;
}

// ---- the exported object ----
#include "Penlark/PenlarkDownlink.h"

CPenlarkDownlinkImpl::CPenlarkDownlinkImpl() : m_app(new CPenlarkAppDownlinkHandler()), m_oba(nullptr) {}

CPenlarkDownlinkImpl::~CPenlarkDownlinkImpl() {
  delete m_oba;
  delete m_app;
}

// Created on first use; the lock makes concurrent first callers share one handler. The pointer
// stays valid after the lock is released, as only the destructor deletes it.
CPenlarkObaDownlinkHandler* CPenlarkDownlinkImpl::ObaHandler() {
  std::lock_guard<std::mutex> lock(m_obaLock);
  if (!m_oba) m_oba = new CPenlarkObaDownlinkHandler();
  return m_oba;
}

int32_t CPenlarkDownlinkImpl::SendData(uint32_t code, const uint8_t* bytes, uint32_t length) {
  return m_app->SendData(code, bytes, length);
}

int32_t CPenlarkDownlinkImpl::SendMedia(const uint8_t* bytes, uint32_t length) {
  return m_app->SendMedia(bytes, length);
}

int32_t CPenlarkDownlinkImpl::SendDataToOba(uint32_t code, const uint8_t* bytes, uint32_t length) {
  return ObaHandler()->SendData(code, bytes, length);
}

int32_t CPenlarkDownlinkImpl::IsAppInstalled(const char16_t* appId, uint32_t& result) {
  return ObaHandler()->IsAppInstalled(appId, result);
}

void CPenlarkDownlinkImpl::Reset() { m_app->Reset(); }
