// The client's sign-in road: SignIn and the stack set-up, the single-instance
// mutex, P-CSCF discovery and its outcomes, REGISTER to a loopback proxy (UDP
// and TLS with the certificate name check), the retry scheduling, sign-out
// with the enablers' time, and the packet trace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <list>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Enablers/Client/impl/SIPClientImpl.h"
#include "SAL/OS/PcapFile.h"
#include "SAL/OS/TimerManager.h"
#include "SAL/OS/TrustStore.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/UA/MediaSessions/MediaSessionTracker.h"
#include "SIP/Stack/SIPStackIdentity.h"
#include "support/ExternalProgram.h"
#include "support/Journal.h"
#include "support/LogCapture.h"
#include "support/Loopback.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "support/TestCa.h"
#include "support/Tshark.h"

using SAL::aString;
using SAL::ConfigurationStore;
using namespace SIP;

namespace {

constexpr int64_t kStart = 1000000;

using testsupport::Journal;

class Handler : public ClientHandler {
 public:
  explicit Handler(Journal& journal) : m_journal(journal) {}
  void onClientStateChange(int32_t oldState, int32_t newState) override {
    m_journal.add("state " + std::to_string(oldState) + "->" + std::to_string(newState));
  }
  void onSignInFailed(int32_t state, int32_t reason, const SimpleMessage&) override {
    m_journal.add("signInFailed " + std::to_string(state) + " " + std::to_string(reason));
  }
  void onSignInTimingOut(int32_t state, int32_t activity) override {
    m_journal.add("timingOut " + std::to_string(state) + " " + std::to_string(activity));
  }
  bool onAutoconfigMessage(const aString&, const aString&, uint32_t) override { return true; }
  int32_t ensureNetworkAccess(const aString&, int32_t) override {
    m_journal.add("ensureNetworkAccess");
    return 1;
  }

 private:
  Journal& m_journal;
};

// The client with the entry points of the neighbouring concerns recorded,
// and the protected steps of the sign-in road open to the tests.
class SignInClient : public SIPClientImpl {
 public:
  SignInClient(SAL::SmartPtr<SIPClient>& out, SAL::TimerManager* timers, Journal& journal)
      : SIPClientImpl(out, "", timers), m_journal(journal) {}

  using SIPClientImpl::performPcscfDiscovery;
  using SIPClientImpl::retryRegistration;

  void rediscoverProxies(bool unconditionally, int32_t value) override {
    m_journal.add("rediscover " + std::to_string(int(unconditionally)) + " " + std::to_string(value));
    if (discoverOnRediscover) performPcscfDiscovery(0);
  }
  // Drops the binding's timers and goes to Unregistered.
  void abandonRegistration() override {
    m_journal.add("abandonRegistration");
    setState(CLIENT_UNREGISTERED);
  }
  void reRegister(bool newCallId) override { m_journal.add(std::string("reRegister ") + (newCallId ? "1" : "0")); }
  bool onRegistrationFailed(MessagePtr& response) override {
    (void)response;
    m_journal.add("registrationFailed");
    return true;
  }
  void onMobileTechnologyChanged(int32_t technology, bool roaming) override {
    m_journal.add("technology " + std::to_string(technology) + " " + std::to_string(int(roaming)));
  }
  // REGISTER follows the connection to the proxy (the client's own handling).
  void onTransportConnected(SIPTransport* transport, const SAL::Host& remote, const SAL::Host& local) override {
    SIPClientImpl::onTransportConnected(transport, remote, local);
    m_journal.add("connected");
  }
  void onSslError(const SAL::Host& remote, int error) override {
    SIPClientImpl::onSslError(remote, error);
    m_journal.add("sslError " + std::to_string(error));
  }

  bool discoverOnRediscover = false;

 private:
  Journal& m_journal;
};

class SignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ConfigurationStore::clear();
    const char* before = getenv("RCSE_DATA_ROOT");
    m_savedRoot = before ? before : "";
    m_hadRoot = before != nullptr;
    setenv("RCSE_DATA_ROOT", m_root.path().c_str(), 1);
    // No query may leave the machine: the name server is a silent loopback port.
    ConfigurationStore::setString("client.dns", ("127.0.0.1:" + std::to_string(silentDnsPort())).c_str());
    timers = SAL::TimerManager::createVirtual(kStart);
  }
  void TearDown() override {
    for (auto& made : clients) {
      made->quit();
      made.clear();
    }
    timers->quit();
    MediaSessionTrackerImpl::releaseInstance();
    ConfigurationStore::clear();
    if (m_hadRoot)
      setenv("RCSE_DATA_ROOT", m_savedRoot.c_str(), 1);
    else
      unsetenv("RCSE_DATA_ROOT");
  }

  // A journal that outlives the test: the clients made with it are quit in
  // TearDown, but an event their socket thread took up just before may still
  // write to it after that.
  Journal& newJournal() {
    static std::list<Journal> journals;
    return journals.emplace_back();
  }

  // A client with a handler, on the virtual clock.
  SignInClient& make(Journal& journal) {
    SAL::SmartPtr<SIPClient> out;
    auto* made = new SignInClient(out, timers.get(), journal);
    made->release();
    clients.push_back(out);
    SAL::SmartPtr<Handler> handler;
    handler.attach(new Handler(journal));
    handlers.push_back(handler);
    made->setClientHandler(handler.get(), 0);
    return *made;
  }

  void giveIdentity(SignInClient& client, const char* uri = "sip:alice@test.local") {
    client.setIdentity(client.getStack()->createIdentity(Uri(uri)));
  }

  static int silentDnsPort() {
    static const int port = testsupport::freePort(testsupport::PORT_UDP);
    return port;
  }

  testsupport::TempDir m_root{"rcse-signin"};
  std::string m_savedRoot;
  bool m_hadRoot = false;
  SAL::SmartPtr<SAL::TimerManager> timers;
  std::vector<SAL::SmartPtr<SIPClient>> clients;
  std::vector<SAL::SmartPtr<Handler>> handlers;
};

// The header lines of a request that a response copies.
std::string copiedHeaders(const std::string& request, const char* toTag) {
  std::istringstream in(request);
  std::string line, out;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    for (const char* name : {"Via:", "From:", "Call-ID:", "CSeq:"})
      if (line.rfind(name, 0) == 0) out += line + "\r\n";
    if (line.rfind("To:", 0) == 0) out += line + (toTag ? std::string(";tag=") + toTag : std::string()) + "\r\n";
  }
  return out;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

template <class Predicate>
bool waitFor(Predicate done, int timeoutMs = 5000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// A SIP peer over TCP on loopback: one connection, whole header blocks.
class TcpPeer {
 public:
  TcpPeer() {
    m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(m_listen, 4);
    socklen_t length = sizeof address;
    getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
  }
  ~TcpPeer() {
    if (m_fd >= 0) close(m_fd);
    close(m_listen);
  }
  int port() const { return m_port; }
  // The next message's start line and headers (the messages here have no body).
  std::string receive(int waitMs) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
      const size_t end = m_buffer.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string message = m_buffer.substr(0, end + 4);
        m_buffer.erase(0, end + 4);
        return message;
      }
      const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
      if (left <= 0) return std::string();
      pollfd p{m_fd >= 0 ? m_fd : m_listen, POLLIN, 0};
      if (poll(&p, 1, left) != 1) continue;
      if (m_fd < 0) {
        m_fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        continue;
      }
      char chunk[4096];
      const ssize_t n = read(m_fd, chunk, sizeof chunk);
      if (n <= 0) return std::string();
      m_buffer.append(chunk, size_t(n));
    }
  }
  void send(const std::string& text) { (void)!write(m_fd, text.data(), text.size()); }
  // A request on the connection answered: the client's socket-queue thread
  // has done all it had to do before. Its branch lacks the magic cookie, so
  // the stack itself answers it (481) on that thread; a CRLF ping is answered
  // only under the server-initiated keep-alive, so it cannot serve here.
  bool roundTrip(int waitMs) {
    // Its Via names this end of the connection, so the answer comes back on it.
    send("OPTIONS sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP 127.0.0.1:" + std::to_string(m_port) +
         ";branch=barrier\r\n"
         "From: <sip:peer@test.local>;tag=p1\r\nTo: <sip:alice@test.local>\r\nCall-ID: barrier@test.local\r\n"
         "CSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n");
    lastAnswer = receive(waitMs);
    return lastAnswer.rfind("SIP/2.0 ", 0) == 0 && lastAnswer.find("barrier@test.local") != std::string::npos;
  }
  std::string lastAnswer;

 private:
  int m_listen = -1;
  int m_fd = -1;
  int m_port = 0;
  std::string m_buffer;
};

