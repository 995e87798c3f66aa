#include "SAL/Utils/XmlNormalizer.h"

#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "SAL/Containers/Unicode.h"
#include "SAL/Log/Assert.h"
#include "SAL/Log/LogChannel.h"

SAL_LOG_CHANNEL(getLog, "sal.xml")

namespace SAL {

// ---- text fit for a document ----------------------------------------------------------

int xmlUtf8SequenceLength(const unsigned char* p, size_t avail) {
  if (p[0] < 0x80) return 1;
  uint32_t cp = 0;
  const int n = unicode::decodeUtf8(p, avail, cp);
  if (n == 0 || cp == 0xFFFE || cp == 0xFFFF) return 0;
  return n;
}

aString xmlSafeText(const aString& text) {
  aString out(text);
  const int n = text.getLength();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.c_str());
  for (int i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c == '&' && i + 2 < n && p[i + 1] == '#' && p[i + 2] == 'x') out.setAt(i + 2, 'X');
    if (c < 0x20) {
      if (c != '\t' && c != '\n' && c != '\r') out.setAt(i, ' ');
      ++i;
      continue;
    }
    const int length = xmlUtf8SequenceLength(p + i, size_t(n - i));
    if (length == 0) {
      out.setAt(i, '?');
      ++i;
    } else {
      i += length;
    }
  }
  return out;
}

namespace {

// The XML namespace, bound to the prefix "xml" without any declaration.
constexpr const char* kXmlNamespace = "http://www.w3.org/XML/1998/namespace";

std::string toStd(const aString& s) { return std::string(s.c_str(), size_t(s.getLength())); }
aString fromStd(const std::string& s) { return aString(s.data(), int(s.size())); }

// ---- nesting pre-scan ---------------------------------------------------------------
//
// TinyXML parses elements recursively, so a peer could exhaust the stack with
// deep nesting before we see the tree. This scan follows the text the way
// TinyXML's parser reads it in the mode parseXmlDocument asks for (UTF-8, or
// legacy: byte by byte) and counts the open elements. Where it cannot tell
// what TinyXML does next, it stops decrementing and counts every further
// start tag, which can only over-estimate.

inline bool asciiAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool asciiDigit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool asciiHex(unsigned char c) { return asciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// TinyXML: isspace in the "C" locale, plus CR and LF.
inline bool tiWhite(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// TinyXML's IsAlpha / IsAlphaNum: bytes from 127 up count as letters.
inline bool tiAlpha(unsigned char c) { return c >= 127 || asciiAlpha(c); }
inline bool tiAlphaNum(unsigned char c) { return c >= 127 || asciiAlpha(c) || asciiDigit(c); }

bool startsWith(const char* p, const char* tag) { return std::strncmp(p, tag, std::strlen(tag)) == 0; }
bool startsWithNoCase(const char* p, const char* tag) {
  for (; *tag; ++p, ++tag) {
    unsigned char a = static_cast<unsigned char>(*p), b = static_cast<unsigned char>(*tag);
    if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a + 32);
    if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b + 32);
    if (a != b) return false;
  }
  return true;
}

class NestingScan {
 public:
  // `text` is NUL-terminated and followed by at least 4 more NUL bytes;
  // legacy: TinyXML's legacy mode (every byte a character, no byte-order
  // marks skipped) instead of UTF-8.
  NestingScan(const char* text, bool legacy) : m_p(text), m_legacy(legacy) {}

  void run() {
    skipWhite();
    while (m_p && *m_p) {
      if (m_depth == 0 && *m_p != '<') break;  // TinyXML stops at text outside the root
      if (*m_p != '<') {
        m_p = readText(m_p, "<");
        if (!m_p) return;
        --m_p;  // back onto the '<'
      } else if (m_depth > 0 && startsWith(m_p, "</")) {
        const char* gt = std::strchr(m_p, '>');
        if (!gt) return;
        --m_depth;
        m_p = gt + 1;
      } else if (!node()) {
        return;
      }
      skipWhite();
    }
  }

  int maxDepth() const { return m_max; }
  int maxAttributes() const { return m_maxAttributes; }

 private:
  void skipWhite() { m_p = skipWhite(m_p); }
  // TinyXML's SkipWhiteSpace: in UTF-8 mode byte-order marks (and the
  // U+FFFE, U+FFFF sequences) count as white space too.
  const char* skipWhite(const char* p) const {
    while (p && *p) {
      const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
      if (!m_legacy && u[0] == 0xEF &&
          ((u[1] == 0xBB && u[2] == 0xBF) || (u[1] == 0xBF && (u[2] == 0xBE || u[2] == 0xBF)))) {
        p += 3;
        continue;
      }
      if (!tiWhite(u[0])) break;
      ++p;
    }
    return p;
  }

