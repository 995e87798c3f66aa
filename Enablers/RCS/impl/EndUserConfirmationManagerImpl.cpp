/*
 * Receives end-user confirmation documents in SIP MESSAGE requests, passes them to a listener and
 * sends the user's answers back. onTransactionStart checks the sender, gets the document from the
 * body or by an HTTP fetch, and handleIncoming validates, stores and delivers it. sendResponse
 * stores an answer under the request's id before sending it, and onTransactionResponse deletes
 * that row only after a 2xx. Whatever is still stored is taken up again by onRegistration when
 * m_resume is set. init has to come before any traffic, and quit detaches the handlers; m_lock
 * guards the shared pointers and the pending fetches.
 */
#include "Enablers/RCS/impl/EndUserConfirmationManagerImpl.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cstdlib>
#include <vector>

#include "Enablers/RCS/impl/ChatDatabaseFiles.h"
#include "SAL/Containers/Array.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/OS/Device.h"
#include "SAL/OS/SealedText.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SAL/Utils/XmlNormalizer.h"
#include "SIP/Protocols/HTTPMessage.h"
#include "SIP/Stack/SIPStackIdentity.h"
#include "SIP/Types/ContentType.h"
#include "SIP/Types/Method.h"

SAL_LOG_CHANNEL(getEucrLog, "rcs.eucr")

using SAL::aString;

