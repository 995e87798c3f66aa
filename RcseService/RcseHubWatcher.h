#pragma once
// The hub watcher in use: the hub application counts as present while the
// platform reports the identifier of "hubguid.txt" as installed, and as gone
// on the third check in a row that finds the identifier but not the
// application. Events for the background agent are appended to the SIM's
// "<IMSI>_events.txt".
//
// IsOneAlive runs on the proxy's threads (its loop, and the host's Start),
// one check at a time; WaitForHeartbeat on any producer's thread (each
// append is one whole line).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "RcseService/RcseAppWatcher.h"

class RcseHubWatcher : public RcseAppWatcher {
 public:
  RcseHubWatcher() = default;

  RcseAppLiveness& IsOneAlive(RcseAppLiveness& result) override;
  void OnHeartbeatReceived(int32_t code) override;
  int32_t WaitForHeartbeat(RcseIpcCommandEvent& event, const char* imsi, int32_t flag) override;

  // The shared folder's "<IMSI><suffix>", or "" when the IMSI is not 6 to
  // 15 digits (it never names a file otherwise).
  static std::string ImsiFilePath(const char* imsi, const char* suffix);
  // Appends bytes and a line end as one line in text mode (every LF written
  // becomes CR LF) with one write, serialised with other appends.
  static bool AppendTextLine(const std::string& path, const char* bytes, size_t length);

  uint32_t Misses() const {
    std::lock_guard<std::mutex> hold(m_checkLock);
    return m_misses;
  }

 private:
  mutable std::mutex m_checkLock;  // one check at a time
  uint32_t m_misses = 0;           // guarded by m_checkLock
};

class RcseServiceStarter;

// The second watcher: presence by heartbeats. Every uplink command is a sign
// of life; an application silent for more than an hour is woken with the
// manufacturer trigger "vesmo.rcse.event3" (three requests 30 s apart, dead
// on the fourth check), and events are held in memory (at most 15) until
// the application answers. Nothing in the service creates one.
//
// The event cache is locked; the counter and the last heartbeat time are
// atomics (commands arrive on the bridge's threads, checks on the proxy's).
class RcseHeartbeatMonitor : public RcseHubWatcher {
 public:
  static constexpr size_t MaxCachedEvents = 15;
  static constexpr int32_t StartCommand = 2063;

  // ticks: milliseconds since system start (CLOCK_MONOTONIC when empty).
  explicit RcseHeartbeatMonitor(RcseServiceStarter* owner, std::function<uint64_t()> ticks = nullptr);

  RcseAppLiveness& IsOneAlive(RcseAppLiveness& result) override;
  void OnHeartbeatReceived(int32_t code) override;
  int32_t WaitForHeartbeat(RcseIpcCommandEvent& event, const char* imsi, int32_t flag) override;

  size_t CachedEvents();
  uint32_t Requests() const { return m_requests.load(); }

 private:
  struct CachedEvent {
    int32_t code;
    std::string text;
    int32_t length;
  };
  void CacheEvent(RcseIpcCommandEvent& event);
  void FlushCache();
  void RequestHeartbeat();

  RcseServiceStarter* m_owner;
  std::function<uint64_t()> m_ticks;
  std::atomic<uint32_t> m_requests{0};
  std::atomic<uint64_t> m_lastHeartbeat{0};
  std::mutex m_cacheLock;
  std::vector<CachedEvent> m_cache;  // guarded by m_cacheLock
};
