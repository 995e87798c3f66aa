/*
 * Holds JSON data as a tree of typed values, parses it from text and writes it back as compact
 * JSON or as an indented debug listing. m_type says which member of m_payload is live; setType
 * allocates that payload, clear frees it and assignment copies it, so changes of type go through
 * these. Lookups that find nothing answer one shared unset value. Writing is two passes over the
 * tree, an estimate that sizes the buffer and then the bounded write. Parsing is a recursive
 * descent in which the functions share one scanner and fill values in place, each of which has to
 * be unset beforehand. Number conversion in both directions uses the "C" locale.
 */
#include "SAL/Utils/JSON.h"

#include <cerrno>
#include <clocale>
#include <cstdarg>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>

#include "SAL/Containers/Unicode.h"
#include "SAL/Log/Assert.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/TextScanner.h"

namespace json {

SAL_LOG_CHANNEL(getLog, "json")

namespace {

// Every parser warning names the public entry point.
const char kParseName[] = "json::value::parse";

// A parser warning on the channel "json" at WARN.
#define JSON_WARN(format, ...)                                                            \
  do {                                                                                    \
    const int64_t jsonLogStart_ = ::SAL::logTicks();                                      \
    if (::SAL::Logger* jsonLogger_ = getLog(::SAL::LOG_WARN)) {                           \
      jsonLogger_->log(::SAL::LOG_WARN, format, kParseName __VA_OPT__(, ) __VA_ARGS__);   \
      const int64_t jsonLogTime_ = ::SAL::logTicks() - jsonLogStart_;                     \
      ::SAL::Logger::recordLogTime(jsonLogTime_ > 0 ? jsonLogTime_ : 0);                  \
    }                                                                                     \
  } while (0)

// The "C" locale, so that numbers read and print with a '.' whatever locale
// the process runs in.
locale_t cLocale() {
  // Created once, on the first call, and kept for the life of the process.
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
  return locale;
}

// Formats with the "C" locale current on this thread; the length written
// (as snprintf).
int formatC(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
int formatC(char* buffer, size_t size, const char* format, ...) {
  // vsnprintf takes no locale argument, so the thread's own locale is swapped for the call and put
  // back afterwards; other threads are unaffected. Under a decimal-comma locale 1.5 would
  // otherwise print as 1,500000, which is not a JSON number. If the "C" locale could not be
  // created, the current one stays in use.
  const locale_t c = cLocale();
  const locale_t old = c ? uselocale(c) : locale_t(0);
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, size, format, args);
  va_end(args);
  if (c) uselocale(old);
  return n;
}

// Room for "%f" of a double: 64 covers every value below 1e40; the largest
// doubles print with up to 309 integer digits.
int doubleEstimate(double d) { return std::isfinite(d) && std::fabs(d) >= 1e40 ? 330 : 64; }

// The number as "%lld" or "%f" into a buffer of at least 330 bytes.
int formatNumber(char* buffer, size_t size, bool isInteger, int64_t i, double d) {
  if (isInteger) return formatC(buffer, size, "%lld", static_cast<long long>(i));
  // "%f" prints six decimals, so 2.0 becomes 2.000000. The '.' makes the parser read it back as a
  // double and not as an integer.
  return formatC(buffer, size, "%f", d);
}

}  // namespace

// ---- construction and lifetime ------------------------------------------------------------

value::value(value_type type) { setType(type); }

// Assignment looks at m_type before anything else, so the members must already be in the unset
// state here.
value::value(const value& other) { *this = other; }

value::value(const aString& text) {
  setType(string_type);
  *m_payload.s = text;
}

value::value(const char* text) {
  setType(string_type);
  // A null text is reported and leaves an empty string, not an unset value.
  SAL_ASSERT_MSG(text, "str");
  if (text) *m_payload.s = text;
}

value::value(bool b) {
  // Booleans and numbers live directly in the payload, so there is nothing to allocate and setType
  // is not needed.
  m_type = bool_type;
  m_payload.b = b;
}

value::value(int64_t number) {
  m_type = number_type;
  m_payload.i = number;
  m_isInteger = true;
}

value::value(double number) {
  m_type = number_type;
  m_payload.d = number;
  m_isInteger = false;
}

value::value(const array& elements) {
  setType(array_type);
  *m_payload.a = elements;
}

value::~value() { clear(); }

// Returns the value to unset. Deleting an object or array destroys the values inside it, whose
// destructors come back here, so a whole subtree goes at once. A borrowed payload is left alone
// because this value does not own it.
void value::clear() {
  if (!m_borrowed) {
    switch (m_type) {
      case object_type: delete m_payload.o; break;
      case array_type: delete m_payload.a; break;
      case string_type: delete m_payload.s; break;
      default: break;
    }
  }
  m_payload.i = 0;
  m_isInteger = false;
  m_borrowed = false;
  m_type = unset_var;
}

void value::setType(value_type type) {
  // Asking for the type already held keeps the present content; it does not empty the value.
  if (m_type == type) return;
  if (isset()) {
    SAL_ASSERT_MSG(false, "!isset()");
    // Retyping a set value: its old payload is freed, not leaked.
    clear();
  }
  m_type = type;
  // Zero bits make a fresh bool false. A fresh number reads as the double 0.0, because m_isInteger
  // is false as well.
  m_payload.i = 0;
  m_isInteger = false;
  switch (type) {
    case object_type: m_payload.o = new object(); break;
    case array_type: m_payload.a = new array(); break;
    case string_type: m_payload.s = new aString(); break;
    default: break;
  }
}

value& value::operator=(const value& other) {
  if (this == &other) return *this;
  // When the types match, the existing container is assigned to in place. Otherwise clear has to
  // come first: setType asserts on a value that is still set. For an unset source clear does all
  // the work and setType returns at once.
  if (m_type != other.m_type) {
    clear();
    setType(other.m_type);
  }
  switch (other.m_type) {
    case object_type: *m_payload.o = *other.m_payload.o; break;
    case array_type: *m_payload.a = *other.m_payload.a; break;
    case string_type: *m_payload.s = *other.m_payload.s; break;
    case bool_type: m_payload.b = other.m_payload.b; break;
    case number_type:
      m_payload.i = other.m_payload.i;  // the 64 bits, integer or double
      m_isInteger = other.m_isInteger;
      break;
    case null_type:
    case unset_var: break;
    default: SAL_REPORT("0"); break;
  }
  return *this;
}

// ---- accessors --------------------------------------------------------------------------

object* value::asObject() {
  // The accessors for object, array and string assert on any other type and answer null, so check
  // the type first when it is not certain. The pointer still belongs to the value and dies with
  // its payload.
  SAL_ASSERT(m_type == object_type);
  return m_type == object_type ? m_payload.o : nullptr;
}
const object* value::asObject() const {
  SAL_ASSERT(m_type == object_type);
  return m_type == object_type ? m_payload.o : nullptr;
}
array* value::asArray() {
  SAL_ASSERT(m_type == array_type);
  return m_type == array_type ? m_payload.a : nullptr;
}
const array* value::asArray() const {
  SAL_ASSERT(m_type == array_type);
  return m_type == array_type ? m_payload.a : nullptr;
}
aString* value::asString() {
  SAL_ASSERT(m_type == string_type);
  return m_type == string_type ? m_payload.s : nullptr;
}
const aString* value::asString() const {
  SAL_ASSERT(m_type == string_type);
  return m_type == string_type ? m_payload.s : nullptr;
}

const value& unsetValue() {
  // One constant instance serves all failed lookups, so they can be chained without checks:
  // v.member("a").element(3).asInt() is 0 when "a" is absent or too short.
  static const value s_unset;
  return s_unset;
}

const value& value::member(const char* key) const {
  if (m_type != object_type || !key) return unsetValue();
  // A missing key is not added here, unlike the members[key] access in the parser. The result
  // refers into the container and is good no longer than the node it came from.
  const object::Node* node = m_payload.o->findNode(key);
  return node ? node->value : unsetValue();
}

const value& value::member(const aString& key) const {
  if (m_type != object_type) return unsetValue();
  const object::Node* node = m_payload.o->findNode(key);
  return node ? node->value : unsetValue();
}

const value& value::element(int index) const {
  // The index test covers both ends, so -1 and size() answer the unset value.
  if (m_type != array_type || index < 0 || index >= m_payload.a->size()) return unsetValue();
  return (*m_payload.a)[index];
}

int value::count() const {
  if (m_type == object_type) return int(m_payload.o->getCount());
  if (m_type == array_type) return m_payload.a->size();
  return 0;
}

int64_t value::asInt64() const {
  if (m_type != number_type) return 0;
  if (m_isInteger) return m_payload.i;
  const double d = m_payload.d;
  if (std::isnan(d)) return 0;
  // The constant rounds to 2^63 as a double, one above INT64_MAX, so >= catches the first value
  // that would not fit. The bounds are tested before the cast because converting an out-of-range
  // double is undefined. 9.3e18 gives INT64_MAX, and -2.9 falls through to give -2.
  if (d >= 9223372036854775807.0) return INT64_MAX;
  if (d <= -9223372036854775808.0) return INT64_MIN;
  return int64_t(d);  // truncation toward zero
}

int32_t value::asInt() const {
  if (m_type != number_type) return 0;
  if (m_isInteger) {
    // Beyond 32 bits the nearest bound, as for a double, never the low bits.
    if (m_payload.i > INT32_MAX) return INT32_MAX;
    // Both integer bounds are tested before narrowing: 3000000000 gives 2147483647, and
    // -3000000000 gives -2147483648.
    if (m_payload.i < INT32_MIN) return INT32_MIN;
    return int32_t(m_payload.i);
  }
  const double d = m_payload.d;
  if (std::isnan(d)) return 0;
  // Both bounds are exact as doubles, so 2147483647.5 is caught here and does not reach the cast.
  if (d >= 2147483647.0) return INT32_MAX;
  if (d <= -2147483648.0) return INT32_MIN;
  return int32_t(d);
}

double value::asDouble() const {
  if (m_type != number_type) return 0.0;
  // A double holds 53 significant bits, so larger integers may be rounded: 9007199254740993
  // becomes 9007199254740992.
  return m_isInteger ? double(m_payload.i) : m_payload.d;
}

// ---- the writer ---------------------------------------------------------------------------

struct Writer {
  // The length estimate that sizes the writer's buffer.
  static int64_t estimate(const value& v) {
    // The result must not be lower than what write produces, or dump into a string would run out
    // of room. Change both together.
    switch (v.m_type) {
      case object_type: {
        int64_t n = int64_t(v.m_payload.o->getCount()) + 3;
        for (const auto& node : *v.m_payload.o) n += 6 * int64_t(node.key.getLength()) + estimate(node.value) + 3;
        return n;
      }
      case array_type: {
        int64_t n = int64_t(v.m_payload.a->size()) + 3;
        for (const value& e : *v.m_payload.a) n += estimate(e) + 1;
        return n;
      }
      case string_type: return 6 * int64_t(v.m_payload.s->getLength()) + 3;
      case bool_type: return 6;
      // 64 bytes are ample for an integer, which needs at most 20. A double near the upper limit
      // needs 309 digits, a sign, the point and six decimals, 317 bytes, within the 330 allowed.
      case number_type: return v.m_isInteger ? 64 : doubleEstimate(v.m_payload.d);
      case null_type: return 5;
      default:
        SAL_ASSERT(json::unset_var != v.type());
        SAL_REPORT("0");
        return 1;
    }
  }

