#pragma once
// SIP::ContactProvider: the system's own contact list, each contact with any
// number of key/value pairs ("GROUP", "URI" and others).
// SIP::ContactProviderSqliteImpl keeps it in the SQLite database
// "dorvelcontacts.db3" of the shared folder.
//
// Every operation runs on the caller's thread; callbacks are made on that
// thread before the operation returns.
#include <cstdint>

#include "SAL/Containers/Array.h"
#include "SAL/Containers/Map.h"
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SAL/OS/Mutex.h"
#include "SAL/Utils/UUID.h"

struct sqlite3;
struct sqlite3_stmt;

namespace SIP {

// One contact as getContacts returns it.
struct ContactEntry {
  SAL_RELOCATABLE(ContactEntry)
  SAL::UUID id;
  aString name;
};

// The outcome of a writing operation: message empty on success, "SQL Error,
// see log" or "SQL Error!" on failure. Called on the caller's thread.
class ContactProviderCallback : public virtual SAL::RefCounter {
 public:
  virtual void onResult(bool success, const aString& message) = 0;
};

class ContactProvider : public virtual SAL::RefCounter {
 public:
  typedef SAL::SmartPtr<ContactProviderCallback> Callback;
  typedef SAL::Map<aString, SAL::Array<aString>> ValueMap;

  virtual aString getName() = 0;
  virtual void initialize(Callback callback, void* reserved) = 0;
  virtual void addContact(const aString& name, const aString& group, const aString& sipUri, SAL::UUID& id,
                          Callback callback) = 0;
  virtual bool getContactName(const SAL::UUID& id, aString& name) = 0;
  virtual void renameContact(const SAL::UUID& id, const aString& name, Callback callback) = 0;
  virtual void deleteContact(const SAL::UUID& id, Callback callback) = 0;
  virtual void associateValue(const SAL::UUID& id, const aString& key, const aString& value, Callback callback) = 0;
  virtual void replaceAssociatedValues(const aString& key, const aString& oldValue, const aString& newValue,
                                       Callback callback) = 0;
  virtual void setAssociatedValue(const SAL::UUID& id, const aString& key, const aString& value,
                                  Callback callback) = 0;
  virtual void removeAssociatedValues(const SAL::UUID& id, const aString& key, Callback callback) = 0;
  virtual void unassociateValue(const SAL::UUID& id, const aString& key, const aString& value, Callback callback) = 0;
  virtual bool getContacts(SAL::Array<ContactEntry>& contacts) = 0;
  virtual int countValuesAssociatedWithKey(const SAL::UUID& id, const aString& key) = 0;
  virtual bool getAssociatedValues(const SAL::UUID& id, ValueMap& values) = 0;
  virtual bool getAssociatedValues(const SAL::UUID& id, const aString& key, SAL::Array<aString>& values) = 0;
  virtual bool getAssociatedValue(const SAL::UUID& id, const aString& key, aString& value) = 0;
  virtual bool getGlobalAssociatedValues(const aString& key, SAL::Array<aString>& values) = 0;
  virtual bool getContactsWithAssociatedValue(const aString& key, const aString& value,
                                              SAL::Array<SAL::UUID>& ids) = 0;
  virtual bool getContactsFromVCard(const aString& key, const aString& pattern, SAL::Array<SAL::UUID>& ids) = 0;
  // A list of texts kept by other stores; none here.
  virtual bool getLists(SAL::Array<aString>& lists) {
    (void)lists;
    return false;
  }
  // A capability of other stores; none here.
  virtual bool isRemote() { return false; }
};

class ContactProviderSqliteImpl : public ContactProvider {
 public:
  // The database file's name in the shared folder.
  static constexpr const char* kFileName = "dorvelcontacts.db3";

  // Opens (creating when missing) the store in the shared folder; null when
  // it cannot be opened.
  static void create(SAL::SmartPtr<ContactProviderSqliteImpl>& out);
  // The same for a database file at the given path (tools and tests).
  static void createAt(SAL::SmartPtr<ContactProviderSqliteImpl>& out, const char* path);
  ~ContactProviderSqliteImpl() override;

