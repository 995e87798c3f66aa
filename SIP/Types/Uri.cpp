// SIP::Uri and its subclasses: parsing, rebuilding, comparison and keys.
#include "SIP/Types/Uri.h"

#include <cstring>
#include <utility>

#include "SAL/Log/Assert.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SAL/Utils/TextScanner.h"

SAL_LOG_CHANNEL(getUriLogger, "sip.uri")

namespace SIP {

namespace {

// ---- character classes ------------------------------------------------------------

inline bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Letters, digits and "-.!%*_+`'~".
inline bool isTokenChar(unsigned char c) {
  return isAlnum(c) || (c != 0 && std::strchr("-.!%*_+`'~", c) != nullptr);
}

// Bytes escaped in the user part of the URI text.
// Bytes escaped in the user part of the URI text: everything but letters,
// digits, the unreserved marks, the user-unreserved characters and "%" (an
// escape already present stays as it is).
inline bool userNeedsEscape(unsigned char c) {
  return !(isAlnum(c) || (c != 0 && std::strchr("-_.!~*'()&=+$,;?/%", c) != nullptr));
}

// Bytes kept as they are in parameter names and values (besides "%3a").
inline bool paramCharKept(unsigned char c) {
  return isAlnum(c) || (c != 0 && std::strchr("[]/:&+$-_.!~*'()", c) != nullptr);
}

// Bytes kept by urlEncode ("+" is decided by the caller).
inline bool urlCharKept(unsigned char c) {
  return isAlnum(c) || (c != 0 && std::strchr("$-_.!*/~()@:,", c) != nullptr);
}

inline int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const char kHexUpper[] = "0123456789ABCDEF";

inline bool equalsNoCase(const aString& text, const char* literal) {
  return SAL::equalNoCase(text.c_str(), size_t(text.getLength()), literal, std::strlen(literal));
}
inline bool equalsNoCase(const aString& a, const aString& b) {
  return SAL::equalNoCase(a.c_str(), size_t(a.getLength()), b.c_str(), size_t(b.getLength()));
}

// The first byte of [p, end) that is one of the set (a zero-terminated list),
// or end.
inline const char* findAny(const char* p, const char* end, const char* set) {
  for (; p < end; ++p)
    if (*p != 0 && std::strchr(set, *p)) return p;
  return end;
}
inline const char* findChar(const char* p, const char* end, char c) {
  const void* hit = std::memchr(p, c, size_t(end - p));
  return hit ? static_cast<const char*>(hit) : end;
}

// The first c of [p, end) outside double quotes (a backslash inside quotes
// makes the next byte literal), or end.
const char* findUnquoted(const char* p, const char* end, char c) {
  bool quoted = false;
  for (; p < end; ++p) {
    if (quoted) {
      if (*p == '\\' && p + 1 < end)
        ++p;
      else if (*p == '"')
        quoted = false;
    } else if (*p == '"') {
      quoted = true;
    } else if (*p == c) {
      return p;
    }
  }
  return end;
}

inline void skipWhitespace(const char*& p, const char* end) {
  while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')) ++p;
}

// ---- text sinks: every text is sized in a first pass and filled in a second --------

struct SizeSink {
  size_t n = 0;
  void put(const char*, size_t len) { n += len; }
  void put(const aString& s) { n += size_t(s.getLength()); }
  void put(char) { ++n; }
};

struct FillSink {
  char* p;
  void put(const char* s, size_t len) {
    if (len) std::memcpy(p, s, len);
    p += len;
  }
  void put(const aString& s) { put(s.c_str(), size_t(s.getLength())); }
  void put(char c) { *p++ = c; }
};

// h = h * 33 + lower-cased byte (as SAL::hashKeyNoCase), fed piece by piece.
struct HashSink {
  uint32_t h = 0;
  void put(const char* s, size_t len) {
    for (size_t i = 0; i < len; ++i) {
      const unsigned char c = SAL::detail::g_mapLowerTable[static_cast<unsigned char>(s[i])];
      h = h * 33u + uint32_t(int32_t(static_cast<signed char>(c)));
    }
  }
  void put(const aString& s) { put(s.c_str(), size_t(s.getLength())); }
  void put(char c) { put(&c, 1); }
};

template <class S>
void putEscapedByte(S& sink, unsigned char c) {
  const char buf[3] = {'%', kHexUpper[c >> 4], kHexUpper[c & 15]};
  sink.put(buf, 3);
}

template <class S>
void putPort(S& sink, uint16_t port) {
  char buf[8];
  int n = 0;
  char rev[8];
  unsigned v = port;
  do {
    rev[n++] = char('0' + v % 10);
    v /= 10;
  } while (v);
  for (int i = 0; i < n; ++i) buf[i] = rev[n - 1 - i];
  sink.put(buf, size_t(n));
}

// Writes the text with every byte at an index the predicate picks written as
// "%XX"; runs of kept bytes go to the sink in one piece.
template <class S, class NeedsEscape>
void putEscapedWhere(S& sink, const aString& text, NeedsEscape needsEscape) {
  const char* s = text.c_str();
  const int n = text.getLength();
  int run = 0;
  for (int i = 0; i < n; ++i) {
    if (!needsEscape(s, n, i)) continue;
    sink.put(s + run, size_t(i - run));
    putEscapedByte(sink, static_cast<unsigned char>(s[i]));
    run = i + 1;
  }
  sink.put(s + run, size_t(n - run));
}

template <class S>
void putUserEscaped(S& sink, const aString& user) {
  putEscapedWhere(sink, user, [](const char* s, int, int i) {
    return userNeedsEscape(static_cast<unsigned char>(s[i]));
  });
}

// The user as stored, for the name-address text; control bytes are escaped so
// that a user set by a caller can never break the header line.
template <class S>
void putUserRaw(S& sink, const aString& user) {
  putEscapedWhere(sink, user, [](const char* s, int, int i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    return c < 0x20 || c == 0x7F;
  });
}

template <class S>
void putParamEscaped(S& sink, const aString& text) {
  putEscapedWhere(sink, text, [](const char* s, int n, int i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (paramCharKept(c)) return false;
    // An escaped colon stays as written.
    return !(c == '%' && i + 2 < n && s[i + 1] == '3' && (s[i + 2] == 'a' || s[i + 2] == 'A'));
  });
}

template <class S>
void putUriParameters(S& sink, const Uri::ParameterMap& params) {
  for (auto* pos = params.getStartPosition(); pos; pos = params.getNext(pos)) {
    const int count = pos->value.getSize();
    for (int i = 0; i < count; ++i) {
      sink.put(';');
      putParamEscaped(sink, pos->key);
      const aString& value = pos->value[i];
      if (!value.isEmpty()) {
        sink.put('=');
        putParamEscaped(sink, value);
      }
    }
  }
}

bool allTokenChars(const aString& text) {
  for (const char* p = text.begin(); p < text.end(); ++p)
    if (!isTokenChar(static_cast<unsigned char>(*p))) return false;
  return true;
}

// A complete quoted string: opening and closing quote, inner quotes escaped.
bool isWellQuoted(const aString& text) {
  const int n = text.getLength();
  if (n < 2 || text.c_str()[0] != '"') return false;
  const char* s = text.c_str();
  int i = 1;
  while (i < n - 1) {
    if (s[i] == '\\') {
      i += 2;
    } else if (s[i] == '"') {
      return false;
    } else {
      ++i;
    }
  }
  return i == n - 1 && s[n - 1] == '"';
}

template <class S>
void putQuoted(S& sink, const aString& text) {
  sink.put('"');
  const char* s = text.c_str();
  const int n = text.getLength();
  int run = 0;
  for (int i = 0; i < n; ++i) {
    if (s[i] == '"' || s[i] == '\\') {
      sink.put(s + run, size_t(i - run));
      sink.put('\\');
      run = i;
    }
  }
  sink.put(s + run, size_t(n - run));
  sink.put('"');
}

template <class S>
void putHdrParameters(S& sink, const Uri::ParameterMap& params) {
  for (auto* pos = params.getStartPosition(); pos; pos = params.getNext(pos)) {
    const aString& name = pos->key;
    const bool forceQuotes = name.startsWith("+") || name.startsWith("mobility");
    const int count = pos->value.getSize();
    for (int i = 0; i < count; ++i) {
      sink.put(';');
      sink.put(name);
      const aString& value = pos->value[i];
      if (value.isEmpty()) continue;
      sink.put('=');
      if (!forceQuotes && allTokenChars(value))
        sink.put(value);
      else if (isWellQuoted(value))
        sink.put(value);
      else
        putQuoted(sink, value);
    }
  }
}

// Runs the writer once to size the text and once to fill it into `out`,
// whose buffer is kept when it is large enough (a URI rewrites its texts on
// every change). The writer must not read `out`.
template <class W>
void buildText(aString& out, W write) {
  SizeSink size;
  write(size);
  char* buffer = size.n == 0 ? nullptr : out.getBufferSetLength(int(size.n));
  if (!buffer) {
    out.empty();
    return;
  }
  FillSink fill{buffer};
  write(fill);
  SAL_ASSERT(size_t(fill.p - buffer) == size.n);
}

template <class W>
aString buildText(W write) {
  aString out;
  buildText(out, write);
  return out;
}

// Two texts produced by writers, compared without case, without heap use for
// the usual short texts.
template <class WA, class WB>
bool equalWrittenNoCase(WA writeA, WB writeB) {
  SizeSink sa, sb;
  writeA(sa);
  writeB(sb);
  if (sa.n != sb.n) return false;
  if (sa.n == 0) return true;
  char localA[256], localB[256];
  aString heapA, heapB;
  char* a = localA;
  char* b = localB;
  if (sa.n > sizeof localA) {
    a = heapA.getBufferSetLength(int(sa.n));
    b = heapB.getBufferSetLength(int(sb.n));
    if (!a || !b) return false;
  }
  FillSink fa{a}, fb{b};
  writeA(fa);
  writeB(fb);
  return SAL::equalNoCase(a, sa.n, b, sb.n);
}

// Unescapes a parameter name or value: bytes outside 0x20..0x7E are dropped;
// %XX becomes its byte when that is printable and not ":", else the "%" stays.
bool needsUnescape(const aString& text) {
  for (const char* p = text.begin(); p < text.end(); ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c > 0x7E || c == '%') return true;
  }
  return false;
}

aString unescapeParam(const aString& text) {
  const char* s = text.c_str();
  const int n = text.getLength();
  aString out;
  char* buffer = out.getBufferSetLength(n);
  if (!buffer) return out;
  int o = 0;
  for (int i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c > 0x7E) continue;
    if (c == '%' && i + 2 < n) {
      const int hi = hexValue(static_cast<unsigned char>(s[i + 1]));
      const int lo = hexValue(static_cast<unsigned char>(s[i + 2]));
      if (hi >= 0 && lo >= 0) {
        const int v = hi * 16 + lo;
        if (v >= 0x20 && v <= 0x7E && v != ':') {
          buffer[o++] = char(v);
          i += 2;
          continue;
        }
      }
    }
    buffer[o++] = char(c);
  }
  out.releaseBuffer(o);
  return out;
}

