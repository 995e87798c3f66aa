// The SIP message: start-line parsing and building, compact header forms,
// comma lists, multipart bodies, summaries for logs, and the message handle.
#include "SIP/Types/SipMessage.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <utility>

#include "SAL/Containers/Map.h"
#include "SAL/Log/Assert.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/OS/Time.h"
#include "SAL/Utils/Random.h"
#include "SAL/Utils/StringUtils.h"
#include "SIP/Types/HeaderTable.h"

// Turns raw SIP text into a message object and back, and keeps the fields that describe the start
// line, addresses, body parts and transaction in step with the header map. A received text goes
// through MessagePtr::parse, which calls Message::parse, then splits comma lists and inflates a
// gzip body; writing goes through toString, which restores compact names on a copy when needed.
// Setters that change the start line rebuild it at once. The request URI, the source address and
// the typed header views are worked out late, from const methods, so reading a message can change
// its cached state.
SAL_LOG_CHANNEL(getLog, "sip.message")

namespace SIP {

namespace {

// One pair of long and one-letter header names. convertCompact walks these pairs in both
// directions, while compactLetterOf takes the letter from the shared header table instead, so a
// new letter has to be known in both places.
struct CompactName {
  const char* longName;
  int longLength;
  const char* compact;
};

// sizeof counts the terminating zero of the literal, hence the minus one: "Via" has size 4 and
// length 3. This works only with literals, not with pointers.
#define SIP_COMPACT(longName, letter) {longName, int(sizeof(longName) - 1), letter}
const CompactName kCompactNames[] = {
    SIP_COMPACT("Accept-Contact", "a"),   SIP_COMPACT("Allow-Events", "u"),   SIP_COMPACT("Call-ID", "i"),
    SIP_COMPACT("Contact", "m"),          SIP_COMPACT("Content-Encoding", "e"), SIP_COMPACT("Content-Length", "l"),
    SIP_COMPACT("Content-Type", "c"),     SIP_COMPACT("Event", "o"),          SIP_COMPACT("From", "f"),
    SIP_COMPACT("Identity", "y"),         SIP_COMPACT("Identity-Info", "n"),  SIP_COMPACT("Refer-To", "r"),
    SIP_COMPACT("Referred-By", "b"),      SIP_COMPACT("Reject-Contact", "j"), SIP_COMPACT("Request-Disposition", "d"),
    SIP_COMPACT("Session-Expires", "x"),  SIP_COMPACT("Subject", "s"),        SIP_COMPACT("Supported", "k"),
    SIP_COMPACT("To", "t"),               SIP_COMPACT("Via", "v"),
};
#undef SIP_COMPACT

// The compact letter of a long name (without case) as a one-letter text,
// null when it has none.
const char* compactLetterOf(const char* name) {
  // Each letter followed by its terminating zero.
  static const char kLetters[] = "a\0b\0c\0d\0e\0f\0g\0h\0i\0j\0k\0l\0m\0n\0o\0p\0q\0r\0s\0t\0u\0v\0w\0x\0y\0z";
  // The lookup by length runs only when staticHeaderId gives no id, so names it already knows cost
  // no strlen.
  HeaderId id = staticHeaderId(name);
  if (!id) id = findHeaderId(name, int(std::strlen(name)));
  const char letter = headerInfo(id).compact;
  // Each letter takes two bytes in kLetters, so the offset is doubled: 'v' is letter 21 and starts
  // at byte 42, where the text is "v" and its zero. The range check keeps a header without a
  // letter from indexing outside the table.
  return letter >= 'a' && letter <= 'z' ? &kLetters[2 * (letter - 'a')] : nullptr;
}

// Seven characters without the terminating zero; the literal 7 in setVersion and parseStartLine
// depends on this length.
const char kVersion[] = "SIP/2.0";

// The version as a static string text: the usual spelling costs no allocation.
constexpr SAL::StaticText<16> kVersionText("SIP/2.0");

// The text need not end in a zero, but seven bytes must be readable. The comparison here respects
// case while parseStartLine ignores it, so "sip/2.0" is accepted there and stored here as it was
// spelled.
void setVersion(aString& version, const char* text) {
  if (std::memcmp(text, kVersion, 7) == 0)
    version = kVersionText.str();
  else
    version.assign(text, 7);
}

}  // namespace

// ---- construction ------------------------------------------------------------------------------

Message::Message() : m_creationTime(SAL::Time::currentTimeMs()) { m_sipNames = true; }

// A method code outside the known range leaves m_method at its default. buildStartLine reads the
// method, the URI text and the version, so it has to come last.
Message::Message(int methodCode, const Uri& requestUri) : m_creationTime(SAL::Time::currentTimeMs()) {
  m_sipNames = true;
  if (methodCode >= Method::METHOD_FIRST && methodCode <= Method::METHOD_LAST) m_method = Method::fromCode(methodCode);
  m_version = kVersion;
  m_requestUri = requestUri;
  m_requestUriText = requestUri.getUriText();
  buildStartLine();
}

Message::Message(int methodCode, Uri&& requestUri) : m_creationTime(SAL::Time::currentTimeMs()) {
  m_sipNames = true;
  if (methodCode >= Method::METHOD_FIRST && methodCode <= Method::METHOD_LAST) m_method = Method::fromCode(methodCode);
  m_version = kVersion;
  m_requestUri = std::move(requestUri);
  // The text is read from the member, because the argument has already been moved from.
  m_requestUriText = m_requestUri.getUriText();
  buildStartLine();
}

// A code that isValidCode refuses is stored as 0, which isValid later treats as a response without
// a status.
Message::Message(int statusCode) : m_creationTime(SAL::Time::currentTimeMs()) {
  m_sipNames = true;
  m_statusCode = StatusCode::isValidCode(statusCode) ? statusCode : 0;
  m_version = kVersion;
  buildStartLine();
}

// A constructor cannot return the result of parse; a text that is refused leaves a cleared message
// behind, since parse calls clear on failure.
Message::Message(const char* raw, int length) : m_creationTime(SAL::Time::currentTimeMs()) {
  m_sipNames = true;
  parse(raw, length);
}

// The copy starts with its own reference count, because RefCounter is built fresh and not copied.
// The view cache is left out of the list on purpose: it belongs to the other message, whose
// destructor deletes it. A new member that describes the message has to be added here and in
// operator= as well.
Message::Message(const Message& other)
    : RefCounter(),
      SimpleMessage(other),
      HeaderAccessors<Message>(),
      m_compactForm(other.m_compactForm),
      m_context(other.m_context),
      m_secondReference(other.m_secondReference),
      m_transactionBranch(other.m_transactionBranch),
      m_transactionWord(other.m_transactionWord),
      m_method(other.m_method),
      m_statusCode(other.m_statusCode),
      m_requestUriText(other.m_requestUriText),
      m_requestUri(other.m_requestUri),
      m_requestUriPending(other.m_requestUriPending),
      m_reasonPhrase(other.m_reasonPhrase),
      m_version(other.m_version),
      m_multipartType(other.m_multipartType),
      m_multipartBoundary(other.m_multipartBoundary),
      m_parts(other.m_parts),
      m_stackText(other.m_stackText),
      m_source(other.m_source),
      m_sourceHost(other.m_sourceHost),
      m_sourceTransport(other.m_sourceTransport),
      m_sourcePending(other.m_sourcePending),
      m_destination(other.m_destination),
      m_identityText(other.m_identityText),
      m_flags(other.m_flags),
      m_creationTime(other.m_creationTime),
      m_stackBinding(other.m_stackBinding) {
  m_sipNames = true;
}

Message& Message::operator=(const Message& other) {
  if (this == &other) return *this;
  // The cached views refer to header values that the next statement replaces, so they go first.
  // The self-assignment test above keeps a message from dropping its own views for nothing.
  dropViews();
  SimpleMessage::operator=(other);
  m_compactForm = other.m_compactForm;
  m_context = other.m_context;
  m_secondReference = other.m_secondReference;
  m_transactionBranch = other.m_transactionBranch;
  m_transactionWord = other.m_transactionWord;
  m_method = other.m_method;
  m_statusCode = other.m_statusCode;
  m_requestUriText = other.m_requestUriText;
  m_requestUri = other.m_requestUri;
  m_requestUriPending = other.m_requestUriPending;
  m_reasonPhrase = other.m_reasonPhrase;
  m_version = other.m_version;
  m_multipartType = other.m_multipartType;
  m_multipartBoundary = other.m_multipartBoundary;
  m_parts = other.m_parts;
  m_stackText = other.m_stackText;
  m_source = other.m_source;
  m_sourceHost = other.m_sourceHost;
  m_sourceTransport = other.m_sourceTransport;
  m_sourcePending = other.m_sourcePending;
  m_destination = other.m_destination;
  m_identityText = other.m_identityText;
  m_flags = other.m_flags;
  m_creationTime = other.m_creationTime;
  m_stackBinding = other.m_stackBinding;
  return *this;
}

Message::~Message() { dropViews(); }

// Called by parse on failure too, so whatever a refused text had already filled in is reset here.
// The URI and the two addresses are reset only when they hold something, which spares an empty
// message the work.
void Message::clear() {
  SimpleMessage::clear();
  dropViews();
  m_method = Method();
  m_statusCode = 0;
  m_requestUriText.empty();
  m_reasonPhrase.empty();
  m_version.empty();
  m_multipartBoundary.empty();
  if (!m_requestUri.getUriText().isEmpty() || !m_requestUri.getScheme().isEmpty()) m_requestUri.clear();
  m_requestUriPending = false;
  m_parts.clear();
  // Without this reset, an address noted by setSourceAddress before the clear would still count as
  // waiting to be built.
  m_sourcePending = false;
  if (!m_source.getHost().isEmpty() || !m_source.isTransportUnset() || m_source.getPort() != 0)
    m_source = TransportUri();
  if (!m_destination.getHost().isEmpty() || !m_destination.isTransportUnset() || m_destination.getPort() != 0)
    m_destination = TransportUri();
  m_context.clear();
  m_flags = 0;
}

// ---- parsing -------------------------------------------------------------------------------------

namespace {

bool isTokenByte(unsigned char c) {
  // strchr also matches the terminating zero of its string, so a zero byte would pass as a token
  // character without the c != 0 test.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         (c != 0 && std::strchr("-.!%*_+`'~", c) != nullptr);
}

// A name-addr or addr-spec value as a SIP message may carry it: double quotes
// balanced (a backslash inside quotes escapes the next byte) and no white
// space between an opening angle bracket and the URI scheme.
bool isWellFormedAddress(const aString& value) {
  const char* p = value.c_str();
  const char* const end = value.end();
  // The common case without quotes needs one scan. A value such as "< sip:a@b>" is refused because
  // a blank follows the bracket; "<sip:a@b>" passes.
  if (!std::memchr(p, '"', size_t(end - p))) {
    // No quotes: only the blank after an opening bracket matters.
    for (const char* lt = p; (lt = static_cast<const char*>(std::memchr(lt, '<', size_t(end - lt)))) != nullptr; ++lt)
      if (lt + 1 < end && (lt[1] == ' ' || lt[1] == '\t')) return false;
    return true;
  }
  while (p < end) {
    // Outside quotes: up to the next opening quote, no blank after a '<'.
    const char* quote = static_cast<const char*>(std::memchr(p, '"', size_t(end - p)));
    const char* stop = quote ? quote : end;
    // The search stops at the opening quote, so a bracket inside a quoted display name is not
    // judged: "a < b" in quotes followed by <sip:x@y> is accepted. The peek at the next byte is
    // bounded by the end of the whole value.
    for (const char* lt = p; lt < stop && (lt = static_cast<const char*>(std::memchr(lt, '<', size_t(stop - lt)))); ++lt)
      if (lt + 1 < end && (lt[1] == ' ' || lt[1] == '\t')) return false;
    if (!quote) return true;
    // Inside quotes: up to the closing quote; a backslash escapes the next byte.
    p = closingQuote(quote + 1, end);
    // No closing quote was found before the end, so the quotes are unbalanced and the value is
    // refused.
    if (p >= end) return false;
    // Steps over the closing quote; otherwise the next round would take it for an opening one.
    ++p;
  }
  return true;
}

}  // namespace

// Splits off the start line, lets the base class read headers and body, then checks both. On
// failure the message is left cleared, never half filled. A null text fails, and a negative length
// means the text ends in a zero.
bool Message::parse(const char* raw, int length) {
  if (!raw) {
    clear();
    return false;
  }
  if (length < 0) length = int(std::strlen(raw));
  const char* const end = raw + length;
  const char* eol = raw;
  while (eol < end && *eol != '\r' && *eol != '\n') ++eol;
  // Accepts CR LF, a lone CR or a lone LF as the end of the start line, and skips one such line
  // end at most, so a blank line after it still reaches the base parse.
  const char* rest = eol;
  if (rest < end && *rest == '\r') ++rest;
  if (rest < end && *rest == '\n') ++rest;
  // The base parse clears the message first, so the start line is split after it.
  if (!SimpleMessage::parse(raw, int(eol - raw), rest, int(end - rest), true) || !parseStartLine(raw, eol) ||
      !checkHeaderValues()) {
    clear();
    return false;
  }
  // Remembers that the sender used one-letter names, so toString writes the message back in
  // compact form.
  m_compactForm = m_sawCompactNames;
  if (Mime::hasBoundary(*this)) m_parts.parse(*this);
  return true;
}

// Tells the two kinds of message apart by the first element: exactly the version means a status
// line, anything else has to be a request line. "SIP/2.0 180 Ringing" gives code 180 and the
// phrase "Ringing"; "INVITE sip:a@b SIP/2.0" gives a method, a URI text and a version. Nothing is
// stored until the line has passed its checks.
bool Message::parseStartLine(const char* line, const char* eol) {
  // Three elements separated by exactly one blank each.
  const char* first = line;
  const char* p = first;
  while (p < eol && *p != ' ') ++p;
  const char* firstEnd = p;
  if (p >= eol || firstEnd == first) return false;
  const char* second = ++p;
  while (p < eol && *p != ' ') ++p;
  const char* secondEnd = p;
  // Two blanks in a row make the second element empty, which is refused for both kinds of line.
  if (secondEnd == second) return false;
  const int firstLength = int(firstEnd - first);
  if (firstLength == 7 && SAL::equalNoCase(first, 7, kVersion, 7)) {
    // Status line: version, the code, the reason phrase (any text, possibly
    // empty). The code is a signed decimal; anything else than -1 and
    // 100..699 is stored as 0.
    long code = 0;
    const char* q = second;
    bool negative = false;
    // Takes an optional sign, so "+200" reads as 200 and "-1" as -1.
    if (q < secondEnd && (*q == '-' || *q == '+')) negative = *q++ == '-';
    // Reading stops at the first byte that is no digit, so "200x" gives 200, and "x" has no digits
    // and gives 0. The limit of 100000 in the loop keeps the value at 999999 or less, so a long
    // run of digits cannot overflow.
    const char* digits = q;
    while (q < secondEnd && *q >= '0' && *q <= '9' && code < 100000) code = code * 10 + (*q++ - '0');
    if (q == digits) code = 0;
    if (negative) code = -code;
    // The reason phrase may be missing together with its blank: for "SIP/2.0 200" the phrase
    // starts at the end of the line and comes out empty.
    const char* third = secondEnd < eol ? secondEnd + 1 : eol;
    setVersion(m_version, first);
    m_statusCode = StatusCode::isValidCode(int(code)) ? int(code) : 0;
    m_reasonPhrase.assign(third, int(eol - third));
    return true;
  }
  // Request line: a method token, a Request-URI without blanks, and the
  // version "SIP/2.0" with nothing after it.
  for (const char* q = first; q < firstEnd; ++q)
    if (!isTokenByte(static_cast<unsigned char>(*q))) return false;
  // A request line that ends after the URI has no version and is refused, unlike a status line,
  // which may end after its second element.
  if (secondEnd >= eol) return false;
  const char* third = secondEnd + 1;
  // Demanding exactly seven remaining bytes also refuses a trailing blank or a fourth element.
  if (eol - third != 7 || !SAL::equalNoCase(third, 7, kVersion, 7)) return false;
  m_method = Method(first, firstLength);
  m_requestUriText.assign(second, int(secondEnd - second));
  // Only the text is kept now; parseRequestUri splits it when the flag is found set. Code that
  // reads m_requestUri directly has to look at this flag first, as isValid does.
  m_requestUriPending = true;
  setVersion(m_version, third);
  return true;
}

// Const although it fills m_requestUri, since it only completes a value already held as text. The
// result of the parse is not reported; a caller has to ask the URI whether it is valid.
void Message::parseRequestUri() const {
  m_requestUriPending = false;
  m_requestUri.parse(m_requestUriText);
}

// Runs on the values as the base parse stored them, before MessagePtr::parse splits comma lists,
// so a list of addresses in one value is checked as one text. Headers without an id, or without
// either flag, are not looked at. One bad value among several is enough to refuse the message.
bool Message::checkHeaderValues() const {
  for (HeaderMap::Node* pos = m_headers.getStartPosition(); pos; pos = m_headers.getNext(pos)) {
    const HeaderId id = headerIdOf(pos);
    if (id == HDR_UNKNOWN) continue;
    const uint16_t flags = headerInfo(id).flags;
    if (!(flags & (HeaderInfo::VALUE_REQUIRED | HeaderInfo::ADDRESS))) continue;
    for (const aString& value : pos->value) {
      if ((flags & HeaderInfo::VALUE_REQUIRED) && value.isEmpty()) {
        SAL_LOG_INFO(getLog, "empty value of \"%s\" header", pos->key.c_str());
        return false;
      }
      if ((flags & HeaderInfo::ADDRESS) && !isWellFormedAddress(value)) {
        SAL_LOG_INFO(getLog, "malformed address in \"%s\" header", pos->key.c_str());
        return false;
      }
    }
  }
  return true;
}

// ---- compact forms and comma lists ------------------------------------------------------------------

bool Message::convertCompact(int direction) {
  bool found = false;
  for (const CompactName& entry : kCompactNames) {
    if (direction == 2) {
      if (hasHeader(entry.compact)) return true;
      continue;
    }
    const char* from = direction == 0 ? entry.compact : entry.longName;
    const char* to = direction == 0 ? entry.longName : entry.compact;
    HeaderMap::Node* source = m_headers.findNode(from);
    if (!source) continue;
    HeaderValues values;
    // The values are taken out before the node is removed, because the node owns them. The node is
    // not touched after that.
    values.swap(source->value);
    m_headers.removeNode(source);
    if (values.size() == 0) continue;
    found = true;
    // When both spellings occur, the moved values go behind those already under the target name:
    // Via with "A" and v with "B" become Via with "A", "B".
    HeaderValues& target = m_headers[to];
    if (target.size() == 0)
      target.swap(values);
    else
      target.append(values);
  }
  return found;
}

bool Message::toCompactForm() { return convertCompact(1); }

bool Message::toLongForm() {
  // Keeps the result, so a message that had one-letter names is still written with them after its
  // headers were made long.
  m_compactForm = convertCompact(0);
  return m_compactForm;
}

// The cast only reaches the asking branch: direction 2 never gets as far as the lines that move or
// remove nodes.
bool Message::hasCompactHeaders() const { return const_cast<Message*>(this)->convertCompact(2); }

void Message::splitMultiValueHeaders() {
  // Each comma-list header on its own: the order between headers does not matter.
  for (HeaderMap::Node* pos = m_headers.getStartPosition(); pos; pos = m_headers.getNext(pos)) {
    if (!headerHas(headerIdOf(pos), HeaderInfo::SPLIT_LIST)) continue;
    const int before = pos->value.size();
    splitValues(pos);
    // An unchanged count means there was no list to split, so a single blank value is left in
    // place.
    if (pos->value.size() == before) continue;
    // An empty element of a comma list ("a, , b", "a,", white space only) is no value.
    for (int i = pos->value.size() - 1; i >= 0; --i) {
      // Walking backwards keeps the indexes still to be visited right after a removal. "a, , b" is
      // split into three values, and the blank middle one is dropped.
      const aString& v = pos->value[i];
      bool blank = true;
      for (const char* c = v.c_str(); blank && c < v.end(); ++c) blank = *c == ' ' || *c == '\t';
      if (blank) pos->value.removeAt(i);
    }
  }
}

void Message::joinListHeaders() {
  for (const HeaderId id : {HDR_ACCEPT, HDR_ALLOW, HDR_SUPPORTED, HDR_REQUIRE}) joinHeader(headerInfo(id).name);
}

// ---- writing ----------------------------------------------------------------------------------------

bool Message::isCommaSeparated(const char* name) const {
  // An empty name is answered here, before any table lookup. One-letter names are also asked
  // about, since writeHeader passes the letter.
  if (!name || !*name) return false;
  if (const HeaderId id = staticHeaderId(name)) return headerHas(id, HeaderInfo::WRITE_JOINED);
  return headerHas(findHeaderId(name, int(std::strlen(name))), HeaderInfo::WRITE_JOINED);
}

bool Message::isSuppressedHeader(const aString&) const { return false; }

// Scans for a key of length 1 once, so that a message with long names only skips the letter lookup
// for every header. The flag is set again at the end, so a writeHeader call from elsewhere still
// looks for letters.
void Message::writeHeaders(aString& out, char*& cursor) const {
  m_writingCompact = false;
  for (HeaderMap::Node* pos = m_headers.getStartPosition(); pos && !m_writingCompact; pos = m_headers.getNext(pos))
    m_writingCompact = pos->key.getLength() == 1;
  SimpleMessage::writeHeaders(out, cursor);
  m_writingCompact = true;
}

// Writes the values stored under the one-letter name first and notes the letter as written, so it
// is not written a second time later. The base call then handles the long name, so a header held
// in both spellings has both written.
void Message::writeHeader(const char* name, char*& cursor, HeaderNameList& written) const {
  if (!name) return;
  if (!m_writingCompact) {
    SimpleMessage::writeHeader(name, cursor, written);
    return;
  }
  if (const char* letter = compactLetterOf(name)) {
    const HeaderMap::Node* node = findHeaderNode(letter);
    if (node && node->value.size() > 0) {
      writeHeaderValues(letter, 1, node->value, isCommaSeparated(letter), cursor);
      written.add(letter, 1);
    }
  }
  SimpleMessage::writeHeader(name, cursor, written);
}

void Message::toString(aString& out) const {
  // A keep-alive consists of two line ends only; its start line and headers are never sent.
  if (m_method.getCode() == Method::KEEPALIVE) {
    out = "\r\n\r\n";
    return;
  }
  if (m_compactForm) {
    Message copy(*this);
    copy.toCompactForm();
    // Without this the copy would take the same branch again and recurse without end. Working on a
    // copy leaves the long names in this message for later lookups.
    copy.m_compactForm = false;
    copy.toString(out);
    return;
  }
  SimpleMessage::toString(out);
}

// Goes through maskSecrets, so log output should use this and not toString.
void Message::toLogString(aString& out) const {
  aString text;
  toString(text);
  maskSecrets(text.c_str(), text.getLength(), out);
}

void Message::dump(const char* prefix) const {
  // Leaves before any text is built when debug logging is off, as writing and masking a whole
  // message is costly.
  if (!getLog(SAL::LOG_DEBUG)) return;
  aString text;
  toLogString(text);
  SAL_LOG_DEBUG(getLog, "%s%s", prefix ? prefix : "", text.c_str());
}

// ---- start line ----------------------------------------------------------------------------------------

void Message::buildStartLine() {
  // "%s %s %s" and "%s %d %s", written without a format pass: every
  // message built here gets one.
  aString line;
  // A method that is not valid but has a name still gives a request line as long as no status code
  // is set, so requests with unknown methods keep theirs.
  if (m_method.isValid() || (m_statusCode == 0 && !m_method.getName().isEmpty())) {
    line.append(m_method.getName().c_str());
    line.append(' ');
    line.append(m_requestUriText.c_str());
    line.append(' ');
    line.append(m_version.c_str());
  } else {
    // A phrase that was set or received wins over the standard one for the code.
    const char* reason = m_reasonPhrase.isEmpty() ? StatusCode::getReasonPhrase(m_statusCode) : m_reasonPhrase.c_str();
    line.append(m_version.c_str());
    line.append(' ');
    line.append(m_statusCode);
    line.append(' ');
    line.append(reason ? reason : "(null)");
  }
  m_startLine = std::move(line);
}

void Message::setMethod(const Method& method) {
  m_method = method;
  if (m_version.isEmpty()) m_version = kVersion;
  buildStartLine();
}

void Message::setStatusCode(int code) {
  m_statusCode = StatusCode::isValidCode(code) ? code : 0;
  if (m_version.isEmpty()) m_version = kVersion;
  buildStartLine();
}

void Message::setRequestUri(const Uri& uri) {
  m_requestUri = uri;
  // Drops a URI text still waiting to be parsed, which would otherwise overwrite the URI just set.
  m_requestUriPending = false;
  m_requestUriText = uri.getUriText();
  if (m_version.isEmpty()) m_version = kVersion;
  buildStartLine();
}

void Message::setReasonPhrase(const aString& reason) {
  m_reasonPhrase = reason;
  buildStartLine();
}

// Answers for responses only; a request gives an empty method. In "1 INVITE" the blank is at index
// 1, so the method starts at index 2 with 8 - 1 - 1 = 6 characters.
Method Message::getCSeqMethod() const {
  if (isRequest() || !hasHeader("CSeq")) return Method();
  const aString& cseq = getHeader("CSeq");
  const int blank = cseq.find(' ');
  if (blank < 0) return Method(cseq);
  return Method(cseq.c_str() + blank + 1, cseq.getLength() - blank - 1);
}

// ---- headers and state ------------------------------------------------------------------------------------

bool Message::getTopVia(Via& via) const {
  if (hasHeader("Via")) return via.setText(getHeader("Via"));
  if (hasHeader("v")) return via.setText(getHeader("v"));
  return false;
}

bool Message::hasValidTopVia() const {
  const char* name = hasHeader("Via") ? "Via" : hasHeader("v") ? "v" : nullptr;
  if (!name) return false;
  const aString& text = getHeader(name);
  ViaView view;
  return view.parse(text.c_str(), text.getLength());
}

// Returns whether the top Via can be read, and fills viaBranch only when it stands under the long
// name. With the one-letter name the result may be true while viaBranch stays empty. A transaction
// branch already set is kept.
bool Message::readTopVia(aString& viaBranch) {
  viaBranch.empty();
  bool full;
  const aString* value = topViaValue(full);
  if (!value) return false;
  const aString& text = *value;
  ViaView view;
  if (!view.parse(text.c_str(), text.getLength())) return false;
  if (full && !view.branch.isEmpty()) {
    viaBranch.assign(view.branch.data, view.branch.length);
    if (m_transactionBranch.isEmpty()) m_transactionBranch = viaBranch;
  }
  return true;
}

// Compares the text first, so a Via object that still matches the header is not parsed again.
bool Message::refreshTopVia(Via& via) const {
  if (via.isValid() && hasHeader("Via") && via.getText() == getHeader("Via")) return true;
  return getTopVia(via);
}

// Once found or attached, the branch is kept and the header is not read again, so a later change
// of the Via does not show here. Without a usable Via the result is empty and the next call tries
// again.
const aString& Message::getTopViaBranch() {
  if (m_transactionBranch.isEmpty()) {
    // The typed view reads the branch without resolving the sent-by host. It
    // is read on the stack: the message's cache of views (some kilobytes)
    // would stay with every request a transaction keeps.
    const HeaderMap::Node* node = findHeaderNode(headerInfo(HDR_VIA).name);
    if (node && node->value.size() > 0) {
      const aString& value = node->value[0];
      ViaView via;
      if (via.parse(value.c_str(), value.getLength()) && !via.branch.isEmpty())
        m_transactionBranch.assign(via.branch.data, via.branch.length);
    }
  }
  return m_transactionBranch;
}

void Message::attachTransaction(const aString& branch, uint32_t word) {
  m_transactionBranch = branch;
  m_transactionWord = word;
}

bool Message::takeSentText(aString& out) {
  m_wantSentText = false;
  if (m_sentText.isEmpty()) return false;
  out = std::move(m_sentText);  // leaves the slot empty
  return true;
}

// Checks the start line and the presence of five headers under their long names; the contents of
// those headers are not examined. For a response, any status other than 0 passes, including -1.
bool Message::isValid() const {
  // A request URI not parsed yet is checked without parsing it.
  const bool uriOk = m_requestUriPending ? isValidSipUriText(m_requestUriText) : m_requestUri.isValid();
  const bool startOk = (isRequest() && uriOk) || (!isRequest() && m_statusCode != 0);
  return startOk && hasHeader("From") && hasHeader("To") && hasHeader("Via") && hasHeader("CSeq") &&
         hasHeader("Call-ID");
}

bool Message::isValidUnknownMethodRequest() const {
  if (!isUnknownMethodRequest()) return false;
  const bool uriOk = m_requestUriPending ? isValidSipUriText(m_requestUriText) : m_requestUri.isValid();
  return uriOk && hasHeader("From") && hasHeader("To") && hasHeader("Via") && hasHeader("CSeq") &&
         hasHeader("Call-ID");
}

// Covers 101 to 199: the code 100 is left out because it is never sent reliably.
bool Message::isReliableProvisional() const { return m_statusCode > 100 && m_statusCode < 200 && hasHeader("RSeq"); }

bool Message::isPrackAllowed() const {
  const HeaderMap::Node* node = m_headers.findNode("Allow");
  if (!node) return false;
  SAL::Array<aString> tokens;
  for (const aString& value : node->value) {
    SAL::split(value, ",", tokens);
    for (const aString& token : tokens) {
      if (token == "PRACK") return true;
    }
  }
  return false;
}

// The To tag decides: a request gets one only once a dialog exists. A request without a To header
// counts as outside a dialog, since the empty URI has no tag.
bool Message::isOutOfDialogRequest() const {
  if (!isRequest()) return false;
  SipUri to;
  if (hasHeader("To")) to.parseAddress(getHeader("To"));
  return !to.hasHdrParameter("tag");
}

bool Message::isDialogCreatingRequest() const { return m_method.createsDialog() && isOutOfDialogRequest(); }

void Message::setSourceAddress(const SAL::Host& address, int transport) {
  SAL_ASSERT_MSG(address.getPort() != 0, "host.port()");
  // A second address before the first was built replaces it: setAddress
  // sets every part the first one had set.
  m_sourceHost = address;
  m_sourceTransport = transport;
  m_sourcePending = true;
}

void Message::buildSourceAddress() const {
  m_sourcePending = false;
  m_source.setAddress(m_sourceHost, m_sourceTransport);
}

void Message::setDestinationAddress(const SAL::Host& address, int transport) {
  SAL_ASSERT_MSG(address.getPort() != 0, "host.port()");
  m_destination.setAddress(address, transport);
}

void Message::setContext(const SAL::SmartPtr<RefCounter>& context) {
  SAL_ASSERT_MSG(!context.isNull(), "ptr");
  m_context = context;
}

// Parts that are missing are left out, so the text can end in a comma and a blank when there is no
// branch. This parses the From, To and Via headers anew on each call, which makes it a function
// for logs rather than for busy paths.
aString Message::getSummary() const {
  aString summary;
  const char* what = isRequest() ? m_method.getName().c_str() : StatusCode::getReasonPhrase(m_statusCode);
  summary.format("%s %s ", what, getRequestUri().getNameAddrText().c_str());
  if (hasHeader("Call-ID")) summary.appendFormat("Call id '%s', ", getHeader("Call-ID").c_str());
  aString tag;
  if (hasHeader("From")) {
    SipUri from;
    from.parseAddress(getHeader("From"));
    if (from.getTag(tag)) summary.appendFormat("From tag '%s', ", tag.c_str());
  }
  if (hasHeader("To")) {
    SipUri to;
    to.parseAddress(getHeader("To"));
    if (to.getTag(tag)) summary.appendFormat("To tag '%s', ", tag.c_str());
  }
  if (hasHeader("Via")) {
    Via via(getHeader("Via"));
    const aString branch = via.getBranch();
    if (!branch.isEmpty()) summary.appendFormat("Branch '%s'", branch.c_str());
  }
  return summary;
}

// ---- typed views ------------------------------------------------------------------------------------

namespace {

// One cached view and the value it was read from.
template <class V>
struct ViewSlot {
  // The address and length of the value serve as the key; its contents are not compared. The
  // length of -1 matches no real value, so the first call always parses.
  const char* source = nullptr;
  int length = -1;
  bool ok = false;
  V view;

