// The capabilities enabler and the presence manager of one SIP client, both
// made through their installed factories, against kamailio's presence server
// on loopback: at sign-in the manager gets the client's enabler as its
// capabilities object, and once the client is registered the PUBLISH it
// sends carries the enabler's service tuples.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "Enablers/Client/impl/SIPClientImpl.h"
#include "Enablers/Presence/impl/PresenceManagerImpl.h"
#include "Enablers/RCS/impl/RcseCapabilitiesImpl.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/SIPStackIdentity.h"
#include "tests/Enablers/Presence/KamailioPresenceServer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitUntil.h"

namespace {

using SAL::aString;
using SAL::ConfigurationStore;

SAL::Array<aString> tagList(std::initializer_list<const char*> texts) {
  SAL::Array<aString> out;
  for (const char* text : texts) out.add(aString(text));
  return out;
}

class CapabilitiesWithPresenceManager : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_server = new presencetest::KamailioPresenceServer;
    presencetest::KamailioPresenceOptions options;
    options.children = 1;
    s_server->start(options);
  }
  static void TearDownTestSuite() {
    s_server->stop();
    delete s_server;
    s_server = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(s_server->port(), 0) << s_server->describe();
    ConfigurationStore::clear();
    setenv("RCSE_DATA_ROOT", m_root.path().c_str(), 1);
    ConfigurationStore::setInt("Client.Presence", 1);
    ConfigurationStore::setInt("Client.XDMS", 0);  // no lists: Ready at once
    ConfigurationStore::setString("Presence.Mode", "rcs");
    ConfigurationStore::setString("discovery_mechanism", "presence");
    RCS::RcseCapabilitiesImpl::installFactory();
    SIP::PresenceManagerImpl::installFactory();
    m_client = SIP::SIPClientImpl::create("", nullptr);
    SAL::SmartPtr<SIP::SIPStack> stack = m_client->getStack();
    ASSERT_TRUE(stack->initializeTransport(0, 5, 0, 0));
    stack->forceLocalAddress(SAL::Host("127.0.0.1", stack->getLocalPort()));
    ASSERT_TRUE(
        stack->setProxy(SIP::SipUri(aString::formatted("sip:127.0.0.1:%d;transport=udp", s_server->port()))));
    m_identity = stack->createIdentity(SIP::SipUri("sip:alice@example.com"));
    m_client->setIdentity(m_identity);
  }
  void TearDown() override {
    if (m_client) m_client->quit();  // quits the manager and lets the enabler go
    m_client.clear();
    SIP::SIPClientImpl::setPresenceManagerFactory(nullptr);
    RCS::RcseCapabilities::setFactory(nullptr);
    ConfigurationStore::clear();
  }
  SIP::SIPClientImpl& impl() { return *static_cast<SIP::SIPClientImpl*>(m_client.get()); }
  int seen(const char* needle) {
    int n = 0;
    for (const auto& line : m_log->lines())
      if (line.second.find(needle) != std::string::npos) ++n;
    return n;
  }
  // The log lines of the client's sign-in, for a failed check.
  std::string story() {
    std::string out;
    for (const auto& line : m_log->lines())
      if (line.second.find("client") != std::string::npos || line.second.find("REGISTER") != std::string::npos)
        out += line.second + "\n";
    return out;
  }
  std::string presentity() {
    return s_server->query("select body from presentity where username='alice' and domain='example.com';");
  }

  static presencetest::KamailioPresenceServer* s_server;
  testsupport::LogCapture m_log{SAL::Logger::getRootLogger(), SAL::LOG_DEBUG};
  testsupport::TempDir m_root{"rcse-caps-presence"};
  SAL::SmartPtr<SIP::SIPClient> m_client;
  SAL::SmartPtr<SIP::SIPStackIdentity> m_identity;
};

presencetest::KamailioPresenceServer* CapabilitiesWithPresenceManager::s_server = nullptr;

TEST_F(CapabilitiesWithPresenceManager, SignedInClientPublishesTheEnablersServiceTuples) {
  auto* caps = dynamic_cast<RCS::RcseCapabilitiesImpl*>(m_client->getCapabilities().get());
  ASSERT_TRUE(caps);
  m_client->SignIn(0);
  SIP::PresenceManagerPtr manager = impl().getPresenceManager();
  ASSERT_TRUE(manager) << "the installed factory makes the manager at sign-in";
  // The presence server has no registrar: the client is put into Registered
  // as the presence manager's own kamailio tests do.
  impl().setState(SIP::CLIENT_REGISTERED);
  ASSERT_EQ(SIP::PRESENCE_READY, manager->getState()) << story();
  ASSERT_TRUE(testsupport::waitUntil([&] { return seen("onPublishSuccessful: sip:alice@example.com") >= 1; }, 10000))
      << s_server->log();

  // kamailio stored what the manager published: the enabler's tuples of the
  // client's own tags (chat only here), with version and description.
  std::string body = presentity();
  EXPECT_NE(std::string::npos, body.find("org.openmobilealliance:IM-session")) << body;
  EXPECT_NE(std::string::npos, body.find("Session Mode Messaging")) << body;
  EXPECT_EQ(std::string::npos, body.find("org.openmobilealliance:File-Transfer")) << body;
  // The manager asked the enabler for them while it built the document.
  EXPECT_GE(seen("addServCapsToPresenceDoc(): Tech"), 1);

  // New own tags: the enabler has the manager publish again, and the manager
  // asks it for the tuples of the new tags (file transfer, and the discovery
  // tag that presence discovery adds).
  caps->setMyCapabilities(tagList({RCS::tags::kIm, RCS::tags::kFt}));
  ASSERT_TRUE(testsupport::waitUntil([&] { return seen("onPublishSuccessful: sip:alice@example.com") >= 2; }, 10000))
      << s_server->log();
  body = presentity();
  EXPECT_NE(std::string::npos, body.find("org.openmobilealliance:File-Transfer")) << body;
  EXPECT_NE(std::string::npos, body.find("org.3gpp.urn:urn-7:3gpp-application.ims.iari.rcse.dp")) << body;
  EXPECT_EQ("1\n", s_server->query("select count(*) from presentity where username='alice';"));
}

}  // namespace
