// GBA bootstrapping against a scripted BSF (python3 on a loopback port):
// the Digest AKA exchange on the MILENAGE test set, the BootstrappingInfo
// answer, the stored key material and the failure paths.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "Enablers/Client/impl/GbaModuleImpl.h"
#include "SAL/OS/SocketQueue.h"
#include "SAL/OS/TimerManager.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SAL/Utils/Digest.h"
#include "SequenceHttpServer.h"
#include "support/HostileXml.h"
#include "support/LogCapture.h"

namespace {

using namespace SIP;
using clienttest::SequenceHttpServer;
using SAL::aString;

// Reading each byte as unsigned char matters. A plain signed char would turn 0xb4 into a negative
// int, %02x would print ffffffb4, and snprintf would cut that to ff. The three-byte buffer holds
// two digits and the terminator.
std::string hexBytes(const std::string& text) {
  std::string out;
  char b[3];
  for (unsigned char c : text) {
    snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

// Takes two digits per step, so b9b9 becomes two bytes, and a lone last digit is dropped because
// the loop also looks at text[i + 1]. The result is binary and may hold zero bytes, so use it with
// its size wherever the receiver accepts one.
std::string unhex(const char* text) {
  std::string out;
  for (size_t i = 0; text[i] && text[i + 1]; i += 2) {
    unsigned v = 0;
    sscanf(text + i, "%2x", &v);
    out.push_back(char(v));
  }
  return out;
}

// Test set 1 of the MILENAGE conformance data; the nonce is RAND || AUTN.
const std::string kK = unhex("465b5ce8b199b49faa5f0a2ee238a6bc");
const std::string kOp = unhex("cdc202d5123e20f62b6d676ac72cb318");
const std::string kAmf = unhex("b9b9");
// The challenge sends this text unchanged and the answer has to echo it. The key material comes
// from the values inside it, so it belongs together with kK, kOp, kAmf, kRes and kCkIk: changing
// one of them means recomputing the others.
const char* kNonce = "I1U8vpY3qJ0hiuZNrke/NVXzKLQ1d7m5Sp/6w1Tfr7M=";
// Hex text of the expected RES. The digest check converts it back to raw bytes, because those
// bytes, not these digits, serve as the password.
const char* kRes = "a54211d5e3ba50bf";
// CK followed by IK, 16 bytes each and so 32 digits each. The record's ks must equal the two
// joined in this order.
const char* kCkIk = "b40ba9a3c58b2a05bbf0d987b21bf8cbf769bcd751044604127672711c6d3441";
// The lifetime has to lie in the future when the tests run, because the first test expects its
// second fetch to be served from the stored record.
const char* kBody =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<BootstrappingInfo xmlns=\"uri:3gpp-gba\"><btid>b1@bsf.test</btid>"
    "<lifetime>2030-01-01T00:00:00Z</lifetime></BootstrappingInfo>";

// Both pointers are public so that a test decides what the module finds. A FakeClient whose
// identity is left empty is how the last fixture test shows that nothing is sent without one.
class FakeClient : public GbaClient {
 public:
  SAL::SmartPtr<HTTPTransport> getHTTPTransport() override { return transport; }
  SAL::SmartPtr<SIPStackIdentity> getIdentity() override { return identity; }
  SAL::SmartPtr<HTTPTransport> transport;
  SAL::SmartPtr<SIPStackIdentity> identity;
};

// Keeps successes and failures in separate lists but counts them in one counter, so a test can
// wait for a report without knowing its kind. The lock is needed because a report may come from
// another thread than the one that waits.
class Results : public GbaListener {
 public:
  void onGbaKeyMaterial(const GbaKeyMaterial& record) override {
    std::lock_guard<std::mutex> g(m);
    records.push_back(record);
    ++calls;
    cv.notify_all();
  }
  void onGbaFailure(int code) override {
    std::lock_guard<std::mutex> g(m);
    failures.push_back(code);
    ++calls;
    cv.notify_all();
  }
  // The number is the total since the fixture was set up, not the number of further reports: after
  // waitFor(1) the next report is awaited with waitFor(2). The predicate is tested before
  // sleeping, so a report made inside fetchBsfKeyMaterial() itself is not missed. After 20 seconds
  // without enough reports the result is false.
  bool waitFor(int n) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::seconds(20), [&] { return calls >= n; });
  }
  std::mutex m;
  std::condition_variable cv;
  int calls = 0;
  std::vector<GbaKeyMaterial> records;
  std::vector<int> failures;
};

class GbaTest : public ::testing::Test {
 protected:
  // The order follows the dependencies: the transport is built on the queue and the timers, and
  // the client gets its transport and identity before the module is created on top of it.
  void SetUp() override {
    m_queue = SAL::SocketQueuePoll::create();
    m_timers.attach(new SAL::TimerManager());
    m_client.attach(new FakeClient);
    m_client->transport.attach(new HTTPTransport(m_queue.get(), m_timers.get()));
    m_client->identity.attach(new SIPStackIdentityImpl(SipUri("sip:alice@bsf.test")));
    // User name and realm are the ones the tests look for in the Authorization header, and the
    // realm matches the one in challenge(). K, AMF and OP go in as bare pointers without lengths,
    // so they must keep their sizes of 16, 2 and 16 bytes.
    m_client->identity->setAKACredentials("alice@bsf.test", kK.c_str(), kAmf.data(), kOp.data(), "bsf.test");
    // The constructor receives the holder itself and puts the new module into it, which is why the
    // result of new is not kept and the next line can already use m_module.
    new GbaModuleImpl(m_module, m_client.get());
    m_module->release();  // the holder keeps the module
    m_results.attach(new Results);
    m_module->setListener(m_results.get());
  }
  // Takes things down from the top: first the module, so that no new request starts, then the
  // transport once it has drained, then the timers, and the queue last because the transport was
  // built on it. The checks are EXPECT, not ASSERT, so a time-out is reported and the remaining
  // steps still run. The setting is removed because the store is shared by the whole process and
  // would reach the next test.
  void TearDown() override {
    m_module->shutdown();
    m_module.clear();
    EXPECT_TRUE(testsupport::waitUntil(
        [&] {
          return m_client->transport->getActiveCount() == 0 && m_client->transport->getQueuedCount() == 0;
        },
        10000));
    m_client->transport->quit();
    m_client->transport.clear();
    m_client.clear();
    m_timers->quit();
    m_queue->Stop();
    EXPECT_TRUE(m_queue->waitStopped(5000));
    SAL::ConfigurationStore::remove("BSF.URL");
  }
  // The address can be written only after start(), since the port is read back from the running
  // server. The tests script their answers before calling this. A failing ASSERT leaves just this
  // helper, not the test that called it.
  void useServer() {
    ASSERT_NE(m_server.start(), 0) << m_server.describe();
    SAL::ConfigurationStore::setString("BSF.URL",
                                       ("http://127.0.0.1:" + std::to_string(m_server.port()) + "/bsf").c_str());
  }
  // The text is the same on every call, so a server that repeats it keeps sending the same nonce.
  // Because qop is auth, the answer must carry nc and cnonce, which the first test reads back to
  // recompute the digest.
  static std::string challenge() {
    return SequenceHttpServer::response(
        "401 Unauthorized",
        std::string("WWW-Authenticate: Digest realm=\"bsf.test\", nonce=\"") + kNonce +
            "\", qop=\"auth\", algorithm=AKAv1-MD5, opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"\r\n",
        "");
  }
  // The leading line break ties the match to the start of a header line. The value begins 4
  // characters after the name: two for the line break, two for the colon and space. For
  // Authorization (13 letters) that is at + 17. The name must match in case, and a missing header
  // gives an empty string.
  static std::string header(const std::string& request, const std::string& name) {
    const size_t at = request.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    const size_t start = at + name.size() + 4;
    return request.substr(start, request.find("\r\n", start) - start);
  }
  // Returns the text between quotes, or up to the next comma for an unquoted value such as nc. A
  // missing parameter and an empty quoted one both give an empty string. The first occurrence of
  // the name and "=" is taken, so reading nonce relies on it standing before cnonce, which ends in
  // the same letters.
  static std::string param(const std::string& value, const std::string& name) {
    const size_t at = value.find(name + "=");
    if (at == std::string::npos) return "";
    size_t start = at + name.size() + 1;
    if (value[start] == '"') return value.substr(start + 1, value.find('"', start + 1) - start - 1);
    return value.substr(start, value.find(',', start) - start);
  }

