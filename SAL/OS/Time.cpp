// Wall clock, zone arithmetic, date parsers and formatters.
#include "SAL/OS/Time.h"

#include <strings.h>
#include <time.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "SAL/Containers/aString.h"
#include "SAL/Log/Assert.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/TextScanner.h"

// Converts between instants counted from 1970 (seconds, milliseconds, Timeval), 100 ns file times,
// calendar fields and text. Fields become an instant through daysFromCivil and tmToUtcSeconds, and
// an instant becomes fields through gmtime_r, while local offsets are asked of localtime_r. The
// date parsers collect fields, feed them to the same UTC arithmetic and subtract the zone offset
// found in the text. Two pieces of state are shared by the process: the clock's base and tick
// pair, which currentTimeMs anchors on demand, and g_zone, which refreshZone rebuilds by sampling
// the current year. The zone getters refresh g_zone first; systemTimeToTm reads it as it stands.
SAL_LOG_CHANNEL(getLog, "sal.time")

namespace SAL {

namespace {

// Indexed by tm_wday, so Sunday must stay at 0; kDayAbbr has the same order.
const char* const kDayNames[7] = {"Sunday", "Monday", "Tuesday", "Wednesday",
                                  "Thursday", "Friday", "Saturday"};
const char* const kDayAbbr[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// Indexed by tm_mon, 0 to 11, as is kMonthAbbr. parseInto stores the index it finds here straight
// into the month field.
const char* const kMonthNames[12] = {"January", "February", "March",     "April",
                                     "May",     "June",     "July",      "August",
                                     "September", "October", "November", "December"};
const char* const kMonthAbbr[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Used only as a set of accepted words, so starting on Monday has no effect; the index never
// becomes a weekday.
const char* const kRfc822Days[7] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

struct ZoneEntry {
  const char* name;
  int hours;
};
// Hours east of UTC. parseRFC822Date subtracts them, so EST at -5 adds five hours to the written
// time.
const ZoneEntry kRfc822Zones[] = {{"UT", 0},   {"GMT", 0},  {"EST", -5}, {"EDT", -4},
                                  {"CST", -6}, {"CDT", -5}, {"MST", -7}, {"MDT", -6},
                                  {"PST", -8}, {"PDT", -7}};

// parseTime tries these in order and stops at the closing nullptr. A picture wins only if it uses
// up the whole text, so one without seconds cannot claim a text that has them.
const char* const kDefaultPictures[] = {
    "%a, %d %b %Y %H:%M:%S", "%d %b %Y %H:%M:%S", "%d %b %Y %H:%M", "%d %b %Y %H:%M:%S",
    "%Y-%m-%d %H:%M:%S",     "%y-%m-%d %H:%M:%S", "%y%m%d %H:%M:%S", "%Y%m%d %H:%M:%S",
    "%y%m%d %H:%M",          "%Y%m%d %H:%M",      "%b %d %Y %H:%M:%S", "%b %d %Y %H:%M",
    "%H:%M:%S",              "%H:%M",             nullptr};

// Days before each month, by zero-based month; row 1 is for leap years and the thirteenth entry is
// the length of the year. 1 March 2024 has tm_yday 60 + 1 - 1 = 60.
const int kCumulativeDays[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366}};

bool isLeap(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Days since 1970-01-01 of a proleptic Gregorian date (any month and day,
// month 1-12 after normalisation into the year).
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Bring the month into 1..12 first.
  int64_t m0 = m - 1;
  // Carries whole years out of the month, rounding down for negatives. Month 13 gives m0 = 12, one
  // year on and January; month 0 gives m0 = -1, so -((11 + 1) / 12) = -1 year and, after the next
  // line, December.
  y += m0 >= 0 ? m0 / 12 : -((11 - m0) / 12);
  m0 = ((m0 % 12) + 12) % 12;
  m = m0 + 1;
  // Years are counted from March here, which puts the leap day at the end of the year; January and
  // February therefore belong to the year before.
  y -= m <= 2;
  // An era is 400 years, or 146097 days. Subtracting 399 first makes the division round down for
  // negative years, which keeps yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 is
  // 719468, so the result is 0.
  return era * 146097 + doe - 719468;
}

// Seconds since 1970 of broken-down UTC fields (normalised arithmetically).
int64_t tmToUtcSeconds(const struct tm& t) {
  // The day is added linearly in daysFromCivil and the time fields are plain multiples, so values
  // out of range carry over: day 0 is the last day of the previous month, and second 60 is the
  // next minute.
  const int64_t days = daysFromCivil(int64_t(t.tm_year) + 1900, int64_t(t.tm_mon) + 1, t.tm_mday);
  return days * 86400 + int64_t(t.tm_hour) * 3600 + int64_t(t.tm_min) * 60 + t.tm_sec;
}

bool utcBreakDown(int64_t seconds, struct tm& out) {
  time_t t = static_cast<time_t>(seconds);
  return gmtime_r(&t, &out) != nullptr;
}

// The clock: a base in milliseconds plus a 32-bit monotonic millisecond
// tick. The base is re-anchored to the wall clock when the tick wraps.
std::atomic<uint32_t> g_lastTick{0xFFFFFFFFu};
// Wall clock minus tick at the last anchoring. Adding a current tick gives the time without
// reading the wall clock again.
std::atomic<int64_t> g_baseMs{0};

// The cast keeps the low 32 bits, so the tick returns to 0 after 2^32 ms, about 49.7 days.
uint32_t tickCount() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000);
}

int64_t wallClockMs() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The result of the latest refreshZone. getTimeZone answers a reference to this object, so a
// caller who needs a stable value must copy it before the next refresh.
TimeZoneInfo g_zone;

// Local offset (seconds east of UTC) and daylight flag at a UTC time.
bool localInfoAt(int64_t seconds, long& gmtoff, int& isdst, const char** zoneName) {
  time_t t = static_cast<time_t>(seconds);
  struct tm lt;
  // On failure the outputs are left untouched, so callers that ignore the result keep whatever
  // they had set before.
  if (!localtime_r(&t, &lt)) return false;
  gmtoff = lt.tm_gmtoff;
  isdst = lt.tm_isdst;
  // The text belongs to the C library; refreshZone copies it into the zone's own arrays before it
  // returns.
  if (zoneName) *zoneName = lt.tm_zone;
  return true;
}

// Finds the first second in (lo, hi] whose daylight flag differs from lo's.
int64_t findTransition(int64_t lo, int64_t hi) {
  // Binary search that needs one change of the flag in the range: lo keeps the starting flag and
  // hi the other one until they are a second apart. A range of one day takes about 17 steps.
  long off = 0;
  int dstLo = 0, dst = 0;
  localInfoAt(lo, off, dstLo, nullptr);
  while (hi - lo > 1) {
    const int64_t mid = lo + (hi - lo) / 2;
    localInfoAt(mid, off, dst, nullptr);
    if (dst == dstLo)
      lo = mid;
    else
      hi = mid;
  }
  return hi;
}

// The local wall time just before the switch at t (the platform's
// convention for transition dates), as month, day and hour.
void transitionDate(int64_t t, SystemTime& out) {
  long offBefore = 0;
  int dst = 0;
  // The offset is taken one second before the switch because at t the new one already applies.
  // With -5 h before a switch at 07:00 UTC, the date recorded has hour 2. If the breakdown fails,
  // out is left as it was.
  localInfoAt(t - 1, offBefore, dst, nullptr);
  struct tm b;
  if (!utcBreakDown(t + offBefore, b)) return;
  Time::tmToSystemTime(b, out);
}

void refreshZone() {
  // localtime_r is not required to reread the TZ setting, so it is loaded explicitly before any
  // sampling.
  tzset();
  TimeZoneInfo z;
  const int64_t now = wallClockMs() / 1000;
  struct tm u;
  if (!utcBreakDown(now, u)) {
    g_zone = z;
    return;
  }
  const int year = u.tm_year + 1900;
  const int64_t yearStart = daysFromCivil(year, 1, 1) * 86400;
  const int64_t yearEnd = daysFromCivil(year + 1, 1, 1) * 86400;

  long stdOff = 0, dstOff = 0;
  bool haveStd = false, haveDst = false;
  const char* stdName = nullptr;
  const char* dstName = nullptr;
  int64_t toDaylight = 0, toStandard = 0;
  long off = 0;
  // -2 means no sample yet, which keeps the first day from being taken for a transition.
  int dst = 0, prevDst = -2;
  const char* name = nullptr;
  // Walk the year a day at a time; each change of the daylight flag is a
  // transition, found to the second.
  for (int64_t t = yearStart; t <= yearEnd; t += 86400) {
    if (!localInfoAt(t, off, dst, &name)) continue;
    // A negative flag means unknown and is grouped with standard time, here and in the comparison
    // below.
    if (dst > 0) {
      if (!haveDst) dstOff = off, dstName = name, haveDst = true;
    } else if (!haveStd) {
      stdOff = off, stdName = name, haveStd = true;
    }
    if (prevDst != -2 && (dst > 0) != (prevDst > 0)) {
      // The flag differs between two daily samples, so the switch lies in the day that ends at t.
      // Only the first switch in each direction is kept.
      const int64_t at = findTransition(t - 86400, t);
      if (dst > 0 && !toDaylight) toDaylight = at;
      if (dst <= 0 && !toStandard) toStandard = at;
    }
    prevDst = dst;
  }
  // Every sample was daylight time, or none could be read. The standard offset is then taken as
  // one hour less than daylight, or as the current offset if there is no daylight sample either.
  if (!haveStd) {
    localInfoAt(now, off, dst, &name);
    stdOff = haveDst ? dstOff - 3600 : off;
    stdName = name;
  }
  // A bias is the minutes to add to local time to get UTC, the opposite sign of the offset: -18000
  // s gives 300. With a daylight offset of -14400 s, daylightBias becomes -(3600) / 60 = -60.
  z.bias = static_cast<int32_t>(-stdOff / 60);
  z.standardBias = 0;
  std::snprintf(z.standardName, sizeof z.standardName, "%s", stdName ? stdName : "");
  // Daylight data is filled in only when both switches were found, since isDaylightTime needs both
  // ends of the period.
  if (haveDst && toDaylight && toStandard) {
    z.daylightBias = static_cast<int32_t>(-(dstOff - stdOff) / 60);
    std::snprintf(z.daylightName, sizeof z.daylightName, "%s", dstName ? dstName : "");
    transitionDate(toDaylight, z.daylightDate);
    transitionDate(toStandard, z.standardDate);
  }
  g_zone = z;
}

// Compares month, day and hour only, so a switch date acts as a fixed calendar day with hour
// precision; year, weekday and minutes play no part.
int compareMdh(const SystemTime& a, const SystemTime& b) {
  if (a.wMonth != b.wMonth) return a.wMonth < b.wMonth ? -1 : 1;
  if (a.wDay != b.wDay) return a.wDay < b.wDay ? -1 : 1;
  if (a.wHour != b.wHour) return a.wHour < b.wHour ? -1 : 1;
  return 0;
}

void logIsoFailure(const char* text) {
  // A null logger means there is nothing to write to at this level. The text may be null as well,
  // and is replaced by an empty one because %s must not be given a null pointer.
  if (Logger* logger = getLog(LOG_WARN))
    logger->log(LOG_WARN, "%s(%s): Unable to parse %s", "SAL::parseISO8601Date",
                text ? text : "", "date");
}

void logRfcFailure(const char* text, int code) {
  if (Logger* logger = getLog(LOG_WARN))
    logger->log(LOG_WARN, "%s(): unable to parse '%s' as rfc822 date (err:%d)",
                "SAL::parseRFC822Date", text ? text : "", code);
}

// First letter upper case, the rest lower case.
void normaliseName(char* s) {
  for (int i = 0; s[i]; ++i)
    s[i] = static_cast<char>(i == 0 ? toupper(static_cast<unsigned char>(s[i]))
                                    : tolower(static_cast<unsigned char>(s[i])));
}

}  // namespace

// --------------------------------------------------------------- Timeval

void Timeval::normalize() {
  // With both parts positive only the carry is needed, which avoids multiplying the seconds.
  if (tv_sec > 0 && tv_usec > 0) {
    tv_sec += tv_usec / 1000000;
    tv_usec %= 1000000;
    return;
  }
  // Merging both parts first settles mixed signs: {1, -500000} becomes {0, 500000} and {-1,
  // 500000} becomes {0, -500000}. Division truncates towards zero, so the parts never end with
  // opposite signs.
  const int64_t total = tv_sec * 1000000 + tv_usec;
  tv_sec = total / 1000000;
  tv_usec = static_cast<int32_t>(total % 1000000);
}

void Timeval::add(int64_t sec, int32_t usec) {
  tv_sec += sec;
  // The microseconds are summed in the 32-bit field before the carry, so usec must leave room for
  // that sum; addMs carries first and has no such limit.
  tv_usec += usec;
  normalize();
}

void Timeval::addMs(int64_t ms) {
  // The sum can exceed the 32-bit field: carry whole seconds first.
  const int64_t usec = int64_t(tv_usec) + ms * 1000;
  // With tv_usec 900000 and ms 2500, usec is 3400000: three seconds are carried and 400000 stays.
  tv_sec += usec / 1000000;
  tv_usec = int32_t(usec % 1000000);
  normalize();
}

int64_t Timeval::elapsedMs() const {
  Timeval now;
  Time::getTimeOfDay(now);
  return diffMs(*this, now);
}

int64_t Timeval::elapsedSeconds() const {
  Timeval now;
  Time::getTimeOfDay(now);
  return diffSeconds(*this, now);
}

namespace Time {

// ----------------------------------------------------------------- Clock

void syncTimeBase() {
  const uint32_t tick = tickCount();
  // The base is stored before the tick, and the tick with release order, so a thread that sees the
  // new tick through the acquire load in currentTimeMs also sees the matching base.
  g_baseMs.store(wallClockMs() - int64_t(tick), std::memory_order_relaxed);
  g_lastTick.store(tick, std::memory_order_release);
}

int64_t currentTimeMs() {
  const uint32_t tick = tickCount();
  // g_lastTick holds the tick of the last anchoring, not of the last call. It starts at the
  // highest value, so the first call normally anchors here, and a smaller tick later means the
  // counter has wrapped. Between anchorings, changes to the wall clock do not show.
  if (tick < g_lastTick.load(std::memory_order_acquire)) {
    syncTimeBase();
    // syncTimeBase read a newer tick than the local one, so the stored tick is the one that
    // belongs to the new base.
    return g_baseMs.load(std::memory_order_relaxed) + int64_t(g_lastTick.load());
  }
  return g_baseMs.load(std::memory_order_relaxed) + int64_t(tick);
}

int64_t currentTimeSeconds() {
  const int64_t ms = currentTimeMs();
  // Rounds down for times before 1970 too: -1 ms gives -(1000 / 1000) = -1 and -1001 ms gives -2,
  // where plain division would give 0 and -1.
  return ms >= 0 ? ms / 1000 : -((999 - ms) / 1000);
}

int32_t getTimeOfDay(Timeval& tv) {
  const int64_t ms = currentTimeMs();
  tv.tv_sec = ms / 1000;
  tv.tv_usec = static_cast<int32_t>((ms % 1000) * 1000);
  // The return value is cut to 32 bits; tv_sec carries the full count.
  return static_cast<int32_t>(tv.tv_sec);
}

int32_t getLocalTimeOfDay(Timeval& tv, int size) {
  // size must be the size of Timeval. The function answers the offset that was applied, in
  // seconds, unlike getTimeOfDay, which answers the time.
  SAL_ASSERT_MSG(size == int(sizeof(Timeval)), "sz == sizeof(SAL::Timeval)");
  getTimeOfDay(tv);
  return utcToLocal(tv);
}

// ------------------------------------------------------------------ Zone

const TimeZoneInfo& getTimeZone() {
  refreshZone();
  return g_zone;
}

TimeZoneId getTimeZoneId() {
  refreshZone();
  // Month 0 in both dates marks a zone without a daylight period, and isDaylightTime uses the same
  // test.
  if (g_zone.daylightDate.wMonth == 0 && g_zone.standardDate.wMonth == 0)
    return TIME_ZONE_ID_UNKNOWN;
  long off;
  int dst;
  if (!localInfoAt(wallClockMs() / 1000, off, dst, nullptr)) return TIME_ZONE_ID_UNKNOWN;
  return dst > 0 ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD;
}

bool isUtcZone() {
  refreshZone();
  // The daylight bias counts too: a zone on UTC in winter and an hour ahead in summer has bias 0
  // and daylightBias -60, and is not UTC.
  return g_zone.bias == 0 && g_zone.standardBias == 0 && g_zone.daylightBias == 0;
}

bool isDaylightTime(const SystemTime& t, const TimeZoneInfo* zone) {
  if (!zone) {
    refreshZone();
    zone = &g_zone;
  }
  const SystemTime& ds = zone->daylightDate;
  const SystemTime& ss = zone->standardDate;
  if (ds.wMonth == 0 && ss.wMonth == 0) return false;
  const int d = compareMdh(t, ds);
  const int s = compareMdh(t, ss);
  // When the daylight period lies inside the year, March to November say, the time must be on or
  // after its start and before its end. When it spans the new year, October to April say, only the
  // stretch from the standard date up to the daylight date is standard time.
  if (compareMdh(ss, ds) >= 0) return d >= 0 && s < 0;
  return !(d < 0 && s >= 0);
}

bool isDaylightTime(const struct tm& t, const TimeZoneInfo* zone) {
  SystemTime st;
  tmToSystemTime(t, st);
  return isDaylightTime(st, zone);
}

int32_t getUtcOffsetAt(int64_t seconds) {
  long off;
  int dst;
  // A failed lookup answers 0, which the caller cannot tell from UTC.
  if (!localInfoAt(seconds, off, dst, nullptr)) return 0;
  return static_cast<int32_t>(off);
}

int32_t getUtcOffset() { return getUtcOffsetAt(currentTimeSeconds()); }

int32_t utcToLocal(Timeval& tv) {
  // The fraction is rounded to the nearest second before the lookup. The result is the offset east
  // of UTC that was added, so a zone ahead of UTC gives a positive number.
  const int32_t offset = getUtcOffsetAt(tv.tv_sec + (int64_t(tv.tv_usec) + 500000) / 1000000);
  tv.tv_sec += offset;
  tv.tv_usec %= 1000000;
  return offset;
}

int32_t utcToLocal(int64_t& ms) {
  const int32_t offset = getUtcOffsetAt((ms + 500) / 1000);
  ms += int64_t(offset) * 1000;
  return offset;
}

int32_t localToUtc(Timeval& tv) {
  const int32_t offset = getUtcOffsetAt(tv.tv_sec + (int64_t(tv.tv_usec) + 500000) / 1000000);
  tv.tv_sec -= offset;
  tv.tv_usec %= 1000000;
  return offset;
}

int32_t localToUtc(int64_t& ms) {
  const int32_t offset = getUtcOffsetAt((ms + 500) / 1000);
  ms -= int64_t(offset) * 1000;
  return offset;
}

bool toSystemTime(int64_t seconds, SystemTime& out) {
  struct tm b;
  if (!utcBreakDown(seconds, b)) return false;
  tmToSystemTime(b, out);
  return true;
}

bool toLocalSystemTime(int64_t seconds, SystemTime& out, const TimeZoneInfo* zone) {
  struct tm b;
  if (!utcBreakDown(seconds, b)) return false;
  tmToSystemTime(b, out);
  int64_t biasMinutes;
  if (zone) {
    // The base bias and the seasonal one add up: 300 with a daylightBias of -60 gives 240 minutes,
    // so local time is four hours behind UTC.
    biasMinutes = zone->bias + (isDaylightTime(b, zone) ? zone->daylightBias : zone->standardBias);
  } else {
    biasMinutes = -getUtcOffsetAt(seconds) / 60;
  }
  if (biasMinutes == 0) return false;  // out holds the UTC time
  if (!utcBreakDown(seconds - biasMinutes * 60, b)) return false;
  tmToSystemTime(b, out);
  return true;
}

void tmToSystemTime(const struct tm& t, SystemTime& out) {
  out.wYear = static_cast<uint16_t>(t.tm_year + 1900);
  out.wMonth = static_cast<uint16_t>(t.tm_mon + 1);
  out.wDayOfWeek = static_cast<uint16_t>(t.tm_wday);
  out.wDay = static_cast<uint16_t>(t.tm_mday);
  out.wHour = static_cast<uint16_t>(t.tm_hour);
  out.wMinute = static_cast<uint16_t>(t.tm_min);
  out.wSecond = static_cast<uint16_t>(t.tm_sec);
  out.wMilliseconds = 0;
}

void systemTimeToTm(const SystemTime& st, struct tm& out) {
  memset(&out, 0, sizeof out);
  out.tm_year = st.wYear - 1900;
  out.tm_mon = st.wMonth - 1;
  out.tm_mday = st.wDay;
  out.tm_hour = st.wHour;
  out.tm_min = st.wMinute;
  out.tm_sec = st.wSecond;
  out.tm_wday = st.wDayOfWeek;
  // The check keeps the table index in range; with any other month tm_yday stays 0 from the
  // memset.
  if (st.wMonth >= 1 && st.wMonth <= 12)
    out.tm_yday = kCumulativeDays[isLeap(st.wYear) ? 1 : 0][st.wMonth - 1] + st.wDay - 1;
  // Uses the zone from the last refresh and does not start one, so a call that refreshes the zone
  // has to come first for the flag to reflect the current settings.
  out.tm_isdst = isDaylightTime(st, &g_zone) ? 1 : 0;
}

uint64_t secondsToFileTime(int64_t seconds) {
  // File times count 100 ns units from 1601-01-01. The constant is the seconds from there to 1970,
  // so 0 gives 116444736000000000.
  return static_cast<uint64_t>(seconds + 11644473600LL) * 10000000ULL;
}

int64_t fileTimeToSeconds(uint64_t fileTime) {
  return (static_cast<int64_t>(fileTime) - 116444736000000000LL) / 10000000;
}

void fileTimeToTimeval(uint64_t fileTime, Timeval& out) {
  out.tv_sec = fileTimeToSeconds(fileTime);
  // The remainder is in 100 ns units, and ten of them make a microsecond.
  out.tv_usec = static_cast<int32_t>((fileTime % 10000000ULL) / 10);
}

// ----------------------------------------------------------------- Dates

int64_t makeUtcTime(int year, int month, int day, int hour, int minute, int second) {
  SAL_ASSERT_MSG(year >= 1900, "year >= 1900 && \"Make sure that the year is a full number\"");
  struct tm t;
  memset(&t, 0, sizeof t);
  // After the assertion a year below 1900 is reduced to its last two digits and lands in the
  // 1900s: 99 becomes 1999.
  t.tm_year = year >= 1900 ? year - 1900 : year % 100;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  // 64-bit arithmetic: dates after 2038-01-19 and before 1970 are exact.
  return tmToUtcSeconds(t);
}

struct tm* gmtime(int64_t seconds, struct tm* out) {
  if (!out) return nullptr;
  return utcBreakDown(seconds, *out) ? out : nullptr;
}

struct tm* localtime(int64_t seconds, struct tm* out) {
  if (!out) return nullptr;
  const time_t t = static_cast<time_t>(seconds);
  return localtime_r(&t, out);
}

int64_t mkgmtime(const struct tm* t) {
  // -1 for a null pointer is also the valid result for the last second of 1969. The weekday, the
  // day of the year and the daylight flag are not used.
  if (!t) return -1;
  struct tm copy = *t;
  return tmToUtcSeconds(copy);
}

uint64_t getSystemTimeAsFileTime() {
  timespec ts;
  // Reads the wall clock directly, not the anchored base of currentTimeMs, so clock changes show
  // at once.
  clock_gettime(CLOCK_REALTIME, &ts);
  return secondsToFileTime(ts.tv_sec) + static_cast<uint64_t>(ts.tv_nsec / 100);
}

int64_t parseTime(const char* text, const char* const* pictures) {
  if (!text) return 0;
  if (!pictures) pictures = kDefaultPictures;
  // Pictures without a date leave the date at 1970-01-01.
  struct tm t;
  memset(&t, 0, sizeof t);
  t.tm_year = 70;
  t.tm_mday = 1;
  for (; *pictures; ++pictures) {
    const char* end = Time::strptime(text, *pictures, &t);
    // Matching only the start of the text is not enough; the picture must reach its end. "10:30"
    // falls through to "%H:%M" and gives 37800 seconds on 1970-01-01.
    if (end && *end == '\0') {
      t.tm_isdst = -1;
      return tmToUtcSeconds(t);
    }
  }
  // No match gives 0, the same value as the start of 1970.
  return 0;
}

void formatISO8601Date(aString& out, const Timeval& tv) {
  struct tm b;
  if (!utcBreakDown(tv.tv_sec, b)) {
    out.assign("", 0);
    return;
  }
  int usec = tv.tv_usec;
  if (usec < 0 || usec >= 1000000) usec = 0;
  char buffer[64];
  const int n = std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ",
                         b.tm_year + 1900, b.tm_mon + 1, b.tm_mday, b.tm_hour, b.tm_min,
                         b.tm_sec, usec / 1000);
  out.assign(buffer, n);
}

void formatISO8601Date(aString& out, int64_t seconds) {
  // -1 stands for the current time, so the last second of 1969 cannot be formatted through this
  // overload.
  if (seconds == -1) seconds = currentTimeSeconds();
  formatISO8601Date(out, Timeval(seconds, 0));
}

void formatISO8601DateMs(aString& out, int64_t ms) {
  if (ms == -1) ms = currentTimeMs();
  int64_t sec = ms / 1000;
  int64_t rem = ms % 1000;
  // Rounds down so the fraction is never negative: -1500 ms gives sec -1 and rem -500, which
  // become -2 and 500.
  if (rem < 0) rem += 1000, --sec;
  // Going through the Timeval overload matters: -500 ms gives sec -1, which the overload taking
  // seconds would read as a request for the current time.
  formatISO8601Date(out, Timeval(sec, static_cast<int32_t>(rem * 1000)));
}

void formatGmtDate(aString& out, int64_t seconds) {
  if (seconds == -1) seconds = currentTimeSeconds();
  struct tm b;
  if (!utcBreakDown(seconds, b)) {
    out.assign("", 0);
    return;
  }
  char buffer[64];
  const int n = std::snprintf(buffer, sizeof buffer, "%02d %s %04d %02d:%02d:%02d GMT", b.tm_mday,
                         kMonthAbbr[b.tm_mon], b.tm_year + 1900, b.tm_hour, b.tm_min, b.tm_sec);
  out.assign(buffer, n);
}

void formatTimeOfDay(aString& out, int64_t seconds) {
  struct tm b;
  // Zeroed first so that a failed breakdown prints 00:00:00.
  memset(&b, 0, sizeof b);
  utcBreakDown(seconds, b);
  char buffer[32];
  const int n = std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d", b.tm_hour, b.tm_min, b.tm_sec);
  out.assign(buffer, n);
}

void formatTimeOfDayMs(aString& out, int64_t ms) {
  formatTimeOfDay(out, ms / 1000);
  char buffer[16];
  int rem = static_cast<int>(ms % 1000);
  if (rem < 0) rem = -rem;
  const int n = std::snprintf(buffer, sizeof buffer, ".%03d", rem);
  out.append(buffer, n);
}

void formatDate(aString& out, int64_t seconds) {
  struct tm b;
  if (!utcBreakDown(seconds, b)) {
    out.assign("", 0);
    return;
  }
  char buffer[128];
  const int n = std::snprintf(buffer, sizeof buffer, "%s %d %s %04d", kDayAbbr[b.tm_wday], b.tm_mday,
                         kMonthAbbr[b.tm_mon], b.tm_year + 1900);
  // snprintf answers the length it wanted to write, so a value at or above the buffer size means
  // the text was cut; it is then dropped rather than returned in part.
  if (n <= 0 || n >= int(sizeof buffer)) {
    out.assign("", 0);
    return;
  }
  out.assign(buffer, n);
}

// ------------------------------------------------- C-library-style helpers

namespace {

// Matches one of the names (case-insensitively, full length of the entry).
int matchName(const char*& p, const char* const* names, int count) {
  for (int i = 0; i < count; ++i) {
    const size_t len = strlen(names[i]);
    // Compares only as many characters as the entry has and moves p past them, so what follows the
    // name is left for the next part of the picture.
    if (strncasecmp(p, names[i], len) == 0) {
      p += len;
      return i;
    }
  }
  return -1;
}

bool readNumber(const char*& p, long& value) {
  if (!isdigit(static_cast<unsigned char>(*p)) && *p != '-' && *p != '+' && !isspace(static_cast<unsigned char>(*p)))
    return false;
  char* end = nullptr;
  // Base 10 is fixed, so leading zeros as in "08" are not read as octal. p moves only on success.
  value = ::strtol(p, &end, 10);
  if (end == p) return false;
  // A sign or blanks alone are no number.
  bool digit = false;
  for (const char* q = p; q < end; ++q)
    if (isdigit(static_cast<unsigned char>(*q))) digit = true;
  if (!digit) return false;
  p = end;
  return true;
}

// -1 means the text did not set the field. strptime copies only the set ones, which is how
// parseTime's preset date survives a picture that has a time alone.
struct Fields {
  long sec = -1, min = -1, hour = -1, mday = -1, mon = -1, year = -1, wday = -1, yday = -1,
       isdst = -1;
};

const char* parseInto(const char* p, const char* picture, Fields& f, bool& pm, bool& am,
                      int& weekKind, long& week);

// Walks picture and text together and answers where the text stopped matching the picture's end,
// or nullptr on a mismatch. Combined conversions such as %T call it again with their expansion and
// the same fields; text left over is the caller's concern.
const char* parseInto(const char* p, const char* fmt, Fields& f, bool& pm, bool& am, int& weekKind,
                      long& week) {
  while (*fmt) {
    // Catches a combined conversion that failed in the pass before, as p is then null and must not
    // be read.
    if (!p) return nullptr;
    const char c = *fmt;
    // A blank in the picture matches any run of blanks in the text, even an empty one.
    if (isspace(static_cast<unsigned char>(c))) {
      while (isspace(static_cast<unsigned char>(*p))) ++p;
      ++fmt;
      continue;
    }
    if (c != '%') {
      if (*p != c) return nullptr;
      ++p, ++fmt;
      continue;
    }
    ++fmt;
    if (!*fmt) {  // "%" at the end of the picture matches a "%"
      if (*p != '%') return nullptr;
      ++p;
      break;
    }
    char conv = *fmt++;
    // The E and O modifiers are skipped, so %Ey reads the same as %y.
    if (conv == 'E' || conv == 'O') {
      if (!*fmt) return nullptr;
      conv = *fmt++;
    }
    long v;
    int idx;
    switch (conv) {
      case 'A':
      case 'a':
        // Full names are tried before the short ones; otherwise "Sunday" would match "Sun" and
        // leave "day" unread.
        idx = matchName(p, kDayNames, 7);
        if (idx < 0) idx = matchName(p, kDayAbbr, 7);
        if (idx < 0) return nullptr;
        f.wday = idx;
        break;
      case 'B':
      case 'b':
      case 'h':
        idx = matchName(p, kMonthNames, 12);
        if (idx < 0) idx = matchName(p, kMonthAbbr, 12);
        if (idx < 0) return nullptr;
        f.mon = idx;
        break;
      case 'C':
        if (!readNumber(p, v)) return nullptr;
        f.year = (v - 19) * 100;
        break;
      case 'D':
        p = parseInto(p, "%m/%d/%y", f, pm, am, weekKind, week);
        break;
      case 'd':
      case 'e':
        if (!readNumber(p, v)) return nullptr;
        f.mday = v;
        break;
      case 'H':
      case 'k':
        if (!readNumber(p, v)) return nullptr;
        f.hour = v;
        break;
      case 'I':
      case 'l':
        if (!readNumber(p, v)) return nullptr;
        // Twelve is stored as 0, so midnight needs no further change; strptime adds the twelve
        // hours for pm once the whole text is read, as %p may stand before the hour.
        f.hour = v == 12 ? 0 : v;
        break;
      case 'j':
        if (!readNumber(p, v)) return nullptr;
        f.yday = v - 1;
        break;
      case 'M':
        if (!readNumber(p, v)) return nullptr;
        f.min = v;
        break;
      case 'm':
        if (!readNumber(p, v)) return nullptr;
        f.mon = v - 1;
        break;
      case 'n':
        if (*p != '\n') return nullptr;
        ++p;
        break;
      case 't':
        if (*p != '\t') return nullptr;
        ++p;
        break;
      case 'p':
        if (strncasecmp(p, "am", 2) == 0) {
          am = true;
          p += 2;
        } else if (strncasecmp(p, "pm", 2) == 0) {
          pm = true;
          p += 2;
        } else {
          return nullptr;
        }
        break;
      case 'R':
        p = parseInto(p, "%H:%M", f, pm, am, weekKind, week);
        break;
      case 'r':
        p = parseInto(p, "%I:%M:%S %p", f, pm, am, weekKind, week);
        break;
      case 'S':
        if (!readNumber(p, v)) return nullptr;
        f.sec = v;
        break;
      case 'T':
      case 'X':
        p = parseInto(p, "%H:%M:%S", f, pm, am, weekKind, week);
        break;
      case 'U':
      case 'W':
      case 'V':
        if (!readNumber(p, v)) return nullptr;
        weekKind = conv;
        week = v;
        break;
      case 'u':
        if (!readNumber(p, v)) return nullptr;
        // Monday is 1 and Sunday is 7 in this form; the remainder turns 7 into the 0 used by
        // tm_wday.
        f.wday = v % 7;
        break;
      case 'w':
        if (!readNumber(p, v)) return nullptr;
        f.wday = v;
        break;
      case 'x':
        p = parseInto(p, "%Y:%m:%d", f, pm, am, weekKind, week);
        break;
      case 'Y':
        if (!readNumber(p, v)) return nullptr;
        f.year = v - 1900;
        break;
      case 'y':
        if (!readNumber(p, v)) return nullptr;
        // Two-digit years below 70 belong to the 2000s: 69 gives 169, or 2069, and 70 gives 1970.
        f.year = v < 70 ? v + 100 : v;
        break;
      case 'Z':
        SAL_REPORT("0 && \"not implemented\"");
        break;
      case '%':
        if (*p != '%') return nullptr;
        ++p;
        break;
      default:
        if (*p == '%') {
          ++p;
        } else {
          if (!p[0] || p[1] != conv) return nullptr;
          p += 2;
        }
        break;
    }
  }
  return p;
}

}  // namespace

const char* strptime(const char* text, const char* picture, struct tm* t) {
  if (!text || !picture || !t) return nullptr;
  Fields f;
  bool pm = false, am = false;
  int weekKind = 0;
  long week = 0;
  // Everything is gathered in f first, so *t is unchanged if the text does not match.
  const char* p = parseInto(text, picture, f, pm, am, weekKind, week);
  if (!p) return nullptr;
  // With %I, 12 pm was stored as 0 and becomes 12, and 3 pm becomes 15.
  if (pm && f.hour >= 0) f.hour = f.hour == 0 ? 12 : f.hour + 12;
  (void)am;
  if (weekKind && week >= 0) {
    // Day of year from the week number, the day of week and 1 January's weekday.
    const long year = f.year >= 0 ? f.year + 1900 : 1970;
    // 1970-01-01 was a Thursday, hence the 4. For 1971 the day number is 365, the remainder 1, and
    // (1 + 11) % 7 = 5, a Friday. Adding 11 is the same as adding 4, with Sunday as 0.
    const int jan1 = year <= 1970 ? 4 : int(((daysFromCivil(year, 1, 1) % 7) + 11) % 7);
    long yday;
    if (weekKind == 'U') {
      const long wd = f.wday >= 0 ? f.wday : 0;
      // Week 1 starts on the first Sunday. With jan1 = 4 that is day (7 - 4) % 7 = 3, or 4
      // January; a missing weekday means the first day of the week.
      yday = (7 - jan1) % 7 + (week - 1) * 7 + wd;
    } else {
      const long mw = f.wday >= 0 ? (f.wday + 6) % 7 : 0;
      const int jan1m = (jan1 + 6) % 7;
      // Here weeks start on Monday. For 1970 jan1m is 3: %W starts week 1 on day 4, 5 January,
      // while %V starts it on day -3, 29 December, because its first week is the one with at least
      // four days in the new year.
      const long firstMonday = weekKind == 'W' ? (7 - jan1m) % 7 : (jan1m <= 3 ? -jan1m : 7 - jan1m);
      yday = firstMonday + (week - 1) * 7 + mw;
    }
    // A day before 1 January is moved to 1 January, and the weekday with it so that the two agree.
    if (yday < 0) {
      yday = 0;
      f.wday = jan1;
    }
    f.yday = yday;
  }
  // Fills in the day of the year from month and day unless %j or a week number has already set it.
  // Without a year, February counts 28 days.
  if (f.mday >= 0 && f.mon >= 0 && f.yday < 0) {
    SAL_ASSERT_MSG(f.mon >= 0 && f.mon <= 11, "timeptr->tm_mon >= 0 && timeptr->tm_mon <= 11");
    // Guards the table index even where the assertion does not stop the program.
    if (f.mon >= 0 && f.mon <= 11) {
      const bool leap = f.year >= 0 && isLeap(f.year + 1900);
      f.yday = kCumulativeDays[leap ? 1 : 0][f.mon] + f.mday - 1;
    }
  }
  if (f.sec >= 0) t->tm_sec = int(f.sec);
  if (f.min >= 0) t->tm_min = int(f.min);
  if (f.hour >= 0) t->tm_hour = int(f.hour);
  if (f.mday >= 0) t->tm_mday = int(f.mday);
  if (f.mon >= 0) t->tm_mon = int(f.mon);
  if (f.year >= 0) t->tm_year = int(f.year);
  if (f.wday >= 0) t->tm_wday = int(f.wday);
  if (f.yday >= 0) t->tm_yday = int(f.yday);
  if (f.isdst >= 0) t->tm_isdst = int(f.isdst);
  return p;
}

int64_t mktime(struct tm* t) {
  if (!t) return -1;
  // The C library normalises its argument, so it works on a copy and *t is updated only on
  // success. The fields are taken as local time, and times before 1970 are reported as -1 like
  // errors.
  struct tm copy = *t;
  const time_t result = ::mktime(&copy);
  if (result == static_cast<time_t>(-1) || result < 0) return -1;
  *t = copy;
  return static_cast<int64_t>(result);
}

const char* asctime(const struct tm* t) {
  // One buffer per thread: the text stays valid until the same thread calls this again.
  static thread_local char buffer[32];
  if (!t) return "";
  // Taking the remainder twice brings negatives into range, so -1 becomes 6. It keeps the table
  // indexes valid and every field at its width, so the 25 characters and the terminator fit the
  // buffer.
  const int wday = ((t->tm_wday % 7) + 7) % 7;
  const int mon = ((t->tm_mon % 12) + 12) % 12;
  std::snprintf(buffer, sizeof buffer, "%s %s %02d %02d:%02d:%02d %04d\n", kDayAbbr[wday],
           kMonthAbbr[mon], ((t->tm_mday % 100) + 100) % 100, ((t->tm_hour % 100) + 100) % 100,
           ((t->tm_min % 100) + 100) % 100, ((t->tm_sec % 100) + 100) % 100,
           (((t->tm_year + 1900) % 10000) + 10000) % 10000);
  return buffer;
}

double difftime(int64_t a, int64_t b) { return static_cast<double>(a - b); }

}  // namespace Time

