// H.264 over RTP under packet loss: an ffmpeg-made stream of four slices per
// picture goes through our packer, loses packets by seeded patterns on the
// way, and comes out of our unpacker. Every access unit that comes out is
// byte for byte one of the source's, whole and with its reference chain
// intact; every damaged one stays out and is reported; groups that lost
// nothing come out whole.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "MediaCapture.h"
#include "Mtu1240Fixture.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Codecs/H264Rtp.h"
#include "SIP/Codecs/RedFec.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

using SIP::RTPPacket;

namespace {

// With "RTP.MTU" at 1240 and the FEC average left as found (the fixture).
class H264Loss : public Mtu1240 {};

constexpr uint32_t kTicksPerPicture = 6000;

class Sink : public SIP::RtpSender {
 public:
  void sendPacket(RTPPacket& packet, int) override { packets.push_back(packet); }
  bool isRateControlled() override { return false; }
  std::vector<RTPPacket> packets;
};

// What reached the decoder side, in order: "D<n>" an access unit delivered
// (n = its picture number), "L" a loss report, "R" a key-frame request.
class Frames : public SAL::MediaSampleHandler {
 public:
  void onMediaSample(SAL::MediaSample& s) override {
    if (s.getFlag() & (SIP::H264_FLAG_SPS | SIP::H264_FLAG_PPS)) return;
    const int n = int(s.getTimestamp() / kTicksPerPicture);
    units[n].push_back(std::string(reinterpret_cast<const char*>(s.data()), s.size()));
    order.push_back(n);
    events.push_back("D" + std::to_string(n));
  }
  void onPacketsLost(int32_t count) override {
    lostPackets += count;
    ++lossReports;
    events.push_back("L");
  }
  std::map<int, std::vector<std::string>> units;
  std::vector<int> order;
  std::vector<std::string> events;
  int lostPackets = 0;
  int lossReports = 0;
};

class Listener : public SIP::PacketsLostListener {
 public:
  explicit Listener(std::vector<std::string>* events) : m_events(events) {}
  void nackSequenceFrom(uint16_t, int) override {}
  void onIdrNeeded() override {
    ++requests;
    m_events->push_back("R");
  }
  int requests = 0;

