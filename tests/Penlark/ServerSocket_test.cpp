// The local RPC server's socket file: who may take the name over, and who
// removes the file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "Penlark/PenlarkLog.h"
#include "Penlark/PenlarkTestSupport.h"
#include "Penlark/Rpc/LocalRpc.h"

namespace rpc = penlark::rpc;
using namespace std::chrono_literals;

namespace {

const rpc::InterfaceId kSocketIf = {
    "SocketTest", {0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f, 0x10}, 1,
    0};

std::unique_ptr<rpc::Server> makeServer() {
  return std::make_unique<rpc::Server>(
      kSocketIf,
      [](rpc::Connection&, uint32_t, rpc::Reader&, rpc::Writer& out) {
        out.U32(0);
        return rpc::RPC_S_OK;
      },
      nullptr);
}

bool socketThere() {
  struct stat st {};
  return ::lstat(rpc::SocketPath(kSocketIf).c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// A second server that keeps trying to start while the first one stops (a
// new instance of a program while the old one ends) takes the name as soon
// as the first no longer listens; the first's stop must not remove the
// second's socket. The moment of the take-over varies, so several rounds.
TEST(ServerSocket, AServerTakingTheNameWhileAnotherStopsKeepsItsSocket) {
  // The refused starts are logged; not worth keeping here.
  penlark::log::SetSink([](const std::string&) {});
  constexpr int kRounds = 400;
  for (int round = 0; round < kRounds; ++round) {
    auto first = makeServer();
    ASSERT_TRUE(first->Start());
    auto second = makeServer();
    std::atomic<bool> trying{false};
    std::atomic<bool> started{false};
    std::thread starter([&] {
      const auto end = std::chrono::steady_clock::now() + 10s;
      while (std::chrono::steady_clock::now() < end) {
        trying = true;
        if (second->Start()) {
          started = true;
          return;
        }
      }
    });
    while (!trying) std::this_thread::yield();
    first->Stop();
    starter.join();
    ASSERT_TRUE(started) << "round " << round;
    EXPECT_TRUE(socketThere()) << "round " << round << ": the socket of the server that took the name is gone";
    std::unique_ptr<rpc::Binding> binding;
    EXPECT_EQ(rpc::Binding::Create(kSocketIf, binding), rpc::RPC_S_OK) << "round " << round;
    binding.reset();
    second->Stop();
    EXPECT_FALSE(socketThere()) << "round " << round << ": a stopped server leaves its socket";
    if (HasFailure()) break;
  }
  penlark::log::SetSink(nullptr);
}

// The file was removed under a running server and another server took the
// name: the first one's stop leaves the file that is not its own.
TEST(ServerSocket, AStoppingServerLeavesASocketThatIsNotItsOwn) {
  auto first = makeServer();
  ASSERT_TRUE(first->Start());
  ASSERT_EQ(::unlink(rpc::SocketPath(kSocketIf).c_str()), 0);
  auto second = makeServer();
  ASSERT_TRUE(second->Start());
  first->Stop();
  EXPECT_TRUE(socketThere());
  std::unique_ptr<rpc::Binding> binding;
  EXPECT_EQ(rpc::Binding::Create(kSocketIf, binding), rpc::RPC_S_OK);
  binding.reset();
  second->Stop();
  EXPECT_FALSE(socketThere());
}

}  // namespace
