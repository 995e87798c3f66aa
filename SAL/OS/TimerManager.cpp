// The timer manager: one-shot timers ordered by due time, fired by the
// manager's own thread; names and tokens address single timers.
#include "SAL/OS/TimerManager.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "SAL/Containers/AVLTree.h"
#include "SAL/Containers/Map.h"
#include "SAL/Log/Assert.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/OS/PerfTimer.h"
#include "SAL/OS/Time.h"

SAL_LOG_CHANNEL(getTimerLog, "sal.timer.manager")
SAL_LOG_CHANNEL(getTimerEventLog, "sal.timer.event")

namespace SAL {

namespace {
// Pending timers by due time, in the height-balanced tree. Among equal due
// times the most recently armed comes first: its arming number breaks the
// tie, so no two timers compare equal and one is found (and unlinked) by
// descending the tree, never by searching a run of equal due times. Each
// timer carries its own tree node: arming one is one allocation.
struct DueLess {
  bool operator()(const TimerNode* a, const TimerNode* b) const;
};
using TimerTree = HeightBalancedTree<TimerNode*, DueLess, false>;

constexpr uint32_t kLargeDelayMs = 10000000u;
constexpr int64_t kMaxWaitMs = 4294967294LL;
constexpr uint32_t kWokenWaitMs = 50;
}  // namespace

// One armed timer.
struct TimerNode {
  int64_t due = 0;
  uint64_t armed = 0;  // the manager's arming count when this was armed
  SmartPtr<TimerHandler> handler;
  void* m_pArg = nullptr;
  aString name;                 // empty for timers without a name
  TimerToken* token = nullptr;  // the token that arms it, or null
  TimerTree::Node place{this};  // its place in the tree
};

namespace {
bool DueLess::operator()(const TimerNode* a, const TimerNode* b) const {
  return a->due < b->due || (a->due == b->due && a->armed > b->armed);
}

TimerNode* earliest(const TimerTree& tree) {
  TimerTree::Node* first = tree.getAt(0);
  return first ? first->value() : nullptr;
}
}  // namespace

struct TimerManager::Impl {
  TimerTree timers;
  uint64_t armings = 0;  // timers armed so far (under the manager's lock)
  Map<aString, TimerNode*> names{17};

