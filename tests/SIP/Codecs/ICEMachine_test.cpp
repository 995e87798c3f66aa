// The ICE machine: candidate lines, gathering against coturn, connectivity
// checks between two machines, the give-up, and ICE switched off.
#include "SIP/Codecs/ICEMachine.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Codecs/RtpRtcpTransport.h"
#include "SIP/Types/SDPMediaDescription.h"
#include "support/ExternalProgram.h"
#include "support/LogCapture.h"
#include "support/Loopback.h"

using SIP::ICECandidate;
using SIP::ICEMachine;
using SIP::RtpRtcpTransport;
using SIP::SDPMediaDescription;

namespace {

bool loopbackOnly(SAL::Array<SAL::Host>& out) {
  out.add(SAL::Host("127.0.0.1"));
  return true;
}

class Listener : public SIP::ICEListener {
 public:
  void onSDPReady() override { sdpReady = true; }
  void onICECompleted(const SAL::Host& rtpAddress, const SAL::Host& rtcpAddress) override {
    rtp = rtpAddress;
    rtcp = rtcpAddress;
    completed = true;
  }
  std::atomic<bool> sdpReady{false};
  std::atomic<bool> completed{false};
  SAL::Host rtp, rtcp;
};

// True when a STUN server answers a Binding Request on 127.0.0.1:port.
bool stunAnswers(int port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  const char request[20] = {0, 1, 0, 0, 0x21, 0x12, char(0xA4), 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  pollfd p{fd, POLLIN, 0};
  const bool ok = poll(&p, 1, 200) == 1;
  close(fd);
  return ok;
}

struct Side {
  SAL::SmartPtr<RtpRtcpTransport> transport;
  SAL::SmartPtr<ICEMachine> ice;
  Listener listener;
  SDPMediaDescription media;

  Side() {
    RtpRtcpTransport::create(transport, SAL::Host::IPv4,
                             RtpRtcpTransport::TMode_DedicatedSQM | RtpRtcpTransport::TMode_Stun, 0);
    ICEMachine::create(ice);
    media.setMediaType("audio");
  }
  ~Side() {
    ice->stop();
    transport->stop();
  }
  uint16_t port() { return transport->getRtpLocalAddress().getPort(); }
};

class ICEMachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ICEMachine::setAddressSource(&loopbackOnly);
    tm.attach(new SAL::TimerManager());
    SAL::ConfigurationStore::setInt("ICE.Enabled", 1);
  }
  void TearDown() override {
    tm->quit();
    ICEMachine::setAddressSource(nullptr);
    SAL::ConfigurationStore::setInt("ICE.Enabled", 0);
    SAL::ConfigurationStore::setString("ICE.STUNServer", "");
    SAL::ConfigurationStore::setString("ICE.STUNServerPort", "");
    SAL::ConfigurationStore::setString("ICE.GiveUpAfterSeconds", "2.0");
  }
  // coturn on loopback, made the STUN server the machines gather at.
  void startStunServer(testsupport::ExternalProgram& coturn) {
    const int stunPort = coturn.startWithPort(
        [&](int port) {
          return std::vector<std::string>{"turnserver", "-n", "--listening-ip=127.0.0.1",
                                          "--listening-port=" + std::to_string(port), "--no-tls", "--no-dtls",
                                          "--log-file=stdout", "--no-cli"};
        },
        [&](int port) { return stunAnswers(port); }, testsupport::PORT_UDP);
    ASSERT_NE(stunPort, 0) << coturn.describe();
    SAL::ConfigurationStore::setString("ICE.STUNServer", "127.0.0.1");
    SAL::ConfigurationStore::setString("ICE.STUNServerPort", std::to_string(stunPort).c_str());
  }
  SAL::SmartPtr<SAL::TimerManager> tm;
};

}  // namespace

