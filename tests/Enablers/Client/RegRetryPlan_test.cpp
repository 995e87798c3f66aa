// Registration retry plans, driven as the client drives them: a failed
// REGISTER's response and the client state in, a delay and an action out;
// the delays are scheduled on a virtual clock the way the client arms its
// "REREGISTER" timer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Enablers/Client/impl/RegRetryPlan.h"
#include "SAL/OS/TimerManager.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/SIPStack.h"
#include "support/LogCapture.h"

namespace {

using namespace SIP;
using SAL::ConfigurationStore;

// A header whose argument is null is left out of the response. The status is passed on unchecked,
// so the tests can also hand in -1.
MessagePtr response(int status, const char* wwwAuthenticate = nullptr, const char* retryAfter = nullptr) {
  MessagePtr r = MessagePtr::createResponse(status);
  if (wwwAuthenticate) r->setHeader("WWW-Authenticate", wwwAuthenticate);
  if (retryAfter) r->setHeader("Retry-After", retryAfter);
  return r;
}

// Records when the scheduled retries fire on the virtual clock.
class RetryTimer : public SAL::TimerHandler {
 public:
  // Reads the time through the raw clock pointer, which SetUp sets before any retry is armed.
  // TearDown cancels the timer before the clock quits.
  void onTimer(uint64_t, void*, const SAL::aString&) override { fired.push_back(clock->now()); }
  SAL::TimerManager* clock = nullptr;
  std::vector<int64_t> fired;
};

class RetryPlanTest : public ::testing::Test {
 protected:
  // The configuration store outlives a test, so both keys are removed here and again in TearDown
  // to keep one test's plan choice out of the next. The clock comes first because the stack and
  // the timer both take a pointer to it.
  void SetUp() override {
    ConfigurationStore::remove("RegRetryPlan");
    ConfigurationStore::remove("Client.PcscfDiscoveryOnFailure");
    m_clock = SAL::TimerManager::createVirtual(kStart);
    m_stack = SIPStackImpl::create(m_clock.get());
    m_configuration = ClientConfigurationObject::create();
    m_timer.attach(new RetryTimer);
    m_timer->clock = m_clock.get();
  }
  // Tears down in reverse order of use: the pending timer, then the plan that was given the stack,
  // then the stack, and the clock last. The plan is null in a test that never calls makePlan,
  // hence the check.
  void TearDown() override {
    m_clock->cancel(m_token);
    if (m_plan) m_plan->deinit();
    m_stack->quit();
    m_stack.clear();
    m_clock->quit();
    ConfigurationStore::remove("RegRetryPlan");
    ConfigurationStore::remove("Client.PcscfDiscoveryOnFailure");
  }
  void addProxies(int n) {
    for (int i = 0; i < n; ++i)
      m_stack->addProxy(SipUri(("sip:127.0.0." + std::to_string(1 + i) + ":5060").c_str()), m_stack->getTransport());
    ASSERT_EQ(m_stack->getProxyCount(m_stack->getTransport()), n);
  }
  // The plan type is chosen inside create() from the RegRetryPlan setting, so a test must store
  // that setting first. The 1800 is the delay in seconds that the default plan is expected to
  // return for a repeated authentication failure.
  void makePlan() {
    m_plan = RegRetryPlan::create();
    m_plan->init(m_stack.get(), m_configuration.get(), 1800);
  }
  // One failure; the retry is armed as the client arms it (at least 1 s)
  // and the clock is run until it fires.
  RegRetryResult fail(int state, const MessagePtr& r) {
    RegRetryResult result;
    // 77 is a marker in both fields: if the plan leaves one unwritten, the marker reaches the
    // caller's checks instead of a plausible zero.
    result.delay = 77;
    result.action = 77;
    m_plan->onRegistrationFailed(state, r, result);
    const int32_t delay = result.delay < 1 ? 1 : result.delay;
    const int64_t armedAt = m_clock->now();
    // The timer takes milliseconds while the plan answers in seconds. A delay of 30 armed at
    // kStart is due at 1700000030000; a delay of 0 is armed as 1 s, yet the returned result still
    // says 0.
    m_clock->setTimer(uint32_t(delay) * 1000, m_timer.get(), nullptr, m_token);
    m_clock->fireDueTimers(armedAt + int64_t(delay) * 1000);
    EXPECT_EQ(m_timer->fired.back(), armedAt + int64_t(delay) * 1000);
    return result;
  }

