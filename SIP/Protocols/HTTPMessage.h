#pragma once
// SIP::HTTPMessage: one HTTP/1.1 request or response of the HTTP client. A
// user builds a request (method, URL, headers, body, per-request options),
// hands it to SIP::HTTPTransport and gets the transaction's copy back with the
// response, a message of the same class. The class also parses a complete
// HTTP text (request or response); the transaction's response reader uses
// the header part of that parser (parseHeader).
//
// Not reference counted: held by value or as a member. Not synchronised.
#include <cstdint>

#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SAL/OS/Certificate.h"
#include "SAL/OS/TLSSocket.h"
#include "SIP/Types/SimpleMessage.h"
#include "SIP/Types/Uri.h"

namespace SIP {

// Per-request option bits (fixed values: callers set them as numbers).
enum HTTPFlags : uint32_t {
  HTTP_FLAG_CELLULAR = 0x1,                 // bind to the cellular interface
  HTTP_FLAG_ABSOLUTE_URL = 0x2,             // request line carries the whole URL (plain proxy)
  HTTP_FLAG_VERIFY_CERT = 0x4,              // TLS: always verify the server
  HTTP_FLAG_NO_PROXY = 0x8,                 // never use a proxy (unless forced)
  HTTP_FLAG_NO_TRACE = 0x10,                // a TLS connection stays out of the packet trace
  HTTP_FLAG_STOP_TIMER_AFTER_SEND = 0x20,   // the time-out stops once the request is written
  HTTP_FLAG_FORCE_PROXY = 0x40,             // always use a proxy; fail when it is unusable
  HTTP_FLAG_NO_VERIFY_CERT = 0x80,          // TLS through a tunnel: never verify the server
  HTTP_FLAG_CLIENT_CERT = 0x100,            // a client certificate and key are loaded
};

// Client-side error codes of a failed request (getError).
enum HTTPError : int32_t {
  HTTP_ERROR_NONE = 0,
  HTTP_ERROR_NO_ENDPOINT = 1,
  HTTP_ERROR_PROXY = 2,
  HTTP_ERROR_BIND_CELLULAR = 3,
  HTTP_ERROR_CONNECTION = 4,
  HTTP_ERROR_CANCELLED = 5,
  HTTP_ERROR_TIMEOUT = 6,
  HTTP_ERROR_SSL_DISABLED = 7,
  HTTP_ERROR_SSL_CERT_UNTRUSTED = 8,
  HTTP_ERROR_SSL_CERT_NOT_YET_VALID = 9,
  HTTP_ERROR_SSL_CERT_HAS_EXPIRED = 10,
};

class HTTPMessage : public SimpleMessage {
 public:
  // Method codes.
  enum Method : int32_t {
    METHOD_NONE = -1,
    METHOD_GET = 0,
    METHOD_POST = 1,
    METHOD_HEAD = 2,
    METHOD_PUT = 3,
    METHOD_OPTIONS = 4,
    METHOD_TRACE = 5,
    METHOD_DELETE = 6,
  };

  HTTPMessage();
  // Copies everything but the error code (0) and the TLS session (none); the
  // client certificate is duplicated.
  HTTPMessage(const HTTPMessage& other);
  // A request for the URL: "Host" set, target and request line built.
  HTTPMessage(const Uri& url, int method);
  // A response: "version code reason".
  HTTPMessage(int statusCode, const char* reason, const char* version);
  explicit HTTPMessage(const aString& text);
  HTTPMessage(const char* text, int length);
  ~HTTPMessage() override;
  // Copies everything, the error code and the TLS session included.
  HTTPMessage& operator=(const HTTPMessage& other);

  // Resets URL, method, status, target, reason and version, then the base;
  // options, trace category, error, session and certificate stay.
  void clear() override;
  // A text without the blank line after its headers is incomplete.
  bool requiresHeaderEnd() const override;

  // Parses a whole request or response; false on a text of one line or
  // less, a header that does not parse, or a body shorter than its
  // "Content-Length".
  bool parse(const char* text, int length);
  bool parse(const aString& text) { return parse(text.c_str(), text.getLength()); }
  // The same without the body-length check: a header block (status or
  // request line, headers, blank line) read off a connection.
  bool parseHeader(const char* text, int length);

  // Cuts an absolute "http://" target down to its path.
  static void fixURL(aString& target);

