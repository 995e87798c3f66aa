/*
 * Builds HTTP/1.1 start lines from stored parts, parses request and response texts back into those
 * parts, and renders messages for logs with secrets masked. Outgoing, a URL passes through
 * computeTarget, which percent-encodes its path into m_target, and then buildRequestLine, which
 * hands method and target to the base class as the start line. Incoming, parseText clears the
 * message, lets SimpleMessage take headers and body, and reads the first line as a request or a
 * status line. The start line is a stored string, so a changed part shows in it only after a
 * rebuild.
 */
#include "SIP/Protocols/HTTPMessage.h"

#include <cstring>

#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/SecretKeys.h"

namespace SIP {

SAL_LOG_CHANNEL(getLog, "sip.message.http")

namespace {

// The index is the method code, so the order must match HTTPMessage::Method: "PUT" at 3 is
// METHOD_PUT. Both conversions between text and code rely on it.
const char* const kMethods[] = {"GET", "POST", "HEAD", "PUT", "OPTIONS", "TRACE", "DELETE"};
constexpr int kMethodCount = int(sizeof kMethods / sizeof kMethods[0]);

// Percent-encoding: the bytes `keep` accepts stay, every other byte becomes
// %XX (upper-case hex).
template <typename Keep>
aString percentEncode(const char* text, int length, Keep keep) {
  static const char kHex[] = "0123456789ABCDEF";
  aString out;
  for (int i = 0; i < length; ++i) {
    // Unsigned, so that a byte above 0x7F gives table indexes from 0 to 15: 0xE9 yields 14 and 9,
    // written "%E9". A negative char would index outside kHex.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (keep(c)) {
      out.append(char(c));
    } else {
      out.append('%');
      out.append(kHex[c >> 4]);
      out.append(kHex[c & 15]);
    }
  }
  return out;
}

// A request path: letters, digits and $-_.+!*'(),/~ stay.
aString encodePath(const char* text, int length) {
  return percentEncode(text, length, [](unsigned char c) {
    // The zero test is needed because strchr also finds the terminator and would let a zero byte
    // through. "%" is not among the kept characters, so it becomes "%25".
    return c != 0 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::strchr("$-_.+!*'(),/~", c) != nullptr);
  });
}

// The bytes that no part of a URI carries as they are (RFC 3986) are
// encoded: blanks and other controls, bytes above 0x7E, the double quote,
// angle and square brackets (a literal host's alone), backslash, caret,
// grave accent and the curly brackets and bar; and, in a path, the "?" and
// "#" that would end it. The others stay.
aString encodeUnsafe(const char* text, int length) {
  return percentEncode(text, length, [](unsigned char c) {
    // The lower bound already excludes zero, so strchr is never asked for the terminator here. "%"
    // stays, unlike in encodePath.
    return c > 0x20 && c < 0x7F && std::strchr("\"<>[\\]^`{|}?#", c) == nullptr;
  });
}

bool startsWithNoCase(const aString& text, const char* prefix) {
  const int n = int(std::strlen(prefix));
  return text.getLength() >= n && aString(text.c_str(), n).compareNoCase(prefix) == 0;
}

}  // namespace

HTTPMessage::HTTPMessage() = default;

// The members are listed by hand: a new field must be added here and in operator=, or copies
// silently lose it.
HTTPMessage::HTTPMessage(const HTTPMessage& other)
    : SimpleMessage(other),
      m_nMethod(other.m_nMethod),
      m_nStatusCode(other.m_nStatusCode),
      m_nError(0),
      m_target(other.m_target),
      m_url(other.m_url),
      m_reason(other.m_reason),
      m_version(other.m_version),
      m_nFlags(other.m_nFlags),
      m_nTraceCategory(other.m_nTraceCategory),
      m_clientCertificate(other.m_clientCertificate) {}

HTTPMessage::HTTPMessage(const Uri& url, int method) : m_nMethod(method), m_url(url) {
  SAL_LOG_DEBUG(getLog, "Using host %s", url.getHost().c_str());
  aString host;
  // Port 0 means that the URL names no port; otherwise the header reads like "example.com:8080".
  if (url.getPort() != 0)
    host.format("%s:%hu", url.getHost().c_str(), url.getPort());
  else
    host = url.getHost();
  setHeader("Host", host);
  computeTarget();
  buildRequestLine();
}

