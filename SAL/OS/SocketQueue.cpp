// The socket queue over epoll: one worker thread, level-triggered readiness,
// an eventfd to wake it when registrations change.
#include "SAL/OS/SocketQueue.h"

#include <errno.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <mutex>

#include "SAL/Log/Assert.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/ConfigurationStore.h"

SAL_LOG_CHANNEL(getLogQueue, "sal.socket.queuemgr")
SAL_LOG_CHANNEL(getLogWait, "sal.socketwait")

namespace SAL {

int AbstractSocketQueue::reserved1() {
  SAL_REPORT("false");
  return 0;
}

// One socket the worker waits on, with the handle its epoll registration was
// made for. Only the worker thread touches these.
struct SocketQueuePoll::WaitEntry {
  SmartPtr<Socket> socket;
  int fd = -1;
  uint32_t gen = 0;
  uint32_t events = 0;  // interest currently registered
  bool added = false;
  uint64_t id = 0;  // epoll event data while added
  bool closeDelivered = false;  // a close was delivered for this handle
};

namespace {
constexpr int kMaxEventsPerWait = 256;

int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

SmartPtr<SocketQueuePoll> SocketQueuePoll::create() {
  SmartPtr<SocketQueuePoll> q;
  q.attach(new SocketQueuePoll());
  return q;
}

void SocketQueuePoll::create(SmartPtr<AbstractSocketQueue>& out) { out = create(); }

SocketQueuePoll::SocketQueuePoll() {
  if (ConfigurationStore::getInt("SocketQueue.Debug", 0) == 0)
    Logger::setLevel(Logger::getLogger("sal.socket.queuemgr"), LOG_WARN);
  SAL_LOG_INFO(getLogQueue, "");
  m_epoll = epoll_create1(EPOLL_CLOEXEC);
  m_wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (m_epoll >= 0 && m_wakeFd >= 0) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;  // the wake-up entry
    epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wakeFd, &ev);
  } else {
    SAL_LOG_ERROR(getLogQueue, "epoll/eventfd failed (%d)", errno);
  }
  // The thread holds a reference on the queue for as long as it runs.
  addRef();
  m_thread = new Thread(&SocketQueuePoll::threadEntry, this, 0, "SocketQueueManagerImpl");
  m_thread->release();  // the SmartPtr holds the only creator reference
  if (m_thread->start()) {
    m_started.wait(WAIT_INFINITE);
  } else {
    SAL_LOG_ERROR(getLogQueue, "unable to start the socket queue thread");
    release();
  }
}

SocketQueuePoll::~SocketQueuePoll() {
  dropAllEntries();
  std::unordered_map<Socket*, SocketRegs> regs;
  std::vector<SmartPtr<Socket>> dirty;
  {
    MutexLock lock(m_regLock);
    regs.swap(m_regs);
    dirty.swap(m_dirty);
    m_regCount = 0;
  }
  regs.clear();  // may destroy sockets and handlers, outside the lock
  dirty.clear();
  if (m_wakeFd >= 0) ::close(m_wakeFd);
  if (m_epoll >= 0) ::close(m_epoll);
  m_thread.clear();
}

uint32_t SocketQueuePoll::threadEntry(void* self) {
  SocketQueuePoll* q = static_cast<SocketQueuePoll*>(self);
  q->loop();
  q->release();
  return 0;
}

bool SocketQueuePoll::isWorkerThread() const {
  return m_workerId.load(std::memory_order_acquire) == Thread::currentId();
}

bool SocketQueuePoll::waitStopped(uint32_t timeoutMs) {
  if (isWorkerThread()) return false;
  return !m_thread || m_thread->wait(timeoutMs);
}

int SocketQueuePoll::registrationCount() {
  MutexLock lock(m_regLock);
  return m_regCount;
}

void SocketQueuePoll::markChanged(Socket* socket) {
  m_dirty.emplace_back(socket);
  m_changed.store(true, std::memory_order_release);
}

void SocketQueuePoll::wake(bool force) {
  if (!force && !m_changed.load(std::memory_order_acquire)) return;
  if (m_wakeFd < 0) return;
  const uint64_t one = 1;
  ssize_t r;
  do {
    r = ::write(m_wakeFd, &one, sizeof one);
  } while (r < 0 && errno == EINTR);
}

