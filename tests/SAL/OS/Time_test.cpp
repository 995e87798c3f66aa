/*
 * Checks the clocks, calendar conversions, date parsers, formatters and zone rules of SAL::Time
 * against known instants. Many expected values are written as kRef plus or minus seconds, so a
 * table row shows what its text changes: a zone, a missing time or a fraction. Tests that read the
 * machine's clock or zone compare within a tolerance or with the C library instead. Parsed results
 * start from a value that the parser must overwrite, on failure as well as on success.
 */
#include <cstdlib>
#include "SAL/OS/Time.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstring>

#include "SAL/Containers/aString.h"

namespace {

using SAL::Timeval;
namespace T = SAL::Time;

// Its time of day, 10:20:30, is 37230 seconds, so kRef - 37230 below is midnight of the same day
// and kRef - 30 is 10:20:00.
const int64_t kRef = 1399890030;  // 2014-05-12T10:20:30Z

TEST(TimeClock, MillisecondsFollowTheWallClock) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  const int64_t wall = int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  const int64_t now = T::currentTimeMs();
  EXPECT_LT(std::llabs(now - wall), 2000);
  // The clock is read twice, so the second may change in between; a difference of one is allowed.
  EXPECT_LE(std::llabs(T::currentTimeSeconds() - now / 1000), 1);
  Timeval tv;
  T::getTimeOfDay(tv);
  EXPECT_GE(tv.tv_usec, 0);
  EXPECT_LT(tv.tv_usec, 1000000);
  EXPECT_LT(std::llabs(tv.tv_sec - now / 1000), 2);
  const int64_t later = T::currentTimeMs();
  EXPECT_GE(later, now);
}

TEST(TimeMakeUtc, KnownDatesIncludingAfter2038) {
  EXPECT_EQ(T::makeUtcTime(1970, 1, 1, 0, 0, 0), 0);
  EXPECT_EQ(T::makeUtcTime(2014, 5, 12, 10, 20, 30), kRef);
  EXPECT_EQ(T::makeUtcTime(2000, 2, 29, 0, 0, 0), 951782400);
  // 2147483648 is 2^31, one more than a signed 32-bit time can hold.
  EXPECT_EQ(T::makeUtcTime(2038, 1, 19, 3, 14, 8), 2147483648LL);
  EXPECT_EQ(T::makeUtcTime(2040, 6, 1, 12, 0, 0), 2222164800LL);
  // Times before 1970 are negative: 20 years with 5 leap days are 7305 days of 86400 seconds.
  EXPECT_EQ(T::makeUtcTime(1950, 1, 1, 0, 0, 0), -631152000LL);
}

TEST(TimeWrappers, BrokenDownTimesAndBack) {
  struct tm t;
  // 2040-02-29 12:34:56 UTC, past the 32-bit limit.
  const int64_t when = SAL::Time::makeUtcTime(2040, 2, 29, 12, 34, 56);
  ASSERT_EQ(SAL::Time::gmtime(when, &t), &t);
  // struct tm counts years from 1900 and months from 0, so 2040 is 140 and February is 1.
  EXPECT_EQ(t.tm_year, 140);
  EXPECT_EQ(t.tm_mon, 1);
  EXPECT_EQ(t.tm_mday, 29);
  EXPECT_EQ(t.tm_hour, 12);
  EXPECT_EQ(SAL::Time::mkgmtime(&t), when);
  EXPECT_EQ(SAL::Time::gmtime(when, nullptr), nullptr);
  EXPECT_EQ(SAL::Time::mkgmtime(nullptr), -1);
  ASSERT_EQ(SAL::Time::localtime(when, &t), &t);
  // mkgmtime reads the local fields as if they were UTC, so its result is too large by the zone's
  // offset. At UTC+2, 12:34:56 UTC is broken down as 14:34:56, and taking off 7200 gives the
  // instant back.
  EXPECT_EQ(SAL::Time::mkgmtime(&t) - t.tm_gmtoff, when);
  const int64_t fileTimeSeconds = SAL::Time::fileTimeToSeconds(SAL::Time::getSystemTimeAsFileTime());
  EXPECT_LE(std::llabs(fileTimeSeconds - SAL::Time::currentTimeSeconds()), 2);
}

