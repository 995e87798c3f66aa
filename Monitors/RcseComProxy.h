#pragma once
// The base of every cellular notification sink: reference counting (atomic),
// the platform objects the sink has been told about (its implementations,
// one reference each), registering with and unregistering from a platform
// object (Connect, Disconnect, DisconnectAll) and a blocking wait for an
// asynchronous completion (Block / UnBlock).
//
// Threads: the platform calls a sink's notifications on its own threads;
// queries and Block come from the system's threads. The implementation list
// is guarded by the sink's lock; no lock is held while a platform object or
// the owner is called.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "Platform/Cellular/Cellular.h"
#include "SAL/OS/Mutex.h"
#include "SAL/OS/ThreadSafety.h"

class RcseClock;
class RcseSinkOwner;

// First line of every notification and completion a sink implements: a
// detached sink answers S_Ok and does nothing.
#define RCSE_SINK_CALLBACK()                                   \
  RcseComProxy::CallbackScope rcseCallback_(*this);            \
  if (!rcseCallback_.entered()) return Platform::Cellular::S_Ok

class RcseComProxy : public virtual Platform::Cellular::Counted {
 public:
  using Counted = Platform::Cellular::Counted;
  static constexpr int64_t BlockTimeoutMs = 20000;

  // Count 1; the owner is not owned. Block waits on clock (the steady
  // clock when null).
  explicit RcseComProxy(RcseSinkOwner& owner, RcseClock* clock = nullptr);
  RcseComProxy(const RcseComProxy&) = delete;
  RcseComProxy& operator=(const RcseComProxy&) = delete;

  uint32_t AddRef() override;
  uint32_t Release() override;
  int32_t RefCount() const { return m_refs.load(); }

  // Unregisters this sink from every platform object the other sink has
  // recorded, in list order. A null sink does nothing. From then on the sink
  // is being disconnected (ConnectRecorded).
  virtual void DisconnectAll(RcseComProxy* other);
  virtual void Connect(Counted* object) = 0;
  virtual void Disconnect(Counted* object) = 0;

  // Connect, for an object that a notification has just recorded (or, for a
  // packet service, its own CAN object). When this sink is being
  // disconnected meanwhile (the owner stops), the pass that unregisters it
  // may have come before this registration: it is undone at once, so
  // nothing stays registered.
  void ConnectRecorded(Counted* object);
  // Marks the sink as being disconnected: DisconnectAll does it before it
  // reads the recorded objects, and the CAN sink for each packet service it
  // drops.
  void MarkDisconnecting() { m_disconnecting.store(true); }
  // Whether the sink is being disconnected.
  bool IsDisconnecting() const { return m_disconnecting.load(); }

  // Records a platform object once (one reference); false when already there.
  bool AddImplementation(Counted* object);
  // Forgets it (releases its reference); false when it was not recorded.
  bool RemoveImplementation(Counted* object);
  // The recorded objects, in order, each with a reference of its own.
  std::vector<Platform::Cellular::Ref<Counted>> Implementations() const;
  size_t ImplementationCount() const;

  // Waits until UnBlock or 20000 ms; true only when woken by UnBlock. An
  // UnBlock that came since the last ArmBlock while nobody waited ends the
  // next Block at once (the completion was quicker than the requester). A
  // Block while another waits answers false at once and leaves that one be.
  bool Block();
  void UnBlock();
  bool IsBlocked() const;
  // Forgets an early completion: called before a request whose completion
  // Block will wait for is sent.
  void ArmBlock();

  RcseSinkOwner& Owner() const { return m_owner; }

  // From now on the sink's notifications do nothing; waits until those
  // running on other threads have returned. The owner detaches its sinks
  // when it stops, so none reaches it afterwards.
  void Detach();

  // Held by every notification and completion for its duration; entered()
  // is false once the sink is detached (the notification then does nothing).
  class CallbackScope {
   public:
    explicit CallbackScope(RcseComProxy& sink);
    ~CallbackScope();
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;
    bool entered() const { return m_entered; }

   private:
    RcseComProxy& m_sink;
    bool m_entered;
  };

 protected:
  virtual ~RcseComProxy();

 private:
  RcseSinkOwner& m_owner;
  RcseClock& m_clock;
  std::atomic<int32_t> m_refs{1};
  std::atomic<bool> m_disconnecting{false};
  mutable SAL::Mutex m_listLock;
  std::vector<Counted*> m_implementations SAL_GUARDED_BY(m_listLock);
  // Block's state; std::mutex for the condition variable.
  mutable std::mutex m_blockLock;
  std::condition_variable m_blockWake;
  bool m_blocking = false;  // a Block is waiting
  bool m_woken = false;     // UnBlock came during the wait
  bool m_latched = false;   // UnBlock came with nobody waiting
  // The notification gate.
  std::mutex m_gateLock;
  std::condition_variable m_gateIdle;
  int m_inFlight = 0;
  bool m_detached = false;
};
