#pragma once
// A sender that keeps every event as the bytes the application would get,
// and helpers to look at them: the 25 fields of a line, and hex.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Penlark/IpcArg/IpcArg.h"
#include "RcseService/RcseIpcEventSender.h"

namespace eventtest {

struct CapturingSender : RcseIpcEventSender {
  bool foreground = false;
  std::mutex lock;
  std::vector<std::string> lines;

  bool Enqueue(IpcArgRecord& record) override {
    const int32_t n = record.Encode();
    if (n < 1) return false;
    std::lock_guard<std::mutex> hold(lock);
    lines.emplace_back(record.Text(), size_t(n));
    return true;
  }
  bool IsAppRunning() override { return foreground; }

  std::string last() {
    std::lock_guard<std::mutex> hold(lock);
    return lines.empty() ? std::string() : lines.back();
  }
  size_t count() {
    std::lock_guard<std::mutex> hold(lock);
    return lines.size();
  }
};

// The fields of an encoded line, numbered from 1 (index 0 unused); the
// encoder never writes an empty field, so a split at 0x01 is exact.
inline std::vector<std::string> fieldsOf(const std::string& line) {
  std::vector<std::string> fields{""};
  size_t start = 0;
  while (true) {
    const size_t end = line.find('\x01', start);
    fields.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return fields;
}

inline std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

inline std::string unhex(const std::string& text) {
  std::string out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) out += char(std::stoi(text.substr(i, 2), nullptr, 16));
  return out;
}

// A hex pattern written with repeats, "(0130)x10", expanded; spaces ignored.
inline std::string expandHex(const std::string& pattern) {
  std::string out;
  for (size_t i = 0; i < pattern.size();) {
    const char c = pattern[i];
    if (c == ' ') {
      ++i;
    } else if (c == '(') {
      const size_t close = pattern.find(')', i);
      const std::string unit = pattern.substr(i + 1, close - i - 1);
      size_t j = close + 2;  // past ")x"
      size_t k = j;
      while (k < pattern.size() && isdigit(static_cast<unsigned char>(pattern[k]))) ++k;
      const int times = std::stoi(pattern.substr(j, k - j));
      for (int t = 0; t < times; ++t) out += unit;
      i = k;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

}  // namespace eventtest
