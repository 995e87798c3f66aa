#pragma once
// The phone side's static file and text operations: existence tests for the
// files the service exchanges with the phone application through the shared
// folder, whole-file reads, and a few conversions. No state; safe for any
// thread.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

class RcseUtil {
 public:
  // True when the path names an existing file or folder.
  static bool FileExists(std::u16string_view path);
  // True when the file can be opened for reading.
  static bool ConfigFileExists(const char* path);
  // Reads the whole file into a new buffer (not zero-terminated) and its
  // size; 1 on success, 0 on failure (buffer untouched, size maybe set).
  static int FileToBuffer(const char* path, std::unique_ptr<uint8_t[]>& buffer, size_t& size);
  // The whole file as 8-bit text; empty when it cannot be opened.
  static std::string FileToString(const char* path);
  // Replaces the destination's content by the source's.
  static void CopyFileContent(const char* source, const char* destination);
  // The current time as decimal seconds since 1970 (UTC) in a zeroed 22-byte
  // text; 1 on success, 0 (text empty) when the clock gives no time.
  static int CurrentTimeString(char (&text)[22]);
  static std::string IntToString(int32_t value);
  // True when the text begins (after white space) with a decimal integer
  // that fits; trailing characters are ignored.
  static bool StringToInt(const char* text, int32_t& value);
  // Folder up to and including the last "\" or "/", and the rest.
  static void SplitPath(std::u16string_view path, std::u16string& folder, std::u16string& file);

  // UTF-16 to UTF-8 and back; what does not convert (a lone surrogate, a
  // malformed UTF-8 sequence) becomes U+FFFD.
  static std::string ToUtf8(std::u16string_view text);
  static std::u16string ToUtf16(std::string_view text);
};
