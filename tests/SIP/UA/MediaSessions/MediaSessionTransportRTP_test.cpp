// The RTP transport of media sessions: the RTCP it composes (checked on the
// wire through tshark), NACK throttling, call-health categories, silence,
// liveness and the rtcp attribute.
#include "SIP/UA/MediaSessions/MediaSessionTransportRTP.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Types/SDPMediaDescription.h"
#include "SIP/UA/MediaSessions/MediaPortPool.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/Tshark.h"
#include "support/WaitUntil.h"

using SIP::MediaSessionTransportRTP;
using SIP::RTCPPacket;
using SIP::RTPPacket;
using SAL::ConfigurationStore;

namespace {

std::atomic<int64_t> g_now{1000000000};
int64_t testClock() { return g_now.load(); }

constexpr uint32_t kOwnSsrc = 0x11111111;
constexpr uint32_t kRemoteSsrc = 0x22222222;

RTPPacket rtpPacket(uint32_t ssrc, uint16_t seq, uint32_t ts) {
  RTPPacket p;
  const char payload[12] = "0123456789a";
  p.setPayload(payload, 11);
  p.setPayloadType(96);
  p.setSsrc(ssrc);
  p.setSequenceNumber(seq);
  p.setTimestamp(ts);
  return p;
}

// Collects what reaches the peer's RTCP socket.
class RtcpCollector : public SIP::RtcpPacketHandler {
 public:
  void onRtcpPacket(RTCPPacket& p) override {
    aString wire;
    p.serialize(wire);
    std::lock_guard<std::mutex> l(lock);
    packets.emplace_back(wire.c_str(), size_t(wire.getLength()));
  }
  size_t count() {
    std::lock_guard<std::mutex> l(lock);
    return packets.size();
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> l(lock);
    std::vector<std::string> out;
    out.swap(packets);
    return out;
  }
  std::mutex lock;
  std::vector<std::string> packets;
};

class HealthRecorder : public SIP::CallHealthListener {
 public:
  void onCallHealthRemote(const aString&, int32_t latency, int32_t loss, int32_t, uint32_t) override {
    remoteLatency = latency;
    remoteLoss = loss;
    ++remoteCalls;
  }
  void onCallHealthLocal(const aString&, int32_t latency, int32_t loss, int32_t, uint32_t bytes) override {
    localLatency = latency;
    localLoss = loss;
    localBytes = bytes;
    ++localCalls;
  }
  void onNoPackets(const aString& media) override { noPackets.push_back(media.c_str()); }
  void onVideoPacketLoss() override { ++videoLoss; }
  std::atomic<int> remoteLatency{-1}, remoteLoss{-1}, localLatency{-1}, localLoss{-1}, remoteCalls{0}, localCalls{0},
      videoLoss{0};
  std::atomic<uint32_t> localBytes{0};
  std::vector<std::string> noPackets;
};

class MediaTransportRtpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ConfigurationStore::clear();
    g_now = 1000000000;
    ours.attach(new MediaSessionTransportRTP("video", 1024));
    ours->setClock(&testClock);
    ASSERT_TRUE(ours->bindLocal(1, nullptr, nullptr, nullptr));
    peer.attach(new MediaSessionTransportRTP("video", 1024));
    ASSERT_TRUE(peer->bindLocal(1, nullptr, nullptr, nullptr));
    collector.attach(new RtcpCollector);
    peer->getRtpRtcp()->setRtcpHandler(collector.get());
    peerRtcpPort = peer->getRtpRtcp()->getRtcpLocalAddress().getPort();
    ASSERT_TRUE(ours->updateTransport(SAL::Host("127.0.0.1", peer->getLocalPort())));
  }
  void TearDown() override {
    ours->teardown();
    peer->teardown();
    ConfigurationStore::clear();
  }
  // The remote stream becomes the one source the transport knows.
  void receiveFromRemote(int packets) {
    for (int i = 0; i < packets; ++i) {
      RTPPacket p = rtpPacket(kRemoteSsrc, uint16_t(m_remoteSeq), m_remoteSeq * 3000u);
      ++m_remoteSeq;
      ours->getRtpRtcp()->onRtpPacket(p);
    }
  }
  void sendOwnRtp() {
    RTPPacket p = rtpPacket(kOwnSsrc, 7, 90000);
    ours->getRtpRtcp()->sendRTP(p);
  }
  // Waits for n more RTCP packets at the peer and dissects them, one line
  // per packet with the chosen fields.
  std::vector<std::vector<std::string>> dissect(size_t n, const std::vector<std::string>& fields) {
    EXPECT_TRUE(testsupport::waitUntil([&] { return collector->count() >= n; }, 5000));
    const std::vector<std::string> packets = collector->take();
    testsupport::TempDir dir("rtcp-capture");
    const std::string pcap = dir.path() + "/rtcp.pcap";
    testsupport::UdpFlow flow;
    flow.destinationPort = peerRtcpPort;
    flow.sourcePort = peerRtcpPort + 10;
    EXPECT_TRUE(testsupport::writeUdpCapture(pcap, packets, flow));
    const std::string decode = "udp.port==" + std::to_string(peerRtcpPort) + ",rtcp";
    std::vector<std::string> args = {"-d", decode, "-T", "fields", "-E", "separator=|", "-E", "occurrence=a"};
    testsupport::addOptions(args, "-e", fields);
    std::string output;
    testsupport::runTshark(pcap, args, &output);
    std::vector<std::vector<std::string>> rows;
    for (const std::string& line : testsupport::splitText(output, '\n'))
      if (!line.empty()) rows.push_back(testsupport::splitText(line, '|'));
    EXPECT_EQ(rows.size(), packets.size()) << output;
    return rows;
  }

  SAL::SmartPtr<MediaSessionTransportRTP> ours;
  SAL::SmartPtr<MediaSessionTransportRTP> peer;
  SAL::SmartPtr<RtcpCollector> collector;
  uint16_t peerRtcpPort = 0;
  uint32_t m_remoteSeq = 100;
};

