#include "SAL/OS/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "SAL/OS/SocketTraceSwitch.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "support/Loopback.h"

using namespace SAL;
using testsupport::freeLoopbackPort;
using testsupport::RefusingPort;

namespace {

Host loopback(uint16_t port = 0) { return Host("127.0.0.1", port); }

// A listening TCP socket on loopback; its port is filled in.
SmartPtr<TCPSocket> listenOnLoopback(Host& where) {
  SmartPtr<TCPSocket> s;
  TCPSocket::createInstance(s, Host::IPv4, true);
  where = loopback();
  EXPECT_TRUE(s->bind(where));
  EXPECT_TRUE(s->listen(16));
  return s;
}

bool waitReadable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

// A connected pair: client (blocking connect) and the accepted server side.
struct Pair {
  SmartPtr<TCPSocket> listener, client, server;
  Host peer;
};
Pair connectedPair() {
  Pair p;
  Host where;
  p.listener = listenOnLoopback(where);
  TCPSocket::createInstance(p.client, Host::IPv4, true);
  EXPECT_TRUE(p.client->connect(where, 1, 2000));
  p.server.attach(new TCPSocket());
  EXPECT_TRUE(p.listener->accept(p.server.get(), p.peer, 0, nullptr));
  return p;
}

void closeAll(Pair& p) {
  p.client->close();
  p.server->close();
  p.listener->close();
}

}  // namespace

TEST(Socket, BindToPortZeroReportsChosenPort) {
  SmartPtr<UDPSocket> u;
  ASSERT_TRUE(UDPSocket::createInstance(u, Host::IPv4, true));
  Host h = loopback();
  ASSERT_TRUE(u->bind(h));
  EXPECT_NE(h.getPort(), 0);
  EXPECT_EQ(u->getLocal(), h);
  EXPECT_EQ(u->getLocalHost(), h);
  u->close();

  SmartPtr<UDPSocket> unknown;
  UDPSocket::createInstance(unknown, Host::IPv4, true);
  Host none;
  EXPECT_FALSE(unknown->bind(none));  // a host of unknown type is refused
  unknown->close();
}

