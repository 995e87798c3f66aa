// The client's answers to REGISTER outcomes, fed straight into its
// registration-listener face: the states it moves to, what its handler and
// listeners hear, and the "REREGISTER" retry it arms on a virtual clock with
// the action and delay its retry plan chose.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Enablers/Client/impl/ClientProvisioningImpl.h"
#include "Enablers/Client/impl/RegRetryPlan.h"
#include "Enablers/Client/impl/SIPClientImpl.h"
#include "SAL/OS/Device.h"
#include "SAL/OS/TimerManager.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/UA/MediaSessions/MediaSessionTracker.h"
#include "SIP/Stack/SIPStackIdentity.h"
#include "support/LogCapture.h"

using SAL::aString;
using SAL::ConfigurationStore;
using namespace SIP;

namespace {

// Start of the virtual clock in milliseconds. Time moves on only when a test calls
// fireDueTimers(), so delays can be checked exactly and no test sleeps through them.
constexpr int64_t kStart = 1700000000000LL;
const char* const kImsi = "001010123456789";
// The address expected for kImsi with the code "00101" that SetUp() stores: the first three digits
// give mcc001, and the remaining "01" is padded to three digits, mnc001.
const char* const kImsiUri = "sip:001010123456789@ims.mnc001.mcc001.3gppnetwork.org";

using Journal = std::vector<std::string>;

// Turns each callback of interest into one line of text. The listener writes to the same journal,
// so comparing whole journals checks the order between the two as well as the content.
class RecordingHandler : public ClientHandler {
 public:
  // The journal is held by reference and belongs to the fixture, so it must outlive every recorder
  // the client can still call.
  explicit RecordingHandler(Journal& journal) : m_journal(journal) {}
  void onClientStateChange(int32_t oldState, int32_t newState) override {
    m_journal.push_back("state " + std::to_string(oldState) + "->" + std::to_string(newState));
  }
  void onSignInFailed(int32_t state, int32_t reason, const SimpleMessage& response) override {
    std::string entry = "signInFailed " + std::to_string(state) + " " + std::to_string(reason);
    // The Warning text is added only when the response has that header. "signInFailed 0 65"
    // therefore matches only a response without one, because entries are compared in full.
    if (response.hasHeader("Warning")) entry += std::string(" ") + response.getHeader("Warning").c_str();
    m_journal.push_back(entry);
  }
  void onSignInTimingOut(int32_t state, int32_t activity) override {
    m_journal.push_back("timingOut " + std::to_string(state) + " " + std::to_string(activity));
  }
  void onRegistrationSuccessful(int32_t expires, int32_t reserved) override {
    m_journal.push_back("handler registered " + std::to_string(expires) + " " + std::to_string(reserved));
  }
  void onRegistrationBindings(SAL::Array<RegistrationBinding>& bindings) override {
    m_journal.push_back("handler bindings " + std::to_string(bindings.size()));
  }
  void onRegistrationFailed() override { m_journal.push_back("handler registrationFailed"); }
  bool onAutoconfigMessage(const aString&, const aString&, uint32_t) override { return true; }
  int32_t ensureNetworkAccess(const aString&, int32_t) override { return 1; }

 private:
  Journal& m_journal;
};

// The second observer, registered through addHandler(). Its entries start with "listener" where
// the handler's start with "handler", which shows who was told first.
class RecordingListener : public ClientStateListener {
 public:
  explicit RecordingListener(Journal& journal) : m_journal(journal) {}
  // Left out of the journal on purpose for the comparisons: the handler already writes the "state"
  // line, so each transition shows up once.
  void onClientStateChange(int32_t, int32_t) override {}
  void onRegistrationSuccessful(int32_t expires, int32_t reserved) override {
    m_journal.push_back("listener registered " + std::to_string(expires) + " " + std::to_string(reserved));
  }
  void onRegistrationBindings(SAL::Array<RegistrationBinding>& bindings) override {
    m_journal.push_back("listener bindings " + std::to_string(bindings.size()));
  }
  void onRegistrationFailed() override { m_journal.push_back("listener registrationFailed"); }

 private:
  Journal& m_journal;
};

// A provisioning object that can provision again; records what the client asks.
Journal* g_provisioningJournal = nullptr;
// Answers 1 to canReprovision(), so a credentials failure leads to a new validation instead of a
// sign-out. The notes show which request the client made, and validate() returns 0 at once without
// doing any work.
class ReprovisioningFake : public ClientProvisioningImpl {
 public:
  int32_t canReprovision() override { return 1; }
  void onCredentialsFailed() override { note("credentialsFailed"); }
  void expireCurrentDocument() override { note("expireDocument"); }
  void onEuaAccepted() override { note("euaAccepted"); }
  void onEuaRejected() override { note("euaRejected"); }
  int32_t validate() override { return 0; }

  // Has the shape the factory registry takes, a function without arguments. That is why the fake
  // reaches its journal through a global pointer and not through its constructor.
  static SAL::SmartPtr<Provisioning> make() {
    SAL::SmartPtr<Provisioning> made;
    made.attach(new ReprovisioningFake);
    return made;
  }