void SocketQueuePoll::RegisterSocket(SocketHandler* handler, Socket* socket, bool writeNotify) {
  if (!handler || !socket) {
    SAL_LOG_WARN(getLogQueue, "Invalid parameters: handler %p, socket %p", static_cast<void*>(handler),
                 static_cast<void*>(socket));
    return;
  }
  if (!socket->setBlocking(false)) return;
  SAL_LOG_INFO(getLogQueue, "handler %p (%s), socket %p (%s)", static_cast<void*>(handler), "",
               static_cast<void*>(socket), "");
  {
    MutexLock lock(m_regLock);
    SocketRegs& sr = m_regs[socket];
    if (!sr.socket) sr.socket = socket;
    for (const Registration& r : sr.regs)
      if (r.handler.get() == handler) return;  // already registered: nothing changes
    Registration r;
    r.handler = handler;
    r.writeNotify = writeNotify;
    sr.regs.push_back(std::move(r));
    ++m_regCount;
    markChanged(socket);
  }
  wake(false);
}

void SocketQueuePoll::NotifyWrite(Socket* socket, bool notify) {
  if (!socket) {
    SAL_LOG_WARN(getLogQueue, "Invalid parameters: socket is 0");
    return;
  }
  SAL_LOG_INFO(getLogQueue, "socket %p (%s) notify=%d", static_cast<void*>(socket), "", int(notify));
  {
    MutexLock lock(m_regLock);
    auto it = m_regs.find(socket);
    if (it != m_regs.end()) {
      bool changed = false;
      for (Registration& r : it->second.regs)
        if (r.writeNotify != notify) {
          r.writeNotify = notify;
          changed = true;
        }
      if (changed) markChanged(socket);
    }
  }
  wake(false);
}

void SocketQueuePoll::PauseReadFor(Socket* socket, uint32_t ms) {
  if (!socket) return;
  {
    MutexLock lock(m_regLock);
    auto it = m_regs.find(socket);
    if (it == m_regs.end()) return;
    m_rests[socket] = steadyMs() + int64_t(ms);
    if (!it->second.readPaused) {
      it->second.readPaused = true;
      markChanged(socket);
    }
  }
  // The worker's wait ends in time for the resume.
  wake(true);
}

int SocketQueuePoll::resumeDueRests() {
  MutexLock lock(m_regLock);
  if (m_rests.empty()) return -1;
  const int64_t now = steadyMs();
  int64_t next = -1;
  for (auto rest = m_rests.begin(); rest != m_rests.end();) {
    if (rest->second > now) {
      if (next < 0 || rest->second - now < next) next = rest->second - now;
      ++rest;
      continue;
    }
    auto it = m_regs.find(rest->first);
    if (it != m_regs.end() && it->second.readPaused) {
      it->second.readPaused = false;
      markChanged(rest->first);
    }
    rest = m_rests.erase(rest);
  }
  return next > (1 << 30) ? (1 << 30) : int(next);
}

void SocketQueuePoll::SetReadPaused(Socket* socket, bool paused) {
  if (!socket) return;
  {
    MutexLock lock(m_regLock);
    m_rests.erase(socket);
    auto it = m_regs.find(socket);
    if (it != m_regs.end() && it->second.readPaused != paused) {
      it->second.readPaused = paused;
      markChanged(socket);
    }
  }
  wake(false);
}

