/*
 * Runs the socket queue against real loopback sockets. A test registers a socket together with a
 * handler; the queue's own thread then calls the handler's onMessage, while the test thread waits
 * for a count, an event or a deadline. Results thus cross threads, and many are held under a lock
 * or in atomics. Several tests sleep briefly after the expected event so that a surplus one would
 * show up. The last fixture test puts an echo server and hundreds of clients on one queue and
 * checks that no registration or reference remains.
 */
#include "SAL/OS/SocketQueue.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "SAL/OS/Mutex.h"
#include "SAL/OS/Thread.h"
#include "support/Loopback.h"

using namespace SAL;
using testsupport::freeLoopbackPort;
using testsupport::RefusingPort;
using testsupport::loopbackConnect;

namespace {

// Port 0 lets the system choose a free port when the host is bound, so tests don't collide on a
// fixed number.
Host loopback(uint16_t port = 0) { return Host("127.0.0.1", port); }

// Counts processor time of all threads in the process, not elapsed time. A thread blocked in its
// wait adds almost nothing, so the difference across a sleep tells waiting from spinning.
double cpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Records each event with the thread it arrived on; an optional action runs
// on every event.
class Recorder : public SocketHandler {
 public:
  Recorder() : SocketHandler("Recorder") {}
  // Read on the queue's thread without the lock, so it has to be set before the handler is
  // registered.
  std::function<void(uint32_t)> action;

  void onMessage(SocketMessage& message) override {
    {
      // The lock is let go before the action runs, so an action may take its time or call into the
      // queue without blocking snapshot. Since the event is stored first, a satisfied waitCount
      // means that the event arrived, not that its action has finished.
      MutexLock lock(m_lock);
      events.push_back(message.event);
      threads.push_back(Thread::currentId());
    }
    if (action) action(message.event);
    MutexLock lock(m_lock);
    m_cond.broadcast();
  }
  // Waits until at least n events arrived.
  bool waitCount(size_t n, uint32_t ms = 5000) {
    MutexLock lock(m_lock);
    // A fixed end time keeps the total wait bounded: each wakeup with too few events waits just
    // for the remainder.
    const double end = now() + ms / 1000.0;
    while (events.size() < n) {
      const double left = end - now();
      if (left <= 0) return false;
      // The cast drops fractions, so 0.4 ms left would become a wait of 0; adding 1 makes it 1 ms.
      m_cond.wait(m_lock, uint32_t(left * 1000) + 1);
    }
    return true;
  }
  // Returns a copy made under the lock, so the test can compare it while more events arrive.
  std::vector<uint32_t> snapshot() {
    MutexLock lock(m_lock);
    return events;
  }
  std::vector<uint32_t> threadIds() {
    MutexLock lock(m_lock);
    return threads;
  }
  // The monotonic clock is not moved by changes to the system time, which keeps deadlines valid.
  // Other tests use it for their own polling loops.
  static double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
  }

  // Filled in step with threads: entry i of both belongs to the same event. Both are guarded by
  // m_lock although they are public.
  std::vector<uint32_t> events;
  std::vector<uint32_t> threads;

 private:
  Mutex m_lock;
  Condition m_cond;
};

// Needs a default constructor; handlers that take arguments are attached by hand.
template <class T>
SmartPtr<T> make() {
  SmartPtr<T> p;
  p.attach(new T());
  return p;
}

class SocketQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { queue = SocketQueuePoll::create(); }
  // Runs after the test body's locals are gone. Actions capture those locals by reference, so a
  // test has to unregister its sockets itself and can't leave that to Stop.
  void TearDown() override {
    queue->Stop();
    EXPECT_TRUE(queue->waitStopped(5000));
    queue.clear();
  }
  // Passes where to bind with port 0 and hands it back holding the chosen port, which callers then
  // connect to.
  SmartPtr<TCPSocket> listen(Host& where) {
    SmartPtr<TCPSocket> s;
    TCPSocket::createInstance(s, Host::IPv4, true);
    where = loopback();
    EXPECT_TRUE(s->bind(where));
    EXPECT_TRUE(s->listen(128));
    return s;
  }
  SmartPtr<SocketQueuePoll> queue;
};

}  // namespace

