// The SIP UDP transport on its own: datagrams that never reach the parser,
// sends without a destination, and connecting to the proxy.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SAL/OS/Socket.h"
#include "SAL/OS/SocketQueue.h"
#include "SAL/OS/Time.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/SIPTransportUDP.h"
#include "SIP/Stack/SigComp/SigCompManager.h"
#include "tests/support/LogCapture.h"

namespace {

using namespace SIP;

class Collector : public SIPTransportHandler {
 public:
  bool onMessage(MessagePtr& message, SIPTransport*) override {
    messages.push_back(message);
    return true;
  }
  std::vector<MessagePtr> messages;
};

class ConnectListener : public TransportListener {
 public:
  void onUnhandledMessage(MessagePtr) override {}
  void onDisconnected(SIPTransport*, const SAL::Host&) override {}
  void onTransportConnected(SIPTransport*, const SAL::Host&, const SAL::Host&) override { ++connected; }
  void onSslError(const SAL::Host&, int) override {}
  int connected = 0;
};

class UdpTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    SAL::ConfigurationStore::clear();
    m_queue = SAL::SocketQueuePoll::create();
    m_udp.attach(new SIPTransportUDP(m_queue.get(), nullptr, nullptr, 0, nullptr));
    ASSERT_TRUE(m_udp->initialize(SAL::Host("127.0.0.1", 0)));
    m_collector.attach(new Collector);
    m_udp->addHandler(m_collector.get());
  }
  void TearDown() override {
    m_udp->shutdown();
    m_udp.clear();
    m_queue->Stop();
    m_queue->waitStopped(5000);
    SAL::ConfigurationStore::clear();
  }
  SAL::SmartPtr<SAL::SocketQueuePoll> m_queue;
  SAL::SmartPtr<SIPTransportUDP> m_udp;
  SAL::SmartPtr<Collector> m_collector;
};

TEST_F(UdpTransport, DatagramsThatNeverReachTheParser) {
  const SAL::Host from("127.0.0.1", 5070);
  EXPECT_TRUE(m_udp->handleDatagram(from, "\r\n\r\n", 4));           // keep-alive pings
  EXPECT_FALSE(m_udp->handleDatagram(from, "\xf8\x01\x02\x03\x04\x05", 6));  // SigComp while it is off
  EXPECT_FALSE(m_udp->handleDatagram(from, "garbage that is no SIP", 22));
  EXPECT_TRUE(m_collector->messages.empty());
  const std::string ok =
      "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK-1\r\nFrom: <sip:a@x>;tag=1\r\n"
      "To: <sip:b@x>;tag=2\r\nCall-ID: u1\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
  EXPECT_TRUE(m_udp->handleDatagram(SAL::Host("127.0.0.1", 0), ok.data(), int(ok.size())));
  ASSERT_EQ(m_collector->messages.size(), 1u);
  EXPECT_EQ(m_collector->messages[0]->getSourceAddress().getPort(), 5060);  // port 0 becomes 5060
}

TEST_F(UdpTransport, DatagramThatFailsToParseIsLoggedWithItsSecretsHidden) {
  testsupport::LogCapture log("sip.transport.udp");
  // Cut short (its Content-Length promises more), as a datagram truncated
  // on the way would be.
  const std::string text =
      "INVITE sip:a@x SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK-3\r\nFrom: <sip:b@x>;tag=1\r\n"
      "To: <sip:a@x>\r\nCall-ID: u3\r\nCSeq: 1 INVITE\r\n"
      "Proxy-Authorization: Digest username=\"b\", response=\"6411bec252f656d952c4f91d2a6e0c66\"\r\n"
      "Content-Type: application/sdp\r\nContent-Length: 900\r\n\r\n"
      "v=0\r\nm=video 4000 RTP/SAVP 99\r\n"
      "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\n";
  EXPECT_FALSE(m_udp->handleDatagram(SAL::Host("127.0.0.1", 5070), text.data(), int(text.size())));
  EXPECT_TRUE(m_collector->messages.empty());
  // The line is still written, with the message's text.
  EXPECT_TRUE(log->contains(SAL::LOG_WARN, "Failed to parse: INVITE sip:a@x SIP/2.0")) << log.all();
  EXPECT_TRUE(log->contains("Call-ID: u3")) << log.all();
  EXPECT_FALSE(log->contains("WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz")) << log.all();
  EXPECT_FALSE(log->contains("6411bec252f656d952c4f91d2a6e0c66")) << log.all();
}

