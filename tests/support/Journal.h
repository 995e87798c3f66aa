#pragma once
// What a test double heard, in order, as short texts; written from any thread.
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

class Journal {
 public:
  void add(const std::string& entry) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_entries.push_back(entry);
  }
  std::vector<std::string> entries() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_entries;
  }
  bool has(const std::string& entry) {
    std::lock_guard<std::mutex> lock(m_lock);
    return std::find(m_entries.begin(), m_entries.end(), entry) != m_entries.end();
  }
  int count(const std::string& entry) {
    std::lock_guard<std::mutex> lock(m_lock);
    return int(std::count(m_entries.begin(), m_entries.end(), entry));
  }
  void clear() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_entries.clear();
  }
  // The entries joined with "; " (for failure messages).
  std::string text() {
    std::lock_guard<std::mutex> lock(m_lock);
    std::string s;
    for (const auto& e : m_entries) s += e + "; ";
    return s;
  }

 private:
  std::mutex m_lock;
  std::vector<std::string> m_entries;
};

}  // namespace testsupport
