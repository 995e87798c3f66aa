// Subscriptions against a scripted notifier on the loopback stack and a
// virtual clock: SUBSCRIBE text, refresh timing, NOTIFY answers and state,
// failures with their retries, resource-list notifications, unsubscribing,
// the XDMS resource subscriber and the reg-event reader as a listener.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <tinyxml.h>

#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/StackFixture.h"
#include "SIP/UA/RegInfoNotifyParser.h"
#include "SIP/UA/Subscription.h"
#include "SIP/UA/XdmsResourceSubscriber.h"
#include "support/RacingThread.h"

namespace {

using namespace SIP;
using SAL::ConfigurationStore;
using stacktest::kStart;

// Records every callback as a short text.
class Events : public SubscriptionListener {
 public:
  void onSubscribeSuccessful(Subscription*, MessagePtr& response, MessagePtr&) override {
    // The value -9 marks a missing response in the log. It differs from a response with status 0,
    // which the time-out test expects as "failed 0".
    add("successful " + std::to_string(response ? response->getStatusCode() : -9));
  }
  void onSubscribeFailed(Subscription*, MessagePtr& response, MessagePtr&) override {
    add("failed " + std::to_string(response ? response->getStatusCode() : -9));
  }
  void onSubscriptionTerminated(Subscription*, MessagePtr&) override { add("terminated"); }
  void onNotify(Subscription*, MessagePtr& notify) override {
    add("notify");
    // Replaced by each NOTIFY, so this holds the latest one.
    lastNotify = notify;
  }
  void onRLSNotify(Subscription*, const Uri& entity, const SimpleMessage&) override {
    add(std::string("rls ") + entity.getUriText().c_str());
  }
  void onRLMINotify(Subscription*, const SimpleMessage&) override { add("rlmi"); }
  int count(const std::string& e) const {
    int n = 0;
    // The comparison covers the whole text and adds 1 per match, so "failed 50" would not count a
    // "failed 503".
    for (const auto& x : events) n += x == e;
    return n;
  }
  std::string all() const {
    std::string s;
    for (const auto& e : events) s += e + "; ";
    return s;
  }
  void add(const std::string& e) { events.push_back(e); }
  std::vector<std::string> events;
  MessagePtr lastNotify{nullptr};
};

// The test plays the notifier by hand. What the stack sends collects in m_received, answers and
// NOTIFYs go in through inject(), and time passes on a virtual clock when runUntil() is called.
// Times are milliseconds since kStart, which is why the tests can compare delays exactly.
class SubscriptionTest : public stacktest::StackFixture {
 protected:
  void SetUp() override {
    // The base fixture creates the stack that the manager is built on, so it comes first;
    // TearDown() goes the other way round.
    StackFixture::SetUp();
    m_manager = SubscriptionManager::create(m_stack.get());
    m_events.attach(new Events);
  }
  void TearDown() override {
    m_manager->quit();
    m_manager.clear();
    StackFixture::TearDown();
  }

  // The distinct requests of a method the notifier got (retransmissions dropped).
  std::vector<MessagePtr> requests(const char* method) {
    // Fills m_times side by side with the result: m_times[i] is when request i was first sent.
    // Each call rebuilds both, so the times belong to the latest call, whatever method it asked
    // for, including calls made through lastSubscribe().
    m_times.clear();
    std::vector<MessagePtr> out;
    std::vector<std::string> branches;
    for (const auto& p : m_received) {
      MessagePtr m(p.bytes.c_str(), p.bytes.getLength());
      if (!m || !m->isRequest() || m->getMethod().getName() != method) continue;
      // A retransmission repeats the branch of its top Via, while a new request gets a new one.
      // Keeping the first of each branch therefore also keeps the time of the first sending.
      const std::string branch = m->getTopViaBranch().c_str();
      bool seen = false;
      for (const auto& b : branches) seen = seen || b == branch;
      if (seen) continue;
      branches.push_back(branch);
      out.push_back(m);
      m_times.push_back(p.time - kStart);
    }
    return out;
  }
  std::vector<int64_t> subscribeTimes() {
    // Called for its effect on m_times; the messages themselves are dropped.
    requests("SUBSCRIBE");
    return m_times;
  }
  MessagePtr lastSubscribe() {
    auto all = requests("SUBSCRIBE");
    // Gives a null message when nothing was sent, so a test can assert on it before reading
    // headers.
    return all.empty() ? MessagePtr(nullptr) : all.back();
  }
  // Responses the stack sent.
  std::vector<MessagePtr> responses() {
    // Repeated responses are not filtered out here, unlike in requests(), so a retransmitted
    // answer would count twice.
    std::vector<MessagePtr> out;
    for (const auto& p : m_received) {
      MessagePtr m(p.bytes.c_str(), p.bytes.getLength());
      if (m && m->isResponse()) out.push_back(m);
    }
    return out;
  }

  // Builds the answer from the request's own headers, so that it matches the transaction and the
  // dialog. `extra` must be whole header lines ending in CRLF, since Content-Length follows it.
  void respond(const MessagePtr& request, int status, const std::string& reason, const std::string& extra = "") {
    std::string text = "SIP/2.0 " + std::to_string(status) + " " + reason + "\r\n";
    for (int i = 0; i < request->getHeaderCount("Via"); ++i)
      text += std::string("Via: ") + request->getHeader("Via", i).c_str() + "\r\n";
    text += std::string("From: ") + request->getHeader("From").c_str() + "\r\n";
    std::string to = request->getHeader("To").c_str();
    // A first SUBSCRIBE has no To tag and gets "srv1"; a refresh already carries it and is echoed
    // as it is. notify() uses the same tag, so answers and NOTIFYs fall into one dialog.
    if (to.find("tag=") == std::string::npos) to += ";tag=srv1";
    text += "To: " + to + "\r\n";
    text += std::string("Call-ID: ") + request->getHeader("Call-ID").c_str() + "\r\n";
    text += std::string("CSeq: ") + request->getHeader("CSeq").c_str() + "\r\n";
    // A 2xx sets up or refreshes the dialog and has to name the notifier's address as the target
    // for later requests.
    if (status < 300) text += "Contact: <sip:notifier@10.0.0.2:5060>\r\n";
    text += extra;
    text += "Content-Length: 0\r\n\r\n";
    inject(text, m_proxyAddress);
  }

  // A NOTIFY in the dialog of the SUBSCRIBE.
  void notify(const MessagePtr& subscribe, const std::string& state, const std::string& contentType = "",
              const std::string& body = "", const std::string& extra = "") {
    // A NOTIFY runs against the direction of the SUBSCRIBE: it is addressed to the subscriber's
    // Contact, and From and To change places, tags included.
    Uri contact;
    contact.parseAddress(subscribe->getHeader("Contact"));
    std::string to = subscribe->getHeader("To").c_str();
    if (to.find("tag=") == std::string::npos) to += ";tag=srv1";
    std::string text = std::string("NOTIFY ") + contact.getUriText().c_str() + " SIP/2.0\r\n";
    // The counter goes up for each NOTIFY and feeds the branch here and the CSeq below. A repeated
    // branch would be taken for a retransmission, and a CSeq that does not grow would be out of
    // order in the dialog.
    text += "Via: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK-n" + std::to_string(++m_notifies) + "\r\n";
    text += "From: " + to + "\r\n";
    text += std::string("To: ") + subscribe->getHeader("From").c_str() + "\r\n";
    text += std::string("Call-ID: ") + subscribe->getHeader("Call-ID").c_str() + "\r\n";
    text += "CSeq: " + std::to_string(m_notifies) + " NOTIFY\r\n";
    text += "Contact: <sip:notifier@10.0.0.2:5060>\r\nMax-Forwards: 70\r\n";
    text += std::string("Event: ") + subscribe->getHeader("Event").c_str() + "\r\n";
    // An empty state leaves the header out altogether, which is different from sending it empty.
    if (!state.empty()) text += "Subscription-State: " + state + "\r\n";
    if (!contentType.empty()) text += "Content-Type: " + contentType + "\r\n";
    text += extra;
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    inject(text, m_proxyAddress);
  }

  SubscriptionPtr subscribePresence(int expires = 60) {
    // The first flag asks for a resource list, the second for an anonymous subscription; both are
    // off here.
    SubscriptionPtr s = m_manager->Subscribe(m_identity, Uri("sip:bob@example.com"), "application/pidf+xml",
                                             "presence", false, expires, m_events.get(), false, nullptr);
    // One millisecond of virtual time lets the SUBSCRIBE leave, so lastSubscribe() finds it right
    // after this helper returns.
    runUntil(now() + 1);
    return s;
  }
  int64_t now() { return m_timers->now() - kStart; }

