// The RTP/RTCP transport: sequence validation, loss, jitter, report blocks,
// round-trip time, SRTP on both paths, pacing and the media sockets.
#include "SIP/Codecs/RtpRtcpTransport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "SIP/Codecs/RTPPacker.h"
#include "SIP/Types/SDPMediaDescription.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "support/ExternalProgram.h"
#include "support/LogCapture.h"

using SIP::RTCPPacket;
using SIP::RTPPacket;
using SIP::RtpRtcpTransport;

namespace {

std::atomic<int64_t> g_now{1000000};
int64_t testClock() { return g_now.load(); }

RTPPacket packet(uint32_t ssrc, uint16_t seq, uint32_t ts, int size = 10) {
  RTPPacket p;
  std::string payload(size_t(size), 'x');
  p.setPayload(payload.data(), size);
  p.setSsrc(ssrc);
  p.setSequenceNumber(seq);
  p.setTimestamp(ts);
  return p;
}

class Collector : public SIP::RtpPacketHandler, public SIP::RtcpPacketHandler, public SIP::RtcpReportHandler {
 public:
  void onRtpPacket(RTPPacket& p) override {
    std::lock_guard<std::mutex> l(lock);
    rtp.push_back(p);
  }
  void onRtcpPacket(RTCPPacket& p) override {
    std::lock_guard<std::mutex> l(lock);
    rtcp.push_back(p);
  }
  void onReportBlock(uint32_t ssrc, uint32_t rtt, int32_t jitterMs, float fraction, uint32_t octets) override {
    std::lock_guard<std::mutex> l(lock);
    reports.push_back({ssrc, rtt, jitterMs, fraction, octets});
  }
  size_t rtpCount() {
    std::lock_guard<std::mutex> l(lock);
    return rtp.size();
  }
  size_t rtcpCount() {
    std::lock_guard<std::mutex> l(lock);
    return rtcp.size();
  }
  struct Report {
    uint32_t ssrc, rtt;
    int32_t jitterMs;
    float fraction;
    uint32_t octets;
  };
  std::mutex lock;
  std::vector<RTPPacket> rtp;
  std::vector<RTCPPacket> rtcp;
  std::vector<Report> reports;
};

SAL::SmartPtr<RtpRtcpTransport> makeTransport(uint32_t flags = RtpRtcpTransport::TMode_SharedSQM) {
  SAL::SmartPtr<RtpRtcpTransport> t;
  RtpRtcpTransport::create(t, SAL::Host::IPv4, flags, 0);
  t->setClock(&testClock);
  return t;
}

}  // namespace

TEST(RtpRtcpTransport, ProbationAndClearingOtherSources) {
  auto t = makeTransport();
  SAL::SmartPtr<Collector> c;
  c.attach(new Collector);
  t->setRtpHandler(c.get());
  testsupport::LogCapture log("sip.transport.rtp_rtcp");
  // An older source is receiving.
  for (uint16_t s = 0; s < 3; ++s) {
    RTPPacket p = packet(0xAAAA, s, s * 160u);
    t->onRtpPacket(p);
  }
  uint32_t ssrc = 0;
  EXPECT_EQ(t->findRemoteSource(ssrc), 0);
  EXPECT_EQ(ssrc, 0xAAAAu);
  RTPPacket a = packet(0xBBBB, 100, 0), b = packet(0xBBBB, 101, 160), cpkt = packet(0xBBBB, 102, 320);
  t->onRtpPacket(a);
  t->onRtpPacket(b);
  EXPECT_EQ(c->rtpCount(), 5u);  // probation packets are delivered too
  EXPECT_FALSE(log.contains("Removing source with SSRC=0000AAAA"));
  t->onRtpPacket(cpkt);
  EXPECT_TRUE(log.contains("Removing source with SSRC=0000AAAA"));
  EXPECT_EQ(t->findRemoteSource(ssrc), 0);
  EXPECT_EQ(ssrc, 0xBBBBu);
  t->stop();
}

