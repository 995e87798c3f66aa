// End-user confirmation requests through the network: our client registers
// at kamailio; a sipp peer plays the network's EUCR function (it registers
// as "eucr", sends the requests through kamailio, with or without the
// asserted identity) and a second sipp peer receives our answers at the
// contact it registered. External documents come from apache2.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "Enablers/Client/impl/SIPClientImpl.h"
#include "Enablers/RCS/impl/EndUserConfirmationManagerImpl.h"
#include "SAL/OS/TimerManager.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/SIPStack.h"
#include "support/ExternalProgram.h"
#include "support/LogCapture.h"
#include "support/Sipp.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"
#include "tests/Enablers/RCS/EucrTestSupport.h"
#include "tests/Enablers/RCS/KamailioNetwork.h"

namespace {

using eucrtest::sqliteColumn;
using SAL::aString;

class RecordingEucrListener : public RCS::EndUserConfirmationListener {
 public:
  void onEndUserConfirmation(RCS::EndUserConfirmationDocument* document) override {
    const char* subject = document->getSubject();
    const char* text = document->getText();
    std::lock_guard<std::mutex> lock(m_lock);
    m_events.push_back(std::string(document->getId().c_str()) + " " + std::to_string(document->getFlags()) + " " +
                       (subject ? subject : "-") + " " + (text ? text : "-"));
  }
  std::string all() {
    std::lock_guard<std::mutex> lock(m_lock);
    std::string s;
    for (const auto& e : m_events) s += e + "; ";
    return s;
  }

 private:
  std::mutex m_lock;
  std::vector<std::string> m_events;
};

// apache2 serving the external documents; it logs each request's
// Accept-Language and path into "access.log".
class DocumentServer {
 public:
  bool start() {
    ::chmod(m_dir.path().c_str(), 0755);  // apache's workers run as nobody
    std::error_code error;
    std::filesystem::create_directories(m_dir.path() + "/htdocs", error);
    if (error) return false;
    m_port = m_program.startWithPort(
        [&](int port) {
          m_dir.write("httpd.conf", config(port));
          return std::vector<std::string>{"/usr/sbin/apache2", "-X", "-f", m_dir.file("httpd.conf")};
        },
        [&](int port) { return testsupport::processListensOn(m_program.pid(), port); }, testsupport::PORT_TCP);
    return m_port > 0;
  }
  void put(const std::string& name, const std::string& content) { m_dir.write("htdocs/" + name, content); }
  int port() const { return m_port; }
  std::string accessLog() const { return testsupport::readFile(m_dir.file("access.log")); }
  std::string describe() { return m_program.describe() + testsupport::readFile(m_dir.file("error.log")); }

 private:
  std::string config(int port) {
    const std::string d = m_dir.path();
    return "ServerRoot \"" + d + "\"\nServerName 127.0.0.1\nListen 127.0.0.1:" + std::to_string(port) +
           "\nPidFile " + d + "/httpd.pid\nErrorLog " + d + "/error.log\nLogLevel info\nUser nobody\nGroup nogroup\n"
           "LoadModule mpm_event_module /usr/lib/apache2/modules/mod_mpm_event.so\n"
           "LoadModule authz_core_module /usr/lib/apache2/modules/mod_authz_core.so\n"
           "LogFormat \"%{Accept-Language}i %U\" eucr\nCustomLog \"" + d + "/access.log\" eucr\n"
           "DocumentRoot \"" + d + "/htdocs\"\n<Directory \"" + d + "/htdocs\">\n  Require all granted\n</Directory>\n";
  }

  testsupport::TempDir m_dir{"eucr-apache"};
  testsupport::ExternalProgram m_program;
  int m_port = 0;
};

// A document server in python3 that answers its GETs only once two are
// waiting (or after 10 s), so that two fetches are surely under way at once.
class PairedDocumentServer {
 public:
  bool start() {
    const std::string script = m_dir.write("server.py", R"(import sys, threading
from http.server import ThreadingHTTPServer, BaseHTTPRequestHandler
barrier = threading.Barrier(2, timeout=10)
docs = {
    "/docA.xml": b'<EndUserConfirmationRequest id="61" type="volatile"><Subject>A</Subject></EndUserConfirmationRequest>',
    "/docB.xml": b'<EndUserConfirmationRequest id="62" type="volatile"><Subject>B</Subject></EndUserConfirmationRequest>',
}
class Handler(BaseHTTPRequestHandler):
    def do_GET(self):
        try:
            barrier.wait()
        except threading.BrokenBarrierError:
            pass
        body = docs.get(self.path)
        self.send_response(200 if body else 404)
        self.send_header("Content-Type", "application/xml")
        self.send_header("Content-Length", str(len(body or b"")))
        self.end_headers()
        self.wfile.write(body or b"")
    def log_message(self, *args):
        pass
ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
)");
    m_port = m_program.startWithPort(
        [&](int port) { return std::vector<std::string>{"python3", script, std::to_string(port)}; },
        [&](int port) { return testsupport::processListensOn(m_program.pid(), port); }, testsupport::PORT_TCP);
    return m_port > 0;
  }
  int port() const { return m_port; }
  std::string describe() { return m_program.describe(); }