// A text without a zone is read as UTC. An offset is subtracted to reach UTC: 10:20:30+02:00 is
// 08:20:30Z, 7200 seconds before kRef, and -0130 adds 5400. Fractions are scaled to milliseconds
// and cut, so .5 gives 500 and .123456 gives 123.
TEST(TimeIso8601, EquivalentFormsGiveOneValue) {
  struct Case {
    const char* text;
    int64_t ms;
  } cases[] = {
      {"2014-05-12T10:20:30Z", kRef * 1000},
      {"2014-05-12 10:20:30", kRef * 1000},
      {"20140512T102030", kRef * 1000},
      {"2014-05-12T10:20:30+02:00", (kRef - 7200) * 1000},
      {"2014-05-12T10:20:30-0130", (kRef + 5400) * 1000},
      {"2014-05-12T10:20:30+02", (kRef - 7200) * 1000},
      {"2014-05-12", (kRef - 37230) * 1000},
      {"2014-05-12T10:20:30.123Z", kRef * 1000 + 123},
      {"2014-05-12T10:20:30.5+01:00", (kRef - 3600) * 1000 + 500},
      {"2014-05-12T10:20:30.123456-01:00", (kRef + 3600) * 1000 + 123},
      {"2040-02-29T00:00:00Z", 2214086400LL * 1000},
      // RFC 3339 allows the separator and the zone letter in lower case.
      {"2014-05-12t10:20:30z", kRef * 1000},
      {"2014-05-12t10:20:30.5+01:00", (kRef - 3600) * 1000 + 500},
  };
  for (const auto& c : cases) {
    int64_t ms = -7;
    EXPECT_TRUE(SAL::parseISO8601Date(c.text, ms)) << c.text;
    EXPECT_EQ(ms, c.ms) << c.text;
  }
}

// A failed parse sets the result to 0 rather than leaving the caller's old value, and the Timeval
// form clears both fields.
TEST(TimeIso8601, TextsWithoutADateFail) {
  for (const char* text : {"2014", "", "hello", "2014-13", "T10:20:30"}) {
    int64_t ms = 99;
    EXPECT_FALSE(SAL::parseISO8601Date(text, ms)) << text;
    EXPECT_EQ(ms, 0) << text;
  }
  int64_t ms = 5;
  EXPECT_FALSE(SAL::parseISO8601Date(nullptr, ms));
  Timeval tv(5, 6);
  EXPECT_FALSE(SAL::parseISO8601Date("2014", tv));
  EXPECT_EQ(tv.tv_sec, 0);
  EXPECT_EQ(tv.tv_usec, 0);
  ASSERT_TRUE(SAL::parseISO8601Date("2014-05-12T10:20:30.250Z", tv));
  EXPECT_EQ(tv.tv_sec, kRef);
  EXPECT_EQ(tv.tv_usec, 250000);
}

