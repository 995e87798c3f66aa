// Registration against a scripted registrar on the loopback stack: the
// REGISTER text, challenges, re-registration timing, 423, retryable errors,
// time-outs and de-registration.
#include <gtest/gtest.h>

#include "SAL/OS/Device.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/UA/RegistrationFixture.h"
#include "support/LogCapture.h"

namespace {

using namespace SIP;
using regtest::RegistrationFixture;
using SAL::ConfigurationStore;

const char* kChallenge = "WWW-Authenticate: Digest realm=\"example.com\", nonce=\"abc123\", qop=\"auth\"\r\n";

class RegistrationTest : public RegistrationFixture {};

TEST_F(RegistrationTest, ChallengeThenSuccessThenRefreshAtHalfTheGrant) {
  ConfigurationStore::setInt("auth_int", 0);
  m_registration->Register(m_identity, m_outcomes.get(), false, -1);
  runUntil(0);
  auto sent = registers();
  ASSERT_EQ(sent.size(), 1u);
  MessagePtr first = sent[0];
  EXPECT_STREQ(first->getStartLine().c_str(), "REGISTER sip:example.com SIP/2.0");
  // The first REGISTER already names the user and realm, with nonce and response left empty,
  // because no challenge has arrived yet.
  EXPECT_STREQ(first->getHeader("Authorization").c_str(),
               "Digest username=\"alice\", realm=\"example.com\", nonce=\"\", uri=\"sip:example.com\", response=\"\"");
  EXPECT_GE(first->findHeaderValue("Supported", "path"), 0);
  std::string allow;
  // The methods may be spread over several Allow headers, so they are joined before the list and
  // its order are compared.
  for (int i = 0; i < first->getHeaderCount("Allow"); ++i)
    allow += std::string(i ? ", " : "") + first->getHeader("Allow", i).c_str();
  EXPECT_EQ(allow, "INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, NOTIFY, MESSAGE, SUBSCRIBE, INFO");
  // An expiry of -1 passed to Register() leaves the choice to the stack, which asks for 600000 s.
  EXPECT_NE(first->getHeader("Contact").find("expires=600000"), -1) << first->getHeader("Contact").c_str();
  EXPECT_NE(first->getHeader("To").find("sip:alice@example.com"), -1);

  respond(first, 401, "Unauthorized", kChallenge);
  runUntil(10);
  sent = registers();
  ASSERT_EQ(sent.size(), 2u);
  MessagePtr second = sent[1];
  EXPECT_EQ(second->getHeader("Call-ID"), first->getHeader("Call-ID"));
  EXPECT_STREQ(second->getHeader("CSeq").c_str(), "2 REGISTER");
  const aString auth = second->getHeader("Authorization");
  EXPECT_NE(auth.find("qop=auth"), -1) << auth.c_str();
  EXPECT_NE(auth.find("nc=00000001"), -1);
  const int at = auth.find("cnonce=\"");
  ASSERT_GE(at, 0);
  // The offset 8 skips the text cnonce=" and the 17 characters taken are the 16 hex digits plus
  // the closing quote, which proves that the value is no longer than 16.
  const aString cnonce = auth.mid(at + 8, 17);
  EXPECT_EQ(cnonce[16], '"');
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(isxdigit(static_cast<unsigned char>(cnonce[i])));

  respond(second, 200, "OK", ourContact(second, 10) + "P-Associated-URI: <sip:alice@example.com>, <tel:+4930123>\r\n" +
                                 "Service-Route: <sip:orig@10.0.0.2;lr>\r\n");
  runUntil(20);
  EXPECT_TRUE(m_outcomes->has("successful 10"));
  EXPECT_TRUE(m_outcomes->has("bindings 1"));
  EXPECT_TRUE(m_identity->isAssociatedUri(Uri("tel:+4930123")));
  ASSERT_EQ(m_identity->getServiceRoutes().size(), 1);

  // Granted 10 s: the refresh goes 5 s after the 200, same Call-ID, CSeq 3.
  runUntil(5000);
  // The 200 went in at about 10 ms, so half of the 10 s grant ends near 5010 ms; at 5000 ms there
  // must still be only two requests.
  EXPECT_EQ(registers().size(), 2u);
  runUntil(5030);
  sent = registers();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_GE(registerTimes()[2], 5010);
  EXPECT_LE(registerTimes()[2], 5030);
  EXPECT_EQ(sent[2]->getHeader("Call-ID"), first->getHeader("Call-ID"));
  EXPECT_STREQ(sent[2]->getHeader("CSeq").c_str(), "3 REGISTER");
  // The refresh uses the nonce of the earlier challenge again, so its nonce count goes up to 2
  // instead of the request being challenged anew.
  EXPECT_NE(sent[2]->getHeader("Authorization").find("nc=00000002"), -1);
  respond(sent[2], 200, "OK", ourContact(sent[2], 10));
  runUntil(5040);
  EXPECT_TRUE(m_outcomes->has("refreshed 10"));
}

TEST_F(RegistrationTest, SecondChallengeRetriedOnlyWhenStale) {
  // Both passes answer the authenticated REGISTER with another 401. With stale=true the
  // credentials were right and only the nonce was outdated, so a third REGISTER with the new nonce
  // follows; without it the same credentials would fail again, so the 401 is final.
  for (bool stale : {true, false}) {
    SCOPED_TRACE(stale);
    // The fixture lives through both passes, so requests and events of the first would otherwise
    // be counted in the second.
    m_received.clear();
    m_outcomes->events.clear();
    m_registration->Register(m_identity, m_outcomes.get(), false, -1);
    runUntil(now() + 10);
    respond(lastRegister(), 401, "Unauthorized", kChallenge);
    runUntil(now() + 10);
    ASSERT_EQ(registers().size(), 2u);
    respond(lastRegister(), 401, "Unauthorized",
            stale ? "WWW-Authenticate: Digest realm=\"example.com\", nonce=\"fresh\", qop=\"auth\", stale=true\r\n"
                  : kChallenge);
    runUntil(now() + 10);
    if (stale) {
      ASSERT_EQ(registers().size(), 3u);
      EXPECT_NE(lastRegister()->getHeader("Authorization").find("nonce=\"fresh\""), -1);
      respond(lastRegister(), 200, "OK", ourContact(lastRegister(), 3600));
      runUntil(now() + 10);
      EXPECT_TRUE(m_outcomes->has("successful 3600"));
      // Drops the confirmed record so that the second pass starts as a new registration.
      m_registration->removeRegistration(m_identity);
    } else {
      EXPECT_EQ(registers().size(), 2u);
      EXPECT_TRUE(m_outcomes->has("failed 401"));
      // The listener's keepOnFailure is false here, so the record is gone once the failure was
      // reported.
      EXPECT_FALSE(m_registration->getInfo(m_identity));
    }
  }
}

TEST_F(RegistrationTest, IntervalTooBriefUsesMinExpires) {
  m_registration->Register(m_identity, m_outcomes.get(), false, -1);
  runUntil(10);
  respond(lastRegister(), 423, "Interval Too Brief", "Min-Expires: 3600\r\n");
  runUntil(20);
  ASSERT_EQ(registers().size(), 2u);
  // The retry asks for exactly the Min-Expires of the answer, 3600 s, in place of the 600000 s of
  // the first request.
  EXPECT_NE(lastRegister()->getHeader("Contact").find("expires=3600"), -1);
  EXPECT_EQ(m_registration->getInfo(m_identity)->getAttemptsLeft(), 3);
  // Without Min-Expires a 423 is final.
  respond(lastRegister(), 423, "Interval Too Brief");
  runUntil(30);
  EXPECT_EQ(registers().size(), 2u);
  EXPECT_TRUE(m_outcomes->has("failed 423"));
}

TEST_F(RegistrationTest, ServiceUnavailable) {
  // A 503 is retried only if it carries Retry-After; without the header it is reported as a
  // failure at once.
  struct Case {
    const char* extra;
    bool retried;
  } cases[] = {{"Retry-After: 5\r\n", true}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    m_received.clear();
    m_outcomes->events.clear();
    m_registration->Register(m_identity, m_outcomes.get(), false, -1);
    runUntil(now() + 10);
    const int64_t answered = now();
    respond(lastRegister(), 503, "Service Unavailable", c.extra);
    // The wait is one second longer than the Retry-After: 5 s become 6000 ms. This stops 10 ms
    // short of that, and the next run ends at 6020 ms, which brackets the moment of the retry.
    runUntil(now() + 5990);
    EXPECT_EQ(registers().size(), 1u);
    runUntil(now() + 30);
    if (c.retried) {
      ASSERT_EQ(registers().size(), 2u);
      EXPECT_GE(registerTimes()[1] - answered, 6000);
      EXPECT_LE(registerTimes()[1] - answered, 6020);
      // While a retry is pending the listener hears nothing, neither a failure nor an update.
      EXPECT_TRUE(m_outcomes->events.empty());
      respond(lastRegister(), 200, "OK", ourContact(lastRegister(), 3600));
      runUntil(now() + 10);
      m_registration->removeRegistration(m_identity);
    } else {
      EXPECT_EQ(registers().size(), 1u);
      EXPECT_TRUE(m_outcomes->has("failed 503"));
    }
  }
}

// Waits of weeks (a Retry-After, a granted or learnt expiry) whose
// milliseconds pass 32 bits are the longest wait the timer holds, never
// their low bits: nothing is sent again within seconds.
TEST_F(RegistrationTest, WaitsBeyondTheTimerRangeAreNotCutToMoments) {
  enum Kind { RetryAfter, Granted, Learnt, UnbindRetryAfter };
  // The numbers are chosen so that a wait cut to 32 bits would be very short. A Retry-After of
  // 4294967 s plus the added second is 4294968000 ms, which is 704 ms above 2^32. A grant of
  // 4295568 s less the 600 s refresh margin gives the same 4294968 s. With 2147483647 s, adding
  // the second would already overflow a 32-bit int.
  struct Case {
    Kind kind;
    int seconds;
  } cases[] = {{RetryAfter, 4294967}, {RetryAfter, 2147483647}, {Granted, 4295568},
               {Learnt, 4295568}, {UnbindRetryAfter, 4294968}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.kind << " " << c.seconds);
    m_received.clear();
    m_outcomes->events.clear();
    const std::string seconds = std::to_string(c.seconds);
    // De-registration of all contacts has its own retry wait, so it is driven separately from the
    // registration paths below.
    if (c.kind == UnbindRetryAfter) {
      m_registration->UnregisterAll(m_identity, m_outcomes.get());
      runUntil(now() + 10);
      respond(lastRegister(), 500, "Server Internal Error", "Retry-After: " + seconds + "\r\n");
    } else {
      m_registration->Register(m_identity, m_outcomes.get(), false, -1);
      runUntil(now() + 10);
      if (c.kind == RetryAfter)
        respond(lastRegister(), 503, "Service Unavailable", "Retry-After: " + seconds + "\r\n");
      else
        respond(lastRegister(), 200, "OK", ourContact(lastRegister(), c.kind == Granted ? c.seconds : 3600));
      runUntil(now() + 10);
      // The 200 before this granted an ordinary 3600 s; it is this call that replaces the expiry
      // with the huge one and sets the wait anew.
      if (c.kind == Learnt) m_registration->updateExpiryTime(m_identity, c.seconds);
    }
    // Five seconds are ample to catch a wait that shrank to 704 ms, as it would show up as a
    // second REGISTER.
    runUntil(now() + 5000);
    EXPECT_EQ(registers().size(), 1u);
    m_registration->removeRegistration(m_identity);
  }
}

