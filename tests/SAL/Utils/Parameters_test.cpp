/*
 * Pins the rules of the parameter parsers and writers. Most tests run a table of texts and compare
 * whole maps, so an extra entry fails as surely as a missing one. The helpers toPairs and toLists
 * first copy the results into standard containers, which makes the comparison independent of the
 * map's iteration order. The semicolon, general, list and form parsers differ in how they treat
 * empty names, empty values, quotes and case, so a rule seen in one table does not carry over to
 * another.
 */
#include "SAL/Utils/Parameters.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using SAL::Array;

namespace {

// Inputs below write dq for the double quote.
std::string dq(std::string s) {
  // The search resumes at i, where the new quote stands. Each replacement shortens the text by one
  // character, so the loop ends; "dqdq" becomes two quotes. Inputs must not contain these two
  // letters for any other purpose.
  for (size_t i = 0; (i = s.find("dq", i)) != std::string::npos;) s.replace(i, 2, "\"");
  return s;
}

// std::map compares keys with case, so the stored spelling of a key is checked even where the map
// under test ignores case.
typedef std::map<std::string, std::string> Pairs;
typedef std::map<std::string, std::vector<std::string>> Lists;

// A template because both ExactParameterMap and ParameterMap pass through it; it needs only their
// shared iteration calls.
template <class M>
Pairs toPairs(const M& map) {
  Pairs p;
  for (auto* pos = map.getStartPosition(); pos; pos = map.getNext(pos)) {
    p[std::string(pos->key.c_str(), size_t(pos->key.getLength()))] =
        std::string(pos->value.c_str(), size_t(pos->value.getLength()));
  }
  return p;
}

Lists toLists(const SAL::ParameterListMap& map) {
  Lists l;
  for (auto* pos = map.getStartPosition(); pos; pos = map.getNext(pos)) {
    // operator[] creates the entry even when the list holds no values, so such a key still shows
    // in the comparison.
    std::vector<std::string>& v = l[pos->key.c_str()];
    for (int i = 0; i < pos->value.size(); ++i) v.emplace_back(pos->value[i].c_str());
  }
  return l;
}

}  // namespace

