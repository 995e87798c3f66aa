#pragma once
// aString: the byte string of the system (SIP and HTTP text, header values,
// URIs, configuration, log lines, UTF-8 text). A value type of one pointer to
// the characters; a counted header of four 32-bit words sits in front of them
// and the characters are always followed by a zero byte. Every empty string
// points at one shared static empty buffer, so an empty string allocates
// nothing. Copies never share a buffer: every copy owns its characters.
//
// Lengths, capacities and indices are `int` (32-bit signed) and count bytes;
// -1 means "not found" for the searches.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <iosfwd>

#include "SAL/Containers/Containers.h"
#include "SAL/Containers/SALString.h"

namespace SAL {

// The header in front of the characters of every string buffer.
struct StringData {
  int32_t nRefs;         // 1 for an allocated buffer, -1 for the shared empty one
  int32_t nLength;       // bytes held, not counting the final zero
  int32_t nAllocLength;  // capacity: the largest length held without reallocating
  int32_t nReserved;     // 0; 1 for a buffer mapped from the system (aString::moveToMappedBuffer),
                         // 2 for a large buffer (aString::reserveLarge)

  char* data() { return reinterpret_cast<char*>(this + 1); }
  const char* data() const { return reinterpret_cast<const char*>(this + 1); }
};
static_assert(sizeof(StringData) == 16, "the string header is four 32-bit words");

class aString {
  // One pointer to a heap block: the containers may move it as raw bytes.
  SAL_RELOCATABLE(aString)

 public:
  // ---- construction -------------------------------------------------------
  aString() noexcept;
  aString(const char* str);                     // null or "" gives the empty string
  aString(const char* str, int len);            // len < 1 or null gives empty
  aString(const char* begin, const char* end);  // null begin or end <= begin gives empty
  explicit aString(char ch);
  aString(const aString& other);
  aString(aString&& other) noexcept;
  aString(const aString& first, const aString& second);  // concatenation
  // Decimal text of a number.
  explicit aString(int value);
  explicit aString(unsigned value);
  explicit aString(long value);
  explicit aString(unsigned long value);
  explicit aString(long long value);
  explicit aString(unsigned long long value);
  ~aString();

  // A string formatted as aString::format would (empty on failure).
  static aString formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));

  // ---- assignment ---------------------------------------------------------
  // Replaces the content; len < 1 empties the string. False when no buffer
  // could be had (the string is then left empty).
  bool assign(const char* str, int len);
  bool assign(const char* str);  // null is reported and empties the string
  bool assign(const aString& other);

  aString& operator=(const aString& other);
  aString& operator=(aString&& other) noexcept;
  aString& operator=(const char* str);  // null is reported and taken as ""
  aString& operator=(char ch);

  // ---- appending ----------------------------------------------------------
  // len < 0 means strlen(str). Appending never allocates more than the size
  // rule gives for the new length.
  void append(const char* str, int len);
  void append(const char* str);  // null is reported and ignored
  void append(const aString& other);
  void append(char ch);
  // Decimal text of a number.
  void append(int value);
  void append(unsigned value);
  void append(long value);
  void append(unsigned long value);
  void append(long long value);
  void append(unsigned long long value);

  // Formats into a temporary string and appends it on success.
  bool appendFormat(const char* format, ...) __attribute__((format(printf, 2, 3)));
  bool appendFormatV(const char* format, va_list args);

  aString& operator+=(const aString& other) { append(other); return *this; }
  aString& operator+=(const char* str) { append(str); return *this; }
  aString& operator+=(char ch) { append(ch); return *this; }

  // Sets the string to a followed by b in a new buffer of na + nb bytes
  // without releasing the old buffer (the caller owns it). A sum below 1
  // leaves the string unchanged. False on overflow or exhausted heap.
  bool concatCopy(const char* a, int na, const char* b, int nb);

  void swap(aString& other) noexcept {
    char* p = m_pData;
    m_pData = other.m_pData;
    other.m_pData = p;
  }
  // Releases an own buffer and points to the shared empty buffer.
  void empty();
  void clear();

  // ---- access -------------------------------------------------------------
  // The header sits in front of the characters; g++ cannot see that through
  // inlined callers that compare with a literal and warns wrongly.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
  int getLength() const { return m_pData ? hdr()->nLength : 0; }
