// bench-links: rcs
// One-to-one messaging, each figure beside a yardstick run on the same
// machine (read side by side, never checked here):
// - CPM pager-mode MESSAGEs per second from our client A through kamailio
//   (registrar and relay) to one sipp UAS registered as B, beside a sipp UAC
//   sending MESSAGEs of about the same size on that path (goal: at least
//   0.8x). Both keep at most kWindow MESSAGEs without an outcome and both
//   send again on their own clocks what a loaded machine loses; a run ends
//   when every MESSAGE has its answer or has failed.
// - Chat messages per second from A to B (both ours, each the other's proxy,
//   the session already up), each waited for until its "delivered" returns,
//   beside the same bytes in lockstep over a plain loopback TCP pair: the
//   SEND, its 200 and the notification's SEND, its 200 (goal: at least 0.3x).
// - One `messages` row inserted and deleted per message through the chat's
//   store, beside the sqlite3 shell running the same statements with the
//   same pragmas (WAL, synchronous=FULL) on a file of its own (goal: at
//   least 1.2x).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Enablers/MSRP/MSRPDialogManager.h"
#include "Enablers/RCS/impl/ChatHistoryStore.h"
#include "Enablers/RCS/impl/ChatImpl.h"
#include "Enablers/RCS/impl/cpm/StandaloneMessaging.h"
#include "SAL/Log/Logger.h"
#include "SAL/OS/TimerManager.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/SIPStack.h"
#include "SIP/UA/MediaSessions/MediaSessionTracker.h"
#include "bench/SippSideBySide.h"
#include "tests/Enablers/RCS/KamailioNetwork.h"
#include "tests/support/ExternalProgram.h"
#include "tests/support/TempDir.h"

namespace {

using SAL::aString;
using namespace SIP;
using testsupport::ExternalProgram;

// These four set how much each pair of benchmarks does, and both sides of a pair use the same
// constant. Change them here only, or the figures printed next to each other no longer describe
// equal work.
constexpr int kMessages = 2000;
constexpr int kWindow = 10;
constexpr int kChatMessages = 1000;
constexpr int kRows = 200;
// The text is 63 bytes long, and the literal "Content-Length: 63" in kUac, kSend and rowOf depends
// on that. kUac also repeats the text itself, because a sipp scenario can't take it from here. A
// new text means changing all of these together.
const char kText[] = "Hello from the benchmark: a chat message of an ordinary length.";

// The initializer of a function-local static runs once per process, so the logger is shut down on
// the first call and each later benchmark's call does nothing.
void quiet() {
  static const bool done = [] {
    SAL::Logger::shutdown();
    return true;
  }();
  (void)done;
}

SimpleMessage text(const char* body) {
  SimpleMessage m;
  m.setHeader("Content-Type", "text/plain");
  m.setBody(aString(body), true);
  return m;
}

// ============================================================ CPM pager mode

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

// A MESSAGE like the client's: the CPM feature tag, conversation and
// contribution ids, the asserted identity kamailio adds, a CPIM body.
const char* const kUac = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="uac">
  <send retrans="500"><![CDATA[
MESSAGE sip:+15550002@rcs.test SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
Max-Forwards: 70
From: <sip:+15550001@rcs.test>;tag=[pid]c[call_number]
To: <sip:+15550002@rcs.test>
Call-ID: [call_id]
CSeq: 1 MESSAGE
Contact: <sip:+15550001@[local_ip]:[local_port]>
Accept-Contact: *;+g.3gpp.icsi-ref="urn%3Aurn-7%3A3gpp-service.ims.icsi.oma.cpm.msg";explicit;require
Conversation-ID: 0123456789abcdef0123456789abcdef
Contribution-ID: aB3dE5gH
P-Preferred-Service: urn:urn-7:3gpp-service.ims.icsi.oma.cpm.msg
User-Agent: bench
Content-Type: message/cpim
Content-Length: [len]

From: <sip:anonymous@anonymous.invalid>
To: <sip:anonymous@anonymous.invalid>
NS: imdn <urn:ietf:params:imdn>
imdn.Message-ID: Xy7Kq2Lm
DateTime: 2026-12-14T19:00:00.000Z
imdn.Disposition-Notification: positive-delivery, display

Content-Type: text/plain;charset=UTF-8
Content-Length: 63

Hello from the benchmark: a chat message of an ordinary length.
]]></send>
  <recv response="200"/>
</scenario>
)";

