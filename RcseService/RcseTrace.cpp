#include "RcseService/RcseTrace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "Platform/DataRoot.h"
#include "SAL/OS/Mutex.h"
#include "SAL/OS/PcapFile.h"

namespace {

// Bit 0: tracing on. Bit 31: the environment has been read.
std::atomic<uint32_t> g_traceWord{0};
constexpr uint32_t TraceOn = 1u;
constexpr uint32_t TraceConfigured = 1u << 31;

SAL::Mutex g_sinkLock;
int g_fd SAL_GUARDED_BY(g_sinkLock) = -1;  // STDERR_FILENO or a file of ours
bool g_ownFd SAL_GUARDED_BY(g_sinkLock) = false;

void configure() {
  SAL::MutexLock guard(g_sinkLock);
  if (g_ownFd && g_fd >= 0) close(g_fd);
  g_fd = -1;
  g_ownFd = false;
  uint32_t word = TraceConfigured;
  const char* setting = std::getenv("RCSE_TRACE");
  if (setting && *setting) {
    if (std::strcmp(setting, "stderr") == 0) {
      g_fd = STDERR_FILENO;
      word |= TraceOn;
    } else {
      // A plain name in the capture folder: the setting never places a file
      // elsewhere, and an existing symlink there is not followed.
      const std::string name = Platform::plainName(setting);
      const std::string folder = SAL::PcapFile::traceFolder();
      if (!name.empty() && !folder.empty()) {
        const std::string path = folder + "/" + name;
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
          g_fd = fd;
          g_ownFd = true;
          word |= TraceOn;
        }
      }
    }
  }
  g_traceWord.store(word, std::memory_order_release);
}

}  // namespace

bool RcseTrace::Enabled() {
  uint32_t word = g_traceWord.load(std::memory_order_acquire);
  if (!(word & TraceConfigured)) {
    configure();
    word = g_traceWord.load(std::memory_order_acquire);
  }
  return (word & TraceOn) != 0;
}

void RcseTrace::Reconfigure() { configure(); }

std::string_view RcseTrace::CutUtf8(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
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
  std::string event(method ? method : "NULL");
  event += ' ';
  event += CutUtf8(message, MaxMessage);
  if (event.empty() || event.back() != '\n') event += '\n';
  SAL::MutexLock guard(g_sinkLock);
  if (g_fd < 0) return;
  const char* data = event.data();
  size_t left = event.size();
  while (left > 0) {
    const ssize_t n = ::write(g_fd, data, left);
    if (n <= 0) break;  // a trace failure never changes the traced code
    data += n;
    left -= static_cast<size_t>(n);
  }
}
