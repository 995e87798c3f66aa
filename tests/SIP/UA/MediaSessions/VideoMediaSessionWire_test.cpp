// Two video media sessions of ours sending to each other over UDP on
// loopback (signalling on the virtual clock), the synthetic camera and the
// H.264 encoder on one side: a relay in the path of one direction drops 10
// of its first 210 RTP packets. The receiver counts the loss and asks for a
// key frame (PLI, or FIR when the sender does not announce PLI); a generic
// NACK of the receiver reaches the sender's encoder.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "SAL/OS/SyntheticVideoIn.h"
#include "SIP/UA/MediaSessions/VideoMediaSession.h"
#include "tests/SIP/UA/MediaSessions/VideoPairFixture.h"
#include "tests/support/ExternalProgram.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RunProgram.h"
#include "tests/support/WaitUntil.h"

namespace mediatest {
namespace {

using SIP::VideoMediaSession;

// Forwards RTP (its even port) and RTCP (the next one) to a destination on
// loopback, dropping H.264 packets 51 to 60 and every one after the 211th.
// The receiver takes the first packet of a new source as its probation
// (RFC 3550), so it counts 210 expected packets, 200 of them received.
class LossRelay {
 public:
  bool start(uint16_t destination) {
    m_destination = destination;
    for (uint16_t port = 46000; port < 47000; port += 2) {
      if (bindPort(m_rtp, port) && bindPort(m_rtcp, uint16_t(port + 1))) {
        m_port = port;
        m_thread = std::thread([this] { run(); });
        return true;
      }
      closeAll();
    }
    return false;
  }
  ~LossRelay() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    closeAll();
  }
  uint16_t port() const { return m_port; }
  int rtpSeen() const { return m_seen.load(); }