TEST_F(MediaTransportRtpTest, ReportKindFollowsDirection) {
  struct Case {
    int direction;
    bool sentRtp;
    const char* types;
    const char* sdesItems;
  } cases[] = {
      {SIP::SDP_DIRECTION_SENDONLY, true, "200,202", "1,2,0"},   // SR and SDES, no block
      {SIP::SDP_DIRECTION_RECVONLY, true, "201", ""},          // RR with the block only
      {SIP::SDP_DIRECTION_SENDRECV, true, "200,202,201", "1,2,0"},
      {SIP::SDP_DIRECTION_SENDRECV, false, "201", ""},  // nothing ever sent: no SR
  };
  for (const Case& c : cases) {
    SetUp();
    receiveFromRemote(5);
    if (c.sentRtp) sendOwnRtp();
    g_now += 10;
    ours->sendRtcpReport(kOwnSsrc, 90000, c.direction);
    auto rows = dissect(1, {"rtcp.pt", "rtcp.sdes.type", "rtcp.sdes.text", "rtcp.ssrc.identifier"});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], c.types) << c.direction;
    EXPECT_EQ(rows[0][1], c.sdesItems) << c.direction;
    if (std::string(c.sdesItems).empty()) {
      EXPECT_EQ(rows[0][3], "0x22222222");
    } else {
      EXPECT_EQ(rows[0][2], std::string(ours->getInstance().c_str()) + ",video");
      // The SDES chunk is ours; a block names the remote source.
      EXPECT_EQ(rows[0][3],
                c.direction == SIP::SDP_DIRECTION_SENDONLY ? "0x11111111" : "0x11111111,0x22222222");
    }
    TearDown();
  }
}

TEST_F(MediaTransportRtpTest, BlockLeftOutForAMinuteWhileTheRemoteIsSilent) {
  receiveFromRemote(5);
  sendOwnRtp();
  g_now += 10;
  ours->sendRtcpReport(kOwnSsrc, 0, SIP::SDP_DIRECTION_SENDRECV);
  g_now += 1000;
  ours->sendRtcpReport(kOwnSsrc, 0, SIP::SDP_DIRECTION_SENDRECV);
  g_now += 58999;
  ours->sendRtcpReport(kOwnSsrc, 0, SIP::SDP_DIRECTION_SENDRECV);
  g_now += 1;
  ours->sendRtcpReport(kOwnSsrc, 0, SIP::SDP_DIRECTION_SENDRECV);
  // RTP from the remote brings the block back at once.
  g_now += 10;
  receiveFromRemote(1);
  g_now += 10;
  ours->sendRtcpReport(kOwnSsrc, 0, SIP::SDP_DIRECTION_SENDRECV);
  auto rows = dissect(5, {"rtcp.pt"});
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0][0], "200,202,201");
  EXPECT_EQ(rows[1][0], "200,202");
  EXPECT_EQ(rows[2][0], "200,202");      // 59.999 s after the block
  EXPECT_EQ(rows[3][0], "200,202,201");  // 60 s after it
  EXPECT_EQ(rows[4][0], "200,202,201");
}