TEST(RtpRtcpTransport, SequenceRulesAndReportBlock) {
  auto t = makeTransport();
  uint16_t seq = 65530;
  uint32_t ts = 0;
  auto feed = [&](uint16_t s) {
    RTPPacket p = packet(0x1234, s, ts);
    t->onRtpPacket(p);
  };
  for (int i = 0; i < 10; ++i) feed(seq++);  // wraps past 65535
  SIP::RtpSourceStats st;
  ASSERT_TRUE(t->getSourceStats(0x1234, st));
  EXPECT_EQ(st.cycles, 65536u);
  EXPECT_EQ(st.maxSeq, 3);
  // 1 .. 99 behind: nothing; exactly 100 behind: a jump (badSeq).
  feed(uint16_t(3 - 50));
  ASSERT_TRUE(t->getSourceStats(0x1234, st));
  EXPECT_EQ(st.maxSeq, 3);
  EXPECT_EQ(st.badSeq, 65537u);
  feed(uint16_t(3 - 100));
  ASSERT_TRUE(t->getSourceStats(0x1234, st));
  EXPECT_EQ(st.badSeq, uint32_t(uint16_t(3 - 100 + 1)));
  // Skip 2 packets, then report: expected 13 (65530..4+2), received 12 -> lost.
  feed(6);
  RTCPPacket::ReportBlock block;
  ASSERT_TRUE(t->fillReportBlock(0x1234, block));
  EXPECT_EQ(block.extendedHighestSeq, 65536u + 6);
  const uint32_t expected = 65536u + 6 - 65530 + 1;
  EXPECT_EQ(block.cumulativeLost(), int32_t(expected) - 13);
  EXPECT_EQ(block.lsr, 0u);
  // A lone jump of 3000 only records badSeq; the next consecutive number
  // re-creates the record, back in probation.
  feed(5000);
  ASSERT_TRUE(t->getSourceStats(0x1234, st));
  EXPECT_EQ(st.badSeq, 5001u);
  EXPECT_EQ(st.probation, 0);
  feed(5001);
  ASSERT_TRUE(t->getSourceStats(0x1234, st));
  EXPECT_EQ(st.probation, 2);
  EXPECT_EQ(st.baseSeq, 5001u);
  t->stop();
}

// A stream whose first numbers wrap past 65535 while it is still in
// probation: the wrap counts as a cycle like any later one, so the report
// sees the packets in order and nothing lost.
TEST(RtpRtcpTransport, SequenceWrapDuringProbation) {
  struct Case {
    uint16_t first;
    int count;
  };
  for (const Case& c : {Case{65534, 6}, Case{65535, 6}, Case{65533, 6}}) {
    SCOPED_TRACE(c.first);
    auto t = makeTransport();
    uint16_t seq = c.first;
    for (int i = 0; i < c.count; ++i) {
      RTPPacket p = packet(0x4321, seq++, uint32_t(i) * 160);
      t->onRtpPacket(p);
    }
    RTCPPacket::ReportBlock block;
    ASSERT_TRUE(t->fillReportBlock(0x4321, block));
    EXPECT_EQ(block.extendedHighestSeq, uint32_t(c.first) + uint32_t(c.count) - 1);
    EXPECT_EQ(block.cumulativeLost(), 0);
    EXPECT_EQ(block.fractionLost(), 0);
    t->stop();
  }
}

// A stream whose first packets arrive out of order while it is still in
// probation: the numbering starts again at the packet that broke the run,
// so the report never counts from a first number above the highest one.
TEST(RtpRtcpTransport, ReorderingDuringProbation) {
  struct Case {
    std::vector<uint16_t> seqs;
    uint32_t extendedHighest;
    int32_t lost;
  };
  const Case cases[] = {
      {{1005, 1000, 1001}, 1001, 0},
      {{1005, 1000, 1001, 1002, 1003, 1004}, 1004, 0},
      {{1000, 500, 501}, 501, 0},
      {{1000, 500, 501, 503}, 503, 1},
      // Back over a wrap counted during probation.
      {{65535, 0, 65534, 65535, 0, 1}, 65537, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.seqs));
    auto t = makeTransport();
    uint32_t ts = 0;
    for (uint16_t seq : c.seqs) {
      RTPPacket p = packet(0x5678, seq, ts += 160);
      t->onRtpPacket(p);
    }
    RTCPPacket::ReportBlock block;
    ASSERT_TRUE(t->fillReportBlock(0x5678, block));
    EXPECT_EQ(block.extendedHighestSeq, c.extendedHighest);
    EXPECT_EQ(block.cumulativeLost(), c.lost);
    EXPECT_LT(block.fractionLost(), 128);
    t->stop();
  }
}

// Packets under ever new SSRCs (a flood from anyone who knows the port)
// keep only a bounded number of records in probation; the validated source
// and the local sender keep theirs.
TEST(RtpRtcpTransport, SourcesInProbationAreBounded) {
  auto t = makeTransport();
  for (uint16_t s = 0; s < 3; ++s) {
    RTPPacket p = packet(0x1111, s, s * 160u);
    t->onRtpPacket(p);
  }
  RTPPacket mine = packet(0x2222, 1, 0, 100);
  t->sendPacket(mine, 0);  // no remote: counted, not sent
  const uint32_t flood = 10000;
  for (uint32_t i = 0; i < flood; ++i) {
    g_now += 1;
    RTPPacket p = packet(0x100000 + i, uint16_t(i * 7), i);
    t->onRtpPacket(p);
  }
  SIP::RtpSourceStats st;
  uint32_t kept = 0;
  for (uint32_t i = 0; i < flood; ++i) kept += t->getSourceStats(0x100000 + i, st) ? 1 : 0;
  EXPECT_LE(kept, 64u);
  EXPECT_TRUE(t->getSourceStats(0x100000 + flood - 1, st));
  ASSERT_TRUE(t->getSourceStats(0x1111, st));
  EXPECT_EQ(st.packetsReceived, 3u);
  ASSERT_TRUE(t->getSourceStats(0x2222, st));
  EXPECT_EQ(st.packetsSent, 1u);
  uint32_t remote = 0;
  EXPECT_EQ(t->findRemoteSource(remote), 0);
  EXPECT_EQ(remote, 0x1111u);
  t->stop();
}

