// Group chat against real peers: client A registers at kamailio, whose
// network routes the conference factory (sip:focus@rcs.test) to a sipp
// focus. The focus registers itself as "focus", answers the INVITE with an
// isfocus Contact and an SDP pointing at an MSRP peer (a python3 script that
// answers, records and sends CPIMs), takes A's conference subscription with a
// full conference-info NOTIFY and three more, and takes A's BYE when A leaves.
// A focus that ends the session with a 503 sees A rejoin, and the other way
// round a sipp focus invites A through kamailio. A message queued while A
// was not registered goes out after the join and, once on its way, can no
// longer be cancelled, and a leave waits for its answer. A user that a
// partial document deletes from the conference leaves the chat. A chat loaded
// at start for its queued message passes pushed locations on. A participant
// added to a chat read from the store is referred to the focus after the
// rejoin. Chats ended with the registration forget who was composing.
#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "Enablers/RCS/impl/RcsLocationPushXml.h"
#include "Enablers/RCS/impl/RcsLocationShareImpl.h"
#include "Enablers/RCS/impl/RcsServicesApi.h"
#include "SAL/Utils/XmlNormalizer.h"
#include "support/ExternalProgram.h"
#include "support/Sipp.h"
#include "tests/Enablers/RCS/GroupChatFixture.h"
#include "tests/Enablers/RCS/KamailioNetwork.h"

namespace {

using namespace grouptest;
using SAL::aString;

// The MSRP peer: answers every SEND 200, appends each SEND body to the
// record file (records end with a line of '='), and after the first CPIM
// holding plain text sends one CPIM from B that asks for delivery and
// display notifications. A SEND whose body holds "hold-me" is recorded at
// once and answered only once the file "<record file>.release" exists; after
// a SEND whose body holds "push-please" it sends the CPIM held in the file
// "<record file>.push".
std::string msrpPeerScript() {
  return R"PY(#!/usr/bin/python3
import os
import socket
import sys
import threading
import time

PORT = int(sys.argv[1])
RECORD = sys.argv[2]
OWN_PATH = "msrp://127.0.0.1:%d/focus1;tcp" % PORT
lock = threading.Lock()
sent_from_b = False


def record(body):
    with lock:
        with open(RECORD, "ab") as f:
            f.write(body + b"\n=====\n")


def cpim_from_b():
    text = b"hello"
    return (b'From: "Bob" <sip:+15550002@rcs.test>\r\n'
            b"To: <sip:anonymous@anonymous.invalid>\r\n"
            b"NS: imdn <urn:ietf:params:imdn>\r\n"
            b"imdn.Message-ID: m1\r\n"
            b"DateTime: 2026-12-14T10:00:00.000Z\r\n"
            b"imdn.Disposition-Notification: positive-delivery, display\r\n\r\n"
            b"Content-Type: text/plain;charset=utf-8\r\n"
            b"Content-Length: %d\r\n\r\n%s" % (len(text), text))


def serve(conn):
    global sent_from_b
    buf = b""
    while True:
        data = conn.recv(65536)
        if not data:
            return
        buf += data
        while True:
            head_end = buf.find(b"\r\n")
            if head_end < 0:
                break
            first = buf[:head_end].split(b" ")
            if len(first) < 3 or first[0] != b"MSRP":
                return
            tid = first[1]
            end = None
            for flag in (b"$", b"+", b"#"):
                at = buf.find(b"-------" + tid + flag + b"\r\n")
                if at >= 0 and (end is None or at < end[0]):
                    end = (at, flag)
            if end is None:
                break
            message = buf[:end[0]]
            buf = buf[end[0] + len(tid) + 10:]
            if first[2] != b"SEND":
                continue  # responses and REPORTs
            headers, _, body = message.partition(b"\r\n\r\n")
            if body.endswith(b"\r\n"):
                body = body[:-2]
            fields = {}
            for line in headers.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                fields[name.strip().lower()] = value.strip()
            peer_path = fields.get(b"from-path", b"")
            held = b"hold-me" in body
            if held:
                record(body)
                while not os.path.exists(RECORD + ".release"):
                    time.sleep(0.05)
            conn.sendall(b"MSRP " + tid + b" 200 OK\r\nTo-Path: " + peer_path + b"\r\nFrom-Path: " +
                         OWN_PATH.encode() + b"\r\n-------" + tid + b"$\r\n")
            if not body:
                continue
            if not held:
                record(body)
            if b"push-please" in body and os.path.exists(RECORD + ".push"):
                with open(RECORD + ".push", "rb") as f:
                    pushed = f.read()
                conn.sendall(b"MSRP fb2 SEND\r\nTo-Path: " + peer_path + b"\r\nFrom-Path: " + OWN_PATH.encode() +
                             b"\r\nMessage-ID: fbm2\r\nByte-Range: 1-%d/%d\r\nContent-Type: message/cpim\r\n\r\n"
                             % (len(pushed), len(pushed)) + pushed + b"\r\n-------fb2$\r\n")
            if b"text/plain" in body and not sent_from_b:
                sent_from_b = True
                cpim = cpim_from_b()
                conn.sendall(b"MSRP fb1 SEND\r\nTo-Path: " + peer_path + b"\r\nFrom-Path: " + OWN_PATH.encode() +
                             b"\r\nMessage-ID: fbm1\r\nByte-Range: 1-%d/%d\r\nContent-Type: message/cpim\r\n\r\n"
                             % (len(cpim), len(cpim)) + cpim + b"\r\n-------fb1$\r\n")


server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", PORT))
server.listen(8)
print("listening", flush=True)
while True:
    client, _ = server.accept()
    threading.Thread(target=serve, args=(client,), daemon=True).start()
)PY";
}

std::string focusRegistration() {
  return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"focus registration\">\n" +
         testsupport::sippRegisterSteps("focus") + "</scenario>\n";
}

// One NOTIFY of the conference subscription, then its 200.
std::string conferenceNotify(int cseq, const std::string& document) {
  return R"(  <send>
    <![CDATA[
NOTIFY [$contacturi] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: [$touri];tag=focussub[call_number]
To: [$fromuri];[$fromtag]
Call-ID: [call_id]
CSeq: )" + std::to_string(cseq) + R"( NOTIFY
Contact: <sip:focus@[local_ip]:[local_port]>
Max-Forwards: 70
Event: conference
Subscription-State: active;expires=3600
Content-Type: application/conference-info+xml
Content-Length: [len]

)" + document + R"(]]>
  </send>
  <recv response="200" />
)";
}

// The focus: two calls of one scenario. The INVITE is answered with an
// isfocus Contact and the MSRP peer's SDP, then it waits for the BYE. The
// conference SUBSCRIBE is answered 200 and followed by one NOTIFY per
// document, each after the 200 of the one before; the last document deletes
// the conference, so A unsubscribes, which ends with a terminating NOTIFY.
// Pieces both focus scenarios share: the ids kept from the request that
// opens the conference, the focus's 200 to the INVITE (its Contact has
// isfocus, its SDP names the MSRP peer), the 200 to a BYE, and the answer to
// A's conference SUBSCRIBE.
const std::string kKeepDialogIds = R"(      <ereg regexp="&lt;[^&gt;]*&gt;" search_in="hdr" header="To:" assign_to="touri" />
      <ereg regexp="&lt;[^&gt;]*&gt;" search_in="hdr" header="From:" assign_to="fromuri" />
      <ereg regexp="tag=[^;]*" search_in="hdr" header="From:" assign_to="fromtag" />
      <ereg regexp="sip:[^&gt;;]*" search_in="hdr" header="Contact:" assign_to="contacturi" />
)";
const std::string kFocusAnswer = R"(  <send>
    <![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:];tag=[pid]focus[call_number]
[last_Call-ID:]
[last_CSeq:]
Contact: <sip:focus@[local_ip]:[local_port]>;isfocus
Allow: INVITE, ACK, BYE, CANCEL, SUBSCRIBE, NOTIFY
Content-Type: application/sdp
Content-Length: [len]

v=0
o=focus 1 1 IN IP4 127.0.0.1
s=-
c=IN IP4 127.0.0.1
t=0 0
m=message [msrpport] TCP/MSRP *
a=accept-types:message/cpim
a=accept-wrapped-types:*
a=path:msrp://127.0.0.1:[msrpport]/focus1;tcp
a=setup:passive
a=sendrecv
]]>
  </send>
)";
const std::string kByeAnswered = R"(  <recv request="BYE" />
  <send next="done">
    <![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:]
