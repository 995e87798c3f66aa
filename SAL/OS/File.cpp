// Files and directories on POSIX.
#include "SAL/OS/File.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Platform/DataRoot.h"
#include "SAL/Containers/Array.h"
#include "SAL/Containers/aString.h"
#include "SAL/Log/Assert.h"
#include "SAL/OS/Time.h"
#include "SAL/Utils/Web.h"

namespace SAL {

namespace {

// Wraps POSIX descriptors and path calls in two groups. A File object owns at most one descriptor:
// open fills m_Handle, read, write, seek and the like use it, and close or the destructor gives it
// back. The static functions take paths and need no open object; some ask the file system, others
// only cut up the text. The char16_t overloads that reach the file system convert to UTF-8 and
// forward to the char versions, so the rules live there.
aString toUtf8(const char16_t* path) { return wideToUtf8(path); }

// Builds the flags for open(2) from three independent parts of mode: access, creation and caching.
// An unrecognised access value falls back to read-only.
int openFlags(int mode) {
  int flags = O_CLOEXEC;
  switch (mode & File::ACCESS_MASK) {
    case File::ACCESS_WRITE: flags |= O_WRONLY; break;
    case File::ACCESS_READWRITE: flags |= O_RDWR; break;
    default: flags |= O_RDONLY; break;
  }
  if (mode & File::CREATE_NEW) {
    // CREATE_NEW is tested first and overrides the CREATE_MASK choices. O_EXCL makes the open fail
    // if the name exists, even as a symbolic link.
    flags |= O_CREAT | O_EXCL | O_NOFOLLOW;
  } else {
    switch (mode & File::CREATE_MASK) {
      case File::CREATE_TRUNCATE_EXISTING: flags |= O_TRUNC; break;
      case File::CREATE_OPEN_ALWAYS: flags |= O_CREAT; break;
      case File::CREATE_ALWAYS: flags |= O_CREAT | O_TRUNC; break;
      default: break;
    }
  }
  const int caching = mode & File::CACHE_MASK;
  // With O_DSYNC each write returns only once its data has been passed to storage; other caching
  // modes add no flag.
  if (caching == File::CACHE_SEQUENTIAL_WRITE_THROUGH || caching == File::CACHE_RANDOM_WRITE_THROUGH)
    flags |= O_DSYNC;
  // O_TRUNC needs write access; a read-only truncating open is left as read-only.
  if ((flags & O_ACCMODE) == O_RDONLY) flags &= ~O_TRUNC;
  return flags;
}

// Removes everything inside the open directory dirFd, without following
// symbolic links.
void removeContents(int dirFd) {
  // On success the stream owns dirFd and closedir releases it; only on failure must it be closed
  // by hand. Either way the caller must not close it.
  DIR* dir = fdopendir(dirFd);
  if (!dir) {
    ::close(dirFd);
    return;
  }
  // Names are gathered before anything is deleted, because POSIX leaves open what readdir returns
  // for entries removed during the scan.
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  // This descriptor belongs to dir and is valid only until closedir, so the deletions must come
  // before that call.
  const int fd = dirfd(dir);
  for (const auto& name : names) {
    struct stat st;
    if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // Opening relative to fd with O_NOFOLLOW keeps the walk inside this tree: if the entry
      // became a symbolic link after the check, the open fails. The recursive call closes child.
      const int child = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0) removeContents(child);
      unlinkat(fd, name.c_str(), AT_REMOVEDIR);
    } else {
      unlinkat(fd, name.c_str(), 0);  // a failing delete is ignored
    }
  }
  closedir(dir);
}

// Works on the text alone, without asking the file system, and expects an absolute path.
// "/a/./b/../c/" leaves the parts a and c and gives "/a/c/".
std::string lexicalNormalise(const std::string& path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    const std::string part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      // A ".." at the root has nothing to drop and is ignored, so "/../a" becomes "/a".
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  if (out.empty()) out = "/";
  // Keep a trailing separator the caller gave.
  if (path.size() > 1 && path.back() == '/' && out != "/") out += '/';
  return out;
}

