// json::value: parsing (every value kind, escapes, UTF-16 escapes, numbers,
// malformed texts), the compact writer, copies, accessors, the debug printer,
// and numbers under a locale whose decimal point is a comma.
#include "SAL/Utils/JSON.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "SAL/Containers/SmartPtr.h"
#include "SAL/Log/Appender.h"
#include "SAL/Log/Logger.h"
#include "support/LogCapture.h"
#include "support/CommaLocale.h"

namespace {

using testsupport::LogCapture;

// Passes the length along, so a text holding zero bytes survives the conversion; building from the
// pointer alone would stop at the first one.
std::string str(const aString& s) { return std::string(s.c_str(), size_t(s.getLength())); }

// Checks the return value against the text length on each call, so a failing writer shows up here
// too: it returns -1 and leaves the string empty, and -1 is not 0. Meant for objects and arrays,
// because dump gives an empty text for a scalar.
std::string dumped(const json::value& v) {
  aString out;
  const int n = v.dump(out);
  EXPECT_EQ(n, out.getLength());
  return str(out);
}

// Structural equality (member order does not matter).
bool sameValue(const json::value& a, const json::value& b) {
  // From here on both sides have the same type, so the switch can use the accessors of a.type() on
  // b as well.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::object_type: {
      if (a.count() != b.count()) return false;
      // Walks the members of a and looks each one up in b. Since keys are unique within an object,
      // equal counts plus a match for each key of a leave no room for an extra key in b. A key
      // that b lacks reads as the unset value, whose type differs from that of a set member.
      for (const auto& node : *a.asObject())
        if (!sameValue(node.value, b.member(node.key))) return false;
      return true;
    }
    case json::array_type:
      if (a.count() != b.count()) return false;
      for (int i = 0; i < a.count(); ++i)
        if (!sameValue(a[i], b[i])) return false;
      return true;
    case json::string_type: return *a.asString() == *b.asString();
    case json::bool_type: return a.asBool() == b.asBool();
    case json::number_type:
      // Integer and floating values are kept apart, so 1 and 1.0 count as different. Integers are
      // compared as 64-bit values because a double cannot hold each of them exactly above 2^53.
      return a.isInteger() == b.isInteger() &&
             (a.isInteger() ? a.asInt64() == b.asInt64() : a.asDouble() == b.asDouble());
    // Null and unset carry no payload, so the equal types checked at the top already decide.
    default: return true;
  }
}

TEST(JsonParse, ObjectOfEveryKind) {
  json::value v;
  ASSERT_TRUE(v.parse("{\"a\":1,\"b\":[true,null,\"x\"]}"));
  ASSERT_TRUE(v.isObject());
  EXPECT_EQ(v.count(), 2);
  EXPECT_TRUE(v["a"].isInteger());
  EXPECT_EQ(v["a"].asInt64(), 1);
  const json::value& b = v["b"];
  ASSERT_EQ(b.type(), json::array_type);
  ASSERT_EQ(b.count(), 3);
  EXPECT_TRUE(b[0].isBool());
  EXPECT_TRUE(b[0].asBool());
  EXPECT_TRUE(b[1].isNull());
  EXPECT_EQ(str(*b[2].asString()), "x");

  // Written back: the same text up to member order.
  const std::string text = dumped(v);
  // Members come out in the order of the map, not of the text, so both orders are accepted. Array
  // elements keep their order.
  EXPECT_TRUE(text == "{\"a\":1,\"b\":[true,null,\"x\"]}" || text == "{\"b\":[true,null,\"x\"],\"a\":1}") << text;
}

TEST(JsonParse, WhitespaceAndNestingAndRepeatedKeys) {
  json::value v;
  // The first "k" holds an array of three empty values and is later replaced by 7, so the object
  // ends up with two members, not three. The text has whitespace of all four kinds around the
  // punctuation.
  ASSERT_TRUE(v.parse(" \t\r\n{ \"k\" :\n[ { } , [ ] , \"\" ] , \"k2\" : { \"x\" : { \"y\" : false } } ,\"k\":7 } \n"));
  EXPECT_EQ(v.count(), 2);
  EXPECT_EQ(v["k"].asInt(), 7);  // a repeated key keeps the last value
  EXPECT_FALSE(v["k2"]["x"]["y"].asBool());
  EXPECT_TRUE(v["k2"]["x"]["y"].isBool());
}

