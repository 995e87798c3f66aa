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

namespace {

// `size` bytes (whole pages) mapped at a huge-page boundary: a larger
// mapping is made and the pages outside the aligned part are given back.
// PROT_NONE reserves the addresses only.
void* mapAligned(std::size_t size, int protection) {
  const std::size_t span = size + kHugePageSize;
  const int flags = MAP_PRIVATE | MAP_ANONYMOUS | (protection == PROT_NONE ? MAP_NORESERVE : 0);
  void* mapped = mmap(nullptr, span, protection, flags, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = (start + kHugePageSize - 1) & ~std::uintptr_t(kHugePageSize - 1);
  if (aligned > start) munmap(mapped, aligned - start);
  const std::uintptr_t tail = aligned + size;
  if (start + span > tail) munmap(reinterpret_cast<void*>(tail), start + span - tail);
  return reinterpret_cast<void*>(aligned);
}

}  // namespace

std::size_t largeBlockSize(std::size_t size) { return (size + kHugePageSize - 1) & ~(kHugePageSize - 1); }

void* mapLargeBlock(std::size_t size) {
  if (size == 0) return nullptr;
  size = mappedSize(size);
  void* block = mapAligned(size, PROT_READ | PROT_WRITE);
  if (!block) return nullptr;
  (void)madvise(block, size, MADV_HUGEPAGE);
  g_mappedBytes.fetch_add(size, std::memory_order_relaxed);
  return block;
}

void* remapLargeBlock(void* block, std::size_t oldSize, std::size_t newSize) {
  oldSize = mappedSize(oldSize);
  newSize = mappedSize(newSize);
  if (!block || newSize < oldSize) return nullptr;
  if (newSize == oldSize) return block;
  // In place when the addresses after the block are free; otherwise onto a
  // reserved range at a huge-page boundary, which the move replaces.
  void* grown = mremap(block, oldSize, newSize, 0);
  if (grown == MAP_FAILED) {
    void* target = mapAligned(newSize, PROT_NONE);
    if (!target) return nullptr;
    grown = mremap(block, oldSize, newSize, MREMAP_MAYMOVE | MREMAP_FIXED, target);
    if (grown == MAP_FAILED) {
      munmap(target, newSize);
      return nullptr;
    }
  }
  (void)madvise(grown, newSize, MADV_HUGEPAGE);
  g_mappedBytes.fetch_add(newSize - oldSize, std::memory_order_relaxed);
  return grown;
}

}  // namespace Heap
}  // namespace SAL
