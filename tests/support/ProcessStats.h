#pragma once
// What the test process holds right now: open descriptors, threads,
// resident memory and the heap in use, for tests that check a server goes
// back to its baseline after hostile clients are gone.
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

// Which sanitizer the tests run under: g++ says so by macros, clang by
// __has_feature.
#if defined(__SANITIZE_THREAD__)
#define RCSE_TEST_TSAN 1
#elif defined(__SANITIZE_ADDRESS__)
#define RCSE_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define RCSE_TEST_TSAN 1
#elif __has_feature(address_sanitizer)
#define RCSE_TEST_ASAN 1
#endif
#endif

#if defined(RCSE_TEST_ASAN) || defined(RCSE_TEST_TSAN)
// The sanitizers' allocator statistics (their runtime has them; the header
// is not always installed).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#define RCSE_TEST_SANITIZER_HEAP 1
#endif

namespace testsupport {

// Entries of /proc/self/fd (the directory's own descriptor not counted).
inline int openDescriptorCount() {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  int n = 0;
  while (dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') ++n;
  closedir(dir);
  return n - 1;
}

// A number field of /proc/self/status ("Threads", "VmRSS" in kB), or -1.
inline long procStatusField(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t length = std::strlen(name);
  while (std::getline(in, line)) {
    if (line.compare(0, length, name) == 0 && line.size() > length && line[length] == ':')
      return std::strtol(line.c_str() + length + 1, nullptr, 10);
  }
  return -1;
}

inline int threadCount() { return int(procStatusField("Threads")); }
inline long residentKiB() { return procStatusField("VmRSS"); }

// Bytes the program has allocated and not freed (the sanitizer's allocator
// when there is one, else glibc's).
inline size_t heapInUse() {
#ifdef RCSE_TEST_SANITIZER_HEAP
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// Uses up the process's descriptors while it lives: the soft limit is
// lowered to a little above the highest descriptor in use and the numbers
// below it are taken by duplicates, so that the next socket, accept or open
// fails with EMFILE. release() (or the end of the object) closes them and
// puts the limit back.
class DescriptorExhaustion {
 public:
  DescriptorExhaustion() {
    if (getrlimit(RLIMIT_NOFILE, &m_saved) != 0) return;
    int highest = -1;
    if (DIR* dir = opendir("/proc/self/fd")) {
      while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') highest = std::max(highest, std::atoi(entry->d_name));
      closedir(dir);
    }
    const int base = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (base < 0) return;
    m_held.push_back(base);
    rlimit lowered = m_saved;
    lowered.rlim_cur = rlim_t(std::max(highest, base) + 8);
    if (lowered.rlim_cur > m_saved.rlim_cur || setrlimit(RLIMIT_NOFILE, &lowered) != 0) return;
    m_lowered = true;
    for (;;) {
      const int fd = fcntl(base, F_DUPFD_CLOEXEC, 0);
      if (fd < 0) break;
      m_held.push_back(fd);
    }
    m_exhausted = errno == EMFILE;
  }
  ~DescriptorExhaustion() { release(); }
  DescriptorExhaustion(const DescriptorExhaustion&) = delete;
  DescriptorExhaustion& operator=(const DescriptorExhaustion&) = delete;

  // True when no descriptor was left free.
  bool exhausted() const { return m_exhausted; }
  void release() {
    for (int fd : m_held) close(fd);
    m_held.clear();
    if (m_lowered) setrlimit(RLIMIT_NOFILE, &m_saved);
    m_lowered = false;
    m_exhausted = false;
  }

 private:
  rlimit m_saved{};
  std::vector<int> m_held;
  bool m_lowered = false;
  bool m_exhausted = false;
};

}  // namespace testsupport