const char kWhitespace[] = " \t\r\n";

// Unescapes every name and value of a parsed map; values lose trailing white
// space as well (the list parser trims only their leading side).
void unescapeParameters(Uri::ParameterMap& params) {
  bool renameKeys = false;
  for (auto* pos = params.getStartPosition(); pos; pos = params.getNext(pos)) {
    if (needsUnescape(pos->key)) renameKeys = true;
    const int count = pos->value.getSize();
    for (int i = 0; i < count; ++i) {
      aString& value = pos->value[i];
      if (needsUnescape(value)) value = unescapeParam(value);
      if (!value.isEmpty()) {
        const char last = value.c_str()[value.getLength() - 1];
        if (last == ' ' || last == '\t') value.trimRight(kWhitespace);
      }
    }
  }
  if (!renameKeys) return;
  Uri::ParameterMap renamed;
  for (auto* pos = params.getStartPosition(); pos; pos = params.getNext(pos)) {
    const aString name = needsUnescape(pos->key) ? unescapeParam(pos->key) : pos->key;
    if (name.isEmpty()) continue;
    renamed[name].append(pos->value);
  }
  params.swap(renamed);
}

// Numeric IPv4 or IPv6 text (IPv6 possibly in brackets) to a host; never asks
// a resolver.
bool numericHost(const aString& text, SAL::Host& out) {
  if (text.isEmpty()) return false;
  const unsigned char first = static_cast<unsigned char>(text.c_str()[0]);
  // Names never begin with "[" or ":"; a dotted address begins with a digit.
  // Anything else is a name: skip the parser.
  const bool maybeNumeric = first == '[' || first == ':' || (first >= '0' && first <= '9') ||
                            (hexValue(first) >= 0 && text.find(':') >= 0);
  if (!maybeNumeric) return false;
  return SAL::Host::isNumeric(text.c_str(), &out);
}

const aString& emptyText() {
  static const aString s_empty;
  return s_empty;
}

}  // namespace

// ---- construction ----------------------------------------------------------------------

Uri::Uri() = default;

namespace {
// The default schemes as static string texts: an empty URI of a kind costs no
// allocation.
constexpr SAL::StaticText<16> kSipScheme("sip");
constexpr SAL::StaticText<16> kHttpScheme("http");
}  // namespace

Uri::Uri(WithScheme, const char* scheme, int length) {
  if (length == 3 && std::memcmp(scheme, "sip", 3) == 0)
    m_scheme = kSipScheme.str();
  else if (length == 4 && std::memcmp(scheme, "http", 4) == 0)
    m_scheme = kHttpScheme.str();
  else
    m_scheme.assign(scheme, length);
}

void Uri::assignSipScheme() { m_scheme = kSipScheme.str(); }

Uri::Uri(const char* text) { parse(text); }

Uri::Uri(const char* text, int length) { parse(text, length); }

Uri::Uri(const aString& text) { parse(text.c_str(), text.getLength()); }

