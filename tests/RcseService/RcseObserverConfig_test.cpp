/*
 * Exercises how RcseObserver writes configuration as name and value pairs and how it looks up
 * single OMA values. Stored settings go through the static ConfigurationStore, while provisioning
 * values come from an XML document handed to a real SIP client. The fixture clears the store and
 * sets the IMSI before each test; a test then builds a context if it needs a client, gives it the
 * document, and searches the written text. The last test replaces the document during writing, so
 * reading and replacing have to tolerate each other.
 */
#include "RcseService/RcseObserver.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <sstream>
#include <string>

#include "Enablers/Client/impl/ClientConfigurationObject.h"
#include "SIP/UA/MediaSessions/MediaSessionTracker.h"
#include "Enablers/Client/impl/SIPClientImpl.h"
#include "Enablers/RCS/impl/RcseCapabilitiesImpl.h"
#include "RcseService/RcseObserverContextInterface.h"
#include "RcseService/RcseTraceFixture.h"
#include "SAL/OS/Device.h"
#include "SAL/OS/TimerManager.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "support/RacingThread.h"

namespace {

using SAL::ConfigurationStore;

constexpr const char* kImsi = "262011234567890";

// A context that holds only a client (on a virtual clock).
class ClientOnlyContext : public RcseObserverContextInterface {
 public:
  ClientOnlyContext() {
    m_timers = SAL::TimerManager::createVirtual(1000000);
    RCS::RcseCapabilitiesImpl::installFactory();  // as the observer's context does
    m_client = SIP::SIPClientImpl::create(kImsi, m_timers.get());
  }
  // The client was created with a raw pointer to the timer manager, so it quits and is released
  // before the timers quit.
  ~ClientOnlyContext() override {
    if (m_client) m_client->quit();
    m_client.clear();
    m_timers->quit();
  }
  SAL::SmartPtr<SIP::SIPClient>& Client() override { return m_client; }
  RCS::RcseCapabilities* CapsManager() override { return m_client ? m_client->getCapabilities().get() : nullptr; }
  // Uses nothing but a local document and the client's configuration, because the racing test
  // calls it while the test body is reading.
  void setDocument(const char* xml) {
    TiXmlDocument document;
    document.Parse(xml);
    m_client->getConfiguration()->setDocument(document);
  }

 private:
  SAL::SmartPtr<SAL::TimerManager> m_timers;
  SAL::SmartPtr<SIP::SIPClient> m_client;
};

class RcseObserverConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ConfigurationStore::clear();
    RcseStack::StoreIMSI(kImsi);
  }
  // Runs after the test body has returned, so a context local to the test has already shut its
  // client down when the tracker instance is released.
  void TearDown() override {
    SIP::MediaSessionTrackerImpl::releaseInstance();
    ConfigurationStore::clear();
    RcseStack::Reset();
  }
  // With "#" as separator each pair appears as name#value#, so a search for "MSRP.ChunkSize#2048#"
  // matches the whole value and not just a prefix of it.
  static std::string written(RcseObserverContextInterface* context) {
    std::ostringstream out;
    RcseObserver::WriteConfigValues(context, out, "#");
    return out.str();
  }
};

// Each irregularity serves a check: the first APPLICATION leads to a dead end without joyn, both
// parm and param occur as element names, noValue has no value attribute, and inner sits one level
// below IM.
constexpr const char* kDocument =
    "<wap-provisioningdoc version=\"1.1\">"
    " <characteristic type=\"APPLICATION\">"
    "  <characteristic type=\"OTHER\"><characteristic type=\"other\"/></characteristic>"
    " </characteristic>"
    " <characteristic type=\"APPLICATION\">"
    "  <characteristic type=\"IM\">"
    "   <parm name=\"ftThumb\" value=\"1\"/>"
    "   <param name=\"noValue\"/>"
    "   <parm name=\"ftHTTPCSURI\" value=\"https://ft.example\"/>"
    "   <parm name=\"ftHTTPCSUser\" value=\"bob\"/>"
    "   <parm name=\"ftHTTPCSPwd\" value=\"pw-in-doc\"/>"
    "   <characteristic type=\"Nested\"><parm name=\"inner\" value=\"x\"/></characteristic>"
    "  </characteristic>"
    "  <characteristic type=\"OTHER\"><characteristic type=\"joyn\">"
    "   <characteristic type=\"Messaging\"><param name=\"chatAuth\" value=\"1\"/></characteristic>"
    "  </characteristic></characteristic>"
    " </characteristic>"
    "</wap-provisioningdoc>";

TEST_F(RcseObserverConfigTest, StoredValuesAreWrittenSecretsNever) {
  testsupport::RcseTraceToFile trace;
  RcseObserver::StoreInSdk("MSRP.ChunkSize", "2048");
  // The three keys differ in case and ending, and their values share the prefix "hunter", so one
  // search finds a leak of any of them.
  RcseObserver::StoreInSdk("OverridePass", "hunter22");
  RcseObserver::StoreInSdk("overridepass2", "hunter23");
  RcseObserver::StoreInSdk("PASSWORD", "hunter24");
  // Never set explicitly, yet expected in the output: registered defaults are written too.
  ConfigurationStore::registerDefault("Only.Default", "described", "7");
  EXPECT_EQ(ConfigurationStore::getStdString("MSRP.ChunkSize", ""), "2048");
  const std::string text = written(nullptr);
  EXPECT_NE(text.find("MSRP.ChunkSize#2048#"), std::string::npos) << text;
  EXPECT_NE(text.find("Only.Default#7#"), std::string::npos) << text;
  EXPECT_EQ(text.find("hunter"), std::string::npos) << text;
  EXPECT_FALSE(trace.contains("hunter")) << trace.text();
}

