#pragma once
// What the test process holds right now: open descriptors, threads,
// resident memory and the heap in use, for tests that check a server goes
// back to its baseline after hostile clients are gone.
#include <dirent.h>
#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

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

}  // namespace testsupport
