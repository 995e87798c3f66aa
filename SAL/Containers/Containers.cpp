// Block pool of the list and map templates.
#include "SAL/Containers/Containers.h"

#include <cstring>

#include "SAL/Containers/Heap.h"
#include "SAL/Log/Assert.h"

namespace SAL {

void BlockPool::init(int32_t blockSize) noexcept {
  SAL_ASSERT(blockSize > 0);
  m_nBlockSize = blockSize;
  // This null gets copied into the first block's link word and ends the walks in freeAll and
  // blockCount.
  m_pBlocks = nullptr;
}

void* BlockPool::allocBlock(std::size_t itemSize) noexcept {
  void* block = nullptr;
  // Dividing instead of multiplying keeps the byte count from wrapping around to a block too small
  // for its items; testing the block size first rules out division by zero.
  if (m_nBlockSize > 0 && itemSize <= (SIZE_MAX - kHeaderSize) / std::size_t(m_nBlockSize))
    block = Heap::malloc(kHeaderSize + std::size_t(m_nBlockSize) * itemSize);
  if (!block) {
    SAL_ASSERT(block);
    return nullptr;
  }
  // The first word links to the block allocated before this one.
  std::memcpy(block, &m_pBlocks, sizeof(void*));
  m_pBlocks = block;
  return static_cast<char*>(block) + kHeaderSize;
}

void BlockPool::freeAll() noexcept {
  void* block = m_pBlocks;
  while (block) {
    void* previous;
    // The link lies inside the block, so it must be read before the block is freed.
    std::memcpy(&previous, block, sizeof(void*));
    Heap::free(block);
    block = previous;
  }
  m_pBlocks = nullptr;
}

int32_t BlockPool::blockCount() const noexcept {
  int32_t n = 0;
  // An empty chain gives 0.
  for (void* block = m_pBlocks; block; ++n) std::memcpy(&block, block, sizeof(void*));
  return n;
}

}  // namespace SAL
