// The SIP client object: what it builds from the configuration store and in
// which order, its tear-down, the state changes and who hears them, its named
// timers on a virtual clock, and the defaults of its upward interface.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/Enablers/Client/FakeCapabilities.h"
#include "Enablers/Client/impl/CapabilityManagers.h"
#include "Enablers/Client/impl/ClientProvisioningImpl.h"
#include "Enablers/Client/impl/RcseAutoconfig.h"
#include "Enablers/Client/impl/SIPClientImpl.h"
#include "Enablers/PhoneNumbers/PhoneNumberUtil.h"
#include "Enablers/Presence/impl/BuddyListEntry.h"
#include "Enablers/Presence/impl/GLMSClientImpl.h"
#include "Enablers/Presence/impl/UserPresence.h"
#include "Enablers/Presence/impl/WatcherInfo.h"
#include "SAL/OS/Device.h"
#include "SAL/OS/TimerManager.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/UA/MediaSessions/MediaDialog.h"
#include "SIP/UA/MediaSessions/MediaSessionTracker.h"
#include "SIP/Stack/SIPStackIdentity.h"
#include "SIP/UA/Publisher.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

using SAL::aString;
using SAL::ConfigurationStore;
using namespace SIP;

namespace {

// A media dialog in an active call, without a SIP dialog of its own.
class TrackedDialog : public MediaDialog {
 public:
  // The new object starts with one reference and attach takes that over without adding another, so
  // the returned pointer is the sole owner.
  static SAL::SmartPtr<MediaDialog> make(const char* uri) {
    SAL::SmartPtr<MediaDialog> dialog;
    dialog.attach(new TrackedDialog(uri));
    return dialog;
  }

 private:
  // Storing the active SDP state straight away stands in for an offer and answer, so the session
  // tracker can be handed the dialog as a running call. The null first argument is the SIP dialog
  // it does without.
  explicit TrackedDialog(const char* uri) : MediaDialog(nullptr, SipUri(uri)) { m_nSDPState.store(SDPStateActive); }
};

// Start of the virtual clock in milliseconds. Calls to fireDueTimers take absolute times on this
// clock, so a delay has to be added to the current time first.
constexpr int64_t kStart = 1000000;

// Who heard what, in order.
struct Journal {
  // One journal is shared by reference between all the recorders of a test, so the order of
  // entries across different objects is the order of the calls. It has to outlive every recorder
  // that may still be called.
  std::vector<std::string> entries;
  void add(const std::string& entry) { entries.push_back(entry); }
};

// The client's one upward handler, writing each call as text. State changes get the fixed prefix
// "handler", which tells them apart from the named listeners in the same journal.
class RecordingHandler : public ClientHandler {
 public:
  explicit RecordingHandler(Journal& journal) : m_journal(journal) {}
  void onClientStateChange(int32_t oldState, int32_t newState) override {
    m_journal.add("handler " + std::to_string(oldState) + "->" + std::to_string(newState));
  }
  void onSignInFailed(int32_t state, int32_t reason, const SimpleMessage&) override {
    m_journal.add("signInFailed " + std::to_string(state) + " " + std::to_string(reason));
  }
  bool onAutoconfigMessage(const aString&, const aString&, uint32_t) override { return true; }
  int32_t ensureNetworkAccess(const aString&, int32_t) override { return 1; }

 private:
  Journal& m_journal;
};

// One of several state listeners on a client. The name leads each entry, so a change from 0 to 100
// heard by "first" reads "first 0->100".
class RecordingListener : public ClientStateListener {
 public:
  RecordingListener(Journal& journal, const char* name) : m_journal(journal), m_name(name) {}
  void onClientStateChange(int32_t oldState, int32_t newState) override {
    m_journal.add(m_name + " " + std::to_string(oldState) + "->" + std::to_string(newState));
    // The entry is written before the removal, so the call during which a listener leaves still
    // shows up in the journal. The removal happens while the client is in the middle of telling
    // its listeners.
    if (m_removeFrom) m_removeFrom->removeHandler(this);
  }
  // Not owned. Null means that the listener stays registered; otherwise it takes itself off this
  // client at the next state change.
  SIPClient* m_removeFrom = nullptr;

 private:
  Journal& m_journal;
  std::string m_name;
};

// The client with the steps that lie beyond its timers recorded instead of run.
class TimerClient : public SIPClientImpl {
 public:
  // The base constructor hands the new object out through `out`, so after construction there are
  // two references: that one and the creator's own.
  TimerClient(SAL::SmartPtr<SIPClient>& out, SAL::TimerManager* timers, Journal& journal)
      : SIPClientImpl(out, "001010000000001", timers), m_journal(journal) {}

  // Since this writes an entry and does nothing else, the client stays in the state it had when
  // the timer fired, and a test can look at what was prepared before the sign-out.
  void SignOut() override { m_journal.add("SignOut"); }
  void reRegister(bool newCallId) override { m_journal.add(std::string("reRegister ") + (newCallId ? "1" : "0")); }
  // The flag is written as 1 or 0, then the value, so "rediscover 1 0" means an unconditional
  // rediscovery with value 0.
  void rediscoverProxies(bool unconditionally, int32_t value) override {
    m_journal.add("rediscover " + std::to_string(int(unconditionally)) + " " + std::to_string(value));
  }
  void onConnectionEvent(int32_t event, int32_t value) override {
    m_journal.add("connectionEvent " + std::to_string(event) + " " + std::to_string(value));
  }
  void onMobileTechnologyChanged(int32_t technology, bool roaming) override {
    m_journal.add("technology " + std::to_string(technology) + " " + std::to_string(int(roaming)));
  }
  // Whether the response is a null pointer or an existing message is the point of interest: the
  // time-out path is expected to pass a message object that is there but empty.
  bool onRegistrationFailed(MessagePtr& response) override {
    m_journal.add(std::string("registrationFailed ") + (response.isNull() ? "null" : "empty"));
    return true;
  }

  // Lets a test arm a protected timer by its name. The argument comes back when the timer fires,
  // and its meaning depends on the timer: an action for REREGISTER, a state for SET_STATE,
  // capability bits for SESSION_DISCON.
  void arm(const char* name, uint32_t delayMs, intptr_t argument) { armTimer(token(name), delayMs, argument); }
  // Records the address change at the current virtual time, which the RECONNECT timer later
  // measures its age against.
  void addressChanged() { markAddressChange(); }

 protected:
  void performPcscfDiscovery(uint32_t delayMs) override { m_journal.add("discovery " + std::to_string(delayMs)); }

 private:
  // Finds the timer by comparing each token with the name, so the strings used in the tests must
  // match the names the tokens carry.
  TimerToken& token(const std::string& name) {
    TimerToken* tokens[] = {&m_reconnectTimer,   &m_reconnectTimeoutTimer,      &m_reRegisterTimer,
                            &m_sessionDisconnectTimer, &m_checkRoutingTimer, &m_unregisteringEnablersTimer,
                            &m_setStateTimer,    &m_domainDiscoveryTimer};
    for (TimerToken* t : tokens)
      if (*t == name.c_str()) return *t;
    // A reference has to be returned even for an unknown name. The test is marked as failed first,
    // then some valid timer is returned so that it can run on.
    ADD_FAILURE() << "no timer " << name;
    return m_setStateTimer;
  }
  Journal& m_journal;
};

// Base of all the client tests. Set-up gives an empty store, fake capabilities and a virtual clock
// but no client, because most settings have to be in the store before the client is created; each
// test or derived fixture creates its own.
class ClientTest : public ::testing::Test {
 protected:
  // The store and the capabilities hook are static and survive from test to test, so both are put
  // in a known state before a client can read them.
  void SetUp() override {
    ConfigurationStore::clear();
    clienttest::FakeCapabilities::install();
    timers = SAL::TimerManager::createVirtual(kStart);
  }
  // The client quits while its timer manager still works, and the manager quits after it. A test
  // that has already quit and cleared its client skips the first part.
  void TearDown() override {
    if (client) {
      client->quit();
      client.clear();
    }
    timers->quit();
    ConfigurationStore::clear();
  }