TEST_F(RegistrationTest, ProxyChallengeAndBasicAreFailures) {
  // Two challenges the registration does not answer: one from a proxy, even with Digest, and one
  // from the registrar that offers only Basic. Each ends the registration after a single REGISTER.
  // No clean-up follows in the loop because the failure already drops the record.
  struct Case {
    int status;
    const char* extra;
  } cases[] = {
      {407, "Proxy-Authenticate: Digest realm=\"example.com\", nonce=\"n\", qop=\"auth\"\r\n"},
      {401, "WWW-Authenticate: Basic realm=\"example.com\"\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    m_received.clear();
    m_outcomes->events.clear();
    m_registration->Register(m_identity, m_outcomes.get(), false, -1);
    runUntil(now() + 10);
    respond(lastRegister(), c.status, "Unauthorized", c.extra);
    runUntil(now() + 3000);
    EXPECT_EQ(registers().size(), 1u);
    EXPECT_TRUE(m_outcomes->has("failed " + std::to_string(c.status)));
  }
}

TEST_F(RegistrationTest, DeRegistrationOfAllRetriedTwice) {
  m_registration->UnregisterAll(m_identity, m_outcomes.get());
  runUntil(10);
  ASSERT_EQ(registers().size(), 1u);
  // The star stands for every binding of the user and is sent together with an Expires of 0, the
  // only value the protocol allows with it.
  EXPECT_STREQ(lastRegister()->getHeader("Contact").c_str(), "*");
  EXPECT_STREQ(lastRegister()->getHeader("Expires").c_str(), "0");
  std::vector<int64_t> answered;
  // Three 500 answers without Retry-After: the first two are each followed by a new request 3000
  // ms later, the third by none. The run of 3020 ms leaves 20 ms for the resend to arrive.
  for (int i = 0; i < 3; ++i) {
    const size_t before = registers().size();
    answered.push_back(now());
    respond(lastRegister(), 500, "Server Internal Error");
    runUntil(now() + 3020);
    if (i < 2) {
      ASSERT_EQ(registers().size(), before + 1) << i;
      EXPECT_GE(registerTimes().back() - answered.back(), 3000);
      EXPECT_LE(registerTimes().back() - answered.back(), 3020);
    }
  }
  EXPECT_EQ(registers().size(), 3u);
  // A further 10 s, well past the 3 s retry delay, shows that the third answer ended the attempts
  // and did not merely lengthen the wait.
  runUntil(now() + 10000);
  EXPECT_EQ(registers().size(), 3u);
}

TEST_F(RegistrationTest, TimeOutDropsTheRecordUnlessKept) {
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep);
    m_outcomes->keepOnFailure = keep;
    m_outcomes->events.clear();
    m_registration->Register(m_identity, m_outcomes.get(), false, -1);
    // A non-INVITE transaction gives up after 64 times T1, by default 32 s, so 40 s without an
    // answer covers the time-out.
    runUntil(now() + 40000);
    EXPECT_TRUE(m_outcomes->has("failed -1") || m_outcomes->has("failed 0")) << m_outcomes->events.size();
    EXPECT_EQ(bool(m_registration->getInfo(m_identity)), keep);
    // Outcomes fills this only from a response that has a Call-ID, so a time-out too must hand the
    // listener a message that identifies the failed request.
    EXPECT_FALSE(m_outcomes->failedCallId.empty());
  }
}

