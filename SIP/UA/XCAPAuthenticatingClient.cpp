// XCAP requests of stack identities with digest authentication and one
// result delegate per request.
#include "SIP/UA/XCAPAuthenticatingClient.h"

#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/MD5Authenticator.h"

SAL_LOG_CHANNEL(getLog, "sip.xcap-authenticating-client")

using SAL::ConfigurationStore;

namespace SIP {

namespace {

const char kConnectionFailed[] = "Connection failed";
const char kNoAuthorization[] = "Authenticator could not process authorization information";

}  // namespace

// The header name is read from the configuration at construction, and the literal is the fallback
// used when the setting is absent.
XCAPAuthenticatingClient::XCAPAuthenticatingClient(HTTPTransport* transport) : XCAPClient(transport) {
  m_identityHeader = ConfigurationStore::getString("XDMS.IdentityHeader", "X-3GPP-Intended-Identity");
}

XCAPAuthenticatingClient::~XCAPAuthenticatingClient() {
  SAL_LOG_DEBUG(getLog, "~XCAPAuthenticatingClient()");
  // Emptying the pending map drops the records, and with them the raw delegate pointers they hold.
  CancelAllRequests();
}

// The counter is raised before it is formatted, so a counter at 7 yields "8". The text is the key
// that ties a sent message and its result back to a pending record.
aString XCAPAuthenticatingClient::nextOpaque() { return aString::formatted("%d", int(++m_nNextOpaque)); }

// Builds the record for one request and registers it under a fresh opaque. The caller fills in
// operation, URI and delegate afterwards and must do so before calling sendRequest().
XCAPAuthenticatingClient::RequestPtr XCAPAuthenticatingClient::createRequest(IdentityPtr identity) {
  RequestPtr request;
  request.attach(new XCAPRequest);
  request->m_identity = identity;
  request->m_opaque = nextOpaque();
  request->m_bChallenged = false;
  // This budget is spent only on stale challenges in ProcessFailure(). Going 3, 2, 1, 0, it allows
  // two stale retries, and the third stale answer ends the request.
  request->m_nTriesLeft = 3;
  SAL::MutexLock lock(m_pendingLock);
  PendingRequests[request->m_opaque] = request;
  return request;
}

// Lookup and removal happen under one lock, so a given opaque hands out its record once. A second
// result for the same opaque, or one arriving after a cancel, gets a null pointer.
XCAPAuthenticatingClient::RequestPtr XCAPAuthenticatingClient::takeRequest(const aString& opaque) {
  SAL::MutexLock lock(m_pendingLock);
  RequestPtr request;
  if (PendingRequests.lookup(opaque, request)) PendingRequests.removeKey(opaque);
  return request;
}

// A request being retried leaves the map while ProcessFailure() handles it and returns under a new
// opaque, so the count can dip for a moment.
int XCAPAuthenticatingClient::pendingCount() {
  SAL::MutexLock lock(m_pendingLock);
  return int(PendingRequests.getCount());
}

// Serves both first attempts and retries, so everything it needs comes from the record. The record
// must already be in the map, because addAuthentication() finds it there by its opaque.
void XCAPAuthenticatingClient::sendRequest(RequestPtr request) {
  if (!request || !request->m_identity) return;
  aString xui = getXui();
  // A value set through setXui() wins over the address of the request's own identity.
  if (xui.isEmpty()) xui = request->m_identity->getIdentityUri().getAddress(true);
  // With the setting on, "+15550100" is sent as "15550100". It is off by default.
  if (ConfigurationStore::getInt("XCAP.StripPlusInHeader", 0) != 0) xui.replace("+", "");
  switch (request->m_nOperation) {
    case XCAPRequest::OP_HEAD:
      XCAPClient::sendHead(xui, request->m_uri, request->m_opaque);
      break;
    case XCAPRequest::OP_GET:
      XCAPClient::sendGet(xui, request->m_uri, aString(), request->m_opaque);
      break;
    case XCAPRequest::OP_PUT: {
      aString contentType;
      // If no content type was stored, the lookup finds nothing and an empty string is passed on.
      request->m_headers.lookup(aString("Content-Type"), contentType);
      XCAPClient::sendPut(xui, request->m_uri, aString(), request->m_document, contentType, request->m_opaque);
      break;
    }
    case XCAPRequest::OP_DELETE:
      XCAPClient::sendDelete(xui, request->m_uri, aString(), request->m_opaque);
      break;
    default:
      break;
  }
}

void XCAPAuthenticatingClient::sendHead(IdentityPtr identity, const Uri& uri, XCAPResponseListener* delegate,
                                        int userValue, const SAL::Map<aString, aString>* headers,
                                        const SAL::SelfSignedCert* clientCertificate) {
  RequestPtr request = createRequest(identity);
  request->m_nOperation = XCAPRequest::OP_HEAD;
  request->m_uri = HttpUri(uri);
  // The delegate is kept as a raw pointer, so it must stay alive until the request has finished or
  // been cancelled.
  request->m_delegate = delegate;
  request->m_nUserValue = userValue;
  // The headers go into the record rather than straight onto a message, so that
  // addAuthentication() can apply them again on every retry.
  if (headers) request->m_headers = *headers;
  if (clientCertificate) request->m_clientCertificate = *clientCertificate;
  sendRequest(request);
}

void XCAPAuthenticatingClient::sendGet(IdentityPtr identity, const Uri& uri, XCAPResponseListener* delegate,
                                       int userValue, const SAL::Map<aString, aString>* headers) {
  RequestPtr request = createRequest(identity);
  request->m_nOperation = XCAPRequest::OP_GET;
  request->m_uri = HttpUri(uri);
  request->m_delegate = delegate;
  request->m_nUserValue = userValue;
  if (headers) request->m_headers = *headers;
  sendRequest(request);
}

void XCAPAuthenticatingClient::sendPut(IdentityPtr identity, const Uri& uri, const TiXmlDocument& document,
                                       const aString& contentType, XCAPResponseListener* delegate) {
  RequestPtr request = createRequest(identity);
  request->m_nOperation = XCAPRequest::OP_PUT;
  request->m_uri = HttpUri(uri);
  // The document stays in the record because a retry after a 401 has to send the body again.
  request->m_document = document;
  if (!contentType.isEmpty()) request->m_headers[aString("Content-Type")] = contentType;
  request->m_delegate = delegate;
  sendRequest(request);
}

void XCAPAuthenticatingClient::sendDelete(IdentityPtr identity, const Uri& uri, XCAPResponseListener* delegate) {
  RequestPtr request = createRequest(identity);
  request->m_nOperation = XCAPRequest::OP_DELETE;
  request->m_uri = HttpUri(uri);
  request->m_delegate = delegate;
  sendRequest(request);
}

// An invalid URI clears the override, which makes sendRequest() fall back to the identity's
// address.
void XCAPAuthenticatingClient::setXui(const Uri& uri) {
  SAL::MutexLock lock(m_xuiLock);
  m_xui = uri.isValid() ? uri.getAddress(true) : aString();
}

aString XCAPAuthenticatingClient::getXui() {
  SAL::MutexLock lock(m_xuiLock);
  return m_xui;
}

void XCAPAuthenticatingClient::setAuthenticationUser(const Uri& uri) { m_authenticationUser = uri.getAddress(true); }

// Completes an outgoing message from its pending record: custom headers, client certificate, then
// digest authorization. It also stores the finished message, which ProcessFailure() later consults
// to judge a 401.
void XCAPAuthenticatingClient::addAuthentication(HTTPMessage& message, const aString& identity) {
  (void)identity;
  RequestPtr request;
  {
    SAL::MutexLock lock(m_pendingLock);
    PendingRequests.lookup(message.getOpaque(), request);
  }
  if (!request) {
    SAL_LOG_WARN(getLog, "addAuthentication() called for a request with opaque '%s' not found in map",
                 message.getOpaque().c_str());
    return;
  }
  for (auto* pos = request->m_headers.getStartPosition(); pos; pos = request->m_headers.getNext(pos)) {
    // The content type already travels as an argument of sendPut(), so it is not set a second time
    // here.
    if (pos->key.compareNoCase("Content-Type") == 0) continue;
    message.setHeader(pos->key, pos->value);
  }
  // Headers and certificate are applied before the configuration check, so switching off digest
  // authentication does not drop them.
  if (request->m_clientCertificate.getKey() != nullptr) message.setClientCertificate(request->m_clientCertificate);
  if (ConfigurationStore::getInt("SIP.XCAP.Authentication", 1) == 0) {
    SAL_LOG_WARN(getLog, "%s(): Authentication disabled by config", "addAuthentication");
    return;
  }
  // Stays empty when there is no identity or authenticator, and the check below then treats it
  // like an unusable answer.
  aString authorization;
  if (request->m_identity) {
    MD5Authenticator* authenticator = request->m_identity->getAuthenticator();
    if (authenticator)
      authenticator->getAuthorizationFor(authorization, request->m_identity->getPreferredRealm().c_str(),
                                         message.getMethodName(), message.getUrl(), &message,
                                         m_authenticationUser.isEmpty() ? nullptr : m_authenticationUser.c_str());
  }
  const int at = authorization.find("response=");
  // Both searches give the same position only when the first response value is empty. With
  // response="" at 40 both yield 40 and the header is dropped; with response="ab12" the second
  // search does not yield 40 and the header is kept.
  if (at < 0 || authorization.find("response=\"\"") == at) {
    SAL_LOG_INFO(getLog, "%s(): Response is missing or empty, clearing authorization header", "addAuthentication");
    authorization.empty();
  }
  if (!authorization.isEmpty()) {
    SAL_LOG_DEBUG(getLog, "addAuthentication() Adding authorization string");
    message.setHeader("Authorization", authorization);
  } else if (request->m_bChallenged) {
    // Lacking credentials is normal before a challenge, so the warning is limited to requests
    // already refused with an Authorization header.
    SAL_LOG_WARN(getLog, "addAuthentication() Authenticator returned authorization string of 0-length");
  }
  // Stored after the header is set, because ProcessFailure() tests this copy for Authorization.
  request->m_lastRequest = message;
}

void XCAPAuthenticatingClient::succeeded(const char* name, HTTPMessage& response, HTTPMessage& message,
                                         TiXmlDocument* document) {
  // The record is taken out first and the lock released, so the delegate may start new requests
  // from its callback.
  RequestPtr request = takeRequest(message.getOpaque());
  if (!request) {
    SAL_LOG_WARN(getLog, "%s() called for a request with opaque '%s' not found in our map", name,
                 message.getOpaque().c_str());
    return;
  }
  if (!request->m_delegate) {
    SAL_LOG_WARN(getLog, "%s() called for a request with opaque '%s' and no handler", name,
                 message.getOpaque().c_str());
    return;
  }
  // HEAD, PUT and DELETE pass no document, but the delegate takes a reference, so an empty one
  // stands in.
  TiXmlDocument empty;
  request->m_delegate->onXCAPResponse(message, request->m_identity, response, document ? *document : empty,
                                      request->m_nUserValue);
}

void XCAPAuthenticatingClient::HeadSucceeded(const Uri&, HTTPMessage& response, HTTPMessage& request) {
  succeeded("HeadSucceeded", response, request, nullptr);
}

void XCAPAuthenticatingClient::GetSucceeded(const Uri&, TiXmlDocument& document, HTTPMessage& response,
                                            HTTPMessage& request) {
  succeeded("GetSucceeded", response, request, &document);
}

void XCAPAuthenticatingClient::PutSucceeded(const Uri&, HTTPMessage& response, HTTPMessage& request) {
  succeeded("PutSucceeded", response, request, nullptr);
}

void XCAPAuthenticatingClient::DeleteSucceeded(const Uri&, HTTPMessage& response, HTTPMessage& request) {
  succeeded("DeleteSucceeded", response, request, nullptr);
}

// A failed HEAD is finished like the other methods: its record leaves the
// pending map and its delegate hears of it.
void XCAPAuthenticatingClient::HeadFailed(const Uri& uri, HTTPMessage& response, HTTPMessage& request) {
  XCAPClient::HeadFailed(uri, response, request);
  ProcessFailure(uri, response, request);
}

void XCAPAuthenticatingClient::GetFailed(const Uri& uri, HTTPMessage& response, HTTPMessage& request) {
  ProcessFailure(uri, response, request);
}

void XCAPAuthenticatingClient::PutFailed(const Uri& uri, HTTPMessage& response, HTTPMessage& request) {
  ProcessFailure(uri, response, request);
}

void XCAPAuthenticatingClient::DeleteFailed(const Uri& uri, HTTPMessage& response, HTTPMessage& request) {
  ProcessFailure(uri, response, request);
}

// Takes the record out of the map, then either resends it with digest data after a 401 or reports
// the final outcome to the delegate.
void XCAPAuthenticatingClient::ProcessFailure(const Uri& uri, HTTPMessage& response, HTTPMessage& message) {
  RequestPtr request = takeRequest(message.getOpaque());
  if (!request) return;
  const int status = response.getStatusCode();
  bool retry = !request->m_bChallenged;
  aString realm;
  if (status == 401 && request->m_identity) {
    MD5Authenticator* authenticator = request->m_identity->getAuthenticator();
    bool stale = false;
    if (authenticator)
      realm = authenticator->processUnauthorizedSync(status, response, request->m_lastRequest.getUrl(), stale);
    // A stale challenge concerns the nonce rather than the credentials, so the retry budget
    // decides here, even if the request was already challenged.
    if (!realm.isEmpty() && stale) {
      --request->m_nTriesLeft;
      retry = request->m_nTriesLeft > 0;
    }
  }
  if (retry && status == 401) {
    if (!realm.isEmpty()) {
      SAL_LOG_DEBUG(getLog, "ProcessFailure(): URI=%s  status-code=%d Attempting retry with authorization information",
                    uri.getUriText().c_str(), status);
      request->m_identity->setPreferredRealm(realm.c_str());
      // Only a refusal of a message that carried Authorization counts as challenged. A first 401
      // without the header leaves the flag false, the next one with it sets the flag and still
      // retries, and a further non-stale 401 goes to the delegate.
      request->m_bChallenged = request->m_lastRequest.hasHeader("Authorization");
      {
        SAL::MutexLock lock(m_pendingLock);
        // The record needs its new key and its place in the map before sending. The lock is
        // released first because addAuthentication() takes the same one.
        request->m_opaque = nextOpaque();
        PendingRequests[request->m_opaque] = request;
      }
      sendRequest(request);
      return;
    }
    // Reached when a 401 produced no realm, for instance because the request has no identity or
    // authenticator, so a retry would have nothing new to offer.
    if (request->m_delegate)
      request->m_delegate->onXCAPError(kNoAuthorization, message, request->m_identity, request->m_nUserValue);
    return;
  }
  if (!request->m_delegate) return;
  // Only -1 is reported as an error. Other statuses, such as 404 or a final 401, arrive through
  // onXCAPResponse() with an empty document, so delegates must check the status themselves.
  if (status == -1) {
    request->m_delegate->onXCAPError(kConnectionFailed, message, request->m_identity, request->m_nUserValue);
  } else {
    TiXmlDocument empty;
    request->m_delegate->onXCAPResponse(message, request->m_identity, response, empty, request->m_nUserValue);
  }
}

// Pending records are copied out and the map cleared under the lock, and logging follows without
// it. Delegates are not notified, and a result that arrives later finds no record and is dropped.
void XCAPAuthenticatingClient::CancelAllRequests() {
  SAL::Array<RequestPtr> requests;
  {
    SAL::MutexLock lock(m_pendingLock);
    for (auto* pos = PendingRequests.getStartPosition(); pos; pos = PendingRequests.getNext(pos))
      requests.add(pos->value);
    PendingRequests.removeAll();
  }
  for (int i = 0; i < requests.size(); ++i)
    SAL_LOG_INFO(getLog, "CancelAllRequests(): cancelling pending xcap request to %s",
                 requests[i]->m_uri.getUriText().c_str());
}

}  // namespace SIP