  // The downcast holds because every client here comes from SIPClientImpl::create or is a
  // TimerClient, which derives from SIPClientImpl.
  SIPClientImpl& impl() { return *static_cast<SIPClientImpl*>(client.get()); }

  SAL::SmartPtr<SAL::TimerManager> timers;
  SAL::SmartPtr<SIPClient> client;
};

// Positions of the needles in the captured lines, -1 when missing.
std::vector<int> positions(testsupport::LogCapture& capture, const std::vector<std::string>& needles) {
  // Each captured line is a pair of level and text, and the text is what gets searched. The lines
  // are copied once, so all needles are looked up in the same snapshot.
  const auto lines = capture->lines();
  std::vector<int> found;
  for (const std::string& needle : needles) {
    int at = -1;
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].second.find(needle) != std::string::npos) {
        // The first matching line counts. A needle that turns up again later is judged by its
        // earliest place.
        at = int(i);
        break;
      }
    found.push_back(at);
  }
  return found;
}

// Checks that every needle was logged and that their first appearances follow each other in the
// given order.
void expectInOrder(testsupport::LogCapture& capture, const std::vector<std::string>& needles) {
  const std::vector<int> at = positions(capture, needles);
  for (size_t i = 0; i < needles.size(); ++i) {
    // A missing needle has position -1. This check reports it by name, and the loop goes on so
    // that one run shows all the gaps.
    EXPECT_GE(at[i], 0) << "missing: " << needles[i];
    if (i > 0) {
      // Strictly less, so two neighbouring needles must first appear on different lines. For
      // "quit()" followed by "quit(): Deleting", which contains it, an earlier line with "quit()"
      // has to exist.
      EXPECT_LT(at[i - 1], at[i]) << needles[i - 1] << " before " << needles[i];
    }
  }
}

// Follows one client through its whole life: the order of construction, what the accessors give
// before any sign-in, the order of tear-down, and finally its destruction once the last reference
// goes.
TEST_F(ClientTest, CreatedFromTheStoreWithTheRealStackAndQuitsInOrder) {
  ConfigurationStore::setString("ServiceScheme", "Carrabel");
  // This key makes the client build a ClientProvisioningImpl, which the dynamic_cast further down
  // relies on.
  ConfigurationStore::setInt("OmaXml.Autoconfig", 1);
  // Attached to the root logger at the lowest threshold because the expected lines are progress
  // messages, and set up before the client exists so that the very first one is caught.
  testsupport::LogCapture all(SAL::Logger::getRootLogger(), SAL::LOG_ALL);

  client = SIPClientImpl::create("001010123456789", timers.get());
  ASSERT_TRUE(client);
  EXPECT_TRUE(all.contains("SDK revision is 1.0.0 compiled at "));
  expectInOrder(all, {"SDK revision is", "Creating stack", "Creating mobile technology manager",
                      "Creating subscription manager", "Creating options manager", "Creating RCS-e capability manager",
                      "Creating provisioning manager", "Creating IP address monitor",
                      "Registering for media session events", "Creating registration manager",
                      "Creating http transport", "Creating XDMS Subscriber", "Creating XCAP Client",
                      "Creating Service Scheme (Carrabel)", "Creating RegRetryPlan", "Creating GBA"});

  EXPECT_EQ(CLIENT_UNREGISTERED, client->getState());
  ASSERT_TRUE(client->getStack());
  EXPECT_EQ(timers.get(), client->getTimerManager().get());
  // Client and stack must share the one virtual timer manager. If the stack had a clock of its
  // own, the test could neither drive its timers nor count them after quit.
  EXPECT_EQ(timers.get(), client->getStack()->getTimerManager().get());
  EXPECT_TRUE(client->getConfiguration());
  EXPECT_TRUE(client->getTechnologyTracker());
  EXPECT_TRUE(client->getHTTPTransport());
  EXPECT_TRUE(client->getCapabilities());
  ASSERT_TRUE(client->getServiceScheme());
  EXPECT_STREQ("Carrabel", client->getServiceScheme()->getSchemeName());
  ASSERT_TRUE(client->getProvisioning());
  auto* provisioning = dynamic_cast<ClientProvisioningImpl*>(client->getProvisioning().get());
  ASSERT_NE(nullptr, provisioning);
  // The handler link leads from the provisioning object back to the client. It has to be there now
  // and gone after quit.
  EXPECT_TRUE(provisioning->hasHandler());
  EXPECT_FALSE(client->getIdentity());
  EXPECT_EQ(-1, client->getWaitReason());
  EXPECT_TRUE(client->getMessage().isNull());
  const OperatorSettings& settings = impl().getOperatorSettings();
  // Neither value is in the store here, so these are what the client settles on without an
  // explicit setting.
  EXPECT_EQ(600000, settings.regEventExpiry);
  EXPECT_EQ(18000, settings.httpRequestTimeout);

  // The joined services: subscriptions on the stack, GBA for this client, the
  // URI formatter made once on first use with the default dial pattern.
  SAL::SmartPtr<SubscriptionManager> subscriptions = client->getSubscriptionManager();
  ASSERT_TRUE(subscriptions);
  SAL::SmartPtr<GbaModuleImpl> gba = client->getGbaModule();
  ASSERT_TRUE(gba);
  EXPECT_FALSE(gba->isBusy());
  SAL::SmartPtr<UriFormatterImpl> formatter = client->getUriFormatter();
  ASSERT_TRUE(formatter);
  // Comparing the raw pointers shows that the second call returns the same formatter and does not
  // build a new one.
  EXPECT_EQ(formatter.get(), client->getUriFormatter().get());
  // With no identity set there is no domain to fill in, so the placeholder <domain> stays in the
  // template.
  EXPECT_EQ(aString("sip:<formatted-digits>@<domain>"), formatter->getTemplate());
  EXPECT_FALSE(impl().getCurrentIdentity());

  // The references taken here keep the objects alive through quit, so that their state can be
  // checked after the client has let go of them.
  SAL::SmartPtr<RCS::RcseCapabilities> capabilitiesRef = client->getCapabilities();
  clienttest::FakeCapabilities* capabilities = clienttest::FakeCapabilities::fake(capabilitiesRef);
  ASSERT_TRUE(capabilities);
  SAL::SmartPtr<SIPStack> stack = client->getStack();
  // Holding the old tracker also keeps its address in use. Otherwise a new tracker could be placed
  // at the same address and the comparison after quit would mean nothing.
  SAL::SmartPtr<MediaSessionTrackerImpl> tracker = MediaSessionTrackerImpl::getInstance();
  // Drops the lines from construction, so the quit sequence is searched from its own beginning.
  all.reset();
  client->quit();
  expectInOrder(all, {"quit()", "quit(): Deleting", "quit() Leave", "quit() exit"});
  EXPECT_TRUE(capabilities->isQuit());
  EXPECT_FALSE(provisioning->hasHandler());
  EXPECT_FALSE(stack->getTimerManager());
  // Quit has to give up the shared tracker: asking for the instance again makes a fresh one.
  EXPECT_NE(tracker.get(), MediaSessionTrackerImpl::getInstance().get());
  EXPECT_EQ(0, timers->getTimerCount());

  // Nothing fires into the client any more, and the last release destroys it.
  timers->fireDueTimers(kStart + 24 * 3600 * 1000);
  EXPECT_EQ(0, all->count("onTimer("));
  EXPECT_FALSE(client->getSubscriptionManager());
  EXPECT_FALSE(subscriptions->hasHandler());
  // The GBA module and the subscription manager outlive the client here: quit
  // must have cut every reference they held back to it.
  client.clear();
  // The destructor's log line is the proof that no other object still holds a reference. With one
  // left over, clear would just lower the count and the line would be missing.
  EXPECT_TRUE(all.contains("~SIPClientImpl()"));
  // The comparison after quit created a new tracker as a side effect; it is released so that the
  // next test starts without it.
  MediaSessionTrackerImpl::releaseInstance();
}