  // In milliseconds, like every time read from the virtual clock here.
  static constexpr int64_t kStart = 1700000000000LL;
  SAL::SmartPtr<SAL::TimerManager> m_clock;
  SAL::SmartPtr<SIPStack> m_stack;
  SAL::SmartPtr<ClientConfigurationObject> m_configuration;
  SAL::SmartPtr<RegRetryPlan> m_plan;
  SAL::SmartPtr<RetryTimer> m_timer;
  TimerToken m_token{"REREGISTER"};
};

// With two proxies the first failure only moves on to the other one, so the delay is 0 and the
// back-off stays at 30. The second failure has used up both: a delay is drawn from 15 to 30 and
// the back-off doubles to 60. The third starts a new round with delay 0.
TEST_F(RetryPlanTest, DefaultPlanRotatesProxiesThenBacksOff) {
  addProxies(2);
  makePlan();
  auto* plan = dynamic_cast<RegRetryDefault*>(m_plan.get());
  ASSERT_NE(plan, nullptr);
  EXPECT_EQ(plan->getRegRetryCurrent(), 30);

  RegRetryResult r = fail(100, response(503));
  EXPECT_EQ(r.action, RETRY_REGISTER);
  EXPECT_EQ(r.delay, 0);

  r = fail(100, response(503));
  EXPECT_EQ(r.action, RETRY_REGISTER);
  EXPECT_GE(r.delay, 15);
  EXPECT_LE(r.delay, 30);
  EXPECT_EQ(plan->getRegRetryCurrent(), 60);

  r = fail(100, response(503));
  EXPECT_EQ(r.action, RETRY_REGISTER);
  EXPECT_EQ(r.delay, 0);
  // The two zero-delay retries count as well, because fail() arms them at 1 s.
  EXPECT_EQ(m_timer->fired.size(), 3u);

  // Back-off doubles up to the max time and returns to the base on success.
  for (int i = 0; i < 12; ++i) fail(256, response(500));
  // From 60 the doubling runs 120, 240, 480, 960, and then 1920 is cut to 1800. Those five steps
  // fit into twelve failures even if only every other one doubles.
  EXPECT_EQ(plan->getRegRetryCurrent(), 1800);
  m_plan->onRegistrationSuccessful(response(200));
  EXPECT_EQ(plan->getRegRetryCurrent(), 30);
  fail(100, response(503));
  fail(100, response(503));
  // Two failures over two proxies complete one round, so the back-off doubles once, from 30 to 60.
  // reset() must then bring it back just as a success does.
  EXPECT_EQ(plan->getRegRetryCurrent(), 60);
  m_plan->reset();
  EXPECT_EQ(plan->getRegRetryCurrent(), 30);
}

TEST_F(RetryPlanTest, DefaultPlanActionsByStatus) {
  addProxies(1);
  m_configuration.clear();
  m_configuration = ClientConfigurationObject::create();
  ConfigurationStore::setString("OverrideOma[APPLICATION/RegRetryBaseTime]", "40");
  makePlan();
  // Removed before the base time is checked: the plan has to keep the 40 it took while makePlan
  // ran, and the override must not reach later tests.
  ConfigurationStore::remove("OverrideOma[APPLICATION/RegRetryBaseTime]");
  auto* plan = dynamic_cast<RegRetryDefault*>(m_plan.get());
  EXPECT_EQ(plan->getBaseTime(), 40);

  struct Case {
    int status;
    int state;
    int action;
  } cases[] = {
      {408, 100, RETRY_INITIAL_REGISTRATION}, {500, 100, RETRY_INITIAL_REGISTRATION},
      {504, 100, RETRY_INITIAL_REGISTRATION}, {-1, 256, RETRY_REGISTER},
      {305, 100, RETRY_REGISTER},            {486, 100, RETRY_REGISTER},
      {404, 100, RETRY_SIGN_OUT},            {404, 256, RETRY_REGISTER},
      {480, 512, RETRY_REGISTER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // Starts every case from the base back-off of 40, so no case depends on its place in the
    // table. The state matters as much as the status: 404 signs out in state 100 but retries in
    // state 256.
    m_plan->reset();
    const RegRetryResult r = fail(c.state, response(c.status));
    EXPECT_EQ(r.action, c.action);
    if (c.action == RETRY_SIGN_OUT) {
      EXPECT_EQ(r.delay, 0);
    }
    // This delay is the full back-off value and not a draw, so it can be checked exactly.
    if (c.status == 404 && c.state == 256) {
      EXPECT_EQ(r.delay, 40);  // RegRetryCurrent seconds
    }
  }
  // A lone proxy wraps at once: the drawn delay lies in [current/2, current].
  m_plan->reset();
  const RegRetryResult drawn = fail(100, response(-1));
  EXPECT_GE(drawn.delay, 20);
  EXPECT_LE(drawn.delay, 40);

  // Authentication failures: at once the first time, then the client's delay.
  RegRetryResult r = fail(100, response(401, "Digest realm=\"x\", nonce=\"n\""));
  EXPECT_EQ(r.action, RETRY_PROVISIONING);
  EXPECT_EQ(r.delay, 0);
  r = fail(100, response(403));
  EXPECT_EQ(r.action, RETRY_PROVISIONING);
  // 401 and 403 share one first-time allowance. The 401 above used it, so this 403 waits the 1800
  // s given to init(); the success that follows restores the allowance.
  EXPECT_EQ(r.delay, 1800);
  m_plan->onRegistrationSuccessful(response(200));
  r = fail(100, response(403));
  EXPECT_EQ(r.delay, 0);
}

TEST_F(RetryPlanTest, DefaultPlanRetryAfterOnlyLengthensAndDiscoveryOnFailure) {
  addProxies(1);
  makePlan();
  // The delay is drawn at random from 15 to 30, so one pass would prove little. Retry-After 120
  // lies above any draw and wins exactly, 5 lies below and is ignored, and the unparsable "soon"
  // leaves the draw as it is. The plan is called directly, so the clock stands still.
  for (int i = 0; i < 50; ++i) {
    m_plan->reset();
    RegRetryResult r;
    m_plan->onRegistrationFailed(100, response(503, nullptr, "120"), r);
    EXPECT_EQ(r.delay, 120);
    m_plan->reset();
    m_plan->onRegistrationFailed(100, response(503, nullptr, "5"), r);
    EXPECT_GE(r.delay, 15);
    m_plan->reset();
    m_plan->onRegistrationFailed(100, response(503, nullptr, "soon"), r);
    EXPECT_GE(r.delay, 15);
  }
  // An unlisted code with Retry-After during the first registration retries.
  m_plan->reset();
  // The same 404 in state 100 signs out when it carries no Retry-After.
  RegRetryResult r = fail(100, response(404, nullptr, "90"));
  EXPECT_EQ(r.action, RETRY_REGISTER);
  EXPECT_EQ(r.delay, 90);

  // Set after init(), so the plan has to look at this setting when the failure comes in. With a
  // single proxy, one 503 already means that every proxy was tried.
  ConfigurationStore::setInt("Client.PcscfDiscoveryOnFailure", 1);
  testsupport::LogCapture log("reg.plan.default");
  r = fail(100, response(503));
  EXPECT_EQ(r.action, RETRY_DNS_DISCOVERY);
  EXPECT_TRUE(log.contains("Tried all available proxies and registration still failed; re-do domain discovery"));
}

// The scheme, the parameter name and its value are matched without regard to case, and the value
// may be quoted. A stale parameter under Basic does not count.
TEST_F(RetryPlanTest, StaleNonceCountsAsServerError) {
  addProxies(2);
  struct Case {
    const char* header;
    bool stale;
  } cases[] = {
      {"Digest realm=\"a\", nonce=\"n\", stale=true", true},
      {"DIGEST realm=\"a\", STALE=\"TRUE\", nonce=\"n\"", true},
      {"Digest realm=\"a\", nonce=\"n\", stale=false", false},
      {"Basic realm=\"a\", stale=true", false},
  };
  for (const char* plan : {"", "Quellet"}) {
    ConfigurationStore::setString("RegRetryPlan", plan);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(plan) + " " + c.header);
      // A new plan for every case keeps the throttle count and the first-time authentication
      // allowance from carrying over.
      makePlan();
      testsupport::LogCapture log(*plan ? "reg.plan.qlt" : "reg.plan.default");
      RegRetryResult r;
      m_plan->onRegistrationFailed(100, response(401, c.header), r);
      EXPECT_EQ(log.contains("Received 401 with stale=true - considering this a 500 error"), c.stale);
      if (*plan) {
        // The operator plan throttles a 500 and answers a real 401 as unknown (30 s either way).
        EXPECT_EQ(r.action, RETRY_REGISTER);
        EXPECT_EQ(dynamic_cast<RegRetryQuellet*>(m_plan.get())->getThrottleCount(), c.stale ? 1 : 0);
      } else {
        // A stale 401 must end in the same action as a plain 500 in state 100, while a real one
        // asks for provisioning.
        EXPECT_EQ(r.action, c.stale ? RETRY_INITIAL_REGISTRATION : RETRY_PROVISIONING);
      }
    }
  }
}