void SocketQueuePoll::UnregisterHandler(SocketHandler* handler, Socket* socket) {
  if (!handler && !socket) {
    SAL_LOG_WARN(getLogQueue, "Invalid parameters: handler %p, socket %p", static_cast<void*>(handler),
                 static_cast<void*>(socket));
    return;
  }
  SAL_LOG_INFO(getLogQueue, "handler %p, socket %p", static_cast<void*>(handler), static_cast<void*>(socket));
  // What is removed is released after the lock is left: a release may
  // destroy a socket, whose destructor comes back here.
  std::vector<Registration> removed;
  std::vector<SmartPtr<Socket>> removedSockets;
  {
    MutexLock lock(m_regLock);
    auto removeFrom = [&](SocketRegs& sr) {
      bool any = false;
      for (auto r = sr.regs.begin(); r != sr.regs.end();) {
        if (!handler || r->handler.get() == handler) {
          removed.push_back(std::move(*r));
          r = sr.regs.erase(r);
          --m_regCount;
          any = true;
        } else {
          ++r;
        }
      }
      if (any) markChanged(sr.socket.get());
    };
    if (socket) {
      auto it = m_regs.find(socket);
      if (it != m_regs.end()) {
        removeFrom(it->second);
        if (it->second.regs.empty()) {
          removedSockets.push_back(std::move(it->second.socket));
          m_rests.erase(socket);
          m_regs.erase(it);
        }
      }
    } else {
      for (auto it = m_regs.begin(); it != m_regs.end();) {
        removeFrom(it->second);
        if (it->second.regs.empty()) {
          removedSockets.push_back(std::move(it->second.socket));
          m_rests.erase(it->first);
          it = m_regs.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
  wake(false);
}

void SocketQueuePoll::UnregisterSocket(Socket* socket) { UnregisterHandler(nullptr, socket); }

void SocketQueuePoll::Stop() {
  if (m_stop.exchange(true)) return;
  wake(true);
}

SmartPtr<SocketHandler> SocketQueuePoll::findHandler(Socket* socket) {
  MutexLock lock(m_regLock);
  auto it = m_regs.find(socket);
  if (it == m_regs.end() || it->second.regs.empty()) return SmartPtr<SocketHandler>();
  return it->second.regs.back().handler;  // several handlers: the last one registered
}

void SocketQueuePoll::removeFromEpoll(WaitEntry* e) {
  if (!e->added) return;
  e->socket->lockHandle();
  removeFromEpollLocked(e);
  e->socket->unlockHandle();
}

void SocketQueuePoll::removeFromEpollLocked(WaitEntry* e) {
  if (!e->added) return;
  // Only while the socket still holds the handle the registration was made
  // for: a closed handle left epoll by itself, and its number may already
  // belong to another socket.
  if (e->socket->getHandle() == e->fd && e->socket->getHandleGeneration() == e->gen)
    epoll_ctl(m_epoll, EPOLL_CTL_DEL, e->fd, nullptr);
  m_ids.erase(e->id);
  e->id = 0;
  e->added = false;
  e->events = 0;
  m_waitedCount.fetch_sub(1, std::memory_order_acq_rel);
}

void SocketQueuePoll::applyEntry(WaitEntry* e, bool registered, bool writeNotify, bool readPaused) {
  // The handle must not be closed (and its number reused) while epoll is told about it.
  Socket* s = e->socket.get();
  s->lockHandle();
  applyEntryLocked(e, registered, writeNotify, readPaused);
  s->unlockHandle();
}

void SocketQueuePoll::applyEntryLocked(WaitEntry* e, bool registered, bool writeNotify, bool readPaused) {
  Socket* s = e->socket.get();
  const int fd = s->getHandle();
  const uint32_t gen = s->getHandleGeneration();
  const bool valid = s->isValid();
  if (e->added && (e->fd != fd || e->gen != gen)) removeFromEpollLocked(e);
  if (e->gen != gen) e->closeDelivered = false;  // a new handle
  uint32_t want = 0;
  if (registered && valid && !e->closeDelivered) {
    const bool tcp = s->getKind() == Socket::KindTCP;
    if (!readPaused) want |= EPOLLIN;
    if (tcp) want |= EPOLLRDHUP;
    if (writeNotify || (tcp && s->isConnectPending())) want |= EPOLLOUT;
  }
  if (want == 0) {
    removeFromEpollLocked(e);
    return;
  }
  if (e->added && e->events == want) return;
  if (!e->added) e->id = m_nextId++;
  epoll_event ev{};
  ev.events = want;
  ev.data.u64 = e->id;
  int rc;
  if (e->added) {
    rc = epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &ev);
    if (rc != 0 && errno == ENOENT) rc = epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev);
  } else {
    rc = epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev);
    if (rc != 0 && errno == EEXIST) rc = epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &ev);
  }
  if (rc != 0) {
    // Left out of the wait set; tried again at the next change.
    SAL_LOG_WARN(getLogQueue, "Unable to wait for event on %s socket %d (%d)", writeNotify ? "write" : "read", fd,
                 errno);
    if (e->added) {
      e->added = false;
      m_waitedCount.fetch_sub(1, std::memory_order_acq_rel);
    }
    m_ids.erase(e->id);
    e->id = 0;
    e->events = 0;
    return;
  }
  if (!e->added) {
    m_waitedCount.fetch_add(1, std::memory_order_acq_rel);
    m_ids[e->id] = e;
  }
  e->added = true;
  e->fd = fd;
  e->gen = gen;
  e->events = want;
}

