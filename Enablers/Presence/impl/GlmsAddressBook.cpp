/*
 * Turns a downloaded tree of contact lists into lookup tables keyed by contact id and by group
 * path, and answers contact queries from them. A download started by initialize ends in a delegate
 * that hands the tree to rebuild, which flattens it and puts the result in place under m_lock.
 * Additions and deletions find their list node in the tables and then go out as XDMS requests.
 * Their results reach the caller's callback but leave the tables as they were until the next
 * rebuild. Before the first successful download the tables are empty, so lookups by id fail.
 */
#include "Enablers/Presence/impl/GlmsAddressBook.h"

#include "Enablers/Presence/impl/GLMSClientImpl.h"
#include "Enablers/Presence/impl/PersonTuple.h"
#include "Enablers/Presence/impl/UserPresence.h"
#include "SAL/Log/LogChannel.h"

SAL_LOG_CHANNEL(getLog, "sip.stack.glmsclient")

namespace SIP {

namespace {

// Reported by deleteContact for an id the current tables do not hold, such as one read before the
// last rebuild.
const char kStaleId[] =
    "Couldn't find an entry with this ID (NOTE that IDs are an abstraction for XDMS and will change whenever the "
    "list updates/changes)";

std::string toStd(const aString& text) { return std::string(text.c_str(), size_t(text.getLength())); }
aString toA(const std::string& text) { return aString(text.c_str(), int(text.size())); }

// A null callback is accepted; the result is then dropped.
void report(const ContactProvider::Callback& callback, bool success, const char* message) {
  if (callback) callback->onResult(success, aString(message));
}

// Holds a counted reference to the book, so rebuild has a live object even if the book's owner
// lets go during the download. The tables are rebuilt before success is reported, so a callback
// that reads contacts at once sees the new ones.
class GlmsDownloadContactsDelegate : public DownloadContactsListener {
 public:
  GlmsDownloadContactsDelegate(ContactProvider::Callback callback, GlmsAddressBook* book)
      : m_callback(callback), m_book(book) {}
  void onDownloadContactsSucceeded(IdentityPtr, BuddyListEntryPtr root) override {
    m_book->rebuild(root);
    report(m_callback, true, "");
  }
  void onDownloadContactsFailed(IdentityPtr, const char* text) override { report(m_callback, false, text ? text : ""); }

 private:
  ContactProvider::Callback m_callback;
  SAL::SmartPtr<GlmsAddressBook> m_book;
};

class GlmsAddContactDelegate : public AddContactListener {
 public:
  explicit GlmsAddContactDelegate(ContactProvider::Callback callback) : m_callback(callback) {}
  void onAddContactSucceeded(IdentityPtr, const Uri&, BuddyListEntryPtr) override { report(m_callback, true, ""); }
  void onAddContactFailed(IdentityPtr, const Uri&, BuddyListEntryPtr) override {
    report(m_callback, false, "Add contact failed");
  }

 private:
  ContactProvider::Callback m_callback;
};

class GlmsDeleteContactDelegate : public DeleteContactListener {
 public:
  explicit GlmsDeleteContactDelegate(ContactProvider::Callback callback) : m_callback(callback) {}
  void onDeleteContactSucceeded(IdentityPtr, const Uri&, BuddyListEntryPtr) override { report(m_callback, true, ""); }
  void onDeleteContactFailed(IdentityPtr, const Uri&, BuddyListEntryPtr) override {
    report(m_callback, false, "Delete contact failed");
  }

