// The video media session in media dialogs on the virtual clock, with the
// synthetic camera: H.264 offers and answers, the camera opened at the
// negotiated size, key-frame requests (PLI or FIR) with their repeat, loss
// feedback reaching the bandwidth controller, and a teardown after which no
// timer of the session is left.
#include "SIP/UA/MediaSessions/VideoMediaSession.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "SAL/OS/SyntheticVideoIn.h"
#include "SIP/Codecs/H264Rtp.h"
#include "SIP/Codecs/OpenH264Codecs.h"
#include "tests/SIP/UA/MediaSessions/MediaDialogFixture.h"
#include "tests/support/LogCapture.h"

namespace mediatest {
namespace {

using SIP::VideoMediaSession;

// Case-sensitive substring test. An empty needle is found in every text, so checks need a
// non-empty needle to mean something.
bool contains(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }
// A null message gives an empty string, so a reply that was never sent makes the text checks fail
// instead of dereferencing null.
std::string bodyOf(const MessagePtr& message) { return message ? message->getDecodedBody().c_str() : ""; }

// Cuts one media section out of an SDP body, so that a check on the video line cannot be met by an
// attribute of the audio line. It returns an empty string when there is no such line, and takes
// the first when there are several.
std::string section(const std::string& body, const std::string& media) {
  const size_t at = body.find("m=" + media);
  if (at == std::string::npos) return "";
  const size_t end = body.find("\r\nm=", at);
  // The search stops at the CR before the next m= line, and the + 2 keeps the CR LF that closes
  // this section. With at = 0 and the CR at 16 the section is 18 characters long, and the next one
  // starts at 18. The last section runs to the end of the body.
  return body.substr(at, end == std::string::npos ? std::string::npos : end + 2 - at);
}

// Counts the frozen-picture reports of a transport.
class FrozenCounter : public SIP::CallHealthListener {
 public:
  // The health reports have to be overridden but are ignored here, so that the counter moves on
  // frozen-picture reports alone.
  void onCallHealthRemote(const aString&, int32_t, int32_t, int32_t, uint32_t) override {}
  void onCallHealthLocal(const aString&, int32_t, int32_t, int32_t, uint32_t) override {}
  void onVideoPacketLoss() override { ++reports; }
  std::atomic<int> reports{0};
};

class VideoLines : public MediaDialogFixture {
 protected:
  // Defaults for the tests: H.264 switched on and a camera that delivers raw I420, which therefore
  // needs an encoder. A test that wants other values sets them before it creates its session.
  void configure() override {
    SAL::ConfigurationStore::setInt("Codec.H264", 1);
    SAL::ConfigurationStore::setString("VideoMediaSession.OutputFormat", "I420");
    SAL::SyntheticVideoIn::install();
  }
  // The base class goes first because m_manager is used right after it.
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
    // The camera maker is process-wide, so it is cleared last; otherwise a later test would
    // inherit the camera of this one.
    SAL::VideoIn::setMaker(nullptr);
  }
  static std::string videoOffer(const std::string& version, const std::vector<std::string>& feedback) {
    std::vector<std::string> lines = {"m=audio 5004 RTP/AVP 0", "a=sendrecv", "m=video 5006 RTP/AVP 99",
                                      "a=rtpmap:99 H264/90000",
                                      "a=fmtp:99 profile-level-id=42e00b;packetization-mode=1", "a=sendrecv"};
    // The feedback lines are appended at the end because an SDP attribute belongs to the m= line
    // before it, here the video line.
    lines.insert(lines.end(), feedback.begin(), feedback.end());
    return sdp(version, lines);
  }
  // An answered and acknowledged call; its video session.
  SAL::SmartPtr<VideoMediaSession> call(const std::string& callId, const std::vector<std::string>& feedback) {
    return callWith(callId, videoOffer("1", feedback));
  }
  // The same with an offer of its own; before the answer the dialog gets
  // the listener when one is given.
  SAL::SmartPtr<VideoMediaSession> callWith(const std::string& callId, const std::string& offer,
                                            SIP::MediaDialogListener* listener = nullptr) {
    // The count tells whether the INVITE made a dialog. Without this check back() would return the
    // dialog of an earlier call, or be undefined on an empty list.
    const size_t before = m_handler->dialogs.size();
    inject(request("INVITE", callId, 1, "", offer));
    if (m_handler->dialogs.size() == before) return SAL::SmartPtr<VideoMediaSession>();
    SAL::SmartPtr<MediaDialog> dialog = m_handler->dialogs.back();
    // Set before the change is accepted, because accepting starts the media, and the session then
    // gets the application's camera through this listener.
    if (listener) dialog->setListener(listener);
    dialog->acceptPendingChange();
    // The ACK repeats the sequence number of the INVITE and carries the tag of our answer, which
    // ties it to this dialog.
    inject(request("ACK", callId, 1, localTag(callId), ""));
    // Both lines are tried since the video may be at either index. The cast gives null for an
    // audio session as well as for an absent one, so neither needs a check of its own.
    for (int i = 0; i < 2; ++i) {
      SIP::MediaSessionPtr media = dialog->getMedia(i);
      if (auto* video = dynamic_cast<VideoMediaSession*>(media.get())) return SAL::SmartPtr<VideoMediaSession>(video);
    }
    return SAL::SmartPtr<VideoMediaSession>();
  }
};

// Follows one call from answer to teardown. The offered level sets the camera size, the
// frozen-picture and restart timers start with the media, and the key-frame request timer starts
// only when a key frame is asked for.
TEST_F(VideoLines, AnswerOpensTheCameraAtTheLevelsSizeAndTeardownLeavesNoTimer) {
  SAL::SmartPtr<VideoMediaSession> video = call("cam", {"a=rtcp-fb:* nack pli"});
  ASSERT_TRUE(video);
  const std::string answer = section(bodyOf(last("SIP/2.0 200")), "video");
  EXPECT_TRUE(contains(answer, "H264/90000")) << answer;
  // Port 0 in an answer would mean that the line was refused.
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
  // No start level is configured here, so the controller begins at its default of 0.5, shown with
  // two decimals.
  ASSERT_TRUE(stats.lookup("BwCurrentRel", value));
  EXPECT_EQ(std::string(value.c_str()), "0.50");
  // All three timers armed, then the call ends: none of them stays.
  SAL::ConfigurationStore::setInt("MediaDialog.RTCP.FIR", 1);
  // This arms the request timer only while MediaDialog.RTCP.FIR is 1, which is why the setting is
  // made just before.
  video->onIdrNeeded();
  ASSERT_TRUE(video->getFirTimer().isArmed());
  // The media ends (as at a BYE, before the dialog lets go of its lines).
  video->teardownMedia();
  EXPECT_EQ(video->getState(), SIP::MediaSession::STATE_REMOVED);
  EXPECT_FALSE(video->getFrozenTimer().isArmed());
  EXPECT_FALSE(video->getFirTimer().isArmed());
  EXPECT_FALSE(video->getKeyFrameRestartTimer().isArmed());
  EXPECT_FALSE(video->getVideoIn());
  // The test's own reference keeps the camera object alive after the session has let go of it, so
  // its closed state can still be read.
  EXPECT_FALSE(camera->isOpen());
  testsupport::LogCapture log("sip.media.session.video");
  // Seven seconds is longer than the six seconds of the frozen-picture check and several times the
  // one-second repeat of a key-frame request, so a timer left running would have fired by now.
  advance(7000);
  EXPECT_EQ(log->count("Sending FIR RTCP"), 0);
}

// Here we are the caller: the dialog makes the offer, and the injected 200 starts the video line.
TEST_F(VideoLines, OurCallSendsToTheAnswersSessionLevelAddress) {
  // The answer's c= line is at the session level only (as most peers put
  // it): the video line started by the answer sends there.
  SAL::SmartPtr<MediaDialog> dialog;
  m_manager->createDialog(dialog, SipUri("sip:bob@example.com"), false);
  dialog->setListener(m_listener.get());
  ASSERT_TRUE(dialog->addMedia("video", MediaDialog::Attributes(17)));
  dialog->sendOffer();
  MessagePtr invite = last("INVITE ");
  ASSERT_TRUE(invite);
  inject(response(invite, 200,
                  sdp("1", {"m=video 5006 RTP/SAVP 115", "a=rtpmap:115 H264/90000",
                            "a=fmtp:115 profile-level-id=42e00b;packetization-mode=1",
                            "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:MTIzNDU2Nzg5MDEyMzQ1Njc4OTAxMjM0NTY3ODkw",
                            "a=sendrecv"})));
  ASSERT_EQ(dialog->getMediaCount(), 1);
  auto* video = dynamic_cast<VideoMediaSession*>(dialog->getMedia(0).get());
  ASSERT_TRUE(video);
  ASSERT_EQ(video->getState(), SIP::MediaSession::STATE_ACTIVE);
  ASSERT_TRUE(video->getTransport() && video->getTransport()->getRtpRtcp());
  const SAL::Host remote = video->getTransport()->getRtpRtcp()->getRtpRemoteAddress();
  // The address comes from the session part that sdp() writes, the port from the m= line of the
  // answer.
  EXPECT_EQ(std::string(remote.toString().c_str()), "10.0.0.2:5006");
  video->teardownMedia();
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
    // The maker is set in every round, since it outlives the round before: the third case has to
    // remove the camera the second one installed.
    if (c.camera)
      SAL::SyntheticVideoIn::install();
    else
      SAL::VideoIn::setMaker(nullptr);
    SAL::SmartPtr<MediaDialog> dialog;
    m_manager->createDialog(dialog, SipUri("sip:bob@example.com"), false);
    ASSERT_TRUE(dialog);
    SAL::Map<aString, aString> none;
    // The session is created directly on the dialog, without any signalling, so its local offer
    // can be read before anything is sent.
    SAL::SmartPtr<VideoMediaSession> video = VideoMediaSession::create(dialog.get(), 0, nullptr, none, false);
    const SDPMediaDescription& offer = video->getLocalSDPOffer();
    EXPECT_EQ(offer.getPort() != 0, c.live);
    EXPECT_EQ(offer.getFormatByName("H264/90000") != nullptr, c.live);
    video->teardownMedia();
    dialog->quit();
  }
}

