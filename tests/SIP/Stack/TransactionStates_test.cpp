// What responses and timers do to transactions: reliable provisional
// responses, cancelled INVITEs, acknowledgements of failures, and what a
// listener that keeps the default retry answer makes of a challenge.
#include <cstring>

#include "support/LogCapture.h"
#include "tests/SIP/Stack/StackFixture.h"

namespace stacktest {
namespace {

std::string inviteFromPeer(const char* branch) {
  return std::string("INVITE sip:alice@10.0.0.1:5060 SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.2:5060;branch=") + branch +
         "\r\nFrom: <sip:bob@example.com>;tag=b1\r\nTo: <sip:alice@example.com>\r\nCall-ID: in-" + branch +
         "\r\nCSeq: 1 INVITE\r\nContact: <sip:bob@10.0.0.2>\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
}

// Takes every new request and keeps it with its transaction.
class Keeper : public TransactionHandler {
 public:
  bool onTransactionStart(MessagePtr& request, SAL::SmartPtr<Transaction>& transaction) override {
    requests.push_back(request);
    transactions.push_back(transaction);
    if (listener) transaction->setListener(listener.get());
    return true;
  }
  std::vector<MessagePtr> requests;
  std::vector<SAL::SmartPtr<Transaction>> transactions;
  SAL::SmartPtr<TransactionListener> listener;
};

class TransactionStates : public StackFixture {
 protected:
  void SetUp() override {
    StackFixture::SetUp();
    m_keeper.attach(new Keeper);
    m_keeper->listener = m_listener.get();
    manager()->addTransactionHandler(m_keeper.get(), false);
  }
  void TearDown() override {
    manager()->removeTransactionHandler(m_keeper.get());
    m_keeper->transactions.clear();
    m_keeper->requests.clear();
    StackFixture::TearDown();
  }
  std::string responseTo(const LoopbackNetwork::Packet& p, int status, const char* extra = "") {
    MessagePtr req(p.bytes.c_str(), p.bytes.getLength());
    return "SIP/2.0 " + std::to_string(status) + " X\r\nVia: " + req->getHeader("Via").c_str() + "\r\nFrom: " +
           req->getFrom().c_str() + "\r\nTo: " + req->getHeader("To").c_str() + ";tag=peer\r\nCall-ID: " +
           req->getCallID().c_str() + "\r\nCSeq: " + req->getCSeq().c_str() + "\r\n" + extra +
           "Contact: <sip:bob@10.0.0.2>\r\nContent-Length: 0\r\n\r\n";
  }
  SAL::SmartPtr<Keeper> m_keeper;
};

TEST_F(TransactionStates, ReliableProvisionalRetransmittedUntilSixtyFourT1) {
  inject(inviteFromPeer("z9hG4bK-rel"), m_proxyAddress);
  ASSERT_EQ(m_keeper->requests.size(), 1u);
  MessagePtr ringing = m_stack->createResponse(m_keeper->requests[0], 180, nullptr);
  ringing->setHeader("Require", "100rel");
  ringing->setHeader("RSeq", "1");
  ASSERT_TRUE(manager()->send(ringing, nullptr, nullptr));
  runUntil(40000);
  const std::vector<int64_t> expected = {0, 500, 1500, 3500, 7500, 15500};
  EXPECT_EQ(sendTimes("SIP/2.0 180"), expected);
  ASSERT_EQ(m_listener->timeouts.size(), 1u);
  EXPECT_EQ(m_listener->timeouts[0], 31500);
}

TEST_F(TransactionStates, FinalResponseStopsTheReliableProvisional) {
  // PRACK matching needs the dialog layer; without it a PRACK is offered and
  // the retransmissions go on until the final response ends them.
  inject(inviteFromPeer("z9hG4bK-rel2"), m_proxyAddress);
  MessagePtr ringing = m_stack->createResponse(m_keeper->requests[0], 180, nullptr);
  ringing->setHeader("RSeq", "5");
  ASSERT_TRUE(manager()->send(ringing, nullptr, nullptr));
  runUntil(600);
  MessagePtr ok = m_stack->createResponse(m_keeper->requests[0], 200, nullptr);
  ASSERT_TRUE(manager()->send(ok, nullptr, nullptr));
  runUntil(40000);
  EXPECT_EQ(sendTimes("SIP/2.0 180"), (std::vector<int64_t>{0, 500}));
  EXPECT_TRUE(m_listener->timeouts.empty());
}

// The retransmission timer of a reliable provisional response can fire just
// after the PRACK took the response off the transaction: nothing is left to
// send, and the listener hears of no timeout.
TEST_F(TransactionStates, ReliableProvisionalTimerWithNothingLeftIsIgnored) {
  inject(inviteFromPeer("z9hG4bK-rel3"), m_proxyAddress);
  ASSERT_EQ(m_keeper->transactions.size(), 1u);
  MessagePtr ringing = m_stack->createResponse(m_keeper->requests[0], 180, nullptr);
  ASSERT_TRUE(manager()->send(ringing, nullptr, nullptr));
  auto* transactions = dynamic_cast<TransactionManagerImpl*>(manager().get());
  ASSERT_NE(transactions, nullptr);
  testsupport::LogCapture log(SAL::Logger::getRootLogger(), SAL::LOG_WARN);
  transactions->onTimer(0, m_keeper->transactions[0].get(), "100REL RETRANS");
  EXPECT_TRUE(m_listener->timeouts.empty());
  EXPECT_EQ(log.all().find("without receiving PRACK"), std::string::npos) << log.all();
}

TEST_F(TransactionStates, ReliableProvisionalSequenceChecks) {
  MessagePtr invite =
      m_stack->createRequest(m_identity, Method::INVITE, 1, SipUri("sip:bob@example.com"), nullptr, nullptr, nullptr);
  ASSERT_TRUE(manager()->send(invite, m_listener.get(), nullptr));
  m_network->deliverAll();
  const auto request = m_received[0];
  inject(responseTo(request, 180, "RSeq: 7\r\n"), m_proxyAddress);
  inject(responseTo(request, 180, "RSeq: 9\r\n"), m_proxyAddress);  // out of order
  inject(responseTo(request, 180, "RSeq: 7\r\n"), m_proxyAddress);  // a retransmission
  inject(responseTo(request, 180, "RSeq: 8\r\n"), m_proxyAddress);
  EXPECT_EQ(m_listener->responses, (std::vector<int>{180, 180}));
}

TEST_F(TransactionStates, FailureOfInviteWithoutListenerIsAcknowledgedByTheManager) {
  struct Case {
    int status;
    size_t acksAfterFirst;
    size_t acksAfterRetransmission;
  } cases[] = {{486, 1, 3}, {404, 0, 1}, {481, 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    m_received.clear();
    MessagePtr invite = m_stack->createRequest(m_identity, Method::INVITE, 1, SipUri("sip:bob@example.com"), nullptr,
                                               nullptr, nullptr);
    ASSERT_TRUE(manager()->send(invite, nullptr, nullptr));
    m_network->deliverAll();
    const auto request = m_received[0];
    inject(responseTo(request, c.status), m_proxyAddress);
    EXPECT_EQ(sendTimes("ACK").size(), c.acksAfterFirst);
    inject(responseTo(request, c.status), m_proxyAddress);
    EXPECT_EQ(sendTimes("ACK").size(), c.acksAfterRetransmission);
  }
}

TEST_F(TransactionStates, SuccessOfCancelledInviteIsAcknowledgedAndEndedWithBye) {
  MessagePtr invite =
      m_stack->createRequest(m_identity, Method::INVITE, 1, SipUri("sip:bob@example.com"), nullptr, nullptr, nullptr);
  ASSERT_TRUE(manager()->send(invite, m_listener.get(), nullptr));
  m_network->deliverAll();
  SAL::SmartPtr<Transaction> transaction = manager()->getTransaction(invite->getTopViaBranch(), Transaction::CLIENT);
  ASSERT_TRUE(transaction);
  transaction->setCancelled(true);
  const std::string ok = responseTo(m_received[0], 200);
  inject(ok, m_proxyAddress);
  EXPECT_TRUE(m_listener->responses.empty());
  EXPECT_EQ(sendTimes("ACK").size(), 1u);
  ASSERT_EQ(sendTimes("BYE").size(), 1u);
  // The 200 sent again (as when our ACK was lost) is acknowledged again, but
  // its call was ended already: no second BYE. Another fork's 200 is
  // acknowledged and ended with a BYE of its own.
  inject(ok, m_proxyAddress);
  EXPECT_EQ(sendTimes("ACK").size(), 2u);
  EXPECT_EQ(sendTimes("BYE").size(), 1u);
  std::string otherFork = ok;
  otherFork.replace(otherFork.find(";tag=peer"), 9, ";tag=fork2");
  inject(otherFork, m_proxyAddress);
  inject(otherFork, m_proxyAddress);
  EXPECT_EQ(sendTimes("ACK").size(), 4u);
  ASSERT_EQ(sendTimes("BYE").size(), 2u);
  std::vector<std::string> endedTags;
  for (const auto& p : m_received) {
    if (std::string(p.bytes.c_str()).rfind("BYE", 0) != 0) continue;
    MessagePtr bye(p.bytes.c_str(), p.bytes.getLength());
    EXPECT_EQ(std::string(bye->getHeader("Reason").c_str()), "SIP;cause=486;text=\"Call was canceled\"");
    EXPECT_EQ(std::string(bye->getCSeq().c_str()), "2 BYE");
    EXPECT_EQ(std::string(bye->getRequestUri().getUriText().c_str()), "sip:bob@10.0.0.2");
    aString tag;
    EXPECT_TRUE(SipUri(bye->getHeader("To")).getTag(tag));
    endedTags.push_back(tag.c_str());
  }
  EXPECT_EQ(endedTags, (std::vector<std::string>{"peer", "fork2"}));
}

TEST_F(TransactionStates, CancelTravelsWithTheInviteBranch) {
  MessagePtr invite =
      m_stack->createRequest(m_identity, Method::INVITE, 1, SipUri("sip:bob@example.com"), nullptr, nullptr, nullptr);
  ASSERT_TRUE(manager()->send(invite, m_listener.get(), nullptr));
  m_network->deliverAll();
  MessagePtr sentInvite(m_received[0].bytes.c_str(), m_received[0].bytes.getLength());
  MessagePtr cancel = MessagePtr::clone(sentInvite);
  cancel->setMethod(Method("CANCEL"));
  cancel->setHeader("CSeq", "1 CANCEL");
  cancel->setIdentity(m_identity);
  cancel->setDestinationAddress(TransportUri());
  const size_t before = m_network->getLog().size();
  ASSERT_TRUE(manager()->send(cancel, m_listener.get(), nullptr));
  EXPECT_EQ(m_network->getLog().size(), before + 1);
  // The 200 to the CANCEL is matched to the INVITE's client transaction.
  std::string ok = responseTo(m_received[0], 200);
  ok.replace(ok.find("CSeq: 1 INVITE"), 14, "CSeq: 1 CANCEL");
  inject(ok, m_proxyAddress);
  ASSERT_EQ(m_listener->responses, (std::vector<int>{200}));
}

// Hears responses only; onTransactionRetry keeps its default.
class PlainListener : public TransactionListener {
 public:
  bool onTransactionResponse(MessagePtr& message, MessagePtr& request, SAL::SmartPtr<Transaction>& t) override {
    (void)request;
    (void)t;
    responses.push_back(message->getStatusCode());
    return true;
  }
  void onTransactionTimeout(MessagePtr& message, int state) override {
    (void)message;
    (void)state;
    ++timeouts;
  }
  std::vector<int> responses;
  int timeouts = 0;
};

// Takes every retry the stack offers (it would re-send the request itself).
class TakingListener : public PlainListener {
 public:
  bool onTransactionRetry(SAL::SmartPtr<Transaction> transaction, MessagePtr& response) override {
    (void)transaction;
    retried.push_back(response ? response->getStatusCode() : 0);
    return true;
  }
  std::vector<int> retried;
};

TEST_F(TransactionStates, ListenerWithoutRetryOperationNeverRetriesAChallenge) {
  // A 407 to a MESSAGE of an identity with credentials is a response the
  // stack offers for a retry.
  SAL::ConfigurationStore::setInt("Stack.SetProxyAuthorization", 1);
  const char* challenge = "Proxy-Authenticate: Digest realm=\"example.com\", nonce=\"n1\", algorithm=MD5, qop=\"auth\"\r\n";
  auto sendAndChallenge = [&](TransactionListener* listener) {
    // Fresh credentials: the request goes out without Proxy-Authorization.
    m_identity->resetCredentials();
    m_identity->setCredentials("alice", "secret", "example.com");
    m_received.clear();
    MessagePtr message = m_stack->createRequest(m_identity, Method::MESSAGE, 1, SipUri("sip:bob@example.com"), nullptr,
                                                nullptr, nullptr);
    message->setHeader("Content-Type", "text/plain");
    ASSERT_TRUE(manager()->send(message, listener, nullptr));
    m_network->deliverAll();
    ASSERT_EQ(sendTimes("MESSAGE").size(), 1u);
    ASSERT_EQ(std::string(m_received[0].bytes.c_str()).find("Proxy-Authorization"), std::string::npos);
    inject(responseTo(m_received[0], 407, challenge), m_proxyAddress);
    runUntil(m_timers->now() - kStart + 40000);
  };

  // The stack does offer this response for a retry: a listener that takes it
  // hears of it there and not as a response.
  SAL::SmartPtr<TakingListener> taking;
  taking.attach(new TakingListener);
  sendAndChallenge(taking.get());
  EXPECT_EQ(taking->retried, (std::vector<int>{407}));
  EXPECT_TRUE(taking->responses.empty());

  // The default answers no: the challenge reaches the listener as the final
  // response, and nothing is sent again.
  testsupport::LogCapture capture("sip.stack.transactionmanager");
  SAL::SmartPtr<PlainListener> plain;
  plain.attach(new PlainListener);
  sendAndChallenge(plain.get());
  EXPECT_EQ(plain->responses, (std::vector<int>{407}));
  EXPECT_EQ(plain->timeouts, 0);
  EXPECT_EQ(sendTimes("MESSAGE").size(), 1u);
  EXPECT_EQ(capture->count("Stack indicated that message should be retried"), 1);
}

// A request handled on the socket thread while the manager quits: the
// transaction made for it after the storage was emptied is not kept (kept, it
// would hold the stack alive through its message's identity).
TEST_F(TransactionStates, EmptiedStorageKeepsNoLaterTransaction) {
  auto* managerImpl = dynamic_cast<TransactionManagerImpl*>(manager().get());
  ASSERT_NE(managerImpl, nullptr);
  SAL::SmartPtr<TransactionStorageMap> storage;
  storage.attach(new TransactionStorageMap);
  const std::string first = inviteFromPeer("z9hG4bKkept");
  MessagePtr kept(first.c_str(), int(first.size()));
  SAL::SmartPtr<TransactionImpl> before =
      TransactionImpl::create(managerImpl, storage.get(), kept, Transaction::SERVER, nullptr);
  storage->addTransaction(before.get());
  EXPECT_EQ(storage->getCount(Transaction::SERVER), 1);

  storage->clearAll();
  EXPECT_EQ(storage->getCount(Transaction::SERVER), 0);
  const std::string second = inviteFromPeer("z9hG4bKlate");
  MessagePtr late(second.c_str(), int(second.size()));
  SAL::SmartPtr<TransactionImpl> after =
      TransactionImpl::create(managerImpl, storage.get(), late, Transaction::SERVER, m_listener.get());
  storage->addTransaction(after.get());
  EXPECT_EQ(storage->getCount(Transaction::SERVER), 0);
  EXPECT_FALSE(storage->getTransaction(aString("z9hG4bKlate"), Transaction::SERVER));
}

// Before any response is set a transaction answers an empty message (not
// null), a new one at each call; once one is set, that one.
TEST_F(TransactionStates, ResponseIsAnEmptyMessageUntilOneIsSet) {
  auto* managerImpl = dynamic_cast<TransactionManagerImpl*>(manager().get());
  ASSERT_NE(managerImpl, nullptr);
  const std::string text = inviteFromPeer("z9hG4bKempty");
  MessagePtr request(text.c_str(), int(text.size()));
  SAL::SmartPtr<TransactionImpl> transaction =
      TransactionImpl::create(managerImpl, nullptr, request, Transaction::SERVER, m_listener.get());
  MessagePtr first = transaction->getResponse();
  ASSERT_TRUE(first);
  const MessagePtr empty;
  EXPECT_EQ(first->getStatusCode(), empty->getStatusCode());
  EXPECT_EQ(first->isValid(), empty->isValid());
  aString firstText, emptyText;
  first->toString(firstText);
  empty->toString(emptyText);
  EXPECT_EQ(firstText, emptyText);
  EXPECT_TRUE(transaction->getResponse());

  MessagePtr ringing = MessagePtr::createResponse(180);
  transaction->setResponse(ringing);
  MessagePtr kept = transaction->getResponse();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->getStatusCode(), 180);
  transaction->clear();
  EXPECT_FALSE(transaction->getResponse());
}

// What a transaction keeps of the response set on it: a client transaction
// the caller's message itself, a server transaction (whose response answers
// retransmissions on the socket-queue thread, an INVITE's while it is
// provisional) a copy that later changes to the caller's message leave alone.
TEST_F(TransactionStates, KeptResponseIsTheMessageOrACopyByKind) {
  auto* managerImpl = dynamic_cast<TransactionManagerImpl*>(manager().get());
  ASSERT_NE(managerImpl, nullptr);
  struct Case {
    const char* name;
    const char* method;
    int kind;
    bool shared;
  };
  const Case cases[] = {{"client INVITE", "INVITE", Transaction::CLIENT, true},
                        {"client MESSAGE", "MESSAGE", Transaction::CLIENT, true},
                        {"server INVITE", "INVITE", Transaction::SERVER, false},
                        {"server MESSAGE", "MESSAGE", Transaction::SERVER, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = inviteFromPeer("z9hG4bKkind");
    for (size_t at = 0; (at = text.find("INVITE", at)) != std::string::npos; at += std::strlen(c.method))
      text.replace(at, 6, c.method);
    MessagePtr request(text.c_str(), int(text.size()));
    ASSERT_TRUE(request);
    SAL::SmartPtr<TransactionImpl> transaction =
        TransactionImpl::create(managerImpl, nullptr, request, c.kind, m_listener.get());
    MessagePtr response = MessagePtr::createResponse(200);
    response->setHeader("Via", "SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bKkind");
    transaction->setResponse(response);
    EXPECT_EQ(transaction->getState(), Transaction::COMPLETED);
    response->setHeader("Via", "SIP/2.0/UDP 10.0.0.3:5060;branch=z9hG4bKlater");
    MessagePtr kept = transaction->getResponse();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept.get() == response.get(), c.shared);
    EXPECT_EQ(kept->getStatusCode(), 200);
    EXPECT_STREQ(kept->getHeader("Via").c_str(), c.shared ? "SIP/2.0/UDP 10.0.0.3:5060;branch=z9hG4bKlater"
                                                          : "SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bKkind");
    transaction->clear();
  }
}

}  // namespace
}  // namespace stacktest
