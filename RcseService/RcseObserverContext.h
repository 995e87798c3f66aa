#pragma once
// The observer's context: the configuration of the SDK for one signed-in
// life and the client it creates. The constructor fills the SDK
// configuration store (built-in profile, fixed values, operator files chosen
// by the provisioning type, handset values) and creates the client;
// LoadConfig prepares a manual sign-in; Store writes the proxy and identity
// the stack uses back to the phone side.
//
// Entered from the observer's callers, one at a time; no lock of its own.
#include <map>
#include <string>

#include "Enablers/Client/impl/SIPClient.h"
#include "RcseService/RcseConfigurationInterface.h"
#include "RcseService/RcseObserverContextInterface.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/OS/TimerManager.h"

class RcseObserverContext : public RcseObserverContextInterface {
 public:
  // observerSink: where values meant for the SDK store go (the observer);
  // null sends them to the phone-side configuration as well. handler: the
  // client's primary handler, or null. timers: the client's timer manager
  // (null: its own).
  RcseObserverContext(RcseConfigurationMonitor* monitor, RcseConfigValueSink* observerSink,
                      ClientHandler* handler, SAL::TimerManager* timers = nullptr);
  ~RcseObserverContext() override;
  RcseObserverContext(const RcseObserverContext&) = delete;
  RcseObserverContext& operator=(const RcseObserverContext&) = delete;

  SAL::SmartPtr<SIP::SIPClient>& Client() override { return m_client; }
  RCS::RcseCapabilities* CapsManager() override;

  // Manual configuration before a manual sign-in: the domain's manual file,
  // the proxy, the identity and its credentials. The client must exist.
  void LoadConfig();
  // The proxy and identity in use, back to the phone side.
  void Store();

  // Gives the process-wide DNS resolver the IPv4 name server of the bearer
  // in use (Wi-Fi's on Wi-Fi when set, else the cellular one); without one
  // the resolver keeps what it has.
  void SetNameServer();

  // Opens the process-wide packet capture, named from the current UTC time,
  // when packet tracing is on; an open capture goes on unchanged.
  void StartPcapTrace();
  // Closes the process-wide packet capture (only while a client exists).
  void StopPcapTrace();

  // Traces the effective configuration: identity, proxy, a fixed list of
  // keys, the REGISTER feature tags and the capabilities per bearer.
  void Print();

  // After a successful provisioning: the values this phone requires, then
  // the operator's "cfg_ac_" files into the SDK store (later files win).
  void LoadOperatorSpecifigConfig();

  // The known-domain entry's "name" for a domain; empty when unknown.
  std::string KnownDomainName(const std::string& domain) const;

 private:
  void StartupConfiguration();
  void ReadOperatorFile(const char* prefix, const char* name, RcseConfigName kind, bool intoSdk, bool intoService);
  void SetQuarrolBaseline(const std::string& domain);

  RcseConfigurationMonitor* m_monitor;
  RcseConfigValueSink* m_observerSink;
  SAL::SmartPtr<SIP::SIPClient> m_client;
  // Domain -> its named values; only "name" is read.
  std::map<std::string, std::map<std::string, std::string>> m_knownDomains;
};