  static const char* readName(const char* p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (!(tiAlpha(c) || c == '_')) return nullptr;
    while (*p) {
      const unsigned char d = static_cast<unsigned char>(*p);
      if (!(tiAlphaNum(d) || d == '_' || d == '-' || d == '.' || d == ':')) break;
      ++p;
    }
    return p;
  }

  // TinyXML's entity reading: a numeric reference runs to the next ';' and is
  // accepted when the characters after the last 'x' (or '#') are digits.
  static const char* entity(const char* p) {
    if (p[1] == '#' && p[2]) {
      if (p[2] == 'x') {
        if (!p[3]) return nullptr;
        const char* q = std::strchr(p + 3, ';');
        if (!q) return nullptr;
        for (const char* r = q - 1; *r != 'x'; --r)
          if (!asciiHex(static_cast<unsigned char>(*r))) return nullptr;
        return q + 1;
      }
      const char* q = std::strchr(p + 2, ';');
      if (!q) return nullptr;
      for (const char* r = q - 1; *r != '#'; --r)
        if (!asciiDigit(static_cast<unsigned char>(*r))) return nullptr;
      return q + 1;
    }
    return p + 1;
  }

  // TinyXML's GetChar: in UTF-8 mode a lead byte takes its whole sequence,
  // whatever follows it; in legacy mode every byte is one character.
  const char* getChar(const char* p) const {
    const int length = m_legacy ? 1 : TiXmlBase::utf8ByteTable[static_cast<unsigned char>(*p)];
    if (length == 1) return *p == '&' ? entity(p) : p + 1;
    if (length <= 0) return nullptr;
    return p + length;
  }

  // Reads up to and past `end`; null when it is missing or the text is bad.
  const char* readText(const char* p, const char* end) const {
    const size_t n = std::strlen(end);
    while (p && *p && std::strncmp(p, end, n) != 0) p = getChar(p);
    if (!p || !*p) return nullptr;
    return p + n;
  }

  // One attribute (TinyXML's TiXmlAttribute::Parse); null on error.
  const char* attribute(const char* p) const {
    p = readName(p);
    if (!p || !*p) return nullptr;
    p = skipWhite(p);
    if (*p != '=') return nullptr;
    p = skipWhite(p + 1);
    if (!*p) return nullptr;
    if (*p == '\'' || *p == '"') {
      const char end[2] = {*p, 0};
      return readText(p + 1, end);
    }
    while (*p && !tiWhite(static_cast<unsigned char>(*p)) && *p != '/' && *p != '>') {
      if (*p == '\'' || *p == '"') return nullptr;
      ++p;
    }
    return p;
  }

  void open() {
    if (++m_depth > m_max) m_max = m_depth;
  }

  // Counts every later start tag as one more level, never closing any.
  void giveUp(const char* from) {
    if (!from) return;
    int extra = 0;
    for (const char* p = from; *p; ++p) {
      if (p[0] == '<' && p[1] && (tiAlpha(static_cast<unsigned char>(p[1])) || p[1] == '_')) ++extra;
    }
    if (m_depth + extra > m_max) m_max = m_depth + extra;
    m_p = nullptr;
  }

  // A node that starts at '<' (TinyXML's Identify and the node's Parse). False
  // when the parse ends here.
  bool node() {
    const char* p = m_p;
    if (startsWithNoCase(p, "<?xml")) {
      p += 5;
      while (*p) {
        if (*p == '>') {
          m_p = p + 1;
          return true;
        }
        p = skipWhite(p);
        if (startsWithNoCase(p, "version") || startsWithNoCase(p, "encoding") || startsWithNoCase(p, "standalone")) {
          const char* q = attribute(p);
          if (!q) {
            giveUp(p);
            return false;
          }
          p = q;
        } else {
          while (*p && *p != '>' && !tiWhite(static_cast<unsigned char>(*p))) ++p;
        }
      }
      return false;
    }
    if (startsWith(p, "<!--")) {
      const char* q = std::strstr(p + 4, "-->");
      if (!q) return false;
      m_p = q + 3;
      return true;
    }
    if (startsWith(p, "<![CDATA[")) {
      const char* q = std::strstr(p + 9, "]]>");
      if (!q) return false;
      m_p = q + 3;
      return true;
    }
    const unsigned char first = static_cast<unsigned char>(p[1]);
    if (!startsWith(p, "<!") && (tiAlpha(first) || first == '_')) return element(p);
    const char* gt = std::strchr(p + 1, '>');  // unknown markup up to the first '>'
    if (!gt) return false;
    m_p = gt + 1;
    return true;
  }

