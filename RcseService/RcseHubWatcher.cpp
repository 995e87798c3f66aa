/*
 * Decides whether the hub application is still present and keeps events that cannot be delivered
 * at once. One watcher asks the datapath about the installed application and appends events to a
 * file per SIM; the other derives presence from the time of the last heartbeat and holds events in
 * memory until a command arrives. Both answer a check with a status and the wait before the next
 * one, and both need several unsuccessful checks before they report Uninstalled. In the heartbeat
 * variant, checks raise the request counter and an incoming command sets it back and either starts
 * the service or flushes the held events.
 */
#include "RcseService/RcseHubWatcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "Platform/DataRoot.h"
#include "Platform/ManufacturerTrigger.h"
#include "RcseService/RcseIpcDatapath.h"
#include "RcseService/RcseService.h"
#include "RcseService/RcseServiceProxy.h"
#include "RcseService/RcseTrace.h"
#include "SAL/Utils/Web.h"

namespace {
std::mutex g_appendLock;  // one line at a time into the event files
}

// Fills the caller's result and returns the same object. With answers "not installed" in a row,
// m_misses goes to 1 and 2 with Undecided and a short wait, then to 3 with Uninstalled. The lock
// is held during the installation query too, so Misses() waits for a running check.
RcseAppLiveness& RcseHubWatcher::IsOneAlive(RcseAppLiveness& result) {
  RCSE_TRACE_ENTRY("RcseHubWatcher::IsOneAlive");
  // The loop's check and a host's Start may ask together: the misses are
  // counted one check at a time.
  std::lock_guard<std::mutex> hold(m_checkLock);
  result.status = Installed;
  result.nextWait = 0;
  char guid[RcseService::HubGuidBufferSize] = {};
  if (!RcseService::GetHubGuid(guid)) {
    RCSE_TRACE_LINE("RcseHubWatcher::IsOneAlive", "Hub GUID " << guid << " was NOT found");
    // Without an identifier there is nothing to ask the platform about. The miss counter keeps its
    // value, since this says nothing about the installation.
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
    // One positive answer ends the series, so only uninterrupted misses add up to an
    // uninstallation.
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
    // Starts a new series: after reporting Uninstalled, three further misses are needed before it
    // is reported again.
    m_misses = 0;
  }
  RCSE_TRACE_EXIT("RcseHubWatcher::IsOneAlive");
  return result;
}

// Heartbeats play no part in this watcher's decision, so the command is only traced.
void RcseHubWatcher::OnHeartbeatReceived(int32_t code) {
  RCSE_TRACE_ENTRY("RcseHubWatcher::OnHeartbeatReceived");
  RCSE_TRACE_LINE("RcseHubWatcher::OnHeartbeatReceived", "command = " << code);
  RCSE_TRACE_EXIT("RcseHubWatcher::OnHeartbeatReceived");
}

// Despite its name it does not block for a heartbeat: it appends the event's text to the SIM's
// file and returns the flag as given, whether or not a line was written. The record must be
// encoded beforehand, because a text length of 0 or less writes nothing.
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

// As only digits pass, the IMSI cannot bring a slash or a dot into the path. Five digits such as
// "00101" give "", which WaitForHeartbeat takes as "do not store".
std::string RcseHubWatcher::ImsiFilePath(const char* imsi, const char* suffix) {
  if (!imsi) return std::string();
  const size_t n = std::strlen(imsi);
  if (n < 6 || n > 15) return std::string();
  for (size_t i = 0; i < n; ++i)
    if (imsi[i] < '0' || imsi[i] > '9') return std::string();
  return Platform::folderPathWithSlash(Platform::Folder::Shared) + imsi + suffix;
}