 private:
  // Notes are dropped while no fixture is active, since the pointer is null outside SetUp() and
  // TearDown().
  static void note(const char* what) {
    if (g_provisioningJournal) g_provisioningJournal->push_back(what);
  }
};

// Builds an answer with at most one header. A header name needs a value with it, as only the name
// is tested for null. The status may be -1, which the client reads as no response.
MessagePtr response(int status, const char* header = nullptr, const char* value = nullptr) {
  MessagePtr r = MessagePtr::createResponse(status);
  if (header) r->setHeader(header, value);
  return r;
}

// Drives one client through its registration callbacks without a registrar. Each test calls make()
// for a client in a chosen state, feeds it an outcome through failed() or succeeded(), then checks
// the state, the journals, the captured log and the timers on the virtual clock.
class RegistrationOutcomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The configuration is shared by the whole process, so keys set by an earlier test would
    // otherwise pick another retry plan or provisioning object here.
    ConfigurationStore::clear();
    RcseStack::StoreIMSI(kImsi);
    RcseStack::StoreMccMnc("00101");
    timers = SAL::TimerManager::createVirtual(kStart);
    g_provisioningJournal = &provisioningJournal;
    // Registering alone changes nothing for most tests. The fake is used once a test sets the
    // integer key of the same name to 1 before calling make().
    ClientProvisioningImpl::registerFactory("Test.ReprovisioningFake", &ReprovisioningFake::make);
  }
  // The order matters: the client quits while its handler, listener and timer manager still exist,
  // and only then are those released. The global journal pointer goes last, so a note made during
  // the shutdown still has somewhere to go.
  void TearDown() override {
    if (client) {
      client->quit();
      client.clear();
    }
    handler.clear();
    listener.clear();
    timers->quit();
    MediaSessionTrackerImpl::releaseInstance();
    ConfigurationStore::clear();
    RcseStack::Reset();
    g_provisioningJournal = nullptr;
  }

  // The client with a recording handler and listener and the identity
  // sip:alice@test.local, in the given state.
  void make(int32_t state = CLIENT_REGISTERING) {
    // Tests that loop over a table call make() once per row. The previous client must quit before
    // its recorders are replaced below, as it was handed plain pointers to them.
    if (client) {
      client->quit();
      client.clear();
    }
    client = SIPClientImpl::create(kImsi, timers.get());
    handler.attach(new RecordingHandler(journal));
    listener.attach(new RecordingListener(journal));
    client->setClientHandler(handler.get(), 0);
    client->addHandler(listener.get());
    // The identity is kept in the fixture so that tests can check later whether the client still
    // uses the very same object.
    identity = client->getStack()->createIdentity(Uri("sip:alice@test.local"));
    client->setIdentity(identity);
    // Puts the client straight into the state under test, with no sign-in before it. The "state"
    // entry this may cause is removed by the clear() that follows. Only the client's journal is
    // cleared, not the provisioning one.
    client->setState(state);
    journal.clear();
  }
  // Gives access to the listener callbacks and internals that the SIPClient interface does not
  // offer. The cast holds because make() builds the client with SIPClientImpl::create().
  SIPClientImpl& impl() { return *static_cast<SIPClientImpl*>(client.get()); }
  // Adds n loopback proxies with consecutive host numbers. The count steers the default plan:
  // while a proxy is still untried it retries at once, and when all have been tried it waits.
  void addProxies(int n) {
    SAL::SmartPtr<SIPStack> stack = client->getStack();
    for (int i = 0; i < n; ++i)
      stack->addProxy(SipUri(("sip:127.0.0." + std::to_string(1 + i) + ":5060").c_str()), stack->getTransport());
  }
  // Returns what the client answered. False means that it gave up, was already unregistering, or
  // ignored the result. True does not prove that a retry is armed, since a failure in an
  // unexpected state also returns true.
  bool failed(int status, const char* header = nullptr, const char* value = nullptr) {
    MessagePtr r = response(status, header, value);
    return impl().onRegistrationFailed(r);
  }
  // The default argument is evaluated at each call, so every success without an explicit message
  // carries a new 200 response.
  void succeeded(int expires, MessagePtr r = response(200)) { impl().onRegistrationSuccessful(r, expires); }
  // Moves the clock forward by ms from where it stands now, so successive calls add up: fire(4)
  // and then fire(1) reach 5 ms.
  void fire(int64_t ms) { timers->fireDueTimers(timers->now() + ms); }
  bool armed(const char* timer) { return impl().isTimerArmed(timer); }

  // The delay and action of the last "RegRetryResult" line.
  struct Result {
    // A delay no test expects. With no result line in the log the delay stays -99 and the action
    // empty, so the range and action checks fail instead of passing by accident.
    int delay = -99;
    std::string action;
  };
  // Later matches overwrite earlier ones, so the last line wins. A test that feeds several
  // failures resets the capture between them, or a failure that logs no result would show the
  // previous one.
  Result lastResult(testsupport::LogCapture& capture) {
    Result result;
    static const std::regex pattern("RegRetryResult delay=(-?[0-9]+) action=([A-Z_]+)");
    for (const auto& line : capture->lines()) {
      std::smatch m;
      if (std::regex_search(line.second, m, pattern)) {
        result.delay = std::stoi(m[1].str());
        result.action = m[2].str();
      }
    }
    return result;
  }
  // Runs the clock a second at a time until "REREGISTER" fires: the whole
  // seconds it took, -1 when it was not armed or did not fire in time. The
  // action it carried is the last "action=" line of the timer.
  int secondsUntilReRegister(testsupport::LogCapture& capture, std::string& action, int limit = 2000) {
    // Must be tested before the clock moves, so that "not armed" gives -1 and is not mistaken for
    // a timer that fired after 0 seconds.
    if (!armed("REREGISTER")) return -1;
    // This wipes the log, so lastResult() has to be read before calling this method.
    capture->reset();
    int seconds = 0;
    // Fires what is already due without moving the clock. A retry with no delay left is then
    // counted as 0 seconds, not 1.
    timers->fireDueTimers(timers->now());
    // A retry armed for 30 seconds survives 29 steps and fires in the 30th, so the result is 30.
    // The limit ends the loop for a timer that never fires.
    while (armed("REREGISTER") && seconds < limit) {
      fire(1000);
      ++seconds;
    }
    if (armed("REREGISTER")) return -1;
    static const std::regex pattern("onReRegisterTimer\\(\\): action=([A-Z_]+)");
    for (const auto& line : capture->lines()) {
      std::smatch m;
      // The string is written only when the timer logged an action. Otherwise the caller's earlier
      // value stays in it.
      if (std::regex_search(line.second, m, pattern)) action = m[1].str();
    }
    return seconds;
  }
  // Looks for a whole entry anywhere in the journal. Tests use it where other entries may surround
  // the one they care about, and compare the full Journal where order matters.
  bool journalHas(const std::string& entry) {
    for (const std::string& e : journal)
      if (e == entry) return true;
    return false;
  }

  // Declared first, so it is destroyed last of the members, after the client that was given a
  // plain pointer to it.
  SAL::SmartPtr<SAL::TimerManager> timers;
  SAL::SmartPtr<SIPClient> client;
  SAL::SmartPtr<RecordingHandler> handler;
  SAL::SmartPtr<RecordingListener> listener;
  SAL::SmartPtr<SIPStackIdentity> identity;
  // Declared after the client and the recorders, so it is destroyed before them. TearDown() must
  // therefore quit the client first, or a late callback would write to a dead vector.
  Journal journal;
  Journal provisioningJournal;
};

// ---------------------------------------------------------------- success

TEST_F(RegistrationOutcomeTest, SuccessRegistersTellsListenersThenHandlerAndResetsThePlan) {
  make();
  addProxies(1);
  testsupport::LogCapture capture("sip.ua.client", SAL::LOG_ALL);
  // Two failures grow the default plan's back-off.
  EXPECT_TRUE(failed(503));
  EXPECT_TRUE(failed(503));
  // The cast also checks which plan the client chose. The pointer is borrowed from the client and
  // is good only until the next make().
  auto* plan = dynamic_cast<RegRetryDefault*>(impl().getRetryPlan().get());
  ASSERT_NE(nullptr, plan);
  // With a single proxy each failure has tried every address, so each one doubles the back-off: 30
  // to 60, then 60 to 120.
  EXPECT_EQ(120, plan->getRegRetryCurrent());
  EXPECT_TRUE(armed("REREGISTER"));
  // Drops the slow sign-in entries caused by the failures, so that the next comparison sees the
  // success alone.
  journal.clear();

  MessagePtr ok = response(200);
  succeeded(3600, ok);
  EXPECT_EQ(CLIENT_REGISTERED, client->getState());
  // Observers hear of the registration before the state changes: at the time of both "registered"
  // calls the client is still in state 100, and the move to 256 comes last.
  EXPECT_EQ((Journal{"listener registered 3600 0", "handler registered 3600 0", "state 100->256"}), journal);
  EXPECT_TRUE(capture.contains("sip:alice@test.local expires=3600"));
  EXPECT_TRUE(capture.contains("Registration successful"));
  EXPECT_FALSE(armed("REREGISTER"));
  // Compares the pointers, not the content: the client keeps the response object that signed it
  // in.
  EXPECT_EQ(ok.get(), client->getMessage().get());
  // The success puts the back-off from 120 back to its first step, so a later failure does not
  // start with a long wait.
  EXPECT_EQ(30, plan->getRegRetryCurrent());
  // The formatter learnt the home domain.
  EXPECT_EQ(aString("sip:<formatted-digits>@test.local"), client->getUriFormatter()->getTemplate());

  // A later success while registered does not replace the sign-in response.
  succeeded(3600);
  EXPECT_EQ(ok.get(), client->getMessage().get());
  EXPECT_EQ(CLIENT_REGISTERED, client->getState());
}