TEST_F(UdpTransport, SigCompDatagramsAreDecompressedWhileItIsOn) {
  SAL::ConfigurationStore::setInt("Sip.SigComp", 1);
  SAL::SmartPtr<SigCompManagerImpl> sender, receiver;
  sender.attach(new SigCompManagerImpl);
  receiver.attach(new SigCompManagerImpl);
  sender->createCompartment("c-1");
  receiver->createCompartment("c-1");
  m_udp->shutdown();
  m_udp.attach(new SIPTransportUDP(m_queue.get(), nullptr, receiver.get(), 0, nullptr));
  ASSERT_TRUE(m_udp->initialize(SAL::Host("127.0.0.1", 0)));
  m_udp->addHandler(m_collector.get());
  const std::string text =
      "MESSAGE sip:a@x SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK-1\r\nFrom: <sip:b@x>;tag=1\r\n"
      "To: <sip:a@x>\r\nCall-ID: u2\r\nCSeq: 1 MESSAGE\r\nContent-Length: 2\r\n\r\nhi";
  std::vector<uint8_t> bytes;
  sender->compressMessage(*MessagePtr(text.c_str(), int(text.size())), "c-1", bytes, false);
  const SAL::Host from("127.0.0.1", 5070);
  EXPECT_TRUE(m_udp->handleDatagram(from, reinterpret_cast<const char*>(bytes.data()), int(bytes.size())));
  ASSERT_EQ(m_collector->messages.size(), 1u);
  EXPECT_EQ(std::string(m_collector->messages[0]->getCallID().c_str()), "u2");
  EXPECT_EQ(std::string(m_collector->messages[0]->getWireBody().c_str()), "hi");
  // One that does not decompress is dropped; with the setting off again
  // compressed datagrams are not looked at.
  EXPECT_FALSE(m_udp->handleDatagram(from, "\xf8\x00\x01\x02\x03\x04", 6));
  SAL::ConfigurationStore::setInt("Sip.SigComp", 0);
  EXPECT_FALSE(m_udp->handleDatagram(from, reinterpret_cast<const char*>(bytes.data()), int(bytes.size())));
  EXPECT_EQ(m_collector->messages.size(), 1u);
}

TEST_F(UdpTransport, SendWithoutUsableDestinationIsReportedAsSent) {
  MessagePtr m = MessagePtr::createRequest(6, SipUri("sip:bob@example.com"));
  EXPECT_TRUE(m_udp->sendMessage(m));
}

TEST_F(UdpTransport, ConnectToTheSameProxyTwiceConnectsOnce) {
  SAL::SmartPtr<ConnectListener> listener;
  listener.attach(new ConnectListener);
  m_udp->setListener(listener.get());
  m_udp->connectToProxy(SAL::Host("127.0.0.1", 5099));
  m_udp->connectToProxy(SAL::Host("127.0.0.1", 5099));
  EXPECT_EQ(listener->connected, 1);
  EXPECT_TRUE(m_udp->isConnected());
  const SAL::Host local = m_udp->getLocal(SAL::Host("127.0.0.1", 5099));
  EXPECT_EQ(local.getPort(), m_udp->getLocalPort());
  m_udp->disconnectAll();  // only logs for UDP
  EXPECT_TRUE(m_udp->isConnected());
}

