// Retransmission schedules and time-outs of client transactions, to the
// millisecond on the virtual clock.
#include <set>

#include "SIP/Stack/Transaction.h"
#include "SIP/Stack/TransactionManager.h"
#include "tests/SIP/Stack/StackFixture.h"

namespace stacktest {
namespace {

// Sends requests through the transaction manager to a peer on a loopback network and compares the
// exact virtual times of every send and time-out with the expected schedule. A test sends, lets
// runUntil move the clock, then reads what the peer got from m_received or sendTimes and what the
// application was told from m_listener. Answers are built from a packet the peer really received
// and injected as if they came from the proxy. The times count from the start of the test, and the
// clock is not reset between sends in one test.
class TransactionTimers : public StackFixture {
 protected:
  MessagePtr request(int method, uint32_t cseq = 1) {
    return m_stack->createRequest(m_identity, method, cseq, SipUri("sip:bob@example.com"), nullptr, nullptr, nullptr);
  }
  // Collects the distinct top Via branches of the received packets that begin with the given text.
  // The set drops duplicates, so a size of 1 means that every send carried the same branch and
  // belongs to one transaction.
  std::set<std::string> branches(const char* start) {
    std::set<std::string> result;
    for (const auto& p : m_received) {
      // rfind with position 0 can match only at the very start, so this is a prefix test: a method
      // name inside a header, such as in CSeq, does not count.
      if (std::string(p.bytes.c_str()).rfind(start, 0) != 0) continue;
      MessagePtr m(p.bytes.c_str(), p.bytes.getLength());
      result.insert(m->getTopViaBranch().c_str());
    }
    return result;
  }
};

// The gaps are 500, 1000, 2000 and 4000 ms, then stay at 4000, which gives 0, 500, 1500, 3500,
// 7500, 11500 and so on. The last send at 31500 would be followed by one at 35500, but the
// transaction ends at 64 times T1, 32000 ms.
TEST_F(TransactionTimers, InviteToSilentPeerDoublesUpToT2AndTimesOutAt32s) {
  int error = -1;
  ASSERT_TRUE(manager()->send(request(Method::INVITE), m_listener.get(), &error));
  EXPECT_EQ(error, 0);
  runUntil(40000);
  const std::vector<int64_t> expected = {0, 500, 1500, 3500, 7500, 11500, 15500, 19500, 23500, 27500, 31500};
  EXPECT_EQ(sendTimes("INVITE"), expected);
  EXPECT_EQ(branches("INVITE").size(), 1u);
  ASSERT_EQ(m_listener->timeouts.size(), 1u);  // TIMEOUT and TIMER_B report once
  EXPECT_EQ(m_listener->timeouts[0], 32000);
}

// With the default settings a MESSAGE does not start at T1: the gap is 4000 ms from the first
// retransmission on. The send that would fall on 32000 is missing because the time-out is due at
// that same moment.
TEST_F(TransactionTimers, MessageRetransmittedEveryT2UntilTimeout) {
  ASSERT_TRUE(manager()->send(request(Method::MESSAGE), m_listener.get(), nullptr));
  runUntil(40000);
  const std::vector<int64_t> expected = {0, 4000, 8000, 12000, 16000, 20000, 24000, 28000};
  EXPECT_EQ(sendTimes("MESSAGE"), expected);
  ASSERT_EQ(m_listener->timeouts.size(), 1u);
  EXPECT_EQ(m_listener->timeouts[0], 32000);
}

TEST_F(TransactionTimers, RetransmissionsRepeatTheFirstSendWithItsServiceRoute) {
  // The identity's Service-Route goes into an initial request once: each
  // retransmission is the first send again, not one more copy of the route.
  SAL::Array<aString> routes;
  routes.add("<sip:10.0.0.2:5060;lr>");
  routes.add("<sip:scscf.example.com;lr>");
  m_identity->setServiceRoutes(routes);
  int64_t until = 0;
  // The second pass starts at 9000 on the same clock, so until grows instead of being set again.
  // MESSAGE gives sends at 0, 4000 and 8000; INVITE gives them at 9000, 9500, 10500, 12500 and
  // 16500.
  for (const int method : {Method::MESSAGE, Method::INVITE}) {
    SCOPED_TRACE(Method::getName(method).c_str());
    m_received.clear();
    ASSERT_TRUE(manager()->send(request(method), m_listener.get(), nullptr));
    until += 9000;  // three sends or more, well inside the time-out
    runUntil(until);
    std::vector<std::string> sends;
    const std::string start = std::string(Method::getName(method).c_str()) + " ";
    // The MESSAGE of the first pass is still unanswered and goes on being sent during the INVITE
    // pass, so the packets must be picked by method before they are compared.
    for (const auto& p : m_received)
      if (std::string(p.bytes.c_str()).rfind(start, 0) == 0) sends.push_back(p.bytes.c_str());
    ASSERT_GE(sends.size(), 3u);
    MessagePtr first(sends[0].c_str(), int(sends[0].size()));
    // Two routes were set and two Route headers are expected; a retransmission that added the
    // route again would differ from the first send in the byte comparison below.
    EXPECT_EQ(first->getHeaderCount("Route"), 2);
    for (size_t i = 1; i < sends.size(); ++i) EXPECT_EQ(sends[i], sends[0]) << "send " << i;
  }
}

// Without the rule the gap keeps doubling past 4000: 8000 leads from 7500 to 15500, and 16000
// leads to 31500. The next send would be due at 63500, long after the time-out at 32000.
TEST_F(TransactionTimers, MessageDoublesWithoutCeilingWhenRcsRuleIsOff) {
  SAL::ConfigurationStore::setInt("RCSe.ID_4_12", 0);
  ASSERT_TRUE(manager()->send(request(Method::MESSAGE), m_listener.get(), nullptr));
  runUntil(40000);
  const std::vector<int64_t> expected = {0, 500, 1500, 3500, 7500, 15500, 31500};
  EXPECT_EQ(sendTimes("MESSAGE"), expected);
  ASSERT_EQ(m_listener->timeouts.size(), 1u);
  EXPECT_EQ(m_listener->timeouts[0], 32000);
}

// T1 of 100 and T2 of 800 give gaps of 100, 200, 400 and 800, then 800 each time. The time-out
// follows T1 alone: 64 times 100 is 6400.
TEST_F(TransactionTimers, ScaledTimersFollowT1AndT2) {
  SAL::ConfigurationStore::setInt("SIP.Transport.T1", 100);
  SAL::ConfigurationStore::setInt("SIP.Transport.T2", 800);
  ASSERT_TRUE(manager()->send(request(Method::INVITE), m_listener.get(), nullptr));
  runUntil(8000);
  const std::vector<int64_t> expected = {0, 100, 300, 700, 1500, 2300, 3100, 3900, 4700, 5500, 6300};
  EXPECT_EQ(sendTimes("INVITE"), expected);
  ASSERT_EQ(m_listener->timeouts.size(), 1u);
  EXPECT_EQ(m_listener->timeouts[0], 6400);
}

// Builds an answer that the manager can match to its transaction: Via, with its branch, and CSeq
// are copied from the received request. The text in extra goes in as whole header lines, so each
// one must end with its own CRLF.
std::string responseTo(const LoopbackNetwork::Packet& p, int status, const char* extra = "") {
  MessagePtr req(p.bytes.c_str(), p.bytes.getLength());
  Via via;
  req->getTopVia(via);
  std::string text = "SIP/2.0 " + std::to_string(status) + " X\r\nVia: " + via.getText().c_str() +
                     "\r\nFrom: " + req->getFrom().c_str() + "\r\nTo: " + req->getHeader("To").c_str() +
                     ";tag=peer\r\nCall-ID: " + req->getCallID().c_str() + "\r\nCSeq: " + req->getCSeq().c_str() +
                     "\r\n" + extra + "Content-Length: 0\r\n\r\n";
  return text;
}

// By 600 the INVITE has gone out at 0 and 500. The 100 stops the send due at 1500 but leaves the
// transaction open, so the 486 injected at 20000 still finds it and reaches the listener.
TEST_F(TransactionTimers, ProvisionalStopsInviteRetransmissionsAndFinalReachesListener) {
  ASSERT_TRUE(manager()->send(request(Method::INVITE), m_listener.get(), nullptr));
  runUntil(600);
  ASSERT_EQ(m_received.size(), 2u);
  inject(responseTo(m_received[0], 100), m_proxyAddress);
  runUntil(20000);
  EXPECT_EQ(sendTimes("INVITE").size(), 2u);  // 0 and 500 only
  EXPECT_TRUE(m_listener->timeouts.empty());
  inject(responseTo(m_received[0], 486), m_proxyAddress);
  ASSERT_EQ(m_listener->responses, (std::vector<int>{100, 486}));
  // The manager does not ACK a non-2xx the listener is told of; the listener does.
  EXPECT_TRUE(sendTimes("ACK").empty());
}

// The 200 arrives at time 0, so the transaction is due to go at 5000; the checks at 4990 and 5010
// bracket that moment. Until then it stays findable and absorbs repeated answers.
TEST_F(TransactionTimers, NonInviteFinalResponseEndsTransactionFiveSecondsLater) {
  ASSERT_TRUE(manager()->send(request(Method::MESSAGE), m_listener.get(), nullptr));
  m_network->deliverAll();
  ASSERT_EQ(m_received.size(), 1u);
  const std::string ok = responseTo(m_received[0], 200);
  inject(ok, m_proxyAddress);
  EXPECT_EQ(m_listener->responses, (std::vector<int>{200}));
  MessagePtr sent(m_received[0].bytes.c_str(), m_received[0].bytes.getLength());
  const aString branch = sent->getTopViaBranch();
  runUntil(4990);
  EXPECT_TRUE(manager()->getTransaction(branch, Transaction::CLIENT));
  inject(ok, m_proxyAddress);  // a retransmitted 200 is not told again
  EXPECT_EQ(m_listener->responses.size(), 1u);
  runUntil(5010);
  EXPECT_FALSE(manager()->getTransaction(branch, Transaction::CLIENT));
  EXPECT_EQ(sendTimes("MESSAGE").size(), 1u);
}

TEST_F(TransactionTimers, ProvisionalAfterTheFinalResponseSendsNothingMore) {
  // The final answer ends the retransmissions; a 100 Trying overtaken by it
  // (reordered, or retransmitted by the peer) must not start them again.
  ASSERT_TRUE(manager()->send(request(Method::MESSAGE), m_listener.get(), nullptr));
  m_network->deliverAll();
  ASSERT_EQ(m_received.size(), 1u);
  inject(responseTo(m_received[0], 200), m_proxyAddress);
  inject(responseTo(m_received[0], 100), m_proxyAddress);
  runUntil(20000);
  EXPECT_EQ(sendTimes("MESSAGE"), (std::vector<int64_t>{0}));
  // The late 100 is not passed to the listener either; the 200 remains the only response it is
  // told of.
  EXPECT_EQ(m_listener->responses, (std::vector<int>{200}));
  EXPECT_TRUE(m_listener->timeouts.empty());
}

TEST_F(TransactionTimers, AnEndedTransactionArmsNoTimer) {
  // A response handled on the socket thread while the transaction is taken
  // away on another would arm its time-out after the removal cancelled the
  // timers: the transaction, and with it the stack, would be held until then.
  ASSERT_TRUE(manager()->send(request(Method::INVITE), m_listener.get(), nullptr));
  m_network->deliverAll();
  ASSERT_EQ(m_received.size(), 1u);
  MessagePtr sent(m_received[0].bytes.c_str(), m_received[0].bytes.getLength());
  auto* impl = dynamic_cast<TransactionManagerImpl*>(manager().get());
  ASSERT_NE(impl, nullptr);
  // This reference keeps the object alive after the manager has let it go, so that setTimer can
  // still be called on it as a late thread would.
  SAL::SmartPtr<TransactionImpl> transaction = impl->getTransactionImpl(sent->getTopViaBranch(), Transaction::CLIENT);
  ASSERT_TRUE(transaction);
  // 300000 lies far beyond the 40000 run below, so that timer could not show itself by firing.
  // This is why the tokens are asked directly whether they are armed.
  transaction->setTimer(300000, transaction->getTimeoutToken());
  EXPECT_TRUE(transaction->getTimeoutToken().isArmed());
  ASSERT_TRUE(manager()->cancel(SAL::SmartPtr<Transaction>(transaction.get())));
  EXPECT_FALSE(transaction->getTimeoutToken().isArmed());
  transaction->setTimer(300000, transaction->getTimeoutToken());
  transaction->setTimer(500, transaction->getRetransmitToken());
  EXPECT_FALSE(transaction->getTimeoutToken().isArmed());
  EXPECT_FALSE(transaction->getRetransmitToken().isArmed());
  runUntil(40000);
  // The 500 ms retransmission would have fallen inside the run, so a single INVITE confirms that
  // it was not armed.
  EXPECT_EQ(sendTimes("INVITE").size(), 1u);
  EXPECT_TRUE(m_listener->timeouts.empty());
}

// REGISTER is exempt from the check because it is the request by which an identity becomes
// registered. The refused send returns false with error 2, and the next successful one sets the
// same variable back to 0.
TEST_F(TransactionTimers, UnregisteredIdentityCannotSendButRegisterGoes) {
  m_identity->setRegistered(false);
  int error = -1;
  EXPECT_FALSE(manager()->send(request(Method::MESSAGE), m_listener.get(), &error));
  EXPECT_EQ(error, 2);
  EXPECT_TRUE(manager()->send(request(Method::REGISTER), m_listener.get(), &error));
  EXPECT_EQ(error, 0);
  m_network->deliverAll();
  EXPECT_EQ(sendTimes("REGISTER").size(), 1u);
  EXPECT_TRUE(sendTimes("MESSAGE").empty());
}

// A refusal by the transport is not a failure of send: it returns true and reports error 1, and
// the transaction lives on. The caller therefore still hears of the outcome through the listener,
// at the usual 32000. Sends keep failing throughout, so no retransmission reaches the peer.
TEST_F(TransactionTimers, RefusedFirstSendKeepsTransactionUntilTimeout) {
  SAL::SmartPtr<SIPTransport> udp = m_stack->getUdpTransport();
  dynamic_cast<SIPTransportLoopback*>(udp.get())->setFailSends(true);
  int error = -1;
  EXPECT_TRUE(manager()->send(request(Method::MESSAGE), m_listener.get(), &error));
  EXPECT_EQ(error, 1);
  runUntil(33000);
  EXPECT_TRUE(m_received.empty());
  ASSERT_EQ(m_listener->timeouts.size(), 1u);
  EXPECT_EQ(m_listener->timeouts[0], 32000);
}

}  // namespace
}  // namespace stacktest