  SAL::SmartPtr<SubscriptionManager> m_manager;
  SAL::SmartPtr<Events> m_events;
  // Send times for the result of the latest requests() call, index by index.
  std::vector<int64_t> m_times;
  // Shared by all dialogs of a test, so branches stay unique even when a test has several
  // subscriptions.
  int m_notifies = 0;
};

TEST_F(SubscriptionTest, SubscribeTextAcceptedRefreshedAt54sAndNotifyAnswered) {
  SubscriptionPtr s = subscribePresence(60);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->getState(), Subscription::StatePending_Subscribe);
  EXPECT_EQ(s->getSubId().getLength(), 16);
  MessagePtr first = lastSubscribe();
  ASSERT_TRUE(first);
  EXPECT_STREQ(first->getStartLine().c_str(), "SUBSCRIBE sip:bob@example.com SIP/2.0");
  EXPECT_STREQ(first->getHeader("Event").c_str(), "presence");
  EXPECT_STREQ(first->getHeader("Accept").c_str(), "application/pidf+xml");
  EXPECT_STREQ(first->getHeader("Expires").c_str(), "60");
  EXPECT_EQ(first->getHeader("Call-ID"), s->getCallId());

  // Taken before the answer goes in, because the refresh delay counts from the answer and not from
  // the SUBSCRIBE.
  const int64_t answered = now();
  respond(first, 200, "OK", "Expires: 60\r\n");
  EXPECT_EQ(s->getState(), Subscription::StateActive);
  EXPECT_EQ(m_events->count("successful 200"), 1) << m_events->all();

  notify(first, "active;expires=60", "application/pidf+xml", "<presence/>");
  auto answers = responses();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]->getStatusCode(), 200);
  std::string allow;
  // The methods may be spread over several Allow headers or stand in one, so they are joined
  // before the comparison.
  for (int i = 0; i < answers[0]->getHeaderCount("Allow"); ++i)
    allow += std::string(i ? "," : "") + answers[0]->getHeader("Allow", i).c_str();
  EXPECT_EQ(allow, "NOTIFY,SUBSCRIBE");
  EXPECT_EQ(m_events->count("notify"), 1);

  // Refresh at 60 - max(60/10, 5) = 54 s, in the dialog.
  runUntil(60000);
  auto times = subscribeTimes();
  ASSERT_EQ(times.size(), 2u);
  // Exact equality works because the virtual clock stops at each timer; nothing here depends on
  // how fast the test runs.
  EXPECT_EQ(times[1] - answered, 54000);
  MessagePtr refresh = lastSubscribe();
  EXPECT_EQ(refresh->getHeader("Call-ID"), first->getHeader("Call-ID"));
  // find() gives -1 when the text is absent. The tag shows that the refresh stays in the dialog
  // the 200 created.
  EXPECT_NE(refresh->getHeader("To").find("tag=srv1"), -1);
  EXPECT_EQ(s->getState(), Subscription::StatePending_Resubscribe);
  respond(refresh, 200, "OK", "Expires: 60\r\n");
  EXPECT_EQ(s->getState(), Subscription::StateActive);
}

TEST_F(SubscriptionTest, RefreshDelayFollowsTheGrant) {
  // The delay is the grant less the larger of a tenth and 5 s: 3600 - 360 = 3240 s, 40 - 5 = 35 s,
  // 60 - 6 = 54 s. For 5 s nothing is left and no refresh is sent. In the last row
  // Timer.Resubscribe sets 100 s in place of the computed 540 s.
  struct Case {
    int granted;
    const char* override;
    int64_t expected;  // -1: no refresh
  } cases[] = {{3600, nullptr, 3240000}, {40, nullptr, 35000}, {60, nullptr, 54000}, {5, nullptr, -1},
               {600, "100", 100000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.granted);
    if (c.override) ConfigurationStore::setString("Timer.Resubscribe", c.override);
    m_received.clear();
    const int64_t start = now();
    // The grant is part of the user name, so each case has a resource, and thereby a record, of
    // its own.
    SubscriptionPtr s = m_manager->Subscribe(m_identity, Uri(aString::formatted("sip:u%d@example.com", c.granted)),
                                             "application/pidf+xml", "presence", false, c.granted, m_events.get(),
                                             false, nullptr);
    runUntil(now() + 1);
    MessagePtr first = lastSubscribe();
    const int64_t answered = now();
    respond(first, 200, "OK", "Expires: " + std::to_string(c.granted) + "\r\n");
    // Where a refresh is due, the clock stops half a second after it; where none is due, a whole
    // minute is watched.
    runUntil(answered + (c.expected < 0 ? 60000 : c.expected + 500));
    std::vector<int64_t> times;
    // Requests are picked by Call-ID so that a SUBSCRIBE of another dialog cannot be mistaken for
    // the refresh. m_times[i] is valid here because no other requests() call comes in between.
    auto all = requests("SUBSCRIBE");
    for (size_t i = 0; i < all.size(); ++i)
      if (all[i]->getHeader("Call-ID") == first->getHeader("Call-ID")) times.push_back(m_times[i]);
    if (c.expected < 0) {
      EXPECT_EQ(times.size(), 1u);
    } else {
      ASSERT_EQ(times.size(), 2u);
      EXPECT_EQ(times[1] - answered, c.expected);
    }
    (void)start;
    // A record left behind would go on refreshing while the next case runs.
    m_manager->remove(s);
    // The override applies to the last case alone and must not outlive its own round.
    ConfigurationStore::remove("Timer.Resubscribe");
  }
}

