// The TCP server transport on loopback: framing through its traits,
// threaded mode, and clients that are idle, slow, greedy or malformed.
#include "SAL/OS/TCPServerTransport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SAL/Containers/Heap.h"
#include "SAL/OS/TransportTestSupport.h"
#include "support/LogCapture.h"
#include "support/Loopback.h"
#include "support/ProcessStats.h"
#include "support/RunProgram.h"

using namespace SAL;
using namespace std::chrono_literals;
using testsupport::loopbackConnect;
using testsupport::waitUntil;
using transporttest::LineTransport;
using transporttest::peerSeesClose;
using transporttest::readUntil;
using transporttest::sendAll;

namespace {

class TCPServerTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_baseClients = TCPClient::getLiveCount();
    m_queue = SocketQueuePoll::create();
    m_transport.attach(new LineTransport(m_queue.get(), false));
    Host address("127.0.0.1", 0);
    ASSERT_TRUE(m_transport->start(address));
    m_port = address.getPort();
    EXPECT_NE(m_port, 0);
  }
  void TearDown() override {
    m_transport->terminate();
    m_transport.clear();
    EXPECT_TRUE(waitUntil([&] { return TCPClient::getLiveCount() == m_baseClients; }))
        << "clients alive: " << TCPClient::getLiveCount() - m_baseClients;
    m_queue->Stop();
    EXPECT_TRUE(m_queue->waitStopped(5000));
    m_queue.clear();
  }

  int m_baseClients = 0;
  SmartPtr<SocketQueuePoll> m_queue;
  SmartPtr<LineTransport> m_transport;
  uint16_t m_port = 0;
};

TEST_F(TCPServerTransportTest, TwoMessagesAndAHalfInOneReadThenTheRest) {
  const std::string first = "INVITE one\n";
  const std::string second = "BYE two\n";
  const std::string third = "MESSAGE three, with some more text in it\n";
  const size_t half = third.size() / 2;

  const int peer = loopbackConnect(m_port);
  sendAll(peer, first + second + third.substr(0, half));
  ASSERT_TRUE(waitUntil([&] { return m_transport->handledCount() == 2; }));
  SmartPtr<TCPClient> client = m_transport->onlyClient();
  ASSERT_TRUE(client);
  // The half waits in the client's read buffer.
  EXPECT_TRUE(waitUntil([&] { return client->getReadBufferedSize() == int(half); }));
  EXPECT_NE(client->getIncompleteSince(), 0);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(m_transport->handledCount(), 2u);

  sendAll(peer, third.substr(half));
  ASSERT_TRUE(waitUntil([&] { return m_transport->handledCount() == 3; }));
  const auto handled = m_transport->snapshot();
  EXPECT_EQ(handled[0].text, "INVITE one");
  EXPECT_EQ(handled[1].text, "BYE two");
  EXPECT_EQ(handled[2].text, "MESSAGE three, with some more text in it");
  EXPECT_EQ(handled[0].threadName, "SocketQueueManagerImpl");
  {
    std::lock_guard<std::mutex> g(m_transport->m);
    ASSERT_EQ(m_transport->raws.size(), 3u);
    EXPECT_EQ(m_transport->raws[0], first);
    EXPECT_EQ(m_transport->raws[2], third);
  }
  EXPECT_EQ(client->getReadBufferedSize(), 0);
  EXPECT_EQ(client->getIncompleteSince(), 0);

  // A message sent back reaches the peer as text.
  EXPECT_TRUE(m_transport->send(client->getSocket().get(), LineMessage{"reply"}));
  EXPECT_EQ(readUntil(peer, "\n"), "reply\n");

  ::close(peer);
  EXPECT_TRUE(waitUntil([&] { return m_transport->closed.load() == 1; }));
  EXPECT_EQ(m_transport->getClientCount(), 0);
}

TEST_F(TCPServerTransportTest, ByteByByteDelivery) {
  const std::string text = "OPTIONS abc\nOPTIONS def\n";
  const int peer = loopbackConnect(m_port);
  int nodelay = 1;
  setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
  for (char c : text) ASSERT_EQ(send(peer, &c, 1, MSG_NOSIGNAL), 1);
  ASSERT_TRUE(waitUntil([&] { return m_transport->handledCount() == 2; }));
  EXPECT_EQ(m_transport->snapshot()[1].text, "OPTIONS def");
  ::close(peer);
}

