// The client against a registrar the test scripts on loopback, for what a
// real registrar cannot be made to do on cue: over TCP the test decides when
// connections are taken (a listening socket with no room in its accept queue
// leaves the client's connection attempt pending, its SYN unanswered, until
// the test makes room), over UDP it answers each REGISTER as the case needs.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "SignInPeers.h"
#include "support/LogCapture.h"

namespace {

using SAL::ConfigurationStore;
using namespace e2e;

// The values of a header of a request's head, in order.
std::vector<std::string> headers(const std::string& request, const std::string& name) {
  std::vector<std::string> values;
  size_t at = request.find("\r\n");
  while (at != std::string::npos && at + 2 < request.size()) {
    const size_t next = request.find("\r\n", at + 2);
    const std::string line = request.substr(at + 2, next - at - 2);
    const size_t colon = line.find(':');
    if (colon == name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
      size_t start = colon + 1;
      while (start < line.size() && line[start] == ' ') ++start;
      values.push_back(line.substr(start));
    }
    at = next;
  }
  return values;
}

// A registrar's answer to a REGISTER with the status line's code and reason
// and extra header lines: a 2xx grants the Contact 3600 s (or keeps the
// expires 0 of a removal).
std::string answer(const std::string& request, const std::string& status, const std::string& extra = "") {
  std::string response = "SIP/2.0 " + status + "\r\n" + extra;
  for (const char* name : {"Via", "From", "To", "Call-ID", "CSeq", "Contact"}) {
    if (std::string(name) == "Contact" && status[0] != '2') continue;
    for (const std::string& value : headers(request, name)) {
      std::string line = value;
      if (std::string(name) == "To") line += ";tag=reg1";
      if (std::string(name) == "Contact" && line.find("expires=0") == std::string::npos)
        line = std::regex_replace(line, std::regex("expires=[0-9]+"), "expires=3600");
      response += std::string(name) + ": " + line + "\r\n";
    }
  }
  return response + "Content-Length: 0\r\n\r\n";
}

// A registrar on 127.0.0.1 driven from the test thread: it answers REGISTER
// with 200 (the Contact granted 3600 s) on the connection it accepted last.
// Its accept queue holds a single connection, so a filler connection the test
// makes itself stalls every later connection attempt until it is taken.
class TcpRegistrar {
 public:
  TcpRegistrar() {
    m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(m_listen, 0) == 0) {
      socklen_t size = sizeof a;
      ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &size);
      m_port = ntohs(a.sin_port);
    }
  }
  ~TcpRegistrar() {
    closeConnection();
    if (m_filler >= 0) ::close(m_filler);
    if (m_listen >= 0) ::close(m_listen);
  }
  uint16_t port() const { return m_port; }

  // Takes the next connection in the accept queue.
  bool accept(int timeoutMs = 15000) {
    pollfd p{m_listen, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return false;
    closeConnection();
    m_connection = ::accept(m_listen, nullptr, nullptr);
    m_buffer.clear();
    return m_connection >= 0;
  }
  void closeConnection() {
    if (m_connection >= 0) ::close(m_connection);
    m_connection = -1;
  }

  // Fills the accept queue with a connection of the test's own; the kernel
  // then drops the SYNs of every other connection attempt.
  bool stall() {
    m_filler = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(m_port);
    return ::connect(m_filler, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  // Takes the filler out of the queue: a stalled attempt connects at its
  // next SYN.
  bool release() {
    if (!accept()) return false;
    closeConnection();
    ::close(m_filler);
    m_filler = -1;
    return true;
  }

  // The next request's text (head only: REGISTER has no body), or "" when
  // none came in time.
  std::string readRequest(int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (m_buffer.find("\r\n\r\n") == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0 || m_connection < 0) return "";
      pollfd p{m_connection, POLLIN, 0};
      if (::poll(&p, 1, int(left)) != 1) return "";
      char bytes[4096];
      const ssize_t n = ::recv(m_connection, bytes, sizeof bytes, 0);
      if (n <= 0) return "";
      m_buffer.append(bytes, size_t(n));
    }
    const size_t end_of_head = m_buffer.find("\r\n\r\n") + 4;
    std::string request = m_buffer.substr(0, end_of_head);
    m_buffer.erase(0, end_of_head);
    return request;
  }

  // Answers a REGISTER with 200, granting its Contact 3600 s.
  bool grant(const std::string& request) { return reply(request, "200 OK"); }
  // Answers a REGISTER with the status and extra header lines.
  bool reply(const std::string& request, const std::string& status, const std::string& extra = "") {
    return send(answer(request, status, extra));
  }
  // Answers a REGISTER with 200 and, as an edge proxy taking the client's
  // keep-alive request, a "keep" value of 30 s in the top Via.
  bool grantKeep(const std::string& request) {
    return send(std::regex_replace(answer(request, "200 OK"), std::regex(";keep(;|\r\n)"), ";keep=30$1"));
  }
  // How many CRLF pings came before the next request, which is kept for
  // readRequest; waits up to the time-out for anything to come.
  int pings(int timeoutMs) {
    int count = 0;
    for (;;) {
      const std::string next = readRequest(count == 0 ? timeoutMs : 0);
      if (next != "\r\n\r\n") {
        m_buffer.insert(0, next);
        return count;
      }
      ++count;
    }
  }

 private:
  bool send(const std::string& response) {
    return ::send(m_connection, response.data(), response.size(), MSG_NOSIGNAL) == ssize_t(response.size());
  }

  int m_listen = -1;
  int m_connection = -1;
  int m_filler = -1;
  uint16_t m_port = 0;
  std::string m_buffer;
};

class SignInTcpRegistrar : public ClientFixture {
 protected:
  // The client provisioned for the registrar over TCP, signed in and
  // registered, on the virtual clock.
  void registered(bool keepAlive = false) {
    ASSERT_NE(0, m_registrar.port());
    ConfigurationStore::setString("Proxy.Transport.Force", "SIPoTCP");
    if (keepAlive) ConfigurationStore::setInt("SIP.KeepAlive", 1);
    m_timers = SAL::TimerManager::createVirtual(1700000000000);
    ASSERT_NO_FATAL_FAILURE(
        makeClient(provisioningDocument("127.0.0.1:" + std::to_string(m_registrar.port()), "IPv4"), m_timers.get()));
    m_client->SignIn(0);
    ASSERT_TRUE(m_registrar.accept());
    const std::string request = m_registrar.readRequest(10000);
    ASSERT_EQ(0u, request.find("REGISTER ")) << request;
    ASSERT_TRUE(keepAlive ? m_registrar.grantKeep(request) : m_registrar.grant(request));
    ASSERT_TRUE(waitRegistered()) << m_handler->all();
    m_handler->clear();
  }

  void advance(int64_t ms) { m_timers->fireDueTimers(m_timers->now() + ms); }

  TcpRegistrar m_registrar;
};

// The proxy drops the connection; the re-REGISTER a second later finds no
// room at the proxy and waits to connect. The user signs out meanwhile: when
// the connection is made after all, nothing is registered again.
TEST_F(SignInTcpRegistrar, SignOutWhileReconnectingRegistersNothingOnceConnected) {
  ASSERT_NO_FATAL_FAILURE(registered());
  testsupport::LogCapture log("sip.ua.client");

  m_registrar.closeConnection();
  ASSERT_TRUE(waitForState(512)) << m_handler->all();
  ASSERT_TRUE(testsupport::waitUntil([&] { return impl().isTimerArmed("REREGISTER"); }, 10000)) << log.all();
  ASSERT_TRUE(m_registrar.stall());
  advance(1000);
  EXPECT_TRUE(log.contains("Connecting to the proxy")) << log.all();

  m_client->SignOut();
  EXPECT_EQ(0, m_client->getState());

  // Room at the proxy: the pending attempt connects at its next SYN.
  ASSERT_TRUE(m_registrar.release());
  ASSERT_TRUE(m_registrar.accept()) << log.all();
  ASSERT_TRUE(testsupport::waitUntil([&] { return log.contains("onTransportConnected"); }, 10000)) << log.all();
  const std::string late = m_registrar.readRequest(3000);
  EXPECT_EQ("", late);
  EXPECT_EQ(0, m_client->getState());
  EXPECT_EQ((std::vector<int>{512, 0}), m_handler->distinctStates()) << m_handler->all();
}

// The client sends CRLF keep-alives every 30 s while registered. A refresh is
// under way when the user signs out, and its 200 comes while the enablers
// are given their time; the de-registration that follows fails. Signed out,
// the client sends no more keep-alives, where the late 200 had started them
// again and they went on for the rest of the hour the refresh was granted.
TEST_F(SignInTcpRegistrar, NoKeepAlivesAfterSignOutWhoseRefreshWasGrantedLate) {
  ASSERT_NO_FATAL_FAILURE(registered(true));
  testsupport::LogCapture log("sip.keepalive");
  advance(30000);
  ASSERT_EQ(1, m_registrar.pings(10000)) << log.all();

  m_client->refreshRegistration();
  const std::string refresh = m_registrar.readRequest(10000);
  ASSERT_EQ(0u, refresh.find("REGISTER ")) << refresh;
  m_client->SignOut();
  ASSERT_EQ(40, m_client->getState());
  ASSERT_TRUE(m_registrar.grantKeep(refresh));
  ASSERT_TRUE(testsupport::waitUntil([&] { return log.contains("keep-alive timeout of 30 seconds"); }, 10000))
      << log.all();
  advance(100);  // the enablers' time
  const std::string removal = m_registrar.readRequest(10000);
  ASSERT_NE(std::string::npos, removal.find("expires=0")) << removal;
  ASSERT_TRUE(m_registrar.reply(removal, "500 Server Internal Error"));
  ASSERT_TRUE(testsupport::waitUntil([&] { return impl().isTimerArmed("SET_STATE"); }, 10000)) << m_handler->all();
  advance(5);
  ASSERT_EQ(0, m_client->getState());

  for (int tick = 0; tick < 4; ++tick) advance(30000);
  EXPECT_EQ(0, m_registrar.pings(3000)) << log.all();
}

// A refresh is under way when the user signs out, and its 200 comes while
// the enablers are given their time. The sign-out goes on and removes the
// binding with a REGISTER with expires 0, where the client took the late 200
// for the end of its sign-out, sent nothing and left the binding at the
// registrar for the hour the refresh was granted.
TEST_F(SignInTcpRegistrar, RefreshGrantedDuringSignOutStillRemovesTheBinding) {
  ASSERT_NO_FATAL_FAILURE(registered());
  m_client->refreshRegistration();
  const std::string refresh = m_registrar.readRequest(10000);
  ASSERT_EQ(0u, refresh.find("REGISTER ")) << refresh;
  m_client->SignOut();
  ASSERT_EQ(40, m_client->getState());
  ASSERT_TRUE(m_registrar.grant(refresh));
  ASSERT_TRUE(waitFor("registered 3600")) << m_handler->all();

  advance(100);  // the enablers' time
  const std::string removal = m_registrar.readRequest(10000);
  ASSERT_NE(std::string::npos, removal.find("expires=0")) << removal << m_handler->all();
  ASSERT_TRUE(m_registrar.grant(removal));
  EXPECT_TRUE(waitForState(0)) << m_handler->all();
  EXPECT_EQ((std::vector<int>{40, 50, 0}), m_handler->distinctStates()) << m_handler->all();
}

// How often a text occurs in a log.
int occurrences(const std::string& text, const std::string& what) {
  int count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

// The first sign-in's REGISTER is lost with the connection the proxy drops,
// which counts as a time-out: the plan's back-off (100 s at first here) says
// when to try again. The REGISTER's own transaction time-out 32 s later is
// the same failure and does not count a second time, where it doubled the
// back-off again (the next failure waited 200 to 400 s) and reconnected the
// sockets.
TEST_F(SignInTcpRegistrar, RegisterLostWithItsConnectionBeforeRegistrationCountsOnce) {
  ASSERT_NE(0, m_registrar.port());
  ConfigurationStore::setString("Proxy.Transport.Force", "SIPoTCP");
  ConfigurationStore::setString("OverrideOma[APPLICATION/RegRetryBaseTime]", "100");
  m_timers = SAL::TimerManager::createVirtual(1700000000000);
  ASSERT_NO_FATAL_FAILURE(
      makeClient(provisioningDocument("127.0.0.1:" + std::to_string(m_registrar.port()), "IPv4"), m_timers.get()));
  testsupport::LogCapture log("sip.ua.client");
  m_client->SignIn(0);
  ASSERT_TRUE(m_registrar.accept());
  const std::string request = m_registrar.readRequest(10000);
  ASSERT_EQ(0u, request.find("REGISTER ")) << request;
  m_registrar.closeConnection();
  ASSERT_TRUE(testsupport::waitUntil([&] { return log.contains("RegRetryResult delay="); }, 10000)) << log.all();
  std::smatch found;
  const std::string text = log.all();
  ASSERT_TRUE(std::regex_search(text, found, std::regex("RegRetryResult delay=([0-9]+) action=RETRY_REGISTER")))
      << text;
  const int delay = std::stoi(found[1]);
  ASSERT_GE(delay, 50);
  ASSERT_LE(delay, 100);

  for (int second = 1; second < delay; ++second) advance(1000);
  EXPECT_EQ(1, occurrences(log.all(), "RegRetryResult delay=")) << log.all();
  EXPECT_FALSE(m_registrar.accept(500)) << "a new connection before the retry";

  advance(2000);
  ASSERT_TRUE(m_registrar.accept()) << log.all();
  const std::string retry = m_registrar.readRequest(10000);
  ASSERT_EQ(0u, retry.find("REGISTER ")) << retry << log.all();

  // The next failure waits 100 to 200 s: the back-off doubled once.
  const int counted = occurrences(log.all(), "RegRetryResult delay=");
  ASSERT_TRUE(m_registrar.reply(retry, "503 Service Unavailable"));
  ASSERT_TRUE(
      testsupport::waitUntil([&] { return occurrences(log.all(), "RegRetryResult delay=") > counted; }, 10000))
      << log.all();
  const std::string all = log.all();
  const std::string last = all.substr(all.rfind("RegRetryResult delay="));
  ASSERT_TRUE(std::regex_search(last, found, std::regex("RegRetryResult delay=([0-9]+)")));
  EXPECT_LE(std::stoi(found[1]), 200) << all;
}

// A registrar on a UDP port of 127.0.0.1 driven from the test thread: it
// reads one REGISTER at a time and answers it with the status the test gives.
class UdpRegistrar {
 public:
  UdpRegistrar() {
    m_socket = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(m_socket, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      socklen_t size = sizeof a;
      ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&a), &size);
      m_port = ntohs(a.sin_port);
    }
  }
  ~UdpRegistrar() {
    if (m_socket >= 0) ::close(m_socket);
  }
  uint16_t port() const { return m_port; }

  // The next REGISTER (repeats of one already read are skipped), or "" when
  // none came in time.
  std::string readRegister(int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) return "";
      pollfd p{m_socket, POLLIN, 0};
      if (::poll(&p, 1, int(left)) != 1) return "";
      char bytes[8192];
      socklen_t size = sizeof m_peer;
      const ssize_t n = ::recvfrom(m_socket, bytes, sizeof bytes, 0, reinterpret_cast<sockaddr*>(&m_peer), &size);
      if (n <= 0) continue;
      const std::string request(bytes, size_t(n));
      if (request.rfind("REGISTER ", 0) != 0) continue;
      const std::vector<std::string> via = headers(request, "Via");
      if (!via.empty() && via[0] == m_lastVia) continue;  // a retransmission
      if (!via.empty()) m_lastVia = via[0];
      return request;
    }
  }
  // Answers the REGISTER read last (to the address it came from).
  bool reply(const std::string& request, const std::string& status, const std::string& extra = "") {
    const std::string response = answer(request, status, extra);
    return ::sendto(m_socket, response.data(), response.size(), 0, reinterpret_cast<sockaddr*>(&m_peer),
                    sizeof m_peer) == ssize_t(response.size());
  }

 private:
  int m_socket = -1;
  uint16_t m_port = 0;
  sockaddr_in m_peer{};
  std::string m_lastVia;
};

