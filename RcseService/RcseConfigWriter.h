#pragma once
// Writes the SDK's configuration values into the text the configuration
// monitor stores as "rcseconfig.txt". Called on the thread that writes the
// settings file.
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>

class RcseConfigWriter {
 public:
  virtual ~RcseConfigWriter() = default;
  virtual void WriteConfigValues(std::ostream& out, const char* separator) = 0;
};

// A key or a value as it goes between the separators: a separator character
// inside it would end it early and shift every later pair for the readers,
// so each one becomes a space.
inline std::string RcseConfigField(std::string_view text, const char* separator) {
  std::string field(text);
  if (separator && *separator)
    for (char& c : field)
      if (std::strchr(separator, c)) c = ' ';
  return field;
}
