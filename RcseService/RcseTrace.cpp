/*
 * Sends trace messages to one destination at a time: nowhere, a file descriptor or a list in
 * memory. Trace points test an atomic flag without a lock, and Write then cuts the message and
 * delivers it under g_sinkLock. Opening a destination sets the sink first and raises the flag
 * through OnEnable afterwards, while Unregister works in the opposite order. g_stateLock and
 * g_sinkLock are taken one after the other, never nested. The remaining functions convert text
 * between UTF-8 and UTF-16 within a size limit.
 */
#include "RcseService/RcseTrace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "Platform/DataRoot.h"
#include "SAL/Containers/Unicode.h"
#include "SAL/OS/Mutex.h"
#include "SAL/OS/PcapFile.h"

namespace {

// The event's enable bit: the one word every trace point loads.
std::atomic<bool> g_eventEnabled{false};

enum class Sink { Null, Fd, Memory };

SAL::Mutex g_stateLock;
// Enable state as the last callback left it.
bool g_sessionOn SAL_GUARDED_BY(g_stateLock) = false;
uint8_t g_level SAL_GUARDED_BY(g_stateLock) = 0;
uint64_t g_matchAny SAL_GUARDED_BY(g_stateLock) = 0;
uint64_t g_matchAll SAL_GUARDED_BY(g_stateLock) = 0;
bool g_registered SAL_GUARDED_BY(g_stateLock) = false;

SAL::Mutex g_sinkLock;
Sink g_sink SAL_GUARDED_BY(g_sinkLock) = Sink::Null;
int g_fd SAL_GUARDED_BY(g_sinkLock) = -1;  // STDERR_FILENO or a file of ours
bool g_ownFd SAL_GUARDED_BY(g_sinkLock) = false;
std::vector<RcseTrace::Event> g_memory SAL_GUARDED_BY(g_sinkLock);

// Closes only a descriptor opened here; standard error belongs to the process and stays open. The
// kept events are left alone.
void closeSinkLocked() SAL_REQUIRES(g_sinkLock) {
  if (g_ownFd && g_fd >= 0) close(g_fd);
  g_fd = -1;
  g_ownFd = false;
  g_sink = Sink::Null;
}

// Opens the back end RCSE_TRACE names; answers whether one listens.
bool openSinkFromEnvironment() {
  SAL::MutexLock guard(g_sinkLock);
  closeSinkLocked();
  const char* setting = std::getenv("RCSE_TRACE");
  if (!setting || !*setting) return false;
  if (std::strcmp(setting, "stderr") == 0) {
    g_fd = STDERR_FILENO;
    g_sink = Sink::Fd;
    return true;
  }
  // A plain name in the capture folder: the setting never places a file
  // elsewhere, and an existing symlink there is not followed.
  const std::string name = Platform::plainName(setting);
  const std::string folder = SAL::PcapFile::traceFolder();
  if (name.empty() || folder.empty()) return false;
  const std::string path = folder + "/" + name;
  // O_APPEND keeps events from earlier runs and puts each write at the current end of the file.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  g_fd = fd;
  g_ownFd = true;
  g_sink = Sink::Fd;
  return true;
}

// A session opened by a back end: level 0, every keyword.
void enableForSink(bool listening) {
  if (listening) {
    // These values satisfy EventEnabledFor: level 0 passes the level test, the all-ones mask
    // contains the event's keyword bit, and a matchAll of 0 demands nothing more.
    RcseTrace::OnEnable(RcseTrace::ControlEnable, 0, ~0ull, 0);
  } else {
    RcseTrace::OnEnable(RcseTrace::ControlDisable, 0, 0, 0);
  }
}

}  // namespace

// The acquire load pairs with the release stores in OnEnable.
bool RcseTrace::Enabled() { return g_eventEnabled.load(std::memory_order_acquire); }

void RcseTrace::OnEnable(uint32_t controlCode, uint8_t level, uint64_t matchAny, uint64_t matchAll) {
  SAL::MutexLock guard(g_stateLock);
  if (controlCode == ControlDisable) {
    g_sessionOn = false;
    g_level = 0;
    g_matchAny = 0;
    g_matchAll = 0;
    g_eventEnabled.store(false, std::memory_order_release);
  } else if (controlCode == ControlEnable) {
    g_level = level;
    g_matchAny = matchAny;
    g_matchAll = matchAll;
    g_sessionOn = true;
    // An enabled session does not by itself set the flag: at level 3 the event's level 4 is too
    // high, so the flag stays clear.
    g_eventEnabled.store(EventEnabledFor(level, matchAny, matchAll), std::memory_order_release);
  }
}

int RcseTrace::Register() {
  {
    SAL::MutexLock guard(g_stateLock);
    if (g_registered) return 0;
    g_registered = true;
  }
  // Called after g_stateLock is released, because OnEnable takes that lock itself.
  Reconfigure();
  return 0;
}