// The SIP messages of a plain capture as tshark reads them, one line each:
// "method|status|CSeq number". Every port of the capture is read as SIP over
// TCP and UDP alike (tshark reads some ports as other protocols').
std::vector<std::string> sipInCapture(const std::string& path) {
  std::vector<std::string> args;
  for (const std::string& rule : testsupport::everyPortAs(path, "sip")) {
    args.push_back("-d");
    args.push_back(rule);
  }
  for (const char* a : {"-Y", "sip", "-T", "fields", "-E", "separator=|", "-e", "sip.Method", "-e", "sip.Status-Code",
                        "-e", "sip.CSeq.seq"})
    args.push_back(a);
  std::string output;
  EXPECT_EQ(0, testsupport::runTshark(path, args, &output)) << output;
  std::vector<std::string> lines;
  for (const std::string& line : testsupport::splitText(output, '\n'))
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// A digest challenge to the request.
std::string challengeTo(const std::string& request) {
  return "SIP/2.0 401 Unauthorized\r\n" + copiedHeaders(request, "t1") +
         "WWW-Authenticate: Digest realm=\"test.local\", nonce=\"abc123\", algorithm=MD5, qop=\"auth\"\r\n"
         "Content-Length: 0\r\n\r\n";
}

// ---------------------------------------------------------------- SignIn

TEST_F(SignInTest, SignInIsAcceptedOnlyWhileUnregisteredOrUnregistering) {
  Journal& journal = newJournal();
  SignInClient& client = make(journal);
  testsupport::LogCapture capture("sip.ua.client", SAL::LOG_ALL);
  client.setState(CLIENT_REGISTERED);
  journal.clear();
  client.SignIn(0);
  EXPECT_TRUE(capture->contains(SAL::LOG_WARN, "SIP::SIPClientImpl::SignIn(): Wrong client state Registered"));
  // Only the scheme's reset reaches the client, as a technology report.
  for (const std::string& entry : journal.entries()) EXPECT_EQ(0u, entry.rfind("technology ", 0)) << journal.text();
  EXPECT_FALSE(client.getStack()->isTransportReady());

  // From Unregistering the old binding is dropped first; with no proxy and no
  // domain the sign-in gives up with reason 1.
  client.setState(CLIENT_UNREGISTERING);
  journal.clear();
  capture->reset();
  client.SignIn(0);
  EXPECT_TRUE(capture.contains("Re-registering from state Unregistering - disconnecting TCP sockets"));
  EXPECT_TRUE(capture.contains("Client is in state 50 (Unregistering). Deactivating existing bindings"));
  EXPECT_TRUE(journal.has("abandonRegistration"));
  EXPECT_TRUE(capture.contains("SIP::SIPClientImpl::SignIn(): Using port 0"));
  EXPECT_TRUE(capture.contains("SIP::SIPClientImpl::initMyStack: Initializing transport"));
  EXPECT_TRUE(capture->contains(SAL::LOG_WARN, "Cannot perform P-CSCF discovery without a valid domain"));
  EXPECT_TRUE(capture->contains(SAL::LOG_WARN, "Signing out (20)"));
  EXPECT_TRUE(journal.has("signInFailed 0 1")) << journal.text();
  EXPECT_TRUE(client.getStack()->isTransportReady());
}

TEST_F(SignInTest, SignInWithoutProxyOrDomainReportsTheFailureOnce) {
  Journal& journal = newJournal();
  SignInClient& client = make(journal);
  client.SignIn(0);
  EXPECT_EQ(1, journal.count("signInFailed 0 1")) << journal.text();
  EXPECT_EQ(CLIENT_UNREGISTERED, client.getState());
  client.SignOut();
  EXPECT_EQ(1, journal.count("signInFailed 0 1")) << journal.text();
}

TEST_F(SignInTest, SignInPortComesFromTheArgumentOrTheSetting) {
  Journal& journal = newJournal();
  SignInClient& client = make(journal);
  const int port = testsupport::freePort(testsupport::PORT_BOTH, 2);
  ConfigurationStore::setInt("Client.SipPort", port);
  testsupport::LogCapture capture("sip.ua.client", SAL::LOG_INFO);
  client.SignIn(0);
  EXPECT_TRUE(capture.contains("Using port " + std::to_string(port)));
  EXPECT_EQ(port, client.getStack()->getLocalPort());
}

// The port is a signed 32-bit value; only 0 to 65535 is a port. Anything
// else is refused with reason 1 (and the single-instance mutex let go) rather
// than cut to 16 bits, where 65536 + p would bind p.
TEST_F(SignInTest, SignInRefusesPortsOutsideSixteenBits) {
  const int free = testsupport::freePort(testsupport::PORT_BOTH, 2);
  ASSERT_GT(free, 0);
  struct Row {
    int32_t argument;
    int32_t setting;  // "Client.SipPort"; -2: unset
    bool accepted;
  };
  const Row rows[] = {
      {0, -2, true},          {free, -2, true},        {65535, -2, true},       {0, free, true},
      {-1, -2, false},        {INT32_MIN, -2, false},  {65536 + free, -2, false}, {INT32_MAX, -2, false},
      {65536, -2, false},     {0, 70000, false},       {0, -5, false},
  };
  ConfigurationStore::setInt("SingleInstance", 1);
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE("argument " + std::to_string(row.argument) + " setting " + std::to_string(row.setting));
    ConfigurationStore::setInt("Client.SipPort", row.setting == -2 ? 0 : row.setting);
    Journal& journal = newJournal();
    SignInClient& client = make(journal);
    const std::string user = "row" + std::to_string(index++);
    giveIdentity(client, ("sip:" + user + "@test.local").c_str());
    testsupport::LogCapture capture("sip.ua.client", SAL::LOG_INFO);
    testsupport::LogCapture asserts("sal.assert", SAL::LOG_ALL);
    client.SignIn(row.argument);
    const bool refused = asserts.contains("assert(port >= 0 && port <= 0xffff)");
    EXPECT_EQ(row.accepted, !refused);
    if (row.accepted) {
      const int32_t expected = row.argument ? row.argument : row.setting == -2 ? 0 : row.setting;
      EXPECT_TRUE(capture.contains("Using port " + std::to_string(expected)));
      if (expected == free) {
        EXPECT_EQ(free, client.getStack()->getLocalPort());
      }
    } else {
      EXPECT_FALSE(capture.contains("Using port"));
      EXPECT_FALSE(client.getStack()->isTransportReady());  // nothing bound, the aliased port included
      EXPECT_EQ(1, journal.count("signInFailed 0 1")) << journal.text();
      EXPECT_EQ(CLIENT_UNREGISTERED, client.getState());
      const std::string lockFile = Platform::NamedMutex::lockFilePath("Ulmar.Stack." + user + "@test.local");
      EXPECT_EQ(0, testsupport::runProgram({"flock", "-n", "-E", "7", lockFile, "true"}));
    }
    client.SignOut();
    client.quit();
  }
}

