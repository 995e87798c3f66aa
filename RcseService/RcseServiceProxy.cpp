/*
 * Swaps two receivers of uplink commands: the stub listens on the datapath while no real service
 * exists, and the service replaces it once OnServiceStart runs, called from Start, the loop or the
 * stub's command 48. The loop waits, asks the hub watcher, then starts or tears down the service
 * to match. m_service is the shared state: m_proxyLock serialises making it, m_callsLock with
 * m_callsDone keeps the loop from deleting it under the host's Stop, and m_loopLock guards the
 * loop's state, signal and wait time.
 */
#include "RcseService/RcseServiceProxy.h"

#include <unistd.h>

#include <cstdlib>
#include <new>
#include <string>

#include "Platform/DataRoot.h"
#include "RcseService/RcseHubWatcher.h"
#include "RcseService/RcseIpcDatapath.h"
#include "RcseService/RcseService.h"
#include "RcseService/RcseTrace.h"
#include "RcseService/SkellanUtil.h"

namespace {

class SteadyClock : public RcseProxyClock {
 public:
  // The predicate form sleeps on after a spurious wakeup and returns woken() at the end, so false
  // means the time ran out with nothing signalled. The lock is released during the sleep and held
  // again on return.
  bool Wait(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, uint32_t ms,
            const std::function<bool()>& woken) override {
    return wake.wait_for(lock, std::chrono::milliseconds(ms), woken);
  }
};

}  // namespace

// ---- Stub

RcseServiceStub::RcseServiceStub(RcseServiceStarter* starter, RcseAppWatcher* hubWatcher)
    : m_starter(starter), m_hubWatcher(hubWatcher) {}

RcseServiceStub::~RcseServiceStub() {
  Stop();
  RcseIpcDatapath::GetInstance().Close();
}

int32_t RcseServiceStub::Start() {
  RCSE_TRACE_ENTRY("RcseServiceStub::Start");
  const bool opened = RcseIpcDatapath::GetInstance().Open(this);
  RCSE_TRACE_EXIT("RcseServiceStub::Start");
  return opened ? 1 : 0;
}

// Takes the stub off the datapath but leaves Close to the destructor, since the real service takes
// over after this call.
void RcseServiceStub::Stop() {
  RCSE_TRACE_ENTRY("RcseServiceStub::Stop");
  RcseIpcDatapath::GetInstance().DeregisterObserver(this);
  RCSE_TRACE_EXIT("RcseServiceStub::Stop");
}

RcseAppLiveness& RcseServiceStub::IsOneAlive(RcseAppLiveness& result) {
  result.status = 0;
  result.nextWait = 0;
  return result;
}

void RcseServiceStub::DataReceived(CRcseRpcData& data) {
  constexpr const char* Method = "RcseServiceStub::DataReceived";
  RCSE_TRACE_ENTRY(Method);
  try {
    const int32_t code = static_cast<int32_t>(data.CommandName());
    // Reported before decoding, so a command whose argument cannot be decoded still reaches the
    // watcher.
    if (m_hubWatcher) m_hubWatcher->OnHeartbeatReceived(code);
    if (data.DecodeArgument() == 1) {
      const int32_t decoded = static_cast<int32_t>(data.CommandName());
      RCSE_TRACE_LINE(Method, "Command received from client in STUB!!!" << decoded);
      IpcArgRecord& argument = data.Argument();
      if (decoded == 48) {
        RcseService::SetHandsetLanguage(argument.GetText4());
        // The language is stored either way, but a guid that cannot be stored starts nothing.
        // OnServiceStart runs right here on the bridge thread and calls Stop on this very stub, so
        // deregistering has to work from inside DataReceived.
        if (RcseService::SetHubGuid(argument.GetText2()) && m_starter) m_starter->OnServiceStart();
      } else if (decoded == 111) {
        Stop();
        SkellanUtil::Restart();
      }
    }
  } catch (...) {
    RCSE_TRACE_TEXT(Method, "CATHED EXCEPTION!");
  }
  RCSE_TRACE_EXIT(Method);
}

// ---- Proxy

RcseServiceProxy::RcseServiceProxy(std::unique_ptr<RcseAppWatcher> hubWatcher, std::unique_ptr<RcseProxyClock> clock)
    : m_hubWatcher(hubWatcher ? std::move(hubWatcher) : std::make_unique<RcseHubWatcher>()),
      m_clock(clock ? std::move(clock) : std::make_unique<SteadyClock>()) {
  RCSE_TRACE_ENTRY("RcseServiceProxy::RcseServiceProxy");
  // Made before the thread, because the loop uses m_stub when it starts or stops the service.
  m_stub = std::make_unique<RcseServiceStub>(this, m_hubWatcher.get());
  try {
    m_thread = std::thread([this] { MainLoop(); });
  } catch (const std::system_error&) {
    // No loop: no periodic checks.
  }
  RCSE_TRACE_EXIT("RcseServiceProxy::RcseServiceProxy");
}

