// Video calls with baresip on loopback: baresip (libavcodec's H.264, a
// fake video source at 176x144, SDES-SRTP mandatory, its RTCP summary,
// driven over its TCP control socket; it is our proxy too, so that our
// Contact holds our address) and our dialog with its video session and the
// synthetic camera.
// - baresip calls us: our dialog answers its audio line at port 0 and its
//   video line with one a=crypto line of its first line's tag and suite and
//   our own key.
// - We call baresip: our H.264 line (level 1b, two keys) beside an SRTP PCMU
//   line of the test's own (baresip takes no call without audio); only the
//   answered key stays.
// - baresip holds and resumes: we answer recvonly, then sendrecv, and our
//   stream's sequence numbers run on.
// The camera opens at 176x144 and 15 fps, the key-frame restart sends an
// IDR 600 ms (of our clock) after the start, each side decodes the other's
// stream at 176x144, baresip's RTCP summary counts the video packets both
// ways without an SRTP error, and tshark (following the SDP of the captured
// SIP) sees an SRTP authentication tag on each of our packets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "SAL/OS/SyntheticVideoIn.h"
#include "SIP/UA/MediaSessions/VideoMediaSession.h"
#include "tests/SIP/UA/MediaSessions/MediaPeersFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Tshark.h"

namespace mediatest {
namespace {

using SIP::VideoMediaSession;

// A fresh SDES master key and salt (30 bytes) in base64: 40 characters.
std::string freshKey() {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::random_device random;
  unsigned char bytes[30];
  for (unsigned char& b : bytes) b = static_cast<unsigned char>(random());
  std::string out;
  for (size_t i = 0; i < sizeof bytes; i += 3) {
    const unsigned v = unsigned(bytes[i]) << 16 | unsigned(bytes[i + 1]) << 8 | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(v >> shift) & 0x3F];
  }
  return out;
}

// The test's own audio line: PCMU on RTP/SAVP with one key, on a port pair
// the maker holds bound (what baresip sends there is left unread). It
// answers re-offers with the offer's first key's tag and suite.
class SrtpAudioLine : public TestMediaSession {
 public:
  SrtpAudioLine(SIP::MediaDialog* dialog, int32_t index, uint16_t port)
      : TestMediaSession(dialog, index, "audio", port, nullptr), m_port(port), m_key(freshKey()) {}

  int32_t generateOffer(int32_t option) override {
    const bool fresh = m_LocalSDPActive.getPort() == 0;
    TestMediaSession::generateOffer(option);
    if (fresh) {
      m_LocalSDPOffer = SDPMediaDescription();
      m_LocalSDPOffer.setMediaType("audio");
      m_LocalSDPOffer.setTransport("RTP/SAVP");
      m_LocalSDPOffer.setPort(m_port);
      m_LocalSDPOffer.m_formats.add(SIP::SDPFormat(0, "PCMU/8000", true));
      m_LocalSDPOffer.addAttribute("crypto", ("1 AES_CM_128_HMAC_SHA1_80 inline:" + m_key).c_str());
      m_LocalSDPOffer.addAttribute("sendrecv");
    }
    return 1;
  }
  int32_t handleOffer(const SDPMediaDescription& offer) override {
    const int32_t result = TestMediaSession::handleOffer(offer);
    aString crypto;
    std::smatch m;
    const std::string text = offer.getAttribute("crypto", crypto) ? crypto.c_str() : "";
    m_LocalSDPAnswer.removeAttribute("crypto");
    if (offer.getPort() != 0 && std::regex_search(text, m, std::regex("^([0-9]+) ([A-Z0-9_]+) ")))
      m_LocalSDPAnswer.addAttribute("crypto", (m[1].str() + " " + m[2].str() + " inline:" + m_key).c_str());
    return result;
  }

