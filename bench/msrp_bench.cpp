// bench-links: msrp
// MSRP throughput and latency between two endpoints of ours on loopback:
// - a 64 MiB file sent by one file session to another (bytes_per_second),
//   beside a plain loopback TCP copy of the same bytes (goal: at least half
//   of it), and the same file through kamailio's MSRP relay (goal: at least
//   half of the direct figure);
// - chat SEND -> 200 round trips between two chat sessions
//   (items_per_second), beside a TCP ping-pong of frames of the same size
//   (goal: at least half of it).
// Each transfer runs once per benchmark run; the figures are read side by
// side, never checked here.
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
#include <string>
#include <thread>
#include <vector>

#include "Enablers/MSRP/MSRPChatSession.h"
#include "Enablers/MSRP/MSRPDialogManager.h"
#include "Enablers/MSRP/MSRPFileSession.h"
#include "SAL/Log/Logger.h"
#include "SAL/OS/File.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/SIPStack.h"
#include "SIP/UA/MediaSessions/MediaDialog.h"
#include "SIP/UA/MediaSessions/MediaSessionTracker.h"
#include "tests/Enablers/MSRP/KamailioMsrpRelay.h"

using namespace SIP;
using SAL::aString;

namespace {

// Measures MSRP paths and bare sockets in one process. An MSRP run builds two End objects on one
// timer manager, passes the SDP offer and answer between the sessions by direct calls, starts the
// media on both sides and blocks on Events until callbacks have raised a counter. sendFile holds
// that sequence for both file benchmarks and is timed whole, while the chat benchmark times only
// its message loop. The configuration store and the session tracker are process-wide, so an MSRP
// run clears the store before it builds its endpoints and releases the tracker last.
constexpr size_t kFileSize = 64u << 20;
constexpr int kRoundTrips = 2000;
const char kChatText[] = "Hello from the benchmark: a chat message of an ordinary length.";

// Counts the events a benchmark waits for.
class Events : public MSRPHandler {
 public:
  void onMSRPSendComplete(MSRPMediaSession*, const aString&, const aString&, uint64_t) override { bump(m_sent); }
  void onMSRPReceiveComplete(MSRPMediaSession*, const aString&, const aString&, const aString&,
                             const aString&) override {
    bump(m_received);
  }
  void onMSRPConnected(MSRPMediaSession*) override { bump(m_connected); }
  void onMSRPMessageSuccessful(MSRPMediaSession*, const aString&, const aString&) override { bump(m_acked); }
  // The predicate is tested under the lock before sleeping, so an event that came earlier counts
  // at once. On timeout the result is false if the counter is still short. Pass a counter of this
  // same object, since bump wakes only its own object's waiters.
  bool wait(std::atomic<int>& counter, int value, int timeoutMs = 120000) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return counter >= value; });
  }
  // Atomic because the chat benchmark also reads m_acked without the mutex.
  std::atomic<int> m_sent{0}, m_received{0}, m_connected{0}, m_acked{0};

 private:
  // Raised under the mutex although the counter is atomic: otherwise an event could fall between a
  // waiter's test and its sleep, and the waiter would miss the wake-up.
  void bump(std::atomic<int>& counter) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++counter;
    m_changed.notify_all();
  }
  std::mutex m_mutex;
  std::condition_variable m_changed;
};

// One endpoint: a stack, its MSRP dialog manager and a dialog.
struct End {
  SAL::SmartPtr<SIPStack> stack;
  SAL::SmartPtr<SIPStackIdentity> identity;
  SAL::SmartPtr<MSRPDialogManager> manager;
  SAL::SmartPtr<MediaDialog> dialog;

  // The manager is given raw pointers to the stack and the identity, so both are made first and
  // held as members.
  End(SAL::TimerManager* timers, const char* user) {
    stack = SIPStackImpl::create(timers);
    stack->forceLocalAddress(SAL::Host("127.0.0.1"));
    identity = stack->createIdentity(SipUri((std::string("sip:") + user + "@example.com").c_str()));
    identity->setCredentials(user, "xyz123", "myrealm");
    MSRPDialogManager::create(manager, stack.get(), nullptr, identity.get());
    manager->createDialog(dialog, SipUri("sip:peer@example.com"), false);
  }
  ~End() {
    // Quits against the order of creation: the dialog came from the manager, which was built on
    // the stack. The smart pointers let go only after this body.
    dialog->quit();
    manager->quit();
    stack->quit();
  }
};

