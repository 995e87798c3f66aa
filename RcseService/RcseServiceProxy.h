#pragma once
// The service object the host drives: a proxy that keeps the real service
// running only while the hub application is installed. It runs a stub on the
// datapath until then (commands 48 and 111), asks the hub watcher on its own
// thread (every hour, or every 30 s while a decision is pending) and starts
// the real service at Start, on the watcher's word or on command 48; when the
// hub is uninstalled it stops the real service, wipes the databases and ends
// the process.
//
// Threads: the host's thread (construction, Start, Stop, destruction), the
// proxy's loop thread, and the bridge's worker threads through the stub.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "Penlark/PenlarkUplink.h"
#include "RcseService/RcseAppWatcher.h"
#include "RcseService/RcseServiceExports.h"

// The proxy's second interface, given to the stub.
class RcseServiceStarter {
 public:
  virtual ~RcseServiceStarter() = default;
  // True when the real service runs after the call.
  virtual bool OnServiceStart() = 0;
  virtual bool IsServiceStarted() = 0;
};

// How the loop waits: until woken() holds (true) or ms ran out (false).
// Tests run the loop's 30 s / 1 h waits on their own clock.
class RcseProxyClock {
 public:
  virtual ~RcseProxyClock() = default;
  virtual bool Wait(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, uint32_t ms,
                    const std::function<bool()>& woken) = 0;
};

class RcseServiceStub : public IPenlarkUplinkObserver, public RcseServiceInterface, public RcseAppWatcher {
 public:
  RcseServiceStub(RcseServiceStarter* starter, RcseAppWatcher* hubWatcher);
  ~RcseServiceStub() override;

  // RcseServiceInterface: registers / deregisters with the datapath.
  int32_t Start() override;
  void Stop() override;

  // IPenlarkUplinkObserver
  void DataReceived(CRcseRpcData& data) override;
  void ClientConnected() override {}
  void ClientDisconnected() override {}

  // RcseAppWatcher, fixed answers.
  RcseAppLiveness& IsOneAlive(RcseAppLiveness& result) override;
  void OnHeartbeatReceived(int32_t) override {}
  int32_t WaitForHeartbeat(RcseIpcCommandEvent&, const char*, int32_t) override { return 1; }

 private:
  RcseServiceStarter* m_starter;
  RcseAppWatcher* m_hubWatcher;
};

class RcseServiceProxy : public RcseServiceInterface, public RcseServiceStarter {
 public:
  // Null parts: the hub watcher and the real clock.
  explicit RcseServiceProxy(std::unique_ptr<RcseAppWatcher> hubWatcher = nullptr,
                            std::unique_ptr<RcseProxyClock> clock = nullptr);
  ~RcseServiceProxy() override;
  RcseServiceProxy(const RcseServiceProxy&) = delete;
  RcseServiceProxy& operator=(const RcseServiceProxy&) = delete;

  int32_t Start() override;
  void Stop() override;

  bool OnServiceStart() override;
  bool IsServiceStarted() override;

  // The wait the loop uses next.
  uint32_t WaitTimeout();

 private:
  void MainLoop();
  void HandleRealServiceStop();
  void Wake();

  std::unique_ptr<RcseAppWatcher> m_hubWatcher;
  std::unique_ptr<RcseProxyClock> m_clock;
  std::unique_ptr<RcseServiceStub> m_stub;
  std::mutex m_proxyLock;  // serialises OnServiceStart
  // Set by the destructor: a command 48 still reaching the stub (it may be
  // on its way while the proxy ends) starts no real service any more.
  bool m_ending = false;  // guarded by m_proxyLock
  std::atomic<RcseServiceInterface*> m_service{nullptr};
  // The host's Stop calls on the real service in progress: the loop takes
  // the service away under m_callsLock and deletes it once none is left.
  std::mutex m_callsLock;
  std::condition_variable m_callsDone;
  int32_t m_callsInFlight = 0;  // guarded by m_callsLock
  // The real service is being made and started (on the loop or a bridge
  // thread; it is published before its Start runs): the host's Stop and the
  // loop's stop of an uninstalled hub's service wait until that Start has
  // returned.
  bool m_starting = false;  // guarded by m_callsLock
  std::mutex m_loopLock;
  std::condition_variable m_wake;
  int32_t m_state = 0;         // guarded by m_loopLock: 0 running, 3 stop asked, 4 ended
  bool m_signalled = false;    // guarded by m_loopLock
  uint32_t m_timeout = RcseAppWatcher::LongWait;  // guarded by m_loopLock
  std::thread m_thread;
};
