#pragma once
// SIP::HeaderValues: the values of one header, in arrival order. The first
// value sits inside the list itself, so a header with one value (the usual
// case) costs no block beyond its text; a second value moves the list to a
// heap block. The operations are the SAL::Array<aString> ones the message
// model and its callers use, with the same reports for bad indices and the
// same elements after each; iteration is over a contiguous run of strings.
#include <cstring>
#include <new>
#include <utility>

#include "SAL/Containers/Array.h"
#include "SAL/Containers/Containers.h"
#include "SAL/Containers/aString.h"

namespace SIP {

using SAL::aString;

class HeaderValues {
  // No pointer into itself: the inline value is addressed through the
  // capacity, so the list moves bytewise like the strings it holds.
  SAL_RELOCATABLE(HeaderValues)

 public:
  HeaderValues() noexcept {}
  HeaderValues(const HeaderValues& other) { copyFrom(other.data(), other.m_size); }
  HeaderValues(HeaderValues&& other) noexcept { takeFrom(other); }
  // A copy of an array's elements.
  explicit HeaderValues(const SAL::Array<aString>& values) { copyFrom(values.getData(), values.size()); }
  ~HeaderValues() { release(); }

  HeaderValues& operator=(const HeaderValues& other) {
    if (this != &other) {
      HeaderValues copy(other);
      swap(copy);
    }
    return *this;
  }
  HeaderValues& operator=(HeaderValues&& other) noexcept {
    if (this != &other) {
      release();
      takeFrom(other);
    }
    return *this;
  }
  HeaderValues& operator=(const SAL::Array<aString>& values) {
    HeaderValues copy(values);
    swap(copy);
    return *this;
  }
  // The values as an array (a copy).
  SAL::Array<aString> toArray() const {
    SAL::Array<aString> values;
    for (const aString& v : *this) values.add(v);
    return values;
  }
  operator SAL::Array<aString>() const { return toArray(); }

  // ---- size and access --------------------------------------------------------
  int size() const noexcept { return m_size; }
  int getSize() const noexcept { return m_size; }
  bool isEmpty() const noexcept { return m_size == 0; }
  aString* getData() noexcept { return data(); }
  const aString* getData() const noexcept { return data(); }

  // An index outside 0 .. size-1 is reported and answered with a scratch
  // string that belongs to no list.
  aString& operator[](int index) {
    if (index >= 0 && index < m_size) [[likely]]
      return data()[index];
    SAL_REPORT("nIndex >= 0 && nIndex<m_nSize");
    return SAL::detail::scratchElement<aString>();
  }
  const aString& operator[](int index) const { return const_cast<HeaderValues&>(*this)[index]; }
  aString& getAt(int index) { return (*this)[index]; }
  const aString& getAt(int index) const { return (*this)[index]; }

  aString* begin() noexcept { return data(); }
  aString* end() noexcept { return data() + m_size; }
  const aString* begin() const noexcept { return data(); }
  const aString* end() const noexcept { return data() + m_size; }