TEST_F(SignInTest, NaptrDomainStartsDiscoveryAndZennetNeverAsksTheStack) {
  ConfigurationStore::setString("DNS.NAPTR", "ims.test");
  for (const char* scheme : {"Carrabel", "Zennet"}) {
    Journal& journal = newJournal();
    ConfigurationStore::setString("ServiceScheme", scheme);
    SignInClient& client = make(journal);
    // A proxy named by host: the stack would look it up itself.
    client.getStack()->setProxy(Uri("sip:pcscf.ims.test:5060"));
    testsupport::LogCapture capture("sip.ua.client", SAL::LOG_INFO);
    client.SignIn(0);
    if (std::string(scheme) == "Zennet") {
      EXPECT_TRUE(journal.has("rediscover 1 0")) << journal.text();
      EXPECT_FALSE(capture.contains("Waiting for stack to perfor DNS lookups"));
      EXPECT_EQ(CLIENT_UNREGISTERED, client.getState());
    } else {
      EXPECT_FALSE(journal.has("rediscover 1 0")) << journal.text();
      EXPECT_TRUE(capture.contains("Waiting for stack to perfor DNS lookups"));
      EXPECT_EQ(CLIENT_REGISTERING_LOCATING_PCSCF, client.getState());
    }
    client.SignOut();
    EXPECT_EQ(CLIENT_UNREGISTERED, client.getState());
  }
}

TEST_F(SignInTest, ProxyWithoutPortCountsAsNoProxy) {
  Journal& journal = newJournal();
  SignInClient& client = make(journal);
  ConfigurationStore::setString("DNS.NAPTR", "ims.test");
  // A usable proxy except for its port (the stack's default proxy list).
  client.getStack()->addProxy(Uri("sip:127.0.0.1"), 0);
  EXPECT_EQ(0, client.getStack()->getCurrentProxy().getPort());
  client.SignIn(0);
  EXPECT_TRUE(journal.has("rediscover 1 0")) << journal.text();
}

TEST_F(SignInTest, TransportsThatCannotBindReportReasonOne) {
  Journal& journal = newJournal();
  SignInClient& client = make(journal);
  // Every attempt binds the port another socket holds.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ConfigurationStore::setInt("SingleInstance", 1);
  giveIdentity(client);
  client.SignIn(ntohs(address.sin_port));
  close(fd);
  EXPECT_TRUE(journal.has("signInFailed 0 1")) << journal.text();
  // The mutex was given back: another holder can claim it.
  Platform::NamedMutex other;
  EXPECT_EQ(Platform::NamedMutex::Result::Acquired, other.acquire("Ulmar.Stack.alice@test.local"));
}

// ---------------------------------------------------------------- single instance

TEST_F(SignInTest, SecondInstanceWithTheSameIdentityTouchesNoNetwork) {
  testsupport::UdpPeer proxy;
  ConfigurationStore::setInt("SingleInstance", 1);
  Journal first, second;
  SignInClient& one = make(first);
  SignInClient& two = make(second);
  for (SignInClient* client : {&one, &two}) {
    giveIdentity(*client);
    client->getStack()->setProxy(Uri(("sip:127.0.0.1:" + std::to_string(proxy.port())).c_str()));
  }
  one.SignIn(0);
  EXPECT_EQ(CLIENT_REGISTERING, one.getState()) << first.text();
  const std::string request = proxy.receive(3000);
  EXPECT_EQ(0u, request.rfind("REGISTER sip:", 0)) << request;

  // The lock is held per open file, so this holds across processes as well.
  two.SignIn(0);
  EXPECT_TRUE(second.has("signInFailed 0 2")) << second.text();
  EXPECT_FALSE(two.getStack()->isTransportReady());
  EXPECT_EQ(CLIENT_UNREGISTERED, two.getState());

  // Another process sees the lock as taken (flock(1) on the same lock file),
  // and the file's name does not give the identity away.
  const std::string lockFile = Platform::NamedMutex::lockFilePath("Ulmar.Stack.alice@test.local");
  EXPECT_EQ(std::string::npos, lockFile.find("alice"));
  EXPECT_EQ(7, testsupport::runProgram({"flock", "-n", "-E", "7", lockFile, "true"}));

  // Once the first is back in Unregistered the second may sign in.
  one.SignOut();
  EXPECT_EQ(CLIENT_UNREGISTERED, one.getState());
  second.clear();
  two.SignIn(0);
  EXPECT_FALSE(second.has("signInFailed 0 2")) << second.text();
  EXPECT_EQ(CLIENT_REGISTERING, two.getState());
  EXPECT_EQ(7, testsupport::runProgram({"flock", "-n", "-E", "7", lockFile, "true"}));
  two.SignOut();
  EXPECT_EQ(0, testsupport::runProgram({"flock", "-n", "-E", "7", lockFile, "true"}));
}

// ---------------------------------------------------------------- REGISTER

TEST_F(SignInTest, ConfiguredProxyGetsRegisterWithTagsAndExpiry) {
  testsupport::UdpPeer proxy;
  Journal& journal = newJournal();
  SignInClient& client = make(journal);
  giveIdentity(client);
  client.setNetworkTechnology(TECH_LTE, false);
  client.getStack()->setProxy(Uri(("sip:127.0.0.1:" + std::to_string(proxy.port())).c_str()));
  ConfigurationStore::setString("sdump", "0");
  ASSERT_TRUE(client.setClientPcapTrace("signin.pcap"));
  testsupport::LogCapture all(SAL::Logger::getRootLogger(), SAL::LOG_ALL);

  client.SignIn(0);
  EXPECT_EQ(CLIENT_REGISTERING, client.getState());
  sockaddr_in from{};
  const std::string request = proxy.receive(3000, &from);
  ASSERT_EQ(0u, request.rfind("REGISTER sip:test.local", 0)) << request;
  EXPECT_NE(std::string::npos, request.find("expires=600000")) << request;
  EXPECT_NE(std::string::npos, request.find("+g.3gpp.iari-ref")) << request;
  EXPECT_TRUE(journal.has("state 0->100")) << journal.text();
  EXPECT_TRUE(journal.has("ensureNetworkAccess"));
  EXPECT_TRUE(all.contains("SIP::SIPClientImpl::sendRegisterRequest(): Connecting to the proxy"));
  EXPECT_TRUE(all.contains("SIP::SIPClientImpl::sendRegisterRequest(): Set RECONNECT_TIMEOUT timer for 60000 ms"));
  EXPECT_TRUE(all.contains("SIP::SIPClientImpl::sendRegisterRequest(): Disable Stack.AddSrtpHeaders"));
  EXPECT_TRUE(client.isTimerArmed("RECONNECT_TIMEOUT"));

  // A digest challenge: the answer goes out, and its Authorization value is
  // never logged in clear. (The credentials are in place before the
  // challenge leaves: on a busy machine the 401 may be handled at once.)
  SAL::SmartPtr<SIPStackIdentity> identity = client.getIdentity();
  identity->getAuthenticator()->setCredentials("alice", "s3cret", "test.local");
  proxy.send("SIP/2.0 401 Unauthorized\r\n" + copiedHeaders(request, "t1") +
                 "WWW-Authenticate: Digest realm=\"test.local\", nonce=\"abc123\", algorithm=MD5, qop=\"auth\"\r\n"
                 "Content-Length: 0\r\n\r\n",
             from);
  std::string answered;
  for (int i = 0; i < 5 && answered.find("Authorization:") == std::string::npos; ++i) answered = proxy.receive(2000);
  const size_t at = answered.find("response=\"");
  ASSERT_NE(std::string::npos, at) << answered;
  const std::string response = answered.substr(at + 10, 32);
  for (const auto& line : all->lines()) EXPECT_EQ(std::string::npos, line.second.find(response)) << line.second;

  // The trace holds the REGISTER that went out.
  SAL::SmartPtr<SAL::PcapFile> trace = client.getClientPcapTrace();
  ASSERT_TRUE(trace);
  const std::string path = trace->getPath();
  client.stopClientPcapTrace();
  EXPECT_FALSE(client.getClientPcapTrace());
  EXPECT_NE(std::string::npos, readAll(path).find("REGISTER sip:test.local")) << path;

  // Sign-out while registering resets the registration at once.
  client.SignOut();
  EXPECT_EQ(CLIENT_UNREGISTERED, client.getState());
  EXPECT_FALSE(journal.has("signInFailed 0 1")) << journal.text();
}

