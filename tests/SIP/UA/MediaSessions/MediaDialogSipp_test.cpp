// Media dialogs of a real stack (loopback UDP and TCP) against sipp: an
// incoming call of audio and video, its answer, a re-offer with a line we
// do not take and the BYE's end code; the automatic rejections; reliable
// ringing; an INVITE crossing one still unanswered; our INVITE with its
// headers, the session timer and the liveness hang-up; the NOTIFYs of a
// REFER of ours; and a group call with sipp as the focus.
#include <string>

#include "SIP/Types/ResourceList.h"
#include "tests/SIP/UA/MediaSessions/MediaPeersFixture.h"
#include "tests/support/Xmllint.h"

namespace mediatest {
namespace {

using testsupport::ExternalProgram;

// Opens every scenario in this file. Like the macros below it is a string literal, so the compiler
// joins it with its neighbours.
#define XML_HEAD "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n"

// The headers of sipp's requests in the call, from bob.
#define BOB_IN_DIALOG(method, cseq)                                        \
  "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"     \
  "From: <sip:bob@example.com>;tag=[pid]b[call_number]\n"                  \
  "To: <sip:alice@example.com>[peer_tag_param]\n"                          \
  "Call-ID: [call_id]\n"                                                   \
  "CSeq: " cseq " " method "\n"                                            \
  "Contact: <sip:bob@[local_ip]:[local_port];transport=[transport]>\n"     \
  "Max-Forwards: 70\n"

// `version` is the session version in the o= line, which goes from "1" to "2" when bob offers
// again in the same call. `extra` lands after the video lines, so it can add a further m= section
// without touching the first two.
#define BOB_SDP(version, extra)                                                         \
  "v=0\no=bob 53655765 " version " IN IP4 [local_ip]\ns=-\nc=IN IP4 [local_ip]\nt=0 0\n" \
  "m=audio 6000 RTP/AVP 0\na=sendrecv\nm=video 6002 RTP/AVP 99\na=rtpmap:99 H264/90000\n" extra

// With check_it the sipp call fails if the expression isn't found. sipp also insists that an
// assigned variable is used somewhere, so each name given here has to be listed in the scenario's
// Reference element. The expression sits inside an XML attribute, so a double quote in it must be
// written as &quot;.
#define CHECK(name, regexp) "<ereg regexp=\"" regexp "\" search_in=\"msg\" check_it=\"true\" assign_to=\"" name "\"/>"

// bob calls, checks the bodiless 180 and the 200, acknowledges, and offers again with a text line
// added. That line must come back with port 0, which is how SDP refuses a stream while the others
// go on. rrs on the first 200 makes sipp keep our Contact, which [next_url] then uses for the
// requests inside the call. The initial INVITE has no To tag, since we haven't given one yet; the
// later requests get it from [peer_tag_param]. The cause 480 in the BYE is what the test expects
// as end code.
const char* const kIncomingCall = XML_HEAD
    "<scenario name=\"incoming call\">\n"
    "<send><![CDATA[\nINVITE sip:alice@[remote_ip]:[remote_port] SIP/2.0\n"
    "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
    "From: <sip:bob@example.com>;tag=[pid]b[call_number]\nTo: <sip:alice@example.com>\nCall-ID: [call_id]\n"
    "CSeq: 1 INVITE\nContact: <sip:bob@[local_ip]:[local_port];transport=[transport]>\nMax-Forwards: 70\n"
    "Content-Type: application/sdp\nContent-Length: [len]\n\n" BOB_SDP("1", "") "]]></send>\n"
    "<recv response=\"100\" optional=\"true\"/>\n"
    "<recv response=\"180\"><action>" CHECK("pem", "P-Early-Media: inactive") CHECK("nobody", "Content-Length: 0")
    "</action></recv>\n"
    "<recv response=\"200\" rrs=\"true\"><action>"
    CHECK("allow", "Allow: INVITE,ACK,CANCEL,BYE,REFER,NOTIFY,UPDATE,OPTIONS")
    CHECK("replaces", "Supported:[^\\n]*replaces")
    CHECK("tags", "Contact: [^\\n]*;\\+g\\.3gpp\\.icsi-ref=&quot;urn%3Aurn-7%3A3gpp-service\\.ims\\.icsi\\.mmtel&quot;;video")
    CHECK("origin", "o=- [0-9]+ [0-9]+ IN IP4 127\\.0\\.0\\.1")
    CHECK("name", "s=-") CHECK("connection", "c=IN IP4 127\\.0\\.0\\.1") CHECK("time", "t=0 0")
    CHECK("audio", "m=audio [1-9][0-9]* RTP/AVP 0") CHECK("video", "m=video [1-9][0-9]* RTP/AVP 99")
    "</action></recv>\n"
    "<send><![CDATA[\nACK [next_url] SIP/2.0\n" BOB_IN_DIALOG("ACK", "1") "Content-Length: 0\n\n]]></send>\n"
    "<send><![CDATA[\nINVITE [next_url] SIP/2.0\n" BOB_IN_DIALOG("INVITE", "2")
    "Content-Type: application/sdp\nContent-Length: [len]\n\n"
    BOB_SDP("2", "m=text 5000 RTP/AVP 98\na=rtpmap:98 t140/1000\n") "]]></send>\n"
    "<recv response=\"100\" optional=\"true\"/>\n"
    "<recv response=\"200\"><action>" CHECK("text", "m=text 0 RTP/AVP 98") "</action></recv>\n"
    "<send><![CDATA[\nACK [next_url] SIP/2.0\n" BOB_IN_DIALOG("ACK", "2") "Content-Length: 0\n\n]]></send>\n"
    "<send><![CDATA[\nBYE [next_url] SIP/2.0\n" BOB_IN_DIALOG("BYE", "3")
    "Reason: SIP;cause=480;text=\"Temporarily Unavailable\"\nContent-Length: 0\n\n]]></send>\n"
    "<recv response=\"200\"/>\n"
    "<Reference variables=\"pem,nobody,allow,replaces,tags,origin,name,connection,time,audio,video,text\"/>\n"
    "</scenario>\n";

// The parameter picks the transport: true runs sipp over TCP, false over UDP.
class MediaSipp : public MediaPeersFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(MediaSipp, IncomingCallAnsweredReOfferedAndEnded) {
  const bool tcp = GetParam();
  ExternalProgram sipp;
  ASSERT_NE(0, startSippUac(sipp, kIncomingCall, tcp)) << sipp.describe();
  SAL::SmartPtr<MediaDialog> dialog = m_us.handler->waitDialog(0);
  ASSERT_TRUE(dialog) << sipp.describe();
  // The owner answers once the call rings.
  ASSERT_TRUE(m_us.wire->waitSent("SIP/2.0 180"));
  // The call rings but the offer is still open. acceptPendingChange answers it and so releases the
  // 200 the scenario waits for. The second offer needs no further call from this test.
  EXPECT_EQ(MediaDialog::SDPStateOfferRecvd, dialog->getSDPState());
  dialog->acceptPendingChange();
  int code = 0;
  // sipp exits with 0 only if its call ran through the scenario as written, so this one code
  // covers the CHECK expressions too. The log is there for the failure message.
  const std::string log = finish(sipp, &code);
  EXPECT_EQ(0, code) << log;
  // sipp may be gone before our side has finished reporting the BYE, so the end code is polled for
  // up to five seconds. It is negative until the call has ended.
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_us.listener->code() >= 0; }, 5000)) << m_us.listener->all();
  EXPECT_EQ(480, m_us.listener->code());
  EXPECT_TRUE(m_us.listener->has("established"));
}

