#pragma once
// GlmsAddressBook: the user's network contact lists (the resource-lists
// document on the XDM server) offered as a contact store. Contacts have a
// fresh id at every refresh; groups are named by the path of their list
// labels; adding and deleting a contact become list edits on the server.
//
// Threads: callers on their own threads; download and edit results arrive on
// the socket-queue thread. m_lock guards the tables (a refresh rebuilds them
// while callers read them); listeners are called without it.
#include <map>
#include <string>
#include <vector>

#include "Enablers/Presence/impl/BuddyListEntry.h"
#include "Enablers/Presence/impl/PresenceManager.h"
#include "SAL/OS/Mutex.h"
#include "SAL/OS/ThreadSafety.h"
#include "SIP/UA/ContactProvider/ContactProvider.h"

namespace SIP {

class GlmsAddressBook : public ContactProvider {
 public:
  static SAL::SmartPtr<GlmsAddressBook> createInstance();
  static SAL::SmartPtr<GlmsAddressBook> createInstance(PresenceManager* manager);
  ~GlmsAddressBook() override;

  // The manager the book works through; the book holds it, so a download
  // answered after the manager's owner let it go still reads its presences.
  void setPresenceManager(PresenceManager* manager);

  // ---- ContactProvider
  aString getName() override { return aString("GLMS"); }
  // Downloads the lists and rebuilds the tables.
  void initialize(Callback callback, void* reserved) override;
  void addContact(const aString& name, const aString& group, const aString& sipUri, SAL::UUID& id,
                  Callback callback) override;
  bool getContactName(const SAL::UUID& id, aString& name) override;
  void renameContact(const SAL::UUID&, const aString&, Callback) override {}
  void deleteContact(const SAL::UUID& id, Callback callback) override;
  void associateValue(const SAL::UUID&, const aString&, const aString&, Callback) override {}
  void replaceAssociatedValues(const aString&, const aString&, const aString&, Callback) override {}
  void setAssociatedValue(const SAL::UUID&, const aString&, const aString&, Callback) override {}
  void removeAssociatedValues(const SAL::UUID&, const aString&, Callback) override {}
  void unassociateValue(const SAL::UUID&, const aString&, const aString&, Callback) override {}
  bool getContacts(SAL::Array<ContactEntry>& contacts) override;
  int countValuesAssociatedWithKey(const SAL::UUID&, const aString&) override { return -1; }
  bool getAssociatedValues(const SAL::UUID& id, ValueMap& values) override;
  bool getAssociatedValues(const SAL::UUID& id, const aString& key, SAL::Array<aString>& values) override;
  bool getAssociatedValue(const SAL::UUID& id, const aString& key, aString& value) override;
  bool getGlobalAssociatedValues(const aString& key, SAL::Array<aString>& values) override;
  bool getContactsWithAssociatedValue(const aString&, const aString&, SAL::Array<SAL::UUID>&) override {
    return false;
  }
  bool getContactsFromVCard(const aString&, const aString&, SAL::Array<SAL::UUID>&) override { return false; }
  // The groups without contacts.
  bool getLists(SAL::Array<aString>& lists) override;
  bool isRemote() override { return true; }

  // The download result (the delegate's thread).
  void rebuild(BuddyListEntryPtr root);
  // The label of a list: "%s <%s> - (%d)".
  static aString labelOf(const BuddyListEntryPtr& list);

 private:
  GlmsAddressBook() = default;
  struct Contact {
    std::string group;
    aString name;
    aString uri;
    BuddyListEntryPtr entry;
    BuddyListEntryPtr parent;
  };
  struct Tables {
    std::map<std::string, std::vector<std::string>> groupMembers;  // path -> ids
    std::map<std::string, BuddyListEntryPtr> groupLists;           // path -> list node
    std::map<std::string, Contact> contacts;                       // id text -> contact
  };
  void flatten(Tables& tables, const BuddyListEntryPtr& node, const std::string& path);
  SAL::SmartPtr<PresenceManager> manager();

  SAL::Mutex m_lock;
  SAL::SmartPtr<PresenceManager> m_presenceManager SAL_GUARDED_BY(m_lock);
  BuddyListEntryPtr m_root SAL_GUARDED_BY(m_lock);
  Tables m_tables SAL_GUARDED_BY(m_lock);
};

}  // namespace SIP