TEST(ICECandidate, ParseAndWrite) {
  ICECandidate c;
  EXPECT_TRUE(c.parse("1 1 UDP 100 192.0.2.1 40000 typ host generation 0"));
  EXPECT_EQ(c.address.toString(), aString("192.0.2.1:40000"));
  EXPECT_EQ(c.type, uint32_t(ICECandidate::Host));
  EXPECT_FALSE(c.parse("1 1 udp 100 192.0.2.1 40000 typ host"));
  EXPECT_FALSE(c.parse("a1 1 UDP 100 192.0.2.1 40000 typ host"));
  EXPECT_FALSE(c.parse("1 1 UDP 100 192.0.2.1 40000 typ other"));
  EXPECT_FALSE(c.parse("1 1 UDP 100 192.0.2.1 70000 typ host"));
  EXPECT_TRUE(c.parse("1 2 UDP 100 2001:db8::1 40001 typ host"));
  EXPECT_EQ(c.address.getType(), SAL::Host::IPv6);
  const char* srflx = "2 1 UDP 100 198.51.100.7 50000 typ srflx raddr 192.0.2.1 rport 40000";
  ASSERT_TRUE(c.parse(srflx));
  EXPECT_EQ(c.relatedAddress.getPort(), 40000);
  EXPECT_EQ(std::string(c.toSdpText().c_str()), srflx);
  EXPECT_FALSE(c.parse("2 1 UDP 100 198.51.100.7 50000 typ srflx"));
}

TEST_F(ICEMachineTest, SwitchedOff) {
  SAL::ConfigurationStore::setInt("ICE.Enabled", 0);
  Side a;
  ASSERT_TRUE(a.transport->init(0));
  SDPMediaDescription offer;
  offer.setPort(30000);
  ASSERT_TRUE(a.ice->init(&offer, a.port(), SAL::Host("192.0.2.9"), &offer, tm.get(), a.transport.get(), &a.listener));
  EXPECT_TRUE(a.listener.sdpReady);
  EXPECT_TRUE(a.listener.completed);
  EXPECT_EQ(a.listener.rtp.toString(), aString("192.0.2.9:30000"));
  EXPECT_EQ(a.listener.rtcp.toString(), aString("192.0.2.9:30001"));
  a.ice->modifySDP(nullptr, a.media);
  EXPECT_EQ(a.media.getAttributeCount(), 0);
}

// An unresolvable server counts as none: the SDP is ready at once.
TEST_F(ICEMachineTest, UnresolvableServerIsNoServer) {
  SAL::ConfigurationStore::setString("ICE.STUNServer", "stun.invalid");
  Side a;
  ASSERT_TRUE(a.transport->init(0));
  ASSERT_TRUE(a.ice->init(nullptr, a.port(), SAL::Host(), nullptr, tm.get(), a.transport.get(), &a.listener));
  a.ice->activate();
  EXPECT_TRUE(a.listener.sdpReady);
}

