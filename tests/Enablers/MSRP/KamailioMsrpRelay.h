#pragma once
// kamailio's msrp module as an MSRP relay on loopback, configured as its
// documentation's connection-map example (its use_path_addr written as the
// parameter's own description asks, host and port only: the module puts the
// scheme in front itself): AUTH is answered with a digest
// challenge (realm "myrealm", every user's password "xyz123") and then with
// 200 and a Use-Path; SEND and REPORT are answered hop by hop and relayed by
// the connection map. Optionally TLS on two more ports, each with its own
// certificate. Every frame is logged ("MSRP-IN <method> ...").
#include <fstream>
#include <string>

#include "tests/support/ExternalProgram.h"

namespace msrptest {

struct RelaySettings {
  // TLS on port()+1 and port()+2 with these certificates (empty: no TLS).
  std::string certificate1, key1, certificate2, key2;
  // The scheme and port of the Use-Path the relay grants: 0 the TCP port,
  // 1 and 2 the TLS ports.
  int usePathPort = 0;
  // Every frame logged ("MSRP-IN ..."); off for long transfers, whose log
  // would outgrow what is read of it.
  bool logFrames = true;
};

class KamailioMsrpRelay {
 public:
  // Starts kamailio on a free port; answers it, 0 on failure (describe()).
  int start(const RelaySettings& settings = RelaySettings()) {
    m_settings = settings;
    const bool tls = !settings.certificate1.empty();
    m_port = m_program.startWithPort(
        [&](int port) {
          writeConfig(port);
          const std::string dir = m_program.dir().path();
          return std::vector<std::string>{"kamailio", "-DD", "-E", "-f", dir + "/kamailio.cfg", "-Y", dir, "-P",
                                          dir + "/kamailio.pid", "-w", dir, "-m", "64", "-M", "8"};
        },
        [&](int port) {
          // Its own listeners: a port taken by another program between its
          // choice and kamailio's bind is open too, and kamailio then ends.
          const pid_t pid = m_program.pid();
          return testsupport::processTreeListensOn(pid, port) &&
                 (!tls || (testsupport::processTreeListensOn(pid, port + 1) &&
                           testsupport::processTreeListensOn(pid, port + 2)));
        },
        testsupport::PORT_TCP, 20000, "", tls ? 3 : 1);
    return m_port;
  }
  void stop() { m_program.stop(); }
  int port() const { return m_port; }
  std::string uri(int which = 0) const {
    return std::string(which ? "msrps" : "msrp") + "://127.0.0.1:" + std::to_string(m_port + which) + ";tcp";
  }
  std::string log() const { return m_program.output(); }
  std::string describe() const { return m_program.describe(); }

