#pragma once
// Peers of the capability discovery tests:
// - SweepApache: apache2 on a free loopback port serving a python3 CGI as
//   the operator's contact validation server, once behind digest
//   authentication (/cgi-bin/) and once open (/open/). The CGI reads the
//   GET's JSON body, writes it down with the request's method and
//   authentication, and answers what the test put into the reply file (a
//   status line, then the body).
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Enablers/RCS/impl/RcseCapabilitiesImpl.h"
#include "SAL/OS/Device.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SAL/Utils/Digest.h"
#include "support/ExternalProgram.h"
#include "support/TempDir.h"

namespace capspeers {

// A presence document for the entity: open, with the IM service.
inline std::string pidfDocument(const std::string& entity) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<presence xmlns=\"urn:ietf:params:xml:ns:pidf\" "
         "xmlns:op=\"urn:oma:xml:prs:pidf:oma-pres\" entity=\"" + entity +
         "\">\n<tuple id=\"t1\"><status><basic>open</basic></status><op:service-description>"
         "<op:service-id>org.openmobilealliance:IM-session</op:service-id><op:version>1.0</op:version>"
         "</op:service-description></tuple>\n</presence>";
}

// A fresh configuration for capability queries by list subscription
// ("rfc5367", the list sent plain), the data under dataRoot, and the
// enabler's factory installed.
inline void setUpListSubscriptions(const std::string& dataRoot) {
  SAL::ConfigurationStore::clear();
  setenv("RCSE_DATA_ROOT", dataRoot.c_str(), 1);
  RcseStack::StoreIMSI("001010123456789");
  SAL::ConfigurationStore::setString("discovery_mechanism", "rfc5367");
  SAL::ConfigurationStore::setInt("Presence.RequestContainedList.gzip", 0);
  RCS::RcseCapabilitiesImpl::installFactory();
}

inline const char* sweepCgi() {
  return R"PY(#!/usr/bin/python3
import os, sys
root = os.environ.get('SWEEP_ROOT', '/nonexistent')
length = int(os.environ.get('CONTENT_LENGTH', '0') or '0')
body = sys.stdin.buffer.read(length) if length else b''
with open(os.path.join(root, 'requests.log'), 'a') as log:
    log.write('%s auth=%s user=%s type=%s body=%s\n' % (os.environ.get('REQUEST_METHOD', ''),
              os.environ.get('AUTH_TYPE', ''), os.environ.get('REMOTE_USER', ''),
              os.environ.get('CONTENT_TYPE', ''), body.decode('utf-8', 'replace')))
with open(os.path.join(root, 'reply')) as f:
    status, _, answer = f.read().partition('\n')
sys.stdout.write('Status: %s\r\nContent-Type: application/json\r\n\r\n%s' % (status, answer))
)PY";
}

class SweepApache {
 public:
  bool start(const char* user, const char* password) {
    ::chmod(m_dir.path().c_str(), 0755);  // the worker and the CGI run as nobody
    std::error_code error;
    std::filesystem::create_directories(m_dir.path() + "/cgi-bin", error);
    if (error) return false;
    ::chmod((m_dir.path() + "/cgi-bin").c_str(), 0755);
    m_dir.write("cgi-bin/sweep.py", sweepCgi());
    ::chmod(m_dir.file("cgi-bin/sweep.py").c_str(), 0755);
    for (const char* name : {"requests.log", "reply"}) {
      m_dir.write(name, "");
      ::chmod(m_dir.file(name).c_str(), 0666);
    }
    uint8_t digest[16];
    const std::string a1 = std::string(user) + ":rcs.test:" + password;
    SAL::MD5::digest(a1.c_str(), digest);
    std::string hex;
    for (uint8_t b : digest) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
    m_dir.write("htdigest", std::string(user) + ":rcs.test:" + hex + "\n");
    ::chmod(m_dir.file("htdigest").c_str(), 0644);
    m_port = m_program.startWithPort(
        [&](int port) {
          m_dir.write("httpd.conf", config(port));
          return std::vector<std::string>{"/usr/sbin/apache2", "-X", "-f", m_dir.file("httpd.conf")};
        },
        [&](int port) { return testsupport::processListensOn(m_program.pid(), port); },
        testsupport::PORT_TCP, 20000);
    return m_port > 0;
  }
  void stop() { m_program.stop(); }
  int port() const { return m_port; }
  // The next answers of the CGI: status ("200 OK", "500 Broken") and body.
  void reply(const std::string& status, const std::string& body) { m_dir.write("reply", status + "\n" + body); }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }
  std::string requests() const { return testsupport::readFile(m_dir.file("requests.log")); }
  // "<request line> <status>" for each request apache answered.
  std::string accessLog() const { return testsupport::readFile(m_dir.file("access.log")); }
  std::string describe() const {
    return m_program.describe() + testsupport::readFile(m_dir.file("error.log")) + accessLog() + requests();
  }

 private:
  std::string config(int port) {
    const std::string d = m_dir.path();
    const std::string m = "/usr/lib/apache2/modules/";
    std::string c = "ServerRoot \"" + d + "\"\nServerName 127.0.0.1\nListen 127.0.0.1:" + std::to_string(port) +
                    "\nPidFile " + d + "/httpd.pid\nErrorLog " + d + "/error.log\nLogLevel info\n"
                    "User nobody\nGroup nogroup\n"
                    "LogFormat \"%r %>s\" sweep\nCustomLog " + d + "/access.log sweep\n";
    for (const char* module : {"mpm_prefork", "authz_core", "authn_core", "authn_file", "authz_user", "auth_digest",
                               "alias", "cgi", "env"})
      c += std::string("LoadModule ") + module + "_module " + m + "mod_" + module + ".so\n";
    c += "ScriptAlias /cgi-bin/ \"" + d + "/cgi-bin/\"\nScriptAlias /open/ \"" + d + "/cgi-bin/\"\n"
         "<Directory \"" + d + "/cgi-bin\">\n  Options +ExecCGI\n  SetEnv SWEEP_ROOT \"" + d + "\"\n"
         "  Require all granted\n</Directory>\n"
         "<Location \"/cgi-bin/\">\n  AuthType Digest\n  AuthName \"rcs.test\"\n  AuthDigestProvider file\n"
         "  AuthUserFile \"" + d + "/htdigest\"\n  Require valid-user\n</Location>\n";
    return c;
  }

  testsupport::TempDir m_dir{"rcse-sweepapache"};
  testsupport::ExternalProgram m_program;
  int m_port = 0;
};

}  // namespace capspeers
