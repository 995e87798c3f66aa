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

#include "ExternalProgram.h"
#include "Loopback.h"
#include "RunProgram.h"
#include "TempDir.h"

namespace testsupport {

// A running child process (an ExternalProgram), stopped and reaped when it
// goes.
struct Child {
  ExternalProgram program;

  void stop() { program.stop(); }
  // Writes all the bytes to the child's standard input.
  bool feed(const std::string& bytes) { return program.writeInput(bytes); }
};

// Starts the program; its output (both streams) goes to outputFile. With
// withStdin the child reads from a pipe the test writes to (Child::feed),
// otherwise from /dev/null.
inline bool spawn(Child& child, const std::vector<std::string>& args, const std::string& outputFile,
                  bool withStdin) {
  child.program.useInputPipe(withStdin);
  child.program.useLogFile(outputFile);
  return child.program.start(args);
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

  // Issues "<name>.pem" and "<name>.key" beside the others: a server
  // certificate of this CA with the given subjectAltName text (for example
  // "DNS:other.test"). Answers false when openssl failed.
  bool issue(const std::string& name, const std::string& subjectAltName) const {
    const std::string d = dir() + "/";
    writeFile(d + name + ".ext", "subjectAltName=" + subjectAltName + "\nbasicConstraints=CA:FALSE\n");
    return openssl({"req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", d + name + ".key", "-out",
                    d + name + ".csr", "-subj", "/CN=" + name}) == 0 &&
           openssl({"x509", "-req", "-in", d + name + ".csr", "-CA", d + "ca.pem", "-CAkey", d + "ca.key",
                    "-CAcreateserial", "-out", d + name + ".pem", "-days", "1", "-sha256", "-extfile",
                    d + name + ".ext"}) == 0;
  }
  const std::string& dir() const { return m_dir.path(); }
  std::string file(const std::string& name) const { return m_dir.file(name); }

  // Starts "openssl s_server" on a free loopback port with the certificate
  // and key (and the extra options) and waits until it accepts (another port
  // is tried when the first was taken). Its output goes to
  // "s_server.<port>.log" (written to logFile when given). address: the
  // loopback address it listens on ("[::1]" for IPv6).
  void startServer(Child& server, uint16_t& port, const std::string& cert, const std::string& key,
                   const std::vector<std::string>& extra, bool withStdin, std::string* logFile = nullptr,
                   const std::string& address = "127.0.0.1") const {
    std::string out;
    server.program.useInputPipe(withStdin);
    const int chosen = server.program.startWithPort(
        [&](int candidate) {
          out = file("s_server." + std::to_string(candidate) + ".log");
          server.program.useLogFile(out);
          std::vector<std::string> args = {"openssl", "s_server", "-accept", address + ":" + std::to_string(candidate),
                                           "-cert",   cert,       "-key",    key};
          args.insert(args.end(), extra.begin(), extra.end());
          return args;
        },
        [&](int) { return readFile(out).find("ACCEPT") != std::string::npos; }, PORT_TCP, 20000);
    port = uint16_t(chosen);
    if (logFile) *logFile = out;
    ASSERT_NE(chosen, 0) << server.program.describe();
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
