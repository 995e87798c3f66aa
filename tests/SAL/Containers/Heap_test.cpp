// Heap wrappers and the block pool.
#include "SAL/Containers/Heap.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "SAL/Containers/Containers.h"
#include "SAL/Log/Appender.h"
#include "SAL/Log/Logger.h"
#include "support/LogCapture.h"

// The failure tests ask for impossible sizes; the allocator must answer null
// (under AddressSanitizer and ThreadSanitizer alike). These options serve every
// test of the container tests' program (Array_test.cpp relies on them too).
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "allocator_may_return_null=1";
}
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_options() {
  return "allocator_may_return_null=1";
}

namespace {

using Capture = testsupport::LogCapture;

TEST(Heap, AllocateResizeAndFree) {
  Capture asserts("sal.assert");
  char* p = static_cast<char*>(SAL::Heap::malloc(10));
  ASSERT_NE(p, nullptr);
  std::memcpy(p, "abcdefghi", 10);
  p = static_cast<char*>(SAL::Heap::realloc(p, 4000));
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p, "abcdefghi");
  p[3999] = 'x';
  SAL::Heap::free(p);
  SAL::Heap::free(nullptr);

  // realloc of null allocates.
  void* q = SAL::Heap::realloc(nullptr, 16);
  ASSERT_NE(q, nullptr);
  SAL::Heap::free(q);
  EXPECT_EQ(asserts->total(), 0);
}

TEST(Heap, CallocGivesZeroedPointerSizedWords) {
  void** words = static_cast<void**>(SAL::Heap::calloc(5));
  ASSERT_NE(words, nullptr);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(words[i], nullptr);
  words[4] = &words;  // the last word is inside the block (ASan checks)
  SAL::Heap::free(words);
}

TEST(Heap, ReallocToZeroFreesAndAnswersNullWithoutReport) {
  Capture asserts("sal.assert");
  Capture fatal("assert");
  void* p = SAL::Heap::malloc(100);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(SAL::Heap::realloc(p, 0), nullptr);  // the block is gone (ASan would see a leak)
  EXPECT_EQ(SAL::Heap::realloc(nullptr, 0), nullptr);
  EXPECT_EQ(asserts->total(), 0);
  EXPECT_EQ(fatal->total(), 0);
}

TEST(Heap, ExhaustedHeapIsReportedAndAnswersNull) {
  Capture asserts("sal.assert");
  Capture fatal("assert");
  const size_t huge = SIZE_MAX / 2;
  EXPECT_EQ(SAL::Heap::malloc(huge), nullptr);
  EXPECT_EQ(fatal->count("malloc(" + std::to_string(huge) + ") returned 0"), 1);

  void* p = SAL::Heap::malloc(8);
  EXPECT_EQ(SAL::Heap::realloc(p, huge), nullptr);  // the block stays valid
  EXPECT_EQ(fatal->count("realloc(" + std::to_string(huge) + ") returned 0"), 1);
  SAL::Heap::free(p);

  EXPECT_EQ(SAL::Heap::calloc(SIZE_MAX / 16), nullptr);
  EXPECT_EQ(fatal->count("calloc(8) returned 0"), 1);

  EXPECT_EQ(asserts->count("assert(ret)"), 3);
}

