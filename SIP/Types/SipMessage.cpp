// The SIP message: start-line parsing and building, compact header forms,
// comma lists, multipart bodies, summaries for logs, and the message handle.
#include "SIP/Types/SipMessage.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "SAL/Containers/Map.h"
#include "SAL/Log/Assert.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/OS/Time.h"
#include "SAL/Utils/Random.h"
#include "SAL/Utils/StringUtils.h"

SAL_LOG_CHANNEL(getLog, "sip.message")

namespace SIP {

namespace {

struct CompactName {
  const char* longName;
  int longLength;
  const char* compact;
};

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

// The compact letter of a long name (without case), null when it has none.
const char* compactLetterOf(const char* name) {
  const size_t length = std::strlen(name);
  for (const CompactName& entry : kCompactNames) {
    if (size_t(entry.longLength) == length && SAL::equalNoCase(entry.longName, length, name, length))
      return entry.compact;
  }
  return nullptr;
}

// Headers whose comma lists are split into separate values after reading.
const char* const kSplitHeaders[] = {
    "Accept",          "Accept-Encoding", "Accept-Language",  "Alert-Info",        "Allow",
    "Allow-Events",    "Call-Info",       "Contact",          "Content-Encoding",  "Content-Language",
    "Error-Info",      "In-Reply-To",     "Path",             "Proxy-Require",     "Record-Route",
    "Require",         "Route",           "Service-Route",    "Supported",         "Unsupported",
    "Via",             "Warning",         "P-Associated-URI", "Accept-Contact",    "Reject-Contact",
    "Request-Disposition"};

// Headers joined into one value before sending.
const char* const kJoinHeaders[] = {"Accept", "Allow", "Supported", "Require"};

const char kVersion[] = "SIP/2.0";

}  // namespace

// ---- construction ------------------------------------------------------------------------------

Message::Message() : m_creationTime(SAL::Time::currentTimeMs()) {}

Message::Message(int methodCode, const Uri& requestUri) : m_creationTime(SAL::Time::currentTimeMs()) {
  if (methodCode >= Method::METHOD_FIRST && methodCode <= Method::METHOD_LAST) m_method = Method::fromCode(methodCode);
  m_version = kVersion;
  m_requestUri = requestUri;
  m_requestUriText = requestUri.getUriText();
  buildStartLine();
}

Message::Message(int statusCode) : m_creationTime(SAL::Time::currentTimeMs()) {
  m_statusCode = StatusCode::isValidCode(statusCode) ? statusCode : 0;
  m_version = kVersion;
  buildStartLine();
}

Message::Message(const char* raw, int length) : m_creationTime(SAL::Time::currentTimeMs()) { parse(raw, length); }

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
      m_reasonPhrase(other.m_reasonPhrase),
      m_version(other.m_version),
      m_multipartType(other.m_multipartType),
      m_multipartBoundary(other.m_multipartBoundary),
      m_parts(other.m_parts),
      m_stackText(other.m_stackText),
      m_source(other.m_source),
      m_destination(other.m_destination),
      m_identityText(other.m_identityText),
      m_flags(other.m_flags),
      m_creationTime(other.m_creationTime),
      m_stackBinding(other.m_stackBinding) {}

Message& Message::operator=(const Message& other) {
  if (this == &other) return *this;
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
  m_reasonPhrase = other.m_reasonPhrase;
  m_version = other.m_version;
  m_multipartType = other.m_multipartType;
  m_multipartBoundary = other.m_multipartBoundary;
  m_parts = other.m_parts;
  m_stackText = other.m_stackText;
  m_source = other.m_source;
  m_destination = other.m_destination;
  m_identityText = other.m_identityText;
  m_flags = other.m_flags;
  m_creationTime = other.m_creationTime;
  m_stackBinding = other.m_stackBinding;
  return *this;
}

Message::~Message() {}

void Message::clear() {
  SimpleMessage::clear();
  m_method = Method();
  m_statusCode = 0;
  m_requestUriText.empty();
  m_reasonPhrase.empty();
  m_version.empty();
  m_multipartBoundary.empty();
  if (!m_requestUri.getUriText().isEmpty() || !m_requestUri.getScheme().isEmpty()) m_requestUri.clear();
  m_parts.clear();
  if (!m_source.getHost().isEmpty() || !m_source.isTransportUnset() || m_source.getPort() != 0)
    m_source = TransportUri();
  if (!m_destination.getHost().isEmpty() || !m_destination.isTransportUnset() || m_destination.getPort() != 0)
    m_destination = TransportUri();
  m_context.clear();
  m_flags = 0;
}

// ---- parsing -------------------------------------------------------------------------------------

bool Message::parse(const char* raw, int length) {
  clear();
  if (!raw) return false;
  if (length < 0) length = int(std::strlen(raw));
  const char* const end = raw + length;
  const char* eol = raw;
  while (eol < end && *eol != '\r' && *eol != '\n') ++eol;
  const char* rest = eol;
  if (rest < end && *rest == '\r') ++rest;
  if (rest < end && *rest == '\n') ++rest;
  if (!SimpleMessage::parse(raw, int(eol - raw), rest, int(end - rest), true)) {
    clear();
    return false;
  }

  // "first second third": tokens up to a blank, one character skipped after each.
  const char* p = raw;
  const char* first = p;
  while (p < eol && *p != ' ') ++p;
  const char* firstEnd = p;
  if (p < eol) ++p;
  const char* second = p;
  while (p < eol && *p != ' ') ++p;
  const char* secondEnd = p;
  if (p < eol) ++p;
  const char* third = p;

  const int firstLength = int(firstEnd - first);
  if (!(firstLength == 7 && SAL::equalNoCase(first, 7, kVersion, 7))) {
    m_method = Method(first, firstLength);
    m_requestUriText.assign(second, int(secondEnd - second));
    if (!m_requestUriText.isEmpty()) m_requestUri.parse(m_requestUriText);
    m_version.assign(third, int(eol - third));
  } else {
    m_version.assign(first, firstLength);
    // A signed decimal of the second token; anything else than -1 and
    // 100..699 is stored as 0.
    long code = 0;
    const char* q = second;
    bool negative = false;
    if (q < secondEnd && (*q == '-' || *q == '+')) negative = *q++ == '-';
    const char* digits = q;
    while (q < secondEnd && *q >= '0' && *q <= '9' && code < 100000) code = code * 10 + (*q++ - '0');
    if (q == digits) code = 0;
    if (negative) code = -code;
    m_statusCode = StatusCode::isValidCode(int(code)) ? int(code) : 0;
    m_reasonPhrase.assign(third, int(eol - third));
  }
  toLongForm();
  if (Mime::hasBoundary(*this)) m_parts.parse(*this);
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
    SAL::Array<aString> values;
    values.swap(source->value);
    m_headers.removeNode(source);
    if (values.size() == 0) continue;
    found = true;
    SAL::Array<aString>& target = m_headers[to];
    if (target.size() == 0)
      target.swap(values);
    else
      target.append(values);
  }
  return found;
}

