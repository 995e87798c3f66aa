#pragma once
// SIP transactions (RFC 3261 section 17): the transaction record with its
// named timers, the listener and handler interfaces through which user
// agents hear of them, and the in-memory storage keyed by Via branch.
#include <atomic>
#include <cstdint>
#include <unordered_map>

#include "SAL/Containers/Array.h"
#include "SAL/Containers/Map.h"
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SAL/OS/Mutex.h"
#include "SAL/OS/TimerManager.h"
#include "SIP/Types/SipMessage.h"

namespace SIP {

class Transaction;
class TransactionStorage;
class TransactionManagerImpl;

// Responses, time-outs and retry requests of a transaction. Called on the
// socket-queue thread (responses) or the stack's timer thread (time-outs).
class TransactionListener : public virtual RefCounter {
 public:
  ~TransactionListener() override = default;
  // A response on a client transaction, or an ACK or CANCEL matched to a
  // server INVITE transaction; request is the transaction's request.
  virtual bool onTransactionResponse(MessagePtr& message, MessagePtr& request,
                                     SAL::SmartPtr<Transaction>& transaction) = 0;
  // The transaction timed out (message: the request), or a reliable
  // provisional response was never acknowledged (message: that response).
  virtual void onTransactionTimeout(MessagePtr& message, int state) = 0;
  // The stack asks for a retry (a challenge it answers); true: the listener
  // has re-sent the request and takes over. The default keeps nothing of
  // what it is given (the transaction reference ends with the call; the
  // response stays the caller's) and answers false: no retry, and the
  // response reaches onTransactionResponse as any other.
  virtual bool onTransactionRetry(SAL::SmartPtr<Transaction> transaction, MessagePtr& response) {
    (void)transaction;
    (void)response;
    return false;
  }
};

// Offered every new incoming request. Called on the socket-queue thread.
class TransactionHandler : public virtual RefCounter {
 public:
  ~TransactionHandler() override = default;
  virtual bool onTransactionStart(MessagePtr& request, SAL::SmartPtr<Transaction>& transaction) = 0;
};

class Transaction : public virtual RefCounter {
 public:
  enum State : int { CALLING_TRYING = 0, PROCEEDING = 1, COMPLETED = 2, TERMINATED = 3 };
  enum Kind : int { CLIENT = 0, SERVER = 1 };

  ~Transaction() override = default;
  virtual void setListener(TransactionListener* listener) = 0;
  virtual bool isActive() const = 0;
  virtual bool isModified() const = 0;
  virtual void flush() = 0;
  virtual void clearModified() = 0;
  virtual void setState(int state) = 0;
  virtual uint64_t getCreationTime() const = 0;
  virtual int getState() const = 0;
  virtual const char* getStateName() const = 0;
  virtual void clear() = 0;
  virtual int getKind() const = 0;
  virtual const char* getKindName() const = 0;
  // Copies: the transaction's messages and listener are replaced or let go
  // on other threads (responses, timers, clearing) while a caller uses them.
  virtual MessagePtr getRequest() = 0;
  // The response of a client transaction is the message given to
  // setResponse; a server transaction keeps a copy.
  virtual MessagePtr getResponse() = 0;
  virtual void setResponse(const MessagePtr& response) = 0;
  virtual void setRetransmitInterval(uint32_t ms) = 0;
  virtual uint32_t getRetransmitInterval() const = 0;
  virtual uint32_t getTimeout() const = 0;
  virtual uint32_t getTimerB() const = 0;
  virtual void setTimeMark(int64_t time) = 0;
  virtual int64_t getTimeMark() const = 0;
  virtual SAL::SmartPtr<TransactionListener> getListener() const = 0;
  virtual bool matches(const MessagePtr& message) = 0;
  virtual const aString& getBranch() const = 0;
  virtual const aString& getCallId() const = 0;
  virtual void setCancelled(bool cancelled) = 0;
  virtual bool isCancelled() const = 0;
  virtual uint32_t nextRSeq() = 0;