// Consecutive 503s climb a ladder of delays: 30, 30, a draw from 61 to 75, 120, 480, 900. The last
// rung repeats, so the seventh failure waits 900 again. No proxy change comes with a zero delay,
// unlike in the default plan.
TEST_F(RetryPlanTest, OperatorPlanLadder) {
  ConfigurationStore::setString("RegRetryPlan", "Quellet");
  addProxies(2);
  makePlan();
  ASSERT_NE(dynamic_cast<RegRetryQuellet*>(m_plan.get()), nullptr);
  std::vector<int32_t> delays;
  for (int i = 0; i < 7; ++i) {
    const RegRetryResult r = fail(100, response(503));
    EXPECT_EQ(r.action, RETRY_REGISTER);
    delays.push_back(r.delay);
  }
  EXPECT_EQ(delays[0], 30);
  EXPECT_EQ(delays[1], 30);
  EXPECT_GE(delays[2], 61);
  EXPECT_LE(delays[2], 75);
  EXPECT_EQ(delays[3], 120);
  EXPECT_EQ(delays[4], 480);
  EXPECT_EQ(delays[5], 900);
  EXPECT_EQ(delays[6], 900);
  EXPECT_EQ(m_timer->fired.size(), 7u);

  // Retry-After replaces the rung's delay for the listed statuses only.
  m_plan->onRegistrationSuccessful(response(200));
  // A success puts the ladder back at its start, and four failures then make the next one the
  // fifth rung, worth 480 s. A 503 with Retry-After 10 gets 10, so this plan accepts a shorter
  // wait; a 502 with the same header keeps 480.
  for (int i = 0; i < 4; ++i) fail(100, response(500));
  RegRetryResult r;
  m_plan->onRegistrationFailed(100, response(503, nullptr, "10"), r);
  EXPECT_EQ(r.delay, 10);
  m_plan->onRegistrationSuccessful(response(200));
  for (int i = 0; i < 4; ++i) fail(100, response(500));
  m_plan->onRegistrationFailed(100, response(502, nullptr, "10"), r);
  EXPECT_EQ(r.delay, 480);
}