// Every other packet 20 ms late at 8 kHz: the reported jitter is in
// timestamp units and of RFC size (about 160), not a sixteenth of it.
TEST(RtpRtcpTransport, JitterOfAlternatingLatePackets) {
  auto t = makeTransport();
  t->setClockRate(8000);
  const int64_t start = g_now.load();
  for (int i = 0; i < 200; ++i) {
    g_now = start + 20 * i + ((i % 2) ? 20 : 0);
    RTPPacket p = packet(0x77, uint16_t(i), uint32_t(i) * 160);
    t->onRtpPacket(p);
  }
  RTCPPacket::ReportBlock block;
  ASSERT_TRUE(t->fillReportBlock(0x77, block));
  EXPECT_GE(block.jitter, 150u);
  EXPECT_LE(block.jitter, 170u);
  int32_t ms = 0;
  ASSERT_TRUE(t->getJitterMs(0x77, ms));
  EXPECT_GE(ms, 18);
  EXPECT_LE(ms, 21);
  // Without a clock rate no jitter is computed.
  t->setClockRate(0);
  RTPPacket p = packet(0x78, 1, 0);
  t->onRtpPacket(p);
  ASSERT_TRUE(t->getJitterMs(0x78, ms));
  EXPECT_EQ(ms, -1);
  t->stop();
}

TEST(RtpRtcpTransport, LossFractionAndRoundTrip) {
  auto t = makeTransport();
  for (uint16_t s = 0; s < 100; ++s) {
    if (s % 4 == 3) continue;  // a quarter lost
    RTPPacket p = packet(0x99, s, s * 160u);
    t->onRtpPacket(p);
  }
  RTCPPacket::ReportBlock block;
  ASSERT_TRUE(t->fillReportBlock(0x99, block));
  EXPECT_EQ(block.fractionLost(), (24 * 256) / 99);
  EXPECT_EQ(block.cumulativeLost(), 24);
  // No new packets: the next interval has nothing lost.
  ASSERT_TRUE(t->fillReportBlock(0x99, block));
  EXPECT_EQ(block.fractionLost(), 0);

  // An RR about our own SSRC: RTT from LSR and DLSR.
  SAL::SmartPtr<Collector> c;
  c.attach(new Collector);
  t->setReportHandler(c.get());
  t->setRtcpHandler(c.get());
  RTPPacket mine = packet(0x5555, 1, 0, 100);
  t->sendPacket(mine, 0);  // no remote: counted, not sent
  EXPECT_EQ(t->getOctetsSent(0x5555), 100u);
  const int64_t nowMs = g_now.load();
  const uint64_t seconds = uint64_t(nowMs / 1000) + 2208988800ull;
  const uint32_t middleNow = uint32_t(((seconds & 0xFFFF) << 16) | (uint64_t(nowMs % 1000) * 65536 / 1000));
  RTCPPacket::ReportBlock rb;
  rb.ssrc = 0x5555;
  rb.lsr = middleNow - 65536;  // sent 1 s ago
  rb.dlsr = 32768;             // held 0.5 s by the peer
  RTCPPacket rr;
  rr.setReportBlocks(0x99, {rb});
  t->onRtcpPacket(rr);
  ASSERT_EQ(c->reports.size(), 1u);
  EXPECT_NEAR(double(c->reports[0].rtt), 500.0, 2.0);
  EXPECT_EQ(c->reports[0].octets, 100u);
  EXPECT_EQ(c->rtcpCount(), 1u);
  // LSR 0: 1 ms; a negative estimate: 1 ms.
  RTCPPacket::ReportBlock zero;
  EXPECT_EQ(t->calculateRoundTripTimeInMS(zero), 1u);
  rb.lsr = middleNow + 65536;
  EXPECT_EQ(t->calculateRoundTripTimeInMS(rb), 1u);
  t->stop();
}