namespace RCS {

namespace {

constexpr const char* kRequestType = "application/end-user-confirmation-request+xml";
constexpr const char* kNotificationType = "application/end-user-notification-request+xml";
constexpr const char* kAckType = "application/end-user-confirmation-ack+xml";
constexpr const char* kSystemType = "application/system-request+xml";
constexpr const char* kResponseType = "application/end-user-confirmation-response+xml";
constexpr const char* kRequestRoot = "EndUserConfirmationRequest";
constexpr const char* kResponseRoot = "EndUserConfirmationResponse";
constexpr const char* kReconfigure = "urn:gsma:rcs:http-configuration:reconfigure";

// A null on either side compares as different, so callers can pass a missing attribute straight
// in.
bool equalsNoCase(const char* a, const char* b) { return a && b && aString(a).compareNoCase(b) == 0; }

// True guarantees a root element, and several callers dereference RootElement() on the strength of
// that. Size and depth are both capped, for text from the network and from the database alike.
bool parseXml(TiXmlDocument& document, const aString& text) {
  return SAL::parseXmlDocument(document, text, nullptr, EndUserConfirmationDocumentImpl::kMaxDocumentBytes,
                               SAL::kXmlMaxDepth, TIXML_ENCODING_UNKNOWN) &&
         document.RootElement() != nullptr;
}

aString print(const TiXmlDocument& document) {
  aString out;
  SAL::XmlPrinter::print(out, document);
  return out;
}

// The key file beside the database file.
aString keyPathBeside(const aString& databasePath) {
  // "/data/chat/x.db" gives the folder "/data/chat/", to which the key file's name is added. A
  // path without a slash gives the bare name, relative to the working directory.
  const std::string path(databasePath.c_str(), size_t(databasePath.getLength()));
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  return aString((folder + EndUserConfirmationManagerImpl::kKeyFileName).c_str());
}

uint32_t cseqNumber(const SIP::MessagePtr& request) {
  // strtoul stops at the space, so "1 MESSAGE" gives 1. An empty header gives 0, which the retry
  // check treats as not the first attempt.
  return uint32_t(std::strtoul(request->getHeader("CSeq").c_str(), nullptr, 10));
}

// The answer's "pin" attribute with its value replaced by the enciphered
// (seal) or the clear (open) form; false when that cannot be done. A
// request's "pin" (whether it asks for one) is no secret and stays as it is.
bool convertPin(TiXmlDocument& document, const aString& keyPath, bool seal) {
  TiXmlElement* root = document.RootElement();
  // True here means that there is nothing to convert, not that a PIN was handled. The same holds
  // for an answer without a PIN.
  if (!root || !equalsNoCase(root->Value(), kResponseRoot)) return true;
  const char* pin = root->Attribute("pin");
  if (!pin) return true;
  std::string converted;
  const bool ok = seal ? SAL::sealText(keyPath, pin, converted, getEucrLog)
                       : SAL::openSealedText(keyPath, pin, converted, getEucrLog);
  // On failure the attribute keeps its old value, so callers must neither store nor send the
  // document after a false.
  if (ok) root->SetAttribute("pin", converted.c_str());
  // When opening, this buffer holds the clear PIN, so it is wiped before its memory is freed.
  if (!converted.empty()) OPENSSL_cleanse(converted.data(), converted.size());
  return ok;
}

// Whether the row of the id holds an answer (not yet accepted by the network).
bool answerStored(SAL::Database& database, const char* id) {
  // Only the root element's name is looked at, so the key file is not needed. A missing row or a
  // document that does not parse counts as no answer.
  SAL::SmartPtr<SAL::DbStatement> select = database.prepare("SELECT doc FROM eucr WHERE id=?;");
  if (!select) return false;  // no table yet
  bool answer = false;
  if (select->bindText(1, id ? id : "") && select->step() == SAL::DB_STEP_ROW) {
    TiXmlDocument stored;
    answer = parseXml(stored, select->columnText(0)) && equalsNoCase(stored.RootElement()->Value(), kResponseRoot);
  }
  select->close();
  return answer;
}

}  // namespace

// ---------------------------------------------------------------- stored records

EndUserConfirmationRecord::EndUserConfirmationRecord() : m_document(new TiXmlDocument()) {}

// Keeps the text as read from the row; the document stays empty until onRegistration parses the
// text into it.
EndUserConfirmationRecord::EndUserConfirmationRecord(const aString& id, const aString& text)
    : id(id), text(text), m_document(new TiXmlDocument()) {}

// Copies the document's content into a new one, so that two records never share nodes.
// onRegistration relies on being able to change one record's document by itself.
EndUserConfirmationRecord::EndUserConfirmationRecord(const EndUserConfirmationRecord& other)
    : id(other.id), text(other.text), m_document(new TiXmlDocument()) {
  *m_document = *other.m_document;
}

EndUserConfirmationRecord& EndUserConfirmationRecord::operator=(const EndUserConfirmationRecord& other) {
  if (this == &other) return *this;  // a document assigned to itself would lose its nodes
  id = other.id;
  text = other.text;
  *m_document = *other.m_document;
  return *this;
}

EndUserConfirmationRecord::~EndUserConfirmationRecord() = default;

// ---------------------------------------------------------------- documents

EndUserConfirmationDocumentImpl::Kind EndUserConfirmationDocumentImpl::kindOf(const aString& mediaType) {
  // The answer type is not listed because it is only sent, never accepted. A MESSAGE carrying it
  // maps to KIND_NONE and is left to other handlers.
  if (mediaType == kRequestType) return KIND_REQUEST;
  if (mediaType == kNotificationType) return KIND_NOTIFICATION;
  if (mediaType == kAckType) return KIND_ACK;
  if (mediaType == kSystemType) return KIND_SYSTEM;
  return KIND_NONE;
}

SAL::SmartPtr<EndUserConfirmationDocumentImpl> EndUserConfirmationDocumentImpl::parse(Kind kind, const aString& body) {
  SAL::SmartPtr<EndUserConfirmationDocumentImpl> document;
  document.attach(new EndUserConfirmationDocumentImpl);
  // Parsing and validation succeed together or the caller gets null, so a document that reaches a
  // listener has an id and the flags of its kind.
  if (!parseXml(document->m_document, body) || !document->validate(kind)) return nullptr;
  return document;
}

// Element names must match exactly, while the values of type and pin ignore case. m_kind and
// m_flags may already be set when this returns false; parse then discards the object.
bool EndUserConfirmationDocumentImpl::validate(Kind kind) {
  const TiXmlElement* root = m_document.RootElement();
  if (!root || !root->Attribute("id")) return false;
  const char* name = root->Value();
  m_kind = kind;
  switch (kind) {
    case KIND_REQUEST: {
      if (std::string(name) != kRequestRoot) return false;
      const char* type = root->Attribute("type");
      // The type attribute is mandatory: a missing one matches neither word and the request is
      // refused.
      const bool persistent = equalsNoCase(type, "persistent");
      if (!persistent && !equalsNoCase(type, "volatile")) return false;
      const char* pin = root->Attribute("pin");
      const bool withPin = equalsNoCase(pin, "true");
      // An absent pin means that none is asked for, but a present one must be "true" or "false";
      // pin="yes" refuses the whole request.
      if (pin && !withPin && !equalsNoCase(pin, "false")) return false;
      // For example, type="Persistent" pin="TRUE" sets all three flags, and type="volatile"
      // without a pin sets only the request flag.
      m_flags = EUCR_FLAG_REQUEST | (persistent ? EUCR_FLAG_PERSISTENT : 0) | (withPin ? EUCR_FLAG_PIN : 0);
      return true;
    }
    case KIND_NOTIFICATION:
      m_flags = EUCR_FLAG_NOTIFICATION;
      return std::string(name) == "EndUserNotification";
    case KIND_ACK:
      m_flags = 0;
      return std::string(name) == "EndUserConfirmationAck" && root->Attribute("status");
    // System requests end here too: handleSystemRequest parses them itself and never asks for a
    // document object.
    default:
      return false;
  }
}

aString EndUserConfirmationDocumentImpl::getId() const {
  const TiXmlElement* root = m_document.RootElement();
  const char* id = root ? root->Attribute("id") : nullptr;
  return aString(id ? id : "");
}

bool EndUserConfirmationDocumentImpl::hasErrorStatus() const {
  if (m_kind == KIND_REQUEST) return false;
  const TiXmlElement* root = m_document.RootElement();
  const char* status = root ? root->Attribute("status") : nullptr;
  // A missing status is no error. That can occur for a notification, since validate requires the
  // attribute only of an acknowledgement.
  return status && !equalsNoCase(status, "ok");
}

const char* EndUserConfirmationDocumentImpl::localisedText(const char* name) const {
  const TiXmlElement* root = m_document.RootElement();
  if (!root) return nullptr;
  const aString language = SAL::Device::getHandsetLanguage();
  // The first element of that name is the fallback when no language matches. The whole tag is
  // compared, so a handset set to "en" does not pick "en-GB" and gets the first element.
  const TiXmlElement* chosen = root->FirstChildElement(name);
  for (const TiXmlElement* e = chosen; e; e = e->NextSiblingElement(name)) {
    if (equalsNoCase(e->Attribute("xml:lang"), language.c_str())) {
      chosen = e;
      break;
    }
  }
  const TiXmlNode* child = chosen ? chosen->FirstChild() : nullptr;
  // Only a leading text node counts; an empty element gives null. The returned pointer refers into
  // m_document and is valid only as long as that node exists.
  const TiXmlText* text = child ? child->ToText() : nullptr;
  return text ? text->Value() : nullptr;
}

// ---------------------------------------------------------------- fetches

// The listener of one external document's fetch: carries the MESSAGE's
// Call-ID and keeps at most kMaxDocumentBytes of the body (a longer one
// ends the fetch as failed).
class EndUserConfirmationManagerImpl::Fetch : public SIP::HTTPResponseListener {
 public:
  // The reference to the owner keeps the manager alive while an HTTP callback may still arrive.
  // The key, not the request, is carried, so that onFetchDone can tell whether the fetch is still
  // pending.
  Fetch(EndUserConfirmationManagerImpl* owner, const aString& key) : m_owner(owner), m_key(key) {}

