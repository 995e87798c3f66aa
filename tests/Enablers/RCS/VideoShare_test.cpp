// Video share between two stacks of ours on loopback (each the other's
// proxy, virtual clocks): the INVITE outside a call with the video-share
// tags, the accepted share reaching active on both sides, A's camera
// reaching B as H.264 (SRTP captured on loopback, opened with libsrtp2 and
// dissected by tshark; B's receiver and statistics), the call health, b=AS,
// the forced H.264 level and rate control, the end of the circuit-switched
// call stopping it, the time-out of an unanswered INVITE, an INVITE that
// cannot go out, and against a sipp UAS the one retry after a 503 with
// Retry-After and the retry after a 403 at the next registration, an answer
// that refuses the video stream, and a sharer's re-offer refused; then the
// share through kamailio with the caller asserted.
#include <gtest/gtest.h>
#include <srtp2/srtp.h>

#include <array>
#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Enablers/Client/impl/SIPClientImpl.h"
#include "Enablers/RCS/impl/VideoShareManagerImpl.h"
#include "SAL/OS/SyntheticVideoIn.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Types/Method.h"
#include "SIP/UA/MediaSessions/MediaSessionTracker.h"
#include "tests/Enablers/RCS/KamailioNetwork.h"
#include "tests/SIP/UA/MediaSessions/MediaPeersFixture.h"
#include "tests/support/ExternalProgram.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Tshark.h"
#include "tests/support/WaitUntil.h"

namespace {

using SAL::aString;
using namespace SIP;

class StateListener : public RCS::VideoShareManagerListener {
 public:
  void onVSOutState(int32_t state) override { add("out " + std::to_string(state)); }
  void onVSInState(int32_t state) override { add("in " + std::to_string(state)); }
  void onCallHealthRemote(const aString& media, int32_t latency, int32_t loss, int32_t one, uint32_t) override {
    health("remote " + std::string(media.c_str()) + " " + std::to_string(latency) + " " + std::to_string(loss) + " " +
           std::to_string(one));
  }
  void onCallHealthLocal(const aString& media, int32_t latency, int32_t loss, int32_t one, uint32_t) override {
    health("local " + std::string(media.c_str()) + " " + std::to_string(latency) + " " + std::to_string(loss) + " " +
           std::to_string(one));
  }
  void onVideoPacketLoss() override { health("packet loss"); }
  void onRemoteRecording(bool) override {}
  void onRecordingDeclined() override {}
  void add(const std::string& event) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_events.push_back(event);
  }
  std::string all() {
    std::lock_guard<std::mutex> lock(m_lock);
    std::string out;
    for (const auto& e : m_events) out += e + "; ";
    return out;
  }
  // The call-health reports, kept apart from the states.
  void health(const std::string& event) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_health.push_back(event);
  }
  bool hasHealth(const std::string& event) {
    std::lock_guard<std::mutex> lock(m_lock);
    for (const auto& e : m_health)
      if (e == event) return true;
    return false;
  }
  std::string allHealth() {
    std::lock_guard<std::mutex> lock(m_lock);
    std::string out;
    for (const auto& e : m_health) out += e + "; ";
    return out;
  }

 private:
  std::mutex m_lock;
  std::vector<std::string> m_events;
  std::vector<std::string> m_health;
};

// Counts the encoded samples the incoming video session hands over (on the
// transport's receive thread).
class SampleCounter : public SAL::MediaSampleHandler {
 public:
  void onMediaSample(SAL::MediaSample& sample) override {
    ++samples;
    bytes += sample.size();
    std::lock_guard<std::mutex> lock(m_lock);
    m_format = sample.getFormat().c_str();
  }
  std::string format() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_format;
  }
  std::atomic<int> samples{0};
  std::atomic<int64_t> bytes{0};

 private:
  std::mutex m_lock;
  std::string m_format;
};

// The port and the first payload type of the m=video line of a message's body.
bool videoLine(const std::string& message, int& port, int& payloadType) {
  std::smatch m;
  if (!std::regex_search(message, m, std::regex("m=video ([0-9]+) RTP/S?AVP ([0-9]+)"))) return false;
  port = std::stoi(m[1]);
  payloadType = std::stoi(m[2]);
  return true;
}

// The master key and salt of the a=crypto line with the tag, base64-decoded
// (30 bytes for AES_CM_128_HMAC_SHA1_80); empty when there is none.
std::string cryptoKey(const std::string& message, int tag) {
  std::smatch m;
  const std::regex line("a=crypto:" + std::to_string(tag) + " AES_CM_128_HMAC_SHA1_80 inline:([A-Za-z0-9+/=]+)");
  if (!std::regex_search(message, m, line)) return "";
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : m[1].str()) {
    const size_t value = alphabet.find(c);
    if (value == std::string::npos) break;
    bits = (bits << 6) | uint32_t(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += char((bits >> count) & 0xFF);
    }
  }
  return out;
}

std::string fromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// The SRTP packets opened with libsrtp2 under the sender's master key; those
// that do not pass (a keep-alive, a packet of another stream) are left out.
std::vector<std::string> unprotectAll(const std::vector<std::string>& packets, const std::string& masterKey) {
  std::vector<std::string> out;
  if (srtp_init() != srtp_err_status_ok) return out;
  srtp_policy_t policy;
  std::memset(&policy, 0, sizeof policy);
  srtp_crypto_policy_set_rtp_default(&policy.rtp);
  srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
  policy.ssrc.type = ssrc_any_inbound;
  std::string key = masterKey;
  policy.key = reinterpret_cast<unsigned char*>(key.data());
  policy.window_size = 1024;
  srtp_t session = nullptr;
  if (srtp_create(&session, &policy) == srtp_err_status_ok) {
    for (const std::string& packet : packets) {
      std::string buffer = packet;
      int length = int(buffer.size());
      if (srtp_unprotect(session, buffer.data(), &length) == srtp_err_status_ok) out.push_back(buffer.substr(0, size_t(length)));
    }
    srtp_dealloc(session);
  }
  return out;
}

// Sequence number, SSRC, payload type and size of each captured packet (the
// first 80), for a failure message.
std::string describePackets(const std::vector<std::string>& packets) {
  std::string out;
  for (size_t i = 0; i < packets.size() && i < 80; ++i) {
    const std::string& p = packets[i];
    if (p.size() < 12) {
      out += "(" + std::to_string(p.size()) + " bytes) ";
      continue;
    }
    const uint32_t seq = (uint32_t(uint8_t(p[2])) << 8) | uint8_t(p[3]);
    const uint32_t ssrc = (uint32_t(uint8_t(p[8])) << 24) | (uint32_t(uint8_t(p[9])) << 16) |
                          (uint32_t(uint8_t(p[10])) << 8) | uint8_t(p[11]);
    out += std::to_string(seq) + "/" + std::to_string(ssrc) + "/" + std::to_string(uint8_t(p[1]) & 0x7F) + "/" +
           std::to_string(p.size()) + " ";
  }
  return out;
}

// The last answer (a 200 with a video line) a stack sent; how many there were.
std::string lastAnswer(mediatest::WireRecorder& wire, int* count = nullptr) {
  std::string found;
  int n = 0;
  for (const auto& packet : wire.packets())
    if (packet.outgoing && packet.text.rfind("SIP/2.0 200", 0) == 0 && packet.text.find("m=video") != std::string::npos) {
      found = packet.text;
      ++n;
    }
  if (count) *count = n;
  return found;
}

std::string statOf(const SAL::Map<aString, aString>& stats, const char* key) {
  aString value;
  return stats.lookup(key, value) ? value.c_str() : "";
}

// The values of a header in a message's text, in order.
std::vector<std::string> headerValues(const std::string& message, const std::string& name) {
  std::vector<std::string> out;
  std::istringstream in(message);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    if (line.size() > name.size() && line.compare(0, name.size() + 1, name + ":") == 0) {
      size_t start = name.size() + 1;
      while (start < line.size() && line[start] == ' ') ++start;
      out.push_back(line.substr(start));
    }
  }
  return out;
}

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

const std::string kContactEnd =
    ";+g.3gpp.icsi-ref=\"urn%3Aurn-7%3A3gpp-service.ims.icsi.mmtel\""
    ";+g.3gpp.iari-ref=\"urn%3Aurn-7%3A3gpp-application.ims.iari.gsma-vs\"";