Uri::Uri(const Uri& other)
    : m_displayName(other.m_displayName), m_scheme(other.m_scheme), m_user(other.m_user),
      m_password(other.m_password), m_host(other.m_host), m_port(other.m_port),
      m_looseRoute(other.m_looseRoute), m_valid(other.m_valid), m_path(other.m_path),
      m_uriText(other.m_uriText), m_nameAddrText(other.m_nameAddrText),
      m_uriParameters(other.m_uriParameters), m_hdrParameters(other.m_hdrParameters),
      m_headers(other.m_headers), m_resolved(other.m_resolved) {}

Uri& Uri::operator=(const Uri& other) {
  if (this == &other) return *this;
  m_displayName = other.m_displayName;
  m_scheme = other.m_scheme;
  m_user = other.m_user;
  m_password = other.m_password;
  m_host = other.m_host;
  m_port = other.m_port;
  m_looseRoute = other.m_looseRoute;
  m_valid = other.m_valid;
  m_path = other.m_path;
  m_uriText = other.m_uriText;
  m_nameAddrText = other.m_nameAddrText;
  m_uriParameters = other.m_uriParameters;
  m_hdrParameters = other.m_hdrParameters;
  m_headers = other.m_headers;
  m_resolved = other.m_resolved;
  return *this;
}

Uri::Uri(Uri&& other) noexcept { swap(other); }

Uri& Uri::operator=(Uri&& other) noexcept {
  swap(other);
  return *this;
}

Uri::~Uri() = default;

void Uri::swap(Uri& other) noexcept {
  m_displayName.swap(other.m_displayName);
  m_scheme.swap(other.m_scheme);
  m_user.swap(other.m_user);
  m_password.swap(other.m_password);
  m_host.swap(other.m_host);
  std::swap(m_port, other.m_port);
  std::swap(m_looseRoute, other.m_looseRoute);
  std::swap(m_valid, other.m_valid);
  m_path.swap(other.m_path);
  m_uriText.swap(other.m_uriText);
  m_nameAddrText.swap(other.m_nameAddrText);
  m_uriParameters.swap(other.m_uriParameters);
  m_hdrParameters.swap(other.m_hdrParameters);
  m_headers.swap(other.m_headers);
  std::swap(m_resolved, other.m_resolved);
}

// ---- virtual operations ---------------------------------------------------------------------

bool Uri::isValid() const { return m_valid; }

bool Uri::hasUserAndHost() const { return !m_user.isEmpty() && !m_host.isEmpty(); }

bool Uri::allowsParameters() const { return false; }

bool Uri::parse(const char* text) { return parse(text, text ? int(std::strlen(text)) : 0); }

bool Uri::parse(const char* text, int length) { return parseWith(text, length, false); }

bool Uri::parseAddress(const char* text, int length) { return parseWith(text, length, true); }

bool Uri::parseWith(const char* text, int length, bool address) {
  clear();
  if (!text || length < 1 || !*text) return false;
  if (!parseImpl(text, length, address)) {
    m_valid = false;
    return false;
  }
  setResolvedFromHost();
  update();
  return isValid();
}

// Steps of the parse over [p, end). Returns false on malformed text; the
// caller rebuilds on success.
bool Uri::parseImpl(const char* text, int length, bool address) {
  const char* p = text;
  const char* const end = text + length;
  bool params = allowsParameters();

  // Display name: only when a "<" comes before the first ":" (both outside
  // quotes).
  const char* lt = findUnquoted(p, end, '<');
  const char* colon = findUnquoted(p, end, ':');
  if (lt < end && colon < end && colon > lt) {
    skipWhitespace(p, end);
    if (p < end && *p == '"') {
      ++p;
      // Size the unquoted name, then copy it without the backslashes.
      int n = 0;
      const char* q = p;
      for (; q < end && *q != '"'; ++q, ++n)
        if (*q == '\\' && q + 1 < end) ++q;
      if (q >= end) return false;  // no closing quote
      char* out = m_displayName.getBufferSetLength(n);
      if (n > 0 && !out) return false;
      for (const char* r = p; r < q; ++r) {
        if (*r == '\\' && r + 1 < q) ++r;
        *out++ = *r;
      }
      p = q + 1;
    } else {
      const char* q = p;
      while (q < end && (isTokenChar(static_cast<unsigned char>(*q)) || *q == ' ')) ++q;
      int n = int(q - p);
      if (n > 0 && p[n - 1] == ' ') --n;
      m_displayName.assign(p, n);
      p = q;
    }
    skipWhitespace(p, end);
    if (p >= end || *p != '<') return false;
  }

  // The opening angle bracket.
  bool inBrackets = false;
  if (p < end && *p == '<') {
    ++p;
    inBrackets = true;
  }

  // Scheme: the text before a ":" that comes before any "@".
  {
    const char* c = findChar(p, end, ':');
    const char* a = findChar(p, end, '@');
    if (c < end && c > p && (a >= end || c < a)) {
      m_scheme.assign(p, int(c - p));
      p = c + 1;
    }
  }

  // Which schemes parse ";" parameters.
  if (equalsNoCase(m_scheme, "http") || equalsNoCase(m_scheme, "https"))
    params = false;
  else if (equalsNoCase(m_scheme, "sip") || equalsNoCase(m_scheme, "sips") || equalsNoCase(m_scheme, "tel"))
    params = true;
  else if (equalsNoCase(m_scheme, "rtmp") || equalsNoCase(m_scheme, "rtmpt") || equalsNoCase(m_scheme, "rtsp"))
    params = false;
  const bool tel = equalsNoCase(m_scheme, "tel");

  // Service URN: "urn:service:<name>".
  if (equalsNoCase(m_scheme, "urn")) {
    static const char kService[] = "service";
    const size_t n = sizeof kService - 1;
    if (size_t(end - p) < n || !SAL::equalNoCase(p, n, kService, n)) return false;
    p += n;
    m_scheme = "urn:service";
    m_displayName.empty();
    const char* q = findAny(p, end, ">;");
    m_user.assign(p, int(q - p));
    p = q;
    if (p < end && *p == ';') {
      ++p;
      q = findChar(p, end, '>');
      SAL::parseParameterLists(aString(p, q), m_uriParameters, 0);
      if (m_uriParameters.removeKey("lr")) m_looseRoute = true;
      unescapeParameters(m_uriParameters);
      p = q;
    }
    if (p < end && *p == '>') {
      ++p;
      while (p < end && (*p == ' ' || *p == '\t')) ++p;
      // After the closing bracket come header parameters, whatever the scheme.
      if (p < end && *p == ';') {
        ++p;
        q = findChar(p, end, '?');
        SAL::parseParameterLists(aString(p, q), m_hdrParameters, '"');
        unescapeParameters(m_hdrParameters);
      }
    }
    return true;
  }

  // The "//" of hierarchical URIs.
  while (p < end && *p == '/') ++p;

  // User information: "@" ahead with no "/", ">" or "?" before it. A sip or
  // sips user part may itself hold "/", "?", ";" and the other unreserved
  // user characters, so there only the closing bracket ends the search.
  {
    const bool sipScheme = equalsNoCase(m_scheme, "sip") || equalsNoCase(m_scheme, "sips");
    const char* at = findChar(p, end, '@');
    const char* stop = findAny(p, end, sipScheme ? ">" : "/>?");
    if (at < end && stop > at) {
      const char* q = findAny(p, at + 1, ":@");
      if (q == p) return false;
      m_user.assign(p, int(q - p));
      p = q;
      if (*p == ':') {
        ++p;
        q = findChar(p, end, '@');
        if (q == p) return false;
        m_password.assign(p, int(q - p));
        p = q;
      }
      if (p >= end || *p != '@') return false;
      ++p;
    } else if (tel) {
      const char* q = findAny(p, end, params ? "/>;:?" : "/>:?");
      if (q == p) return false;
      m_user.assign(p, int(q - p));
      p = q;
    }
  }

  // Host; an IPv6 literal keeps its brackets.
  if (p < end && *p == '[') {
    const char* q = findChar(p, end, ']');
    if (q >= end || q == p + 1) return false;
    m_host.assign(p, int(q + 1 - p));
    p = q + 1;
  } else {
    const char* q = findAny(p, end, params ? "/>;:?" : "/>:?");
    if (q == p && !tel) return false;
    const char* hostEnd = q;
    while (hostEnd > p && (hostEnd[-1] == ' ' || hostEnd[-1] == '\t')) --hostEnd;
    m_host.assign(p, int(hostEnd - p));
    p = q;
  }

  // Port: 16 bits; no digit, or a number that does not fit, is a failure.
  if (p < end && *p == ':') {
    ++p;
    SAL::TextScanner scanner(p, end);
    if (!scanner.readUInt16(m_port)) return false;
    p = scanner.current();
  }

  // Path. Before the ";" of an address written without angle brackets
  // blanks may stand (RFC 3261 SEMI); they belong to no part of the URI.
  {
    const char* q = findAny(p, end, params ? ">?;" : ">?");
    const char* pathEnd = q;
    if (address && !inBrackets && q < end && *q == ';')
      while (pathEnd > p && (pathEnd[-1] == ' ' || pathEnd[-1] == '\t')) --pathEnd;
    m_path.assign(p, int(pathEnd - p));
    p = q;
  }

  // An address written without angle brackets: the parameters after its URI
  // are header parameters.
  if (address && !inBrackets && params && p < end && *p == ';') {
    ++p;
    const char* q = findChar(p, end, '?');
    SAL::parseParameterLists(aString(p, q), m_hdrParameters, '"');
    unescapeParameters(m_hdrParameters);
    p = q;
  }

  // URI parameters.
  if (params && p < end && *p == ';') {
    ++p;
    const char* q = findAny(p, end, "?>");
    SAL::parseParameterLists(aString(p, q), m_uriParameters, 0);
    if (m_uriParameters.removeKey("lr")) m_looseRoute = true;
    unescapeParameters(m_uriParameters);
    p = q;
  }

  // Headers inside the angle brackets end at the closing bracket, so the
  // header parameters after it are still read.
  if (inBrackets && p < end && *p == '?') {
    const char* q = findChar(p, end, '>');
    if (q < end) {
      m_headers.assign(p + 1, int(q - p - 1));
      p = q;
    }
  }

  // Closing bracket and header parameters.
  if (p < end && *p == '>') {
    ++p;
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    // Header parameters follow the closing bracket whatever the scheme.
    if (p < end && *p == ';') {
      ++p;
      const char* q = findChar(p, end, '?');
      SAL::parseParameterLists(aString(p, q), m_hdrParameters, '"');
      unescapeParameters(m_hdrParameters);
      p = q;
    }
  }

  // Headers.
  if (p < end && *p == '?') m_headers.assign(p + 1, int(end - p - 1));
  return true;
}

