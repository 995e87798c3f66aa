#pragma once
// The identity's authenticator. This holds the credentials and writes the
// initial (unanswered) Authorization value that an IMS REGISTER carries
// before any challenge; answering digest and AKA challenges joins with the
// digest authenticator.
#include "SAL/Containers/aString.h"
#include "SAL/OS/Mutex.h"
#include "SIP/Types/SipMessage.h"

namespace SIP {

class MD5Authenticator {
 public:
  MD5Authenticator() = default;
  MD5Authenticator(const MD5Authenticator&) = delete;
  MD5Authenticator& operator=(const MD5Authenticator&) = delete;

  void setCredentials(const char* user, const char* password, const char* realm);
  void setAKACredentials(const char* user, const char* key, const char* amf, const char* op, const char* realm);
  // Forgets every credential.
  void reset();
  bool hasCredentials() const;
  // The Authorization value for a request: before any challenge the empty
  // initial form (nonce and response empty) when a user is set, else "".
  aString getAuthorization(const aString& realm, const char* method, const Uri& requestUri, Message* message);
  // Answers a challenge synchronously: the realm it names, or "" when it
  // cannot be answered here. `stale` reports a stale nonce.
  aString processUnauthorizedSync(int status, const MessagePtr& response, const Uri& identity, bool& stale);

 private:
  mutable SAL::Mutex m_lock;  // guards the credentials
  aString m_user;
  aString m_password;  // never logged
  aString m_realm;
};

}  // namespace SIP
