// The stack over real UDP sockets against sipp on loopback: a UAS that
// answers, a silent UAS (the retransmission schedule as sipp sees it), and
// scripted requests that nobody in the stack claims.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <regex>

#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/SIPStack.h"
#include "tests/support/ExternalProgram.h"
#include "tests/support/Sipp.h"
#include "tests/SIP/Stack/SippStackFixture.h"

namespace {

using namespace SIP;
using testsupport::ExternalProgram;

using testsupport::readFile;
using testsupport::startSipp;
using testsupport::udpPortTaken;

using Listener = stacktest::CountingListener;

// Serves both directions. Where sipp is the server, a test calls startSipp first and then
// startStack with the port it got. Where sipp is the client, runUac does the whole run, and the
// scenario's own recv steps are the checks: an answer with another code, or none at all, makes
// sipp end with an error.
class SippUdp : public stacktest::SippStackTest {
 protected:
  // Starts the stack for a sipp UAC on a free port, then (after `ready`, with
  // the stack up) runs the UAC on the scenario once and expects it to end
  // well. `once`: sipp sends each request once, as written (its own
  // retransmissions would hide a missing answer, and it would take a repeated
  // answer of ours for the retransmission of the first).
  void runUac(const char* scenario, bool once, const std::function<void()>& ready = nullptr) {
    // Each side needs the other's port. sipp's port is picked first because the stack takes it as
    // its proxy, and the stack's port is known only once it is up, in time for sipp's command
    // line.
    const int sippPort = testsupport::freePort(testsupport::PORT_UDP);
    ASSERT_NE(sippPort, 0);
    startStack(sippPort);
    // Runs before sipp exists, so a handler registered here is in place for the very first
    // request.
    if (ready) ready();
    ExternalProgram sipp;
    const std::string file = sipp.dir().file("scenario.xml");
    // The temporary stream is closed at the end of this statement, so the scenario is completely
    // on disk before sipp opens it.
    std::ofstream(file) << scenario;
    // The -i and -p options make sipp send from the very address and port the stack has as its
    // proxy. With -m 1 it ends after one call, so its exit code speaks for a single pass through
    // the scenario.
    std::vector<std::string> args = {"sipp", "127.0.0.1:" + std::to_string(m_stack->getLocalPort()), "-sf", file, "-i",
                                     "127.0.0.1", "-p", std::to_string(sippPort), "-m", "1"};
    if (once) args.push_back("-nr");
    // A scenario stuck on a missing answer ends after 10 seconds, and -timeout_error turns that
    // into a failing exit code. This comes before the wait below gives up, so the error log can be
    // shown.
    for (const char* arg : {"-nostdin", "-timeout", "10", "-timeout_error", "-trace_err", "-error_file"})
      args.push_back(arg);
    args.push_back(sipp.dir().file("errors.log"));
    // A fatal assertion leaves only this function, which is why the callers wrap runUac in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_TRUE(sipp.start(args));
    EXPECT_EQ(sipp.wait(15000), 0) << sipp.describe() << readFile(sipp.dir().file("errors.log"));
  }
};

// Copies Via, From, Call-ID and CSeq from the request, which lets the stack match the 200 to its
// transaction, and adds the To tag that the answering side has to supply.
const char* const kMessageUas = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="message uas">
  <recv request="MESSAGE"/>
  <send><![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:];tag=[pid]uas[call_number]
[last_Call-ID:]
[last_CSeq:]
Content-Length: 0

]]></send>
</scenario>
)";

