// The transaction manager: set-up, matching of received messages, server
// transactions and unclaimed requests, and the send operations.
#include <cstdlib>
#include <cstring>

#include "SAL/Containers/Heap.h"
#include "SAL/Log/Assert.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/OS/Time.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SAL/Utils/Random.h"
#include "SAL/Utils/StringUtils.h"
#include "SIP/Stack/SIPStack.h"
#include "SIP/Stack/TransactionManager.h"

// Matches SIP messages to transactions by top Via branch and by kind, client or server, and
// carries requests and responses in both directions. A received message passes through onMessage,
// which screens it, gives it to an existing transaction or creates a server transaction, then asks
// the handlers; what nobody takes gets an answer made here. Sending takes the reverse path: a
// request gets a stored client transaction, a response needs the stored server transaction it
// belongs to, and ACK and CANCEL go without one. Timers are armed through updateTimeout and undone
// in removeTransaction. The stack, storage and transport pointers are shared between threads under
// m_transportLock, so methods copy a counted reference and work outside the lock. quit() must run
// before destruction, as it empties the transport list.
SAL_LOG_CHANNEL(getManagerLog, "sip.stack.transactionmanager")

namespace SIP {

using SAL::ConfigurationStore;

// A timer manager passed in wins over the stack's own. With neither, the pointer stays null, which
// is why quit, keepUnansweredInvite and the no-response timer test it.
TransactionManagerImpl::TransactionManagerImpl(SIPStack* stack, SAL::TimerManager* timerManager)
    : m_stack(stack), m_rateMeter(ConfigurationStore::getInt("SIP.Transport.MessageWindow", 30000)) {
  m_timerManager = timerManager;
  if (!m_timerManager && stack) m_timerManager = stack->getTimerManager();
  m_sizeLimitSipOverUdp = ConfigurationStore::getInt("SIP.Transport.SizeLimitUdp", 0);
  if (m_sizeLimitSipOverUdp > 0) SAL_LOG_INFO(getManagerLog, "m_sizeLimitSipOverUdp = %d bytes", m_sizeLimitSipOverUdp);
  // The manager starts with a map storage, which setStorageHandler can replace. The peak count in
  // addTransaction and the heap release in giveBackAfterBurst work with this type alone: they find
  // it by dynamic_cast and do nothing for another.
  m_storage.attach(new TransactionStorageMap);
  SAL_LOG_INFO(getManagerLog, "Transport: %s", "UDP");
  SAL_LOG_INFO(getManagerLog, "T1=%d", ConfigurationStore::getInt("SIP.Transport.T1", 500));
  SAL_LOG_INFO(getManagerLog, "T2=%d", ConfigurationStore::getInt("SIP.Transport.T2", 4000));
  static const char* const kTimers[][2] = {{"SIP.Transport.TimerA", "Timer A=%d"},
                                           {"SIP.Transport.TimerB", "Timer B=%d"},
                                           {"SIP.Transport.TimerE", "Timer E=%d"},
                                           {"SIP.Transport.TransactionTimeout", "TransactionTimeout=%d"}};
  // T1 and T2 are logged with their defaults, but these four appear in the log just when the
  // configuration sets them.
  for (const auto& timer : kTimers) {
    if (ConfigurationStore::isSet(timer[0]))
      SAL_LOG_INFO(getManagerLog, "%s: %d", timer[1], ConfigurationStore::getInt(timer[0], 0));
  }
}

TransactionManagerImpl::~TransactionManagerImpl() {
  SAL_LOG_INFO(getManagerLog, "~TransactionManager()");
  // setTransports registers this object as a handler with each transport in the list, and
  // quitTransport undoes that. A list that isn't empty here means a transport could still call a
  // manager that is gone.
  SAL_ASSERT_MSG(m_transports.size() == 0, "size() == 0");
}

// The position matters: offerToHandlers asks in list order and stops at the first handler that
// takes a request.
void TransactionManagerImpl::addTransactionHandler(TransactionHandler* handler, bool first) {
  m_handlers.add(handler, first);
}

void TransactionManagerImpl::removeTransactionHandler(TransactionHandler* handler) { m_handlers.remove(handler); }

namespace {
// Received messages this thread is handling now (a listener may quit the
// stack from inside one: it cannot wait for itself).
thread_local int t_dispatchDepth = 0;

// The stack's own answer to a request no handler takes. A request without a
// To tag gets one of ours (RFC 3261 8.2.6.2); a tag it came with is kept.
MessagePtr ownAnswer(SIPStack& stack, const MessagePtr& request, int status) {
  // Two 32-bit random values, written as eight hex digits each, make a 16-character tag: 0x1a2b
  // and 0xff give 00001a2b000000ff. The tag stays empty for a null request or one already tagged,
  // and createResponse then gets nullptr in its place.
  aString tag;
  if (request && tagOfAddress(request->getHeader("To")).isEmpty())
    tag = aString::formatted("%08x%08x", unsigned(SAL::Math::randomAutoSeed()), unsigned(SAL::Math::randomAutoSeed()));
  return stack.createResponse(request, status, tag.isEmpty() ? nullptr : tag.c_str());
}
}  // namespace

// Counts a received message in while it is handled.
class DispatchScope {
 public:
  // Two counts are kept: m_nDispatching covers all threads and needs the mutex, while
  // t_dispatchDepth belongs to the calling thread and needs none. quit() reads the second to learn
  // whether it would be waiting for itself.
  explicit DispatchScope(TransactionManagerImpl& manager) : m_manager(manager) {
    {
      std::lock_guard<std::mutex> lock(m_manager.m_dispatchMutex);
      ++m_manager.m_nDispatching;
    }
    ++t_dispatchDepth;
  }
  ~DispatchScope() {
    --t_dispatchDepth;
    std::lock_guard<std::mutex> lock(m_manager.m_dispatchMutex);
    // The last message out wakes quit(). The mutex is still held during the call, so quit() cannot
    // return from its wait before this thread has let go of it.
    if (--m_manager.m_nDispatching == 0) m_manager.m_dispatchDone.notify_all();
  }
  // A copy would count down a second time for a single count up, and quit() would stop waiting too
  // early.
  DispatchScope(const DispatchScope&) = delete;
  DispatchScope& operator=(const DispatchScope&) = delete;

