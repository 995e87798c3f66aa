#pragma once
// The implementation that aString and wString share, over the character
// type: the counted header in front of the characters, the size rule, the
// shared empty buffer of each width, copy-before-write, assignment,
// appending, buffer access, trimming, replacing, removing, inserting and
// substrings. Only the two string sources include it; each string class
// forwards to it with its character pointer.
#include <climits>
#include <cstddef>
#include <cstring>

#include "SAL/Containers/Heap.h"
#include "SAL/Containers/SALString.h"
#include "SAL/Containers/aString.h"
#include "SAL/Log/Assert.h"

namespace SAL {
namespace stringcore {

// The character primitives of one width.
template <class C>
struct CharOps;

template <>
struct CharOps<char> {
  static int length(const char* s) { return SAL::strlen(s); }
  static const char* find(const char* p, int n, char ch) {
    return static_cast<const char*>(::memchr(p, static_cast<unsigned char>(ch), static_cast<size_t>(n)));
  }
  static const char* search(const char* p, int n, const char* needle, int m) {
    return static_cast<const char*>(::memmem(p, static_cast<size_t>(n), needle, static_cast<size_t>(m)));
  }
  static bool inSet(char ch, const char* set) { return ch != '\0' && ::strchr(set, ch) != nullptr; }
};

template <>
struct CharOps<char16_t> {
  static int length(const char16_t* s) { return SAL::wcslen(s); }
  static const char16_t* find(const char16_t* p, int n, char16_t ch) {
    for (int i = 0; i < n; ++i)
      if (p[i] == ch) return p + i;
    return nullptr;
  }
  static const char16_t* search(const char16_t* p, int n, const char16_t* needle, int m) {
    for (int i = 0; i + m <= n; ++i)
      if (p[i] == needle[0] && ::memcmp(p + i, needle, static_cast<size_t>(m) * sizeof(char16_t)) == 0) return p + i;
    return nullptr;
  }
  static bool inSet(char16_t ch, const char16_t* set) {
    if (ch == 0) return false;
    for (; *set; ++set)
      if (*set == ch) return true;
    return false;
  }
};

// The shared empty buffer of one width: never freed, never written except
// for a zero length and a zero character written back in place.
template <class C>
struct alignas(16) EmptyBuffer {
  StringData header;
  C chars[16 / sizeof(C)];
};
template <class C>
inline EmptyBuffer<C> g_empty = {{-1, 0, 0, 0}, {0}};

// S is the string class (aString or wString), C its character type.
template <class S, class C>
struct Core {
  using Ops = CharOps<C>;

  static C* emptyChars() { return reinterpret_cast<C*>(&g_empty<C>.header + 1); }
  static StringData* emptyHeader() { return &g_empty<C>.header; }
  static StringData* hdr(const C* chars) { return reinterpret_cast<StringData*>(const_cast<C*>(chars)) - 1; }

  // A buffer the string may not write in place: one counted by several
  // owners, or a static text (count -1, as the empty buffer, which is
  // written only as the empty string).
  static bool sharedBuffer(const StringData* data) {
    return data->nRefs > 1 || (data->nRefs < 0 && data != emptyHeader());
  }

  // Block size by the size rule: header + (n + 1) characters brought up to
  // a multiple of 32; the capacity is what the block holds besides the zero.
  static size_t blockSize(int n) {
    return (sizeof(StringData) + (static_cast<size_t>(n) + 1) * sizeof(C) + 31) & ~static_cast<size_t>(31);
  }
  static int32_t capacityOf(size_t block) {
    return static_cast<int32_t>((block - sizeof(StringData)) / sizeof(C) - 1);
  }

  static void copy(C* dest, const C* src, int n) {
    if (n > 0) ::memcpy(dest, src, static_cast<size_t>(n) * sizeof(C));
  }
  static void move(C* dest, const C* src, int n) {
    if (n > 0) ::memmove(dest, src, static_cast<size_t>(n) * sizeof(C));
  }

  // ---- buffer management ----

  static bool allocBuffer(C*& p, int length) {
    if (length < 1) {
      SAL_ASSERT_MSG(length >= 0, "nLength>=0");
      p = emptyChars();
      return length == 0;
    }
    if (length > INT_MAX - 1) {
      SAL_ASSERT_MSG(length <= INT_MAX - 1, "nLength<=INT_MAX-1");
      return false;
    }
    const size_t block = blockSize(length);
    StringData* data = static_cast<StringData*>(Heap::malloc(block));
    if (!data) {
      SAL_REPORT("pData");
      return false;
    }
    data->nRefs = 1;
    data->nLength = length;
    data->nAllocLength = capacityOf(block);
    data->nReserved = 0;
    p = reinterpret_cast<C*>(data + 1);
    p[length] = 0;
    return true;
  }

