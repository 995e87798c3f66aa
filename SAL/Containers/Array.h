#pragma once
// SAL::Array<T>: the growable, contiguous, index-addressed array.
//
// Elements are relocated bytewise: when the buffer grows and when elements are
// shifted by an insertion or a removal, their bytes move as one block and no
// constructor, assignment or destructor runs for them. T must therefore be
// relocatable (SAL::IsRelocatable, see Containers.h); this is checked at
// compile time where the array moves elements.
//
// Capacity grows in whole 64-byte blocks, by the fixed growth step when one is
// set, else by an eighth of the size (at least 4, at most 1024 elements), and
// never shrinks while elements remain. Misuse is reported through the assert
// handler and the operation goes on without touching memory outside the
// buffer.
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "SAL/Containers/Containers.h"
#include "SAL/Containers/Heap.h"
#include "SAL/Log/Assert.h"

namespace SAL {

template <class T>
class Array {
  SAL_RELOCATABLE(Array)

 public:
  using value_type = T;

  // An iterator is (array, index). Reading checks the index like operator[];
  // advancing stops at the end and stays there.
  class Iterator {
   public:
    Iterator() = default;
    Iterator(Array* array, int index) : m_pArray(array), m_nIndex(index) {}
    T& operator*() const {
      if (m_nIndex >= 0 && m_nIndex < m_pArray->m_nSize) [[likely]]
        return m_pArray->m_pData[m_nIndex];
      SAL_REPORT("nIndex >= 0 && nIndex<m_nSize");
      return detail::scratchElement<T>();
    }
    T* operator->() const { return &**this; }
    Iterator& operator++() {
      if (m_nIndex < m_pArray->m_nSize) ++m_nIndex;
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const Iterator& other) const {
      return m_pArray == other.m_pArray && m_nIndex == other.m_nIndex;
    }
    int index() const { return m_nIndex; }

   private:
    Array* m_pArray = nullptr;
    int m_nIndex = 0;
  };

  class ConstIterator {
   public:
    ConstIterator() = default;
    ConstIterator(const Array* array, int index) : m_pArray(array), m_nIndex(index) {}
    const T& operator*() const {
      if (m_nIndex >= 0 && m_nIndex < m_pArray->m_nSize) [[likely]]
        return m_pArray->m_pData[m_nIndex];
      SAL_REPORT("nIndex >= 0 && nIndex<m_nSize");
      return detail::scratchElement<T>();
    }
    const T* operator->() const { return &**this; }
    ConstIterator& operator++() {
      if (m_nIndex < m_pArray->m_nSize) ++m_nIndex;
      return *this;
    }
    ConstIterator operator++(int) {
      ConstIterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const ConstIterator& other) const {
      return m_pArray == other.m_pArray && m_nIndex == other.m_nIndex;
    }
    int index() const { return m_nIndex; }

   private:
    const Array* m_pArray = nullptr;
    int m_nIndex = 0;
  };

  Array() noexcept = default;
  Array(const Array& src) { *this = src; }
  Array(Array&& src) noexcept
      : m_pData(src.m_pData), m_nSize(src.m_nSize), m_nAllocated(src.m_nAllocated),
        m_nGrowBy(src.m_nGrowBy) {
    src.m_pData = nullptr;
    src.m_nSize = src.m_nAllocated = src.m_nGrowBy = 0;
  }
  ~Array() {
    if (m_pData) {
      destructElements(m_pData, m_nSize);
      Heap::free(m_pData);
    }
  }

  // Copy of the source's elements and growth step. Reports "this!=&Src" for a
  // self-assignment (which then changes nothing).
  Array& operator=(const Array& src) {
    SAL_ASSERT_MSG(this != &src, "this!=&Src");
    if (this == &src) return *this;
    setSize(src.m_nSize, src.m_nGrowBy);
    copyElements(m_pData, src.m_pData, m_nSize < src.m_nSize ? m_nSize : src.m_nSize);
    return *this;
  }
  Array& operator=(Array&& src) noexcept {
    if (this != &src) {
      Array tmp(std::move(src));
      swap(tmp);
    }
    return *this;
  }