// A refresh that goes unanswered is reported as a failure (the record kept);
// the REGISTER the listener then sends and the registrar accepts is
// reported as a refresh, not as a new registration.
TEST_F(RegistrationTest, RecoveryAfterARefreshTimeOutIsReportedAsARefresh) {
  // The record has to survive the time-out, since it is what lets the later success be told apart
  // from a first registration.
  m_outcomes->keepOnFailure = true;
  m_registration->Register(m_identity, m_outcomes.get(), false, -1);
  runUntil(0);
  ASSERT_EQ(registers().size(), 1u);
  respond(registers()[0], 200, "OK", ourContact(registers()[0], 10));
  runUntil(20);
  EXPECT_TRUE(m_outcomes->has("successful 10"));
  runUntil(5030);
  ASSERT_EQ(registers().size(), 2u);  // the refresh, left unanswered
  runUntil(now() + 40000);
  EXPECT_TRUE(m_outcomes->has("failed -1") || m_outcomes->has("failed 0"));
  // The earlier "successful 10" must go, or the last check of this test would find it.
  m_outcomes->events.clear();
  m_registration->Register(m_identity, m_outcomes.get(), false, -1);
  runUntil(now() + 10);
  ASSERT_EQ(registers().size(), 3u);
  respond(registers()[2], 200, "OK", ourContact(registers()[2], 10));
  runUntil(now() + 10);
  EXPECT_TRUE(m_outcomes->has("refreshed 10"));
  EXPECT_FALSE(m_outcomes->has("successful 10"));
}

