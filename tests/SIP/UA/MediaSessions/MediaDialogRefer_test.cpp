// REFER on the virtual clock with a recording peer: a transfer we accept
// and follow with sipfrag NOTIFYs, the REFERs we refuse, and the NOTIFYs
// that answer a REFER of ours.
#include <string>
#include <vector>

#include "SIP/UA/MediaSessions/IncomingReferHandler.h"
#include "tests/SIP/UA/MediaSessions/MediaDialogFixture.h"

namespace mediatest {
namespace {

// Turns every callback into one string of outcome and status code, such as "succeeded 200", so a
// test can compare the order and the codes of a whole transfer with a single vector.
class Progress : public ReferProgressHandler {
 public:
  void onReferProgress(MediaDialog*, MessagePtr& sipfrag) override { seen.push_back("progress " + code(sipfrag)); }
  void onReferSucceeded(MediaDialog*, MessagePtr& sipfrag) override { seen.push_back("succeeded " + code(sipfrag)); }
  void onReferFailed(MediaDialog*, MessagePtr& sipfrag) override { seen.push_back("failed " + code(sipfrag)); }
  // A null sipfrag is recorded as code 0 instead of being dereferenced.
  static std::string code(const MessagePtr& m) { return std::to_string(m ? m->getStatusCode() : 0); }
  std::vector<std::string> seen;
};

class MediaRefer : public MediaDialogFixture {
 protected:
  void SetUp() override {
    MediaDialogFixture::SetUp();
    m_progress.attach(new Progress);
    // m_final listens to the call the transfer creates, while m_listener keeps the events of the
    // old call. With two recorders, "established" on m_final can't come from the original dialog.
    m_final.attach(new RecordingListener);
  }
  // bob's REFER in the call towards carol.
  void referToCarol(const std::string& callId, int cseq, const std::string& extra = "") {
    // The To tag is our own tag of the established call, which places the REFER inside that
    // dialog. `extra` is appended as it is, so it has to consist of complete header lines, each
    // ending in CRLF.
    inject(request("REFER", callId, cseq, localTag(callId), "",
                   "Refer-To: <sip:carol@example.com>\r\nReferred-By: <sip:bob@example.com>\r\n" + extra));
  }
  // The NOTIFYs we sent in the call, as their sipfrag bodies.
  std::vector<std::string> sipfrags(const std::string& callId) {
    std::vector<std::string> out;
    // NOTIFYs are picked by Call-ID, so those of another call don't enter the comparison.
    for (const MessagePtr& notify : sent("NOTIFY "))
      if (notify->getCallID() == callId.c_str()) out.push_back(notify->getDecodedBody().c_str());
    return out;
  }
  SAL::SmartPtr<Progress> m_progress;
  SAL::SmartPtr<RecordingListener> m_final;
};

// Runs the whole path: REFER in, 202 and a first NOTIFY out, a new INVITE to the target, its
// responses passed on as sipfrags, and finally the BYE for the old call.
TEST_F(MediaRefer, AcceptedTransferIsFollowedToItsEnd) {
  SAL::SmartPtr<MediaDialog> dialog = establishedCall("call-t");
  ASSERT_TRUE(dialog);
  referToCarol("call-t", 2);
  ASSERT_TRUE(m_listener->has("refer"));
  EXPECT_EQ("sip:carol@example.com", m_listener->referTarget);
  // Accepting does several things at once: it answers the held REFER with 202, reports "refer
  // started" to the old call's listener, sends the first NOTIFY and sends the INVITE to carol.
  ASSERT_TRUE(dialog->acceptRefer(m_final.get(), m_progress.get()));
  MessagePtr accepted = last("SIP/2.0 202");
  ASSERT_TRUE(accepted);
  EXPECT_EQ(aString("2 REFER"), accepted->getCSeq());
  EXPECT_TRUE(m_listener->has("refer started"));
  MessagePtr notify = last("NOTIFY ");
  ASSERT_TRUE(notify);
  EXPECT_EQ(aString("refer"), notify->getHeader("Event"));
  EXPECT_EQ(aString("message/sipfrag"), notify->getHeader("Content-Type"));
  EXPECT_EQ(aString("active;expires=60"), notify->getHeader("Subscription-State"));

  // The new call towards carol rings and is answered.
  MessagePtr invite = last("INVITE ");
  ASSERT_TRUE(invite);
  // The transfer is a call of its own, so its INVITE must not reuse the Call-ID of the call that
  // carried the REFER.
  EXPECT_FALSE(invite->getCallID() == "call-t");
  EXPECT_NE(std::string(invite->getRequestUri().getUriText().c_str()).find("carol"), std::string::npos);
  inject(response(invite, 180, ""));
  inject(response(invite, 200, sdp("1", {"m=audio 5008 RTP/AVP 0"})));
  // Three NOTIFYs for two responses: the 100 comes from accepting the REFER, before carol has
  // answered anything, and the 180 and 200 follow the injected responses. The handler sees the
  // same three steps.
  EXPECT_EQ((std::vector<std::string>{"SIP/2.0 100 Trying\r\n", "SIP/2.0 180 Ringing\r\n", "SIP/2.0 200 OK\r\n"}),
            sipfrags("call-t"));
  EXPECT_EQ((std::vector<std::string>{"progress 100", "progress 180", "succeeded 200"}), m_progress->seen);
  // The final response also closes the subscription: the state goes from "active;expires=60" in
  // the first NOTIFY to terminated in the last.
  EXPECT_EQ(aString("terminated;reason=noresource"), last("NOTIFY ")->getHeader("Subscription-State"));
  EXPECT_TRUE(m_final->has("established"));
  // The REFER's dialog, the old call, is left.
  MessagePtr bye = last("BYE ");
  ASSERT_TRUE(bye);
  EXPECT_EQ(aString("call-t"), bye->getCallID());
}

TEST_F(MediaRefer, RefusedTransferReportsTheFailure) {
  SAL::SmartPtr<MediaDialog> dialog = establishedCall("call-u");
  ASSERT_TRUE(dialog);
  referToCarol("call-u", 2);
  ASSERT_TRUE(dialog->acceptRefer(m_final.get(), m_progress.get()));
  MessagePtr invite = last("INVITE ");
  ASSERT_TRUE(invite);
  inject(response(invite, 486, ""));
  EXPECT_EQ("SIP/2.0 486 Busy Here\r\n", sipfrags("call-u").back());
  EXPECT_EQ("failed 486", m_progress->seen.back());
  EXPECT_EQ(486, m_final->endCode);
  // No BYE goes out after the 486: when the transfer fails the old call stays up, unlike in the
  // successful case, where it is left.
  EXPECT_EQ(0, count("BYE "));
}

TEST_F(MediaRefer, TransferWithoutSubscriptionSendsNoNotify) {
  SAL::SmartPtr<MediaDialog> dialog = establishedCall("call-v");
  ASSERT_TRUE(dialog);
  // "Refer-Sub: false" asks for no subscription. The transfer itself still runs, but neither bob
  // nor the local progress handler hears about it, and the result shows on m_final alone.
  referToCarol("call-v", 2, "Refer-Sub: false\r\n");
  ASSERT_TRUE(dialog->acceptRefer(m_final.get(), m_progress.get()));
  MessagePtr invite = last("INVITE ");
  inject(response(invite, 200, sdp("1", {"m=audio 5008 RTP/AVP 0"})));
  EXPECT_TRUE(sipfrags("call-v").empty());
  EXPECT_TRUE(m_progress->seen.empty());
  EXPECT_TRUE(m_final->has("established"));
}

TEST_F(MediaRefer, RefersThatAreRefused) {
  SAL::SmartPtr<MediaDialog> dialog = establishedCall("call-w");
  ASSERT_TRUE(dialog);
  // No Refer-To.
  inject(request("REFER", "call-w", 2, localTag("call-w"), ""));
  EXPECT_EQ(aString("2 REFER"), last("SIP/2.0 400")->getCSeq());
  // One pending already.
  referToCarol("call-w", 3);
  // The REFER with CSeq 3 is still waiting for a decision, so number 4 is turned down at once and
  // 3 remains the pending one.
  referToCarol("call-w", 4);
  EXPECT_EQ(aString("4 REFER"), last("SIP/2.0 480")->getCSeq());
  // A transfer to a peer we already talk to.
  SAL::SmartPtr<MediaDialog> other;
  m_manager->createDialog(other, SipUri("sip:carol@example.com"), false);
  other->addMedia("audio", MediaDialog::Attributes(17));
  other->sendOffer();
  // The open offer to carol makes acceptRefer return false, and the pending REFER gets its 480
  // then. That is why the latest 480 now carries CSeq 3, although 4 was refused earlier.
  EXPECT_FALSE(dialog->acceptRefer(m_final.get(), m_progress.get()));
  EXPECT_EQ(aString("3 REFER"), last("SIP/2.0 480")->getCSeq());
  // Without a listener.
  dialog->setListener(nullptr);
  // With nobody to ask, the REFER is refused on arrival. CSeq 5 tells this 480 from the two before
  // it.
  referToCarol("call-w", 5);
  EXPECT_EQ(aString("5 REFER"), last("SIP/2.0 480")->getCSeq());
}

TEST_F(MediaRefer, NotifiesForOurRefer) {
  SAL::SmartPtr<MediaDialog> dialog = establishedCall("call-x");
  ASSERT_TRUE(dialog);
  dialog->referTo(SipUri("sip:dave@example.com"), m_progress.get());
  MessagePtr refer = last("REFER ");
  ASSERT_TRUE(refer);
  EXPECT_EQ(aString("sip:dave@example.com"), refer->getHeader("Refer-To"));
  EXPECT_TRUE(refer->hasHeader("Referred-By"));
  const std::string tag = localTag("call-x");
  struct Case {
    const char* name;
    std::string contentType;
    std::string body;
    int code;
    const char* seen;
  } cases[] = {
      {"wrong type", "text/plain", "SIP/2.0 200 OK\r\n", 415, nullptr},
      {"broken sipfrag", "message/sipfrag", "garbage", 400, nullptr},
      {"no type", "", "", 200, nullptr},
      {"ringing", "message/sipfrag", "SIP/2.0 180 Ringing", 200, "progress 180"},
      {"declined", "message/sipfrag", "SIP/2.0 603 Decline\r\n", 200, "failed 603"},
  };
  // Incremented before use, so the five cases run with CSeq 11 to 15. The rising numbers keep the
  // NOTIFYs in order within the dialog and identify their answers.
  int cseq = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The recorder is shared by all the cases, so each compares the growth of the list, not its
    // total size.
    const size_t before = m_progress->seen.size();
    inject(request("NOTIFY", "call-x", ++cseq, tag, c.body, "Event: refer\r\nSubscription-State: active\r\n",
                   c.contentType));
    // Three cases expect a 200, so the newest 200 could be left over from an earlier one. The CSeq
    // check below rules that out: "declined", for instance, must find "15 NOTIFY".
    MessagePtr answer = last("SIP/2.0 " + std::to_string(c.code));
    ASSERT_TRUE(answer);
    EXPECT_EQ(aString(std::to_string(cseq).c_str()) + " NOTIFY", answer->getCSeq());
    // A null `seen` means the NOTIFY must not reach the handler. That covers the two refused ones
    // and also the empty one without a type, which is answered 200 but reports nothing.
    if (c.seen) {
      ASSERT_EQ(before + 1, m_progress->seen.size());
      EXPECT_EQ(c.seen, m_progress->seen.back());
    } else {
      EXPECT_EQ(before, m_progress->seen.size());
    }
  }
  // After the failure the call is offered again, off hold.
  MessagePtr reoffer = last("INVITE ");
  ASSERT_TRUE(reoffer);
  EXPECT_EQ(aString("call-x"), reoffer->getCallID());
  EXPECT_NE(std::string(reoffer->getDecodedBody().c_str()).find("a=sendrecv"), std::string::npos);
}

}  // namespace
}  // namespace mediatest