TEST(VideoShareTags, ContactLosesCsVoiceAndEndsWithTheShareTags) {
  struct Case {
    const char* contact;
    const char* expected;
  };
  const Case cases[] = {
      {"<sip:+15550001@127.0.0.1:5060>;+g.3gpp.cs-voice", "<sip:+15550001@127.0.0.1:5060>"},
      {"<sip:+15550001@127.0.0.1:5060;transport=tcp>;expires=60", "<sip:+15550001@127.0.0.1:5060;transport=tcp>;expires=60"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contact);
    MessagePtr invite = MessagePtr::createRequest(Method::INVITE, SipUri("sip:+15550002@example.com"));
    invite->addHeader("Contact", c.contact);
    invite->addHeader("Accept-Contact", "*;+g.3gpp.cs-voice");
    invite->addHeader("Accept-Contact", "*;+g.oma.sip-im");
    invite->addHeader("Accept-Contact", "*;explicit");
    RCS::VideoShareManagerImpl::addVideoShareTags(invite);
    EXPECT_EQ(std::string(c.expected) + kContactEnd, std::string(invite->getHeader("Contact").c_str()));
    ASSERT_EQ(2, invite->getHeaderCount("Accept-Contact"));
    EXPECT_STREQ("*;+g.3gpp.icsi-ref=\"urn%3Aurn-7%3A3gpp-service.ims.icsi.mmtel\"",
                 invite->getHeader("Accept-Contact", 0).c_str());
    EXPECT_STREQ("*;+g.3gpp.iari-ref=\"urn%3Aurn-7%3A3gpp-application.ims.iari.gsma-vs\"",
                 invite->getHeader("Accept-Contact", 1).c_str());
  }
}

// The share quits on the application's thread while the retry after a 503
// fires on the timer thread, which runs its callback without the timer
// manager's lock: the callback takes the share the retry holds, and quit
// drops it. The counter between the threads is relaxed, so only the retry's
// own locking may order the two sides. Once quit has returned, a firing
// retry no longer reaches the share.
TEST(VideoShareRetry503, QuitWhileTheRetryFiresOnTheTimerThread) {
  testsupport::LogCapture log{SAL::Logger::getRootLogger(), SAL::LOG_INFO};
  SAL::SmartPtr<SAL::TimerManager> timers = SAL::TimerManager::createVirtual(1000000);
  SAL::SmartPtr<RCS::VideoShareManagerImpl> share;
  share.attach(new RCS::VideoShareManagerImpl(nullptr, nullptr));
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    SAL::SmartPtr<RCS::VsRetry503> retry;
    retry.attach(new RCS::VsRetry503(nullptr, share.get(), timers.get()));
    std::atomic<bool> stop{false};
    std::atomic<int> fired{0};
    std::thread timerThread([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        retry->onTimer(0, nullptr, aString("VS_RETRY_503"));
        fired.fetch_add(1, std::memory_order_relaxed);
      }
    });
    const auto waitFired = [&](int count) {
      while (fired.load(std::memory_order_relaxed) < count) std::this_thread::yield();
    };
    waitFired(2);
    retry->quit();
    // One callback that began after quit, then a few more.
    waitFired(fired.load(std::memory_order_relaxed) + 2);
    const int reached = log->count("For 503, URI is invalid");
    waitFired(fired.load(std::memory_order_relaxed) + 3);
    stop.store(true, std::memory_order_relaxed);
    timerThread.join();
    EXPECT_EQ(reached, log->count("For 503, URI is invalid"));
    EXPECT_EQ(0, retry->getCount());
  }
  share->quit();
  timers->quit();
}

class VideoSharePeers : public ::testing::Test {
 protected:
  void SetUp() override {
    SAL::ConfigurationStore::clear();
    SAL::ConfigurationStore::setInt("Client.VerifyTransportEndpoint", 0);
    SAL::ConfigurationStore::setInt("Codec.H264", 1);
    SAL::ConfigurationStore::setString("VideoMediaSession.OutputFormat", "I420");
    SAL::SyntheticVideoIn::install();
    ASSERT_TRUE(a.start("+15550001"));
    ASSERT_TRUE(b.start("+15550002"));
    for (mediatest::PeerSide* side : {&a, &b}) side->manager->setMediaSessionMaker("video", nullptr);
    aShare.attach(new RCS::VideoShareManagerImpl(nullptr, a.manager.get()));
    bShare.attach(new RCS::VideoShareManagerImpl(nullptr, b.manager.get()));
    aStates.attach(new StateListener);
    bStates.attach(new StateListener);
    aShare->setListener(aStates.get());
    bShare->setListener(bStates.get());
  }
  void connectPeers() {
    ASSERT_TRUE(a.setProxy(b.port()));
    ASSERT_TRUE(b.setProxy(a.port()));
  }
  void TearDown() override {
    if (HasFailure()) {
      for (mediatest::PeerSide* side : {&a, &b}) {
        if (!side->wire) continue;
        for (const auto& packet : side->wire->packets())
          std::cerr << (side == &a ? "A " : "B ") << (packet.outgoing ? ">> " : "<< ") << packet.text.substr(0, 1500)
                    << "\n";
      }
      std::cerr << m_log.all().substr(m_log.all().size() > 20000 ? m_log.all().size() - 20000 : 0);
    }
    if (aShare) aShare->quit();
    if (bShare) bShare->quit();
    aShare.clear();
    bShare.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    a.stop();
    b.stop();
    for (mediatest::PeerSide* side : {&a, &b})
      if (side->timers) side->timers->quit();
    MediaSessionTrackerImpl::releaseInstance();
    SAL::VideoIn::setMaker(nullptr);
    SAL::ConfigurationStore::clear();
  }
  // A sipp UAS for `calls` calls, set as A's proxy; its port, 0 when it did not start.
  int startSipp(testsupport::ExternalProgram& sipp, const std::string& scenario, int calls) {
    const std::string file = sipp.dir().file("scenario.xml");
    std::ofstream(file) << scenario;
    const int port = sipp.startWithPort(
        [&](int p) {
          return std::vector<std::string>{"sipp", "-sf", file, "-i", "127.0.0.1", "-p", std::to_string(p), "-m",
                                          std::to_string(calls), "-nostdin", "-trace_err", "-error_file",
                                          sipp.dir().file("errors.log")};
        },
        [&](int p) { return testsupport::processHoldsUdpPort(sipp.pid(), p); }, testsupport::PORT_UDP);
    if (port > 0) a.setProxy(port);
    return port;
  }
  // sipp running one call of the scenario as a caller of B.
  int startSippCallingB(testsupport::ExternalProgram& sipp, const std::string& scenario) {
    const std::string file = sipp.dir().file("scenario.xml");
    std::ofstream(file) << scenario;
    const std::string target = "127.0.0.1:" + std::to_string(b.port());
    return sipp.startWithPort(
        [&](int p) {
          return std::vector<std::string>{"sipp", target, "-sf", file, "-i", "127.0.0.1", "-p", std::to_string(p),
                                          "-m", "1", "-nostdin", "-trace_err", "-error_file",
                                          sipp.dir().file("errors.log")};
        },
        [&](int p) { return testsupport::processHoldsUdpPort(sipp.pid(), p); }, testsupport::PORT_UDP);
  }
  static std::string answer503(const std::string& retryAfter) {
    return R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="vs503">
  <recv request="INVITE" />
  <send><![CDATA[
SIP/2.0 503 Service Unavailable
[last_Via:]
[last_From:]
[last_To:];tag=[pid]vs[call_number]
[last_Call-ID:]
[last_CSeq:]
Retry-After: )" + retryAfter + R"(
Content-Length: 0

]]></send>
  <recv request="ACK" />
</scenario>
)";
  }
  // A UAS answering every INVITE with the final status line and headers.
  static std::string answerFinal(const std::string& statusLine, const std::string& headers) {
    return R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="vsfinal">
  <recv request="INVITE" />
  <send><![CDATA[
SIP/2.0 )" + statusLine + R"(
[last_Via:]
[last_From:]
[last_To:];tag=[pid]vs[call_number]
[last_Call-ID:]
[last_CSeq:]
)" + headers + R"(Content-Length: 0

]]></send>
  <recv request="ACK" />
</scenario>
)";
  }
  // A's manager with a client of its own on A's clock (the 403 retry waits
  // for the client's registration); the client to quit after the manager.
  SAL::SmartPtr<SIPClient> useClientForA() {
    SAL::SmartPtr<SIPClient> client = SIPClientImpl::create("001010000000038", a.timers.get());
    aShare->quit();
    aShare.attach(new RCS::VideoShareManagerImpl(client.get(), a.manager.get()));
    aShare->setListener(aStates.get());
    return client;
  }
  static void registered(SIPClient* client) {
    MessagePtr none(nullptr);
    static_cast<SIPClientImpl*>(client)->onRegistrationSuccessful(none, 3600);
  }
  bool waitStates(int outA, int inB) {
    return testsupport::waitUntil([&] { return aShare->getStateOut() == outA && bShare->getStateIn() == inB; }, 10000);
  }

  testsupport::LogCapture m_log{SAL::Logger::getRootLogger(), SAL::LOG_INFO};
  mediatest::PeerSide a, b;
  SAL::SmartPtr<RCS::VideoShareManagerImpl> aShare, bShare;
  SAL::SmartPtr<StateListener> aStates, bStates;
  const Uri bUri = SipUri("sip:+15550002@example.com");
};