  // The header's nReserved of a buffer mapped from the system (moveToMapped).
  static constexpr int32_t kMappedBuffer = 1;
  static size_t mappedBytes(int capacity) {
    return Heap::mappedSize(sizeof(StringData) + (static_cast<size_t>(capacity) + 1) * sizeof(C));
  }
  static bool isMapped(const StringData* data) { return data->nReserved == kMappedBuffer; }
  // The header's nReserved of a large buffer (reserveLarge).
  static constexpr int32_t kLargeBuffer = 2;
  static bool isLarge(const StringData* data) { return data->nReserved == kLargeBuffer; }

  static void freeBlock(StringData* data) {
    if (isMapped(data) || isLarge(data))
      Heap::unmapBlock(data, mappedBytes(data->nAllocLength));
    else
      Heap::free(data);
  }

  static void release(StringData* data) {
    if (!data || data->nRefs < 0) return;  // the empty buffer or a static text
    // No buffer is ever shared, so the sole owner frees it without an atomic
    // step; any other count goes the counted way.
    if (data->nRefs == 1) {
      freeBlock(data);
      return;
    }
    SAL_ASSERT_MSG(data->nRefs > 0, "(long)(pData->nRefs) > 0");
    if (__atomic_sub_fetch(&data->nRefs, 1, __ATOMIC_ACQ_REL) <= 0) freeBlock(data);
  }

  // Moves the content into a buffer of at least `capacity` characters mapped
  // from the system; false (nothing changed) when none could be mapped.
  static bool moveToMapped(C*& p, int capacity) {
    StringData* data = hdr(p);
    const int length = data->nLength;
    if (capacity < length) capacity = length;
    if (capacity < 1 || capacity > INT_MAX / static_cast<int>(sizeof(C)) - 64) return false;
    const size_t size = mappedBytes(capacity);
    StringData* mapped = static_cast<StringData*>(Heap::mapBlock(size));
    if (!mapped) return false;
    moveInto(p, mapped, size, kMappedBuffer);
    return true;
  }

  // Makes `block` (`size` bytes from the system, of the given kind) the
  // string's buffer: the content is copied in and the old buffer released.
  static void moveInto(C*& p, StringData* block, size_t size, int32_t kind) {
    StringData* data = hdr(p);
    const int length = data->nLength;
    block->nRefs = 1;
    block->nLength = length;
    block->nAllocLength = capacityOf(size);
    block->nReserved = kind;
    C* q = reinterpret_cast<C*>(block + 1);
    copy(q, p, length);
    q[length] = 0;
    release(data);
    p = q;
  }

  // Gives the string room for at least `capacity` characters in a large
  // buffer: an own buffer is grown by moving its pages, any other content
  // is copied into a new one. False (nothing changed) when no large buffer
  // could be had.
  static bool reserveLarge(C*& p, int capacity) {
    StringData* data = hdr(p);
    if (data != emptyHeader() && data->nRefs != 1) return false;
    const int length = data->nLength;
    if (capacity < length) capacity = length;
    if (isLarge(data) && capacity <= data->nAllocLength) return true;
    if (capacity < 1 || capacity > INT_MAX / static_cast<int>(sizeof(C)) - 8192) return false;
    // Whole huge pages, but never a capacity past what the header counts.
    const size_t need = sizeof(StringData) + (static_cast<size_t>(capacity) + 1) * sizeof(C);
    const size_t most = Heap::mappedSize(sizeof(StringData) + static_cast<size_t>(INT_MAX) * sizeof(C)) -
                        Heap::mappedSize(1);
    size_t size = Heap::largeBlockSize(need);
    if (size > most) size = most;
    if (isLarge(data)) {
      void* grown = Heap::remapLargeBlock(data, mappedBytes(data->nAllocLength), size);
      if (grown) {
        StringData* moved = static_cast<StringData*>(grown);
        moved->nAllocLength = capacityOf(size);
        p = reinterpret_cast<C*>(moved + 1);
        return true;
      }
    }
    StringData* large = static_cast<StringData*>(Heap::mapLargeBlock(size));
    if (!large) return false;
    moveInto(p, large, size, kLargeBuffer);
    return true;
  }

