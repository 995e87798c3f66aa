// Registration rules against sipp acting as a scripted registrar on loopback
// UDP: 423 with Min-Expires, 503 with Retry-After, a second digest challenge
// without stale, a Basic challenge that is never answered, the Contact list
// of a 200 OK with a binding written without angle brackets, and Digest AKA
// (an answer from MILENAGE, a resynchronisation with AUTS).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/MD5Authenticator.h"
#include "SIP/UA/Registration.h"
#include "tests/support/ExternalProgram.h"

namespace {

using namespace SIP;
using testsupport::ExternalProgram;


// One response of the scripted registrar.
std::string answer(const char* statusLine, const char* extra, const char* sendAttributes = "") {
  // sipp replaces the bracketed keywords with the headers of the request it last received, so Via,
  // Call-ID and CSeq match the client's transaction; To gets a tag of its own. `extra` must be
  // empty or whole header lines ending in "\n", because Content-Length follows it directly.
  // `sendAttributes` lands inside the opening tag and so starts with a blank.
  return std::string("  <send") + sendAttributes + "><![CDATA[\n" + statusLine +
         "\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]reg\n[last_Call-ID:]\n[last_CSeq:]\n" + extra +
         "Content-Length: 0\n\n]]></send>\n";
}

// One registration is led through four REGISTERs: 423 raises the expiry to 3600, which the second
// must carry, 503 delays the third, nonce n1 must be answered by the fourth, and nonce n2 ends it.
// A failed check_it makes sipp fail the call. The Reference element counts as a use of variables 1
// and 2, since sipp refuses a scenario that assigns a variable and never uses it.
const std::string kFailures =
    std::string("<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"registrar failures\">\n") +
    "  <recv request=\"REGISTER\"/>\n" + answer("SIP/2.0 423 Interval Too Brief", "Min-Expires: 3600\n") +
    "  <recv request=\"REGISTER\">\n"
    "    <action><ereg regexp=\"expires=3600\" search_in=\"hdr\" header=\"Contact:\" check_it=\"true\" "
    "assign_to=\"1\"/></action>\n  </recv>\n" +
    answer("SIP/2.0 503 Service Unavailable", "Retry-After: 1\n") + "  <recv request=\"REGISTER\"/>\n" +
    answer("SIP/2.0 401 Unauthorized", "WWW-Authenticate: Digest realm=\"example.com\", nonce=\"n1\", qop=\"auth\"\n") +
    "  <recv request=\"REGISTER\">\n"
    "    <action><ereg regexp=\"response=\\\"[0-9a-f]{32}\\\"\" search_in=\"hdr\" header=\"Authorization:\" "
    "check_it=\"true\" assign_to=\"2\"/></action>\n  </recv>\n" +
    answer("SIP/2.0 401 Unauthorized", "WWW-Authenticate: Digest realm=\"example.com\", nonce=\"n2\", qop=\"auth\"\n") +
    "  <Reference variables=\"1,2\"/>\n</scenario>\n";

// The call is complete once the 401 is out, so sipp ends well after a single REGISTER. What the
// client made of the challenge is read from the listener, not from sipp.
const std::string kBasic =
    std::string("<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"basic registrar\">\n") +
    "  <recv request=\"REGISTER\"/>\n" + answer("SIP/2.0 401 Unauthorized", "WWW-Authenticate: Basic realm=\"example.com\"\n") +
    "</scenario>\n";

// The registrar echoes the Contact of the REGISTER, which lets the client recognise its own
// binding in the list. The second Contact belongs to another device and comes after it, and the
// test relies on that order.
const std::string kBindings =
    std::string("<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"bindings\">\n") +
    "  <recv request=\"REGISTER\"/>\n" +
    answer("SIP/2.0 200 OK", "[last_Contact:]\nContact: sip:+15551230000@gw3.example.org;flowtag;expires=300\n") +
    "</scenario>\n";

// A challenge with blanks around its "," and "=" separators (legal in SIP
// and HTTP): the answer must carry its nonce and opaque and a response that
// sipp verifies with the password; only then is the binding granted.
const std::string kSpacedChallenge =
    std::string("<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"spaced challenge\">\n") +
    "  <recv request=\"REGISTER\"/>\n" +
    answer("SIP/2.0 401 Unauthorized",
           "WWW-Authenticate: Digest realm = \"example.com\" , nonce=\"n1\" , opaque=\"op\" , algorithm=MD5 , "
           "qop=\"auth\"\n") +
    "  <recv request=\"REGISTER\">\n    <action>\n"
    "      <ereg regexp=\"nonce=\\\"n1\\\".*opaque=\\\"op\\\"\" search_in=\"hdr\" header=\"Authorization:\" "
    "check_it=\"true\" assign_to=\"1\"/>\n"
    "      <verifyauth assign_to=\"2\" username=\"alice\" password=\"secret\"/>\n"
    "    </action>\n  </recv>\n" +
    answer("SIP/2.0 200 OK", "[last_Contact:]\n", " condexec=\"2\"") +
    answer("SIP/2.0 403 Forbidden", "", " condexec=\"2\" condexec_inverse=\"true\"") +
    "  <Reference variables=\"1\"/>\n</scenario>\n";

// Digest AKA: the nonce carries RAND and AUTN of the first MILENAGE test set,
// so the answer's response is fixed once the client nonce is: RES as the
// password (RFC 3310), worked out apart from the code under test. Only that
// answer is granted.
const char* kAkaChallenge =
    "WWW-Authenticate: Digest realm=\"example.com\", nonce=\"I1U8vpY3qJ0hiuZNrke/NVXzKLQ1d7m5Sp/6w1Tfr7M=\", "
    "qop=\"auth\", algorithm=AKAv1-MD5\n";

// The expression has no check_it, so a wrong response leaves variable 2 unset instead of failing
// the call. Exactly one of the two conditional sends then runs, and a wrong answer shows up as a
// quick 403 rather than a timeout. The condexec attributes also count as the use of variable 2, so
// callers need no Reference for it.
std::string grantedOnlyFor(const char* response) {
  return std::string("  <recv request=\"REGISTER\">\n    <action>\n      <ereg regexp=\"response=\\\"") + response +
         "\\\"\" search_in=\"hdr\" header=\"Authorization:\" assign_to=\"2\"/>\n    </action>\n  </recv>\n" +
         answer("SIP/2.0 200 OK", "[last_Contact:]\n", " condexec=\"2\"") +
         answer("SIP/2.0 403 Forbidden", "", " condexec=\"2\" condexec_inverse=\"true\"");
}

// The expected hash holds for the client nonce of fixedCnonce(). With a random one the second
// REGISTER would be answered 403.
const std::string kAka = std::string("<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"aka\">\n") +
                         "  <recv request=\"REGISTER\"/>\n" + answer("SIP/2.0 401 Unauthorized", kAkaChallenge) +
                         grantedOnlyFor("de63f1aa7ace81971e2e06014adbcf69") + "</scenario>\n";

// A synchronisation failure: the answer carries the AUTS (its response made
// with an empty password); the registrar challenges again with a fresh nonce,
// and the answer to that one, without AUTS, is granted.
const std::string kAkaResync =
    std::string("<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"aka resync\">\n") +
    "  <recv request=\"REGISTER\"/>\n" + answer("SIP/2.0 401 Unauthorized", kAkaChallenge) +
    "  <recv request=\"REGISTER\">\n    <action>\n"
    "      <ereg regexp=\"response=\\\"2ac3312eda255f1d3ad72147467a55ae\\\".*auts=\\\"AQIDBAUGBwgJCgsMDQ4=\\\"\" "
    "search_in=\"hdr\" header=\"Authorization:\" check_it=\"true\" assign_to=\"1\"/>\n    </action>\n  </recv>\n" +
    answer("SIP/2.0 401 Unauthorized",
           "WWW-Authenticate: Digest realm=\"example.com\", nonce=\"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=\", "
           "qop=\"auth\", algorithm=AKAv1-MD5\n") +
    grantedOnlyFor("0c7fcfd92ffc570288acafff174b602e") + "  <Reference variables=\"1\"/>\n</scenario>\n";

// Sixteen key bytes and a closing zero: the test hands the array over as const char*, so it also
// ends properly when read as a string.
const uint8_t kMilenageK[17] = {0x46, 0x5b, 0x5c, 0xe8, 0xb1, 0x99, 0xb4, 0x9f,
                                0xaa, 0x5f, 0x0a, 0x2e, 0xe2, 0x38, 0xa6, 0xbc, 0};
// Unlike the key, this has no closing zero and can be read by its length of 16 bytes only.
const uint8_t kMilenageOp[16] = {0xcd, 0xc2, 0x02, 0xd5, 0x12, 0x3e, 0x20, 0xf6,
                                 0x2b, 0x6d, 0x67, 0x6a, 0xc7, 0x2c, 0xb3, 0x18};
const uint8_t kMilenageAmf[2] = {0xb9, 0xb9};

// A digest response is hashed over the client nonce, so the hashes written into the AKA scenarios
// need a constant one. The source is set for the whole process, and TearDown() takes it out again.
aString fixedCnonce() { return "0123456789abcdef"; }

// Reports a synchronisation failure on its first challenge, then RES
// "12345678".
class ResyncThenRes : public AkaProvider {
 public:
  // The handler is called before this returns, with a response that lives on this stack frame. The
  // second argument tells the cases apart: 1 for the synchronisation failure with AUTS, 0 for a
  // RES.
  void challenge(const AkaChallenge* c, AkaResponseHandler* handler) override {
    AkaResponse response = {};
    if (m_calls++ == 0) {
      // The 14 bytes 1 to 14 are "AQIDBAUGBwgJCgsMDQ4=" in base64, which is the auts value
      // kAkaResync looks for. Changing them here means changing the scenario too.
      for (int i = 0; i < 14; ++i) response.auts[i] = uint8_t(i + 1);
      handler->onChallengeResponse(c, 1, &response);
      return;
    }
    // The eight characters are copied without a terminator, so resLength has to be set along with
    // them.
    memcpy(response.res, "12345678", 8);
    response.resLength = 8;
    handler->onChallengeResponse(c, 0, &response);
  }