  // The next free byte; end is one past the last byte that may be written.
  char* p;
  char* end;

  bool put(const char* text, int n) {
    // The text goes in whole or not at all, and a false return stops the entire write.
    if (n < 0 || end - p < n) return false;
    std::memcpy(p, text, size_t(n));
    p += n;
    return true;
  }
  bool put(char c) {
    if (p >= end) return false;
    *p++ = c;
    return true;
  }

  bool writeString(const aString& s) {
    if (!put('"')) return false;
    // The bytes are read as unsigned so that UTF-8 bytes from 0x80 up do not turn negative, pass
    // the test below 0x20 and get escaped. They are copied unchanged.
    const unsigned char* b = reinterpret_cast<const unsigned char*>(s.c_str());
    const int n = s.getLength();
    for (int i = 0; i < n; ++i) {
      const unsigned char c = b[i];
      const char* esc = nullptr;
      switch (c) {
        case '\b': esc = "\\b"; break;
        case '\t': esc = "\\t"; break;
        case '\n': esc = "\\n"; break;
        case '\f': esc = "\\f"; break;
        case '\r': esc = "\\r"; break;
        case '"': esc = "\\\""; break;
        // JSON allows '/' to stand unescaped as well; the parser accepts both forms.
        case '/': esc = "\\/"; break;
        case '\\': esc = "\\\\"; break;
        default: break;
      }
      if (esc) {
        if (!put(esc, 2)) return false;
      } else if (c < 0x20) {
        // Other control bytes are not allowed raw inside a JSON string.
        static const char kHex[] = "0123456789abcdef";
        const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        if (!put(u, 6)) return false;
      } else if (!put(char(c))) {
        return false;
      }
    }
    return put('"');
  }