TEST(Parameters, SemicolonForm) {
  struct Case {
    const char* text;
    Pairs expected;
  } cases[] = {
      {"a=1;b;c=3", {{"a", "1"}, {"b", ""}, {"c", "3"}}},
      {"a = 1 ;b= 2", {{"a", "1 "}, {"b", "2"}}},  // trailing white space kept
      {"a=dqx;ydq;b=2", {{"a", "x;y"}, {"b", "2"}}},
      {"a=dqxdqz;b=2", {{"a", "x"}}},  // text after the closing quote ends the parse
      {"a=dqunterminated;b=2", {{"a", "unterminated;b=2"}}},
      {"a=dq  open", {{"a", "open"}}},  // leading white space of the rest removed
      {"a=1;b=dq", {{"a", "1"}, {"b", ""}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"a=1;;b=2", {{"a", "1"}, {"b", "2"}}},
      {"A=1;a=2", {{"A", "1"}, {"a", "2"}}},  // names compared with case
      {"a=1;a=2", {{"a", "2"}}},              // a later value replaces
      {"=x;b=1", {}},                         // empty name on "=": stops
      {"", {}},
      {";;", {}},
      {"a=1;", {{"a", "1"}}},
  };
  for (const Case& c : cases) {
    const std::string text = dq(c.text);
    SAL::ExactParameterMap out;
    // A leftover entry proves that the parser empties the map first; without that, "stale" would
    // appear in the comparison.
    out[aString("stale")] = aString("x");
    // The result counts stored names, not pairs seen: "a=1;a=2" gives 1.
    EXPECT_EQ(int(c.expected.size()), SAL::parseSemicolonParameters(aString(text.c_str()), out)) << c.text;
    Pairs expected;
    for (auto& [k, v] : c.expected) expected[k] = dq(v);
    EXPECT_EQ(expected, toPairs(out)) << c.text;

    SAL::ExactParameterMap viaAlias;
    SAL::parseParameterMap(aString(text.c_str()), viaAlias);
    EXPECT_EQ(expected, toPairs(viaAlias)) << c.text;
  }
}

TEST(Parameters, GeneralRoutine) {
  struct Case {
    const char* text;
    const char* assign;
    const char* separators;
    // With 0 quotes have no special meaning, so a quote mark stays part of the value, as in the
    // branch row.
    char quote;
    // When false, a name without a value is left out of both the map and the name list: "lr" is
    // missing from the first row and present in the second.
    bool keepEmpty;
    Pairs expected;  // keys as stored (the map ignores case)
    // Names are listed in order of arrival, repeats included: "A=1;a=2" makes one map entry but
    // two names.
    std::vector<std::string> names;
  } cases[] = {
      {"lr;transport=tcp;ttl=dq1dq", "=", ";", '"', false, {{"transport", "tcp"}, {"ttl", "1"}}, {"transport", "ttl"}},
      {"lr;transport=tcp;ttl=dq1dq", "=", ";", '"', true,
       {{"lr", ""}, {"transport", "tcp"}, {"ttl", "1"}}, {"lr", "transport", "ttl"}},
      {"A=1;a=2", "=", ";", '"', false, {{"A", "2"}}, {"A", "a"}},  // one entry, last value
      {"a=1;;b=2", "=", ";", '"', false, {{"a", "1"}, {"b", "2"}}, {"a", "b"}},
      {"nonce=dqdq", "=", ",", '"', false, {}, {}},  // empty quoted value not kept
      {"realm=dqa,bdq, nonce=dqxyzdq,qop=auth", "=", ",", '"', false,
       {{"realm", "a,b"}, {"nonce", "xyz"}, {"qop", "auth"}}, {"realm", "nonce", "qop"}},
      {"name:dqa b.txtdq size:10 type:image/png", ":", " ", '"', false,
       {{"name", "a b.txt"}, {"size", "10"}, {"type", "image/png"}}, {"name", "size", "type"}},
      // S of two characters: only the whole text separates pairs.
      {"a=1;b=2", "=", ";,", '"', false, {{"a", "1"}}, {"a"}},
      {"a= dqxdqdq", "=", ";", '"', false, {{"a", "x"}}, {"a"}},  // every quote stripped at both ends
      {"branch=z9hG4bKdqx", "=", ";", 0, true, {{"branch", "z9hG4bK\"x"}}, {"branch"}},
  };
  for (const Case& c : cases) {
    const std::string text = dq(c.text);
    SAL::ParameterMap out;
    Array<aString> names;
    // The name list is emptied by the call too, so this entry must be gone afterwards.
    names.add(aString("stale"));
    EXPECT_EQ(int(c.expected.size()),
              SAL::parseParameters(aString(text.c_str()), out, c.assign, c.separators, c.quote, c.keepEmpty, &names))
        << c.text;
    EXPECT_EQ(c.expected, toPairs(out)) << c.text;
    std::vector<std::string> gotNames;
    for (int i = 0; i < names.size(); ++i) gotNames.emplace_back(names[i].c_str());
    EXPECT_EQ(c.names, gotNames) << c.text;
  }
  SAL::ParameterMap out;
  // The name list is optional and is left out here.
  EXPECT_EQ(1, SAL::parseParameters(aString("Transport=TCP"), out, "=", ";", '"', false));
  EXPECT_STREQ("TCP", out[aString("transport")].c_str());  // names compared without case
}

TEST(Parameters, ListMember) {
  struct Case {
    const char* text;
    char quote;
    // Values under one name add up in order instead of replacing each other. Names match without
    // case and keep their first spelling, so "A=1;a=2" gives the key "A" with 1 and 2.
    Lists expected;
  } cases[] = {
      {"a=1;;b=2", 0, {{"a", {"1"}}}},  // an empty name ends the parse
      {"A=1;a=2", 0, {{"A", {"1", "2"}}}},
      {"lr;transport=udp;maddr=1.2.3.4", 0, {{"lr", {""}}, {"transport", {"udp"}}, {"maddr", {"1.2.3.4"}}}},
      {"tag=dqa;bdq;x", '"', {{"tag", {"a;b"}}, {"x", {""}}}},
      {"tag=dqa;bdq;x", 0, {{"tag", {"\"a"}}, {"bdq", {""}}, {"x", {""}}}},
      {"p=dqopen", '"', {{"p", {"open"}}}},
  };
  for (const Case& c : cases) {
    const std::string text = dq(c.text);
    SAL::ParameterListMap out;
    // Distinct names are counted, so the two values under "A" count once.
    EXPECT_EQ(int(c.expected.size()), SAL::parseParameterLists(aString(text.c_str()), out, c.quote)) << c.text;
    Lists expected;
    for (auto& [k, v] : c.expected) {
      std::vector<std::string> values;
      for (auto& s : v) values.push_back(dq(s));
      // Keys are converted as well, because with quote handling off a quote mark can end up in a
      // name, as in the fifth row.
      expected[dq(k)] = values;
    }
    EXPECT_EQ(expected, toLists(out)) << c.text;

    SAL::ParameterListMap viaAlias;
    SAL::parseMultiParameters(aString(text.c_str()), viaAlias, c.quote);
    EXPECT_EQ(expected, toLists(viaAlias)) << c.text;
  }
}

TEST(Parameters, FormMember) {
  struct Case {
    const char* text;
    Pairs expected;
  } cases[] = {
      {"x=&y=%41+b", {{"y", "A b"}}},
      {"a%20b=1&c=%zz", {{"a b", "1"}, {"c", "%zz"}}},
      {"a=1&&b=2", {{"a", "1"}, {"b", "2"}}},
      {"flag&v=1", {{"v", "1"}}},  // empty values are not stored
  };
  // Decoding applies to names and values: "+" becomes a space and %41 becomes A, while a malformed
  // escape such as %zz is kept as it stands.
  for (const Case& c : cases) {
    SAL::ParameterMap out;
    EXPECT_EQ(int(c.expected.size()), SAL::parseFormParameters(aString(c.text), out)) << c.text;
    EXPECT_EQ(c.expected, toPairs(out)) << c.text;
  }
}

TEST(Parameters, WriteParameters) {
  SAL::ParameterMap map;
  aString out("stale");
  // The result is the length of the written text, not the number of pairs, and an empty map still
  // clears the old text.
  EXPECT_EQ(0, SAL::writeParameters(out, map, ";"));
  EXPECT_STREQ("", out.c_str());

  // One entry with a value and one without cover both written forms: the empty value gives the
  // bare name, with no "=".
  map[aString("maddr")] = aString("x");
  map[aString("lr")] = aString();
  // Expected text follows the map's iteration order.
  std::string expected;
  for (auto* pos = map.getStartPosition(); pos; pos = map.getNext(pos)) {
    if (!expected.empty()) expected += ";";
    expected += pos->key.c_str();
    if (!pos->value.isEmpty()) expected += std::string("=") + pos->value.c_str();
  }
  EXPECT_EQ(int(expected.size()), SAL::writeParameters(out, map, ";"));
  EXPECT_EQ(expected, out.c_str());
  // The expected text was built from the map itself, so this check pins the actual content for
  // either order.
  EXPECT_TRUE(expected == "maddr=x;lr" || expected == "lr;maddr=x");

  // Round trip through the parser.
  SAL::ParameterMap back;
  // Keeping empty values is needed for the round trip, or "lr" would be lost on the way back.
  SAL::parseParameters(out, back, "=", ";", '"', true);
  EXPECT_EQ(toPairs(map), toPairs(back));

  aString joined;
  SAL::joinParameters(joined, map, ";");
  EXPECT_STREQ(out.c_str(), joined.c_str());
}