 private:
  // Counts over the life of the provider, so a test that wants the failure first needs a new
  // provider.
  int m_calls = 0;
};

// Turns the callbacks into one text log that a test can poll and compare as a whole. Callbacks may
// come from the stack's threads while the test thread reads, so the log and the bindings share one
// lock.
class Outcomes : public RegistrationListener {
 public:
  void onRegistrationSuccessful(MessagePtr&, int expires) override { add("successful " + std::to_string(expires)); }
  void onRegistrationBindings(SAL::Array<RegistrationBinding>& bindings) override {
    {
      // The list is stored before "bindings" is logged, so a test that sees the word finds the
      // list filled. The lock ends with this block because add() takes the same mutex, which is
      // not recursive; holding it across the call would deadlock.
      std::lock_guard<std::mutex> lock(m_lock);
      // A later 200 replaces the list instead of adding to it.
      m_bindings.clear();
      for (int i = 0; i < bindings.size(); ++i) m_bindings.push_back(bindings[i]);
    }
    add("bindings");
  }
  std::vector<RegistrationBinding> bindings() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_bindings;
  }
  bool onRegistrationFailed(MessagePtr& response) override {
    add("failed " + std::to_string(response->getStatusCode()));
    return false;
  }
  void onRegistrationUpdated() override { add("updated"); }
  void onRegistrationRefreshed(MessagePtr&, int expires) override { add("refreshed " + std::to_string(expires)); }
  std::string all() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_all;
  }

 private:
  void add(const std::string& e) {
    std::lock_guard<std::mutex> lock(m_lock);
    // The closing ";" makes entries exact: "successful 600;" does not match an entry for 6000.
    m_all += e + ";";
  }
  std::mutex m_lock;
  std::string m_all;
  std::vector<RegistrationBinding> m_bindings;
};