// "12 May 14 10:20 EST" shows several rules at once: year 14 is 2014, missing seconds count as 0
// (kRef - 30), and EST is five hours behind UTC, so 5 * 3600 is added. Two-digit years turn at 50:
// 49 is 2049, 50 is 1950. Single letters are zones too, with a one hour ahead and Q four behind.
// The "tue" row is a Monday, so the day name is not compared with the date.
TEST(TimeRfc822, ValidDates) {
  struct Case {
    const char* text;
    int64_t seconds;
  } cases[] = {
      {"Mon, 12 May 2014 10:20:30 GMT", kRef},
      {"12 May 2014 12:20:30 +0200", kRef},
      {"12 May 14 10:20 EST", kRef - 30 + 5 * 3600},
      {"12 May 2014 10:20:30 Q", kRef + 4 * 3600},
      {"12 May 2014 10:20:30 z", kRef},
      {"12 May 2014 10:20:30 a", kRef - 3600},
      {"tue, 12 may 2014 10:20:30 pdt", kRef + 7 * 3600},
      {"1 Jan 49 00:00 UT", T::makeUtcTime(2049, 1, 1, 0, 0, 0)},
      {"1 Jan 50 00:00 UT", T::makeUtcTime(1950, 1, 1, 0, 0, 0)},
      {"1 Jun 2040 12:00:00 GMT", 2222164800LL},
      {"12 May 2014 10:20:30 -0030", kRef + 1800},
  };
  for (const auto& c : cases) {
    int64_t s = -7;
    EXPECT_TRUE(SAL::parseRFC822Date(c.text, s)) << c.text;
    EXPECT_EQ(s, c.seconds) << c.text;
  }
}

// Stricter than the ISO parser: a text without a zone fails, as does a one-digit second. The
// letter J is no zone, and a day name must be a real one even though it need not match the date.
TEST(TimeRfc822, InvalidDatesFail) {
  for (const char* text :
       {"Xyz, 12 May 2014 10:20:30 GMT", "12 Foo 2014 10:20:30 GMT", "32 May 2014 10:20:30 GMT",
        "12 May 2014 10:20:3 GMT", "12 May 2014 24:20:30 GMT", "12 May 2014 10:60:30 GMT",
        "12 May 2014 10:20:30 XYZ", "12 May 2014 10:20:30 J", "12 May 2014 10:20:30",
        "12 May 2014", "", "May 2014"}) {
    int64_t s = 5;
    EXPECT_FALSE(SAL::parseRFC822Date(text, s)) << text;
    EXPECT_EQ(s, 0) << text;
  }
  Timeval tv(1, 1);
  EXPECT_FALSE(SAL::parseRFC822Date("junk", tv));
  EXPECT_EQ(tv.tv_sec, 0);
  ASSERT_TRUE(SAL::parseRFC822Date("12 May 2014 10:20:30 GMT", tv));
  EXPECT_EQ(tv.tv_sec, kRef);
  EXPECT_EQ(tv.tv_usec, 0);
}

TEST(TimeFormat, Iso8601AndGmtTexts) {
  SAL::aString s;
  // The second field is in microseconds, so 5000 prints as .005.
  T::formatISO8601Date(s, Timeval(0, 5000));
  EXPECT_STREQ(s.c_str(), "1970-01-01T00:00:00.005Z");
  T::formatISO8601Date(s, kRef);
  EXPECT_STREQ(s.c_str(), "2014-05-12T10:20:30.000Z");
  T::formatISO8601DateMs(s, 2222164800123LL);
  EXPECT_STREQ(s.c_str(), "2040-06-01T12:00:00.123Z");
  // Round trip through the parser.
  int64_t ms = 0;
  ASSERT_TRUE(SAL::parseISO8601Date(s.c_str(), ms));
  EXPECT_EQ(ms, 2222164800123LL);

  const int64_t before = T::currentTimeMs();
  // Here -1 asks for the current time, not for the millisecond before 1970, so the parsed result
  // must lie within five seconds after the clock reading above.
  T::formatISO8601DateMs(s, -1);
  ASSERT_TRUE(SAL::parseISO8601Date(s.c_str(), ms));
  EXPECT_GE(ms, before);
  EXPECT_LT(ms - before, 5000);

  T::formatGmtDate(s, kRef);
  EXPECT_STREQ(s.c_str(), "12 May 2014 10:20:30 GMT");
  int64_t sec = 0;
  ASSERT_TRUE(SAL::parseRFC822Date(s.c_str(), sec));
  EXPECT_EQ(sec, kRef);

  T::formatTimeOfDay(s, kRef);
  EXPECT_STREQ(s.c_str(), "10:20:30");
  T::formatTimeOfDayMs(s, kRef * 1000 + 7);
  EXPECT_STREQ(s.c_str(), "10:20:30.007");
  T::formatDate(s, kRef);
  EXPECT_STREQ(s.c_str(), "Mon 12 May 2014");
}

