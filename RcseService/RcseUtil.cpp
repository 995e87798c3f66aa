/*
 * Probes, reads and copies files, and converts between UTF-16 and UTF-8 and between integers and
 * text. The functions share no data: each works on locals and hands its result back by return
 * value or out parameter. The path of FileExists goes through ToUtf8, because stat takes a narrow
 * name. The functions that take C string paths accept null: the trace prints NULL and the file
 * counts as one that cannot be opened. Failures show in return values and traces.
 */
#include "RcseService/RcseUtil.h"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <limits>
#include <new>
#include <sstream>

#include "RcseService/RcseTrace.h"
#include "RcseService/RcseTraceScope.h"
#include "SAL/Containers/Unicode.h"

namespace {

// Building a std::string from a null pointer is undefined behaviour, so null becomes the word NULL
// before it is joined into a trace line. CurrentTimeString and StringToInt have a parameter of the
// same name, which hides this helper there.
std::string text(const char* value) { return value ? std::string(value) : std::string("NULL"); }

}  // namespace

std::string RcseUtil::ToUtf8(std::u16string_view text) {
  std::string out;
  // A lower bound only: a UTF-16 unit needs at least one byte, and text outside ASCII makes the
  // string grow.
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    uint32_t cp = 0;
    const int used = SAL::unicode::decodeUtf16(text.data() + i, text.size() - i, cp);
    // UTF-8 has no form for the code points D800 to DFFF, so an unpaired half must be replaced
    // before it is appended.
    if (SAL::unicode::isSurrogate(cp)) cp = SAL::unicode::REPLACEMENT_CHARACTER;
    SAL::unicode::appendUtf8(out, cp);
    i += static_cast<size_t>(used);
  }
  return out;
}

std::u16string RcseUtil::ToUtf16(std::string_view text) {
  std::u16string out;
  // An upper bound: one to three UTF-8 bytes give one unit, four bytes give two.
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    uint32_t cp = SAL::unicode::REPLACEMENT_CHARACTER;
    int used = SAL::unicode::decodeUtf8(reinterpret_cast<const unsigned char*>(text.data()) + i, text.size() - i, cp);
    // Zero means that nothing could be decoded here. Stepping over one byte keeps the loop from
    // standing still, and each such byte yields its own U+FFFD.
    if (used == 0) {
      cp = SAL::unicode::REPLACEMENT_CHARACTER;
      used = 1;
    }
    // Two units are enough for any code point: those above U+FFFF take a surrogate pair, the
    // others one unit.
    char16_t units[2];
    out.append(units, static_cast<size_t>(SAL::unicode::encodeUtf16(cp, units)));
    i += static_cast<size_t>(used);
  }
  return out;
}

// Any failure of stat reads as "does not exist", including a parent folder that may not be
// searched. Only the traced name is cut; the test uses the full path.
bool RcseUtil::FileExists(std::u16string_view path) {
  RcseTraceScope scope("RcseUtil::FileExists");
  constexpr const char* Method = "RcseUtil::FileExists";
  const std::string narrow = ToUtf8(path);
  RCSE_TRACE_TEXT(Method, "does file " + std::string(RcseTrace::CutUtf8(narrow, 99)) + " exist");
  struct stat info {};
  // A path with a NUL inside names nothing.
  const bool exists = narrow.find('\0') == std::string::npos && ::stat(narrow.c_str(), &info) == 0;
  RCSE_TRACE_TEXT(Method, exists ? "Exist" : "Not Exist");
  return exists;
}

bool RcseUtil::ConfigFileExists(const char* path) {
  RcseTraceScope scope("RcseUtil::ConfigFileExists");
  bool exists = false;
  if (path) {
    std::ifstream in(path);
    exists = in.is_open();
  }
  RCSE_TRACE_TEXT("RcseUtil::ConfigFileExists", "file " + text(path) + " exists=" + (exists ? "1" : "0"));
  return exists;
}

