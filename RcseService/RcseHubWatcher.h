#pragma once
// The hub watcher in use: the hub application counts as present while the
// platform reports the identifier of "hubguid.txt" as installed, and as gone
// on the third check in a row that finds the identifier but not the
// application. Events for the background agent are appended to the SIM's
// "<IMSI>_events.txt".
//
// IsOneAlive runs on the proxy's threads only; WaitForHeartbeat on any
// producer's thread (each append is one whole line).
#include <cstddef>
#include <cstdint>
#include <string>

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

  uint32_t Misses() const { return m_misses; }

 private:
  uint32_t m_misses = 0;
};