TEST_F(MediaTransportRtpTest, GenericNackBitmaskAndThrottle) {
  receiveFromRemote(5);
  testsupport::LogCapture log("sip.media.transport.rtp");
  struct Case {
    uint16_t pid;
    int count;
    int64_t advanceMs;
    const char* blp;  // empty: throttled
  } cases[] = {
      {65531, 5, 1000, "0x000f"}, {65531, 5, 100, ""},  // the same PID within 150 ms
      {65531, 5, 150, "0x000f"},  {10, 1, 0, "0x0000"},  // another PID at once
      {20, 20, 0, "0xffff"},      {30, 17, 0, "0xffff"}, {40, 2, 0, "0x0001"},
  };
  size_t expected = 0;
  for (const Case& c : cases) {
    g_now += c.advanceMs;
    ours->sendRtcpGenericNack(kOwnSsrc, c.pid, c.count);
    if (*c.blp) ++expected;
  }
  EXPECT_TRUE(log.contains("Throttling negative FB"));
  auto rows = dissect(expected, {"rtcp.pt", "rtcp.rtpfb.nack_pid", "rtcp.rtpfb.nack_blp", "rtcp.rtpfb.fmt"});
  ASSERT_EQ(rows.size(), expected);
  size_t row = 0;
  for (const Case& c : cases) {
    if (!*c.blp) continue;
    EXPECT_EQ(rows[row][0], "201,205");
    // tshark lists the PID and the lost packets the bitmask adds.
    EXPECT_EQ(testsupport::splitText(rows[row][1], ',')[0], std::to_string(c.pid));
    EXPECT_EQ(rows[row][2], c.blp) << c.pid << " count " << c.count;
    EXPECT_EQ(rows[row][3], "1");
    ++row;
  }
}

TEST_F(MediaTransportRtpTest, FeedbackNeedsOneRemoteSource) {
  testsupport::LogCapture log("sip.media.transport.rtp");
  ours->sendRtcpGenericNack(kOwnSsrc, 1, 1);
  ours->sendRtcpPli(kOwnSsrc);
  ours->sendRtcpTmmbr(kOwnSsrc, 100000, 40);
  EXPECT_EQ(log->count("Not in state FoundOneSource - can't send FB message"), 3);
  // Those sent nothing; the FIR, BYE and TMMBN need no source.
  ours->sendRtcpByType(0, kOwnSsrc);
  ours->sendRtcpBye(kOwnSsrc);
  ours->sendRtcpTmmbn(kOwnSsrc, 100000, 40);
  receiveFromRemote(5);
  ours->sendRtcpPli(kOwnSsrc);
  ours->sendRtcpTmmbr(kOwnSsrc, 100000, 40);
  auto rows = dissect(5, {"rtcp.pt", "rtcp.psfb.fmt", "rtcp.rtpfb.fmt"});
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0][0], "192");
  EXPECT_EQ(rows[1][0], "203");
  EXPECT_EQ(rows[2][0], "200,202,205");
  EXPECT_EQ(rows[2][2], "4");
  EXPECT_EQ(rows[3][0], "201,206");
  EXPECT_EQ(rows[3][1], "1");
  EXPECT_EQ(rows[4][0], "201,205");
  EXPECT_EQ(rows[4][2], "3");
}

TEST_F(MediaTransportRtpTest, SilentRemoteMakesTheLocalLossVeryHigh) {
  SAL::SmartPtr<HealthRecorder> health;
  health.attach(new HealthRecorder);
  ours->addListener(health.get());
  receiveFromRemote(5);
  g_now += 100;
  ours->sendRtcpReport(kOwnSsrc, 0, SIP::SDP_DIRECTION_RECVONLY);
  EXPECT_EQ(health->localCalls.load(), 1);
  EXPECT_EQ(health->localLoss.load(), 0);
  EXPECT_TRUE(health->noPackets.empty());
  g_now += 1400;  // below "CallHealth.NoPacketsThreshold" (1500)
  ours->sendRtcpReport(kOwnSsrc, 0, SIP::SDP_DIRECTION_RECVONLY);
  EXPECT_TRUE(health->noPackets.empty());
  // Silent for longer: every report counts the stream as lost, and once
  // the call-health window (4 s) holds only those, the category is 2.
  for (int i = 0; i < 6; ++i) {
    g_now += 1000;
    ours->sendRtcpReport(kOwnSsrc, 0, SIP::SDP_DIRECTION_RECVONLY);
  }
  EXPECT_EQ(health->localLoss.load(), 2);
  ASSERT_EQ(health->noPackets.size(), 6u);
  EXPECT_EQ(health->noPackets[0], "video");
  ours->notifyVideoPacketLoss();
  EXPECT_EQ(health->videoLoss.load(), 1);
  dissect(8, {"rtcp.pt"});
  // After teardown the listeners are gone.
  ours->teardown();
  ours->notifyVideoPacketLoss();
  EXPECT_EQ(health->videoLoss.load(), 1);
}

