/*
 * Drives the socket log appender against a real UDP socket on loopback and checks the datagrams
 * that arrive. Log calls go through the root logger to an appender, or a test calls send()
 * directly, and the collector reads the result back one datagram at a time. Opening an appender
 * emits a "RESET" datagram first, so a test has to read that one before the lines it is interested
 * in. Logger and configuration are process-wide state, which the fixture resets before and after
 * each test.
 */
#include "SAL/Log/SocketAppender.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "SAL/Log/LogChannel.h"
#include "SAL/Log/Logger.h"
#include "SAL/Utils/ConfigurationStore.h"

using namespace SAL;

namespace {

SAL_LOG_CHANNEL(getTestLog, "test.socketappender")

// A UDP collector on loopback that the test reads.
class Collector {
 public:
  Collector() {
    m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port. getsockname() then reads back the chosen number, so
    // it has to come after bind().
    a.sin_port = 0;
    ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
    // Asks the kernel to attach the TTL of each incoming packet as control data, which receive()
    // picks up.
    const int on = 1;
    ::setsockopt(m_fd, IPPROTO_IP, IP_RECVTTL, &on, sizeof on);
    setTimeout(3000);
  }
  ~Collector() { ::close(m_fd); }
  void setTimeout(int ms) {
    // Splits milliseconds into seconds and microseconds: 300 becomes {0, 300000} and 3000 becomes
    // {3, 0}.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  uint16_t port() const { return m_port; }
  Host host() const { return Host("127.0.0.1", m_port); }

  // One datagram ("" on time-out); ttl gets the received TTL when known.
  std::string receive(int* ttl = nullptr) {
    // Larger than the biggest UDP payload over IPv4 (65507 bytes), so a datagram is not cut here
    // and its size can be trusted in a length check.
    std::vector<char> buf(65536);
    char control[256];
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(m_fd, &msg, 0);
    if (n < 0) return {};
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
      if (ttl && c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) std::memcpy(ttl, CMSG_DATA(c), sizeof(int));
    return std::string(buf.data(), size_t(n));
  }

 private:
  int m_fd = -1;
  uint16_t m_port = 0;
};

class SocketAppenderTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    Logger::shutdown();
    Logger::clearShutdown();
    // The key is set after the store is destroyed, so that it lands in the new store instead of
    // going away with the old one.
    ConfigurationStore::destroy();
    ConfigurationStore::setInt("sal.log.statstime", 0);
  }
  static SmartPtr<SocketAppender> make() {
    SmartPtr<SocketAppender> p;
    p.attach(new SocketAppender);
    return p;
  }
};

TEST_F(SocketAppenderTest, OpenSendsResetThenOneDatagramPerLine) {
  Collector collector;
  auto appender = make();
  EXPECT_STREQ(appender->getName(), "SocketAppender");
  EXPECT_FALSE(appender->isOpen());
  ASSERT_TRUE(appender->open(collector.host()));
  EXPECT_TRUE(appender->isOpen());
  EXPECT_EQ(appender->getDestination(), collector.host());
  EXPECT_EQ(collector.receive(), "RESET\n");

  appender->setLevel(LOG_DEBUG);
  Logger::addAppender(Logger::getRootLogger(), appender.get());
  SAL_LOG_INFO(getTestLog, "first %d", 1);
  SAL_LOG_DEBUG(getTestLog, "second");
  const std::string first = collector.receive();
  const std::string second = collector.receive();
  // rfind(text, 0) can match at position 0 alone, which makes it a "starts with" test. The level
  // name is padded to five characters, hence the space in "INFO ".
  EXPECT_EQ(first.rfind("[INFO ] [", 0), 0u) << first;
  EXPECT_NE(first.find(": test.socketappender: "), std::string::npos) << first;
  EXPECT_EQ(first.substr(first.size() - 9), "first 1\r\n") << first;
  EXPECT_EQ(second.rfind("[DEBUG] [", 0), 0u) << second;
  EXPECT_EQ(second.substr(second.size() - 8), "second\r\n") << second;

  // A long message arrives as one datagram with the cut line.
  const std::string big(5000, 'x');
  SAL_LOG_INFO(getTestLog, "%s", big.c_str());
  const std::string line = collector.receive();
  // The 4094 bytes include the final CR LF, so 4092 remain for the prefix and the part of the 5000
  // x's that fits.
  EXPECT_EQ(line.size(), 4094u);
  EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
  Logger::removeAppender(Logger::getRootLogger(), appender.get());
}