 private:
  uint16_t m_port;
  std::string m_key;
};

// Makes the audio lines, each on a UDP port pair of loopback it binds.
class SrtpAudioMaker : public SIP::MediaSessionMaker {
 public:
  ~SrtpAudioMaker() override {
    for (int fd : m_sockets) ::close(fd);
  }
  SIP::MediaSessionPtr makeMediaSession(SIP::MediaDialog* dialog, const aString&, int32_t index,
                                        const SDPMediaDescription* media, const SAL::Map<aString, aString>&,
                                        bool) override {
    SIP::MediaSessionPtr session;
    const uint16_t port = bindPair();
    if (port == 0) return session;
    session.attach(new SrtpAudioLine(dialog, index, port));
    if (!media) session->generateOffer(0);
    return session;
  }

 private:
  uint16_t bindPair() {
    for (int attempt = 0; attempt < 20; ++attempt) {
      const int base = testsupport::freePort(testsupport::PORT_UDP, 3) & ~1;
      int fds[2] = {-1, -1};
      bool ok = base > 0;
      for (int i = 0; i < 2 && ok; ++i) {
        fds[i] = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(base + i));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok = fds[i] >= 0 && ::bind(fds[i], reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      }
      std::lock_guard<std::mutex> lock(m_lock);
      for (int fd : fds)
        if (fd >= 0) {
          if (ok)
            m_sockets.push_back(fd);
          else
            ::close(fd);
        }
      if (ok) return uint16_t(base);
    }
    return 0;
  }

