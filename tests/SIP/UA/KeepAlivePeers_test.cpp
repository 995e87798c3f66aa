// SIP keep-alive against real registrars over TCP on loopback, with the
// stack's timers on a virtual clock: kamailio with the outbound module
// (Require: outbound, Flow-Timer 20, and 10 falling back to the configured
// interval) and a sipp registrar that grants Via keep=30.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "SAL/OS/Socket.h"
#include "SAL/OS/TimerManager.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/SIPStack.h"
#include "SIP/Stack/SipKeepAlive.h"
#include "SIP/UA/Registration.h"
#include "tests/support/ExternalProgram.h"
#include "tests/support/LogCapture.h"
#include "tests/support/WaitUntil.h"

namespace {

using namespace SIP;
using testsupport::ExternalProgram;

// Virtual clock reading, in milliseconds, at which each test begins. Recorded ping times and the
// steps in runSeconds are both measured from it, so the clock must be created with this same
// value.
constexpr int64_t kStart = 1000000;

// The virtual seconds at which the stack wrote a double-CRLF ping.
class PingRecorder : public SAL::SocketTraceFile {
 public:
  // Reports pings straight into the recorder through a raw pointer, so the recorder has to outlive
  // the connections traced with it.
  class Connection : public SAL::SocketConnectionTracer {
   public:
    explicit Connection(PingRecorder* owner) : m_owner(owner) {}
    bool isConnecting() const override { return false; }
    void setRemote(const SAL::Host&) override {}
    void setEndpoints(const SAL::Host&, const SAL::Host&) override {}
    void writeSyn() override {}
    void writeEstablished() override {}
    void writeAccepted() override {}
    void writeData(bool outgoing, const void* data, int size) override {
      // Only an outgoing write of exactly these four bytes counts; CRLFs at the end of a larger
      // message are not taken for a ping. The explicit size matters because the traced buffer need
      // not end in a null byte.
      if (!outgoing || std::string(static_cast<const char*>(data), size_t(size)) != "\r\n\r\n") return;
      std::lock_guard<std::mutex> guard(m_owner->m_lock);
      // Whole seconds since the start: a ping written when the clock reads 1020000 is stored as
      // (1020000 - 1000000) / 1000 = 20.
      m_owner->m_pings.push_back((m_owner->m_clock->now() - kStart) / 1000);
    }
    void writeClose() override {}

   private:
    PingRecorder* m_owner;
  };

  explicit PingRecorder(SAL::TimerManager* clock) : m_clock(clock) {}
  bool isTracing(uint32_t) override { return true; }
  SAL::SocketConnectionTracer* newConnectionTracer(uint32_t) override { return new Connection(this); }
  void traceDatagram(const SAL::Host&, const SAL::Host&, const void*, int, bool) override {}
  // Hands out a copy made under the lock, so a write traced on another thread cannot change the
  // vector while a test compares it.
  std::vector<int64_t> pings() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_pings;
  }

  SAL::TimerManager* m_clock;
  std::mutex m_lock;
  std::vector<int64_t> m_pings;
};

class Outcomes : public RegistrationListener {
 public:
  void onRegistrationSuccessful(MessagePtr&, int expires) override { granted.store(expires); }
  void onRegistrationBindings(SAL::Array<RegistrationBinding>&) override {}
  bool onRegistrationFailed(MessagePtr&) override {
    failed.fetch_add(1);
    return false;
  }
  void onRegistrationUpdated() override {}
  void onRegistrationRefreshed(MessagePtr&, int) override {}
  // A granted value of -1 means no success yet; 0 cannot serve for that, because it is a possible
  // expiry. Both are atomic so that the test can poll them while the stack reports.
  std::atomic<int> granted{-1}, failed{0};
};

class KeepAlivePeers : public ::testing::Test {
 protected:
  // Sets only what the tests share. The stack is created later, in registerWith, which leaves each
  // test room to add its own settings first.
  void SetUp() override {
    SAL::ConfigurationStore::clear();
    SAL::ConfigurationStore::setInt("SIP.KeepAlive", 1);
    SAL::ConfigurationStore::setInt("Client.VerifyTransportEndpoint", 0);
    m_clock = SAL::TimerManager::createVirtual(kStart);
    m_recorder.attach(new PingRecorder(m_clock.get()));
  }
  void TearDown() override {
    // TearDown also runs after a fatal failure in startKamailio, when neither the registration nor
    // the stack exists yet, hence the null checks. The registration goes before the stack it was
    // created on, and the peer is stopped last.
    if (m_registration) m_registration->reset();
    m_registration.clear();
    if (m_stack) m_stack->quit();
    m_stack.clear();
    m_peer.stop();
    SAL::ConfigurationStore::clear();
  }