 private:
  testsupport::TempDir m_dir{"eucr-paired"};
  testsupport::ExternalProgram m_program;
  int m_port = 0;
};

// One MESSAGE of the EUCR function and the answer it expects (status and
// reason phrase).
std::string eucrMessage(const std::string& contentType, const std::string& body, bool asserted, int status,
                        const std::string& reason, const std::string& alsoMatch = "") {
  std::string s = "  <send>\n    <![CDATA[\nMESSAGE sip:+15550001@rcs.test SIP/2.0\n"
                  "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
                  "From: <sip:eucr@rcs.test>;tag=[pid]eucr[call_number]\nTo: <sip:+15550001@rcs.test>\n"
                  "Call-ID: [call_id]\nCSeq: [cseq] MESSAGE\nMax-Forwards: 70\n";
  if (asserted) s += "P-Asserted-Identity: <sip:eucr@rcs.test>\n";
  s += "Content-Type: " + contentType + "\nContent-Length: [len]\n\n" + body + "\n]]>\n  </send>\n";
  s += "  <recv response=\"100\" optional=\"true\" />\n";
  s += "  <recv response=\"" + std::to_string(status) + "\">\n    <action>\n      <ereg regexp=\"^SIP/2.0 " +
       std::to_string(status) + " " + reason +
       "\" search_in=\"msg\" check_it=\"true\" assign_to=\"1\" />\n";
  if (!alsoMatch.empty())
    s += "      <ereg regexp=\"" + alsoMatch + "\" search_in=\"msg\" check_it=\"true\" assign_to=\"1\" />\n";
  s += "    </action>\n  </recv>\n";
  return s;
}

std::string eucrFunctionScenario() {
  const char* request = "application/end-user-confirmation-request+xml";
  std::string s = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="EUCR function">
)";
  s += testsupport::sippRegisterSteps("eucr");
  const std::string persistent =
      R"(<EndUserConfirmationRequest id="42" type="persistent" pin="true"><Subject>S</Subject><Text>T</Text></EndUserConfirmationRequest>)";
  s += eucrMessage(request, persistent, true, 200, "OK");
  s += eucrMessage(request, R"(<EndUserConfirmationRequest id="43" type="volatile"/>)", false, 403,
                   "EUCR not allowed from this identity",
                   "Warning: 399 rcs.test .EUCR not allowed from this identity.");
  s += eucrMessage(request, R"(<EndUserConfirmationRequest id="44" type="permanent"/>)", true, 400, "XML error");
  const std::string reconfigure = R"(<SystemRequest id="s1" type="urn:gsma:rcs:http-configuration:reconfigure"/>)";
  s += eucrMessage("application/system-request+xml", reconfigure, true, 200, "OK");
  s += eucrMessage("application/system-request+xml", reconfigure, true, 200, "OK");
  const std::string url = std::string(request) + "; access-type=\"URL\"; URL=\"http://127.0.0.1:[apacheport]/";
  s += eucrMessage(url + "doc7.xml\"", "", true, 200, "OK");
  s += eucrMessage(url + "big.xml\"", "", true, 400, "Failed to retrieve external content");
  s += eucrMessage(std::string(request) + "; access-type=\"URL\"; URL=\"ftp://127.0.0.1/doc7.xml\"", "", true, 400,
                   "Redirection error");
  s += "  <Reference variables=\"1\" />\n</scenario>\n";
  return s;
}

