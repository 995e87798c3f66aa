#pragma once
// What the service benchmarks share: a plain AF_UNIX request/reply peer (the
// figure the bridge is read against), a started service with the stand-in
// application connected through the real bridge, a recording observer whose
// capability services a benchmark may replace, the encoded size of a record,
// and the wake-ups of the process's threads over a quiet period.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Penlark/IpcArg/IpcArg.h"
#include "Platform/DataRoot.h"
#include "RcseService/RcseCapabilityMonitor.h"
#include "RcseService/RcseService.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "tests/RcseService/RcseShellDoubles.h"
#include "tests/support/WaitUntil.h"
#include "tools/phoneapp/PhoneApp.h"

namespace servicebench {

// ---------------------------------------------------------------------------
// The plain side: a socket pair and a peer thread answering each request.

// A request on the wire: its length, the length of the reply (kEcho: the
// request's own bytes back), then the bytes.
constexpr uint32_t kEcho = 0xffffffffu;

inline bool writeAll(int fd, const void* data, size_t length) {
  const char* p = static_cast<const char*>(data);
  while (length) {
    const ssize_t n = ::send(fd, p, length, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    length -= size_t(n);
  }
  return true;
}

inline bool readAll(int fd, void* data, size_t length) {
  char* p = static_cast<char*>(data);
  while (length) {
    const ssize_t n = ::recv(fd, p, length, 0);
    if (n <= 0) return false;
    p += n;
    length -= size_t(n);
  }
  return true;
}

class PlainPeer {
 public:
  PlainPeer() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, m_fds) != 0) std::abort();
    m_thread = std::thread([this] { serve(); });
  }
  ~PlainPeer() {
    ::shutdown(m_fds[0], SHUT_RDWR);
    m_thread.join();
    ::close(m_fds[0]);
    ::close(m_fds[1]);
  }
  PlainPeer(const PlainPeer&) = delete;
  PlainPeer& operator=(const PlainPeer&) = delete;

  // One exchange: the bytes out, the reply (replyLength bytes, or the same
  // bytes back for kEcho) in.
  bool exchange(const std::string& request, uint32_t replyLength) {
    const uint32_t header[2] = {uint32_t(request.size()), replyLength};
    if (!writeAll(m_fds[0], header, sizeof header) || !writeAll(m_fds[0], request.data(), request.size()))
      return false;
    m_reply.resize(replyLength == kEcho ? request.size() : replyLength);
    return readAll(m_fds[0], m_reply.data(), m_reply.size());
  }

 private:
  void serve() {
    std::string request;
    std::string reply;
    for (;;) {
      uint32_t header[2];
      if (!readAll(m_fds[1], header, sizeof header)) return;
      request.resize(header[0]);
      if (!readAll(m_fds[1], request.data(), request.size())) return;
      if (header[1] == kEcho) {
        if (!writeAll(m_fds[1], request.data(), request.size())) return;
      } else {
        reply.assign(header[1], '\0');
        if (!writeAll(m_fds[1], reply.data(), reply.size())) return;
      }
    }
  }

  int m_fds[2] = {-1, -1};
  std::thread m_thread;
  std::string m_reply;
};

// The encoded text of a command record as the stand-in sends it.
inline std::string encodedCommand(int32_t code, const phoneapp::Fields& fields) {
  IpcArgRecord record;
  record.SetCode(code);
  for (const auto& [field, value] : fields) {
    if (IpcArgRecord::IsTextField(field)) record.SetTextField(field, value.c_str());
    else record.SetNumberField(field, std::atoi(value.c_str()));
  }
  if (record.Encode() < 0) return std::string();
  return std::string(record.Text(), size_t(record.TextLength()));
}

// ---------------------------------------------------------------------------
// The service side.

// Counts the application's events by code as they arrive (the stand-in's
// serving thread) and lets the benchmark wait for a count.
class EventCounter {
 public:
  void attach(phoneapp::PhoneApp& app) {
    app.SetEventCallback([this](const phoneapp::Event& e) {
      if (e.kind != "command" || e.source != "app") return;
      std::lock_guard<std::mutex> hold(m_lock);
      ++m_counts[e.code];
      m_changed.notify_all();
    });
  }
  uint64_t count(int32_t code) {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_counts[code];
  }
  // Waits until count events with the code have arrived; false on time-out.
  bool waitFor(int32_t code, uint64_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> hold(m_lock);
    return m_changed.wait_for(hold, limit, [&] { return m_counts[code] >= count; });
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::map<int32_t, uint64_t> m_counts;
};

// A recording observer (the service tests' double) whose capability services
// a benchmark may answer differently.
using Observer = shelltest::RecordingObserver;

// A private data root with a SIM in the device file, a resolver file of its
// own, the stand-in application's downlinks and the hub installed, the
// service started and the application connected in the foreground. The
// observer the service creates comes from make (the recording observer when
// empty).
class ServiceSetup {
 public:
  using MakeObserver = std::function<Observer*(RcseObserverCallback*)>;