#pragma GCC diagnostic pop
  int length() const { return getLength(); }
  int size() const { return getLength(); }
  bool isEmpty() const { return getLength() == 0; }
  int getAllocLength() const { return hdr()->nAllocLength; }
  const char* c_str() const { return m_pData; }
  const char* data() const { return m_pData; }
  const char* begin() const { return m_pData; }
  const char* end() const { return m_pData + getLength(); }

  char getAt(int index) const;      // reports an index not below the length
  char operator[](int index) const { return getAt(index); }
  char* at(int index);              // address of the byte (copies before write)
  void setAt(int index, char ch);

  // A writable buffer of at least minLength bytes holding the current
  // content; null when no buffer could be had. After writing, call
  // releaseBuffer with the new length (-1: strlen).
  char* getBuffer(int minLength);
  void releaseBuffer(int newLength = -1);
  // getBuffer, then sets the length to `length` (the bytes are not cleared).
  char* getBufferSetLength(int length);

  // The header in front of the characters.
  StringData* getData() const;

  // Moves the content into a buffer of at least `capacity` bytes mapped from
  // the system instead of taken from the heap: for a large buffer whose
  // memory must go back to the system whole when it is released, whatever
  // the heap would keep of a freed block. False (nothing changed) when no
  // such buffer could be had. Growing past the capacity moves the content
  // back to the heap.
  bool moveToMappedBuffer(int capacity);
  bool isMappedBuffer() const;

  // Gives the string room for at least `capacity` bytes in a large buffer:
  // whole huge pages mapped from the system at a huge-page boundary and
  // advised to be backed by huge pages, for large content written in place
  // (a body received whole): the system then zeroes memory for it per huge
  // page rather than faulting in every page. Growing a large buffer (here,
  // by getBuffer or by appending) moves its pages rather than copying them,
  // and at least doubles it. False (nothing changed) when no such buffer
  // could be had: the caller goes on with the heap. Copies are heap strings;
  // the mapping goes back whole when the string releases it.
  bool reserveLarge(int capacity);
  bool isLargeBuffer() const;

  // ---- comparison ---------------------------------------------------------
  // memcmp order over the common part; on an equal prefix the shorter string
  // is smaller (exactly -1 or 1).
  int compare(const aString& other) const;
  int compare(const char* str) const;  // null counts as ""
  int compare(const char* str, int len) const;
  int compare(int offset, int count, const aString& other) const;
  int compare(int offset, int count, const aString& other, int otherOffset, int otherCount) const;
  int compare(int offset, int count, const char* str) const;
  int compareNoCase(const char* str) const;
  int compareNoCase(const aString& other) const { return compareNoCase(other.c_str()); }

  bool equals(const char* str, int len) const;
  bool operator==(const aString& other) const {
    if (m_pData == other.m_pData) return true;
    const int n = hdr()->nLength;
    return n == other.hdr()->nLength && __builtin_memcmp(m_pData, other.m_pData, static_cast<size_t>(n)) == 0;
  }
  bool operator==(const char* str) const;
  bool operator!=(const aString& other) const { return !(*this == other); }
  bool operator!=(const char* str) const { return !(*this == str); }
  bool operator<(const aString& other) const { return compare(other) < 0; }
  bool operator>(const aString& other) const { return compare(other) > 0; }
  bool operator<=(const aString& other) const { return compare(other) <= 0; }
  bool operator>=(const aString& other) const { return compare(other) >= 0; }

  bool startsWith(const char* str) const;
  bool endsWith(const char* str) const;
  bool startsWithNoCase(const char* str) const;
  bool endsWithNoCase(const char* str) const;

  // ---- searching (byte positions, -1 when not found) ----------------------
  int find(char ch, int from = 0) const;
  int find(const char* str, int from = 0) const;  // "" is found at `from`
  int find(const aString& str, int from = 0) const { return find(str.c_str(), from); }
  int findNoCase(const char* str, int from = 0) const;
  int reverseFind(char ch) const;
  int findOneOf(const char* set) const;

  // ---- substrings ---------------------------------------------------------
  aString mid(int from, int count) const;
  aString mid(int from) const;
  aString left(int count) const;
  aString right(int count) const;

  // ---- editing ------------------------------------------------------------
  void makeUpper();
  void makeLower();
  // A null set means space, tab, CR and LF.
  void trimLeft(const char* set = nullptr);
  void trimLeft(char ch);
  void trimRight(const char* set = nullptr);
  void trimRight(char ch);
  void trim(const char* set = nullptr) { trimRight(set); trimLeft(set); }

  int replace(char oldCh, char newCh);                    // count replaced
  int replace(const char* oldText, const char* newText);  // count replaced, -1 on exhausted heap
  int remove(char ch);                                    // count removed
  int remove(int index, int count);                       // new length
  // Index clamped to 0..length; returns the new length (-1 on exhausted heap).
  int insert(int index, const char* str, int len);
  int insert(int index, const char* str);
  int insert(int index, const aString& str) { return insert(index, str.c_str(), str.getLength()); }
  int insert(int index, char ch) { return insert(index, &ch, 1); }

  // printf-style formatting of the whole string; false when no buffer was had.
  bool format(const char* format, ...) __attribute__((format(printf, 2, 3)));
  bool formatV(const char* format, va_list args);

  // ---- buffer management (also used by the formatter) ---------------------
  // Frees a buffer header unless it is the shared empty one.
  static void release(StringData* data);

  // A string over a static text: `data` is a header with nRefs -1 and
  // nAllocLength 0, followed by the bytes and a zero, that lives as long as
  // the program. Nothing is allocated or freed; a write first makes an owned
  // copy, as for any shared buffer.
  static aString overStatic(const StringData* data) {
    aString s;
    s.m_pData = const_cast<char*>(data->data());
    return s;
  }

 private:
  StringData* hdr() const { return reinterpret_cast<StringData*>(m_pData) - 1; }
  bool allocBuffer(int length);
  void copyBeforeWrite();
  bool allocBeforeWrite(int length);
  void setEmpty();
  bool growAppend(const char* str, int len);

  char* m_pData;
};