TEST_F(VideoSharePeers, OutsideCallShareIsAcceptedAndStoppedByTheEndOfTheCall) {
  connectPeers();
  aShare->startVideoOut(bUri, false);
  EXPECT_EQ(1, aShare->getStateOut());
  ASSERT_TRUE(a.wire->waitSent("INVITE "));
  const std::string invite = a.wire->lastSent("INVITE ");
  const std::vector<std::string> contacts = headerValues(invite, "Contact");
  ASSERT_EQ(1u, contacts.size()) << invite;
  EXPECT_TRUE(endsWith(contacts[0], kContactEnd)) << contacts[0];
  EXPECT_EQ(std::string::npos, contacts[0].find("cs-voice")) << contacts[0];
  EXPECT_EQ(2u, headerValues(invite, "Accept-Contact").size()) << invite;
  EXPECT_NE(std::string::npos, invite.find("a=sendonly")) << invite;

  ASSERT_TRUE(testsupport::waitUntil([&] { return bShare->getStateIn() == 1; }, 10000)) << bStates->all();
  EXPECT_EQ(aShare->getRemoteUri().getAddress(true), bUri.getAddress(true));
  // The user answers once the dialog layer has rung (not while it still
  // takes the INVITE).
  ASSERT_TRUE(b.wire->waitSent("SIP/2.0 180"));
  bShare->acceptVideoIn();
  ASSERT_TRUE(waitStates(2, 2)) << aStates->all() << " / " << bStates->all();
  // The states are kept before they are told: the listeners hear them a moment later.
  EXPECT_TRUE(testsupport::waitUntil([&] { return aStates->all() == "out 1; out 2; "; }, 10000)) << aStates->all();
  EXPECT_TRUE(testsupport::waitUntil([&] { return bStates->all() == "in 1; in 2; "; }, 10000)) << bStates->all();
  // A second accept only logs.
  bShare->acceptVideoIn();
  EXPECT_TRUE(m_log.contains("Wrong state 2"));

  // The circuit-switched call with another party ends: nothing happens.
  MediaSessionEvent other;
  other.kind = MEDIA_EVENT_CS_STOPPED;
  other.remoteUri = SipUri("sip:+15550007@example.com");
  MediaSessionTrackerImpl::getInstance()->notifyEvent(other);
  EXPECT_EQ(2, aShare->getStateOut());

  MediaSessionEvent ended;
  ended.kind = MEDIA_EVENT_CS_STOPPED;
  ended.remoteUri = SipUri(bUri);
  MediaSessionTrackerImpl::getInstance()->notifyEvent(ended);
  ASSERT_TRUE(waitStates(0, 0)) << aStates->all() << " / " << bStates->all();
  EXPECT_TRUE(a.wire->waitSent("BYE "));
  EXPECT_FALSE(aShare->getRemoteUri().isValid());
  EXPECT_EQ(3, bShare->getEndReasonIn());  // ended by the remote party
}

// The accepted share carries A's camera to B: H.264 RTP on the ports and
// the payload type of the offer and answer (tshark decodes a capture of
// them), taken by B's incoming session and handed to the application's
// receiver of encoded samples, and counted in B's receive statistics.
TEST_F(VideoSharePeers, AcceptedShareSendsH264RtpThatBReceives) {
  // Every health level is at its highest from the first report on: the
  // levels the RTP transport computes reach the listener as they are.
  for (const char* key : {"CallHealth.LatencyHigh", "CallHealth.LatencyVeryHigh", "CallHealth.PacketLossLow",
                          "CallHealth.PacketLossHigh"})
    SAL::ConfigurationStore::setInt(key, 0);
  connectPeers();
  aShare->startVideoOut(bUri, false);
  ASSERT_TRUE(testsupport::waitUntil([&] { return bShare->getStateIn() == 1; }, 10000)) << bStates->all();
  ASSERT_TRUE(b.wire->waitSent("SIP/2.0 180"));
  SAL::SmartPtr<SampleCounter> received;
  received.attach(new SampleCounter);
  // Before the first packet: the receiver is taken when the session makes it.
  bShare->setIncomingSampleHandler(received.get());
  // A's RTP leaves from the port of its offer: captured from its first packet.
  int aPort = 0, aType = 0;
  ASSERT_TRUE(videoLine(a.wire->lastSent("INVITE "), aPort, aType));
  testsupport::LoopbackCapture capture;
  ASSERT_TRUE(capture.start("udp src port " + std::to_string(aPort))) << capture.describe();
  bShare->acceptVideoIn();
  ASSERT_TRUE(waitStates(2, 2)) << aStates->all() << " / " << bStates->all();
  ASSERT_TRUE(testsupport::waitUntil([&] { return !lastAnswer(*b.wire).empty(); }, 10000));
  const std::string answer = lastAnswer(*b.wire);
  int bPort = 0, bType = 0;
  ASSERT_TRUE(videoLine(answer, bPort, bType)) << answer;
  EXPECT_EQ(aType, bType);

  // B counts the packets and hands the access units on; the clocks move
  // for the RTCP reports.
  ASSERT_TRUE(testsupport::waitUntil(
      [&] {
        a.advance(20);
        b.advance(20);
        SAL::Map<aString, aString> in, out;
        bShare->getStatistics(in, out);
        const std::string count = statOf(in, "PacketsReceived");
        return received->samples.load() >= 20 && !count.empty() && std::stoi(count) >= 20;
      },
      30000))
      << received->samples.load();
  EXPECT_GT(received->bytes.load(), 0);
  EXPECT_EQ("H264/90000", received->format());
  SAL::Map<aString, aString> aIn, aOut;
  aShare->getStatistics(aIn, aOut);
  EXPECT_EQ("H264/90000", statOf(aOut, "SendCodec"));
  // B's receiver reports reach A as the remote party's health, B's own as
  // its local health.
  EXPECT_TRUE(testsupport::waitUntil(
      [&] {
        a.advance(100);
        b.advance(100);
        return aStates->hasHealth("remote video 2 2 1") && bStates->allHealth().find("local video ") != std::string::npos;
      },
      30000))
      << aStates->allHealth() << " / " << bStates->allHealth();
  EXPECT_NE(std::string::npos, bStates->allHealth().find(" 2 1; ")) << bStates->allHealth();
  EXPECT_TRUE(m_log.contains("onCallHealthRemote(video, 2, 2, 1, "));

  // The capture: SRTP from A's port to B's (the share's line is secure),
  // opened with A's offered key of the accepted tag, then dissected as RTP
  // carrying H.264 under the negotiated payload type.
  const std::string file = capture.finish();
  std::string output;
  ASSERT_EQ(0, testsupport::runTshark(file, {"-T", "fields", "-e", "udp.dstport", "-e", "udp.payload"}, &output));
  std::vector<std::string> packets;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    const std::vector<std::string> fields = testsupport::splitText(line, '\t');
    if (fields.size() == 2 && fields[0] == std::to_string(bPort)) packets.push_back(fromHex(fields[1]));
  }
  ASSERT_GE(packets.size(), 20u) << output.substr(0, 2000);
  std::smatch tag;
  ASSERT_TRUE(std::regex_search(answer, tag, std::regex("a=crypto:([0-9]+) AES_CM_128_HMAC_SHA1_80"))) << answer;
  const std::string key = cryptoKey(a.wire->lastSent("INVITE "), std::stoi(tag[1].str()));
  ASSERT_EQ(30u, key.size());
  const std::vector<std::string> plain = unprotectAll(packets, key);
  ASSERT_GE(plain.size(), 20u) << packets.size() << " captured (seq/ssrc/pt/bytes): " << describePackets(packets);
  testsupport::TempDir dir("vs-rtp");
  const std::string opened = dir.file("opened.pcap");
  testsupport::UdpFlow flow;
  flow.source = flow.destination = "127.0.0.1";
  flow.sourcePort = aPort;
  flow.destinationPort = bPort;
  std::string error;
  ASSERT_TRUE(testsupport::writeUdpCapture(opened, plain, flow, &error)) << error;
  output.clear();
  ASSERT_EQ(0, testsupport::runTshark(opened,
                                      {"-d", "udp.port==" + std::to_string(bPort) + ",rtp", "-d",
                                       "rtp.pt==" + std::to_string(bType) + ",h264", "-T", "fields", "-E",
                                       "separator=|", "-e", "rtp.p_type", "-e", "h264.nal_unit_hdr", "-e",
                                       "h264.profile_idc", "-Y", "h264"},
                                      &output));
  std::istringstream dissected(output);
  int h264 = 0, sps = 0;
  while (std::getline(dissected, line)) {
    const std::vector<std::string> fields = testsupport::splitText(line, '|');
    if (fields.size() < 3) continue;
    EXPECT_EQ(std::to_string(bType), fields[0]) << line;
    // Single NAL units (slices, key-frame slices, parameter sets) or their
    // aggregates and fragments.
    EXPECT_TRUE(fields[1] == "1" || fields[1] == "5" || fields[1] == "7" || fields[1] == "8" || fields[1] == "24" ||
                fields[1] == "28")
        << line;
    // The first access unit is a key frame with its sequence parameter set
    // (Constrained Baseline, profile 66).
    if (fields[2] == "66") ++sps;
    ++h264;
  }
  EXPECT_GE(h264, 20) << output;
  EXPECT_GE(sps, 1) << output;

  aShare->stopVideoOut();
  ASSERT_TRUE(waitStates(0, 0)) << aStates->all() << " / " << bStates->all();
}