// A client quit while its sign-in is between the stack set-up and the
// REGISTER (here: held in the handler's network-access question, as a
// provisioning answer on the socket thread may be) arms no timer afterwards:
// an armed timer would hold the quit client, its stack and transports alive
// for good, and send a REGISTER from it.
TEST_F(SignInTest, ClientQuitDuringItsSignInArmsNothingAfterwards) {
  struct HeldHandler : Handler {
    using Handler::Handler;
    int32_t ensureNetworkAccess(const aString& url, int32_t flag) override {
      std::unique_lock<std::mutex> hold(lock);
      inside = true;
      changed.notify_all();
      changed.wait(hold, [this] { return opened; });
      return Handler::ensureNetworkAccess(url, flag);
    }
    std::mutex lock;
    std::condition_variable changed;
    bool inside = false, opened = false;
  };
  testsupport::UdpPeer proxy;
  Journal& journal = newJournal();
  SignInClient& client = make(journal);
  SAL::SmartPtr<HeldHandler> held;
  held.attach(new HeldHandler(journal));
  handlers.push_back(SAL::SmartPtr<Handler>(held.get()));
  client.setClientHandler(held.get(), 0);
  giveIdentity(client);
  client.setNetworkTechnology(TECH_LTE, false);
  client.getStack()->setProxy(Uri(("sip:127.0.0.1:" + std::to_string(proxy.port())).c_str()));

  std::thread signIn([&] { client.SignIn(0); });
  {
    std::unique_lock<std::mutex> hold(held->lock);
    ASSERT_TRUE(held->changed.wait_for(hold, std::chrono::seconds(20), [&] { return held->inside; }));
  }
  client.quit();
  {
    std::lock_guard<std::mutex> hold(held->lock);
    held->opened = true;
    held->changed.notify_all();
  }
  signIn.join();
  EXPECT_FALSE(client.isTimerArmed("RECONNECT_TIMEOUT"));
  EXPECT_EQ(0, timers->getTimerCount());
}

// A trace opened after sign-in, when the transports exist and the first
// REGISTER went out, records what they send and receive from then on (over
// UDP and over a TCP connection made before the trace, and on a connection a
// peer opens to the client); once stopped, nothing more.
TEST_F(SignInTest, TraceOpenedAfterSignInRecordsTheTransports) {
  for (const char* transport : {"udp", "tcp"}) {
    SCOPED_TRACE(transport);
    const bool tcp = std::string(transport) == "tcp";
    testsupport::UdpPeer udpProxy;
    TcpPeer tcpProxy;
    const int proxyPort = tcp ? tcpProxy.port() : udpProxy.port();
    Journal& journal = newJournal();
    SignInClient& client = make(journal);
    giveIdentity(client);
    const std::string proxy = "sip:127.0.0.1:" + std::to_string(proxyPort) + (tcp ? ";transport=tcp" : "");
    client.getStack()->setProxy(Uri(proxy.c_str()));
    if (tcp) client.getStack()->addProxy(Uri(proxy.c_str()), TRANSPORT_TCP);
    client.getIdentity()->getAuthenticator()->setCredentials("alice", "s3cret", "test.local");
    ConfigurationStore::setString("sdump", "0");
    sockaddr_in from{};
    auto receive = [&] { return tcp ? tcpProxy.receive(3000) : udpProxy.receive(3000, &from); };
    auto answer = [&](const std::string& text) {
      if (tcp) tcpProxy.send(text);
      else udpProxy.send(text, from);
    };

    client.SignIn(0);  // over UDP the REGISTER is sent (and not traced) before SignIn returns
    const std::string first = receive();
    ASSERT_EQ(0u, first.rfind("REGISTER sip:test.local", 0)) << first;
    if (tcp) {
      ASSERT_TRUE(tcpProxy.roundTrip(3000)) << tcpProxy.lastAnswer;  // the connection's REGISTER is past its trace point
    }

    SAL::SmartPtr<SAL::PcapFile> trace = client.setClientPcapTrace((std::string(transport) + "-late.pcap").c_str());
    ASSERT_TRUE(trace);
    const std::string path = trace->getPath();
    answer(challengeTo(first));
    std::string second;
    for (int i = 0; i < 5 && second.find("Authorization:") == std::string::npos; ++i) second = receive();
    ASSERT_NE(std::string::npos, second.find("Authorization:")) << second;
    // A packet is written to the trace just after it left.
    auto captured = [&](const char* line) {
      return waitFor([&] {
        const std::vector<std::string> lines = sipInCapture(path);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
      });
    };
    EXPECT_TRUE(captured("REGISTER||2"));
    std::vector<std::string> expected = {"|401|1", "REGISTER||2"};
    if (tcp) {
      // A peer's own connection to the client's listening port.
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(uint16_t(client.getStack()->getLocalPort()));
      ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
      const std::string options =
          "OPTIONS sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP 127.0.0.1:9;branch=z9hG4bK-peer\r\n"
          "From: <sip:peer@test.local>;tag=p1\r\nTo: <sip:alice@test.local>\r\nCall-ID: peer-1\r\n"
          "CSeq: 7 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
      ASSERT_EQ(ssize_t(options.size()), write(fd, options.data(), options.size()));
      EXPECT_TRUE(captured("OPTIONS||7"));
      close(fd);
      expected.push_back("OPTIONS||7");
    }
    client.stopClientPcapTrace();
    // The barrier's 481 may reach its trace point after the peer has it (the
    // write comes first): it is no part of what is compared.
    auto traced = [&] {
      std::vector<std::string> lines = sipInCapture(path);
      lines.erase(std::remove(lines.begin(), lines.end(), "|481|1"), lines.end());
      return lines;
    };
    EXPECT_EQ(expected, traced());  // the first REGISTER went out before the trace
    // Connections join the trace with a handshake of their own: clean streams.
    EXPECT_TRUE(testsupport::tsharkFieldLines(path, {"frame.number"}, "tcp.analysis.flags || _ws.malformed", {}, ",",
                                                   nullptr, testsupport::everyPortAs(path, "sip"))
                    .empty());

    // Stopped: the answer to the second REGISTER is not recorded.
    testsupport::LogCapture transportLog(tcp ? "sip.transport.servertcp" : "sip.transport.udp", SAL::LOG_ALL);
    answer("SIP/2.0 200 OK\r\n" + copiedHeaders(second, "t1") + "Contact: <sip:alice@127.0.0.1>;expires=600\r\n"
           "Content-Length: 0\r\n\r\n");
    EXPECT_TRUE(waitFor([&] { return transportLog.contains("SIP/2.0 200 OK"); }));
    EXPECT_EQ(expected, traced());
    client.quit();
  }
}

