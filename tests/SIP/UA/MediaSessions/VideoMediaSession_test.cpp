// The video media session in media dialogs on the virtual clock, with the
// synthetic camera: H.264 offers and answers, the camera opened at the
// negotiated size, key-frame requests (PLI or FIR) with their repeat, loss
// feedback reaching the bandwidth controller, and a teardown after which no
// timer of the session is left.
#include "SIP/UA/MediaSessions/VideoMediaSession.h"

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "SAL/OS/SyntheticVideoIn.h"
#include "SIP/Codecs/OpenH264Codecs.h"
#include "tests/SIP/UA/MediaSessions/MediaDialogFixture.h"
#include "tests/support/LogCapture.h"

namespace mediatest {
namespace {

using SIP::VideoMediaSession;

bool contains(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }
std::string bodyOf(const MessagePtr& message) { return message ? message->getDecodedBody().c_str() : ""; }

std::string section(const std::string& body, const std::string& media) {
  const size_t at = body.find("m=" + media);
  if (at == std::string::npos) return "";
  const size_t end = body.find("\r\nm=", at);
  return body.substr(at, end == std::string::npos ? std::string::npos : end + 2 - at);
}

// Counts the frozen-picture reports of a transport.
class FrozenCounter : public SIP::CallHealthListener {
 public:
  void onCallHealthRemote(const aString&, int32_t, int32_t, int32_t, uint32_t) override {}
  void onCallHealthLocal(const aString&, int32_t, int32_t, int32_t, uint32_t) override {}
  void onVideoPacketLoss() override { ++reports; }
  std::atomic<int> reports{0};
};

class VideoLines : public MediaDialogFixture {
 protected:
  void configure() override {
    SAL::ConfigurationStore::setInt("Codec.H264", 1);
    SAL::ConfigurationStore::setString("VideoMediaSession.OutputFormat", "I420");
    SAL::SyntheticVideoIn::install();
  }
  void SetUp() override {
    MediaDialogFixture::SetUp();
    // Video lines get the dialog's own video session.
    m_manager->setMediaSessionMaker("video", nullptr);
  }
  void TearDown() override {
    for (auto& dialog : m_handler->dialogs)
      for (int i = 0; i < 2; ++i)
        if (SIP::MediaSessionPtr media = dialog->getMedia(i)) media->teardownMedia();
    MediaDialogFixture::TearDown();
    SAL::VideoIn::setMaker(nullptr);
  }
  static std::string videoOffer(const std::string& version, const std::vector<std::string>& feedback) {
    std::vector<std::string> lines = {"m=audio 5004 RTP/AVP 0", "a=sendrecv", "m=video 5006 RTP/AVP 99",
                                      "a=rtpmap:99 H264/90000",
                                      "a=fmtp:99 profile-level-id=42e00b;packetization-mode=1", "a=sendrecv"};
    lines.insert(lines.end(), feedback.begin(), feedback.end());
    return sdp(version, lines);
  }
  // An answered and acknowledged call; its video session.
  SAL::SmartPtr<VideoMediaSession> call(const std::string& callId, const std::vector<std::string>& feedback) {
    inject(request("INVITE", callId, 1, "", videoOffer("1", feedback)));
    if (m_handler->dialogs.empty()) return SAL::SmartPtr<VideoMediaSession>();
    SAL::SmartPtr<MediaDialog> dialog = m_handler->dialogs.back();
    dialog->acceptPendingChange();
    inject(request("ACK", callId, 1, localTag(callId), ""));
    SIP::MediaSessionPtr media = dialog->getMedia(1);
    return SAL::SmartPtr<VideoMediaSession>(dynamic_cast<VideoMediaSession*>(media.get()));
  }
};

TEST_F(VideoLines, AnswerOpensTheCameraAtTheLevelsSizeAndTeardownLeavesNoTimer) {
  SAL::SmartPtr<VideoMediaSession> video = call("cam", {"a=rtcp-fb:* nack pli"});
  ASSERT_TRUE(video);
  const std::string answer = section(bodyOf(last("SIP/2.0 200")), "video");
  EXPECT_TRUE(contains(answer, "H264/90000")) << answer;
  EXPECT_FALSE(contains(answer, "m=video 0 ")) << answer;
  ASSERT_EQ(video->getState(), SIP::MediaSession::STATE_ACTIVE);
  // Level 1.1 from the remote: the camera opens at 176x144.
  SAL::SmartPtr<SAL::VideoIn> camera = video->getVideoIn();
  ASSERT_TRUE(camera);
  EXPECT_TRUE(camera->isOpen());
  int32_t w = 0, h = 0, nw = 0, nh = 0;
  ASSERT_TRUE(camera->getSizes(w, h, nw, nh));
  EXPECT_EQ(w, 176);
  EXPECT_EQ(h, 144);
  ASSERT_TRUE(video->getEncoder());
  EXPECT_TRUE(dynamic_cast<SIP::OpenH264Encoder*>(video->getEncoder().get()));
  EXPECT_TRUE(video->getFrozenTimer().isArmed());
  EXPECT_TRUE(video->getKeyFrameRestartTimer().isArmed());
  // The restart timer fires once.
  advance(700);
  EXPECT_FALSE(video->getKeyFrameRestartTimer().isArmed());
  SAL::Map<aString, aString> stats;
  video->getStatistics(stats);
  aString value;
  ASSERT_TRUE(stats.lookup("SendResolution", value));
  EXPECT_EQ(std::string(value.c_str()), "176x144");
  ASSERT_TRUE(stats.lookup("BwCurrentRel", value));
  EXPECT_EQ(std::string(value.c_str()), "0.50");
  // All three timers armed, then the call ends: none of them stays.
  SAL::ConfigurationStore::setInt("MediaDialog.RTCP.FIR", 1);
  video->onIdrNeeded();
  ASSERT_TRUE(video->getFirTimer().isArmed());
  // The media ends (as at a BYE, before the dialog lets go of its lines).
  video->teardownMedia();
  EXPECT_EQ(video->getState(), SIP::MediaSession::STATE_REMOVED);
  EXPECT_FALSE(video->getFrozenTimer().isArmed());
  EXPECT_FALSE(video->getFirTimer().isArmed());
  EXPECT_FALSE(video->getKeyFrameRestartTimer().isArmed());
  EXPECT_FALSE(video->getVideoIn());
  EXPECT_FALSE(camera->isOpen());
  testsupport::LogCapture log("sip.media.session.video");
  advance(7000);
  EXPECT_EQ(log->count("Sending FIR RTCP"), 0);
}

TEST_F(VideoLines, OfferWithoutAFormatGoesOutAtPortZero) {
  struct Case {
    int h264;
    bool camera;
    bool live;
  };
  const Case cases[] = {{1, true, true}, {0, true, false}, {1, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.h264) + (c.camera ? " camera" : " no camera"));
    SAL::ConfigurationStore::setInt("Codec.H264", c.h264);
    if (c.camera)
      SAL::SyntheticVideoIn::install();
    else
      SAL::VideoIn::setMaker(nullptr);
    SAL::SmartPtr<MediaDialog> dialog;
    m_manager->createDialog(dialog, SipUri("sip:bob@example.com"), false);
    ASSERT_TRUE(dialog);
    SAL::Map<aString, aString> none;
    SAL::SmartPtr<VideoMediaSession> video = VideoMediaSession::create(dialog.get(), 0, nullptr, none, false);
    const SDPMediaDescription& offer = video->getLocalSDPOffer();
    EXPECT_EQ(offer.getPort() != 0, c.live);
    EXPECT_EQ(offer.getFormatByName("H264/90000") != nullptr, c.live);
    video->teardownMedia();
    dialog->quit();
  }
}

TEST_F(VideoLines, OfferCarriesTheRequestedAndConfiguredFrameSizes) {
  SAL::ConfigurationStore::setString("Codec.H264.AddFrameSize", "a;b");
  SAL::SmartPtr<MediaDialog> dialog;
  m_manager->createDialog(dialog, SipUri("sip:bob@example.com"), false);
  ASSERT_TRUE(dialog);
  SAL::Map<aString, aString> parameters;
  parameters[aString("FRAMESIZE")] = aString("cif");
  SAL::SmartPtr<VideoMediaSession> video = VideoMediaSession::create(dialog.get(), 0, nullptr, parameters, false);
  EXPECT_EQ(video->getRequestedFrameWidth(), 352);
  const SDPMediaDescription& offer = video->getLocalSDPOffer();
  const int32_t pt = offer.findFormatPayloadID("H264/90000");
  ASSERT_GE(pt, 0);
  SIP::SDPAttributeList attributes;
  offer.getAttributesForFormat(pt, attributes);
  std::vector<std::string> framesizes;
  bool fmtp = false;
  for (int i = 0; i < attributes.size(); ++i) {
    if (attributes[i].getName() == "framesize") framesizes.push_back(attributes[i].getValue().c_str());
    if (attributes[i].getName() == "fmtp") fmtp = contains(attributes[i].getValue().c_str(), "packetization-mode=1");
  }
  EXPECT_TRUE(fmtp);
  ASSERT_EQ(framesizes.size(), 3u);
  EXPECT_EQ(framesizes[0], std::to_string(pt) + " 352-288");
  EXPECT_EQ(framesizes[1], "a");
  EXPECT_EQ(framesizes[2], "b");
  // An unknown value requests nothing.
  parameters[aString("FRAMESIZE")] = aString("CIF");
  SAL::SmartPtr<VideoMediaSession> other = VideoMediaSession::create(dialog.get(), 1, nullptr, parameters, false);
  EXPECT_EQ(other->getRequestedFrameWidth(), 0);
  video->teardownMedia();
  other->teardownMedia();
  dialog->quit();
}

TEST_F(VideoLines, KeyFrameRequestsRepeatUntilAKeyFrameArrives) {
  struct Case {
    int fir;
    std::vector<std::string> feedback;
    const char* sent;  // the log of the request kind, or null for none
  };
  const Case cases[] = {
      {1, {"a=rtcp-fb:* nack", "a=rtcp-fb:* nack pli"}, "the other side supports PLI"},
      {1, {"a=rtcp-fb:* nack"}, "the other side does not support PLI, so sending FIR"},
      {0, {"a=rtcp-fb:* nack pli"}, nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    SAL::ConfigurationStore::setInt("MediaDialog.RTCP.FIR", c.fir);
    SAL::SmartPtr<VideoMediaSession> video = call("kf" + std::to_string(n++), c.feedback);
    ASSERT_TRUE(video);
    testsupport::LogCapture log("sip.media.session.video");
    video->onIdrNeeded();
    if (!c.sent) {
      EXPECT_EQ(log->count("FIR disabled by config"), 1);
      EXPECT_FALSE(video->getFirTimer().isArmed());
      continue;
    }
    EXPECT_EQ(log->count(c.sent), 1);
    // A second loss while the request runs only logs.
    video->onIdrNeeded();
    EXPECT_EQ(log->count("FIR RTCP timer already set"), 1);
    EXPECT_EQ(log->count("Sending FIR RTCP"), 1);
    advance(1000);
    EXPECT_EQ(log->count("Sending FIR RTCP"), 2);
    advance(1000);
    EXPECT_EQ(log->count("Sending FIR RTCP"), 3);
    video->onKeyFrameReceived();
    EXPECT_FALSE(video->getFirTimer().isArmed());
    advance(3000);
    EXPECT_EQ(log->count("Sending FIR RTCP"), 3);
  }
}

TEST_F(VideoLines, LossFeedbackReachesTheControllerWhichRaisesTheRateInAGoodNetwork) {
  SAL::ConfigurationStore::setInt("MediaDialog.Nack", 1);
  SAL::SmartPtr<VideoMediaSession> video = call("bw", {"a=rtcp-fb:* nack", "a=rtcp-fb:* nack pli"});
  ASSERT_TRUE(video);
  SAL::SmartPtr<SIP::BandwidthController> controller = video->getBandwidthController();
  ASSERT_TRUE(controller);
  auto* encoder = dynamic_cast<SIP::OpenH264Encoder*>(video->getEncoder().get());
  ASSERT_TRUE(encoder);
  // A PLI or FIR from the remote party.
  EXPECT_FALSE(controller->getLossFeedback());
  video->onPictureLoss();
  EXPECT_TRUE(controller->getLossFeedback());
  controller->setLossFeedback(false);
  // A generic NACK of the H.264 stream: PID and bitmask 0x0005 -> +4.
  testsupport::LogCapture log("sip.media.session.video");
  SIP::RTCPPacket::NackItem item;
  item.pid = 1234;
  const uint8_t blp[2] = {0x00, 0x05};
  std::memcpy(&item.blp, blp, 2);
  video->handleFbNack(item);
  EXPECT_TRUE(controller->getLossFeedback());
  EXPECT_TRUE(log.contains("Got generic NACK PID=1234 +4"));
  // Our own NACK request starts ten packets earlier and asks for two more.
  video->nackSequenceFrom(5, 3);
  EXPECT_TRUE(log.contains("Sending a generic NACK for SEQ=65531 and count=5"));
  // Four steady reports without loss: the window concludes and the encoder
  // reopens at the start level 0.5 plus one step.
  for (int i = 0; i < 4; ++i) controller->onCallHealthRemote(aString("video"), 0, 0, 1, 40000);
  EXPECT_FLOAT_EQ(controller->getBitrateFactor(), 0.55f);
  EXPECT_EQ(encoder->getRequestedBitrate(), int32_t(128000 * 0.55f));
}

TEST_F(VideoLines, AFrozenReceivedPictureIsReportedEveryHalfSecondAfterSixSeconds) {
  SAL::SmartPtr<VideoMediaSession> video = call("frozen", {});
  ASSERT_TRUE(video);
  SAL::SmartPtr<FrozenCounter> counter;
  counter.attach(new FrozenCounter);
  video->getTransport()->addListener(counter.get());
  advance(5990);
  EXPECT_EQ(counter->reports.load(), 0);
  advance(10);
  EXPECT_EQ(counter->reports.load(), 1);
  advance(500);
  EXPECT_EQ(counter->reports.load(), 2);
  advance(1000);
  EXPECT_EQ(counter->reports.load(), 4);
  // Pictures arriving keep the check quiet.
  SAL::SmartPtr<SAL::MediaSampleHandler> renderer = video->getRenderer();
  ASSERT_TRUE(renderer);
  for (int i = 0; i < 4; ++i) {
    SAL::MediaSample picture;
    renderer->onMediaSample(picture);
    advance(250);
  }
  EXPECT_EQ(counter->reports.load(), 4);
  video->getTransport()->removeListener(counter.get());
}

TEST_F(VideoLines, HoldClosesTheCameraAndResumeOpensAFreshOneContinuingTheStream) {
  SAL::SmartPtr<VideoMediaSession> video = call("hold", {});
  ASSERT_TRUE(video);
  SAL::SmartPtr<SAL::VideoIn> first = video->getVideoIn();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->isOpen());
  SAL::SmartPtr<SIP::RTPPacker> packer = video->getPacker();
  ASSERT_TRUE(packer);
  // The remote party holds: it only sends, so we only receive.
  inject(request("INVITE", "hold", 2, localTag("hold"),
                 sdp("2", {"m=audio 5004 RTP/AVP 0", "a=sendonly", "m=video 5006 RTP/AVP 99", "a=rtpmap:99 H264/90000",
                           "a=fmtp:99 profile-level-id=42e00b;packetization-mode=1", "a=sendonly"})));
  SAL::SmartPtr<MediaDialog> dialog = m_handler->dialogs.back();
  dialog->acceptPendingChange();
  inject(request("ACK", "hold", 2, localTag("hold"), ""));
  EXPECT_TRUE(contains(section(bodyOf(last("SIP/2.0 200")), "video"), "a=recvonly"));
  EXPECT_FALSE(video->getVideoIn());
  EXPECT_FALSE(first->isOpen());
  EXPECT_FALSE(video->getEncoder());
  // Resumed: a fresh camera, and the new sending chain goes on from the
  // stream of the first.
  inject(request("INVITE", "hold", 3, localTag("hold"), videoOffer("3", {})));
  dialog->acceptPendingChange();
  inject(request("ACK", "hold", 3, localTag("hold"), ""));
  EXPECT_TRUE(contains(section(bodyOf(last("SIP/2.0 200")), "video"), "a=sendrecv"));
  SAL::SmartPtr<SAL::VideoIn> second = video->getVideoIn();
  ASSERT_TRUE(second);
  EXPECT_NE(second.get(), first.get());
  EXPECT_TRUE(second->isOpen());
  ASSERT_TRUE(video->getEncoder());
  ASSERT_TRUE(video->getPacker());
  EXPECT_EQ(video->getPacker()->getSSRC(), packer->getSSRC());
}

SAL::SmartPtr<SAL::VideoIn> makeEncodedCamera() {
  SAL::SmartPtr<SAL::VideoIn> camera;
  camera.attach(new SAL::SyntheticVideoIn("H264/90000"));
  return camera;
}

TEST_F(VideoLines, AnEncodingCameraFeedsThePackerWithoutEncoder) {
  SAL::ConfigurationStore::setString("VideoMediaSession.OutputFormat", "H264/90000");
  SAL::VideoIn::setMaker(&makeEncodedCamera);
  testsupport::LogCapture log("sip.media.session.rtp");
  SAL::SmartPtr<VideoMediaSession> video = call("encoded", {});
  ASSERT_TRUE(video);
  EXPECT_TRUE(log.contains("Raw H264/90000 format matches sending format"));
  EXPECT_FALSE(video->getEncoder());
  ASSERT_TRUE(video->getPacker());
  ASSERT_TRUE(video->getVideoIn());
  EXPECT_TRUE(video->getVideoIn()->isOpen());
}

TEST_F(VideoLines, TheMaximumLevelChangesTheOfferOnlyBeforeItIsSent) {
  SAL::SmartPtr<MediaDialog> dialog;
  m_manager->createDialog(dialog, SipUri("sip:bob@example.com"), false);
  ASSERT_TRUE(dialog);
  SAL::Map<aString, aString> none;
  SAL::SmartPtr<VideoMediaSession> video = VideoMediaSession::create(dialog.get(), 0, nullptr, none, false);
  auto fmtp = [&video] {
    const SDPMediaDescription& offer = video->getLocalSDPOffer();
    SIP::SDPAttributeList attributes;
    offer.getAttributesForFormat(offer.findFormatPayloadID("H264/90000"), attributes);
    for (int i = 0; i < attributes.size(); ++i)
      if (attributes[i].getName() == "fmtp") return std::string(attributes[i].getValue().c_str());
    return std::string();
  };
  EXPECT_TRUE(contains(fmtp(), "profile-level-id=42")) << fmtp();
  const std::string before = fmtp();
  video->setH264MaxLevel(SIP::H264SDP::stringToLevel("1.2"));
  EXPECT_EQ(video->getH264MaxLevel(), 120);
  const std::string after = fmtp();
  EXPECT_NE(after, before);
  EXPECT_TRUE(contains(after, "profile-level-id=42800c")) << before << " -> " << after;
  EXPECT_EQ(video->getLocalSDPOffer().getFormatCount(), 1);
  video->setH264RcMode(1);
  EXPECT_EQ(video->getH264RcMode(), 1);
  video->teardownMedia();
  // Once the session is active the level is only stored.
  testsupport::LogCapture log("sip.media.session.video");
  SAL::SmartPtr<VideoMediaSession> active = call("level", {});
  ASSERT_TRUE(active);
  active->setH264MaxLevel(110);
  EXPECT_TRUE(log.contains("Too late to change the encode level (media state 2)"));
  EXPECT_EQ(active->getH264MaxLevel(), 110);
  dialog->quit();
}

}  // namespace
}  // namespace mediatest