  explicit ServiceSetup(MakeObserver make = nullptr) {
    const std::string root = m_root.dir().path();
    Platform::ensureFolder(Platform::Folder::Shared);
    Platform::ensureFolder(Platform::Folder::AppLocal);
    std::ofstream(root + "/local/device.conf")
        << "imsi=001010123456789\nmccmnc=001001\nimei=490154203237518\nbearer=100\nconnected=1\n";
    std::ofstream(root + "/resolv.conf") << "nameserver 127.0.0.1\n";
    SAL::ConfigurationStore::setString("Platform.Bearer.ResolverFile", (root + "/resolv.conf").c_str());
    // Loopback counts as WLAN, so the bearer is the same on every machine.
    SAL::ConfigurationStore::setString("Platform.Bearer.Wlan", "lo");
    RcseService::SetObserverFactory([this, make](const RcseObserverParts& parts) {
      Observer* observer = make ? make(parts.listener) : new Observer(parts.listener, true);
      m_observer = observer;
      return SAL::SmartPtr<RcseObserverControl>(SAL::adopt(static_cast<RcseObserverControl*>(observer)));
    });
    m_ok = app.StartDownlinks();
    app.SetInstalled("hub-1", true);
    m_ok = m_ok && RcseService::SetHubGuid("hub-1");
    service = std::make_unique<RcseService>(nullptr);
    m_ok = m_ok && service->Start() == 1 && app.ConnectUplink() == 0 && app.Foreground() == 0;
  }
  ~ServiceSetup() {
    if (service) service->Stop();
    service.reset();
    app.StopDownlinks();
    RcseService::SetObserverFactory(nullptr);
    SAL::ConfigurationStore::remove("Platform.Bearer.Wlan");
    SAL::ConfigurationStore::remove("Platform.Bearer.ResolverFile");
  }
  ServiceSetup(const ServiceSetup&) = delete;
  ServiceSetup& operator=(const ServiceSetup&) = delete;

  bool ok() const { return m_ok; }
  // Waits until SIM and bearer are ready and the observer is started (the
  // commands then reach it).
  bool waitReady(int timeoutMs = 15000) {
    return testsupport::waitUntil(
        [&] {
          Observer* observer = m_observer.load();
          return service->CapabilityMonitor().IsResourcesReserved() && observer && observer->Has("Start");
        },
        timeoutMs);
  }
  Observer* observer() { return m_observer.load(); }

  // The bytes of the application's events with the code, oldest first.
  std::vector<std::string> received(int32_t code) {
    std::vector<std::string> out;
    for (const phoneapp::Event& e : app.Events())
      if (e.kind == "command" && e.source == "app" && e.code == code) out.emplace_back(e.bytes.begin(), e.bytes.end());
    return out;
  }

 private:
  shelltest::ShellRoot m_root;
  bool m_ok = false;
  std::atomic<Observer*> m_observer{nullptr};

 public:
  phoneapp::PhoneApp app;
  std::unique_ptr<RcseService> service;
};

// ---------------------------------------------------------------------------
// Thread wake-ups: context switches of every thread of the process.

struct ThreadState {
  std::string name;
  std::string wchan;  // where it waits
  uint64_t switches = 0;
};

inline std::string firstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

inline std::map<int, ThreadState> threadStates() {
  std::map<int, ThreadState> out;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return out;
  while (dirent* entry = ::readdir(dir)) {
    const int tid = std::atoi(entry->d_name);
    if (tid <= 0) continue;
    const std::string base = std::string("/proc/self/task/") + entry->d_name + "/";
    ThreadState state;
    state.name = firstLine(base + "comm");
    state.wchan = firstLine(base + "wchan");
    std::ifstream status(base + "status");
    std::string line;
    while (std::getline(status, line)) {
      unsigned long long value = 0;
      if (std::sscanf(line.c_str(), "voluntary_ctxt_switches: %llu", &value) == 1) state.switches += value;
      if (std::sscanf(line.c_str(), "nonvoluntary_ctxt_switches: %llu", &value) == 1) state.switches += value;
    }
    out[tid] = state;
  }
  ::closedir(dir);
  return out;
}

// The threads (but the caller's) that switched during the period, as
// "tid name (wchan) +n", and their total.
struct Wakeups {
  uint64_t total = 0;
  std::vector<std::string> threads;
};

inline Wakeups wakeupsOver(std::chrono::seconds period) {
  const int self = int(::gettid());
  const std::map<int, ThreadState> before = threadStates();
  std::this_thread::sleep_for(period);
  const std::map<int, ThreadState> after = threadStates();
  Wakeups out;
  for (const auto& [tid, state] : after) {
    if (tid == self) continue;
    const auto was = before.find(tid);
    const uint64_t delta = was == before.end() ? state.switches : state.switches - was->second.switches;
    if (delta == 0) continue;
    out.total += delta;
    out.threads.push_back(std::to_string(tid) + " " + state.name + " (" + state.wchan + ") +" + std::to_string(delta) +
                          (was == before.end() ? " new" : ""));
  }
  for (const auto& [tid, state] : before)
    if (!after.count(tid)) out.threads.push_back(std::to_string(tid) + " " + state.name + " ended");
  return out;
}

// The threads of the process now, as "tid name (wchan)".
inline std::vector<std::string> threadList() {
  std::vector<std::string> out;
  for (const auto& [tid, state] : threadStates())
    out.push_back(std::to_string(tid) + " " + state.name + " (" + state.wchan + ")");
  return out;
}

}  // namespace servicebench
