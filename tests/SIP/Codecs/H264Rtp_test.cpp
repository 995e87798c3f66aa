// H.264 over RTP: packetising, fmtp and levels, reassembly, the packet queue
// (NACK, leaps, wrap, duplicates), RED/FEC, and ffmpeg/tshark as peers.
#include "SIP/Codecs/H264Rtp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <set>
#include <thread>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "MediaCapture.h"
#include "Mtu1240Fixture.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SAL/Utils/Base64.h"
#include "SIP/Codecs/RedFec.h"
#include "SIP/Codecs/SrtpContext.h"
#include "SIP/Codecs/VideoRTPUnpacker.h"
#include "support/ExternalProgram.h"
#include "support/LogCapture.h"
#include "support/OwnProcess.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

using SIP::RTPPacket;

namespace {

// "RTP.MTU" is read once per process: every test here sets it before any
// packer exists (the fixture), and a test that checks the payload limit runs
// its body in a process of its own, since an earlier test of the program may
// have made a packer already.
class H264Packer : public Mtu1240 {};
class H264Sdp : public Mtu1240 {};
class H264Unpacker : public Mtu1240 {};
class VideoQueue : public Mtu1240 {};
class RedFec : public Mtu1240 {};
// An "RTP.MTU" that leaves 1 byte of payload: no room for a fragment.
class H264PackerTinyMtu : public ::testing::Test {
 protected:
  void SetUp() override { SAL::ConfigurationStore::setInt("RTP.MTU", 41); }
};

class Sink : public SIP::RtpSender {
 public:
  void sendPacket(RTPPacket& packet, int) override { packets.push_back(packet); }
  bool isRateControlled() override { return false; }
  std::vector<RTPPacket> packets;
};

class Frames : public SAL::MediaSampleHandler {
 public:
  void onMediaSample(SAL::MediaSample& s) override {
    samples.emplace_back(reinterpret_cast<const char*>(s.data()), s.size());
    flags.push_back(s.getFlag());
  }
  void onPacketsLost(int32_t count) override { lost.push_back(count); }
  std::vector<std::string> samples;
  std::vector<int> flags;
  std::vector<int> lost;
  int accessUnits() const {
    int n = 0;
    for (int f : flags)
      if (!(f & (SIP::H264_FLAG_SPS | SIP::H264_FLAG_PPS))) ++n;
    return n;
  }
};

class Listener : public SIP::PacketsLostListener {
 public:
  void nackSequenceFrom(uint16_t first, int count) override { nacks.emplace_back(first, count); }
  void onIdrNeeded() override { ++idr; }
  void onKeyFrameReceived() override { ++keys; }
  std::vector<std::pair<uint16_t, int>> nacks;
  int idr = 0;
  int keys = 0;
};

std::string nal(uint8_t header, size_t size) {
  std::string s(size, '\0');
  s[0] = char(header);
  for (size_t i = 1; i < size; ++i) s[i] = char((i * 7 + 3) & 0xFF);
  return s;
}

std::string lengthPrefixed(const std::vector<std::string>& nals) {
  std::string out;
  for (const std::string& n : nals) {
    mediatest::put32(out, uint32_t(n.size()));
    out += n;
  }
  return out;
}

SAL::SmartPtr<SIP::H264RtpPacker> makePacker(Sink* sink, const char* fmtp = "packetization-mode=1") {
  SAL::SmartPtr<SIP::H264RtpPacker> p;
  p.attach(new SIP::H264RtpPacker(fmtp));
  p->setSender(sink);
  p->setPayloadType(96);
  return p;
}

std::string payloadOf(const RTPPacket& p) { return std::string(p.getPayload().data(), size_t(p.getPayload().getLength())); }

RTPPacket packetWith(uint16_t seq, const std::string& payload, bool marker, uint32_t ts = 0, int pt = 96) {
  RTPPacket p;
  RTPPacket::Header h;
  h.byte0 = 0x80;
  h.byte1 = uint8_t(pt | (marker ? 0x80 : 0));
  h.sequenceNumber = seq;
  h.timestamp = ts;
  h.ssrc = 0x1234;
  p.assignPayload(payload.data(), int(payload.size()));
  p.setHeader(h);
  return p;
}

}  // namespace

// A maximum payload too small for any FU-A fragment (2 header bytes and at
// least one of data): the NAL units go out whole, one a packet, as without
// fragmentation, where the fragment size was wrapped and the copy ran far
// past the buffer (or, at 2 bytes, fragments of nothing were sent forever).
TEST_F(H264PackerTinyMtu, NalUnitsGoOutWhole) {
  testsupport::inOwnProcess([&] {
    SAL::SmartPtr<Sink> sink;
    sink.attach(new Sink);
    auto packer = makePacker(sink.get());
    ASSERT_EQ(packer->getMaxPayload(), 1);
    SAL::MediaSample s;
    const std::string idr = nal(0x65, 300);
    const std::string one = lengthPrefixed({idr});
    s.setData(one.data(), uint32_t(one.size()));
    s.setTimestamp(9000);
    packer->onMediaSample(s);
    ASSERT_EQ(sink->packets.size(), 1u);
    EXPECT_EQ(payloadOf(sink->packets[0]), idr);
    EXPECT_TRUE(sink->packets[0].getMarker());
    const std::string a = nal(0x41, 40), b = nal(0x41, 50);
    const std::string two = lengthPrefixed({a, b});
    s.setData(two.data(), uint32_t(two.size()));
    packer->onMediaSample(s);
    ASSERT_EQ(sink->packets.size(), 3u);
    EXPECT_EQ(payloadOf(sink->packets[1]), a);
    EXPECT_FALSE(sink->packets[1].getMarker());
    EXPECT_EQ(payloadOf(sink->packets[2]), b);
    EXPECT_TRUE(sink->packets[2].getMarker());
  });
}

