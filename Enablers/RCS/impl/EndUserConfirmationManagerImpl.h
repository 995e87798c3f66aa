#pragma once
// RCS::EndUserConfirmationManagerImpl: the network's end-user confirmation
// requests, notifications, acknowledgements and system requests, each a SIP
// MESSAGE from the network's EUCR identity with an XML body (or a pointer to
// one on a web server), and the user's answers sent back by MESSAGE.
// Persistent requests and answers not yet accepted by the network are kept
// in "eucr.db3" and resumed at the next registration; an answer's PIN is
// kept enciphered there (SAL/OS/SealedText.h, key file "eucr.key" beside
// the database). Documents are never written to the log.
//
// Threads: MESSAGEs, their responses and the fetches of external documents
// arrive on the socket-queue thread, client-state changes on the client's
// thread, the user's answers on the phone side's command thread. m_lock
// guards the references and the pending fetches and is never held while
// the listener, the client, the transaction manager or the HTTP transport
// is called. Each database operation opens the file and closes it after.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <tinyxml.h>

#include "Enablers/Client/impl/SIPClient.h"
#include "SAL/Containers/Containers.h"
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SAL/OS/Mutex.h"
#include "SAL/Utils/Database.h"
#include "SIP/Protocols/HTTPTransaction.h"
#include "SIP/Protocols/HTTPTransport.h"
#include "SIP/Stack/SIPStack.h"
#include "SIP/Stack/Transaction.h"
#include "SIP/Stack/TransactionManager.h"

namespace RCS {

// Bits of a document's flags word.
enum EndUserConfirmationFlags : int32_t {
  EUCR_FLAG_REQUEST = 1,
  EUCR_FLAG_PERSISTENT = 2,
  EUCR_FLAG_PIN = 4,
  EUCR_FLAG_NOTIFICATION = 8,
};

// One received (or resumed) document: the parsed XML and its flags word.
class EndUserConfirmationDocument : public virtual SAL::RefCounter {
 public:
  ~EndUserConfirmationDocument() override = default;
  virtual SAL::aString getId() const = 0;
  virtual int32_t getFlags() const = 0;
  // The localised texts; null when the document has none.
  virtual const char* getSubject() const = 0;
  virtual const char* getText() const = 0;
  virtual const char* getButtonAccept() const = 0;
  virtual const char* getButtonReject() const = 0;
  // False for a request; otherwise true when "status" is present and is not "ok".
  virtual bool hasErrorStatus() const = 0;
};

// The phone side. Called on the socket-queue thread (received documents) or
// on the thread that reports the registration (resumed requests).
class EndUserConfirmationListener : public virtual SAL::RefCounter {
 public:
  ~EndUserConfirmationListener() override = default;
  virtual void onEndUserConfirmation(EndUserConfirmationDocument* document) = 0;
};

class EndUserConfirmationManager : public virtual SAL::RefCounter {
 public:
  // Actions of sendResponse.
  enum Action : int32_t { ACTION_ACCEPT = 0, ACTION_DECLINE = 1, ACTION_DISMISS = 2 };

  ~EndUserConfirmationManager() override = default;
  virtual void onRegistration() = 0;
  virtual void quit() = 0;
  virtual void setListener(EndUserConfirmationListener* listener) = 0;
  virtual void sendResponse(const char* requestId, int32_t action, const char* pin) = 0;
};

// One stored confirmation document as read back: its id, its text and its
// XML document. The document lives on the heap, owned by the record, and a
// copy of the record gets a deep copy of it: a document's nodes point at
// their parent, so a document kept inside the record would be left with
// dangling parent pointers when an array moves the record as raw bytes.
// Destroyed in reverse order: the document, the text, the id.
class EndUserConfirmationRecord {
  SAL_RELOCATABLE(EndUserConfirmationRecord)

 public:
  // Empty texts and an empty document.
  EndUserConfirmationRecord();
  EndUserConfirmationRecord(const SAL::aString& id, const SAL::aString& text);
  // The texts copied; a new empty document into which the source document is
  // copied (every node cloned, in order).
  EndUserConfirmationRecord(const EndUserConfirmationRecord& other);
  EndUserConfirmationRecord& operator=(const EndUserConfirmationRecord& other);
  ~EndUserConfirmationRecord();

  SAL::aString id;
  SAL::aString text;
  TiXmlDocument& document() { return *m_document; }
  const TiXmlDocument& document() const { return *m_document; }

 private:
  std::unique_ptr<TiXmlDocument> m_document;  // never null
};

class EndUserConfirmationDocumentImpl : public EndUserConfirmationDocument {
 public:
  // Kinds of document, by the MESSAGE's Content-Type.
  enum Kind : int32_t { KIND_NONE = 0, KIND_REQUEST, KIND_NOTIFICATION, KIND_ACK, KIND_SYSTEM };
  // The largest document read (a MESSAGE body or a fetched one).
  static constexpr size_t kMaxDocumentBytes = 64 * 1024;

  // The kind of a Content-Type's media type (compared exactly).
  static Kind kindOf(const SAL::aString& mediaType);
  // Parses and validates a body of the kind; null when it does not parse
  // or fails validation.
  static SAL::SmartPtr<EndUserConfirmationDocumentImpl> parse(Kind kind, const SAL::aString& body);