// Gathering against coturn, then checks between offerer and answerer.
TEST_F(ICEMachineTest, GathersWithCoturnAndCompletesChecks) {
  testsupport::ExternalProgram coturn;
  ASSERT_NO_FATAL_FAILURE(startStunServer(coturn));

  Side a, b;
  ASSERT_TRUE(a.transport->init(0));
  ASSERT_TRUE(b.transport->init(0));
  ASSERT_TRUE(a.ice->init(nullptr, a.port(), SAL::Host(), nullptr, tm.get(), a.transport.get(), &a.listener));
  a.ice->activate();
  ASSERT_TRUE(testsupport::waitUntil([&] { return a.listener.sdpReady.load(); }, 5000));
  a.media.setPort(a.port());
  a.ice->modifySDP(nullptr, a.media);
  aString ufrag, pwd;
  ASSERT_TRUE(a.media.getAttribute("ice-ufrag", ufrag));
  ASSERT_TRUE(a.media.getAttribute("ice-pwd", pwd));
  EXPECT_TRUE(std::regex_match(ufrag.c_str(), std::regex("[0-9a-f]{6}")));
  EXPECT_TRUE(std::regex_match(pwd.c_str(), std::regex("[0-9a-f]{32}")));
  std::vector<std::string> candidates;
  for (int i = 0; i < a.media.getAttributeCount(); ++i)
    if (a.media.getAttributeAt(i).getName() == "candidate") candidates.push_back(a.media.getAttributeAt(i).getValue().c_str());
  // coturn maps each socket to the address it already has: no second candidate.
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[0], "1 1 UDP 1 127.0.0.1 " + std::to_string(a.port()) + " typ host");
  EXPECT_EQ(candidates[1], "1 2 UDP 1 127.0.0.1 " + std::to_string(a.port() + 1) + " typ host");

  // The answerer gathers, then checks the offerer's candidates.
  ASSERT_TRUE(b.ice->init(&a.media, b.port(), SAL::Host("127.0.0.1"), &a.media, tm.get(), b.transport.get(),
                          &b.listener));
  b.ice->activate();
  ASSERT_TRUE(testsupport::waitUntil([&] { return b.listener.sdpReady.load() && b.listener.completed.load(); }, 5000));
  EXPECT_EQ(b.listener.rtp.toString(), aString(("127.0.0.1:" + std::to_string(a.port())).c_str()));
  EXPECT_EQ(b.listener.rtcp.toString(), aString(("127.0.0.1:" + std::to_string(a.port() + 1)).c_str()));
  b.media.setPort(b.port());
  b.ice->modifySDP(nullptr, b.media);
  ASSERT_TRUE(a.ice->onRemoteAnswer(b.media, SAL::Host("127.0.0.1")));
  ASSERT_TRUE(testsupport::waitUntil([&] { return a.listener.completed.load(); }, 5000));
  EXPECT_EQ(a.listener.rtp.toString(), aString(("127.0.0.1:" + std::to_string(b.port())).c_str()));
  coturn.stop();
}

// The answerer is started as the media session starts it: with the offer,
// and with its own answer as the description it writes into (no ICE
// attributes yet). Its checks carry the offer's user fragment and are signed
// with the offer's password, so the offerer's candidate answers them before
// the give-up; the offer's own port (the default) is not the candidate's.
TEST_F(ICEMachineTest, AnswererChecksWithTheOffersCredentials) {
  SAL::ConfigurationStore::setString("ICE.GiveUpAfterSeconds", "8");
  testsupport::ExternalProgram coturn;
  ASSERT_NO_FATAL_FAILURE(startStunServer(coturn));

  Side a, b;
  ASSERT_TRUE(a.transport->init(0));
  ASSERT_TRUE(b.transport->init(0));
  a.media.setPort(a.port());
  ASSERT_TRUE(a.ice->init(nullptr, a.port(), SAL::Host(), &a.media, tm.get(), a.transport.get(), &a.listener));
  a.ice->activate();
  ASSERT_TRUE(testsupport::waitUntil([&] { return a.listener.sdpReady.load(); }, 5000));
  a.ice->modifySDP(nullptr, a.media);
  SDPMediaDescription offer = a.media;
  const uint16_t defaultPort = uint16_t(a.port() + 100);
  offer.setPort(defaultPort);

  b.media.setPort(b.port());
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(b.ice->init(&offer, b.port(), SAL::Host("127.0.0.1"), &b.media, tm.get(), b.transport.get(),
                          &b.listener));
  b.ice->activate();
  ASSERT_TRUE(testsupport::waitUntil([&] { return b.listener.completed.load(); }, 15000));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(6));
  EXPECT_EQ(b.listener.rtp.toString(), aString(("127.0.0.1:" + std::to_string(a.port())).c_str()));
  EXPECT_EQ(b.listener.rtcp.toString(), aString(("127.0.0.1:" + std::to_string(a.port() + 1)).c_str()));

  // And the offerer completes on the answer's candidates.
  b.ice->modifySDP(nullptr, b.media);
  ASSERT_TRUE(a.ice->onRemoteAnswer(b.media, SAL::Host("127.0.0.1")));
  ASSERT_TRUE(testsupport::waitUntil([&] { return a.listener.completed.load(); }, 5000));
  EXPECT_EQ(a.listener.rtp.toString(), aString(("127.0.0.1:" + std::to_string(b.port())).c_str()));
  coturn.stop();
}

