#pragma once
// SAL::Process: starts an executable as a separate system process (without a
// shell: the argument text is split into an argument vector), reports on it,
// can end it, and can watch it with a timer until it ends.
#include <sys/types.h>

#include <cstdint>
#include <memory>

#include "SAL/Containers/Array.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SAL/OS/Mutex.h"
#include "SAL/OS/TimerManager.h"

namespace SAL {

class Process;

// Told once when a monitored process has ended (on the timer manager's thread).
class ProcessListener {
 public:
  virtual ~ProcessListener() = default;
  virtual void onProcessEnded(Process* process) = 0;
};

class Process : public TimerHandler {
 public:
  // GetExitCode of a process never created (or when the status cannot be had).
  static constexpr uint32_t EXIT_CODE_NONE = 0xFFFFFFFFu;
  // GetExitCode of a process still running.
  static constexpr uint32_t EXIT_CODE_RUNNING = 0xF00D0000u;

  Process();
  // Stops monitoring. A running child is neither ended nor waited for: it
  // runs on and is collected when it ends, so it leaves no zombie.
  ~Process() override;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts the executable at path (absolute, or relative to the current
  // folder; the search path is not used) with the argument text (may be null
  // or empty). The child's first argument is the executable's file name, its
  // working folder the executable's folder; it gets the caller's environment
  // and no open descriptor beyond standard input, output and error.
  // True when the process was created. A Process starts one child at most.
  bool Open(const char* path, const char* arguments);
  // Ends a running process; GetExitCode then answers exitCode.
  void Kill(uint32_t exitCode);
  // True when the process has ended (without waiting).
  bool hasEnded();
  // Waits without limit until the process has ended.
  void waitForEnd();
  // EXIT_CODE_NONE when never created; EXIT_CODE_RUNNING while running; else
  // the exit status (a process ended by a signal other than through Kill
  // gives 128 + the signal number).
  uint32_t GetExitCode();
  bool isAlive();
  uint32_t getProcessId() const { return m_info ? m_info->pid : 0; }

  // Starts monitoring: every intervalMs the timer manager checks the process
  // and, once it has ended, tells the listener and drops the manager.
  bool startMonitor(const SmartPtr<TimerManager>& manager, ProcessListener* listener, uint32_t intervalMs);
  // Stops monitoring (cancels the monitor timer).
  void stopMonitor();

  void onTimer(uint64_t timerId, void* arg, const aString& timerName) override;

  // Splits an argument text into arguments by the command-line rules: blanks
  // and tabs separate arguments; double quotes group blanks into one
  // argument ("" inside quotes is one literal quote); backslashes are literal
  // except before a double quote, where 2n backslashes give n and the quote
  // acts, and 2n+1 backslashes give n and a literal quote.
  static Array<aString> splitArguments(const char* text);

 private:
  struct Info {
    pid_t pid = 0;
    bool running = false;      // set once the process was created
    bool reaped = false;       // its status has been collected
    int status = 0;            // the collected wait status
    bool killed = false;       // ended through Kill
    uint32_t killExitCode = 0;
  };
  // Collects the child's status when it has ended (wait: block until then).
  // False when the status cannot be had (logged).
  bool reap(bool wait);

  std::unique_ptr<Info> m_info;           // own allocation, null when never opened
  Mutex m_stateLock;  // guards m_info's status too
  SmartPtr<TimerManager> m_monitorManager SAL_GUARDED_BY(m_stateLock);
  TimerToken m_monitorToken;  // guarded by the timer manager's lock
  ProcessListener* m_listener SAL_GUARDED_BY(m_stateLock) = nullptr;
  uint32_t m_intervalMs SAL_GUARDED_BY(m_stateLock) = 0;
};

}  // namespace SAL
