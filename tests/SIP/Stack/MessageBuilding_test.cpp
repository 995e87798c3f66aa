// Requests, responses and ACKs as the stack builds them.
#include <regex>
#include <utility>

#include "tests/SIP/Stack/StackFixture.h"

namespace stacktest {
namespace {

class MessageBuilding : public StackFixture {
 protected:
  // Call-ID and From tag are fixed by default, so two builds differ only in what the test varies.
  MessagePtr build(int method, uint32_t cseq = 1, const char* callId = "fixed-call-id", const char* fromTag = "ft") {
    return m_stack->createRequest(m_identity, method, cseq, SipUri("sip:bob@example.com"), callId, fromTag, nullptr);
  }
  std::string text(const MessagePtr& m) {
    aString out;
    m->toString(out);
    return out.c_str();
  }
};

// Passing null for the Call-ID and From tag makes the stack generate both, and the patterns pin
// down their shape. The branch starts with the z9hG4bK cookie that RFC 3261 requires, followed by
// 32 hex digits. The Call-ID is three hex fields and the local host.
TEST_F(MessageBuilding, BranchTagsAndCallIdHaveTheirForms) {
  MessagePtr m = m_stack->createRequest(m_identity, Method::MESSAGE, 1, SipUri("sip:bob@example.com"), nullptr,
                                        nullptr, nullptr);
  ASSERT_TRUE(m);
  EXPECT_TRUE(std::regex_match(m->getTopViaBranch().c_str(), std::regex("z9hG4bK[0-9a-f]{32}")));
  EXPECT_TRUE(std::regex_match(m->getCallID().c_str(), std::regex("[0-9a-f]{1,8}-[0-9a-f]{1,8}-[0-9a-f]{1,8}@10\\.0\\.0\\.1")));
  SipUri from(m->getFrom());
  aString tag;
  ASSERT_TRUE(from.getTag(tag));
  EXPECT_TRUE(std::regex_match(tag.c_str(), std::regex("[0-9a-f]{2,16}-[0-9a-f]{1,8}\\.0")));
  EXPECT_EQ(std::string(m->getCSeq().c_str()), "1 MESSAGE");
  EXPECT_EQ(std::string(m->getHeader("Max-Forwards").c_str()), "70");
  EXPECT_FALSE(m->hasContact());  // MESSAGE and PUBLISH carry no Contact
  // The Call-ID's second field is fixed per stack.
  MessagePtr second = m_stack->createRequest(m_identity, Method::MESSAGE, 1, SipUri("sip:bob@example.com"), nullptr,
                                             nullptr, nullptr);
  auto field = [](const MessagePtr& msg) {
    std::string id = msg->getCallID().c_str();
    return id.substr(id.find('-') + 1, id.find('-', id.find('-') + 1) - id.find('-') - 1);
  };
  EXPECT_EQ(field(m), field(second));
  EXPECT_NE(std::string(m->getCallID().c_str()), std::string(second->getCallID().c_str()));
}

// The branch is computed from the request's fields and has no random part. Equal input gives an
// equal branch, and a CSeq of 8 instead of 7 is enough to change it.
TEST_F(MessageBuilding, BranchFollowsItsInputs) {
  const std::string a = build(Method::OPTIONS, 7)->getTopViaBranch().c_str();
  const std::string b = build(Method::OPTIONS, 7)->getTopViaBranch().c_str();
  const std::string c = build(Method::OPTIONS, 8)->getTopViaBranch().c_str();
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
}

TEST_F(MessageBuilding, HeadersByMethod) {
  // The access network info has to be set first, otherwise its absence from ACK and CANCEL below
  // would prove nothing.
  m_stack->setAccessNetworkInfo("3GPP-E-UTRAN-FDD; utran-cell-id-3gpp=2620100000001");
  MessagePtr reg = build(Method::REGISTER);
  EXPECT_TRUE(reg->hasContact());
  EXPECT_FALSE(reg->hasHeader("P-Preferred-Identity"));
  EXPECT_TRUE(reg->hasHeader("P-Access-Network-Info"));
  MessagePtr invite = build(Method::INVITE);
  EXPECT_TRUE(invite->hasHeader("P-Preferred-Identity"));
  EXPECT_TRUE(invite->hasContact());
  for (int method : {Method::ACK, Method::CANCEL}) {
    MessagePtr m = build(method);
    EXPECT_FALSE(m->hasHeader("P-Access-Network-Info")) << method;
  }
  EXPECT_FALSE(build(Method::PUBLISH)->hasContact());
  // With "Stack.PPI" 0 only an identity with two associated URIs sends it.
  SAL::ConfigurationStore::setInt("Stack.PPI", 0);
  EXPECT_FALSE(build(Method::INVITE)->hasHeader("P-Preferred-Identity"));
  // The tel URI joins the identity's own one, which makes the two associated URIs that bring the
  // header back. PRACK goes without it even then.
  m_identity->addIdentity(SipUri("tel:+15551234"));
  EXPECT_TRUE(build(Method::INVITE)->hasHeader("P-Preferred-Identity"));
  EXPECT_FALSE(build(Method::PRACK)->hasHeader("P-Preferred-Identity"));
}

// While the current access is Wi-Fi, requests also name the last cellular one. A second Wi-Fi
// value does not displace the remembered cell=1, and on return to cellular the header disappears,
// since the current access then says it all.
TEST_F(MessageBuilding, LastAccessNetworkInfoFollowsWifi) {
  SAL::ConfigurationStore::setInt("Client.PLANI", 1);
  m_stack->setAccessNetworkInfo("3GPP-E-UTRAN-FDD; cell=1");
  EXPECT_FALSE(build(Method::INVITE)->hasHeader("P-Last-Access-Network-Info"));
  m_stack->setAccessNetworkInfo("IEEE-802.11; i-wlan-node-id=ffffffffffff");
  EXPECT_EQ(std::string(build(Method::INVITE)->getHeader("P-Last-Access-Network-Info").c_str()), "3GPP-E-UTRAN-FDD; cell=1");
  m_stack->setAccessNetworkInfo("IEEE-802.11; i-wlan-node-id=000000000000");
  EXPECT_EQ(std::string(build(Method::INVITE)->getHeader("P-Last-Access-Network-Info").c_str()), "3GPP-E-UTRAN-FDD; cell=1");
  m_stack->setAccessNetworkInfo("3GPP-E-UTRAN-FDD; cell=2");
  EXPECT_FALSE(build(Method::INVITE)->hasHeader("P-Last-Access-Network-Info"));
}

// A 100 gets a To tag even when none is passed, a 486 only when the caller gives one, and a given
// tag is used unchanged.
TEST_F(MessageBuilding, ResponseToTags) {
  MessagePtr request(
      "OPTIONS sip:alice@10.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK-1, SIP/2.0/UDP "
      "10.0.0.3:5070;branch=z9hG4bK-0\r\nFrom: <sip:bob@example.com>;tag=b\r\nTo: <sip:alice@example.com>\r\n"
      "Call-ID: r1\r\nCSeq: 4 OPTIONS\r\nContent-Length: 0\r\n\r\n",
      -1);
  ASSERT_TRUE(request);
  struct {
    int status;
    const char* tag;
    bool tagged;
  } cases[] = {{100, nullptr, true}, {486, nullptr, false}, {486, "abc", true}, {200, "xyz", true}};
  for (const auto& c : cases) {
    MessagePtr r = m_stack->createResponse(request, c.status, c.tag);
    ASSERT_TRUE(r);
    SipUri to(r->getHeader("To"));
    aString tag;
    EXPECT_EQ(to.getTag(tag), c.tagged) << c.status;
    if (c.tag) {
      EXPECT_EQ(std::string(tag.c_str()), c.tag);
    }
    // The request carries both Via values in one comma-separated line. They are counted separately
    // and must be copied in order, because the response is routed back along them.
    EXPECT_EQ(r->getHeaderCount("Via"), 2);
    EXPECT_EQ(std::string(r->getHeader("Via", 1).c_str()), "SIP/2.0/UDP 10.0.0.3:5070;branch=z9hG4bK-0");
  }
  MessagePtr cancel(
      "CANCEL sip:alice@10.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK-2\r\n"
      "From: <sip:bob@example.com>;tag=b\r\nTo: <sip:alice@example.com>\r\nCall-ID: r2\r\nCSeq: 1 CANCEL\r\n"
      "Content-Length: 0\r\n\r\n",
      -1);
  SipUri to(m_stack->createResponse(cancel, 200, nullptr)->getHeader("To"));
  aString tag;
  EXPECT_FALSE(to.getTag(tag));
  // A status outside the SIP range is not taken over: the result reads back as status 0.
  EXPECT_FALSE(m_stack->createResponse(cancel, 1000, nullptr)->getStatusCode() != 0);
}

// The copy stays in the same call but must not pass for a retransmission: CSeq 7 becomes 8 and the
// From tag is new, while the Call-ID, request URI, extra headers and body are kept.
TEST_F(MessageBuilding, RequestCopyTakesTheNextCSeqAndANewFromTag) {
  MessagePtr first = build(Method::MESSAGE, 7);
  first->setHeader("Content-Type", "text/plain");
  first->setHeader("X-Custom", "kept");
  first->SimpleMessage::setBody("hello", 5, true);
  MessagePtr copy = m_stack->createRequestCopy(first);
  ASSERT_TRUE(copy);
  EXPECT_EQ(std::string(copy->getCSeq().c_str()), "8 MESSAGE");
  EXPECT_EQ(std::string(copy->getCallID().c_str()), std::string(first->getCallID().c_str()));
  EXPECT_EQ(std::string(copy->getRequestUri().getUriText().c_str()), "sip:bob@example.com");
  aString t1, t2;
  SipUri(first->getFrom()).getTag(t1);
  SipUri(copy->getFrom()).getTag(t2);
  EXPECT_NE(std::string(t1.c_str()), std::string(t2.c_str()));
  EXPECT_EQ(std::string(copy->getHeader("X-Custom").c_str()), "kept");
  EXPECT_EQ(std::string(copy->getWireBody().c_str()), "hello");
}

TEST_F(MessageBuilding, AckGoesToContactFor2xxAndToTheAddressOtherwise) {
  MessagePtr invite = build(Method::INVITE);
  // The INVITE really goes out first, so the test can read back the Via, From and Call-ID that
  // were on the wire and build matching responses from them.
  ASSERT_TRUE(manager()->send(invite, m_listener.get(), nullptr));
  m_network->deliverAll();
  MessagePtr sent(m_received[0].bytes.c_str(), m_received[0].bytes.getLength());
  auto response = [&](int status) {
    aString text;
    text.format("SIP/2.0 %d X\r\nVia: %s\r\nFrom: %s\r\nTo: <sip:bob@example.com>;tag=bt\r\nCall-ID: %s\r\n"
                "CSeq: 1 INVITE\r\nContact: <sip:bob@10.0.0.5:5062>\r\nContent-Length: 0\r\n\r\n",
                status, sent->getHeader("Via").c_str(), sent->getFrom().c_str(), sent->getCallID().c_str());
    MessagePtr r(text.c_str(), text.getLength());
    // A message parsed from text belongs to no identity, so it is set before createAck is given
    // the response.
    r->setIdentity(m_identity);
    return r;
  };
  MessagePtr ack2xx = m_stack->createAck(response(200));
  ASSERT_TRUE(ack2xx);
  EXPECT_EQ(std::string(ack2xx->getRequestUri().getUriText().c_str()), "sip:bob@10.0.0.5:5062");
  EXPECT_EQ(std::string(ack2xx->getTopViaBranch().c_str()), std::string(sent->getTopViaBranch().c_str()));
  EXPECT_EQ(std::string(ack2xx->getCSeq().c_str()), "1 ACK");
  MessagePtr ack486 = m_stack->createAck(response(486));
  ASSERT_TRUE(ack486);
  EXPECT_EQ(std::string(ack486->getRequestUri().getUriText().c_str()), "sip:bob@example.com");
}

// Three responses are previewed and one event is expected. The 403 to OPTIONS without a Warning
// raises event 1; the same 403 to REGISTER does not, nor does the one to OPTIONS once it has a
// Warning. Had the second addStackListener counted, the event would appear twice.
TEST_F(MessageBuilding, ForbiddenWithoutWarningRaisesStackEventOne) {
  class Events : public StackEventListener {
   public:
    void onStackEvent(int event) override { events.push_back(event); }
    std::vector<int> events;
  };
  SAL::SmartPtr<Events> events;
  events.attach(new Events);
  m_stack->addStackListener(events.get());
  m_stack->addStackListener(events.get());  // once only
  MessagePtr options = build(Method::OPTIONS);
  MessagePtr reg = build(Method::REGISTER);
  MessagePtr forbidden = MessagePtr::createResponse(403);
  // It starts as true so that the preview is seen to clear it.
  bool retry = true;
  m_stack->previewResponse(forbidden, options, retry);
  EXPECT_FALSE(retry);
  m_stack->previewResponse(forbidden, reg, retry);
  forbidden->setHeader("Warning", "399 x \"no\"");
  m_stack->previewResponse(forbidden, options, retry);
  EXPECT_EQ(events->events, (std::vector<int>{1}));
  m_stack->removeStackListener(events.get());
}

// The Contact grows with the settings: first the bare address, although an instance id is already
// set, then the identity's instance id in quotes and angle brackets, and finally the URN built
// from the stored IMEI in its place, with the host repeated as an ip parameter.
TEST_F(MessageBuilding, RegisterContactCarriesTheInstance) {
  m_identity->setInstanceId("urn:uuid:f81d4fae-7dec-11d0-a765-00a0c91e6bf6");
  EXPECT_EQ(std::string(m_stack->getRegisterContact(m_identity).getNameAddrText().c_str()),
            "<sip:alice@10.0.0.1:5060>");
  SAL::ConfigurationStore::setInt("Stack.SipInstance", 1);
  EXPECT_EQ(std::string(m_stack->getRegisterContact(m_identity).getNameAddrText().c_str()),
            "<sip:alice@10.0.0.1:5060>;+sip.instance=\"<urn:uuid:f81d4fae-7dec-11d0-a765-00a0c91e6bf6>\"");
  SAL::ConfigurationStore::setInt("Stack.Zennet.Contact", 1);
  m_identity->storeImeiSv("490154203237518", "5");
  EXPECT_EQ(std::string(m_stack->getRegisterContact(m_identity).getNameAddrText().c_str()),
            "<sip:alice@10.0.0.1:5060>;+sip.instance=\"<urn:gsma:imei:49015420-323751-0;svn=05>\";ip=10.0.0.1");
  // Every other request's Contact: the identity's contact URI on this host.
  EXPECT_EQ(std::string(m_stack->getContact(m_identity).getUriText().c_str()), "sip:alice@10.0.0.1:5060");
}

// A caller that hands the stack its own From, To and request URI
// (createRequestTaking) gets the request it would get from copies of them,
// byte for byte: tags, the branch (made from the URIs without their tags)
// and the Contact.
TEST_F(MessageBuilding, RequestTakingItsAddressesIsTheRequestFromCopies) {
  struct Case {
    const char* from;  // nullptr: an invalid (empty) URI
    const char* to;
    const char* toTag;
  };
  // The cases cover display names, URI and header parameters, addresses that already carry a tag
  // while another is passed in, an empty tag, and either or both addresses invalid.
  const Case cases[] = {
      {"<sip:alice@example.com>", "<sip:bob@example.com>", "tt"},
      {"\"Alice A.\" <sip:alice@example.com;user=phone>;x=1", "Bob <sip:bob@example.com:5070>;y", ""},
      {"<sip:alice@example.com>;tag=old", "<sip:bob@example.com>;tag=old", "new"},
      {nullptr, "<sip:bob@example.com>", "tt"},
      {"<sip:alice@example.com>", nullptr, "tt"},
      {nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    for (int method : {Method::INVITE, Method::BYE, Method::MESSAGE, Method::CANCEL}) {
      const Uri from = c.from ? Uri(c.from) : Uri();
      const Uri to = c.to ? Uri(c.to) : Uri();
      const SipUri target("sip:bob@192.0.2.5:5070;transport=udp");
      MessagePtr copied = m_stack->createRequest(m_identity, from, to, method, 9, target, "call-1", "ft", c.toTag);
      // The taking call may empty what it is given, so it gets its own copies and each method
      // starts from intact addresses. Since CSeq, Call-ID and From tag are the same in both calls,
      // the two texts can be compared whole.
      Uri ownFrom(from), ownTo(to), ownTarget(target);
      MessagePtr taken = m_stack->createRequestTaking(m_identity, std::move(ownFrom), std::move(ownTo), method, 9,
                                                      std::move(ownTarget), "call-1", "ft", c.toTag);
      ASSERT_TRUE(copied && taken);
      EXPECT_EQ(text(copied), text(taken)) << (c.from ? c.from : "-") << " / " << (c.to ? c.to : "-") << " " << method;
    }
  }
}

// Method numbers 0 to 13 are each built, written out and parsed again. This catches a method whose
// request the stack can produce but its own parser would refuse.
TEST_F(MessageBuilding, BuiltRequestsParseBack) {
  for (int method = 0; method < 14; ++method) {
    MessagePtr m = build(method);
    ASSERT_TRUE(m) << method;
    const std::string wire = text(m);
    MessagePtr parsed(wire.c_str(), int(wire.size()));
    ASSERT_TRUE(parsed) << wire;
    EXPECT_TRUE(parsed->isValid()) << wire;
  }
}

}  // namespace
}  // namespace stacktest