TEST_F(RegistrationTest, UnregisterOwnContactAndRefuseCurrentBinding) {
  m_registration->Register(m_identity, m_outcomes.get(), false, 3600);
  runUntil(10);
  respond(lastRegister(), 200, "OK", ourContact(lastRegister(), 3600));
  runUntil(20);
  ASSERT_TRUE(m_outcomes->has("successful 3600"));

  testsupport::LogCapture log("sip.registration");
  // This is the contact the stack itself registers, so the call is refused with a log line and no
  // REGISTER goes out. Our own binding is given up through Unregister() further down.
  m_registration->UnregisterContact(m_identity, m_stack->getRegisterContact(m_identity));
  runUntil(30);
  EXPECT_EQ(registers().size(), 1u);
  EXPECT_TRUE(log.contains("Refusing to deregister the current binding"));

  // Another contact of ours: sent with expires 0, never rewritten.
  m_registration->UnregisterContact(m_identity, SipUri("sip:alice@10.9.9.9:5070"));
  runUntil(40);
  ASSERT_EQ(registers().size(), 2u);
  EXPECT_NE(lastRegister()->getHeader("Contact").find("10.9.9.9:5070"), -1);
  EXPECT_NE(lastRegister()->getHeader("Contact").find("expires=0"), -1);

  m_registration->Unregister(m_identity);
  runUntil(50);
  ASSERT_EQ(registers().size(), 3u);
  EXPECT_NE(lastRegister()->getHeader("Contact").find("expires=0"), -1);
  // A retryable error to our own de-registration counts as finished.
  respond(lastRegister(), 503, "Service Unavailable", "Retry-After: 5\r\n");
  runUntil(60);
  // The same 503 with Retry-After would be retried for a registration. Here it ends the matter,
  // and the listener gets a success with 0 s granted.
  EXPECT_TRUE(m_outcomes->has("successful 0"));
}

