// bench-links: sipua
// Calls per second over loopback UDP, each an offer of an audio and a video
// line, 180, 200 with the answer, ACK and BYE: the media dialog manager as
// UAS (its dialogs ringing and accepted at once by their owner) under a
// sipp UAC; and a sipp UAS answering with the same SDP under the same UAC
// for comparison. One run each; the counter "cps" is the rate. A 180 lost
// on a full loopback buffer is no failure (provisional answers are not
// reliable); the UAC's errors are printed when it fails.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>

#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/SIPStack.h"
#include "SIP/UA/MediaSessions/MediaDialogManagerImpl.h"
#include "tests/SIP/UA/MediaSessions/TestMediaSession.h"
#include "tests/support/ExternalProgram.h"

namespace {

using namespace SIP;
using testsupport::ExternalProgram;

constexpr int kBatch = 2000;
constexpr int kWindow = 50;

const char* const kUac = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="media calls">
  <send retrans="500"><![CDATA[
INVITE sip:alice@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: <sip:bob@example.com>;tag=[pid]c[call_number]
To: <sip:alice@example.com>
Call-ID: [call_id]
CSeq: 1 INVITE
Contact: <sip:bob@[local_ip]:[local_port]>
Max-Forwards: 70
Content-Type: application/sdp
Content-Length: [len]

v=0
o=bob 1 1 IN IP4 [local_ip]
s=-
c=IN IP4 [local_ip]
t=0 0
m=audio 6000 RTP/AVP 0
a=sendrecv
m=video 6002 RTP/AVP 99
a=rtpmap:99 H264/90000
a=sendrecv
]]></send>
  <recv response="100" optional="true"/>
  <recv response="180" optional="true"/>
  <recv response="200" rrs="true"/>
  <send><![CDATA[
ACK [next_url] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: <sip:bob@example.com>;tag=[pid]c[call_number]
[last_To:]
Call-ID: [call_id]
CSeq: 1 ACK
Max-Forwards: 70
Content-Length: 0

]]></send>
  <send retrans="500"><![CDATA[
BYE [next_url] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: <sip:bob@example.com>;tag=[pid]c[call_number]
[last_To:]
Call-ID: [call_id]
CSeq: 2 BYE
Max-Forwards: 70
Content-Length: 0

]]></send>
  <recv response="200"/>
</scenario>
)";

const char* const kUas = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="media uas">
  <recv request="INVITE"/>
  <send><![CDATA[
SIP/2.0 180 Ringing
[last_Via:]
[last_From:]
[last_To:];tag=[pid]u[call_number]
[last_Call-ID:]
[last_CSeq:]
Contact: <sip:alice@[local_ip]:[local_port]>
Content-Length: 0

]]></send>
  <send><![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:];tag=[pid]u[call_number]
[last_Call-ID:]
[last_CSeq:]
Contact: <sip:alice@[local_ip]:[local_port]>
Content-Type: application/sdp
Content-Length: [len]

v=0
o=- 1 1 IN IP4 [local_ip]
s=-
c=IN IP4 [local_ip]
t=0 0
m=audio 40000 RTP/AVP 0
a=sendrecv
m=video 40002 RTP/AVP 99
a=rtpmap:99 H264/90000
a=sendrecv
]]></send>
  <recv request="ACK"/>
  <recv request="BYE"/>
  <send><![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:]
[last_Call-ID:]
[last_CSeq:]
Content-Length: 0

]]></send>
</scenario>
)";

bool runSippUac(const std::string& target, int calls) {
  ExternalProgram uac;
  const std::string file = uac.dir().file("uac.xml");
  std::ofstream(file) << kUac;
  if (!uac.start({"sipp", target, "-sf", file, "-i", "127.0.0.1", "-p",
                  std::to_string(testsupport::freePort(testsupport::PORT_UDP)), "-m", std::to_string(calls), "-r",
                  "100000", "-l", std::to_string(kWindow), "-nostdin", "-timeout", "120", "-trace_err", "-error_file", uac.dir().file("errors.log")}))
    return false;
  if (uac.wait(180000) == 0) return true;
  std::ifstream errors(uac.dir().file("errors.log"));
  std::string line;
  for (int i = 0; i < 40 && std::getline(errors, line); ++i) fprintf(stderr, "%s\n", line.c_str());
  return false;
}

