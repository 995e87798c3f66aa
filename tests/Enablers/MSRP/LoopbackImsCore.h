#pragma once
// The loopback IMS core of scripts/run, started the way the script starts
// it: kamailio from the repository's scripts/ims/kamailio.cfg with its
// fields filled in, over an SQLite database made from kamailio's own schema
// files that holds alice and bob of rcse.test with fresh random passwords.
// Its MSRP relay listens on the SIP TCP port.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/ExternalProgram.h"
#include "support/RunProgram.h"

namespace msrptest {

class LoopbackImsCore {
 public:
  // Starts kamailio on a free port; answers it, 0 on failure (describe()).
  int start() {
    m_port = m_program.startWithPort(
        [&](int port) {
          const std::string dir = m_program.dir().path();
          if (!prepare(port)) return std::vector<std::string>{"false"};
          return std::vector<std::string>{"kamailio", "-DD", "-E", "-f", dir + "/kamailio.cfg", "-Y", dir, "-P",
                                          dir + "/kamailio.pid", "-w", dir, "-m", "64", "-M", "8"};
        },
        [&](int port) {
          return testsupport::processTreeListensOn(m_program.pid(), port) && testsupport::udpPortTaken(port);
        },
        testsupport::PORT_BOTH, 20000);
    return m_port;
  }
  void stop() { m_program.stop(); }
  int port() const { return m_port; }
  // The user's password and the file that holds it (its first line).
  std::string password(const std::string& user) const { return user == "alice" ? m_alice : m_bob; }
  std::string passwordFile(const std::string& user) const { return m_program.dir().path() + "/" + user + ".password"; }
  std::string log() const { return m_program.output(); }
  std::string describe() const { return m_program.describe() + m_setupError; }

 private:
  static std::string randomHex() {
    std::random_device random;
    std::ostringstream out;
    for (int i = 0; i < 4; ++i) out << std::hex << random();
    return out.str();
  }

  // The database, the password files and the configuration for the port.
  bool prepare(int port) {
    const std::string dir = m_program.dir().path();
    if (m_alice.empty()) {
      m_alice = randomHex();
      m_bob = randomHex();
      std::ofstream(dir + "/alice.password") << m_alice << "\n";
      std::ofstream(dir + "/bob.password") << m_bob << "\n";
      const std::string schemas = "/usr/share/kamailio/db_sqlite/";
      std::ofstream schema(dir + "/schema.sql");
      schema << "PRAGMA journal_mode=DELETE;\n" << readAll(schemas + "standard-create.sql");
      std::vector<std::string> files;
      for (const auto& entry : std::filesystem::directory_iterator(schemas)) {
        const std::string name = entry.path().filename().string();
        if (name.size() > 11 && name.compare(name.size() - 11, 11, "-create.sql") == 0 &&
            name != "standard-create.sql")
          files.push_back(entry.path().string());
      }
      std::sort(files.begin(), files.end());
      for (const std::string& file : files) schema << readAll(file);
      schema << "INSERT INTO subscriber (username, domain, password) VALUES ('alice', 'rcse.test', '" << m_alice
             << "');\nINSERT INTO subscriber (username, domain, password) VALUES ('bob', 'rcse.test', '" << m_bob
             << "');\n";
      schema.close();
      std::string output;
      if (testsupport::runProgram({"sqlite3", "-bail", dir + "/kamailio.db", ".read " + dir + "/schema.sql"},
                                  &output) != 0) {
        m_setupError = "\nkamailio's database not made: " + output;
        return false;
      }
    }
    std::string cfg = readAll(std::string(RCSE_SOURCE_DIR) + "/scripts/ims/kamailio.cfg");
    replaceAll(cfg, "@SIP_PORT@", std::to_string(port));
    replaceAll(cfg, "@RUN_DIR@", dir);
    replaceAll(cfg, "@DB@", dir + "/kamailio.db");
    std::ofstream(dir + "/kamailio.cfg") << cfg;
    return true;
  }
  static std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  static void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  }

  testsupport::ExternalProgram m_program;
  int m_port = 0;
  std::string m_alice, m_bob, m_setupError;
};

}  // namespace msrptest