// A grant or a Retry-After of weeks whose milliseconds pass 32 bits waits as
// long as the timer holds, never their low bits, and a number too large for
// its field is no number, never its low bits (an Expires of 2^32 is no
// refusal): nothing is sent within seconds.
TEST_F(SubscriptionTest, WaitsBeyondTheTimerRangeAreNotCutToMoments) {
  // Each value would fire within the 5 s watched if it were cut to 32 bits. 4772187 s less a tenth
  // is 4294969 s, whose milliseconds exceed 2^32 by 1704; 4294968 s exceeds it by 704 ms. The low
  // bits of 4294967296 and 4294967297 are 0 and 1.
  struct Case {
    int status;
    const char* extra;
  } cases[] = {{200, "Expires: 4772187\r\n"},
               {503, "Retry-After: 4294968\r\n"},
               {200, "Expires: 4294967296\r\n"},
               {503, "Retry-After: 4294967297\r\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    // Starts the count afresh, so the one request expected below is the SUBSCRIBE of this round.
    m_received.clear();
    SubscriptionPtr s = subscribePresence(3600);
    respond(lastSubscribe(), c.status, c.status == 200 ? "OK" : "Service Unavailable", c.extra);
    runUntil(now() + 5000);
    EXPECT_EQ(requests("SUBSCRIBE").size(), 1u);
    m_manager->remove(s);
  }
}

TEST_F(SubscriptionTest, SubscribingAgainReusesTheRecordUnlessAnonymous) {
  SubscriptionPtr s = subscribePresence();
  respond(lastSubscribe(), 200, "OK", "Expires: 60\r\n");
  SAL::SmartPtr<Events> other;
  other.attach(new Events);
  // The URI has an extra transport parameter and the event is in capitals, yet both must lead to
  // the existing record.
  SubscriptionPtr again = m_manager->Subscribe(m_identity, Uri("sip:bob@example.com;transport=udp"),
                                               "application/pidf+xml", "PRESENCE", false, 60, other.get(), false,
                                               nullptr);
  runUntil(now() + 1);
  EXPECT_EQ(again.get(), s.get());
  // The later caller takes over: the record reports to the new listener from here on.
  EXPECT_EQ(s->getHandler().get(), other.get());
  // The record was active, so subscribing again sends a refresh in its dialog, as the unchanged
  // Call-ID shows.
  EXPECT_EQ(s->getState(), Subscription::StatePending_Resubscribe);
  EXPECT_EQ(lastSubscribe()->getHeader("Call-ID"), s->getCallId());
  // The same resource and event with the anonymous flag set. It must get a record of its own,
  // since sharing one would tie the anonymous request to the named identity.
  SubscriptionPtr anonymous = m_manager->Subscribe(m_identity, Uri("sip:bob@example.com"), "application/pidf+xml",
                                                   "presence", false, 60, other.get(), true, nullptr);
  runUntil(now() + 1);
  ASSERT_TRUE(anonymous);
  EXPECT_NE(anonymous.get(), s.get());
  MessagePtr sent = lastSubscribe();
  EXPECT_NE(sent->getFrom().find("sip:anonymous@anonymous.invalid"), -1) << sent->getFrom().c_str();
  EXPECT_NE(sent->getFrom().find("tag="), -1);
  EXPECT_STREQ(sent->getHeader("Privacy").c_str(), "id");
  EXPECT_EQ(m_manager->getSubscriptionCount(), 2);
  // A search without any criterion finds nothing, not just some record.
  EXPECT_FALSE(m_manager->find(nullptr, nullptr, nullptr, nullptr, nullptr));
}

TEST_F(SubscriptionTest, AcceptListOrderAndFetchExpiry) {
  SAL::Array<aString> accepts;
  accepts.add("a/a");
  accepts.add("b/b");
  accepts.add("c/c");
  // An expiry of -2 asks for a fetch, a single look at the state: "0" goes out on the wire while
  // the record keeps -2.
  SubscriptionPtr s = m_manager->Subscribe(m_identity, Uri("sip:carol@example.com"), accepts, "presence", -2,
                                           m_events.get());
  runUntil(now() + 1);
  ASSERT_TRUE(s);
  MessagePtr sent = lastSubscribe();
  std::string accept;
  for (int i = 0; i < sent->getHeaderCount("Accept"); ++i)
    accept += std::string(i ? "," : "") + sent->getHeader("Accept", i).c_str();
  // The first type of the array is sent last, though getAccept() still names it as the type of the
  // record.
  EXPECT_EQ(accept, "b/b,c/c,a/a");
  EXPECT_STREQ(s->getAccept().c_str(), "a/a");
  EXPECT_STREQ(sent->getHeader("Expires").c_str(), "0");
  EXPECT_EQ(s->getExpires(), -2);
  // A fetch answered with Expires 0 waits for its NOTIFY.
  m_manager->dnr(s);
  respond(sent, 200, "OK", "Expires: 0\r\n");
  EXPECT_EQ(s->getState(), Subscription::StatePending_Subscribe);
  notify(sent, "terminated;reason=timeout", "application/pidf+xml", "<presence/>");
  // The whole log is compared, so the 200 with Expires 0 must not have been reported as a success.
  EXPECT_EQ(m_events->all(), "notify; terminated; ");
  EXPECT_EQ(s->getState(), Subscription::StateTerminated);
  // A terminated record is kept for 30 s; the extra second makes sure that its timer has run.
  runUntil(now() + 31000);
  EXPECT_EQ(m_manager->getSubscriptionCount(), 0);
}

TEST_F(SubscriptionTest, FailuresAndTheirRetries) {
  // 404 on the first SUBSCRIBE: reported by the state change and again, removed after 30 s.
  SubscriptionPtr s = subscribePresence();
  respond(lastSubscribe(), 404, "Not Found");
  EXPECT_EQ(m_events->count("failed 404"), 2) << m_events->all();
  EXPECT_EQ(s->getState(), Subscription::StateTerminated);
  // The failed record still counts until its removal timer fires 30 s later.
  EXPECT_EQ(m_manager->getSubscriptionCount(), 1);
  runUntil(now() + 30000);
  EXPECT_EQ(m_manager->getSubscriptionCount(), 0);

  // 503 with Retry-After 0: retried after 1 s in a new dialog, failure still reported.
  m_events->events.clear();
  // Clears the earlier requests, so that requests("SUBSCRIBE")[0] below is the first of this part.
  m_received.clear();
  s = subscribePresence();
  const int64_t at = now();
  respond(lastSubscribe(), 503, "Service Unavailable", "Retry-After: 0\r\n");
  EXPECT_EQ(m_events->count("failed 503"), 1) << m_events->all();
  runUntil(at + 1500);
  auto times = subscribeTimes();
  ASSERT_EQ(times.size(), 2u);
  // A Retry-After of 0 is raised to one second, so the retry does not go out at once.
  EXPECT_EQ(times[1] - at, 1000);
  EXPECT_NE(lastSubscribe()->getHeader("Call-ID"), requests("SUBSCRIBE")[0]->getHeader("Call-ID"));

  // 423 with Min-Expires: re-sent in a new dialog with that expiry.
  respond(lastSubscribe(), 423, "Interval Too Brief", "Min-Expires: 1800\r\n");
  // No time passes between the 423 and this check: the new SUBSCRIBE leaves while the answer is
  // being handled.
  EXPECT_STREQ(lastSubscribe()->getHeader("Expires").c_str(), "1800");
  EXPECT_EQ(s->getExpires(), 1800);
  EXPECT_EQ(s->getState(), Subscription::StatePending_Subscribe);
  m_manager->remove(s);
}

// A retry the notifier asks to wait for longer than the failed dialog is
// kept (30 s) still goes out when it is due, in a new dialog, and the
// subscription comes up again.
TEST_F(SubscriptionTest, RetryAfterOutlivingTheFailedDialogIsStillSent) {
  // A failed dialog is kept for 30 s. The waits lie below it (20 s), just above it (31 s) and far
  // above it (60 s), so a retry that was lost with the dialog would show up in the last two.
  struct Case {
    int status;
    const char* reason;
    int retryAfter;
  } cases[] = {{503, "Service Unavailable", 20}, {503, "Service Unavailable", 60}, {480, "Temporarily Unavailable", 31}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retryAfter);
    m_received.clear();
    m_events->events.clear();
    SubscriptionPtr s = subscribePresence(600);
    MessagePtr first = lastSubscribe();
    const int64_t at = now();
    respond(first, c.status, c.reason, "Retry-After: " + std::to_string(c.retryAfter) + "\r\n");
    EXPECT_EQ(m_events->count("failed " + std::to_string(c.status)), 1) << m_events->all();
    // Half a second before the due time nothing may have left, and half a second after it the
    // retry must have.
    runUntil(at + c.retryAfter * 1000 - 500);
    EXPECT_EQ(requests("SUBSCRIBE").size(), 1u);
    runUntil(at + c.retryAfter * 1000 + 500);
    auto times = subscribeTimes();
    ASSERT_EQ(times.size(), 2u);
    EXPECT_EQ(times[1] - at, c.retryAfter * 1000);
    MessagePtr retry = lastSubscribe();
    EXPECT_NE(retry->getHeader("Call-ID"), first->getHeader("Call-ID"));
    // A To without a tag, together with a new Call-ID, marks a request that starts a new dialog.
    EXPECT_EQ(retry->getHeader("To").find("tag="), -1);
    EXPECT_EQ(s->getCallId(), retry->getHeader("Call-ID"));
    EXPECT_EQ(s->getState(), Subscription::StatePending_Subscribe);
    // Answering the retry shows that the record follows the new dialog and does more than just
    // send from it.
    respond(retry, 200, "OK", "Expires: 600\r\n");
    EXPECT_EQ(s->getState(), Subscription::StateActive);
    m_manager->remove(s);
  }
}

TEST_F(SubscriptionTest, RefreshFailuresStartANewDialog) {
  SubscriptionPtr s = subscribePresence(60);
  respond(lastSubscribe(), 200, "OK", "Expires: 60\r\n");
  // The refresh is due about 54 s after the answer, so it is out and unanswered at this point.
  runUntil(55000);
  MessagePtr refresh = lastSubscribe();
  ASSERT_EQ(s->getState(), Subscription::StatePending_Resubscribe);
  // A notifier answers 481 when it no longer knows the dialog. Refreshing there again would be
  // pointless, so a new SUBSCRIBE leaves at once, without any clock time.
  respond(refresh, 481, "Call Does Not Exist");
  MessagePtr fresh = lastSubscribe();
  EXPECT_NE(fresh->getHeader("Call-ID"), refresh->getHeader("Call-ID"));
  EXPECT_EQ(fresh->getHeader("To").find("tag="), -1);
  EXPECT_EQ(s->getState(), Subscription::StatePending_Subscribe);
  EXPECT_EQ(s->getCallId(), fresh->getHeader("Call-ID"));
  respond(fresh, 200, "OK", "Expires: 60\r\n");
  EXPECT_EQ(s->getState(), Subscription::StateActive);

  // A refresh answered 503 without Retry-After: new dialog after 15 s.
  runUntil(now() + 54000);
  refresh = lastSubscribe();
  ASSERT_EQ(s->getState(), Subscription::StatePending_Resubscribe);
  const int64_t at = now();
  respond(refresh, 503, "Service Unavailable");
  // Counted after the 503, so both checks below look at nothing but what the retry timer adds.
  const size_t before = requests("SUBSCRIBE").size();
  // Without a Retry-After the wait is 15 s: still quiet after 14 s, sent by 15.5 s.
  runUntil(at + 14000);
  EXPECT_EQ(requests("SUBSCRIBE").size(), before);
  runUntil(at + 15500);
  EXPECT_EQ(requests("SUBSCRIBE").size(), before + 1);
  EXPECT_NE(lastSubscribe()->getHeader("Call-ID"), refresh->getHeader("Call-ID"));
}

TEST_F(SubscriptionTest, FifthFailureInARowGivesUp) {
  // Each retryable failure arms a retry in a new dialog; the count only
  // resets on a 2xx, so the fifth failure in a row ends the retries.
  SubscriptionPtr s = subscribePresence(60);
  // Each round fails the newest SUBSCRIBE and lets 1.5 s pass, enough for the retry due after 1 s.
  // The first four rounds lead to a retry and the fifth does not, so five requests go out in
  // total: the first one and four retries.
  for (int i = 0; i < 5; ++i) {
    respond(lastSubscribe(), 500, "Server Error", "Retry-After: 1\r\n");
    runUntil(now() + 1500);
  }
  EXPECT_FALSE(s->isPersistent());
  EXPECT_EQ(s->getFailCount(), 5);
  EXPECT_EQ(s->getState(), Subscription::StateTerminated);
  EXPECT_EQ(m_events->count("failed 500"), 5) << m_events->all();
  const size_t sent = requests("SUBSCRIBE").size();
  EXPECT_EQ(sent, 5u);
  // A further minute shows that no timer is left behind that would send again.
  runUntil(now() + 60000);
  EXPECT_EQ(requests("SUBSCRIBE").size(), sent);
}