  aString getName() override { return "SQLite"; }
  void initialize(Callback callback, void* reserved) override;
  void addContact(const aString& name, const aString& group, const aString& sipUri, SAL::UUID& id,
                  Callback callback) override;
  bool getContactName(const SAL::UUID& id, aString& name) override;
  void renameContact(const SAL::UUID& id, const aString& name, Callback callback) override;
  void deleteContact(const SAL::UUID& id, Callback callback) override;
  void associateValue(const SAL::UUID& id, const aString& key, const aString& value, Callback callback) override;
  void replaceAssociatedValues(const aString& key, const aString& oldValue, const aString& newValue,
                               Callback callback) override;
  void setAssociatedValue(const SAL::UUID& id, const aString& key, const aString& value, Callback callback) override;
  void removeAssociatedValues(const SAL::UUID& id, const aString& key, Callback callback) override;
  void unassociateValue(const SAL::UUID& id, const aString& key, const aString& value, Callback callback) override;
  bool getContacts(SAL::Array<ContactEntry>& contacts) override;
  int countValuesAssociatedWithKey(const SAL::UUID& id, const aString& key) override;
  bool getAssociatedValues(const SAL::UUID& id, ValueMap& values) override;
  bool getAssociatedValues(const SAL::UUID& id, const aString& key, SAL::Array<aString>& values) override;
  bool getAssociatedValue(const SAL::UUID& id, const aString& key, aString& value) override;
  bool getGlobalAssociatedValues(const aString& key, SAL::Array<aString>& values) override;
  bool getContactsWithAssociatedValue(const aString& key, const aString& value, SAL::Array<SAL::UUID>& ids) override;
  bool getContactsFromVCard(const aString& key, const aString& pattern, SAL::Array<SAL::UUID>& ids) override;

 private:
  enum Statement {
    S_BEGIN,
    S_COMMIT,
    S_ROLLBACK,
    S_INSERT_CONTACT,
    S_RENAME_CONTACT,
    S_DELETE_CONTACT,
    S_DELETE_CONTACT_VALUES,
    S_INSERT_VALUE,
    S_REPLACE_VALUE,
    S_DELETE_VALUE,
    S_CONTACTS_WITH_VALUE,
    S_CONTACTS_WITH_VALUE_LIKE,
    S_COUNT_VALUES,
    S_ALL_VALUES_OF_CONTACT,
    S_VALUES_OF_KEY,
    S_ALL_CONTACTS,
    S_CONTACT_NAME,
    S_ALL_VALUES_OF_KEY,
    S_COUNT
  };

  ContactProviderSqliteImpl();
  bool open(const char* path);
  // Reset and one step; false (logged) when either fails.
  bool executeOnce(sqlite3_stmt* statement);
  bool prepare(const char* sql, sqlite3_stmt** statement, bool logFailure);
  bool beginTransaction(const Callback& callback);
  bool commitTransaction(const Callback& callback);
  bool rollbackTransaction(const Callback& callback);
  // Runs a statement built with SQLite's "%Q" quoting.
  bool executeQuoted(const char* sql);
  // Binds texts (UTF-8, copied by SQLite) from index 1 on.
  void bindTexts(sqlite3_stmt* statement, std::initializer_list<const aString*> texts);
  // Reset, bind and step a writing statement; false (logged) on failure.
  bool runWrite(sqlite3_stmt* statement, std::initializer_list<const aString*> texts, const char* stepFormat);
  bool readUuids(sqlite3_stmt* statement, const aString& key, const aString& value, SAL::Array<SAL::UUID>& ids);
  static void report(const Callback& callback, bool success, const char* message);

  SAL::Mutex m_lock;  // guards the database and the statements
  sqlite3* m_db = nullptr;
  sqlite3_stmt* m_statements[S_COUNT] = {};
};

}  // namespace SIP