// The generator names the instances Udp and Tcp instead of 0 and 1, so a failing transport can be
// read from the test name.
INSTANTIATE_TEST_SUITE_P(Transports, MediaSipp, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Tcp" : "Udp"; });

// One INVITE answered with a final code, then acknowledged.
std::string rejectedCall(const std::string& from, const std::string& headers, const std::string& body, int code,
                         const std::string& check) {
  // An empty body leaves out Content-Type, and [len] becomes 0. The ACK to a final error belongs
  // to the INVITE's transaction and must repeat its branch. sipp counts scenario steps for this:
  // INVITE 0, 100 is 1, 180 is 2, the final response 3, the ACK 4, so [branch-4] reaches back to
  // step 0. Adding or removing a step between them means changing that number. A non-empty `check`
  // has to assign to "found", the one name the Reference element lists.
  return std::string(XML_HEAD) + "<scenario name=\"rejected\">\n<send><![CDATA[\n"
         "INVITE sip:alice@[remote_ip]:[remote_port] SIP/2.0\n"
         "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
         "From: <sip:" + from + "@example.com>;tag=[pid]b[call_number]\nTo: <sip:alice@example.com>\n"
         "Call-ID: [call_id]\nCSeq: 1 INVITE\nContact: <sip:bob@[local_ip]:[local_port]>\nMax-Forwards: 70\n" +
         headers + (body.empty() ? "" : "Content-Type: application/sdp\n") + "Content-Length: [len]\n\n" + body +
         "]]></send>\n<recv response=\"100\" optional=\"true\"/>\n<recv response=\"180\" optional=\"true\"/>\n"
         "<recv response=\"" + std::to_string(code) + "\">" +
         (check.empty() ? "" : "<action>" + check + "</action>") +
         "</recv>\n<send><![CDATA[\nACK sip:alice@[remote_ip]:[remote_port] SIP/2.0\n"
         "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch-4]\n"
         "From: <sip:" + from + "@example.com>;tag=[pid]b[call_number]\nTo: <sip:alice@example.com>[peer_tag_param]\n"
         "Call-ID: [call_id]\nCSeq: 1 ACK\nMax-Forwards: 70\nContent-Length: 0\n\n]]></send>\n" +
         (check.empty() ? "" : "<Reference variables=\"found\"/>\n") + "</scenario>\n";
}

// Runs without the transport parameter. Besides the rejections, the later tests for ringing, our
// own INVITE, REFER and the group call use it as well.
class MediaSippRejections : public MediaPeersFixture {};

TEST_F(MediaSippRejections, AutomaticAnswers) {
  // Set before the loop, so it holds for all the cases, though only the last one sends "Require:
  // precondition".
  SAL::ConfigurationStore::setString("Precondition.Policy", "volte");
  const std::string offer = "v=0\no=bob 1 1 IN IP4 [local_ip]\ns=-\nc=IN IP4 [local_ip]\nt=0 0\nm=audio 6000 RTP/AVP 0\n";
  // The last two cases share one valid offer. "nobody" differs from bob's calls by the caller
  // alone, which no handler accepts, hence 603. The precondition case differs by its header: it
  // requires preconditions without offering 100rel, hence 488. A missing body gives 488 as well,
  // but SDP that can't be parsed gives 400.
  const struct {
    const char* name;
    std::string from, headers, body;
    int code;
    std::string check;
  } cases[] = {
      {"no body", "bob", "", "", 488, ""},
      {"broken SDP", "bob", "", "v=0\nno session here\n", 400, ""},
      {"no handler takes it", "nobody", "", offer, 603, ""},
      {"precondition without 100rel", "bob", "Require: precondition\n", offer, 488, ""},
  };
  // Each case gets a sipp process of its own, so the exit code belongs to that case and a failure
  // doesn't keep the next one from running.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExternalProgram sipp;
    // Answers go back by the Via: no proxy is needed.
    ASSERT_NE(0, startSippUac(sipp, rejectedCall(c.from, c.headers, c.body, c.code, c.check), false, false))
        << sipp.describe();
    int code = 0;
    // The test does nothing to the call itself. Another final code than the expected one is an
    // unexpected message to sipp and makes its exit code non-zero.
    const std::string log = finish(sipp, &code);
    EXPECT_EQ(0, code) << log;
  }
}