// Counts the MESSAGEs that had their outcome: a final answer arriving at our
// stack (one per Call-ID, retransmitted answers aside) or a failure the
// client reports.
class OutcomeCounter : public SAL::SocketTraceFile, public RCS::ChatListener {
 public:
  bool isTracing(uint32_t) override { return true; }
  SAL::SocketConnectionTracer* newConnectionTracer(uint32_t) override { return nullptr; }
  // Sees the datagrams the stack traces and keeps only final answers to MESSAGE that reach our own
  // port. A status line up to its code, "SIP/2.0 200 ", takes 12 bytes, hence the lower limit. The
  // digit at index 8 is the status class: "1" is provisional and settles nothing, so it is
  // dropped.
  void traceDatagram(const SAL::Host&, const SAL::Host& to, const void* data, int size, bool) override {
    if (to.getPort() != m_ownPort || size < 12) return;
    const char* text = static_cast<const char*>(data);
    if (std::string(text, 8) != "SIP/2.0 " || text[8] < '2') return;
    const std::string head(text, size_t(std::min(size, 2048)));
    // In an answer the method appears in the CSeq line, as in "CSeq: 1 MESSAGE". This keeps the
    // answers to the REGISTER requests of the same stack out of the count.
    if (head.find(" MESSAGE\r\n") == std::string::npos) return;
    const size_t at = head.find("\r\nCall-ID: ");
    if (at == std::string::npos) return;
    // The searched text, line break included, is 11 characters long, so the id starts at `at + 11`
    // and runs to the next line break.
    const std::string callId = head.substr(at + 11, head.find("\r\n", at + 11) - at - 11);
    std::lock_guard<std::mutex> lock(m_lock);
    // A retransmitted answer carries a Call-ID already in the set. Counting it again would open
    // the window too early and let more than kWindow MESSAGEs be outstanding.
    if (!m_answered.insert(callId).second) return;
    // The increment only runs for an answer outside 2xx, so m_refused counts refusals and the
    // status line of the first one is kept for the report in cpmRun.
    if (text[8] != '2' && m_refused++ == 0) m_firstRefusal = head.substr(0, head.find("\r\n"));
    m_changed.notify_all();
  }
  void onIsComposing(const Uri&, int32_t) override {}
  void onMessage(const Uri&, const aString&, const SimpleMessage&, uint32_t, bool) override {}
  void onDispositionNotification(const Uri&, const aString&, uint32_t disposition) override {
    // Other dispositions are not failures and must not change the count. The value 0x1, for
    // example, is what DeliveredCounter below counts as delivered.
    if (disposition != 0x2) return;
    std::lock_guard<std::mutex> lock(m_lock);
    ++m_failed;
    m_changed.notify_all();
  }
  // Waits until no more than `open` of `sent` are without an outcome.
  bool waitOpen(int sent, int open) {
    std::unique_lock<std::mutex> lock(m_lock);
    // With sent = 10 and open = 9 this blocks until one of the ten MESSAGEs has its outcome; with
    // sent = 9 it returns at once. The predicate is checked again after each notification, and
    // false means 60 s passed without it becoming true.
    return m_changed.wait_for(lock, std::chrono::seconds(60),
                              [&] { return sent - int(m_answered.size()) - m_failed <= open; });
  }
  // Reported failures (an answer other than 2xx, a time-out).
  int failed() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_failed;
  }
  std::string firstRefusal() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_firstRefusal;
  }
  // Filled in by cpmRun once the transport has its port, and read in traceDatagram without the
  // lock, so it has to be set before the registration and the MESSAGEs start. While it is 0,
  // datagrams to a real port are ignored.
  uint16_t m_ownPort = 0;

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::set<std::string> m_answered;
  int m_failed = 0;
  int m_refused = 0;
  std::string m_firstRefusal;
};

