// Two stacks of ours with SigComp on, over loopback UDP and TCP: one
// registers with the other (which answers as registrar), then sends
// MESSAGEs. The REGISTER opens the compartment on both sides; requests and
// answers go compressed, later ones refer to saved states; de-registration
// closes the client's compartment.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "SAL/OS/Socket.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/SIPStack.h"
#include "SIP/Stack/SigComp/SigCompManager.h"
#include "SIP/UA/Registration.h"
#include "tests/support/ExternalProgram.h"

namespace {

using namespace SIP;
using Bytes = std::vector<uint8_t>;

const char kUuid[] = "0c67446e-f1a1-11d9-94d3-000a95a0e128";
const char kInstance[] = "urn:uuid:0c67446e-f1a1-11d9-94d3-000a95a0e128";

// What one stack's sockets send: datagrams from its port and stream writes.
class Recorder : public SAL::SocketTraceFile {
 public:
  class Connection : public SAL::SocketConnectionTracer {
   public:
    explicit Connection(Recorder* owner) : m_owner(owner) {}
    bool isConnecting() const override { return false; }
    void setRemote(const SAL::Host&) override {}
    void setEndpoints(const SAL::Host&, const SAL::Host&) override {}
    void writeSyn() override {}
    void writeEstablished() override {}
    void writeAccepted() override {}
    void writeData(bool outgoing, const void* data, int size) override {
      if (!outgoing || size <= 0) return;
      const uint8_t* bytes = static_cast<const uint8_t*>(data);
      std::lock_guard<std::mutex> guard(m_owner->m_lock);
      m_owner->m_sent.push_back(Bytes(bytes, bytes + size));
    }
    void writeClose() override {}

   private:
    Recorder* m_owner;
  };

  bool isTracing(uint32_t) override { return true; }
  SAL::SocketConnectionTracer* newConnectionTracer(uint32_t) override { return new Connection(this); }
  void traceDatagram(const SAL::Host& from, const SAL::Host&, const void* data, int size, bool) override {
    if (size <= 0 || from.getPort() != m_port.load()) return;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    std::lock_guard<std::mutex> guard(m_lock);
    m_sent.push_back(Bytes(bytes, bytes + size));
  }
  // Everything sent, in order; SigComp messages start with 11111xxx.
  std::vector<Bytes> sent() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_sent;
  }
  static bool isSigComp(const Bytes& b) { return !b.empty() && (b[0] & 0xF8) == 0xF8; }

  std::atomic<uint16_t> m_port{0};
  std::mutex m_lock;
  std::vector<Bytes> m_sent;
};

// The registrar and MESSAGE recipient: answers REGISTER with 200 and our
// Contact (with the expiry asked for), MESSAGE with 200.
class Registrar : public TransactionHandler {
 public:
  explicit Registrar(SIPStack* stack) : m_stack(stack) {}
  bool onTransactionStart(MessagePtr& request, SAL::SmartPtr<Transaction>&) override {
    MessagePtr ok = m_stack->createResponse(request, 200, "reg1");
    if (!ok) return false;
    const std::string method = request->getMethod().getName().c_str();
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_methods.push_back(method);
      if (method == "MESSAGE") m_bodies.push_back(request->getWireBody().c_str());
    }
    if (method == "REGISTER") ok->setHeader("Contact", request->getHeader("Contact"));
    return m_stack->getTransactionManager()->send(ok, nullptr, nullptr);
  }
  std::vector<std::string> bodies() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_bodies;
  }
  std::vector<std::string> methods() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_methods;
  }

 private:
  SIPStack* m_stack;
  std::mutex m_lock;
  std::vector<std::string> m_bodies;
  std::vector<std::string> m_methods;
};

class Outcomes : public RegistrationListener {
 public:
  void onRegistrationSuccessful(MessagePtr&, int expires) override {
    (expires > 0 ? registered : unregistered).fetch_add(1);
  }
  void onRegistrationBindings(SAL::Array<RegistrationBinding>&) override {}
  bool onRegistrationFailed(MessagePtr&) override {
    failed.fetch_add(1);
    return false;
  }
  void onRegistrationUpdated() override {}
  void onRegistrationRefreshed(MessagePtr&, int) override {}
  std::atomic<int> registered{0}, unregistered{0}, failed{0};
};