TEST_F(VideoSharePeers, UnansweredInviteIsCancelledAfterThirtySeconds) {
  connectPeers();
  aShare->startVideoOut(bUri, true);
  ASSERT_TRUE(testsupport::waitUntil([&] { return bShare->getStateIn() == 1; }, 10000)) << bStates->all();
  // In a call the dialog layer's INVITE goes unchanged.
  const std::string invite = a.wire->lastSent("INVITE ");
  EXPECT_EQ(std::string::npos, invite.find("gsma-vs")) << invite;
  a.advance(29900);
  EXPECT_EQ(0, a.wire->sent("CANCEL "));
  EXPECT_EQ(1, aShare->getStateOut());
  a.advance(200);
  ASSERT_TRUE(a.wire->waitSent("CANCEL "));
  ASSERT_TRUE(waitStates(0, 0)) << aStates->all() << " / " << bStates->all();
  EXPECT_TRUE(m_log.contains("Outgoing session timed out with URI"));
}

TEST_F(VideoSharePeers, A503WithRetryAfterIsRetriedOnceThenEndsTheShare) {
  testsupport::ExternalProgram sipp;
  ASSERT_GT(startSipp(sipp, answer503("5"), 2), 0) << sipp.describe();

  aShare->startVideoOut(bUri, false);
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_log.contains("Setting retry-after for 5 seconds"); }, 10000));
  EXPECT_EQ(1, a.wire->sent("INVITE "));
  EXPECT_EQ(1, aShare->getStateOut());  // kept while the retry waits
  a.advance(4900);
  EXPECT_EQ(1, a.wire->sent("INVITE "));
  a.advance(200);
  ASSERT_TRUE(a.wire->waitSent("INVITE ", 2));
  // The state reads 0 a moment before the listener is told of it.
  ASSERT_TRUE(testsupport::waitUntil([&] { return aStates->all() == "out 1; out 0; "; }, 10000)) << aStates->all();
  EXPECT_EQ(0, aShare->getStateOut());
  EXPECT_TRUE(m_log.contains("503 loop detected, ignoring this 503"));
  EXPECT_EQ(5, aShare->getEndReasonOut());
  a.advance(10000);
  EXPECT_EQ(2, a.wire->sent("INVITE "));
  EXPECT_EQ(0, sipp.wait(20000)) << sipp.describe();
}

// A Retry-After that is no number reads as 0: the share ends at once.
TEST_F(VideoSharePeers, A503WithoutANumberEndsTheShareAtOnce) {
  testsupport::ExternalProgram sipp;
  ASSERT_GT(startSipp(sipp, answer503("soon"), 1), 0) << sipp.describe();
  aShare->startVideoOut(bUri, false);
  ASSERT_TRUE(testsupport::waitUntil([&] { return aShare->getStateOut() == 0; }, 10000)) << aStates->all();
  EXPECT_TRUE(m_log.contains("Retry-after value soon (0) invalid"));
  a.advance(10000);
  EXPECT_EQ(1, a.wire->sent("INVITE "));
  EXPECT_EQ(0, sipp.wait(20000)) << sipp.describe();
}

// A 403 ends the share at once and starts it again at the next successful
// registration; a 403 to the retry waits again, and without a registration
// within the wait nothing more happens.
TEST_F(VideoSharePeers, A403IsRetriedAfterTheNextRegistration) {
  SAL::SmartPtr<SIPClient> client = useClientForA();
  ASSERT_TRUE(client);
  testsupport::ExternalProgram sipp;
  ASSERT_GT(startSipp(sipp, answerFinal("403 Forbidden", ""), 2), 0) << sipp.describe();
  const SipUri target("sip:vs403@example.com");
  aShare->startVideoOut(target, false);
  ASSERT_TRUE(testsupport::waitUntil([&] { return aStates->all() == "out 1; out 0; "; }, 10000)) << aStates->all();
  EXPECT_TRUE(m_log.contains("Got 403, waiting for registration"));
  EXPECT_EQ(5, aShare->getEndReasonOut());
  EXPECT_FALSE(aShare->getRemoteUri().isValid());
  a.advance(2000);
  EXPECT_EQ(1, a.wire->sent("INVITE "));

  registered(client.get());
  ASSERT_TRUE(a.wire->waitSent("INVITE ", 2));
  // The retry goes out as the first did: outside a call, to the same party.
  const std::string retried = a.wire->lastSent("INVITE ");
  EXPECT_EQ(0u, retried.rfind("INVITE sip:vs403@example.com", 0)) << retried;
  EXPECT_EQ(2u, headerValues(retried, "Accept-Contact").size()) << retried;
  // The retry's pending state is told before its 403, even when the 403 is
  // taken on the socket-queue thread before this thread has told it.
  const auto bothEnded = [&] {
    return aStates->all() == "out 1; out 0; out 1; out 0; " && aShare->getStateOut() == 0;
  };
  ASSERT_TRUE(testsupport::waitUntil(bothEnded, 10000)) << aStates->all();
  // Its own 403 waits for a registration that does not come.
  a.advance(6000);
  EXPECT_TRUE(m_log.contains("triggerRetry() retry 0"));
  registered(client.get());
  a.advance(1000);
  EXPECT_EQ(2, a.wire->sent("INVITE "));
  EXPECT_TRUE(bothEnded()) << aStates->all();
  EXPECT_EQ(0, sipp.wait(20000)) << sipp.describe();
  aShare->quit();
  aShare.clear();
  client->quit();
}

