/*
 * Exercises a small backtracking pattern matcher through its public calls. A pattern is compiled
 * first, and text outside the supported syntax gives null, so a compiled object must be checked
 * before it is used. The object then answers one of three questions about a text: whether it
 * matches as a whole, how long a match at its start is, or which parts the groups took. The tests
 * move from plain matching to captures, then to refused and accepted syntax, and end with large
 * patterns.
 */
#include "Enablers/PhoneNumbers/PhoneRegex.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/LogCapture.h"

namespace {

// The raw pointer from PhoneRegex::compile() belongs to the caller; wrapping it here frees the
// pattern even when an ASSERT leaves the test early.
std::unique_ptr<PhoneRegex> compile(const char* pattern) { return std::unique_ptr<PhoneRegex>(PhoneRegex::compile(pattern)); }

// Gives a skipped group its own marker, so it can't be confused with a group that matched empty
// text. The range is half-open: end lies one past the last captured character.
std::string text(const RegexCapture& c) { return c.isSet() ? std::string(c.start, c.end) : std::string("<unset>"); }

struct FullCase {
  const char* pattern;
  const char* text;
  bool matches;
};

// Many rows pass only if the matcher backs up. For "\\d{2,4}5" on "125" the run first takes all
// three digits, then returns the 5. For "(?:1|12)3?" on "123" the alternative "1" leaves "23"
// over, so "12" has to be tried next.
TEST(PhoneRegex, FullMatchTable) {
  const FullCase cases[] = {
      {"\\d{7}(?:\\d{3})?", "1234567", true},
      {"\\d{7}(?:\\d{3})?", "1234567890", true},
      {"\\d{7}(?:\\d{3})?", "12345678", false},
      {"\\d{7}(?:\\d{3})?", "12345678901", false},
      {"12?", "12", true},
      {"12?", "1", true},
      {"1?2", "12", true},
      {"1?2", "2", true},
      {"1?2", "1", false},
      {"123?4", "1234", true},
      {"123?4", "124", true},
      {"123?4", "134", false},
      {"[2-9]\\d{9}", "2015550123", true},
      {"[2-9]\\d{9}", "1015550123", false},
      {"(?:1|12)3?", "12", true},
      {"(?:1|12)3?", "13", true},
      {"(?:1|12)3?", "123", true},
      {"(?:1|12)3?", "1", true},
      {"(?:1|12)3?", "2", false},
      {"262|6[49]|8", "262", true},
      {"262|6[49]|8", "64", true},
      {"262|6[49]|8", "8", true},
      {"262|6[49]|8", "65", false},
      {"262|6[49]|8", "2621", false},
      // Digit runs with a range give back digits to what follows.
      {"\\d{2,4}5", "12345", true},
      {"\\d{2,4}5", "125", true},
      {"\\d{2,4}5", "15", false},
      {"\\d{0,3}\\d{7}", "1234567", true},
      {"\\d{0,3}\\d{7}", "1234567890", true},
      {"\\d{0,3}\\d{7}", "12345678901", false},
      // Optional groups, nested alternatives and an empty last alternative.
      {"(?:[13]\\d{0,3}|[24-8])\\d{7}", "12345678", true},
      {"(?:[13]\\d{0,3}|[24-8])\\d{7}", "31234567890", true},
      {"(?:[13]\\d{0,3}|[24-8])\\d{7}", "91234567", false},
      {"1(?:1(?:5[347]|[6-9]\\d|)|[2-9][6-9]\\d)\\d{6}", "11123456", true},
      {"1(?:1(?:5[347]|[6-9]\\d|)|[2-9][6-9]\\d)\\d{6}", "1153123456", true},
      {"1(?:1(?:5[347]|[6-9]\\d|)|[2-9][6-9]\\d)\\d{6}", "1261234567", true},
      {"1(?:1(?:5[347]|[6-9]\\d|)|[2-9][6-9]\\d)\\d{6}", "1251234567", false},
      {"(\\d{3})?(\\d{4})", "5550123", true},
      {"(\\d{3})?(\\d{4})", "0123", true},
      {"(\\d{3})?(\\d{4})", "50123", false},
      {"0([3579]|4(?:44|56))?", "0444", true},
      {"0([3579]|4(?:44|56))?", "0", true},
      {"0([3579]|4(?:44|56))?", "04", false},
      {"#555|#999", "#999", true},
      {"\\d?", "", true},
      {"\\d?", "1", true},
      // A missing ")" at the end of the text closes the group there.
      {"(12", "12", true},
      {"(?:1|2", "2", true},
      // Non-digits never match digit elements.
      {"\\d{3}", "12a", false},
      {"[0-9]", "a", false},
  };
  for (const FullCase& c : cases) {
    auto re = compile(c.pattern);
    ASSERT_TRUE(re) << c.pattern;
    EXPECT_EQ(re->fullMatch(c.text), c.matches) << c.pattern << " on " << c.text;
    // Holds even for "\\d?", which can match empty text: isEmpty() is about the pattern, not about
    // what it matches.
    EXPECT_FALSE(re->isEmpty());
  }
}

// The result is the number of characters matched from the start, with 0 for no match.
// matchCaptures() reports failure as -1 instead.
TEST(PhoneRegex, PrefixMatch) {
  auto re = compile("262|6[49]|8");
  ASSERT_TRUE(re);
  EXPECT_EQ(re->prefixMatch("2621234"), 3);
  EXPECT_EQ(re->prefixMatch("7"), 0);
  EXPECT_EQ(re->prefixMatch("649"), 2);
  EXPECT_EQ(re->prefixMatch(""), 0);

  // The first match found in matching order, not the longest.
  auto alt = compile("1|12");
  EXPECT_EQ(alt->prefixMatch("123"), 1);
  auto greedy = compile("\\d{1,3}");
  EXPECT_EQ(greedy->prefixMatch("12345"), 3);
  EXPECT_EQ(greedy->prefixMatch("1a"), 1);
  // An international prefix: the text after the prefix does not matter.
  auto intl = compile("00(?:[579]|4\\d{2})");
  EXPECT_EQ(intl->prefixMatch("00444123"), 5);
  EXPECT_EQ(intl->prefixMatch("005123"), 3);
  // "00" alone fits, but the group after it is required and no alternative begins with 6, so the
  // whole match fails.
  EXPECT_EQ(intl->prefixMatch("0061"), 0);
  // A successful empty match counts as no prefix.
  auto empty = compile("1?");
  EXPECT_EQ(empty->prefixMatch("2"), 0);
}

TEST(PhoneRegex, MatchCaptures) {
  auto re = compile("(\\d{3})(\\d{4})");
  ASSERT_TRUE(re);
  SAL::Array<RegexCapture> caps;
  const char* number = "5550123";
  ASSERT_EQ(re->matchCaptures(number, caps), 7);
  // Entry 0 is the whole match and the groups follow from 1, so two groups give three entries.
  ASSERT_EQ(caps.size(), 3);
  EXPECT_EQ(text(caps[0]), "5550123");
  EXPECT_EQ(text(caps[1]), "555");
  EXPECT_EQ(text(caps[2]), "0123");

  // A failed match still sizes the array by the pattern and unsets every entry, so nothing from
  // the earlier successful call remains.
  EXPECT_EQ(re->matchCaptures("55", caps), -1);
  ASSERT_EQ(caps.size(), 3);
  for (int i = 0; i < caps.size(); ++i) EXPECT_FALSE(caps[i].isSet());

  // A prefix match: text after the match is left alone.
  EXPECT_EQ(re->matchCaptures("55501239", caps), 7);
  EXPECT_EQ(text(caps[2]), "0123");
}

TEST(PhoneRegex, CapturesOfOptionalAndNestedGroups) {
  SAL::Array<RegexCapture> caps;
  // A national prefix with an optional carrier code.
  auto np = compile("0([3579]|4(?:44|56))?");
  ASSERT_TRUE(np);
  EXPECT_EQ(np->matchCaptures("0312345678", caps), 2);
  EXPECT_EQ(text(caps[1]), "3");
  EXPECT_EQ(np->matchCaptures("04441234", caps), 4);
  EXPECT_EQ(text(caps[1]), "444");
  // Neither alternative begins with 2, so the optional group is skipped and only "0" matches. The
  // "444" left in the reused array must be cleared.
  EXPECT_EQ(np->matchCaptures("0212345678", caps), 1);
  EXPECT_FALSE(caps[1].isSet());

  // Groups numbered by their opening parenthesis, non-capturing ones skipped.
  auto nested = compile("((?:1)(2))(3)");
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->matchCaptures("123", caps), 3);
  ASSERT_EQ(caps.size(), 4);
  EXPECT_EQ(text(caps[1]), "12");
  EXPECT_EQ(text(caps[2]), "2");
  EXPECT_EQ(text(caps[3]), "3");

