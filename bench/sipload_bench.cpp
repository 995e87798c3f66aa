// bench-links: sipua
// Sustained load, as a load generator offers it: a sipp UAC sends MESSAGEs
// at a fixed rate over UDP to one stack answering 200, while another stack
// in the same process stays registered at kamailio with a short grant. Both
// stacks run with the client's default settings. Printed: whether sipp saw
// every transaction answered, the answers per second, the heap per completed
// transaction waiting on its Timer J when the load ends, the resident memory
// at the start, at the end of the load and 34 s after it, and how late the
// registration refreshes came (the gap between two successful registrations
// beyond half the grant).
// Arguments (benchmark's own): --benchmark_filter=Load; the environment
// variables LOAD_MESSAGES (default 100000), LOAD_RATE (default 2000) and
// LOAD_GRANT (default 12) change the run.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/SIPStack.h"
#include "SIP/Stack/TransactionManager.h"
#include "SIP/UA/Registration.h"
#include "tests/support/ExternalProgram.h"
#include "tests/support/Kamailio.h"

namespace {

using namespace SIP;
using testsupport::ExternalProgram;
using Clock = std::chrono::steady_clock;

// One MESSAGE per call; sipp fills in the bracketed keywords, so each call gets its own Call-ID,
// branch and From tag. The closing CDATA mark stands right after "hello" because Content-Length is
// 5 and a line break there would add to the body. Retransmission starts at 500 ms, as UDP may drop
// a request.
const char* const kUac = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="uac">
  <send retrans="500"><![CDATA[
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

// Unset and empty variables both give the fallback. Other text goes through atoi, which reads the
// leading digits: "500x" gives 500.
int envInt(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::atoi(value) : fallback;
}

// The second field of statm is the resident size in pages, hence the page size factor: 2560 pages
// of 4096 bytes give 10 MiB. If the file can't be read the result is 0.
double residentMiB() {
  std::ifstream f("/proc/self/statm");
  long size = 0, resident = 0;
  f >> size >> resident;
  return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// glibc serves large blocks by mmap and counts them in hblkhd, not in uordblks, so both are
// summed. Blocks already freed don't count, which is why this can fall while the resident size
// stays up.
double heapBytes() {
  const struct mallinfo2 info = mallinfo2();
  return double(info.uordblks) + double(info.hblkhd);
}

// Times of the registration's successes (first and refreshes).
class Refreshes : public RegistrationListener {
 public:
  // First successes and refreshes go into one list, so that neighbouring entries are always
  // consecutive successes and their difference is a refresh gap.
  void onRegistrationSuccessful(MessagePtr&, int) override { add(); }
  void onRegistrationRefreshed(MessagePtr&, int) override { add(); }
  void onRegistrationBindings(SAL::Array<RegistrationBinding>&) override {}
  void onRegistrationUpdated() override {}
  bool onRegistrationFailed(MessagePtr& response) override {
    std::lock_guard<std::mutex> lock(m_lock);
    ++failures;
    (void)response;
    return false;
  }
  // Returns a copy made under the lock, so Load can walk it while add() may still be appending.
  std::vector<Clock::time_point> times() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_times;
  }
  int failures = 0;

 private:
  void add() {
    std::lock_guard<std::mutex> lock(m_lock);
    // The time is taken with the lock held, which keeps the list in ascending order. The steady
    // clock keeps wall clock changes out of the gaps.
    m_times.push_back(Clock::now());
  }
  std::mutex m_lock;
  std::vector<Clock::time_point> m_times;
};

// Answers each request with a 200 from inside the start callback. It keeps a plain pointer to the
// stack, so the stack has to outlive it; Load declares the stack first and removes the handler
// before quitting.
class Answering : public TransactionHandler {
 public:
  explicit Answering(SIPStack* stack) : m_stack(stack) {}
  bool onTransactionStart(MessagePtr& request, SAL::SmartPtr<Transaction>&) override {
    return m_stack->getTransactionManager()->send(m_stack->createResponse(request, 200, nullptr), nullptr, nullptr);
  }
  SIPStack* m_stack;
};

// Counts server transactions only. It reaches into the concrete manager and map classes, and gives
// -1 if the stack uses others, so that "unknown" differs from an empty map.
int serverTransactions(SIPStack* stack) {
  auto* manager = dynamic_cast<TransactionManagerImpl*>(stack->getTransactionManager().get());
  SAL::SmartPtr<TransactionStorage> storage = manager ? manager->getStorage() : nullptr;
  // A dynamic_cast of a null pointer is null, so a failure in the first cast also ends in the -1
  // below.
  auto* map = dynamic_cast<TransactionStorageMap*>(storage.get());
  return map ? map->getCount(Transaction::SERVER) : -1;
}

void Load(benchmark::State& state) {
  const int messages = envInt("LOAD_MESSAGES", 100000);
  const int rate = envInt("LOAD_RATE", 2000);
  const int grant = envInt("LOAD_GRANT", 12);
  for (auto _ : state) {
    testsupport::Kamailio kamailio;
    testsupport::KamailioSettings settings;
    settings.realm = "example.com";
    settings.password = "secret";
    // The short grant makes refreshes fall inside the load: by default 100000 messages at 2000/s
    // last 50 s, and a refresh is due every 6 s, so about eight are expected.
    settings.maxExpires = grant;
    const int kamailioPort = kamailio.start(settings);
    if (!kamailioPort) {
      state.SkipWithError("kamailio did not start");
      return;
    }
    // The registered stack.
    SAL::SmartPtr<SIPStack> registered = SIPStackImpl::create(nullptr);
    registered->initializeTransport(0, 5, 0, 0);
    registered->forceLocalAddress(SAL::Host("127.0.0.1", registered->getLocalPort()));
    registered->setProxy(SipUri(aString::formatted("sip:127.0.0.1:%d;transport=udp", kamailioPort)));
    SAL::SmartPtr<SIPStackIdentity> identity = registered->createIdentity(SipUri("sip:alice@example.com"));
    identity->setCredentials("alice", "secret", "example.com");
    identity->setAuthenticationRealm("example.com");
    SAL::SmartPtr<Registration> registration = Registration::create(registered.get());
    SAL::SmartPtr<Refreshes> refreshes;
    refreshes.attach(new Refreshes);
    registration->Register(identity, refreshes.get(), false, -1);
    // The loaded stack.
    SAL::SmartPtr<SIPStack> loaded = SIPStackImpl::create(nullptr);
    loaded->initializeTransport(0, 5, 0, 0);
    loaded->forceLocalAddress(SAL::Host("127.0.0.1", loaded->getLocalPort()));
    loaded->setProxy(SipUri("sip:127.0.0.1:5060"));
    // Marked registered by hand, since this stack has no Registration of its own here.
    loaded->createIdentity(SipUri("sip:alice@example.com"))->setRegistered(true);
    SAL::SmartPtr<Answering> handler;
    handler.attach(new Answering(loaded.get()));
    loaded->getTransactionManager()->addTransactionHandler(handler.get(), false);
    // Gives the first registration and the start-up allocations time to settle, so that they land
    // in the baseline and not in the growth measured later.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // Hands free pages back to the system first; otherwise slack left from start-up would hide
    // part of the growth in resident memory.
    malloc_trim(0);
    const double rssStart = residentMiB();
    const double heapStart = heapBytes();

    ExternalProgram uac;
    const std::string file = uac.dir().file("uac.xml");
    std::ofstream(file) << kUac;
    const auto start = Clock::now();
    // The timeout is the nominal duration plus 120 s of slack: 100000 / 2000 + 120 = 170 s by
    // default.
    uac.start({"sipp", "127.0.0.1:" + std::to_string(loaded->getLocalPort()), "-sf", file, "-i", "127.0.0.1", "-p",
               std::to_string(testsupport::freePort(testsupport::PORT_UDP)), "-m", std::to_string(messages), "-r",
               std::to_string(rate), "-nostdin", "-timeout", std::to_string(messages / rate + 120)});
    double rssPeak = 0;
    // Sampling every 200 ms can miss a shorter peak. The last sleep may also outlast sipp, adding
    // up to 0.2 s to the measured duration, little against a 50 s load.
    while (uac.running()) {
      rssPeak = std::max(rssPeak, residentMiB());
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const int sippStatus = uac.wait(1000);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Count and heap are read straight after the load, before the long sleep, because transactions
    // leave as their timers fire. With the standard 32 s Timer J, a 50 s load at 2000/s ends with
    // about 64000 waiting, not 100000.
    const int waiting = serverTransactions(loaded.get());
    const double heapEnd = heapBytes();
    const double rssEnd = residentMiB();
    std::string sippLog = uac.output();
    // sipp prints its statistics screen repeatedly, so the last match holds the final figures.
    const size_t failedAt = sippLog.rfind("Failed call");
    // Just longer than the standard 32 s Timer J over UDP, so that even the last transaction's
    // timer has run out before the second reading.
    std::this_thread::sleep_for(std::chrono::seconds(34));
    const double rssAfter = residentMiB();
    const double heapAfter = heapBytes();
    const int waitingAfter = serverTransactions(loaded.get());
    // Trimmed only after rssAfter is taken, so that rssAfter shows what the process keeps by
    // itself. The drop to rssTrimmed is memory the allocator held free.
    malloc_trim(0);
    const double rssTrimmed = residentMiB();

    std::vector<Clock::time_point> times = refreshes->times();
    double worstGap = 0;
    int during = 0;
    // Starting at 1 makes an empty list harmless. With fewer than two successes worstGap stays 0,
    // and the lateness prints as minus half the grant. With a grant of 12, a largest gap of 6.5 s
    // is 0.5 s late.
    for (size_t i = 1; i < times.size(); ++i) {
      worstGap = std::max(worstGap, std::chrono::duration<double>(times[i] - times[i - 1]).count());
      if (times[i] > start) ++during;
    }
    std::printf("\nsipp exit status %d (0: every transaction answered 200), %s\n", sippStatus,
                failedAt == std::string::npos ? "no failed-call line" : sippLog.substr(failedAt, 60).c_str());
    std::printf("%d MESSAGEs offered at %d/s: %.0f answered per second over %.1f s\n", messages, rate,
                messages / seconds, seconds);
    // The heap growth is that of the whole process, both stacks included, spread over the waiting
    // transactions: 64 MB over 64000 gives 1000 bytes each. A count of 0 or -1 prints 0 rather
    // than dividing.
    std::printf("heap: %.1f MB at the start, %.1f MB at the end with %d transactions on Timer J: %.0f bytes each\n",
                heapStart / 1e6, heapEnd / 1e6, waiting, waiting > 0 ? (heapEnd - heapStart) / waiting : 0.0);
    std::printf("resident: %.1f MiB at the start, peak %.1f, %.1f at the end, %.1f 34 s later (%d transactions left, "
                "heap %.1f MB; %.1f MiB after a malloc_trim of the bench's own)\n",
                rssStart, rssPeak, rssEnd, rssAfter, waitingAfter, heapAfter / 1e6, rssTrimmed);
    std::printf("registration: %zu successes, %d during the load, %d failures; largest gap %.2f s for a refresh due "
                "every %.1f s (late by %.2f s)\n\n",
                times.size(), during, refreshes->failures, worstGap, grant / 2.0, worstGap - grant / 2.0);
    std::fflush(stdout);
    state.counters["answered/s"] = messages / seconds;
    state.counters["late s"] = worstGap - grant / 2.0;

    // The handler and the registration are detached while their stacks still run; kamailio stops
    // last, after the stack that registers with it.
    loaded->getTransactionManager()->removeTransactionHandler(handler.get());
    registration->reset();
    loaded->quit();
    registered->quit();
    kamailio.stop();
  }
}

// Fixed at one iteration, as each one starts its own kamailio and sleeps 36 s besides the load.
// Real time is used because the work happens in sipp and on other threads.
BENCHMARK(Load)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