TEST_F(RetryPlanTest, OperatorPlanAbortsOnRepeated400AndUnknownCodes) {
  ConfigurationStore::setString("RegRetryPlan", "Quellet");
  addProxies(2);
  makePlan();
  RegRetryResult r = fail(100, response(400));
  EXPECT_EQ(r.action, RETRY_REGISTER);
  r = fail(100, response(402));
  // The 402 is counted together with the 400 before it, so two in a row sign out even though the
  // codes differ.
  EXPECT_EQ(r.action, RETRY_SIGN_OUT);
  EXPECT_EQ(r.delay, 0);

  m_plan->onRegistrationSuccessful(response(200));
  fail(100, response(400));
  fail(100, response(500));
  // The 500 in between breaks the run, so this 400 counts as a first one again and is retried.
  r = fail(100, response(400));
  EXPECT_EQ(r.action, RETRY_REGISTER);

  testsupport::LogCapture log("reg.plan.qlt");
  // Six of these in a row each wait 30 s, so they do not climb the ladder; a third 503 in a row
  // would already wait at least 61 s.
  for (int status : {302, 408, 409, 501, 599, 605}) {
    SCOPED_TRACE(status);
    r = fail(256, response(status));
    EXPECT_EQ(r.action, RETRY_REGISTER);
    EXPECT_EQ(r.delay, 30);
  }
  EXPECT_TRUE(log.contains("Unknown/unhandled error 409 - retrying in 30 seconds"));
}