// ------------------------------------------------------------ Date parsers

bool parseISO8601Date(const char* text, int64_t& ms) {
  ms = 0;
  TextScanner scanner(text);
  int year = -1, month = -1, day = -1;
  int hour = 0, minute = 0, second = 0, zoneHours = 0, zoneMinutes = 0, millis = 0;
  int64_t offset = 0;

  if (scanner.readDigits(year, 4)) {
    // The separators are skipped if present, so "2024-01-02" and "20240102" read the same.
    scanner.skipChar('-');
    if (scanner.readDigits(month, 2)) {
      scanner.skipChar('-');
      if (scanner.readDigits(day, 2)) scanner.skipChar('-');
      else day = -1;
    } else {
      month = -1;
    }
  } else {
    year = -1;
  }

  // RFC 3339 allows the separator in lower case too.
  if (scanner.skipChar(' ') || scanner.skipChar('T') || scanner.skipChar('t')) {
    if (scanner.readDigits(hour, 2)) {
      scanner.skipChar(':');
      if (scanner.readDigits(minute, 2)) {
        scanner.skipChar(':');
        if (scanner.readDigits(second, 2)) {
          if (scanner.skipChar('.')) {
            // Fraction: the first three digits are the milliseconds; more
            // digits are dropped, fewer are scaled (".5" is 500 ms).
            int digits = 0;
            while (!scanner.atEnd() && isdigit(static_cast<unsigned char>(scanner.peek()))) {
              if (digits < 3) millis = millis * 10 + (scanner.peek() - '0');
              ++digits;
              scanner.advance();
            }
            for (; digits < 3; ++digits) millis *= 10;
          }
        } else {
          second = 0;
        }
      } else {
        minute = 0;
      }
      scanner.skipChar('Z');
      const bool plus = scanner.skipChar('+');
      // The minus is tried only if no plus was taken, so at most one sign is consumed.
      const bool minus = !plus && scanner.skipChar('-');
      if (plus || minus) {
        if (!scanner.readDigits(zoneHours, 2)) zoneHours = 0;
        scanner.skipChar(':');
        if (!scanner.readDigits(zoneMinutes, 2)) zoneMinutes = 0;
        offset = (int64_t(zoneHours) * 60 + zoneMinutes) * 60;
        if (minus) offset = -offset;
      }
    } else {
      hour = 0;
    }
  }

  // Only the date is required; the time and zone default to 0. The offset is subtracted because
  // the text is local time: 03:04:05 with +02:00 has offset 7200 and gives 01:04:05 UTC.
  if (month > 0 && day >= 0 && year >= 0) {
    const int64_t seconds = Time::makeUtcTime(year, month, day, hour, minute, second) - offset;
    ms = seconds * 1000 + millis;
    return true;
  }
  logIsoFailure(text);
  return false;
}