  SAL::SmartPtr<SAL::SocketQueuePoll> m_queue;
  SAL::SmartPtr<SAL::TimerManager> m_timers;
  SAL::SmartPtr<FakeClient> m_client;
  SAL::SmartPtr<GbaModuleImpl> m_module;
  SAL::SmartPtr<Results> m_results;
  SequenceHttpServer m_server;
};

// Follows one complete run: request 1 gets the challenge, request 2 carries the answer and gets
// the BootstrappingInfo. A further fetch must then deliver the same record while the server's
// count stays at 2.
TEST_F(GbaTest, AkaBootstrapGivesBtidLifetimeAndKeys) {
  m_server.script(1, challenge());
  m_server.script(2, SequenceHttpServer::response("200 OK", "Content-Type: application/vnd.3gpp.bsf+xml\r\n", kBody));
  useServer();
  // Both captures have to exist before the fetch, otherwise the lines written during the exchange
  // would be missing from the search for secrets below.
  testsupport::LogCapture gbaLog("gba.module");
  testsupport::LogCapture authLog("sip.md5authenticator");

  m_module->fetchBsfKeyMaterial();
  ASSERT_TRUE(m_results->waitFor(1)) << m_server.describe();
  ASSERT_EQ(m_results->records.size(), 1u) << (m_results->failures.empty() ? 0 : m_results->failures[0]);
  // A copy, not a reference: the second fetch appends to the same vector, which may move its
  // elements.
  const GbaKeyMaterial record = m_results->records[0];
  EXPECT_EQ(record.bTid, "b1@bsf.test");
  // Midnight UTC on 1 January 2030 is 21,915 days after the epoch; times 86,400 seconds this is
  // 1,893,456,000, and the record counts in milliseconds.
  EXPECT_EQ(record.expiry, 1893456000000LL);
  EXPECT_EQ(hexBytes(std::string(record.ks.c_str(), size_t(record.ks.getLength()))), kCkIk);
  // There is no waiting here, so the module must have left its busy state by the time the
  // listener's report is visible.
  EXPECT_FALSE(m_module->isBusy());
  EXPECT_EQ(m_server.requestCount(), 2);

  // First request: the empty answer naming the user; the second answers the
  // challenge with RES as the password.
  const std::string first = m_server.request(1);
  EXPECT_EQ(first.rfind("GET /bsf HTTP/1.1\r\n", 0), 0u) << first;
  const std::string empty = header(first, "Authorization");
  EXPECT_EQ(param(empty, "username"), "alice@bsf.test") << empty;
  EXPECT_EQ(param(empty, "nonce"), "") << empty;
  const std::string answer = header(m_server.request(2), "Authorization");
  EXPECT_EQ(param(answer, "realm"), "bsf.test") << answer;
  EXPECT_EQ(param(answer, "nonce"), kNonce);
  EXPECT_EQ(param(answer, "uri"), "/bsf");
  EXPECT_EQ(param(answer, "algorithm"), "AKAv1-MD5");
  aString ha1, ha2, expected;
  // The password part is the raw RES, which is not printable text, so the hash below is given data
  // and size instead of a C string.
  const std::string a1 = "alice@bsf.test:bsf.test:" + unhex(kRes);
  SAL::MD5::hexDigest(a1.data(), a1.size(), ha1);
  SAL::MD5::hexDigest(aString("GET:/bsf"), ha2);
  // Recomputes the answer independently of the client. Only nc and cnonce are taken from the
  // request, because the client picks them; user, realm, nonce, method and path come from the
  // test's own constants.
  SAL::MD5::hexDigest(aString::formatted("%s:%s:%s:%s:auth:%s", ha1.c_str(), kNonce, param(answer, "nc").c_str(),
                                         param(answer, "cnonce").c_str(), ha2.c_str()),
                      expected);
  EXPECT_EQ(param(answer, "response"), expected.c_str());

  // Nothing secret reached a log line: neither the digest answer nor the keys.
  for (testsupport::LogCapture* l : {&gbaLog, &authLog}) {
    const std::string all = l->all();
    EXPECT_EQ(all.find(expected.c_str()), std::string::npos);
    EXPECT_EQ(all.find(kCkIk), std::string::npos);
    EXPECT_EQ(all.find(kRes), std::string::npos);
  }
  EXPECT_TRUE(gbaLog.contains("Successfully parsed BSF data with BTID=b1@bsf.test"));

  // Within the lifetime the stored record comes back without a request.
  m_module->fetchBsfKeyMaterial();
  ASSERT_TRUE(m_results->waitFor(2));
  ASSERT_EQ(m_results->records.size(), 2u);
  EXPECT_EQ(m_results->records[1].bTid, "b1@bsf.test");
  EXPECT_EQ(m_results->records[1].ks, record.ks);
  EXPECT_TRUE(gbaLog.contains("Sending back existing key data"));
  EXPECT_EQ(m_server.requestCount(), 2);
}

// A 200 is final even when its content is unusable: one request is made, whereas the 503 test sees
// three.
TEST_F(GbaTest, FinalAnswerWithoutLifetimeFailsAfterOneRequest) {
  m_server.script(1, SequenceHttpServer::response(
                         "200 OK", "", "<BootstrappingInfo><btid>b1@bsf.test</btid></BootstrappingInfo>"));
  useServer();
  testsupport::LogCapture log("gba.module");
  m_module->fetchBsfKeyMaterial();
  ASSERT_TRUE(m_results->waitFor(1));
  ASSERT_EQ(m_results->failures.size(), 1u);
  EXPECT_EQ(m_results->failures[0], GbaModule::kFailed);
  EXPECT_TRUE(log.contains("Failed to find <lifetime> element"));
  // No retry: give a second request the chance to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(m_server.requestCount(), 1);
  EXPECT_FALSE(m_module->isBusy());
}

// A final answer nested 100,000 deep or of 64 MiB is an unusable answer:
// the run fails at once (no retry), without a crash and without the memory
// a parsed tree of it would take. The deep one comes from the BSF; both are
// also handed to the module as the transport hands it an answer (what is
// tested is the reading, not a 64 MiB download within the fixed time-out).
TEST_F(GbaTest, HostileFinalAnswersFailTheBootstrap) {
  m_server.script(1, SequenceHttpServer::response("200 OK", "", testsupport::deeplyNestedXml("BootstrappingInfo")));
  useServer();
  {
    testsupport::LogCapture log("gba.module");
    m_module->fetchBsfKeyMaterial();
    ASSERT_TRUE(m_results->waitFor(1)) << m_server.describe();
    ASSERT_EQ(m_results->failures.size(), 1u);
    EXPECT_EQ(m_results->failures[0], GbaModule::kFailed);
    EXPECT_TRUE(log.contains("Error parsing XML document of response")) << log.all();
    EXPECT_EQ(m_server.requestCount(), 1);
    EXPECT_FALSE(m_module->isBusy());
  }
  // Starts at 1 because the deep document from the server has already produced one failure. From
  // here it is the expected total of reports, and as no run succeeds it must also equal the size
  // of the failure list.
  int calls = 1;
  for (const testsupport::HostileXml& document : testsupport::hostileXmlDocuments("BootstrappingInfo")) {
    SCOPED_TRACE(document.name);
    testsupport::LogCapture log("gba.module");
    HTTPMessage request;
    HTTPMessage response(200, "OK", "HTTP/1.1");
    response.takeBody(aString(document.text.data(), int(document.text.size())), true);
    // The document is built before the measured call, so the figure is about reading the answer.
    // The handler is called directly on this thread without a request on the wire, which is why
    // the server's count is still 1 at the end.
    const long growth = testsupport::peakResidentGrowthKiB([&] { m_module->onHTTPResponse(request, response); });
    ASSERT_TRUE(m_results->waitFor(++calls));
    ASSERT_EQ(m_results->failures.size(), size_t(calls));
    EXPECT_EQ(m_results->failures.back(), GbaModule::kFailed);
    EXPECT_TRUE(m_results->records.empty());
    EXPECT_TRUE(log.contains("Error parsing XML document of response")) << log.all();
    EXPECT_GE(growth, 0);
    EXPECT_LT(growth, testsupport::kHostileXmlMemoryBoundKiB) << growth;
  }
  EXPECT_EQ(m_server.requestCount(), 1);
}

// The answer is scripted under number 0 and serves all requests of this test. Three requests are
// the first attempt plus two retries; the log line about 3 retries counts the attempts.
TEST_F(GbaTest, FailureAnswersAreRetriedTwice) {
  m_server.script(0, SequenceHttpServer::response("503 Service Unavailable", "", ""));
  useServer();
  testsupport::LogCapture log("gba.module");
  m_module->fetchBsfKeyMaterial();
  ASSERT_TRUE(m_results->waitFor(1));
  ASSERT_EQ(m_results->failures.size(), 1u);
  EXPECT_EQ(m_results->failures[0], GbaModule::kFailed);
  EXPECT_EQ(m_server.requestCount(), 3);
  EXPECT_TRUE(log.contains("Failure response 503 Service Unavailable"));
  EXPECT_TRUE(log.contains("Reached 3 retries - aborting"));
}

// Four requests are the first one plus three that each follow a 401. This limit is separate from
// the three attempts of the 503 test, so a change to either shows up in its own test.
TEST_F(GbaTest, EndlessChallengesEndAfterFourRequests) {
  m_server.script(0, challenge());
  useServer();
  m_module->fetchBsfKeyMaterial();
  ASSERT_TRUE(m_results->waitFor(1));
  ASSERT_EQ(m_results->failures.size(), 1u);
  EXPECT_EQ(m_results->failures[0], GbaModule::kFailed);
  EXPECT_EQ(m_server.requestCount(), 4);
}

// The refusal arrives through the same listener as a result, so two reports are expected: one
// kBusy and one record. Their order is left open. The first run must finish undisturbed by the
// refused call.
TEST_F(GbaTest, SecondFetchWhileRunningIsRefused) {
  m_server.script(1, challenge());
  m_server.script(2, SequenceHttpServer::response("200 OK", "", kBody));
  useServer();
  m_module->fetchBsfKeyMaterial();
  m_module->fetchBsfKeyMaterial();
  ASSERT_TRUE(m_results->waitFor(2));
  ASSERT_EQ(m_results->failures.size(), 1u);
  EXPECT_EQ(m_results->failures[0], GbaModule::kBusy);
  ASSERT_EQ(m_results->records.size(), 1u);
  EXPECT_EQ(m_results->records[0].bTid, "b1@bsf.test");
}

TEST_F(GbaTest, CancelEndsTheRunWithoutAReport) {
  // The first request is left hanging so that there is a run to cancel. The fetch after the cancel
  // then makes requests 2 and 3, which explains the numbering of the next two answers.
  m_server.script(1, SequenceHttpServer::kHold);
  m_server.script(2, challenge());
  m_server.script(3, SequenceHttpServer::response("200 OK", "", kBody));
  useServer();
  m_module->fetchBsfKeyMaterial();
  // Cancelling before the request has reached the server would leave number 1 unused, and the
  // second fetch would run into the held answer.
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_server.requestCount() == 1; }, 10000));
  EXPECT_TRUE(m_module->isBusy());
  m_module->cancel();
  EXPECT_FALSE(m_module->isBusy());
  // Gives a late report from the cancelled run time to show up before the count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(m_results->calls, 0);
  // A new fetch runs (it is not refused as busy) and succeeds.
  m_module->fetchBsfKeyMaterial();
  ASSERT_TRUE(m_results->waitFor(1));
  ASSERT_EQ(m_results->records.size(), 1u);
  EXPECT_EQ(m_results->records[0].bTid, "b1@bsf.test");
}

