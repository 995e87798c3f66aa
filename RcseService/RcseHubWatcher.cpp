#include "RcseService/RcseHubWatcher.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "Platform/DataRoot.h"
#include "RcseService/RcseIpcDatapath.h"
#include "RcseService/RcseService.h"
#include "RcseService/RcseTrace.h"
#include "SAL/Utils/Web.h"

namespace {
std::mutex g_appendLock;  // one line at a time into the event files
}

RcseAppLiveness& RcseHubWatcher::IsOneAlive(RcseAppLiveness& result) {
  RCSE_TRACE_ENTRY("RcseHubWatcher::IsOneAlive");
  result.status = Installed;
  result.nextWait = 0;
  char guid[RcseService::HubGuidBufferSize] = {};
  if (!RcseService::GetHubGuid(guid)) {
    RCSE_TRACE_LINE("RcseHubWatcher::IsOneAlive", "Hub GUID " << guid << " was NOT found");
    result.status = Undecided;
    result.nextWait = LongWait;
    RCSE_TRACE_LINE("RcseHubWatcher::IsOneAlive", "App has NOT started. Lets wait for " << result.nextWait);
    RCSE_TRACE_EXIT("RcseHubWatcher::IsOneAlive");
    return result;
  }
  RCSE_TRACE_LINE("RcseHubWatcher::IsOneAlive", "Hub GUID " << guid << " was found");
  const SAL::wString wide = SAL::utf8ToWString(guid);
  bool answered = false;
  const bool installed = RcseIpcDatapath::GetInstance().IsAppInstalled(wide.c_str(), &answered);
  if (!answered) {
    // Only an answer "not installed" counts as a miss: a query that failed
    // (no downlink, the agent not served) is asked again soon, uncounted.
    result.status = Undecided;
    result.nextWait = ShortWait;
    RCSE_TRACE_LINE("RcseHubWatcher::IsOneAlive", "Installation query failed. Lets wait for " << result.nextWait);
  } else if (installed) {
    result.status = Installed;
    result.nextWait = LongWait;
    m_misses = 0;
    RCSE_TRACE_TEXT("RcseHubWatcher::IsOneAlive", "App has started and on disk. Lets go ");
  } else if (++m_misses < 3) {
    result.status = Undecided;
    result.nextWait = ShortWait;
    RCSE_TRACE_LINE("RcseHubWatcher::IsOneAlive",
                    "App has started, but not on disk. Lets wait for " << result.nextWait);
  } else {
    result.status = Uninstalled;
    result.nextWait = LongWait;
    RCSE_TRACE_LINE("RcseHubWatcher::IsOneAlive", "App is NOT on disk and tried " << m_misses << " times");
    RCSE_TRACE_TEXT("RcseHubWatcher::IsOneAlive", "Hub uninstallation detected!!");
    m_misses = 0;
  }
  RCSE_TRACE_EXIT("RcseHubWatcher::IsOneAlive");
  return result;
}

void RcseHubWatcher::OnHeartbeatReceived(int32_t code) {
  RCSE_TRACE_ENTRY("RcseHubWatcher::OnHeartbeatReceived");
  RCSE_TRACE_LINE("RcseHubWatcher::OnHeartbeatReceived", "command = " << code);
  RCSE_TRACE_EXIT("RcseHubWatcher::OnHeartbeatReceived");
}

int32_t RcseHubWatcher::WaitForHeartbeat(RcseIpcCommandEvent& event, const char* imsi, int32_t flag) {
  RCSE_TRACE_ENTRY("RcseHubWatcher::WaitForHeartbeat");
  const std::string path = ImsiFilePath(imsi, "_events.txt");
  if (!path.empty()) {
    RCSE_TRACE_LINE("RcseHubWatcher::SaveEvent", "Caching event persistently to file " << path);
    const int32_t length = event.Record().TextLength();
    if (length > 0 && !AppendTextLine(path, event.Record().Text(), static_cast<size_t>(length))) {
      RCSE_TRACE_LINE("RcseHubWatcher::SaveEvent", "Failed to open bg events file, err = " << errno);
    }
  }
  RCSE_TRACE_EXIT("RcseHubWatcher::WaitForHeartbeat");
  return flag;
}

std::string RcseHubWatcher::ImsiFilePath(const char* imsi, const char* suffix) {
  if (!imsi) return std::string();
  const size_t n = std::strlen(imsi);
  if (n < 6 || n > 15) return std::string();
  for (size_t i = 0; i < n; ++i)
    if (imsi[i] < '0' || imsi[i] > '9') return std::string();
  return Platform::folderPathWithSlash(Platform::Folder::Shared) + imsi + suffix;
}

bool RcseHubWatcher::AppendTextLine(const std::string& path, const char* bytes, size_t length) {
  std::string line;
  line.reserve(length + length / 8 + 2);
  for (size_t i = 0; i < length; ++i) {
    if (bytes[i] == '\n') line += '\r';
    line += bytes[i];
  }
  line += "\r\n";
  std::lock_guard<std::mutex> hold(g_appendLock);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) return false;
  const ssize_t written = ::write(fd, line.data(), line.size());
  close(fd);
  return written == static_cast<ssize_t>(line.size());
}
