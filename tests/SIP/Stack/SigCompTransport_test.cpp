// Two stacks on loopback with SigComp on: MESSAGEs and their answers go
// compressed over UDP and over TCP; the first message of a compartment
// uploads the bytecode, the next ones refer to the state the peer saved.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "SAL/OS/Socket.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/SIPStack.h"
#include "SIP/Stack/SigComp/SigCompManager.h"
#include "tests/support/ExternalProgram.h"
#include "tests/support/Loopback.h"

namespace {

using namespace SIP;
using Bytes = std::vector<uint8_t>;

const char* const kInstance = "urn:uuid:6b1f3c1e-2a7d-4c1e-9a51-0d3c5e7f9a11";

// Records what the traced sockets send: datagrams and TCP writes.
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
      std::lock_guard<std::mutex> guard(m_owner->m_lock);
      const uint8_t* bytes = static_cast<const uint8_t*>(data);
      m_owner->m_stream.push_back(Bytes(bytes, bytes + size));
    }
    void writeClose() override {}

   private:
    Recorder* m_owner;
  };

  bool isTracing(uint32_t) override { return true; }
  SAL::SocketConnectionTracer* newConnectionTracer(uint32_t) override { return new Connection(this); }
  void traceDatagram(const SAL::Host& from, const SAL::Host&, const void* data, int size, bool) override {
    std::lock_guard<std::mutex> guard(m_lock);
    if (from.getPort() != m_port() || size <= 0) return;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    m_datagrams.push_back(Bytes(bytes, bytes + size));
  }
  // Every byte written on the streams, in order.
  Bytes streamBytes() {
    std::lock_guard<std::mutex> guard(m_lock);
    Bytes out;
    for (const Bytes& b : m_stream) out.insert(out.end(), b.begin(), b.end());
    return out;
  }
  // The SigComp messages sent (first byte 0xF8 or above), in order.
  std::vector<Bytes> compressed(bool stream) {
    std::lock_guard<std::mutex> guard(m_lock);
    std::vector<Bytes> out;
    for (const Bytes& b : stream ? m_stream : m_datagrams)
      if (!b.empty() && (b[0] & 0xF8) == 0xF8) out.push_back(b);
    return out;
  }

  std::mutex m_lock;
  std::vector<Bytes> m_datagrams;
  std::vector<Bytes> m_stream;
  std::function<uint16_t()> m_port;
};

class Listener : public TransactionListener {
 public:
  bool onTransactionResponse(MessagePtr& message, MessagePtr&, SAL::SmartPtr<Transaction>&) override {
    statuses.fetch_add(message->getStatusCode() == 200 ? 1 : 1000);
    return true;
  }
  void onTransactionTimeout(MessagePtr&, int) override { statuses.fetch_add(1000); }
  std::atomic<int> statuses{0};
};

// Answers every MESSAGE with 200 and keeps its body.
class Answering : public TransactionHandler {
 public:
  explicit Answering(SIPStack* stack) : m_stack(stack) {}
  bool onTransactionStart(MessagePtr& request, SAL::SmartPtr<Transaction>&) override {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      bodies.push_back(std::string(request->getWireBody().c_str()));
    }
    MessagePtr ok = m_stack->createResponse(request, 200, nullptr);
    return m_stack->getTransactionManager()->send(ok, nullptr, nullptr);
  }
  std::vector<std::string> received() {
    std::lock_guard<std::mutex> guard(m_lock);
    return bodies;
  }
  std::mutex m_lock;
  std::vector<std::string> bodies;
  SIPStack* m_stack;
};

class SigCompTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    SAL::ConfigurationStore::clear();
    SAL::ConfigurationStore::setInt("Sip.SigComp", 1);
    SAL::ConfigurationStore::setInt("Client.VerifyTransportEndpoint", 0);
    m_recorder.attach(new Recorder);
    m_recorder->m_port = [this] { return m_a ? m_a->getLocalPort() : uint16_t(0); };
    m_a = makeStack("sip:alice@example.com", m_recorder.get(), m_aliceIdentity);
    m_b = makeStack("sip:bob@example.com", nullptr, m_bobIdentity);
    ASSERT_TRUE(m_a && m_b);
    m_answering.attach(new Answering(m_b.get()));
    m_b->getTransactionManager()->addTransactionHandler(m_answering.get(), false);
    m_listener.attach(new Listener);
  }

  void TearDown() override {
    if (m_b) m_b->getTransactionManager()->removeTransactionHandler(m_answering.get());
    for (auto* stack : {&m_a, &m_b}) {
      if (*stack) (*stack)->quit();
      stack->clear();
    }
    m_aliceIdentity.clear();
    m_bobIdentity.clear();
    SAL::ConfigurationStore::clear();
  }

  SAL::SmartPtr<SIPStack> makeStack(const char* uri, SAL::SocketTraceFile* trace,
                                    SAL::SmartPtr<SIPStackIdentity>& identity) {
    SAL::SmartPtr<SIPStack> stack = SIPStackImpl::create(nullptr);
    SIPStackImpl* impl = dynamic_cast<SIPStackImpl*>(stack.get());
    if (!impl || !impl->getSigCompManager()) return nullptr;
    if (trace) impl->setPacketTrace(trace);
    if (!stack->initializeTransport(0, 5, 0, 0)) return nullptr;
    stack->forceLocalAddress(SAL::Host("127.0.0.1", stack->getLocalPort()));
    identity = stack->createIdentity(SipUri(uri));
    identity->setInstanceId(kInstance);
    identity->setRegistered(true);
    // Registration makes the compartment; here it is made by hand.
    impl->getSigCompManager()->createCompartment(identity->getSipInstance());
    return stack;
  }

  void send(int n, const char* transport, const std::string& content = std::string()) {
    aString proxy;
    proxy.format("sip:127.0.0.1:%d;transport=%s", int(m_b->getLocalPort()), transport);
    ASSERT_TRUE(m_a->setProxy(SipUri(proxy)));
    aString target;
    target.format("sip:bob@127.0.0.1:%d", int(m_b->getLocalPort()));
    MessagePtr m = m_a->createRequest(m_aliceIdentity, Method::MESSAGE, uint32_t(n), SipUri(target), nullptr,
                                      nullptr, nullptr);
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->getCompartmentId().isEmpty());
    const std::string body =
        content.empty() ? "hello number " + std::to_string(n) + " over " + transport : content;
    m->setHeader("Content-Type", content.empty() ? "text/plain" : "application/octet-stream");
    m->SimpleMessage::setBody(body.c_str(), int(body.size()), true);
    const int before = m_listener->statuses.load();
    ASSERT_TRUE(m_a->getTransactionManager()->send(m, m_listener.get(), nullptr));
    ASSERT_TRUE(testsupport::waitUntil([&] { return m_listener->statuses.load() != before; }, 10000));
    EXPECT_EQ(m_listener->statuses.load(), before + 1) << "the answer is 200";
    const std::vector<std::string> bodies = m_answering->received();
    ASSERT_FALSE(bodies.empty());
    EXPECT_EQ(bodies.back(), body);
  }

  // The first message uploads the bytecode; the later ones name the saved
  // state by its 6-byte partial identifier and are much shorter.
  static void expectStateReuse(const std::vector<Bytes>& sent) {
    ASSERT_GE(sent.size(), 3u);
    ASSERT_GE(sent[0].size(), 3u + 301u);
    EXPECT_EQ(sent[0][0], 0xF8);
    EXPECT_EQ(sent[0][1], 0x12);
    EXPECT_EQ(sent[0][2], 0xD4);
    for (size_t i = 1; i < sent.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(sent[i][0] & 0x03, 0x01) << "a 6-byte partial state identifier";
      EXPECT_LT(sent[i].size() + 250, sent[0].size());
    }
  }

  SAL::SmartPtr<Recorder> m_recorder;
  SAL::SmartPtr<SIPStack> m_a, m_b;
  SAL::SmartPtr<SIPStackIdentity> m_aliceIdentity, m_bobIdentity;
  SAL::SmartPtr<Answering> m_answering;
  SAL::SmartPtr<Listener> m_listener;
};