void Uri::setResolvedFromHost() {
  SAL::Host host;
  if (numericHost(m_host, host)) {
    host.setPort(m_port);
    m_resolved = host;
  }
}

// ---- rebuild ------------------------------------------------------------------------------

namespace {

// Whether the scheme writes "//" after its colon.
bool slashesInUriText(const aString& scheme) {
  return equalsNoCase(scheme, "http") || equalsNoCase(scheme, "https") || equalsNoCase(scheme, "msrp") ||
         equalsNoCase(scheme, "msrps") || equalsNoCase(scheme, "rtmp");
}
bool slashesInNameAddr(const aString& scheme) {
  return equalsNoCase(scheme, "http") || equalsNoCase(scheme, "https") || equalsNoCase(scheme, "msrp") ||
         equalsNoCase(scheme, "msrps");
}

bool isPlainDisplayName(const aString& name) {
  for (const char* p = name.begin(); p < name.end(); ++p)
    if (!isAlnum(static_cast<unsigned char>(*p))) return false;
  return true;
}

template <class S>
void putDisplayName(S& sink, const aString& name, bool plain) {
  if (plain) {
    sink.put(name);
    return;
  }
  int kept = 0;
  for (const char* p = name.begin(); p < name.end(); ++p)
    if (static_cast<unsigned char>(*p) >= 0x20) ++kept;
  sink.put('"');
  if (kept == 0) {
    sink.put("Anonymous", 9);
  } else {
    for (const char* p = name.begin(); p < name.end(); ++p) {
      const unsigned char c = static_cast<unsigned char>(*p);
      if (c < 0x20) continue;
      if (c == '"' || c == '\\') sink.put('\\');
      sink.put(char(c));
    }
  }
  sink.put('"');
}

}  // namespace

void Uri::update() {
  const bool urn = m_scheme == "urn:service";
  if (urn) {
    buildText(m_uriText, [&](auto& s) {
      s.put(m_scheme);
      s.put(m_user);
      putUriParameters(s, m_uriParameters);
    });
    buildText(m_nameAddrText, [&](auto& s) {
      s.put('<');
      s.put(m_scheme);
      s.put(m_user);
      putUriParameters(s, m_uriParameters);
      s.put('>');
      putHdrParameters(s, m_hdrParameters);
    });
    m_valid = !m_user.isEmpty();
    return;
  }

  const bool slashes = slashesInUriText(m_scheme);
  const bool at = !m_user.isEmpty() && !m_host.isEmpty();
  // The address from the scheme to the headers, as both texts write it: only
  // the slashes after the scheme and the escaping of the user part differ.
  auto putAddress = [&](auto& s, bool withSlashes, bool escapeUser) {
    if (!m_scheme.isEmpty()) {
      s.put(m_scheme);
      s.put(':');
      if (withSlashes) s.put("//", 2);
    }
    if (escapeUser)
      putUserEscaped(s, m_user);
    else
      putUserRaw(s, m_user);
    if (!m_password.isEmpty()) {
      s.put(':');
      s.put(m_password);
    }
    if (at) s.put('@');
    s.put(m_host);
    if (m_port) {
      s.put(':');
      putPort(s, m_port);
    }
    s.put(m_path);
    if (m_looseRoute) s.put(";lr", 3);
    putUriParameters(s, m_uriParameters);
    if (!m_headers.isEmpty()) {
      s.put('?');
      s.put(m_headers);
    }
  };
  buildText(m_uriText, [&](auto& s) { putAddress(s, slashes, true); });

  const bool http = equalsNoCase(m_scheme, "http") || equalsNoCase(m_scheme, "https");
  const bool nameAddrSlashes = slashesInNameAddr(m_scheme);
  bool plainName = true;
  if (!m_displayName.isEmpty())
    plainName = SAL::ConfigurationStore::getInt("Stack.AlwaysQuoteDisplayName", 0) == 0 &&
                isPlainDisplayName(m_displayName);
  buildText(m_nameAddrText, [&](auto& s) {
    if (!m_displayName.isEmpty()) {
      putDisplayName(s, m_displayName, plainName);
      s.put(' ');
    }
    if (!http) s.put('<');
    putAddress(s, nameAddrSlashes, false);
    if (!http) s.put('>');
    putHdrParameters(s, m_hdrParameters);
  });

  m_valid = !m_scheme.isEmpty() && (!m_host.isEmpty() || (isTel() && !m_user.isEmpty()));
}

