// A scaled-down sustained load: sipp offers MESSAGEs at a steady rate to one
// stack answering 200 while another stack of the same process stays
// registered at kamailio with a short grant. Its refreshes keep it
// registered (responses to our own requests are not queued behind the
// incoming load, which would hold them back without bound), a request that
// waited too long is answered 503 with Retry-After, and the
// memory the completed transactions held while waiting on Timer J (T1 is
// 100 ms here, so 6.4 s) is small and given back once they are gone.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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
#include "tests/support/WaitUntil.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SUSTAINED_LOAD_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define SUSTAINED_LOAD_ASAN 1
#endif
#ifdef SUSTAINED_LOAD_ASAN
#include <sanitizer/allocator_interface.h>
#endif

namespace {

using namespace SIP;
using Clock = std::chrono::steady_clock;

// A MESSAGE answered 200, or 503 (then the call ends there too).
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
  <recv response="503" optional="true" next="rejected"/>
  <recv response="200"/>
  <label id="rejected"/>
</scenario>
)";

// Live heap bytes: what the program asked for and has not freed.
double liveHeap() {
#ifdef SUSTAINED_LOAD_ASAN
  return double(__sanitizer_get_current_allocated_bytes());
#else
  const struct mallinfo2 info = mallinfo2();
  return double(info.uordblks) + double(info.hblkhd);
#endif
}

double residentMiB() {
  std::ifstream f("/proc/self/statm");
  long size = 0, resident = 0;
  f >> size >> resident;
  return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Times of the registration's successes; called on the socket-queue thread.
class Successes : public RegistrationListener {
 public:
  void onRegistrationSuccessful(MessagePtr&, int) override { add(); }
  void onRegistrationRefreshed(MessagePtr&, int) override { add(); }
  void onRegistrationBindings(SAL::Array<RegistrationBinding>&) override {}
  void onRegistrationUpdated() override {}
  bool onRegistrationFailed(MessagePtr&) override {
    failures.fetch_add(1);
    return false;
  }
  std::vector<Clock::time_point> times() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_times;
  }
  std::atomic<int> failures{0};

 private:
  void add() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_times.push_back(Clock::now());
  }
  std::mutex m_lock;
  std::vector<Clock::time_point> m_times;
};

// Answers every new request 200, taking `delay` for each (the socket-queue thread).
class Answering : public TransactionHandler {
 public:
  Answering(SIPStack* stack, std::chrono::milliseconds delay) : m_stack(stack), m_delay(delay) {}
  bool onTransactionStart(MessagePtr& request, SAL::SmartPtr<Transaction>&) override {
    if (m_delay.count() > 0) std::this_thread::sleep_for(m_delay);
    return m_stack->getTransactionManager()->send(m_stack->createResponse(request, 200, nullptr), nullptr, nullptr);
  }

 private:
  SIPStack* m_stack;
  std::chrono::milliseconds m_delay;
};

// Counts the 503s the loaded stack sends, and those without Retry-After
// (called on the sending thread).
class Sent503 : public SipMessageListener {
 public:
  void onSipMessage(const MessagePtr& message, bool received) override {
    if (received || !message->isResponse() || message->getStatusCode() != 503) return;
    rejected.fetch_add(1);
    if (!message->hasHeader("Retry-After")) withoutRetryAfter.fetch_add(1);
  }
  std::atomic<int> rejected{0};
  std::atomic<int> withoutRetryAfter{0};
};

class SustainedLoad : public ::testing::Test {
 protected:
  static constexpr int kGrant = 5;  // s: refreshed every 2.5 s

  void SetUp() override {
    SAL::ConfigurationStore::clear();
    SAL::ConfigurationStore::setInt("SIP.Transport.T1", 100);
  }

