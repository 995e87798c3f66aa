// The MSRP dialog manager on a real stack (loopback UDP) against sipp: an
// INVITE of message lines taken by a service and ringing with the configured
// provisional code, one nobody takes (603), one without a body (488), and
// group-chat REFERs: taken ones get 202 and a NOTIFY, refused ones 603 and
// never a 202.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "Enablers/MSRP/MSRPDialogManager.h"
#include "Enablers/MSRP/MSRPMediaDialog.h"
#include "SIP/UA/Subscription.h"
#include "support/TempDir.h"
#include "Enablers/MSRP/MsrpSippFixture.h"
#include "tests/SIP/UA/MediaSessions/MediaPeersFixture.h"

namespace {

using namespace SIP;
using SAL::aString;
using testsupport::ExternalProgram;
using namespace msrptest;

// A REFER into a group chat; taken: 202 and our NOTIFY with 100, refused:
// 603 (a 202 fails the run).
std::string refer(const std::string& from, bool taken) {
  // Bracketed words such as [call_id] and [local_port] are left for sipp to fill in when it runs
  // the scenario; only the From user is set here. That user decides the outcome: the test uses
  // "focus" for the REFER that is taken and "nobody" for the refused one.
  std::string s = std::string(XML_HEAD) + "<scenario name=\"refer\">\n<send><![CDATA[\n"
                  "REFER sip:alice@[remote_ip]:[remote_port] SIP/2.0\n"
                  "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
                  "From: <sip:" + from + "@example.com>;tag=[pid]r[call_number]\nTo: <sip:alice@example.com>\n"
                  "Call-ID: [call_id]\nCSeq: 1 REFER\nContact: <sip:focus@[local_ip]:[local_port]>;isfocus\n"
                  "Max-Forwards: 70\nRefer-To: <sip:chat-1@conf.example.com>\nAccept-Contact: *;+g.oma.sip-im\n"
                  "Content-Length: 0\n\n]]></send>\n";
  // Neither expected response is marked optional, so sipp fails the call on any other final
  // answer. The ereg with check_it also fails it when the NOTIFY body lacks "SIP/2.0 100". The
  // closing Reference mentions the variable because sipp rejects a scenario that assigns one and
  // never uses it.
  if (taken)
    s += "<recv response=\"202\"/>\n<recv request=\"NOTIFY\"><action><ereg regexp=\"SIP/2.0 100\" search_in=\"body\" "
         "check_it=\"true\" assign_to=\"trying\"/></action></recv>\n"
         "<send><![CDATA[\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:]\n[last_Call-ID:]\n[last_CSeq:]\n"
         "Content-Length: 0\n\n]]></send>\n<Reference variables=\"trying\"/>\n";
  else
    s += "<recv response=\"603\"/>\n";
  return s + "</scenario>\n";
}

// Both arguments must be string literals, since they are joined to their neighbours by literal
// concatenation. The From tag matches the one in the INVITE and [peer_tag_param] adds alice's tag,
// so the request belongs to the existing dialog. The ACK repeats the INVITE's CSeq number 1, while
// the BYE takes the next one, 2.
#define BOB_IN_DIALOG(method, cseq)                                    \
  "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n" \
  "From: <sip:bob@example.com>;tag=[pid]b[call_number]\n"              \
  "To: <sip:alice@example.com>[peer_tag_param]\n"                      \
  "Call-ID: [call_id]\n"                                               \
  "CSeq: " cseq " " method "\n"                                        \
  "Contact: <sip:bob@[local_ip]:[local_port]>\n"                       \
  "Max-Forwards: 70\n"

// The argument is the port of the second message line, as a string literal. "7778" offers both
// lines; "0" in the answer to the re-offer declines the second one. The line itself stays in the
// body, because an SDP answer must have as many media lines as the offer, in the same order.
#define TWO_CHATS(second)                                                                                 \
  "v=0\no=bob 1 1 IN IP4 [local_ip]\ns=-\nc=IN IP4 [local_ip]\nt=0 0\n"                                  \
  "m=message 7777 TCP/MSRP *\na=accept-types:message/cpim\na=path:msrp://[local_ip]:7777/chatone1;tcp\n" \
  "a=setup:active\na=sendrecv\n"                                                                        \
  "m=message " second " TCP/MSRP *\na=accept-types:message/cpim\na=path:msrp://[local_ip]:7778/chattwo2;tcp\n" \
  "a=setup:active\na=sendrecv\n"

// A call of two chat lines; we drop the second with a re-offer, then bob
// hangs up.
const char* const kTwoChatsOneRemoved = XML_HEAD
    "<scenario name=\"two chats\">\n<send><![CDATA[\n"
    "INVITE sip:alice@[remote_ip]:[remote_port] SIP/2.0\n"
    "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
    "From: <sip:bob@example.com>;tag=[pid]b[call_number]\nTo: <sip:alice@example.com>\nCall-ID: [call_id]\n"
    "CSeq: 1 INVITE\nContact: <sip:bob@[local_ip]:[local_port]>\nMax-Forwards: 70\n"
    "Content-Type: application/sdp\nContent-Length: [len]\n\n" TWO_CHATS("7778") "]]></send>\n"
    "<recv response=\"100\" optional=\"true\"/>\n<recv response=\"180\"/>\n"
    "<recv response=\"200\" rrs=\"true\"><action><ereg regexp=\"m=message [1-9][0-9]* TCP/MSRP.*m=message [1-9]\" "
    "search_in=\"body\" check_it=\"true\" assign_to=\"both\"/></action></recv>\n"
    "<send><![CDATA[\nACK [next_url] SIP/2.0\n" BOB_IN_DIALOG("ACK", "1") "Content-Length: 0\n\n]]></send>\n"
    "<recv request=\"INVITE\"><action><ereg regexp=\"m=message [1-9][0-9]* TCP/MSRP.*m=message 0 \" "
    "search_in=\"body\" check_it=\"true\" assign_to=\"dropped\"/></action></recv>\n"
    "<send><![CDATA[\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:]\n[last_Call-ID:]\n[last_CSeq:]\n"
    "Contact: <sip:bob@[local_ip]:[local_port]>\nContent-Type: application/sdp\nContent-Length: [len]\n\n"
    TWO_CHATS("0") "]]></send>\n"
    "<recv request=\"ACK\"/>\n"
    "<send><![CDATA[\nBYE [next_url] SIP/2.0\n" BOB_IN_DIALOG("BYE", "2") "Content-Length: 0\n\n]]></send>\n"
    "<recv response=\"200\"/>\n<Reference variables=\"both,dropped\"/>\n</scenario>\n";

class MsrpManagerSipp : public msrptest::SippManagerFixture {};

TEST_F(MsrpManagerSipp, IncomingInvites) {
  // The configured code is used only when it suits a ringing response: "183" goes out as 183,
  // while "200" and an unset value both lead to 180. Rows with taken false expect no ringing at
  // all, so their provisional value only serves to count responses that must not appear.
  struct Case {
    const char* from;
    bool sdp;
    const char* ringing;  // "MSRPMediaDialog.RingingStatusCode", nullptr: unset
    int provisional;
    bool taken;  // the test then refuses it with 486
    int final;
    bool withoutBye;  // refused by quitWithoutBye
    bool focus;       // the Contact carries "isfocus": a group chat
  } cases[] = {
      {"bob", true, "183", 183, true, 486, false, false},
      {"bob", true, "200", 180, true, 486, false, false},
      {"bob", true, nullptr, 180, true, 486, false, false},
      {"bob", true, nullptr, 180, true, 486, true, false},
      {"focus", true, nullptr, 180, true, 486, false, true},
      {"nobody", true, nullptr, 180, false, 603, false, false},
      {"bob", false, nullptr, 180, false, 488, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " " + std::to_string(c.final) + " " + (c.ringing ? c.ringing : "-"));
    // The setting is kept in a global store and outlives a row, so each row either sets or removes
    // it. Otherwise the "200" of the second row would still apply to the third.
    if (c.ringing)
      SAL::ConfigurationStore::setString("MSRPMediaDialog.RingingStatusCode", c.ringing);
    else
      SAL::ConfigurationStore::remove("MSRPMediaDialog.RingingStatusCode");
    const std::string ringing = "SIP/2.0 " + std::to_string(c.provisional);
    // The wire count runs on across rows, and several rows ring with 180. The count is therefore
    // taken before sipp starts, and the row looks for one more than that.
    const int ringingBefore = m_wire->sent(ringing);
    ExternalProgram sipp;
    ASSERT_NE(0, startSipp(sipp, invite(c.from, c.sdp ? kMessageSdp : "", c.provisional, c.taken, c.final, c.focus)))
        << sipp.describe();
    if (c.taken) {
      SAL::SmartPtr<MediaDialog> dialog = m_services->waitDialog();
      ASSERT_TRUE(dialog);
      EXPECT_EQ(2, dialog->getDialogType());
      EXPECT_EQ(MediaDialog::SDPStateOfferRecvd, dialog->getSDPState());
      EXPECT_EQ(c.focus, dialog->isGroupCall());
      SAL::SmartPtr<MSRPMediaSession> chat =
          dynamic_cast<MSRPMediaDialog*>(dialog.get())->getMSRPSession("MSRPChatSession");
      EXPECT_TRUE(chat);
      // The ringing response leaves once the service took the dialog.
      EXPECT_TRUE(m_wire->waitSent(ringing, ringingBefore + 1));
      // Both ways of refusing must show the caller the same 486. The call has not been answered
      // yet, so neither may send a BYE, which is checked below.
      if (c.withoutBye)
        dynamic_cast<MSRPMediaDialog*>(dialog.get())->quitWithoutBye(486);
      else
        dialog->rejectPendingChange(486, nullptr);
    }
    int code = 0;
    const std::string log = finish(sipp, &code);
    EXPECT_EQ(0, code) << log;
    if (!c.taken) EXPECT_EQ(ringingBefore, m_wire->sent(ringing));
    EXPECT_EQ(0, m_wire->sent("BYE "));
    m_services->quitAll();
  }
}

TEST_F(MsrpManagerSipp, OneOfTwoChatLinesRemovedWithAReOffer) {
  ExternalProgram sipp;
  ASSERT_NE(0, startSipp(sipp, kTwoChatsOneRemoved)) << sipp.describe();
  SAL::SmartPtr<MediaDialog> dialog = m_services->waitDialog();
  ASSERT_TRUE(dialog);
  // The scenario has a mandatory 180 ahead of the 200, so the offer is accepted only after the
  // ringing response has been sent.
  ASSERT_TRUE(m_wire->waitSent("SIP/2.0 180"));
  ASSERT_EQ(2, dialog->getMediaCount());
  dialog->acceptPendingChange();
  // A new offer may only follow a completed offer and answer, so the test waits for the active
  // state before it removes a line.
  ASSERT_TRUE(testsupport::waitUntil([&] { return dialog->getSDPState() == MediaDialog::SDPStateActive; }, 10000));
  // Media are counted from zero, so index 1 is the second chat line. The scenario checks this: the
  // re-offer must keep a nonzero port on the first line and carry port 0 on the second.
  dynamic_cast<MSRPMediaDialog*>(dialog.get())->removeMedia(dialog->getMedia(1).get(), true);
  int code = 0;
  const std::string log = finish(sipp, &code);
  EXPECT_EQ(0, code) << log;
  // The first INVITE came from bob, so the only one sent from this side is the re-offer. Removing
  // one line must not end the call; the BYE is bob's.
  EXPECT_EQ(1, m_wire->sent("INVITE "));
  EXPECT_EQ(0, m_wire->sent("BYE "));
}

TEST_F(MsrpManagerSipp, GroupChatRefers) {
  struct Case {
    const char* from;
    bool taken;
  } cases[] = {{"focus", true}, {"nobody", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    ExternalProgram sipp;
    ASSERT_NE(0, startSipp(sipp, refer(c.from, c.taken))) << sipp.describe();
    int code = 0;
    // Unlike an INVITE, a REFER needs no decision from the test, so sipp can run to its end before
    // the dialog is fetched.
    const std::string log = finish(sipp, &code);
    EXPECT_EQ(0, code) << log;
    if (c.taken) {
      SAL::SmartPtr<MediaDialog> dialog = m_services->waitDialog();
      ASSERT_TRUE(dialog);
      EXPECT_TRUE(dialog->isGroupCall());
      // The remote party is the chat named in Refer-To, "chat-1", and not the "focus" user who
      // sent the REFER.
      EXPECT_EQ("chat-1", std::string(dialog->getRemoteUri().getUser().c_str()));
      EXPECT_TRUE(dynamic_cast<MSRPMediaDialog*>(dialog.get())->getMSRPSession("MSRPChatSession"));
    }
    m_services->quitAll();
  }
}

}  // namespace
