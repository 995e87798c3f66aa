// REGISTER, re-registration, failure handling and de-registration.
#include "SIP/UA/Registration.h"

#include <cstdlib>

#include "SAL/Log/LogChannel.h"
#include "SIP/UA/HeaderNumber.h"
#include "SAL/OS/Device.h"
#include "SAL/OS/Host.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SAL/Utils/Digest.h"
#include "SAL/Utils/UUID.h"
#include "SIP/Stack/SigComp/SigCompManager.h"
#include "SIP/Stack/SipKeepAlive.h"

// Keeps one registration record per user address and drives it through REGISTER, its answers, its
// timers and its removal. Register builds the request from the record and sends it;
// onTransactionResponse finds the record again and passes the answer to handleSuccess, which arms
// the refresh timer, or to handleRegistrationFailureResponse, which retries or gives up. Timers
// come back through onTimer, which calls Register or UnregisterAll. m_lock guards the record map,
// the feature tags and the unbind counters, while a record's own lock guards its fields. Where
// both are held, the record's lock is taken first.
SAL_LOG_CHANNEL(getRegLog, "sip.registration")

using SAL::ConfigurationStore;

namespace SIP {

namespace {

// These are the starts of timer names, completed by timerName. They must contain no dash, because
// onTimer takes the first dash as the start of the address. The retry name is also the beginning
// of the unbind name, which fixes the order of the tests in onTimer.
const char kExpireTimer[] = "REGISTRATION_EXPIRE";
const char kRetryTimer[] = "REGISTRATION_RETRY";
const char kRetryUnbindTimer[] = "REGISTRATION_RETRY_UNBIND";
const char kAllow[] = "INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, NOTIFY, MESSAGE, SUBSCRIBE, INFO";

// True for a setting present with a number other than 0. Settings that are on by default are read
// with getInt and a default of 1 instead. ConfigurationStore::isSet, used for "RegisterURI", is a
// different function.
bool isSet(const char* key) { return ConfigurationStore::getInt(key, 0) != 0; }

// The key of m_Info. Lower case makes two spellings of one address share a record, so lookups,
// insertions and removals by address must go through here.
aString keyOf(const Uri& uri) {
  aString key = uri.getAddress();
  key.makeLower();
  return key;
}

// Reads leading digits and ignores what follows them: "3600 s" gives 3600. Empty text and text
// without a leading number give the fallback, so a caller can tell a missing value from a real 0
// by passing -1.
int parseInt(const aString& text, int fallback) {
  const char* p = text.c_str();
  if (!p || !*p) return fallback;
  char* end = nullptr;
  const long value = strtol(p, &end, 10);
  if (end == p || value > 0x7fffffff || value < -0x7fffffff) return fallback;
  return int(value);
}

// Host and port of a Contact as an address; port 5060 when none is written.
SAL::Host hostOf(const Uri& uri) {
  aString host = uri.getHost();
  // An IPv6 literal is written in brackets in a URI: "[::1]" has five characters, and the three
  // from position 1 give "::1".
  if (host.startsWith("[") && host.endsWith("]")) host = host.mid(1, host.getLength() - 2);
  return SAL::Host(host, uri.getPort() ? uri.getPort() : 5060);
}

// Reduces an instance identifier or a GRUU to its bare text, so that a quoted "<urn:uuid:...>"
// from a Contact can be compared with the plain form kept in the record.
aString stripBrackets(aString text) {
  text.trim("\"");
  if (text.startsWith("<")) text = text.mid(1);
  if (text.endsWith(">")) text = text.left(text.getLength() - 1);
  return text;
}

}  // namespace

// The context of one challenged REGISTER while the authenticator works on it.
class RegistrationChallenge : public AuthenticatorListener {
 public:
  // Holds what handleRegistrationFailureResponse needs to resume. The smart pointers keep the
  // registration and both messages alive until the authenticator answers, which may be after the
  // response callback has returned.
  RegistrationChallenge(Registration* registration, MessagePtr& request, MessagePtr& response,
                        SAL::SmartPtr<RegistrationListener> listener, bool isLocalContact, int expires,
                        const Uri& contact)
      : m_registration(registration), m_request(request), m_response(response), m_listener(listener),
        m_bLocalContact(isLocalContact), m_nExpires(expires), m_contact(contact) {}

  // On the thread that processed the challenge, or the AKA provider's thread.
  void onUnauthorizedProcessed(bool retry, const aString& realm) override {
    // The results are stored first because the call below reads them from this object. Passing
    // this object is also what marks the second pass, so that the challenge is not given to the
    // authenticator again.
    m_bRetry = retry;
    m_realm = realm;
    m_registration->handleRegistrationFailureResponse(m_response, m_request, m_listener, m_bLocalContact, m_nExpires,
                                                      m_contact, this);
  }