  // ---- insertion and removal ----------------------------------------------------
  // Appends a value (which may be one of this list's own); its index, or -1
  // when growing failed.
  int add(const aString& value) {
    if (m_size < m_capacity) {
      ::new (static_cast<void*>(data() + m_size)) aString(value);
      return m_size++;
    }
    aString copy(value);
    return add(std::move(copy));
  }
  int add(aString&& value) {
    if (m_size == m_capacity && !growTo(m_size + 1)) return -1;
    ::new (static_cast<void*>(data() + m_size)) aString(std::move(value));
    return m_size++;
  }
  // Inserts a copy at the index: below the size the values from the index on
  // move up by one; at or beyond the size the gap is filled with empty
  // values. The index, or -1 (negative index, or growing failed).
  int insertAt(int index, const aString& value) {
    if (index < 0) {
      SAL_REPORT("nIndex >= 0");
      return -1;
    }
    aString copy(value);
    const int old = m_size;
    const int newSize = index < old ? old + 1 : index + 1;
    if (newSize > m_capacity && !growTo(newSize)) return -1;
    aString* d = data();
    if (index < old) {
      std::memmove(static_cast<void*>(d + index + 1), static_cast<const void*>(d + index),
                   size_t(old - index) * sizeof(aString));
    } else {
      for (int i = old; i < index; ++i) ::new (static_cast<void*>(d + i)) aString();
    }
    ::new (static_cast<void*>(d + index)) aString(std::move(copy));
    m_size = newSize;
    return index;
  }
  // Removes count values from the index; the values behind them move down.
  // A range outside the list is reported and changes nothing.
  bool removeAt(int index, int count = 1) {
    if (index < 0 || count < 0 || int64_t(index) + count > m_size) {
      SAL_REPORT("(nIndex+nSize)<=m_nSize");
      return false;
    }
    aString* d = data();
    for (int i = index; i < index + count; ++i) d[i].~aString();
    const int tail = m_size - index - count;
    if (tail > 0)
      std::memmove(static_cast<void*>(d + index), static_cast<const void*>(d + index + count),
                   size_t(tail) * sizeof(aString));
    m_size -= count;
    return true;
  }
  // Destroys every value and gives the heap block back.
  void removeAll() {
    release();
    m_size = 0;
    m_capacity = 1;
  }
  // Appends copies of the other list's values (of its own values once when
  // it is this list, which is reported as the array does).
  HeaderValues& append(const HeaderValues& other) {
    SAL_ASSERT_MSG(this != &other, "this!=&Src");
    const int n = other.m_size;
    if (n <= 0) return *this;
    if (m_size + n > m_capacity && !growTo(m_size + n)) return *this;
    const aString* src = other.data();  // read after growing: it may be this list
    aString* d = data();
    for (int i = 0; i < n; ++i) ::new (static_cast<void*>(d + m_size + i)) aString(src[i]);
    m_size += n;
    return *this;
  }
  void swap(HeaderValues& other) noexcept {
    unsigned char tmp[sizeof(HeaderValues)];
    std::memcpy(tmp, static_cast<void*>(this), sizeof tmp);
    std::memcpy(static_cast<void*>(this), static_cast<const void*>(&other), sizeof tmp);
    std::memcpy(static_cast<void*>(&other), tmp, sizeof tmp);
  }
  // Same size and equal values pairwise.
  bool operator==(const HeaderValues& other) const {
    if (m_size != other.m_size) return false;
    for (int i = 0; i < m_size; ++i)
      if (!(data()[i] == other.data()[i])) return false;
    return true;
  }

 private:
  aString* data() noexcept {
    return m_capacity == 1 ? reinterpret_cast<aString*>(m_storage.inline_) : m_storage.heap;
  }
  const aString* data() const noexcept { return const_cast<HeaderValues*>(this)->data(); }

  // Makes room for n values (n > capacity); false when the heap is exhausted.
  bool growTo(int n) {
    int capacity = m_capacity == 1 ? 4 : m_capacity + m_capacity / 2;
    if (capacity < n) capacity = n;
    void* block = SAL::Heap::malloc(size_t(capacity) * sizeof(aString));
    if (!block) return false;
    if (m_size > 0) std::memcpy(block, static_cast<const void*>(data()), size_t(m_size) * sizeof(aString));
    if (m_capacity > 1) SAL::Heap::free(m_storage.heap);
    m_storage.heap = static_cast<aString*>(block);
    m_capacity = capacity;
    return true;
  }
  void copyFrom(const aString* values, int count) {
    for (int i = 0; i < count; ++i) add(values[i]);
  }
  void takeFrom(HeaderValues& other) noexcept {
    std::memcpy(static_cast<void*>(this), static_cast<const void*>(&other), sizeof(HeaderValues));
    other.m_size = 0;
    other.m_capacity = 1;
  }
  void release() noexcept {
    aString* d = data();
    for (int i = 0; i < m_size; ++i) d[i].~aString();
    if (m_capacity > 1) SAL::Heap::free(m_storage.heap);
  }

  int m_size = 0;
  int m_capacity = 1;  // 1: the one value inside the list; more: m_storage.heap
  union Storage {
    aString* heap;
    alignas(aString) unsigned char inline_[sizeof(aString)];
  } m_storage{};
};

}  // namespace SIP