TEST_F(RetryPlanTest, OperatorPlanFallsBackToImsiIdentity) {
  ConfigurationStore::setString("RegRetryPlan", "Quellet");
  addProxies(2);
  m_stack->setDefaultIdentityUri(SipUri("sip:alice@test.local"));
  // The default URI and an identity with that same URI are both set, so the stack can resolve a
  // default identity for the plan to examine.
  m_stack->addIdentity(m_stack->createIdentity(SipUri("sip:alice@test.local")));
  makePlan();
  RegRetryResult r = fail(100, response(403));
  EXPECT_EQ(r.action, RETRY_REGISTER);
  EXPECT_EQ(r.delay, 30);
  // 403 and 404 share one count: the first failure retries with the same identity, the second asks
  // for the fallback.
  r = fail(100, response(404));
  EXPECT_EQ(r.action, RETRY_WITH_FALLBACK_IDENTITY);
  EXPECT_EQ(r.delay, 30);

  // Already on the IMSI-derived identity: the same count signs out.
  const char* imsiUri = "sip:001010000000001@ims.mnc001.mcc001.3gppnetwork.org";
  m_stack->clearIdentities();
  // The URI has the 3GPP form derived from an IMSI: MCC 001, then the two-digit MNC 01 padded to
  // 001.
  m_stack->setDefaultIdentityUri(SipUri(imsiUri));
  m_stack->addIdentity(m_stack->createIdentity(SipUri(imsiUri)));
  ASSERT_TRUE(m_stack->getDefaultIdentity());
  testsupport::LogCapture log("reg.plan.qlt");
  fail(100, response(403));
  r = fail(100, response(403));
  EXPECT_EQ(r.action, RETRY_SIGN_OUT);
  // This sign-out keeps the 30 s delay, whereas the one after repeated 400-type failures comes
  // with 0.
  EXPECT_EQ(r.delay, 30);
  EXPECT_TRUE(log.contains("Failed to register with IMSI identity. Aborting"));
}

// The plan name is matched exactly: another case or a trailing blank selects the default plan. The
// pointer from create() is a temporary that lives to the end of the statement, so the cast result
// is only compared with null and not kept.
TEST_F(RetryPlanTest, ChoiceAndUninitialisedPlans) {
  for (const char* value : {"quellet", "QUELLET", "Quellet ", "Default"}) {
    ConfigurationStore::setString("RegRetryPlan", value);
    EXPECT_NE(dynamic_cast<RegRetryDefault*>(RegRetryPlan::create().get()), nullptr) << value;
  }
  ConfigurationStore::setString("RegRetryPlan", "Quellet");
  EXPECT_NE(dynamic_cast<RegRetryQuellet*>(RegRetryPlan::create().get()), nullptr);

  for (const char* value : {"", "Quellet"}) {
    ConfigurationStore::setString("RegRetryPlan", value);
    SAL::SmartPtr<RegRetryPlan> plan = RegRetryPlan::create();
    testsupport::LogCapture log(*value ? "reg.plan.qlt" : "reg.plan.default");
    RegRetryResult r;
    // A non-zero start value shows that an uninitialised plan really writes the delay as 0.
    r.delay = 5;
    plan->onRegistrationFailed(100, response(503), r);
    EXPECT_EQ(r.action, RETRY_SIGN_OUT);
    EXPECT_EQ(r.delay, 0);
    EXPECT_TRUE(log.contains("Object not initialized"));
    plan->init(m_stack.get(), m_configuration.get(), 1800);
    // After deinit() the plan must answer like one that was never initialised, so a late failure
    // report ends in a sign-out.
    plan->deinit();
    plan->onRegistrationFailed(100, response(503), r);
    EXPECT_EQ(r.action, RETRY_SIGN_OUT);
  }
  EXPECT_STREQ(retryActionToString(RETRY_WITH_FALLBACK_IDENTITY), "RETRY_WITH_FALLBACK_IDENTITY");
  EXPECT_STREQ(retryActionToString(RETRY_DO_NOTHING), "RETRY_DO_NOTHING");
  // Values outside the known actions, above or below, yield a fixed text and not a null pointer.
  EXPECT_STREQ(retryActionToString(8), "Unknown");
  EXPECT_STREQ(retryActionToString(-1), "Unknown");
}

}  // namespace
