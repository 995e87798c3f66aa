#pragma once
// One-shot timers run by a thread of their own: handlers, tokens and the
// manager that keeps the pending timers ordered by due time.
#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SAL/OS/Mutex.h"
#include "SAL/OS/WorkerThreadObject.h"

namespace SAL {

// A wait in seconds as the milliseconds a timer takes: a wait longer than
// 32 bits of milliseconds hold is the longest one, never its low bits;
// a negative one is none.
inline uint32_t timerMilliseconds(int64_t seconds) {
  if (seconds <= 0) return 0;
  return seconds >= int64_t(UINT32_MAX / 1000) + 1 ? UINT32_MAX : uint32_t(seconds * 1000);
}

// The two-operation interface of a timer's receiver.
class TimerHandler : public virtual RefCounter {
 public:
  // Runs on the manager's thread, without the manager's lock. timerId is 0.
  virtual void onTimer(uint64_t timerId, void* arg, const aString& timerName) = 0;
  // Runs on the cancelling thread, with the manager's lock held.
  virtual void onTimerCancel(uint64_t timerId, void* arg, const aString& timerName) {
    (void)timerId;
    (void)arg;
    (void)timerName;
  }
};

class TimerManager;
struct TimerNode;

// A handle the owner keeps for one timer; its name is unique per token.
class TimerToken {
 public:
  // name (or "TimerToken" when null) followed by "@%p" with this address.
  explicit TimerToken(const char* name = nullptr);
  // Takes the name unchanged.
  TimerToken(const char* name, bool exactName);
  // Takes the string as the name (one over a static text costs no block,
  // see aString::overStatic).
  explicit TimerToken(aString&& name);
  // Reports a token still armed: cancel tokens before dropping them.
  ~TimerToken();
  TimerToken(const TimerToken&) = delete;
  TimerToken& operator=(const TimerToken&) = delete;

  // Case-sensitive comparison of the whole name.
  bool operator==(const char* name) const;
  bool operator==(const aString& name) const;
  const aString& getName() const { return m_name; }
  // Whether the token arms a timer. Any thread may ask; the answer is only
  // stable under the manager's lock (the timer thread clears it as the
  // timer fires, another thread may cancel or re-arm it).
  bool isArmed() const { return m_pNode.load(std::memory_order_relaxed) != nullptr; }

 private:
  friend class TimerManager;
  // The timer it arms, null when not armed: written under the manager's
  // lock, read by isArmed on any thread.
  std::atomic<TimerNode*> m_pNode{nullptr};
  TimerManager* m_pManager = nullptr;    // the manager of that timer
  aString m_name;
};

class TimerManager : public WorkerThreadObject {
 public:
  // Starts the worker thread "TimerManager".
  TimerManager();
  // A manager on a virtual clock, without thread: time stands at startMs
  // until fireDueTimers moves it, so tests and benchmarks check timer
  // schedules to the millisecond without waiting.
  static SmartPtr<TimerManager> createVirtual(int64_t startMs);
  ~TimerManager() override;

  // A named timer; the name must not be empty and should be unique.
  bool setTimer(uint32_t delayMs, TimerHandler* handler, void* arg, const char* name);
  // Cancels the name (argument null), then arms it again (argument null).
  bool restartTimer(uint32_t delayMs, TimerHandler* handler, const char* name);
  // A timer without name.
  bool setTimer(uint32_t delayMs, TimerHandler* handler, void* arg);
  // A timer linked to the token; an armed token's old timer is cancelled first.
  virtual bool setTimer(uint32_t delayMs, TimerHandler* handler, void* arg, TimerToken& token);

  // True when a timer of that name was cancelled.
  bool cancelTimer(void* arg, const char* name);
  // Cancels the token's timer when armed and clears the token.
  virtual void cancel(TimerToken& token);
  // Cancels every timer of the handler.
  virtual void removeAll(TimerHandler* handler);
  // Cancels every timer (the caller holds the lock, see lock()).
  void cancelAll();
  // Under the lock, wakes the thread and cancels every timer.
  void clear();
  // Cancels every timer and ends the thread; joins it unless called on it.
  virtual void quit();

  // 0 without timers; else ms until the earliest due time, at least 1000.
  uint32_t getNextEventTimeout();
  // For a manager whose thread is not running: fires, on the calling thread
  // and in due order, every timer due at or before timeMs (ms since 1970).
  // On a virtual clock the time moves to each timer's due time before it
  // fires (timers armed from a callback count from there) and ends at timeMs.
  void fireDueTimers(int64_t timeMs);
  // The clock timers are armed on: the virtual time, or ms since 1970.
  int64_t now() const;
  bool isVirtual() const { return m_virtual; }

  // Number of pending timers.
  int32_t getTimerCount();
  // The manager's lock (recursive).
  void lock() SAL_ACQUIRE(m_lock) { m_lock.lock(); }
  void unlock() SAL_RELEASE(m_lock) { m_lock.unlock(); }

 protected:
  void workerThread() override;

 private:
  struct Impl;
  bool arm(uint32_t delayMs, TimerHandler* handler, void* arg, const char* name, TimerToken* token);
  void wake() SAL_REQUIRES(m_lock);
  void fire(TimerNode* node, const aString& name);
  // Every timer taken out of the manager, with its name; the handlers are
  // told and the timers freed by finishCancelled, outside the lock.
  using CancelledTimers = std::vector<std::pair<TimerNode*, aString>>;
  void detachAll(CancelledTimers& removed) SAL_REQUIRES(m_lock);
  static void finishCancelled(CancelledTimers& removed);
  friend class TimerToken;
  // Drops the timer of a token that is destroyed while armed, without callback.
  void forgetToken(TimerToken& token);

  Mutex m_lock;
  std::unique_ptr<Impl> m_impl SAL_PT_GUARDED_BY(m_lock);  // the tree of timers and the name map
  Condition m_condition;
  bool m_woken SAL_GUARDED_BY(m_lock) = false;  // a change woke the thread
  bool m_virtual = false;             // set once at construction
  std::atomic<int64_t> m_virtualNow{0};  // the virtual clock (ms)
};

}  // namespace SAL

// The timer token and the worker base are also known by their plain names.
using SAL::TimerToken;
using SAL::WorkerThreadObject;