// Holds the first message's handling until told to go on, then keeps the
// socket thread another 300 ms: the next datagram waits in the socket.
class Holding : public SIPTransportHandler {
 public:
  bool onMessage(MessagePtr& message, SIPTransport*) override {
    std::unique_lock<std::mutex> lock(m_lock);
    m_messages.push_back(message);
    m_changed.notify_all();
    if (m_messages.size() == 1) {
      m_changed.wait(lock, [&] { return m_release; });
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return true;
  }
  void letGo() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_release = true;
    m_changed.notify_all();
  }
  bool waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_messages.size() >= count; });
  }
  MessagePtr at(size_t i) {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_messages[i];
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<MessagePtr> m_messages;
  bool m_release = false;
};

// The kernel turns its receive stamps on for the whole system some time
// after the first socket asks for them (deferred work); until then a
// datagram is stamped when it is read. Holds a stamping socket open and
// waits until a datagram read 30 ms after it was sent carries its send time.
class ArrivalStampsOn {
 public:
  ArrivalStampsOn() {
    m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    ::setsockopt(m_fd, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof self;
    ::bind(m_fd, reinterpret_cast<sockaddr*>(&self), sizeof self);
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&self), &length);
    for (int attempt = 0; attempt < 100 && !m_on; ++attempt) {
      ::sendto(m_fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&self), sizeof self);
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      char byte;
      iovec iov{&byte, 1};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timeval))];
      msghdr hdr{};
      hdr.msg_iov = &iov;
      hdr.msg_iovlen = 1;
      hdr.msg_control = control;
      hdr.msg_controllen = sizeof control;
      if (::recvmsg(m_fd, &hdr, 0) != 1) continue;
      timeval now;
      ::gettimeofday(&now, nullptr);
      for (cmsghdr* c = CMSG_FIRSTHDR(&hdr); c; c = CMSG_NXTHDR(&hdr, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMP) continue;
        timeval stamp;
        std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
        const int64_t ageUs = (int64_t(now.tv_sec) - stamp.tv_sec) * 1000000 + (now.tv_usec - stamp.tv_usec);
        m_on = ageUs >= 20000;
      }
    }
  }
  ~ArrivalStampsOn() { ::close(m_fd); }
  bool on() const { return m_on; }

 private:
  int m_fd = -1;
  bool m_on = false;
};

// A received message's time is when it reached the system, on the stack's
// own clock, not when the socket thread came to read it.
TEST_F(UdpTransport, ReceivedMessageTimeIsItsArrival) {
  const ArrivalStampsOn stamps;
  ASSERT_TRUE(stamps.on());
  SAL::SmartPtr<Holding> holding;
  holding.attach(new Holding);
  m_udp->removeHandler(m_collector.get());
  m_udp->addHandler(holding.get());
  SAL::SmartPtr<SAL::UDPSocket> sender;
  ASSERT_TRUE(SAL::UDPSocket::createInstance(sender, SAL::Host::IPv4, true));
  const SAL::Host to("127.0.0.1", m_udp->getLocalPort());
  auto request = [](int n) {
    return "OPTIONS sip:a@x SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK-t" + std::to_string(n) +
           "\r\nFrom: <sip:b@x>;tag=1\r\nTo: <sip:a@x>\r\nCall-ID: t" + std::to_string(n) +
           "\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
  };
  const std::string first = request(1), second = request(2);
  ASSERT_TRUE(sender->sendTo(to, first.data(), int(first.size())));
  ASSERT_TRUE(holding->waitFor(1));
  ASSERT_TRUE(sender->sendTo(to, second.data(), int(second.size())));
  // Loopback delivers at once: the second datagram is in the socket now.
  const int64_t sent = SAL::Time::currentTimeMs();
  holding->letGo();
  ASSERT_TRUE(holding->waitFor(2));
  EXPECT_LE(holding->at(1)->getCreationTime(), sent + 20);
  // Each time is a system arrival moved onto the stack's clock, both read in
  // whole milliseconds: two arrivals within a millisecond may come out one
  // apart either way.
  EXPECT_GE(holding->at(1)->getCreationTime() + 1, holding->at(0)->getCreationTime());
  m_udp->removeHandler(holding.get());
  sender->close();
}

}  // namespace
