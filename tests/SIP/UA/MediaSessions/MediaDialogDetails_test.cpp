// The media dialog's smaller rules on the virtual clock with a recording
// peer: feature tags, Accept-Contact and the SRTP choice; refusing a
// re-offer with 580 or one in an ACK; waiting for media to be ready;
// diverting a call; one call per user; QoS and the UPDATE of the early
// precondition exchange; the local identity; media nobody serves.
#include <string>
#include <vector>

#include "tests/SIP/UA/MediaSessions/MediaDialogFixture.h"
#include "tests/support/LogCapture.h"

namespace mediatest {
namespace {

// These tests cover both directions of a call. Calls placed by our side start with outgoing(),
// then addMedia() and sendOffer(); calls from the peer are injected, and their dialogs are picked
// up from the handler. Many rules depend on settings in the configuration store, which a test
// changes before the step that reads them. Where a decision leaves no trace on the wire, the test
// captures the log, and the capture has to exist before the call that writes to it.
class MediaDetails : public MediaDialogFixture {
 protected:
  // The caller still has to add media and call sendOffer() before an INVITE goes out. The listener
  // is the fixture's own, passed as a plain pointer, so events of these dialogs land in the same
  // record as those of other calls.
  SAL::SmartPtr<MediaDialog> outgoing(const char* uri = "sip:bob@example.com") {
    SAL::SmartPtr<MediaDialog> dialog;
    m_manager->createDialog(dialog, SipUri(uri), false);
    dialog->setListener(m_listener.get());
    return dialog;
  }
};

// Gives a fixed answer to the secure media question: the tests use 1 for yes and 0 for no.
class Policy : public SecureMediaPolicy {
 public:
  explicit Policy(int32_t answer) : m_answer(answer) {}
  int32_t isSecureMediaOnCurrentTech() override { return m_answer; }