// Runs one success per starting state. The rows show that the outcome depends on the state and on
// whether expires is zero, not on the 200 status alone.
TEST_F(RegistrationOutcomeTest, SuccessByState) {
  testsupport::LogCapture capture("sip.ua.client", SAL::LOG_ALL);
  const struct {
    int32_t state;
    int expires;
    int32_t after;
    bool reRegisterIn10s;
    const char* line;
  } cases[] = {
      {CLIENT_REGISTERING, 600, CLIENT_REGISTERED, false, "Registration successful"},
      {CLIENT_REGISTERING_LOCATING_NETWORK, 600, CLIENT_REGISTERED, false, "Registration successful"},
      {CLIENT_RECONNECTING, 600, CLIENT_REGISTERED, false, "Registration successful"},
      {CLIENT_REPROVISIONING, 600, CLIENT_REPROVISIONING, false, "Wrong state 1024"},
      // A zero expiry is a failure: registered states go to Reconnecting.
      {CLIENT_REGISTERED, 0, CLIENT_RECONNECTING, true,
       "Got expires=0, considering this a failed registration and retrying"},
      {CLIENT_RECONNECTING, 0, CLIENT_RECONNECTING, true, "Got expires=0"},
      {CLIENT_REGISTERING, 0, CLIENT_REGISTERING, true, "Got expires=0"},
      // Below Registering a success ends a de-registration.
      {CLIENT_UNREGISTERING, 0, CLIENT_UNREGISTERED, false, "De-registration successful"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.state) + " expires " + std::to_string(c.expires));
    make();
    auto* plan = dynamic_cast<RegRetryDefault*>(impl().getRetryPlan().get());
    ASSERT_NE(nullptr, plan);
    // The unregistering row skips the failure and so keeps a back-off of 30. All others start at
    // 60, which makes a reset to 30 visible.
    if (c.state != CLIENT_UNREGISTERING) {
      failed(503);  // no proxies: the back-off doubles at once
      ASSERT_EQ(60, plan->getRegRetryCurrent());
    }
    // Set only after the failure, which had to be handled in Registering to grow the back-off and
    // arm a retry.
    client->setState(c.state);
    capture.reset();
    succeeded(c.expires);
    EXPECT_EQ(c.after, client->getState());
    EXPECT_TRUE(capture.contains(c.line)) << capture.all();
    // The plan hears only of real registrations.
    EXPECT_EQ(c.after == CLIENT_REGISTERED ? 30 : c.state == CLIENT_UNREGISTERING ? 30 : 60,
              plan->getRegRetryCurrent());
    if (c.reRegisterIn10s) {
      // The retry armed by the earlier failure would need at least 15 seconds, so firing after
      // exactly 10 shows that the zero expiry armed its own.
      std::string action;
      EXPECT_EQ(10, secondsUntilReRegister(capture, action));
      EXPECT_EQ("RETRY_REGISTER", action);
    } else {
      // For the rows that began with a failure this also shows that the pending retry was
      // cancelled, even for the success that arrived in the wrong state.
      EXPECT_FALSE(armed("REREGISTER"));
    }
  }
}

// Here a zero expiry is not a failure, unlike in the other registering states, since it answers
// the removal of bindings. The client goes on to Registering and sends its own REGISTER at once,
// without a timer.
TEST_F(RegistrationOutcomeTest, SuccessWhileRemovingOtherBindingsRegistersTheOwnBinding) {
  make(CLIENT_REGISTERING_REMOVING_BINDINGS);
  testsupport::LogCapture capture("sip.ua.client", SAL::LOG_ALL);
  succeeded(0);
  EXPECT_EQ(CLIENT_REGISTERING, client->getState());
  EXPECT_TRUE(capture.contains("SIP::SIPClientImpl::sendRegisterRequest(): ")) << capture.all();
  EXPECT_FALSE(armed("REREGISTER"));

  // A failure of the unbinding registers all the same.
  client->setState(CLIENT_REGISTERING_REMOVING_BINDINGS);
  // Clears the first sendRegisterRequest() line, so that the one found below must come from the
  // failure.
  capture.reset();
  EXPECT_TRUE(failed(500));
  EXPECT_EQ(CLIENT_REGISTERING, client->getState());
  EXPECT_TRUE(capture.contains("Registration failed: [500 Server Internal Error]")) << capture.all();
  EXPECT_TRUE(capture.contains("SIP::SIPClientImpl::sendRegisterRequest(): "));
  // The retry plan is not consulted at all: a failed removal must not delay or stop the client's
  // own registration.
  EXPECT_FALSE(capture.contains("RegRetryResult"));
}

// A failure noted before the sign-out is held back until the de-registration has finished, and the
// handler hears of it only after the move to Unregistered.
TEST_F(RegistrationOutcomeTest, DeRegistrationAfterACertificateMismatchReportsTheKeptFailure) {
  make(CLIENT_UNREGISTERING);
  MessagePtr kept = response(-1, "Warning", "399 pcscf \"certificate name mismatch\"");
  impl().recordSignInFailure(REASON_REGISTER_SSL_CERT_MISMATCH, kept.get());
  testsupport::LogCapture capture("sip.ua.client", SAL::LOG_INFO);
  // This 200 has no Warning header. The warning text in the journal can therefore come only from
  // the kept message, which shows that the handler gets that one and not the latest response.
  succeeded(0, response(200));
  EXPECT_EQ(CLIENT_UNREGISTERED, client->getState());
  // The reason is logged in hexadecimal and journalled in decimal: 0x44 is the 68 in the entry
  // below.
  EXPECT_TRUE(capture.contains("Calling onSignInFailed with reason=0x44"));
  EXPECT_EQ((Journal{"listener registered 0 0", "handler registered 0 0", "state 50->0",
                     "signInFailed 0 68 399 pcscf \"certificate name mismatch\""}),
            journal);
  // Reported once: the phone side signing out again once Unregistered (as it
  // does when it stops) hears nothing more.
  journal.clear();
  // The pending failure is cleared once reported, so a second sign-out leaves the journal empty.
  client->SignOut();
  EXPECT_EQ(Journal{}, journal);

  // Without a pending failure a de-registration reports nothing more.
  make(CLIENT_UNREGISTERING);
  succeeded(0);
  EXPECT_EQ((Journal{"listener registered 0 0", "handler registered 0 0", "state 50->0"}), journal);
}