  std::mutex m_lock;
  std::vector<int> m_sockets;
};

// One of our RTP packets as tshark saw it.
struct Seen {
  uint32_t ssrc = 0;
  int seq = 0;
  bool authTag = false;
  double epoch = 0;
};

double epochNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class VideoBaresip : public MediaPeersFixture {
 protected:
  void SetUp() override {
    MediaPeersFixture::SetUp();
    SAL::ConfigurationStore::setInt("Codec.H264", 1);
    SAL::ConfigurationStore::setString("VideoMediaSession.OutputFormat", "I420");
    // A decoder that starts without a key frame asks baresip for one (its
    // encoder sends one only every few seconds otherwise).
    SAL::ConfigurationStore::setInt("MediaDialog.RTCP.FIR", 1);
    SAL::SyntheticVideoIn::install();
    // Our own sessions: video for "video", a refused line for the rest.
    m_us.manager->setMediaSessionMaker("audio", nullptr);
    m_us.manager->setMediaSessionMaker("video", nullptr);
  }
  void TearDown() override {
    MediaPeersFixture::TearDown();
    SAL::VideoIn::setMaker(nullptr);
  }

  // baresip with its SIP port p and its control port p + 2; answers p.
  int startBaresip(testsupport::ExternalProgram& baresip) {
    return baresip.startWithPort(
        [&](int p) {
          std::ofstream(baresip.dir().file("accounts"))
              << "<sip:bob@127.0.0.1>;regint=0;answermode=auto;mediaenc=srtp-mand;audio_codecs=PCMU\n";
          std::ofstream(baresip.dir().file("config"))
              << "poll_method epoll\nnet_interface 127.0.0.1\nsip_listen 127.0.0.1:" << p
              << "\naudio_player aufile,/dev/null\naudio_source ausine,440\naudio_alert aufile,/dev/null\n"
                 "ausrc_srate 48000\nausrc_channels 2\nauplay_srate 48000\nauplay_channels 2\n"
                 "video_source fakevideo,nil\nvideo_display fakevideo,nil\nvideo_size 176x144\nvideo_fps 15\n"
                 "video_bitrate 200000\nmodule_path /usr/lib/baresip/modules\nmodule g711.so\nmodule aufile.so\n"
                 "module ausine.so\nmodule fakevideo.so\nmodule avcodec.so\nmodule srtp.so\n"
                 "module rtcpsummary.so\nmodule_app account.so\nmodule_app menu.so\nmodule_app ctrl_tcp.so\n"
                 "ctrl_tcp_listen 127.0.0.1:"
              << p + 2 << "\n";
          return std::vector<std::string>{"baresip", "-f", baresip.dir().path()};
        },
        // baresip runs on when its control port was taken (a test alongside
        // may hold it): it is ready once it says so and its own socket listens.
        [&](int p) {
          return baresip.output().find("baresip is ready.") != std::string::npos && testsupport::tcpPortOpen(p + 2);
        },
        testsupport::PORT_BOTH, 10000, "", 3,
        [](const std::string& output) {
          return output.find("Address already in use") != std::string::npos ||
                 output.find("failed to listen") != std::string::npos;
        });
  }
  // A command over baresip's control socket (netstring-framed JSON);
  // answers its response.
  static std::string command(int port, const std::string& name, const std::string& params) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port + 2));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string response;
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      const std::string json = "{\"command\":\"" + name + "\",\"params\":\"" + params + "\",\"token\":\"t\"}";
      const std::string framed = std::to_string(json.size()) + ":" + json + ",";
      ::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL);
      timeval timeout{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      char buffer[4096];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) response.assign(buffer, size_t(n));
    }
    if (fd >= 0) ::close(fd);
    return response;
  }
  static std::string section(const std::string& body, const std::string& media) {
    const size_t at = body.find("m=" + media);
    if (at == std::string::npos) return "";
    const size_t end = body.find("\r\nm=", at);
    return body.substr(at, end == std::string::npos ? std::string::npos : end + 2 - at);
  }
  static SAL::SmartPtr<VideoMediaSession> videoOf(MediaDialog& dialog) {
    SAL::SmartPtr<VideoMediaSession> session;
    for (int i = 0; i < dialog.getMediaCount() && !session; ++i)
      session = dynamic_cast<VideoMediaSession*>(dialog.getMedia(i).get());
    return session;
  }
  static std::string stat(VideoMediaSession& session, const char* key) {
    SAL::Map<aString, aString> stats;
    session.getStatistics(stats);
    aString value;
    return stats.lookup(key, value) ? value.c_str() : "";
  }
  // Runs our clock along with the real packets (RTCP reports, keep-alives)
  // until the probe holds or realMs passed.
  bool runUntil(const std::function<bool()>& probe, int realMs) {
    return testsupport::waitUntil(
        [&] {
          m_us.advance(20);
          return probe();
        },
        std::chrono::milliseconds(realMs), std::chrono::milliseconds(20));
  }
  static std::string stats(VideoMediaSession& session) {
    SAL::Map<aString, aString> all;
    session.getStatistics(all);
    std::string out;
    for (auto* node = all.getStartPosition(); node; node = all.getNext(node))
      out += std::string(node->key.c_str()) + "=" + node->value.c_str() + "; ";
    return out;
  }
  // Runs our clock for realMs.
  void runFor(int realMs) {
    runUntil([] { return false; }, realMs);
  }
  // A capture of the UDP traffic on loopback (our ports are known only
  // from the SDP, after the capture must have begun).
  bool startCapture(testsupport::LoopbackCapture& capture) {
    return capture.start("udp");
  }
  // Our RTP packets from the video port in the capture, SRTP as tshark
  // learns it from the SDP of our captured SIP.
  std::vector<Seen> ourPackets(const std::string& pcap, int videoPort, std::string* raw) {
    std::vector<std::string> args = {"-d", "udp.port==" + std::to_string(m_us.port()) + ",sip",
                                     "-Y", "udp.srcport==" + std::to_string(videoPort) + " && rtp.version==2",
                                     "-T", "fields", "-E", "separator=|"};
    for (const char* field : {"rtp.ssrc", "rtp.seq", "srtp.auth_tag", "frame.time_epoch"}) {
      args.push_back("-e");
      args.push_back(field);
    }
    std::string output;
    testsupport::runTshark(pcap, args, &output);
    *raw = output;
    std::vector<Seen> out;
    for (const std::string& line : testsupport::splitText(output, '\n')) {
      const std::vector<std::string> f = testsupport::splitText(line, '|');
      if (f.size() != 4 || f[0].empty()) continue;
      Seen s;
      s.ssrc = uint32_t(std::stoul(f[0], nullptr, 0));
      s.seq = std::stoi(f[1]);
      s.authTag = !f[2].empty();
      s.epoch = std::stod(f[3]);
      out.push_back(s);
    }
    return out;
  }
  // The camera's opening and the IDR of the key-frame restart, 600 ms of
  // our clock after the media started (the clock has not moved since).
  void expectCameraAndRestartIdr(VideoMediaSession& session, testsupport::LogCapture& videoLog,
                                 testsupport::LogCapture& packerLog) {
    EXPECT_TRUE(videoLog->contains("Opening video device 176x144 15 FPS")) << videoLog->all();
    // The first picture is a key frame (SPS, PPS and IDR), then none comes
    // unasked.
    ASSERT_TRUE(testsupport::waitUntil([&] { return packerLog->count("Saved SPS") > 0; }, 20000));
    EXPECT_TRUE(session.getKeyFrameRestartTimer().isArmed());
    m_us.advance(599);
    EXPECT_TRUE(session.getKeyFrameRestartTimer().isArmed());
    const int before = packerLog->count("Saved SPS");
    m_us.advance(1);
    EXPECT_FALSE(session.getKeyFrameRestartTimer().isArmed());
    EXPECT_TRUE(testsupport::waitUntil([&] { return packerLog->count("Saved SPS") > before; }, 20000));
  }
  // baresip's RTCP summary of the video stream (to or from our video
  // port) after the call ended, and no SRTP error in its output.
  void expectSummary(testsupport::ExternalProgram& baresip, int videoPort) {
    const std::string ours = "127.0.0.1:" + std::to_string(videoPort);
    std::smatch m;
    const std::regex line("EX=BareSip;CS=[0-9]+;CD=[0-9]+;PR=([0-9]+);PS=([0-9]+);[^\n]*" + ours);
    std::string out;
    EXPECT_TRUE(testsupport::waitUntil(
        [&] {
          out = baresip.output();
          return std::regex_search(out, m, line);
        },
        20000))
        << out;
    if (!m.empty()) {
      EXPECT_GT(std::stoul(m[1].str()), 10ul) << m[0].str();
      EXPECT_GT(std::stoul(m[2].str()), 10ul) << m[0].str();
    }
    // No packet of ours failed its authentication or decryption.
    EXPECT_EQ(out.find("srtp: unprotect"), std::string::npos) << out;
    EXPECT_EQ(out.find("srtp: failed"), std::string::npos) << out;
    // baresip hands our parameter sets (SPS and PPS, a few bytes each) to
    // its decoder one by one, which it refuses as no picture; every picture
    // it decodes.
    const std::regex decodeError("decode error \\(seq=[0-9]+, ([0-9]+) bytes\\)");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), decodeError); it != std::sregex_iterator(); ++it)
      EXPECT_LE(std::stoi((*it)[1].str()), 16) << (*it)[0].str();
  }
  // Every one of our captured packets carries an SRTP tag, of one source.
  void expectSrtpOnTheWire(const std::vector<Seen>& seen, const std::string& raw, size_t atLeast) {
    EXPECT_GE(seen.size(), atLeast) << raw;
    for (const Seen& s : seen) {
      EXPECT_TRUE(s.authTag) << raw;
      EXPECT_EQ(s.ssrc, seen.front().ssrc) << raw;
      if (!s.authTag || s.ssrc != seen.front().ssrc) break;
    }
  }
  // An established call with baresip, either way: the camera and the IDR of
  // the restart, each side decoding the other at the camera's size, some
  // RTCP reports each way; then our hang-up, baresip's summary and our SRTP
  // on the wire. `context` goes with a failure to see baresip decode.
  void expectVideoBothWaysThenEnd(testsupport::ExternalProgram& baresip, MediaDialog& dialog,
                                  VideoMediaSession& session, int videoPort, testsupport::LoopbackCapture& capture,
                                  testsupport::LogCapture& videoLog, testsupport::LogCapture& packerLog,
                                  const std::string& context) {
    expectCameraAndRestartIdr(session, videoLog, packerLog);
    EXPECT_TRUE(runUntil(
        [&] { return baresip.output().find("receiving with resolution 176 x 144") != std::string::npos; }, 30000))
        << context << baresip.describe();
    EXPECT_TRUE(runUntil([&] { return stat(session, "RecvResolution") == "176x144"; }, 30000)) << stats(session);
    runFor(2500);
    dialog.hangUp(0, nullptr);
    session.teardownMedia();
    expectSummary(baresip, videoPort);
    const std::string pcap = capture.finish();
    baresip.stop();
    std::string raw;
    expectSrtpOnTheWire(ourPackets(pcap, videoPort, &raw), raw, 20);
  }
};

