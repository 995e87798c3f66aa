// File browsing for sharing: folder listings and copies of chosen files,
// both confined to the browsing roots.
#include "RcseService/RcseSharingFileBrowsing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "Penlark/IpcArg/IpcArg.h"
#include "Platform/DataRoot.h"
#include "RcseService/RcseAppTrace.h"
#include "RcseService/RcseIpcEventSender.h"
#include "SAL/Containers/Unicode.h"
#include "SAL/OS/Mutex.h"
#include "SAL/Utils/ConfigurationStore.h"

using rcseapp::TraceScope;
using rcseapp::traceArg;

namespace {

// Two commands pass through the same path check: one writes the names in a folder to a text file,
// the other copies a file into a fixed folder, and both report their outcome as an event record
// queued on the sender. ResolveAllowed turns the requested path into a canonical one under a
// configured root, and the scan and the copy work from that result rather than from the request. A
// listing also stores its folder in process-wide state, which a later copy by bare file name
// reads, so such a copy needs an accepted listing before it.
constexpr const char* kRootsKey = "RcseService.BrowseRoots";
constexpr const char* kDefaultRoots = "documents/,shared/";
constexpr const char* kListingName = "rcse_dir_contents.txt";

// The platform's codes for the application: a complete listing, and the
// failures a scan can meet.
constexpr int32_t kNoMoreFiles = 18;
constexpr int32_t kFileNotFound = 2;
constexpr int32_t kPathNotFound = 3;
constexpr int32_t kAccessDenied = 5;
constexpr int32_t kGeneralFailure = 31;
constexpr int32_t kRefused = -1;

// A missing folder gives 3 rather than 2, because these errors come from opening or reading the
// folder; 2 is kept for a scan in which no name matched. Errors without a case of their own, such
// as EIO, become 31.
int32_t platformError(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP: return kPathNotFound;
    case EACCES:
    case EPERM: return kAccessDenied;
    default: return kGeneralFailure;
  }
}

// The folder listed last, followed by "/"; what bare file names are taken from.
struct BrowsingState {
  // A listing holds this from storing the folder until the listing file is closed; a copy holds it
  // just long enough to read the folder.
  SAL::Mutex lock;
  // Has no value until a listing has passed the path check, and a refused listing leaves the
  // previous value in place.
  std::optional<std::string> listedFolder SAL_GUARDED_BY(lock);
};

BrowsingState& state() {
  static BrowsingState s;
  return s;
}

std::string withSlashes(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

// Keeps a lone "/" intact, since stripping it would turn the file system root into an empty path.
std::string stripTrailing(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Links and ".." are resolved by realpath, which needs the whole path to exist; a path that does
// not exist yet therefore gives "".
std::string realPath(const std::string& path) {
  char buffer[PATH_MAX];
  return realpath(path.c_str(), buffer) ? std::string(buffer) : std::string();
}

// Splits on "," or ";", trims spaces and skips empty items. With "documents/,shared/" the first
// item ends at 10 and the second runs from 11 to 18; start then becomes 19, past the size, and the
// loop ends. The list is read again on each call, so a changed setting applies to the next
// command.
std::vector<std::string> browseRoots() {
  const std::string configured = SAL::ConfigurationStore::getStdString(kRootsKey, kDefaultRoots);
  std::vector<std::string> roots;
  size_t start = 0;
  while (start <= configured.size()) {
    size_t end = configured.find_first_of(",;", start);
    if (end == std::string::npos) end = configured.size();
    std::string root = configured.substr(start, end - start);
    while (!root.empty() && root.front() == ' ') root.erase(0, 1);
    while (!root.empty() && root.back() == ' ') root.pop_back();
    root = withSlashes(root);
    if (!root.empty()) roots.push_back(stripTrailing(root[0] == '/' ? root : Platform::dataRoot() + "/" + root));
    start = end + 1;
  }
  return roots;
}

bool validUtf8(const char* text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  size_t left = std::strlen(text);
  while (left > 0) {
    uint32_t cp = 0;
    const int n = SAL::unicode::decodeUtf8(p, left, cp);
    if (n <= 0) return false;
    p += n;
    left -= size_t(n);
  }
  return true;
}

// A write may accept fewer bytes than asked, so the loop advances by what was taken; an
// interrupted call is repeated.
bool writeAll(int fd, const char* bytes, size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, bytes, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    length -= size_t(n);
  }
  return true;
}

// Copies an open regular file into a new file; false with errno set.
bool copyContents(int in, const std::string& destination) {
  // O_EXCL makes the open fail when the name already exists, even as a link, so the caller has to
  // remove an old copy first.
  const int out = open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (out < 0) return false;
  char buffer[64 * 1024];
  bool ok = true;
  while (ok) {
    const ssize_t n = read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    // Zero is the end of the file and leaves ok true; a negative count has already set it to
    // false.
    if (n <= 0) break;
    ok = writeAll(out, buffer, size_t(n));
  }
  // Kept before close and unlink, which may overwrite errno, so that the caller can trace the read
  // or write error.
  const int saved = errno;
  if (close(out) != 0) ok = false;
  if (!ok) {
    // Removes the partial copy, so a failed command leaves no truncated file under the chosen
    // name.
    unlink(destination.c_str());
    errno = saved;
  }
  return ok;
}

}  // namespace

