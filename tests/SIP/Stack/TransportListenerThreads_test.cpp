// The stack's transport listener replaced on one thread while the socket
// queue's thread tells it of transport events: connections made to the
// stack's TCP port and closed at once, each close told as a disconnection.
// ThreadSanitizer (the threaded test build) reports the listener read on the
// socket queue's thread without the lock its replacement takes; one let go
// while an event is on its way to it is used after it was freed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/SIPStack.h"
#include "tests/support/Loopback.h"

namespace {

using namespace SIP;

// Counts the disconnections told to any of its kind. The count is relaxed:
// it gives the threads no order that would hide a race from the sanitizer.
class CountingListener : public TransportListener {
 public:
  explicit CountingListener(std::atomic<int>& told) : m_told(told) {}
  void onUnhandledMessage(MessagePtr) override {}
  void onDisconnected(SIPTransport*, const SAL::Host&) override { m_told.fetch_add(1, std::memory_order_relaxed); }
  void onTransportConnected(SIPTransport*, const SAL::Host&, const SAL::Host&) override {}
  void onSslError(const SAL::Host&, int) override {}

 private:
  std::atomic<int>& m_told;
};

TEST(TransportListenerThreads, ReplacedWhileTheSocketQueueTellsOfDisconnections) {
  SAL::ConfigurationStore::clear();
  SAL::ConfigurationStore::setInt("Client.VerifyTransportEndpoint", 0);
  SAL::SmartPtr<SIPStack> stack = SIPStackImpl::create(nullptr);
  ASSERT_TRUE(stack->initializeTransport(0, 5, 0, 0));
  const int port = stack->getLocalPort();
  std::atomic<int> told{0};
  std::atomic<bool> done{false};
  // Sets a new listener, another, then none, over and over; the stack holds
  // the only reference, so each one replaced is freed unless an event holds it.
  std::thread replacer([&] {
    for (unsigned i = 0; !done.load(std::memory_order_relaxed); ++i) {
      SAL::SmartPtr<CountingListener> listener;
      if (i % 3 != 2) listener.attach(new CountingListener(told));
      stack->setTransportListener(listener.get());
    }
  });
  // One connection at a time, closed at once; the next follows when this
  // close was told (or soon, when no listener was set at that moment).
  constexpr int kTold = 100;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (told.load() < kTold && std::chrono::steady_clock::now() < deadline) {
    const int before = told.load();
    {
      testsupport::TcpPeer peer(port);
      if (!peer.connected()) {
        ADD_FAILURE() << "no connection to the stack's TCP port " << port;
        break;
      }
    }
    const auto wait = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    while (told.load() == before && std::chrono::steady_clock::now() < wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  done = true;
  replacer.join();
  EXPECT_GE(told.load(), kTold);
  stack->quit();
  stack.clear();
  SAL::ConfigurationStore::clear();
}

}  // namespace