// The 3 bytes "a", LF, "b" become the 6 bytes "a", CR, LF, "b", CR, LF. A CR already in the input
// is kept, so CR LF comes out as CR CR LF.
bool RcseHubWatcher::AppendTextLine(const std::string& path, const char* bytes, size_t length) {
  std::string line;
  // One eighth extra is only a guess at the number of line feeds; the string grows if there are
  // more.
  line.reserve(length + length / 8 + 2);
  for (size_t i = 0; i < length; ++i) {
    if (bytes[i] == '\n') line += '\r';
    line += bytes[i];
  }
  line += "\r\n";
  std::lock_guard<std::mutex> hold(g_appendLock);
  // O_APPEND puts each write at the current end of the file, and O_NOFOLLOW makes the open fail if
  // the last path component is a symbolic link.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) return false;
  const ssize_t written = ::write(fd, line.data(), line.size());
  close(fd);
  // A partial write counts as failure, though the bytes that got through stay in the file.
  return written == static_cast<ssize_t>(line.size());
}

// ---- Heartbeat monitor

namespace {

// The monotonic clock is not moved by changes to the wall clock, so idle times stay meaningful.
// For example 12 s and 345000000 ns give 12345.
uint64_t monotonicMs() {
  timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

// Any failure of stat counts as "not there", not only a missing file.
bool hubGuidFileExists() {
  struct stat info {};
  return stat((Platform::folderPathWithSlash(Platform::Folder::Shared) + "hubguid.txt").c_str(), &info) == 0;
}

}  // namespace

// The owner is kept as a plain pointer and may be null, in which case no command starts the
// service; otherwise it must outlive the monitor.
RcseHeartbeatMonitor::RcseHeartbeatMonitor(RcseServiceStarter* owner, std::function<uint64_t()> ticks)
    : m_owner(owner), m_ticks(ticks ? std::move(ticks) : std::function<uint64_t()>(monotonicMs)) {}

RcseAppLiveness& RcseHeartbeatMonitor::IsOneAlive(RcseAppLiveness& result) {
  constexpr const char* Method = "RcseHeartbeatMonitor::IsOneAlive";
  RCSE_TRACE_ENTRY(Method);
  const uint64_t now = m_ticks();
  // This is 0 until the first heartbeat, so up to then the idle time equals the tick count itself.
  const uint64_t last = m_lastHeartbeat.load();
  const uint64_t idle = now - last;
  RCSE_TRACE_LINE(Method, "Now is " << now);
  RCSE_TRACE_LINE(Method, "Last heartbeat was " << last);
  RCSE_TRACE_LINE(Method, "Idle time = " << idle);
  if (idle <= LongWait) {
    result.status = Installed;
    result.nextWait = LongWait;
    RCSE_TRACE_TEXT(Method, "Heartbeat within an hour => Alive");
  } else {
    RCSE_TRACE_TEXT(Method, "No heartbeat within an hour => Possible dead");
    // The counter is read before it is raised: checks that find 0, 1 and 2 each send a request,
    // and the fourth finds 3 and gives up.
    if (m_requests.load() < 3) {
      result.status = Undecided;
      result.nextWait = ShortWait;
    } else {
      result.status = Uninstalled;
      result.nextWait = LongWait;
      RCSE_TRACE_LINE(Method, "Asked " << 3 << " times. No heartbeat => Dead");
    }
  }
  // This must come before the test for the file below: an Undecided set there means "never
  // started", which should neither send a request nor count as one.
  if (result.status == Undecided) {
    RCSE_TRACE_TEXT(Method, "Must wait => request heartbeat");
    ++m_requests;
    RequestHeartbeat();
  } else {
    m_requests = 0;
  }
  if (result.status == Installed) {
    if (!hubGuidFileExists()) {
      RCSE_TRACE_TEXT(Method, "App is alive but app has never been started => Must wait");
      // Only the status changes; the long wait chosen above stays.
      result.status = Undecided;
    } else {
      RCSE_TRACE_TEXT(Method, "App is alive and has been started at least once");
    }
  }
  RCSE_TRACE_EXIT(Method);
  return result;
}

// Starting and flushing exclude each other: a command that starts the service leaves the held
// events in the cache until a later command.
void RcseHeartbeatMonitor::OnHeartbeatReceived(int32_t code) {
  constexpr const char* Method = "RcseHeartbeatMonitor::OnHeartbeatReceived";
  RCSE_TRACE_ENTRY(Method);
  RCSE_TRACE_LINE(Method, "command = " << code);
  m_requests = 0;
  m_lastHeartbeat = m_ticks();
  if (code == StartCommand && m_owner && !m_owner->IsServiceStarted() && hubGuidFileExists()) {
    RCSE_TRACE_TEXT(Method, "Starting the service for the first time...");
    m_owner->OnServiceStart();
  } else if (CachedEvents() > 0) {
    RCSE_TRACE_TEXT(Method, "Flushing cache");
    FlushCache();
  }
  RCSE_TRACE_LINE(Method, "Last heartbeat is " << m_lastHeartbeat.load());
  RCSE_TRACE_EXIT(Method);
}

// The event is cached before the request goes out, so a heartbeat that answers quickly already
// finds it. IMSI and flag are not used, and the result is 0 in every case.
int32_t RcseHeartbeatMonitor::WaitForHeartbeat(RcseIpcCommandEvent& event, const char*, int32_t) {
  RCSE_TRACE_ENTRY("RcseHeartbeatMonitor::WaitForHeartbeat");
  CacheEvent(event);
  RequestHeartbeat();
  RCSE_TRACE_EXIT("RcseHeartbeatMonitor::WaitForHeartbeat");
  return 0;
}

size_t RcseHeartbeatMonitor::CachedEvents() {
  std::lock_guard<std::mutex> hold(m_cacheLock);
  return m_cache.size();
}

void RcseHeartbeatMonitor::CacheEvent(RcseIpcCommandEvent& event) {
  std::lock_guard<std::mutex> hold(m_cacheLock);
  // When the cache is full the new event is dropped and the 15 older ones are kept.
  if (m_cache.size() >= MaxCachedEvents) return;
  const char* text = event.Record().Text();
  // The text is copied, so the cached entry does not depend on the caller's record, and strnlen
  // bounds the copy even if no zero is found.
  m_cache.push_back(CachedEvent{event.Code(), std::string(text, strnlen(text, IpcArgRecord::kMaxText)),
                                event.Record().TextLength()});
  RCSE_TRACE_TEXT("RcseHeartbeatMonitor::CacheEvent", "Added");
}

// Events go out in the order they were cached. The lock is held throughout, so an event arriving
// meanwhile waits and is not wiped by the clear at the end.
void RcseHeartbeatMonitor::FlushCache() {
  constexpr const char* Method = "RcseHeartbeatMonitor::FlushCache";
  std::lock_guard<std::mutex> hold(m_cacheLock);
  RCSE_TRACE_LINE(Method, "Flushing " << m_cache.size() << " events");
  for (const CachedEvent& cached : m_cache) {
    // The length the record reported, within the text kept.
    const size_t length = std::min(cached.text.size(), static_cast<size_t>(std::max(cached.length, 0)));
    RcseIpcDatapath::GetInstance().Write(static_cast<uint32_t>(cached.code),
                                         reinterpret_cast<const uint8_t*>(cached.text.data()),
                                         static_cast<uint32_t>(length));
  }
  m_cache.clear();
  RCSE_TRACE_TEXT(Method, "Done. Cache is now empty");
}

void RcseHeartbeatMonitor::RequestHeartbeat() {
  constexpr const char* Method = "RcseHeartbeatMonitor::RequestHeartbeat";
  RCSE_TRACE_TEXT(Method, "RaiseDeviceManufacturerNotificationTrigger sending vesmo.rcse.event3");
  const int32_t result = Platform::raiseDeviceManufacturerNotificationTrigger(u"vesmo.rcse.event3");
  RCSE_TRACE_LINE(Method, "RaiseDeviceManufacturerNotificationTrigger returns " << result);
}