class Answers : public TransactionListener {
 public:
  bool onTransactionResponse(MessagePtr& response, MessagePtr&, SAL::SmartPtr<Transaction>&) override {
    (response->getStatusCode() == 200 ? ok : other).fetch_add(1);
    return true;
  }
  void onTransactionTimeout(MessagePtr&, int) override { other.fetch_add(1); }
  std::atomic<int> ok{0}, other{0};
};

class SigCompRegistration : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    SAL::ConfigurationStore::clear();
    SAL::ConfigurationStore::setInt("Sip.SigComp", 1);
    SAL::ConfigurationStore::setInt("Client.VerifyTransportEndpoint", 0);
    SAL::ConfigurationStore::setString("Stack.SipInstance.UUID", kUuid);
    m_aliceTrace.attach(new Recorder);
    m_bobTrace.attach(new Recorder);
    m_bob = makeStack("sip:bob@example.com", m_bobTrace.get());
    m_alice = makeStack("sip:alice@example.com", m_aliceTrace.get());
    ASSERT_TRUE(m_alice && m_bob);
    // Bob stands for the registrar: a REGISTER opens a compartment there.
    bobSigComp()->setIsProxy(true);
    m_registrar.attach(new Registrar(m_bob.get()));
    // Asked before the dialog manager, which would keep REGISTER dialogs.
    m_bob->getTransactionManager()->addTransactionHandler(m_registrar.get(), true);
    m_alice->getIdentity(SipUri("sip:alice@example.com"))->setCredentials("alice", "secret", "example.com");
    m_registration = Registration::create(m_alice.get());
    m_outcomes.attach(new Outcomes);
    m_answers.attach(new Answers);
  }

  void TearDown() override {
    if (m_registration) m_registration->reset();
    m_registration.clear();
    if (m_bob) m_bob->getTransactionManager()->removeTransactionHandler(m_registrar.get());
    for (auto* stack : {&m_alice, &m_bob}) {
      if (*stack) (*stack)->quit();
      stack->clear();
    }
    SAL::ConfigurationStore::clear();
  }

  SAL::SmartPtr<SIPStack> makeStack(const char* uri, Recorder* trace) {
    SAL::SmartPtr<SIPStack> stack = SIPStackImpl::create(nullptr);
    SIPStackImpl* impl = dynamic_cast<SIPStackImpl*>(stack.get());
    if (!impl || !impl->getSigCompManager()) return nullptr;
    impl->setPacketTrace(trace);
    if (!stack->initializeTransport(0, 5, 0, 0)) return nullptr;
    trace->m_port = stack->getLocalPort();
    stack->forceLocalAddress(SAL::Host("127.0.0.1", stack->getLocalPort()));
    stack->createIdentity(SipUri(uri));
    return stack;
  }

  SigCompManagerImpl* managerOf(SIPStack* stack) {
    return dynamic_cast<SigCompManagerImpl*>(dynamic_cast<SIPStackImpl*>(stack)->getSigCompManager().get());
  }
  SigCompManagerImpl* aliceSigComp() { return managerOf(m_alice.get()); }
  SigCompManagerImpl* bobSigComp() { return managerOf(m_bob.get()); }
  SAL::SmartPtr<SIPStackIdentity> alice() { return m_alice->getIdentity(SipUri("sip:alice@example.com")); }

  void sendMessage(int n) {
    aString target;
    target.format("sip:bob@127.0.0.1:%d", int(m_bob->getLocalPort()));
    MessagePtr m = m_alice->createRequest(alice(), Method::MESSAGE, uint32_t(n), SipUri(target), nullptr, nullptr,
                                          nullptr);
    ASSERT_TRUE(m);
    EXPECT_STREQ(m->getCompartmentId().c_str(), kInstance);
    const std::string body = "message " + std::to_string(n) + " over " + GetParam();
    m->setHeader("Content-Type", "text/plain");
    m->SimpleMessage::setBody(body.c_str(), int(body.size()), true);
    const int before = m_answers->ok.load();
    ASSERT_TRUE(m_alice->getTransactionManager()->send(m, m_answers.get(), nullptr));
    ASSERT_TRUE(testsupport::waitUntil([&] { return m_answers->ok.load() + m_answers->other.load() > before; },
                                       10000));
    EXPECT_EQ(m_answers->other.load(), 0);
    ASSERT_FALSE(m_registrar->bodies().empty());
    EXPECT_EQ(m_registrar->bodies().back(), body);
  }

  // The SIP messages a stack sent, stream delimiters and keep-alives aside.
  static std::vector<Bytes> messages(Recorder* trace) {
    std::vector<Bytes> out;
    for (const Bytes& b : trace->sent())
      if (b.size() > 4) out.push_back(b);
    return out;
  }

  SAL::SmartPtr<Recorder> m_aliceTrace, m_bobTrace;
  SAL::SmartPtr<SIPStack> m_alice, m_bob;
  SAL::SmartPtr<Registrar> m_registrar;
  SAL::SmartPtr<Registration> m_registration;
  SAL::SmartPtr<Outcomes> m_outcomes;
  SAL::SmartPtr<Answers> m_answers;
};