TEST_F(GbaTest, BsfAddressComesOnlyFromTheSetting) {
  // No setting and no derived name: no BSF address.
  SAL::ConfigurationStore::remove("BSF.URL");
  m_module->fetchBsfKeyMaterial();
  ASSERT_TRUE(m_results->waitFor(1));
  EXPECT_EQ(m_results->failures.back(), GbaModule::kNoBsfAddress);

  // A bare host name becomes an https address.
  SAL::ConfigurationStore::setString("BSF.URL", "bsf.example.net");
  // Called directly, so the address rule is checked without any traffic to that host.
  EXPECT_TRUE(m_module->initUrl());
  EXPECT_EQ(m_module->getBsfUri().getScheme(), "https");
  EXPECT_EQ(m_module->getBsfUri().getHost(), "bsf.example.net");

  // Without an identity nothing is sent.
  SAL::SmartPtr<GbaModuleImpl> other;
  SAL::SmartPtr<FakeClient> bare;
  bare.attach(new FakeClient);
  // Shares the fixture's transport, so the missing identity is the one difference from the normal
  // client.
  bare->transport = m_client->transport;
  new GbaModuleImpl(other, bare.get());
  other->release();
  other->setListener(m_results.get());
  other->fetchBsfKeyMaterial();
  ASSERT_TRUE(m_results->waitFor(2));
  // The setting still holds a host name at this point, so the code comes from the missing identity
  // although it is the one used for a missing address.
  EXPECT_EQ(m_results->failures.back(), GbaModule::kNoBsfAddress);
  // TearDown shuts down m_module alone; this second module has to be ended here, while its client
  // and listener still exist.
  other->shutdown();
}