// A peer that answers checks without integrity does not count; after the
// give-up time the SDP defaults are reported.
TEST_F(ICEMachineTest, UnsignedAnswersDoNotCountAndGiveUpUsesDefaults) {
  // Long enough for the first unsigned answer to come back on a loaded
  // machine before the give-up.
  SAL::ConfigurationStore::setString("ICE.GiveUpAfterSeconds", "2");
  SAL::ConfigurationStore::setString("ICE.STUNServer", "127.0.0.1");
  // A "server" that answers every request without integrity: coturn's
  // place taken by the peer's own STUN answering (the plain transport).
  SAL::SmartPtr<RtpRtcpTransport> fake;
  RtpRtcpTransport::create(fake, SAL::Host::IPv4, RtpRtcpTransport::TMode_DedicatedSQM | RtpRtcpTransport::TMode_Stun, 0);
  ASSERT_TRUE(fake->init(0));
  SAL::ConfigurationStore::setString("ICE.STUNServerPort", std::to_string(fake->getRtpLocalAddress().getPort()).c_str());
  Side b;
  ASSERT_TRUE(b.transport->init(0));
  SDPMediaDescription offer;
  offer.setPort(fake->getRtpLocalAddress().getPort());
  offer.addAttribute("ice-ufrag", "abcdef");
  offer.addAttribute("ice-pwd", "0123456789abcdef0123456789abcdef");
  offer.addAttribute("candidate",
                     ("1 1 UDP 1 127.0.0.1 " + std::to_string(fake->getRtpLocalAddress().getPort()) + " typ host").c_str());
  testsupport::LogCapture log("sip.ice.handler");
  ASSERT_TRUE(b.ice->init(&offer, b.port(), SAL::Host("127.0.0.1"), &offer, tm.get(), b.transport.get(), &b.listener));
  b.ice->activate();
  ASSERT_TRUE(testsupport::waitUntil([&] { return b.listener.completed.load(); }, 20000));
  EXPECT_TRUE(log.contains("failed its integrity check"));
  EXPECT_EQ(b.listener.rtp.getPort(), fake->getRtpLocalAddress().getPort());
  EXPECT_EQ(b.listener.rtcp.getPort(), fake->getRtpLocalAddress().getPort() + 1);
  fake->stop();
}

// An offer that lists hundreds of candidates (to any address, a third
// party's among them) does not make the machine check them all: checks go
// to a bounded number of candidates per component.
TEST_F(ICEMachineTest, ChecksGoToBoundedCandidates) {
  SAL::ConfigurationStore::setString("ICE.STUNServer", "127.0.0.1");
  // The "server" and every candidate: one plain socket that never answers.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int big = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  SAL::ConfigurationStore::setString("ICE.STUNServerPort", std::to_string(port).c_str());
  Side b;
  ASSERT_TRUE(b.transport->init(0));
  SDPMediaDescription offer;
  offer.setPort(uint16_t(port));
  offer.addAttribute("ice-ufrag", "abcdef");
  offer.addAttribute("ice-pwd", "0123456789abcdef0123456789abcdef");
  const int listed = 300;
  for (int i = 0; i < listed; ++i)
    offer.addAttribute("candidate", (std::to_string(i + 1) + " 1 UDP 1 127.0.0.1 " + std::to_string(port) + " typ host").c_str());
  ASSERT_TRUE(b.ice->init(&offer, b.port(), SAL::Host("127.0.0.1"), &offer, tm.get(), b.transport.get(), &b.listener));
  b.ice->activate();
  // The checks all went out from activate (the server never answers, so
  // they are not repeated).
  std::set<std::string> checks;
  auto drain = [&] {
    uint8_t buffer[1500];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) {
      SIP::STUNMessage m;
      if (m.parse(buffer, int(n)) && m.findAttribute(SIP::STUNAttribute::USERNAME))
        checks.insert(std::string(m.getTransactionId().c_str(), size_t(m.getTransactionId().getLength())));
    }
  };
  ASSERT_TRUE(testsupport::waitUntil([&] {
    drain();
    return !checks.empty();
  }, 5000));
  drain();
  b.ice->stop();
  EXPECT_GT(checks.size(), 0u);
  EXPECT_LE(checks.size(), 50u);
  close(fd);
}