bool Message::toCompactForm() { return convertCompact(1); }

bool Message::toLongForm() {
  m_compactForm = convertCompact(0);
  return m_compactForm;
}

bool Message::hasCompactHeaders() const { return const_cast<Message*>(this)->convertCompact(2); }

void Message::splitMultiValueHeaders() {
  for (const char* name : kSplitHeaders) splitHeader(name);
}

void Message::joinListHeaders() {
  for (const char* name : kJoinHeaders) joinHeader(name);
}

// ---- writing ----------------------------------------------------------------------------------------

bool Message::isCommaSeparated(const char* name) const {
  if (!name || !*name) return false;
  return strcasecmp(name, "Allow") == 0 || strcasecmp(name, "Path") == 0 || strcasecmp(name, "Service-Route") == 0;
}

bool Message::isSuppressedHeader(const aString&) const { return false; }

void Message::writeHeader(const char* name, char*& cursor, HeaderNameList& written) const {
  if (!name) return;
  if (const char* letter = compactLetterOf(name)) {
    const HeaderMap::Node* node = m_headers.findNode(letter);
    if (node && node->value.size() > 0) {
      writeHeaderValues(letter, 1, node->value, isCommaSeparated(letter), cursor);
      written.add(letter, 1);
    }
  }
  SimpleMessage::writeHeader(name, cursor, written);
}

void Message::toString(aString& out) const {
  if (m_method.getCode() == Method::KEEPALIVE) {
    out = "\r\n\r\n";
    return;
  }
  if (m_compactForm) {
    Message copy(*this);
    copy.toCompactForm();
    copy.m_compactForm = false;
    copy.toString(out);
    return;
  }
  SimpleMessage::toString(out);
}

void Message::toLogString(aString& out) const {
  aString text;
  toString(text);
  maskSecrets(text.c_str(), text.getLength(), out);
}

void Message::dump(const char* prefix) const {
  if (!getLog(SAL::LOG_DEBUG)) return;
  aString text;
  toLogString(text);
  SAL_LOG_DEBUG(getLog, "%s%s", prefix ? prefix : "", text.c_str());
}

// ---- start line ----------------------------------------------------------------------------------------

void Message::buildStartLine() {
  if (m_method.isValid() || (m_statusCode == 0 && !m_method.getName().isEmpty())) {
    m_startLine.format("%s %s %s", m_method.getName().c_str(), m_requestUriText.c_str(), m_version.c_str());
  } else {
    const char* reason = m_reasonPhrase.isEmpty() ? StatusCode::getReasonPhrase(m_statusCode) : m_reasonPhrase.c_str();
    m_startLine.format("%s %d %s", m_version.c_str(), m_statusCode, reason);
  }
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
  m_requestUriText = uri.getUriText();
  if (m_version.isEmpty()) m_version = kVersion;
  buildStartLine();
}