  bool write(const value& v) {
    switch (v.m_type) {
      case object_type: {
        if (!put('{')) return false;
        bool first = true;
        for (const auto& node : *v.m_payload.o) {
          // The comma goes in front of each member but the first, so none trails the last one.
          if (!first && !put(',')) return false;
          first = false;
          if (!writeString(node.key) || !put(':') || !write(node.value)) return false;
        }
        return put('}');
      }
      case array_type: {
        if (!put('[')) return false;
        bool first = true;
        for (const value& e : *v.m_payload.a) {
          if (!first && !put(',')) return false;
          first = false;
          if (!write(e)) return false;
        }
        return put(']');
      }
      case string_type: return writeString(*v.m_payload.s);
      case bool_type: return v.m_payload.b ? put("true", 4) : put("false", 5);
      case null_type: return put("null", 4);
      case number_type: {
        // JSON has no infinities or NaN: such a double is written as null.
        if (!v.m_isInteger && !std::isfinite(v.m_payload.d)) return put("null", 4);
        char buffer[400];
        const int n = formatNumber(buffer, sizeof buffer, v.m_isInteger, v.m_payload.i, v.m_payload.d);
        // A length outside the buffer means a failed or cut-off conversion, which must not reach
        // the output.
        return n > 0 && n < int(sizeof buffer) && put(buffer, n);
      }
      default:
        SAL_REPORT("0");
        // An unset value anywhere in the tree ends here and makes the whole dump fail with -1.
        return false;
    }
  }
};

int value::dump(char* buffer, int size) const {
  // Only objects and arrays are written as documents; for other types the answer is 0, which is
  // distinct from the -1 of a failure.
  if (m_type != object_type && m_type != array_type) return 0;
  // Without a buffer this is a size query. The estimate is an upper bound on the text and not its
  // exact length, capped at INT32_MAX.
  if (!buffer) {
    const int64_t n = Writer::estimate(*this);
    return n > INT32_MAX ? INT32_MAX : int(n);
  }
  if (size <= 0) return -1;
  Writer w{buffer, buffer + size - 1};  // one byte stays for the final zero
  // On failure the buffer may hold the beginning of the text without a final zero, so it must not
  // be used as a string.
  if (!w.write(*this)) return -1;
  *w.p = '\0';
  return int(w.p - buffer);
}

int value::dump(aString& out) const {
  out.empty();
  if (m_type != object_type && m_type != array_type) return 0;
  const int64_t estimate = Writer::estimate(*this);
  // Refusing INT32_MAX itself keeps the + 1 for the final zero below within an int.
  if (estimate >= INT32_MAX) return -1;
  char* buffer = out.getBuffer(int(estimate) + 1);
  if (!buffer) return -1;
  const int n = dump(buffer, int(estimate) + 1);
  // After a failed write the length is set to 0, so the caller gets an empty string and not a
  // partial document.
  out.releaseBuffer(n < 0 ? 0 : n);
  return n;
}

aString value::toString() const {
  switch (m_type) {
    // A string comes back as it is, without quotes or escapes, unlike in dump. Null and unset
    // values both give an empty string.
    case string_type: return *m_payload.s;
    case bool_type: return aString(m_payload.b ? "true" : "false");
    case number_type: {
      char buffer[400];
      // No test for infinities or NaN is made here, so they come out as the C library spells them,
      // whereas the writer gives null.
      const int n = formatNumber(buffer, sizeof buffer, m_isInteger, m_payload.i, m_payload.d);
      return aString(buffer, n > 0 && n < int(sizeof buffer) ? n : 0);
    }
    case object_type:
    case array_type: {
      aString out;
      dump(out);
      return out;
    }
    default: return aString();
  }
}

// ---- the debug printer --------------------------------------------------------------------

namespace {

void indent(aString& out, int depth) {
  for (int i = 0; i < depth; ++i) out.append("   ", 3);
}

// The caller has already indented the line on which the value begins; depth serves the closing
// bracket, and the contents go one level deeper. The listing is for reading only: strings are not
// escaped and "=>" stands where JSON has a colon.
void printValue(const value& v, aString& out, int depth) {
  switch (v.type()) {
    case object_type: {
      out.append("{\n");
      bool first = true;
      for (const auto& node : *v.asObject()) {
        if (!first) out.append(",\n");
        first = false;
        indent(out, depth + 1);
        out.append('"');
        out.append(node.key);
        out.append("\" => ");
        printValue(node.value, out, depth + 1);
      }
      // The last entry has no line end yet. An empty container skips this, as the newline behind
      // its opening bracket is enough.
      if (!first) out.append('\n');
      indent(out, depth);
      out.append('}');
      break;
    }
    case array_type: {
      out.append("[\n");
      const array& a = *v.asArray();
      for (int i = 0; i < a.size(); ++i) {
        if (i > 0) out.append(",\n");
        indent(out, depth + 1);
        out.appendFormat("[%d] => ", i);
        printValue(a[i], out, depth + 1);
      }
      if (a.size() > 0) out.append('\n');
      indent(out, depth);
      out.append(']');
      break;
    }
    case string_type:
      out.append('"');
      out.append(*v.asString());
      out.append('"');
      break;
    case bool_type:
    case number_type: out.append(v.toString()); break;
    case null_type: out.append("null"); break;
    default: SAL_ASSERT_MSG(false, "isset()"); break;
  }
}

}  // namespace

void value::print() const {
  aString out;
  printValue(*this, out, 0);
  out.append('\n');
  // Writing by length also prints zero bytes inside strings, where a "%s" would stop.
  std::fwrite(out.c_str(), 1, size_t(out.getLength()), stdout);
  std::fflush(stdout);
}

// ---- the parser ---------------------------------------------------------------------------

struct Parser {
  // Shared by all the functions below. Each one consumes its text and leaves the position behind
  // it; false means that parsing stops, with the levels above adding their own warnings on the way
  // out.
  SAL::TextScanner& s;