// A share that is stopped while its 403 waits for the registration (the
// call with its party ends, or the user stops it) stays stopped: the
// registration within the wait starts nothing.
TEST_F(VideoSharePeers, A403RetryEndsWithTheShareStoppedDuringItsWait) {
  const SipUri target("sip:vs403@example.com");
  struct Case {
    const char* name;
    std::function<void(RCS::VideoShareManagerImpl*)> stop;
  } cases[] = {
      {"the call ended",
       [&](RCS::VideoShareManagerImpl*) {
         MediaSessionEvent ended;
         ended.kind = MEDIA_EVENT_CS_STOPPED;
         ended.remoteUri = SipUri(target);
         MediaSessionTrackerImpl::getInstance()->notifyEvent(ended);
       }},
      {"the user stopped the share", [](RCS::VideoShareManagerImpl* share) { share->stopVideoOut(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    aStates.attach(new StateListener);
    SAL::SmartPtr<SIPClient> client = useClientForA();
    ASSERT_TRUE(client);
    testsupport::ExternalProgram sipp;
    const int before = a.wire->sent("INVITE ");
    ASSERT_GT(startSipp(sipp, answerFinal("403 Forbidden", ""), 1), 0) << sipp.describe();
    aShare->startVideoOut(target, true);
    ASSERT_TRUE(testsupport::waitUntil([&] { return aStates->all() == "out 1; out 0; "; }, 10000)) << aStates->all();
    ASSERT_TRUE(m_log.contains("Got 403, waiting for registration"));
    c.stop(aShare.get());
    registered(client.get());
    a.advance(6000);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(before + 1, a.wire->sent("INVITE "));
    EXPECT_EQ(0, aShare->getStateOut());
    EXPECT_EQ("out 1; out 0; ", aStates->all());
    EXPECT_EQ(0, sipp.wait(20000)) << sipp.describe();
    aShare->quit();
    client->quit();
  }
}

// A 403 with a Warning is final: no retry at the next registration.
TEST_F(VideoSharePeers, A403WithAWarningIsFinal) {
  SAL::SmartPtr<SIPClient> client = useClientForA();
  ASSERT_TRUE(client);
  testsupport::ExternalProgram sipp;
  ASSERT_GT(startSipp(sipp, answerFinal("403 Forbidden", "Warning: 399 pcscf.rcs.test \"Not allowed\"\n"), 1), 0)
      << sipp.describe();
  aShare->startVideoOut(SipUri("sip:vs403@example.com"), false);
  ASSERT_TRUE(testsupport::waitUntil([&] { return aStates->all() == "out 1; out 0; "; }, 10000)) << aStates->all();
  EXPECT_TRUE(m_log.contains("403 has warning, won't retry"));
  EXPECT_FALSE(m_log.contains("Got 403, waiting for registration"));
  registered(client.get());
  a.advance(6000);
  EXPECT_EQ(1, a.wire->sent("INVITE "));
  EXPECT_EQ(0, sipp.wait(20000)) << sipp.describe();
  aShare->quit();
  aShare.clear();
  client->quit();
}

// A peer that answers the offer but refuses its video stream (RFC 3264: the
// stream's port 0 in the answer) has refused the share: A hangs the dialog
// up and reports the share ended, never running.
TEST_F(VideoSharePeers, AnAnswerRefusingTheVideoStreamEndsTheShare) {
  testsupport::ExternalProgram sipp;
  const std::string scenario = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="vsrefused">
  <recv request="INVITE" />
  <send><![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:];tag=[pid]vs[call_number]
[last_Call-ID:]
[last_CSeq:]
Contact: <sip:vs@[local_ip]:[local_port]>
Content-Type: application/sdp
Content-Length: [len]

v=0
o=- 1 1 IN IP4 [local_ip]
s=-
c=IN IP4 [local_ip]
t=0 0
m=video 0 RTP/AVP 96
a=rtpmap:96 H264/90000

]]></send>
  <recv request="ACK" />
  <recv request="BYE" />
  <send><![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:]
[last_Call-ID:]
[last_CSeq:]
Content-Length: 0

]]></send>
</scenario>
)";
  ASSERT_GT(startSipp(sipp, scenario, 1), 0) << sipp.describe();
  aShare->startVideoOut(bUri, false);
  ASSERT_TRUE(a.wire->waitSent("ACK "));
  ASSERT_TRUE(testsupport::waitUntil([&] { return aStates->all() == "out 1; out 0; "; }, 10000)) << aStates->all();
  EXPECT_EQ(0, aShare->getStateOut());
  EXPECT_TRUE(a.wire->waitSent("BYE "));
  EXPECT_FALSE(aShare->getRemoteUri().isValid());
  EXPECT_EQ(0, sipp.wait(20000)) << sipp.describe();
}

// "VideoShare.BW.AS" puts b=AS on the video line of the offer and of the
// answer; "RCS.VS.Level" caps the offered H.264 level and the encoder's;
// "RCS.VS.RcMode" picks the encoder's rate control ("crf" in any case for
// constant rate factor, anything else average bitrate).
TEST_F(VideoSharePeers, BandwidthLevelAndRateControlReachOfferAndEncoder) {
  struct Case {
    int bandwidth;
    const char* level;   // null: not set
    const char* rcMode;  // null: not set
    const char* encoderLog;
  };
  const Case cases[] = {
      {384, "1.2", "CRF", "setRcMode() 1 CRF"},
      {0, nullptr, nullptr, "setRcMode() 0 ABR"},
      {0, "1.1", "vbr", "setRcMode() 0 ABR"},
  };
  connectPeers();
  int shares = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bandwidth) + " " + (c.level ? c.level : "-") + " " + (c.rcMode ? c.rcMode : "-"));
    SAL::ConfigurationStore::setInt("VideoShare.BW.AS", c.bandwidth);
    if (c.level) SAL::ConfigurationStore::setString("RCS.VS.Level", c.level);
    else SAL::ConfigurationStore::remove("RCS.VS.Level");
    if (c.rcMode) SAL::ConfigurationStore::setString("RCS.VS.RcMode", c.rcMode);
    else SAL::ConfigurationStore::remove("RCS.VS.RcMode");
    testsupport::LogCapture encoder("sip.codec.h264.encoder");
    testsupport::LogCapture video("sip.media.session.video");
    ++shares;
    aShare->startVideoOut(bUri, true);
    ASSERT_TRUE(a.wire->waitSent("INVITE ", shares));
    ASSERT_TRUE(testsupport::waitUntil([&] { return bShare->getStateIn() == 1; }, 10000)) << bStates->all();
    ASSERT_TRUE(b.wire->waitSent("SIP/2.0 180", shares));
    bShare->acceptVideoIn();
    ASSERT_TRUE(waitStates(2, 2)) << aStates->all() << " / " << bStates->all();
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
          int answers = 0;
          lastAnswer(*b.wire, &answers);
          return answers >= shares;
        },
        10000));
    const std::string offer = a.wire->lastSent("INVITE ");
    const std::string answer = lastAnswer(*b.wire);
    const std::string offerVideo = offer.substr(std::min(offer.find("m=video"), offer.size()));
    const std::string answerVideo = answer.substr(std::min(answer.find("m=video"), answer.size()));
    ASSERT_FALSE(offerVideo.empty()) << offer;
    ASSERT_FALSE(answerVideo.empty()) << answer;
    if (c.bandwidth > 0) {
      const std::string line = "b=AS:" + std::to_string(c.bandwidth) + "\r\n";
      EXPECT_NE(std::string::npos, offerVideo.find(line)) << offer;
      EXPECT_NE(std::string::npos, answerVideo.find(line)) << answer;
      EXPECT_TRUE(m_log.contains("Setting VS b=AS: attribute to " + std::to_string(c.bandwidth)));
    } else {
      EXPECT_EQ(std::string::npos, offerVideo.find("b=AS:")) << offer;
    }
    if (c.level) {
      // The level byte of every offered profile-level-id.
      const int levelIdc = c.level[2] == '2' ? 12 : 11;
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", levelIdc);
      std::smatch m;
      ASSERT_TRUE(std::regex_search(offerVideo, m, std::regex("profile-level-id=([0-9a-fA-F]{6})"))) << offer;
      EXPECT_EQ(hex, m[1].str().substr(4)) << offer;
      EXPECT_TRUE(m_log.contains(std::string("Forcing H.264 level '") + c.level + "'"));
      EXPECT_TRUE(testsupport::waitUntil(
          [&] { return video.contains(std::string("Setting max encode level to '") + c.level + "'"); }, 10000));
    }
    EXPECT_TRUE(testsupport::waitUntil([&] { return encoder.contains(c.encoderLog); }, 10000)) << encoder.all();
    aShare->stopVideoOut();
    ASSERT_TRUE(waitStates(0, 0)) << aStates->all() << " / " << bStates->all();
  }
}

// An INVITE that cannot go out (the identity is not registered) ends its
// dialog inside the send: the share never becomes pending and the party is
// not kept.
TEST_F(VideoSharePeers, AnInviteThatCannotBeSentLeavesTheShareIdle) {
  connectPeers();
  a.identity->setRegistered(false);
  aShare->startVideoOut(bUri, false);
  EXPECT_EQ(0, aShare->getStateOut());
  EXPECT_EQ("", aStates->all());
  EXPECT_EQ(0, a.wire->sent("INVITE "));
  EXPECT_FALSE(aShare->getRemoteUri().isValid());
  EXPECT_TRUE(m_log.contains("The INVITE was not sent"));
  // Once registered, a share with any party goes out.
  a.identity->setRegistered(true);
  aShare->startVideoOut(bUri, false);
  EXPECT_EQ(1, aShare->getStateOut());
  EXPECT_TRUE(a.wire->waitSent("INVITE "));
  ASSERT_TRUE(testsupport::waitUntil([&] { return bShare->getStateIn() == 1; }, 10000)) << bStates->all();
}

