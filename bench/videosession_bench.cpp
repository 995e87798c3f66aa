// bench-links: sipcodecs platform
// Pre-encoded 640x480 H.264 (a key frame and 59 delta pictures of the
// synthetic camera at 1 Mbit/s) through the sending and receiving chain of
// the video session over loopback with SRTP: the H.264 packer, SRTP protect
// in the RTP/RTCP transport, UDP, SRTP unprotect, the H.264 unpacker (the
// access units counted at its output). Beside it, in the same run, a plain
// UDP send and receive of the very datagrams the chain sent. The counter
// "pps" is the packets per second received; the goal is the chain at half
// the plain rate or better. Each iteration sends the 60 pictures, each
// picture's packets at once, then waits (at most 100 ms) until they arrived.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/H264Codec.h"
#include "Platform/SyntheticCamera.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Codecs/H264Rtp.h"
#include "SIP/Codecs/RtpRtcpTransport.h"
#include "SIP/Codecs/SrtpContext.h"

namespace {

using Clock = std::chrono::steady_clock;

// 60 access units of 640x480, 4-byte lengths before each NAL unit.
const std::vector<std::vector<uint8_t>>& stream() {
  static const std::vector<std::vector<uint8_t>> units = [] {
    std::vector<std::vector<uint8_t>> out;
    Platform::H264Encoder encoder;
    Platform::H264Encoder::Settings settings;
    settings.width = 640;
    settings.height = 480;
    settings.frameRate = 30;
    settings.bitrate = 1000000;
    encoder.open(settings);
    std::vector<uint8_t> picture, au;
    for (uint32_t n = 0; n < 60; ++n) {
      Platform::SyntheticCamera::render(640, 480, Platform::SyntheticCamera::PixelFormat::I420, n, false, picture);
      bool key = false;
      if (encoder.encode(picture.data(), int64_t(n) * 33, Platform::NalFraming::LengthPrefixed, au, key) &&
          !au.empty())
        out.push_back(au);
    }
    return out;
  }();
  return units;
}

// Counts the packets on their way into the unpacker, and the access units
// out of it.
class Counter : public SIP::RtpPacketHandler, public SAL::MediaSampleHandler {
 public:
  void onRtpPacket(SIP::RTPPacket& packet) override {
    ++packets;
    unpacker->onPacket(packet);
  }
  void onMediaSample(SAL::MediaSample&) override { ++frames; }
  SIP::H264RtpUnpacker* unpacker = nullptr;
  std::atomic<int64_t> packets{0};
  std::atomic<int64_t> frames{0};
};

// Keeps a copy of every datagram the chain sends (for the plain run).
class Recorder : public SIP::RtpSender {
 public:
  void sendPacket(SIP::RTPPacket& packet, int) override {
    aString bytes;
    packet.serialize(bytes);
    datagrams.emplace_back(bytes.c_str(), bytes.c_str() + bytes.getLength());
    lastOfPicture.push_back(packet.getMarker());
  }
  bool isRateControlled() override { return false; }
  std::vector<std::vector<uint8_t>> datagrams;
  std::vector<bool> lastOfPicture;
};

bool waitFor(const std::function<bool()>& done, int ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (!done() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::microseconds(200));
  return done();
}

void BM_VideoChainSrtpLoopback(benchmark::State& state) {
  SAL::ConfigurationStore::setInt("RTP.MTU", 1300);
  const auto& units = stream();
  SAL::SmartPtr<SIP::RtpRtcpTransport> a, b;
  SIP::RtpRtcpTransport::create(a, SAL::Host::IPv4, SIP::RtpRtcpTransport::TMode_DedicatedSQM, 0);
  SIP::RtpRtcpTransport::create(b, SAL::Host::IPv4, SIP::RtpRtcpTransport::TMode_DedicatedSQM, 0);
  SAL::SmartPtr<SIP::SrtpContext> ka, kb;
  SIP::SrtpContext::create(ka, SIP::SrtpContext::AUTH_HMAC_SHA1_80, 1);
  SIP::SrtpContext::create(kb, SIP::SrtpContext::AUTH_HMAC_SHA1_80, 1);
  kb->setRemoteMasterKey(ka->getLocalMasterKey(), ka->getLocalMasterSalt());
  ka->setRemoteMasterKey(kb->getLocalMasterKey(), kb->getLocalMasterSalt());
  a->setSrtpContext(ka.get());
  b->setSrtpContext(kb.get());
  if (!a->init(0) || !b->init(0)) {
    state.SkipWithError("no UDP ports");
    return;
  }
  a->setRemoteAddress(SAL::Host("127.0.0.1", b->getRtpLocalAddress().getPort()));
  b->setRemoteAddress(SAL::Host("127.0.0.1", a->getRtpLocalAddress().getPort()));
  SAL::SmartPtr<SIP::H264RtpUnpacker> unpacker;
  unpacker.attach(new SIP::H264RtpUnpacker("packetization-mode=1"));
  unpacker->setAcceptAnySsrc(true);
  SAL::SmartPtr<Counter> counter;
  counter.attach(new Counter);
  counter->unpacker = unpacker.get();
  unpacker->setHandler(static_cast<SAL::MediaSampleHandler*>(counter.get()));
  b->setRtpHandler(counter.get());
  SAL::SmartPtr<SIP::H264RtpPacker> packer;
  packer.attach(new SIP::H264RtpPacker("packetization-mode=1"));
  packer->setPayloadType(99);
  packer->setSender(a.get());
  SAL::MediaSample sample;
  uint32_t ts = 0;
  int64_t sent = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    for (const auto& au : units) {
      const int64_t before = int64_t(packer->getPacketsSent());
      sample.setData(au.data(), uint32_t(au.size()));
      sample.setTimestamp(ts += 3000);
      packer->onMediaSample(sample);
      sent += int64_t(packer->getPacketsSent()) - before;
      waitFor([&] { return counter->packets.load() >= sent; }, 100);
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  state.counters["pps"] = double(counter->packets.load()) / seconds;
  state.counters["lost"] = double(sent - counter->packets.load());
  state.counters["frames"] = double(counter->frames.load());
  a->stop();
  b->stop();
}
BENCHMARK(BM_VideoChainSrtpLoopback)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PlainUdpSameDatagrams(benchmark::State& state) {
  SAL::ConfigurationStore::setInt("RTP.MTU", 1300);
  // The datagrams of one pass of the chain (SRTP adds its 10-byte tag).
  SAL::SmartPtr<Recorder> recorder;
  recorder.attach(new Recorder);
  SAL::SmartPtr<SIP::H264RtpPacker> packer;
  packer.attach(new SIP::H264RtpPacker("packetization-mode=1"));
  packer->setPayloadType(99);
  packer->setSender(recorder.get());
  SAL::MediaSample sample;
  uint32_t ts = 0;
  for (const auto& au : stream()) {
    sample.setData(au.data(), uint32_t(au.size()));
    sample.setTimestamp(ts += 3000);
    packer->onMediaSample(sample);
  }
  for (auto& d : recorder->datagrams) d.resize(d.size() + 10, 0);
  const int tx = ::socket(AF_INET, SOCK_DGRAM, 0), rx = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof to;
  ::bind(rx, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::getsockname(rx, reinterpret_cast<sockaddr*>(&to), &length);
  std::atomic<int64_t> received{0};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    char buffer[2048];
    while (!stop) {
      pollfd p{rx, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0 && ::recv(rx, buffer, sizeof buffer, 0) > 0) ++received;
    }
  });
  int64_t sent = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    for (size_t i = 0; i < recorder->datagrams.size(); ++i) {
      const auto& d = recorder->datagrams[i];
      ::sendto(tx, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      ++sent;
      if (recorder->lastOfPicture[i]) waitFor([&] { return received.load() >= sent; }, 100);
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  state.counters["pps"] = double(received.load()) / seconds;
  state.counters["lost"] = double(sent - received.load());
  stop = true;
  reader.join();
  ::close(tx);
  ::close(rx);
}
BENCHMARK(BM_PlainUdpSameDatagrams)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
