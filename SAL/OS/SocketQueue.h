#pragma once
// The socket queue: one worker thread ("SocketQueueManagerImpl") waits for
// the readiness of every registered socket and calls the handler registered
// for it with one event code:
//   1 read, 2 accept, 3 close, 4 write possible or connect completed.
// Within one pass a socket's events are delivered in the order accept or
// read, then write, then close. Handlers run on the queue's thread, one at a
// time, without any queue lock held: they may register, unregister and
// change write notification from inside onMessage (the change takes effect
// before the next wait).
//
// Readiness is level-triggered: a handler must read or write until the
// socket answers -2 (would block), or the event comes again. A handler may
// also stop early on purpose (the TCP client's read budget): the queue
// serves the other ready sockets first and then comes back to it, which
// keeps one busy peer from starving the rest. A close is delivered once per
// socket handle, and after the bytes the peer sent before it: while a
// stream that ended still holds unread bytes (TCPSocket::getPendingInput)
// and its reader took some of them at this read event, the close waits and
// the next pass brings another read event; a reader that took none gets the
// close at once. A paused reader (SetReadPaused) gets no read events, so the
// thread does not spin on unread data.
#include <atomic>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/OS/Mutex.h"
#include "SAL/OS/Socket.h"
#include "SAL/OS/Thread.h"

namespace SAL {

enum SocketEvent : uint32_t {
  SOCKET_EVENT_READ = 1,
  SOCKET_EVENT_ACCEPT = 2,
  SOCKET_EVENT_CLOSE = 3,
  SOCKET_EVENT_WRITE = 4,  // write possible, or a non-blocking connect completed
};

// What a handler receives: the event code, and the generation of the socket's
// handle the event was seen on (Socket::getHandleGeneration; 0 when not
// known). A handler that closes and opens its socket again on another thread
// can tell an event of the handle it closed from one of the new handle.
struct SocketMessage {
  uint32_t event = 0;
  uint32_t generation = 0;
};

class AbstractSocketQueue;

// Whoever receives socket events.
class SocketHandler : public virtual RefCounter {
 public:
  explicit SocketHandler(const char* name = "") : m_handlerName(name ? name : "") {}
  ~SocketHandler() override = default;

  // The event; runs on the queue's thread.
  virtual void onMessage(SocketMessage& message) = 0;
  // A query the queue never makes; false.
  virtual bool isBusy() const { return false; }
  // Hands the handler a queue to use; ignored unless a handler keeps it.
  virtual void setSocketQueue(AbstractSocketQueue* queue) { (void)queue; }

  const char* getHandlerName() const { return m_handlerName; }

 protected:
  const char* m_handlerName;  // a constant text such as "TCPClient"
  uint32_t m_handlerWord = 0;
};

// The queue interface.
class AbstractSocketQueue : public virtual RefCounter {
 public:
  ~AbstractSocketQueue() override = default;

  virtual void Start() = 0;
  // Ends the worker thread (once; later calls do nothing).
  virtual void Stop() = 0;
  // The finishing call made right after Stop.
  virtual void Finish() = 0;
  // Registers the pair; the same pair twice keeps one registration. The
  // socket is switched to non-blocking.
  virtual void RegisterSocket(SocketHandler* handler, Socket* socket, bool writeNotify) = 0;
  // Turns write events (4) of every registration of the socket on or off.
  virtual void NotifyWrite(Socket* socket, bool notify) = 0;
  // Removes every registration that matches; a null handler matches any
  // handler, a null socket any socket (not both null).
  virtual void UnregisterHandler(SocketHandler* handler, Socket* socket) = 0;
  virtual void UnregisterSocket(Socket* socket) = 0;
  // Stops (paused) or resumes read events of the socket (a reader that has
  // hit its buffer limit). Registrations keep their paused state until
  // resumed or removed.
  virtual void SetReadPaused(Socket* socket, bool paused) = 0;
  // Pauses the socket's read events for ms, then resumes them (a listening
  // socket whose accept failed for want of descriptors: its connection stays
  // waiting and the socket stays readable). Resuming or removing the
  // registration ends the rest early. A queue without timed rests (this
  // default) leaves the events on.
  virtual void PauseReadFor(Socket* socket, uint32_t ms) {
    (void)socket;
    (void)ms;
  }

  // Unused defaults.
  virtual int reserved1();
  virtual void reserved2() {}
  virtual void reserved3() {}
  virtual void reserved4() {}