// Our own de-registration answered with the bindings that remain: those of
// the user's other devices. None of them is ours, so nothing was granted to
// us; a lone remaining binding is not taken for ours, and no re-registration
// is armed after the user signed out.
TEST_F(RegistrationTest, DeRegistrationLeavingOtherDevicesGrantsNothing) {
  struct Case {
    // One case leaves a single foreign binding and the other leaves two, because a lone binding in
    // an answer is otherwise accepted as ours even if its address differs.
    const char* remaining;
  } cases[] = {
      {"Contact: <sip:alice@10.7.7.7:5099;transport=tcp>;expires=3000\r\n"},
      {"Contact: <sip:alice@10.7.7.7:5099>;expires=3000\r\nContact: <sip:alice@10.7.7.8:5098>;expires=2000\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remaining);
    m_received.clear();
    m_outcomes->events.clear();
    m_registration->Register(m_identity, m_outcomes.get(), false, 3600);
    runUntil(now() + 10);
    respond(lastRegister(), 200, "OK", ourContact(lastRegister(), 3600));
    runUntil(now() + 10);
    ASSERT_TRUE(m_outcomes->has("successful 3600"));
    // Clears the grant of the registration, so that the checks below see only what the
    // de-registration reports.
    m_outcomes->events.clear();

    m_registration->Unregister(m_identity);
    runUntil(now() + 10);
    ASSERT_EQ(registers().size(), 2u);
    EXPECT_NE(lastRegister()->getHeader("Contact").find("expires=0"), -1);
    respond(lastRegister(), 200, "OK", c.remaining);
    runUntil(now() + 10);
    EXPECT_TRUE(m_outcomes->has("successful 0")) << m_outcomes->events.front();
    EXPECT_FALSE(m_outcomes->has("successful 3000"));
    // No REGISTER goes out afterwards.
    runUntil(now() + 2600 * 1000);
    EXPECT_EQ(registers().size(), 2u);
    m_registration->removeRegistration(m_identity);
  }
}

// A registrar that keeps answering 423 with the Min-Expires we already asked
// for would be asked again and again: the REGISTER is re-sent with the
// Min-Expires it names only when that differs from what we asked for.
TEST_F(RegistrationTest, IntervalTooBriefForWhatWeAskedIsFinal) {
  // Starts with 600 s so that the first Min-Expires of 3600 s differs and is followed. The second
  // names what was just asked for, and the registration fails.
  m_registration->Register(m_identity, m_outcomes.get(), false, 600);
  runUntil(10);
  respond(lastRegister(), 423, "Interval Too Brief", "Min-Expires: 3600\r\n");
  runUntil(20);
  ASSERT_EQ(registers().size(), 2u);
  EXPECT_NE(lastRegister()->getHeader("Contact").find("expires=3600"), -1);
  // The same request is answered again in later rounds, which must not bring it back to life. The
  // bound of 8 requests keeps the loop short if the re-sending did not stop.
  for (int i = 0; i < 5 && registers().size() < 8; ++i) {
    respond(lastRegister(), 423, "Interval Too Brief", "Min-Expires: 3600\r\n");
    runUntil(now() + 10);
  }
  EXPECT_EQ(registers().size(), 2u);
  EXPECT_TRUE(m_outcomes->has("failed 423"));
  EXPECT_FALSE(m_registration->getInfo(m_identity));
}

TEST_F(RegistrationTest, InstanceIdentifierFromImei) {
  // The setting and the IMEI must both be in place before Register(), which builds the Contact
  // from them.
  ConfigurationStore::setInt("Stack.SipInstance", 1);
  ::RcseStack::StoreIMEI("490154203237518");
  m_registration->Register(m_identity, m_outcomes.get(), false, -1);
  runUntil(10);
  // The 15 digits are split into the first eight and the next six, and the last digit is replaced
  // by 0: 490154203237518 becomes 49015420-323751-0.
  EXPECT_NE(lastRegister()->getHeader("Contact").find("+sip.instance=\"<urn:gsma:imei:49015420-323751-0>\""), -1)
      << lastRegister()->getHeader("Contact").c_str();
  EXPECT_GE(lastRegister()->findHeaderValue("Supported", "gruu"), 0);
  ::RcseStack::StoreIMEI("");
}

TEST_F(RegistrationTest, ReRegisterStartsANewCallId) {
  m_registration->Register(m_identity, m_outcomes.get(), false, 3600);
  runUntil(10);
  const aString callId = lastRegister()->getHeader("Call-ID");
  respond(lastRegister(), 200, "OK", ourContact(lastRegister(), 3600));
  runUntil(20);
  // Unlike a refresh, which keeps the Call-ID and counts CSeq on, this begins a new sequence at 1
  // even though the earlier registration was granted and is still valid.
  m_registration->reRegister();
  runUntil(30);
  ASSERT_EQ(registers().size(), 2u);
  EXPECT_NE(lastRegister()->getHeader("Call-ID"), callId);
  EXPECT_STREQ(lastRegister()->getHeader("CSeq").c_str(), "1 REGISTER");
}

}  // namespace

