/*
 * Turns the command line into one of three actions: installing the unit, removing it, or running
 * the service in the foreground. A run blocks the control signals, notes whether the shared folder
 * exists, and only then builds the host and its control thread. The main thread stays inside the
 * host until the service has stopped, while the control thread takes signals with sigwait and
 * hands them on as controls. A small settings file of key and value lines supplies the update key
 * when no option gives it.
 */
#include "Skellan/ServiceProgram.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "Platform/DataRoot.h"
#include "Skellan/ServiceInstall.h"
#include "Skellan/UpdateSignature.h"

namespace Skellan {

namespace {

constexpr const char* kUsage =
    "usage: skellan [install | uninstall] [options]\n"
    "  (no word)            run the service in the foreground (stop: SIGTERM or SIGINT)\n"
    "  install              write the systemd unit VesmoSkellan.service\n"
    "  uninstall            remove it\n"
    "options:\n"
    "  --update-key FILE    PEM Ed25519 public key that signs update copies\n"
    "                       (else the setting \"Skellan.UpdatePublicKey\"; none: no update loads)\n"
    "  --unit-dir DIR       where install and uninstall act (default /etc/systemd/system)\n"
    "  --user NAME          the service's user for install (default rcse; never root)\n"
    "  --quiet              no lines on standard error\n"
    "  --help               this text\n";

constexpr const char* kHostSettingsFile = "skellan_settings.txt";
constexpr off_t kMaxHostSettings = 16 * 1024;

// The signals of the control thread: stop (TERM, INT), parameter change
// (HUP), and the program's own wake-up to end the thread (USR1).
sigset_t controlSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGUSR1);
  return set;
}

// The control handler's thread: turns the signals into controls.
class ControlThread {
 public:
  explicit ControlThread(ServiceHost& host) : m_host(host), m_thread([this] { run(); }) {}
  ~ControlThread() { quit(); }
  ControlThread(const ControlThread&) = delete;
  ControlThread& operator=(const ControlThread&) = delete;

  void quit() {
    // The destructor calls this again after runService has already done so; the joined thread
    // makes the second call do nothing.
    if (!m_thread.joinable()) return;
    // Set before the signal, so that the thread finds it true when SIGUSR1 wakes it; otherwise it
    // would go back to waiting and the join would hang.
    m_quit = true;
    pthread_kill(m_thread.native_handle(), SIGUSR1);
    m_thread.join();
  }

 private:
  void run() {
    const sigset_t set = controlSignals();
    while (true) {
      int signal = 0;
      // Needs the signals blocked in this thread; it inherits the mask that runService sets before
      // creating it.
      if (sigwait(&set, &signal) != 0) continue;
      if (signal == SIGUSR1) {
        if (m_quit) return;
        continue;  // not ours
      }
      // Controls reach the service only once start pending is over.
      m_host.WaitForControlsAccepted();
      // SIGTERM and SIGINT both mean stop. A signal taken during start pending is held by the wait
      // above, not dropped.
      m_host.SvcCtrlHandler(signal == SIGHUP ? SERVICE_CONTROL_PARAMCHANGE : SERVICE_CONTROL_STOP);
    }
  }

  ServiceHost& m_host;
  std::atomic<bool> m_quit{false};
  // Declared last: members are initialized in this order, and the thread uses m_host and m_quit as
  // soon as it starts.
  std::thread m_thread;
};

bool isDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string ownProgramPath() {
  char buffer[4096];
  // readlink writes no terminating zero, so the string is built from the returned length.
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return "";
  return std::string(buffer, size_t(n));
}

int runService(const ProgramOptions& options, const HostHooks& hooks, const HostLog& log) {
  // Blocked before any thread starts, so that every thread of the process,
  // the middleware's too, leaves them to the control thread.
  const sigset_t set = controlSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // Must be read before the host runs, since SvcInit creates this folder and wipes the local state
  // if it was missing.
  const bool rcseFolderExisted = isDirectory(Platform::folderPath(Platform::Folder::Shared));
  log.line("data root " + Platform::dataRoot());

  std::string updateKey = options.updateKey;
  // The command line wins; the settings file is read only when no key was given there.
  if (updateKey.empty()) updateKey = ReadHostSetting("Skellan.UpdatePublicKey");

  const char* notifyAddress = std::getenv("NOTIFY_SOCKET");
  NotifySocket notify(notifyAddress ? notifyAddress : "");
  // The service manager's socket is the host's; the middleware's children do
  // not inherit it.
  unsetenv("NOTIFY_SOCKET");

  ServiceHost host(hooks, log, notify, updateKey, rcseFolderExisted);
  // Started before SvcMain, which returns only after a stop control has come through this thread.
  // Declared after the host, it is also destroyed before it.
  ControlThread control(host);
  host.SvcMain();
  control.quit();
  return kExitOk;
}

}  // namespace