// The middle 32 bits of the NTP time wrap every 65536 s: an LSR taken
// before the wrap and a report arriving after it still give the round trip.
TEST(RtpRtcpTransport, RoundTripAcrossNtpWrap) {
  const int64_t saved = g_now.load();
  // Unix milliseconds at which the NTP seconds' low 16 bits are 0, plus 0.25 s.
  const int64_t wrapSeconds = int64_t(((2208988800ull + 65536 * 30000) & ~uint64_t(0xFFFF)) - 2208988800ull);
  g_now = wrapSeconds * 1000 + 250;
  auto t = makeTransport();
  const uint32_t middleNow = uint32_t(250 * 65536 / 1000);
  struct Case {
    uint32_t lsrBefore;  // LSR this long before now, in 1/65536 s
    uint32_t dlsr;
    double rttMs;
  };
  for (const Case& c : {Case{2 * 65536, 65536, 1000.0}, Case{65536, 32768, 500.0}, Case{8192, 0, 125.0}}) {
    SCOPED_TRACE(c.rttMs);
    RTCPPacket::ReportBlock rb;
    rb.ssrc = 0x77;
    rb.lsr = middleNow - c.lsrBefore;
    rb.dlsr = c.dlsr;
    EXPECT_NEAR(double(t->calculateRoundTripTimeInMS(rb)), c.rttMs, 2.0);
  }
  t->stop();
  g_now = saved;
}

// Two transports on loopback, with and without SRTP, over the dedicated
// queue; RTCP with report blocks in both directions.
TEST(RtpRtcpTransport, LoopbackWithSrtp) {
  for (bool secure : {false, true}) {
    SCOPED_TRACE(secure);
    auto a = makeTransport(RtpRtcpTransport::TMode_DedicatedSQM);
    auto b = makeTransport(RtpRtcpTransport::TMode_SharedSQM);
    if (secure) {
      SAL::SmartPtr<SIP::SrtpContext> ca, cb2;
      SIP::SrtpContext::create(ca, SIP::SrtpContext::AUTH_HMAC_SHA1_80, 1);
      SIP::SrtpContext::create(cb2, SIP::SrtpContext::AUTH_HMAC_SHA1_80, 1);
      cb2->setRemoteMasterKey(ca->getLocalMasterKey(), ca->getLocalMasterSalt());
      ca->setRemoteMasterKey(cb2->getLocalMasterKey(), cb2->getLocalMasterSalt());
      a->setSrtpContext(ca.get());
      b->setSrtpContext(cb2.get());
    }
    ASSERT_TRUE(a->init(0));
    ASSERT_TRUE(b->init(0));
    EXPECT_EQ(a->getRtpLocalAddress().getPort() % 2, 0);
    EXPECT_EQ(a->getRtcpLocalAddress().getPort(), a->getRtpLocalAddress().getPort() + 1);
    a->setRemoteAddress(SAL::Host("127.0.0.1", b->getRtpLocalAddress().getPort()));
    b->setRemoteAddress(SAL::Host("127.0.0.1", a->getRtpLocalAddress().getPort()));
    SAL::SmartPtr<Collector> cb;
    cb.attach(new Collector);
    b->setRtpHandler(cb.get());
    b->setRtcpHandler(cb.get());
    for (uint16_t s = 0; s < 5; ++s) {
      RTPPacket p = packet(0xA1, s, s * 160u, 160);
      ASSERT_TRUE(a->sendRTP(p));
    }
    ASSERT_TRUE(testsupport::waitUntil([&] { return cb->rtpCount() == 5; }, 5000));
    {
      std::lock_guard<std::mutex> l(cb->lock);
      EXPECT_EQ(cb->rtp[4].getPayload().getLength(), 160);
      EXPECT_EQ(cb->rtp[4].getPayload().c_str()[0], 'x');
      EXPECT_EQ(cb->rtp[4].getSequenceNumber(), 4);
    }
    RTCPPacket sr;
    sr.setSenderReport(0xA1, RTCPPacket::SenderInfo{0xE1001234, 0x56780000, 800, 5, 800});
    ASSERT_TRUE(a->sendRTCP(sr));
    ASSERT_TRUE(testsupport::waitUntil([&] { return cb->rtcpCount() == 1; }, 5000));
    {
      std::lock_guard<std::mutex> l(cb->lock);
      EXPECT_TRUE(cb->rtcp[0].isSR());
    }
    SIP::RtpSourceStats st;
    ASSERT_TRUE(a->getSourceStats(0xA1, st));
    EXPECT_EQ(st.packetsSent, 5u);
    EXPECT_EQ(st.rtcpPacketsSent, 1u);
    EXPECT_NE(st.lastSrSentMs, 0u);
    ASSERT_TRUE(b->getSourceStats(0xA1, st));
    EXPECT_NE(st.lsr, 0u);
    a->stop();
    a->stop();
    b->stop();
  }
}