  bool element(const char* p) {
    open();
    p = readName(p + 1);
    if (!p) {
      giveUp(m_p + 1);
      return false;
    }
    int attributes = 0;
    for (;;) {
      p = skipWhite(p);
      if (!*p) return false;
      if (*p == '/') {
        if (p[1] != '>') return false;
        --m_depth;  // empty element
        m_p = p + 2;
        return true;
      }
      if (*p == '>') {
        m_p = p + 1;  // its content follows
        return true;
      }
      if (++attributes > m_maxAttributes) m_maxAttributes = attributes;
      const char* q = attribute(p);
      if (!q || !*q) {
        giveUp(p);
        return false;
      }
      p = q;
    }
  }

  const char* m_p;
  const bool m_legacy;
  int m_depth = 0;
  int m_max = 0;
  int m_maxAttributes = 0;
};

// ---- escaping -----------------------------------------------------------------------

// TinyXML's text escaping (the five markup characters as entities, tab, LF
// and CR as character references), except that text it would turn into
// malformed XML is made safe: a '&' is always escaped (TinyXML lets "&#x..."
// through unchecked), control characters that XML 1.0 cannot carry and bytes
// that are not UTF-8 become '?'.
void appendEscaped(aString& out, const std::string& text) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    // Runs of plain bytes go out in one append.
    size_t j = i;
    while (j < n && p[j] >= 0x20 && p[j] < 0x80 && p[j] != '&' && p[j] != '<' && p[j] != '>' && p[j] != '"' &&
           p[j] != '\'')
      ++j;
    if (j > i) out.append(reinterpret_cast<const char*>(p + i), int(j - i));
    if (j >= n) break;
    i = j;
    const unsigned char c = p[i];
    switch (c) {
      case '&': out.append("&amp;", 5); ++i; continue;
      case '<': out.append("&lt;", 4); ++i; continue;
      case '>': out.append("&gt;", 4); ++i; continue;
      case '"': out.append("&quot;", 6); ++i; continue;
      case '\'': out.append("&apos;", 6); ++i; continue;
      case '\t': out.append("&#x09;", 6); ++i; continue;
      case '\n': out.append("&#x0A;", 6); ++i; continue;
      case '\r': out.append("&#x0D;", 6); ++i; continue;
      default: break;
    }
    if (c < 0x20) {
      out.append('?');
      ++i;
      continue;
    }
    const int len = xmlUtf8SequenceLength(p + i, n - i);
    if (len == 0) {
      out.append('?');
      ++i;
    } else {
      out.append(reinterpret_cast<const char*>(p + i), len);
      i += size_t(len);
    }
  }
}

void appendName(aString& out, const std::string& name);
bool isPlainName(const std::string& name);

// name="value" (name='value' when the value holds a double quote), as
// TinyXML prints an attribute.
void appendAttribute(aString& out, const TiXmlAttribute& attribute) {
  appendName(out, attribute.NameTStr());
  const bool single = attribute.ValueStr().find('"') != std::string::npos;
  out.append(single ? "='" : "=\"", 2);
  appendEscaped(out, attribute.ValueStr());
  out.append(single ? '\'' : '"');
}

// The attributes of an element, each after a blank. Two names from outside
// can print alike (see appendName) and an element cannot hold an attribute
// twice: of the attributes whose names print alike, the first is written.
void appendAttributes(aString& out, const TiXmlAttribute* first) {
  bool plain = true;
  for (const TiXmlAttribute* a = first; a && plain; a = a->Next()) plain = isPlainName(a->NameTStr());
  std::unordered_set<std::string> printed;
  for (const TiXmlAttribute* a = first; a; a = a->Next()) {
    if (!plain) {
      aString name;
      appendName(name, a->NameTStr());
      if (!printed.emplace(name.c_str(), size_t(name.getLength())).second) continue;
    }
    out.append(' ');
    appendAttribute(out, *a);
  }
}