TEST_F(ClientTest, DialPatternSettingShapesTheUriFormatter) {
  // Set before the formatter is first asked for, because the formatter is made once with the
  // pattern found at that moment.
  ConfigurationStore::setString("ulmar_dial_pattern", "tel:<formatted-digits>");
  client = SIPClientImpl::create("", timers.get());
  ASSERT_TRUE(client->getUriFormatter());
  EXPECT_EQ(aString("tel:<formatted-digits>"), client->getUriFormatter()->getTemplate());
}

TEST_F(ClientTest, AutoconfigSettingGivesTheClientAnAutoconfigurationObject) {
  testsupport::TempDir root{"rcse-client-ac"};
  const char* before = getenv("RCSE_DATA_ROOT");
  // The text is copied because a later setenv may change or invalidate what getenv returned. After
  // that, the pointer serves just as a flag for whether the variable was set at all.
  const std::string saved = before ? before : "";
  // The data root is moved to a temporary directory before the client is created, so the
  // autoconfiguration object neither reads nor writes files of the real environment.
  setenv("RCSE_DATA_ROOT", root.path().c_str(), 1);
  // This key picks the RcseAutoconfig object, where OmaXml.Autoconfig picks the
  // ClientProvisioningImpl.
  ConfigurationStore::setInt("RCSe.Autoconfig", 1);
  testsupport::LogCapture all(SAL::Logger::getRootLogger(), SAL::LOG_ALL);

  client = SIPClientImpl::create("001010123456789", timers.get());
  // Kept in a smart pointer so that the object can still be asked about its handler after the
  // client has quit.
  SAL::SmartPtr<Provisioning> provisioning = client->getProvisioning();
  auto* autoconfig = dynamic_cast<RCS::RcseAutoconfig*>(provisioning.get());
  ASSERT_NE(nullptr, autoconfig);
  EXPECT_TRUE(autoconfig->hasHandler());
  EXPECT_FALSE(all.contains("Provisioning init failed"));

  // State changes reach it through the client's listener list; registering
  // without a timed-out validation leaves it idle.
  client->setState(CLIENT_REGISTERED);
  client->setState(CLIENT_RECONNECTING);
  EXPECT_FALSE(all.contains("re-validating"));

  client->quit();
  EXPECT_FALSE(autoconfig->hasHandler());
  EXPECT_EQ(0, timers->getTimerCount());
  client.clear();
  EXPECT_TRUE(all.contains("~SIPClientImpl()"));
  // The autoconfiguration object is let go while its temporary directory and the environment
  // variable are still in place; the variable is restored last.
  provisioning.clear();
  MediaSessionTrackerImpl::releaseInstance();
  if (before)
    setenv("RCSE_DATA_ROOT", saved.c_str(), 1);
  else
    unsetenv("RCSE_DATA_ROOT");
}

TEST_F(ClientTest, WithoutProvisioningTheSlotStaysEmpty) {
  client = SIPClientImpl::create("", timers.get());
  EXPECT_FALSE(client->getProvisioning());
  // Must answer without a provisioning object behind it.
  EXPECT_FALSE(client->isValidationPending());
  // Unknown scheme names are the default scheme.
  ASSERT_TRUE(client->getServiceScheme());
}

TEST_F(ClientTest, ThumbnailKeyMapsOntoTheOverrideKeyOnlyWhenSet) {
  // An empty value and an unset key have to behave alike. The casts are needed because the
  // elements of a braced list must have one common type, and a string literal and nullptr do not.
  for (const char* value : {static_cast<const char*>(""), static_cast<const char*>(nullptr)}) {
    ConfigurationStore::clear();
    if (value) ConfigurationStore::setString("RCS.FT.Thumbs.RFC5547", value);
    // A client of its own for each value, since the mapping is done during creation. It quits
    // inside the loop and so never meets the next one.
    SAL::SmartPtr<SIPClient> made = SIPClientImpl::create("", timers.get());
    // The fallback "absent" comes back if the key was never written. An empty fallback could not
    // be told from a key written with an empty value.
    EXPECT_EQ("absent", std::string(ConfigurationStore::getString("OverrideOma[APPLICATION/IM/ftThumb]", "absent").c_str()));
    made->quit();
  }
  ConfigurationStore::setString("RCS.FT.Thumbs.RFC5547", "1");
  testsupport::LogCapture capture("sip.ua.client", SAL::LOG_WARN);
  client = SIPClientImpl::create("", timers.get());
  EXPECT_EQ("1", std::string(ConfigurationStore::getString("OverrideOma[APPLICATION/IM/ftThumb]", "").c_str()));
  EXPECT_TRUE(capture.contains("Found RCS.Ft.Thumbs.RFC5547=1; mapping to overridaOma setting"));
}

TEST_F(ClientTest, StateTexts) {
  // The states are single values and not ranges: 101 and 257 lie right next to named states and
  // still give "Unknown". The sub-states of registering, 105 to 130, each have their own text.
  const struct {
    int32_t state;
    const char* text;
  } cases[] = {{0, "Unregistered"},
               {40, "Unregistering - Waiting for enablers"},
               {50, "Unregistering"},
               {100, "Registering"},
               {105, "Registering - Verifying Provisioned Configuration"},
               {110, "Registering - Detecting Network Configuration"},
               {120, "Registering - Locating Network"},
               {121, "Registering - Locating P-CSCF"},
               {130, "Registering - Removing other Bindings"},
               {256, "Registered"},
               {512, "Reconnecting"},
               {1024, "Re-provisioning"},
               {101, "Unknown"},
               {257, "Unknown"},
               {-1, "Unknown"}};
  for (const auto& c : cases) EXPECT_STREQ(c.text, SIPClientImpl::stateToString(c.state)) << c.state;
}

