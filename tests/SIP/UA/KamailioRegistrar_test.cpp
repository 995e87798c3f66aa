// Registration against kamailio (registrar, usrloc, auth_db on SQLite) on
// loopback over UDP, TCP and TLS with a test CA: the challenge is answered,
// the binding is saved, refreshed at half the grant and removed again.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <mutex>

#include "SAL/OS/Device.h"
#include "SAL/OS/TrustStore.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/UA/Registration.h"
#include "tests/support/ExternalProgram.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TestCa.h"

namespace {

using namespace SIP;
using testsupport::ExternalProgram;

// An OPTIONS to kamailio over UDP or TCP is answered 200.
bool optionsAnswered(int port, bool tcp) {
  const int fd = socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval wait{0, 300000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  bool ok = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    const std::string text = std::string("OPTIONS sip:127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/") + (tcp ? "TCP" : "UDP") +
                             " 127.0.0.1:" + std::to_string(ntohs(local.sin_port)) +
                             ";branch=z9hG4bK-probe\r\nFrom: <sip:probe@127.0.0.1>;tag=1\r\nTo: <sip:127.0.0.1>\r\n"
                             "Call-ID: probe\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
    char buffer[2048];
    ok = send(fd, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size()) &&
         recv(fd, buffer, sizeof buffer - 1, 0) > 12 && std::string(buffer, 12) == "SIP/2.0 200 ";
  }
  close(fd);
  return ok;
}

// Thread-safe record of the outcomes (they arrive on the socket-queue thread).
class Outcomes : public RegistrationListener {
 public:
  void onRegistrationSuccessful(MessagePtr&, int expires) override { add("successful " + std::to_string(expires)); }
  void onRegistrationBindings(SAL::Array<RegistrationBinding>& bindings) override {
    add("bindings " + std::to_string(bindings.size()));
  }
  bool onRegistrationFailed(MessagePtr& response) override {
    add("failed " + std::to_string(response->getStatusCode()));
    return false;
  }
  void onRegistrationUpdated() override { add("updated"); }
  void onRegistrationRefreshed(MessagePtr&, int expires) override { add("refreshed " + std::to_string(expires)); }
  bool has(const std::string& event) {
    std::lock_guard<std::mutex> lock(m_lock);
    for (const auto& e : m_events)
      if (e == event) return true;
    return false;
  }
  std::string all() {
    std::lock_guard<std::mutex> lock(m_lock);
    std::string s;
    for (const auto& e : m_events) s += e + "; ";
    return s;
  }

 private:
  void add(const std::string& e) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_events.push_back(e);
  }
  std::mutex m_lock;
  std::vector<std::string> m_events;
};