// Streams that can never yield a message end the connection, whatever came
// before them; nothing loops and nothing is handled from them.
TEST_F(TCPServerTransportTest, UnframableOrUnparsableStreamClosesTheConnection) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"a line that does not parse", "!broken\n"},
      {"a line longer than the read buffer", std::string(140000, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int closedBefore = m_transport->closed.load();
    const size_t handledBefore = m_transport->handledCount();
    const int peer = loopbackConnect(m_port);
    fcntl(peer, F_SETFL, fcntl(peer, F_GETFL) | O_NONBLOCK);
    sendAll(peer, "GOOD\n" + c.bytes);
    EXPECT_TRUE(peerSeesClose(peer));
    EXPECT_TRUE(waitUntil([&] { return m_transport->closed.load() == closedBefore + 1; }));
    EXPECT_EQ(m_transport->handledCount(), handledBefore + 1);  // the good message before it
    EXPECT_TRUE(waitUntil([&] { return m_transport->getClientCount() == 0; }));
    ::close(peer);
  }
}

// Threaded mode: each message on a thread of its own; the socket is watched
// again afterwards, so a second request on the connection is answered and
// the peer's close is seen; ended threads are joined without stop().
TEST_F(TCPServerTransportTest, ThreadedModeHandlesOnItsOwnThreadAndWatchesTheSocketAgain) {
  m_transport->setThreaded(true);
  m_transport->reply = true;
  const int peer = loopbackConnect(m_port);
  sendAll(peer, "MESSAGE threaded\n");
  EXPECT_EQ(readUntil(peer, "\n"), "OK MESSAGE threaded\n");
  ASSERT_TRUE(waitUntil([&] { return m_transport->handledCount() == 1; }));
  EXPECT_EQ(m_transport->snapshot()[0].threadName, "SAL::TCPServerTransport");
  EXPECT_TRUE(waitUntil([&] { return m_transport->getThreadCount() == 0; }));

  sendAll(peer, "MESSAGE again\n");
  EXPECT_EQ(readUntil(peer, "\n"), "OK MESSAGE again\n");
  EXPECT_TRUE(waitUntil([&] { return m_queue->registrationCount() == 2; }));  // listening + client

  ::close(peer);
  EXPECT_TRUE(waitUntil([&] { return m_transport->closed.load() == 1; }));
  EXPECT_TRUE(waitUntil([&] { return m_transport->getClientCount() == 0 && m_transport->getThreadCount() == 0; }));
}

TEST_F(TCPServerTransportTest, StartOnAPortInUseFails) {
  SmartPtr<LineTransport> other;
  other.attach(new LineTransport(m_queue.get(), false));
  other->stop();  // never started: nothing happens
  Host address("127.0.0.1", m_port);
  EXPECT_FALSE(other->start(address));
  EXPECT_FALSE(other->getListeningSocket());
  EXPECT_EQ(other->getListeningAddress().getType(), Host::Unknown);
}

TEST_F(TCPServerTransportTest, ListeningSocketCloseReopensOnTheSamePort) {
  SocketMessage close;
  close.event = SOCKET_EVENT_CLOSE;
  const SmartPtr<TCPSocket> before = m_transport->getListeningSocket();
  m_transport->onMessage(close);
  const SmartPtr<TCPSocket> after = m_transport->getListeningSocket();
  ASSERT_TRUE(after);
  EXPECT_NE(before.get(), after.get());
  EXPECT_EQ(after->getLocal().getPort(), m_port);
  const int peer = loopbackConnect(m_port);
  sendAll(peer, "OPTIONS\n");
  EXPECT_TRUE(waitUntil([&] { return m_transport->handledCount() == 1; }));
  ::close(peer);
}