  void TearDown() override {
    if (m_loaded && m_handler) m_loaded->getTransactionManager()->removeTransactionHandler(m_handler.get());
    if (m_registration) m_registration->reset();
    m_registration.clear();
    if (m_loaded) m_loaded->quit();
    if (m_registered) m_registered->quit();
    m_loaded.clear();
    m_registered.clear();
    m_kamailio.stop();
    SAL::ConfigurationStore::clear();
  }

  void start(std::chrono::milliseconds delay) {
    testsupport::KamailioSettings settings;
    settings.realm = "example.com";
    settings.password = "secret";
    settings.maxExpires = kGrant;
    const int port = m_kamailio.start(settings);
    ASSERT_NE(port, 0) << m_kamailio.describe();

    m_registered = SIPStackImpl::create(nullptr);
    ASSERT_TRUE(m_registered->initializeTransport(0, 5, 0, 0));
    m_registered->forceLocalAddress(SAL::Host("127.0.0.1", m_registered->getLocalPort()));
    ASSERT_TRUE(m_registered->setProxy(SipUri(aString::formatted("sip:127.0.0.1:%d;transport=udp", port))));
    SAL::SmartPtr<SIPStackIdentity> identity = m_registered->createIdentity(SipUri("sip:alice@example.com"));
    identity->setCredentials("alice", "secret", "example.com");
    identity->setAuthenticationRealm("example.com");
    m_registration = Registration::create(m_registered.get());
    m_successes.attach(new Successes);
    m_registration->Register(identity, m_successes.get(), false, -1);
    ASSERT_TRUE(testsupport::waitUntil([&] { return !m_successes->times().empty(); }, 10000)) << m_kamailio.describe();

    m_loaded = SIPStackImpl::create(nullptr);
    ASSERT_TRUE(m_loaded->initializeTransport(0, 5, 0, 0));
    m_loaded->forceLocalAddress(SAL::Host("127.0.0.1", m_loaded->getLocalPort()));
    ASSERT_TRUE(m_loaded->setProxy(SipUri("sip:127.0.0.1:5060")));
    m_loaded->createIdentity(SipUri("sip:bob@example.com"))->setRegistered(true);
    m_handler.attach(new Answering(m_loaded.get(), delay));
    m_loaded->getTransactionManager()->addTransactionHandler(m_handler.get(), false);
    m_sent.attach(new Sent503);
    auto* manager = dynamic_cast<TransactionManagerImpl*>(m_loaded->getTransactionManager().get());
    ASSERT_NE(manager, nullptr);
    manager->setMessageMonitor(m_sent.get());
  }

  // Runs sipp to the loaded stack; answers its exit code.
  int offer(int messages, int rate) {
    testsupport::ExternalProgram uac;
    const std::string file = uac.dir().file("uac.xml");
    std::ofstream(file) << kUac;
    m_loadStart = Clock::now();
    if (!uac.start({"sipp", "127.0.0.1:" + std::to_string(m_loaded->getLocalPort()), "-sf", file, "-i", "127.0.0.1",
                    "-p", std::to_string(testsupport::freePort(testsupport::PORT_UDP)), "-m", std::to_string(messages),
                    "-r", std::to_string(rate), "-nostdin", "-timeout", "60"}))
      return -1;
    const int status = uac.wait(90000);
    m_loadEnd = Clock::now();
    if (status != 0) m_sippOutput = uac.describe();
    return status;
  }

  int stored() {
    auto* manager = dynamic_cast<TransactionManagerImpl*>(m_loaded->getTransactionManager().get());
    auto* map = manager ? dynamic_cast<TransactionStorageMap*>(manager->getStorage().get()) : nullptr;
    return map ? map->getCount(Transaction::SERVER) : -1;
  }