// A name that goes out as it stands: ASCII letters, digits, '_', '-', '.'
// and ':', not starting with a digit, '-', '.' or ':'.
bool isPlainName(const std::string& name) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(name.data());
  const size_t n = name.size();
  bool plain = n > 0 && (asciiAlpha(p[0]) || p[0] == '_');
  for (size_t k = 0; plain && k < n; ++k)
    plain = asciiAlpha(p[k]) || asciiDigit(p[k]) || p[k] == '_' || p[k] == '-' || p[k] == '.' || p[k] == ':';
  return plain;
}

// An element or attribute name. Names we build are plain; a name that came
// from outside with bytes no XML name can hold gets '_' in their place (and
// a leading '_' when it does not start like a name), so the output stays
// well-formed.
void appendName(aString& out, const std::string& name) {
  if (name.empty()) SAL_ASSERT_MSG(false, "szSource");
  const unsigned char* p = reinterpret_cast<const unsigned char*>(name.data());
  const size_t n = name.size();
  // The usual case: a plain ASCII name goes out in one append.
  if (isPlainName(name)) {
    out.append(name.data(), int(n));
    return;
  }
  if (n > 0 && !(asciiAlpha(p[0]) || p[0] == '_' || p[0] >= 0x80)) out.append('_');
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      out.append((asciiAlpha(c) || asciiDigit(c) || c == '_' || c == '-' || c == '.' || c == ':') ? char(c) : '_');
      ++i;
      continue;
    }
    const int len = xmlUtf8SequenceLength(p + i, n - i);
    if (len == 0) {
      out.append('_');
      ++i;
    } else {
      out.append(reinterpret_cast<const char*>(p + i), len);
      i += size_t(len);
    }
  }
}

// CDATA text; a "]]>" inside is split over two sections so the text ends
// only where we end it.
void appendCData(aString& out, const std::string& text) {
  out.append("<![CDATA[", 9);
  size_t from = 0;
  for (;;) {
    const size_t at = text.find("]]>", from);
    if (at == std::string::npos) break;
    out.append(text.data() + from, int(at + 2 - from));
    out.append("]]><![CDATA[", 12);
    from = at + 2;
  }
  out.append(text.data() + from, int(text.size() - from));
  out.append("]]>", 3);
}

// As TinyXML prints a declaration ("<?xml ", each value present as
// name="value" and a blank, "?>"), with the values escaped: a declaration
// read from outside may hold anything.
void appendDeclaration(aString& out, const TiXmlDeclaration& declaration) {
  out.append("<?xml ", 6);
  const struct {
    const char* name;
    const char* value;
  } items[] = {{"version", declaration.Version()},
               {"encoding", declaration.Encoding()},
               {"standalone", declaration.Standalone()}};
  for (const auto& item : items) {
    if (!item.value || !*item.value) continue;
    out.append(item.name);
    out.append("=\"", 2);
    appendEscaped(out, item.value);
    out.append("\" ", 2);
  }
  out.append("?>", 2);
}

}  // namespace

// ---- reading -------------------------------------------------------------------------

namespace {

// The scan over a NUL-padded text.
int nestingDepthOf(const char* padded, bool legacy, int* maxAttributes) {
  NestingScan scan(padded, legacy);
  scan.run();
  if (maxAttributes) *maxAttributes = scan.maxAttributes();
  return scan.maxDepth();
}

// The encoding a text asks for, decided as TinyXML's own detection does
// (TIXML_ENCODING_UNKNOWN): a byte-order mark means UTF-8; otherwise the
// encoding of an XML declaration (met after white space and comments) that
// is empty or starts with "UTF-8" or "UTF8", in any case, means UTF-8 and
// any other one legacy (byte by byte). A text without declaration is UTF-8,
// as XML defines it: TinyXML would read it byte by byte and cut a character
// reference above 127 to its lowest byte. `p` is NUL-padded.
TiXmlEncoding declaredEncoding(const char* p) {
  const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
  if (u[0] == 0xEF && u[1] == 0xBB && u[2] == 0xBF) return TIXML_ENCODING_UTF8;
  auto skipWhite = [](const char* q) {
    while (*q && tiWhite(static_cast<unsigned char>(*q))) ++q;
    return q;
  };
  for (;;) {
    p = skipWhite(p);
    if (startsWith(p, "<!--")) {
      p = std::strstr(p + 4, "-->");
      if (!p) return TIXML_ENCODING_UTF8;
      p += 3;
      continue;
    }
    if (!startsWithNoCase(p, "<?xml")) return TIXML_ENCODING_UTF8;
    break;
  }
  // The declaration's pseudo-attributes, up to its '>'.
  p += 5;
  while (*p && *p != '>') {
    p = skipWhite(p);
    if (!startsWithNoCase(p, "encoding")) {
      while (*p && *p != '>' && !tiWhite(static_cast<unsigned char>(*p))) ++p;
      continue;
    }
    while (*p && *p != '=' && *p != '>' && !tiWhite(static_cast<unsigned char>(*p))) ++p;
    p = skipWhite(p);
    if (*p != '=') return TIXML_ENCODING_UTF8;
    p = skipWhite(p + 1);
    const char* value = p;
    if (*p == '"' || *p == '\'') ++value;
    if (*value == *p && value != p) return TIXML_ENCODING_UTF8;  // empty
    return (startsWithNoCase(value, "utf-8") || startsWithNoCase(value, "utf8")) ? TIXML_ENCODING_UTF8
                                                                                : TIXML_ENCODING_LEGACY;
  }
  return TIXML_ENCODING_UTF8;
}

// The mode TinyXML is asked to parse in for the caller's encoding.
TiXmlEncoding parseMode(const char* padded, TiXmlEncoding encoding) {
  if (encoding == TIXML_ENCODING_LEGACY) return encoding;
  return encoding == TIXML_ENCODING_UNKNOWN ? declaredEncoding(padded) : TIXML_ENCODING_UTF8;
}

}  // namespace

