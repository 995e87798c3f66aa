/*
 * Carries the state every cellular sink shares: its reference count, the platform objects it was
 * told about, a wait for one completion, and a gate around its notifications. A notification
 * enters through CallbackScope, which counts it in, and Detach closes the gate and waits for the
 * count to fall. Stopping works by marking first and reading the recorded list second, so that
 * ConnectRecorded can undo a registration the pass came too early for. The list, the wait and the
 * gate have a lock each.
 */
#include "Monitors/RcseComProxy.h"

#include <algorithm>
#include <string>

#include "Monitors/RcseClock.h"
#include "RcseService/RcseTrace.h"

namespace {

class SteadyClock final : public RcseClock {
 public:
  time_point Now() const override { return std::chrono::steady_clock::now(); }
  bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, time_point deadline,
                 const std::function<bool()>& done) override {
    // The predicate form goes back to waiting after a spurious wake and tests done() once more at
    // the deadline, so a wake arriving just then still counts.
    return cv.wait_until(lock, deadline, done);
  }
};

// The sinks whose notifications run on this thread, innermost last.
thread_local std::vector<const RcseComProxy*> t_inCallback;

}  // namespace

RcseClock& RcseClock::Steady() {
  // Built on the first call, which the language makes thread-safe, so the order of static
  // initialisation does not matter.
  static SteadyClock clock;
  return clock;
}

// The owner and the clock are kept as references, so both must outlive the sink.
RcseComProxy::RcseComProxy(RcseSinkOwner& owner, RcseClock* clock)
    : m_owner(owner), m_clock(clock ? *clock : RcseClock::Steady()) {
  m_implementations.reserve(10);
  RCSE_TRACE_TEXT("RcseComProxy::RcseComProxy", "InitializeCriticalSection done");
}

RcseComProxy::~RcseComProxy() {
  RCSE_TRACE_TEXT("RcseComProxy::~RcseComProxy", "DeleteCriticalSection done");
  // Objects still recorded only lose their reference here. Nothing is unregistered, because
  // Disconnect belongs to the derived part, which is already destroyed.
  std::vector<Counted*> left;
  {
    SAL::MutexLock guard(m_listLock);
    left.swap(m_implementations);
  }
  for (Counted* object : left) {
    RCSE_TRACE_TEXT("RcseComProxy::~RcseComProxy", "Doing release");
    const uint32_t count = object->Release();
    RCSE_TRACE_LINE("RcseComProxy::~RcseComProxy", "release done. ref count now=" << count);
  }
  RCSE_TRACE_TEXT("RcseComProxy::~RcseComProxy", "Doing clear");
  RCSE_TRACE_TEXT("RcseComProxy::~RcseComProxy", "clear done");
}

uint32_t RcseComProxy::AddRef() {
  // Relaxed order is enough, since whoever adds a reference already holds one that keeps the sink
  // alive.
  const int32_t count = m_refs.fetch_add(1, std::memory_order_relaxed) + 1;
  RCSE_TRACE_LINE("RcseComProxy::AddRef", "refcount=" << count);
  return static_cast<uint32_t>(count);
}

uint32_t RcseComProxy::Release() {
  // Acquire-release order makes the writes of threads that released earlier visible to the one
  // that deletes. After the decrement only the local count may be read, as another thread may
  // already have deleted the sink.
  const int32_t count = m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (count == 0) {
    RCSE_TRACE_TEXT("RcseComProxy::Release", "Deleting this!!!");
    delete this;
    return 0;
  }
  RCSE_TRACE_LINE("RcseComProxy::Release", "refcount=" << count);
  return static_cast<uint32_t>(count);
}

void RcseComProxy::DisconnectAll(RcseComProxy* other) {
  if (!other) return;
  // Marked before the other's list is read: a notification that records an
  // object after this read finds the mark once it has connected this sink.
  MarkDisconnecting();
  // The loop walks a copy with its own references, so notifications may change the other's list
  // while Disconnect runs.
  for (const auto& object : other->Implementations()) Disconnect(object.get());
}

void RcseComProxy::ConnectRecorded(Counted* object) {
  Connect(object);
  // Tested after Connect, not before: a mark set in between would otherwise be missed. Both the
  // stopping pass and this test can catch the same object, so Disconnect may run twice for it.
  if (IsDisconnecting()) {
    RCSE_TRACE_TEXT("RcseComProxy::ConnectRecorded", "Disconnecting: connection undone");
    Disconnect(object);
  }
}

