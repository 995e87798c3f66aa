/*
 * Deletes the service's local data on a best-effort basis and can end the process. SoftReset
 * empties the temporary folder through RemoveDirectoryContent, then scans only the top level of
 * the local folder for databases, and last deletes one file in the shared folder. Both folder
 * passes first need insideDataRoot to agree; a failed deletion is traced and the work goes on.
 */
#include "RcseService/SkellanUtil.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "Platform/DataRoot.h"
#include "RcseService/RcseTrace.h"

namespace {

// Whether the folder lies inside the data root (after resolving links).
bool insideDataRoot(const std::string& folder) {
  char rootBuf[PATH_MAX];
  char folderBuf[PATH_MAX];
  // realpath fails for a path that does not exist, so a missing folder counts as outside and is
  // skipped.
  if (!realpath(Platform::dataRoot().c_str(), rootBuf) || !realpath(folder.c_str(), folderBuf)) return false;
  const std::string root(rootBuf);
  const std::string path(folderBuf);
  // The slash test keeps siblings out: with root /data/app, /data/app/tmp passes but /data/app2
  // does not.
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
}

void deleteFile(const std::string& path) {
  RCSE_TRACE_LINE("SkellanUtil::DeleteFile", "Deleting file " << path);
  if (unlink(path.c_str()) != 0) {
    RCSE_TRACE_LINE("SkellanUtil::DeleteFile", "Deleting file " << path << " failed. error=" << errno);
  }
}

void removeContent(const std::string& folder) {
  RCSE_TRACE_LINE("SkellanUtil::RemoveDirectoryContent", "Removing content of directory " << folder);
  DIR* dir = opendir(folder.c_str());
  if (!dir) return;
  while (dirent* entry = readdir(dir)) {
    const std::string name(entry->d_name);
    // Also skips "." and "..", which would send the recursion back into this folder or up to its
    // parent. A sub-folder that keeps a dot-entry is not empty, so its rmdir fails and it stays.
    if (name.empty() || name[0] == '.') continue;
    const std::string path = folder + "/" + name;
    struct stat info {};
    // lstat describes a link itself, so a link to a folder goes to deleteFile and its target is
    // untouched. This is why the root check is needed only once, before the recursion.
    if (lstat(path.c_str(), &info) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      removeContent(path);
      RCSE_TRACE_LINE("SkellanUtil::RemoveDirectoryContent", "Removing (empty) directory " << path);
      if (rmdir(path.c_str()) != 0) {
        RCSE_TRACE_LINE("SkellanUtil::RemoveDirectoryContent",
                        "Removing directory " << path << " failed. error=" << errno);
      }
    } else {
      deleteFile(path);
    }
  }
  closedir(dir);
}

bool endsWithDb3(const std::string& name) {
  // Case does not matter, and something must precede the extension: "a.DB3" matches, ".db3" and
  // "a.db3-wal" do not.
  return name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".db3") == 0;
}

}  // namespace

void SkellanUtil::Restart() {
  RCSE_TRACE_ENTRY("SkellanUtil::Restart");
  RCSE_TRACE_TEXT("SkellanUtil::Restart", "BYE");
  // _Exit runs no destructors or atexit handlers. A parent using wait sees only the low 8 bits of
  // the code: 1467 - 5 * 256 = 187.
  std::_Exit(RestartExitCode);
}

void SkellanUtil::RemoveDirectoryContent(const std::string& folder) {
  RCSE_TRACE_ENTRY("SkellanUtil::RemoveDirectoryContent");
  if (insideDataRoot(folder)) removeContent(folder);
  RCSE_TRACE_EXIT("SkellanUtil::RemoveDirectoryContent");
}

void SkellanUtil::SoftReset() {
  RCSE_TRACE_ENTRY("SkellanUtil::SoftReset");
  const std::string temp = Platform::folderPath(Platform::Folder::AppTemp);
  RCSE_TRACE_LINE("SkellanUtil::SoftReset", "Removing content of directory " << temp);
  RemoveDirectoryContent(temp);

  const std::string local = Platform::folderPath(Platform::Folder::AppLocal);
  RCSE_TRACE_LINE("SkellanUtil::SoftReset", "Removing db3s from directory " << local);
  if (insideDataRoot(local)) {
    if (DIR* dir = opendir(local.c_str())) {
      while (dirent* entry = readdir(dir)) {
        const std::string name(entry->d_name);
        if (!endsWithDb3(name)) continue;
        const std::string path = local + "/" + name;
        struct stat info {};
        // A folder whose name ends in .db3 is kept; a link with such a name is removed itself.
        if (lstat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) continue;
        deleteFile(path);
      }
      closedir(dir);
    }
  }
  deleteFile(Platform::folderPathWithSlash(Platform::Folder::Shared) + "dorvelcontacts.db3");
  RCSE_TRACE_EXIT("SkellanUtil::SoftReset");
}

std::string MakeRcseTextFilePath(const std::string& prefix, const std::string& name) {
  // Nothing is put between the parts: prefix "op-" and name "7" end in "op-7.txt". Whether the
  // file exists is not checked.
  return Platform::folderPathWithSlash(Platform::Folder::Shared) + prefix + name + ".txt";
}