int RcseTrace::Unregister() {
  {
    SAL::MutexLock guard(g_stateLock);
    if (!g_registered) return 0;
    g_registered = false;
  }
  // The flag goes down before the sink closes. A Write already past its flag test then finds the
  // null sink under g_sinkLock and drops its event.
  OnEnable(ControlDisable, 0, 0, 0);
  SAL::MutexLock guard(g_sinkLock);
  closeSinkLocked();
  g_memory.clear();
  return 0;
}

void RcseTrace::Reconfigure() { enableForSink(openSinkFromEnvironment()); }

// Does not need Register. Events left from an earlier use are discarded before the flag goes up.
void RcseTrace::UseMemory() {
  {
    SAL::MutexLock guard(g_sinkLock);
    closeSinkLocked();
    g_memory.clear();
    g_sink = Sink::Memory;
  }
  enableForSink(true);
}

std::vector<RcseTrace::Event> RcseTrace::TakeMemory() {
  SAL::MutexLock guard(g_sinkLock);
  std::vector<Event> events;
  // The swap leaves the kept list empty while the memory sink stays active, so later events start
  // a new list.
  events.swap(g_memory);
  return events;
}

std::string_view RcseTrace::CutUtf8(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  // Reading text[end] is valid because the text is longer than limit here. For "a" followed by a
  // two-byte character and a limit of 2, text[2] is a continuation byte, so end drops to 1 and
  // only "a" remains.
  size_t end = limit;
  // Step back over continuation bytes: the cut lands before the lead byte of
  // the character that does not fit whole.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

void RcseTrace::Write(const char* method, const char* message) {
  Write(method, message ? std::string_view(message) : std::string_view("NULL"));
}

void RcseTrace::Write(const char* method, std::string_view message) {
  if (!Enabled()) return;
  const std::string_view name = method ? std::string_view(method) : std::string_view("NULL");
  const std::string_view cut = CutUtf8(message, MaxMessage);
  SAL::MutexLock guard(g_sinkLock);
  if (g_sink == Sink::Memory) {
    g_memory.push_back(Event{std::string(name), std::string(cut)});
    return;
  }
  if (g_sink != Sink::Fd || g_fd < 0) return;
  std::string event(name);
  event += ' ';
  event += cut;
  // Messages from the macros already end in a line feed, but one cut to MaxMessage has lost it.
  // The event is never empty here, since a space was added.
  if (event.back() != '\n') event += '\n';
  const char* data = event.data();
  size_t left = event.size();
  // Continues after a short write; the lock keeps other threads' events from landing between the
  // pieces.
  while (left > 0) {
    const ssize_t n = ::write(g_fd, data, left);
    if (n <= 0) break;  // a trace failure never changes the traced code
    data += n;
    left -= static_cast<size_t>(n);
  }
}

std::ostream& RcseTraceLine::stream() {
  m_used = true;
  return m_stream;
}

std::string RcseTraceLine::text() const {
  if (!m_used) return std::string();
  const std::string all = m_stream.str();
  return std::string(RcseTrace::CutUtf8(all, RcseTrace::MaxMessage));
}

std::string RcseTraceToNarrow(const char16_t* text, size_t length) {
  std::string out;
  if (!text || length == 0) return out;
  // One byte of length is set aside as if for a terminator; the zero check above keeps this
  // subtraction from wrapping. The text must end in a zero unit, which the scan below relies on.
  const size_t limit = length - 1;
  size_t units = 0;
  while (text[units] != 0) ++units;
  size_t i = 0;
  while (i < units) {
    uint32_t cp = 0;
    const int used = SAL::unicode::decodeUtf16(text + i, units - i, cp);
    char bytes[4];
    const int n = SAL::unicode::encodeUtf8(cp, bytes);
    // Stops at the first character that does not fit whole. With length 4 the limit is 3, so one
    // ASCII character and one two-byte character fit, and a second two-byte one is left out.
    if (out.size() + static_cast<size_t>(n) > limit) break;
    out.append(bytes, static_cast<size_t>(n));
    i += static_cast<size_t>(used);
  }
  return out;
}

std::u16string RcseTraceToWide(const char* text, size_t length) {
  std::u16string out;
  if (!text || length == 0) return out;
  const size_t limit = length - 1;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  const size_t avail = std::strlen(text);
  size_t i = 0;
  while (i < avail) {
    uint32_t cp = 0;
    int used = SAL::unicode::decodeUtf8(p + i, avail - i, cp);
    // An undecodable byte becomes "?" and counts as one byte used, so the loop always moves
    // forward.
    if (used <= 0) {
      cp = '?';
      used = 1;
    }
    char16_t units[2];
    const int n = SAL::unicode::encodeUtf16(cp, units);
    // A character outside the basic plane needs two units and is dropped whole if only one is
    // left, so no surrogate pair is split.
    if (out.size() + static_cast<size_t>(n) > limit) break;
    out.append(units, static_cast<size_t>(n));
    i += static_cast<size_t>(used);
  }
  return out;
}

std::ostream& operator<<(std::ostream& out, const RcseWideText& wide) {
  if (!wide.text) return out << "<null>";
  return out << RcseTraceToNarrow(wide.text, wide.maxBytes);
}