// Two requests whose documents lie on the web server, sent back to back in
// the same call (one Call-ID, as a network function may send
// them); each must be answered 200.
std::string twoExternalRequestsScenario() {
  std::string s = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="EUCR function, two external documents in one call">
)";
  s += testsupport::sippRegisterSteps("eucr");
  for (const char* doc : {"docA.xml", "docB.xml"})
    s += std::string("  <send>\n    <![CDATA[\nMESSAGE sip:+15550001@rcs.test SIP/2.0\n"
                     "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
                     "From: <sip:eucr@rcs.test>;tag=[pid]eucr[call_number]\nTo: <sip:+15550001@rcs.test>\n"
                     "Call-ID: [call_id]\nCSeq: [cseq] MESSAGE\nMax-Forwards: 70\n"
                     "P-Asserted-Identity: <sip:eucr@rcs.test>\n"
                     "Content-Type: application/end-user-confirmation-request+xml; access-type=\"URL\"; "
                     "URL=\"http://127.0.0.1:[docport]/") +
         doc + "\"\nContent-Length: 0\n\n]]>\n  </send>\n";
  s += "  <recv response=\"100\" optional=\"true\" />\n  <recv response=\"100\" optional=\"true\" />\n";
  s += "  <recv response=\"200\" timeout=\"20000\" />\n  <recv response=\"200\" timeout=\"20000\" />\n";
  return s + "</scenario>\n";
}

// The EUCR function sending one persistent request, id 42 (as the first of
// eucrFunctionScenario).
std::string persistentRequestScenario() {
  std::string s = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="EUCR function, one persistent request">
)";
  s += testsupport::sippRegisterSteps("eucr");
  s += eucrMessage("application/end-user-confirmation-request+xml",
                   R"(<EndUserConfirmationRequest id="42" type="persistent" pin="true"><Subject>S</Subject><Text>T</Text></EndUserConfirmationRequest>)",
                   true, 200, "OK");
  s += "  <Reference variables=\"1\" />\n</scenario>\n";
  return s;
}

// The EUCR function's receiving side: one answer with its checks, answered
// with the status.
std::string answerScenario(int status, const char* reason) {
  return std::string(R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="EUCR answer">
  <recv request="MESSAGE">
    <action>
      <ereg regexp="Content-Type: application/end-user-confirmation-response\+xml" search_in="msg" check_it="true" assign_to="1" />
      <ereg regexp="CSeq: 1 MESSAGE" search_in="msg" check_it="true" assign_to="2" />
      <ereg regexp="EndUserConfirmationResponse id=.42. value=.accept. pin=.1234." search_in="msg" check_it="true" assign_to="3" />
    </action>
  </recv>
  <send>
    <![CDATA[
SIP/2.0 )") + std::to_string(status) + " " + reason + R"(
[last_Via:]
[last_From:]
[last_To:];tag=[pid]SIPpTag01[call_number]
[last_Call-ID:]
[last_CSeq:]
Content-Length: 0

]]>
  </send>
  <Reference variables="1,2,3" />
</scenario>
)";
}

// A sipp peer on a given UDP port (the contact kamailio holds for "eucr").
bool startSippOnPort(testsupport::ExternalProgram& sipp, const std::string& scenario, int port) {
  const std::string file = sipp.dir().file("scenario.xml");
  testsupport::writeFile(file, scenario);
  if (!sipp.start({"sipp", "-sf", file, "-i", "127.0.0.1", "-p", std::to_string(port), "-m", "1", "-nostdin",
                   "-trace_err", "-error_file", sipp.dir().file("errors.log")}))
    return false;
  return sipp.waitReady([&] { return testsupport::processHoldsUdpPort(sipp.pid(), port); }, 10000);
}

class EucrThroughKamailio : public ::testing::Test {
 protected:
  void SetUp() override {
    SAL::ConfigurationStore::clear();
    SAL::ConfigurationStore::setInt("Client.VerifyTransportEndpoint", 0);
    SAL::ConfigurationStore::setString("Eucr.Identity", "sip:eucr@rcs.test");
    SAL::ConfigurationStore::setInt("Ecur.SetWarningHeader", 1);
    ::setenv("RCSE_DATA_ROOT", m_root.path().c_str(), 1);
  }
  void TearDown() override {
    if (m_manager) m_manager->quit();
    m_manager.clear();
    m_registration.reset();
    if (m_client) m_client->quit();
    m_client.clear();
    if (m_timers) m_timers->quit();
    m_kamailio.stop();
    SAL::ConfigurationStore::clear();
  }

  // kamailio with the user "eucr" (the network's confirmation function,
  // which asserts itself, or not); its port, or 0.
  int startKamailio() {
    testsupport::KamailioSettings settings = rcstest::networkSettings();
    settings.appendHeaders.clear();
    settings.moreUsers.push_back("eucr");
    return m_kamailio.start(settings);
  }

