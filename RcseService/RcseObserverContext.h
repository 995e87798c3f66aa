#pragma once
// The observer's context: the configuration of the SDK for one signed-in
// life and the client it creates. The constructor fills the SDK
// configuration store (built-in profile, fixed values, operator files chosen
// by the provisioning type, handset values) and creates the client;
// LoadConfig prepares a manual sign-in; Store writes the proxy and identity
// the stack uses back to the phone side.
//
// Entered from the observer's callers, one at a time, except that a DeInit
// on another thread may end it (Quit) while a provisioning report builds its
// parts (UseConfig): the parts are read and replaced under a lock of their
// own, and a part handed in after the end is quit, not taken.
// Counted: the observer and whoever took it from the observer hold it; the
// observer ends it (Quit) on its de-initialisation and the last holder frees
// it.
#include <atomic>
#include <map>
#include <string>

#include "Enablers/Client/impl/SIPClient.h"
#include "Enablers/MSRP/MSRPDialogManager.h"
#include "Enablers/RCS/impl/BlockedList.h"
#include "Enablers/RCS/impl/ChatImpl.h"
#include "Enablers/RCS/impl/RcsServicesApi.h"
#include "RcseService/RcseConfigurationInterface.h"
#include "RcseService/RcseObserverContextInterface.h"
#include "RcseService/RcseVsInterface.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/OS/Mutex.h"
#include "SAL/OS/TimerManager.h"

class RcseObserver;

class RcseObserverContext : public RcseObserverContextInterface, public virtual SAL::RefCounter {
 public:
  // observerSink: where values meant for the SDK store go (the observer);
  // null sends them to the phone-side configuration as well. handler: the
  // client's primary handler, or null. timers: the client's timer manager
  // (null: its own).
  RcseObserverContext(RcseConfigurationInterface* monitor, RcseConfigValueSink* observerSink,
                      ClientHandler* handler, SAL::TimerManager* timers = nullptr);
  // The observer's context: the observer is the value sink and the client's
  // handler; a state of shutting down goes back to none.
  RcseObserverContext(RcseConfigurationInterface* monitor, RcseObserver* observer,
                      SAL::TimerManager* timers = nullptr);
  // Quits what Quit has not quit yet, then lets go of everything.
  ~RcseObserverContext() override;
  RcseObserverContext(const RcseObserverContext&) = delete;
  // Ends the context on the caller's thread: the packet capture closes, the
  // video share, the chat, the services, the MSRP dialog manager and the
  // client quit and the observer leaves the capability manager. The handles
  // stay until the context is freed, so that a holder on another thread
  // finds quit objects, never freed ones. Once only; later calls do nothing.
  void Quit();
  // Whether Quit has begun: a report that took the context before its end
  // configures and signs in nothing once it has ended.
  bool Ended() const { return m_quit.load(); }
  RcseObserverContext& operator=(const RcseObserverContext&) = delete;

  SAL::SmartPtr<SIP::SIPClient>& Client() override { return m_client; }
  RCS::RcseCapabilities* CapsManager() override;