  SAL::SmartPtr<Registration> m_registration;
  MessagePtr m_request;
  MessagePtr m_response;
  SAL::SmartPtr<RegistrationListener> m_listener;
  bool m_bLocalContact;
  int m_nExpires;
  Uri m_contact;
  bool m_bRetry = false;
  aString m_realm;
};

// With a null stack the managers stay null as well; the methods that need them test for that and
// return.
Registration::Registration(SIPStack* stack) : m_pStack(stack) {
  if (stack) {
    m_pTransactionManager = stack->getTransactionManager();
    m_pTimerManager = stack->getTimerManager();
  }
}

SAL::SmartPtr<Registration> Registration::create(SIPStack* stack) {
  SAL::SmartPtr<Registration> registration;
  registration.attach(new Registration(stack));
  return registration;
}

Registration::~Registration() {
  SAL_LOG_DEBUG(getRegLog, "~Registration()");
  {
    SAL::MutexLock lock(m_lock);
    m_Info.removeAll();
  }
  // Pending timers name this object as their handler, so they are dropped while the timer manager
  // is still held.
  if (m_pTimerManager) m_pTimerManager->removeAll(this);
  m_pTimerManager.clear();
  m_pTransactionManager.clear();
}

// ---- records ------------------------------------------------------------------

Registration::InfoPtr Registration::findInfo(const Uri& keyUri) {
  SAL::MutexLock lock(m_lock);
  InfoPtr info;
  m_Info.lookup(keyOf(keyUri), info);
  return info;
}

Registration::InfoPtr Registration::findInfoForRequest(const MessagePtr& request) {
  if (!request) return InfoPtr();
  // The identity attached to the request is preferred. Without one, the To header serves, since in
  // a REGISTER it carries the address being registered, the same one the map is keyed by.
  IdentityPtr identity = request->getIdentity();
  if (identity) return findInfo(identity->getOriginalUri());
  if (!request->hasHeader("To")) return InfoPtr();
  Uri to;
  if (!to.parseAddress(request->getHeader("To"))) return InfoPtr();
  return findInfo(to);
}

Registration::InfoPtr Registration::getInfo(IdentityPtr identity) {
  if (!identity) return InfoPtr();
  InfoPtr info = findInfo(identity->getOriginalUri());
  if (!info) SAL_LOG_WARN(getRegLog, "Registration not found for '%s'", identity->getOriginalUri().getAddress().c_str());
  return info;
}

SAL::SmartPtr<SigCompManager> Registration::sigCompManager() {
  // The compression manager is reached through SIPStackImpl; with another kind of stack the result
  // is null, and callers test for it.
  SIPStackImpl* impl = dynamic_cast<SIPStackImpl*>(m_pStack.get());
  return impl ? impl->getSigCompManager() : SAL::SmartPtr<SigCompManager>();
}

// Ends a record: its timers, its compression compartment and its entry in the map. The format
// argument is a log prefix; the address is added behind it.
void Registration::removeInfo(const InfoPtr& info, const char* logFormat) {
  if (!info) return;
  IdentityPtr identity = info->getIdentity();
  if (identity) {
    SAL_LOG_INFO(getRegLog, "%s %s", logFormat, identity->getOriginalUri().getAddress().c_str());
    // A timer is found by its name and its argument together. The refresh timer is armed with the
    // registration as argument, the two retry timers with the record, and the cancelling calls
    // must match that.
    cancelTimer(kExpireTimer, identity.get(), this);
    cancelTimer(kRetryTimer, identity.get(), info.get());
    cancelTimer(kRetryUnbindTimer, identity.get(), info.get());
  }
  if (isSet("Sip.SigComp")) {
    SAL::SmartPtr<SigCompManager> sigComp = sigCompManager();
    if (sigComp) sigComp->removeCompartment(info->m_instanceId);
  }
  SAL::MutexLock lock(m_lock);
  for (auto* pos = m_Info.getStartPosition(); pos; pos = m_Info.getNext(pos)) {
    // The search is by pointer and not by address: if the address has been given a new record
    // meanwhile, that one stays.
    if (pos->value.get() == info.get()) {
      m_Info.removeNode(pos);
      break;
    }
  }
}

void Registration::setFeatureTags(const char* tags) {
  SAL::MutexLock lock(m_lock);
  m_featureTags = tags ? tags : "";
}

aString Registration::getFeatureTags() {
  SAL::MutexLock lock(m_lock);
  return m_featureTags;
}

// ---- timers ---------------------------------------------------------------------

aString Registration::timerName(const char* base, SIPStackIdentity* identity) {
  return aString::formatted("%s%p-%s", base, static_cast<void*>(this),
                            identity ? identity->getOriginalUri().getAddress().c_str() : "");
}

void Registration::armTimer(const char* base, SIPStackIdentity* identity, void* arg, uint32_t delayMs) {
  if (!m_pTimerManager) return;
  const aString name = timerName(base, identity);
  // Cancelling first leaves one pending timer for a name and argument: arming again moves the time
  // instead of adding a second REGISTER.
  m_pTimerManager->cancelTimer(arg, name.c_str());
  m_pTimerManager->setTimer(delayMs, this, arg, name.c_str());
}

void Registration::cancelTimer(const char* base, SIPStackIdentity* identity, void* arg) {
  if (!m_pTimerManager) return;
  m_pTimerManager->cancelTimer(arg, timerName(base, identity).c_str());
}

void Registration::cancelTimers(IdentityPtr identity) {
  if (!identity) return;
  InfoPtr info = findInfo(identity->getOriginalUri());
  if (!info) return;
  cancelTimer(kExpireTimer, identity.get(), this);
  cancelTimer(kRetryTimer, identity.get(), info.get());
  cancelTimer(kRetryUnbindTimer, identity.get(), info.get());
}

void Registration::abandonPendingRegister(IdentityPtr identity) {
  if (!identity || !m_pTransactionManager) return;
  InfoPtr info = findInfo(identity->getOriginalUri());
  if (!info) return;
  const aString branch = info->getLastBranch();
  // No branch is recorded until a REGISTER has been prepared for sending, so there is no
  // transaction to look for.
  if (branch.isEmpty()) return;
  SAL::SmartPtr<Transaction> pending = m_pTransactionManager->getTransaction(branch, 0);
  if (!pending) return;
  SAL_LOG_INFO(getRegLog, "Abandoning REGISTER transaction %s", branch.c_str());
  m_pTransactionManager->cancel(pending);
}

void Registration::removeRegistration(IdentityPtr identity) {
  if (!identity) return;
  // cancelTimers looks the record up to learn the timers' argument, so it has to run before the
  // record leaves the map.
  cancelTimers(identity);
  InfoPtr info = findInfo(identity->getOriginalUri());
  if (!info) return;
  SAL::MutexLock lock(m_lock);
  m_Info.removeKey(keyOf(identity->getOriginalUri()));
}

void Registration::reset() {
  SAL::Array<InfoPtr> records;
  {
    SAL::MutexLock lock(m_lock);
    if (m_Info.getCount() > 0) SAL_LOG_INFO(getRegLog, "Removing %d recorded RegistrationInfo classes", int(m_Info.getCount()));
    // The records are copied out under the lock and their timers cancelled after it is released,
    // so the timer manager is not called with m_lock held.
    for (auto* pos = m_Info.getStartPosition(); pos; pos = m_Info.getNext(pos)) records.add(pos->value);
    m_Info.removeAll();
  }
  for (int i = 0; i < records.size(); ++i) {
    IdentityPtr identity = records[i]->getIdentity();
    cancelTimer(kExpireTimer, identity.get(), this);
    cancelTimer(kRetryTimer, identity.get(), records[i].get());
    cancelTimer(kRetryUnbindTimer, identity.get(), records[i].get());
  }
  if (m_pTransactionManager) m_pTransactionManager->cancelAll(this);
}

void Registration::onTimer(uint64_t timerId, void* arg, const aString& name) {
  (void)timerId;
  SAL_LOG_DEBUG(getRegLog, "(%p, %s)", arg, name.c_str());
  // The first dash separates the timer's part from the address; later dashes, as in a host name,
  // belong to the address.
  const int dash = name.find('-');
  if (dash < 0 || !m_pStack) return;
  const bool expire = name.startsWith(kExpireTimer);
  // Marks the coming REGISTER as a refresh, which makes handleSuccess call onRegistrationRefreshed
  // rather than onRegistrationSuccessful.
  if (expire) m_bRefreshing = true;
  IdentityPtr identity = m_pStack->getIdentity(SipUri(name.mid(dash + 1)));
  InfoPtr info = identity ? findInfo(identity->getOriginalUri()) : InfoPtr();
  if (!info) {
    SAL_LOG_WARN(getRegLog, "No registration info found for %s", name.mid(dash + 1).c_str());
    return;
  }
  const SAL::SmartPtr<RegistrationListener> listener = info->getListener();
  if (expire) {
    // A refresh is a fresh start with a full set of attempts, while the retry below passes true
    // and uses one up. The expiry -1 keeps the recorded one.
    Register(identity, listener.get(), false, -1);
  } else if (name.startsWith(kRetryUnbindTimer)) {
    UnregisterAll(info->getIdentity(), listener.get());
  } else if (name.startsWith(kRetryTimer)) {
    Register(info->getIdentity(), listener.get(), true, -1);
  }
}

// ---- building REGISTER -------------------------------------------------------------

Uri Registration::registerRequestUri(IdentityPtr& identity) {
  SipUri uri;
  if (ConfigurationStore::isSet("RegisterURI")) {
    uri.parse(ConfigurationStore::getString("RegisterURI", ""));
  }
  if (!uri.isValid()) uri = SipUri(identity->getOriginalUri());
  uri.clearParameters();
  uri.setUser(aString());
  return uri;
}

// Chooses the device's instance identifier in a fixed order: a stored UUID, one derived from the
// device identifier if that is enabled, a random one if the IMEI is unusable or random is
// requested, and last the IMEI. An empty result means that no identifier is sent.
aString Registration::computeInstanceId() {
  if (isSet("Stack.Zennet.Contact")) return aString();
  const aString stored = ConfigurationStore::getString("Stack.SipInstance.UUID", "");
  if (!stored.isEmpty()) return aString::formatted("urn:uuid:%s", stored.c_str());
  const aString imei = SAL::Device::getIMEI();
  aString deviceId;
  if (isSet("Stack.SipInstance.UUID.DeviceBased") && SAL::Device::getDeviceId(deviceId) && !deviceId.isEmpty()) {
    uint8_t d[16];
    SAL::MD5::digest(deviceId.c_str(), d);
    const aString uuid = aString::formatted(
        "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", d[0], d[1], d[2], d[3], d[4], d[5],
        d[6], d[7], d[8], d[9], d[10], d[11], d[12], d[13], d[14], d[15]);
    // Both UUID forms are stored, so later calls return early with the same value and the
    // registrar keeps recognising the device. The IMEI form is computed anew each time.
    ConfigurationStore::setString("Stack.SipInstance.UUID", uuid.c_str());
    return aString::formatted("urn:uuid:%s", uuid.c_str());
  }
  if (imei.isEmpty() || imei == "000000000000000" || (imei.getLength() != 14 && imei.getLength() != 15) ||
      isSet("Stack.SipInstance.UUID.Random")) {
    const aString uuid = SAL::UUID::generateString();
    ConfigurationStore::setString("Stack.SipInstance.UUID", uuid.c_str());
    return aString::formatted("urn:uuid:%s", uuid.c_str());
  }
  // The first eight and the next six digits are used and a fifteenth, the check digit, is dropped:
  // 123456789012345 gives "urn:gsma:imei:12345678-901234-0".
  return aString::formatted("urn:gsma:imei:%s-%s-0", imei.left(8).c_str(), imei.mid(8, 6).c_str());
}

// Compares host and port of the Contact the stack would register now, with 5060 for a port left
// out. The user part is not looked at.
bool Registration::isCurrentContact(IdentityPtr& identity, const Uri& contact) {
  if (!m_pStack || !identity) return false;
  const Uri current = m_pStack->getRegisterContact(identity);
  return hostOf(contact) == hostOf(current);
}

void Registration::Register(IdentityPtr identity, RegistrationListener* listener, bool isRetry, int expires) {
  if (!identity) {
    SAL_LOG_WARN(getRegLog, "Identity is null");
    return;
  }
  if (!m_pTimerManager || !m_pStack) return;
  // Sends the REGISTER that creates, refreshes, retries or, with expires 0, removes the binding.
  // An expires of -1 keeps the recorded value. A retry needs an existing record, since it
  // continues that record's attempts.
  if (m_pTransactionManager) m_pTransactionManager->connectToProxy();

  InfoPtr info = findInfo(identity->getOriginalUri());
  const bool created = !info;
  if (!info) {
    if (isRetry) {
      SAL_LOG_WARN(getRegLog, "Trying to retry registration for '%s' but first attempt doesn't exist",
                   identity->getOriginalUri().getAddress().c_str());
      return;
    }
    info.attach(new RegistrationInfo);
    info->m_nCSeq = 0;
    // The fields are filled in without the record's lock, which is possible because no other
    // thread can find the record before it enters the map below.
    info->m_nExpires = expires == -1 ? ConfigurationStore::getInt("Register.Expires", 600000) : expires;
    info->m_pListener = listener;
    info->m_pIdentity = identity;
    identity->storeImeiSv(SAL::Device::getIMEI().c_str(), SAL::Device::getSvn().c_str());
    info->m_instanceId = computeInstanceId();
    identity->setInstanceId(info->m_instanceId);
    if (isSet("Sip.SigComp")) {
      // Our requests are compressed in the compartment named by the instance
      // identifier (the Via's and Contact's "sigcomp-id").
      SAL::SmartPtr<SigCompManager> sigComp = sigCompManager();
      if (sigComp && !info->m_instanceId.isEmpty()) sigComp->createCompartment(info->m_instanceId);
    }
    SAL::MutexLock lock(m_lock);
    m_Info[keyOf(identity->getOriginalUri())] = info;
  }
  // Held to the end: the REGISTER is built from the record and sent under it.
  SAL::MutexLock infoLock(info->m_lock);
  if (!created) {
    // A null listener leaves the recorded one in place, so the caller that registered also hears
    // the outcome of Unregister, which passes null.
    if (listener) info->m_pListener = listener;
    info->m_pIdentity = identity;
  }
  if (expires != -1) info->m_nExpires = expires;
  if (!isRetry) {
    // Two budgets: retries in general and answers to challenges. The failure handler refills the
    // first from the second, so a new nonce does not use up the retries, yet a registrar that
    // challenges endlessly is given up.
    info->m_nAttemptsLeft = 3;
    info->m_nChallengesLeft = 3;
    // This REGISTER takes the place of a retry the registrar's Retry-After
    // still has waiting: that retry would send another one.
    cancelTimer(kRetryTimer, identity.get(), info.get());
  } else {
    --info->m_nAttemptsLeft;
  }
  // The old refresh time is void once a new REGISTER goes out; handleSuccess arms the timer again
  // from the expiry then granted.
  cancelTimer(kExpireTimer, identity.get(), this);

  const Uri requestUri = registerRequestUri(identity);
  // REGISTERs of one record share a Call-ID and count CSeq upwards, which is how a registrar tells
  // a newer request from a delayed one. The first passes no Call-ID and stores the one the stack
  // created.
  ++info->m_nCSeq;
  MessagePtr request = m_pStack->createRequest(identity, Method::REGISTER, uint32_t(info->m_nCSeq), requestUri,
                                               info->m_callId.isEmpty() ? nullptr : info->m_callId.c_str(),
                                               nullptr, nullptr);
  if (!request) return;
  // IMS networks expect the first REGISTER to name the user in an Authorization header before any
  // challenge. A header the stack has already put in is left alone.
  if (ConfigurationStore::getInt("Registration.3gpp", 1) != 0 && !request->hasHeader("Authorization")) {
    aString value;
    identity->getAuthenticator()->createEmptyAuthorization(value, identity, requestUri);
    if (!value.isEmpty()) request->setHeader("Authorization", value);
  }
  if (info->m_callId.isEmpty())
    info->m_callId = request->getHeader("Call-ID");
  else
    request->setHeader("Call-ID", info->m_callId);

  if (!m_pTransactionManager) return;
  SipUri contact;
  if (request->hasHeader("Contact")) contact.parseAddress(request->getHeader("Contact"));
  contact.setHdrParameter("expires", aString::formatted("%d", info->m_nExpires));
  aString featureTags;
  {
    // m_lock is taken here while the record's lock is held. Code that holds m_lock must therefore
    // not go on to lock a record; this is why other methods copy the records out of the map first.
    SAL::MutexLock lock(m_lock);
    // Configured tags fill in when none were set by setFeatureTags, or replace those when forced.
    // The value "none" stands for no tags, and colons are written as %3A.
    if ((m_featureTags.isEmpty() || isSet("Register.FeatureTags.Force")) &&
        ConfigurationStore::isExplicitlySet("Register.FeatureTags")) {
      m_featureTags = ConfigurationStore::getString("Register.FeatureTags", "");
      if (m_featureTags == "none") m_featureTags.empty();
      m_featureTags.replace(":", "%3A");
    }
    featureTags = m_featureTags;
  }
  bool gruu = false;
  if (!isSet("Stack.Zennet.Contact") && isSet("Stack.SipInstance") && !info->m_instanceId.isEmpty()) {
    // The identifier travels either as the header parameter +sip.instance, quoted and in angle
    // brackets, or as the URI parameter "gr". Both go with "gruu" in Supported.
    if (!isSet("Stack.Gruu"))
      contact.setHdrParameter("+sip.instance", aString::formatted("\"<%s>\"", info->m_instanceId.c_str()));
    else
      contact.setUriParameter("gr", info->m_instanceId);
    gruu = true;
  }
  if (isSet("Register.UseQValue")) {
    const aString q = identity->getQValue();
    if (!q.isEmpty()) contact.setHdrParameter("q", q);
  }
  aString contactText = contact.getNameAddrText();
  // The tags are one ready-made text that may hold several parameters, so they are appended to the
  // finished Contact instead of being set one at a time.
  if (!featureTags.isEmpty()) {
    contactText.append(';');
    contactText.append(featureTags);
  }
  request->setHeader("Contact", contactText);
  request->setHeader("To", Uri(identity->getOriginalUri()).getNameAddrText());
  if (gruu) request->addHeader("Supported", "gruu");
  request->addHeader("Supported", "path");
  if (ConfigurationStore::getInt("Register.AddAllow", 1) != 0) request->setHeader("Allow", kAllow);

  // A REGISTER still waiting for its answer is cancelled first, as a client must not have two
  // outstanding for one address.
  if (!info->m_lastBranch.isEmpty()) {
    SAL::SmartPtr<Transaction> previous = m_pTransactionManager->getTransaction(info->m_lastBranch, 0);
    if (previous) m_pTransactionManager->cancel(previous);
    info->m_lastBranch.empty();
  }
  const aString previousBranch = info->m_lastBranch;
  // Recorded before sending, so an answer that arrives at once is already recognised as belonging
  // to the latest request.
  info->m_lastBranch = request->getTopViaBranch();
  int error = 0;
  if (!m_pTransactionManager->send(request, this, &error)) {
    SAL_LOG_WARN(getRegLog, "Send failed, setting last REGISTER transaction back to previous vaule %s",
                 previousBranch.c_str());
    info->m_lastBranch = previousBranch;
  }
}

// ---- responses --------------------------------------------------------------------

bool Registration::onTransactionResponse(MessagePtr& response, MessagePtr& request,
                                         SAL::SmartPtr<Transaction>& transaction) {
  (void)transaction;
  if (!response || !request) return true;
  const int status = response->getStatusCode();
  // A provisional answer decides nothing; record, timers and the refresh flag stay as they are
  // until the final one.
  if (status >= 100 && status < 200) {
    SAL_LOG_DEBUG(getRegLog, "Ignoring provisional response");
    return true;
  }
  InfoPtr info = findInfoForRequest(request);
  if (!info) {
    SAL_LOG_WARN(getRegLog, "onTransactionResponse(): Did not find matching registration info");
    return true;
  }
  const aString branch = response->getTopViaBranch();
  {
    SAL::MutexLock lock(info->m_lock);
    // While a positive expiry is recorded, an answer to an older REGISTER is dropped, or a late
    // failure could remove a binding that a newer request has set up. With a recorded expiry of 0,
    // as after Unregister, the branch is not compared.
    if (info->m_nExpires > 0 && branch != info->m_lastBranch) {
      SAL_LOG_WARN(getRegLog, "Not the latest branch - ignoring");
      return true;
    }
  }
  if (!m_pTimerManager) return true;
  IdentityPtr identity = info->getIdentity();

  Uri contact;
  int expires = -1;
  bool isLocalContact = false;
  bool star = false;
  // What was asked for is read back from the request's own Contact: which contact, for how long,
  // and whether it is the current one. The form "*" names all bindings and is no address, so it is
  // not parsed.
  if (request->hasHeader("Contact")) {
    const aString& text = request->getHeader("Contact");
    aString trimmed = text;
    trimmed.trim(" \t");
    star = trimmed == "*";
    if (!star) {
      contact.parseAddress(text);
      if (contact.hasHdrParameter("expires")) expires = parseInt(contact.getHdrParameter("expires"), -1);
      isLocalContact = isCurrentContact(identity, contact);
    }
  }
  SAL_LOG_INFO(getRegLog, "Branch %s, isLocalContact=%d, expire=%d", branch.c_str(), int(isLocalContact), expires);

  bool handled = false;
  // Only 200 is handled as success; another 2xx merely ends the refresh.
  if (status < 200 || status > 299) {
    handled = handleRegistrationFailureResponse(response, request, info->getListener(), isLocalContact, expires,
                                                contact, nullptr);
  } else if (status == 200) {
    handled = handleSuccess(response, request, info, isLocalContact && !star, contact);
  }
  // A challenge being worked on and a waiting retry timer both return true. The flag then
  // survives, so the 200 that finally arrives is still reported as a refresh.
  if (!handled) m_bRefreshing = false;
  return true;
}

bool Registration::handleSuccess(MessagePtr& response, MessagePtr& request, InfoPtr& info, bool isLocalContact,
                                 const Uri& contact) {
  IdentityPtr identity = info->getIdentity();
  SAL::SmartPtr<RegistrationListener> listener = info->getListener();
  if (response->hasHeader("Authentication-Info") && identity)
    identity->getAuthenticator()->processAuthenticationInfo(*request, *response, request->getRequestUri());

  aString requestContact = request->hasHeader("Contact") ? request->getHeader("Contact") : aString();
  requestContact.trim(" \t");
  // The answer to the removal of all bindings: the listener is told success with expiry 0, and no
  // refresh is scheduled.
  if (requestContact == "*") {
    if (listener) listener->onRegistrationSuccessful(response, 0);
    return false;
  }
  // The request was about some other contact, so the answer touches neither the refresh timer nor
  // the granted time. The contact is struck from the record and its count of failed removals is
  // dropped under the key UnregisterContact uses.
  if (!isLocalContact) {
    const bool present = info->removeContact(contact);
    if (present && listener) listener->onRegistrationUpdated();
    SAL::MutexLock lock(m_lock);
    m_unbindAttempts.removeKey(hostOf(contact).toString(true));
    return true;
  }

  // A negative number stands for a header that is missing or holds no usable number.
  const int headerExpires = leadingHeaderNumber(response, "Expires");
  int granted = 0;
  int match = -1;
  SAL::Array<RegistrationBinding> bindings;
  const int contactCount = response->hasHeader("Contact") ? response->getHeaderCount("Contact") : 0;
  // An answer that lists no bindings can still grant a time through its Expires header; with
  // neither, the grant is taken as 0.
  if (contactCount == 0) {
    if (response->hasHeader("Expires")) {
      granted = headerExpires < 0 ? 0 : headerExpires;
      SAL_LOG_DEBUG(getRegLog, "No Contact headers, using Expires header=%d", granted);
    } else {
      SAL_LOG_DEBUG(getRegLog, "No Contact or Expires header in response, assumed expires=0");
    }
  } else {
    for (int i = 0; i < contactCount; ++i) {
      RegistrationBinding binding;
      binding.m_contact = response->getHeader("Contact", i);
      SAL_LOG_DEBUG(getRegLog, "contact[%d] %s", i, binding.m_contact.c_str());
      binding.m_uri.parseAddress(binding.m_contact);
      binding.m_nPort = binding.m_uri.getPort();
      // A binding's own expires parameter goes before the Expires header, and 0 applies when both
      // are missing. With "Expires: 3600", a Contact without the parameter counts as 3600 and one
      // with expires=300 as 300.
      binding.m_nExpires = binding.m_uri.hasHdrParameter("expires")
                               ? parseInt(binding.m_uri.getHdrParameter("expires"), 0)
                               : (headerExpires >= 0 ? headerExpires : 0);
      binding.m_instance = binding.m_uri.getHdrParameter("+sip.instance");
      binding.m_bOurs = binding.m_uri.getUser().compareNoCase(contact.getUser()) == 0 &&
                        binding.m_uri.getHost().compareNoCase(contact.getHost()) == 0 &&
                        binding.m_uri.getPort() == contact.getPort();
      if (binding.m_bOurs) {
        // Should several bindings equal ours, the longest time counts: 300 and 3600 give a grant
        // of 3600.
        if (binding.m_nExpires > granted) granted = binding.m_nExpires;
        match = i;
      }
      bindings.add(binding);
    }
    // Fallback for a registrar that rewrites the host but keeps the port. It applies only if
    // exactly one binding has our port; with two there is no telling which is ours.
    if (match < 0 && isSet("Register.MatchByPort")) {
      int found = -1, count = 0;
      for (int i = 0; i < bindings.size(); ++i)
        if (bindings[i].m_nPort == contact.getPort()) {
          ++count;
          found = i;
        }
      if (count == 1) {
        match = found;
        SAL_LOG_DEBUG(getRegLog, "Matched contact by port");
        if (bindings[match].m_nExpires > granted) granted = bindings[match].m_nExpires;
      }
    }
    // A registrar that wrote our Contact with the address it sees still
    // lists it with our instance identifier (RFC 5626).
    const aString ourInstance = stripBrackets(info->getInstanceId());
    for (int i = 0; match < 0 && !ourInstance.isEmpty() && i < bindings.size(); ++i) {
      if (stripBrackets(bindings[i].m_instance) != ourInstance) continue;
      SAL_LOG_DEBUG(getRegLog, "Matched contact by +sip.instance");
      match = i;
      bindings[i].m_bOurs = true;
      if (bindings[i].m_nExpires > granted) granted = bindings[i].m_nExpires;
    }
    // When we removed our own binding, the Contacts of the answer are the
    // bindings of the user's other devices: a lone one is not ours.
    const bool deRegistering =
        contact.hasHdrParameter("expires") && parseInt(contact.getHdrParameter("expires"), -1) == 0;
    if (match < 0 && contactCount == 1 && !deRegistering) {
      match = 0;
      if (bindings[0].m_nExpires > granted) granted = bindings[0].m_nExpires;
    }
    // Without a match, granted is still 0, so no refresh timer is armed below.
    if (match < 0) SAL_LOG_ERROR(getRegLog, "Could not find a matching contact header");
  }

  // The configured route comes first and those of the answer follow in their order. The list is
  // handed over even when empty, so an answer without routes replaces those of an earlier
  // registration. A configured value that cannot be rendered as an address is used as written.
  if (identity) {
    SAL::Array<aString> routes;
    if (ConfigurationStore::isExplicitlySet("Registration.ServiceRoute")) {
      Uri fixed(ConfigurationStore::getString("Registration.ServiceRoute", ""));
      routes.add(fixed.getNameAddrText().isEmpty() ? ConfigurationStore::getString("Registration.ServiceRoute", "")
                                                   : fixed.getNameAddrText());
    }
    if (response->hasHeader("Service-Route") && ConfigurationStore::getInt("Registration.RFC3608", 1) != 0) {
      for (int i = 0; i < response->getHeaderCount("Service-Route"); ++i)
        routes.add(response->getHeader("Service-Route", i));
    }
    identity->setServiceRoutes(routes);
  }
  info->addContact(contact);

  // The registrar assigns GRUUs per instance, so they are read from our own binding, while it is
  // in force and carries an instance identifier.
  if (identity && match >= 0 && granted > 0 && bindings[match].m_uri.hasHdrParameter("+sip.instance")) {
    const RegistrationBinding& ours = bindings[match];
    if (ours.m_uri.hasHdrParameter("pub-gruu"))
      identity->setPubGruu(SipUri(stripBrackets(ours.m_uri.getHdrParameter("pub-gruu"))));
    if (ours.m_uri.hasHdrParameter("temp-gruu"))
      identity->setTempGruu(SipUri(stripBrackets(ours.m_uri.getHdrParameter("temp-gruu"))));
  }

  // Copied once because a listener called below may itself unregister, which clears the flag.
  const bool refreshing = m_bRefreshing;
  if (listener) {
    // The keep-alive hears of the binding before the listener: a listener
    // that ends the registration on this answer (a sign-out it completes)
    // stops the keep-alive this answer would otherwise start again.
    if (SipKeepAlive* keepAlive = m_pStack ? m_pStack->getKeepAlive() : nullptr)
      keepAlive->handleRegisterResponse(response, granted);
    // The user's further addresses are taken over on a new registration; a refresh leaves the
    // known ones as they are.
    if (!refreshing) {
      if (identity && response->hasHeader("P-Associated-URI")) {
        for (int i = 0; i < response->getHeaderCount("P-Associated-URI"); ++i) {
          const aString& text = response->getHeader("P-Associated-URI", i);
          Uri uri;
          if (uri.parseAddress(text) && uri.isValid())
            identity->addIdentity(uri);
          else
            SAL_LOG_WARN(getRegLog, "Registration response returned an invalid URI '%s'", text.c_str());
        }
      }
      if (identity) identity->setInstanceId(info->getInstanceId());
      listener->onRegistrationSuccessful(response, granted);
    } else {
      listener->onRegistrationRefreshed(response, granted);
    }
    if (granted > 0) listener->onRegistrationBindings(bindings);
    // The record's lock is taken after the listener calls, since a listener may call Register,
    // which needs that lock. A success restores both budgets for the next exchange.
    SAL::MutexLock lock(info->m_lock);
    info->m_nAttemptsLeft = 3;
    info->m_nChallengesLeft = 3;
  }
  if (refreshing)
    SAL_LOG_INFO(getRegLog, "Re-Registration succeeded");
  else
    SAL_LOG_INFO(getRegLog, "Registration succeeded");

  if (isSet("Registration.KillOldContacts") && granted > 0 && identity) {
    const bool bySipInstance = isSet("Registration.KillOldContacts.MatchSipInstance");
    const aString ourInstance = stripBrackets(info->getInstanceId());
    for (int i = 0; i < bindings.size(); ++i) {
      // In this mode, bindings with our instance identifier are removed as leftovers of this
      // device at earlier addresses. The current address can be among them, and UnregisterContact
      // refuses that one. In the other mode the bindings not marked as ours are removed, including
      // those of other devices.
      if (bySipInstance) {
        const aString theirs = stripBrackets(bindings[i].m_instance);
        if (theirs.isEmpty() || ourInstance.isEmpty() || theirs != ourInstance) continue;
        SAL_LOG_INFO(getRegLog, "New registration succeded, de-registering previous %s with matching sip.instance",
                     bindings[i].m_contact.c_str());
      } else {
        if (bindings[i].m_bOurs) continue;
        SAL_LOG_INFO(getRegLog, "New registration succeded, de-registering previous %s", bindings[i].m_contact.c_str());
      }
      Uri other(bindings[i].m_uri);
      // The registrar's parameters, such as the remaining expiry, are not sent back;
      // UnregisterContact adds expires=0 itself.
      other.clearHdrParameters();
      UnregisterContact(identity, other);
    }
  }

  int refresh = ConfigurationStore::getInt("Registration.RefreshTimeout", 0);
  // refresh is how many seconds before expiry to renew: half the grant below 1200 seconds,
  // otherwise 600. A grant of 3600 renews after 3000 seconds, one of 600 after 300.
  // "Timer.Reregister" can only shorten the delay.
  if (refresh == 0) refresh = granted < 1200 ? granted / 2 : 600;
  if (granted > refresh) {
    int delay = granted - refresh;
    const int cap = ConfigurationStore::getInt("Timer.Reregister", 0);
    if (cap != 0 && cap <= delay) delay = cap;
    const aString name = timerName(kExpireTimer, identity.get());
    SAL_LOG_DEBUG(getRegLog, "Setting '%s' timer for %d seconds", name.c_str(), delay);
    armTimer(kExpireTimer, identity.get(), this, SAL::timerMilliseconds(delay));
  } else if (granted < 1) {
    if (contactCount == 1) removeInfo(info, "expires=0, removing binding record for");
  } else {
    SAL_LOG_WARN(getRegLog, "Registration expires time is too short (%d seconds) - Re-registration timer will not be set",
                 granted);
  }
  return false;
}

bool Registration::handleRegistrationFailureResponse(MessagePtr& response, MessagePtr& request,
                                                     SAL::SmartPtr<RegistrationListener> listener,
                                                     bool isLocalContact, int expires, const Uri& contact,
                                                     RegistrationChallenge* challenge) {
  // A challenged request passes through here twice: first with a null challenge, and again from
  // RegistrationChallenge when the authenticator has finished, possibly on another thread. The
  // result tells the caller whether to keep the refresh flag.
  if (!m_pTimerManager || !response || !request) return false;
  InfoPtr info = findInfoForRequest(request);
  IdentityPtr identity = info ? info->getIdentity() : request->getIdentity();
  const int status = response->getStatusCode();
  bool free = false;
  if (status == 401 || status == 407) {
    if (!challenge) {
      if (!identity) return false;
      SAL::SmartPtr<RegistrationChallenge> context;
      context.attach(new RegistrationChallenge(this, request, response, listener, isLocalContact, expires, contact));
      identity->getAuthenticator()->processUnauthorized(status, *response, request->getRequestUri(), context.get());
      // The rest of the work is done by the second pass, so this reports the failure as handled.
      return true;
    }
    // An empty realm means the authenticator could not deal with the challenge. The listener is
    // told, and the record stays.
    if (challenge->m_realm.isEmpty()) {
      SAL_LOG_INFO(getRegLog, "processUnauthorized returned an empty string");
      if (listener) listener->onRegistrationFailed(response);
      return true;
    }
    if (identity) identity->setAuthenticationRealm(challenge->m_realm.c_str());
    // True when the challenge deserves another try without being charged as a retry.
    free = MD5Authenticator::isChallengeRetryable(*request, *response) || challenge->m_bRetry;
  }
  if (!info || !identity) return false;

  if (isLocalContact) {
    int attemptsLeft;
    {
      SAL::MutexLock lock(info->m_lock);
      if (free) {
        // Starting from 3 and 3, a first such challenge leaves 2 challenges and sets the attempts
        // to 3, so the request is sent again. The second does the same with 1 left. The third
        // brings the challenges to 0, the attempts stay at the 2 that Register left, and the
        // registration fails.
        --info->m_nChallengesLeft;
        if (info->m_nChallengesLeft > 0) info->m_nAttemptsLeft = 3;
      }
      attemptsLeft = info->m_nAttemptsLeft;
    }
    // Three attempts left means that this 401 is the first, or that the budget was just refilled.
    // A further 401 after an answered challenge finds 2 and is treated as a refusal.
    if (status == 401 && attemptsLeft == 3) {
      Register(identity, info->getListener().get(), true, -1);
      return false;
    }
    const int minExpires = leadingHeaderNumber(response, "Min-Expires");
    // A 423 naming the very expiry we asked for would only meet another 423.
    if (attemptsLeft > 0 && status == 423 && minExpires > 0 && minExpires != expires) {
      SAL_LOG_INFO(getRegLog, "Got 423, new expires is %d", minExpires);
      {
        SAL::MutexLock lock(info->m_lock);
        // Register takes one off for a retry, so 4 becomes 3, and a 401 to the corrected request
        // can still be answered. If 600 was asked for and Min-Expires is 3600, the next REGISTER
        // asks for 3600 and the record keeps that value.
        info->m_nAttemptsLeft = 4;
      }
      Register(identity, info->getListener().get(), true, minExpires);
      return false;
    }
    const int retryAfter = leadingHeaderNumber(response, "Retry-After");
    const bool retryable = (status == 500 || status == 503) && response->hasHeader("Retry-After");
    // Besides the cases above, only a 500 or 503 that carries Retry-After is worth waiting for.
    // For the rest the listener decides: by returning true it keeps the record, otherwise the
    // record is removed with its timers.
    if (attemptsLeft <= 0 || !retryable) {
      SAL_LOG_WARN(getRegLog, "Registration failed with error code %d", status);
      bool keep = false;
      if (listener) keep = listener->onRegistrationFailed(response);
      if (!keep) removeInfo(info, "Removing binding record for");
      return false;
    }
    // Reached for a 500 or 503 with Retry-After when the request was a removal. The listener is
    // told expiry 0, so signing out does not hang on a busy registrar.
    if (expires == 0) {
      SAL_LOG_INFO(getRegLog, "Unregister attempt returned %d %s - will not retry", status,
                   response->getReasonPhrase().c_str());
      if (listener) listener->onRegistrationSuccessful(response, 0);
      return true;
    }
    // One second is added to the time the registrar asked for: Retry-After 30 waits 31 seconds.
    // The sum is made in 64 bits so that the largest int does not overflow. A header without a
    // usable number gives 3 seconds.
    const uint32_t delay = retryAfter >= 0 ? SAL::timerMilliseconds(int64_t(retryAfter) + 1) : 3000;
    SAL_LOG_INFO(getRegLog, "Received a %d %s response, retrying after %u ms", status,
                 response->getReasonPhrase().c_str(), delay);
    armTimer(kRetryTimer, identity.get(), info.get(), delay);
    return true;
  }

  aString requestContact = request->hasHeader("Contact") ? request->getHeader("Contact") : aString();
  requestContact.trim(" \t");
  const bool star = requestContact == "*";
  // Counters are kept per user for the removal of all bindings and per host and port for a single
  // one. UnregisterAll and UnregisterContact build the same keys.
  const aString key = star ? aString::formatted("*;%s", identity->getOriginalUri().getAddress().c_str())
                           : hostOf(contact).toString(true);
  // The authenticator has processed this challenge by now, so the removal is built and sent
  // afresh.
  if (status == 401) {
    if (star)
      UnregisterAll(identity, info->getListener().get());
    else
      UnregisterContact(identity, contact);
    return false;
  }
  // A refused removal is reported as finished, with expiry 0, and is not repeated.
  if (status == 403) {
    if (listener) listener->onRegistrationSuccessful(response, 0);
    return false;
  }
  int attempt = 0;
  {
    SAL::MutexLock lock(m_lock);
    auto* node = m_unbindAttempts.findNode(key);
    if (!node) {
      m_unbindAttempts[key] = 0;
    } else {
      // From the 0 that UnregisterAll stores, the first failure counts 1 and the second 2, and
      // both are retried. The third counts 3 and ends the attempts.
      attempt = ++node->value;
    }
  }
  SAL_LOG_DEBUG(getRegLog, "Unregistering '%s', attempt #%d", key.c_str(), attempt);
  // Only the removal of all bindings is repeated by timer; a failed removal of a single contact
  // ends here.
  if (attempt < 3 && star) {
    const int retryAfter = leadingHeaderNumber(response, "Retry-After");
    const uint32_t delay = retryAfter >= 0 ? SAL::timerMilliseconds(retryAfter) : 3000;
    SAL_LOG_INFO(getRegLog, "Received a %d %s response, retrying after %u ms", status,
                 response->getReasonPhrase().c_str(), delay);
    armTimer(kRetryUnbindTimer, identity.get(), info.get(), delay);
    return true;
  }
  return false;
}

void Registration::onTransactionTimeout(MessagePtr& request, int state) {
  (void)state;
  SAL_LOG_INFO(getRegLog, "");
  InfoPtr info = findInfoForRequest(request);
  if (!info) return;
  {
    SAL::MutexLock lock(info->m_lock);
    const aString branch = request->getTopViaBranch();
    // The same rule as for answers: while a positive expiry is recorded, the time-out of an older
    // REGISTER must not bring down the binding a newer one is setting up.
    if (info->m_nExpires > 0 && branch != info->m_lastBranch) {
      SAL_LOG_INFO(getRegLog, "Branch ID '%s' is not the latest - ignoring", branch.c_str());
      return;
    }
  }
  bool keep = false;
  SAL::SmartPtr<RegistrationListener> listener = info->getListener();
  if (listener) {
    // No response exists after a time-out, yet the listener expects a message, so it gets a
    // placeholder made from the request's Call-ID.
    MessagePtr placeholder(request->hasHeader("Call-ID") ? request->getHeader("Call-ID") : aString());
    keep = listener->onRegistrationFailed(placeholder);
  }
  if (!keep) removeInfo(info, "Clearing binding record for");
}

// ---- de-registration ----------------------------------------------------------------

void Registration::Unregister(IdentityPtr identity) {
  // Cleared so that the answer reaches the listener as a completed registration with expiry 0 and
  // not as a refresh.
  m_bRefreshing = false;
  Register(identity, nullptr, false, 0);
}

void Registration::UnregisterOthers(IdentityPtr identity) {
  SAL::Array<InfoPtr> records;
  {
    SAL::MutexLock lock(m_lock);
    // Copied first, because Register takes m_lock itself and may change the map.
    for (auto* pos = m_Info.getStartPosition(); pos; pos = m_Info.getNext(pos)) records.add(pos->value);
  }
  for (int i = 0; i < records.size(); ++i) {
    IdentityPtr other = records[i]->getIdentity();
    if (!other) continue;
    // A null identity excludes nobody, so all recorded users are unregistered.
    if (identity && other->getOriginalUri().matches(identity->getOriginalUri())) continue;
    m_bRefreshing = false;
    Register(other, nullptr, false, 0);
  }
}

void Registration::UnregisterContact(IdentityPtr identity, const Uri& contact) {
  if (m_pTransactionManager) m_pTransactionManager->connectToProxy();
  if (!identity) {
    SAL_LOG_WARN(getRegLog, "Identity is null");
    return;
  }
  // Removing the current contact would end the running registration while its record and refresh
  // timer went on; Unregister is the way to do that.
  if (isCurrentContact(identity, contact)) {
    SAL_LOG_WARN(getRegLog, "Refusing to deregister the current binding");
    return;
  }
  InfoPtr info = findInfo(identity->getOriginalUri());
  if (info && m_pTransactionManager && m_pStack) {
    const Uri requestUri = registerRequestUri(identity);
    SAL::MutexLock infoLock(info->m_lock);
    // The request continues the record's Call-ID and CSeq count, the same series that Register
    // uses.
    ++info->m_nCSeq;
    MessagePtr request = m_pStack->createRequest(identity, Method::REGISTER, uint32_t(info->m_nCSeq), requestUri,
                                                 info->m_callId.isEmpty() ? nullptr : info->m_callId.c_str(),
                                                 nullptr, nullptr);
    if (request) {
      if (info->m_callId.isEmpty()) info->m_callId = request->getHeader("Call-ID");
      Uri target(contact);
      // The expiry is set on the Contact itself, so this binding alone is removed and the user's
      // others stay.
      target.setHdrParameter("expires", "0");
      request->setHeader("Contact", target.getNameAddrText());
      request->setKeepContact(true);
      request->setHeader("To", Uri(identity->getOriginalUri()).getNameAddrText());
      int error = 0;
      m_pTransactionManager->send(request, this, &error);
    }
  }
  if (!contact.getHost().isEmpty() && contact.getPort() != 0) {
    SAL::MutexLock lock(m_lock);
    const aString key = hostOf(contact).toString(true);
    // An existing count is kept: setting it back to 0 on each call would make failures of repeated
    // removals start over.
    if (!m_unbindAttempts.findNode(key)) m_unbindAttempts[key] = 0;
  }
}

void Registration::UnregisterAll(IdentityPtr identity, RegistrationListener* listener) {
  if (!m_pTransactionManager) {
    SAL_LOG_WARN(getRegLog, "Transaction manager is NULL");
    return;
  }
  m_pTransactionManager->connectToProxy();
  if (!identity || !m_pStack) {
    SAL_LOG_WARN(getRegLog, "Identity is null");
    return;
  }
  const Uri requestUri = registerRequestUri(identity);
  InfoPtr info = findInfo(identity->getOriginalUri());
  bool created = false;
  if (!info) {
    info.attach(new RegistrationInfo);
    // With expiry 0 recorded, the branch comparison in onTransactionResponse is skipped, so the
    // answer to this request is accepted although its branch is not recorded.
    info->m_nExpires = 0;
    info->m_pListener = listener;
    info->m_pIdentity = identity;
    created = true;
    SAL::MutexLock lock(m_lock);
    m_Info[keyOf(identity->getOriginalUri())] = info;
  }
  SAL::MutexLock infoLock(info->m_lock);
  // Unlike in Register, the listener given here replaces the recorded one even when it is null.
  if (!created) info->m_pListener = listener;
  ++info->m_nCSeq;
  MessagePtr request = m_pStack->createRequest(identity, Method::REGISTER, uint32_t(info->m_nCSeq), requestUri,
                                               info->m_callId.isEmpty() ? nullptr : info->m_callId.c_str(), nullptr,
                                               nullptr);
  if (!request) return;
  if (ConfigurationStore::getInt("Registration.3gpp", 1) != 0 && !request->hasHeader("Authorization")) {
    aString value;
    identity->getAuthenticator()->createEmptyAuthorization(value, identity, requestUri);
    if (!value.isEmpty()) request->setHeader("Authorization", value);
  }
  if (created || info->m_callId.isEmpty()) info->m_callId = request->getHeader("Call-ID");
  // The form "*" removes all bindings of the address, including those of other devices, and SIP
  // allows it only together with Expires 0.
  request->setHeader("Contact", "*");
  request->setHeader("Expires", "0");
  request->setHeader("To", Uri(identity->getOriginalUri()).getNameAddrText());
  int error = 0;
  m_pTransactionManager->send(request, this, &error);
  // The record is released before m_lock is taken, so the counter is updated with one lock held.
  infoLock.unlock();
  SAL::MutexLock lock(m_lock);
  const aString key = aString::formatted("*;%s", identity->getOriginalUri().getAddress().c_str());
  if (!m_unbindAttempts.findNode(key)) m_unbindAttempts[key] = 0;
}

// ---- new Call-IDs and expiry from elsewhere ---------------------------------------------

void Registration::reRegister() {
  // Starts each registration over as a new dialogue with the registrar, whereas a refresh
  // continues the old one. The records are copied because Register locks the map.
  SAL::Array<InfoPtr> records;
  {
    SAL::MutexLock lock(m_lock);
    SAL_LOG_DEBUG(getRegLog, "%d bindings in m_Info", int(m_Info.getCount()));
    for (auto* pos = m_Info.getStartPosition(); pos; pos = m_Info.getNext(pos)) records.add(pos->value);
  }
  for (int i = 0; i < records.size(); ++i) {
    IdentityPtr identity = records[i]->getIdentity();
    if (!identity) continue;
    cancelTimer(kExpireTimer, identity.get(), this);
    m_bRefreshing = false;
    InfoPtr info = findInfo(identity->getOriginalUri());
    if (!info) {
      SAL_LOG_WARN(getRegLog, "Info not found for %s", identity->getOriginalUri().getAddress().c_str());
      return;
    }
    if (m_pTransactionManager) {
      SAL_LOG_INFO(getRegLog, "Canceling all pending transactions");
      m_pTransactionManager->cancelAll(this);
    }
    {
      SAL::MutexLock lock(info->m_lock);
      // With the Call-ID empty, Register lets the stack create a new one and stores it, and its
      // increment makes the first CSeq 1.
      info->m_nCSeq = 0;
      info->m_callId.empty();
    }
    // Temporary GRUUs are bound to the Call-ID they were granted under and lapse with it.
    identity->clearTempGruu();
    if (isSet("Register.ClearNonceOnNewCallId"))
      identity->getAuthenticator()->resetAuthenticatorState(identity->getAuthenticationRealm().c_str(), "sip");
    Register(identity, info->getListener().get(), false, -1);
  }
}

void Registration::onConnectionEvent() {
  SAL::Array<InfoPtr> records;
  {
    SAL::MutexLock lock(m_lock);
    for (auto* pos = m_Info.getStartPosition(); pos; pos = m_Info.getNext(pos)) records.add(pos->value);
  }
  if (records.size() == 0) {
    reRegister();
    return;
  }
  for (int i = 0; i < records.size(); ++i) {
    IdentityPtr identity = records[i]->getIdentity();
    if (!identity) continue;
    SAL_LOG_INFO(getRegLog, "Registering contact %s",
                 m_pStack ? m_pStack->getRegisterContact(identity).getUriText().c_str() : "");
    // Registers again with the contact now in use but, unlike reRegister, keeps the Call-ID and
    // goes on counting CSeq.
    Register(identity, records[i]->getListener().get(), false, -1);
  }
}

void Registration::resetCallId(IdentityPtr identity) {
  if (!identity) return;
  const int flag = ConfigurationStore::getInt("Registration.NeverResetCallId", 0);
  SAL_LOG_INFO(getRegLog, "flag=%d", flag);
  // Three modes: 0 drops the Call-ID and the authentication state, 1 leaves both, and another
  // value drops the authentication state alone. Nothing is sent here; the next Register picks up
  // the change.
  if (flag == 0) {
    InfoPtr info = findInfo(identity->getOriginalUri());
    if (info) {
      SAL::MutexLock lock(info->m_lock);
      info->m_nCSeq = 0;
      info->m_callId.empty();
    }
    identity->clearTempGruu();
    identity->getAuthenticator()->resetAuthenticatorState(identity->getAuthenticationRealm().c_str(), "sip");
  } else if (flag == 1) {
    SAL_LOG_WARN(getRegLog, "Not resetting call-id");
  } else {
    SAL_LOG_WARN(getRegLog, "Resetting authenticator state");
    identity->getAuthenticator()->resetAuthenticatorState(identity->getAuthenticationRealm().c_str(), "sip");
    SAL_LOG_WARN(getRegLog, "Not resetting call-id");
  }
}

// Moves the refresh timer to suit an expiry learned other than from an answer to REGISTER. The
// recorded expiry, which the next REGISTER asks for, is not changed.
void Registration::updateExpiryTime(IdentityPtr identity, int expires) {
  if (!identity || !findInfo(identity->getOriginalUri())) {
    SAL_LOG_WARN(getRegLog, "Registration not found for this identity");
    return;
  }
  if (!m_pTimerManager) {
    SAL_LOG_WARN(getRegLog, "Timer manager not available");
    return;
  }
  // The floor keeps a tiny or negative value from causing an immediate REGISTER: 5 seconds gives a
  // delay of 2 by the halving below.
  if (expires < 5) {
    expires = 5;
    SAL_LOG_INFO(getRegLog, "Expires time adjusted to 5s");
  }
  int delay;
  const int cap = ConfigurationStore::getInt("Timer.Reregister", 0);
  // A configured cap replaces the usual rule, and the smaller of cap and expiry is used. Without
  // it, 600 seconds gives 300 and 3600 gives 3000, as after a successful REGISTER.
  if (cap != 0)
    delay = cap < expires ? cap : expires;
  else
    delay = expires < 1200 ? expires / 2 : expires - 600;
  SAL_LOG_DEBUG(getRegLog, "Scheduling a reregistration in %d seconds", delay);
  armTimer(kExpireTimer, identity.get(), this, SAL::timerMilliseconds(delay));
}

}  // namespace SIP