// With no identity to send from, no INVITE can be made: the share ends the
// same way at once (idle, nothing reported, the party not kept) and its
// dialog leaves the manager, rather than waiting pending for its timeout.
TEST_F(VideoSharePeers, AnInviteThatCannotBeMadeLeavesTheShareIdle) {
  SAL::SmartPtr<SAL::TimerManager> timers;
  SAL::SmartPtr<SIPStack> stack;
  SAL::SmartPtr<mediatest::WireRecorder> wire;
  SAL::SmartPtr<SIPStackIdentity> none;
  ASSERT_TRUE(mediatest::startLoopbackStack(timers, stack, wire, none, ""));
  SAL::SmartPtr<MediaDialogManagerImpl> manager;
  MediaDialogManagerImpl::create(manager, stack.get(), nullptr, nullptr);
  ASSERT_TRUE(manager);
  ASSERT_FALSE(manager->getIdentity());
  manager->setMediaSessionMaker("video", nullptr);
  SAL::SmartPtr<RCS::VideoShareManagerImpl> share;
  share.attach(new RCS::VideoShareManagerImpl(nullptr, manager.get()));
  SAL::SmartPtr<StateListener> states;
  states.attach(new StateListener);
  share->setListener(states.get());
  share->startVideoOut(bUri, false);
  EXPECT_EQ(0, share->getStateOut());
  EXPECT_EQ("", states->all());
  EXPECT_FALSE(share->getRemoteUri().isValid());
  EXPECT_EQ(0, manager->getDialogCount());
  EXPECT_TRUE(m_log.contains("The INVITE was not sent"));
  EXPECT_EQ(0, wire->sent("INVITE "));
  share->quit();
  manager->quit();
  stack->quit();
  timers->quit();
}

// The share is bound to one party: another party's share is refused while
// one is recorded; a new outgoing share ends the old ones first; a rejected
// incoming share ends with state 0 on both sides and clears the party.
TEST_F(VideoSharePeers, SharesAreBoundToThePartyOfTheCall) {
  connectPeers();
  aShare->startVideoOut(bUri, true);
  ASSERT_TRUE(testsupport::waitUntil([&] { return bShare->getStateIn() == 1; }, 10000)) << bStates->all();
  // A has had B's first answers to it: the CANCEL that ends this INVITE
  // below goes at once, not held for a provisional answer until after the
  // second INVITE (which B, still pending, would refuse).
  ASSERT_TRUE(testsupport::waitUntil(
      [&] {
        for (const auto& packet : a.wire->packets())
          if (!packet.outgoing && packet.text.rfind("SIP/2.0 180", 0) == 0) return true;
        return false;
      },
      10000));
  // B's party is the caller (anonymous: no P-Asserted-Identity between our
  // stacks): B's share towards another party does nothing.
  bShare->startVideoOut(SipUri("sip:+15550009@example.com"), true);
  EXPECT_TRUE(m_log.contains("URI sip:+15550009@example.com mismatch, current remote=sip:anonymous@anonymous.invalid"));
  EXPECT_EQ(0, b.wire->sent("INVITE "));
  EXPECT_EQ(0, bShare->getStateOut());
  // A second share of A's ends everything first: B's pending share goes too.
  aShare->startVideoOut(bUri, true);
  EXPECT_TRUE(m_log.contains("Already a video out session, ending everything"));
  ASSERT_TRUE(a.wire->waitSent("INVITE ", 2));
  ASSERT_TRUE(testsupport::waitUntil([&] { return bStates->all() == "in 1; in 0; in 1; "; }, 10000)) << bStates->all();
  EXPECT_EQ(1, aShare->getStateOut());

  ASSERT_TRUE(b.wire->waitSent("SIP/2.0 180", 2));
  bShare->rejectVideoIn();
  ASSERT_TRUE(waitStates(0, 0)) << aStates->all() << " / " << bStates->all();
  EXPECT_TRUE(b.wire->waitSent("SIP/2.0 603"));
  EXPECT_EQ(4, aShare->getEndReasonOut());
  EXPECT_FALSE(aShare->getRemoteUri().isValid());
  EXPECT_FALSE(bShare->getRemoteUri().isValid());
  // Accepting in state 0 only logs.
  bShare->acceptVideoIn();
  EXPECT_TRUE(m_log.contains("Wrong state 0"));
  EXPECT_EQ(0, bShare->getStateIn());
}

// The sharer's video share INVITE from +15550001 to +15550002 (H.264,
// sendonly) as a sipp send step: the prefix of its From tag, its
// P-Asserted-Identity and the sipp keyword of its media port.
std::string sharerInviteStep(const std::string& tag, const std::string& assertedIdentity,
                             const std::string& mediaPort) {
  return R"(  <send retrans="500"><![CDATA[
INVITE sip:+15550002@example.com SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: <sip:+15550001@example.com>;tag=[pid])" + tag + R"([call_number]
To: <sip:+15550002@example.com>
Call-ID: [call_id]
CSeq: 1 INVITE
Contact: <sip:+15550001@[local_ip]:[local_port]>;+g.3gpp.iari-ref="urn%3Aurn-7%3A3gpp-application.ims.iari.gsma-vs"
P-Asserted-Identity: )" + assertedIdentity + R"(
Max-Forwards: 70
Content-Type: application/sdp
Content-Length: [len]

v=0
o=- 1 1 IN IP4 [local_ip]
s=-
c=IN IP4 [local_ip]
t=0 0
m=video )" + mediaPort + R"( RTP/AVP 96
a=rtpmap:96 H264/90000
a=fmtp:96 profile-level-id=42e00a;packetization-mode=1
a=sendonly
]]></send>
)";
}

// A sipp caller whose network asserted it as a tel URI: its share offer to B
// and, once B has rung, the ACK of B's final answer.
std::string telCallerScenario(const std::string& assertedIdentity) {
  return R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="vstel">
)" + sharerInviteStep("vstel", assertedIdentity, "[auto_media_port]") + R"(  <recv response="100" optional="true" />
  <recv response="180" />
  <recv response="486" />
  <send><![CDATA[
ACK sip:+15550002@example.com SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch-4]
From: <sip:+15550001@example.com>;tag=[pid]vstel[call_number]
To: <sip:+15550002@example.com>[peer_tag_param]
Call-ID: [call_id]
CSeq: 1 ACK
Max-Forwards: 70
Content-Length: 0

]]></send>
</scenario>
)";
}

// The party of an incoming share asserted as a tel URI (with visual
// separators) is the party of the circuit-switched call whose end carries the
// same number in the SIP URI the client formats: the share ends with the call,
// while the end of a call with another number leaves it.
TEST_F(VideoSharePeers, ShareFromATelCallerEndsWithTheCallOfItsNumber) {
  const struct {
    const char* asserted;
    const char* callParty;
  } cases[] = {
      {"<tel:+1-555-0001>", "sip:+15550001@example.com;user=phone"},
      {"<tel:+15550001>", "sip:+15550001@example.com"},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asserted);
    ++round;
    testsupport::ExternalProgram sipp;
    ASSERT_GT(startSippCallingB(sipp, telCallerScenario(c.asserted)), 0) << sipp.describe();
    ASSERT_TRUE(testsupport::waitUntil([&] { return bShare->getStateIn() == 1; }, 10000)) << bStates->all();
    EXPECT_TRUE(bShare->getRemoteUri().isTel()) << bShare->getRemoteUri().getUriText().c_str();
    ASSERT_TRUE(b.wire->waitSent("SIP/2.0 180", round));

    // The call with another number ends: the share stays.
    MediaSessionEvent other;
    other.kind = MEDIA_EVENT_CS_STOPPED;
    other.remoteUri = SipUri("sip:+15550007@example.com;user=phone");
    MediaSessionTrackerImpl::getInstance()->notifyEvent(other);
    EXPECT_EQ(1, bShare->getStateIn());

    MediaSessionEvent ended;
    ended.kind = MEDIA_EVENT_CS_STOPPED;
    ended.remoteUri = SipUri(c.callParty);
    MediaSessionTrackerImpl::getInstance()->notifyEvent(ended);
    EXPECT_TRUE(testsupport::waitUntil([&] { return bShare->getStateIn() == 0; }, 10000)) << bStates->all();
    EXPECT_TRUE(b.wire->waitSent("SIP/2.0 486", round)) << bStates->all();
    EXPECT_FALSE(bShare->getRemoteUri().isValid());
    sipp.stop();
  }
}