// Builds a complete client A for one sample, registers it at kamailio, sends kMessages MESSAGEs
// with at most kWindow open, and takes everything down again. A fresh stack per run means no state
// carries over into the next sample. If the registration fails, the sample is returned as it was
// constructed.
sippside::Sample cpmRun(int kamailioPort) {
  sippside::Sample sample;
  // A real clock: MESSAGEs lost on a loaded machine are sent again.
  SAL::SmartPtr<SAL::TimerManager> timers;
  timers.attach(new SAL::TimerManager());
  SAL::SmartPtr<SIPStack> stack = SIPStackImpl::create(timers.get());
  SAL::SmartPtr<OutcomeCounter> counter;
  counter.attach(new OutcomeCounter);
  dynamic_cast<SIPStackImpl*>(stack.get())->setPacketTrace(counter.get());
  {
    stack->initializeTransport(0, 5, 0, 0);
    // The transport is asked for port 0, so the real port is only known after initializeTransport.
    // The counter needs it to tell incoming answers from outgoing requests.
    counter->m_ownPort = stack->getLocalPort();
    stack->forceLocalAddress(SAL::Host("127.0.0.1", stack->getLocalPort()));
    SAL::SmartPtr<SIPStackIdentity> identity = stack->createIdentity(SipUri("sip:+15550001@rcs.test"));
    identity->setRegistered(true);
    stack->setDefaultIdentityUri(identity->getUri());
    rcstest::NetworkRegistration registration;
    if (registration.registerAt(kamailioPort, stack.get(), identity, "+15550001")) {
      SAL::SmartPtr<MSRPDialogManager> manager;
      MSRPDialogManager::create(manager, stack.get(), nullptr, identity.get());
      SAL::SmartPtr<RCS::CpmStandaloneMessagingImpl> cpm;
      RCS::CpmStandaloneMessagingImpl::create(cpm, nullptr, manager.get(), stack.get());
      cpm->setListener(counter.get());
      const Uri b = SipUri("sip:+15550002@rcs.test");
      const SimpleMessage message = text(kText);
      // CPU time and clock start only after the registration and the set-up of the messaging
      // objects, so the figures cover the sending and the answers alone.
      const double cpu = sippside::processCpu();
      const auto start = std::chrono::steady_clock::now();
      bool ok = true;
      for (int i = 0; i < kMessages && ok; ++i) {
        // i MESSAGEs have been sent at this point. Waiting until at most kWindow - 1 are open
        // leaves room for exactly one more, so the one sent below brings the number to kWindow at
        // most. The first ten pass without waiting.
        ok = counter->waitOpen(i, kWindow - 1);
        aString id;
        cpm->sendMessage(id, b, message, nullptr, nullptr, nullptr);
      }
      // Waits for the last MESSAGEs as well. Without this the rate would count up to kWindow of
      // them that were sent but not yet answered.
      ok = ok && counter->waitOpen(kMessages, 0);
      if (!ok) std::fprintf(stderr, "MESSAGEs were left without an outcome\n");
      if (counter->failed())
        std::fprintf(stderr, "%d MESSAGEs failed (first refusal: %s)\n", counter->failed(),
                     counter->firstRefusal().c_str());
      // Up to one failure in a hundred is accepted: with 2000 MESSAGEs, 20 failures give 2000 <=
      // 2000 and the sample stands, while 21 give 2100 and it does not.
      ok = ok && counter->failed() * 100 <= kMessages;
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      // This is the CPU time of the whole benchmark process, in microseconds per MESSAGE, so the
      // stack's and the timers' threads are included. kamailio and the sipp UAS are separate
      // processes and are not.
      sample.cpuUs = (sippside::processCpu() - cpu) * 1e6 / kMessages;
      sample.rate = kMessages / seconds;
      sample.ok = ok;
      // Shutdown runs against the order of creation: messaging, then the MSRP manager, the
      // registration, the stack and last the timers, so each part still has what it was built on
      // while it stops.
      cpm->quit();
      manager->quit();
    } else {
      std::fprintf(stderr, "A did not register\n");
    }
    registration.reset();
  }
  stack->quit();
  timers->quit();
  return sample;
}

