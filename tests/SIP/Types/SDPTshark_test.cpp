// Outside check of the SDP generator: descriptions it writes are carried in
// SIP INVITEs, put into a capture with text2pcap and read back by tshark's
// SIP/SDP dissectors, which must find no malformed packet and no expert
// error, and must read the SDP fields as written.
//
// tshark and text2pcap come from scripts/install-deps (tshark,
// wireshark-common); the test fails, never skips, when they are missing.
// The programs are started directly (fork/exec with an argument vector),
// never through a shell.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "SIP/Types/SDPSession.h"
#include "support/TempDir.h"
#include "support/Tshark.h"

using SIP::SDP;
using SIP::SDPMediaDescription;

namespace {

std::string generate(const SDP& sdp) {
  aString text;
  sdp.Generate(text);
  return std::string(text.c_str(), size_t(text.getLength()));
}

// A SIP INVITE carrying the SDP.
std::string inviteWith(const std::string& sdp, int n) {
  std::string message =
      "INVITE sip:bob@192.0.2.2 SIP/2.0\r\n"
      "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK" + std::to_string(1000 + n) + "\r\n"
      "Max-Forwards: 70\r\n"
      "From: <sip:alice@192.0.2.1>;tag=" + std::to_string(n) + "a\r\n"
      "To: <sip:bob@192.0.2.2>\r\n"
      "Call-ID: sdpcheck" + std::to_string(n) + "@192.0.2.1\r\n"
      "CSeq: 1 INVITE\r\n"
      "Contact: <sip:alice@192.0.2.1:5060>\r\n"
      "Content-Type: application/sdp\r\n"
      "Content-Length: " + std::to_string(sdp.size()) + "\r\n"
      "\r\n";
  return message + sdp;
}

// The three descriptions: the plain audio offer, one with every typed
// attribute, and the forms the generator writes for an empty session name
// and an owner name that did not resolve.
std::vector<std::string> descriptions() {
  std::vector<std::string> out;

  SDP audio;
  const SAL::Host host("192.0.2.1");
  audio.m_owner.m_userName = "-";
  audio.m_owner.m_sessionId = "1234";
  audio.m_owner.m_sessionVersion = "1";
  audio.m_owner.m_address = host;
  audio.setSessionName("-");
  audio.m_connection = SIP::SDPConnection(host, "IN");
  SIP::SDPTimeDescription time;
  time.setTime(uint64_t(0), uint64_t(0));
  audio.addTime(time);
  SDPMediaDescription media;
  media.setMediaType("audio");
  media.setPort(4000);
  media.setTransportType(SIP::SDP_TRANSPORT_RTP_AVP);
  media.addFormat("PCMU/8000", 0, nullptr);
  media.addFormat("AMR/8000/1", 97, "octet-align=1");
  media.addAttribute("ptime", "20");
  audio.addMedia(media);
  out.push_back(generate(audio));

  SDP rich;
  EXPECT_TRUE(rich.Parse(
      "v=0\r\no=alice 2890844526 2890844527 IN IP4 192.0.2.1\r\ns=Call\r\ni=Video call\r\n"
      "c=IN IP4 192.0.2.1\r\nb=AS:512\r\nt=0 0\r\na=sendrecv\r\n"
      "a=extmap:1 urn:ietf:params:rtp-hdrext:toffset\r\n"
      "m=video 5002 RTP/AVPF 96 97\r\nb=AS:400\r\n"
      "a=curr:qos local sendrecv\r\na=curr:qos remote none\r\n"
      "a=des:qos mandatory local sendrecv\r\na=des:qos optional remote sendrecv\r\n"
      "a=rtpmap:96 H264/90000\r\na=fmtp:96 profile-level-id=42e01f;packetization-mode=1\r\n"
      "a=rtpmap:97 H263-2000/90000\r\na=framesize:97 176-144\r\n"
      "a=extmap:2/sendonly urn:3gpp:video-orientation\r\n"
      "a=rtcp-fb:96 nack\r\na=rtcp-fb:96 nack pli\r\na=rtcp-fb:* ccm fir\r\n"
      "m=message 2855 TCP/MSRP *\r\na=path:msrp://192.0.2.1:2855/s1;tcp\r\na=accept-types:text/plain\r\n"));
  SDPMediaDescription& video = rich.getMediaAt(0);
  video.getCapabilityNegotiation().setTcap(1, "RTP/SAVPF");
  video.getCapabilityNegotiation().setAcap(1, "crypto:1 AES_CM_128_HMAC_SHA1_80 inline:d0RmdmcmVCspeEc3QGZiNWpVLFJhQX1cfHAwJSoj");
  video.getCapabilityNegotiation().setPcfg(1, "t=1 a=1");
  out.push_back(generate(rich));

  SDP repaired;
  EXPECT_TRUE(repaired.Parse(
      "v=0\r\no=bob 7 8 IN IP4 media.example.invalid\r\ns=x\r\nt=0 0\r\n"
      "m=audio 6000 RTP/AVP 8\r\nc=IN IP4 192.0.2.9\r\n"));
  repaired.setSessionName("");
  out.push_back(generate(repaired));
  return out;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(SDPTshark, GeneratedDescriptionsAreAcceptedByTheDissector) {
  testsupport::TempDir dir("sdp-tshark");
  ASSERT_TRUE(dir.ok());

  const std::vector<std::string> sdps = descriptions();
  ASSERT_EQ(sdps.size(), 3u);
  EXPECT_TRUE(contains(sdps[2], "\r\ns= \r\n")) << sdps[2];
  EXPECT_TRUE(contains(sdps[2], "o=bob 7 8 IN IP4 media.example.invalid\r\n")) << sdps[2];

  // Writes the SIP messages into a capture, one UDP packet each.
  auto writeCapture = [&](const std::vector<std::string>& bodies, const char* name) {
    std::vector<std::string> packets;
    for (size_t i = 0; i < bodies.size(); ++i) packets.push_back(inviteWith(bodies[i], int(i)));
    const std::string pcapPath = dir.file((std::string(name) + ".pcap").c_str());
    std::string error;
    EXPECT_TRUE(testsupport::writeUdpCapture(pcapPath, packets, {}, &error)) << error;
    return pcapPath;
  };

  // The control: a description with an empty fmtp line must be
  // reported, or the checks below would prove nothing.
  const std::string controlPath = writeCapture(
      {"v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nt=0 0\r\nm=audio 4000 RTP/AVP 97\r\na=rtpmap:97 AMR/8000\r\na=fmtp:\r\n"}, "control");
  ASSERT_FALSE(controlPath.empty());
  int status = -1;
  const std::string control = testsupport::tsharkExpertErrors(controlPath, &status);
  ASSERT_EQ(status, 0) << "tshark must be installed: scripts/install-deps";
  ASSERT_TRUE(contains(control, "Errors (")) << control;

  const std::string pcapPath = writeCapture(sdps, "packets");
  ASSERT_FALSE(pcapPath.empty());

  // Full dissection: every packet is SIP with an SDP body, none malformed,
  // no expert error or warning.
  const std::string verbose = testsupport::tsharkVerbose(pcapPath, {"sip.display_raw_text:FALSE"}, &status);
  ASSERT_EQ(status, 0);
  EXPECT_FALSE(contains(verbose, "Malformed")) << verbose;
  EXPECT_FALSE(contains(verbose, "Expert Info (Error")) << verbose;
  EXPECT_FALSE(contains(verbose, "Expert Info (Warning")) << verbose;
  EXPECT_TRUE(contains(verbose, "Session Description Protocol")) << verbose;

  // The expert summary must hold no error either.
  const std::string expert = testsupport::tsharkExpertErrors(pcapPath, &status);
  ASSERT_EQ(status, 0);
  EXPECT_FALSE(contains(expert, "Errors (")) << expert;

  // The SDP fields read back, one line per packet.
  const std::vector<std::string> lines = testsupport::tsharkFieldLines(
      pcapPath,
      {"sdp.version", "sdp.owner", "sdp.session_name", "sdp.connection_info", "sdp.media", "sdp.media_attr",
       "sdp.time"},
      "", {}, "~", &status);
  ASSERT_EQ(status, 0);
  std::string fields;
  for (const std::string& line : lines) fields += line + "\n";
  ASSERT_GE(lines.size(), 3u) << fields;
  EXPECT_EQ(lines[0],
            "0|- 1234 1 IN IP4 192.0.2.1|-|IN IP4 192.0.2.1|audio 4000 RTP/AVP 0 97|"
            "ptime:20~rtpmap:0 PCMU/8000~rtpmap:97 AMR/8000/1~fmtp:97 octet-align=1|0 0");
  EXPECT_TRUE(contains(lines[1], "|video 5002 RTP/AVPF 96 97~message 2855 TCP/MSRP *|")) << lines[1];
  for (const char* attr : {"tcap:1 RTP/SAVPF", "curr:qos remote none", "des:qos optional remote sendrecv",
                           "fmtp:96 profile-level-id=42e01f;packetization-mode=1", "framesize:97 176-144",
                           "extmap:2/sendonly urn:3gpp:video-orientation", "rtcp-fb:96 nack pli", "rtcp-fb:* ccm fir",
                           "path:msrp://192.0.2.1:2855/s1;tcp"})
    EXPECT_TRUE(contains(lines[1], attr)) << attr << " in " << lines[1];
  EXPECT_EQ(lines[2].rfind("0|bob 7 8 IN IP4 media.example.invalid| |IN IP4 192.0.2.9|audio 6000 RTP/AVP 8|", 0), 0u)
      << lines[2];
}
