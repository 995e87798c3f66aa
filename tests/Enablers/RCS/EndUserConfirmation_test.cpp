// End-user confirmation documents: the four kinds of body by their
// Content-Type, their validation and flags, the localised texts, the system
// requests, and the stored answers whose PIN never reaches the file in clear.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <string>

#include "Enablers/RCS/impl/EndUserConfirmationManagerImpl.h"
#include "SAL/OS/Device.h"
#include "SAL/OS/SealedText.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "tests/Enablers/RCS/EucrTestSupport.h"

namespace {

using eucrtest::sqliteColumn;
using RCS::EndUserConfirmationDocumentImpl;
using SAL::aString;

// Gives each test a data root of its own, since the manager keeps `local/eucr.db3` and
// `local/eucr.key` below RCSE_DATA_ROOT. The configuration store and RcseStack are static state
// shared by the whole process, so both are emptied before and after a test; a handset language
// stored by one would otherwise change the texts another gets.
class EucrDocuments : public ::testing::Test {
 protected:
  void SetUp() override {
    SAL::ConfigurationStore::clear();
    RcseStack::Reset();
    ::setenv("RCSE_DATA_ROOT", m_root.path().c_str(), 1);
  }
  void TearDown() override {
    RcseStack::Reset();
    SAL::ConfigurationStore::clear();
  }
  // Built with the fixture object, so the folder exists before SetUp puts its path in the
  // environment, and it outlives TearDown.
  testsupport::TempDir m_root{"eucr-docs"};
};

// One row of the validation table. For a row with valid false the last two values are not looked
// at, as there is no document to ask.
struct DocumentCase {
  const char* name;
  const char* contentType;
  const char* body;
  bool valid;
  int32_t flags;
  bool errorStatus;
};

// The expected flags add up: a request gives 1, a persistent one 2 more, and pin="true" another 4.
// So volatile is 1, persistent with pin="FALSE" is 3 and persistent with a PIN is 7. A
// notification has 8 alone and an acknowledgement 0.
TEST_F(EucrDocuments, EachContentTypeIsValidatedAndFlagged) {
  const char* request = "application/end-user-confirmation-request+xml";
  const char* notification = "application/end-user-notification-request+xml";
  const char* ack = "application/end-user-confirmation-ack+xml";
  const DocumentCase cases[] = {
      {"persistent with pin", request,
       R"(<EndUserConfirmationRequest id="42" type="persistent" pin="true"><Subject>S</Subject></EndUserConfirmationRequest>)",
       true, 7, false},
      {"type and pin without case", request, R"(<EndUserConfirmationRequest id="1" type="Persistent" pin="FALSE"/>)",
       true, 3, false},
      {"volatile without pin", request, R"(<EndUserConfirmationRequest id="1" type="volatile"/>)", true, 1, false},
      {"unknown type", request, R"(<EndUserConfirmationRequest id="1" type="permanent"/>)", false, 0, false},
      {"pin neither true nor false", request, R"(<EndUserConfirmationRequest id="1" type="volatile" pin="yes"/>)",
       false, 0, false},
      {"root in other case", request, R"(<EndUserconfirmationRequest id="1" type="volatile"/>)", false, 0, false},
      {"no id", request, R"(<EndUserConfirmationRequest type="volatile"/>)", false, 0, false},
      {"no type", request, R"(<EndUserConfirmationRequest id="1"/>)", false, 0, false},
      {"request root under the notification type", notification,
       R"(<EndUserConfirmationRequest id="1" type="volatile"/>)", false, 0, false},
      {"notification", notification, R"(<EndUserNotification id="n1"><Text>T</Text></EndUserNotification>)", true, 8,
       false},
      {"acknowledgement ok", ack, R"(<EndUserConfirmationAck id="a1" status="OK"/>)", true, 0, false},
      {"acknowledgement with an error", ack, R"(<EndUserConfirmationAck id="a1" status="error"/>)", true, 0, true},
      {"acknowledgement without status", ack, R"(<EndUserConfirmationAck id="a1"/>)", false, 0, false},
      {"not XML", request, "<EndUserConfirmationRequest id=", false, 0, false},
      {"empty body", notification, "", false, 0, false},
  };
  for (const DocumentCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The kind comes from the Content-Type alone and is then handed to parse, which holds the
    // body's root against it. That is why a well-formed request is refused in the row that sends
    // it under the notification type.
    const auto kind = EndUserConfirmationDocumentImpl::kindOf(aString(c.contentType));
    ASSERT_NE(kind, EndUserConfirmationDocumentImpl::KIND_NONE);
    SAL::SmartPtr<EndUserConfirmationDocumentImpl> document = EndUserConfirmationDocumentImpl::parse(kind, aString(c.body));
    // Compared as a bool so that a row fails both when a bad body is accepted and when a good one
    // is refused. A refused body gives a null pointer, hence the skip before the getters.
    ASSERT_EQ(bool(document), c.valid);
    if (!document) continue;
    EXPECT_EQ(document->getFlags(), c.flags);
    EXPECT_EQ(document->hasErrorStatus(), c.errorStatus);
  }
  // Content-Types are compared exactly; the system request is a kind of its own.
  EXPECT_EQ(EndUserConfirmationDocumentImpl::kindOf(aString("Application/End-User-Confirmation-Request+xml")),
            EndUserConfirmationDocumentImpl::KIND_NONE);
  EXPECT_EQ(EndUserConfirmationDocumentImpl::kindOf(aString("application/system-request+xml")),
            EndUserConfirmationDocumentImpl::KIND_SYSTEM);
  EXPECT_EQ(EndUserConfirmationDocumentImpl::kindOf(aString("text/plain")), EndUserConfirmationDocumentImpl::KIND_NONE);
}

// The language is looked up when a getter is called, not when the body is parsed: the same
// document answers "Sujet" first and "Betreff" once the stored language is "de". Subject and text
// are chosen separately, so one can fall back to its first entry while the other finds a match.
TEST_F(EucrDocuments, TextsFollowTheHandsetLanguageElseTheFirst) {
  const char* body =
      R"(<EndUserConfirmationRequest id="5" type="volatile">)"
      R"(<Subject xml:lang="fr">Sujet</Subject><Subject xml:lang="de">Betreff</Subject>)"
      R"(<Text xml:lang="fr">Texte</Text><Text xml:lang="EN">Text</Text>)"
      R"(<ButtonAccept><b>bold</b></ButtonAccept></EndUserConfirmationRequest>)";
  auto document = EndUserConfirmationDocumentImpl::parse(EndUserConfirmationDocumentImpl::KIND_REQUEST, aString(body));
  ASSERT_TRUE(document);
  EXPECT_EQ(document->getId(), "5");
  EXPECT_STREQ(document->getSubject(), "Sujet");  // neither matches "EN": the first
  EXPECT_STREQ(document->getText(), "Text");      // "EN" without case
  EXPECT_EQ(document->getButtonAccept(), nullptr);  // its first child is no text
  EXPECT_EQ(document->getButtonReject(), nullptr);
  RcseStack::StoreHandsetLanguage("de");
  EXPECT_STREQ(document->getSubject(), "Betreff");
}

// handleSystemRequest returns true for a repeated id as well, so the return value can't tell an
// action from a skipped duplicate. The counted log lines do that.
TEST_F(EucrDocuments, SystemRequestsActOncePerId) {
  SAL::SmartPtr<RCS::EndUserConfirmationManagerImpl> manager = RCS::EndUserConfirmationManagerImpl::create();
  testsupport::LogCapture log("rcs.eucr");
  const aString reconfigure(R"(<SystemRequest id="s1" type="urn:gsma:rcs:http-configuration:reconfigure"/>)");
  EXPECT_TRUE(manager->handleSystemRequest(reconfigure));
  EXPECT_TRUE(manager->handleSystemRequest(reconfigure));
  // Two calls with s1 leave one action line and one duplicate line.
  EXPECT_EQ(log->count("Reconfiguration request via EUCR"), 1);
  EXPECT_EQ(log->count("Duplicate system request with ID=s1"), 1);
  // Without an id every request acts; another type, another root or no XML is refused.
  const aString noId(R"(<systemrequest type="urn:gsma:rcs:http-configuration:reconfigure"/>)");
  // This root is written all in lower case and is still taken, unlike the root of a confirmation
  // request, where a change of case makes the body invalid.
  EXPECT_TRUE(manager->handleSystemRequest(noId));
  EXPECT_TRUE(manager->handleSystemRequest(noId));
  // One action from s1 and two from the requests without an id.
  EXPECT_EQ(log->count("Reconfiguration request via EUCR"), 3);
  EXPECT_FALSE(manager->handleSystemRequest(aString(R"(<SystemRequest id="s2" type="urn:other"/>)")));
  EXPECT_FALSE(manager->handleSystemRequest(
      aString(R"(<Request id="s3" type="urn:gsma:rcs:http-configuration:reconfigure"/>)")));
  EXPECT_FALSE(manager->handleSystemRequest(aString("<SystemRequest")));
}

// Follows one database through storing, reading back, a spoiled key and a resume pass. The steps
// build on each other: rows 42 and 43 written at the start are the ones the pass at the end works
// on.
TEST_F(EucrDocuments, StoredAnswerKeepsThePinEnciphered) {
  SAL::SmartPtr<RCS::EndUserConfirmationManagerImpl> manager = RCS::EndUserConfirmationManagerImpl::create();
  const std::string local = m_root.path() + "/local/";
  const std::string db = local + "eucr.db3";
  EXPECT_EQ(std::string(manager->databasePath().c_str()), db);
  // The second argument is the user's action: 0 is stored as "accept", 1 as "decline", and 2
  // leaves no row. The PIN is optional, and a null one leaves the pin attribute out.
  manager->sendResponse("42", 0, "1234");  // no stack: stored, not sent
  manager->sendResponse("43", 1, nullptr);
  manager->sendResponse("44", 2, "9999");  // dismissed: nothing
  EXPECT_EQ(sqliteColumn(db, "select id from eucr order by id"), "42\n43");
  const std::string doc = sqliteColumn(db, "select doc from eucr where id='42'");
  // The expected text stops at the opening quote of the PIN, because what follows is the sealed
  // value; it is opened further down and compared there.
  EXPECT_NE(doc.find("<EndUserConfirmationResponse id=\"42\" value=\"accept\" pin=\""), std::string::npos) << doc;
  // Searches every row, not only the one of answer 42, so a clear PIN in any stored document would
  // show.
  EXPECT_EQ(sqliteColumn(db, "select count(*) from eucr where doc like '%1234%'"), "0");
  EXPECT_EQ(doc.find("1234"), std::string::npos);
  EXPECT_NE(sqliteColumn(db, "select doc from eucr where id='43'").find("value=\"decline\""), std::string::npos);
  EXPECT_EQ(sqliteColumn(db, "select doc from eucr where id='43'").find("pin="), std::string::npos);

  // The stored value deciphers with the key file beside the database.
  const size_t start = doc.find("pin=\"") + 5;
  // `start` lies just past the five characters of `pin="`, and the value runs up to the next
  // quote.
  const std::string sealed = doc.substr(start, doc.find('"', start) - start);
  std::string plain;
  ASSERT_TRUE(SAL::openSealedText(aString((local + "eucr.key").c_str()), sealed, plain, nullptr));
  EXPECT_EQ(plain, "1234");
  struct stat st;
  ASSERT_EQ(::stat((local + "eucr.key").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions: read and write for the owner,
  // nothing for group or others. The database has to meet the same rule.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat(db.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Storing an answer raises the flag, and onRegistration needs it to start a resume pass.
  EXPECT_TRUE(manager->isResumePending());

  // Without a usable key an answer with a PIN is not stored at all.
  testsupport::writeFile(local + "eucr.key", "short");
  // The key file now holds 5 bytes in place of 32. This blocks the new answer, and it also makes
  // the PIN already stored for 42 impossible to open, which the resume pass below depends on.
  manager->sendResponse("45", 0, "5678");
  EXPECT_EQ(sqliteColumn(db, "select count(*) from eucr where id='45'"), "0");
  EXPECT_EQ(sqliteColumn(db, "select count(*) from eucr where doc like '%5678%'"), "0");

  // A resume pass drops an answer whose PIN no longer deciphers, and sends
  // (here: tries to) the others.
  testsupport::LogCapture log("rcs.eucr");
  manager->onRegistration();
  EXPECT_TRUE(log.contains("Stored answer's PIN does not decipher"));
  // Row 42 is gone because its PIN can't be opened. Row 43 has no PIN, so the key doesn't matter
  // to it, and it stays because without a stack it could not be sent.
  EXPECT_EQ(sqliteColumn(db, "select id from eucr order by id"), "43");
  EXPECT_FALSE(manager->isResumePending());
  manager->quit();
}

// Fills the table by hand with one good request and several odd rows, then checks what a single
// pass shows, deletes and leaves alone.
TEST_F(EucrDocuments, ResumePassShowsStoredRequestsAndDropsBrokenRows) {
  // Writes each call as "id:flags;" into one string, so a single comparison covers which requests
  // were shown, their order and their number.
  class Listener : public RCS::EndUserConfirmationListener {
   public:
    void onEndUserConfirmation(RCS::EndUserConfirmationDocument* document) override {
      seen += std::string(document->getId().c_str()) + ":" + std::to_string(document->getFlags()) + ";";
    }
    std::string seen;
  };
  const std::string db = m_root.path() + "/local/eucr.db3";
  SAL::SmartPtr<RCS::EndUserConfirmationManagerImpl> manager = RCS::EndUserConfirmationManagerImpl::create();
  SAL::SmartPtr<Listener> listener;
  listener.attach(new Listener);
  manager->setListener(listener.get());
  manager->onRegistration();  // nothing to resume: no file yet and no flag
  // The manager creates the database when it first stores something. This answer is there only to
  // get the table and the raised flag; its row is deleted before the test's own rows go in.
  manager->sendResponse("0", 1, nullptr);  // makes the file and sets the flag
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
  // Row 1 is a valid request, row 2 has a root starting with a small letter, row 3 is no XML and
  // row 4 has a foreign root. The last id contains a quote, doubled here as SQL requires, and
  // would end a statement early if it were pasted into one.
  ASSERT_EQ(sqlite3_exec(handle,
                         "delete from eucr;"
                         "insert into eucr values('1','<EndUserConfirmationRequest id=\"1\" type=\"persistent\"/>');"
                         "insert into eucr values('2','<endUserConfirmationRequest id=\"2\" type=\"persistent\"/>');"
                         "insert into eucr values('3','not xml');"
                         "insert into eucr values('4','<Other id=\"4\"/>');"
                         "insert into eucr values('x''; drop table eucr; --','<Other/>');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // Closed before the pass, so the manager doesn't compete with a second open connection.
  sqlite3_close(handle);
  testsupport::LogCapture log("rcs.eucr");
  manager->onRegistration();
  // Only row 1 reaches the listener; its flags are 1 for a request plus 2 for persistent.
  EXPECT_EQ(listener->seen, "1:3;");
  EXPECT_TRUE(log.contains("Document loaded from database failed to parse!"));
  // Rows 2 and 3 were deleted, the foreign roots stayed. That the table can still be queried shows
  // the SQL inside the last id was never run.
  EXPECT_EQ(sqliteColumn(db, "select id from eucr order by id"), "1\n4\nx'; drop table eucr; --");
  manager->quit();
}

// An answer the user gives while a resume pass is running (here: at once,
// to the request the pass shows again) is stored after the pass has read
// the file. Its MESSAGE fails (no stack here, as a lost or refused answer
// would), so it must go again at the next registration.
TEST_F(EucrDocuments, AnswerStoredDuringAResumePassGoesAtTheNextRegistration) {
  // Answers from inside the callback, so sendResponse runs while onRegistration is still on the
  // call stack. The manager must therefore cope with being entered again in the middle of a pass.
  class Answering : public RCS::EndUserConfirmationListener {
   public:
    void onEndUserConfirmation(RCS::EndUserConfirmationDocument* document) override {
      manager->sendResponse(document->getId().c_str(), RCS::EndUserConfirmationManager::ACTION_ACCEPT, nullptr);
    }
    // A plain pointer, so the listener doesn't keep the manager alive. It has to be set before the
    // first registration, because the callback uses it unchecked.
    RCS::EndUserConfirmationManagerImpl* manager = nullptr;
  };
  const std::string db = m_root.path() + "/local/eucr.db3";
  SAL::SmartPtr<RCS::EndUserConfirmationManagerImpl> manager = RCS::EndUserConfirmationManagerImpl::create();
  SAL::SmartPtr<Answering> listener;
  listener.attach(new Answering);
  listener->manager = manager.get();
  manager->setListener(listener.get());
  manager->sendResponse("0", 1, nullptr);  // makes the file and sets the flag
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(handle,
                         "delete from eucr;"
                         "insert into eucr values('1','<EndUserConfirmationRequest id=\"1\" type=\"persistent\"/>');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(handle);

  // Opened after the first sendResponse, so that the counts below cover the two registrations
  // alone.
  testsupport::LogCapture log("rcs.eucr");
  manager->onRegistration();
  // The answer has taken the place of the request under the same id, so a later pass finds
  // something to send and not something to show.
  EXPECT_NE(sqliteColumn(db, "select doc from eucr where id='1'").find("EndUserConfirmationResponse"),
            std::string::npos);
  // One attempt so far, the one sendResponse made itself. The running pass did not try the new row
  // a second time.
  EXPECT_EQ(log->count("answer not sent"), 1);
  // The pass must not lower the flag that the answer raised while it ran; with the flag down, the
  // next registration would skip the stored answer.
  EXPECT_TRUE(manager->isResumePending());
  manager->onRegistration();
  // The second registration reads the answer from the file and tries once more, giving two failed
  // attempts in all.
  EXPECT_EQ(log->count("answer not sent"), 2) << log.all();
  manager->quit();
}

}  // namespace
