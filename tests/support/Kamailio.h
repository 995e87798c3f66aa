#pragma once
// kamailio as a registrar on loopback for a test: registrar and usrloc in
// memory, digest authentication of one user against a password given in the
// configuration (no database), UDP and TCP on one port and TLS on the next
// with a certificate the test made. Every REGISTER is logged with its
// transport, asked expiry, whether it carried a digest response and its
// Contact, so tests read kamailio's own view from registers(). The location
// table is read over a control socket in the peer's folder (kamcmd ul.dump).
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ExternalProgram.h"
#include "RunProgram.h"
#include "SipOptions.h"

namespace testsupport {

struct KamailioSettings {
  std::string realm = "test.local";
  std::string user = "alice";
  std::string password = "s3cret";
  int maxExpires = 3600;
  // Answer every REGISTER with this status (403, 404, ...) instead of
  // challenging and saving it; 0 for the normal registrar.
  int registerStatus = 0;
  // TLS on port()+1 with this certificate and key (both empty: no TLS).
  std::string certificate;
  std::string privateKey;
  // More users that may register, with the same password.
  std::vector<std::string> moreUsers;
  // Relays every other request: in-dialog ones to their Request-URI, new ones
  // to the registered contact of their user (404 for a user without one).
  bool relay = false;
  // Header lines (kamailio pseudo-variables allowed, e.g. "P-Asserted-Identity:
  // <$fu>") appended to each new request relayed.
  std::vector<std::string> appendHeaders;
  // UDP worker processes. Two workers may forward two requests of one
  // sender out of order; a scripted peer that takes them in order wants one.
  int children = 2;
  // Values for the auth module's parameters (name, value as written in the
  // configuration, e.g. {"nonce_expire", "7"}).
  std::vector<std::pair<std::string, std::string>> authParameters;
  // A second loopback address (e.g. "127.0.0.2") it listens on too, with the
  // same UDP and TCP port.
  std::string alsoListenOn;
};

class Kamailio {
 public:
  // Writes the configuration and starts kamailio on a free port; waits until
  // an OPTIONS is answered over UDP and TCP (and the TLS port accepts).
  // Answers the UDP/TCP port, 0 on failure (see describe()).
  int start(const KamailioSettings& settings) {
    m_settings = settings;
    const std::string dir = m_program.dir().path();
    const bool tls = !settings.certificate.empty();
    if (tls)
      std::ofstream(dir + "/tls.cfg") << "[server:default]\nmethod = TLSv1.2+\nverify_certificate = no\n"
                                         "require_certificate = no\nprivate_key = "
                                      << settings.privateKey << "\ncertificate = " << settings.certificate << "\n";
    m_port = m_program.startWithPort(
        [&](int port) {
          writeConfig(port);
          return arguments();
        },
        [&](int port) {
          // Its own TCP listener (kamailio binds its UDP sockets first and
          // ends when a bind fails): another program that took the port
          // between its choice and kamailio's bind would answer too.
          return processTreeListensOn(m_program.pid(), port) && sipOptionsAnswered(port, false) &&
                 sipOptionsAnswered(port, true) && (!tls || processTreeListensOn(m_program.pid(), port + 1));
        },
        PORT_BOTH, 15000, "", tls ? 2 : 1);
    return m_port;
  }

  // Stops kamailio and starts it again on the same ports with the same
  // configuration (every connection drops, the location table empties).
  bool restart() {
    m_program.stop();
    if (!m_program.start(arguments())) return false;
    const bool tls = !m_settings.certificate.empty();
    return m_program.waitReady(
        [&] {
          return processTreeListensOn(m_program.pid(), m_port) && sipOptionsAnswered(m_port, false) &&
                 sipOptionsAnswered(m_port, true) && (!tls || processTreeListensOn(m_program.pid(), m_port + 1));
        },
        15000);
  }

  void stop() { m_program.stop(); }
  int port() const { return m_port; }
  int tlsPort() const { return m_port + 1; }
  std::string log() const { return m_program.output(); }
  std::string describe() const { return m_program.describe(); }
  ExternalProgram& program() { return m_program; }

  // kamailio's location table as kamcmd prints it.
  std::string locations() const {
    return programOutput({"kamcmd", "-s", "unix:" + m_program.dir().path() + "/ctl.sock", "ul.dump"});
  }
  // True when the location table holds a binding for the user.
  bool hasBinding(const std::string& user) const {
    return locations().find("AoR: " + user) != std::string::npos;
  }

  // The lines kamailio logged for each REGISTER it received, in order:
  // "REGISTER <proto> expires=<Expires> auth=<yes|no> contact=<Contact>".
  std::vector<std::string> registers() const {
    std::vector<std::string> lines;
    std::istringstream in(log());
    std::string line;
    while (std::getline(in, line)) {
      const size_t at = line.find("REGISTER-IN ");
      if (at != std::string::npos) lines.push_back(line.substr(at + 12));
    }
    return lines;
  }