// Our own SSRC coming back from another address (a network element looping
// our media, or a sender using our SSRC; RFC 3550 section 8.2) is not a
// remote source: the remote source the reports and feedback are about stays
// the real one with its counts, and our sender counts stay ours.
TEST(RtpRtcpTransport, OwnSsrcComingBackIsNoRemoteSource) {
  constexpr uint32_t kOwn = 0x0A0B0C0D, kRemote = 0x51525354;
  auto ours = makeTransport(RtpRtcpTransport::TMode_SharedSQM);
  auto remote = makeTransport(RtpRtcpTransport::TMode_SharedSQM);
  auto loop = makeTransport(RtpRtcpTransport::TMode_SharedSQM);
  ASSERT_TRUE(ours->init(0));
  ASSERT_TRUE(remote->init(0));
  ASSERT_TRUE(loop->init(0));
  const SAL::Host toUs("127.0.0.1", ours->getRtpLocalAddress().getPort());
  ours->setRemoteAddress(SAL::Host("127.0.0.1", remote->getRtpLocalAddress().getPort()));
  remote->setRemoteAddress(toUs);
  loop->setRemoteAddress(toUs);
  SAL::SmartPtr<Collector> c;
  c.attach(new Collector);
  ours->setRtpHandler(c.get());
  const auto lastSeenFromRemote = [&](uint16_t seq) {
    return testsupport::waitUntil(
        [&] {
          std::lock_guard<std::mutex> l(c->lock);
          for (const RTPPacket& p : c->rtp)
            if (p.getSsrc() == kRemote && p.getSequenceNumber() == seq) return true;
          return false;
        },
        10000);
  };

  for (uint16_t s = 0; s < 5; ++s) {
    RTPPacket p = packet(kOwn, s, s * 160u);
    ASSERT_TRUE(ours->sendRTP(p));
  }
  for (uint16_t s = 0; s < 3; ++s) {
    RTPPacket p = packet(kRemote, s, s * 160u);
    ASSERT_TRUE(remote->sendRTP(p));
  }
  ASSERT_TRUE(lastSeenFromRemote(2));
  uint32_t ssrc = 0;
  ASSERT_EQ(0, ours->findRemoteSource(ssrc));
  ASSERT_EQ(kRemote, ssrc);

  // Three of our packets in order come back from the loop, then the remote
  // source goes on.
  for (uint16_t s = 0; s < 3; ++s) {
    RTPPacket p = packet(kOwn, s, s * 160u);
    ASSERT_TRUE(loop->sendRTP(p));
  }
  RTPPacket next = packet(kRemote, 3, 480);
  ASSERT_TRUE(remote->sendRTP(next));
  ASSERT_TRUE(lastSeenFromRemote(3));
  EXPECT_EQ(0, ours->findRemoteSource(ssrc));
  EXPECT_EQ(kRemote, ssrc);
  for (uint16_t s = 4; s < 6; ++s) {
    RTPPacket p = packet(kRemote, s, s * 160u);
    ASSERT_TRUE(remote->sendRTP(p));
  }
  ASSERT_TRUE(lastSeenFromRemote(5));
  EXPECT_EQ(0, ours->findRemoteSource(ssrc));
  EXPECT_EQ(kRemote, ssrc);
  SIP::RtpSourceStats st;
  ASSERT_TRUE(ours->getSourceStats(kRemote, st));
  EXPECT_EQ(6u, st.packetsReceived);
  EXPECT_EQ(0u, st.baseSeq);
  RTCPPacket::ReportBlock block;
  ASSERT_TRUE(ours->fillReportBlock(kRemote, block));
  EXPECT_EQ(5u, block.extendedHighestSeq);
  EXPECT_EQ(0, block.cumulativeLost());
  // The counts of our sender reports.
  EXPECT_EQ(5u, ours->getPacketsSent(kOwn));
  EXPECT_EQ(50u, ours->getOctetsSent(kOwn));
  ours->stop();
  remote->stop();
  loop->stop();
}

TEST(RtpRtcpTransport, TakenPortFailsAndPortRules) {
  auto a = makeTransport();
  ASSERT_TRUE(a->init(0));
  auto b = makeTransport();
  // The same port again: media ports are never shared.
  EXPECT_FALSE(b->init(a->getRtpLocalAddress().getPort()));
  a->stop();
  b->stop();
  SAL::SmartPtr<SIP::UdpTransport<RTPPacket>> u;
  u.attach(new SIP::UdpTransport<RTPPacket>(SAL::Host::IPv4, SIP::UDPTransportNone, 0));
  testsupport::LogCapture log("sip.transport.udp");
  EXPECT_FALSE(u->init(0, true, false, 0));
  EXPECT_TRUE(log.contains("(retries=0, even=1, odd=0, port=0) failed"));
  ASSERT_TRUE(u->init(5, false, true, 0));
  EXPECT_EQ(u->getLocal().getPort() % 2, 1);
  EXPECT_GE(u->getLocal().getPort(), 1024);
  EXPECT_LE(u->getLocal().getPort(), 65487);
  u->close();
  u->close();
}