// Each test picks a scenario, calls start() to bring up sipp and then a client stack pointed at
// it, registers, and reads the result twice: from the listener's log and from sipp's exit status.
class SippRegistrar : public ::testing::Test {
 protected:
  // Configuration is global to the process. A test sets its own values after this and before
  // start(), so that they are in place when the stack is created.
  void SetUp() override { SAL::ConfigurationStore::clear(); }
  void TearDown() override {
    // The registration is reset while its stack still runs, and the stack quits before sipp is
    // stopped. The null checks matter when start() gave up early and left these members empty.
    if (m_registration) m_registration->reset();
    m_registration.clear();
    if (m_stack) m_stack->quit();
    m_stack.clear();
    m_identity.clear();
    m_sipp.stop();
    SAL::ConfigurationStore::clear();
    // Without this the fixed client nonce would carry over into later tests.
    MD5Authenticator::setCnonceSource(nullptr);
  }

  // The ASSERT macros return from this function alone, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE; otherwise they would go on with a null stack.
  void start(const std::string& scenarioText) {
    const std::string scenario = m_sipp.dir().file("registrar.xml");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before sipp opens it.
    std::ofstream(scenario) << scenarioText;
    // The second callback decides when sipp is ready: it must hold the UDP port, or the first
    // REGISTER could be sent before anyone listens. With "-m 1" sipp exits after one call, which
    // is what lets the tests wait for its status.
    const int port = m_sipp.startWithPort(
        [&](int p) {
          return std::vector<std::string>{"sipp", "-sf", scenario, "-i", "127.0.0.1", "-p", std::to_string(p),
                                          "-m", "1", "-nostdin"};
        },
        [&](int p) { return testsupport::processHoldsUdpPort(m_sipp.pid(), p); }, testsupport::PORT_UDP);
    ASSERT_NE(port, 0) << m_sipp.describe();
    m_stack = SIPStackImpl::create(nullptr);
    ASSERT_TRUE(m_stack->initializeTransport(0, 5, 0, 0));
    // Needs the port that initializeTransport() bound, so it cannot move above it.
    m_stack->forceLocalAddress(SAL::Host("127.0.0.1", m_stack->getLocalPort()));
    // Sends the requests for example.com to sipp's port on loopback, so the domain itself is not
    // contacted.
    ASSERT_TRUE(m_stack->setProxy(SipUri(aString::formatted("sip:127.0.0.1:%d", port))));
    m_identity = m_stack->createIdentity(SipUri("sip:alice@example.com"));
    m_identity->setCredentials("alice", "secret", "example.com");
    m_identity->setAuthenticationRealm("example.com");
    m_registration = Registration::create(m_stack.get());
    m_outcomes.attach(new Outcomes);
  }