// RSeq is captured in two variables: "RSeq: 7" puts the whole match in `all` and 7 in `rseq`, and
// the PRACK sends back "RAck: 7 1 INVITE". The second INVITE must get 500 with a Retry-After of 0
// to 10; the non-digit after the number keeps 15 or 100 from passing. The branch offsets count
// steps: the ACK for the 500 is step 7 and goes back 2 to the INVITE at 5, while the CANCEL at 8
// and the last ACK at 11 go back to the first INVITE at 0. A new step shifts them.
const char* const kReliableRinging = XML_HEAD
    "<scenario name=\"reliable ringing\">\n"
    "<send><![CDATA[\nINVITE sip:alice@[remote_ip]:[remote_port] SIP/2.0\n"
    "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
    "From: <sip:bob@example.com>;tag=[pid]b[call_number]\nTo: <sip:alice@example.com>\nCall-ID: [call_id]\n"
    "CSeq: 1 INVITE\nContact: <sip:bob@[local_ip]:[local_port]>\nSupported: 100rel\nMax-Forwards: 70\n"
    "Content-Type: application/sdp\nContent-Length: [len]\n\n" BOB_SDP("1", "") "]]></send>\n"
    "<recv response=\"100\" optional=\"true\"/>\n"
    "<recv response=\"180\" rrs=\"true\"><action>"
    "<ereg regexp=\"RSeq: ([0-9]+)\" search_in=\"msg\" check_it=\"true\" assign_to=\"all,rseq\"/>"
    CHECK("require", "Require: 100rel") "</action></recv>\n"
    "<send><![CDATA[\nPRACK [next_url] SIP/2.0\n" BOB_IN_DIALOG("PRACK", "2")
    "RAck: [$rseq] 1 INVITE\nContent-Length: 0\n\n]]></send>\n"
    "<recv response=\"200\"/>\n"
    // A second INVITE while the first is unanswered.
    "<send><![CDATA[\nINVITE [next_url] SIP/2.0\n" BOB_IN_DIALOG("INVITE", "3")
    "Content-Type: application/sdp\nContent-Length: [len]\n\n" BOB_SDP("2", "") "]]></send>\n"
    "<recv response=\"500\"><action>"
    "<ereg regexp=\"Retry-After: ([0-9]|10)[^0-9]\" search_in=\"msg\" check_it=\"true\" assign_to=\"retry\"/>"
    "</action></recv>\n"
    "<send><![CDATA[\nACK [next_url] SIP/2.0\n"
    "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch-2]\n"
    "From: <sip:bob@example.com>;tag=[pid]b[call_number]\nTo: <sip:alice@example.com>[peer_tag_param]\n"
    "Call-ID: [call_id]\nCSeq: 3 ACK\nMax-Forwards: 70\nContent-Length: 0\n\n]]></send>\n"
    "<send><![CDATA[\nCANCEL sip:alice@[remote_ip]:[remote_port] SIP/2.0\n"
    "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch-8]\n"
    "From: <sip:bob@example.com>;tag=[pid]b[call_number]\nTo: <sip:alice@example.com>\nCall-ID: [call_id]\n"
    "CSeq: 1 CANCEL\nMax-Forwards: 70\nContent-Length: 0\n\n]]></send>\n"
    "<recv response=\"200\"/>\n<recv response=\"487\"/>\n"
    "<send><![CDATA[\nACK sip:alice@[remote_ip]:[remote_port] SIP/2.0\n"
    "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch-11]\n"
    "From: <sip:bob@example.com>;tag=[pid]b[call_number]\nTo: <sip:alice@example.com>[peer_tag_param]\n"
    "Call-ID: [call_id]\nCSeq: 1 ACK\nMax-Forwards: 70\nContent-Length: 0\n\n]]></send>\n"
    "<Reference variables=\"all,require,retry\"/>\n"
    "</scenario>\n";