  // Every registration refresh since the load began succeeded before the
  // grant of the success before it ran out: the registration never lapsed.
  // (How late a refresh comes, at most 1 s on a quiet machine, depends on
  // what else runs on it: sipload_bench measures that; here half the grant
  // is allowed, so a busy test machine fails no test while a refresh held
  // behind the backlog of the load still does.)
  void expectRefreshesOnTime() {
    // A load that ends just before a refresh is due (on a busy machine sipp
    // may take the load at its own pace) waits for that refresh: its gap
    // counts too.
    testsupport::waitUntil(
        [&] {
          int since = 0;
          for (const Clock::time_point& t : m_successes->times()) since += t >= m_loadStart ? 1 : 0;
          return since >= 2;
        },
        kGrant * 1000);
    const std::vector<Clock::time_point> times = m_successes->times();
    int during = 0;
    double latest = 0;
    for (size_t i = 1; i < times.size(); ++i) {
      if (times[i] < m_loadStart) continue;
      ++during;
      const double gap = std::chrono::duration<double>(times[i] - times[i - 1]).count();
      latest = std::max(latest, gap - kGrant / 2.0);
      EXPECT_LT(gap, double(kGrant)) << "refresh " << i;
    }
    RecordProperty("latest_refresh_ms", int(latest * 1000));
    // The load lasted long enough for refreshes to fall inside it.
    EXPECT_GE(during, 2);
    EXPECT_EQ(m_successes->failures.load(), 0);
  }

  testsupport::Kamailio m_kamailio;
  SAL::SmartPtr<SIPStack> m_registered, m_loaded;
  SAL::SmartPtr<Registration> m_registration;
  SAL::SmartPtr<Successes> m_successes;
  SAL::SmartPtr<Answering> m_handler;
  SAL::SmartPtr<Sent503> m_sent;
  Clock::time_point m_loadStart, m_loadEnd;
  std::string m_sippOutput;
};

TEST_F(SustainedLoad, RefreshesOnTimeAndTransactionMemoryGivenBack) {
  ASSERT_NO_FATAL_FAILURE(start(std::chrono::milliseconds(0)));
  malloc_trim(0);
  const double heapStart = liveHeap();
  const double residentStart = residentMiB();

  EXPECT_EQ(offer(2400, 400), 0) << m_sippOutput;
  // What the completed transactions keep while they wait on Timer J. (How
  // many still wait depends on how fast sipp got through on this machine;
  // a few hundred make the figure one per transaction.)
  // On a starved machine most requests wait past 2×T1 and are answered 503
  // without a transaction; the figure then rests on too few to mean much and
  // is only recorded.
  const int waiting = stored();
  const double perTransaction = (liveHeap() - heapStart) / std::max(waiting, 1);
  RecordProperty("waiting_on_timer_j", waiting);
  RecordProperty("heap_per_transaction", int(perTransaction));
  EXPECT_GT(waiting, 0);
  if (waiting >= 200) EXPECT_LE(perTransaction, 2048.0) << waiting << " transactions waiting";
  expectRefreshesOnTime();

  // Timer J has run out for every one of them: the heap and the resident
  // memory are back near where they started.
  ASSERT_TRUE(testsupport::waitUntil([&] { return stored() == 0; }, 15000)) << stored();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LE(liveHeap() - heapStart, 4.0 * 1024 * 1024);
#ifndef SUSTAINED_LOAD_ASAN
  // (Under AddressSanitizer freed memory is held in its quarantine, so the
  // resident size says nothing there.)
  EXPECT_LE(residentMiB() - residentStart, 32.0);
#else
  (void)residentStart;
#endif
}

TEST_F(SustainedLoad, OverdueRequestsGet503WhileRefreshesStayOnTime) {
  // 4 ms per request: at most 250 answered per second for 600 offered.
  ASSERT_NO_FATAL_FAILURE(start(std::chrono::milliseconds(4)));
  EXPECT_EQ(offer(3600, 600), 0) << m_sippOutput;
  EXPECT_GT(m_sent->rejected.load(), 0);
  EXPECT_EQ(m_sent->withoutRetryAfter.load(), 0);
  expectRefreshesOnTime();
}

}  // namespace
