// bench-links: sipstack
// Non-INVITE transactions per second over loopback UDP: the stack as UAC
// against a sipp UAS, the stack as UAS against a sipp UAC, and sipp against
// sipp for comparison. Each iteration runs a batch of MESSAGE transactions
// with a bounded number in flight; the counter "tps" is the rate.
// UasSideBySide interleaves rounds of the stack as UAS (default settings)
// and a sipp UAS under the same sipp UAC, and prints the medians of the rate
// and of the UAS's CPU time per transaction, with ratios taken round by round.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/SIPStack.h"
#include "bench/SippSideBySide.h"
#include "tests/support/ExternalProgram.h"

namespace {

using namespace SIP;
using testsupport::ExternalProgram;

// Number of transactions per iteration. It sizes the sipp call limit as well as the loops of the
// stack, and each rate is computed from it, so both ends of a run must use the same value.
constexpr int kBatch = 2000;
// Upper bound on open transactions. The sending loop in StackAsUac and the -l option of the sipp
// UAC both use it, which gives every throughput run the same load.
constexpr int kWindow = 50;

using testsupport::udpPortTaken;

// The [last_...] keywords make sipp copy those headers from the request just received, which is
// what lets the UAC match the 200 to its transaction. Only To is extended, with a tag that differs
// per call.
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

// Content-Length 5 is the length of "hello", and the CDATA section closes right after the word so
// that no line end is added to the body. Change the text and the length together.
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

// Writes the scenario into the program's own directory and starts sipp on a loopback port, with
// the probe telling when that UDP port is taken. Callers treat a result of 0 as a failed start.
// Because of -m the process ends by itself after the given number of calls, so one instance serves
// one batch.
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

// Blocks until the sipp client has ended and returns true only for exit status 0. The requested
// call rate of 100000 per second is set so high that the limit on open calls (-l) and the
// answering side set the pace. The -timeout option ends sipp after 60 seconds if answers stop
// coming.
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

// Counts finished transactions for the loops in StackAsUac. A timeout counts like a final
// response, so a lost request cannot keep those loops waiting forever. The count is atomic because
// the benchmark thread polls it while the callbacks raise it.
class Counter : public TransactionListener {
 public:
  bool onTransactionResponse(MessagePtr& message, MessagePtr&, SAL::SmartPtr<Transaction>&) override {
    // Provisional responses do not end a transaction: a 180 leaves the count alone, a 200 raises
    // it.
    if (message->getStatusCode() >= 200) done.fetch_add(1);
    return true;
  }
  void onTransactionTimeout(MessagePtr&, int) override { done.fetch_add(1); }
  std::atomic<int> done{0};
};

// Answers each request with 200 from inside the callback and returns the result of the send. It
// keeps a plain pointer to the stack, so the stack must outlive any callback into this object.
class Answering : public TransactionHandler {
 public:
  explicit Answering(SIPStack* stack) : m_stack(stack) {}
  bool onTransactionStart(MessagePtr& request, SAL::SmartPtr<Transaction>&) override {
    return m_stack->getTransactionManager()->send(m_stack->createResponse(request, 200, nullptr), nullptr, nullptr);
  }
  SIPStack* m_stack;
};

// Builds a stack that talks over loopback only, with its proxy on the given port. The transport is
// initialized before the local port is read, since that port goes into the forced local address.
SAL::SmartPtr<SIPStack> makeStack(int proxyPort) {
  SAL::ConfigurationStore::setInt("SIP.Transport.LogMessages", 0);
  SAL::SmartPtr<SIPStack> stack = SIPStackImpl::create(nullptr);
  stack->initializeTransport(0, 5, 0, 0);
  stack->forceLocalAddress(SAL::Host("127.0.0.1", stack->getLocalPort()));
  aString proxy;
  proxy.format("sip:127.0.0.1:%d", proxyPort);
  stack->setProxy(SipUri(proxy));
  // The identity is marked as registered by hand, as no registrar takes part in the benchmark.
  stack->createIdentity(SipUri("sip:alice@example.com"))->setRegistered(true);
  return stack;
}

// Each iteration gets a new sipp process and a new stack. Both are set up before the clock starts,
// so the time covers only the span from the first request to the last finished transaction.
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
    // The inner wait keeps at most kWindow transactions open. With 50 sent and none done, 50 - 0
    // >= 50 holds and the loop yields; after the first completion 49 are open and the next request
    // goes out.
    for (int sent = 0; sent < kBatch; ++sent) {
      while (sent - counter->done.load() >= kWindow) std::this_thread::yield();
      MessagePtr m = stack->createRequest(identity, Method::MESSAGE, 1, SipUri("sip:bob@example.com"), nullptr,
                                          nullptr, nullptr);
      stack->getTransactionManager()->send(m, counter.get(), nullptr);
    }
    while (counter->done.load() < kBatch) std::this_thread::yield();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    total += kBatch;
    // The stack is shut down while the counter still exists; the counter is declared after the
    // stack and is therefore destroyed before it.
    stack->quit();
  }
  state.counters["tps"] = double(total) / seconds;
}

