#include "SAL/OS/Process.h"

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "SAL/Log/LogChannel.h"

extern char** environ;

namespace SAL {

namespace {

SAL_LOG_CHANNEL(getProcessLog, "sal.process")

// The executable path and the command line are bounded as on the phone.
constexpr size_t kMaxPath = 260;
constexpr size_t kMaxCommandLine = 1024;

// The absolute form of a path, without resolving links or requiring it to
// exist: relative paths are taken from the current folder.
bool fullPath(const char* path, aString& out) {
  if (path[0] == '/') {
    out = path;
    return true;
  }
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) return false;
  out = cwd;
  if (out.isEmpty() || out[out.getLength() - 1] != '/') out.append('/');
  out.append(path);
  return true;
}

// A child whose Process is gone while it runs: a thread of its own waits for
// that one child (never for any other) and collects it, so that it does not
// stay a zombie for as long as this process lives.
void collectWhenEnded(pid_t pid) {
  try {
    std::thread([pid] {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error& e) {
    logTimed(getProcessLog, LOG_WARN, "%s(): Cannot watch process PID=%u: %s", "SAL::Process::~Process",
        unsigned(pid), e.what());
  }
}

}  // namespace

Array<aString> Process::splitArguments(const char* text) {
  Array<aString> result;
  if (!text) return result;
  const char* p = text;
  for (;;) {
    while (*p == ' ' || *p == '\t') ++p;
    if (!*p) break;
    aString argument;
    bool inQuotes = false;
    while (*p && (inQuotes || (*p != ' ' && *p != '\t'))) {
      if (*p == '\\') {
        int backslashes = 0;
        while (*p == '\\') {
          ++backslashes;
          ++p;
        }
        if (*p == '"') {
          for (int i = 0; i < backslashes / 2; ++i) argument.append('\\');
          if (backslashes % 2) {
            argument.append('"');  // an escaped quote
            ++p;
          }
          // An even count leaves the quote to act below.
        } else {
          for (int i = 0; i < backslashes; ++i) argument.append('\\');
        }
        continue;
      }
      if (*p == '"') {
        if (inQuotes && p[1] == '"') {
          argument.append('"');  // "" inside quotes: one literal quote
          p += 2;
          continue;
        }
        inQuotes = !inQuotes;
        ++p;
        continue;
      }
      argument.append(*p);
      ++p;
    }
    result.add(argument);
  }
  return result;
}

Process::Process() : m_info(nullptr), m_monitorToken("PROCESS_MONITOR", true) {}

Process::~Process() {
  SmartPtr<TimerManager> manager;
  {
    MutexLock lock(m_stateLock);
    manager.swap(m_monitorManager);
  }
  if (manager) {
    manager->removeAll(this);
    manager->cancel(m_monitorToken);
  }
  // Collect an ended child so that it leaves no zombie behind; one still
  // running is left to run and collected once it ends.
  if (m_info && m_info->running && !m_info->reaped && reap(false) && !m_info->reaped)
    collectWhenEnded(m_info->pid);
}

bool Process::Open(const char* path, const char* arguments) {
  if (!path || !*path) {
    logTimed(getProcessLog, LOG_WARN, "%s(): No executable path", "SAL::Process::Open");
    return false;
  }
  {
    MutexLock lock(m_stateLock);
    if (m_info && m_info->running) {
      logTimed(getProcessLog, LOG_WARN, "%s(): A process was already started (PID=%u)",
          "SAL::Process::Open", unsigned(m_info->pid));
      return false;
    }
  }
  aString full;
  if (std::strlen(path) >= kMaxPath || !fullPath(path, full) || size_t(full.getLength()) >= kMaxPath) {
    logTimed(getProcessLog, LOG_WARN, "%s(): CreateProcess failed. Win32 error = %u",
        "SAL::Process::Open", unsigned(ENAMETOOLONG));
    return false;
  }
  const int slash = full.reverseFind('/');
  aString fileName(full.c_str() + slash + 1);
  aString folder(full.c_str(), slash > 0 ? slash : 1);  // "/" for a file at the root

  const char* argumentText = arguments ? arguments : "";
  size_t commandLength = size_t(fileName.getLength());
  if (*argumentText) commandLength += 1 + std::strlen(argumentText);
  if (commandLength >= kMaxCommandLine) {
    logTimed(getProcessLog, LOG_WARN, "%s(): CreateProcess failed. Win32 error = %u",
        "SAL::Process::Open", unsigned(E2BIG));
    return false;
  }

  // The argument vector: the file name, then the split argument text.
  Array<aString> split = splitArguments(argumentText);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(fileName.c_str()));
  for (int i = 0; i < split.size(); ++i) argv.push_back(const_cast<char*>(split[i].c_str()));
  argv.push_back(nullptr);

  {
    MutexLock lock(m_stateLock);
    m_info = std::make_unique<Info>();
  }
  logTimed(getProcessLog, LOG_INFO, "%s(): Launching process '%s %s'", "SAL::Process::Open", path, argumentText);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // The child starts in the executable's folder and inherits no descriptor
  // beyond the standard three; signals it gets back to their defaults.
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  sigset_t noMask;
  sigemptyset(&noMask);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &noMask);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = 0;
  const int result = posix_spawn(&pid, full.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (result != 0) {
    logTimed(getProcessLog, LOG_WARN, "%s(): CreateProcess failed. Win32 error = %u",
        "SAL::Process::Open", unsigned(result));
    return false;
  }
  {
    MutexLock lock(m_stateLock);
    m_info->pid = pid;
    m_info->running = true;
  }
  logTimed(getProcessLog, LOG_INFO, "%s(): Process created PID=%u", "SAL::Process::Open", unsigned(pid));
  return true;
}

bool Process::reap(bool wait) {
  if (wait) {
    pid_t pid;
    {
      MutexLock lock(m_stateLock);
      if (!m_info || !m_info->running) return false;
      if (m_info->reaped) return true;
      pid = m_info->pid;
    }
    // Wait without collecting, so that the lock is not held while waiting
    // and the status is collected at one place below.
    siginfo_t info;
    int result;
    do {
      std::memset(&info, 0, sizeof info);
      result = waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT);
    } while (result != 0 && errno == EINTR);
  }
  MutexLock lock(m_stateLock);
  if (!m_info || !m_info->running) return false;
  if (m_info->reaped) return true;
  int status = 0;
  pid_t result;
  do {
    result = waitpid(m_info->pid, &status, WNOHANG);
  } while (result < 0 && errno == EINTR);
  if (result < 0) {
    logTimed(getProcessLog, LOG_WARN, "%s(): GetExitCodeProcess failed! Win32 error code=%08x",
        "SAL::Process::GetExitCode", unsigned(errno));
    return false;
  }
  if (result == 0) return true;  // still running
  m_info->reaped = true;
  m_info->status = status;
  return true;
}

