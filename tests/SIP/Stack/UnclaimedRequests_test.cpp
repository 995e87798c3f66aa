// Matching of received messages and the answers to requests nobody takes.
#include "SIP/Stack/Transaction.h"
#include "tests/SIP/Stack/StackFixture.h"

namespace stacktest {
namespace {

// The fields a retransmission is matched by are all arguments or constants, so calling it twice
// with the same arguments gives the same bytes. Any text in extra goes in just before
// Content-Length and must end with its own CRLF, or the two header lines would run together. The
// To header carries no tag, so each request comes from outside any dialog.
std::string request(const char* method, const char* branch, const char* callId, const char* extra = "") {
  std::string text = std::string(method) + " sip:alice@10.0.0.1:5060 SIP/2.0\r\n" +
                     "Via: SIP/2.0/UDP 10.0.0.2:5060;branch=" + branch + "\r\n" +
                     "From: <sip:bob@example.com>;tag=b1\r\nTo: <sip:alice@example.com>\r\n" + "Call-ID: " + callId +
                     "\r\nCSeq: 1 " + method + "\r\nMax-Forwards: 70\r\n" + extra + "Content-Length: 0\r\n\r\n";
  return text;
}

class UnclaimedRequests : public StackFixture {
 protected:
  // Parses the newest captured packet again and reads its status. 0 means nothing was received and
  // -2 means the bytes did not parse as a message, so a missing answer and an unreadable one fail
  // differently.
  int lastStatus() {
    if (m_received.empty()) return 0;
    MessagePtr m(m_received.back().bytes.c_str(), m_received.back().bytes.getLength());
    return m ? m->getStatusCode() : -2;
  }
};

// One row of the method table. The branch matters as much as the method: MESSAGE with the z9hG4bK
// cookie expects 405, and with "nocookie-1" it expects 481.
struct Case {
  const char* method;
  const char* branch;
  int expected;  // 0: no answer; 501 for a method outside the table
};

TEST_F(UnclaimedRequests, AnsweredByMethod) {
  // ACK expects silence with or without the cookie, since SIP never answers an ACK. FOO and foo
  // both expect 501, so changing the case does not turn an unknown method into a known one.
  const Case cases[] = {
      {"BYE", "z9hG4bK-bye1", 481},     {"CANCEL", "z9hG4bK-c1", 481},   {"NOTIFY", "z9hG4bK-n1", 481},
      {"UPDATE", "z9hG4bK-u1", 481},    {"OPTIONS", "z9hG4bK-o1", 405},  {"MESSAGE", "z9hG4bK-m1", 405},
      {"INFO", "z9hG4bK-i1", 405},      {"ACK", "z9hG4bK-a1", 0},        {"MESSAGE", "nocookie-1", 481},
      {"ACK", "nocookie-2", 0},        {"FOO", "z9hG4bK-f1", 501},      {"foo", "z9hG4bK-f2", 501},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.branch);
    // Without this the count of one below would include answers left from earlier rows.
    m_received.clear();
    // Each row gets its own Call-ID, "unknown-1" for BYE and so on, so the check below ties an
    // answer to its own request.
    const std::string callId = "unknown-" + std::to_string(++n);
    inject(request(c.method, c.branch, callId.c_str()), m_proxyAddress);
    if (c.expected == 0) {
      EXPECT_TRUE(m_received.empty());
      // The checks below read m_received[0], which does not exist when no answer is expected.
      continue;
    }
    // Has to be an ASSERT: it leaves the test before the first element of an empty list is read.
    ASSERT_EQ(m_received.size(), 1u);
    EXPECT_EQ(lastStatus(), c.expected);
    MessagePtr answer(m_received[0].bytes.c_str(), m_received[0].bytes.getLength());
    EXPECT_EQ(std::string(answer->getCallID().c_str()), callId);
    EXPECT_EQ(std::string(answer->getTopViaBranch().c_str()), c.branch);
    // A 405 names what is supported (RFC 3261 8.2.1), not the method refused.
    const std::string allow = answer->getHeader("Allow").c_str();
    // For the OPTIONS row, Allow must contain INVITE and must not contain OPTIONS anywhere in its
    // text.
    if (c.expected == 405) {
      EXPECT_NE(allow.find("INVITE"), std::string::npos) << allow;
      EXPECT_EQ(allow.find(c.method), std::string::npos) << allow;
    }
  }
}

// The handler's call count shows who gave the second answer. Two identical requests produce two
// packets but only one call, so the repeat was answered from the transaction and not by the
// handler.
TEST_F(UnclaimedRequests, RetransmittedMessageGetsTheSameAnswerAgain) {
  // A server transaction whose handler answered 200 resends it for a retransmission.
  class Answering : public TransactionHandler {
   public:
    explicit Answering(SIPStack* stack) : m_stack(stack) {}
    // Returning true takes the request. Here that is the result of the send, so a failed send
    // leaves the request unclaimed.
    bool onTransactionStart(MessagePtr& request, SAL::SmartPtr<Transaction>& t) override {
      (void)t;
      ++calls;
      MessagePtr ok = m_stack->createResponse(request, 200, nullptr);
      return m_stack->getTransactionManager()->send(ok, nullptr, nullptr);
    }
    int calls = 0;
    // A plain pointer that holds no reference; the fixture's stack has to outlive the handler.
    SIPStack* m_stack;
  };
  SAL::SmartPtr<Answering> handler;
  handler.attach(new Answering(m_stack.get()));
  // With false the handler is asked in order of registration; true would put it ahead of the
  // earlier ones.
  manager()->addTransactionHandler(handler.get(), false);
  const std::string message = request("MESSAGE", "z9hG4bK-retr", "retr-1");
  inject(message, m_proxyAddress);
  inject(message, m_proxyAddress);
  EXPECT_EQ(handler->calls, 1);
  ASSERT_EQ(m_received.size(), 2u);
  EXPECT_EQ(lastStatus(), 200);
  manager()->removeTransactionHandler(handler.get());
}

// A final response sent on a server transaction without listener is kept
// as its text, and a retransmission gets the same bytes again; a second
// final response replaces the kept one; a transaction with a listener keeps
// the response itself.
TEST_F(UnclaimedRequests, FinalResponseKeptForRetransmissions) {
  // The flags are changed between rows while the handler stays registered, so one object covers
  // all three ways of answering.
  class Answering : public TransactionHandler {
   public:
    explicit Answering(SIPStack* stack) : m_stack(stack) {}
    bool onTransactionStart(MessagePtr& request, SAL::SmartPtr<Transaction>& t) override {
      // Set before the response goes out, because having a listener or not decides the form in
      // which the response is kept.
      if (withListener) t->setListener(listener.get());
      MessagePtr ok = m_stack->createResponse(request, 202, nullptr);
      if (!m_stack->getTransactionManager()->send(ok, nullptr, nullptr)) return false;
      // With twice set, a 202 and then a 200 go out for the same request, which is why that row
      // counts two packets from one delivery.
      if (!twice) return true;
      MessagePtr again = m_stack->createResponse(request, 200, nullptr);
      return m_stack->getTransactionManager()->send(again, nullptr, nullptr);
    }
    // Does nothing by itself; its presence on the transaction is what the third row tests.
    class Listener : public TransactionListener {
     public:
      bool onTransactionResponse(MessagePtr&, MessagePtr&, SAL::SmartPtr<Transaction>&) override { return true; }
      void onTransactionTimeout(MessagePtr&, int) override {}
    };
    SAL::SmartPtr<Listener> listener;
    bool twice = false;
    bool withListener = false;
    SIPStack* m_stack;
  };
  SAL::SmartPtr<Answering> handler;
  handler.attach(new Answering(m_stack.get()));
  handler->listener.attach(new Answering::Listener);
  manager()->addTransactionHandler(handler.get(), false);
  // sent is the number of packets from the first delivery, and status is what the retransmission
  // must bring. In the second row packets 0 and 1 are the 202 and the 200, and packet 2 must be
  // the 200 again.
  struct Case {
    bool twice, withListener;
    int sent, status;
  } cases[] = {{false, false, 1, 202}, {true, false, 2, 200}, {false, true, 1, 202}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    handler->twice = c.twice;
    handler->withListener = c.withListener;
    m_received.clear();
    // A new branch for each row keeps its request from matching the transaction of the row before,
    // and lets the lookup below find exactly this one.
    const std::string branch = "z9hG4bK-kept" + std::to_string(++n);
    const std::string message = request("MESSAGE", branch.c_str(), ("kept-" + std::to_string(n)).c_str());
    inject(message, m_proxyAddress);
    ASSERT_EQ(m_received.size(), size_t(c.sent));
    inject(message, m_proxyAddress);
    ASSERT_EQ(m_received.size(), size_t(c.sent + 1));
    EXPECT_EQ(lastStatus(), c.status);
    // Index sent - 1 is the last response of the first delivery. Comparing the whole text shows
    // that the response was repeated and not built anew with other header values.
    EXPECT_EQ(std::string(m_received.back().bytes.c_str()), std::string(m_received[c.sent - 1].bytes.c_str()));
    SAL::SmartPtr<Transaction> t = manager()->getTransaction(aString(branch.c_str()), Transaction::SERVER);
    ASSERT_TRUE(t);
    auto* impl = dynamic_cast<TransactionImpl*>(t.get());
    ASSERT_NE(impl, nullptr);
    // The two forms exclude each other: a compact transaction has no response object to return,
    // while one with a listener still has it.
    EXPECT_EQ(impl->isCompact(), !c.withListener);
    EXPECT_EQ(bool(t->getResponse()), c.withListener);
    EXPECT_EQ(t->getState(), int(Transaction::COMPLETED));
    // The transaction can still be found in the manager, so it is detached from the listener that
    // belongs to this test's handler.
    if (c.withListener) t->setListener(nullptr);
  }
  manager()->removeTransactionHandler(handler.get());
}

// The third handler is added last but with true, so it is asked first. It takes the request, and
// the other two are not asked at all.
TEST_F(UnclaimedRequests, FirstHandlerIsAskedBeforeEarlierOnes) {
  class Recording : public TransactionHandler {
   public:
    // Keeps a reference to the test's vector, so all three handlers write into one common order.
    Recording(std::vector<int>& order, int id, bool take) : m_order(order), m_id(id), m_take(take) {}
    bool onTransactionStart(MessagePtr& request, SAL::SmartPtr<Transaction>& t) override {
      (void)request;
      (void)t;
      m_order.push_back(m_id);
      return m_take;
    }
    std::vector<int>& m_order;
    int m_id;
    bool m_take;
  };
  std::vector<int> order;
  SAL::SmartPtr<Recording> a, b, c;
  a.attach(new Recording(order, 1, false));
  b.attach(new Recording(order, 2, false));
  c.attach(new Recording(order, 3, true));
  manager()->addTransactionHandler(a.get(), false);
  manager()->addTransactionHandler(b.get(), false);
  manager()->addTransactionHandler(c.get(), true);
  inject(request("OPTIONS", "z9hG4bK-order", "order-1"), m_proxyAddress);
  EXPECT_EQ(order, (std::vector<int>{3}));
  manager()->removeTransactionHandler(c.get());
  order.clear();
  // A new branch and Call-ID make this a fresh request and not a repeat of the one already taken.
  // Both remaining handlers refuse it, so it ends in the 405 for unclaimed OPTIONS.
  inject(request("OPTIONS", "z9hG4bK-order2", "order-2"), m_proxyAddress);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(lastStatus(), 405);
  manager()->removeTransactionHandler(a.get());
  manager()->removeTransactionHandler(b.get());
}

// The same kind of BYE is sent from a source that is no proxy, from one that has been added as a
// proxy, and from an unlisted one with the check switched off. Only the first is met with silence.
TEST_F(UnclaimedRequests, SourcesOutsideTheProxyListAreDropped) {
  inject(request("BYE", "z9hG4bK-x1", "stranger-1"), SAL::Host("10.0.0.9", 5060));
  EXPECT_TRUE(m_received.empty());
  // Every configured proxy of the kind counts, not only the current one.
  m_stack->addProxy(SipUri("sip:10.0.0.2:5060"), 0);
  m_stack->addProxy(SipUri("sip:10.0.0.9:5060"), 0);
  // Packets sent to this address are added to the fixture's list, so lastStatus() sees them too.
  m_network->attachPeer(SAL::Host("10.0.0.9", 5060), [this](const LoopbackNetwork::Packet& p) { m_received.push_back(p); });
  inject(request("BYE", "z9hG4bK-x2", "stranger-2"), SAL::Host("10.0.0.9", 5060));
  EXPECT_EQ(lastStatus(), 481);
  // Switched off, any source is heard.
  m_received.clear();
  SAL::ConfigurationStore::setInt("Client.VerifyTransportEndpoint", 0);
  m_network->attachPeer(SAL::Host("10.0.0.7", 5060), [this](const LoopbackNetwork::Packet& p) { m_received.push_back(p); });
  inject(request("BYE", "z9hG4bK-x3", "stranger-3"), SAL::Host("10.0.0.7", 5060));
  EXPECT_EQ(lastStatus(), 481);
}

// The request comes from the proxy's address and names UDP in its Via. In the method table such a
// BYE gets 481; here the transport type alone makes it vanish without an answer.
TEST_F(UnclaimedRequests, UnsecuredRequestDroppedWhileTlsIsTheDefault) {
  manager()->setTransportType(2);
  inject(request("BYE", "z9hG4bK-t1", "tls-1"), m_proxyAddress);
  EXPECT_TRUE(m_received.empty());
}

// PRACK stays silent in both forms, unlike the other unclaimed methods, which get 481 or 405. The
// second request has its own branch and Call-ID, so it cannot pass for a retransmission of the
// first.
TEST_F(UnclaimedRequests, PrackWithoutRAckIsNotOfferedNorAnswered) {
  inject(request("PRACK", "z9hG4bK-p1", "prack-1"), m_proxyAddress);
  EXPECT_TRUE(m_received.empty());
  // Unknown Call-ID: offered, and when nobody takes it, not answered.
  inject(request("PRACK", "z9hG4bK-p2", "prack-2", "RAck: 1 1 INVITE\r\n"), m_proxyAddress);
  EXPECT_TRUE(m_received.empty());
}

// No INVITE with this branch was sent, so the 486 matches no client transaction. It must still be
// acknowledged once, because a peer repeats a final INVITE response until the ACK arrives.
TEST_F(UnclaimedRequests, StrayInviteFailureIsAcknowledged) {
  const std::string text =
      "SIP/2.0 486 Busy\r\nVia: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK-stray\r\n"
      "From: <sip:alice@example.com>;tag=a1\r\nTo: <sip:bob@example.com>;tag=b2\r\nCall-ID: stray-1\r\n"
      "CSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n";
  inject(text, m_proxyAddress);
  EXPECT_EQ(sendTimes("ACK ").size(), 1u);
}

TEST_F(UnclaimedRequests, DialogOfAnUnclaimedInviteIsNotKept) {
  // No dialog handler takes the INVITE: it is answered 405 and the dialog
  // made for it is gone again.
  inject(request("INVITE", "z9hG4bK-inv1", "nobody-1", "Contact: <sip:bob@10.0.0.2>\r\n"), m_proxyAddress);
  EXPECT_EQ(lastStatus(), 405);
  // The INVITE's Call-ID is the lookup key; a dialog left behind after the refusal would be found
  // here.
  EXPECT_FALSE(m_stack->getDialogManager()->getDialog("nobody-1"));
}

}  // namespace
}  // namespace stacktest