  SAL::aString getId() const override;
  int32_t getFlags() const override { return m_flags; }
  const char* getSubject() const override { return localisedText("Subject"); }
  const char* getText() const override { return localisedText("Text"); }
  const char* getButtonAccept() const override { return localisedText("ButtonAccept"); }
  const char* getButtonReject() const override { return localisedText("ButtonReject"); }
  bool hasErrorStatus() const override;
  const TiXmlDocument& getDocument() const { return m_document; }

 private:
  EndUserConfirmationDocumentImpl() = default;
  bool validate(Kind kind);
  const char* localisedText(const char* name) const;

  TiXmlDocument m_document;
  Kind m_kind = KIND_NONE;
  int32_t m_flags = 0;
};

class EndUserConfirmationManagerImpl : public EndUserConfirmationManager,
                                       public SIP::TransactionHandler,
                                       public SIP::TransactionListener,
                                       public SIP::ClientStateListener {
 public:
  static constexpr const char* kDatabaseName = "eucr.db3";
  static constexpr const char* kKeyFileName = "eucr.key";
  static constexpr int kFetchTimeoutMs = 10000;

  static SAL::SmartPtr<EndUserConfirmationManagerImpl> create();
  ~EndUserConfirmationManagerImpl() override;

  // Set-up by the facade: takes the client and its stack, handles MESSAGEs
  // (last in the list), makes its own HTTP transport, sets the resume flag
  // and listens to the client's state. False without a client or stack.
  bool init(SIP::SIPClient* client);

  // ---- RCS::EndUserConfirmationManager ----
  void onRegistration() override;
  void quit() override;
  void setListener(EndUserConfirmationListener* listener) override;
  void sendResponse(const char* requestId, int32_t action, const char* pin) override;

  // ---- SIP::TransactionHandler ----
  bool onTransactionStart(SIP::MessagePtr& request, SAL::SmartPtr<SIP::Transaction>& transaction) override;
  // ---- SIP::TransactionListener ----
  bool onTransactionResponse(SIP::MessagePtr& message, SIP::MessagePtr& request,
                             SAL::SmartPtr<SIP::Transaction>& transaction) override;
  void onTransactionTimeout(SIP::MessagePtr& message, int state) override;
  bool onTransactionRetry(SAL::SmartPtr<SIP::Transaction> transaction, SIP::MessagePtr& response) override;
  // ---- SIP::ClientStateListener ----
  void onClientStateChange(int32_t oldState, int32_t newState) override;

  // The fetch of an external document ended (socket-queue thread): its
  // pending entry's key, status and body of the answer, or status 0 for a
  // failed fetch.
  void onFetchDone(const SAL::aString& key, int status, const SAL::aString& body);

  // Runs a received document through parsing, storing, answering and the
  // listener (also the entry of fetched documents).
  void handleIncoming(const SIP::MessagePtr& request, const SAL::aString& body);
  // A system request's body: true when it is acted on or a duplicate.
  bool handleSystemRequest(const SAL::aString& body);

  // The database file's path ("" when the folder cannot be had).
  SAL::aString databasePath();
  bool isResumePending() const { return m_resume.load(); }
  size_t pendingFetchCount();

 private:
  class Fetch;
  struct PendingFetch {
    SIP::MessagePtr request;
    SAL::SmartPtr<SIP::HTTPTransaction> transaction;
  };

  EndUserConfirmationManagerImpl() = default;

  void answer(const SIP::MessagePtr& request, int status);
  void makeErrorResponse(const SIP::MessagePtr& request, int status, const char* text);
  // Sends the printed answer to the EUCR identity with the CSeq.
  bool sendAnswer(const SAL::aString& body, uint32_t cseq);
  // Stores the document under its root's "id"; an answer's PIN is
  // enciphered first (nothing is stored when it cannot be).
  void storePersistent(const TiXmlDocument& document);
  void removePersistent(const SAL::aString& id);
  // Opens (creates 0600) the database; busyMs 0 leaves SQLite's default.
  SAL::SmartPtr<SAL::Database> openDatabase(int busyMs, int* error);
  bool fetchExternal(const SIP::MessagePtr& request, const SAL::aString& url);
  SAL::SmartPtr<EndUserConfirmationListener> listener();

  SAL::Mutex m_lock;
  SAL::SmartPtr<EndUserConfirmationListener> m_listener SAL_GUARDED_BY(m_lock);
  SAL::SmartPtr<SIP::SIPStack> m_stack SAL_GUARDED_BY(m_lock);
  SAL::SmartPtr<SIP::SIPClient> m_client SAL_GUARDED_BY(m_lock);
  SAL::SmartPtr<SIP::HTTPTransport> m_http SAL_GUARDED_BY(m_lock);
  std::atomic<bool> m_resume{false};
  SAL::aString m_lastSystemRequestId SAL_GUARDED_BY(m_lock);
  // Keyed by the MESSAGE's Call-ID and a number of its own: one call may
  // carry several requests whose documents are fetched at once.
  std::map<std::string, PendingFetch> m_pending SAL_GUARDED_BY(m_lock);
  uint64_t m_fetchSerial SAL_GUARDED_BY(m_lock) = 0;
};

}  // namespace RCS