  static bool isDigit(char c) { return c >= '0' && c <= '9'; }

  static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;  // a non-hex digit counts as 0
  }

  // Four hex digits at p (the caller checked that they are there).
  static uint32_t hex4(const char* p) {
    // The first digit is the highest: "00e9" gives 0xE9, and "12G4" gives 0x1204 because G counts
    // as 0.
    return uint32_t(hexValue(p[0]) << 12 | hexValue(p[1]) << 8 | hexValue(p[2]) << 4 | hexValue(p[3]));
  }

  bool missingQuote() {
    JSON_WARN("%s(): Missing '\"'");
    return false;
  }

  // At the opening double quote.
  bool parseString(aString& out) {
    s.advance();
    while (true) {
      // The run of plain bytes goes in at once.
      const char* run = s.current();
      while (!s.atEnd() && s.peek() != '"' && s.peek() != '\\') s.advance();
      // The run ends at a quote, a backslash or the end of the text, and these three cases are
      // told apart only after it has been stored.
      if (s.current() > run) out.append(run, int(s.current() - run));
      if (s.atEnd()) return missingQuote();
      if (s.peek() == '"') {
        s.advance();
        s.skipWhitespace();
        return true;
      }
      // A backslash.
      s.advance();
      if (s.atEnd()) return missingQuote();
      const char e = s.peek();
      s.advance();
      switch (e) {
        case '"': out.append('"'); break;
        case '\\': out.append('\\'); break;
        case '/': out.append('/'); break;
        case 'b': out.append('\b'); break;
        case 'f': out.append('\f'); break;
        case 'n': out.append('\n'); break;
        case 'r': out.append('\r'); break;
        case 't': out.append('\t'); break;
        case 'u': {
          // Checked before hex4, which reads four bytes without looking at the end.
          if (s.remaining() < 4) {
            s.advance(s.remaining());
            return missingQuote();
          }
          uint32_t unit = hex4(s.current());
          s.advance(4);
          if (SAL::unicode::isHighSurrogate(unit)) {
            // A high surrogate combines with a following \u low surrogate
            // into one code point; alone it stands for U+FFFD.
            const char* p = s.current();
            uint32_t low = 0;
            if (s.remaining() >= 6 && p[0] == '\\' && p[1] == 'u' &&
                SAL::unicode::isLowSurrogate(low = hex4(p + 2))) {
              s.advance(6);
              unit = SAL::unicode::combineSurrogates(unit, low);
            } else {
              unit = SAL::unicode::REPLACEMENT_CHARACTER;
            }
          } else if (SAL::unicode::isLowSurrogate(unit)) {
            unit = SAL::unicode::REPLACEMENT_CHARACTER;  // a low surrogate without its high half
          }
          SAL::unicode::appendUtf8(out, unit);
          break;
        }
        default:
          // An unknown escape is only warned about: the backslash is dropped, the character is
          // kept and parsing goes on, so \q reads as q.
          JSON_WARN("%s(): Invalid escape code %c", e);
          out.append(e);
          break;
      }
    }
  }