// A large block is zeroed, sits at a huge-page boundary in whole huge pages,
// grows with its content (in place, or moved when the addresses after it are
// taken) and goes back whole; shrinking is refused with the block unchanged.
TEST(Heap, LargeBlocksSitAtHugePagesAndGrowWithTheirContent) {
  const size_t huge = SAL::Heap::kHugePageSize;
  const size_t base = SAL::Heap::getMappedBytes();
  const size_t size = SAL::Heap::largeBlockSize(3 * huge / 2);
  EXPECT_EQ(size, 2 * huge);
  char* block = static_cast<char*>(SAL::Heap::mapLargeBlock(size));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % huge, 0u);
  EXPECT_EQ(SAL::Heap::getMappedBytes(), base + size);
  EXPECT_EQ(block[0], 0);
  EXPECT_EQ(block[size - 1], 0);
  for (size_t i = 0; i < size; i += 4096) block[i] = char(i / 4096 + 1);
  const auto intact = [](const char* p, size_t n) {
    for (size_t i = 0; i < n; i += 4096)
      if (p[i] != char(i / 4096 + 1)) return false;
    return true;
  };
  EXPECT_EQ(SAL::Heap::remapLargeBlock(block, size, size / 2), nullptr);
  EXPECT_TRUE(intact(block, size));

  // The addresses after the block taken: it moves, still aligned.
  void* blocker = mmap(block + size, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  char* moved = static_cast<char*>(SAL::Heap::remapLargeBlock(block, size, 2 * size));
  ASSERT_NE(moved, nullptr);
  if (blocker != MAP_FAILED) {
    EXPECT_NE(moved, block);
    munmap(blocker, 4096);
  }
  EXPECT_EQ(reinterpret_cast<uintptr_t>(moved) % huge, 0u);
  EXPECT_TRUE(intact(moved, size));
  EXPECT_EQ(moved[2 * size - 1], 0);
  EXPECT_EQ(SAL::Heap::getMappedBytes(), base + 2 * size);

  // Grown again, wherever the system puts it.
  char* grown = static_cast<char*>(SAL::Heap::remapLargeBlock(moved, 2 * size, 4 * size));
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(grown) % huge, 0u);
  EXPECT_TRUE(intact(grown, size));
  grown[4 * size - 1] = 'z';
  EXPECT_EQ(SAL::Heap::getMappedBytes(), base + 4 * size);
  SAL::Heap::unmapBlock(grown, 4 * size);
  EXPECT_EQ(SAL::Heap::getMappedBytes(), base);
}

TEST(BlockPool, BlocksAreChainedAlignedAndFreedTogether) {
  SAL::BlockPool pool(8);
  EXPECT_EQ(pool.m_nBlockSize, 8);
  EXPECT_EQ(pool.m_pBlocks, nullptr);
  EXPECT_EQ(pool.blockCount(), 0);

  std::vector<char*> items;
  for (int i = 0; i < 3; ++i) {
    char* item = static_cast<char*>(pool.allocBlock(24));
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(item) % alignof(std::max_align_t), 0u);
    std::memset(item, 0xab, 8 * 24);  // the whole block is usable
    items.push_back(item);
  }
  EXPECT_EQ(pool.blockCount(), 3);
  // The newest block heads the chain.
  EXPECT_EQ(static_cast<char*>(pool.m_pBlocks) + SAL::BlockPool::kHeaderSize, items.back());

  SAL::BlockPool other(4);
  pool.swap(other);
  EXPECT_EQ(pool.m_nBlockSize, 4);
  EXPECT_EQ(pool.blockCount(), 0);
  EXPECT_EQ(other.m_nBlockSize, 8);
  EXPECT_EQ(other.blockCount(), 3);

  SAL::freeBlockChain(other);
  EXPECT_EQ(other.m_pBlocks, nullptr);
  other.freeAll();  // an empty chain is fine

  // A copy takes the block size only.
  other.allocBlock(8);
  SAL::BlockPool copy(other);
  EXPECT_EQ(copy.m_nBlockSize, 8);
  EXPECT_EQ(copy.m_pBlocks, nullptr);
}  // the destructor frees what is left

TEST(BlockPool, ReportsBadBlockSizeAndFailedAllocation) {
  Capture asserts("sal.assert");
  SAL::BlockPool pool(0);
  EXPECT_EQ(asserts->count("assert(blockSize > 0)"), 1);
  EXPECT_EQ(pool.allocBlock(16), nullptr);
  EXPECT_EQ(asserts->count("assert(block)"), 1);

  pool.init(8);
  EXPECT_EQ(pool.allocBlock(SIZE_MAX / 4), nullptr);  // size overflow
  EXPECT_EQ(asserts->count("assert(block)"), 2);
  EXPECT_EQ(pool.blockCount(), 0);
}

}  // namespace