std::string RcseSharingFileBrowsing::ResolveAllowed(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return "";
  std::string candidate = withSlashes(path);
  if (candidate[0] != '/') candidate = Platform::dataRoot() + "/" + candidate;
  candidate = stripTrailing(candidate);
  for (const std::string& root : browseRoots()) {
    const std::string canonicalRoot = realPath(root);
    // A root that does not exist is skipped, and the remaining roots are still tried.
    if (canonicalRoot.empty()) continue;
    // A caller may name the root as configured or by its canonical path, for instance one taken
    // from an earlier result; both spellings are accepted.
    for (const std::string& base : {root, canonicalRoot}) {
      if (candidate == base) return canonicalRoot;
      // The added "/" makes the match end at a folder boundary: with the root "/data/documents",
      // "/data/documents/a" passes but "/data/documents2/a" does not.
      if (candidate.compare(0, base.size() + 1, base + "/") != 0) continue;
      const std::string resolved = Platform::resolveUnderPath(base, candidate.substr(base.size() + 1));
      if (!resolved.empty()) return resolved;
      // The root itself, reached through "." or "x/..".
      if (realPath(candidate) == canonicalRoot) return canonicalRoot;
    }
  }
  return "";
}

std::string RcseSharingFileBrowsing::ListingPath() {
  return Platform::folderPathWithSlash(Platform::Folder::Shared) + kListingName;
}

std::string RcseSharingFileBrowsing::CopyFolder() { return Platform::folderPath(Platform::Folder::SharedTempSource); }

void RcseSharingFileBrowsing::ForgetListedFolder() {
  BrowsingState& s = state();
  SAL::MutexLock hold(s.lock);
  s.listedFolder.reset();
}

void RcseSharingFileBrowsing::OnFolderScanReady(RcseIpcEventSender& sender, int32_t error) {
  static constexpr const char* Method = "RcseSharingFileBrowsing::OnFolderScanReady";
  TraceScope scope(Method);
  traceArg(Method, "Error = ", error);
  IpcArgRecord record;
  record.SetCode(151);
  record.SetNumber7(error);
  (void)sender.Enqueue(record);
}

// Name and line end are joined before writing so that a line normally goes out in one call. A
// failed write is ignored and the scan continues.
void RcseSharingFileBrowsing::WriteToFile(int fd, bool isFolder, const std::string& name) {
  const std::string line = (isFolder ? "DIRECTORY " : "") + name;
  RCSE_TRACE_TEXT("RcseSharingFileBrowsing::WriteToFile", "multiByteString " + line);
  const std::string withEnd = line + "\r\n";
  (void)writeAll(fd, withEnd.data(), withEnd.size());
}

