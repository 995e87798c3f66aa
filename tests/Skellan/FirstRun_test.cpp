// The first run: scripts/run starts kamailio, skellan and the stand-in phone
// application; the phone shows alice registered; SIGINT to the run's process
// group stops everything within 15 s with exit 0 and leaves no process.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "support/ExternalProgram.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;

// The pids of every process whose command line or environment names the text.
std::vector<pid_t> processesNaming(const std::string& text) {
  std::vector<pid_t> out;
  DIR* proc = opendir("/proc");
  if (!proc) return out;
  while (dirent* entry = readdir(proc)) {
    const pid_t pid = pid_t(std::atoi(entry->d_name));
    if (pid <= 0 || pid == getpid()) continue;
    for (const char* file : {"cmdline", "environ"}) {
      const std::string bytes = testsupport::readFile("/proc/" + std::string(entry->d_name) + "/" + file);
      if (bytes.find(text) != std::string::npos) {
        out.push_back(pid);
        break;
      }
    }
  }
  closedir(proc);
  return out;
}

// True when the loopback port can be bound again.
bool portFree(int port, int type) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(uint16_t(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

class FirstRun {
 public:
  ~FirstRun() {
    if (m_pid > 0) {
      // A run left by a failed test is interrupted first, so that it stops
      // the kamailio it keeps in a process group of its own; killed only if
      // it does not end.
      interrupt();
      if (waitExit(20000) < 0 && m_pid > 0) {
        killpg(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
      }
    }
    if (m_out >= 0) close(m_out);
  }

  // Starts scripts/run --keep in its own process group, its output on a pipe.
  bool start() {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return false;
    // The programs of this build tree.
    setenv("RCSE_BUILD_DIR", RCSE_BUILD_DIR, 1);
    const std::string script = std::string(RCSE_SOURCE_DIR) + "/scripts/run";
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      setpgid(0, 0);
      dup2(pipeFds[1], 1);
      dup2(pipeFds[1], 2);
      const int null = open("/dev/null", O_RDONLY);
      if (null >= 0) dup2(null, 0);
      execl("/bin/bash", "bash", script.c_str(), "--keep", static_cast<char*>(nullptr));
      _exit(127);
    }
    setpgid(pid, pid);
    close(pipeFds[1]);
    m_out = pipeFds[0];
    m_pid = pid;
    return true;
  }

  // Reads output until a line holds the text; false after the time-out or
  // at the end of the output.
  bool waitForLine(const std::string& text, int timeoutMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
      if (hasLine(text)) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{m_out, POLLIN, 0};
      if (poll(&p, 1, int(left)) <= 0) continue;
      char buffer[4096];
      const ssize_t n = read(m_out, buffer, sizeof buffer);
      if (n <= 0) return hasLine(text);
      m_text.append(buffer, size_t(n));
    }
  }

  // The exit code once the script ended within the time, else -1.
  int waitExit(int timeoutMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < end) {
      int status = 0;
      if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        waitForLine("\n\x01", 0);  // what is left in the pipe
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      waitForLine("\x01", 100);
    }
    return -1;
  }

  void interrupt() { killpg(m_pid, SIGINT); }
  const std::string& output() const { return m_text; }
  // The text after "prefix" up to the line end, or "".
  std::string after(const std::string& prefix) const {
    const size_t at = m_text.find(prefix);
    if (at == std::string::npos) return "";
    const size_t from = at + prefix.size();
    return m_text.substr(from, m_text.find('\n', from) - from);
  }

 private:
  bool hasLine(const std::string& text) const { return m_text.find(text) != std::string::npos; }

  pid_t m_pid = -1;
  int m_out = -1;
  std::string m_text;
};

TEST(SkellanFirstRunTest, RegistersAliceAndCtrlCStopsEverything) {
  FirstRun run;
  ASSERT_TRUE(run.start());
  ASSERT_TRUE(run.waitForLine("phone: registered as alice@rcse.test (Wi-Fi, connected)\n", 180000)) << run.output();
  const std::string folder = run.after("run: folder ");
  ASSERT_FALSE(folder.empty()) << run.output();

  const std::string port = run.after("ims: kamailio answers on sip:127.0.0.1:");
  ASSERT_FALSE(port.empty()) << run.output();

  // No password is built in: the database's are fresh random ones.
  const std::string alice = testsupport::readFile(folder + "/alice.password");
  std::string bob = testsupport::readFile(folder + "/bob.password");
  EXPECT_EQ(alice.size(), 33u);
  EXPECT_NE(alice, bob);
  if (!bob.empty() && bob.back() == '\n') bob.pop_back();

  // baresip signs in as bob on the same core.
  testsupport::ExternalProgram baresip;
  std::ofstream(baresip.dir().file("accounts"))
      << "<sip:bob@rcse.test>;auth_pass=" << bob << ";outbound=\"sip:127.0.0.1:" << port.substr(0, port.find(' '))
      << ";transport=udp\";regint=600\n";
  std::ofstream(baresip.dir().file("config")) << "poll_method epoll\nnet_interface 127.0.0.1\nsip_listen 127.0.0.1:0\n"
                                                 "module_path /usr/lib/baresip/modules\nmodule_app account.so\n";
  ASSERT_TRUE(baresip.start({"baresip", "-f", baresip.dir().path()}));

  // kamailio's own location table holds alice and bob.
  std::string locations;
  const auto until = Clock::now() + std::chrono::seconds(10);
  do {
    locations = testsupport::programOutput({"kamcmd", "-s", "unix:" + folder + "/kamailio-ctl.sock", "ul.dump"});
    if (locations.find("AoR: bob") != std::string::npos) break;
    usleep(100000);
  } while (Clock::now() < until);
  EXPECT_NE(locations.find("AoR: alice"), std::string::npos) << locations;
  EXPECT_NE(locations.find("AoR: bob"), std::string::npos) << locations << baresip.output();
  baresip.stop();

  const auto stopAt = Clock::now();
  run.interrupt();
  EXPECT_EQ(run.waitExit(15000), 0) << run.output();
  EXPECT_LT(Clock::now() - stopAt, std::chrono::seconds(15));

  // skellan signed out, and nothing of the run is left.
  const std::string kamailioLog = testsupport::readFile(folder + "/kamailio.log");
  bool deRegistered = false;
  size_t at = 0;
  while ((at = kamailioLog.find("REGISTER-IN ", at)) != std::string::npos) {
    const std::string line = kamailioLog.substr(at, kamailioLog.find('\n', at) - at);
    if (line.find("expires=0") != std::string::npos) deRegistered = true;
    ++at;
  }
  EXPECT_TRUE(deRegistered) << kamailioLog;
  EXPECT_NE(run.output().find("run: skellan ended (exit 0)"), std::string::npos) << run.output();
  EXPECT_EQ(processesNaming(folder), std::vector<pid_t>{}) << run.output();
  const int sipPort = std::atoi(port.c_str());
  EXPECT_TRUE(portFree(sipPort, SOCK_DGRAM));
  EXPECT_TRUE(portFree(sipPort, SOCK_STREAM));
  EXPECT_NE(run.output().find("run: folder kept: " + folder), std::string::npos);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

}  // namespace
