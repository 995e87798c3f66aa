// The simple text message: header parsing, the fixed header order on output,
// bodies and their transfer encodings, stream framing.
#include "SIP/Types/SimpleMessage.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "SAL/Containers/Containers.h"
#include "SAL/Log/Assert.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/Base64.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Types/HeaderTable.h"
#include "SIP/Types/HeaderViews.h"

// Holds a text message as a start line, a map from header name to its list of values, and a body
// kept both as sent and decoded. parse fills these from text: readHeaderLine yields one unfolded
// header at a time, the length headers then fix how much of the rest is body, and decodeBody
// derives the decoded form. Output runs in two passes that must agree byte for byte, getSize
// measuring and writeHeaders filling a buffer of that size. The mask functions produce text for
// logs, and getHeaderEnd works on raw stream bytes before a message object exists, telling a
// reader how many bytes the next message takes.
SAL_LOG_CHANNEL(getLog, "sip.simplemessage")

namespace SIP {

namespace {

// Lengths must not be negative: the cast to size_t would turn -1 into a huge count.
bool equalNoCase(const char* a, int na, const char* b, int nb) {
  return SAL::equalNoCase(a, size_t(na), b, size_t(nb));
}

// Header values are length-delimited: only CR and LF end a line (a zero byte
// is an ordinary byte of the value).
bool isLineByte(char c) { return c == '\r' || c == '\n'; }

// The "Content-Transfer-Encoding" entry (a name outside the SIP header table).
const HeaderMap::Node* transferEncodingNode(const HeaderMap& headers) {
  static const char kName[] = "Content-Transfer-Encoding";
  // Computed once, on the first call. It has to come from the same case-blind hash the map's keys
  // use, or the lookup would miss an entry that is there.
  static const uint32_t kHash = SAL::hashKeyNoCase(kName, sizeof kName - 1);
  return headers.findNodeIf(kHash, [](const aString& key) {
    return SAL::equalNoCase(key.c_str(), size_t(key.getLength()), kName, sizeof kName - 1);
  });
}

// Whether the header is one the fixed-order writer writes through
// writeHeader (so with its comma rule).
bool isWrittenByName(HeaderId id) {
  // getSize asks this to decide whether the comma rule applies to a header, so the answer has to
  // match what writeHeaders passes to writeHeader; a difference would make the measured size
  // wrong.
  return headerInfo(id).writeOrder >= 0 || id == HDR_CONTENT_TYPE || id == HDR_CONTENT_LENGTH;
}

// An unsigned decimal that fits 32 bits, with optional blanks and tabs
// around it and nothing else.
bool readLengthValue(const char* p, const char* end, uint32_t& value) {
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  // At least one digit is required, so an empty value, "-5" and "+5" all fail here. On failure
  // value is left as the caller set it.
  if (p >= end || *p < '0' || *p > '9') return false;
  uint64_t v = 0;
  while (p < end && *p >= '0' && *p <= '9') {
    v = v * 10 + uint64_t(*p - '0');
    // Tested after each digit, so the 64-bit accumulator cannot overflow however long the digit
    // run is. "4294967295" passes; "4294967296" fails on its last digit.
    if (v > 0xffffffffull) return false;
    ++p;
  }
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  // Anything after the number and its trailing blanks refuses the value: "12 " gives 12, while
  // "12, 12" and "12x" fail.
  if (p != end) return false;
  value = uint32_t(v);
  return true;
}

// The decimal text of a non-negative number (no terminating zero); its length.
int decimalText(int n, char* out) {
  // Twelve bytes hold the ten digits of the largest 32-bit int. Digits come out lowest first, so
  // 305 is gathered as 5, 0, 3 and turned round by the last loop.
  char reversed[12];
  int count = 0;
  unsigned v = unsigned(n < 0 ? 0 : n);
  // A do loop, so that zero still yields one digit, "0".
  do {
    reversed[count++] = char('0' + v % 10);
    v /= 10;
  } while (v);
  for (int i = 0; i < count; ++i) out[i] = reversed[count - 1 - i];
  return count;
}

const char* findBytes(const char* begin, const char* end, const char* text, size_t length) {
  // The order check comes first: with begin past end the difference would be negative and become a
  // huge size_t. An empty range gives null.
  if (begin >= end || size_t(end - begin) < length) return nullptr;
  return static_cast<const char*>(memmem(begin, size_t(end - begin), text, length));
}

// The text that replaces a secret header value in logs.
aString maskedValue(const aString& value) { return aString::formatted("<hidden, %d bytes>", value.getLength()); }

const char kMaskText[] = "<hidden>";

// One header line read from [p, end): the name, the value with its folded
// continuation lines, and where the next line starts.
enum class LineResult { Ok, NoName, NoValue };

// On return name points into the text being parsed and has no terminator, so it is used with
// nameLength and only while that text lives. The value is a string of its own because unfolding
// may have to rebuild it.
struct HeaderLine {
  const char* name;
  int nameLength;
  aString value;
};

// Bytes of a header name line: 1 ends the name (":", CR, LF), 2 is a control
// byte that never belongs to a name (a zero byte among them; not the tab).
struct NameBytes {
  // One lookup per byte replaces several comparisons in the name loop. The kinds are separate
  // bits, so readHeaderLine can OR them together and test for a control byte once, after the loop.
  uint8_t v[256];
  constexpr NameBytes() : v{} {
    for (int c = 0; c < 0x20; ++c) v[c] = 2;
    v[int('\t')] = 0;
    v[int(':')] = v[int('\r')] = v[int('\n')] = 1;
  }
};
constexpr NameBytes kNameBytes{};

// Moves p to the start of the next line only on Ok; on NoName or NoValue p stays on the offending
// line and the caller decides whether to give up or skip it. With "Subject : a\r\n  b\r\nTo:" the
// name is "Subject", the value "a b", and p ends at "To:".
LineResult readHeaderLine(const char*& p, const char* end, HeaderLine& line) {
  // The name: up to the colon on this line. A line end or the end of the text
  // before any colon leaves the line without a value.
  const char* q = p;
  uint8_t control = 0;
  while (q < end) {
    const uint8_t kind = kNameBytes.v[static_cast<unsigned char>(*q)];
    if (kind & 1) break;
    control |= kind;
    ++q;
  }
  // Blanks between the name and the colon are not part of the name, so "To : x" is stored under
  // "To". A line holding nothing but blanks before the colon ends up with length zero and is
  // NoName.
  const char* nameEnd = q;
  while (nameEnd > p && (nameEnd[-1] == ' ' || nameEnd[-1] == '\t')) --nameEnd;
  line.name = p;
  line.nameLength = int(nameEnd - p);
  if (line.nameLength == 0) return LineResult::NoName;
  // A line that starts with white space continues a header; with no header
  // before it, it is no header line at all.
  if (*p == ' ' || *p == '\t') return LineResult::NoValue;
  // A control byte (a zero byte among them) never belongs to a name.
  if (control) return LineResult::NoValue;
  if (q >= end || *q != ':') return LineResult::NoValue;
  ++q;
  while (q < end && (*q == ' ' || *q == '\t')) ++q;
  const char* v = q;
  {
    const char* cr = static_cast<const char*>(std::memchr(q, '\r', size_t(end - q)));
    // The LF search stops at the first CR, so q lands on whichever of the two comes first. With
    // neither left, the value runs to the end of the text.
    const char* limit = cr ? cr : end;
    const char* lf = static_cast<const char*>(std::memchr(q, '\n', size_t(limit - q)));
    q = lf ? lf : limit;
  }
  const char* firstEnd = q;
  if (q < end && *q == '\r' && q + 1 < end && q[1] == '\n')
    q += 2;
  else if (q < end && (*q == '\n' || *q == '\r'))
    ++q;  // a bare LF, or a lone CR, ends the line too
  // Folding: a line that starts with blanks or tabs continues the value. The
  // line break and the white space around it become one blank; whether the
  // value is empty is judged only after unfolding.
  if (q >= end || (*q != '\t' && *q != ' ')) {
    // The usual case, with no continuation: the value is copied as it stands, including blanks at
    // its end, which are trimmed just for folded values.
    line.value.assign(v, int(firstEnd - v));
    p = q;
    return LineResult::Ok;
  }
  aString value(v, int(firstEnd - v));
  while (q < end && (*q == '\t' || *q == ' ')) {
    const char* r = q;
    while (r < end && (*r == ' ' || *r == '\t')) ++r;
    const char* s = r;
    while (s < end && !isLineByte(*s)) ++s;
    if (s == r) {
      // Only white space: its line end is the blank line of the header block.
      q = r;
      // q is left on the line end and not past it, so the caller's atLineEnd test sees the blank
      // line and ends the header block. Consuming it here would make the body's first line be read
      // as a header.
      break;
    }
    int kept = value.getLength();
    while (kept > 0 && (value.c_str()[kept - 1] == ' ' || value.c_str()[kept - 1] == '\t')) --kept;
    // Trailing blanks go before the single joining blank is added, so "a  \r\n\t b" becomes "a b".
    if (kept != value.getLength()) value = aString(value.c_str(), kept);
    // With nothing kept so far no blank is added: "X:\r\n y" gives "y" and not " y".
    if (kept > 0) value.append(' ');
    value.append(r, int(s - r));
    q = s;
    if (q < end && *q == '\r' && q + 1 < end && q[1] == '\n')
      q += 2;
    else if (q < end && (*q == '\n' || *q == '\r'))
      ++q;
  }
  line.value.swap(value);
  p = q;
  return LineResult::Ok;
}

// A lone CR does not count as the blank line here, although readHeaderLine accepts one as the end
// of a header line.
bool atLineEnd(const char* p, const char* end) {
  return (p < end && *p == '\n') || (p + 1 < end && p[0] == '\r' && p[1] == '\n');
}

// Takes at most one line end and does nothing elsewhere, so callers may use it without testing
// first. Of "\r\n\r\n" it removes two bytes.
void skipLineEnd(const char*& p, const char* end) {
  if (p + 1 < end && p[0] == '\r' && p[1] == '\n')
    p += 2;
  else if (p < end && p[0] == '\n')
    ++p;
}

// Looks for LF alone, so a lone CR does not stop it; without an LF it stops at end.
void skipPastLine(const char*& p, const char* end) {
  while (p < end && *p != '\n') ++p;
  if (p < end) ++p;
}

}  // namespace

// ---- HeaderNameList ----------------------------------------------------------------------

void HeaderNameList::add(const char* name, int length) {
  if (!name) return;
  // The quick lookup is tried first, then the search by spelling, so a table name passed as
  // ordinary text still sets its bit.
  HeaderId id = staticHeaderId(name);
  if (!id) id = findHeaderId(name, length);
  // One bit per known id, which requires ids below 64. The entry is stored as well, since
  // findNoCase searches the entries and not the bits.
  if (id) m_known |= uint64_t(1) << id;
  if (m_nCount < kInline) {
    m_inline[m_nCount++] = Entry{name, length};
    return;
  }
  // Overflow entries follow the inline ones in numbering: findNoCase reports the first of them as
  // kInline.
  m_overflow.add(Entry{name, length});
}

void HeaderNameList::add(const char* name) { add(name, name ? int(std::strlen(name)) : 0); }

int HeaderNameList::findNoCase(const char* name, int length) const {
  for (int i = 0; i < m_nCount; ++i) {
    if (equalNoCase(m_inline[i].name, m_inline[i].length, name, length)) return i;
  }
  for (int i = 0; i < m_overflow.size(); ++i) {
    if (equalNoCase(m_overflow[i].name, m_overflow[i].length, name, length)) return kInline + i;
  }
  return -1;
}

// A known header is answered from its bit without comparing text; other names go through the entry
// list. writeHeaders calls this for each header with values, to avoid writing one twice.
bool HeaderNameList::containsKey(const HeaderMap::Node* node) const {
  const HeaderId id = SimpleMessage::headerIdOf(node);
  if (id != HDR_UNKNOWN) return (m_known >> id) & 1;
  return findNoCase(node->key) >= 0;
}

int HeaderNameList::findNoCase(const char* name) const {
  return findNoCase(name ? name : "", name ? int(std::strlen(name)) : 0);
}

// ---- construction --------------------------------------------------------------------------

SimpleMessage::SimpleMessage() {}

SimpleMessage::SimpleMessage(const char* startLine, int startLength, const char* text, int length)
    : m_headers(100) {
  // The result is dropped, so a caller of this constructor does not learn of a failed parse. With
  // checkLength false, a body shorter than the announced length is accepted and the length header
  // is not rewritten.
  parse(startLine, startLength, text, length, false);
}

SimpleMessage::SimpleMessage(const SimpleMessage& other)
    : m_startLine(other.m_startLine),
      m_headers(other.m_headers),
      m_wireBody(other.m_wireBody),
      m_decodedBody(other.m_decodedBody),
      m_decodedIsWire(other.m_decodedIsWire),
      m_boundary(other.m_boundary),
      m_opaque(other.m_opaque) {}

SimpleMessage& SimpleMessage::operator=(const SimpleMessage& other) {
  if (this == &other) return *this;
  m_startLine = other.m_startLine;
  m_headers = other.m_headers;
  m_wireBody = other.m_wireBody;
  m_decodedBody = other.m_decodedBody;
  // Copied along with both bodies because it tells whether m_wireBody also serves as the decoded
  // body; without it the copy's m_decodedBody could be empty while the original has content.
  m_decodedIsWire = other.m_decodedIsWire;
  m_boundary = other.m_boundary;
  m_opaque = other.m_opaque;
  return *this;
}

SimpleMessage::~SimpleMessage() {}

// m_boundary and m_opaque keep their values. The flag is reset with the bodies so that a later
// wire body is not taken as already decoded.
void SimpleMessage::clear() {
  m_startLine.empty();
  m_headers.removeAll();
  m_wireBody.empty();
  m_decodedBody.empty();
  m_decodedIsWire = false;
}

// With false, writeHeader puts each value of a header on its own line; with true it joins them on
// one line with commas.
bool SimpleMessage::isCommaSeparated(const char*) const { return false; }

// parse returns the opposite of this when the text stops before the blank line, so here a header
// block without its closing blank line is accepted, with an empty body.
bool SimpleMessage::requiresHeaderEnd() const { return false; }

// The compact names "c" and "l" in either case. getSize leaves them out because writeHeaders marks
// both names as already written; the two have to change together.
bool SimpleMessage::isSuppressedHeader(const aString& name) const {
  if (name.getLength() != 1) return false;
  const char c = name.c_str()[0];
  return c == 'c' || c == 'C' || c == 'l' || c == 'L';
}

// ---- start line -----------------------------------------------------------------------------

namespace {

// "a b c": the first token up to exactly one blank, the second up to exactly
// one blank, the non-empty rest.
bool splitStartLine(const aString& line, const char*& aEnd, const char*& b, const char*& bEnd, const char*& c) {
  // For "SIP/2.0 404 Not Found" this gives "SIP/2.0", "404" and "Not Found": only the first two
  // blanks separate, the rest may hold more. A missing part, a leading blank or two blanks in a
  // row at a separator make it false. The pointers refer to the line's own text and last only as
  // long as it is unchanged.
  const char* p = line.c_str();
  const char* end = p + line.getLength();
  const char* s = static_cast<const char*>(std::memchr(p, ' ', size_t(end - p)));
  if (!s || s == p) return false;
  aEnd = s;
  b = s + 1;
  if (b >= end || *b == ' ') return false;
  const char* t = static_cast<const char*>(std::memchr(b, ' ', size_t(end - b)));
  if (!t) return false;
  bEnd = t;
  c = t + 1;
  if (c >= end || *c == ' ') return false;
  return true;
}

}  // namespace

// On failure all three outputs are emptied, so nothing from an earlier call survives. The parts
// are split, not judged: a status line also passes here.
bool SimpleMessage::parseRequestLine(aString& method, aString& target, aString& version) const {
  const char *aEnd, *b, *bEnd, *c;
  if (!splitStartLine(m_startLine, aEnd, b, bEnd, c)) {
    method.empty();
    target.empty();
    version.empty();
    return false;
  }
  method.assign(m_startLine.c_str(), int(aEnd - m_startLine.c_str()));
  target.assign(b, int(bEnd - b));
  version.assign(c, int(m_startLine.end() - c));
  return true;
}

bool SimpleMessage::parseStatusLine(aString& version, uint16_t& code, aString& reason) const {
  const char *aEnd, *b, *bEnd, *c;
  bool ok = splitStartLine(m_startLine, aEnd, b, bEnd, c);
  uint32_t value = 0;
  if (ok) {
    // The code: decimal digits only, within 16 bits.
    ok = b < bEnd;
    for (const char* p = b; ok && p < bEnd; ++p) {
      if (*p < '0' || *p > '9') ok = false;
      value = value * 10 + uint32_t(*p - '0');
      // Stopping as soon as the value passes 65535 keeps the 32-bit accumulator from overflowing
      // on a long digit run. "70000" is refused at its last digit.
      if (value > 0xffff) ok = false;
    }
  }
  if (!ok) {
    version.empty();
    code = 0;
    reason.empty();
    return false;
  }
  version.assign(m_startLine.c_str(), int(aEnd - m_startLine.c_str()));
  code = uint16_t(value);
  reason.assign(c, int(m_startLine.end() - c));
  return true;
}

// ---- generic headers ------------------------------------------------------------------------

HeaderId SimpleMessage::headerIdOf(const HeaderMap::Node* node) {
  // The tag caches the id in its low eight bits. kIdKnown keeps the tag non-zero even when the
  // name is not in the table, so an unknown name is also looked up just once; it must lie outside
  // those eight bits.
  if (node->tag) return HeaderId(node->tag & 0xff);
  const HeaderId id = findHeaderId(node->key.c_str(), node->key.getLength());
  // The cache is filled through a const pointer, so even a call such as getSize on a const message
  // can write to its nodes.
  const_cast<HeaderMap::Node*>(node)->tag = kIdKnown | id;
  return id;
}

HeaderMap::Node* SimpleMessage::findHeaderNode(const char* name) const {
  // A name from the header table: its hash is known and its spelling is the
  // key's usual one.
  if (const HeaderId id = staticHeaderId(name)) {
    const HeaderInfo& info = headerInfo(id);
    return m_headers.findNodeIf(headerNameHash(id), [&](const aString& key) {
      // Keys created from the table share its static text, so equal pointers settle the match
      // without comparing letters; a key stored in another spelling falls through to the full
      // comparison.
      return key.c_str() == info.name || SAL::equalNoCase(key.c_str(), size_t(key.getLength()), info.name, info.length);
    });
  }
  return m_headers.findNode(name ? name : "");
}

bool SimpleMessage::hasHeader(const char* name) const {
  const HeaderMap::Node* node = m_headers.findNode(name ? name : "");
  // An entry can exist with an empty value list, for instance after removeFirstHeaderValue took
  // its last value. Such a header counts as absent here and is not written out.
  return node && node->value.size() > 0;
}

bool SimpleMessage::checkHeader(const char* name) const {
  if (hasHeader(name)) return true;
  SAL_LOG_WARN(getLog, "Missing header: '%s'", name ? name : "");
  return false;
}

int SimpleMessage::getHeaderCount(const char* name) const {
  const HeaderMap::Node* node = m_headers.findNode(name ? name : "");
  return node ? node->value.size() : 0;
}

aString& SimpleMessage::getHeader(const char* name, int index) {
  HeaderMap::Node* node = m_headers.findNode(name ? name : "");
  if (!node || node->value.size() == 0) {
    SAL_REPORT("SimpleMessage::hasHeader(szHeader)");
    // A missing header or a bad index is reported and answered with a scratch string, so the
    // reference is usable but what is written to it does not reach the message. Call hasHeader or
    // getHeaderCount first.
    return SAL::detail::scratchElement<aString>();
  }
  if (index < 0 || index >= node->value.size()) {
    SAL_REPORT("nIndex>=0 && nIndex<getHeaderCount(szHeader)");
    return SAL::detail::scratchElement<aString>();
  }
  return node->value[index];
}

const aString& SimpleMessage::getHeader(const char* name, int index) const {
  return const_cast<SimpleMessage*>(this)->getHeader(name, index);
}

HeaderValues& SimpleMessage::getHeaderValues(const char* name) {
  HeaderMap::Node* node = m_headers.findNode(name ? name : "");
  if (!node) {
    SAL_REPORT("pPair");
    return SAL::detail::scratchElement<HeaderValues>();
  }
  return node->value;
}

const HeaderValues& SimpleMessage::getHeaderValues(const char* name) const {
  return const_cast<SimpleMessage*>(this)->getHeaderValues(name);
}

// Find-or-create, behind setHeader, addHeader and copyHeader. A new entry starts with an empty
// list, which the caller is expected to fill.
HeaderValues& SimpleMessage::valuesOf(const char* name) {
  const char* key = name ? name : "";
  const size_t length = std::strlen(key);
  const uint32_t hash = SAL::hashKeyNoCase(key, length);
  HeaderMap::Node* node = m_headers.findNodeIf(hash, [&](const aString& stored) {
    return SAL::equalNoCase(stored.c_str(), size_t(stored.getLength()), key, length);
  });
  if (!node) {
    const HeaderId id = findHeaderId(key, int(length), hash);
    // The letters must match the table exactly before its static text is shared; a name such as
    // "SUBJECT" is stored as given, so its spelling is kept as the key.
    if (id != HDR_UNKNOWN && std::memcmp(headerInfo(id).name, key, length) == 0) {
      node = m_headers.newNode(headerNameString(id), hash);
      if (node) node->tag = kIdKnown | id;
    } else {
      node = m_headers.newNode(aString(key, int(length)), hash);
    }
  }
  // If no node could be made the caller gets a scratch list, and the value it stores there is not
  // part of the message.
  return node ? node->value : SAL::detail::scratchElement<HeaderValues>();
}

void SimpleMessage::setHeader(const char* name, const aString& value) {
  HeaderValues& values = valuesOf(name);
  // The common replacement of a single value reuses the slot. Otherwise all old values go, so
  // exactly one remains whatever was there before.
  if (values.size() == 1) {
    values[0] = value;
  } else {
    values.removeAll();
    values.add(value);
  }
}

void SimpleMessage::setHeader(const char* name, const char* value) {
  // The text is copied before the list is touched, so value may point into the header value that
  // is being replaced.
  aString text(value);
  HeaderValues& values = valuesOf(name);
  if (values.size() == 1) {
    values[0] = std::move(text);
  } else {
    values.removeAll();
    values.add(std::move(text));
  }
}

void SimpleMessage::addHeader(const char* name, const aString& value) { valuesOf(name).add(value); }

void SimpleMessage::addHeader(const char* name, const char* value) { valuesOf(name).add(aString(value)); }

void SimpleMessage::addHeader(const char* name, const char* value, int length) {
  valuesOf(name).add(aString(value, length));
}

bool SimpleMessage::removeHeader(const char* name) { return m_headers.removeKey(name ? name : "") != 0; }

void SimpleMessage::copyHeader(const SimpleMessage& other, const char* name) {
  if (this == &other) return;
  // One look-up in the other message for both the test and the values.
  const HeaderMap::Node* node = other.m_headers.findNode(name ? name : "");
  // Absent in the other message means absent here too: the header is removed, not left with its
  // old values.
  if (!node || node->value.size() == 0) {
    removeHeader(name);
    return;
  }
  valuesOf(name) = node->value;
}

// Index of the first value that contains the text anywhere, or -1 when there is none, the header
// is missing or text is null.
int SimpleMessage::findHeaderValue(const char* name, const char* text) const {
  const HeaderMap::Node* node = m_headers.findNode(name ? name : "");
  if (!node || !text) return -1;
  for (int i = 0; i < node->value.size(); ++i) {
    if (node->value[i].find(text) >= 0) return i;
  }
  return -1;
}

void SimpleMessage::insertRoute(const aString& value, int index) {
  HeaderValues& values = m_headers["Route"];
  // Out-of-range positions are clamped: a negative index inserts at the front, one at or past the
  // count appends.
  if (index < 0) index = 0;
  if (index >= values.size())
    values.add(value);
  else
    values.insertAt(index, value);
}

void SimpleMessage::removeFirstHeaderValue(const char* name) {
  HeaderValues& values = m_headers[name ? name : ""];
  // Taking the last value leaves the entry in the map with an empty list; hasHeader, getSize and
  // writeHeaders treat that as no header.
  if (values.size() > 0) values.removeAt(0);
}

void SimpleMessage::replaceFirstHeaderValue(const char* name, const aString& value) {
  HeaderValues& values = m_headers[name ? name : ""];
  if (values.size() > 0) values[0] = value;
}

void SimpleMessage::joinHeader(const char* name) {
  HeaderMap::Node* node = m_headers.findNode(name ? name : "");
  if (!node || node->value.size() < 2) return;
  int length = 0;
  // Two bytes per value for ", ", one separator too many, which is taken off below. For "a" and
  // "bc" the sum is 3 + 4 = 7 and the buffer 5 bytes, exactly "a, bc".
  for (const aString& v : node->value) length += v.getLength() + 2;
  aString joined;
  char* out = joined.getBufferSetLength(length - 2);
  if (!out) return;
  for (int i = 0; i < node->value.size(); ++i) {
    if (i > 0) {
      *out++ = ',';
      *out++ = ' ';
    }
    const aString& v = node->value[i];
    std::memcpy(out, v.c_str(), size_t(v.getLength()));
    out += v.getLength();
  }
  // The old values are dropped only now that their text has been copied into the joined string; if
  // the buffer could not be had, the header is unchanged.
  node->value.removeAll();
  node->value.add(std::move(joined));
}

void SimpleMessage::splitHeader(const char* name) { splitValues(m_headers.findNode(name ? name : "")); }

void SimpleMessage::splitValues(HeaderMap::Node* node) {
  if (!node || node->value.size() == 0) return;
  // Nothing to do unless some value holds a comma outside quoted strings
  // and angle brackets.
  bool anyComma = false;
  for (const aString& v : node->value) {
    // listEntryEnd returning the end of the value means the value is a single entry. Checking all
    // values first avoids rebuilding the list when there is nothing to split.
    if (listEntryEnd(v.c_str(), v.end()) != v.end()) {
      anyComma = true;
      break;
    }
  }
  if (!anyComma) return;
  HeaderValues old;
  // The old list is moved aside because the loop adds pieces to the node while reading from it.
  // Order is kept: "a, b" followed by "c" becomes "a", "b", "c".
  old.swap(node->value);
  for (const aString& v : old) {
    const char* const end = v.end();
    const char* start = v.c_str();
    for (;;) {
      const char* comma = listEntryEnd(start, end);
      if (comma == end) break;
      node->value.add(aString(start, int(comma - start)));
      // Blanks after the comma are dropped; the piece starts at the next byte.
      start = comma + 1;
      while (start < end && *start == ' ') ++start;
    }
    // The piece after the last comma, or the whole value if it had none. A trailing comma
    // therefore produces an empty last value.
    node->value.add(aString(start, int(end - start)));
  }
}

bool SimpleMessage::isSecretHeader(const char* name, int length) {
  if (!name) return false;
  // A negative length means the name is zero-terminated and is measured here. With an explicit
  // length the name may lie in the middle of a larger text.
  if (length < 0) length = int(std::strlen(name));
  if (headerHas(findHeaderId(name, length), HeaderInfo::SECRET)) return true;
  // Not in the header table: the rspauth it carries is a digest over the
  // password's hash, as our own response is.
  static const char kInfo[] = "Authentication-Info";
  return length == int(sizeof kInfo - 1) && strncasecmp(name, kInfo, sizeof kInfo - 1) == 0;
}

void SimpleMessage::dumpHeaders() const {
  // Skips the walk and the masking when debug output is off. Just the first value of each header
  // is logged.
  if (!getLog(SAL::LOG_DEBUG)) return;
  for (HeaderMap::Node* pos = m_headers.getStartPosition(); pos; pos = m_headers.getNext(pos)) {
    if (pos->value.size() == 0) continue;
    if (isSecretHeader(pos->key.c_str(), pos->key.getLength())) {
      const aString masked = maskedValue(pos->value[0]);
      SAL_LOG_DEBUG(getLog, "Header: %s=>%s", pos->key.c_str(), masked.c_str());
    } else {
      SAL_LOG_DEBUG(getLog, "Header: %s=>%s", pos->key.c_str(), pos->value[0].c_str());
    }
  }
}

// The long name wins over "l" when both have values. An entry with an empty list is passed over,
// so callers may read value[0] of any non-null result.
const HeaderMap::Node* SimpleMessage::lengthHeader() const {
  const HeaderMap::Node* node = findHeaderNode(headerInfo(HDR_CONTENT_LENGTH).name);
  if (node && node->value.size() > 0) return node;
  node = m_headers.findNode("l");
  if (node && node->value.size() > 0) return node;
  return nullptr;
}

bool SimpleMessage::getContentLength(uint32_t& value) const {
  const HeaderMap::Node* node = lengthHeader();
  if (!node) return false;
  const aString& text = node->value[0];
  // Reads the first value of the chosen header only. False covers both a missing and an unreadable
  // length, which is why parse checks lengthHeader itself before treating false as an error.
  return readLengthValue(text.c_str(), text.end(), value);
}

// Compares numbers, not text, across all values of both names: "10" and "010" agree, "10" and "12"
// do not, and one unreadable value is enough for false.
bool SimpleMessage::lengthValuesAgree(uint32_t first) const {
  for (const char* name : {headerInfo(HDR_CONTENT_LENGTH).name, "l"}) {
    const HeaderMap::Node* node = findHeaderNode(name);
    if (!node) continue;
    for (const aString& text : node->value) {
      uint32_t value = 0;
      if (!readLengthValue(text.c_str(), text.end(), value) || value != first) return false;
    }
  }
  return true;
}

// ---- bodies ---------------------------------------------------------------------------------

int SimpleMessage::getTransferEncoding() const {
  const HeaderMap::Node* node = transferEncodingNode(m_headers);
  // A missing header and an unrecognised value, such as "chunked", both give ENCODING_NONE, and
  // the body is then taken as it is.
  if (!node || node->value.size() == 0) return ENCODING_NONE;
  const aString& v = node->value[0];
  if (v.compareNoCase("7bit") == 0) return ENCODING_7BIT;
  if (v.compareNoCase("quoted-printable") == 0) return ENCODING_QUOTED_PRINTABLE;
  if (v.compareNoCase("base64") == 0) return ENCODING_BASE64;
  if (v.compareNoCase("8bit") == 0) return ENCODING_8BIT;
  if (v.compareNoCase("binary") == 0) return ENCODING_BINARY;
  return ENCODING_NONE;
}

// Measures the wire body, so it has to run after that body has been replaced.
void SimpleMessage::updateContentLength() { setHeader("Content-Length", aString(m_wireBody.getLength())); }

void SimpleMessage::setEncodedBody(const char* bytes, int length, bool setLength, bool decode) {
  // A temporary first: the bytes may lie inside one of our own bodies.
  aString body(bytes, length);
  // Has to come before the swap: while m_decodedIsWire is set, the old decoded text exists only in
  // m_wireBody. Detaching saves it, so with decode false the previous decoded body stays readable.
  detachDecodedBody();
  m_wireBody.swap(body);
  if (setLength) updateContentLength();
  if (decode) decodeBody();
}

void SimpleMessage::setEncodedBody(const aString& body, bool setLength, bool decode) {
  // Given our own wire body there is nothing to replace; the call then just refreshes the length
  // and the decoded form as asked.
  if (&body != &m_wireBody) {
    aString copy(body);  // the body may be the decoded one
    detachDecodedBody();
    m_wireBody.swap(copy);
  }
  if (setLength) updateContentLength();
  if (decode) decodeBody();
}

void SimpleMessage::setBody(const char* bytes, int length, bool setLength) {
  m_decodedIsWire = false;
  // Null or empty input empties both bodies and returns before the length header is considered,
  // whatever setLength says.
  if (!bytes || length <= 0) {
    m_wireBody.empty();
    m_decodedBody.empty();
    return;
  }
  // Copied before either body is changed. The bytes are taken as the decoded form, and the
  // Content-Transfer-Encoding already in the headers selects the wire form, so set that header
  // first.
  aString decoded(bytes, length);
  const int encoding = getTransferEncoding();
  if (encoding == ENCODING_BASE64) {
    aString encoded;
    SAL::Base64::encode(decoded.c_str(), decoded.getLength(), encoded);
    m_wireBody.swap(encoded);
    // The announced length is that of the encoded text: three body bytes become four in base64,
    // and Content-Length says 4.
    if (setLength) updateContentLength();
    m_decodedBody.swap(decoded);
    SAL_LOG_DEBUG(getLog, "Encoded base64 part");
    return;
  }
  if (encoding == ENCODING_7BIT || encoding == ENCODING_QUOTED_PRINTABLE || encoding == ENCODING_8BIT) {
    SAL_LOG_WARN(getLog, "Unsupported content encoding '%s': ", getHeader("Content-Transfer-Encoding").c_str());
  }
  // Apart from base64 no encoding is applied, so both bodies hold the same bytes; for three of the
  // named encodings the warning above is logged as well.
  m_wireBody = decoded;
  if (setLength) updateContentLength();
  m_decodedBody.swap(decoded);
}

void SimpleMessage::setBody(const aString& body, bool setLength) {
  aString copy(body);  // the body may be one of our own
  setBody(copy.c_str(), copy.getLength(), setLength);
}

// Leaves a separate decoded copy, so later changes to the wire body do not show through it.
void SimpleMessage::decodeBody() {
  if (decodedIsWireBody(false)) m_decodedBody = m_wireBody;
}

// Avoids holding the same bytes twice: when no decoding is needed only the flag is set. Code that
// replaces m_wireBody afterwards must call detachDecodedBody first if the decoded text is to
// survive.
void SimpleMessage::decodeBodyInPlace() {
  if (decodedIsWireBody(true)) m_decodedIsWire = true;
}

// Does the decoding shared by both callers. False means the decoded body is complete, either
// emptied or decoded from base64. True means the wire bytes are the decoded bytes, and the caller
// still has to copy them or set the flag.
bool SimpleMessage::decodedIsWireBody(bool inPlace) {
  m_decodedIsWire = false;
  if (m_wireBody.isEmpty()) {
    m_decodedBody.empty();
    return false;
  }
  const int encoding = getTransferEncoding();
  if (encoding == ENCODING_BASE64) {
    m_decodedBody = SAL::Base64::decode(m_wireBody);
    SAL_LOG_DEBUG(getLog, "Decoded base64 part");
    return false;
  }
  if (encoding == ENCODING_7BIT || encoding == ENCODING_QUOTED_PRINTABLE || encoding == ENCODING_8BIT) {
    SAL_LOG_WARN(getLog, "Unsupported content encoding '%s': ", getHeader("Content-Transfer-Encoding").c_str());
  }
  if (inPlace) m_decodedBody.empty();
  return true;
}

// Turns the shared body into a real copy. Does nothing when the two are already separate, so it
// may be called before any replacement.
void SimpleMessage::detachDecodedBody() {
  if (!m_decodedIsWire) return;
  m_decodedBody = m_wireBody;
  m_decodedIsWire = false;
}

// ---- parsing --------------------------------------------------------------------------------

bool SimpleMessage::parse(const char* startLine, int startLength, const char* text, int length,
                          bool checkLength) {
  // Old contents go first, so headers and bodies from an earlier parse do not mix with the new
  // ones.
  clear();
  SAL_ASSERT_MSG(startLine || startLength <= 0, "str");
  SAL_ASSERT_MSG(startLength >= 0, "len >= 0");
  if (startLine && startLength > 0) m_startLine.assign(startLine, startLength);
  if (!text) {
    text = "";
    length = 0;
  }
  // A negative length means zero-terminated text; otherwise zero bytes within the length are
  // ordinary input.
  if (length < 0) length = int(std::strlen(text));
  const char* p = text;
  const char* const end = text + length;

  aString boundary;
  HeaderLine line;
  m_sawCompactNames = false;
  for (;;) {
    // A SMIL presentation announced as multipart: take the first other part.
    if (!boundary.isEmpty()) {
      // Tested at the top of each round once a boundary is known, before the blank line is
      // consumed, because parseMultipart expects to find it. The boundary must also occur in the
      // remaining text; otherwise the message is parsed as an ordinary one.
      const HeaderMap::Node* type = m_headers.findNode("Content-Type");
      if (type && type->value.size() > 0 && type->value[0].find("smil") >= 0 &&
          findBytes(p, end, boundary.c_str(), size_t(boundary.getLength())))
        return parseMultipart(p, end, boundary);
    }
    if (atLineEnd(p, end)) {
      skipLineEnd(p, end);
      break;
    }
    if (p >= end) {
      // The text ends inside the headers.
      uint32_t announced = 0;
      const HeaderMap::Node* lengthNode = lengthHeader();
      if (checkLength && lengthNode) {
        // With checkLength a text that stops inside the headers cannot contain the announced body,
        // so a length above zero fails. A length of zero, or none at all, leaves the decision to
        // requiresHeaderEnd.
        if (!getContentLength(announced)) {
          SAL_LOG_INFO(getLog, "invalid Content-Length '%s'", lengthNode->value[0].c_str());
          return false;
        }
        if (announced > 0) return false;
      }
      return !requiresHeaderEnd();
    }
    const LineResult result = readHeaderLine(p, end, line);
    if (result == LineResult::NoName) {
      clear();
      return false;
    }
    if (result == LineResult::NoValue) {
      // The name comes from the input, so at most 256 bytes of it are logged.
      SAL_LOG_INFO(getLog, "failed to parse value of \"%.*s\" header", line.nameLength > 256 ? 256 : line.nameLength,
                   line.name);
      clear();
      return false;
    }
    // SIP compact letters are stored under their long names as they arrive,
    // so values written in both forms keep their order of appearance.
    const char* keyName = line.name;
    int keyLength = line.nameLength;
    // Happens before the lookup, so with m_sipNames set "l: 5" and "Content-Length: 5" land in one
    // value list. Without it a one-letter name is stored as it came.
    if (m_sipNames && keyLength == 1) {
      if (const HeaderId id = findCompactHeaderId(keyName[0])) {
        keyName = headerInfo(id).name;
        keyLength = headerInfo(id).length;
        m_sawCompactNames = true;
      }
    }
    const uint32_t hash = SAL::hashKeyNoCase(keyName, size_t(keyLength));
    HeaderMap::Node* node = m_headers.findNodeIf(hash, [&](const aString& key) {
      return SAL::equalNoCase(key.c_str(), size_t(key.getLength()), keyName, size_t(keyLength));
    });
    if (!node) {
      // A known name in its usual spelling shares the table's static text.
      const HeaderId id = findHeaderId(keyName, keyLength, hash);
      // Sharing static text is limited to the exact spelling, as in valuesOf; any other spelling
      // gets its own key string.
      if (id != HDR_UNKNOWN && std::memcmp(headerInfo(id).name, keyName, size_t(keyLength)) == 0)
        node = m_headers.newNode(headerNameString(id), hash);
      else
        node = m_headers.newNode(aString(keyName, keyLength), hash);
      // Stored for unknown names too, which spares headerIdOf a second search.
      if (node) node->tag = kIdKnown | id;
    }
    if (!node) {
      clear();
      return false;
    }
    // Uses the name as it stood in the text and is decided before the value is moved. Once a
    // boundary has been found, later Content-Type lines do not change it.
    const bool contentType =
        boundary.isEmpty() && line.nameLength == 12 && std::memcmp(line.name, "Content-Type", 12) == 0;
    node->value.add(std::move(line.value));
    if (contentType) {
      // Read back from the node because line.value was moved into it just above.
      const aString& value = node->value[node->value.size() - 1];
      const int at = value.find("boundary=");
      if (at >= 0) {
        // Nine is the length of "boundary=". A quoted value ends at the next quote and an unquoted
        // one at the next semicolon, so both boundary="x1"; a=b and boundary=x1; a=b give x1.
        // Without an end mark the rest of the value is taken.
        const char* b = value.c_str() + at + 9;
        const char* e = value.end();
        if (b < e && *b == '"') {
          ++b;
          const char* q = static_cast<const char*>(std::memchr(b, '"', size_t(e - b)));
          boundary.assign(b, int((q ? q : e) - b));
        } else {
          const char* q = static_cast<const char*>(std::memchr(b, ';', size_t(e - b)));
          boundary.assign(b, int((q ? q : e) - b));
        }
      }
    }
  }

  // The body.
  int n = int(end - p);
  // Without a length header, everything after the blank line is body.
  const HeaderMap::Node* lengthNode = lengthHeader();
  if (lengthNode) {
    uint32_t announced = 0;
    if (!getContentLength(announced)) {
      SAL_LOG_INFO(getLog, "invalid Content-Length '%s'", lengthNode->value[0].c_str());
      clear();
      return false;
    }
    // Two different lengths leave the framing undecidable: refused.
    if (!lengthValuesAgree(announced)) {
      SAL_LOG_INFO(getLog, "conflicting Content-Length values");
      clear();
      return false;
    }
    // Compared only with checkLength; otherwise a short body is taken as it is. The longer case
    // below cuts the body in both modes.
    if (checkLength && uint32_t(n) < announced) {
      // The body is shorter than announced: never rewritten to the bytes present.
      SAL_LOG_WARN(getLog, "Body length %u is less than Content-Length header '%u'", unsigned(n), announced);
      clear();
      return false;
    }
    if (uint32_t(n) > announced) {
      SAL_LOG_WARN(getLog, "Body length %u is longer than Content-Length header '%u', truncating", unsigned(n),
                   announced);
      bool keepAll = false;
      const HeaderMap::Node* cte = transferEncodingNode(m_headers);
      // Recognises a length that left out two bytes for each full 76 bytes of base64 text, which
      // is what its line breaks take. With 152 announced, the match is 152 + 2 * 2 = 156 bytes
      // present. The surplus is kept only if the configuration setting is non-zero; otherwise the
      // body is cut like any other.
      if (cte && cte->value.size() > 0 && cte->value[0].compareNoCase("base64") == 0 &&
          uint64_t(n) == uint64_t(announced) + 2 * (uint64_t(announced) / 76)) {
        SAL_LOG_WARN(getLog, "Server incorrectly set Content-Length header for base64 message");
        keepAll = SAL::ConfigurationStore::getInt("IMAP.base64.ContentLengthWorkaround", 0) != 0;
      }
      if (!keepAll) n = int(announced);
    }
  }
  m_wireBody.assign(p, n);
  // From here Content-Length is made to state the size actually kept, and is added if the message
  // had none. A chunked body is exempt, since its extent is not given by such a header.
  if (checkLength) {
    const HeaderMap::Node* cte = transferEncodingNode(m_headers);
    const bool chunked = cte && cte->value.size() > 0 && cte->value[0].findNoCase("chunked") >= 0;
    if (!chunked) {
      // One length value, under the name the message carries: a compact "l"
      // stays "l" (the SIP message moves it to its long name later), and a
      // second spelling of the same header is dropped.
      HeaderMap::Node* longNode = findHeaderNode(headerInfo(HDR_CONTENT_LENGTH).name);
      char digits[16];
      const int digitCount = decimalText(n, digits);
      // The comparison is on the digits themselves, so a single "010" for ten bytes is rewritten
      // as "10", while the usual "10" costs no allocation.
      if (longNode && longNode->value.size() == 1 && !m_headers.findNode("l") &&
          longNode->value[0].getLength() == digitCount && std::memcmp(longNode->value[0].c_str(), digits, size_t(digitCount)) == 0) {
        // Already the one value it must be.
        decodeBody();
        return true;
      }
      const aString length(digits, digitCount);
      if (longNode && longNode->value.size() > 0) {
        setHeader("Content-Length", length);
        removeHeader("l");
      } else if (hasHeader("l")) {
        setHeader("l", length);
        removeHeader("Content-Length");
      } else {
        setHeader("Content-Length", length);
      }
    }
  }
  // Runs last because it needs both the complete wire body and the transfer encoding from the
  // headers.
  decodeBody();
  return true;
}

// p must be at the blank line that ends the outer headers. Parts are tried in turn until one is
// accepted; its headers and body then become those of this message. False when the text runs out
// or a boundary is not where it should be.
bool SimpleMessage::parseMultipart(const char*& p, const char* end, const aString& boundary) {
  if (!atLineEnd(p, end)) {
    SAL_LOG_ERROR(getLog, "A new line was expected here: %.*s", int(end - p > 256 ? 256 : end - p), p);
    return false;
  }
  skipLineEnd(p, end);
  if (p >= end) return false;
  for (;;) {
    // The type is blanked before each part because parseMessageFromMultipart tests it after every
    // header. A value left from the outer message or from a skipped part could make the next part
    // look like SMIL as well.
    if (hasHeader("Content-Type")) setHeader("Content-Type", "");
    // The dashes in front of the boundary are optional here, and p may already stand on them after
    // a skipped part.
    if (p + 1 < end && p[0] == '-' && p[1] == '-') p += 2;
    if (size_t(end - p) < size_t(boundary.getLength()) ||
        std::memcmp(p, boundary.c_str(), size_t(boundary.getLength())) != 0) {
      SAL_LOG_ERROR(getLog, "Did not find the boundary at the right place: %.*s", int(end - p > 256 ? 256 : end - p),
                    p);
      return false;
    }
    p += boundary.getLength();
    skipLineEnd(p, end);
    if (parseMessageFromMultipart(p, end, boundary)) return true;
    // p has moved to the next delimiter or to the end, so the loop cannot try the same part again.
    // After a closing delimiter the leftover "--" is no header line; it is skipped, and at the end
    // of the text the search stops.
    if (p >= end) return false;
  }
}

bool SimpleMessage::parseMessageFromMultipart(const char*& p, const char* end, const aString& boundary) {
  const aString delimiter = aString("--") + boundary;
  HeaderLine line;
  for (;;) {
    if (p >= end) return false;
    if (atLineEnd(p, end)) {
      skipLineEnd(p, end);
      // The CRLF in front of the delimiter belongs to the delimiter, so it is not part of the
      // body. A last part without a delimiter runs to the end of the text.
      const aString marker = aString("\r\n") + delimiter;
      const char* bodyEnd = findBytes(p, end, marker.c_str(), size_t(marker.getLength()));
      if (!bodyEnd) bodyEnd = end;
      // The part's headers are already stored, so decoding follows the part's own
      // Content-Transfer-Encoding if it has one, and Content-Length is set to the part's size.
      setEncodedBody(p, int(bodyEnd - p), true, true);
      p = bodyEnd;
      return true;
    }
    const char* lineStart = p;
    const LineResult result = readHeaderLine(p, end, line);
    if (result != LineResult::Ok) {
      SAL_LOG_INFO(getLog, "failed to parse value of \"%.*s\" header", line.nameLength > 256 ? 256 : line.nameLength,
                   line.name);
      p = lineStart;
      // Unlike parse, a line that is no header does not fail the part; it is skipped and reading
      // goes on with the next.
      skipPastLine(p, end);
      continue;
    }
    const aString name(line.name, line.nameLength);
    // A part's header replaces one of the same name from the outer message; outer headers the part
    // does not repeat stay.
    if (hasHeader(name))
      setHeader(name, line.value);
    else
      addHeader(name, line.value);
    const HeaderMap::Node* type = m_headers.findNode("Content-Type");
    if (type && type->value.size() > 0 && type->value[0].find("application/smil") >= 0) {
      // The SMIL presentation itself: skip to the next part.
      const char* next = findBytes(p, end, delimiter.c_str(), size_t(delimiter.getLength()));
      // The search is for "--" and the boundary without a leading CRLF, so p lands on the dashes
      // that parseMultipart skips.
      p = next ? next : end;
      return false;
    }
  }
}

// ---- writing --------------------------------------------------------------------------------

int SimpleMessage::headerValuesSize(int nameLength, const HeaderValues& values, bool comma) {
  int size = 0;
  const int count = values.size();
  for (int i = 0; i < count; ++i) {
    size += (comma && i > 0) ? 1 : nameLength + 2;
    size += values[i].getLength();
    if (i == count - 1 || !comma) size += 2;
  }
  return size;
}

void SimpleMessage::writeHeaderValues(const char* name, int nameLength, const HeaderValues& values, bool comma,
                                      char*& cursor) const {
  const int count = values.size();
  // Writes without a bounds check: the caller must have reserved what headerValuesSize reports.
  // The cursor is moved past the text at the end.
  char* out = cursor;
  for (int i = 0; i < count; ++i) {
    if (comma && i > 0) {
      *out++ = ',';
    } else {
      std::memcpy(out, name, size_t(nameLength));
      out += nameLength;
      *out++ = ':';
      *out++ = ' ';
    }
    const aString& value = values[i];
    std::memcpy(out, value.c_str(), size_t(value.getLength()));
    out += value.getLength();
    // In comma form the line is closed after the last value only; otherwise each value closes its
    // own.
    if (i == count - 1 || !comma) {
      *out++ = '\r';
      *out++ = '\n';
    }
  }
  cursor = out;
}

void SimpleMessage::writeHeader(const char* name, char*& cursor, HeaderNameList& written) const {
  if (!name) return;
  // A missing header writes nothing and is not recorded. A present one is written under the
  // spelling passed in, so a key stored as "VIA" comes out in the table's form, with the same
  // length.
  const HeaderMap::Node* node = findHeaderNode(name);
  if (!node) return;
  const HeaderId id = staticHeaderId(name);
  const int length = id ? int(headerInfo(id).length) : int(std::strlen(name));
  writeHeaderValues(name, length, node->value, isCommaSeparated(name), cursor);
  written.add(name, length);
}

int SimpleMessage::getSize() const {
  int size = m_startLine.isEmpty() ? 0 : m_startLine.getLength() + 2;
  for (HeaderMap::Node* pos = m_headers.getStartPosition(); pos; pos = m_headers.getNext(pos)) {
    if (pos->value.size() == 0 || isSuppressedHeader(pos->key)) continue;
    // The comma rule counts only for headers that go through writeHeader. The rest are written by
    // the loop in writeHeaders with comma false, and are measured the same way here.
    const bool comma = isWrittenByName(headerIdOf(pos)) && isCommaSeparated(pos->key.c_str());
    size += headerValuesSize(pos->key.getLength(), pos->value, comma);
  }
  // The two bytes are the blank line after the headers, present even when there are none.
  return size + 2;
}

int SimpleMessage::getTotalSize() const { return getSize() + m_wireBody.getLength(); }

void SimpleMessage::writeHeaders(aString& out, char*& cursor) const {
  // With a null cursor the buffer is made in out, sized for the headers alone. Otherwise out is
  // not used, and the caller's cursor must have room for getSize() bytes.
  if (!cursor) {
    out.empty();
    cursor = out.getBufferSetLength(getSize());
    if (!cursor) return;
  }
  char* p = cursor;
  if (!m_startLine.isEmpty()) {
    std::memcpy(p, m_startLine.c_str(), size_t(m_startLine.getLength()));
    p += m_startLine.getLength();
    *p++ = '\r';
    *p++ = '\n';
  }
  HeaderNameList written;
  for (const HeaderId id : kFixedWriteOrder) writeHeader(headerInfo(id).name, p, written);
  // The content headers are marked as written before the loop so that it passes them over, and
  // writeHeader puts them last, next to the body. Marking "c" and "l" as well keeps compact
  // duplicates out of the output.
  written.add(headerInfo(HDR_CONTENT_TYPE).name, 12);
  written.add("c", 1);
  written.add(headerInfo(HDR_CONTENT_LENGTH).name, 14);
  written.add("l", 1);
  for (HeaderMap::Node* pos = m_headers.getStartPosition(); pos; pos = m_headers.getNext(pos)) {
    if (pos->value.size() == 0 || written.containsKey(pos)) continue;
    writeHeaderValues(pos->key.c_str(), pos->key.getLength(), pos->value, false, p);
  }
  writeHeader(headerInfo(HDR_CONTENT_TYPE).name, p, written);
  writeHeader(headerInfo(HDR_CONTENT_LENGTH).name, p, written);
  *p++ = '\r';
  *p++ = '\n';
  cursor = p;
}

void SimpleMessage::toString(aString& out) const {
  const int size = getTotalSize();
  out.empty();
  // Allocated once for headers and body, which is why getSize has to be exact: too small a value
  // would let the writers run past the buffer, and too large a one would leave unset bytes at the
  // end.
  char* buffer = out.getBufferSetLength(size);
  if (!buffer) return;
  char* cursor = buffer;
  writeHeaders(out, cursor);
  std::memcpy(cursor, m_wireBody.c_str(), size_t(m_wireBody.getLength()));
  cursor += m_wireBody.getLength();
  SAL_ASSERT_MSG(int(cursor - buffer) == size, "(int)(szBuffer-szMessage.c_str())==nSize");
}

void SimpleMessage::toLogString(aString& out) const {
  bool secret = false;
  for (HeaderMap::Node* pos = m_headers.getStartPosition(); pos && !secret; pos = m_headers.getNext(pos))
    secret = pos->value.size() > 0 && isSecretHeader(pos->key.c_str(), pos->key.getLength());
  aString text;
  if (!secret) {
    toString(text);
  } else {
    // A copy with the secret values replaced, written by the same writer.
    SimpleMessage copy(*this);
    for (HeaderMap::Node* pos = copy.m_headers.getStartPosition(); pos; pos = copy.m_headers.getNext(pos)) {
      if (!isSecretHeader(pos->key.c_str(), pos->key.getLength())) continue;
      // All values of a secret header are replaced, each by a note of its length. The change is
      // made in the copy, so this message keeps the real ones.
      for (aString& value : pos->value) value = maskedValue(value);
    }
    copy.toString(text);
  }
  // SDES keys in an SDP body are secrets too.
  maskSdesKeys(text.c_str(), text.getLength(), out);
}

// Shortens the run of key characters after each "inline:" to its length: "inline:AbC+/=|2^20"
// becomes "inline:<6>|2^20". The remaining text is copied unchanged. text must not point into out,
// which is emptied first.
void SimpleMessage::maskSdesKeys(const char* text, int length, aString& out) {
  out.empty();
  if (!text) return;
  if (length < 0) length = int(std::strlen(text));
  static const char kInline[] = "inline:";
  const int inlineLength = int(sizeof kInline - 1);
  const char* p = text;
  const char* const end = text + length;
  while (p < end) {
    const char* at = findBytes(p, end, kInline, size_t(inlineLength));
    if (!at) break;
    at += inlineLength;
    out.append(p, int(at - p));
    const char* keyEnd = at;
    // The accepted characters are those of base64 and its URL variant, so a "|" or a line end
    // stops the run. The cast is needed because isalnum is undefined for negative char values.
    while (keyEnd < end && (std::isalnum(static_cast<unsigned char>(*keyEnd)) || *keyEnd == '+' || *keyEnd == '/' ||
                            *keyEnd == '=' || *keyEnd == '-' || *keyEnd == '_'))
      ++keyEnd;
    // The key's length only.
    out.appendFormat("<%d>", int(keyEnd - at));
    p = keyEnd;
  }
  // What follows the last "inline:" run, or the whole text when there was none.
  if (p < end) out.append(p, int(end - p));
}

// Works line by line on raw text and needs no successful parse, so it can also show a message that
// parse refused. As with maskSdesKeys, text must not point into out.
void SimpleMessage::maskSecrets(const char* text, int length, aString& out) {
  out.empty();
  if (!text) return;
  if (length < 0) length = int(std::strlen(text));
  const char* p = text;
  const char* const end = text + length;
  bool inSecret = false;
  while (p < end) {
    const char* lineEnd = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
    lineEnd = lineEnd ? lineEnd + 1 : end;
    // A line of at most two bytes that starts with CR or LF ends the headers. From there on,
    // colons no longer mark header names, so the rest goes to maskSdesKeys in one piece.
    if (lineEnd - p <= 2 && (*p == '\n' || *p == '\r')) {
      // The blank line: the body follows, with its SDES keys hidden.
      aString body;
      maskSdesKeys(p, int(end - p), body);
      out.append(body);
      return;
    }
    if (inSecret && (*p == ' ' || *p == '\t')) {
      // A secret value may be folded over several lines; dropping these keeps its later parts out
      // of the log.
      p = lineEnd;  // a continuation of the hidden value
      continue;
    }
    inSecret = false;
    const char* colon = static_cast<const char*>(std::memchr(p, ':', size_t(lineEnd - p)));
    if (colon) {
      const char* nameEnd = colon;
      while (nameEnd > p && (nameEnd[-1] == ' ' || nameEnd[-1] == '\t')) --nameEnd;
      if (isSecretHeader(p, int(nameEnd - p))) {
        // The name and colon are kept as they were written, and the line is closed with CRLF
        // whatever ended it in the input.
        out.append(p, int(colon + 1 - p));
        out.append(" ");
        out.append(kMaskText);
        out.append("\r\n");
        inSecret = true;
        p = lineEnd;
        continue;
      }
    }
    out.append(p, int(lineEnd - p));
    p = lineEnd;
  }
}

// ---- stream framing ---------------------------------------------------------------------------

const char* SimpleMessage::contentLengthValue(const char* line, const char* end) {
  // Returns the first byte after the colon, or null when the line is another header. The colon
  // check after the name is what rejects "Label: x", which starts with "l", and
  // "Content-Length-Extra: 5".
  static const char kLong[] = "content-length";
  const size_t longLength = sizeof kLong - 1;
  const char* p;
  if (size_t(end - line) >= longLength && strncasecmp(line, kLong, longLength) == 0)
    p = line + longLength;
  else if (end - line >= 1 && (line[0] == 'l' || line[0] == 'L'))
    p = line + 1;
  else
    return nullptr;
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  return p < end && *p == ':' ? p + 1 : nullptr;
}

// The result is the full size of the first message, which may exceed length when part of the body
// is still to come. While the size is not yet known it is length + 1, meaning that at least one
// more byte is needed. kFramingError means the stream cannot be split.
int SimpleMessage::getHeaderEnd(const char* bytes, int length, int maxLength) {
  if (!bytes || length <= 0) return length < 0 ? 1 : length + 1;
  // Once maxLength bytes are in without a usable header block, waiting for more is pointless. With
  // a limit of 100, 50 bytes give 51 and 100 bytes give the error.
  const int incomplete = length >= maxLength ? kFramingError : length + 1;
  const char* const end = bytes + length;
  const char* blank = findBytes(bytes, end, "\r\n\r\n", 4);
  if (!blank) return incomplete;

  // Every Content-Length line of the header block (either name, in any
  // case): all must carry one unsigned decimal, and the same one, or the
  // stream cannot be framed.
  const char* const blockEnd = blank + 2;
  bool found = false;
  uint32_t bodyLength = 0;
  for (const char* p = bytes; p < blockEnd;) {
    // Each round moves to the next CRLF and examines the line after it, so the start line itself
    // is not taken for a header.
    p = static_cast<const char*>(std::memchr(p, '\r', size_t(blockEnd - p)));
    if (!p || p + 2 >= blockEnd) break;
    if (p[1] != '\n') {
      ++p;
      continue;
    }
    const char* line = p + 2;
    const char* value = contentLengthValue(line, blockEnd);
    p = line;
    if (!value) continue;
    const char* lineEnd = static_cast<const char*>(std::memchr(value, '\r', size_t(blockEnd - value)));
    if (!lineEnd) return kFramingError;
    uint32_t v = 0;
    if (!readLengthValue(value, lineEnd, v)) return kFramingError;
    // A repeated length is accepted if the number is the same, the same rule lengthValuesAgree
    // applies in parse.
    if (found && v != bodyLength) return kFramingError;
    found = true;
    bodyLength = v;
    p = lineEnd;
  }
  // A complete header block without a length is handled like an incomplete one: more bytes are
  // asked for until maxLength turns that into an error.
  if (!found) return incomplete;
  // Summed in 64 bits, since a length near 4294967295 would overflow an int. Headers whose blank
  // line starts at offset 100 with a body of 20 give 100 + 4 + 20 = 124. The limit check after it
  // makes the cast back to int exact.
  const int64_t total = int64_t(blank - bytes) + 4 + int64_t(bodyLength);
  if (total > int64_t(maxLength)) return kFramingError;
  return int(total);
}

// ---- content description and compression --------------------------------------------------------

ContentType SimpleMessage::getContentType() const {
  const HeaderMap::Node* node = m_headers.findNode("Content-Type");
  if (!node || node->value.size() == 0) return ContentType();
  return ContentType(node->value[0]);
}

ContentDisposition SimpleMessage::getContentDisposition() const {
  const HeaderMap::Node* node = m_headers.findNode("Content-Disposition");
  if (!node || node->value.size() == 0) return ContentDisposition();
  return ContentDisposition(node->value[0]);
}

aString SimpleMessage::getFileName() const {
  const ContentType type = getContentType();
  aString fromType = type.getParameter("filename");
  // "Name" is tried only when "filename" is missing or empty.
  if (fromType.isEmpty()) fromType = type.getParameter("Name");
  fromType = plainFileName(fromType);
  const aString fromDisposition = getContentDisposition().getFileName();
  if (!fromType.isEmpty() && !fromDisposition.isEmpty()) {
    // When both headers name a file and differ, the mismatch is logged and the name from
    // Content-Type is returned.
    if (fromType != fromDisposition)
      SAL_LOG_WARN(getLog, "Content-Type (\"%s\") and Content-Disposition (\"%s\") have different filenames",
                   fromType.c_str(), fromDisposition.c_str());
    return fromType;
  }
  return fromType.isEmpty() ? fromDisposition : fromType;
}

bool SimpleMessage::isSdp() const {
  const HeaderMap::Node* node = m_headers.findNode("Content-Type");
  if (!node || node->value.size() == 0) return false;
  return getContentType().isType("application/sdp");
}

}  // namespace SIP