TEST_F(SocketAppenderTest, AppenderLevelFiltersEvents) {
  Collector collector;
  auto appender = make();
  ASSERT_TRUE(appender->open(collector.host()));
  ASSERT_EQ(collector.receive(), "RESET\n");
  appender->setLevel(LOG_INFO);

  // A second output at DEBUG lets DEBUG events through the logger.
  auto other = make();
  other->setLevel(LOG_DEBUG);
  Logger::addAppender(Logger::getRootLogger(), appender.get());
  Logger::addAppender(Logger::getRootLogger(), other.get());
  SAL_LOG_DEBUG(getTestLog, "not for the socket");
  SAL_LOG_WARN(getTestLog, "for the socket");
  const std::string line = collector.receive();
  // This text is also contained in "not for the socket", so a wrongly sent DEBUG line would pass
  // here. The next check rules that out.
  EXPECT_NE(line.find("for the socket"), std::string::npos) << line;
  EXPECT_EQ(line.find("not for the socket"), std::string::npos) << line;
  Logger::removeAppender(Logger::getRootLogger(), appender.get());
  Logger::removeAppender(Logger::getRootLogger(), other.get());
}

TEST_F(SocketAppenderTest, ClosedSendsNothingAndReopenMovesDestination) {
  Collector a, b;
  // Silence is expected from this collector three times, and each such receive() waits for the
  // whole time-out.
  a.setTimeout(300);
  auto appender = make();
  appender->send("before open\n", 12);  // no socket yet
  EXPECT_EQ(a.receive(), "");

  ASSERT_TRUE(appender->open(a.host()));
  EXPECT_EQ(a.receive(), "RESET\n");
  appender->send("one\n", 4);
  EXPECT_EQ(a.receive(), "one\n");
  appender->close();
  EXPECT_FALSE(appender->isOpen());
  appender->send("lost\n", 5);
  EXPECT_EQ(a.receive(), "");

  // Reopened towards another collector: RESET goes there, then the lines.
  ASSERT_TRUE(appender->open(b.host()));
  EXPECT_EQ(b.receive(), "RESET\n");
  appender->send("two\n", 4);
  EXPECT_EQ(b.receive(), "two\n");
  EXPECT_EQ(a.receive(), "");
}

TEST_F(SocketAppenderTest, ConfiguredTtlApplies) {
  Collector collector;
  // Set before open(), which is where the value takes effect: the RESET datagram already carries
  // it.
  ConfigurationStore::setInt("udp.ttl", 7);
  auto appender = make();
  ASSERT_TRUE(appender->open(collector.host()));
  int ttl = -1;
  EXPECT_EQ(collector.receive(&ttl), "RESET\n");
  EXPECT_EQ(ttl, 7);

  // Without the key the system default applies.
  ConfigurationStore::remove("udp.ttl");
  // Opens again without close() in between. The changed configuration is picked up by this second
  // open().
  ASSERT_TRUE(appender->open(collector.host()));
  ttl = -1;
  EXPECT_EQ(collector.receive(&ttl), "RESET\n");
  EXPECT_NE(ttl, 7);
  // The -1 set beforehand would pass the check against 7, so this one proves that a TTL was really
  // received.
  EXPECT_GT(ttl, 0);
}

TEST_F(SocketAppenderTest, FactoryAnswersAnAppender) {
  SmartPtr<Appender> a = createSocketAppender();
  ASSERT_NE(a.get(), nullptr);
  EXPECT_STREQ(a->getName(), "SocketAppender");
}

}  // namespace