// A datagram of more than 4096 bytes is handled as its first 4096.
TEST(RtpRtcpTransport, LongDatagramIsCut) {
  auto b = makeTransport(RtpRtcpTransport::TMode_DedicatedSQM);
  ASSERT_TRUE(b->init(0));
  SAL::SmartPtr<Collector> c;
  c.attach(new Collector);
  b->setRtpHandler(c.get());
  SAL::SmartPtr<SAL::UDPSocket> s;
  s.attach(new SAL::UDPSocket(SAL::Host::IPv4, true));
  RTPPacket big = packet(0x42, 1, 0, 5000);
  aString bytes;
  big.serialize(bytes);
  ASSERT_TRUE(s->sendTo(SAL::Host("127.0.0.1", b->getRtpLocalAddress().getPort()), bytes.c_str(), bytes.getLength()));
  ASSERT_TRUE(testsupport::waitUntil([&] { return c->rtpCount() == 1; }, 5000));
  {
    std::lock_guard<std::mutex> l(c->lock);
    EXPECT_EQ(c->rtp[0].getPayload().getLength(), 4096 - 12);
  }
  s->close();
  b->stop();
}

// A paced sender at 8 kHz and a plain receiver collecting what it gets.
struct PacedPair {
  void open() {
    SAL::ConfigurationStore::setInt("RTP.ControlRate", 1);
    RtpRtcpTransport::create(a, SAL::Host::IPv4, RtpRtcpTransport::TMode_SharedSQM | RtpRtcpTransport::TMode_MayPace, 0);
    SAL::ConfigurationStore::setInt("RTP.ControlRate", 0);
    ASSERT_TRUE(a);
    ASSERT_TRUE(a->isRateControlled());
    b = makeTransport(RtpRtcpTransport::TMode_SharedSQM);
    ASSERT_TRUE(a->init(0));
    ASSERT_TRUE(b->init(0));
    a->setRemoteAddress(SAL::Host("127.0.0.1", b->getRtpLocalAddress().getPort()));
    a->setPacingClockRate(8000);
    received.attach(new Collector);
    b->setRtpHandler(received.get());
  }
  SAL::SmartPtr<RtpRtcpTransport> a, b;
  SAL::SmartPtr<Collector> received;
};

// The paced sender: timestamps 8000 apart at 8 kHz leave about 1 s apart.
TEST(RtpRtcpTransport, PacedSending) {
  PacedPair pair;
  ASSERT_NO_FATAL_FAILURE(pair.open());
  SAL::SmartPtr<RtpRtcpTransport>& a = pair.a;
  SAL::SmartPtr<RtpRtcpTransport>& b = pair.b;
  SAL::SmartPtr<Collector>& c = pair.received;
  const auto start = std::chrono::steady_clock::now();
  for (uint16_t s = 0; s < 2; ++s) {
    RTPPacket p = packet(0xB1, s, s * 8000u);
    a->sendRTP(p);
  }
  ASSERT_TRUE(testsupport::waitUntil([&] { return c->rtpCount() == 2; }, 5000));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(ms, 900);
  EXPECT_LE(ms, 2500);
  a->stop();
  b->stop();
}

// The paced sender follows RTP timestamps across the wrap of their 32-bit
// field: ten packets 100 ms apart in RTP time (800 at 8 kHz) take about
// 900 ms wherever the first timestamp lies, and a packet stamped a little
// before the first one (also across the wrap) goes out at once.
TEST(RtpRtcpTransport, PacedSendingAcrossTimestampWrap) {
  struct Case {
    const char* name;
    uint32_t first;
    std::vector<int32_t> steps;  // from the first timestamp
    int minMs;                   // the pace, measured loosely
  };
  std::vector<int32_t> tenSteps;
  for (int32_t i = 0; i < 10; ++i) tenSteps.push_back(i * 800);
  const Case cases[] = {
      {"far from the wrap", 0x10000000u, tenSteps, 800},
      {"wraps after the first packet", 0xFFFFFFFFu - 100u, tenSteps, 800},
      {"wraps after the fourth packet", 0xFFFFFFFFu - 3u * 800u, tenSteps, 800},
      {"wraps after the sixth packet", 0xFFFFFFFFu - 5u * 800u - 400u, tenSteps, 800},
      {"a packet before the first, across the wrap", 100u, {0, -160}, 0},
      {"a packet before the first", 0x80000000u, {0, -160}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PacedPair pair;
    ASSERT_NO_FATAL_FAILURE(pair.open());
    SAL::SmartPtr<RtpRtcpTransport>& a = pair.a;
    SAL::SmartPtr<RtpRtcpTransport>& b = pair.b;
    SAL::SmartPtr<Collector>& col = pair.received;
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < c.steps.size(); ++i) {
      RTPPacket p = packet(0xB2, uint16_t(i), c.first + uint32_t(c.steps[i]));
      ASSERT_TRUE(a->sendRTP(p));
    }
    EXPECT_TRUE(testsupport::waitUntil([&] { return col->rtpCount() == c.steps.size(); }, 5000))
        << col->rtpCount() << " of " << c.steps.size() << " arrived";
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(ms, c.minMs);
    a->stop();
    b->stop();
  }
}

