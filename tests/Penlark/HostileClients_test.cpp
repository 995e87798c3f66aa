// The bridge's server under clients that are idle, slow, greedy or
// malformed: the uplink as the phone application meets it, and the local RPC
// server with shortened times.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Penlark/PenlarkTestSupport.h"
#include "Penlark/PenlarkUplink.h"
#include "Penlark/Rpc/RcseInterfaces.h"
#include "support/ProcessStats.h"
#include "tools/phoneapp/PhoneApp.h"

namespace rpc = penlark::rpc;
using namespace std::chrono_literals;

namespace {

const rpc::InterfaceId kTestIf = {
    "HostileTest", {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x01}, 1,
    0};

template <class P>
bool waitUntil(P pred, int timeoutMs = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

void putU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

int rawConnect(const rpc::InterfaceId& id) {
  const std::string path = rpc::SocketPath(id);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  return fd;
}

bool sendBytes(int fd, const std::vector<uint8_t>& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
}

// The bind frame of the interface.
std::vector<uint8_t> bindFrame(const rpc::InterfaceId& id) {
  std::vector<uint8_t> frame;
  putU32(frame, 28);
  putU32(frame, 0);
  putU32(frame, rpc::kBindProcedure);
  frame.insert(frame.end(), id.uuid, id.uuid + 16);
  frame.push_back(uint8_t(id.major));
  frame.push_back(uint8_t(id.major >> 8));
  frame.push_back(uint8_t(id.minor));
  frame.push_back(uint8_t(id.minor >> 8));
  return frame;
}

// The status of a reply frame, or -1 when none came within the time.
int64_t readStatus(int fd, int timeoutMs = 5000) {
  uint8_t reply[12];
  size_t got = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (got < sizeof reply && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const ssize_t n = ::recv(fd, reply + got, sizeof reply - got, MSG_DONTWAIT);
    if (n <= 0) return -1;
    got += size_t(n);
  }
  if (got < sizeof reply) return -1;
  return int64_t(reply[8] | reply[9] << 8 | reply[10] << 16 | uint32_t(reply[11]) << 24);
}

int rawBind(const rpc::InterfaceId& id) {
  const int fd = rawConnect(id);
  EXPECT_TRUE(sendBytes(fd, bindFrame(id)));
  EXPECT_EQ(readStatus(fd), 0);
  return fd;
}

// True when the server ends the connection within the time.
bool serverCloses(int fd, int timeoutMs = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buf[256];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
  }
  return false;
}

// A server of the test interface that answers procedure 1 with 0 and opens
// nothing.
class TestServer {
 public:
  explicit TestServer(size_t maxConnections = 16)
      : server(kTestIf, [](rpc::Connection&, uint32_t, rpc::Reader&, rpc::Writer& out) {
          out.U32(0);
          return rpc::RPC_S_OK;
        }, nullptr, maxConnections) {}
  rpc::Server server;
};

// ---- the uplink ---------------------------------------------------------------------------------

TEST(HostileUplink, SixteenIdleConnectionsDoNotLockOutTheApplication) {
  pentest::RecordingObserver observer;
  CPenlarkUplinkImpl uplink(&observer);
  ASSERT_TRUE(uplink.IsServing());
  std::vector<int> idle;
  for (int i = 0; i < 16; ++i) idle.push_back(rawConnect(rpc::kRcseUplink));
  const auto begin = std::chrono::steady_clock::now();
  phoneapp::PhoneApp app;
  ASSERT_EQ(app.ConnectUplink(), 0u);
  EXPECT_EQ(app.SendCommand(21, {{2, "served"}}), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
  EXPECT_EQ(observer.With([&] { return observer.commands.size(); }), 1u);
  ASSERT_EQ(app.DisconnectUplink(), 0u);
  for (int fd : idle) ::close(fd);
}

// Bound connections that announce a media-size frame and send nothing more
// cost no memory up front.
TEST(HostileUplink, MediaSizeLengthPrefixesLeaveMemoryAtItsBaseline) {
  pentest::RecordingObserver observer;
  CPenlarkUplinkImpl uplink(&observer);
  ASSERT_TRUE(uplink.IsServing());
  std::vector<int> fds;
  for (int i = 0; i < 16; ++i) fds.push_back(rawBind(rpc::kRcseUplink));
  const long baseRss = testsupport::residentKiB();
  const size_t baseHeap = testsupport::heapInUse();
  for (int fd : fds) {
    std::vector<uint8_t> start;
    putU32(start, rpc::MaxMediaBytes() + 20);  // call id, procedure, length, bytes, extra
    putU32(start, 1);
    putU32(start, rpc::kUplinkMedia);
    ASSERT_TRUE(sendBytes(fd, start));
  }
  std::this_thread::sleep_for(300ms);
  const long rss = testsupport::residentKiB();
  const size_t heap = testsupport::heapInUse();
  // Sixteen media frames zero-filled up front would be 128 MiB; the
  // sanitizers' own bookkeeping moves the resident size by a few MiB.
  EXPECT_LT(rss, baseRss + 12 * 1024) << "resident " << rss << " KiB, " << baseRss << " before";
  EXPECT_LT(heap, baseHeap + 4 * 1024 * 1024) << "heap " << heap << " bytes, " << baseHeap << " before";
  for (int fd : fds) ::close(fd);
}

TEST(HostileUplink, ContextsPerConnectionAreBounded) {
  pentest::RecordingObserver observer;
  CPenlarkUplinkImpl uplink(&observer);
  std::unique_ptr<rpc::Binding> binding;
  ASSERT_EQ(rpc::Binding::Create(rpc::kRcseUplink, binding), 0u);
  uint32_t context = 0;
  for (size_t i = 0; i < rpc::kMaxContextsPerConnection; ++i)
    ASSERT_EQ(rpc::CallConnect(*binding, rpc::kUplinkConnect, 0, context), 0u);
  EXPECT_EQ(rpc::CallConnect(*binding, rpc::kUplinkConnect, 0, context), rpc::RPC_S_OUT_OF_RESOURCES);
  EXPECT_EQ(observer.With([&] { return observer.connected; }), int(rpc::kMaxContextsPerConnection));
  // The connection still works; its contexts run down when it goes.
  EXPECT_EQ(rpc::CallPlain(*binding, rpc::kUplinkForeground), 0u);
  binding.reset();
  EXPECT_TRUE(observer.WaitFor([&] { return observer.disconnected == int(rpc::kMaxContextsPerConnection); }));
}

// Before the bind only the bind frame is read: anything else ends the
// connection at once, however long it announces to be.
TEST(HostileUplink, OnlyTheBindFrameIsTakenBeforeTheBind) {
  CPenlarkUplinkImpl uplink(nullptr);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<uint8_t> media;
  putU32(media, rpc::MaxMediaBytes());
  putU32(media, 1);
  putU32(media, rpc::kUplinkMedia);
  std::vector<uint8_t> command;
  putU32(command, 8);
  putU32(command, 1);
  putU32(command, rpc::kUplinkForeground);
  std::vector<uint8_t> longBind = bindFrame(rpc::kRcseUplink);
  longBind[0] = 29;
  longBind.push_back(0);
  const std::vector<Case> cases = {
      {"a media-size frame", media}, {"a call before the bind", command}, {"a bind frame one byte long", longBind}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = rawConnect(rpc::kRcseUplink);
    ASSERT_TRUE(sendBytes(fd, c.bytes));
    EXPECT_TRUE(serverCloses(fd, 2000));
    ::close(fd);
  }
  EXPECT_FALSE(uplink.IsAppAtForeground());
}

// ---- the server with shortened times ------------------------------------------------------------

TEST(HostileServer, UnboundSlotsAreRecycledByTheHandshakeTimeOut) {
  TestServer test;
  test.server.SetHandshakeTimeout(300);
  test.server.SetMaxUnbound(4);
  ASSERT_TRUE(test.server.Start());
  std::vector<int> idle;
  for (int i = 0; i < 4; ++i) idle.push_back(rawConnect(kTestIf));
  // The application waits in the backlog until a slot frees, well within its
  // own handshake time.
  const auto begin = std::chrono::steady_clock::now();
  std::unique_ptr<rpc::Binding> binding;
  ASSERT_EQ(rpc::Binding::Create(kTestIf, binding), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
  rpc::Writer none;
  std::vector<uint8_t> out;
  EXPECT_EQ(binding->Call(1, none, out), 0u);
  for (int fd : idle) EXPECT_TRUE(serverCloses(fd, 2000));
  for (int fd : idle) ::close(fd);
  // The server forgets a slot just after closing its socket.
  EXPECT_TRUE(waitUntil([&] { return test.server.UnboundCount() == 0u; }));
  EXPECT_EQ(test.server.BoundCount(), 1u);
}

TEST(HostileServer, BoundLimitRefusesBindsAndLogsOncePerBurst) {
  pentest::LogCapture log;
  TestServer test(2);
  ASSERT_TRUE(test.server.Start());
  std::unique_ptr<rpc::Binding> first, second, refused;
  ASSERT_EQ(rpc::Binding::Create(kTestIf, first), 0u);
  ASSERT_EQ(rpc::Binding::Create(kTestIf, second), 0u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rpc::Binding::Create(kTestIf, refused), rpc::RPC_S_SERVER_TOO_BUSY);
  EXPECT_EQ(log.Count("too many clients"), 1u);
  second.reset();
  std::unique_ptr<rpc::Binding> third;
  ASSERT_TRUE(waitUntil([&] { return test.server.BoundCount() == 1; }));
  EXPECT_EQ(rpc::Binding::Create(kTestIf, third), 0u);
  EXPECT_EQ(rpc::Binding::Create(kTestIf, refused), rpc::RPC_S_SERVER_TOO_BUSY);
  EXPECT_EQ(log.Count("too many clients"), 2u);  // a new burst
}

// A bound connection stuck inside a frame is closed after the frame time; an
// idle one stays and is served.
TEST(HostileServer, FrameTimeOutClosesAHalfFrameButNotAnIdleConnection) {
  TestServer test;
  test.server.SetFrameTimeout(300);
  ASSERT_TRUE(test.server.Start());
  std::unique_ptr<rpc::Binding> quiet;
  ASSERT_EQ(rpc::Binding::Create(kTestIf, quiet), 0u);
  const int half = rawBind(kTestIf);
  std::vector<uint8_t> start;
  putU32(start, 100);
  putU32(start, 7);
  ASSERT_TRUE(sendBytes(half, start));
  EXPECT_TRUE(serverCloses(half, 3000));
  ::close(half);
  std::this_thread::sleep_for(400ms);
  rpc::Writer none;
  std::vector<uint8_t> out;
  EXPECT_EQ(quiet->Call(1, none, out), 0u);
}

// Out of descriptors, a waiting connection cannot be taken and stays in the
// backlog: the listening socket rests between tries instead of being tried
// again at once, and the connection is served once descriptors are free.
TEST(HostileServer, RunningOutOfDescriptorsRestsTheListenerAndServesLater) {
  TestServer test;
  ASSERT_TRUE(test.server.Start());
  const int baseFds = testsupport::openDescriptorCount();
  rpc::Writer none;
  std::vector<uint8_t> out;
  {
    // A call served first: the accept thread runs (its start is a check of
    // the undefined-behaviour sanitizer, which needs descriptors).
    std::unique_ptr<rpc::Binding> first;
    ASSERT_EQ(rpc::Binding::Create(kTestIf, first), 0u);
    EXPECT_EQ(first->Call(1, none, out), 0u);
  }
  // Its connection's descriptor is closed (else the accept thread frees one
  // meanwhile).
  ASSERT_TRUE(waitUntil([&] { return testsupport::openDescriptorCount() <= baseFds; }));
  const std::string path = rpc::SocketPath(kTestIf);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // No assertion while the descriptors are used up: the undefined-behaviour
  // sanitizer checks the types of an assertion's message through a pipe.
  bool exhausted = false, connected = false, failed = false;
  uint64_t tries = 0;
  int64_t elapsedMs = 0;
  {
    testsupport::DescriptorExhaustion exhaustion;
    exhausted = exhaustion.exhausted();
    // The connection completes in the listening socket's backlog.
    connected = exhausted && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    const auto waited = std::chrono::steady_clock::now();
    while (connected && !(failed = test.server.FailedAccepts() > 0) &&
           std::chrono::steady_clock::now() - waited < 10s)
      std::this_thread::sleep_for(5ms);
    if (failed) {
      const auto begin = std::chrono::steady_clock::now();
      const uint64_t before = test.server.FailedAccepts();
      std::this_thread::sleep_for(600ms);
      tries = test.server.FailedAccepts() - before;
      elapsedMs =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
    }
  }
  ASSERT_TRUE(exhausted);
  ASSERT_TRUE(connected);
  ASSERT_TRUE(failed);
  // One try per rest at most (twice as many are allowed), where a listener
  // tried again at once makes thousands.
  EXPECT_LE(tries, uint64_t(2 + elapsedMs * 2 / rpc::Server::kAcceptRestMs)) << tries << " tries in " << elapsedMs
                                                                              << " ms";
  ASSERT_TRUE(sendBytes(fd, bindFrame(kTestIf)));
  EXPECT_EQ(readStatus(fd, 10000), 0);
  ::close(fd);
  // The listener goes on serving.
  std::unique_ptr<rpc::Binding> binding;
  ASSERT_EQ(rpc::Binding::Create(kTestIf, binding), 0u);
  EXPECT_EQ(binding->Call(1, none, out), 0u);
}

// Many short connections: no threads or descriptors left behind.
TEST(HostileServer, ShortConnectionsLeaveNoThreadsOrDescriptors) {
  TestServer test;
  ASSERT_TRUE(test.server.Start());
  const int baseFds = testsupport::openDescriptorCount();
  const int baseThreads = testsupport::threadCount();
  for (int i = 0; i < 300; ++i) {
    std::unique_ptr<rpc::Binding> binding;
    ASSERT_EQ(rpc::Binding::Create(kTestIf, binding), 0u);
    if (i % 3 == 0) {
      rpc::Writer none;
      std::vector<uint8_t> out;
      EXPECT_EQ(binding->Call(1, none, out), 0u);
    }
  }
  EXPECT_TRUE(waitUntil([&] { return test.server.ConnectionCount() == 0; }));
  EXPECT_TRUE(waitUntil([&] { return testsupport::threadCount() <= baseThreads; }))
      << testsupport::threadCount() << " threads, " << baseThreads << " before";
  EXPECT_TRUE(waitUntil([&] { return testsupport::openDescriptorCount() <= baseFds; }))
      << testsupport::openDescriptorCount() << " descriptors, " << baseFds << " before";
}

}  // namespace