TEST_F(SubscriptionTest, UnansweredSubscribeTimesOut) {
  SubscriptionPtr s = subscribePresence(60);
  // A SUBSCRIBE without an answer ends after 64 times T1, 32 s with the usual 500 ms, so 40 s is
  // past it.
  runUntil(40000);
  EXPECT_EQ(s->getState(), Subscription::StateUnsubscribed);
  // The time-out reaches the listener with a response of status 0, not with a null one, which
  // would read "failed -9".
  EXPECT_EQ(m_events->count("failed 0"), 1) << m_events->all();
}

TEST_F(SubscriptionTest, NotifyStates) {
  SubscriptionPtr s = subscribePresence(600);
  MessagePtr first = lastSubscribe();
  // A NOTIFY before the answer is matched by Call-ID and makes the record active.
  notify(first, "active;expires=600", "application/pidf+xml", "<presence/>");
  EXPECT_EQ(s->getState(), Subscription::StateActive);
  // The success is reported from the NOTIFY, before any status is known, hence the 0.
  EXPECT_EQ(m_events->count("successful 0"), 1) << m_events->all();
  respond(first, 200, "OK", "Expires: 600\r\n");
  // pending while active: reported as terminated.
  notify(first, "pending", "application/pidf+xml", "<presence/>");
  // Going back to pending takes the permission away for now, so the listener hears of an end
  // although the dialog stays and a later "active" revives it.
  EXPECT_EQ(s->getState(), Subscription::StatePending_Subscribe);
  EXPECT_EQ(m_events->count("terminated"), 1);
  notify(first, "active");
  EXPECT_EQ(s->getState(), Subscription::StateActive);
  // terminated on a persistent record that succeeded: re-subscribed in a new dialog.
  m_events->events.clear();
  notify(first, "terminated;reason=deactivated");
  EXPECT_EQ(s->getState(), Subscription::StatePending_Subscribe);
  EXPECT_NE(lastSubscribe()->getHeader("Call-ID"), first->getHeader("Call-ID"));
  // The move to a new dialog is silent: as long as the record recovers by itself, the listener is
  // not told of an end.
  EXPECT_EQ(m_events->count("terminated"), 0) << m_events->all();
  // Every NOTIFY of ours was answered 200.
  for (const auto& r : responses()) EXPECT_EQ(r->getStatusCode(), 200);
  // Four NOTIFYs have been sent up to here, and each must have had one answer.
  EXPECT_EQ(responses().size(), 4u);
  // A NOTIFY for an unknown Call-ID is left to the stack (481, not ours).
  const std::string unknown =
      "NOTIFY sip:alice@10.0.0.1:5060 SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK-x1\r\n"
      "From: <sip:bob@example.com>;tag=zz\r\nTo: <sip:alice@example.com>;tag=yy\r\nCall-ID: nobody\r\n"
      "CSeq: 1 NOTIFY\r\nEvent: presence\r\nSubscription-State: active\r\nMax-Forwards: 70\r\n"
      "Content-Length: 0\r\n\r\n";
  // Written out by hand because notify() copies the Call-ID of a real SUBSCRIBE, while this one
  // must match none.
  inject(unknown, m_proxyAddress);
  auto all = responses();
  ASSERT_EQ(all.size(), 5u);
  EXPECT_NE(all.back()->getStatusCode(), 200);
}

// A notifier that ends a live subscription says by its reason whether to
// come back: after "deactivated" or "timeout" at once, after "probation" or
// "giveup" not before its retry-after, and never after "rejected" or
// "noresource" (which a new SUBSCRIBE would only meet again, without end).
struct TerminationCase {
  // The whole value of the Subscription-State header, parameters included.
  const char* state;
  int resubscribeAfterMs;  // -1: never
};

// gtest finds this by its name and uses it to show the header value in test output, where it would
// otherwise dump the bytes of the struct.
void PrintTo(const TerminationCase& c, std::ostream* os) { *os << c.state; }

// The parameter is mixed in beside the fixture, because SubscriptionTest itself takes none.
class TerminationReason : public SubscriptionTest, public ::testing::WithParamInterface<TerminationCase> {};

TEST_P(TerminationReason, DecidesTheResubscription) {
  const TerminationCase& c = GetParam();
  SubscriptionPtr s = subscribePresence(600);
  MessagePtr first = lastSubscribe();
  respond(first, 200, "OK", "Expires: 600\r\n");
  notify(first, "active;expires=600", "application/pidf+xml", "<presence/>");
  ASSERT_EQ(s->getState(), Subscription::StateActive);
  ASSERT_EQ(requests("SUBSCRIBE").size(), 1u);
  m_events->events.clear();
  // Taken before the NOTIFY, because a retry-after counts from its arrival.
  const int64_t at = now();
  notify(first, c.state);
  // Ten milliseconds are enough for a SUBSCRIBE sent at once and far below the 20 s and 30 s of
  // the delayed cases.
  runUntil(now() + 10);
  if (c.resubscribeAfterMs == 0) {
    ASSERT_EQ(requests("SUBSCRIBE").size(), 2u);
    EXPECT_NE(lastSubscribe()->getHeader("Call-ID"), first->getHeader("Call-ID"));
    EXPECT_EQ(m_events->count("terminated"), 0) << m_events->all();
  } else if (c.resubscribeAfterMs < 0) {
    // Past the refresh the 200 had armed, too.
    runUntil(now() + 700000);
    EXPECT_EQ(requests("SUBSCRIBE").size(), 1u);
    // An end for good is the one outcome the listener hears of; both other branches expect no
    // report.
    EXPECT_EQ(m_events->count("terminated"), 1) << m_events->all();
  } else {
    // The SUBSCRIBE must fall into the 200 ms around the due time, neither early nor late.
    runUntil(at + c.resubscribeAfterMs - 100);
    EXPECT_EQ(requests("SUBSCRIBE").size(), 1u);
    runUntil(at + c.resubscribeAfterMs + 100);
    ASSERT_EQ(requests("SUBSCRIBE").size(), 2u);
    EXPECT_NE(lastSubscribe()->getHeader("Call-ID"), first->getHeader("Call-ID"));
    EXPECT_EQ(m_events->count("terminated"), 0) << m_events->all();
  }
}

INSTANTIATE_TEST_SUITE_P(Reasons, TerminationReason,
                         ::testing::Values(TerminationCase{"terminated;reason=deactivated", 0},
                                           TerminationCase{"terminated;reason=timeout", 0},
                                           TerminationCase{"terminated;reason=rejected", -1},
                                           TerminationCase{"terminated;reason=noresource", -1},
                                           TerminationCase{"terminated;reason=probation;retry-after=30", 30000},
                                           TerminationCase{"terminated;reason=giveup;retry-after=20", 20000}));

TEST_F(SubscriptionTest, ListNotifyPartsGoToTheirCallbacks) {
  // The list flag is on and no type is given. The flag is what makes the request announce support
  // for "eventlist".
  SubscriptionPtr s = m_manager->Subscribe(m_identity, Uri("sip:buddies@example.com"), nullptr, "presence", true,
                                           600, m_events.get(), false, nullptr);
  runUntil(now() + 1);
  MessagePtr first = lastSubscribe();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->isRLS());
  EXPECT_GE(first->findHeaderValue("Supported", "eventlist"), 0);
  respond(first, 200, "OK", "Expires: 600\r\n");
  // Builds a body of three parts: the list description and the state of two members. With `withId`
  // false the last part has no Content-ID, so it cannot be assigned to a member.
  auto body = [](bool withId) {
    std::string b = "--b1\r\nContent-Type: application/rlmi+xml\r\nContent-ID: <l1>\r\n\r\n<list/>\r\n";
    b += "--b1\r\nContent-Type: application/pidf+xml\r\nContent-ID: <sip:x@example.com>\r\n\r\n<presence/>\r\n";
    b += std::string("--b1\r\nContent-Type: application/pidf+xml\r\n") +
         (withId ? "Content-ID: <sip:y@example.com>\r\n" : "") + "\r\n<presence/>\r\n--b1--\r\n";
    return b;
  };
  // Each part goes to a callback of its own, the members by their Content-ID. The plain onNotify()
  // then stays silent, so the listener does not get the same content twice.
  notify(first, "active", "multipart/related;type=\"application/rlmi+xml\";boundary=b1", body(true),
         "Require: eventlist\r\n");
  EXPECT_EQ(m_events->count("rls sip:x@example.com"), 1) << m_events->all();
  EXPECT_EQ(m_events->count("rls sip:y@example.com"), 1);
  EXPECT_EQ(m_events->count("rlmi"), 1);
  EXPECT_EQ(m_events->count("notify"), 0);
  // One part without a Content-ID is enough to hand the NOTIFY over through the plain callback.
  notify(first, "active", "multipart/related;type=\"application/rlmi+xml\";boundary=b1", body(false));
  EXPECT_EQ(m_events->count("notify"), 1) << m_events->all();
}

