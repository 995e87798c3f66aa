#pragma once
// A stack on a virtual clock whose transports are loopback transports of an
// in-process network, with a recording peer standing for the proxy.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SAL/OS/TimerManager.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/SIPStack.h"
#include "SIP/Stack/SIPTransportLoopback.h"

namespace stacktest {

using namespace SIP;

constexpr int64_t kStart = 1000000;  // virtual clock at the start (ms)

// Records what a transaction reports.
class RecordingListener : public TransactionListener {
 public:
  explicit RecordingListener(SAL::TimerManager* clock) : m_clock(clock) {}
  bool onTransactionResponse(MessagePtr& message, MessagePtr& request, SAL::SmartPtr<Transaction>& t) override {
    (void)request;
    (void)t;
    responses.push_back(message->getStatusCode());
    responseTimes.push_back(m_clock->now() - kStart);
    return true;
  }
  void onTransactionTimeout(MessagePtr& message, int state) override {
    (void)message;
    timeouts.push_back(m_clock->now() - kStart);
    timeoutStates.push_back(state);
  }
  std::vector<int> responses;
  std::vector<int64_t> responseTimes;
  std::vector<int64_t> timeouts;
  std::vector<int> timeoutStates;

 private:
  SAL::TimerManager* m_clock;
};

class StackFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    SAL::ConfigurationStore::clear();
    configure();
    m_timers = SAL::TimerManager::createVirtual(kStart);
    m_network.attach(new LoopbackNetwork);
    SAL::TimerManager* timers = m_timers.get();
    m_network->setClock([timers] { return timers->now(); });
    m_local = SAL::Host("10.0.0.1", 5060);
    m_proxyAddress = SAL::Host("10.0.0.2", 5060);
    m_network->attachPeer(m_proxyAddress, [this](const LoopbackNetwork::Packet& p) { m_received.push_back(p); });
    m_stack = SIPStackImpl::create(m_timers.get());
    impl()->setTransportFactory(&StackFixture::makeTransport, this);
    impl()->forceLocalAddress(m_local);
    ASSERT_TRUE(m_stack->initializeTransport(5060, 1, 0, 0));
    ASSERT_TRUE(m_stack->setProxy(SipUri("sip:10.0.0.2:5060")));
    m_identity = m_stack->createIdentity(SipUri("sip:alice@example.com"));
    m_identity->setRegistered(true);
    m_listener.attach(new RecordingListener(m_timers.get()));
  }

  // Settings a suite needs before the stack is made.
  virtual void configure() {}

  void TearDown() override {
    m_stack->quit();
    m_stack.clear();
    m_identity.clear();
    SAL::ConfigurationStore::clear();
  }

  static SAL::SmartPtr<SIPTransport> makeTransport(void* context, int kind, int flags) {
    (void)flags;
    StackFixture* self = static_cast<StackFixture*>(context);
    SAL::SmartPtr<SIPTransport> transport;
    transport.attach(new SIPTransportLoopback(self->m_network.get(), kind, self->m_local));
    return transport;
  }

  SIPStackImpl* impl() { return dynamic_cast<SIPStackImpl*>(m_stack.get()); }
  SAL::SmartPtr<TransactionManager> manager() { return m_stack->getTransactionManager(); }

  // Moves the virtual clock to start + ms, delivering packets as timers fire.
  void runUntil(int64_t ms) {
    m_network->deliverAll();
    for (;;) {
      const int64_t now = m_timers->now();
      if (now >= kStart + ms) break;
      // Step in 10 ms slices so deliveries interleave with timers.
      int64_t next = now + 10;
      if (next > kStart + ms) next = kStart + ms;
      m_timers->fireDueTimers(next);
      m_network->deliverAll();
    }
  }

  // Sends a request from the proxy's address to the stack.
  void inject(const std::string& text, const SAL::Host& from) {
    m_network->send(from, m_local, 0, aString(text.c_str()));
    m_network->deliverAll();
  }

  // Times (relative to the start) of the packets the peer received whose
  // start line begins with the text.
  std::vector<int64_t> sendTimes(const char* start) {
    std::vector<int64_t> times;
    for (const auto& p : m_received) {
      if (std::string(p.bytes.c_str()).rfind(start, 0) == 0) times.push_back(p.time - kStart);
    }
    return times;
  }

  SAL::SmartPtr<SAL::TimerManager> m_timers;
  SAL::SmartPtr<LoopbackNetwork> m_network;
  SAL::SmartPtr<SIPStack> m_stack;
  SAL::SmartPtr<SIPStackIdentity> m_identity;
  SAL::SmartPtr<RecordingListener> m_listener;
  SAL::Host m_local;
  SAL::Host m_proxyAddress;
  std::vector<LoopbackNetwork::Packet> m_received;
};

}  // namespace stacktest