// The yardstick for cpmRun: a sipp UAC sends the same number of MESSAGEs through the same kamailio
// to the same UAS, with the same window.
sippside::Sample sippRun(int kamailioPort) {
  sippside::Sample sample;
  ExternalProgram uac;
  const std::string file = uac.dir().file("uac.xml");
  std::ofstream(file) << kUac;
  // The clock starts before the process does, so sipp's own start-up is part of its time. The call
  // rate of 100000 per second is set far above what the path is expected to carry, which leaves
  // the limit of kWindow simultaneous calls as the brake, as on the client's side.
  const auto start = std::chrono::steady_clock::now();
  if (!uac.start({"sipp", "127.0.0.1:" + std::to_string(kamailioPort), "-sf", file, "-i", "127.0.0.1", "-p",
                  std::to_string(testsupport::freePort(testsupport::PORT_UDP)), "-m", std::to_string(kMessages), "-r",
                  "100000", "-l", std::to_string(kWindow), "-nostdin", "-timeout", "300"}))
    return sample;
  const double cpu0 = sippside::cpuOfPid(uac.pid());
  double cpu = cpu0;
  // The UAC's CPU time is read while it runs.
  while (uac.running()) {
    const double now = sippside::cpuOfPid(uac.pid());
    // A negative reading means the process could no longer be read, which can happen as it ends.
    // The last good value is kept, so the CPU time may miss the final few milliseconds between two
    // polls.
    if (now >= 0) cpu = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // 1: some MESSAGEs failed (lost on a loaded machine), as the client's
  // failures count on its side.
  const int code = uac.wait(1000);
  sample.ok = code == 0 || code == 1;
  if (code == 1) std::fprintf(stderr, "some of sipp's MESSAGEs failed: %s\n", uac.describe().c_str());
  if (!sample.ok) std::fprintf(stderr, "sipp run failed: %s\n", uac.describe().c_str());
  sample.cpuUs = (cpu - cpu0) * 1e6 / kMessages;
  sample.rate = kMessages / seconds;
  return sample;
}

void CpmPagerSideBySide(benchmark::State& state) {
  quiet();
  testsupport::TempDir root("cpm-bench");
  ::setenv("RCSE_DATA_ROOT", root.path().c_str(), 1);
  // The settings are process-wide. They are cleared before this benchmark sets its own and again
  // at its end, so that the chat benchmark does not inherit them.
  SAL::ConfigurationStore::clear();
  SAL::ConfigurationStore::setInt("Client.VerifyTransportEndpoint", 0);
  SAL::ConfigurationStore::setInt("SIP.Transport.LogMessages", 0);
  SAL::ConfigurationStore::setInt("RCS.IMDN.CPM", 1);
  SAL::ConfigurationStore::setString("Chat.OneToOne", "cpm");
  testsupport::Kamailio kamailio;
  const int port = kamailio.start(rcstest::networkSettings());
  if (port <= 0) {
    state.SkipWithError("kamailio did not start");
    return;
  }
  // One UAS, registered once, answers both sides' MESSAGEs.
  ExternalProgram uas;
  const int uasPort = sippside::startSippUas(kUas, uas);
  // Both sides send to +15550002, and this registration at kamailio is what leads them to the UAS
  // port. It has to succeed before the first run.
  if (!uasPort || !sippside::registerSippUas(port, uasPort, "+15550002")) {
    state.SkipWithError("the sipp UAS did not start");
    return;
  }
  const int rounds = int(state.range(0));
  sippside::Table table({"client A (CPM pager)", "sipp UAC"});
  for (auto _ : state) {
    for (int r = 0; r < rounds; ++r) {
      for (int k = 0; k < 2; ++k) {
        // The side that goes first alternates: with three rounds the order is client, sipp, then
        // sipp, client, then client, sipp. A slow drift of the machine therefore does not always
        // hit the same side. The index also selects the table column, 0 for the client and 1 for
        // sipp.
        const int side = (r + k) % 2;
        table.samples[side].push_back(side == 0 ? cpmRun(port) : sippRun(port));
        // kamailio keeps ended transactions 5 s in its 64 MB of shared
        // memory: the next side starts on an empty table.
        std::this_thread::sleep_for(std::chrono::seconds(6));
      }
    }
  }
  // The rates in this table are the result. The time the benchmark library prints for the
  // iteration also contains the six pauses of 6 s and each run's set-up.
  table.print("MESSAGE/s");
  if (std::getenv("BENCH_KAMAILIO_LOG")) std::fprintf(stderr, "%s\n", kamailio.log().c_str());
  kamailio.stop();
  MediaSessionTrackerImpl::releaseInstance();
  SAL::ConfigurationStore::clear();
}
BENCHMARK(CpmPagerSideBySide)->Arg(3)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ============================================================ chat with "delivered"

class DeliveredCounter : public RCS::ChatListener {
 public:
  void onIsComposing(const Uri&, int32_t) override {}
  void onMessage(const Uri&, const aString&, const SimpleMessage&, uint32_t, bool) override {}
  // The count only grows and is never reset, so a caller waits for a running total and not for one
  // particular message.
  void onDispositionNotification(const Uri&, const aString&, uint32_t disposition) override {
    if (disposition != 0x1) return;
    std::lock_guard<std::mutex> lock(m_lock);
    ++m_delivered;
    m_changed.notify_all();
  }
  void onSessionEstablished(const Uri&) override {
    std::lock_guard<std::mutex> lock(m_lock);
    ++m_established;
    m_changed.notify_all();
  }
  bool waitDelivered(int n) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_delivered >= n; });
  }
  bool waitEstablished() {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_established > 0; });
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  int m_delivered = 0;
  int m_established = 0;
};