class KamailioRegistrar : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_ca = new testsupport::TestCa("rcse-registrar-ca");
    ASSERT_TRUE(s_ca->ok());
    ASSERT_TRUE(SAL::SslCertificateStore::instance().addCertificate(s_ca->file("ca.pem").c_str()));
  }
  static void TearDownTestSuite() {
    delete s_ca;
    s_ca = nullptr;
  }

  void SetUp() override { SAL::ConfigurationStore::clear(); }

  void startKamailio(int maxExpires) {
    const std::string dir = m_kamailio.dir().path();
    // The subscriber table: alice@example.com with the password "secret".
    std::ofstream(dir + "/subscriber.sql")
        << "PRAGMA journal_mode=DELETE;\n"
        << std::ifstream("/usr/share/kamailio/db_sqlite/standard-create.sql").rdbuf() << "\n"
        << std::ifstream("/usr/share/kamailio/db_sqlite/auth_db-create.sql").rdbuf() << "\n"
        << "INSERT INTO subscriber (username, domain, password) VALUES ('alice', 'example.com', 'secret');\n";
    ASSERT_EQ(testsupport::runProgram({"sqlite3", dir + "/users.db", ".read " + dir + "/subscriber.sql"}), 0);
    std::ofstream(dir + "/tls.cfg") << "[server:default]\nmethod = TLSv1.2+\nverify_certificate = no\n"
                                       "require_certificate = no\nprivate_key = "
                                    << s_ca->file("srv.key") << "\ncertificate = " << s_ca->file("srv.pem") << "\n";
    m_port = m_kamailio.startWithPort(
        [&](int port) {
          std::ofstream(dir + "/kamailio.cfg")
              << "#!KAMAILIO\ndebug=2\nlog_stderror=yes\nchildren=2\ntcp_children=2\nauto_aliases=no\n"
              << "listen=udp:127.0.0.1:" << port << "\nlisten=tcp:127.0.0.1:" << port
              << "\nlisten=tls:127.0.0.1:" << port + 1 << "\nenable_tls=yes\n"
              << "mpath=\"/usr/lib/x86_64-linux-gnu/kamailio/modules/\"\n"
              << "loadmodule \"kex.so\"\nloadmodule \"corex.so\"\nloadmodule \"tm.so\"\nloadmodule \"sl.so\"\n"
              << "loadmodule \"pv.so\"\nloadmodule \"textops.so\"\nloadmodule \"tls.so\"\n"
              << "loadmodule \"ctl.so\"\nloadmodule \"db_sqlite.so\"\nloadmodule \"usrloc.so\"\n"
              << "loadmodule \"registrar.so\"\nloadmodule \"auth.so\"\nloadmodule \"auth_db.so\"\nloadmodule \"xlog.so\"\n"
              << "modparam(\"tls\", \"config\", \"" << dir << "/tls.cfg\")\n"
              << "modparam(\"ctl\", \"binrpc\", \"unix:" << dir << "/ctl.sock\")\n"
              << "modparam(\"usrloc\", \"db_mode\", 0)\n"
              << "modparam(\"registrar\", \"max_expires\", " << maxExpires << ")\n"
              << "modparam(\"auth_db\", \"db_url\", \"sqlite:///" << dir << "/users.db\")\n"
              << "modparam(\"auth_db\", \"calculate_ha1\", 1)\n"
              << "modparam(\"auth_db\", \"password_column\", \"password\")\n"
              << "modparam(\"auth_db\", \"load_credentials\", \"\")\n"
              << "request_route {\n"
              << "  if (is_method(\"OPTIONS\") && $rU == $null) { sl_send_reply(\"200\", \"OK\"); exit; }\n"
              << "  if (is_method(\"REGISTER\")) {\n"
              << "    if (!auth_check(\"example.com\", \"subscriber\", \"1\")) {\n"
              << "      auth_challenge(\"example.com\", \"1\");\n      exit;\n    }\n"
              << "    consume_credentials();\n"
              << "    xlog(\"L_NOTICE\", \"REGISTER contact $ct\\n\");\n"
              << "    if (!save(\"location\")) sl_reply_error();\n    exit;\n  }\n"
              << "  sl_send_reply(\"404\", \"Not here\");\n}\n";
          return std::vector<std::string>{"kamailio", "-DD", "-E", "-f", dir + "/kamailio.cfg", "-Y", dir, "-P",
                                          dir + "/kamailio.pid", "-w", dir, "-m", "64", "-M", "8"};
        },
        [](int port) {
          return optionsAnswered(port, false) && optionsAnswered(port, true) && testsupport::tcpPortOpen(port + 1);
        },
        testsupport::PORT_BOTH, 15000, "", 2);
    ASSERT_NE(m_port, 0) << m_kamailio.describe();
  }

  void startClient(const char* transport) {
    m_stack = SIPStackImpl::create(nullptr);
    ASSERT_TRUE(m_stack->initializeTransport(0, 5, 0, 0));
    m_stack->forceLocalAddress(SAL::Host("127.0.0.1", m_stack->getLocalPort()));
    const int port = std::string(transport) == "tls" ? m_port + 1 : m_port;
    ASSERT_TRUE(m_stack->setProxy(SipUri(aString::formatted("sip:127.0.0.1:%d;transport=%s", port, transport))));
    m_identity = m_stack->createIdentity(SipUri("sip:alice@example.com"));
    m_identity->setCredentials("alice", "secret", "example.com");
    m_identity->setAuthenticationRealm("example.com");
    m_registration = Registration::create(m_stack.get());
    m_outcomes.attach(new Outcomes);
  }

  void TearDown() override {
    if (m_registration) m_registration->reset();
    m_registration.clear();
    if (m_stack) m_stack->quit();
    m_stack.clear();
    m_identity.clear();
    m_kamailio.stop();
    SAL::ConfigurationStore::clear();
  }

  std::string locations() {
    return testsupport::programOutput({"kamcmd", "-s", "unix:" + m_kamailio.dir().path() + "/ctl.sock", "ul.dump"});
  }

  // Registers, checks the binding, de-registers and checks it is gone.
  void registerAndUnregister(const char* transport) {
    ASSERT_NO_FATAL_FAILURE(startKamailio(3600));
    ASSERT_NO_FATAL_FAILURE(startClient(transport));
    m_registration->Register(m_identity, m_outcomes.get(), false, -1);
    ASSERT_TRUE(testsupport::waitUntil([&] { return m_outcomes->has("successful 3600"); }, 10000))
        << m_outcomes->all() << m_kamailio.describe();
    EXPECT_NE(locations().find("alice"), std::string::npos);
    m_registration->Unregister(m_identity);
    ASSERT_TRUE(testsupport::waitUntil([&] { return m_outcomes->has("successful 0"); }, 10000)) << m_outcomes->all();
    EXPECT_EQ(locations().find("alice"), std::string::npos) << locations();
  }

  static testsupport::TestCa* s_ca;
  ExternalProgram m_kamailio;
  int m_port = 0;
  SAL::SmartPtr<SIPStack> m_stack;
  SAL::SmartPtr<SIPStackIdentity> m_identity;
  SAL::SmartPtr<Registration> m_registration;
  SAL::SmartPtr<Outcomes> m_outcomes;
};