// Whole seconds move out of tv_usec with truncation toward zero, so the rest keeps its sign:
// -1500000 gives -1 and -500000, not -2 and 500000. add carries as well: 900000 + 200000 is
// 1100000, which makes 2 + 1 + 1 = 4 seconds and 100000.
TEST(TimeTimeval, Normalize) {
  Timeval a(1, 2500000);
  a.normalize();
  EXPECT_EQ(a.tv_sec, 3);
  EXPECT_EQ(a.tv_usec, 500000);
  Timeval b(0, -1500000);
  b.normalize();
  EXPECT_EQ(b.tv_sec, -1);
  EXPECT_EQ(b.tv_usec, -500000);
  Timeval c(2, 900000);
  c.add(1, 200000);
  EXPECT_EQ(c.tv_sec, 4);
  EXPECT_EQ(c.tv_usec, 100000);
}

TEST(TimeEpoch1904, Offsets) {
  // From 1904 to 1970 are 66 years with 17 leap days: 24107 days of 86400 seconds, here in
  // milliseconds.
  EXPECT_EQ(T::toEpoch1904(0), 2082844800000LL);
  EXPECT_EQ(T::fromEpoch1904(T::toEpoch1904(123456)), 123456);
}

TEST(TimeStrptime, TwelveHourClockAndMonthNames) {
  struct Case {
    const char* text;
    int hour;
  } cases[] = {{"12:30 am", 0}, {"12:30 pm", 12}, {"01:30 pm", 13}, {"01:30 am", 1}};
  // On the 12-hour clock 12 am is hour 0 and 12 pm stays 12; other pm hours gain 12. The end
  // pointer must reach the terminator, which shows the whole text was used.
  for (const auto& c : cases) {
    struct tm t;
    memset(&t, 0, sizeof t);
    const char* end = T::strptime(c.text, "%I:%M %p", &t);
    ASSERT_NE(end, nullptr) << c.text;
    EXPECT_EQ(*end, '\0');
    EXPECT_EQ(t.tm_hour, c.hour) << c.text;
    EXPECT_EQ(t.tm_min, 30);
  }
  for (const char* text : {"March", "march", "MAR"}) {
    struct tm t;
    memset(&t, 0, sizeof t);
    ASSERT_NE(T::strptime(text, "%B", &t), nullptr) << text;
    EXPECT_EQ(t.tm_mon, 2) << text;
  }
  struct tm t;
  memset(&t, 0, sizeof t);
  EXPECT_EQ(T::strptime("12:xx", "%H:%M", &t), nullptr);
  EXPECT_EQ(T::strptime("Foo", "%B", &t), nullptr);
}

TEST(TimeParseTime, DefaultPictures) {
  EXPECT_EQ(T::parseTime("Mon, 12 May 2014 10:20:30"), kRef);
  EXPECT_EQ(T::parseTime("2014-05-12 10:20:30"), kRef);
  EXPECT_EQ(T::parseTime("May 12 2014 10:20"), kRef - 30);
  EXPECT_EQ(T::parseTime("2040-06-01 12:00:00"), 2222164800LL);
  // A time without a date counts from 1970-01-01, giving the seconds of the day.
  EXPECT_EQ(T::parseTime("10:20:30"), 37230);
  // Failure returns 0, the same value as the epoch itself, so a caller cannot tell the two apart.
  EXPECT_EQ(T::parseTime("not a date"), 0);
  EXPECT_EQ(T::parseTime(nullptr), 0);
  // The list of pictures ends with a null pointer, which has to stay last.
  const char* const pictures[] = {"%d.%m.%Y", nullptr};
  EXPECT_EQ(T::parseTime("12.05.2014", pictures), kRef - 37230);
}