// Finds the last dot that no space or separator follows: "a.tar.gz" gives ".gz", while
// "dir.d/file" gives the empty text because the slash cancels the earlier dot. The result points
// into path, or to a static empty string, so it must not outlive path.
template <class C>
const C* extensionOf(const C* path) {
  static const C kEmpty[1] = {0};
  if (!path) return kEmpty;
  const C* candidate = nullptr;
  for (const C* p = path; *p; ++p) {
    if (*p == '.')
      candidate = p;
    else if (*p == ' ' || *p == '/' || *p == '\\')
      candidate = nullptr;
  }
  return candidate ? candidate : kEmpty;
}

}  // namespace

// ------------------------------------------------------------ instance

File::~File() { close(); }

bool File::open(const char* path, int mode) {
  SAL_ASSERT_MSG(path, "filename");
  // The previous file is given up first, so even a failed open leaves the object without it.
  close();
  if (!path) return false;
  // These permissions matter only when the call creates the file, and the process umask may reduce
  // them further.
  const mode_t perms = (mode & CREATE_PRIVATE) ? 0600 : 0644;
  int fd;
  do {
    fd = ::open(path, openFlags(mode), perms);
  } while (fd < 0 && errno == EINTR);
  m_Handle = fd < 0 ? INVALID_HANDLE : fd;
  if (m_Handle != INVALID_HANDLE) {
    // Directories are not files.
    struct stat st;
    // A read-only open of a directory succeeds on POSIX, so the type has to be checked on the
    // descriptor afterwards.
    if (fstat(m_Handle, &st) != 0 || S_ISDIR(st.st_mode)) {
      close();
      return false;
    }
  }
  return m_Handle != INVALID_HANDLE;
}

bool File::open(const char16_t* path, int mode) {
  SAL_ASSERT_MSG(path, "filename");
  if (!path) {
    close();
    return false;
  }
  return open(toUtf8(path).c_str(), mode);
}

void File::close() {
  // The handle is taken out and replaced in one step, so a repeated close finds INVALID_HANDLE and
  // cannot close a descriptor number that has since been reused.
  const int handle = m_Handle.exchange(INVALID_HANDLE);
  if (handle != INVALID_HANDLE) ::close(handle);
}

// Makes one successful read at most, so the result may be less than count; 0 means end of file
// when count is positive.
int File::read(void* buffer, int count) {
  if (m_Handle == INVALID_HANDLE || count < 0 || (!buffer && count > 0)) return -1;
  ssize_t n;
  do {
    n = ::read(m_Handle, buffer, size_t(count));
  } while (n < 0 && errno == EINTR);
  return n < 0 ? -1 : int(n);
}