// The proxy drops the connection; the re-REGISTER on a new connection is
// answered 503 with Retry-After 120, which the registration waits for. The
// connection was made: nothing counts as a registration time-out meanwhile
// and the next REGISTER goes out once the 120 s have passed, where the
// reconnection time-out, still armed, fired 80 s after the drop, took the
// wait for a failed registration, closed the connection and sent REGISTER
// 30 s later, before the registrar's time.
TEST_F(SignInTcpRegistrar, RetryAfterOnTheReconnectedConnectionIsWaitedFor) {
  ASSERT_NO_FATAL_FAILURE(registered());
  testsupport::LogCapture log("sip.ua.client");
  testsupport::LogCapture registration("sip.registration");

  m_registrar.closeConnection();
  ASSERT_TRUE(waitForState(512)) << m_handler->all();
  ASSERT_TRUE(testsupport::waitUntil([&] { return impl().isTimerArmed("REREGISTER"); }, 10000)) << log.all();
  advance(1000);
  ASSERT_TRUE(m_registrar.accept()) << log.all();
  const std::string request = m_registrar.readRequest(10000);
  ASSERT_EQ(0u, request.find("REGISTER ")) << request;
  ASSERT_TRUE(m_registrar.reply(request, "503 Service Unavailable", "Retry-After: 120\r\n"));
  ASSERT_TRUE(testsupport::waitUntil([&] { return registration.contains("retrying after 121000 ms"); }, 10000))
      << registration.all();

  for (int second = 1; second < 121; ++second) advance(1000);
  EXPECT_FALSE(log.contains("Triggering registration timeout")) << log.all();
  EXPECT_FALSE(m_registrar.accept(500)) << "a new connection";
  EXPECT_EQ("", m_registrar.readRequest(500));

  advance(1000);
  const std::string retry = m_registrar.readRequest(10000);
  ASSERT_EQ(0u, retry.find("REGISTER ")) << retry << log.all();
  ASSERT_TRUE(m_registrar.grant(retry));
  EXPECT_TRUE(waitForState(256)) << m_handler->all();
}