TEST(Socket, TcpReadWriteResultCodes) {
  Pair p = connectedPair();
  EXPECT_EQ(p.peer.getPort(), p.client->getLocal().getPort());
  EXPECT_TRUE(p.peer.isSameAddress(loopback()));
  EXPECT_EQ(p.server->getPeer().getPort(), 0);  // getPeer leaves the port out
  EXPECT_TRUE(p.server->getPeer().isSameAddress(loopback()));

  ASSERT_TRUE(p.server->setBlocking(false));
  char buf[64];
  EXPECT_EQ(p.server->read(buf, sizeof buf), -2);  // nothing to read now

  int written = -1;
  EXPECT_EQ(p.client->write("abc", 0, written), 0);  // nothing to write
  EXPECT_EQ(written, 0);
  EXPECT_EQ(p.client->write("hello", 5, written), 5);
  EXPECT_EQ(written, 5);
  ASSERT_TRUE(waitReadable(p.server->getHandle(), 2000));
  EXPECT_EQ(p.server->read(buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");

  p.client->close();
  ASSERT_TRUE(waitReadable(p.server->getHandle(), 2000));
  EXPECT_EQ(p.server->read(buf, sizeof buf), 0);  // peer closed
  EXPECT_TRUE(p.server->isValid());

  int w = 0;
  EXPECT_EQ(p.client->write("x", 1, w), -1);  // closed socket
  closeAll(p);
}

TEST(Socket, WriteThatBlocksHalfwayReportsWhatWasSent) {
  Pair p = connectedPair();
  p.client->setBufferSizes(4096, 4096);
  p.server->setBufferSizes(4096, 4096);
  ASSERT_TRUE(p.client->setBlocking(false));
  std::vector<char> big(8 << 20, 'x');
  int written = 0;
  EXPECT_EQ(p.client->write(big.data(), int(big.size()), written), -2);
  EXPECT_GT(written, 0);
  EXPECT_LT(written, int(big.size()));
  closeAll(p);
}

TEST(Socket, BlockingConnectRetriesThenFailsLeavingNonBlocking) {
  SmartPtr<TCPSocket> s;
  TCPSocket::createInstance(s, Host::IPv4, true);
  RefusingPort nobody;
  EXPECT_FALSE(s->connect(loopback(nobody.port()), 3, 500));
  const int fl = fcntl(s->getHandle(), F_GETFL);
  EXPECT_TRUE(fl & O_NONBLOCK);
  EXPECT_EQ(s->getLastError(), ECONNREFUSED);
  s->close();

  SmartPtr<TCPSocket> t;
  TCPSocket::createInstance(t, Host::IPv4, true);
  EXPECT_FALSE(t->connect("not a host", 80, 1, 100));
  t->close();
}

TEST(Socket, BlockingConnectByTextSucceedsAndIsBlocking) {
  Host where;
  SmartPtr<TCPSocket> l = listenOnLoopback(where);
  SmartPtr<TCPSocket> s;
  TCPSocket::createInstance(s, Host::IPv4, true);
  ASSERT_TRUE(s->connect("127.0.0.1", where.getPort(), 2, 2000));
  EXPECT_FALSE(fcntl(s->getHandle(), F_GETFL) & O_NONBLOCK);
  s->close();
  l->close();
}

TEST(Socket, AcceptWithoutPendingConnectionWouldBlock) {
  Host where;
  SmartPtr<TCPSocket> l = listenOnLoopback(where);
  l->setBlocking(false);
  SmartPtr<TCPSocket> n(new TCPSocket());
  n->release();
  Host peer;
  int err = 0;
  EXPECT_FALSE(l->accept(n.get(), peer, 0, &err));
  EXPECT_EQ(err, -2);
  EXPECT_FALSE(n->isValid());
  l->close();
}

TEST(Socket, UdpDatagramsTruncationAndRefusal) {
  SmartPtr<UDPSocket> a, b;
  UDPSocket::createInstance(a, Host::IPv4, true);
  UDPSocket::createInstance(b, Host::IPv4, true);
  Host ha = loopback(), hb = loopback();
  ASSERT_TRUE(a->bind(ha));
  ASSERT_TRUE(b->bind(hb));
  // A read never waits, even on a handle left in blocking mode: it holds the
  // handle lock that a close from another thread waits for.
  b->setBlocking(true);
  char buf[16];
  Host from;
  EXPECT_EQ(b->receiveFrom(from, buf, sizeof buf), 0);  // nothing waiting
  b->setBlocking(false);
  EXPECT_EQ(b->receiveFrom(from, buf, sizeof buf), 0);

  std::string big(100, 'B');
  ASSERT_TRUE(a->sendTo(hb, big.data(), int(big.size())));
  ASSERT_TRUE(a->sendTo(hb, "small", 5));
  ASSERT_TRUE(waitReadable(b->getHandle(), 2000));
  // The oversized datagram is dropped whole, the next one comes through.
  EXPECT_EQ(b->receiveFrom(from, buf, sizeof buf), 0);
  ASSERT_TRUE(waitReadable(b->getHandle(), 2000));
  EXPECT_EQ(b->receiveFrom(from, buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "small");
  EXPECT_EQ(from, ha);

  // A connected datagram socket towards a closed port: the ICMP error
  // surfaces as a read of 0, not as a failure, and the socket stays usable.
  SmartPtr<UDPSocket> c;
  UDPSocket::createInstance(c, Host::IPv4, true);
  c->setBlocking(false);
  ASSERT_TRUE(c->connect(loopback(freeLoopbackPort(SOCK_DGRAM))));
  EXPECT_EQ(c->getRemoteHost().getPort(), c->getRemoteHost().getPort());
  int w = 0;
  EXPECT_EQ(c->write("ping", 4, w), 4);
  pollfd pf{c->getHandle(), POLLIN, 0};
  ASSERT_EQ(poll(&pf, 1, 2000), 1);
  EXPECT_TRUE(pf.revents & POLLERR);
  EXPECT_EQ(c->read(buf, sizeof buf), 0);
  EXPECT_TRUE(c->isValid());
  EXPECT_EQ(c->read(buf, sizeof buf), -2);
  a->close();
  b->close();
  c->close();
}

TEST(Socket, UdpTtlFromConfiguration) {
  ConfigurationStore::remove("udp.ttl");
  SmartPtr<UDPSocket> plain;
  UDPSocket::createInstance(plain, Host::IPv4, true);
  const int platformTtl = plain->getTTL();
  EXPECT_GT(platformTtl, 0);
  plain->close();

  struct Case {
    int configured;
    int expected;
  } cases[] = {{5, 5}, {0, platformTtl}, {-3, platformTtl}};
  for (const Case& c : cases) {
    ConfigurationStore::setInt("udp.ttl", c.configured);
    SmartPtr<UDPSocket> u;
    UDPSocket::createInstance(u, Host::IPv4, true);
    EXPECT_EQ(u->getTTL(), c.expected) << c.configured;
    u->close();
  }
  ConfigurationStore::remove("udp.ttl");
}

TEST(Socket, RandomPortRange) {
  for (int i = 0; i < 20000; ++i) {
    const uint16_t p = getRandomPort();
    ASSERT_GE(p, 1024);
    ASSERT_LE(p, 65487);
  }
}

TEST(Socket, LocalAddresses) {
  Host local;
  EXPECT_TRUE(getLocalAddress(local, loopback(5060)));
  EXPECT_TRUE(local.isSameAddress(loopback()));
  EXPECT_EQ(local.getPort(), 0);

  Host unknown;
  EXPECT_FALSE(getLocalAddress(local, unknown));
  EXPECT_EQ(local.getType(), Host::Unknown);

  // No interface carries this name: cellular finds nothing and clears.
  ConfigurationStore::setString("socket.3ginterface", "nosuchcellif");
  local = loopback(7);
  EXPECT_FALSE(getLocalAddress(local, Host("192.0.2.1"), true));
  EXPECT_EQ(local.getType(), Host::Unknown);
  EXPECT_EQ(local.getPort(), 0);
  SmartPtr<UDPSocket> u;
  UDPSocket::createInstance(u, Host::IPv4, true);
  EXPECT_FALSE(u->bindToCellular());
  u->close();
  // The loopback interface named as the cellular one.
  ConfigurationStore::setString("socket.3ginterface", "lo");
  EXPECT_TRUE(getLocalAddress(local, Host("192.0.2.1"), true));
  EXPECT_TRUE(local.isSameAddress(loopback()));
  ConfigurationStore::remove("socket.3ginterface");

  EXPECT_TRUE(isLocalAddress(loopback()));
  EXPECT_FALSE(isLocalAddress(Host("192.0.2.55")));
}

TEST(Socket, StartupCount) {
  const int base = socketStartupCount();
  EXPECT_TRUE(socketStartup());
  EXPECT_TRUE(socketStartup());
  EXPECT_EQ(socketStartupCount(), base + 2);
  socketCleanup();
  socketCleanup();
  EXPECT_EQ(socketStartupCount(), base);
  if (base == 0) {
    socketCleanup();  // at 0 nothing happens
    EXPECT_EQ(socketStartupCount(), 0);
  }
}

namespace {

// Counts what the sockets hand to the trace.
class CountingTracer : public SocketConnectionTracer {
 public:
  explicit CountingTracer(std::vector<std::string>* log) : m_log(log) {}
  bool isConnecting() const override { return false; }
  void setRemote(const Host&) override { m_log->push_back("remote"); }
  void setEndpoints(const Host&, const Host&) override { m_log->push_back("endpoints"); }
  void writeSyn() override { m_log->push_back("syn"); }
  void writeEstablished() override { m_log->push_back("established"); }
  void writeAccepted() override { m_log->push_back("accepted"); }
  void writeData(bool outgoing, const void*, int size) override {
    m_log->push_back(std::string(outgoing ? "out" : "in") + std::to_string(size));
  }
  void writeClose() override { m_log->push_back("close"); }
  std::vector<std::string>* m_log;
};

class CountingTrace : public SocketTraceFile {
 public:
  bool isTracing(uint32_t flags) override { return (flags & Socket::TRACE_NEVER) == 0; }
  SocketConnectionTracer* newConnectionTracer(uint32_t) override { return new CountingTracer(&tcp); }
  void traceDatagram(const Host& from, const Host& to, const void*, int size, bool) override {
    udp.push_back(std::string(from.toString().c_str()) + ">" + to.toString().c_str() + ":" + std::to_string(size));
  }
  std::vector<std::string> tcp;
  std::vector<std::string> udp;
};

}  // namespace

TEST(Socket, TrafficReachesTheTrace) {
  SmartPtr<CountingTrace> trace;
  trace.attach(new CountingTrace());
  Host where;
  SmartPtr<TCPSocket> l;
  TCPSocket::createInstance(l, Host::IPv4, true);
  where = loopback();
  l->setFlags(Socket::TRACE_NEVER);
  ASSERT_TRUE(l->bind(where));
  ASSERT_TRUE(l->listen(4));

  SmartPtr<TCPSocket> c;
  TCPSocket::createInstance(c, Host::IPv4, true, trace.get());
  ASSERT_TRUE(c->connect(where, 1, 2000));
  int w;
  EXPECT_EQ(c->write("abcd", 4, w), 4);
  c->close();
  EXPECT_EQ(trace->tcp, (std::vector<std::string>{"remote", "syn", "established", "out4", "close"}));

  SmartPtr<UDPSocket> a, b;
  UDPSocket::createInstance(a, Host::IPv4, true, trace.get());
  UDPSocket::createInstance(b, Host::IPv4, true);
  b->setFlags(Socket::TRACE_NEVER);
  Host ha = loopback(), hb = loopback();
  a->bind(ha);
  b->bind(hb);
  ASSERT_TRUE(a->sendTo(hb, "xyz", 3));
  ASSERT_EQ(trace->udp.size(), 1u);
  EXPECT_EQ(trace->udp[0], std::string(ha.toString().c_str()) + ">" + hb.toString().c_str() + ":3");
  a->close();
  b->close();
  l->close();
}

namespace {
// A trace of datagrams only.
class DatagramTrace : public SocketTraceFile {
 public:
  bool isTracing(uint32_t) override { return true; }
  SocketConnectionTracer* newConnectionTracer(uint32_t) override { return nullptr; }
};

// Notes, for each datagram traced, whether the receiver already had it.
class ReceiverWatchingTrace : public DatagramTrace {
 public:
  explicit ReceiverWatchingTrace(int receiver) : m_receiver(receiver) {}
  void traceDatagram(const Host&, const Host&, const void*, int, bool) override {
    char byte;
    alreadyReceived.push_back(::recv(m_receiver, &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0);
  }
  std::vector<bool> alreadyReceived;

 private:
  int m_receiver;
};

// Tells when it has the first datagram, then keeps its sender a while.
class SlowFirstTrace : public DatagramTrace {
 public:
  void traceDatagram(const Host&, const Host&, const void*, int, bool) override {
    if (m_count.fetch_add(1) != 0) return;
    hasFirst.store(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::atomic<bool> hasFirst{false};

 private:
  std::atomic<int> m_count{0};
};

// An untraced receiver and a sender traced by `trace`, both on loopback.
struct TracedSender {
  SmartPtr<UDPSocket> receiver, sender;
  Host to;
  ~TracedSender() {
    if (sender) sender->close();
    if (receiver) receiver->close();
  }
  // The receiver first: a trace may watch it.
  bool openReceiver() {
    UDPSocket::createInstance(receiver, Host::IPv4, true);
    receiver->setFlags(Socket::TRACE_NEVER);
    to = loopback();
    return receiver->bind(to);
  }
  bool openSender(SocketTraceFile* trace) {
    UDPSocket::createInstance(sender, Host::IPv4, true, trace);
    Host from = loopback();
    return sender->bind(from);
  }
  // The next datagram the receiver gets (2 s at most), empty if none.
  std::string receive() {
    if (!waitReadable(receiver->getHandle(), 2000)) return std::string();
    char buf[8];
    Host source;
    const int n = receiver->receiveFrom(source, buf, sizeof buf);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
  }
};
}  // namespace

// A datagram is traced before it goes: a peer on loopback has it as soon as
// it is sent, and could answer before a trace written after the send, which
// would then show the answer ahead of what it answers.
TEST(Socket, DatagramIsTracedBeforeThePeerCanHaveIt) {
  TracedSender pair;
  ASSERT_TRUE(pair.openReceiver());
  SmartPtr<ReceiverWatchingTrace> trace;
  trace.attach(new ReceiverWatchingTrace(pair.receiver->getHandle()));
  ASSERT_TRUE(pair.openSender(trace.get()));
  ASSERT_TRUE(pair.sender->sendTo(pair.to, "one", 3));
  EXPECT_EQ(pair.receive(), "one");

  ASSERT_TRUE(pair.sender->connect(pair.to));
  int written = 0;
  ASSERT_EQ(pair.sender->write("two", 3, written), 3);
  EXPECT_EQ(pair.receive(), "two");
  EXPECT_EQ(trace->alreadyReceived, (std::vector<bool>{false, false}));
}

// What another thread has seen in the trace is on the wire before anything
// that thread sends next on the socket: a test or a tool that waits for a
// datagram in the trace and then answers never overtakes it.
TEST(Socket, DatagramSeenInTheTraceGoesBeforeOneSentAfterIt) {
  TracedSender pair;
  ASSERT_TRUE(pair.openReceiver());
  SmartPtr<SlowFirstTrace> trace;
  trace.attach(new SlowFirstTrace());
  ASSERT_TRUE(pair.openSender(trace.get()));

  std::thread first([&] { EXPECT_TRUE(pair.sender->sendTo(pair.to, "one", 3)); });
  while (!trace->hasFirst.load()) std::this_thread::yield();
  EXPECT_TRUE(pair.sender->sendTo(pair.to, "two", 3));
  first.join();
  const std::string firstIn = pair.receive();
  const std::string secondIn = pair.receive();
  EXPECT_EQ(std::vector<std::string>({firstIn, secondIn}), (std::vector<std::string>{"one", "two"}));
}

namespace {
// A trace whose connection tracers only count, safely from any thread.
class AtomicCountingTrace : public SocketTraceFile {
 public:
  class Tracer : public SocketConnectionTracer {
   public:
    explicit Tracer(std::atomic<int>* calls) : m_calls(calls) {}
    bool isConnecting() const override { return false; }
    void setRemote(const Host&) override { ++*m_calls; }
    void setEndpoints(const Host&, const Host&) override { ++*m_calls; }
    void writeSyn() override { ++*m_calls; }
    void writeEstablished() override { ++*m_calls; }
    void writeAccepted() override { ++*m_calls; }
    void writeData(bool, const void*, int) override { ++*m_calls; }
    void writeClose() override { ++*m_calls; }
    std::atomic<int>* m_calls;
  };
  bool isTracing(uint32_t) override { return true; }
  SocketConnectionTracer* newConnectionTracer(uint32_t) override { return new Tracer(&calls); }
  void traceDatagram(const Host&, const Host&, const void*, int, bool) override {}
  std::atomic<int> calls{0};
};
}  // namespace

// A connection is read on the socket queue's thread while another thread may
// close it: its switched tracer is called from both at once, while the
// switch's target changes (the thread-sanitizer build checks it).
TEST(Socket, SwitchedTracerIsCalledFromTheReadingAndTheClosingThread) {
  setProcessSocketTrace(nullptr);
  SmartPtr<SocketTraceSwitch> traceSwitch = SocketTraceSwitch::create();
  SmartPtr<AtomicCountingTrace> target;
  target.attach(new AtomicCountingTrace());
  traceSwitch->setTarget(target.get());
  std::unique_ptr<SocketConnectionTracer> tracer(traceSwitch->newConnectionTracer(0));
  tracer->setEndpoints(loopback(5060), loopback(5070));
  tracer->writeAccepted();
  std::atomic<bool> go{false};
  auto side = [&](bool reading) {
    while (!go) std::this_thread::yield();
    for (int i = 0; i < 300; ++i) {
      if (reading) {
        tracer->writeData(false, "abcd", 4);
        tracer->writeRemoteClose();
      } else {
        tracer->writeData(true, "abcd", 4);
        tracer->writeClose();
      }
      (void)tracer->isConnecting();
    }
  };
  std::thread reader(side, true), closer(side, false);
  go = true;
  for (int i = 0; i < 100; ++i) {
    traceSwitch->setTarget(i % 2 ? target.get() : nullptr);
    std::this_thread::yield();
  }
  reader.join();
  closer.join();
  traceSwitch->setTarget(nullptr);
  EXPECT_GT(target->calls.load(), 0);
}

// A switch as the sockets' trace: traffic goes to the target of the moment
// (the process-wide trace without one); a connection made before the target
// was set records into it from its next traffic on, with its end points and
// handshake told first.
TEST(Socket, SwitchedTraceFollowsItsTarget) {
  setProcessSocketTrace(nullptr);
  SmartPtr<SocketTraceSwitch> traceSwitch = SocketTraceSwitch::create();
  SmartPtr<CountingTrace> first, second, processWide;
  first.attach(new CountingTrace());
  second.attach(new CountingTrace());
  processWide.attach(new CountingTrace());
  EXPECT_FALSE(traceSwitch->isTracing(Socket::TRACE_NEVER));
  EXPECT_TRUE(traceSwitch->isTracing(0));  // no trace yet: a connection still gets a tracer

  Host where;
  SmartPtr<TCPSocket> listener = listenOnLoopback(where);
  SmartPtr<TCPSocket> client;
  TCPSocket::createInstance(client, Host::IPv4, true, traceSwitch.get());
  ASSERT_TRUE(client->connect(where, 1, 2000));
  SmartPtr<TCPSocket> server;
  server.attach(new TCPSocket());
  Host peer;
  ASSERT_TRUE(listener->accept(server.get(), peer, 0, nullptr));
  SmartPtr<UDPSocket> udp;
  UDPSocket::createInstance(udp, Host::IPv4, true, traceSwitch.get());
  Host udpLocal = loopback(), udpRemote = loopback(server->getLocal().getPort());
  ASSERT_TRUE(udp->bind(udpLocal));

  int written = 0;
  char buffer[64];
  auto traffic = [&](const char* text) {
    const int n = int(std::strlen(text));
    ASSERT_EQ(client->write(text, n, written), n);
    ASSERT_TRUE(waitReadable(server->getHandle(), 2000));
    ASSERT_EQ(server->read(buffer, sizeof buffer), n);
    ASSERT_TRUE(udp->sendTo(udpRemote, text, n));
  };

  traffic("none");  // nothing anywhere
  traceSwitch->setTarget(first.get());
  traffic("to-first");
  traceSwitch->setTarget(second.get());
  traffic("to-second");
  traceSwitch->setTarget(nullptr);
  setProcessSocketTrace(processWide.get());
  traffic("process");
  setProcessSocketTrace(nullptr);
  traffic("gone");

  EXPECT_EQ(first->tcp, (std::vector<std::string>{"remote", "established", "out8"}));
  EXPECT_EQ(second->tcp, (std::vector<std::string>{"remote", "established", "out9"}));
  EXPECT_EQ(processWide->tcp, (std::vector<std::string>{"remote", "established", "out7"}));
  const std::string ends = std::string(udpLocal.toString().c_str()) + ">" + udpRemote.toString().c_str() + ":";
  EXPECT_EQ(first->udp, (std::vector<std::string>{ends + "8"}));
  EXPECT_EQ(second->udp, (std::vector<std::string>{ends + "9"}));
  EXPECT_EQ(processWide->udp, (std::vector<std::string>{ends + "7"}));

  // The close goes to the trace of the moment.
  traceSwitch->setTarget(first.get());
  client->close();
  EXPECT_EQ(first->tcp.back(), "close");
  EXPECT_EQ(traceSwitch->getTarget().get(), first.get());
  traceSwitch->setTarget(nullptr);
  server->close();
  listener->close();
  udp->close();
}

// Targets set, dropped and replaced on one thread while another sends on a
// connection and a datagram socket that trace through the switch: a writer
// holds its target while it writes, so a target whose last other reference
// goes meanwhile stays alive until the write is done.
TEST(Socket, SwitchedTraceChangesWhileSocketsSend) {
  SmartPtr<SocketTraceSwitch> traceSwitch = SocketTraceSwitch::create();
  Pair pair;
  Host where;
  pair.listener = listenOnLoopback(where);
  TCPSocket::createInstance(pair.client, Host::IPv4, true, traceSwitch.get());
  ASSERT_TRUE(pair.client->connect(where, 1, 2000));
  pair.server.attach(new TCPSocket());
  ASSERT_TRUE(pair.listener->accept(pair.server.get(), pair.peer, 0, nullptr));
  SmartPtr<UDPSocket> udp;
  UDPSocket::createInstance(udp, Host::IPv4, true, traceSwitch.get());
  Host udpLocal = loopback(), udpRemote = loopback(pair.server->getLocal().getPort());
  ASSERT_TRUE(udp->bind(udpLocal));

  std::atomic<bool> done{false};
  std::thread sender([&] {
    int written = 0;
    for (int i = 0; i < 400; ++i) {
      pair.client->write("abcd", 4, written);
      udp->sendTo(udpRemote, "abcd", 4);
    }
    done = true;
  });
  int switches = 0;
  while (!done || switches < 50) {
    SmartPtr<CountingTrace> fresh;
    fresh.attach(new CountingTrace());
    traceSwitch->setTarget(switches % 3 == 2 ? nullptr : fresh.get());
    ++switches;
    std::this_thread::yield();
  }  // each target's last reference outside the switch goes here
  sender.join();
  traceSwitch->setTarget(nullptr);
  closeAll(pair);
  udp->close();
}
