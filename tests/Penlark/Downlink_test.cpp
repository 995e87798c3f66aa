// Downlink handlers against the stand-in application: queueing while the
// application is away, rebinding when it restarts, and the flush rules.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Penlark/DownlinkHandlers.h"
#include "Penlark/PenlarkDownlink.h"
#include "Penlark/PenlarkTestSupport.h"
#include "Penlark/Rpc/LocalRpc.h"
#include "Penlark/Rpc/RcseInterfaces.h"
#include "tools/phoneapp/PhoneApp.h"

namespace {

std::string eventText(int code) { return std::to_string(code) + "\x01" "ev" + std::to_string(code); }

int32_t send(CPenlarkDownlinkHandlerBase& h, int code) {
  std::string text = eventText(code);
  return h.SendData(uint32_t(code), reinterpret_cast<const uint8_t*>(text.data()), uint32_t(text.size()));
}

// The codes of the command events the application received, in order.
std::vector<int> commandCodes(phoneapp::PhoneApp& app) {
  std::vector<int> codes;
  for (const phoneapp::Event& e : app.Events())
    if (e.kind == "command") codes.push_back(e.code);
  return codes;
}

bool waitCommands(phoneapp::PhoneApp& app, size_t n, int timeoutMs = 5000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (commandCodes(app).size() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(Downlink, FirstEventIsQueuedAndDeliveredByTheConnectionThread) {
  phoneapp::PhoneApp app;
  ASSERT_TRUE(app.StartDownlinks());
  CPenlarkAppDownlinkHandler handler;
  EXPECT_EQ(send(handler, 11), 0);
  ASSERT_TRUE(waitCommands(app, 1));
  handler.WaitIdleThread();
  EXPECT_EQ(handler.CurrentState(), 1);
  EXPECT_EQ(handler.QueueSize(), 0u);
  EXPECT_EQ(send(handler, 12), 0);  // connected: sent directly
  EXPECT_EQ(commandCodes(app), (std::vector<int>{11, 12}));
  auto events = app.Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].kind, "connect");  // the application context, value 555
  EXPECT_EQ(events[0].code, 555);
  EXPECT_EQ(events[1].Format(), "app command code=11 len=7 2=\"ev11\"");
}

TEST(Downlink, TwentyQueueWhileAwayAndTheTwentyFirstFails) {
  pentest::LogCapture log;
  CPenlarkAppDownlinkHandler handler;
  for (int i = 0; i < 20; ++i) EXPECT_EQ(send(handler, 100 + i), 0) << i;
  EXPECT_EQ(send(handler, 120), kPenlarkEFail);
  EXPECT_EQ(log.Count("CPenlarkDownlinkHandlerBase, queue failed, queue full"), 1u);
  handler.WaitIdleThread();
  EXPECT_EQ(handler.QueueSize(), 20u);
  EXPECT_EQ(handler.CurrentState(), 0);

  // The application comes up; the queue is full and the handler idle, yet the
  // next send starts the connection thread again and delivery resumes.
  phoneapp::PhoneApp app;
  ASSERT_TRUE(app.StartDownlinks());
  EXPECT_EQ(send(handler, 121), kPenlarkEFail);
  ASSERT_TRUE(waitCommands(app, 20));
  handler.WaitIdleThread();
  std::vector<int> expected;
  for (int i = 0; i < 20; ++i) expected.push_back(100 + i);
  EXPECT_EQ(commandCodes(app), expected);
  EXPECT_EQ(handler.QueueSize(), 0u);
}

TEST(Downlink, ApplicationRestartIsBridgedByOneRebind) {
  pentest::LogCapture log;
  auto app = std::make_unique<phoneapp::PhoneApp>();
  ASSERT_TRUE(app->StartDownlinks());
  CPenlarkAppDownlinkHandler handler;
  send(handler, 1);
  ASSERT_TRUE(waitCommands(*app, 1));
  handler.WaitIdleThread();

  app.reset();  // the application restarts
  auto restarted = std::make_unique<phoneapp::PhoneApp>();
  ASSERT_TRUE(restarted->StartDownlinks());
  EXPECT_EQ(send(handler, 2), 0);
  EXPECT_EQ(commandCodes(*restarted), (std::vector<int>{2}));
  EXPECT_EQ(log.Count("CPenlarkDownlinkHandlerBase, rebind status:0"), 1u);
  EXPECT_EQ(handler.QueueSize(), 0u);
}

TEST(Downlink, OtherStatusesAreReturnedAndNegativeOnesQueued) {
  phoneapp::PhoneApp app;
  ASSERT_TRUE(app.StartDownlinks());
  CPenlarkAppDownlinkHandler handler;
  send(handler, 1);
  ASSERT_TRUE(waitCommands(app, 1));
  handler.WaitIdleThread();

  app.SetCommandStatus(5);  // a positive status: returned, nothing queued
  EXPECT_EQ(send(handler, 2), 5);
  EXPECT_EQ(handler.QueueSize(), 0u);

  app.SetCommandStatus(0x80000001u);  // top bit set: counts as negative, queued
  EXPECT_EQ(send(handler, 3), 0);
  EXPECT_EQ(handler.QueueSize(), 1u);
  app.SetCommandStatus(0);
  EXPECT_EQ(send(handler, 4), 0);  // the queue is flushed first
  EXPECT_EQ(commandCodes(app), (std::vector<int>{1, 2, 3, 3, 4}));
  EXPECT_EQ(handler.QueueSize(), 0u);
}

TEST(Downlink, FlushKeepsEventsThatFailOnTheTransport) {
  auto app = std::make_unique<phoneapp::PhoneApp>();
  ASSERT_TRUE(app->StartDownlinks());
  CPenlarkAppDownlinkHandler handler;
  send(handler, 1);
  ASSERT_TRUE(waitCommands(*app, 1));
  handler.WaitIdleThread();
  app->SetCommandStatus(0x80000001u);
  EXPECT_EQ(send(handler, 2), 0);  // rejected for now: queued, binding kept
  ASSERT_EQ(handler.QueueSize(), 1u);
  app.reset();

  // The flush meets a dead application: event 2 stays, event 3 goes behind.
  EXPECT_EQ(send(handler, 3), 0);
  EXPECT_EQ(handler.QueueSize(), 2u);
  EXPECT_EQ(send(handler, 4), 0);
  EXPECT_EQ(handler.QueueSize(), 3u);

  phoneapp::PhoneApp back;
  ASSERT_TRUE(back.StartDownlinks());
  EXPECT_EQ(send(handler, 5), 0);
  EXPECT_EQ(commandCodes(back), (std::vector<int>{2, 3, 4, 5}));
  EXPECT_EQ(handler.QueueSize(), 0u);
}

TEST(Downlink, ResetDropsQueuedEventsAndStartsFromIdle) {
  CPenlarkAppDownlinkHandler handler;
  for (int i = 0; i < 3; ++i) send(handler, i);
  handler.Reset();
  EXPECT_EQ(handler.QueueSize(), 0u);
  EXPECT_EQ(handler.CurrentState(), 0);
  phoneapp::PhoneApp app;
  ASSERT_TRUE(app.StartDownlinks());
  EXPECT_EQ(send(handler, 9), 0);
  ASSERT_TRUE(waitCommands(app, 1));
  EXPECT_EQ(commandCodes(app), (std::vector<int>{9}));
}

TEST(Downlink, BackgroundAgentAndInstalledQuery) {
  CPenlarkDownlinkImpl downlink;
  uint32_t result = 7;
  EXPECT_LT(downlink.IsAppInstalled(u"app.one", result), 0);  // agent not serving
  EXPECT_EQ(result, 0u);

  phoneapp::PhoneApp app;
  app.SetInstalled("app.one", true);
  ASSERT_TRUE(app.StartDownlinks());
  EXPECT_EQ(downlink.IsAppInstalled(u"app.one", result), 0);
  EXPECT_EQ(result, 1u);
  EXPECT_EQ(downlink.IsAppInstalled(u"app.two", result), 0);
  EXPECT_EQ(result, 0u);

  std::string text = eventText(77);
  EXPECT_EQ(downlink.SendDataToOba(77, reinterpret_cast<const uint8_t*>(text.data()), uint32_t(text.size())), 0);
  ASSERT_TRUE(waitCommands(app, 1));
  bool fromAgent = false;
  for (const auto& e : app.Events()) fromAgent |= e.kind == "command" && e.source == "oba" && e.code == 77;
  EXPECT_TRUE(fromAgent);
}

TEST(Downlink, MediaGoesOutDirectlyAndIsDroppedWhenUnbound) {
  CPenlarkDownlinkImpl downlink;
  std::vector<uint8_t> frame(1000, 0xab);
  EXPECT_EQ(downlink.SendMedia(frame.data(), uint32_t(frame.size())), kPenlarkEFail);
  phoneapp::PhoneApp app;
  ASSERT_TRUE(app.StartDownlinks());
  EXPECT_EQ(downlink.SendMedia(frame.data(), uint32_t(frame.size())), 0);
  bool got = false;
  for (const auto& e : app.Events()) got |= e.kind == "media" && e.bytes == frame;
  EXPECT_TRUE(got);
  downlink.Reset();
}

// A call that meets the connection of an application (or agent) that went
// away fails, and media and the installed query are never retried; but the
// next call binds afresh: it reaches the restarted application, or reports
// that it cannot bind while nobody serves.
TEST(Downlink, MediaAndInstalledQueryBindAfreshAfterTheApplicationWentAway) {
  CPenlarkDownlinkImpl downlink;
  std::vector<uint8_t> frame(100, 0x5a);
  auto media = [&] { return downlink.SendMedia(frame.data(), uint32_t(frame.size())); };
  auto installed = [&](uint32_t& result) {
    result = 7;
    return downlink.IsAppInstalled(u"app.one", result);
  };
  uint32_t result = 0;
  {
    phoneapp::PhoneApp app;
    app.SetInstalled("app.one", true);
    ASSERT_TRUE(app.StartDownlinks());
    ASSERT_EQ(media(), 0);
    ASSERT_EQ(installed(result), 0);
    ASSERT_EQ(result, 1u);

    app.StopDownlinks();  // the application and its agent restart
    ASSERT_TRUE(app.StartDownlinks());
    app.ClearEvents();
    EXPECT_NE(media(), 0);
    EXPECT_NE(installed(result), 0);
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(media(), 0);
    EXPECT_EQ(installed(result), 0);
    EXPECT_EQ(result, 1u);
    bool got = false;
    for (const auto& e : app.Events()) got |= e.kind == "media" && e.bytes == frame;
    EXPECT_TRUE(got);
  }
  // Gone for good: after the failed call, each one fails to bind.
  EXPECT_NE(media(), 0);
  EXPECT_NE(installed(result), 0);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(media(), kPenlarkEFail) << i;
    EXPECT_LT(installed(result), 0) << i;
    EXPECT_EQ(result, 0u) << i;
  }
}