 private:
  static bool bindPort(int& fd, uint16_t port) {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  void closeAll() {
    if (m_rtp >= 0) ::close(m_rtp);
    if (m_rtcp >= 0) ::close(m_rtcp);
    m_rtp = m_rtcp = -1;
  }
  void forward(int fd, uint16_t port, const char* data, ssize_t n) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, data, size_t(n), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  void run() {
    char buffer[2048];
    while (!m_stop) {
      pollfd fds[2] = {{m_rtp, POLLIN, 0}, {m_rtcp, POLLIN, 0}};
      if (::poll(fds, 2, 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const ssize_t n = ::recv(m_rtp, buffer, sizeof buffer, 0);
        // Only the H.264 packets count (not the keep-alive packets).
        const bool media = n > 12 && (buffer[1] & 0x7F) == 99;
        const int seen = media ? ++m_seen : m_seen.load();
        if (n > 0 && (!media || (!(seen > 50 && seen <= 60) && seen <= 211))) forward(m_rtp, m_destination, buffer, n);
      }
      if (fds[1].revents & POLLIN) {
        const ssize_t n = ::recv(m_rtcp, buffer, sizeof buffer, 0);
        if (n > 0) forward(m_rtcp, uint16_t(m_destination + 1), buffer, n);
      }
    }
  }

  int m_rtp = -1, m_rtcp = -1;
  uint16_t m_port = 0, m_destination = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_seen{0};
  std::thread m_thread;
};

class VideoWire : public VideoPairFixture {
 protected:
  void configure() override {
    VideoPairFixture::configure();
    // Several packets a picture, so the 210 packets pass in a few seconds.
    SAL::ConfigurationStore::setInt("codec.h264.bitrate", 1500000);
  }
};

TEST_F(VideoWire, LossIsCountedAndAnsweredWithNackAndKeyFrameRequests) {
  struct Case {
    std::string feedback;
    const char* request;      // what the receiver logs for its key-frame request
    const char* senderSaw;    // what the sender's RTP session logs, or null
  };
  const Case cases[] = {
      {"a=rtcp-fb:* nack\r\na=rtcp-fb:* nack pli\r\n", "the other side supports PLI", nullptr},
      {"a=rtcp-fb:* nack\r\n", "the other side does not support PLI, so sending FIR",
       "Received an FIR RTCP, forcing key frame"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const std::string a = "wire-a" + std::to_string(n), b = "wire-b" + std::to_string(n);
    ++n;
    testsupport::LogCapture videoLog("sip.media.session.video");
    testsupport::LogCapture rtpLog("sip.media.session.rtp");
    testsupport::LogCapture encoderLog("sip.codec.h264.encoder");
    // The sender first sends nowhere; the receiver sends to the sender.
    const int portA = answer(a, 1, offer("1", 9, c.feedback));
    ASSERT_GT(portA, 0);
    const int portB = answer(b, 1, offer("1", portA, c.feedback));
    ASSERT_GT(portB, 0);
    // Then the sender sends to the receiver through the relay.
    LossRelay relay;
    ASSERT_TRUE(relay.start(uint16_t(portB)));
    ASSERT_GT(answer(a, 2, offer("2", relay.port(), c.feedback)), 0);
    SAL::SmartPtr<VideoMediaSession> sender = video(a), receiver = video(b);
    ASSERT_TRUE(sender);
    ASSERT_TRUE(receiver);
    ASSERT_TRUE(runUntil([&] { return relay.rtpSeen() >= 230; }, 30000)) << relay.rtpSeen();
    // The receiver: 200 packets of 210, the picture size decoded.
    ASSERT_TRUE(runUntil([&] { return stat(*receiver, "PacketsLost") == "10"; }, 5000))
        << stat(*receiver, "PacketsLost");
    EXPECT_EQ(stat(*receiver, "PacketsExpected"), "210");
    EXPECT_EQ(stat(*receiver, "PacketLossRatio"), "5.00%");
    EXPECT_EQ(stat(*receiver, "RecvResolution"), "176x144");
    EXPECT_FALSE(stat(*receiver, "RecvFrameRate").empty());
    // It asked for a key frame.
    EXPECT_TRUE(runUntil([&] { return videoLog.contains(c.request); }, 5000)) << c.request;
    // A generic NACK of the receiver (its unpacker leaps a burst this long
    // at the next picture, so it is asked for here): ten packets earlier,
    // two more; the sender's encoder answers it with a key frame.
    receiver->nackSequenceFrom(5, 3);
    EXPECT_TRUE(videoLog.contains("Sending a generic NACK for SEQ=65531 and count=5"));
    EXPECT_TRUE(runUntil([&] { return videoLog.contains("Got generic NACK PID=65531 +5"); }, 5000));
    EXPECT_TRUE(runUntil([&] { return encoderLog.contains("5 packets lost from 65531"); }, 5000));
    if (c.senderSaw) EXPECT_TRUE(runUntil([&] { return rtpLog.contains(c.senderSaw); }, 5000)) << c.senderSaw;
    SAL::SmartPtr<SIP::BandwidthController> controller = sender->getBandwidthController();
    ASSERT_TRUE(controller);
    EXPECT_TRUE(controller->getLossFeedback());
    sender->teardownMedia();
    receiver->teardownMedia();
  }
}

// Whether a UDP port on loopback can be bound.
bool portFree(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// An even port with the next one free too, on loopback; 0 when none is.
uint16_t freePortPair() {
  for (uint16_t port = 48000; port < 49000; port += 2) {
    int fds[2] = {-1, -1};
    bool ok = true;
    for (int i = 0; i < 2; ++i) {
      fds[i] = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(uint16_t(port + i));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ok = ok && fds[i] >= 0 && ::bind(fds[i], reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
    if (ok) return port;
  }
  return 0;
}

TEST_F(VideoWire, FfmpegDecodesOurSrtpStreamThroughAnSdpFileWithOurKey) {
  const uint16_t port = freePortPair();
  ASSERT_NE(port, 0);
  // A secure offer (the key is the peer's, which ffmpeg does not need: it
  // only receives).
  const std::string body = "v=0\r\no=bob 7 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=video " +
                           std::to_string(port) +
                           " RTP/SAVP 99\r\na=rtpmap:99 H264/90000\r\n"
                           "a=fmtp:99 profile-level-id=42e00b;packetization-mode=1\r\n"
                           "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\n"
                           "a=recvonly\r\n";
  inject(request("INVITE", "srtp", 1, "", body));
  ASSERT_FALSE(m_handler->dialogs.empty());
  SAL::SmartPtr<MediaDialog> dialog = m_handler->dialogs.back();
  dialog->acceptPendingChange();
  const std::string ok = lastText("SIP/2.0 200");
  inject(request("ACK", "srtp", 1, localTag("srtp"), ""));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(ok, m, std::regex("m=video [0-9]+ RTP/SAVP 99"))) << ok;
  ASSERT_TRUE(std::regex_search(ok, m, std::regex("a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:([A-Za-z0-9+/=]{40})")))
      << ok;
  const std::string key = m[1];
  // ffmpeg reads our stream with our key from an SDP file.
  testsupport::ExternalProgram ffmpeg;
  const std::string sdpFile = ffmpeg.dir().file("call.sdp");
  const std::string out = ffmpeg.dir().file("call.y4m");
  {
    std::ofstream f(sdpFile);
    f << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=video " << port
      << " RTP/SAVP 99\r\na=rtpmap:99 H264/90000\r\na=fmtp:99 packetization-mode=1\r\n"
      << "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" << key << "\r\n";
  }
  ASSERT_TRUE(ffmpeg.start({"ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-protocol_whitelist",
                            "file,udp,rtp,srtp,crypto", "-i", sdpFile, "-frames:v", "30", "-y", out}));
  // Once ffmpeg listens, key frames (as a PLI would ask for) open the
  // stream for it.
  ASSERT_TRUE(ffmpeg.waitReady([&] { return !portFree(port); }, 20000)) << ffmpeg.describe();
  SAL::SmartPtr<VideoMediaSession> sender(dynamic_cast<VideoMediaSession*>(dialog->getMedia(0).get()));
  ASSERT_TRUE(sender);
  int rounds = 0;
  ASSERT_TRUE(runUntil(
      [&] {
        if (++rounds % 50 == 1) sender->forceKeyFrame();
        return !ffmpeg.running();
      },
      30000))
      << ffmpeg.describe();
  EXPECT_EQ(ffmpeg.wait(1000), 0) << ffmpeg.describe();
  int code = -1;
  const std::string probe = testsupport::programOutput(
      {"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
       "stream=width,height,nb_read_frames", "-of", "default=noprint_wrappers=1", out},
      &code);
  EXPECT_EQ(code, 0) << probe;
  EXPECT_NE(probe.find("width=176"), std::string::npos) << probe;
  EXPECT_NE(probe.find("height=144"), std::string::npos) << probe;
  EXPECT_NE(probe.find("nb_read_frames=30"), std::string::npos) << probe;
}

}  // namespace
}  // namespace mediatest