  ExternalProgram m_sipp;
  SAL::SmartPtr<SIPStack> m_stack;
  SAL::SmartPtr<SIPStackIdentity> m_identity;
  SAL::SmartPtr<Registration> m_registration;
  SAL::SmartPtr<Outcomes> m_outcomes;
};

TEST_F(SippRegistrar, IntervalRetryAfterAndSecondChallenge) {
  ASSERT_NO_FATAL_FAILURE(start(kFailures));
  // An expiry of -1 leaves the choice to the configuration: the tests that set Register.Expires to
  // 600 pass -1 as well and get 600.
  m_registration->Register(m_identity, m_outcomes.get(), false, -1);
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_outcomes->all().find("failed 401") != std::string::npos; }, 15000))
      << m_outcomes->all() << m_sipp.describe();
  // The whole log is compared: the 423, the 503 and the first 401 must be dealt with without a
  // word to the listener, and just the second 401 is reported.
  EXPECT_EQ(m_outcomes->all(), "failed 401;");
  // Status 0 means that both checked expressions matched, so the raised expiry and the digest
  // response did arrive.
  EXPECT_EQ(m_sipp.wait(10000), 0) << m_sipp.describe();
  EXPECT_FALSE(m_registration->getInfo(m_identity));
}

TEST_F(SippRegistrar, BasicChallengeIsNotAnswered) {
  ASSERT_NO_FATAL_FAILURE(start(kBasic));
  m_registration->Register(m_identity, m_outcomes.get(), false, -1);
  ASSERT_TRUE(testsupport::waitUntil([&] { return !m_outcomes->all().empty(); }, 10000)) << m_sipp.describe();
  // The identity has a password for this very realm, so the refusal comes from the scheme and not
  // from missing credentials.
  EXPECT_EQ(m_outcomes->all(), "failed 401;");
  EXPECT_EQ(m_sipp.wait(10000), 0) << m_sipp.describe();
}

TEST_F(SippRegistrar, ChallengeWithBlanksAroundSeparatorsIsAnswered) {
  SAL::ConfigurationStore::setInt("Register.Expires", 600);
  ASSERT_NO_FATAL_FAILURE(start(kSpacedChallenge));
  m_registration->Register(m_identity, m_outcomes.get(), false, -1);
  ASSERT_TRUE(testsupport::waitUntil([&] { return !m_outcomes->all().empty(); }, 15000)) << m_sipp.describe();
  // rfind() from position 0 tests for a prefix: success must be the first event, while others such
  // as "bindings;" may follow.
  EXPECT_EQ(m_outcomes->all().rfind("successful 600;", 0), 0u) << m_outcomes->all() << m_sipp.describe();
  EXPECT_EQ(m_sipp.wait(10000), 0) << m_sipp.describe();
}

