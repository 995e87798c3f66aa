#pragma once
// A mutex shared by every process of the machine under one name: an
// exclusive flock on a lock file in the data root's runtime folder. The
// file is named after a SHA-256 hash of the name, so a name that holds an
// identity never shows on disk. The lock ends when it is released, when the
// object goes, or when the process ends; the file stays (removing a lock
// file races with a process that just opened it).
//
// One object per holder; no lock of its own (the owner serialises calls).
#include <string>
#include <string_view>

namespace Platform {

class NamedMutex {
 public:
  enum class Result {
    Acquired,       // this object holds the mutex now
    AlreadyExists,  // another holder (this process or another) has it
    Failed,         // the lock file could not be opened or locked
  };

  NamedMutex() = default;
  ~NamedMutex() { release(); }
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // Takes the mutex of that name without waiting. An object that holds one
  // releases it first.
  Result acquire(std::string_view name);
  // Releases and closes; nothing when not held.
  void release();
  bool isHeld() const { return m_fd >= 0; }

  // The lock file of a name (in the runtime folder).
  static std::string lockFilePath(std::string_view name);

 private:
  int m_fd = -1;
};

}  // namespace Platform