int xmlNestingDepth(const char* text, size_t length, int* maxAttributes, TiXmlEncoding encoding) {
  std::string buffer(text ? text : "", text ? length : 0);
  buffer.append(8, '\0');
  return nestingDepthOf(buffer.c_str(), parseMode(buffer.c_str(), encoding) == TIXML_ENCODING_LEGACY, maxAttributes);
}

int xmlNestingDepth(const char* text, size_t length) { return xmlNestingDepth(text, length, nullptr); }

int xmlTreeDepth(const TiXmlNode& node) {
  int deepest = 0;
  std::vector<std::pair<const TiXmlNode*, int>> stack;
  for (const TiXmlNode* child = node.FirstChild(); child; child = child->NextSibling()) stack.emplace_back(child, 0);
  while (!stack.empty()) {
    auto [current, depth] = stack.back();
    stack.pop_back();
    if (current->ToElement() && ++depth > deepest) deepest = depth;
    for (const TiXmlNode* child = current->FirstChild(); child; child = child->NextSibling())
      stack.emplace_back(child, depth);
  }
  return deepest;
}

bool parseXmlDocument(TiXmlDocument& doc, const char* text, size_t length, aString* error, size_t maxBytes,
                      int maxDepth, TiXmlEncoding encoding) {
  doc.Clear();
  auto fail = [&](const char* reason) {
    if (error) *error = reason;
    doc.Clear();
    doc.ClearError();  // refused before TinyXML saw it
    return false;
  };
  if (!text) return fail("no text");
  if (length > maxBytes) {
    SAL_LOG_WARN(getLog, "Document of %zu bytes refused (limit %zu)", length, maxBytes);
    return fail("too large");
  }
  if (std::memchr(text, 0, length)) return fail("nul byte");
  // TinyXML's UTF-8 reading can step up to three bytes past the end of the
  // text; the padding keeps those reads inside our buffer, on NUL bytes.
  // The text may hold secrets (a stored configuration): the copy is wiped.
  std::string buffer(text, length);
  buffer.append(8, '\0');
  struct Wipe {
    std::string& text;
    ~Wipe() { explicit_bzero(text.data(), text.size()); }
  } wipe{buffer};
  encoding = parseMode(buffer.c_str(), encoding);
  int attributes = 0;
  const int depth = nestingDepthOf(buffer.c_str(), encoding == TIXML_ENCODING_LEGACY, &attributes);
  if (depth > maxDepth) {
    SAL_LOG_WARN(getLog, "Document nested %d deep refused (limit %d)", depth, maxDepth);
    return fail("too deep");
  }
  if (attributes > kXmlMaxAttributes) {
    SAL_LOG_WARN(getLog, "Document with %d attributes on one element refused", attributes);
    return fail("too many attributes");
  }
  doc.Parse(buffer.c_str(), nullptr, encoding);
  if (doc.Error()) {
    if (error) *error = doc.ErrorDesc();
    doc.Clear();
    return false;
  }
  if (error) error->clear();
  return true;
}