// The dialog is deliberately never accepted, so the first INVITE stays unanswered until bob
// cancels it. Ringing, the answer to the PRACK, the 500 and the 487 all happen without the test
// stepping in.
TEST_F(MediaSippRejections, ReliableRingingAndASecondInviteWhileTheFirstWaits) {
  ExternalProgram sipp;
  ASSERT_NE(0, startSippUac(sipp, kReliableRinging)) << sipp.describe();
  int code = 0;
  const std::string log = finish(sipp, &code);
  EXPECT_EQ(0, code) << log;
  // Any end code will do here: the point is that the CANCEL is reported to the listener as the end
  // of the call.
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_us.listener->code() >= 0; }, 5000)) << m_us.listener->all();
}

// The headers of sipp's answer to the last request.
#define ANSWER_HEADERS(tag)                                                                                    \
  "[last_Via:]\n[last_From:]\n[last_To:]" tag "\n[last_Call-ID:]\n[last_CSeq:]\n"                             \
  "Contact: <sip:bob@[local_ip]:[local_port]>\n"

// Starts with the last two headers and contains the blank line before the body, so it must follow
// all other headers of an answer. Its two media lines match the audio and video the calls here
// offer, in the same order, as SDP answers require.
#define ANSWER_SDP(version)                                                                                    \
  "Content-Type: application/sdp\nContent-Length: [len]\n\n"                                                  \
  "v=0\no=bob 1 " version " IN IP4 [local_ip]\ns=-\nc=IN IP4 [local_ip]\nt=0 0\n"                          \
  "m=audio 6000 RTP/AVP 0\na=sendrecv\nm=video 6002 RTP/AVP 99\na=rtpmap:99 H264/90000\na=sendrecv\n"