// Follows who is told of a state change and in which order, including repeated states, a listener
// added twice and one that leaves during the call.
TEST_F(ClientTest, SetStateTellsTheHandlerThenTheListeners) {
  Journal journal;
  client = SIPClientImpl::create("", timers.get());
  SAL::SmartPtr<RecordingHandler> handler;
  handler.attach(new RecordingHandler(journal));
  SAL::SmartPtr<RecordingListener> first, second;
  // The test's own pointers keep the listeners alive, so one that removes itself from the client
  // is not destroyed in the middle of its own callback.
  first.attach(new RecordingListener(journal, "first"));
  second.attach(new RecordingListener(journal, "second"));
  client->addHandler(first.get());
  client->addHandler(second.get());
  client->addHandler(first.get());  // held once
  // Removing null must be harmless and leave the two listeners in place, as the entries below
  // show.
  client->removeHandler(nullptr);
  // The handler is set after both listeners and is still told first, so the order does not come
  // from the order of registration.
  client->setClientHandler(handler.get(), 0);

  testsupport::LogCapture capture("sip.ua.client", SAL::LOG_INFO);
  client->setState(CLIENT_REGISTERING);
  EXPECT_TRUE(capture.contains("0: (Unregistered) => 100: (Registering)"));
  EXPECT_EQ((std::vector<std::string>{"handler 0->100", "first 0->100", "second 0->100"}), journal.entries);
  EXPECT_EQ(CLIENT_REGISTERING, client->getState());

  // The same state again still logs and tells everybody.
  journal.entries.clear();
  client->setState(CLIENT_REGISTERING);
  EXPECT_TRUE(capture.contains("100: (Registering) => 100: (Registering)"));
  EXPECT_EQ((std::vector<std::string>{"handler 100->100", "first 100->100", "second 100->100"}), journal.entries);

  // A listener that removes itself while being told does not disturb the others.
  journal.entries.clear();
  // From now on the next change makes "first" leave. "second", which comes after it in the list,
  // must still be told of that same change.
  first->m_removeFrom = client.get();
  client->setState(CLIENT_REGISTERED);
  EXPECT_EQ((std::vector<std::string>{"handler 100->256", "first 100->256", "second 100->256"}), journal.entries);
  journal.entries.clear();
  client->setState(CLIENT_RECONNECTING);
  // "first" is gone entirely, although it was added twice: the second call to addHandler had not
  // created a second entry.
  EXPECT_EQ((std::vector<std::string>{"handler 256->512", "second 256->512"}), journal.entries);
  EXPECT_TRUE(capture.contains("256: (Registered) => 512: (Reconnecting)"));
}

TEST_F(ClientTest, StateEffectsOnRegistrationAndIdentity) {
  client = SIPClientImpl::create("", timers.get());
  SAL::SmartPtr<RCS::RcseCapabilities> capabilitiesRef = client->getCapabilities();
  clienttest::FakeCapabilities* capabilities = clienttest::FakeCapabilities::fake(capabilitiesRef);
  ASSERT_TRUE(capabilities);
  // Created through the stack, so the stack knows the identity by its URI and the last check can
  // see it disappear from there.
  SAL::SmartPtr<SIPStackIdentity> identity = client->getStack()->createIdentity(Uri("sip:alice@test.local"));
  client->setIdentity(identity);
  EXPECT_EQ(identity.get(), client->getIdentity().get());
  // Setting the identity on the client also passes it on to the capabilities, which share the same
  // object.
  EXPECT_EQ(identity.get(), capabilities->getIdentity().get());

  testsupport::LogCapture capture("sip.ua.client", SAL::LOG_INFO);
  // The count follows the move into the registered state, not the call: 256 twice gives 1, and
  // after 512 has deactivated the binding the next 256 gives 2. State 40, waiting for the
  // enablers, keeps the binding, while 50 ends it.
  const struct {
    int32_t state;
    bool registered;
    int registeredCount;
  } steps[] = {{100, false, 0}, {256, true, 1}, {256, true, 1}, {40, true, 1},
               {512, false, 1}, {256, true, 2}, {50, false, 2},  {0, false, 2}};
  for (const auto& step : steps) {
    client->setState(step.state);
    EXPECT_EQ(step.registered, identity->isRegistered()) << step.state;
    EXPECT_EQ(step.registeredCount, capabilities->getRegisteredCount()) << step.state;
  }
  EXPECT_TRUE(capture.contains("Deactivating binding for identity sip:alice@test.local"));

  // A null identity clears the stack's identities.
  client->setIdentity(nullptr);
  EXPECT_FALSE(client->getIdentity());
  EXPECT_FALSE(client->getStack()->getIdentity(Uri("sip:alice@test.local")));
}

TEST_F(ClientTest, AccessorsOfTheInterface) {
  client = SIPClientImpl::create("", timers.get());
  // Names match by exact case, so "Options" gives 0 like any unknown word. An unset key means 1,
  // the same as "options", while a key set to an empty text gives 0.
  const struct {
    const char* text;
    int32_t mechanism;
  } mechanisms[] = {{nullptr, 1},      {"options", 1}, {"presence", 2}, {"rfc5367", 3}, {"fetchonly", 4},
                    {"none", -1},      {"Options", 0}, {"", 0},         {"sip", 0}};
  for (const auto& m : mechanisms) {
    // The client already exists, so each pass also shows that the setting is read at the call and
    // not remembered from creation. Without the clear, a value from the pass before would hide the
    // unset case.
    ConfigurationStore::clear();
    if (m.text) ConfigurationStore::setString("discovery_mechanism", m.text);
    EXPECT_EQ(m.mechanism, client->getDiscoveryMechanism()) << (m.text ? m.text : "(unset)");
  }

  // The client does not query by itself but hands the URI to the capabilities, where the fake
  // keeps it in a queue.
  client->queryCapabilities(Uri("tel:+15550100"));
  SAL::Array<Uri> queued;
  clienttest::FakeCapabilities::fake(client->getCapabilities())->getQueuedQueries(queued);
  ASSERT_EQ(1, queued.size());
  EXPECT_EQ(std::string("tel:+15550100"), queued[0].getAddress(true).c_str());

  SAL::Array<Uri> contacts;
  // The array starts with one element so that the call can be seen to empty it, and not merely to
  // leave it alone.
  contacts.add(Uri("sip:a@b"));
  EXPECT_EQ(0, client->getContacts(nullptr, contacts));
  EXPECT_EQ(0, contacts.size());

  // One call has to reach two places: the technology tracker, which also keeps the roaming flag,
  // and the service scheme.
  client->setNetworkTechnology(40, true);
  EXPECT_EQ(40, client->getTechnologyTracker()->getTechnology());
  EXPECT_TRUE(client->getTechnologyTracker()->isRoaming());
  EXPECT_EQ(40, client->getServiceScheme()->getCurrentTechnology());

  SAL::SmartPtr<RefCounter> extension;
  // The extension slot takes any reference-counted object; the options manager is just a handy
  // one. The client must give back the very same object.
  extension.attach(new RCS::OptionsManagerImpl(nullptr));
  client->setExtension(extension.get());
  EXPECT_EQ(extension.get(), client->getExtension().get());
  aString first, second;
  uint32_t flags = 0;
  EXPECT_FALSE(client->getPendingMessage(first, second, flags));
}

// Fixture with a TimerClient already in place. Tests arm a timer by name, move the clock with fire
// and read from the journal which steps the client took.
class TimerTest : public ClientTest {
 protected:
  void SetUp() override {
    // The base comes first because it makes the timer manager that the client's constructor is
    // given.
    ClientTest::SetUp();
    SAL::SmartPtr<SIPClient> out;
    TimerClient* made = new TimerClient(out, timers.get(), journal);
    // Gives up the creator's reference. `out`, and after it `client`, keep the object alive, so
    // clearing `client` later really destroys it.
    made->release();
    client = out;
    // A second, non-owning pointer to the same object, typed for the test's extra methods. It is
    // valid as long as `client` holds the object.
    timerClient = made;
  }
  // Turns a relative delay into the absolute time the timer manager expects. Firing also moves the
  // clock on, so fire(9) and then fire(1) add up to 10 ms.
  void fire(int64_t ms) { timers->fireDueTimers(timers->now() + ms); }

  Journal journal;
  TimerClient* timerClient = nullptr;
};