[last_Call-ID:]
[last_CSeq:]
Content-Length: 0

]]>
  </send>
)";
const std::string kSubscribeAnswer = R"(  <label id="subscribe" />
  <send>
    <![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:];tag=focussub[call_number]
[last_Call-ID:]
[last_CSeq:]
Contact: <sip:focus@[local_ip]:[local_port]>
Expires: 3600
Content-Length: 0

]]>
  </send>
)";

std::string focusScenario(const std::vector<std::string>& documents) {
  std::string notifies;
  for (size_t i = 0; i < documents.size(); ++i) notifies += conferenceNotify(int(i) + 1, documents[i]);
  return R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="conference focus">
  <recv request="SUBSCRIBE" optional="true" next="subscribe">
    <action>
)" + kKeepDialogIds + R"(    </action>
  </recv>
  <recv request="INVITE" />
)" + kFocusAnswer + R"(  <recv request="ACK" />
)" + kByeAnswered + kSubscribeAnswer + notifies + R"(  <recv request="SUBSCRIBE" />
  <send>
    <![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:]
[last_Call-ID:]
[last_CSeq:]
Contact: <sip:focus@[local_ip]:[local_port]>
Expires: 0
Content-Length: 0

]]>
  </send>
  <send>
    <![CDATA[
NOTIFY [$contacturi] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: [$touri];tag=focussub[call_number]
To: [$fromuri];[$fromtag]
Call-ID: [call_id]
CSeq: )" + std::to_string(documents.size() + 1) + R"( NOTIFY
Contact: <sip:focus@[local_ip]:[local_port]>
Max-Forwards: 70
Event: conference
Subscription-State: terminated;reason=timeout
Content-Length: 0

]]>
  </send>
  <!-- A that has already left has dropped the subscription with the
       session: its final NOTIFY may find none. -->
  <recv response="481" optional="true" next="done" />
  <recv response="200" />
  <label id="done" />
  <pause milliseconds="1" />
</scenario>
)";
}

// The focus inviting A into a conference through kamailio: with
// Contribution-ID and Referred-By the INVITE is answered 200 and taken down
// by A's BYE; without Contribution-ID it is refused 603.
std::string focusInvitesA(bool withContributionId) {
  std::string s = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="focus invites A">
  <send>
    <![CDATA[
INVITE sip:+15550001@rcs.test SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: <sip:focus@rcs.test>;tag=[pid]focusin[call_number]
To: <sip:+15550001@rcs.test>
Call-ID: [call_id]
CSeq: 1 INVITE
Contact: <sip:conf1@[local_ip]:[local_port]>;+g.oma.sip-im;isfocus
Accept-Contact: *;+g.oma.sip-im
Referred-By: <sip:+15550002@rcs.test>
Subject: S
)";
  if (withContributionId) s += "Contribution-ID: Sp0001\n";
  s += R"(Max-Forwards: 70
Content-Type: application/sdp
Content-Length: [len]

v=0
o=focus 1 1 IN IP4 127.0.0.1
s=-
c=IN IP4 127.0.0.1
t=0 0
m=message [msrpport] TCP/MSRP *
a=accept-types:message/cpim
a=accept-wrapped-types:*
a=path:msrp://127.0.0.1:[msrpport]/focus1;tcp
a=setup:actpass
a=sendrecv
]]>
  </send>
  <recv response="100" optional="true" />
  <recv response="180" optional="true" />
)";
  if (!withContributionId)
    return s + R"(  <recv response="603" />
  <send>
    <![CDATA[
ACK sip:+15550001@rcs.test SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: <sip:focus@rcs.test>;tag=[pid]focusin[call_number]
[last_To:]
Call-ID: [call_id]
CSeq: 1 ACK
Max-Forwards: 70
Content-Length: 0

]]>
  </send>
</scenario>
)";
  return s + R"(  <recv response="200" rrs="true" />
  <send>
    <![CDATA[
ACK [next_url] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: <sip:focus@rcs.test>;tag=[pid]focusin[call_number]
[last_To:]
Call-ID: [call_id]
CSeq: 1 ACK
Max-Forwards: 70
Content-Length: 0

]]>
  </send>
  <recv request="BYE" />
  <send>
    <![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:]
[last_Call-ID:]
[last_CSeq:]
Content-Length: 0

]]>
  </send>
</scenario>
)";
}

// A focus that ends the first session with a BYE whose Reason holds 503
// and keeps the rejoin (the INVITE without a resource list) until A's BYE.
// Every conference SUBSCRIBE is answered 200 alone.
std::string focusEndingWith503() {
  return R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="conference focus ending with 503">
  <recv request="SUBSCRIBE" optional="true" next="subscribe" />
  <recv request="INVITE">
    <action>
      <ereg regexp="resource-lists" search_in="body" assign_to="initial" />
)" + kKeepDialogIds + R"(    </action>
  </recv>
)" + kFocusAnswer + R"(  <recv request="ACK" next="hangup" test="initial" />
)" + kByeAnswered + R"(  <label id="hangup" />
  <send>
    <![CDATA[
BYE [$contacturi] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: [$touri];tag=[pid]focus[call_number]
To: [$fromuri];[$fromtag]
Call-ID: [call_id]
CSeq: 1 BYE
Max-Forwards: 70
Reason: SIP;cause=503;text="Service Unavailable"
Content-Length: 0

]]>
  </send>
  <recv response="200" next="done" />
)" + kSubscribeAnswer + R"(  <label id="done" />
  <pause milliseconds="1" />
</scenario>
)";
}

// A focus that answers every INVITE with its isfocus Contact and keeps the
// session until A's BYE, answers every conference SUBSCRIBE 200 alone, and
// answers a REFER outside the session 202.
std::string focusTakingRefers() {
  return R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="conference focus taking refers">
  <recv request="SUBSCRIBE" optional="true" next="subscribe" />
  <recv request="REFER" optional="true" next="refer" />
  <recv request="INVITE" />
)" + kFocusAnswer + R"(  <recv request="ACK" />
)" + kByeAnswered + R"(  <label id="refer" />
  <send next="done">
    <![CDATA[
SIP/2.0 202 Accepted
[last_Via:]
[last_From:]
[last_To:];tag=focusrefer[call_number]
[last_Call-ID:]
[last_CSeq:]
Contact: <sip:focus@[local_ip]:[local_port]>
Content-Length: 0

]]>
  </send>
)" + kSubscribeAnswer + R"(  <label id="done" />
  <pause milliseconds="1" />
</scenario>
)";
}

// The CPIM records of the MSRP peer.
std::vector<std::string> records(const testsupport::ExternalProgram& peer) {
  std::vector<std::string> out;
  const std::string text = testsupport::readFile(peer.dir().file("cpims.log"));
  size_t from = 0;
  for (size_t at; (at = text.find("\n=====\n", from)) != std::string::npos; from = at + 7)
    out.push_back(text.substr(from, at - from));
  return out;
}

bool waitRecord(const testsupport::ExternalProgram& peer, const std::string& part, std::string* found) {
  return testsupport::waitUntil(
      [&] {
        for (const std::string& r : records(peer))
          if (r.find(part) != std::string::npos) {
            *found = r;
            return true;
          }
        return false;
      },
      20000);
}