  auto sm = compile("(?:0549)?([89]\\d{5})");
  ASSERT_TRUE(sm);
  // With or without "0549" the group holds the same six digits; only the total length differs, 6
  // against 4 + 6 = 10.
  EXPECT_EQ(sm->matchCaptures("886377", caps), 6);
  EXPECT_EQ(text(caps[1]), "886377");
  EXPECT_EQ(sm->matchCaptures("0549886377", caps), 10);
  EXPECT_EQ(text(caps[1]), "886377");

  // Captures with a pattern matched from several alternatives.
  auto mx = compile("0[12]|04[45](\\d{10})");
  ASSERT_TRUE(mx);
  EXPECT_EQ(mx->matchCaptures("0455512345678", caps), 13);
  EXPECT_EQ(text(caps[1]), "5512345678");
  // The first alternative matches "01" and ends there. The group belongs to the other alternative,
  // but its entry still exists and is unset.
  EXPECT_EQ(mx->matchCaptures("015512345678", caps), 2);
  EXPECT_FALSE(caps[1].isSet());
}

// A group tried on a path that was given up reports nothing.
TEST(PhoneRegex, CapturesOnlyFromTheMatchingPath) {
  SAL::Array<RegexCapture> caps;
  auto skipped = compile("(\\d)?2");
  ASSERT_TRUE(skipped);
  // The group first takes the "2", leaving nothing for the literal, so the matcher backs up and
  // skips the group. That first capture has to be undone.
  EXPECT_EQ(skipped->matchCaptures("2", caps), 1);
  EXPECT_FALSE(caps[1].isSet());
  EXPECT_EQ(skipped->matchCaptures("12", caps), 2);
  EXPECT_EQ(text(caps[1]), "1");

  auto alternatives = compile("(?:(1)2|13)");
  ASSERT_TRUE(alternatives);
  EXPECT_EQ(alternatives->matchCaptures("13", caps), 2);
  EXPECT_FALSE(caps[1].isSet());

  // A carrier code group followed by what may fail.
  auto carrier = compile("0(?:(1\\d)?5)?");
  ASSERT_TRUE(carrier);
  EXPECT_EQ(carrier->matchCaptures("0125", caps), 4);
  EXPECT_EQ(text(caps[1]), "12");
  // The inner group takes "12", but 6 follows where 5 is needed. Skipping the inner group fails
  // too, so the outer group is dropped and just "0" matches.
  EXPECT_EQ(carrier->matchCaptures("0126", caps), 1);
  EXPECT_FALSE(caps[1].isSet());
}

