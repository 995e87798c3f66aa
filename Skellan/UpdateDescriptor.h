#pragma once
// The update drop's descriptor "rcsedllversioninfo.txt" in the update folder:
// line 1 the update's version number, line 2 the file name of the update copy.
#include <cstdint>
#include <string>
#include <string_view>

namespace Skellan {

// What the descriptor says.
struct DllInfoRecord {
  int32_t version = 0;   // line 1, read like atol into 64 bits, clamped to 32
  std::string name;      // line 2, whole (a carriage return before the line feed dropped)
  bool nameWhole = true; // false when line 2 ran past what was read
};

// The descriptor's file name.
inline constexpr const char* kDllInfoFileName = "rcsedllversioninfo.txt";
// At most this much of the descriptor is read.
inline constexpr size_t kDllInfoMaxBytes = 4096;

// Parses the descriptor's text; complete says whether the text is the whole
// file. Further lines are ignored, missing lines are empty.
DllInfoRecord ParseDllInfo(std::string_view text, bool complete = true);

// Line 1's number: white space skipped, an optional sign, then digits up to
// the first other character; no digits give 0. Saturates in 64 bits, then
// clamped to the 32-bit range.
int32_t ParseDllVersionNumber(std::string_view line);

// Whether a name from line 2 may name the update copy: 1 to 23 characters of
// [A-Za-z0-9._-], ending ".so", without "..".
bool IsPlainUpdateName(std::string_view name);

namespace SkellanUtil {
// Reads the descriptor in the update folder; false (record untouched) when it
// cannot be opened or is not a regular file.
bool DllInfo(const std::string& updateFolder, DllInfoRecord& record);
}  // namespace SkellanUtil

}  // namespace Skellan
