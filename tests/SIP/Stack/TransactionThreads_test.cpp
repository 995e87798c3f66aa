// The transaction manager driven from two threads at once, as the stack is
// in use: the timer thread retransmits while the socket-queue thread takes
// the answer in, and the application changes the proxy while traffic flows.
// Each round lets both threads loose together; ThreadSanitizer (the threaded
// test build) reports any field the two touch without a common lock.
#include <atomic>
#include <thread>
#include <vector>

#include "tests/SIP/Stack/StackFixture.h"

namespace stacktest {
namespace {

// Lets two threads start their work at the same moment.
class StartLine {
 public:
  void arrive() {
    m_waiting.fetch_add(1);
    while (m_waiting.load() < 2) std::this_thread::yield();
  }

 private:
  std::atomic<int> m_waiting{0};
};

std::string okTo(const LoopbackNetwork::Packet& p) {
  MessagePtr req(p.bytes.c_str(), p.bytes.getLength());
  Via via;
  req->getTopVia(via);
  return std::string("SIP/2.0 200 OK\r\nVia: ") + via.getText().c_str() + "\r\nFrom: " + req->getFrom().c_str() +
         "\r\nTo: " + req->getHeader("To").c_str() + ";tag=peer\r\nCall-ID: " + req->getCallID().c_str() +
         "\r\nCSeq: " + req->getCSeq().c_str() + "\r\nContent-Length: 0\r\n\r\n";
}

class TransactionThreads : public StackFixture {
 protected:
  // Retransmissions double from T1, so one is due 500 ms after the first send.
  void configure() override { SAL::ConfigurationStore::setInt("RCSe.ID_4_12", 0); }

  MessagePtr message(uint32_t cseq) {
    return m_stack->createRequest(m_identity, Method::MESSAGE, cseq, SipUri("sip:bob@example.com"), nullptr, nullptr,
                                  nullptr);
  }
};

TEST_F(TransactionThreads, RetransmissionOnTimerThreadWhileAnswerArrives) {
  constexpr int kRounds = 150;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_TRUE(manager()->send(message(uint32_t(round + 1)), m_listener.get(), nullptr));
    m_network->deliverAll();
    ASSERT_FALSE(m_received.empty());
    const std::string ok = okTo(m_received.back());
    const int64_t due = m_timers->now() + 500;
    StartLine start;
    // The timer thread: the retransmission falls due and is sent.
    std::thread timer([&] {
      start.arrive();
      m_timers->fireDueTimers(due);
    });
    // The socket-queue thread: the answer comes in meanwhile.
    start.arrive();
    inject(ok, m_proxyAddress);
    timer.join();
    m_network->deliverAll();
  }
  // Every transaction got its answer once and none timed out.
  runUntil(int64_t(kRounds) * 500 + 40000);
  EXPECT_EQ(m_listener->responses.size(), size_t(kRounds));
  EXPECT_TRUE(m_listener->timeouts.empty());
}

TEST_F(TransactionThreads, RetransmissionRacingTheAnswerSendsNothingAfterIt) {
  // A retransmission the timer thread sends while the answer is taken in may
  // go out once; it must not arm another one after the answer.
  constexpr int kRounds = 100;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_TRUE(manager()->send(message(uint32_t(round + 1)), m_listener.get(), nullptr));
    m_network->deliverAll();
    const std::string ok = okTo(m_received.back());
    const int64_t due = m_timers->now() + 500;
    StartLine start;
    std::thread timer([&] {
      start.arrive();
      m_timers->fireDueTimers(due);
    });
    start.arrive();
    inject(ok, m_proxyAddress);
    timer.join();
    m_network->deliverAll();
  }
  // Every transaction has its answer: nothing more is sent until they end.
  const size_t sent = sendTimes("MESSAGE").size();
  runUntil(int64_t(kRounds) * 500 + 40000);
  EXPECT_EQ(sendTimes("MESSAGE").size(), sent);
  EXPECT_EQ(m_listener->responses.size(), size_t(kRounds));
}