HTTPMessage::HTTPMessage(int statusCode, const char* reason, const char* version)
    : m_nStatusCode(statusCode), m_reason(reason ? reason : ""), m_version(version ? version : "") {
  buildStatusLine();
}

HTTPMessage::HTTPMessage(const aString& text) { parse(text); }

HTTPMessage::HTTPMessage(const char* text, int length) { parse(text, length); }

HTTPMessage::~HTTPMessage() = default;

HTTPMessage& HTTPMessage::operator=(const HTTPMessage& other) {
  if (this == &other) return *this;
  SimpleMessage::operator=(other);
  m_nMethod = other.m_nMethod;
  m_nStatusCode = other.m_nStatusCode;
  m_nError = other.m_nError;
  m_target = other.m_target;
  m_url = other.m_url;
  m_reason = other.m_reason;
  m_version = other.m_version;
  m_nFlags = other.m_nFlags;
  m_nTraceCategory = other.m_nTraceCategory;
  m_sslSession = other.m_sslSession;
  m_clientCertificate = other.m_clientCertificate;
  return *this;
}

void HTTPMessage::clear() {
  m_url.clear();
  m_nMethod = -1;
  m_nStatusCode = -1;
  // aString::empty() empties the string; it is not a test as in the standard containers.
  m_target.empty();
  m_reason.empty();
  m_version.empty();
  SimpleMessage::clear();
}

bool HTTPMessage::requiresHeaderEnd() const { return true; }

const char* HTTPMessage::methodToString(int method) {
  return method >= 0 && method < kMethodCount ? kMethods[method] : "";
}

int HTTPMessage::methodFromString(const char* text) {
  if (!text) return -1;
  for (int i = 0; i < kMethodCount; ++i)
    if (aString(text).compareNoCase(kMethods[i]) == 0) return i;
  return -1;
}

void HTTPMessage::computeTarget() {
  // The path up to its first ";" is percent-encoded; the rest is kept but
  // for the bytes a URI never carries as they are in a path (a blank there,
  // as in a node selector's value, would cut the request line). A "?" in
  // the path (a node selector's value) is data: the query is not in it.
  const aString& path = m_url.getPath();
  // Without a ";" the whole path goes through encodePath and the second encoder gets a length of
  // 0.
  int cut = path.getLength();
  for (int i = 0; i < path.getLength(); ++i) {
    if (path[i] == ';') {
      cut = i;
      break;
    }
  }
  // The encoding is done on a copy, so m_url keeps the path as it was given. The path "/a b;n=x y"
  // has its cut at 4 and becomes "/a%20b;n=x%20y".
  Uri copy(m_url);
  aString encoded = encodePath(path.c_str(), cut);
  encoded.append(encodeUnsafe(path.c_str() + cut, path.getLength() - cut));
  copy.setPath(encoded);
  m_target = copy.getResource();
}

void HTTPMessage::buildRequestLine() {
  aString line;
  const aString& target = (m_nFlags & HTTP_FLAG_ABSOLUTE_URL) ? m_url.getUriText() : m_target;
  // The version is fixed here and m_version plays no part, even if the message was parsed from a
  // request with another version.
  line.format("%s %s %s", methodToString(m_nMethod), target.c_str(), "HTTP/1.1");
  setStartLine(line);
}

void HTTPMessage::buildStatusLine() {
  aString line;
  line.format("%s %d %s", m_version.c_str(), int(m_nStatusCode), m_reason.c_str());
  setStartLine(line);
}

void HTTPMessage::setMethod(int method) {
  m_nMethod = method;
  buildRequestLine();
}

// The target must be recomputed before the line is rebuilt, since the line is made from m_target.
// The "Host" header set by the constructor is not touched.
void HTTPMessage::setUrl(const Uri& url) {
  m_url = url;
  computeTarget();
  buildRequestLine();
}

void HTTPMessage::setStatus(int code, const char* reason) {
  m_nStatusCode = code;
  m_reason = reason ? reason : "";
  buildStatusLine();
}

// Does not rebuild the status line: call it before setStatus for the new version to appear there.
void HTTPMessage::setVersion(const char* version) { m_version = version ? version : ""; }

