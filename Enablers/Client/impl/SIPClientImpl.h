#pragma once
// SIP::SIPClientImpl: the top object of the SDK. It assembles the SIP stack
// and every manager the RCS services need, owns them for its whole life,
// keeps the client state with its named timers, and reports upward to one
// primary ClientHandler and to any number of SIP::ClientStateListener.
//
// Threads: no thread of its own. It is entered from the application-command
// thread, the stack's timer thread (onTimer), the socket-queue thread and
// the provisioning object's callbacks, one command at a time (the service
// layer's rule). Locks: the listener list has its own; m_discoveryLock
// guards the domain discovery; the state is atomic.
#include <atomic>
#include <cstdint>

#include "Enablers/Client/impl/CapabilityManagers.h"
#include "Enablers/Client/impl/ClientConfigurationObject.h"
#include "SIP/UA/MediaSessions/MediaSessionTracker.h"
#include "Enablers/Client/impl/MobileTech.h"
#include "Enablers/Client/impl/Provisioning.h"
#include "Enablers/Client/impl/RegInfo3gpp.h"
#include "Enablers/Client/impl/RegRetryPlan.h"
#include "Enablers/Client/impl/SIPClient.h"
#include "Enablers/Client/impl/ServiceSchemeImpl.h"
#include "Enablers/Presence/impl/PresenceManager.h"
#include "Platform/NamedMutex.h"
#include "SAL/Containers/HandlerList.h"
#include "SAL/OS/Host.h"
#include "SAL/OS/Mutex.h"
#include "SAL/OS/Time.h"
#include "SAL/OS/TimerManager.h"
#include "SIP/Protocols/DomainDiscovery.h"
#include "SIP/Protocols/HTTPTransport.h"
#include "SIP/Protocols/XCAPClient.h"
#include "SIP/Stack/SIPStack.h"
#include "SIP/UA/Registration.h"
#include "SIP/UA/SubscriberClient.h"
#include "SIP/UA/XCAPAuthenticatingClient.h"
#include "SIP/UA/XdmsResourceSubscriber.h"

