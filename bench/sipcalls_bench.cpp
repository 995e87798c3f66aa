// bench-links: sipstack
// Calls per second over loopback UDP (INVITE, 200, ACK, BYE, 200): the stack
// as UAS, its dialog layer accepting every INVITE, under a sipp UAC; and a
// sipp UAS under the same UAC for comparison. Each run is a batch of calls
// with a bounded number open at once. SideBySide interleaves rounds of the
// stack with the client's default settings, the stack with message logging
// and the source check off, and sipp, and prints the medians of the call
// rate and of the UAS's CPU time per call (this process's CPU time; the sipp
// UAS's from /proc), with ratios taken round by round against sipp, the sipp
// UAC's CPU time per call, and for the stack the heap its ended calls still
// hold per call (transactions and dialogs waiting on their timers).
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <malloc.h>

#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/SIPStack.h"
#include "bench/SippSideBySide.h"
#include "tests/support/ExternalProgram.h"

namespace {

using namespace SIP;
using testsupport::ExternalProgram;

constexpr int kBatch = 2000;
constexpr int kWindow = 50;

const char* const kUac = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="calls">
  <send retrans="500"><![CDATA[
INVITE sip:alice@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: <sip:bob@example.com>;tag=[pid]c[call_number]
To: <sip:alice@example.com>
Call-ID: [call_id]
CSeq: 1 INVITE
Contact: <sip:bob@[local_ip]:[local_port]>
Max-Forwards: 70
Content-Length: 0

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
<scenario name="uas">
  <recv request="INVITE"/>
  <send><![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:];tag=[pid]u[call_number]
[last_Call-ID:]
[last_CSeq:]
Contact: <sip:alice@[local_ip]:[local_port]>
Content-Length: 0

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
                  "100000", "-l", std::to_string(kWindow), "-nostdin", "-timeout", "120"}))
    return false;
  return uac.wait(180000) == 0;
}

// A sipp UAS that answers until it is stopped (so that its CPU time can be
// read after the UAC ended).
int startSippUas(ExternalProgram& sipp) {
  const std::string file = sipp.dir().file("uas.xml");
  std::ofstream(file) << kUas;
  return sipp.startWithPort(
      [&](int port) {
        return std::vector<std::string>{"sipp", "-sf", file, "-i", "127.0.0.1", "-p", std::to_string(port),
                                        "-nostdin"};
      },
      [](int port) { return testsupport::udpPortTaken(port); }, testsupport::PORT_UDP);
}

// Accepts every new INVITE dialog at once; ACK and BYE are the dialog layer's.
// Called on the socket-queue thread.
class Accepting : public DialogHandler {
 public:
  explicit Accepting(DialogManager* manager) : m_manager(manager) {}
  bool onDialogStart(MessagePtr& request, DialogPtr dialog) override {
    (void)request;
    return m_manager->acceptDialog(dialog, 200);
  }
  DialogManager* m_manager;
};

// One batch against the stack; quiet: message logging and the source check off.
sippside::Sample stackRun(bool quiet, int calls) {
  if (quiet) {
    SAL::ConfigurationStore::setInt("SIP.Transport.LogMessages", 0);
    SAL::ConfigurationStore::setInt("Client.VerifyTransportEndpoint", 0);
  } else {
    SAL::ConfigurationStore::remove("SIP.Transport.LogMessages");
    SAL::ConfigurationStore::remove("Client.VerifyTransportEndpoint");
  }
  SAL::SmartPtr<SIPStack> stack = SIPStackImpl::create(nullptr);
  stack->initializeTransport(0, 5, 0, 0);
  stack->forceLocalAddress(SAL::Host("127.0.0.1", stack->getLocalPort()));
  stack->setProxy(SipUri("sip:127.0.0.1:5060"));
  stack->createIdentity(SipUri("sip:alice@example.com"))->setRegistered(true);
  SAL::SmartPtr<DialogManager> dialogs = stack->getDialogManager();
  SAL::SmartPtr<Accepting> handler;
  handler.attach(new Accepting(dialogs.get()));
  dialogs->addHandler(handler.get(), false);
  sippside::Sample sample;
  const double cpu = sippside::processCpu();
  const double uacCpu = sippside::reapedChildrenCpu();
  const double heap = double(mallinfo2().uordblks);
  const auto start = std::chrono::steady_clock::now();
  sample.ok = runSippUac("127.0.0.1:" + std::to_string(stack->getLocalPort()), calls);
  // What the ended calls still hold (transactions and dialogs waiting on
  // their timers), per call.
  sample.heapPerOp = (double(mallinfo2().uordblks) - heap) / calls;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  sample.cpuUs = (sippside::processCpu() - cpu) * 1e6 / calls;
  sample.uacCpuUs = (sippside::reapedChildrenCpu() - uacCpu) * 1e6 / calls;
  sample.rate = calls / seconds;
  dialogs->removeHandler(handler.get());
  stack->quit();
  return sample;
}

sippside::Sample sippRun(int calls) {
  sippside::Sample sample;
  ExternalProgram uas;
  const int port = startSippUas(uas);
  if (!port) return sample;
  const double cpu = sippside::cpuOfPid(uas.pid());
  const double uacCpu = sippside::reapedChildrenCpu();
  const auto start = std::chrono::steady_clock::now();
  sample.ok = runSippUac("127.0.0.1:" + std::to_string(port), calls);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  sample.cpuUs = (sippside::cpuOfPid(uas.pid()) - cpu) * 1e6 / calls;
  sample.uacCpuUs = (sippside::reapedChildrenCpu() - uacCpu) * 1e6 / calls;
  sample.rate = calls / seconds;
  return sample;
}

void SideBySide(benchmark::State& state) {
  const int rounds = int(state.range(0));
  sippside::Table table({"stack, default settings", "stack, logging+check off", "sipp UAS"});
  for (auto _ : state) {
    for (int r = 0; r < rounds; ++r) {
      for (int k = 0; k < 3; ++k) {
        const int side = (r + k) % 3;  // rotate who goes first
        table.samples[side].push_back(side == 2 ? sippRun(kBatch) : stackRun(side == 1, kBatch));
      }
    }
  }
  table.print("calls/s");
  SAL::ConfigurationStore::remove("SIP.Transport.LogMessages");
  SAL::ConfigurationStore::remove("Client.VerifyTransportEndpoint");
}

// Single sides, for profiling one at a time.
void StackAsUas(benchmark::State& state) {
  double cps = 0;
  for (auto _ : state) cps = stackRun(state.range(0) != 0, kBatch).rate;
  state.counters["cps"] = cps;
}

void SippAsUas(benchmark::State& state) {
  double cps = 0;
  for (auto _ : state) cps = sippRun(kBatch).rate;
  state.counters["cps"] = cps;
}

BENCHMARK(SideBySide)->Arg(7)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(StackAsUas)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SippAsUas)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