void SocketQueuePoll::updateWaitSet() {
  std::vector<SmartPtr<Socket>> dirty;
  {
    MutexLock lock(m_regLock);
    dirty.swap(m_dirty);
    m_changed.store(false, std::memory_order_release);
  }
  if (getLogQueue(LOG_DEBUG)) SAL_LOG_DEBUG(getLogQueue, "%d sockets changed", int(dirty.size()));
  for (const SmartPtr<Socket>& sp : dirty) {
    Socket* s = sp.get();
    bool registered = false, writeNotify = false, paused = false;
    {
      MutexLock lock(m_regLock);
      auto it = m_regs.find(s);
      if (it != m_regs.end() && !it->second.regs.empty()) {
        registered = true;
        paused = it->second.readPaused;
        for (const Registration& r : it->second.regs) writeNotify = writeNotify || r.writeNotify;
      }
    }
    auto found = m_entries.find(s);
    WaitEntry* e = found == m_entries.end() ? nullptr : found->second;
    if (!e) {
      if (!registered) continue;
      e = new WaitEntry();
      e->socket = s;
      m_entries.emplace(s, e);
    }
    applyEntry(e, registered, writeNotify, paused);
    if (!registered) {
      m_entries.erase(s);
      delete e;
    }
  }
}

void SocketQueuePoll::dropAllEntries() {
  std::unordered_map<Socket*, WaitEntry*> entries;
  entries.swap(m_entries);
  for (auto& kv : entries) {
    removeFromEpoll(kv.second);
    delete kv.second;
  }
}