TEST_F(TimerTest, EachNamedTimerRunsItsStep) {
  testsupport::LogCapture capture("sip.ua.client", SAL::LOG_ALL);
  // For REREGISTER the argument picks the action: 1 rediscovers the proxies, 3 and 5 re-register,
  // 4 does so if the address changed. The state then shapes it: action 3 asks for a new call ID in
  // state 100, keeps the old one in 256 and takes no step in 0.
  const struct {
    const char* timer;
    int32_t state;
    intptr_t argument;
    std::vector<std::string> expected;
  } cases[] = {
      {"DOMAIN_DISCOVERY", 120, 0, {"discovery 0"}},
      {"REREGISTER", 100, 1, {"rediscover 1 0"}},
      {"REREGISTER", 100, 3, {"reRegister 1"}},
      {"REREGISTER", 256, 3, {"reRegister 0"}},
      {"REREGISTER", 512, 5, {"reRegister 0"}},
      {"REREGISTER", 512, 4, {"reRegister 0"}},  // reconnecting: re-registers even when unchanged
      {"REREGISTER", 0, 3, {}},
      {"UNREGISTERING_ENABLERS", 40, 0, {"SignOut"}},
      {"CHECK_ROUTING", 256, 0, {"technology 0 0", "connectionEvent 15 0"}},
      {"RECONNECT_TIMEOUT", 120, 0, {"registrationFailed empty"}},
      {"RECONNECT_TIMEOUT", 100, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.timer) + " in " + std::to_string(c.state) + " arg " + std::to_string(c.argument));
    timerClient->SIPClientImpl::setState(c.state);
    // Cleared after the state change, so that an entry made by the change itself is not mistaken
    // for one from the timer.
    journal.entries.clear();
    capture.reset();
    timerClient->arm(c.timer, 10, c.argument);
    // One millisecond short of the delay nothing may have happened. The next millisecond makes the
    // timer due.
    fire(9);
    EXPECT_TRUE(journal.entries.empty());
    fire(1);
    EXPECT_EQ(c.expected, journal.entries);
    // The log line shows that the timer did fire. Where the expected list is empty, the journal
    // alone could not tell this from a timer that was never armed.
    EXPECT_TRUE(capture.contains(std::string("SIP::SIPClientImpl::onTimer(") + c.timer + ")"));
  }
  // None of these steps may leave a timer armed, neither the one that fired nor a new one.
  EXPECT_EQ(0, timers->getTimerCount());
}

TEST_F(TimerTest, ReRegisterLogsAndFallsBack) {
  testsupport::LogCapture capture("sip.ua.client", SAL::LOG_ALL);
  client->setState(CLIENT_UNREGISTERED);
  // Argument 3 is logged as RETRY_REGISTER. In the unregistered state the name of the action is
  // still logged, and then an error takes the place of a registration.
  timerClient->arm("REREGISTER", 1000, 3);
  fire(1000);
  EXPECT_TRUE(capture.contains("action=RETRY_REGISTER"));
  EXPECT_TRUE(capture->contains(SAL::LOG_ERROR, "No implementation for re-register timer in state Unregistered"));

  // Registered: the first check records the address the stack finds now
  // (re-registering when it differs from the one at registration), the
  // second finds it unchanged and does nothing.
  client->setState(CLIENT_REGISTERED);
  timerClient->arm("REREGISTER", 1000, 4);
  fire(1000);
  EXPECT_TRUE(capture.contains("action=RETRY_REGISTER_IF_ADDRESS_CHANGE"));
  // How the first check turns out depends on the address of the machine running the test, so it is
  // not asserted. It is kept to be printed if the second check fails.
  const bool changed = capture.contains("- changed, action changed to RETRY_REGISTER");
  // The first check may have re-registered; its entry and its log lines must not count for the
  // second one.
  journal.entries.clear();
  capture.reset();
  timerClient->arm("REREGISTER", 1000, 4);
  fire(1000);
  EXPECT_TRUE(capture.contains("- unchanged, no action")) << capture.all() << changed;
  EXPECT_TRUE(journal.entries.empty());
}

TEST_F(TimerTest, ValidationFailureOnReRegisterSignsOutWithReason80) {
  // The fixture has already built a client without provisioning, and the setting takes effect at
  // creation. So that client is quit and dropped and a new one is built the same way.
  ConfigurationStore::setInt("OmaXml.Autoconfig", 1);
  client->quit();
  client.clear();
  SAL::SmartPtr<SIPClient> out;
  TimerClient* made = new TimerClient(out, timers.get(), journal);
  made->release();
  client = out;
  timerClient = made;
  ASSERT_TRUE(client->getProvisioning());  // the document reader: validate answers -6

  testsupport::LogCapture capture("sip.ua.client", SAL::LOG_WARN);
  // In these two states the REREGISTER timer validates the provisioned configuration before going
  // further. When that fails, no registration follows and the client signs out.
  for (int32_t state : {CLIENT_REGISTERING_VERIFYING, CLIENT_REPROVISIONING}) {
    client->setState(state);
    journal.entries.clear();
    timerClient->arm("REREGISTER", 1000, 3);
    fire(1000);
    EXPECT_EQ((std::vector<std::string>{"SignOut"}), journal.entries);
    // SignOut is recorded and not run, so the failure that was noted for it is still pending and
    // its reason can be read.
    EXPECT_TRUE(timerClient->isSignInFailurePending());
    EXPECT_EQ(REASON_AUTOCONFIG_FAILED, timerClient->getSignInFailureReason());
  }
  EXPECT_TRUE(capture.contains("Signing out ("));
}

TEST_F(TimerTest, SetStateTimerAndReplacedArming) {
  testsupport::LogCapture capture("sip.ua.client", SAL::LOG_INFO);
  client->setState(CLIENT_REGISTERING);
  // For SET_STATE the argument is the state to enter, here 0, which is the unregistered state.
  timerClient->arm("SET_STATE", 5, 0);
  timerClient->arm("SET_STATE", 5, 0);  // replaces the first arming
  // Arming a named timer that is already armed replaces it, so one timer is left and the delayed
  // change is logged once.
  EXPECT_EQ(1, timers->getTimerCount());
  EXPECT_TRUE(timerClient->isTimerArmed("SET_STATE"));
  fire(5);
  EXPECT_EQ(CLIENT_UNREGISTERED, client->getState());
  EXPECT_EQ(1, capture->count("Delayed state change to 0"));
  EXPECT_FALSE(timerClient->isTimerArmed("SET_STATE"));
}

TEST_F(TimerTest, SessionDisconnectEndsTheKindsOfTheRemovedCapabilities) {
  // Bits 0x08 and 0x20 each end the sessions of kind 1 and bit 0x10 those of kind 2, so 0x18 ends
  // both. Bit 0x40 touches neither. The last two columns are the sessions expected to be left.
  const struct {
    intptr_t bits;
    int left1, left2;
  } cases[] = {{0x08, 0, 1}, {0x20, 0, 1}, {0x10, 1, 0}, {0x18, 0, 0}, {0x40, 1, 1}};
  for (const auto& c : cases) {
    SAL::SmartPtr<MediaSessionTrackerImpl> tracker = MediaSessionTrackerImpl::getInstance();
    SAL::SmartPtr<MediaDialog> one = TrackedDialog::make("sip:one@test.local");
    SAL::SmartPtr<MediaDialog> two = TrackedDialog::make("sip:two@test.local");
    tracker->addSession(one.get(), 1);
    tracker->addSession(two.get(), 2);
    // A started circuit-switched call is listed as kind 3. None of the bits may end it, so that
    // kind must still count 1 in every case.
    tracker->onCsCallStarted(Uri("sip:share@test.local"));
    timerClient->arm("SESSION_DISCON", 5000, c.bits);
    fire(5000);
    for (int kind = 1; kind <= 3; ++kind) {
      SAL::Array<Uri> uris;
      tracker->getSessionUris(kind, uris);
      EXPECT_EQ(kind == 1 ? c.left1 : kind == 2 ? c.left2 : 1, uris.size()) << c.bits << " kind " << kind;
    }
    // The tracker is shared between the passes, so whatever a case left running is ended here;
    // otherwise it would be counted in the next one.
    for (int kind = 1; kind <= 2; ++kind) tracker->disconnectSessions(kind);
    tracker->onCsCallStopped(Uri("sip:share@test.local"));
  }
}