  bool invalidCharacter() {
    JSON_WARN("%s(): Invalid character '%c')", s.peek());
    return false;
  }

  void skipDigits() {
    while (isDigit(s.peek())) s.advance();
  }

  // At '-' or a digit.
  bool parseNumber(value& v) {
    // The scan first checks the JSON grammar and remembers where the number starts; the digits are
    // converted afterwards from the same text.
    const char* start = s.current();
    bool negative = false;
    if (s.peek() == '-') {
      negative = true;
      s.advance();
    }
    if (!isDigit(s.peek())) return invalidCharacter();
    // A zero must be the whole integer part: 0, -0 and 0.5 pass, 01 and -01 do not.
    if (s.peek() == '0') {
      s.advance();
      if (isDigit(s.peek())) {
        JSON_WARN("%s: Leading 0 cannot be followed by another digit");
        return false;
      }
    } else {
      skipDigits();
    }
    const char* integerEnd = s.current();
    bool isDouble = false;
    if (s.peek() == '.') {
      s.advance();
      // At least one digit must follow the point, so "1." is refused; the exponent below has the
      // same rule.
      if (!isDigit(s.peek())) return invalidCharacter();
      skipDigits();
      isDouble = true;
    }
    if (s.peek() == 'e' || s.peek() == 'E') {
      s.advance();
      if (s.peek() == '-' || s.peek() == '+') s.advance();
      if (!isDigit(s.peek())) return invalidCharacter();
      skipDigits();
      isDouble = true;
    }

    // The spelling decides the type, not the value: 5 is an integer, 5.0 and 5e0 are doubles.
    if (!isDouble) {
      // A signed 64-bit integer; one that does not fit is refused, not wrapped.
      const uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
      uint64_t n = 0;
      for (const char* p = negative ? start + 1 : start; p < integerEnd; ++p) {
        const uint64_t digit = uint64_t(*p - '0');
        // Tested before multiplying, so n cannot wrap. With n = 922337203685477580 and the
        // positive limit, a next digit 7 gives (limit - 7) / 10 = n and passes; a digit 8 gives
        // one less and is refused.
        if (n > (limit - digit) / 10) {
          JSON_WARN("%s(): Number out of range");
          return false;
        }
        n = n * 10 + digit;
      }
      v.m_type = number_type;
      v.m_isInteger = true;
      // The negation is done unsigned because 9223372036854775808, the size of INT64_MIN, has no
      // positive int64_t to negate.
      v.m_payload.i = negative ? int64_t(0 - n) : int64_t(n);
      return true;
    }

    // The text is a valid JSON number: the C library converts it, correctly
    // rounded and in the "C" locale.
    aString text(start, s.current());
    errno = 0;
    const double d = strtod_l(text.c_str(), nullptr, cLocale());
    // An overflow such as 1e999 converts to infinity and is refused; an underflow such as 1e-999
    // stays finite and is accepted.
    if (!std::isfinite(d)) {
      JSON_WARN("%s(): Number out of range");
      return false;
    }
    v.m_type = number_type;
    v.m_isInteger = false;
    v.m_payload.d = d;
    return true;
  }