TEST_F(H264Packer, FuAAndStapAWithMtu1240) {
  testsupport::inOwnProcess([&] {
    SAL::SmartPtr<Sink> sink;
    sink.attach(new Sink);
    auto packer = makePacker(sink.get());
    ASSERT_EQ(packer->getMaxPayload(), 1200);
    SAL::MediaSample s;
    const std::string idr = lengthPrefixed({nal(0x65, 3000)});
    s.setData(idr.data(), uint32_t(idr.size()));
    s.setTimestamp(9000);
    packer->onMediaSample(s);
    ASSERT_EQ(sink->packets.size(), 3u);
    const int sizes[] = {1200, 1200, 605};
    const uint8_t fu[] = {0x85, 0x05, 0x45};
    for (int i = 0; i < 3; ++i) {
      const RTPPacket& p = sink->packets[size_t(i)];
      EXPECT_EQ(p.getPayload().getLength(), sizes[i]);
      EXPECT_EQ(uint8_t(p.getPayload()[0]), 0x7C);
      EXPECT_EQ(uint8_t(p.getPayload()[1]), fu[i]);
      EXPECT_EQ(p.getMarker(), i == 2);
      EXPECT_EQ(p.getSequenceNumber(), i);
      EXPECT_EQ(p.getSsrc(), 0x0BADF00Du);
      EXPECT_EQ(p.getTimestamp(), 9000u);
    }
    // Two slices aggregate into one STAP-A with the marker.
    const std::string two = lengthPrefixed({nal(0x41, 400), nal(0x41, 500)});
    s.setData(two.data(), uint32_t(two.size()));
    packer->onMediaSample(s);
    ASSERT_EQ(sink->packets.size(), 4u);
    EXPECT_EQ(sink->packets[3].getPayload().getLength(), 905);
    EXPECT_EQ(uint8_t(sink->packets[3].getPayload()[0]), 0x58);
    EXPECT_TRUE(sink->packets[3].getMarker());
    // A NAL unit of exactly the limit goes out whole.
    const std::string exact = lengthPrefixed({nal(0x41, 1200)});
    s.setData(exact.data(), uint32_t(exact.size()));
    packer->onMediaSample(s);
    ASSERT_EQ(sink->packets.size(), 5u);
    EXPECT_EQ(sink->packets[4].getPayload().getLength(), 1200);

    // tshark decodes the packets as H.264 cleanly.
    const std::string tshark = mediatest::findProgram("tshark");
    ASSERT_FALSE(tshark.empty());
    testsupport::TempDir dir("h264-tshark");
    std::vector<mediatest::Datagram> grams;
    for (const RTPPacket& p : sink->packets) {
      mediatest::Datagram d;
      d.srcPort = 40000;
      d.dstPort = 40002;
      aString w;
      p.serialize(w);
      d.bytes.assign(w.data(), size_t(w.getLength()));
      grams.push_back(d);
    }
    const std::string pcap = dir.path() + "/h264.pcap";
    ASSERT_TRUE(mediatest::writePcap(pcap, grams));
    std::string out;
    ASSERT_EQ(testsupport::runProgram({tshark, "-n", "-r", pcap, "-d", "udp.port==40002,rtp", "-d", "rtp.pt==96,h264",
                                       "-T", "fields", "-e", "rtp.seq", "-e", "h264.nal_unit_type", "-e",
                                       "_ws.expert.message"},
                                      &out),
              0);
    EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
    EXPECT_EQ(out.find("Exception"), std::string::npos) << out;
    // The FU-A fragments carry the IDR slice type.
    EXPECT_EQ(out.rfind("0\t5", 0), 0u) << out;
  });
}

TEST_F(H264Packer, AnnexBSendsParameterSetsFirstAndModeZero) {
  SAL::SmartPtr<Sink> sink;
  sink.attach(new Sink);
  auto packer = makePacker(sink.get());
  std::string annexB;
  for (const std::string& n : {nal(0x67, 12), nal(0x68, 5), nal(0x65, 100)}) annexB += std::string("\0\0\0\1", 4) + n;
  SAL::MediaSample s;
  s.setData(annexB.data(), uint32_t(annexB.size()));
  packer->onMediaSample(s);
  ASSERT_EQ(sink->packets.size(), 3u);
  EXPECT_EQ(uint8_t(sink->packets[0].getPayload()[0]), 0x67);
  EXPECT_TRUE(sink->packets[0].getMarker());
  EXPECT_EQ(uint8_t(sink->packets[1].getPayload()[0]), 0x68);
  EXPECT_EQ(uint8_t(sink->packets[2].getPayload()[0]), 0x65);
  EXPECT_EQ(sink->packets[2].getPayload().getLength(), 100);
  EXPECT_EQ(s.getFlag(), SIP::H264_FLAG_KEY | SIP::H264_FLAG_SPS | SIP::H264_FLAG_PPS);

  SAL::SmartPtr<Sink> sink0;
  sink0.attach(new Sink);
  auto mode0 = makePacker(sink0.get(), "packetization-mode=0; profile-level-id=42e00d");
  const std::string big = lengthPrefixed({nal(0x41, 3000), nal(0x41, 10)});
  s.setData(big.data(), uint32_t(big.size()));
  mode0->onMediaSample(s);
  ASSERT_EQ(sink0->packets.size(), 2u);
  EXPECT_EQ(sink0->packets[0].getPayload().getLength(), 3000);
  EXPECT_TRUE(sink0->packets[1].getMarker());
}

// An access unit whose last NAL unit is one that is not sent in place (a
// parameter set or a delimiter): its slices still go out, and the last packet
// sent carries the marker.
TEST_F(H264Packer, TrailingParameterSetKeepsTheSlicesAndTheMarker) {
  // The fragment sizes need the 1240-byte MTU: a process of its own.
  testsupport::inOwnProcess([&] {
    struct Case {
      const char* name;
      const char* fmtp;
      std::vector<std::string> nals;
      std::vector<int> sizes;  // the payload sizes sent, the last with the marker
    };
    const Case cases[] = {
        {"STAP-A then PPS", "packetization-mode=1", {nal(0x41, 400), nal(0x41, 500), nal(0x68, 5)}, {905}},
        {"slice then delimiter", "packetization-mode=1", {nal(0x41, 400), nal(0x09, 2)}, {400}},
        {"fragments then PPS", "packetization-mode=1", {nal(0x65, 3000), nal(0x68, 5)}, {1200, 1200, 605}},
        {"mode 0, slices then SPS", "packetization-mode=0", {nal(0x41, 400), nal(0x41, 300), nal(0x67, 12)}, {400, 300}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      SAL::SmartPtr<Sink> sink;
      sink.attach(new Sink);
      auto packer = makePacker(sink.get(), c.fmtp);
      const std::string au = lengthPrefixed(c.nals);
      SAL::MediaSample s;
      s.setData(au.data(), uint32_t(au.size()));
      s.setTimestamp(9000);
      packer->onMediaSample(s);
      std::vector<int> sizes;
      for (const RTPPacket& p : sink->packets) sizes.push_back(p.getPayload().getLength());
      EXPECT_EQ(sizes, c.sizes);
      for (size_t i = 0; i < sink->packets.size(); ++i)
        EXPECT_EQ(sink->packets[i].getMarker(), i + 1 == sink->packets.size()) << i;
    }
  });
}

// The sender of a packer whose keep-alives come from another thread.
class LockedSink : public SIP::RtpSender {
 public:
  void sendPacket(RTPPacket& packet, int) override {
    std::lock_guard<std::mutex> lock(m_lock);
    m_seqs.push_back(packet.getSequenceNumber());
  }
  bool isRateControlled() override { return false; }
  std::vector<uint16_t> seqs() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_seqs;
  }

 private:
  std::mutex m_lock;
  std::vector<uint16_t> m_seqs;
};

TEST_F(H264Packer, KeepAlivesFromTheTimerThreadTakeSequenceNumbersOfTheirOwn) {
  // The keep-alive timer fires on a thread of its own while the camera's
  // thread packs pictures: every packet still has a number of its own.
  SAL::SmartPtr<LockedSink> sink;
  sink.attach(new LockedSink);
  SAL::SmartPtr<SIP::H264RtpPacker> packer;
  packer.attach(new SIP::H264RtpPacker("packetization-mode=1"));
  packer->setSender(sink.get());
  packer->setPayloadType(96);
  constexpr int kPictures = 400, kKeepAlives = 1200;
  std::thread timer([&] {
    for (int i = 0; i < kKeepAlives; ++i) packer->sendKeepAlive(sink.get());
  });
  const std::string picture = lengthPrefixed({nal(0x65, 3000)});  // three FU-A fragments
  for (int i = 0; i < kPictures; ++i) {
    SAL::MediaSample s;
    s.setData(picture.data(), uint32_t(picture.size()));
    s.setTimestamp(uint32_t(3000 * i));
    packer->onMediaSample(s);
  }
  timer.join();
  std::vector<uint16_t> seqs = sink->seqs();
  ASSERT_EQ(seqs.size(), size_t(3 * kPictures + kKeepAlives));
  EXPECT_EQ(std::set<uint16_t>(seqs.begin(), seqs.end()).size(), seqs.size()) << "sequence numbers given twice";
  EXPECT_EQ(packer->getSeq(), 3 * kPictures + kKeepAlives);
}

