/*
 * Reads the small text file that describes an update copy: a version number on the first line, a
 * file name on the second. DllInfo reads a bounded part of the file and ParseDllInfo splits it,
 * noting whether the name was read whole. The name is stored as found; IsPlainUpdateName is a
 * separate check that callers must make themselves.
 */
#include "Skellan/UpdateDescriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace Skellan {

namespace {

// One line without its line feed (and a carriage return before it); at is
// moved past the line feed. ended says whether a line feed ended it.
std::string_view nextLine(std::string_view text, size_t& at, bool& ended) {
  if (at >= text.size()) {
    ended = false;
    return {};
  }
  size_t end = text.find('\n', at);
  ended = end != std::string_view::npos;
  if (!ended) end = text.size();
  std::string_view line = text.substr(at, end - at);
  at = ended ? end + 1 : text.size();
  // Only a carriage return before a line feed is dropped; an unended last line keeps its own.
  if (ended && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

// Skips leading white space, takes one sign, and stops at the first other character: "12abc" gives
// 12, "abc" gives 0, and "3000000000" is clamped to 2147483647.
int32_t ParseDllVersionNumber(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && isSpace(line[i])) ++i;
  bool negative = false;
  if (i < line.size() && (line[i] == '+' || line[i] == '-')) negative = line[i++] == '-';
  // Accumulated as a magnitude that saturates at 2^63.
  constexpr uint64_t kLimit = uint64_t(1) << 63;
  uint64_t value = 0;
  for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
    const unsigned digit = unsigned(line[i] - '0');
    // Tests before multiplying, so the product cannot wrap; once at the limit, the value stays
    // there however many digits follow.
    value = value > (kLimit - digit) / 10 ? kLimit : value * 10 + digit;
  }
  constexpr uint64_t kMaxPositive = uint64_t(std::numeric_limits<int32_t>::max());
  constexpr uint64_t kMaxNegative = kMaxPositive + 1;
  // The lowest value is returned directly, because its magnitude does not fit a positive int32_t.
  if (negative) return value >= kMaxNegative ? std::numeric_limits<int32_t>::min() : -int32_t(value);
  return value >= kMaxPositive ? std::numeric_limits<int32_t>::max() : int32_t(value);
}

DllInfoRecord ParseDllInfo(std::string_view text, bool complete) {
  DllInfoRecord record;
  size_t at = 0;
  bool ended = false;
  record.version = ParseDllVersionNumber(nextLine(text, at, ended));
  const std::string_view name = nextLine(text, at, ended);
  record.name.assign(name);
  // A second line cut by the read limit is not the name the file holds.
  record.nameWhole = ended || complete;
  return record;
}

bool IsPlainUpdateName(std::string_view name) {
  if (name.empty() || name.size() > 23) return false;
  // No slash passes, so the name cannot lead out of its folder.
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  // Refuses names such as "a..so", whose characters are each allowed.
  if (name.find("..") != std::string_view::npos) return false;
  return name.size() >= 3 && name.substr(name.size() - 3) == ".so";
}

namespace SkellanUtil {

bool DllInfo(const std::string& updateFolder, DllInfoRecord& record) {
  const std::string path = updateFolder + "/" + kDllInfoFileName;
  // O_NONBLOCK keeps a FIFO from blocking here before the type check.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  // The extra byte tells a file of exactly the limit, which is complete, from a longer one, which
  // is cut.
  std::string text(kDllInfoMaxBytes + 1, '\0');
  size_t have = 0;
  while (have < text.size()) {
    const ssize_t n = read(fd, text.data() + have, text.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += size_t(n);
  }
  close(fd);
  const bool complete = have <= kDllInfoMaxBytes;
  text.resize(complete ? have : kDllInfoMaxBytes);
  record = ParseDllInfo(text, complete);
  return true;
}

}  // namespace SkellanUtil

}  // namespace Skellan