bool RcseComProxy::AddImplementation(Counted* object) {
  if (!object) return false;
  // Search and insertion share one hold of the lock, so two threads cannot record the same object
  // twice.
  SAL::MutexLock guard(m_listLock);
  if (std::find(m_implementations.begin(), m_implementations.end(), object) != m_implementations.end()) return false;
  const uint32_t count = object->AddRef();
  RCSE_TRACE_LINE("RcseComProxy::AddImplementation", "Adding impl with ref count " << count);
  m_implementations.push_back(object);
  RCSE_TRACE_TEXT("RcseComProxy::AddImplementation", "impl added");
  return true;
}

bool RcseComProxy::RemoveImplementation(Counted* object) {
  {
    SAL::MutexLock guard(m_listLock);
    auto it = std::find(m_implementations.begin(), m_implementations.end(), object);
    if (it == m_implementations.end()) return false;
    m_implementations.erase(it);
  }
  // Released after the lock is dropped, as this may be the last reference and destroy the object.
  object->Release();
  RCSE_TRACE_TEXT("RcseComProxy::RemoveImplementation", "impl removed");
  return true;
}

std::vector<Platform::Cellular::Ref<Platform::Cellular::Counted>> RcseComProxy::Implementations() const {
  std::vector<Platform::Cellular::Ref<Counted>> out;
  SAL::MutexLock guard(m_listLock);
  out.reserve(m_implementations.size());
  // The references are taken under the lock, while the list's own still keep the objects alive.
  for (Counted* object : m_implementations) out.emplace_back(object);
  return out;
}

size_t RcseComProxy::ImplementationCount() const {
  SAL::MutexLock guard(m_listLock);
  return m_implementations.size();
}

bool RcseComProxy::Block() {
  std::unique_lock<std::mutex> lock(m_blockLock);
  RCSE_TRACE_LINE("RcseComProxy::Block", "entered CS m_Block=" << m_blocking);
  if (m_blocking) {
    RCSE_TRACE_TEXT("RcseComProxy::Block", "left CS m_Block=1");
    return false;
  }
  if (m_latched) {
    m_latched = false;
    RCSE_TRACE_TEXT("RcseComProxy::Block", "Wait ret=0 (completed before the wait)");
    return true;
  }
  m_blocking = true;
  m_woken = false;
  // The deadline is fixed once, so a spurious wake does not extend the 20000 ms.
  const auto deadline = m_clock.Now() + std::chrono::milliseconds(BlockTimeoutMs);
  // The wait gives up m_blockLock while it sleeps, which lets UnBlock in to find m_blocking set.
  const bool woken = m_clock.WaitUntil(m_blockWake, lock, deadline, [this] { return m_woken; });
  m_blocking = false;
  m_woken = false;
  RCSE_TRACE_LINE("RcseComProxy::Block", "Wait ret=" << (woken ? 0 : 258));
  return woken;
}

void RcseComProxy::UnBlock() {
  std::lock_guard<std::mutex> lock(m_blockLock);
  if (m_blocking) {
    m_woken = true;
    m_blockWake.notify_all();
  } else {
    // A flag, not a count: two early calls end only one later Block. A completion arriving after
    // its Block timed out lands here too, which is why ArmBlock comes before the next request.
    m_latched = true;
  }
}

bool RcseComProxy::IsBlocked() const {
  std::lock_guard<std::mutex> lock(m_blockLock);
  return m_blocking;
}

void RcseComProxy::ArmBlock() {
  std::lock_guard<std::mutex> lock(m_blockLock);
  m_latched = false;
}

RcseComProxy::CallbackScope::CallbackScope(RcseComProxy& sink) : m_sink(sink) {
  // The test and the count are one step under the gate lock, so Detach either sees this
  // notification in flight or turns it away.
  std::lock_guard<std::mutex> lock(sink.m_gateLock);
  m_entered = !sink.m_detached;
  if (m_entered) {
    ++sink.m_inFlight;
    t_inCallback.push_back(&sink);
  }
}

RcseComProxy::CallbackScope::~CallbackScope() {
  if (!m_entered) return;
  t_inCallback.pop_back();
  std::lock_guard<std::mutex> lock(m_sink.m_gateLock);
  --m_sink.m_inFlight;
  // Notified with the lock held, so a waiting Detach cannot return before notify_all has finished.
  m_sink.m_gateIdle.notify_all();
}

void RcseComProxy::Detach() {
  // Notifications of this sink that this very thread is inside cannot be
  // waited for: they end after the caller returns.
  const int own = static_cast<int>(std::count(t_inCallback.begin(), t_inCallback.end(), this));
  std::unique_lock<std::mutex> lock(m_gateLock);
  // Set before the wait, so no notification can enter any more and the count can only fall. With
  // one notification on this thread and one on another, own is 1 and the wait ends when m_inFlight
  // drops from 2 to 1.
  m_detached = true;
  m_gateIdle.wait(lock, [&] { return m_inFlight <= own; });
}