bool ParseProgramOptions(const std::vector<std::string>& args, ProgramOptions& options, std::string& why) {
  bool haveCommand = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Moves i past the value it takes, so the loop does not read it as an argument of its own. The
    // next argument is taken whatever it looks like: "--user -x" gives the user "-x". A missing or
    // empty one is a usage error.
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size() || args[i + 1].empty()) {
        why = arg + " needs a value";
        return false;
      }
      out = args[++i];
      return true;
    };
    if (arg == "--help" || arg == "-h") {
      // Reading goes on, so an unknown option after --help is still a usage error.
      options.help = true;
    } else if (arg == "--quiet") {
      options.quiet = true;
    } else if (arg == "--update-key") {
      if (!value(options.updateKey)) return false;
    } else if (arg == "--unit-dir") {
      if (!value(options.unitDir)) return false;
    } else if (arg == "--user") {
      if (!value(options.user)) return false;
    } else if (arg.size() > 1 && arg[0] == '-') {
      // A lone "-" does not get here; it counts as a command word.
      why = "unknown option " + arg;
      return false;
    } else if (!haveCommand) {
      // Only the first word counts; the words after it are not read.
      options.command = arg;
      haveCommand = true;
    }
  }
  return true;
}

std::string ReadHostSetting(const std::string& key) {
  const std::string path = Platform::folderPath(Platform::Folder::AppLocal) + "/" + kHostSettingsFile;
  // O_NONBLOCK keeps a FIFO of this name from blocking the open, before the type check below can
  // refuse it.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return "";
  struct stat st;
  // Checked on the open descriptor, so the file that passes is the one that is read, even if the
  // name is replaced meanwhile.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxHostSettings ||
      !IsTrustedOwnerAndMode(st.st_uid, st.st_mode, geteuid())) {
    close(fd);
    return "";
  }
  std::string text(size_t(st.st_size), '\0');
  size_t have = 0;
  while (have < text.size()) {
    const ssize_t n = read(fd, text.data() + have, text.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += size_t(n);
  }
  close(fd);
  // The file may have shrunk since fstat; only the bytes really read are kept.
  text.resize(have);
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    // A last line without a line feed still counts: "a\nb" gives "a" and "b", and at then lies
    // past the end.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Empty lines are kept, because keys and values are told apart by position alone; a stray
    // blank line shifts the pairs after it.
    lines.push_back(line);
    at = end + 1;
  }
  // Steps by pairs, so a value that equals the key is not taken for it. The first match wins, and
  // a final key without a value line is passed over.
  for (size_t i = 0; i + 1 < lines.size(); i += 2)
    if (lines[i] == key) return lines[i + 1];
  return "";
}

int ScvMain(int argc, char** argv, const HostHooks& hooks) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  ProgramOptions options;
  std::string why;
  if (!ParseProgramOptions(args, options, why)) {
    std::fprintf(stderr, "skellan: %s\n%s", why.c_str(), kUsage);
    return kExitUsage;
  }
  if (options.help) {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  const HostLog log(options.quiet);
  // Another word, or none, falls through to running the service.
  if (options.command == "install" || options.command == "uninstall") {
    InstallSettings settings;
    // Options left out keep the defaults of InstallSettings.
    if (!options.unitDir.empty()) settings.unitDir = options.unitDir;
    if (!options.user.empty()) settings.user = options.user;
    settings.program = ownProgramPath();
    const char* root = std::getenv("RCSE_DATA_ROOT");
    settings.dataRoot = root && *root ? root : "/var/lib/rcse";
    return options.command == "install" ? SvcInstall(settings, log) : SvcDelete(settings, log);
  }
  return runService(options, hooks, log);
}

}  // namespace Skellan
