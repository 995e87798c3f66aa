#pragma once
// kamailio as a presence server on a free loopback UDP port (presence and
// presence_xml on SQLite, PUBLISH and SUBSCRIBE handled, everything else
// answered 404), shared by the presence tests of this folder.
#include <fstream>
#include <string>
#include <vector>

#include "support/ExternalProgram.h"
#include "support/RunProgram.h"
#include "support/SipOptions.h"

namespace presencetest {

struct KamailioPresenceOptions {
  int subsDbMode = 0;
  bool publishCache = true;              // presence "publ_cache" 1
  bool forceActive = true;               // presence_xml "force_active" 1
  bool integratedXcapServer = false;     // presence_xml "integrated_xcap_server" 1
  // Worker processes; with more than one, a PUBLISH and a SUBSCRIBE handled at
  // once may find the SQLite database locked (answered 500).
  int children = 1;
};

class KamailioPresenceServer {
 public:
  // Answers the port, 0 on failure (see describe()).
  int start(const KamailioPresenceOptions& options) {
    const std::string dir = m_program.dir().path();
    m_db = dir + "/presence.db";
    std::ofstream(dir + "/schema.sql") << "PRAGMA journal_mode=DELETE;\n"
                                       << std::ifstream("/usr/share/kamailio/db_sqlite/standard-create.sql").rdbuf()
                                       << "\n"
                                       << std::ifstream("/usr/share/kamailio/db_sqlite/presence-create.sql").rdbuf()
                                       << "\n";
    if (testsupport::runProgram({"sqlite3", m_db, ".read " + dir + "/schema.sql"}) != 0) return 0;
    m_port = m_program.startWithPort(
        [&](int port) {
          const std::string self = "sip:127.0.0.1:" + std::to_string(port);
          std::ofstream out(dir + "/kamailio.cfg");
          out << "#!KAMAILIO\ndebug=2\nlog_stderror=yes\nchildren=" << options.children << "\nauto_aliases=no\n"
              << "listen=udp:127.0.0.1:" << port << "\nalias=\"example.com\"\n"
              << "mpath=\"/usr/lib/x86_64-linux-gnu/kamailio/modules/\"\n"
              << "loadmodule \"kex.so\"\nloadmodule \"corex.so\"\nloadmodule \"tm.so\"\nloadmodule \"sl.so\"\n"
              << "loadmodule \"pv.so\"\nloadmodule \"textops.so\"\nloadmodule \"siputils.so\"\n"
              << "loadmodule \"xlog.so\"\nloadmodule \"db_sqlite.so\"\n"
              << "loadmodule \"presence.so\"\nloadmodule \"presence_xml.so\"\n"
              << "modparam(\"presence\", \"db_url\", \"sqlite:///" << m_db << "\")\n"
              << "modparam(\"presence\", \"server_address\", \"" << self << "\")\n"
              << "modparam(\"presence\", \"subs_db_mode\", " << options.subsDbMode << ")\n";
          if (options.publishCache) out << "modparam(\"presence\", \"publ_cache\", 1)\n";
          out << "modparam(\"presence_xml\", \"db_url\", \"sqlite:///" << m_db << "\")\n";
          if (options.forceActive) out << "modparam(\"presence_xml\", \"force_active\", 1)\n";
          if (options.integratedXcapServer) out << "modparam(\"presence_xml\", \"integrated_xcap_server\", 1)\n";
          out << "request_route {\n"
              << "  if (is_method(\"OPTIONS\") && $rU == $null) { sl_send_reply(\"200\", \"OK\"); exit; }\n"
              << "  xlog(\"L_NOTICE\", \"IN $rm $ru $hdr(Event) $hdr(Expires)\\n\");\n"
              << "  if (is_method(\"PUBLISH|SUBSCRIBE\")) {\n"
              << "    if (!t_newtran()) { sl_reply_error(); exit; }\n"
              << "    if (is_method(\"PUBLISH\")) handle_publish(); else handle_subscribe();\n"
              << "    exit;\n  }\n"
              << "  if (is_method(\"ACK\")) exit;\n"
              << "  sl_send_reply(\"404\", \"Not here\");\n}\n";
          return std::vector<std::string>{"kamailio", "-DD", "-E", "-f", dir + "/kamailio.cfg", "-Y", dir, "-P",
                                          dir + "/kamailio.pid", "-w", dir, "-m", "64", "-M", "8"};
        },
        [](int port) { return testsupport::sipOptionsAnswered(port, false); }, testsupport::PORT_UDP, 15000);
    return m_port;
  }
  void stop() { m_program.stop(); }
  int port() const { return m_port; }
  std::string describe() const { return m_program.describe(); }
  std::string log() const { return m_program.output(); }
  // The output of an SQL query on the server's database (one line a row).
  std::string query(const std::string& sql) {
    std::string out;
    testsupport::runProgram({"sqlite3", m_db, sql}, &out);
    return out;
  }
  // The "IN <method> <uri> <event> <expires>" lines of requests received so far.
  std::vector<std::string> received(const std::string& method) const {
    std::vector<std::string> lines;
    const std::string text = m_program.output();
    size_t at = 0;
    const std::string needle = "IN " + method + " ";
    while ((at = text.find(needle, at)) != std::string::npos) {
      const size_t end = text.find('\n', at);
      lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
      at = end == std::string::npos ? text.size() : end;
    }
    return lines;
  }

 private:
  testsupport::ExternalProgram m_program;
  std::string m_db;
  int m_port = 0;
};

}  // namespace presencetest