// The own-thread mode: "RTP Receiver" waits on both sockets, STUN is
// answered on the media port, and stop ends the thread.
TEST(RtpRtcpTransport, ReceiverThreadMode) {
  auto b = makeTransport(RtpRtcpTransport::TMode_Thread | RtpRtcpTransport::TMode_Stun);
  ASSERT_TRUE(b->init(0));
  SAL::SmartPtr<Collector> c;
  c.attach(new Collector);
  b->setRtpHandler(c.get());
  b->setRtcpHandler(c.get());
  auto a = makeTransport(RtpRtcpTransport::TMode_SharedSQM);
  ASSERT_TRUE(a->init(0));
  a->setRemoteAddress(SAL::Host("127.0.0.1", b->getRtpLocalAddress().getPort()));
  for (uint16_t s = 0; s < 3; ++s) {
    RTPPacket p = packet(0xC1, s, s * 160u);
    ASSERT_TRUE(a->sendRTP(p));
  }
  RTCPPacket rr;
  rr.setSsrc(0xC1);
  ASSERT_TRUE(a->sendRTCP(rr));
  ASSERT_TRUE(testsupport::waitUntil([&] { return c->rtpCount() == 3 && c->rtcpCount() == 1; }, 5000));
  // A Binding Request to the RTP port is answered from the receiver thread.
  SAL::SmartPtr<SAL::UDPSocket> s;
  s.attach(new SAL::UDPSocket(SAL::Host::IPv4, true));
  SAL::Host local("127.0.0.1", 0);
  ASSERT_TRUE(s->bind(local));
  const char request[20] = {0, 1, 0, 0, 0x21, 0x12, char(0xA4), 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  ASSERT_TRUE(s->sendTo(SAL::Host("127.0.0.1", b->getRtpLocalAddress().getPort()), request, 20));
  char answer[256];
  SAL::Host from;
  int n = 0;
  ASSERT_TRUE(testsupport::waitUntil([&] { return (n = s->receiveDatagram(from, answer, sizeof answer)) > 0; }, 5000));
  EXPECT_EQ(answer[0], 0x01);
  EXPECT_EQ(answer[1], 0x01);
  EXPECT_EQ(c->rtpCount(), 3u);
  s->close();
  b->stop();
  a->stop();
}

// The keep-alive sends a payload-type-20 packet when the stream is silent,
// and nothing for a description that only receives.
TEST(RtpRtcpTransport, KeepAliveWhenSilent) {
  auto a = makeTransport(RtpRtcpTransport::TMode_SharedSQM);
  auto b = makeTransport(RtpRtcpTransport::TMode_SharedSQM);
  ASSERT_TRUE(a->init(0));
  ASSERT_TRUE(b->init(0));
  a->setRemoteAddress(SAL::Host("127.0.0.1", b->getRtpLocalAddress().getPort()));
  SAL::SmartPtr<Collector> c;
  c.attach(new Collector);
  b->setRtpHandler(c.get());
  SAL::SmartPtr<SIP::RTPRawPacker> packer;
  packer.attach(new SIP::RTPRawPacker("PCMU/8000", 20));
  packer->setSender(a.get());
  packer->setSSRC(0xD1);
  SAL::SmartPtr<SAL::TimerManager> tm;
  tm.attach(new SAL::TimerManager());
  SIP::SDPMediaDescription recvOnly;
  recvOnly.addAttribute("recvonly");
  SAL::SmartPtr<SIP::RTPRTCPKeepalive> quiet;
  SIP::RTPRTCPKeepalive::create(quiet, tm.get(), packer.get(), a.get(), &recvOnly);
  SAL::SmartPtr<SIP::RTPRTCPKeepalive> keepalive;
  testsupport::LogCapture log("sip.transport.rtp_rtcp.keepalive");
  SIP::RTPRTCPKeepalive::create(keepalive, tm.get(), packer.get(), a.get(), nullptr);
  ASSERT_TRUE(testsupport::waitUntil([&] { return c->rtpCount() == 1; }, 5000));
  {
    std::lock_guard<std::mutex> l(c->lock);
    EXPECT_EQ(c->rtp[0].getPayloadType(), 20);
    EXPECT_EQ(c->rtp[0].getPayload().getLength(), 0);
    EXPECT_EQ(c->rtp[0].getSsrc(), 0xD1u);
  }
  EXPECT_TRUE(log.contains("Sent RTP keepalive"));
  quiet->stop();
  keepalive->stop();
  tm->quit();
  a->stop();
  b->stop();
}

// Under SRTP a packet that cannot be protected (here of another RTP
// version, or an RTCP datagram too short to carry an SSRC) is dropped, not
// sent in the clear (and sendRTCP says so): the first datagram the peer sees
// is the protected packet sent after it.
TEST(RtpRtcpTransport, UnprotectablePacketIsNotSentInClear) {
  auto a = makeTransport(RtpRtcpTransport::TMode_SharedSQM);
  SAL::SmartPtr<SIP::SrtpContext> ctx;
  SIP::SrtpContext::create(ctx, SIP::SrtpContext::AUTH_HMAC_SHA1_80, 1);
  a->setSrtpContext(ctx.get());
  ASSERT_TRUE(a->init(0));
  // The peer's RTP socket and the RTCP one on the next port.
  SAL::SmartPtr<SAL::UDPSocket> rtpPeer, rtcpPeer;
  uint16_t port = 0;
  for (int attempt = 0; attempt < 50 && port == 0; ++attempt) {
    rtpPeer.attach(new SAL::UDPSocket(SAL::Host::IPv4, true));
    rtcpPeer.attach(new SAL::UDPSocket(SAL::Host::IPv4, true));
    SAL::Host local("127.0.0.1", 0);
    ASSERT_TRUE(rtpPeer->bind(local));
    SAL::Host next("127.0.0.1", uint16_t(local.getPort() + 1));
    if (local.getPort() < 65535 && rtcpPeer->bind(next)) {
      port = local.getPort();
    } else {
      rtpPeer->close();
      rtcpPeer->close();
    }
  }
  ASSERT_NE(port, 0);
  a->setRemoteAddress(SAL::Host("127.0.0.1", port));
  auto firstDatagram = [](SAL::UDPSocket* s) {
    char buffer[512];
    SAL::Host from;
    int n = 0;
    testsupport::waitUntil([&] { return (n = s->receiveDatagram(from, buffer, sizeof buffer)) > 0; }, 5000);
    return std::string(buffer, size_t(n > 0 ? n : 0));
  };
  testsupport::LogCapture log("sip.transport.rtp_rtcp");

  RTPPacket plain = packet(0xE1, 7, 0, 10);
  RTPPacket::Header h = plain.getHeader();
  h.byte0 = 0x40;  // version 1
  plain.setHeader(h);
  a->sendRTP(plain);
  RTPPacket marker = packet(0xE1, 8, 160, 10);
  ASSERT_TRUE(a->sendRTP(marker));
  const std::string rtp = firstDatagram(rtpPeer.get());
  EXPECT_EQ(rtp.size(), 12u + 10u + 10u);  // the marker with its tag
  EXPECT_EQ(rtp.find("xxxxxxxxxx"), std::string::npos);

  RTCPPacket tiny;
  tiny.setRaw(aString("\x80\xC9\x00\x00", 4));
  // The packet dropped is reported as not sent.
  EXPECT_FALSE(a->sendRTCP(tiny));
  RTCPPacket rr;
  rr.setSsrc(0xE1);
  ASSERT_TRUE(a->sendRTCP(rr));
  const std::string rtcp = firstDatagram(rtcpPeer.get());
  EXPECT_EQ(rtcp.size(), 8u + 4u + 10u);  // the receiver report, index and tag
  EXPECT_TRUE(log.contains("not sent"));
  rtpPeer->close();
  rtcpPeer->close();
  a->stop();
}

// sendRTCP is true only when the datagram went out: a remote it cannot send
// to (none, or no port) and a send the socket refuses are reported as not
// sent.
TEST(RtpRtcpTransport, SendRtcpSaysWhetherTheDatagramWentOut) {
  SAL::SmartPtr<SAL::UDPSocket> peer;
  peer.attach(new SAL::UDPSocket(SAL::Host::IPv4, true));
  SAL::Host peerAddress("127.0.0.1", 0);
  ASSERT_TRUE(peer->bind(peerAddress));
  struct Case {
    const char* name;
    SAL::Host remote;
    SAL::Host source;  // the packet's own
    bool sent;
  };
  const Case cases[] = {
      {"reachable peer", peerAddress, SAL::Host(), true},
      {"no remote, the packet has a source", SAL::Host(), SAL::Host("127.0.0.1", 5005), false},
      {"remote without a port", SAL::Host("127.0.0.1", 0), SAL::Host(), false},
      // Broadcast without SO_BROADCAST: the kernel refuses the send.
      {"send refused", SAL::Host("255.255.255.255", 5005), SAL::Host(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = makeTransport(RtpRtcpTransport::TMode_SharedSQM);
    ASSERT_TRUE(a->init(0));
    a->setRtcpRemoteAddress(c.remote);
    RTCPPacket rr;
    rr.setSsrc(0xE2);
    rr.source = c.source;
    EXPECT_EQ(a->sendRTCP(rr), c.sent);
    if (c.sent) {
      char buffer[512];
      SAL::Host from;
      int n = 0;
      EXPECT_TRUE(testsupport::waitUntil([&] { return (n = peer->receiveDatagram(from, buffer, sizeof buffer)) > 0; },
                                         5000));
      EXPECT_EQ(n, 8);
    }
    a->stop();
  }
  peer->close();
}