aString operator+(const aString& a, const aString& b);
aString operator+(const aString& a, const char* b);
aString operator+(const char* a, const aString& b);
aString operator+(const aString& a, char b);
aString operator+(char a, const aString& b);

inline bool operator==(const char* a, const aString& b) { return b == a; }

// A string text that lives as long as the program, for aString::overStatic:
// the header (shared, no capacity) followed by the bytes and their zero. A
// text longer than N - 1 bytes does not compile as a constant.
template <int N>
struct alignas(16) StaticText {
  StringData header;
  char chars[N];

  constexpr StaticText() : header{-1, 0, 0, 0}, chars{} {}
  constexpr explicit StaticText(const char* text) : header{-1, 0, 0, 0}, chars{} {
    int length = 0;
    for (; text[length]; ++length) chars[length] = text[length];
    header.nLength = length;
  }
  // A string over this text (nothing allocated).
  aString str() const { return aString::overStatic(&header); }
};
inline bool operator!=(const char* a, const aString& b) { return !(b == a); }

// The shared empty buffer's characters (for tests and diagnostics).
const char* emptyStringData();

// Writes the text to a stream (test failure messages, diagnostics).
std::ostream& operator<<(std::ostream& out, const aString& text);
// Shows the text, quoted, in test failure messages (GoogleTest's printer).
void PrintTo(const aString& text, std::ostream* out);

}  // namespace SAL

using SAL::aString;