void Message::setReasonPhrase(const aString& reason) {
  m_reasonPhrase = reason;
  buildStartLine();
}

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

const aString& Message::getTopViaBranch() {
  if (m_transactionBranch.isEmpty()) {
    Via via;
    if (getTopVia(via)) m_transactionBranch = via.getBranch();
  }
  return m_transactionBranch;
}

void Message::attachTransaction(const aString& branch, uint32_t word) {
  m_transactionBranch = branch;
  m_transactionWord = word;
}

bool Message::isValid() const {
  const bool startOk = (isRequest() && m_requestUri.isValid()) || (!isRequest() && m_statusCode != 0);
  return startOk && hasHeader("From") && hasHeader("To") && hasHeader("Via") && hasHeader("CSeq") &&
         hasHeader("Call-ID");
}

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

bool Message::isOutOfDialogRequest() const {
  if (!isRequest()) return false;
  SipUri to;
  if (hasHeader("To")) to.parse(getHeader("To"));
  return !to.hasHdrParameter("tag");
}

bool Message::isDialogCreatingRequest() const { return m_method.createsDialog() && isOutOfDialogRequest(); }

void Message::setSourceAddress(const SAL::Host& address, int transport) {
  SAL_ASSERT_MSG(address.getPort() != 0, "host.port()");
  m_source.setAddress(address, transport);
}

void Message::setDestinationAddress(const SAL::Host& address, int transport) {
  SAL_ASSERT_MSG(address.getPort() != 0, "host.port()");
  m_destination.setAddress(address, transport);
}

void Message::setContext(const SAL::SmartPtr<RefCounter>& context) {
  SAL_ASSERT_MSG(!context.isNull(), "ptr");
  m_context = context;
}

aString Message::getSummary() const {
  aString summary;
  const char* what = isRequest() ? m_method.getName().c_str() : StatusCode::getReasonPhrase(m_statusCode);
  summary.format("%s %s ", what, m_requestUri.getNameAddrText().c_str());
  if (hasHeader("Call-ID")) summary.appendFormat("Call id '%s', ", getHeader("Call-ID").c_str());
  aString tag;
  if (hasHeader("From")) {
    SipUri from;
    from.parse(getHeader("From"));
    if (from.getTag(tag)) summary.appendFormat("From tag '%s', ", tag.c_str());
  }
  if (hasHeader("To")) {
    SipUri to;
    to.parse(getHeader("To"));
    if (to.getTag(tag)) summary.appendFormat("To tag '%s', ", tag.c_str());
  }
  if (hasHeader("Via")) {
    Via via(getHeader("Via"));
    const aString branch = via.getBranch();
    if (!branch.isEmpty()) summary.appendFormat("Branch '%s'", branch.c_str());
  }
  return summary;
}

// ---- multipart body ----------------------------------------------------------------------------------------

void Message::updateMultipart() {
  if (m_multipartBoundary.isEmpty()) {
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
  m_wireBody = body;
  m_decodedBody.swap(body);
  setHeader("Content-Length", aString(m_wireBody.getLength()));
}

void Message::addPart(const SimpleMessage& part) {
  m_parts.partList().add(part);
  updateMultipart();
}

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

void Message::setBody(const char* bytes, int length) {
  SimpleMessage::setBody(bytes, length, true);
  if (Mime::hasBoundary(*this))
    m_parts.parse(*this);
  else
    m_parts.clear();
}

// ---- the handle ------------------------------------------------------------------------------------------------

MessagePtr::MessagePtr() { m_ptr.attach(new Message(-1)); }

MessagePtr::MessagePtr(const aString& callId) {
  m_ptr.attach(new Message(-1));
  m_ptr->setHeader("Call-ID", callId);
}

MessagePtr::MessagePtr(const char* raw, int length) { parse(raw, length); }

MessagePtr::~MessagePtr() {}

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

MessagePtr MessagePtr::createResponse(int statusCode) {
  MessagePtr handle(nullptr);
  handle.m_ptr.attach(new Message(statusCode));
  return handle;
}

MessagePtr MessagePtr::createKeepAlive() {
  MessagePtr handle = createRequest(Method::KEEPALIVE, SipUri());
  handle->m_requestUriText = "sip:";
  handle->m_requestUri.parse("sip:");
  handle->buildStartLine();
  return handle;
}

MessagePtr MessagePtr::clone(const Message* message) {
  MessagePtr handle(nullptr);
  handle.m_ptr.attach(message ? new Message(*message) : new Message());
  return handle;
}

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
    if (message->decompressGzip() && Mime::hasBoundary(*message)) message->m_parts.parse(*message);
  }
  m_ptr.swap(message);
  return true;
}

const aString& MessagePtr::getStartLine() const {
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