TEST_F(TCPServerTransportTest, ManyConnectionsOpenedAndClosedWhileDataFlows) {
  const std::string message = "MESSAGE " + std::string(500, 'b') + "\n";
  std::atomic<int> complete{0};
  std::atomic<int> maybe{0};  // sent just before a reset: the reset may overtake them
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        const int fd = loopbackConnect(m_port);
        const int kind = (i + t) % 4;
        if (kind == 0) {  // two whole messages
          sendAll(fd, message + message);
          complete += 2;
        } else if (kind == 1) {  // one and a half
          sendAll(fd, message + message.substr(0, 100));
          complete += 1;
        } else if (kind == 2) {  // junk
          sendAll(fd, "!garbage\n");
        } else {  // a message, then a reset
          sendAll(fd, message);
          maybe += 1;
          linger l{1, 0};
          setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        ::close(fd);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(waitUntil([&] { return m_transport->accepted.load() == 100 && m_transport->closed.load() == 100; }, 10s))
      << m_transport->accepted.load() << " accepted, " << m_transport->closed.load() << " closed";
  EXPECT_TRUE(waitUntil([&] { return m_transport->getClientCount() == 0; }, 10s));
  EXPECT_TRUE(waitUntil([&] { return int(m_transport->handledCount()) >= complete.load(); }, 10s))
      << m_transport->handledCount() << " of " << complete.load();
  EXPECT_LE(int(m_transport->handledCount()), complete.load() + maybe.load());
  EXPECT_TRUE(waitUntil([&] { return TCPClient::getLiveCount() == m_baseClients; }, 10s));
  EXPECT_EQ(m_queue->registrationCount(), 1);
}

// ---- hostile clients ---------------------------------------------------------------------------

// Connections beyond the cap are closed at once, logged once per burst; a
// slot that frees is used again.
TEST_F(TCPServerTransportTest, ConnectionCapRefusesTheRestAndLogsOncePerBurst) {
  testsupport::LogCapture log("sal.transport.tcpserver.base", LOG_INFO);
  m_transport->setMaxConnections(4);
  std::vector<int> held;
  for (int i = 0; i < 4; ++i) held.push_back(loopbackConnect(m_port));
  ASSERT_TRUE(waitUntil([&] { return m_transport->getClientCount() == 4; }));
  for (int i = 0; i < 6; ++i) {
    const int extra = loopbackConnect(m_port);
    EXPECT_TRUE(peerSeesClose(extra));
    ::close(extra);
  }
  EXPECT_EQ(m_transport->getRefusedCount(), 6);
  EXPECT_EQ(log->count("refusing new ones"), 1) << log->all();
  // A held connection goes: the next one is served.
  ::close(held.back());
  held.pop_back();
  ASSERT_TRUE(waitUntil([&] { return m_transport->getClientCount() == 3; }));
  m_transport->reply = true;
  const int next = loopbackConnect(m_port);
  sendAll(next, "OPTIONS\n");
  EXPECT_EQ(readUntil(next, "\n"), "OK OPTIONS\n");
  EXPECT_EQ(log->count("accepting connections again"), 1) << log->all();
  ::close(next);
  for (int fd : held) ::close(fd);
}

// A thousand connections each holding 127 KiB of a message that never ends:
// closed by the time-out, and the memory, descriptors and clients go back to
// what they were.
TEST_F(TCPServerTransportTest, IncompleteMessagesAreClosedByTheTimeOutAndMemoryReturns) {
  constexpr int kConnections = 1000;
  const std::string half(127 * 1024, 'h');
  const int baseFds = testsupport::openDescriptorCount();
  const size_t baseHeap = testsupport::heapInUse();
  m_transport->setIncompleteMessageTimeout(1500);

  std::vector<int> peers;
  peers.reserve(kConnections);
  for (int i = 0; i < kConnections; ++i) {
    const int fd = loopbackConnect(m_port);
    ASSERT_GE(fd, 0);
    sendAll(fd, half);
    peers.push_back(fd);
  }
  EXPECT_TRUE(waitUntil([&] { return m_transport->accepted.load() == kConnections; }, 10s));
  EXPECT_TRUE(waitUntil([&] { return m_transport->getTimedOutCount() == kConnections; }, 30s))
      << m_transport->getTimedOutCount() << " timed out";
  for (int fd : peers) EXPECT_TRUE(peerSeesClose(fd, 2000));
  for (int fd : peers) ::close(fd);
  EXPECT_TRUE(waitUntil([&] { return m_transport->getClientCount() == 0; }, 10s));
  EXPECT_TRUE(waitUntil([&] { return TCPClient::getLiveCount() == m_baseClients; }, 10s));
  EXPECT_TRUE(waitUntil([&] { return testsupport::openDescriptorCount() <= baseFds; }, 10s))
      << testsupport::openDescriptorCount() << " descriptors, " << baseFds << " before";
  const size_t heap = testsupport::heapInUse();
  EXPECT_LT(heap, baseHeap + 4 * 1024 * 1024) << "heap " << heap << " bytes, " << baseHeap << " before";
  EXPECT_EQ(m_transport->handledCount(), 0u);
}

// 800 connections each send 127 KiB of a message that never ends and then
// close. Their read buffers of the last growth step are mapped outside the
// heap: once the connections are gone the housekeeping thread has unmapped
// all but the few kept for reuse, and nothing else stays allocated (the
// sanitizers' accounting of the heap is back where it was). Unmapping 800
// buffers takes a loaded virtual machine seconds, hence the long wait.
TEST_F(TCPServerTransportTest, BurstOfIncompleteMessagesGivesItsBuffersBack) {
  constexpr int kConnections = 800;
  constexpr size_t kBytes = 127 * 1024;
  const std::string part = "START\n" + std::string(kBytes - 6, 'p');  // a line that never ends
  const size_t baseHeap = testsupport::heapInUse();
  const size_t baseMapped = Heap::getMappedBytes();

  std::vector<int> peers;
  peers.reserve(kConnections);
  for (int i = 0; i < kConnections; ++i) {
    const int fd = loopbackConnect(m_port);
    ASSERT_GE(fd, 0);
    sendAll(fd, part);
    peers.push_back(fd);
  }
  // Every connection holds its message in a mapped buffer (a few of them
  // may come from the kept ones).
  EXPECT_TRUE(waitUntil([&] { return Heap::getMappedBytes() >= baseMapped + (kConnections - 4) * kBytes; }, 20s))
      << Heap::getMappedBytes() - baseMapped << " bytes mapped";
  EXPECT_TRUE(waitUntil([&] { return m_transport->handledCount() == size_t(kConnections); }, 10s));

  for (int fd : peers) ::close(fd);
  EXPECT_TRUE(waitUntil([&] { return m_transport->getClientCount() == 0; }, 60s)) << m_transport->getClientCount();
  EXPECT_TRUE(waitUntil([&] { return Heap::getMappedBytes() <= baseMapped + 4 * (kBytes + 16 * 1024); }, 60s))
      << Heap::getMappedBytes() - baseMapped << " bytes still mapped";
  const size_t heap = testsupport::heapInUse();
  EXPECT_LT(heap, baseHeap + 4 * 1024 * 1024) << "heap " << heap << " bytes, " << baseHeap << " before";
}

#ifdef RCSE_TCPSERVER_BURST_PROBE  // the AddressSanitizer tree builds the probe
// The same burst against a server transport in a process of its own built
// without sanitizers (their allocators keep freed blocks in quarantine and
// shadow every byte, so only a plain build shows what the system's
// allocator keeps): its resident memory, read from /proc/self/status before,
// during and after the burst, goes back within 32 MiB of where it was. On a
// quiet machine that takes a few seconds after the close (the probe run by
// hand with a window of 10000 ms shows it); a loaded one schedules the closes
// and the unmapping late, so the test waits up to a minute and records the
// time it took.
TEST_F(TCPServerTransportTest, ResidentMemoryReturnsAfterABurst) {
  std::string report;
  ASSERT_EQ(testsupport::runProgram({RCSE_TCPSERVER_BURST_PROBE, "800", std::to_string(127 * 1024), "32", "60000"},
                                    &report),
            0)
      << report;
  long before = -1, during = -1, afterMs = -1, after = -1;
  size_t mapped = 0;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    std::sscanf(line.c_str(), "before %ld", &before);
    std::sscanf(line.c_str(), "during %ld %zu", &during, &mapped);
    std::sscanf(line.c_str(), "after %ld %ld", &afterMs, &after);
  }
  ASSERT_TRUE(before > 0 && during > 0 && after > 0) << report;
  constexpr long kMiB = 1024;  // in KiB, as /proc/self/status counts
  EXPECT_GT(during, before + 64 * kMiB) << "the burst's bytes were not resident\n" << report;
  EXPECT_GE(mapped, size_t(800 - 4) * 127 * 1024) << "the read buffers were not mapped\n" << report;
  EXPECT_LE(after, before + 32 * kMiB) << report;
  RecordProperty("ResidentBackAfterMs", std::to_string(afterMs));
}
#endif