TEST_F(SigCompTransport, MessagesGoCompressedOverUdp) {
  for (int n = 1; n <= 3; ++n) send(n, "udp");
  expectStateReuse(m_recorder->compressed(false));
  EXPECT_TRUE(m_recorder->compressed(true).empty());
}

TEST_F(SigCompTransport, MessagesGoCompressedOverTcp) {
  for (int n = 1; n <= 3; ++n) send(n, "tcp");
  const std::vector<Bytes> sent = m_recorder->compressed(true);
  // Each stream message ends with its delimiter.
  for (const Bytes& b : sent) {
    ASSERT_GE(b.size(), 2u);
    EXPECT_EQ(b[b.size() - 2], 0xFF);
    EXPECT_EQ(b[b.size() - 1], 0xFF);
  }
  expectStateReuse(sent);
}

// A body that deflate's fixed codes would expand (bytes above 0x8F without
// repeats) cannot go compressed; on a stream that carries SigComp it must
// still go as a SigComp record (RFC 5049 section 5: no plain SIP message on
// such a connection), which the peer's stream reader frames and decodes.
TEST_F(SigCompTransport, IncompressibleMessageOverTcpStaysOnTheSigCompStream) {
  std::string noise;
  uint32_t seed = 99;
  while (noise.size() < 1500) {
    seed = seed * 1103515245 + 12345;
    noise += char(0x90 + (seed >> 16) % 0x6F);
  }
  send(1, "tcp", noise);
  send(2, "tcp");
  send(3, "tcp", noise);
  const Bytes stream = m_recorder->streamBytes();
  SigCompStreamReader reader;
  reader.feed(stream.data(), stream.size());
  SigCompManagerImpl peer;
  peer.createCompartment(kInstance);
  std::vector<std::string> bodies;
  Bytes record;
  while (reader.next(record) == SigCompStreamReader::MESSAGE) {
    SigCompDecoded decoded;
    ASSERT_EQ(peer.decompressBytes(record.data(), record.size(), false, decoded), 0);
    bodies.push_back(std::string(decoded.message->getWireBody().c_str()));
  }
  EXPECT_EQ(reader.buffered(), 0u) << "bytes that are no SigComp record";
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0], noise);
  EXPECT_EQ(bodies[1], "hello number 2 over tcp");
  EXPECT_EQ(bodies[2], noise);
}

// A keep-alive ping on a connection that carries SigComp goes inside a
// SigComp message (RFC 5626 section 4.4.1): plain CRLFs between the records
// would run into the next record at a peer that frames the stream.
TEST_F(SigCompTransport, KeepAliveOnASigCompStreamIsASigCompRecord) {
  send(1, "tcp");
  MessagePtr ping = MessagePtr::createKeepAlive();
  ping->setDestinationAddress(SAL::Host("127.0.0.1", m_b->getLocalPort()), 1);
  ASSERT_TRUE(m_a->getSipTransport(1)->send(ping));
  send(2, "tcp");
  const Bytes stream = m_recorder->streamBytes();
  SigCompStreamReader reader;
  reader.feed(stream.data(), stream.size());
  SigCompManagerImpl peer;
  peer.createCompartment(kInstance);
  std::vector<std::string> outputs;
  Bytes record;
  while (reader.next(record) == SigCompStreamReader::MESSAGE) {
    UdvmResult result;
    ASSERT_EQ(peer.decompress(record.data(), record.size(), false, result), 0);
    const std::string output(result.output.begin(), result.output.end());
    outputs.push_back(output.substr(0, output.find(' ')));
    if (outputs.back() != "\r\n\r\n") ASSERT_TRUE(peer.applyResult(kInstance, result));
  }
  EXPECT_EQ(reader.buffered(), 0u) << "bytes that are no SigComp record";
  EXPECT_EQ(outputs, (std::vector<std::string>{"MESSAGE", "\r\n\r\n", "MESSAGE"}));
}