// Sends one MESSAGE through the transaction manager and expects its 200 to reach the listener
// exactly once.
TEST_F(SippUdp, MessageAnsweredByUas) {
  ExternalProgram sipp;
  const int port = startSipp(sipp, kMessageUas);
  ASSERT_NE(port, 0) << sipp.describe();
  startStack(port);
  SAL::SmartPtr<Listener> listener;
  listener.attach(new Listener);
  MessagePtr message = m_stack->createRequest(m_identity, Method::MESSAGE, 1, SipUri("sip:bob@example.com"), nullptr,
                                              nullptr, nullptr);
  message->setHeader("Content-Type", "text/plain");
  // The qualified name selects the setBody of SimpleMessage, whatever the message's own class
  // declares under that name. The 5 is the length of "hello".
  message->SimpleMessage::setBody("hello", 5, true);
  // Starts at a value other than 0, so the check below shows that send really wrote a result.
  int error = -1;
  ASSERT_TRUE(m_stack->getTransactionManager()->send(message, listener.get(), &error));
  EXPECT_EQ(error, 0);
  // The listener stores the status before it raises the response count, so once the count is above
  // 0 the status read below belongs to an answer that arrived.
  ASSERT_TRUE(testsupport::waitUntil([&] { return listener->responses.load() > 0; }, 10000)) << sipp.describe();
  EXPECT_EQ(listener->status.load(), 200);
  EXPECT_EQ(listener->responses.load(), 1);
  EXPECT_EQ(sipp.wait(10000), 0) << sipp.describe();
}

// The pause of 8 seconds is longer than the 6.4 seconds the stack keeps trying, so sipp is still
// there to receive every retransmission up to the time-out.
const char* const kSilentUas = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="silent uas">
  <recv request="INVITE"/>
  <pause milliseconds="8000"/>
</scenario>
)";

// With T1 at 100 ms and T2 at 800 ms the gaps double from 0.1 s and stay at 0.8 s. The sends are
// due at 0, 0.1, 0.3, 0.7, 1.5, 2.3, 3.1, 3.9, 4.7, 5.5 and 6.3 s, eleven in all. The next would
// be due at 7.1 s, after the time-out at 64 times T1, which is 6.4 s.
TEST_F(SippUdp, SilentUasSeesTheScaledInviteSchedule) {
  // Set after SetUp has cleared the store and before the stack is started.
  SAL::ConfigurationStore::setInt("SIP.Transport.T1", 100);
  SAL::ConfigurationStore::setInt("SIP.Transport.T2", 800);
  ExternalProgram sipp;
  const int port = startSipp(sipp, kSilentUas);
  ASSERT_NE(port, 0) << sipp.describe();
  startStack(port);
  SAL::SmartPtr<Listener> listener;
  listener.attach(new Listener);
  MessagePtr invite = m_stack->createRequest(m_identity, Method::INVITE, 1, SipUri("sip:bob@example.com"), nullptr,
                                             nullptr, nullptr);
  ASSERT_TRUE(m_stack->getTransactionManager()->send(invite, listener.get(), nullptr));
  ASSERT_TRUE(testsupport::waitUntil([&] { return listener->timeouts.load() > 0; }, 10000));
  EXPECT_EQ(listener->timeouts.load(), 1);
  // sipp is still in its pause at this point, so it is stopped instead of waited for, and its exit
  // code is not checked. The log is read only afterwards.
  sipp.stop();
  // sipp's short message log stamps every datagram it receives, also the
  // retransmissions it absorbs: "date<TAB>time<TAB>epoch<TAB>R<TAB>call-id<TAB>CSeq:1 INVITE<TAB>...".
  const std::string log = readFile(sipp.dir().file("short.log"));
  // Skips the date and time fields and captures the epoch stamp. The R keeps received datagrams
  // only, and excluding both tab and newline from the fields keeps a match from running into the
  // next line.
  std::regex line(R"([^\t\n]*\t[^\t\n]*\t([0-9.]+)\tR\t[^\t\n]*\tCSeq:1 INVITE)");
  std::vector<double> times;
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) times.push_back(std::stod((*it)[1]));
  // Each retransmission is armed when the previous one fires, so lateness of
  // a loaded timer thread adds up, and the last send may fall behind the
  // time-out of a late run. sipp stamps a datagram when it gets round to
  // reading it, so one late stamp shortens the next interval as much as it
  // lengthens its own. At most one hiccup (a long interval and the short one
  // after it) may stray from the schedule: one that does not double, or is
  // capped elsewhere than T2, strays on most intervals or sends a count of
  // datagrams other than 10 or 11.
  ASSERT_GE(times.size(), 10u) << log.substr(0, 4000);
  // The upper limit also protects the loop below: eleven stamps give ten intervals, exactly the
  // entries in the table. The lower limit ensures that the first and last stamps exist.
  ASSERT_LE(times.size(), 11u) << log.substr(0, 4000);
  const double intervals[] = {0.1, 0.2, 0.4, 0.8, 0.8, 0.8, 0.8, 0.8, 0.8, 0.8};
  int strays = 0;
  for (size_t i = 1; i < times.size(); ++i) {
    const double interval = times[i] - times[i - 1];
    // The window is wider upwards, as lateness is the usual disturbance. An expected 0.4 s passes
    // from 0.32 to 0.55 s, and an expected 0.1 s from 0.02 to 0.25 s.
    if (interval < intervals[i - 1] - 0.08 || interval > intervals[i - 1] + 0.15) ++strays;
  }
  EXPECT_LE(strays, 2) << log.substr(0, 4000);
  // Measured from the first send. The last regular one is due at 6.3 s, so a datagram at 7.1 s
  // would be caught here even if the number of datagrams were right.
  EXPECT_LE(times.back() - times[0], 6.4 + 0.15);  // nothing after the time-out
}

