#pragma once
// The XCAP client the system uses: every request belongs to a stack
// identity and carries the Authorization its digest authenticator computes;
// a 401 is answered and the request sent again within bounds; each request
// has its own result delegate and caller value. Requests are matched to
// their results by the HTTP message's opaque tag.
//
// Requests are made on the callers' threads; results arrive on the
// socket-queue or a timer thread through the base. m_pendingLock guards
// PendingRequests only; delegates, the authenticator and the identity are
// called without it.
#include <tinyxml.h>

#include <atomic>
#include <cstdint>

#include "SAL/Containers/Map.h"
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SAL/OS/Certificate.h"
#include "SAL/OS/Mutex.h"
#include "SIP/Protocols/HTTPMessage.h"
#include "SIP/Protocols/XCAPClient.h"
#include "SIP/Stack/SIPStackIdentity.h"

namespace SIP {

// Results of the authenticating client's requests, on the socket-queue or a
// timer thread, with no client lock held.
class XCAPResponseListener : public virtual RefCounter {
 public:
  ~XCAPResponseListener() override = default;
  // The server answered (possibly with a failure status); the document is the
  // parsed body of a successful GET and empty otherwise.
  virtual void onXCAPResponse(HTTPMessage& request, SAL::SmartPtr<SIPStackIdentity> identity,
                              HTTPMessage& response, TiXmlDocument& document, int userValue) = 0;
  // No usable answer: "Connection failed" or "Authenticator could not
  // process authorization information".
  virtual void onXCAPError(const char* error, HTTPMessage& request, SAL::SmartPtr<SIPStackIdentity> identity,
                           int userValue) = 0;
};

// One request of the authenticating client, from creation to its result.
class XCAPRequest : public virtual RefCounter {
 public:
  enum Operation : int32_t { OP_HEAD = 0, OP_GET = 1, OP_PUT = 2, OP_DELETE = 3 };

  HttpUri m_uri;
  // Extra headers; "Content-Type" gives a PUT's content type and is not
  // copied as a header.
  SAL::Map<aString, aString> m_headers{17};
  SAL::SelfSignedCert m_clientCertificate;
  TiXmlDocument m_document;
  int32_t m_nOperation = OP_GET;
  aString m_opaque;
  // Set at every resend: the request whose 401 caused it carried Authorization.
  bool m_bChallenged = false;
  int32_t m_nTriesLeft = 3;
  SAL::SmartPtr<SIPStackIdentity> m_identity;
  HTTPMessage m_lastRequest;
  SAL::SmartPtr<XCAPResponseListener> m_delegate;
  int32_t m_nUserValue = 0;
};

class XCAPAuthenticatingClient : public XCAPClient {
 public:
  typedef SAL::SmartPtr<SIPStackIdentity> IdentityPtr;
  typedef SAL::SmartPtr<XCAPRequest> RequestPtr;

  explicit XCAPAuthenticatingClient(HTTPTransport* transport);
  ~XCAPAuthenticatingClient() override;

  using XCAPClient::sendDelete;
  using XCAPClient::sendGet;
  using XCAPClient::sendHead;
  using XCAPClient::sendPut;
  // Requests of an identity; the result goes to the delegate with the value.
  void sendHead(IdentityPtr identity, const Uri& uri, XCAPResponseListener* delegate, int userValue,
                const SAL::Map<aString, aString>* headers = nullptr,
                const SAL::SelfSignedCert* clientCertificate = nullptr);
  void sendGet(IdentityPtr identity, const Uri& uri, XCAPResponseListener* delegate, int userValue,
               const SAL::Map<aString, aString>* headers = nullptr);
  void sendPut(IdentityPtr identity, const Uri& uri, const TiXmlDocument& document, const aString& contentType,
               XCAPResponseListener* delegate);
  void sendDelete(IdentityPtr identity, const Uri& uri, XCAPResponseListener* delegate);

  // The two steps of the requests above, for callers that fill the record.
  RequestPtr createRequest(IdentityPtr identity);
  void sendRequest(RequestPtr request);

  // The user name handed to the authenticator: the URI's address.
  void setAuthenticationUser(const Uri& uri);
  // The XCAP user identity: when set, its address (with scheme) replaces the
  // request identity's address in the identity header. An empty URI clears it.
  void setXui(const Uri& uri);
  aString getXui();

  // Forgets every pending request without calling its delegate.
  virtual void CancelAllRequests();
  // A failed or non-2xx result: a 401 is answered and sent again when the
  // retry rule allows, anything else goes to the delegate.
  virtual void ProcessFailure(const Uri& uri, HTTPMessage& response, HTTPMessage& request);

  // Requests not yet finished (tests).
  int pendingCount();

  // XCAPClient
  void HeadSucceeded(const Uri& uri, HTTPMessage& response, HTTPMessage& request) override;
  void HeadFailed(const Uri& uri, HTTPMessage& response, HTTPMessage& request) override;
  void GetSucceeded(const Uri& uri, TiXmlDocument& document, HTTPMessage& response, HTTPMessage& request) override;
  void GetFailed(const Uri& uri, HTTPMessage& response, HTTPMessage& request) override;
  void PutSucceeded(const Uri& uri, HTTPMessage& response, HTTPMessage& request) override;
  void PutFailed(const Uri& uri, HTTPMessage& response, HTTPMessage& request) override;
  void DeleteSucceeded(const Uri& uri, HTTPMessage& response, HTTPMessage& request) override;
  void DeleteFailed(const Uri& uri, HTTPMessage& response, HTTPMessage& request) override;
  void addAuthentication(HTTPMessage& request, const aString& identity) override;

 private:
  RequestPtr takeRequest(const aString& opaque);
  aString nextOpaque();
  void succeeded(const char* name, HTTPMessage& response, HTTPMessage& request, TiXmlDocument* document);

  SAL::Mutex m_pendingLock;
  SAL::Map<aString, RequestPtr> PendingRequests SAL_GUARDED_BY(m_pendingLock){17};
  std::atomic<int32_t> m_nNextOpaque{0};
  aString m_authenticationUser;  // set once at start, before requests
  SAL::Mutex m_xuiLock;
  aString m_xui SAL_GUARDED_BY(m_xuiLock);
};

}  // namespace SIP