  int onHTTPResponse(SIP::HTTPMessage&, SIP::HTTPMessage& response) override {
    aString body;
    bool tooLong;
    {
      SAL::MutexLock lock(m_lock);
      body = m_body;
      tooLong = m_tooLong;
    }
    // Status 0 stands for a fetch without a usable result, here as in onHTTPError; onFetchDone
    // accepts only 2xx. It is called after m_lock is released.
    m_owner->onFetchDone(m_key, tooLong ? 0 : response.getStatusCode(), body);
    return 0;
  }
  void onHTTPError(SIP::HTTPMessage&) override { m_owner->onFetchDone(m_key, 0, aString()); }
  // The body comes in pieces, so that a long one is never held whole.
  bool onHTTPResponseHeader(SIP::HTTPTransaction*) override { return true; }
  void onHTTPResponseBody(SIP::HTTPTransaction* transaction, const char* bytes, int count) override {
    bool cancel = false;
    {
      SAL::MutexLock lock(m_lock);
      if (m_tooLong) return;
      // The sum is checked before appending, so a body of exactly kMaxDocumentBytes is accepted
      // and one more byte drops the piece that carries it.
      if (size_t(m_body.getLength()) + size_t(count) > EndUserConfirmationDocumentImpl::kMaxDocumentBytes) {
        m_tooLong = true;
        cancel = true;
      } else {
        m_body.append(bytes, count);
      }
    }
    // Done outside m_lock, and the owner's lock is taken on its own, so the two are never nested.
    // Later pieces return early on m_tooLong, which keeps this to one cancel per fetch.
    if (cancel) {
      SAL_LOG_WARN(getEucrLog, "External content is longer than %u bytes",
                   unsigned(EndUserConfirmationDocumentImpl::kMaxDocumentBytes));
      SAL::SmartPtr<SIP::HTTPTransport> transport;
      {
        SAL::MutexLock lock(m_owner->m_lock);
        transport = m_owner->m_http;
      }
      if (transport && transaction) transport->cancelTransaction(transaction, false);
    }
  }

