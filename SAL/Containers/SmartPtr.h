#pragma once
// SAL::SmartPtr<T>: intrusive reference-counting pointer to a RefCounter.
//
// A non-null pointer owns exactly one reference of its object. Putting a raw
// pointer in (constructor, assignment, reset) adds a reference of its own;
// attach() and adopt() take over the caller's reference instead (the pattern
// for a fresh object, which starts with a count of 1). All assignments build a temporary
// and swap, so the old object loses its reference only after the new one is
// held, and self-assignment is harmless.
#include <type_traits>
#include <utility>

#include "SAL/Containers/Containers.h"
#include "SAL/Containers/RefCounter.h"
#include "SAL/Log/Assert.h"

namespace SAL {

template <class T>
class SmartPtr {
  SAL_RELOCATABLE(SmartPtr)

 public:
  using element_type = T;

  SmartPtr() noexcept : m_pPtr(nullptr) {}
  SmartPtr(std::nullptr_t) noexcept : m_pPtr(nullptr) {}
  SmartPtr(T* p) noexcept : m_pPtr(p) {
    if (p) addRefOf(p);
  }
  SmartPtr(const SmartPtr& other) noexcept : m_pPtr(other.m_pPtr) {
    if (m_pPtr) addRefOf(m_pPtr);
  }
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  SmartPtr(const SmartPtr<U>& other) noexcept : m_pPtr(other.get()) {
    if (m_pPtr) addRefOf(m_pPtr);
  }
  // Moves take the reference over; the source is left empty.
  SmartPtr(SmartPtr&& other) noexcept : m_pPtr(other.m_pPtr) { other.m_pPtr = nullptr; }
  ~SmartPtr() {
    if (m_pPtr) releaseOf(m_pPtr);
  }

  SmartPtr& operator=(const SmartPtr& other) noexcept {
    SmartPtr tmp(other);
    swap(tmp);
    return *this;
  }
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  SmartPtr& operator=(const SmartPtr<U>& other) noexcept {
    SmartPtr tmp(other);
    swap(tmp);
    return *this;
  }
  SmartPtr& operator=(SmartPtr&& other) noexcept {
    SmartPtr tmp(std::move(other));
    swap(tmp);
    return *this;
  }
  SmartPtr& operator=(T* p) noexcept {
    SmartPtr tmp(p);
    swap(tmp);
    return *this;
  }
  SmartPtr& operator=(std::nullptr_t) noexcept {
    clear();
    return *this;
  }

  // Same as assignment from a raw pointer.
  void reset(T* p = nullptr) noexcept {
    SmartPtr tmp(p);
    swap(tmp);
  }
  // Drops the held reference and holds null.
  void clear() noexcept {
    SmartPtr tmp;
    swap(tmp);
  }
  // Takes over the caller's reference to p; nothing happens when p is the
  // pointer already held (the caller keeps its reference then).
  void attach(T* p) noexcept {
    if (p == m_pPtr) return;
    T* old = m_pPtr;
    m_pPtr = p;
    if (old) releaseOf(old);
  }
  // Exchanges the two pointers; no count is touched.
  void swap(SmartPtr& other) noexcept { std::swap(m_pPtr, other.m_pPtr); }

  T* operator->() const {
    SAL_ASSERT_MSG(m_pPtr != nullptr, "m_pPtr != 0");
    return m_pPtr;
  }
  T& operator*() const {
    SAL_ASSERT_MSG(m_pPtr != nullptr, "m_pPtr != 0");
    return *m_pPtr;
  }
  T* get() const noexcept { return m_pPtr; }
  bool isNull() const noexcept { return m_pPtr == nullptr; }
  explicit operator bool() const noexcept { return m_pPtr != nullptr; }

  // Identity, not equality of the objects.
  bool operator==(const SmartPtr& other) const noexcept { return m_pPtr == other.m_pPtr; }
  bool operator==(const T* p) const noexcept { return m_pPtr == p; }
  bool operator==(std::nullptr_t) const noexcept { return m_pPtr == nullptr; }

 private:
  // The count is reached through the RefCounter base (virtual or not).
  static void addRefOf(T* p) noexcept {
    if constexpr (std::is_base_of_v<RefCounter, std::remove_cv_t<T>>)
      const_cast<RefCounter*>(static_cast<const RefCounter*>(p))->addRef();
    else
      const_cast<std::remove_cv_t<T>*>(p)->addRef();
  }
  static void releaseOf(T* p) noexcept {
    if constexpr (std::is_base_of_v<RefCounter, std::remove_cv_t<T>>)
      const_cast<RefCounter*>(static_cast<const RefCounter*>(p))->release();
    else
      const_cast<std::remove_cv_t<T>*>(p)->release();
  }

  T* m_pPtr;
};

template <class T>
inline void swap(SmartPtr<T>& a, SmartPtr<T>& b) noexcept {
  a.swap(b);
}

// The pointer for a fresh object: takes over the reference the object starts
// with, so `SmartPtr<T> p = adopt(new T(...));` leaves a count of 1.
template <class T>
inline SmartPtr<T> adopt(T* fresh) noexcept {
  SmartPtr<T> p;
  p.attach(fresh);
  return p;
}

}  // namespace SAL
