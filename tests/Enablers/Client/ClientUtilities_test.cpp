// The small values the client shares: time arithmetic, timer-name matching,
// method codes, status codes and the capability SDP's placeholder address.
#include <gtest/gtest.h>

#include <string>

#include "Enablers/Client/impl/ClientUtilities.h"
#include "SAL/OS/Host.h"
#include "SAL/OS/Time.h"
#include "SAL/OS/TimerManager.h"
#include "SIP/Types/Method.h"
#include "SIP/Types/StatusCode.h"
#include "support/LogCapture.h"

using SAL::Timeval;

namespace {

TEST(ClientUtilities, TimeComparisonAndDifferences) {
  struct Case {
    Timeval a, b;
    // Strict in both directions: the {5, 10} row compared with itself expects both flags false.
    bool later, earlier;
    // Differences run from a to b, so they are negative when a is the later time. The coarser
    // units drop the fraction toward zero: {3, 500000} to {1, 0} is -2500000 us, -2500 ms and -2
    // s, not -3.
    int64_t us, ms, s;
  };
  const Case cases[] = {
      // Truncation: 1 microsecond apart is 0 ms and 0 s.
      {{1, 999999}, {2, 0}, false, true, 1, 0, 0},
      {{2, 0}, {1, 999999}, true, false, -1, 0, 0},
      {{5, 10}, {5, 10}, false, false, 0, 0, 0},
      {{5, 10}, {5, 11}, false, true, 1, 0, 0},
      {{3, 500000}, {1, 0}, true, false, -2500000, -2500, -2},
      {{0, 0}, {10, 2000}, false, true, 10002000, 10002, 10},
  };
  for (const Case& c : cases) {
    // The label joins seconds and raw microseconds without padding, so {5, 10} prints as 5.10 and
    // means 10 microseconds past second 5.
    SCOPED_TRACE(std::to_string(c.a.tv_sec) + "." + std::to_string(c.a.tv_usec) + " vs " +
                 std::to_string(c.b.tv_sec) + "." + std::to_string(c.b.tv_usec));
    EXPECT_EQ(c.later, c.a > c.b);
    EXPECT_EQ(c.earlier, c.a < c.b);
    EXPECT_EQ(c.us, Timeval::diffUs(c.a, c.b));
    EXPECT_EQ(c.ms, Timeval::diffMs(c.a, c.b));
    EXPECT_EQ(c.s, Timeval::diffSeconds(c.a, c.b));
  }
}

TEST(ClientUtilities, MillisecondsInAndOut) {
  struct Case {
    int64_t ms;
    int64_t sec;
    int32_t usec;
  };
  // The remainder below a second is scaled to microseconds: 123456789 ms gives 123456 s and 789
  // ms, stored as 789000.
  const Case from[] = {{0, 0, 0}, {999, 0, 999000}, {1000, 1, 0}, {123456789, 123456, 789000}};
  for (const Case& c : from) {
    const Timeval tv = Timeval::fromMs(c.ms);
    EXPECT_EQ(c.sec, tv.tv_sec) << c.ms;
    EXPECT_EQ(c.usec, tv.tv_usec) << c.ms;
  }

  struct Add {
    Timeval start;
    int64_t ms;
    Timeval expected;
  };
  // The microsecond field must end up within 0 to 999999 whichever way the time moves. Adding 1 ms
  // to {1, 999000} reaches exactly 1000000 and carries to {2, 0}; taking 1 ms from {10, 0} borrows
  // a second and leaves {9, 999000}, not a negative field.
  const Add adds[] = {
      {{1, 999000}, 1, {2, 0}},
      {{1, 500000}, 2500, {4, 0}},
      {{10, 0}, -1, {9, 999000}},
      // Far more than the microsecond field holds: carried, not wrapped.
      {{0, 0}, 5000000, {5000, 0}},
      {{7, 250000}, 86400000, {86407, 250000}},
  };
  for (const Add& a : adds) {
    Timeval tv = a.start;
    tv.addMs(a.ms);
    EXPECT_EQ(a.expected.tv_sec, tv.tv_sec) << a.ms;
    EXPECT_EQ(a.expected.tv_usec, tv.tv_usec) << a.ms;
  }
}

TEST(ClientUtilities, ElapsedTimeAgainstTheClock) {
  Timeval now;
  SAL::Time::getTimeOfDay(now);
  Timeval past = now;
  past.addMs(-3500);
  // The clock moves on between the reads, so the elapsed time can exceed 3500 ms; the upper bound
  // leaves a minute for a slow machine.
  EXPECT_GE(past.elapsedMs(), 3500);
  EXPECT_LT(past.elapsedMs(), 3500 + 60000);
  EXPECT_GE(past.elapsedSeconds(), 3);
  Timeval future = now;
  future.addMs(10000);
  // A time still ahead gives a negative result, near -10000 here, with one second allowed for the
  // test's own delay.
  EXPECT_LE(future.elapsedMs(), -9000);
}

TEST(ClientUtilities, TimerTokenMatchesTheWholeNameWithCase) {
  TimerToken token("REREGISTER", true);
  // The near misses differ by one trailing space, one missing letter or case alone, so a prefix or
  // case-blind comparison would fail here.
  const struct {
    const char* fired;
    bool matches;
  } cases[] = {{"REREGISTER", true}, {"REREGISTER ", false}, {"reregister", false},
               {"REREGISTE", false}, {"", false},           {"RECONNECT", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.matches, token == c.fired) << "'" << c.fired << "'";
    EXPECT_EQ(c.matches, token == SAL::aString(c.fired)) << "'" << c.fired << "'";
  }
}

TEST(ClientUtilities, MethodNamesAndCodes) {
  // Must exist before the first lookup, since the counts below cover what is asserted during its
  // lifetime.
  testsupport::AssertCapture asserts;
  // The position in this table is the method's code, from REGISTER at 0 to KEEPALIVE at 14, so
  // reordering it breaks the test.
  const char* const names[] = {"REGISTER", "INVITE", "ACK",    "PRACK",  "CANCEL",
                               "BYE",      "OPTIONS", "MESSAGE", "SUBSCRIBE", "NOTIFY",
                               "PUBLISH",  "UPDATE", "REFER",  "INFO",   "KEEPALIVE"};
  for (int code = 0; code < 15; ++code) {
    EXPECT_EQ(std::string(names[code]), SIP::Method::getName(code).c_str());
    const SIP::Method method = SIP::Method::fromCode(code);
    EXPECT_EQ(code, method.getCode());
    EXPECT_EQ(std::string(names[code]), method.getName().c_str());
  }
  EXPECT_EQ(0, asserts.count("(nMethod>=METHOD_FIRST) && (nMethod<=METHOD_LAST)"));
  for (int code : {15, -1}) {
    EXPECT_TRUE(SIP::Method::getName(code).isEmpty()) << code;
    EXPECT_TRUE(SIP::Method::fromCode(code).getName().isEmpty()) << code;
  }
  // Two bad codes with two lookups each make four calls but only two asserts. The text must match
  // the asserted expression character for character.
  EXPECT_EQ(2, asserts.count("(nMethod>=METHOD_FIRST) && (nMethod<=METHOD_LAST)"));

  // A refused code must leave the method as it was, both code and name.
  SIP::Method method = SIP::Method::fromCode(SIP::Method::BYE);
  EXPECT_FALSE(method.setCode(15));
  EXPECT_FALSE(method.setCode(-1));  // taken unsigned: far above 14
  EXPECT_EQ(SIP::Method::BYE, method.getCode());
  EXPECT_EQ(std::string("BYE"), method.getName().c_str());
  EXPECT_TRUE(method.setCode(14));
  EXPECT_EQ(std::string("KEEPALIVE"), method.getName().c_str());
}

TEST(ClientUtilities, StatusCodes) {
  const struct {
    int input;
    // A refused input is stored as 0. Accepted are 100 to 699 and also -1, which is kept as it is.
    int stored;
    bool accepted;
    bool successful;
    const char* text;
  } cases[] = {
      {-1, -1, true, false, "-1"},   {0, 0, false, false, "0"},      {99, 0, false, false, "0"},
      {100, 100, true, false, "100"}, {199, 199, true, false, "199"}, {200, 200, true, true, "200"},
      {299, 299, true, true, "299"},  {300, 300, true, false, "300"}, {699, 699, true, false, "699"},
      {700, 0, false, false, "0"},    {-200, 0, false, false, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const SIP::StatusCode constructed(c.input);
    EXPECT_EQ(c.stored, constructed.getCode());
    // Starting from a valid 404 shows that a refused set overwrites the old code with 0, unlike
    // the method code above, which survives a refusal.
    SIP::StatusCode set(404);
    EXPECT_EQ(c.accepted, set.set(c.input));
    EXPECT_EQ(c.stored, set.getCode());
    EXPECT_EQ(c.successful, set.isSuccessful());
    EXPECT_EQ(std::string(c.text), set.toString().c_str());
  }
  EXPECT_EQ(std::string("Not Found"), SIP::StatusCode(404).getReasonPhrase());
}

TEST(ClientUtilities, PlaceholderAddressPerFamily) {
  const SAL::Host v4 = SIP::getPlaceholderAddress(SAL::Host::IPv4);
  EXPECT_EQ(SAL::Host::IPv4, v4.getType());
  EXPECT_EQ(0, v4.getPort());
  EXPECT_FALSE(v4.isEmpty());
  EXPECT_FALSE(v4.isPrivate());
  // Each of these family numbers, 0 included, yields a non-empty IPv6 address instead of an empty
  // host.
  for (int family : {0, 2, 23}) {
    const SAL::Host v6 = SIP::getPlaceholderAddress(family);
    EXPECT_EQ(SAL::Host::IPv6, v6.getType()) << family;
    EXPECT_EQ(0, v6.getPort());
    EXPECT_FALSE(v6.isEmpty());
  }
  // Fixed: the same value every time.
  EXPECT_TRUE(SIP::getPlaceholderAddress(1) == v4);
}

}  // namespace