 private:
  SAL::SmartPtr<EndUserConfirmationManagerImpl> m_owner;
  const aString m_key;  // of the pending fetch
  SAL::Mutex m_lock;
  aString m_body SAL_GUARDED_BY(m_lock);
  bool m_tooLong SAL_GUARDED_BY(m_lock) = false;
};

// ---------------------------------------------------------------- set-up

SAL::SmartPtr<EndUserConfirmationManagerImpl> EndUserConfirmationManagerImpl::create() {
  SAL::SmartPtr<EndUserConfirmationManagerImpl> made;
  made.attach(new EndUserConfirmationManagerImpl);
  return made;
}

EndUserConfirmationManagerImpl::~EndUserConfirmationManagerImpl() = default;

bool EndUserConfirmationManagerImpl::init(SIP::SIPClient* client) {
  SAL::SmartPtr<SIP::SIPStack> stack = client ? client->getStack() : nullptr;
  SAL::SmartPtr<SIP::TransactionManager> transactions = stack ? stack->getTransactionManager() : nullptr;
  if (!transactions) {
    SAL_LOG_ERROR(getEucrLog, "No client or stack");
    return false;
  }
  {
    // The fields are set before either handler is registered, because a callback may arrive as
    // soon as that is done and reads them.
    SAL::MutexLock lock(m_lock);
    m_client = client;
    m_stack = stack;
    m_http.attach(new SIP::HTTPTransport(nullptr, stack->getTimerManager().get()));
  }
  transactions->addTransactionHandler(this, false);
  // Set before the client handler is added, so the first registration reported to it looks for
  // rows left by an earlier run.
  m_resume = true;
  client->addHandler(this);
  return true;
}

void EndUserConfirmationManagerImpl::quit() {
  SAL_LOG_INFO(getEucrLog, "");
  SAL::SmartPtr<SIP::SIPStack> stack;
  SAL::SmartPtr<SIP::SIPClient> client;
  SAL::SmartPtr<SIP::HTTPTransport> http;
  std::map<std::string, PendingFetch> pending;
  {
    // Everything is swapped out in one step, so a callback running in parallel finds null pointers
    // and an empty map and stops by itself. The actual teardown then runs without the lock.
    SAL::MutexLock lock(m_lock);
    m_listener.clear();
    stack.swap(m_stack);
    client.swap(m_client);
    http.swap(m_http);
    pending.swap(m_pending);
  }
  SAL::SmartPtr<SIP::TransactionManager> transactions = stack ? stack->getTransactionManager() : nullptr;
  // Removed first, so that no new MESSAGE is taken on while the pending fetches are being
  // cancelled.
  if (transactions) transactions->removeTransactionHandler(this);
  for (auto& entry : pending) {
    // No report: the fetch's listener goes first.
    if (!entry.second.transaction) continue;
    entry.second.transaction->setListener(nullptr);
    if (http) http->cancelTransaction(entry.second.transaction.get(), false);
  }
  if (http) http->quit();
  if (client) client->removeHandler(this);
}

void EndUserConfirmationManagerImpl::setListener(EndUserConfirmationListener* listener) {
  SAL::MutexLock lock(m_lock);
  m_listener = listener;
}

// Returns a counted reference, so callers can invoke the listener without m_lock while setListener
// or quit replaces it.
SAL::SmartPtr<EndUserConfirmationListener> EndUserConfirmationManagerImpl::listener() {
  SAL::MutexLock lock(m_lock);
  return m_listener;
}

size_t EndUserConfirmationManagerImpl::pendingFetchCount() {
  SAL::MutexLock lock(m_lock);
  return m_pending.size();
}

void EndUserConfirmationManagerImpl::onClientStateChange(int32_t oldState, int32_t newState) {
  // Only the change into the registered state counts; a repeated report of that state does not
  // start another pass.
  if (newState == SIP::CLIENT_REGISTERED && oldState != SIP::CLIENT_REGISTERED) onRegistration();
}

// ---------------------------------------------------------------- incoming

bool EndUserConfirmationManagerImpl::onTransactionStart(SIP::MessagePtr& request,
                                                        SAL::SmartPtr<SIP::Transaction>& transaction) {
  (void)transaction;
  // False leaves the request to other handlers. Once the content type is recognised this returns
  // true on every path, and the answer to the request is then this class's duty.
  if (!request || request->getMethod().getCode() != SIP::Method::MESSAGE) return false;
  const SIP::ContentType contentType(request->getHeader("Content-Type"));
  if (EndUserConfirmationDocumentImpl::kindOf(contentType.getType()) == EndUserConfirmationDocumentImpl::KIND_NONE)
    return false;

  const SIP::SipUri trusted(SAL::ConfigurationStore::getString("Eucr.Identity", "none"));
  bool allowed = false;
  // One matching asserted identity is enough. If the configured identity is not a valid URI, the
  // loop does not run and each request gets the 403. The check comes before the redirection, so
  // nothing is fetched for a refused sender.
  for (int i = 0; trusted.isValid() && !allowed && i < request->getPAssertedIdentityCount(); ++i) {
    SIP::Uri asserted;
    allowed = asserted.parseAddress(request->getPAssertedIdentity(i)) && asserted.isValid() && asserted.matches(trusted);
  }
  if (!allowed) {
    makeErrorResponse(request, 403, "EUCR not allowed from this identity");
    return true;
  }

  if (equalsNoCase(contentType.getParameter("access-type").c_str(), "URL")) {
    const SIP::HttpUri url(contentType.getParameter("URL"));
    if (!url.isValid()) {
      SAL_LOG_ERROR(getEucrLog, "Redirection error");
      makeErrorResponse(request, 400, "Redirection error");
      return true;
    }
    // The fetch finishes after this method has returned, so a provisional 100 goes out now and the
    // final status follows from onFetchDone.
    answer(request, 100);
    if (!fetchExternal(request, url.getUriText())) {
      SAL_LOG_ERROR(getEucrLog, "Failed to retrieve external content");
      makeErrorResponse(request, 400, "Failed to retrieve external content");
    }
    return true;
  }
  handleIncoming(request, request->getDecodedBody());
  return true;
}

bool EndUserConfirmationManagerImpl::fetchExternal(const SIP::MessagePtr& request, const aString& url) {
  SAL::SmartPtr<SIP::HTTPTransport> transport;
  {
    SAL::MutexLock lock(m_lock);
    transport = m_http;
  }
  if (!transport) return false;
  aString key;
  {
    SAL::MutexLock lock(m_lock);
    // The serial keeps two requests with the same Call-ID apart, as in "abc#1" and "abc#2"; with
    // the Call-ID alone the second would overwrite the first.
    key = aString::formatted("%s#%llu", request->getHeader("Call-ID").c_str(),
                             static_cast<unsigned long long>(++m_fetchSerial));
    // Entered before send, because send may report a failure before it returns and onFetchDone
    // ignores keys it does not find.
    m_pending[std::string(key.c_str())].request = request;
  }
  SIP::HTTPMessage get(SIP::HttpUri(url), SIP::HTTPMessage::METHOD_GET);
  get.setHeader("Accept-Language", SAL::Device::getHandsetLanguage());
  SAL::SmartPtr<Fetch> fetch;
  fetch.attach(new Fetch(this, key));
  SAL::SmartPtr<SIP::HTTPTransaction> transaction;
  transport->send(transaction, get, fetch.get(), kFetchTimeoutMs);
  SAL::MutexLock lock(m_lock);
  // A failure found inside send has already removed the entry.
  auto it = m_pending.find(std::string(key.c_str()));
  // Lets quit cancel the fetch. True is returned even when the entry is gone, since onFetchDone
  // has then dealt with the request already and a false would make the caller answer it twice.
  if (it != m_pending.end()) it->second.transaction = transaction;
  return true;
}

void EndUserConfirmationManagerImpl::onFetchDone(const aString& key, int status, const aString& body) {
  SIP::MessagePtr request;
  {
    SAL::MutexLock lock(m_lock);
    auto it = m_pending.find(std::string(key.c_str()));
    // Finding and erasing under one lock means that each fetch is handled once. After quit the map
    // is empty and a late result is dropped here.
    if (it == m_pending.end()) return;
    request = it->second.request;
    m_pending.erase(it);
  }
  if (status >= 200 && status < 300) {
    handleIncoming(request, body);
    return;
  }
  SAL_LOG_ERROR(getEucrLog, "Failed to retrieve external content");
  makeErrorResponse(request, 400, "Failed to retrieve external content");
}

void EndUserConfirmationManagerImpl::handleIncoming(const SIP::MessagePtr& request, const aString& body) {
  // The kind comes from the MESSAGE's own Content-Type even for a fetched document; the type
  // stated by the web server plays no part.
  const SIP::ContentType contentType(request->getHeader("Content-Type"));
  const EndUserConfirmationDocumentImpl::Kind kind = EndUserConfirmationDocumentImpl::kindOf(contentType.getType());
  if (kind == EndUserConfirmationDocumentImpl::KIND_SYSTEM) {
    if (handleSystemRequest(body)) {
      answer(request, 200);
    } else {
      SAL_LOG_ERROR(getEucrLog, "Unsupported system request");
      makeErrorResponse(request, 400, "Unsupported system request");
    }
    return;
  }
  SAL::SmartPtr<EndUserConfirmationDocumentImpl> document = EndUserConfirmationDocumentImpl::parse(kind, body);
  if (!document) {
    SAL_LOG_ERROR(getEucrLog, "XML error");
    makeErrorResponse(request, 400, "XML error");
    return;
  }
  // Stored before the 200, so that the row exists before the network hears that the request has
  // arrived. A failed store is only logged, and the 200 and the delivery still follow.
  if (document->getFlags() & EUCR_FLAG_PERSISTENT) storePersistent(document->getDocument());
  // Answered before the listener runs, so the time the listener takes does not delay the response.
  answer(request, 200);
  if (SAL::SmartPtr<EndUserConfirmationListener> l = listener()) l->onEndUserConfirmation(document.get());
}

bool EndUserConfirmationManagerImpl::handleSystemRequest(const aString& body) {
  TiXmlDocument document;
  if (!parseXml(document, body)) return false;
  const TiXmlElement* root = document.RootElement();
  if (!equalsNoCase(root->Value(), "SystemRequest")) return false;
  SAL::SmartPtr<SIP::SIPClient> client;
  if (const char* id = root->Attribute("id")) {
    SAL::MutexLock lock(m_lock);
    // A repeat of the last id is reported as success without reconfiguring again. Only one id is
    // remembered, so A, B, A would run A twice, and a request without an id is never taken for a
    // repeat.
    if (m_lastSystemRequestId == id) {
      SAL_LOG_INFO(getEucrLog, "Duplicate system request with ID=%s", id);
      return true;
    }
    m_lastSystemRequestId = id;
  }
  const char* type = root->Attribute("type");
  if (!type || std::string(type) != kReconfigure) return false;
  SAL_LOG_INFO(getEucrLog, "Reconfiguration request via EUCR");
  {
    SAL::MutexLock lock(m_lock);
    client = m_client;
  }
  // Called without m_lock, on a reference copied under it. After quit there is no client and the
  // request is still acknowledged.
  if (client) client->onReprovisionSms(nullptr);
  return true;
}

void EndUserConfirmationManagerImpl::answer(const SIP::MessagePtr& request, int status) {
  SAL::SmartPtr<SIP::SIPStack> stack;
  {
    SAL::MutexLock lock(m_lock);
    stack = m_stack;
  }
  SAL::SmartPtr<SIP::TransactionManager> transactions = stack ? stack->getTransactionManager() : nullptr;
  // After quit the stack is null, so a late answer is dropped silently.
  if (!transactions) return;
  SIP::MessagePtr response = stack->createResponse(request, status, nullptr);
  if (response) transactions->send(response, nullptr, nullptr);
}

void EndUserConfirmationManagerImpl::makeErrorResponse(const SIP::MessagePtr& request, int status, const char* text) {
  SAL::SmartPtr<SIP::SIPStack> stack;
  SAL::SmartPtr<SIP::SIPClient> client;
  {
    SAL::MutexLock lock(m_lock);
    stack = m_stack;
    client = m_client;
  }
  SAL::SmartPtr<SIP::TransactionManager> transactions = stack ? stack->getTransactionManager() : nullptr;
  if (!transactions) return;
  SIP::MessagePtr response = stack->createResponse(request, status, nullptr);
  if (!response) return;
  // Replaces the standard phrase for the status, so the sender sees which step refused the
  // request.
  response->setReasonPhrase(aString(text));
  if (SAL::ConfigurationStore::getInt("Ecur.SetWarningHeader", 0) != 0) {
    // The warn-agent is our own identity's domain.
    SAL::SmartPtr<SIP::SIPStackIdentity> identity = client ? client->getIdentity() : nullptr;
    // The client's identity comes first and the stack's default is the fallback. Without a host
    // the header is left out; otherwise it reads, for example, 399 example.com "XML error". The
    // text goes in unescaped, so it must not contain a double quote.
    if (!identity) identity = stack->getDefaultIdentity();
    const aString agent = identity ? identity->getUri().getHost() : aString();
    if (!agent.isEmpty())
      response->setHeader("Warning", aString::formatted("399 %s \"%s\"", agent.c_str(), text));
  }
  transactions->send(response, nullptr, nullptr);
}

// ---------------------------------------------------------------- answers

void EndUserConfirmationManagerImpl::sendResponse(const char* requestId, int32_t action, const char* pin) {
  // Dismissing sends nothing and leaves a stored request's row as it is.
  if (action == ACTION_DISMISS) return;
  if (action != ACTION_ACCEPT && action != ACTION_DECLINE) {
    SAL_LOG_WARN(getEucrLog, "Unknown action %d", int(action));
    return;
  }
  TiXmlDocument document;
  document.LinkEndChild(new TiXmlDeclaration("1.0", "UTF-8", ""));
  TiXmlElement* root = new TiXmlElement(kResponseRoot);
  root->SetAttribute("id", requestId ? requestId : "");
  root->SetAttribute("value", action == ACTION_ACCEPT ? "accept" : "decline");
  // An empty PIN is treated like none, so the attribute appears only with a value.
  if (pin && *pin) root->SetAttribute("pin", pin);
  // The document owns linked nodes and deletes them, so neither new here has a matching delete.
  document.LinkEndChild(root);
  // Stored before sending, so an answer that cannot be sent or is not accepted is still on file.
  // With the same id it takes the place of the request's row, and a volatile request's answer is
  // stored as well.
  storePersistent(document);
  // Sends the document as built, with the PIN in its original form, because storePersistent
  // enciphers only a copy. CSeq 1 marks the first attempt for onTransactionRetry.
  sendAnswer(print(document), 1);
}

bool EndUserConfirmationManagerImpl::sendAnswer(const aString& body, uint32_t cseq) {
  SAL::SmartPtr<SIP::SIPStack> stack;
  {
    SAL::MutexLock lock(m_lock);
    stack = m_stack;
  }
  SAL::SmartPtr<SIP::TransactionManager> transactions = stack ? stack->getTransactionManager() : nullptr;
  SAL::SmartPtr<SIP::SIPStackIdentity> identity = stack ? stack->getDefaultIdentity() : nullptr;
  // Answers go to the configured identity rather than to an address taken from the request, which
  // is why sendResponse needs only the id.
  const SIP::SipUri target(SAL::ConfigurationStore::getString("Eucr.Identity", "none"));
  if (!transactions || !identity || !target.isValid()) {
    SAL_LOG_ERROR(getEucrLog, "No stack, identity or EUCR identity: answer not sent");
    return false;
  }
  SIP::MessagePtr request =
      stack->createRequest(identity, SIP::Method::MESSAGE, cseq, target, nullptr, nullptr, nullptr);
  if (!request) return false;
  request->setHeader("Content-Type", kResponseType);
  request->setBody(body, true);
  // Passing this as the handler brings the outcome to onTransactionResponse and
  // onTransactionRetry.
  return transactions->send(request, this, nullptr);
}

bool EndUserConfirmationManagerImpl::onTransactionResponse(SIP::MessagePtr& message, SIP::MessagePtr& request,
                                                           SAL::SmartPtr<SIP::Transaction>& transaction) {
  (void)transaction;
  if (!message || !request) return true;
  const int status = message->getStatusCode();
  // Any other final status leaves the row in place.
  if (status < 200 || status >= 300) return true;
  TiXmlDocument document;
  if (parseXml(document, request->getDecodedBody())) {
    // The id is read back from the body that was sent, so nothing has to be remembered per
    // transaction. It works for a retry as well, since that carries the same body.
    const char* id = document.RootElement()->Attribute("id");
    removePersistent(aString(id ? id : ""));
  }
  return true;
}

void EndUserConfirmationManagerImpl::onTransactionTimeout(SIP::MessagePtr& message, int state) {
  (void)message;
  (void)state;
}

bool EndUserConfirmationManagerImpl::onTransactionRetry(SAL::SmartPtr<SIP::Transaction> transaction,
                                                        SIP::MessagePtr& response) {
  (void)response;
  if (!transaction) return false;
  const SIP::MessagePtr& request = transaction->getRequest();
  // One retry per answer: a retried request that is challenged again ends
  // with its response.
  if (!request || cseqNumber(request) != 1) return false;
  SAL::SmartPtr<SIP::SIPStack> stack;
  {
    SAL::MutexLock lock(m_lock);
    stack = m_stack;
  }
  SAL::SmartPtr<SIP::TransactionManager> transactions = stack ? stack->getTransactionManager() : nullptr;
  SAL::SmartPtr<SIP::SIPStackIdentity> identity = stack ? stack->getDefaultIdentity() : nullptr;
  if (!transactions || !identity) return false;
  // CSeq 2 is what stops a second retry: the first request has 1 and passes the check above, this
  // one does not. The body and target are taken from the first request unchanged.
  SIP::MessagePtr retry =
      stack->createRequest(identity, SIP::Method::MESSAGE, 2, request->getRequestUri(), nullptr, nullptr, nullptr);
  if (!retry) return false;
  retry->setHeader("Content-Type", request->getHeader("Content-Type"));
  retry->setBody(request->getDecodedBody(), true);
  return transactions->send(retry, this, nullptr);
}

// ---------------------------------------------------------------- database

aString EndUserConfirmationManagerImpl::databasePath() {
  SAL::SmartPtr<SIP::SIPStack> stack;
  {
    SAL::MutexLock lock(m_lock);
    stack = m_stack;
  }
  const bool subFolder = SAL::ConfigurationStore::getInt("Db3.SubFolder", 0) != 0;
  const aString folder = chatDatabaseFolder(stack ? stack->getDefaultIdentity() : nullptr, subFolder);
  // An empty folder is passed on as an empty path, which openDatabase takes to mean that there is
  // no place for the file yet.
  return folder.isEmpty() ? folder : folder + kDatabaseName;
}

// Null means not opened. The error is then 0 when there is no path, an errno value when the file
// could not be created or opened, or SQLITE_CANTOPEN, so the number alone does not tell its
// source. With O_NOFOLLOW a symbolic link in the file's place fails, and mode 0600 applies only
// when the file is created.
SAL::SmartPtr<SAL::Database> EndUserConfirmationManagerImpl::openDatabase(int busyMs, int* error) {
  if (error) *error = 0;
  const aString path = databasePath();
  if (path.isEmpty()) return nullptr;
  // Created private before SQLite opens it.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (error) *error = errno;
    return nullptr;
  }
  ::close(fd);
  SAL::SmartPtr<SAL::Database> database = SAL::Database::create(path.c_str());
  if (!database || !database->isOpen()) {
    if (error) *error = SQLITE_CANTOPEN;
    return nullptr;
  }
  if (busyMs > 0) database->setBusyTimeout(busyMs);
  return database;
}

