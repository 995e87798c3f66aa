#pragma once
// The real service: owns the phone side (configuration monitor, chat
// application, capability monitor, video-share application and the service
// observer), receives every uplink command and is the gate of every
// downlink event.
//
// Threads: construction, Start, Stop and destruction on the thread that
// drives the proxy, and Stop also on a bridge thread (command 111), one
// Stop ending the observer and the monitors at a time;
// OnCapabilityMonitorReady on the capability monitor's threads, serialised
// here so the observer is initialised once (and not again once Stop or the
// destruction has begun to end it); the
// observer's reports on the stack's threads; commands on the bridge's
// worker threads, one at a time; OkToProceed on any producer's thread.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "Penlark/PenlarkUplink.h"
#include "RcseService/RcseIpcDatapath.h"
#include "RcseService/RcseObserverInterfaces.h"
#include "RcseService/RcseServiceExports.h"
#include "SAL/Containers/SmartPtr.h"

class RcseAppWatcher;
class RcseConfigurationMonitor;
class RcseChatApplication;
class RcseVsApplication;

// What the service hands the observer it creates.
struct RcseObserverParts {
  RcseObserverCallback* listener;
  RcseChatApplication* chat;
  RcseVsApplication* vs;
  RcseCapabilityMonitor* capabilityMonitor;
  RcseConfigurationMonitor* configuration;
};
using RcseObserverFactory = std::function<SAL::SmartPtr<RcseObserverControl>(const RcseObserverParts&)>;

class RcseService : public RcseServiceInterface,
                    public RcseCapabilityMonitorObserver,
                    public RcseObserverCallback,
                    public IPenlarkUplinkObserver,
                    public RcseEventGate {
 public:
  static constexpr size_t HubGuidBufferSize = 50;
  static constexpr size_t LanguageBufferSize = 10;

  explicit RcseService(RcseAppWatcher* hubWatcher);
  ~RcseService() override;
  RcseService(const RcseService&) = delete;
  RcseService& operator=(const RcseService&) = delete;

  // The observer the service creates from now on (null: the real one). For
  // tests that give the service a recording observer.
  static void SetObserverFactory(RcseObserverFactory factory);

  // RcseServiceInterface
  int32_t Start() override;
  void Stop() override;

  // RcseCapabilityMonitorObserver
  void OnCapabilityMonitorReady(bool available) override;

  // RcseObserverCallback
  void OnRcseObserverInitialized(RcseObserverCommands* commands, RcseVsCommands* vsCommands,
                                 RcseObserverServices* services) override;
  void OnRcseObserverUnInitialized() override;
  void OnRcseObserverReady(bool registered) override;

  // IPenlarkUplinkObserver: the dispatcher.
  void DataReceived(CRcseRpcData& data) override;
  void ClientConnected() override;
  void ClientDisconnected() override;

  // RcseEventGate
  bool OkToProceed(RcseIpcCommandEvent& event, int32_t& useBackgroundAgent) override;
  int32_t UseBackGroundAgent(RcseIpcCommandEvent& event);
  void SaveEventToLowPriorityQueue(RcseIpcCommandEvent& event);

  static bool IsAppRunning();
  static bool IsRcseHubAtForeground();

  // "hubguid.txt" and "hublang.txt" of the shared folder: 100 bytes of
  // UTF-16LE, zero-padded. The getters fill at most 49 (9) bytes and a zero.
  static bool GetHubGuid(char (&out)[HubGuidBufferSize]);
  static bool SetHubGuid(const char* text);
  static bool GetHandsetLanguage(char (&out)[LanguageBufferSize]);
  static bool SetHandsetLanguage(const char* text);

  // Event classes of the gate.
  enum class EventClass { Attention, LowPriority, ForegroundOnly, Always };
  static EventClass ClassOf(int32_t code);
  static bool IsNotifying(int32_t code);

  RcseConfigurationMonitor& Configuration();
  RcseCapabilityMonitor& CapabilityMonitor() { return *m_capabilityMonitor; }

 private:
  void DataReceivedServiceNotReady(int32_t code, IRcseIpcArg& argument);
  void Dispatch(int32_t code, IRcseIpcArg& argument);
  void SendLocalUnRegistered();
  // From a Stop or the destruction on: readiness reports leave the observer
  // alone (a Start allows them again).
  void EndReadiness();

  std::unique_ptr<RcseConfigurationMonitor> m_configuration;
  std::unique_ptr<RcseChatApplication> m_chat;
  std::unique_ptr<RcseCapabilityMonitor> m_capabilityMonitor;
  std::unique_ptr<RcseVsApplication> m_vs;
  SAL::SmartPtr<RcseObserverControl> m_observer;
  std::atomic<RcseObserverCommands*> m_commands{nullptr};
  std::atomic<RcseVsCommands*> m_vsCommands{nullptr};
  RcseAppWatcher* m_hubWatcher;
  std::mutex m_readyLock;  // one readiness report at a time
  bool m_initialised = false;  // guarded by m_readyLock
  bool m_stopping = false;     // guarded by m_readyLock
  // One Stop at a time ends the observer and the monitors (the host's and
  // command 111's may come together); taken before the observer's locks.
  std::mutex m_stopLock;
};