#ifdef RCSE_TCPSERVER_DESCRIPTOR_PROBE  // the AddressSanitizer tree builds the probe
// Out of descriptors, a waiting connection cannot be taken and stays in the
// backlog: the listening socket rests between tries instead of being tried
// again at once, and the connection is taken once descriptors are free. Run
// in a process of its own built without sanitizers (the undefined-behaviour
// sanitizer needs descriptors of its own), which counts the failed accepts
// over a window from the transport's log.
TEST_F(TCPServerTransportTest, RunningOutOfDescriptorsRestsTheListenerAndTakesTheConnectionLater) {
  std::string report;
  ASSERT_EQ(testsupport::runProgram({RCSE_TCPSERVER_DESCRIPTOR_PROBE, "600"}, &report), 0) << report;
  int tries = -1, answered = -1, next = -1;
  long windowMs = -1;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    std::sscanf(line.c_str(), "tries %d %ld", &tries, &windowMs);
    std::sscanf(line.c_str(), "answered %d", &answered);
    std::sscanf(line.c_str(), "next %d", &next);
  }
  ASSERT_GE(tries, 0) << report;
  ASSERT_GE(windowMs, 600) << report;
  // One try per rest at most (a rest is kAcceptPauseMs; twice as many are
  // allowed), where a listener tried again at once makes thousands.
  EXPECT_LE(tries, 2 + int(windowMs * 2 / TCPServerTransportBase::kAcceptPauseMs)) << report;
  EXPECT_EQ(answered, 1) << report;
  EXPECT_EQ(next, 1) << report;
}
#endif