RcseServiceProxy::~RcseServiceProxy() {
  RCSE_TRACE_ENTRY("RcseServiceProxy::~RcseServiceProxy");
  {
    std::lock_guard<std::mutex> hold(m_loopLock);
    // Set under m_loopLock, so the loop either sees it before going to sleep or is already waiting
    // when the notification comes.
    m_state = 3;
    m_signalled = true;
  }
  m_wake.notify_all();
  // Joined before the service is touched: afterwards the loop can neither start a service nor be
  // in the middle of deleting one.
  if (m_thread.joinable()) m_thread.join();
  {
    // A start in flight on a bridge thread (command 48 in the stub) ends
    // before the service is taken; none begins from here on.
    std::lock_guard<std::mutex> hold(m_proxyLock);
    m_ending = true;
  }
  // The service and the stub both hold a plain pointer to the watcher, so the watcher goes last.
  // The stub's destructor closes the datapath, hence only after the service is gone.
  delete m_service.exchange(nullptr);
  m_stub.reset();
  m_hubWatcher.reset();
  RCSE_TRACE_EXIT("RcseServiceProxy::~RcseServiceProxy");
}

void RcseServiceProxy::Wake() {
  {
    std::lock_guard<std::mutex> hold(m_loopLock);
    // Ends the loop's current wait and makes it begin another with the present m_timeout; it does
    // not trigger a hub check.
    m_signalled = true;
  }
  m_wake.notify_all();
}

uint32_t RcseServiceProxy::WaitTimeout() {
  std::lock_guard<std::mutex> hold(m_loopLock);
  return m_timeout;
}

int32_t RcseServiceProxy::Start() {
  constexpr const char* Method = "RcseServiceProxy::Start";
  RCSE_TRACE_ENTRY(Method);
  RCSE_TRACE_TEXT(Method, "Starting service stub");
  const int32_t stubStarted = m_stub->Start();
  RCSE_TRACE_TEXT(Method, "Checking if hub is installed");
  RcseAppLiveness liveness;
  m_hubWatcher->IsOneAlive(liveness);
  {
    std::lock_guard<std::mutex> hold(m_loopLock);
    m_timeout = liveness.nextWait;
  }
  if (liveness.status == RcseAppWatcher::Installed) {
    RCSE_TRACE_TEXT(Method, "Hub installation detected!!");
    const bool started = OnServiceStart();
    RCSE_TRACE_EXIT(Method);
    return started ? 1 : 0;
  }
  RCSE_TRACE_TEXT(Method, "Check if hub is installed a bit later ...");
  // Without this the new wait would apply only after the old one. For example, a loop sitting in
  // its one-hour wait drops it and waits the 30 s just stored.
  Wake();
  RCSE_TRACE_EXIT(Method);
  return stubStarted;
}

void RcseServiceProxy::Stop() {
  RCSE_TRACE_ENTRY("RcseServiceProxy::Stop");
  RcseServiceInterface* service = nullptr;
  {
    // A service still starting is stopped once its Start has returned.
    std::unique_lock<std::mutex> hold(m_callsLock);
    m_callsDone.wait(hold, [this] { return !m_starting; });
    service = m_service.load();
    // Counted under the same hold that reads the pointer, so HandleRealServiceStop cannot delete
    // the service in between. The pointer stays in m_service after the Stop, which keeps the loop
    // from making a second service.
    if (service) ++m_callsInFlight;
  }
  if (service) {
    service->Stop();
    {
      std::lock_guard<std::mutex> hold(m_callsLock);
      --m_callsInFlight;
    }
    m_callsDone.notify_all();
  } else {
    m_stub->Stop();
  }
  RCSE_TRACE_EXIT("RcseServiceProxy::Stop");
}

bool RcseServiceProxy::OnServiceStart() {
  constexpr const char* Method = "RcseServiceProxy::OnServiceStart";
  RCSE_TRACE_ENTRY(Method);
  int32_t result = 1;
  {
    // Held until service->Start returns: a second caller waits here, then finds m_service set and
    // makes no other.
    std::lock_guard<std::mutex> hold(m_proxyLock);
    if (m_ending) {
      RCSE_TRACE_TEXT(Method, "Service proxy is ending, real RCSe service not started");
      result = 0;
    } else if (!m_service.load()) {
      RCSE_TRACE_TEXT(Method, "Starting real RCSe service...");
      {
        std::lock_guard<std::mutex> hold(m_callsLock);
        // Raised before m_service is published, so whoever waits for it to drop never gets a
        // service whose Start is still running.
        m_starting = true;
      }
      m_stub->Stop();
      RcseServiceInterface* service = new RcseService(m_hubWatcher.get());
      m_service = service;
      result = service->Start();
      {
        std::lock_guard<std::mutex> hold(m_callsLock);
        m_starting = false;
      }
      m_callsDone.notify_all();
      RCSE_TRACE_TEXT(Method, "Real RCSe service is started");
    } else {
      RCSE_TRACE_TEXT(Method, "Real RCSe service was already started");
    }
  }
  RCSE_TRACE_EXIT(Method);
  return result != 0;
}