TEST(TimeZone, OffsetsMatchTheCLibrary) {
  const time_t now = time(nullptr);
  struct tm lt;
  localtime_r(&now, &lt);
  EXPECT_EQ(T::getUtcOffsetAt(now), lt.tm_gmtoff);
  int64_t ms = int64_t(now) * 1000;
  // Shifts ms to local time in place and returns the offset in seconds, hence the factor 1000
  // below; localToUtc then undoes the shift.
  const int32_t off = T::utcToLocal(ms);
  EXPECT_EQ(off, lt.tm_gmtoff);
  EXPECT_EQ(ms, int64_t(now) * 1000 + int64_t(off) * 1000);
  T::localToUtc(ms);
  EXPECT_EQ(ms, int64_t(now) * 1000);
  Timeval tv;
  T::getLocalTimeOfDay(tv);
  EXPECT_GE(tv.tv_usec, 0);
  (void)T::getTimeZone();
  (void)T::getTimeZoneId();
}

TEST(TimeZone, DaylightComparisonOfAZone) {
  SAL::TimeZoneInfo zone;
  // The bias is the minutes added to local time to reach UTC, so -60 is UTC+1; daylightBias adds
  // another -60, making UTC+2 in summer.
  zone.bias = -60;
  zone.daylightBias = -60;
  zone.daylightDate.wMonth = 3;
  zone.daylightDate.wDay = 30;
  zone.daylightDate.wHour = 2;
  zone.standardDate.wMonth = 10;
  zone.standardDate.wDay = 26;
  zone.standardDate.wHour = 3;
  SAL::SystemTime t;
  t.wMonth = 7, t.wDay = 1, t.wHour = 12;
  EXPECT_TRUE(T::isDaylightTime(t, &zone));
  t.wMonth = 1;
  EXPECT_FALSE(T::isDaylightTime(t, &zone));
  // The start of daylight time belongs to it, while the start of standard time does not: 30 March
  // 02:00 is daylight, 26 October 03:00 is already standard.
  t.wMonth = 3, t.wDay = 30, t.wHour = 2;
  EXPECT_TRUE(T::isDaylightTime(t, &zone));
  t.wMonth = 10, t.wDay = 26, t.wHour = 3;
  EXPECT_FALSE(T::isDaylightTime(t, &zone));
  // Southern hemisphere: standard time starts first in the year.
  std::swap(zone.daylightDate, zone.standardDate);
  // After the swap daylight time runs from 26 October over the new year to 30 March, so January is
  // inside it and July outside.
  t.wMonth = 1, t.wDay = 1;
  EXPECT_TRUE(T::isDaylightTime(t, &zone));
  t.wMonth = 7;
  EXPECT_FALSE(T::isDaylightTime(t, &zone));
  // Local time of a zone at UTC+1 in winter.
  SAL::SystemTime out;
  std::swap(zone.daylightDate, zone.standardDate);
  // The dates are swapped back first. January then uses the bias alone, 10:00 UTC to 11:00, and
  // July both biases, to 12:00.
  ASSERT_TRUE(T::toLocalSystemTime(T::makeUtcTime(2014, 1, 10, 10, 0, 0), out, &zone));
  EXPECT_EQ(out.wHour, 11);
  ASSERT_TRUE(T::toLocalSystemTime(T::makeUtcTime(2014, 7, 10, 10, 0, 0), out, &zone));
  EXPECT_EQ(out.wHour, 12);
}

TEST(TimeAsctime, FixedLayout) {
  struct tm t;
  memset(&t, 0, sizeof t);
  time_t s = static_cast<time_t>(kRef);
  gmtime_r(&s, &t);
  // The text ends with a newline, as that of the C library's asctime does.
  EXPECT_STREQ(T::asctime(&t), "Mon May 12 10:20:30 2014\n");
  EXPECT_DOUBLE_EQ(T::difftime(10, 4), 6.0);
}

}  // namespace
