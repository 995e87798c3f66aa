// The client's side of provisioning: starting it for the service observer,
// applying documents (OMA "parm" or "param"), turning the provisioned
// identity and P-CSCF into stack settings, re-provisioning while registered,
// and how each callback of the provisioning object reaches the handler or
// ends in sign-out.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/Enablers/Client/FakeCapabilities.h"
#include "Enablers/Client/impl/CapabilityManagers.h"
#include "Enablers/Client/impl/ClientProvisioningImpl.h"
#include "Enablers/Client/impl/SIPClientImpl.h"
#include "SAL/OS/TimerManager.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/SIPStackIdentity.h"
#include "support/ExternalProgram.h"
#include "support/LogCapture.h"
#include "support/Loopback.h"
#include "support/TempDir.h"

using SAL::aString;
using SAL::ConfigurationStore;
using namespace SIP;

namespace {

// Fixed starting value for the virtual timer manager made in SetUp, so a test begins at the same
// point whatever the real clock says.
constexpr int64_t kStart = 1000000;
// Serves two purposes: the fake's factory is registered under this name, and a test that sets the
// key to 1 in the ConfigurationStore before make() gets a client bound to a FakeProvisioning.
constexpr const char* kFakeKey = "Test.FakeProvisioning";

// One ordered list shared by the Handler and the ProvClient, so a test can check the order of
// events across both, for example that "rediscover 1 0" comes before "reprovisioned".
struct Journal {
  std::vector<std::string> entries;
  void add(const std::string& entry) { entries.push_back(entry); }
  // The entries without the conditional re-discoveries that the client's
  // technology and service-scheme reactions add on their own.
  std::vector<std::string> own() const {
    std::vector<std::string> out;
    // rfind with position 0 matches at the start of the string only. "rediscover 0 5" is dropped,
    // while "rediscover 1 0", the unconditional form that re-provisioning asks for, is kept.
    for (const std::string& e : entries)
      if (e.rfind("rediscover 0 ", 0) != 0) out.push_back(e);
    return out;
  }
  // Compares whole entries, so numbers and trailing spaces count: "failed -2 " with its space
  // differs from "failed -2".
  bool has(const std::string& entry) const {
    for (const std::string& e : entries)
      if (e == entry) return true;
    return false;
  }
  int count(const std::string& prefix) const {
    int n = 0;
    for (const std::string& e : entries) n += e.rfind(prefix, 0) == 0;
    return n;
  }
};

// Records every upward call of the client.
class Handler : public ClientHandler {
 public:
  // Keeps a reference, not a copy, so the journal has to outlive the handler.
  explicit Handler(Journal& journal) : m_journal(journal) {}
  void onClientStateChange(int32_t, int32_t) override {}
  void onSignInFailed(int32_t state, int32_t reason, const SimpleMessage&) override {
    m_journal.add("signInFailed " + std::to_string(state) + " " + std::to_string(reason));
  }
  void onSignInTimingOut(int32_t state, int32_t activity) override {
    m_journal.add("timingOut " + std::to_string(state) + " " + std::to_string(activity));
  }
  // The title arrives first and the text second, so a message with title "title", text "text" and
  // flags 1 is recorded as "eua title|text|1".
  bool onAutoconfigMessage(const aString& second, const aString& first, uint32_t flags) override {
    m_journal.add("eua " + std::string(second.c_str()) + "|" + first.c_str() + "|" + std::to_string(flags));
    return euaAnswer;
  }
  void onSystemMessage(const aString& second, const aString& first, uint32_t flags) override {
    m_journal.add("system " + std::string(second.c_str()) + "|" + first.c_str() + "|" + std::to_string(flags));
  }
  // The fixed answer 2 is neither 0 nor 1, which lets a test tell that the client passes the
  // handler's own number through isNetworkAccessAvailable().
  int32_t ensureNetworkAccess(const aString& url, int32_t flag) override {
    m_journal.add("network " + std::string(url.c_str()) + " " + std::to_string(flag));
    return 2;
  }
  void onProvisioningSucceeded() override { m_journal.add("provisioned"); }
  void onReprovisioningSucceeded() override { m_journal.add("reprovisioned"); }
  // Records the URI in use first and the proposed one second, which is the order the expectations
  // rely on.
  void onProvisionedIdentityChanged(const SAL::SmartPtr<SIPStackIdentity>& current,
                                    const SAL::SmartPtr<SIPStackIdentity>& replacement) override {
    m_journal.add("identityChanged " + std::string(current->getUri().getAddress(true).c_str()) + " " +
                  replacement->getUri().getAddress(true).c_str());
  }
  void onProvisioningFailed(int32_t code, const ProvisioningMessage& message) override {
    m_journal.add("failed " + std::to_string(code) + " " + message.text.c_str());
  }
  void onMsisdnRequired(int32_t kind) override { m_journal.add("msisdn " + std::to_string(kind)); }
  void onOtpRequired(int32_t value) override { m_journal.add("otp " + std::to_string(value)); }
  // Returning true is what onOpenWebPage() turns into 1; without a handler it yields 0.
  bool onWebPage(const aString& url, int32_t protocol) override {
    m_journal.add("web " + std::string(url.c_str()) + " " + std::to_string(protocol));
    return true;
  }

  // The answer given to the agreement prompt. A test sets it to false to see the client sign out.
  bool euaAnswer = true;

 private:
  Journal& m_journal;
};

// The client with sign-out, retries and re-discovery recorded instead of run.
class ProvClient : public SIPClientImpl {
 public:
  // The base constructor stores the new object through `out`, which is why make() can ignore the
  // result of new.
  ProvClient(SAL::SmartPtr<SIPClient>& out, SAL::TimerManager* timers, Journal& journal)
      : SIPClientImpl(out, "001010000000001", timers), m_journal(journal) {}
  // Because sign-out is only noted, the client stays as it was and a test can still query the
  // failure reason afterwards.
  void SignOut() override { m_journal.add("SignOut"); }
  // Writes the flag as 0 or 1, so an unconditional call with value 0 becomes "rediscover 1 0".
  // Journal::own() filters on that digit.
  void rediscoverProxies(bool unconditionally, int32_t value) override {
    m_journal.add("rediscover " + std::to_string(int(unconditionally)) + " " + std::to_string(value));
  }
  // REGISTER follows the connection to the proxy (once; on the socket-queue thread).
  void onTransportConnected(SIPTransport* transport, const SAL::Host& remote, const SAL::Host& local) override {
    // The base class handles the connection first; the state is read after it has returned.
    SIPClientImpl::onTransportConnected(transport, remote, local);
    // The state is tested before the exchange, so a connection made in another state does not use
    // up the single REGISTER. exchange() returns the old value: false for the first caller, true
    // for later ones.
    if (getState() == CLIENT_REGISTERING && !m_followed.exchange(true)) sendRegisterRequest();
  }

 protected:
  // Recorded instead of scheduled, so no retry changes the state while a test is still checking
  // it.
  void retryRegistration(int32_t delaySeconds, int32_t action) override {
    m_journal.add("retry " + std::to_string(delaySeconds) + " " + std::to_string(action));
  }