// One end of the chat with its own timers, stack and identity. Teardown has two steps: stop() ends
// the chat, and stopRest() ends what lies below it. Both ends must have finished the first before
// either begins the second.
struct ChatEnd {
  SAL::SmartPtr<SAL::TimerManager> timers;
  SAL::SmartPtr<SIPStack> stack;
  SAL::SmartPtr<SIPStackIdentity> identity;
  SAL::SmartPtr<MSRPDialogManager> manager;
  SAL::SmartPtr<RCS::ChatImpl> chat;
  SAL::SmartPtr<DeliveredCounter> listener;

  bool start(const std::string& user) {
    // Unlike the timers in cpmRun, these are virtual, and this benchmark moves them forward only
    // in stopRest. Progress during the measurement therefore comes from the messages that arrive
    // and not from timers.
    timers = SAL::TimerManager::createVirtual(1000000);
    stack = SIPStackImpl::create(timers.get());
    // After a failure here the manager and the chat stay empty, and if A fails, B is never started
    // at all. That is why stop() and stopRest() test each pointer before using it.
    if (!stack->initializeTransport(0, 5, 0, 0)) return false;
    stack->forceLocalAddress(SAL::Host("127.0.0.1", stack->getLocalPort()));
    identity = stack->createIdentity(SipUri(("sip:" + user + "@rcs.test").c_str()));
    identity->setRegistered(true);
    stack->setDefaultIdentityUri(identity->getUri());
    MSRPDialogManager::create(manager, stack.get(), nullptr, identity.get());
    RCS::ChatImpl::create(chat, nullptr, manager.get(), nullptr, stack.get());
    listener.attach(new DeliveredCounter);
    chat->setListener(listener.get());
    return bool(chat);
  }
  void stop() {
    if (chat) chat->quit();
    chat.clear();
  }
  void stopRest() {
    if (manager) manager->quit();
    manager.clear();
    if (stack) stack->quit();
    stack.clear();
    if (timers) {
      // Runs whatever timers are still pending up to 60000 past the current virtual time, after
      // the stack has quit and before the timers themselves do.
      timers->fireDueTimers(timers->now() + 60000);
      timers->quit();
    }
  }
};