TEST_F(H264Sdp, FmtpAndLevels) {
  SIP::H264SDP r;
  SIP::H264SDP::setLevel(r, 130);
  aString text;
  SIP::H264SDP::addToSdp(r, text);
  EXPECT_STREQ(text.c_str(), "packetization-mode=1; level-asymmetry-allowed=1; profile-level-id=42800d");
  SIP::H264SDP::setLevel(r, 101);
  SIP::H264SDP::addToSdp(r, text);
  EXPECT_NE(std::string(text.c_str()).find("profile-level-id=42900b"), std::string::npos);
  SAL::ConfigurationStore::setInt("H264.SingleNalMode", 1);
  SIP::H264SDP::addToSdp(r, text);
  SAL::ConfigurationStore::remove("H264.SingleNalMode");
  EXPECT_EQ(std::string(text.c_str()).rfind("packetization-mode=0", 0), 0u);

  struct Case {
    const char* plid;
    int32_t localMax;
    int32_t level;
    uint8_t constraints;
  } cases[] = {{"42e00a", 310, 100, 7}, {"42f00b", 310, 101, 15}, {"42e00b", 310, 110, 7}, {"42e00b", 0, 101, 7},
               {"42e01f", 101, 101, 7}};
  for (const Case& c : cases) {
    SIP::H264SDP rec;
    rec.localMaxLevel = c.localMax;
    SIP::H264SDP::parseFmtp(rec, (std::string("packetization-mode=1;profile-level-id=") + c.plid).c_str());
    EXPECT_EQ(rec.profile, 66) << c.plid;
    EXPECT_EQ(rec.level, c.level) << c.plid;
    EXPECT_EQ(rec.constraints, c.constraints) << c.plid;
    EXPECT_EQ(rec.packetizationMode, 1);
  }
  EXPECT_EQ(SIP::H264SDP::stringToLevel("1B"), 101);
  EXPECT_EQ(SIP::H264SDP::stringToLevel("6"), 100);
  EXPECT_STREQ(SIP::H264SDP::levelToString(101), "1.b");

  SIP::H264SDP rec;
  rec.level = 300;
  SIP::H264SDP::applyServiceScheme(rec, 768, "Out");
  EXPECT_EQ(rec.level, 200);
  rec.level = 300;
  SIP::H264SDP::applyServiceScheme(rec, 767, "Out");
  EXPECT_EQ(rec.level, 130);
  SIP::VideoSize size{640, 480};
  rec.level = 120;
  SIP::H264SDP::getBestSendVideoSize(rec, size);
  EXPECT_EQ(size.width, 352);
  int32_t bitrate = 0;
  rec.level = 0;
  SIP::H264SDP::getMaxSendBitrate(rec, bitrate);
  EXPECT_EQ(bitrate, 128000);
}

TEST_F(H264Unpacker, OverReadFixturesAreDropped) {
  testsupport::LogCapture logs("sip.codec.h264.unpacker");
  SAL::SmartPtr<SIP::H264RtpUnpacker> u;
  u.attach(new SIP::H264RtpUnpacker(static_cast<const char*>(nullptr)));
  // A STAP-A whose size field leaves one byte; a size naming absent bytes; an FU-A of one byte.
  const std::string stapShort = std::string("\x18\x00\x05\x41", 4);
  const std::string stapLong = std::string("\x18\x00\x09\x41\x01", 5);
  const std::string stapHalf = std::string("\x18\x00\x02\x41\x01\x00", 6);
  const std::string fuOne = std::string("\x7c", 1);
  for (const std::string& bad : {stapShort, stapLong, stapHalf, fuOne}) {
    std::vector<uint8_t> heap(bad.begin(), bad.end());  // exact-size copy for ASan
    RTPPacket p = packetWith(1, std::string(heap.begin(), heap.end()), true);
    EXPECT_FALSE(u->processPacket(p)) << mediatest::hex(bad);
  }
  EXPECT_TRUE(logs.contains("Failed sample size sanity check"));
  EXPECT_TRUE(logs.contains("FU-A packet failed sanity check"));
}

TEST_F(VideoQueue, WrapDuplicateNackAndLoss) {
  SIP::RtpPacketQueue q;
  RTPPacket p = packetWith(65534, "x", false);
  EXPECT_EQ(q.add(p), 65536u + 65534u);
  p.setSequenceNumber(65535);
  EXPECT_EQ(q.add(p), 65536u + 65535u);
  p.setSequenceNumber(0);
  EXPECT_EQ(q.add(p), 131072u);
  q.add(p);  // duplicate
  EXPECT_TRUE(q.pop(nullptr));
  EXPECT_TRUE(q.pop(nullptr));
  EXPECT_TRUE(q.pop(nullptr));
  EXPECT_FALSE(q.pop(nullptr));

  // NACK: packet 10 missing, twelfth packet after the gap sends it.
  struct Plain : SIP::VideoRTPUnpacker {
    bool processPacket(RTPPacket& pk) override {
      played.push_back(pk.getSequenceNumber());
      return true;
    }
    void onGapLost(int count) override {
      gaps.push_back(count);
      onPacketsLost(count);
    }
    std::vector<uint16_t> played;
    std::vector<int> gaps;
  };
  SAL::SmartPtr<Plain> u;
  u.attach(new Plain);
  SAL::SmartPtr<Frames> frames;
  frames.attach(new Frames);
  SAL::SmartPtr<Listener> l;
  l.attach(new Listener);
  u->setHandler(frames.get());
  u->setPacketsLostHandler(l.get());
  u->setAcceptAnySsrc(true);
  for (uint16_t s = 0; s < 10; ++s) {
    RTPPacket pk = packetWith(s, "a", false);
    u->onPacket(pk);
  }
  // Duplicate of 9 plays once.
  RTPPacket dup = packetWith(9, "a", false);
  u->onPacket(dup);
  // Packets play once five wait: the gap at 10 is first seen when 13
  // arrives (9 and its duplicate leave the queue), so the NACK goes out
  // with packet 24, the twelfth counted since.
  for (uint16_t s = 11; s < 24; ++s) {
    RTPPacket pk = packetWith(s, "a", false);
    u->onPacket(pk);
    EXPECT_TRUE(l->nacks.empty()) << s;
  }
  EXPECT_EQ(u->getNackDelay(), 12);
  RTPPacket twelfth = packetWith(24, "a", false);
  u->onPacket(twelfth);
  ASSERT_EQ(l->nacks.size(), 1u);
  EXPECT_EQ(l->nacks[0].first, 10);
  EXPECT_EQ(l->nacks[0].second, 1);
  int nines = 0;
  for (uint16_t s : u->played) nines += s == 9;
  EXPECT_EQ(nines, 1);
  // 32 waiting with no leap: the loss hook gets the gap and the queue is cut to 5.
  for (uint16_t s = 25; s < 43; ++s) {
    RTPPacket pk = packetWith(s, "a", false);
    u->onPacket(pk);
  }
  ASSERT_EQ(u->gaps.size(), 1u);
  EXPECT_EQ(u->gaps[0], 1);
  EXPECT_EQ(frames->lost.size(), 1u);
  EXPECT_LE(u->queue().count(), 5);
}

