#pragma once
// The key dictionary of the phone-side configuration: every key and value
// offered to a configuration record, keys compared exactly. Owned by the
// configuration monitor; its records only refer to it. It keeps its own lock
// and answers copies: safe for any thread.
#include <cstdint>
#include <map>
#include <string>

#include "SAL/OS/Mutex.h"
#include "SAL/OS/ThreadSafety.h"

class RcseConfigDictionary {
 public:
  // Inserts or overwrites.
  void Set(const std::string& key, const std::string& value);
  // The value; empty when the key is absent.
  std::string Get(const std::string& key) const;
  bool Contains(const std::string& key) const;
  // The leading decimal integer of the value (white space and a sign
  // allowed); 0 when absent, empty or not a number; clamped to 32 bits.
  int32_t GetInt(const std::string& key) const;

 private:
  mutable SAL::Mutex m_lock;
  std::map<std::string, std::string> m_values SAL_GUARDED_BY(m_lock);
};
