// Publication on the loopback stack and a virtual clock: refresh timing
// with SIP-If-Match and no body, 412 and 423 handling, the pending request,
// and the retry schedules of the plain and the VoLTE service schemes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/StackFixture.h"
#include "SIP/UA/Publisher.h"

namespace {

using namespace SIP;
using SAL::ConfigurationStore;
using stacktest::kStart;

const char kBody1[] = "<presence entity=\"sip:alice@example.com\">one</presence>";
const char kBody2[] = "<presence entity=\"sip:alice@example.com\">two</presence>";

class Outcomes : public PublicationListener {
 public:
  void onPublishSuccessful(SAL::SmartPtr<Publication>, MessagePtr& response, MessagePtr&) override {
    events.push_back("ok " + std::to_string(response ? response->getStatusCode() : 0));
  }
  void onPublishFailed(SAL::SmartPtr<Publication>, MessagePtr& response, MessagePtr&) override {
    events.push_back("failed " + std::to_string(response ? response->getStatusCode() : 0));
  }
  std::vector<std::string> events;
};

class StackEvents : public StackEventListener {
 public:
  void onStackEvent(int event) override { events.push_back(event); }
  std::vector<int> events;
};

class PublisherTest : public stacktest::StackFixture {
 protected:
  void SetUp() override {
    StackFixture::SetUp();
    m_publisher = Publisher::create(m_stack.get());
    m_outcomes.attach(new Outcomes);
    m_publisher->setListener(m_outcomes.get());
  }
  void TearDown() override {
    m_publisher->quit();
    m_publisher.clear();
    StackFixture::TearDown();
  }

  SAL::SmartPtr<Publication> publication(int expires = 60) {
    return m_publisher->getPublication(m_identity, SipUri("sip:alice@example.com"), "presence", expires, true);
  }

  // The distinct PUBLISH requests the proxy got, with their times (ms).
  struct Sent {
    MessagePtr request;
    int64_t time;
  };
  std::vector<Sent> publishes() {
    std::vector<Sent> out;
    std::vector<std::string> branches;
    for (const auto& p : m_received) {
      MessagePtr m(p.bytes.c_str(), p.bytes.getLength());
      if (!m || !m->isRequest() || m->getMethod().getCode() != Method::PUBLISH) continue;
      const std::string branch = m->getTopViaBranch().c_str();
      bool seen = false;
      for (const auto& b : branches) seen = seen || b == branch;
      if (seen) continue;
      branches.push_back(branch);
      out.push_back({m, p.time - kStart});
    }
    return out;
  }

  void respond(const MessagePtr& request, int status, const std::string& reason, const std::string& extra) {
    std::string text = "SIP/2.0 " + std::to_string(status) + " " + reason + "\r\n";
    for (int i = 0; i < request->getHeaderCount("Via"); ++i)
      text += std::string("Via: ") + request->getHeader("Via", i).c_str() + "\r\n";
    text += std::string("From: ") + request->getHeader("From").c_str() + "\r\n";
    text += std::string("To: ") + request->getHeader("To").c_str() + ";tag=p1\r\n";
    text += std::string("Call-ID: ") + request->getHeader("Call-ID").c_str() + "\r\n";
    text += std::string("CSeq: ") + request->getHeader("CSeq").c_str() + "\r\n" + extra + "Content-Length: 0\r\n\r\n";
    inject(text, m_proxyAddress);
  }
  void respondLast(int status, const std::string& reason, const std::string& extra = "") {
    auto all = publishes();
    ASSERT_FALSE(all.empty());
    respond(all.back().request, status, reason, extra);
  }

  // Fires every timer due up to start + ms in order (the peer answers only
  // when the test says so, so nothing needs interleaving).
  void runTo(int64_t ms) {
    m_network->deliverAll();
    m_timers->fireDueTimers(kStart + ms);
    m_network->deliverAll();
  }