bool parseXmlDocument(TiXmlDocument& doc, const aString& text, aString* error, size_t maxBytes, int maxDepth,
                      TiXmlEncoding encoding) {
  return parseXmlDocument(doc, text.c_str(), size_t(text.getLength()), error, maxBytes, maxDepth, encoding);
}

aString xmlElementText(const TiXmlElement* element) {
  if (!element) return aString();
  const TiXmlNode* child = element->FirstChild();
  if (!child || !child->ToText()) return aString();
  return xmlValue(*child);
}

TiXmlElement* xmlAddTextElement(TiXmlNode& parent, const char* name, const aString& text) {
  TiXmlElement* element = new TiXmlElement(name ? name : "");
  element->LinkEndChild(new TiXmlText(toStd(text)));
  parent.LinkEndChild(element);
  return element;
}

// ---- namespace normaliser -------------------------------------------------------------

XmlNamespaceNormalizer::XmlNamespaceNormalizer() = default;
XmlNamespaceNormalizer::~XmlNamespaceNormalizer() = default;

void XmlNamespaceNormalizer::setPrefix(const char* uri, const char* prefix) {
  if (!prefix) {
    SAL_ASSERT_MSG(false, "str");
    prefix = "";
  }
  if (!uri) {
    SAL_ASSERT_MSG(false, "str");
    uri = "";
  }
  m_preferred.setAt(aString(uri), aString(prefix));
}

void XmlNamespaceNormalizer::setStrictAttributes() { m_strictAttributes = 1; }

bool XmlNamespaceNormalizer::getAssignedPrefix(const char* uri, aString& prefix) const {
  return m_assigned.lookup(aString(uri), prefix);
}

namespace {
// "prefix:local" expanded with the declarations in scope; false when the
// prefix (the empty one for an unprefixed name) has none, or an empty one.
bool expandName(const std::string& name, const Map<aString, aString>& scope, bool unprefixed, std::string& out) {
  const size_t colon = name.rfind(':');
  aString prefix;
  std::string local = name;
  if (colon != std::string::npos) {
    prefix = aString(name.data(), int(colon));
    local = name.substr(colon + 1);
  } else if (!unprefixed) {
    return false;
  }
  aString uri;
  if (!scope.lookup(prefix, uri)) {
    if (prefix == "xml") uri = kXmlNamespace;
    else return false;
  }
  // xmlns="" undeclares the default namespace: the name is in none.
  if (uri.isEmpty()) return false;
  out.assign(uri.c_str(), size_t(uri.getLength()));
  out += ':';
  out += local;
  return true;
}
}  // namespace

namespace {
// Two names can become one after rewriting (two prefixes bound to one
// namespace); XML allows an attribute name once per element, so the later
// ones go.
void removeDuplicateAttributes(TiXmlElement* element) {
  std::vector<std::string> duplicates;
  for (const TiXmlAttribute* a = element->FirstAttribute(); a; a = a->Next()) {
    for (const TiXmlAttribute* b = a->Next(); b; b = b->Next())
      if (b->NameTStr() == a->NameTStr()) duplicates.push_back(a->NameTStr());
  }
  for (const std::string& name : duplicates) {
    // The first of each name stays; the others are marked.
    TiXmlAttribute* first = nullptr;
    for (TiXmlAttribute* a = element->FirstAttribute(); a; a = a->Next()) {
      if (a->NameTStr() != name) continue;
      if (!first) {
        first = a;
        continue;
      }
      a->SetName(std::string());  // marked, removed below
    }
  }
  if (!duplicates.empty()) {
    while (element->Attribute(std::string())) element->RemoveAttribute(std::string());
  }
}
}  // namespace

bool XmlNamespaceNormalizer::normalize(TiXmlDocument& document) {
  TiXmlElement* root = document.FirstChildElement();
  if (!root) return true;
  PrefixMap scope;
  return normalizeElement(root, scope, 0);
}