void EndUserConfirmationManagerImpl::storePersistent(const TiXmlDocument& document) {
  int error = 0;
  SAL::SmartPtr<SAL::Database> database = openDatabase(500, &error);
  if (!database) {
    SAL_LOG_INFO(getEucrLog, "Failed to open database: error %d", error);
    return;
  }
  const TiXmlElement* root = document.RootElement();
  const char* id = root ? root->Attribute("id") : nullptr;
  // A request sent again while the user's answer to it waits for the
  // network's acceptance leaves that answer in its place: it goes at the
  // next registration, unless the user answers anew.
  if (root && std::string(root->Value()) == kRequestRoot && answerStored(*database, id)) {
    SAL_LOG_INFO(getEucrLog, "Request answered already: the stored answer is kept");
    database->close();
    // The kept answer still has to go out, so the next registration must make a pass.
    m_resume = true;
    return;
  }
  // The PIN of an answer is never stored in clear.
  TiXmlDocument stored(document);
  const aString keyPath = keyPathBeside(database->getPath());
  // Conversion works on the copy, since the caller still sends the original. If it fails, ok stays
  // false through the steps below and no row is written.
  bool ok = convertPin(stored, keyPath, true);
  aString text = ok ? print(stored) : aString();
  if (ok) ok = database->execute("CREATE TABLE IF NOT EXISTS eucr (id TEXT PRIMARY KEY, doc TEXT);");
  if (ok) {
    SAL::SmartPtr<SAL::DbStatement> insert = database->prepare("INSERT OR REPLACE INTO eucr (id, doc) VALUES (?, ?);");
    // id is the primary key, so REPLACE swaps a stored request for its answer, or an older answer
    // for a newer one, and leaves one row per id.
    ok = insert && insert->bindText(1, id ? id : "") && insert->bindText(2, text) && insert->exec();
    if (insert) insert->close();
  }
  if (!ok) {
    sqlite3* connection = database->connection();
    // The SQLite message is used only when SQLite itself failed; a PIN that could not be
    // enciphered leaves its error code at OK.
    if (connection && sqlite3_errcode(connection) != SQLITE_OK)
      SAL_LOG_WARN(getEucrLog, "Failed to store EUCR to database: %s", sqlite3_errmsg(connection));
    else
      SAL_LOG_WARN(getEucrLog, "Failed to store EUCR to database");
  }
  database->close();
  m_resume = true;
}