// The frame size asked for by the caller comes first and is written with the payload number and
// the size, cif giving 352-288. The configured value is split at the semicolon, and its parts
// follow as they stand, without a payload number.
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
  // The sizes are collected in the order of the attributes, because the checks below depend on
  // that order.
  for (int i = 0; i < attributes.size(); ++i) {
    if (attributes[i].getName() == "framesize") framesizes.push_back(attributes[i].getValue().c_str());
    if (attributes[i].getName() == "fmtp") fmtp = contains(attributes[i].getValue().c_str(), "packetization-mode=1");
  }
  EXPECT_TRUE(fmtp);
  // One requested size and two configured ones.
  ASSERT_EQ(framesizes.size(), 3u);
  EXPECT_EQ(framesizes[0], std::to_string(pt) + " 352-288");
  EXPECT_EQ(framesizes[1], "a");
  EXPECT_EQ(framesizes[2], "b");
  // An unknown value requests nothing.
  parameters[aString("FRAMESIZE")] = aString("CIF");
  SAL::SmartPtr<VideoMediaSession> other = VideoMediaSession::create(dialog.get(), 1, nullptr, parameters, false);
  // The names are matched by case, so CIF is not taken for cif and the width stays 0.
  EXPECT_EQ(other->getRequestedFrameWidth(), 0);
  video->teardownMedia();
  other->teardownMedia();
  dialog->quit();
}