// ---- setters ------------------------------------------------------------------------------

void Uri::setDisplayName(const aString& name) {
  if (m_displayName == name) return;
  m_displayName = name;
  update();
}

void Uri::setScheme(const aString& scheme) {
  if (m_scheme == scheme) return;
  m_scheme = scheme;
  update();
}

void Uri::setUser(const aString& user) {
  if (m_user == user) return;
  m_user = user;
  update();
}

void Uri::setPassword(const aString& password) {
  if (m_password == password) return;
  m_password = password;
  update();
}

void Uri::setPath(const aString& path) {
  if (m_path == path) return;
  m_path = path;
  update();
}

void Uri::setPort(uint16_t port) {
  if (m_port == port) return;
  m_port = port;
  // A resolved address follows the URI's port.
  if (m_resolved.getType() != SAL::Host::Unknown) m_resolved.setPort(port);
  update();
}

void Uri::setHeaders(const aString& headers) {
  if (m_headers == headers) return;
  m_headers = headers;
  update();
}

void Uri::setLooseRoute(bool looseRoute) {
  if (m_looseRoute == looseRoute) return;
  m_looseRoute = looseRoute;
  update();
}

void Uri::setHost(const aString& host) {
  if (m_host == host) return;
  m_resolved.clear();
  m_host = host;
  setResolvedFromHost();
  update();
}

// ---- other operations ----------------------------------------------------------------------

void Uri::clear() {
  m_displayName.empty();
  m_scheme.empty();
  m_user.empty();
  m_password.empty();
  m_host.empty();
  m_port = 0;
  m_looseRoute = false;
  m_valid = false;
  m_path.empty();
  m_uriText.empty();
  m_nameAddrText.empty();
  m_uriParameters.removeAll();
  m_hdrParameters.removeAll();
  m_headers.empty();
  m_resolved = SAL::Host();
}

namespace {

template <class S>
void putAddress(S& s, const aString& scheme, const aString& user, const aString& password,
                const aString& host, uint16_t port, bool withScheme) {
  if (scheme == "urn:service") {
    s.put(scheme);
    s.put(user);
    return;
  }
  if (withScheme && !scheme.isEmpty()) {
    s.put(scheme);
    s.put(':');
  }
  s.put(user);
  if (!password.isEmpty()) {
    s.put(':');
    s.put(password);
  }
  if (!user.isEmpty() && !host.isEmpty()) s.put('@');
  s.put(host);
  if (port) {
    s.put(':');
    putPort(s, port);
  }
}

}  // namespace

aString Uri::getAddress(bool withScheme) const {
  return buildText(
      [&](auto& s) { putAddress(s, m_scheme, m_user, m_password, m_host, m_port, withScheme); });
}

const aString& Uri::getUserOrNumber() const {
  if (!m_displayName.isEmpty()) return m_displayName;
  if (m_scheme == "tel" && !m_host.isEmpty()) return m_host;
  return m_user;
}

int compareDisplayText(const Uri& a, const Uri& b) {
  const aString& x = a.getUserOrNumber();
  const aString& y = b.getUserOrNumber();
  const int nx = x.getLength();
  const int ny = y.getLength();
  const int common = nx < ny ? nx : ny;
  // memcmp compares as unsigned bytes and does not stop at a zero byte.
  const int bytes = common > 0 ? std::memcmp(x.c_str(), y.c_str(), size_t(common)) : 0;
  if (bytes != 0) return bytes;
  return nx < ny ? -1 : (nx > ny ? 1 : 0);
}

bool Uri::matches(const Uri& other) const {
  return equalsNoCase(m_user, other.m_user) && equalsNoCase(m_host, other.m_host) &&
         equalsNoCase(m_scheme, other.m_scheme) && equalsNoCase(m_path, other.m_path);
}

bool Uri::sameUserHostPort(const Uri& other) const {
  return equalsNoCase(m_user, other.m_user) && equalsNoCase(m_host, other.m_host) && m_port == other.m_port;
}

bool Uri::hasUriParameter(const char* name) const { return name && m_uriParameters.findNode(name); }

bool Uri::hasHdrParameter(const char* name) const { return name && m_hdrParameters.findNode(name); }

int Uri::getUriParameterCount(const char* name) const {
  auto* node = name ? m_uriParameters.findNode(name) : nullptr;
  return node ? node->value.getSize() : 0;
}

int Uri::getHdrParameterCount(const char* name) const {
  auto* node = name ? m_hdrParameters.findNode(name) : nullptr;
  return node ? node->value.getSize() : 0;
}

const aString& Uri::getUriParameter(const char* name) const {
  auto* node = name ? m_uriParameters.findNode(name) : nullptr;
  return node && node->value.getSize() > 0 ? node->value[0] : emptyText();
}

aString Uri::getHdrParameter(const char* name, const char* defaultValue) const {
  auto* node = name ? m_hdrParameters.findNode(name) : nullptr;
  if (node && node->value.getSize() > 0) return node->value[0];
  return aString(defaultValue);
}

const aString& Uri::getParameter(const char* name) const {
  if (!name) return emptyText();
  if (auto* node = m_uriParameters.findNode(name); node && node->value.getSize() > 0) return node->value[0];
  if (auto* node = m_hdrParameters.findNode(name); node && node->value.getSize() > 0) return node->value[0];
  return emptyText();
}

bool Uri::getTag(aString& tag) const {
  tag = getParameter("tag");
  return !tag.isEmpty();
}

void Uri::setUriParameter(const aString& name, const aString& value) {
  if (name.isEmpty()) return;
  if (equalsNoCase(name, "lr")) {  // the loose-route flag is not a map entry
    m_looseRoute = true;
    update();
    return;
  }
  SAL::Array<aString>& values = m_uriParameters[name];
  if (values.getSize() > 1)
    SAL_LOG_DEBUG(getUriLogger, "Replacing %d previous value(s) of %s", values.getSize(), name.c_str());
  values.setSize(0);
  values.add(value);
  update();
}

void Uri::setHdrParameter(const aString& name, const aString& value) {
  if (name.isEmpty()) return;
  SAL::Array<aString>& values = m_hdrParameters[name];
  if (values.getSize() > 1)
    SAL_LOG_DEBUG(getUriLogger, "Replacing %d previous value(s) of %s", values.getSize(), name.c_str());
  values.setSize(0);
  values.add(value);
  update();
}