void ChatDeliveredAToB(benchmark::State& state) {
  quiet();
  testsupport::TempDir root("chat-bench");
  ::setenv("RCSE_DATA_ROOT", root.path().c_str(), 1);
  SAL::ConfigurationStore::clear();
  SAL::ConfigurationStore::setInt("Client.VerifyTransportEndpoint", 0);
  SAL::ConfigurationStore::setInt("SIP.Transport.LogMessages", 0);
  SAL::ConfigurationStore::setInt("autAccept", 1);
  {
    ChatEnd a, b;
    bool ok = a.start("+15550001") && b.start("+15550002");
    // There is no registrar in this benchmark. Each end's proxy is the other's port, so both
    // stacks must have been started before either address can be formed.
    ok = ok && a.stack->setProxy(SipUri(aString::formatted("sip:127.0.0.1:%d", b.stack->getLocalPort()))) &&
         b.stack->setProxy(SipUri(aString::formatted("sip:127.0.0.1:%d", a.stack->getLocalPort())));
    const Uri bUri = SipUri("sip:+15550002@rcs.test");
    const SimpleMessage message = text(kText);
    if (ok) {
      // The first message opens the session.
      aString id;
      a.chat->sendMessage(id, bUri, message, nullptr, nullptr, nullptr);
      // Session set-up happens here, outside the timed loop. The delivery of this first message
      // also brings the running total to 1, which the loop below counts on.
      ok = a.listener->waitDelivered(1) && a.listener->waitEstablished() && b.listener->waitEstablished();
    }
    if (!ok) state.SkipWithError("the chat did not start");
    for (auto _ : state) {
      if (!ok) break;
      for (int i = 0; i < kChatMessages; ++i) {
        aString id;
        a.chat->sendMessage(id, bUri, message, nullptr, nullptr, nullptr);
        // The opening message was number 1, so message i = 0 waits for a total of 2 and i = 999
        // for 1001. Waiting before the next send keeps exactly one message under way, as in the
        // TCP yardstick.
        if (!a.listener->waitDelivered(2 + i)) {
          state.SkipWithError("a message was not delivered");
          break;
        }
      }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kChatMessages);
    a.stop();
    b.stop();
    // Both chats have quit but both stacks are still up, which gives anything the ends still send
    // each other on closing time to arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    a.stopRest();
    b.stopRest();
  }
  MediaSessionTrackerImpl::releaseInstance();
  SAL::ConfigurationStore::clear();
}
// One iteration is required: the expected totals start from 2 each time, so in a second iteration
// they would already be reached and the waits would return at once.
BENCHMARK(ChatDeliveredAToB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The address is bound with port 0, so the kernel picks a free one and getsockname reads it back
// for the caller. On success the caller owns the descriptor; on failure the result is -1 and
// `port` is left as it was.
int listenLoopback(uint16_t& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

// In the lockstep run A writes its 200 and then the next SEND without reading in between. Nagle's
// algorithm could hold back the second small write until the first is acknowledged, and the run
// would measure that delay instead of the exchange.
void noDelay(int fd) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int connectLoopback(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  noDelay(fd);
  return fd;
}

bool writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // send may accept only part of the data, hence the loop over the rest. MSG_NOSIGNAL turns a
    // closed peer into an error return; otherwise SIGPIPE would end the whole benchmark process.
    const ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// Takes exactly `size` bytes off the stream and throws them away. It never asks for more than what
// remains, so the start of a following frame stays in the socket for the next call. A closed
// connection or an error gives false.
bool readAll(int fd, size_t size) {
  char buffer[4096];
  while (size > 0) {
    const ssize_t n = recv(fd, buffer, std::min(size, sizeof buffer), 0);
    if (n <= 0) return false;
    size -= size_t(n);
  }
  return true;
}

// The frames of one chat message as they travel: A's SEND with the CPIM
// text, B's 200, B's SEND with the "delivered" notification, A's 200.
const std::string kSend =
    "MSRP a786hjs2 SEND\r\nTo-Path: msrp://127.0.0.1:40001/9di4eae923wzd;tcp\r\n"
    "From-Path: msrp://127.0.0.1:40002/iau39soe2843z;tcp\r\nMessage-ID: 87652491\r\nByte-Range: 1-402/402\r\n"
    "Success-Report: no\r\nFailure-Report: yes\r\nContent-Type: message/cpim\r\n\r\n"
    "From: <sip:anonymous@anonymous.invalid>\r\nTo: <sip:anonymous@anonymous.invalid>\r\n"
    "NS: imdn <urn:ietf:params:imdn>\r\nimdn.Message-ID: Xy7Kq2Lm\r\nDateTime: 2026-12-14T19:00:00.000Z\r\n"
    "imdn.Disposition-Notification: positive-delivery, display\r\n\r\n"
    "Content-Type: text/plain;charset=UTF-8\r\nContent-Length: 63\r\n\r\n" +
    std::string(kText) + "\r\n-------a786hjs2$\r\n";
// Stands for both 200s of a round, B's and A's. The readers only count bytes, so the length
// matters and the ids inside do not have to match the request.
const std::string kOk =
    "MSRP a786hjs2 200 OK\r\nTo-Path: msrp://127.0.0.1:40002/iau39soe2843z;tcp\r\n"
    "From-Path: msrp://127.0.0.1:40001/9di4eae923wzd;tcp\r\n-------a786hjs2$\r\n";
const std::string kNotification =
    "MSRP b9f2kq81 SEND\r\nTo-Path: msrp://127.0.0.1:40002/iau39soe2843z;tcp\r\n"
    "From-Path: msrp://127.0.0.1:40001/9di4eae923wzd;tcp\r\nMessage-ID: 11d2c9e0\r\nByte-Range: 1-520/520\r\n"
    "Success-Report: no\r\nFailure-Report: no\r\nContent-Type: message/cpim\r\n\r\n"
    "From: <sip:anonymous@anonymous.invalid>\r\nTo: <sip:anonymous@anonymous.invalid>\r\n"
    "NS: imdn <urn:ietf:params:imdn>\r\nimdn.Message-ID: Qw3Er5Ty\r\nDateTime: 2026-12-14T19:00:00.010Z\r\n"
    "Content-Type: message/imdn+xml\r\nContent-Disposition: notification\r\nContent-Length: 287\r\n\r\n"
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<imdn xmlns=\"urn:ietf:params:xml:ns:imdn\">"
    "<message-id>Xy7Kq2Lm</message-id><datetime>2026-12-14T19:00:00.000Z</datetime>"
    "<recipient-uri>sip:+15550002@rcs.test</recipient-uri><original-recipient-uri>sip:+15550002@rcs.test"
    "</original-recipient-uri><delivery-notification><status><delivered/></status></delivery-notification></imdn>"
    "\r\n-------b9f2kq81$\r\n";

void TcpLockstepSameBytes(benchmark::State& state) {
  for (auto _ : state) {
    uint16_t port = 0;
    const int listener = listenLoopback(port);
    // The thread plays B. The socket is already listening when it starts, so A's connect can
    // complete before B reaches accept.
    std::thread b([&] {
      const int fd = accept(listener, nullptr, nullptr);
      noDelay(fd);
      // B's 200 and its notification go out in a single write, and A reads them as one block of
      // their summed length. Per message that makes three writes: SEND, 200 with notification,
      // 200.
      const std::string answer = kOk + kNotification;
      for (int i = 0; i < kChatMessages; ++i) {
        if (!readAll(fd, kSend.size()) || !writeAll(fd, answer) || !readAll(fd, kOk.size())) break;
      }
      close(fd);
    });
    const int fd = connectLoopback(port);
    for (int i = 0; i < kChatMessages; ++i) {
      if (!writeAll(fd, kSend) || !readAll(fd, kOk.size() + kNotification.size()) || !writeAll(fd, kOk)) {
        state.SkipWithError("lockstep broke");
        break;
      }
    }
    b.join();
    close(fd);
    close(listener);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kChatMessages);
  // Each message costs four frames on the wire, and the 200 is counted twice because each
  // direction sends one.
  state.counters["bytes/msg"] = double(kSend.size() + 2 * kOk.size() + kNotification.size());
}
BENCHMARK(TcpLockstepSameBytes)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ============================================================ messages rows

RCS::ChatHistoryStore::MessageRow rowOf(int i) {
  // The number is padded to seven digits, so rowOf(5) gets "m0000005": eight characters and the
  // terminator, well within the buffer. Each i below kRows has an id of its own, and the same i
  // gives the same row to the store and to the shell.
  char id[16];
  snprintf(id, sizeof id, "m%07d", i);
  return RCS::ChatHistoryStore::MessageRow{
      aString("sip:+15550002@rcs.test"),
      aString(("Content-Type: text/plain\r\nContent-Length: 63\r\n\r\n" + std::string(kText)).c_str()), aString(id)};
}

void MessagesRowsThroughTheStore(benchmark::State& state) {
  quiet();
  testsupport::TempDir dir("rows-bench");
  RCS::ChatHistoryStore store(aString((dir.path() + "/chathistory.db3").c_str()));
  for (auto _ : state) {
    for (int i = 0; i < kRows; ++i) {
      const RCS::ChatHistoryStore::MessageRow row = rowOf(i);
      // The delete only runs once the insert has succeeded, and it removes the row just written.
      // The table therefore holds at most one of these rows at a time, and the cost per row does
      // not grow with i. One item in the result is such a pair.
      if (!store.insertMessage(row) || !store.deleteMessage(row.uri, row.messageId)) {
        state.SkipWithError("a row was not written");
        break;
      }
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kRows);
}
BENCHMARK(MessagesRowsThroughTheStore)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Writes the value as an SQL string literal, where a quote inside is doubled: it's becomes
// 'it''s'. Line breaks in the body are copied as they are, which SQL allows within a literal.
std::string quoted(const aString& value) {
  std::string out = "'";
  for (const char* p = value.c_str(); *p; ++p) {
    out += *p;
    if (*p == '\'') out += '\'';
  }
  return out + "'";
}

// The same statements the store runs per row (the table's creation first,
// then the INSERT or DELETE), each in its own transaction, in one shell.
void MessagesRowsSqliteShell(benchmark::State& state) {
  testsupport::TempDir dir("rows-shell");
  std::ofstream script(dir.path() + "/rows.sql");
  // The synchronous setting belongs to a connection and not to the file. Since one shell runs the
  // whole script over one connection, setting it once at the top covers each statement below.
  script << "PRAGMA journal_mode=WAL;\nPRAGMA synchronous=FULL;\n";
  const char* create = "CREATE TABLE IF NOT EXISTS messages (uri TEXT, body TEXT, messageId TEXT);\n";
  for (int i = 0; i < kRows; ++i) {
    const RCS::ChatHistoryStore::MessageRow row = rowOf(i);
    script << create << "INSERT INTO messages VALUES (" << quoted(row.uri) << "," << quoted(row.body) << ","
           << quoted(row.messageId) << ");\n"
           << create << "DELETE FROM messages WHERE messageId=" << quoted(row.messageId) << " AND uri="
           << quoted(row.uri) << ";\n";
  }
  // Closing flushes the script to disk; the shell started below would otherwise read a file that
  // may lack its end. Writing the script is done before the timed loop and does not count.
  script.close();
  const std::string command =
      "sqlite3 '" + dir.path() + "/chathistory.db3' < '" + dir.path() + "/rows.sql' > /dev/null";
  for (auto _ : state) {
    // The measured time includes starting the shell and sqlite3 and opening the database, spread
    // over the kRows pairs of the script.
    if (std::system(command.c_str()) != 0) state.SkipWithError("sqlite3 failed");
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kRows);
}
BENCHMARK(MessagesRowsSqliteShell)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