  // The capacity a large buffer grows to for `needed` characters: at least
  // twice what it holds, so that growing step by step stays linear.
  static int largeGrowth(const StringData* data, int needed) {
    const long long doubled = 2LL * data->nAllocLength;
    const long long most = INT_MAX / static_cast<int>(sizeof(C)) - 8192;
    return static_cast<int>(needed > doubled ? needed : (doubled < most ? doubled : (needed > most ? needed : most)));
  }

  static void copyBeforeWrite(C*& p) {
    StringData* data = hdr(p);
    if (sharedBuffer(data)) {
      C* old = p;
      if (allocBuffer(p, data->nLength)) {
        copy(p, old, data->nLength);
        release(data);
      }
    }
    SAL_ASSERT_MSG(hdr(p)->nRefs <= 1, "(long)(getData()->nRefs)<=1");
  }

  static bool allocBeforeWrite(C*& p, int length) {
    StringData* data = hdr(p);
    bool result = true;
    if (data == emptyHeader()) {
      if (length != 0) result = allocBuffer(p, length);
    } else if (data->nRefs == 0) {
      SAL_REPORT("false");
      result = false;
    } else if (sharedBuffer(data) || length > data->nAllocLength) {
      release(data);
      p = emptyChars();
      result = allocBuffer(p, length);
    } else {
      data->nLength = length;
    }
    SAL_ASSERT_MSG(hdr(p)->nLength == length || !result, "getData()->nLength == nLength || !bResult");
    SAL_ASSERT_MSG(hdr(p)->nRefs <= 1, "(long)(getData()->nRefs)<=1");
    return result;
  }

  static void empty(C*& p) {
    if (p != emptyChars()) {
      release(hdr(p));
      p = emptyChars();
    }
  }

  // ---- assignment and appending ----

  static bool assign(C*& p, const C* str, int len) {
    if (len < 1) {
      empty(p);
      return true;
    }
    if (!str) {
      SAL_REPORT("str");
      empty(p);
      return false;
    }
    // Characters inside our own buffer: the source is never longer than the
    // current length, so the buffer is kept and the characters are moved.
    if (!allocBeforeWrite(p, len)) return false;
    move(p, str, len);
    p[len] = 0;
    return true;
  }

  static bool concatCopy(C*& p, const C* a, int na, const C* b, int nb) {
    if (na < 0) na = 0;
    if (nb < 0) nb = 0;
    const long long sum = static_cast<long long>(na) + nb;
    if (sum > INT_MAX - 1) {
      SAL_REPORT("nLength>=nLength1 && nLength>=nLength2");
      return false;
    }
    if (sum < 1) return true;
    C* old = p;
    if (!allocBuffer(p, static_cast<int>(sum))) {
      p = old;
      return false;
    }
    copy(p, a, na);
    copy(p + na, b, nb);
    return true;
  }

  static bool growAppend(C*& p, const C* str, int len) {
    StringData* data = hdr(p);
    const int oldLength = data->nLength;
    const long long sum = static_cast<long long>(oldLength) + len;
    if (sum > INT_MAX - 1) {
      SAL_REPORT("nLength>=nLength1 && nLength>=nLength2");
      return false;
    }
    const int newLength = static_cast<int>(sum);
    const bool sourceInside = str >= p && str <= p + data->nAllocLength;
    const ptrdiff_t sourceOffset = sourceInside ? str - p : 0;
    if (isLarge(data) && data->nRefs == 1 && reserveLarge(p, largeGrowth(data, newLength))) {
      // A large buffer grows by moving its pages; a source inside it moved with them.
      if (sourceInside) str = p + sourceOffset;
      copy(p + oldLength, str, len);
      hdr(p)->nLength = newLength;
      p[newLength] = 0;
      return true;
    }
    if (data != emptyHeader() && data->nRefs == 1 && !sourceInside && !isMapped(data) &&
        !isLarge(data)) {
      // Our own buffer: let the heap grow it in place when it can.
      const size_t block = blockSize(newLength);
      StringData* grown = static_cast<StringData*>(Heap::realloc(data, block));
      if (!grown) {
        SAL_REPORT("pData");
        return false;
      }
      grown->nLength = newLength;
      grown->nAllocLength = capacityOf(block);
      p = reinterpret_cast<C*>(grown + 1);
      copy(p + oldLength, str, len);
      p[newLength] = 0;
      return true;
    }
    if (!concatCopy(p, p, oldLength, str, len)) return false;
    release(data);
    return true;
  }

