/*
 * Builds XCAP document and node URIs and runs HTTP requests one after another. A static table
 * gives each registered AUID its default document and root element, and the URI code reads it, so
 * registerAuids() has to run before a URI is built. The send methods build a message and hand it
 * to queue(), which sends it at once only when nothing else is pending. The transport reports back
 * through onHTTPResponse() or onHTTPError(), which call the result callback for the method and
 * then sendNext(). The head of the pending list stands for the request on the wire until
 * sendNext() drops it.
 */
#include "SIP/Protocols/XCAPClient.h"

#include <tinyxml.h>

#include "SAL/Log/Assert.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SAL/Utils/XmlNormalizer.h"
#include "SIP/Protocols/HTTPTransaction.h"

namespace SIP {

SAL_LOG_CHANNEL(getLog, "sip.protocol.xcap")

namespace {

// The AUID table: filled once, read-only afterwards.
SAL::Mutex& auidLock() {
  // A function-local static is built on the first call, so the table and its lock can be used
  // whatever order static objects in other files are constructed in.
  static SAL::Mutex s_lock;
  return s_lock;
}

SAL::Map<aString, XCAPAuidInfo>& auidTable() {
  static SAL::Map<aString, XCAPAuidInfo> s_table;
  return s_table;
}

// Adds one record. A null document is stored as an empty string, which makes XCAPUri end the path
// at the user's identity; a null root means that the root element has the same name as the AUID.
void registerAuid(const char* auid, const char* mimeType, const char* document, const char* root) {
  SAL::Map<aString, XCAPAuidInfo>& table = auidTable();
  // A known AUID is left untouched, so a second registerAuids() changes nothing and records
  // already handed out by getAuidInfo() keep their contents.
  if (table.findNode(aString(auid))) return;
  XCAPAuidInfo& info = table[aString(auid)];
  info.auid = auid;
  info.mimeType = mimeType;
  info.defaultDocument = document ? document : "";
  info.rootElement = root ? root : auid;
}

}  // namespace

// ---- AUIDs ----------------------------------------------------------------------------------

void XCAPClient::registerAuids() {
  SAL::MutexLock lock(auidLock());
  registerAuid("xcap-caps", "application/xcap-caps+xml", "index", nullptr);
  registerAuid("resource-lists", "application/resource-lists+xml", "index", nullptr);
  registerAuid("rls-services", "application/rls-services+xml", "index", nullptr);
  registerAuid("org.openmobilealliance.pres-rules", "application/auth-policy+xml", "pres-rules", nullptr);
  registerAuid("org.openmobilealliance.xcap-directory", "application/vnd.oma.xcap-directory+xml", "directory.xml",
               "xcap-directory");
  registerAuid("org.openmobilealliance.pres-content", "application/vnd.oma.pres-content+xml", nullptr, nullptr);
  registerAuid("org.openmobilealliance.conv-history", "application/vnd.oma.im.history-list+xml", "conv-history",
               nullptr);
  registerAuid("org.openmobilealliance.deferred-list", "application/vnd.oma.im.deferred-list+xml", "deferred-list",
               nullptr);
  registerAuid("org.openmobilealliance.group-usage-list", "application/vnd.oma.group-usage-list+xml", "index",
               nullptr);
  registerAuid("pidf-manipulation", "application/pidf+xml", "perm-presence", nullptr);
  registerAuid("org.openmobilealliance.cab-address-book", "application/vnd.oma.cab-address-book+xml", nullptr,
               nullptr);
  registerAuid("org.openmobilealliance.cab-pcc", "application/vnd.oma.cab-pcc+xml", nullptr, nullptr);
}

// The returned pointer leads into the table and is used after the lock is released. That works
// because registered records are neither rewritten nor removed here; code that changes or erases
// entries would break callers still holding one.
const XCAPAuidInfo* XCAPClient::getAuidInfo(const aString& auid) {
  SAL::MutexLock lock(auidLock());
  SAL::Map<aString, XCAPAuidInfo>::Node* node = auidTable().findNode(auid);
  return node ? &node->value : nullptr;
}

// ---- URIs -----------------------------------------------------------------------------------

XCAPUri::XCAPUri(const aString& auid, const Uri& rootUri, const aString& xui) {
  const XCAPAuidInfo* info = XCAPClient::getAuidInfo(auid);
  if (!info) return;
  m_auid = auid;
  if (!rootUri.isValid()) SAL_REPORT("RootURI.isValid()");
  // Slashes at both ends of the root text are trimmed so that the "/" added below is the only
  // separator. With root text "R/", AUID "resource-lists" and XUI "U", the document path becomes
  // "R/resource-lists/users/U/index".
  aString root = rootUri.getUriText();
  root.trimLeft('/');
  root.trimRight('/');
  m_documentPath = root;
  m_documentPath.append("/");
  m_documentPath.append(auid);
  m_documentPath.append("/users/");
  m_documentPath.append(xui);
  if (!info->defaultDocument.isEmpty()) {
    m_documentPath.append("/");
    m_documentPath.append(info->defaultDocument);
  }
}

bool XCAPUri::addStep(const aString& element, const aString& attribute, const aString& value) {
  // RFC 4825: the attribute value is quoted with the quote it does not hold;
  // a value holding both cannot be selected.
  const bool hasDouble = value.find('"') >= 0;
  const bool hasSingle = value.find('\'') >= 0;
  if (hasDouble && hasSingle) {
    SAL_LOG_WARN(getLog, "addStep(): Value of '%s' holds both quotes", attribute.c_str());
    return false;
  }
  const char quote = hasDouble ? '\'' : '"';
  m_nodeSelector.appendFormat("/%s[@%s=%c%s%c]", element.c_str(), attribute.c_str(), quote, value.c_str(), quote);
  // Both caches contain the node selector, so each new step has to drop them; otherwise getPath()
  // and getUri() would go on returning the address without it. Note that empty() clears the
  // string, while isEmpty() tests it.
  m_path.empty();
  m_haveUri = false;
  return true;
}

void XCAPUri::addStep(const aString& element) {
  m_nodeSelector.appendFormat("/%s", element.c_str());
  m_path.empty();
  m_haveUri = false;
}

// Bindings are simply strung together, one "xmlns(...)" after the other. The cached path and URI
// are kept here, which is why bindings must be in place before the first getPath() or getUri().
void XCAPUri::addNamespace(const aString& prefix, const aString& namespaceUri) {
  m_namespaces.appendFormat("xmlns(%s=%s)", prefix.c_str(), namespaceUri.c_str());
}

// Builds the text on first use and keeps it until a step is added. The selector follows "/~~/" and
// the root element: for "resource-lists" with the single step "list", the document path is
// followed by "/~~/resource-lists/list". Without steps the path names the whole document, and the
// bindings, if present, come last after a "?".
const aString& XCAPUri::getPath() {
  if (m_path.isEmpty() && !m_documentPath.isEmpty()) {
    m_path = m_documentPath;
    if (!m_nodeSelector.isEmpty()) {
      const XCAPAuidInfo* info = XCAPClient::getAuidInfo(m_auid);
      m_path.append("/~~/");
      m_path.append(info ? info->rootElement : m_auid);
      m_path.append(m_nodeSelector);
    }
    if (!m_namespaces.isEmpty()) {
      m_path.append("?");
      m_path.append(m_namespaces);
    }
  }
  return m_path;
}

const HttpUri& XCAPUri::getUri() {
  if (!m_haveUri) {
    if (m_nodeSelector.isEmpty() || m_documentPath.isEmpty()) {
      // Without a selector there is no step value that could hold a "?" or "#", so the plain text
      // can be parsed whole, bindings included.
      m_uri.parse(getPath());
    } else if (m_uri.parse(m_documentPath)) {
      // The node selector is put into the path as it stands: a "?" or "#" in
      // a step's value is part of the value, not the start of a query or a
      // fragment (the request target percent-encodes it).
      const XCAPAuidInfo* info = XCAPClient::getAuidInfo(m_auid);
      aString path = m_uri.getPath();
      path.append("/~~/");
      path.append(info ? info->rootElement : m_auid);
      path.append(m_nodeSelector);
      m_uri.setPath(path);
      // The bindings go in separately as the URI's query part, because the text parsed above was
      // the document path alone.
      m_uri.setHeaders(m_namespaces);
    }
    // Set whatever the parse returned, so the work is not repeated on each call; only addStep()
    // resets it.
    m_haveUri = true;
  }
  return m_uri;
}

// ---- client ---------------------------------------------------------------------------------

XCAPClient::XCAPClient(HTTPTransport* transport) : m_transport(transport) { SAL_LOG_INFO(getLog, ""); }

XCAPClient::XCAPClient(const Uri& rootUri, HTTPTransport* transport) : m_transport(transport) {
  SAL_LOG_INFO(getLog, "");
  // While m_rootUri is not valid, the send methods that take a path return false. Those that take
  // a full URI do not look at the root and work without it.
  if (rootUri.isValid()) setBaseURI(rootUri);
  if (!m_rootUri.isValid()) SAL_LOG_WARN(getLog, "XCAPClient(): Root URI is not valid!");
  SAL_LOG_INFO(getLog, "XCAPClient() using root uri %s", m_rootUri.getUriText().c_str());
}

XCAPClient::~XCAPClient() {
  SAL_LOG_INFO(getLog, "~XCAPClient()");
  m_pending.removeAll();
}

// The new root applies to later requests made by path. Requests already queued carry their
// complete URI and keep the old root.
void XCAPClient::setBaseURI(const Uri& rootUri) {
  SAL_LOG_INFO(getLog, "%s => %s", m_rootUri.getUriText().c_str(), rootUri.getUriText().c_str());
  SAL::MutexLock lock(m_lock);
  m_rootUri = rootUri;
}

// Copies the root text under the lock and parses outside it. No separator is inserted, so the path
// has to bring its own leading "/" unless the root text ends with one. Text that does not parse to
// a valid URI also gives false.
bool XCAPClient::uriForPath(const aString& path, HttpUri& out) {
  aString text;
  {
    SAL::MutexLock lock(m_lock);
    if (!m_rootUri.isValid()) return false;
    text = m_rootUri.getUriText();
  }
  text.append(path);
  return out.parse(text) && out.isValid();
}

// Sets only the identity header and, if given, the opaque text; the send methods call
// addAuthentication() and setTraceOptions() themselves. With "XDMS.QuoteIdentity" set to a
// non-zero value, the identity U is sent as "U" with the double quotes included. A name given to
// setIdentityHeader() wins over the configured one.
void XCAPClient::buildRequest(HTTPMessage& request, const aString& identity, const aString& opaque) {
  aString value = identity;
  if (SAL::ConfigurationStore::getInt("XDMS.QuoteIdentity", 0) != 0) {
    value = "\"";
    value.append(identity);
    value.append("\"");
  }
  const aString name = !m_identityHeader.isEmpty()
                           ? m_identityHeader
                           : SAL::ConfigurationStore::getString("XDMS.IdentityHeader", "X-3GPP-Intended-Identity");
  request.setHeader(name, value);
  if (!opaque.isEmpty()) request.setOpaque(opaque);
}

void XCAPClient::sendHead(const aString& identity, const Uri& uri, const aString& opaque) {
  HTTPMessage request(uri, HTTPMessage::METHOD_HEAD);
  buildRequest(request, identity, opaque);
  addAuthentication(request, identity);
  setTraceOptions(request);
  queue(request);
}

void XCAPClient::sendGet(const aString& identity, const Uri& uri, const aString& etag, const aString& opaque) {
  HTTPMessage request(uri, HTTPMessage::METHOD_GET);
  buildRequest(request, identity, opaque);
  addAuthentication(request, identity);
  setTraceOptions(request);
  if (!etag.isEmpty()) request.setHeader("Etag", etag);
  queue(request);
}

void XCAPClient::sendPut(const aString& identity, const Uri& uri, const aString& etag, const TiXmlDocument& document,
                         const aString& contentType, const aString& opaque) {
  HTTPMessage request(uri, HTTPMessage::METHOD_PUT);
  buildRequest(request, identity, opaque);
  if (!etag.isEmpty()) request.setHeader("Etag", etag);
  if (!contentType.isEmpty())
    request.setHeader("Content-Type", contentType);
  else if (SAL::ConfigurationStore::getInt("XDMS.UTF8", 1) != 0)
    request.setHeader("Content-Type", "application/resource-lists+xml;charset=UTF-8");
  else
    request.setHeader("Content-Type", "application/resource-lists+xml");
  // The document is turned into text before the call returns, so the caller may change or destroy
  // it while the request still waits in the queue.
  aString body;
  SAL::XmlCompactPrinter printer(body);
  document.Accept(&printer);
  request.setBody(body, true);
  // Called after the body and its content type are set, so an override of addAuthentication() sees
  // the content that will be sent.
  addAuthentication(request, identity);
  setTraceOptions(request);
  queue(request);
}

void XCAPClient::sendDelete(const aString& identity, const Uri& uri, const aString& etag, const aString& opaque) {
  HTTPMessage request(uri, HTTPMessage::METHOD_DELETE);
  buildRequest(request, identity, opaque);
  addAuthentication(request, identity);
  setTraceOptions(request);
  if (!etag.isEmpty()) request.setHeader("Etag", etag);
  queue(request);
}

// False means that nothing was queued and no callback will follow. True says only that the request
// was queued; its outcome arrives later through the result callbacks. The PUT and DELETE versions
// by path work alike.
bool XCAPClient::sendGet(const aString& identity, const aString& path, const aString& etag, const aString& opaque) {
  HttpUri uri;
  if (!uriForPath(path, uri)) return false;
  sendGet(identity, uri, etag, opaque);
  return true;
}

bool XCAPClient::sendPut(const aString& identity, const aString& path, const aString& etag,
                         const TiXmlDocument& document, const aString& contentType, const aString& opaque) {
  HttpUri uri;
  if (!uriForPath(path, uri)) return false;
  sendPut(identity, uri, etag, document, contentType, opaque);
  return true;
}

bool XCAPClient::sendDelete(const aString& identity, const aString& path, const aString& etag,
                            const aString& opaque) {
  HttpUri uri;
  if (!uriForPath(path, uri)) return false;
  sendDelete(identity, uri, etag, opaque);
  return true;
}

void XCAPClient::addAuthentication(HTTPMessage& request, const aString& identity) {
  (void)request;
  (void)identity;
}

void XCAPClient::setTraceOptions(HTTPMessage& request) { request.setTraceCategory(512); }

void XCAPClient::queue(const HTTPMessage& message) {
  SAL::MutexLock lock(m_lock);
  m_pending.addTail(message);
  // The list includes the message just added, so a size of 1 means that the wire was idle. With
  // more, an earlier request is still out and sendNext() will reach this one in its turn. Without
  // a transport the message just stays in the list.
  if (!m_transport || m_pending.size() != 1) return;
  // A copy, because a failure reported inside send() leads to sendNext(), which drops the list's
  // own head while send() is still working with the message.
  const HTTPMessage head(m_pending.getHead());
  // The local reference keeps the transport alive through send() even if a callback made inside it
  // calls quit(), which clears m_transport.
  SAL::SmartPtr<HTTPTransport> transport = m_transport;
  SAL::SmartPtr<HTTPTransaction> transaction;
  // The setting is in seconds and is passed on in milliseconds: the default 25 becomes 25000.
  const int timeout = SAL::ConfigurationStore::getInt("XDMS.TimeoutSec", 25) * 1000;
  // A failure inside send reports at once and may already send the next
  // request: the head's transaction is kept only while it is still the head.
  SAL::List<HTTPMessage>::Position headPosition = m_pending.getHeadPosition();
  transport->send(transaction, head, this, timeout);
  if (m_pending.getHeadPosition() == headPosition && m_pending.size() > 0 && transaction &&
      !transaction->finalCallbackMade())
    m_current = transaction;
}

// Called once a request has been answered or has failed, after its callback. If send() fails at
// once, this method is entered again on the same thread while m_lock is held, so the lock has to
// allow nested locking.
void XCAPClient::sendNext() {
  SAL::MutexLock lock(m_lock);
  if (!m_pending.isEmpty()) m_pending.dropHead();
  // The finished transaction is released before the next send, so that quit() cannot cancel one
  // that is already over.
  m_current.clear();
  if (!m_transport || m_pending.isEmpty()) return;
  const HTTPMessage head(m_pending.getHead());
  SAL::SmartPtr<HTTPTransport> transport = m_transport;
  SAL::SmartPtr<HTTPTransaction> transaction;
  const int timeout = SAL::ConfigurationStore::getInt("XDMS.TimeoutSec", 25) * 1000;
  SAL::List<HTTPMessage>::Position headPosition = m_pending.getHeadPosition();
  transport->send(transaction, head, this, timeout);
  // After a nested sendNext() the head is a different one and m_current may already belong to it.
  // Storing this call's transaction then would make quit() cancel the wrong one.
  if (m_pending.getHeadPosition() == headPosition && m_pending.size() > 0 && transaction &&
      !transaction->finalCallbackMade())
    m_current = transaction;
}

int XCAPClient::onHTTPResponse(HTTPMessage& request, HTTPMessage& response) {
  // The result callback may release the last outside reference to this client; this one keeps the
  // object alive until sendNext() has finished.
  SAL::SmartPtr<XCAPClient> keep(this);
  SAL_LOG_INFO(getLog, "onHTTPResponse(): Got HTTP response with code %d", response.getStatusCode());
  const Uri& uri = request.getUrl();
  const bool success = response.isSuccess();
  // The callbacks run while the answered request is still the head. A request queued from inside
  // one is therefore only appended: with A answered and B added, the size is 2, queue() returns,
  // and the sendNext() below drops A and sends B.
  switch (request.getMethod()) {
    case HTTPMessage::METHOD_HEAD:
      if (success)
        HeadSucceeded(uri, response, request);
      else
        HeadFailed(uri, response, request);
      break;
    case HTTPMessage::METHOD_GET:
      if (success) {
        // The document lives on the stack, so GetSucceeded() has to copy whatever it wants to keep
        // after returning.
        TiXmlDocument document;
        aString error;
        // Two kinds of failure are told apart here. A refusal leaves document.Error() unset and
        // takes this branch; a real parse error sets it and goes on to GetSucceeded().
        if (!SAL::parseXmlDocument(document, response.getBody(), &error, kMaxDocumentBytes, SAL::kXmlMaxDepth,
                                   TIXML_ENCODING_UNKNOWN) &&
            !document.Error()) {
          // Refused for its size or nesting before parsing: the GET fails as
          // a body the transport could not take would (an empty response).
          SAL_LOG_WARN(getLog, "onHTTPResponse(): GET answer of %d bytes refused (%s)", response.getBody().getLength(),
                       error.c_str());
          request.setError(HTTP_ERROR_CONNECTION);
          HTTPMessage empty;
          GetFailed(uri, empty, request);
        } else {
          GetSucceeded(uri, document, response, request);
        }
      } else {
        GetFailed(uri, response, request);
      }
      break;
    case HTTPMessage::METHOD_PUT:
      if (success)
        PutSucceeded(uri, response, request);
      else
        PutFailed(uri, response, request);
      break;
    case HTTPMessage::METHOD_DELETE:
      if (success)
        DeleteSucceeded(uri, response, request);
      else
        DeleteFailed(uri, response, request);
      break;
    default:
      // A method without a callback still falls through to sendNext(), since otherwise the queue
      // would stop at this request.
      break;
  }
  sendNext();
  return 0;
}

void XCAPClient::onHTTPError(HTTPMessage& request) {
  SAL::SmartPtr<XCAPClient> keep(this);
  // The failure callbacks take a response by reference even when none arrived, so they get a blank
  // one; the details of the error are in the request.
  HTTPMessage empty;
  const Uri& uri = request.getUrl();
  switch (request.getMethod()) {
    case HTTPMessage::METHOD_HEAD: HeadFailed(uri, empty, request); break;
    case HTTPMessage::METHOD_GET: GetFailed(uri, empty, request); break;
    case HTTPMessage::METHOD_PUT: PutFailed(uri, empty, request); break;
    case HTTPMessage::METHOD_DELETE: DeleteFailed(uri, empty, request); break;
    default: break;
  }
  sendNext();
}

// Both pointers are taken out under the lock and the cancel is made after releasing it. From then
// on queue() only stores messages and sendNext() only drops the head, as both find no transport.
// Requests still waiting are not touched here.
void XCAPClient::quit() {
  SAL::SmartPtr<HTTPTransaction> current;
  SAL::SmartPtr<HTTPTransport> transport;
  {
    SAL::MutexLock lock(m_lock);
    current.swap(m_current);
    transport.swap(m_transport);
  }
  if (current && transport) transport->cancelTransaction(current.get(), false);
}

void XCAPClient::HeadFailed(const Uri& uri, HTTPMessage&, HTTPMessage&) {
  SAL_LOG_INFO(getLog, "HeadFailed(%s)", uri.getUriText().c_str());
}

void XCAPClient::GetFailed(const Uri& uri, HTTPMessage&, HTTPMessage&) {
  SAL_LOG_INFO(getLog, "GetFailed(%s)", uri.getUriText().c_str());
}

void XCAPClient::PutSucceeded(const Uri& uri, HTTPMessage&, HTTPMessage&) {
  SAL_LOG_INFO(getLog, "PutSucceeded(%s)", uri.getUriText().c_str());
}

void XCAPClient::PutFailed(const Uri& uri, HTTPMessage&, HTTPMessage&) {
  SAL_LOG_INFO(getLog, "PutFailed(%s)", uri.getUriText().c_str());
}

void XCAPClient::DeleteSucceeded(const Uri& uri, HTTPMessage&, HTTPMessage&) {
  SAL_LOG_INFO(getLog, "DeleteSucceeded(%s)", uri.getUriText().c_str());
}

void XCAPClient::DeleteFailed(const Uri& uri, HTTPMessage&, HTTPMessage&) {
  SAL_LOG_INFO(getLog, "DeleteFailed(%s)", uri.getUriText().c_str());
}

}  // namespace SIP