  // kamailio, and our client through it as the confirmation function
  // takes it registered; `port` is kamailio's.
  void startRegistered(int& port) {
    port = startKamailio();
    ASSERT_GT(port, 0) << m_kamailio.describe();
    ASSERT_TRUE(startClient(port)) << m_kamailio.describe();
    m_manager->onClientStateChange(SIP::CLIENT_REGISTERING, SIP::CLIENT_REGISTERED);
  }
  bool startClient(int kamailioPort) {
    m_timers = SAL::TimerManager::createVirtual(1000000);
    m_client = SIP::SIPClientImpl::create("001010000000001", m_timers.get());
    if (!m_client) return false;
    SAL::SmartPtr<SIP::SIPStack> stack = m_client->getStack();
    if (!stack->initializeTransport(0, 5, 0, 0)) return false;
    stack->forceLocalAddress(SAL::Host("127.0.0.1", stack->getLocalPort()));
    SAL::SmartPtr<SIP::SIPStackIdentity> identity = stack->createIdentity(SIP::SipUri("sip:+15550001@rcs.test"));
    identity->setRegistered(true);
    stack->setDefaultIdentityUri(identity->getUri());
    m_client->setIdentity(identity);
    if (!m_registration.registerAt(kamailioPort, stack.get(), identity, "+15550001")) return false;
    m_manager = RCS::EndUserConfirmationManagerImpl::create();
    m_listener.attach(new RecordingEucrListener);
    m_manager->setListener(m_listener.get());
    return m_manager->init(m_client.get());
  }

  testsupport::TempDir m_root{"eucr-kamailio"};
  testsupport::Kamailio m_kamailio;
  rcstest::NetworkRegistration m_registration;
  SAL::SmartPtr<SAL::TimerManager> m_timers;
  SAL::SmartPtr<SIP::SIPClient> m_client;
  SAL::SmartPtr<RCS::EndUserConfirmationManagerImpl> m_manager;
  SAL::SmartPtr<RecordingEucrListener> m_listener;
};

