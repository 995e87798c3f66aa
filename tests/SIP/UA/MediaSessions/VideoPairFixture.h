#pragma once
// Real video media sessions of ours (the synthetic camera, the H.264 encoder
// and decoder) sending to each other or to a sink over UDP on loopback, with
// their signalling on the virtual clock of the media dialog fixture: each
// call is an offer of bob's that one of our dialogs answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "SAL/OS/SyntheticVideoIn.h"
#include "SIP/UA/MediaSessions/VideoMediaSession.h"
#include "tests/SIP/UA/MediaSessions/MediaDialogFixture.h"
#include "tests/support/WaitUntil.h"

namespace mediatest {

// An RTP port (even) and its RTCP port on loopback that take whatever
// arrives: counted, and kept when asked to.
class UdpSink {
 public:
  // Binds the first free pair from base on.
  bool start(uint16_t base, bool keep = false) {
    m_keep = keep;
    for (uint16_t port = base; port < base + 1000; port += 2) {
      if (bindPort(m_fds[0], port) && bindPort(m_fds[1], uint16_t(port + 1))) {
        m_port = port;
        m_thread = std::thread([this] { run(); });
        return true;
      }
      closeAll();
    }
    return false;
  }
  ~UdpSink() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    closeAll();
  }
  uint16_t port() const { return m_port; }
  int rtpCount() const { return m_counts[0].load(); }
  int rtcpCount() const { return m_counts[1].load(); }
  // The datagrams kept so far (0 RTP, 1 RTCP).
  std::vector<std::string> kept(int which) {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_kept[which];
  }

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
    for (int& fd : m_fds) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }
  void run() {
    char buffer[2048];
    while (!m_stop) {
      pollfd fds[2] = {{m_fds[0], POLLIN, 0}, {m_fds[1], POLLIN, 0}};
      if (::poll(fds, 2, 20) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        const ssize_t n = ::recv(m_fds[i], buffer, sizeof buffer, 0);
        if (n <= 0) continue;
        if (m_keep) {
          std::lock_guard<std::mutex> lock(m_lock);
          m_kept[i].emplace_back(buffer, size_t(n));
        }
        ++m_counts[i];
      }
    }
  }

  int m_fds[2] = {-1, -1};
  uint16_t m_port = 0;
  bool m_keep = false;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_counts[2] = {0, 0};
  std::mutex m_lock;
  std::vector<std::string> m_kept[2];
  std::thread m_thread;
};

class VideoPairFixture : public MediaDialogFixture {
 protected:
  void configure() override {
    SAL::ConfigurationStore::setInt("Codec.H264", 1);
    SAL::ConfigurationStore::setString("VideoMediaSession.OutputFormat", "I420");
    SAL::ConfigurationStore::setInt("VideoMediaSession.MaxFPS", 30);
    SAL::ConfigurationStore::setInt("MediaDialog.Nack", 1);
    SAL::ConfigurationStore::setInt("MediaDialog.RTCP.FIR", 1);
    SAL::SyntheticVideoIn::install();
  }
  void SetUp() override {
    MediaDialogFixture::SetUp();
    m_manager->setMediaSessionMaker("video", nullptr);
  }
  void TearDown() override {
    for (auto& dialog : m_handler->dialogs)
      if (SIP::MediaSessionPtr media = dialog->getMedia(0)) media->teardownMedia();
    MediaDialogFixture::TearDown();
    SAL::VideoIn::setMaker(nullptr);
  }

  // Bob's offer of one video line at port on loopback: H.264 at the payload
  // types given (the first one in the rtpmap order), the extra lines
  // (feedback, keys) and the direction.
  static std::string offer(const std::string& version, int port, const std::string& extra,
                           const std::string& direction = "sendrecv", const std::string& profile = "RTP/AVP",
                           const std::vector<int>& payloadTypes = {99}) {
    std::string formats, lines;
    for (int pt : payloadTypes) {
      formats += " " + std::to_string(pt);
      lines += "a=rtpmap:" + std::to_string(pt) + " H264/90000\r\na=fmtp:" + std::to_string(pt) +
               " profile-level-id=42e00b;packetization-mode=1\r\n";
    }
    return "v=0\r\no=bob 7 " + version + " IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=video " +
           std::to_string(port) + " " + profile + formats + "\r\n" + lines + extra + "a=" + direction + "\r\n";
  }
  // Answers the offer (a new call at cseq 1, else a re-offer in it); the
  // port of our answered video line, 0 on failure. *ok gets our 200's text.
  int answer(const std::string& callId, int cseq, const std::string& body, std::string* okText = nullptr) {
    const std::string tag = cseq == 1 ? "" : localTag(callId);
    const size_t before = m_handler->dialogs.size();
    inject(request("INVITE", callId, cseq, tag, body));
    SAL::SmartPtr<MediaDialog> dialog = dialogOf(callId);
    if (!dialog || (cseq == 1 && m_handler->dialogs.size() == before)) return 0;
    dialog->acceptPendingChange();
    const std::string ok = lastText("SIP/2.0 200");
    inject(request("ACK", callId, cseq, localTag(callId), ""));
    if (okText) *okText = ok;
    std::smatch m;
    if (!std::regex_search(ok, m, std::regex("m=video ([0-9]+) "))) return 0;
    return std::stoi(m[1]);
  }
  SAL::SmartPtr<MediaDialog> dialogOf(const std::string& callId) {
    for (auto& d : m_handler->dialogs)
      if (std::string(d->getCallID().c_str()) == callId) return d;
    return SAL::SmartPtr<MediaDialog>();
  }
  SAL::SmartPtr<SIP::VideoMediaSession> video(const std::string& callId) {
    SAL::SmartPtr<MediaDialog> d = dialogOf(callId);
    return d ? SAL::SmartPtr<SIP::VideoMediaSession>(dynamic_cast<SIP::VideoMediaSession*>(d->getMedia(0).get()))
             : SAL::SmartPtr<SIP::VideoMediaSession>();
  }
  static std::string stat(SIP::VideoMediaSession& session, const char* key) {
    SAL::Map<aString, aString> stats;
    session.getStatistics(stats);
    aString value;
    return stats.lookup(key, value) ? value.c_str() : "";
  }
  // Runs the clock along with the real packets until the probe holds.
  bool runUntil(const std::function<bool()>& probe, int realMs) {
    return testsupport::waitUntil(
        [&] {
          advance(20);
          return probe();
        },
        std::chrono::milliseconds(realMs), std::chrono::milliseconds(10));
  }
  // Whether a token is armed, read under the timer manager's lock (the
  // RTP receiver's thread may cancel it).
  bool armed(const SAL::TimerToken& token) {
    m_timers->lock();
    const bool on = token.isArmed();
    m_timers->unlock();
    return on;
  }
};

}  // namespace mediatest