  static const char* stateName(int state);
  static const char* kindName(int kind);
};

// One reliable provisional response waiting for its PRACK.
struct ReliableProvisional {
  SAL_RELOCATABLE(ReliableProvisional)
  MessagePtr response;
  TimerToken* token = nullptr;  // owned; null when the response went over TCP or TLS
  uint32_t interval = 0;        // ms until the next retransmission
};

// Where transactions live. Called on every thread that touches transactions.
class TransactionStorage : public virtual RefCounter {
 public:
  ~TransactionStorage() override = default;
  virtual void clearAll() = 0;
  virtual bool saveTransaction(Transaction* transaction) = 0;
  virtual void addTransaction(Transaction* transaction) = 0;
  virtual SAL::SmartPtr<Transaction> findTransaction(const void* pointer) = 0;
  virtual SAL::SmartPtr<Transaction> getTransaction(const aString& branch, int kind) = 0;
  virtual bool removeTransaction(Transaction* transaction) = 0;
  virtual void getAllTransactions(SAL::Array<SAL::SmartPtr<Transaction>>& out, int kind) = 0;
  virtual bool usesTimerTokens() const = 0;
  virtual void setTerminateTime(Transaction* transaction, int64_t timeMs) = 0;
};

class TransactionImpl : public Transaction, public SAL::TimerHandler {
 public:
  // `topViaBranch`: the branch of the request's top Via when the caller has
  // just read it (the request keeps it instead of reading the Via again).
  static SAL::SmartPtr<TransactionImpl> create(TransactionManagerImpl* manager, TransactionStorage* storage,
                                               const MessagePtr& request, int kind, TransactionListener* listener,
                                               const aString* topViaBranch = nullptr);
  ~TransactionImpl() override;

  void setListener(TransactionListener* listener) override SAL_EXCLUDES(m_messageLock);
  bool isActive() const override { return m_state < COMPLETED; }
  bool isModified() const override { return m_modified.load(std::memory_order_relaxed) != 0; }
  void flush() override SAL_EXCLUDES(m_messageLock);
  void clearModified() override { m_modified.store(0, std::memory_order_relaxed); }
  void setState(int state) override;
  uint64_t getCreationTime() const override { return m_creationTime; }
  int getState() const override { return m_state; }
  const char* getStateName() const override { return stateName(m_state); }
  void clear() override SAL_EXCLUDES(m_messageLock);
  int getKind() const override { return m_kind; }
  const char* getKindName() const override { return kindName(m_kind); }
  MessagePtr getRequest() override SAL_EXCLUDES(m_messageLock);
  MessagePtr getResponse() override SAL_EXCLUDES(m_messageLock);
  void setResponse(const MessagePtr& response) override SAL_EXCLUDES(m_messageLock);
  void setRetransmitInterval(uint32_t ms) override;
  uint32_t getRetransmitInterval() const override { return m_nTimeoutRetransmit.load(std::memory_order_relaxed); }
  uint32_t getTimeout() const override { return m_timeout; }
  uint32_t getTimerB() const override { return m_timerB; }
  void setTimeMark(int64_t time) override { m_timeMark = time; }
  int64_t getTimeMark() const override { return m_timeMark; }
  SAL::SmartPtr<TransactionListener> getListener() const override SAL_EXCLUDES(m_messageLock);
  bool matches(const MessagePtr& message) override;
  const aString& getBranch() const override { return m_branch; }
  const aString& getCallId() const override { return m_callId; }
  void setCancelled(bool cancelled) override;
  bool isCancelled() const override { return m_cancelled != 0; }
  uint32_t nextRSeq() override;

  void onTimer(uint64_t timerId, void* arg, const aString& timerName) override;

  // Arms one of the transaction's own tokens (or a pending provisional's);
  // nothing once the transaction has ended.
  void setTimer(uint32_t delayMs, TimerToken& token);
  // Removed or cleared: no timer is armed for it any more (one armed by a
  // response handled at the same moment is cancelled again).
  void markEnded() { m_ended.store(true); }
  void cancelTimer(TimerToken& token);

