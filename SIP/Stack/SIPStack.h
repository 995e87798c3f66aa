#pragma once
// The SIP stack object and its facade: the one object a SIP client creates
// to talk SIP. It owns the timer manager (when given none), the transaction
// manager, the transports and the media-format factory; keeps the user's
// identities, the outbound proxies, the local address and the header texts
// every request carries; builds requests, responses and ACKs; and relays
// connection and network events to its listeners as numbered stack events.
#include <cstdint>

#include "SAL/Containers/Array.h"
#include "SAL/Containers/List.h"
#include "SAL/Containers/Map.h"
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SAL/OS/DNSResolver.h"
#include "SAL/OS/Host.h"
#include "SAL/OS/Mutex.h"
#include "SAL/OS/SocketQueue.h"
#include "SAL/OS/SocketTraceSwitch.h"
#include "SAL/OS/TimerManager.h"
#include "SIP/Stack/ConnectionMonitor.h"
#include "SIP/Stack/Dialog.h"
#include "SIP/Stack/MediaFormatFactory.h"
#include "SIP/Stack/SIPStackIdentity.h"
#include "SIP/Stack/SIPTransport.h"
#include "SIP/Stack/TransactionManager.h"
#include "SIP/Types/SipMessage.h"

namespace SIP {

// Stack events: 1 a 403 without Warning; 2 the forced local address changed;
// 3 an INVITE failed and "Stack.BexoRetry" asks for re-registration; 4 no
// response within "SIP.Transport.NoResponseTimeout"; 5 proxy look-ups ended
// with a success; 6 they all failed; 7 a request was refused as not registered.
// Called on the thread that raised the event, with no stack lock held.
class StackEventListener : public virtual RefCounter {
 public:
  ~StackEventListener() override = default;
  virtual void onStackEvent(int event) = 0;
};

class SIPStack : public virtual RefCounter {
 public:
  typedef SAL::SmartPtr<SIPStackIdentity> IdentityPtr;
  ~SIPStack() override = default;

