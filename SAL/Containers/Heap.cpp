// Heap wrappers: the C run-time heap with a report when it is exhausted.
#include "SAL/Containers/Heap.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#ifdef __GLIBC__
#include <malloc.h>
#endif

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

namespace {
std::atomic<std::size_t> g_mappedBytes{0};
}  // namespace

std::size_t getMappedBytes() { return g_mappedBytes.load(std::memory_order_relaxed); }

std::size_t mappedSize(std::size_t size) {
  static const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
  return (size + page - 1) & ~(page - 1);
}

void* mapBlock(std::size_t size) {
  if (size == 0) return nullptr;
  void* block = mmap(nullptr, mappedSize(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return nullptr;
  g_mappedBytes.fetch_add(mappedSize(size), std::memory_order_relaxed);
  return block;
}

void unmapBlock(void* block, std::size_t size) {
  if (!block) return;
  munmap(block, mappedSize(size));
  g_mappedBytes.fetch_sub(mappedSize(size), std::memory_order_relaxed);
}

void giveBackFree() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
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