// The subclass learns, just before the next packet it gets, how many media
// packets in front of it it will never get (lost, or thrown away by a leap
// or a cut) and sees the ones thrown away; at the end of the stream the
// packets still waiting come out.
TEST_F(VideoQueue, MissingPacketsAndFlush) {
  struct Plain : SIP::VideoRTPUnpacker {
    bool processPacket(RTPPacket& pk) override {
      played.push_back(pk.getSequenceNumber());
      missingBefore.push_back(pendingMissing);
      pendingMissing = 0;
      return true;
    }
    void onPacketsMissing(int count) override { pendingMissing += count; }
    void onPacketDiscarded(const RTPPacket& pk) override { discarded.push_back(pk.getSequenceNumber()); }
    std::vector<uint16_t> played;
    std::vector<int> missingBefore;
    std::vector<uint16_t> discarded;
    int pendingMissing = 0;
  };
  SAL::SmartPtr<Plain> u;
  u.attach(new Plain);
  SAL::SmartPtr<Frames> frames;
  frames.attach(new Frames);
  u->setHandler(frames.get());
  u->setAcceptAnySsrc(true);
  // 65530 .. 65535, 0 .. 60 without 2 (a gap nothing fills: the cut at 32
  // waiting throws the oldest away) and without 50 and 51.
  std::vector<uint16_t> sent;
  for (int s = 65530; s < 65536 + 61; ++s) {
    const uint16_t seq = uint16_t(s);
    if (seq == 2 || seq == 50 || seq == 51) continue;
    sent.push_back(seq);
    RTPPacket pk = packetWith(seq, "a", false);
    u->onPacket(pk);
  }
  EXPECT_GE(u->queue().count(), 4);
  u->flush();
  EXPECT_EQ(u->queue().count(), 0);
  // Every packet that arrived was played or thrown away, once.
  std::vector<uint16_t> all = u->played;
  all.insert(all.end(), u->discarded.begin(), u->discarded.end());
  EXPECT_EQ(all.size(), sent.size());
  ASSERT_FALSE(u->discarded.empty());
  EXPECT_EQ(u->discarded.front(), 3);
  EXPECT_EQ(u->played.back(), 60);
  // The count in front of each played packet is the numbers skipped since
  // the one before it.
  for (size_t i = 1; i < u->played.size(); ++i)
    EXPECT_EQ(u->missingBefore[i], int(uint16_t(u->played[i] - u->played[i - 1] - 1))) << u->played[i];
  int total = 0;
  for (int m : u->missingBefore) total += m;
  EXPECT_EQ(total, 3 + int(u->discarded.size()));
}

// The remote source changes (a new SSRC, numbered anew): once the unpacker
// follows it, the new stream is played from its own first numbers, wherever
// they lie against the old ones, and the old stream's last packets come out.
TEST_F(VideoQueue, NewSourcePlaysAfterSwitch) {
  struct Plain : SIP::VideoRTPUnpacker {
    bool processPacket(RTPPacket& pk) override {
      played.emplace_back(pk.getSsrc(), pk.getSequenceNumber());
      return true;
    }
    std::vector<std::pair<uint32_t, uint16_t>> played;
  };
  for (uint16_t start : {uint16_t(100), uint16_t(40000), uint16_t(5000)}) {
    SCOPED_TRACE(start);
    SAL::SmartPtr<Plain> u;
    u.attach(new Plain);
    SAL::SmartPtr<Frames> frames;
    frames.attach(new Frames);
    u->setHandler(frames.get());
    for (uint16_t s = 1000; s < 1040; ++s) {
      RTPPacket pk = packetWith(s, "a", false);
      pk.setSsrc(0xA);
      u->onPacket(pk);
    }
    for (uint16_t i = 0; i < 30; ++i) {
      RTPPacket pk = packetWith(uint16_t(start + i), "b", false);
      pk.setSsrc(0xB);
      u->onPacket(pk);
    }
    std::vector<uint16_t> a, b;
    for (const auto& e : u->played) (e.first == 0xA ? a : b).push_back(e.second);
    EXPECT_EQ(a.size(), 40u);
    // The first four packets of B only made the unpacker switch; of the
    // rest, all but the last four have played, in order.
    EXPECT_EQ(b.size(), 30u - 4u - 4u);
    for (size_t i = 0; i < b.size(); ++i) EXPECT_EQ(b[i], uint16_t(start + 4 + i)) << i;
  }
}