TEST_F(VideoBaresip, BaresipCallsUsAndTheVideoFlowsBothWaysUnderSrtp) {
  testsupport::LogCapture videoLog("sip.media.session.video");
  testsupport::LogCapture packerLog("sip.codec.h264.packer");
  testsupport::ExternalProgram baresip;
  const int port = startBaresip(baresip);
  ASSERT_NE(port, 0) << baresip.describe();
  // baresip is our proxy too: our Contact then holds our address.
  ASSERT_TRUE(m_us.setProxy(port));
  testsupport::LoopbackCapture capture;
  ASSERT_TRUE(startCapture(capture)) << capture.describe();
  command(port, "dial", "sip:alice@127.0.0.1:" + std::to_string(m_us.port()));
  SAL::SmartPtr<MediaDialog> dialog = m_us.handler->waitDialog(0);
  ASSERT_TRUE(dialog) << baresip.describe();
  // The stack's thread has sent its ringing (the dialog's local tag made)
  // before our thread answers.
  ASSERT_TRUE(m_us.wire->waitSent("SIP/2.0 180"));
  dialog->acceptPendingChange();
  ASSERT_TRUE(m_us.wire->waitSent("SIP/2.0 200"));
  const std::string ok = m_us.wire->lastSent("SIP/2.0 200");
  // The audio line is refused, the video line answered with one key.
  EXPECT_NE(section(ok, "audio").find("m=audio 0 "), std::string::npos) << ok;
  const std::string video = section(ok, "video");
  EXPECT_NE(video.find(" RTP/SAVP "), std::string::npos) << video;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(video, m, std::regex("a=crypto:([0-9]+) ([A-Z0-9_]+) inline:([A-Za-z0-9+/=]{40})")))
      << video;
  EXPECT_EQ(video.find("a=crypto:", size_t(m.position(0)) + 1), std::string::npos) << video;
  SAL::SmartPtr<VideoMediaSession> session = videoOf(*dialog);
  ASSERT_TRUE(session);
  aString theirs;
  ASSERT_TRUE(session->getRemoteOffer().getAttribute("crypto", theirs));
  std::smatch first;
  const std::string theirsText = theirs.c_str();
  ASSERT_TRUE(std::regex_search(theirsText, first, std::regex("^([0-9]+) ([A-Z0-9_]+) inline:([^ |]+)")))
      << theirsText;
  EXPECT_EQ(m[1].str(), first[1].str());
  EXPECT_EQ(m[2].str(), first[2].str());
  EXPECT_NE(m[3].str(), first[3].str());
  std::smatch portMatch;
  ASSERT_TRUE(std::regex_search(video, portMatch, std::regex("^m=video ([0-9]+) ")));
  const int videoPort = std::stoi(portMatch[1]);
  expectVideoBothWaysThenEnd(baresip, *dialog, *session, videoPort, capture, videoLog, packerLog, ok);
}

