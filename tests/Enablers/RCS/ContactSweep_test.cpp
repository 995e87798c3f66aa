// The contact sweep against a scripted HTTP server on loopback: the JSON
// request with every queued contact, the answer's masks, the retries on the
// virtual clock and the end of a failing sweep; and its results in the
// capabilities enabler's cache.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Enablers/Client/impl/UriFormatterImpl.h"
#include "Enablers/RCS/impl/ContactSweepImpl.h"
#include "SAL/OS/SocketQueue.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "tests/Enablers/Client/SequenceHttpServer.h"
#include "tests/support/WaitUntil.h"

namespace {

using RCS::ContactSweepImpl;
using SAL::aString;

// Milliseconds on the virtual clock. SetUp starts the timers here, so a delay of 3000 first falls
// due at 1003000, and nothing moves until a test fires the timers with a later moment.
constexpr int64_t kStart = 1000000;

// Gathers what the sweep tells its listener. Callbacks may come from another thread while the test
// polls, so the masks sit behind a mutex and the counters are atomic. The masks pile up over
// callbacks and are not cleared; a test that reads more than one answer must skip the older
// entries itself.
class Results : public RCS::ContactSweepListener {
 public:
  void onSweepResults(const RCS::UriMap<uint32_t>& results) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& node : results) masks.push_back({node.key.getUserOrNumber().c_str(), node.value});
    // Counted after the masks are stored, so a test that has seen the count rise finds that
    // answer's masks in get().
    done.fetch_add(1);
  }
  void onSweepFailed() override { failed.fetch_add(1); }
  std::vector<std::pair<std::string, uint32_t>> get() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return masks;
  }
  std::atomic<int> done{0};
  std::atomic<int> failed{0};

 private:
  std::mutex m_mutex;
  std::vector<std::pair<std::string, uint32_t>> masks;
};

class Contacts : public RCS::ContactListProvider {
 public:
  // Appends two fixed contacts and ignores the formatter. Their order matters, as the request
  // bodies expected below list +15550003 before +15550004.
  bool getContactsUris(SAL::Array<SIP::Uri>& uris, SIP::UriFormatterImpl*) override {
    uris.add(SIP::SipUri("sip:+15550003@rcs.test"));
    uris.add(SIP::SipUri("sip:+15550004@rcs.test"));
    return true;
  }
};

class ContactSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    SAL::ConfigurationStore::clear();
    m_queue = SAL::SocketQueuePoll::create();
    m_timers = SAL::TimerManager::createVirtual(kStart);
    m_transport.attach(new SIP::HTTPTransport(m_queue.get(), m_timers.get()));
    m_formatter.attach(new SIP::UriFormatterImpl("sip:<formatted-digits>@rcs.test"));
    m_contacts.attach(new Contacts);
    m_results.attach(new Results);
    // The sweep is left unconfigured here; each test configures it with its own URL, for a
    // scripted server once its port is known.
    m_sweep.attach(new ContactSweepImpl);
    m_sweep->setListener(m_results.get());
  }
  void TearDown() override {
    // Taken down from user to used: the sweep lets go first, then the transport quits, and the
    // socket queue under both stops last.
    m_sweep->reset();
    m_transport->quit();
    m_queue->Stop();
    EXPECT_TRUE(m_queue->waitStopped(5000));
    SAL::ConfigurationStore::clear();
  }
  bool configure(const std::string& url) {
    return m_sweep->configure(m_transport.get(), m_timers.get(), m_contacts.get(), m_formatter.get(), url.c_str(),
                              "sweeper", "s3cret");
  }

  SAL::SmartPtr<SAL::SocketQueuePoll> m_queue;
  SAL::SmartPtr<SAL::TimerManager> m_timers;
  SAL::SmartPtr<SIP::HTTPTransport> m_transport;
  SAL::SmartPtr<SIP::UriFormatterImpl> m_formatter;
  SAL::SmartPtr<Contacts> m_contacts;
  SAL::SmartPtr<Results> m_results;
  SAL::SmartPtr<ContactSweepImpl> m_sweep;
  clienttest::SequenceHttpServer m_server;
};

