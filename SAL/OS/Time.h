#pragma once
// Wall clock, time-zone arithmetic and the date texts of protocol bodies.
//
// Time stamps are milliseconds since 1970-01-01 00:00:00 UTC as a signed
// 64-bit number; where an operation says so, -1 stands for "now".
#include <cstdint>
#include <ctime>

namespace SAL {

class aString;

// Seconds since 1970 UTC and microseconds.
struct Timeval {
  int64_t tv_sec = 0;
  int32_t tv_usec = 0;

  Timeval() = default;
  Timeval(int64_t sec, int32_t usec) : tv_sec(sec), tv_usec(usec) {}

  // Brings the microseconds back into range, carrying whole seconds.
  void normalize();
  // Adds both fields, then normalises.
  void add(int64_t sec, int32_t usec);

  // seconds = ms / 1000, microseconds = (ms mod 1000) x 1000.
  static Timeval fromMs(int64_t ms) { return Timeval(ms / 1000, int32_t(ms % 1000) * 1000); }
  // Adds the milliseconds to the microseconds (in 64 bits), then normalises.
  void addMs(int64_t ms);
  // b - a in microseconds, milliseconds and seconds (signed, truncated).
  static int64_t diffUs(const Timeval& a, const Timeval& b) {
    return (b.tv_sec - a.tv_sec) * 1000000 + (int64_t(b.tv_usec) - a.tv_usec);
  }
  static int64_t diffMs(const Timeval& a, const Timeval& b) { return diffUs(a, b) / 1000; }
  static int64_t diffSeconds(const Timeval& a, const Timeval& b) { return diffUs(a, b) / 1000000; }
  // Time from this value until now (Time::getTimeOfDay).
  int64_t elapsedMs() const;
  int64_t elapsedSeconds() const;
};

// Later / earlier: seconds first, then microseconds.
inline bool operator>(const Timeval& a, const Timeval& b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec > b.tv_usec);
}
inline bool operator<(const Timeval& a, const Timeval& b) { return b > a; }

// The platform date-and-time record (month 1-12, milliseconds).
struct SystemTime {
  uint16_t wYear = 0;
  uint16_t wMonth = 0;
  uint16_t wDayOfWeek = 0;
  uint16_t wDay = 0;
  uint16_t wHour = 0;
  uint16_t wMinute = 0;
  uint16_t wSecond = 0;
  uint16_t wMilliseconds = 0;
};

// The current time zone: UTC = local + bias (minutes). The transition dates
// hold the month, day and hour of this year's switches (all zero when the
// zone has no daylight time).
struct TimeZoneInfo {
  int32_t bias = 0;
  char standardName[32] = {};
  SystemTime standardDate;
  int32_t standardBias = 0;
  char daylightName[32] = {};
  SystemTime daylightDate;
  int32_t daylightBias = 0;
};

enum TimeZoneId : int {
  TIME_ZONE_ID_UNKNOWN = 0,   // no zone information / no daylight time
  TIME_ZONE_ID_STANDARD = 1,
  TIME_ZONE_ID_DAYLIGHT = 2,
};