  // Registers over TCP with the peer on the port; waits for the 200.
  void registerWith(int port, int expires) {
    m_stack = SIPStackImpl::create(m_clock.get());
    // Attached before the transport starts, so that the connection carrying the REGISTER and the
    // later pings can be traced.
    dynamic_cast<SIPStackImpl*>(m_stack.get())->setPacketTrace(m_recorder.get());
    ASSERT_TRUE(m_stack->initializeTransport(0, 5, 0, 0));
    // Reads back the port the stack has bound, so it must follow initializeTransport.
    m_stack->forceLocalAddress(SAL::Host("127.0.0.1", m_stack->getLocalPort()));
    ASSERT_TRUE(m_stack->setProxy(SipUri(aString::formatted("sip:127.0.0.1:%d;transport=tcp", port))));
    m_identity = m_stack->createIdentity(SipUri("sip:alice@example.com"));
    m_registration = Registration::create(m_stack.get());
    m_outcomes.attach(new Outcomes);
    // The listener hears of the 200 before the keep-alive has read it: the
    // log line that ends the handling is what the test waits for.
    testsupport::LogCapture handled("sip.registration", SAL::LOG_INFO);
    // The log capture has to exist before this call, or the line waited for below could be written
    // unseen.
    m_registration->Register(m_identity, m_outcomes.get(), false, expires);
    // Either outcome ends the wait, so a rejected registration fails at the next assertion instead
    // of using up the ten seconds.
    ASSERT_TRUE(testsupport::waitUntil([&] { return m_outcomes->granted.load() >= 0 || m_outcomes->failed; }, 10000))
        << m_peer.describe();
    ASSERT_EQ(m_outcomes->failed.load(), 0) << m_peer.describe();
    ASSERT_TRUE(testsupport::waitUntil([&] { return handled.contains("Registration succeeded"); }, 10000));
    // The tests dereference the keep-alive without a check of their own.
    ASSERT_TRUE(m_stack->getKeepAlive());
  }

  // Moves the virtual clock on, a second at a time.
  void runSeconds(int seconds) {
    // Steps count from kStart and not from the current reading, so a test should make a single
    // call; a second one would start again at one second.
    for (int s = 1; s <= seconds; ++s) m_clock->fireDueTimers(kStart + int64_t(s) * 1000);
  }

  // Writes the configuration inside the port callback, because the listen line needs the port
  // being tried. Fails fatally if the server does not come up, and sets m_port only on success.
  void startKamailio(int flowTimer) {
    const std::string dir = m_peer.dir().path();
    const int port = m_peer.startWithPort(
        [&](int p) {
          // The temporary stream is closed at the end of this statement, so the file is complete
          // before the command line that names it is returned.
          std::ofstream(dir + "/kamailio.cfg")
              << "#!KAMAILIO\ndebug=2\nlog_stderror=yes\nchildren=1\ntcp_children=1\nauto_aliases=no\n"
              << "listen=tcp:127.0.0.1:" << p << "\nmpath=\"/usr/lib/x86_64-linux-gnu/kamailio/modules/\"\n"
              << "loadmodule \"kex.so\"\nloadmodule \"corex.so\"\nloadmodule \"tm.so\"\nloadmodule \"sl.so\"\n"
              << "loadmodule \"pv.so\"\nloadmodule \"textops.so\"\nloadmodule \"usrloc.so\"\n"
              << "loadmodule \"path.so\"\nloadmodule \"stun.so\"\n"
              << "loadmodule \"outbound.so\"\nloadmodule \"registrar.so\"\n"
              << "modparam(\"usrloc\", \"db_mode\", 0)\n"
              << "modparam(\"registrar\", \"outbound_mode\", 1)\n"
              << "modparam(\"registrar\", \"flow_timer\", " << flowTimer << ")\n"
              << "request_route {\n"
              << "  if (is_method(\"REGISTER\")) { if (!save(\"location\")) sl_reply_error(); exit; }\n"
              << "  sl_send_reply(\"404\", \"Not here\");\n}\n";
          // The runtime, pid and working paths all point into the peer's own directory. Kamailio
          // runs worker processes, which is why the readiness check below looks at the whole
          // process tree for the listener.
          return std::vector<std::string>{"kamailio", "-DD", "-E", "-f", dir + "/kamailio.cfg", "-Y", dir, "-P",
                                          dir + "/kamailio.pid", "-w", dir, "-m", "64", "-M", "8"};
        },
        [&](int p) { return testsupport::processTreeListensOn(m_peer.pid(), p); }, testsupport::PORT_TCP, 15000);
    ASSERT_NE(port, 0) << m_peer.describe();
    m_port = port;
  }