// A slow client (one byte at a time, faster than the time-out) is served;
// an idle connection with nothing pending is never closed.
TEST_F(TCPServerTransportTest, IdleAndSlowButProgressingClientsStay) {
  m_transport->setIncompleteMessageTimeout(400);
  m_transport->reply = true;
  const int idle = loopbackConnect(m_port);
  const int slow = loopbackConnect(m_port);
  int nodelay = 1;
  setsockopt(slow, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
  for (const std::string& line : {std::string("ONE\n"), std::string("TWO\n"), std::string("THREE\n")}) {
    // Each message takes 240 ms in all, under the time-out.
    for (char c : line) {
      ASSERT_EQ(send(slow, &c, 1, MSG_NOSIGNAL), 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(240 / line.size()));
    }
  }
  EXPECT_EQ(readUntil(slow, "OK THREE\n"), "OK ONE\nOK TWO\nOK THREE\n");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(m_transport->getTimedOutCount(), 0);
  EXPECT_EQ(m_transport->getClientCount(), 2);
  sendAll(idle, "LATE\n");
  EXPECT_EQ(readUntil(idle, "\n"), "OK LATE\n");
  ::close(idle);
  ::close(slow);
}

// An idle listener runs no housekeeping thread; one starts with a
// connection, enforces the time-out, ends once the connections are gone, and
// starts again for the next one.
TEST_F(TCPServerTransportTest, HousekeepingRunsOnlyWhileThereAreConnections) {
  const int before = testsupport::threadCount();
  SmartPtr<LineTransport> transport;
  transport.attach(new LineTransport(m_queue.get(), false));
  Host address("127.0.0.1", 0);
  ASSERT_TRUE(transport->start(address));
  transport->setIncompleteMessageTimeout(300);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(testsupport::threadCount(), before);
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    const int fd = loopbackConnect(address.getPort());
    ASSERT_GE(fd, 0);
    sendAll(fd, "incomplete");
    EXPECT_TRUE(waitUntil([&] { return transport->getTimedOutCount() == round; }, 10s))
        << transport->getTimedOutCount() << " timed out";
    EXPECT_TRUE(peerSeesClose(fd, 2000));
    ::close(fd);
    EXPECT_TRUE(waitUntil([&] { return transport->getClientCount() == 0; }, 10s));
    EXPECT_TRUE(waitUntil([&] { return testsupport::threadCount() == before; }, 10s))
        << testsupport::threadCount() << " threads, " << before << " before the listener";
  }
  transport->terminate();
}

