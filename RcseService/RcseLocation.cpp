// The location record and its text form.
#include "RcseService/RcseLocation.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "Penlark/IpcArg/IpcArg.h"
#include "RcseService/RcseTrace.h"

namespace {

const char* skipLeading(const char* s) {
  while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
  if (*s == '+') ++s;
  return s;
}

// atof's reading in the "C" locale: the longest decimal prefix, 0 when none.
double readDouble(const char* s) {
  s = skipLeading(s);
  double value = 0;
  const char* end = s + std::strlen(s);
  if (std::from_chars(s, end, value).ec != std::errc()) return 0;
  return value;
}

// atoi's reading; a value outside 32 bits reads as 0.
int32_t readInt(const char* s) {
  s = skipLeading(s);
  int32_t value = 0;
  const char* end = s + std::strlen(s);
  if (std::from_chars(s, end, value).ec != std::errc()) return 0;
  return value;
}

// Kept as a double; beyond the range of 32-bit floating point the value is
// infinite, as the text always was read.
double narrow(double value) {
  if (value > double(std::numeric_limits<float>::max())) return std::numeric_limits<double>::infinity();
  if (value < -double(std::numeric_limits<float>::max())) return -std::numeric_limits<double>::infinity();
  return value;
}

}  // namespace

RcseLocation::RcseLocation(int32_t radius, double latitude, double longitude, double fourth, double fifth)
    : m_text{}, m_latitude(latitude), m_longitude(longitude), m_radius(radius), m_fourth(fourth), m_fifth(fifth) {}

RcseLocation::RcseLocation(IRcseIpcArg& record) : RcseLocation(record.GetText6()) {}

RcseLocation::RcseLocation(const char* text) : RcseLocation(0, 0, 0, 0, 0) { Read(text); }

void RcseLocation::Read(const char* text) {
  if (!text) return;
  const size_t length = std::strlen(text);
  if (length >= kTextSize)
    RCSE_TRACE_TEXT("RcseLocation::RcseLocation", "location text of " + std::to_string(length) +
                                                      " characters cut to " + std::to_string(kTextSize - 1));
  const size_t kept = length < kTextSize ? length : kTextSize - 1;
  std::memcpy(m_text, text, kept);
  m_text[kept] = '\0';

  // The split works on a copy: the record keeps its text.
  char parts[kTextSize];
  std::memcpy(parts, m_text, kept + 1);
  char* save = nullptr;
  int index = 0;
  for (char* part = strtok_r(parts, "#", &save); part && index < 5; part = strtok_r(nullptr, "#", &save), ++index) {
    switch (index) {
      case 0: m_latitude = readDouble(part); break;
      case 1: m_longitude = readDouble(part); break;
      case 2: m_radius = readInt(part); break;
      case 3: m_fourth = narrow(readDouble(part)); break;
      case 4: m_fifth = narrow(readDouble(part)); break;
    }
  }
}

void RcseLocation::Format() {
  std::snprintf(m_text, sizeof m_text, "%3.5f#%3.5f#%d#%4.5f#%4.5f#", m_latitude, m_longitude, m_radius,
                m_fourth, m_fifth);
}