// Replaces the whole word, HTTP_FLAG_CLIENT_CERT included, so a caller that wants to keep a loaded
// certificate in use must carry that bit over.
void HTTPMessage::setFlags(uint32_t flags) {
  // The XOR leaves the bits that differ: going from 0x2 to 0x6 gives 0x4, which does not contain
  // 0x2, so the line stays. The method test below keeps a response's status line from being
  // overwritten by a request line.
  const bool absoluteChanged = ((flags ^ m_nFlags) & HTTP_FLAG_ABSOLUTE_URL) != 0;
  m_nFlags = flags;
  if (absoluteChanged && m_nMethod >= 0) buildRequestLine();
}

void HTTPMessage::setAbsoluteUrl(bool on) {
  setFlag(HTTP_FLAG_ABSOLUTE_URL, on);
  buildRequestLine();
}

void HTTPMessage::setVerifyCert() {
  m_nFlags |= HTTP_FLAG_VERIFY_CERT;
  m_nFlags &= ~uint32_t(HTTP_FLAG_NO_VERIFY_CERT);
}

void HTTPMessage::setNoVerifyCert() {
  m_nFlags |= HTTP_FLAG_NO_VERIFY_CERT;
  m_nFlags &= ~uint32_t(HTTP_FLAG_VERIFY_CERT);
}

void HTTPMessage::takeBody(aString&& body, bool setLength) {
  // The wire body must be in place before the two calls below, which take no body argument and
  // work on the message's own state.
  m_wireBody = std::move(body);
  if (setLength) updateContentLength();
  decodeBodyInPlace();
}

void HTTPMessage::fixURL(aString& target) {
  if (target.getLength() < 10 || !startsWithNoCase(target, "http://")) return;
  const int slash = target.find('/', 10);
  if (slash < 0) return;
  target = target.mid(slash);
  SAL_LOG_INFO(getLog, "Fixed broken URL: %s", target.c_str());
}

// The outputs are reset before the line is read, so line must not point into version or reason.
// After a failure both are empty and the code is -1.
bool HTTPMessage::splitStatusLine(const char* line, int length, aString& version, int& code, aString& reason) {
  version.empty();
  reason.empty();
  code = -1;
  if (!line || length <= 0) return false;
  const char* p = line;
  const char* end = line + length;
  const char* space = static_cast<const char*>(std::memchr(p, ' ', size_t(end - p)));
  if (!space || space == p) return false;
  // The version: "HTTP/" and the digits of the protocol version.
  if (space - p < 6 || std::strncmp(p, "HTTP/", 5) != 0) return false;
  const char* q = space + 1;
  if (end - q < 3) return false;
  int value = 0;
  // For "HTTP/1.1 404 Not Found" the value runs 4, 40, 404.
  for (int i = 0; i < 3; ++i) {
    if (q[i] < '0' || q[i] > '9') return false;
    value = value * 10 + (q[i] - '0');
  }
  q += 3;
  // A fourth digit or other character right after the code fails the line, while "HTTP/1.1 200"
  // with nothing behind it passes with an empty reason.
  if (q < end && *q != ' ') return false;
  if (q < end) ++q;
  version.assign(p, int(space - p));
  code = value;
  reason.assign(q, int(end - q));
  return true;
}

