#pragma once
// Small text readers shared by the SDP parsers (internal to SIP/Types).
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "SAL/Containers/Map.h"
#include "SAL/Containers/aString.h"
#include "SAL/Utils/TextScanner.h"

namespace SIP::sdptext {

// strtol base 10, saturated to 32 bits: a number too large for the field is
// out of every accepted range instead of wrapping into one. `end` (optional)
// gets where the number ends.
inline int32_t toInt32(const char* text, char** end = nullptr) {
  errno = 0;
  const long v = std::strtol(text, end, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return int32_t(v);
}

// A name compared without case against a literal, length first.
template <size_t N>
inline bool isName(const SAL::aString& name, const char (&literal)[N]) {
  return name.getLength() == int(N - 1) && SAL::equalNoCase(name.c_str(), N - 1, literal, N - 1);
}

// Skips empty lines ("\r\n" or "\n") at the scanner.
inline void skipEmptyLines(SAL::TextScanner& scanner) {
  while (scanner.skipLineEnd()) {
  }
}

// Reads "key" and the rest of its line. An empty line after the key is not
// taken: the scanner stays before the key and the result is false.
inline bool readKeyLine(SAL::TextScanner& scanner, const char* key, aString& out) {
  skipEmptyLines(scanner);
  const char* mark = scanner.current();
  if (!scanner.skipString(key)) return false;
  if (!scanner.readLine(out)) {
    scanner.setCurrent(mark);
    return false;
  }
  return true;
}

// A "b=" line: type up to ":", value by strtol (0 without ":").
inline void parseBandwidth(const aString& line, SAL::Map<aString, int32_t>& bandwidths) {
  const int colon = line.find(':');
  const aString type = colon >= 0 ? line.left(colon) : line;
  const int32_t value = colon >= 0 ? toInt32(line.c_str() + colon + 1) : 0;
  if (!type.isEmpty()) bandwidths[type] = value;
}

// Removes every attribute of the name (letter case ignored) from a session's
// or a media description's list.
template <class AttributeList>
void removeAttributes(AttributeList& attributes, const char* name) {
  if (!name) return;
  for (int i = attributes.size() - 1; i >= 0; --i)
    if (attributes[i].m_name.compareNoCase(name) == 0) attributes.removeAt(i);
}

// The value of the last attribute of the name (exact letter case); false when
// there is none.
template <class AttributeList>
bool findAttribute(const AttributeList& attributes, const char* name, aString& value) {
  if (!name) return false;
  for (int i = attributes.size() - 1; i >= 0; --i) {
    if (attributes[i].m_name == name) {
      value = attributes[i].m_value;
      return true;
    }
  }
  return false;
}

}  // namespace SIP::sdptext