int File::write(const void* buffer, int count) {
  SAL_ASSERT_MSG(m_Handle != INVALID_HANDLE, "m_Handle != INVALID_HANDLE_VALUE");
  if (m_Handle == INVALID_HANDLE || count < 0 || (!buffer && count > 0)) return -1;
  const char* p = static_cast<const char*>(buffer);
  int done = 0;
  while (done < count) {
    // The system may accept only part of the data: if 60 of 100 bytes go out, the next pass sends
    // 40 from offset 60. A later error returns -1 although the earlier bytes are already in the
    // file.
    const ssize_t n = ::write(m_Handle, p + done, size_t(count - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    done += int(n);
  }
  return done;
}

void File::flush() {
  SAL_ASSERT_MSG(m_Handle != INVALID_HANDLE, "m_Handle != INVALID_HANDLE_VALUE");
  if (m_Handle != INVALID_HANDLE) fsync(m_Handle);
}

// The offset counts from the start of the file. newPosition may be null and is left alone on
// failure.
bool File::seek(int64_t offset, int64_t* newPosition) {
  SAL_ASSERT_MSG(m_Handle != INVALID_HANDLE, "m_Handle != INVALID_HANDLE_VALUE");
  const off_t pos = lseek(m_Handle, off_t(offset), SEEK_SET);
  if (pos < 0) return false;
  if (newPosition) *newPosition = int64_t(pos);
  return true;
}

bool File::getSize(int64_t& size) {
  SAL_ASSERT_MSG(m_Handle != INVALID_HANDLE, "m_Handle != INVALID_HANDLE_VALUE");
  struct stat st;
  if (fstat(m_Handle, &st) != 0) return false;
  size = int64_t(st.st_size);
  return true;
}

// -------------------------------------------------------------- static

bool File::deleteFile(const char* path) {
  if (!path) return false;
  struct stat st;
  // lstat looks at the link itself, so a symbolic link is deleted as a link, even one that points
  // to a directory.
  if (lstat(path, &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return unlink(path) == 0;
}
bool File::deleteFile(const char16_t* path) { return path && deleteFile(toUtf8(path).c_str()); }

// Creates one level only: the parent must exist, and a name already taken gives false. createPath
// builds several levels.
bool File::createDirectory(const char* path) { return path && *path && mkdir(path, 0755) == 0; }
bool File::createDirectory(const char16_t* path) {
  return path && createDirectory(toUtf8(path).c_str());
}

// stat follows symbolic links, so a link whose target is gone does not exist here; a directory
// gives false as well.
bool File::exists(const char* path) {
  struct stat st;
  return path && *path && stat(path, &st) == 0 && !S_ISDIR(st.st_mode);
}
bool File::exists(const char16_t* path) { return path && exists(toUtf8(path).c_str()); }

bool File::isDirectory(const char* path) {
  struct stat st;
  return path && *path && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}
bool File::isDirectory(const char16_t* path) { return path && isDirectory(toUtf8(path).c_str()); }

bool File::removeDirectory(const char* path) {
  if (!path || !*path) return false;
  struct stat st;
  // A symbolic link is not a directory here: it is never followed.
  if (lstat(path, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  // removeContents takes over fd and closes it, so there is no close here. It must run before
  // rmdir, which accepts only empty directories.
  removeContents(fd);
  rmdir(path);
  return true;
}

int File::listDirectory(const char* path, Array<aString>& names) {
  // Cleared before any check, so a failure leaves no old names behind. A return of 0 stands for an
  // empty directory as well as one that cannot be opened; names come in readdir's order, unsorted.
  names.setSize(0);
  if (!path) return 0;
  std::string dirPath = path;
  while (dirPath.size() > 1 && (dirPath.back() == '/' || dirPath.back() == '\\')) dirPath.pop_back();
  DIR* dir = opendir(dirPath.empty() ? "." : dirPath.c_str());
  if (!dir) return 0;
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (!*name || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    names.add(aString(name));
    ++count;
  }
  closedir(dir);
  return count;
}

const char* File::getExtension(const char* path) { return extensionOf(path); }
const char16_t* File::getExtension(const char16_t* path) { return extensionOf(path); }

// The path need not exist, and symbolic links are not resolved. With "/home/u" as current
// directory, "../x" becomes "/home/x".
aString File::getFullPath(const char* path) {
  if (!path || !*path) return aString();
  std::string full;
  if (path[0] == '/') {
    full = path;
  } else {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return aString();
    full = std::string(cwd) + "/" + path;
  }
  const std::string normal = lexicalNormalise(full);
  return aString(normal.c_str(), int(normal.size()));
}

bool File::getSize(const char* path, int64_t& size) {
  struct stat st;
  if (!path || stat(path, &st) != 0 || S_ISDIR(st.st_mode)) return false;
  size = int64_t(st.st_size);
  return true;
}

bool File::getCreationTime(const char* path, Timeval& time) {
  if (!path) return false;
  struct statx sx;
  if (statx(AT_FDCWD, path, 0, STATX_BTIME | STATX_CTIME, &sx) != 0) return false;
  // stx_mask tells which fields the file system really supplied. Without a birth time, the time of
  // the last status change is used instead.
  const statx_timestamp& ts = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_ctime;
  time.tv_sec = ts.tv_sec;
  time.tv_usec = int32_t(ts.tv_nsec / 1000);
  return true;
}

bool File::getModificationTime(const char* path, Timeval& time) {
  struct stat st;
  if (!path || stat(path, &st) != 0) return false;
  time.tv_sec = st.st_mtim.tv_sec;
  time.tv_usec = int32_t(st.st_mtim.tv_nsec / 1000);
  return true;
}

int64_t File::getFreeSpace(const char* path) {
  if (!path || !*path) return -1;
  std::string folder = path;
  const size_t slash = folder.find_last_of("/\\");
  // Cut back to the folder, because the file itself may not exist yet: "/data/new.bin" is asked
  // about as "/data/".
  if (slash != std::string::npos && slash > 0) folder.resize(slash + 1);
  struct statvfs vfs;
  if (statvfs(folder.c_str(), &vfs) != 0) return -1;
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. Both are widened
  // first so that the product is computed in 64 bits.
  return int64_t(vfs.f_bavail) * int64_t(vfs.f_frsize);
}

// Returns a pointer into path, after the last separator of either kind. A path that ends in a
// separator gives an empty name.
const char* File::getFileName(const char* path) {
  if (!path) return "";
  const char* name = path;
  for (const char* p = path; *p; ++p)
    if (*p == '/' || *p == '\\') name = p + 1;
  return name;
}

aString File::getDirectory(const char* path) {
  if (!path) return aString();
  const char* name = getFileName(path);
  // The separator stays with the directory: in "/a/b.txt" the name starts at offset 3, which
  // leaves "/a/".
  return aString(path, int(name - path));
}

aString File::getBaseName(const char* path) {
  const char* name = getFileName(path);
  // The extension is looked up in name itself, so ext points into the same text and the difference
  // is the length: "a.tar.gz" gives "a.tar".
  const char* ext = getExtension(name);
  if (!*ext) return aString(name);
  return aString(name, int(ext - name));
}

// Adds one folder at a time and creates those not there yet. With root "/data" and folders a and b
// it makes "/data/a", then "/data/a/b"; "/data" itself is not created. The first failure returns
// an empty path, and folders made before it remain.
aString File::createPath(const char* root, const Array<aString>& folders) {
  std::string path = root ? root : "";
  for (int i = 0; i < folders.size(); ++i) {
    if (!path.empty() && path.back() != '/' && path.back() != '\\') path += '/';
    path += folders[i].c_str();
    if (isDirectory(path.c_str())) continue;
    if (exists(path.c_str())) return aString();
    if (!createDirectory(path.c_str())) return aString();
  }
  return aString(path.c_str(), int(path.size()));
}

aString File::getAppDocumentsFolderUTF8() {
  Platform::ensureFolder(Platform::Folder::AppLocal);
  const std::string path = Platform::folderPathWithSlash(Platform::Folder::AppLocal);
  return aString(path.c_str(), int(path.size()));
}

aString File::getAppFolderUTF8() { return getAppDocumentsFolderUTF8(); }

aString File::getAppTempFolderUTF8() {
  Platform::ensureFolder(Platform::Folder::AppTemp);
  const std::string path = Platform::folderPathWithSlash(Platform::Folder::AppTemp);
  return aString(path.c_str(), int(path.size()));
}

aString File::getAppCacheFolderUTF8() { return getAppTempFolderUTF8(); }

// Writes a temporary file and renames it over path, so that a reader opening path finds either the
// old content or the complete new one.
bool File::writeReplacing(const char* path, const void* bytes, int count, int mode) {
  if (!path || !*path || count < 0 || (count > 0 && !bytes)) return false;
  const char* name = getFileName(path);
  if (!*name) return false;
  // The temporary file sits in the target's own folder because rename cannot cross file systems:
  // "/a/b.txt" gives "/a/.b.txt.XXXXXX".
  std::string temporary(path, size_t(name - path));
  temporary += ".";
  temporary += name;
  temporary += ".XXXXXX";
  // mkstemp writes the chosen name over the X characters in place, so temporary holds the real
  // name for the later rename or unlink.
  const int fd = mkstemp(temporary.data());  // 0600
  if (fd < 0) return false;
  const char* p = static_cast<const char*>(bytes);
  int left = count;
  // Unlike the mode given to open, fchmod is not reduced by the umask, so the file gets exactly
  // these permission bits.
  bool ok = mode == 0600 || ::fchmod(fd, mode_t(mode & 07777)) == 0;
  while (ok && left > 0) {
    const ssize_t n = ::write(fd, p, size_t(left));
    if (n < 0 && errno == EINTR) continue;
    // A write that makes no progress counts as a failure; retrying it could loop forever.
    if (n <= 0) {
      ok = false;
      break;
    }
    p += n;
    left -= int(n);
  }
  // The bytes reach the disk before the name does: renamed unsynced, a power
  // cut could leave an empty or partial file in place of the old one.
  if (ok) {
    int synced;
    do {
      synced = ::fsync(fd);
    } while (synced != 0 && errno == EINTR);
    if (synced != 0) ok = false;
  }
  // Runs after a failure too, so the descriptor is released. close can report a delayed write
  // error, which must stop the rename.
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(temporary.c_str(), path) != 0) ok = false;
  if (!ok) {
    ::unlink(temporary.c_str());
    return false;
  }
  // The folder's entry for the new file, synced too (best effort: some file
  // systems cannot sync a folder).
  const std::string folder(path, size_t(name - path));
  const int dirFd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return true;
}

}  // namespace SAL
