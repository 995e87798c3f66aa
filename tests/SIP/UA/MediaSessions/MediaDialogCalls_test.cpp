// Media dialogs on the virtual clock with a recording peer: incoming calls
// and their answers, automatic rejections, re-offers, overlapping offers,
// hold, the end code and the dialog's timers.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/SIP/UA/MediaSessions/MediaDialogFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RacingThread.h"

namespace mediatest {
namespace {

// Each test plays the peer: it injects requests or responses as text, then checks what the dialog
// sent through last() and count(), along with the dialog's SDP state and the events the listener
// recorded. Most tests start from incomingCall() or establishedCall() and take localTag(), which
// later requests need to land inside the dialog. Request numbers rise with each new request, while
// an ACK repeats the number of the INVITE it confirms. Switches on the shared handler and maker
// decide whether a call is taken and whether its media live. Timers are exercised by moving the
// clock with advance().
class MediaCalls : public MediaDialogFixture {};

// A null message gives an empty string, so a message that was never sent shows up as a failed text
// check and not as a crash. The result is a copy that no longer depends on the message.
std::string bodyOf(const MessagePtr& message) { return message ? message->getDecodedBody().c_str() : ""; }

bool contains(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

TEST_F(MediaCalls, IncomingCallIsRungThenAnsweredWithBothLines) {
  SAL::SmartPtr<MediaDialog> dialog = incomingCall("call-a");
  ASSERT_TRUE(dialog);
  EXPECT_EQ(MediaDialog::SDPStateOfferRecvd, dialog->getSDPState());
  EXPECT_EQ(2, dialog->getMediaCount());
  ASSERT_EQ(1, count("SIP/2.0 100"));
  MessagePtr ringing = last("SIP/2.0 180");
  ASSERT_TRUE(ringing);
  // Ringing promises no early media: the header says inactive and the 180 has no body. An RSeq
  // would make the 180 a reliable response that the peer must confirm with PRACK;
  // ReliableRingingWhenThePeerSupports100rel covers that case.
  EXPECT_EQ(aString("inactive"), ringing->getHeader("P-Early-Media"));
  EXPECT_TRUE(bodyOf(ringing).empty());
  EXPECT_FALSE(ringing->hasHeader("RSeq"));

  // The 180 leaves the offer pending; the owner's accept is what produces the 200 with our answer.
  dialog->acceptPendingChange();
  MessagePtr ok = last("SIP/2.0 200");
  ASSERT_TRUE(ok);
  const std::string okText = lastText("SIP/2.0 200");
  // The raw text is searched because the order of the methods counts. The leading line break ties
  // the match to the start of a header, and more methods may follow the last one listed.
  EXPECT_TRUE(contains(okText, "\r\nAllow: INVITE,ACK,CANCEL,BYE,REFER,NOTIFY,UPDATE,OPTIONS")) << okText;
  EXPECT_GE(ok->findHeaderValue("Supported", "replaces"), 0);
  const std::string contact = ok->getHeader("Contact").c_str();
  // Inside the tag's value the colons of the URN are escaped as %3A, and the video tag has to
  // follow it directly.
  EXPECT_TRUE(contains(contact, ";+g.3gpp.icsi-ref=\"urn%3Aurn-7%3A3gpp-service.ims.icsi.mmtel\";video")) << contact;
  const std::string answer = bodyOf(ok);
  EXPECT_TRUE(contains(answer, "o=- ")) << answer;
  // These lines are matched as one string, so their order is checked too, and no other line may
  // slip in between them.
  EXPECT_TRUE(contains(answer, " IN IP4 10.0.0.1\r\ns=-\r\nc=IN IP4 10.0.0.1\r\nt=0 0\r\n")) << answer;
  EXPECT_TRUE(contains(answer, "m=audio 40000 RTP/AVP 0\r\n")) << answer;
  EXPECT_TRUE(contains(answer, "m=video 40002 RTP/AVP 99\r\n")) << answer;
  // The session id is the creation second, unsigned.
  SDP parsed;
  ASSERT_TRUE(parsed.Parse(answer.c_str()));
  // Just the number of digits and the missing minus sign are checked, not the value itself.
  // Printed as signed 32-bit, a second count of 3000000000 would become -1294967296: 11 characters
  // where the unsigned form has 10.
  EXPECT_EQ(aString::formatted("%u", unsigned(uint32_t(SAL::Time::currentTimeSeconds()))).getLength(),
            parsed.getOwner().m_sessionId.getLength());
  EXPECT_NE('-', parsed.getOwner().m_sessionId[0]);

  // The ACK repeats number 1 of the INVITE and carries the tag from our side. It completes the
  // handshake, after which the listener must have heard "established".
  inject(request("ACK", "call-a", 1, localTag("call-a"), ""));
  EXPECT_EQ(MediaDialog::SDPStateActive, dialog->getSDPState());
  EXPECT_TRUE(m_listener->has("established"));
  EXPECT_EQ(1, m_manager->getDialogCount());
}

TEST_F(MediaCalls, AutomaticRejectionsOfNewCalls) {
  // One row is one new call: the body and extra headers sent, whether the handler takes the call,
  // the precondition policy to set (null for none) and the final code expected.
  struct Case {
    const char* name;
    std::string body;
    std::string extra;
    bool take;
    const char* config;
    int code;
  } cases[] = {
      {"no body", "", "", true, nullptr, 488},
      {"broken SDP", "v=0\r\nthis is no SDP\r\n", "", true, nullptr, 400},
      {"nobody takes it", audioVideo(), "", false, nullptr, 603},
      {"no media line acceptable", sdp("1", {"m=audio 0 RTP/AVP 0"}), "", true, nullptr, 415},
      {"precondition without 100rel", audioVideo(), "Require: precondition\r\n", true, "volte", 488},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.config) SAL::ConfigurationStore::setString("Precondition.Policy", c.config);
    m_handler->take = c.take;
    // A fresh Call-ID for each row ties the answer to its case. Two rows expect 488, so without
    // the Call-ID check last() could be satisfied by the 488 of the first row.
    const std::string callId = "reject-" + std::to_string(++n);
    inject(request("INVITE", callId, 1, "", c.body, c.extra));
    MessagePtr answer = last("SIP/2.0 " + std::to_string(c.code));
    ASSERT_TRUE(answer);
    EXPECT_EQ(aString(callId.c_str()), answer->getCallID());
    // This holds when there is no 200 at all, and also when the latest one belongs to another
    // call.
    EXPECT_FALSE(last("SIP/2.0 200") && last("SIP/2.0 200")->getCallID() == callId.c_str());
    // The policy must not leak into a following row, since rows with a null config expect none to
    // be set.
    SAL::ConfigurationStore::remove("Precondition.Policy");
  }
  // None of them is held any more.
  EXPECT_EQ(0, m_manager->getDialogCount());
}

TEST_F(MediaCalls, ReliableRingingWhenThePeerSupports100rel) {
  inject(request("INVITE", "call-r", 1, "", audioVideo(), "Supported: 100rel\r\n"));
  MessagePtr ringing = last("SIP/2.0 180");
  ASSERT_TRUE(ringing);
  ASSERT_TRUE(ringing->hasHeader("RSeq"));
  // The PRACK has its own number, 2, while RAck names the response it confirms: the RSeq of the
  // 180, then the number and method of the INVITE. With RSeq 7 the header would read "RAck: 7 1
  // INVITE".
  inject(request("PRACK", "call-r", 2, localTag("call-r"), "",
                 std::string("RAck: ") + ringing->getHeader("RSeq").c_str() + " 1 INVITE\r\n"));
  // Nobody has accepted the call, so this 200 must belong to the PRACK; its CSeq proves that the
  // INVITE was not answered by mistake.
  MessagePtr ok = last("SIP/2.0 200");
  ASSERT_TRUE(ok);
  EXPECT_EQ(aString("2 PRACK"), ok->getCSeq());
}

TEST_F(MediaCalls, ReOffersAddedLinesRepeatsAndEmptyOffers) {
  SAL::SmartPtr<MediaDialog> dialog = establishedCall("call-b");
  ASSERT_TRUE(dialog);
  const std::string tag = localTag("call-b");

  // A text line the manager has no kind for is refused at its position.
  inject(request("INVITE", "call-b", 2, tag,
                 sdp("2", {"m=audio 5004 RTP/AVP 0", "m=video 5006 RTP/AVP 99", "a=rtpmap:99 H264/90000",
                           "m=text 5000 RTP/AVP 98", "a=rtpmap:98 t140/1000"})));
  // The 200 goes out while the request is being injected, with no acceptPendingChange() from the
  // owner.
  MessagePtr ok = last("SIP/2.0 200");
  ASSERT_TRUE(ok);
  EXPECT_EQ(aString("2 INVITE"), ok->getCSeq());
  std::string answer = bodyOf(ok);
  // An answer must keep one line for each offered line, so the refused one stays with port 0 and
  // the offered type and payload. The dialog's internal name for such media, "unknown", must not
  // reach the wire.
  EXPECT_TRUE(contains(answer, "m=text 0 RTP/AVP 98\r\n")) << answer;
  EXPECT_FALSE(contains(answer, "m=unknown")) << answer;
  EXPECT_EQ(MediaDialog::SDPStateActive, dialog->getSDPState());
  inject(request("ACK", "call-b", 2, tag, ""));

  // The same o= version again: the same answer.
  inject(request("INVITE", "call-b", 3, tag,
                 sdp("2", {"m=audio 5004 RTP/AVP 0", "m=video 5006 RTP/AVP 99", "a=rtpmap:99 H264/90000",
                           "m=text 5000 RTP/AVP 98", "a=rtpmap:98 t140/1000"})));
  ok = last("SIP/2.0 200");
  ASSERT_TRUE(ok);
  EXPECT_EQ(aString("3 INVITE"), ok->getCSeq());
  SDP first, second;
  ASSERT_TRUE(first.Parse(answer.c_str()));
  ASSERT_TRUE(second.Parse(bodyOf(ok).c_str()));
  // The counts are compared first because the loop below uses one index for both descriptions.
  // Comparing parsed lines leaves the session-level part, such as the o= line, out of the
  // comparison.
  ASSERT_EQ(first.getMediaCount(), second.getMediaCount());
  for (int i = 0; i < first.getMediaCount(); ++i) EXPECT_TRUE(first.getMediaAt(i) == second.getMediaAt(i)) << i;
  inject(request("ACK", "call-b", 3, tag, ""));

  // No offer: a 200 with a fresh offer of ours.
  inject(request("INVITE", "call-b", 4, tag, ""));
  ok = last("SIP/2.0 200");
  ASSERT_TRUE(ok);
  EXPECT_EQ(aString("4 INVITE"), ok->getCSeq());
  EXPECT_TRUE(contains(bodyOf(ok), "m=audio 40000 RTP/AVP")) << bodyOf(ok);

  // An UPDATE without body is a refresh: 200 and nothing changes.
  const int before = count("SIP/2.0 200");
  inject(request("UPDATE", "call-b", 5, tag, ""));
  // A count is needed here, as last() would also be satisfied by one of the earlier 200 answers.
  EXPECT_EQ(before + 1, count("SIP/2.0 200"));
  EXPECT_EQ(MediaDialog::SDPStateActive, dialog->getSDPState());
}

// A peer re-adds the video line it removed, in a re-offer that is refused
// for another line: the call keeps its two lines (our next offer still has
// both, RFC 3264 section 8) and the media made for the refused offer are
// torn down.
TEST_F(MediaCalls, ARefusedReOfferReusingTheRemovedSlotKeepsTheLines) {
  SAL::SmartPtr<MediaDialog> dialog = establishedCall("call-s");
  ASSERT_TRUE(dialog);
  const std::string tag = localTag("call-s");
  // Port 0 removes the video stream but keeps its position, so the call still counts two lines
  // afterwards.
  inject(request("INVITE", "call-s", 2, tag,
                 sdp("2", {"m=audio 5004 RTP/AVP 0", "a=sendrecv", "m=video 0 RTP/AVP 99", "a=rtpmap:99 H264/90000"})));
  ASSERT_EQ(MediaDialog::SDPStateActiveOfferRecvd, dialog->getSDPState());
  dialog->acceptPendingChange();
  inject(request("ACK", "call-s", 2, tag, ""));
  ASSERT_EQ(2, dialog->getMediaCount());
  // Holding this reference keeps the removed session alive, so its address cannot be reused by a
  // new one and the pointer comparison further down stays meaningful.
  MediaSessionPtr removedVideo = dialog->getMedia(1);
  ASSERT_EQ(MediaSession::STATE_REMOVED, removedVideo->getState());
  auto* audio = dynamic_cast<TestMediaSession*>(dialog->getMedia(0).get());
  ASSERT_TRUE(audio);
  audio->rejectUpdates = true;

  const int made = m_maker->made;
  // The new direction makes the audio line an update, which rejectUpdates refuses. The video line
  // returns with port 5008 in the removed slot, so a new session is made for it before the whole
  // offer fails with 415.
  inject(request("INVITE", "call-s", 3, tag,
                 sdp("3", {"m=audio 5004 RTP/AVP 0", "a=sendonly", "m=video 5008 RTP/AVP 99",
                           "a=rtpmap:99 H264/90000"})));
  ASSERT_TRUE(last("SIP/2.0 415"));
  EXPECT_EQ(MediaDialog::SDPStateActive, dialog->getSDPState());
  ASSERT_EQ(2, dialog->getMediaCount());
  // Slot 1 must hold the old removed session again, not the one made for the refused offer.
  EXPECT_EQ(removedVideo.get(), dialog->getMedia(1).get());
  ASSERT_EQ(made + 1, m_maker->made);
  auto* refused = dynamic_cast<TestMediaSession*>(m_maker->lastMade.get());
  ASSERT_TRUE(refused);
  EXPECT_GT(refused->teardowns, 0);
  // This gives up the maker's reference to the refused session. The raw pointer above may dangle
  // from here on and must not be used again.
  m_maker->lastMade.clear();

  audio->rejectUpdates = false;
  dialog->sendOffer();
  MessagePtr offer = last("INVITE ");
  ASSERT_TRUE(offer);
  SDP ours;
  ASSERT_TRUE(ours.Parse(bodyOf(offer).c_str())) << bodyOf(offer);
  EXPECT_EQ(2, ours.getMediaCount()) << bodyOf(offer);
  dialog->hangUp(0, nullptr);
}

TEST_F(MediaCalls, OverlappingOffersGet500Or491) {
  // A second INVITE while the first offer waits for the owner.
  SAL::SmartPtr<MediaDialog> dialog = incomingCall("call-c");
  ASSERT_TRUE(dialog);
  inject(request("INVITE", "call-c", 2, localTag("call-c"), audioVideo("2")));
  MessagePtr busy = last("SIP/2.0 500");
  ASSERT_TRUE(busy);
  ASSERT_TRUE(busy->hasHeader("Retry-After"));
  // The delay is the dialog's own choice, so just its range of 0 to 10 seconds is checked.
  const int retry = std::atoi(busy->getHeader("Retry-After").c_str());
  EXPECT_GE(retry, 0);
  EXPECT_LE(retry, 10);
  EXPECT_EQ(MediaDialog::SDPStateOfferRecvd, dialog->getSDPState());
  // The first INVITE is still answerable.
  dialog->acceptPendingChange();
  MessagePtr ok = last("SIP/2.0 200");
  ASSERT_TRUE(ok);
  // Number 1 shows that the 200 answers the first INVITE and not the refused second one.
  EXPECT_EQ(aString("1 INVITE"), ok->getCSeq());
  const std::string tag = localTag("call-c");
  inject(request("ACK", "call-c", 1, tag, ""));
  ASSERT_EQ(MediaDialog::SDPStateActive, dialog->getSDPState());

  // Our re-INVITE crosses theirs: each offer gets 491; ours is withdrawn.
  SAL::SmartPtr<MediaSession> audio = dialog->getMedia(0);
  audio->setOfferOnHold(true);
  dialog->sendOffer();
  ASSERT_EQ(MediaDialog::SDPStateActiveOfferSent, dialog->getSDPState());
  // The sent INVITE is kept because the peer's 491 below has to be built from it.
  MessagePtr ours = last("INVITE ");
  ASSERT_TRUE(ours);
  inject(request("INVITE", "call-c", 3, tag, audioVideo("3")));
  EXPECT_TRUE(last("SIP/2.0 491"));
  inject(request("UPDATE", "call-c", 4, tag, audioVideo("3")));
  // One 491 is for the INVITE and one for the UPDATE: while our offer is open, a new offer is
  // turned down whichever method carries it.
  EXPECT_EQ(2, count("SIP/2.0 491"));
  // The peer's 491 puts the dialog back to active and is reported as the update's result, but it
  // does not end the call. The single ACK confirms this 491; the call was incoming, so our side
  // had no earlier response to acknowledge.
  inject(response(ours, 491, ""));
  EXPECT_EQ(MediaDialog::SDPStateActive, dialog->getSDPState());
  EXPECT_EQ(491, m_listener->lastUpdate);
  EXPECT_EQ(0, count("BYE "));
  EXPECT_EQ(1, count("ACK "));
}

TEST_F(MediaCalls, HoldAcceptedThenRefusedUnholdHangsUp) {
  SAL::SmartPtr<MediaDialog> dialog = establishedCall("call-d");
  ASSERT_TRUE(dialog);
  for (int i = 0; i < dialog->getMediaCount(); ++i) dialog->getMedia(i)->setOfferOnHold(true);
  dialog->sendOffer();
  MessagePtr hold = last("INVITE ");
  ASSERT_TRUE(hold);
  EXPECT_TRUE(contains(bodyOf(hold), "a=sendonly")) << bodyOf(hold);
  // The peer's recvonly matches our sendonly, and with that the hold counts as in force.
  inject(response(hold, 200, audioVideo("5", "recvonly")));
  EXPECT_EQ(MediaDialog::SDPStateActive, dialog->getSDPState());
  EXPECT_TRUE(dialog->isLocalHold());
  EXPECT_TRUE(m_listener->has("updated"));

  // Called without an argument on the held dialog, this makes the next offer sendrecv again.
  dialog->setOfferOnHold();
  dialog->sendOffer();
  MessagePtr unhold = last("INVITE ");
  ASSERT_TRUE(unhold);
  EXPECT_TRUE(contains(bodyOf(unhold), "a=sendrecv")) << bodyOf(unhold);
  inject(response(unhold, 488, ""));
  MessagePtr bye = last("BYE ");
  ASSERT_TRUE(bye);
  // The cause is a fixed 500, not the 488 the peer sent. Compare the 491 in
  // OverlappingOffersGet500Or491, which leaves the call standing.
  EXPECT_EQ(aString("SIP;cause=500;text=\"Hold / un-hold was rejected\""), bye->getHeader("Reason"));
}

TEST_F(MediaCalls, ByeReasonGivesTheEndCode) {
  SAL::SmartPtr<MediaDialog> dialog = establishedCall("call-e");
  ASSERT_TRUE(dialog);
  inject(request("BYE", "call-e", 2, localTag("call-e"), "", "Reason: SIP;cause=480;text=\"Away\"\r\n"));
  // The code comes from the cause in the BYE's Reason header. The manager drops the dialog at
  // once, though the test's own pointer still keeps it readable.
  EXPECT_EQ(480, m_listener->endCode);
  EXPECT_EQ(SIPDialog::ER_RemoteEnded, m_listener->endReason);
  EXPECT_EQ(MediaDialog::SDPStateNone, dialog->getSDPState());
  EXPECT_EQ(0, m_manager->getDialogCount());
}

// The application reads the call's length (the media statistics do) on its
// thread while the peer's BYE ends the call on the network's. The flags
// between the threads are relaxed on purpose: only the dialog's own
// synchronisation may order the two sides.
TEST_F(MediaCalls, CallLengthReadOnAnotherThreadWhileTheByeEndsIt) {
  SAL::SmartPtr<MediaDialog> dialog = establishedCall("call-l");
  ASSERT_TRUE(dialog);
  ASSERT_NE(0, dialog->getEstablishedMs());
  // Both results are thrown away because their values during the race depend on timing; what
  // matters is that the reads overlap the end of the call.
  testsupport::RacingThread asker([&] {
    (void)dialog->getCallDurationMs();
    (void)dialog->getEndedMs();
  });
  inject(request("BYE", "call-l", 2, localTag("call-l"), ""));
  // The other thread is finished before the final values are compared.
  asker.finish();
  EXPECT_EQ(SIPDialog::ER_RemoteEnded, m_listener->endReason);
  ASSERT_NE(0, dialog->getEndedMs());
  // Once the call has ended its length is frozen. A call established at 5000 and ended at 8000
  // must report 3000, however late it is asked.
  EXPECT_EQ(dialog->getEndedMs() - dialog->getEstablishedMs(), dialog->getCallDurationMs());
}

TEST_F(MediaCalls, DeadMediaAreHungUpByTheLivenessCheck) {
  SAL::SmartPtr<MediaDialog> dialog = establishedCall("call-f");
  ASSERT_TRUE(dialog);
  m_maker->alive = false;
  // The two steps bracket a limit of 4 seconds: no BYE at 3990 ms, and one by 4010 ms.
  advance(3990);
  EXPECT_EQ(0, count("BYE "));
  advance(20);
  MessagePtr bye = last("BYE ");
  ASSERT_TRUE(bye);
  EXPECT_EQ(aString("SIP;cause=500;text=\"Inactivity Timer\""), bye->getHeader("Reason"));
  EXPECT_TRUE(m_listener->has("inactive"));
  // One failed call must give the tracker exactly one event, carrying the peer's address.
  ASSERT_EQ(1u, m_trackerEvents->kinds.size());
  EXPECT_EQ(MEDIA_EVENT_CALL_FAILED, m_trackerEvents->kinds[0]);
  EXPECT_EQ("sip:bob@example.com", m_trackerEvents->uris[0]);
}

TEST_F(MediaCalls, LiveMediaKeepTheCallAndTheCheckCanBeSwitchedOff) {
  SAL::SmartPtr<MediaDialog> dialog = establishedCall("call-g");
  ASSERT_TRUE(dialog);
  // This is five times the 4 seconds after which DeadMediaAreHungUpByTheLivenessCheck sees its
  // BYE.
  advance(20000);
  EXPECT_EQ(0, count("BYE "));
  // The setting is changed during the call and has to work on a dialog that is already
  // established.
  SAL::ConfigurationStore::setInt("SIP.Dialog.CheckLiveness", 0);
  m_maker->alive = false;
  advance(20000);
  EXPECT_EQ(0, count("BYE "));
  EXPECT_EQ(MediaDialog::SDPStateActive, dialog->getSDPState());
}

TEST_F(MediaCalls, UnansweredCallIsRejectedWhenTheRingingTimerFires) {
  // This is set before the call comes in so that the handler has it when the dialog starts to
  // ring.
  m_handler->ringingSeconds = 2;
  SAL::SmartPtr<MediaDialog> dialog = incomingCall("call-h");
  ASSERT_TRUE(dialog);
  // The limit of 2 seconds lies between the two steps, 1990 ms and 2010 ms.
  advance(1990);
  EXPECT_EQ(0, count("SIP/2.0 486"));
  advance(20);
  EXPECT_TRUE(last("SIP/2.0 486"));
  EXPECT_EQ(MediaDialog::SDPStateNone, dialog->getSDPState());
}

}  // namespace
}  // namespace mediatest