  SAL::SmartPtr<Publisher> m_publisher;
  SAL::SmartPtr<Outcomes> m_outcomes;
};

TEST_F(PublisherTest, RefreshAtEightyPercentWithETagAndNoBodyThen412RepublishesInFull) {
  SAL::SmartPtr<Publication> pub = publication(60);
  ASSERT_TRUE(m_publisher->publishBody(pub, kBody1));
  runTo(0);
  auto sent = publishes();
  ASSERT_EQ(sent.size(), 1u);
  MessagePtr first = sent[0].request;
  EXPECT_STREQ(first->getHeader("Event").c_str(), "presence");
  EXPECT_STREQ(first->getHeader("Expires").c_str(), "60");
  EXPECT_STREQ(first->getHeader("Content-Type").c_str(), "application/pidf+xml");
  EXPECT_FALSE(first->hasHeader("SIP-If-Match"));
  EXPECT_STREQ(first->getWireBody().c_str(), kBody1);
  EXPECT_NE(first->getStartLine().find("PUBLISH sip:alice@example.com"), -1);

  respond(first, 200, "OK", "SIP-ETag: e1\r\nExpires: 60\r\n");
  EXPECT_EQ(pub->getState(), Publication::PUBLISHED);
  EXPECT_EQ(m_outcomes->events, (std::vector<std::string>{"ok 200"}));
  EXPECT_EQ(m_publisher->countPublished(), 1);

  runTo(47990);
  EXPECT_EQ(publishes().size(), 1u);
  runTo(48010);
  sent = publishes();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].time, 48000);
  MessagePtr refresh = sent[1].request;
  EXPECT_STREQ(refresh->getHeader("SIP-If-Match").c_str(), "e1");
  EXPECT_TRUE(refresh->getWireBody().isEmpty());
  EXPECT_STREQ(refresh->getHeader("Expires").c_str(), "60");

  // The server forgot the entity: a fresh PUBLISH with the whole body.
  respond(refresh, 412, "Conditional Request Failed", "");
  sent = publishes();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_FALSE(sent[2].request->hasHeader("SIP-If-Match"));
  EXPECT_STREQ(sent[2].request->getWireBody().c_str(), kBody1);
  respond(sent[2].request, 200, "OK", "SIP-ETag: e2\r\nExpires: 60\r\n");
  EXPECT_STREQ(pub->getETag().c_str(), "e2");

  // Removal: Expires 0, answered without Expires, drops the publication.
  m_publisher->Unpublish(pub);
  m_network->deliverAll();
  sent = publishes();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_STREQ(sent[3].request->getHeader("Expires").c_str(), "0");
  EXPECT_STREQ(sent[3].request->getHeader("SIP-If-Match").c_str(), "e2");
  respond(sent[3].request, 200, "OK", "");
  EXPECT_FALSE(m_publisher->getPublication(m_identity, SipUri("sip:alice@example.com"), "presence", 60, false));
}

TEST_F(PublisherTest, ASecondPublishWaitsAndAThirdReplacesIt) {
  SAL::SmartPtr<Publication> pub = publication(60);
  ASSERT_TRUE(m_publisher->publishBody(pub, kBody1));
  EXPECT_TRUE(m_publisher->publishBody(pub, "<presence>queued</presence>"));
  EXPECT_TRUE(m_publisher->publishBody(pub, kBody2));
  runTo(0);
  ASSERT_EQ(publishes().size(), 1u);
  respondLast(200, "OK", "SIP-ETag: e1\r\nExpires: 60\r\n");
  auto sent = publishes();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_STREQ(sent[1].request->getWireBody().c_str(), kBody2);
  EXPECT_STREQ(sent[1].request->getHeader("SIP-If-Match").c_str(), "e1");
  respondLast(200, "OK", "SIP-ETag: e2\r\nExpires: 60\r\n");
  EXPECT_EQ(publishes().size(), 2u);
  // The same body again sends nothing.
  EXPECT_TRUE(m_publisher->PublishIfNewer(pub, kBody2));
  EXPECT_EQ(publishes().size(), 2u);
}

// A refresh asked for while a modification waits behind an outstanding
// PUBLISH (the client back from reconnecting refreshes its publications)
// neither drops the waiting document nor leaves the publication without one:
// the document reaches the server, and a later 412 publishes it in full.
TEST_F(PublisherTest, RefreshWhileAModificationWaitsKeepsItsDocument) {
  SAL::SmartPtr<Publication> pub = publication(60);
  ASSERT_TRUE(m_publisher->publishBody(pub, kBody1));
  runTo(0);
  respondLast(200, "OK", "SIP-ETag: e1\r\nExpires: 60\r\n");
  ASSERT_TRUE(m_publisher->publishBody(pub, "<presence entity=\"sip:alice@example.com\">between</presence>"));
  EXPECT_TRUE(m_publisher->publishBody(pub, kBody2));  // waits
  m_publisher->refreshPublications();                  // waits too
  runTo(0);
  ASSERT_EQ(publishes().size(), 2u);
  respondLast(200, "OK", "SIP-ETag: e2\r\nExpires: 60\r\n");
  auto sent = publishes();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_STREQ(sent[2].request->getHeader("SIP-If-Match").c_str(), "e2");
  EXPECT_STREQ(sent[2].request->getWireBody().c_str(), kBody2) << "the waiting document was dropped";
  respondLast(412, "Conditional Request Failed");
  sent = publishes();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_FALSE(sent[3].request->hasHeader("SIP-If-Match"));
  EXPECT_STREQ(sent[3].request->getWireBody().c_str(), kBody2) << "the fresh PUBLISH carries no document";
}

