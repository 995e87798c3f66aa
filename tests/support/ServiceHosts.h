#pragma once
// Whole service hosts for process-level tests: a `skellan` process on a data
// root of its own, signed in manually to a kamailio on loopback, and the
// stand-in phone application `rcse-phoneapp` serving that root's bridge. The
// test sends the application more actions on its standard input and reads the
// events it printed. TwoServiceHosts puts two of them on one kamailio that
// relays between its registered users. Every process is started in a process
// group of its own and stopped by its id (ExternalProgram); nothing else is
// touched.
#include <signal.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "ExternalProgram.h"
#include "Kamailio.h"
#include "TempDir.h"
#include "WaitUntil.h"

namespace testsupport {

// One event line of rcse-phoneapp ("EVENT <source> command code=<n> len=<n>
// N=<value>..."): texts unquoted and unescaped, lists as the items joined
// with ",".
struct AppEvent {
  std::string source;  // "app" or "oba"
  int code = 0;
  std::map<int, std::string> fields;
  std::string line;
  std::string field(int n) const {
    const auto it = fields.find(n);
    return it == fields.end() ? std::string() : it->second;
  }
};

namespace servicehosts {

// Reads one value at text[at]: a quoted text, a list or a bare word.
inline std::string readValue(const std::string& text, size_t& at) {
  std::string out;
  if (at < text.size() && text[at] == '"') {
    for (++at; at < text.size() && text[at] != '"'; ++at) {
      if (text[at] != '\\' || at + 1 >= text.size()) {
        out += text[at];
      } else if (text[at + 1] == 'x' && at + 3 < text.size()) {
        out += char(std::stoi(text.substr(at + 2, 2), nullptr, 16));
        at += 3;
      } else {
        out += text[++at];
      }
    }
    ++at;
  } else if (at < text.size() && text[at] == '[') {
    for (++at; at < text.size() && text[at] != ']';) {
      if (text[at] == ',') {
        out += ',';
        ++at;
      } else if (text[at] == '"') {
        out += readValue(text, at);
      } else {
        ++at;
      }
    }
    ++at;
  } else {
    while (at < text.size() && text[at] != ' ') out += text[at++];
  }
  return out;
}

// The event of an "EVENT <source> command ..." line; false for other lines.
inline bool parseEvent(const std::string& line, AppEvent& event) {
  static const std::string kPrefix = "EVENT ";
  if (line.rfind(kPrefix, 0) != 0) return false;
  const size_t sourceEnd = line.find(' ', kPrefix.size());
  if (sourceEnd == std::string::npos || line.compare(sourceEnd, 14, " command code=") != 0) return false;
  event = AppEvent{};
  event.line = line;
  event.source = line.substr(kPrefix.size(), sourceEnd - kPrefix.size());
  size_t at = sourceEnd + 14;
  event.code = std::atoi(readValue(line, at).c_str());
  while (at < line.size()) {
    while (at < line.size() && line[at] == ' ') ++at;
    const size_t eq = line.find('=', at);
    if (eq == std::string::npos) break;
    const std::string key = line.substr(at, eq - at);
    at = eq + 1;
    const std::string value = readValue(line, at);
    if (!key.empty() && key.find_first_not_of("0123456789") == std::string::npos)
      event.fields[std::atoi(key.c_str())] = value;
  }
  return true;
}

// Writes the whole file with the mode; answers whether it worked.
inline bool writePrivate(const std::string& path, const std::string& bytes, mode_t mode) {
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  writeFile(path, bytes);
  return ::chmod(path.c_str(), mode) == 0 && readFile(path) == bytes;
}

}  // namespace servicehosts

// What a host signs in with.
struct HostAccount {
  std::string user;                  // the digest user and the identity's user part
  std::string domain = "test.local";  // the identity's domain and realm
  std::string password = "s3cret";
  std::string imsi = "001010123456789";
};

// The stand-in phone application on a data root: serves the bridge, opens
// the uplink context and signs the service in with command 48 naming the
// hub "rcse-phoneapp" (which it answers as installed); then stays, running
// the lines the test sends as more actions, until stopped.
class PhoneAppProcess {
 public:
  explicit PhoneAppProcess(std::string programPath) : m_path(std::move(programPath)) {}