// The clock runs around the whole sipp client, so the start and exit of that process are part of
// the measured time, unlike in StackAsUac.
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

// Timed in the same way as StackAsUas, with the client's start and exit included, so these two
// rates can be compared directly.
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

// A sipp UAS that answers until it is stopped (its CPU time is read after the UAC ended).
int startEndlessSippUas(ExternalProgram& sipp) {
  const std::string file = sipp.dir().file("uas.xml");
  std::ofstream(file) << kUas;
  return sipp.startWithPort(
      [&](int port) {
        return std::vector<std::string>{"sipp", "-sf", file, "-i", "127.0.0.1", "-p", std::to_string(port),
                                        "-nostdin"};
      },
      [](int port) { return udpPortTaken(port); }, testsupport::PORT_UDP);
}

// Our stack on a loopback UDP port with the client's default settings,
// answering every MESSAGE 200 through `handler`.
SAL::SmartPtr<SIPStack> answeringStack(SAL::SmartPtr<Answering>& handler) {
  // The configuration store outlives a single stack. Removing both keys undoes what makeStack and
  // StackAsUas may have set earlier in the same process, so the defaults apply whatever order the
  // benchmarks run in.
  SAL::ConfigurationStore::remove("SIP.Transport.LogMessages");
  SAL::ConfigurationStore::remove("Client.VerifyTransportEndpoint");
  SAL::SmartPtr<SIPStack> stack = SIPStackImpl::create(nullptr);
  stack->initializeTransport(0, 5, 0, 0);
  stack->forceLocalAddress(SAL::Host("127.0.0.1", stack->getLocalPort()));
  stack->setProxy(SipUri("sip:127.0.0.1:5060"));
  stack->createIdentity(SipUri("sip:alice@example.com"))->setRegistered(true);
  handler.attach(new Answering(stack.get()));
  stack->getTransactionManager()->addTransactionHandler(handler.get(), false);
  return stack;
}

// The CPU time is taken from this process, which holds the stack, while the sipp client runs in a
// process of its own. A difference of 0.1 s over 2000 transactions gives 0.1 * 1e6 / 2000 = 50
// microseconds each.
sippside::Sample stackUasRun(int count) {
  SAL::SmartPtr<Answering> handler;
  SAL::SmartPtr<SIPStack> stack = answeringStack(handler);
  sippside::Sample sample;
  const double cpu = sippside::processCpu();
  const auto start = std::chrono::steady_clock::now();
  sample.ok = runSippUac("127.0.0.1:" + std::to_string(stack->getLocalPort()), count);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  sample.cpuUs = (sippside::processCpu() - cpu) * 1e6 / count;
  sample.rate = count / seconds;
  // The handler is unregistered before the stack quits and before the local pointers release
  // either object.
  stack->getTransactionManager()->removeTransactionHandler(handler.get());
  stack->quit();
  return sample;
}

// Counterpart of stackUasRun with the CPU time read from the sipp process. The first reading comes
// after the start, which leaves sipp's own start-up out of the difference. If sipp does not start,
// the sample is returned without measurements.
sippside::Sample sippUasRun(int count) {
  sippside::Sample sample;
  ExternalProgram uas;
  const int port = startEndlessSippUas(uas);
  if (!port) return sample;
  const double cpu = sippside::cpuOfPid(uas.pid());
  const auto start = std::chrono::steady_clock::now();
  sample.ok = runSippUac("127.0.0.1:" + std::to_string(port), count);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  sample.cpuUs = (sippside::cpuOfPid(uas.pid()) - cpu) * 1e6 / count;
  sample.rate = count / seconds;
  return sample;
}

