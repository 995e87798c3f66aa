#pragma once
// kamailio as the whole presence network of a test on one free loopback port:
// a registrar (usrloc in memory, no authentication), the presence server
// (presence and presence_xml with "force_active"), the resource-list server
// (rls with its integrated XCAP server: the lists come from xcap_server's
// table) and xcap_server itself behind xhttp on the same port over TCP, next
// to a plain web server that takes uploaded pictures under /avatars/. rls's
// own back-end SUBSCRIBEs come back to this server and go to the presence
// server; the presence server's NOTIFYs to them go to rls_handle_notify.
//
// rls keeps its own tables (rls_watchers, rls_presentity) in db_text: with
// db_sqlite, rls crashes on the first NOTIFY that updates a stored resource
// (the SQLite driver offers no affected-rows count, which rls calls).
//
// One SIP worker and one TCP worker: kamailio's SQLite driver waits for no
// lock, so each process less that writes a database file is one "database is
// locked" failure less.
//
// Every request is logged as "IN <method> <r-uri> <from-uri> <event>
// <expires>"; the tables are read with query() (SQLite) and locations().
#include <sys/socket.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "support/ExternalProgram.h"
#include "support/RunProgram.h"
#include "support/SipOptions.h"

namespace presencetest {

class KamailioRlsServer {
 public:
  // Answers the port (SIP over UDP, XCAP over TCP), 0 on failure (see describe()).
  int start() {
    const std::string dir = m_program.dir().path();
    // One SQLite file per module group (the XCAP documents; the presence
    // server's tables; pua's), each in WAL mode from its creation: the driver
    // sets no busy time-out, so every writer less on a file is one "database
    // is locked" less, and readers never wait for a writer.
    m_db = dir + "/presence.db";
    m_xcapDb = dir + "/xcap.db";
    std::ofstream(dir + "/schema.sql") << "PRAGMA journal_mode=WAL;\n"
                                       << std::ifstream("/usr/share/kamailio/db_sqlite/standard-create.sql").rdbuf()
                                       << "\n"
                                       << std::ifstream("/usr/share/kamailio/db_sqlite/presence-create.sql").rdbuf()
                                       << "\n";
    for (const std::string& file : {m_db, m_xcapDb, dir + "/pua.db"})
      if (testsupport::runProgram({"sqlite3", file, ".read " + dir + "/schema.sql"}) != 0) return 0;
    // db_text: one file per table (its column line) and the version table.
    const std::string text = dir + "/dbtext";
    const std::string shipped = "/usr/share/kamailio/dbtext/kamailio/";
    if (testsupport::runProgram({"mkdir", "-p", text}) != 0) return 0;
    std::ofstream version(text + "/version");
    version << "id(int,auto) table_name(string) table_version(int) \n";
    for (const char* table : {"rls_presentity", "rls_watchers"}) {
      std::ofstream(text + "/" + table) << std::ifstream(shipped + table).rdbuf();
      std::ifstream versions(shipped + "version");
      std::string line;
      while (std::getline(versions, line))
        if (line.find(std::string(":") + table + ":") != std::string::npos) version << line << "\n";
    }
    version.close();
    m_port = m_program.startWithPort(
        [&](int port) {
          writeConfig(port);
          return std::vector<std::string>{"kamailio", "-DD", "-E", "-f", dir + "/kamailio.cfg", "-Y", dir, "-P",
                                          dir + "/kamailio.pid", "-w", dir, "-m", "64", "-M", "8"};
        },
        [&](int port) {
          return testsupport::processTreeListensOn(m_program.pid(), port) && testsupport::sipOptionsAnswered(port, false);
        },
        testsupport::PORT_BOTH, 15000);
    return m_port;
  }
  void stop() { m_program.stop(); }
  int port() const { return m_port; }
  std::string root() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/xcap-root/"; }
  std::string describe() const { return m_program.describe(); }
  std::string log() const { return m_program.output(); }
  // The output of an SQL query (a line a row) on the presence server's
  // tables (presentity, active_watchers, ...) or on xcap_server's documents.
  std::string query(const std::string& sql) { return run(m_db, sql); }
  std::string queryXcap(const std::string& sql) { return run(m_xcapDb, sql); }
  // The location table as kamcmd prints it.
  std::string locations() const {
    return testsupport::programOutput(
        {"kamcmd", "-s", "unix:" + m_program.dir().path() + "/ctl.sock", "ul.dump"});
  }
  bool hasBinding(const std::string& user) const {
    return locations().find("AoR: " + user) != std::string::npos;
  }
  // The "IN <method> ..." lines of the requests received so far, in order.
  std::vector<std::string> received(const std::string& method = "") const {
    std::vector<std::string> lines;
    const std::string text = m_program.output();
    const std::string needle = "IN " + method;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at)) {
      const size_t end = text.find('\n', at);
      lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
      at = end == std::string::npos ? text.size() : end;
    }
    return lines;
  }

  // Sends a PUBLISH (Event presence) of the entity's PIDF document over UDP
  // from a port of its own, as the entity's own device would; answers the
  // final status, 0 without one within the time.
  int publish(const std::string& entity, const std::string& body, int timeoutMs = 10000) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof self;
    sockaddr_in server = self;
    server.sin_port = htons(uint16_t(m_port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&self), &length) != 0) {
      close(fd);
      return 0;
    }
    const std::string local = "127.0.0.1:" + std::to_string(ntohs(self.sin_port));
    const std::string tag = std::to_string(++m_published) + "x" + std::to_string(getpid());
    const std::string request = "PUBLISH " + entity + " SIP/2.0\r\nVia: SIP/2.0/UDP " + local +
                                ";rport;branch=z9hG4bKpub" + tag + "\r\nFrom: <" + entity + ">;tag=p" + tag +
                                "\r\nTo: <" + entity + ">\r\nCall-ID: publish-" + tag +
                                "@127.0.0.1\r\nCSeq: 1 PUBLISH\r\nMax-Forwards: 70\r\nEvent: presence\r\n"
                                "Expires: 3600\r\nContent-Type: application/pidf+xml\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    auto resend = std::chrono::steady_clock::now();
    while (status == 0 && std::chrono::steady_clock::now() < end) {
      // Sent again every second until a final answer (UDP may drop it).
      if (std::chrono::steady_clock::now() >= resend) {
        sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&server), sizeof server);
        resend += std::chrono::seconds(1);
      }
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n < 12) continue;
      const std::string answer(buffer, size_t(n));
      if (answer.compare(0, 8, "SIP/2.0 ") != 0) continue;
      const int code = std::atoi(answer.substr(8, 3).c_str());
      if (code >= 200) status = code;
    }
    close(fd);
    return status;
  }

  // Stores a document with xcap_server as the user's XCAP client would (a PUT
  // under the XCAP root, the user in X-3GPP-Intended-Identity); answers the
  // HTTP status, 0 without an answer.
  int putDocument(const std::string& path, const std::string& user, const std::string& type,
                  const std::string& body) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.sin_port = htons(uint16_t(m_port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
      close(fd);
      return 0;
    }
    const std::string request = "PUT /xcap-root/" + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(m_port) +
                                "\r\nX-3GPP-Intended-Identity: " + user + "\r\nContent-Type: " + type +
                                "\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\nConnection: close\r\n\r\n" + body;
    bool sent = true;
    for (size_t at = 0; sent && at < request.size();) {
      const ssize_t n = send(fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
      sent = n > 0;
      if (sent) at += size_t(n);
    }
    std::string answer;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (sent && answer.find("\r\n") == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buffer[1024];
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      answer.append(buffer, size_t(n));
    }
    close(fd);
    return answer.compare(0, 9, "HTTP/1.1 ") == 0 ? std::atoi(answer.substr(9, 3).c_str()) : 0;
  }

 private:
  static std::string run(const std::string& file, const std::string& sql) {
    std::string out;
    testsupport::runProgram({"sqlite3", "-cmd", ".timeout 5000", file, sql}, &out);
    return out;
  }
  void writeConfig(int port) const {
    const std::string dir = m_program.dir().path();
    const std::string sqlite = "sqlite:///" + m_db;
    const std::string xcap = "sqlite:///" + m_xcapDb;
    std::ofstream out(dir + "/kamailio.cfg");
    out << "#!KAMAILIO\ndebug=2\nlog_stderror=yes\nchildren=1\ntcp_children=1\nauto_aliases=no\n"
        << "listen=udp:127.0.0.1:" << port << "\nlisten=tcp:127.0.0.1:" << port << "\n"
        << "alias=\"example.com\"\ntcp_accept_no_cl=yes\n"
        << "mpath=\"/usr/lib/x86_64-linux-gnu/kamailio/modules/\"\n";
    for (const char* module : {"kex", "corex", "tm", "sl", "pv", "textops", "siputils", "xlog", "ctl", "usrloc",
                               "registrar", "db_sqlite", "db_text", "xhttp", "xcap_server", "presence",
                               "presence_xml", "pua", "rls"})
      out << "loadmodule \"" << module << ".so\"\n";
    const std::string self = "sip:127.0.0.1:" + std::to_string(port);
    out << "modparam(\"ctl\", \"binrpc\", \"unix:" << dir << "/ctl.sock\")\n"
        << "modparam(\"usrloc\", \"db_mode\", 0)\n"
        << "modparam(\"registrar\", \"max_expires\", 3600)\n"
        << "modparam(\"xcap_server\", \"db_url\", \"" << xcap << "\")\n"
        << "modparam(\"presence\", \"db_url\", \"" << sqlite << "\")\n"
        << "modparam(\"presence\", \"server_address\", \"" << self << "\")\n"
        << "modparam(\"presence\", \"subs_db_mode\", 0)\n"
        << "modparam(\"presence_xml\", \"db_url\", \"" << xcap << "\")\n"
        << "modparam(\"presence_xml\", \"force_active\", 1)\n"
        << "modparam(\"presence_xml\", \"integrated_xcap_server\", 1)\n"
        << "modparam(\"pua\", \"db_url\", \"sqlite:///" << dir << "/pua.db\")\n"
        << "modparam(\"rls\", \"db_url\", \"text://" << dir << "/dbtext\")\n"
        << "modparam(\"rls\", \"xcap_db_url\", \"" << xcap << "\")\n"
        << "modparam(\"rls\", \"integrated_xcap_server\", 1)\n"
        << "modparam(\"rls\", \"server_address\", \"sip:rls@127.0.0.1:" << port << "\")\n"
        << "modparam(\"rls\", \"outbound_proxy\", \"" << self << "\")\n"
        << "modparam(\"rls\", \"to_presence_code\", 10)\n"
        // RLS NOTIFYs for changed resources leave at most a second later.
        << "modparam(\"rls\", \"waitn_time\", 1)\n"
        << "request_route {\n"
        << "  if (is_method(\"OPTIONS\") && $rU == $null) { sl_send_reply(\"200\", \"OK\"); exit; }\n"
        << "  xlog(\"L_NOTICE\", \"IN $rm $ru $fu $hdr(Event) $hdr(Expires)\\n\");\n"
        << "  if (is_method(\"REGISTER\")) {\n"
        << "    xlog(\"L_NOTICE\", \"REGISTER-IN expires=$hdr(Expires) contact=$ct\\n\");\n"
        << "    if (!save(\"location\")) sl_reply_error();\n    exit;\n  }\n"
        << "  if (is_method(\"SUBSCRIBE\")) {\n"
        << "    xlog(\"L_NOTICE\", \"SUBSCRIBE-IN $ru supported=$(hdr(Supported)[*]) accept=$(hdr(Accept)[*])\\n\");\n"
        << "    if (!t_newtran()) { sl_reply_error(); exit; }\n"
        << "    $var(rls) = rls_handle_subscribe();\n"
        << "    if ($var(rls) == 10) handle_subscribe();\n    exit;\n  }\n"
        << "  if (is_method(\"PUBLISH\")) {\n"
        << "    if (!t_newtran()) { sl_reply_error(); exit; }\n"
        << "    handle_publish();\n    exit;\n  }\n"
        << "  if (is_method(\"NOTIFY\")) { rls_handle_notify(); exit; }\n"
        << "  if (is_method(\"ACK\")) exit;\n"
        << "  sl_send_reply(\"404\", \"Not here\");\n}\n"
        // Answers to requests this server sent (the list NOTIFYs among them).
        << "onreply_route {\n  xlog(\"L_NOTICE\", \"REPLY $rs $rm $fu\\n\");\n}\n"
        << "event_route[xhttp:request] {\n"
        << "  if ($hu =~ \"^/xcap-root/\") {\n"
        << "    set_reply_close();\n    set_reply_no_connect();\n"
        << "    $var(uri) = $hdr(X-3GPP-Intended-Identity);\n"
        << "    xlog(\"L_NOTICE\", \"XCAP $rm $hu\\n\");\n"
        << "    switch ($rm) {\n"
        << "      case \"PUT\": xcaps_put(\"$var(uri)\", \"$hu\", \"$rb\"); exit;\n"
        << "      case \"GET\": xcaps_get(\"$var(uri)\", \"$hu\"); exit;\n"
        << "      case \"DELETE\": xcaps_del(\"$var(uri)\", \"$hu\"); exit;\n"
        << "    }\n  }\n"
        // A plain web server for uploaded pictures: logs what it was given.
        << "  if ($hu =~ \"^/avatars/\" && $rm == \"PUT\") {\n"
        << "    xlog(\"L_NOTICE\", \"AVATAR PUT $hu type=$hdr(Content-Type) body=$rb\\n\");\n"
        << "    xhttp_reply(\"201\", \"Created\", \"text/plain\", \"\");\n    exit;\n  }\n"
        << "  xhttp_reply(\"404\", \"Not Found\", \"text/plain\", \"none\");\n}\n";
  }

  testsupport::ExternalProgram m_program;
  std::string m_db;
  std::string m_xcapDb;
  int m_port = 0;
  int m_published = 0;
};

}  // namespace presencetest
