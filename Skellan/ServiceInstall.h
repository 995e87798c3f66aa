#pragma once
// Installing and removing the service: the systemd unit "VesmoSkellan.service"
// (demand start, no [Install] section), written once and never overwritten.
// The service manager itself is not asked to do anything.
#include <string>

#include "Skellan/HostLog.h"

namespace Skellan {

inline constexpr const char* kServiceName = "VesmoSkellan";
inline constexpr const char* kDefaultUnitDir = "/etc/systemd/system";
inline constexpr const char* kDefaultServiceUser = "rcse";

struct InstallSettings {
  std::string unitDir = kDefaultUnitDir;
  std::string user = kDefaultServiceUser;
  std::string program;   // the program's own path
  std::string dataRoot;  // the service's RCSE_DATA_ROOT
};

// The unit's text; empty when a value cannot be written into it (control
// characters, an unusable user name, root).
std::string ServiceUnitText(const InstallSettings& settings);

// Quotes a value for a unit file's command line or assignment: backslash,
// double quote and "%" escaped, and "$" doubled when dollar is set.
std::string QuoteUnitValue(const std::string& value, bool dollar);

// Writes the unit (0644, never over an existing file); the exit code: 0, or 1
// when it failed.
int SvcInstall(const InstallSettings& settings, const HostLog& log);

// Removes the unit; 0, or 1 when there was none or it could not be removed.
int SvcDelete(const InstallSettings& settings, const HostLog& log);

}  // namespace Skellan