TEST_F(VideoBaresip, WeCallBaresipWithTwoKeysAndKeepTheAnsweredOne) {
  testsupport::LogCapture videoLog("sip.media.session.video");
  testsupport::LogCapture packerLog("sip.codec.h264.packer");
  // baresip takes no call without an audio line it can use: the test's own.
  SAL::SmartPtr<SrtpAudioMaker> audio;
  audio.attach(new SrtpAudioMaker);
  m_us.manager->setMediaSessionMaker("audio", audio.get());
  testsupport::ExternalProgram baresip;
  const int port = startBaresip(baresip);
  ASSERT_NE(port, 0) << baresip.describe();
  ASSERT_TRUE(m_us.setProxy(port));
  testsupport::LoopbackCapture capture;
  ASSERT_TRUE(startCapture(capture)) << capture.describe();
  SAL::SmartPtr<MediaDialog> dialog;
  m_us.manager->createDialog(dialog, SipUri(("sip:bob@127.0.0.1:" + std::to_string(port)).c_str()), false);
  ASSERT_TRUE(dialog);
  dialog->setListener(m_us.listener.get());
  ASSERT_TRUE(dialog->addMedia("audio", MediaDialog::Attributes(17), true));
  ASSERT_TRUE(dialog->addMedia("video", MediaDialog::Attributes(17), true));
  dialog->sendOffer();
  ASSERT_TRUE(m_us.wire->waitSent("INVITE "));
  const std::string offer = section(m_us.wire->lastSent("INVITE "), "video");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(offer, m, std::regex("^m=video ([0-9]+) RTP/SAVP 115\r\n"))) << offer;
  const int videoPort = std::stoi(m[1]);
  EXPECT_NE(offer.find("a=rtpmap:115 H264/90000\r\n"), std::string::npos) << offer;
  EXPECT_TRUE(std::regex_search(offer, std::regex("a=fmtp:115 [^\r]*profile-level-id=42900b"))) << offer;
  EXPECT_TRUE(std::regex_search(offer, std::regex("a=fmtp:115 [^\r]*packetization-mode=1"))) << offer;
  EXPECT_TRUE(
      std::regex_search(offer, std::regex("a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:[A-Za-z0-9+/]{40}\r\n")))
      << offer;
  EXPECT_TRUE(
      std::regex_search(offer, std::regex("a=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:[A-Za-z0-9+/]{40}\r\n")))
      << offer;
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_us.listener->has("established"); }, 30000))
      << m_us.listener->all() << baresip.describe();
  SAL::SmartPtr<VideoMediaSession> session = videoOf(*dialog);
  ASSERT_TRUE(session);
  // Only the key of the answered tag is kept.
  aString answered;
  ASSERT_TRUE(session->getRemoteActive().getAttribute("crypto", answered));
  std::smatch tag;
  const std::string answeredText = answered.c_str();
  ASSERT_TRUE(std::regex_search(answeredText, tag, std::regex("^([0-9]+) (AES_CM_128_HMAC_SHA1_(80|32)) ")))
      << answeredText;
  ASSERT_EQ(session->getCryptoCount(), 1);
  EXPECT_EQ(session->getCrypto(0)->getCryptoTag(), std::stoi(tag[1]));
  expectVideoBothWaysThenEnd(baresip, *dialog, *session, videoPort, capture, videoLog, packerLog, "");
}