TEST_F(EucrThroughKamailio, RequestsAreCheckedAnsweredStoredAndTheAnswerResumed) {
  const int port = startKamailio();
  ASSERT_GT(port, 0) << m_kamailio.describe();
  DocumentServer apache;
  ASSERT_TRUE(apache.start()) << apache.describe();
  apache.put("doc7.xml",
             R"(<?xml version="1.0"?><EndUserConfirmationRequest id="7" type="volatile"><Subject>Remote</Subject></EndUserConfirmationRequest>)");
  apache.put("big.xml", "<EndUserNotification id=\"9\"><Text>" + std::string(70000, 'x') + "</Text></EndUserNotification>");
  ASSERT_TRUE(startClient(port)) << m_kamailio.describe();
  const std::string db = m_root.path() + "/local/eucr.db3";

  // The first registration's resume pass finds nothing.
  m_manager->onClientStateChange(SIP::CLIENT_REGISTERING, SIP::CLIENT_REGISTERED);
  EXPECT_FALSE(m_manager->isResumePending());

  testsupport::ExternalProgram answers;
  const int answersPort = testsupport::startSipp(answers, answerScenario(408, "Request Timeout"));
  ASSERT_GT(answersPort, 0) << answers.describe();

  testsupport::LogCapture log("rcs.eucr");
  testsupport::LogCapture clientLog("sip.ua.client");
  testsupport::ExternalProgram eucr;
  ASSERT_GT(testsupport::startSipp(eucr, eucrFunctionScenario(),
                                   {"127.0.0.1:" + std::to_string(port), "-key", "uasport",
                                    std::to_string(answersPort), "-key", "apacheport", std::to_string(apache.port())}),
            0)
      << eucr.describe();
  EXPECT_EQ(eucr.wait(60000), 0) << eucr.describe() << testsupport::readFile(eucr.dir().file("errors.log"))
                                 << m_kamailio.log() << log.all();

  EXPECT_EQ(m_listener->all(), "42 7 S T; 7 1 Remote -; ") << log.all();
  EXPECT_EQ(sqliteColumn(db, "select id from eucr"), "42");
  EXPECT_EQ(log->count("Reconfiguration request via EUCR"), 1);
  EXPECT_EQ(log->count("Duplicate system request with ID=s1"), 1);
  // The client was asked once (this one was never provisioned, so it goes no further).
  EXPECT_EQ(clientLog->count("Provisioning is not configured in this client - aborting"), 1) << clientLog.all();
  // apache writes its access log after the answer has gone.
  EXPECT_TRUE(testsupport::waitUntil([&] { return apache.accessLog().find("EN /doc7.xml") != std::string::npos; },
                                     10000))
      << apache.accessLog();
  EXPECT_EQ(m_manager->pendingFetchCount(), 0u);
  // No document reaches the log.
  EXPECT_FALSE(log.contains("EndUserConfirmationRequest")) << log.all();
  EXPECT_FALSE(log.contains("<Subject>"));

  // The user accepts with a PIN: the answer replaces the request's row with
  // its PIN enciphered, and goes to the EUCR function, which answers 408.
  m_manager->sendResponse("42", RCS::EndUserConfirmationManager::ACTION_ACCEPT, "1234");
  EXPECT_EQ(answers.wait(30000), 0) << answers.describe() << testsupport::readFile(answers.dir().file("errors.log"))
                                    << m_kamailio.log();
  const std::string doc = sqliteColumn(db, "select doc from eucr");
  EXPECT_NE(doc.find("EndUserConfirmationResponse"), std::string::npos) << doc;
  EXPECT_NE(doc.find("pin=\""), std::string::npos) << doc;
  EXPECT_EQ(doc.find("1234"), std::string::npos) << doc;
  EXPECT_FALSE(log.contains("1234"));
  EXPECT_TRUE(m_manager->isResumePending());

  // At the next registration it goes again (CSeq 1, the PIN in clear on the
  // wire); the 200 deletes the row.
  testsupport::ExternalProgram accepts;
  ASSERT_TRUE(startSippOnPort(accepts, answerScenario(200, "OK"), answersPort)) << accepts.describe();
  m_manager->onClientStateChange(SIP::CLIENT_RECONNECTING, SIP::CLIENT_REGISTERED);
  EXPECT_EQ(accepts.wait(30000), 0) << accepts.describe() << testsupport::readFile(accepts.dir().file("errors.log"));
  EXPECT_TRUE(testsupport::waitUntil([&] { return sqliteColumn(db, "select count(*) from eucr") == "0"; }, 10000))
      << sqliteColumn(db, "select doc from eucr");
  EXPECT_FALSE(m_manager->isResumePending());
  // The state listener reacts only on the way into the registered state.
  m_manager->onClientStateChange(SIP::CLIENT_REGISTERED, SIP::CLIENT_REGISTERED);
}

// Two requests with external documents in one call are fetched at once:
// each is answered 200 and reaches the user. Kept by Call-ID alone, the
// second took the first one's place: the first MESSAGE was never answered
// and its document went out as the second one's answer.
TEST_F(EucrThroughKamailio, TwoExternalRequestsInOneCallAreEachAnswered) {
  const int port = startKamailio();
  ASSERT_GT(port, 0) << m_kamailio.describe();
  PairedDocumentServer documents;
  ASSERT_TRUE(documents.start()) << documents.describe();
  ASSERT_TRUE(startClient(port)) << m_kamailio.describe();
  testsupport::LogCapture log("rcs.eucr");
  testsupport::ExternalProgram eucr;
  ASSERT_GT(testsupport::startSipp(eucr, twoExternalRequestsScenario(),
                                   {"127.0.0.1:" + std::to_string(port), "-key", "uasport", "5999", "-key", "docport",
                                    std::to_string(documents.port())}),
            0)
      << eucr.describe();
  EXPECT_EQ(eucr.wait(60000), 0) << eucr.describe() << testsupport::readFile(eucr.dir().file("errors.log"))
                                 << testsupport::readFile(eucr.dir().file("short.log")) << log.all();
  const std::string seen = m_listener->all();
  EXPECT_NE(seen.find("61 1 A -; "), std::string::npos) << seen;
  EXPECT_NE(seen.find("62 1 B -; "), std::string::npos) << seen;
  EXPECT_EQ(seen.size(), std::string("61 1 A -; 62 1 B -; ").size()) << seen;
  EXPECT_EQ(m_manager->pendingFetchCount(), 0u);
}