// A request goes out at once and then every second until a key frame arrives. Which kind is sent
// depends on whether the remote announced nack pli, and the setting MediaDialog.RTCP.FIR switches
// off both kinds.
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
    // Every round uses a new call id, so it gets a dialog and a session of its own, created after
    // the setting was changed.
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
    // This line is logged for PLI as well as for FIR, so counting it works for both kinds. The
    // second loss has not added to it: the request already running covers that loss.
    EXPECT_EQ(log->count("Sending FIR RTCP"), 1);
    advance(1000);
    // The timer repeats each second: the count is 1 at the start, 2 after 1000 ms and 3 after 2000
    // ms.
    EXPECT_EQ(log->count("Sending FIR RTCP"), 2);
    advance(1000);
    EXPECT_EQ(log->count("Sending FIR RTCP"), 3);
    video->onKeyFrameReceived();
    EXPECT_FALSE(video->getFirTimer().isArmed());
    advance(3000);
    // Three more seconds would have brought the count to 6 if the key frame had not stopped the
    // timer.
    EXPECT_EQ(log->count("Sending FIR RTCP"), 3);
  }
}

// Takes the loss signals one after the other (picture loss, a NACK received, a NACK sent) and then
// feeds the controller good reports to see the rate go up in both the encoder and the statistics.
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
  // Cleared again so that the next check can only be met by the NACK, not by the picture loss
  // before it.
  controller->setLossFeedback(false);
  // A generic NACK of the H.264 stream: PID and bitmask 0x0005 -> +4.
  testsupport::LogCapture log("sip.media.session.video");
  SIP::RTCPPacket::NackItem item;
  item.pid = 1234;
  // The mask is given as two bytes in network order and copied in, while pid is set as a plain
  // number. In 0x0005 bits 0 and 2 are set, which report PID + 1 and PID + 3. The span from 1234
  // to 1237 is 4 packets, hence the +4, although 1236 itself is not reported.
  const uint8_t blp[2] = {0x00, 0x05};
  std::memcpy(&item.blp, blp, 2);
  video->handleFbNack(item);
  EXPECT_TRUE(controller->getLossFeedback());
  EXPECT_TRUE(log.contains("Got generic NACK PID=1234 +4"));
  // Our own NACK request starts ten packets earlier and asks for two more.
  video->nackSequenceFrom(5, 3);
  // Sequence numbers have 16 bits and wrap: 5 - 10 = -5 becomes 65531. The count is 3 + 2 = 5.
  EXPECT_TRUE(log.contains("Sending a generic NACK for SEQ=65531 and count=5"));
  // Four steady reports without loss: the window concludes and the encoder
  // reopens at the start level 0.5 plus one step.
  for (int i = 0; i < 4; ++i) controller->onCallHealthRemote(aString("video"), 0, 0, 1, 40000);
  EXPECT_FLOAT_EQ(controller->getBitrateFactor(), 0.55f);
  // The expected value is worked out in float, like the factor, so that both sides round alike:
  // 128000 * 0.55 is about 70400 bit/s.
  EXPECT_EQ(encoder->getRequestedBitrate(), int32_t(128000 * 0.55f));
  // The controller's state in the statistics.
  SAL::Map<aString, aString> stats;
  video->getStatistics(stats);
  // The statistics are text, so the number of decimals is part of what is checked: the level 0.5
  // plus the step 0.05 reads 0.55.
  const std::pair<const char*, const char*> expected[] = {{"BwCurrentRel", "0.55"},
                                                          {"BwCurrentStep", "0.05"},
                                                          {"BwCurrentPrevLev", "0.55"},
                                                          {"BwCurrentPrevTime", "0"}};
  for (const auto& e : expected) {
    aString value;
    ASSERT_TRUE(stats.lookup(e.first, value)) << e.first;
    EXPECT_EQ(std::string(value.c_str()), e.second) << e.first;
  }
}