TEST_F(TimerTest, ReconnectReArmsOnlyShortlyAfterAnAddressChange) {
  // Set after the client was created: the time-out is looked up when the timer is armed, as the
  // logged 30000 ms confirm.
  ConfigurationStore::setInt("Client.ReconnectTimeout", 30000);
  testsupport::LogCapture capture("sip.ua.client", SAL::LOG_INFO);
  client->setState(CLIENT_RECONNECTING);
  // The age of the change counts from here. The firings come at 5000, 10000, 15000 and 20000 ms:
  // the first three are under 15001 and re-arm the timer, the fourth does not.
  timerClient->addressChanged();
  timerClient->arm("RECONNECT", 5000, 0);
  // The stack has no transport yet: each firing re-arms the time-out, and
  // "RECONNECT" again while the change is under 15001 ms old.
  fire(5000);
  EXPECT_TRUE(capture.contains("Set RECONNECT_TIMEOUT timer for 30000 ms"));
  EXPECT_TRUE(timerClient->isTimerArmed("RECONNECT"));
  fire(5000);
  EXPECT_TRUE(timerClient->isTimerArmed("RECONNECT"));
  fire(5000);  // 15000 ms after the change
  EXPECT_TRUE(timerClient->isTimerArmed("RECONNECT"));
  fire(5000);  // 20000 ms: no more
  EXPECT_FALSE(timerClient->isTimerArmed("RECONNECT"));
  EXPECT_EQ(4, capture->count("SIP::SIPClientImpl::onTimer(RECONNECT)"));
  EXPECT_TRUE(timerClient->isTimerArmed("RECONNECT_TIMEOUT"));
  journal.entries.clear();
  // The time-out was last re-armed by the firing at 20000 ms, so it is due exactly 30000 ms after
  // that. One single entry shows that the earlier armings were replaced and did not fire as well.
  fire(30000);
  EXPECT_EQ((std::vector<std::string>{"registrationFailed empty"}), journal.entries);
}

// A handler that overrides only what it must.
class MinimalHandler : public ClientHandler {
 public:
  // These four overrides are enough to make the class instantiable; everything else a test calls
  // on it runs the interface's own default.
  void onClientStateChange(int32_t, int32_t) override {}
  void onSignInFailed(int32_t, int32_t, const SimpleMessage&) override {}
  bool onAutoconfigMessage(const aString&, const aString&, uint32_t) override { return true; }
  int32_t ensureNetworkAccess(const aString&, int32_t) override { return 0; }
};

TEST(ClientHandlerDefaults, WebPageIsRefusedWithAWarning) {
  testsupport::LogCapture capture("sip.ua.client.handler", SAL::LOG_WARN);
  SAL::SmartPtr<MinimalHandler> handler;
  handler.attach(new MinimalHandler);
  EXPECT_FALSE(handler->onWebPage(aString("https://example.invalid/"), 1));
  const auto lines = capture->lines();
  // A fatal check, because the lines after it read element 0.
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(SAL::LOG_WARN, lines[0].first);
  EXPECT_NE(std::string::npos, lines[0].second.find("ClientHandler::onWebPage() - Not implemented!"));
  // The text already names its method, so no further function prefix may stand in front of it.
  EXPECT_EQ(std::string::npos, lines[0].second.find("(): ClientHandler"));

  // The other defaults do nothing.
  SAL::Array<RegistrationBinding> bindings;
  handler->onRoutingChange();
  handler->onRegistrationFailed();
  handler->onRegistrationSuccessful(3600, 0);
  handler->onRegistrationBindings(bindings);
  handler->onSignInTimingOut(100, ACTIVITY_DNS_DISCOVERY);
  handler->onSystemMessage(aString("t"), aString("m"), 1);
  handler->onProvisioningSucceeded();
  handler->onReprovisioningSucceeded();
  handler->onProvisionedIdentityChanged(nullptr, nullptr);
  handler->onProvisioningFailed(PROV_TIMED_OUT, ProvisioningMessage());
  handler->onMsisdnRequired(0);
  handler->onOtpRequired(0);
  // Still the one warning from onWebPage: none of the defaults called above has logged at this
  // level.
  EXPECT_EQ(1u, capture->lines().size());
}

TEST(ClientHandlerDefaults, NamesOfTheNumbers) {
  EXPECT_STREQ("REASON_AUTOCONFIG_FAILED", signInFailureReasonName(80));
  EXPECT_STREQ("REASON_FAILED_UNKNOWN", signInFailureReasonName(255));
  // For a number without a name these two functions return null, so a caller has to check before
  // printing. retryActionToString answers "Unknown" instead.
  EXPECT_EQ(nullptr, signInFailureReasonName(3));
  EXPECT_STREQ("ACTIVITY_PROVISIONING_INACTIVE", signInActivityName(4));
  EXPECT_STREQ("PROV_DORMANT", provisioningFailureName(-17));
  EXPECT_STREQ("PROV_INVALID_OTP", provisioningFailureName(-52));
  EXPECT_EQ(nullptr, provisioningFailureName(-6));
  EXPECT_STREQ("RETRY_WITH_FALLBACK_IDENTITY", SIP::retryActionToString(7));
  EXPECT_STREQ("Unknown", SIP::retryActionToString(8));
}

}  // namespace

// ---------------------------------------------------------------- numbers to URIs

class NumberTest : public ClientTest {
 protected:
  // The stored network codes are static and would reach into the next test. They are reset after
  // the base has ended the client that uses them.
  void TearDown() override {
    ClientTest::TearDown();
    RcseStack::Reset();
  }
  // A client for a SIM (and serving network) of this MCC-MNC and this dial pattern.
  void make(const char* mccMnc, const char* pattern) {
    // A test may call this several times to change the SIM or the pattern. The earlier client is
    // ended first, since its formatter keeps the pattern it was made with.
    if (client) {
      client->quit();
      client.clear();
    }
    RcseStack::StoreMccMnc(mccMnc);
    // The same code is stored for the SIM and for the serving network, so the two can never
    // disagree about the country in these tests.
    RcseStack::StoreOpMccMnc(mccMnc);
    ConfigurationStore::setString("ulmar_dial_pattern", pattern);
    client = SIPClientImpl::create("", timers.get());
  }
  // The road for a number as typed by a user. The text is copied into the returned string before
  // the temporary URI goes away.
  std::string number(const char* text) { return client->formatSipUriFromPhoneNumber(text).getUriText().c_str(); }
  std::string one(const char* uri) { return client->formatUri(Uri(uri)).getUriText().c_str(); }
  // The road for a contact with several URIs: formatUris must pick exactly one of them, and that
  // one is returned already formatted.
  std::string first(std::initializer_list<const char*> uris) {
    SAL::Array<Uri> in;
    for (const char* u : uris) in.add(Uri(u));
    SAL::Array<Uri> out = client->formatUris(in);
    EXPECT_EQ(1, out.size());
    // The size check above does not stop the test, so an empty result is caught here before
    // element 0 is read.
    return out.size() ? out[0].getUriText().c_str() : "";
  }
};

