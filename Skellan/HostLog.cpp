/*
 * Sends each line to the sink if there is one, otherwise to standard error unless quiet.
 */
#include "Skellan/HostLog.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace Skellan {

HostLog::HostLog(bool quiet) : m_quiet(quiet) {}

HostLog::HostLog(Sink sink) : m_sink(std::move(sink)) {}

void HostLog::line(const std::string& text) const {
  // The sink gets the bare text, without prefix or newline.
  if (m_sink) {
    m_sink(text);
    return;
  }
  if (m_quiet) return;
  const std::string out = "skellan: " + text + "\n";
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::write(STDERR_FILENO, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A failed write drops the rest silently.
    if (n <= 0) return;
    done += size_t(n);
  }
}

}  // namespace Skellan