  // --- size and element access ---------------------------------------------
  int size() const noexcept { return m_nSize; }
  int getSize() const noexcept { return m_nSize; }
  bool isEmpty() const noexcept { return m_nSize == 0; }
  int capacity() const noexcept { return m_nAllocated; }
  int getGrowBy() const noexcept { return m_nGrowBy; }
  T* getData() noexcept { return m_pData; }
  const T* getData() const noexcept { return m_pData; }

  // The element at the index. An index outside 0 .. size-1 is reported and
  // answered with a scratch element; memory outside the buffer is never read
  // or written.
  const T& operator[](int nIndex) const {
    if (nIndex >= 0 && nIndex < m_nSize) [[likely]]
      return m_pData[nIndex];
    SAL_REPORT("nIndex >= 0 && nIndex<m_nSize");
    return detail::scratchElement<T>();
  }
  T& operator[](int nIndex) {
    if (nIndex >= 0 && nIndex < m_nSize) [[likely]]
      return m_pData[nIndex];
    SAL_REPORT("nIndex >= 0 && nIndex<m_nSize");
    return detail::scratchElement<T>();
  }
  const T& getAt(int nIndex) const { return (*this)[nIndex]; }
  T& getAt(int nIndex) { return (*this)[nIndex]; }

  Iterator begin() { return Iterator(this, 0); }
  Iterator end() { return Iterator(this, m_nSize); }
  ConstIterator begin() const { return ConstIterator(this, 0); }
  ConstIterator end() const { return ConstIterator(this, m_nSize); }

  // --- growth and size ---------------------------------------------------------
  // Makes the capacity at least n; the elements and the size are unchanged.
  bool grow(int n) { return growTo(n); }

  // Sets the size, default-constructing or destroying elements. A growth step
  // of 0 or more is stored first (-1 keeps the current one). A size of 0 frees
  // the buffer. False only when growing failed (the array is then unchanged).
  bool setSize(int nNewSize, int nGrowBy = -1) {
    if (nGrowBy >= 0) m_nGrowBy = nGrowBy;
    if (nNewSize < 0) {
      SAL_REPORT("nNewSize >= 0");
      return false;
    }
    if (nNewSize == 0) {
      removeAll();
      return true;
    }
    if (nNewSize > m_nAllocated) {
      if (!growTo(nNewSize)) return false;
      SAL_ASSERT_MSG(nNewSize > m_nSize, "nSize>m_nSize");
      constructElements(m_pData + m_nSize, nNewSize - m_nSize);
    } else if (nNewSize > m_nSize) {
      constructElements(m_pData + m_nSize, nNewSize - m_nSize);
    } else if (nNewSize < m_nSize) {
      destructElements(m_pData + nNewSize, m_nSize - nNewSize);
    }
    m_nSize = nNewSize;
    return true;
  }

  // Destroys every element and frees the buffer (the growth step stays).
  void removeAll() {
    if (m_pData) {
      destructElements(m_pData, m_nSize);
      Heap::free(m_pData);
    }
    m_pData = nullptr;
    m_nSize = m_nAllocated = 0;
  }

  // --- insertion and removal ---------------------------------------------------
  // Appends a copy; the index of the new element, or -1 when growing failed.
  // The element may be one of this array's own.
  int add(const T& element) { return emplaceBack(element); }
  int add(T&& element) { return emplaceBack(std::move(element)); }