TEST_F(SubscriptionTest, UnsubscribeSendsExpiresZeroInTheDialog) {
  SubscriptionPtr s = subscribePresence(600);
  MessagePtr first = lastSubscribe();
  respond(first, 200, "OK", "Expires: 600\r\n");
  EXPECT_TRUE(m_manager->Unsubscribe(s));
  // Lets the un-SUBSCRIBE leave; it ends the subscription from within the dialog, so Call-ID and
  // To tag stay the same.
  runUntil(now() + 1);
  MessagePtr un = lastSubscribe();
  EXPECT_STREQ(un->getHeader("Expires").c_str(), "0");
  EXPECT_EQ(un->getHeader("Call-ID"), first->getHeader("Call-ID"));
  EXPECT_NE(un->getHeader("To").find("tag=srv1"), -1);
  EXPECT_EQ(s->getState(), Subscription::StatePending_Unsubscribe);
  respond(un, 200, "OK", "Expires: 0\r\n");
  EXPECT_EQ(s->getState(), Subscription::StateUnsubscribed);
  EXPECT_EQ(m_events->count("terminated"), 1) << m_events->all();
  // The final NOTIFY ends it without a new SUBSCRIBE (also when it comes first).
  const size_t sent = requests("SUBSCRIBE").size();
  notify(first, "terminated;reason=timeout");
  EXPECT_EQ(s->getState(), Subscription::StateUnsubscribed);
  // The end was reported with the 200 already, so the NOTIFY must not report it again.
  EXPECT_EQ(m_events->count("terminated"), 1) << m_events->all();
  EXPECT_EQ(requests("SUBSCRIBE").size(), sent);
  runUntil(now() + 31000);
  // The record leaves 30 s after its end, so the subscription below starts with a new one.
  EXPECT_FALSE(m_manager->find(m_identity.get(), "sip:bob@example.com", "presence"));

  SubscriptionPtr again = subscribePresence(600);
  MessagePtr second = lastSubscribe();
  respond(second, 200, "OK", "Expires: 600\r\n");
  EXPECT_TRUE(m_manager->Unsubscribe(again));
  // The order is reversed here: the final NOTIFY overtakes the answer to the un-SUBSCRIBE.
  // Whichever comes first ends the record and reports it, and the other changes nothing.
  notify(second, "terminated;reason=timeout");
  EXPECT_EQ(again->getState(), Subscription::StateUnsubscribed);
  EXPECT_EQ(m_events->count("terminated"), 2) << m_events->all();
  respond(lastSubscribe(), 200, "OK", "Expires: 0\r\n");
  EXPECT_EQ(m_events->count("terminated"), 2) << m_events->all();
  // The two are the new SUBSCRIBE and its un-SUBSCRIBE; the "timeout" reason, which would revive a
  // live record, has no such effect on one that is being left.
  EXPECT_EQ(requests("SUBSCRIBE").size(), sent + 2);

  // An early dialog is left without sending anything else; the record goes.
  SubscriptionPtr early = m_manager->Subscribe(m_identity, Uri("sip:dave@example.com"), "application/pidf+xml",
                                               "presence", false, 600, m_events.get(), false, nullptr);
  runUntil(now() + 1);
  // No answer has come yet, so no dialog exists that could be ended. The record is gone right
  // away, without the usual 30 s.
  EXPECT_TRUE(m_manager->Unsubscribe(early));
  EXPECT_FALSE(m_manager->find(m_identity.get(), "sip:dave@example.com", "presence"));
}

// An un-SUBSCRIBE that ends without the notifier's final NOTIFY (answered
// 200 with the NOTIFY lost, answered 481 by a notifier that forgot the
// subscription, or never answered) still lets the record go 30 s later and
// its dialog after that; a later subscription to the same resource is then
// the one found, so unsubscribing from that resource ends it.
TEST_F(SubscriptionTest, UnsubscribeEndedWithoutFinalNotifyLetsTheRecordGo) {
  const char* const ways[] = {"answered 200", "answered 481", "unanswered"};
  int n = 0;
  for (const char* way : ways) {
    SCOPED_TRACE(way);
    // A resource per round keeps the records of the three ways apart.
    const std::string target = "sip:u" + std::to_string(++n) + "@example.com";
    // Brings up an active subscription to the round's resource. It is used twice, before and after
    // the old record has gone.
    auto subscribe = [&] {
      SubscriptionPtr s = m_manager->Subscribe(m_identity, Uri(target.c_str()), "application/pidf+xml", "presence",
                                               false, 600, m_events.get(), false, nullptr);
      runUntil(now() + 1);
      respond(lastSubscribe(), 200, "OK", "Expires: 600\r\n");
      return s;
    };
    SubscriptionPtr s = subscribe();
    ASSERT_EQ(s->getState(), Subscription::StateActive);
    // Kept because the dialog is looked up by this Call-ID long after the record has dropped it.
    const aString old = s->getCallId();
    ASSERT_TRUE(m_manager->Unsubscribe(s));
    runUntil(now() + 1);
    MessagePtr un = lastSubscribe();
    ASSERT_STREQ(un->getHeader("Expires").c_str(), "0");
    // In the third way nobody answers, and 40 s let the transaction run into its time-out.
    if (std::string(way) == "answered 200")
      respond(un, 200, "OK", "Expires: 0\r\n");
    else if (std::string(way) == "answered 481")
      respond(un, 481, "Call Does Not Exist");
    else
      runUntil(now() + 40000);
    // The three ways may end in different states, so the check asks for a finished one and not for
    // a particular value.
    EXPECT_TRUE(Subscription::isTerminated(s->getState())) << s->getState();
    SAL::SmartPtr<DialogManager> dialogs = m_stack->getDialogManager();
    // The first 31 s cover the removal of the record, the second 31 s that of its dialog, which
    // starts counting later.
    runUntil(now() + 31000);
    EXPECT_EQ(m_manager->getSubscriptionCount(), 0);
    runUntil(now() + 31000);
    EXPECT_FALSE(dialogs->getDialog(old));

    SubscriptionPtr again = subscribe();
    ASSERT_NE(again.get(), s.get());
    const size_t before = requests("SUBSCRIBE").size();
    // This form looks the record up by resource and event. A leftover of the ended one would be
    // found in place of the live one, and nothing would be sent.
    EXPECT_TRUE(m_manager->Unsubscribe(m_identity, Uri(target.c_str()), "presence"));
    runUntil(now() + 1);
    ASSERT_EQ(requests("SUBSCRIBE").size(), before + 1);
    EXPECT_STREQ(lastSubscribe()->getHeader("Expires").c_str(), "0");
    EXPECT_EQ(lastSubscribe()->getHeader("Call-ID"), again->getCallId());
    m_manager->remove(again);
  }
}

TEST_F(SubscriptionTest, RefreshAfterRegistration) {
  SubscriptionPtr a = subscribePresence(600);
  respond(lastSubscribe(), 200, "OK", "Expires: 600\r\n");
  SubscriptionPtr b = m_manager->Subscribe(m_identity, Uri("sip:erin@example.com"), "application/pidf+xml",
                                           "presence", false, 600, m_events.get(), false, nullptr);
  runUntil(now() + 1);
  respond(lastSubscribe(), 200, "OK", "Expires: 600\r\n");
  m_manager->dnr(a);  // DNR first in the list: b is still scheduled
  // Counted after both are active, so the refresh below has to add exactly one request, the one
  // for b.
  const size_t before = requests("SUBSCRIBE").size();
  m_manager->refreshSubscriptions();
  // The refresh is sent with a delay, and a little over a second is enough for it to leave.
  runUntil(now() + 1100);
  auto all = requests("SUBSCRIBE");
  ASSERT_EQ(all.size(), before + 1);
  EXPECT_NE(all.back()->getStartLine().find("erin"), -1);
  // A refresh after registration begins a new dialog, so the record is back in the state of a
  // first SUBSCRIBE and not in that of a refresh.
  EXPECT_EQ(b->getState(), Subscription::StatePending_Subscribe);
  EXPECT_EQ(m_manager->getSubscriptionCountByState(2), 2);
}