// Feeds answers straight to the parser, so no request is sent and the URL just has to be one that
// configure accepts. In the second answer the value given as a string and the element without a
// number are passed over, yet the answer counts as accepted with its one good entry. Answers whose
// contacts are no array, whose root is no object or whose JSON is cut short are refused.
TEST_F(ContactSweep, AnswerMasksAndInvalidElements) {
  ASSERT_TRUE(configure("http://127.0.0.1:1/sweep"));
  const struct {
    const char* body;
    bool accepted;
    std::vector<std::pair<std::string, uint32_t>> masks;
  } cases[] = {
      {R"({"contacts":[{"msisdn":"+15550003","value":3}]})", true, {{"+15550003", 0x400840u}}},
      {R"({"contacts":[{"msisdn":"+15550003","value":2},{"msisdn":"+15550004","value":"3"},{"value":1}]})", true,
       {{"+15550003", 0x400000u}}},
      {R"({"contacts":{}})", false, {}},
      {R"([1,2])", false, {}},
      {R"({"contacts":[)", false, {}},
  };
  // The number of listener calls expected so far. It stays put for a refused answer, which proves
  // that such an answer does not reach the listener.
  int accepted = 0;
  for (const auto& c : cases) {
    // Marks where this answer's masks begin. For the second answer it is 1, so the entry left by
    // the first is cut off before the comparison.
    const size_t before = m_results->get().size();
    EXPECT_EQ(m_sweep->parseFinalResponse(aString(c.body)), c.accepted) << c.body;
    if (c.accepted) ++accepted;
    EXPECT_EQ(m_results->done.load(), accepted);
    std::vector<std::pair<std::string, uint32_t>> got = m_results->get();
    got.erase(got.begin(), got.begin() + long(before));
    EXPECT_EQ(got, c.masks) << c.body;
  }
}

TEST_F(ContactSweep, UrlsAndMissingValues) {
  // The URL without a scheme is not what fails here, since the same URL is accepted below; the
  // empty last argument is.
  EXPECT_FALSE(m_sweep->configure(m_transport.get(), m_timers.get(), m_contacts.get(), m_formatter.get(),
                                  "sweep.test/x", "sweeper", ""));
  EXPECT_FALSE(m_sweep->isConfigured());
  EXPECT_TRUE(configure("sweep.test/x"));  // https:// in front
  EXPECT_TRUE(configure("HTTP://sweep.test/x"));
}

TEST_F(ContactSweep, OneGetWithEveryContactThenResults) {
  m_server.script(1, clienttest::SequenceHttpServer::response(
                         "200 OK", "Content-Type: application/json\r\n",
                         R"({"contacts":[{"msisdn":"+15550003","value":3},{"msisdn":"+15550004","value":0}]})"));
  ASSERT_NE(m_server.start(), 0) << m_server.describe();
  ASSERT_TRUE(configure("http://127.0.0.1:" + std::to_string(m_server.port()) + "/sweep"));
  m_sweep->queueAllContacts();
  EXPECT_EQ(m_sweep->queueSize(), 2);
  m_sweep->runNextRequest();
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_results->done.load() == 1; }, 10000)) << m_server.describe();
  const std::string request = m_server.request(1);
  // Searching backwards from position 0 can match at the very start alone, so this checks that the
  // request begins with the line.
  EXPECT_EQ(request.rfind("GET /sweep HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_NE(request.find("Content-Type: application/json"), std::string::npos);
  EXPECT_NE(request.find(R"({"contacts":["+15550003","+15550004"]})"), std::string::npos) << request;
  // A contact answered with value 0 is still reported, unlike one whose value is unusable.
  EXPECT_EQ(m_results->get().size(), 2u);
  EXPECT_EQ(m_sweep->queueSize(), 0);  // emptied by the accepted answer
}

TEST_F(ContactSweep, FourFailuresGiveThreeRetriesThreeSecondsApart) {
  // Slot 0 answers all four requests of this test, the first one and its three retries.
  m_server.script(0, clienttest::SequenceHttpServer::response("500 Broken", "", ""));
  ASSERT_NE(m_server.start(), 0) << m_server.describe();
  ASSERT_TRUE(configure("http://127.0.0.1:" + std::to_string(m_server.port()) + "/sweep"));
  m_sweep->addContact(SIP::SipUri("sip:+15550003@rcs.test"));
  m_sweep->runNextRequest();
  int64_t now = kStart;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    // The clock must stand still until the attempt is counted; timers fired earlier could find no
    // retry waiting. The retries then fall due at 1003000, 1006000 and 1009000.
    ASSERT_TRUE(testsupport::waitUntil([&] { return m_sweep->attempts() == attempt; }, 10000)) << attempt;
    EXPECT_EQ(m_server.requestCount(), attempt);
    m_timers->fireDueTimers(now + 2999);  // not yet
    EXPECT_EQ(m_server.requestCount(), attempt);
    now += 3000;
    m_timers->fireDueTimers(now);
  }
  // The fourth failure ends the sweep without another wait, so the clock is not moved again.
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_results->failed.load() == 1; }, 10000));
  EXPECT_EQ(m_server.requestCount(), 4);
  EXPECT_FALSE(m_sweep->isConfigured());  // a new configuration is needed
  EXPECT_EQ(m_results->done.load(), 0);
}

