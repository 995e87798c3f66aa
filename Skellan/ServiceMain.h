#pragma once
// The service's life once started: the status reports to the service
// manager, the control handler, and SvcInit, which prepares the folders,
// picks and starts the service object, waits for the stop control, then
// stops, deletes and unloads it.
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <string>

#include "RcseService/RcseServiceExports.h"
#include "Skellan/HostLog.h"
#include "Skellan/HostMutex.h"
#include "Skellan/NotifySocket.h"

namespace Skellan {

// Service states, as reported.
enum : uint32_t {
  SERVICE_STOPPED = 1,
  SERVICE_START_PENDING = 2,
  SERVICE_STOP_PENDING = 3,
  SERVICE_RUNNING = 4,
};

// Controls: the signals of the control thread map to these.
enum : uint32_t {
  SERVICE_CONTROL_STOP = 1,
  SERVICE_CONTROL_INTERROGATE = 4,
  SERVICE_CONTROL_SHUTDOWN = 5,
  SERVICE_CONTROL_PARAMCHANGE = 6,
  SERVICE_CONTROL_POWEREVENT = 13,
  SERVICE_CONTROL_PRESHUTDOWN = 15,
};

// The controls accepted in every state but start pending.
inline constexpr uint32_t kControlsAccepted = 0x145;

// The status record, as last reported.
struct ServiceStatus {
  uint32_t dwServiceType = 0x10;
  uint32_t dwCurrentState = 0;
  uint32_t dwControlsAccepted = 0;
  uint32_t dwWin32ExitCode = 0;
  uint32_t dwServiceSpecificExitCode = 0;
  uint32_t dwCheckPoint = 0;
  uint32_t dwWaitHint = 0;
};

// What the program links against: the system copy's factory, an address
// inside the system copy (to find its file), and the soft reset of the local
// state.
struct HostHooks {
  RcseServiceInterface* (*systemFactory)() = nullptr;
  const void* systemAnchor = nullptr;
  void (*softReset)() = nullptr;
};

class ServiceHost {
 public:
  // rcseFolderExisted: whether the shared folder existed at program start.
  ServiceHost(const HostHooks& hooks, const HostLog& log, NotifySocket& notify, std::string updateKeyPath,
              bool rcseFolderExisted);

  // The service's main function: reports start pending, then runs SvcInit.
  void SvcMain();
  // The service's run; returns after it stopped.
  void SvcInit();
  // Fills the status and reports it (one datagram); nothing after stopped.
  void ReportSvcStatus(uint32_t currentState, uint32_t win32ExitCode, uint32_t waitHint) SAL_EXCLUDES(m_lock);
  // Acts on one control (control thread).
  void SvcCtrlHandler(uint32_t control) SAL_EXCLUDES(m_lock);
  // The line of a control without an action.
  void HandleError();
  // Waits until the service accepts controls (start pending is over).
  void WaitForControlsAccepted() SAL_EXCLUDES(m_lock);

  ServiceStatus status() const SAL_EXCLUDES(m_lock);

 private:
  void setStopEvent() SAL_EXCLUDES(m_lock);
  void waitStopEvent() SAL_EXCLUDES(m_lock);

  const HostHooks m_hooks;
  const HostLog& m_log;
  NotifySocket& m_notify;
  const std::string m_updateKeyPath;
  bool m_rcseFolderExisted;  // service thread only

  mutable HostMutex m_lock;
  std::condition_variable_any m_changed;  // status or stop event changed
  ServiceStatus m_status SAL_GUARDED_BY(m_lock);
  uint32_t m_checkPoint SAL_GUARDED_BY(m_lock) = 1;
  bool m_stoppedReported SAL_GUARDED_BY(m_lock) = false;
  bool m_stopEvent SAL_GUARDED_BY(m_lock) = false;  // manual reset, never reset
};

}  // namespace Skellan
