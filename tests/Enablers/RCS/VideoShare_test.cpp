// Video share between two stacks of ours on loopback (each the other's
// proxy, virtual clocks): the INVITE outside a call with the video-share
// tags, the accepted share reaching active on both sides, the end of the
// circuit-switched call stopping it, the time-out of an unanswered INVITE,
// and against a sipp UAS the one retry after a 503 with Retry-After.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "Enablers/RCS/impl/VideoShareManagerImpl.h"
#include "SAL/OS/SyntheticVideoIn.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Types/Method.h"
#include "SIP/UA/MediaSessions/MediaSessionTracker.h"
#include "tests/SIP/UA/MediaSessions/MediaPeersFixture.h"
#include "tests/support/ExternalProgram.h"
#include "tests/support/LogCapture.h"
#include "tests/support/WaitUntil.h"

namespace {

using SAL::aString;
using namespace SIP;

class StateListener : public RCS::VideoShareManagerListener {
 public:
  void onVSOutState(int32_t state) override { add("out " + std::to_string(state)); }
  void onVSInState(int32_t state) override { add("in " + std::to_string(state)); }
  void onCallHealthRemote(const aString&, int32_t, int32_t, int32_t, uint32_t) override {}
  void onCallHealthLocal(const aString&, int32_t, int32_t, int32_t, uint32_t) override {}
  void onVideoPacketLoss() override {}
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

 private:
  std::mutex m_lock;
  std::vector<std::string> m_events;
};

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
        [](int p) { return testsupport::udpPortTaken(p); }, testsupport::PORT_UDP);
    if (port > 0) a.setProxy(port);
    return port;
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
  EXPECT_EQ("out 1; out 2; ", aStates->all());
  EXPECT_EQ("in 1; in 2; ", bStates->all());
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
  ASSERT_TRUE(testsupport::waitUntil([&] { return aShare->getStateOut() == 0; }, 10000)) << aStates->all();
  EXPECT_TRUE(m_log.contains("503 loop detected, ignoring this 503"));
  EXPECT_EQ("out 1; out 0; ", aStates->all());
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

// The share is bound to one party: another party's share is refused while
// one is recorded; a new outgoing share ends the old ones first; a rejected
// incoming share ends with state 0 on both sides and clears the party.
TEST_F(VideoSharePeers, SharesAreBoundToThePartyOfTheCall) {
  connectPeers();
  aShare->startVideoOut(bUri, true);
  ASSERT_TRUE(testsupport::waitUntil([&] { return bShare->getStateIn() == 1; }, 10000)) << bStates->all();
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

}  // namespace