class GroupChatSippFocus : public GroupChatFixture {
 protected:
  void TearDown() override {
    m_registration.reset();
    GroupChatFixture::TearDown();
    m_sipp.stop();
    m_msrp.stop();
    m_kamailio.stop();
  }
  // kamailio, the MSRP peer, the focus (sipp on the scenario for that many
  // calls, "[msrpport]" the MSRP peer's port) registered as "focus", and A
  // registered; answers the focus's SIP port, 0 on failure.
  int startNetwork(const std::string& focusScenarioText, int calls) {
    testsupport::KamailioSettings settings = rcstest::networkSettings();
    settings.moreUsers.push_back("focus");
    // The focus takes A's 200 to a NOTIFY before the SUBSCRIBE A sends on
    // reading it: one worker keeps them in the order A sent them.
    settings.children = 1;
    const int port = m_kamailio.start(settings);
    EXPECT_GT(port, 0) << m_kamailio.describe();
    m_kamailioPort = port;
    const int msrpPort = port > 0 ? startMsrpPeer() : 0;
    EXPECT_GT(msrpPort, 0) << m_msrp.describe();
    if (msrpPort <= 0) return 0;
    const std::string scenario = m_sipp.dir().write("focus.xml", focusScenarioText);
    const int focusPort = m_sipp.startWithPort(
        [&](int p) {
          return std::vector<std::string>{"sipp", "-sf", scenario, "-i", "127.0.0.1", "-p", std::to_string(p),
                                          "-m", std::to_string(calls), "-nostdin", "-key", "msrpport",
                                          std::to_string(msrpPort), "-trace_msg", "-message_file",
                                          m_sipp.dir().file("messages.log"), "-trace_err", "-error_file",
                                          m_sipp.dir().file("errors.log")};
        },
        [&](int p) { return testsupport::processHoldsUdpPort(m_sipp.pid(), p); }, testsupport::PORT_UDP);
    EXPECT_GT(focusPort, 0) << m_sipp.describe();
    if (focusPort <= 0) return 0;
    testsupport::ExternalProgram registration;
    const bool registered =
        testsupport::startSipp(registration, focusRegistration(),
                               {"127.0.0.1:" + std::to_string(port), "-key", "uasport", std::to_string(focusPort)}) > 0 &&
        registration.wait(30000) == 0;
    EXPECT_TRUE(registered) << registration.describe() << m_kamailio.log();
    if (!registered) return 0;

    // A registers at the network; its factory is sip:focus@rcs.test.
    startA(false);
    if (HasFatalFailure()) return 0;
    m_identity->setRegistered(true);
    const bool ok = m_registration.registerAt(port, m_stack.get(), m_identity, "+15550001");
    EXPECT_TRUE(ok) << m_kamailio.log();
    setRegistered(true);
    return ok ? focusPort : 0;
  }
  // Leaves the chat; A lingers up to 4 s on the virtual clock before its
  // BYE while an MSRP 200 is outstanding, so the clock is run once that
  // timer is armed. `byesBefore` BYEs were sent earlier in the test.
  void leaveChat(const aString& cid, int byesBefore = 0) {
    m_enabler->leaveGroupChat(cid);
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
          return sentCount("BYE ") > byesBefore || m_log.appender->count("GRCH DEPART): Will trigger") > 0;
        },
        20000))
        << describe();
    if (sentCount("BYE ") <= byesBefore) advance(4000);
  }
  // True once A has received a 200 to a BYE.
  bool waitByeAnswered() {
    return testsupport::waitUntil(
        [&] {
          for (const auto& packet : m_wire->packets())
            if (!packet.outgoing && packet.text.rfind("SIP/2.0 200", 0) == 0 &&
                packet.text.find(" BYE\r\n") != std::string::npos)
              return true;
          return false;
        },
        30000);
  }
  // Kamailio and the MSRP peer started and A registered through kamailio,
  // for a focus that invites A: `network` gets the arguments that send such
  // a focus's sipp through kamailio with the MSRP peer's port.
  void registerAForFocusInvites(std::vector<std::string>& network) {
    const int port = m_kamailio.start(rcstest::networkSettings());
    ASSERT_GT(port, 0) << m_kamailio.describe();
    const int msrpPort = startMsrpPeer();
    ASSERT_GT(msrpPort, 0) << m_msrp.describe();
    startA(false);
    ASSERT_FALSE(HasFatalFailure());
    m_identity->setRegistered(true);
    ASSERT_TRUE(m_registration.registerAt(port, m_stack.get(), m_identity, "+15550001")) << m_kamailio.log();
    setRegistered(true);
    network = {"127.0.0.1:" + std::to_string(port), "-key", "msrpport", std::to_string(msrpPort)};
  }
  // How many requests of the method (" NOTIFY", " INVITE") A has answered 200.
  int answered(const std::string& method) {
    int n = 0;
    for (const auto& packet : m_wire->packets())
      if (packet.outgoing && packet.text.rfind("SIP/2.0 200", 0) == 0 &&
          packet.text.find(method + "\r\n") != std::string::npos)
        ++n;
    return n;
  }
  // True once A has answered at least that many NOTIFYs with a 200.
  bool waitNotifiesAnswered(int atLeast) {
    return testsupport::waitUntil([&] { return answered(" NOTIFY") >= atLeast; }, 30000);
  }
  // True once A has sent at least that many conference SUBSCRIBEs and each
  // has its final answer. Leaving before that would race the subscription's
  // answer on the stack's thread against the hang-up on the test's thread.
  bool waitSubscribesAnswered(size_t atLeast) {
    auto callId = [](const std::string& text) {
      const size_t at = text.find("\r\nCall-ID: ");
      return at == std::string::npos ? std::string() : text.substr(at + 11, text.find("\r\n", at + 2) - at - 11);
    };
    return testsupport::waitUntil(
        [&] {
          std::set<std::string> sent, answered;
          for (const auto& packet : m_wire->packets()) {
            if (packet.outgoing && packet.text.rfind("SUBSCRIBE ", 0) == 0) sent.insert(callId(packet.text));
            if (!packet.outgoing && packet.text.rfind("SIP/2.0 1", 0) != 0 && packet.text.rfind("SIP/2.0 ", 0) == 0 &&
                packet.text.find(" SUBSCRIBE\r\n") != std::string::npos)
              answered.insert(callId(packet.text));
          }
          if (sent.size() < atLeast) return false;
          for (const auto& id : sent)
            if (!answered.count(id)) return false;
          return true;
        },
        20000);
  }
  // Starts the MSRP peer; answers its port.
  int startMsrpPeer() {
    m_msrp.dir().write("peer.py", msrpPeerScript());
    return m_msrp.startWithPort(
        [&](int p) {
          return std::vector<std::string>{"python3", m_msrp.dir().file("peer.py"), std::to_string(p),
                                          m_msrp.dir().file("cpims.log")};
        },
        [&](int p) { return testsupport::processListensOn(m_msrp.pid(), p); }, testsupport::PORT_TCP);
  }
  // The network with a focus that knows A, B and C connected; chat `cid`
  // with B and C created and written to ("hold-me") while A is not
  // registered, then joined after A's registration. Answers once the queue's
  // resend has put the message on the session: the MSRP peer has it and
  // keeps its 200 until the test writes "cpims.log.release".
  std::string joinWithHeldMessage(const std::string& cid, aString& id) {
    const std::string a = "sip:+15550001@rcs.test", b = "sip:+15550002@rcs.test", c = "sip:+15550003@rcs.test";
    std::vector<std::string> documents = {
        conferenceInfo("full", {user(a, "connected", "", "", true), user(b, "connected"), user(c, "connected")}),
        conferenceInfo("deleted", {})};
    documents = numberedVersions(documents);
    EXPECT_GT(startNetwork(focusScenario(documents), 2), 0);
    if (HasFailure()) return cid;
    setRegistered(false);
    SAL::Array<SIP::Uri> invitees;
    invitees.add(bUri);
    invitees.add(cUri);
    SAL::Map<aString, aString> options;
    options.setAt(aString("ContributionId"), aString(cid.c_str()));
    aString cidText;
    m_enabler->createGroupChat(invitees, cidText, &options);
    EXPECT_EQ(cid, str(cidText));
    int32_t state = 0;
    m_enabler->sendMessage(id, cidText, aString("text/plain"), aString("hold-me"), state);
    EXPECT_FALSE(id.isEmpty());
    EXPECT_EQ(RCS::ChatMessageQueued, state);
    // Registered: the chat joins 1 to 4 s later and sends its queue 2500 ms
    // after the join.
    setRegistered(true);
    const std::string delayed = "RCS::MyGroupChat::activateDelayed(): (" + cid + ")";
    EXPECT_TRUE(testsupport::waitUntil([&] { return m_log.appender->count(delayed) > 0; }, 20000)) << describe();
    advance(4000);
    EXPECT_TRUE(m_listener->wait("conn " + cid + " 2", 30000)) << m_listener->all() << describe();
    EXPECT_TRUE(waitOursConnected(cid)) << describe();
    advance(2500);
    std::string sent;
    EXPECT_TRUE(waitRecord(m_msrp, "hold-me", &sent)) << m_msrp.describe() << m_log.all();
    EXPECT_NE(std::string::npos, sent.find("imdn.Message-ID: " + str(id))) << sent;
    return cid;
  }
  std::string sippLog() { return testsupport::readFile(m_sipp.dir().file("messages.log")); }
  std::string describe() {
    return m_sipp.describe() + testsupport::readFile(m_sipp.dir().file("errors.log")) + sippLog() +
           m_msrp.describe() + m_kamailio.log();
  }
  // Waits until the focus has answered `count` of our SUBSCRIBEs with 200.
  bool subscribesAnswered(int count, int timeoutMs) {
    return testsupport::waitUntil(
        [&] {
          int answered = 0;
          for (const auto& packet : m_wire->packets())
            answered += !packet.outgoing && packet.text.rfind("SIP/2.0 200", 0) == 0 &&
                        packet.text.find(" SUBSCRIBE\r\n") != std::string::npos;
          return answered >= count;
        },
        timeoutMs);
  }
  // The "<change> <data>" of each participant change told for the chat about
  // the participant whose address holds `who`, in order.
  std::vector<std::string> changesOf(const std::string& cid, const std::string& who) {
    std::vector<std::string> changes;
    for (const std::string& change : m_listener->with("change " + cid))
      if (change.find(who) != std::string::npos) {
        // "change <chat> <participant> <change> <data>": the last two.
        const size_t data = change.rfind(' ');
        changes.push_back(change.substr(change.rfind(' ', data - 1) + 1));
      }
    return changes;
  }

  testsupport::Kamailio m_kamailio;
  int m_kamailioPort = 0;
  rcstest::NetworkRegistration m_registration;
  testsupport::ExternalProgram m_sipp;
  testsupport::ExternalProgram m_msrp;
};