bool parseISO8601Date(const char* text, Timeval& tv) {
  int64_t ms;
  if (!parseISO8601Date(text, ms)) {
    tv = Timeval();
    return false;
  }
  int64_t sec = ms / 1000, rem = ms % 1000;
  // Keeps the microseconds between 0 and 999999 before 1970: -500 ms gives second -1 and 500000
  // microseconds.
  if (rem < 0) rem += 1000, --sec;
  tv.tv_sec = sec;
  tv.tv_usec = static_cast<int32_t>(rem * 1000);
  return true;
}

bool parseRFC822Date(const char* text, int64_t& seconds) {
  seconds = 0;
  if (!text) {
    logRfcFailure(text, -2);
    return false;
  }
  const char* p = text;
  int n = 0;
  char word[4] = {};
  char c = 0;
  int code = 0;
  int day = 0, year = 0, month = 0, hour = 0, minute = 0, second = 0;
  int64_t offset = 0;

  // The loop runs once; break leaves it with code naming the step that failed, so the logging is
  // in one place.
  do {
    // The weekday is optional. In "02 Jan 2024" the character after the first word is 'J', not a
    // comma, so p stays put and the date is read from the start. A weekday that is present must be
    // a known name, but is not compared with the date.
    if (sscanf(p, "%3s %c%n", word, &c, &n) == 2 && c == ',') {
      normaliseName(word);
      bool found = false;
      for (const char* d : kRfc822Days)
        if (strcmp(word, d) == 0) found = true;
      if (!found) {
        code = -1;
        break;
      }
      p += n;
    }
    n = 0;
    char monthName[4] = {};
    if (sscanf(p, "%2d %3s %4d%n", &day, monthName, &year, &n) < 3) {
      code = -2;
      break;
    }
    p += n;
    // The names are compared case-sensitively, so "JAN" and "jan" are first turned into "Jan".
    normaliseName(monthName);
    month = 0;
    for (int i = 0; i < 12; ++i)
      if (strcmp(monthName, kMonthAbbr[i]) == 0) month = i + 1;
    if (day < 1 || day > 31) {
      code = -3;
      break;
    }
    if (month == 0) {
      code = -4;
      break;
    }
    // Two-digit years are split at 50: 49 gives 2049 and 50 gives 1950.
    if (year < 50)
      year += 2000;
    else if (year < 100)
      year += 1900;

    n = 0;
    if (sscanf(p, " %2d:%2d%n", &hour, &minute, &n) < 2) {
      code = -5;
      break;
    }
    p += n;
    n = 0;
    if (sscanf(p, ":%d%n", &second, &n) == 1) {
      // n counts the colon and the digits, so ":05" gives 3 and passes while ":5" gives 2 and
      // fails.
      if (n != 3) {
        code = -6;
        break;
      }
      p += n;
    } else {
      second = 0;
    }
    if (hour > 23) {
      code = -7;
      break;
    }
    if (minute > 59) {
      code = -8;
      break;
    }
    // 60 is allowed for a leap second; the arithmetic in makeUtcTime turns it into the first
    // second of the next minute.
    if (second > 60) {
      code = -9;
      break;
    }
    if (hour < 0 || minute < 0 || second < 0) {
      code = hour < 0 ? -7 : minute < 0 ? -8 : -9;
      break;
    }

    n = 0;
    char sign = 0;
    int zh = 0, zm = 0;
    // A zone name fails at the first number, as in "EST" where 'S' is no digit. p has not moved,
    // so the other branch reads the name from its beginning. "-0530" gives 19800 seconds, then
    // -19800.
    if (sscanf(p, " %c%2d%2d%n", &sign, &zh, &zm, &n) == 3) {
      if (n < 5) {
        code = -10;
        break;
      }
      if (sign != '+' && sign != '-') {
        code = -11;
        break;
      }
      offset = (int64_t(zh) * 60 + zm) * 60;
      if (sign == '-') offset = -offset;
    } else {
      char zone[4] = {};
      if (sscanf(p, " %3s", zone) != 1) {
        code = -13;
        break;
      }
      for (char* z = zone; *z; ++z) *z = static_cast<char>(toupper(static_cast<unsigned char>(*z)));
      bool found = false;
      for (const auto& entry : kRfc822Zones) {
        if (strcmp(zone, entry.name) == 0) {
          offset = int64_t(entry.hours) * 3600;
          found = true;
          break;
        }
      }
      if (!found) {
        const char m = zone[0];
        if (zone[1] != 0) {
          code = -12;
        } else if (m >= 'A' && m <= 'I') {
          offset = int64_t(m - 'A' + 1) * 3600;
        } else if (m >= 'K' && m <= 'M') {
          offset = int64_t(m - 'K' + 10) * 3600;
        } else if (m >= 'N' && m <= 'Y') {
          offset = -int64_t(m - 'N' + 1) * 3600;
        } else if (m == 'Z') {
          offset = 0;
        } else {
          code = -12;
        }
        // This leaves the outer do block, since the loop over the zone table has already ended.
        if (code) break;
      }
    }
  } while (false);

  if (code != 0) {
    logRfcFailure(text, code);
    return false;
  }
  // An EST time of 10:00 has offset -18000, so subtracting it gives 15:00 UTC. On failure seconds
  // keeps the 0 set at the start.
  seconds = Time::makeUtcTime(year, month, day, hour, minute, second) - offset;
  return true;
}

bool parseRFC822Date(const char* text, Timeval& tv) {
  int64_t seconds;
  if (!parseRFC822Date(text, seconds)) {
    tv = Timeval();
    return false;
  }
  tv.tv_sec = seconds;
  tv.tv_usec = 0;
  return true;
}

}  // namespace SAL