 private:
  TransactionManagerImpl& m_manager;
};

void TransactionManagerImpl::quit() {
  // Raised before the wait, so that onMessage turns new arrivals away. Otherwise a steady flow of
  // messages could hold the count above zero for the whole five seconds.
  m_bQuitting.store(true);
  if (t_dispatchDepth == 0) {
    // A message already being handled finishes with the transactions it uses.
    std::unique_lock<std::mutex> lock(m_dispatchMutex);
    // With nothing in progress the condition already holds and the call returns at once. After
    // five seconds the shutdown goes on regardless, with a warning, so a handler that hangs delays
    // quit() but doesn't block it for good.
    if (!m_dispatchDone.wait_for(lock, std::chrono::seconds(5), [this] { return m_nDispatching == 0; }))
      SAL_LOG_WARN(getManagerLog, "quit(): a received message is still being handled");
  }
  // The local reference keeps the storage alive through clearAll(), even if another thread swaps
  // the member meanwhile.
  if (SAL::SmartPtr<TransactionStorage> storage = getStorage()) storage->clearAll();
  if (m_timerManager) {
    m_timerManager->removeAll(this);
    // Testing a token and cancelling it are two steps; the timer manager's lock is held over both
    // so that they act as one. updateTimeout treats m_noResponseToken the same way.
    m_timerManager->lock();
    if (m_updateAddressToken.isArmed()) m_timerManager->cancel(m_updateAddressToken);
    if (m_noResponseToken.isArmed()) m_timerManager->cancel(m_noResponseToken);
    m_timerManager->unlock();
  }
  m_messageMonitor.removeHandler(m_messageMonitor.getHandler().get());
  SAL::SmartPtr<RefCounter> monitor;
  {
    SAL::MutexLock lock(m_transportLock);
    // Dropping the last reference runs a destructor, which is foreign code as far as
    // m_transportLock is concerned. Swapping into a local leaves just the pointer exchange inside
    // the lock.
    monitor.swap(m_connectionMonitor);
  }
  monitor.clear();  // released outside the lock
  quitTransport(nullptr, nullptr);
  m_handlers.removeAll();
  SAL::SmartPtr<SIPStack> stack;
  SAL::SmartPtr<TransactionStorage> storage;
  {
    SAL::MutexLock lock(m_transportLock);
    // From here on getStack() and getStorage() return null. Code that can run after quit() has to
    // test for that, as rejectRequest, cancelAll and addTransaction do.
    stack.swap(m_stack);
    storage.swap(m_storage);
  }
}  // both are released here, outside the lock

// Hands out a counted reference, so the storage outlives the lock. Take it once per operation and
// keep it: two calls may return different objects if setStorageHandler or quit() comes between
// them.
SAL::SmartPtr<TransactionStorage> TransactionManagerImpl::getStorage() const {
  SAL::MutexLock lock(m_transportLock);
  return m_storage;
}

// Works like getStorage(): the caller's reference keeps the stack alive while quit() drops the
// member, and null means that quit() has done so.
SAL::SmartPtr<SIPStack> TransactionManagerImpl::getStack() const {
  SAL::MutexLock lock(m_transportLock);
  return m_stack;
}

// Transport kinds are numbered 0 for UDP, 1 for TCP and 2 for TLS throughout this code. An unknown
// number reads as UDP here, while getMainTransport returns null for it.
const char* TransactionManagerImpl::getTransportName() const {
  switch (m_transportType) {
    case 1: return "TCP";
    case 2: return "TLS";
    default: return "UDP";
  }
}

// ---- transports ----

void TransactionManagerImpl::setTransports(SIPTransport* udp, SIPTransport* tcp, SIPTransport* tls, int set) {
  // All three or nothing: one null pointer leaves the current transports as they were.
  // makeUac2Active relies on this when it checks a single slot of its set.
  if (!udp || !tcp || !tls) return;
  // Collects the transports not seen before, so that each gets this handler once. A transport
  // given first for set 0 and later for set 1 stays a single list entry and isn't registered
  // twice, which could deliver its messages twice.
  SAL::Array<SAL::SmartPtr<SIPTransport>> added;
  {
    SAL::MutexLock lock(m_transportLock);
    for (SIPTransport* transport : {udp, tcp, tls}) {
      bool known = false;
      for (auto pos = m_transports.getHeadPosition(); pos && !known;) known = m_transports.getNext(pos).get() == transport;
      if (!known) {
        m_transports.addTail(SAL::SmartPtr<SIPTransport>(transport));
        added.add(SAL::SmartPtr<SIPTransport>(transport));
      }
    }
    // Set 1 fills the client transports in use, set 2 the ones waiting for makeUac2Active, and any
    // other number the main ones.
    if (set == 1) {
      m_pTransportUdpUac = udp, m_pTransportTcpUac = tcp, m_pTransportTlsUac = tls;
    } else if (set == 2) {
      m_pTransportUdpUac2 = udp, m_pTransportTcpUac2 = tcp, m_pTransportTlsUac2 = tls;
    } else {
      m_pTransportUdp = udp, m_pTransportTcp = tcp, m_pTransportTls = tls;
    }
  }
  // Registration happens after the lock is released. onMessage takes m_transportLock too, so a
  // transport delivering on another thread under a lock of its own could otherwise deadlock with
  // this call.
  for (int i = 0; i < added.size(); ++i) added[i]->addHandler(this);
}

SAL::SmartPtr<SIPTransport> TransactionManagerImpl::getTransport(int kind) const { return getMainTransport(kind); }

// A kind of -1 stands for the configured transport type. The result is null for a number outside 0
// to 2, before setTransports has filled the main set, and after quitTransport.
SAL::SmartPtr<SIPTransport> TransactionManagerImpl::getMainTransport(int kind) const {
  if (kind == -1) kind = m_transportType;
  SAL::MutexLock lock(m_transportLock);
  switch (kind) {
    case 0: return m_pTransportUdp;
    case 1: return m_pTransportTcp;
    case 2: return m_pTransportTls;
    default: return nullptr;
  }
}

// Reads the waiting client set by the same rules as getMainTransport. It gives null until
// setTransports is called with set 2, and again once makeUac2Active has moved that set.
SAL::SmartPtr<SIPTransport> TransactionManagerImpl::getUac2Transport(int kind) const {
  if (kind == -1) kind = m_transportType;
  SAL::MutexLock lock(m_transportLock);
  switch (kind) {
    case 0: return m_pTransportUdpUac2;
    case 1: return m_pTransportTcpUac2;
    case 2: return m_pTransportTlsUac2;
    default: return nullptr;
  }
}

// Prefers the client transport of the configured type and falls back to the main one where no
// client set was given. The fallback is called after the inner block ends because getMainTransport
// takes the same lock.
SAL::SmartPtr<SIPTransport> TransactionManagerImpl::getActiveTransport() const {
  SAL::SmartPtr<SIPTransport> client;
  {
    SAL::MutexLock lock(m_transportLock);
    switch (m_transportType) {
      case 1: client = m_pTransportTcpUac; break;
      case 2: client = m_pTransportTlsUac; break;
      default: client = m_pTransportUdpUac; break;
    }
  }
  return client ? client : getMainTransport(-1);
}

uint16_t TransactionManagerImpl::getUdpLocalPort(int set, const SAL::Host& remote) const {
  SAL::SmartPtr<SIPTransport> udp;
  {
    SAL::MutexLock lock(m_transportLock);
    udp = set == 1 ? m_pTransportUdpUac : (set == 2 ? m_pTransportUdpUac2 : m_pTransportUdp);
  }
  (void)remote;
  // Zero tells the caller that the chosen set has no UDP transport.
  return udp ? udp->getLocalPort() : 0;
}

// Moves the waiting client set into use under one lock, so a reader sees the old three or the new
// three but no mixture. The replaced transports stay in m_transports and keep this handler until
// quitTransport shuts them down.
void TransactionManagerImpl::makeUac2Active() {
  SAL_LOG_INFO(getManagerLog, "");
  SAL::MutexLock lock(m_transportLock);
  // The TCP slot speaks for all three, since setTransports fills a set completely or leaves it
  // alone. Without a waiting set the moves below would empty the client slots, and
  // getActiveTransport would fall back to the main transports.
  SAL_ASSERT_MSG(m_pTransportTcpUac2, "m_pTransportTcpUac2");
  m_pTransportUdpUac = m_pTransportUdpUac2;
  m_pTransportTcpUac = m_pTransportTcpUac2;
  m_pTransportTlsUac = m_pTransportTlsUac2;
  m_pTransportUdpUac2.clear();
  m_pTransportTcpUac2.clear();
  m_pTransportTlsUac2.clear();
}

// Works on the main transports, not on the client sets. A proxy address without both host and port
// is skipped without an error, and the same goes for a missing transport.
void TransactionManagerImpl::connectToProxy() {
  SAL::SmartPtr<SIPStack> stack = getStack();
  if (!stack) return;
  SAL::SmartPtr<SIPTransport> transport = getMainTransport(-1);
  SipUri proxy(stack->getProxy(m_transportType));
  if (transport && proxy.hasHostAndPort()) {
    // Resolving gives the host; the port comes from the URI and is set separately. The name is
    // looked up here without any lock held, as it may take a while.
    SAL::Host address = proxy.resolveHost();
    address.setPort(proxy.getPort());
    transport->connectToProxy(address);
  }
  // With TCP or TLS configured, the UDP transport is pointed at its own proxy as well. With UDP
  // configured, the block above has already done so.
  if (m_transportType != 0) {
    SAL::SmartPtr<SIPTransport> udp = getMainTransport(0);
    SipUri udpProxy(stack->getProxy(0));
    if (udp && udpProxy.hasHostAndPort()) {
      SAL::Host address = udpProxy.resolveHost();
      address.setPort(udpProxy.getPort());
      udp->connectToProxy(address);
    }
  }
}

// Both arguments are ignored; the work is done by the overload without any.
void TransactionManagerImpl::quitTransport(void* unused1, void* unused2) {
  (void)unused1;
  (void)unused2;
  quitTransport();
}

// Empties the list and all nine slots under the lock, then shuts the transports down outside it. A
// second call finds an empty list and does nothing but log. The local list holds its references to
// the end, so each transport outlives its own shutdown().
void TransactionManagerImpl::quitTransport() {
  SAL::List<SAL::SmartPtr<SIPTransport>> transports;
  {
    SAL::MutexLock lock(m_transportLock);
    m_transports.swap(transports);
    m_pTransportUdpUac.clear(), m_pTransportTcpUac.clear(), m_pTransportTlsUac.clear();
    m_pTransportUdpUac2.clear(), m_pTransportTcpUac2.clear(), m_pTransportTlsUac2.clear();
    m_pTransportUdp.clear(), m_pTransportTcp.clear(), m_pTransportTls.clear();
  }
  const int count = transports.size();
  for (auto pos = transports.getHeadPosition(); pos;) {
    SAL::SmartPtr<SIPTransport>& transport = transports.getNext(pos);
    SAL_LOG_DEBUG(getManagerLog, "Calling quit() on transport");
    // The manager is taken off as handler and the listener is cleared before shutdown(), so that
    // events raised while closing don't come back here.
    transport->removeHandler(this);
    transport->setListener(nullptr);
    transport->shutdown();
  }
  SAL_LOG_DEBUG(getManagerLog, "Deleting %d transports", count);
}

// ---- storage ----

void TransactionManagerImpl::setStorageHandler(TransactionStorage* storage) {
  // Holds the new storage before the swap and the old one after it, so the old one is released on
  // return, outside the lock. Its transactions aren't carried over. Null is accepted, and
  // addTransaction then fails until a storage is set again.
  SAL::SmartPtr<TransactionStorage> previous(storage);
  {
    SAL::MutexLock lock(m_transportLock);
    m_storage.swap(previous);
  }
  SAL_LOG_INFO(getManagerLog, "Storage handler set to %p", static_cast<void*>(storage));
}

// The kind is part of the key: a client and a server transaction can carry the same branch, so a
// lookup has to say which one it means.
SAL::SmartPtr<Transaction> TransactionManagerImpl::getTransaction(const aString& branch, int kind) {
  SAL::SmartPtr<TransactionStorage> storage = getStorage();
  if (!storage) {
    SAL_LOG_ERROR(getManagerLog, "Storage is null");
    return nullptr;
  }
  return storage->getTransaction(branch, kind);
}

// A stored transaction of another class also comes back as null, so callers treat it like one that
// wasn't found.
SAL::SmartPtr<TransactionImpl> TransactionManagerImpl::getTransactionImpl(const aString& branch, int kind) {
  SAL::SmartPtr<Transaction> found = getTransaction(branch, kind);
  return SAL::SmartPtr<TransactionImpl>(dynamic_cast<TransactionImpl*>(found.get()));
}

SAL::SmartPtr<Transaction> TransactionManagerImpl::findTransaction(const void* pointer) {
  SAL::SmartPtr<TransactionStorage> storage = getStorage();
  return storage ? storage->findTransaction(pointer) : nullptr;
}

SAL::SmartPtr<TransactionImpl> TransactionManagerImpl::findTransactionImpl(const void* pointer) {
  SAL::SmartPtr<Transaction> found = findTransaction(pointer);
  return SAL::SmartPtr<TransactionImpl>(dynamic_cast<TransactionImpl*>(found.get()));
}

// A delay of 0 cancels the timer, any other value arms it. T_NO_RESPONSE belongs to the manager
// rather than to a transaction, so it is dealt with before the null test, and onMessage may pass a
// null transaction for it.
void TransactionManagerImpl::updateTimeout(TransactionImpl* transaction, uint32_t delayMs, int timer) {
  // Indexed by the timer number, so the order has to follow the timer constants. The range test of
  // 0 to 3 below must stay ahead of the log line that reads this table.
  static const char* const kNames[] = {"T_RETRANSMIT", "T_TIMEOUT", "T_TERMINATE", "TIMER_B"};
  if (timer == T_NO_RESPONSE) {
    if (!m_timerManager) return;
    m_timerManager->lock();
    if (delayMs == 0) {
      // Arming leaves a running timer alone: 5000 ms asked for at time 0 and again at 2000 still
      // falls due at 5000. Cancelling it, as onMessage does on each arrival, is what allows a
      // fresh start.
      if (m_noResponseToken.isArmed()) m_timerManager->cancel(m_noResponseToken);
    } else if (!m_noResponseToken.isArmed()) {
      m_timerManager->setTimer(delayMs, this, nullptr, m_noResponseToken);
    }
    m_timerManager->unlock();
    return;
  }
  if (!transaction || timer < 0 || timer > 3) return;
  SAL_LOG_DEBUG(getManagerLog, "%s() %s set to %u for %s", "updateTimeout", kNames[timer], delayMs,
                transaction->getBranch().c_str());
  if (timer == T_TERMINATE) {
    SAL::SmartPtr<TransactionStorage> storage = getStorage();
    // Such a storage keeps an end time per transaction in place of a timer. At time 10000 a delay
    // of 32000 stores 42000, and a delay of 0 stores 0. Other storages go on to the terminate
    // token below.
    if (storage && !storage->usesTimerTokens()) {
      storage->setTerminateTime(transaction, delayMs ? m_timerManager->now() + delayMs : 0);
      return;
    }
  }
  TimerToken* token = nullptr;
  switch (timer) {
    case T_RETRANSMIT: token = &transaction->getRetransmitToken(); break;
    case T_TIMEOUT: token = &transaction->getTimeoutToken(); break;
    case T_TERMINATE: token = &transaction->getTerminateToken(); break;
    case TIMER_B: token = &transaction->getTimerBToken(); break;
  }
  if (delayMs == 0) {
    transaction->cancelTimer(*token);
    // Both timers share one expiry, so cancelling either of them clears it. Retransmissions armed
    // afterwards are no longer limited by the test further down.
    if (timer == T_TIMEOUT || timer == TIMER_B) transaction->setExpiry(0);
    return;
  }
  const int64_t now = m_timerManager ? m_timerManager->now() : 0;
  if (timer == T_TIMEOUT || timer == TIMER_B) {
    const int64_t due = now + delayMs;
    transaction->advanceExpiry(due, timer == T_TIMEOUT);
  }
  // A transaction that has its final response retransmits nothing more (a
  // retransmission on the timer thread may try to re-arm after it came).
  if (timer == T_RETRANSMIT && transaction->getState() >= Transaction::COMPLETED) {
    transaction->cancelTimer(*token);
    return;
  }
  // A retransmission due when the transaction times out would only race it.
  const int64_t expiry = timer == T_RETRANSMIT ? transaction->getExpiry() : 0;
  // Example: at 30000 with an expiry of 32000, a delay of 4000 would fall due at 34000, so the
  // timer is cancelled; a delay of 1000 is armed. An expiry of 0 means no limit.
  if (expiry != 0 && now + int64_t(delayMs) >= expiry) {
    transaction->cancelTimer(*token);
    return;
  }
  transaction->setTimer(delayMs, *token);
}

// Stores the transaction and arms the timers that will end it, so each stored transaction has a
// way out even if nothing more arrives. False means that nothing was stored.
bool TransactionManagerImpl::addTransaction(TransactionImpl* transaction) {
  SAL::SmartPtr<TransactionStorage> storage = getStorage();
  if (!transaction || !storage) {
    SAL_LOG_ERROR(getManagerLog, "Null transaction");
    return false;
  }
  storage->addTransaction(transaction);
  if (auto* map = dynamic_cast<TransactionStorageMap*>(storage.get())) {
    const int stored = map->getCount(Transaction::CLIENT) + map->getCount(Transaction::SERVER);
    int peak = m_storedPeak.load(std::memory_order_relaxed);
    // A failed exchange loads the current value into peak. With 40 stored and a peak of 30,
    // another thread may write 45 first: the exchange fails, 40 is not above 45, and the loop ends
    // with the higher peak kept.
    while (stored > peak && !m_storedPeak.compare_exchange_weak(peak, stored, std::memory_order_relaxed)) {
    }
  }
  if (transaction->getKind() == Transaction::CLIENT) {
    const MessagePtr& request = transaction->getRequest();
    // An ACK gets no response, so a timeout waiting for one would make no sense.
    if (request && !request->isAck()) {
      updateTimeout(transaction, transaction->getTimeout(), T_TIMEOUT);
      if (request->getMethod().getCode() == Method::INVITE && transaction->getTimerB() != 0)
        updateTimeout(transaction, transaction->getTimerB(), TIMER_B);
    }
  } else {
    // 64 times T1 is 32000 ms with the default T1 of 500, the time in which retransmissions of the
    // request can still arrive.
    updateTimeout(transaction, uint32_t(64 * ConfigurationStore::getInt("SIP.Transport.T1", 500)), T_TERMINATE);
    // A call may ring for longer than that: an INVITE waits for its answer
    // until its expiry (see keepUnansweredInvite).
    const MessagePtr& request = transaction->getRequest();
    if (request && request->getMethod().getCode() == Method::INVITE && m_timerManager)
      transaction->setExpiry(m_timerManager->now() + kUnansweredInviteMs);
  }
  return true;
}

// Prolongs a ringing INVITE's server transaction in slices and returns true if it did; false lets
// the transaction end. The INVITE expiry set in addTransaction is the outer limit, and an expiry
// of 0 counts as already passed.
bool TransactionManagerImpl::keepUnansweredInvite(TransactionImpl* transaction) {
  // Only an INVITE its user took (it listens to it) and has not answered:
  // one nobody took was answered without its transaction.
  if (!transaction || transaction->getKind() != Transaction::SERVER || !transaction->isActive() ||
      !transaction->getListener())
    return false;
  MessagePtr request = transaction->getRequest();
  if (!request || request->getMethod().getCode() != Method::INVITE || !m_timerManager) return false;
  const int64_t now = m_timerManager->now();
  const int64_t until = transaction->getExpiry();
  if (until <= now) return false;
  const int64_t lifetime = 64 * int64_t(ConfigurationStore::getInt("SIP.Transport.T1", 500));
  // The slice is the smaller of the time left and 64 times T1. With T1 at 500, 100000 ms left arms
  // 32000 and 18000 ms left arms 18000, so the last slice ends at the expiry. The limit also keeps
  // the value within 32 bits.
  updateTimeout(transaction, uint32_t(until - now < lifetime ? until - now : lifetime), T_TERMINATE);
  SAL_LOG_DEBUG(getManagerLog, "INVITE %s not answered yet: its transaction is kept", transaction->getBranch().c_str());
  return true;
}

// Single way out for a stored transaction: every timer it owns is cancelled before the storage
// lets it go. Both cancel() methods and cancelAll() end here.
bool TransactionManagerImpl::removeTransaction(TransactionImpl* transaction) {
  SAL::SmartPtr<TransactionStorage> storage = getStorage();
  if (!transaction || !storage) {
    SAL_LOG_ERROR(getManagerLog, "Null transaction");
    return false;
  }
  // The storage may hold the last other reference, and the pointer is still used while it is being
  // removed.
  SAL::SmartPtr<TransactionImpl> keep(transaction);
  transaction->markEnded();
  // Other storages never armed this token: updateTimeout gave them an end time instead, which
  // concerns the storage alone.
  if (storage->usesTimerTokens()) transaction->cancelTimer(transaction->getTerminateToken());
  transaction->cancelTimer(transaction->getRetransmitToken());
  transaction->cancelTimer(transaction->getTimeoutToken());
  transaction->cancelTimer(transaction->getTimerBToken());
  // Swapping the list out under the lock makes this thread the sole owner of the tokens. A PRACK
  // handled at the same moment finds the list empty and cannot delete the same token again.
  SAL::Array<ReliableProvisional> pending;
  {
    SAL::MutexLock lock(transaction->getLock());
    pending.swap(transaction->getReliableProvisionals());
  }
  for (int i = 0; i < pending.size(); ++i) {
    // Cancel comes before delete, or the timer manager would be left with a pointer to freed
    // memory. Responses sent over a reliable transport have no token.
    if (pending[i].token) transaction->cancelTimer(*pending[i].token);
    delete pending[i].token;
  }
  const bool removed = storage->removeTransaction(transaction);
  if (removed) giveBackAfterBurst();
  return removed;
}

void TransactionManagerImpl::giveBackAfterBurst() {
  SAL::SmartPtr<TransactionStorage> storage = getStorage();
  // After a burst the heap holds the freed transactions' memory for the
  // next one; once most of them are gone it goes back to the system.
  // Once more when the last of them is gone: what the stragglers held then
  // lies free too.
  auto* map = dynamic_cast<TransactionStorageMap*>(storage.get());
  if (!map) return;
  int peak = m_storedPeak.load(std::memory_order_relaxed);
  const bool atEmpty = m_giveBackAtEmpty.load(std::memory_order_relaxed);
  // Cheap way out for normal load: without a burst behind it or a final release outstanding, a
  // removal doesn't count the stored transactions.
  if (peak < kBurstTransactions && !atEmpty) return;
  const int stored = map->getCount(Transaction::CLIENT) + map->getCount(Transaction::SERVER);
  // Falling to an eighth of the peak counts as the end of a burst: after a peak of 8000, that is
  // 1000 left, provided the peak reached kBurstTransactions.
  if (peak >= kBurstTransactions && stored <= peak / 8) {
    // The exchange lets one thread through and restarts the measurement from the present count. If
    // the peak changed meanwhile, this thread leaves it to a later removal. On success peak keeps
    // its old value, which the log line prints.
    if (!m_storedPeak.compare_exchange_strong(peak, stored, std::memory_order_relaxed)) return;
    m_giveBackAtEmpty.store(stored > 0, std::memory_order_relaxed);
  } else if (atEmpty && stored == 0) {
    // exchange() returns the former value, so of several threads that see the storage empty, one
    // finds true and releases the heap.
    if (!m_giveBackAtEmpty.exchange(false, std::memory_order_relaxed)) return;
  } else {
    return;
  }
  SAL_LOG_INFO(getManagerLog, "%d transactions left of %d: giving free heap back", stored, peak);
  SAL::Heap::giveBackFree();
}

// Ends the transaction locally: timers and storage entry go, but no CANCEL request is built or
// sent. A transaction of another class turns into null in the cast and gives false.
bool TransactionManagerImpl::cancel(SAL::SmartPtr<Transaction> transaction) {
  if (!transaction) {
    SAL_LOG_ERROR(getManagerLog, "Transaction is null");
    return false;
  }
  SAL_LOG_INFO(getManagerLog, "cancel(%s, %s)", transaction->getBranch().c_str(), transaction->getKindName());
  return removeTransaction(dynamic_cast<TransactionImpl*>(transaction.get()));
}

// Finds the transaction from the message's own branch and kind, then ends it as above. False means
// that there was no message or no such transaction.
bool TransactionManagerImpl::cancel(MessagePtr& message) {
  if (!message) return false;
  const aString branch = message->getTopViaBranch();
  const int kind = message->getTransactionKind();
  SAL_LOG_INFO(getManagerLog, "cancel(%s, %d)", branch.c_str(), kind);
  SAL::SmartPtr<TransactionImpl> transaction = getTransactionImpl(branch, kind);
  return transaction ? removeTransaction(transaction.get()) : false;
}

// Ends the transactions of one listener, or all of them when the listener is null. It also returns
// true when the storage is already gone, since nothing is left to end.
bool TransactionManagerImpl::cancelAll(TransactionListener* listener) {
  SAL::SmartPtr<TransactionStorage> storage = getStorage();
  SAL_LOG_INFO(getManagerLog, "cancelAll(%p)", static_cast<void*>(listener));
  if (!storage) return true;
  for (int kind = 0; kind < 2; ++kind) {
    // Works on a copy of the list because removeTransaction changes the storage during the loop.
    // The copied references keep each transaction alive until its turn.
    SAL::Array<SAL::SmartPtr<Transaction>> all;
    storage->getAllTransactions(all, kind);
    for (int i = 0; i < all.size(); ++i) {
      if (!listener || all[i]->getListener().get() == listener)
        removeTransaction(dynamic_cast<TransactionImpl*>(all[i].get()));
    }
  }
  return true;
}

// ---- receiving ----

void TransactionManagerImpl::rejectRequest(MessagePtr& request) {
  if (!request || !request->isRequest()) return;
  SAL_LOG_INFO(getManagerLog, "Request not handled");
  // A response repeats the request's CSeq and Via, and the Via is also what routes it back.
  // Without them there is nothing useful to send.
  if (!request->hasCSeq() || !request->hasHeader("Via")) {
    SAL_LOG_WARN(getManagerLog, "Missing CSeq or Via");
    return;
  }
  SAL::SmartPtr<SIPStack> stack = getStack();
  if (!stack) return;
  // Sent without a transaction, so no answer is stored and a repeated request has to be answered
  // anew.
  MessagePtr response = ownAnswer(*stack, request, 481);
  if (response) sendWithoutTransaction(response);
}

bool TransactionManagerImpl::offerToHandlers(MessagePtr& request, SAL::SmartPtr<Transaction>& transaction) {
  // First taker, in list order; each handler is offered a reference of its
  // own to the transaction, dropped when its call returns.
  return bool(m_handlers.forEach([&request, &transaction](TransactionHandler* handler) {
    // onTransactionStart returns false when the handler takes the request, hence the negation:
    // true from this function means taken.
    SAL::SmartPtr<Transaction> offered(transaction);
    return !handler->onTransactionStart(request, offered);
  }));
}

// True means that the request was refused and needs nothing more; false lets it go on as usual,
// also when no answer could be built.
bool TransactionManagerImpl::rejectOverdue(MessagePtr& message) {
  Message& msg = *message;
  // An ACK may not be answered, and turning away a CANCEL would prolong the very work it asks to
  // stop.
  if (!msg.isRequest() || msg.isAck() || msg.getMethod().getCode() == Method::CANCEL) return false;
  // A new request that waited for longer than two T1 in the receive queue
  // (its arrival time is the system's stamp) finds more work queued than is
  // answered in time: it is turned away at once, and so is no longer queued.
  const int64_t t1 = ConfigurationStore::getInt("SIP.Transport.T1", 500);
  const int64_t waited = SAL::Time::currentTimeMs() - msg.getCreationTime();
  // With T1 at 500 the limit is 1000 ms: a wait of 1000 passes and 1001 is refused.
  if (waited <= 2 * t1) return false;
  // Requests inside a dialog finish work already taken on.
  SipUri to(msg.getHeader("To"));
  aString tag;
  if (to.getTag(tag) && !tag.isEmpty()) return false;
  SAL::SmartPtr<SIPStack> stack = getStack();
  MessagePtr response = stack ? ownAnswer(*stack, message, 503) : MessagePtr(nullptr);
  if (!response) return false;
  // One second plus the whole seconds waited, at most 60. A wait of 1700 ms gives 2, and one of
  // 75000 ms gives 76, cut to 60.
  const int64_t retryAfter = 1 + waited / 1000;
  response->setHeader("Retry-After", aString::formatted("%d", int(retryAfter > 60 ? 60 : retryAfter)));
  SAL_LOG_WARN(getManagerLog, "%s waited %d ms before it was read - rejecting with 503",
               msg.getMethod().getName().c_str(), int(waited));
  // No transaction exists at this point, so a retransmission of the refused request is judged by
  // its own waiting time.
  sendWithoutTransaction(response);
  return true;
}

// Entry point for received messages. True means that the message is dealt with, even if it was
// dropped or refused; false means that it wasn't usable here: shutting down, null, no stack, not
// valid SIP or without a Via. The order matters: shutdown test, monitors, Via update, validity,
// source check, matching, and last a new transaction.
bool TransactionManagerImpl::onMessage(MessagePtr& message, SIPTransport* transport) {
  (void)transport;
  if (m_bQuitting.load()) return false;
  DispatchScope dispatching(*this);
  // Tested again after counting in. quit() may raise the flag and find the count at zero just
  // between the first test and the scope; this second look then catches it.
  if (m_bQuitting.load()) return false;
  // Comes before any test of the message, so any arrival counts as a sign of life and stops the
  // no-response timer.
  updateTimeout(nullptr, 0, T_NO_RESPONSE);
  if (!message) return false;
  SAL::SmartPtr<RefCounter> monitor;
  {
    SAL::MutexLock lock(m_transportLock);
    monitor = m_connectionMonitor;
  }
  // The connection monitor and the message monitor run before the validity test, so they also see
  // keepalives and malformed input.
  if (monitor) {
    if (auto* connectionMonitor = dynamic_cast<ConnectionMonitor*>(monitor.get())) {
      connectionMonitor->onMessageReceived(message);
    }
  }
  if (m_messageMonitor.hasHandler()) m_messageMonitor.getHandler()->onSipMessage(message, true);

  Message& msg = *message;
  if (msg.isRequest() && (ConfigurationStore::getInt("Via.SetReceived", 0) != 0 ||
                          ConfigurationStore::getInt("SIP.RFC3581", 0) != 0)) {
    // The address the packet really came from is written into the top Via, where it directs the
    // responses. With SIP.RFC3581 on, this is done for each request; with Via.SetReceived alone,
    // just when the sender names a private address. It must precede the creation of the
    // transaction and of any answer, which take over the Via.
    Via via;
    if (msg.getTopVia(via) &&
        (ConfigurationStore::getInt("SIP.RFC3581", 0) != 0 || via.getSentBy().isPrivate())) {
      SAL::Host source = msg.getSourceResolvedAddress();
      via.setReceived(source);
      msg.replaceFirstHeaderValue("Via", via.getText());
    }
  }
  SAL::SmartPtr<SIPStack> stack = getStack();
  if (!stack) return false;
  // A request whose method is not in the table is answered 501 below (RFC
  // 3261 8.2.1); no handler sees it. A proxy drops it as before.
  const bool unknownMethod =
      ConfigurationStore::getInt("Stack.IsProxy", 0) == 0 && msg.isValidUnknownMethodRequest();
  if (!msg.isValid() && !unknownMethod) {
    SAL_LOG_INFO(getManagerLog, "Received an invalid SIP message (could be a keepalive?)");
    return false;
  }
  if ((msg.isRequest() || unknownMethod) && ConfigurationStore::getInt("Stack.IsProxy", 0) == 0) {
    // The identity comes from the message itself if possible, otherwise from the default.
    // P-Called-Party-ID can refine the default, as it names the address originally called, which
    // the request line may no longer show. If none is found, the message keeps its identity unset.
    SAL::SmartPtr<SIPStackIdentity> identity = stack->getIdentityForMessage(message, true);
    if (!identity) {
      identity = stack->getDefaultIdentity();
      if (identity && msg.hasHeader("P-Called-Party-ID")) {
        SipUri called(msg.getHeader("P-Called-Party-ID"));
        SAL::SmartPtr<SIPStackIdentity> forUri = identity->getIdentityForUri(called);
        if (forUri) identity = forUri;
      }
    }
    if (identity) msg.setIdentity(identity);
  }
  if (!msg.hasHeader("Via")) return false;
  aString viaBranch;
  if (!msg.readTopVia(viaBranch)) {
    SAL_LOG_WARN(getManagerLog, "Missing via header or branch tag");
    return true;
  }

  if (ConfigurationStore::getInt("Client.VerifyTransportEndpoint", 1) != 0) {
    // Applies to responses as well as requests, in spite of the log texts. It stands ahead of
    // every answer made below, so a message failing it is dropped without a reply. A negative
    // transport number is looked up as UDP.
    const int arrivedOn = msg.getSourceTransport();
    if (m_transportType == 2 && arrivedOn != 2) {
      SAL_LOG_WARN(getManagerLog, "[SECURITY] Request was expected on TLS but received unsecured (UDP/TCP)");
      return true;
    }
    SIPStackImpl* impl = dynamic_cast<SIPStackImpl*>(stack.get());
    const SAL::Host source = msg.getSourceResolvedAddress();
    if (impl && !impl->isProxyAddress(source, arrivedOn < 0 ? 0 : arrivedOn)) {
      SAL_LOG_WARN(getManagerLog, "[SECURITY] Request was received from an unexpected host %s",
                   source.toString().c_str());
      return true;
    }
  }

  if (unknownMethod) {
    SAL_LOG_WARN(getManagerLog, "Method %s not implemented - rejecting with 501", msg.getMethod().getName().c_str());
    MessagePtr response = ownAnswer(*stack, message, 501);
    if (response) sendWithoutTransaction(response);
    return true;
  }

  // A request on a stream must carry Content-Length: one framed without it
  // is answered 400 (an ACK is only dropped).
  if (msg.isRequest() && msg.getSourceTransport() >= 1 && !msg.hasHeader("Content-Length")) {
    SAL_LOG_WARN(getManagerLog, "%s received on a stream without Content-Length - rejecting with 400",
                 msg.getMethod().getName().c_str());
    if (!msg.isAck()) {
      MessagePtr response = ownAnswer(*stack, message, 400);
      if (response) sendWithoutTransaction(response);
    }
    return true;
  }

  const aString branch = msg.getTopViaBranch();
  // Stays true for a request until a server transaction with its branch turns up. It decides below
  // between creating a transaction and treating the message as a leftover.
  bool newRequest = msg.isRequest();
  if (msg.isRequest() && !branch.startsWithNoCase("z9hG4bK")) {
    if (msg.isAck()) {
      SAL_LOG_INFO(getManagerLog, "Top via branch ('%s') doesn't have the magic cookie (method = ACK) - allowing it",
                   branch.c_str());
      // Without the cookie the branch isn't known to be unique, so it can't serve as a key. The
      // jump passes over both lookups, and the ACK gets a transaction of its own.
      goto create;
    }
    SAL_LOG_WARN(getManagerLog, "Top via branch ('%s') doesn't have the magic cookie (method = %s) - rejecting with 481",
                 branch.c_str(), msg.getMethod().getName().c_str());
    MessagePtr response = ownAnswer(*stack, message, 481);
    if (response) sendWithoutTransaction(response);
    return true;
  }
  if (msg.isResponse() || msg.isAck()) {
    // An ACK is tried on the client side first and, being a request, on the server side after
    // that. A response has just this one lookup.
    SAL::SmartPtr<TransactionImpl> client = getTransactionImpl(branch, Transaction::CLIENT);
    if (client && processResponse(client, message)) return true;
  }
  if (msg.isRequest()) {
    SAL::SmartPtr<TransactionImpl> server = getTransactionImpl(branch, Transaction::SERVER);
    if (server) {
      // Despite its name, processResponse also receives requests here: a known branch means a
      // retransmission, or the ACK for a failure. If it declines, newRequest is cleared so that no
      // second transaction is created for the same branch.
      if (processResponse(server, message)) return true;
      newRequest = false;
    }
  }
  if (!newRequest) {
    const int status = msg.getStatusCode();
    // Failure of an INVITE whose client transaction is gone or declined it. The other side repeats
    // such a response until it is acknowledged, so an ACK is built from the response itself: a
    // late 486 with CSeq "1 INVITE" gets one. A 2xx isn't acknowledged at this point.
    if (msg.isResponse() && msg.hasCSeq() && status >= 400 && status <= 699 && msg.getCSeq().find("INVITE") >= 0) {
      SAL::SmartPtr<SIPStackIdentity> identity = stack->getIdentityForMessage(message, true);
      if (!identity) identity = stack->getDefaultIdentity();
      if (identity) {
        msg.setIdentity(identity);
        MessagePtr ack = stack->createAck(message);
        if (ack) sendWithoutTransaction(ack);
      }
    } else {
      SAL_LOG_INFO(getManagerLog, "Last response not handled by transaction manager");
    }
    return true;
  }

create : {
  // Comes before the transaction is made, so a refusal under load costs no storage or timers.
  // Retransmissions of accepted requests don't get this far.
  if (rejectOverdue(message)) return true;
  // The top Via's branch as read above (nothing has changed the Via since).
  SAL::SmartPtr<TransactionImpl> created =
      TransactionImpl::create(this, getStorage().get(), message, Transaction::SERVER, nullptr, &viaBranch);
  SAL_LOG_INFO(getManagerLog, "New UAS Transaction %s (%s)", created->getBranch().c_str(),
               msg.getMethod().getName().c_str());
  // Must happen before the handlers are asked: a handler may answer from inside its call, and
  // send() finds the transaction for a response through the storage.
  addTransaction(created.get());
  SAL::SmartPtr<Transaction> transaction(created.get());

  // A PRACK acknowledges a reliable provisional response kept by send(). The path runs from
  // Call-ID to dialog, to the dialog's first INVITE, to that INVITE's server transaction and its
  // pending list. Once matched, the PRACK goes on to the handlers like any other request.
  if (msg.getMethod().getCode() == Method::PRACK) {
    if (!msg.hasHeader("RAck")) {
      SAL_LOG_WARN(getManagerLog, "Received PRACK with no RAck header");
      return true;
    }
    const aString rack = msg.getHeader("RAck");
    SAL::Array<aString> fields;
    SAL::split(fields, ' ', rack.c_str());
    if (fields.size() != 3) {
      SAL_LOG_WARN(getManagerLog, "Received PRACK with incorrectly formatted RAck '%s'", rack.c_str());
      return true;
    }
    SAL::SmartPtr<DialogManager> dialogs = stack->getDialogManager();
    SAL::SmartPtr<SIPDialog> dialog = dialogs ? dialogs->getDialog(msg.getCallID()) : nullptr;
    if (!dialog) {
      SAL_LOG_WARN(getManagerLog, "Received PRACK with call-id '%s' not found in dialog manager",
                   msg.getCallID().c_str());
      // Nothing here can match the PRACK, so the handlers get it as it is. Their result is
      // ignored, and no answer is made in their place.
      offerToHandlers(message, transaction);
      return true;
    }
    MessagePtr invite = dialog->getInitialRequest();
    SAL::SmartPtr<TransactionImpl> inviteTransaction =
        invite ? getTransactionImpl(invite->getTopViaBranch(), Transaction::SERVER) : nullptr;
    if (!inviteTransaction) {
      SAL_LOG_WARN(getManagerLog, "Received PRACK with call-id '%s' but initial INVITE wasn't found",
                   msg.getCallID().c_str());
      offerToHandlers(message, transaction);
      return true;
    }
    const uint32_t rseq = uint32_t(std::strtoul(fields[0].c_str(), nullptr, 10));
    // RAck names the response by RSeq, CSeq number and method. "776656 1 INVITE" gives an rseq of
    // 776656 and rebuilds "1 INVITE", to be compared with the CSeq of each pending response.
    aString cseq(fields[1]);
    cseq.append(" ");
    cseq.append(fields[2].c_str());
    bool matched = false;
    TimerToken* token = nullptr;
    {
      // The list is shared with send() and removeTransaction. Taking the entry out under the lock
      // makes its token this thread's to cancel and delete, which is then done outside the lock.
      SAL::MutexLock lock(inviteTransaction->getLock());
      SAL::Array<ReliableProvisional>& pending = inviteTransaction->getReliableProvisionals();
      for (int i = 0; i < pending.size(); ++i) {
        const MessagePtr& response = pending[i].response;
        if (uint32_t(std::strtoul(response->getHeader("RSeq").c_str(), nullptr, 10)) == rseq &&
            response->getCSeq() == cseq) {
          token = pending[i].token;
          pending.removeAt(i);
          matched = true;
          break;
        }
      }
    }
    if (token) {
      inviteTransaction->cancelTimer(*token);
      delete token;
    }
    if (!matched) {
      SAL_LOG_WARN(getManagerLog, "Received PRACK with RAck '%s' but no matching 100rel response was found", rack.c_str());
      // Nothing of ours waits for it (another response, or one already
      // acknowledged): the UAS answers 481 itself (RFC 3262 section 3). A
      // proxy keeps no reliable provisional responses and passes it on.
      if (ConfigurationStore::getInt("Stack.IsProxy", 0) == 0) {
        MessagePtr response = ownAnswer(*stack, message, 481);
        if (response) send(response, nullptr, nullptr);
        return true;
      }
    }
  }

  const bool taken = offerToHandlers(message, transaction);
  // An ACK is never answered: its transaction only absorbs retransmissions.
  if (msg.isAck()) created->compactAck();
  if (taken) return true;
  SAL_LOG_INFO(getManagerLog, "Last request not handled by transaction manager");
  // BYE, NOTIFY, UPDATE and CANCEL refer to something that should already exist, so unclaimed ones
  // get 481. For the remaining methods the refusal concerns the method itself.
  int status = 405;
  switch (msg.getMethod().getCode()) {
    case Method::ACK: return true;
    case Method::CANCEL:
    case Method::BYE:
    case Method::NOTIFY:
    case Method::UPDATE: status = 481; break;
    default: status = 405; break;
  }
  // Answered on the request's own transaction, which keeps the answer for
  // a retransmission of the request.
  MessagePtr response = ownAnswer(*stack, message, status);
  if (!response) return true;
  // A 405 names the methods this client takes (those it announces when it
  // registers), without the one refused (RFC 3261 8.2.1).
  if (status == 405) {
    static const int kSupported[] = {Method::INVITE,  Method::ACK,     Method::CANCEL,    Method::OPTIONS,
                                     Method::BYE,     Method::REFER,   Method::NOTIFY,    Method::MESSAGE,
                                     Method::SUBSCRIBE, Method::INFO};
    aString allow;
    for (const int method : kSupported) {
      if (method == msg.getMethod().getCode()) continue;
      // The separator goes in once there is text, so the list never starts with a comma. A refused
      // INFO leaves nine names; a refused REGISTER, which isn't in the table, leaves all ten.
      if (!allow.isEmpty()) allow.append(", ");
      allow.append(Method::getName(method));
    }
    response->setHeader("Allow", allow);
  }
  send(response, nullptr, nullptr);
  return true;
}
}

// ---- sending ----

bool TransactionManagerImpl::send(MessagePtr message, TransactionListener* listener, int* error) {
  // Gives the code below a place to write the error when the caller passed no pointer.
  int ignored = 0;
  int& err = error ? *error : ignored;
  if (!message) {
    SAL_LOG_WARN(getManagerLog, "Null message - won't send");
    err = SEND_NO_MESSAGE;
    return false;
  }
  Message& msg = *message;
  // REGISTER is exempt because it is the request that makes an identity registered. A request
  // without an identity passes, and so does everything on a proxy.
  if (ConfigurationStore::getInt("Stack.IsProxy", 0) == 0 && msg.isRequest() &&
      msg.getMethod().getCode() != Method::REGISTER) {
    SAL::SmartPtr<SIPStackIdentity> identity = msg.getIdentity();
    if (identity && !identity->isRegistered()) {
      SAL_LOG_WARN(getManagerLog, "Not registered - will not send this request");
      err = SEND_NOT_REGISTERED;
      return false;
    }
  }
  err = SEND_OK;
  // The Proxy-Authorization of a request is made when the request is built,
  // before its sender sets the body: an answer with qop auth-int is made
  // again over the body the request now goes with.
  if (msg.isRequest() && !msg.getWireBody().isEmpty() && msg.hasHeader("Proxy-Authorization")) {
    SAL::SmartPtr<SIPStackIdentity> identity = msg.getIdentity();
    MD5Authenticator* authenticator = identity ? identity->getAuthenticator() : nullptr;
    aString value = msg.getHeader("Proxy-Authorization");
    if (authenticator && authenticator->answerAgainOverBody(value, msg.getMethod().getName().c_str(), msg.getWireBody()))
      msg.setHeader("Proxy-Authorization", value);
  }
  // Neither may get a client transaction: an ACK gets no response, and a CANCEL carries the branch
  // of the INVITE it cancels, so storing it would push out the INVITE's transaction further down.
  if (msg.isRequest() && (msg.isAck() || msg.getMethod().getCode() == Method::CANCEL))
    return sendWithoutTransaction(message);

  if (msg.isResponse() && msg.isReliableProvisional()) {
    SAL::SmartPtr<TransactionImpl> transaction = getTransactionImpl(msg.getTopViaBranch(), Transaction::SERVER);
    if (!transaction || !(transaction->getBranch() == msg.getTopViaBranch())) {
      SAL_LOG_WARN(getManagerLog, "Transaction not found or branch does not match expected branch - won't send");
      err = SEND_NO_TRANSACTION;
      return false;
    }
    transaction->flush();
    // A response that couldn't be sent isn't put on the pending list, so there is nothing to
    // repeat or to match with a PRACK.
    if (!sendWithoutTransaction(message)) return false;
    if (ConfigurationStore::getInt("Stack.IsProxy", 0) == 0) {
      const uint32_t t1 = uint32_t(ConfigurationStore::getInt("SIP.Transport.T1", 500));
      // The entry is needed on reliable transports too, as PRACK matching in onMessage reads the
      // list. Just the token, which drives retransmission from an interval of T1, is limited to
      // unreliable ones.
      ReliableProvisional entry;
      entry.response = message;
      entry.interval = t1;
      if (isUnreliable(message)) entry.token = new TimerToken("100REL RETRANS", true);
      {
        SAL::MutexLock lock(transaction->getLock());
        transaction->getReliableProvisionals().add(entry);
      }
      if (entry.token) transaction->setTimer(t1, *entry.token);
    }
    return true;
  }

  if (msg.isRequest()) {
    SAL::SmartPtr<TransactionImpl> transaction =
        TransactionImpl::create(this, getStorage().get(), message, Transaction::CLIENT, listener);
    transaction->flush();
    // The branch is the key, so an older client transaction under the same one is ended properly,
    // with its timers, before the new one is stored. Storing and sending are left to the other
    // overload.
    SAL::SmartPtr<TransactionImpl> existing = getTransactionImpl(transaction->getBranch(), Transaction::CLIENT);
    if (existing) {
      SAL_LOG_WARN(getManagerLog, "Overwriting existing UAC transaction with branch %s", transaction->getBranch().c_str());
      removeTransaction(existing.get());
    }
    return send(SAL::SmartPtr<Transaction>(transaction.get()), error);
  }

  SAL::SmartPtr<TransactionImpl> transaction = getTransactionImpl(msg.getTopViaBranch(), Transaction::SERVER);
  // A response can go out only while its server transaction is stored. One that comes after the
  // transaction has ended or been cancelled fails with SEND_NO_TRANSACTION.
  if (!transaction || !(transaction->getBranch() == msg.getTopViaBranch())) {
    SAL_LOG_WARN(getManagerLog, "Transaction not found or branch does not match expected branch - won't send");
    err = SEND_NO_TRANSACTION;
    return false;
  }
  // 183 is provisional and 200 is final. The final response is what switches the transaction to
  // its closing phase below.
  const bool final = msg.getStatusCode() >= 200;
  // The INVITE's provisional response goes again when the INVITE does (it
  // was lost, and the caller gives up at its Timer B otherwise).
  if (!final && msg.getCSeqMethod().getCode() == Method::INVITE) transaction->setProvisionalResponse(message);
  // A transaction that keeps only its final response's text keeps the text
  // sent: the response is written once.
  const bool keepsText = final && transaction->setFinalResponse(message);
  // Has to be asked for before sending, since sending is what writes the text; keepResponseText
  // collects it afterwards.
  if (keepsText) msg.askForSentText();
  transaction->flush();
  const bool sent = sendWithoutTransaction(message);
  if (keepsText) transaction->keepResponseText(msg);
  // What waits for the transaction's end is kept small (see compact).
  if (final) transaction->compact();
  // An INVITE answered after ringing for a while: its transaction lives on
  // for 64 x T1 from its final response, for the ACK of a failure, a 2xx
  // sent again until the ACK and retransmissions of the INVITE.
  if (final && msg.getCSeqMethod().getCode() == Method::INVITE)
    updateTimeout(transaction.get(), uint32_t(64 * ConfigurationStore::getInt("SIP.Transport.T1", 500)), T_TERMINATE);
  return sent;
}

// Stores a client transaction and sends its request. True means that the transaction was taken on,
// not that the request went out.
bool TransactionManagerImpl::send(SAL::SmartPtr<Transaction> transaction, int* error) {
  int ignored = 0;
  int& err = error ? *error : ignored;
  TransactionImpl* impl = dynamic_cast<TransactionImpl*>(transaction.get());
  // A null transaction or one of another class gives false and leaves the error value untouched.
  if (!impl) return false;
  MessagePtr request = impl->getRequest();
  if (request && request->isResponse()) return sendWithoutTransaction(request);
  if (impl->getBranch().isEmpty()) {
    SAL_LOG_WARN(getManagerLog, "Branch is empty");
    err = SEND_NO_TRANSACTION;
    return false;
  }
  if (request && !(request->getTopViaBranch() == impl->getBranch())) {
    SAL_LOG_WARN(getManagerLog, "Branch in top Via (%s) does not match internal transaction branch (%s)",
                 request->getTopViaBranch().c_str(), impl->getBranch().c_str());
  }
  // Stored and timed before sending, because the response may arrive on another thread before
  // privateSend returns and must find its transaction.
  addTransaction(impl);
  SAL::MutexLock sending(impl->getSendLock());
  if (!privateSend(request, impl, true)) {
    SAL_LOG_WARN(getManagerLog, "privateSend() failed");
    // A failed send shows up just in the error value. The transaction stays stored with its timers
    // running, so it still ends by timeout or by a cancel.
    err = SEND_REFUSED;
  }
  return true;
}

}  // namespace SIP