// The same source numbers its packets anew (a sender that restarted its
// numbering without a new SSRC): a packet more than 100 numbers behind the
// one expected is late like any other, unless the packet after it follows
// it in number; the unpacker then plays the stream again from that second
// packet on, once the old stream's waiting packets are out. A few numbers
// back, or old packets that do not follow each other, stay late packets.
TEST_F(VideoQueue, RestartedNumberingPlaysAgain) {
  struct Plain : SIP::VideoRTPUnpacker {
    bool processPacket(RTPPacket& pk) override {
      played.push_back(pk.getSequenceNumber());
      return true;
    }
    bool onLatePacket(RTPPacket& pk) override {
      late.push_back(pk.getSequenceNumber());
      return false;
    }
    std::vector<uint16_t> played;
    std::vector<uint16_t> late;
  };
  auto range = [](int from, int to) {  // from .. to - 1
    std::vector<uint16_t> v;
    for (int s = from; s < to; ++s) v.push_back(uint16_t(s));
    return v;
  };
  auto join = [](std::vector<uint16_t> a, const std::vector<uint16_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    std::vector<uint16_t> then;    // after 1000 .. 1039, of which 1000 .. 1035 played
    std::vector<uint16_t> played;  // after those
    std::vector<uint16_t> late;
  };
  const Case cases[] = {
      {"small reorder", join({1040, 1041, 1030, 1031}, range(1042, 1051)), range(1036, 1047), {1030, 1031}},
      {"reorder by 100", join({1040, 1041, 938, 939}, range(1042, 1051)), range(1036, 1047), {938, 939}},
      {"restart far behind", range(100, 130), join(range(1036, 1040), range(101, 126)), {100}},
      {"restart a cycle behind", range(40000, 40030), join(range(1036, 1040), range(40001, 40026)), {40000}},
      {"restart just past the reorder", range(930, 960), join(range(1036, 1040), range(931, 956)), {930}},
      {"stray old packets", join({1040, 1041, 200, 1042, 201, 1043, 202, 204}, range(1044, 1051)), range(1036, 1047),
       {200, 201, 202, 204}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SAL::SmartPtr<Plain> u;
    u.attach(new Plain);
    SAL::SmartPtr<Frames> frames;
    frames.attach(new Frames);
    u->setHandler(frames.get());
    for (uint16_t s : join(range(1000, 1040), c.then)) {
      RTPPacket pk = packetWith(s, "a", false);
      u->onPacket(pk);
    }
    ASSERT_GE(u->played.size(), 36u);
    EXPECT_EQ(std::vector<uint16_t>(u->played.begin(), u->played.begin() + 36), range(1000, 1036));
    EXPECT_EQ(std::vector<uint16_t>(u->played.begin() + 36, u->played.end()), c.played);
    EXPECT_EQ(u->late, c.late);
  }
}

TEST_F(RedFec, MasksAndRecovery) {
  EXPECT_EQ(SIP::RedRtpPacker::maskTable(5, 2), (std::vector<uint16_t>{0xd000, 0xa800}));
  EXPECT_EQ(SIP::RedRtpPacker::maskTable(12, 1), (std::vector<uint16_t>{0xfff0}));
  SIP::RedRtpPacker enc;
  enc.setPayloadTypes(100, 101);
  EXPECT_EQ(enc.minimumGroup(), 2);
  int kp = 0, m = 0;
  EXPECT_EQ(enc.getMask(5, kp, m), (std::vector<uint16_t>{0xd000, 0xa800}));
  enc.setFecOverhead(0);
  EXPECT_FLOAT_EQ(enc.getFecOverhead(), 0.05f);
  EXPECT_EQ(enc.minimumGroup(), 9);
  enc.setFecOverhead(-0.5f);
  EXPECT_FLOAT_EQ(enc.getFecOverhead(), 0.99f);
  enc.setFecOverhead(0.4f);

  // Five media packets of different sizes, the last with the marker.
  std::vector<RTPPacket> media, red;
  for (int i = 0; i < 5; ++i) {
    RTPPacket p = packetWith(uint16_t(100 + i), nal(0x41, size_t(50 + 37 * i)), i == 4, 3000 + uint32_t(i));
    RTPPacket r;
    enc.wrap(p, r);
    media.push_back(p);
    red.push_back(r);
  }
  std::vector<RTPPacket> fec;
  RTPPacket f;
  while (enc.nextFecPacket(f)) fec.push_back(f);
  ASSERT_EQ(fec.size(), 2u);
  EXPECT_EQ(uint8_t(fec[0].getPayload()[13]), 0xd0);
  EXPECT_EQ(uint8_t(fec[1].getPayload()[13]), 0xa8);

  // Drop media packet 102 (protected by both masks) and decode the rest.
  SIP::RtpPacketQueue q;
  q.setHistorySize(48);
  SIP::FecDecoder dec;
  dec.setFecPayloadType(101);
  std::vector<RTPPacket> recovered;
  uint16_t seq = 100;
  auto feed = [&](RTPPacket r) {
    r.setSequenceNumber(seq++);
    RTPPacket out;
    const int res = dec.decode(r, out, q);
    if (res == 2) q.add(out);
    dec.tryRecover(q);
    for (RTPPacket& p : dec.recovered()) recovered.push_back(p);
  };
  for (int i = 0; i < 5; ++i) {
    if (i == 2) {
      ++seq;
      continue;
    }
    feed(red[size_t(i)]);
  }
  for (RTPPacket& r : fec) {
    RTPPacket copy = r;
    seq = uint16_t(105 + (&r - &fec[0]));
    feed(copy);
  }
  ASSERT_EQ(recovered.size(), 1u);
  const RTPPacket& got = recovered[0];
  EXPECT_EQ(got.getSequenceNumber(), 102);
  EXPECT_EQ(got.getPayloadType(), 96);
  EXPECT_EQ(got.getMarker(), false);
  EXPECT_EQ(got.getTimestamp(), 3002u);
  EXPECT_EQ(got.getSsrc(), 0u);
  EXPECT_EQ(payloadOf(got), payloadOf(media[2]));
}

// FEC packets that name numbers far ahead of the stream (none of which has
// come) are held only up to a bound: a peer sending thousands of them does
// not grow the decoder's list (and the walk over it at every packet) without end.
TEST_F(RedFec, HeldFecPacketsAreBounded) {
  SIP::RtpPacketQueue q;
  q.setHistorySize(48);
  SIP::FecDecoder dec;
  dec.setFecPayloadType(101);
  for (uint16_t s = 100; s < 105; ++s) q.add(packetWith(s, "m", false));
  const int sent = 5000;
  for (int i = 0; i < sent; ++i) {
    // RED header (FEC type), then a 14-byte FEC header: SN base 20000 ahead,
    // protection length 0, mask c000 (two packets, both missing).
    std::string block(1, char(101));
    std::string fec(14, '\0');
    const uint16_t base = uint16_t(20100 + (i % 1000) * 4);
    fec[2] = char(base >> 8);
    fec[3] = char(base & 0xFF);
    fec[12] = char(0xC0);
    RTPPacket red = packetWith(uint16_t(105 + i), block + fec, false, 0, 100);
    RTPPacket out;
    ASSERT_EQ(dec.decode(red, out, q), 1) << i;
    dec.tryRecover(q);
  }
  EXPECT_GT(dec.fecPacketCount(), 0);
  EXPECT_LE(dec.fecPacketCount(), 256);
}

namespace {

// Receives RTP from ffmpeg on a loopback UDP port.
struct UdpReceiver {
  int fd = -1;
  int port = 0;
  UdpReceiver() {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    int big = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    fcntl(fd, F_SETFL, O_NONBLOCK);
  }
  ~UdpReceiver() { close(fd); }
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    char buf[65536];
    for (;;) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.emplace_back(buf, size_t(n));
    }
    return out;
  }
};

std::string toAnnexB(const std::vector<std::string>& samples) {
  std::string out;
  for (const std::string& s : samples) {
    size_t p = 0;
    while (p + 4 <= s.size()) {
      const uint32_t len = (uint32_t(uint8_t(s[p])) << 24) | (uint32_t(uint8_t(s[p + 1])) << 16) |
                           (uint32_t(uint8_t(s[p + 2])) << 8) | uint8_t(s[p + 3]);
      if (p + 4 + len > s.size()) break;
      out += std::string("\0\0\0\1", 4);
      out += s.substr(p + 4, len);
      p += 4 + len;
    }
  }
  return out;
}

}  // namespace