// With nobody to take them, BYE gets 481 and OPTIONS gets 405 with an Allow header that must name
// INVITE. The MESSAGE has a branch without the z9hG4bK cookie of RFC 3261 and gets 481, while one
// with the cookie gets 405 in a later scenario. The ACK must stay unanswered: the closing OPTIONS
// follows it at once, so an answer to the ACK would reach sipp where it expects the 405. The
// Reference element keeps sipp from rejecting a variable that is assigned but not used.
const char* const kUnclaimed = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="unclaimed">
  <send><![CDATA[
BYE sip:alice@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: <sip:bob@example.com>;tag=[pid]b[call_number]
To: <sip:alice@example.com>
Call-ID: [call_id]
CSeq: 1 BYE
Max-Forwards: 70
Content-Length: 0

]]></send>
  <recv response="481"/>
  <send><![CDATA[
OPTIONS sip:alice@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: <sip:bob@example.com>;tag=[pid]o[call_number]
To: <sip:alice@example.com>
Call-ID: [call_id]
CSeq: 1 OPTIONS
Max-Forwards: 70
Content-Length: 0

]]></send>
  <recv response="405">
    <action>
      <ereg regexp="INVITE" search_in="hdr" header="Allow:" check_it="true" assign_to="allow"/>
    </action>
  </recv>
  <Reference variables="allow"/>
  <send><![CDATA[
MESSAGE sip:alice@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=nocookie[pid]x[call_number]
From: <sip:bob@example.com>;tag=[pid]m[call_number]
To: <sip:alice@example.com>
Call-ID: [call_id]
CSeq: 1 MESSAGE
Max-Forwards: 70
Content-Length: 0

]]></send>
  <recv response="481"/>
  <send><![CDATA[
ACK sip:alice@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: <sip:bob@example.com>;tag=[pid]a[call_number]
To: <sip:alice@example.com>;tag=x
Call-ID: [call_id]
CSeq: 1 ACK
Max-Forwards: 70
Content-Length: 0

]]></send>
  <send><![CDATA[
OPTIONS sip:alice@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: <sip:bob@example.com>;tag=[pid]p[call_number]
To: <sip:alice@example.com>
Call-ID: [call_id]
CSeq: 2 OPTIONS
Max-Forwards: 70
Content-Length: 0

]]></send>
  <recv response="405"/>
</scenario>
)";

// No handler is registered, so the answers are the stack's own. sipp may retransmit here, because
// the scenario does not test repeated requests.
TEST_F(SippUdp, UnclaimedRequestsAreAnsweredByMethod) {
  ASSERT_NO_FATAL_FAILURE(runUac(kUnclaimed, false));
}