// A private data root for the received files, removed at the end.
class Root {
 public:
  Root() {
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array.
    char folder[] = "/tmp/msrp-bench-XXXXXX";
    m_path = mkdtemp(folder) ? folder : "/tmp";
    // The 1 replaces the value that an earlier benchmark left in the environment.
    setenv("RCSE_DATA_ROOT", m_path.c_str(), 1);
  }
  ~Root() {
    const std::string command = "rm -rf '" + m_path + "'";
    if (system(command.c_str()) != 0) fprintf(stderr, "could not remove %s\n", m_path.c_str());
  }
  std::string file(const char* name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

// Sends the 64 MiB file from one file session to another; false when it
// does not arrive.
bool sendFile(const std::string& source, bool throughRelay, const std::string& relayUri) {
  // Drops the relay settings of an earlier run, which would otherwise send a direct transfer
  // through the relay.
  SAL::ConfigurationStore::clear();
  if (throughRelay) {
    SAL::ConfigurationStore::setInt("MSRP.Relay.Enable", 1);
    SAL::ConfigurationStore::setString("MSRP.Relay.URI", relayUri.c_str());
  }
  SAL::SmartPtr<SAL::TimerManager> timers = SAL::TimerManager::createVirtual(1700000000000);
  bool ok = false;
  {
    End alice(timers.get(), "alice"), bob(timers.get(), "bob");
    SAL::SmartPtr<Events> sent = SAL::adopt(new Events()), received = SAL::adopt(new Events());
    MSRPFileSession::Parameters parameters;
    // Only the sender is given a file; the receiver starts with empty parameters and learns of the
    // transfer from the offer.
    parameters.setAt(aString("file"), aString(source.c_str()));
    MSRPFileSessionPtr sender, receiver;
    MSRPFileSession::create(sender, alice.dialog.get(), 0, 0, parameters);
    MSRPFileSession::create(receiver, bob.dialog.get(), 0, 0, MSRPFileSession::Parameters());
    sender->setMSRPHandler(sent.get());
    receiver->setMSRPHandler(received.get());
    // Polls for up to 2000 x 10 ms, about 20 seconds, until both transports are ready. Running out
    // of time is not reported here: the exchange goes on, and its outcome decides the result.
    for (int i = 0; i < 2000 && !(sender->isTransportReady() && receiver->isTransportReady()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (receiver->handleOffer(sender->getLocalSDPOffer()) == MEDIA_OFFER_ADD_ACCEPTABLE) {
      receiver->acceptPendingChange();
      if (sender->handleAnswer(receiver->getLocalSDPAnswer())) {
        receiver->startMedia();
        sender->startMedia();
        // The receiver's completion is awaited first, then the sender's, each for up to 120
        // seconds. If the first wait fails, the second is skipped.
        ok = received->wait(received->m_received, 1) && sent->wait(sent->m_sent, 1);
      }
    }
    // The sessions quit while their handlers and dialogs still exist; both are released only when
    // this block ends.
    sender->quit();
    receiver->quit();
  }
  // Both endpoints ran on these timers, so they quit only after the block above has destroyed the
  // endpoints.
  timers->quit();
  MediaSessionTrackerImpl::releaseInstance();
  return ok;
}

// Binds to port 0, so the kernel picks a free one, and getsockname then reads it back into port in
// host byte order. On failure the result is -1 and port is left unchanged.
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
  const int one = 1;
  // Turns off Nagle's algorithm, so a small frame leaves at once and is not held back to be joined
  // with later data.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// send may take only part of the data, so the loop moves on by what was accepted. MSG_NOSIGNAL
// turns a closed peer into an error return; without it SIGPIPE could end the process.
bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= size_t(n);
  }
  return true;
}

// TCP keeps no frame boundaries, so this reads until exactly size bytes are in. If the peer closes
// early, recv gives 0 and the result is false, with the buffer partly filled.
bool readAll(int fd, char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = recv(fd, data, size, 0);
    if (n <= 0) return false;
    data += n;
    size -= size_t(n);
  }
  return true;
}

std::string makeSource(const Root& root) {
  const std::string path = root.file("source.bin");
  std::string bytes(kFileSize, '\0');
  // Keeps bits 24 to 31 of the product, a varied pattern that is the same in every run: i = 0
  // gives 0x00, 1 gives 0x9E, 2 gives 0x3C.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char((i * 2654435761u) >> 24);
  // The temporary stream closes at the end of this statement, so the file is written out before
  // its path is returned.
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

void quiet() {
  // A static local is initialised once, so the logger is shut down once however many benchmarks
  // call this.
  static const bool done = [] {
    SAL::Logger::shutdown();
    return true;
  }();
  (void)done;
}

void BM_MsrpFileDirect(benchmark::State& state) {
  quiet();
  Root root;
  const std::string source = makeSource(root);
  // The timed part includes building the endpoints, waiting for their transports and tearing them
  // down, besides the transfer.
  for (auto _ : state) {
    if (!sendFile(source, false, std::string())) state.SkipWithError("the file did not arrive");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileSize));
}
// Wall-clock time is used because this thread mostly sleeps while it waits; its CPU time would
// make the rate look far too high.
BENCHMARK(BM_MsrpFileDirect)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MsrpFileThroughKamailio(benchmark::State& state) {
  quiet();
  Root root;
  const std::string source = makeSource(root);
  msrptest::KamailioMsrpRelay relay;
  msrptest::RelaySettings settings;
  settings.logFrames = false;
  // The relay starts before the loop, so its start-up is not timed. A result of 0 means failure.
  if (relay.start(settings) == 0) {
    state.SkipWithError("kamailio did not start");
    return;
  }
  for (auto _ : state) {
    if (!sendFile(source, true, relay.uri())) state.SkipWithError("the file did not arrive");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileSize));
  relay.stop();
}
BENCHMARK(BM_MsrpFileThroughKamailio)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainTcpCopy(benchmark::State& state) {
  const std::string bytes(kFileSize, 'x');
  for (auto _ : state) {
    uint16_t port = 0;
    // Listening begins before the writer thread exists, so its connect finds an open port even if
    // accept has not yet been called.
    const int listener = listenLoopback(port);
    std::thread writer([&] {
      const int fd = connectLoopback(port);
      writeAll(fd, bytes.data(), bytes.size());
      close(fd);
    });
    const int fd = accept(listener, nullptr, nullptr);
    std::vector<char> buffer(1 << 16);
    size_t total = 0;
    // Ends when the writer closes its socket and recv gives 0, so the total shows whether the copy
    // was complete.
    for (ssize_t n; (n = recv(fd, buffer.data(), buffer.size(), 0)) > 0;) total += size_t(n);
    writer.join();
    close(fd);
    close(listener);
    if (total != kFileSize) state.SkipWithError("short copy");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileSize));
}
BENCHMARK(BM_PlainTcpCopy)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MsrpChatRoundTrips(benchmark::State& state) {
  quiet();
  Root root;
  SAL::ConfigurationStore::clear();
  SAL::SmartPtr<SAL::TimerManager> timers = SAL::TimerManager::createVirtual(1700000000000);
  {
    End alice(timers.get(), "alice"), bob(timers.get(), "bob");
    SAL::SmartPtr<Events> aliceEvents = SAL::adopt(new Events()), bobEvents = SAL::adopt(new Events());
    MSRPChatSessionPtr a, b;
    MSRPChatSession::create(a, alice.dialog.get(), 0, 0, MSRPChatSession::Parameters());
    MSRPChatSession::create(b, bob.dialog.get(), 0, 0, MSRPChatSession::Parameters());
    a->setMSRPHandler(aliceEvents.get());
    b->setMSRPHandler(bobEvents.get());
    bool ready = b->handleOffer(a->getLocalSDPOffer()) == MEDIA_OFFER_ADD_ACCEPTABLE;
    if (ready) {
      b->acceptPendingChange();
      ready = a->handleAnswer(b->getLocalSDPAnswer());
      b->startMedia();
      a->startMedia();
      // A refused answer skips the 10 second wait. Only alice's connection is awaited, as she does
      // the sending.
      ready = ready && aliceEvents->wait(aliceEvents->m_connected, 1, 10000);
    }
    // There is no return here, so a failed setup still reaches the quit calls and the tracker's
    // release below.
    if (!ready) state.SkipWithError("the chat did not connect");
    SimpleMessage message;
    message.setHeader("Content-Type", "text/plain");
    message.setBody(aString(kChatText), false);
    for (auto _ : state) {
      if (!ready) break;
      const int before = aliceEvents->m_acked;
      for (int i = 0; i < kRoundTrips; ++i) {
        a->sendMessage(message, false, true);
        // One message is in flight at a time, so the target grows by one per send: with before =
        // 0, the first waits for 1 and the last for 2000.
        if (!aliceEvents->wait(aliceEvents->m_acked, before + i + 1, 10000)) {
          state.SkipWithError("a SEND was not answered");
          break;
        }
      }
    }
    // The inverse of the rate is the mean round trip: 20000 items per second would mean 50
    // microseconds each.
    state.SetItemsProcessed(int64_t(state.iterations()) * kRoundTrips);
    a->quit();
    b->quit();
  }
  timers->quit();
  MediaSessionTrackerImpl::releaseInstance();
}
BENCHMARK(BM_MsrpChatRoundTrips)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same number of round trips of frames the size of a chat SEND and its
// 200 over one loopback TCP connection.
void BM_TcpPingPong(benchmark::State& state) {
  const std::string request(360, 'q'), answer(120, 'a');
  for (auto _ : state) {
    uint16_t port = 0;
    const int listener = listenLoopback(port);
    std::thread peer([&] {
      const int fd = accept(listener, nullptr, nullptr);
      std::string in(request.size(), '\0');
      for (int i = 0; i < kRoundTrips && readAll(fd, in.data(), in.size()); ++i)
        writeAll(fd, answer.data(), answer.size());
      close(fd);
    });
    const int fd = connectLoopback(port);
    std::string in(answer.size(), '\0');
    for (int i = 0; i < kRoundTrips; ++i) {
      if (!writeAll(fd, request.data(), request.size()) || !readAll(fd, in.data(), in.size())) {
        state.SkipWithError("ping-pong broke");
        break;
      }
    }
    // Closed before the join: after a broken exchange the peer may still be blocked in recv, and
    // end of stream lets it finish. In the other order the join could hang.
    close(fd);
    peer.join();
    close(listener);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kRoundTrips);
}
BENCHMARK(BM_TcpPingPong)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
