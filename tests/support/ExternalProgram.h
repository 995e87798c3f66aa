#pragma once
// Outside programs that take part in a test (dnsmasq, openssl, kamailio,
// sipp, coturn, ...): started without a shell from an argument vector, in a
// process group of their own, with standard output and error kept in a file
// of the test's temporary folder for the failure message; stopped and reaped
// when the object goes. Free loopback ports for them come from freePort().
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TempDir.h"
#include "WaitUntil.h"

extern char** environ;

namespace testsupport {

enum PortKind { PORT_TCP = 1, PORT_UDP = 2, PORT_BOTH = 3 };

// A loopback port that is free now for the given kinds (127.0.0.1), picked at
// random in 20000..59999 so parallel tests rarely meet; answers 0 when none
// was found. A program that then fails to bind it is restarted by the caller
// with another port (ExternalProgram::startWithPort does that).
inline int freePort(int kinds = PORT_BOTH, int count = 1) {
  static std::mt19937 rng(unsigned(std::random_device{}()) ^ unsigned(getpid()));
  std::uniform_int_distribution<int> pick(20000, 59999 - count);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int base = pick(rng);
    bool ok = true;
    for (int p = base; ok && p < base + count; ++p) {
      for (int kind : {PORT_TCP, PORT_UDP}) {
        if (!(kinds & kind)) continue;
        const int fd = socket(AF_INET, kind == PORT_TCP ? SOCK_STREAM : SOCK_DGRAM, 0);
        if (fd < 0) return 0;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(p));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ok = false;
        close(fd);
      }
    }
    if (ok) return base;
  }
  return 0;
}

// True when something accepts TCP connections on 127.0.0.1:port.
inline bool tcpPortOpen(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// The inodes of the sockets of the kernel's table (/proc/net/tcp or
// /proc/net/udp) in state `state` ("0A": a TCP listener, "07": a UDP socket
// that is bound and not connected) on 127.0.0.1:port, or with `anyAddress`
// on 0.0.0.0:port too.
inline std::vector<unsigned long> socketInodes(const char* tablePath, int port, const char* state,
                                               bool anyAddress = false) {
  std::vector<unsigned long> inodes;
  std::ifstream table(tablePath);
  std::string line;
  std::getline(table, line);  // header
  char loopback[32], any[32];
  snprintf(loopback, sizeof loopback, "0100007F:%04X", unsigned(port));
  snprintf(any, sizeof any, "00000000:%04X", unsigned(port));
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, st, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    fields >> slot >> local >> remote >> st >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (st == state && (local == loopback || (anyAddress && local == any))) inodes.push_back(inode);
  }
  return inodes;
}

// True when a socket listens on 127.0.0.1:port, read from the kernel's table
// without connecting: a probe connection would be taken by a listener that
// accepts only one (it then stops listening for a reason of the probe's).
inline bool tcpPortListening(int port) { return !socketInodes("/proc/net/tcp", port, "0A").empty(); }