TEST_F(GroupChatSippFocus, CreateThroughTheNetworkChatAndLeave) {
  // The focus's conference information, one document per NOTIFY: A ours,
  // B connected and C pending; C connected; B failed by a 603; then the
  // conference deleted.
  const std::string a = "sip:+15550001@rcs.test", b = "sip:+15550002@rcs.test", c = "sip:+15550003@rcs.test";
  std::vector<std::string> documents = {
      conferenceInfo("full", {user(a, "connected", "", "", true), user(b, "connected"), user(c, "pending")}),
      conferenceInfo("partial", {user(c, "connected")}),
      conferenceInfo("partial", {user(b, "disconnected", "failed", "SIP;cause=603;text=\"Decline\"")}),
      conferenceInfo("deleted", {user(c, "disconnected", "departed")})};
  documents = numberedVersions(documents);
  const int focusPort = startNetwork(focusScenario(documents), 2);
  ASSERT_GT(focusPort, 0);

  SAL::Array<SIP::Uri> invitees;
  invitees.add(bUri);
  invitees.add(cUri);
  SAL::Map<aString, aString> options;
  options.setAt(aString("Subject"), aString("S"));
  aString cidText;
  m_enabler->createGroupChat(invitees, cidText, &options);
  const std::string cid = str(cidText);
  EXPECT_TRUE(std::regex_match(cid, std::regex("[a-zA-Z0-9]{6}"))) << cid;
  ASSERT_TRUE(m_listener->wait("conn " + cid + " 2", 30000)) << m_listener->all() << describe();
  const auto conns = m_listener->with("conn " + cid);
  ASSERT_EQ(2u, conns.size()) << m_listener->all();
  EXPECT_EQ("conn " + cid + " 1", conns[0]);

  // The row is written 5 s after the last change, the focus as contact.
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_log.appender->count("STORE_TO_DB): Will trigger") > 0; }, 20000));
  advance(5000);
  const std::string select = "select user_status, contact from groupchat where contrib_id='" + cid + "'";
  ASSERT_TRUE(testsupport::waitUntil([&] { return rows(select).size() == 1; }, 20000));
  const auto stored = rows(select);
  EXPECT_EQ("2", stored[0][0]);
  EXPECT_NE(std::string::npos, stored[0][1].find("sip:focus@127.0.0.1:" + std::to_string(focusPort))) << stored[0][1];

  // The INVITE the focus got through kamailio (its Request-URI now the
  // focus's contact).
  const std::string log = sippLog();
  const size_t at = log.find("INVITE sip:focus@");
  ASSERT_NE(std::string::npos, at) << log;
  const std::string invite = log.substr(at, log.find("----------", at) - at);
  EXPECT_NE(std::string::npos, invite.find("To: <sip:focus@rcs.test>")) << invite;
  EXPECT_NE(std::string::npos, invite.find("Contribution-ID: " + cid)) << invite;
  EXPECT_NE(std::string::npos, invite.find("Subject: S")) << invite;
  EXPECT_NE(std::string::npos, invite.find("multipart/mixed")) << invite;
  EXPECT_NE(std::string::npos, invite.find("application/sdp")) << invite;
  EXPECT_NE(std::string::npos, invite.find("TCP/MSRP")) << invite;
  EXPECT_NE(std::string::npos, invite.find("application/resource-lists+xml")) << invite;
  EXPECT_NE(std::string::npos, invite.find("sip:+15550002@rcs.test")) << invite;
  EXPECT_NE(std::string::npos, invite.find("sip:+15550003@rcs.test")) << invite;
  EXPECT_NE(std::string::npos, invite.find("P-Asserted-Identity: <sip:+15550001@rcs.test>")) << invite;

  // The full NOTIFY: A is ours, B connected, C pending.
  ASSERT_TRUE(m_listener->wait("list " + cid, 30000)) << m_listener->all() << describe();
  EXPECT_EQ("list " + cid + " [" + b + "=2," + c + "=1]", m_listener->first("list " + cid));
  // C joins, then B leaves; the deleted conference changes nothing (checked
  // at the end).
  ASSERT_TRUE(m_listener->wait("change " + cid + " " + c + " 0 0", 30000)) << m_listener->all() << describe();
  ASSERT_TRUE(m_listener->wait("change " + cid + " " + b + " 1 0", 30000)) << m_listener->all() << describe();

  // "hi" leaves as a CPIM the MSRP peer records; its 200 reports it sent.
  aString id;
  int32_t state = 0;
  m_enabler->sendMessage(id, aString(cid.c_str()), aString("text/plain"), aString("hi"), state);
  ASSERT_FALSE(id.isEmpty());
  std::string sent;
  ASSERT_TRUE(waitRecord(m_msrp, "hi", &sent)) << m_msrp.describe() << m_log.all();
  EXPECT_NE(std::string::npos, sent.find("From: <sip:+15550001@rcs.test>")) << sent;
  EXPECT_NE(std::string::npos, sent.find("To: <sip:anonymous@anonymous.invalid>")) << sent;
  EXPECT_NE(std::string::npos, sent.find("positive-delivery")) << sent;
  EXPECT_NE(std::string::npos, sent.find("imdn.Message-ID: " + str(id))) << sent;
  ASSERT_TRUE(m_listener->wait("state " + cid + " " + str(id) + " 3", 30000)) << m_listener->all();

  // The peer's CPIM from B: the message with B's display name, and
  // "delivered" back to B on the session.
  ASSERT_TRUE(m_listener->wait("message " + cid + " ", 30000)) << m_listener->all() << m_msrp.describe();
  EXPECT_NE(std::string::npos, m_listener->first("message " + cid).find("+15550002")) << m_listener->all();
  EXPECT_NE(std::string::npos, m_listener->first("message " + cid).find("'Bob' hello id=m1")) << m_listener->all();
  std::string delivered;
  ASSERT_TRUE(waitRecord(m_msrp, "message/imdn+xml", &delivered)) << m_msrp.describe();
  EXPECT_NE(std::string::npos, delivered.find("delivered")) << delivered;
  EXPECT_NE(std::string::npos, delivered.find("To: <sip:+15550002@rcs.test>")) << delivered;

  // Leaving: a BYE with the reason; the focus answers it and ends.
  // Had A not yet taken the MSRP 200 of its "delivered", it lingers up to
  // 4 s on the virtual clock before the BYE: run the clock once that timer
  // is armed.
  ASSERT_NO_FATAL_FAILURE(leaveChat(aString(cid.c_str())));
  ASSERT_EQ(0, m_sipp.wait(30000)) << describe();
  const std::string after = sippLog();
  const size_t byeAt = after.find("BYE sip:");
  ASSERT_NE(std::string::npos, byeAt) << after;
  const std::string bye = after.substr(byeAt, after.find("----------", byeAt) - byeAt);
  EXPECT_NE(std::string::npos, bye.find("Reason: SIP;cause=200;text=\"Call completed\"")) << bye;
  // The deleted conference made A unsubscribe.
  const size_t unsubscribe = after.find("SUBSCRIBE sip:focus@", after.find("CSeq: 4 NOTIFY"));
  ASSERT_NE(std::string::npos, unsubscribe) << after;
  const std::string unsubscribeText = after.substr(unsubscribe, after.find("----------", unsubscribe) - unsubscribe);
  EXPECT_NE(std::string::npos, unsubscribeText.find("Expires: 0")) << unsubscribeText;
  const std::vector<std::string> expected = {"change " + cid + " " + b + " 0 0", "change " + cid + " " + c + " 2 1",
                                             "change " + cid + " " + c + " 0 0", "change " + cid + " " + b + " 1 0"};
  EXPECT_EQ(expected, m_listener->with("change " + cid)) << m_listener->all();
}

