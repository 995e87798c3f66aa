// The RTCP of two video media sessions of ours on plain RTP/AVP, captured on
// loopback by dumpcap and read by tshark with the ports decoded as RTCP: the
// generic NACKs of the receiver (packet ID, bitmask, the throttle of a
// repeat), its key-frame requests (a PLI every second until a key frame
// arrives, or the old FIR when the sender announces no PLI) and the reports
// of a sendonly and a recvonly line. On RTP/SAVP, tshark following the SDP
// finds the authentication tag on our packets, and libsrtp2 with the key of
// our answer opens every one of them.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <thread>
#include <regex>
#include <string>
#include <vector>

#include "tests/SIP/Codecs/LibSrtpPeer.h"
#include "tests/SIP/UA/MediaSessions/VideoPairFixture.h"
#include "tests/support/ExternalProgram.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/support/Tshark.h"

namespace mediatest {
namespace {

using SIP::VideoMediaSession;

// The fields of the frames that pass the filter, one row per frame; the
// occurrences of a field are joined by ','. decodes are "udp.port==N,proto".
std::vector<std::vector<std::string>> rows(const std::string& pcap, const std::vector<std::string>& decodes,
                                           const std::string& filter, const std::vector<std::string>& fields) {
  std::vector<std::string> args = {"-T", "fields", "-E", "separator=|", "-E", "occurrence=a", "-E", "aggregator=,"};
  testsupport::addOptions(args, "-d", decodes);
  if (!filter.empty()) testsupport::addOptions(args, "-Y", {filter});
  testsupport::addOptions(args, "-e", fields);
  std::string output;
  testsupport::runTshark(pcap, args, &output);
  std::vector<std::vector<std::string>> out;
  for (const std::string& line : testsupport::splitText(output, '\n'))
    if (!line.empty()) out.push_back(testsupport::splitText(line, '|'));
  return out;
}

std::string hex32(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", value);
  return text;
}

std::string decodeBase64(const std::string& text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const size_t at = alphabet.find(c);
    if (at == std::string::npos) break;
    bits = (bits << 6) | uint32_t(at);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += char((bits >> count) & 0xFF);
    }
  }
  return out;
}