// Uses a plain socket and not sipp, because the expected result is silence. The BYE is of the kind
// that gets 481 when it comes from the proxy's address, so the sender's address is what makes the
// difference.
TEST_F(SippUdp, RequestFromAnUnlistedAddressIsDropped) {
  startStack(5060);
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  // Another loopback address, different from the proxy's. The port stays 0 from the initializer,
  // so the system picks a free one at bind.
  from.sin_addr.s_addr = inet_addr("127.0.0.2");
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  socklen_t length = sizeof from;
  // Reads back the port the system chose, because the Via below has to name it.
  getsockname(fd, reinterpret_cast<sockaddr*>(&from), &length);
  // The Via carries the socket's true address and port, so an answer sent to where the Via points
  // would arrive here. Silence then means that none was sent, not that it went elsewhere.
  const std::string bye = "BYE sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.2:" +
                          std::to_string(ntohs(from.sin_port)) +
                          ";branch=z9hG4bK-stranger\r\nFrom: <sip:bob@example.com>;tag=1\r\nTo: <sip:alice@example.com>\r\n"
                          "Call-ID: stranger\r\nCSeq: 1 BYE\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(m_stack->getLocalPort());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_GT(sendto(fd, bye.data(), bye.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  // Without a receive time-out, recv would block for good in the very case the test hopes for.
  // With it, recv returns -1 after one second of silence.
  timeval wait{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char buffer[2048];
  EXPECT_LT(recv(fd, buffer, sizeof buffer, 0), 0);  // no answer within a second
  close(fd);
}

// The INVITE goes twice with one branch, the second time after our final
// answer came (the first answer was lost, as far as the peer knows): the
// same answer must come again, and the INVITE must reach the user once.
const char* const kRetransmittedInvite = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="retransmitted invite">
  <send><![CDATA[
INVITE sip:alice@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=z9hG4bK[pid]i[call_number]
From: <sip:bob@example.com>;tag=[pid]i[call_number]
To: <sip:alice@example.com>
Call-ID: [call_id]
CSeq: 2 INVITE
Contact: <sip:bob@[local_ip]:[local_port]>
Max-Forwards: 70
Content-Length: 0

]]></send>
  <recv response="486"/>
  <send><![CDATA[
INVITE sip:alice@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=z9hG4bK[pid]i[call_number]
From: <sip:bob@example.com>;tag=[pid]i[call_number]
To: <sip:alice@example.com>
Call-ID: [call_id]
CSeq: 2 INVITE
Contact: <sip:bob@[local_ip]:[local_port]>
Max-Forwards: 70
Content-Length: 0

]]></send>
  <recv response="486"/>
  <send><![CDATA[
ACK sip:alice@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=z9hG4bK[pid]i[call_number]
From: <sip:bob@example.com>;tag=[pid]i[call_number]
[last_To:]
Call-ID: [call_id]
CSeq: 2 ACK
Max-Forwards: 70
Content-Length: 0

]]></send>
</scenario>
)";

// Both INVITEs carry the same branch, so they belong to one server transaction. The second 486
// that the scenario waits for must therefore come from the transaction: the handler answers each
// INVITE it is given, so a count of 2 would reveal that the retransmission had been passed up to
// it. The closing ACK takes its To, with the tag, from the last answer.
TEST_F(SippUdp, RetransmittedInviteGetsOurFailureAnswerAgain) {
  // Answers INVITE with 486 through its server transaction; takes nothing else.
  class Busy : public TransactionHandler {
   public:
    explicit Busy(SIPStack* stack) : m_stack(stack) {}
    bool onTransactionStart(MessagePtr& request, SAL::SmartPtr<Transaction>& transaction) override {
      (void)transaction;
      // Returning false leaves the request unclaimed.
      if (request->getMethod().getCode() != Method::INVITE) return false;
      ++invites;
      MessagePtr busy = m_stack->createResponse(request, 486, "busy1");
      // The result of send is the handler's own result, so the INVITE counts as taken only if the
      // answer could be sent.
      return m_stack->getTransactionManager()->send(busy, nullptr, nullptr);
    }
    // Atomic because the stack calls the handler on a thread of its own, while the test reads the
    // count.
    std::atomic<int> invites{0};
    // A plain pointer without ownership: the stack has to outlive every call made to the handler.
    SIPStack* m_stack;
  };
  // Declared outside the lambda so that the handler outlives runUac and its count can still be
  // read. It is created only inside, because it needs the stack that runUac starts.
  SAL::SmartPtr<Busy> handler;
  ASSERT_NO_FATAL_FAILURE(runUac(kRetransmittedInvite, true, [&] {
    handler.attach(new Busy(m_stack.get()));
    m_stack->getTransactionManager()->addTransactionHandler(handler.get(), true);
  }));
  EXPECT_EQ(handler->invites.load(), 1);
  // The stack lives on until TearDown while the handler belongs to this test, so it is taken out
  // of the manager before it goes out of scope.
  m_stack->getTransactionManager()->removeTransactionHandler(handler.get());
}