// Works line by line, with inSecret carrying a masked header over to its continuation lines. A
// negative length means a zero-terminated text. The output is emptied first, so text must not
// point into out.
void HTTPMessage::maskForLog(const char* text, int length, aString& out, bool withBody) {
  static const char* const kSecret[] = {"Authorization", "Proxy-Authorization", "Authentication-Info",
                                        "Proxy-Authentication-Info", "Cookie", "Set-Cookie"};
  out.empty();
  if (!text) return;
  if (length < 0) length = int(std::strlen(text));
  const char* p = text;
  const char* const end = text + length;
  bool inSecret = false;
  bool first = true;
  while (p < end) {
    const char* lineEnd = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
    lineEnd = lineEnd ? lineEnd + 1 : end;
    // A line of only CR LF or LF ends the headers. The first line is exempt, as it always takes
    // the URL branch below.
    if (!first && lineEnd - p <= 2 && (*p == '\n' || *p == '\r')) {
      if (withBody)
        out.append(p, int(end - p));
      else
        out.append(p, int(lineEnd - p));
      return;
    }
    if (first) {
      // The request line: secret query values are masked.
      first = false;
      out.append(maskUrlForLog(aString(p, int(lineEnd - p))));
      p = lineEnd;
      continue;
    }
    // A line starting with a blank continues the header before it; after a masked header it is
    // dropped, or the rest of the secret would reach the log.
    if (inSecret && (*p == ' ' || *p == '\t')) {
      p = lineEnd;
      continue;
    }
    inSecret = false;
    const char* colon = static_cast<const char*>(std::memchr(p, ':', size_t(lineEnd - p)));
    if (colon) {
      const char* nameEnd = colon;
      while (nameEnd > p && (nameEnd[-1] == ' ' || nameEnd[-1] == '\t')) --nameEnd;
      const aString name(p, int(nameEnd - p));
      for (const char* secret : kSecret) {
        if (name.compareNoCase(secret) == 0) {
          inSecret = true;
          break;
        }
      }
      if (inSecret) {
        // The name and colon stay and the value goes whole, as in "Cookie: *****". The line end is
        // written as CR LF whatever the input had.
        out.append(p, int(colon + 1 - p));
        out.append(" *****\r\n");
        p = lineEnd;
        continue;
      }
    }
    out.append(p, int(lineEnd - p));
    p = lineEnd;
  }
}

// Walks the query item by item up to a blank or line end, then copies the remainder unchanged.
// "/a?token=abc HTTP/1.1" becomes "/a?token=(3 bytes) HTTP/1.1".
aString HTTPMessage::maskUrlForLog(const aString& url) {
  const int query = url.find('?');
  if (query < 0) return url;
  aString out(url.c_str(), query + 1);
  int pos = query + 1;
  const int length = url.getLength();
  while (pos <= length) {
    int end = pos;
    while (end < length && url[end] != '&' && url[end] != ' ' && url[end] != '\r' && url[end] != '\n') ++end;
    const aString item(url.c_str() + pos, end - pos);
    const int eq = item.find('=');
    // Needs a non-empty name and a non-empty value; an item like "token=" has nothing to hide and
    // is copied.
    if (eq > 0 && eq + 1 < item.getLength() && SAL::isSecretConfigKey(item.mid(0, eq).c_str())) {
      out.append(item.c_str(), eq + 1);
      out.appendFormat("(%d bytes)", item.getLength() - eq - 1);
    } else {
      out.append(item);
    }
    if (end >= length) break;
    if (url[end] != '&') {
      out.append(url.c_str() + end, length - end);
      break;
    }
    out.append('&');
    pos = end + 1;
  }
  return out;
}

aString HTTPMessage::toLogText(bool withBody) const {
  aString text, out;
  toString(text);
  maskForLog(text.c_str(), text.getLength(), out, withBody);
  return out;
}

bool HTTPMessage::parse(const char* text, int length) { return parseText(text, length, true); }

bool HTTPMessage::parseHeader(const char* text, int length) { return parseText(text, length, false); }