// The size comes from seeking to the end. The caller's buffer is replaced only after the read, but
// size is written before the allocation, so only the return value tells whether the pair belongs
// together.
int RcseUtil::FileToBuffer(const char* path, std::unique_ptr<uint8_t[]>& buffer, size_t& size) {
  RcseTraceScope scope("RcseUtil::FileToBuffer");
  constexpr const char* Method = "RcseUtil::FileToBuffer";
  RCSE_TRACE_TEXT(Method, "read  " + text(path) + " to buffer");
  std::ifstream in;
  if (path) in.open(path, std::ios::in | std::ios::binary);
  if (!in.is_open()) {
    RCSE_TRACE_TEXT(Method, "Cannot open in");
    return 0;
  }
  in.seekg(0, std::ios::end);
  const std::streamoff end = in.tellg();
  if (end < 0) {
    RCSE_TRACE_TEXT(Method, "Cannot open in");
    return 0;
  }
  size = static_cast<size_t>(end);
  RCSE_TRACE_TEXT(Method, "Will read  " + std::to_string(size) + " bytes");
  in.seekg(0, std::ios::beg);
  // The nothrow form turns lack of memory into a return of 0. An empty file gets one byte, so
  // success comes with a non-null buffer even when size is 0.
  std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[size ? size : 1]);
  if (!bytes) {
    RCSE_TRACE_TEXT(Method, "Failed to alloc buffer");
    return 0;
  }
  in.read(reinterpret_cast<char*>(bytes.get()), static_cast<std::streamsize>(size));
  // A file that shrank while being read: what is in the buffer is what was read.
  size = static_cast<size_t>(in.gcount());
  buffer = std::move(bytes);
  RCSE_TRACE_TEXT(Method, std::to_string(size) + " bytes read.");
  return 1;
}

// An empty file and one that cannot be opened both give an empty string; only the trace tells them
// apart.
std::string RcseUtil::FileToString(const char* path) {
  RcseTraceScope scope("RcseUtil::FileToString");
  constexpr const char* Method = "RcseUtil::FileToString";
  RCSE_TRACE_TEXT(Method, "read  " + text(path) + " to string");
  std::ifstream in;
  if (path) in.open(path, std::ios::in | std::ios::binary);
  if (!in.is_open()) {
    RCSE_TRACE_TEXT(Method, "Cannot open in");
    return std::string();
  }
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// The destination is opened, and thereby emptied, before the source is tried. The caller gets no
// result; a file that fails to open shows only in the trace.
void RcseUtil::CopyFileContent(const char* source, const char* destination) {
  RcseTraceScope scope("RcseUtil::CopyFileContent");
  constexpr const char* Method = "RcseUtil::CopyFileContent";
  RCSE_TRACE_TEXT(Method, "copy  " + text(source) + " " + text(destination));
  std::ofstream out;
  if (destination) out.open(destination, std::ios::out | std::ios::trunc);
  if (!out.is_open()) {
    RCSE_TRACE_TEXT(Method, "Cannot open out");
    return;
  }
  std::ifstream in;
  if (source) in.open(source, std::ios::in);
  if (!in.is_open()) {
    RCSE_TRACE_TEXT(Method, "Cannot open in");
    return;
  }
  // An empty source copies nothing (inserting an empty buffer would fail the stream).
  if (in.peek() != std::ifstream::traits_type::eof()) out << in.rdbuf();
  out.flush();
}

int RcseUtil::CurrentTimeString(char (&text)[22]) {
  RcseTraceScope scope("RcseUtil::CurrentTimeString");
  for (char& c : text) c = 0;
  struct timespec now {};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return 0;
  const std::string digits = std::to_string(static_cast<int64_t>(now.tv_sec));
  // Stops at 21 characters so the last byte stays zero. A 64-bit number has at most 20 characters
  // with its sign, so nothing is cut; 1700000000 fills ten bytes and leaves twelve zero.
  for (size_t i = 0; i < digits.size() && i < sizeof text - 1; ++i) text[i] = digits[i];
  return 1;
}

std::string RcseUtil::IntToString(int32_t value) {
  RcseTraceScope scope("RcseUtil::IntToString");
  return std::to_string(value);
}

bool RcseUtil::StringToInt(const char* text, int32_t& value) {
  RcseTraceScope scope("RcseUtil::StringToInt");
  if (!text) return false;
  std::istringstream in{std::string(text)};
  // The classic locale keeps digit grouping of the global locale out of the parse. "42abc" gives
  // 42, while "abc" and "3000000000" fail and leave value as it was.
  in.imbue(std::locale::classic());
  int32_t number = 0;
  if (!(in >> number)) return false;
  value = number;
  return true;
}

// "a/b\c.txt" gives "a/b\" and "c.txt"; a path ending in a separator gives an empty file. The path
// must not be a view into folder, which is overwritten before the file part is taken.
void RcseUtil::SplitPath(std::u16string_view path, std::u16string& folder, std::u16string& file) {
  RcseTraceScope scope("RcseUtil::SplitPath");
  const size_t last = path.find_last_of(u"\\/");
  if (last == std::u16string_view::npos) {
    folder.clear();
    file.assign(path);
    return;
  }
  folder.assign(path.substr(0, last + 1));
  file.assign(path.substr(last + 1));
}