  TimerToken& getTerminateToken() { return m_terminateToken; }
  TimerToken& getRetransmitToken() { return m_retransmitToken; }
  TimerToken& getTimeoutToken() { return m_timeoutToken; }
  TimerToken& getTimerBToken() { return m_timerBToken; }
  SAL::Mutex& getLock() { return m_lock; }
  // Held around each send of the transaction's request: the first send (on
  // the caller's thread) prepares and logs the message while its
  // retransmission timer may already fire on the timer thread, which
  // prepares the same message again. Taken before any lock of the sending
  // path.
  SAL::Mutex& getSendLock() { return m_sendLock; }
  // Guarded by getLock().
  SAL::Array<ReliableProvisional>& getReliableProvisionals() { return m_reliableProvisionals; }
  // The last RSeq accepted per To tag (0 when none).
  uint32_t getLastRSeq(const aString& toTag);
  void setLastRSeq(const aString& toTag, uint32_t rseq);
  // A 2xx that reaches an INVITE already cancelled is acknowledged every time
  // it comes, but its call is ended with one BYE: true the first time for
  // the 2xx's To tag (each fork that answered gets its own BYE), false when
  // the 2xx comes again.
  bool markEndedByBye(const aString& toTag) SAL_EXCLUDES(m_lock);
  void setStorage(TransactionStorage* storage) SAL_EXCLUDES(m_messageLock);
  // When the transaction times out at the latest (timer-manager time; 0: no
  // time-out armed). No retransmission is scheduled at or after it. For a
  // server INVITE transaction: until when it waits for its final response.
  // Read and written on the timer thread (retransmissions, time-outs) and on
  // the socket-queue thread (responses), under getLock().
  int64_t getExpiry() SAL_EXCLUDES(m_lock);
  void setExpiry(int64_t time) SAL_EXCLUDES(m_lock);
  // Moves the expiry to `due` when `replace`, when none is set or when `due`
  // comes earlier, in one step.
  void advanceExpiry(int64_t due, bool replace) SAL_EXCLUDES(m_lock);

  // "SIP.Transport.TransactionTimeout", default 64 x "SIP.Transport.T1".
  static uint32_t getTransactionTimeout();

  // A server transaction of a request other than INVITE that sent its final
  // response has nothing left to do but answer retransmissions of its
  // request until it terminates: it then keeps only the response's text
  // (getRequest and getResponse answer null). Not done when a listener is
  // set, or when the response goes through a SigComp compartment or to a
  // destination of its own. True when the transaction is compact now.
  bool compact() SAL_EXCLUDES(m_messageLock);
  // setResponse for a final response about to be sent, then compact, in one
  // step, without a copy of the message. True when the transaction is
  // compact now: it then keeps the text the response is sent as, which
  // keepResponseText hands it once the response went out (until then a
  // retransmitted request finds no text and is absorbed, as one that comes
  // before the response).
  bool setFinalResponse(const MessagePtr& response) SAL_EXCLUDES(m_messageLock);
  // A provisional response sent on a server INVITE transaction: a copy is
  // kept, the state left as it is, to answer a retransmitted INVITE; nothing
  // once a final response is recorded.
  void setProvisionalResponse(const MessagePtr& response) SAL_EXCLUDES(m_messageLock);
  // After the send of the final response given to setFinalResponse (which
  // answered true, and asked the response for the text sent): the text the
  // transport wrote, or the response written here when it was not sent as
  // text.
  void keepResponseText(Message& response) SAL_EXCLUDES(m_messageLock);
  // The server transaction of an ACK (never answered; it absorbs the ACK's
  // retransmissions until it ends) keeps nothing of the request once the
  // handlers had it, unless a listener is set (it is told of every
  // retransmission, with the request). True when the transaction is compact now.
  bool compactAck() SAL_EXCLUDES(m_messageLock);
  bool isCompact() const { return m_compact.load() != 0; }
  // The final response of a compact transaction, parsed again.
  MessagePtr getCompactResponse() const SAL_EXCLUDES(m_messageLock);

 private:
  TransactionImpl(TransactionManagerImpl* manager, TransactionStorage* storage, const MessagePtr& request, int kind,
                  TransactionListener* listener, const aString* topViaBranch);
  // Whether the transaction may compact with this final response kept.
  bool canCompactLocked(const Message& response) SAL_REQUIRES(m_messageLock);

