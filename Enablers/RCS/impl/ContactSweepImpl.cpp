/*
 * Sends every queued contact to a validation server in one JSON request and turns the answer into
 * a map from URI to capability bits for the listener. configure has to succeed first;
 * queueAllContacts or addContact then fill the queue and runNextRequest sends it. Answers return
 * through onHTTPResponse or onHTTPError, which finish the sweep, send again at once, or set a
 * timer whose onTimer calls runNextRequest. myFailure ends a sweep by telling the listener and
 * calling reset, which drops the configuration but not the queue. Methods copy the shared pointers
 * under m_lock and call out after releasing it.
 */
#include "Enablers/RCS/impl/ContactSweepImpl.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>

#include "Enablers/Client/impl/UriFormatterImpl.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/JSON.h"
#include "SAL/OS/TimerManager.h"

SAL_LOG_CHANNEL(getSweepLog, "rcs.contactsweep")

using SAL::aString;

namespace RCS {

ContactSweepImpl::ContactSweepImpl() {
  SAL::MutexLock lock(m_lock);
  m_url.setScheme("http");
}

ContactSweepImpl::~ContactSweepImpl() {
  SAL::SmartPtr<SAL::TimerManager> timers;
  {
    SAL::MutexLock lock(m_lock);
    timers = m_timers;
  }
  if (timers) timers->cancel(m_retryTimer);
}

bool ContactSweepImpl::configure(SIP::HTTPTransport* transport, SAL::TimerManager* timers,
                                 ContactListProvider* provider, SIP::UriFormatterImpl* formatter, const char* url,
                                 const char* user, const char* password) {
  // Only these four values are required. A null transport makes runNextRequest return without
  // sending, a null formatter makes queueAllContacts give up, and a null timer manager means that
  // no retry is scheduled.
  if (!provider || !url || !user || !password || !*user || !*password) {
    // The password is never written to the log, only whether it is set.
    SAL_LOG_DEBUG(getSweepLog,
                  "%s(): Missing parameters to configure provider=(%p), http_uri=%s (%p), digest_user=%s (%p), "
                  "digest_pwd=%s (%p)",
                  "configure", static_cast<void*>(provider), url ? url : "", static_cast<const void*>(url),
                  user ? user : "", static_cast<const void*>(user), password && *password ? "<set>" : "<not set>",
                  static_cast<const void*>(password));
    return false;
  }
  aString text(url);
  if (!text.startsWithNoCase("https://") && !text.startsWithNoCase("http://")) text = aString("https://") + text;
  SIP::HttpUri parsed(text);
  if (!parsed.isValid()) {
    SAL_LOG_INFO(getSweepLog, "%s(): URI %s is invalid", "configure", text.c_str());
    return false;
  }
  // Reached only after both checks have passed, so a refused call leaves the earlier credentials
  // and fields as they were.
  m_authenticator.setCredentials(user, password, nullptr);
  SAL::MutexLock lock(m_lock);
  m_transport = transport;
  m_timers = timers;
  m_provider = provider;
  m_formatter = formatter;
  m_url = parsed;
  return true;
}

bool ContactSweepImpl::isConfigured() {
  SAL::MutexLock lock(m_lock);
  // The provider doubles as the configured mark: configure refuses a null one and reset clears it.
  return m_provider.get() != nullptr;
}

void ContactSweepImpl::queueAllContacts() {
  SAL::SmartPtr<ContactListProvider> provider;
  SAL::SmartPtr<SIP::UriFormatterImpl> formatter;
  {
    SAL::MutexLock lock(m_lock);
    provider = m_provider;
    formatter = m_formatter;
  }
  if (!provider || !formatter) {
    SAL_LOG_WARN(getSweepLog, "%s(): Object has been deleted - aborting", "queueAllContacts");
    return;
  }
  SAL::Array<SIP::Uri> uris;
  if (!provider->getContactsUris(uris, formatter.get()) || uris.size() == 0) {
    SAL_LOG_WARN(getSweepLog, "%s(): Contacts provider returned no contacts or error - aborting", "queueAllContacts");
    return;
  }
  // A contact still queued (from an earlier reload, or a sweep that failed)
  // is not queued again: the request asks each contact once.
  SAL::MutexLock lock(m_lock);
  std::set<std::string> queued;
  for (const aString& contact : m_queue) queued.insert(contact.c_str());
  for (const SIP::Uri& uri : uris) {
    const aString contact = uri.getUserOrNumber();
    // insert reports false for a text already in the set, so a contact the provider lists twice is
    // also queued once. With A queued and B, A, B supplied, the queue becomes A, B.
    if (queued.insert(contact.c_str()).second) m_queue.add(contact);
  }
}

void ContactSweepImpl::addContact(const SIP::Uri& uri) {
  SAL::SmartPtr<SIP::UriFormatterImpl> formatter;
  {
    SAL::MutexLock lock(m_lock);
    formatter = m_formatter;
  }
  const aString user = uri.getUserOrNumber();
  SIP::Uri formatted;
  if (formatter) formatter->formatUri(formatted, user.c_str());
  // Duplicates are judged on the formatted text. Without a formatter, or when its result is not
  // valid, the user part is queued as it came.
  const aString contact = formatter && formatted.isValid() ? formatted.getUserOrNumber() : user;
  SAL::MutexLock lock(m_lock);
  for (const aString& queued : m_queue)
    if (queued == contact) return;
  m_queue.add(contact);
}

int32_t ContactSweepImpl::queueSize() {
  SAL::MutexLock lock(m_lock);
  return m_queue.size();
}

int32_t ContactSweepImpl::attempts() {
  SAL::MutexLock lock(m_lock);
  return m_attempts;
}

void ContactSweepImpl::runNextRequest() {
  SAL::SmartPtr<SIP::HTTPTransport> transport;
  SIP::HttpUri url;
  aString challenge;
  {
    SAL::MutexLock lock(m_lock);
    transport = m_transport;
    url = m_url;
    challenge = m_challenge;
  }
  // A timer that fires after reset finds no transport here and ends quietly.
  if (!transport || !url.isValid()) return;
  SIP::HTTPMessage request(url, 0);
  // The challenge from a 401 stays stored, so timed retries and later sweeps are signed from the
  // start. The method and URL signed here have to be those of the request itself.
  if (!challenge.isEmpty()) {
    const aString authorization = m_authenticator.getAuthorization(challenge, "GET", url, &request);
    if (authorization.isEmpty()) {
      SAL_LOG_WARN(getSweepLog, "%s(): Failed to generate authorization header", "runNextRequest");
      myFailure(false);
      return;
    }
    request.setHeader("Authorization", authorization);
  }
  request.setHeader("Content-Type", "application/json");
  aString body;
  {
    SAL::MutexLock lock(m_lock);
    // The body takes the whole queue, in the form {"contacts":["A","B"]}. Nothing is removed here,
    // so a retry asks for the same contacts again, plus any added meanwhile.
    if (m_queue.size() == 0) {
      SAL_LOG_WARN(getSweepLog, "%s(): No contacts in queue - aborting", "runNextRequest");
      return;
    }
    json::array contacts;
    for (const aString& contact : m_queue) contacts.add(json::value(contact));
    json::value root(json::object_type);
    root.asObject()->operator[](aString("contacts")) = json::value(contacts);
    root.dump(body);
  }
  request.setBody(body, true);
  SAL::SmartPtr<SIP::HTTPTransaction> transaction;
  transport->send(transaction, request, this, 10000);
  SAL::MutexLock lock(m_lock);
  // Kept so that stop can detach and cancel the request while it is in flight.
  m_current = transaction;
}

int ContactSweepImpl::onHTTPResponse(SIP::HTTPMessage& request, SIP::HTTPMessage& response) {
  (void)request;
  {
    SAL::MutexLock lock(m_lock);
    m_current.clear();
  }
  const int status = response.getStatusCode();
  int32_t attempts = 0;
  SAL::SmartPtr<SAL::TimerManager> timers;
  SIP::HttpUri url;
  {
    SAL::MutexLock lock(m_lock);
    attempts = m_attempts;
    timers = m_timers;
    url = m_url;
  }
  // A busy server sets its own delay, but each wait uses up an attempt. Once m_attempts is 4, a
  // further 503 falls through to the general failure at the end, which then gives up.
  if (status == 503 && response.hasHeader("Retry-After") && attempts < kMaxAttempts) {
    // The date form of Retry-After starts with a letter, so strtol gives 0 and the floor of 3
    // seconds applies. A value of 1 also waits 3 seconds, while 30 waits 30.
    const long seconds = strtol(response.getHeader("Retry-After").c_str(), nullptr, 10);
    {
      SAL::MutexLock lock(m_lock);
      m_attempts += 1;
    }
    if (timers) timers->setTimer(SAL::timerMilliseconds(std::max<long>(seconds, 3)), this, nullptr, m_retryTimer);
    return 0;
  }
  if (status == 401) {
    bool retry = false;
    const aString challenge = m_authenticator.processUnauthorizedSync(401, response, url, retry);
    if (challenge.isEmpty()) {
      SAL_LOG_WARN(getSweepLog, "%s(): Failed to process challenge from server", "onHTTPResponse");
      myFailure(true);
      return 0;
    }
    bool again = false;
    {
      SAL::MutexLock lock(m_lock);
      m_challenge = challenge;
      // Bounds a server that rejects every signed request: starting from 0, four 401 answers each
      // lead to another request and the fifth ends the sweep.
      if (m_attempts < kMaxAttempts) {
        m_attempts += 1;
        again = true;
      }
    }
    if (again) {
      // Sent at once, without the timer, and outside the lock block because runNextRequest takes
      // m_lock itself.
      runNextRequest();
    } else {
      SAL_LOG_WARN(getSweepLog, "%s(): Reached %d retries - aborting", "onHTTPResponse", kMaxAttempts);
      myFailure(false);
    }
    return 0;
  }
  if (status == 200) {
    // A 200 with an empty or unusable body is final and is not retried, unlike transport errors
    // and other statuses.
    if (response.getBody().isEmpty()) {
      SAL_LOG_WARN(getSweepLog, "%s(): Final server response is empty", "onHTTPResponse");
      myFailure(false);
    } else if (!parseFinalResponse(response.getBody())) {
      myFailure(false);
    }
    return 0;
  }
  SAL_LOG_WARN(getSweepLog, "%s(): Failure response %d %s", "onHTTPResponse", status, response.getReason().c_str());
  myFailure(true);
  return 0;
}

void ContactSweepImpl::onHTTPError(SIP::HTTPMessage& request) {
  (void)request;
  {
    SAL::MutexLock lock(m_lock);
    m_current.clear();
  }
  myFailure(true);
}

void ContactSweepImpl::myFailure(bool retry) {
  if (retry) {
    int32_t attempts = 0;
    SAL::SmartPtr<SAL::TimerManager> timers;
    {
      SAL::MutexLock lock(m_lock);
      // Starting from 0, failures one to three each set the timer and the fourth gives up. The
      // counter is shared with the 503 and 401 paths, so their attempts shorten this allowance.
      attempts = ++m_attempts;
      timers = m_timers;
    }
    if (attempts < kMaxAttempts) {
      SAL_LOG_INFO(getSweepLog, "%s(): Retrying (%d attempts failed)", "myFailure", attempts);
      if (timers) timers->setTimer(kRetryMs, this, nullptr, m_retryTimer);
      return;
    }
    SAL_LOG_WARN(getSweepLog, "%s(): Reached %d retries - aborting", "myFailure", kMaxAttempts);
  }
  // The listener is told before reset, so the old configuration is still in place during the
  // callback.
  if (SAL::SmartPtr<ContactSweepListener> listener = getHandler()) listener->onSweepFailed();
  reset();  // a new configure is needed before the next sweep
}

void ContactSweepImpl::onTimer(uint64_t, void*, const aString& name) {
  if (name == "SWEEP_RETRY") runNextRequest();
}

// Each rejecting return comes before the queue is emptied, so a refused answer leaves the contacts
// queued. A bad element is only counted and skipped; it does not reject the rest.
bool ContactSweepImpl::parseFinalResponse(const aString& body) {
  json::value root;
  if (!root.parse(body)) {
    SAL_LOG_INFO(getSweepLog, "%s(): JSON parse error", "parseFinalResponse");
    return false;
  }
  if (!root.isObject()) {
    SAL_LOG_INFO(getSweepLog, "%s(): JSON response is not an object", "parseFinalResponse");
    return false;
  }
  const json::value& contacts = root["contacts"];
  if (!contacts.isArray()) {
    SAL_LOG_INFO(getSweepLog, "%s(): JSON contacts object not found or invalid", "parseFinalResponse");
    return false;
  }
  SAL::SmartPtr<SIP::UriFormatterImpl> formatter;
  {
    SAL::MutexLock lock(m_lock);
    formatter = m_formatter;
  }
  UriMap<uint32_t> results;
  int invalid = 0;
  for (int i = 0; i < contacts.count(); ++i) {
    const json::value& element = contacts[i];
    if (!element.isObject() || !element["msisdn"].isString() || !element["value"].isInteger()) {
      invalid += 1;
      continue;
    }
    SIP::Uri uri;
    if (formatter) formatter->formatUri(uri, element["msisdn"].asString()->c_str());
    if (!uri.isValid()) {
      invalid += 1;
      continue;
    }
    const int64_t value = element["value"].asInt64();
    uint32_t mask = 0;
    // The two low bits are independent: 1 gives the RCS and chat bits, 2 the voice bit, 3 all of
    // them. A value of 0 still makes an entry, with mask 0, so the listener learns that the
    // contact has neither.
    if (value & 1) mask |= CAP_RCS | CAP_CHAT_SESSION;
    if (value & 2) mask |= CAP_CARRABEL_SIVVON;
    results[uri] = mask;
  }
  SAL_LOG_DEBUG(getSweepLog, "%s(): Server responded with %d entries, %d invalid and total %d parsed",
                "parseFinalResponse", contacts.count(), invalid, int(results.size()));
  {
    SAL::MutexLock lock(m_lock);
    m_queue.setSize(0);
  }
  if (SAL::SmartPtr<ContactSweepListener> listener = getHandler()) listener->onSweepResults(results);
  return true;
}

void ContactSweepImpl::stop() {
  SAL::SmartPtr<SAL::TimerManager> timers;
  SAL::SmartPtr<SIP::HTTPTransport> transport;
  SAL::SmartPtr<SIP::HTTPTransaction> current;
  {
    SAL::MutexLock lock(m_lock);
    timers = m_timers;
    transport = m_transport;
    // Swapping takes the transaction out under the lock, so two concurrent calls cannot both
    // cancel it.
    current.swap(m_current);
  }
  if (timers) timers->removeAll(this);
  if (current) {
    // Detached before the cancel, so that the cancelled request cannot come back as a failure and
    // start a retry.
    current->setListener(nullptr);
    if (transport) transport->cancelTransaction(current.get(), false);
  }
}

void ContactSweepImpl::reset() {
  stop();
  SAL::SmartPtr<SIP::HTTPTransport> transport;
  SAL::SmartPtr<SAL::TimerManager> timers;
  SAL::SmartPtr<ContactListProvider> provider;
  SAL::SmartPtr<SIP::UriFormatterImpl> formatter;
  // The lock is declared after the local pointers and is therefore destroyed first. The
  // swapped-out references are then released without m_lock held, even if one of them is the last.
  SAL::MutexLock lock(m_lock);
  m_attempts = 0;
  transport.swap(m_transport);
  timers.swap(m_timers);
  provider.swap(m_provider);
  formatter.swap(m_formatter);
}

}  // namespace RCS
