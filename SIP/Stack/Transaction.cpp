// The transaction record and its in-memory storage.
#include "SIP/Stack/Transaction.h"

#include <utility>

#include "SAL/Log/Assert.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/OS/Time.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SAL/Utils/Random.h"
#include "SIP/Stack/TransactionManager.h"

SAL_LOG_CHANNEL(getStorageLog, "sip.transaction.storage.map")

namespace SIP {

using SAL::ConfigurationStore;

const char* Transaction::stateName(int state) {
  switch (state) {
    case CALLING_TRYING: return "CALLING/TRYING";
    case PROCEEDING: return "PROCEEDING";
    case COMPLETED: return "COMPLETED";
    case TERMINATED: return "TERMINATED";
    default: return "UNKNOWN";
  }
}

const char* Transaction::kindName(int kind) {
  switch (kind) {
    case CLIENT: return "client";
    case SERVER: return "server";
    default: return "unknown";
  }
}

uint32_t TransactionImpl::getTransactionTimeout() {
  const int t1 = ConfigurationStore::getInt("SIP.Transport.T1", 500);
  return uint32_t(ConfigurationStore::getInt("SIP.Transport.TransactionTimeout", 64 * t1));
}

namespace {

// The timer tokens' names as static texts: a transaction names its four
// tokens without a block each.
constexpr SAL::StaticText<16> kTerminateName("TERMINATE");
constexpr SAL::StaticText<16> kRetransmitName("RETRANSMIT");
constexpr SAL::StaticText<16> kTimeoutName("TIMEOUT");
constexpr SAL::StaticText<16> kTimerBName("TIMER_B");

}  // namespace

SAL::SmartPtr<TransactionImpl> TransactionImpl::create(TransactionManagerImpl* manager, TransactionStorage* storage,
                                                       const MessagePtr& request, int kind,
                                                       TransactionListener* listener, const aString* topViaBranch) {
  SAL::SmartPtr<TransactionImpl> transaction;
  transaction.attach(new TransactionImpl(manager, storage, request, kind, listener, topViaBranch));
  return transaction;
}

TransactionImpl::TransactionImpl(TransactionManagerImpl* manager, TransactionStorage* storage,
                                 const MessagePtr& request, int kind, TransactionListener* listener,
                                 const aString* topViaBranch)
    : m_kind(kind),
      m_request(request),
      m_creationTime(uint64_t(SAL::Time::currentTimeMs() / 1000)),
      m_listener(listener),
      m_terminateToken(kTerminateName.str()),
      m_retransmitToken(kRetransmitName.str()),
      m_timeoutToken(kTimeoutName.str()),
      m_timerBToken(kTimerBName.str()),
      m_storage(storage) {
  if (manager) {
    m_timerManager = manager->getTimerManager();
    m_timerHandler = static_cast<SAL::TimerHandler*>(manager);
  }
  if (request && topViaBranch)
    request->setTransaction(*topViaBranch, kind);
  else if (request)
    request->setTransaction(kind);
  const int t1 = ConfigurationStore::getInt("SIP.Transport.T1", 500);
  const bool invite = request && request->getMethod().getCode() == Method::INVITE;
  m_nTimeoutRetransmit.store(
      uint32_t(ConfigurationStore::getInt(invite ? "SIP.Transport.TimerA" : "SIP.Transport.TimerE", t1)));
  m_timeout = uint32_t(
      ConfigurationStore::getInt("SIP.Transport.TransactionTimeout", 64 * ConfigurationStore::getInt("SIP.Transport.T1", 500)));
  m_timerB = uint32_t(ConfigurationStore::getInt("SIP.Transport.TimerB", 64 * t1));
  SAL_ASSERT_MSG(m_nTimeoutRetransmit.load() > 50 && m_nTimeoutRetransmit.load() < 120001,
                 "m_nTimeoutRetransmit > 50 && m_nTimeoutRetransmit < 120001");
  if (request) {
    m_branch = request->getTopViaBranch();
    if (request->hasCallID()) m_callId = request->getCallID();
  }
}

TransactionImpl::~TransactionImpl() {
  for (int i = 0; i < m_reliableProvisionals.size(); ++i) {
    TimerToken* token = m_reliableProvisionals[i].token;
    if (token && m_timerManager) m_timerManager->cancel(*token);
    delete token;
  }
}

void TransactionImpl::setListener(TransactionListener* listener) {
  SAL::SmartPtr<TransactionListener> previous;  // released after the lock
  {
    SAL::MutexLock lock(m_messageLock);
    if (m_listener.get() == listener) return;
    previous = m_listener;
    m_listener = listener;
  }
  m_modified = 1;
}

SAL::SmartPtr<TransactionListener> TransactionImpl::getListener() const {
  SAL::MutexLock lock(m_messageLock);
  return m_listener;
}

MessagePtr TransactionImpl::getRequest() {
  SAL::MutexLock lock(m_messageLock);
  return m_request;
}

MessagePtr TransactionImpl::getResponse() {
  {
    SAL::MutexLock lock(m_messageLock);
    if (!m_responseUnset) return m_response;
  }
  return MessagePtr();
}

void TransactionImpl::setStorage(TransactionStorage* storage) {
  SAL::SmartPtr<TransactionStorage> previous;  // released after the lock
  SAL::MutexLock lock(m_messageLock);
  previous = m_storage;
  m_storage = storage;
}

void TransactionImpl::flush() {
  if (!m_modified) return;
  SAL::SmartPtr<TransactionStorage> storage;
  {
    SAL::MutexLock lock(m_messageLock);
    storage = m_storage;
  }
  if (storage) storage->saveTransaction(this);
}

void TransactionImpl::setState(int state) {
  if (m_state.exchange(state) == state) return;
  m_modified = 1;
}

void TransactionImpl::clear() {
  markEnded();
  // Every timer of the transaction is armed on one of its own tokens (see
  // setTimer): each is cancelled by its token, not by a search of all the
  // stack's timers (a stack ending with thousands of transactions waiting
  // on their timers clears each of them).
  if (m_timerManager) {
    for (TimerToken* token : {&m_terminateToken, &m_retransmitToken, &m_timeoutToken, &m_timerBToken})
      m_timerManager->cancel(*token);
    SAL::MutexLock lock(m_lock);
    for (int i = 0; i < m_reliableProvisionals.size(); ++i)
      if (TimerToken* token = m_reliableProvisionals[i].token) m_timerManager->cancel(*token);
  }
  // Let go after the lock: the last reference may end a listener or a
  // message that holds the stack's objects.
  SAL::SmartPtr<TransactionStorage> storage;
  MessagePtr request(nullptr), response(nullptr);
  SAL::SmartPtr<TransactionListener> listener;
  SAL::MutexLock lock(m_messageLock);
  storage.swap(m_storage);
  std::swap(request, m_request);
  std::swap(response, m_response);
  m_responseUnset = false;
  listener.swap(m_listener);
}

void TransactionImpl::setResponse(const MessagePtr& response) {
  // The stack never reads a client transaction's response again: it keeps
  // the caller's message. A server transaction answers a retransmitted
  // request with its response (an INVITE's while it is provisional), read
  // and copied on the socket-queue thread while its sender may still be
  // preparing that message for the wire: it keeps a copy of its own.
  MessagePtr copy = response && m_kind == CLIENT ? response : MessagePtr::clone(response);
  {
    SAL::MutexLock lock(m_messageLock);
    std::swap(copy, m_response);
    m_responseUnset = false;
  }
  m_state = COMPLETED;
  m_modified = 1;
}

bool TransactionImpl::canCompactLocked(const Message& response) {
  if (m_kind != SERVER || !m_request || m_listener) return false;
  if (m_request->getMethod().getCode() == Method::INVITE || response.getStatusCode() < 200) return false;
  if (!response.getCompartmentId().isEmpty()) return false;
  bool complete = false;
  if (!response.getDestinationAddress().isCompleteWithoutLookup(complete)) {
    SipEndpoint destination = response.getDestinationAddress();
    complete = destination.isComplete();
  }
  if (complete) return false;
  SAL::MutexLock provisionalsLock(m_lock);
  return m_reliableProvisionals.size() == 0;
}

bool TransactionImpl::setFinalResponse(const MessagePtr& response) {
  {
    MessagePtr request(nullptr), previous(nullptr);  // released after the lock
    SAL::MutexLock lock(m_messageLock);
    const bool keepText = response && (m_compact.load() || canCompactLocked(*response));
    if (keepText) {
      m_responseText.empty();  // until keepResponseText
      std::swap(request, m_request);
      std::swap(previous, m_response);
      m_responseUnset = false;
      if (!m_compact.load()) {
        m_lastRSeq.removeAll();
        m_compact = 1;
      }
    }
    if (keepText) {
      m_state = COMPLETED;
      m_modified = 1;
      return true;
    }
  }
  setResponse(response);
  return false;
}

void TransactionImpl::setProvisionalResponse(const MessagePtr& response) {
  if (!response || m_kind != SERVER) return;
  MessagePtr copy = MessagePtr::clone(response);  // let go after the lock
  SAL::MutexLock lock(m_messageLock);
  if (m_compact.load() || m_state >= COMPLETED || (m_response && m_response->getStatusCode() >= 200)) return;
  std::swap(copy, m_response);
  m_responseUnset = false;
}

void TransactionImpl::keepResponseText(Message& response) {
  aString text;
  if (!response.takeSentText(text)) response.toString(text);
  SAL::MutexLock lock(m_messageLock);
  if (m_compact.load()) m_responseText = std::move(text);
}

bool TransactionImpl::compact() {
  MessagePtr request(nullptr), response(nullptr);  // released after the lock
  SAL::MutexLock lock(m_messageLock);
  if (m_compact.load()) {
    // A later final response (sent again by its user) replaces the kept one.
    if (m_response) {
      m_responseText.empty();
      m_response->toString(m_responseText);
      std::swap(response, m_response);
    }
    return true;
  }
  if (!m_response || !canCompactLocked(*m_response)) return false;
  m_response->toString(m_responseText);
  std::swap(request, m_request);
  std::swap(response, m_response);
  m_lastRSeq.removeAll();
  m_compact = 1;
  return true;
}

bool TransactionImpl::compactAck() {
  MessagePtr request(nullptr);  // released after the lock
  SAL::MutexLock lock(m_messageLock);
  if (m_compact.load()) return true;
  if (m_kind != SERVER || !m_request || !m_request->isAck() || m_listener) return false;
  std::swap(request, m_request);
  m_compact = 1;
  return true;
}

MessagePtr TransactionImpl::getCompactResponse() const {
  aString text;
  {
    SAL::MutexLock lock(m_messageLock);
    if (!m_compact.load() || m_responseText.isEmpty()) return MessagePtr(nullptr);
    text = m_responseText;
  }
  return MessagePtr(text.c_str(), text.getLength());
}

void TransactionImpl::setRetransmitInterval(uint32_t ms) {
  if (m_nTimeoutRetransmit.exchange(ms) == ms) return;
  SAL_ASSERT_MSG(ms > 50, "m_nTimeoutRetransmit > 50");
  m_modified = 1;
}

int64_t TransactionImpl::getExpiry() {
  SAL::MutexLock lock(m_lock);
  return m_expiry;
}

void TransactionImpl::setExpiry(int64_t time) {
  SAL::MutexLock lock(m_lock);
  m_expiry = time;
}

void TransactionImpl::advanceExpiry(int64_t due, bool replace) {
  SAL::MutexLock lock(m_lock);
  if (replace || m_expiry == 0 || due < m_expiry) m_expiry = due;
}

bool TransactionImpl::matches(const MessagePtr& message) {
  if (!message) return false;
  if (!message->hasCallID() || !(message->getCallID() == m_callId)) return false;
  return message->getTopViaBranch() == m_branch;
}

void TransactionImpl::setCancelled(bool cancelled) {
  m_cancelled = cancelled ? 1 : 0;
  m_modified = 1;
}

uint32_t TransactionImpl::nextRSeq() {
  if (m_rseq == 0) {
    SAL::Math::randomizeIfUnseeded();
    m_rseq = SAL::Math::random() & 0xFFFFFF;
  }
  return ++m_rseq;
}

uint32_t TransactionImpl::getLastRSeq(const aString& toTag) {
  uint32_t value = 0;
  m_lastRSeq.lookup(toTag, value);
  return value;
}

void TransactionImpl::setLastRSeq(const aString& toTag, uint32_t rseq) {
  m_lastRSeq[toTag] = rseq;
  m_modified = 1;
}

bool TransactionImpl::markEndedByBye(const aString& toTag) {
  SAL::MutexLock lock(m_lock);
  if (m_endedToTags.contains(toTag)) return false;
  m_endedToTags.add(toTag);
  return true;
}

void TransactionImpl::onTimer(uint64_t timerId, void* arg, const aString& timerName) {
  (void)arg;
  if (m_timerHandler) m_timerHandler->onTimer(timerId, this, timerName);
}

void TransactionImpl::setTimer(uint32_t delayMs, TimerToken& token) {
  bool owned = &token == &m_terminateToken || &token == &m_retransmitToken || &token == &m_timeoutToken ||
               &token == &m_timerBToken;
  if (!owned) {
    SAL::MutexLock lock(m_lock);
    for (int i = 0; i < m_reliableProvisionals.size() && !owned; ++i) owned = m_reliableProvisionals[i].token == &token;
  }
  SAL_ASSERT_MSG(owned, "owned");
  if (!m_timerManager || m_ended.load()) return;
  m_timerManager->setTimer(delayMs, this, this, token);
  // Ended while it was armed: the ending cancelled the timers armed before
  // it, and this one, armed after, would hold the transaction (and through
  // it the stack) until it fires.
  if (m_ended.load()) m_timerManager->cancel(token);
}

void TransactionImpl::cancelTimer(TimerToken& token) {
  // cancel() reads the token under the manager's lock; nothing when not armed.
  if (m_timerManager) m_timerManager->cancel(token);
}

// ---- TransactionStorageMap ----

TransactionStorageMap::~TransactionStorageMap() = default;

void TransactionStorageMap::clearAll() {
  SAL::Map<aString, SAL::SmartPtr<Transaction>> clients, servers;
  // From now on nothing is stored: a request being handled on the socket
  // thread while the manager quits would otherwise store a transaction after
  // this clearing, and that transaction (its message holding the identity,
  // the identity the stack) would keep the whole stack alive.
  m_closed.store(true);
  {
    SAL::MutexLock lock(m_clientLock);
    clients.swap(m_clientTransactions);
  }
  {
    SAL::MutexLock lock(m_serverLock);
    servers.swap(m_serverTransactions);
  }
  {
    SAL::MutexLock lock(m_indexLock);
    m_byAddress.clear();
  }
  for (auto* map : {&clients, &servers}) {
    for (auto it = map->begin(); it != map->end(); ++it) {
      it->value->clear();
      it->value->setListener(nullptr);
    }
  }
}

bool TransactionStorageMap::saveTransaction(Transaction* transaction) {
  if (transaction) transaction->clearModified();
  return true;
}

void TransactionStorageMap::addTransaction(Transaction* transaction) {
  if (!transaction) {
    SAL_LOG_ERROR(getStorageLog, "%s(): Null transaction", "addTransaction");
    return;
  }
  SAL::SmartPtr<Transaction> held(transaction);
  SAL::SmartPtr<Transaction> replaced;
  bool refused = false;
  if (transaction->getKind() == Transaction::CLIENT) {
    SAL::MutexLock lock(m_clientLock);
    refused = m_closed.load();
    if (!refused) {
      m_clientTransactions.lookup(transaction->getBranch(), replaced);
      m_clientTransactions[transaction->getBranch()] = held;
      if (replaced.get() != transaction) {
        if (replaced) indexRemove(replaced.get());
        indexAdd(transaction);
      }
    }
  } else {
    SAL::MutexLock lock(m_serverLock);
    refused = m_closed.load();
    if (!refused) {
      m_serverTransactions.lookup(transaction->getBranch(), replaced);
      m_serverTransactions[transaction->getBranch()] = held;
      if (replaced.get() != transaction) {
        if (replaced) indexRemove(replaced.get());
        indexAdd(transaction);
      }
    }
  }
  if (refused) {
    // Cleared as the stored ones were when the storage was emptied.
    SAL_LOG_INFO(getStorageLog, "%s(): Storage cleared, transaction %s not kept", "addTransaction",
                 transaction->getBranch().c_str());
    transaction->clear();
    transaction->setListener(nullptr);
  }
}

void TransactionStorageMap::indexAdd(Transaction* transaction) {
  SAL::MutexLock lock(m_indexLock);
  m_byAddress[transaction] = transaction;
  m_byAddress[dynamic_cast<const void*>(transaction)] = transaction;
}

void TransactionStorageMap::indexRemove(Transaction* transaction) {
  SAL::MutexLock lock(m_indexLock);
  m_byAddress.erase(transaction);
  m_byAddress.erase(dynamic_cast<const void*>(transaction));
  if (m_byAddress.empty() && m_byAddress.bucket_count() > 1024) std::unordered_map<const void*, Transaction*>().swap(m_byAddress);
}

SAL::SmartPtr<Transaction> TransactionStorageMap::findTransaction(const void* pointer) {
  if (!pointer) return nullptr;
  // The index answers which transaction the address is, without touching
  // the pointer itself (a timer's argument may name one already gone); the
  // map of its kind then holds it while it is taken.
  Transaction* candidate = nullptr;
  {
    SAL::MutexLock lock(m_indexLock);
    auto found = m_byAddress.find(pointer);
    if (found == m_byAddress.end()) return nullptr;
    candidate = found->second;
  }
  for (int kind = Transaction::CLIENT; kind <= Transaction::SERVER; ++kind) {
    SAL::Mutex& lock = kind == Transaction::CLIENT ? m_clientLock : m_serverLock;
    auto& map = kind == Transaction::CLIENT ? m_clientTransactions : m_serverTransactions;
    SAL::MutexLock guard(lock);
    // Still stored (not removed since the index was read)?
    SAL::MutexLock indexGuard(m_indexLock);
    auto found = m_byAddress.find(pointer);
    if (found == m_byAddress.end() || found->second != candidate) return nullptr;
    if (candidate->getKind() != kind) continue;
    SAL::SmartPtr<Transaction> held;
    if (map.lookup(candidate->getBranch(), held) && held.get() == candidate) return held;
    return nullptr;
  }
  return nullptr;
}

int TransactionStorageMap::getCount(int kind) {
  if (kind == Transaction::CLIENT) {
    SAL::MutexLock lock(m_clientLock);
    return int(m_clientTransactions.size());
  }
  SAL::MutexLock lock(m_serverLock);
  return int(m_serverTransactions.size());
}

SAL::SmartPtr<Transaction> TransactionStorageMap::getTransaction(const aString& branch, int kind) {
  if (branch.isEmpty()) {
    SAL_LOG_DEBUG(getStorageLog, "getTransaction(%s): Branch is null", Transaction::kindName(kind));
    return nullptr;
  }
  SAL::SmartPtr<Transaction> found;
  if (kind == Transaction::CLIENT) {
    SAL::MutexLock lock(m_clientLock);
    m_clientTransactions.lookup(branch, found);
  } else {
    SAL::MutexLock lock(m_serverLock);
    m_serverTransactions.lookup(branch, found);
  }
  if (found) {
    if (kind == Transaction::SERVER) SAL_LOG_DEBUG(getStorageLog, "getTransaction(%s): Found server transaction", branch.c_str());
  } else {
    SAL_LOG_DEBUG(getStorageLog, "getTransaction(%s): %s Transaction not found (%d/%d total)", branch.c_str(),
                  Transaction::kindName(kind), getCount(Transaction::CLIENT), getCount(Transaction::SERVER));
  }
  return found;
}

bool TransactionStorageMap::removeTransaction(Transaction* transaction) {
  if (!transaction) {
    SAL_LOG_ERROR(getStorageLog, "%s(): Null transaction", "removeTransaction");
    return false;
  }
  SAL::SmartPtr<Transaction> removed;  // released outside the lock
  // A map emptied after a burst gives its node blocks back (they are
  // otherwise kept for reuse until the map goes); freed outside the lock.
  SAL::Map<aString, SAL::SmartPtr<Transaction>> emptied{17};
  if (transaction->getKind() == Transaction::CLIENT) {
    SAL::MutexLock lock(m_clientLock);
    if (m_clientTransactions.lookup(transaction->getBranch(), removed) && removed.get() == transaction) {
      m_clientTransactions.remove(transaction->getBranch());
      indexRemove(transaction);
      if (m_clientTransactions.size() == 0 && m_clientTransactions.getBlockCount() > kKeptBlocks)
        m_clientTransactions.swap(emptied);
      return true;
    }
  } else {
    SAL::MutexLock lock(m_serverLock);
    if (m_serverTransactions.lookup(transaction->getBranch(), removed) && removed.get() == transaction) {
      m_serverTransactions.remove(transaction->getBranch());
      indexRemove(transaction);
      if (m_serverTransactions.size() == 0 && m_serverTransactions.getBlockCount() > kKeptBlocks)
        m_serverTransactions.swap(emptied);
      return true;
    }
  }
  return false;
}

void TransactionStorageMap::getAllTransactions(SAL::Array<SAL::SmartPtr<Transaction>>& out, int kind) {
  out.setSize(0);
  SAL::Mutex& lock = kind == Transaction::CLIENT ? m_clientLock : m_serverLock;
  auto& map = kind == Transaction::CLIENT ? m_clientTransactions : m_serverTransactions;
  SAL::MutexLock guard(lock);
  for (auto it = map.begin(); it != map.end(); ++it) out.add(it->value);
}

}  // namespace SIP