namespace {

// Feeds datagrams into a fresh unpacker, then four SEI packets behind the
// stream so the jitter buffer lets the last frame out.
SAL::SmartPtr<Frames> playThrough(const std::vector<RTPPacket>& packets, int red = -1, int fec = -1,
                                  int* recovered = nullptr) {
  SAL::SmartPtr<SIP::H264RtpUnpacker> u;
  u.attach(new SIP::H264RtpUnpacker(static_cast<const char*>(nullptr)));
  SAL::SmartPtr<Frames> frames;
  frames.attach(new Frames);
  u->setHandler(frames.get());
  u->setAcceptAnySsrc(true);
  if (red >= 0) u->enableRedFec(red, fec);
  RTPPacket last;
  for (RTPPacket p : packets) {
    u->onPacket(p);
    last = p;
  }
  for (int i = 1; i <= 4; ++i) {
    RTPPacket filler = last;
    filler.setSequenceNumber(uint16_t(last.getSequenceNumber() + i));
    filler.setMarker(false);
    filler.setPayloadType(96);
    filler.assignPayload("\x06\x05\x01\x00\x80", 5);
    u->onPacket(filler);
  }
  if (recovered) *recovered = u->getRecoveredCount();
  return frames;
}

std::vector<RTPPacket> ffmpegStream() {
  std::vector<RTPPacket> out;
  UdpReceiver rx;
  std::string log;
  if (testsupport::runProgram({mediatest::findProgram("ffmpeg"), "-hide_banner", "-loglevel", "error", "-f", "lavfi",
                               "-i", "testsrc=size=320x240:rate=15", "-t", "4", "-c:v", "libx264", "-profile:v",
                               "baseline", "-pix_fmt", "yuv420p", "-g", "15", "-b:v", "150k", "-f", "rtp",
                               "-payload_type", "96", "rtp://127.0.0.1:" + std::to_string(rx.port) + "?pkt_size=1200"},
                              &log) != 0)
    return out;
  for (const std::string& g : rx.drain()) {
    RTPPacket p;
    if (p.parse(reinterpret_cast<const uint8_t*>(g.data()), int(g.size()))) out.push_back(p);
  }
  return out;
}

class Relay : public SIP::RTPPacker {
 public:
  Relay() : RTPPacker("H264/90000") {}
  void onMediaSample(SAL::MediaSample&) override {}
};

}  // namespace

// Our RED/FEC over ffmpeg's stream: the newest media packet of every FEC
// group is dropped and recovered byte for byte.
TEST_F(RedFec, RecoversDropsInFfmpegStream) {
  const std::vector<RTPPacket> stream = ffmpegStream();
  ASSERT_GT(stream.size(), 60u);
  SAL::SmartPtr<Frames> clean = playThrough(stream);
  ASSERT_EQ(clean->accessUnits(), 60);

  SAL::SmartPtr<Sink> sink;
  sink.attach(new Sink);
  SAL::SmartPtr<Relay> relay;
  relay.attach(new Relay);
  relay->setSender(sink.get());
  relay->enableRed(100, 101);
  for (RTPPacket p : stream) {
    p.setSequenceNumber(relay->getSeq());
    relay->setSeq(uint16_t(relay->getSeq() + 1));
    relay->send(p);
  }
  // Drop the last media packet before each run of FEC packets.
  std::vector<RTPPacket> lossy;
  std::vector<size_t> segment;
  int drops = 0;
  for (const RTPPacket& p : sink->packets) {
    const bool isFec = SIP::FecDecoder::getPrimaryPayloadType(p) == 101;
    if (isFec && !segment.empty()) {
      lossy.erase(lossy.begin() + long(segment.back()));
      segment.clear();
      ++drops;
    }
    if (!isFec) segment.push_back(lossy.size());
    lossy.push_back(p);
  }
  ASSERT_GT(drops, 30);
  int recovered = 0;
  testsupport::LogCapture logs("sip.protocol.rtp.videounpacker");
  SAL::SmartPtr<Frames> got = playThrough(lossy, 100, 101, &recovered);
  EXPECT_EQ(recovered, drops);
  EXPECT_EQ(got->accessUnits(), 60);
  EXPECT_FALSE(logs.contains("RECOVERED TOO LATE"));
  // Access units match byte for byte. (FEC packets occupy sequence numbers
  // of their own; a leap to an IDR over such a hole may skip a repeated
  // SPS/PPS pair, which the stream already delivered.)
  auto units = [](const Frames& f) {
    std::vector<std::string> out;
    for (size_t i = 0; i < f.samples.size(); ++i)
      if (!(f.flags[i] & (SIP::H264_FLAG_SPS | SIP::H264_FLAG_PPS))) out.push_back(f.samples[i]);
    return out;
  };
  EXPECT_TRUE(units(*got) == units(*clean));
}

namespace {

// ffmpeg's H.264 stream (libx264 with the given options) through a fresh
// unpacker: every access unit is delivered, the first a key frame, and
// ffprobe decodes what came out.
void reassembleFfmpegStream(const std::string& x264Params, const std::vector<std::string>& rateArgs = {}) {
  const std::string ffmpeg = mediatest::findProgram("ffmpeg");
  const std::string ffprobe = mediatest::findProgram("ffprobe");
  ASSERT_FALSE(ffmpeg.empty());
  ASSERT_FALSE(ffprobe.empty());
  UdpReceiver rx;
  ASSERT_GT(rx.port, 0);
  std::string log;
  std::vector<std::string> args = {ffmpeg, "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                   "testsrc=size=320x240:rate=15", "-t", "4", "-c:v", "libx264", "-profile:v",
                                   "baseline", "-pix_fmt", "yuv420p", "-g", "15", "-b:v", "150k"};
  args.insert(args.end(), rateArgs.begin(), rateArgs.end());
  for (const std::string& a : {std::string("-x264-params"), x264Params, std::string("-f"), std::string("rtp"),
                               std::string("-payload_type"), std::string("96"),
                               "rtp://127.0.0.1:" + std::to_string(rx.port) + "?pkt_size=1200"})
    args.push_back(a);
  ASSERT_EQ(testsupport::runProgram(args, &log), 0) << log;
  const std::vector<std::string> grams = rx.drain();
  ASSERT_GT(grams.size(), 60u);
  SAL::SmartPtr<SIP::H264RtpUnpacker> u;
  u.attach(new SIP::H264RtpUnpacker(static_cast<const char*>(nullptr)));
  SAL::SmartPtr<Frames> frames;
  frames.attach(new Frames);
  SAL::SmartPtr<Listener> l;
  l.attach(new Listener);
  u->setHandler(frames.get());
  u->setPacketsLostHandler(l.get());
  u->setAcceptAnySsrc(true);
  RTPPacket last;
  for (const std::string& g : grams) {
    RTPPacket p;
    ASSERT_TRUE(p.parse(reinterpret_cast<const uint8_t*>(g.data()), int(g.size())));
    u->onPacket(p);
    last = p;
  }
  // The last packets wait in the jitter buffer until more arrive: four SEI
  // packets behind the stream push them out.
  for (int i = 1; i <= 4; ++i) {
    RTPPacket filler = last;
    filler.setSequenceNumber(uint16_t(last.getSequenceNumber() + i));
    filler.setMarker(false);
    filler.assignPayload("\x06\x05\x01\x00\x80", 5);
    u->onPacket(filler);
  }
  const int played = frames->accessUnits();
  EXPECT_EQ(played, 60);
  ASSERT_FALSE(frames->flags.empty());
  int firstAu = 0;
  while (frames->flags[size_t(firstAu)] & (SIP::H264_FLAG_SPS | SIP::H264_FLAG_PPS)) ++firstAu;
  EXPECT_TRUE(frames->flags[size_t(firstAu)] & SIP::H264_FLAG_KEY);
  EXPECT_EQ(u->getWidth(), 320);
  EXPECT_EQ(u->getHeight(), 240);
  EXPECT_GE(l->keys, 4);

  testsupport::TempDir dir("h264-ffmpeg");
  const std::string path = dir.path() + "/out.h264";
  {
    std::ofstream f(path, std::ios::binary);
    const std::string bytes = toAnnexB(frames->samples);
    f.write(bytes.data(), std::streamsize(bytes.size()));
  }
  std::string probe;
  ASSERT_EQ(testsupport::runProgram({ffprobe, "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                                     "stream=nb_read_frames,width,height", "-of", "csv=p=0", path},
                                    &probe),
            0);
  EXPECT_NE(probe.find("320,240," + std::to_string(played)), std::string::npos) << probe;
}

}  // namespace

TEST_F(H264Unpacker, FfmpegStreamReassembles) { reassembleFfmpegStream("aud=0"); }

// Access unit delimiters (aggregated in front of the slices) carry no
// picture: the access units around them are whole.
TEST_F(H264Unpacker, FfmpegStreamWithDelimitersReassembles) { reassembleFfmpegStream("aud=1"); }

// Nor do filler data units (a constant bit rate stream).
TEST_F(H264Unpacker, FfmpegStreamWithFillerReassembles) {
  reassembleFfmpegStream("nal-hrd=cbr", {"-minrate", "150k", "-maxrate", "150k", "-bufsize", "150k"});
}

namespace {

// Sends each packet to a loopback UDP port, through SRTP when a context is set.
class UdpSink : public SIP::RtpSender {
 public:
  explicit UdpSink(int port) : m_fd(socket(AF_INET, SOCK_DGRAM, 0)) {
    m_to.sin_family = AF_INET;
    m_to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    m_to.sin_port = htons(uint16_t(port));
  }
  ~UdpSink() override { close(m_fd); }
  void sendPacket(RTPPacket& packet, int) override {
    RTPPacket p = packet;
    if (srtp) srtp->protectRtp(p);
    aString bytes;
    p.serialize(bytes);
    if (sendto(m_fd, bytes.data(), size_t(bytes.getLength()), 0, reinterpret_cast<const sockaddr*>(&m_to), sizeof m_to) > 0)
      ++sent;
  }
  bool isRateControlled() override { return false; }
  SAL::SmartPtr<SIP::SrtpContext> srtp;
  int sent = 0;