  virtual void quit() = 0;
  virtual IdentityPtr createIdentity(const Uri& uri) = 0;
  virtual void addIdentity(IdentityPtr identity) = 0;
  virtual void clearIdentities() = 0;
  virtual IdentityPtr getIdentity(const Uri& uri) = 0;
  virtual IdentityPtr getIdentityForMessage(const MessagePtr& message, bool received) = 0;
  virtual void setDefaultIdentityUri(const Uri& uri) = 0;
  virtual IdentityPtr getDefaultIdentity() = 0;
  virtual void setUserAgent(const char* text) = 0;
  virtual void setServer(const char* text) = 0;
  virtual void setAccessNetworkInfo(const char* text) = 0;
  virtual Uri getProxy(int kind) = 0;
  virtual Uri getCurrentProxy() = 0;
  virtual bool setProxy(const Uri& uri) = 0;
  virtual void addProxy(const Uri& uri, int kind) = 0;
  virtual void clearProxies() = 0;
  virtual void copyProxiesFrom(SIPStack* other) = 0;
  virtual int incProxyShiftIndex() = 0;
  virtual int getProxyCount(int kind) = 0;
  virtual bool updateLocalAddress() = 0;
  virtual SAL::Host getLocalAddress(int kind) = 0;
  virtual SAL::Host getLocalAddress() = 0;
  virtual SAL::Host getLocalStackAddress() = 0;
  virtual void forceLocalAddress(const SAL::Host& address) = 0;
  virtual void unforceLocalAddress() = 0;
  virtual bool initializeTransport(uint16_t port, int attempts, int set, int flags) = 0;
  virtual bool initializeTransport(SAL::Host& address, int attempts, int set) = 0;
  virtual bool isTransportReady() = 0;
  virtual int getTransport() = 0;
  virtual const char* getTransportName() = 0;
  virtual uint16_t getLocalPort() = 0;
  virtual SAL::SmartPtr<SIPTransport> getUdpTransport() = 0;
  virtual SAL::SmartPtr<SIPTransport> getTcpTransport() = 0;
  virtual SAL::SmartPtr<SIPTransport> getTlsTransport() = 0;
  virtual SAL::SmartPtr<SIPTransport> getSipTransport(int kind) = 0;
  virtual SAL::SmartPtr<TransactionManager> getTransactionManager() = 0;
  virtual SAL::SmartPtr<DialogManager> getDialogManager() = 0;
  virtual SAL::SmartPtr<SAL::TimerManager> getTimerManager() = 0;
  virtual MediaFormatFactory* getMediaFormatFactory() = 0;
  virtual MediaFormatFactory* getFormatFactory() = 0;
  virtual MessagePtr createRequest(IdentityPtr identity, int method, uint32_t cseq, const Uri& requestUri,
                                   const char* callId, const char* fromTag, const char* toTag) = 0;
  virtual MessagePtr createRequest(IdentityPtr identity, const Uri& from, int method, uint32_t cseq,
                                   const Uri& requestUri, const char* callId, const char* fromTag,
                                   const char* toTag) = 0;
  virtual MessagePtr createRequest(IdentityPtr identity, const Uri& from, const Uri& to, int method, uint32_t cseq,
                                   const Uri& requestUri, const char* callId, const char* fromTag,
                                   const char* toTag) = 0;
  // createRequest for a caller whose From, To and request URI are copies of
  // its own that it needs no more: the request URI moves into the request,
  // and the tags are written into From and To (a valid one is left so
  // changed) instead of into copies.
  virtual MessagePtr createRequestTaking(IdentityPtr identity, Uri&& from, Uri&& to, int method, uint32_t cseq,
                                         Uri&& requestUri, const char* callId, const char* fromTag,
                                         const char* toTag) = 0;
  virtual MessagePtr createResponse(const MessagePtr& request, int status, const char* toTag) = 0;
  virtual MessagePtr createAck(const MessagePtr& response) = 0;
  virtual MessagePtr createRequestCopy(const MessagePtr& request) = 0;
  virtual Uri getRegisterContact(IdentityPtr identity) = 0;
  virtual Uri getContact(IdentityPtr identity) = 0;
  virtual void startConnectionMonitor(RefCounter* listener) = 0;
  virtual void addStackListener(StackEventListener* listener) = 0;
  virtual void removeStackListener(StackEventListener* listener) = 0;
  virtual void setTransportListener(TransportListener* listener) = 0;
  virtual SipKeepAlive* getKeepAlive() = 0;
  virtual bool isLocalAddress(const SAL::Host& address) = 0;
  virtual SAL::SmartPtr<SAL::AbstractSocketQueue> getSocketQueue() = 0;
  virtual void setSipMessageListener(SipMessageListener* listener) = 0;
  virtual void triggerStackEvent(int event) = 0;