TEST_F(GroupChatSippFocus, IncomingFocusInviteThroughTheNetwork) {
  std::vector<std::string> network;
  ASSERT_NO_FATAL_FAILURE(registerAForFocusInvites(network));

  // Without Contribution-ID: 603, and no chat.
  testsupport::ExternalProgram refused;
  ASSERT_GT(testsupport::startSipp(refused, focusInvitesA(false), network), 0) << refused.describe();
  EXPECT_EQ(0, refused.wait(30000)) << refused.describe() << testsupport::readFile(refused.dir().file("errors.log"))
                                    << m_kamailio.log();
  EXPECT_FALSE(m_listener->has("new ")) << m_listener->all();

  // With Contribution-ID and Referred-By B: 200, auto-accepted, connected.
  ASSERT_GT(testsupport::startSipp(m_sipp, focusInvitesA(true), network), 0) << m_sipp.describe();
  ASSERT_TRUE(m_listener->wait("new Sp0001 ", 30000)) << m_listener->all() << describe();
  const std::string created = m_listener->first("new Sp0001 ");
  EXPECT_NE(std::string::npos, created.find("sip:+15550002@rcs.test")) << created;
  EXPECT_EQ(' ', created[created.size() - 2]) << created;
  EXPECT_EQ('1', created.back()) << created;  // CHAT_AUTO_ACCEPTED
  ASSERT_TRUE(m_listener->wait("conn Sp0001 2", 30000)) << m_listener->all() << describe();
  ASSERT_TRUE(waitSubscribesAnswered(1)) << describe();  // kamailio knows no "conf1": 404

  // Leaving takes the conference down with A's BYE.
  ASSERT_NO_FATAL_FAILURE(leaveChat(aString("Sp0001")));
  EXPECT_EQ(0, m_sipp.wait(30000)) << describe() << testsupport::readFile(m_sipp.dir().file("errors.log"));
  EXPECT_EQ(1, m_listener->count("new ")) << m_listener->all();
}

// The focus ends the session with a 503 in the BYE's Reason: A rejoins the
// stored focus contact 1 to 4 s later with the Contribution-ID and no list.
TEST_F(GroupChatSippFocus, RemoteByeWith503RejoinsThroughTheNetwork) {
  const int focusPort = startNetwork(focusEndingWith503(), 100);
  ASSERT_GT(focusPort, 0);
  SAL::Array<SIP::Uri> invitees;
  invitees.add(bUri);
  invitees.add(cUri);
  aString cidText;
  m_enabler->createGroupChat(invitees, cidText, nullptr);
  const std::string cid = str(cidText);
  ASSERT_TRUE(m_listener->wait("conn " + cid + " 0", 30000)) << m_listener->all() << describe();
  const std::string delayed = "RCS::MyGroupChat::activateDelayed(): (" + cid + ")";
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_log.appender->count(delayed) > 0; }, 20000)) << describe();
  EXPECT_EQ(1, sentCount("INVITE "));
  advance(999);
  EXPECT_EQ(1, sentCount("INVITE "));
  advance(3001);
  // (The clock run may also retransmit it over UDP before kamailio's 100.)
  ASSERT_TRUE(testsupport::waitUntil([&] { return sentCount("INVITE ") >= 2; }, 20000)) << describe();
  std::string rejoin;
  for (const auto& packet : m_wire->packets())
    if (packet.outgoing && packet.text.rfind("INVITE ", 0) == 0) rejoin = packet.text;
  EXPECT_EQ(0u, rejoin.find("INVITE sip:focus@127.0.0.1:" + std::to_string(focusPort))) << rejoin;
  EXPECT_NE(std::string::npos, rejoin.find("Contribution-ID: " + cid)) << rejoin;
  EXPECT_EQ(std::string::npos, rejoin.find("resource-lists")) << rejoin;
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_listener->count("conn " + cid + " 2") == 2; }, 30000))
      << m_listener->all() << describe();
  ASSERT_TRUE(waitSubscribesAnswered(1)) << describe();

  // The BYE of the first session reached A with its Reason, through kamailio.
  const std::string log = sippLog();
  const size_t bye = log.find("BYE sip:+15550001@");
  ASSERT_NE(std::string::npos, bye) << log;
  EXPECT_NE(std::string::npos, log.find("Reason: SIP;cause=503", bye)) << log;

  // Leaving ends the rejoined session.
  ASSERT_NO_FATAL_FAILURE(leaveChat(aString(cid.c_str())));
  ASSERT_TRUE(waitByeAnswered()) << describe();
  EXPECT_EQ(std::string::npos, testsupport::readFile(m_sipp.dir().file("errors.log")).find("Aborting")) << describe();
}

// A message queued while A was not registered leaves with the resend after
// the join; while its MSRP 200 is still outstanding it is on its way, so the
// user cannot cancel it any more, and the 200 reports it sent under its own
// id (and removes its row).
TEST_F(GroupChatSippFocus, QueuedMessageOnItsWayCannotBeCancelled) {
  aString id;
  const std::string cid = joinWithHeldMessage("Held01", id);
  ASSERT_FALSE(HasFailure());

  EXPECT_FALSE(m_enabler->cancelQueuedMessage(aString(cid.c_str()), id));
  EXPECT_FALSE(m_listener->has("state " + cid + " " + str(id) + " -2")) << m_listener->all();

  // The 200 reports it sent, under its id, and its row goes.
  m_msrp.dir().write("cpims.log.release", "");
  ASSERT_TRUE(m_listener->wait("state " + cid + " " + str(id) + " 3", 30000)) << m_listener->all() << m_log.all();
  const std::string row = "select * from message_queue where message_id='" + str(id) + "'";
  EXPECT_TRUE(testsupport::waitUntil([&] { return rows(row).empty(); }, 10000));

  // Leaving ends the session at the focus.
  ASSERT_TRUE(waitSubscribesAnswered(1)) << describe();
  ASSERT_NO_FATAL_FAILURE(leaveChat(aString(cid.c_str())));
  EXPECT_EQ(0, m_sipp.wait(30000)) << describe();
}

// The user leaves while the message the queue's resend put on the session
// still waits for its MSRP 200: the BYE waits up to 4 s, as for a message
// sent directly, so the 200 reports the message sent; the BYE then follows.
TEST_F(GroupChatSippFocus, LeavingWaitsForTheAnswerOfAQueuedMessageOnItsWay) {
  aString id;
  const std::string cid = joinWithHeldMessage("Held02", id);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(waitSubscribesAnswered(1)) << describe();

  m_enabler->leaveGroupChat(aString(cid.c_str()));
  EXPECT_TRUE(m_listener->has("conn " + cid + " 3")) << m_listener->all();
  EXPECT_EQ(0, sentCount("BYE ")) << describe();
  EXPECT_FALSE(m_listener->has("state " + cid + " " + str(id) + " -1")) << m_listener->all();

  m_msrp.dir().write("cpims.log.release", "");
  ASSERT_TRUE(m_listener->wait("state " + cid + " " + str(id) + " 3", 30000)) << m_listener->all() << m_log.all();
  const std::string row = "select * from message_queue where message_id='" + str(id) + "'";
  EXPECT_TRUE(testsupport::waitUntil([&] { return rows(row).empty(); }, 10000));
  EXPECT_EQ(0, sentCount("BYE ")) << describe();
  advance(4000);
  ASSERT_TRUE(testsupport::waitUntil([&] { return sentCount("BYE ") > 0; }, 20000)) << describe();
  EXPECT_EQ(0, m_sipp.wait(30000)) << describe();
  EXPECT_FALSE(m_listener->has("state " + cid + " " + str(id) + " -1")) << m_listener->all();
}