void Process::Kill(uint32_t exitCode) {
  MutexLock lock(m_stateLock);
  // Only a child not yet collected: its id cannot have been reused.
  if (!m_info || !m_info->running || m_info->reaped) return;
  logTimed(getProcessLog, LOG_INFO, "%s(): Terminating process PID=%u", "SAL::Process::Kill", unsigned(m_info->pid));
  if (kill(m_info->pid, SIGKILL) != 0) {
    logTimed(getProcessLog, LOG_WARN, "%s(): TerminateProcess failed. Win32 error = %u",
        "SAL::Process::Kill", unsigned(errno));
    return;
  }
  m_info->killed = true;
  m_info->killExitCode = exitCode;
}

bool Process::hasEnded() {
  if (!reap(false)) return false;
  MutexLock lock(m_stateLock);
  return m_info && m_info->reaped;
}

void Process::waitForEnd() { reap(true); }

uint32_t Process::GetExitCode() {
  {
    MutexLock lock(m_stateLock);
    if (!m_info || !m_info->running) return EXIT_CODE_NONE;
  }
  if (!reap(false)) return EXIT_CODE_NONE;
  MutexLock lock(m_stateLock);
  if (!m_info->reaped) return EXIT_CODE_RUNNING;
  const int status = m_info->status;
  if (WIFEXITED(status)) return uint32_t(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    if (m_info->killed && WTERMSIG(status) == SIGKILL) return m_info->killExitCode;
    return uint32_t(128 + WTERMSIG(status));
  }
  return EXIT_CODE_NONE;
}

bool Process::isAlive() {
  {
    MutexLock lock(m_stateLock);
    if (!m_info || !m_info->running) return false;
  }
  return GetExitCode() == EXIT_CODE_RUNNING;
}

bool Process::startMonitor(const SmartPtr<TimerManager>& manager, ProcessListener* listener, uint32_t intervalMs) {
  if (!manager) return false;
  {
    MutexLock lock(m_stateLock);
    m_monitorManager = manager;
    m_listener = listener;
    m_intervalMs = intervalMs;
  }
  return manager->setTimer(intervalMs, this, nullptr, m_monitorToken);
}

void Process::stopMonitor() {
  SmartPtr<TimerManager> manager;
  {
    MutexLock lock(m_stateLock);
    manager.swap(m_monitorManager);
  }
  if (manager) manager->cancel(m_monitorToken);
}

void Process::onTimer(uint64_t timerId, void* arg, const aString& timerName) {
  (void)timerId;
  (void)timerName;
  SmartPtr<TimerManager> manager;
  ProcessListener* listener;
  uint32_t interval;
  {
    MutexLock lock(m_stateLock);
    manager = m_monitorManager;
    listener = m_listener;
    interval = m_intervalMs;
  }
  if (!manager) return;  // monitoring was stopped meanwhile
  if (hasEnded()) {
    {
      MutexLock lock(m_stateLock);
      if (m_monitorManager == manager) m_monitorManager.clear();
    }
    if (listener) listener->onProcessEnded(this);
    return;
  }
  // Armed again only while monitoring is still on with this manager.
  MutexLock lock(m_stateLock);
  if (m_monitorManager == manager) manager->setTimer(interval, this, arg, m_monitorToken);
}

}  // namespace SAL
