// The header rewriting and dispatch shared by every transport.
#include <gtest/gtest.h>

#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/SIPTransportLoopback.h"

namespace {

using namespace SIP;

// Runs messages through one loopback transport and reads back what it did to them. Most tests
// parse a message from text, hand it to prepareMessage with a mask and compare the resulting
// headers; the low half of the mask governs Via and the high half Contact. The rest register
// handlers or before-send hooks and count the calls. Settings live in a store shared by the whole
// process, so it is cleared before and after each test.
class TransportBase : public ::testing::Test {
 protected:
  void SetUp() override {
    SAL::ConfigurationStore::clear();
    m_network.attach(new LoopbackNetwork);
    m_tcp.attach(new SIPTransportLoopback(m_network.get(), 1, SAL::Host("10.0.0.1")));
    ASSERT_TRUE(m_tcp->initialize(SAL::Host("10.0.0.1", 5070)));
  }
  void TearDown() override {
    m_tcp->shutdown();
    SAL::ConfigurationStore::clear();
  }
  MessagePtr parse(const std::string& text) { return MessagePtr(text.c_str(), int(text.size())); }
  // Builds a request with replaceable parts: a null contact leaves the header out, while null vias
  // gives a single default Via. The text in extra must consist of whole header lines, each ended
  // by CRLF, since Content-Length follows directly.
  MessagePtr request(const char* method, const char* contact, const char* vias = nullptr, const char* extra = "") {
    std::string text = std::string(method) + " sip:bob@example.com SIP/2.0\r\nVia: " +
                       (vias ? vias : "SIP/2.0/UDP 1.2.3.4:5060;branch=z9hG4bK-1") +
                       "\r\nFrom: <sip:a@example.com>;tag=1\r\nTo: <sip:bob@example.com>\r\nCall-ID: c\r\nCSeq: 1 " +
                       method + "\r\n" + (contact ? std::string("Contact: ") + contact + "\r\n" : "") + extra +
                       "Content-Length: 0\r\n\r\n";
    MessagePtr m = parse(text);
    m->setDestinationAddress(SAL::Host("10.0.0.2", 5060), 1);
    return m;
  }
  SAL::SmartPtr<LoopbackNetwork> m_network;
  SAL::SmartPtr<SIPTransportLoopback> m_tcp;
};

// The two halves of the mask act independently: 0xF0 changes the Contact and leaves Via alone
// until 0x0F is applied. The user part and the branch survive; the branch has to, because it ties
// answers to the transaction.
TEST_F(TransportBase, ContactAndViaRewrittenForOwnRequests) {
  MessagePtr m = request("INVITE", "<sip:alice@9.9.9.9:1111>");
  ASSERT_TRUE(m_tcp->prepareMessage(m, 0xF0));
  EXPECT_EQ(std::string(m->getContact().c_str()), "<sip:alice@10.0.0.1:5070;transport=tcp>");
  EXPECT_EQ(std::string(m->getHeader("Via").c_str()), "SIP/2.0/UDP 1.2.3.4:5060;branch=z9hG4bK-1");  // 0xF0 alone
  ASSERT_TRUE(m_tcp->prepareMessage(m, 0x0F));
  EXPECT_EQ(std::string(m->getHeader("Via").c_str()), "SIP/2.0/TCP 10.0.0.1:5070;branch=z9hG4bK-1");
}

// The asterisk has no address to rewrite. A Contact with a gr parameter keeps its host and gains
// only the transport parameter. With two Vias the request came from another hop, so the Contact is
// left entirely alone.
TEST_F(TransportBase, ContactsThatStayAsTheyAre) {
  struct {
    const char* method;
    const char* contact;
    const char* vias;
    const char* expected;
  } cases[] = {
      {"REGISTER", "*", nullptr, "*"},
      {"INVITE", "<sip:alice@gruu.example.com;gr=abc>", nullptr, "<sip:alice@gruu.example.com;transport=tcp;gr=abc>"},
      {"INVITE", "<sip:alice@9.9.9.9:1111>", "SIP/2.0/UDP 1.2.3.4;branch=z9hG4bK-1,SIP/2.0/UDP 5.6.7.8;branch=z9hG4bK-0",
       "<sip:alice@9.9.9.9:1111>"},
  };
  for (const auto& c : cases) {
    MessagePtr m = request(c.method, c.contact, c.vias);
    m_tcp->prepareMessage(m, 0xFF);
    EXPECT_EQ(std::string(m->getContact().c_str()), c.expected) << c.contact;
    // Only the start is compared, which is the topmost Via: it is rewritten in all three cases,
    // even where the Contact is not.
    EXPECT_EQ(std::string(m->getHeader("Via").c_str()).rfind("SIP/2.0/TCP 10.0.0.1:5070", 0), 0u);
  }
}

// A response finds its way back by the Via the request brought, so that header must stay even
// under the full mask 0xFF. The Contact keeps host and port and gains only the transport
// parameter.
TEST_F(TransportBase, InviteResponseKeepsContactHost) {
  MessagePtr r = parse(
      "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 1.2.3.4:5060;branch=z9hG4bK-1\r\nFrom: <sip:a@x>;tag=1\r\n"
      "To: <sip:b@x>;tag=2\r\nCall-ID: c\r\nCSeq: 1 INVITE\r\nContact: <sip:bob@9.9.9.9:1111>\r\nContent-Length: 0\r\n\r\n");
  r->setDestinationAddress(SAL::Host("10.0.0.2", 5060), 1);
  m_tcp->prepareMessage(r, 0xFF);
  EXPECT_EQ(std::string(r->getContact().c_str()), "<sip:bob@9.9.9.9:1111;transport=tcp>");
  EXPECT_EQ(std::string(r->getHeader("Via").c_str()), "SIP/2.0/UDP 1.2.3.4:5060;branch=z9hG4bK-1");
}

// The setting outranks the mask: with it at 0, even 0xFF leaves both Via and, despite the
// setting's name, Contact untouched.
TEST_F(TransportBase, UpdateViaOffChangesNothing) {
  SAL::ConfigurationStore::setInt("Transport.UpdateVia", 0);
  MessagePtr m = request("INVITE", "<sip:alice@9.9.9.9:1111>");
  m_tcp->prepareMessage(m, 0xFF);
  EXPECT_EQ(std::string(m->getContact().c_str()), "<sip:alice@9.9.9.9:1111>");
  EXPECT_EQ(std::string(m->getHeader("Via").c_str()), "SIP/2.0/UDP 1.2.3.4:5060;branch=z9hG4bK-1");
}

// The headers need both the general setting and the one for the method. A REGISTER with empty
// credentials offers Security-Client and requires mediasec; once nonce and response are filled in,
// Security-Verify is added.
TEST_F(TransportBase, MediaSecurityHeadersOnRegister) {
  SAL::ConfigurationStore::setInt("Stack.AddSrtpHeaders", 1);
  SAL::ConfigurationStore::setInt("Stack.AddSrtpHeaders.Register", 1);
  MessagePtr first = request("REGISTER", "<sip:alice@9.9.9.9:1111>", nullptr,
                             "Authorization: Digest username=\"a\",nonce=\"\",response=\"\"\r\n");
  m_tcp->prepareMessage(first, 0xFF);
  EXPECT_EQ(std::string(first->getHeader("Security-Client").c_str()), "sdes-srtp;mediasec");
  EXPECT_FALSE(first->hasHeader("Security-Verify"));
  EXPECT_EQ(std::string(first->getHeader("Require").c_str()), "mediasec");
  MessagePtr second = request("REGISTER", "<sip:alice@9.9.9.9:1111>", nullptr,
                              "Authorization: Digest username=\"a\",nonce=\"n\",response=\"0123\"\r\n");
  m_tcp->prepareMessage(second, 0xFF);
  EXPECT_EQ(std::string(second->getHeader("Security-Verify").c_str()), "sdes-srtp;mediasec");
  MessagePtr invite = request("INVITE", "<sip:alice@9.9.9.9:1111>");
  m_tcp->prepareMessage(invite, 0xFF);
  EXPECT_FALSE(invite->hasHeader("Security-Verify"));  // ".Invite" not set
}

// Answers each message with a fixed verdict and counts the calls in a variable of the test. The
// counter is held by reference, so it must outlive the handler's use.
class Handler : public SIPTransportHandler {
 public:
  Handler(bool take, int& calls) : m_take(take), m_calls(calls) {}
  bool onMessage(MessagePtr& message, SIPTransport* transport) override {
    (void)message;
    (void)transport;
    ++m_calls;
    return m_take;
  }
  bool m_take;
  int& m_calls;
};

// Handlers are asked in the order they were added, and a true result stops the round: the first
// count becomes 1 and the second stays 0 although that handler would also accept. With both
// removed, dispatch still returns true.
TEST_F(TransportBase, FirstHandlerThatTakesTheMessageEndsDispatch) {
  int first = 0, second = 0;
  SAL::SmartPtr<Handler> a, b;
  a.attach(new Handler(true, first));
  b.attach(new Handler(true, second));
  m_tcp->addHandler(a.get());
  m_tcp->addHandler(b.get());
  MessagePtr m = request("OPTIONS", nullptr);
  EXPECT_TRUE(m_tcp->dispatchReceivedMessage(m));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
  m_tcp->removeHandler(a.get());
  m_tcp->removeHandler(b.get());
  EXPECT_TRUE(m_tcp->dispatchReceivedMessage(m));  // no handler, no listener: logged only
}

// Notes the summary text of each message as it is about to be sent, in a list owned by the test
// that must outlive the hook.
class BeforeSend : public TransportPlatformHandler {
 public:
  explicit BeforeSend(std::vector<std::string>& seen) : m_seen(seen) {}
  void onBeforeSendMessage(const MessagePtr& message) override {
    m_seen.emplace_back(message->getSummary().c_str());
  }
  std::vector<std::string>& m_seen;
};

// Hooks do not compete as handlers do: every registered one sees the message. The null
// registration is ignored.
TEST_F(TransportBase, BeforeSendHooksAreCalledOnceEachUntilRemoved) {
  std::vector<std::string> first, second;
  SAL::SmartPtr<BeforeSend> a, b;
  a.attach(new BeforeSend(first));
  b.attach(new BeforeSend(second));
  m_tcp->addBeforeSendListener(a.get());
  m_tcp->addBeforeSendListener(a.get());  // a second registration changes nothing
  m_tcp->addBeforeSendListener(b.get());
  m_tcp->addBeforeSendListener(nullptr);
  m_tcp->send(request("OPTIONS", nullptr));
  EXPECT_EQ(first.size(), 1u);
  EXPECT_EQ(second.size(), 1u);
  // One removal is enough although the hook was added twice. The MESSAGE then reaches only the
  // second hook, leaving the counts at 1 and 2.
  m_tcp->removeBeforeSendListener(a.get());
  m_tcp->send(request("MESSAGE", nullptr));
  EXPECT_EQ(first.size(), 1u);
  // This has to stop the test on failure, because the next line reads element 1.
  ASSERT_EQ(second.size(), 2u);
  EXPECT_NE(second[1].find("MESSAGE"), std::string::npos) << second[1];
}

}  // namespace