// The event code and the return value differ on purpose: a folder that cannot be opened, or a
// prefix without matches, sends its error code but returns 0. Only a readdir error returns -1.
// Each path reaches the single event at the end.
int32_t RcseSharingFileBrowsing::ScanDirToFile(RcseIpcEventSender& sender, const std::string& folder,
                                               const std::string& prefix, int fd) {
  static constexpr const char* Method = "RcseSharingFileBrowsing::ScanDirToFile";
  TraceScope scope(Method);
  RCSE_TRACE_TEXT(Method, "scanDIR " + folder + "/" + prefix + "*");
  int32_t result = 0;
  int32_t code = kNoMoreFiles;
  DIR* dir = opendir(folder.c_str());
  if (!dir) {
    code = platformError(errno);
    RCSE_TRACE_TEXT(Method, "Invalid file handle. Error is " + std::to_string(code));
  } else {
    bool first = true;
    while (true) {
      // A null from readdir means either the end or an error, and only errno tells them apart, so
      // it must be cleared before each call.
      errno = 0;
      const dirent* entry = readdir(dir);
      if (!entry) {
        if (errno != 0) {
          code = platformError(errno);
          RCSE_TRACE_TEXT(Method, "FindNextFile error. Error is " + std::to_string(code));
          result = -1;
        }
        break;
      }
      const std::string name = entry->d_name;
      // An empty prefix matches each name, including "." and "..", while a name shorter than the
      // prefix never matches.
      if (name.compare(0, prefix.size(), prefix) != 0) continue;
      bool isFolder = entry->d_type == DT_DIR;
      // Some file systems do not report the entry type, so it is looked up here. Links are not
      // followed, so a link to a folder is listed like a file.
      if (entry->d_type == DT_UNKNOWN) {
        struct stat st;
        isFolder = fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      if (fd >= 0) WriteToFile(fd, isFolder, name);
      RCSE_TRACE_TEXT(Method, (first ? "First file name is " : "Next file name is ") + name + ".");
      first = false;
    }
    closedir(dir);
    // A pattern that matched nothing fails the way a missing file does.
    if (first && result == 0) {
      code = kFileNotFound;
      RCSE_TRACE_TEXT(Method, "Invalid file handle. Error is " + std::to_string(code));
    }
  }
  OnFolderScanReady(sender, code);
  return result;
}

bool RcseSharingFileBrowsing::ListSelectedFolderContents(RcseIpcEventSender& sender, const char* folder) {
  static constexpr const char* Method = "RcseSharingFileBrowsing::ListSelectedFolderContents";
  TraceScope scope(Method);
  traceArg(Method, "cScanDIR: ", folder);
  if (!folder || !*folder) {
    OnFolderScanReady(sender, kRefused);
    return true;
  }
  const std::string text = withSlashes(folder);
  // With a trailing separator the folder's own entries; without, the
  // entries beside its last part that begin with it.
  std::string directory = text;
  std::string prefix;
  if (text.back() != '/') {
    // For "documents/re" the last slash is at 9, giving the directory "documents/" and the prefix
    // "re". A bare "documents" has no slash, leaves the directory empty and is refused below.
    const size_t slash = text.find_last_of('/');
    directory = slash == std::string::npos ? std::string() : text.substr(0, slash + 1);
    prefix = slash == std::string::npos ? text : text.substr(slash + 1);
  }
  const std::string resolved = directory.empty() ? std::string() : ResolveAllowed(directory);
  if (resolved.empty()) {
    RCSE_TRACE_TEXT(Method, "folder outside the browsing roots: " + text);
    OnFolderScanReady(sender, kRefused);
    return true;
  }
  BrowsingState& s = state();
  SAL::MutexLock hold(s.lock);
  s.listedFolder = text + "/";
  RCSE_TRACE_TEXT(Method, "currentPath: " + resolved + "/" + prefix + "*");

  const std::string listing = ListingPath();
  (void)Platform::ensureFolder(Platform::Folder::Shared);
  struct stat st;
  // With lstat a link is seen as itself, even a dangling one, and unlink then removes the link and
  // not its target.
  if (lstat(listing.c_str(), &st) == 0) {
    RCSE_TRACE_TEXT(Method, listing + " exists.");
    if (unlink(listing.c_str()) != 0) RCSE_TRACE_TEXT(Method, "cant delete file " + listing + ".");
  }
  const int fd = open(listing.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
  // The event goes out from inside this call, with the lock still held. The lines were written
  // without user-space buffering, so none are pending at that point.
  const int32_t result = ScanDirToFile(sender, resolved, prefix, fd);
  if (fd >= 0) close(fd);
  return result != -1;
}

int32_t RcseSharingFileBrowsing::CopySelectedFile(RcseIpcEventSender& sender, const char* file) {
  static constexpr const char* Method = "RcseSharingFileBrowsing::CopySelectedFile";
  TraceScope scope(Method);
  traceArg(Method, "file to copy: ", file);
  if (!file) return -1;

  int32_t result = -1;
  // Each early return leaves only the lambda, so a refusal or failure still reaches the event
  // below with the result set so far.
  [&] {
    if (!*file) {
      RCSE_TRACE_TEXT(Method, "error getting buffer size");
      return;
    }
    if (!validUtf8(file)) {
      RCSE_TRACE_TEXT(Method, "utf8 -> wchar conversion failed");
      return;
    }
    const std::string name = withSlashes(file);
    const size_t slash = name.find_last_of('/');
    const std::string folderPart = slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
    const std::string filePart = slash == std::string::npos ? name : name.substr(slash + 1);

    std::string source = name;
    if (folderPart.empty()) {
      BrowsingState& s = state();
      // The lock ends with this block, so a long copy does not hold up a listing.
      SAL::MutexLock hold(s.lock);
      if (!s.listedFolder) {
        RCSE_TRACE_TEXT(Method, "No current path and not full path -> failure");
        return;
      }
      source = *s.listedFolder + name;
    }
    RCSE_TRACE_TEXT(Method, "source : " + source);
    const std::string plain = Platform::plainName(filePart);
    const std::string resolved = ResolveAllowed(source);
    if (resolved.empty() || plain.empty()) {
      RCSE_TRACE_TEXT(Method, "source outside the browsing roots");
      return;
    }
    struct stat st;
    if (lstat(resolved.c_str(), &st) != 0) {
      RCSE_TRACE_TEXT(Method, "source doesn't exit");
      return;
    }
    RCSE_TRACE_TEXT(Method, "Creating folder: " + CopyFolder());
    // The copy folder itself, not a link to elsewhere.
    if (!Platform::ensureFolder(Platform::Folder::SharedTempSource) || lstat(CopyFolder().c_str(), &st) != 0 ||
        !S_ISDIR(st.st_mode)) {
      RCSE_TRACE_TEXT(Method, "Directory create failed");
      return;
    }
    const std::string destination = CopyFolder() + "/" + plain;
    RCSE_TRACE_TEXT(Method, "dest : " + destination);
    // A file chosen from the copy folder itself is already in place.
    if (realPath(destination) == resolved) {
      // Going on would unlink the destination, which here is the source itself. For a destination
      // that does not exist realPath gives "", which cannot equal the non-empty resolved path.
      result = 0;
      return;
    }
    RCSE_TRACE_TEXT(Method, "Copy file");
    const int in = open(resolved.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    // The type is checked on the open descriptor, so it describes the very file that will be read.
    // A folder opens without an error, hence the substituted EISDIR.
    if (in < 0 || fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
      const int error = in < 0 ? errno : EISDIR;
      if (in >= 0) close(in);
      RCSE_TRACE_TEXT(Method, "Copy file failed: " + std::to_string(error) + ".");
      result = -2;
      return;
    }
    // Clears the way for the exclusive create in copyContents. If the name belongs to a folder,
    // unlink fails, the create then fails too and the result is -2.
    if (lstat(destination.c_str(), &st) == 0) {
      RCSE_TRACE_TEXT(Method, "dest file exists, deleting");
      unlink(destination.c_str());
    }
    const bool copied = copyContents(in, destination);
    const int error = errno;
    close(in);
    if (!copied) {
      RCSE_TRACE_TEXT(Method, "Copy file failed: " + std::to_string(error) + ".");
      result = -2;
      return;
    }
    result = 0;
  }();

  IpcArgRecord record;
  record.SetCode(153);
  record.SetNumber7(result);
  (void)sender.Enqueue(record);
  return result;
}