 private:
  std::vector<std::string> arguments() const {
    const std::string dir = m_program.dir().path();
    return {"kamailio", "-DD", "-E", "-f", dir + "/kamailio.cfg", "-Y", dir, "-P", dir + "/kamailio.pid", "-w", dir,
            "-m", "64", "-M", "8"};
  }

  void writeConfig(int port) const {
    const std::string dir = m_program.dir().path();
    const bool tls = !m_settings.certificate.empty();
    std::ofstream cfg(dir + "/kamailio.cfg");
    cfg << "#!KAMAILIO\ndebug=2\nlog_stderror=yes\nchildren=" << m_settings.children
        << "\ntcp_children=2\nauto_aliases=no\n"
        << "listen=udp:127.0.0.1:" << port << "\nlisten=tcp:127.0.0.1:" << port << "\n";
    if (!m_settings.alsoListenOn.empty())
      cfg << "listen=udp:" << m_settings.alsoListenOn << ":" << port << "\nlisten=tcp:" << m_settings.alsoListenOn
          << ":" << port << "\n";
    if (tls) cfg << "listen=tls:127.0.0.1:" << port + 1 << "\nenable_tls=yes\n";
    cfg << "mpath=\"/usr/lib/x86_64-linux-gnu/kamailio/modules/\"\n"
        << "loadmodule \"kex.so\"\nloadmodule \"corex.so\"\nloadmodule \"tm.so\"\nloadmodule \"sl.so\"\n"
        << "loadmodule \"pv.so\"\nloadmodule \"textops.so\"\nloadmodule \"ctl.so\"\nloadmodule \"usrloc.so\"\n"
        << "loadmodule \"registrar.so\"\nloadmodule \"auth.so\"\nloadmodule \"xlog.so\"\n";
    if (tls) cfg << "loadmodule \"tls.so\"\nmodparam(\"tls\", \"config\", \"" << dir << "/tls.cfg\")\n";
    cfg << "modparam(\"ctl\", \"binrpc\", \"unix:" << dir << "/ctl.sock\")\n"
        << "modparam(\"usrloc\", \"db_mode\", 0)\n"
        << "modparam(\"registrar\", \"max_expires\", " << m_settings.maxExpires << ")\n";
    for (const auto& parameter : m_settings.authParameters)
      cfg << "modparam(\"auth\", \"" << parameter.first << "\", " << parameter.second << ")\n";
    cfg
        << "request_route {\n"
        << "  if (is_method(\"OPTIONS\") && $rU == $null) { sl_send_reply(\"200\", \"OK\"); exit; }\n"
        << "  if (is_method(\"REGISTER\")) {\n"
        << "    if ($hdr(Authorization) =~ \"response=\\\"[0-9a-f]+\\\"\") $var(auth) = \"yes\";\n"
        << "    else $var(auth) = \"no\";\n"
        << "    xlog(\"L_NOTICE\", \"REGISTER-IN $pr expires=$hdr(Expires) auth=$var(auth) contact=$ct\\n\");\n";
    if (m_settings.registerStatus != 0) {
      cfg << "    sl_send_reply(\"" << m_settings.registerStatus << "\", \"Refused by test\");\n    exit;\n";
    } else {
      cfg << "    if (!pv_www_authenticate(\"" << m_settings.realm << "\", \"" << m_settings.password
          << "\", \"0\")) {\n"
          << "      xlog(\"L_NOTICE\", \"REGISTER-CHALLENGED $rc\\n\");\n"
          << "      www_challenge(\"" << m_settings.realm << "\", \"1\");\n      exit;\n    }\n"
          << "    if ($au != \"" << m_settings.user << "\"";
      for (const std::string& user : m_settings.moreUsers) cfg << " && $au != \"" << user << "\"";
      cfg << ") { sl_send_reply(\"403\", \"Wrong user\"); exit; }\n"
          << "    consume_credentials();\n"
          << "    if (!save(\"location\")) sl_reply_error();\n";
    }
    cfg << "    exit;\n  }\n";
    if (m_settings.relay) {
      cfg << "  if ($tt != $null || is_method(\"ACK\")) { t_relay(); exit; }\n"
          << "  if (!lookup(\"location\")) { sl_send_reply(\"404\", \"Not Found\"); exit; }\n";
      for (const std::string& header : m_settings.appendHeaders) cfg << "  append_hf(\"" << header << "\\r\\n\");\n";
      cfg << "  if (!t_relay()) sl_reply_error();\n  exit;\n";
    }
    cfg << "  sl_send_reply(\"404\", \"Not here\");\n}\n";
  }

  KamailioSettings m_settings;
  ExternalProgram m_program;
  int m_port = 0;
};

}  // namespace testsupport