// Requests nobody takes, each sent twice with one branch: the stack's own
// answer must come again for the retransmission.
const char* const kRetransmittedUnclaimed = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="retransmitted unclaimed">
  <send><![CDATA[
OPTIONS sip:alice@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=z9hG4bK[pid]o[call_number]
From: <sip:bob@example.com>;tag=[pid]o[call_number]
To: <sip:alice@example.com>
Call-ID: [call_id]
CSeq: 1 OPTIONS
Max-Forwards: 70
Content-Length: 0

]]></send>
  <recv response="405"/>
  <send><![CDATA[
OPTIONS sip:alice@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=z9hG4bK[pid]o[call_number]
From: <sip:bob@example.com>;tag=[pid]o[call_number]
To: <sip:alice@example.com>
Call-ID: [call_id]
CSeq: 1 OPTIONS
Max-Forwards: 70
Content-Length: 0

]]></send>
  <recv response="405"/>
  <send><![CDATA[
BYE sip:alice@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=z9hG4bK[pid]b[call_number]
From: <sip:bob@example.com>;tag=[pid]o[call_number]
To: <sip:alice@example.com>
Call-ID: [call_id]
CSeq: 2 BYE
Max-Forwards: 70
Content-Length: 0

]]></send>
  <recv response="481"/>
  <send><![CDATA[
BYE sip:alice@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=z9hG4bK[pid]b[call_number]
From: <sip:bob@example.com>;tag=[pid]o[call_number]
To: <sip:alice@example.com>
Call-ID: [call_id]
CSeq: 2 BYE
Max-Forwards: 70
Content-Length: 0

]]></send>
  <recv response="481"/>
</scenario>
)";

// Covers both of the stack's own answers, 405 for OPTIONS and 481 for BYE, each under a branch of
// its own. With sipp's retransmissions off, the second request of a pair is sent only after the
// first answer has arrived, so it must be met by a transaction that is already answered.
TEST_F(SippUdp, RetransmittedUnclaimedRequestsGetTheSameAnswerAgain) {
  ASSERT_NO_FATAL_FAILURE(runUac(kRetransmittedUnclaimed, true));
}

