#pragma once
// Writes the SDK's configuration values into the text the configuration
// monitor stores as "rcseconfig.txt". Called on the thread that writes the
// settings file.
#include <ostream>

class RcseConfigWriter {
 public:
  virtual ~RcseConfigWriter() = default;
  virtual void WriteConfigValues(std::ostream& out, const char* separator) = 0;
};
