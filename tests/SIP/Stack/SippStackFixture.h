#pragma once
// A stack on a random UDP port of this host with a sipp peer as its proxy,
// and a transaction listener that counts what comes back: the common ground
// of the tests that run the stack against sipp.
#include <gtest/gtest.h>

#include <atomic>

#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/SIPStack.h"

namespace stacktest {

class CountingListener : public SIP::TransactionListener {
 public:
  bool onTransactionResponse(SIP::MessagePtr& message, SIP::MessagePtr&, SAL::SmartPtr<SIP::Transaction>&) override {
    status.store(message->getStatusCode());
    responses.fetch_add(1);
    return true;
  }
  void onTransactionTimeout(SIP::MessagePtr&, int) override { ++timeouts; }
  std::atomic<int> status{0};  // written on the socket-queue thread
  std::atomic<int> responses{0};
  std::atomic<int> timeouts{0};
};

// Counts the transport's connections, losses and TLS errors.
class CountingTransportListener : public SIP::TransportListener {
 public:
  void onUnhandledMessage(SIP::MessagePtr) override {}
  void onDisconnected(SIP::SIPTransport*, const SAL::Host&) override { disconnects.fetch_add(1); }
  void onTransportConnected(SIP::SIPTransport*, const SAL::Host&, const SAL::Host&) override { connects.fetch_add(1); }
  void onSslError(const SAL::Host&, int error) override { sslError.store(error); }
  std::atomic<int> disconnects{0};  // written on the socket-queue thread
  std::atomic<int> connects{0};
  std::atomic<int> sslError{0};
};

class SippStackTest : public ::testing::Test {
 protected:
  void SetUp() override { SAL::ConfigurationStore::clear(); }
  void TearDown() override {
    if (m_stack) m_stack->quit();
    m_stack.clear();
    SAL::ConfigurationStore::clear();
  }

  // A stack bound to a random UDP port on this host with sipp as its proxy;
  // alice is its registered identity.
  void startStack(int sippPort) {
    m_stack = SIP::SIPStackImpl::create(nullptr);
    ASSERT_TRUE(m_stack->initializeTransport(0, 5, 0, 0));
    aString proxy;
    proxy.format("sip:127.0.0.1:%d", sippPort);
    ASSERT_TRUE(m_stack->setProxy(SIP::SipUri(proxy)));
    m_stack->forceLocalAddress(SAL::Host("127.0.0.1", m_stack->getLocalPort()));
    m_identity = m_stack->createIdentity(SIP::SipUri("sip:alice@example.com"));
    m_identity->setRegistered(true);
  }

  SAL::SmartPtr<SIP::SIPStack> m_stack;
  SAL::SmartPtr<SIP::SIPStackIdentity> m_identity;
};

}  // namespace stacktest