  static void append(C*& p, const C* str, int len) {
    if (len < 0) len = Ops::length(str);
    if (!str && len) {
      SAL_REPORT("str || !str_len");
      return;
    }
    if (len == 0) return;
    StringData* data = hdr(p);
    if (data->nRefs == 1 && len <= data->nAllocLength - data->nLength) {
      copy(p + data->nLength, str, len);
      data->nLength += len;
      p[data->nLength] = 0;
      return;
    }
    growAppend(p, str, len);
  }

  static void append(C*& p, C ch) {
    StringData* data = hdr(p);
    if (data->nRefs == 1 && data->nLength < data->nAllocLength) {
      p[data->nLength++] = ch;
      p[data->nLength] = 0;
      return;
    }
    growAppend(p, &ch, 1);
  }

  // ---- buffer access ----

  static C* getBuffer(C*& p, int minLength) {
    SAL_ASSERT_MSG(minLength >= 0, "nMin>=0");
    if (minLength < 0) minLength = 0;
    StringData* data = hdr(p);
    if (!sharedBuffer(data) && minLength > data->nAllocLength && isLarge(data) &&
        reserveLarge(p, largeGrowth(data, minLength)))
      return p;
    if (sharedBuffer(data) || minLength > data->nAllocLength) {
      const int oldLength = data->nLength;
      C* old = p;
      if (!allocBuffer(p, minLength > oldLength ? minLength : oldLength)) {
        p = old;
        return nullptr;
      }
      copy(p, old, oldLength + 1);
      hdr(p)->nLength = oldLength;
      release(data);
    }
    SAL_ASSERT_MSG(hdr(p)->nRefs <= 1, "(long)(getData()->nRefs)<=1");
    SAL_ASSERT(p);
    return p;
  }

  static void releaseBuffer(C*& p, int newLength) {
    copyBeforeWrite(p);
    StringData* data = hdr(p);
    if (newLength < 0) newLength = Ops::length(p);
    if (newLength > data->nAllocLength) {
      SAL_ASSERT_MSG(newLength <= data->nAllocLength, "nLength<=getData()->nAllocLength");
      newLength = data->nAllocLength;
    }
    data->nLength = newLength;
    p[newLength] = 0;
  }

  static C* getBufferSetLength(C*& p, int length) {
    SAL_ASSERT_MSG(length >= 0, "nLength>=0");
    if (length < 0) length = 0;
    C* buffer = getBuffer(p, length);
    if (!buffer) return nullptr;
    StringData* data = hdr(p);
    if (data->nLength != length) {
      data->nLength = length;
      p[length] = 0;
    }
    return buffer;
  }

  // ---- substrings ----

  static S mid(const S& s, int from, int count) {
    const int len = s.getLength();
    if (from < 0) from = 0;
    if (count < 0) count = 0;
    if (from >= len) return S();
    if (count > len - from) count = len - from;
    if (from == 0 && count == len) return s;
    return S(s.c_str() + from, count);
  }
  static S left(const S& s, int count) {
    const int len = s.getLength();
    if (count < 0) count = 0;
    if (count >= len) return s;
    return S(s.c_str(), count);
  }
  static S right(const S& s, int count) {
    const int len = s.getLength();
    if (count < 0) count = 0;
    if (count >= len) return s;
    return S(s.c_str() + len - count, count);
  }

  // ---- editing ----

  static void trimLeft(C*& p, const C* set) {
    const int len = hdr(p)->nLength;
    if (len == 0) return;
    int i = 0;
    while (i < len && Ops::inSet(p[i], set)) ++i;
    if (i == 0) return;
    copyBeforeWrite(p);
    move(p, p + i, len - i);
    hdr(p)->nLength = len - i;
    p[len - i] = 0;
  }

  static void trimRight(C*& p, const C* set) {
    const int len = hdr(p)->nLength;
    if (len == 0) return;
    int end = len;
    while (end > 0 && Ops::inSet(p[end - 1], set)) --end;
    if (end == len) return;
    copyBeforeWrite(p);
    hdr(p)->nLength = end;
    p[end] = 0;
  }

  static int replace(C*& p, C oldCh, C newCh) {
    if (oldCh == newCh) return 0;
    const int len = hdr(p)->nLength;
    int count = 0;
    for (int i = 0; i < len; ++i) {
      if (p[i] == oldCh) {
        if (count == 0) copyBeforeWrite(p);
        p[i] = newCh;
        ++count;
      }
    }
    return count;
  }