 private:
  // Atomic because the transport callback that reads and sets it runs on the socket-queue thread.
  std::atomic<bool> m_followed{false};
  Journal& m_journal;
};

// A provisioning object whose answers the test sets; it records what the
// client asked of it. Its applyDoc is the document reader's.
class FakeProvisioning : public ClientProvisioningImpl {
 public:
  // Recorded so that a test can see the client bind to the object again after a reset.
  int32_t init() override {
    calls.push_back("init");
    return 0;
  }
  // A plain query, left out of `calls` so that the expected lists hold just the actions the client
  // started. isValidating() is treated the same way.
  int32_t wasProvisionedOnce() override { return provisionedOnce; }
  int32_t firstTime() override {
    calls.push_back("firstTime");
    return firstTimeResult;
  }
  int32_t validate() override {
    calls.push_back("validate");
    return 0;
  }
  int32_t isValidating() override { return validating; }
  void expireCurrentDocument() override { calls.push_back("expire"); }
  int32_t resetProvisioningState() override {
    calls.push_back("reset");
    return 0;
  }
  // Empties the inherited identity to imitate a server that delivered none, after a document had
  // already supplied one.
  void forgetIdentity() { m_identity.clear(); }

  // With the default 0, provisioning() goes on to firstTime(); 1 means provisioned before, and -1
  // that it cannot be told.
  int32_t provisionedOnce = 0;
  int32_t firstTimeResult = 0;
  int32_t validating = 0;
  std::vector<std::string> calls;
};

// Has the signature registerFactory() takes, so the concrete type is hidden behind Provisioning
// and the fixture's fake() casts back to it.
SAL::SmartPtr<Provisioning> makeFake() {
  SAL::SmartPtr<Provisioning> fake;
  fake.attach(new FakeProvisioning);
  return fake;
}

class CountingConfigListener : public ClientConfigurationListener {
 public:
  void onConfigurationChanged(ClientConfigurationObject*) override { ++count; }
  int count = 0;
};

// A provisioning document; `element` is the parameter element's name.
std::string document(const std::string& element, const std::string& user = "alice",
                     const std::string& password = "s3cret", const std::string& pcscf = "127.0.0.1:5088",
                     const std::string& pcscfType = "IPv4") {
  // Values are inserted unescaped, so callers must pass text without quotes, ampersands or angle
  // brackets. With element "parm", param("version", "1") gives <parm name="version" value="1"/>.
  auto param = [&](const std::string& name, const std::string& value) {
    return "<" + element + " name=\"" + name + "\" value=\"" + value + "\"/>";
  };
  return "<?xml version=\"1.0\"?>\n<wap-provisioningdoc version=\"1.1\">\n"
         "<characteristic type=\"VERS\">" +
         param("version", "1") + param("validity", "3600") +
         "</characteristic>\n"
         "<characteristic type=\"APPLICATION\">" +
         param("AppID", "ap2001") + param("Timer_T1", "700") +
         "<characteristic type=\"APPAUTH\">" + param("AuthType", "Digest") + param("Realm", "test.local") +
         param("UserName", user) + param("UserPwd", password) +
         "</characteristic>"
         "<characteristic type=\"Public_user_identity_List\">" +
         param("Public_user_Identity", "sip:" + user + "@test.local") +
         "</characteristic>"
         "<characteristic type=\"LBO_P-CSCF_Address\">" +
         param("Address", pcscf) + param("AddressType", pcscfType) +
         "</characteristic>"
         "<characteristic type=\"Ext\">" +
         param("Q-Value", "0.5") +
         "</characteristic>"
         "<characteristic type=\"SERVICES\">" +
         param("chatAuth", "1") +
         "</characteristic>"
         "</characteristic>\n</wap-provisioningdoc>\n";
}

std::string text(const Uri& uri) { return uri.getUriText().c_str(); }

// Common ground for these tests. The order is: set the configuration, call make(), then drive the
// client and compare the journal. A test that needs a second client must quit and clear the first.
class ProvisioningClientTest : public ::testing::Test {
 protected:
  // Runs once per test suite, and so once more for the derived sign-in suite, which registers the
  // same factory under the same key again. Registering has no effect on a test that leaves
  // kFakeKey unset.
  static void SetUpTestSuite() { ClientProvisioningImpl::registerFactory(kFakeKey, &makeFake); }

  void SetUp() override {
    // The store is shared by the whole process, so it is emptied before and after each test to
    // keep settings such as SIP.Transport.T1 from leaking into the next one.
    ConfigurationStore::clear();
    clienttest::FakeCapabilities::install();
    timers = SAL::TimerManager::createVirtual(kStart);
    handler.attach(new Handler(journal));
  }
  void TearDown() override {
    // Some tests have already cleared their client. A remaining one is told to quit before its
    // reference is dropped, and before the timer manager it was given quits.
    if (client) {
      client->quit();
      client.clear();
    }
    timers->quit();
    ConfigurationStore::clear();
  }

  // Makes the client (after the test has set the configuration).
  void make(bool withHandler = true) {
    // The constructor fills `client` through its first argument; the reference that came with new
    // is then given up on the next line.
    new ProvClient(client, timers.get(), journal);
    client->release();  // `client` holds it now
    if (withHandler) client->setClientHandler(handler.get(), 0);
  }
  // The static cast holds because make() puts nothing but a ProvClient into `client`. It gives
  // access to callbacks that the SIPClient interface type is not used for here.
  SIPClientImpl& impl() { return *static_cast<SIPClientImpl*>(client.get()); }
  // Usable only after make() with kFakeKey set; otherwise the client has no FakeProvisioning to
  // cast to.
  FakeProvisioning& fake() {
    auto* f = dynamic_cast<FakeProvisioning*>(client->getProvisioning().get());
    EXPECT_NE(nullptr, f);
    return *f;
  }
  // The assertion leaves this helper, not the calling test: text that does not parse is never
  // handed to the client, and the test runs on with a recorded failure.
  void apply(const std::string& xml) {
    TiXmlDocument doc;
    doc.Parse(xml.c_str());
    ASSERT_FALSE(doc.Error());
    client->applyProvisioningDocument(doc);
  }
  // Null both when the client has no identity and when its identity did not come from
  // provisioning, so tests check it before use.
  ProvisionedIdentity* identity() { return dynamic_cast<ProvisionedIdentity*>(client->getIdentity().get()); }

