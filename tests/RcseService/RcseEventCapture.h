#pragma once
// A sender that keeps every event as the bytes the application would get,
// and helpers to look at them: the 25 fields of a line, and hex.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Penlark/IpcArg/IpcArg.h"
#include "RcseService/RcseIpcEventSender.h"
#include "support/WaitUntil.h"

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


// The sender with the media side of the path: the application's media writes,
// the camera observer installed (opens and closes counted), and the events
// of one code with their fields.
struct CapturingMediaPath : CapturingSender, RcseIpcMediaPath {
  std::vector<std::string> media;
  IPenlarkUplinkMediaObserver* installed = nullptr;
  int opens = 0, closes = 0;

  CapturingMediaPath() { foreground = true; }
  bool WriteMedia(const uint8_t* bytes, uint32_t length) override {
    std::lock_guard<std::mutex> hold(lock);
    media.emplace_back(reinterpret_cast<const char*>(bytes), length);
    return true;
  }
  bool SetMediaObserver(IPenlarkUplinkMediaObserver* observer) override {
    std::lock_guard<std::mutex> hold(lock);
    ++opens;
    if (installed) return false;
    installed = observer;
    return true;
  }
  bool ClearMediaObserver(IPenlarkUplinkMediaObserver* observer) override {
    std::lock_guard<std::mutex> hold(lock);
    ++closes;
    if (!observer || installed != observer) return false;
    installed = nullptr;
    return true;
  }
  IPenlarkUplinkMediaObserver* camera() {
    std::lock_guard<std::mutex> hold(lock);
    return installed;
  }
  std::vector<std::string> writes() {
    std::lock_guard<std::mutex> hold(lock);
    return media;
  }
  std::vector<std::vector<std::string>> events(int code) {
    std::lock_guard<std::mutex> hold(lock);
    std::vector<std::vector<std::string>> out;
    for (const std::string& line : lines) {
      std::vector<std::string> f = fieldsOf(line);
      if (f.size() > 1 && f[1] == std::to_string(code)) out.push_back(f);
    }
    return out;
  }
  bool wait(int code, size_t count = 1) {
    return testsupport::waitUntil([&] { return events(code).size() >= count; }, 10000);
  }
  // The codes of every event so far.
  std::string all() {
    std::lock_guard<std::mutex> hold(lock);
    std::string out;
    for (const std::string& line : lines) {
      const std::vector<std::string> f = fieldsOf(line);
      out += (f.size() > 1 ? f[1] : std::string("?")) + " ";
    }
    return out;
  }
};

}  // namespace eventtest