// A focus that takes a user out of the conference with a partial document
// marking that user "deleted" (RFC 4575): the participant leaves the chat
// (reported left, gone from the chat's record and its row), as one marked
// departed does; the others stay.
TEST_F(GroupChatSippFocus, UserDeletedByAPartialNotifyLeavesTheChat) {
  const std::string a = "sip:+15550001@rcs.test", b = "sip:+15550002@rcs.test", c = "sip:+15550003@rcs.test";
  std::vector<std::string> documents = {
      conferenceInfo("full", {user(a, "connected", "", "", true), user(b, "connected"), user(c, "connected")}),
      conferenceInfo("partial", {"<user entity=\"" + c + "\" state=\"deleted\"/>\n"}),
      conferenceInfo("deleted", {})};
  documents = numberedVersions(documents);
  ASSERT_GT(startNetwork(focusScenario(documents), 2), 0);
  SAL::Array<SIP::Uri> invitees;
  invitees.add(bUri);
  invitees.add(cUri);
  SAL::Map<aString, aString> options;
  options.setAt(aString("ContributionId"), aString("Dele01"));
  aString cidText;
  m_enabler->createGroupChat(invitees, cidText, &options);
  const std::string cid = str(cidText);
  ASSERT_TRUE(m_listener->wait("list " + cid, 30000)) << m_listener->all() << describe();
  EXPECT_EQ("list " + cid + " [" + b + "=2," + c + "=2]", m_listener->first("list " + cid));
  // The focus's last NOTIFY (the conference deleted) makes A unsubscribe;
  // the focus's answer to that comes after the partial document.
  ASSERT_TRUE(subscribesAnswered(2, 30000)) << describe();

  EXPECT_TRUE(m_listener->has("change " + cid + " " + c + " 1 0")) << m_listener->all() << describe();
  const std::vector<std::string> expected = {"change " + cid + " " + b + " 0 0", "change " + cid + " " + c + " 0 0",
                                             "change " + cid + " " + c + " 1 0"};
  EXPECT_EQ(expected, m_listener->with("change " + cid)) << m_listener->all();
  RCS::GroupChatInfo info;
  ASSERT_TRUE(m_enabler->getGroupChatInfo(cidText, info));
  ASSERT_EQ(1, info.participants.size());
  EXPECT_EQ(b, addr(info.participants[0].uri));
  EXPECT_EQ(RCS::CHAT_CONNECTED, info.participants[0].state);

  // The row written 5 s later lists B alone.
  advance(5000);
  const std::string select = "select participant_uris from groupchat where contrib_id='" + cid + "'";
  EXPECT_TRUE(testsupport::waitUntil([&] { auto r = rows(select); return r.size() == 1 && r[0][0] == b; }, 20000))
      << (rows(select).empty() ? std::string() : rows(select)[0][0]);

  ASSERT_NO_FATAL_FAILURE(leaveChat(cidText));
  EXPECT_EQ(0, m_sipp.wait(30000)) << describe();
}

// What a location share hears of locations pushed in groups, and a services
// facade that offers only that location share.
class GroupLocations : public RCS::RcsLocationListener {
 public:
  bool onLocationPushRequest(const RCS::FileTransferRecordPtr&) override { return false; }
  bool onLocationPullRequest(const RCS::FileTransferRecordPtr&) override { return false; }
  void onLocationShareStarted(const RCS::FileTransferRecordPtr&) override {}
  void onLocationShareEstablished(const RCS::FileTransferRecordPtr&) override {}
  void onLocationShareProgress(const RCS::FileTransferRecordPtr&, uint64_t) override {}
  void onLocationShareFailed(const RCS::FileTransferRecordPtr&) override {}
  void onLocationShareSuccessful(const RCS::FileTransferRecordPtr&) override {}
  void onLocationPushReceived(const RCS::FileTransferRecordPtr&, const RCS::RcsLocation&) override {}
  void onLocationPullReceived(const RCS::FileTransferRecordPtr&, const RCS::RcsLocation&) override {}
  void onChatLocationPushed(const SIP::Uri&, const RCS::RcsLocation&, const aString&) override {}
  void onGroupLocationPushed(const aString& cid, const SIP::Uri& sender, const RCS::RcsLocation&) override {
    std::lock_guard<std::mutex> lock(m_lock);
    m_pushed += str(cid) + " " + addr(sender) + "; ";
  }
  std::string pushed() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_pushed;
  }

 private:
  std::mutex m_lock;
  std::string m_pushed;
};

class LocationShareOnly : public RCS::RcsServices {
 public:
  SAL::SmartPtr<RCS::Chat> getChat() override { return nullptr; }
  SAL::SmartPtr<RCS::GroupChat> getGroupChat() override { return nullptr; }
  SAL::SmartPtr<RCS::FileTransferManager> getFileTransfer() override { return nullptr; }
  SAL::SmartPtr<RCS::RcsLocationShare> getLocationShare() override { return location; }
  SAL::SmartPtr<RCS::BlockedList> getBlockedList() override { return nullptr; }
  SAL::SmartPtr<RCS::EndUserConfirmationManager> getEndUserConfirmation() override { return nullptr; }
  void quit() override {}
  SAL::SmartPtr<RCS::RcsLocationShareImpl> location = RCS::RcsLocationShareImpl::create();
};

// A chat that still holds a queued message when the service stops is loaded
// again when the next one starts, before the services facade hands the
// enabler its location share and file transfer: once rejoined, that chat
// passes a location a participant pushes to the location share like any
// other chat.
TEST_F(GroupChatSippFocus, ChatLoadedAtStartPassesOnPushedLocations) {
  const std::string a = "sip:+15550001@rcs.test", b = "sip:+15550002@rcs.test", c = "sip:+15550003@rcs.test";
  std::vector<std::string> documents = {
      conferenceInfo("full", {user(a, "connected", "", "", true), user(b, "connected"), user(c, "connected")}),
      conferenceInfo("deleted", {})};
  documents = numberedVersions(documents);
  ASSERT_GT(startNetwork(focusScenario(documents), 2), 0);

  // The first run: the chat created and written to while not registered.
  setRegistered(false);
  SAL::Array<SIP::Uri> invitees;
  invitees.add(bUri);
  invitees.add(cUri);
  SAL::Map<aString, aString> options;
  options.setAt(aString("ContributionId"), aString("Load01"));
  aString cidText;
  m_enabler->createGroupChat(invitees, cidText, &options);
  const std::string cid = str(cidText);
  aString id;
  int32_t state = 0;
  m_enabler->sendMessage(id, cidText, aString("text/plain"), aString("push-please"), state);
  ASSERT_EQ(RCS::ChatMessageQueued, state);
  m_registration.reset();
  stopA();

  // What B pushes once the peer has the message.
  SAL::SmartPtr<RCS::RcsLocation> location = RCS::RcsLocationShareImpl::createLocation();
  location->setPosition(1.5, 2.5);
  TiXmlDocument document;
  ASSERT_TRUE(RcsLocationPushXml::generate(document, *location, SIP::SipUri(b.c_str()), nullptr));
  aString xml;
  SAL::XmlPrinter::print(xml, document);
  SIP::CPIMMessage cpim;
  cpim.setHeader("From", "\"Bob\" <" + aString(b.c_str()) + ">");
  cpim.setHeader("To", "<sip:anonymous@anonymous.invalid>");
  cpim.setHeader("Content-Type", RcsLocationPushXml::kContentType);
  cpim.setBody(xml, true);
  aString pushed;
  cpim.toString(pushed);
  m_msrp.dir().write("cpims.log.push", str(pushed));

  // The next run: the stored message loads the chat; the facade then hands
  // over its services, and A registers.
  startA(false);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(chat(cid)) << m_log.all();
  SAL::SmartPtr<LocationShareOnly> services = SAL::adopt(new LocationShareOnly);
  SAL::SmartPtr<GroupLocations> locations = SAL::adopt(new GroupLocations);
  services->location->setListener(locations.get());
  m_enabler->setServices(services.get());
  m_identity->setRegistered(true);
  ASSERT_TRUE(m_registration.registerAt(m_kamailioPort, m_stack.get(), m_identity, "+15550001")) << m_kamailio.log();
  setRegistered(true);
  const std::string delayed = "RCS::MyGroupChat::activateDelayed(): (" + cid + ")";
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_log.appender->count(delayed) > 0; }, 20000)) << describe();
  advance(4000);
  ASSERT_TRUE(m_listener->wait("conn " + cid + " 2", 30000)) << m_listener->all() << describe();
  ASSERT_TRUE(waitOursConnected(cid)) << describe();
  advance(2500);
  std::string sent;
  ASSERT_TRUE(waitRecord(m_msrp, "push-please", &sent)) << m_msrp.describe() << m_log.all();
  ASSERT_TRUE(m_listener->wait("state " + cid + " " + str(id) + " 3", 30000)) << m_listener->all();
  // B's text message, which the peer sends before the location, arrives.
  ASSERT_TRUE(m_listener->wait("message " + cid + " ", 30000)) << m_listener->all() << m_msrp.describe();
  EXPECT_TRUE(testsupport::waitUntil([&] { return !locations->pushed().empty(); }, 10000)) << m_log.all();
  EXPECT_EQ(cid + " " + b + "; ", locations->pushed());

  // The focus's two documents are taken before A leaves: a NOTIFY still on
  // its way would find the subscription gone with the session.
  ASSERT_TRUE(waitSubscribesAnswered(1)) << describe();
  ASSERT_TRUE(waitNotifiesAnswered(2)) << describe();
  ASSERT_NO_FATAL_FAILURE(leaveChat(cidText));
  EXPECT_EQ(0, m_sipp.wait(30000)) << describe();
  m_enabler->setServices(nullptr);
  services->location->quit();
}