bool RcseServiceProxy::IsServiceStarted() { return m_service.load() != nullptr; }

void RcseServiceProxy::HandleRealServiceStop() {
  constexpr const char* Method = "RcseServiceProxy::HandleRealServiceStop";
  RCSE_TRACE_ENTRY(Method);
  const std::string guidFile = Platform::folderPathWithSlash(Platform::Folder::Shared) + "hubguid.txt";
  if (unlink(guidFile.c_str()) != 0) RCSE_TRACE_TEXT(Method, "Failed to delete hub guid file");
  RcseServiceInterface* service = nullptr;
  {
    // A service still starting (command 48 on a bridge thread) is taken
    // once its Start has returned.
    std::unique_lock<std::mutex> hold(m_callsLock);
    m_callsDone.wait(hold, [this] { return !m_starting; });
    // From here on a Stop from the host finds null and turns to the stub; those that already had
    // the pointer are counted in m_callsInFlight.
    service = m_service.exchange(nullptr);
  }
  if (service) {
    service->Stop();
    {
      // A Stop from the host that took the service before it went away
      // returns before the service is deleted.
      std::unique_lock<std::mutex> hold(m_callsLock);
      m_callsDone.wait(hold, [this] { return m_callsInFlight == 0; });
    }
    delete service;
    RCSE_TRACE_TEXT(Method, "Deleting all databases");
    // Comes after the delete, so the service is no longer running when its databases go.
    SkellanUtil::SoftReset();
    RCSE_TRACE_TEXT(Method, "Doing restart.");
    SkellanUtil::Restart();
  }
  // Reached when there was no service to take, or should Restart return: the stub then listens for
  // command 48 again.
  m_stub->Start();
  RCSE_TRACE_EXIT(Method);
}

// Holds m_loopLock except while sleeping or checking. The first check comes only after a full
// wait, as Start makes its own at once. A status that is neither Installed nor Uninstalled changes
// nothing but the next wait.
void RcseServiceProxy::MainLoop() {
  constexpr const char* Method = "RcseServiceProxy::MainLoop";
  RCSE_TRACE_ENTRY(Method);
  std::unique_lock<std::mutex> lock(m_loopLock);
  if (m_state >= 3) RCSE_TRACE_TEXT(Method, "MainLoop: STOP signalled");
  while (m_state < 3) {
    RCSE_TRACE_LINE(Method, "MainLoop: WaitForSingleObject wait: " << m_timeout);
    const bool woken = m_clock->Wait(lock, m_wake, m_timeout, [this] {
      return m_signalled || m_state >= 3;
    });
    m_signalled = false;
    RCSE_TRACE_LINE(Method, "MainLoop: WaitForSingleObject res: " << (woken ? 0 : 258));
    if (m_state >= 3) {
      RCSE_TRACE_TEXT(Method, "STOP was signalled");
      break;
    }
    // A signal other than the end only means that m_timeout may have changed.
    if (woken) {
      RCSE_TRACE_TEXT(Method, "MainLoop: Continue waiting");
      continue;
    }
    // Starting or stopping the service can take long, and Wake, WaitTimeout and the destructor
    // need this lock meanwhile. An end asked for during the check is seen by the loop condition,
    // without another wait.
    lock.unlock();
    RcseAppLiveness liveness;
    m_hubWatcher->IsOneAlive(liveness);
    if (liveness.status == RcseAppWatcher::Installed && !IsServiceStarted()) {
      RCSE_TRACE_TEXT(Method, "Hub installation detected!!");
      OnServiceStart();
    } else if (liveness.status == RcseAppWatcher::Uninstalled && IsServiceStarted()) {
      RCSE_TRACE_TEXT(Method, "Shutdown of rcse service starts...");
      HandleRealServiceStop();
    }
    lock.lock();
    m_timeout = liveness.nextWait;
  }
  m_state = 4;
  RCSE_TRACE_EXIT(Method);
}

// ---- Exports

RcseServiceInterface* RcseServiceFactory::NewInstance() {
  static std::once_flag once;
  std::call_once(once, [] {
    RcseTrace::Register();
    std::atexit([] { RcseTrace::Unregister(); });
  });
  // Null when there is no memory for the proxy object.
  return new (std::nothrow) RcseServiceProxy();
}

extern "C" RcseServiceInterface* RCS_CreateServiceInstance() { return RcseServiceFactory().NewInstance(); }

// A number equal to the key answers 0: the XOR gives 0, which rotation and multiplication leave as
// it is.
extern "C" uint32_t RCS_Version(uint32_t number) { return RcseVersionHandshake(number); }
