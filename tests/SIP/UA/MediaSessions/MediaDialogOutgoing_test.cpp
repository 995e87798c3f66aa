// Our own offers on the virtual clock with a recording peer: the INVITE's
// headers, the session timer, reliable provisional responses with PRACK,
// early answers, cancelled and refused re-offers, and the ringback timer.
#include <atomic>
#include <string>
#include <thread>

#include "tests/SIP/UA/MediaSessions/MediaDialogFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RacingThread.h"

namespace mediatest {
namespace {

class MediaOffers : public MediaDialogFixture {
 protected:
  // An outgoing call to bob with an audio and a video line, its INVITE sent.
  SAL::SmartPtr<MediaDialog> call() {
    SAL::SmartPtr<MediaDialog> dialog;
    m_manager->createDialog(dialog, SipUri("sip:bob@example.com"), false);
    dialog->setListener(m_listener.get());
    dialog->addMedia("audio", MediaDialog::Attributes(17));
    dialog->addMedia("video", MediaDialog::Attributes(17));
    return dialog;
  }
};

bool contains(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

TEST_F(MediaOffers, InviteHeadersAndTheRequestedSessionTimer) {
  SAL::SmartPtr<MediaDialog> dialog = call();
  dialog->requestSessionTimer(1800, 0, 1);
  dialog->sendOffer();
  EXPECT_EQ(MediaDialog::SDPStateOfferSent, dialog->getSDPState());
  const std::string text = lastText("INVITE ");
  ASSERT_FALSE(text.empty());
  EXPECT_TRUE(contains(text, "\r\nAccept-Contact: *;+g.3gpp.icsi-ref=\"urn%3Aurn-7%3A3gpp-service.ims.icsi.mmtel\"\r\n"))
      << text;
  EXPECT_TRUE(contains(text, "\r\nP-Early-Media: supported\r\n")) << text;
  EXPECT_TRUE(contains(text, "\r\nAllow: INVITE,ACK,CANCEL,BYE,REFER,NOTIFY,UPDATE,OPTIONS,PRACK\r\n")) << text;
  EXPECT_TRUE(contains(text, "\r\nSession-Expires: 1800;refresher=uac\r\n")) << text;
  EXPECT_FALSE(contains(text, "Min-SE")) << text;
  EXPECT_TRUE(contains(text, ";+g.3gpp.icsi-ref=\"urn%3Aurn-7%3A3gpp-service.ims.icsi.mmtel\";video")) << text;
  MessagePtr invite = last("INVITE ");
  EXPECT_GE(invite->findHeaderValue("Supported", "100rel"), 0);
  EXPECT_GE(invite->findHeaderValue("Supported", "replaces"), 0);
  EXPECT_TRUE(contains(invite->getDecodedBody().c_str(), "m=audio 40000 RTP/AVP 0 8\r\n"));
  EXPECT_FALSE(dialog->getCallID().isEmpty());
}

TEST_F(MediaOffers, ReliableEarlyAnswerThenTheFinalAnswer) {
  SAL::SmartPtr<MediaDialog> dialog = call();
  dialog->sendOffer();
  MessagePtr invite = last("INVITE ");
  ASSERT_TRUE(invite);
  inject(response(invite, 183, audioVideo("1"), "Require: 100rel\r\nRSeq: 1\r\n"));
  MessagePtr prack = last("PRACK ");
  ASSERT_TRUE(prack);
  EXPECT_EQ(aString("1 ") + invite->getCSeq(), prack->getHeader("RAck"));
  EXPECT_TRUE(m_listener->has("early"));
  EXPECT_EQ(MediaDialog::SDPStateActive, dialog->getSDPState());
  EXPECT_TRUE(dialog->isEarlyMediaActive());
  // The 200 without SDP changes nothing; the call is established on the ACK.
  inject(response(invite, 200, ""));
  EXPECT_TRUE(last("ACK "));
  EXPECT_TRUE(m_listener->has("established"));
  EXPECT_EQ(MediaDialog::SDPStateActive, dialog->getSDPState());
  EXPECT_FALSE(dialog->isEarlyMediaActive());
}

TEST_F(MediaOffers, AnswersThatCannotBeAppliedEndTheCall) {
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"broken", "v=0\r\nnot an answer\r\n"},
      {"too few lines", sdp("1", {"m=audio 5004 RTP/AVP 0"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_received.clear();
    SAL::SmartPtr<MediaDialog> dialog = call();
    dialog->sendOffer();
    MessagePtr invite = last("INVITE ");
    ASSERT_TRUE(invite);
    inject(response(invite, 200, c.body));
    MessagePtr bye = last("BYE ");
    ASSERT_TRUE(bye);
    EXPECT_NE(std::string(bye->getHeader("Reason").c_str()).find("cause=486"), std::string::npos);
    EXPECT_EQ(MediaDialog::SDPStateNone, dialog->getSDPState());
  }
}

TEST_F(MediaOffers, ReOfferWithNewMediaRefusedOrCancelled) {
  SAL::SmartPtr<MediaDialog> dialog = call();
  dialog->sendOffer();
  MessagePtr invite = last("INVITE ");
  inject(response(invite, 200, audioVideo("1")));
  ASSERT_EQ(MediaDialog::SDPStateActive, dialog->getSDPState());

  // A third line the peer refuses: exactly that media goes, with one update.
  dialog->addMedia("video", MediaDialog::Attributes(17));
  dialog->sendOffer();
  MessagePtr reinvite = last("INVITE ");
  inject(response(reinvite, 488, ""));
  EXPECT_EQ(MediaDialog::SDPStateActive, dialog->getSDPState());
  EXPECT_EQ(2, dialog->getMediaCount());
  EXPECT_EQ(488, m_listener->lastUpdate);
  EXPECT_EQ(1, m_listener->removed);
  EXPECT_EQ(2, m_listener->changed);
  EXPECT_EQ(0, count("BYE "));

  // The same again, withdrawn by us: CANCEL, the media go, state active.
  // The CANCEL leaves once the re-INVITE has a provisional response.
  dialog->addMedia("video", MediaDialog::Attributes(17));
  dialog->sendOffer();
  ASSERT_EQ(MediaDialog::SDPStateActiveOfferSent, dialog->getSDPState());
  reinvite = last("INVITE ");
  dialog->cancelOffer(487, nullptr);
  EXPECT_EQ(0, count("CANCEL "));
  inject(response(reinvite, 100, ""));
  EXPECT_TRUE(last("CANCEL "));
  EXPECT_EQ(2, dialog->getMediaCount());
  EXPECT_EQ(MediaDialog::SDPStateActive, dialog->getSDPState());
  // Withdrawing with nothing outstanding only warns.
  testsupport::LogCapture capture("sip.media.dialog", SAL::LOG_ALL);
  dialog->cancelOffer(487, nullptr);
  EXPECT_TRUE(capture->contains("wrong state (state 20)"));
}

// Our hold offer withdrawn with a CANCEL that the peer's 2xx meets (after a
// provisional response, or before any, the CANCEL then never leaving): the
// CANCEL had no effect, so the peer took the offer. The 2xx is acknowledged
// once, the call goes on, the answer takes effect (the call is on hold) and
// is reported as that of an accepted re-offer, and the next offer goes out.
// A CANCEL that takes effect (its 200, then the 487) leaves the call as it
// was, off hold.
TEST_F(MediaOffers, AnOkThatMeetsTheCancelOfAReOfferIsItsAnswer) {
  const struct {
    const char* name;
    int provisional;  // 0: none, the final response comes while the CANCEL is held
    bool cancelOkFirst;
    int final;
  } cases[] = {{"the ok crosses the cancel", 100, false, 200},
               {"the ok before any provisional response", 0, false, 200},
               {"cancelled", 100, true, 487}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_network->deliverAll();  // the BYE of the call before
    m_received.clear();
    m_listener->events.clear();
    SAL::SmartPtr<MediaDialog> dialog = call();
    dialog->sendOffer();
    MessagePtr invite = last("INVITE ");
    inject(response(invite, 200, audioVideo("1")));
    ASSERT_EQ(MediaDialog::SDPStateActive, dialog->getSDPState());
    ASSERT_EQ(1, count("ACK "));

    for (int i = 0; i < dialog->getMediaCount(); ++i) dialog->getMedia(i)->setOfferOnHold(true);
    dialog->sendOffer();
    ASSERT_EQ(MediaDialog::SDPStateActiveOfferSent, dialog->getSDPState());
    MessagePtr hold = last("INVITE ");
    ASSERT_TRUE(hold);
    dialog->cancelOffer(487, nullptr);
    EXPECT_EQ(MediaDialog::SDPStateActive, dialog->getSDPState());
    if (c.provisional) inject(response(hold, c.provisional, ""));
    MessagePtr cancel = last("CANCEL ");
    ASSERT_EQ(c.provisional != 0, bool(cancel));
    if (c.cancelOkFirst) inject(response(cancel, 200, ""));
    const bool answered = c.final < 300;
    inject(response(hold, c.final, answered ? audioVideo("2", "recvonly") : ""));

    std::vector<MessagePtr> acks = sent("ACK ");
    ASSERT_EQ(2u, acks.size());
    EXPECT_EQ(hold->cseqView()->number, acks[1]->cseqView()->number);
    EXPECT_EQ(0, count("BYE "));
    EXPECT_EQ(MediaDialog::SDPStateActive, dialog->getSDPState());
    EXPECT_EQ(2, dialog->getMediaCount());
    EXPECT_EQ(answered, dialog->isLocalHold());
    EXPECT_EQ(answered, m_listener->has("update 200"));
    EXPECT_EQ(answered, m_listener->has("updated"));
    for (const auto& event : m_listener->events) EXPECT_NE(0u, event.rfind("ended", 0)) << event;

    // The call takes the next offer and its answer.
    ASSERT_TRUE(dialog->setOfferOnHold());
    dialog->sendOffer();
    ASSERT_EQ(MediaDialog::SDPStateActiveOfferSent, dialog->getSDPState());
    MessagePtr next = last("INVITE ");
    ASSERT_TRUE(next);
    EXPECT_GT(next->cseqView()->number, hold->cseqView()->number);
    inject(response(next, 200, audioVideo("3")));
    EXPECT_EQ(MediaDialog::SDPStateActive, dialog->getSDPState());
    EXPECT_FALSE(dialog->isLocalHold());
    EXPECT_EQ(3, count("ACK "));
    EXPECT_EQ(0, count("BYE "));
    dialog->hangUp(0, nullptr, 0);
  }
}

TEST_F(MediaOffers, RingbackTimerCancelsAnUnansweredCall) {
  SAL::SmartPtr<MediaDialog> dialog = call();
  dialog->setRingbackTimer(3, "No answer");
  dialog->sendOffer();
  MessagePtr invite = last("INVITE ");
  inject(response(invite, 180, ""));
  EXPECT_TRUE(m_listener->has("progress 180"));
  advance(2990);
  EXPECT_EQ(0, count("CANCEL "));
  advance(20);
  EXPECT_TRUE(last("CANCEL "));
}

TEST_F(MediaOffers, OfferWithoutTransportHangsUp) {
  SAL::SmartPtr<MediaDialog> dialog;
  m_manager->createDialog(dialog, SipUri("sip:bob@example.com"), false);
  dialog->addMedia("audio", MediaDialog::Attributes(17));
  m_identity->setRegistered(false);  // the stack refuses to send
  testsupport::LogCapture capture("sip.media.dialog", SAL::LOG_ALL);
  dialog->sendOffer();
  EXPECT_TRUE(capture->contains("Failed to send invite - cancelling the dialog"));
  EXPECT_EQ(MediaDialog::SDPStateNone, dialog->getSDPState());
}

TEST_F(MediaOffers, ConferenceDialogsNeedAConfiguredFactory) {
  SAL::SmartPtr<MediaDialog> dialog;
  testsupport::LogCapture capture("sip.media.dialog.manager", SAL::LOG_ALL);
  m_manager->createConferenceDialog(dialog, 0);
  EXPECT_FALSE(dialog);
  EXPECT_TRUE(capture->contains(SAL::LOG_ERROR, "MMtel.ConferenceFactoryUri"));
  SAL::ConfigurationStore::setString("MMtel.ConferenceFactoryUri", "sip:Conference-<ID>@focus.example.com");
  m_manager->createConferenceDialog(dialog, 0);
  ASSERT_TRUE(dialog);
  EXPECT_TRUE(dialog->isGroupCall());
  EXPECT_TRUE(dialog->getRemoteUri().getUser().startsWith("Conference-"));
  EXPECT_EQ(std::string::npos, std::string(dialog->getRemoteUri().getUser().c_str()).find("<ID>"));
}

// Another thread asks after the call (how it ended, whether early media
// plays, who referred it) while the call quits and lets go of its SIP
// dialog. The flags between the threads are relaxed on purpose: only the
// dialog's own locking may order the two sides, so ThreadSanitizer reports
// a read of the dialog that takes no lock.
TEST_F(MediaOffers, CallAskedAfterOnAnotherThreadWhileItQuits) {
  SAL::SmartPtr<MediaDialog> dialog = call();
  dialog->sendOffer();
  ASSERT_TRUE(last("INVITE "));
  ASSERT_TRUE(dialog->getDialog());
  testsupport::RacingThread asker([&] {
    (void)dialog->getEndReason();
    (void)dialog->isEarlyMediaActive();
    (void)dialog->getReferredBy();
  });
  dialog->quit();
  asker.finish();
  EXPECT_FALSE(dialog->getDialog());
  EXPECT_EQ(int32_t(SIPDialog::ER_Unknown), dialog->getEndReason());
}

// A media tells the call it is ready (the ICE machine's SDP, on the timer
// thread) while the call quits and its media let go of it. The flags are
// relaxed as above: only the media's own locking may order the two sides.
TEST_F(MediaOffers, MediaReadyToldOnAnotherThreadWhileTheCallQuits) {
  SAL::SmartPtr<MediaDialog> dialog = call();
  dialog->sendOffer();
  ASSERT_TRUE(last("INVITE "));
  MediaSessionPtr audio = dialog->getMediaSession("audio");
  ASSERT_TRUE(audio);
  testsupport::RacingThread ice([&] {
    audio->setMediaReady();
  });
  dialog->quit();
  ice.finish();
  EXPECT_TRUE(audio->isMediaReady());
  EXPECT_FALSE(audio->getMediaDialog());
  EXPECT_EQ(0, dialog->getMediaCount());
}

// A call started while the manager quits (a sign-out) is not kept in its
// list: the dialog holds its manager, and the two would hold each other.
TEST_F(MediaOffers, DialogCreatedAfterQuitIsNotKept) {
  m_manager->quit();
  SAL::SmartPtr<MediaDialog> dialog;
  m_manager->createDialog(dialog, SipUri("sip:bob@example.com"), false);
  ASSERT_TRUE(dialog);
  EXPECT_EQ(0, m_manager->getDialogCount());
  dialog->quit();
}

}  // namespace
}  // namespace mediatest