TEST_F(RcseObserverConfigTest, ProvisioningSectionsAreWrittenFromTheDocument) {
  ClientOnlyContext context;
  context.setDocument(kDocument);
  const std::string text = written(&context);
  EXPECT_NE(text.find("OMA.ftThumb#1#"), std::string::npos) << text;
  EXPECT_NE(text.find("OMA.ftHTTPCSURI#https://ft.example#"), std::string::npos) << text;
  // Section 2 comes from the second APPLICATION, whose OTHER has a joyn.
  EXPECT_NE(text.find("OMA.chatAuth#1#"), std::string::npos) << text;
  EXPECT_EQ(text.find("noValue"), std::string::npos) << text;
  // Parameters of a nested characteristic do not count as parameters of IM.
  EXPECT_EQ(text.find("OMA.inner"), std::string::npos) << text;
  EXPECT_EQ(text.find("pw-in-doc"), std::string::npos) << text;
}

TEST_F(RcseObserverConfigTest, SearchLeavesThePathAsItFoundIt) {
  TiXmlDocument document;
  document.Parse(kDocument);
  // The path is listed innermost first, so the search starts at its back with APPLICATION. It must
  // go on to the second APPLICATION after the first one fails at joyn.
  std::vector<std::string> path = {"joyn", "OTHER", "APPLICATION"};
  std::ostringstream out;
  EXPECT_EQ(RcseObserver::WriteOmaConfigValues(out, path, "Messaging", "#", document.RootElement()), 1);
  EXPECT_EQ(out.str(), "OMA.chatAuth#1#");
  std::vector<std::string> missing = {"nothing", "APPLICATION"};
  std::ostringstream none;
  EXPECT_EQ(RcseObserver::WriteOmaConfigValues(none, missing, "IM", "#", document.RootElement()), 0);
  EXPECT_EQ(none.str(), "");
  // The path is passed as a modifiable vector, so a failed search must also put back whatever it
  // took off.
  EXPECT_EQ(missing, (std::vector<std::string>{"nothing", "APPLICATION"}));
}

TEST_F(RcseObserverConfigTest, BlackbirdNeedsAllThreeParametersOverridesFirst) {
  EXPECT_TRUE(RcseObserver::IsBlackBirdNetwork(nullptr));  // no context: keep Blackbird
  EXPECT_EQ(std::string(RcseObserver::GetOmaConfigStringValue(nullptr, "APPLICATION/IM/ftThumb").c_str()), "");
  ClientOnlyContext context;
  context.setDocument(kDocument);
  EXPECT_EQ(std::string(RcseObserver::GetOmaConfigStringValue(&context, "APPLICATION/IM/ftThumb").c_str()), "1");
  EXPECT_TRUE(RcseObserver::IsBlackBirdNetwork(&context));
  // An override wins even when it is empty: the document still has the URI, but the lookup now
  // yields "", one of the three parameters is missing, and the answer turns false.
  ConfigurationStore::setString("OverrideOma[APPLICATION/IM/ftHTTPCSURI]", "");
  EXPECT_FALSE(RcseObserver::IsBlackBirdNetwork(&context));
}

TEST_F(RcseObserverConfigTest, DocumentReplacedByTheClientWhileTheApplicationsFileIsWritten) {
  // The client applies a fetched document on its own thread while the
  // phone side writes its file (on the uplink command thread, for one):
  // what is written is the old document or the new one, never a mix or
  // freed elements.
  ClientOnlyContext context;
  context.setDocument(kDocument);
  std::string other(kDocument);
  // Both addresses are 18 characters long, so the replacement covers exactly the old URI.
  other.replace(other.find("https://ft.example"), 18, "https://ft.changed");
  bool flip = false;
  testsupport::RacingThread client([&] {
    flip = !flip;
    context.setDocument(flip ? other.c_str() : kDocument);
  });
  for (int i = 0; i < 300; ++i) {
    const std::string text = written(&context);
    const bool old = text.find("OMA.ftHTTPCSURI#https://ft.example#") != std::string::npos;
    const bool changed = text.find("OMA.ftHTTPCSURI#https://ft.changed#") != std::string::npos;
    // Exactly one address must be present; finding both or neither fails.
    ASSERT_TRUE(old != changed) << text;
    ASSERT_NE(text.find("OMA.chatAuth#1#"), std::string::npos) << text;
    const std::string uri = RcseObserver::GetOmaConfigStringValue(&context, "APPLICATION/IM/ftHTTPCSURI").c_str();
    ASSERT_TRUE(uri == "https://ft.example" || uri == "https://ft.changed") << uri;
  }
  // The thread's function uses flip, other and context by reference, so it has to end before they
  // go out of scope.
  client.finish();
}

}  // namespace