  // The facade's one-to-one chat enabler (a test's after SetChat); empty until
  // UseConfig, and empty when the facade runs CPM standalone messaging.
  // Each part is handed out as a counted copy.
  SAL::SmartPtr<RCS::ChatImpl> Chat();
  SAL::SmartPtr<SIP::MSRPDialogManager> Msrp();
  // The block list; empty until UseConfig.
  SAL::SmartPtr<RCS::BlockedList> BlockList();
  // Tests: the chat service and the block list in place of the facade's
  // (the observer becomes the chat service's listener; a chat that is not
  // the facade's is quit when replaced).
  void SetChat(const SAL::SmartPtr<RCS::ChatImpl>& chat);
  void SetBlockList(const SAL::SmartPtr<RCS::BlockedList>& list);
  // The RCS services facade (block list, chat, group chat, file transfer,
  // end-user confirmation, location share); empty until UseConfig.
  // SetServices takes the observer off an earlier facade's end-user
  // confirmation service and quits that facade, takes the new one, its chat
  // and block list (when it has them) and registers the observer as
  // listener of its chat, file transfer, group chat, end-user confirmation
  // and location share (tests hand in their own).
  SAL::SmartPtr<RCS::RcsServices> Services();
  void SetServices(const SAL::SmartPtr<RCS::RcsServices>& services);
  // The video-share interface; empty until UseConfig. A counted handle, so
  // that a command holding it is not cut short by a new UseConfig.
  SAL::SmartPtr<RcseVsInterface> VsInterface();
  bool HasVsInterface();
  // Tests: a video-share interface in place of the one UseConfig makes (an
  // earlier one is quit; after the end, the one handed in is quit instead).
  void SetVsInterface(const SAL::SmartPtr<RcseVsInterface>& vs);
  // Whether a file may be sent with its thumbnail ("APPLICATION/IM/ftThumb"
  // is 1). The client must exist.
  bool IsFTWithThumbAvailable();
  // Once configuration is complete: the MSRP dialog manager and the RCS
  // services (each replacing an earlier one), then the observer's transport
  // monitoring. The client must exist; an ended context does nothing.
  void UseConfig();
  // The REGISTER feature tags (no telephony tag; no file-transfer tag where
  // file transfer goes over HTTP) and the advertised capabilities (no IP
  // voice or video; the own capabilities of the current bearer reported,
  // unless the context has ended by then).
  void SetFeatureTags();
  void SetAdvertisedCaps();
  // Blocks until the client is unregistered, at most timeoutMs (the client
  // state is checked before waiting, so an earlier report is not lost).
  void WaitUntilUnregistered(uint32_t timeoutMs = 10000);
  // The client reports being unregistered: wakes the waiter.
  void OnUnregistered();
  bool IsWaitingForUnregistration();

  // Manual configuration before a manual sign-in: the domain's manual file,
  // the proxy, the identity and its credentials. The client must exist.
  void LoadConfig();
  // The proxy and identity in use, back to the phone side.
  void Store();

  // Opens the process-wide packet capture, named from the current UTC time,
  // when packet tracing is on; an open capture goes on unchanged.
  void StartPcapTrace();
  // Closes the process-wide packet capture (only while a client exists).
  void StopPcapTrace();

  // Traces the effective configuration: identity, proxy, a fixed list of
  // keys, the REGISTER feature tags and the capabilities per bearer.
  void Print();

  // The known-domain entry's "name" for a domain; empty when unknown.
  std::string KnownDomainName(const std::string& domain) const;

 private:
  // Whether the chat is the facade's own (the facade quits it).
  static bool IsServicesChat(const SAL::SmartPtr<RCS::ChatImpl>& chat, const SAL::SmartPtr<RCS::RcsServices>& services);
  void StartupConfiguration();
  void ReadOperatorFile(const char* prefix, const char* name, RcseConfigName kind, bool intoSdk, bool intoService);
  void SetQuarrolBaseline(const std::string& domain);

  RcseConfigurationInterface* m_monitor;
  RcseConfigValueSink* m_observerSink;
  RcseObserver* m_observer = nullptr;
  SAL::SmartPtr<SIP::SIPClient> m_client;
  // The parts UseConfig replaces while Quit or a command reads them. A leaf
  // lock: nothing is called under it. m_quit is set under it, so a part is
  // either taken before the end (and Quit quits it) or not taken at all.
  SAL::Mutex m_partsLock;
  std::atomic<bool> m_quit{false};
  SAL::SmartPtr<SIP::MSRPDialogManager> m_msrp SAL_GUARDED_BY(m_partsLock);
  SAL::SmartPtr<RCS::ChatImpl> m_chat SAL_GUARDED_BY(m_partsLock);
  SAL::SmartPtr<RCS::BlockedList> m_blockList SAL_GUARDED_BY(m_partsLock);
  SAL::SmartPtr<RCS::RcsServices> m_services SAL_GUARDED_BY(m_partsLock);
  // Read by the commands while the lifecycle paths replace it; taken after
  // the end is checked under it, as for the parts.
  SAL::Mutex m_vsLock;
  SAL::SmartPtr<RcseVsInterface> m_vs SAL_GUARDED_BY(m_vsLock);
  // The wait for the client's unregistration.
  SAL::Mutex m_unregisteredLock;
  SAL::Condition m_unregistered;
  int32_t m_waiters SAL_GUARDED_BY(m_unregisteredLock) = 0;
  int32_t m_reports SAL_GUARDED_BY(m_unregisteredLock) = 0;
  // Domain -> its named values; only "name" is read.
  std::map<std::string, std::map<std::string, std::string>> m_knownDomains;
};