  // Declared first and therefore destroyed last, because the handler and the client keep
  // references to it.
  Journal journal;
  SAL::SmartPtr<Handler> handler;
  SAL::SmartPtr<SAL::TimerManager> timers;
  SAL::SmartPtr<SIPClient> client;
};

// ---------------------------------------------------------------- provisioning()

TEST_F(ProvisioningClientTest, WithoutProvisioningObjectTheIdentityDecides) {
  // With kFakeKey unset the client has no provisioning object, and provisioning() can go by its
  // identity alone.
  make();
  ASSERT_FALSE(client->getProvisioning());
  client->provisioning();
  // The entry ends in a space because the failure carries an empty message text after the code.
  EXPECT_EQ(std::vector<std::string>{"failed -4 "}, journal.entries);

  journal.entries.clear();
  SAL::SmartPtr<SIPStackIdentity> identity;
  identity.attach(new SIPStackIdentityImpl(Uri("sip:carol@test.local")));
  // An identity set by hand is enough for success to be reported, though nothing was fetched or
  // applied.
  client->setIdentity(identity);
  client->provisioning();
  EXPECT_EQ(std::vector<std::string>{"provisioned"}, journal.entries);
}

TEST_F(ProvisioningClientTest, FirstTimeResultsBecomeFailureCodes) {
  ConfigurationStore::setInt(kFakeKey, 1);
  make();
  // Five results have a code of their own: -10, -9, -8, -7 and -4 become -17, -16, -12, -3 and -5.
  // The other negative results tested collapse to -2. Zero and positive results leave the handler
  // silent, since the outcome is still to come.
  const struct {
    int32_t result;
    const char* heard;  // empty: nothing now
  } cases[] = {{-10, "failed -17 "}, {-9, "failed -16 "}, {-8, "failed -12 "}, {-7, "failed -3 "},
               {-4, "failed -5 "},   {-6, "failed -2 "},  {-5, "failed -2 "},  {-3, "failed -2 "},
               {-2, "failed -2 "},   {-1, "failed -2 "},  {0, ""},           {7, ""}};
  for (const auto& c : cases) {
    journal.entries.clear();
    // Drops what earlier steps recorded, such as calls made while the client was being set up, so
    // the list holds this round's calls alone.
    fake().calls.clear();
    fake().firstTimeResult = c.result;
    client->provisioning();
    EXPECT_EQ(std::vector<std::string>{"firstTime"}, fake().calls) << c.result;
    if (*c.heard)
      EXPECT_EQ(std::vector<std::string>{c.heard}, journal.entries) << c.result;
    else
      EXPECT_TRUE(journal.entries.empty()) << c.result;
  }
}

TEST_F(ProvisioningClientTest, ProvisionedOnceConfirmsOrValidatesAtOnce) {
  ConfigurationStore::setInt(kFakeKey, 1);
  make();
  // An unknown history is reported as the general failure -2.
  fake().provisionedOnce = -1;  // cannot tell
  client->provisioning();
  EXPECT_EQ(std::vector<std::string>{"failed -2 "}, journal.entries);

  journal.entries.clear();
  // From here the client counts as provisioned, and the same pending validation is tried under
  // both settings of Client.ReprovisionImmediately.
  fake().provisionedOnce = 1;
  fake().validating = 1;
  client->provisioning();  // validation pending, but not asked to validate at once
  EXPECT_EQ(std::vector<std::string>{"provisioned"}, journal.entries);
  // Checks for an empty list first, because back() on an empty vector is undefined.
  EXPECT_TRUE(fake().calls.empty() || fake().calls.back() != "validate");

  journal.entries.clear();
  // With this setting the client validates instead of confirming, and the handler hears nothing
  // yet: success or failure is reported by a later callback.
  ConfigurationStore::setInt("Client.ReprovisionImmediately", 1);
  testsupport::LogCapture log("sip.ua.client");
  client->provisioning();
  EXPECT_TRUE(journal.entries.empty());
  EXPECT_EQ("validate", fake().calls.back());
  EXPECT_TRUE(log->contains("Provisioning::validate() returned 0"));
}

TEST_F(ProvisioningClientTest, ResetForgetsTheStateAndBindsAgain) {
  make();
  {
    // The capture lives in its own block so that it ends before the client is replaced.
    testsupport::LogCapture log("sip.ua.client");
    client->resetProvisioning();
    EXPECT_TRUE(log->contains(SAL::LOG_ERROR, "resetProvisioning(): Provisioning is null"));
  }
  client->quit();
  client.clear();
  ConfigurationStore::setInt(kFakeKey, 1);
  make();
  // Clears anything recorded while the client was made, so the "init" expected below can come only
  // from resetProvisioning().
  fake().calls.clear();
  client->resetProvisioning();
  // The order matters: the stored state is forgotten first and the object is initialised
  // afterwards, so it starts without the old state.
  EXPECT_EQ((std::vector<std::string>{"reset", "init"}), fake().calls);
}

// ---------------------------------------------------------------- documents

// What a client knows after a document was applied.
struct Applied {
  std::string uri, user, realm, password;
  // Indexed by the stack's proxy kind: 0 is UDP, 1 is TCP and 2 is TLS, as the expected URIs below
  // show.
  std::string proxies[3];
  int proxyCounts[3] = {0, 0, 0};
  // Starts at -1 so that a value never filled in cannot pass for the expected transport 0.
  int transport = -1;
  std::string t1, appAuthUser, qValue, chatAuth;
  std::vector<std::string> heard;
  // Compares each field by hand. A field added to the struct has to be added here too, or a
  // difference in it between parm and param would go unnoticed.
  bool operator==(const Applied& o) const {
    return uri == o.uri && user == o.user && realm == o.realm && password == o.password &&
           proxies[0] == o.proxies[0] && proxies[1] == o.proxies[1] && proxies[2] == o.proxies[2] &&
           proxyCounts[0] == o.proxyCounts[0] && proxyCounts[1] == o.proxyCounts[1] &&
           proxyCounts[2] == o.proxyCounts[2] && transport == o.transport && t1 == o.t1 &&
           appAuthUser == o.appAuthUser && qValue == o.qValue && chatAuth == o.chatAuth && heard == o.heard;
  }
};

TEST_F(ProvisioningClientTest, ParmDocumentFromFileIsAppliedLikeParam) {
  testsupport::TempDir dir("provclient");
  ASSERT_TRUE(dir.ok());
  std::vector<Applied> results;
  for (const char* element : {"parm", "param"}) {
    // Without this, settings left by the first pass, such as SIP.Transport.T1 = 700, could make
    // the second pass look right even if its document were ignored.
    ConfigurationStore::clear();
    ConfigurationStore::setInt("OmaXml.Autoconfig", 1);
    journal.entries.clear();
    make();
    // Attached to the root logger at the lowest threshold and before the file is applied, so the
    // password check covers more than the client's own log channel.
    testsupport::LogCapture all(SAL::Logger::getRootLogger(), SAL::LOG_ALL);
    client->applyProvisioningFile(dir.write(std::string(element) + ".xml", document(element)).c_str());
    EXPECT_FALSE(all->contains("s3cret")) << "the password reached the log";

    Applied a;
    ProvisionedIdentity* id = identity();
    // A missing identity leaves the strings empty, and the comparisons below then report it
    // instead of the test crashing here.
    if (id) {
      a.uri = id->getUri().getAddress(true).c_str();
      a.user = id->getUser().c_str();
      a.realm = id->getRealm().c_str();
      a.password = id->getPassword().c_str();
      a.qValue = id->getQValue().c_str();
    }
    SAL::SmartPtr<SIPStack> stack = client->getStack();
    // Compares pointers: the stack must use the very object the client holds, so credentials
    // refreshed in that object later also reach the stack.
    EXPECT_EQ(id, dynamic_cast<ProvisionedIdentity*>(stack->getDefaultIdentity().get()));
    for (int kind = 0; kind < 3; ++kind) {
      a.proxies[kind] = text(stack->getProxy(kind));
      a.proxyCounts[kind] = stack->getProxyCount(kind);
    }
    a.transport = stack->getTransport();
    a.t1 = ConfigurationStore::getString("SIP.Transport.T1", "").c_str();
    // The key is the path of nested characteristic types followed by the parameter name, hence
    // APPLICATION, then APPAUTH, then UserName.
    a.appAuthUser = client->getConfiguration()->getString("APPLICATION/APPAUTH/UserName", "").c_str();
    a.chatAuth = client->getConfiguration()->getString("APPLICATION/SERVICES/chatAuth", "").c_str();
    a.heard = journal.entries;
    results.push_back(a);
    client->quit();
    client.clear();
  }
  // An ASSERT, since results[0] and results[1] are read next.
  ASSERT_EQ(2u, results.size());
  const Applied& a = results[0];
  EXPECT_EQ("sip:alice@test.local", a.uri);
  EXPECT_EQ("alice", a.user);
  EXPECT_EQ("test.local", a.realm);
  EXPECT_EQ("s3cret", a.password);
  EXPECT_EQ("0.5", a.qValue);
  // One provisioned address with port 5088 yields a proxy for each transport; TCP and TLS differ
  // from UDP only in the transport parameter.
  EXPECT_EQ("sip:127.0.0.1:5088", a.proxies[0]);
  EXPECT_EQ("sip:127.0.0.1:5088;transport=tcp", a.proxies[1]);
  EXPECT_EQ("sip:127.0.0.1:5088;transport=tls", a.proxies[2]);
  EXPECT_EQ(1, a.proxyCounts[0]);
  EXPECT_EQ(1, a.proxyCounts[1]);
  EXPECT_EQ(1, a.proxyCounts[2]);
  EXPECT_EQ(0, a.transport);  // the default proxy names no transport
  EXPECT_EQ("700", a.t1);
  EXPECT_EQ("alice", a.appAuthUser);
  EXPECT_EQ("1", a.chatAuth);
  EXPECT_EQ(std::vector<std::string>{"provisioned"}, a.heard);
  EXPECT_TRUE(results[0] == results[1]) << "parm and param documents differ";
}

TEST_F(ProvisioningClientTest, TheCallersDocumentKeepsItsElementNames) {
  ConfigurationStore::setInt("OmaXml.Autoconfig", 1);
  make();
  TiXmlDocument doc;
  doc.Parse(document("parm").c_str());
  client->applyProvisioningDocument(doc);
  // Shows that the document was really accepted; otherwise unchanged element names would prove
  // nothing.
  ASSERT_TRUE(identity());
  // Prints the caller's own document after it was applied. It must still say parm, so any renaming
  // the reader needs may not be done on this object.
  TiXmlPrinter printer;
  doc.Accept(&printer);
  const std::string printed = printer.CStr();
  EXPECT_NE(std::string::npos, printed.find("<parm "));
  EXPECT_EQ(std::string::npos, printed.find("<param "));
}

TEST_F(ProvisioningClientTest, UnreadableOrIncompleteDocumentsFail) {
  ConfigurationStore::setInt("OmaXml.Autoconfig", 1);
  make();
  testsupport::TempDir dir("provclient");
  // This path is never created, so a missing file and a broken one are seen to give the same
  // message.
  client->applyProvisioningFile(dir.file("missing.xml").c_str());
  client->applyProvisioningFile(dir.write("broken.xml", "<wap-provisioningdoc><characteristic").c_str());
  // This document is well formed but names no identity, which is why its message speaks of missing
  // attributes rather than of a file.
  apply("<wap-provisioningdoc><characteristic type=\"APPLICATION\"><parm name=\"Timer_T1\" value=\"900\"/>"
        "</characteristic></wap-provisioningdoc>");
  EXPECT_EQ((std::vector<std::string>{"failed -1 Parse failed or file not found",
                                      "failed -1 Parse failed or file not found",
                                      "failed -1 Parse failed or missing attributes"}),
            journal.entries);
  EXPECT_FALSE(client->getIdentity());
  // The timer takes effect although the document as a whole is refused: settings are stored before
  // the identity is found to be missing, and they are not rolled back.
  EXPECT_EQ("900", std::string(ConfigurationStore::getString("SIP.Transport.T1", "").c_str()));
}

TEST_F(ProvisioningClientTest, ConfiguredPcscfReplacesTheProvisionedOne) {
  ConfigurationStore::setInt("OmaXml.Autoconfig", 1);
  ConfigurationStore::setString("Client.OverrideOmaPcscfAddress", "127.0.0.2:5099");
  make();
  testsupport::LogCapture log("sip.ua.client");
  apply(document("parm"));
  EXPECT_TRUE(log->contains("configStackFromProv(): Forcing P-CSCF address from config"));
  EXPECT_TRUE(log->contains("configStackFromProv(): Using host 127.0.0.2:5099"));
  SAL::SmartPtr<SIPStack> stack = client->getStack();
  EXPECT_EQ("sip:127.0.0.2:5099", text(stack->getProxy(0)));
  EXPECT_EQ("sip:127.0.0.2:5099;transport=tcp", text(stack->getProxy(1)));
  EXPECT_EQ("sip:127.0.0.2:5099;transport=tls", text(stack->getProxy(2)));
}

// A numeric P-CSCF without a port: 5060 for UDP and TCP, 5061 for TLS
// (RFC 3261 19.1.2); a port given stands for all three.
TEST_F(ProvisioningClientTest, NumericPcscfWithoutPortGetsEachTransportsDefault) {
  // The second row separates "port omitted" from "port 5060 given": the UDP address is the same,
  // but TLS gets 5061 in the first case and 5060 in the second. The IPv6 row also shows the
  // address gaining its brackets in the URI.
  const struct {
    const char* pcscf;
    const char* type;
    const char* udp;
    const char* tls;
  } cases[] = {
      {"127.0.0.1", "IPv4", "sip:127.0.0.1:5060", "sip:127.0.0.1:5061;transport=tls"},
      {"127.0.0.1:5060", "IPv4", "sip:127.0.0.1:5060", "sip:127.0.0.1:5060;transport=tls"},
      {"127.0.0.1:5099", "IPv4", "sip:127.0.0.1:5099", "sip:127.0.0.1:5099;transport=tls"},
      {"::1", "IPv6", "sip:[::1]:5060", "sip:[::1]:5061;transport=tls"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pcscf);
    // Each row starts from an empty store and a new client, so no proxy from the row before can
    // satisfy the check.
    ConfigurationStore::clear();
    ConfigurationStore::setInt("OmaXml.Autoconfig", 1);
    make();
    apply(document("parm", "alice", "s3cret", c.pcscf, c.type));
    SAL::SmartPtr<SIPStack> stack = client->getStack();
    EXPECT_EQ(c.udp, text(stack->getProxy(0)));
    // TCP shares UDP's default port, so its expected URI is derived from the UDP one instead of
    // having a column of its own.
    EXPECT_EQ(std::string(c.udp) + ";transport=tcp", text(stack->getProxy(1)));
    EXPECT_EQ(c.tls, text(stack->getProxy(2)));
    client->quit();
    client.clear();
  }
}

TEST_F(ProvisioningClientTest, ProvisionedHostNameGoesToNaptrDiscovery) {
  ConfigurationStore::setInt("OmaXml.Autoconfig", 1);
  make();
  apply(document("parm", "alice", "s3cret", "pcscf.test.local", "FQDN"));
  // A host name cannot be used as a numeric proxy address, so it is stored as the name to look up.
  EXPECT_EQ("pcscf.test.local", std::string(ConfigurationStore::getString("DNS.NAPTR", "").c_str()));
  SAL::SmartPtr<SIPStack> stack = client->getStack();
  // No proxy of any kind is set until discovery has run, yet provisioning already counts as
  // successful.
  for (int kind = 0; kind < 3; ++kind) EXPECT_EQ(0, stack->getProxyCount(kind));
  EXPECT_EQ(std::vector<std::string>{"provisioned"}, journal.entries);
}

TEST_F(ProvisioningClientTest, LaterDocumentsRefreshCredentialsAndTellConfigurationListeners) {
  ConfigurationStore::setInt("OmaXml.Autoconfig", 1);
  make();
  SAL::SmartPtr<CountingConfigListener> listener;
  listener.attach(new CountingConfigListener);
  // Registered before the first document, so the count of 0 below means the first configuration
  // was withheld, not missed.
  client->getConfiguration()->addListener(listener.get());

  apply(document("parm"));
  // Holding the first identity keeps it alive, so the pointer comparison below cannot be fooled by
  // a new object at a reused address.
  SAL::SmartPtr<SIPStackIdentity> first = client->getIdentity();
  ASSERT_TRUE(first);
  EXPECT_EQ(0, listener->count);  // the first configuration is not a change

  apply(document("parm", "alice", "n3wer"));
  EXPECT_EQ(first.get(), client->getIdentity().get());  // the identity in use stays
  ASSERT_TRUE(identity());
  // The new password shows up in the same object: credentials are refreshed in place, and holders
  // of the identity need not be told.
  EXPECT_EQ("n3wer", std::string(identity()->getPassword().c_str()));
  EXPECT_EQ(1, listener->count);
  client->getConfiguration()->removeListener(listener.get());
}

// ---------------------------------------------------------------- re-provisioning

TEST_F(ProvisioningClientTest, ReprovisioningWhileRegistered) {
  ConfigurationStore::setInt("OmaXml.Autoconfig", 1);
  make();
  apply(document("parm"));
  // The state is forced; no registration takes place. It is what makes later documents count as
  // re-provisioning, reported as "reprovisioned" instead of "provisioned".
  client->setState(CLIENT_REGISTERED);

  // The same identity: new credentials, proxies found again.
  journal.entries.clear();
  apply(document("parm", "alice", "other"));
  // Proxies are looked up again before success is reported, and unconditionally, as the 1 shows.
  EXPECT_EQ((std::vector<std::string>{"rediscover 1 0", "reprovisioned"}), journal.own());
  EXPECT_EQ("other", std::string(identity()->getPassword().c_str()));

  // Another identity: the handler decides; the credentials in use stay.
  journal.entries.clear();
  {
    testsupport::LogCapture log("sip.ua.client");
    // A different user changes the public URI, so there is no re-discovery: the handler hears of
    // both identities and then still gets the success report.
    apply(document("parm", "bob", "bobs"));
    EXPECT_TRUE(log->contains(SAL::LOG_WARN, "Local identity changed sip:alice@test.local => sip:bob@test.local"));
  }
  EXPECT_EQ((std::vector<std::string>{"identityChanged sip:alice@test.local sip:bob@test.local", "reprovisioned"}),
            journal.own());
  // Still the password from the document before; "bobs" must not end up in alice's identity.
  EXPECT_EQ("other", std::string(identity()->getPassword().c_str()));

  // Re-provisioning ends in Reconnecting with a re-registration.
  journal.entries.clear();
  // The client still holds alice, so the next document counts as the same identity in spite of
  // bob's in between.
  client->setState(CLIENT_REPROVISIONING);
  apply(document("parm", "alice", "third"));
  EXPECT_EQ(CLIENT_RECONNECTING, client->getState());
  // The re-registration is requested after the proxies are looked up and before the handler is
  // told.
  EXPECT_EQ((std::vector<std::string>{"rediscover 1 0", "retry -1 3", "reprovisioned"}), journal.own());
}

TEST_F(ProvisioningClientTest, NoRediscoveryWhenSwitchedOff) {
  ConfigurationStore::setInt("OmaXml.Autoconfig", 1);
  // Must be switched off explicitly: the test above sees the re-discovery without setting this
  // key.
  ConfigurationStore::setInt("Client.RediscoverProxyOnReprovisioning", 0);
  make();
  apply(document("parm"));
  client->setState(CLIENT_REGISTERED);
  journal.entries.clear();
  // Carries a new P-CSCF on purpose, so that an unwanted proxy change would be visible in the
  // stack.
  apply(document("parm", "alice", "s3cret", "127.0.0.9:5070"));
  EXPECT_EQ(std::vector<std::string>{"reprovisioned"}, journal.own());
  EXPECT_EQ("sip:127.0.0.1:5088", text(client->getStack()->getProxy(0)));  // untouched
}

TEST_F(ProvisioningClientTest, ReprovisionSmsChecksTheImpiOnlyWhenGiven) {
  make();
  {
    testsupport::LogCapture log("sip.ua.client");
    // Without a provisioning object even a matching name leads nowhere; the message is dropped
    // with a log line.
    client->onReprovisionSms("alice");
    EXPECT_TRUE(log->contains("Provisioning is not configured in this client - aborting"));
  }
  client->quit();
  client.clear();

  ConfigurationStore::setInt(kFakeKey, 1);
  make();
  {
    testsupport::LogCapture log("sip.ua.client");
    // Here the object exists but provisionedOnce is still 0, so the request stops at the next
    // check.
    client->onReprovisionSms(nullptr);
    EXPECT_TRUE(log->contains("Client was not provisioned before - aborting"));
  }
  // Gives the client the user name "alice", against which the name in the message is compared.
  apply(document("parm"));
  fake().provisionedOnce = 1;
  fake().calls.clear();
  {
    testsupport::LogCapture log("sip.ua.client");
    client->onReprovisionSms("mallory");
    EXPECT_TRUE(log->contains(SAL::LOG_WARN, "Reprovision SMS does not match our IMPI - aborting"));
  }
  // On a mismatch the client touches nothing: the current document is not expired and no
  // validation starts.
  EXPECT_TRUE(fake().calls.empty());

  // A null name skips the comparison. The current document is expired before validate() is called,
  // and an unregistered client keeps its state.
  client->onReprovisionSms(nullptr);
  EXPECT_EQ((std::vector<std::string>{"expire", "validate"}), fake().calls);
  EXPECT_EQ(CLIENT_UNREGISTERED, client->getState());

  fake().calls.clear();
  // A registered client additionally takes its registration back with expires=0 and moves to
  // CLIENT_REPROVISIONING.
  client->setState(CLIENT_REGISTERED);
  testsupport::LogCapture log("sip.ua.client");
  client->onReprovisionSms("alice");
  EXPECT_TRUE(log->contains("Sending REGISTER with expires=0"));
  EXPECT_EQ(CLIENT_REPROVISIONING, client->getState());
  EXPECT_EQ((std::vector<std::string>{"expire", "validate"}), fake().calls);
}

// ---------------------------------------------------------------- listener callbacks

TEST_F(ProvisioningClientTest, ValidationOutcomes) {
  ConfigurationStore::setInt(kFakeKey, 1);
  make();
  apply(document("parm"));
  client->setState(CLIENT_REGISTERED);
  journal.entries.clear();

  // The server gives the same identity: re-provisioned.
  impl().onValidationSucceeded();
  // Success resets the reason for waiting to -1.
  EXPECT_EQ(-1, client->getWaitReason());
  EXPECT_TRUE(client->getCapabilities()->getStateFlags() & RCS::RcseCapabilities::kStateValidated);
  EXPECT_EQ((std::vector<std::string>{"rediscover 1 0", "reprovisioned"}), journal.own());
  EXPECT_FALSE(impl().isSignInFailurePending());

  // Another identity: signed out with reason 85.
  journal.entries.clear();
  TiXmlDocument bob;
  bob.Parse(document("param", "bob").c_str());
  // Applied to the provisioning object directly, bypassing the client. The client thus keeps alice
  // while the object holds bob, which is the mismatch that onValidationSucceeded() has to notice.
  ASSERT_EQ(1, client->getProvisioning()->applyDoc(bob));
  {
    testsupport::LogCapture log("sip.ua.client");
    impl().onValidationSucceeded();
    EXPECT_TRUE(log->contains(SAL::LOG_WARN,
                              "Identity has changed during validation. Previous identity sip:alice@test.local   "
                              "Server-provided identity sip:bob@test.local"));
  }
  // Sign-out is the whole reaction: no re-discovery and no success report for an identity that is
  // not the client's.
  EXPECT_EQ(std::vector<std::string>{"SignOut"}, journal.own());
  EXPECT_TRUE(impl().isSignInFailurePending());
  EXPECT_EQ(REASON_AUTOCONFIG_CHANGED_IDENTITY, impl().getSignInFailureReason());

  // No identity from the server at all: the same.
  client->setState(CLIENT_REGISTERING);
  journal.entries.clear();
  fake().forgetIdentity();
  impl().onValidationSucceeded();
  EXPECT_EQ(std::vector<std::string>{"SignOut"}, journal.own());
  EXPECT_EQ(REASON_AUTOCONFIG_CHANGED_IDENTITY, impl().getSignInFailureReason());
}

TEST_F(ProvisioningClientTest, ValidationFailureByStateAndCode) {
  make();
  // The outcome depends on state and code together. PROV_TIMED_OUT signs out in state 0 but leads
  // to a retry in state 105. In state 120, flag 2 changes the recorded reason for
  // PROV_DEPROVISIONED from deprovisioned to no-retry. Rows with the "disabled" log line record no
  // failure reason.
  const struct {
    int32_t state, code;
    uint32_t flags;
    std::vector<std::string> heard;
    int32_t reason;  // -1: none recorded
    bool disabledLine;
  } cases[] = {
      {0, PROV_TIMED_OUT, 0, {"SignOut"}, -1, true},
      {105, PROV_TIMED_OUT, 0, {"timingOut 105 3", "retry -1 3"}, -1, false},
      {120, PROV_DEPROVISIONED, 0, {"SignOut"}, REASON_AUTOCONFIG_DEPROVISIONED, false},
      {120, PROV_DEPROVISIONED, 2, {"SignOut"}, REASON_AUTOCONFIG_NO_RETRY, false},
      {100, PROV_PROTOCOL_ERROR, 0, {"SignOut"}, REASON_AUTOCONFIG_FAILED, false},
      {256, PROV_DEPROVISIONED, 1, {"eua title|text|1", "SignOut"}, -1, true},
      {1024, PROV_NO_CREDENTIALS, 0, {"SignOut"}, -1, true},
  };
  for (const auto& c : cases) {
    // Each row needs a new client, since a pending failure reason or a changed state would carry
    // over. The first pass discards the client made at the top.
    client->quit();
    client.clear();
    // Emptied after the old client has quit, so nothing it reports on its way out is counted for
    // this row.
    journal.entries.clear();
    make();
    client->setState(c.state);
    ProvisioningMessage message;
    message.flags = c.flags;
    message.text = "text";
    message.title = "title";
    testsupport::LogCapture log("sip.ua.client");
    impl().onValidationFailed(c.code, message);
    EXPECT_EQ(c.heard, journal.entries) << c.state << " " << c.code;
    // Reason -1 stands for "no failure pending", so one column drives both this check and the
    // next.
    EXPECT_EQ(c.reason >= 0, impl().isSignInFailurePending()) << c.state << " " << c.code;
    if (c.reason >= 0) {
      EXPECT_EQ(c.reason, impl().getSignInFailureReason()) << c.state << " " << c.code;
    }
    EXPECT_EQ(c.disabledLine,
              log->contains(SAL::LOG_WARN, "onValidationFailed(): RCS-e services disabled from server - signing out"))
        << c.state << " " << c.code;
    // The last journal entry tells whether the client signed out. In the retry row it is "retry -1
    // 3", and the log must then not claim a sign-out.
    EXPECT_EQ(c.heard.back() == "SignOut", log->contains(SAL::LOG_WARN, "Signing out ("));
  }
}

TEST_F(ProvisioningClientTest, ProvisioningFailureWhileSigningInSignsOut) {
  make();
  ProvisioningMessage message;
  message.text = "gone";
  // In this state the failure is just passed on, with no sign-out and no recorded reason.
  client->setState(CLIENT_REGISTERING);
  impl().onProvisioningFailed(PROV_DEPROVISIONED, message);
  EXPECT_EQ(std::vector<std::string>{"failed -13 gone"}, journal.entries);
  EXPECT_FALSE(impl().isSignInFailurePending());

  journal.entries.clear();
  // Here the same failure ends the sign-in as well: the handler is told first, then the client
  // signs out with the reason recorded.
  client->setState(CLIENT_REGISTERING_LOCATING_NETWORK);
  impl().onProvisioningFailed(PROV_DEPROVISIONED, message);
  EXPECT_EQ((std::vector<std::string>{"failed -13 gone", "SignOut"}), journal.entries);
  EXPECT_TRUE(impl().isSignInFailurePending());
  EXPECT_EQ(REASON_AUTOCONFIG_DEPROVISIONED, impl().getSignInFailureReason());
}

TEST_F(ProvisioningClientTest, UnusableProvisionedValuesAreAFailure) {
  ConfigurationStore::setInt(kFakeKey, 1);
  make();
  // The fake has had no document, so the reported success brings nothing to use; the client turns
  // it into failure -2 and stays without an identity.
  impl().onProvisioningSucceeded();  // no identity provisioned
  EXPECT_EQ(std::vector<std::string>{"failed -2 "}, journal.entries);
  EXPECT_FALSE(client->getIdentity());
}

TEST_F(ProvisioningClientTest, RefusedAgreementSignsOut) {
  ProvisioningMessage eua;
  // Two separate bits, giving the 5 expected in the pending message and in the journal entry.
  eua.flags = 1 | 4;
  eua.text = "Terms";
  eua.title = "Agreement";
  for (bool answer : {true, false}) {
    journal.entries.clear();
    make();
    // Set after make() and before the prompt; the same handler object serves both rounds.
    handler->euaAnswer = answer;
    impl().showProvisioningEua(eua);
    aString first, second;
    uint32_t flags = 0;
    // The message stays available after either answer. `first` receives the text and `second` the
    // title, the reverse of their order in the journal entry.
    ASSERT_TRUE(client->getPendingMessage(first, second, flags));
    EXPECT_EQ("Terms", std::string(first.c_str()));
    EXPECT_EQ("Agreement", std::string(second.c_str()));
    EXPECT_EQ(5u, flags);
    std::vector<std::string> expected{"eua Agreement|Terms|5"};
    if (!answer) expected.push_back("SignOut");
    EXPECT_EQ(expected, journal.entries);
    client->quit();
    client.clear();
  }
  // Nobody to ask: refused.
  journal.entries.clear();
  // Made without a handler, so the client has to decide alone, and it does not take silence for
  // consent.
  make(false);
  impl().showProvisioningEua(eua);
  EXPECT_EQ(std::vector<std::string>{"SignOut"}, journal.entries);
}

TEST_F(ProvisioningClientTest, PromptsAndMessagesReachTheHandler) {
  make();
  ProvisioningMessage system;
  system.text = "Hello";
  system.title = "Operator";
  impl().showSystemMessage(system);  // flags 0: nothing pending to show
  aString first, second;
  uint32_t flags = 0;
  EXPECT_FALSE(client->getPendingMessage(first, second, flags));
  // The 2 is the Handler's fixed answer, passed on unchanged.
  EXPECT_EQ(2, impl().isNetworkAccessAvailable(aString("https://acs.test.local/"), 1));
  impl().onOtpRequired(0);
  // Recorded as "timingOut 0 3", because the client has not left its initial state 0.
  impl().onProvisioningTimingOut();
  impl().onMsisdnRequired(1);
  client->setState(CLIENT_REGISTERED);
  {
    testsupport::LogCapture log("sip.ua.client");
    // While registered, the request is only logged. The list below therefore holds "msisdn 1" from
    // the earlier call but no "msisdn 0".
    impl().onMsisdnRequired(0);  // registered: deferred
    EXPECT_TRUE(log->contains(
        "onMsisdnRequired(): Client state is registered, reprovision will be deferred until next registration"));
  }
  EXPECT_EQ((std::vector<std::string>{"system Operator|Hello|0", "network https://acs.test.local/ 1", "otp 0",
                                      "timingOut 0 3", "msisdn 1"}),
            journal.entries);
}

TEST_F(ProvisioningClientTest, WebPageWithoutProtocolLogsNull) {
  make();
  {
    testsupport::LogCapture log("sip.ua.client");
    // Protocol 0 is written to the log as "null" but still reaches the handler as the number 0.
    EXPECT_EQ(1, impl().onOpenWebPage(aString("https://acs.test.local/eua"), 0));
    EXPECT_TRUE(log->contains(SAL::LOG_INFO, "onOpenWebPage(): url https://acs.test.local/eua, protocol null"));
  }
  EXPECT_EQ(std::vector<std::string>{"web https://acs.test.local/eua 0"}, journal.entries);

  client->quit();
  client.clear();
  make(false);
  testsupport::LogCapture log("sip.ua.client");
  EXPECT_EQ(0, impl().onOpenWebPage(aString("https://acs.test.local/eua"), 2));
  EXPECT_TRUE(log->contains("protocol 2"));
  EXPECT_TRUE(log->contains(SAL::LOG_WARN, "No handler"));
  EXPECT_EQ(0, impl().isNetworkAccessAvailable(aString("https://acs.test.local/"), 0));
  impl().onOtpRequired(0);
  // The two counted lines come from isNetworkAccessAvailable() and onOtpRequired(); the web page
  // call logs its own "No handler" warning instead.
  EXPECT_EQ(2, log->count("No ClientHandler defined"));
}

// ---------------------------------------------------------------- with the stack

// The header lines of a request that its response copies.
std::string responseHeaders(const std::string& request) {
  std::istringstream in(request);
  std::string line, out;
  while (std::getline(in, line)) {
    // getline() splits at the line feed, so the carriage return is still attached and would hide
    // the blank line that ends the headers.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    for (const char* name : {"Via:", "From:", "Call-ID:", "CSeq:"})
      if (line.rfind(name, 0) == 0) out += line + "\r\n";
    // The final response must add a tag to To, which the initial REGISTER carries without one. The
    // headers keep the order of the request.
    if (line.rfind("To:", 0) == 0) out += line + ";tag=pc1\r\n";
  }
  return out;
}

// The quoted value of a digest parameter in the request's Authorization.
std::string digestParameter(const std::string& request, const std::string& name) {
  const size_t header = request.find("Authorization:");
  if (header == std::string::npos) return std::string();
  // The leading space keeps a name from matching the tail of a longer one: "nonce" would otherwise
  // be found inside "cnonce". The search starts at the header, so earlier text cannot match.
  const size_t at = request.find(" " + name + "=\"", header);
  if (at == std::string::npos) return std::string();
  // Skips the space, the name, the equals sign and the opening quote: for "realm" that is 5 + 3 =
  // 8 characters.
  const size_t start = at + name.size() + 3;
  return request.substr(start, request.find('"', start) - start);
}

// The client signs in for real: a private data root for its single-instance
// lock, and a silent loopback name server so that no query leaves the host.
class ProvisionedSignInTest : public ProvisioningClientTest {
 protected:
  void SetUp() override {
    // Has to come first, since the base SetUp empties the store and would wipe the client.dns
    // value set below.
    ProvisioningClientTest::SetUp();
    const char* before = getenv("RCSE_DATA_ROOT");
    m_hadRoot = before != nullptr;
    // Copied into a string because the pointer from getenv() may become invalid once setenv()
    // replaces the value.
    if (before) m_savedRoot = before;
    setenv("RCSE_DATA_ROOT", m_root.path().c_str(), 1);
    ConfigurationStore::setString("client.dns",
                                  ("127.0.0.1:" + std::to_string(testsupport::freePort(testsupport::PORT_UDP))).c_str());
  }
  void TearDown() override {
    // The client quits while its data root still points to the temporary directory; only then is
    // the caller's environment restored, or the variable removed if there was none.
    ProvisioningClientTest::TearDown();
    if (m_hadRoot)
      setenv("RCSE_DATA_ROOT", m_savedRoot.c_str(), 1);
    else
      unsetenv("RCSE_DATA_ROOT");
  }