bool XmlNamespaceNormalizer::normalizeElement(TiXmlElement* element, const PrefixMap& outer, int depth) {
  if (depth > 100000) return false;
  // 1. Declarations: copy the scope on the first one, record and remove them.
  PrefixMap* own = nullptr;
  std::vector<std::string> declarations;
  for (TiXmlAttribute* a = element->FirstAttribute(); a; a = a->Next()) {
    const std::string& name = a->NameTStr();
    if (name.compare(0, 5, "xmlns") != 0) continue;
    aString prefix;
    if (name.size() == 5) prefix = "";
    else if (name[5] == ':') prefix = aString(name.data() + 6, int(name.size() - 6));
    else continue;  // "xmlnsfoo" is an ordinary attribute
    if (!own) own = new PrefixMap(outer);
    own->setAt(prefix, fromStd(a->ValueStr()));
    declarations.push_back(name);
  }
  for (const std::string& name : declarations) element->RemoveAttribute(name);
  const PrefixMap& scope = own ? *own : outer;

  // 2. The element's own name.
  std::string expanded;
  if (expandName(element->ValueStr(), scope, true, expanded)) element->SetValue(expanded);

  // 3. Attribute names (unprefixed ones only while attributes are not strict).
  for (TiXmlAttribute* a = element->FirstAttribute(); a; a = a->Next()) {
    if (expandName(a->NameTStr(), scope, m_strictAttributes == 0, expanded)) a->SetName(expanded);
  }
  removeDuplicateAttributes(element);

  // 4. Children in order.
  bool ok = true;
  for (TiXmlElement* child = element->FirstChildElement(); child && ok; child = child->NextSiblingElement())
    ok = normalizeElement(child, scope, depth + 1);
  delete own;
  return ok;
}

aString XmlNamespaceNormalizer::prefixFor(const aString& uri) {
  aString prefix;
  if (m_assigned.lookup(uri, prefix)) return prefix;
  if (uri == kXmlNamespace) return aString("xml");
  auto inUse = [this](const aString& candidate) {
    if (candidate == "xml" || candidate.startsWithNoCase("xmlns")) return true;
    for (auto it = m_assigned.begin(); it != m_assigned.end(); ++it)
      if (it->value == candidate) return true;
    return false;
  };
  bool chosen = false;
  if (m_preferred.lookup(uri, prefix) && !inUse(prefix)) chosen = true;
  if (!chosen && m_assigned.isEmpty() && !inUse(aString())) {
    prefix.clear();
    chosen = true;
  }
  // One letter counted from "a" by the number assigned so far; a letter taken
  // by a preferred prefix moves on to the next free one, and past "z" the
  // prefixes are "ns27", "ns28", ...
  for (uint32_t n = m_assigned.getCount(); !chosen; ++n) {
    if (n >= 1 && n <= 26) prefix = aString(char('a' + n - 1));
    else prefix = aString::formatted("ns%u", n);
    chosen = !inUse(prefix);
  }
  m_assigned.setAt(uri, prefix);
  return prefix;
}

bool XmlNamespaceNormalizer::declareElement(TiXmlElement* element, int depth) {
  if (depth > 100000) return false;
  auto rewrite = [this](const std::string& name, std::string& out) {
    const size_t colon = name.rfind(':');
    // Only "<URI>:<local>" with both parts present is rewritten.
    if (colon == std::string::npos || colon == 0 || colon + 1 == name.size()) return false;
    const aString prefix = prefixFor(aString(name.data(), int(colon)));
    if (prefix.isEmpty()) {
      out = name.substr(colon + 1);
    } else {
      out.assign(prefix.c_str(), size_t(prefix.getLength()));
      out += ':';
      out.append(name, colon + 1, std::string::npos);
    }
    return true;
  };
  std::string out;
  if (rewrite(element->ValueStr(), out)) element->SetValue(out);
  for (TiXmlAttribute* a = element->FirstAttribute(); a; a = a->Next()) {
    if (a->NameTStr().compare(0, 5, "xmlns") == 0) return false;  // not a normalised document
    if (rewrite(a->NameTStr(), out)) a->SetName(out);
  }
  removeDuplicateAttributes(element);
  for (TiXmlElement* child = element->FirstChildElement(); child; child = child->NextSiblingElement())
    if (!declareElement(child, depth + 1)) return false;
  return true;
}

bool XmlNamespaceNormalizer::declareNamespaces(TiXmlDocument& document) {
  TiXmlElement* root = document.FirstChildElement();
  if (!root) return false;
  if (!declareElement(root, 0)) return false;
  for (auto it = m_assigned.begin(); it != m_assigned.end(); ++it) {
    if (it->value == "xml") continue;  // bound by XML itself
    const std::string name = it->value.isEmpty() ? std::string("xmlns") : "xmlns:" + toStd(it->value);
    root->SetAttribute(name, toStd(it->key));
  }
  return true;
}

bool XmlNamespaceNormalizer::print(aString& out, TiXmlDocument& document) {
  if (!declareNamespaces(document)) return false;
  return XmlPrinter::print(out, document);
}