// An application that takes every bind but drops the connection on the next
// command calls it is given (one that dies while it handles them), and
// records the codes of the commands it answers.
class DroppingApp {
 public:
  DroppingApp()
      : m_server(penlark::rpc::kRcseDownlink, [this](penlark::rpc::Connection&, uint32_t procedure,
                                                      penlark::rpc::Reader& in, penlark::rpc::Writer& out) {
          return Dispatch(procedure, in, out);
        }, nullptr) {}
  bool Start() { return m_server.Start(); }
  void DropNext(int calls) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_drop = calls;
  }
  std::vector<int> Codes() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_codes;
  }

 private:
  uint32_t Dispatch(uint32_t procedure, penlark::rpc::Reader& in, penlark::rpc::Writer& out) {
    if (procedure == penlark::rpc::kDownlinkConnect) {
      out.U32(555);
      return penlark::rpc::RPC_S_OK;
    }
    if (procedure != penlark::rpc::kDownlinkCommand) return penlark::rpc::RPC_S_PROCNUM_OUT_OF_RANGE;
    penlark::rpc::CommandParams p;
    if (penlark::rpc::ReadCommand(in, p) != penlark::rpc::RPC_S_OK) return penlark::rpc::RPC_X_BAD_STUB_DATA;
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_drop > 0) {
      --m_drop;
      return penlark::rpc::Server::kCloseConnection;
    }
    m_codes.push_back(p.code);
    out.U32(0);
    return penlark::rpc::RPC_S_OK;
  }

  std::mutex m_lock;
  int m_drop = 0;
  std::vector<int> m_codes;
  penlark::rpc::Server m_server;
};

// An event whose call still fails on the transport after the one rebind is
// kept like a queued one that fails so: it goes out before the next event.
TEST(Downlink, EventThatFailsOnTheTransportAfterTheRebindIsKept) {
  DroppingApp app;
  ASSERT_TRUE(app.Start());
  CPenlarkAppDownlinkHandler handler;
  EXPECT_EQ(send(handler, 1), 0);
  handler.WaitIdleThread();
  ASSERT_EQ(app.Codes(), (std::vector<int>{1}));

  app.DropNext(2);  // the call and its retry after the rebind
  const int32_t status = send(handler, 2);
  EXPECT_GE(status, 0);  // not refused: the datapath counts it as written
  EXPECT_EQ(handler.QueueSize(), 1u);
  EXPECT_EQ(send(handler, 3), 0);
  EXPECT_EQ(app.Codes(), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(handler.QueueSize(), 0u);
}

}  // namespace
