#pragma once
// A throw-away certificate authority for TLS tests, and "openssl" child
// processes (s_server, s_client) to talk to. Nothing goes through a shell.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Loopback.h"
#include "RunProgram.h"
#include "TempDir.h"

namespace testsupport {

// A running child process, stopped (SIGTERM, then reaped) when it goes.
struct Child {
  pid_t pid = -1;
  int stdinFd = -1;  // write end of the child's standard input, or -1

  void stop() {
    if (stdinFd >= 0) ::close(stdinFd);
    stdinFd = -1;
    if (pid > 0) {
      kill(pid, SIGTERM);
      int status;
      waitpid(pid, &status, 0);
    }
    pid = -1;
  }
  // Writes all the bytes to the child's standard input.
  bool feed(const std::string& bytes) const {
    return ::write(stdinFd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
  }
  ~Child() { stop(); }
};

// Starts the program; its output (both streams) goes to outputFile. With
// withStdin the child reads from a pipe the test writes to (Child::stdinFd),
// otherwise from /dev/null.
inline bool spawn(Child& child, const std::vector<std::string>& args, const std::string& outputFile,
                  bool withStdin) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int pipeFds[2] = {-1, -1};
  if (withStdin && pipe2(pipeFds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (withStdin)
    posix_spawn_file_actions_adddup2(&fa, pipeFds[0], STDIN_FILENO);
  else
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
  const int rc = posix_spawnp(&child.pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) child.pid = -1;
  if (withStdin) {
    ::close(pipeFds[0]);
    child.stdinFd = pipeFds[1];
  }
  return rc == 0;
}

// A CA ("ca.pem", "ca.key") and a server certificate it signed for
// localhost and 127.0.0.1 ("srv.pem", "srv.key"), in a private folder that
// goes with the object. With withExpired also "expired.pem": the same key,
// already out of date.
class TestCa {
 public:
  // Makes the files; check ok() (failures are reported as test failures).
  explicit TestCa(const std::string& caName, bool withExpired = false, const char* prefix = "rcse-tls")
      : m_dir(prefix) {
    make(caName, withExpired);
  }

  bool ok() const { return m_ok; }
  const std::string& dir() const { return m_dir.path(); }
  std::string file(const std::string& name) const { return m_dir.file(name); }

  // Starts "openssl s_server" on a free loopback port with the certificate
  // and key (and the extra options) and waits until it accepts. Its output
  // goes to "s_server.<port>.log" (written to logFile when given).
  void startServer(Child& server, uint16_t& port, const std::string& cert, const std::string& key,
                   const std::vector<std::string>& extra, bool withStdin, std::string* logFile = nullptr) const {
    port = freeLoopbackPort();
    const std::string out = file("s_server." + std::to_string(port) + ".log");
    if (logFile) *logFile = out;
    std::vector<std::string> args = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                     "-cert",   cert,       "-key",    key};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(spawn(server, args, out, withStdin));
    ASSERT_TRUE(waitUntil([&] { return readFile(out).find("ACCEPT") != std::string::npos; },
                          std::chrono::seconds(20)))
        << readFile(out);
  }

 private:
  // Runs openssl, its output into the log; the exit code.
  int openssl(const std::vector<std::string>& args) const {
    Redirect redirect;
    redirect.outputFile = file("openssl.log");
    redirect.errorToOutput = true;
    std::vector<std::string> all = {"openssl"};
    all.insert(all.end(), args.begin(), args.end());
    return runProgram(all, nullptr, redirect);
  }

  void make(const std::string& caName, bool withExpired) {
    ASSERT_TRUE(m_dir.ok());
    const std::string d = dir() + "/", log = d + "openssl.log";
    m_dir.write("srv.ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
    ASSERT_EQ(openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "ca.key", "-out",
                       d + "ca.pem", "-days", "2", "-sha256", "-subj", "/CN=" + caName}),
              0)
        << readFile(log);
    ASSERT_EQ(openssl({"req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "srv.key", "-out",
                       d + "srv.csr", "-subj", "/CN=localhost"}),
              0)
        << readFile(log);
    std::vector<std::string> names = {"srv"};
    if (withExpired) names.push_back("expired");
    for (const std::string& which : names) {
      const bool expired = which == "expired";
      ASSERT_EQ(openssl({"x509", "-req", "-in", d + "srv.csr", "-CA", d + "ca.pem", "-CAkey", d + "ca.key",
                         "-CAcreateserial", "-out", d + which + ".pem", "-days", expired ? "-1" : "1", "-sha256",
                         "-extfile", d + "srv.ext"}),
                0)
          << readFile(log);
    }
    m_ok = true;
  }

  TempDir m_dir;
  bool m_ok = false;
};

}  // namespace testsupport
