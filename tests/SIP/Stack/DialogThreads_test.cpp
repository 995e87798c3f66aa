// A dialog used from two threads at once, as it is in a call: the
// application builds in-dialog requests while the dialog is hung up, removed
// or cleared on another thread. Each round lets both threads loose together;
// ThreadSanitizer (the threaded test build) reports any field of the dialog
// the two touch without a common lock, and every request keeps a CSeq of its own.
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "SIP/Stack/DialogManagerImpl.h"
#include "tests/SIP/Stack/StackFixture.h"

namespace stacktest {
namespace {

// Lets two threads start their work at the same moment.
class DialogStartLine {
 public:
  void arrive() {
    m_waiting.fetch_add(1);
    while (m_waiting.load() < 2) std::this_thread::yield();
  }

 private:
  std::atomic<int> m_waiting{0};
};

// Takes every new incoming dialog and accepts it with 200.
class AcceptingUser : public DialogHandler, public DialogListener {
 public:
  explicit AcceptingUser(DialogManager* manager) : m_manager(manager) {}
  bool onDialogStart(MessagePtr& request, DialogPtr dialog) override {
    (void)request;
    dialog->setListener(this);
    last = dialog;
    m_manager->acceptDialog(dialog, 200);
    return true;
  }
  void onDialogTimeout(DialogPtr dialog, MessagePtr& request) override {
    (void)dialog;
    (void)request;
  }
  bool onDialogRequest(DialogPtr dialog, MessagePtr& request) override {
    (void)dialog;
    (void)request;
    return false;
  }
  bool onDialogResponse(DialogPtr dialog, MessagePtr& response, MessagePtr& request) override {
    (void)dialog;
    (void)response;
    (void)request;
    return true;
  }
  void onDialogStateChange(DialogPtr dialog, int previous, MessagePtr& message, bool& accept) override {
    (void)dialog;
    (void)previous;
    (void)message;
    (void)accept;
  }

  DialogPtr last;

 private:
  DialogManager* m_manager;
};

std::string incomingInvite(const std::string& callId) {
  return "INVITE sip:alice@10.0.0.1:5060 SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK-" + callId +
         "\r\nFrom: <sip:bob@example.com>;tag=b1\r\nTo: <sip:alice@example.com>\r\nCall-ID: " + callId +
         "\r\nCSeq: 1 INVITE\r\nContact: <sip:bob@10.0.0.2:5060>\r\nRecord-Route: <sip:10.0.0.2;lr>\r\n"
         "Max-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
}

std::string ackFor(const std::string& callId, const aString& localTag) {
  return "ACK sip:alice@10.0.0.1:5060 SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK-ack-" + callId +
         "\r\nFrom: <sip:bob@example.com>;tag=b1\r\nTo: <sip:alice@example.com>;tag=" + localTag.c_str() +
         "\r\nCall-ID: " + callId + "\r\nCSeq: 1 ACK\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
}

uint32_t cseqOf(const MessagePtr& request) { return uint32_t(std::stoul(request->getCSeq().c_str())); }

// The peer's answer to a request the stack sent, with its own tag and a
// Contact other than the request's target.
std::string answerTo(const MessagePtr& request, int status, const char* tag) {
  Via via;
  request->getTopVia(via);
  return "SIP/2.0 " + std::to_string(status) + " X\r\nVia: " + via.getText().c_str() +
         "\r\nFrom: " + request->getFrom().c_str() + "\r\nTo: " + request->getHeader("To").c_str() + ";tag=" + tag +
         "\r\nCall-ID: " + request->getCallID().c_str() + "\r\nCSeq: " + request->getCSeq().c_str() +
         "\r\nContact: <sip:bob@10.0.0.2:5070>\r\nRecord-Route: <sip:10.0.0.2;lr>\r\nContent-Length: 0\r\n\r\n";
}

class DialogThreads : public StackFixture {
 protected:
  void SetUp() override {
    StackFixture::SetUp();
    m_user.attach(new AcceptingUser(dialogs().get()));
    dialogs()->addHandler(m_user.get(), false);
  }
  void TearDown() override {
    if (m_user->last) m_user->last->setListener(nullptr);
    m_user->last.clear();
    m_user.clear();
    StackFixture::TearDown();
  }
  SAL::SmartPtr<DialogManager> dialogs() { return m_stack->getDialogManager(); }