class TlsSignInTest : public SignInTest {
 protected:
  static void SetUpTestSuite() {
    s_ca = new testsupport::TestCa("rcse-signin-ca");
    ASSERT_TRUE(s_ca->ok());
    ASSERT_TRUE(SAL::SslCertificateStore::instance().addCertificate(s_ca->file("ca.pem").c_str()));
  }
  static void TearDownTestSuite() {
    delete s_ca;
    s_ca = nullptr;
  }
  static testsupport::TestCa* s_ca;
};
testsupport::TestCa* TlsSignInTest::s_ca = nullptr;

// The proxy's certificate names "localhost" and 127.0.0.1. Whatever name the
// client has for the proxy is checked; a proxy known by address only is
// checked against that address.
TEST_F(TlsSignInTest, TlsProxyIsCheckedAgainstTheNameTheClientHas) {
  const struct {
    const char* setting;  // "Client.PcscfTlsName"
    bool accepted;
  } cases[] = {{nullptr, true}, {"localhost", true}, {"pcscf.elsewhere.test", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting ? c.setting : "(address only)");
    ConfigurationStore::setString("Client.PcscfTlsName", c.setting ? c.setting : "");
    testsupport::Child server;
    uint16_t port = 0;
    std::string serverLog;
    s_ca->startServer(server, port, s_ca->file("srv.pem"), s_ca->file("srv.key"), {}, true, &serverLog);
    Journal& journal = newJournal();
    SignInClient& client = make(journal);
    giveIdentity(client);
    const std::string proxy = "sip:127.0.0.1:" + std::to_string(port) + ";transport=tls";
    client.getStack()->setProxy(Uri(proxy.c_str()));
    client.getStack()->addProxy(Uri(proxy.c_str()), TRANSPORT_TLS);
    testsupport::LogCapture capture("sip.ua.client", SAL::LOG_INFO);
    client.SignIn(0);
    // A refused handshake may already have signed the client out again.
    EXPECT_TRUE(journal.has("state 0->100")) << journal.text();
    EXPECT_TRUE(capture.contains(std::string("is checked against the name ") +
                                 (c.setting ? c.setting : "127.0.0.1")))
        << capture->all();
    if (c.accepted) {
      EXPECT_TRUE(waitFor([&] { return testsupport::readFile(serverLog).find("REGISTER sip:") != std::string::npos; }))
          << testsupport::readFile(serverLog) << journal.text();
    } else {
      EXPECT_TRUE(waitFor([&] { return journal.has("sslError 1") || journal.has("sslError 4"); })) << journal.text();
      EXPECT_EQ(std::string::npos, testsupport::readFile(serverLog).find("REGISTER sip:"));
    }
    client.SignOut();
    server.stop();
  }
}

// A trace opened while the TLS connection to the proxy is up records the
// decrypted SIP it carries from then on.
TEST_F(TlsSignInTest, TraceOpenedAfterSignInRecordsTheTlsConnection) {
  testsupport::Child server;
  uint16_t port = 0;
  std::string serverLog;
  s_ca->startServer(server, port, s_ca->file("srv.pem"), s_ca->file("srv.key"), {}, true, &serverLog);
  Journal& journal = newJournal();
  SignInClient& client = make(journal);
  giveIdentity(client);
  client.getIdentity()->getAuthenticator()->setCredentials("alice", "s3cret", "test.local");
  const std::string proxy = "sip:127.0.0.1:" + std::to_string(port) + ";transport=tls";
  client.getStack()->setProxy(Uri(proxy.c_str()));
  client.getStack()->addProxy(Uri(proxy.c_str()), TRANSPORT_TLS);
  ConfigurationStore::setString("sdump", "0");
  client.SignIn(0);
  std::string first;
  ASSERT_TRUE(waitFor([&] {
    const std::string log = testsupport::readFile(serverLog);
    const size_t at = log.find("REGISTER sip:");
    if (at == std::string::npos || log.find("\r\n\r\n", at) == std::string::npos) return false;
    first = log.substr(at);
    return true;
  })) << testsupport::readFile(serverLog) << journal.text();

  SAL::SmartPtr<SAL::PcapFile> trace = client.setClientPcapTrace("tls-late.pcap");
  ASSERT_TRUE(trace);
  const std::string path = trace->getPath();
  ASSERT_TRUE(server.feed(challengeTo(first)));
  EXPECT_TRUE(waitFor([&] { return testsupport::readFile(serverLog).find("Authorization:") != std::string::npos; }))
      << testsupport::readFile(serverLog);
  // Written to the trace just after it left.
  EXPECT_TRUE(waitFor([&] {
    const std::vector<std::string> lines = sipInCapture(path);
    return std::find(lines.begin(), lines.end(), "REGISTER||2") != lines.end();
  }));
  client.stopClientPcapTrace();
  const std::vector<std::string> lines = sipInCapture(path);
  EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "|401|1"));
  EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "REGISTER||2"));
  EXPECT_TRUE(testsupport::tsharkFieldLines(path, {"frame.number"}, "tcp.analysis.flags || _ws.malformed", {}, ",",
                                                   nullptr, testsupport::everyPortAs(path, "sip"))
                    .empty());
  client.SignOut();
  server.stop();
}

// ---------------------------------------------------------------- discovery

TEST_F(SignInTest, DiscoveryTimerIsArmedOnceAndRunsTheDiscovery) {
  Journal& journal = newJournal();
  SignInClient& client = make(journal);
  ConfigurationStore::setString("DNS.NAPTR", "ims.test");
  testsupport::LogCapture capture("sip.ua.client", SAL::LOG_ALL);
  client.performPcscfDiscovery(5000);
  EXPECT_FALSE(capture.contains("TimerDiscovery set; clearing"));
  client.performPcscfDiscovery(5000);
  EXPECT_TRUE(capture->contains(SAL::LOG_WARN, "TimerDiscovery set; clearing"));
  EXPECT_TRUE(capture.contains("Setting timer for 5000 ms"));
  EXPECT_TRUE(client.isTimerArmed("DOMAIN_DISCOVERY"));
  EXPECT_EQ(CLIENT_UNREGISTERED, client.getState());

  // A pending re-registration cannot go out before discovery completes.
  client.setState(CLIENT_REGISTERING);
  client.retryRegistration(30, RETRY_REGISTER);
  EXPECT_TRUE(client.isTimerArmed("REREGISTER"));
  client.setState(CLIENT_UNREGISTERED);
  capture->reset();
  timers->fireDueTimers(kStart + 5000);
  EXPECT_FALSE(client.isTimerArmed("DOMAIN_DISCOVERY"));
  EXPECT_FALSE(client.isTimerArmed("REREGISTER"));
  EXPECT_TRUE(capture.contains("delay=0"));
  EXPECT_TRUE(journal.has("state 0->120")) << journal.text();
  EXPECT_TRUE(journal.has("ensureNetworkAccess"));
  // Sign-out stops the running discovery without a report.
  client.SignOut();
  EXPECT_EQ(CLIENT_UNREGISTERED, client.getState());
  EXPECT_FALSE(journal.has("signInFailed 0 5")) << journal.text();
}

