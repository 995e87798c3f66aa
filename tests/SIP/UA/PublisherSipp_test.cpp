// Publication against a sipp presence server on loopback UDP, with the
// stack's timers on a virtual clock: PUBLISH with Expires 60 is refreshed
// 48 s later with SIP-If-Match and no body; the server's 412 leads to a full
// PUBLISH without SIP-If-Match.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "SAL/OS/Socket.h"
#include "SAL/OS/TimerManager.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/SIPStack.h"
#include "SIP/UA/Publisher.h"
#include "tests/support/ExternalProgram.h"
#include "tests/support/Sipp.h"

namespace {

using namespace SIP;

constexpr int64_t kStart = 1000000;
const char kBody[] = "<presence xmlns=\"urn:ietf:params:xml:ns:pidf\" entity=\"sip:alice@example.com\">"
                     "<tuple id=\"t1\"><status><basic>open</basic></status></tuple></presence>";

// The PUBLISH requests the stack sent, with the virtual time of each.
class Sent : public SAL::SocketTraceFile {
 public:
  explicit Sent(SAL::TimerManager* clock) : m_clock(clock) {}
  bool isTracing(uint32_t) override { return true; }
  SAL::SocketConnectionTracer* newConnectionTracer(uint32_t) override { return nullptr; }
  void traceDatagram(const SAL::Host& from, const SAL::Host&, const void* data, int size, bool) override {
    if (from.getPort() != m_port || size <= 0) return;
    MessagePtr message(static_cast<const char*>(data), size);
    if (!message || !message->isRequest() || message->getMethod().getCode() != Method::PUBLISH) return;
    std::lock_guard<std::mutex> guard(m_lock);
    for (const auto& r : m_requests)
      if (r.first->getTopViaBranch() == message->getTopViaBranch()) return;  // a retransmission
    m_requests.push_back({message, (m_clock->now() - kStart) / 1000});
  }
  std::vector<std::pair<MessagePtr, int64_t>> requests() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_requests;
  }

  uint16_t m_port = 0;

 private:
  SAL::TimerManager* m_clock;
  std::mutex m_lock;
  std::vector<std::pair<MessagePtr, int64_t>> m_requests;
};

// The publication's successes, told once the response is handled in full
// (the refresh timer armed).
class Successes : public PublicationListener {
 public:
  void onPublishSuccessful(SAL::SmartPtr<Publication>, MessagePtr&, MessagePtr&) override { ++m_count; }
  void onPublishFailed(SAL::SmartPtr<Publication>, MessagePtr&, MessagePtr&) override {}
  int count() const { return m_count.load(); }

 private:
  std::atomic<int> m_count{0};
};

std::string answer(const char* status, const char* extra) {
  return std::string("  <send><![CDATA[\n") + status +
         "\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]pres\n[last_Call-ID:]\n[last_CSeq:]\n" + extra +
         "Content-Length: 0\n\n]]></send>\n";
}

// A stack of ours on a virtual clock, its requests recorded, publishing
// alice's presence through the proxy at proxyPort.
struct PublishingClient {
  SAL::SmartPtr<SAL::TimerManager> clock;
  SAL::SmartPtr<Sent> sent;
  SAL::SmartPtr<SIPStack> stack;
  SAL::SmartPtr<SIPStackIdentity> identity;
  SAL::SmartPtr<Publisher> publisher;
  SAL::SmartPtr<Publication> publication;
  SAL::SmartPtr<Successes> successes;

  void start(int proxyPort) {
    clock = SAL::TimerManager::createVirtual(kStart);
    sent.attach(new Sent(clock.get()));
    stack = SIPStackImpl::create(clock.get());
    dynamic_cast<SIPStackImpl*>(stack.get())->setPacketTrace(sent.get());
    ASSERT_TRUE(stack->initializeTransport(0, 5, 0, 0));
    sent->m_port = stack->getLocalPort();
    stack->forceLocalAddress(SAL::Host("127.0.0.1", stack->getLocalPort()));
    ASSERT_TRUE(stack->setProxy(SipUri(aString::formatted("sip:127.0.0.1:%d", proxyPort))));
    identity = stack->createIdentity(SipUri("sip:alice@example.com"));
    identity->setRegistered(true);
    publisher = Publisher::create(stack.get());
    publication = publisher->getPublication(identity, SipUri("sip:alice@example.com"), "presence", 60, true);
    successes.attach(new Successes);
    publication->setListener(successes.get());
  }
};