  bool start(const std::string& dataRoot) {
    // An application that died leaves its input pipe without a reader: a
    // line sent then must fail the write, not end the test process.
    ::signal(SIGPIPE, SIG_IGN);
    m_program.useInputPipe();
    return m_program.start({m_path, "--installed", "rcse-phoneapp", "--watch-state", "--names", "--serve", "--connect",
                            "--command", "48", "2=rcse-phoneapp", "4=en", "--stay"},
                           "", {{"RCSE_DATA_ROOT", dataRoot}});
  }
  // The actions of one line ("--command 8 23=<id> 6=<path>"), run by the
  // staying application in order.
  bool send(const std::string& actions) { return m_program.writeInput(actions + "\n"); }
  // Vanishes without a word (SIGKILL to its own pid), as a crashed
  // application does; reaps it.
  void kill() {
    if (m_program.pid() > 0) ::kill(m_program.pid(), SIGKILL);
    waitUntil([&] { return !m_program.running(); }, 10000);
  }
  void stop() { m_program.stop(); }
  bool running() { return m_program.running(); }

  // The events printed so far, in order.
  std::vector<AppEvent> events() const {
    std::vector<AppEvent> out;
    std::istringstream in(m_program.output());
    std::string line;
    AppEvent event;
    while (std::getline(in, line))
      if (servicehosts::parseEvent(line, event)) out.push_back(event);
    return out;
  }
  // The application's events with this code, in order.
  std::vector<AppEvent> events(int code) const {
    std::vector<AppEvent> out;
    for (const AppEvent& e : events())
      if (e.source == "app" && e.code == code) out.push_back(e);
    return out;
  }
  // Waits until an application event with this code matches (any when match
  // is empty); answers it in found.
  bool waitEvent(int code, const std::function<bool(const AppEvent&)>& match, AppEvent* found = nullptr,
                 int timeoutMs = 30000) {
    return waitUntil(
        [&] {
          for (const AppEvent& e : events(code))
            if (!match || match(e)) {
              if (found) *found = e;
              return true;
            }
          return false;
        },
        timeoutMs);
  }
  bool waitEvent(int code, AppEvent* found = nullptr, int timeoutMs = 30000) {
    return waitEvent(code, nullptr, found, timeoutMs);
  }
  // Waits until the output holds the text.
  bool waitOutput(const std::string& text, int timeoutMs = 30000) { return m_program.waitForOutput(text, timeoutMs); }
  std::string output() const { return m_program.output(); }
  pid_t pid() const { return m_program.pid(); }

 private:
  std::string m_path;
  ExternalProgram m_program;
};

// One service host: a data root with the phone side's files for a manual
// sign-in over a simulated Wi-Fi connection (SIM of the test network 001-01),
// the `skellan` process on it and its stand-in application.
class ServiceHost {
 public:
  ServiceHost(std::string skellanPath, std::string phoneAppPath)
      : m_skellanPath(std::move(skellanPath)), m_app(std::move(phoneAppPath)) {}

  // Writes the phone side's files: the older binary settings record with
  // the proxy 127.0.0.1:<sipPort> and the identity sip:<user>@<domain>, the
  // settings file, the manual file of the domain with the password (0600)
  // and the device file.
  bool provision(const HostAccount& account, int sipPort) {
    m_account = account;
    if (!m_root.ok()) return false;
    std::string rnd(316, '\0');
    rnd[4] = 1;  // enabled; the first integer (packet-capture tracing) stays 0
    const std::string proxy = "sip:127.0.0.1:" + std::to_string(sipPort);
    const std::string identity = "sip:" + account.user + "@" + account.domain;
    if (proxy.size() >= 100 || identity.size() >= 100) return false;
    rnd.replace(8, proxy.size(), proxy);
    rnd.replace(108, identity.size(), identity);
    std::string settings;
    for (char c : std::string("ServiceAvailability#1#UseWhileRoaming#0#")) settings += std::string{c, '\0'};
    const std::string device = "imsi=" + account.imsi +
                               "\nimei=490154203237518\nmccmnc=00101\nopmccmnc=00101\nbearer=100\nconnected=1\n"
                               "roaming=0\n";
    return servicehosts::writePrivate(path("shared/rcse_rnd_settings.txt"), rnd, 0644) &&
           servicehosts::writePrivate(path("shared/rcse_settings.txt"), settings, 0644) &&
           servicehosts::writePrivate(path("shared/cfg_mc_" + account.domain + ".txt"),
                                      "IMPU\n" + account.user + "\nPASSWORD\n" + account.password +
                                          "\nProxy.Transport.Force\nSIPoUDP\n",
                                      0600) &&
           servicehosts::writePrivate(path("local/device.conf"), device, 0600);
  }

