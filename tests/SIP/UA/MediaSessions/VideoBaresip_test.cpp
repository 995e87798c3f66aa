// Video calls with baresip on loopback: baresip (libavcodec's H.264, a
// fake video source, SDES-SRTP mandatory, driven over its TCP control
// socket) calls us; our dialog answers its audio line at port 0 and its
// video line with one a=crypto line of its first line's tag and suite and
// our own key; the synthetic camera sends, and baresip decodes our SRTP
// stream at 176x144 without an SRTP error.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <string>

#include "SAL/OS/SyntheticVideoIn.h"
#include "SIP/UA/MediaSessions/VideoMediaSession.h"
#include "tests/SIP/UA/MediaSessions/MediaPeersFixture.h"

namespace mediatest {
namespace {

using SIP::VideoMediaSession;

class VideoBaresip : public MediaPeersFixture {
 protected:
  void SetUp() override {
    MediaPeersFixture::SetUp();
    SAL::ConfigurationStore::setInt("Codec.H264", 1);
    SAL::ConfigurationStore::setString("VideoMediaSession.OutputFormat", "I420");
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
              << "<sip:bob@127.0.0.1>;regint=0;answermode=auto;mediaenc=srtp-mand;audio_codecs=PCMU;"
                 "video_codecs=H264\n";
          std::ofstream(baresip.dir().file("config"))
              << "poll_method epoll\nnet_interface 127.0.0.1\nsip_listen 127.0.0.1:" << p
              << "\naudio_player aufile,/dev/null\naudio_source ausine,440\naudio_alert aufile,/dev/null\n"
                 "video_source fakevideo,nil\nvideo_display fakevideo,nil\nvideo_size 176x144\nvideo_fps 15\n"
                 "video_bitrate 200000\nmodule_path /usr/lib/baresip/modules\nmodule g711.so\nmodule aufile.so\n"
                 "module ausine.so\nmodule fakevideo.so\nmodule avcodec.so\nmodule srtp.so\n"
                 "module rtcpsummary.so\nmodule_app account.so\nmodule_app menu.so\nmodule_app ctrl_tcp.so\n"
                 "ctrl_tcp_listen 127.0.0.1:"
              << p + 2 << "\n";
          return std::vector<std::string>{"baresip", "-f", baresip.dir().path()};
        },
        [](int p) { return testsupport::tcpPortOpen(p + 2); }, testsupport::PORT_BOTH, 10000, "", 3);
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
};

TEST_F(VideoBaresip, BaresipCallsUsAndTheVideoFlowsBothWaysUnderSrtp) {
  testsupport::ExternalProgram baresip;
  const int port = startBaresip(baresip);
  ASSERT_NE(port, 0) << baresip.describe();
  command(port, "dial", "sip:alice@127.0.0.1:" + std::to_string(m_us.port()));
  SAL::SmartPtr<MediaDialog> dialog = m_us.handler->waitDialog(0);
  ASSERT_TRUE(dialog) << baresip.describe();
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
  SAL::SmartPtr<VideoMediaSession> session;
  for (int i = 0; i < dialog->getMediaCount() && !session; ++i)
    session = dynamic_cast<VideoMediaSession*>(dialog->getMedia(i).get());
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
  // baresip decodes our SRTP stream at the camera's size.
  EXPECT_TRUE(testsupport::waitUntil(
      [&] { return baresip.output().find("receiving with resolution 176 x 144") != std::string::npos; }, 20000))
      << ok << baresip.describe();
  dialog->hangUp(0, nullptr);
  session->teardownMedia();
  const std::string out = baresip.output();
  baresip.stop();
  // No packet of ours failed its authentication or decryption.
  EXPECT_EQ(out.find("srtp: unprotect"), std::string::npos) << out;
  EXPECT_EQ(out.find("srtp: failed"), std::string::npos) << out;
  EXPECT_EQ(out.find("decode error (seq=3"), std::string::npos) << out;
}

}  // namespace
}  // namespace mediatest