testsupport::TestCa* KamailioRegistrar::s_ca = nullptr;

TEST_F(KamailioRegistrar, UdpChallengeRefreshAndUnregister) {
  SAL::ConfigurationStore::setInt("Stack.SipInstance", 1);
  ::RcseStack::StoreIMEI("490154203237518");
  ASSERT_NO_FATAL_FAILURE(startKamailio(10));
  ASSERT_NO_FATAL_FAILURE(startClient("udp"));
  m_registration->Register(m_identity, m_outcomes.get(), false, -1);
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_outcomes->has("successful 10"); }, 10000))
      << m_outcomes->all() << m_kamailio.describe();
  EXPECT_TRUE(m_outcomes->has("bindings 1"));
  auto info = m_registration->getInfo(m_identity);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->getCSeq(), 2);
  const std::string dump = locations();
  EXPECT_NE(dump.find("urn:gsma:imei:49015420-323751-0"), std::string::npos) << dump;
  const std::string log = m_kamailio.output();
  EXPECT_NE(log.find("+sip.instance=\"<urn:gsma:imei:49015420-323751-0>\""), std::string::npos);

  // Granted 10 s: refreshed 5 s later on the same Call-ID.
  const aString callId = info->getCallId();
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_outcomes->has("refreshed 10"); }, 9000)) << m_outcomes->all();
  EXPECT_EQ(info->getCSeq(), 3);
  EXPECT_EQ(info->getCallId(), callId);

  m_registration->Unregister(m_identity);
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_outcomes->has("successful 0"); }, 10000)) << m_outcomes->all();
  EXPECT_EQ(locations().find("alice"), std::string::npos) << locations();
  ::RcseStack::StoreIMEI("");
}

TEST_F(KamailioRegistrar, Tcp) { registerAndUnregister("tcp"); }

TEST_F(KamailioRegistrar, Tls) { registerAndUnregister("tls"); }

}  // namespace
