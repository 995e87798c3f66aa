// Typed views of header values: small scanners that only note where each
// part lies.
#include "SIP/Types/HeaderViews.h"

#include "SAL/Containers/Map.h"
#include "SIP/Types/Method.h"

namespace SIP {

namespace {

// CR and LF count as blanks, so the line breaks of a folded header line are stepped over like
// spaces.
inline bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

inline void skipBlanks(const char*& p, const char* end) {
  while (p < end && isBlank(*p)) ++p;
}

// Trims the trailing end only. Callers skip the leading blanks first, so a run of nothing but
// blanks comes out with length 0.
inline TextView view(const char* b, const char* e) {
  while (e > b && isBlank(e[-1])) --e;
  return TextView{b, int(e - b)};
}

// Decimal digits into 16 bits; false without a digit or on overflow.
bool readPort(const char*& p, const char* end, uint16_t& port) {
  uint32_t v = 0;
  const char* start = p;
  while (p < end && *p >= '0' && *p <= '9') {
    v = v * 10 + uint32_t(*p - '0');
    // Tested after each digit, so v never exceeds 655359 and cannot wrap its 32 bits. "65535"
    // passes; "65536" fails on its last digit. On failure the caller's port keeps its old value.
    if (v > 0xffff) return false;
    ++p;
  }
  if (p == start) return false;
  port = uint16_t(v);
  return true;
}

}  // namespace

const char* closingQuote(const char* p, const char* end) {
  // The quote found stays the candidate while the escapes before it are
  // stepped over, so that each byte is looked at a bounded number of times.
  const char* quote = nullptr;
  while (p < end) {
    // Looks for a new candidate only at the start or once an escape has carried p past the old
    // one. For a\"b" the first candidate is at index 2, the backslash at 1 moves p to 3, and the
    // next search finds the real end at 4.
    if (!quote || quote < p) {
      quote = static_cast<const char*>(std::memchr(p, '"', size_t(end - p)));
      if (!quote) return end;
    }
    const char* escape = static_cast<const char*>(std::memchr(p, '\\', size_t(quote - p)));
    if (!escape) return quote;
    // The backslash lies before the quote, so stepping over two bytes lands at most one past the
    // quote and never beyond end.
    p = escape + 2;
  }
  return end;
}

// Jumps from comma to comma and checks only what stands before each. For <sip:a,b>,c the first
// comma is at 6, but the "<" at 0 is closed at 8, so p becomes 9, the comma at 6 is stale and the
// search from 9 returns 9.
const char* listEntryEnd(const char* p, const char* end) {
  // The next comma is looked up again only once a quoted string or a URI in
  // angle brackets has run past it.
  const char* comma = p;
  // Once a "<" finds no ">" after it, no later one does either.
  bool closable = true;
  while (p < end) {
    if (comma <= p) {
      comma = static_cast<const char*>(std::memchr(p, ',', size_t(end - p)));
      if (!comma) comma = end;
    }
    const char* q = p;
    while (q < comma && *q != '"' && !(*q == '<' && closable)) ++q;
    if (q == comma) return comma;
    if (*q == '"') {
      p = closingQuote(q + 1, end);
      // An unclosed quote swallows the rest of the text, so no comma after it can end the entry.
      if (p >= end) return end;
      ++p;
      continue;
    }
    // A URI in angle brackets may hold commas (RFC 3261 section 20.10); a
    // "<" never closed encloses nothing.
    const char* close = static_cast<const char*>(std::memchr(q + 1, '>', size_t(end - q - 1)));
    if (!close) {
      // Remembering this stops a text full of "<" from being searched to its end once for each of
      // them. The byte itself is passed as ordinary text.
      closable = false;
      p = q + 1;
      continue;
    }
    p = close + 1;
  }
  return end;
}

// A start below 0 counts as 0 and one at or past the end gives the length. The result counts from
// the beginning of the text, not from start, so a caller can step on with result + 1.
int listEntryEnd(const aString& text, int start) {
  const int length = text.getLength();
  if (start < 0) start = 0;
  if (start >= length) return length;
  const char* const begin = text.c_str();
  return int(listEntryEnd(begin + start, begin + length) - begin);
}

bool TextView::equalsNoCase(const char* text) const {
  const size_t n = std::strlen(text);
  return size_t(length) == n && SAL::equalNoCase(data, n, text, n);
}

// The position is the byte offset just after the last ";" consumed. An empty parameter is still
// delivered: "a;;b" gives "a", an empty name, then "b". For "a;" the position reaches the length
// after the first call and the second call answers false.
bool ParameterView::next(int& position, TextView& name, TextView& value) const {
  const char* p = text.data + position;
  const char* const end = text.data + text.length;
  if (position < 0 || p >= end) return false;
  skipBlanks(p, end);
  const char* n = p;
  while (p < end && *p != '=' && *p != ';' && !isBlank(*p)) ++p;
  name = TextView{n, int(p - n)};
  // Cleared on each call, so a parameter without "=" does not keep the value of the one before it.
  value = TextView{};
  skipBlanks(p, end);
  if (p < end && *p == '=') {
    ++p;
    skipBlanks(p, end);
    if (p < end && *p == '"') {
      // The quoted value starts after the opening quote and ends before the closing one, so a ";"
      // inside it does not split the parameter. Text between the closing quote and the next ";" is
      // dropped by the loop further down.
      const char* q = ++p;
      p = closingQuote(p, end);
      value = TextView{q, int(p - q)};
      if (p < end) ++p;
    } else {
      const char* q = p;
      while (p < end && *p != ';') ++p;
      value = view(q, p);
    }
  }
  while (p < end && *p != ';') ++p;
  if (p < end) ++p;
  position = int(p - text.data);
  return true;
}

namespace {

// Calls visit(name, value) for each ";"-separated parameter of the text
// until it answers true.
template <class Visit>
void forEachParameter(const ParameterView& parameters, Visit visit) {
  int position = 0;
  TextView key, v;
  while (parameters.next(position, key, v)) {
    if (visit(key, v)) return;
  }
}

}  // namespace

// The first parameter of that name wins, because the visitor answers true and ends the walk. When
// nothing matches, the caller's value is left as it was.
bool ParameterView::find(const char* name, TextView& value) const {
  const size_t nameLength = std::strlen(name);
  bool found = false;
  forEachParameter(*this, [&](const TextView& key, const TextView& v) {
    if (size_t(key.length) != nameLength || !SAL::equalNoCase(key.data, nameLength, name, nameLength)) return false;
    value = v;
    found = true;
    return true;
  });
  return found;
}

// Every field is reset first, so nothing of an earlier value survives. A refused value leaves
// valid false, though the parts read before the failure stay set; callers have to test the result
// before using them.
bool ViaView::parse(const char* value, int length) {
  *this = ViaView();
  const char* p = value;
  const char* const end = value + length;
  skipBlanks(p, end);
  const char* s = p;
  while (p < end && *p != '/' && !isBlank(*p)) ++p;
  protocol = view(s, p);
  skipBlanks(p, end);
  if (p >= end || *p != '/') return false;
  ++p;
  skipBlanks(p, end);
  s = p;
  while (p < end && *p != '/' && !isBlank(*p)) ++p;
  version = view(s, p);
  skipBlanks(p, end);
  if (p >= end || *p != '/') return false;
  ++p;
  skipBlanks(p, end);
  s = p;
  while (p < end && !isBlank(*p) && *p != ';') ++p;
  transport = view(s, p);
  skipBlanks(p, end);
  s = p;
  // An IPv6 reference is taken through its "]", so the colons inside are not mistaken for the port
  // separator. Without a "]" the value is refused.
  if (p < end && *p == '[') {
    while (p < end && *p != ']') ++p;
    if (p >= end) return false;
    ++p;
  } else {
    while (p < end && *p != ':' && *p != ';' && *p != ',' && !isBlank(*p)) ++p;
    // An IPv6 address written without brackets: a second colon in the same
    // word. It has no port.
    const char* word = p;
    while (word < end && *word != ';' && *word != ',' && !isBlank(*word)) ++word;
    // With "host:5060" no second colon follows the first, so p stays on it and the port is read
    // below. With "2001:db8::1" the colon at 4 is followed by one at 8, and the whole word becomes
    // the host. The p < word test keeps the search length from going negative.
    const void* second = p < word ? std::memchr(p + 1, ':', size_t(word - p - 1)) : nullptr;
    if (second) p = word;
  }
  host = TextView{s, int(p - s)};
  skipBlanks(p, end);
  if (p < end && *p == ':') {
    ++p;
    skipBlanks(p, end);
    if (!readPort(p, end, port)) return false;
    hasPort = true;
    skipBlanks(p, end);
  }
  // Ends this value at a comma outside quotes and angle brackets, so of a comma list only the
  // first Via is read.
  const char* paramsEnd = listEntryEnd(p, end);
  if (p < paramsEnd && *p == ';') {
    parameters.text = TextView{p + 1, int(paramsEnd - p - 1)};
    // One pass for the parameters matched on; the first of each name counts.
    bool haveBranch = false, haveReceived = false;
    // The visitor answers false each time so that one walk covers all the parameters. The flags,
    // rather than empty values, tell what was seen: a bare "rport" sets hasRport with an empty
    // value, and a later duplicate cannot replace an empty first one.
    forEachParameter(parameters, [&](const TextView& key, const TextView& v) {
      if (!haveBranch && key.equalsNoCase("branch")) {
        branch = v;
        haveBranch = true;
      } else if (!haveReceived && key.equalsNoCase("received")) {
        received = v;
        haveReceived = true;
      } else if (!hasRport && key.equalsNoCase("rport")) {
        rport = v;
        hasRport = true;
      }
      return false;
    });
  } else if (p < paramsEnd) {
    // Something other than ";" follows the sent-by, such as a second word after the host.
    return false;
  }
  // The protocol name is compared without case but the version byte for byte. An empty host is
  // refused only here, for instance when ";" follows the transport directly.
  valid = protocol.equalsNoCase("SIP") && version.equals("2.0") && !transport.isEmpty() && !host.isEmpty();
  return valid;
}

bool AddressView::parse(const char* value, int length) {
  *this = AddressView();
  const char* p = value;
  const char* const end = value + length;
  skipBlanks(p, end);
  // The display name and the opening bracket.
  const char* uriBegin = nullptr;
  const char* uriEnd = nullptr;
  const char* rest = nullptr;
  if (p < end && *p == '"') {
    const char* q = ++p;
    while (p < end && *p != '"') p += (*p == '\\' && p + 1 < end) ? 2 : 1;
    if (p >= end) return false;
    displayName = TextView{q, int(p - q)};
    ++p;
    skipBlanks(p, end);
    // After a quoted display name only a URI in angle brackets is accepted.
    if (p >= end || *p != '<') return false;
  }
  const char* lt = static_cast<const char*>(std::memchr(p, '<', size_t(end - p)));
  if (lt) {
    // An unquoted display name is whatever stands before the "<", without its trailing blanks.
    // After a quoted name p already sits on the "<", so even an empty "" is not overwritten.
    if (displayName.isEmpty() && lt > p) displayName = view(p, lt);
    uriBegin = lt + 1;
    uriEnd = static_cast<const char*>(std::memchr(uriBegin, '>', size_t(end - uriBegin)));
    if (!uriEnd) return false;
    rest = uriEnd + 1;
  } else {
    // addr-spec: the URI ends at the first ";" (its parameters are header parameters).
    uriBegin = p;
    uriEnd = p;
    while (uriEnd < end && *uriEnd != ';') ++uriEnd;
    rest = uriEnd;
    while (uriEnd > uriBegin && isBlank(uriEnd[-1])) --uriEnd;
  }
  uri = TextView{uriBegin, int(uriEnd - uriBegin)};
  // The URI: scheme ":" [user "@"] host [":" port] [";" parameters].
  const char* u = uriBegin;
  while (u < uriEnd && *u != ':') ++u;
  if (u >= uriEnd || u == uriBegin) return false;
  scheme = TextView{uriBegin, int(u - uriBegin)};
  ++u;
  if (scheme.equalsNoCase("sip") || scheme.equalsNoCase("sips") || scheme.equalsNoCase("tel")) {
    const char* at = static_cast<const char*>(std::memchr(u, '@', size_t(uriEnd - u)));
    if (at) {
      const char* colon = u;
      while (colon < at && *colon != ':') ++colon;
      // The user ends at the first colon before the "@", so for "alice:x@host" it is "alice" and
      // the rest up to the "@" is kept nowhere but in uri.
      user = TextView{u, int(colon - u)};
      u = at + 1;
    }
    const char* h = u;
    if (u < uriEnd && *u == '[') {
      while (u < uriEnd && *u != ']') ++u;
      if (u < uriEnd) ++u;
    } else {
      while (u < uriEnd && *u != ':' && *u != ';' && *u != '?') ++u;
    }
    // A tel URI without "@" has no host: for "tel:+123;a=b" the user is "+123", the host stays
    // empty and uriParameters is "a=b".
    if (!at && scheme.equalsNoCase("tel")) {
      user = TextView{h, int(u - h)};
    } else {
      host = TextView{h, int(u - h)};
    }
    if (u < uriEnd && *u == ':') {
      ++u;
      if (!readPort(u, uriEnd, port)) return false;
    }
    if (u < uriEnd && *u == ';') {
      const char* q = ++u;
      while (u < uriEnd && *u != '?') ++u;
      // A "?" ends the URI parameters; what follows it is found only in uri.
      uriParameters = TextView{q, int(u - q)};
    }
  } else {
    // Other schemes: an authority after "//" gives the host.
    if (uriEnd - u >= 2 && u[0] == '/' && u[1] == '/') {
      u += 2;
      const char* h = u;
      while (u < uriEnd && *u != '/' && *u != ':' && *u != '?' && *u != '@') ++u;
      if (u < uriEnd && *u == '@') {
        user = TextView{h, int(u - h)};
        h = ++u;
        while (u < uriEnd && *u != '/' && *u != ':' && *u != '?') ++u;
      }
      host = TextView{h, int(u - h)};
      if (u < uriEnd && *u == ':') {
        ++u;
        // The result is ignored here, unlike for sip, sips and tel: an unreadable port leaves port
        // at 0 and the address is still accepted.
        readPort(u, uriEnd, port);
      }
    }
  }
  // Header parameters.
  const char* r = rest;
  skipBlanks(r, end);
  const char* paramsEnd = listEntryEnd(r, end);
  if (r < paramsEnd && *r == ';') {
    parameters.text = TextView{r + 1, int(paramsEnd - r - 1)};
    // Looked up once during the parse, so readers need no parameter walk of their own. Without a
    // tag parameter it stays empty.
    parameters.find("tag", tag);
  } else if (r < paramsEnd) {
    return false;
  }
  valid = !scheme.isEmpty();
  return valid;
}

bool CSeqView::parse(const char* value, int length) {
  *this = CSeqView();
  const char* p = value;
  const char* const end = value + length;
  skipBlanks(p, end);
  uint64_t n = 0;
  const char* digits = p;
  while (p < end && *p >= '0' && *p <= '9') {
    n = n * 10 + uint64_t(*p - '0');
    // The 64-bit sum is checked after each digit, so it cannot wrap. 4294967295 is the largest
    // number accepted.
    if (n > 0xffffffffull) return false;
    ++p;
  }
  // At least one digit and then a blank are required, so "4711INVITE" and a number standing alone
  // are both refused.
  if (p == digits || p >= end || !isBlank(*p)) return false;
  skipBlanks(p, end);
  const char* m = p;
  while (p < end && !isBlank(*p)) ++p;
  method = TextView{m, int(p - m)};
  skipBlanks(p, end);
  // Exactly one word may follow the number. The number and the method code are filled in only once
  // this holds.
  if (method.isEmpty() || p != end) return false;
  number = uint32_t(n);
  methodCode = Method::lookup(method.data, method.length);
  valid = true;
  return true;
}

bool ContentTypeView::parse(const char* value, int length) {
  *this = ContentTypeView();
  const char* p = value;
  const char* const end = value + length;
  skipBlanks(p, end);
  const char* t = p;
  while (p < end && *p != ';') ++p;
  type = view(t, p);
  const char* slash = static_cast<const char*>(std::memchr(type.data, '/', size_t(type.length)));
  if (!slash) return false;
  // Trimming here and skipping blanks after the slash accept "text / plain" as "text" and "plain",
  // while type keeps the inner blanks.
  mainType = view(type.data, slash);
  const char* s = slash + 1;
  skipBlanks(s, type.data + type.length);
  subType = TextView{s, int(type.data + type.length - s)};
  // The parameters run to the end of the value. No comma ends them, since a Content-Type is not
  // read as a list here.
  if (p < end) parameters.text = TextView{p + 1, int(end - p - 1)};
  valid = !mainType.isEmpty() && !subType.isEmpty();
  return valid;
}

}  // namespace SIP
