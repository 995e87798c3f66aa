// The SQLite contact store, checked with the sqlite3 program.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "Platform/DataRoot.h"
#include "SIP/UA/ContactProvider/ContactProvider.h"
#include "support/LogCapture.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

using SIP::ContactProviderSqliteImpl;

namespace {

// Records the last result of a writing operation.
class ResultRecorder : public SIP::ContactProviderCallback {
 public:
  // ok and text are overwritten at each call, so a test that makes several writes in a row sees
  // only the outcome of the last one.
  void onResult(bool success, const aString& message) override {
    ++calls;
    ok = success;
    text = message.c_str();
  }
  int calls = 0;
  // Starts false, so an expectation of success fails if no result has come in yet. It keeps the
  // previous answer until the next operation reports.
  bool ok = false;
  std::string text;
};

// Each test gets its own directory and database path. The path goes both to the store and to the
// sqlite3 program, so what the store wrote is checked through a second, independent connection.
class ContactProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_dir.ok());
    // Only the name is fixed here. The file appears when the store or sql() first uses it, which
    // lets a test lay down an older schema before it opens the store.
    m_path = m_dir.file("contacts.db3");
    m_result.attach(new ResultRecorder());
  }
  // Runs SQL through the sqlite3 program; its output.
  std::string sql(const std::string& statements) {
    std::string out;
    testsupport::Redirect redirect;
    redirect.input = m_dir.write("input.sql", statements);
    // EXPECT, not ASSERT: the function returns a value, and the fatal macros work only in
    // functions that return void. The statements are printed when sqlite3 ends with a non-zero
    // code.
    EXPECT_EQ(testsupport::runProgram({"sqlite3", "-batch", m_path}, &out, redirect), 0) << statements;
    return out;
  }
  // The store comes back through the out parameter, so callers check the pointer before they use
  // it. Every call opens the same file again.
  SAL::SmartPtr<ContactProviderSqliteImpl> open() {
    SAL::SmartPtr<ContactProviderSqliteImpl> store;
    ContactProviderSqliteImpl::createAt(store, m_path.c_str());
    return store;
  }

  // Declared first and therefore destroyed last of the members. Stores opened in a test body are
  // locals and are let go before that.
  testsupport::TempDir m_dir{"rcse-contacts"};
  std::string m_path;
  SAL::SmartPtr<ResultRecorder> m_result;
};

TEST_F(ContactProviderTest, NewFileHasBothTablesAndLiesInTheSharedFolder) {
  {
    // The inner block lets go of the store first, so the checks after it read what is left in the
    // file.
    SAL::SmartPtr<ContactProviderSqliteImpl> store = open();
    ASSERT_TRUE(store);
    EXPECT_STREQ(store->getName().c_str(), "SQLite");
  }
  // sqlite3 pads the names to the longest one and puts two blanks between columns: contacts has 8
  // letters, valueMappings 13, so 5 + 2 = 7 blanks stand between them.
  EXPECT_EQ(sql(".tables\n"), "contacts       valueMappings\n");
  EXPECT_NE(sql(".schema valueMappings\n").find("CREATE TABLE valueMappings(contactId TEXT, key TEXT, value TEXT)"),
            std::string::npos);
  // Reopening changes nothing.
  ASSERT_TRUE(open());
  EXPECT_EQ(sql(".tables\n"), "contacts       valueMappings\n");

  testsupport::TempDir root("rcse-dataroot");
  setenv("RCSE_DATA_ROOT", root.path().c_str(), 1);
  SAL::SmartPtr<ContactProviderSqliteImpl> shared;
  ContactProviderSqliteImpl::create(shared);
  // Unset before the ASSERT, because a fatal failure leaves the test at once and the variable
  // would then reach later tests in the same process.
  unsetenv("RCSE_DATA_ROOT");
  ASSERT_TRUE(shared);
  EXPECT_EQ(access((root.path() + "/shared/dorvelcontacts.db3").c_str(), F_OK), 0);
}

TEST_F(ContactProviderTest, OldNumericKeysReadAsGroupAndUri) {
  // The old layout is built by hand before the store opens the file: key is an INTEGER, with 0 on
  // the group row and 1 on the address row.
  sql("CREATE TABLE contacts(id TEXT, name TEXT);\n"
      "CREATE TABLE valueMappings(contactId TEXT, key INTEGER, value TEXT);\n"
      "INSERT INTO contacts VALUES('6f1c2a9e-0d6b-4f43-9a55-2b8e1f3c7d10','Ann');\n"
      "INSERT INTO valueMappings VALUES('6f1c2a9e-0d6b-4f43-9a55-2b8e1f3c7d10',0,'family');\n"
      "INSERT INTO valueMappings VALUES('6f1c2a9e-0d6b-4f43-9a55-2b8e1f3c7d10',1,'sip:ann@example.com');\n");
  SAL::SmartPtr<ContactProviderSqliteImpl> store = open();
  ASSERT_TRUE(store);
  // Ordering by value fixes the row order, since family sorts before sip:. Opening the store was
  // enough to rewrite the keys in the file.
  EXPECT_EQ(sql("SELECT key, value FROM valueMappings ORDER BY value;\n"),
            "GROUP|family\nURI|sip:ann@example.com\n");
  EXPECT_EQ(sql("SELECT typeof(key) FROM valueMappings LIMIT 1;\n"), "text\n");
  aString group;
  EXPECT_TRUE(store->getAssociatedValue(SAL::UUID("6f1c2a9e-0d6b-4f43-9a55-2b8e1f3c7d10"), aString("GROUP"), group));
  EXPECT_STREQ(group.c_str(), "family");
}