 private:
  int32_t m_answer;
};

bool contains(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

TEST_F(MediaDetails, AcceptContactAndFeatureTags) {
  // A one-way video share.
  SAL::SmartPtr<MediaDialog> share = outgoing();
  MediaSessionPtr video = share->addMedia("video", MediaDialog::Attributes(17));
  // With video in one direction as the sole media, the tags name a voice call that runs elsewhere.
  // Making the same line two-way turns them into the multimedia telephony tag, so the tags follow
  // the current local offer and are not fixed when the media are added.
  video->getLocalSDPOffer().setDirection(SDP_DIRECTION_SENDONLY);
  EXPECT_EQ(aString("*;+g.3gpp.cs-voice;explicit"), share->getAcceptContact());
  EXPECT_EQ(aString(";+g.3gpp.cs-voice"), share->getFeatureTags(false, Method::INVITE, 0));
  video->getLocalSDPOffer().setDirection(SDP_DIRECTION_SENDRECV);
  EXPECT_EQ(aString("*;+g.3gpp.icsi-ref=\"urn%3Aurn-7%3A3gpp-service.ims.icsi.mmtel\""), share->getAcceptContact());
  EXPECT_EQ(aString(";+g.3gpp.icsi-ref=\"urn%3Aurn-7%3A3gpp-service.ims.icsi.mmtel\""),
            share->getFeatureTags(false, Method::INVITE, 0));
  SAL::ConfigurationStore::setString("MediaDialog.Mobility", "mobile");
  EXPECT_TRUE(contains(share->getFeatureTags(false, Method::INVITE, 0).c_str(), ";mobility=\"mobile\""));
  // Switching these tags off empties the whole list, including the mobility tag that was just
  // added.
  SAL::ConfigurationStore::setInt("MediaDialog.MMTelTags", 0);
  EXPECT_TRUE(share->getFeatureTags(false, Method::INVITE, 0).isEmpty());

  // "none" in any case leaves the dialog's own value out; added values stay, once.
  SAL::ConfigurationStore::setString("MediaDialog.AcceptContact", "NONE");
  EXPECT_TRUE(share->getAcceptContact().isEmpty());
  share->addAcceptContact("*;+g.oma.sip-im");
  share->addAcceptContact("*;+g.oma.sip-im");
  share->addAcceptContact("+g.gsma.rcs.ipcall");
  share->sendOffer();
  MessagePtr invite = last("INVITE ");
  ASSERT_TRUE(invite);
  // Three values were added but two were equal, so the INVITE carries two headers, in the order in
  // which they were first added.
  ASSERT_EQ(2, invite->getHeaderCount("Accept-Contact"));
  EXPECT_EQ(aString("*;+g.oma.sip-im"), invite->getHeader("Accept-Contact", 0));

  // Exact and loose searches in an INVITE's Accept-Contact.
  MessagePtr exact = MessagePtr::createRequest(Method::INVITE, SipUri("sip:alice@example.com"));
  exact->addHeader("Accept-Contact", "*;+g.oma.sip-im");
  // This value merely begins with the tag searched for, so the exact search must not take it for a
  // match.
  MessagePtr longer = MessagePtr::createRequest(Method::INVITE, SipUri("sip:alice@example.com"));
  longer->addHeader("Accept-Contact", "*;+g.oma.sip-im.large-message");
  EXPECT_TRUE(MediaDialog::inviteHasFeatureTag(exact, "+g.oma.sip-im"));
  EXPECT_FALSE(MediaDialog::inviteHasFeatureTag(longer, "+g.oma.sip-im"));
  inject(request("INVITE", "tags-1", 1, "", audioVideo(), "Accept-Contact: *;+g.oma.sip-im.large-message\r\n"));
  // back() on an empty vector is undefined, so the test has to stop here if the handler was given
  // no dialog.
  ASSERT_FALSE(m_handler->dialogs.empty());
  SAL::SmartPtr<MediaDialog> incoming = m_handler->dialogs.back();
  EXPECT_FALSE(incoming->hasFeatureTag("+g.oma.sip-im", 0));
  // On the same header the loose search ignores case and accepts the longer tag.
  EXPECT_TRUE(incoming->hasFeatureTagLoose("+G.OMA.SIP-IM", 0));
}

TEST_F(MediaDetails, SecureRtpChoice) {
  // The rows show which input each setting listens to: "0" refuses despite TLS and a yes, "1"
  // agrees without either, "2" follows TLS alone and "3" follows the attached policy alone, with a
  // missing policy counting as no. Left unset, it follows the policy's yes, as "3" does.
  const struct {
    const char* setting;
    bool tls;
    int attachment;  // -1: none
    bool secure;
  } cases[] = {{"0", true, 1, false},  {"1", false, 0, true},  {"2", false, 1, false}, {"2", true, 0, true},
               {"3", false, 1, true},  {"3", true, 0, false},  {"3", true, -1, false}, {nullptr, false, 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.setting ? c.setting : "unset") + (c.tls ? " tls" : "") + " " +
                 std::to_string(c.attachment));
    // An unset row has to remove the setting, or the value of the row before would still apply.
    if (c.setting)
      SAL::ConfigurationStore::setString("MediaDialog.SRTP", c.setting);
    else
      SAL::ConfigurationStore::remove("MediaDialog.SRTP");
    SAL::SmartPtr<Policy> policy;
    // For -1 nothing is attached, so the function is handed a null policy.
    if (c.attachment >= 0) policy.attach(new Policy(c.attachment));
    EXPECT_EQ(c.secure, MediaDialog::mmtelUseSecureRtp(policy.get(), c.tls));
  }
  // The dialog asks the object attached to its manager.
  SAL::SmartPtr<Policy> yes;
  yes.attach(new Policy(1));
  m_manager->setAttachment(yes.get());
  SAL::ConfigurationStore::setString("MediaDialog.SRTP", "3");
  testsupport::LogCapture capture("sip.media.dialog", SAL::LOG_ALL);
  // This form takes no arguments: the policy comes from the manager and TLS from the dialog
  // itself. The log line names the three inputs, here setting 3, a yes from the policy and no TLS.
  EXPECT_TRUE(outgoing()->mmtelUseSecureRtp());
  EXPECT_TRUE(capture->contains(SAL::LOG_WARN, "mmtelUseSecureRtp(): MediaDialog.SRTP:3 SRTP:1 TLS:0"));
}

TEST_F(MediaDetails, RefusedReOffersIn580AndInAnAck) {
  SAL::SmartPtr<MediaDialog> dialog = establishedCall("call-r");
  ASSERT_TRUE(dialog);
  const std::string tag = localTag("call-r");
  // The changed direction makes this offer wait for the owner, which gives the test something to
  // refuse.
  inject(request("INVITE", "call-r", 2, tag, audioVideo("2", "sendonly")));
  ASSERT_EQ(MediaDialog::SDPStateActiveOfferRecvd, dialog->getSDPState());
  dialog->rejectPendingChange(580, "Preconditions failed");
  MessagePtr refused = last("SIP/2.0 580");
  ASSERT_TRUE(refused);
  // Unlike a plain refusal, the 580 carries a description with our own media line. The call itself
  // goes on as before.
  EXPECT_TRUE(contains(refused->getDecodedBody().c_str(), "m=audio 40000")) << refused->getDecodedBody().c_str();
  EXPECT_EQ(MediaDialog::SDPStateActive, dialog->getSDPState());
  inject(request("ACK", "call-r", 2, tag, ""));

  // An offer in an ACK: accepted without any answer.
  inject(request("INVITE", "call-r", 3, tag, ""));
  // An ACK never gets a response, so accepting the offer inside it must leave the total number of
  // messages unchanged.
  const int messages = int(m_received.size());
  inject(request("ACK", "call-r", 3, tag, audioVideo("3", "sendonly")));
  EXPECT_EQ(MediaDialog::SDPStateActiveOfferRecvd, dialog->getSDPState());
  dialog->acceptPendingChange();
  EXPECT_EQ(messages, int(sent("").size()));
  EXPECT_EQ(MediaDialog::SDPStateActive, dialog->getSDPState());
  // Refused, such an offer ends the call.
  inject(request("INVITE", "call-r", 4, tag, ""));
  inject(request("ACK", "call-r", 4, tag, audioVideo("4", "inactive")));
  // With no response to carry the refusal, the dialog can only end the call; the code given here
  // travels in the Reason header of the BYE.
  dialog->rejectPendingChange(488, nullptr);
  MessagePtr bye = last("BYE ");
  ASSERT_TRUE(bye);
  EXPECT_TRUE(contains(bye->getHeader("Reason").c_str(), "cause=488"));
}

TEST_F(MediaDetails, OffersAndAnswersWaitForTheMedia) {
  SAL::ConfigurationStore::setInt("MediaDialog.WaitForSDP", 1);
  SAL::SmartPtr<MediaDialog> dialog = outgoing();
  MediaSessionPtr audio = dialog->addMedia("audio", MediaDialog::Attributes(17));
  MediaSessionPtr video = dialog->addMedia("video", MediaDialog::Attributes(17));
  dialog->sendOffer();
  EXPECT_EQ(0, count("INVITE "));
  // The Call-ID exists while the offer is still held back, and the INVITE sent later must use the
  // same one.
  const aString callId = dialog->getCallID();
  EXPECT_TRUE(callId.startsWith("ice"));
  // One ready line is not enough. The INVITE goes out when the last of the two reports ready,
  // without a second sendOffer().
  audio->setMediaReady();
  EXPECT_EQ(0, count("INVITE "));
  video->setMediaReady();
  MessagePtr invite = last("INVITE ");
  ASSERT_TRUE(invite);
  EXPECT_EQ(callId, invite->getCallID());
}

TEST_F(MediaDetails, DivertingAPendingCall) {
  SAL::SmartPtr<MediaDialog> dialog = incomingCall("call-d");
  ASSERT_TRUE(dialog);
  // Diverting is a final answer to the INVITE: the 302 names the new target in its Contact and the
  // dialog is over.
  EXPECT_TRUE(dialog->divertPendingCall(SipUri("sip:voicemail@example.com")));
  MessagePtr moved = last("SIP/2.0 302");
  ASSERT_TRUE(moved);
  EXPECT_TRUE(contains(moved->getHeader("Contact").c_str(), "voicemail"));
  EXPECT_EQ(MediaDialog::SDPStateNone, dialog->getSDPState());
  SAL::SmartPtr<MediaDialog> accepted = incomingCall("call-e");
  accepted->acceptPendingChange();
  const int before = count("SIP/2.0 302");
  // Once the call has been accepted there is no pending INVITE left to redirect, even though no
  // ACK has come yet. The method returns false and sends nothing.
  EXPECT_FALSE(accepted->divertPendingCall(SipUri("sip:voicemail@example.com")));
  EXPECT_EQ(before, count("SIP/2.0 302"));
}

TEST_F(MediaDetails, OneCallPerUserUnlessVideoGoesBothWays) {
  SAL::ConfigurationStore::setInt("MediaDialog.SinglePerUser", 1);
  SAL::SmartPtr<MediaDialog> first = incomingCall("user-1");
  ASSERT_TRUE(first);
  inject(request("INVITE", "user-2", 1, "", audioVideo()));
  MessagePtr busy = last("SIP/2.0 486");
  ASSERT_TRUE(busy);
  // The older call gives way: the 486 goes to user-1 and the new call stays as the one remaining.
  EXPECT_EQ(aString("user-1"), busy->getCallID());
  EXPECT_EQ(1, m_manager->getDialogCount());

  // A video share replaces that call too; one video each way: both stay.
  const std::string one = sdp("1", {"m=video 5006 RTP/AVP 99", "a=rtpmap:99 H264/90000", "a=sendonly"});
  const std::string other = sdp("1", {"m=video 5008 RTP/AVP 99", "a=rtpmap:99 H264/90000", "a=recvonly"});
  inject(request("INVITE", "video-1", 1, "", one));
  EXPECT_EQ(aString("user-2"), last("SIP/2.0 486")->getCallID());
  SAL::SmartPtr<MediaDialog> sending = m_handler->dialogs.back();
  sending->acceptPendingChange();
  inject(request("INVITE", "video-2", 1, "", other));
  // The two 486 answers are those to user-1 and user-2. A third would mean that video-1 had been
  // replaced as well.
  EXPECT_EQ(2, count("SIP/2.0 486"));
  EXPECT_EQ(2, m_manager->getDialogCount());
}

TEST_F(MediaDetails, ManagerLeavesOtherMediaAndBrokenRefersToOthers) {
  // A 603 would claim the request and turn it down. Its absence, with no dialog made, shows that
  // the manager left this media type to other handlers.
  inject(request("INVITE", "msrp-1", 1, "", sdp("1", {"m=message 9 TCP/MSRP *"})));
  EXPECT_TRUE(m_handler->dialogs.empty());
  EXPECT_EQ(0, count("SIP/2.0 603"));
  inject(request("REFER", "refer-x", 1, "", ""));
  EXPECT_TRUE(m_handler->referDialogs.empty());
  EXPECT_EQ(0, count("SIP/2.0 202"));
  EXPECT_EQ(0, count("SIP/2.0 603"));
  testsupport::LogCapture capture("sip.media.dialog.manager", SAL::LOG_ALL);
  SAL::SmartPtr<MediaDialog> call = incomingCall("leave-1");
  // A null text is allowed and is logged as the word null. The call is still ringing, so it ends
  // with a 480 response to its INVITE.
  m_manager->leaveAll(480, nullptr);
  EXPECT_TRUE(capture->contains("Hanging up with code 480 and text null"));
  EXPECT_TRUE(last("SIP/2.0 480"));
}

TEST_F(MediaDetails, QosReservedSendsOneUpdate) {
  SAL::SmartPtr<MediaDialog> dialog = outgoing();
  dialog->addMedia("audio", MediaDialog::Attributes(17));
  dialog->sendOffer();
  MessagePtr invite = last("INVITE ");
  // The reliable 183 already carries the peer's answer, so the SDP state is active before the call
  // is picked up.
  inject(response(invite, 183, sdp("1", {"m=audio 5004 RTP/AVP 0"}), "Require: 100rel\r\nRSeq: 1\r\n"));
  ASSERT_EQ(MediaDialog::SDPStateActive, dialog->getSDPState());
  testsupport::LogCapture capture("sip.media.dialog", SAL::LOG_ALL);
  // The first call only starts a timer. The second, 100 ms later, finds it running and logs an
  // error without adding another, so after 300 ms in all exactly one UPDATE has been sent.
  dialog->qosAvailable();
  advance(100);
  dialog->qosAvailable();
  EXPECT_TRUE(capture->contains(SAL::LOG_ERROR, "Update timer is set -- UPDATE will be sent shortly"));
  advance(200);
  EXPECT_EQ(1, count("UPDATE "));
  EXPECT_TRUE(contains(last("UPDATE ")->getDecodedBody().c_str(), "m=audio"));
}

TEST_F(MediaDetails, LocalIdentityAndUnservedMedia) {
  SAL::SmartPtr<MediaDialog> dialog = outgoing();
  testsupport::LogCapture capture("sip.media.dialog", SAL::LOG_ALL);
  dialog->setPPI(SipUri("sip:mallory@example.com"));
  EXPECT_TRUE(capture->contains(SAL::LOG_WARN, "is not an associated identity"));
  // The same kind of call succeeds once the address is among the identity's own; before that,
  // setPPI() just warns.
  m_identity->addIdentity(SipUri("tel:+15551234"));
  dialog->setPPI(Uri("tel:+15551234"));
  EXPECT_EQ(aString("tel:+15551234"), dialog->getIdentity()->getUri().getAddress(true));
  // A type nobody serves: an unknown media, refused on port 0 in our offer.
  MediaSessionPtr text = dialog->addMedia("text", MediaDialog::Attributes(17));
  ASSERT_TRUE(text);
  EXPECT_EQ(aString("unknown"), text->getMediaType());
  EXPECT_TRUE(capture->contains(SAL::LOG_WARN, "Unknown media type 'text'"));
  dialog->addMedia("audio", MediaDialog::Attributes(17));
  dialog->sendOffer();
  const std::string offer = last("INVITE ")->getDecodedBody().c_str();
  // The offer keeps the requested type, text, with port 0, although the session itself reports its
  // type as unknown.
  EXPECT_TRUE(contains(offer, "m=text 0 RTP/AVP 0\r\n")) << offer;
  EXPECT_FALSE(contains(offer, "unknown")) << offer;
  // The answer leaves our unknown line alone.
  inject(response(last("INVITE "), 200,
                  sdp("1", {"m=text 0 RTP/AVP 0", "m=audio 5004 RTP/AVP 0"})));
  // The peer's port 0 on the first line is no failure: the audio line carries the call and no BYE
  // follows.
  EXPECT_EQ(MediaDialog::SDPStateActive, dialog->getSDPState());
  EXPECT_EQ(0, count("BYE "));
}

}  // namespace
}  // namespace mediatest