// bob takes our call. check_it_inverse turns the test round: a Min-SE header in the INVITE fails
// the call. The 180 and the 200 use the same To tag, so both belong to one dialog, and `retrans`
// repeats the 200 until the ACK arrives. The answer to the BYE adds no tag, because the To of a
// request inside the call already has one. The Reason of that BYE is how bob learns that the
// inactivity timer ended the call.
const char* const kAnsweringBob = XML_HEAD
    "<scenario name=\"answering bob\">\n"
    "<recv request=\"INVITE\" crlf=\"true\"><action>"
    CHECK("ac", "Accept-Contact: \\*;\\+g\\.3gpp\\.icsi-ref=&quot;urn%3Aurn-7%3A3gpp-service\\.ims\\.icsi\\.mmtel&quot;")
    CHECK("pem", "P-Early-Media: supported")
    CHECK("allow", "Allow: INVITE,ACK,CANCEL,BYE,REFER,NOTIFY,UPDATE,OPTIONS,PRACK")
    CHECK("se", "Session-Expires: 1800;refresher=uac")
    "<ereg regexp=\"Min-SE\" search_in=\"msg\" check_it_inverse=\"true\" assign_to=\"minse\"/>"
    "</action></recv>\n"
    "<send><![CDATA[\nSIP/2.0 180 Ringing\n" ANSWER_HEADERS(";tag=[pid]u[call_number]") "Content-Length: 0\n\n]]></send>\n"
    "<send retrans=\"500\"><![CDATA[\nSIP/2.0 200 OK\n" ANSWER_HEADERS(";tag=[pid]u[call_number]") ANSWER_SDP("1")
    "]]></send>\n"
    "<recv request=\"ACK\"/>\n"
    "<recv request=\"BYE\"><action>"
    CHECK("reason", "Reason: SIP;cause=500;text=&quot;Inactivity Timer&quot;") "</action></recv>\n"
    "<send><![CDATA[\nSIP/2.0 200 OK\n" ANSWER_HEADERS("") "Content-Length: 0\n\n]]></send>\n"
    "<Reference variables=\"ac,pem,allow,se,minse,reason\"/>\n"
    "</scenario>\n";

TEST_F(MediaSippRejections, OurInviteHeadersAndTheLivenessHangUp) {
  ExternalProgram sipp;
  const int port = startSippUas(sipp, kAnsweringBob);
  ASSERT_NE(0, port) << sipp.describe();
  // Our INVITE is addressed to example.com. Making sipp's port the proxy is what brings it to the
  // local scenario.
  ASSERT_TRUE(m_us.setProxy(port));
  SAL::SmartPtr<MediaDialog> dialog;
  m_us.manager->createDialog(dialog, SipUri("sip:bob@example.com"), false);
  dialog->setListener(m_us.listener.get());
  // Has to come before sendOffer, since the INVITE carries the result: the scenario looks for 1800
  // seconds with "uac" as the refresher.
  dialog->requestSessionTimer(1800, 0, 1);
  dialog->addMedia("audio", MediaDialog::Attributes(17));
  dialog->addMedia("video", MediaDialog::Attributes(17));
  dialog->sendOffer();
  // The liveness check counts from the confirmation of the call, so the clock must not be moved
  // before the call is established.
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_us.listener->has("established"); }, 10000))
      << m_us.listener->all() << sipp.describe();
  // The media die: four seconds after the confirmation the call ends.
  m_us.maker->alive = false;
  // 3900 ms is just short of the limit and must produce no BYE; the 100 ms after it complete the
  // 4000 and trigger the hang-up. Checking both sides catches a timer that fires early as well as
  // one that never fires.
  m_us.advance(3900);
  EXPECT_EQ(0, m_us.wire->sent("BYE "));
  m_us.advance(100);
  // The clock is moved by hand, but the sockets are real, so the BYE is waited for, not expected
  // at once.
  ASSERT_TRUE(m_us.wire->waitSent("BYE "));
  int code = 0;
  const std::string log = finish(sipp, &code);
  EXPECT_EQ(0, code) << log;
  EXPECT_TRUE(m_us.listener->has("inactive"));
  // The tracker gets exactly one event, and a call that was established but lost its media counts
  // as failed.
  const std::vector<int> kinds = m_trackerEvents->kinds();
  ASSERT_EQ(1u, kinds.size());
  EXPECT_EQ(MEDIA_EVENT_CALL_FAILED, kinds[0]);
}

// Records the callbacks under a lock, because they can arrive from the stack while the test thread
// is busy waiting for sipp. Only a failure carries its status code into the list.
class Progress : public ReferProgressHandler {
 public:
  void onReferProgress(MediaDialog*, MessagePtr&) override { add("progress"); }
  void onReferSucceeded(MediaDialog*, MessagePtr&) override { add("succeeded"); }
  void onReferFailed(MediaDialog*, MessagePtr& sipfrag) override {
    add("failed " + std::to_string(sipfrag->getStatusCode()));
  }
  void add(const std::string& event) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_events.push_back(event);
  }
  // Returns a copy made under the lock, so the caller can compare it while further events are
  // being added.
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_events;
  }

 private:
  std::mutex m_lock;
  std::vector<std::string> m_events;
};