void EndUserConfirmationManagerImpl::removePersistent(const aString& id) {
  SAL_LOG_INFO(getEucrLog, "");
  // The same wait as the store's: without one, a reader of the file at that
  // moment made the DELETE fail and the answered row stayed to be sent again.
  SAL::SmartPtr<SAL::Database> database = openDatabase(500, nullptr);
  if (!database) {
    SAL_LOG_WARN(getEucrLog, "Failed to open database at '%s'", databasePath().c_str());
    return;
  }
  SAL::SmartPtr<SAL::DbStatement> remove = database->prepare("DELETE FROM eucr WHERE id=?;");
  // Deleting an id that has no row is not an error in SQL, so the warning means that the statement
  // itself failed.
  if (!(remove && remove->bindText(1, id) && remove->exec()))
    SAL_LOG_WARN(getEucrLog, "Failed to remove the stored request");
  if (remove) remove->close();
  database->close();
}

void EndUserConfirmationManagerImpl::onRegistration() {
  // The flag is taken as the pass starts: a store made while the pass runs
  // (an answer the user gives meanwhile, a request that arrives) sets it
  // again, so that the next registration resumes what the pass did not read.
  if (!m_resume.exchange(false)) return;
  SAL_LOG_INFO(getEucrLog, "");
  int error = 0;
  SAL::SmartPtr<SAL::Database> database = openDatabase(500, &error);
  if (!database) {
    SAL_LOG_INFO(getEucrLog, "Failed to open database: error %d", error);
    // The flag was taken above, so every early exit that has read no complete set of rows puts it
    // back for the next registration.
    m_resume = true;
    return;
  }
  // All rows are read before any is handled, because handling them deletes rows and a listener may
  // store an answer in the same table.
  SAL::Array<EndUserConfirmationRecord> rows;
  SAL::SmartPtr<SAL::DbStatement> select = database->prepare("SELECT id, doc FROM eucr");
  if (!select) {
    sqlite3* connection = database->connection();
    // A missing table ("no such table", SQLite's error 1) holds no rows.
    if (!connection || sqlite3_errcode(connection) != SQLITE_ERROR) {
      SAL_LOG_INFO(getEucrLog, "Failed to select from database: '%s'",
                   connection ? sqlite3_errmsg(connection) : "closed");
      database->close();
      m_resume = true;
      return;
    }
  } else {
    SAL::DbStepResult step;
    while ((step = select->step()) == SAL::DB_STEP_ROW)
      rows.add(EndUserConfirmationRecord(select->columnText(0), select->columnText(1)));
    // Closed before the rows are worked on, so this connection holds no read lock when a
    // listener's answer is written through another one.
    select->close();
    // A read that breaks off discards the rows gathered so far, so none is handled twice when the
    // pass is repeated.
    if (step == SAL::DB_STEP_ERROR) {
      SAL_LOG_INFO(getEucrLog, "Failed to select from database: '%s'", sqlite3_errmsg(database->connection()));
      database->close();
      m_resume = true;
      return;
    }
  }
  const aString keyPath = keyPathBeside(database->getPath());
  // Uses the connection that is already open, whereas removePersistent opens its own.
  auto removeRow = [&](const aString& id) {
    SAL::SmartPtr<SAL::DbStatement> remove = database->prepare("DELETE FROM eucr WHERE id=?;");
    if (remove && remove->bindText(1, id)) remove->exec();
    if (remove) remove->close();
  };
  for (EndUserConfirmationRecord& row : rows) {
    TiXmlDocument& document = row.document();
    if (!parseXml(document, row.text)) {
      SAL_LOG_WARN(getEucrLog, "Document loaded from database failed to parse!");
      // Text that does not parse now would not parse later either, so the row is deleted instead
      // of failing on each pass.
      removeRow(row.id);
      continue;
    }
    const char* root = document.RootElement()->Value();
    if (equalsNoCase(root, kRequestRoot)) {
      // Parsed again through the validating path, because the listener needs a document object
      // with flags, and a stored request that breaks the rules is dropped.
      SAL::SmartPtr<EndUserConfirmationDocumentImpl> request =
          EndUserConfirmationDocumentImpl::parse(EndUserConfirmationDocumentImpl::KIND_REQUEST, row.text);
      if (!request) {
        removeRow(row.id);
        continue;
      }
      // The row stays after delivery: it goes only when an answer replaces it and the network
      // accepts that answer.
      if (SAL::SmartPtr<EndUserConfirmationListener> l = listener()) l->onEndUserConfirmation(request.get());
    } else if (equalsNoCase(root, kResponseRoot)) {
      if (!convertPin(document, keyPath, false)) {
        // The answer cannot be rebuilt as the user gave it.
        SAL_LOG_WARN(getEucrLog, "Stored answer's PIN does not decipher: answer dropped");
        removeRow(row.id);
        continue;
      }
      // The document now holds the clear PIN and goes out as a first attempt. Its row is deleted
      // only by onTransactionResponse after a 2xx.
      sendAnswer(print(document), 1);
    }
  }
  database->close();
}

}  // namespace RCS