TEST_F(PublisherTest, IntervalTooBriefIsRetriedAfterOneSecondWithMinExpires) {
  SAL::SmartPtr<Publication> pub = publication(60);
  ASSERT_TRUE(m_publisher->publishBody(pub, kBody1));
  runTo(0);
  respondLast(423, "Interval Too Brief", "Min-Expires: 7200\r\n");
  runTo(990);
  EXPECT_EQ(publishes().size(), 1u);
  runTo(1010);
  auto sent = publishes();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].time, 1000);
  EXPECT_STREQ(sent[1].request->getHeader("Expires").c_str(), "7200");
  EXPECT_STREQ(sent[1].request->getWireBody().c_str(), kBody1);
}

TEST_F(PublisherTest, RefreshDelayByScheme) {
  struct Case {
    const char* scheme;
    int expires;
    int64_t refreshMs;
  };
  // An Expires of weeks whose refresh in milliseconds passes 32 bits is
  // refreshed after the longest wait the timer holds, never within seconds.
  const int64_t kLongestWaitMs = 4294967295;
  const Case cases[] = {{"", 3600, 2880000},
                        {"VoLTE-2", 3600, 3240000},
                        {"volte", 100, 30000},
                        {"", 5368710, kLongestWaitMs},
                        {"VoLTE-2", 4772187, kLongestWaitMs}};
  int64_t base = 0;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.scheme) + " " + std::to_string(c.expires));
    ConfigurationStore::setString("ServiceScheme", c.scheme);
    // A publication of its own per case (the unanswered refresh of the one
    // before times out later).
    SAL::SmartPtr<Publication> pub = m_publisher->getPublication(
        m_identity, SipUri("sip:alice@example.com"), aString::formatted("event%d", ++n), c.expires, true);
    ASSERT_TRUE(m_publisher->publishBody(pub, kBody1));
    runTo(base);
    const size_t before = publishes().size();
    respondLast(200, "OK", "SIP-ETag: e\r\nExpires: " + std::to_string(c.expires) + "\r\n");
    runTo(base + c.refreshMs - 10);
    EXPECT_EQ(publishes().size(), before);
    runTo(base + c.refreshMs + 10);
    ASSERT_EQ(publishes().size(), before + 1);
    EXPECT_EQ(publishes().back().time, base + c.refreshMs);
    m_publisher->cancelPublish(pub);
    base += c.refreshMs + 1000;
  }
}

TEST_F(PublisherTest, VoLTEServerErrorsBackOffThenGiveUp) {
  ConfigurationStore::setString("ServiceScheme", "VoLTE");
  SAL::SmartPtr<Publication> pub = publication(60);
  ASSERT_TRUE(m_publisher->publishBody(pub, kBody1));
  runTo(0);
  const int64_t delays[] = {60, 120, 240, 480, 21600};
  int64_t at = 0;
  for (int64_t delay : delays) {
    SCOPED_TRACE(delay);
    const size_t before = publishes().size();
    respondLast(503, "Service Unavailable");
    at = m_timers->now() - kStart + delay * 1000;
    runTo(at + 10);
    ASSERT_EQ(publishes().size(), before + 1);
    EXPECT_EQ(publishes().back().time, at);
  }
  EXPECT_TRUE(m_outcomes->events.empty());
  respondLast(503, "Service Unavailable");
  runTo(at + 100000);
  EXPECT_EQ(publishes().size(), 6u);
  EXPECT_EQ(m_outcomes->events, (std::vector<std::string>{"failed 503"}));
}

TEST_F(PublisherTest, VoLTENotRegisteredAsksForReRegistration) {
  ConfigurationStore::setString("ServiceScheme", "VoLTE");
  SAL::SmartPtr<StackEvents> events;
  events.attach(new StackEvents);
  m_stack->addStackListener(events.get());
  SAL::SmartPtr<Publication> pub = publication(60);
  ASSERT_TRUE(m_publisher->publishBody(pub, kBody1));
  runTo(0);
  respondLast(403, "Not Registered");
  EXPECT_EQ(std::count(events->events.begin(), events->events.end(), 7), 1);
  EXPECT_TRUE(m_outcomes->events.empty());
  m_stack->removeStackListener(events.get());
}