// bob's NOTIFY in the call (our tag captured as "ourtag").
#define BOB_NOTIFY(cseq, type, body)                                                                           \
  "<send><![CDATA[\nNOTIFY [next_url] SIP/2.0\n"                                                               \
  "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"                                         \
  "From: <sip:bob@example.com>;tag=[pid]b[call_number]\nTo: <sip:alice@example.com>;tag=[$ourtag]\n"          \
  "Call-ID: [call_id]\nCSeq: " cseq " NOTIFY\nContact: <sip:bob@[local_ip]:[local_port]>\nMax-Forwards: 70\n" \
  "Event: refer\nSubscription-State: active;expires=60\nContent-Type: " type "\nContent-Length: [len]\n\n"   \
  body "]]></send>\n"

// Our tag is taken from the To header of the 200: `x` gets the whole match, `ourtag` the part
// after "tag=". bob's NOTIFYs and BYE name it directly, since the REFER and the INVITE he receives
// in between have his own tag in To. His CSeq numbers run on from his INVITE: NOTIFYs 2 to 4, BYE
// 5. The ACK takes no new number. After the 603 he expects a new INVITE from us with the media at
// sendrecv, which he answers before hanging up.
const char* const kReferNotifies = XML_HEAD
    "<scenario name=\"refer notifies\">\n"
    "<send><![CDATA[\nINVITE sip:alice@[remote_ip]:[remote_port] SIP/2.0\n"
    "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
    "From: <sip:bob@example.com>;tag=[pid]b[call_number]\nTo: <sip:alice@example.com>\nCall-ID: [call_id]\n"
    "CSeq: 1 INVITE\nContact: <sip:bob@[local_ip]:[local_port]>\nMax-Forwards: 70\n"
    "Content-Type: application/sdp\nContent-Length: [len]\n\n" BOB_SDP("1", "") "]]></send>\n"
    "<recv response=\"100\" optional=\"true\"/>\n<recv response=\"180\"/>\n"
    "<recv response=\"200\" rrs=\"true\"><action>"
    "<ereg regexp=\"tag=([^;>\\r\\n]*)\" search_in=\"hdr\" header=\"To:\" check_it=\"true\" assign_to=\"x,ourtag\"/>"
    "</action></recv>\n"
    "<send><![CDATA[\nACK [next_url] SIP/2.0\n" BOB_IN_DIALOG("ACK", "1") "Content-Length: 0\n\n]]></send>\n"
    "<recv request=\"REFER\"><action>" CHECK("target", "Refer-To: sip:dave@example\\.com") "</action></recv>\n"
    "<send><![CDATA[\nSIP/2.0 202 Accepted\n[last_Via:]\n[last_From:]\n[last_To:]\n[last_Call-ID:]\n[last_CSeq:]\n"
    "Contact: <sip:bob@[local_ip]:[local_port]>\nContent-Length: 0\n\n]]></send>\n"
    BOB_NOTIFY("2", "text/plain", "SIP/2.0 100 Trying\n") "<recv response=\"415\"/>\n"
    BOB_NOTIFY("3", "message/sipfrag", "garbage") "<recv response=\"400\"/>\n"
    BOB_NOTIFY("4", "message/sipfrag", "SIP/2.0 603 Decline\n") "<recv response=\"200\"/>\n"
    "<recv request=\"INVITE\"><action>" CHECK("offhold", "a=sendrecv") "</action></recv>\n"
    "<send><![CDATA[\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:]\n[last_Call-ID:]\n[last_CSeq:]\n"
    "Contact: <sip:bob@[local_ip]:[local_port]>\n" ANSWER_SDP("2") "]]></send>\n"
    "<recv request=\"ACK\"/>\n"
    "<send><![CDATA[\nBYE [next_url] SIP/2.0\n"
    "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
    "From: <sip:bob@example.com>;tag=[pid]b[call_number]\nTo: <sip:alice@example.com>;tag=[$ourtag]\n"
    "Call-ID: [call_id]\nCSeq: 5 BYE\nMax-Forwards: 70\nContent-Length: 0\n\n]]></send>\n"
    "<recv response=\"200\"/>\n"
    "<Reference variables=\"x,target,offhold\"/>\n"
    "</scenario>\n";