// The network sends a persistent request again while the user's answer to
// it waits for the network's acceptance (its MESSAGE got 408): the answer
// keeps its place in the file and goes at the next registration. The
// request used to take the answer's row, and the answer was never sent
// again.
TEST_F(EucrThroughKamailio, RequestSentAgainKeepsTheUnacceptedAnswer) {
  int port = 0;
  ASSERT_NO_FATAL_FAILURE(startRegistered(port));
  const std::string db = m_root.path() + "/local/eucr.db3";
  testsupport::LogCapture log("rcs.eucr");

  testsupport::ExternalProgram answers;
  const int answersPort = testsupport::startSipp(answers, answerScenario(408, "Request Timeout"));
  ASSERT_GT(answersPort, 0) << answers.describe();
  const auto request = [&] {
    testsupport::ExternalProgram eucr;
    ASSERT_GT(testsupport::startSipp(eucr, persistentRequestScenario(),
                                     {"127.0.0.1:" + std::to_string(port), "-key", "uasport",
                                      std::to_string(answersPort)}),
              0)
        << eucr.describe();
    EXPECT_EQ(eucr.wait(60000), 0) << eucr.describe() << testsupport::readFile(eucr.dir().file("errors.log"))
                                   << m_kamailio.log() << log.all();
  };
  ASSERT_NO_FATAL_FAILURE(request());
  m_manager->sendResponse("42", RCS::EndUserConfirmationManager::ACTION_ACCEPT, "1234");
  EXPECT_EQ(answers.wait(30000), 0) << answers.describe() << testsupport::readFile(answers.dir().file("errors.log"));
  ASSERT_NE(sqliteColumn(db, "select doc from eucr where id='42'").find("EndUserConfirmationResponse"),
            std::string::npos);

  // The same request again: answered 200 and shown again; the stored answer stays.
  ASSERT_NO_FATAL_FAILURE(request());
  // Shown on the transport thread, which may come after sipp has its 200.
  EXPECT_TRUE(testsupport::waitUntil([&] { return m_listener->all() == "42 7 S T; 42 7 S T; "; }, 10000))
      << m_listener->all();
  EXPECT_EQ(sqliteColumn(db, "select count(*) from eucr"), "1");
  EXPECT_NE(sqliteColumn(db, "select doc from eucr where id='42'").find("EndUserConfirmationResponse"),
            std::string::npos)
      << sqliteColumn(db, "select doc from eucr");
  EXPECT_TRUE(m_manager->isResumePending());

  // The next registration sends the answer (PIN and all); its 200 empties the file.
  testsupport::ExternalProgram accepts;
  ASSERT_TRUE(startSippOnPort(accepts, answerScenario(200, "OK"), answersPort)) << accepts.describe();
  m_manager->onClientStateChange(SIP::CLIENT_RECONNECTING, SIP::CLIENT_REGISTERED);
  EXPECT_EQ(accepts.wait(30000), 0) << accepts.describe() << testsupport::readFile(accepts.dir().file("errors.log"));
  EXPECT_TRUE(testsupport::waitUntil([&] { return sqliteColumn(db, "select count(*) from eucr") == "0"; }, 10000))
      << sqliteColumn(db, "select doc from eucr");
}

// A persistent request asking for a PIN, not answered before the next
// registration, is shown again then with its flags (1, 2 and 4) and stays
// stored. Its "pin" flag used to be stored enciphered as an answer's PIN
// is, so the resume pass found the request invalid and deleted it.
TEST_F(EucrThroughKamailio, PersistentRequestAskingForAPinIsShownAgainAtTheNextRegistration) {
  int port = 0;
  ASSERT_NO_FATAL_FAILURE(startRegistered(port));
  const std::string db = m_root.path() + "/local/eucr.db3";
  testsupport::LogCapture log("rcs.eucr");
  testsupport::ExternalProgram eucr;
  ASSERT_GT(testsupport::startSipp(eucr, persistentRequestScenario(),
                                   {"127.0.0.1:" + std::to_string(port), "-key", "uasport", "5999"}),
            0)
      << eucr.describe();
  EXPECT_EQ(eucr.wait(60000), 0) << eucr.describe() << testsupport::readFile(eucr.dir().file("errors.log"))
                                 << m_kamailio.log() << log.all();
  EXPECT_NE(sqliteColumn(db, "select doc from eucr where id='42'").find("pin=\"true\""), std::string::npos)
      << sqliteColumn(db, "select doc from eucr");

  m_manager->onClientStateChange(SIP::CLIENT_RECONNECTING, SIP::CLIENT_REGISTERED);
  EXPECT_EQ(m_listener->all(), "42 7 S T; 42 7 S T; ") << log.all();
  EXPECT_EQ(sqliteColumn(db, "select id from eucr"), "42");
}

}  // namespace