TEST_F(PublisherTest, PlainSchemeRetriesAPublishedPublicationForever) {
  SAL::SmartPtr<Publication> pub = publication(60);
  ASSERT_TRUE(m_publisher->publishBody(pub, kBody1));
  runTo(0);
  respondLast(200, "OK", "SIP-ETag: e1\r\nExpires: 60\r\n");
  runTo(48010);  // the refresh
  int64_t at = 48000;
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    const size_t before = publishes().size();
    respondLast(500, "Server Error");
    at += 15000;
    runTo(at + 10);
    ASSERT_EQ(publishes().size(), before + 1);
    // The retry publishes the whole body again: the e-tag was dropped.
    EXPECT_FALSE(publishes().back().request->hasHeader("SIP-If-Match"));
    EXPECT_STREQ(publishes().back().request->getWireBody().c_str(), kBody1);
  }
  EXPECT_TRUE(m_outcomes->events.size() == 1u);  // only the first success
}

TEST_F(PublisherTest, NotFoundIsPermanent) {
  SAL::SmartPtr<Publication> pub = publication(60);
  ASSERT_TRUE(m_publisher->publishBody(pub, kBody1));
  runTo(0);
  respondLast(404, "Not Found");
  runTo(100000);
  EXPECT_EQ(publishes().size(), 1u);
  EXPECT_EQ(m_outcomes->events, (std::vector<std::string>{"failed 404"}));
  EXPECT_FALSE(m_publisher->getPublication(m_identity, SipUri("sip:alice@example.com"), "presence", 60, false));
}

// A new registration drops the publications: the refresh of the old one,
// still on its way then, must decide nothing about the new publication
// stored under the same key.
class PublisherResetTest : public PublisherTest {
 protected:
  // Publishes, lets the refresh leave at 48 s, then resets and publishes
  // the key again. The old refresh is answered with `lateStatus` before the
  // new PUBLISH gets its 200 (0: never answered).
  SAL::SmartPtr<Publication> refreshThenReset(int lateStatus) {
    SAL::SmartPtr<Publication> pub = publication(60);
    EXPECT_TRUE(m_publisher->publishBody(pub, kBody1));
    runTo(0);
    respondLast(200, "OK", "SIP-ETag: e1\r\nExpires: 60\r\n");
    runTo(48010);
    EXPECT_EQ(publishes().size(), 2u);
    MessagePtr oldRefresh = publishes().back().request;

    m_publisher->reset();
    SAL::SmartPtr<Publication> fresh = publication(60);
    EXPECT_TRUE(m_publisher->publishBody(fresh, kBody2));
    m_network->deliverAll();
    auto sent = publishes();
    EXPECT_EQ(sent.size(), 3u);
    EXPECT_FALSE(sent.back().request->hasHeader("SIP-If-Match"));
    if (lateStatus) respond(oldRefresh, lateStatus, "Conditional Request Failed", "");
    respond(sent.back().request, 200, "OK", "SIP-ETag: e2\r\nExpires: 60\r\n");
    return fresh;
  }

  // The new publication stays published and only its own refresh follows,
  // with its own tag, 48 s after its 200.
  void expectOnlyTheNewRefresh(const SAL::SmartPtr<Publication>& fresh) {
    EXPECT_EQ(m_outcomes->events, (std::vector<std::string>{"ok 200", "ok 200"}));
    EXPECT_EQ(fresh->getState(), Publication::PUBLISHED);
    EXPECT_EQ(m_publisher->getPublication(m_identity, SipUri("sip:alice@example.com"), "presence", 60, false).get(),
              fresh.get());
    runTo(48000 + 48100);
    auto sent = publishes();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_GE(sent[3].time, 96000);
    EXPECT_STREQ(sent[3].request->getHeader("SIP-If-Match").c_str(), "e2");
    EXPECT_TRUE(sent[3].request->getWireBody().isEmpty());
  }
};

TEST_F(PublisherResetTest, ALate412ToTheOldRefreshDoesNotFailTheNewPublication) {
  expectOnlyTheNewRefresh(refreshThenReset(412));
}

TEST_F(PublisherResetTest, TheOldRefreshTimingOutDoesNotRepublishTheNewPublicationWithoutItsTag) {
  expectOnlyTheNewRefresh(refreshThenReset(0));
}

}  // namespace