  // A member, so the directory exists before SetUp uses it and lasts until after TearDown.
  testsupport::TempDir m_root{"rcse-provclient"};
  std::string m_savedRoot;
  bool m_hadRoot = false;
};

// A document read from a file is all the client needs to register: the
// REGISTER goes to the provisioned P-CSCF for the provisioned identity and
// answers the challenge with the provisioned credentials, and the password
// is never logged.
TEST_F(ProvisionedSignInTest, ProvisionedFileIsEnoughToRegister) {
  // Plays the proxy. Its port is written into the document, so a REGISTER arriving here proves
  // that the provisioned address was used.
  testsupport::UdpPeer pcscf;
  testsupport::TempDir dir("provclient");
  ConfigurationStore::setInt("OmaXml.Autoconfig", 1);
  make();
  testsupport::LogCapture all(SAL::Logger::getRootLogger(), SAL::LOG_ALL);
  client->applyProvisioningFile(
      dir.write("oma.xml", document("parm", "alice", "s3cret", "127.0.0.1:" + std::to_string(pcscf.port()))).c_str());
  ASSERT_EQ(std::vector<std::string>{"provisioned"}, journal.entries);
  client->setNetworkTechnology(40, false);
  client->SignIn(0);

  sockaddr_in from{};
  const std::string request = pcscf.receive(3000, &from);
  // On failure the request and the captured log are printed, which shows how far the sign-in got.
  ASSERT_EQ(0u, request.rfind("REGISTER sip:test.local", 0)) << request << all.all();
  EXPECT_NE(std::string::npos, request.find("<sip:alice@test.local>")) << request;
  // The realm equals the provisioned one, and Via, From, Call-ID and CSeq are echoed so that the
  // client can match the answer to its request.
  pcscf.send("SIP/2.0 401 Unauthorized\r\n" + responseHeaders(request) +
                 "WWW-Authenticate: Digest realm=\"test.local\", nonce=\"n0nce\", algorithm=MD5\r\n"
                 "Content-Length: 0\r\n\r\n",
             from);
  // Over UDP the first REGISTER may be repeated before the answer to the challenge arrives, so up
  // to five datagrams are read until one has an Authorization header.
  std::string answered;
  // The provisioned private user and realm name the credentials.
  for (int i = 0; i < 5 && answered.find("Authorization:") == std::string::npos; ++i) answered = pcscf.receive(2000);
  // If nothing more came, the first request is examined instead, which also gives the assertion
  // something to print.
  if (answered.empty()) answered = request;
  ASSERT_NE(std::string::npos, answered.find("Authorization:")) << answered;
  EXPECT_EQ("alice", digestParameter(answered, "username"));
  EXPECT_EQ("test.local", digestParameter(answered, "realm"));
  EXPECT_FALSE(all->contains("s3cret")) << "the password reached the log";
  // Only noted in the journal by ProvClient; the client itself is ended by the quit() in TearDown.
  client->SignOut();
}

// Validation with the server while signing in: success sets the stack up
// and reports re-provisioning; a retried failure says why the client waits.
TEST_F(ProvisionedSignInTest, ValidationWhileVerifyingTheStoredConfiguration) {
  ConfigurationStore::setInt(kFakeKey, 1);
  make();
  // The address uses a port that was just found free, so no proxy is expected to answer and the
  // result rests on the callback alone.
  apply(document("parm", "alice", "s3cret", "127.0.0.1:" + std::to_string(testsupport::freePort(testsupport::PORT_UDP))));
  journal.entries.clear();
  impl().setState(CLIENT_REGISTERING_VERIFYING);
  testsupport::LogCapture log("sip.ua.client");
  impl().onValidationSucceeded();
  EXPECT_TRUE(log->contains("Dispatching onReprovisioningSucceeded()"));
  EXPECT_TRUE(journal.has("reprovisioned"));
  EXPECT_TRUE(client->getStack()->isTransportReady());
  EXPECT_FALSE(journal.has("SignOut"));

  // Retried failures: the reason to wait, the activity, and a retry.
  ConfigurationStore::setInt("RCSe.Autoconfig.RetryIfValidating", 1);
  // For PROV_TEMPORARILY_SUSPENDED the flags choose the reason: 8 and 1 give 4, while 4 gives 1.
  // PROV_NO_CREDENTIALS gives 1 and code -6 gives 2.
  const struct {
    int32_t code;
    uint32_t flags;
    int32_t waitReason;
  } cases[] = {{PROV_NO_CREDENTIALS, 1, 1}, {PROV_TEMPORARILY_SUSPENDED, 8, 4}, {PROV_TEMPORARILY_SUSPENDED, 4, 1},
               {PROV_TEMPORARILY_SUSPENDED, 1, 4}, {-6, 1, 2}};
  for (const auto& c : cases) {
    journal.entries.clear();
    // Puts the client back into state 100 for each row, whatever the previous failure did to it.
    impl().setState(CLIENT_REGISTERING);
    ProvisioningMessage message;
    message.flags = c.flags;
    message.text = "wait";
    impl().onValidationFailed(c.code, message);
    EXPECT_EQ(c.waitReason, client->getWaitReason()) << c.code;
    EXPECT_EQ((std::vector<std::string>{"timingOut 100 4", "retry -1 3"}), journal.entries) << c.code;
    aString first, second;
    uint32_t flags = 0;
    // Flag bit 1 decides whether a message is left to show. The second row, with flags 8, expects
    // none although the first row left one, so an older message must not survive a new failure.
    EXPECT_EQ((c.flags & 1) != 0, client->getPendingMessage(first, second, flags)) << c.code;
  }
  // Registered: no credentials sends the client to Reconnecting.
  journal.entries.clear();
  impl().setState(CLIENT_REGISTERED);
  // The 512 expected below is the registered state: the handler hears the state in which the
  // failure arrived, not the Reconnecting state the client ends in.
  impl().onValidationFailed(PROV_NO_CREDENTIALS, ProvisioningMessage());
  EXPECT_EQ(CLIENT_RECONNECTING, client->getState());
  EXPECT_EQ((std::vector<std::string>{"timingOut 512 4", "retry -1 3"}), journal.entries);
}

}  // namespace