TEST_F(MediaSippRejections, NotifiesForOurRefer) {
  ExternalProgram sipp;
  ASSERT_NE(0, startSippUac(sipp, kReferNotifies)) << sipp.describe();
  SAL::SmartPtr<MediaDialog> dialog = m_us.handler->waitDialog(0);
  ASSERT_TRUE(dialog) << sipp.describe();
  ASSERT_TRUE(m_us.wire->waitSent("SIP/2.0 180"));
  dialog->acceptPendingChange();
  // The scenario reads the REFER after sending its ACK, so the REFER must wait until our side sees
  // the call as established.
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_us.listener->has("established"); }, 10000)) << sipp.describe();
  SAL::SmartPtr<Progress> progress;
  progress.attach(new Progress);
  dialog->referTo(SipUri("sip:dave@example.com"), progress.get());
  int code = 0;
  const std::string log = finish(sipp, &code);
  EXPECT_EQ(0, code) << log;
  // The 202 is progress; the 603 sipfrag the failure.
  EXPECT_EQ((std::vector<std::string>{"progress", "failed 603"}), progress->events());
}

// sipp runs this scenario once per call, and our side opens two: the INVITE and the conference
// SUBSCRIBE. A SUBSCRIBE matches the optional first step and jumps to the label "subscribe"; an
// INVITE passes on to the next step, and its path later jumps to "end" so as not to run into the
// other half. Both halves save our From header and use it, tag included, as To in the focus's own
// requests, where CSeq 1 is right because each is the focus's first request in that dialog. The
// conference document marks alice with yourown and shows her as disconnected.
const char* const kFocus = XML_HEAD
    "<scenario name=\"focus\">\n"
    "<recv request=\"SUBSCRIBE\" optional=\"true\" rrs=\"true\" next=\"subscribe\"><action>"
    "<ereg regexp=\".*\" search_in=\"hdr\" header=\"From:\" assign_to=\"subscriber\"/></action></recv>\n"
    "<recv request=\"INVITE\" crlf=\"true\" rrs=\"true\"><action>"
    CHECK("list", "Require: recipient-list-invite") CHECK("event", "Event: Conference")
    CHECK("multipart", "Content-Type: multipart/mixed") CHECK("sdp", "Content-Type: application/sdp")
    CHECK("resources", "Content-Type: application/resource-lists\\+xml")
    CHECK("disposition", "Content-Disposition: recipient-list")
    "<ereg regexp=\".*\" search_in=\"hdr\" header=\"From:\" assign_to=\"caller\"/>"
    "</action></recv>\n"
    "<send><![CDATA[\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]f[call_number]\n[last_Call-ID:]\n"
    "[last_CSeq:]\nContact: <sip:focus@[local_ip]:[local_port]>;isfocus\n"
    "Content-Type: application/sdp\nContent-Length: [len]\n\n"
    "v=0\no=focus 1 1 IN IP4 [local_ip]\ns=-\nc=IN IP4 [local_ip]\nt=0 0\nm=audio 6000 RTP/AVP 0\n]]></send>\n"
    "<recv request=\"ACK\"/>\n"
    "<recv request=\"REFER\"><action>" CHECK("multiple", "Require: multiple-refer")
    CHECK("cid", "Refer-To: &lt;cid:") "</action></recv>\n"
    "<send><![CDATA[\nSIP/2.0 202 Accepted\n[last_Via:]\n[last_From:]\n[last_To:]\n[last_Call-ID:]\n[last_CSeq:]\n"
    "Contact: <sip:focus@[local_ip]:[local_port]>;isfocus\nContent-Length: 0\n\n]]></send>\n"
    // The focus ends the call.
    "<send><![CDATA[\nBYE [next_url] SIP/2.0\nVia: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
    "From: <sip:focus@example.com>;tag=[pid]f[call_number]\nTo: [$caller]\nCall-ID: [call_id]\nCSeq: 1 BYE\n"
    "Max-Forwards: 70\nContent-Length: 0\n\n]]></send>\n"
    "<recv response=\"200\" next=\"end\"/>\n"
    "<label id=\"subscribe\"/>\n"
    "<send><![CDATA[\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]s[call_number]\n[last_Call-ID:]\n"
    "[last_CSeq:]\nContact: <sip:focus@[local_ip]:[local_port]>\nExpires: 3600\nContent-Length: 0\n\n]]></send>\n"
    "<send><![CDATA[\nNOTIFY [next_url] SIP/2.0\n"
    "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
    "From: <sip:focus@example.com>;tag=[pid]s[call_number]\nTo: [$subscriber]\nCall-ID: [call_id]\n"
    "CSeq: 1 NOTIFY\nContact: <sip:focus@[local_ip]:[local_port]>\nMax-Forwards: 70\nEvent: conference\n"
    "Subscription-State: active;expires=3600\nContent-Type: application/conference-info+xml\n"
    "Content-Length: [len]\n\n"
    "<?xml version=\"1.0\"?><conference-info xmlns=\"urn:ietf:params:xml:ns:conference-info\" "
    "entity=\"sip:focus@example.com\" state=\"full\" version=\"1\"><users>"
    "<user entity=\"sip:ann@example.com\"><endpoint><status>connected</status></endpoint></user>"
    "<user entity=\"sip:alice@example.com\" yourown=\"true\"><endpoint><status>disconnected</status>"
    "<disconnection-method>departed</disconnection-method></endpoint></user></users></conference-info>]]></send>\n"
    "<recv response=\"200\"/>\n"
    "<label id=\"end\"/>\n"
    "<Reference variables=\"subscriber,caller,list,event,multipart,sdp,resources,disposition,multiple,cid\"/>\n"
    "</scenario>\n";