TEST_F(RegistrationOutcomeTest, BindingsGoToListenersThenHandler) {
  make(CLIENT_REGISTERED);
  testsupport::LogCapture capture("sip.ua.client", SAL::LOG_INFO);
  SAL::Array<RegistrationBinding> bindings;
  bindings.add(RegistrationBinding());
  bindings.add(RegistrationBinding());
  impl().onRegistrationBindings(bindings);
  EXPECT_EQ((Journal{"listener bindings 2", "handler bindings 2"}), journal);
  EXPECT_TRUE(capture.contains("onRegistrationBindings(): 2 contacts"));
}

// A refresh completes a registration from Reconnecting or Registering and leaves Registered as it
// is. It must not pull the client out of Re-provisioning or Unregistered.
TEST_F(RegistrationOutcomeTest, RefreshedAndUpdated) {
  testsupport::LogCapture capture("sip.ua.client", SAL::LOG_INFO);
  const struct {
    int32_t state;
    int32_t after;
  } cases[] = {{CLIENT_RECONNECTING, CLIENT_REGISTERED},
               {CLIENT_REGISTERING, CLIENT_REGISTERED},
               {CLIENT_REGISTERED, CLIENT_REGISTERED},
               {CLIENT_REPROVISIONING, CLIENT_REPROVISIONING},
               {CLIENT_UNREGISTERED, CLIENT_UNREGISTERED}};
  // One client serves all rows, because setState() gives each of them its starting point.
  make();
  for (const auto& c : cases) {
    client->setState(c.state);
    MessagePtr r = response(200);
    capture.reset();
    impl().onRegistrationRefreshed(r, 600);
    EXPECT_EQ(c.after, client->getState()) << c.state;
    EXPECT_TRUE(capture.contains("SIP::SIPClientImpl::onRegistrationRefreshed"));
  }
  capture.reset();
  journal.clear();
  // The update callback is only logged here: neither the handler nor the listener hears anything.
  impl().onRegistrationUpdated();
  EXPECT_TRUE(capture.contains("SIP::SIPClientImpl::onRegistrationUpdated"));
  EXPECT_TRUE(journal.empty());
}

// A refresh that timed out leaves the registration's refreshing mark, so the
// REGISTER that recovers the binding is reported as a refresh: the retry
// plan hears of that success too and starts again from its first step.
TEST_F(RegistrationOutcomeTest, RecoveryReportedAsARefreshResetsThePlan) {
  for (const char* planName : {"", "Quellet"}) {
    SCOPED_TRACE(*planName ? planName : "default");
    // Set before make(), as in the other tests that change the plan, so that the new client picks
    // it up.
    ConfigurationStore::setString("RegRetryPlan", planName);
    make(CLIENT_REGISTERED);
    // Needed for the retry plan to be asked: without a local address a missing response only makes
    // the client wait for a connection event, and the back-off would not grow.
    ASSERT_TRUE(client->getStack()->initializeTransport(0, 5, 0, 0));
    addProxies(1);
    testsupport::LogCapture capture("sip.ua.client", SAL::LOG_ALL);
    MessagePtr timeout;  // the refresh was not answered
    EXPECT_TRUE(impl().onRegistrationFailed(timeout));
    EXPECT_EQ(CLIENT_RECONNECTING, client->getState());
    EXPECT_EQ("RETRY_REGISTER", lastResult(capture).action);
    auto* defaultPlan = dynamic_cast<RegRetryDefault*>(impl().getRetryPlan().get());
    auto* operatorPlan = dynamic_cast<RegRetryQuellet*>(impl().getRetryPlan().get());
    // The name decides which of the two casts must succeed. The checks below are guarded by the
    // pointers, so each pass tests only the plan it runs with.
    ASSERT_TRUE(*planName ? operatorPlan != nullptr : defaultPlan != nullptr);
    // One proxy and one failure: the default back-off goes from 30 to 60, while the operator plan
    // counts one throttled attempt. The refresh below must bring them back to 30 and 0.
    if (defaultPlan) EXPECT_EQ(60, defaultPlan->getRegRetryCurrent());
    if (operatorPlan) EXPECT_EQ(1, operatorPlan->getThrottleCount());

    MessagePtr ok = response(200);
    impl().onRegistrationRefreshed(ok, 600);
    EXPECT_EQ(CLIENT_REGISTERED, client->getState());
    if (defaultPlan) EXPECT_EQ(30, defaultPlan->getRegRetryCurrent());
    if (operatorPlan) EXPECT_EQ(0, operatorPlan->getThrottleCount());
  }
}

// ---------------------------------------------------------------- the identity filter

TEST_F(RegistrationOutcomeTest, ResultsOfAnotherIdentityAreIgnored) {
  // Answers can arrive late for an identity the client no longer uses. They must change nothing:
  // no retry, no state change and no callback.
  make();
  SAL::SmartPtr<SIPStackIdentity> other;
  other.attach(new SIPStackIdentityImpl(Uri("sip:bob@test.local")));
  MessagePtr stale = response(503);
  stale->setIdentity(other);
  // False here means ignored, not given up: the client is still in Registering afterwards.
  EXPECT_FALSE(impl().onRegistrationFailed(stale));
  EXPECT_FALSE(armed("REREGISTER"));
  MessagePtr staleOk = response(200);
  staleOk->setIdentity(other);
  impl().onRegistrationSuccessful(staleOk, 3600);
  EXPECT_EQ(CLIENT_REGISTERING, client->getState());
  EXPECT_TRUE(journal.empty());

  // Another object with the same URI is the same identity.
  SAL::SmartPtr<SIPStackIdentity> twin;
  twin.attach(new SIPStackIdentityImpl(Uri("sip:alice@test.local")));
  MessagePtr fresh = response(503);
  fresh->setIdentity(twin);
  EXPECT_TRUE(impl().onRegistrationFailed(fresh));
  EXPECT_TRUE(armed("REREGISTER"));
  MessagePtr ok = response(200);
  // The fixture's own identity object must be accepted just like the twin that only shares its
  // URI.
  ok->setIdentity(identity);
  impl().onRegistrationSuccessful(ok, 3600);
  EXPECT_EQ(CLIENT_REGISTERED, client->getState());
}

// ---------------------------------------------------------------- failure by state

TEST_F(RegistrationOutcomeTest, FailureWhileUnregisteringEndsUnregisteredShortlyAfter) {
  // A failed de-registration still has to end in Unregistered, but the move is made by the
  // "SET_STATE" timer and not inside the callback.
  make(CLIENT_UNREGISTERING);
  testsupport::LogCapture capture("sip.ua.client", SAL::LOG_WARN);
  EXPECT_FALSE(failed(503));
  EXPECT_TRUE(capture.contains("Deferred transition to STATE_UNREGISTERED"));
  EXPECT_FALSE(capture.contains("Registration failed"));
  EXPECT_TRUE(armed("SET_STATE"));
  EXPECT_FALSE(armed("REREGISTER"));
  // Checks the edge of the delay: after 4 ms the client is still unregistering, and 1 ms later, at
  // 5 ms in all, it has changed.
  fire(4);
  EXPECT_EQ(CLIENT_UNREGISTERING, client->getState());
  fire(1);
  EXPECT_EQ(CLIENT_UNREGISTERED, client->getState());
}

