#pragma once
// The transaction layer of the SIP stack (RFC 3261 section 17): matching of
// received messages to transactions, server transactions for new requests
// offered to the transaction handlers, answers to unclaimed requests, the
// sending path with its next-hop computation, and the transaction timers.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "SAL/Containers/HandlerList.h"
#include "SAL/Containers/List.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/OS/TimerManager.h"
#include "SAL/Utils/RateMeter.h"
#include "SIP/Stack/SIPTransport.h"
#include "SIP/Stack/Transaction.h"

namespace SIP {

class SIPStack;
class ConnectionMonitor;  // joins with the connection monitor

// Told of every received and every sent message (nothing fills it in this
// system; kept as a diagnostic hook). Called on the receiving or sending thread.
class SipMessageListener : public virtual RefCounter {
 public:
  ~SipMessageListener() override = default;
  virtual void onSipMessage(const MessagePtr& message, bool received) = 0;
};

class TransactionManager : public virtual RefCounter {
 public:
  // Error codes of the send operations.
  enum SendError : int { SEND_OK = 0, SEND_REFUSED = 1, SEND_NOT_REGISTERED = 2, SEND_NO_MESSAGE = 4, SEND_NO_TRANSACTION = 5 };

  ~TransactionManager() override = default;
  virtual void addTransactionHandler(TransactionHandler* handler, bool first) = 0;
  virtual void removeTransactionHandler(TransactionHandler* handler) = 0;
  virtual void quit() = 0;
  virtual bool send(MessagePtr message, TransactionListener* listener, int* error) = 0;
  virtual bool send(SAL::SmartPtr<Transaction> transaction, int* error) = 0;
  virtual bool cancel(SAL::SmartPtr<Transaction> transaction) = 0;
  virtual bool cancel(MessagePtr& message) = 0;
  virtual bool cancelAll(TransactionListener* listener) = 0;
  virtual SAL::SmartPtr<Transaction> getTransaction(const aString& branch, int kind) = 0;
  virtual int getTransportType() const = 0;
  virtual void setTransportType(int kind) = 0;
  virtual const char* getTransportName() const = 0;
  virtual double getMessageRate() = 0;
  virtual int getMessageCount() = 0;
  virtual void connectToProxy() = 0;
  virtual void rejectRequest(MessagePtr& request) = 0;
  virtual void quitTransport(void* unused1, void* unused2) = 0;
  virtual void quitTransport() = 0;
  virtual SAL::SmartPtr<Transaction> findTransaction(const void* pointer) = 0;
  virtual SAL::SmartPtr<TransactionImpl> findTransactionImpl(const void* pointer) = 0;
  virtual SAL::SmartPtr<TransactionImpl> getTransactionImpl(const aString& branch, int kind) = 0;
};

class TransactionManagerImpl : public TransactionManager, public SIPTransportHandler, public SAL::TimerHandler {
 public:
  // Timer selectors of updateTimeout.
  enum TimerKind : int { T_RETRANSMIT = 0, T_TIMEOUT = 1, T_TERMINATE = 2, TIMER_B = 3, T_NO_RESPONSE = 4 };

  TransactionManagerImpl(SIPStack* stack, SAL::TimerManager* timerManager);
  ~TransactionManagerImpl() override;

  // TransactionManager
  void addTransactionHandler(TransactionHandler* handler, bool first) override;
  void removeTransactionHandler(TransactionHandler* handler) override;
  void quit() override;
  bool send(MessagePtr message, TransactionListener* listener, int* error) override;
  bool send(SAL::SmartPtr<Transaction> transaction, int* error) override;
  bool cancel(SAL::SmartPtr<Transaction> transaction) override;
  bool cancel(MessagePtr& message) override;
  bool cancelAll(TransactionListener* listener) override;
  SAL::SmartPtr<Transaction> getTransaction(const aString& branch, int kind) override;
  int getTransportType() const override { return m_transportType; }
  void setTransportType(int kind) override { m_transportType = kind; }
  const char* getTransportName() const override;
  double getMessageRate() override { return m_rateMeter.getRate(); }
  int getMessageCount() override { return m_rateMeter.getCount(); }
  void connectToProxy() override;
  void rejectRequest(MessagePtr& request) override;
  void quitTransport(void* unused1, void* unused2) override;
  void quitTransport() override;
  SAL::SmartPtr<Transaction> findTransaction(const void* pointer) override;
  SAL::SmartPtr<TransactionImpl> findTransactionImpl(const void* pointer) override;
  SAL::SmartPtr<TransactionImpl> getTransactionImpl(const aString& branch, int kind) override;

  // SIPTransportHandler: every parsed message, on the socket-queue thread.
  bool onMessage(MessagePtr& message, SIPTransport* transport) override;
  // TimerHandler: the manager's own timers and every transaction timer, on
  // the stack's timer thread.
  void onTimer(uint64_t timerId, void* arg, const aString& timerName) override;