  bool parseObject(value& v, int depth) {
    v.setType(object_type);
    object& members = *v.m_payload.o;
    s.advance();  // '{'
    s.skipWhitespace();
    if (s.peek() == '}') {
      s.advance();
      return true;
    }
    while (true) {
      // Declared inside the loop because parseValue needs an unset value in each round. The key is
      // read as a general value and its type is checked afterwards, so {1:2} fails at the type
      // check.
      value key;
      if (!parseValue(key, depth + 1)) {
        JSON_WARN("%s(): Error parsing key");
        return false;
      }
      if (key.m_type != string_type) {
        JSON_WARN("%s(): Wrong type %d for object key", int(key.m_type));
        return false;
      }
      s.skipWhitespace();
      if (s.peek() != ':') {
        JSON_WARN("%s(): Missing ':'");
        return false;
      }
      s.advance();
      s.skipWhitespace();
      // A repeated key keeps the last value.
      value& member = members[*key.m_payload.s];
      // For a repeated key the entry still holds the earlier value, and the parse functions set
      // the type without freeing an old payload. With {"a":[1],"a":2} the array is freed here and
      // a becomes 2.
      member.clear();
      if (!parseValue(member, depth + 1)) {
        JSON_WARN("%s(): Error parsing value for key %s", key.m_payload.s->c_str());
        return false;
      }
      s.skipWhitespace();
      if (s.peek() == '}') {
        s.advance();
        return true;
      }
      if (s.atEnd() || s.peek() != ',') {
        JSON_WARN("%s(): Error parsing object (no ',' or '}')");
        return invalidCharacter();
      }
      s.advance();
      s.skipWhitespace();
      // A comma before the closing brace is tolerated, so {"a":1,} has one member. {,} still
      // fails, since the first key is read without this test.
      if (s.peek() == '}') {
        s.advance();
        return true;
      }
    }
  }