 private:
  void writeConfig(int port) {
    const std::string dir = m_program.dir().path();
    const bool tls = !m_settings.certificate1.empty();
    if (tls) {
      std::ofstream(dir + "/tls.cfg") << "[server:default]\nmethod = TLSv1.2+\n"
                                      << "verify_certificate = no\nrequire_certificate = no\n"
                                      << "certificate = " << m_settings.certificate1 << "\n"
                                      << "private_key = " << m_settings.key1 << "\n\n"
                                      << "[server:127.0.0.1:" << port + 1 << "]\nmethod = TLSv1.2+\n"
                                      << "verify_certificate = no\nrequire_certificate = no\n"
                                      << "certificate = " << m_settings.certificate1 << "\n"
                                      << "private_key = " << m_settings.key1 << "\n\n"
                                      << "[server:127.0.0.1:" << port + 2 << "]\nmethod = TLSv1.2+\n"
                                      << "verify_certificate = no\nrequire_certificate = no\n"
                                      << "certificate = " << m_settings.certificate2 << "\n"
                                      << "private_key = " << m_settings.key2 << "\n\n"
                                      << "[client:default]\nmethod = TLSv1.2+\nverify_certificate = no\n";
    }
    const int usePort = port + m_settings.usePathPort;
    std::ofstream cfg(dir + "/kamailio.cfg");
    cfg << "#!KAMAILIO\ndebug=2\nlog_stderror=yes\nchildren=2\nauto_aliases=no\n"
        << "tcp_accept_no_cl=yes\ntcp_connection_lifetime=1810\ntcp_conn_wq_max=16777216\ntcp_wq_max=67108864\n"
        << "listen=tcp:127.0.0.1:" << port << "\n";
    if (tls)
      cfg << "listen=tls:127.0.0.1:" << port + 1 << "\nlisten=tls:127.0.0.1:" << port + 2 << "\nenable_tls=yes\n";
    cfg << "mpath=\"/usr/lib/x86_64-linux-gnu/kamailio/modules/\"\n";
    if (tls) cfg << "loadmodule \"tls.so\"\nmodparam(\"tls\", \"config\", \"" << dir << "/tls.cfg\")\n";
    cfg << "loadmodule \"sl.so\"\nloadmodule \"kex.so\"\nloadmodule \"msrp.so\"\nloadmodule \"pv.so\"\n"
        << "loadmodule \"auth.so\"\nloadmodule \"xlog.so\"\n"
        << "modparam(\"auth\", \"nonce_count\", 1)\nmodparam(\"auth\", \"qop\", \"auth\")\n"
        << "modparam(\"msrp\", \"cmap_size\", 8)\n"
        << "modparam(\"msrp\", \"use_path_addr\", \"127.0.0.1:" << usePort << "\")\n"
        << "request_route {\n  sl_send_reply(\"403\", \"No SIP Here\");\n  exit;\n}\n"
        << "reply_route {\n  drop;\n}\n"
        << "event_route[msrp:frame-in] {\n"
        << (m_settings.logFrames ? "  xlog(\"L_NOTICE\", \"MSRP-IN $msrp(method) $msrp(code) hops=$msrp(nexthops) "
                                   "sess=$msrp(sessid) auth=$hdr(Authorization)\\n\");\n"
                                 : "")
        << "  msrp_reply_flags(\"1\");\n"
        << "  if (msrp_is_reply()) {\n"
        << "    if ($msrp(nexthops) == 1 && msrp_cmap_lookup()) {\n      msrp_relay_flags(\"1\");\n    }\n"
        << "    msrp_relay();\n  } else if ($msrp(method) == \"AUTH\") {\n"
        << "    if ($msrp(nexthops) > 0) {\n      msrp_relay();\n      exit;\n    }\n"
        << "    $var(passwd) = \"xyz123\";\n"
        << "    if (!pv_www_authenticate(\"myrealm\", \"$var(passwd)\", \"0\", \"$msrp(method)\")) {\n"
        << "      if (auth_get_www_authenticate(\"myrealm\", \"1\", \"$var(wauth)\")) {\n"
        << "        msrp_reply(\"401\", \"Unauthorized\", \"$var(wauth)\");\n"
        << "      } else {\n        msrp_reply(\"500\", \"Server Error\");\n      }\n      exit;\n    }\n"
        << "    msrp_cmap_save();\n"
        << "  } else if ($msrp(method) == \"SEND\" || $msrp(method) == \"REPORT\") {\n"
        << "    if ($msrp(nexthops) > 1) {\n"
        << "      if ($msrp(method) != \"REPORT\") {\n        msrp_reply(\"200\", \"OK\");\n      }\n"
        << "      msrp_relay();\n      exit;\n    }\n"
        << "    if (msrp_cmap_lookup()) {\n"
        << "      if ($msrp(method) != \"REPORT\") {\n        msrp_reply(\"200\", \"OK\");\n      }\n"
        << "      msrp_relay_flags(\"1\");\n      msrp_relay();\n"
        << "    } else {\n      msrp_reply(\"481\", \"Session-does-not-exist\");\n    }\n"
        << "  } else {\n    msrp_reply(\"501\", \"Request-method-not-understood\");\n  }\n}\n";
  }

  RelaySettings m_settings;
  testsupport::ExternalProgram m_program;
  int m_port = 0;
};

}  // namespace msrptest