// The registrar's Contact list holds our binding and one written without
// angle brackets: its parameters are contact parameters, not URI ones.
TEST_F(SippRegistrar, UnbracketedBindingInTheContactList) {
  SAL::ConfigurationStore::setInt("Register.Expires", 600);
  ASSERT_NO_FATAL_FAILURE(start(kBindings));
  m_registration->Register(m_identity, m_outcomes.get(), false, -1);
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_outcomes->all().find("bindings") != std::string::npos; }, 10000))
      << m_outcomes->all() << m_sipp.describe();
  EXPECT_EQ(m_sipp.wait(10000), 0) << m_sipp.describe();
  const std::vector<RegistrationBinding> bindings = m_outcomes->bindings();
  ASSERT_EQ(bindings.size(), 2u);
  EXPECT_TRUE(bindings[0].m_bOurs);
  // 600 is the configured expiry, sent in the REGISTER and returned in the echoed Contact.
  EXPECT_EQ(bindings[0].m_nExpires, 600);
  const RegistrationBinding& gateway = bindings[1];
  EXPECT_FALSE(gateway.m_bOurs);
  EXPECT_STREQ(gateway.m_contact.c_str(), "sip:+15551230000@gw3.example.org;flowtag;expires=300");
  // Everything from the first ";" on belongs to the contact, so neither flowtag nor expires may
  // show up in the URI text.
  EXPECT_STREQ(gateway.m_uri.getUriText().c_str(), "sip:+15551230000@gw3.example.org");
  EXPECT_TRUE(gateway.m_uri.hasHdrParameter("flowtag"));
  EXPECT_FALSE(gateway.m_uri.hasUriParameter("flowtag"));
  EXPECT_EQ(gateway.m_nExpires, 300);
  // The address names no port, and 0 says so; no default is filled in.
  EXPECT_EQ(gateway.m_nPort, 0);
}

TEST_F(SippRegistrar, AkaAnswerIsGranted) {
  SAL::ConfigurationStore::setInt("Register.Expires", 600);
  MD5Authenticator::setCnonceSource(&fixedCnonce);
  ASSERT_NO_FATAL_FAILURE(start(kAka));
  // start() has already given the identity a plain password for the same realm. The scenario
  // accepts just the hash made from the AKA keys, so an answer from the password would be refused.
  m_identity->setAKACredentials("alice@example.com", reinterpret_cast<const char*>(kMilenageK),
                                reinterpret_cast<const char*>(kMilenageAmf), reinterpret_cast<const char*>(kMilenageOp),
                                "example.com");
  m_registration->Register(m_identity, m_outcomes.get(), false, -1);
  ASSERT_TRUE(testsupport::waitUntil([&] { return !m_outcomes->all().empty(); }, 15000)) << m_sipp.describe();
  EXPECT_EQ(m_outcomes->all().rfind("successful 600;", 0), 0u) << m_outcomes->all() << m_sipp.describe();
  EXPECT_EQ(m_sipp.wait(10000), 0) << m_sipp.describe();
}

TEST_F(SippRegistrar, AkaResynchronisationThenGranted) {
  SAL::ConfigurationStore::setInt("Register.Expires", 600);
  MD5Authenticator::setCnonceSource(&fixedCnonce);
  ASSERT_NO_FATAL_FAILURE(start(kAkaResync));
  // The keys are null, so the AKA results have to come from the provider set below.
  m_identity->setAKACredentials("alice@example.com", nullptr, nullptr, nullptr, "example.com");
  SAL::SmartPtr<AkaProvider> provider;
  provider.attach(new ResyncThenRes);
  m_identity->getAuthenticator()->setAkaProvider(provider.get());
  m_registration->Register(m_identity, m_outcomes.get(), false, -1);
  ASSERT_TRUE(testsupport::waitUntil([&] { return !m_outcomes->all().empty(); }, 15000)) << m_sipp.describe();
  // Success takes two provider calls: the AUTS for the first nonce, then the RES for the fresh
  // one.
  EXPECT_EQ(m_outcomes->all().rfind("successful 600;", 0), 0u) << m_outcomes->all() << m_sipp.describe();
  EXPECT_EQ(m_sipp.wait(10000), 0) << m_sipp.describe();
}

}  // namespace
