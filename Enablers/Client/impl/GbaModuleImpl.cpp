/*
 * Runs the bootstrap as a chain of HTTP GETs. fetchBsfKeyMaterial answers from an unexpired stored
 * record or marks the run busy and sends the first request; the HTTP callbacks then send further
 * requests or end the run. A 401 feeds the server's challenge to the identity's authenticator,
 * whose credentials go into the next request, and a 200 carries the XML that becomes the new
 * record. Failures and repeated challenges draw on one attempt counter. State is copied out under
 * m_lock, and the client, the authenticator and the listener are called after it is released.
 */
#include "Enablers/Client/impl/GbaModuleImpl.h"

#include <tinyxml.h>

#include <cstring>

#include "SAL/Log/LogChannel.h"
#include "SAL/OS/Device.h"
#include "SAL/OS/Time.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SAL/Utils/XmlNormalizer.h"

SAL_LOG_CHANNEL(getGbaLog, "gba.module")

using SAL::aString;

namespace SIP {

namespace {

// Limit used by myFailure. The 401 branch of onHTTPResponse compares the same counter with a
// literal 2, so a change of the limit has to touch both places.
constexpr int kMaxAttempts = 3;
constexpr int kRequestTimeoutMs = 10000;

// The child element of that name (namespace prefix ignored), or null.
const TiXmlElement* findChild(const TiXmlElement* root, const char* name) {
  for (const TiXmlElement* e = root->FirstChildElement(); e; e = e->NextSiblingElement()) {
    const char* value = e->Value();
    if (!value) continue;
    // Compares only what follows the last colon, so "gba:btid" and "btid" both match "btid". The
    // first match in document order wins.
    const char* colon = strrchr(value, ':');
    if (strcmp(colon ? colon + 1 : value, name) == 0) return e;
  }
  return nullptr;
}

aString elementText(const TiXmlElement* e) {
  // GetText answers null for an element without leading text; that becomes an empty string, which
  // the callers treat as unusable. Trimming lets indented or line-broken values pass.
  const char* text = e->GetText();
  aString out(text ? text : "");
  out.trim(" \t\r\n");
  return out;
}

}  // namespace

GbaModuleImpl::GbaModuleImpl(SAL::SmartPtr<GbaModuleImpl>& holder, GbaClient* client) {
  holder = this;
  // Fetched before m_lock is taken, so the client is not called with the lock held. A null client
  // leaves the transport empty, and runNextRequest then answers kNoClient.
  SAL::SmartPtr<HTTPTransport> transport = client ? client->getHTTPTransport() : SAL::SmartPtr<HTTPTransport>();
  SAL::MutexLock lock(m_lock);
  m_client = client;
  m_httpTransport = transport;
  m_bsfUri.setScheme("http");
}

GbaModuleImpl::~GbaModuleImpl() = default;

void GbaModuleImpl::setListener(GbaListener* listener) {
  SAL::SmartPtr<GbaListener> previous;
  SAL::MutexLock lock(m_lock);
  previous = m_listener;  // released after the lock
  m_listener = listener;
}

SAL::SmartPtr<GbaListener> GbaModuleImpl::getListener() {
  SAL::MutexLock lock(m_lock);
  return m_listener;
}

bool GbaModuleImpl::hasListener() {
  SAL::MutexLock lock(m_lock);
  return m_listener.get() != nullptr;
}

SAL::SmartPtr<GbaClient> GbaModuleImpl::getClient() {
  SAL::MutexLock lock(m_lock);
  return m_client;
}

GbaKeyMaterial GbaModuleImpl::getKeyMaterial() {
  // One lock section covers all three fields, so a caller cannot get the B-TID of one bootstrap
  // with the key of another.
  SAL::MutexLock lock(m_lock);
  GbaKeyMaterial record;
  record.bTid = m_bTid;
  record.expiry = m_expiry;
  record.ks = m_ks;
  return record;
}

bool GbaModuleImpl::isBusy() {
  SAL::MutexLock lock(m_lock);
  return m_busy;
}

Uri GbaModuleImpl::getBsfUri() {
  SAL::MutexLock lock(m_lock);
  return m_bsfUri;
}

void GbaModuleImpl::report(int code) {
  SAL::SmartPtr<GbaListener> listener = getListener();
  if (listener) listener->onGbaFailure(code);
}

void GbaModuleImpl::fetchBsfKeyMaterial() {
  SAL::SmartPtr<GbaListener> listener = getListener();
  if (!initUrl()) {
    if (listener) listener->onGbaFailure(kNoBsfAddress);
    return;
  }
  const GbaKeyMaterial stored = getKeyMaterial();
  // An empty B-TID means no bootstrap has succeeded yet. A record whose expiry equals the current
  // time still counts as valid.
  if (!stored.bTid.isEmpty() && stored.expiry >= SAL::Time::currentTimeMs()) {
    SAL_LOG_INFO(getGbaLog, "Sending back existing key data");
    if (listener) listener->onGbaKeyMaterial(stored);
    return;
  }
  bool alreadyRunning = false;
  {
    // The test and the setting of m_busy share one lock section, so of two simultaneous fetches
    // just one starts a run. The counter and the challenge flag start afresh with each run.
    SAL::MutexLock lock(m_lock);
    alreadyRunning = m_busy;
    if (!alreadyRunning) {
      m_busy = true;
      m_challenged = false;
      m_attempts = 0;
    }
  }
  if (alreadyRunning) {
    if (listener) listener->onGbaFailure(kBusy);
    return;
  }
  const int result = runNextRequest();
  // A nonzero result means that nothing was sent, so no HTTP callback will come to end the run.
  // The busy flag must be cleared here or later fetches would be refused with kBusy.
  if (result != 0) {
    {
      SAL::MutexLock lock(m_lock);
      m_busy = false;
    }
    if (listener) listener->onGbaFailure(result);
  }
}

bool GbaModuleImpl::initUrl() {
  {
    SAL::MutexLock lock(m_lock);
    if (m_bsfUri.isValid()) return true;
  }
  SAL::SmartPtr<GbaClient> client = getClient();
  SAL::SmartPtr<SIPStackIdentity> identity = client ? client->getIdentity() : SAL::SmartPtr<SIPStackIdentity>();
  // Without a client or identity the setting is not read at all, and fetchBsfKeyMaterial reports
  // kNoBsfAddress rather than kNoClient.
  if (!identity) return false;

  aString derived;
  if (m_bsfNameSource == 1) {
    const aString mccMnc = SAL::Device::getMccMnc();
    if (mccMnc.getLength() > 3) {
      aString mnc = mccMnc.mid(3);
      while (mnc.getLength() < 3) mnc.insert(0, "0");
      derived.format("bsf.mnc%s.mcc%s.pub.3gppnetwork.org", mnc.c_str(), mccMnc.left(3).c_str());
    }
  } else if (m_bsfNameSource == 2) {
    const aString& home = identity->getUri().getHost();
    if (!home.isEmpty()) derived.format("bsf.%s", home.c_str());
  }
  aString url = SAL::ConfigurationStore::getString("BSF.URL", derived.c_str());
  if (!url.startsWithNoCase("https://") && !url.startsWithNoCase("http://")) url.insert(0, "https://");
  HttpUri parsed(url);
  // The host is tested as well, which refuses a value consisting of nothing but a scheme.
  if (!parsed.isValid() || parsed.getHost().isEmpty()) {
    SAL_LOG_INFO(getGbaLog, "BSF URL is invalid");
    return false;
  }
  SAL::MutexLock lock(m_lock);
  m_bsfUri = parsed;
  // The host name is only the first guess for the realm. A 401 replaces it with the realm of the
  // challenge, which later fetches keep using because initUrl returns early once the address is
  // valid.
  m_realm = parsed.getHost();
  return true;
}

int GbaModuleImpl::runNextRequest() {
  SAL::SmartPtr<GbaClient> client;
  SAL::SmartPtr<HTTPTransport> transport;
  Uri bsfUri;
  aString realm;
  {
    SAL::MutexLock lock(m_lock);
    client = m_client;
    transport = m_httpTransport;
    bsfUri = m_bsfUri;
    realm = m_realm;
  }
  if (!client || !transport) return kNoClient;
  SAL::SmartPtr<SIPStackIdentity> identity = client->getIdentity();
  if (!identity) {
    SAL_LOG_WARN(getGbaLog, "Missing stack identity");
    return kNoClient;
  }

  HTTPMessage request(bsfUri, HTTPMessage::METHOD_GET);
  aString authorization;
  if (MD5Authenticator* authenticator = identity->getAuthenticator())
    authenticator->getAuthorizationFor(authorization, realm.c_str(), "GET", bsfUri, &request, nullptr);
  if (!authorization.isEmpty()) {
    // The value itself is a secret and stays out of the log.
    SAL_LOG_DEBUG(getGbaLog, "Adding authorization string");
    request.setHeader("Authorization", authorization);
  }

  uint32_t seq;
  {
    SAL::MutexLock lock(m_lock);
    // The first request may go out without credentials, since the server's 401 supplies the
    // challenge. Once challenged, a request without them would just be refused again, so the
    // attempt fails before sending.
    if (authorization.isEmpty() && m_challenged) {
      SAL_LOG_WARN(getGbaLog, "Authenticator returned authorization string of 0-length");
      return kFailed;
    }
    // Numbered before the send, because the answer can arrive on the socket-queue thread before
    // send returns.
    seq = ++m_requestSeq;
  }
  SAL::SmartPtr<HTTPTransaction> transaction;
  transport->send(transaction, request, this, kRequestTimeoutMs);
  SAL::MutexLock lock(m_lock);
  // The answer may already have been handled (and a newer request sent).
  if (seq == m_requestSeq && transaction && !transaction->finalCallbackMade()) m_transaction = transaction;
  return 0;
}

int GbaModuleImpl::onHTTPResponse(HTTPMessage& request, HTTPMessage& response) {
  (void)request;
  Uri bsfUri;
  {
    SAL::MutexLock lock(m_lock);
    m_transaction.clear();
    bsfUri = m_bsfUri;
  }
  SAL::SmartPtr<GbaClient> client = getClient();
  SAL::SmartPtr<SIPStackIdentity> identity = client ? client->getIdentity() : SAL::SmartPtr<SIPStackIdentity>();
  if (!identity) return 0;

  const int status = response.getStatusCode();
  if (status == 401) {
    {
      SAL::MutexLock lock(m_lock);
      m_challenged = true;
    }
    aString realm;
    bool retry = false;
    if (MD5Authenticator* authenticator = identity->getAuthenticator())
      realm = authenticator->processUnauthorizedSync(401, response, bsfUri, retry);
    // An empty realm means there is no authenticator or it could not use the challenge. This
    // counts as a failed attempt, and the request is repeated while attempts remain.
    if (realm.isEmpty()) {
      SAL_LOG_WARN(getGbaLog, "Failed to process challenge from server");
      myFailure(true);
      return 0;
    }
    bool exhausted;
    {
      SAL::MutexLock lock(m_lock);
      m_realm = realm;
      // Starting from 0, three 401 answers raise the counter to 3 and each sends a new request;
      // the fourth finds 3 > 2 and ends the run. Failures counted by myFailure use up the same
      // allowance.
      exhausted = m_attempts > 2;
      if (!exhausted) ++m_attempts;
    }
    if (exhausted) {
      SAL_LOG_WARN(getGbaLog, "Reached %d retries - aborting", kMaxAttempts);
      myFailure(false);
      return 0;
    }
    if (runNextRequest() != 0) myFailure(true);
    return 0;
  }
  if (status == 200) {
    const aString& body = response.getBody();
    // An empty or unreadable 200 ends the run at once, without a retry.
    if (body.isEmpty()) {
      SAL_LOG_WARN(getGbaLog, "Final server response is empty");
      myFailure(false);
      return 0;
    }
    if (!parseFinalResponse(body)) {
      myFailure(false);
      return 0;
    }
    GbaKeyMaterial record;
    SAL::SmartPtr<GbaListener> listener;
    {
      // The run is closed before the listener is called, so the listener may call
      // fetchBsfKeyMaterial again from its callback without getting kBusy.
      SAL::MutexLock lock(m_lock);
      m_busy = false;
      record.bTid = m_bTid;
      record.expiry = m_expiry;
      record.ks = m_ks;
      listener = m_listener;
    }
    if (listener) listener->onGbaKeyMaterial(record);
    return 0;
  }
  SAL_LOG_WARN(getGbaLog, "Failure response %d %s", status, response.getReason().c_str());
  myFailure(true);
  return 0;
}

void GbaModuleImpl::onHTTPError(HTTPMessage& request) {
  {
    SAL::MutexLock lock(m_lock);
    m_transaction.clear();
  }
  SAL_LOG_INFO(getGbaLog, "HTTP error %d", request.getError());
  myFailure(true);
}

// Ends the run or, with retry set, counts the failure and sends again. With no 401 in between,
// failures one and two (counter 1 and 2) are retried and the third reaches 3 and is reported. If
// the new request cannot be sent, the nested call passes false, so the recursion stops there.
void GbaModuleImpl::myFailure(bool retry) {
  if (retry) {
    int attempts;
    {
      SAL::MutexLock lock(m_lock);
      attempts = ++m_attempts;
    }
    if (attempts < kMaxAttempts) {
      SAL_LOG_INFO(getGbaLog, "Retrying (%d attempts failed)", attempts);
      if (runNextRequest() != 0) myFailure(false);
      return;
    }
    SAL_LOG_WARN(getGbaLog, "Reached %d retries - aborting", kMaxAttempts);
  }
  {
    // Cleared before the report, so that the listener can start a new fetch from onGbaFailure.
    SAL::MutexLock lock(m_lock);
    m_busy = false;
  }
  report(kFailed);
}

void GbaModuleImpl::cancel() {
  SAL::SmartPtr<HTTPTransaction> transaction;
  SAL::SmartPtr<HTTPTransport> transport;
  {
    SAL::MutexLock lock(m_lock);
    transaction.swap(m_transaction);
    transport = m_httpTransport;
    // Makes the number held by a send still in progress stale, so runNextRequest does not store
    // that transaction after the cancel.
    ++m_requestSeq;
    // The cancelled run ends here: a later fetch may start a new one.
    if (transaction) m_busy = false;
  }
  if (!transaction || !transport) return;
  // Detached before the cancel, so that ending the transaction does not come back through
  // onHTTPError and start a retry.
  transaction->setListener(nullptr);
  transport->cancelTransaction(transaction.get(), false);
}

void GbaModuleImpl::shutdown() {
  // Must come first: cancel needs m_httpTransport, which the swaps below empty. The stored key
  // material is left as it is.
  cancel();
  SAL::SmartPtr<GbaListener> listener;
  SAL::SmartPtr<GbaClient> client;
  SAL::SmartPtr<HTTPTransport> transport;
  {
    SAL::MutexLock lock(m_lock);
    listener.swap(m_listener);
    client.swap(m_client);
    transport.swap(m_httpTransport);
    m_busy = false;
  }
  // The references go here, outside the lock.
}

bool GbaModuleImpl::readBootstrappingInfo(const aString& body, aString& bTid, int64_t& expiry) {
  TiXmlDocument document;
  const bool parsed = SAL::parseXmlDocument(document, body, nullptr, kMaxBootstrappingInfoBytes, SAL::kXmlMaxDepth,
                                            TIXML_ENCODING_UNKNOWN);
  const TiXmlElement* root = document.RootElement();
  // The root is checked as well as the parse result, because findChild dereferences it.
  if (!parsed || !root) {
    SAL_LOG_WARN(getGbaLog, "Error parsing XML document of response");
    return false;
  }
  const TiXmlElement* btidElement = findChild(root, "btid");
  if (!btidElement) {
    SAL_LOG_WARN(getGbaLog, "Failed to find <btid> element");
    return false;
  }
  const aString btid = elementText(btidElement);
  if (btid.isEmpty()) {
    SAL_LOG_WARN(getGbaLog, "Empty <btid> element");
    return false;
  }
  const TiXmlElement* lifetimeElement = findChild(root, "lifetime");
  if (!lifetimeElement) {
    SAL_LOG_WARN(getGbaLog, "Failed to find <lifetime> element");
    return false;
  }
  int64_t ms = 0;
  const aString lifetime = elementText(lifetimeElement);
  if (lifetime.isEmpty() || !SAL::parseISO8601Date(lifetime.c_str(), ms)) {
    SAL_LOG_WARN(getGbaLog, "Failed to parse <lifetime> element");
    return false;
  }
  // The outputs are written only once both values are good, so a false return leaves the caller's
  // variables untouched.
  bTid = btid;
  expiry = ms;
  return true;
}

bool GbaModuleImpl::parseFinalResponse(const aString& body) {
  aString btid;
  int64_t expiry = 0;
  if (!readBootstrappingInfo(body, btid, expiry)) return false;
  SAL_LOG_INFO(getGbaLog, "Successfully parsed BSF data with BTID=%s", btid.c_str());

  SAL::SmartPtr<GbaClient> client = getClient();
  SAL::SmartPtr<SIPStackIdentity> identity = client ? client->getIdentity() : SAL::SmartPtr<SIPStackIdentity>();
  aString realm;
  {
    SAL::MutexLock lock(m_lock);
    realm = m_realm;
  }
  // Stays empty when the identity, its authenticator or the realm's entry is missing, or when the
  // exchange was not AKA. The B-TID and expiry are stored and delivered even then.
  aString ks;
  if (identity && identity->getAuthenticator()) {
    MD5Authenticator::InfoPtr info = identity->getAuthenticator()->getInfoForRealm(realm.c_str());
    if (info) {
      bool aka;
      {
        // Guards the flag with the entry's own lock, released before getAkaKeys is called. m_lock
        // is not held here, so the two locks do not nest.
        SAL::MutexLock infoLock(info->m_lock);
        aka = info->m_bAka;
      }
      if (aka) info->getAkaKeys(ks);
    }
  }
  // The key is gathered beforehand so that the three fields change together, as getKeyMaterial
  // expects.
  SAL::MutexLock lock(m_lock);
  m_bTid = btid;
  m_expiry = expiry;
  m_ks = ks;
  return true;
}

}  // namespace SIP