  // Inserts a copy at the index: below the size the elements from the index
  // on move up by one; at or beyond the size the gap is filled with default
  // elements. The index, or -1 (negative index, or growing failed; the array
  // is then unchanged).
  int insertAt(int nIndex, const T& element) {
    static_assert(IsRelocatableV<T>, "SAL::Array moves its elements as raw bytes: declare T relocatable");
    if (nIndex < 0) {
      SAL_REPORT("nIndex >= 0");
      return -1;
    }
    const int old = m_nSize;
    const T* src = &element;
    const int srcIndex = indexOf(src);
    if (nIndex < old) {
      if (old == INT32_MAX || !growTo(old + 1)) return -1;
      std::memmove(static_cast<void*>(m_pData + nIndex + 1), static_cast<const void*>(m_pData + nIndex),
                   std::size_t(old - nIndex) * sizeof(T));
      if (srcIndex >= 0) src = m_pData + (srcIndex >= nIndex ? srcIndex + 1 : srcIndex);
      ::new (static_cast<void*>(m_pData + nIndex)) T(*src);
      m_nSize = old + 1;
    } else {
      if (nIndex == INT32_MAX || !growTo(nIndex + 1)) return -1;
      if (srcIndex >= 0) src = m_pData + srcIndex;
      constructElements(m_pData + old, nIndex - old);
      ::new (static_cast<void*>(m_pData + nIndex)) T(*src);
      m_nSize = nIndex + 1;
    }
    return nIndex;
  }

  // Removes nCount elements from the index; the elements behind them move
  // down. Reports "(nIndex+nSize)<=m_nSize" and changes nothing when the range
  // does not lie within the array.
  bool removeAt(int nIndex, int nCount = 1) {
    static_assert(IsRelocatableV<T>, "SAL::Array moves its elements as raw bytes: declare T relocatable");
    if (nIndex < 0 || nCount < 0 || int64_t(nIndex) + nCount > m_nSize) {
      SAL_REPORT("(nIndex+nSize)<=m_nSize");
      return false;
    }
    if (nCount == 0) return true;
    destructElements(m_pData + nIndex, nCount);
    const int tail = m_nSize - nIndex - nCount;
    if (tail > 0)
      std::memmove(static_cast<void*>(m_pData + nIndex), static_cast<const void*>(m_pData + nIndex + nCount),
                   std::size_t(tail) * sizeof(T));
    m_nSize -= nCount;
    return true;
  }

  // Appends copies of all the source's elements. Reports "this!=&Src" when
  // the source is this array (which then appends its own elements once).
  Array& append(const Array& src) {
    SAL_ASSERT_MSG(this != &src, "this!=&Src");
    const int s = m_nSize;
    const int n = src.m_nSize;
    if (n <= 0 || int64_t(s) + n > INT32_MAX) return *this;
    setSize(s + n);
    // Read the source only now: it may be this array, grown.
    copyElements(m_pData + s, src.m_pData, m_nSize - s);
    return *this;
  }

  // Replaces the contents by copies of the elements in [first, last).
  // Reports "first <= last" and changes nothing when the run is reversed.
  void assign(const T* first, const T* last) {
    SAL_ASSERT_MSG(first <= last, "first <= last");
    if (!(first <= last)) return;
    Array tmp;
    tmp.m_nGrowBy = m_nGrowBy;
    const std::ptrdiff_t n = last - first;
    if (n > INT32_MAX) return;
    if (n > 0) {
      if (!tmp.setSize(int(n))) return;
      copyElements(tmp.m_pData, first, tmp.m_nSize);
    }
    swap(tmp);  // the old contents are destroyed with tmp
  }