void Uri::removeParameter(const char* name) {
  if (!name) return;
  m_uriParameters.removeKey(name);
  m_hdrParameters.removeKey(name);
  if (SAL::equalNoCase(name, std::strlen(name), "lr", 2)) m_looseRoute = false;
  update();
}

int Uri::clearParameters() {
  const int count = int(m_uriParameters.getCount() + m_hdrParameters.getCount());
  m_uriParameters.removeAll();
  m_hdrParameters.removeAll();
  update();
  return count;
}

void Uri::clearUriParameters() {
  m_uriParameters.removeAll();
  update();
}

void Uri::clearHdrParameters() {
  m_hdrParameters.removeAll();
  update();
}

SAL::Host Uri::resolveHost() {
  if (m_resolved.getType() != SAL::Host::Unknown && (m_resolved.getPort() != 0 || !m_resolved.isEmpty()))
    return m_resolved;
  if (!m_host.isEmpty()) {
    SAL::Host host;
    if (numericHost(m_host, host)) {
      host.setPort(m_port);
      m_resolved = host;
    } else {
      SAL_LOG_ERROR(getUriLogger, "Host \"%s\" is not a numeric address; using gethostbyname()", m_host.c_str());
      SAL::Host resolved(m_host.c_str(), m_port);
      if (resolved.getType() != SAL::Host::Unknown) m_resolved = resolved;
    }
  }
  return m_resolved;
}

bool Uri::addressWithoutLookup(SAL::Host& out) const {
  if ((m_resolved.getType() != SAL::Host::Unknown && (m_resolved.getPort() != 0 || !m_resolved.isEmpty())) ||
      m_host.isEmpty()) {
    out = m_resolved;
    return true;
  }
  if (!numericHost(m_host, out)) return false;
  out.setPort(m_port);
  return true;
}

void Uri::setHostAddress(const SAL::Host& address) {
  m_host = address.toUriHost(false);
  m_port = address.getPort();
  m_resolved = address;
  update();
}

bool Uri::isIPv6Host() const { return m_host.startsWith("["); }

bool Uri::isTel() const { return equalsNoCase(m_scheme, "tel"); }

bool Uri::isSip() const { return equalsNoCase(m_scheme, "sip") || equalsNoCase(m_scheme, "sips"); }

void Uri::setAnonymous() {
  m_user = "anonymous";
  m_host = "anonymous.invalid";
  m_scheme = "sip";
  m_resolved = SAL::Host();
  update();
}

void Uri::toAddressOnly(Uri& out) const {
  out = *this;
  out.m_displayName.empty();
  out.m_uriParameters.removeAll();
  out.m_hdrParameters.removeAll();
  out.m_looseRoute = false;
  out.update();
}

aString Uri::getResource() const {
  return buildText([&](auto& s) {
    s.put(m_path);
    putUriParameters(s, m_uriParameters);
    if (!m_headers.isEmpty()) {
      s.put('?');
      s.put(m_headers);
    }
  });
}

aString Uri::getFileName() const {
  const aString resource = getResource();
  const int slash = resource.reverseFind('/');
  if (slash <= 0) return resource;
  return resource.mid(slash + 1);
}

aString Uri::urlEncode(const char* text, int length, bool plusIsReserved) {
  if (!text || length < 1) return aString();
  int n = 0;
  int size = 0;
  for (; n < length && text[n]; ++n) {
    const unsigned char c = static_cast<unsigned char>(text[n]);
    size += (urlCharKept(c) || (c == '+' && !plusIsReserved)) ? 1 : 3;
  }
  aString result;
  if (size == 0) return result;
  char* buffer = result.getBufferSetLength(size);
  if (!buffer) return aString();
  char* out = buffer;
  for (int i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (urlCharKept(c) || (c == '+' && !plusIsReserved)) {
      *out++ = char(c);
    } else {
      *out++ = '%';
      *out++ = kHexUpper[c >> 4];
      *out++ = kHexUpper[c & 15];
    }
  }
  SAL_ASSERT((int)(out - result.c_str()) == size);
  return result;
}

aString Uri::urlDecode(const char* text, int length, bool plusIsSpace) {
  if (!text || length < 1) return aString();
  int size = 0;
  int n = 0;
  for (; n < length && text[n]; ++n) {
    if (text[n] == '%' && n + 2 < length && hexValue(static_cast<unsigned char>(text[n + 1])) >= 0 &&
        hexValue(static_cast<unsigned char>(text[n + 2])) >= 0)
      n += 2;
    ++size;
  }
  aString result;
  if (size == 0) return result;
  char* buffer = result.getBufferSetLength(size);
  if (!buffer) return aString();
  char* out = buffer;
  for (int i = 0; i < n; ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < length && hexValue(static_cast<unsigned char>(text[i + 1])) >= 0 &&
        hexValue(static_cast<unsigned char>(text[i + 2])) >= 0) {
      *out++ = char(hexValue(static_cast<unsigned char>(text[i + 1])) * 16 +
                    hexValue(static_cast<unsigned char>(text[i + 2])));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      *out++ = ' ';
    } else {
      *out++ = c;
    }
  }
  SAL_ASSERT((int)(out - result.c_str()) == size);
  return result;
}

bool Uri::setFromUrl(const aString& url) {
  const int question = url.find('?');
  if (question < 0) return parse(urlDecode(url.c_str(), url.getLength(), false));
  aString decoded = urlDecode(url.c_str(), question, false);
  decoded.append('?');
  decoded.append(urlDecode(url.c_str() + question + 1, url.getLength() - question - 1, true));
  return parse(decoded);
}

aString Uri::getEncodedUrl() const {
  const int question = m_uriText.find('?');
  if (question < 0) return urlEncode(m_uriText.c_str(), m_uriText.getLength(), false);
  aString encoded = urlEncode(m_uriText.c_str(), question, false);
  encoded.append("?");
  encoded.append(urlEncode(m_uriText.c_str() + question + 1, m_uriText.getLength() - question - 1, true));
  return encoded;
}

// ---- keys ------------------------------------------------------------------------------------

uint32_t Uri::hashKey() const {
  HashSink sink;
  putAddress(sink, m_scheme, m_user, m_password, m_host, m_port, true);
  return sink.h;
}

uint32_t Uri::hashText() const { return SAL::hashKeyNoCase(m_uriText); }

bool Uri::isEqualAddress(const Uri& other) const {
  return equalWrittenNoCase(
      [&](auto& s) { putAddress(s, m_scheme, m_user, m_password, m_host, m_port, true); },
      [&](auto& s) {
        putAddress(s, other.m_scheme, other.m_user, other.m_password, other.m_host, other.m_port, true);
      });
}

bool Uri::isEqualText(const Uri& other) const { return equalsNoCase(m_uriText, other.m_uriText); }

// ---- subclasses ------------------------------------------------------------------------------