// These states have no reaction to a failed REGISTER. Locating the network is the one to note: a
// success in that state does register the client, while a failure only leaves a log line.
TEST_F(RegistrationOutcomeTest, FailureInAnUnexpectedStateIsOnlyLogged) {
  testsupport::LogCapture capture("sip.ua.client", SAL::LOG_WARN);
  for (int32_t state : {CLIENT_UNREGISTERED, CLIENT_UNREGISTERING_WAIT_ENABLERS, CLIENT_REGISTERING_VERIFYING,
                        CLIENT_REGISTERING_LOCATING_NETWORK}) {
    make(state);
    capture.reset();
    EXPECT_TRUE(failed(503));
    EXPECT_TRUE(capture.contains("Not handled in state " + std::to_string(state)));
    EXPECT_EQ(state, client->getState());
    EXPECT_FALSE(armed("REREGISTER"));
    EXPECT_FALSE(armed("SET_STATE"));
    EXPECT_TRUE(journal.empty());
  }
}

// ---------------------------------------------------------------- the retry plans, client side

TEST_F(RegistrationOutcomeTest, DefaultPlanThree503sWithTwoProxies) {
  // Follows the default plan through one full round of two proxies and into the next: retry at
  // once, wait, then retry at once again.
  make();
  addProxies(2);
  auto* plan = dynamic_cast<RegRetryDefault*>(impl().getRetryPlan().get());
  ASSERT_NE(nullptr, plan);
  testsupport::LogCapture capture("sip.ua.client", SAL::LOG_ALL);
  std::string action;

  EXPECT_TRUE(failed(503));
  EXPECT_TRUE(capture.contains("Registration failed: [503 Service Unavailable]"));
  Result r = lastResult(capture);
  // The second proxy has not been tried yet, so there is no reason to wait.
  EXPECT_EQ(0, r.delay);
  EXPECT_EQ("RETRY_REGISTER", r.action);
  EXPECT_EQ(CLIENT_REGISTERING, client->getState());
  // The first failed attempt during sign-in already tells the handler that signing in is slow,
  // with the current state 100.
  EXPECT_EQ((Journal{"timingOut 100 1"}), journal);
  const int first = secondsUntilReRegister(capture, action);
  EXPECT_TRUE(first == 0 || first == 1) << first;  // a delay of 0 arms the shortest retry
  EXPECT_EQ("RETRY_REGISTER", action);

  capture.reset();
  EXPECT_TRUE(failed(503));
  r = lastResult(capture);
  EXPECT_EQ("RETRY_REGISTER", r.action);
  // Both proxies have now failed. The wait is picked between half and all of the current back-off
  // of 30, and the back-off then doubles to 60 for the next round.
  EXPECT_GE(r.delay, 15);
  EXPECT_LE(r.delay, 30);
  EXPECT_EQ(60, plan->getRegRetryCurrent());
  // The plan only proposes a delay. Counting the seconds checks that the client armed its timer
  // with that same value.
  EXPECT_EQ(r.delay, secondsUntilReRegister(capture, action));
  EXPECT_EQ("RETRY_REGISTER", action);

  capture.reset();
  EXPECT_TRUE(failed(503));
  r = lastResult(capture);
  // A new round over the proxies has begun, so the grown back-off of 60 is not used yet.
  EXPECT_EQ(0, r.delay);
  EXPECT_EQ("RETRY_REGISTER", r.action);
  const int third = secondsUntilReRegister(capture, action);
  EXPECT_TRUE(third == 0 || third == 1) << third;
  EXPECT_EQ(CLIENT_REGISTERING, client->getState());
}

// The operator plan waits after every failure, even with a second proxy untried, and follows a
// fixed ladder of delays.
TEST_F(RegistrationOutcomeTest, OperatorPlanSix503s) {
  ConfigurationStore::setString("RegRetryPlan", "Quellet");
  make();
  addProxies(2);
  ASSERT_NE(nullptr, dynamic_cast<RegRetryQuellet*>(impl().getRetryPlan().get()));
  testsupport::LogCapture capture("sip.ua.client", SAL::LOG_ALL);
  // Lowest and highest delay allowed for each failure in turn. Only the third step varies, from 61
  // to 75 seconds. The ladder ends at 900, and further failures stay there.
  const int low[] = {30, 30, 61, 120, 480, 900, 900};
  const int high[] = {30, 30, 75, 120, 480, 900, 900};
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(i + 1);
    capture.reset();
    EXPECT_TRUE(failed(503));
    const Result r = lastResult(capture);
    EXPECT_EQ("RETRY_REGISTER", r.action);
    EXPECT_GE(r.delay, low[i]);
    EXPECT_LE(r.delay, high[i]);
    std::string action;
    // Letting the timer fire before the next failure keeps the sequence real: each failure answers
    // a retry that was actually due.
    EXPECT_EQ(r.delay, secondsUntilReRegister(capture, action));
    EXPECT_EQ("RETRY_REGISTER", action);
  }
}

// Once registered, a failure moves the client to Reconnecting and is retried, even for codes such
// as 404 that would end a first sign-in.
TEST_F(RegistrationOutcomeTest, FailuresWhileRegisteredReconnect) {
  testsupport::LogCapture capture("sip.ua.client", SAL::LOG_ALL);
  const struct {
    int32_t state;
    int status;
    const char* retryAfter;
    bool discoveryOnFailure;
    const char* action;
    // The client has no proxies here, so the first failure already waits. A fixed wait has equal
    // bounds, and one chosen from the back-off of 30 has 15 to 30. A Retry-After of 5 is below
    // that range and so has no effect.
    int minDelay, maxDelay;
  } cases[] = {
      // A Retry-After longer than the back-off wins.
      {CLIENT_REGISTERED, 503, "120", false, "RETRY_REGISTER", 120, 120},
      {CLIENT_RECONNECTING, 503, "5", false, "RETRY_REGISTER", 15, 30},
      // Unlisted codes once registered: REGISTER again after the back-off.
      {CLIENT_REGISTERED, 404, nullptr, false, "RETRY_REGISTER", 30, 30},
      {CLIENT_REGISTERED, 504, nullptr, false, "RETRY_INITIAL_REGISTRATION", 15, 30},
      // Every proxy tried: discover them again.
      {CLIENT_REGISTERED, 503, nullptr, true, "RETRY_DNS_DISCOVERY", 15, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.state) + " " + std::to_string(c.status));
    // Written for every row, not just when true, so that one row's setting cannot leak into the
    // next.
    ConfigurationStore::setInt("Client.PcscfDiscoveryOnFailure", c.discoveryOnFailure ? 1 : 0);
    make(c.state);
    capture.reset();
    EXPECT_TRUE(failed(c.status, c.retryAfter ? "Retry-After" : nullptr, c.retryAfter));
    EXPECT_EQ(CLIENT_RECONNECTING, client->getState());
    const Result r = lastResult(capture);
    EXPECT_EQ(c.action, r.action);
    EXPECT_GE(r.delay, c.minDelay);
    EXPECT_LE(r.delay, c.maxDelay);
    EXPECT_TRUE(armed("REREGISTER"));
    // Nothing reports a slow sign-in once registered.
    EXPECT_FALSE(journalHas("timingOut 100 1"));
  }
}