  // Takes the node out of the tree, its name out of the map (by name) and
  // clears its token. Returns the name its callbacks receive.
  aString unlink(TimerNode* node) {
    timers.unlink(&node->place);
    if (!node->name.isEmpty()) names.remove(node->name);
    // The node is freed after its callback, which is given this name.
    aString effective = std::move(node->name);
    if (node->token) {
      effective = node->token->m_name;
      node->token->m_pNode.store(nullptr, std::memory_order_relaxed);
      node->token = nullptr;
    }
    return effective;
  }
};

// ---- TimerToken ----

TimerToken::TimerToken(const char* name) {
  m_name = name ? name : "TimerToken";
  char address[32];
  std::snprintf(address, sizeof address, "@%p", static_cast<void*>(this));
  m_name.append(address);
}

TimerToken::TimerToken(const char* name, bool) : m_name(name ? name : "") {}

TimerToken::TimerToken(aString&& name) : m_name(std::move(name)) {}

TimerToken::~TimerToken() {
  if (isArmed()) {
    SAL_LOG_ERROR(getTimerLog, "TimerToken wasn't cleared for timerName: %s", m_name.c_str());
    SAL_ASSERT_MSG(false, "m_pNode == NULL");
    // The timer must not keep pointing at this token: drop it silently.
    if (m_pManager) m_pManager->forgetToken(*this);
  }
}

bool TimerToken::operator==(const char* name) const {
  if (!name) return false;
  const size_t n = std::strlen(name);
  return n == size_t(m_name.getLength()) && std::memcmp(m_name.c_str(), name, n) == 0;
}
bool TimerToken::operator==(const aString& name) const { return m_name == name; }

// ---- TimerManager ----

TimerManager::TimerManager() : m_impl(new Impl) {
  SAL_LOG_INFO(getTimerLog, "TimerManager()");
  start("TimerManager");
}

SmartPtr<TimerManager> TimerManager::createVirtual(int64_t startMs) {
  // The thread started by the constructor is stopped at once: timers then
  // fire only through fireDueTimers.
  SmartPtr<TimerManager> manager;
  manager.attach(new TimerManager);
  manager->quit();
  manager->m_virtualNow.store(startMs);
  manager->m_virtual = true;
  return manager;
}

int64_t TimerManager::now() const { return m_virtual ? m_virtualNow.load() : Time::currentTimeMs(); }

TimerManager::~TimerManager() {
  SAL_LOG_INFO(getTimerLog, "~TimerManager()");
  // Remaining timers are freed without callbacks; their tokens are cleared
  // so that none points at a freed timer.
  m_impl->timers.forEach([](TimerTree::Node* n) {
    TimerNode* node = n->value();
    if (node->token) node->token->m_pNode.store(nullptr, std::memory_order_relaxed);
    delete node;
    return true;
  });
  m_impl.reset();
}

void TimerManager::wake() {
  // Caller holds m_lock.
  if (isActive()) {
    m_woken = true;
    m_condition.signal();
  }
}

bool TimerManager::arm(uint32_t delayMs, TimerHandler* handler, void* arg, const char* name, TimerToken* token) {
  const int64_t now = this->now();
  const int64_t due = now + int64_t(delayMs);
  const char* logName = name && *name ? name : (token ? token->m_name.c_str() : "null");
  if (delayMs > kLargeDelayMs) {
    SAL_LOG_WARN(getTimerLog, "(%u, handler 0x%p (%s), arg 0x%p, %s): Large timer delay, over 10000s", delayMs,
                 static_cast<void*>(handler), "", arg, logName);
  }
  SAL_LOG_DEBUG(getTimerLog, "setTimer(now + %lldms, handler %p (%s), arg %p, %s): Will trigger in %lld ms",
                (long long)delayMs, static_cast<void*>(handler), "", arg, logName, (long long)(due - now));

  // A token armed on another manager is cancelled there first. A token of
  // this manager is read under its lock: another thread may cancel it.
  TimerManager* other = nullptr;
  {
    MutexLock lock(m_lock);
    if (token && token->isArmed() && token->m_pManager && token->m_pManager != this) other = token->m_pManager;
  }
  if (other) other->cancel(*token);

  MutexLock lock(m_lock);
  if (token && token->isArmed()) {
    // Re-arming a token: its old timer is cancelled first.
    TimerNode* old = token->m_pNode.load(std::memory_order_relaxed);
    const aString oldName = m_impl->unlink(old);
    if (old->handler.get()) old->handler->onTimerCancel(0, old->m_pArg, oldName);
    delete old;
  }

  TimerNode* node = new (std::nothrow) TimerNode;
  if (!node) {
    SAL_REPORT("node");
    return false;
  }
  node->due = due;
  node->armed = ++m_impl->armings;
  node->handler = handler;
  node->m_pArg = arg;
  m_impl->timers.link(&node->place);
  // The thread sleeps until the earliest due time: only a new earliest
  // timer changes that. A cancelled or re-armed timer that was the earliest
  // at most wakes it early, and it then waits again for the next one.
  if (earliest(m_impl->timers) == node) wake();

  if (name && *name) {
    node->name = name;
    SAL_ASSERT_MSG(!m_impl->names.contains(node->name),
                   "!m_TimerNames.find(szTimerName) && \"Can't set two timers with the same name!\"");
    m_impl->names[node->name] = node;
  } else if (token) {
    node->token = token;
    token->m_pNode.store(node, std::memory_order_relaxed);
    token->m_pManager = this;
  }
  return true;
}

bool TimerManager::setTimer(uint32_t delayMs, TimerHandler* handler, void* arg, const char* name) {
  SAL_ASSERT_MSG(name && *name, "szTimerName && *szTimerName");
  return arm(delayMs, handler, arg, name, nullptr);
}

bool TimerManager::restartTimer(uint32_t delayMs, TimerHandler* handler, const char* name) {
  SAL_ASSERT_MSG(name && *name, "szTimerName && *szTimerName");
  MutexLock lock(m_lock);
  if (name && *name) cancelTimer(nullptr, name);
  return arm(delayMs, handler, nullptr, name, nullptr);
}

bool TimerManager::setTimer(uint32_t delayMs, TimerHandler* handler, void* arg) {
  return arm(delayMs, handler, arg, nullptr, nullptr);
}

bool TimerManager::setTimer(uint32_t delayMs, TimerHandler* handler, void* arg, TimerToken& token) {
  return arm(delayMs, handler, arg, nullptr, &token);
}

bool TimerManager::cancelTimer(void* arg, const char* name) {
  if (!name || !*name) return false;
  MutexLock lock(m_lock);
  TimerNode** found = nullptr;
  if (auto* entry = m_impl->names.findNode(aString(name))) found = &entry->value;
  if (!found) return false;
  TimerNode* node = *found;
  SAL_ASSERT_MSG(node->m_pArg == arg, "pFound->GetData().m_pArg == pArgs");
  // Unlinked before the callback, so that the callback may arm or cancel
  // timers (even this name) without touching this one again.
  const aString timerName = m_impl->unlink(node);
  if (node->handler.get()) node->handler->onTimerCancel(0, node->m_pArg, timerName);
  delete node;
  return true;
}

void TimerManager::cancel(TimerToken& token) {
  MutexLock lock(m_lock);
  TimerNode* node = token.m_pNode.load(std::memory_order_relaxed);
  if (!node) return;
  const aString timerName = m_impl->unlink(node);
  if (node->handler.get()) node->handler->onTimerCancel(0, node->m_pArg, timerName);
  delete node;
}

void TimerManager::forgetToken(TimerToken& token) {
  MutexLock lock(m_lock);
  TimerNode* node = token.m_pNode.load(std::memory_order_relaxed);
  if (!node) return;
  m_impl->unlink(node);
  delete node;
}

void TimerManager::removeAll(TimerHandler* handler) {
  MutexLock lock(m_lock);
  std::vector<std::pair<TimerNode*, aString>> removed;
  m_impl->timers.forEach([&](TimerTree::Node* n) {
    if (n->value()->handler.get() == handler) removed.emplace_back(n->value(), aString());
    return true;
  });
  if (removed.empty()) return;
  wake();
  // Unlink all first: a callback may then change the timers freely.
  for (auto& item : removed) item.second = m_impl->unlink(item.first);
  for (auto& item : removed) {
    TimerNode* node = item.first;
    SAL_LOG_DEBUG(getTimerLog, "removeAll(): TimerManager 0x%p for handler 0x%p (%s) canceled, name %s", node->m_pArg,
                  static_cast<void*>(handler), "", item.second.c_str());
    if (node->handler.get()) node->handler->onTimerCancel(0, node->m_pArg, item.second);
    delete node;
  }
}

void TimerManager::detachAll(CancelledTimers& removed) {
  SAL_LOG_DEBUG(getTimerLog, "cancelAll()");
  TimerTree detached;
  detached.swap(m_impl->timers);
  m_impl->names.removeAll();
  detached.forEach([&](TimerTree::Node* n) {
    TimerNode* node = n->value();
    aString name = node->name;
    if (node->token) {
      name = node->token->m_name;
      node->token->m_pNode.store(nullptr, std::memory_order_relaxed);
      node->token = nullptr;
    }
    removed.emplace_back(node, name);
    return true;
  });
  detached.destroyAll();
}

// The handlers hear of the cancellation and the timers let go of them with
// the manager's lock released: a handler whose last reference goes here may
// take its own locks and call back into the manager.
void TimerManager::finishCancelled(CancelledTimers& removed) {
  for (auto& item : removed) {
    if (item.first->handler.get()) item.first->handler->onTimerCancel(0, item.first->m_pArg, item.second);
    delete item.first;
  }
  removed.clear();
}

void TimerManager::cancelAll() {
  CancelledTimers removed;
  {
    MutexLock lock(m_lock);  // recursive: a caller may hold it already
    detachAll(removed);
  }
  finishCancelled(removed);
}

void TimerManager::clear() {
  CancelledTimers removed;
  {
    MutexLock lock(m_lock);
    wake();
    detachAll(removed);
  }
  finishCancelled(removed);
}

void TimerManager::quit() {
  SAL_LOG_INFO(getTimerLog, "quit()");
  SmartPtr<Thread> thread = detachWorker();
  // A manager on a virtual clock has no thread, but its timers go all the
  // same: a timer left armed would hold its handler, and a handler that
  // holds the manager would never be freed.
  if (!thread.get() && !m_virtual) return;
  SAL_LOG_DEBUG(getTimerLog, "quit(): Signaling thread to exit");
  CancelledTimers removed;
  {
    MutexLock lock(m_lock);
    m_woken = true;
    m_condition.signal();
    SAL_LOG_DEBUG(getTimerLog, "quit(): Canceling all timers");
    detachAll(removed);
  }
  finishCancelled(removed);
  if (thread.get() && Thread::current() != thread.get()) {
    SAL_LOG_DEBUG(getTimerLog, "quit(): Joining thread");
    thread->join();
  }
  SAL_LOG_DEBUG(getTimerLog, "quit(): Done");
}

uint32_t TimerManager::getNextEventTimeout() {
  MutexLock lock(m_lock);
  TimerNode* first = earliest(m_impl->timers);
  if (!first) return 0;
  const int64_t d = first->due - now();
  int64_t result = d < 1000 ? 1000 : d;
  if (result > kMaxWaitMs) result = kMaxWaitMs;
  SAL_LOG_INFO(getTimerLog, "%lld msec", (long long)result);
  return uint32_t(result);
}

int32_t TimerManager::getTimerCount() {
  MutexLock lock(m_lock);
  return int32_t(m_impl->timers.getCount());
}

void TimerManager::fire(TimerNode* node, const aString& name) {
  SmartPtr<TimerHandler> handler = node->handler;
  if (!handler.get()) return;
  const int64_t start = HrTimer::now();
  handler->onTimer(0, node->m_pArg, name);
  const int64_t ms = HrTimer::ticksToMs(HrTimer::elapsedSince(start));
  if (ms > 50) {
    const int level = ms <= 100 ? LOG_INFO : (ms <= 300 ? LOG_WARN : LOG_ERROR);
    if (level == LOG_INFO)
      SAL_LOG_INFO(getTimerEventLog, "onTimer for handler %p (%s %s) blocked timer thread for %d ms",
                   static_cast<void*>(handler.get()), "", name.c_str(), int(ms));
    else if (level == LOG_WARN)
      SAL_LOG_WARN(getTimerEventLog, "onTimer for handler %p (%s %s) blocked timer thread for %d ms",
                   static_cast<void*>(handler.get()), "", name.c_str(), int(ms));
    else
      SAL_LOG_ERROR(getTimerEventLog, "onTimer for handler %p (%s %s) blocked timer thread for %d ms",
                    static_cast<void*>(handler.get()), "", name.c_str(), int(ms));
  }
}

void TimerManager::fireDueTimers(int64_t timeMs) {
  SAL_ASSERT_MSG(m_workerThreadActive.load() == 0, "!WorkerThreadObject::m_workerThreadActive");
  for (;;) {
    TimerNode* node;
    aString name;
    {
      MutexLock lock(m_lock);
      node = earliest(m_impl->timers);
      if (!node || node->due > timeMs) {
        if (m_virtual && m_virtualNow.load() < timeMs) m_virtualNow.store(timeMs);
        return;
      }
      if (m_virtual && m_virtualNow.load() < node->due) m_virtualNow.store(node->due);
      name = m_impl->unlink(node);
    }
    fire(node, name);
    delete node;
  }
}

void TimerManager::workerThread() {
  SAL_LOG_DEBUG(getTimerLog, "TimerThread()");
  bool wokenLast = false;
  for (;;) {
    MutexLock lock(m_lock);
    if (m_workerThreadActive.load() == 0) return;

    int64_t waitMs = -1;  // -1: unlimited
    bool fireNow = false;
    TimerNode* first = earliest(m_impl->timers);
    if (!first) {
      SAL_LOG_DEBUG(getTimerLog, "TimerThread() no events in list");
      if (getRefCount() == 1) {
        // Only this thread still holds the manager: end, and let it go.
        detachWorker();
        continue;
      }
    } else {
      const int64_t d = first->due - Time::currentTimeMs();
      SAL_LOG_DEBUG(getTimerLog, "First event is in % lld ms, tree size %d", (long long)d,
                    m_impl->timers.getCount());
      if (d > kMaxWaitMs) {
        waitMs = kMaxWaitMs;
      } else if (d > 0) {
        waitMs = d;
      } else {
        if (d < -80)
          SAL_LOG_WARN(getTimerLog, "TimerThread(): Missed an event by %d ms", int(-d));
        else if (d < 0)
          SAL_LOG_DEBUG(getTimerLog, "TimerThread(): Missed an event by %d ms", int(-d));
        fireNow = true;
      }
    }

    if (!fireNow) {
      uint32_t wait = waitMs < 0 ? WAIT_INFINITE : uint32_t(waitMs);
      if (wokenLast && wait > kWokenWaitMs) wait = kWokenWaitMs;
      m_woken = false;
      m_condition.wait(m_lock, wait);
      if (m_woken) {
        wokenLast = true;
        continue;
      }
      wokenLast = false;
    }

    TimerNode* node = earliest(m_impl->timers);
    if (!node) continue;
    if (node->due - Time::currentTimeMs() > 1) continue;
    const aString name = m_impl->unlink(node);
    lock.unlock();
    fire(node, name);
    delete node;
  }
}

}  // namespace SAL