 private:
  std::vector<std::string>* m_events;
};

bool isSlice(const std::string& nal) {
  const int type = nal[0] & 0x1F;
  return type == 1 || type == 5;
}

// One picture of the source: what the packer is given (every NAL unit) and
// what the unpacker must hand on (the slices; SEI is dropped and parameter
// sets travel as samples of their own).
struct Picture {
  std::string input;
  std::string slices;
  bool idr = false;
  int group = -1;
};

// A new picture begins at a NAL unit that precedes slices, or at a slice with
// first_mb_in_slice 0, once the current picture holds a slice.
std::vector<Picture> pictures(const std::string& annexB) {
  std::vector<Picture> out;
  Picture cur;
  bool haveSlice = false;
  int group = -1;
  for (const std::string& n : mediatest::annexBNals(annexB)) {
    if (n.empty()) continue;
    const bool firstSlice = isSlice(n) && n.size() > 1 && (uint8_t(n[1]) & 0x80);
    if (haveSlice && (!isSlice(n) || firstSlice)) {
      out.push_back(cur);
      cur = Picture();
      haveSlice = false;
    }
    mediatest::put32(cur.input, uint32_t(n.size()));
    cur.input += n;
    if (isSlice(n)) {
      mediatest::put32(cur.slices, uint32_t(n.size()));
      cur.slices += n;
      if ((n[0] & 0x1F) == 5 && !haveSlice) {
        cur.idr = true;
        ++group;
      }
      cur.group = group;
      haveSlice = true;
    }
  }
  if (haveSlice) out.push_back(cur);
  return out;
}

struct Source {
  std::vector<Picture> pictures;
  std::vector<RTPPacket> packets;  // as the packer sent them
  std::vector<int> pictureOf;      // per packet
  std::vector<bool> carriesSlice;  // per packet: not a lone SEI or parameter set
};

// ffmpeg makes 4 s at 15 fps, a key frame every 10 pictures, four slices per
// picture; our packer sends it (RED and FEC when asked).
Source makeSource(bool red) {
  Source src;
  const std::string ffmpeg = mediatest::findProgram("ffmpeg");
  EXPECT_FALSE(ffmpeg.empty());
  testsupport::TempDir dir("h264-loss");
  const std::string path = dir.path() + "/in.h264";
  std::string log;
  EXPECT_EQ(testsupport::runProgram({ffmpeg, "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                     "testsrc=size=320x240:rate=15", "-t", "4", "-c:v", "libx264", "-profile:v",
                                     "baseline", "-pix_fmt", "yuv420p", "-g", "10", "-b:v", "1000k", "-x264-params",
                                     "slices=4", "-f", "h264", path},
                                    &log),
            0)
      << log;
  src.pictures = pictures(testsupport::readFile(path));
  SAL::SmartPtr<Sink> sink;
  sink.attach(new Sink);
  SAL::SmartPtr<SIP::H264RtpPacker> packer;
  packer.attach(new SIP::H264RtpPacker("packetization-mode=1"));
  packer->setSender(sink.get());
  packer->setPayloadType(96);
  if (red) packer->enableRed(100, 101);
  for (size_t i = 0; i < src.pictures.size(); ++i) {
    SAL::MediaSample s;
    s.setData(src.pictures[i].input.data(), uint32_t(src.pictures[i].input.size()));
    s.setTimestamp(int64_t(i) * kTicksPerPicture);
    packer->onMediaSample(s);
  }
  src.packets = sink->packets;
  for (const RTPPacket& p : src.packets) {
    src.pictureOf.push_back(int(p.getTimestamp() / kTicksPerPicture));
    int type = uint8_t(p.getPayload()[0]) & 0x1F;
    if (red) type = uint8_t(p.getPayload()[1]) & 0x1F;
    src.carriesSlice.push_back(type != 6 && type != 7 && type != 8);
  }
  return src;
}

struct Outcome {
  SAL::SmartPtr<Frames> frames;
  SAL::SmartPtr<Listener> listener;
  int lostFrames = 0;
  int recovered = 0;
};

Outcome play(const Source& src, const std::set<size_t>& dropped, bool red) {
  Outcome out;
  out.frames.attach(new Frames);
  out.listener.attach(new Listener(&out.frames->events));
  SAL::SmartPtr<SIP::H264RtpUnpacker> u;
  u.attach(new SIP::H264RtpUnpacker(static_cast<const char*>(nullptr)));
  u->setHandler(out.frames.get());
  u->setPacketsLostHandler(out.listener.get());
  u->setAcceptAnySsrc(true);
  if (red) u->enableRedFec(100, 101);
  for (size_t i = 0; i < src.packets.size(); ++i) {
    if (dropped.count(i)) continue;
    RTPPacket p = src.packets[i];
    u->onPacket(p);
  }
  // The end of the stream: what waits in the jitter buffer comes out.
  u->flush();
  out.lostFrames = u->getLostFrames();
  out.recovered = u->getRecoveredCount();
  return out;
}

// Checks one run against the source; `dropped` are the packets that never
// arrived (none of them recovered by FEC).
void check(const Source& src, const std::set<size_t>& dropped, const Outcome& out, const std::string& name) {
  SCOPED_TRACE(name);
  const size_t n = src.pictures.size();
  std::vector<bool> damaged(n, false);
  std::set<int> lossyGroups;
  for (size_t i : dropped) {
    const int pic = src.pictureOf[i];
    if (src.carriesSlice[i]) damaged[size_t(pic)] = true;
    lossyGroups.insert(src.pictures[size_t(pic)].group);
  }
  // Every picture of x264's baseline stream is a reference: a picture is
  // decodable when it and every picture since its group's key frame are whole.
  std::vector<bool> chainWhole(n, false);
  for (size_t i = 0; i < n; ++i)
    chainWhole[i] = !damaged[i] && (src.pictures[i].idr || (i > 0 && chainWhole[i - 1]));

  int last = -1;
  for (int k : out.frames->order) {
    EXPECT_GT(k, last) << "picture " << k << " out of order or twice";
    last = k;
  }
  for (const auto& [k, samples] : out.frames->units) {
    ASSERT_LT(size_t(k), n);
    ASSERT_EQ(samples.size(), 1u) << "picture " << k;
    EXPECT_TRUE(samples[0] == src.pictures[size_t(k)].slices) << "picture " << k << " differs from the source";
    EXPECT_TRUE(chainWhole[size_t(k)]) << "picture " << k << " delivered though it or its references were damaged";
  }
  for (size_t i = 0; i < n; ++i) {
    if (lossyGroups.count(src.pictures[i].group)) continue;
    EXPECT_EQ(out.frames->units.count(int(i)), 1u) << "picture " << i << " of a group that lost nothing is missing";
  }
  if (dropped.empty()) {
    EXPECT_EQ(out.frames->units.size(), n);
    EXPECT_EQ(out.lostFrames, 0);
    EXPECT_EQ(out.frames->lossReports, 0);
    EXPECT_EQ(out.listener->requests, 0);
    return;
  }
  EXPECT_GT(out.lostFrames, 0);
  EXPECT_GT(out.listener->requests, 0);
  EXPECT_GT(out.frames->lossReports, 0);
  // Each damaged picture is reported (a loss report and a key-frame request)
  // before any later picture comes out.
  const std::vector<std::string>& ev = out.frames->events;
  // (A loss behind the last packet that arrived cannot be known.)
  size_t lastArrived = 0;
  for (size_t i = 0; i < src.packets.size(); ++i)
    if (!dropped.count(i)) lastArrived = i;
  for (size_t i = 0; i < n; ++i) {
    if (!damaged[i] || src.pictureOf[lastArrived] < int(i)) continue;
    size_t from = 0;
    for (size_t e = 0; e < ev.size(); ++e)
      if (ev[e][0] == 'D' && std::stoi(ev[e].substr(1)) < int(i)) from = e + 1;
    size_t to = ev.size();
    for (size_t e = ev.size(); e-- > 0;)
      if (ev[e][0] == 'D' && std::stoi(ev[e].substr(1)) > int(i)) to = e;
    bool report = false, request = false;
    for (size_t e = from; e < to; ++e) {
      report |= ev[e] == "L";
      request |= ev[e] == "R";
    }
    EXPECT_TRUE(report && request) << "damaged picture " << i << " not reported";
  }
}

// The packets of picture k that carry slices.
std::vector<size_t> slicePackets(const Source& src, int k) {
  std::vector<size_t> out;
  for (size_t i = 0; i < src.packets.size(); ++i)
    if (src.pictureOf[i] == k && src.carriesSlice[i]) out.push_back(i);
  return out;
}

}  // namespace

