// Credentials of an identity and the initial Authorization value.
#include "SIP/Stack/MD5Authenticator.h"

#include "SAL/Log/LogChannel.h"

SAL_LOG_CHANNEL(getAuthLog, "sip.md5authenticator")

namespace SIP {

void MD5Authenticator::setCredentials(const char* user, const char* password, const char* realm) {
  SAL::MutexLock lock(m_lock);
  m_user = user ? user : "";
  m_password = password ? password : "";
  m_realm = realm ? realm : "";
  SAL_LOG_INFO(getAuthLog, "user '%s', realm '%s', password set (%d characters)", m_user.c_str(), m_realm.c_str(),
               m_password.getLength());
}

void MD5Authenticator::setAKACredentials(const char* user, const char* key, const char* amf, const char* op,
                                         const char* realm) {
  (void)key;
  (void)amf;
  (void)op;
  SAL::MutexLock lock(m_lock);
  m_user = user ? user : "";
  m_password.empty();
  m_realm = realm ? realm : "";
  SAL_LOG_INFO(getAuthLog, "AKA user '%s', realm '%s'", m_user.c_str(), m_realm.c_str());
}

void MD5Authenticator::reset() {
  SAL::MutexLock lock(m_lock);
  m_user.empty();
  m_password.empty();
  m_realm.empty();
}

bool MD5Authenticator::hasCredentials() const {
  SAL::MutexLock lock(m_lock);
  return !m_user.isEmpty();
}

aString MD5Authenticator::getAuthorization(const aString& realm, const char* method, const Uri& requestUri,
                                           Message* message) {
  (void)method;
  (void)message;
  SAL::MutexLock lock(m_lock);
  if (m_user.isEmpty()) return aString();
  aString value;
  value.format("Digest username=\"%s\",realm=\"%s\",nonce=\"\",uri=\"%s\",response=\"\"", m_user.c_str(),
               (realm.isEmpty() ? m_realm : realm).c_str(), requestUri.getUriText().c_str());
  return value;
}

aString MD5Authenticator::processUnauthorizedSync(int status, const MessagePtr& response, const Uri& identity,
                                                  bool& stale) {
  (void)status;
  (void)response;
  (void)identity;
  stale = false;
  return aString();
}

}  // namespace SIP