// A record moved to a new dialog lets its old one go 30 s later, whichever
// way it moved: a refresh after re-registration, a refresh answered 481, the
// notifier ending a live subscription. Only the dialog in use stays.
class SubscriptionDialogMove : public SubscriptionTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(SubscriptionDialogMove, TheOldDialogGoesThirtySecondsLater) {
  const std::string way = GetParam();
  SubscriptionPtr s = subscribePresence(600);
  MessagePtr first = lastSubscribe();
  respond(first, 200, "OK", "Expires: 600\r\n");
  ASSERT_EQ(s->getState(), Subscription::StateActive);
  if (way == "ReRegistration") {
    // Each branch moves the record to a new dialog by another route; the checks after them are
    // shared and need the new SUBSCRIBE to be out already.
    m_manager->refreshSubscriptions();
    runUntil(now() + 1100);
  } else if (way == "RefreshAnswered481") {
    // A grant of 600 s is refreshed after 600 - 60 = 540 s, so one second more finds the refresh
    // sent and waiting.
    runUntil(now() + 541000);
    ASSERT_EQ(s->getState(), Subscription::StatePending_Resubscribe);
    respond(lastSubscribe(), 481, "Call Does Not Exist");
  } else {
    notify(first, "terminated;reason=deactivated");
  }
  // Taken from the first request, because the record itself already names the new dialog.
  const aString old = first->getHeader("Call-ID");
  ASSERT_NE(s->getCallId(), old);
  ASSERT_EQ(lastSubscribe()->getHeader("Call-ID"), s->getCallId());
  respond(lastSubscribe(), 200, "OK", "Expires: 600\r\n");
  SAL::SmartPtr<DialogManager> dialogs = m_stack->getDialogManager();
  // At 29 s the old dialog must still be there to receive late messages, and at 31 s it must be
  // gone.
  runUntil(now() + 29000);
  EXPECT_TRUE(dialogs->getDialog(old));
  runUntil(now() + 2000);
  EXPECT_FALSE(dialogs->getDialog(old));
  EXPECT_TRUE(dialogs->getDialog(s->getCallId()));
  // The timer that removes the old dialog must leave the record and its new dialog alone.
  EXPECT_EQ(s->getState(), Subscription::StateActive);
}

INSTANTIATE_TEST_SUITE_P(Ways, SubscriptionDialogMove,
                         ::testing::Values("ReRegistration", "RefreshAnswered481", "TerminatedByTheNotifier"));

// The record is driven on two threads at once, as in the running system: a
// refresh fires on the stack's timer thread (and its answer arrives on the
// socket-queue thread) while an application thread reads the record or
// unsubscribes. The racing side runs the manager's own entry points (the
// timer handler, the dialog listener) on a thread of its own; only the
// record's locking may order the two sides, so ThreadSanitizer reports a
// field that one side writes while the other reads it without a lock.
class SubscriptionRecordRace : public SubscriptionTest, public ::testing::WithParamInterface<std::string> {
 protected:
  // A 200 to the SUBSCRIBE with the Contact and Expires given.
  MessagePtr answer(const MessagePtr& request, const std::string& contact) {
    // Returns the message instead of injecting it, so that the racing thread can hand it straight
    // to the manager. The To tag is always appended, so the request must be a first SUBSCRIBE,
    // which has none.
    std::string text = "SIP/2.0 200 OK\r\n";
    text += std::string("Via: ") + request->getHeader("Via").c_str() + "\r\n";
    text += std::string("From: ") + request->getHeader("From").c_str() + "\r\n";
    text += std::string("To: ") + request->getHeader("To").c_str() + ";tag=srv1\r\n";
    text += std::string("Call-ID: ") + request->getHeader("Call-ID").c_str() + "\r\n";
    text += std::string("CSeq: ") + request->getHeader("CSeq").c_str() + "\r\n";
    text += "Contact: <" + contact + ">\r\nExpires: 600\r\nContent-Length: 0\r\n\r\n";
    return MessagePtr(text.c_str(), int(text.size()));
  }
};

TEST_P(SubscriptionRecordRace, RecordStaysWhole) {
  const std::string way = GetParam();
  SubscriptionPtr s = subscribePresence(600);
  ASSERT_TRUE(s);
  MessagePtr first = lastSubscribe();
  respond(first, 200, "OK", "Expires: 600\r\n");
  ASSERT_EQ(s->getState(), Subscription::StateActive);
  // The manager's timers are named by kind and subscription ID. With this ID the test can run a
  // timer handler directly, without waiting for the clock.
  const aString subId = s->getSubId();
  if (way == "RefreshInANewDialogWhileReading") {
    // The timer thread moves the record to a new dialog (new Call-ID, new
    // last request) again and again; the application reads it.
    const aString timer = aString::formatted("SUBSCRIPTION_RESUBSCRIBE_TIMER:%s", subId.c_str());
    testsupport::RacingThread stackSide([&] { m_manager->onTimer(0, nullptr, timer); });
    for (int i = 0; i < 200; ++i) {
      // Each value is taken through its accessor while the other thread replaces it, so it must be
      // either the old or the new one, whole in both cases.
      const aString callId = s->getCallId();
      EXPECT_FALSE(callId.isEmpty());
      EXPECT_GE(s->getExpires(), 1);
      MessagePtr last = s->getLastRequest();
      EXPECT_TRUE(last);
      EXPECT_TRUE(m_manager->find(m_identity.get(), "sip:bob@example.com", "presence"));
    }
    // The other thread must have stopped before the test drives the clock and reads m_received,
    // neither of which is meant to be part of the race.
    stackSide.finish();
    // The record holds the Call-ID of the last SUBSCRIBE it sent.
    runUntil(now() + 1);
    // These three checks tie the record, its last request and the lookup by Call-ID together; a
    // move that was interrupted half way would leave one of them on an older dialog.
    EXPECT_EQ(lastSubscribe()->getHeader("Call-ID"), s->getCallId());
    EXPECT_EQ(s->getLastRequest()->getCallID(), s->getCallId());
    EXPECT_EQ(m_manager->findByCallId(s->getCallId()).get(), s.get());
  } else if (way == "RefreshWhileUnsubscribing") {
    // The timer thread refreshes in the dialog again and again and, finding
    // the record being unsubscribed, cancels the transaction of its last
    // request; the application unsubscribes again as soon as a refresh has
    // made the record live. The un-SUBSCRIBE must not be handed to the timer
    // thread while its send still writes it.
    const aString timer = aString::formatted("SUBSCRIPTION_EXPIRE:%s", subId.c_str());
    // The loop after this is counted by the rounds of the other thread, so a thousand refreshes
    // compete with the unsubscribing however fast either side runs.
    testsupport::RacingThread stackSide([&] { m_manager->onTimer(0, nullptr, timer); });
    while (stackSide.rounds() < 1000) m_manager->Unsubscribe(s);
    stackSide.finish();
    // These refreshes stay in the dialog, so the Call-ID must be that of the first SUBSCRIBE even
    // after all rounds.
    EXPECT_EQ(s->getCallId(), first->getHeader("Call-ID"));
    const MessagePtr last = s->getLastRequest();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->getCallID(), s->getCallId());
    EXPECT_EQ(last->getMethod().getCode(), Method::SUBSCRIBE);
  } else {
    // The timer thread refreshes in the dialog and the socket thread takes
    // the notifier's answer with a new Contact; the application unsubscribes
    // again and again (each refresh makes the record live again).
    const aString timer = aString::formatted("SUBSCRIPTION_EXPIRE:%s", subId.c_str());
    // Two answers with different Contacts, used in turn, so that the remote target really changes
    // from round to round while the other side reads it.
    MessagePtr answers[] = {answer(first, "sip:notifier@10.0.0.3:5060"), answer(first, "sip:notifier@10.0.0.4:5060")};
    int round = 0;
    testsupport::RacingThread stackSide([&] {
      m_manager->onTimer(0, nullptr, timer);
      // The listener takes the request by non-const reference, so it gets a pointer of its own and
      // `first` is not exposed to writes.
      MessagePtr request = first;
      // The index runs 1, 0, 1 and so on. `round` is touched by the racing thread alone and needs
      // no lock.
      m_manager->onDialogResponse(nullptr, answers[++round % 2], request);
    });
    for (int i = 0; i < 200; ++i) {
      m_manager->Unsubscribe(s);
      const Uri target = s->getRemoteTarget();
      EXPECT_NE(target.getUriText().find("notifier@10.0.0."), -1) << target.getUriText().c_str();
    }
    stackSide.finish();
    EXPECT_EQ(s->getCallId(), first->getHeader("Call-ID"));
    EXPECT_EQ(s->getLastRequest()->getCallID(), s->getCallId());
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, SubscriptionRecordRace,
                         ::testing::Values("RefreshInANewDialogWhileReading", "RefreshAnsweredWhileUnsubscribing",
                                           "RefreshWhileUnsubscribing"));

TEST_F(SubscriptionTest, SubscribeWithListCarriesTheList) {
  TiXmlDocument list;
  list.Parse("<resource-lists><list><entry uri=\"sip:x@example.com\"/></list></resource-lists>");
  ASSERT_FALSE(list.Error());
  // With compression off the body goes out as plain text, so neither encoding header may appear.
  ConfigurationStore::setInt("Presence.RequestContainedList.gzip", 0);
  SubscriptionPtr s = m_manager->SubscribeWithList(m_identity, list, m_events.get());
  runUntil(now() + 1);
  ASSERT_TRUE(s);
  // The list form chooses these itself: the caller asks neither for anonymity nor for the expiry
  // of 60 s.
  EXPECT_TRUE(s->isAnonymous());
  EXPECT_EQ(s->getExpires(), 60);
  MessagePtr sent = lastSubscribe();
  EXPECT_NE(sent->getStartLine().find("pres-list=dummy"), -1) << sent->getStartLine().c_str();
  EXPECT_GE(sent->findHeaderValue("Require", "recipient-list-subscribe"), 0);
  EXPECT_STREQ(sent->getHeader("Content-Disposition").c_str(), "recipient-list");
  EXPECT_FALSE(sent->hasHeader("Accept-Encoding"));
  EXPECT_FALSE(sent->hasHeader("Content-Encoding"));
  EXPECT_NE(sent->getDecodedBody().find("sip:x@example.com"), -1);
  EXPECT_NE(sent->getFrom().find("anonymous.invalid"), -1);

  // A fetch made DNR is removed 28 s later (expiry -2 + 30).
  SubscriptionPtr fetch = m_manager->Subscribe(m_identity, Uri("sip:fred@example.com"), "application/pidf+xml",
                                               "presence", false, -2, m_events.get(), false, nullptr);
  runUntil(now() + 1);
  m_manager->dnr(fetch);
  // The removal is due 28 s after dnr(), so the record must still exist at 27.5 s and be gone at
  // 28.5 s.
  runUntil(now() + 27500);
  EXPECT_TRUE(m_manager->find(m_identity.get(), "sip:fred@example.com", "presence"));
  runUntil(now() + 1000);
  EXPECT_FALSE(m_manager->find(m_identity.get(), "sip:fred@example.com", "presence"));
}