  // Called by the client transaction with each response before the
  // transaction completes, and with a status -1 response on a time-out.
  virtual void previewResponse(MessagePtr& response, MessagePtr& request, bool& retry) = 0;
};

// One proxy-name look-up.
struct DnsLookup {
  SipUri m_uri;             // the proxy URI whose host is a name
  int m_nTransport = -1;    // -1: the proxy of setProxy; else the kind of addProxy
  SAL::SmartPtr<SAL::DNSQuery> m_query;  // null until sent
};

class SIPStackImpl : public SIPStack,
                     public SAL::TimerHandler,
                     public TransportListener,
                     public SAL::DNSQueryCallback {
 public:
  // Stores itself into `out` before it creates its managers. Without a timer
  // manager it creates (and owns) one.
  SIPStackImpl(SAL::SmartPtr<SIPStack>& out, SAL::TimerManager* timerManager,
               SAL::AbstractSocketQueue* socketQueue = nullptr);
  ~SIPStackImpl() override;
  static SAL::SmartPtr<SIPStack> create(SAL::TimerManager* timerManager,
                                        SAL::AbstractSocketQueue* socketQueue = nullptr);

  // SIPStack
  void quit() override;
  IdentityPtr createIdentity(const Uri& uri) override;
  void addIdentity(IdentityPtr identity) override;
  void clearIdentities() override;
  IdentityPtr getIdentity(const Uri& uri) override;
  // getIdentity for a key already in the map's type (no copy of the URI).
  IdentityPtr findIdentity(const SipUri& uri);
  IdentityPtr getIdentityForMessage(const MessagePtr& message, bool received) override;
  void setDefaultIdentityUri(const Uri& uri) override;
  IdentityPtr getDefaultIdentity() override;
  void setUserAgent(const char* text) override;
  void setServer(const char* text) override;
  void setAccessNetworkInfo(const char* text) override;
  Uri getProxy(int kind) override;
  Uri getCurrentProxy() override { return getProxy(getTransport()); }
  bool setProxy(const Uri& uri) override;
  void addProxy(const Uri& uri, int kind) override;
  void clearProxies() override;
  void copyProxiesFrom(SIPStack* other) override;
  int incProxyShiftIndex() override;
  int getProxyCount(int kind) override;
  bool updateLocalAddress() override;
  SAL::Host getLocalAddress(int kind) override;
  SAL::Host getLocalAddress() override { return getLocalAddress(0); }
  SAL::Host getLocalStackAddress() override SAL_EXCLUDES(m_addressLock) {
    SAL::MutexLock lock(m_addressLock);
    return m_localAddress;
  }
  void forceLocalAddress(const SAL::Host& address) override;
  void unforceLocalAddress() override;
  bool initializeTransport(uint16_t port, int attempts, int set, int flags) override;
  bool initializeTransport(SAL::Host& address, int attempts, int set) override;
  bool isTransportReady() override;
  int getTransport() override;
  const char* getTransportName() override;
  uint16_t getLocalPort() override;
  SAL::SmartPtr<SIPTransport> getUdpTransport() override;
  SAL::SmartPtr<SIPTransport> getTcpTransport() override;
  SAL::SmartPtr<SIPTransport> getTlsTransport() override;
  SAL::SmartPtr<SIPTransport> getSipTransport(int kind) override;
  SAL::SmartPtr<TransactionManager> getTransactionManager() override;
  SAL::SmartPtr<DialogManager> getDialogManager() override;
  SAL::SmartPtr<SAL::TimerManager> getTimerManager() override SAL_EXCLUDES(m_managersLock);
  MediaFormatFactory* getMediaFormatFactory() override { return m_pMediaFormatFactory; }
  MediaFormatFactory* getFormatFactory() override { return m_pMediaFormatFactory; }
  MessagePtr createRequest(IdentityPtr identity, int method, uint32_t cseq, const Uri& requestUri,
                           const char* callId, const char* fromTag, const char* toTag) override;
  MessagePtr createRequest(IdentityPtr identity, const Uri& from, int method, uint32_t cseq,
                           const Uri& requestUri, const char* callId, const char* fromTag,
                           const char* toTag) override;
  MessagePtr createRequest(IdentityPtr identity, const Uri& from, const Uri& to, int method, uint32_t cseq,
                           const Uri& requestUri, const char* callId, const char* fromTag,
                           const char* toTag) override;
  MessagePtr createRequestTaking(IdentityPtr identity, Uri&& from, Uri&& to, int method, uint32_t cseq,
                                 Uri&& requestUri, const char* callId, const char* fromTag,
                                 const char* toTag) override;
  MessagePtr createResponse(const MessagePtr& request, int status, const char* toTag) override;
  MessagePtr createAck(const MessagePtr& response) override;
  MessagePtr createRequestCopy(const MessagePtr& request) override;
  Uri getRegisterContact(IdentityPtr identity) override;
  Uri getContact(IdentityPtr identity) override;
  void startConnectionMonitor(RefCounter* listener) override;
  void addStackListener(StackEventListener* listener) override;
  void removeStackListener(StackEventListener* listener) override;
  void setTransportListener(TransportListener* listener) override;
  SipKeepAlive* getKeepAlive() override;
  bool isLocalAddress(const SAL::Host& address) override;
  SAL::SmartPtr<SAL::AbstractSocketQueue> getSocketQueue() override { return m_socketQueue; }
  void setSipMessageListener(SipMessageListener* listener) override;
  void triggerStackEvent(int event) override;
  void previewResponse(MessagePtr& response, MessagePtr& request, bool& retry) override;

  // TimerHandler: the refcount tracking, on the stack's timer thread.
  void onTimer(uint64_t timerId, void* arg, const aString& timerName) override;
  // TransportListener: on the socket-queue thread.
  void onUnhandledMessage(MessagePtr message) override;
  void onDisconnected(SIPTransport* transport, const SAL::Host& remote) override;
  void onTransportConnected(SIPTransport* transport, const SAL::Host& remote, const SAL::Host& local) override;
  void onSslError(const SAL::Host& remote, int error) override;
  // DNSQueryCallback: on the socket-queue thread or the resolver's timer thread.
  void onDNSQueryResult(SAL::DNSQuery* query, const SAL::Array<SAL::DNSResult>& results) override;
  void onDNSQueryTimeout(SAL::DNSQuery* query) override;
  void onDNSQueryServerFailure(SAL::DNSQuery* query, int32_t code) override;

  // Proxy-name look-ups and the resolver's name servers.
  bool performDnsLookups();
  static void configureDnsServers();
  // The transports of the next initializeTransport are made by this factory
  // when set (tests put loopback transports in place of sockets).
  typedef SAL::SmartPtr<SIPTransport> (*TransportFactory)(void* context, int kind, int flags);
  void setTransportFactory(TransportFactory factory, void* context) {
    m_transportFactory = factory;
    m_transportFactoryContext = context;
  }
  // The trace every SIP packet of the stack's transports goes to from now
  // on, also of transports made before (null: none). Any thread.
  void setPacketTrace(SAL::SocketTraceFile* trace) { m_pPacketTrace->setTarget(trace); }
  // The SigComp manager ("Sip.SigComp" 1 when the stack was made; else null):
  // registration creates and removes its compartments.
  SAL::SmartPtr<SigCompManager> getSigCompManager() { return m_sigCompManager; }
  // Uses this resolver instead of the process-wide one (tests).
  void setResolver(SAL::DNSResolver* resolver) { m_resolver = resolver; }
  SAL::SmartPtr<SIPTransport> getActiveTransport();
  SAL::SmartPtr<ConnectionMonitor> getConnectionMonitor() const { return m_connectionMonitor; }
  // With "SIP.KeepAlive" set: a new keep-alive for this stack, started at once.
  void startKeepAlive();
  // Whether the source of a received message is among the configured proxy
  // addresses of the kind it arrived on.
  bool isProxyAddress(const SAL::Host& source, int kind);

 private:
  // createRequest; `ownFrom` and `ownTo`, when given, are `from` and `to`
  // themselves, which may take their tags in place of copies, and
  // `ownRequestUri` is `requestUri`, which then moves into the request.
  MessagePtr makeRequest(IdentityPtr identity, const Uri& from, const Uri& to, Uri* ownFrom, Uri* ownTo, int method,
                         uint32_t cseq, const Uri& requestUri, Uri* ownRequestUri, const char* callId,
                         const char* fromTag, const char* toTag);
  void nextDnsLookup();
  bool updateLocalAddressPrivate();
  void endLookup(SAL::DNSQuery* query, bool failed);
  aString computeBranch(const Uri& from, const Uri& to, const aString& callId, const Uri& requestUri, uint32_t cseq);
  void setCompartment(Message& message, SIPStackIdentity* identity);
  void replaceContactHost(Uri& contact, bool& found, SAL::Host& local);
  // What resolveHost and getPort give on the copy getProxy(kind) returns,
  // read without copying it; false when only a lookup of the proxy's name
  // could tell, or when there is no proxy of the kind (getProxy's answer is
  // then to be taken).
  bool readProxyAddress(int kind, SAL::Host& address, uint16_t& port) SAL_EXCLUDES(m_proxyLock);
  SAL::SmartPtr<TransactionManagerImpl> getManagerImpl();

  // Read on the socket queue's and the timers' threads; quit lets them go on
  // the caller's.
  mutable SAL::Mutex m_managersLock;
  SAL::SmartPtr<TransactionManagerImpl> m_transactionManager SAL_GUARDED_BY(m_managersLock);
  SAL::SmartPtr<DialogManager> m_dialogManager SAL_GUARDED_BY(m_managersLock);
  SAL::SmartPtr<ConnectionMonitor> m_connectionMonitor;  // made at construction, started on demand
  SAL::SmartPtr<SigCompManager> m_sigCompManager;
  // Null unless "SIP.KeepAlive"; replaced on the caller's thread by
  // initializeTransport and startKeepAlive, read by the registration.
  SAL::SmartPtr<SipKeepAlive> m_keepAlive;
  // Guarded by m_listenerLock: the socket-queue thread delivers transport
  // events to it while quit() or the client replaces it.
  SAL::SmartPtr<TransportListener> m_transportListener;
  SAL::SmartPtr<TransportListener> transportListener();
  MediaFormatFactory* m_pMediaFormatFactory = nullptr;
  // Read by the managers and the client's parts on their threads while quit
  // lets it go on the caller's.
  SAL::SmartPtr<SAL::TimerManager> m_timerManager SAL_GUARDED_BY(m_managersLock);
  bool m_bOwnTimerManager = false;
  // Guarded by m_identityLock: the socket-queue thread looks identities up
  // while the client's threads change them (and quit removes them).
  SAL::Mutex m_identityLock;
  UriAddressMap<IdentityPtr, SipUri> m_identities{17};
  // The local addresses: the socket-queue thread records a connection's
  // while the callers' threads read them to build messages and the
  // application forces or updates them. Read as copies; nothing is called
  // with the lock held.
  mutable SAL::Mutex m_addressLock;
  SAL::Host m_localAddresses[3] SAL_GUARDED_BY(m_addressLock);
  SAL::Host m_localAddress SAL_GUARDED_BY(m_addressLock);
  bool m_bLocalAddressForced SAL_GUARDED_BY(m_addressLock) = false;
  aString m_userAgent;
  aString m_server;
  aString m_accessNetworkInfo;
  aString m_lastAccessNetworkInfo;
  // The proxies: set by the application while the socket-queue thread reads
  // them for every message it takes in; read as copies.
  mutable SAL::Mutex m_proxyLock;
  SAL::Array<Uri> m_proxies[3] SAL_GUARDED_BY(m_proxyLock);
  int m_nProxyShiftIndex SAL_GUARDED_BY(m_proxyLock) = 0;
  SipUri m_proxy SAL_GUARDED_BY(m_proxyLock);
  SipUri m_defaultIdentityUri;  // guarded by m_identityLock
  SAL::SmartPtr<SAL::AbstractSocketQueue> m_socketQueue;
  SAL::List<SAL::SmartPtr<StackEventListener>> m_stackListeners;  // guarded by m_listenerLock
  SAL::Mutex m_listenerLock;
  // Handed to the transports as their sockets' trace: it passes each packet
  // to the trace set at that moment.
  const SAL::SmartPtr<SAL::SocketTraceSwitch> m_pPacketTrace = SAL::SocketTraceSwitch::create();
  SAL::Mutex m_dnsLock;  // guards the look-up lists and counters (re-entrant)
  SAL::List<DnsLookup> m_pendingLookups;
  SAL::List<DnsLookup> m_activeLookups;
  int m_nLookupsFailed = 0;
  int m_nLookupsSucceeded = 0;
  SAL::SmartPtr<SAL::DNSResolver> m_resolver;
  TransportFactory m_transportFactory = nullptr;
  void* m_transportFactoryContext = nullptr;
  uint32_t m_callIdTag;  // the Call-ID's second field: fixed per stack
  bool m_bArmedRefcountToken = false;  // this stack armed the refcount-tracking token
};

}  // namespace SIP