namespace {

// A STUN server stand-in that reports every client at 198.51.100.7 with its
// port plus 1000 (plus 3000 for odd ports, so RTCP is not RTP + 1).
class FakeServer {
 public:
  FakeServer() {
    m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    m_thread = std::thread([this] { run(); });
  }
  ~FakeServer() {
    m_stop = true;
    m_thread.join();
    close(m_fd);
  }
  uint16_t port = 0;

 private:
  void run() {
    while (!m_stop) {
      pollfd p{m_fd, POLLIN, 0};
      if (poll(&p, 1, 50) != 1) continue;
      uint8_t buffer[1500];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(m_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
      SIP::STUNMessage request;
      if (n <= 0 || !request.parse(buffer, int(n))) continue;
      SIP::STUNMessage response;
      response.setMessageType(SIP::STUNMessage::BindingResponse);
      response.setTransactionId(request.getTransactionId());
      const uint16_t clientPort = ntohs(from.sin_port);
      response.addXorMappedAddress(SAL::Host("198.51.100.7", uint16_t(clientPort + ((clientPort & 1) ? 3000 : 1000))));
      aString out;
      response.serialize(out);
      sendto(m_fd, out.c_str(), size_t(out.getLength()), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  int m_fd = -1;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

}  // namespace

// A server that maps the sockets elsewhere: a second candidate per
// component, and with "IceMachine.SetAsConnectionInfo" the connection line,
// the media port and the rtcp attribute follow the mapped addresses.
TEST_F(ICEMachineTest, MappedAddressesAsConnectionInfo) {
  FakeServer server;
  SAL::ConfigurationStore::setString("ICE.STUNServer", "127.0.0.1");
  SAL::ConfigurationStore::setString("ICE.STUNServerPort", std::to_string(server.port).c_str());
  SAL::ConfigurationStore::setInt("IceMachine.SetAsConnectionInfo", 1);
  Side a;
  ASSERT_TRUE(a.transport->init(0));
  ASSERT_TRUE(a.ice->init(nullptr, a.port(), SAL::Host(), nullptr, tm.get(), a.transport.get(), &a.listener));
  a.ice->activate();
  ASSERT_TRUE(testsupport::waitUntil([&] { return a.listener.sdpReady.load(); }, 5000));
  a.media.setPort(a.port());
  a.media.getConnection().setAddress(SAL::Host("127.0.0.1"));
  a.ice->modifySDP(nullptr, a.media);
  SAL::ConfigurationStore::setInt("IceMachine.SetAsConnectionInfo", 0);
  std::vector<std::string> candidates;
  for (int i = 0; i < a.media.getAttributeCount(); ++i)
    if (a.media.getAttributeAt(i).getName() == "candidate") candidates.push_back(a.media.getAttributeAt(i).getValue().c_str());
  ASSERT_EQ(candidates.size(), 4u);
  EXPECT_EQ(candidates[1], "1 1 UDP 1 198.51.100.7 " + std::to_string(uint16_t(a.port() + 1000)) + " typ host");
  EXPECT_EQ(candidates[3], "1 2 UDP 1 198.51.100.7 " + std::to_string(uint16_t(a.port() + 1 + 3000)) + " typ host");
  EXPECT_EQ(a.media.getPort(), uint16_t(a.port() + 1000));
  EXPECT_EQ(a.media.getConnection().getHost().toString(false), aString("198.51.100.7"));
  aString rtcp;
  ASSERT_TRUE(a.media.getAttribute("rtcp", rtcp));
  EXPECT_EQ(std::string(rtcp.c_str()), std::to_string(uint16_t(a.port() + 1 + 3000)));
}

// A check answered from another address than the one it went to is not a
// working path (RFC 8445 7.2.5.2.1: the transport addresses must be
// symmetric): even signed with the right password, that answer does not pick
// the candidate, and after the give-up time the SDP defaults are reported.
TEST_F(ICEMachineTest, AnswersFromAnotherAddressDoNotPickTheCandidate) {
  SAL::ConfigurationStore::setString("ICE.GiveUpAfterSeconds", "2");
  FakeServer server;
  SAL::ConfigurationStore::setString("ICE.STUNServer", "127.0.0.1");
  SAL::ConfigurationStore::setString("ICE.STUNServerPort", std::to_string(server.port).c_str());
  // The candidate gets the checks; its answers leave from a second socket.
  auto bindLoopback = [](uint16_t& port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    port = testsupport::bindFreeLoopback(fd);
    return fd;
  };
  uint16_t candidatePort = 0, otherPort = 0;
  const int candidateFd = bindLoopback(candidatePort);
  const int otherFd = bindLoopback(otherPort);
  ASSERT_GE(candidateFd, 0);
  ASSERT_GE(otherFd, 0);
  const aString pwd("0123456789abcdef0123456789abcdef");
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::thread peer([&] {
    while (!stop) {
      pollfd p{candidateFd, POLLIN, 0};
      if (poll(&p, 1, 50) != 1) continue;
      uint8_t buffer[1500];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(candidateFd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
      SIP::STUNMessage check;
      if (n <= 0 || !check.parse(buffer, int(n)) || check.getMessageType() != SIP::STUNMessage::BindingRequest ||
          !check.findAttribute(SIP::STUNAttribute::USERNAME))
        continue;
      SIP::STUNMessage response;
      response.setMessageType(SIP::STUNMessage::BindingResponse);
      response.setTransactionId(check.getTransactionId());
      response.addXorMappedAddress(SAL::Host("127.0.0.1", ntohs(from.sin_port)));
      response.addMessageIntegrity(pwd);
      response.addFingerprint();
      aString out;
      response.serialize(out);
      if (sendto(otherFd, out.c_str(), size_t(out.getLength()), 0, reinterpret_cast<sockaddr*>(&from), len) > 0)
        ++answered;
    }
  });
  Side b;
  ASSERT_TRUE(b.transport->init(0));
  SDPMediaDescription offer;
  const uint16_t defaultPort = 9;
  offer.setPort(defaultPort);
  offer.addAttribute("ice-ufrag", "abcdef");
  offer.addAttribute("ice-pwd", pwd.c_str());
  for (int component = 1; component <= 2; ++component)
    offer.addAttribute("candidate", ("1 " + std::to_string(component) + " UDP 1 127.0.0.1 " +
                                     std::to_string(candidatePort) + " typ host")
                                        .c_str());
  ASSERT_TRUE(b.ice->init(&offer, b.port(), SAL::Host("127.0.0.1"), &offer, tm.get(), b.transport.get(), &b.listener));
  b.ice->activate();
  ASSERT_TRUE(testsupport::waitUntil([&] { return b.listener.completed.load(); }, 20000));
  const int answers = answered.load();
  stop = true;
  peer.join();
  close(candidateFd);
  close(otherFd);
  // Both components' checks were answered, from the wrong address.
  EXPECT_GE(answers, 2);
  EXPECT_EQ(b.listener.rtp.getPort(), defaultPort);
  EXPECT_EQ(b.listener.rtcp.getPort(), defaultPort + 1);
}