bool HTTPMessage::parseText(const char* text, int length, bool checkBodyLength) {
  // Clearing comes first, so text must not point into this message's own strings.
  clear();
  if (!text) return false;
  if (length < 0) length = int(std::strlen(text));
  const char* end = text + length;
  const char* lineEnd = text;
  while (lineEnd < end && *lineEnd != '\r' && *lineEnd != '\n') ++lineEnd;
  const char* rest = lineEnd;
  if (rest < end && *rest == '\r') ++rest;
  if (rest < end && *rest == '\n') ++rest;
  // More than two bytes must follow the first line: "GET / HTTP/1.1" followed only by a blank line
  // leaves 2 and is refused.
  if (end - rest <= 2) return false;
  if (!SimpleMessage::parse(text, int(lineEnd - text), rest, int(end - rest), false)) return false;

  const aString& start = getStartLine();
  const int space = start.find(' ');
  if (space <= 0) return false;
  const aString token = start.left(space);
  const int method = methodFromString(token.c_str());
  // A first word that is no known method falls to the status-line branch, so "PATCH /x HTTP/1.1"
  // fails there for want of "HTTP/" at its start.
  if (method >= 0) {
    aString name, target, version;
    if (!parseRequestLine(name, target, version)) return false;
    m_nMethod = method;
    m_target = target;
    m_version = version;
    if (startsWithNoCase(target, "http://")) {
      m_url.parse(target);
    } else {
      // A target such as "/a" has no host, so one is put in front to let Uri parse it. The host in
      // getUrl() then says nothing about the real server.
      aString dummy("http://DUMMY");
      dummy.append(target);
      m_url.parse(dummy);
    }
    // Runs after m_url was parsed, so an absolute URL keeps its host there while m_target is cut
    // to the path.
    fixURL(m_target);
  } else {
    int code = -1;
    if (!splitStatusLine(start.c_str(), start.getLength(), m_version, code, m_reason)) return false;
    m_nStatusCode = code;
  }

  if (checkBodyLength && hasHeader("Content-Length")) {
    // The announced length as a bounded number: digits beyond what any body
    // can hold only make it larger than the body.
    const aString& value = getHeader("Content-Length");
    uint64_t announced = 0;
    for (int i = 0; i < value.getLength() && value[i] >= '0' && value[i] <= '9'; ++i) {
      announced = announced * 10 + uint64_t(value[i] - '0');
      // Leaving the loop here keeps the number below 10 * 2^40 + 10, so the 64-bit value cannot
      // wrap round to a small one.
      if (announced > (uint64_t(1) << 40)) break;
    }
    // Only a body that is too short fails; a longer one is accepted.
    if (uint64_t(getWireBody().getLength()) < announced) {
      SAL_LOG_DEBUG(getLog, "Message is short");
      return false;
    }
  }
  SAL_LOG_DEBUG(getLog, "OK %s", hasHeader("Content-Length") ? getHeader("Content-Length").c_str() : "--");
  return true;
}

void HTTPMessage::setClientCertificate(const char* certificateFile, const char* keyFile, const char* passphrase) {
  // Cleared before any check, so every early return or failed load leaves the request without a
  // client certificate, even if one was loaded before.
  m_nFlags &= ~uint32_t(HTTP_FLAG_CLIENT_CERT);
  if (!certificateFile || !*certificateFile) {
    SAL_LOG_WARN(getLog, "Cert file is null");
    return;
  }
  // Without a key file the key is looked for in the certificate's own file, which then has to hold
  // both.
  const char* key = (keyFile && *keyFile) ? keyFile : certificateFile;
  const bool ok = m_clientCertificate.loadFromFile(certificateFile, key, passphrase ? passphrase : "");
  SAL_LOG_INFO(getLog, "result = %d", ok ? 1 : 0);
  if (ok) m_nFlags |= HTTP_FLAG_CLIENT_CERT;
}

void HTTPMessage::setClientCertificateData(const char* certificatePem, const char* keyPem, const char* passphrase) {
  m_nFlags &= ~uint32_t(HTTP_FLAG_CLIENT_CERT);
  if (!certificatePem || !*certificatePem) {
    SAL_LOG_WARN(getLog, "Cert file is null");
    return;
  }
  // The same fallback for PEM text: one string may carry certificate and key.
  const char* key = (keyPem && *keyPem) ? keyPem : certificatePem;
  const bool ok = m_clientCertificate.loadFromString(certificatePem, key, passphrase ? passphrase : "");
  SAL_LOG_INFO(getLog, "result = %d", ok ? 1 : 0);
  if (ok) m_nFlags |= HTTP_FLAG_CLIENT_CERT;
}

void HTTPMessage::setClientCertificate(const SAL::SelfSignedCert& certificate) {
  m_nFlags &= ~uint32_t(HTTP_FLAG_CLIENT_CERT);
  // Nothing is loaded here, so the object must already hold both a key and a certificate.
  if (!certificate.getKey() || !certificate.hasCertificate()) {
    SAL_LOG_WARN(getLog, "Cert is not valid");
    return;
  }
  SAL_LOG_INFO(getLog, "");
  m_clientCertificate = certificate;
  m_nFlags |= HTTP_FLAG_CLIENT_CERT;
}

}  // namespace SIP