 private:
  int m_fd;
  sockaddr_in m_to{};
};

// Access units in the system's length-prefixed form: everything up to and
// including each slice (one slice per picture).
std::vector<std::string> accessUnits(const std::string& annexB) {
  std::vector<std::string> units;
  std::string current;
  for (const std::string& n : mediatest::annexBNals(annexB)) {
    mediatest::put32(current, uint32_t(n.size()));
    current += n;
    const int type = n[0] & 0x1F;
    if (type == 1 || type == 5) {
      units.push_back(current);
      current.clear();
    }
  }
  return units;
}

int framesIn(const std::string& framecrc) {
  int n = 0;
  std::istringstream in(framecrc);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty() && line[0] != '#') ++n;
  return n;
}

// ffmpeg makes a 4 s, 15 fps Annex B file; our packer sends it (plain RTP, or
// SRTP with a=crypto) to ffmpeg reading an SDP that carries our fmtp line;
// ffmpeg decodes every picture.
void packerToFfmpeg(bool srtp) {
  const std::string ffmpeg = mediatest::findProgram("ffmpeg");
  ASSERT_FALSE(ffmpeg.empty());
  testsupport::TempDir dir("h264-to-ffmpeg");
  const std::string in = dir.path() + "/in.h264";
  std::string log;
  ASSERT_EQ(testsupport::runProgram({ffmpeg, "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                     "testsrc=size=320x240:rate=15", "-t", "4", "-c:v", "libx264", "-profile:v",
                                     "baseline", "-pix_fmt", "yuv420p", "-g", "15", "-b:v", "150k", "-f", "h264", in},
                                    &log),
            0)
      << log;
  const std::vector<std::string> units = accessUnits(testsupport::readFile(in));
  ASSERT_EQ(units.size(), 60u);

  SIP::H264SDP record;
  SIP::H264SDP::setLevel(record, 130);
  aString fmtp;
  SIP::H264SDP::addToSdp(record, fmtp);
  const int port = testsupport::freePort(testsupport::PORT_UDP, 2);
  ASSERT_GT(port, 0);
  SAL::SmartPtr<SIP::SrtpContext> context;
  std::string sdp = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=share\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n";
  sdp += "m=video " + std::to_string(port) + (srtp ? " RTP/SAVP 96\r\n" : " RTP/AVP 96\r\n");
  sdp += "a=rtpmap:96 H264/90000\r\na=fmtp:96 " + std::string(fmtp.c_str()) + "\r\n";
  if (srtp) {
    SIP::SrtpContext::create(context, SIP::SrtpContext::AUTH_HMAC_SHA1_80, 1);
    std::string keySalt(reinterpret_cast<const char*>(context->getLocalMasterKey()), 16);
    keySalt.append(reinterpret_cast<const char*>(context->getLocalMasterSalt()), 14);
    aString inline64;
    SAL::Base64::encode(keySalt.data(), int(keySalt.size()), inline64);
    sdp += "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + std::string(inline64.c_str()) + "\r\n";
  }
  const std::string sdpPath = dir.path() + "/stream.sdp";
  {
    std::ofstream f(sdpPath, std::ios::binary);
    f << sdp;
  }
  const std::string out = dir.path() + "/out.crc";
  testsupport::ExternalProgram peer;
  // One decoding thread: no frame-thread delay. ffmpeg stops after 60 pictures.
  ASSERT_TRUE(peer.start({ffmpeg, "-hide_banner", "-loglevel", "error", "-threads", "1", "-protocol_whitelist",
                          "file,udp,rtp,srtp,crypto", "-i", sdpPath, "-frames:v", "60", "-f", "framecrc",
                          "-flush_packets", "1", out}));
  ASSERT_TRUE(testsupport::waitUntil([&] { return testsupport::udpPortTaken(port); }, 10000)) << sdp;

  SAL::SmartPtr<UdpSink> sink;
  sink.attach(new UdpSink(port));
  sink->srtp = context;
  SAL::SmartPtr<SIP::H264RtpPacker> packer;
  packer.attach(new SIP::H264RtpPacker(fmtp.c_str()));
  packer->setSender(sink.get());
  packer->setPayloadType(96);
  // ffmpeg's parser ends an access unit when the next one begins: the first
  // key frame sent once more behind the stream lets the sixtieth picture out.
  std::vector<std::string> sent = units;
  sent.push_back(units[0]);
  uint32_t i = 0;
  for (const std::string& u : sent) {
    SAL::MediaSample s;
    s.setData(u.data(), uint32_t(u.size()));
    s.setTimestamp(int64_t(i++) * 6000);
    packer->onMediaSample(s);
    usleep(2000);  // paced, so ffmpeg's socket keeps up
  }
  EXPECT_EQ(peer.wait(10000), 0) << testsupport::readFile(peer.logFile());
  const std::string crc = testsupport::readFile(out);
  EXPECT_EQ(framesIn(crc), 60) << crc << testsupport::readFile(peer.logFile());
  EXPECT_NE(crc.find("#dimensions 0: 320x240"), std::string::npos) << crc;
  // Pictures 0 to 59, each once.
  std::istringstream lines(crc);
  std::string line;
  std::vector<int> pts;
  while (std::getline(lines, line))
    if (!line.empty() && line[0] != '#') pts.push_back(std::stoi(line.substr(line.find(',') + 1)));
  for (int k = 0; k < int(pts.size()); ++k) EXPECT_EQ(pts[size_t(k)], k);
}

}  // namespace