  // Starts skellan on the data root and waits until it says it started; the
  // service's own trace goes to local/traces/trace.txt.
  bool startHost(int timeoutMs = 30000) {
    if (!m_skellan.start({m_skellanPath}, "", {{"RCSE_DATA_ROOT", m_root.path()}, {"RCSE_TRACE", "trace.txt"}}))
      return false;
    return waitUntil(
               [&] {
                 const std::string out = m_skellan.output();
                 return !m_skellan.running() || out.find("skellan: started\n") != std::string::npos ||
                        out.find("skellan: start failed") != std::string::npos;
               },
               timeoutMs) &&
           m_skellan.running() && m_skellan.output().find("skellan: started\n") != std::string::npos;
  }
  bool startApp() { return m_app.start(m_root.path()); }
  // skellan, then its application.
  bool start() { return startHost() && startApp(); }

  // Stops the application, then skellan (which signs out on SIGTERM);
  // answers skellan's wait status (0: it ended by itself with exit code 0).
  int stop() {
    m_app.stop();
    return m_skellan.stop(15000);
  }

  PhoneAppProcess& app() { return m_app; }
  ExternalProgram& host() { return m_skellan; }
  const HostAccount& account() const { return m_account; }
  // A path below the data root.
  std::string path(const std::string& relative) const { return m_root.path() + "/" + relative; }
  const std::string& root() const { return m_root.path(); }

  // The ends of the outputs and the trace, for a failure message.
  std::string describe(size_t tail = 6000) const {
    auto last = [&](const std::string& text) { return text.size() > tail ? text.substr(text.size() - tail) : text; };
    return "--- " + m_account.user + ": skellan\n" + last(m_skellan.output()) + "--- " + m_account.user +
           ": application\n" + last(m_app.output()) + "--- " + m_account.user + ": trace (end)\n" +
           last(readFile(path("local/traces/trace.txt")));
  }

 private:
  std::string m_skellanPath;
  HostAccount m_account;
  TempDir m_root{"rcse-host"};
  ExternalProgram m_skellan;
  PhoneAppProcess m_app;
};

// Two service hosts (alice and bob by default) registered at one kamailio
// on loopback that relays between registered users (and asserts the
// sender's identity from the From URI), each with its own application. MSRP
// runs directly between the hosts.
class TwoServiceHosts {
 public:
  TwoServiceHosts(const std::string& skellanPath, const std::string& phoneAppPath, HostAccount a, HostAccount b)
      : alice(skellanPath, phoneAppPath), bob(skellanPath, phoneAppPath), m_a(std::move(a)), m_b(std::move(b)) {}
  ~TwoServiceHosts() { stop(); }

  // kamailio, both hosts and both applications; then waits until kamailio
  // holds both bindings. False (describe() says why) on a failure.
  bool start(int timeoutMs = 45000) {
    KamailioSettings settings;
    settings.realm = m_a.domain;
    settings.user = m_a.user;
    settings.moreUsers = {m_b.user};
    settings.password = m_a.password;
    settings.relay = true;
    settings.appendHeaders = {"P-Asserted-Identity: <$fu>"};
    if (kamailio.start(settings) == 0) return false;
    if (!alice.provision(m_a, kamailio.port()) || !bob.provision(m_b, kamailio.port())) return false;
    if (!alice.start() || !bob.start()) return false;
    return waitUntil([&] { return kamailio.hasBinding(m_a.user) && kamailio.hasBinding(m_b.user); }, timeoutMs);
  }
  // The applications, the hosts, kamailio: each by its own process id.
  void stop() {
    alice.stop();
    bob.stop();
    kamailio.stop();
  }
  std::string describe() const { return alice.describe() + bob.describe() + "--- kamailio\n" + kamailio.log(); }

  // Declared first: stopped last.
  Kamailio kamailio;
  ServiceHost alice;
  ServiceHost bob;

 private:
  HostAccount m_a;
  HostAccount m_b;
};

}  // namespace testsupport
