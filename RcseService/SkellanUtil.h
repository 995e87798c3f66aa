#pragma once
// Service utilities: ending the process for a restart, the soft reset that
// wipes the service's databases and temporary files, and the recursive
// emptying of a folder. No object state; safe from any thread.
#include <string>

class SkellanUtil {
 public:
  // The exit code a restart ends the process with.
  static constexpr int RestartExitCode = 1467;

  // Traces "BYE" and ends the process at once with RestartExitCode; nothing
  // is stopped or flushed.
  [[noreturn]] static void Restart();
  // Empties the account's Temp folder (dot-entries stay), deletes the
  // account folder's "*.db3" files and the contact store of the shared
  // folder. Failures are only traced.
  static void SoftReset();
  // Removes every entry of the folder whose name does not begin with "."
  // (sub-folders emptied the same way, then removed); the folder stays.
  // Symlinks are removed, never followed; a folder outside the data root is
  // left alone.
  static void RemoveDirectoryContent(const std::string& folder);
};

// The shared folder's path of an operator profile file: prefix + name + ".txt".
std::string MakeRcseTextFilePath(const std::string& prefix, const std::string& name);