// ---- compact printer --------------------------------------------------------------------

bool XmlCompactPrinter::VisitEnter(const TiXmlElement& element, const TiXmlAttribute* firstAttribute) {
  m_out.append('<');
  appendName(m_out, element.ValueStr());
  appendAttributes(m_out, firstAttribute);
  if (element.FirstChild()) m_out.append('>');
  else m_out.append(" />", 3);
  return true;
}

bool XmlCompactPrinter::VisitExit(const TiXmlElement& element) {
  if (element.FirstChild()) {
    m_out.append("</", 2);
    appendName(m_out, element.ValueStr());
    m_out.append('>');
  }
  return true;
}

bool XmlCompactPrinter::Visit(const TiXmlDeclaration& declaration) {
  appendDeclaration(m_out, declaration);
  return true;
}

bool XmlCompactPrinter::Visit(const TiXmlText& text) {
  if (text.CDATA()) appendCData(m_out, text.ValueStr());
  else appendEscaped(m_out, text.ValueStr());
  return true;
}

bool XmlCompactPrinter::Visit(const TiXmlComment& comment) {
  m_out.append("<!--", 4);
  m_out.append(comment.ValueStr().data(), int(comment.ValueStr().size()));
  m_out.append("-->", 3);
  return true;
}

bool XmlCompactPrinter::Visit(const TiXmlUnknown& unknown) {
  m_out.append('<');
  m_out.append(unknown.ValueStr().data(), int(unknown.ValueStr().size()));
  m_out.append('>');
  return true;
}

// ---- indented printer -------------------------------------------------------------------

void XmlIndentedPrinter::indent() {
  for (int32_t i = 0; i < m_depth; ++i) m_out.append(m_indent);
}

void XmlIndentedPrinter::lineBreak() { m_out.append(m_lineBreak); }

bool XmlIndentedPrinter::VisitEnter(const TiXmlElement& element, const TiXmlAttribute* firstAttribute) {
  indent();
  m_out.append('<');
  appendName(m_out, element.ValueStr());
  appendAttributes(m_out, firstAttribute);
  const TiXmlNode* child = element.FirstChild();
  if (!child) {
    m_out.append(" />", 3);
    lineBreak();
  } else {
    m_out.append('>');
    const TiXmlText* text = child->ToText();
    if (text && !text->CDATA() && child == element.LastChild()) m_simpleText = true;
    else lineBreak();
  }
  ++m_depth;
  return true;
}

bool XmlIndentedPrinter::VisitExit(const TiXmlElement& element) {
  --m_depth;
  if (!element.FirstChild()) return true;
  if (m_simpleText) {
    m_simpleText = false;
  } else {
    indent();
  }
  m_out.append("</", 2);
  appendName(m_out, element.ValueStr());
  m_out.append('>');
  lineBreak();
  return true;
}

bool XmlIndentedPrinter::Visit(const TiXmlDeclaration& declaration) {
  indent();
  appendDeclaration(m_out, declaration);
  lineBreak();
  return true;
}

bool XmlIndentedPrinter::Visit(const TiXmlText& text) {
  if (text.CDATA()) {
    indent();
    appendCData(m_out, text.ValueStr());
    lineBreak();
  } else if (m_simpleText) {
    appendEscaped(m_out, text.ValueStr());
  } else {
    indent();
    appendEscaped(m_out, text.ValueStr());
    lineBreak();
  }
  return true;
}

bool XmlIndentedPrinter::Visit(const TiXmlComment& comment) {
  indent();
  m_out.append("<!--", 4);
  m_out.append(comment.ValueStr().data(), int(comment.ValueStr().size()));
  m_out.append("-->", 3);
  lineBreak();
  return true;
}

bool XmlIndentedPrinter::Visit(const TiXmlUnknown& unknown) {
  indent();
  m_out.append('<');
  m_out.append(unknown.ValueStr().data(), int(unknown.ValueStr().size()));
  m_out.append('>');
  lineBreak();
  return true;
}

// ---- one-call forms ----------------------------------------------------------------------

bool XmlPrinter::print(aString& out, const TiXmlNode& node) {
  XmlCompactPrinter printer(out);
  return node.Accept(&printer);
}

bool XmlPrinter::printIndented(const TiXmlNode& node, aString& out) {
  XmlIndentedPrinter printer(out);
  return node.Accept(&printer);
}

}  // namespace SAL