namespace Time {

// --- Clock -------------------------------------------------------------
int64_t currentTimeMs();
int64_t currentTimeSeconds();
// Fills tv from currentTimeMs(); returns the seconds (low 32 bits).
int32_t getTimeOfDay(Timeval& tv);
// The same, shifted to local time; returns the offset applied in seconds.
int32_t getLocalTimeOfDay(Timeval& tv, int size = sizeof(Timeval));
// Re-anchors the clock to the system time.
void syncTimeBase();

// --- Zone --------------------------------------------------------------
// Refreshes the process-wide zone cache and returns it.
const TimeZoneInfo& getTimeZone();
TimeZoneId getTimeZoneId();
bool isUtcZone();
// Whether the broken-down time lies in daylight time of the zone (none =
// the refreshed cache).
bool isDaylightTime(const struct tm& t, const TimeZoneInfo* zone = nullptr);
bool isDaylightTime(const SystemTime& t, const TimeZoneInfo* zone = nullptr);
// Local minus UTC in seconds at the given UTC time / now; 0 when unknown.
int32_t getUtcOffsetAt(int64_t seconds);
int32_t getUtcOffset();
// Shift by the UTC offset; return the offset in seconds.
int32_t utcToLocal(Timeval& tv);
int32_t utcToLocal(int64_t& ms);
int32_t localToUtc(Timeval& tv);
int32_t localToUtc(int64_t& ms);
// Broken-down UTC of the seconds; false when it cannot be broken down.
bool toSystemTime(int64_t seconds, SystemTime& out);
// Broken-down local time; false (with the UTC time in out) when the zone's
// total bias is zero or the time cannot be broken down.
bool toLocalSystemTime(int64_t seconds, SystemTime& out, const TimeZoneInfo* zone = nullptr);
// C broken-down time <-> platform record (milliseconds 0) and file time
// (100-nanosecond units since 1601).
void tmToSystemTime(const struct tm& t, SystemTime& out);
void systemTimeToTm(const SystemTime& st, struct tm& out);
uint64_t secondsToFileTime(int64_t seconds);
int64_t fileTimeToSeconds(uint64_t fileTime);
void fileTimeToTimeval(uint64_t fileTime, Timeval& out);

// --- Dates -------------------------------------------------------------
// Seconds since 1970 of a UTC date (month 1-12). Dates beyond 2038 are
// converted with 64-bit arithmetic.
int64_t makeUtcTime(int year, int month, int day, int hour, int minute, int second);

// Small wrappers over the C library's calendar functions, 64-bit throughout.
// Broken-down UTC and local time of a time in seconds since 1970, written into
// the caller's record: the record, or null on failure or a null record.
struct tm* gmtime(int64_t seconds, struct tm* out);
struct tm* localtime(int64_t seconds, struct tm* out);
// Broken-down UTC time to seconds since 1970 (-1 for a null record).
int64_t mkgmtime(const struct tm* t);
// The system time as 100-nanosecond units since 1601-01-01 UTC.
uint64_t getSystemTimeAsFileTime();

// Seconds since 1970 by the first picture that matches the whole text; 0
// when none matches. A null list means the default picture list (null-ended).
int64_t parseTime(const char* text, const char* const* pictures = nullptr);

// "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ"
void formatISO8601Date(aString& out, const Timeval& tv);
void formatISO8601Date(aString& out, int64_t seconds);       // -1 = now
void formatISO8601DateMs(aString& out, int64_t ms);          // -1 = now
// "%02d %s %04d %02d:%02d:%02d GMT" (no day name); -1 = now.
void formatGmtDate(aString& out, int64_t seconds = -1);
// "HH:mm:ss" of the UTC time.
void formatTimeOfDay(aString& out, int64_t seconds);
// formatTimeOfDay(ms / 1000) + ".%03d".
void formatTimeOfDayMs(aString& out, int64_t ms);
// "ddd d MMM yyyy" (e.g. "Mon 12 May 2014"); empty on failure.
void formatDate(aString& out, int64_t seconds);

// Milliseconds since 1904-01-01 UTC and back.
constexpr int64_t kEpoch1904OffsetMs = 2082844800000LL;
inline int64_t toEpoch1904(int64_t ms) { return ms + kEpoch1904OffsetMs; }
inline int64_t fromEpoch1904(int64_t ms) { return ms - kEpoch1904OffsetMs; }

// --- C-library-style helpers ---------------------------------------------
// Parses text by picture into t (only the fields the picture sets are
// written); returns the first unparsed character or null on a mismatch.
const char* strptime(const char* text, const char* picture, struct tm* t);
// Broken-down local time -> seconds since 1970, -1 before 1970.
int64_t mktime(struct tm* t);
// "Www Mmm dd hh:mm:ss yyyy\n" in a process-wide buffer.
const char* asctime(const struct tm* t);
double difftime(int64_t a, int64_t b);

}  // namespace Time

// ISO 8601 date, e.g. "2014-05-12T10:20:30.123+02:00" -> ms since 1970.
bool parseISO8601Date(const char* text, int64_t& ms);
bool parseISO8601Date(const char* text, Timeval& tv);
// RFC 822 date, e.g. "Mon, 12 May 2014 10:20:30 GMT" -> seconds since 1970.
bool parseRFC822Date(const char* text, int64_t& seconds);
bool parseRFC822Date(const char* text, Timeval& tv);

}  // namespace SAL