TEST_F(SocketQueueTest, AcceptReadCloseInOrderOnTheQueueThread) {
  Host where;
  SmartPtr<TCPSocket> listener = listen(where);
  SmartPtr<TCPSocket> accepted = make<TCPSocket>();
  SmartPtr<Recorder> onListener = make<Recorder>();
  onListener->action = [&](uint32_t ev) {
    if (ev != SOCKET_EVENT_ACCEPT) return;
    Host peer;
    int err = 0;
    EXPECT_TRUE(listener->accept(accepted.get(), peer, 0, &err));
  };
  queue->RegisterSocket(onListener.get(), listener.get(), false);

  // The peer sends and closes before the accepted socket is registered, so
  // data and close are pending in one wait.
  int peer = loopbackConnect(where.getPort());
  // The accept runs on the queue's thread and fills the accepted socket, so the test must wait for
  // it before using that socket.
  ASSERT_TRUE(onListener->waitCount(1));
  EXPECT_EQ(onListener->snapshot()[0], uint32_t(SOCKET_EVENT_ACCEPT));
  ASSERT_EQ(write(peer, "hello", 5), 5);
  close(peer);
  // Gives the data and the close time to reach the accepted socket before it is registered.
  Thread::sleep(50);

  SmartPtr<Recorder> onConn = make<Recorder>();
  std::string received;
  onConn->action = [&](uint32_t ev) {
    char buf[64];
    if (ev == SOCKET_EVENT_READ) {
      int n;
      while ((n = accepted->read(buf, sizeof buf)) > 0) received.append(buf, n);
    } else if (ev == SOCKET_EVENT_CLOSE) {
      // Unregistering comes before close, because the system may give a closed descriptor's number
      // to the next socket opened while the queue still waits on it.
      queue->UnregisterSocket(accepted.get());
      accepted->close();
    }
  };
  queue->RegisterSocket(onConn.get(), accepted.get(), false);
  ASSERT_TRUE(onConn->waitCount(2));
  Thread::sleep(50);
  // The read has to come first even though both were pending; a close handled first would shut the
  // socket and lose "hello".
  EXPECT_EQ(onConn->snapshot(), (std::vector<uint32_t>{SOCKET_EVENT_READ, SOCKET_EVENT_CLOSE}));
  EXPECT_EQ(received, "hello");

  // Every event came on one thread, the queue's, not this one.
  std::vector<uint32_t> ids = onListener->threadIds();
  for (uint32_t id : onConn->threadIds()) ids.push_back(id);
  for (uint32_t id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_NE(ids[0], Thread::currentId());

  queue->UnregisterSocket(listener.get());
  listener->close();
}

TEST_F(SocketQueueTest, SamePairTwiceKeepsOneRegistration) {
  Host where;
  SmartPtr<TCPSocket> listener = listen(where);
  SmartPtr<Recorder> h = make<Recorder>();
  queue->RegisterSocket(h.get(), listener.get(), false);
  // The third argument differs from the first call, yet the pair counts once.
  queue->RegisterSocket(h.get(), listener.get(), true);
  EXPECT_EQ(queue->registrationCount(), 1);
  queue->RegisterSocket(nullptr, listener.get(), false);  // ignored
  queue->RegisterSocket(h.get(), nullptr, false);         // ignored
  queue->UnregisterHandler(nullptr, nullptr);             // ignored
  EXPECT_EQ(queue->registrationCount(), 1);
  // With a handler given, a null second argument is valid and removes its registration, unlike the
  // call above where both are null.
  queue->UnregisterHandler(h.get(), nullptr);
  EXPECT_EQ(queue->registrationCount(), 0);
  listener->close();
}

TEST_F(SocketQueueTest, WriteNotificationUntilTurnedOffAndNoSpinWhenIdle) {
  Host where;
  SmartPtr<TCPSocket> listener = listen(where);
  SmartPtr<TCPSocket> client;
  TCPSocket::createInstance(client, Host::IPv4, true);
  // Connected before it is registered, so the socket is writable from the start and the first
  // write event needs no traffic.
  ASSERT_TRUE(client->connect(where, 1, 2000));
  SmartPtr<Recorder> h = make<Recorder>();
  h->action = [&](uint32_t ev) {
    // An idle connected socket stays writable, so without this the write event would keep
    // repeating and the count of 1 below would not hold.
    if (ev == SOCKET_EVENT_WRITE) queue->NotifyWrite(client.get(), false);
  };
  queue->RegisterSocket(h.get(), client.get(), true);
  ASSERT_TRUE(h->waitCount(1));
  EXPECT_EQ(h->snapshot()[0], uint32_t(SOCKET_EVENT_WRITE));

  // Registered, nothing happening: the thread sleeps in its wait.
  const double cpu0 = cpuSeconds();
  Thread::sleep(300);
  // A spinning thread would use about 0.3 s of processor time during the 300 ms sleep.
  EXPECT_LT(cpuSeconds() - cpu0, 0.1);
  EXPECT_EQ(h->snapshot().size(), 1u);

  // Turned on again: one more write event.
  queue->NotifyWrite(client.get(), true);
  ASSERT_TRUE(h->waitCount(2));
  EXPECT_EQ(h->snapshot()[1], uint32_t(SOCKET_EVENT_WRITE));
  queue->UnregisterSocket(client.get());
  client->close();
  listener->close();
}

TEST_F(SocketQueueTest, AsyncConnectCompletesAsWriteEvent) {
  Host where;
  SmartPtr<TCPSocket> listener = listen(where);
  SmartPtr<TCPSocket> client;
  TCPSocket::createInstance(client, Host::IPv4, true);
  SmartPtr<Recorder> h = make<Recorder>();
  int firstWrite = -99;
  h->action = [&](uint32_t ev) {
    if (ev == SOCKET_EVENT_WRITE) {
      int w = 0;
      // The start value -99 marks that nothing was written yet, so a further write event can't
      // send the text twice or replace the first result.
      if (firstWrite == -99) firstWrite = client->write("hi", 2, w);
      queue->NotifyWrite(client.get(), false);
    }
  };
  // No RegisterSocket call is needed: asyncConnect is given the queue and the handler, and the
  // outcome arrives as an event.
  ASSERT_TRUE(client->asyncConnect(where, queue.get(), h.get()));
  ASSERT_TRUE(h->waitCount(1));
  Thread::sleep(50);
  EXPECT_EQ(h->snapshot(), (std::vector<uint32_t>{SOCKET_EVENT_WRITE}));
  EXPECT_EQ(firstWrite, 2);

  SmartPtr<TCPSocket> server = make<TCPSocket>();
  Host peer;
  // In blocking mode accept waits for the connection instead of returning at once when none is
  // ready.
  listener->setBlocking(true);
  ASSERT_TRUE(listener->accept(server.get(), peer, 0, nullptr));
  char buf[8];
  EXPECT_EQ(server->read(buf, sizeof buf), 2);
  queue->UnregisterSocket(client.get());
  client->close();
  server->close();
  listener->close();
}

TEST_F(SocketQueueTest, RefusedConnectIsWriteEventThenErrors) {
  SmartPtr<TCPSocket> client;
  TCPSocket::createInstance(client, Host::IPv4, true);
  SmartPtr<Recorder> h = make<Recorder>();
  // Set on the queue's thread and checked on this one; 99 means that no read has happened yet.
  std::atomic<int> readResult{99};
  h->action = [&](uint32_t ev) {
    if (ev == SOCKET_EVENT_READ) {
      char b[8];
      readResult = client->read(b, sizeof b);
      // No close follows, since the failed read has already closed the socket, as isValid confirms
      // below.
      queue->UnregisterSocket(client.get());
    }
  };
  RefusingPort nobody;
  ASSERT_TRUE(client->asyncConnect(loopback(nobody.port()), queue.get(), h.get()));
  ASSERT_TRUE(h->waitCount(1));
  EXPECT_EQ(h->snapshot()[0], uint32_t(SOCKET_EVENT_WRITE));  // the connect completed (failed)
  // Left registered, the failure is then seen by a read: -1, the socket closed.
  ASSERT_TRUE(h->waitCount(2));
  EXPECT_EQ(h->snapshot()[1], uint32_t(SOCKET_EVENT_READ));
  // The event is counted before its action runs, so this leaves time for the read result to be
  // stored.
  Thread::sleep(50);
  EXPECT_EQ(readResult.load(), -1);
  EXPECT_EQ(client->getLastError(), ECONNREFUSED);
  EXPECT_FALSE(client->isValid());
}

TEST_F(SocketQueueTest, UnregisterInsideHandlerStopsEvents) {
  Host where;
  SmartPtr<TCPSocket> listener = listen(where);
  SmartPtr<Recorder> h = make<Recorder>();
  // Never accepts: the pending connection stays ready until unregistered.
  h->action = [&](uint32_t) { queue->UnregisterSocket(listener.get()); };
  queue->RegisterSocket(h.get(), listener.get(), false);
  int peer = loopbackConnect(where.getPort());
  ASSERT_TRUE(h->waitCount(1));
  Thread::sleep(200);
  // The connection was never accepted and would still be ready, so a single event after 200 ms
  // shows that unregistering from inside the handler took effect.
  EXPECT_EQ(h->snapshot().size(), 1u);
  EXPECT_EQ(queue->registrationCount(), 0);
  close(peer);
  listener->close();
}

TEST_F(SocketQueueTest, PausedReaderGetsNoReadEventsUntilResumed) {
  Host where;
  SmartPtr<TCPSocket> listener = listen(where);
  int peer = loopbackConnect(where.getPort());
  SmartPtr<TCPSocket> server = make<TCPSocket>();
  Host p;
  // The system completes the connection in the listener's backlog, so it can be accepted here
  // without the queue.
  ASSERT_TRUE(listener->accept(server.get(), p, 0, nullptr));
  ASSERT_EQ(write(peer, "data", 4), 4);

  SmartPtr<Recorder> h = make<Recorder>();
  std::atomic<bool> drain{false};
  h->action = [&](uint32_t ev) {
    if (ev != SOCKET_EVENT_READ) return;
    // The first event only pauses and leaves four bytes waiting. Once drain is set, the loop below
    // reads until nothing is left, so the socket stops being ready.
    if (!drain) {
      queue->SetReadPaused(server.get(), true);  // leave the data unread
      return;
    }
    char b[16];
    while (server->read(b, sizeof b) > 0) {
    }
  };
  queue->RegisterSocket(h.get(), server.get(), false);
  ASSERT_TRUE(h->waitCount(1));
  // A reader spinning on the unread data would take about the whole 300 ms;
  // the process's other threads take some too on a loaded machine (0.103 s
  // seen under AddressSanitizer at a load of 20).
  const double cpu0 = cpuSeconds();
  Thread::sleep(300);
  EXPECT_LT(cpuSeconds() - cpu0, 0.2);
  EXPECT_EQ(h->snapshot().size(), 1u);

  // Must be set before reading resumes; otherwise the next event could pause the socket again with
  // the data still unread.
  drain = true;
  queue->SetReadPaused(server.get(), false);
  ASSERT_TRUE(h->waitCount(2));
  EXPECT_EQ(h->snapshot()[1], uint32_t(SOCKET_EVENT_READ));
  queue->UnregisterSocket(server.get());
  close(peer);
  server->close();
  listener->close();
}

TEST_F(SocketQueueTest, UdpReadEventsAndRefusedDatagram) {
  SmartPtr<UDPSocket> a, b;
  UDPSocket::createInstance(a, Host::IPv4, true);
  UDPSocket::createInstance(b, Host::IPv4, true);
  Host ha = loopback(), hb = loopback();
  ASSERT_TRUE(a->bind(ha));
  ASSERT_TRUE(b->bind(hb));
  SmartPtr<Recorder> h = make<Recorder>();
  // The reads happen on the queue's thread: their results are kept under a
  // lock and the test waits for them on an event.
  Mutex resultsLock;
  Event gotBoth;
  std::vector<int> results;
  h->action = [&](uint32_t ev) {
    if (ev != SOCKET_EVENT_READ) return;
    char buf[8];
    Host from;
    // One datagram is taken per event. The 16-byte one doesn't fit the 8-byte buffer and gives 0,
    // with its remainder dropped; "ok" then gives 2.
    const int n = b->receiveFrom(from, buf, sizeof buf);
    MutexLock lock(resultsLock);
    results.push_back(n);
    // Signalled only after both results are stored, so the test never compares a half-filled list.
    if (results.size() == 2) gotBoth.set();
  };
  queue->RegisterSocket(h.get(), b.get(), false);
  ASSERT_TRUE(a->sendTo(hb, "0123456789abcdef", 16));  // larger than the reader's buffer
  ASSERT_TRUE(a->sendTo(hb, "ok", 2));
  ASSERT_TRUE(gotBoth.wait(5000));
  Thread::sleep(50);  // room for a wrong third event
  {
    MutexLock lock(resultsLock);
    EXPECT_EQ(results, (std::vector<int>{0, 2}));
  }
  queue->UnregisterSocket(b.get());

  // A connected datagram socket towards a closed port: the error comes as a
  // read event whose read answers 0, once.
  SmartPtr<UDPSocket> c;
  UDPSocket::createInstance(c, Host::IPv4, true);
  ASSERT_TRUE(c->connect(loopback(freeLoopbackPort())));
  SmartPtr<Recorder> hc = make<Recorder>();
  std::vector<int> cr;
  Event gotRead;
  hc->action = [&](uint32_t ev) {
    char buf[8];
    if (ev != SOCKET_EVENT_READ) return;
    const int n = c->read(buf, sizeof buf);
    MutexLock lock(resultsLock);
    cr.push_back(n);
    gotRead.set();
  };
  queue->RegisterSocket(hc.get(), c.get(), false);
  int w;
  // The send itself succeeds, because the refusal from the closed port comes back only afterwards
  // and is kept as an error on the connected socket.
  EXPECT_EQ(c->write("x", 1, w), 1);
  ASSERT_TRUE(gotRead.wait(5000));
  Thread::sleep(100);  // room for a wrong second event
  // Reading takes the pending error off the socket, so it isn't ready again and no second event
  // follows.
  EXPECT_EQ(hc->snapshot(), (std::vector<uint32_t>{SOCKET_EVENT_READ}));
  {
    MutexLock lock(resultsLock);
    EXPECT_EQ(cr, (std::vector<int>{0}));
  }
  queue->UnregisterSocket(c.get());
  a->close();
  b->close();
  c->close();
}

namespace {

// An echo server on the queue: accepts, echoes, closes on close.
class EchoServer : public SocketHandler {
 public:
  // Both pointers are plain and not owned, so the test has to keep the queue and the listener
  // alive while this server is registered.
  EchoServer(AbstractSocketQueue* q, TCPSocket* l) : SocketHandler("EchoServer"), queue(q), listener(l) {}
  // Serves one accepted connection. It reaches the queue and the counters through its server,
  // which must therefore outlive it.
  class Conn : public SocketHandler {
   public:
    Conn(EchoServer* s) : SocketHandler("EchoConn"), server(s) { socket.attach(new TCPSocket()); }
    void onMessage(SocketMessage& m) override {
      char buf[4096];
      if (m.event == SOCKET_EVENT_READ) {
        int n;
        while ((n = socket->read(buf, sizeof buf)) > 0) {
          int w;
          socket->write(buf, n, w);
        }
        // 0 and -1 end the connection. Other results that are not positive leave it registered, to
        // go on at the next event.
        if (n == 0 || n == -1) finish();
      } else if (m.event == SOCKET_EVENT_CLOSE) {
        finish();
      }
    }
    void finish() {
      // Both a read and a close event can lead here. The flag keeps closed from being raised twice
      // for one connection, which would break the comparison with accepted.
      if (done) return;
      done = true;
      server->queue->UnregisterSocket(socket.get());
      socket->close();
      server->closed++;
    }
    EchoServer* server;
    SmartPtr<TCPSocket> socket;
    bool done = false;
  };
  void onMessage(SocketMessage& m) override {
    if (m.event != SOCKET_EVENT_ACCEPT) return;
    // Several connections may be waiting behind one event, so it accepts until that fails. Each
    // try needs a fresh Conn beforehand, and the one from the failed try is simply dropped.
    for (;;) {
      SmartPtr<Conn> c;
      c.attach(new Conn(this));
      Host peer;
      int err = 0;
      if (!listener->accept(c->socket.get(), peer, 0, &err)) break;
      accepted++;
      // The local pointer ends with this pass of the loop, so from here on the registration is
      // what keeps the Conn alive until finish removes it.
      queue->RegisterSocket(c.get(), c->socket.get(), false);
    }
  }
  AbstractSocketQueue* queue;
  TCPSocket* listener;
  // Raised on the queue's thread and polled by the test thread, hence atomic.
  std::atomic<int> accepted{0};
  std::atomic<int> closed{0};
};

// A client on the queue: connects, sends its message, waits for the echo, closes.
class EchoClient : public SocketHandler {
 public:
  // The counter is shared by the clients of a round and must outlive them. Here done is that
  // counter, while finished is the client's own flag.
  EchoClient(AbstractSocketQueue* q, std::atomic<int>* finished)
      : SocketHandler("EchoClient"), queue(q), done(finished) {
    TCPSocket::createInstance(socket, Host::IPv4, true);
  }
  void onMessage(SocketMessage& m) override {
    char buf[512];
    // The write event that reports the connection triggers the one send; afterwards write events
    // are turned off, as the socket would stay writable.
    if (m.event == SOCKET_EVENT_WRITE && !sent) {
      sent = true;
      int w;
      socket->write(message.data(), int(message.size()), w);
      queue->NotifyWrite(socket.get(), false);
    } else if (m.event == SOCKET_EVENT_READ) {
      int n;
      while ((n = socket->read(buf, sizeof buf)) > 0) echoed.append(buf, n);
      // The echo may come in pieces, so length is checked against all that has gathered. The
      // longest message has 12 + 99 * 7 = 705 bytes, more than one 512-byte read.
      if (echoed.size() >= message.size() || n == 0 || n == -1) finish();
    } else if (m.event == SOCKET_EVENT_CLOSE) {
      finish();
    }
  }
  void finish() {
    // Reached from read and close events alike; without the flag a client could count twice and
    // end the round while others still run.
    if (finished) return;
    finished = true;
    queue->UnregisterSocket(socket.get());
    socket->close();
    // Set before the counter is raised. The test looks at ok only after it has seen the full
    // count, so the atomic increment also makes this result visible to it.
    ok = echoed == message;
    (*done)++;
  }
  AbstractSocketQueue* queue;
  std::atomic<int>* done;
  SmartPtr<TCPSocket> socket;
  std::string message;
  std::string echoed;
  bool sent = false;
  bool finished = false;
  bool ok = false;
};

}  // namespace

TEST_F(SocketQueueTest, ManyConnectionsOpenAndCloseWhileDataFlows) {
  // Taken after the fixture has made its queue, so the comparison at the end covers just what this
  // test creates.
  const uint32_t liveBefore = RefCounter::getLiveCount();
  Host where;
  SmartPtr<TCPSocket> listener = listen(where);
  SmartPtr<EchoServer> server;
  server.attach(new EchoServer(queue.get(), listener.get()));
  queue->RegisterSocket(server.get(), listener.get(), false);

  const int kRounds = 4, kClients = 100;
  int total = 0;
  for (int round = 0; round < kRounds; ++round) {
    // Declared ahead of the clients, so it is destroyed after the vector whose clients point to
    // it.
    std::atomic<int> finished{0};
    std::vector<SmartPtr<EchoClient>> clients;
    for (int i = 0; i < kClients; ++i) {
      SmartPtr<EchoClient> c;
      c.attach(new EchoClient(queue.get(), &finished));
      // The text must be complete before asyncConnect, as the queue's thread may send it as soon
      // as the connection stands. Lengths grow by 7 dots per client.
      c->message = "message " + std::to_string(round) + "/" + std::to_string(i) + std::string(i * 7, '.');
      ASSERT_TRUE(c->socket->asyncConnect(where, queue.get(), c.get()));
      clients.push_back(c);
    }
    const double end = Recorder::now() + 20;
    while (finished < kClients && Recorder::now() < end) Thread::sleep(5);
    ASSERT_EQ(finished.load(), kClients);
    for (auto& c : clients) EXPECT_TRUE(c->ok) << c->message;
    total += kClients;
  }
  // Clients finish on their own side first; the server learns of each close through a later event,
  // so it gets a wait of its own for all 4 * 100 = 400 connections.
  const double end = Recorder::now() + 10;
  while (server->closed < total && Recorder::now() < end) Thread::sleep(5);
  EXPECT_EQ(server->accepted.load(), total);
  EXPECT_EQ(server->closed.load(), total);
  queue->UnregisterSocket(listener.get());
  listener->close();
  EXPECT_EQ(queue->registrationCount(), 0);
  // The worker lets go of the sockets it waited on after the next change.
  const double end2 = Recorder::now() + 5;
  while (queue->waitedSocketCount() != 0 && Recorder::now() < end2) Thread::sleep(5);
  EXPECT_EQ(queue->waitedSocketCount(), 0);
  // The server and listener references are dropped before counting, since each would still show up
  // in the live count.
  server.clear();
  listener.clear();
  Thread::sleep(50);
  EXPECT_EQ(RefCounter::getLiveCount(), liveBefore);
}

TEST(SocketQueueLifecycle, StopTwiceAndDefaultQueue) {
  SmartPtr<SocketQueuePoll> q = SocketQueuePoll::create();
  q->Stop();
  // Stop has to be repeatable, and waitStopped must still succeed after the second call.
  q->Stop();
  EXPECT_TRUE(q->waitStopped(5000));
  q.clear();

  // Looks without creating, whereas getDefault creates on first use. This holds only if nothing
  // earlier in the process has made the default queue.
  EXPECT_FALSE(SocketQueueManager::peekDefault());
  SmartPtr<AbstractSocketQueue> d = SocketQueueManager::getDefault();
  ASSERT_TRUE(d);
  EXPECT_EQ(SocketQueueManager::getDefault().get(), d.get());
  SmartPtr<SocketQueuePoll> other = SocketQueuePoll::create();
  SocketQueueManager::setDefault(other.get());  // one is set already: unchanged
  EXPECT_EQ(SocketQueueManager::getDefault().get(), d.get());

  // A socket made and dropped while the default queue exists unregisters itself.
  {
    SmartPtr<UDPSocket> u;
    UDPSocket::createInstance(u, Host::IPv4, true);
    SmartPtr<Recorder> h = make<Recorder>();
    SocketQueueManager::registerSocket(h.get(), u.get());
    SocketQueueManager::unregisterHandler(h.get());
    u->close();
  }
  SocketQueueManager::terminate();
  EXPECT_FALSE(SocketQueueManager::peekDefault());
  // The cast relies on the default queue being a SocketQueuePoll, the type that offers
  // waitStopped. Holding d keeps the queue alive past terminate so that its end can be awaited.
  EXPECT_TRUE(static_cast<SocketQueuePoll*>(d.get())->waitStopped(5000));
  d.clear();
  // This queue never became the default, so terminate did not stop it.
  other->Stop();
  EXPECT_TRUE(other->waitStopped(5000));
}
