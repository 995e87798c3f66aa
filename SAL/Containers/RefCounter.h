#pragma once
// RefCounter: the reference-counted base of every shared object.
//
// Inherit it virtually, so that a class implementing several reference-counted
// interfaces carries exactly one count. A new object starts with a count of 1,
// owned by its creator, who hands it over to a SAL::SmartPtr with attach().
#include <atomic>
#include <cstdint>

class RefCounter {
 public:
  RefCounter() noexcept;
  // A copy is a new object: it starts with its own count of 1.
  RefCounter(const RefCounter&) noexcept;
  // The count belongs to the object, never to its value.
  RefCounter& operator=(const RefCounter&) noexcept { return *this; }

  // Atomic increment of the count.
  virtual void addRef() noexcept;
  // Atomic decrement; when the new count is below 1, finalRelease(newCount).
  virtual void release() noexcept;
  virtual ~RefCounter();
  // Two extension hooks; they do nothing unless a class overrides them.
  virtual void reservedHook1() {}
  virtual void reservedHook2() {}
  // A count of exactly 0 destroys the object (it must come from new); a
  // negative count (released more often than referenced) is reported as the
  // failed check "0" and the object is left alone.
  virtual void finalRelease(int32_t newCount);

  // Number of RefCounter objects alive in the process (diagnostic).
  static uint32_t getLiveCount() noexcept;
  // This object's current count.
  int32_t getRefCount() const noexcept { return m_nRefCount.load(std::memory_order_acquire); }

 private:
  std::atomic<int32_t> m_nRefCount;
};

namespace SAL {
using ::RefCounter;
}  // namespace SAL