// A CANCEL that matches a request the stack answered itself, an INVITE or
// not: the request's answer stands, the CANCEL gets its own 200.
const char* const kCancelAfterOurAnswer = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="cancel after our answer">
  <send><![CDATA[
MESSAGE sip:alice@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=z9hG4bK[pid]m[call_number]
From: <sip:bob@example.com>;tag=[pid]c[call_number]
To: <sip:alice@example.com>
Call-ID: [call_id]
CSeq: 1 MESSAGE
Max-Forwards: 70
Content-Length: 0

]]></send>
  <recv response="405"/>
  <send><![CDATA[
CANCEL sip:alice@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=z9hG4bK[pid]m[call_number]
From: <sip:bob@example.com>;tag=[pid]c[call_number]
To: <sip:alice@example.com>
Call-ID: [call_id]
CSeq: 1 CANCEL
Max-Forwards: 70
Content-Length: 0

]]></send>
  <recv response="200">
    <action>
      <ereg regexp="CANCEL" search_in="hdr" header="CSeq:" check_it="true" assign_to="mcseq"/>
    </action>
  </recv>
  <Reference variables="mcseq"/>
  <send><![CDATA[
INVITE sip:alice@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=z9hG4bK[pid]i[call_number]
From: <sip:bob@example.com>;tag=[pid]c[call_number]
To: <sip:alice@example.com>
Contact: <sip:bob@[local_ip]:[local_port]>
Call-ID: [call_id]
CSeq: 2 INVITE
Max-Forwards: 70
Content-Length: 0

]]></send>
  <recv response="405"/>
  <send><![CDATA[
CANCEL sip:alice@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=z9hG4bK[pid]i[call_number]
From: <sip:bob@example.com>;tag=[pid]c[call_number]
To: <sip:alice@example.com>
Call-ID: [call_id]
CSeq: 2 CANCEL
Max-Forwards: 70
Content-Length: 0

]]></send>
  <recv response="200">
    <action>
      <ereg regexp="CANCEL" search_in="hdr" header="CSeq:" check_it="true" assign_to="icseq"/>
    </action>
  </recv>
  <Reference variables="icseq"/>
  <send><![CDATA[
ACK sip:alice@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=z9hG4bK[pid]i[call_number]
From: <sip:bob@example.com>;tag=[pid]c[call_number]
[last_To:]
Call-ID: [call_id]
CSeq: 2 ACK
Max-Forwards: 70
Content-Length: 0

]]></send>
</scenario>
)";

// Each CANCEL repeats the branch and CSeq number of the request it aims at, and only the method
// differs. The scenario therefore looks for CANCEL in the CSeq of each 200, which proves that the
// 200 answers the CANCEL and not the MESSAGE or INVITE before it. The last ACK belongs to the 405
// of the INVITE and uses that INVITE's branch, as RFC 3261 requires for a failure answer.
TEST_F(SippUdp, CancelOfARequestWeAnsweredGetsItsOwnOk) {
  ASSERT_NO_FATAL_FAILURE(runUac(kCancelAfterOurAnswer, true));
}

// An extension method the stack does not know (RFC 3261 8.2.1): answered
// 501, for a retransmission too, never 405 nor silence; a known method
// nobody here takes still gets 405.
const char* const kUnknownMethods = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="unknown methods">
  <send><![CDATA[
FOO sip:alice@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=z9hG4bK[pid]f[call_number]
From: <sip:bob@example.com>;tag=[pid]f[call_number]
To: <sip:alice@example.com>
Call-ID: [call_id]
CSeq: 1 FOO
Max-Forwards: 70
Content-Length: 0

]]></send>
  <recv response="501">
    <action>
      <ereg regexp="1 FOO" search_in="hdr" header="CSeq:" check_it="true" assign_to="fcseq"/>
    </action>
  </recv>
  <Reference variables="fcseq"/>
  <send><![CDATA[
FOO sip:alice@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=z9hG4bK[pid]f[call_number]
From: <sip:bob@example.com>;tag=[pid]f[call_number]
To: <sip:alice@example.com>
Call-ID: [call_id]
CSeq: 1 FOO
Max-Forwards: 70
Content-Length: 0

]]></send>
  <recv response="501"/>
  <send><![CDATA[
Publish2 sip:alice@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=z9hG4bK[pid]q[call_number]
From: <sip:bob@example.com>;tag=[pid]q[call_number]
To: <sip:alice@example.com>;tag=in-a-dialog
Call-ID: [call_id]
CSeq: 2 Publish2
Max-Forwards: 70
Content-Length: 0

]]></send>
  <recv response="501"/>
  <send><![CDATA[
PUBLISH sip:alice@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=z9hG4bK[pid]p[call_number]
From: <sip:bob@example.com>;tag=[pid]p[call_number]
To: <sip:alice@example.com>
Call-ID: [call_id]
CSeq: 3 PUBLISH
Max-Forwards: 70
Event: presence
Content-Length: 0

]]></send>
  <recv response="405"/>
</scenario>
)";

