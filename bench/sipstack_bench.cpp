// bench-links: sipstack
// Non-INVITE transactions per second over loopback UDP: the stack as UAC
// against a sipp UAS, the stack as UAS against a sipp UAC, and sipp against
// sipp for comparison. Each iteration runs a batch of MESSAGE transactions
// with a bounded number in flight; the counter "tps" is the rate.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/SIPStack.h"
#include "tests/support/ExternalProgram.h"

namespace {

using namespace SIP;
using testsupport::ExternalProgram;

constexpr int kBatch = 2000;
constexpr int kWindow = 50;

using testsupport::udpPortTaken;

const char* const kUas = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="uas">
  <recv request="MESSAGE"/>
  <send><![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:];tag=[pid]u[call_number]
[last_Call-ID:]
[last_CSeq:]
Content-Length: 0

]]></send>
</scenario>
)";

const char* const kUac = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="uac">
  <send><![CDATA[
MESSAGE sip:alice@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: <sip:bob@example.com>;tag=[pid]c[call_number]
To: <sip:alice@example.com>
Call-ID: [call_id]
CSeq: 1 MESSAGE
Max-Forwards: 70
Content-Type: text/plain
Content-Length: 5

hello]]></send>
  <recv response="200"/>
</scenario>
)";

int startSippUas(ExternalProgram& sipp, int calls) {
  const std::string file = sipp.dir().file("uas.xml");
  std::ofstream(file) << kUas;
  return sipp.startWithPort(
      [&](int port) {
        return std::vector<std::string>{"sipp", "-sf", file, "-i", "127.0.0.1", "-p", std::to_string(port), "-m",
                                        std::to_string(calls), "-nostdin"};
      },
      [](int port) { return udpPortTaken(port); }, testsupport::PORT_UDP);
}

bool runSippUac(const std::string& target, int calls) {
  ExternalProgram uac;
  const std::string file = uac.dir().file("uac.xml");
  std::ofstream(file) << kUac;
  if (!uac.start({"sipp", target, "-sf", file, "-i", "127.0.0.1", "-p",
                  std::to_string(testsupport::freePort(testsupport::PORT_UDP)), "-m", std::to_string(calls), "-r",
                  "100000", "-l", std::to_string(kWindow), "-nostdin", "-timeout", "60"}))
    return false;
  return uac.wait(120000) == 0;
}

class Counter : public TransactionListener {
 public:
  bool onTransactionResponse(MessagePtr& message, MessagePtr&, SAL::SmartPtr<Transaction>&) override {
    if (message->getStatusCode() >= 200) done.fetch_add(1);
    return true;
  }
  void onTransactionTimeout(MessagePtr&, int) override { done.fetch_add(1); }
  std::atomic<int> done{0};
};

class Answering : public TransactionHandler {
 public:
  explicit Answering(SIPStack* stack) : m_stack(stack) {}
  bool onTransactionStart(MessagePtr& request, SAL::SmartPtr<Transaction>&) override {
    return m_stack->getTransactionManager()->send(m_stack->createResponse(request, 200, nullptr), nullptr, nullptr);
  }
  SIPStack* m_stack;
};

SAL::SmartPtr<SIPStack> makeStack(int proxyPort) {
  SAL::ConfigurationStore::setInt("SIP.Transport.LogMessages", 0);
  SAL::SmartPtr<SIPStack> stack = SIPStackImpl::create(nullptr);
  stack->initializeTransport(0, 5, 0, 0);
  stack->forceLocalAddress(SAL::Host("127.0.0.1", stack->getLocalPort()));
  aString proxy;
  proxy.format("sip:127.0.0.1:%d", proxyPort);
  stack->setProxy(SipUri(proxy));
  stack->createIdentity(SipUri("sip:alice@example.com"))->setRegistered(true);
  return stack;
}

void StackAsUac(benchmark::State& state) {
  double seconds = 0;
  int64_t total = 0;
  for (auto _ : state) {
    ExternalProgram sipp;
    const int port = startSippUas(sipp, kBatch);
    if (!port) {
      state.SkipWithError("sipp did not start");
      return;
    }
    SAL::SmartPtr<SIPStack> stack = makeStack(port);
    SAL::SmartPtr<Counter> counter;
    counter.attach(new Counter);
    SAL::SmartPtr<SIPStackIdentity> identity = stack->getDefaultIdentity();
    const auto start = std::chrono::steady_clock::now();
    for (int sent = 0; sent < kBatch; ++sent) {
      while (sent - counter->done.load() >= kWindow) std::this_thread::yield();
      MessagePtr m = stack->createRequest(identity, Method::MESSAGE, 1, SipUri("sip:bob@example.com"), nullptr,
                                          nullptr, nullptr);
      stack->getTransactionManager()->send(m, counter.get(), nullptr);
    }
    while (counter->done.load() < kBatch) std::this_thread::yield();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    total += kBatch;
    stack->quit();
  }
  state.counters["tps"] = double(total) / seconds;
}

void StackAsUas(benchmark::State& state) {
  double seconds = 0;
  int64_t total = 0;
  for (auto _ : state) {
    SAL::ConfigurationStore::setInt("Client.VerifyTransportEndpoint", 0);
    SAL::SmartPtr<SIPStack> stack = makeStack(5060);
    SAL::SmartPtr<Answering> handler;
    handler.attach(new Answering(stack.get()));
    stack->getTransactionManager()->addTransactionHandler(handler.get(), false);
    const auto start = std::chrono::steady_clock::now();
    if (!runSippUac("127.0.0.1:" + std::to_string(stack->getLocalPort()), kBatch)) state.SkipWithError("sipp failed");
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    total += kBatch;
    stack->quit();
  }
  state.counters["tps"] = double(total) / seconds;
}

void SippAgainstSipp(benchmark::State& state) {
  double seconds = 0;
  int64_t total = 0;
  for (auto _ : state) {
    ExternalProgram uas;
    const int port = startSippUas(uas, kBatch);
    if (!port) {
      state.SkipWithError("sipp did not start");
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    if (!runSippUac("127.0.0.1:" + std::to_string(port), kBatch)) state.SkipWithError("sipp failed");
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    total += kBatch;
  }
  state.counters["tps"] = double(total) / seconds;
}

BENCHMARK(StackAsUac)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(StackAsUas)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SippAgainstSipp)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