  // --- search ----------------------------------------------------------------------
  // The first index at or after nStart whose element equals the value, or -1.
  // Reports "nIndex>=0 && nIndex<=size()" for a start outside 0 .. size.
  int find(const T& value, int nStart = 0) const {
    return findIf([&value](const T& element) { return element == value; }, nStart);
  }
  // The same with a predicate on the element.
  template <class Pred>
  int findIf(Pred pred, int nStart = 0) const {
    if (nStart < 0 || nStart > m_nSize) {
      SAL_REPORT("nIndex>=0 && nIndex<=size()");
      return -1;
    }
    for (int i = nStart; i < m_nSize; ++i)
      if (pred(m_pData[i])) return i;
    return -1;
  }
  // For string elements: the first index whose element equals the text
  // without regard to case (the element's compareNoCase), or -1.
  template <class Text>
  int findNoCase(const Text& text, int nStart = 0) const {
    return findIf([&text](const T& element) { return element.compareNoCase(text) == 0; }, nStart);
  }
  bool contains(const T& value) const { return find(value) != -1; }
  // Removes the first element equal to the value; false when there is none.
  bool remove(const T& value) {
    const int i = find(value);
    return i != -1 && removeAt(i);
  }

  // --- whole arrays ------------------------------------------------------------------
  // Exchanges all four fields.
  void swap(Array& other) noexcept {
    std::swap(m_pData, other.m_pData);
    std::swap(m_nSize, other.m_nSize);
    std::swap(m_nAllocated, other.m_nAllocated);
    std::swap(m_nGrowBy, other.m_nGrowBy);
  }
  // Same size and equal elements pairwise.
  bool operator==(const Array& other) const {
    if (m_nSize != other.m_nSize) return false;
    for (int i = 0; i < m_nSize; ++i)
      if (!((*this)[i] == other[i])) return false;
    return true;
  }

  // --- sorting ---------------------------------------------------------------------
  // Quicksort with the first element of each range as the pivot (not stable),
  // by the element's operator< or by the given "less" comparison.
  void sort(bool ascending = true) {
    if (m_nSize > 0) quickSort(0, m_nSize - 1, ascending);
  }
  template <class Less>
  void sort(Less less, bool ascending = true) {
    if (m_nSize > 0) quickSort(0, m_nSize - 1, ascending, less);
  }
  void quickSort(int left, int right, bool ascending) {
    quickSort(left, right, ascending, [](const T& a, const T& b) { return a < b; });
  }
  template <class Less>
  void quickSort(int left, int right, bool ascending, Less less) {
    if (left < 0 || right >= m_nSize) {
      SAL_REPORT("left >= 0 && right < m_nSize");
      return;
    }
    // Recurse into the smaller part and loop on the larger one, so the stack
    // depth stays logarithmic even for ordered input.
    while (left < right) {
      const int p = partition(left, right, ascending, less);
      if (p - left < right - p) {
        if (left < p) quickSort(left, p - 1, ascending, less);
        left = p + 1;
      } else {
        if (p < right) quickSort(p + 1, right, ascending, less);
        right = p - 1;
      }
    }
  }

  // --- element policies ------------------------------------------------------
  // Default-constructs n elements in place (scalars and plain records are
  // value-initialised, i.e. zeroed).
  static void constructElements(T* p, int n) {
    if (n <= 0) return;
    if constexpr (std::is_trivially_default_constructible_v<T> && std::is_trivially_copyable_v<T>) {
      std::memset(static_cast<void*>(p), 0, std::size_t(n) * sizeof(T));
    } else {
      for (int i = 0; i < n; ++i) ::new (static_cast<void*>(p + i)) T();
    }
  }
  // Destroys n elements in place without freeing memory.
  static void destructElements(T* p, int n) {
    if constexpr (!std::is_trivially_destructible_v<T>) {
      for (int i = 0; i < n; ++i) p[i].~T();
    } else {
      (void)p;
      (void)n;
    }
  }
  // Assigns src[i] to dst[i] for i = 0 .. n-1.
  static void copyElements(T* dst, const T* src, int n) {
    for (int i = 0; i < n; ++i) dst[i] = src[i];
  }

