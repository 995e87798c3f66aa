#pragma once
// The data root: the one place that maps a folder role of the system to its
// path on this machine. No other code builds these paths.
//
// The root is $RCSE_DATA_ROOT, else $HOME/.local/share/rcse, else
// /var/lib/rcse. Every role has its own sub-folder below it.
#include <string>
#include <string_view>

namespace Platform {

enum class Folder {
  Root,             // the data root itself
  Shared,           // the shared folder ("shared")
  SharedUpdate,     // its "Update" sub-folder ("shared/Update")
  Transfer,         // its "Transfer" sub-folder ("shared/Transfer")
  SharedTempSource, // where files chosen for sharing are copied ("shared/tempsource")
  AppLocal,         // the service account's local application folder ("local"), private
  AppTemp,          // its "Temp" sub-folder ("local/Temp"), private
  PublicDocuments,  // the public documents folder ("documents")
  Runtime,          // sockets of the local RPC ("run"), private to us and our group (0750)
};

// The data root, without a trailing "/". Read from the environment on every call.
std::string dataRoot();

// The folder of a role, without a trailing "/".
std::string folderPath(Folder role);

// The same with a trailing "/", for callers that append file names.
std::string folderPathWithSlash(Folder role);

// Whether the role's folder is private (created 0700; the runtime folder 0750).
bool isPrivate(Folder role);
// The mode a role's folder is created with.
unsigned folderMode(Folder role);

// Creates the role's folder and the folders above it when missing (private
// folders 0700, others 0755; an existing private folder of ours is tightened
// to 0700). False when it cannot be created or is not a directory.
bool ensureFolder(Folder role);

// Reduces a name from outside to a plain file name: the part after the last
// "/" or "\", with NUL and control bytes removed; "", "." and ".." give "".
std::string plainName(std::string_view name);

// Joins a relative path from outside to the role's folder and checks, after
// canonicalisation (".", "..", symlinks of existing parts), that the result
// stays inside that folder. Returns the joined path, or "" when it escapes,
// is absolute, or holds a NUL byte.
std::string resolveUnder(Folder role, std::string_view relative);

// The same check against any folder path.
std::string resolveUnderPath(const std::string& folder, std::string_view relative);

// Creates a directory with parents; mode for the folders created.
bool makeDirectories(const std::string& path, unsigned mode);

}  // namespace Platform