SipUri::SipUri() : Uri(WithScheme{}, "sip", 3) {}
SipUri::SipUri(const char* text) { parse(text); }
SipUri::SipUri(const char* text, int length) { parse(text, length); }
SipUri::SipUri(const aString& text) { parse(text); }
bool SipUri::allowsParameters() const { return true; }

HttpUri::HttpUri() : Uri(WithScheme{}, "http", 4) {}
HttpUri::HttpUri(const char* text) { parse(text); }
HttpUri::HttpUri(const char* text, int length) { parse(text, length); }
HttpUri::HttpUri(const aString& text) { parse(text); }
bool HttpUri::isValid() const {
  return Uri::isValid() && (equalsNoCase(getScheme(), "http") || equalsNoCase(getScheme(), "https"));
}
bool HttpUri::allowsParameters() const { return false; }

MsrpUri::MsrpUri() : Uri(WithScheme{}, "msrp", 4) {}
MsrpUri::MsrpUri(const char* text) { parse(text); }
MsrpUri::MsrpUri(const char* text, int length) { parse(text, length); }
MsrpUri::MsrpUri(const aString& text) { parse(text); }
bool MsrpUri::isValid() const {
  return Uri::isValid() && (equalsNoCase(getScheme(), "msrp") || equalsNoCase(getScheme(), "msrps"));
}
bool MsrpUri::allowsParameters() const { return true; }

// ---- From / To header values ------------------------------------------------------------

namespace {

// A header value of the usual shape, as the full parse would split it.
struct PlainAddress {
  const char* nameBegin = nullptr;  // the display name as written (may be empty)
  const char* nameEnd = nullptr;
  const char* uri = nullptr;         // after "<"
  const char* addressEnd = nullptr;  // after the host and port
  const char* close = nullptr;       // the ">"
  bool hasUser = false;
};

inline bool isSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

// Past a leading "sip:" or "sips:" (any case) of [p, end); null without one.
const char* afterSipScheme(const char* p, const char* end) {
  if (end - p >= 4 && SAL::equalNoCase(p, 4, "sip:", 4)) return p + 4;
  if (end - p >= 5 && SAL::equalNoCase(p, 5, "sips:", 5)) return p + 5;
  return nullptr;
}

// True when the value is [blanks] [token characters and spaces] [blanks] "<"
// "sip:" / "sips:" [user "@"] host [":" port] ... ">" with no quote inside
// the angle brackets, no password and no IPv6 host: the shapes for which the
// full parse succeeds and splits the text exactly as recorded here.
bool scanPlainAddress(const char* p, const char* end, PlainAddress& out) {
  skipWhitespace(p, end);
  out.nameBegin = p;
  while (p < end && (isTokenChar(static_cast<unsigned char>(*p)) || *p == ' ')) ++p;
  out.nameEnd = p;
  skipWhitespace(p, end);
  if (p >= end || *p != '<') return false;
  ++p;
  out.uri = p;
  const char* close = findChar(p, end, '>');
  if (close >= end || findChar(p, close, '"') < close) return false;
  out.close = close;
  p = afterSipScheme(p, close);
  if (!p) return false;
  const char* at = findChar(p, close, '@');
  out.hasUser = at < close;
  if (out.hasUser) {
    if (at == p || findChar(p, at, ':') < at) return false;
    p = at + 1;
  }
  if (p >= close || *p == '[') return false;
  const char* hostEnd = findAny(p, close + 1, "/>;:?");
  if (hostEnd == p) return false;
  p = hostEnd;
  if (*p == ':') {
    ++p;
    const char* digits = p;
    uint32_t port = 0;
    while (p < close && *p >= '0' && *p <= '9' && p - digits < 6) port = port * 10 + uint32_t(*p++ - '0');
    if (p == digits || p - digits > 5 || port > 65535) return false;
  }
  out.addressEnd = p;
  return true;
}

// Whether URI parameters in [p, end) could hold a "tag": the name in any
// letter case, or bytes the parameter unescaping changes or drops.
bool mayHoldTag(const char* p, const char* end) {
  for (const char* q = p; q < end; ++q) {
    const unsigned char c = static_cast<unsigned char>(*q);
    if (c < 0x20 || c > 0x7E || c == '%') return true;
  }
  for (; end - p >= 3; ++p)
    if ((*p | 0x20) == 't' && (p[1] | 0x20) == 'a' && (p[2] | 0x20) == 'g') return true;
  return false;
}

inline void trimBlanks(const char*& b, const char*& e) {
  while (b < e && (isSpaceOrTab(*b) || *b == '\r' || *b == '\n')) ++b;
  while (e > b && (isSpaceOrTab(e[-1]) || e[-1] == '\r' || e[-1] == '\n')) --e;
}

// The tag among the header parameters after the closing bracket, read as the
// parameter-list parser reads them. False when the parameters hold a byte
// that parser would treat specially (quotes, escapes, control bytes).
bool readHeaderTag(const char* p, const char* end, aString& tag) {
  tag.empty();
  while (p < end && isSpaceOrTab(*p)) ++p;
  if (p >= end || *p != ';') return true;
  ++p;
  end = findChar(p, end, '?');
  for (const char* q = p; q < end; ++q) {
    const unsigned char c = static_cast<unsigned char>(*q);
    if ((c < 0x20 && c != '\t') || c > 0x7E || c == '"' || c == '%') return false;
  }
  for (;;) {
    const char* separator = findChar(p, end, ';');
    const char* assign = findChar(p, separator, '=');
    const char* nameBegin = p;
    const char* nameEnd = assign;
    trimBlanks(nameBegin, nameEnd);
    if (nameBegin == nameEnd) return true;  // an empty name ends the list
    if (SAL::equalNoCase(nameBegin, size_t(nameEnd - nameBegin), "tag", 3)) {
      if (assign < separator) {
        const char* valueBegin = assign + 1;
        const char* valueEnd = separator;
        while (valueBegin < valueEnd && (isSpaceOrTab(*valueBegin))) ++valueBegin;
        if (valueEnd > valueBegin && isSpaceOrTab(valueEnd[-1]))
          while (valueEnd > valueBegin && isSpaceOrTab(valueEnd[-1])) --valueEnd;
        tag.assign(valueBegin, int(valueEnd - valueBegin));
      }
      return true;
    }
    if (separator >= end) return true;
    p = separator + 1;
  }
}

}  // namespace

aString tagOfAddress(const aString& headerValue) {
  const char* const end = headerValue.end();
  PlainAddress plain;
  aString tag;
  if (scanPlainAddress(headerValue.begin(), end, plain) && !mayHoldTag(plain.uri, plain.close) &&
      readHeaderTag(plain.close + 1, end, tag))
    return tag;
  SipUri(headerValue).getTag(tag);
  return tag;
}