TEST_F(ContactProviderTest, AddContactDefaultsAndValues) {
  SAL::SmartPtr<ContactProviderSqliteImpl> store = open();
  ASSERT_TRUE(store);
  SAL::UUID a, b;
  // The empty group is stored as "contacts", as the query below shows. Bob is the opposite case:
  // his group is given and his empty address leaves no URI row at all.
  store->addContact(aString("Ann"), aString(), aString("sip:ann@example.com"), a, m_result);
  EXPECT_TRUE(m_result->ok);
  EXPECT_EQ(m_result->text, "");
  store->addContact(aString("Bob"), aString("work"), aString(), b, m_result);
  EXPECT_TRUE(m_result->ok);
  EXPECT_NE(a, b);
  EXPECT_EQ(sql("SELECT key, value FROM valueMappings WHERE contactId='" + std::string(a.toString().c_str()) +
                "' ORDER BY key;\n"),
            "GROUP|contacts\nURI|sip:ann@example.com\n");
  EXPECT_EQ(sql("SELECT count(*) FROM valueMappings WHERE contactId='" + std::string(b.toString().c_str()) +
                "' AND key='URI';\n"),
            "0\n");

  // associateValue adds a row even for a pair that is already there, so two equal calls count as
  // 2.
  store->associateValue(a, aString("TAG"), aString("x"), m_result);
  store->associateValue(a, aString("TAG"), aString("x"), m_result);
  EXPECT_EQ(store->countValuesAssociatedWithKey(a, aString("TAG")), 2);
  store->setAssociatedValue(a, aString("TAG"), aString("y"), m_result);
  // Bob has no TAG yet, so setting one must also create it. The apostrophe would end a quoted SQL
  // literal if the value were pasted into the statement text.
  store->setAssociatedValue(b, aString("TAG"), aString("it's"), m_result);
  EXPECT_TRUE(m_result->ok);
  SAL::Array<aString> tags;
  ASSERT_TRUE(store->getAssociatedValues(b, aString("TAG"), tags));
  ASSERT_EQ(tags.size(), 1);
  EXPECT_STREQ(tags[0].c_str(), "it's");

  SAL::Array<SAL::UUID> found;
  ASSERT_TRUE(store->getContactsFromVCard(aString("URI"), aString("%ann@%"), found));
  ASSERT_EQ(found.size(), 1);
  EXPECT_EQ(found[0], a);

  aString name("untouched");
  SAL::UUID nobody = SAL::UUID::create();
  // An unknown id is no error: the call returns true and leaves the output as it was. Callers
  // can't take the result as proof that the contact exists.
  EXPECT_TRUE(store->getContactName(nobody, name));
  EXPECT_STREQ(name.c_str(), "untouched");
  EXPECT_EQ(store->countValuesAssociatedWithKey(nobody, aString("GROUP")), 0);

  store->renameContact(a, aString("Anna"), m_result);
  ASSERT_TRUE(store->getContactName(a, name));
  EXPECT_STREQ(name.c_str(), "Anna");

  store->deleteContact(b, m_result);
  EXPECT_TRUE(m_result->ok);
  EXPECT_EQ(sql("SELECT count(*) FROM contacts; SELECT count(*) FROM valueMappings WHERE contactId='" +
                std::string(b.toString().c_str()) + "';\n"),
            "1\n0\n");
}

TEST_F(ContactProviderTest, GetContactsRepairsEmptyGroups) {
  SAL::SmartPtr<ContactProviderSqliteImpl> store = open();
  ASSERT_TRUE(store);
  SAL::UUID id;
  store->addContact(aString("Cy"), aString("friends"), aString(), id, m_result);
  sql("UPDATE valueMappings SET value='' WHERE key='GROUP';\n");
  SAL::Array<SIP::ContactEntry> contacts;
  // Reading also writes: the group emptied behind the store's back becomes "contacts" in the file.
  // That is the default, not the former "friends".
  ASSERT_TRUE(store->getContacts(contacts));
  ASSERT_EQ(contacts.size(), 1);
  EXPECT_EQ(contacts[0].id, id);
  EXPECT_STREQ(contacts[0].name.c_str(), "Cy");
  EXPECT_EQ(sql("SELECT value FROM valueMappings WHERE key='GROUP';\n"), "contacts\n");
}

TEST_F(ContactProviderTest, FailedInsertLeavesNoOpenTransaction) {
  // The trigger exists before the store prepares its statements.
  sql("CREATE TABLE contacts(id TEXT, name TEXT);\n"
      "CREATE TRIGGER refuse BEFORE INSERT ON contacts WHEN NEW.name = 'refused' "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;\n");
  SAL::SmartPtr<ContactProviderSqliteImpl> store = open();
  ASSERT_TRUE(store);
  testsupport::LogCapture log("ContactProviderSqliteImpl");
  SAL::UUID id;
  store->addContact(aString("refused"), aString("g"), aString("sip:x@y"), id, m_result);
  EXPECT_FALSE(m_result->ok);
  EXPECT_EQ(m_result->text, "SQL Error, see log");
  // Nothing of the failed contact stayed, and the file is not locked by an
  // open transaction: another connection can write.
  EXPECT_EQ(sql("SELECT count(*) FROM contacts; SELECT count(*) FROM valueMappings;\n"), "0\n0\n");
  // sql() also checks the exit code, so a lock left by the failed insert would show here. The row
  // is deleted again to leave the table empty.
  sql("INSERT INTO valueMappings VALUES('a','b','c'); DELETE FROM valueMappings;\n");
  SAL::UUID next;
  // The same store object must still work after the failure, so its statements and its transaction
  // state have to be usable again.
  store->addContact(aString("accepted"), aString("g"), aString(), next, m_result);
  EXPECT_TRUE(m_result->ok) << m_result->text;
  EXPECT_EQ(sql("SELECT name FROM contacts;\n"), "accepted\n");
}

}  // namespace
