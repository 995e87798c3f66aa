#include "RcseService/RcseConfigurationFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "Platform/DataRoot.h"
#include "RcseService/RcseConfigWriter.h"
#include "RcseService/RcseTrace.h"
#include "RcseService/RcseUtil.h"

namespace {
constexpr const char* Method = "RcseConfigurationMonitor::WriteConfiguration";

void put16(std::string& out, uint32_t unit) {
  out.push_back(static_cast<char>(unit & 0xFF));
  out.push_back(static_cast<char>((unit >> 8) & 0xFF));
}
}  // namespace

std::string RcseConfigurationFile::Text(const RcseConfigurationHeader& header, RcseConfigWriter* writer) {
  std::ostringstream out;
  const std::pair<const char*, const std::string*> pairs[] = {
      {"IMSI", &header.imsi},
      {"Identity", &header.identity},
      {"ProxyAddress", &header.proxyAddress},
  };
  for (const auto& [key, value] : pairs) out << key << '#' << *value << '#';
  for (const char* key : {"FileSizeError", "MaxSizeImageShare", "MaxSizeGroupChat", "MaxChatMessageSize",
                          "FileSizeWarning"})
    out << key << "#0#";
  out << "SvcRestartSupported#" << header.svcRestartSupported << '#';
  out << "MwDllFileVersion#" << header.fileVersion << '#';
  out << "MwDllProductVersion#" << header.productVersion << '#';
  out << "SIMMSISDN#" << header.simMsisdn << '#';
  RCSE_TRACE_TEXT(Method, "Config header: " + out.str());
  if (writer) writer->WriteConfigValues(out, "#");
  const std::string text = out.str();
  return std::string(RcseTrace::CutUtf8(text, kMaxText));
}

std::string RcseConfigurationFile::ToUtf16le(const std::string& text) {
  const std::u16string units = RcseUtil::ToUtf16(text);
  std::string out;
  out.reserve(units.size() * 2);
  for (char16_t unit : units) put16(out, unit);
  return out;
}

bool RcseConfigurationFile::Write(const RcseConfigurationHeader& header, RcseConfigWriter* writer) {
  const std::string bytes = ToUtf16le(Text(header, writer));
  Platform::ensureFolder(Platform::Folder::Shared);
  const std::string path = Platform::folderPathWithSlash(Platform::Folder::Shared) + "rcseconfig.txt";
  const std::string temporary = path + ".tmp";
  ::unlink(temporary.c_str());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
  bool ok = fd >= 0;
  if (ok) {
    // The mode is exact whatever the process's file-creation mask.
    ok = ::fchmod(fd, 0640) == 0;
    size_t written = 0;
    while (ok && written < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ok = false;
      else written += static_cast<size_t>(n);
    }
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temporary.c_str(), path.c_str()) == 0;
  }
  if (!ok) {
    ::unlink(temporary.c_str());
    RCSE_TRACE_TEXT(Method, "Error Opening " + path);
  }
  return ok;
}
