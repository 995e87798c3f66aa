// RefCounter: atomic reference count and the process-wide live-object count.
#include "SAL/Containers/RefCounter.h"

#include "SAL/Log/Assert.h"

namespace {
// Objects alive in the process. Atomic: objects are created and destroyed on
// every thread.
std::atomic<uint32_t> g_liveCount{0};
}  // namespace

RefCounter::RefCounter() noexcept : m_nRefCount(1) {
  g_liveCount.fetch_add(1, std::memory_order_relaxed);
}

RefCounter::RefCounter(const RefCounter&) noexcept : m_nRefCount(1) {
  g_liveCount.fetch_add(1, std::memory_order_relaxed);
}

RefCounter::~RefCounter() {
  g_liveCount.fetch_sub(1, std::memory_order_relaxed);
}

void RefCounter::addRef() noexcept {
  m_nRefCount.fetch_add(1, std::memory_order_seq_cst);
}

void RefCounter::release() noexcept {
  // Exactly one thread sees the transition to 0.
  const int32_t newCount = m_nRefCount.fetch_sub(1, std::memory_order_seq_cst) - 1;
  if (newCount < 1) finalRelease(newCount);
}

void RefCounter::finalRelease(int32_t newCount) {
  if (newCount == 0) {
    delete this;
    return;
  }
  // Released more often than referenced: the object was destroyed already or
  // is still referenced by someone; leave it alone.
  SAL_REPORT("0");
}

uint32_t RefCounter::getLiveCount() noexcept {
  return g_liveCount.load(std::memory_order_relaxed);
}