namespace {

class RefreshDelay : public regtest::RegistrationFixture {};

TEST_F(RefreshDelay, FromTheGrantedExpiry) {
  // Below 1200 s the refresh is due after half the grant, rounded up to a whole second: 1199 gives
  // 600 and 1 gives 1. From 1200 s on it is due 600 s before the end, so 3600 gives 3000.
  // Registration.RefreshTimeout replaces that margin: 3600 less 30 is 3570. Timer.Reregister sets
  // the delay itself, 60 s. A grant of 30 s with a margin of 30 leaves nothing, so no refresh is
  // set.
  struct Case {
    int granted;
    const char* key;  // null: none
    int value;
    int64_t delayMs;  // -1: no refresh
  } cases[] = {
      {1199, nullptr, 0, 600000}, {1200, nullptr, 0, 600000}, {3600, nullptr, 0, 3000000},
      {3600, "Registration.RefreshTimeout", 30, 3570000}, {3600, "Timer.Reregister", 60, 60000},
      {1, nullptr, 0, 1000}, {30, "Registration.RefreshTimeout", 30, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.granted);
    // A key set by one case would still apply in the next, for example the 30 s margin in the case
    // that sets only Timer.Reregister.
    ConfigurationStore::clear();
    if (c.key) ConfigurationStore::setInt(c.key, c.value);
    m_received.clear();
    m_registration->Register(m_identity, m_outcomes.get(), false, -1);
    runUntil(now() + 10);
    respond(lastRegister(), 200, "OK", ourContact(lastRegister(), c.granted));
    const int64_t answered = now();
    if (c.delayMs < 0) {
      // Runs beyond the end of the 30 s grant, so a refresh that was merely late would be seen
      // too.
      runUntil(now() + 40000);
      EXPECT_EQ(registers().size(), 1u);
    } else {
      runUntil(answered + c.delayMs + 20);
      ASSERT_EQ(registers().size(), 2u);
      // The delay counts from the moment of the answer, not from the sending of the REGISTER; the
      // upper bound allows 20 ms for the clock steps and the delivery.
      EXPECT_GE(registerTimes()[1] - answered, c.delayMs);
      EXPECT_LE(registerTimes()[1] - answered, c.delayMs + 20);
      respond(lastRegister(), 200, "OK", ourContact(lastRegister(), 100000));
      runUntil(now() + 10);
    }
    m_registration->removeRegistration(m_identity);
  }
}

TEST_F(RefreshDelay, LearntElsewhere) {
  // An expiry learnt from outside follows the same rule as a granted one: 3 s gives 2 s, half
  // rounded up, and 1201 s gives 601 s, which is 600 s before the end.
  struct Case {
    int expires;
    int64_t delayMs;
  } cases[] = {{3, 2000}, {1201, 601000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expires);
    m_received.clear();
    m_registration->Register(m_identity, m_outcomes.get(), false, -1);
    runUntil(now() + 10);
    // The long grant puts the regular refresh more than a day away, so a REGISTER within the
    // measured time can only come from the learnt expiry.
    respond(lastRegister(), 200, "OK", ourContact(lastRegister(), 100000));
    runUntil(now() + 10);
    const int64_t from = now();
    // The wait is counted from this call and takes the place of the one set by the 200.
    m_registration->updateExpiryTime(m_identity, c.expires);
    runUntil(from + c.delayMs + 20);
    ASSERT_EQ(registers().size(), 2u);
    EXPECT_GE(registerTimes()[1] - from, c.delayMs);
    EXPECT_LE(registerTimes()[1] - from, c.delayMs + 20);
    respond(lastRegister(), 200, "OK", ourContact(lastRegister(), 100000));
    runUntil(now() + 10);
    m_registration->removeRegistration(m_identity);
  }
}

}  // namespace