// One client floods pipelined requests without end: it gets its replies,
// and another client's request is answered meanwhile, in well under the
// 3 s a starved one would wait for (the flood goes on until the probes are
// done; the bound allows a loaded machine).
TEST_F(TCPServerTransportTest, FloodingClientDoesNotStarveTheOthers) {
  m_transport->reply = true;
  const int flooder = loopbackConnect(m_port);
  std::atomic<bool> stop{false};
  std::atomic<bool> stopWriting{false};
  std::atomic<long> replies{0};
  std::thread reader([&] {
    char buf[65536];
    while (!stop) {
      pollfd p{flooder, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = recv(flooder, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) replies += buf[i] == '\n';
    }
  });
  std::thread writer([&] {
    std::string burst;
    // Requests of a common size (a short SIP request's), pipelined.
    for (int i = 0; i < 500; ++i) burst += "FLOOD " + std::to_string(i) + " " + std::string(400, 'f') + "\n";
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!stopWriting && std::chrono::steady_clock::now() < end) sendAll(flooder, burst);
  });
  ASSERT_TRUE(waitUntil([&] { return m_transport->handledCount() > 2000; }));
  std::vector<double> waits;
  for (int i = 0; i < 5; ++i) {
    const int probe = loopbackConnect(m_port);
    const auto begin = std::chrono::steady_clock::now();
    sendAll(probe, "PROBE\n");
    EXPECT_EQ(readUntil(probe, "\n", 3000), "OK PROBE\n");
    waits.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    ::close(probe);
  }
  stopWriting = true;
  writer.join();
  // The flooder is served too: the answers to the requests handled so far
  // reach it, however far behind the reader is on a loaded machine.
  EXPECT_TRUE(waitUntil([&] { return replies.load() > 2000; })) << replies.load() << " answers read";
  stop = true;
  reader.join();
  for (double w : waits) EXPECT_LT(w, 1.5) << "a request waited " << w << " s behind the flood";
  ::close(flooder);
}

// Threaded mode after thousands of one-request connections: no more
// descriptors, clients or threads than before.
TEST_F(TCPServerTransportTest, ThreadedServerReturnsToItsBaselineAfterThousandsOfConnections) {
  m_transport->setThreaded(true);
  m_transport->reply = true;
  const int baseFds = testsupport::openDescriptorCount();
  const int baseThreads = testsupport::threadCount();
  constexpr int kPerThread = 1000;
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const int fd = loopbackConnect(m_port);
        const std::string request = "REQ " + std::to_string(t) + "." + std::to_string(i) + "\n";
        sendAll(fd, request);
        if (readUntil(fd, "\n") == "OK " + request) ++answered;
        ::close(fd);
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(answered.load(), 4 * kPerThread);
  EXPECT_TRUE(waitUntil([&] { return m_transport->getClientCount() == 0; }, 60s)) << m_transport->getClientCount();
  EXPECT_TRUE(waitUntil([&] { return m_transport->getThreadCount() == 0; }, 10s)) << m_transport->getThreadCount();
  EXPECT_TRUE(waitUntil([&] { return TCPClient::getLiveCount() == m_baseClients; }, 10s));
  EXPECT_TRUE(waitUntil([&] { return testsupport::openDescriptorCount() <= baseFds; }, 10s))
      << testsupport::openDescriptorCount() << " descriptors, " << baseFds << " before";
  EXPECT_TRUE(waitUntil([&] { return testsupport::threadCount() <= baseThreads; }, 10s))
      << testsupport::threadCount() << " threads, " << baseThreads << " before";
  EXPECT_EQ(m_queue->registrationCount(), 1);
}

}  // namespace