TEST(PublisherSipp, RefreshWithETagThenFullPublishAfter412) {
  SAL::ConfigurationStore::clear();
  SAL::ConfigurationStore::setInt("Client.VerifyTransportEndpoint", 0);
  // Every PUBLISH has a Call-ID of its own, so each is one sipp call: one
  // carrying SIP-If-Match is answered 412, the others 200 with the tag
  // "etag-<call number>".
  const std::string scenario =
      std::string("<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"presence server\">\n") +
      "  <recv request=\"PUBLISH\">\n    <action><ereg regexp=\"etag\" search_in=\"hdr\" header=\"SIP-If-Match:\" "
      "assign_to=\"1\"/></action>\n  </recv>\n  <nop next=\"1\" test=\"1\"/>\n" +
      answer("SIP/2.0 200 OK", "SIP-ETag: etag-[call_number]\nExpires: 60\n") + "  <nop next=\"2\"/>\n" +
      "  <label id=\"1\"/>\n" + answer("SIP/2.0 412 Conditional Request Failed", "") + "  <label id=\"2\"/>\n" +
      "</scenario>\n";
  testsupport::ExternalProgram sipp;
  const int port = testsupport::startSipp(sipp, scenario, {"-m", "3"});
  ASSERT_NE(port, 0) << sipp.describe();

  PublishingClient client;
  ASSERT_NO_FATAL_FAILURE(client.start(port));
  auto& clock = client.clock;
  auto& sent = client.sent;
  auto& stack = client.stack;
  auto& publisher = client.publisher;
  auto& publication = client.publication;
  auto& successes = client.successes;

  ASSERT_TRUE(publisher->publishBody(publication, kBody));
  // The tag is kept before the refresh timer is armed: the clock moves on
  // only once the success is told, or the timer would count from the moved
  // clock and never fire.
  ASSERT_TRUE(testsupport::waitUntil([&] { return successes->count() == 1; }, 10000)) << sipp.describe();
  EXPECT_STREQ(publication->getETag().c_str(), "etag-1");
  EXPECT_EQ(publication->getState(), Publication::PUBLISHED);

  clock->fireDueTimers(kStart + 47999);
  EXPECT_EQ(sent->requests().size(), 1u);
  clock->fireDueTimers(kStart + 48000);
  // The refresh meets the 412; the full PUBLISH that follows gets the new tag.
  ASSERT_TRUE(testsupport::waitUntil([&] { return successes->count() == 2; }, 10000))
      << sipp.describe() << testsupport::readFile(sipp.dir().file("errors.log"));
  EXPECT_STREQ(publication->getETag().c_str(), "etag-3");

  const auto requests = sent->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].second, 0);
  EXPECT_STREQ(requests[0].first->getWireBody().c_str(), kBody);
  EXPECT_FALSE(requests[0].first->hasHeader("SIP-If-Match"));
  EXPECT_EQ(requests[1].second, 48);
  EXPECT_STREQ(requests[1].first->getHeader("SIP-If-Match").c_str(), "etag-1");
  EXPECT_TRUE(requests[1].first->getWireBody().isEmpty());
  EXPECT_STREQ(requests[1].first->getHeader("Expires").c_str(), "60");
  EXPECT_FALSE(requests[2].first->hasHeader("SIP-If-Match"));
  EXPECT_STREQ(requests[2].first->getWireBody().c_str(), kBody);
  EXPECT_EQ(sipp.wait(10000), 0) << sipp.describe();

  publisher->quit();
  stack->quit();
  SAL::ConfigurationStore::clear();
}