// A caller the network asserts twice, first by a name, then by its number:
// the client picks the number among the asserted identities, so the share's
// party is the caller's number (the application is told that number) and the
// share ends with the circuit-switched call with that number.
TEST_F(VideoSharePeers, TheClientPicksTheCallerAmongAllAssertedIdentities) {
  SAL::SmartPtr<SIPClient> client = SIPClientImpl::create("001010000000039", b.timers.get());
  ASSERT_TRUE(client);
  bShare->quit();
  bShare.attach(new RCS::VideoShareManagerImpl(client.get(), b.manager.get()));
  bShare->setListener(bStates.get());
  const Uri callParty = client->formatUri(SipUri("tel:+15550001"));
  ASSERT_TRUE(callParty.isValid());

  testsupport::ExternalProgram sipp;
  const std::string asserted = "<sip:bob.smith@example.com>\nP-Asserted-Identity: <tel:+15550001>";
  ASSERT_GT(startSippCallingB(sipp, telCallerScenario(asserted)), 0) << sipp.describe();
  ASSERT_TRUE(testsupport::waitUntil([&] { return bShare->getStateIn() == 1; }, 10000)) << bStates->all();
  EXPECT_STREQ("+15550001", bShare->getRemoteUri().getUser().c_str()) << bShare->getRemoteUri().getUriText().c_str();
  ASSERT_TRUE(b.wire->waitSent("SIP/2.0 180"));

  MediaSessionEvent ended;
  ended.kind = MEDIA_EVENT_CS_STOPPED;
  ended.remoteUri = callParty;
  MediaSessionTrackerImpl::getInstance()->notifyEvent(ended);
  EXPECT_TRUE(testsupport::waitUntil([&] { return bShare->getStateIn() == 0; }, 10000)) << bStates->all();
  EXPECT_TRUE(b.wire->waitSent("SIP/2.0 486")) << bStates->all();
  // (A share the call's end left running is stopped here, so that sipp ends.)
  bShare->stopVideoIn();
  EXPECT_EQ(0, sipp.wait(20000)) << sipp.describe();
  bShare->quit();
  bShare.clear();
  client->quit();
}

// One re-offer of a sipp sharer (a new session version; `reoffer` is its
// video line's port and direction) in a re-INVITE or an UPDATE: it waits for
// B's final answer `status` (10 s at most; none makes the call fail) and
// acknowledges a re-INVITE's.
std::string sharerReoffer(const std::string& method, int cseq, const std::string& reoffer, const std::string& status) {
  const std::string number = std::to_string(cseq);
  const std::string ack = method != "INVITE" ? std::string() : R"(  <send><![CDATA[
ACK [next_url] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch-4]
From: <sip:+15550001@example.com>;tag=[pid]vsro[call_number]
To: <sip:+15550002@example.com>[peer_tag_param]
Call-ID: [call_id]
CSeq: )" + number + R"( ACK
Max-Forwards: 70
Content-Length: 0

]]></send>
)";
  return R"(  <pause milliseconds="300" />
  <send retrans="500"><![CDATA[
)" + method + R"( [next_url] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: <sip:+15550001@example.com>;tag=[pid]vsro[call_number]
To: <sip:+15550002@example.com>[peer_tag_param]
Call-ID: [call_id]
CSeq: )" + number + " " + method + R"(
Contact: <sip:+15550001@[local_ip]:[local_port]>
Max-Forwards: 70
Content-Type: application/sdp
Content-Length: [len]

v=0
o=- 1 )" + number + R"( IN IP4 [local_ip]
s=-
c=IN IP4 [local_ip]
t=0 0
m=video )" + reoffer + R"(
]]></send>
  <recv response="100" optional="true" />
  <recv response="180" optional="true" />
  <recv response=")" + status + R"(" timeout="10000" />
)" + ack;
}

// A sipp sharer whose share B accepts and which then offers anew, once for
// each of `reoffers` (method, video line, B's final answer), and hangs up.
std::string reofferingSharer(const std::vector<std::array<std::string, 3>>& reoffers) {
  std::string scenario = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="vsreoffer">
)" + sharerInviteStep("vsro", "<sip:+15550001@example.com>", "[media_port]") + R"(  <recv response="100" optional="true" />
  <recv response="180" />
  <recv response="200" rrs="true" />
  <send><![CDATA[
ACK [next_url] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: <sip:+15550001@example.com>;tag=[pid]vsro[call_number]
To: <sip:+15550002@example.com>[peer_tag_param]
Call-ID: [call_id]
CSeq: 1 ACK
Max-Forwards: 70
Content-Length: 0

]]></send>
)";
  int cseq = 1;
  for (const auto& r : reoffers) scenario += sharerReoffer(r[0], ++cseq, r[1], r[2]);
  return scenario + R"(  <pause milliseconds="500" />
  <send retrans="500"><![CDATA[
BYE [next_url] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: <sip:+15550001@example.com>;tag=[pid]vsro[call_number]
To: <sip:+15550002@example.com>[peer_tag_param]
Call-ID: [call_id]
CSeq: )" + std::to_string(cseq + 1) + R"( BYE
Max-Forwards: 70
Content-Length: 0

]]></send>
  <recv response="200" />
</scenario>
)";
}

std::string reofferingSharer(const std::string& method, const std::string& reoffer, const std::string& status) {
  return reofferingSharer({{method, reoffer, status}});
}

// A share takes no re-offer (the dialog layer leaves a changed offer of a
// re-INVITE to its owner): the sharer's re-INVITE, whether it takes its
// stream away or puts it on hold, gets one final refusal, so that its session
// stays as it was; the share runs on until the sharer hangs up. An UPDATE's
// offer, which the dialog layer answers itself, keeps its one answer.
TEST_F(VideoSharePeers, AReofferOfTheSharerIsRefusedAndTheShareRunsOnUntilItsBye) {
  const struct {
    const char* method;
    const char* reoffer;
    const char* status;
  } cases[] = {
      {"INVITE", "0 RTP/AVP 96\na=rtpmap:96 H264/90000", "488"},
      {"INVITE", "[media_port] RTP/AVP 96\na=rtpmap:96 H264/90000\na=inactive", "488"},
      {"UPDATE", "0 RTP/AVP 96\na=rtpmap:96 H264/90000", "200"},
  };
  int round = 0;
  int refusals = 0;
  int oks = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.reoffer);
    ++round;
    // Each answer once: the INVITE's and the BYE's 200, and the re-offer's.
    oks += 2;
    if (std::string(c.status) == "488") ++refusals;
    else ++oks;
    testsupport::ExternalProgram sipp;
    ASSERT_GT(startSippCallingB(sipp, reofferingSharer(c.method, c.reoffer, c.status)), 0) << sipp.describe();
    ASSERT_TRUE(testsupport::waitUntil([&] { return bShare->getStateIn() == 1; }, 10000)) << bStates->all();
    ASSERT_TRUE(b.wire->waitSent("SIP/2.0 180", round));
    bShare->acceptVideoIn();
    ASSERT_TRUE(testsupport::waitUntil([&] { return bShare->getStateIn() == 2; }, 10000)) << bStates->all();
    EXPECT_TRUE(testsupport::waitUntil([&] { return bShare->getStateIn() == 0; }, 15000)) << bStates->all();
    EXPECT_EQ(0, sipp.wait(20000)) << sipp.describe();
    EXPECT_TRUE(m_log.contains("Re-invites are not supported for VS"));
    EXPECT_EQ(refusals, b.wire->sent("SIP/2.0 488"));
    EXPECT_EQ(oks, b.wire->sent("SIP/2.0 200"));
    EXPECT_EQ(3, bShare->getEndReasonIn());  // ended by the remote party
    EXPECT_FALSE(bShare->getRemoteUri().isValid());
    sipp.stop();
  }
  EXPECT_EQ(bStates->all(), "in 1; in 2; in 0; in 1; in 2; in 0; in 1; in 2; in 0; ");
}

// A changed offer in the sharer's UPDATE gets the dialog layer's 200 and is
// settled there: the sharer's later re-INVITE is refused by the share like
// any other (one 488), never answered 500 as if the UPDATE's offer were still
// waiting.
TEST_F(VideoSharePeers, AReinviteAfterAnUpdatesOfferIsAnsweredByTheShare) {
  const std::vector<std::vector<std::array<std::string, 3>>> cases = {
      {{"UPDATE", "[media_port] RTP/AVP 96\na=rtpmap:96 H264/90000\na=inactive", "200"},
       {"INVITE", "0 RTP/AVP 96\na=rtpmap:96 H264/90000", "488"}},
      {{"UPDATE", "[media_port] RTP/AVP 96\na=rtpmap:96 H264/90000\na=inactive", "200"},
       {"UPDATE", "[media_port] RTP/AVP 96\na=rtpmap:96 H264/90000\na=sendonly", "200"},
       {"INVITE", "[media_port] RTP/AVP 96\na=rtpmap:96 H264/90000\na=inactive", "488"}},
  };
  int round = 0;
  int oks = 0;
  int refusals = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(round);
    ++round;
    // The INVITE's and the BYE's 200, and one answer to each re-offer.
    oks += 2;
    for (const auto& r : c) (r[2] == "200" ? oks : refusals) += 1;
    testsupport::ExternalProgram sipp;
    ASSERT_GT(startSippCallingB(sipp, reofferingSharer(c)), 0) << sipp.describe();
    ASSERT_TRUE(testsupport::waitUntil([&] { return bShare->getStateIn() == 1; }, 10000)) << bStates->all();
    ASSERT_TRUE(b.wire->waitSent("SIP/2.0 180", round));
    bShare->acceptVideoIn();
    ASSERT_TRUE(testsupport::waitUntil([&] { return bShare->getStateIn() == 2; }, 10000)) << bStates->all();
    EXPECT_TRUE(testsupport::waitUntil([&] { return bShare->getStateIn() == 0; }, 20000)) << bStates->all();
    EXPECT_EQ(0, sipp.wait(20000)) << sipp.describe();
    EXPECT_EQ(0, b.wire->sent("SIP/2.0 500"));
    EXPECT_EQ(refusals, b.wire->sent("SIP/2.0 488"));
    EXPECT_EQ(oks, b.wire->sent("SIP/2.0 200"));
    EXPECT_EQ(3, bShare->getEndReasonIn());  // ended by the remote party
    sipp.stop();
  }
}