  // Declared ahead of the recorder and the stack, which are given it as a raw pointer, so it is
  // destroyed after them.
  SAL::SmartPtr<SAL::TimerManager> m_clock;
  SAL::SmartPtr<PingRecorder> m_recorder;
  ExternalProgram m_peer;
  int m_port = 0;
  SAL::SmartPtr<SIPStack> m_stack;
  SAL::SmartPtr<SIPStackIdentity> m_identity;
  SAL::SmartPtr<Registration> m_registration;
  SAL::SmartPtr<Outcomes> m_outcomes;
};

TEST_F(KeepAlivePeers, KamailioOutboundFlowTimerTwentyPingsEveryTwentySeconds) {
  // Must be set before registerWith creates the stack.
  SAL::ConfigurationStore::setInt("SIP.Keepalive.rfc5626", 1);
  // A fatal assertion inside a helper only leaves the helper; this wrapper ends the test as well.
  ASSERT_NO_FATAL_FAILURE(startKamailio(20));
  ASSERT_NO_FATAL_FAILURE(registerWith(m_port, 3600));
  EXPECT_EQ(m_outcomes->granted.load(), 3600);
  EXPECT_EQ(m_stack->getKeepAlive()->getTimeout(), 20u);
  // Stops short of 80 s, where a fourth ping would be due.
  runSeconds(65);
  EXPECT_EQ(m_recorder->pings(), (std::vector<int64_t>{20, 40, 60})) << m_peer.describe();
}

TEST_F(KeepAlivePeers, KamailioOutboundFlowTimerTenFallsBackToTheConfiguredInterval) {
  SAL::ConfigurationStore::setInt("SIP.Keepalive.rfc5626", 1);
  ASSERT_NO_FATAL_FAILURE(startKamailio(10));
  ASSERT_NO_FATAL_FAILURE(registerWith(m_port, 3600));
  EXPECT_EQ(m_stack->getKeepAlive()->getTimeout(), 600u);
  // One second past the expected ping. Had the server's 10 s been used, the list would start at 10
  // instead of holding 600 alone.
  runSeconds(601);
  EXPECT_EQ(m_recorder->pings(), (std::vector<int64_t>{600})) << m_peer.describe();
}

TEST_F(KeepAlivePeers, SippRegistrarGrantingViaKeepThirty) {
  // Our Via ends with a bare ";keep"; the registrar gives it the value 30
  // and grants 50 s.
  const std::string scenario =
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"keep registrar\">\n"
      "  <recv request=\"REGISTER\"/>\n  <send><![CDATA[\nSIP/2.0 200 OK\n[last_Via:]=30\n[last_From:]\n"
      "[last_To:];tag=[pid]reg\n[last_Call-ID:]\n[last_CSeq:]\n[last_Contact:];expires=50\n"
      "Content-Length: 0\n\n]]></send>\n  <pause milliseconds=\"120000\"/>\n</scenario>\n";
  const std::string file = m_peer.dir().file("scenario.xml");
  std::ofstream(file) << scenario;
  const int port = m_peer.startWithPort(
      [&](int p) {
        // The scenario serves one call over a single TCP socket. Its closing pause keeps that call
        // open after the 200, so the connection is still there for the pings.
        return std::vector<std::string>{"sipp", "-sf", file, "-t", "t1", "-i", "127.0.0.1", "-p", std::to_string(p),
                                        "-m", "1", "-nostdin", "-trace_err", "-error_file",
                                        m_peer.dir().file("errors.log")};
      },
      [&](int p) { return testsupport::processListensOn(m_peer.pid(), p); }, testsupport::PORT_TCP);
  ASSERT_NE(port, 0) << m_peer.describe();
  // No refresh (a grant no longer than the refresh time arms none): the
  // registration ends at 50 s.
  SAL::ConfigurationStore::setInt("Registration.RefreshTimeout", 50);
  ASSERT_NO_FATAL_FAILURE(registerWith(port, 50));
  EXPECT_EQ(m_outcomes->granted.load(), 50);
  EXPECT_EQ(m_stack->getKeepAlive()->getMechanism(), SipKeepAlive::KEEP);
  EXPECT_EQ(m_stack->getKeepAlive()->getTimeout(), 30u);
  // Runs past 90 s, so a timer wrongly re-armed after the second ping would show up as a third
  // entry.
  runSeconds(120);
  // Sent at 30 s and re-armed; sent at 60 s, after the end, and stopped.
  EXPECT_EQ(m_recorder->pings(), (std::vector<int64_t>{30, 60})) << m_peer.describe();
}

}  // namespace