TEST_F(RegistrationOutcomeTest, StaleNonceCountsAs500) {
  // The parameter is in capitals to show that both its name and its value are matched without
  // regard to case.
  const char* challenge = "Digest realm=\"test.local\", nonce=\"abc\", STALE=TRUE";
  // Default plan: a 500 is a new registration after the back-off, not a
  // credentials failure.
  make();
  testsupport::LogCapture capture("sip.ua.client", SAL::LOG_ALL);
  EXPECT_TRUE(failed(401, "WWW-Authenticate", challenge));
  Result r = lastResult(capture);
  EXPECT_EQ("RETRY_INITIAL_REGISTRATION", r.action);
  EXPECT_GE(r.delay, 15);
  EXPECT_LE(r.delay, 30);
  EXPECT_EQ(CLIENT_REGISTERING, client->getState());
  std::string action;
  EXPECT_EQ(r.delay, secondsUntilReRegister(capture, action));
  // The plan's result and the timer's action differ here: the plan asks for a new initial
  // registration, while the timer armed in Registering carries a plain RETRY_REGISTER.
  EXPECT_EQ("RETRY_REGISTER", action);
  EXPECT_FALSE(journalHas("signInFailed 0 65"));

  // Without stale=true the same 401 is a credentials failure: this
  // provisioning cannot provision again, so the client gives up.
  ConfigurationStore::setInt("OmaXml.Autoconfig", 1);
  make();
  EXPECT_FALSE(failed(401, "WWW-Authenticate", "Digest realm=\"test.local\", nonce=\"abc\", stale=false"));
  EXPECT_EQ(CLIENT_UNREGISTERED, client->getState());
  EXPECT_TRUE(journalHas("signInFailed 0 65"));

  // Operator plan: a throttled 500.
  ConfigurationStore::setString("RegRetryPlan", "Quellet");
  make();
  // Removes the results of the two clients before, which logged to the same capture.
  capture.reset();
  EXPECT_TRUE(failed(401, "WWW-Authenticate", challenge));
  r = lastResult(capture);
  EXPECT_EQ("RETRY_REGISTER", r.action);
  // The first step of the operator plan's ladder, the same as it gives for a 503.
  EXPECT_EQ(30, r.delay);
}

// ---------------------------------------------------------------- giving up

TEST_F(RegistrationOutcomeTest, FirstRegisterRefusedSignsOutWithTheReason) {
  ConfigurationStore::setInt("OmaXml.Autoconfig", 1);  // the plain document reader
  // A 401 or 403 blames the credentials, so the client first asks whether it can provision again
  // and is told no. A 404 or 480 ends the sign-in with the general reason and without that
  // question.
  const struct {
    int status;
    int32_t reason;
  } cases[] = {{403, REASON_REGISTER_UNAUTHORIZED}, {401, REASON_REGISTER_UNAUTHORIZED},
               {404, REASON_REGISTER_FAILED},       {480, REASON_REGISTER_FAILED}};
  testsupport::LogCapture capture("sip.ua.client", SAL::LOG_ALL);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    make();
    ASSERT_NE(nullptr, dynamic_cast<ClientProvisioningImpl*>(client->getProvisioning().get()));
    capture.reset();
    EXPECT_FALSE(failed(c.status, "Warning", "399 registrar \"refused\""));
    EXPECT_EQ(CLIENT_UNREGISTERED, client->getState());
    const std::string failure = "signInFailed 0 " + std::to_string(c.reason) + " 399 registrar \"refused\"";
    ASSERT_FALSE(journal.empty());
    // Only the last two entries are fixed: the state changes first, and the handler then gets the
    // reason in state 0. Earlier entries do not matter here.
    EXPECT_EQ("state 100->0", journal[journal.size() - 2]);
    EXPECT_EQ(failure, journal.back());
    // Compares two truth values, so the line must be present for the credentials rows and absent
    // for the others.
    EXPECT_EQ(c.reason == REASON_REGISTER_UNAUTHORIZED, capture.contains("Can't re-provision in this configuration"));
    EXPECT_EQ("RETRY_SIGN_OUT", lastResult(capture).action);
    // Signing out is done inside the callback, so no retry may be left to bring the client back.
    EXPECT_FALSE(armed("REREGISTER"));
  }
}

// With this option the two notifications swap places. The handler then hears of the failure while
// the state is still 100, where the usual order reports 0.
TEST_F(RegistrationOutcomeTest, FailMessageBeforeStateChangeTellsTheHandlerFirst) {
  ConfigurationStore::setInt("Client.FailMessageBeforeStateChange", 1);
  make();
  EXPECT_FALSE(failed(404));
  EXPECT_EQ((Journal{"signInFailed 100 64", "state 100->0"}), journal);
  EXPECT_EQ(CLIENT_UNREGISTERED, client->getState());
}

// ---------------------------------------------------------------- time-outs

TEST_F(RegistrationOutcomeTest, NoResponseWithoutALocalAddressWaitsForAConnectionEvent) {
  // No transport was set up, so the client has no local address to send from. A timed retry would
  // fail the same way, and the client waits for the network instead.
  make();
  testsupport::LogCapture capture("sip.ua.client", SAL::LOG_ALL);
  MessagePtr timeout;  // status -1: no response
  ASSERT_EQ(-1, timeout->getStatusCode());
  EXPECT_TRUE(impl().onRegistrationFailed(timeout));
  EXPECT_TRUE(capture.contains("Registration failed: [-1 Timeout]"));
  EXPECT_TRUE(capture.contains("Registration failed and we have no local address - we'll wait for a connection event"));
  // The plan is not asked, so this failure does not use up a step of its back-off.
  EXPECT_FALSE(capture.contains("RegRetryResult"));
  EXPECT_FALSE(armed("REREGISTER"));
  EXPECT_EQ((Journal{"timingOut 100 1"}), journal);
  EXPECT_EQ(CLIENT_REGISTERING, client->getState());
}

