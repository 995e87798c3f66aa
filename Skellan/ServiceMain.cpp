/*
 * Runs the service on one thread while another delivers controls to it. The service thread reports
 * start pending, prepares folders, starts the selected object, reports running and then sleeps
 * until the stop event is set. The control thread first waits until controls are accepted, then
 * passes them to the handler, which reports stop pending and sets that event. Both share the
 * status record and the stop flag under m_lock, and m_changed wakes whichever side waits for a
 * change.
 */
#include "Skellan/ServiceMain.h"

#include <unistd.h>

#include <utility>

#include "Platform/DataRoot.h"
#include "Skellan/UpdateSelection.h"

namespace Skellan {

ServiceHost::ServiceHost(const HostHooks& hooks, const HostLog& log, NotifySocket& notify, std::string updateKeyPath,
                         bool rcseFolderExisted)
    : m_hooks(hooks),
      m_log(log),
      m_notify(notify),
      m_updateKeyPath(std::move(updateKeyPath)),
      m_rcseFolderExisted(rcseFolderExisted) {}

void ServiceHost::SvcMain() {
  ReportSvcStatus(SERVICE_START_PENDING, 0, 3000);
  SvcInit();
}

void ServiceHost::SvcInit() {
  // A device whose shared folder is new starts without stored state.
  const bool folderIsNew = !m_rcseFolderExisted;
  if (folderIsNew) {
    Platform::ensureFolder(Platform::Folder::Shared);
    m_rcseFolderExisted = true;
  }
  if (folderIsNew) {
    m_log.line("first start: wiping the local state");
    // Runs before a service object is selected or started, so none sees the old state. The hook
    // may be null.
    if (m_hooks.softReset) m_hooks.softReset();
  }
  Platform::ensureFolder(Platform::Folder::Transfer);
  Platform::ensureFolder(Platform::Folder::SharedUpdate);

  SelectionSettings settings;
  settings.updateFolder = Platform::folderPath(Platform::Folder::SharedUpdate);
  settings.systemCopyPath = SystemCopyPathOf(m_hooks.systemAnchor);
  settings.updateKeyPath = m_updateKeyPath;
  settings.serviceUid = geteuid();
  settings.systemFactory = m_hooks.systemFactory;
  RcseServiceInterface* service = SelectServiceInstance(settings, m_log);

  const bool started = service && service->Start() != 0;
  // A missing object or a failed Start still counts as running, with exit code 2: the host stays
  // up and waits for a stop control like a started one.
  ReportSvcStatus(SERVICE_RUNNING, started ? 0 : 2, 0);
  m_log.line(started ? "started" : "start failed (2)");

  waitStopEvent();

  if (service) {
    service->Stop();
    delete service;
  }
  // Comes after the delete, since the object's destructor may be code of the library being
  // unloaded.
  FreeDll();
  ReportSvcStatus(SERVICE_STOPPED, 0, 0);
  m_log.line("stopped");
}

void ServiceHost::ReportSvcStatus(uint32_t currentState, uint32_t win32ExitCode, uint32_t waitHint) {
  // Held through the send as well, so datagrams leave in the order of the status changes.
  HostLock lock(m_lock);
  // Stopped is final: a handler that reports late cannot move the state back.
  if (m_stoppedReported) return;
  m_status.dwCurrentState = currentState;
  m_status.dwWin32ExitCode = win32ExitCode;
  m_status.dwWaitHint = waitHint;
  m_status.dwControlsAccepted = currentState == SERVICE_START_PENDING ? 0 : kControlsAccepted;
  if (currentState == SERVICE_RUNNING || currentState == SERVICE_STOPPED)
    m_status.dwCheckPoint = 0;
  else
    m_status.dwCheckPoint = m_checkPoint++;
  switch (currentState) {
    case SERVICE_START_PENDING:
      m_notify.send("STATUS=starting");
      break;
    case SERVICE_RUNNING:
      m_notify.send(win32ExitCode == 0 ? "READY=1\nSTATUS=running"
                                       : "READY=1\nSTATUS=running, start failed (" + std::to_string(win32ExitCode) +
                                             ")");
      break;
    case SERVICE_STOP_PENDING:
      m_notify.send("STOPPING=1");
      break;
    case SERVICE_STOPPED:
      m_stoppedReported = true;
      break;
    default:
      break;
  }
  m_changed.notify_all();
}

void ServiceHost::SvcCtrlHandler(uint32_t control) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
    case SERVICE_CONTROL_PRESHUTDOWN: {
      m_log.line("stopping");
      // Reported before the event is set, because the service thread may run through to stopped as
      // soon as it wakes.
      ReportSvcStatus(SERVICE_STOP_PENDING, 0, 0);
      setStopEvent();
      // Whatever is current now is reported again: still stop pending, or
      // stopped already (then nothing is sent).
      const uint32_t current = status().dwCurrentState;
      ReportSvcStatus(current, 0, 0);
      break;
    }
    case SERVICE_CONTROL_INTERROGATE:
    case SERVICE_CONTROL_POWEREVENT:
      break;
    default:
      // SERVICE_CONTROL_PARAMCHANGE ends up here, so it leaves a log line and changes nothing.
      HandleError();
      break;
  }
}

void ServiceHost::HandleError() { m_log.line("SvcCtrlHandlererror : 13"); }

void ServiceHost::WaitForControlsAccepted() {
  HostLock lock(m_lock);
  while (m_status.dwControlsAccepted == 0) m_lock.wait(m_changed);
}

ServiceStatus ServiceHost::status() const {
  HostLock lock(m_lock);
  return m_status;
}

void ServiceHost::setStopEvent() {
  HostLock lock(m_lock);
  // The flag stays set, so a stop that arrives before the service thread begins to wait is not
  // lost.
  m_stopEvent = true;
  m_changed.notify_all();
}

void ServiceHost::waitStopEvent() {
  HostLock lock(m_lock);
  while (!m_stopEvent) m_lock.wait(m_changed);
}

}  // namespace Skellan