// A live capture on loopback that is known to run: dumpcap announces its
// capture before the kernel hands it packets, so datagrams go to a probe
// port of the capture until the capture file grows.
class Capture {
 public:
  bool start(const std::string& filter) {
    if (!m_probe.start(47900)) return false;
    m_file = m_program.dir().file("loopback.pcap");
    if (!m_program.start({"dumpcap", "-q", "-i", "lo", "-f",
                          "(" + filter + ") or udp dst port " + std::to_string(m_probe.port()), "-w", m_file}))
      return false;
    if (!m_program.waitForOutput("Capturing on", 20000)) return false;
    const int64_t empty = size();
    return testsupport::waitUntil(
        [&] {
          const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_port = htons(m_probe.port());
          a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          ::sendto(fd, "p", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
          ::close(fd);
          return size() > empty;
        },
        std::chrono::milliseconds(20000), std::chrono::milliseconds(50));
  }
  // Ends the capture (what the kernel has not handed over yet comes first).
  std::string finish() {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    m_program.stop();
    return m_file;
  }
  std::string describe() const { return m_program.describe(); }

 private:
  int64_t size() const {
    std::error_code error;
    const auto n = std::filesystem::file_size(m_file, error);
    return error ? -1 : int64_t(n);
  }
  UdpSink m_probe;
  testsupport::ExternalProgram m_program;
  std::string m_file;
};

class RtcpWire : public VideoPairFixture {};

TEST_F(RtcpWire, NackAndKeyFrameRequestsOfTheReceiverOnTheWire) {
  struct Case {
    std::string feedback;
    const char* keyFrameRequest;  // the display filter of one request
  };
  const Case cases[] = {
      {"a=rtcp-fb:* nack\r\na=rtcp-fb:* nack pli\r\n", "rtcp.pt == 206 && rtcp.psfb.fmt == 1"},
      {"a=rtcp-fb:* nack\r\n", "rtcp.pt == 192"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keyFrameRequest);
    const std::string a = "fb-a" + std::to_string(n), b = "fb-b" + std::to_string(n);
    ++n;
    // The receiver b sends its RTCP to a sink, so the sender a never sees a
    // request and sends no key frame of its own accord.
    UdpSink sink;
    ASSERT_TRUE(sink.start(47000));
    const int portB = answer(b, 1, offer("1", sink.port(), c.feedback));
    ASSERT_GT(portB, 0);
    ASSERT_GT(answer(a, 1, offer("1", portB, c.feedback)), 0);
    SAL::SmartPtr<VideoMediaSession> sender = video(a), receiver = video(b);
    ASSERT_TRUE(sender);
    ASSERT_TRUE(receiver);
    // The receiver decodes the sender's pictures (so it knows its one
    // source), and the sender's one key frame after its start has passed.
    ASSERT_TRUE(runUntil([&] { return stat(*receiver, "RecvResolution") == "176x144"; }, 30000));
    advance(1000);
    ASSERT_FALSE(armed(sender->getKeyFrameRestartTimer()));
    const uint32_t senderSsrc = receiver->getRemoteSsrc();
    ASSERT_EQ(senderSsrc, sender->getSsrc());

    Capture capture;
    const uint16_t rtcpPort = uint16_t(sink.port() + 1);
    ASSERT_TRUE(capture.start("udp dst port " + std::to_string(rtcpPort))) << capture.describe();
    // Generic NACKs: ten packets before 5, five packets; a repeat at once is
    // held back; 20 lost packets fill the bitmask.
    receiver->nackSequenceFrom(5, 3);
    receiver->nackSequenceFrom(1000, 20);
    int throttled = 0;
    for (int attempt = 0; attempt < 5 && throttled == 0; ++attempt) {
      const uint16_t seq = uint16_t(2000 + 100 * attempt);
      const auto start = std::chrono::steady_clock::now();
      receiver->nackSequenceFrom(seq, 1);
      receiver->nackSequenceFrom(seq, 1);
      // Only a pair sent within 150 ms proves the throttle; a slower one
      // (a busy machine) is tried again with another packet.
      if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(150)) throttled = seq - 10;
    }
    ASSERT_NE(throttled, 0);

    // A lost picture: a request at once, then one every 1000 ms until a key
    // frame arrives.
    testsupport::LogCapture videoLog("sip.media.session.video");
    receiver->onIdrNeeded();
    ASSERT_TRUE(armed(receiver->getFirTimer()));
    for (int second = 1; second <= 2; ++second) {
      advance(999);
      EXPECT_EQ(videoLog->count("Sending FIR RTCP"), second);
      advance(1);
      EXPECT_EQ(videoLog->count("Sending FIR RTCP"), second + 1);
    }
    receiver->onIdrNeeded();
    EXPECT_TRUE(videoLog.contains("FIR RTCP timer already set"));
    // The sender's key frame ends the requests (the clock stands meanwhile).
    sender->forceKeyFrame();
    ASSERT_TRUE(testsupport::waitUntil([&] { return !armed(receiver->getFirTimer()); }, 20000));
    advance(3000);
    EXPECT_EQ(videoLog->count("Sending FIR RTCP"), 3);

    const std::string pcap = capture.finish();
    const std::vector<std::string> decode = {"udp.port==" + std::to_string(rtcpPort) + ",rtcp"};
    const auto nacks = rows(pcap, decode, "rtcp.rtpfb.fmt == 1",
                            {"rtcp.pt", "rtcp.rtpfb.nack_pid", "rtcp.rtpfb.nack_blp", "rtcp.senderssrc",
                             "rtcp.mediassrc"});
    ASSERT_EQ(nacks.size(), 3u) << capture.describe();
    const char* blps[] = {"0x000f", "0xffff", "0x0003"};
    const int pids[] = {65531, 990, throttled};
    for (size_t i = 0; i < nacks.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_EQ(nacks[i].size(), 5u);
      EXPECT_EQ(nacks[i][0], "201,205");  // a receiver report, then the NACK
      EXPECT_EQ(testsupport::splitText(nacks[i][1], ',')[0], std::to_string(pids[i]));
      EXPECT_EQ(nacks[i][2], blps[i]);
      EXPECT_EQ(nacks[i][4], hex32(senderSsrc));
    }
    const auto requests = rows(pcap, decode, c.keyFrameRequest, {"rtcp.pt", "rtcp.ssrc.identifier"});
    EXPECT_EQ(requests.size(), 3u);
    // The requests are the only feedback of their kind: no PLI goes out
    // when the sender does not announce it, no FIR when it does.
    const std::string other = std::string(c.keyFrameRequest).find("206") != std::string::npos
                                  ? "rtcp.pt == 192"
                                  : "rtcp.pt == 206";
    EXPECT_TRUE(rows(pcap, decode, other, {"rtcp.pt"}).empty());
    receiver->teardownMedia();
    sender->teardownMedia();
  }
}

