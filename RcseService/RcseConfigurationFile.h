#pragma once
// "rcseconfig.txt" in the shared folder: the phone-side header pairs, then
// the SDK values and provisioning parameters the observer writes, as one
// run of key "#" value "#" ... in UTF-16 little-endian without byte-order
// mark or line ends. The applications read it: the file is 0640, written to
// a temporary name and renamed over the old one (links not followed). Called
// on the thread that writes the settings, under the monitor's lock.
#include <string>

class RcseConfigWriter;

struct RcseConfigurationHeader {
  std::string imsi, identity, proxyAddress, svcRestartSupported, fileVersion, productVersion, simMsisdn;
};

struct RcseConfigurationFile {
  // The text is cut to this many bytes (on a character boundary).
  static constexpr size_t kMaxText = 10000;

  // The 8-bit text: the header pairs, then what the writer appends.
  static std::string Text(const RcseConfigurationHeader& header, RcseConfigWriter* writer);
  // Writes the file; false (traced "Error Opening " and the path) when it
  // cannot be written, the old file then unchanged.
  static bool Write(const RcseConfigurationHeader& header, RcseConfigWriter* writer);
  // UTF-8 to UTF-16 little-endian bytes; a malformed sequence gives U+FFFD.
  static std::string ToUtf16le(const std::string& text);
};