// Keeps the stack's event numbers in the order they come.
class StackEvents : public StackEventListener {
 public:
  void onStackEvent(int event) override { events.push_back(event); }
  std::vector<int> events;
};

TEST_F(SubscriptionTest, OperatorRulesUnderTheVolteScheme) {
  // Must be set before the failures below, since the scheme decides how they are retried.
  ConfigurationStore::setString("ServiceScheme", "volte-x");
  // A contact-change query failing with 480 backs off 60, 120, 240, 480 s, then stops.
  SubscriptionPtr s = subscribePresence(600);
  // Gives the record the growing back-off; the record further down, without it, stops at its first
  // failure.
  s->setContactChange(true);
  std::vector<int64_t> gaps;
  for (int i = 0; i < 5; ++i) {
    const int64_t at = now();
    // Counted before the failure is answered, so a retry sent at once would be noticed as well.
    const size_t before = requests("SUBSCRIBE").size();
    respond(lastSubscribe(), 480, "Temporarily Unavailable");
    // Run until the next SUBSCRIBE leaves (answered at once), at most 600 s.
    while (requests("SUBSCRIBE").size() == before && now() - at < 600000) runUntil(now() + 1000);
    // Nothing within 600 s, longer than the longest wait of 480 s, means that the retries have
    // ended. That happens in the fifth round.
    if (requests("SUBSCRIBE").size() == before) break;
    // The loop condition has just called requests(), so the last entry of m_times is the new
    // SUBSCRIBE. The one-second steps do not blur the gap, because the time noted is that of the
    // sending.
    gaps.push_back(m_times.back() - at);
  }
  EXPECT_EQ(gaps, (std::vector<int64_t>{60000, 120000, 240000, 480000}));
  EXPECT_FALSE(s->isPersistent());
  EXPECT_EQ(s->getState(), Subscription::StateTerminated);

  // A record without either back-off stops at the first retryable failure.
  m_events->events.clear();
  SubscriptionPtr plain = m_manager->Subscribe(m_identity, Uri("sip:gina@example.com"), "application/pidf+xml",
                                               "presence", false, 600, m_events.get(), false, nullptr);
  runUntil(now() + 1);
  respond(lastSubscribe(), 503, "Service Unavailable");
  // One 503 ends this record, where a record under the default rules would be retried after 15 s.
  EXPECT_FALSE(plain->isPersistent());
  EXPECT_EQ(m_events->count("failed 503"), 1) << m_events->all();

  // 403 "Not Registered": retried at the next registration, stack event 7.
  SAL::SmartPtr<StackEvents> stackEvents;
  stackEvents.attach(new StackEvents);
  m_stack->addStackListener(stackEvents.get());
  SubscriptionPtr reg = m_manager->Subscribe(m_identity, Uri("sip:hank@example.com"), "application/pidf+xml",
                                             "presence", false, 600, m_events.get(), false, nullptr);
  runUntil(now() + 1);
  respond(lastSubscribe(), 403, "Not Registered");
  // The record is not given up but waits: for 10 s nothing is sent, and refreshSubscriptions()
  // then brings it back.
  EXPECT_TRUE(reg->isRetryOnRegister());
  ASSERT_FALSE(stackEvents->events.empty());
  EXPECT_EQ(stackEvents->events.back(), 7);
  const size_t before = requests("SUBSCRIBE").size();
  runUntil(now() + 10000);
  m_manager->refreshSubscriptions();
  runUntil(now() + 1100);
  auto all = requests("SUBSCRIBE");
  // Exactly one request: the two records that were given up above must not come back with the
  // registration.
  ASSERT_EQ(all.size(), before + 1);
  EXPECT_NE(all.back()->getStartLine().find("hank"), -1);
  runUntil(now() + 30000);  // its REMOVE timer was cancelled
  EXPECT_TRUE(m_manager->find(m_identity.get(), "sip:hank@example.com", "presence"));
  m_stack->removeStackListener(stackEvents.get());
}

TEST(SubscriptionStateReader, Values) {
  // `current` is the state the record is in and `expected` the one to go to. A missing header
  // counts as active, an unknown or empty value as terminated. Letter case does not matter, and in
  // state 0 an "active" changes nothing. In this table the flag is raised for the reason
  // "noresource" alone; a bare "TERMINATED" leaves it down.
  struct Case {
    const char* value;
    int current;
    int expected;
    bool terminated;
  } cases[] = {{nullptr, 4, Subscription::StateActive, false},
               {"active;expires=10", 5, Subscription::StateActive, false},
               {"ACTIVE", 0, 0, false},
               {"pending;expires=3", 6, Subscription::StatePending_Subscribe, false},
               {"terminated;reason=noresource", 6, Subscription::StateActive, true},
               {"TERMINATED", 6, Subscription::StateActive, false},
               {"gone", 6, Subscription::StateTerminated, false},
               {"", 6, Subscription::StateTerminated, false}};
  for (const auto& c : cases) {
    // Starts as the opposite of what is expected, so a case in which the function does not write
    // the flag fails.
    bool terminated = !c.terminated;
    EXPECT_EQ(SubscriptionManager::stateFromSubscriptionState(c.value, c.current, &terminated), c.expected)
        << (c.value ? c.value : "null");
    EXPECT_EQ(terminated, c.terminated) << (c.value ? c.value : "null");
  }
  EXPECT_TRUE(SubscriptionManager::isPendingSubscriptionState("Waiting"));
  EXPECT_FALSE(SubscriptionManager::isPendingSubscriptionState("active"));
  // Preset to another value, so the 1 below must come from the header: a Retry-After of 0 is
  // raised to one second.
  int delay = 15;
  MessagePtr busy = MessagePtr::createResponse(486);
  busy->setHeader("Retry-After", "0");
  EXPECT_TRUE(SubscriptionManager::getRetryAfter(busy, delay));
  EXPECT_EQ(delay, 1);
  // A 404 is not worth a retry, so there is no delay to give, and an empty message has no status
  // to go by.
  EXPECT_FALSE(SubscriptionManager::getRetryAfter(MessagePtr::createResponse(404), delay));
  EXPECT_FALSE(SubscriptionManager::getRetryAfter(MessagePtr::createEmpty(), delay));
}

// ---- the XDMS subscriber --------------------------------------------------------------

class Client : public SubscriberClient {
 public:
  // Hands the fixture's manager and identity to the subscriber, which asks for them through this
  // interface.
  Client(SAL::SmartPtr<SubscriptionManager> manager, SAL::SmartPtr<SIPStackIdentity> identity)
      : m_manager(manager), m_identity(identity) {}
  SAL::SmartPtr<SubscriptionManager> getSubscriptionManager() override { return m_manager; }
  SAL::SmartPtr<SIPStackIdentity> getCurrentIdentity() override { return m_identity; }
  SAL::SmartPtr<SubscriptionManager> m_manager;
  SAL::SmartPtr<SIPStackIdentity> m_identity;
};

// Logs the callbacks with the folder's name and the tag or status, so that order and number can be
// checked.
class Documents : public XdmsResourceListener {
 public:
  void onDocumentChanged(const Uri&, const aString& auid, const aString& etag) override {
    events.push_back(std::string("changed ") + auid.c_str() + " " + etag.c_str());
  }
  void onResourceSubscribed(const Uri&, const aString& auid) override {
    events.push_back(std::string("subscribed ") + auid.c_str());
  }
  void onResourceSubscribeFailed(const Uri&, const aString& auid, int status) override {
    events.push_back(std::string("failed ") + auid.c_str() + " " + std::to_string(status));
  }
  std::vector<std::string> events;
};