 private:
  ContactProvider::Callback m_callback;
};

}  // namespace

SAL::SmartPtr<GlmsAddressBook> GlmsAddressBook::createInstance() { return SAL::adopt(new GlmsAddressBook()); }

SAL::SmartPtr<GlmsAddressBook> GlmsAddressBook::createInstance(PresenceManager* manager) {
  SAL::SmartPtr<GlmsAddressBook> book = createInstance();
  book->setPresenceManager(manager);
  return book;
}

GlmsAddressBook::~GlmsAddressBook() = default;

void GlmsAddressBook::setPresenceManager(PresenceManager* manager) {
  SAL::MutexLock lock(m_lock);
  m_presenceManager = manager;
}

// Hands out a counted reference taken under m_lock, so a caller can go on using the manager after
// the lock is released, even if setPresenceManager replaces it meanwhile.
SAL::SmartPtr<PresenceManager> GlmsAddressBook::manager() {
  SAL::MutexLock lock(m_lock);
  return m_presenceManager;
}

aString GlmsAddressBook::labelOf(const BuddyListEntryPtr& list) {
  // The number in the label comes from these entries. A list that grows from 2 to 3 entries gets a
  // label ending in (3) at the next rebuild, and group paths that contain the old label stop
  // matching.
  SAL::Array<Uri> entries;
  list->getEntryUris(entries);
  // The short name is the list's display name only (a list without one gets
  // a label that starts with a blank); the address is the list's name.
  return aString::formatted("%s <%s> - (%d)", list->getUri().getDisplayName().c_str(), list->getName().c_str(),
                            entries.size());
}

// Without a manager, an identity or an XDMS client the callback gets the failure before this
// returns; otherwise it runs when the download is answered.
void GlmsAddressBook::initialize(Callback callback, void*) {
  SAL::SmartPtr<PresenceManager> presence = manager();
  SAL::SmartPtr<SIPStackIdentity> identity = presence ? presence->getStackIdentity() : nullptr;
  SAL::SmartPtr<PresenceXdmsClientImpl> xdms = presence ? presence->getXdmsClient() : nullptr;
  if (!identity || !xdms) {
    report(callback, false, "Null stack identity");
    return;
  }
  SAL::SmartPtr<GlmsDownloadContactsDelegate> delegate = SAL::adopt(new GlmsDownloadContactsDelegate(callback, this));
  xdms->downloadContacts(identity, delegate.get(), true);
}

// Works depth first: sublists are flattened under their own longer paths, then the contacts
// directly in this node are filed under the path passed in. It fills the caller's tables, not
// m_tables, and must be called without m_lock because manager() takes that lock.
void GlmsAddressBook::flatten(Tables& tables, const BuddyListEntryPtr& node, const std::string& path) {
  SAL::Array<Uri> lists;
  node->getListUris(lists);
  for (int i = 0; i < lists.size(); ++i) {
    BuddyListEntryPtr child = node->findList(lists[i]);
    if (!child) continue;
    // A child labelled L below the path "/P" gets the path "/P/L". The node passed to the
    // outermost call gets no groupLists entry, so addContact cannot address it.
    const std::string childPath = path + "/" + toStd(labelOf(child));
    flatten(tables, child, childPath);
    tables.groupLists[childPath] = child;
  }
  SAL::SmartPtr<PresenceManager> presence = manager();
  SAL::Array<BuddyListEntryPtr> children;
  node->getChildren(children);
  for (int i = 0; i < children.size(); ++i) {
    const BuddyListEntryPtr& entry = children[i];
    // Lists among the children are skipped here; the loop above descends into them.
    if (!entry->isEntry()) continue;
    Contact contact;
    contact.name = entry->getDisplayName();
    // A non-empty display name from the contact's own presence document wins over the name stored
    // in the list.
    if (presence)
      if (SAL::SmartPtr<UserPresence> document = presence->getUserPresence(entry->getUri()))
        if (!document->getPersonTuple().getDisplayName().isEmpty())
          contact.name = document->getPersonTuple().getDisplayName();
    const std::string id = toStd(SAL::UUID::create().toString());
    // This creates the group's entry on its first contact, so a path is present in groupMembers
    // exactly when its list holds a contact directly.
    tables.groupMembers[path].push_back(id);
    contact.uri = entry->getUri().getAddress(true);
    contact.group = path;
    contact.entry = entry;
    contact.parent = node;
    tables.contacts[id] = contact;
  }
}

// The new tables are built in full before the lock is taken, so readers see either the old set or
// the new one and do not wait for the walk. A null root leaves the book empty.
void GlmsAddressBook::rebuild(BuddyListEntryPtr root) {
  Tables tables;
  if (root) flatten(tables, root, "");
  SAL::MutexLock lock(m_lock);
  m_root = root;
  m_tables = std::move(tables);
}

// The group must match a path from the current tables exactly, including the entry counts in its
// labels. The list node is copied out under the lock so that the request and the callback run
// without it.
void GlmsAddressBook::addContact(const aString& name, const aString& group, const aString& sipUri, SAL::UUID& id,
                                 Callback callback) {
  id = SAL::UUID::create();
  BuddyListEntryPtr list;
  {
    SAL::MutexLock lock(m_lock);
    auto found = m_tables.groupLists.find(toStd(group));
    if (found != m_tables.groupLists.end()) list = found->second;
  }
  if (!list) {
    report(callback, false, "Creating groups is not supported");
    return;
  }
  SAL::SmartPtr<PresenceManager> presence = manager();
  SAL::SmartPtr<SIPStackIdentity> identity = presence ? presence->getStackIdentity() : nullptr;
  SAL::SmartPtr<PresenceXdmsClientImpl> xdms = presence ? presence->getXdmsClient() : nullptr;
  if (!identity || !xdms) {
    report(callback, false, "Null stack identity");
    return;
  }
  SipUri uri(sipUri);
  uri.setDisplayName(name);
  SAL::SmartPtr<GlmsAddContactDelegate> delegate = SAL::adopt(new GlmsAddContactDelegate(callback));
  xdms->addContact(identity, uri, list, delegate.get());
}

void GlmsAddressBook::deleteContact(const SAL::UUID& id, Callback callback) {
  BuddyListEntryPtr parent;
  aString uriText;
  {
    // Both values are copied out because a rebuild may replace the tables once the lock is
    // released. A parent that is still null afterwards means the id was not found.
    SAL::MutexLock lock(m_lock);
    auto found = m_tables.contacts.find(toStd(id.toString()));
    if (found != m_tables.contacts.end()) {
      parent = found->second.parent;
      uriText = found->second.uri;
    }
  }
  if (!parent) {
    report(callback, false, kStaleId);
    return;
  }
  SAL::SmartPtr<PresenceManager> presence = manager();
  SAL::SmartPtr<SIPStackIdentity> identity = presence ? presence->getStackIdentity() : nullptr;
  SAL::SmartPtr<PresenceXdmsClientImpl> xdms = presence ? presence->getXdmsClient() : nullptr;
  if (!identity || !xdms) {
    report(callback, false, "Null stack identity");
    return;
  }
  SAL::SmartPtr<GlmsDeleteContactDelegate> delegate = SAL::adopt(new GlmsDeleteContactDelegate(callback));
  xdms->deleteContact(identity, SipUri(uriText), parent, delegate.get());
}

bool GlmsAddressBook::getContactName(const SAL::UUID& id, aString& name) {
  SAL::MutexLock lock(m_lock);
  auto found = m_tables.contacts.find(toStd(id.toString()));
  if (found == m_tables.contacts.end()) return false;
  name = found->second.name;
  return true;
}

bool GlmsAddressBook::getContacts(SAL::Array<ContactEntry>& contacts) {
  SAL::MutexLock lock(m_lock);
  // The map is ordered by id text, and ids are random, so the order of contacts changes from one
  // rebuild to the next.
  for (const auto& entry : m_tables.contacts) {
    ContactEntry record;
    record.id = SAL::UUID(toA(entry.first));
    record.name = entry.second.name;
    contacts.add(record);
  }
  return true;
}

bool GlmsAddressBook::getAssociatedValues(const SAL::UUID& id, ValueMap& values) {
  // Cleared before the lookup, so an unknown id leaves the map empty rather than holding earlier
  // values.
  values.removeAll();
  SAL::MutexLock lock(m_lock);
  auto found = m_tables.contacts.find(toStd(id.toString()));
  if (found == m_tables.contacts.end()) return false;
  values[aString("GROUP")].add(toA(found->second.group));
  values[aString("URI")].add(found->second.uri);
  return true;
}

// Appends to the caller's array without clearing it. An unknown id and a key other than GROUP or
// URI both give false.
bool GlmsAddressBook::getAssociatedValues(const SAL::UUID& id, const aString& key, SAL::Array<aString>& values) {
  SAL::MutexLock lock(m_lock);
  auto found = m_tables.contacts.find(toStd(id.toString()));
  if (found == m_tables.contacts.end()) return false;
  if (key == "GROUP") {
    values.add(toA(found->second.group));
    return true;
  }
  if (key == "URI") {
    values.add(found->second.uri);
    return true;
  }
  return false;
}

bool GlmsAddressBook::getAssociatedValue(const SAL::UUID& id, const aString& key, aString& value) {
  // A fresh array ensures that element 0 comes from this lookup. On failure the caller's value is
  // left untouched.
  SAL::Array<aString> values;
  if (!getAssociatedValues(id, key, values) || values.size() == 0) return false;
  value = values[0];
  return true;
}

bool GlmsAddressBook::getGlobalAssociatedValues(const aString& key, SAL::Array<aString>& values) {
  if (!(key == "GROUP")) return false;
  SAL::MutexLock lock(m_lock);
  // Lists the groups that directly hold a contact; getLists returns the remaining ones.
  for (const auto& group : m_tables.groupMembers) values.add(toA(group.first));
  return true;
}

bool GlmsAddressBook::getLists(SAL::Array<aString>& lists) {
  SAL::MutexLock lock(m_lock);
  for (const auto& group : m_tables.groupLists) {
    // Uses find because operator[] would insert an empty group, which getGlobalAssociatedValues
    // would then report. A list that holds nothing but sublists also counts as having no contacts.
    auto members = m_tables.groupMembers.find(group.first);
    if (members == m_tables.groupMembers.end() || members->second.empty()) lists.add(toA(group.first));
  }
  return true;
}

}  // namespace SIP
