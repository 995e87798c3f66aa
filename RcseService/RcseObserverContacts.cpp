// The contacts the application added (uplink 13 and 14), kept in the contact
// store for the capability manager's poll, with the number the application
// gave beside each; and the application's window status.
//
// m_contactsLock (re-entrant) guards the store handle and every sequence of
// calls on the store; it is held across the lookup and the addition of a
// number, so that two additions of one number store one contact.
#include <string>

#include "Enablers/Client/impl/UriFormatterImpl.h"
#include "RcseService/RcseIpcTokenList.h"
#include "RcseService/RcseObserver.h"
#include "RcseService/RcseObserverContext.h"
#include "RcseService/RcseTrace.h"
#include "SIP/UA/MediaSessions/MediaSessionTracker.h"

namespace {

// Counts the outcomes the contact store reports for the operations of one
// call; the store reports each before the operation returns.
class RcseContactListener : public SIP::ContactProviderCallback {
 public:
  // Called once per store operation, so adding one contact can raise m_succeeded by two: once for
  // the contact and once for its associated number. Callers therefore test for more than zero and
  // do not use the number as a count of contacts.
  void onResult(bool success, const SAL::aString& message) override {
    m_lastResult = success;
    ++m_completed;
    if (success)
      ++m_succeeded;
    else
      RCSE_TRACE_LINE("RcseContactListener::onOperationCompleted", "FAILED  with message = " << message.c_str());
  }
  int32_t Succeeded() const { return m_succeeded; }

 private:
  int32_t m_completed = 0;
  int32_t m_succeeded = 0;
  bool m_lastResult = false;
};

// Null when the context or client is absent, or when the capability object is of another class.
// Callers treat all of these as not ready.
SAL::SmartPtr<RCS::RcseCapabilitiesImpl> capsOf(RcseObserverContext* context) {
  if (!context || !context->Client()) return nullptr;
  // A counted handle: the client lets go of its manager when it quits.
  const SAL::SmartPtr<RCS::RcseCapabilities> caps = context->Client()->getCapabilities();
  return SAL::SmartPtr<RCS::RcseCapabilitiesImpl>(dynamic_cast<RCS::RcseCapabilitiesImpl*>(caps.get()));
}

}  // namespace

// The caller must hold m_contactsLock. The store is opened on first use and kept; after a failed
// open the handle stays null, so the next call tries again.
SAL::SmartPtr<SIP::ContactProviderSqliteImpl> RcseObserver::ContactsDbLocked() {
  if (!m_contactsDb) SIP::ContactProviderSqliteImpl::create(m_contactsDb);
  RCSE_TRACE_TEXT("RcseObserver::ContactsDb", m_contactsDb ? "Contacts DB created" : "Contacts DB cretion/open failed");
  return m_contactsDb;
}

// The lock is released on return. The counted handle keeps the store object alive, but a caller
// making several calls that belong together has to take the lock again.
SAL::SmartPtr<SIP::ContactProviderSqliteImpl> RcseObserver::ContactsDb() {
  SAL::MutexLock lock(m_contactsLock);
  return ContactsDbLocked();
}

// Gives up only the observer's own reference; a handle still held elsewhere keeps the store object
// alive. The next ContactsDbLocked opens it anew.
void RcseObserver::CloseContactsDb() {
  SAL::MutexLock lock(m_contactsLock);
  if (!m_contactsDb) return;
  m_contactsDb.clear();
  RCSE_TRACE_TEXT("RcseObserver::CloseContactsDb", "Contacts DB released");
}

bool RcseObserver::ExistsInDb(const char* userPart, SAL::Array<SAL::UUID>& ids) {
  SAL::MutexLock lock(m_contactsLock);
  return ExistsInDbLocked(userPart, ids);
}

// The caller must hold the lock and should pass an empty array, because the answer is taken from
// the array's final size. A store that cannot be opened looks the same as a number that was not
// found.
bool RcseObserver::ExistsInDbLocked(const char* userPart, SAL::Array<SAL::UUID>& ids) {
  static constexpr const char* Method = "RcseObserver::ExistsInDb";
  RCSE_TRACE_LINE(Method, "Does " << (userPart ? userPart : "") << " exist");
  if (SAL::SmartPtr<SIP::ContactProviderSqliteImpl> db = ContactsDbLocked())
    db->getContactsWithAssociatedValue("URI", userPart ? userPart : "", ids);
  RCSE_TRACE_LINE(Method, "Found " << ids.size());
  return ids.size() > 0;
}