aString addressWithTag(const aString& headerValue, const aString& tag) {
  // The fast form: [alphanumeric name " "] "<sip:" user "@" host [":" port] ">"
  // [";tag=" token], each part written back by the rebuild as it stands.
  const char* const begin = headerValue.begin();
  const char* const end = headerValue.end();
  PlainAddress plain;
  bool plainForm = !tag.isEmpty() && allTokenChars(tag) && scanPlainAddress(begin, end, plain) &&
                   plain.addressEnd == plain.close && plain.nameBegin == begin;
  if (plainForm && plain.nameEnd > plain.nameBegin) {
    // "Name <": one blank, and a name the rebuild writes without quotes.
    const char* nameEnd = plain.nameEnd - 1;
    plainForm = *nameEnd == ' ' && nameEnd > begin && plain.uri - 1 == plain.nameEnd &&
                SAL::ConfigurationStore::getInt("Stack.AlwaysQuoteDisplayName", 0) == 0;
    for (const char* p = begin; plainForm && p < nameEnd; ++p) plainForm = isAlnum(static_cast<unsigned char>(*p));
  } else if (plainForm) {
    plainForm = plain.uri - 1 == begin;
  }
  if (plainForm) {
    // Scheme, user and host as the rebuild writes them: lower-case scheme and
    // bytes it never escapes; a port without leading zeros.
    const char* p = plain.uri;
    plainForm = p[0] == 's' && p[1] == 'i' && p[2] == 'p';
    for (p = findChar(p, plain.close, ':') + 1; plainForm && p < plain.addressEnd; ++p) {
      const unsigned char c = static_cast<unsigned char>(*p);
      if (c == ':') plainForm = p + 1 < plain.addressEnd && p[1] != '0';
      else plainForm = isAlnum(c) || (c != 0 && std::strchr("-_.!~*'()&=+$,@", c) != nullptr);
    }
  }
  if (plainForm) {
    const char* p = plain.close + 1;
    if (p < end) {
      static const char kTag[] = ";tag=";
      plainForm = end - p >= 5 && std::memcmp(p, kTag, 5) == 0;
      for (p += 5; plainForm && p < end; ++p)
        plainForm = isTokenChar(static_cast<unsigned char>(*p)) && *p != '%';
    }
  }
  if (plainForm) {
    const int head = int(plain.close + 1 - begin);
    aString out;
    char* buffer = out.getBufferSetLength(head + 5 + tag.getLength());
    if (buffer) {
      std::memcpy(buffer, begin, size_t(head));
      std::memcpy(buffer + head, ";tag=", 5);
      std::memcpy(buffer + head + 5, tag.c_str(), size_t(tag.getLength()));
      return out;
    }
  }
  SipUri uri(headerValue);
  uri.setHdrParameter("tag", tag);
  return uri.getNameAddrText();
}

void addressOnlyOf(const aString& headerValue, SipUri& out) {
  // Headers ("?...") stay in the address, inside or after the brackets.
  const char* const end = headerValue.end();
  PlainAddress plain;
  if (scanPlainAddress(headerValue.begin(), end, plain) &&
      (*plain.addressEnd == '>' || *plain.addressEnd == ';') && findChar(plain.addressEnd, end, '?') == end) {
    out.parse(plain.uri, int(plain.addressEnd - plain.uri));
    return;
  }
  SipUri(headerValue).toAddressOnly(out);
}

bool AddressKeyText::read(const aString& headerValue) {
  // The values addressOnlyOf parses from [uri, addressEnd): "sip:" or
  // "sips:", a user without password, a host that is no IPv6 reference and
  // a port of digits; the parse keeps the scheme, user and host bytes as
  // written, drops the blanks that end the host and reads the port as a number.
  const char* const end = headerValue.end();
  PlainAddress plain;
  if (!scanPlainAddress(headerValue.begin(), end, plain) ||
      !(*plain.addressEnd == '>' || *plain.addressEnd == ';') || findChar(plain.addressEnd, end, '?') != end)
    return false;
  const char* const uriEnd = plain.addressEnd;
  for (const char* p = plain.uri; p < uriEnd; ++p)
    if (*p == '\0') return false;
  const char* colon = findChar(plain.uri, uriEnd, ':');
  m_scheme = plain.uri;
  m_schemeLength = int(colon - plain.uri);
  const char* p = colon + 1;
  m_user = p;
  m_userLength = 0;
  if (plain.hasUser) {
    const char* at = findChar(p, uriEnd, '@');
    m_userLength = int(at - p);
    p = at + 1;
  }
  const char* hostEnd = findAny(p, uriEnd, ":");
  m_host = p;
  const char* trimmed = hostEnd;
  while (trimmed > p && isSpaceOrTab(trimmed[-1])) --trimmed;
  m_hostLength = int(trimmed - p);
  uint32_t port = 0;
  for (p = hostEnd + (hostEnd < uriEnd ? 1 : 0); p < uriEnd; ++p) port = port * 10 + uint32_t(*p - '0');
  m_port = uint16_t(port);
  return true;
}

// As putAddress writes the parsed URI (no password, a scheme other than the
// service URN's).
template <class S>
void AddressKeyText::write(S& sink) const {
  sink.put(m_scheme, size_t(m_schemeLength));
  sink.put(':');
  sink.put(m_user, size_t(m_userLength));
  if (m_userLength > 0 && m_hostLength > 0) sink.put('@');
  sink.put(m_host, size_t(m_hostLength));
  if (m_port) {
    sink.put(':');
    putPort(sink, m_port);
  }
}

uint32_t AddressKeyText::hash() const {
  HashSink sink;
  write(sink);
  return sink.h;
}

bool AddressKeyText::equals(const Uri& key) const {
  return equalWrittenNoCase(
      [&](auto& s) {
        putAddress(s, key.getScheme(), key.getUser(), key.getPassword(), key.getHost(), key.getPort(), true);
      },
      [&](auto& s) { write(s); });
}

// ---- request URIs -----------------------------------------------------------------------

namespace {

// True for a text of the usual request-URI shape, "sip:" / "sips:" [user
// [":" password] "@"] host [":" port] [path, parameters, headers], of
// printable bytes without blanks, quotes, angle or square brackets, for
// which the full parse succeeds with a scheme and a host.
bool isPlainValidSipUri(const char* p, const char* end) {
  const char* at = end;  // the first "@"
  for (const char* q = p; q < end; ++q) {
    const unsigned char c = static_cast<unsigned char>(*q);
    if (c <= 0x20 || c > 0x7E || c == '"' || c == '<' || c == '>' || c == '[' || c == ']') return false;
    if (c == '@' && at == end) at = q;
  }
  p = afterSipScheme(p, end);
  if (!p) return false;
  while (p < end && *p == '/') ++p;
  if (at < end) {
    const char* q = findAny(p, at + 1, ":@");
    if (q == p) return false;  // empty user
    if (*q == ':' && q + 1 == at) return false;  // empty password
    p = at + 1;
  }
  const char* hostEnd = findAny(p, end, "/;:?");
  if (hostEnd == p) return false;  // empty host
  p = hostEnd;
  if (p < end && *p == ':') {
    const char* digits = ++p;
    uint32_t port = 0;
    while (p < end && *p >= '0' && *p <= '9' && p - digits < 6) port = port * 10 + uint32_t(*p++ - '0');
    if (p == digits || p - digits > 5 || port > 65535) return false;
  }
  return true;
}

}  // namespace

bool isValidSipUriText(const aString& text) {
  if (isPlainValidSipUri(text.begin(), text.end())) return true;
  return SipUri(text).isValid();
}

}  // namespace SIP
