// The UDP media transport's listener-thread mode: packets reach the
// listener, a datagram that does not parse does not end the thread, and
// close returns only after the thread has ended.
#include "SIP/Codecs/UDPTransport.h"

#include <gtest/gtest.h>

#include <atomic>

#include "SIP/Codecs/RTPPacket.h"
#include "support/ExternalProgram.h"

using SIP::RTPPacket;

namespace {

class Listener : public SIP::UdpPacketListener<RTPPacket> {
 public:
  void onPacket(RTPPacket& packet, void*) override {
    lastSeq = packet.getSequenceNumber();
    ++count;
  }
  std::atomic<int> count{0};
  std::atomic<int> lastSeq{-1};
};

}  // namespace

TEST(UdpTransport, ListenerThreadMode) {
  SAL::SmartPtr<SIP::UdpTransport<RTPPacket>> t;
  t.attach(new SIP::UdpTransport<RTPPacket>(SAL::Host::IPv4, SIP::UDPTransportThreaded, 0));
  ASSERT_TRUE(t->init(5, true, false, 0));
  EXPECT_EQ(t->getLocal().getPort() % 2, 0);
  SAL::SmartPtr<Listener> listener;
  listener.attach(new Listener);
  t->setPacketListener(listener.get());
  SAL::SmartPtr<SAL::UDPSocket> s;
  s.attach(new SAL::UDPSocket(SAL::Host::IPv4, true));
  const SAL::Host to("127.0.0.1", t->getLocal().getPort());
  ASSERT_TRUE(s->sendTo(to, "not rtp", 7));
  RTPPacket p;
  p.setPayload("abc", 3);
  p.setSequenceNumber(42);
  aString bytes;
  p.serialize(bytes);
  ASSERT_TRUE(s->sendTo(to, bytes.c_str(), bytes.getLength()));
  ASSERT_TRUE(testsupport::waitUntil([&] { return listener->count.load() == 1; }, 5000));
  EXPECT_EQ(listener->lastSeq.load(), 42);
  EXPECT_EQ(t->getStatistics().datagramsReceived, 1u);
  t->close();
  EXPECT_FALSE(t->isOpen());
  EXPECT_EQ(t->getLocal().getPort(), 0);
  t->close();
  // Bound again after closing.
  ASSERT_TRUE(t->init(5, false, false, 0));
  t->close();
  s->close();
}