// Turns a formatted user part back into the number as the application wrote it, which
// OnContactAdded stored under "First". If several contacts match, the first one decides.
std::string RcseObserver::TryGetNumberProvidedByClient(const char* userPart) {
  static constexpr const char* Method = "RcseObserver::TryGetNumberProvidedByClient";
  SAL::MutexLock lock(m_contactsLock);
  SAL::SmartPtr<SIP::ContactProviderSqliteImpl> db = ContactsDbLocked();
  if (!db) return std::string();
  SAL::Array<SAL::UUID> ids;
  if (!ExistsInDbLocked(userPart, ids)) return std::string();
  SAL::Array<SAL::aString> values;
  db->getAssociatedValues(ids[0], "First", values);
  // The limit is exclusive: a number of 49 characters is returned, one of 50 gives an empty
  // string.
  if (values.size() == 0 || values[0].length() >= 50) return std::string();
  RCSE_TRACE_LINE(Method, "Formatted: " << userPart << " Match: " << values[0].c_str());
  return values[0].c_str();
}

// Adds one URI per stored contact. The result tells whether the store held contacts, so false
// covers both an empty store and one that could not be opened.
bool RcseObserver::getContactsUris(SAL::Array<SIP::Uri>& uris, SIP::UriFormatterImpl* formatter) {
  static constexpr const char* Method = "RcseObserver::getContactsUris";
  SAL::SmartPtr<SIP::ContactProviderSqliteImpl> db = ContactsDb();
  if (!db || !formatter) return false;
  // Called while m_contactsLock is not held, as in the two contact handlers below.
  m_capabilityMonitor->EnsureWifi();
  int found = 0;
  {
    // ContactsDb() has already let go of the lock, so it is taken again for reading the list.
    SAL::MutexLock lock(m_contactsLock);
    SAL::Array<SIP::ContactEntry> contacts;
    db->getContacts(contacts);
    found = contacts.size();
    RCSE_TRACE_LINE(Method, "Found " << found << " contacts");
    for (int i = 0; i < contacts.size(); ++i) {
      SIP::Uri uri;
      formatter->formatUri(uri, contacts[i].name.c_str());
      RCSE_TRACE_LINE(Method, "giving " << uri.getAddress(true).c_str());
      uris.add(uri);
    }
  }
  // The local handle goes first; otherwise it would keep the store object alive through
  // CloseContactsDb.
  db.clear();
  CloseContactsDb();
  return found > 0;
}

// Returns -1 for a call that only ends a batch, and 0 when not ready or when no capabilities have
// been received. 1 means the number could not be formatted or its known capabilities are 0, and 2
// that some are known. A batch passes the same changed counter to each call and sets last on the
// final one.
int32_t RcseObserver::OnContactAdded(const char* number, int32_t* changed, bool last) {
  static constexpr const char* Method = "RcseObserver::OnContactAdded";
  int32_t unused = 0;
  // Without a counter from the caller, counting starts at 0, so the reload at the end depends on
  // this call alone.
  int32_t& count = changed ? *changed : unused;
  SAL::SmartPtr<RcseObserverContext> context = Context();
  const SAL::SmartPtr<RCS::RcseCapabilitiesImpl> caps = capsOf(context.get());
  if (!context || !caps) {
    count = 0;
    return 0;
  }
  m_capabilityMonitor->EnsureWifi();
  // A null number with last set closes a batch: the list is reloaded whatever the count is.
  if (!number && last) {
    RCSE_TRACE_TEXT(Method, "calling onContactListUpdated");
    caps->reloadContactList();
    return -1;
  }
  SAL::SmartPtr<RcseContactListener> listener = SAL::adopt(new RcseContactListener());
  const SIP::Uri uri = caps->formatSipUriFromPhoneNumber(number ? number : "");
  const std::string user = uri.getUser().c_str();
  int32_t result = 0;
  if (user.empty()) {
    RCSE_TRACE_LINE(Method, "Could not format username for Contact " << (number ? number : ""));
    result = 1;
  } else {
    // The lookup and the addition under one hold: one contact per URI.
    SAL::MutexLock lock(m_contactsLock);
    SAL::Array<SAL::UUID> ids;
    // A number already stored is not added or counted again, but its capabilities are still looked
    // up below.
    if (!ExistsInDbLocked(user.c_str(), ids)) {
      if (SAL::SmartPtr<SIP::ContactProviderSqliteImpl> db = ContactsDbLocked()) {
        SAL::UUID id;
        SIP::ContactProvider::Callback callback(listener.get());
        // addContact has to come first, because it fills in the id under which the number is then
        // associated.
        db->addContact(user.c_str(), "NA", user.c_str(), id, callback);
        db->associateValue(id, "First", number, callback);
        RCSE_TRACE_LINE(Method, "Contact " << number << " added, username " << user);
      }
    }
  }
  // Both operations succeeding gives Succeeded() == 2 but raises the count by one, since one
  // contact was added.
  if (listener->Succeeded() > 0) ++count;
  if (result == 0) {
    uint32_t cached = 0;
    const int32_t status = caps->getCaps(uri, cached);
    RCSE_TRACE_LINE(Method, "Contact " << number << "(" << user << ") ST caps are " << cached);
    RCSE_TRACE_LINE(Method, "Result is " << (status == 0 ? "CAPS_NOT_RECEIVED" : status == 1 ? "CAPS_EXPIRED" : "CAPS_VALID"));
    // Expired capabilities still count as known: status 1 with a nonzero mask gives 2, and with a
    // mask of 0 gives 1.
    result = status == 0 ? 0 : (cached == 0 ? 1 : 2);
  }
  // If three numbers are sent and only the first is new, the count is 1 when the third arrives
  // with last, and the list is reloaded once. The store lock is no longer held at this point.
  if (last && count != 0) {
    RCSE_TRACE_TEXT(Method, "calling onContactListUpdated");
    caps->reloadContactList();
  }
  return result;
}