// FOO is sent twice with one branch and must get 501 both times. Publish2 carries a To tag, as if
// inside a dialog, and must still get 501 and not the 481 that a known method such as NOTIFY gets
// there. It also resembles PUBLISH, which gets 405 at the end, so a method match that ignored case
// or looked only at the beginning of the name would fail here.
TEST_F(SippUdp, UnknownMethodsAreAnswered501) {
  ASSERT_NO_FATAL_FAILURE(runUac(kUnknownMethods, true));
}

// The stack's own failure answers tag the To of a request that came without
// one (RFC 3261 8.2.6.2), and keep the tag of one that came with it.
const char* const kOwnAnswerTags = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="own answer tags">
  <send><![CDATA[
BYE sip:alice@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=z9hG4bK[pid]b[call_number]
From: <sip:bob@example.com>;tag=[pid]b[call_number]
To: <sip:alice@example.com>
Call-ID: [call_id]
CSeq: 1 BYE
Max-Forwards: 70
Content-Length: 0

]]></send>
  <recv response="481">
    <action>
      <ereg regexp="sip:alice@example.com>;tag=[^; ]+" search_in="hdr" header="To:" check_it="true" assign_to="t1"/>
    </action>
  </recv>
  <send><![CDATA[
OPTIONS sip:alice@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=z9hG4bK[pid]o[call_number]
From: <sip:bob@example.com>;tag=[pid]o[call_number]
To: <sip:alice@example.com>
Call-ID: [call_id]
CSeq: 2 OPTIONS
Max-Forwards: 70
Content-Length: 0

]]></send>
  <recv response="405">
    <action>
      <ereg regexp=";tag=[^; ]+" search_in="hdr" header="To:" check_it="true" assign_to="t2"/>
    </action>
  </recv>
  <send><![CDATA[
MESSAGE sip:alice@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=nocookie[pid]x[call_number]
From: <sip:bob@example.com>;tag=[pid]m[call_number]
To: <sip:alice@example.com>
Call-ID: [call_id]
CSeq: 3 MESSAGE
Max-Forwards: 70
Content-Length: 0

]]></send>
  <recv response="481">
    <action>
      <ereg regexp=";tag=[^; ]+" search_in="hdr" header="To:" check_it="true" assign_to="t3"/>
    </action>
  </recv>
  <send><![CDATA[
FOO sip:alice@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=z9hG4bK[pid]f[call_number]
From: <sip:bob@example.com>;tag=[pid]f[call_number]
To: <sip:alice@example.com>
Call-ID: [call_id]
CSeq: 4 FOO
Max-Forwards: 70
Content-Length: 0

]]></send>
  <recv response="501">
    <action>
      <ereg regexp=";tag=[^; ]+" search_in="hdr" header="To:" check_it="true" assign_to="t4"/>
    </action>
  </recv>
  <send><![CDATA[
NOTIFY sip:alice@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=z9hG4bK[pid]n[call_number]
From: <sip:bob@example.com>;tag=[pid]n[call_number]
To: <sip:alice@example.com>;tag=in-a-dialog
Call-ID: [call_id]
CSeq: 5 NOTIFY
Max-Forwards: 70
Event: presence
Content-Length: 0

]]></send>
  <recv response="481">
    <action>
      <ereg regexp="sip:alice@example.com>;tag=in-a-dialog" search_in="hdr" header="To:" check_it="true" assign_to="t5"/>
    </action>
  </recv>
  <Reference variables="t1,t2,t3,t4,t5"/>
</scenario>
)";

// Goes through the different ways to a failure answer: 481 for BYE, 405 for OPTIONS, 481 for a
// MESSAGE without the branch cookie, and 501 for FOO. All four come without a To tag, and the
// patterns demand a non-empty one in the answer. The NOTIFY brings the tag in-a-dialog, which must
// come back directly after the address, so a fresh tag in its place would fail the check.
TEST_F(SippUdp, OwnFailureAnswersTagTheTo) {
  ASSERT_NO_FATAL_FAILURE(runUac(kOwnAnswerTags, true));
}

}  // namespace