// True when process pid has one of the sockets `inodes` among its descriptors.
inline bool processHoldsSocket(pid_t pid, const std::vector<unsigned long>& inodes) {
  if (pid <= 0 || inodes.empty()) return false;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = opendir(dir.c_str());
  if (!fds) return false;
  bool found = false;
  while (!found) {
    dirent* entry = readdir(fds);
    if (!entry) break;
    char target[64];
    const ssize_t n = readlink((dir + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = 0;
    for (unsigned long inode : inodes)
      if (("socket:[" + std::to_string(inode) + "]") == target) found = true;
  }
  closedir(fds);
  return found;
}

// True when process pid, or a process it started (and so on), has one of the
// sockets `inodes` among its descriptors.
inline bool processTreeHoldsSocket(pid_t pid, const std::vector<unsigned long>& inodes, int depth = 3) {
  if (processHoldsSocket(pid, inodes)) return true;
  if (pid <= 0 || inodes.empty() || depth <= 0) return false;
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  for (pid_t child = 0; children >> child;)
    if (processTreeHoldsSocket(child, inodes, depth - 1)) return true;
  return false;
}

// True when process pid holds the socket listening on 127.0.0.1:port: a
// connection to the port alone would also be taken by another program that
// bound it between the port's choice and the program's own bind.
inline bool processListensOn(pid_t pid, int port) {
  return processHoldsSocket(pid, socketInodes("/proc/net/tcp", port, "0A"));
}

// The same for a server that hands its listeners to a process it starts
// (kamailio's TCP listeners live in its TCP main process): pid or one of its
// own processes holds the listener.
inline bool processTreeListensOn(pid_t pid, int port) {
  return processTreeHoldsSocket(pid, socketInodes("/proc/net/tcp", port, "0A"));
}

// The same for a UDP port (127.0.0.1 or 0.0.0.0): the port being taken
// alone would also be another program's.
inline bool processHoldsUdpPort(pid_t pid, int port) {
  return processHoldsSocket(pid, socketInodes("/proc/net/udp", port, "07", true));
}

// True when the UDP port on 127.0.0.1 is taken (a peer has bound it).
inline bool udpPortTaken(int port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool taken = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
  close(fd);
  return taken;
}

class ExternalProgram {
 public:
  ExternalProgram() = default;
  ~ExternalProgram() { stop(); }
  ExternalProgram(const ExternalProgram&) = delete;
  ExternalProgram& operator=(const ExternalProgram&) = delete;

  // Starts args[0] (searched on PATH unless it holds a slash). workDir, when
  // given, is the child's current folder; env entries are added to (or
  // replace) the inherited environment. Standard output and error go to
  // logFile() in the program's own temporary folder. Answers false when the
  // program could not be started.
  bool start(const std::vector<std::string>& args, const std::string& workDir = "",
             const std::map<std::string, std::string>& env = {}) {
    stop();
    if (args.empty() || !m_dir.ok()) return false;
    m_args = args;
    // The system's interpreter, not a version manager's shim found first on
    // PATH: a shim can take seconds to start on a busy machine.
    if (m_args[0] == "python3" && access("/usr/bin/python3", X_OK) == 0) m_args[0] = "/usr/bin/python3";
    m_log = m_logRequested.empty() ? m_dir.file("output.log") : m_logRequested;
    int inputFds[2] = {-1, -1};
    if (m_wantInput && pipe2(inputFds, O_CLOEXEC) != 0) return false;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (m_wantInput)
      posix_spawn_file_actions_adddup2(&actions, inputFds[0], STDIN_FILENO);
    else
      posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, m_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);

    std::map<std::string, std::string> merged;
    for (char** e = environ; e && *e; ++e) {
      const std::string entry(*e);
      const size_t eq = entry.find('=');
      if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& kv : env) merged[kv.first] = kv.second;
    std::vector<std::string> envText;
    for (const auto& kv : merged) envText.push_back(kv.first + "=" + kv.second);
    std::vector<char*> envp;
    for (std::string& s : envText) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (std::string& a : m_args) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (m_wantInput) {
      close(inputFds[0]);
      if (rc == 0)
        m_inputFd = inputFds[1];
      else
        close(inputFds[1]);
    }
    if (rc != 0) return false;
    m_pid = pid;
    return true;
  }

  // For the next start: the program reads its standard input from a pipe
  // that writeInput fills (instead of /dev/null).
  void useInputPipe(bool on = true) { m_wantInput = on; }
  // For the next start: standard output and error go to this file instead of
  // logFile() in the program's own folder.
  void useLogFile(const std::string& path) { m_logRequested = path; }
  // Writes all the bytes to the program's standard input (see useInputPipe).
  bool writeInput(const std::string& bytes) {
    if (m_inputFd < 0) return false;
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(m_inputFd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += size_t(n);
    }
    return true;
  }
  // Ends the program's standard input (it reads end of file).
  void closeInput() {
    if (m_inputFd >= 0) close(m_inputFd);
    m_inputFd = -1;
  }

  // Picks a free port (kinds as freePort), builds the arguments from it and
  // starts the program, then waits for ready(port); retries with another port
  // up to five times when the program died or never became ready (the port
  // was taken between the check and the bind). A program that runs on when
  // one of its ports was taken names that in its output: failed, when given,
  // reads the output and ends the attempt at once (a probe of the port would
  // otherwise reach whoever holds it). Answers the port, or 0.
  int startWithPort(const std::function<std::vector<std::string>(int port)>& makeArgs,
                    const std::function<bool(int port)>& ready, int kinds = PORT_BOTH, int timeoutMs = 10000,
                    const std::string& workDir = "", int portCount = 1,
                    const std::function<bool(const std::string& output)>& failed = nullptr) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      const int port = freePort(kinds, portCount);
      if (port == 0) continue;
      if (!start(makeArgs(port), workDir)) return 0;
      const auto startFailed = [&] { return failed && failed(output()); };
      if (waitReady([&] { return startFailed() || ready(port); }, timeoutMs) && !startFailed()) return port;
      stop();
    }
    return 0;
  }

  // Waits until probe answers true; false when the program ended first or
  // timeoutMs passed.
  bool waitReady(const std::function<bool()>& probe, int timeoutMs = 10000) {
    return waitUntil([&] { return !running() || probe(); }, timeoutMs) && running();
  }
  // Waits until the program's output holds needle.
  bool waitForOutput(const std::string& needle, int timeoutMs = 10000) {
    return waitUntil([&] { return output().find(needle) != std::string::npos; }, timeoutMs);
  }

  // True while the child has not ended (reaps it when it has).
  bool running() {
    if (m_pid <= 0) return false;
    int status = 0;
    const pid_t r = waitpid(m_pid, &status, WNOHANG);
    if (r == m_pid) {
      m_exitStatus = status;
      m_pid = -1;
      return false;
    }
    return r == 0;
  }

  // Ends the whole process group: SIGTERM, then SIGKILL after graceMs; reaps
  // the child. Answers the wait status (or -1 when nothing ran).
  int stop(int graceMs = 3000) {
    closeInput();
    if (m_pid <= 0) return m_exitStatus;
    const pid_t group = m_pid;
    kill(-group, SIGTERM);
    if (!waitUntil([&] { return !running(); }, graceMs)) {
      kill(-group, SIGKILL);
      int status = 0;
      while (waitpid(group, &status, 0) < 0 && errno == EINTR) {
      }
      m_exitStatus = status;
      m_pid = -1;
    }
    kill(-group, SIGKILL);  // children the program forked and left behind
    return m_exitStatus;
  }

  // Waits for the program to end by itself; answers its exit code, or -1 on
  // a signal or when timeoutMs passed (the program is then stopped).
  int wait(int timeoutMs = 30000) {
    if (!waitUntil([&] { return !running(); }, timeoutMs)) {
      stop();
      return -1;
    }
    return WIFEXITED(m_exitStatus) ? WEXITSTATUS(m_exitStatus) : -1;
  }

  pid_t pid() const { return m_pid; }
  // The program's own temporary folder (configuration files, databases).
  const TempDir& dir() const { return m_dir; }
  const std::string& logFile() const { return m_log; }
  // Everything the program wrote so far on standard output and error.
  std::string output() const {
    std::ifstream f(m_log, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // The command line and the output, for a failure message.
  std::string describe() const {
    std::string text = "$";
    for (const std::string& a : m_args) text += " " + a;
    return text + "\n" + output();
  }

 private:
  TempDir m_dir{"rcse-peer"};
  std::vector<std::string> m_args;
  std::string m_log;
  std::string m_logRequested;
  bool m_wantInput = false;
  int m_inputFd = -1;
  pid_t m_pid = -1;
  int m_exitStatus = -1;
};

}  // namespace testsupport