// Video share through the network: clients A (+15550001) and B (+15550002)
// registered at kamailio on loopback, which relays the INVITE with the
// caller asserted (P-Asserted-Identity appended). A's share outside a call
// carries the video-share Contact tags and exactly two Accept-Contact
// headers on both legs; B takes the asserted identity as its party,
// accepts, both reach active, and the end of the call with B stops both.

// The last message received whose text begins with the start.
std::string lastReceived(mediatest::WireRecorder& wire, const std::string& start) {
  std::string found;
  for (const auto& packet : wire.packets())
    if (!packet.outgoing && packet.text.rfind(start, 0) == 0) found = packet.text;
  return found;
}

// A stack of ours whose user lives in the network's domain.
struct NetworkSide : mediatest::PeerSide {
  bool startIn(const std::string& user) {
    if (!mediatest::startLoopbackStack(timers, stack, wire, identity, "sip:" + user + "@rcs.test")) return false;
    subscriptions = SubscriptionManager::create(stack.get());
    MediaDialogManagerImpl::create(manager, stack.get(), subscriptions.get(), identity.get());
    // The real video sessions of the manager.
    manager->setMediaSessionMaker("video", nullptr);
    return bool(manager);
  }
};

const std::vector<std::string> kAcceptContacts = {
    "*;+g.3gpp.icsi-ref=\"urn%3Aurn-7%3A3gpp-service.ims.icsi.mmtel\"",
    "*;+g.3gpp.iari-ref=\"urn%3Aurn-7%3A3gpp-application.ims.iari.gsma-vs\""};

class VideoShareNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    SAL::ConfigurationStore::clear();
    SAL::ConfigurationStore::setInt("Client.VerifyTransportEndpoint", 0);
    SAL::ConfigurationStore::setInt("Codec.H264", 1);
    SAL::ConfigurationStore::setString("VideoMediaSession.OutputFormat", "I420");
    SAL::SyntheticVideoIn::install();
    m_port = m_kamailio.start(rcstest::networkSettings());
    ASSERT_GT(m_port, 0) << m_kamailio.describe();
    ASSERT_TRUE(a.startIn("+15550001"));
    ASSERT_TRUE(b.startIn("+15550002"));
    ASSERT_TRUE(m_aRegistration.registerAt(m_port, a.stack.get(), a.identity, "+15550001")) << m_kamailio.describe();
    ASSERT_TRUE(m_bRegistration.registerAt(m_port, b.stack.get(), b.identity, "+15550002")) << m_kamailio.describe();
    aShare.attach(new RCS::VideoShareManagerImpl(nullptr, a.manager.get()));
    bShare.attach(new RCS::VideoShareManagerImpl(nullptr, b.manager.get()));
    aStates.attach(new StateListener);
    bStates.attach(new StateListener);
    aShare->setListener(aStates.get());
    bShare->setListener(bStates.get());
  }
  void TearDown() override {
    if (HasFailure()) {
      for (NetworkSide* side : {&a, &b}) {
        if (!side->wire) continue;
        for (const auto& packet : side->wire->packets())
          std::cerr << (side == &a ? "A " : "B ") << (packet.outgoing ? ">> " : "<< ") << packet.text.substr(0, 1500)
                    << "\n";
      }
      std::cerr << m_kamailio.log();
      const std::string log = m_log.all();
      std::cerr << log.substr(log.size() > 30000 ? log.size() - 30000 : 0);
    }
    if (aShare) aShare->quit();
    if (bShare) bShare->quit();
    aShare.clear();
    bShare.clear();
    m_aRegistration.reset();
    m_bRegistration.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    a.stop();
    b.stop();
    for (NetworkSide* side : {&a, &b})
      if (side->timers) side->timers->quit();
    m_kamailio.stop();
    MediaSessionTrackerImpl::releaseInstance();
    SAL::VideoIn::setMaker(nullptr);
    SAL::ConfigurationStore::clear();
  }
  bool waitStates(int outA, int inB) {
    return testsupport::waitUntil([&] { return aShare->getStateOut() == outA && bShare->getStateIn() == inB; }, 15000);
  }

  testsupport::LogCapture m_log{SAL::Logger::getRootLogger(), SAL::LOG_INFO};
  testsupport::Kamailio m_kamailio;
  int m_port = 0;
  NetworkSide a, b;
  rcstest::NetworkRegistration m_aRegistration, m_bRegistration;
  SAL::SmartPtr<RCS::VideoShareManagerImpl> aShare, bShare;
  SAL::SmartPtr<StateListener> aStates, bStates;
};

TEST_F(VideoShareNetwork, ShareOutsideCallCarriesTheTagsAndTheAssertedCaller) {
  const SipUri bUri("sip:+15550002@rcs.test");
  aShare->startVideoOut(bUri, false);
  ASSERT_TRUE(a.wire->waitSent("INVITE "));
  // What A sends and what kamailio hands B.
  const std::string sent = a.wire->lastSent("INVITE ");
  ASSERT_TRUE(testsupport::waitUntil([&] { return !lastReceived(*b.wire, "INVITE ").empty(); }, 15000));
  const std::string relayed = lastReceived(*b.wire, "INVITE ");
  for (const std::string* invite : {&sent, &relayed}) {
    SCOPED_TRACE(*invite);
    const std::vector<std::string> contacts = headerValues(*invite, "Contact");
    ASSERT_EQ(1u, contacts.size());
    EXPECT_TRUE(endsWith(contacts[0], kContactEnd)) << contacts[0];
    EXPECT_EQ(std::string::npos, contacts[0].find("cs-voice"));
    EXPECT_EQ(kAcceptContacts, headerValues(*invite, "Accept-Contact"));
  }
  EXPECT_TRUE(headerValues(sent, "P-Asserted-Identity").empty());
  EXPECT_EQ(std::vector<std::string>{"<sip:+15550001@rcs.test>"}, headerValues(relayed, "P-Asserted-Identity"));

  ASSERT_TRUE(testsupport::waitUntil([&] { return bShare->getStateIn() == 1; }, 15000)) << bStates->all();
  // B's party is the asserted caller.
  EXPECT_STREQ("sip:+15550001@rcs.test", bShare->getRemoteUri().getAddress(true).c_str());
  EXPECT_STREQ("sip:+15550002@rcs.test", aShare->getRemoteUri().getAddress(true).c_str());
  ASSERT_TRUE(b.wire->waitSent("SIP/2.0 180"));
  bShare->acceptVideoIn();
  ASSERT_TRUE(waitStates(2, 2)) << aStates->all() << " / " << bStates->all();
  // The states are kept before they are told: the listeners hear them a moment later.
  EXPECT_TRUE(testsupport::waitUntil([&] { return aStates->all() == "out 1; out 2; "; }, 10000)) << aStates->all();
  EXPECT_TRUE(testsupport::waitUntil([&] { return bStates->all() == "in 1; in 2; "; }, 10000)) << bStates->all();

  // The circuit-switched call with B ends: both shares stop.
  MediaSessionEvent ended;
  ended.kind = MEDIA_EVENT_CS_STOPPED;
  ended.remoteUri = bUri;
  MediaSessionTrackerImpl::getInstance()->notifyEvent(ended);
  ASSERT_TRUE(waitStates(0, 0)) << aStates->all() << " / " << bStates->all();
  EXPECT_TRUE(a.wire->waitSent("BYE "));
  // The idle state is told after the share's own state has moved.
  EXPECT_TRUE(testsupport::waitUntil([&] { return bStates->all() == "in 1; in 2; in 0; "; }, 10000)) << bStates->all();
  EXPECT_TRUE(m_log.contains("CS call ended, stopping video"));
}

}  // namespace