// A NACK received for our stream is passed to the encoder, which answers with a key frame instead
// of sending the lost packets again.
TEST_F(VideoLines, ARemoteNackMakesTheEncoderSendAKeyFrame) {
  SAL::ConfigurationStore::setInt("MediaDialog.Nack", 1);
  SAL::SmartPtr<VideoMediaSession> video = call("nackop", {"a=rtcp-fb:* nack"});
  ASSERT_TRUE(video);
  testsupport::LogCapture log("sip.codec.h264.encoder");
  SIP::RTCPPacket::NackItem item;
  item.pid = 700;
  // In network order this is 0x8000, so only bit 15 is set, which reports PID + 16. The encoder is
  // told of the whole span from 700 to 716, which is 17 packets.
  const uint8_t blp[2] = {0x80, 0x00};
  std::memcpy(&item.blp, blp, 2);
  video->handleFbNack(item);
  EXPECT_TRUE(log.contains("17 packets lost from 700: next picture is a key frame"));
  // NACK switched off: the encoder hears nothing.
  SAL::ConfigurationStore::setInt("MediaDialog.Nack", 0);
  // A second call made after the setting was changed, so that its session starts with NACK off.
  SAL::SmartPtr<VideoMediaSession> off = call("nackoff", {"a=rtcp-fb:* nack"});
  ASSERT_TRUE(off);
  off->handleFbNack(item);
  // The log has been open since the first call, so the one line counted is the one from that call.
  EXPECT_EQ(log->count("packets lost from"), 1);
}

// The check runs on the virtual clock: nothing at 5990 ms, the first report at 6000 ms, then one
// every 500 ms, which gives 2 at 6500 ms and 4 at 7500 ms.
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
  // Four pictures 250 ms apart fill one second, in which two more reports would have come without
  // them. The samples are empty, as it is their arrival that matters and not their content.
  for (int i = 0; i < 4; ++i) {
    SAL::MediaSample picture;
    renderer->onMediaSample(picture);
    advance(250);
  }
  EXPECT_EQ(counter->reports.load(), 4);
  // The listener is taken off while the counter still exists, since the transport is torn down
  // only after this test has let go of it.
  video->getTransport()->removeListener(counter.get());
}

// A hold by the remote takes down the whole sending side: camera, encoder and their chain.
// Resuming builds a new one, which has to look to the receiver like the same RTP stream.
TEST_F(VideoLines, HoldClosesTheCameraAndResumeOpensAFreshOneContinuingTheStream) {
  SAL::SmartPtr<VideoMediaSession> video = call("hold", {});
  ASSERT_TRUE(video);
  // Holding this reference also keeps the address in use, so the later comparison with the second
  // camera cannot be fooled by a new object at the same place.
  SAL::SmartPtr<SAL::VideoIn> first = video->getVideoIn();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->isOpen());
  // Kept past the hold for its SSRC, which the packer made on resuming must take over.
  SAL::SmartPtr<SIP::RTPPacker> packer = video->getPacker();
  ASSERT_TRUE(packer);
  // The remote party holds: it only sends, so we only receive.
  inject(request("INVITE", "hold", 2, localTag("hold"),
                 sdp("2", {"m=audio 5004 RTP/AVP 0", "a=sendonly", "m=video 5006 RTP/AVP 99", "a=rtpmap:99 H264/90000",
                           "a=fmtp:99 profile-level-id=42e00b;packetization-mode=1", "a=sendonly"})));
  SAL::SmartPtr<MediaDialog> dialog = m_handler->dialogs.back();
  dialog->acceptPendingChange();
  inject(request("ACK", "hold", 2, localTag("hold"), ""));
  // The answer to sendonly is recvonly: we go on receiving but send nothing.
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
  // With another SSRC the remote party would see a new source instead of the stream it already
  // knows.
  EXPECT_EQ(video->getPacker()->getSSRC(), packer->getSSRC());
}