  // A confirmed incoming dialog.
  DialogPtr establish(int round) {
    const std::string callId = "threads-" + std::to_string(round);
    inject(incomingInvite(callId), m_proxyAddress);
    DialogPtr dialog = m_user->last;
    EXPECT_TRUE(dialog);
    if (!dialog) return dialog;
    inject(ackFor(callId, dialog->getLocalTag()), m_proxyAddress);
    EXPECT_TRUE(dialog->isConfirmed());
    return dialog;
  }

  SAL::SmartPtr<AcceptingUser> m_user;
};

TEST_F(DialogThreads, RequestsBuiltWhileTheDialogIsHungUpThenReadWhileItIsRemoved) {
  constexpr int kRounds = 60;
  constexpr int kRequests = 20;
  for (int round = 0; round < kRounds; ++round) {
    DialogPtr dialog = establish(round);
    ASSERT_TRUE(dialog);
    std::vector<uint32_t> numbers;
    {
      DialogStartLine start;
      // The application builds in-dialog requests...
      std::thread application([&] {
        start.arrive();
        for (int i = 0; i < kRequests; ++i) {
          MessagePtr info = dialogs()->createRequest(dialog, Method::INFO);
          if (info) numbers.push_back(cseqOf(info));
        }
      });
      // ...while another thread hangs up: the BYE is built and sent, the
      // dialog let go of its request and set to be removed.
      start.arrive();
      dialogs()->leaveDialog(dialog, 0, nullptr, 0);
      application.join();
    }
    m_network->deliverAll();
    EXPECT_TRUE(dialog->isTerminated());
    const std::vector<MessagePtr> byes = [&] {
      std::vector<MessagePtr> out;
      for (const auto& p : m_received)
        if (std::string(p.bytes.c_str()).rfind("BYE", 0) == 0) out.emplace_back(p.bytes.c_str(), p.bytes.getLength());
      return out;
    }();
    ASSERT_EQ(byes.size(), 1u);
    numbers.push_back(cseqOf(byes[0]));
    std::set<uint32_t> distinct(numbers.begin(), numbers.end());
    EXPECT_EQ(distinct.size(), numbers.size());
    {
      DialogStartLine start;
      // A user reads the dialog's identity and messages while the removal
      // clears them.
      std::thread reader([&] {
        start.arrive();
        for (int i = 0; i < kRequests; ++i) {
          (void)dialog->getIdentity();
          (void)dialog->getInitialRequest();
          (void)dialog->getLastFinalResponse();
          (void)dialog->getEarlyDialogCount();
          (void)dialog->getListener();
        }
      });
      start.arrive();
      dialogs()->removeDialog(dialog, 0);
      reader.join();
    }
    EXPECT_FALSE(dialogs()->getDialog(dialog->getCallId()));
    EXPECT_FALSE(dialog->getIdentity());
    dialog->setListener(nullptr);
    m_user->last.clear();
    m_received.clear();
  }
}

// An outgoing dialog's INVITE sent on one thread while another hangs up:
// either the hang-up comes first and neither the INVITE nor a CANCEL goes
// out, or the INVITE goes and its CANCEL follows with the Via it went with,
// once the peer's provisional response has come. Never a CANCEL alone,
// never one before that response, never an INVITE after its hang-up.
TEST_F(DialogThreads, AnInviteSentWhileItsDialogIsHungUpGoesWithItsCancelOrNotAtAll) {
  constexpr int kRounds = 60;
  int unsent = 0;
  for (int round = 0; round < kRounds; ++round) {
    DialogPtr dialog;
    MessagePtr invite = dialogs()->createOutDialog(m_identity, Method::INVITE, SipUri("sip:bob@example.com"),
                                                   m_user.get(), dialog, nullptr, 0);
    ASSERT_TRUE(invite);
    bool sentOk = false;
    {
      DialogStartLine start;
      std::thread sender([&] {
        start.arrive();
        sentOk = dialogs()->send(invite);
      });
      start.arrive();
      dialogs()->leaveDialog(dialog, 0, nullptr, 0);
      sender.join();
    }
    m_network->deliverAll();
    EXPECT_TRUE(dialog->isTerminated());
    std::vector<MessagePtr> invites, cancels;
    auto collect = [&] {
      invites.clear();
      cancels.clear();
      for (const auto& p : m_received) {
        const std::string text = p.bytes.c_str();
        if (text.rfind("INVITE", 0) == 0) invites.emplace_back(p.bytes.c_str(), p.bytes.getLength());
        if (text.rfind("CANCEL", 0) == 0) cancels.emplace_back(p.bytes.c_str(), p.bytes.getLength());
      }
    };
    collect();
    if (sentOk) {
      EXPECT_TRUE(cancels.empty()) << "round " << round;
      if (invites.size() == 1) inject(answerTo(invites[0], 180, "t1"), m_proxyAddress);
      collect();
    }
    if (!sentOk) {
      ++unsent;
      EXPECT_TRUE(invites.empty()) << "round " << round;
      EXPECT_TRUE(cancels.empty()) << "round " << round;
    } else {
      ASSERT_EQ(invites.size(), 1u) << "round " << round;
      std::string dump;
      for (const auto& p : m_received) dump += std::string(p.bytes.c_str()) + "\n----\n";
      ASSERT_EQ(cancels.size(), 1u) << "round " << round << " state " << dialog->getState() << "\n" << dump;
      EXPECT_EQ(cancels[0]->getHeader("Via"), invites[0]->getHeader("Via")) << "round " << round;
      EXPECT_EQ(cancels[0]->cseqView()->number, invites[0]->cseqView()->number);
    }
    dialogs()->removeDialog(dialog, 0);
    m_received.clear();
  }
  RecordProperty("hung_up_before_sent", unsent);
}

// The peer's 200 to our INVITE, handled on the socket thread, crosses a
// hang-up on another thread that, after the 180, sends CANCEL. Whichever
// goes first, the 200 is acknowledged once (the INVITE's CSeq number, the
// 200's Contact as target) and the call is then taken down by one BYE,
// never before the ACK, giving a reason: the hang-up's, or the transaction
// layer's own where the 200 finds the INVITE's transaction already cancelled.
TEST_F(DialogThreads, AnOkCrossingAHangUpIsAcknowledgedOnceBeforeItsBye) {
  constexpr int kRounds = 200;
  int wrong = 0;
  for (int round = 0; round < kRounds; ++round) {
    DialogPtr dialog;
    MessagePtr invite = dialogs()->createOutDialog(m_identity, Method::INVITE, SipUri("sip:bob@example.com"),
                                                   m_user.get(), dialog, nullptr, 0);
    ASSERT_TRUE(invite);
    ASSERT_TRUE(dialogs()->send(invite));
    m_network->deliverAll();
    ASSERT_EQ(m_received.size(), 1u);
    const MessagePtr sentInvite(m_received[0].bytes.c_str(), m_received[0].bytes.getLength());
    const std::string tag = "x" + std::to_string(round);
    inject(answerTo(sentInvite, 180, tag.c_str()), m_proxyAddress);
    m_received.clear();
    {
      DialogStartLine start;
      // The socket thread: the 200 arrives and is handled (the only thread
      // delivering until the join).
      std::thread socket([&] {
        start.arrive();
        inject(answerTo(sentInvite, 200, tag.c_str()), m_proxyAddress);
      });
      start.arrive();
      dialogs()->leaveDialog(dialog, 500, "Routing change", 0);
      socket.join();
    }
    m_network->deliverAll();
    EXPECT_TRUE(dialog->isTerminated()) << "round " << round;
    std::vector<std::string> order;
    std::vector<MessagePtr> acks, byes;
    for (const auto& p : m_received) {
      const std::string text = p.bytes.c_str();
      const std::string method = text.substr(0, text.find(' '));
      if (method == "ACK") acks.emplace_back(p.bytes.c_str(), p.bytes.getLength());
      if (method == "BYE") byes.emplace_back(p.bytes.c_str(), p.bytes.getLength());
      if (method == "ACK" || method == "BYE") order.push_back(method);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"ACK", "BYE"})) << "round " << round;
    if (order != std::vector<std::string>{"ACK", "BYE"}) ++wrong;
    if (acks.size() == 1) {
      EXPECT_EQ(acks[0]->cseqView()->number, sentInvite->cseqView()->number) << "round " << round;
      EXPECT_EQ(acks[0]->getRequestUri().getUriText(), aString("sip:bob@10.0.0.2:5070")) << "round " << round;
    }
    if (byes.size() == 1) {
      EXPECT_EQ(tagOfAddress(byes[0]->getHeader("To")), aString(tag.c_str())) << "round " << round;
      const aString reason = byes[0]->getHeader("Reason");
      EXPECT_TRUE(reason == aString("SIP;cause=500;text=\"Routing change\"") ||
                  reason == aString("SIP;cause=486;text=\"Call was canceled\""))
          << "round " << round << ": " << reason.c_str();
    }
    dialog->setListener(nullptr);
    dialogs()->removeDialog(dialog, 0);
    m_received.clear();
  }
  RecordProperty("rounds_wrong", wrong);
}

