// Dialogs on the virtual clock: the UAS 2xx retransmission, CANCEL races,
// forks, reliable provisional responses and session timers.
#include <set>
#include <string>
#include <vector>

#include "SIP/Stack/DialogManagerImpl.h"
#include "tests/SIP/Stack/StackFixture.h"

namespace stacktest {
namespace {

// Takes every new incoming dialog, listens to it and answers as told.
class TestDialogUser : public DialogHandler, public DialogListener {
 public:
  explicit TestDialogUser(DialogManager* manager) : m_manager(manager) {}
  bool onDialogStart(MessagePtr& request, DialogPtr dialog) override {
    (void)request;
    dialog->setListener(this);
    dialog->setReliableProvisional(reliable);
    dialogs.push_back(dialog);
    if (acceptWith) m_manager->acceptDialog(dialog, acceptWith);
    return take;
  }
  void onDialogTimeout(DialogPtr dialog, MessagePtr& request) override {
    (void)dialog;
    (void)request;
    ++timeouts;
  }
  bool onDialogRequest(DialogPtr dialog, MessagePtr& request) override {
    requests.push_back(request->getMethod().getName().c_str());
    const int method = request->getMethod().getCode();
    if (method == Method::PRACK) return m_manager->sendResponse(dialog, request, 200);
    if (refreshWith && (method == Method::INVITE || method == Method::UPDATE))
      return m_manager->sendResponse(dialog, request, refreshWith);
    return false;
  }
  bool onDialogResponse(DialogPtr dialog, MessagePtr& response, MessagePtr& request) override {
    (void)dialog;
    (void)request;
    responses.push_back(response->getStatusCode());
    return takeResponses;
  }
  void onDialogStateChange(DialogPtr dialog, int previous, MessagePtr& message, bool& accept) override {
    (void)previous;
    (void)message;
    (void)accept;
    states.push_back(dialog->getState());
  }
  void onDialogRefreshFailed(DialogPtr dialog) override {
    (void)dialog;
    ++refreshFailed;
  }

  bool take = true;
  bool takeResponses = true;  // false: the dialog manager acknowledges a final response to INVITE
  bool reliable = false;
  int acceptWith = 200;
  int refreshWith = 0;  // the answer to an in-dialog INVITE or UPDATE (0: none)
  int timeouts = 0;
  int refreshFailed = 0;
  std::vector<DialogPtr> dialogs;
  std::vector<std::string> requests;
  std::vector<int> responses;
  std::vector<int> states;

 private:
  DialogManager* m_manager;
};

std::string invite(const char* callId, const char* branch, const char* extra = "", const char* toTag = nullptr) {
  std::string to = "<sip:alice@example.com>";
  if (toTag) to += std::string(";tag=") + toTag;
  return std::string("INVITE sip:alice@10.0.0.1:5060 SIP/2.0\r\n") + "Via: SIP/2.0/UDP 10.0.0.2:5060;branch=" +
         branch + "\r\nFrom: <sip:bob@example.com>;tag=b1\r\nTo: " + to + "\r\nCall-ID: " + callId +
         "\r\nCSeq: 1 INVITE\r\nContact: <sip:bob@10.0.0.2:5060>\r\nMax-Forwards: 70\r\n" + extra +
         "Content-Length: 0\r\n\r\n";
}

// An in-dialog request from the peer towards the dialog's local tag.
std::string inDialog(const char* method, const char* callId, const char* branch, int cseq, const aString& localTag,
                     const char* cseqMethod = nullptr, const char* extra = "") {
  return std::string(method) + " sip:alice@10.0.0.1:5060 SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.2:5060;branch=" + branch +
         "\r\nFrom: <sip:bob@example.com>;tag=b1\r\nTo: <sip:alice@example.com>" +
         (localTag.isEmpty() ? std::string() : std::string(";tag=") + localTag.c_str()) + "\r\nCall-ID: " + callId +
         "\r\nCSeq: " + std::to_string(cseq) + " " + (cseqMethod ? cseqMethod : method) +
         "\r\nMax-Forwards: 70\r\n" + extra + "Content-Length: 0\r\n\r\n";
}

class Dialogs : public StackFixture {
 protected:
  void SetUp() override {
    StackFixture::SetUp();
    m_user.attach(new TestDialogUser(dialogs().get()));
    dialogs()->addHandler(m_user.get(), false);
  }
  void TearDown() override {
    for (auto& dialog : m_user->dialogs) dialog->setListener(nullptr);
    m_user->dialogs.clear();
    m_user.clear();
    StackFixture::TearDown();
  }
  SAL::SmartPtr<DialogManager> dialogs() { return m_stack->getDialogManager(); }

  std::vector<MessagePtr> sent(const char* start) {
    std::vector<MessagePtr> out;
    for (const auto& p : m_received)
      if (std::string(p.bytes.c_str()).rfind(start, 0) == 0) out.emplace_back(p.bytes.c_str(), p.bytes.getLength());
    return out;
  }

  // A response from the peer to a request the stack sent.
  std::string answer(const MessagePtr& req, int status, const char* tag, const char* extra = "") {
    Via via;
    req->getTopVia(via);
    return "SIP/2.0 " + std::to_string(status) + " X\r\nVia: " + via.getText().c_str() +
           "\r\nFrom: " + req->getFrom().c_str() + "\r\nTo: " + req->getHeader("To").c_str() + ";tag=" + tag +
           "\r\nCall-ID: " + req->getCallID().c_str() + "\r\nCSeq: " + req->getCSeq().c_str() +
           "\r\nContact: <sip:bob@10.0.0.2:5060>\r\n" + extra + "Content-Length: 0\r\n\r\n";
  }

  // A response from the peer to a request the stack sent in a dialog (its
  // To tagged already), with the peer's Contact.
  std::string answerInDialog(const MessagePtr& req, int status, const char* contact) {
    Via via;
    req->getTopVia(via);
    return "SIP/2.0 " + std::to_string(status) + " X\r\nVia: " + via.getText().c_str() +
           "\r\nFrom: " + req->getFrom().c_str() + "\r\nTo: " + req->getHeader("To").c_str() +
           "\r\nCall-ID: " + req->getCallID().c_str() + "\r\nCSeq: " + req->getCSeq().c_str() +
           "\r\nContact: " + contact + "\r\nContent-Length: 0\r\n\r\n";
  }

  DialogPtr startOutgoing(const char* extraHeader = nullptr, int sessionExpires = 0) {
    DialogPtr dialog;
    MessagePtr request = dialogs()->createOutDialog(m_identity, Method::INVITE, SipUri("sip:bob@example.com"),
                                                    m_user.get(), dialog, nullptr, 0);
    EXPECT_TRUE(request);
    if (extraHeader) request->setHeader("Supported", extraHeader);
    if (sessionExpires) dialogs()->setSessionExpires(dialog, request, sessionExpires, -1);
    EXPECT_TRUE(dialogs()->send(request));
    m_network->deliverAll();
    return dialog;
  }