  void setStorageHandler(TransactionStorage* storage);
  SAL::SmartPtr<TransactionStorage> getStorage() const;
  SAL::SmartPtr<SAL::TimerManager> getTimerManager() const { return m_timerManager; }
  // Stores udp, tcp and tls in set 0 (main), 1 (client) or 2 (second client).
  void setTransports(SIPTransport* udp, SIPTransport* tcp, SIPTransport* tls, int set);
  SAL::SmartPtr<SIPTransport> getTransport(int kind) const;
  SAL::SmartPtr<SIPTransport> getActiveTransport() const;
  SAL::SmartPtr<SIPTransport> getUac2Transport(int kind) const;
  SAL::SmartPtr<SIPTransport> getMainTransport(int kind) const;
  uint16_t getUdpLocalPort(int set, const SAL::Host& remote) const;
  void makeUac2Active();
  void setConnectionMonitor(RefCounter* monitor) {
    SAL::MutexLock lock(m_transportLock);
    m_connectionMonitor = monitor;
  }
  // The stack, or null once quit has let it go.
  SAL::SmartPtr<SIPStack> getStack() const;
  void setMessageMonitor(SipMessageListener* monitor) { m_messageMonitor.setHandler(monitor); }

  bool addTransaction(TransactionImpl* transaction);
  bool removeTransaction(TransactionImpl* transaction);
  void updateTimeout(TransactionImpl* transaction, uint32_t delayMs, int timer);
  bool processResponse(SAL::SmartPtr<TransactionImpl> transaction, MessagePtr& message);
  bool privateSend(MessagePtr message, TransactionImpl* transaction, bool arm);
  // The top "Via" value of a response as the next hop read it: the text
  // and its sent-by address (Via::getSentBy), for the check before sending.
  struct TopViaRead {
    bool valid = false;
    aString text;
    SAL::Host sentBy;
  };
  // For a response the top "Via" value it read stays in `topVia`.
  SipEndpoint computeNextHop(MessagePtr& message, TopViaRead& topVia);

 private:
  bool isUnreliable(const MessagePtr& request) const;
  bool sendWithoutTransaction(const MessagePtr& message) { return privateSend(message, nullptr, false); }
  // Answers 503 with Retry-After to a new request outside a dialog that
  // waited too long to be read; true when it did.
  bool rejectOverdue(MessagePtr& message);
  void giveBackAfterBurst();
  // A request matched to a compact server transaction.
  bool absorbRetransmission(TransactionImpl* transaction, MessagePtr& message);
  // Answers a CANCEL with 200 on its own (the request it cancels keeps its answer).
  bool answerCancel(MessagePtr& cancel);
  bool offerToHandlers(MessagePtr& request, SAL::SmartPtr<Transaction>& transaction);
  bool processInviteResponse(TransactionImpl* transaction, MessagePtr& message, MessagePtr& request,
                             bool tellListener);
  bool tellListener(TransactionImpl* transaction, MessagePtr& message, MessagePtr& request);
  void onTransactionTimeout(TransactionImpl* transaction);
  void onReliableProvisionalTimer(TransactionImpl* transaction);
  void retransmit(TransactionImpl* transaction);
  // Its "TERMINATE" fired: an INVITE that a user agent took and has not
  // answered yet keeps its transaction (re-armed, true) until its expiry.
  bool keepUnansweredInvite(TransactionImpl* transaction);

  SAL::Handlers<TransactionHandler> m_handlers;
  SAL::HandlerHolder<SipMessageListener> m_messageMonitor;
  // The stack and the storage are read for every received message on the
  // socket queue's thread; quit lets them go on the caller's.
  SAL::SmartPtr<SIPStack> m_stack SAL_GUARDED_BY(m_transportLock);
  std::atomic<int> m_transportType{0};  // set by the application (setProxy), read while sending and receiving
  SAL::SmartPtr<SIPTransport> m_pTransportUdpUac, m_pTransportTcpUac, m_pTransportTlsUac;
  SAL::SmartPtr<SIPTransport> m_pTransportUdpUac2, m_pTransportTcpUac2, m_pTransportTlsUac2;
  SAL::SmartPtr<SIPTransport> m_pTransportUdp, m_pTransportTcp, m_pTransportTls;
  // Every transport ever given (the manager is handler of each); guarded by m_transportLock.
  SAL::List<SAL::SmartPtr<SIPTransport>> m_transports;
  mutable SAL::Mutex m_transportLock;  // guards the transport sets and m_transports
  // Received messages being handled on socket threads: quit waits for them
  // before it lets the transactions' messages go, and none starts after.
  friend class DispatchScope;
  std::atomic<bool> m_bQuitting{false};
  std::mutex m_dispatchMutex;
  std::condition_variable m_dispatchDone;
  int m_nDispatching = 0;  // guarded by m_dispatchMutex
  SAL::SmartPtr<SAL::TimerManager> m_timerManager;
  SAL::SmartPtr<TransactionStorage> m_storage SAL_GUARDED_BY(m_transportLock);
  // Read for every received message on the socket queue's thread; quit
  // clears it on the caller's.
  SAL::SmartPtr<RefCounter> m_connectionMonitor SAL_GUARDED_BY(m_transportLock);
  SAL::RateMeter m_rateMeter;
  std::atomic<int64_t> m_lastRateLog{0};  // when the rate was last logged (timer-manager time)
  TimerToken m_updateAddressToken{"UPDATE_ADDRESS", true};
  TimerToken m_noResponseToken{"NO_RESPONSE_TIMER", true};
  int32_t m_sizeLimitSipOverUdp = 0;
  // How long a server INVITE transaction waits for its user's final
  // response, as long as a client INVITE transaction waits in Proceeding.
  static constexpr int64_t kUnansweredInviteMs = 300000;
  // The most transactions stored since the heap was last given back.
  static constexpr int kBurstTransactions = 4096;
  std::atomic<int> m_storedPeak{0};
  std::atomic<bool> m_giveBackAtEmpty{false};  // given back at a burst's end, and once more when none is left
};

}  // namespace SIP