TEST_F(H264Loss, SeededLossPatterns) {
  const Source src = makeSource(false);
  ASSERT_EQ(src.pictures.size(), 60u);
  // Every picture has several slices and is a reference picture.
  for (const Picture& p : src.pictures) {
    int slices = 0;
    for (size_t q = 0; q + 4 < p.slices.size();) {
      const uint32_t len = (uint32_t(uint8_t(p.slices[q])) << 24) | (uint32_t(uint8_t(p.slices[q + 1])) << 16) |
                           (uint32_t(uint8_t(p.slices[q + 2])) << 8) | uint8_t(p.slices[q + 3]);
      EXPECT_NE(uint8_t(p.slices[q + 4]) & 0x60, 0);
      ++slices;
      q += 4 + len;
    }
    EXPECT_EQ(slices, 4);
  }
  ASSERT_EQ(src.pictures[20].group, 2);
  ASSERT_TRUE(src.pictures[20].idr);

  struct Case {
    std::string name;
    std::set<size_t> dropped;
  };
  std::vector<Case> cases;
  cases.push_back({"no loss", {}});
  for (uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u}) {
    std::mt19937 rng(seed);
    Case c{"1 in 20, seed " + std::to_string(seed), {}};
    for (size_t i = 0; i < src.packets.size(); ++i)
      if (rng() % 20 == 0) c.dropped.insert(i);
    cases.push_back(c);
  }
  // One packet in the middle of the third group's key frame.
  const std::vector<size_t> idr = slicePackets(src, 20);
  ASSERT_GE(idr.size(), 3u);
  cases.push_back({"key frame", {idr[idr.size() / 2]}});
  // The key frame's last packet: its marker never arrives.
  cases.push_back({"key frame marker", {idr.back()}});
  // One packet in the middle of a P picture of several packets.
  int p = 33;
  while (slicePackets(src, p).size() < 3) ++p;
  ASSERT_LT(p, 40);
  const std::vector<size_t> pPackets = slicePackets(src, p);
  cases.push_back({"P picture", {pPackets[1]}});
  // The first packet of a P picture of several packets: its head is lost.
  int q = 13;
  while (slicePackets(src, q).size() < 2) ++q;
  ASSERT_LT(q, 20);
  cases.push_back({"P picture head", {slicePackets(src, q)[0]}});
  // A burst of eight from the end of one group into the next key frame.
  const size_t burstStart = slicePackets(src, 39).back() - 3;
  std::set<size_t> burst;
  for (size_t i = burstStart; i < burstStart + 8; ++i) burst.insert(i);
  cases.push_back({"burst", burst});

  for (const Case& c : cases) {
    const Outcome out = play(src, c.dropped, false);
    check(src, c.dropped, out, c.name);
  }
}

// With RED and FEC the FEC packets take sequence numbers of their own; those
// are not losses, and a lost packet that FEC rebuilds costs nothing.
TEST_F(H264Loss, FecNumbersAndRecoveredPackets) {
  const Source src = makeSource(true);
  ASSERT_EQ(src.pictures.size(), 60u);
  const Outcome clean = play(src, {}, true);
  check(src, {}, clean, "RED, no loss");

  // The newest media packet before every run of FEC packets is dropped.
  std::set<size_t> dropped;
  size_t lastMedia = SIZE_MAX;
  for (size_t i = 0; i < src.packets.size(); ++i) {
    const bool fec = SIP::FecDecoder::getPrimaryPayloadType(src.packets[i]) == 101;
    if (fec && lastMedia != SIZE_MAX) {
      dropped.insert(lastMedia);
      lastMedia = SIZE_MAX;
    }
    if (!fec) lastMedia = i;
  }
  ASSERT_GT(dropped.size(), 40u);
  const Outcome out = play(src, dropped, true);
  EXPECT_EQ(out.recovered, int(dropped.size()));
  check(src, {}, out, "RED, every loss recovered");
}
