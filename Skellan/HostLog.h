#pragma once
// The host program's readable lines: one line per event on standard error
// ("skellan: <text>"), muted by --quiet. Tests give it a sink of their own.
#include <functional>
#include <string>

namespace Skellan {

class HostLog {
 public:
  using Sink = std::function<void(const std::string& line)>;

  // Lines go to standard error unless quiet.
  explicit HostLog(bool quiet = false);
  // Lines go to the sink (tests).
  explicit HostLog(Sink sink);

  // Writes one line; may be called from any thread (one write per line).
  void line(const std::string& text) const;

 private:
  bool m_quiet = false;
  Sink m_sink;
};

}  // namespace Skellan
