#pragma once
// The program: its command words and options, and the run as a service
// (signals blocked before any thread starts, a control thread on sigwait,
// the service on the main thread). Never forks.
#include <string>
#include <vector>

#include "Skellan/ServiceMain.h"

namespace Skellan {

// Exit codes.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // install or uninstall failed
inline constexpr int kExitUsage = 2;

struct ProgramOptions {
  bool help = false;
  bool quiet = false;
  std::string command;    // the first word that is no option ("install", "uninstall", or anything)
  std::string updateKey;  // --update-key
  std::string unitDir;    // --unit-dir
  std::string user;       // --user
};

// Reads the arguments after the program name; false (why says so) on a usage error.
bool ParseProgramOptions(const std::vector<std::string>& args, ProgramOptions& options, std::string& why);

// The host's own setting "Skellan.UpdatePublicKey" and its kin: key line, then
// value line, in "skellan_settings.txt" of the private local folder, read only
// when that file belongs to root or the service user and nobody else may
// write it. Empty when not set.
std::string ReadHostSetting(const std::string& key);

// The program's work; answers the exit code.
int ScvMain(int argc, char** argv, const HostHooks& hooks);

}  // namespace Skellan
