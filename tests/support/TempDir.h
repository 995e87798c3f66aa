#pragma once
// A private temporary folder for a test, removed with everything in it when
// the object goes; and small whole-file helpers.
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace testsupport {

class TempDir {
 public:
  // Creates <$TMPDIR or /tmp>/<prefix>-XXXXXX (mode 0700). A folder in
  // memory (/dev/shm, when the machine has it) serves a test that writes
  // databases of many megabytes: their syncs then cost nothing, where a
  // disk busy with other work makes them last minutes.
  explicit TempDir(const char* prefix = "rcse-test", bool inMemory = false) {
    const char* base = std::getenv("TMPDIR");
    if (inMemory && access("/dev/shm", W_OK | X_OK) == 0) base = "/dev/shm";
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data())) m_path = buffer.data();
  }
  // Removes the folder and its contents (links inside are removed, not followed).
  ~TempDir() {
    if (m_path.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !m_path.empty(); }
  const std::string& path() const { return m_path; }
  // The path of a file in the folder.
  std::string file(const std::string& name) const { return m_path + "/" + name; }
  // Writes a file in the folder; answers its path.
  std::string write(const std::string& name, const std::string& content) const {
    const std::string p = file(name);
    std::ofstream f(p, std::ios::binary);
    f.write(content.data(), std::streamsize(content.size()));
    return p;
  }

 private:
  std::string m_path;
};

// The whole content of a file (empty when it cannot be read).
inline std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void writeFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f.write(data.data(), std::streamsize(data.size()));
}

}  // namespace testsupport