  bool parseArray(value& v, int depth) {
    v.setType(array_type);
    array& elements = *v.m_payload.a;
    s.advance();  // '['
    s.skipWhitespace();
    if (s.peek() == ']') {
      s.advance();
      return true;
    }
    while (true) {
      // The element is added unset and then parsed in its place, which saves copying a finished
      // subtree. Nested parsing works only inside that element and does not grow this array, so
      // the reference stays good.
      const int index = elements.add(value());
      if (index < 0) return false;
      if (!parseValue(elements[index], depth + 1)) {
        JSON_WARN("%s(): Error parsing array value");
        return false;
      }
      s.skipWhitespace();
      if (s.peek() == ']') {
        s.advance();
        return true;
      }
      if (s.atEnd() || s.peek() != ',') return invalidCharacter();
      s.advance();
      s.skipWhitespace();
      // As in objects, one trailing comma is accepted: [1,2,] has two elements, while [,] and
      // [1,,2] are refused.
      if (s.peek() == ']') {
        s.advance();
        return true;
      }
    }
  }

  // One value into an unset v.
  bool parseValue(value& v, int depth) {
    // The outermost value has depth 0 and each object or array adds one, keys included. The limit
    // bounds the recursion, and with it the stack that deeply nested input can use.
    if (depth > value::kMaxDepth) {
      JSON_WARN("%s(): Nesting too deep");
      return false;
    }
    s.skipWhitespace();
    if (s.atEnd()) return invalidCharacter();
    const char c = s.peek();
    if (c == '"') {
      v.setType(string_type);
      return parseString(*v.m_payload.s);
    }
    if (c == '-' || isDigit(c)) return parseNumber(v);
    // The character behind the word is not looked at here. For truex the x is left over and is
    // refused by whoever expects a comma, a closing bracket or the end.
    if (s.skipString("true", 4)) {
      v.m_type = bool_type;
      v.m_payload.b = true;
      return true;
    }
    if (s.skipString("false", 5)) {
      v.m_type = bool_type;
      v.m_payload.b = false;
      return true;
    }
    if (s.skipString("null", 4)) {
      v.m_type = null_type;
      return true;
    }
    if (c == '{') return parseObject(v, depth);
    if (c == '[') return parseArray(v, depth);
    return invalidCharacter();
  }
};

bool value::parse(const char* text, int length) {
  // Parsing into a set value asserts, but the old content is freed and parsing goes on with an
  // unset one.
  if (isset()) {
    SAL_ASSERT_MSG(false, "empty()");
    clear();
  }
  if (!text) return false;
  // A negative length means zero-terminated text; otherwise exactly the given number of bytes is
  // read.
  if (length < 0) length = int(std::strlen(text));
  if (length == 0) return false;
  SAL::TextScanner scanner(text, text + length);
  // JSON's literals are lower-case, so TRUE or Null must not match.
  scanner.setCaseSensitive(true);
  Parser parser{scanner};
  // After a failure the value keeps whatever was built up to that point, so callers must go by the
  // result and not by isset().
  if (!parser.parseValue(*this, 0)) return false;
  scanner.skipWhitespace();
  // Only whitespace may follow the value: "1 2" is refused, although the value then already holds
  // 1.
  if (!scanner.atEnd()) {
    JSON_WARN("%s(): There is some data left over");
    return false;
  }
  return true;
}

bool value::parse(const aString& text) { return parse(text.c_str(), text.getLength()); }

}  // namespace json