  // Clears write notification of the socket.
  void ClearWriteNotify(Socket* socket) { NotifyWrite(socket, false); }
};

// The queue implementation over epoll, woken through an eventfd.
class SocketQueuePoll : public AbstractSocketQueue {
 public:
  // A new queue, its thread started and waiting.
  static SmartPtr<SocketQueuePoll> create();
  static void create(SmartPtr<AbstractSocketQueue>& out);
  ~SocketQueuePoll() override;

  void Start() override {}
  void Stop() override;
  void Finish() override {}
  void RegisterSocket(SocketHandler* handler, Socket* socket, bool writeNotify) override;
  void NotifyWrite(Socket* socket, bool notify) override;
  void UnregisterHandler(SocketHandler* handler, Socket* socket) override;
  void UnregisterSocket(Socket* socket) override;
  void SetReadPaused(Socket* socket, bool paused) override;
  void PauseReadFor(Socket* socket, uint32_t ms) override;

  // Waits until the worker thread has left its loop (after Stop); true when
  // it did within the time. Not for use on the worker thread.
  bool waitStopped(uint32_t timeoutMs);
  // Number of registrations (diagnostic and tests).
  int registrationCount();
  // Number of sockets the worker currently waits on (worker's view).
  int waitedSocketCount() const { return m_waitedCount.load(std::memory_order_acquire); }
  // True on the queue's worker thread.
  bool isWorkerThread() const;

 private:
  SocketQueuePoll();
  struct Registration {
    SmartPtr<SocketHandler> handler;
    bool writeNotify = false;
  };
  struct SocketRegs {
    SmartPtr<Socket> socket;
    std::vector<Registration> regs;  // in registration order
    bool readPaused = false;
  };
  struct WaitEntry;

  static uint32_t threadEntry(void* self);
  void loop();
  void wake(bool force);
  void markChanged(Socket* socket);  // registration lock held
  void updateWaitSet();
  void dispatch(WaitEntry* entry, uint32_t revents);
  SmartPtr<SocketHandler> findHandler(Socket* socket);
  void applyEntry(WaitEntry* entry, bool registered, bool writeNotify, bool readPaused);
  void applyEntryLocked(WaitEntry* entry, bool registered, bool writeNotify, bool readPaused);
  void removeFromEpoll(WaitEntry* entry);
  void removeFromEpollLocked(WaitEntry* entry);
  void dropAllEntries();
  // Resumes the rests that are due; the ms until the next one is due (-1:
  // none).
  int resumeDueRests();

  Mutex m_regLock;
  std::unordered_map<Socket*, SocketRegs> m_regs;  // guarded by m_regLock
  int m_regCount = 0;
  std::vector<SmartPtr<Socket>> m_dirty;  // sockets whose registration changed
  std::unordered_map<Socket*, int64_t> m_rests;  // guarded by m_regLock: paused reads and when they resume (steady ms)
  std::atomic<bool> m_changed{true};
  std::atomic<bool> m_stop{false};
  Event m_started;
  SmartPtr<Thread> m_thread;
  std::atomic<uint32_t> m_workerId{0};

  int m_epoll = -1;
  int m_wakeFd = -1;
  // Worker-thread state: the sockets waited on.
  std::unordered_map<Socket*, WaitEntry*> m_entries;
  // Registration ids (epoll event data) of the entries in epoll: an event
  // whose id is gone belongs to a registration already dropped.
  std::unordered_map<uint64_t, WaitEntry*> m_ids;
  uint64_t m_nextId = 1;
  std::atomic<int> m_waitedCount{0};
};

// The process-wide default queue.
class SocketQueueManager {
 public:
  // Makes the default queue when there is none.
  static void createDefault();
  // The default queue, made on first use.
  static SmartPtr<AbstractSocketQueue> getDefault();
  // The default queue when one exists (never makes one).
  static SmartPtr<AbstractSocketQueue> peekDefault();
  static void registerSocket(SocketHandler* handler, Socket* socket);
  // Stop and finish the default queue, then forget it (it lives on until its
  // thread has left the loop).
  static void terminate();
  // Sets the default only when none is set.
  static void setDefault(AbstractSocketQueue* queue);
  // Forwarded to the default queue when it exists.
  static void notifyWrite(Socket* socket, bool on);
  static void unregisterHandler(SocketHandler* handler);
  static void unregisterSocket(Socket* socket);
};

}  // namespace SAL