TEST_F(TransactionThreads, RequestsSentFromTwoThreadsAtOnce) {
  // Two callers send at once (as the application and a stateless answer on
  // the socket-queue thread do): the sending path's own bookkeeping is shared.
  constexpr int kPerThread = 100;
  constexpr int64_t kStep = 1500;  // the sending path logs its rate at most once a second
  std::vector<MessagePtr> first, second;
  for (int i = 0; i < kPerThread; ++i) {
    first.push_back(message(uint32_t(2 * i + 1)));
    second.push_back(message(uint32_t(2 * i + 2)));
  }
  for (int i = 0; i < kPerThread; ++i) {
    StartLine start;
    std::thread other([&] {
      start.arrive();
      EXPECT_TRUE(manager()->send(second[size_t(i)], m_listener.get(), nullptr));
    });
    start.arrive();
    EXPECT_TRUE(manager()->send(first[size_t(i)], m_listener.get(), nullptr));
    other.join();
    runUntil(m_timers->now() - kStart + kStep);
    m_received.clear();
  }
}

TEST_F(TransactionThreads, CancelAllWhileListenersAreResetAndAnswersArrive) {
  // A registration's reset cancels its transactions (reading every
  // transaction's listener) while another user lets its own listener go and
  // answers come in on the socket-queue thread.
  constexpr int kRounds = 100;
  SAL::SmartPtr<RecordingListener> other;
  other.attach(new RecordingListener(m_timers.get()));
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_TRUE(manager()->send(message(uint32_t(round + 1)), m_listener.get(), nullptr));
    m_network->deliverAll();
    const std::string ok = okTo(m_received.back());
    MessagePtr sent(m_received.back().bytes.c_str(), m_received.back().bytes.getLength());
    SAL::SmartPtr<Transaction> transaction = manager()->getTransaction(sent->getTopViaBranch(), Transaction::CLIENT);
    ASSERT_TRUE(transaction);
    StartLine start;
    std::thread socket([&] {
      start.arrive();
      inject(ok, m_proxyAddress);
    });
    start.arrive();
    EXPECT_TRUE(manager()->cancelAll(other.get()));  // none of them is the other's: all stay
    transaction->setListener(nullptr);
    (void)transaction->getResponse();
    (void)transaction->getRequest();
    socket.join();
    EXPECT_TRUE(manager()->getTransaction(sent->getTopViaBranch(), Transaction::CLIENT));
    // The reset of the listener's owner: its transactions go.
    transaction->setListener(m_listener.get());
    EXPECT_TRUE(manager()->cancelAll(m_listener.get()));
    EXPECT_FALSE(manager()->getTransaction(sent->getTopViaBranch(), Transaction::CLIENT));
  }
  EXPECT_TRUE(other->responses.empty());
}

class ProxyThreads : public StackFixture {};

TEST_F(ProxyThreads, SetProxyWhileRequestsGoOutAndAnswersComeIn) {
  constexpr int kRounds = 150;
  for (int round = 0; round < kRounds; ++round) {
    StartLine start;
    // The application sets the same proxy again (its address stays, so
    // every request still reaches the peer).
    std::thread application([&] {
      start.arrive();
      for (int i = 0; i < 3; ++i) EXPECT_TRUE(m_stack->setProxy(SipUri("sip:10.0.0.2:5060")));
      (void)m_stack->getProxy(0);
    });
    start.arrive();
    const size_t before = m_received.size();
    ASSERT_TRUE(manager()->send(
        m_stack->createRequest(m_identity, Method::MESSAGE, uint32_t(round + 1), SipUri("sip:bob@example.com"), nullptr,
                               nullptr, nullptr),
        m_listener.get(), nullptr));
    m_network->deliverAll();
    ASSERT_EQ(m_received.size(), before + 1);
    // The answer is checked against the proxy's address as it arrives.
    inject(okTo(m_received.back()), m_proxyAddress);
    application.join();
  }
  EXPECT_EQ(m_listener->responses.size(), size_t(kRounds));
}

}  // namespace
}  // namespace stacktest