TEST_F(RtcpWire, SendonlyReportsCarrySenderInfoAndRecvonlyOnlyTheBlock) {
  // a sends only (bob's offer is recvonly) to b, which receives only and
  // sends its RTCP to a sink.
  UdpSink sink;
  ASSERT_TRUE(sink.start(47200));
  const std::string feedback = "a=rtcp-fb:* nack\r\n";
  const int portB = answer("rr-b", 1, offer("1", sink.port(), feedback, "sendonly"));
  ASSERT_GT(portB, 0);
  const int portA = answer("sr-a", 1, offer("1", portB, feedback, "recvonly"));
  ASSERT_GT(portA, 0);
  SAL::SmartPtr<VideoMediaSession> sender = video("sr-a"), receiver = video("rr-b");
  ASSERT_TRUE(sender);
  ASSERT_TRUE(receiver);
  EXPECT_EQ(sender->getLocalDirection(), SIP::SDP_DIRECTION_SENDONLY);
  EXPECT_EQ(receiver->getLocalDirection(), SIP::SDP_DIRECTION_RECVONLY);
  ASSERT_TRUE(runUntil([&] { return receiver->getRemoteSsrc() == sender->getSsrc(); }, 30000));

  Capture capture;
  const int rtcpA = portA + 1, rtcpB = portB + 1;
  ASSERT_TRUE(capture.start("udp src port " + std::to_string(rtcpA) + " or udp src port " + std::to_string(rtcpB)))
      << capture.describe();
  // Reports go out every second of the clock; the sender's packets keep
  // flowing meanwhile.
  for (int i = 0; i < 8; ++i) {
    advance(500);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string pcap = capture.finish();
  const std::vector<std::string> decodes = {"udp.port==" + std::to_string(rtcpA) + ",rtcp",
                                            "udp.port==" + std::to_string(rtcpB) + ",rtcp"};
  const std::vector<std::string> fields = {"rtcp.pt", "rtcp.rc", "rtcp.senderssrc", "rtcp.ssrc.identifier",
                                           "rtcp.sdes.text"};
  const auto fromSender = rows(pcap, decodes, "udp.srcport == " + std::to_string(rtcpA), fields);
  ASSERT_GE(fromSender.size(), 3u) << capture.describe();
  for (const auto& row : fromSender) {
    ASSERT_EQ(row.size(), 5u);
    EXPECT_EQ(row[0], "200,202");  // SR and SDES
    EXPECT_EQ(row[1], "0");  // no report block
    EXPECT_EQ(row[2], hex32(sender->getSsrc()));
    EXPECT_EQ(row[3], hex32(sender->getSsrc()));  // only the SDES chunk's source
    EXPECT_NE(row[4].find("video"), std::string::npos) << row[4];
  }
  const auto fromReceiver = rows(pcap, decodes, "udp.srcport == " + std::to_string(rtcpB), fields);
  ASSERT_GE(fromReceiver.size(), 3u);
  for (const auto& row : fromReceiver) {
    ASSERT_EQ(row.size(), 5u);
    EXPECT_EQ(row[0], "201");  // RR alone
    EXPECT_EQ(row[1], "1");
    EXPECT_EQ(row[2], hex32(receiver->getSsrc()));
    EXPECT_EQ(row[3], hex32(sender->getSsrc()));  // the block on the sender
    EXPECT_EQ(row[4], "");
  }
}

TEST_F(RtcpWire, SrtpPacketsCarryTheTagAndOpenWithTheKeyOfOurAnswer) {
  UdpSink sink;
  ASSERT_TRUE(sink.start(47400, true));
  const std::string body =
      offer("1", sink.port(),
            "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\n", "recvonly",
            "RTP/SAVP");
  std::string ok;
  ASSERT_GT(answer("srtp-wire", 1, body, &ok), 0);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(ok, m, std::regex("m=video [0-9]+ RTP/SAVP 99"))) << ok;
  ASSERT_TRUE(std::regex_search(ok, m, std::regex("a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:([A-Za-z0-9+/=]{40})")))
      << ok;
  const std::string keySalt = decodeBase64(m[1]);
  ASSERT_EQ(keySalt.size(), 30u);
  SAL::SmartPtr<VideoMediaSession> sender = video("srtp-wire");
  ASSERT_TRUE(sender);
  // tshark follows the offer and our answer: their SIP packets are put
  // before the capture (text2pcap stamps them with the time now).
  testsupport::TempDir dir("srtp-wire");
  ASSERT_TRUE(dir.ok());
  const std::string sipPcap = dir.file("sip.pcap"), merged = dir.file("merged.pcap");
  std::string error;
  ASSERT_TRUE(testsupport::writeUdpCapture(sipPcap, {request("INVITE", "srtp-wire", 1, "", body), ok}, {}, &error))
      << error;
  Capture capture;
  ASSERT_TRUE(capture.start("udp dst port " + std::to_string(sink.port()) + " or udp dst port " +
                            std::to_string(sink.port() + 1)))
      << capture.describe();
  const int rtpBefore = sink.rtpCount(), rtcpBefore = sink.rtcpCount();
  ASSERT_TRUE(runUntil([&] { return sink.rtpCount() >= rtpBefore + 40 && sink.rtcpCount() >= rtcpBefore + 2; },
                       30000))
      << sink.rtpCount() << " " << sink.rtcpCount();
  const std::string pcap = capture.finish();
  std::string mergeOutput;
  ASSERT_EQ(testsupport::runProgram({"mergecap", "-w", merged, sipPcap, pcap}, &mergeOutput), 0) << mergeOutput;
  const auto media = rows(merged, {}, "udp.dstport == " + std::to_string(sink.port()),
                          {"rtp.ssrc", "rtp.p_type", "srtp.auth_tag", "udp.payload"});
  ASSERT_GE(media.size(), 40u) << capture.describe();
  LibSrtpPeer peer(reinterpret_cast<const uint8_t*>(keySalt.data()), false, true);
  ASSERT_TRUE(peer.ok());
  int opened = 0;
  for (const auto& row : media) {
    ASSERT_EQ(row.size(), 4u);
    // Only our keep-alive packets and H.264 go to the port.
    if (row[1] != "99") continue;
    EXPECT_EQ(row[0], hex32(sender->getSsrc()));
    ASSERT_EQ(row[2].size(), 20u) << row[2];  // 80 bits
    std::string bytes;
    for (size_t i = 0; i + 1 < row[3].size(); i += 2) bytes += char(std::stoi(row[3].substr(i, 2), nullptr, 16));
    EXPECT_EQ(peer.unprotect(bytes), 0);
    ++opened;
  }
  EXPECT_GE(opened, 30);
  // The reports are SRTCP: encrypted, with their index and tag.
  const std::string rtcpDecode = "udp.port==" + std::to_string(sink.port() + 1) + ",srtcp";
  const auto reports = rows(merged, {rtcpDecode}, "udp.dstport == " + std::to_string(sink.port() + 1),
                            {"srtcp.e", "srtcp.auth_tag"});
  ASSERT_GE(reports.size(), 2u);
  for (const auto& row : reports) {
    ASSERT_EQ(row.size(), 2u);
    EXPECT_EQ(row[0], "1");
    EXPECT_EQ(row[1].size(), 20u) << row[1];
  }
  for (std::string report : sink.kept(1)) EXPECT_EQ(peer.unprotectRtcp(report), 0);
}

}  // namespace
}  // namespace mediatest