TEST_F(VideoBaresip, HoldAndResumeFromBaresipKeepOurSequenceNumbersGoing) {
  testsupport::ExternalProgram baresip;
  const int port = startBaresip(baresip);
  ASSERT_NE(port, 0) << baresip.describe();
  ASSERT_TRUE(m_us.setProxy(port));
  testsupport::LoopbackCapture capture;
  ASSERT_TRUE(startCapture(capture)) << capture.describe();
  command(port, "dial", "sip:alice@127.0.0.1:" + std::to_string(m_us.port()));
  SAL::SmartPtr<MediaDialog> dialog = m_us.handler->waitDialog(0);
  ASSERT_TRUE(dialog) << baresip.describe();
  // The stack's thread has sent its ringing (the dialog's local tag made)
  // before our thread answers.
  ASSERT_TRUE(m_us.wire->waitSent("SIP/2.0 180"));
  dialog->acceptPendingChange();
  ASSERT_TRUE(m_us.wire->waitSent("SIP/2.0 200"));
  std::smatch m;
  const std::string ok = m_us.wire->lastSent("SIP/2.0 200");
  ASSERT_TRUE(std::regex_search(ok, m, std::regex("\r\nm=video ([0-9]+) "))) << ok;
  const int videoPort = std::stoi(m[1]);
  SAL::SmartPtr<VideoMediaSession> session = videoOf(*dialog);
  ASSERT_TRUE(session);
  ASSERT_TRUE(runUntil(
      [&] { return baresip.output().find("receiving with resolution 176 x 144") != std::string::npos; }, 30000))
      << baresip.describe();
  runFor(1500);
  // baresip holds: it offers a=sendonly, we answer a=recvonly.
  const double heldAt = epochNow();
  const int answers = m_us.wire->sent("SIP/2.0 200");
  EXPECT_NE(command(port, "hold", "").find("\"ok\":true"), std::string::npos);
  ASSERT_TRUE(runUntil([&] { return m_us.listener->count("update -1") >= 1; }, 30000))
      << m_us.listener->all() << baresip.describe();
  dialog->acceptPendingChange();
  ASSERT_TRUE(m_us.wire->waitSent("SIP/2.0 200", answers + 1));
  std::string held = section(m_us.wire->lastSent("SIP/2.0 200"), "video");
  EXPECT_NE(held.find("a=recvonly"), std::string::npos) << held;
  runFor(1500);
  // baresip resumes: a=sendrecv both ways, and our stream goes on.
  const int answers2 = m_us.wire->sent("SIP/2.0 200");
  EXPECT_NE(command(port, "resume", "").find("\"ok\":true"), std::string::npos);
  ASSERT_TRUE(runUntil([&] { return m_us.listener->count("update -1") >= 2; }, 30000))
      << m_us.listener->all() << baresip.describe();
  dialog->acceptPendingChange();
  ASSERT_TRUE(m_us.wire->waitSent("SIP/2.0 200", answers2 + 1));
  const std::string resumed = section(m_us.wire->lastSent("SIP/2.0 200"), "video");
  EXPECT_NE(resumed.find("a=sendrecv"), std::string::npos) << resumed;
  const double resumedAt = epochNow();
  runFor(3000);
  dialog->hangUp(0, nullptr);
  session->teardownMedia();
  expectSummary(baresip, videoPort);
  const std::string pcap = capture.finish();
  baresip.stop();
  std::string raw;
  const std::vector<Seen> seen = ourPackets(pcap, videoPort, &raw);
  expectSrtpOnTheWire(seen, raw, 20);
  int before = 0, after = 0;
  for (size_t i = 0; i < seen.size(); ++i) {
    before += seen[i].epoch < heldAt;
    after += seen[i].epoch > resumedAt;
    if (i == 0) continue;
    // One source whose sequence numbers run on (a few packets may miss the
    // capture, none is numbered afresh).
    const int step = (seen[i].seq - seen[i - 1].seq + 65536) % 65536;
    EXPECT_TRUE(step >= 1 && step <= 16) << "step " << step << " at " << i << "\n" << raw;
    if (!(step >= 1 && step <= 16)) break;
  }
  EXPECT_GE(before, 10) << raw;
  EXPECT_GE(after, 10) << raw;
}

}  // namespace
}  // namespace mediatest
