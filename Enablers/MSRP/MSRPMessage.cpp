// The MSRP message: identifiers, the setters that keep the headers in step,
// the exact writer, the stream split and the parser.
#include "Enablers/MSRP/MSRPMessage.h"

#include <cinttypes>
#include <cstring>

#include "SAL/Log/Assert.h"
#include "Enablers/MSRP/MSRPLog.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/StringUtils.h"
#include "SAL/Utils/TextScanner.h"

// Builds, writes, frames and parses MSRP messages. The setters change a field together with its
// header, and the start line is rebuilt from method, status and transaction identifier, so writing
// only copies out stored text. toString adds up the size first and then fills a buffer of that
// size, so the counting and the writing code must always change together. On the reading side a
// positive result of getNextMessagePos is a length that parse can take, and both look for the end
// through findEndLine. The continuation flag is derived from body and range, so a flag set by hand
// has to come after setBody, setByteRange and setEmptySend.
SAL_LOG_CHANNEL(getLog, "sip.msrpmessage3")

#define MSRP_MESSAGE_LOG(level, ...) MSRP_LOG(getLog, level, __VA_ARGS__)

namespace SIP {

namespace {

const char kToPath[] = "To-Path";
const char kFromPath[] = "From-Path";
const char kMessageId[] = "Message-ID";
const char kByteRange[] = "Byte-Range";
const char kStatus[] = "Status";
const char kSuccessReport[] = "Success-Report";
const char kFailureReport[] = "Failure-Report";
const char kContentType[] = "Content-Type";
const char kStart[] = "MSRP ";
// The length of kStart without its terminating zero; it has to change with that text, as
// kDashCount has to with kDashes.
const int kStartLength = 5;
const char kDashes[] = "-------";
const int kDashCount = 7;

bool isFlag(char c) { return c == '$' || c == '+' || c == '#'; }
bool isLineEnd(char c) { return c == '\r' || c == '\n'; }

// An unsigned decimal without sign that fits 64 bits (and is not the
// unknown marker); surrounding blanks allowed.
bool readNumber(const aString& text, uint64_t& value) {
  const char* p = text.c_str();
  const char* end = text.end();
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  while (end > p && (end[-1] == ' ' || end[-1] == '\t')) --end;
  if (p >= end) return false;
  uint64_t v = 0;
  for (; p < end; ++p) {
    if (*p < '0' || *p > '9') return false;
    const uint64_t digit = uint64_t(*p - '0');
    // Tested before the multiplication, because a wrapped 64-bit value could no longer be
    // recognised. The largest number accepted is 18446744073709551614: with v at
    // 1844674407370955161 a final digit 4 passes, while a 5 lowers the limit to
    // 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - 1 - digit) / 10) return false;  // overflow, or the marker value itself
    v = v * 10 + digit;
  }
  // Written only on success, so the caller's preset value survives text that is refused.
  value = v;
  return true;
}

bool isStar(const aString& text) {
  // trim works in place, so it is given a copy and the caller's text keeps its blanks.
  aString t(text);
  t.trim();
  return t == "*";
}

// Bytes of one header line per value: name ": " value CRLF.
int headerLinesSize(const aString& name, const HeaderValues& values) {
  // Must count just what writeHeaderLines writes. "To-Path" with a value of 10 bytes gives 7 + 2 +
  // 10 + 2 = 21; a header without values gives 0.
  int size = 0;
  for (int i = 0; i < values.size(); ++i) size += name.getLength() + 2 + values[i].getLength() + 2;
  return size;
}

// Copies and moves the caller's cursor on. There is no bounds check here: the room comes from the
// size computed beforehand.
void writeBytes(char*& cursor, const char* bytes, int length) {
  if (length <= 0) return;
  std::memcpy(cursor, bytes, size_t(length));
  cursor += length;
}

void writeHeaderLines(char*& cursor, const aString& name, const HeaderValues& values) {
  for (int i = 0; i < values.size(); ++i) {
    writeBytes(cursor, name.c_str(), name.getLength());
    writeBytes(cursor, ": ", 2);
    writeBytes(cursor, values[i].c_str(), values[i].getLength());
    writeBytes(cursor, "\r\n", 2);
  }
}

// Names the headers that the loop over the header map must skip: the paths are written ahead of
// the others, and Content-Type only together with a body. headerPartSize and writeHeaders both use
// this test, which keeps the size and the output equal.
bool isPathOrType(const aString& name) {
  return name.compareNoCase(kToPath) == 0 || name.compareNoCase(kFromPath) == 0 ||
         name.compareNoCase(kContentType) == 0;
}

// The first occurrence of the end-line marker "-------<tid>" in [from, end),
// or null.
const char* findMarker(const char* from, const char* end, const char* tid, int tidLength) {
  const size_t needle = size_t(kDashCount + tidLength);
  while (from < end && size_t(end - from) >= needle) {
    const char* dashes = static_cast<const char*>(memmem(from, size_t(end - from), kDashes, kDashCount));
    // A later run of dashes would leave even fewer bytes, so the search can stop here.
    if (!dashes || size_t(end - dashes) < needle) return nullptr;
    if (tidLength == 0 || std::memcmp(dashes + kDashCount, tid, size_t(tidLength)) == 0) return dashes;
    // Goes on by one byte, not by seven, because the marker may begin inside a longer run of
    // dashes. In "--------ab" with identifier "ab" the first try compares "-a" and fails, the
    // second one matches.
    from = dashes + 1;
  }
  return nullptr;
}

// The marker that ends the message: the first one followed by a flag, or
// that the data ends in before its flag, or that begins a line (an end line
// with a bad flag). A marker inside a line followed by anything else is body
// text: a sender keeps only the marker with a flag out of its body (RFC 4975
// section 7.1), and the end line always begins a line. lineStart is where
// the searched bytes begin a line of their own (null when they do not).
const char* findEndLine(const char* from, const char* end, const char* lineStart, const char* tid, int tidLength) {
  for (const char* marker = findMarker(from, end, tid, tidLength); marker;
       marker = findMarker(marker + 1, end, tid, tidLength)) {
    const char* flag = marker + kDashCount + tidLength;
    // The order of these tests matters: flag is read only when it lies inside the data, and
    // marker[-1] only when the marker is not at lineStart, where there may be no byte before it. A
    // caller that passes null for lineStart must have at least one readable byte in front of from.
    if (flag >= end || isFlag(*flag) || marker == lineStart || marker[-1] == '\n') return marker;
  }
  return nullptr;
}

// Splits the first value of a path header into the valid msrp URIs.
void readPath(const SimpleMessage& message, const char* name, SAL::Array<MsrpUri>& out) {
  out.removeAll();
  // Only the first value of the header counts; further header lines of the same name are not read.
  const aString& value = message.getHeader(name, 0);
  const char* p = value.c_str();
  const char* end = value.end();
  while (p < end) {
    while (p < end && *p == ' ') ++p;
    const char* tokenEnd = p;
    while (tokenEnd < end && *tokenEnd != ' ') ++tokenEnd;
    if (tokenEnd > p) {
      MsrpUri uri(p, int(tokenEnd - p));
      // Invalid URIs are dropped without an error, so the array can be shorter than the header, or
      // empty although the header has text.
      if (uri.isValid()) out.add(uri);
    }
    p = tokenEnd;
  }
}

}  // namespace

// ---- MSRPByteRange --------------------------------------------------------------------------

MSRPByteRange::MSRPByteRange(uint64_t first, uint64_t last, uint64_t length) : from(first), end(last), total(length) {
  SAL_ASSERT_MSG(from > 0, "_from>0");
}

aString MSRPByteRange::toString() const {
  aString out;
  out.format("%" PRIu64 "-", from);
  // The unknown marker must be caught before formatting, or it would go out as a 20-digit number.
  if (end == kUnknown)
    out.append("*/");
  else
    out.appendFormat("%" PRIu64 "/", end);
  if (total == kUnknown)
    out.append("*");
  else
    out.appendFormat("%" PRIu64, total);
  return out;
}

bool MSRPByteRange::parse(const aString& text) {
  *this = MSRPByteRange();
  SAL::TextScanner scanner(text);
  aString fromText, endText, totalText;
  if (!scanner.readUntil('-', fromText, true) || !scanner.skipChar('-')) return false;
  if (!scanner.readUntil('/', endText, true) || !scanner.skipChar('/')) return false;
  totalText.assign(scanner.current(), scanner.remaining());
  uint64_t first = 0, last = kUnknown, length = kUnknown;
  if (!readNumber(fromText, first) || first < 1) return false;
  if (!isStar(endText) && !readNumber(endText, last)) return false;
  if (!isStar(totalText) && !readNumber(totalText, length)) return false;
  from = first;
  end = last;
  total = length;
  return true;
}

// ---- MSRPStatus -----------------------------------------------------------------------------

aString MSRPStatus::toString() const {
  aString out;
  // Both numbers are padded with zeros to three digits, since parse takes exactly three: namespace
  // 0 and code 200 with "OK" give "000 200 OK".
  out.format("%03d %03d %s", int(nameSpace), int(code), comment.c_str());
  return out;
}

bool MSRPStatus::parse(const aString& text) {
  *this = MSRPStatus();
  SAL::TextScanner scanner(text);
  uint32_t ns = 0, value = 0;
  // The comment is optional: "000 200" is a whole status (RFC 4975).
  if (!scanner.readFixedDigits(ns, 3) || !scanner.skipChar(' ') || !scanner.readFixedDigits(value, 3) ||
      !(scanner.atEnd() || scanner.skipChar(' ')))
    return false;
  nameSpace = int32_t(ns);
  code = int32_t(value);
  comment.assign(scanner.current(), scanner.remaining());
  return true;
}

// ---- construction -------------------------------------------------------------------------

MSRPMessage::MSRPMessage() { clearFields(); }

MSRPMessage::MSRPMessage(Method method) {
  clearFields();
  m_method = method;
  // The identifier is still empty at this point; generateTransactionId below builds the line again
  // with it.
  updateRequestLine();
  if (method == MSRP_METHOD_REPORT) m_continuationFlag = MSRP_FLAG_COMPLETE;
  generateTransactionId();
}

MSRPMessage::MSRPMessage(int32_t statusCode, const char* reason) {
  clearFields();
  m_statusCode = statusCode;
  // The reason has to be in place before updateRequestLine, which copies it into the start line.
  m_statusReason = reason ? reason : "";
  m_continuationFlag = MSRP_FLAG_COMPLETE;
  updateRequestLine();
  generateTransactionId();
}

// The base copies the start line, headers and bodies, copyFields the MSRP fields.
MSRPMessage::MSRPMessage(const MSRPMessage& other) : SimpleMessage(other) { copyFields(other); }

MSRPMessage& MSRPMessage::operator=(const MSRPMessage& other) {
  if (this != &other) {
    SimpleMessage::operator=(other);
    copyFields(other);
  }
  return *this;
}

MSRPMessage::~MSRPMessage() = default;

// Resets the MSRP fields alone and leaves the base untouched. A new field must be added here and
// in copyFields, or it would survive clear or get lost in a copy. On these strings empty() is the
// call that clears, while isEmpty() is the test.
void MSRPMessage::clearFields() {
  m_method = MSRP_METHOD_INVALID;
  m_statusCode = 0;
  m_statusReason.empty();
  m_transactionId.empty();
  m_toPath.removeAll();
  m_fromPath.removeAll();
  m_messageId.empty();
  m_byteRange = MSRPByteRange();
  m_continuationFlag = MSRP_FLAG_INVALID;
  m_status = MSRPStatus();
  m_successReport = false;
  m_failureReport = FAILURE_REPORT_YES;
}

void MSRPMessage::copyFields(const MSRPMessage& other) {
  m_method = other.m_method;
  m_statusCode = other.m_statusCode;
  m_statusReason = other.m_statusReason;
  m_transactionId = other.m_transactionId;
  m_toPath = other.m_toPath;
  m_fromPath = other.m_fromPath;
  m_messageId = other.m_messageId;
  m_byteRange = other.m_byteRange;
  m_continuationFlag = other.m_continuationFlag;
  m_status = other.m_status;
  m_successReport = other.m_successReport;
  m_failureReport = other.m_failureReport;
}

void MSRPMessage::clear() {
  SimpleMessage::clear();
  clearFields();
}

// ---- identifiers ------------------------------------------------------------------------------

aString MSRPMessage::newIdentifier() {
  char buffer[kIdLength];
  SAL::randomString(buffer, kIdLength, SAL::kLowerHexAlphabet, 16);
  // The buffer has no terminating zero, so the length must be passed along.
  return aString(buffer, kIdLength);
}

void MSRPMessage::generateTransactionId() {
  m_transactionId = newIdentifier();
  updateRequestLine();
}

// The start line is rebuilt at once, and toString takes the end line's identifier from the same
// field. Setting m_transactionId directly would let the two differ, and a reader would then never
// find the end of the message.
void MSRPMessage::setTransactionId(const aString& id) {
  m_transactionId = id;
  updateRequestLine();
}

void MSRPMessage::setMessageId(const aString& id) {
  // An unchanged identifier leaves the header as it is.
  if (id == m_messageId) return;
  m_messageId = id;
  setHeader(kMessageId, id);
}

void MSRPMessage::generateMessageId() { setMessageId(newIdentifier()); }

// ---- paths ------------------------------------------------------------------------------------

void MSRPMessage::setToPath(const SAL::Array<MsrpUri>& path) {
  m_toPath = path;
  aString text;
  for (int i = 0; i < path.size(); ++i) {
    if (i > 0) text.append(' ');
    text.append(path[i].getUriText());
  }
  setHeader(kToPath, text);
}

// Field and header differ on purpose here: m_fromPath keeps the whole list while the header names
// its last URI. With a relay and an own URI, getFromPath returns both and the peer sees only the
// own one. An empty path gives an empty header value.
void MSRPMessage::setFromPath(const SAL::Array<MsrpUri>& path) {
  m_fromPath = path;
  setHeader(kFromPath, path.size() > 0 ? path[path.size() - 1].getUriText() : aString());
}

// ---- chunk -----------------------------------------------------------------------------------

void MSRPMessage::setByteRange(const MSRPByteRange& range) {
  if (range != m_byteRange) {
    m_byteRange = range;
    setHeader(kByteRange, range.toString());
  }
  // Runs even when the range is unchanged, because the flag also depends on the method and the
  // body, which may have changed since.
  updateContinuationFlag();
}

void MSRPMessage::setEmptySend() {
  m_method = MSRP_METHOD_SEND;
  updateRequestLine();
  // The end lies before the first byte, which is how a range of no bytes is expressed: 1-0/0.
  const MSRPByteRange empty(1, 0, 0);
  if (m_byteRange != empty) {
    m_byteRange = empty;
    setHeader(kByteRange, empty.toString());
  }
  updateContinuationFlag();
}

void MSRPMessage::setBody(const aString& body) {
  SAL_ASSERT_MSG(m_method == MSRP_METHOD_SEND || m_method == MSRP_METHOD_INVALID,
                 "m_method == MSRP_METHOD_SEND || m_method == MSRP_METHOD_INVALID");
  if (m_method != MSRP_METHOD_SEND) {
    m_method = MSRP_METHOD_SEND;
    updateRequestLine();
  }
  // Both base bodies get the same bytes, as MSRP has no transfer coding to undo. Content-Type is
  // not touched here; toString writes the body without a type line when that header is not set.
  m_wireBody = body;
  m_decodedBody = body;
  updateContinuationFlag();
}

// Decides between '$' and '+' by whether this chunk reaches the total. With a total of 52000,
// 10240 bytes from 1 end at 10240 and give '+', while 800 bytes from 51201 end at 52000 and give
// '$'. The range's own end value plays no part. Responses and AUTH keep the flag they have.
void MSRPMessage::updateContinuationFlag() {
  if (m_method == MSRP_METHOD_REPORT) {
    m_continuationFlag = MSRP_FLAG_COMPLETE;
    return;
  }
  if (m_method != MSRP_METHOD_SEND) return;
  const uint64_t length = uint64_t(m_wireBody.getLength());
  // The empty body is tested first: it is complete whatever the range says, and length - 1 would
  // be meaningless for it.
  if (length == 0 || m_byteRange.from + length - 1 == m_byteRange.total) {
    m_continuationFlag = MSRP_FLAG_COMPLETE;
    return;
  }
  // With an unknown total nothing shows whether more follows, so the flag stays as it was and the
  // sender has to set it.
  if (m_byteRange.total == MSRPByteRange::kUnknown) return;
  m_continuationFlag = MSRP_FLAG_CONTINUED;
}

// ---- reports ---------------------------------------------------------------------------------

void MSRPMessage::setStatusOk() {
  if (m_method != MSRP_METHOD_REPORT) {
    m_method = MSRP_METHOD_REPORT;
    updateRequestLine();
  }
  m_continuationFlag = MSRP_FLAG_COMPLETE;
  const MSRPStatus ok(200, "OK");
  // The comparison of MSRPStatus ignores the comment, so it is compared separately; otherwise a
  // 200 with another text would keep its old header.
  if (m_status != ok || m_status.comment != ok.comment) {
    m_status = ok;
    setHeader(kStatus, ok.toString());
  }
}

void MSRPMessage::setSuccessReport(bool on) {
  // Reports are off by default, so switching them off on a new message writes no header. "no"
  // appears only after they had been on.
  if (on == m_successReport) return;
  m_successReport = on;
  setHeader(kSuccessReport, on ? "yes" : "no");
}

void MSRPMessage::setFailureReport(int32_t mode) {
  if (mode == m_failureReport) return;
  m_failureReport = mode;
  // Yes is the meaning of a missing header, and parse reads it that way, so the header is removed
  // instead of written.
  if (mode == FAILURE_REPORT_YES)
    removeHeader(kFailureReport);
  else
    setHeader(kFailureReport, mode == FAILURE_REPORT_PARTIAL ? "partial" : "no");
}

// ---- start line -------------------------------------------------------------------------------

void MSRPMessage::updateRequestLine() {
  aString line(kStart);
  line.append(m_transactionId);
  switch (m_method) {
    case MSRP_METHOD_SEND:
      line.append(" SEND");
      break;
    case MSRP_METHOD_REPORT:
      line.append(" REPORT");
      break;
    case MSRP_METHOD_AUTH:
      line.append(" AUTH");
      break;
    default:
      if (m_statusCode < 1) {
        MSRP_MESSAGE_LOG(SAL::LOG_WARN, "%s: Invalid method");
        break;
      }
      // The blank after the code is written even when no reason follows.
      line.appendFormat(" %d ", int(m_statusCode));
      if (m_statusReason.isEmpty())
        MSRP_MESSAGE_LOG(SAL::LOG_WARN, "%s: Status reason is empty");
      else
        line.append(m_statusReason);
      break;
  }
  m_startLine = line;
}

// ---- writing ---------------------------------------------------------------------------------

int MSRPMessage::headerPartSize() const {
  // The two extra bytes are the CRLF of the start line.
  int size = m_startLine.getLength() + 2;
  const HeaderMap::Node* to = m_headers.findNode(kToPath);
  if (to) size += headerLinesSize(to->key, to->value);
  const HeaderMap::Node* from = m_headers.findNode(kFromPath);
  if (from) size += headerLinesSize(from->key, from->value);
  for (HeaderMap::Node* pos = m_headers.getStartPosition(); pos; pos = m_headers.getNext(pos)) {
    if (isPathOrType(pos->key)) continue;
    size += headerLinesSize(pos->key, pos->value);
  }
  return size;
}

void MSRPMessage::writeHeaders(aString& out, char*& cursor) const {
  if (!cursor) {
    out.empty();
    // Only a call without a cursor sizes the string. toString passes its own cursor, because
    // resizing here would drop the room it reserved for body and end line.
    cursor = out.getBufferSetLength(headerPartSize());
    if (!cursor) return;
  }
  writeBytes(cursor, m_startLine.c_str(), m_startLine.getLength());
  writeBytes(cursor, "\r\n", 2);
  if (const HeaderMap::Node* to = m_headers.findNode(kToPath)) writeHeaderLines(cursor, to->key, to->value);
  if (const HeaderMap::Node* from = m_headers.findNode(kFromPath)) writeHeaderLines(cursor, from->key, from->value);
  for (HeaderMap::Node* pos = m_headers.getStartPosition(); pos; pos = m_headers.getNext(pos)) {
    // Has to skip the same headers as headerPartSize; an extra line here would run past the end of
    // the buffer.
    if (isPathOrType(pos->key)) continue;
    writeHeaderLines(cursor, pos->key, pos->value);
  }
}

void MSRPMessage::toString(aString& out) const {
  const int bodyLength = m_wireBody.getLength();
  const HeaderMap::Node* type = bodyLength > 0 ? m_headers.findNode(kContentType) : nullptr;
  int size = headerPartSize();
  if (bodyLength > 0) size += (type ? headerLinesSize(type->key, type->value) : 0) + 2 + bodyLength + 2;
  // The end line: dashes, identifier, one flag byte and CRLF. With a generated identifier that is
  // 7 + 24 + 1 + 2 = 34 bytes.
  size += kDashCount + m_transactionId.getLength() + 1 + 2;

  out.empty();
  char* const buffer = out.getBufferSetLength(size);
  if (!buffer) return;
  char* cursor = buffer;
  writeHeaders(out, cursor);
  if (bodyLength > 0) {
    if (type) writeHeaderLines(cursor, type->key, type->value);
    writeBytes(cursor, "\r\n", 2);
    writeBytes(cursor, m_wireBody.c_str(), bodyLength);
    writeBytes(cursor, "\r\n", 2);
  }
  writeBytes(cursor, kDashes, kDashCount);
  writeBytes(cursor, m_transactionId.c_str(), m_transactionId.getLength());
  *cursor++ = char(m_continuationFlag);
  writeBytes(cursor, "\r\n", 2);
  // Catches any drift between the size computed above and the bytes written.
  SAL_ASSERT_MSG(cursor - buffer == size, "nEndPos == nSize");
}

// ---- stream split ----------------------------------------------------------------------------

int MSRPMessage::getNextMessagePos(const char* data, int length, bool* corrupt) {
  if (corrupt) *corrupt = false;
  if (!data || length <= 0) return 0;
  const char* const end = data + length;
  const char* p = data;
  while (p < end && isLineEnd(*p)) ++p;
  const int available = int(end - p);
  if (available < kStartLength) {
    // Compares as much of "MSRP " as has arrived: "MS" may still become a message, "HT" cannot.
    // With no bytes left after the line ends the comparison succeeds and the result is simply 0.
    if (corrupt && std::memcmp(p, kStart, size_t(available)) != 0) *corrupt = true;
    return 0;
  }
  if (std::memcmp(p, kStart, kStartLength) != 0) {
    if (corrupt) *corrupt = true;
    return 0;
  }
  p += kStartLength;
  const char* tidEnd = static_cast<const char*>(std::memchr(p, ' ', size_t(end - p)));
  // No blank yet means the identifier may be cut off. tidEnd then equals end, the marker search
  // has nothing to look at, and the result is 0 until more data comes.
  if (!tidEnd) tidEnd = end;
  const char* const tid = p;
  const int tidLength = int(tidEnd - tid);
  const char* marker;
  if (tidLength > 0) {
    // The search starts inside the start line, so there is no lineStart to pass; the "MSRP "
    // before it makes the look at the preceding byte valid.
    marker = findEndLine(tidEnd, end, nullptr, tid, tidLength);
    if (!marker) return 0;
  } else {
    bool lineEnded = false;
    for (const char* q = tidEnd; q < end && !lineEnded; ++q) lineEnded = isLineEnd(*q);
    // An empty identifier is judged only when the first line has ended; until then more data is
    // awaited.
    if (!lineEnded) return 0;
    MSRP_MESSAGE_LOG(SAL::LOG_ERROR, "%s: Missing transaction identifier, this is unusual");
    // With length 0 the dashes alone count as the marker.
    marker = findEndLine(tidEnd, end, nullptr, tid, 0);
    if (!marker) return kStreamCorrupt;
  }
  const char* flag = marker + kDashCount + tidLength;
  // The marker is there but its flag byte has not arrived yet, so this is incomplete and not
  // corrupt.
  if (flag >= end) return 0;
  if (!isFlag(*flag)) {
    MSRP_MESSAGE_LOG(SAL::LOG_DEBUG, "%s: Invalid continuation flag '%c'", *flag);
    if (corrupt) *corrupt = true;
    return 0;
  }
  ++flag;
  while (flag < end && isLineEnd(*flag)) ++flag;
  return int(flag - data);
}

// ---- parsing ---------------------------------------------------------------------------------

bool MSRPMessage::parse(const char* data, int length) {
  clear();
  if (!data || length <= 0) return false;
  SAL::TextScanner scanner(data, data + length);
  while (!scanner.atEnd() && isLineEnd(scanner.peek())) scanner.advance();
  aString startLine;
  if (!scanner.readLine(startLine)) return false;
  return parse(startLine, scanner.current(), scanner.remaining());
}

// Checks the framing first, then lets the base split headers and body, and last fills the MSRP
// fields by kind. Failures on the way clear the fields, so a refused message leaves nothing of the
// MSRP part behind.
bool MSRPMessage::parse(const aString& startLine, const char* rest, int length) {
  clear();
  if (!rest) length = 0;
  SAL::TextScanner line(startLine);
  aString tid;
  if (!line.skipString(kStart) || !line.readUntil(' ', tid, true) || !line.skipChar(' ')) {
    MSRP_MESSAGE_LOG(SAL::LOG_WARN, "%s: Error parsing header line %s", startLine.c_str());
    return false;
  }
  if (tid.isEmpty()) {
    MSRP_MESSAGE_LOG(SAL::LOG_WARN, "%s: Missing transaction identifier");
    return false;
  }
  const aString kind(line.current(), line.remaining());

  const char* const end = rest + length;
  // rest follows the start line directly and so begins a line itself; passing it as lineStart also
  // keeps findEndLine from reading the byte before it.
  const char* marker = findEndLine(rest, end, rest, tid.c_str(), tid.getLength());
  if (!marker) {
    MSRP_MESSAGE_LOG(SAL::LOG_DEBUG, "%s: Incomplete message (length %d, session %s)", length, tid.c_str());
    return false;
  }
  const char* flag = marker + kDashCount + tid.getLength();
  if (flag >= end) return false;
  if (!isFlag(*flag)) {
    MSRP_MESSAGE_LOG(SAL::LOG_DEBUG, "%s: Invalid continuation flag '%c'", *flag);
    return false;
  }
  // The CRLF before the end line belongs to the framing, not to the headers
  // or the body.
  const char* contentEnd = marker;
  // Removes one CRLF at most: a body "hi\r\n" is sent as "hi\r\n\r\n" before the end line and
  // comes back as "hi\r\n". The length test keeps both reads inside rest when the marker stands at
  // its very start.
  if (contentEnd - rest >= 2 && contentEnd[-2] == '\r' && contentEnd[-1] == '\n') contentEnd -= 2;
  if (!SimpleMessage::parse(startLine.c_str(), startLine.getLength(), rest, int(contentEnd - rest), false)) {
    clearFields();
    return false;
  }
  m_transactionId = tid;
  m_continuationFlag = *flag;

  if (!checkHeader(kToPath) || !checkHeader(kFromPath)) {
    clear();
    return false;
  }
  readPath(*this, kToPath, m_toPath);
  readPath(*this, kFromPath, m_fromPath);
  if (hasHeader(kMessageId)) m_messageId = getHeader(kMessageId, 0);

  if (kind.compareNoCase("SEND") == 0) {
    m_method = MSRP_METHOD_SEND;
    if (hasHeader(kByteRange)) m_byteRange.parse(getHeader(kByteRange, 0));
  } else if (kind.compareNoCase("AUTH") == 0) {
    m_method = MSRP_METHOD_AUTH;
  } else if (kind.compareNoCase("REPORT") == 0) {
    m_method = MSRP_METHOD_REPORT;
    // A REPORT without Status is refused, but one with an unreadable Status passes, with m_status
    // cleared.
    if (!hasHeader(kStatus)) {
      clear();
      return false;
    }
    m_status.parse(getHeader(kStatus, 0));
    if (hasHeader(kByteRange)) m_byteRange.parse(getHeader(kByteRange, 0));
  } else {
    // A response: "<code> <reason>".
    SAL::TextScanner response(kind);
    uint32_t code = 0;
    // The upper limit keeps the code within the signed field it is stored in; zero is refused
    // because isResponse needs a code above 0.
    if (!response.readUnsigned(code) || code < 1 || code > uint32_t(INT32_MAX)) {
      MSRP_MESSAGE_LOG(SAL::LOG_WARN, "%s: Invalid MSRP method %s", kind.c_str());
      clear();
      return false;
    }
    m_statusCode = int32_t(code);
    // The code has at least one digit, so the search can begin at index 1. In "200 OK" the blank
    // is at 3 and the reason starts at 4; a bare "200" has no blank and leaves the reason empty.
    const int space = kind.find(' ', 1);
    if (space >= 0) m_statusReason = kind.mid(space + 1);
    // m_method stays MSRP_METHOD_INVALID, which marks a response, and the report headers below are
    // read for requests only.
    return true;
  }

  m_successReport = hasHeader(kSuccessReport) && getHeader(kSuccessReport, 0).compareNoCase("yes") == 0;
  // Anything but "no" or "partial" counts as yes, the same as a missing header.
  m_failureReport = FAILURE_REPORT_YES;
  if (hasHeader(kFailureReport)) {
    const aString& value = getHeader(kFailureReport, 0);
    if (value.compareNoCase("no") == 0)
      m_failureReport = FAILURE_REPORT_NO;
    else if (value.compareNoCase("partial") == 0)
      m_failureReport = FAILURE_REPORT_PARTIAL;
  }
  return true;
}

}  // namespace SIP