void UasSideBySide(benchmark::State& state) {
  const int rounds = int(state.range(0));
  sippside::Table table({"stack UAS, default settings", "sipp UAS"});
  for (auto _ : state) {
    for (int r = 0; r < rounds; ++r) {
      for (int k = 0; k < 2; ++k) {
        // Round 0 runs side 0 and then side 1, round 1 the reverse. The index also selects the
        // table column, so 0 must remain the stack and 1 sipp, in the order of the names given to
        // the table.
        const int side = (r + k) % 2;  // alternate who goes first
        table.samples[side].push_back(side == 1 ? sippUasRun(kBatch) : stackUasRun(kBatch));
      }
    }
  }
  table.print("tps");
}

// A fixed number of MESSAGE transactions answered by the stack as UAS (default
// settings), sent one at a time from a plain UDP socket of this process, for
// counting instructions and allocations per answered request under callgrind
// or memcheck: run two counts and divide the difference by the difference of
// the counts (the set-up cancels out).
void UasAnswerCount(benchmark::State& state) {
  const int count = int(state.range(0));
  SAL::SmartPtr<Answering> handler;
  SAL::SmartPtr<SIPStack> stack = answeringStack(handler);
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof local;
  // The port in the address is zero, so the kernel picks a free one. getsockname then reads it
  // back, because the Via header has to name the port on which this socket receives.
  bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  // Limits each recv to 10 seconds. A missing answer makes recv return -1, which is not counted,
  // and the loop goes on.
  timeval wait{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(stack->getLocalPort());
  const int port = ntohs(local.sin_port);
  int answered = 0;
  char request[1024], answer[4096];
  for (auto _ : state) {
    for (int i = 0; i < count; ++i) {
      // The branch, From tag and Call-ID all contain the loop index, so each request opens a new
      // transaction and is not taken for a retransmission. With port 40000 and index 7 the branch
      // is z9hG4bK-40000-7.
      const int n = std::snprintf(request, sizeof request,
                                  "MESSAGE sip:alice@127.0.0.1:%d SIP/2.0\r\n"
                                  "Via: SIP/2.0/UDP 127.0.0.1:%d;branch=z9hG4bK-%d-%d\r\n"
                                  "From: <sip:bob@example.com>;tag=%dc%d\r\n"
                                  "To: <sip:alice@example.com>\r\n"
                                  "Call-ID: %d-%d@127.0.0.1\r\n"
                                  "CSeq: 1 MESSAGE\r\n"
                                  "Max-Forwards: 70\r\n"
                                  "Content-Type: text/plain\r\n"
                                  "Content-Length: 5\r\n\r\nhello",
                                  int(stack->getLocalPort()), port, port, i, port, i, port, i);
      sendto(fd, request, size_t(n), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      const ssize_t got = recv(fd, answer, sizeof answer, 0);
      // The length is tested first so that the comparison reads only bytes that were received. The
      // prefix is 12 characters long, including the space after 200.
      if (got > 12 && std::memcmp(answer, "SIP/2.0 200 ", 12) == 0) ++answered;
    }
  }
  close(fd);
  stack->getTransactionManager()->removeTransactionHandler(handler.get());
  stack->quit();
  // The count adds up over all iterations but is compared with one batch, so this check relies on
  // the benchmark being registered with a single iteration.
  if (answered != count) state.SkipWithError("not every request was answered 200");
  state.counters["answered"] = answered;
}

// The two counts differ by 1000 requests, so the difference between the two totals divided by 1000
// is the cost of one answered request.
BENCHMARK(UasAnswerCount)->Arg(200)->Arg(1200)->Iterations(1)->Unit(benchmark::kMillisecond);
// Nine rounds with both sides make 9 * 2 * 2000 = 36000 transactions. Real time is used because
// much of the work happens outside the benchmark thread, whose CPU time would miss it.
BENCHMARK(UasSideBySide)->Arg(9)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(StackAsUac)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(StackAsUas)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SippAgainstSipp)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