  void setMethod(int method);
  int getMethod() const { return m_nMethod; }
  const char* getMethodName() const { return methodToString(m_nMethod); }
  void setUrl(const Uri& url);
  const Uri& getUrl() const { return m_url; }
  const aString& getTarget() const { return m_target; }
  const aString& getReason() const { return m_reason; }
  const aString& getVersion() const { return m_version; }
  void setStatus(int code, const char* reason);
  int getStatusCode() const { return m_nStatusCode; }
  void setVersion(const char* version);
  bool hasMethod() const { return m_nMethod != -1; }
  bool hasStatus() const { return m_nStatusCode != -1; }
  bool isInformational() const { return m_nStatusCode / 100 == 1; }
  bool isSuccess() const { return m_nStatusCode / 100 == 2; }
  bool isRedirect() const { return m_nStatusCode / 100 == 3; }
  bool isClientError() const { return m_nStatusCode / 100 == 4; }
  bool isServerError() const { return m_nStatusCode / 100 == 5; }
  bool isError() const { return m_nStatusCode / 100 >= 4; }
  void setError(int error) { m_nError = error; }
  int getError() const { return m_nError; }
  void setTraceCategory(uint32_t category) { m_nTraceCategory = category; }
  uint32_t getTraceCategory() const { return m_nTraceCategory; }
  void setSslSession(SAL::SslSession* session) { m_sslSession = session; }
  const SAL::SmartPtr<SAL::SslSession>& getSslSession() const { return m_sslSession; }
  // The body as carried on the wire.
  const aString& getBody() const { return getWireBody(); }
  // Takes a received body over as the wire body without copying it (the
  // decoded body follows, without a copy of its own when it needs no
  // decoding); with setLength "Content-Length" is set too.
  void takeBody(aString&& body, bool setLength);

  // Option setters (one per bit).
  uint32_t getFlags() const { return m_nFlags; }
  void setFlags(uint32_t flags);
  void setCellular(bool on) { setFlag(HTTP_FLAG_CELLULAR, on); }
  void setAbsoluteUrl(bool on);
  // Sets HTTP_FLAG_VERIFY_CERT and clears HTTP_FLAG_NO_VERIFY_CERT.
  void setVerifyCert();
  // Sets HTTP_FLAG_NO_VERIFY_CERT and clears HTTP_FLAG_VERIFY_CERT.
  void setNoVerifyCert();
  void setNoProxy(bool on) { setFlag(HTTP_FLAG_NO_PROXY, on); }
  void setNoTrace(bool on) { setFlag(HTTP_FLAG_NO_TRACE, on); }
  void setStopTimerAfterSend(bool on) { setFlag(HTTP_FLAG_STOP_TIMER_AFTER_SEND, on); }
  void setForceProxy(bool on) { setFlag(HTTP_FLAG_FORCE_PROXY, on); }

  // Client certificate and key presented on an https connection; each load
  // clears HTTP_FLAG_CLIENT_CERT first and sets it on success.
  void setClientCertificate(const char* certificateFile, const char* keyFile, const char* passphrase);
  void setClientCertificateData(const char* certificatePem, const char* keyPem, const char* passphrase);
  void setClientCertificate(const SAL::SelfSignedCert& certificate);
  const SAL::SelfSignedCert& getClientCertificate() const { return m_clientCertificate; }

  static const char* methodToString(int method);
  // -1 for an unknown text (compared without case).
  static int methodFromString(const char* text);

  // Splits "version code [reason]": the code is three decimal digits; the
  // reason may be empty. False on anything else.
  static bool splitStatusLine(const char* line, int length, aString& version, int& code, aString& reason);

  // A header text for logs: the values of Authorization,
  // Proxy-Authorization, Authentication-Info, Proxy-Authentication-Info
  // (their rspauth is a digest over the password's hash), Cookie and
  // Set-Cookie are masked; the body after the blank line is dropped unless
  // withBody.
  static void maskForLog(const char* text, int length, aString& out, bool withBody);
  // A URL or request line for logs: the values of query parameters whose
  // names mark a secret (token, OTP, password, key) become "(N bytes)".
  static aString maskUrlForLog(const aString& url);
  // This message for logs (start line, masked headers, body only with withBody).
  aString toLogText(bool withBody) const;

 private:
  void setFlag(uint32_t bit, bool on) { m_nFlags = on ? (m_nFlags | bit) : (m_nFlags & ~bit); }
  void computeTarget();
  void buildRequestLine();
  void buildStatusLine();
  bool parseText(const char* text, int length, bool checkBodyLength);

  int32_t m_nMethod = -1;
  int32_t m_nStatusCode = -1;
  int32_t m_nError = 0;
  aString m_target;
  Uri m_url;
  aString m_reason;
  aString m_version;
  uint32_t m_nFlags = 0;
  uint32_t m_nTraceCategory = 0;
  SAL::SmartPtr<SAL::SslSession> m_sslSession;
  SAL::SelfSignedCert m_clientCertificate;
};

}  // namespace SIP
