// Heap wrappers: the C run-time heap with a report when it is exhausted.
#include "SAL/Containers/Heap.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "SAL/Log/Assert.h"
#include "SAL/Log/LogChannel.h"

namespace {
SAL_LOG_CHANNEL(getAssertLog, "assert")
}  // namespace

namespace SAL {
namespace Heap {

void* malloc(std::size_t size) {
  void* ret = std::malloc(size);
  if (!ret) {
    SAL_LOG_FATAL(getAssertLog, "%s(%zu) returned 0", "malloc", size);
    SAL_ASSERT(ret);
  }
  return ret;
}

void* calloc(std::size_t count) {
  void* ret = std::calloc(count, sizeof(void*));
  if (!ret) {
    SAL_LOG_FATAL(getAssertLog, "%s(%zu) returned 0", "calloc", sizeof(void*));
    SAL_ASSERT(ret);
  }
  return ret;
}

void* realloc(void* block, std::size_t size) {
  if (size == 0) {
    // Shrinking to nothing frees the block; null is the expected answer.
    std::free(block);
    return nullptr;
  }
  void* ret = std::realloc(block, size);
  if (!ret) {
    SAL_LOG_FATAL(getAssertLog, "%s(%zu) returned 0", "realloc", size);
    SAL_ASSERT(ret);
  }
  return ret;
}

void free(void* block) {
  if (block) std::free(block);
}

void adviseHugePages(void* block, std::size_t size) {
  if (!block || size < kHugePageBlock) return;
  const std::uintptr_t page = std::uintptr_t(sysconf(_SC_PAGESIZE));
  const std::uintptr_t start = (reinterpret_cast<std::uintptr_t>(block) + page - 1) & ~(page - 1);
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(block) + size) & ~(page - 1);
  if (end > start) (void)madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

}  // namespace Heap
}  // namespace SAL
