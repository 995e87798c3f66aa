// The three interfaces as a phone application sees them: it serves the two
// downlinks and calls the uplink under the interface identifiers and versions
// published for the applications, written out here rather than taken from
// the bridge's own constants.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Penlark/PenlarkDownlink.h"
#include "Penlark/PenlarkTestSupport.h"
#include "Penlark/PenlarkUplink.h"
#include "Penlark/Rpc/LocalRpc.h"
#include "Penlark/Rpc/RcseInterfaces.h"

namespace rpc = penlark::rpc;

namespace {

// RcseUplink 3c6f1e2a-4b7d-4e91-a5c2-8d0f6b1e7a10 1.1
const rpc::InterfaceId kAppUplink = {
    "RcseUplink",
    {0x3c, 0x6f, 0x1e, 0x2a, 0x4b, 0x7d, 0x4e, 0x91, 0xa5, 0xc2, 0x8d, 0x0f, 0x6b, 0x1e, 0x7a, 0x10}, 1, 1};
// RcseDownlink 3c6f1e2a-4b7d-4e91-a5c2-8d0f6b1e7a11 1.1
const rpc::InterfaceId kAppDownlink = {
    "RcseDownlink",
    {0x3c, 0x6f, 0x1e, 0x2a, 0x4b, 0x7d, 0x4e, 0x91, 0xa5, 0xc2, 0x8d, 0x0f, 0x6b, 0x1e, 0x7a, 0x11}, 1, 1};
// RcseObaDownlink b2d4f6a8-1c3e-4a5b-9d7f-0e2c4a6b8d90 1.0
const rpc::InterfaceId kAppObaDownlink = {
    "RcseObaDownlink",
    {0xb2, 0xd4, 0xf6, 0xa8, 0x1c, 0x3e, 0x4a, 0x5b, 0x9d, 0x7f, 0x0e, 0x2c, 0x4a, 0x6b, 0x8d, 0x90}, 1, 0};

// A minimal application side of one downlink: answers a context open and
// records the codes of the commands (procedure 0) it receives.
class AppSide {
 public:
  explicit AppSide(const rpc::InterfaceId& id)
      : m_server(
            id,
            [this](rpc::Connection&, uint32_t procedure, rpc::Reader& in, rpc::Writer& out) -> uint32_t {
              if (procedure == 3) {  // open a context
                in.I32();
                out.U32(77);
                return rpc::RPC_S_OK;
              }
              if (procedure != 0) return rpc::RPC_S_PROCNUM_OUT_OF_RANGE;
              rpc::CommandParams p;
              const uint32_t status = rpc::ReadCommand(in, p);
              if (status != rpc::RPC_S_OK) return status;
              {
                std::lock_guard<std::mutex> lock(m_lock);
                m_codes.push_back(p.code);
              }
              m_changed.notify_all();
              out.U32(0);
              return rpc::RPC_S_OK;
            },
            [](rpc::Connection&) {}) {}
  ~AppSide() { m_server.Stop(); }
  bool Start() { return m_server.Start(); }
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_codes.size() >= n; });
  }
  std::vector<int32_t> Codes() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_codes;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<int32_t> m_codes;
  rpc::Server m_server;
};

TEST(Interfaces, ApplicationsBindWithThePublishedIdentifiers) {
  // Uplink: the application binds and its command reaches the observer.
  pentest::RecordingObserver observer;
  CPenlarkUplinkImpl uplink(&observer);
  ASSERT_TRUE(uplink.IsServing());
  std::unique_ptr<rpc::Binding> binding;
  ASSERT_EQ(rpc::Binding::Create(kAppUplink, binding), rpc::RPC_S_OK);
  const std::string text = "13\x01" "abc";
  EXPECT_EQ(rpc::CallCommand(*binding, rpc::kUplinkCommand, 13, reinterpret_cast<const uint8_t*>(text.data()),
                             int32_t(text.size())),
            0u);
  ASSERT_EQ(observer.With([&] { return observer.commands.size(); }), 1u);
  EXPECT_EQ(observer.With([&] { return observer.commands[0].code; }), 13u);
  binding.reset();
  uplink.SetObserver(nullptr);

  // Downlinks: the bridge binds to the application and to its background
  // agent and delivers one event to each.
  AppSide app(kAppDownlink);
  AppSide agent(kAppObaDownlink);
  ASSERT_TRUE(app.Start());
  ASSERT_TRUE(agent.Start());
  CPenlarkDownlinkImpl downlink;
  const std::string event = "53\x01" "x";
  const auto* bytes = reinterpret_cast<const uint8_t*>(event.data());
  EXPECT_GE(downlink.SendData(53, bytes, uint32_t(event.size())), 0);
  ASSERT_TRUE(app.WaitFor(1));
  EXPECT_EQ(app.Codes(), std::vector<int32_t>{53});
  EXPECT_EQ(downlink.SendDataToOba(55, bytes, uint32_t(event.size())), 0);
  ASSERT_TRUE(agent.WaitFor(1));
  EXPECT_EQ(agent.Codes(), std::vector<int32_t>{55});
}

}  // namespace