class SignInUdpRegistrar : public ClientFixture {
 protected:
  // The client provisioned for the registrar over UDP, on the virtual clock.
  void provisioned() {
    ASSERT_NE(0, m_registrar.port());
    ConfigurationStore::setString("Proxy.Transport.Force", "SIPoUDP");
    m_timers = SAL::TimerManager::createVirtual(1700000000000);
    ASSERT_NO_FATAL_FAILURE(
        makeClient(provisioningDocument("127.0.0.1:" + std::to_string(m_registrar.port()), "IPv4"), m_timers.get()));
  }
  // Signs in and answers the REGISTER with the status.
  void signInAnswered(const std::string& status) {
    m_client->SignIn(0);
    const std::string request = m_registrar.readRegister(10000);
    ASSERT_FALSE(request.empty()) << m_handler->all();
    ASSERT_TRUE(m_registrar.reply(request, status));
  }

  void advance(int64_t ms) { m_timers->fireDueTimers(m_timers->now() + ms); }

  UdpRegistrar m_registrar;
};

// A second sign-in meets a 503 and waits for its retry; the phone moves to
// Wi-Fi and back to LTE on the same address meanwhile, which only arms a
// check of the address 5 s later. The client still registers once its retry
// is due, where the check took the retry's place and, finding the address of
// the earlier registration, left the client Registering for good.
TEST_F(SignInUdpRegistrar, TechnologyChangeDuringTheRetryWaitKeepsTheRetry) {
  ASSERT_NO_FATAL_FAILURE(provisioned());
  testsupport::LogCapture log("sip.ua.client");
  ASSERT_NO_FATAL_FAILURE(signInAnswered("200 OK"));
  ASSERT_TRUE(waitRegistered()) << m_handler->all() << log.all();

  m_client->SignOut();
  advance(100);  // the enablers' time
  const std::string removal = m_registrar.readRegister(10000);
  ASSERT_NE(std::string::npos, removal.find("expires=0")) << removal;
  ASSERT_TRUE(m_registrar.reply(removal, "200 OK"));
  ASSERT_TRUE(waitForState(0)) << m_handler->all();

  ASSERT_NO_FATAL_FAILURE(signInAnswered("503 Service Unavailable"));
  ASSERT_TRUE(testsupport::waitUntil([&] { return log.contains("RegRetryResult delay="); }, 10000)) << log.all();
  ASSERT_TRUE(impl().isTimerArmed("REREGISTER"));
  EXPECT_EQ(100, m_client->getState());

  m_client->setNetworkTechnology(100, false);
  m_client->setNetworkTechnology(40, false);
  EXPECT_TRUE(log.contains("Address unchanged; ignoring this tech change")) << log.all();

  // The default plan waits at most 30 s after the first failure.
  for (int second = 0; second < 31; ++second) advance(1000);
  const std::string retry = m_registrar.readRegister(10000);
  ASSERT_FALSE(retry.empty()) << log.all();
  ASSERT_TRUE(m_registrar.reply(retry, "200 OK"));
  EXPECT_TRUE(waitForState(256)) << m_handler->all();
}