// Our video hold offer that meets the peer's re-INVITE (491) never took
// effect: the line is not on hold, and the peer's next re-INVITE keeps our
// camera and sending chain, where the hold mark taken when the hold was
// offered stayed and that re-INVITE closed the camera and stopped our
// video as if the call were on hold.
TEST_F(VideoLines, AHoldOfferThatMetAGlareLeavesTheVideoSending) {
  SAL::SmartPtr<VideoMediaSession> video = call("glare", {});
  ASSERT_TRUE(video);
  SAL::SmartPtr<MediaDialog> dialog = m_handler->dialogs.back();
  SAL::SmartPtr<SAL::VideoIn> camera = video->getVideoIn();
  ASSERT_TRUE(camera);
  // This marks only the next offer. The hold becomes real when that offer is answered, which the
  // 491 below prevents.
  video->setOfferOnHold(true);
  dialog->sendOffer();
  MessagePtr hold = last("INVITE ");
  ASSERT_TRUE(hold);
  ASSERT_TRUE(contains(section(bodyOf(hold), "video"), "a=sendonly")) << bodyOf(hold);
  inject(response(hold, 491, ""));
  // The refused offer is dropped and the dialog is back at the last agreed state, ready for the
  // peer's re-INVITE.
  ASSERT_EQ(MediaDialog::SDPStateActive, dialog->getSDPState());
  EXPECT_FALSE(video->isLocalOnHold());

  inject(request("INVITE", "glare", 2, localTag("glare"), videoOffer("2", {})));
  // Only a change still waiting for the application may be accepted. When the dialog has already
  // answered the re-INVITE by itself, there is nothing pending and this step is left out.
  if (dialog->getSDPState() == MediaDialog::SDPStateActiveOfferRecvd) dialog->acceptPendingChange();
  inject(request("ACK", "glare", 2, localTag("glare"), ""));
  EXPECT_TRUE(contains(section(bodyOf(last("SIP/2.0 200")), "video"), "a=sendrecv"));
  EXPECT_FALSE(video->isLocalOnHold());
  ASSERT_TRUE(video->getVideoIn());
  EXPECT_TRUE(video->getVideoIn()->isOpen());
  EXPECT_TRUE(video->getPacker());
}

// A camera that delivers H.264 itself. It is a plain function because the tests hand its address
// to setMaker().
SAL::SmartPtr<SAL::VideoIn> makeEncodedCamera() {
  SAL::SmartPtr<SAL::VideoIn> camera;
  camera.attach(new SAL::SyntheticVideoIn("H264/90000"));
  return camera;
}