// Checks the reader without a module or a server. The rows fix its rules: a namespace prefix is
// accepted, blanks around the btid are trimmed, an empty btid is refused, and the two elements
// count only as direct children of the root, so the row that wraps them in x fails.
TEST(BootstrappingInfo, Reader) {
  struct Case {
    const char* body;
    bool ok;
    const char* log;
  } cases[] = {
      {kBody, true, nullptr},
      {"<a:BootstrappingInfo xmlns:a=\"x\"><a:btid> b2@x </a:btid><a:lifetime>2030-01-01T00:00:00+01:00</a:lifetime>"
       "</a:BootstrappingInfo>",
       true, nullptr},
      {"<BootstrappingInfo><btid>b</btid>", false, "Error parsing XML document of response"},
      {"", false, "Error parsing XML document of response"},
      {"<BootstrappingInfo><lifetime>2030-01-01T00:00:00Z</lifetime></BootstrappingInfo>", false,
       "Failed to find <btid> element"},
      {"<BootstrappingInfo><btid/><lifetime>2030-01-01T00:00:00Z</lifetime></BootstrappingInfo>", false,
       "Empty <btid> element"},
      {"<BootstrappingInfo><btid>b</btid><lifetime>soon</lifetime></BootstrappingInfo>", false,
       "Failed to parse <lifetime> element"},
      {"<BootstrappingInfo><x><btid>b</btid><lifetime>2030-01-01T00:00:00Z</lifetime></x></BootstrappingInfo>", false,
       "Failed to find <btid> element"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    testsupport::LogCapture log("gba.module");
    aString btid;
    int64_t expiry = 0;
    EXPECT_EQ(GbaModuleImpl::readBootstrappingInfo(c.body, btid, expiry), c.ok);
    if (c.log) {
      EXPECT_TRUE(log.contains(c.log)) << log.all();
    }
  }
  aString btid;
  int64_t expiry = 0;
  // Reads the second row again to check its values, so the index must follow if rows are inserted
  // above it. An offset of +01:00 means the moment lies one hour, 3,600,000 ms, before midnight
  // UTC.
  ASSERT_TRUE(GbaModuleImpl::readBootstrappingInfo(cases[1].body, btid, expiry));
  EXPECT_EQ(btid, "b2@x");
  EXPECT_EQ(expiry, 1893456000000LL - 3600000);
}

}  // namespace