  // The timer thread's retransmissions and the socket-queue thread's
  // responses both mark the transaction modified and move its state.
  std::atomic<uint8_t> m_modified{1};
  std::atomic<uint8_t> m_cancelled{0};  // set by the application, read on the socket-queue thread
  // The messages and the listener are read on the socket-queue thread
  // (responses), the timer thread (retransmissions, time-outs) and the
  // callers' threads, while a response, a compaction, a clearing or a
  // listener change replaces them. Taken before m_lock, never after; no
  // other lock is taken and nothing is called with it held (what is let go
  // is released after it).
  mutable SAL::Mutex m_messageLock;
  std::atomic<uint8_t> m_compact{0};  // set under m_messageLock
  aString m_responseText SAL_GUARDED_BY(m_messageLock);  // the final response of a compact transaction
  std::atomic<int> m_state{CALLING_TRYING};
  int m_kind;
  MessagePtr m_request SAL_GUARDED_BY(m_messageLock);
  // Null until a response is set; until then (m_responseUnset) getResponse
  // answers an empty message, as when each transaction held one from the start.
  MessagePtr m_response SAL_GUARDED_BY(m_messageLock){nullptr};
  bool m_responseUnset SAL_GUARDED_BY(m_messageLock) = true;
  aString m_callId;
  aString m_branch;
  uint64_t m_creationTime;
  std::atomic<uint32_t> m_nTimeoutRetransmit{0};  // doubled on the timer thread, reset when sending
  uint32_t m_timeout;
  uint32_t m_timerB;
  uint32_t m_rseq = 0;
  SAL::Map<aString, uint32_t> m_lastRSeq{17};
  SAL::Array<ReliableProvisional> m_reliableProvisionals;  // guarded by m_lock
  SAL::Array<aString> m_endedToTags SAL_GUARDED_BY(m_lock);
  SAL::Mutex m_lock;
  SAL::Mutex m_sendLock;
  SAL::SmartPtr<TransactionListener> m_listener SAL_GUARDED_BY(m_messageLock);
  // Named "TERMINATE", "RETRANSMIT", "TIMEOUT" and "TIMER_B" (static texts).
  TimerToken m_terminateToken;
  TimerToken m_retransmitToken;
  TimerToken m_timeoutToken;
  TimerToken m_timerBToken;
  int64_t m_timeMark = INT64_MAX;
  int64_t m_expiry SAL_GUARDED_BY(m_lock) = 0;
  SAL::SmartPtr<TransactionStorage> m_storage SAL_GUARDED_BY(m_messageLock);  // let go by clear
  SAL::SmartPtr<SAL::TimerManager> m_timerManager;
  SAL::SmartPtr<SAL::TimerHandler> m_timerHandler;
  std::atomic<bool> m_ended{false};
};

// In-memory storage: two maps keyed by branch, each under its own lock, and
// an index of the stored transactions by address (timers name theirs by it).
class TransactionStorageMap : public TransactionStorage {
 public:
  TransactionStorageMap() = default;
  ~TransactionStorageMap() override;
  void clearAll() override;
  bool saveTransaction(Transaction* transaction) override;
  void addTransaction(Transaction* transaction) override;
  SAL::SmartPtr<Transaction> findTransaction(const void* pointer) override;
  SAL::SmartPtr<Transaction> getTransaction(const aString& branch, int kind) override;
  bool removeTransaction(Transaction* transaction) override;
  void getAllTransactions(SAL::Array<SAL::SmartPtr<Transaction>>& out, int kind) override;
  bool usesTimerTokens() const override { return true; }
  void setTerminateTime(Transaction* transaction, int64_t timeMs) override {
    (void)transaction;
    (void)timeMs;
  }
  int getCount(int kind);

 private:
  static constexpr int kKeptBlocks = 16;
  void indexAdd(Transaction* transaction);
  void indexRemove(Transaction* transaction);

  SAL::Mutex m_clientLock;
  SAL::Mutex m_serverLock;
  SAL::Mutex m_indexLock;  // taken after m_clientLock or m_serverLock, never before
  SAL::Map<aString, SAL::SmartPtr<Transaction>> m_clientTransactions{17};  // guarded by m_clientLock
  SAL::Map<aString, SAL::SmartPtr<Transaction>> m_serverTransactions{17};  // guarded by m_serverLock
  // Every stored transaction by its own address and by its most derived
  // object's address; the values are the map entries' objects.
  std::unordered_map<const void*, Transaction*> m_byAddress SAL_GUARDED_BY(m_indexLock);
  std::atomic<bool> m_closed{false};  // set by clearAll: nothing is stored after it
};

}  // namespace SIP