TEST_F(RegistrationOutcomeTest, NoResponseWithALocalAddressReconnectsTheSocketsAndRetries) {
  make(CLIENT_REGISTERED);
  SAL::SmartPtr<SIPStack> stack = client->getStack();
  // The only setup that differs from the test above in kind: with a transport there is a local
  // address, and the client may retry.
  ASSERT_TRUE(stack->initializeTransport(0, 5, 0, 0));
  addProxies(1);
  testsupport::LogCapture capture("sip.ua.client", SAL::LOG_ALL);
  MessagePtr timeout;
  EXPECT_TRUE(impl().onRegistrationFailed(timeout));
  // A missing answer can mean a dead connection, so the TCP sockets are dropped and the others
  // bound again before the next REGISTER.
  EXPECT_TRUE(capture.contains("Registration is timing out: reconnecting sockets")) << capture.all();
  EXPECT_TRUE(capture.contains("SIP::SIPClientImpl::disconnectTcpSockets("));
  EXPECT_TRUE(capture.contains("SIP::SIPClientImpl::rebindSockets("));
  // Registered: Reconnecting, and REGISTER again after the back-off (one
  // proxy: every address tried at once).
  EXPECT_EQ(CLIENT_RECONNECTING, client->getState());
  const Result r = lastResult(capture);
  EXPECT_EQ("RETRY_REGISTER", r.action);
  EXPECT_GE(r.delay, 15);
  EXPECT_LE(r.delay, 30);
  EXPECT_TRUE(armed("REREGISTER"));
  // The state change is the only entry. The slow sign-in notice belongs to signing in and is not
  // sent for a client that was registered.
  EXPECT_EQ((Journal{"state 256->512"}), journal);
}

// A 408 is a real response, unlike a missing one. It goes through the retry plan even though no
// local address was set up, and still counts as a slow sign-in.
TEST_F(RegistrationOutcomeTest, A408IsANewRegistrationAndReportsSlowSignIn) {
  make();
  testsupport::LogCapture capture("sip.ua.client", SAL::LOG_ALL);
  EXPECT_TRUE(failed(408));
  EXPECT_EQ((Journal{"timingOut 100 1"}), journal);
  EXPECT_EQ("RETRY_INITIAL_REGISTRATION", lastResult(capture).action);
  std::string action;
  // There is no other proxy to try, so the retry has to come after a wait and never at once.
  EXPECT_GT(secondsUntilReRegister(capture, action), 0);
  EXPECT_EQ("RETRY_REGISTER", action);
}

// ---------------------------------------------------------------- provisioning again

TEST_F(RegistrationOutcomeTest, CredentialsFailureRevalidatesWhenProvisioningCan) {
  // Must be set before make(), which is when the client obtains its provisioning object.
  ConfigurationStore::setInt("Test.ReprovisioningFake", 1);
  // The state decides where the client waits: Verifying during sign-in, Re-provisioning once
  // registered. It also changes the request for a 403, which expires the current document once
  // registered but reports failed credentials during sign-in.
  const struct {
    int32_t state;
    int status;
    const char* asked;
    int32_t after;
  } cases[] = {
      {CLIENT_REGISTERING, 401, "credentialsFailed", CLIENT_REGISTERING_VERIFYING},
      {CLIENT_REGISTERING, 403, "credentialsFailed", CLIENT_REGISTERING_VERIFYING},
      {CLIENT_REGISTERED, 401, "credentialsFailed", CLIENT_REPROVISIONING},
      {CLIENT_REGISTERED, 403, "expireDocument", CLIENT_REPROVISIONING},
  };
  testsupport::LogCapture capture("sip.ua.client", SAL::LOG_ALL);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.state) + " " + std::to_string(c.status));
    make(c.state);
    ASSERT_NE(nullptr, dynamic_cast<ReprovisioningFake*>(client->getProvisioning().get()));
    // make() clears only the client's journal, so the requests of the row before have to be
    // removed here.
    provisioningJournal.clear();
    capture.reset();
    EXPECT_TRUE(failed(c.status));
    EXPECT_EQ(Journal{c.asked}, provisioningJournal);
    EXPECT_EQ(c.after, client->getState());
    EXPECT_TRUE(capture.contains("Marking these credentials as failed (" + std::to_string(c.status) +
                                 " response) - retriggering provision validation"));
    EXPECT_EQ("RETRY_PROVISIONING", lastResult(capture).action);
    // Both wait for the validation retry; none would leave Re-provisioning.
    EXPECT_TRUE(armed("REREGISTER"));
  }
}

TEST_F(RegistrationOutcomeTest, AgreementAnswersGoToProvisioning) {
  ConfigurationStore::setInt("Test.ReprovisioningFake", 1);
  make();
  testsupport::LogCapture capture("sip.ua.client", SAL::LOG_INFO);
  client->onEuaAccepted();
  client->onEuaRejected();
  EXPECT_EQ((Journal{"euaAccepted", "euaRejected"}), provisioningJournal);
  EXPECT_TRUE(capture.contains("SIP::SIPClientImpl::onEuaAccepted()"));
  EXPECT_TRUE(capture.contains("SIP::SIPClientImpl::onEuaRejected()"));
}

// ---------------------------------------------------------------- the IMSI identity

TEST_F(RegistrationOutcomeTest, ImsiIdentityFromTheSim) {
  // The country code is the first three digits of the stored code and the network code is the
  // rest, padded to three: "23415" gives mcc234 and mnc015, while "310150" already has three
  // digits and gives mnc150.
  const struct {
    const char* imsi;
    const char* mccMnc;
    const char* uri;
  } cases[] = {
      {"001010123456789", "00101", kImsiUri},
      {"310150123456789", "310150", "sip:310150123456789@ims.mnc150.mcc310.3gppnetwork.org"},
      {"234150999999999", "23415", "sip:234150999999999@ims.mnc015.mcc234.3gppnetwork.org"},
  };
  for (const auto& c : cases) {
    RcseStack::StoreIMSI(c.imsi);
    RcseStack::StoreMccMnc(c.mccMnc);
    // A static call that reads the values stored just above, so no client is needed.
    const Uri uri = SIPClientImpl::buildImsiIdentity();
    EXPECT_EQ(std::string(c.uri), uri.getAddress(true).c_str());
    EXPECT_EQ(std::string(c.imsi), uri.getUser().c_str());
  }
}

