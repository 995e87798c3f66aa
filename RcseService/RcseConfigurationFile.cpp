/*
 * Builds the settings text and puts it on disk. Text joins the header pairs, some entries fixed at
 * 0 and the pairs the writer adds, then cuts the result to the limit; ToUtf16le turns that into
 * bytes, and Write replaces the old file with them. The order matters for the size: the limit
 * applies to the 8-bit text, so the file itself can be larger.
 */
#include "RcseService/RcseConfigurationFile.h"

#include <sstream>

#include "Platform/DataRoot.h"
#include "RcseService/RcseConfigWriter.h"
#include "RcseService/RcseTrace.h"
#include "RcseService/RcseUtil.h"
#include "SAL/OS/File.h"

namespace {
constexpr const char* Method = "RcseConfigurationMonitor::WriteConfiguration";

// Low byte first, whatever the byte order of the machine: 0x20AC is written as AC 20.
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
  for (const auto& [key, value] : pairs) out << key << '#' << RcseConfigField(*value, "#") << '#';
  for (const char* key : {"FileSizeError", "MaxSizeImageShare", "MaxSizeGroupChat", "MaxChatMessageSize",
                          "FileSizeWarning"})
    out << key << "#0#";
  // These three go in as they are, so the caller must keep "#" out of them.
  out << "SvcRestartSupported#" << header.svcRestartSupported << '#';
  out << "MwDllFileVersion#" << header.fileVersion << '#';
  out << "MwDllProductVersion#" << header.productVersion << '#';
  out << "SIMMSISDN#" << RcseConfigField(header.simMsisdn, "#") << '#';
  RCSE_TRACE_TEXT(Method, "Config header: " + out.str());
  if (writer) writer->WriteConfigValues(out, "#");
  const std::string text = out.str();
  // The cut looks at characters, not pairs, so a long text can end inside a key or value. 10000
  // ASCII bytes become 20000 in the file.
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
  // Read by the phone's other programs (0640): written whole under a
  // temporary name, synced and renamed over the file.
  const bool ok = SAL::File::writeReplacing(path.c_str(), bytes.data(), int(bytes.size()), 0640);
  if (!ok) {
    RCSE_TRACE_TEXT(Method, "Error Opening " + path);
  }
  return ok;
}