  const V* get(const aString& value) {
    if (source != value.c_str() || length != value.getLength()) {
      source = value.c_str();
      length = value.getLength();
      // A failed parse is remembered as well, so asking again for the same malformed value returns
      // null without a second attempt.
      ok = view.parse(source, length);
    }
    return ok ? &view : nullptr;
  }
};

// Views of the values of one header, the first ones inline.
template <class V, int kInline>
struct ViewList {
  ViewSlot<V> slots[kInline];
  std::vector<ViewSlot<V>> more;

  const V* get(const SimpleMessage& m, HeaderId id, int index) {
    const HeaderMap::Node* node = m.findHeaderNode(headerInfo(id).name);
    if (!node || index < 0 || index >= node->value.size()) return nullptr;
    const aString& value = node->value[index];
    if (index < kInline) return slots[index].get(value);
    // Slots past the inline ones are created on demand: with four inline slots, index 5 grows the
    // vector to two entries and uses the second. Growing can move the slots, so a view from here
    // should not be held while a higher index is asked for.
    if (more.size() <= size_t(index - kInline)) more.resize(size_t(index - kInline + 1));
    return more[size_t(index - kInline)].get(value);
  }
};

}  // namespace

// The inline counts set how many values of each header are cached without a further allocation;
// more values still work through the vector.
struct Message::ViewCache {
  ViewList<ViaView, 4> via;
  ViewList<AddressView, 2> contact;
  ViewList<AddressView, 4> route, recordRoute;
  ViewSlot<AddressView> from, to;
  ViewSlot<CSeqView> cseq;
  ViewSlot<ContentTypeView> contentType;
};

// Stands after the definition of ViewCache because delete needs the complete type. Views handed
// out earlier are invalid after this call.
void Message::dropViews() const {
  delete m_views;
  m_views = nullptr;
}

// Creates the cache on first use, so messages whose views are never asked for do not pay for it.
// The argument-free form relies on m_views being in scope.
#define SIP_VIEW_CACHE (m_views ? *m_views : *(m_views = new ViewCache()))

namespace {
// The first value of a header, null when it has none.
const aString* firstValue(const SimpleMessage& m, HeaderId id) {
  const HeaderMap::Node* node = m.findHeaderNode(headerInfo(id).name);
  return node && node->value.size() > 0 ? &node->value[0] : nullptr;
}
}  // namespace

// Looks for the long name first and then for "v"; full tells the caller which one was found. It is
// set even when the result is null.
const aString* Message::topViaValue(bool& full) const {
  full = true;
  if (const aString* value = firstValue(*this, HDR_VIA)) return value;
  full = false;
  return hasHeader("v") ? &getHeader("v") : nullptr;
}

const ViaView* Message::viaView(int index) const { return SIP_VIEW_CACHE.via.get(*this, HDR_VIA, index); }
const AddressView* Message::contactView(int index) const {
  return SIP_VIEW_CACHE.contact.get(*this, HDR_CONTACT, index);
}
const AddressView* Message::routeView(int index) const { return SIP_VIEW_CACHE.route.get(*this, HDR_ROUTE, index); }
const AddressView* Message::recordRouteView(int index) const {
  return SIP_VIEW_CACHE.recordRoute.get(*this, HDR_RECORD_ROUTE, index);
}
const AddressView* Message::fromView() const {
  const aString* value = firstValue(*this, HDR_FROM);
  return value ? SIP_VIEW_CACHE.from.get(*value) : nullptr;
}
const AddressView* Message::toView() const {
  const aString* value = firstValue(*this, HDR_TO);
  return value ? SIP_VIEW_CACHE.to.get(*value) : nullptr;
}
const CSeqView* Message::cseqView() const {
  const aString* value = firstValue(*this, HDR_CSEQ);
  return value ? SIP_VIEW_CACHE.cseq.get(*value) : nullptr;
}
const ContentTypeView* Message::contentTypeView() const {
  const aString* value = firstValue(*this, HDR_CONTENT_TYPE);
  return value ? SIP_VIEW_CACHE.contentType.get(*value) : nullptr;
}

#undef SIP_VIEW_CACHE

// ---- multipart body ----------------------------------------------------------------------------------------

void Message::updateMultipart() {
  if (m_multipartBoundary.isEmpty()) {
    // Two separate statements fix the order of the draws, which would be unspecified if both calls
    // were arguments of format.
    const uint32_t first = SAL::Math::random32();
    const uint32_t second = SAL::Math::random32();
    m_multipartBoundary.format("%04x%04x", second, first);
  }
  setHeader("Content-Type", aString::formatted("%s;boundary=\"%s\"",
                                               m_multipartType.isEmpty() ? "multipart/mixed" : m_multipartType.c_str(),
                                               m_multipartBoundary.c_str()));
  aString body;
  const int length = m_parts.generate(m_multipartBoundary, body);
  SAL_ASSERT_MSG(length == m_parts.getSize(m_multipartBoundary), "m_Body.getLength()==nLen");
  // The copy has to be made before the swap, which takes the new text out of body. Both members
  // then hold the same plain text.
  m_wireBody = body;
  m_decodedBody.swap(body);
  m_decodedIsWire = false;
  setHeader("Content-Length", aString(m_wireBody.getLength()));
}

void Message::addPart(const SimpleMessage& part) {
  m_parts.partList().add(part);
  updateMultipart();
}

// Builds a part with its own type and length headers, then hands it to the other overload, which
// regenerates the body.
void Message::addPart(const aString& contentType, const aString& body) {
  SimpleMessage part;
  part.setHeader("Content-Type", contentType);
  part.setBody(body, true);
  part.setHeader("Content-Length", aString(body.getLength()));
  addPart(part);
}

bool Message::removePart(int index) {
  SAL::Array<SimpleMessage>& parts = m_parts.partList();
  if (index < 0 || index >= parts.size()) return false;
  parts.removeAt(index);
  updateMultipart();
  return true;
}

// Works the other way round from updateMultipart: the parts are read from the new body. The
// boundary is looked up at this moment, so a header that carries it should be set before the body.
void Message::setBody(const char* bytes, int length) {
  SimpleMessage::setBody(bytes, length, true);
  if (Mime::hasBoundary(*this))
    m_parts.parse(*this);
  else
    m_parts.clear();
}

// ---- the handle ------------------------------------------------------------------------------------------------

MessagePtr::MessagePtr() { m_ptr.attach(new Message(-1)); }

// The status of -1 makes this a placeholder response that carries only its Call-ID.
MessagePtr::MessagePtr(const aString& callId) {
  m_ptr.attach(new Message(-1));
  m_ptr->setHeader("Call-ID", callId);
}

// A text that cannot be parsed leaves the handle null, so it has to be tested before use.
MessagePtr::MessagePtr(const char* raw, int length) { parse(raw, length); }

MessagePtr::~MessagePtr() {}

// Starting from a null handle avoids the message that the default constructor would create only to
// be replaced. The message made here has no start line yet, unlike that of the default
// constructor.
MessagePtr MessagePtr::createEmpty() {
  MessagePtr handle(nullptr);
  handle.m_ptr.attach(new Message());
  return handle;
}

MessagePtr MessagePtr::createRequest(int methodCode, const Uri& requestUri) {
  MessagePtr handle(nullptr);
  handle.m_ptr.attach(new Message(methodCode, requestUri));
  return handle;
}

MessagePtr MessagePtr::createRequest(int methodCode, Uri&& requestUri) {
  MessagePtr handle(nullptr);
  handle.m_ptr.attach(new Message(methodCode, std::move(requestUri)));
  return handle;
}

MessagePtr MessagePtr::createResponse(int statusCode) {
  MessagePtr handle(nullptr);
  handle.m_ptr.attach(new Message(statusCode));
  return handle;
}

// The URI text, the parsed URI and the flag are set by hand to agree with each other, and the
// start line is rebuilt after them. toString ignores all of this and writes only the two line
// ends.
MessagePtr MessagePtr::createKeepAlive() {
  MessagePtr handle = createRequest(Method::KEEPALIVE, SipUri());
  handle->m_requestUriText = "sip:";
  handle->m_requestUri.parse("sip:");
  handle->m_requestUriPending = false;
  handle->buildStartLine();
  return handle;
}

// A null message gives a handle to a new empty message, not a null handle.
MessagePtr MessagePtr::clone(const Message* message) {
  MessagePtr handle(nullptr);
  handle.m_ptr.attach(message ? new Message(*message) : new Message());
  return handle;
}

// Fills a new message and swaps it in at the end, so other holders of the previous message do not
// see it change. On failure the handle becomes null and does not keep its previous message.
bool MessagePtr::parse(const char* raw, int length) {
  SAL::SmartPtr<Message> message;
  message.attach(new Message());
  if (!message->parse(raw, length)) {
    m_ptr.clear();
    return false;
  }
  message->splitMultiValueHeaders();
  const HeaderMap::Node* encoding = message->getHeaders().findNode("Content-Encoding");
  if (encoding && encoding->value.size() > 0 && encoding->value[0] == "gzip") {
    // Message::parse saw only the compressed bytes, so the parts are read again from the inflated
    // body. If inflating fails, the body and its Content-Encoding stay as received and the parse
    // still succeeds.
    if (message->decompressGzip() && Mime::hasBoundary(*message)) message->m_parts.parse(*message);
  }
  m_ptr.swap(message);
  return true;
}

const aString& MessagePtr::getStartLine() const {
  // A null handle is reported and answered with an empty text, so the returned reference is valid
  // in either case.
  if (m_ptr.isNull()) {
    SAL_REPORT("!baseClass::operator!()");
    return m_empty;
  }
  return m_ptr->getStartLine();
}

void MessagePtr::toString(aString& out) const {
  if (m_ptr.isNull()) {
    out.empty();
    return;
  }
  m_ptr->toString(out);
}

bool isLooseRoute(const aString& route) {
  SipUri uri;
  uri.parse(route);
  return uri.isLooseRoute();
}

}  // namespace SIP