TEST_P(SigCompRegistration, RegisterThenCompressedMessagesThenUnregister) {
  aString proxy;
  proxy.format("sip:127.0.0.1:%d;transport=%s", int(m_bob->getLocalPort()), GetParam());
  ASSERT_TRUE(m_alice->setProxy(SipUri(proxy)));

  m_registration->Register(alice(), m_outcomes.get(), false, 300);
  // The registration opened the compartment of the instance identifier.
  EXPECT_TRUE(aliceSigComp()->findCompartment(kInstance));
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_outcomes->registered.load() > 0; }, 10000));
  EXPECT_EQ(m_outcomes->failed.load(), 0);
  // The compressed REGISTER opened the registrar's side of it.
  EXPECT_TRUE(bobSigComp()->findCompartment(kInstance));
  alice()->setRegistered(true);

  for (int n = 1; n <= 3; ++n) sendMessage(n);

  // Alice: REGISTER and three MESSAGEs, all compressed; the first uploads
  // the bytecode, the later ones name the registrar's saved state.
  // (Retransmissions under load may add copies at the end.)
  const std::vector<Bytes> fromAlice = messages(m_aliceTrace.get());
  ASSERT_GE(fromAlice.size(), 4u);
  for (const Bytes& b : fromAlice) EXPECT_TRUE(Recorder::isSigComp(b));
  EXPECT_EQ(fromAlice[0][0], 0xF8);
  EXPECT_EQ(fromAlice[0][1], 0x12);
  EXPECT_EQ(fromAlice[0][2], 0xD4);
  for (size_t i = 2; i < fromAlice.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(fromAlice[i][0] & 0x03, 0x01) << "a 6-byte partial state identifier";
    EXPECT_LT(fromAlice[i].size() + 250, fromAlice[0].size());
  }
  // Bob's answers go back compressed in the same compartment and, once
  // acknowledged, without the bytecode as well.
  const std::vector<Bytes> fromBob = messages(m_bobTrace.get());
  ASSERT_GE(fromBob.size(), 4u);
  for (const Bytes& b : fromBob) EXPECT_TRUE(Recorder::isSigComp(b));
  EXPECT_EQ(fromBob.back()[0] & 0x03, 0x01);

  // De-registration: the 200 with expires 0 removes the record and closes
  // the compartment.
  m_registration->Unregister(alice());
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_outcomes->unregistered.load() > 0; }, 10000));
  // The listener hears of the end before the record goes (on the socket
  // thread), so the removal is awaited.
  EXPECT_TRUE(testsupport::waitUntil([&] { return !m_registration->getInfo(alice()); }, 5000));
  EXPECT_TRUE(testsupport::waitUntil([&] { return !aliceSigComp()->findCompartment(kInstance); }, 5000));
  const std::vector<std::string> methods = m_registrar->methods();
  ASSERT_GE(methods.size(), 5u);
  EXPECT_EQ(methods.front(), "REGISTER");
  EXPECT_EQ(methods.back(), "REGISTER");
}

INSTANTIATE_TEST_SUITE_P(Transports, SigCompRegistration, ::testing::Values("udp", "tcp"));

}  // namespace