TEST_F(VideoLines, AnEncodingCameraFeedsThePackerWithoutEncoder) {
  // The camera's output format and the format sent are now the same, so the pictures can go to the
  // packer directly. The setting and the maker belong together and must both be in place before
  // the call.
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

// Before the offer is sent, a new maximum level rewrites it. In an active session the value is
// stored and a line is logged.
TEST_F(VideoLines, TheMaximumLevelChangesTheOfferOnlyBeforeItIsSent) {
  SAL::SmartPtr<MediaDialog> dialog;
  m_manager->createDialog(dialog, SipUri("sip:bob@example.com"), false);
  ASSERT_TRUE(dialog);
  SAL::Map<aString, aString> none;
  SAL::SmartPtr<VideoMediaSession> video = VideoMediaSession::create(dialog.get(), 0, nullptr, none, false);
  // Fetches the offer anew on each call, so it shows the effect of a level change made in between.
  // It gives an empty string when the format has no fmtp attribute.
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
  // Levels are kept as a hundred times their name: 1.2 is 120, 1.1 is 110 and 3.1 is 310.
  EXPECT_EQ(video->getH264MaxLevel(), 120);
  const std::string after = fmtp();
  EXPECT_NE(after, before);
  // The last byte 0x0c is 12, that is level 1.2.
  EXPECT_TRUE(contains(after, "profile-level-id=42800c")) << before << " -> " << after;
  // The format was replaced: a second H.264 entry beside the old one would make this 2.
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

// The service scheme of the manager: an upstream limit for video.
class VideoScheme : public SIP::SecureMediaPolicy, public SIP::VideoCapabilitySource {
 public:
  int32_t isSecureMediaOnCurrentTech() override { return 0; }
  int32_t getCurrentTechnology() override { return 3; }
  bool isCsCallActive() override { return false; }
  // Either output may be null when the caller wants only the other limit. The arguments are
  // recorded so that a test can see what the session asked for.
  void getVideoCapability(int32_t technology, bool csCall, int32_t* up, int32_t* down) override {
    askedTechnology = technology;
    askedCs = csCall;
    if (up) *up = upload;
    if (down) *down = 500;
  }
  int32_t upload = 200;
  // This and the next field start with values the test does not expect (it wants 3 and false), so
  // its checks fail if the session never asks.
  int32_t askedTechnology = -1;
  bool askedCs = true;
};

// Runs the same call in both packetization modes. In mode 0 a NAL unit cannot be split over
// several packets, so the encoder must keep each slice within the packer's payload size; in mode 1
// the packer can fragment, and the limit stays 0.
TEST_F(VideoLines, TheEncoderTakesLevelSchemeRateCapAndSliceLimitAtStart) {
  SAL::SmartPtr<VideoScheme> scheme;
  scheme.attach(new VideoScheme);
  m_manager->setAttachment(scheme.get());
  struct Case {
    const char* mode;
    bool sliced;
  } cases[] = {{"1", false}, {"0", true}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // Opened before the call, because the bitrate line is logged while the answer starts the
    // encoder.
    testsupport::LogCapture log("sip.media.session.video");
    SAL::SmartPtr<VideoMediaSession> video = callWith(
        "enc" + std::to_string(n++),
        sdp("1", {"m=video 5006 RTP/AVP 99", "a=rtpmap:99 H264/90000",
                  std::string("a=fmtp:99 profile-level-id=42e00c;packetization-mode=") + c.mode, "a=sendrecv"}));
    ASSERT_TRUE(video);
    auto* encoder = dynamic_cast<SIP::OpenH264Encoder*>(video->getEncoder().get());
    ASSERT_TRUE(encoder);
    EXPECT_TRUE(log.contains("Setting max bitrate to 200 kbps"));
    EXPECT_EQ(encoder->getMaxBitrate(), 200u);
    EXPECT_EQ(scheme->askedTechnology, 3);
    EXPECT_FALSE(scheme->askedCs);
    // 200 kbit/s upstream allow level 1.2 at most.
    EXPECT_EQ(encoder->getCurrentLevel(), 120);
    SAL::SmartPtr<SIP::RTPPacker> packer = video->getPacker();
    ASSERT_TRUE(packer);
    EXPECT_EQ(encoder->getMaxSliceBytes(), c.sliced ? uint32_t(packer->getMaxPayload()) : 0u);
    // The statistics show the encoder's level and CRF.
    encoder->setMaxLevel(120);
    // The third argument is the CRF that the statistics show below as 28.5.
    encoder->setQuality(15, 0, 28.5f);
    SAL::Map<aString, aString> stats;
    video->getStatistics(stats);
    aString value;
    ASSERT_TRUE(stats.lookup("SendH264Level", value));
    EXPECT_EQ(std::string(value.c_str()), "1.2");
    ASSERT_TRUE(stats.lookup("CurrentRF", value));
    EXPECT_EQ(std::string(value.c_str()), "28.5");
  }
  // The scheme belongs to this test, so the manager lets go of it before the test ends.
  m_manager->setAttachment(nullptr);
}

// The controller's start level is the one configured for the level the
// encoder sends at: a session whose level was forced to 3.1, on a bearer
// whose upstream limit (200 kbit/s) holds the encoder to level 1.2, starts
// at the value configured for level 1.2.
TEST_F(VideoLines, TheControllerStartsAtTheValueOfTheEncodersLevel) {
  SAL::SmartPtr<VideoScheme> scheme;
  scheme.attach(new VideoScheme);
  m_manager->setAttachment(scheme.get());
  // Two clearly different values, so that the result shows which level was looked up: 0.30 for
  // level 1.2, 0.90 for the forced 3.1.
  SAL::ConfigurationStore::setDouble("MediaDialog.StartBwLevel.1.2", 0.3);
  SAL::ConfigurationStore::setDouble("MediaDialog.StartBwLevel.3.1", 0.9);
  const std::string callId = "startlevel";
  // The call is made by hand instead of through callWith(), because the level has to be forced
  // between the INVITE and the answer. The offer itself allows level 3.1 (0x1f = 31), so only the
  // upstream limit holds the encoder down to 120.
  inject(request("INVITE", callId, 1, "",
                 sdp("1", {"m=video 5006 RTP/AVP 99", "a=rtpmap:99 H264/90000",
                           "a=fmtp:99 profile-level-id=42e01f;packetization-mode=1", "a=sendrecv"})));
  ASSERT_FALSE(m_handler->dialogs.empty());
  SAL::SmartPtr<MediaDialog> dialog = m_handler->dialogs.back();
  auto* video = dynamic_cast<VideoMediaSession*>(dialog->getMediaSession("video").get());
  ASSERT_TRUE(video);
  // As the video share forces it on an offer it has received.
  video->setH264MaxLevel(SIP::H264SDP::stringToLevel("3.1"));
  dialog->acceptPendingChange();
  inject(request("ACK", callId, 1, localTag(callId), ""));
  auto* encoder = dynamic_cast<SIP::OpenH264Encoder*>(video->getEncoder().get());
  ASSERT_TRUE(encoder);
  EXPECT_EQ(encoder->getCurrentLevel(), 120);
  SAL::Map<aString, aString> stats;
  video->getStatistics(stats);
  aString value;
  ASSERT_TRUE(stats.lookup("BwCurrentRel", value));
  EXPECT_EQ(std::string(value.c_str()), "0.30");
  m_manager->setAttachment(nullptr);
}

// RED is only the wrapper that carries the FEC packets, so an offer with red but without ulpfec
// must leave it off.
TEST_F(VideoLines, RedAndFecGoOnThePackerOnlyWhenTheRemoteOffersBoth) {
  SAL::ConfigurationStore::setInt("MediaDialog.Fec", 1);
  struct Case {
    std::vector<std::string> lines;
    bool red;
  };
  const Case cases[] = {
      {{"m=video 5006 RTP/AVP 99 100 101", "a=rtpmap:99 H264/90000", "a=rtpmap:100 red/90000",
        "a=rtpmap:101 ulpfec/90000", "a=sendrecv"},
       true},
      {{"m=video 5006 RTP/AVP 99 100", "a=rtpmap:99 H264/90000", "a=rtpmap:100 red/90000", "a=sendrecv"}, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    SAL::SmartPtr<VideoMediaSession> video = callWith("fec" + std::to_string(n++), sdp("1", c.lines));
    ASSERT_TRUE(video);
    SAL::SmartPtr<SIP::RTPPacker> packer = video->getPacker();
    ASSERT_TRUE(packer);
    EXPECT_EQ(packer->isRedEnabled(), c.red);
  }
}

// Records the extension ids an unpacker is given.
class OrientationUnpacker : public SIP::H264RtpUnpacker {
 public:
  OrientationUnpacker() : SIP::H264RtpUnpacker("packetization-mode=1") {}
  // Records the call and then passes it on, so the unpacker still behaves as usual. ids and kinds
  // grow together: the same index in both belongs to one call.
  void setExtensionKind(int id, int kind) override {
    ids.push_back(id);
    kinds.push_back(kind);
    SIP::H264RtpUnpacker::setExtensionKind(id, kind);
  }
  std::vector<int> ids, kinds;
};

TEST_F(VideoLines, TheVideoOrientationExtensionInOfferAnswerAndReceiver) {
  // The value is the extension id our own offers use. An answer has to keep the id of the remote,
  // as the second half of the test shows.
  SAL::ConfigurationStore::setInt("MediaDialog.DeviceOrientationExt", 4);
  // Our offer: the configured id.
  SAL::SmartPtr<MediaDialog> dialog;
  m_manager->createDialog(dialog, SipUri("sip:bob@example.com"), false);
  ASSERT_TRUE(dialog);
  SAL::Map<aString, aString> none;
  SAL::SmartPtr<VideoMediaSession> offering = VideoMediaSession::create(dialog.get(), 0, nullptr, none, false);
  EXPECT_EQ(offering->getLocalSDPOffer().findExtMapByUri("urn:3gpp:video-orientation", nullptr), 4);
  offering->teardownMedia();
  dialog->quit();
  // Our answer: the remote's id; the receiver learns every orientation id
  // of the remote, in order.
  testsupport::LogCapture log("sip.media.session.video");
  SAL::SmartPtr<VideoMediaSession> video =
      callWith("orient", sdp("1", {"m=video 5006 RTP/AVP 99", "a=rtpmap:99 H264/90000",
                                   "a=extmap:7 urn:3gpp:video-orientation", "a=extmap:2 urn:example:other",
                                   "a=extmap:9 urn:3gpp:video-orientation", "a=sendrecv"}));
  ASSERT_TRUE(video);
  // The first orientation id of the remote, 7, is taken instead of our configured 4.
  EXPECT_TRUE(log.contains("Using existing rtp extension id 7"));
  EXPECT_TRUE(contains(section(bodyOf(last("SIP/2.0 200")), "video"), "a=extmap:7 urn:3gpp:video-orientation"))
      << bodyOf(last("SIP/2.0 200"));
  SAL::SmartPtr<OrientationUnpacker> unpacker;
  unpacker.attach(new OrientationUnpacker);
  // Called by hand, since a receiver is made only when packets arrive and none do in this test.
  video->onReceiverCreated(unpacker.get(), nullptr);
  // Id 2 belongs to another extension and is passed over; both orientation ids are registered, in
  // the order of the offer.
  EXPECT_EQ(unpacker->ids, (std::vector<int>{7, 9}));
  EXPECT_EQ(unpacker->kinds, (std::vector<int>{0, 0}));
  // Recording needs a decoder, which only received packets make.
  SAL::SmartPtr<SIP::RecordingTarget> target;
  target.attach(new SIP::RecordingTarget("call.h264"));
  testsupport::LogCapture dialogLog("sip.media.session.video");
  EXPECT_FALSE(m_handler->dialogs.back()->startLocalRecording(target.get()));
  EXPECT_TRUE(dialogLog.contains("No H264 Decoder"));
}

// The application's camera, handed out by the dialog's listener.
class AppCamera : public SIP::ApplicationCamera {
 public:
  void setHandler(SAL::MediaHandler* h) override { handler = h; }
  void setSink(SAL::MediaHandler* s) override { sink = s; }
  // Keeps the parameters for the test and returns a recognisable number, which the session writes
  // to its log.
  int32_t open(const SIP::CameraOpenParameters& p) override {
    parameters = p;
    ++opens;
    opened = true;
    return 7;
  }
  void close() override {
    opened = false;
    ++closes;
  }
  bool isOpen() override { return opened; }
  // These hold references, and the session in turn holds the camera. Unless the session sets both
  // back to null at its end, the two would keep each other alive.
  SAL::SmartPtr<SAL::MediaHandler> handler, sink;
  SIP::CameraOpenParameters parameters;
  int opens = 0, closes = 0;
  bool opened = false;
};

class CameraListener : public RecordingListener {
 public:
  // Offers a single size, which becomes one encoded and one raw capture mode in the parameters
  // given to open().
  int32_t getVideoDeviceResolutions(SAL::Array<SIP::VideoResolution>& list) override {
    SIP::VideoResolution size;
    size.width = 176;
    size.height = 144;
    list.add(size);
    return 1;
  }
  int32_t getVideoDevice(SAL::SmartPtr<RefCounter>& device) override {
    device = camera.get();
    return 1;
  }
  SAL::SmartPtr<AppCamera> camera;
};

TEST_F(VideoLines, TheApplicationsCameraIsOpenedWithItsCaptureModesAndClosedAtTheEnd) {
  SAL::SmartPtr<CameraListener> listener;
  listener.attach(new CameraListener);
  listener->camera.attach(new AppCamera);
  testsupport::LogCapture log("sip.media.session.video");
  SAL::SmartPtr<VideoMediaSession> video = callWith("app", videoOffer("1", {}), listener.get());
  ASSERT_TRUE(video);
  // The listener keeps the camera alive, so this reference stays valid after the session has
  // released it at teardown.
  AppCamera& camera = *listener->camera;
  EXPECT_EQ(camera.opens, 1);
  EXPECT_TRUE(log.contains("Videoin2::open() returned 7"));
  ASSERT_EQ(camera.parameters.encodedModes.size(), 1);
  ASSERT_EQ(camera.parameters.rawModes.size(), 1);
  EXPECT_EQ(camera.parameters.otherModes.size(), 0);
  EXPECT_EQ(camera.parameters.flag, 1);
  const SIP::CaptureMode& encoded = camera.parameters.encodedModes[0];
  const SIP::CaptureMode& raw = camera.parameters.rawModes[0];
  EXPECT_EQ(encoded.width, 176);
  EXPECT_EQ(encoded.height, 144);
  EXPECT_EQ(encoded.frameRate, 0.0);
  EXPECT_EQ(encoded.format, 0u);
  EXPECT_EQ(raw.width, 176);
  EXPECT_EQ(raw.frameRate, 0.0);
  // The four characters RGB3 with the first one in the lowest byte: 0x52, 0x47, 0x42 and 0x33 make
  // 0x33424752.
  EXPECT_EQ(raw.format, uint32_t('R') | uint32_t('G') << 8 | uint32_t('B') << 16 | uint32_t('3') << 24);
  // The preview goes to the local preview handler, the pictures to send to
  // the session; the SDK camera is held but never opened.
  EXPECT_EQ(camera.handler.get(), static_cast<SAL::MediaHandler*>(video->getLocalPreview().get()));
  EXPECT_EQ(camera.sink.get(), static_cast<SAL::MediaHandler*>(video.get()));
  ASSERT_TRUE(video->getVideoIn());
  EXPECT_FALSE(video->getVideoIn()->isOpen());
  EXPECT_EQ(video->getApplicationVideoIn().get(), listener->camera.get());
  // The end closes it and lets go of its handlers.
  video->teardownMedia();
  EXPECT_TRUE(log.contains("Closing videoin2"));
  EXPECT_EQ(camera.closes, 1);
  EXPECT_FALSE(camera.handler);
  EXPECT_FALSE(camera.sink);
  EXPECT_FALSE(video->getApplicationVideoIn());
}

// A source of compressed video: records its sinks and key-frame requests.
class CompressedSource : public SIP::CompressedMediaSource {
 public:
  // Each call is noted by name, with " none" added when the sink is taken away. Only a real sink
  // called video is kept as the packer, so taking it away later does not clear the field.
  void setSink(const char* name, SAL::MediaSampleHandler* sink) override {
    sinks.push_back(std::string(name) + (sink ? "" : " none"));
    if (sink && std::string(name) == "video") packer = sink;
  }
  void requestKeyFrame() override { ++keyFrames; }
  std::vector<std::string> sinks;
  SAL::SmartPtr<SAL::MediaSampleHandler> packer;
  int keyFrames = 0;
};

TEST_F(VideoLines, ACompressedSourceFeedsThePackerAndThePreviewWithoutCamera) {
  SAL::SmartPtr<CompressedSource> source;
  source.attach(new CompressedSource);
  testsupport::LogCapture log("sip.media.session.video");
  inject(request("INVITE", "clip", 1, "", videoOffer("1", {})));
  ASSERT_FALSE(m_handler->dialogs.empty());
  SAL::SmartPtr<MediaDialog> dialog = m_handler->dialogs.back();
  SIP::MediaSessionPtr media = dialog->getMedia(1);
  SAL::SmartPtr<VideoMediaSession> video(dynamic_cast<VideoMediaSession*>(media.get()));
  ASSERT_TRUE(video);
  // Must come before the change is accepted: accepting builds the sending chain, and by then the
  // session has to know that no camera is wanted.
  video->setCompressedMediaSource(source.get());
  dialog->acceptPendingChange();
  inject(request("ACK", "clip", 1, localTag("clip"), ""));
  EXPECT_TRUE(log.contains("Using compressed media source"));
  EXPECT_FALSE(video->getVideoIn());
  EXPECT_FALSE(video->getEncoder());
  ASSERT_TRUE(video->getPacker());
  EXPECT_EQ(source->packer.get(), static_cast<SAL::MediaSampleHandler*>(video->getPacker().get()));
  // The preview gets a sink of its own under the name of its picture format, beside the one named
  // video for the packer.
  EXPECT_NE(std::find(source->sinks.begin(), source->sinks.end(), "RGB3"), source->sinks.end());
  video->forceKeyFrame();
  // Without an encoder of its own the session passes the request on to the source.
  EXPECT_EQ(source->keyFrames, 1);
  video->teardownMedia();
}

}  // namespace
}  // namespace mediatest