TEST_F(SubscriptionTest, XdmsSubscriberWatchesAFolder) {
  SAL::SmartPtr<Client> client;
  client.attach(new Client(m_manager, m_identity));
  auto subscriber = XdmsResourceSubscriber::create(client.get());
  SAL::SmartPtr<Documents> documents;
  documents.attach(new Documents);
  // A missing folder name is refused with -1, and the SUBSCRIBE checked below is that of the valid
  // call.
  EXPECT_EQ(subscriber->subscribe(Uri("sip:alice@example.com"), nullptr, documents.get()), -1);
  EXPECT_EQ(subscriber->subscribe(Uri("sip:alice@example.com"), "resource-lists", documents.get()), 0);
  runUntil(now() + 1);
  MessagePtr sent = lastSubscribe();
  ASSERT_TRUE(sent);
  EXPECT_STREQ(sent->getStartLine().c_str(), "SUBSCRIBE sip:alice@example.com;auid=resource-lists SIP/2.0");
  EXPECT_STREQ(sent->getHeader("Event").c_str(), "xcap-diff");
  EXPECT_STREQ(sent->getHeader("Content-Type").c_str(), "application/resource-lists+xml");
  EXPECT_GE(sent->findHeaderValue("Supported", "eventlist"), 0);
  std::string accept;
  for (int i = 0; i < sent->getHeaderCount("Accept"); ++i)
    accept += std::string(i ? "," : "") + sent->getHeader("Accept", i).c_str();
  EXPECT_EQ(accept, "multipart/related,application/rlmi+xml,application/xcap-diff+xml");
  const std::string body = sent->getDecodedBody().c_str();
  EXPECT_NE(body.find("xmlns=\"urn:ietf:params:xml:ns:resource-lists\""), std::string::npos) << body;
  // The entry names the user's folder in the document tree, made from the folder name and the
  // subscriber's address.
  EXPECT_NE(body.find("<entry uri=\"resource-lists/users/sip:alice@example.com/\""), std::string::npos) << body;
  EXPECT_EQ(body.back(), '\n');

  respond(sent, 200, "OK", "Expires: 3600\r\n");
  // The elements carry a prefix bound to the namespace, so they have to be recognised by namespace
  // and not by the bare tag. Of the three documents the second has no new-etag and is still
  // reported, with an empty tag.
  notify(sent, "active", "application/xcap-diff+xml",
         "<?xml version=\"1.0\"?><d:xcap-diff xmlns:d=\"urn:ietf:params:xml:ns:xcap-diff\" "
         "xcap-root=\"http://xcap.example.com/\"><d:document sel=\"a\" new-etag=\"e1\"/>"
         "<d:document sel=\"b\"/><d:document sel=\"c\" new-etag=\"e3\" previous-etag=\"e2\"/></d:xcap-diff>");
  ASSERT_EQ(documents->events.size(), 4u);
  EXPECT_EQ(documents->events[0], "subscribed resource-lists");
  EXPECT_EQ(documents->events[1], "changed resource-lists e1");
  EXPECT_EQ(documents->events[2], "changed resource-lists ");
  EXPECT_EQ(documents->events[3], "changed resource-lists e3");
  notify(sent, "active", "application/xcap-diff+xml", "<broken");
  // A body that cannot be parsed brings no event and does not disturb the entry.
  EXPECT_EQ(documents->events.size(), 4u);

  // Unknown pairs do nothing; a 403 reports once and drops the entry.
  subscriber->unsubscribe(Uri("sip:zed@example.com"), "resource-lists");
  EXPECT_EQ(subscriber->getEntryCount(), 1);
  // The same user with another folder makes a second entry, which the 403 then removes again.
  EXPECT_EQ(subscriber->subscribe(Uri("sip:alice@example.com"), "pres-rules", documents.get()), 0);
  runUntil(now() + 1);
  respond(lastSubscribe(), 403, "Forbidden");
  EXPECT_EQ(documents->events.back(), "failed pres-rules 403");
  int failures = 0;
  for (const auto& e : documents->events) failures += e.rfind("failed", 0) == 0;
  // The manager reports a failed first SUBSCRIBE twice, as the 404 case in FailuresAndTheirRetries
  // shows. The subscriber must pass on just one of them.
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(subscriber->getEntryCount(), 1);
  // The address is in capitals here and still finds the entry made in small letters; the
  // un-SUBSCRIBE with Expires 0 below proves that it did.
  subscriber->unsubscribe(Uri("sip:ALICE@example.com"), "resource-lists");
  EXPECT_EQ(subscriber->getEntryCount(), 0);
  runUntil(now() + 1);
  EXPECT_STREQ(lastSubscribe()->getHeader("Expires").c_str(), "0");
  subscriber->quit();
}

// Another thread watches a folder and lets go of it, again and again, while
// the subscriber quits on the signing-out thread. The flags between the
// threads are relaxed on purpose: only the subscriber's own locking may
// order the two sides, so ThreadSanitizer reports a read of the manager or
// of an entry's subscription that takes no lock.
TEST_F(SubscriptionTest, XdmsSubscriberUsedOnAnotherThreadWhileItQuits) {
  SAL::SmartPtr<Client> client;
  client.attach(new Client(m_manager, m_identity));
  auto subscriber = XdmsResourceSubscriber::create(client.get());
  SAL::SmartPtr<Documents> documents;
  documents.attach(new Documents);
  // Each round adds an entry and removes it by its listener, so quit() may arrive at any point
  // between the two.
  testsupport::RacingThread other([&] {
    subscriber->subscribe(Uri("sip:alice@example.com"), "resource-lists", documents.get());
    subscriber->unsubscribe(documents.get());
  });
  subscriber->quit();
  other.finish();
  // Valid after finish() only, when no round can add an entry any more.
  EXPECT_EQ(subscriber->getEntryCount(), 0);
  // Nothing is subscribed after the quit.
  runUntil(now() + 1);
  // Taken after the clock has moved, so requests left over from the race are already counted and
  // cannot pass for new ones.
  const size_t sent = requests("SUBSCRIBE").size();
  // After quit() the call still returns 0, but no SUBSCRIBE may follow from it.
  EXPECT_EQ(subscriber->subscribe(Uri("sip:alice@example.com"), "resource-lists", documents.get()), 0);
  runUntil(now() + 1);
  EXPECT_EQ(requests("SUBSCRIBE").size(), sent);
  // Nothing was answered in this test, so no callback has a reason to run.
  EXPECT_TRUE(documents->events.empty());
}

TEST(XcapDiffReader, Documents) {
  std::vector<std::string> tags;
  auto collect = [&](const aString& tag) { tags.push_back(tag.c_str()); };
  EXPECT_TRUE(XdmsResourceSubscriber::readXcapDiff(
      "<xcap-diff xmlns=\"urn:ietf:params:xml:ns:xcap-diff\"><document new-etag=\"x\"/>"
      "<other/><document new-etag=\"y\"/></xcap-diff>",
      collect));
  EXPECT_EQ(tags, (std::vector<std::string>{"x", "y"}));
  tags.clear();
  // Elements of another namespace are not documents.
  EXPECT_TRUE(XdmsResourceSubscriber::readXcapDiff("<xcap-diff><document new-etag=\"z\"/></xcap-diff>", collect));
  EXPECT_TRUE(tags.empty());
  EXPECT_FALSE(XdmsResourceSubscriber::readXcapDiff("", collect));
  // 3 << 20 is 3,145,728 blanks: a very long text without a single element is turned down just
  // like an empty one.
  EXPECT_FALSE(XdmsResourceSubscriber::readXcapDiff(aString(std::string(3 << 20, ' ').c_str()), collect));
}

TEST_F(SubscriptionTest, RegInfoParserFollowsTheRegSubscription) {
  auto parser = RegInfoNotifyParser::create();
  // The parser is itself the listener of the subscription, so NOTIFY bodies reach it with no code
  // in between.
  SubscriptionPtr s = m_manager->Subscribe(m_identity, Uri("sip:alice@example.com"), "application/reginfo+xml", "reg",
                                           false, 600, parser.get(), false, nullptr);
  runUntil(now() + 1);
  MessagePtr sent = lastSubscribe();
  respond(sent, 200, "OK", "Expires: 600\r\n");
  // The parser learns the Call-ID from the subscription it listens to, before any NOTIFY has come.
  EXPECT_EQ(parser->getCallId(), sent->getHeader("Call-ID"));
  notify(sent, "active;expires=600", "application/reginfo+xml",
         "<?xml version=\"1.0\"?><reginfo xmlns=\"urn:ietf:params:xml:ns:reginfo\" version=\"0\" state=\"full\">"
         "<registration aor=\"sip:alice@example.com\" id=\"a1\" state=\"active\">"
         "<contact id=\"1\" state=\"active\" event=\"registered\" expires=\"600\"><uri>sip:alice@10.0.0.1:5060</uri>"
         "</contact><contact id=\"2\" state=\"active\" event=\"created\"><uri>sip:alice@10.0.0.9</uri></contact>"
         "</registration></reginfo>");
  // Both contacts count, although the second gives no expiry; the first one's 600 comes from its
  // attribute.
  ASSERT_EQ(parser->getContacts().size(), 2);
  EXPECT_EQ(parser->getContacts()[0].m_nExpires, 600);
  EXPECT_EQ(parser->getVersion(), 0);
  // Takes the record away while the parser it reports to is still held by this test.
  m_manager->remove(s);
}

}  // namespace
