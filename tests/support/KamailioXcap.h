#pragma once
// kamailio as an XCAP server on loopback for a test: xhttp on a free TCP
// port, xcap_server keeping the documents in an SQLite file of the peer's
// folder, the XUI taken from the identity header. The XCAP root is
// http://127.0.0.1:<port>/xcap-root/; the document table can be queried with
// query().
#include <string>
#include <vector>

#include "support/ExternalProgram.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

namespace testsupport {

inline const char* kamailioXcapConfig() {
  return R"CFG(#!KAMAILIO
debug=2
log_stderror=yes
children=1
tcp_children=1
listen=tcp:127.0.0.1:@PORT@
tcp_accept_no_cl=yes
mpath="/usr/lib/x86_64-linux-gnu/kamailio/modules/"
loadmodule "sl.so"
loadmodule "pv.so"
loadmodule "xhttp.so"
loadmodule "db_sqlite.so"
loadmodule "xcap_server.so"
modparam("xcap_server", "db_url", "sqlite:///@DIR@/xcap.db")
request_route {
  drop;
}
event_route[xhttp:request] {
  if ($hu =~ "^/xcap-root/") {
    set_reply_close();
    set_reply_no_connect();
    $var(uri) = $hdr(X-3GPP-Intended-Identity);
    switch ($rm) {
      case "PUT":
        xcaps_put("$var(uri)", "$hu", "$rb");
        exit;
      case "GET":
        xcaps_get("$var(uri)", "$hu");
        exit;
      case "DELETE":
        xcaps_del("$var(uri)", "$hu");
        exit;
    }
  }
  xhttp_reply("404", "Not Found", "text/plain", "none");
}
)CFG";
}

class KamailioXcap {
 public:
  // Creates the document table and starts kamailio; the port, or 0.
  int start() {
    const std::string dir = m_program.dir().path();
    std::string schema = readFile("/usr/share/kamailio/db_sqlite/standard-create.sql");
    const std::string presence = readFile("/usr/share/kamailio/db_sqlite/presence-create.sql");
    const size_t table = presence.find("CREATE TABLE xcap");
    if (table == std::string::npos) return 0;
    schema += presence.substr(table);
    writeFile(dir + "/schema.sql", schema);
    Redirect redirect;
    redirect.input = dir + "/schema.sql";
    if (runProgram({"sqlite3", dir + "/xcap.db"}, nullptr, redirect) != 0) return 0;
    m_port = m_program.startWithPort(
        [&](int p) {
          writeFile(dir + "/kamailio.cfg",
                    replaceAll(replaceAll(kamailioXcapConfig(), "@PORT@", std::to_string(p)), "@DIR@", dir));
          return std::vector<std::string>{"kamailio", "-DD", "-E", "-f", dir + "/kamailio.cfg", "-Y", dir, "-P",
                                          dir + "/kamailio.pid", "-w", dir, "-m", "64", "-M", "8"};
        },
        [&](int p) { return processTreeListensOn(m_program.pid(), p); }, PORT_TCP, 15000, dir);
    return m_port;
  }
  int port() const { return m_port; }
  std::string root() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/xcap-root/"; }
  // sqlite3's output for the statement on the document table's file.
  std::string query(const std::string& sql) {
    std::string out;
    runProgram({"sqlite3", m_program.dir().path() + "/xcap.db", sql}, &out);
    return out;
  }
  std::string describe() { return m_program.describe(); }
  void stop() { m_program.stop(); }

 private:
  static std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
    return text;
  }

  ExternalProgram m_program;
  int m_port = 0;
};

}  // namespace testsupport