// No call limit: the UAS stays (answering the UAC's retransmissions) until
// it is stopped after the UAC is done.
int startSippUas(ExternalProgram& sipp) {
  const std::string file = sipp.dir().file("uas.xml");
  std::ofstream(file) << kUas;
  return sipp.startWithPort(
      [&](int port) {
        return std::vector<std::string>{"sipp", "-sf", file, "-i", "127.0.0.1", "-p", std::to_string(port), "-nostdin"};
      },
      [](int port) { return testsupport::udpPortTaken(port); }, testsupport::PORT_UDP);
}

// The owner of every incoming call: rings and accepts at once. Called on
// the socket-queue thread.
class Answering : public MediaDialogHandler {
 public:
  bool onDialogStart(MediaDialog* dialog, MessagePtr& request) override {
    (void)request;
    dialog->sendEarlyProgressMessage();
    dialog->acceptPendingChange();
    return true;
  }
};

void ManagerAsUas(benchmark::State& state) {
  double seconds = 0;
  int64_t total = 0;
  for (auto _ : state) {
    SAL::ConfigurationStore::setInt("SIP.Transport.LogMessages", 0);
    SAL::ConfigurationStore::setInt("Client.VerifyTransportEndpoint", 0);
    SAL::SmartPtr<SIPStack> stack = SIPStackImpl::create(nullptr);
    stack->initializeTransport(0, 5, 0, 0);
    stack->forceLocalAddress(SAL::Host("127.0.0.1", stack->getLocalPort()));
    stack->setProxy(SipUri("sip:127.0.0.1:5060"));
    SAL::SmartPtr<SIPStackIdentity> identity = stack->createIdentity(SipUri("sip:alice@example.com"));
    identity->setRegistered(true);
    SAL::SmartPtr<MediaDialogManagerImpl> manager;
    MediaDialogManagerImpl::create(manager, stack.get(), nullptr, identity.get());
    SAL::SmartPtr<mediatest::TestMaker> maker;
    maker.attach(new mediatest::TestMaker);
    manager->setMediaSessionMaker("audio", maker.get());
    manager->setMediaSessionMaker("video", maker.get());
    SAL::SmartPtr<Answering> handler;
    handler.attach(new Answering);
    manager->addHandler(handler.get(), false);
    const auto start = std::chrono::steady_clock::now();
    if (!runSippUac("127.0.0.1:" + std::to_string(stack->getLocalPort()), kBatch)) state.SkipWithError("sipp failed");
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    total += kBatch;
    manager->quit();
    stack->quit();
  }
  state.counters["cps"] = double(total) / seconds;
}

void SippAsUas(benchmark::State& state) {
  double seconds = 0;
  int64_t total = 0;
  for (auto _ : state) {
    // The reference only: on a busy machine sipp against sipp now and then
    // loses a few calls (their retransmissions unanswered), so a failed
    // batch is run again, up to three times.
    bool done = false;
    for (int attempt = 0; attempt < 3 && !done; ++attempt) {
      ExternalProgram uas;
      const int port = startSippUas(uas);
      if (!port) {
        state.SkipWithError("sipp did not start");
        return;
      }
      const auto start = std::chrono::steady_clock::now();
      done = runSippUac("127.0.0.1:" + std::to_string(port), kBatch);
      if (done) seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    if (!done) state.SkipWithError("sipp failed");
    total += kBatch;
  }
  state.counters["cps"] = double(total) / seconds;
}

BENCHMARK(ManagerAsUas)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SippAsUas)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