// A chat whose session ended with the service is loaded from the store
// when the user adds a participant; it rejoins the stored focus contact
// (whose INVITE and answer carry no resource list, so the chat knows no
// conference state yet) and the focus is asked with a REFER to invite the
// added participant.
TEST_F(GroupChatSippFocus, ParticipantAddedToAChatLoadedFromTheStoreIsReferredAfterTheRejoin) {
  const int focusPort = startNetwork(focusTakingRefers(), 100);
  ASSERT_GT(focusPort, 0);

  // The first run: the chat joins the focus, which becomes its contact.
  SAL::Array<SIP::Uri> invitees;
  invitees.add(bUri);
  invitees.add(cUri);
  SAL::Map<aString, aString> options;
  options.setAt(aString("ContributionId"), aString("Refer1"));
  aString cidText;
  m_enabler->createGroupChat(invitees, cidText, &options);
  const std::string cid = str(cidText);
  ASSERT_TRUE(m_listener->wait("conn " + cid + " 2", 30000)) << m_listener->all() << describe();
  ASSERT_TRUE(waitSubscribesAnswered(1)) << describe();
  m_registration.reset();
  stopA();
  const std::string select = "select contact from groupchat where contrib_id='" + cid + "'";
  ASSERT_EQ(1u, rows(select).size());
  ASSERT_NE(std::string::npos, rows(select)[0][0].find("sip:focus@127.0.0.1:" + std::to_string(focusPort)));

  // The next run: D added to the stored chat.
  startA(false);
  ASSERT_FALSE(HasFatalFailure());
  m_identity->setRegistered(true);
  ASSERT_TRUE(m_registration.registerAt(m_kamailioPort, m_stack.get(), m_identity, "+15550001")) << m_kamailio.log();
  setRegistered(true);
  ASSERT_FALSE(chat(cid));
  SAL::Array<SIP::Uri> added;
  added.add(SIP::SipUri("sip:+15550004@rcs.test"));
  m_enabler->addParticipants(cidText, added);
  ASSERT_TRUE(m_listener->wait("conn " + cid + " 2", 30000)) << m_listener->all() << describe();
  ASSERT_TRUE(testsupport::waitUntil([&] { return sentCount("REFER ") > 0; }, 20000)) << describe();
  std::string refer;
  for (const auto& packet : m_wire->packets())
    if (packet.outgoing && packet.text.rfind("REFER ", 0) == 0) refer = packet.text;
  EXPECT_EQ(0u, refer.find("REFER sip:focus@127.0.0.1:" + std::to_string(focusPort))) << refer;
  EXPECT_NE(std::string::npos, refer.find("sip:+15550004@rcs.test")) << refer;
  EXPECT_EQ(std::string::npos, refer.find("+15550002")) << refer;
  EXPECT_EQ(std::string::npos, refer.find("+15550003")) << refer;
  EXPECT_NE(std::string::npos, refer.find("Contribution-ID: " + cid)) << refer;
  ASSERT_TRUE(testsupport::waitUntil(
      [&] {
        for (const auto& packet : m_wire->packets())
          if (!packet.outgoing && packet.text.rfind("SIP/2.0 202", 0) == 0) return true;
        return false;
      },
      20000))
      << describe();

  ASSERT_TRUE(waitSubscribesAnswered(1)) << describe();
  ASSERT_NO_FATAL_FAILURE(leaveChat(cidText));
  EXPECT_TRUE(waitByeAnswered()) << describe();
}

// The registration is lost while a participant is composing: the chat's
// sessions end (the services facade ends every chat), and with them the
// composing indications they carried; the listener hears that nobody is
// composing any more.
TEST_F(GroupChatSippFocus, ChatsEndedWithTheRegistrationForgetWhoWasComposing) {
  const std::string a = "sip:+15550001@rcs.test", b = "sip:+15550002@rcs.test", c = "sip:+15550003@rcs.test";
  std::vector<std::string> documents = {
      conferenceInfo("full", {user(a, "connected", "", "", true), user(b, "connected"), user(c, "connected")}),
      conferenceInfo("deleted", {})};
  documents = numberedVersions(documents);
  ASSERT_GT(startNetwork(focusScenario(documents), 2), 0);
  SAL::Array<SIP::Uri> invitees;
  invitees.add(bUri);
  invitees.add(cUri);
  SAL::Map<aString, aString> options;
  options.setAt(aString("ContributionId"), aString("Comp01"));
  aString cidText;
  m_enabler->createGroupChat(invitees, cidText, &options);
  const std::string cid = str(cidText);
  ASSERT_TRUE(m_listener->wait("conn " + cid + " 2", 30000)) << m_listener->all() << describe();
  ASSERT_TRUE(waitOursConnected(cid)) << describe();
  ASSERT_TRUE(waitSubscribesAnswered(1)) << describe();

  // A first message: the peer answers with B's text.
  aString id;
  int32_t state = 0;
  m_enabler->sendMessage(id, cidText, aString("text/plain"), aString("hi"), state);
  ASSERT_TRUE(m_listener->wait("message " + cid + " ", 30000)) << m_listener->all() << m_msrp.describe();
  // Then B composes.
  SIP::CPIMMessage composing;
  composing.setHeader("From", "\"Bob\" <" + aString(b.c_str()) + ">");
  composing.setHeader("To", "<sip:anonymous@anonymous.invalid>");
  composing.setHeader("Content-Type", "application/im-iscomposing+xml");
  composing.setBody(aString("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<isComposing "
                            "xmlns=\"urn:ietf:params:xml:ns:im-iscomposing\"><state>active</state>"
                            "<contenttype>text/plain</contenttype></isComposing>"),
                    true);
  aString composingText;
  composing.toString(composingText);
  m_msrp.dir().write("cpims.log.push", str(composingText));
  m_enabler->sendMessage(id, cidText, aString("text/plain"), aString("push-please"), state);
  ASSERT_TRUE(m_listener->wait("composing " + cid + " 1", 30000)) << m_listener->all() << m_log.all();
  ASSERT_FALSE(m_listener->has("composing " + cid + " 0")) << m_listener->all();

  // The registration is lost: the facade ends every chat.
  m_enabler->endAllChats();
  EXPECT_EQ("composing " + cid + " 0", m_listener->with("composing " + cid).back()) << m_listener->all();
  EXPECT_EQ(1, m_listener->count("composing " + cid + " 0")) << m_listener->all();
  SAL::Array<SIP::Uri> composers;
  EXPECT_EQ(0, m_enabler->getComposers(cidText, composers));
  EXPECT_TRUE(testsupport::waitUntil([&] { return sentCount("BYE ") > 0; }, 20000)) << describe();
}