// Uses the same batch protocol as OnContactAdded: a shared counter, and a reload on the last call
// if something changed.
void RcseObserver::OnContactDeleted(const char* number, int32_t* changed, bool last) {
  static constexpr const char* Method = "RcseObserver::OnContactDeleted";
  int32_t unused = 0;
  int32_t& count = changed ? *changed : unused;
  SAL::SmartPtr<RcseObserverContext> context = Context();
  const SAL::SmartPtr<RCS::RcseCapabilitiesImpl> caps = capsOf(context.get());
  if (!context || !caps) {
    count = 0;
    return;
  }
  m_capabilityMonitor->EnsureWifi();
  if (!number && last) {
    RCSE_TRACE_TEXT(Method, "calling onContactListUpdated");
    caps->reloadContactList();
    return;
  }
  SAL::SmartPtr<RcseContactListener> listener = SAL::adopt(new RcseContactListener());
  {
    SAL::MutexLock lock(m_contactsLock);
    // A null number without last leaves db null, so nothing is looked up or deleted.
    SAL::SmartPtr<SIP::ContactProviderSqliteImpl> db = number ? ContactsDbLocked() : nullptr;
    if (db) {
      const SIP::Uri uri = caps->formatSipUriFromPhoneNumber(number);
      SAL::Array<SAL::UUID> ids;
      if (ExistsInDbLocked(uri.getUser().c_str(), ids)) {
        SIP::ContactProvider::Callback callback(listener.get());
        // Every contact found for the user part is deleted, yet the count rises by one at most,
        // because it counts numbers and not store entries.
        for (int i = 0; i < ids.size(); ++i) {
          db->deleteContact(ids[i], callback);
          RCSE_TRACE_LINE(Method, "Contact " << number << " deleted");
        }
        if (listener->Succeeded() > 0) ++count;
      }
    }
  }
  if (last && count != 0) {
    RCSE_TRACE_TEXT(Method, "calling onContactListUpdated");
    caps->reloadContactList();
  }
}

// Commands 34 to 37 report an opened window and 38 to 41 a closed one; others are ignored. For an
// opened window the tracker gets the offset from 34, so 36 is passed as 2, while a close carries
// only the URI.
void RcseObserver::OnNotifyWindowStatus(const char* remote, int32_t command) {
  static constexpr const char* Method = "RcseObserver::OnNotifyWindowStatus";
  if (!Ready(Method, Guard::CapsManager)) return;
  if (command < 34 || command > 41) return;
  const SIP::Uri uri = FormatWithCapsManager(remote);
  if (SAL::SmartPtr<SIP::MediaSessionTrackerImpl> tracker = SIP::MediaSessionTrackerImpl::getInstance()) {
    if (command <= 37)
      tracker->onWindowOpened(uri, command - 34);
    else
      tracker->onWindowClosed(uri);
  }
  // Of the opened windows, only command 34 is also reported as an opened chat. This happens even
  // without a tracker, and with remote as received, not the formatted URI.
  if (command == 34) NotifyChatOpened(0, remote);
}