TEST_F(SigCompTransport, WithoutCompartmentMessagesGoPlain) {
  for (SIPStack* stack : {m_a.get(), m_b.get()})
    dynamic_cast<SIPStackImpl*>(stack)->getSigCompManager()->removeCompartment(kInstance);
  send(1, "udp");
  EXPECT_TRUE(m_recorder->compressed(false).empty());
}

// An edge proxy's keep-alive ping on a SigComp stream comes inside a SigComp
// message (RFC 5626 4.4.1); under the server-initiated keep-alive the pong
// goes back inside a SigComp message too, and the stream goes on. Without
// it the ping is passed over without an answer, as a plain one is.
TEST(SigCompKeepAlive, PingInsideSigCompGetsItsPongInsideSigComp) {
  for (const bool rkeep : {true, false}) {
    SCOPED_TRACE(rkeep ? "server-initiated keep-alive" : "no keep-alive");
    SAL::ConfigurationStore::clear();
    SAL::ConfigurationStore::setInt("Sip.SigComp", 1);
    SAL::ConfigurationStore::setInt("Client.VerifyTransportEndpoint", 0);
    if (rkeep) {
      SAL::ConfigurationStore::setInt("SIP.KeepAlive", 1);
      SAL::ConfigurationStore::setInt("SIP.Keepalive.Remote", 1);
    }
    SAL::SmartPtr<SIPStack> stack = SIPStackImpl::create(nullptr);
    ASSERT_TRUE(stack->initializeTransport(0, 5, 0, 0));
    stack->forceLocalAddress(SAL::Host("127.0.0.1", stack->getLocalPort()));
    {
      testsupport::TcpPeer proxy(stack->getLocalPort());
      ASSERT_TRUE(proxy.connected());
      static const uint8_t ping[] = {'\r', '\n', '\r', '\n'};
      Bytes record;
      SigCompManagerImpl::wrapUncompressed(ping, sizeof ping, record, true);
      ASSERT_TRUE(proxy.send(std::string(record.begin(), record.end())));
      std::string got;
      ASSERT_TRUE(proxy.readUntil(got, rkeep ? std::string("\xFF\xFF", 2) : std::string("never"), rkeep ? 5000 : 300));
      if (!rkeep) {
        EXPECT_TRUE(got.empty());
      } else {
        SigCompStreamReader reader;
        reader.feed(reinterpret_cast<const uint8_t*>(got.data()), got.size());
        Bytes pong;
        ASSERT_EQ(reader.next(pong), SigCompStreamReader::MESSAGE) << got.size() << " bytes";
        SigCompManagerImpl peer;
        UdvmResult result;
        ASSERT_EQ(peer.decompress(pong.data(), pong.size(), false, result), 0);
        EXPECT_EQ(std::string(result.output.begin(), result.output.end()), "\r\n");
        EXPECT_EQ(reader.buffered(), 0u);
      }
      // The stream is still read: a second ping gets its pong as well.
      if (rkeep) {
        ASSERT_TRUE(proxy.send(std::string(record.begin(), record.end())));
        std::string again;
        ASSERT_TRUE(proxy.readUntil(again, std::string("\xFF\xFF", 2), 5000));
        EXPECT_EQ(again, got);
      }
    }
    stack->quit();
  }
  SAL::ConfigurationStore::clear();
}

TEST(SigCompStack, NoManagerWhileSigCompIsOff) {
  SAL::ConfigurationStore::clear();
  SAL::SmartPtr<SIPStack> stack = SIPStackImpl::create(nullptr);
  EXPECT_FALSE(dynamic_cast<SIPStackImpl*>(stack.get())->getSigCompManager());
  stack->quit();
}

}  // namespace
