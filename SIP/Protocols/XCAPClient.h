#pragma once
// SIP::XCAPClient speaks XCAP (RFC 4825) to the XDM server over the HTTP
// transport: HEAD, GET, PUT and DELETE of documents and nodes, one request
// on the wire at a time, each with the identity header
// ("X-3GPP-Intended-Identity" by default), every result turned into a
// per-method callback. SIP::XCAPUri builds the XCAP URIs from the root URI,
// the application usage (AUID), the user's identity (XUI) and node steps.
//
// A successful GET's body is parsed (encoding as the document declares it)
// within kMaxDocumentBytes and SAL::kXmlMaxDepth; a body refused for its size
// or nesting ends the GET as failed, with an empty response and
// HTTP_ERROR_CONNECTION in the request, as a body the transport cannot take
// does. A body that simply does not parse still reaches GetSucceeded, with
// a document that has no root.
//
// Requests may be queued from any thread; results arrive on the socket-queue
// or a timer thread through the transport. m_lock guards the pending list
// and the current transaction; it is held while the transport's send is
// called for the head request.
#include <cstddef>
#include <cstdint>

#include "SAL/Containers/List.h"
#include "SAL/Containers/Map.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SAL/OS/Mutex.h"
#include "SIP/Protocols/HTTPMessage.h"
#include "SIP/Protocols/HTTPTransport.h"
#include "SIP/Types/Uri.h"

class TiXmlDocument;

namespace SIP {

class HTTPTransaction;

// One application usage: its MIME type, default document and root element.
struct XCAPAuidInfo {
  aString auid;
  aString mimeType;
  aString defaultDocument;  // empty: none
  aString rootElement;
};

class XCAPUri {
 public:
  // Everything stays empty when the AUID is not registered.
  XCAPUri(const aString& auid, const Uri& rootUri, const aString& xui);

  // "/element[@attribute="value"]" (or with single quotes when the value
  // holds a double quote) and "/element". False, nothing added, for a value
  // holding both quotes.
  bool addStep(const aString& element, const aString& attribute, const aString& value);
  void addStep(const aString& element);
  // "xmlns(prefix=namespace)"; add the bindings before the path is taken.
  void addNamespace(const aString& prefix, const aString& namespaceUri);
  const aString& getPath();
  const HttpUri& getUri();

 private:
  aString m_auid;
  aString m_documentPath;
  aString m_nodeSelector;
  aString m_namespaces;
  aString m_path;  // cached
  HttpUri m_uri;   // cached
  bool m_haveUri = false;
};

class XCAPClient : public HTTPResponseListener {
 public:
  // The largest GET body parsed as a document.
  static constexpr size_t kMaxDocumentBytes = 4 * 1024 * 1024;

  explicit XCAPClient(HTTPTransport* transport);
  XCAPClient(const Uri& rootUri, HTTPTransport* transport);
  ~XCAPClient() override;

  void setBaseURI(const Uri& rootUri);
  const HttpUri& getRootUri() const { return m_rootUri; }
  // Overrides the identity header's name (empty: "XDMS.IdentityHeader").
  void setIdentityHeader(const aString& name) { m_identityHeader = name; }

  // Requests with a full URI. Empty entity tag, content type or opaque
  // texts mean none.
  void sendHead(const aString& identity, const Uri& uri, const aString& opaque);
  void sendGet(const aString& identity, const Uri& uri, const aString& etag, const aString& opaque);
  void sendPut(const aString& identity, const Uri& uri, const aString& etag, const TiXmlDocument& document,
               const aString& contentType, const aString& opaque);
  void sendDelete(const aString& identity, const Uri& uri, const aString& etag, const aString& opaque);
  // Requests with a path under the root URI; false when the root is not valid.
  bool sendGet(const aString& identity, const aString& path, const aString& etag, const aString& opaque);
  bool sendPut(const aString& identity, const aString& path, const aString& etag, const TiXmlDocument& document,
               const aString& contentType, const aString& opaque);
  bool sendDelete(const aString& identity, const aString& path, const aString& etag, const aString& opaque);

  // Cancels the request on the wire and detaches from the transport.
  void quit();

  // The process-wide AUID table.
  static void registerAuids();
  // The record of the AUID, or null.
  static const XCAPAuidInfo* getAuidInfo(const aString& auid);

  // HTTPResponseListener
  int onHTTPResponse(HTTPMessage& request, HTTPMessage& response) override;
  void onHTTPError(HTTPMessage& request) override;

  // Results, one per method (same thread as the HTTP result).
  virtual void HeadSucceeded(const Uri& uri, HTTPMessage& response, HTTPMessage& request) = 0;
  virtual void HeadFailed(const Uri& uri, HTTPMessage& response, HTTPMessage& request);
  virtual void GetSucceeded(const Uri& uri, TiXmlDocument& document, HTTPMessage& response,
                            HTTPMessage& request) = 0;
  virtual void GetFailed(const Uri& uri, HTTPMessage& response, HTTPMessage& request);
  virtual void PutSucceeded(const Uri& uri, HTTPMessage& response, HTTPMessage& request);
  virtual void PutFailed(const Uri& uri, HTTPMessage& response, HTTPMessage& request);
  virtual void DeleteSucceeded(const Uri& uri, HTTPMessage& response, HTTPMessage& request);
  virtual void DeleteFailed(const Uri& uri, HTTPMessage& response, HTTPMessage& request);
  // Adds credentials to a request; nothing here.
  virtual void addAuthentication(HTTPMessage& request, const aString& identity);
  // Sets the request's trace category (512).
  virtual void setTraceOptions(HTTPMessage& request);

 protected:
  // Builds the request: identity header, opaque, authentication, trace options.
  void buildRequest(HTTPMessage& request, const aString& identity, const aString& opaque);
  // Queues the message; it is sent at once when nothing else is pending.
  void queue(const HTTPMessage& message);
  // Drops the head and sends the next pending request.
  void sendNext();
  // The root URI's text followed by the path; false when the root is invalid.
  bool uriForPath(const aString& path, HttpUri& out);

  aString m_identityHeader;
  SAL::SmartPtr<HTTPTransport> m_transport;  // guarded by m_lock
  SAL::List<HTTPMessage> m_pending;          // guarded by m_lock
  SAL::Mutex m_lock;
  SAL::SmartPtr<HTTPTransaction> m_current;  // guarded by m_lock
  HttpUri m_rootUri;
};

}  // namespace SIP