 private:
  template <class U>
  int emplaceBack(U&& element) {
    const int n = m_nSize;
    if (n >= m_nAllocated) [[unlikely]] {
      // The element may live in this array's buffer, which growing moves.
      const int srcIndex = indexOf(&element);
      if (n == INT32_MAX || !growTo(n + 1)) return -1;
      if (srcIndex >= 0) {
        ::new (static_cast<void*>(m_pData + n)) T(std::forward<U>(m_pData[srcIndex]));
        m_nSize = n + 1;
        return n;
      }
    }
    ::new (static_cast<void*>(m_pData + n)) T(std::forward<U>(element));
    m_nSize = n + 1;
    return n;
  }

  // Index of the element p points at when it lies in this array, else -1.
  int indexOf(const T* p) const noexcept {
    const auto a = reinterpret_cast<std::uintptr_t>(p);
    const auto b = reinterpret_cast<std::uintptr_t>(m_pData);
    if (m_pData && a >= b && a < b + std::size_t(m_nSize) * sizeof(T)) return int((a - b) / sizeof(T));
    return -1;
  }

  // Makes the capacity at least n (the one place where the buffer is
  // allocated or moved).
  bool growTo(int n) {
    static_assert(IsRelocatableV<T>, "SAL::Array moves its elements as raw bytes: declare T relocatable");
    if (n <= m_nAllocated) return true;
    if (!m_pData) {
      const int64_t count = m_nGrowBy > n ? m_nGrowBy : n;
      const std::size_t bytes = roundBytes(count);
      T* p = static_cast<T*>(Heap::malloc(bytes));
      if (!p) {
        SAL_REPORT("m_pData");
        return false;
      }
      m_pData = p;
      m_nAllocated = capacityOf(bytes);
      return true;
    }
    int64_t step = m_nGrowBy;
    if (step == 0) {
      step = m_nSize / 8;
      if (step < 4) step = 4;
      if (step > 1024) step = 1024;
    }
    int64_t count = int64_t(m_nAllocated) + step;
    if (count > INT32_MAX) count = INT32_MAX;
    if (count < n) count = n;
    SAL_ASSERT_MSG(count >= m_nAllocated, "nSize>=m_nAllocated");
    const std::size_t bytes = roundBytes(count);
    // A bytewise move to the new block: realloc does exactly that, and may
    // extend or remap the block instead of copying.
    T* p = static_cast<T*>(Heap::realloc(m_pData, bytes));
    if (!p) {
      SAL_REPORT("pData");
      return false;
    }
    m_pData = p;
    m_nAllocated = capacityOf(bytes);
    return true;
  }
  static std::size_t roundBytes(int64_t count) {
    return (std::size_t(count) * sizeof(T) + 63) & ~std::size_t(63);
  }
  static int capacityOf(std::size_t bytes) {
    const std::size_t cap = bytes / sizeof(T);
    return cap > std::size_t(INT32_MAX) ? INT32_MAX : int(cap);
  }

  // One partition step: the first element is the pivot; answers its final
  // place. Elements move by assignment.
  template <class Less>
  int partition(int left, int right, bool ascending, Less& less) {
    T* a = m_pData;
    T pivot(std::move(a[left]));
    // "x is ordered before the pivot" and "x is ordered after the pivot".
    auto before = [&](const T& x) { return ascending ? less(x, pivot) : less(pivot, x); };
    auto after = [&](const T& x) { return ascending ? less(pivot, x) : less(x, pivot); };
    int l = left;
    int r = right;
    while (l < r) {
      while (l < r && !before(a[r])) --r;
      if (l != r) a[l++] = std::move(a[r]);
      while (l < r && !after(a[l])) ++l;
      if (l != r) a[r--] = std::move(a[l]);
    }
    a[l] = std::move(pivot);
    return l;
  }

  T* m_pData = nullptr;
  int32_t m_nSize = 0;
  int32_t m_nAllocated = 0;
  int32_t m_nGrowBy = 0;
};

template <class T>
inline void swap(Array<T>& a, Array<T>& b) noexcept {
  a.swap(b);
}

}  // namespace SAL
