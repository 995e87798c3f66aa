#pragma once
// Typing notifications of chat sessions (RFC 3994):
//  - SIP::IsComposing, the "application/im-iscomposing+xml" document value
//    (parse and generate);
//  - SIP::IsComposingStateMachine, the timing logic that decides when an
//    "active" or "idle" indication goes out to each peer and when a peer's
//    "active" state has lapsed. The chat sessions derive from it and supply
//    the timer manager, the sending of a document and the reporting of the
//    peer's state.
#include <cstdint>

#include "SAL/Containers/List.h"
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SAL/OS/Mutex.h"
#include "SAL/OS/TimerManager.h"
#include "SIP/Types/Uri.h"

namespace SIP {

class SimpleMessage;

// ---------------------------------------------------------------------------
// The document value.
// ---------------------------------------------------------------------------
class IsComposing {
 public:
  // Bodies longer than this are refused by Parse (a typing notification is
  // a few hundred bytes).
  static constexpr int kMaxDocumentSize = 16 * 1024;

  // State "idle", no content type, refresh 120 s.
  IsComposing();
  // The defaults, then Parse(message).
  explicit IsComposing(const SimpleMessage& message);

  // Reads the message's body; its Content-Type must be
  // "application/im-iscomposing+xml". False (and the value possibly partly
  // filled) on a wrong type, a malformed document or a missing state.
  bool Parse(const SimpleMessage& message);
  // The same over a body alone, without the Content-Type check.
  bool parseBody(const aString& body);

  // The XML text: declaration, isComposing with state, contenttype (when not
  // empty) and refresh, without white space between elements.
  aString Generate() const;

  bool isActive() const;  // state "active", ignoring case
  bool isIdle() const;    // state "idle", ignoring case
  void setActive() { m_state = "active"; }
  void setIdle() { m_state = "idle"; }
  const aString& getState() const { return m_state; }

  void setRefresh(uint32_t seconds) { m_refresh = seconds; }
  uint32_t getRefresh() const { return m_refresh; }
  void setContentType(const aString& type) { m_contentType = type; }
  const aString& getContentType() const { return m_contentType; }

 private:
  aString m_state;
  aString m_contentType;
  uint32_t m_refresh;
};

// ---------------------------------------------------------------------------
// The state machine.
// ---------------------------------------------------------------------------
class IsComposingStateMachine;

// Receives the remote timer and passes it on to the state machine.
class IsComposingRemoteTimerHandler : public SAL::TimerHandler {
 public:
  explicit IsComposingRemoteTimerHandler(IsComposingStateMachine* owner);
  void onTimer(uint64_t timerId, void* arg, const aString& timerName) override;
  // Drops the owner and removes every timer of this handler from the owner's
  // timer manager.
  void detach();

 private:
  SAL::Mutex m_lock;
  SAL::SmartPtr<IsComposingStateMachine> m_owner SAL_GUARDED_BY(m_lock);  // the timer thread reads it
};

// One peer to whom the local user is typing: its active-state and idle
// timers.
class LocalIsComposingTimerDelegate : public SAL::TimerHandler {
 public:
  LocalIsComposingTimerDelegate(const Uri& peer, IsComposingStateMachine* owner);
  ~LocalIsComposingTimerDelegate() override;

  // composing: send "active" unless already active, (re)arm the idle timer.
  // Not composing: stop both timers, send "idle" unless quiet (or nothing was
  // active), and drop this delegate from its owner.
  void setLocalIsComposing(bool composing, bool quiet);
  void onTimer(uint64_t timerId, void* arg, const aString& timerName) override;
  // Drops the owner and removes every timer of this delegate.
  void detach();

  const Uri& getPeer() const { return m_peer; }

 private:
  SAL::SmartPtr<IsComposingStateMachine> getOwner();

  Uri m_peer;
  SAL::SmartPtr<IsComposingStateMachine> m_owner;
  TimerToken m_activeToken;
  TimerToken m_idleToken;
  // Serialises the application's calls and the delegate's own timers (they
  // run on different threads).
  SAL::Mutex m_lock;
};

class IsComposingStateMachine : public virtual RefCounter {
 public:
  // The Part's timings; tests shorten them through setTimings.
  struct Timings {
    uint32_t activeStateMs = 60000;  // re-send "active" while typing goes on
    uint32_t activeRefreshS = 60;    // refresh announced with a local "active"
    uint32_t idleMs = 15000;         // "idle" after the last keystroke
    uint32_t remoteLifetimeS = 90;   // a peer's "active" lapses after this
  };

  IsComposingStateMachine();
  ~IsComposingStateMachine() override;

  // ---- the virtual operations -------------------------------------------
  // Called on the timer thread (timers) or the caller's thread (the
  // application's calls and incoming documents).
  // The remote timer: the head entry's "active" lapsed.
  virtual void onIsComposingTimer(uint64_t time, void* arg, const aString& timerName);
  // The derived class's timer manager (null when it has none).
  virtual void getTimerManager(SAL::SmartPtr<SAL::TimerManager>& manager) = 0;
  // Send an is-composing document to the peer ("active" with the refresh,
  // or "idle").
  virtual void sendIsComposing(const Uri& peer, bool active, uint32_t refresh) = 0;
  // Report the peer's typing state (the URI carries no parameters).
  virtual void notifyRemoteIsComposing(const Uri& peer, bool composing) = 0;

  // ---- operations (any thread) -------------------------------------------
  void setLocalIsComposing(const Uri& peer, bool composing);
  void setLocalMessageSent(const Uri& peer);
  void setRemoteIsComposing(const Uri& peer, bool composing);
  void removeIsComposingTimers(const Uri& peer);
  void removeAllIsComposingTimers();
  void detachTimerHandlers();

  // Diagnostics: entries of peers shown as composing, and local delegates.
  int getRemoteCount();
  int getLocalDelegateCount();
  const Timings& getTimings() const { return m_timings; }

 protected:
  // Call before the first use; the defaults are the production values.
  void setTimings(const Timings& timings) { m_timings = timings; }
  // Seconds since 1970 for remote expiry; the system clock by default.
  virtual int64_t currentTimeSeconds();

 private:
  // Index-free search: the first remote entry whose user part equals the
  // peer's (case-sensitive); null when none. Caller holds m_lock.
  SAL::List<SipUri>::Position findRemote(const Uri& peer) const SAL_REQUIRES(m_lock);
  // Tells the remote changes queued under m_lock in the order they were
  // made, on one thread at a time (a lapse on the timer thread must not
  // overtake the "composing" it ends); the lock is not held while telling.
  void tellRemoteChanges() SAL_EXCLUDES(m_lock);

  struct RemoteChange {
    Uri peer;
    bool composing = false;
  };
  SAL::SmartPtr<IsComposingRemoteTimerHandler> m_remoteHandler;
  TimerToken m_remoteToken;
  SAL::Mutex m_lock;
  SAL::List<SipUri> m_remote SAL_GUARDED_BY(m_lock);
  SAL::List<SAL::SmartPtr<LocalIsComposingTimerDelegate>> m_delegates SAL_GUARDED_BY(m_lock);
  SAL::List<RemoteChange> m_remoteChanges SAL_GUARDED_BY(m_lock);
  bool m_tellingRemoteChanges SAL_GUARDED_BY(m_lock) = false;
  Timings m_timings;
};

}  // namespace SIP