void SocketQueuePoll::dispatch(WaitEntry* e, uint32_t ev) {
  Socket* s = e->socket.get();
  // An event of a handle the socket no longer holds: its new handle is
  // waited on after the next change.
  if (!e->added || s->getHandleGeneration() != e->gen) return;
  SmartPtr<SocketHandler> handler = findHandler(s);
  if (!handler) {
    SAL_LOG_WARN(getLogQueue, "Handler not found for socket %p event 0x%x", static_cast<void*>(s), ev);
    return;
  }
  const bool tcp = s->getKind() == Socket::KindTCP;
  const bool failed = (ev & (EPOLLERR | EPOLLHUP)) != 0;
  SocketMessage msg;
  msg.generation = e->gen;
  auto deliver = [&](uint32_t code, const char* what) {
    SAL_LOG_INFO(getLogQueue, "Socket %p signaled for %s", static_cast<void*>(s), what);
    msg.event = code;
    handler->onMessage(msg);
  };

  if (tcp && s->isConnectPending() && (ev & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
    // The non-blocking connect completed. A failed one is reported as the
    // write event alone; the handler's next read or write finds the error.
    s->setConnectPending(false);
    {
      MutexLock lock(m_regLock);
      markChanged(s);  // the connect's write interest may go now
    }
    if (!failed && (ev & EPOLLIN)) deliver(SOCKET_EVENT_READ, "read");
    deliver(SOCKET_EVENT_WRITE, "write");
    return;
  }

  const bool hangUp = tcp && (ev & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
  // A stream that ended with bytes still unread (the kernel's, or what a
  // TLS socket holds): counted before the read event, see below.
  TCPSocket* stream = hangUp && !s->isListening() ? dynamic_cast<TCPSocket*>(s) : nullptr;
  int unreadBefore = 0;
  bool delivered = false;
  if ((ev & EPOLLIN) || (!tcp && (ev & EPOLLERR))) {
    if (tcp && s->isListening()) {
      deliver(SOCKET_EVENT_ACCEPT, "accept");
    } else {
      if (stream) unreadBefore = stream->getPendingInput();
      deliver(SOCKET_EVENT_READ, "read");
    }
    delivered = true;
  }
  if ((ev & EPOLLOUT) && !m_stop.load(std::memory_order_acquire)) {
    deliver(SOCKET_EVENT_WRITE, "write");
    delivered = true;
  }
  if (hangUp && !m_stop.load(std::memory_order_acquire)) {
    // The peer's end comes after every byte it sent. A reader that took some
    // of them and stopped (its read budget) before the rest hears of the
    // close only once it has read them: the socket stays readable, so the
    // next pass brings the next read event, after the other ready sockets.
    // A reader that took nothing (paused, or not reading now) gets the close
    // at once, as does one that left nothing.
    if (unreadBefore > 0 && s->getHandleGeneration() == e->gen) {
      const int unread = stream->getPendingInput();
      if (unread > 0 && unread < unreadBefore) return;
    }
    SAL_LOG_WARN(getLogQueue, "Socket %p signaled for close with event 0x%x", static_cast<void*>(s), ev);
    // Once per handle: level-triggered readiness would repeat it forever.
    e->closeDelivered = true;
    removeFromEpoll(e);
    msg.event = SOCKET_EVENT_CLOSE;
    handler->onMessage(msg);
    return;
  }
  if (!delivered) SAL_LOG_WARN(getLogQueue, "Socket %p signaled for unknown event 0x%x", static_cast<void*>(s), ev);
}

void SocketQueuePoll::loop() {
  m_workerId.store(Thread::currentId(), std::memory_order_release);
  SAL_LOG_INFO(getLogQueue, "(%p): Starting SocketQueue thread", static_cast<void*>(this));
  bool first = true;
  epoll_event events[kMaxEventsPerWait];
  while (!m_stop.load(std::memory_order_acquire)) {
    // Rests that end make changes, applied before the wait.
    const int restMs = resumeDueRests();
    if (first || m_changed.load(std::memory_order_acquire)) {
      updateWaitSet();
      if (first) {
        first = false;
        m_started.set();
      }
      if (m_stop.load(std::memory_order_acquire)) break;
    }
    if (m_epoll < 0) break;
    const int n = epoll_wait(m_epoll, events, kMaxEventsPerWait, restMs);
    if (n < 0) {
      if (errno != EINTR) SAL_LOG_WARN(getLogWait, "epoll_wait failed. (err: %d)", errno);
      continue;
    }
    for (int i = 0; i < n && !m_stop.load(std::memory_order_acquire); ++i) {
      const uint64_t id = events[i].data.u64;
      if (id == 0) {
        uint64_t count;
        while (::read(m_wakeFd, &count, sizeof count) > 0) {
        }
        continue;
      }
      auto found = m_ids.find(id);
      if (found == m_ids.end()) continue;  // dropped since the wait began
      dispatch(found->second, events[i].events);
    }
  }
  SAL_LOG_INFO(getLogQueue, "(%p): Leaving SocketQueue thread", static_cast<void*>(this));
  dropAllEntries();
  if (first) m_started.set();
}

// ---------------------------------------------------------------------------
// The process-wide default queue.

namespace {
std::mutex& managerLock() {
  static std::mutex m;
  return m;
}
// Never destroyed: the default queue is ended by terminate(), not by the
// process's static destructors.
SmartPtr<AbstractSocketQueue>& defaultQueue() {
  static SmartPtr<AbstractSocketQueue>* q = new SmartPtr<AbstractSocketQueue>();
  return *q;
}
}  // namespace

void SocketQueueManager::createDefault() {
  SmartPtr<AbstractSocketQueue> made;
  {
    std::lock_guard<std::mutex> lock(managerLock());
    if (defaultQueue()) return;
    made = SocketQueuePoll::create();
    defaultQueue() = made;
  }
  made->Start();
}

SmartPtr<AbstractSocketQueue> SocketQueueManager::getDefault() {
  {
    std::lock_guard<std::mutex> lock(managerLock());
    if (defaultQueue()) return defaultQueue();
  }
  createDefault();
  std::lock_guard<std::mutex> lock(managerLock());
  return defaultQueue();
}

SmartPtr<AbstractSocketQueue> SocketQueueManager::peekDefault() {
  std::lock_guard<std::mutex> lock(managerLock());
  return defaultQueue();
}

void SocketQueueManager::registerSocket(SocketHandler* handler, Socket* socket) {
  getDefault()->RegisterSocket(handler, socket, false);
}

void SocketQueueManager::terminate() {
  SmartPtr<AbstractSocketQueue> q;
  {
    std::lock_guard<std::mutex> lock(managerLock());
    q.swap(defaultQueue());
  }
  if (!q) return;
  q->Stop();
  q->Finish();
  // The process is tearing down: let the worker leave its loop before the
  // caller goes on to release what the thread may still be using.
  if (auto* poll = dynamic_cast<SocketQueuePoll*>(q.get())) poll->waitStopped(5000);
}

void SocketQueueManager::setDefault(AbstractSocketQueue* queue) {
  std::lock_guard<std::mutex> lock(managerLock());
  if (!defaultQueue()) defaultQueue() = queue;
}

void SocketQueueManager::notifyWrite(Socket* socket, bool on) {
  if (SmartPtr<AbstractSocketQueue> q = peekDefault()) q->NotifyWrite(socket, on);
}

void SocketQueueManager::unregisterHandler(SocketHandler* handler) {
  if (SmartPtr<AbstractSocketQueue> q = peekDefault()) q->UnregisterHandler(handler, nullptr);
}

void SocketQueueManager::unregisterSocket(Socket* socket) {
  if (SmartPtr<AbstractSocketQueue> q = peekDefault()) q->UnregisterSocket(socket);
}

}  // namespace SAL