// The registrar asks the first REGISTER to come back in 20 s (503 with
// Retry-After), which the registration waits for on its own. A new local
// address meanwhile makes the client register at once, and it is registered:
// the wait for the registrar's retry ends with it, where that retry still
// went out 21 s after the 503, registering the client a second time (and
// telling the phone side and the enablers of it again).
TEST_F(SignInUdpRegistrar, RegisterSentDuringARetryAfterWaitEndsThatWait) {
  ASSERT_NO_FATAL_FAILURE(provisioned());
  testsupport::LogCapture log("sip.ua.client");
  testsupport::LogCapture registration("sip.registration");
  m_client->SignIn(0);
  std::string request = m_registrar.readRegister(10000);
  ASSERT_FALSE(request.empty()) << m_handler->all();
  ASSERT_TRUE(m_registrar.reply(request, "503 Service Unavailable", "Retry-After: 20\r\n"));
  ASSERT_TRUE(testsupport::waitUntil([&] { return registration.contains("retrying after 21000 ms"); }, 10000))
      << registration.all();
  EXPECT_EQ(100, m_client->getState());

  impl().onStackEvent(2);  // the stack's local address changed
  advance(1000);
  request = m_registrar.readRegister(10000);
  ASSERT_FALSE(request.empty()) << log.all();
  ASSERT_TRUE(m_registrar.reply(request, "200 OK"));
  ASSERT_TRUE(waitRegistered()) << m_handler->all();
  m_handler->clear();

  for (int second = 0; second < 25; ++second) advance(1000);
  EXPECT_EQ("", m_registrar.readRegister(1000));
  EXPECT_EQ(256, m_client->getState());
  EXPECT_FALSE(m_handler->has("registered 3600")) << m_handler->all();
}

}  // namespace
