// fuzz-links: rcseservice
// Feeds one input as the application's settings file (UTF-16LE "#"-separated
// keys and values) and as the older binary settings file: no field may
// outgrow its size, a value never holds the separator, and nothing else of
// the record moves.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "Platform/DataRoot.h"
#include "RcseService/RcseConfigurationMonitor.h"
#include "RcseService/RcseUtil.h"

namespace {

// A private data root for the binary file, whose place is fixed.
std::string dataRoot() {
  char pattern[] = "/tmp/rcse-settingsfuzz-XXXXXX";
  const char* made = mkdtemp(pattern);
  if (!made) abort();
  setenv("RCSE_DATA_ROOT", made, 1);
  if (!Platform::ensureFolder(Platform::Folder::Shared)) abort();
  return made;
}

void write(const std::string& path, const uint8_t* data, size_t size) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) abort();
  std::fwrite(data, 1, size, file);
  std::fclose(file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string root = dataRoot();
  static const std::string settings = Platform::folderPathWithSlash(Platform::Folder::Shared) + "rcse_settings.txt";
  static const std::string older = Platform::folderPathWithSlash(Platform::Folder::Shared) + "rcse_rnd_settings.txt";
  RcseConfigDictionary dictionary;

  write(settings, data, size);
  RcseConfigurationMonitor::Configuration record(&dictionary);
  RcseConfigurationMonitor::ReadConfiguration(record, RcseUtil::ToUtf16(settings));
  if (record.Msisdn().size() > 63 || record.NickName().size() > 63) abort();
  if (record.Msisdn().find('#') != std::string::npos) abort();
  if (record.GetIdentity() != "" || record.GetProxyAddress() != "" || record.GetProvisionType() != 1) abort();

  write(older, data, size);
  RcseConfigurationMonitor::Configuration binary(&dictionary);
  RcseConfigurationMonitor::ReadSettingData(binary);
  if (binary.GetProxyAddress().size() > 99 || binary.GetIdentity().size() > 99) abort();
  if (binary.GetAutoconfigUrl().size() > 99) abort();
  const int32_t type = binary.GetProvisionType();
  if (type != 0 && type != 1 && type != 2) abort();
  if (binary.GetWLANUsage() != 1) abort();
  return 0;
}