TEST_F(H264Packer, FfmpegDecodesOurStream) { packerToFfmpeg(false); }

TEST_F(H264Packer, FfmpegDecodesOurSrtpStream) { packerToFfmpeg(true); }

// ffmpeg sends SRTP (AES_CM_128_HMAC_SHA1_80 under a key we give it); our
// SRTP context takes the packets back to RTP and the unpacker rebuilds the 60
// access units, as over plain RTP.
TEST_F(H264Unpacker, FfmpegSrtpStreamReassembles) {
  const std::string ffmpeg = mediatest::findProgram("ffmpeg");
  ASSERT_FALSE(ffmpeg.empty());
  std::string keySalt;
  for (int k = 0; k < 30; ++k) keySalt += char((k * 37 + 11) & 0xFF);
  aString params;
  SAL::Base64::encode(keySalt.data(), int(keySalt.size()), params);
  UdpReceiver rx;
  ASSERT_GT(rx.port, 0);
  std::string log;
  ASSERT_EQ(testsupport::runProgram({ffmpeg, "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                     "testsrc=size=320x240:rate=15", "-t", "4", "-c:v", "libx264", "-profile:v",
                                     "baseline", "-pix_fmt", "yuv420p", "-g", "15", "-b:v", "150k", "-f", "rtp",
                                     "-payload_type", "96", "-srtp_out_suite", "AES_CM_128_HMAC_SHA1_80",
                                     "-srtp_out_params", params.c_str(),
                                     "srtp://127.0.0.1:" + std::to_string(rx.port) + "?pkt_size=1200"},
                                    &log),
            0)
      << log;
  const std::vector<std::string> grams = rx.drain();
  ASSERT_GT(grams.size(), 60u);
  SAL::SmartPtr<SIP::SrtpContext> srtp;
  SIP::SrtpContext::create(srtp, SIP::SrtpContext::AUTH_HMAC_SHA1_80, 1);
  srtp->setRemoteMasterKey(reinterpret_cast<const uint8_t*>(keySalt.data()),
                           reinterpret_cast<const uint8_t*>(keySalt.data()) + 16);
  std::vector<RTPPacket> packets;
  int refused = 0;
  for (const std::string& g : grams) {
    RTPPacket p;
    ASSERT_TRUE(p.parseKeepPadding(reinterpret_cast<const uint8_t*>(g.data()), int(g.size())));
    if (srtp->unprotectRtp(p))
      packets.push_back(p);
    else
      ++refused;
  }
  EXPECT_EQ(refused, 0);
  SAL::SmartPtr<Frames> frames = playThrough(packets);
  EXPECT_EQ(frames->accessUnits(), 60);
  ASSERT_FALSE(frames->flags.empty());
  size_t firstAu = 0;
  while (firstAu < frames->flags.size() && (frames->flags[firstAu] & (SIP::H264_FLAG_SPS | SIP::H264_FLAG_PPS))) ++firstAu;
  ASSERT_LT(firstAu, frames->flags.size());
  EXPECT_TRUE(frames->flags[firstAu] & SIP::H264_FLAG_KEY);

  // The same pictures as ffprobe counts them.
  const std::string ffprobe = mediatest::findProgram("ffprobe");
  testsupport::TempDir dir("h264-srtp-ffmpeg");
  const std::string path = dir.path() + "/out.h264";
  {
    std::ofstream f(path, std::ios::binary);
    const std::string bytes = toAnnexB(frames->samples);
    f.write(bytes.data(), std::streamsize(bytes.size()));
  }
  std::string probe;
  ASSERT_EQ(testsupport::runProgram({ffprobe, "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                                     "stream=nb_read_frames,width,height", "-of", "csv=p=0", path},
                                    &probe),
            0);
  EXPECT_NE(probe.find("320,240,60"), std::string::npos) << probe;
}

// Recovery where the protected numbers wrap past 65535 and where the media
// packets carry a header extension: the packet comes back whole, extension
// included.
TEST_F(RedFec, RecoveryAcrossTheWrapAndWithExtensions) {
  struct Case {
    uint16_t base;
    bool ext;
    int drop;  // the media packet lost
  };
  const Case cases[] = {{100, false, 2}, {65533, false, 3}, {65533, false, 2}, {65534, true, 1}, {100, true, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.base) + (c.ext ? " ext" : "") + " drop " + std::to_string(c.drop));
    SIP::RedRtpPacker enc;
    enc.setPayloadTypes(100, 101);
    enc.setFecOverhead(0.4f);
    std::vector<RTPPacket> media, red;
    for (int i = 0; i < 5; ++i) {
      RTPPacket p = packetWith(uint16_t(c.base + i), nal(0x41, size_t(50 + 37 * i)), i == 4, 3000 + uint32_t(i));
      if (c.ext) {
        const char d[2] = {char(0x30), char(i)};
        p.setExtension(0xBEDE, aString(d, 2));
      }
      RTPPacket r;
      enc.wrap(p, r);
      media.push_back(p);
      red.push_back(r);
    }
    std::vector<RTPPacket> fec;
    RTPPacket f;
    while (enc.nextFecPacket(f)) fec.push_back(f);
    SIP::RtpPacketQueue q;
    q.setHistorySize(48);
    SIP::FecDecoder dec;
    dec.setFecPayloadType(101);
    std::vector<RTPPacket> recovered;
    auto feed = [&](RTPPacket r, uint16_t seq) {
      r.setSequenceNumber(seq);
      RTPPacket out;
      const int res = dec.decode(r, out, q);
      if (res == 2) q.add(out);
      dec.tryRecover(q);
      for (RTPPacket& p : dec.recovered()) recovered.push_back(p);
    };
    for (int i = 0; i < 5; ++i)
      if (i != c.drop) feed(red[size_t(i)], uint16_t(c.base + i));
    for (size_t i = 0; i < fec.size(); ++i) feed(fec[i], uint16_t(c.base + 5 + i));
    ASSERT_EQ(recovered.size(), 1u);
    const RTPPacket& got = recovered[0];
    EXPECT_EQ(got.getSequenceNumber(), uint16_t(c.base + c.drop));
    EXPECT_EQ(got.getTimestamp(), 3000u + uint32_t(c.drop));
    EXPECT_EQ(payloadOf(got), payloadOf(media[size_t(c.drop)]));
    // Byte for byte, but for the SSRC that FEC does not carry.
    aString lost, back;
    media[size_t(c.drop)].serialize(lost);
    got.serialize(back);
    std::string expected(lost.c_str(), size_t(lost.getLength()));
    expected.replace(8, 4, std::string(4, '\0'));
    EXPECT_EQ(std::string(back.c_str(), size_t(back.getLength())), expected);
    EXPECT_EQ((uint8_t(expected[0]) & RTPPacket::kExtensionBit) != 0, c.ext);
  }
}
