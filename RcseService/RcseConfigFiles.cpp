/*
 * Turns an operator file of alternating key and value lines into calls on a sink, and checks and
 * builds the names of such files. The reader passes each pair on as soon as it is read, so the
 * sink has the earlier pairs before the later lines are looked at. The path builder runs the check
 * for the name's kind first, and a name that fails it gives an empty path.
 */
#include "RcseService/RcseConfigFiles.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>

#include "Platform/DataRoot.h"
#include "RcseService/RcseTrace.h"
#include "SAL/Utils/SecretKeys.h"

namespace {

constexpr const char* Method = "RcseConfigurationMonitor::DoReadConfigurationFile";

// An empty text passes, as all_of holds for no characters; the length tests of the callers rule it
// out.
bool allDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Reads one line without its line feed, and a carriage return before it.
bool readLine(std::ifstream& in, std::string& line) {
  // A last line without a line feed still counts: getline fails only when it takes nothing from
  // the file.
  if (!std::getline(in, line)) return false;
  // Lines are texts: a NUL byte ends them.
  line.resize(std::strlen(line.c_str()));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

}  // namespace

bool DoReadConfigurationFile(const char* path, RcseConfigValueSink* sink) {
  struct stat info {};
  if (!path || !*path || stat(path, &info) != 0 || !S_ISREG(info.st_mode)) {
    RCSE_TRACE_TEXT(Method, "Config file does not exist");
    return false;
  }
  RCSE_TRACE_TEXT(Method, std::string("About to read config file") + path);
  RCSE_TRACE_TEXT(Method, std::string("opening file ") + path);
  std::ifstream in(path, std::ios::in | std::ios::binary);
  if (!in) {
    RCSE_TRACE_TEXT(Method, "Cannot open");
    return false;
  }
  std::string key;
  std::string value;
  while (readLine(in, key)) {
    // At the end of the file getline can leave the string untouched, so without the clear this key
    // would get the previous pair's value.
    if (!readLine(in, value)) value.clear();
    // Tested after the value line is consumed, which keeps the later lines in step: "", "x", "k",
    // "v" gives just k = v.
    if (key.empty()) continue;
    if (RcseTrace::Enabled()) {
      RcseTrace::Write(Method, "Key=" + key + ", value=" +
                                   std::string(SAL::displayConfigValue(key.c_str(), value.c_str()).c_str()) + "\n");
    }
    if (sink) sink->StoreConfigValue(key.c_str(), value.c_str());
  }
  return true;
}

bool RcseIsValidMccMnc(std::string_view text) {
  return text.size() >= 5 && text.size() <= 6 && allDigits(text);
}

bool RcseIsValidImsi(std::string_view text) {
  return text.size() >= 6 && text.size() <= 15 && allDigits(text);
}

// The set has no slash, so an accepted name stays a single path component.
bool RcseIsValidDomain(std::string_view text) {
  if (text.empty() || text == "." || text == "..") return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
  });
}

std::string RcseConfigFilePath(const char* method, std::string_view prefix, std::string_view name,
                               RcseConfigName kind) {
  const bool fits = kind == RcseConfigName::MccMnc ? RcseIsValidMccMnc(name) : RcseIsValidDomain(name);
  if (!fits) {
    RCSE_TRACE_TEXT(method, "Not a usable name for a configuration file: \"" + std::string(name) + "\"");
    return std::string();
  }
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return Platform::folderPathWithSlash(Platform::Folder::Shared) + std::string(prefix) + lower + ".txt";
}