TEST(PhoneRegex, RejectedTexts) {
  testsupport::LogCapture log("sal.regex");
  // Counts in braces are taken only after \\d and need an upper bound, classes hold digits in
  // rising ranges, and a quantifier can't follow another. A group or pattern can't start with an
  // empty alternative, and a stray ")" is an error although a missing one is not.
  const char* rejected[] = {
      "NA", "N/A", "\\s", "5*", "\\d{3,}", "\\d{0,}", "\\d{,3}", "[1-1]", "[a-c]", "[5-2]", "[0-90-5]", "[12",
      "[]", "\\d{3", "\\d{3}?", "(?=1)", "()", "(?:)", "(", "(?:", "|1", "(|1)", "1)", ".", "+1", "^1", "1$",
      "-1", "1-2", "?", "1??", "\\d??", "", "[1-]", "\\d{4,2}", "\\d{99999999999}", "1{2}", "(1){2}", "\\",
  };
  for (const char* pattern : rejected) EXPECT_EQ(PhoneRegex::compile(pattern), nullptr) << pattern;
  EXPECT_EQ(PhoneRegex::compile(nullptr), nullptr);
  EXPECT_TRUE(log->contains(SAL::LOG_DEBUG, "Failed to parse regex: NA"));
  EXPECT_TRUE(log->contains("Failed to parse regex: \\d{3,}"));
}

TEST(PhoneRegex, AcceptedEdgeTexts) {
  // Empty alternatives are allowed after the first one, and so is a count of zero.
  const char* accepted[] = {"[0-9]", "[123456789]", "[0-8]9?", "\\d{0}1", "(?:1|)", "1||2", "#", "##?", "(((1)))"};
  for (const char* pattern : accepted) EXPECT_TRUE(compile(pattern)) << pattern;
}

// Deeply nested and long patterns compile and free without trouble.
TEST(PhoneRegex, LargePatterns) {
  // Each level offers "1" or the next level, so "2" is reached only through all 300 groups, and
  // "3" must fail at every one.
  std::string nested;
  for (int i = 0; i < 300; ++i) nested += "(?:1|";
  nested += "2";
  for (int i = 0; i < 300; ++i) nested += ")";
  auto re = compile(nested.c_str());
  ASSERT_TRUE(re);
  EXPECT_TRUE(re->fullMatch("1"));
  EXPECT_TRUE(re->fullMatch("2"));
  EXPECT_FALSE(re->fullMatch("3"));

  std::string groups;
  for (int i = 0; i < 40; ++i) groups += "(?:[0-4]|[5-9])";
  auto seq = compile(groups.c_str());
  ASSERT_TRUE(seq);
  EXPECT_TRUE(seq->fullMatch(std::string(40, '7').c_str()));
  // Every digit fits just one alternative of its group, so the failure at the fortieth group
  // leaves no other paths to try.
  EXPECT_FALSE(seq->fullMatch(std::string(39, '7').c_str()));
}

}  // namespace