TEST_F(DialogThreads, EveryRequestBuiltOnTwoThreadsHasItsOwnCSeq) {
  constexpr int kRequests = 200;
  DialogPtr dialog = establish(0);
  ASSERT_TRUE(dialog);
  const int32_t before = dialog->getLocalCSeq();
  std::vector<uint32_t> first, second;
  DialogStartLine start;
  std::thread other([&] {
    start.arrive();
    for (int i = 0; i < kRequests; ++i) second.push_back(cseqOf(dialogs()->createRequest(dialog, Method::INFO)));
  });
  start.arrive();
  for (int i = 0; i < kRequests; ++i) first.push_back(cseqOf(dialogs()->createRequest(dialog, Method::MESSAGE)));
  other.join();
  std::set<uint32_t> distinct(first.begin(), first.end());
  distinct.insert(second.begin(), second.end());
  EXPECT_EQ(distinct.size(), size_t(2 * kRequests));
  EXPECT_EQ(dialog->getLocalCSeq(), before + 2 * kRequests);
}

// An incoming dialog gets its local tag with its first answer, on the
// application's thread, while the socket thread matches the peer's CANCEL
// or retransmitted requests against it (reading that tag and the local
// address): the two sides never touch the address unlocked.
TEST_F(DialogThreads, TheLocalTagMadeByTheFirstAnswerIsReadWhileRequestsAreMatched) {
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    const aString callId = aString::formatted("tag-%d", round);
    Uri from, to;
    ASSERT_TRUE(from.parseAddress("<sip:bob@example.com>;tag=b1"));
    ASSERT_TRUE(to.parseAddress("<sip:alice@example.com>"));
    DialogPtr dialog = SIPDialog::create(m_identity, nullptr, true, callId, from, to, Uri("sip:bob@10.0.0.2:5060"), 0,
                                         1, nullptr, SIPDialog::dialogNull);
    ASSERT_TRUE(dialog);
    MessagePtr cancel = MessagePtr::createRequest(Method::CANCEL, Uri("sip:alice@10.0.0.1:5060"));
    cancel->setHeader("Call-ID", callId);
    cancel->setHeader("From", "<sip:bob@example.com>;tag=b1");
    cancel->setHeader("To", "<sip:alice@example.com>");
    cancel->setHeader("CSeq", "1 CANCEL");
    DialogStartLine start;
    int matched = 0;
    std::thread socketThread([&] {
      start.arrive();
      while (dialog->getLocalUri().getHdrParameter("tag").isEmpty())
        if (dialog->isDialogMessage(cancel)) ++matched;
    });
    start.arrive();
    dialog->ensureLocalTag();
    socketThread.join();
    const aString tag = dialog->getLocalTag();
    EXPECT_EQ(6, tag.getLength());
    dialog->ensureLocalTag();
    EXPECT_EQ(tag, dialog->getLocalTag());
    // A request carrying that tag is the dialog's.
    cancel->setHeader("To", aString("<sip:alice@example.com>;tag=") + tag);
    EXPECT_TRUE(dialog->isDialogMessage(cancel));
  }
}

}  // namespace
}  // namespace stacktest