  SAL::SmartPtr<TestDialogUser> m_user;
};

TEST_F(Dialogs, UnacknowledgedOkIsResentUntilTimerHConfirmsTheDialog) {
  inject(invite("ok-1", "z9hG4bK-ok1"), m_proxyAddress);
  ASSERT_EQ(m_user->dialogs.size(), 1u);
  runUntil(40000);
  const std::vector<int64_t> expected = {0, 500, 1500, 3500, 7500, 11500, 15500, 19500, 23500, 27500, 31500};
  EXPECT_EQ(sendTimes("SIP/2.0 200"), expected);
  EXPECT_TRUE(m_user->dialogs[0]->isConfirmed());
  ASSERT_FALSE(m_user->states.empty());
  EXPECT_EQ(m_user->states.back(), SIPDialog::dialogConfirmed);
}

TEST_F(Dialogs, AckStopsTheOkRetransmission) {
  inject(invite("ok-2", "z9hG4bK-ok2"), m_proxyAddress);
  ASSERT_EQ(m_user->dialogs.size(), 1u);
  DialogPtr dialog = m_user->dialogs[0];
  runUntil(2000);
  inject(inDialog("ACK", "ok-2", "z9hG4bK-ok2ack", 1, dialog->getLocalTag()), m_proxyAddress);
  EXPECT_TRUE(dialog->isConfirmed());
  runUntil(40000);
  const std::vector<int64_t> expected = {0, 500, 1500};
  EXPECT_EQ(sendTimes("SIP/2.0 200"), expected);
}

TEST_F(Dialogs, CancelOfEarlyInviteGets200AndInvite487) {
  m_user->acceptWith = 180;
  inject(invite("cancel-1", "z9hG4bK-c1"), m_proxyAddress);
  ASSERT_EQ(m_user->dialogs.size(), 1u);
  inject(inDialog("CANCEL", "cancel-1", "z9hG4bK-c1", 1, aString()), m_proxyAddress);
  runUntil(100);
  auto oks = sent("SIP/2.0 200");
  ASSERT_EQ(oks.size(), 1u);
  EXPECT_NE(oks[0]->getCSeq().find("CANCEL"), -1);
  auto terminated = sent("SIP/2.0 487");
  ASSERT_EQ(terminated.size(), 1u);
  EXPECT_NE(terminated[0]->getCSeq().find("INVITE"), -1);
  DialogPtr dialog = m_user->dialogs[0];
  EXPECT_TRUE(dialog->isTerminated());
  EXPECT_EQ(dialog->getEndReason(), SIPDialog::ER_RemoteCanceled);
  // Removed 30 s after it ended.
  runUntil(29000);
  EXPECT_TRUE(dialogs()->getDialog("cancel-1"));
  runUntil(31000);
  EXPECT_FALSE(dialogs()->getDialog("cancel-1"));
}

// A call may ring for longer than a server transaction's 64 x T1: its
// INVITE is still answered whenever the user answers it, or rejects it, or
// the caller cancels it, and its 2xx is retransmitted until the ACK.
TEST_F(Dialogs, AnInviteThatRingsPastSixtyFourT1IsStillAnswered) {
  static const struct {
    const char* name;
    int answer;     // the user's answer after the ringing (0: the caller cancels)
    const char* expected;  // the INVITE's final response on the wire
  } cases[] = {{"answered", 200, "SIP/2.0 200"}, {"rejected", 486, "SIP/2.0 486"}, {"cancelled", 0, "SIP/2.0 487"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_received.clear();
    m_user->dialogs.clear();
    m_user->acceptWith = 180;
    const std::string callId = "long-ring-" + std::to_string(n);
    const std::string branch = "z9hG4bK-lr" + std::to_string(n++);
    inject(invite(callId.c_str(), branch.c_str()), m_proxyAddress);
    ASSERT_EQ(m_user->dialogs.size(), 1u);
    DialogPtr dialog = m_user->dialogs[0];
    EXPECT_EQ(sent("SIP/2.0 180").size(), 1u);
    runUntil(m_timers->now() - kStart + 45000);
    if (c.answer == 200) {
      EXPECT_TRUE(dialogs()->acceptDialog(dialog, 200));
    } else if (c.answer) {
      EXPECT_TRUE(dialogs()->rejectDialog(dialog, c.answer, nullptr));
    } else {
      inject(inDialog("CANCEL", callId.c_str(), branch.c_str(), 1, aString()), m_proxyAddress);
      auto oks = sent("SIP/2.0 200");
      EXPECT_EQ(oks.size(), 1u);
      if (!oks.empty()) EXPECT_NE(oks[0]->getCSeq().find("CANCEL"), -1);
    }
    runUntil(m_timers->now() - kStart + 1600);
    std::vector<MessagePtr> finals;
    for (const auto& m : sent(c.expected))
      if (m->getCSeq().find("INVITE") != -1) finals.push_back(m);
    EXPECT_FALSE(finals.empty());
    if (c.answer == 200 && !finals.empty()) {
      // Sent at once, then again after 0.5 and 1.5 s while no ACK came.
      EXPECT_EQ(finals.size(), 3u);
      EXPECT_EQ(aString(tagOfAddress(finals[0]->getHeader("To"))), dialog->getLocalTag());
      inject(inDialog("ACK", callId.c_str(), (branch + "ack").c_str(), 1, dialog->getLocalTag()), m_proxyAddress);
      EXPECT_TRUE(dialog->isConfirmed());
    }
    dialog->setListener(nullptr);
    dialogs()->removeDialog(dialog);
  }
  // One never answered keeps its transaction for as long as an INVITE of
  // ours waits in Proceeding, and no longer.
  m_user->acceptWith = 180;
  const int64_t start = m_timers->now() - kStart;
  inject(invite("long-ring-never", "z9hG4bK-lrnever"), m_proxyAddress);
  runUntil(start + 299000);
  EXPECT_TRUE(manager()->getTransaction("z9hG4bK-lrnever", Transaction::SERVER));
  runUntil(start + 301000);
  EXPECT_FALSE(manager()->getTransaction("z9hG4bK-lrnever", Transaction::SERVER));
}

// A retransmitted INVITE (our provisional response was lost on UDP, so the
// caller goes on sending it until its Timer B) gets the last provisional
// response sent on its transaction again.
TEST_F(Dialogs, RetransmittedInviteGetsTheLastProvisionalResponseAgain) {
  static const struct {
    const char* name;
    std::vector<int> provisional;  // sent by the user, in order
    const char* expected;          // the one sent again
  } cases[] = {{"ringing", {180}, "SIP/2.0 180"}, {"trying, then ringing", {100, 180}, "SIP/2.0 180"},
               {"session progress", {183}, "SIP/2.0 183"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_received.clear();
    m_user->dialogs.clear();
    m_user->acceptWith = 0;
    const std::string callId = "inv-rtx-" + std::to_string(n);
    const std::string branch = "z9hG4bK-ir" + std::to_string(n++);
    inject(invite(callId.c_str(), branch.c_str()), m_proxyAddress);
    ASSERT_EQ(m_user->dialogs.size(), 1u);
    DialogPtr dialog = m_user->dialogs[0];
    for (int status : c.provisional) EXPECT_TRUE(dialogs()->acceptDialog(dialog, status));
    m_network->deliverAll();
    EXPECT_EQ(sent(c.expected).size(), 1u);
    runUntil(m_timers->now() - kStart + 500);
    inject(invite(callId.c_str(), branch.c_str()), m_proxyAddress);
    auto again = sent(c.expected);
    EXPECT_EQ(again.size(), 2u);
    if (again.size() == 2u) {
      aString first, second;
      again[0]->toString(first);
      again[1]->toString(second);
      EXPECT_EQ(std::string(second.c_str()), std::string(first.c_str()));
    }
    EXPECT_EQ(m_received.size(), c.provisional.size() + 1);  // nothing else
    EXPECT_EQ(m_user->dialogs.size(), 1u);                   // not a new call
    // Once answered, the 2xx goes again from the dialog, not from here.
    EXPECT_TRUE(dialogs()->acceptDialog(dialog, 200));
    m_network->deliverAll();
    m_received.clear();
    inject(invite(callId.c_str(), branch.c_str()), m_proxyAddress);
    EXPECT_TRUE(m_received.empty());
    dialog->setListener(nullptr);
    dialogs()->removeDialog(dialog);
  }
}

TEST_F(Dialogs, InviteWithToTagAndUnknownCallIdGets481) {
  inject(invite("stray-1", "z9hG4bK-s1", "", "zz99"), m_proxyAddress);
  EXPECT_EQ(sent("SIP/2.0 481").size(), 1u);
  EXPECT_TRUE(m_user->dialogs.empty());
}

TEST_F(Dialogs, ByeInEarlyStateGets400AndByeWhenConfirmedEndsTheDialog) {
  m_user->acceptWith = 180;
  inject(invite("bye-1", "z9hG4bK-b1"), m_proxyAddress);
  DialogPtr dialog = m_user->dialogs.at(0);
  inject(inDialog("BYE", "bye-1", "z9hG4bK-b1bye", 2, dialog->getLocalTag()), m_proxyAddress);
  EXPECT_EQ(sent("SIP/2.0 400").size(), 1u);
  ASSERT_TRUE(dialogs()->acceptDialog(dialog, 200));
  inject(inDialog("ACK", "bye-1", "z9hG4bK-b1ack", 1, dialog->getLocalTag()), m_proxyAddress);
  inject(inDialog("BYE", "bye-1", "z9hG4bK-b1bye2", 3, dialog->getLocalTag()), m_proxyAddress);
  EXPECT_TRUE(dialog->isTerminated());
  EXPECT_EQ(dialog->getEndReason(), SIPDialog::ER_RemoteEnded);
  auto oks = sent("SIP/2.0 200");
  ASSERT_FALSE(oks.empty());
  EXPECT_NE(oks.back()->getCSeq().find("BYE"), -1);
}

// Once answered, the transactions of a call's ACK and BYE keep nothing but
// the BYE's response text: a retransmitted ACK is absorbed (the dialog hears
// of it once) and a retransmitted BYE gets the same 200 bytes again. The
// INVITE's transaction keeps its request and its listener, the dialog
// manager, which a CANCEL or an ACK to a failure reaches through it.
TEST_F(Dialogs, AckAndByeTransactionsKeepOnlyWhatRetransmissionsNeed) {
  inject(invite("lean-1", "z9hG4bK-l1"), m_proxyAddress);
  DialogPtr dialog = m_user->dialogs.at(0);
  const std::string ack = inDialog("ACK", "lean-1", "z9hG4bK-l1ack", 1, dialog->getLocalTag());
  inject(ack, m_proxyAddress);
  ASSERT_TRUE(dialog->isConfirmed());
  const size_t statesAfterAck = m_user->states.size();
  const size_t requestsAfterAck = m_user->requests.size();
  inject(ack, m_proxyAddress);
  EXPECT_EQ(m_user->states.size(), statesAfterAck);
  EXPECT_EQ(m_user->requests.size(), requestsAfterAck);

  const std::string bye = inDialog("BYE", "lean-1", "z9hG4bK-l1bye", 2, dialog->getLocalTag());
  inject(bye, m_proxyAddress);
  ASSERT_TRUE(dialog->isTerminated());
  const size_t sentBefore = m_received.size();
  runUntil(1000);
  inject(bye, m_proxyAddress);
  ASSERT_EQ(m_received.size(), sentBefore + 1);
  EXPECT_EQ(std::string(m_received.back().bytes.c_str()), std::string(m_received[sentBefore - 1].bytes.c_str()));
  EXPECT_EQ(std::string(m_received.back().bytes.c_str()).rfind("SIP/2.0 200", 0), 0u);
  EXPECT_EQ(m_user->requests.size(), requestsAfterAck);

  SAL::SmartPtr<TransactionManager> transactions = m_stack->getTransactionManager();
  struct Kept {
    const char* branch;
    bool compact;
  } kept[] = {{"z9hG4bK-l1ack", true}, {"z9hG4bK-l1bye", true}, {"z9hG4bK-l1", false}};
  for (const Kept& k : kept) {
    SCOPED_TRACE(k.branch);
    SAL::SmartPtr<Transaction> t = transactions->getTransaction(aString(k.branch), Transaction::SERVER);
    ASSERT_TRUE(t);
    auto* impl = dynamic_cast<TransactionImpl*>(t.get());
    ASSERT_NE(impl, nullptr);
    EXPECT_EQ(impl->isCompact(), k.compact);
    EXPECT_EQ(bool(t->getRequest()), !k.compact);
    EXPECT_EQ(t->getListener().get() == dynamic_cast<TransactionListener*>(dialogs().get()), !k.compact);
  }
}

TEST_F(Dialogs, ForkedOkIsAcknowledgedAndTheExtraForkGetsBye) {
  DialogPtr dialog = startOutgoing();
  auto invites = sent("INVITE");
  ASSERT_EQ(invites.size(), 1u);
  inject(answer(invites[0], 180, "forkA"), m_proxyAddress);
  inject(answer(invites[0], 180, "forkB"), m_proxyAddress);
  EXPECT_EQ(dialog->getEarlyDialogCount(), 2);
  inject(answer(invites[0], 200, "forkA"), m_proxyAddress);
  EXPECT_TRUE(dialog->isConfirmed());
  EXPECT_EQ(dialog->getRemoteTag(), aString("forkA"));
  inject(answer(invites[0], 200, "forkB"), m_proxyAddress);
  runUntil(100);
  auto acks = sent("ACK");
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_NE(acks[0]->getHeader("To").find("forkA"), -1);
  EXPECT_NE(acks[1]->getHeader("To").find("forkB"), -1);
  auto byes = sent("BYE");
  ASSERT_EQ(byes.size(), 1u);
  EXPECT_NE(byes[0]->getHeader("To").find("forkB"), -1);
  EXPECT_EQ(byes[0]->getHeader("Reason"), aString("SIP;cause=486;text=\"Transaction completed in another fork\""));
  EXPECT_TRUE(dialog->isConfirmed());
}

// A 2xx from another fork can come long after the first one (another phone
// answered later): the INVITE's transaction waits 64 x T1 for it over any
// transport (RFC 6026 Timer M), so it is acknowledged and ended with BYE over
// TCP as over UDP.
TEST_F(Dialogs, LateOkFromAnotherForkIsAcknowledgedAndEndedOverAnyTransport) {
  static const struct {
    const char* name;
    const char* proxy;
    const char* via;
  } cases[] = {{"udp", "sip:10.0.0.2:5060", "SIP/2.0/UDP"}, {"tcp", "sip:10.0.0.2:5060;transport=tcp", "SIP/2.0/TCP"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(m_stack->setProxy(SipUri(c.proxy)));
    m_received.clear();
    DialogPtr dialog = startOutgoing();
    auto invites = sent("INVITE");
    ASSERT_EQ(invites.size(), 1u);
    EXPECT_EQ(invites[0]->getHeader("Via").find(c.via), 0);
    const int64_t start = m_timers->now() - kStart;
    inject(answer(invites[0], 200, "forkA"), m_proxyAddress);
    EXPECT_TRUE(dialog->isConfirmed());
    runUntil(start + 5000);
    inject(answer(invites[0], 200, "forkB"), m_proxyAddress);
    runUntil(start + 5100);
    // (The BYE of the case before, unanswered, may still go again.)
    std::vector<MessagePtr> acks, byes;
    for (const auto& m : sent("ACK"))
      if (m->getCallID() == dialog->getCallId()) acks.push_back(m);
    for (const auto& m : sent("BYE"))
      if (m->getCallID() == dialog->getCallId()) byes.push_back(m);
    ASSERT_EQ(acks.size(), 2u);
    EXPECT_NE(acks[1]->getHeader("To").find("forkB"), -1);
    ASSERT_EQ(byes.size(), 1u);
    EXPECT_NE(byes[0]->getHeader("To").find("forkB"), -1);
    EXPECT_TRUE(dialog->isConfirmed());
    EXPECT_EQ(dialog->getRemoteTag(), aString("forkA"));
    dialog->setListener(nullptr);
    dialogs()->removeDialog(dialog, 0);
  }
}

TEST_F(Dialogs, FailureResponsesSetTheEndReason) {
  struct Case {
    int status;
    const char* reason;
    int expected;
  } cases[] = {{486, "Busy Here", SIPDialog::ER_Rejected},
               {404, "Not Found", SIPDialog::ER_Failed},
               {486, "User not Registered", SIPDialog::ER_Failed}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    m_received.clear();
    DialogPtr dialog = startOutgoing();
    auto invites = sent("INVITE");
    ASSERT_EQ(invites.size(), 1u);
    Via via;
    invites[0]->getTopVia(via);
    std::string text = answer(invites[0], c.status, "f1");
    text.replace(text.find(" X\r\n"), 4, std::string(" ") + c.reason + "\r\n");
    inject(text, m_proxyAddress);
    EXPECT_TRUE(dialog->isTerminated());
    EXPECT_EQ(dialog->getEndReason(), c.expected);
  }
  EXPECT_STREQ(SIPDialog::endReasonName(SIPDialog::ER_Rejected), "Rejected");
}

TEST_F(Dialogs, ReliableProvisionalIsResentUntilItTimesOut) {
  m_user->acceptWith = 0;
  m_user->reliable = true;
  inject(invite("rel-1", "z9hG4bK-r1", "Supported: 100rel\r\n"), m_proxyAddress);
  DialogPtr dialog = m_user->dialogs.at(0);
  MessagePtr progress = dialogs()->createAccept(dialog, 183);
  ASSERT_TRUE(progress);
  EXPECT_TRUE(progress->hasHeader("RSeq"));
  EXPECT_NE(progress->findHeaderValue("Require", "100rel"), -1);
  ASSERT_TRUE(dialogs()->acceptDialog(dialog, progress));
  runUntil(40000);
  const std::vector<int64_t> expected = {0, 500, 1500, 3500, 7500, 15500};
  EXPECT_EQ(sendTimes("SIP/2.0 183"), expected);
}

// Clearing a transaction cancels every timer of its own, a reliable
// provisional response's among them, by its token; the dialog's timers stay.
TEST_F(Dialogs, ClearedTransactionLeavesNoTimerOfItsOwn) {
  m_user->acceptWith = 0;
  m_user->reliable = true;
  inject(invite("clear-1", "z9hG4bK-cl1", "Supported: 100rel\r\n"), m_proxyAddress);
  DialogPtr dialog = m_user->dialogs.at(0);
  ASSERT_TRUE(dialogs()->acceptDialog(dialog, dialogs()->createAccept(dialog, 183)));
  auto* manager = dynamic_cast<TransactionManagerImpl*>(m_stack->getTransactionManager().get());
  ASSERT_NE(manager, nullptr);
  SAL::SmartPtr<TransactionImpl> transaction = manager->getTransactionImpl(aString("z9hG4bK-cl1"), Transaction::SERVER);
  ASSERT_TRUE(transaction);
  TimerToken* provisional = nullptr;
  {
    SAL::MutexLock lock(transaction->getLock());
    ASSERT_EQ(transaction->getReliableProvisionals().size(), 1);
    provisional = transaction->getReliableProvisionals()[0].token;
  }
  ASSERT_NE(provisional, nullptr);
  ASSERT_TRUE(provisional->isArmed());
  ASSERT_TRUE(transaction->getTerminateToken().isArmed());
  const int32_t before = m_timers->getTimerCount();
  transaction->clear();
  EXPECT_FALSE(provisional->isArmed());
  EXPECT_FALSE(transaction->getTerminateToken().isArmed());
  EXPECT_EQ(m_timers->getTimerCount(), before - 2);
  runUntil(40000);
  EXPECT_EQ(sendTimes("SIP/2.0 183").size(), 1u);
}

TEST_F(Dialogs, PrackWithRAckStopsTheReliableProvisionalAndGets200) {
  m_user->acceptWith = 0;
  m_user->reliable = true;
  inject(invite("rel-2", "z9hG4bK-r2", "Supported: 100rel\r\n"), m_proxyAddress);
  DialogPtr dialog = m_user->dialogs.at(0);
  MessagePtr progress = dialogs()->createAccept(dialog, 183);
  ASSERT_TRUE(progress);
  const aString rseq = progress->getHeader("RSeq");
  ASSERT_TRUE(dialogs()->acceptDialog(dialog, progress));
  runUntil(1000);
  const std::string rack = "RAck: " + std::string(rseq.c_str()) + " 1 INVITE\r\n";
  inject(inDialog("PRACK", "rel-2", "z9hG4bK-r2p", 2, dialog->getLocalTag(), nullptr, rack.c_str()), m_proxyAddress);
  // A second reliable provisional response counts RSeq on.
  MessagePtr second = dialogs()->createAccept(dialog, 183);
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->hasHeader("RSeq"));
  EXPECT_EQ(std::stoul(second->getHeader("RSeq").c_str()), std::stoul(rseq.c_str()) + 1);
  runUntil(20000);
  const std::vector<int64_t> expected = {0, 500};
  EXPECT_EQ(sendTimes("SIP/2.0 183"), expected);
  auto oks = sent("SIP/2.0 200");
  ASSERT_EQ(oks.size(), 1u);
  EXPECT_NE(oks[0]->getCSeq().find("PRACK"), -1);
}

// A PRACK that matches none of the reliable provisional responses still
// waiting for one (another RSeq, another INVITE's CSeq, or one already
// acknowledged) is answered 481 by the stack and never reaches the dialog's
// user; the pending response goes on until its own PRACK comes.
TEST_F(Dialogs, PrackMatchingNoPendingReliableProvisionalGets481) {
  m_user->acceptWith = 0;
  m_user->reliable = true;
  inject(invite("rel-3", "z9hG4bK-r3", "Supported: 100rel\r\n"), m_proxyAddress);
  DialogPtr dialog = m_user->dialogs.at(0);
  MessagePtr progress = dialogs()->createAccept(dialog, 183);
  ASSERT_TRUE(progress);
  const unsigned long rseq = std::stoul(progress->getHeader("RSeq").c_str());
  ASSERT_TRUE(dialogs()->acceptDialog(dialog, progress));
  static const struct {
    const char* name;
    unsigned long rseqOffset;
    const char* cseq;
  } cases[] = {{"another RSeq", 7, "1 INVITE"}, {"another INVITE", 0, "2 INVITE"}, {"another method", 0, "1 UPDATE"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_received.clear();
    const std::string branch = "z9hG4bK-r3x" + std::to_string(n);
    const std::string rack = "RAck: " + std::to_string(rseq + c.rseqOffset) + " " + c.cseq + "\r\n";
    inject(inDialog("PRACK", "rel-3", branch.c_str(), 2 + n++, dialog->getLocalTag(), nullptr, rack.c_str()),
           m_proxyAddress);
    auto refused = sent("SIP/2.0 481");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_NE(refused[0]->getCSeq().find("PRACK"), -1);
    EXPECT_TRUE(sent("SIP/2.0 200").empty());
  }
  EXPECT_TRUE(m_user->requests.empty());
  // The matching PRACK is taken as before, and one for the same response
  // again (a new transaction, the response no longer waits) gets 481.
  m_received.clear();
  const std::string rack = "RAck: " + std::to_string(rseq) + " 1 INVITE\r\n";
  inject(inDialog("PRACK", "rel-3", "z9hG4bK-r3ok", 10, dialog->getLocalTag(), nullptr, rack.c_str()),
         m_proxyAddress);
  ASSERT_EQ(sent("SIP/2.0 200").size(), 1u);
  EXPECT_EQ(m_user->requests, std::vector<std::string>{"PRACK"});
  m_received.clear();
  inject(inDialog("PRACK", "rel-3", "z9hG4bK-r3again", 11, dialog->getLocalTag(), nullptr, rack.c_str()),
         m_proxyAddress);
  EXPECT_EQ(sent("SIP/2.0 481").size(), 1u);
  EXPECT_TRUE(sent("SIP/2.0 200").empty());
  EXPECT_EQ(m_user->requests.size(), 1u);
}

TEST_F(Dialogs, SessionTimerAnswerKeepsThePeerAsRefresher) {
  inject(invite("st-1", "z9hG4bK-st1", "Supported: timer\r\nSession-Expires: 1800;refresher=uac\r\n"), m_proxyAddress);
  auto oks = sent("SIP/2.0 200");
  ASSERT_FALSE(oks.empty());
  EXPECT_EQ(oks[0]->getHeader("Session-Expires"), aString("1800;refresher=uac"));
  EXPECT_NE(oks[0]->findHeaderValue("Require", "timer"), -1);
  EXPECT_EQ(oks[0]->getHeader("Min-SE"), aString("120"));
}

TEST_F(Dialogs, ShortSessionIntervalIsRaisedTo90) {
  inject(invite("st-2", "z9hG4bK-st2", "Supported: timer\r\nSession-Expires: 60\r\n"), m_proxyAddress);
  auto oks = sent("SIP/2.0 200");
  ASSERT_FALSE(oks.empty());
  EXPECT_EQ(oks[0]->getHeader("Session-Expires"), aString("90;refresher=uac"));
  EXPECT_EQ(oks[0]->getHeader("Min-SE"), aString("120"));
}

TEST_F(Dialogs, PeerThatNeverRefreshesGetsByeWithReason504) {
  inject(invite("st-3", "z9hG4bK-st3", "Supported: timer\r\nSession-Expires: 90;refresher=uac\r\n"), m_proxyAddress);
  DialogPtr dialog = m_user->dialogs.at(0);
  inject(inDialog("ACK", "st-3", "z9hG4bK-st3a", 1, dialog->getLocalTag()), m_proxyAddress);
  runUntil(84000);
  EXPECT_TRUE(sent("BYE").empty());
  runUntil(86000);
  auto byes = sent("BYE");
  ASSERT_EQ(byes.size(), 1u);
  EXPECT_EQ(byes[0]->getHeader("Reason"), aString("SIP;cause=504;text=\"Session timer expired\""));
  EXPECT_EQ(sendTimes("BYE")[0], 85000);
  EXPECT_EQ(m_user->refreshFailed, 1);
}

// An interval whose wait runs past 32 bits of milliseconds waits as long as
// the timer holds, never for the low bits of the product: 4295000 s less 5
// is 27.7 s modulo 2^32 ms, half of 8590000 s is 32.7 s.
TEST_F(Dialogs, SessionIntervalBeyondTheTimerRangeNeitherEndsNorRefreshesEarly) {
  struct Case {
    const char* sessionExpires;
    int refresher;  // of the dialog after the answer
  };
  const Case cases[] = {{"4295000;refresher=uac", 2}, {"8590000;refresher=uas", 1}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sessionExpires);
    const std::string callId = "st-long-" + std::to_string(++n);
    const std::string branch = "z9hG4bK-stl" + std::to_string(n);
    inject(invite(callId.c_str(), branch.c_str(),
                  (std::string("Supported: timer\r\nSession-Expires: ") + c.sessionExpires + "\r\n").c_str()),
           m_proxyAddress);
    ASSERT_EQ(m_user->dialogs.size(), size_t(n));
    DialogPtr dialog = m_user->dialogs.back();
    inject(inDialog("ACK", callId.c_str(), (branch + "a").c_str(), 1, dialog->getLocalTag()), m_proxyAddress);
    ASSERT_TRUE(dialog->isConfirmed());
    EXPECT_EQ(dialog->getRefresher(), c.refresher);
  }
  runUntil(120000);
  EXPECT_TRUE(sent("BYE").empty());
  EXPECT_TRUE(sent("UPDATE").empty());
  EXPECT_EQ(sent("INVITE").size(), 0u);
  EXPECT_EQ(m_user->refreshFailed, 0);
  for (const DialogPtr& dialog : m_user->dialogs) EXPECT_TRUE(dialog->isConfirmed());
}

TEST_F(Dialogs, RefresherUacInOkMakesUsRefreshAtHalfTheInterval) {
  DialogPtr dialog = startOutgoing(nullptr, 1800);
  auto invites = sent("INVITE");
  ASSERT_EQ(invites.size(), 1u);
  EXPECT_EQ(invites[0]->getHeader("Session-Expires"), aString("1800"));
  inject(answer(invites[0], 200, "st4", "Session-Expires: 1800;refresher=uac\r\nRequire: timer\r\n"), m_proxyAddress);
  ASSERT_TRUE(dialog->isConfirmed());
  EXPECT_EQ(dialog->getRefresher(), 1);
  runUntil(899000);
  EXPECT_EQ(sent("INVITE").size(), 1u);
  runUntil(900100);
  auto refreshes = sent("INVITE");
  ASSERT_EQ(refreshes.size(), 2u);
  EXPECT_EQ(refreshes[1]->getHeader("Session-Expires"), aString("1800;refresher=uac"));
  EXPECT_NE(refreshes[1]->getHeader("To").find("st4"), -1);
}

// Only a 2xx answers a refresh: a provisional response (which never carries
// Session-Expires) or a failure leaves the session and its timer as they
// were (RFC 3261 section 14.1), so the next refresh still goes out.
TEST_F(Dialogs, RefreshAnsweredWithoutA2xxKeepsTheSessionTimer) {
  const std::vector<std::vector<int>> answers = {{100, 491}, {180, 488}, {500}};
  for (size_t n = 0; n < answers.size(); ++n) {
    SCOPED_TRACE(n);
    const int64_t start = m_timers->now() - kStart;
    DialogPtr dialog = startOutgoing(nullptr, 1800);
    // The INVITEs of this dialog, one per branch (retransmissions aside).
    auto invites = [this, &dialog] {
      std::vector<MessagePtr> out;
      std::set<std::string> branches;
      for (const auto& invite : sent("INVITE"))
        if (invite->getCallID() == dialog->getCallId() && branches.insert(invite->getTopViaBranch().c_str()).second)
          out.push_back(invite);
      return out;
    };
    ASSERT_EQ(invites().size(), 1u);
    inject(answer(invites()[0], 200, "str", "Session-Expires: 1800;refresher=uac\r\nRequire: timer\r\n"),
           m_proxyAddress);
    ASSERT_TRUE(dialog->isConfirmed());
    runUntil(start + 900100);
    ASSERT_EQ(invites().size(), 2u);
    for (int status : answers[n]) inject(answer(invites()[1], status, "str"), m_proxyAddress);
    EXPECT_EQ(dialog->getRefresher(), 1);
    EXPECT_TRUE(dialog->isConfirmed());
    runUntil(start + 1800200);
    EXPECT_EQ(invites().size(), 3u);  // the INVITE, the answered refresh and the next one
    dialogs()->leaveDialog(dialog, 0, nullptr, 0);
    m_network->deliverAll();
  }
}

// A session refresh that the peer answers 408 or 481 (it no longer has the
// call) ends the session with a BYE, as one that times out does (RFC 4028
// section 10), whichever side set the call up and whichever method refreshes.
TEST_F(Dialogs, RefreshAnswered408Or481EndsTheSession) {
  struct Case {
    const char* name;
    bool outgoing;
    bool update;  // the peer allows UPDATE
    int status;
  } cases[] = {{"our call, 481", true, false, 481},
               {"our call, 408", true, false, 408},
               {"our call with UPDATE, 481", true, true, 481},
               {"their call, 481", false, false, 481},
               {"their call with UPDATE, 408", false, true, 408}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t start = m_timers->now() - kStart;
    const std::string allow =
        std::string("Allow: INVITE, ACK, BYE, CANCEL") + (c.update ? ", UPDATE" : "") + "\r\n";
    DialogPtr dialog;
    if (c.outgoing) {
      dialog = startOutgoing(nullptr, 1800);
      MessagePtr first = sent("INVITE").back();
      inject(answer(first, 200, "rf", ("Session-Expires: 1800;refresher=uac\r\nRequire: timer\r\n" + allow).c_str()),
             m_proxyAddress);
    } else {
      const std::string callId = "rf-" + std::to_string(++n);
      const std::string branch = "z9hG4bK-rf" + std::to_string(n);
      inject(invite(callId.c_str(), branch.c_str(),
                    ("Supported: timer\r\nSession-Expires: 1800;refresher=uas\r\n" + allow).c_str()),
             m_proxyAddress);
      dialog = m_user->dialogs.back();
      inject(inDialog("ACK", callId.c_str(), (branch + "a").c_str(), 1, dialog->getLocalTag()), m_proxyAddress);
    }
    ASSERT_TRUE(dialog->isConfirmed());
    ASSERT_EQ(dialog->getRefresher(), 1);
    // This call's requests of a method, one per branch.
    auto ours = [&](const char* method) {
      std::vector<MessagePtr> out;
      std::set<std::string> branches;
      for (const auto& m : sent(method))
        if (m->getCallID() == dialog->getCallId() && branches.insert(m->getTopViaBranch().c_str()).second)
          out.push_back(m);
      return out;
    };
    const size_t invitesBefore = ours("INVITE ").size();
    runUntil(start + 900100);
    auto refreshes = ours(c.update ? "UPDATE " : "INVITE ");
    ASSERT_EQ(refreshes.size(), c.update ? 1u : invitesBefore + 1);
    MessagePtr refresh = refreshes.back();
    ASSERT_TRUE(refresh->hasHeader("Session-Expires"));
    EXPECT_TRUE(ours("BYE ").empty());
    inject(answerInDialog(refresh, c.status, "<sip:bob@10.0.0.2:5060>"), m_proxyAddress);
    auto byes = ours("BYE ");
    ASSERT_EQ(byes.size(), 1u);
    EXPECT_EQ(byes[0]->getHeader("To"), refresh->getHeader("To"));
    EXPECT_TRUE(dialog->isTerminated());
    EXPECT_EQ(dialog->getEndReason(), SIPDialog::ER_LocalEnded);
    inject(answerInDialog(byes[0], 200, "<sip:bob@10.0.0.2:5060>"), m_proxyAddress);
    m_network->deliverAll();
  }
}

TEST_F(Dialogs, Retry422WithTheRequiredMinimum) {
  DialogPtr dialog = startOutgoing(nullptr, 1000);
  auto invites = sent("INVITE");
  ASSERT_EQ(invites.size(), 1u);
  inject(answer(invites[0], 422, "r422", "Min-SE: 1800\r\n"), m_proxyAddress);
  invites = sent("INVITE");
  ASSERT_EQ(invites.size(), 2u);
  EXPECT_EQ(invites[1]->getHeader("Session-Expires"), aString("1800;refresher=uac"));
  EXPECT_EQ(invites[1]->getHeader("Min-SE"), aString("1800"));
  EXPECT_EQ(invites[1]->cseqView()->number, invites[0]->cseqView()->number + 1);
  EXPECT_NE(invites[1]->getTopViaBranch(), invites[0]->getTopViaBranch());
  EXPECT_EQ(sent("ACK").size(), 1u);
  EXPECT_FALSE(dialog->isTerminated());
}

TEST_F(Dialogs, Retry422BelowOurIntervalFails) {
  DialogPtr dialog = startOutgoing(nullptr, 1000);
  auto invites = sent("INVITE");
  inject(answer(invites[0], 422, "r422", "Min-SE: 600\r\n"), m_proxyAddress);
  EXPECT_EQ(sent("INVITE").size(), 1u);
  EXPECT_TRUE(dialog->isTerminated());
  EXPECT_EQ(dialog->getEndReason(), SIPDialog::ER_Failed);
}

// A 422 whose Min-SE gives no interval to offer (none, or not a number) to
// a request that offered no session timer: the request sent again would be
// the same, and so would its 422.
TEST_F(Dialogs, Retry422WithoutAnIntervalToOfferFails) {
  for (const char* minSE : {"0", "abc"}) {
    SCOPED_TRACE(minSE);
    const size_t before = sent("INVITE").size();
    DialogPtr dialog = startOutgoing();
    auto invites = sent("INVITE");
    ASSERT_EQ(invites.size(), before + 1);
    EXPECT_FALSE(invites.back()->hasHeader("Session-Expires"));
    inject(answer(invites.back(), 422, "r422", (std::string("Min-SE: ") + minSE + "\r\n").c_str()), m_proxyAddress);
    EXPECT_EQ(sent("INVITE").size(), before + 1);
    EXPECT_TRUE(dialog->isTerminated());
    EXPECT_EQ(dialog->getEndReason(), SIPDialog::ER_Failed);
  }
}

TEST_F(Dialogs, ReInviteNobodyTakesGets488) {
  inject(invite("re-1", "z9hG4bK-re1"), m_proxyAddress);
  DialogPtr dialog = m_user->dialogs.at(0);
  inject(inDialog("ACK", "re-1", "z9hG4bK-re1a", 1, dialog->getLocalTag()), m_proxyAddress);
  inject(inDialog("INVITE", "re-1", "z9hG4bK-re1b", 2, dialog->getLocalTag()), m_proxyAddress);
  EXPECT_EQ(sent("SIP/2.0 488").size(), 1u);
}

// The remote target keeps the header parameters of the Contact it comes
// from (the peer's instance, feature tags such as "automata" or "isfocus"),
// from the INVITE and from an accepted refresh alike, for the dialog's users
// to read; the requests of the dialog go to the Contact's URI alone.
TEST_F(Dialogs, RemoteTargetKeepsTheContactsHeaderParameters) {
  const std::string contact =
      "Contact: \"Bob\" <sip:bob@10.0.0.2:5060;transport=udp>;+sip.instance=\"<urn:uuid:0f1e2d3c-0001>\";automata\r\n";
  std::string request = invite("hp-1", "z9hG4bK-hp1");
  const size_t at = request.find("Contact: ");
  ASSERT_NE(at, std::string::npos);
  request.replace(at, request.find("\r\n", at) + 2 - at, contact);
  inject(request, m_proxyAddress);
  ASSERT_EQ(m_user->dialogs.size(), 1u);
  DialogPtr dialog = m_user->dialogs[0];
  SipUri target = dialog->getRemoteTarget();
  EXPECT_EQ(target.getUriText(), aString("sip:bob@10.0.0.2:5060;transport=udp"));
  EXPECT_EQ(target.getHdrParameter("+sip.instance"), SipUri(contact.substr(9).c_str()).getHdrParameter("+sip.instance"));
  EXPECT_NE(target.getHdrParameter("+sip.instance").find("urn:uuid:0f1e2d3c-0001"), -1);
  EXPECT_TRUE(target.hasHdrParameter("automata"));
  EXPECT_TRUE(target.getDisplayName().isEmpty());
  inject(inDialog("ACK", "hp-1", "z9hG4bK-hp1a", 1, dialog->getLocalTag()), m_proxyAddress);
  ASSERT_TRUE(dialog->isConfirmed());
  // An accepted re-INVITE from another Contact: its parameters replace the old ones.
  m_user->refreshWith = 200;
  inject(inDialog("INVITE", "hp-1", "z9hG4bK-hp1r", 2, dialog->getLocalTag(), nullptr,
                  "Contact: <sip:bob@10.0.0.9:5080>;+sip.instance=\"<urn:uuid:0f1e2d3c-0002>\"\r\n"),
         m_proxyAddress);
  ASSERT_EQ(sent("SIP/2.0 200").size(), 2u);
  target = dialog->getRemoteTarget();
  EXPECT_EQ(target.getUriText(), aString("sip:bob@10.0.0.9:5080"));
  EXPECT_NE(target.getHdrParameter("+sip.instance").find("urn:uuid:0f1e2d3c-0002"), -1);
  EXPECT_FALSE(target.hasHdrParameter("automata"));
  m_received.clear();
  dialogs()->leaveDialog(dialog, 0, nullptr, 0);
  m_network->deliverAll();
  ASSERT_EQ(sent("BYE").size(), 1u);
  for (const auto& p : m_received) {
    const std::string bytes(p.bytes.c_str());
    if (bytes.rfind("BYE", 0) == 0) EXPECT_EQ(bytes.substr(0, bytes.find("\r\n")), "BYE sip:bob@10.0.0.9:5080 SIP/2.0");
  }
  dialogs()->removeDialog(dialog, 0);
}

// A peer that moves says so in the Contact of a target refresh (a re-INVITE
// or UPDATE, RFC 3261 section 12.2 and RFC 3311): once the refresh is
// accepted (a 2xx, ours to its request or its to ours), the dialog's next
// requests go to the new Contact; a refused one leaves the target as it was.
TEST_F(Dialogs, AnAcceptedTargetRefreshMovesTheRemoteTarget) {
  const char* const moved = "<sip:bob@10.0.0.9:5080;transport=udp>";
  struct Case {
    const char* name;
    bool ours;
    int method;
    int status;
    const char* target;  // the BYE's Request-URI after the refresh
  } cases[] = {{"their re-INVITE", false, Method::INVITE, 200, "sip:bob@10.0.0.9:5080;transport=udp"},
               {"their UPDATE", false, Method::UPDATE, 200, "sip:bob@10.0.0.9:5080;transport=udp"},
               {"their refused re-INVITE", false, Method::INVITE, 488, "sip:bob@10.0.0.2:5060"},
               {"our re-INVITE", true, Method::INVITE, 200, "sip:bob@10.0.0.9:5080;transport=udp"},
               {"our UPDATE", true, Method::UPDATE, 200, "sip:bob@10.0.0.9:5080;transport=udp"},
               {"our refused UPDATE", true, Method::UPDATE, 491, "sip:bob@10.0.0.2:5060"}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string callId = "rt-" + std::to_string(++n);
    const std::string branch = "z9hG4bK-rt" + std::to_string(n);
    m_user->refreshWith = 0;
    inject(invite(callId.c_str(), branch.c_str()), m_proxyAddress);
    ASSERT_EQ(m_user->dialogs.size(), size_t(n));
    DialogPtr dialog = m_user->dialogs.back();
    inject(inDialog("ACK", callId.c_str(), (branch + "a").c_str(), 1, dialog->getLocalTag()), m_proxyAddress);
    ASSERT_TRUE(dialog->isConfirmed());
    const char* method = c.method == Method::INVITE ? "INVITE" : "UPDATE";
    m_received.clear();
    if (c.ours) {
      MessagePtr request = dialogs()->createRequest(dialog, c.method);
      ASSERT_TRUE(request);
      ASSERT_TRUE(dialogs()->send(request));
      m_network->deliverAll();
      auto requests = sent(method);
      ASSERT_EQ(requests.size(), 1u);
      inject(answerInDialog(requests[0], c.status, moved), m_proxyAddress);
    } else {
      m_user->refreshWith = c.status;
      const std::string contact = std::string("Contact: ") + moved + "\r\n";
      inject(inDialog(method, callId.c_str(), (branch + "r").c_str(), 2, dialog->getLocalTag(), nullptr,
                      contact.c_str()),
             m_proxyAddress);
      auto answers = sent(("SIP/2.0 " + std::to_string(c.status)).c_str());
      ASSERT_EQ(answers.size(), 1u);
      EXPECT_NE(answers[0]->getCSeq().find(method), -1);
    }
    m_received.clear();
    dialogs()->leaveDialog(dialog, 0, nullptr, 0);
    m_network->deliverAll();
    auto byes = sent("BYE");
    ASSERT_EQ(byes.size(), 1u);
    EXPECT_EQ(byes[0]->getRequestUri().getUriText(), aString(c.target));
    dialogs()->removeDialog(dialog, 0);
  }
}

// The 2xx to the peer's re-INVITE is sent again, T1 doubling up to T2, until
// its ACK comes (a 2xx lost on UDP would otherwise leave the peer's
// re-INVITE unanswered, its transaction having stopped retransmitting on our
// 100 or having no answer to match); an UPDATE's 2xx is sent once.
TEST_F(Dialogs, OkToAReInviteIsResentUntilItsAck) {
  static const struct {
    const char* name;
    const char* method;
    int ackAt;  // when the ACK comes (ms after the 200; 0: never)
    std::vector<int64_t> sends;
  } cases[] = {{"re-INVITE acknowledged", "INVITE", 2000, {0, 500, 1500}},
               {"re-INVITE never acknowledged", "INVITE", 0, {0, 500, 1500, 3500, 7500, 11500, 15500, 19500, 23500,
                                                                27500, 31500}},
               {"UPDATE", "UPDATE", 0, {0}}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string callId = "reinvite-ok-" + std::to_string(++n);
    const std::string branch = "z9hG4bK-rio" + std::to_string(n);
    m_user->refreshWith = 0;
    inject(invite(callId.c_str(), branch.c_str()), m_proxyAddress);
    DialogPtr dialog = m_user->dialogs.back();
    inject(inDialog("ACK", callId.c_str(), (branch + "a").c_str(), 1, dialog->getLocalTag()), m_proxyAddress);
    ASSERT_TRUE(dialog->isConfirmed());
    m_received.clear();
    m_user->refreshWith = 200;
    const int64_t start = m_timers->now() - kStart;
    inject(inDialog(c.method, callId.c_str(), (branch + "r").c_str(), 2, dialog->getLocalTag()), m_proxyAddress);
    if (c.ackAt) {
      runUntil(start + c.ackAt);
      inject(inDialog("ACK", callId.c_str(), (branch + "ra").c_str(), 2, dialog->getLocalTag()), m_proxyAddress);
    }
    runUntil(start + 40000);
    std::vector<int64_t> sends;
    for (int64_t t : sendTimes("SIP/2.0 200")) sends.push_back(t - start);
    EXPECT_EQ(sends, c.sends);
    for (const auto& ok : sent("SIP/2.0 200")) EXPECT_NE(ok->getCSeq().find(c.method), -1);
    EXPECT_TRUE(dialog->isConfirmed());
    dialogs()->removeDialog(dialog, 0);
  }
}

TEST_F(Dialogs, LeavingAnEarlyOutgoingInviteSendsCancelWithReason) {
  DialogPtr dialog = startOutgoing();
  auto invites = sent("INVITE");
  inject(answer(invites[0], 180, "lv"), m_proxyAddress);
  dialogs()->leaveDialog(dialog, 504, "Session timer expired", 0);
  m_network->deliverAll();
  auto cancels = sent("CANCEL");
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0]->getHeader("Reason"), aString("SIP;cause=504;text=\"Session timer expired\""));
  EXPECT_EQ(cancels[0]->getTopViaBranch(), invites[0]->getTopViaBranch());
  EXPECT_EQ(cancels[0]->cseqView()->number, invites[0]->cseqView()->number);
  EXPECT_EQ(dialog->getEndReason(), SIPDialog::ER_Failed);
  dialogs()->leaveDialog(dialog, 0, nullptr, 0);  // terminated: only logged
}

// A hang-up after the INVITE went out but before any provisional response
// came ends the dialog at once, but its CANCEL waits for the INVITE's first
// provisional response: sent before it, it can overtake the INVITE or reach
// a peer that has no transaction yet, which answers 481 and goes on ringing.
// A final response first leaves nothing to cancel (a 2xx is acknowledged
// and ended with BYE), and so does an INVITE that times out.
TEST_F(Dialogs, ACancelWaitsForTheInvitesFirstProvisionalResponse) {
  struct Case {
    const char* name;
    int answer;  // 0: none, the INVITE times out
    int cancels;
    int byes;
  } cases[] = {{"ringing", 180, 1, 0},   {"trying", 100, 1, 0}, {"busy", 486, 0, 0},
               {"answered", 200, 0, 1},  {"silent", 0, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_received.clear();
    DialogPtr dialog = startOutgoing();
    auto invites = sent("INVITE");
    ASSERT_EQ(invites.size(), 1u);
    runUntil(m_timers->now() - kStart + 1000);
    dialogs()->leaveDialog(dialog, 0, nullptr, 0);
    EXPECT_TRUE(dialog->isTerminated());
    EXPECT_EQ(dialog->getEndReason(), SIPDialog::ER_LocalCanceled);
    runUntil(m_timers->now() - kStart + 3000);
    EXPECT_TRUE(sent("CANCEL").empty());
    const int64_t answered = m_timers->now() - kStart;
    if (c.answer) inject(answer(invites[0], c.answer, "w1"), m_proxyAddress);
    runUntil(answered + 40000);
    auto cancels = sent("CANCEL");
    ASSERT_EQ(cancels.size(), size_t(c.cancels));
    if (!cancels.empty()) {
      EXPECT_EQ(sendTimes("CANCEL")[0], answered);
      EXPECT_EQ(cancels[0]->getTopViaBranch(), invites[0]->getTopViaBranch());
      EXPECT_EQ(cancels[0]->cseqView()->number, invites[0]->cseqView()->number);
    }
    std::set<std::string> byes;  // one BYE, however often it is resent unanswered
    for (const auto& bye : sent("BYE")) byes.insert(bye->getTopViaBranch().c_str());
    EXPECT_EQ(byes.size(), size_t(c.byes));
    if (c.answer >= 200) EXPECT_EQ(sent("ACK").size(), 1u);
    dialogs()->removeDialog(dialog, 0);
  }
}

// The INVITE's transaction lives until Timer B (64 x T1, 32 s), longer than
// the 30 s an ended dialog is kept: a CANCEL held for an INVITE that had no
// provisional response by then must still be found by a first one that
// comes later. The record holding it stays while that transaction lives,
// and goes once the transaction is over. A late 2xx is acknowledged and
// ended with BYE, and a dialog that holds no CANCEL is removed 30 s after
// it ended, as before.
TEST_F(Dialogs, AHeldCancelOutlivesTheThirtySecondsAnEndedDialogIsKept) {
  struct Case {
    const char* name;
    int early;  // a provisional response before the hang-up (0: none, the CANCEL is held)
    int late;   // the INVITE's first answer 31.3 s after it went out (0: none)
    int cancels;
    int acks;
    int byes;
  } cases[] = {{"ringing late", 0, 180, 1, 0, 0},
               {"answered late", 0, 200, 0, 1, 1},
               {"busy late", 0, 486, 0, 1, 0},
               {"silent", 0, 0, 0, 0, 0},
               {"ringing before the hang-up", 180, 0, 1, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_received.clear();
    const int64_t start = m_timers->now() - kStart;
    DialogPtr dialog = startOutgoing();
    auto invites = sent("INVITE");
    ASSERT_EQ(invites.size(), 1u);
    const aString callId = invites[0]->getCallID();
    if (c.early) {
      runUntil(start + 500);
      inject(answer(invites[0], c.early, "w2"), m_proxyAddress);
    }
    runUntil(start + 1000);
    dialogs()->leaveDialog(dialog, 0, nullptr, 0);
    m_network->deliverAll();
    ASSERT_TRUE(dialog->isTerminated());
    EXPECT_EQ(sent("CANCEL").size(), c.early ? 1u : 0u);
    runUntil(start + 30900);
    EXPECT_TRUE(dialogs()->getDialog(callId));
    runUntil(start + 31300);
    // Holding no CANCEL: removed 30 s after the hang-up; holding one: kept.
    EXPECT_EQ(bool(dialogs()->getDialog(callId)), !c.early);
    if (c.late) inject(answer(invites[0], c.late, "w2"), m_proxyAddress);
    runUntil(start + 40000);
    auto cancels = sent("CANCEL");
    EXPECT_EQ(cancels.size(), size_t(c.cancels));
    if (!cancels.empty()) {
      EXPECT_EQ(sendTimes("CANCEL")[0], c.early ? start + 1000 : start + 31300);
      EXPECT_EQ(cancels[0]->getTopViaBranch(), invites[0]->getTopViaBranch());
      EXPECT_EQ(cancels[0]->cseqView()->number, invites[0]->cseqView()->number);
    }
    EXPECT_EQ(sent("ACK").size(), size_t(c.acks));
    std::set<std::string> byes;  // one BYE, however often it is resent unanswered
    for (const auto& bye : sent("BYE")) byes.insert(bye->getTopViaBranch().c_str());
    EXPECT_EQ(byes.size(), size_t(c.byes));
    if (c.byes) EXPECT_EQ(tagOfAddress(sent("BYE")[0]->getHeader("To")), aString("w2"));
    // Once the INVITE's transaction is over, the record goes too.
    runUntil(start + 95000);
    EXPECT_FALSE(dialogs()->getDialog(callId));
    dialogs()->removeDialog(dialog, 0);
  }
}

// The CANCEL of a re-INVITE of ours waits for its provisional response too,
// and goes with nothing more when its final response comes first.
TEST_F(Dialogs, ACancelOfAReInviteWaitsForItsProvisionalResponse) {
  for (const int first : {183, 488}) {
    SCOPED_TRACE(first);
    m_received.clear();
    DialogPtr dialog = startOutgoing();
    auto invites = sent("INVITE");
    ASSERT_EQ(invites.size(), 1u);
    inject(answer(invites[0], 200, "re"), m_proxyAddress);
    ASSERT_TRUE(dialog->isConfirmed());
    MessagePtr reInvite = dialogs()->createRequest(dialog, Method::INVITE);
    ASSERT_TRUE(reInvite);
    ASSERT_TRUE(dialogs()->send(reInvite));
    m_network->deliverAll();
    invites = sent("INVITE");
    ASSERT_EQ(invites.size(), 2u);
    MessagePtr cancel = dialogs()->cancelDialogRequest(dialog, reInvite);
    ASSERT_TRUE(cancel);
    EXPECT_TRUE(dialogs()->send(cancel));
    runUntil(m_timers->now() - kStart + 2000);
    EXPECT_TRUE(sent("CANCEL").empty());
    inject(answer(invites[1], first, "re"), m_proxyAddress);
    runUntil(m_timers->now() - kStart + 100);
    auto cancels = sent("CANCEL");
    ASSERT_EQ(cancels.size(), first < 200 ? 1u : 0u);
    if (!cancels.empty()) EXPECT_EQ(cancels[0]->getTopViaBranch(), invites[1]->getTopViaBranch());
    dialogs()->leaveDialog(dialog, 0, nullptr, 0);
    m_network->deliverAll();
    dialogs()->removeDialog(dialog, 0);
  }
}

// A CANCEL of a re-INVITE that meets the re-INVITE's 2xx has no effect: the
// 2xx is acknowledged, the re-INVITE's offer has taken effect and the call
// goes on. Neither a 2xx crossing the CANCEL (the peer's 200 to the CANCEL
// coming after it or before it) nor one that comes before any provisional
// response (the CANCEL held, then dropped) ends the call with BYE; the
// listener hears of the 2xx as of any answer to its re-INVITE, never of the
// CANCEL's 200 in its place, and the dialog takes further requests. A
// CANCEL that takes effect (its 200, then the 487) keeps the call as well.
TEST_F(Dialogs, AReInvitesOkThatMeetsItsCancelKeepsTheCall) {
  enum { kNoCancelOk, kCancelOkFirst, kCancelOkAfter };
  struct Case {
    const char* name;
    int provisional;  // 0: none, the final response comes while the CANCEL is held
    int cancelOk;     // when the peer's 200 to the CANCEL comes
    int final;
  } cases[] = {{"ringing, then the ok crosses the cancel", 180, kCancelOkAfter, 200},
               {"trying, then the ok crosses the cancel", 100, kNoCancelOk, 200},
               {"the cancel's ok overtaken by the ok", 180, kCancelOkFirst, 200},
               {"the ok before any provisional response", 0, kNoCancelOk, 200},
               {"cancelled: the cancel's ok, then 487", 180, kCancelOkFirst, 487}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string callId = "rc-" + std::to_string(++n);
    const std::string branch = "z9hG4bK-rc" + std::to_string(n);
    m_user->takeResponses = false;
    m_user->refreshWith = 0;
    inject(invite(callId.c_str(), branch.c_str()), m_proxyAddress);
    ASSERT_EQ(m_user->dialogs.size(), size_t(n));
    DialogPtr dialog = m_user->dialogs.back();
    inject(inDialog("ACK", callId.c_str(), (branch + "a").c_str(), 1, dialog->getLocalTag()), m_proxyAddress);
    ASSERT_TRUE(dialog->isConfirmed());
    m_received.clear();
    m_user->responses.clear();
    m_user->states.clear();
    // This call's BYEs (the one of an earlier case goes on being resent unanswered).
    auto byes = [&] {
      std::set<std::string> branches;
      for (const auto& bye : sent("BYE"))
        if (bye->getCallID() == aString(callId.c_str())) branches.insert(bye->getTopViaBranch().c_str());
      return branches.size();
    };

    MessagePtr reInvite = dialogs()->createRequest(dialog, Method::INVITE);
    ASSERT_TRUE(reInvite);
    ASSERT_TRUE(dialogs()->send(reInvite));
    m_network->deliverAll();
    auto invites = sent("INVITE");
    ASSERT_EQ(invites.size(), 1u);
    MessagePtr cancel = dialogs()->cancelDialogRequest(dialog, reInvite);
    ASSERT_TRUE(cancel);
    EXPECT_TRUE(dialogs()->send(cancel));
    if (c.provisional) inject(answerInDialog(invites[0], c.provisional, "<sip:bob@10.0.0.2:5060>"), m_proxyAddress);
    m_network->deliverAll();
    auto cancels = sent("CANCEL");
    ASSERT_EQ(cancels.size(), c.provisional ? 1u : 0u);
    if (c.cancelOk == kCancelOkFirst) inject(answerInDialog(cancels[0], 200, "<sip:bob@10.0.0.2:5060>"), m_proxyAddress);
    inject(answerInDialog(invites[0], c.final, "<sip:bob@10.0.0.2:5060>"), m_proxyAddress);
    if (c.cancelOk == kCancelOkAfter) inject(answerInDialog(cancels[0], 200, "<sip:bob@10.0.0.2:5060>"), m_proxyAddress);
    m_network->deliverAll();

    auto acks = sent("ACK");
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0]->cseqView()->number, invites[0]->cseqView()->number);
    EXPECT_EQ(byes(), 0u);
    EXPECT_TRUE(dialog->isConfirmed());
    EXPECT_EQ(dialog->getEndReason(), SIPDialog::ER_Unknown);
    EXPECT_TRUE(m_user->states.empty());
    // The re-INVITE's final response, once, and nothing in its place.
    std::vector<int> finals;
    for (const int status : m_user->responses)
      if (status >= 200) finals.push_back(status);
    EXPECT_EQ(finals, std::vector<int>{c.final});
    ASSERT_TRUE(dialogs()->getDialog(callId.c_str()));

    // The call goes on: an in-dialog request of ours leaves and its answer
    // reaches the listener.
    MessagePtr info = dialogs()->createRequest(dialog, Method::INFO);
    ASSERT_TRUE(info);
    ASSERT_TRUE(dialogs()->send(info));
    m_network->deliverAll();
    auto infos = sent("INFO");
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_GT(infos[0]->cseqView()->number, invites[0]->cseqView()->number);
    inject(answerInDialog(infos[0], 200, "<sip:bob@10.0.0.2:5060>"), m_proxyAddress);
    EXPECT_EQ(m_user->responses.back(), 200);
    EXPECT_TRUE(dialog->isConfirmed());
    // ... until our hang-up, which sends the one BYE.
    runUntil(m_timers->now() - kStart + 40000);
    EXPECT_EQ(byes(), 0u);
    EXPECT_TRUE(dialog->isConfirmed());
    dialogs()->leaveDialog(dialog, 0, nullptr, 0);
    m_network->deliverAll();
    EXPECT_EQ(byes(), 1u);
    dialogs()->removeDialog(dialog, 0);
  }
}

// A hang-up before the dialog's INVITE went out (an INVITE held back, as one
// waiting for a relay's path) ends the dialog where it is: nothing to cancel,
// so no CANCEL; the listener hears that it ended; and the INVITE, handed to
// the stack afterwards, never leaves.
TEST_F(Dialogs, AHangUpBeforeTheInviteWentOutEndsTheDialogAndTheInviteNeverLeaves) {
  DialogPtr dialog;
  MessagePtr invite = dialogs()->createOutDialog(m_identity, Method::INVITE, SipUri("sip:bob@example.com"),
                                                 m_user.get(), dialog, nullptr, 0);
  ASSERT_TRUE(invite);
  ASSERT_TRUE(dialog->isNull());
  dialogs()->leaveDialog(dialog, 486, nullptr, 0);
  EXPECT_TRUE(dialog->isTerminated());
  EXPECT_EQ(dialog->getEndReason(), SIPDialog::ER_LocalCanceled);
  EXPECT_EQ(m_user->states, std::vector<int>{SIPDialog::dialogTerminated});
  EXPECT_FALSE(dialogs()->send(invite));
  dialogs()->leaveDialog(dialog, 0, nullptr, 0);  // ended: only logged
  m_network->deliverAll();
  EXPECT_TRUE(sent("INVITE").empty());
  EXPECT_TRUE(sent("CANCEL").empty());
  EXPECT_EQ(m_user->states.size(), 1u);
}

// A 200 that crosses the CANCEL of a hang-up is acknowledged (a 2xx to an
// INVITE always is: the ACK carries the INVITE's CSeq number and goes to the
// 200's Contact) and then taken down with a BYE to the 200's tag, and the
// dialog stays ended: the listener hears of no confirmation. Both cases: the
// hang-up has marked its INVITE transaction cancelled (the transaction layer
// answers the 200), or the 200 comes between the hang-up ending the dialog
// and that mark, as it can when the hang-up runs on another thread (the
// dialog layer answers it). The BYE gives a reason: the dialog layer's the
// one the hang-up's CANCEL gave, the transaction layer's its own.
TEST_F(Dialogs, AnOkCrossingTheCancelOfAHangUpIsEndedWithBye) {
  for (const bool marked : {true, false}) {
    SCOPED_TRACE(marked ? "transaction marked cancelled" : "transaction not yet marked");
    m_received.clear();
    m_user->states.clear();
    DialogPtr dialog = startOutgoing();
    auto invites = sent("INVITE");
    ASSERT_EQ(invites.size(), 1u);
    inject(answer(invites[0], 180, "x1"), m_proxyAddress);
    dialogs()->leaveDialog(dialog, 486, nullptr, 0);
    m_network->deliverAll();
    ASSERT_EQ(sent("CANCEL").size(), 1u);
    const aString hangUpReason = sent("CANCEL")[0]->getHeader("Reason");
    EXPECT_EQ(hangUpReason, aString("SIP;cause=486;text=\"Busy Here\""));
    EXPECT_TRUE(dialog->isTerminated());
    SAL::SmartPtr<Transaction> transaction = manager()->getTransaction(invites[0]->getTopViaBranch(), 0);
    ASSERT_TRUE(transaction);
    EXPECT_TRUE(transaction->isCancelled());
    if (!marked) transaction->setCancelled(false);
    const size_t told = m_user->states.size();
    m_received.clear();
    inject(answer(invites[0], 200, "x1"), m_proxyAddress);
    ASSERT_EQ(m_received.size(), 2u);
    const MessagePtr ack(m_received[0].bytes.c_str(), m_received[0].bytes.getLength());
    const MessagePtr bye(m_received[1].bytes.c_str(), m_received[1].bytes.getLength());
    ASSERT_EQ(ack->getMethod().getCode(), Method::ACK);
    EXPECT_EQ(ack->cseqView()->number, invites[0]->cseqView()->number);
    EXPECT_EQ(ack->getRequestUri().getUriText(), aString("sip:bob@10.0.0.2:5060"));
    EXPECT_EQ(tagOfAddress(ack->getHeader("To")), aString("x1"));
    ASSERT_EQ(bye->getMethod().getCode(), Method::BYE);
    EXPECT_EQ(bye->getCallID(), invites[0]->getCallID());
    EXPECT_EQ(tagOfAddress(bye->getHeader("To")), aString("x1"));
    EXPECT_EQ(bye->getHeader("Reason"), marked ? aString("SIP;cause=486;text=\"Call was canceled\"") : hangUpReason);
    EXPECT_TRUE(dialog->isTerminated());
    EXPECT_EQ(m_user->states.size(), told);
    dialogs()->removeDialog(dialog, 0);
  }
}

// An outgoing dialog's CSeq starts from the time in ms modulo 65536, read
// from the stack's clock (its first request takes the next number): on a
// virtual clock, a dialog made at the same time gets the same numbers, so a
// run replays the same way.
TEST_F(Dialogs, FirstCSeqOfAnOutgoingDialogIsTheStackClockModulo65536) {
  for (int64_t step : {0, 1, 65536, 70000}) {
    m_timers->fireDueTimers(m_timers->now() + step);
    const int64_t expected = m_timers->now() % 65536 + 1;
    for (int i = 0; i < 2; ++i) {
      DialogPtr dialog;
      MessagePtr invite = dialogs()->createOutDialog(m_identity, Method::INVITE, SipUri("sip:bob@example.com"),
                                                     nullptr, dialog, nullptr, 0);
      ASSERT_TRUE(invite);
      EXPECT_EQ(int64_t(invite->cseqView()->number), expected) << "step " << step;
      EXPECT_EQ(int64_t(dialog->getLocalCSeq()), expected) << "step " << step;
      dialogs()->removeDialog(dialog);
    }
  }
}

TEST_F(Dialogs, OutgoingDialogRecordBasics) {
  DialogPtr dialog;
  MessagePtr options = dialogs()->createOutDialog(m_identity, Method::OPTIONS, SipUri("sip:bob@example.com"),
                                                  nullptr, dialog, nullptr, 0);
  EXPECT_FALSE(options);
  MessagePtr invite = dialogs()->createOutDialog(m_identity, Method::INVITE, SipUri("sip:bob@example.com"), nullptr,
                                                 dialog, "fixed-call", 0);
  ASSERT_TRUE(invite);
  const aString tag = dialog->getLocalTag();
  ASSERT_EQ(tag.getLength(), 6);
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(std::string("0123456789abcdef").find(tag[i]) != std::string::npos);
  EXPECT_EQ(int(invite->cseqView()->number), dialog->getLocalCSeq());
  dialog->setMinSE(30);
  EXPECT_EQ(dialog->getMinSE(), 90);
  dialog->switchEndReason(SIPDialog::ER_LocalCanceled, nullptr);
  dialog->switchEndReason(SIPDialog::ER_RemoteEnded, "later");
  EXPECT_EQ(dialog->getEndReason(), SIPDialog::ER_LocalCanceled);
  EXPECT_EQ(dialog->getEndReasonPhrase(), aString("later"));
  MessagePtr response(
      "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 10.0.0.1;branch=z9hG4bKx\r\nFrom: <sip:a@b>;tag=1\r\nTo: <sip:c@d>;tag=2\r\n"
      "Call-ID: fixed-call\r\nCSeq: 1 INVITE\r\nRecord-Route: <sip:A;lr>\r\nRecord-Route: <sip:B;lr>\r\n"
      "Record-Route: <sip:C;lr>\r\nContent-Length: 0\r\n\r\n",
      -1);
  ASSERT_TRUE(response);
  EXPECT_EQ(dialog->copyRouteSetFromResponse(response), 3);
  EXPECT_NE(dialog->getRouteSet()[0].find("sip:C"), -1);
  EXPECT_NE(dialog->getRouteSet()[2].find("sip:A"), -1);
  EXPECT_EQ(dialog->copyRouteSetFromRequest(response), 3);
  EXPECT_NE(dialog->getRouteSet()[0].find("sip:A"), -1);
  SAL::ConfigurationStore::setInt("SIP.Transport.T1", 100);
  SAL::ConfigurationStore::setInt("SIP.Transport.T2", 250);
  EXPECT_EQ(dialog->resetRetransmitInterval(), 100);
  EXPECT_EQ(dialog->nextRetransmitInterval(), 200);
  EXPECT_EQ(dialog->nextRetransmitInterval(), 250);
  EXPECT_EQ(dialog->nextRetransmitInterval(), 250);
  dialogs()->removeDialog(dialog);
  EXPECT_FALSE(dialogs()->getDialog("fixed-call"));
}

}  // namespace
}  // namespace stacktest