namespace {

class Bindings : public regtest::RegistrationFixture {};

TEST_F(Bindings, MatchingOurContact) {
  // None of these contacts has our address. A single binding is taken for ours all the same, which
  // grants its 300 s. With two, nothing is granted unless matching by port is on and exactly one
  // of them has our port, 5060; when both have it the choice is ambiguous and the result is again
  // 0.
  struct Case {
    const char* contacts;
    bool matchByPort;
    const char* expect;
  } cases[] = {
      {"Contact: <sip:other@10.7.7.7:5099>;expires=300\r\n", false, "successful 300"},
      {"Contact: <sip:other@10.7.7.7:5099>;expires=300\r\nContact: <sip:x@10.7.7.8:5098>;expires=400\r\n", false,
       "successful 0"},
      {"Contact: <sip:other@10.7.7.7:5060>;expires=300\r\nContact: <sip:x@10.7.7.8:5098>;expires=400\r\n", true,
       "successful 300"},
      {"Contact: <sip:other@10.7.7.7:5060>;expires=300\r\nContact: <sip:x@10.7.7.8:5060>;expires=400\r\n", true,
       "successful 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contacts);
    ConfigurationStore::setInt("Register.MatchByPort", c.matchByPort ? 1 : 0);
    m_outcomes->events.clear();
    m_received.clear();
    // A capture for each case keeps the log line of one case from satisfying the check of another.
    testsupport::LogCapture log("sip.registration");
    m_registration->Register(m_identity, m_outcomes.get(), false, -1);
    runUntil(now() + 10);
    respond(lastRegister(), 200, "OK", c.contacts);
    runUntil(now() + 10);
    EXPECT_TRUE(m_outcomes->has(c.expect)) << m_outcomes->events.front();
    // A missing match is no failure: the listener is told of a success with 0 s, and the log gives
    // the reason.
    if (std::string(c.expect) == "successful 0") {
      EXPECT_TRUE(log.contains("Could not find a matching contact header"));
    }
    m_registration->removeRegistration(m_identity);
  }
}

// A registrar that wrote our Contact with another address (as seen from its
// side) while other devices are bound too: our binding is still known by
// our instance identifier, its expiry is granted and refreshed, and it is
// not taken for an old contact to remove.
TEST_F(Bindings, OursKnownByInstanceWhenTheAddressWasRewritten) {
  ConfigurationStore::setInt("Stack.SipInstance", 1);
  // With this setting, bindings in the answer that are not ours are de-registered. Recognising our
  // own is therefore essential here, as a mistake would remove the registration just made.
  ConfigurationStore::setInt("Registration.KillOldContacts", 1);
  ::RcseStack::StoreIMEI("490154203237518");
  m_registration->Register(m_identity, m_outcomes.get(), false, 1200);
  runUntil(10);
  respond(lastRegister(), 200, "OK",
          "Contact: <sip:alice@192.0.2.50:40000>;expires=1200;+sip.instance=\"<urn:gsma:imei:49015420-323751-0>\"\r\n"
          "Contact: <sip:alice@10.7.7.8:5098>;expires=400;+sip.instance=\"<urn:uuid:other-device>\"\r\n");
  runUntil(20);
  EXPECT_TRUE(m_outcomes->has("successful 1200")) << m_outcomes->events.front();
  ASSERT_EQ(m_outcomes->lastBindings.size(), 2);
  EXPECT_TRUE(m_outcomes->lastBindings[0].m_bOurs);
  EXPECT_FALSE(m_outcomes->lastBindings[1].m_bOurs);
  // Only the other device's old binding is removed; ours is refreshed after 600 s.
  auto sent = registers();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[1]->getHeader("Contact").find("10.7.7.8:5098"), -1) << sent[1]->getHeader("Contact").c_str();
  // The 1200 s grant less the 600 s margin puts the refresh 600 s after the 200, which went in at
  // about 10 ms. The removal request stays unanswered throughout, and this must not hold up our
  // own refresh; its retransmissions are not counted because they share one branch.
  runUntil(600 * 1000 + 40);
  ASSERT_EQ(registers().size(), 3u);
  EXPECT_NE(lastRegister()->getHeader("Contact").find("expires=1200"), -1);
  ::RcseStack::StoreIMEI("");
}

TEST_F(Bindings, OtherContactRemovedAndFeatureTags) {
  ConfigurationStore::setString("Register.FeatureTags", "+g.3gpp.icsi-ref=\"urn:urn-7:3gpp-service.ims.icsi.mmtel\"");
  m_registration->Register(m_identity, m_outcomes.get(), false, 3600);
  runUntil(10);
  // The colons inside the tag's value are sent percent-encoded, so urn:urn-7: in the setting
  // appears as urn%3Aurn-7%3A in the Contact.
  EXPECT_NE(lastRegister()->getHeader("Contact").find("urn%3Aurn-7%3A3gpp-service.ims.icsi.mmtel"), -1)
      << lastRegister()->getHeader("Contact").c_str();
  respond(lastRegister(), 200, "OK", ourContact(lastRegister(), 3600));
  runUntil(20);
  // Removes the events of the registration, so that the list stays empty only if the removal of
  // the other contact reports nothing.
  m_outcomes->events.clear();
  m_registration->UnregisterContact(m_identity, SipUri("sip:alice@10.9.9.9:5070"));
  runUntil(30);
  respond(lastRegister(), 200, "OK");
  runUntil(40);
  // Not a confirmed contact of ours: nothing to report.
  EXPECT_TRUE(m_outcomes->events.empty());
  ConfigurationStore::setString("Register.FeatureTags", "none");
  m_registration->setFeatureTags("");
  // The record of the earlier registration still exists at this point, so this also shows that
  // changed feature tags take effect on the next Register() without removing it first.
  m_registration->Register(m_identity, m_outcomes.get(), false, 3600);
  runUntil(50);
  EXPECT_EQ(lastRegister()->getHeader("Contact").find("icsi"), -1);
}

}  // namespace