// The focus invites A again, from another contact, into the chat A is in (a
// new INVITE with the same Contribution-ID): A takes the new session and,
// once it stands, hangs up the old one, so messages come on one session
// only and the focus does not keep A in the conference through a session A
// no longer uses.
TEST_F(GroupChatSippFocus, SecondFocusInviteForAnActiveChatHangsUpTheFirstSession) {
  std::vector<std::string> network;
  ASSERT_NO_FATAL_FAILURE(registerAForFocusInvites(network));

  testsupport::ExternalProgram first;
  ASSERT_GT(testsupport::startSipp(first, focusInvitesA(true), network), 0) << first.describe();
  ASSERT_TRUE(m_listener->wait("conn Sp0001 2", 30000)) << m_listener->all() << first.describe() << m_kamailio.log();
  ASSERT_TRUE(waitSubscribesAnswered(1)) << first.describe();

  // The conference now on another node of the focus: another contact (one
  // matching the first session's would be refused as a duplicate).
  std::string again = focusInvitesA(true);
  const size_t contactAt = again.find("sip:conf1@");
  ASSERT_NE(std::string::npos, contactAt);
  again.replace(contactAt, 10, "sip:conf2@");
  ASSERT_GT(testsupport::startSipp(m_sipp, again, network), 0) << m_sipp.describe();
  ASSERT_TRUE(testsupport::waitUntil([&] { return answered(" INVITE") >= 2; }, 30000)) << describe();
  // The first session gets A's BYE and its sipp ends.
  EXPECT_EQ(0, first.wait(30000)) << first.describe() << testsupport::readFile(first.dir().file("errors.log"))
                                  << m_log.all();
  EXPECT_EQ(1, m_listener->count("new ")) << m_listener->all();
  EXPECT_FALSE(m_listener->has("conn Sp0001 0")) << m_listener->all();
  ASSERT_TRUE(waitSubscribesAnswered(1)) << describe();

  // Leaving ends the second one.
  ASSERT_NO_FATAL_FAILURE(leaveChat(aString("Sp0001"), 1));
  EXPECT_EQ(0, m_sipp.wait(30000)) << describe() << testsupport::readFile(m_sipp.dir().file("errors.log"));
  first.stop();
}

// The focus writes B's host in capitals in the full document and in lower
// case when B leaves: B is one participant that left, and the next document
// (about C) does not bring B back.
TEST_F(GroupChatSippFocus, ParticipantWrittenWithAnotherHostCaseLeavesOnce) {
  const std::string a = "sip:+15550001@rcs.test", c = "sip:+15550003@rcs.test";
  std::vector<std::string> documents = {
      conferenceInfo("full", {user(a, "connected", "", "", true), user("sip:+15550002@RCS.TEST", "connected"),
                              user(c, "pending")}),
      conferenceInfo("partial", {user("sip:+15550002@rcs.test", "disconnected", "departed")}),
      conferenceInfo("partial", {user(c, "connected")}),
      conferenceInfo("deleted", {})};
  documents = numberedVersions(documents);
  ASSERT_GT(startNetwork(focusScenario(documents), 2), 0);

  SAL::Array<SIP::Uri> invitees;
  invitees.add(bUri);
  invitees.add(cUri);
  aString cidText;
  m_enabler->createGroupChat(invitees, cidText, nullptr);
  const std::string cid = str(cidText);
  ASSERT_TRUE(m_listener->wait("conn " + cid + " 2", 30000)) << m_listener->all() << describe();
  ASSERT_TRUE(m_listener->wait("change " + cid + " " + c + " 0 0", 30000)) << m_listener->all() << describe();
  // The deleted conference makes A unsubscribe: both SUBSCRIBEs answered.
  ASSERT_TRUE(subscribesAnswered(2, 20000)) << describe();

  const std::vector<std::string> changesOfB = changesOf(cid, "+15550002");
  ASSERT_FALSE(changesOfB.empty()) << m_listener->all();
  EXPECT_EQ("1 0", changesOfB.back()) << m_listener->all();
  EXPECT_EQ(1, std::count(changesOfB.begin(), changesOfB.end(), "1 0")) << m_listener->all();

  ASSERT_NO_FATAL_FAILURE(leaveChat(aString(cid.c_str())));
  EXPECT_EQ(0, m_sipp.wait(30000)) << describe();
}

// NOTIFYs of one subscription may reach A in another order than the focus
// sent them (each on its own transaction, through a proxy): a document of a
// lower version than the one A holds is older news and is discarded (RFC
// 4575 section 4.4). Here C's leaving (version 3) comes before the older
// document that still shows C connected (version 2): C stays out.
TEST_F(GroupChatSippFocus, OlderConferenceDocumentArrivingLateIsDiscarded) {
  const std::string a = "sip:+15550001@rcs.test", b = "sip:+15550002@rcs.test", c = "sip:+15550003@rcs.test";
  std::vector<std::string> documents = numberedVersions(
      {conferenceInfo("full", {user(a, "connected", "", "", true), user(b, "connected"), user(c, "pending")}),
       conferenceInfo("partial", {user(c, "connected")}),
       conferenceInfo("partial", {user(c, "disconnected", "departed")}),
       conferenceInfo("deleted", {})});
  std::swap(documents[1], documents[2]);
  ASSERT_GT(startNetwork(focusScenario(documents), 2), 0);

  SAL::Array<SIP::Uri> invitees;
  invitees.add(bUri);
  invitees.add(cUri);
  aString cidText;
  m_enabler->createGroupChat(invitees, cidText, nullptr);
  const std::string cid = str(cidText);
  ASSERT_TRUE(m_listener->wait("change " + cid + " " + c + " 1 0", 30000)) << m_listener->all() << describe();
  // The deleted conference makes A unsubscribe: both SUBSCRIBEs answered,
  // so every document has been taken.
  ASSERT_TRUE(subscribesAnswered(2, 30000)) << describe();

  const std::vector<std::string> changesOfC = changesOf(cid, "+15550003");
  ASSERT_FALSE(changesOfC.empty()) << m_listener->all();
  EXPECT_EQ("1 0", changesOfC.back()) << m_listener->all();
  RCS::GroupChatInfo info;
  ASSERT_TRUE(m_enabler->getGroupChatInfo(cidText, info));
  ASSERT_EQ(1, info.participants.size()) << m_listener->all();
  EXPECT_EQ(b, addr(info.participants[0].uri));

  ASSERT_NO_FATAL_FAILURE(leaveChat(aString(cid.c_str())));
  EXPECT_EQ(0, m_sipp.wait(30000)) << describe();
}

// A partial document may change one part of a user and leave the rest as
// it was (RFC 4575 section 4.4): B's new display text, C's media. Neither
// says anything of their status, so both stay connected and nothing is
// reported of them beyond their joining.
TEST_F(GroupChatSippFocus, PartialUserUpdateKeepsWhatItDoesNotName) {
  const std::string a = "sip:+15550001@rcs.test", b = "sip:+15550002@rcs.test", c = "sip:+15550003@rcs.test";
  const std::vector<std::string> documents = numberedVersions(
      {conferenceInfo("full", {user(a, "connected", "", "", true), user(b, "connected"), user(c, "connected")}),
       conferenceInfo("partial", {"<user entity=\"" + b + "\" state=\"partial\"><display-text>Bobby</display-text></user>\n"}),
       conferenceInfo("partial", {"<user entity=\"" + c + "\" state=\"partial\"><endpoint entity=\"" + c +
                                      "\" state=\"partial\"><media id=\"1\"><type>message</type></media></endpoint>"
                                      "</user>\n"}),
       conferenceInfo("deleted", {})});
  ASSERT_GT(startNetwork(focusScenario(documents), 2), 0);

  SAL::Array<SIP::Uri> invitees;
  invitees.add(bUri);
  invitees.add(cUri);
  aString cidText;
  m_enabler->createGroupChat(invitees, cidText, nullptr);
  const std::string cid = str(cidText);
  ASSERT_TRUE(m_listener->wait("list " + cid, 30000)) << m_listener->all() << describe();
  // The deleted conference makes A unsubscribe: both SUBSCRIBEs answered,
  // so every document has been taken.
  ASSERT_TRUE(subscribesAnswered(2, 30000)) << describe();

  const std::vector<std::string> expected = {"change " + cid + " " + b + " 0 0", "change " + cid + " " + c + " 0 0"};
  EXPECT_EQ(expected, m_listener->with("change " + cid)) << m_listener->all();
  RCS::GroupChatInfo info;
  ASSERT_TRUE(m_enabler->getGroupChatInfo(cidText, info));
  ASSERT_EQ(2, info.participants.size()) << m_listener->all();
  for (int i = 0; i < info.participants.size(); ++i) {
    SCOPED_TRACE(addr(info.participants[i].uri));
    EXPECT_EQ(RCS::CHAT_CONNECTED, info.participants[i].state);
  }

  ASSERT_NO_FATAL_FAILURE(leaveChat(aString(cid.c_str())));
  EXPECT_EQ(0, m_sipp.wait(30000)) << describe();
}

}  // namespace