// An un-publication asked for while the first PUBLISH still waits for its
// answer (a server answering after a second) goes out once that answer has
// come: Expires 0 with the tag the answer gave; the publication is then gone
// and never refreshed.
TEST(PublisherSipp, UnpublishWhileThePublishWaitsIsSentWithTheAnswersTag) {
  SAL::ConfigurationStore::clear();
  SAL::ConfigurationStore::setInt("Client.VerifyTransportEndpoint", 0);
  // Each PUBLISH is one sipp call, answered after a second: 200 with the tag
  // "etag-<call number>" and Expires 60, or Expires 0 to a request of
  // Expires 0.
  const std::string scenario =
      std::string("<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"presence server\">\n") +
      "  <recv request=\"PUBLISH\">\n    <action><ereg regexp=\"(^|:)[[:space:]]*0[[:space:]]*$\" search_in=\"hdr\" "
      "header=\"Expires:\" assign_to=\"1\"/></action>\n  </recv>\n  <pause milliseconds=\"1000\"/>\n"
      "  <nop next=\"1\" test=\"1\"/>\n" +
      answer("SIP/2.0 200 OK", "SIP-ETag: etag-[call_number]\nExpires: 60\n") + "  <nop next=\"2\"/>\n" +
      "  <label id=\"1\"/>\n" + answer("SIP/2.0 200 OK", "SIP-ETag: etag-[call_number]\nExpires: 0\n") +
      "  <label id=\"2\"/>\n" + "</scenario>\n";
  testsupport::ExternalProgram sipp;
  const int port = testsupport::startSipp(sipp, scenario, {"-m", "2"});
  ASSERT_NE(port, 0) << sipp.describe();

  PublishingClient client;
  ASSERT_NO_FATAL_FAILURE(client.start(port));
  auto& clock = client.clock;
  auto& sent = client.sent;
  auto& stack = client.stack;
  auto& publisher = client.publisher;
  auto& publication = client.publication;
  auto& successes = client.successes;

  ASSERT_TRUE(publisher->publishBody(publication, kBody));
  ASSERT_TRUE(publication->isOutstanding());
  publisher->Unpublish(publication);
  ASSERT_TRUE(testsupport::waitUntil([&] { return successes->count() == 2; }, 10000))
      << sipp.describe() << testsupport::readFile(sipp.dir().file("errors.log"));
  const auto requests = sent->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_STREQ(requests[0].first->getHeader("Expires").c_str(), "60");
  EXPECT_STREQ(requests[1].first->getHeader("Expires").c_str(), "0");
  EXPECT_STREQ(requests[1].first->getHeader("SIP-If-Match").c_str(), "etag-1");
  EXPECT_TRUE(requests[1].first->getWireBody().isEmpty());
  EXPECT_EQ(sipp.wait(10000), 0) << sipp.describe();
  EXPECT_EQ(publisher->countPublished(), 0);
  // Nothing is refreshed afterwards.
  clock->fireDueTimers(kStart + 120000);
  EXPECT_EQ(sent->requests().size(), 2u);

  publisher->quit();
  stack->quit();
  SAL::ConfigurationStore::clear();
}

// A document changed and changed back while the first PUBLISH still waits
// for its answer (a server answering after a second): the waiting change is
// replaced by the document asked for last, so the server ends with that one
// and not with the change in between.
TEST(PublisherSipp, DocumentChangedBackWhileThePublishWaitsIsTheOnePublished) {
  SAL::ConfigurationStore::clear();
  SAL::ConfigurationStore::setInt("Client.VerifyTransportEndpoint", 0);
  // Each PUBLISH is one sipp call, answered after a second with 200, the tag
  // "etag-<call number>" and Expires 60.
  const std::string scenario =
      std::string("<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"presence server\">\n") +
      "  <recv request=\"PUBLISH\"/>\n  <pause milliseconds=\"1000\"/>\n" +
      answer("SIP/2.0 200 OK", "SIP-ETag: etag-[call_number]\nExpires: 60\n") + "</scenario>\n";
  testsupport::ExternalProgram sipp;
  const int port = testsupport::startSipp(sipp, scenario, {"-m", "2"});
  ASSERT_NE(port, 0) << sipp.describe();

  PublishingClient client;
  ASSERT_NO_FATAL_FAILURE(client.start(port));
  const std::string busy = std::string(kBody).replace(std::string(kBody).find("open"), 4, "closed");
  ASSERT_TRUE(client.publisher->publishBody(client.publication, kBody));
  ASSERT_TRUE(client.publication->isOutstanding());
  EXPECT_TRUE(client.publisher->PublishIfNewer(client.publication, busy.c_str()));  // waits
  EXPECT_TRUE(client.publisher->PublishIfNewer(client.publication, kBody));         // and is taken back
  ASSERT_TRUE(testsupport::waitUntil([&] { return client.successes->count() == 2; }, 10000))
      << sipp.describe() << testsupport::readFile(sipp.dir().file("errors.log"));
  const auto requests = client.sent->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_STREQ(requests[1].first->getHeader("SIP-If-Match").c_str(), "etag-1");
  EXPECT_STREQ(requests[1].first->getWireBody().c_str(), kBody) << "the server was left with the change in between";
  EXPECT_STREQ(client.publication->getBody().c_str(), kBody);
  EXPECT_EQ(sipp.wait(10000), 0) << sipp.describe();
  // The same document again sends nothing more.
  EXPECT_TRUE(client.publisher->PublishIfNewer(client.publication, kBody));
  EXPECT_EQ(client.sent->requests().size(), 2u);

  client.publisher->quit();
  client.stack->quit();
  SAL::ConfigurationStore::clear();
}

}  // namespace