TEST_F(NumberTest, ChileanSimBringsEveryFormToTheMobileNumber) {
  make("73001", "sip:<digits>@test.local");
  testsupport::LogCapture capture("sip.ua.client", SAL::LOG_ALL);
  // Spaces are dropped, then the length decides what is missing: the 8 digits 91234567 get +569 in
  // front, the 9 digits 991234567 get +56, and the 10 digits 5691234567 get a 9 after the 56. All
  // end as +56991234567.
  EXPECT_EQ("sip:+56991234567@test.local", number("9123 4567"));
  EXPECT_TRUE(capture.contains("chilieWorkaround '91234567' => '+56991234567'"));
  EXPECT_EQ("sip:+56991234567@test.local", number("991234567"));
  EXPECT_EQ("sip:+56991234567@test.local", number("56991234567"));
  EXPECT_EQ("sip:+56991234567@test.local", number("5691234567"));
}

TEST_F(NumberTest, NonChileanSimIsNotRewritten) {
  make("302720", "tel:<formatted-digits>");
  // The ten national digits get the country code 1 because the stored network code sets the
  // region; the pattern's placeholder asks for the international form.
  EXPECT_EQ("tel:+16135550123", number("613 555 0123"));
  // Eight digits would be a Chilean mobile number on a Chilean SIM.
  make("302720", "sip:<digits>@test.local");
  // The placeholder <digits> takes the digits as they are, so apart from the dropped space the
  // number comes through unchanged.
  EXPECT_EQ("sip:91234567@test.local", number("9123 4567"));
}

TEST_F(NumberTest, TheDomainOfTheIdentityFillsThePattern) {
  make("302720", "sip:<formatted-digits>@<domain>");
  SAL::SmartPtr<SIPStackIdentity> identity;
  identity.attach(new SIPStackIdentityImpl(Uri("sip:+16135550100@ims.example.net")));
  client->setIdentity(identity);
  // The host of the identity's URI takes the place of <domain>. The digits placeholder stays, as
  // it is filled anew for each number.
  EXPECT_EQ(aString("sip:<formatted-digits>@ims.example.net"), client->getUriFormatter()->getTemplate());
  EXPECT_EQ("sip:+16135550123@ims.example.net", number("613 555 0123"));
}

TEST_F(NumberTest, OnlyPhoneNumbersAreFormatted) {
  make("302720", "sip:<formatted-digits>@test.local");
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      // Letters: not a phone number, passed through.
      {"sip:alice@example.com", "sip:alice@example.com"},
      // Already international: formatted whatever the scheme.
      {"sip:+16135550123@example.com", "sip:+16135550123@test.local"},
      // A local number toward a sip pattern is left as it is...
      {"sip:6135550123@example.com", "sip:6135550123@example.com"},
      // ...but a tel URI is formatted.
      {"tel:6135550123", "sip:+16135550123@test.local"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.out, one(c.in)) << c.in;
  // Brackets, hyphens, the star and the dial characters w, p and N are all accepted in a number.
  // An upper-case W is not, and a URI without a user part is no phone number either.
  EXPECT_TRUE(SIPClientImpl::isPhoneNumberUri(Uri("tel:*31(555)w1p2N-3")));
  EXPECT_FALSE(SIPClientImpl::isPhoneNumberUri(Uri("tel:555W1")));
  EXPECT_FALSE(SIPClientImpl::isPhoneNumberUri(Uri("sip:example.com")));
}

// A telephone user part carries its number and then parameters (an
// extension, a subaddress, number portability data); only the number is
// formatted, as for the same number written as a tel URI.
TEST_F(NumberTest, ParametersOfATelephoneUserPartStayOutOfTheNumber) {
  make("302720", "sip:<formatted-digits>@test.local");
  // If the digits of a parameter ran into the number, ext=1234 would turn +16135550123 into
  // +161355501231234. The last entry also hides a second plus sign in a parameter, which must not
  // be read as the start of a number.
  const char* uris[] = {
      "tel:+1-613-555-0123;ext=1234",
      "sip:+1-613-555-0123;ext=1234@example.com;user=phone",
      "sip:+16135550123;isub=1411@example.com;user=phone",
      "sip:+16135550123;npdi;rn=+16135559999@example.com;user=phone",
      "sip:+1-613-555-0123;cic=+1-5678;ext=22@example.com;user=phone",
  };
  for (const char* uri : uris) {
    EXPECT_EQ("sip:+16135550123@test.local", one(uri)) << uri;
    // The same URI in second place behind a plain name: it still has to be recognised as
    // international and be chosen over the first one.
    EXPECT_EQ("sip:+16135550123@test.local", first({"sip:bob@example.com", uri})) << uri;
  }
}