TEST_F(SignInTest, DnsHintsFromTheDocument) {
  const std::string base = "OverrideOma[APPLICATION/SERVICEPROVIDEREXT/DNS_HINTS/";
  const struct {
    std::vector<std::pair<std::string, std::string>> keys;
    bool found;
    int addresses;  // under "_sip._udp.ims.test"
  } cases[] = {
      {{}, false, 0},
      {{{"NAPTR_SIP_D2U]", "_sip._udp.ims.test"}}, true, 0},
      {{{"NAPTR_SIP_D2U]", "_sip._udp.ims.test"}, {"SRV_SIP_D2U_1]", "127.0.0.1:5060"}, {"SRV_SIP_D2U_2]", "127.0.0.2:5062"}},
       true,
       2},
      // Port 0 and the zero address are not counted; no SRV key after a gap.
      {{{"NAPTR_SIP_D2U]", "_sip._udp.ims.test"},
        {"SRV_SIP_D2U_1]", "127.0.0.1:0"},
        {"SRV_SIP_D2U_2]", "0.0.0.0:5060"},
        {"SRV_SIP_D2U_4]", "127.0.0.4:5060"}},
       true,
       0},
      // An SRV key without its NAPTR answer is not read.
      {{{"SRV_SIP_D2U_1]", "127.0.0.1:5060"}}, false, 0},
  };
  SAL::SmartPtr<ClientConfigurationObject> configuration = ClientConfigurationObject::create();
  for (size_t i = 0; i < std::size(cases); ++i) {
    ConfigurationStore::clear();
    for (const auto& key : cases[i].keys) ConfigurationStore::setString((base + key.first).c_str(), key.second.c_str());
    DnsHints hints;
    EXPECT_EQ(cases[i].found, SIPClientImpl::readDnsHints(configuration.get(), hints)) << i;
    SAL::Array<SAL::Host> addresses;
    hints.addresses.lookup(aString("_sip._udp.ims.test"), addresses);
    EXPECT_EQ(cases[i].addresses, addresses.size()) << i;
  }
  EXPECT_FALSE(SIPClientImpl::readDnsHints(nullptr, *std::make_unique<DnsHints>()));
}

TEST_F(SignInTest, DiscoveryFailuresBeforeRegistrationSignOutWithTheirReason) {
  const struct {
    int code;
    int reason;  // -1: nothing reported
  } cases[] = {{-9, 8}, {-6, 8}, {-8, 7}, {-5, 7}, {-7, 6}, {-2, 6}, {-4, 5}, {-1, 5}, {-3, -1}};
  for (const auto& c : cases) {
    Journal& journal = newJournal();
    SignInClient& client = make(journal);
    client.setState(CLIENT_REGISTERING_LOCATING_NETWORK);
    journal.clear();
    client.onResolveFailure(c.code);
    if (c.reason < 0) {
      EXPECT_TRUE(journal.entries().empty()) << c.code << ": " << journal.text();
      EXPECT_EQ(CLIENT_REGISTERING_LOCATING_NETWORK, client.getState());
    } else {
      EXPECT_EQ((std::vector<std::string>{"state 120->0", "signInFailed 0 " + std::to_string(c.reason)}),
                journal.entries())
          << c.code;
    }
  }
}

TEST_F(SignInTest, DiscoveryFailureWhileRegisteredCountsAsRegistrationFailure) {
  Journal& journal = newJournal();
  SignInClient& client = make(journal);
  client.setState(CLIENT_REGISTERED);
  testsupport::LogCapture capture("sip.ua.client", SAL::LOG_WARN);
  client.onResolveFailure(-3);
  EXPECT_TRUE(journal.has("registrationFailed")) << journal.text();
  EXPECT_TRUE(capture.contains("while in registered or reconnecting state (-3); treating as timeout"));
  EXPECT_EQ(CLIENT_REGISTERED, client.getState());

  // With a usable proxy the failure is taken as success.
  journal.clear();
  client.getStack()->setProxy(Uri("sip:127.0.0.1:5060"));
  testsupport::LogCapture info("sip.ua.client", SAL::LOG_INFO);
  client.onResolveFailure(-7);
  EXPECT_TRUE(info.contains("Resolve failed but we already have a valid address - calling onProxyResolved()"));
  EXPECT_FALSE(journal.has("registrationFailed")) << journal.text();
}

TEST_F(SignInTest, ResolvedWithoutProxy) {
  Journal& journal = newJournal();
  SignInClient& client = make(journal);
  client.setState(CLIENT_RECONNECTING);
  client.onProxyResolved();
  EXPECT_TRUE(journal.has("registrationFailed")) << journal.text();
  EXPECT_EQ(CLIENT_RECONNECTING, client.getState());

  client.setState(CLIENT_REGISTERING_LOCATING_NETWORK);
  journal.clear();
  client.onProxyResolved();
  EXPECT_TRUE(journal.has("state 120->0")) << journal.text();
  EXPECT_TRUE(journal.has("signInFailed 0 5")) << journal.text();

  // Slow discovery is reported and goes on.
  journal.clear();
  client.setState(CLIENT_REGISTERING_LOCATING_NETWORK);
  client.onResolveTimedOut();
  EXPECT_TRUE(journal.has("timingOut 120 2")) << journal.text();
  EXPECT_EQ(6, client.getWaitReason());
  EXPECT_EQ(CLIENT_REGISTERING_LOCATING_NETWORK, client.getState());
}

TEST_F(SignInTest, ProxiesFoundGoToTheStackAndTlsProxiesGetTheirName) {
  Journal& journal = newJournal();
  SignInClient& client = make(journal);
  client.SignIn(0);  // binds the transports (and gives up: nothing configured)
  SAL::SmartPtr<SIPStack> stack = client.getStack();
  testsupport::LogCapture tcp("sip.transport.servertcp", SAL::LOG_INFO);
  testsupport::LogCapture own("sip.ua.client", SAL::LOG_INFO);
  // Ports nothing listens on: other tests may run peers on the usual ones.
  // Both are held for TCP: a listener of another test that took one would
  // connect the REGISTER (the client may move on to the next proxy over a
  // connection), and its events could outlive this test.
  testsupport::RefusingPort refusing, refusingToo;
  const std::string tlsPort = std::to_string(refusing.port());
  const std::string udpPort = std::to_string(refusingToo.port());
  client.onProxyFound(TRANSPORT_TLS, Uri(("sip:127.0.0.1:" + tlsPort + ";transport=tls").c_str()), "pcscf.ims.test", 0);
  client.onProxyFound(TRANSPORT_UDP, Uri(("sip:127.0.0.1:" + udpPort).c_str()), "", 1);
  EXPECT_EQ(TRANSPORT_TLS, stack->getTransport());
  EXPECT_EQ(1, stack->getProxyCount(TRANSPORT_TLS));
  EXPECT_EQ(1, stack->getProxyCount(TRANSPORT_UDP));
  EXPECT_TRUE(tcp.contains("127.0.0.1:" + tlsPort + " = pcscf.ims.test")) << tcp->all();
  // The name from discovery is kept when REGISTER connects.
  ConfigurationStore::setString("Client.PcscfTlsName", "other.test");
  client.setState(CLIENT_REGISTERING_LOCATING_NETWORK);
  client.onProxyResolved();
  EXPECT_FALSE(own.contains("is checked against the name")) << own->all();
  EXPECT_FALSE(tcp.contains("= other.test"));
  client.SignOut();
}

