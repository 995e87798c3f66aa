/*
 * Accepts TCP or TLS connections on a listening socket and keeps the list of clients made from
 * them, along with the threads registered for their sockets. start() opens the socket and
 * registers it with the socket queue, whose events reach onMessage(), which turns each accepted
 * connection into a client. A housekeeping thread, started with the first client or thread, joins
 * ended threads and aborts clients that hold an incomplete message too long, then retires once
 * both collections are empty. m_lock guards the client list, the thread table, the listening
 * socket and the housekeeping thread pointer; joins and client closing happen outside it, on
 * copies or swapped-out pointers.
 */
#include "SAL/OS/TCPServerTransport.h"

#include <errno.h>

#include <chrono>

#include "SAL/Log/LogChannel.h"
#include "SAL/OS/TLSSocket.h"
#include "SAL/Utils/ConfigurationStore.h"

namespace SAL {

SAL_LOG_CHANNEL(getLog, "sal.transport.tcpserver.base")

namespace {

// Steady clock, so a change of the system time neither expires a client early nor keeps it longer.
// The value is compared with getIncompleteSince(), which must therefore use the same time base.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The time between housekeeping passes for a time-out: a quarter of it,
// within 10 ms .. 1 s.
uint32_t sweepInterval(int timeoutMs) {
  // With the time-out off the thread still has ended threads to join and read memory to reclaim,
  // so it wakes once a second.
  if (timeoutMs <= 0) return 1000;
  // A time-out of 2000 ms gives a pass every 500 ms; 20 ms gives 5, raised to 10; 30000 ms gives
  // 7500, cut to 1000.
  const int quarter = timeoutMs / 4;
  return uint32_t(quarter < 10 ? 10 : quarter > 1000 ? 1000 : quarter);
}

}  // namespace

TCPServerTransportBase::TCPServerTransportBase(AbstractSocketQueue* queue, bool secure, uint32_t socketFlags,
                                               SocketTraceFile* trace)
    : SocketHandler("TCPServerTransportBase"),
      m_clients(8),
      m_threads(17),
      m_queue(queue),
      m_secure(secure),
      m_listeningAddress(Host::Unknown),
      m_socketFlags(socketFlags),
      m_trace(trace) {
  // A null queue selects the shared default one, so the later calls on m_queue have a target.
  if (!m_queue) m_queue = SocketQueueManager::getDefault();
  const int32_t maxConnections =
      ConfigurationStore::getInt("SAL.TCPServer.MaxConnections", kDefaultMaxConnections);
  // A negative setting becomes 0, which onMessage() takes as no cap.
  m_maxConnections.store(maxConnections < 0 ? 0 : int(maxConnections));
  const int32_t timeout =
      ConfigurationStore::getInt("SAL.TCPServer.IncompleteMessageTimeout", kDefaultIncompleteTimeoutMs);
  m_incompleteTimeoutMs.store(timeout < 0 ? 0 : int(timeout));
}

TCPServerTransportBase::~TCPServerTransportBase() {
  // Must come first: stop() still uses the queue, the thread table and the client list that are
  // cleared below.
  stop();
  m_listeningSocket.clear();
  m_queue.clear();
  m_threads.removeAll();
  m_clients.removeAll();
}

// ---- listening -----------------------------------------------------------------------------------

SmartPtr<TCPSocket> TCPServerTransportBase::newSocket(Host::Type type) const {
  SmartPtr<TCPSocket> socket;
  if (m_secure)
    // The server asks no client certificate: the context needs no trust
    // store. The flags are set when the socket is created or accepted.
    socket.attach(new SSLSocket(type, false, SSL_VERIFY_OFF, m_socketFlags, nullptr, m_trace.get()));
  else
    socket.attach(new TCPSocket(type, false, m_trace.get()));
  return socket;
}

// Tells two failures apart for start(): a null result with created false means the socket could
// not be created, with created true that bind or listen failed. In the second case the socket is
// closed here, so the caller has nothing to clean up.
SmartPtr<TCPSocket> TCPServerTransportBase::openListeningSocket(Host& address, uint32_t flags, bool& created) {
  created = false;
  SmartPtr<TCPSocket> socket = newSocket(address.getType());
  if (!socket->create(address.getType(), flags)) return nullptr;
  created = true;
  if (!socket->bind(address) || !socket->listen(kListenBacklog)) {
    socket->close();
    return nullptr;
  }
  return socket;
}

bool TCPServerTransportBase::start(Host& listeningAddress) {
  // A second start() first takes down the previous listener, its threads and its clients.
  stop();
  bool created = false;
  SmartPtr<TCPSocket> socket = openListeningSocket(listeningAddress, m_socketFlags, created);
  if (!created) {
    SAL_LOG_WARN(getLog, "Socket creation failed");
    return false;
  }
  if (!socket) {
    SAL_LOG_DEBUG(getLog, "(%s) failed", getName());
    return false;
  }
  SAL_LOG_DEBUG(getLog, "(%s) started (port %u)", getName(), unsigned(listeningAddress.getPort()));
  {
    // The state is stored before the socket is registered, because an event may arrive at once and
    // onMessage() drops an accept when it finds no listening socket.
    MutexLock lock(m_lock);
    m_listeningAddress = listeningAddress;
    m_listeningSocket = socket;
    m_started = true;
  }
  m_queue->RegisterSocket(this, socket.get(), false);
  // The housekeeping thread starts with the first connection (addClient).
  return true;
}

// Replaces the listening socket after a close event, on the address stored by start(). Clients,
// threads and housekeeping are left alone, and m_started keeps its value.
void TCPServerTransportBase::reopenListeningSocket() {
  SAL_LOG_INFO(getLog, "Closing listening socket");
  SmartPtr<TCPSocket> old;
  Host address;
  {
    MutexLock lock(m_lock);
    // Taken out under the lock, so the queue calls and the close below run without holding it.
    old.swap(m_listeningSocket);
    address = m_listeningAddress;
  }
  if (old) {
    m_queue->UnregisterSocket(old.get());
    old->close();
    old.clear();
  }
  bool created = false;
  SmartPtr<TCPSocket> socket = openListeningSocket(address, 0, created);
  if (!socket) {
    SAL_LOG_INFO(getLog, "Failed to re-open");
    return;
  }
  SAL_LOG_DEBUG(getLog, "succesfully restarted (port %u)", unsigned(address.getPort()));
  {
    MutexLock lock(m_lock);
    m_listeningSocket = socket;
  }
  m_queue->RegisterSocket(this, socket.get(), false);
}

void TCPServerTransportBase::onMessage(SocketMessage& message) {
  // Keeps the transport alive until this call returns, even if handling the event drops the last
  // outside reference.
  SmartPtr<TCPServerTransportBase> self(this);
  SmartPtr<TCPSocket> listening = getListeningSocket();
  if (message.event == SOCKET_EVENT_ACCEPT || message.event == SOCKET_EVENT_READ) {
    if (!listening) return;
    int error = 0;
    SmartPtr<TCPSocket> failed;
    // One event may stand for several waiting connections, so the loop accepts until accept()
    // fails. The socket made for that last attempt carries no connection and is closed after the
    // loop.
    for (;;) {
      SmartPtr<TCPSocket> socket = newSocket(listening->getAddressType());
      Host peer;
      error = 0;
      if (!listening->accept(socket.get(), peer, 0, &error)) {
        failed = socket;
        break;
      }
      // Beyond the cap the connection is closed at once (draining the
      // backlog, which would otherwise keep the listening socket ready).
      const int cap = m_maxConnections.load();
      // With a cap of 100 and 100 clients in the list, the next connection is accepted and closed
      // at once. A cap of 0 skips the test.
      if (cap > 0 && getClientCount() >= cap) {
        m_refused.fetch_add(1);
        socket->close();
        // The flag limits the warning to one for each stretch of refusals; it is reset by the next
        // connection accepted below the cap.
        if (!m_refusing) {
          m_refusing = true;
          SAL_LOG_WARN(getLog, "onMessage(): %s: %d connections, refusing new ones", getName(), cap);
        }
        continue;
      }
      if (m_starved) {
        m_starved = false;
        SAL_LOG_INFO(getLog, "onMessage(): %s: accepting connections again", getName());
      }
      if (m_refusing) {
        m_refusing = false;
        SAL_LOG_INFO(getLog, "onMessage(): %s: accepting connections again (%d refused so far)", getName(),
                     m_refused.load());
      }
      SmartPtr<TCPClient> client;
      createClient(client, m_queue.get(), socket.get(), peer, m_secure, m_socketFlags);
      if (!client) {
        // No client took the connection, so it is closed here and the loop goes on with the next
        // one.
        socket->close();
        continue;
      }
      // Set before start(), so ownership is settled by the time the client begins its work.
      client->setOwnsSocket(true);
      if (socket->isValid()) client->start();
    }
    if (failed) failed->close();
    // An error of -2 is the ordinary end of the loop and is not logged; other values are treated
    // as a real accept failure.
    if (error != -2) {
      const int code = listening->getLastError();
      SAL_LOG_WARN(getLog, "onMessage(): Accept failed (error %d)", code);
      // Out of descriptors (or memory) the connection stays in the backlog
      // and the socket stays readable: tried again at once, it would only
      // fail again.
      if (code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM) {
        if (!m_starved) {
          m_starved = true;
          SAL_LOG_WARN(getLog, "onMessage(): %s: no room for new connections, accepting again every %d ms",
                       getName(), kAcceptPauseMs);
        }
        m_queue->PauseReadFor(listening.get(), kAcceptPauseMs);
      }
    }
  } else if (message.event == SOCKET_EVENT_CLOSE) {
    SAL_LOG_WARN(getLog, "onMessage(): Listening socket closed");
    reopenListeningSocket();
  }
}

// ---- stopping ------------------------------------------------------------------------------------

void TCPServerTransportBase::stop() {
  SmartPtr<TCPSocket> listening;
  {
    MutexLock lock(m_lock);
    listening.swap(m_listeningSocket);
    m_started = false;  // no housekeeping thread starts after this
  }
  stopSweeper();
  if (!listening) return;
  SAL_LOG_INFO(getLog, "stop(): Deleting remaining sockets");
  if (m_queue) m_queue->UnregisterHandler(this, nullptr);

  // The joins work on a copy because a thread that is finishing may call handlerEnded(), which
  // needs m_lock; joining with the lock held would deadlock.
  Map<Thread*, ThreadEntry> threads(17);
  {
    MutexLock lock(m_lock);
    for (auto* node = m_threads.getStartPosition(); node; node = m_threads.getNext(node))
      threads.setAt(node->key, node->value);
    m_threads.removeAll();
  }
  if (!threads.isEmpty()) {
    SAL_LOG_INFO(getLog, "stop(): Waiting for threads");
    for (auto* node = threads.getStartPosition(); node; node = threads.getNext(node)) {
      if (node->value.thread) node->value.thread->join();
      node->value.thread.clear();
    }
  }
  closeAllClients();
  SAL_LOG_INFO(getLog, "stop(): Closing listening socket");
  listening->close();
}

// Closes the clients before stop() joins the threads, the reverse of the order inside stop(). It
// also closes them when there is no listening socket, a case in which stop() returns before
// reaching them.
void TCPServerTransportBase::terminate() {
  closeAllClients();
  if (m_queue) m_queue->UnregisterHandler(this, nullptr);
  stop();
}

// ---- clients -------------------------------------------------------------------------------------

void TCPServerTransportBase::addClient(TCPClient* client) {
  if (!client) return;
  {
    MutexLock lock(m_lock);
    // Added before startSweeper() runs: a housekeeping thread about to retire either sees this
    // client and stays, or has already cleared m_sweeper and a new thread is started.
    m_clients.addTail(SmartPtr<TCPClient>(client));
  }
  startSweeper();
}

void TCPServerTransportBase::removeClient(TCPClient* client) {
  SmartPtr<TCPClient> removed;  // released after the lock is left
  MutexLock lock(m_lock);
  for (auto pos = m_clients.getHeadPosition(); pos;) {
    // getNext() moves pos on, so the position of the entry being tested is kept for takeAt().
    auto current = pos;
    SmartPtr<TCPClient>& entry = m_clients.getNext(pos);
    if (entry.get() == client) {
      removed = m_clients.takeAt(current);
      break;
    }
  }
  lock.unlock();
}

// Hands out a counted reference taken under the lock, so the caller can go on using the client
// after another thread has removed it from the list. out is null when the socket is null or
// unknown.
void TCPServerTransportBase::findClient(SmartPtr<TCPClient>& out, const Socket* socket) {
  out.clear();
  if (!socket) return;
  MutexLock lock(m_lock);
  for (auto pos = m_clients.getHeadPosition(); pos;) {
    SmartPtr<TCPClient>& entry = m_clients.getNext(pos);
    if (entry && entry->isSocket(socket)) {
      out = entry;
      return;
    }
  }
}

void TCPServerTransportBase::removeClientBySocket(Socket* socket) {
  SmartPtr<TCPClient> client;
  findClient(client, socket);
  if (!client) return;
  // The reference from findClient() keeps the client alive through both calls, even when the list
  // held the last other one.
  client->unregister();
  removeClient(client.get());
}

bool TCPServerTransportBase::hasClientSocket(const Socket* socket) {
  SmartPtr<TCPClient> client;
  findClient(client, socket);
  return client != nullptr;
}

bool TCPServerTransportBase::hasValidClientSocket(const Socket* socket) {
  SmartPtr<TCPClient> client;
  findClient(client, socket);
  return client && client->hasValidSocket(socket);
}

void TCPServerTransportBase::closeAllClients() {
  // Works on a copy, so close() runs without m_lock and a removeClient() it leads to can change
  // the list without upsetting this walk. Nothing is taken out of m_clients here.
  List<SmartPtr<TCPClient>> copy(8);
  {
    MutexLock lock(m_lock);
    copy.addTail(m_clients);
  }
  for (auto pos = copy.getHeadPosition(); pos;) {
    SmartPtr<TCPClient>& client = copy.getNext(pos);
    if (client) client->close();
  }
}

// Finds the local address used to reach a peer, preferring that of an existing connection to it.
// The first connected client with the same address decides; if it yields no valid address, or no
// client matches, the system lookup is used.
bool TCPServerTransportBase::getLocalAddressFor(Host& local, const Host& remote) {
  List<SmartPtr<TCPClient>> copy(8);
  {
    MutexLock lock(m_lock);
    copy.addTail(m_clients);
  }
  local.clear();
  for (auto pos = copy.getHeadPosition(); pos;) {
    SmartPtr<TCPClient>& client = copy.getNext(pos);
    if (!client || !client->isConnected()) continue;
    const Host peer = client->getRemoteHost();
    if (peer.getType() != remote.getType() || !peer.isSameAddress(remote)) continue;
    SmartPtr<TCPSocket> socket = client->getSocket();
    if (socket) local = socket->getLocal();
    break;
  }
  if (local.isValid()) return true;
  return winGetLocalAddress(local, remote, false);
}

bool TCPServerTransportBase::send(Socket* socket, const void* bytes, int length) {
  SmartPtr<TCPClient> client;
  findClient(client, socket);
  if (!client) return false;
  // Written outside m_lock, so a slow write does not hold up the other users of the client list.
  return client->write(bytes, length);
}

void TCPServerTransportBase::createClient(SmartPtr<TCPClient>& out, AbstractSocketQueue* queue, TCPSocket* socket,
                                          const Host& remote, bool secure, uint32_t socketFlags) {
  TCPClient::create(out, queue, this, socket, remote, secure, socketFlags);
}

void TCPServerTransportBase::onClientConnected(TCPClient* client, TCPSocket* socket, const Host& remote) {
  (void)client, (void)socket, (void)remote;
}

// ---- state -----------------------------------------------------------------------------------------

void TCPServerTransportBase::addThread(Thread* thread, Socket* socket) {
  if (!thread) return;
  {
    MutexLock lock(m_lock);
    ThreadEntry entry;
    entry.thread = thread;
    entry.socket = socket;
    m_threads.setAt(thread, entry);
    // Under the lock, so that a handler of the same socket ending meanwhile
    // cannot watch it again after this.
    if (m_queue && socket) m_queue->UnregisterSocket(socket);
  }
  startSweeper();
}

// Counterpart of addThread(). A thread that ran is just marked as ended, since it cannot join
// itself; sweep() or stop() joins it. One that never started has nothing to join, so its entry is
// dropped at once.
void TCPServerTransportBase::handlerEnded(Thread* thread, TCPClient* client, Socket* socket, bool started) {
  {
    MutexLock lock(m_lock);
    if (auto* node = m_threads.findNode(thread)) {
      if (started) {
        node->value.ended = true;
      } else {
        m_threads.removeKey(thread);
      }
    }
    // Events resume when the last thread on the socket ends. With A and B on one socket, A ending
    // finds B still running and leaves events off; B ending then finds no other and resumes them.
    bool others = false;
    for (auto* node = m_threads.getStartPosition(); node && !others; node = m_threads.getNext(node))
      others = !node->value.ended && node->value.socket == socket;
    // The order with addThread's unregistering is kept by the lock (transport
    // lock before the client's and the queue's).
    if (!others && client) client->resumeEvents();
  }
  // Wakes housekeeping, so the ended thread is joined soon instead of after the rest of the
  // current wait.
  if (started) m_sweepWake.set();
}

void TCPServerTransportBase::setIncompleteMessageTimeout(int ms) {
  m_incompleteTimeoutMs.store(ms < 0 ? 0 : ms);
  // The current wait was computed from the old time-out; waking the thread runs a pass with the
  // new value and then waits for the new interval.
  m_sweepWake.set();
}

// ---- housekeeping ----------------------------------------------------------------------------------

void TCPServerTransportBase::startSweeper() {
  MutexLock lock(m_lock);
  // At most one housekeeping thread is current, and none starts before start() or after stop() has
  // cleared m_started.
  if (m_sweeper || !m_started) return;
  m_sweepStop.store(false);
  SmartPtr<Thread> thread;
  thread.attach(new Thread(&TCPServerTransportBase::sweepEntry, this, 0, "SAL::TCPServerTransport.Sweep"));
  // The thread holds a reference on the transport until it ends (stop()).
  addRef();
  if (!thread->start()) {
    SAL_LOG_WARN(getLog, "(%s) housekeeping thread failed to start", getName());
    // The lock is left first because release() may destroy the transport, and m_lock with it.
    lock.unlock();
    release();
    return;
  }
  // Still under the lock taken above. The new thread needs that lock to retire, so it cannot
  // compare itself with m_sweeper, or remove the reclaimer, before both are set here.
  m_sweeper = thread;
  detail::addReadMemoryReclaimer();
}

void TCPServerTransportBase::stopSweeper() {
  SmartPtr<Thread> thread;
  {
    MutexLock lock(m_lock);
    // Whoever swaps the pointer out, this method or retireIdleSweeper(), also removes the
    // reclaimer, so each addition is matched by one removal.
    thread.swap(m_sweeper);
  }
  if (!thread) return;
  // Set before the wake-up, so the thread finds the flag when it returns from its wait and skips
  // the pass.
  m_sweepStop.store(true);
  m_sweepWake.set();
  if (Thread::current() == thread.get())
    thread->closeHandle();  // the last reference went on the thread itself: it ends by itself
  else
    thread->join();
  detail::removeReadMemoryReclaimer();
}

// Body of the housekeeping thread. The reference taken in startSweeper() keeps the transport alive
// while the loop runs and is given back on the way out, whether the loop ended by a stop request
// or by retiring.
uint32_t TCPServerTransportBase::sweepEntry(void* arg) {
  TCPServerTransportBase* self = static_cast<TCPServerTransportBase*>(arg);
  while (!self->m_sweepStop.load()) {
    self->m_sweepWake.wait(sweepInterval(self->m_incompleteTimeoutMs.load()));
    if (self->m_sweepStop.load()) break;
    self->sweep();
    if (self->retireIdleSweeper()) break;
  }
  // May destroy the transport (on this thread): nothing touches it after.
  self->release();
  return 0;
}

bool TCPServerTransportBase::retireIdleSweeper() {
  SmartPtr<Thread> thread;
  {
    MutexLock lock(m_lock);
    // Comparing with the current thread covers a stopSweeper() that has already taken the pointer:
    // the thread then leaves through m_sweepStop, and the stopping side does the clean-up.
    if (!m_clients.isEmpty() || !m_threads.isEmpty() || m_sweeper.get() != Thread::current()) return false;
    thread.swap(m_sweeper);
  }
  // Nobody joins it: it ends by itself (keeping its own reference on the
  // thread object until then).
  thread->closeHandle();
  // No longer a reclaimer: buffers released from now on go back at once, and
  // those released since this pass's reclaim go back here (or on another
  // transport's housekeeping thread).
  detail::removeReadMemoryReclaimer();
  return true;
}

// One housekeeping pass: reclaims read memory, joins ended threads, then aborts clients whose
// message has been incomplete for too long. Under m_lock it just collects; joining and aborting
// come after the lock is left.
void TCPServerTransportBase::sweep() {
  // The memory of read buffers released since the last pass (of any
  // transport's clients) goes back to the system here, off the queue's thread.
  detail::reclaimReadMemory();
  List<SmartPtr<TCPClient>> clients(8);
  List<SmartPtr<Thread>> ended(8);
  const int timeout = m_incompleteTimeoutMs.load();
  {
    MutexLock lock(m_lock);
    if (timeout > 0) clients.addTail(m_clients);
    for (auto* node = m_threads.getStartPosition(); node;) {
      // Fetched before removeKey(), which takes the current node out of the table.
      auto* next = m_threads.getNext(node);
      if (node->value.ended) {
        ended.addTail(node->value.thread);
        m_threads.removeKey(node->key);
      }
      node = next;
    }
  }
  for (auto pos = ended.getHeadPosition(); pos;) {
    SmartPtr<Thread>& thread = ended.getNext(pos);
    // The thread marked itself as ended while still inside handlerEnded(), so this waits for its
    // last few steps.
    if (thread) thread->join();
  }
  if (timeout <= 0) return;
  // Read after the joins, so time spent waiting there counts toward the time-out.
  const int64_t now = nowMs();
  int closed = 0;
  for (auto pos = clients.getHeadPosition(); pos;) {
    SmartPtr<TCPClient>& client = clients.getNext(pos);
    // A client aborted in an earlier pass may still be in the list; skipping it keeps it from
    // being aborted and counted again.
    if (!client || client->isAborted()) continue;
    const int64_t since = client->getIncompleteSince();
    // A value of 0 means no message is pending. With a time-out of 5000 and since at 1000, the
    // client is kept at 5999 and aborted at 6000. As this is tested once per pass, the abort can
    // come about one sweep interval late.
    if (since == 0 || now - since < timeout) continue;
    client->abortConnection();
    ++closed;
  }
  if (closed > 0) {
    m_timedOut.fetch_add(closed);
    SAL_LOG_WARN(getLog, "(%s) closing %d connection(s) holding an incomplete message for %d ms", getName(), closed,
                 timeout);
  }
}

Host TCPServerTransportBase::getListeningAddress() const {
  MutexLock lock(m_lock);
  return m_listeningAddress;
}

// Returns a counted reference, so onMessage() can finish with the socket even if stop() swaps it
// out meanwhile.
SmartPtr<TCPSocket> TCPServerTransportBase::getListeningSocket() const {
  MutexLock lock(m_lock);
  return m_listeningSocket;
}

// A snapshot that may be outdated once the lock is left. Clients count toward the connection cap
// until they are removed from the list, aborted or not.
int TCPServerTransportBase::getClientCount() const {
  MutexLock lock(m_lock);
  return m_clients.size();
}

// Includes threads that have ended but have not yet been collected by sweep() or stop().
int TCPServerTransportBase::getThreadCount() const {
  MutexLock lock(m_lock);
  return int(m_threads.size());
}

}  // namespace SAL