  static int replace(C*& p, const C* oldText, const C* newText) {
    const int oldLen = Ops::length(oldText);
    if (oldLen == 0) return 0;
    const int newLen = Ops::length(newText);
    const int len = hdr(p)->nLength;
    // Texts that are part of ourselves would be overwritten while they are
    // still read: work from copies.
    const auto inside = [&](const C* text) { return text && text >= p && text <= p + hdr(p)->nAllocLength; };
    if (inside(oldText) || inside(newText)) {
      S oldCopy(oldText, oldLen);
      S newCopy(newText ? newText : p + len, newLen);
      if (oldCopy.getLength() != oldLen || newCopy.getLength() != newLen) return -1;
      return replace(p, oldCopy.c_str(), newCopy.c_str());
    }
    int count = 0;
    for (const C* at = p; (at = Ops::search(at, static_cast<int>(p + len - at), oldText, oldLen)); at += oldLen)
      ++count;
    if (count == 0) return 0;
    const long long resultLen = len + static_cast<long long>(newLen - oldLen) * count;
    if (resultLen > INT_MAX - 1) {
      SAL_REPORT("nLength>=nLength1 && nLength>=nLength2");
      return -1;
    }
    const int total = static_cast<int>(resultLen);
    StringData* data = hdr(p);
    // The source: either the old buffer (when a new one is made) or a copy
    // (when growing in place would overwrite characters not yet read).
    S source;
    const C* src = p;
    if (sharedBuffer(data) || total > data->nAllocLength) {
      C* old = p;
      if (!allocBuffer(p, total)) {
        p = old;
        return -1;
      }
      src = old;
    } else if (newLen > oldLen) {
      if (!source.assign(p, len)) return -1;
      src = source.c_str();
    } else {
      data = nullptr;  // shrinking in place: writes never overtake reads
    }
    const C* const srcEnd = src + len;
    C* out = p;
    const C* at = src;
    for (;;) {
      const C* hit = Ops::search(at, static_cast<int>(srcEnd - at), oldText, oldLen);
      if (!hit) break;
      move(out, at, static_cast<int>(hit - at));
      out += hit - at;
      copy(out, newText, newLen);
      out += newLen;
      at = hit + oldLen;
    }
    move(out, at, static_cast<int>(srcEnd - at));
    out += srcEnd - at;
    *out = 0;
    SAL_ASSERT_MSG(p[total] == 0, "m_pData[nNewLength]=='\\0'");
    hdr(p)->nLength = total;
    if (data && data != hdr(p)) release(data);
    return count;
  }

  static int remove(C*& p, C ch) {
    const int len = hdr(p)->nLength;
    if (len == 0 || !Ops::find(p, len, ch)) return 0;
    copyBeforeWrite(p);
    int out = 0;
    for (int i = 0; i < len; ++i)
      if (p[i] != ch) p[out++] = p[i];
    hdr(p)->nLength = out;
    p[out] = 0;
    return len - out;
  }

  static int remove(C*& p, int index, int count) {
    const int len = hdr(p)->nLength;
    if (index < 0) index = 0;
    if (count < 1 || index >= len) return len;
    if (count > len - index) count = len - index;
    copyBeforeWrite(p);
    move(p + index, p + index + count, len - index - count + 1);
    hdr(p)->nLength = len - count;
    return len - count;
  }

  static int insert(C*& p, int index, const C* str, int len) {
    const int oldLen = hdr(p)->nLength;
    if (len < 1 || !str) return oldLen;
    if (index < 0) index = 0;
    if (index > oldLen) index = oldLen;
    const long long sum = static_cast<long long>(oldLen) + len;
    if (sum > INT_MAX - 1) {
      SAL_REPORT("nLength>=nLength1 && nLength>=nLength2");
      return -1;
    }
    const int newLen = static_cast<int>(sum);
    StringData* data = hdr(p);
    if (str >= p && str <= p + data->nAllocLength) {
      // Inserting part of ourselves: work from a copy.
      S part(str, len);
      if (part.getLength() != len) return -1;
      return insert(p, index, part.c_str(), len);
    }
    if (data->nRefs == 1 && newLen <= data->nAllocLength) {
      move(p + index + len, p + index, oldLen - index + 1);
      copy(p + index, str, len);
      data->nLength = newLen;
      return newLen;
    }
    C* old = p;
    if (!allocBuffer(p, newLen)) {
      p = old;
      return -1;
    }
    copy(p, old, index);
    copy(p + index, str, len);
    copy(p + index + len, old + index, oldLen - index);
    release(data);
    return newLen;
  }
};

}  // namespace stringcore
}  // namespace SAL