// The capabilities offered to one contact are filed under its number: the
// same number with parameters in its user part (an extension, a subaddress,
// number portability data) is the same contact, and the number its
// parameters' digits would spell is another one.
TEST_F(NumberTest, IndividualCapabilitiesAreFiledUnderTheNumberWithoutItsParameters) {
  make("302720", "sip:<formatted-digits>@test.local");
  SAL::SmartPtr<RCS::OptionsManagerImpl> options;
  options.attach(new RCS::OptionsManagerImpl(nullptr));
  // Set by hand because this manager was created on its own and not by the client. It needs the
  // client to bring the URIs to one common form before filing them.
  options->setClient(client.get());
  SAL::Array<aString> include;
  include.add(aString(RCS::tags::kGsmaIs));
  options->setIndividualCaps(Uri("sip:+16135550123@example.com;user=phone"), &include, nullptr);
  const struct {
    const char* uri;
    bool same;
  } cases[] = {
      {"sip:+1-613-555-0123@example.com;user=phone", true},
      {"sip:+16135550123;npdi;rn=+16135559999@example.com;user=phone", true},
      {"sip:+16135550123;isub=1411@example.com;user=phone", true},
      {"sip:+1-613-555-0123;ext=1234@example.com;user=phone", true},
      {"sip:+161355501231234@example.com;user=phone", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.same, options->getIndividualCaps(Uri(c.uri), nullptr, nullptr)) << c.uri;

  // Filed under a number with parameters, they are not offered to the number
  // its parameters' digits would spell.
  options->setIndividualCaps(Uri("sip:+16135550123@example.com;user=phone"), nullptr, nullptr);
  options->setIndividualCaps(Uri("sip:+16135550123;ext=1234@example.com;user=phone"), &include, nullptr);
  EXPECT_TRUE(options->getIndividualCaps(Uri("sip:+16135550123@example.com;user=phone"), nullptr, nullptr));
  EXPECT_FALSE(options->getIndividualCaps(Uri("sip:+161355501231234@example.com;user=phone"), nullptr, nullptr));
  options->setClient(nullptr);
}

TEST_F(NumberTest, LocalNumbersAreFormattedTowardTelPatterns) {
  // The capital letters show that the pattern's scheme is recognised in any case: the local number
  // in a sip URI is formatted, as it would not be toward a sip pattern.
  make("302720", "TEL:<formatted-digits>");
  // The scheme's case is the pattern's.
  EXPECT_EQ(aString("+16135550123"), client->formatUri(Uri("sip:6135550123@example.com")).getUser());
  // No Chilean rewrite on this road even with a Chilean SIM.
  make("73001", "sip:<digits>@test.local");
  // formatUri leaves the eight digits alone, whereas formatSipUriFromPhoneNumber with the same SIM
  // and pattern would give +56991234567.
  EXPECT_EQ("sip:91234567@test.local", one("tel:91234567"));
}

TEST_F(NumberTest, TheFirstInternationalUriOrElseTheFirstUriIsChosen) {
  make("302720", "sip:<formatted-digits>@test.local");
  EXPECT_EQ("sip:+16135550123@test.local", first({"sip:bob@example.com", "tel:+1-613-555-0123"}));
  // Neither URI is international, so the first is taken although the second one holds a number. In
  // the case after it the first is a local tel URI, which is then formatted as usual.
  EXPECT_EQ("sip:bob@example.com", first({"sip:bob@example.com", "sip:6135550123@example.com"}));
  EXPECT_EQ("sip:+16135550123@test.local", first({"tel:6135550123", "sip:bob@example.com"}));
  EXPECT_EQ("sip:6135550123@example.com", first({"sip:6135550123@example.com", "sip:bob@example.com"}));
}

TEST_F(NumberTest, CarrabelGivesThePhoneNumberLibraryItsDiallingValues) {
  make("302720", "tel:<formatted-digits>");
  ConfigurationStore::setString("ServiceScheme", "Carrabel");
  // Called directly because the scheme is put in the store after the client was built. The test
  // passes if the phone number library's shared instance exists afterwards.
  impl().applyOperatorDiallingValues();
  EXPECT_FALSE(PhoneNumberUtil::instanceMissing());
}

// ---------------------------------------------------------------- presence wiring

namespace {

// A presence manager that records what the client asks of it.
class FakePresenceManager : public PresenceManager {
 public:
  // Writes down init and quit, the two calls that mark its lifetime. Nearly everything else
  // answers null, false or empty, apart from the presence flag, which is true, and the two public
  // fields a test can set.
  explicit FakePresenceManager(Journal& journal) : m_journal(journal) {}
  void init() override { m_journal.add("presence init"); }
  void quit() override { m_journal.add("presence quit"); }
  int getState() override { return 0; }
  void addHandler(PresenceHandler*) override {}
  void removeHandler(PresenceHandler*) override {}
  void addStateListener(PresenceHandlerPtr) override {}
  void removeStateListener(PresenceHandlerPtr) override {}
  void publishAndSignOut() override {}
  SAL::SmartPtr<Subscription> subscribe(const Uri&, const SAL::Array<aString>&, const char*, int,
                                        SubscriptionListener*) override {
    return nullptr;
  }
  SAL::SmartPtr<Subscription> subscribe(const Uri&, const char*, const char*, bool, int,
                                        SubscriptionListener*) override {
    return nullptr;
  }
  bool unsubscribe(const Uri&, const char*) override { return false; }
  SAL::SmartPtr<Subscription> subscribeToPollList() override { return nullptr; }
  SAL::SmartPtr<Publisher> getPublisher() override { return m_publisher; }
  bool fetchHardState(HardStateListener*) override { return false; }
  bool fetchPresenceRules(WatcherPermissionListener*) override { return false; }
  bool subscribeToWatcherInfo(WatcherInfoHandler*) override { return false; }
  SAL::SmartPtr<WatcherInfoManager> getWatcherInfoManager() override { return nullptr; }
  SAL::SmartPtr<BuddyListEntry> getBuddyList() override { return nullptr; }
  SAL::SmartPtr<BuddyListEntry> getDefaultList() override { return nullptr; }
  void downloadAvatar(SAL::SmartPtr<UserPresence>) override {}
  bool uploadAvatar(const char*) override { return false; }
  aString getTempUploadAvatarPath() override { return aString(); }
  aString getAvatarFolder() override { return aString(); }
  bool publishLocalPresence() override { return false; }
  void publishWhenReady() override {}
  SAL::SmartPtr<UserPresence> getLocalPresence() override { return nullptr; }
  SAL::SmartPtr<UserPresence> getUserPresence(const Uri&) override { return nullptr; }
  void getPresences(PresenceMap&) override {}
  bool isPresenceEnabled() override { return true; }
  bool isPublishEnabled() override { return m_publish; }
  bool isXdmsEnabled() override { return false; }
  SAL::SmartPtr<PresenceXdmsClientImpl> getXdmsClient() override { return nullptr; }
  SAL::SmartPtr<XCAPClient> getXcapClient() override { return nullptr; }
  bool isDefaultListSubscribed() override { return false; }
  void setOfflinePresence() override {}
  aString getDisplayName(const Uri&) override { return aString(); }
  SAL::SmartPtr<SIPStackIdentity> getStackIdentity() override { return nullptr; }
  void downloadContacts() override {}
  SAL::SmartPtr<UserPresence> getLiveStatePresence() override { return nullptr; }

  // Handed out by getPublisher as it is, so a test can check that the client passes on the same
  // object.
  SAL::SmartPtr<Publisher> m_publisher;
  bool m_publish = false;

 private:
  Journal& m_journal;
};

// The factory is a plain function without a context argument, so it reaches the test's journal
// through this pointer. It has to be set before a sign-in runs the factory.
Journal* g_factoryJournal = nullptr;

// The factory returns nothing: it gives the manager to the client through setPresenceManager. Its
// own entry comes first, so the journal shows creation before init.
void makeFakePresenceManager(SIPClientImpl* client) {
  g_factoryJournal->add("factory");
  PresenceManagerPtr manager;
  manager.attach(new FakePresenceManager(*g_factoryJournal));
  client->setPresenceManager(manager);
}

class PresenceWiringTest : public ClientTest {
 protected:
  void TearDown() override {
    // The factory is a static of the client class and would otherwise also serve the clients of
    // later tests. It is removed before the journal pointer it uses becomes null.
    SIPClientImpl::setPresenceManagerFactory(nullptr);
    g_factoryJournal = nullptr;
    ClientTest::TearDown();
  }
  Journal journal;
};

}  // namespace

TEST_F(PresenceWiringTest, WithoutAManagerTheQueriesAnswerFalseOrNull) {
  client = SIPClientImpl::create("", timers.get());
  // With no factory installed a sign-in leaves the manager null, and the queries have to cope with
  // that by answering false or null.
  client->SignIn(0);
  EXPECT_TRUE(impl().getPresenceManager().isNull());
  EXPECT_FALSE(impl().isPresenceEnabled());
  EXPECT_FALSE(impl().isPublishEnabled());
  EXPECT_TRUE(impl().getPublisher().isNull());
}

TEST_F(PresenceWiringTest, TheInstalledFactoryMakesOneManagerAtSignInAndQuitEndsIt) {
  g_factoryJournal = &journal;
  SIPClientImpl::setPresenceManagerFactory(&makeFakePresenceManager);
  client = SIPClientImpl::create("", timers.get());
  EXPECT_TRUE(impl().getPresenceManager().isNull()) << "made only at sign-in";

  client->SignIn(0);
  // The second sign-in must find the manager from the first and keep it. The journal at the end
  // proves it with a single "factory" and a single "presence init".
  client->SignIn(0);
  ASSERT_FALSE(impl().getPresenceManager().isNull());
  EXPECT_TRUE(impl().isPresenceEnabled());
  EXPECT_FALSE(impl().isPublishEnabled());
  // The cast holds because the factory installed above makes nothing but this fake.
  auto* fake = static_cast<FakePresenceManager*>(impl().getPresenceManager().get());
  // Changed after sign-in to show that the client asks the manager at each call and keeps no copy
  // of the answer.
  fake->m_publish = true;
  fake->m_publisher = Publisher::create(client->getStack().get());
  EXPECT_TRUE(impl().isPublishEnabled());
  EXPECT_EQ(fake->m_publisher.get(), impl().getPublisher().get());
  // The fake's own quit just writes an entry, so the test has to end the publisher it made, and
  // does so while the client's stack is still running.
  fake->m_publisher->quit();
  fake->m_publisher.clear();

  client->quit();
  client.clear();
  // The exact list also shows that the client's quit ends the manager once and that destroying the
  // client afterwards does not end it again.
  EXPECT_EQ((std::vector<std::string>{"factory", "presence init", "presence quit"}), journal.entries);
}
