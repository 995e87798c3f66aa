// A media session's handler swapped by the application while the socket
// queue's thread tells the session's events to whichever handler is set.
// ThreadSanitizer (the threaded test build) reports the handler pointer read
// and written without a common lock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/SIP/UA/MediaSessions/TestMediaSession.h"

namespace {

using namespace SIP;

class TallyHandler : public MediaSessionHandler {
 public:
  explicit TallyHandler(std::atomic<int>* told) : m_told(told) {}
  void onMediaStarted(MediaSession*) override { m_told->fetch_add(1); }
  void onMediaUpdated(MediaSession*) override { m_told->fetch_add(1); }
  void onMediaEnded(MediaSession*) override { m_told->fetch_add(1); }

 private:
  std::atomic<int>* m_told;
};

// A session with both sides' ports set: every updateState tells the handler.
class ActiveSession : public mediatest::TestMediaSession {
 public:
  ActiveSession() : TestMediaSession(nullptr, 0, "audio", 30000, nullptr) {
    m_RemoteSDPActive.setPort(40000);
    m_LocalSDPActive.setPort(30000);
  }
  // Nothing to tear down: quit only lets the handler and the dialog go.
  void teardownMedia() override {}
};

SAL::SmartPtr<MediaSessionHandler> tally(std::atomic<int>* told) {
  SAL::SmartPtr<MediaSessionHandler> handler;
  handler.attach(new TallyHandler(told));
  return handler;
}

TEST(MediaSessionHandlerThreads, SwapWhileEventsAreToldReachesOneHandlerEachTime) {
  constexpr int kEvents = 3000;
  SAL::SmartPtr<ActiveSession> session;
  session.attach(new ActiveSession);
  std::atomic<int> told{0};
  session->setHandler(tally(&told).get());
  std::atomic<bool> done{false};
  // The application swaps in a fresh handler again and again; the one
  // replaced may still be telling an event on the other thread.
  std::thread application([&] {
    while (!done.load()) {
      session->setHandler(tally(&told).get());
      EXPECT_TRUE(session->getHandler());
    }
  });
  for (int i = 0; i < kEvents; ++i) session->updateState();
  done.store(true);
  application.join();
  // Never without a handler, so every event was told exactly once.
  EXPECT_EQ(told.load(), kEvents);
}

TEST(MediaSessionHandlerThreads, QuitWhileEventsAreToldLetsTheHandlerGo) {
  SAL::SmartPtr<ActiveSession> session;
  session.attach(new ActiveSession);
  std::atomic<int> told{0};
  session->setHandler(tally(&told).get());
  std::atomic<bool> started{false};
  std::thread events([&] {
    for (int i = 0; i < 2000; ++i) {
      session->updateState();
      started.store(true);
    }
  });
  while (!started.load()) std::this_thread::yield();
  session->quit();
  events.join();
  EXPECT_FALSE(session->getHandler());
  const int before = told.load();
  EXPECT_GE(before, 1);
  session->updateState();
  EXPECT_EQ(told.load(), before);  // nobody is told after quit
}

}  // namespace