TEST_F(MediaSippRejections, GroupCallWithSippAsTheFocus) {
  // With this setting sendGroupRefer puts its recipients in one REFER with "Require:
  // multiple-refer", whose Refer-To points by cid to a list in the body. The scenario has a step
  // for a single REFER, so one per recipient would not fit it.
  SAL::ConfigurationStore::setInt("ReferTo.RFC5368", 1);
  ExternalProgram sipp;
  // The 2 fits the two calls the scenario has to serve, the INVITE's and the SUBSCRIBE's.
  const int port = startSippUas(sipp, kFocus, false, 2);
  ASSERT_NE(0, port) << sipp.describe();
  ASSERT_TRUE(m_us.setProxy(port));
  SAL::SmartPtr<MediaDialog> dialog;
  m_us.manager->createDialog(dialog, SipUri("sip:focus@example.com"), false);
  dialog->setIsGroupCall(true);
  dialog->setListener(m_us.listener.get());
  SAL::Array<Uri> users;
  for (const char* user : {"sip:ann@example.com", "sip:ben@example.com", "sip:cat@example.com"}) users.add(SipUri(user));
  // The list travels in the INVITE as a second body part beside the SDP, so the users have to be
  // added before sendOffer.
  dialog->addResourceList(users);
  dialog->addMedia("audio", MediaDialog::Attributes(17));
  dialog->sendOffer();
  // The subscription is examined before the REFER goes out, because the focus hangs up as soon as
  // it has accepted that REFER.
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_us.listener->has("conference"); }, 10000))
      << m_us.listener->all() << sipp.describe();
  // Our endpoint is disconnected: the subscription is not renewed.
  SAL::SmartPtr<Subscription> subscription = dialog->getConferenceSubscription();
  ASSERT_TRUE(subscription);
  EXPECT_FALSE(subscription->isPersistent());
  // The resource list of the INVITE is well-formed XML.
  MessagePtr invite = dialog->getDialog()->getInitialRequest();
  ASSERT_TRUE(invite);
  SimpleMessage list;
  // findPart selects the part by its content type, so the XML check sees the list alone, without
  // the SDP or the multipart boundaries.
  ASSERT_TRUE(invite->findPart(ResourceLists::kContentType, list));
  EXPECT_TRUE(testsupport::xmllintAccepts(list.getDecodedBody().c_str())) << list.getDecodedBody().c_str();
  // Three participants in one REFER.
  SAL::Array<Uri> recipients;
  for (const char* user : {"sip:dan@example.com", "sip:eve@example.com", "sip:fay@example.com"})
    recipients.add(SipUri(user));
  // The BYE that follows has no Reason header, so the call ends with code 0, whereas the cause 480
  // in the incoming call's BYE became its end code.
  dialog->sendGroupRefer(SipUri("sip:focus@example.com"), recipients, 0x1, nullptr);
  // The focus takes it and ends the call.
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_us.listener->has("ended 0"); }, 10000)) << m_us.listener->all();
  int code = 0;
  // Exit code 0 here needs both calls to complete, including the 200 we owe for the conference
  // NOTIFY.
  const std::string log = finish(sipp, &code);
  EXPECT_EQ(0, code) << log;
}

}  // namespace
}  // namespace mediatest