// NAPTR, SRV and A records from dnsmasq lead the client to a proxy on
// loopback: Locating Network, then Registering and a REGISTER there.
TEST_F(SignInTest, DiscoveredProxyGetsRegister) {
  testsupport::UdpPeer proxy;
  testsupport::ExternalProgram dns;
  const int dnsPort = dns.startWithPort(
      [&](int p) {
        return std::vector<std::string>{"dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts", "--bind-interfaces",
                                        "--listen-address=127.0.0.1", "--conf-file=/dev/null", "--pid-file",
                                        "--port=" + std::to_string(p), "--local=/test/", "--user=root",
                                        "--log-facility=-", "--local-ttl=1",
                                        "--naptr-record=ims.test,10,10,S,SIP+D2U,,_sip._udp.ims.test",
                                        "--srv-host=_sip._udp.ims.test,pcscf.ims.test," + std::to_string(proxy.port()),
                                        "--host-record=pcscf.ims.test,127.0.0.1"};
      },
      [&](int p) { return testsupport::processListensOn(dns.pid(), p); }, testsupport::PORT_BOTH);
  ASSERT_NE(0, dnsPort) << dns.describe();
  ConfigurationStore::setString("client.dns", ("127.0.0.1:" + std::to_string(dnsPort)).c_str());
  ConfigurationStore::setString("DNS.NAPTR", "ims.test");

  Journal& journal = newJournal();
  SignInClient& client = make(journal);
  client.discoverOnRediscover = true;
  giveIdentity(client);
  client.SignIn(0);
  const std::string request = proxy.receive(5000);
  EXPECT_EQ(0u, request.rfind("REGISTER sip:test.local", 0)) << request << journal.text();
  const std::vector<std::string> heard = journal.entries();
  const auto at = [&](const std::string& entry) {
    return std::find(heard.begin(), heard.end(), entry) - heard.begin();
  };
  EXPECT_LT(at("rediscover 1 0"), at("state 0->120")) << journal.text();
  EXPECT_LT(at("state 0->120"), at("state 120->100")) << journal.text();
  EXPECT_LT(at("state 120->100"), long(heard.size())) << journal.text();
  EXPECT_EQ(TRANSPORT_UDP, client.getStack()->getTransport());
  EXPECT_EQ(std::string("sip:127.0.0.1:") + std::to_string(proxy.port()),
            client.getStack()->getCurrentProxy().getAddress(true).c_str());
  client.SignOut();
  dns.stop();
}

// ---------------------------------------------------------------- retries

TEST_F(SignInTest, RetryIsScheduledOnlyInItsStates) {
  const struct {
    int32_t state;
    int32_t action;
    bool armed;
  } cases[] = {{0, 3, false},   {40, 3, false},  {120, 3, false}, {105, 3, false}, {105, 2, true},
               {100, 3, true}, {256, 3, true}, {512, 3, true},  {1024, 3, false}};
  for (const auto& c : cases) {
    Journal& journal = newJournal();
    SignInClient& client = make(journal);
    client.setState(c.state);
    testsupport::LogCapture capture("sip.ua.client", SAL::LOG_INFO);
    client.retryRegistration(5, c.action);
    EXPECT_EQ(c.armed, client.isTimerArmed("REREGISTER")) << c.state << " " << c.action;
    EXPECT_EQ(!c.armed, capture.contains("Wrong client state '" + std::to_string(c.state) + "'")) << c.state;
    client.quit();
  }
}

TEST_F(SignInTest, RetryDelayAndRepeatedScheduling) {
  Journal& journal = newJournal();
  SignInClient& client = make(journal);
  client.setState(CLIENT_REGISTERING);
  testsupport::LogCapture capture("sip.ua.client", SAL::LOG_INFO);
  client.retryRegistration(0, RETRY_REGISTER);
  EXPECT_TRUE(capture.contains("Scheduling retry action=RETRY_REGISTER in 1 seconds"));
  client.retryRegistration(0, RETRY_REGISTER);
  EXPECT_TRUE(capture.contains("Re-register timer already set"));
  timers->fireDueTimers(kStart + 999);
  EXPECT_TRUE(client.isTimerArmed("REREGISTER"));
  timers->fireDueTimers(kStart + 1000);
  EXPECT_FALSE(client.isTimerArmed("REREGISTER"));
  EXPECT_TRUE(journal.has("reRegister 1")) << journal.text();

  // Another action replaces the armed one. Without "DNS.NAPTR" a discovery
  // retry is a register retry; without provisioning so is a provisioning one.
  client.retryRegistration(30, RETRY_DNS_DISCOVERY);
  EXPECT_TRUE(capture.contains("Scheduling retry action=RETRY_REGISTER in 30 seconds"));
  client.retryRegistration(30, RETRY_PROVISIONING);
  EXPECT_TRUE(capture.contains("Re-register timer already set"));
  capture->reset();
  client.retryRegistration(30, RETRY_SIGN_OUT);
  EXPECT_TRUE(capture.contains("Scheduling retry action=RETRY_SIGN_OUT in 30 seconds"));
}

// A server's Retry-After may ask for weeks: the retry waits at least a month,
// never a moment because the delay in milliseconds did not fit the timer.
TEST_F(SignInTest, RetryDelayOfWeeksIsNotCutShort) {
  const int64_t kMonthMs = int64_t(30) * 86400 * 1000;
  for (const int32_t seconds : {4294968, 5000000, 0x7FFFFFFF}) {
    Journal& journal = newJournal();
    SignInClient& client = make(journal);
    client.setState(CLIENT_REGISTERED);
    client.retryRegistration(seconds, RETRY_REGISTER);
    timers->fireDueTimers(timers->now() + kMonthMs);
    EXPECT_TRUE(client.isTimerArmed("REREGISTER")) << seconds;
    EXPECT_FALSE(journal.has("reRegister 0")) << seconds << "\n" << journal.text();
    client.quit();
  }
}

TEST_F(SignInTest, DiscoveryRetriesKeepTheirMinimumInterval) {
  ConfigurationStore::setString("DNS.NAPTR", "ims.test");
  const struct {
    bool usableProxy;
    int64_t elapsedMs;  // since the discovery start
    int32_t delay;
    const char* action;
  } cases[] = {{true, 120000, 10, "RETRY_REGISTER"},
               {true, 3590000, 10, "RETRY_DNS_DISCOVERY"},
               {false, 4000, 10, "RETRY_REGISTER"},
               {false, 15000, 10, "RETRY_DNS_DISCOVERY"},
               {false, 120000, 10, "RETRY_DNS_DISCOVERY"}};
  int64_t now = kStart;
  for (const auto& c : cases) {
    Journal& journal = newJournal();
    SignInClient& client = make(journal);
    client.performPcscfDiscovery(0);
    EXPECT_EQ(CLIENT_REGISTERING_LOCATING_NETWORK, client.getState());
    client.SignOut();
    now += c.elapsedMs;
    timers->fireDueTimers(now);
    if (c.usableProxy) client.getStack()->setProxy(Uri("sip:127.0.0.1:5060"));
    client.setState(CLIENT_REGISTERING);
    testsupport::LogCapture capture("sip.ua.client", SAL::LOG_INFO);
    client.retryRegistration(c.delay, RETRY_DNS_DISCOVERY);
    EXPECT_TRUE(capture.contains(std::string("Scheduling retry action=") + c.action + " in 10 seconds"))
        << c.usableProxy << " " << c.elapsedMs << "\n"
        << capture->all();
    client.quit();
  }

  // A register retry without a usable proxy becomes a discovery when asked to.
  ConfigurationStore::setInt("Client.PcscfDiscoveryOnFailure", 1);
  Journal& journal = newJournal();
  SignInClient& client = make(journal);
  client.setState(CLIENT_REGISTERING);
  testsupport::LogCapture capture("sip.ua.client", SAL::LOG_INFO);
  client.retryRegistration(20, RETRY_REGISTER);
  EXPECT_TRUE(capture.contains("No default proxy - changing action to RETRY_DNS_DISCOVERY"));
  EXPECT_TRUE(capture.contains("Scheduling retry action=RETRY_DNS_DISCOVERY in 20 seconds"));
}

