// bench-links: sipcodecs
// Packetising and reassembling a 720p H.264 stream (one 60 kB key frame and
// 15 kB delta frames, 1200-byte payloads), in frames per second, beside a
// plain copy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Codecs/H264Rtp.h"

namespace {

// A group of 15 synthetic frames goes through the packer, whose packets Loop hands straight to the
// unpacker in the same call, so no socket or thread is involved; the second benchmark only copies
// the same frames. Each frame is a 4-byte big-endian length (60000 is 00 00 EA 60), a NAL header
// byte, a slice header byte and patterned filler. The size must be at least 2, because both header
// bytes are always written.
std::string frameBytes(size_t size, uint8_t header) {
  std::string s(4 + size, '\0');
  s[0] = char(size >> 24);
  s[1] = char(size >> 16);
  s[2] = char(size >> 8);
  s[3] = char(size);
  s[4] = char(header);
  s[5] = char(0x88);  // first_mb_in_slice 0, slice_type 7 (I), pps 0
  for (size_t i = 6; i < s.size(); ++i) s[i] = char((i * 131) & 0xFF);
  return s;
}

// The unpacker is borrowed, so it must be set before the first packet and outlive the packer's use
// of this sender.
class Loop : public SIP::RtpSender {
 public:
  void sendPacket(SIP::RTPPacket& p, int) override { unpacker->onPacket(p); }
  bool isRateControlled() override { return false; }
  SIP::H264RtpUnpacker* unpacker = nullptr;
};

class Count : public SAL::MediaSampleHandler {
 public:
  void onMediaSample(SAL::MediaSample&) override { ++frames; }
  int64_t frames = 0;
};

void BM_PacketiseAndReassemble720p(benchmark::State& state) {
  // Set before the packer and unpacker are constructed, so that they find it in place.
  SAL::ConfigurationStore::setInt("RTP.MTU", 1240);
  std::vector<std::string> gop;
  // The low five bits of the header give the NAL type: 0x65 is 5, a key frame slice, and 0x41 is
  // 1, a delta slice.
  gop.push_back(frameBytes(60000, 0x65));
  for (int i = 0; i < 14; ++i) gop.push_back(frameBytes(15000, 0x41));
  SAL::SmartPtr<SIP::H264RtpUnpacker> u;
  u.attach(new SIP::H264RtpUnpacker(static_cast<const char*>(nullptr)));
  SAL::SmartPtr<Count> count;
  count.attach(new Count);
  u->setHandler(count.get());
  u->setAcceptAnySsrc(true);
  SAL::SmartPtr<Loop> loop;
  loop.attach(new Loop);
  loop->unpacker = u.get();
  SAL::SmartPtr<SIP::H264RtpPacker> packer;
  // Mode 1 permits fragmentation units, without which a 15 kB slice could not be split over
  // 1200-byte payloads.
  packer.attach(new SIP::H264RtpPacker("packetization-mode=1"));
  packer->setSender(loop.get());
  packer->setPayloadType(96);
  SAL::MediaSample s;
  int64_t frames = 0, bytes = 0;
  uint32_t ts = 0;
  for (auto _ : state) {
    for (const std::string& f : gop) {
      s.setData(f.data(), uint32_t(f.size()));
      // 3000 ticks of the 90 kHz video clock are one frame at 30 fps; unsigned wrap-around is
      // normal for RTP timestamps.
      s.setTimestamp(ts += 3000);
      packer->onMediaSample(s);
      ++frames;
      bytes += int64_t(f.size());
    }
  }
  state.counters["fps"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_PacketiseAndReassemble720p);

void BM_PlainCopy720p(benchmark::State& state) {
  std::vector<std::string> gop;
  gop.push_back(frameBytes(60000, 0x65));
  for (int i = 0; i < 14; ++i) gop.push_back(frameBytes(15000, 0x41));
  std::vector<char> dst(70000);
  int64_t frames = 0, bytes = 0;
  for (auto _ : state) {
    for (const std::string& f : gop) {
      std::memcpy(dst.data(), f.data(), f.size());
      // Keeps the compiler from dropping a copy whose result is never read.
      benchmark::DoNotOptimize(dst.data());
      ++frames;
      bytes += int64_t(f.size());
    }
  }
  state.counters["fps"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_PlainCopy720p);

}  // namespace