TEST(JsonParse, Numbers) {
  struct Case {
    const char* text;
    bool integer;
    int64_t i;
    double d;
  };
  // The spelling decides the kind: a fraction or an exponent makes a double, even where the value
  // is whole, as in 1E2 = 100.0. The two 64-bit limits must still parse as integers. 1e-400 is too
  // small for a double and is accepted as 0.0, unlike 1e999, which is refused as out of range.
  const Case cases[] = {
      {"0", true, 0, 0},
      {"-0", true, 0, 0},
      {"12", true, 12, 0},
      {"-42", true, -42, 0},
      {"9223372036854775807", true, INT64_MAX, 0},
      {"-9223372036854775808", true, INT64_MIN, 0},
      {"0.5", false, 0, 0.5},
      {"1.5e2", false, 0, 150.0},
      {"1E2", false, 0, 100.0},
      {"25e-1", false, 0, 2.5},
      {"-1.25E+1", false, 0, -12.5},
      {"123.456", false, 0, 123.456},
      {"0.1", false, 0, 0.1},
      {"1e-400", false, 0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    json::value v;
    ASSERT_TRUE(v.parse(c.text));
    ASSERT_TRUE(v.isNumber());
    EXPECT_EQ(v.isInteger(), c.integer);
    if (c.integer)
      EXPECT_EQ(v.asInt64(), c.i);
    else
      EXPECT_EQ(v.asDouble(), c.d);  // correctly rounded, not accumulated
  }
}

TEST(JsonParse, MalformedTextsFailWithTheirWarning) {
  struct Case {
    const char* text;
    const char* warning;  // a part of the expected log line; null: any
  };
  // Some entries depend on how far the parser gets. "truex" matches the literal true and then
  // fails on the leftover x, while "tru" matches no literal and is reported at its t.
  // 9223372036854775808 is INT64_MAX + 1 and is refused rather than turned into a double. A point
  // or an exponent without a digit after it is malformed, so "1." and "1e+" fail.
  const Case cases[] = {
      {"[1 2]", "json::value::parse(): Invalid character '2')"},
      {"0123", "json::value::parse: Leading 0 cannot be followed by another digit"},
      {"-012", "Leading 0 cannot be followed by another digit"},
      {"12 x", "json::value::parse(): There is some data left over"},
      {"{1:2}", "json::value::parse(): Wrong type 4 for object key"},
      {"{\"a\" 1}", "json::value::parse(): Missing ':'"},
      {"{\"a\":1 \"b\":2}", "json::value::parse(): Error parsing object (no ',' or '}')"},
      {"{\"a\":}", "json::value::parse(): Error parsing value for key a"},
      {"{\"a", "json::value::parse(): Missing '\"'"},
      {"\"abc", "Missing '\"'"},
      {"\"abc\\", "Missing '\"'"},
      {"\"\\u12", "Missing '\"'"},
      {"[1,,2]", "json::value::parse(): Error parsing array value"},
      {"{,}", "json::value::parse(): Error parsing key"},
      {"[", "Invalid character"},
      {"{", "Error parsing key"},
      {"[1", "Invalid character"},
      {"{\"a\":1", "Error parsing object"},
      {"-", "Invalid character"},
      {"1.", "Invalid character"},
      {"1.e5", "Invalid character"},
      {"1e", "Invalid character"},
      {"1e+", "Invalid character"},
      {"tru", "Invalid character 't')"},
      {"nul", "Invalid character"},
      {"truex", "data left over"},
      {"'a'", "Invalid character '''"},
      {"9223372036854775808", "Number out of range"},
      {"-9223372036854775809", "Number out of range"},
      {"99999999999999999999999", "Number out of range"},
      {"1e999", "Number out of range"},
      {"-1e999", "Number out of range"},
      {"   ", "Invalid character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A new capture for each text keeps a warning logged for an earlier one from satisfying this
    // check.
    LogCapture log("json");
    json::value v;
    EXPECT_FALSE(v.parse(c.text));
    EXPECT_TRUE(log.contains(c.warning)) << log.all();
  }
  json::value v;
  // Null, empty and zero-length input fail alike; in the last call the given length of 0 outweighs
  // the readable "1".
  EXPECT_FALSE(v.parse(nullptr));
  EXPECT_FALSE(v.parse(""));
  EXPECT_FALSE(v.parse("1", 0));
}

TEST(JsonParse, TrailingCommasAreAccepted) {
  // One comma before the closing bracket adds no element, so the count stays 1. A comma with no
  // value in front of it is still an error, as "[1,,2]" and "{,}" show in the malformed table.
  for (const char* text : {"[1,]", "{\"a\":1,}", "[1, ]", "{\"a\":1 , }"}) {
    SCOPED_TRACE(text);
    json::value v;
    EXPECT_TRUE(v.parse(text));
    EXPECT_EQ(v.count(), 1);
  }
}

TEST(JsonParse, LengthBoundsTheText) {
  json::value v;
  // Only "[1]" is parsed: the bytes behind the length are never read.
  ASSERT_TRUE(v.parse("[1]garbage", 3));
  EXPECT_EQ(v.count(), 1);
  json::value w;
  // A char array without a final zero and a string without its closing quote: the length of 3 is
  // what has to stop the scan, since neither a terminator nor a quote will.
  const char noTerminator[] = {'"', 'a', 'b'};
  EXPECT_FALSE(w.parse(noTerminator, 3));
  json::value s;
  EXPECT_TRUE(s.parse(aString("\"x\"")));
  EXPECT_EQ(str(*s.asString()), "x");
}

TEST(JsonParse, DeepNestingIsRefusedWithoutCrash) {
  LogCapture log("json");
  const int limit = json::value::kMaxDepth;
  // Exactly kMaxDepth nested arrays must still parse, which pins the limit as inclusive.
  std::string ok = std::string(size_t(limit), '[') + std::string(size_t(limit), ']');
  json::value a;
  EXPECT_TRUE(a.parse(ok.c_str()));

  // The brackets are never closed, so the parse would fail anyway; the logged message shows that
  // the depth check ended it, before the recursion could use up the stack.
  std::string deep = std::string(100000, '[');
  json::value b;
  EXPECT_FALSE(b.parse(deep.c_str()));
  EXPECT_TRUE(log.contains("Nesting too deep"));

  std::string objects;
  // Objects nest through their member values, a different route from array elements, so the limit
  // has to hold there as well.
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  json::value c;
  EXPECT_FALSE(c.parse(objects.c_str()));
}

TEST(JsonStrings, Escapes) {
  json::value v;
  // Covers the eight short escapes. Undoing the C++ escaping gives q\"b\\s\/b\bf\fn\nr\rt\t, where
  // the letter in front of each escape tells them apart when a comparison fails.
  ASSERT_TRUE(v.parse("\"q\\\"b\\\\s\\/b\\bf\\fn\\nr\\rt\\t\""));
  EXPECT_EQ(str(*v.asString()), "q\"b\\s/b\bf\fn\nr\rt\t");
}

TEST(JsonStrings, InvalidEscapeKeepsTheByte) {
  LogCapture log("json");
  json::value v;
  // An unknown escape is a warning and not an error: the backslash is dropped, the next byte is
  // kept and parsing goes on.
  ASSERT_TRUE(v.parse("\"a\\qb\""));
  EXPECT_EQ(str(*v.asString()), "aqb");
  EXPECT_TRUE(log.contains("json::value::parse(): Invalid escape code q")) << log.all();
}

TEST(JsonStrings, UnicodeEscapesBecomeUtf8) {
  struct Case {
    const char* text;
    std::string bytes;
  };
  const Case cases[] = {
      {"\"\\u00e9\"", "\xC3\xA9"},
      {"\"\\u0041\"", "A"},
      {"\"\\u07FF\"", "\xDF\xBF"},
      {"\"\\u20AC\"", "\xE2\x82\xAC"},
      {"\"\\uFFFF\"", "\xEF\xBF\xBF"},
      {"\"\\u0000\"", std::string(1, '\0')},
      // A surrogate pair is one code point (U+1F600, U+10FFFF).
      {"\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80"},
      {"\"\\uDBFF\\uDFFF\"", "\xF4\x8F\xBF\xBF"},
      // A lone half stands for U+FFFD.
      {"\"\\ud83dx\"", "\xEF\xBF\xBDx"},
      {"\"\\ud83d\\u0041\"", "\xEF\xBF\xBD" "A"},
      {"\"\\ude00\"", "\xEF\xBF\xBD"},
      // A non-hex digit counts as 0.
      {"\"\\u00zA\"", "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    json::value v;
    ASSERT_TRUE(v.parse(c.text));
    EXPECT_EQ(str(*v.asString()), c.bytes);
  }
}

TEST(JsonStrings, EveryByteRoundTrips) {
  aString all;
  for (int b = 0; b < 256; ++b) all.append(char(b));
  // The string is wrapped in an array because dump writes nothing for a bare string.
  json::value arr(json::array_type);
  arr.asArray()->add(json::value(all));
  const std::string text = dumped(arr);
  // No raw control byte is written.
  for (char c : text) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << int(c);
  EXPECT_NE(text.find("\\u0000\\u0001"), std::string::npos);
  EXPECT_NE(text.find("\\u001f"), std::string::npos);
  EXPECT_NE(text.find("\\b\\t\\n\\u000b\\f\\r"), std::string::npos);
  EXPECT_NE(text.find("\\/"), std::string::npos);
  EXPECT_NE(text.find("\\\""), std::string::npos);
  EXPECT_NE(text.find("\\\\"), std::string::npos);
  EXPECT_NE(text.find("\x7f\x80\x81"), std::string::npos);  // copied unchanged
  // The quote after 0xFF is the one that closes the string, so the last two bytes are known to be
  // written raw right up to the end, although they are not valid UTF-8.
  EXPECT_NE(text.find("\xfe\xff\""), std::string::npos);

  json::value back;
  ASSERT_TRUE(back.parse(text.c_str(), int(text.size())));
  EXPECT_EQ(str(*back[0].asString()), str(all));
}

TEST(JsonStrings, Utf8PassesThroughTheWriter) {
  json::value v;
  ASSERT_TRUE(v.parse("[\"\\u00e9\\ud83d\\ude00\\u20ac\"]"));
  EXPECT_EQ(dumped(v), "[\"\xC3\xA9\xF0\x9F\x98\x80\xE2\x82\xAC\"]");
}

TEST(JsonWrite, NumbersAndScalars) {
  json::value a(json::array_type);
  a.asArray()->add(json::value(int64_t(1) << 40));
  a.asArray()->add(json::value(0.5));
  a.asArray()->add(json::value(-3));
  a.asArray()->add(json::value(true));
  a.asArray()->add(json::value(false));
  a.asArray()->add(json::value(json::null_type));
  a.asArray()->add(json::value(INT64_MIN));
  a.asArray()->add(json::value(1e300));
  // JSON has no notation for NaN, so the writer puts null in its place, and reading the text back
  // gives a null rather than a number.
  a.asArray()->add(json::value(std::nan("")));
  std::string text = dumped(a);
  // Used only for its length: 1 + 300 digits and 7 characters for the fraction make 308. The
  // digits themselves differ from those printed for 1e300.
  const std::string big = "1" + std::string(300, '0') + ".000000";
  // %f of 1e300 prints the exact binary value, which begins 1000000000000000052...
  ASSERT_EQ(text.rfind("[1099511627776,0.500000,-3,true,false,null,-9223372036854775808,1", 0), 0u) << text;
  EXPECT_EQ(text.substr(text.size() - 13), ".000000,null]");
  // The literal leaves the slot of the large number empty, between two commas, and big.size()
  // fills the gap. With the prefix and the suffix checked above, this fixes the number of digits.
  EXPECT_EQ(text.size(), std::string("[1099511627776,0.500000,-3,true,false,null,-9223372036854775808,,null]").size() +
                             big.size());

  EXPECT_EQ(str(json::value(int64_t(1) << 40).toString()), "1099511627776");
  EXPECT_EQ(str(json::value(0.5).toString()), "0.500000");
  EXPECT_EQ(str(json::value(true).toString()), "true");
  EXPECT_EQ(str(json::value(false).toString()), "false");
  EXPECT_EQ(str(json::value(json::null_type).toString()), "");
  EXPECT_EQ(str(json::value().toString()), "");
  // toString returns a string's own characters, without quotes or escapes, so its result is not
  // always JSON. Null and unset both give an empty text there, and containers give the same text
  // as dump.
  EXPECT_EQ(str(json::value("a\"b").toString()), "a\"b");
  EXPECT_EQ(str(a.toString()), text);

  // dump writes only objects and arrays.
  aString out("junk");
  // The earlier content of the output is dropped even though nothing is written. The result is 0,
  // which keeps "nothing to write" apart from the -1 of a failure.
  EXPECT_EQ(json::value("text").dump(out), 0);
  EXPECT_TRUE(out.isEmpty());
  char buffer[8];
  EXPECT_EQ(json::value(1).dump(buffer, sizeof buffer), 0);
}

TEST(JsonWrite, EmptyContainers) {
  EXPECT_EQ(dumped(json::value(json::object_type)), "{}");
  EXPECT_EQ(dumped(json::value(json::array_type)), "[]");
  json::value v;
  ASSERT_TRUE(v.parse("{\"a\":{},\"b\":[]}"));
  const std::string t = dumped(v);
  EXPECT_TRUE(t == "{\"a\":{},\"b\":[]}" || t == "{\"b\":[],\"a\":{}}") << t;
}

TEST(JsonWrite, BufferBounds) {
  json::value v;
  ASSERT_TRUE(v.parse("{\"key\":[1,\"two\",3.5,null]}"));
  const std::string text = dumped(v);
  const int n = int(text.size());
  // Without a buffer, dump returns a size estimate that may be above the real length but not below
  // it, so a caller can use it to choose a buffer size.
  const int estimate = v.dump(nullptr, 0);
  EXPECT_GE(estimate, n);

  // The smallest buffer that works: n characters and the final zero.
  std::vector<char> exact(size_t(n) + 1, 'X');
  EXPECT_EQ(v.dump(exact.data(), n + 1), n);
  EXPECT_EQ(std::string(exact.data()), text);

  for (int size = 0; size <= n; ++size) {
    // A buffer without room for the final zero: -1, and nothing past it touched.
    std::vector<char> small(size_t(n) + 8, 'Z');
    EXPECT_EQ(v.dump(small.data(), size), -1) << size;
    // Bytes below size may hold a partial text after the failure, so only those from size on are
    // compared. The 8 spare bytes make an overrun visible instead of corrupting the heap.
    for (size_t i = size_t(size); i < small.size(); ++i) ASSERT_EQ(small[i], 'Z');
  }
}

TEST(JsonWrite, UnsetMemberFailsTheWriter) {
  // An unset value has no JSON form. One such element makes the whole dump fail with -1, and the
  // caller gets an empty string rather than half an array.
  json::value v(json::array_type);
  v.asArray()->add(json::value());
  aString out;
  EXPECT_EQ(v.dump(out), -1);
  EXPECT_TRUE(out.isEmpty());
}

TEST(JsonValue, RoundTripOfEveryKind) {
  json::value root(json::object_type);
  // A reference to the map inside root, so what is added through o changes root directly.
  json::object& o = *root.asObject();
  o["string"] = json::value("h\xC3\xA9llo \"w\"/\\\n\t\x01");
  o["empty"] = json::value("");
  o["int"] = json::value(int64_t(-1234567890123));
  // Doubles are written with six decimals, so only values that fit come back equal: -2.25 does as
  // -2.250000, while 1e-7 would return as 0.
  o["double"] = json::value(-2.25);
  o["yes"] = json::value(true);
  o["no"] = json::value(false);
  o["nothing"] = json::value(json::null_type);
  json::value inner(json::array_type);
  inner.asArray()->add(json::value(1));
  inner.asArray()->add(json::value(json::object_type));
  inner.asArray()->add(json::value(json::array_type));
  // Taken before "list" is set, so the nested copy has the seven members added above and root does
  // not contain itself.
  inner.asArray()->add(root);  // a copy of the members so far
  o["list"] = inner;
  for (int i = 0; i < 40; ++i) o[aString::formatted("k%d", i)] = json::value(i);  // the map rehashes

  const std::string text = dumped(root);
  json::value back;
  ASSERT_TRUE(back.parse(text.c_str()));
  // Compared by structure because the parsed map may hold its members in another order, which
  // would make the two texts differ.
  EXPECT_TRUE(sameValue(root, back)) << text;
  // And once more through the parsed copy.
  json::value again;
  ASSERT_TRUE(again.parse(dumped(back).c_str()));
  EXPECT_TRUE(sameValue(root, again));
}

TEST(JsonValue, CopiesAreDeepAndKeysAreCaseSensitive) {
  json::value a;
  ASSERT_TRUE(a.parse("{\"Name\":\"x\",\"name\":[1,2,{\"z\":true}]}"));
  EXPECT_EQ(a.count(), 2);
  EXPECT_EQ(str(*a["Name"].asString()), "x");
  EXPECT_TRUE(a["name"].isArray());
  EXPECT_FALSE(a["NAME"].isset());

  // The changes below go through b's own map and array. If the copy shared either of them, "Name"
  // or the three elements would change in a too.
  json::value b(a);
  EXPECT_TRUE(sameValue(a, b));
  (*b.asObject())["Name"] = json::value("changed");
  b.asObject()->get("name").asArray()->removeAll();
  EXPECT_EQ(str(*a["Name"].asString()), "x");
  EXPECT_EQ(a["name"].count(), 3);

  // Assignment across types replaces the payload.
  json::value c(5);
  // The same variable goes from number to object to string to unset, so each assignment has to
  // release one kind of payload and set up another.
  c = a;
  EXPECT_TRUE(sameValue(a, c));
  c = json::value("s");
  EXPECT_TRUE(c.isString());
  c = json::value();
  EXPECT_FALSE(c.isset());
  c = c;  // self-assignment changes nothing
  EXPECT_FALSE(c.isset());

  // An array copy takes the source's growth step.
  json::array src;
  // Two unset elements with a growth step of 32. The step must survive both the way from array to
  // value and the copy of the value.
  src.setSize(2, 32);
  json::value arr(src);
  EXPECT_EQ(arr.asArray()->getGrowBy(), 32);
  json::value arrCopy(arr);
  EXPECT_EQ(arrCopy.asArray()->getGrowBy(), 32);
  EXPECT_EQ(arrCopy.count(), 2);
}

TEST(JsonValue, AccessorsAndReaders) {
  json::value v;
  ASSERT_TRUE(v.parse("{\"a\":[10,-2.9,2.9,1e30,-1e30,\"s\"]}"));
  const json::value& a = v["a"];
  EXPECT_FALSE(v["missing"].isset());
  // The array has six elements, so -1 and 6 lie just outside its valid indexes 0 to 5. A bad
  // index, a missing key and the wrong kind of container all read as unset and need no check
  // beforehand.
  EXPECT_FALSE(a[-1].isset());
  EXPECT_FALSE(a[6].isset());
  EXPECT_FALSE(a["key"].isset());  // member of an array
  EXPECT_FALSE(a[0][0].isset());   // element of a number
  // Compares addresses: a failed lookup returns one shared unset object and does not add a member.
  EXPECT_EQ(&v["missing"], &json::unsetValue());

  EXPECT_EQ(a[0].asInt(), 10);
  EXPECT_EQ(a[0].asDouble(), 10.0);
  EXPECT_EQ(a[1].asInt64(), -2);  // truncation toward zero
  EXPECT_EQ(a[2].asInt(), 2);
  // 1e30 fits neither integer width, so the result is clamped to the nearest bound; a plain C++
  // cast would be undefined here.
  EXPECT_EQ(a[3].asInt64(), INT64_MAX);
  EXPECT_EQ(a[3].asInt(), INT32_MAX);
  EXPECT_EQ(a[4].asInt(), INT32_MIN);
  // A string is not converted: it reads as 0 and false whatever it contains.
  EXPECT_EQ(a[5].asInt(), 0);
  EXPECT_FALSE(a[5].asBool());

  // An integer beyond 32 bits reads as the nearest bound, as a double does.
  json::value wide;
  // 4294967297 is 2^32 + 1, so cutting it to 32 bits would give 1 instead of INT32_MAX. The last
  // entry is INT32_MIN itself, which fits and needs no clamping.
  ASSERT_TRUE(wide.parse("[4294967297,-4294967297,2147483648,-2147483649,-2147483648]"));
  EXPECT_EQ(wide[0].asInt(), INT32_MAX);
  EXPECT_EQ(wide[1].asInt(), INT32_MIN);
  EXPECT_EQ(wide[2].asInt(), INT32_MAX);
  EXPECT_EQ(wide[3].asInt(), INT32_MIN);
  EXPECT_EQ(wide[4].asInt(), INT32_MIN);
  EXPECT_EQ(wide[0].asInt64(), 4294967297);

  LogCapture asserts("sal.assert");
  json::value n(1);
  // Asking for the wrong kind logs a failed assertion and returns null without ending the program,
  // so a caller has to check the type or the pointer.
  EXPECT_EQ(n.asObject(), nullptr);
  EXPECT_EQ(n.asArray(), nullptr);
  EXPECT_EQ(n.asString(), nullptr);
  EXPECT_TRUE(asserts.contains("m_type == object_type"));
  EXPECT_TRUE(asserts.contains("m_type == array_type"));
  EXPECT_TRUE(asserts.contains("m_type == string_type"));
}

TEST(JsonValue, SetTypeClearAndParseIntoSetValue) {
  LogCapture asserts("sal.assert");
  json::value v(json::object_type);
  (*v.asObject())["a"] = json::value(1);
  v.setType(json::object_type);  // same type: no effect
  EXPECT_EQ(v.count(), 1);
  EXPECT_FALSE(asserts.contains("!isset()"));
  v.setType(json::array_type);  // reported; the old members are freed, not leaked
  EXPECT_TRUE(asserts.contains("!isset()"));
  EXPECT_TRUE(v.isArray());
  EXPECT_EQ(v.count(), 0);

  EXPECT_TRUE(v.parse("[1,2]"));  // reported: the value must be unset first
  EXPECT_TRUE(asserts.contains("empty()"));
  EXPECT_EQ(v.count(), 2);

  // Clearing returns the value to the unset state, in which a type can be set or a text parsed
  // without an assertion.
  v.clear();
  EXPECT_FALSE(v.isset());
  EXPECT_EQ(v.type(), json::unset_var);

  // The cast selects the constructor for C strings. A null pointer is reported, yet the value
  // still becomes an empty string and not a null or unset value.
  json::value nullText(static_cast<const char*>(nullptr));
  EXPECT_TRUE(nullText.isString());
  EXPECT_TRUE(nullText.asString()->isEmpty());
  EXPECT_TRUE(asserts.contains("assert(str)"));
}

TEST(JsonValue, FailedParseKeepsWhatWasParsed) {
  json::value v;
  // The elements read before the error stay in the value, so its content alone does not tell
  // success from failure; the return value does.
  EXPECT_FALSE(v.parse("[1,2,x]"));
  ASSERT_TRUE(v.isArray());
  EXPECT_EQ(v[0].asInt(), 1);
  EXPECT_EQ(v[1].asInt(), 2);
}

TEST(JsonValue, DebugPrinter) {
  json::value v;
  ASSERT_TRUE(v.parse("{\"a\":[1,\"x\",{\"b\":null}]}"));
  testing::internal::CaptureStdout();
  v.print();
  const std::string out = testing::internal::GetCapturedStdout();
  // Each level is indented by three more spaces: the key by 3, its elements by 6, the inner member
  // by 9. The last entry of a container has no comma after it.
  EXPECT_EQ(out,
            "{\n"
            "   \"a\" => [\n"
            "      [0] => 1,\n"
            "      [1] => \"x\",\n"
            "      [2] => {\n"
            "         \"b\" => null\n"
            "      }\n"
            "   ]\n"
            "}\n");
  testing::internal::CaptureStdout();
  json::value(2.5).print();
  json::value(false).print();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "2.500000\nfalse\n");
}

TEST(JsonLocale, NumbersUseTheCLocale) {
  std::string tempDir;
  const std::string name = testsupport::commaLocale(tempDir);
  const char* set = name.empty() ? nullptr : std::setlocale(LC_NUMERIC, name.c_str());
  // setlocale may succeed with a locale that still uses a point, which would let the test pass
  // without testing anything, so the decimal point itself is checked.
  if (!set || std::string(localeconv()->decimal_point) != ",") {
    if (!tempDir.empty()) std::filesystem::remove_all(tempDir);
    GTEST_SKIP() << "no locale with a decimal comma can be had here";
  }

  json::value v;
  const bool parsed = v.parse("[0.5,-1.25e1,3]");
  aString out;
  v.dump(out);
  const aString single = json::value(0.25).toString();
  // The locale belongs to the whole process. Results are only collected up to here, and the checks
  // follow after the reset, so a failing ASSERT cannot leave later tests running with a decimal
  // comma.
  std::setlocale(LC_NUMERIC, "C");
  unsetenv("LOCPATH");
  if (!tempDir.empty()) std::filesystem::remove_all(tempDir);

  ASSERT_TRUE(parsed);
  EXPECT_EQ(v[0].asDouble(), 0.5);
  EXPECT_EQ(v[1].asDouble(), -12.5);
  // The writer uses a point whatever the locale says. With a comma, 0,500000 would read as two
  // array elements.
  EXPECT_EQ(str(out), "[0.500000,-12.500000,3]");
  EXPECT_EQ(str(single), "0.250000");
}

// Texts cut inside an escape, a key with a zero byte and numbers cut after
// their sign or exponent: parsed, copied and written without harm.
TEST(JsonRegression, CutAndOddTexts) {
  // The lengths are given explicitly, and each text ends where the parser wants more: hex digits,
  // the second half of a surrogate pair, digits after a sign or an exponent, or a member value.
  const std::vector<std::string> failing = {
      std::string("\"\\u", 3),         std::string("\"\\ud800\\u", 9), std::string("[\"\\ud800\\", 9),
      std::string("[-", 2),             std::string("[0e", 3),             std::string("{\"a\":[{\"b\":", 12),
  };
  for (const std::string& in : failing) {
    SCOPED_TRACE(in);
    json::value v;
    EXPECT_FALSE(v.parse(in.data(), int(in.size())));
    // A failed parse can leave a half-built value, and copying and dumping it must still work. The
    // result of the dump is not checked, since it depends on how far each parse got.
    json::value copy(v);
    aString out;
    copy.dump(out);
  }
  json::value v;
  ASSERT_TRUE(v.parse(std::string("{\"\0\":1}", 7).data(), 7));
  EXPECT_EQ(v.count(), 1);
  EXPECT_EQ(dumped(v), "{\"\\u0000\":1}");
}

}  // namespace