// Under the operator plan a refused identity is replaced by the one built from the SIM before the
// client gives up. The test follows both identities to their end: one retry and then the switch
// for the first, one retry and then the sign-out for the second.
TEST_F(RegistrationOutcomeTest, OperatorPlanFallsBackToTheImsiIdentity) {
  ConfigurationStore::setString("RegRetryPlan", "Quellet");
  ConfigurationStore::setString("ServiceScheme", "VoLTE2012");
  make();
  addProxies(2);
  SAL::SmartPtr<ServiceSchemeImpl> scheme = client->getServiceScheme();
  // Taken before the switch, so the check below can show that only certain capability bits were
  // removed.
  const uint32_t capsBefore = scheme->getCapabilities(40);
  testsupport::LogCapture capture("sip.ua.client", SAL::LOG_ALL);
  std::string action;

  EXPECT_TRUE(failed(403));
  EXPECT_EQ("RETRY_REGISTER", lastResult(capture).action);
  // The first refusal is simply tried again after 30 seconds. It is the second one that makes the
  // plan change the identity.
  EXPECT_EQ(30, secondsUntilReRegister(capture, action));
  journal.clear();

  // Other timers of the old identity are dropped with the switch.
  impl().getTimerManager()->setTimer(60000, &impl(), nullptr, "TEST_LEFTOVER");
  EXPECT_TRUE(failed(404));
  Result r = lastResult(capture);
  EXPECT_EQ("RETRY_WITH_FALLBACK_IDENTITY", r.action);
  EXPECT_EQ(30, r.delay);
  EXPECT_EQ(CLIENT_REGISTERING, client->getState());
  // The identity object stays the same and only its URI changes, so pointers held by the stack and
  // by this fixture remain good. The stack must also find it under the new URI.
  EXPECT_EQ(identity.get(), client->getIdentity().get());
  EXPECT_EQ(std::string(kImsiUri), client->getIdentity()->getUri().getAddress(true).c_str());
  EXPECT_EQ(identity.get(), client->getStack()->getDefaultIdentity().get());
  EXPECT_EQ(identity.get(), client->getStack()->getIdentity(Uri(kImsiUri)).get());
  // Only the listeners are told that the old registration failed. The handler is left out because
  // the sign-in is still going on.
  EXPECT_TRUE(journalHas("listener registrationFailed"));
  EXPECT_FALSE(journalHas("handler registrationFailed"));
  EXPECT_EQ(1u, scheme->getTelephonySupport());
  EXPECT_EQ(0u, scheme->getCapabilities(40) & 0x3800u);
  // The three bits of the mask 0x3800 are cleared and all others must be as before.
  EXPECT_EQ(capsBefore & ~0x3800u, scheme->getCapabilities(40));
  // cancelTimer() finds nothing to cancel, which shows that the switch had already removed the
  // timer.
  EXPECT_FALSE(timers->cancelTimer(nullptr, "TEST_LEFTOVER"));
  EXPECT_EQ(30, secondsUntilReRegister(capture, action));
  EXPECT_EQ("RETRY_REGISTER", action);
  // The next REGISTER goes out from the IMSI identity, as a new registration.
  EXPECT_TRUE(capture.contains(std::string("reRegister(newCallId=1): Registration for ") + kImsiUri +
                               " not found, sending new REGISTER"))
      << capture.all();

  // The IMSI identity refused as well: give up.
  journal.clear();
  EXPECT_TRUE(failed(403));
  EXPECT_EQ(30, secondsUntilReRegister(capture, action));
  // The second refusal of the new identity ends the sign-in, as there is no further identity to
  // fall back to.
  EXPECT_FALSE(failed(403));
  EXPECT_EQ("RETRY_SIGN_OUT", lastResult(capture).action);
  EXPECT_EQ(CLIENT_UNREGISTERED, client->getState());
  // The reason is the general 64, although the status was 403. Under the default plan a 403 is
  // reported as 65.
  EXPECT_TRUE(journalHas("signInFailed 0 64"));
}

// ---------------------------------------------------------------- operations

TEST_F(RegistrationOutcomeTest, RefreshAndInitialRegistrationOnlyWhileRegisteredOrReconnecting) {
  // Both operations are refused with a log line outside Registered and Reconnecting. Where they
  // are allowed, a refresh logs newCallId=0 and an initial registration newCallId=1.
  make();
  testsupport::LogCapture capture("sip.ua.client", SAL::LOG_ALL);
  const struct {
    int32_t state;
    bool initial;
    const char* line;
  } cases[] = {
      {CLIENT_REGISTERING, false, "Can't refresh registration from state 100"},
      {CLIENT_REPROVISIONING, false, "Can't refresh registration from state 1024"},
      {CLIENT_UNREGISTERED, true, "Can't perform initial registration from state 0"},
      {CLIENT_RECONNECTING, false,
       "reRegister(newCallId=0): Registration for sip:alice@test.local not found, sending new REGISTER"},
      {CLIENT_REGISTERED, true, "reRegister(newCallId=1): Registration for sip:alice@test.local not found"},
  };
  for (const auto& c : cases) {
    client->setState(c.state);
    capture.reset();
    if (c.initial)
      client->initialRegistration();
    else
      client->refreshRegistration();
    EXPECT_TRUE(capture.contains(c.line)) << c.state << capture.all();
    // Neither operation changes the state by itself, whether it was refused or carried out.
    EXPECT_EQ(c.state, client->getState());
  }
  // Below Registered a re-registration starts from Registering.
  client->setState(CLIENT_REGISTERING_VERIFYING);
  client->reRegister(true);
  EXPECT_EQ(CLIENT_REGISTERING, client->getState());
}

// Covers the calls that have nothing to work on: an ordinary request, one with a null identity and
// one with an empty contact list must all pass without harm.
TEST_F(RegistrationOutcomeTest, AbandonAndUnregisterContacts) {
  make(CLIENT_REGISTERED);
  testsupport::LogCapture capture("sip.ua.client", SAL::LOG_INFO);
  // Without a registration record nothing is sent.
  SAL::Array<Uri> contacts;
  contacts.add(Uri("sip:alice@192.0.2.7:5060"));
  client->unregisterContacts(identity, contacts);
  client->unregisterContacts(SAL::SmartPtr<SIPStackIdentity>(), contacts);
  client->unregisterContacts(identity, SAL::Array<Uri>());
  client->abandonRegistration();
  EXPECT_TRUE(capture.contains("abandonRegistration(): "));
  // Abandoning does not wait for an answer: no response was fed in, yet the client is already
  // Unregistered.
  EXPECT_EQ(CLIENT_UNREGISTERED, client->getState());
  EXPECT_FALSE(armed("REREGISTER"));
}

// ---------------------------------------------------------------- quit

// quit() lets the registration go while another thread (a network event, the
// reg-event object, the application) still reads it: every read sees the
// registration or nothing, never the pointer while it is swapped out or the
// object while it is freed. Without the lock ThreadSanitizer reports the race.
TEST_F(RegistrationOutcomeTest, QuitLetsTheRegistrationGoWhileAnotherThreadReadsIt) {
  // Several clients: the reader is on a processor while quit() lets go in at
  // least one of them.
  for (int round = 0; round < 5; ++round) {
    make(CLIENT_REGISTERED);
    // The reader uses this reference after quit(). It stays good because the fixture's pointer is
    // released only after the thread has been joined.
    SIPClientImpl& sip = impl();
    // Without a registration the reader could leave its loop before setting the flag, and the wait
    // below would then never end.
    ASSERT_TRUE(sip.getRegistration());
    std::atomic<bool> reading{false};
    // Real time, not the virtual clock, as it limits a real thread. It is reached only if the
    // registration is never let go.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::thread reader([&] {
      // Reads until quit() has let go, so the last read sees quit()'s write
      // (or, should quit() keep it, until the deadline, for the check below).
      // The pause between reads keeps ThreadSanitizer's history of them: a
      // thread spinning on synchronising operations makes it forget old ones.
      while (sip.getRegistration() && std::chrono::steady_clock::now() < deadline) {
        // An empty contact list makes this a read of the registration from the second thread, with
        // no contact to remove.
        sip.unregisterContacts(identity, SAL::Array<Uri>());
        // Set after the first complete read, so that quit() starts only when the reader is known
        // to be running.
        reading.store(true);
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
    while (!reading.load()) std::this_thread::yield();
    // Called while the reader is still looping, which is the overlap this test is about.
    client->quit();
    // Joined before the check and before the client is released. The thread also captures locals
    // of this round by reference, so it must not outlive them.
    reader.join();
    EXPECT_FALSE(sip.getRegistration());
    client.clear();
  }
}

}  // namespace
