#pragma once
// wString: the UTF-16 string of the system (char16_t units), used where the
// platform's wide-character interfaces are called: file and folder names,
// paths, text exchanged with the phone side. Same design and buffer layout as
// aString (a 16-byte header of four 32-bit words in front of the characters,
// one shared static empty buffer, copies never share a buffer); lengths,
// capacities and indices count 16-bit characters.
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "SAL/Containers/aString.h"

namespace SAL {

class wString {
  // One pointer to a heap block: the containers may move it as raw bytes.
  SAL_RELOCATABLE(wString)

 public:
  // ---- construction -------------------------------------------------------
  wString() noexcept;
  wString(const char16_t* str);
  wString(const char16_t* str, int len);
  wString(const char16_t* begin, const char16_t* end);
  explicit wString(char16_t ch);
  wString(char16_t ch, int count);  // count copies; count < 1 gives empty
  wString(const wString& other);
  wString(wString&& other) noexcept;
  wString(const wString& first, const wString& second);
  explicit wString(int value);  // decimal text
  ~wString();

  // A string formatted as wString::format would (empty on failure).
  static wString formatted(const char16_t* format, ...);

  // ---- assignment ---------------------------------------------------------
  bool assign(const char16_t* str, int len);
  bool assign(const char16_t* str);
  bool assign(const wString& other);
  wString& operator=(const wString& other);
  wString& operator=(wString&& other) noexcept;
  wString& operator=(const char16_t* str);
  wString& operator=(char16_t ch);

  // ---- appending ----------------------------------------------------------
  void append(const char16_t* str, int len);
  void append(const char16_t* str);
  void append(const wString& other);
  void append(char16_t ch);
  void append(int value);  // decimal text
  bool appendFormat(const char16_t* format, ...);
  bool appendFormatV(const char16_t* format, va_list args);
  wString& operator+=(const wString& other) { append(other); return *this; }
  wString& operator+=(const char16_t* str) { append(str); return *this; }
  wString& operator+=(char16_t ch) { append(ch); return *this; }

  bool concatCopy(const char16_t* a, int na, const char16_t* b, int nb);
  void swap(wString& other) noexcept {
    char16_t* p = m_pData;
    m_pData = other.m_pData;
    other.m_pData = p;
  }
  void empty();
  void clear();

  // ---- access -------------------------------------------------------------
  int getLength() const { return m_pData ? hdr()->nLength : 0; }
  int length() const { return getLength(); }
  int size() const { return getLength(); }
  bool isEmpty() const { return getLength() == 0; }
  int getAllocLength() const { return hdr()->nAllocLength; }
  const char16_t* c_str() const { return m_pData; }
  const char16_t* data() const { return m_pData; }
  const char16_t* begin() const { return m_pData; }
  const char16_t* end() const { return m_pData + getLength(); }

  char16_t getAt(int index) const;
  char16_t operator[](int index) const { return getAt(index); }
  char16_t* at(int index);
  void setAt(int index, char16_t ch);
  char16_t* getBuffer(int minLength);
  void releaseBuffer(int newLength = -1);
  char16_t* getBufferSetLength(int length);
  StringData* getData() const;

  // ---- comparison ---------------------------------------------------------
  // Stored bytes (memcmp over 2 x the common length); on an equal prefix the
  // shorter string is smaller.
  int compare(const wString& other) const;
  int compare(const char16_t* str) const;
  int compare(const char16_t* str, int len) const;
  int compareNoCase(const char16_t* str) const;
  int compareNoCase(const wString& other) const { return compareNoCase(other.c_str()); }
  bool equals(const char16_t* str, int len) const;
  bool operator==(const wString& other) const;
  bool operator==(const char16_t* str) const;
  bool operator!=(const wString& other) const { return !(*this == other); }
  bool operator!=(const char16_t* str) const { return !(*this == str); }
  bool operator<(const wString& other) const { return compare(other) < 0; }
  bool operator>(const wString& other) const { return compare(other) > 0; }
  bool startsWithNoCase(const char16_t* str) const;
  bool endsWithNoCase(const char16_t* str) const;

  // ---- searching ----------------------------------------------------------
  int find(char16_t ch, int from = 0) const;
  int find(const char16_t* str, int from = 0) const;
  int findNoCase(const char16_t* str, int from = 0) const;
  int reverseFind(char16_t ch) const;
  int findOneOf(const char16_t* set, int from = 0) const;

  // ---- substrings ---------------------------------------------------------
  wString mid(int from, int count) const;
  wString mid(int from) const;
  wString left(int count) const;
  wString right(int count) const;

  // ---- editing ------------------------------------------------------------
  void makeUpper();
  void makeLower();
  void trimLeft(const char16_t* set = nullptr);
  void trimLeft(char16_t ch);
  void trimRight(const char16_t* set = nullptr);
  void trimRight(char16_t ch);
  void trim(const char16_t* set = nullptr) { trimRight(set); trimLeft(set); }
  int replace(char16_t oldCh, char16_t newCh);
  int replace(const char16_t* oldText, const char16_t* newText);
  int remove(char16_t ch);
  int remove(int index, int count);
  int insert(int index, const char16_t* str, int len);
  int insert(int index, const char16_t* str);
  int insert(int index, const wString& str) { return insert(index, str.c_str(), str.getLength()); }
  int insert(int index, char16_t ch) { return insert(index, &ch, 1); }

  // printf-style formatting with a wide format (see SAL::vwsnprintf).
  bool format(const char16_t* format, ...);
  bool formatV(const char16_t* format, va_list args);

  static void release(StringData* data);

 private:
  StringData* hdr() const { return reinterpret_cast<StringData*>(m_pData) - 1; }
  bool allocBuffer(int length);
  void copyBeforeWrite();
  bool allocBeforeWrite(int length);
  void setEmpty();
  bool growAppend(const char16_t* str, int len);

  char16_t* m_pData;
};

wString operator+(const wString& a, const wString& b);
wString operator+(const wString& a, const char16_t* b);
wString operator+(const char16_t* a, const wString& b);
wString operator+(const wString& a, char16_t b);
wString operator+(char16_t a, const wString& b);
inline bool operator==(const char16_t* a, const wString& b) { return b == a; }
inline bool operator!=(const char16_t* a, const wString& b) { return !(b == a); }

// Writes the text as UTF-8 to a stream (test failure messages, diagnostics).
std::ostream& operator<<(std::ostream& out, const wString& text);
// Shows the text, quoted and as UTF-8, in test failure messages.
void PrintTo(const wString& text, std::ostream* out);

}  // namespace SAL

using SAL::wString;