TEST_F(MediaTransportRtpTest, CallHealthCategoriesFromRemoteReports) {
  SAL::SmartPtr<HealthRecorder> health;
  health.attach(new HealthRecorder);
  ours->addListener(health.get());
  struct Case {
    int latencyHigh;  // 0: default
    uint32_t rtt;
    float loss;
    int latency;
    int lossCategory;
  } cases[] = {
      {0, 600, 0.0f, 1, 0},   {750, 600, 0.0f, 0, 0}, {0, 1200, 0.0f, 2, 0},
      {0, 100, 0.03f, 0, 1},  {0, 100, 0.06f, 0, 2},  {0, 100, 0.019f, 0, 0},
  };
  for (const Case& c : cases) {
    SAL::SmartPtr<MediaSessionTransportRTP> t;
    t.attach(new MediaSessionTransportRTP("audio", 1024));
    t->setClock(&testClock);
    t->addListener(health.get());
    if (c.latencyHigh) ConfigurationStore::setInt("CallHealth.LatencyHigh", c.latencyHigh);
    // The categories follow the time-weighted average of the 4 s window.
    g_now += 1000;
    t->onReportBlock(kRemoteSsrc, c.rtt, 5, c.loss, 1000);
    g_now += 4000;
    t->onReportBlock(kRemoteSsrc, c.rtt, 5, c.loss, 5000);
    // A report at the same moment is no rate sample (no division by zero).
    t->onReportBlock(kRemoteSsrc, c.rtt, 5, c.loss, 9000);
    uint32_t remoteRate = 0, localRate = 0;
    EXPECT_TRUE(t->getBitrates(remoteRate, localRate));
    EXPECT_EQ(remoteRate, 1000u);  // 4000 octets in 4 s
    EXPECT_EQ(localRate, 0u);
    EXPECT_EQ(health->remoteLatency.load(), c.latency) << c.rtt << " " << c.latencyHigh;
    EXPECT_EQ(health->remoteLoss.load(), c.lossCategory) << c.loss;
    ConfigurationStore::remove("CallHealth.LatencyHigh");
  }
}