// ---------------------------------------------------------------- sign-out

TEST_F(SignInTest, SignOutByState) {
  const struct {
    int32_t state;
    std::vector<std::string> heard;  // after the state is set
  } cases[] = {
      {0, {}},
      {100, {"state 100->0"}},
      {105, {"state 105->0"}},
      {110, {"state 110->0"}},
      {120, {"state 120->0"}},
      {121, {"state 121->0"}},
      {130, {"state 130->0"}},
      {512, {"state 512->0"}},
      {1024, {"state 1024->0"}},
      {50, {}},
      {257, {}},
  };
  for (const auto& c : cases) {
    Journal& journal = newJournal();
    SignInClient& client = make(journal);
    client.setState(c.state);
    journal.clear();
    client.SignOut();
    EXPECT_EQ(c.heard, journal.entries()) << c.state;
    client.quit();
  }
}

TEST_F(SignInTest, RecordedFailureIsReportedBySignOutFromARegisteringState) {
  Journal& journal = newJournal();
  SignInClient& client = make(journal);
  client.setState(CLIENT_REGISTERING_LOCATING_PCSCF);
  client.recordSignInFailure(REASON_DNS_FAILURE_SRV, nullptr);
  journal.clear();
  client.SignOut();
  EXPECT_EQ((std::vector<std::string>{"state 121->0", "signInFailed 0 7"}), journal.entries());
  // From Registering nothing is reported here (the registration outcome does).
  client.setState(CLIENT_REGISTERING);
  journal.clear();
  client.SignOut();
  EXPECT_EQ((std::vector<std::string>{"state 100->0"}), journal.entries());
}

TEST_F(SignInTest, SignOutFromRegisteredGivesTheEnablersTheirTime) {
  testsupport::UdpPeer proxy;
  Journal& journal = newJournal();
  SignInClient& client = make(journal);
  giveIdentity(client);
  client.getStack()->setProxy(Uri(("sip:127.0.0.1:" + std::to_string(proxy.port())).c_str()));
  client.SignIn(0);
  ASSERT_EQ(0u, proxy.receive(3000).rfind("REGISTER", 0));
  client.setState(CLIENT_REGISTERED);

  // Two enablers ask for time: 5000 ms from the first request, not extended.
  testsupport::LogCapture capture("sip.ua.client", SAL::LOG_ALL);
  journal.clear();
  client.SignOut();
  EXPECT_EQ((std::vector<std::string>{"state 256->40"}), journal.entries());
  EXPECT_TRUE(capture.contains("Waiting 100 ms for enablers to clean up"));
  client.signOutNeedMoreTime("chat");
  EXPECT_TRUE(capture.contains("Waiting up to 5000 ms for enabler chat"));
  timers->fireDueTimers(kStart + 2000);
  client.signOutNeedMoreTime("ft");
  client.signOutNeedMoreTime("chat");
  EXPECT_EQ(1, capture->count("Waiting up to 5000 ms"));
  timers->fireDueTimers(kStart + 4999);
  EXPECT_EQ(CLIENT_UNREGISTERING_WAIT_ENABLERS, client.getState());
  client.signOutDone("chat");
  EXPECT_EQ(CLIENT_UNREGISTERING_WAIT_ENABLERS, client.getState());
  client.signOutDone("ft");
  EXPECT_TRUE(capture.contains("All done!"));
  EXPECT_TRUE(capture.contains("Sending REGISTER with expires=0"));
  EXPECT_EQ(CLIENT_UNREGISTERING, client.getState());
  EXPECT_FALSE(client.isTimerArmed("UNREGISTERING_ENABLERS"));
  std::string request;
  for (int i = 0; i < 5 && request.find("expires=0") == std::string::npos &&
                  request.find("Expires: 0") == std::string::npos;
       ++i)
    request = proxy.receive(2000);
  EXPECT_EQ(0u, request.rfind("REGISTER", 0)) << request;
}

TEST_F(SignInTest, SignOutTwiceOrWithoutEnablersGoesOnAtOnce) {
  Journal& journal = newJournal();
  SignInClient& client = make(journal);
  client.setState(CLIENT_REGISTERED);
  client.SignOut();
  EXPECT_EQ(CLIENT_UNREGISTERING_WAIT_ENABLERS, client.getState());
  client.SignOut();
  EXPECT_EQ(CLIENT_UNREGISTERING, client.getState());

  // The enablers' timer itself signs out after 100 ms.
  client.setState(CLIENT_REGISTERED);
  client.SignOut();
  timers->fireDueTimers(kStart + 100);
  EXPECT_EQ(CLIENT_UNREGISTERING, client.getState());

  // A name that never asked for time still leads to sign-out.
  client.setState(CLIENT_REGISTERED);
  client.SignOut();
  client.signOutDone("presence");
  EXPECT_EQ(CLIENT_UNREGISTERING, client.getState());
  EXPECT_FALSE(client.isTimerArmed("UNREGISTERING_ENABLERS"));
}

// ---------------------------------------------------------------- packet trace

TEST_F(SignInTest, PacketTraceIsPrivateAndReplacedWhenOpenedAgain) {
  Journal& journal = newJournal();
  SignInClient& client = make(journal);
  EXPECT_FALSE(client.getClientPcapTrace());
  SAL::SmartPtr<SAL::PcapFile> first = client.setClientPcapTrace("../first.pcap");
  ASSERT_TRUE(first);
  EXPECT_EQ(first.get(), client.getClientPcapTrace().get());
  struct stat st {};
  ASSERT_EQ(0, stat(first->getPath().c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_EQ(0u, first->getPath().rfind(SAL::PcapFile::traceFolder(), 0)) << first->getPath();
  EXPECT_NE(0, stat((m_root.path() + "/first.pcap").c_str(), &st));  // never outside the private folder
  struct stat folder {};
  ASSERT_EQ(0, stat(SAL::PcapFile::traceFolder().c_str(), &folder));
  EXPECT_EQ(0700u, folder.st_mode & 0777);

  testsupport::LogCapture capture("sip.ua.client", SAL::LOG_INFO);
  SAL::SmartPtr<SAL::PcapFile> second = client.setClientPcapTrace("second.pcap");
  EXPECT_TRUE(capture.contains("Already open; closing"));
  EXPECT_FALSE(first->isOpen());
  ASSERT_TRUE(second);
  EXPECT_EQ(second.get(), client.getClientPcapTrace().get());
  client.stopClientPcapTrace();
  EXPECT_FALSE(second->isOpen());
  EXPECT_FALSE(client.getClientPcapTrace());
  client.stopClientPcapTrace();  // nothing open: nothing happens

  // A path that leaves no file name gives no trace.
  EXPECT_FALSE(client.setClientPcapTrace(""));
  EXPECT_FALSE(client.getClientPcapTrace());

  // The process-wide trace is switched through the client as well.
  SIPClientImpl::startGlobalPcapTrace("global.pcap");
  ASSERT_TRUE(SAL::PcapFile::getGlobal());
  EXPECT_TRUE(SAL::PcapFile::getGlobal()->isOpen());
  EXPECT_EQ(0u, SAL::PcapFile::getGlobal()->getPath().rfind(SAL::PcapFile::traceFolder(), 0));
  SIPClientImpl::stopGlobalPcapTrace();
  EXPECT_FALSE(SAL::PcapFile::isOpen(nullptr));
  SAL::PcapFile::releaseGlobalPcapTrace();
}

}  // namespace