namespace SIP {

// The private user name of the identity's default credentials; empty
// without an identity or credentials.
SAL::aString privateUserOf(const SAL::SmartPtr<SIPStackIdentity>& identity);

// Told when the local routing changed; called on the network monitor's thread.
class RoutingChangeListener : public virtual RefCounter {
 public:
  ~RoutingChangeListener() override = default;
  virtual void onRoutingChanged() = 0;
};

class SIPClientImpl : public SIPClient,
                      public RegistrationListener,
                      public SAL::TimerHandler,
                      public DomainDiscoveryListener,
                      public ProvisioningListener,
                      public TransportListener,
                      public MediaSessionEventListener,
                      public StackEventListener,
                      public MobileTechHandler,
                      public RoutingChangeListener,
                      public ServiceSchemeListener,
                      public SubscriberClient,
                      public GbaClient {
 public:
  // Stores itself into `out` before it creates any manager. The IMSI is
  // handed to provisioning. `timerManager` is for tests only (a virtual
  // clock); normally the stack creates its own.
  SIPClientImpl(SAL::SmartPtr<SIPClient>& out, const char* imsi, SAL::TimerManager* timerManager = nullptr);
  ~SIPClientImpl() override;
  // The usual way to make one: the returned pointer holds the only reference.
  static SAL::SmartPtr<SIPClient> create(const char* imsi, SAL::TimerManager* timerManager = nullptr);

  // The text of a client state ("Unknown" for other numbers).
  static const char* stateToString(int32_t state);

  // ---- SIPClient
  void quit() override;
  void addHandler(ClientStateListener* listener) override;
  void removeHandler(ClientStateListener* listener) override;
  void applyProvisioningFile(const char* path) override;
  void applyProvisioningDocument(TiXmlDocument& document) override;
  void provisioning() override;
  void resetProvisioning() override;
  int32_t getWaitReason() override { return m_waitReason; }
  bool getPendingMessage(SAL::aString& firstText, SAL::aString& secondText, uint32_t& flags) override;
  void onReprovisionSms(const char* privateIdentity) override;
  void onEuaAccepted() override;
  void onEuaRejected() override;
  void SignIn(int32_t port) override;
  SAL::SmartPtr<SAL::PcapFile> setClientPcapTrace(const char* path) override;
  void SignOut() override;
  void queryCapabilities(const Uri& uri) override;
  int32_t getDiscoveryMechanism() override;
  SAL::SmartPtr<RCS::RcseCapabilities> getCapabilities() override SAL_EXCLUDES(m_capabilitiesLock) {
    SAL::MutexLock lock(m_capabilitiesLock);
    return m_capabilities;
  }
  SAL::SmartPtr<Provisioning> getProvisioning() override { return m_provisioning; }
  SAL::SmartPtr<ClientConfigurationObject> getConfiguration() override { return m_configuration; }
  SAL::SmartPtr<MobileTech> getTechnologyTracker() override { return m_technologyTracker; }
  int32_t getState() override { return m_state.load(); }
  SAL::SmartPtr<SIPStack> getStack() override { return m_stack; }
  SAL::SmartPtr<SAL::TimerManager> getTimerManager() override { return m_timerManager; }
  SAL::SmartPtr<SubscriptionManager> getSubscriptionManager() override { return m_subscriptionManager; }
  SAL::SmartPtr<HTTPTransport> getHTTPTransport() override { return m_httpTransport; }
  MessagePtr& getMessage() override { return m_registrationResponse; }
  SAL::SmartPtr<UriFormatterImpl> getUriFormatter() override;
  SAL::SmartPtr<ServiceSchemeImpl> getServiceScheme() override { return m_serviceScheme; }
  SAL::SmartPtr<GbaModuleImpl> getGbaModule() override { return m_gbaModule; }
  void setIdentity(const SAL::SmartPtr<SIPStackIdentity>& identity) override;
  SAL::SmartPtr<SIPStackIdentity> getIdentity() override { return m_identity; }
  Uri formatSipUriFromPhoneNumber(const char* number) override;
  // Gives the operator's dialling values (carrier code, international
  // prefixes) to the phone-number library; called at stack initialisation.
  void applyOperatorDiallingValues();
  // A user part made only of digits and "*#+wpN-() ".
  static bool isPhoneNumberUri(const Uri& uri);
  Uri formatUri(const Uri& uri) override;
  SAL::Array<Uri> formatUris(const SAL::Array<Uri>& uris) override;
  void setClientHandler(ClientHandler* handler, int32_t flag) override;
  void onConnectionEvent(int32_t event, int32_t value) override;
  void refreshRegistration() override;
  void initialRegistration() override;
  void abandonRegistration() override;
  void setNetworkTechnology(int32_t technology, bool roaming) override;
  void setNetworkInfo(const char* text) override;
  void onSimOrCarrierChanged() override;
  void setExtension(RefCounter* extension) override { m_extension = extension; }
  void signOutNeedMoreTime(const char* enabler) override;
  void signOutDone(const char* enabler) override;
  SAL::SmartPtr<RefCounter> getExtension() override { return m_extension; }
  int32_t getContacts(const SAL::SmartPtr<SIPStackIdentity>& identity, SAL::Array<Uri>& contacts) override;
  void unregisterContacts(const SAL::SmartPtr<SIPStackIdentity>& identity, const SAL::Array<Uri>& contacts) override;
  void stopClientPcapTrace() override;
  SAL::SmartPtr<SAL::PcapFile> getClientPcapTrace() override;
  void setState(int32_t state) override;
  bool isValidationPending() override;
  void reRegister(bool newCallId) override;
  void rediscoverProxies(bool unconditionally, int32_t value) override;

  // ---- presence (any thread)
  // Makes the presence manager for a client; installed by the presence
  // library (PresenceManagerImpl::installFactory). The factory hands the new
  // manager to the client's setPresenceManager.
  typedef void (*PresenceManagerFactory)(SIPClientImpl* client);
  static void setPresenceManagerFactory(PresenceManagerFactory factory);
  static PresenceManagerFactory getPresenceManagerFactory();
  // Keeps a reference to the manager (null lets it go).
  void setPresenceManager(const PresenceManagerPtr& manager);
  PresenceManagerPtr getPresenceManager();
  // The manager's answers; false or null while no manager is set.
  bool isPresenceEnabled();
  bool isPublishEnabled();
  SAL::SmartPtr<Publisher> getPublisher();
  // The authenticating XCAP client.
  SAL::SmartPtr<XCAPClient> getXcapClient() { return m_xcapClient; }

  // ---- SubscriberClient (any caller's thread)
  SAL::SmartPtr<SIPStackIdentity> getCurrentIdentity() override { return m_identity; }

  // ---- RegistrationListener (socket-queue or timer thread)
  void onRegistrationSuccessful(MessagePtr& response, int expires) override;
  void onRegistrationBindings(SAL::Array<RegistrationBinding>& bindings) override;
  bool onRegistrationFailed(MessagePtr& response) override;
  void onRegistrationUpdated() override;
  void onRegistrationRefreshed(MessagePtr& response, int expires) override;

  // ---- TimerHandler (the stack's timer thread)
  void onTimer(uint64_t timerId, void* arg, const aString& timerName) override;

  // ---- DomainDiscoveryListener
  void onProxyResolved() override;
  void onResolveFailure(int code) override;
  void onResolveTimedOut() override;
  void onProxyFound(int transport, const Uri& proxy, const aString& tlsServerName, int index) override;

  // ---- ProvisioningListener
  void onProvisioningSucceeded() override;
  void onProvisioningDocument(const TiXmlDocument& document) override;
  void onProvisioningFailed(int32_t code, const ProvisioningMessage& message) override;
  void showProvisioningEua(const ProvisioningMessage& message) override;
  void showSystemMessage(const ProvisioningMessage& message) override;
  int32_t isNetworkAccessAvailable(const SAL::aString& url, int32_t flag) override;
  void onValidationSucceeded() override;
  void onValidationFailed(int32_t code, const ProvisioningMessage& message) override;
  void onMsisdnRequired(int32_t deviceKind) override;
  void onOtpRequired(int32_t value) override;
  void onProvisioningTimingOut() override;
  int32_t onOpenWebPage(const SAL::aString& url, int32_t protocol) override;

  // ---- TransportListener (socket-queue thread)
  void onUnhandledMessage(MessagePtr message) override;
  void onDisconnected(SIPTransport* transport, const SAL::Host& remote) override;
  void onTransportConnected(SIPTransport* transport, const SAL::Host& remote, const SAL::Host& local) override;
  void onSslError(const SAL::Host& remote, int error) override;

  // ---- MediaSessionEventListener
  void onMediaSessionEvent(const MediaSessionEvent& event) override;
  // ---- StackEventListener
  void onStackEvent(int event) override;
  // ---- MobileTechHandler
  void onMobileTechnologyChanged(int32_t technology, bool roaming) override;
  void onAccessNetworkInfoChanged(const SAL::aString& info) override;
  // ---- RoutingChangeListener
  void onRoutingChanged() override;
  // ---- ServiceSchemeListener
  void onServiceSchemeChanged() override;

  // The operator settings record (read by the retry plans and
  // auto-configuration).
  const OperatorSettings& getOperatorSettings() const { return m_operatorSettings; }
  // The sign-in failure record: whoever gives up fills it; sign-out reports it.
  void recordSignInFailure(int32_t reason, const SimpleMessage* response);
  bool isSignInFailurePending() const { return m_signInFailurePending; }
  int32_t getSignInFailureReason() const { return m_signInFailureReason; }
  // The local address recorded when the client became Registered.
  const SAL::Host& getRegisteredAddress() const { return m_registeredAddress; }
  // Whether the named client timer is armed.
  bool isTimerArmed(const char* name);

  // ---- sign-in road (SIPClientSignIn.cpp)
  // Binds the transports and starts the way to the P-CSCF; also run after a
  // successful validation or provisioning.
  void initMyStack();
  // Sends REGISTER (or connects to the proxy first).
  void sendRegisterRequest();
  // Reads the provisioned DNS hints; true when at least one was found.
  static bool readDnsHints(ClientConfigurationObject* configuration, DnsHints& hints);
  // The process-wide packet trace of every socket.
  static void startGlobalPcapTrace(const char* path);
  static void stopGlobalPcapTrace();
  // Drops the domain discovery (stopped, listener removed).
  void releaseDomainDiscovery();
  // The name a TLS P-CSCF's certificate is checked against when discovery
  // gave none: "Client.PcscfTlsName", the overriding or provisioned P-CSCF
  // name, else the proxy's address text.
  aString tlsNameForProxy(const Uri& proxy);
  // Gives the TLS transport that name for the proxy before it connects.
  void nameTlsProxy(SIPTransport* transport, const Uri& proxy);
  // Reports the recorded sign-in failure to the handler, once.
  void reportPendingSignInFailure();
  // (end of sign-in road)

  // ---- provisioning (SIPClientProvisioning.cpp)
  // Turns the provisioned identity and P-CSCF into stack settings.
  bool configStackFromProv();
  // (end of provisioning)

  // ---- registration outcomes (SIPClientRegistration.cpp)
  // The temporary public identity made from the SIM's IMSI and MCC-MNC
  // (sip:<IMSI>@ims.mnc<MNC>.mcc<MCC>.3gppnetwork.org).
  static Uri buildImsiIdentity();
  // The retry plan chosen at construction (null after quit).
  SAL::SmartPtr<RegRetryPlan> getRetryPlan() const { return m_retryPlan; }

 private:
  // True when the response answers a request of another identity than the
  // current one: the result is stale and ignored.
  bool isStaleRegistrationResult(const MessagePtr& response);
  // Starts over with the IMSI-derived identity: timers, transactions, the
  // registration record and subscriptions dropped; REGISTER after the delay.
  void fallBackToImsiIdentity(int32_t delaySeconds);

 public:
  // (end of registration outcomes)

  // ---- network events (SIPClientEvents.cpp)
  void onIpAddressChanged(bool rebind);
  void disconnectTcpSockets();
  void rebindSockets();
  // Whether calls should use secure RTP (asked when REGISTER is built).
  bool useSecureRtp();
 private:
  // The filter of technology changes without an address change: true when
  // this change is to be ignored (a check of the address is scheduled).
  bool filterTechnologyChange(int32_t technology);
 public:
  // (end of network events)

  // ---- reg event (SIPClientRegInfo.cpp)
  void createRegInfo(SAL::SmartPtr<RegInfo3gpp>& out, int32_t flag) override;
  void createRegInfoListener(SAL::SmartPtr<SubscriptionListener>& out, int32_t flag) override;
  void subscribeRegEvent(SubscriptionPtr& out, const Uri& resource, int32_t expires,
                         SubscriptionListener* listener) override;
  // The registration, for the reg-event object's rescheduling.
  SAL::SmartPtr<Registration> getRegistration() {
    SAL::MutexLock lock(m_registrationLock);
    return m_registration;
  }
  // Cuts the reg-event objects' reference to this client (at quit).
  void detachRegInfo();
  // (end of reg event)

 protected:
  // Steps of the sign-in road that the timers start.
  virtual void performPcscfDiscovery(uint32_t delayMs);
  // Arms "REREGISTER" with the retry action after the delay in seconds.
  virtual void retryRegistration(int32_t delaySeconds, int32_t action);
  virtual void initProvisioning(const char* imsi);
  // Arms a client timer (replacing an earlier arming of the same token).
  void armTimer(TimerToken& token, uint32_t delayMs, intptr_t argument);
  // Records the time of an IP address change (on the timer manager's clock).
  void markAddressChange();

  TimerToken m_reconnectTimer{"RECONNECT", true};
  TimerToken m_reconnectTimeoutTimer{"RECONNECT_TIMEOUT", true};
  TimerToken m_reRegisterTimer{"REREGISTER", true};
  TimerToken m_sessionDisconnectTimer{"SESSION_DISCON", true};
  TimerToken m_checkRoutingTimer{"CHECK_ROUTING", true};
  TimerToken m_unregisteringEnablersTimer{"UNREGISTERING_ENABLERS", true};
  TimerToken m_setStateTimer{"SET_STATE", true};
  TimerToken m_domainDiscoveryTimer{"DOMAIN_DISCOVERY", true};

 private:
  void cancelTimers();
  // With a factory installed and no manager yet: makes the manager and
  // initialises it (at sign-in, once provisioning is applied).
  void createPresenceManager();
  void onReRegisterTimer(int32_t action);
  void onReconnectTimer();
  // The transport in use is connected to the proxy and no REGISTER still
  // waits for that connection.
  bool reachedProxy();
  // Called on the primary handler when one is set; false when none.
  bool hasClientHandler() const { return m_clientHandler.hasHandler(); }
  SAL::SmartPtr<ClientHandler> clientHandler() const { return m_clientHandler.getHandler(); }

  // Client state (numbers in ClientState).
  std::atomic<int32_t> m_state{CLIENT_UNREGISTERED};
  SAL::HandlerHolder<ClientHandler> m_clientHandler;  // the primary handler
  SAL::SmartPtr<SIPStack> m_stack;
  SAL::SmartPtr<SAL::TimerManager> m_timerManager;  // taken from the stack
  // Read on the network and provisioning threads while quit() lets it go.
  SAL::Mutex m_registrationLock;
  SAL::SmartPtr<Registration> m_registration SAL_GUARDED_BY(m_registrationLock);
  MessagePtr m_registrationResponse{nullptr};  // the response of the first successful REGISTER
  SAL::SmartPtr<SubscriptionManager> m_subscriptionManager;
  SAL::SmartPtr<DialogManager> m_dialogManager;  // held only to be released at quit
  SAL::SmartPtr<HTTPTransport> m_httpTransport;
  SAL::SmartPtr<XdmsResourceSubscriber> m_xdmsSubscriber;
  SAL::SmartPtr<XCAPClient> m_xcapClient;  // the authenticating XCAP client
  // Let go by quit while the socket thread may read them (a provisioning
  // answer changing the service scheme): read as copies under a leaf lock.
  SAL::SmartPtr<RCS::OptionsManagerImpl> optionsManager() const SAL_EXCLUDES(m_capabilitiesLock) {
    SAL::MutexLock lock(m_capabilitiesLock);
    return m_optionsManager;
  }
  mutable SAL::Mutex m_capabilitiesLock;
  SAL::SmartPtr<RCS::OptionsManagerImpl> m_optionsManager SAL_GUARDED_BY(m_capabilitiesLock);
  SAL::SmartPtr<RCS::RcseCapabilities> m_capabilities SAL_GUARDED_BY(m_capabilitiesLock);
  SAL::SmartPtr<Provisioning> m_provisioning;  // may be null: no provisioning configured
  SAL::SmartPtr<ClientConfigurationObject> m_configuration;
  SAL::SmartPtr<SIPStackIdentity> m_identity;  // null until provisioning gives one
  Platform::NamedMutex m_singleInstance;  // "Ulmar.Stack.<identity>" while signed in, when claimed

  // The eight timer tokens are above (protected); beside "REREGISTER":
  int32_t m_reRegisterAction = 0;  // the pending retry action

  SAL::Array<aString> m_pendingEnablers;  // enablers that asked for time at sign-out
  SAL::SmartPtr<SAL::PcapFile> m_packetTrace;

  bool m_signInFailurePending = false;
  int32_t m_signInFailureReason = REASON_FAILED_UNKNOWN;
  SimpleMessage m_signInFailureResponse;

  OperatorSettings m_operatorSettings;

  SAL::Mutex m_discoveryLock;
  SAL::SmartPtr<DomainDiscoveryImpl> m_domainDiscovery SAL_GUARDED_BY(m_discoveryLock);  // made on first discovery

  SAL::SmartPtr<ServiceSchemeImpl> m_serviceScheme;
  SAL::SmartPtr<MobileTech> m_technologyTracker;
  SAL::SmartPtr<MobileTechSimple> m_mobileTech;  // the same object as the tracker
  SAL::SmartPtr<GbaModuleImpl> m_gbaModule;  // the module stores itself here
  SAL::SmartPtr<RegRetryPlan> m_retryPlan;
  SAL::Mutex m_uriFormatterLock;
  SAL::SmartPtr<UriFormatterImpl> m_uriFormatter SAL_GUARDED_BY(m_uriFormatterLock);  // made on first use
  // Whether the SIM is Chilean: -1 until the first number is formatted.
  std::atomic<int32_t> m_chileFlag{-1};
  SAL::SmartPtr<RefCounter> m_extension;

  bool m_unbindBeforeRegister = false;
  SAL::Host m_registeredAddress;
  SAL::Timeval m_creationTime;
  int64_t m_lastAddressChangeMs = 0;  // ms on the timer manager's clock
  int32_t m_waitReason = -1;
  ProvisioningMessage m_pendingMessage;
  int32_t m_lastTechnology = 0;  // at the last domain discovery
  // The sign-in road adds its SIP port, discovery start, register-when-
  // connected flag and the addresses of the network-change handling;
  // provisioning adds its counter of applied configurations.
  aString m_imsi;

  // ---- fields of the sign-in road
  uint16_t m_sipPort = 0;
  int64_t m_discoveryStartMs = 0;  // tick count at the last discovery start
  std::atomic<bool> m_registerWhenConnected{false};
  // Transport set-up on a network thread and quit() exclude each other: a
  // transport made while the stack quits would never be closed.
  SAL::Mutex m_transportInitLock;
  bool m_bQuit SAL_GUARDED_BY(m_transportInitLock) = false;
  // Set as quit() starts: a transport event the stack delivers afterwards (a
  // connection it was making, refused or closed late) changes nothing.
  std::atomic<bool> m_quitStarted{false};
  // Arming a timer and quit() exclude each other: a timer armed after quit
  // has removed the client's timers would hold the client (its stack and
  // transports) alive for good. A leaf lock around the timer manager's own.
  SAL::Mutex m_timerArmLock;
  bool m_timersClosed SAL_GUARDED_BY(m_timerArmLock) = false;
  // TLS proxies whose certificate name came from discovery.
  SAL::Array<SAL::Host> m_tlsNamedProxies SAL_GUARDED_BY(m_discoveryLock);
  // (end of sign-in fields)

  // ---- fields of provisioning
  int32_t m_provisioningCounter = 0;  // configurations applied so far
  // (end of provisioning fields)

  // ---- fields of registration outcomes
  // (end of registration fields)

  // ---- fields of network events
  // Set for the duration of one onDisconnected (socket-queue thread).
  std::atomic<bool> m_handlingDisconnection{false};
  int32_t m_lastConnectionEvent = 0;
  int32_t m_lastValidTechnology = 0;
  int64_t m_lastValidTechnologyMs = 0;
  SAL::Host m_recordedLocalAddress;
  SAL::Host m_lastKnownAddress;
  SAL::Host m_lastDnsAddress;
  // (end of network-event fields)

  // ---- fields of the reg event
  // The weak reference the reg-event objects share (has its own lock).
  RegInfoClientSlot m_regInfoSlot;
  // (end of reg-event fields)

  SAL::Handlers<ClientStateListener> m_listeners{};  // has its own lock
  // The presence manager, when the presence library made one.
  SAL::Mutex m_presenceLock;
  PresenceManagerPtr m_presenceManager SAL_GUARDED_BY(m_presenceLock);
  // Forwards state changes to an auto-configuration provisioning object.
  SAL::SmartPtr<ClientStateListener> m_autoconfigForwarder;
};

}  // namespace SIP