// A byte count that starts again (the remote restarted its stream, our own
// counts restarted with a new receive clock rate) is no rate sample: the
// next one counts from the new value. A count that wraps past 2^32 is still
// a rate. The rates are read 3 s after the last report, so the 4 s window
// holds 1 s of the rate before it and 3 s of the last.
TEST_F(MediaTransportRtpTest, RatesSurviveACountThatStartsAgain) {
  struct Step {
    int64_t afterMs;
    uint32_t octets;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    uint32_t low, high;  // the average 3 s after the last report
  } cases[] = {
      // 4000 bytes/s, a restart at 2000, then 4000 bytes/s again.
      {"count restarted", {{1000, 0}, {5000, 20000}, {5000, 2000}, {1000, 6000}}, 3900, 4100},
      // 8000 bytes/s, a restart just below 2^32, then 4000 bytes/s across
      // the wrap: (8000 + 3 x 4000) / 4.
      {"count wrapped", {{1000, 0}, {5000, 40000}, {5000, 0xFFFFF000u}, {2000, 0x00000F40u}}, 4900, 5100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SAL::SmartPtr<MediaSessionTransportRTP> t;
    t.attach(new MediaSessionTransportRTP("video", 1024));
    t->setClock(&testClock);
    for (const Step& step : c.steps) {
      g_now += step.afterMs;
      t->onReportBlock(kRemoteSsrc, 20, 1, 0.0f, step.octets);
    }
    g_now += 3000;
    uint32_t remoteRate = 0, localRate = 0;
    t->getBitrates(remoteRate, localRate);
    EXPECT_GE(remoteRate, c.low);
    EXPECT_LE(remoteRate, c.high);
  }
}

TEST_F(MediaTransportRtpTest, RatesAreReadWhileReportsComeIn) {
  // Report blocks arrive on the RTP receiver's thread while the statistics
  // read the rates on the owner's.
  SAL::SmartPtr<MediaSessionTransportRTP> t;
  t.attach(new MediaSessionTransportRTP("video", 1024));
  std::atomic<bool> done{false};
  std::thread reports([&] {
    for (uint32_t octets = 1000; octets <= 400000; octets += 1000) t->onReportBlock(kRemoteSsrc, 20, 1, 0.0f, octets);
    done = true;
  });
  int reads = 0;
  while (!done.load() || reads == 0) {
    uint32_t remoteRate = 0, localRate = 0;
    t->getBitrates(remoteRate, localRate);
    ++reads;
  }
  reports.join();
  EXPECT_GT(reads, 0);
}

TEST_F(MediaTransportRtpTest, AliveUntilTheTimeout) {
  SAL::SmartPtr<MediaSessionTransportRTP> t;
  t.attach(new MediaSessionTransportRTP("video", 1024));
  t->setClock(&testClock);
  // No RTP/RTCP object: alive.
  EXPECT_TRUE(t->isAlive(kOwnSsrc, SIP::SDP_DIRECTION_SENDRECV));
  ASSERT_TRUE(t->bindLocal(1, nullptr, nullptr, nullptr));
  // Before any endpoint update it goes straight to the timeout test: nothing
  // was ever heard.
  EXPECT_FALSE(t->isAlive(kOwnSsrc, SIP::SDP_DIRECTION_SENDRECV));
  // Without any report a sendonly or inactive line is alive.
  EXPECT_TRUE(t->isAlive(kOwnSsrc, SIP::SDP_DIRECTION_SENDONLY));
  EXPECT_TRUE(t->isAlive(kOwnSsrc, SIP::SDP_DIRECTION_INACTIVE));
  t->updateTransport(SAL::Host("127.0.0.1", 9));
  g_now += 19999;
  EXPECT_TRUE(t->isAlive(kOwnSsrc, SIP::SDP_DIRECTION_SENDRECV));  // endpoint just set
  for (uint16_t s = 0; s < 5; ++s) {
    RTPPacket p = rtpPacket(kRemoteSsrc, s, s * 3000u);
    t->getRtpRtcp()->onRtpPacket(p);
  }
  g_now += 19999;
  EXPECT_TRUE(t->isAlive(kOwnSsrc, SIP::SDP_DIRECTION_SENDRECV));
  g_now += 1;
  EXPECT_FALSE(t->isAlive(kOwnSsrc, SIP::SDP_DIRECTION_SENDRECV));  // 20 s of silence
  t->teardown();
  EXPECT_TRUE(t->isAlive(kOwnSsrc, SIP::SDP_DIRECTION_SENDRECV));
}

TEST_F(MediaTransportRtpTest, RtcpAttributeOnlyForAPortThatIsNotNextToRtp) {
  for (bool skip : {false, true}) {
    SAL::SmartPtr<MediaSessionTransportRTP> t;
    t.attach(new MediaSessionTransportRTP("video", 1024));
    ASSERT_TRUE(t->bindLocal(1, nullptr, nullptr, nullptr));
    if (skip) {
      // Reopen with RTCP two ports up.
      t->getRtpRtcp()->stop();
      t->getRtpRtcp()->setRtcpPortSkip(true);
      ASSERT_TRUE(t->getRtpRtcp()->init(0));
    }
    SIP::SDPMediaDescription media;
    media.addAttribute("rtcp", "1");
    ASSERT_TRUE(t->addToSDP(media, SAL::Host()));
    EXPECT_EQ(media.getPort(), t->getLocalPort());
    aString value;
    EXPECT_EQ(media.getAttribute("rtcp", value), skip);
    if (skip) EXPECT_EQ(std::string(value.c_str()), std::to_string(t->getLocalPort() + 2));
    t->teardown();
    EXPECT_EQ(t->getLocalPort(), 0);
    EXPECT_FALSE(t->addToSDP(media, SAL::Host()));
  }
}

TEST_F(MediaTransportRtpTest, PortsComeFromTheRangeAndGoBack) {
  SIP::MediaPortPool pool("31700-31704", 2);
  SAL::SmartPtr<MediaSessionTransportRTP> a, b, c;
  a.attach(new MediaSessionTransportRTP("video", 1024));
  b.attach(new MediaSessionTransportRTP("video", 1024));
  c.attach(new MediaSessionTransportRTP("video", 1024));
  ASSERT_TRUE(a->bindLocal(1, nullptr, &pool, nullptr));
  ASSERT_TRUE(b->bindLocal(1, nullptr, &pool, nullptr));
  EXPECT_EQ(a->getLocalPort(), 31700);
  EXPECT_EQ(b->getLocalPort(), 31702);
  EXPECT_FALSE(c->bindLocal(1, nullptr, &pool, nullptr));  // exhausted
  a->teardown();
  ASSERT_TRUE(c->bindLocal(1, nullptr, &pool, nullptr));
  EXPECT_EQ(c->getLocalPort(), 31700);
  b->teardown();
  c->teardown();
}

// A port of the range that another socket holds (its RTP or its RTCP port)
// is passed over: the session binds the next pair, and the held pair goes
// back to the range, so it serves again once its holder lets it go.
TEST_F(MediaTransportRtpTest, PortHeldElsewhereIsPassedOver) {
  struct Case {
    const char* name;
    uint16_t held;  // the port another socket holds
  };
  const Case cases[] = {{"rtp", 31720}, {"rtcp", 31721}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SIP::MediaPortPool pool("31720-31726", 2);
    const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(c.held);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    SAL::SmartPtr<MediaSessionTransportRTP> sessions[3];
    for (auto& s : sessions) s.attach(new MediaSessionTransportRTP("audio", 1024));
    ASSERT_TRUE(sessions[0]->bindLocal(1, nullptr, &pool, nullptr));
    EXPECT_EQ(sessions[0]->getLocalPort(), 31722);
    ASSERT_TRUE(sessions[1]->bindLocal(1, nullptr, &pool, nullptr));
    EXPECT_EQ(sessions[1]->getLocalPort(), 31724);
    // Only the held pair is left, and it is still held.
    EXPECT_FALSE(sessions[2]->bindLocal(1, nullptr, &pool, nullptr));
    ::close(holder);
    ASSERT_TRUE(sessions[2]->bindLocal(1, nullptr, &pool, nullptr));
    EXPECT_EQ(sessions[2]->getLocalPort(), 31720);
    for (auto& s : sessions) s->teardown();
    // Every pair went back: three sessions bind again.
    for (auto& s : sessions) {
      s.attach(new MediaSessionTransportRTP("audio", 1024));
      EXPECT_TRUE(s->bindLocal(1, nullptr, &pool, nullptr));
    }
    for (auto& s : sessions) s->teardown();
  }
}

TEST(MediaTransportRtpNames, SocketClassMarksTheDscp) {
  struct Case {
    int32_t socketClass;
    int tos;
  } cases[] = {{1024, 34 << 2}, {16384, 46 << 2}};
  for (const Case& c : cases) {
    SAL::SmartPtr<MediaSessionTransportRTP> t;
    t.attach(new MediaSessionTransportRTP("video", c.socketClass));
    ASSERT_TRUE(t->bindLocal(1, nullptr, nullptr, nullptr));
    for (SAL::SmartPtr<SAL::UDPSocket> socket :
         {t->getRtpRtcp()->getRtpTransport()->getSocket(), t->getRtpRtcp()->getRtcpTransport()->getSocket()}) {
      int tos = -1;
      ASSERT_TRUE(socket->getOption(IPPROTO_IP, IP_TOS, tos));
      EXPECT_EQ(tos, c.tos) << c.socketClass;
    }
    t->teardown();
  }
}

TEST(MediaTransportRtpNames, ClockRatesAndInstances) {
  struct Case {
    const char* name;
    int32_t rate;
  } cases[] = {{"H264/90000", 90000}, {"AMR/8000/1", 8000}, {"PCMU", 0}, {"red/", 0}, {"x/12a", 0}};
  for (const Case& c : cases) EXPECT_EQ(MediaSessionTransportRTP::clockRateOf(c.name), c.rate) << c.name;
  SAL::SmartPtr<MediaSessionTransportRTP> a, b;
  a.attach(new MediaSessionTransportRTP("video", 1024));
  b.attach(new MediaSessionTransportRTP("audio", 16384));
  EXPECT_EQ(std::stoi(b->getInstance().c_str()), std::stoi(a->getInstance().c_str()) + 1);
  EXPECT_EQ(b->getKind(), SIP::MediaSessionTransport::KIND_RTP);
  EXPECT_EQ(std::string(b->getMediaType().c_str()), "audio");
}

}  // namespace