// A contact queued again (a second reload of the address book, a single
// contact already in the queue, the address book queued again after a sweep
// that failed for good and a new configuration) is asked once.
TEST_F(ContactSweep, ContactQueuedAgainIsAskedOnce) {
  m_server.script(1, clienttest::SequenceHttpServer::response(
                         "200 OK", "Content-Type: application/json\r\n",
                         R"({"contacts":[{"msisdn":"+15550003","value":1},{"msisdn":"+15550004","value":1}]})"));
  ASSERT_NE(m_server.start(), 0) << m_server.describe();
  const std::string url = "http://127.0.0.1:" + std::to_string(m_server.port()) + "/sweep";
  const struct {
    const char* name;
    std::function<void()> again;
  } cases[] = {
      {"address book twice", [&] { m_sweep->queueAllContacts(); }},
      {"single contact", [&] { m_sweep->addContact(SIP::SipUri("sip:+15550004@rcs.test")); }},
      {"after a failed sweep",
       [&] {
         // Ends the sweep as failed without a server. An ASSERT in this lambda leaves the lambda
         // alone, and the test body goes on to its size check.
         m_sweep->myFailure(false);
         ASSERT_FALSE(m_sweep->isConfigured());
         ASSERT_TRUE(configure(url));
         m_sweep->queueAllContacts();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sweep for each case starts with an empty queue. It needs the listener again, as SetUp
    // gave that to the first sweep.
    m_sweep->reset();
    m_sweep.attach(new ContactSweepImpl);
    m_sweep->setListener(m_results.get());
    ASSERT_TRUE(configure(url));
    m_sweep->queueAllContacts();
    ASSERT_EQ(m_sweep->queueSize(), 2);
    c.again();
    EXPECT_EQ(m_sweep->queueSize(), 2);
  }
  // The request carries each contact once.
  m_sweep->runNextRequest();
  // The request comes from the last case's sweep, so it also shows that a sweep configured anew
  // after a failure still works.
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_results->done.load() == 1; }, 10000)) << m_server.describe();
  const std::string request = m_server.request(1);
  EXPECT_NE(request.find(R"({"contacts":["+15550003","+15550004"]})"), std::string::npos) << request;
  EXPECT_EQ(m_sweep->queueSize(), 0);
}

// A 503's Retry-After in seconds is the wait before the sweep asks again; a
// wait longer than the timer's milliseconds hold is the longest one, never
// the low bits of its milliseconds.
TEST_F(ContactSweep, RetryAfterOfA503IsWaitedInFull) {
  // Cut to 32 bits, the second wait would shrink to 704 milliseconds and the third to 1 second
  // (8589934593 is 2 * 4294967296 + 1). Both would fall well within the day fired below and show
  // up as a retry.
  const struct {
    const char* retryAfter;
    int64_t waitMs;  // the moment the sweep asks again; 0: not within a day
  } cases[] = {
      {"10", 10000},
      {"4294968", 0},     // its milliseconds pass 32 bits by 704
      {"8589934593", 0},  // more seconds than 32 bits hold
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retryAfter);
    clienttest::SequenceHttpServer server;
    server.script(1, clienttest::SequenceHttpServer::response(
                         "503 Busy", std::string("Retry-After: ") + c.retryAfter + "\r\n", ""));
    server.script(0, clienttest::SequenceHttpServer::response("200 OK", "Content-Type: application/json\r\n",
                                                              R"({"contacts":[]})"));
    ASSERT_NE(server.start(), 0) << server.describe();
    ASSERT_TRUE(configure("http://127.0.0.1:" + std::to_string(server.port()) + "/sweep"));
    // The clock is shared and earlier cases have moved it, so the due moment counts from here and
    // not from kStart.
    const int64_t start = m_timers->now();
    m_sweep->addContact(SIP::SipUri("sip:+15550003@rcs.test"));
    m_sweep->runNextRequest();
    ASSERT_TRUE(testsupport::waitUntil([&] { return m_sweep->attempts() == 1; }, 10000)) << server.describe();
    if (c.waitMs != 0) {
      m_timers->fireDueTimers(start + c.waitMs - 1);
      EXPECT_EQ(server.requestCount(), 1);
      m_timers->fireDueTimers(start + c.waitMs);
      EXPECT_TRUE(testsupport::waitUntil([&] { return server.requestCount() == 2; }, 10000));
    } else {
      // A retry due within the day runs in the timers' turn (and on the
      // virtual clock its request times out there too).
      m_timers->fireDueTimers(start + 24 * 3600 * 1000LL);
      EXPECT_EQ(m_sweep->attempts(), 1);
      EXPECT_TRUE(m_sweep->isConfigured());
      EXPECT_EQ(m_results->failed.load(), 0);
    }
    // The sweep outlives this case's server, so it is reset before that server goes out of scope;
    // the next case again waits for an attempt count of 1.
    m_sweep->reset();
  }
}

}  // namespace
