/*
 * Names new packet captures by their UTC start time and keeps copies of the newest one under fixed
 * names. StoreOldPcap scans the folder for regular files that fit the capture name, picks the one
 * written last and passes it to copyFile, which replaces its target by a rename only after a
 * complete write. FreePcapTraceFileName builds on MakePcapTraceFileName and looks for a name not
 * yet taken. No state is held between calls; the folder's content is all they share.
 */
#include "RcseService/RcsePcapTraces.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "RcseService/RcseTrace.h"

namespace {

constexpr const char* Method = "RcseObserver::StoreOldPcap";
constexpr const char* kLatest = "RcseNwLatest.pcap";
constexpr const char* kPrevious = "RcseNwLatest_prev.pcap";

bool isCapture(const std::string& name) {
  static const std::string prefix = "rcsenwtrace_";
  static const std::string suffix = ".pcap";
  // Something has to stand between prefix and suffix: "rcsenwtrace_.pcap" is exactly 12 + 5 = 17
  // characters long and is refused. The fixed copy names lack the prefix, so a copy is never taken
  // for a capture.
  return name.size() > prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Copies source to target through a temporary name in the same folder.
bool copyFile(const std::string& source, const std::string& target) {
  const int in = open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return false;
  const std::string temporary = target + ".tmp";
  // Clears a leftover of an interrupted copy, on which O_EXCL would make the open below fail.
  unlink(temporary.c_str());
  const int out = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    close(in);
    return false;
  }
  bool ok = true;
  char buffer[16384];
  for (;;) {
    const ssize_t n = read(in, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    // write may take fewer bytes than asked, so the rest is offered again from where it stopped.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = write(out, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  close(in);
  // close can still report a failed write, so the rename waits for its result.
  if (close(out) != 0) ok = false;
  if (ok && rename(temporary.c_str(), target.c_str()) != 0) ok = false;
  if (!ok) unlink(temporary.c_str());
  return ok;
}

}  // namespace

std::string MakePcapTraceFileName(int64_t utcSeconds) {
  const time_t seconds = static_cast<time_t>(utcSeconds);
  struct tm utc {};
  gmtime_r(&seconds, &utc);
  char name[100];
  // Fields are padded with zeros: 0 seconds gives "rcsenwtrace_19700101000000.pcap".
  std::snprintf(name, sizeof name, "%s_%.4d%.2d%.2d%.2d%.2d%.2d.%s", "rcsenwtrace", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, "pcap");
  return name;
}

std::string FreePcapTraceFileName(const std::string& folder, int64_t utcSeconds) {
  const std::string name = MakePcapTraceFileName(utcSeconds);
  if (folder.empty()) return name;
  const std::string stem = name.substr(0, name.size() - 5);  // without ".pcap"
  for (int n = 0; n < 1000; ++n) {
    const std::string candidate = n ? stem + "_" + std::to_string(n) + ".pcap" : name;
    struct stat info {};
    // Only ENOENT proves a name free; any other error counts as taken. After 1000 candidates the
    // plain name is returned.
    if (lstat((folder + "/" + candidate).c_str(), &info) != 0 && errno == ENOENT) return candidate;
  }
  return name;
}

void StoreOldPcap(const std::string& folder) {
  RCSE_TRACE_TEXT(Method, "-->");
  if (folder.empty()) return;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return;
  std::string newest;
  struct timespec newestTime {};
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (!isCapture(name)) continue;
    struct stat info {};
    if (lstat((folder + "/" + name).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    const bool later = newest.empty() || info.st_mtim.tv_sec > newestTime.tv_sec ||
                       (info.st_mtim.tv_sec == newestTime.tv_sec && info.st_mtim.tv_nsec > newestTime.tv_nsec);
    if (later) {
      newest = name;
      newestTime = info.st_mtim;
    }
    RCSE_TRACE_TEXT(Method, "file name:" + newest);
  }
  closedir(dir);
  if (newest.empty()) return;
  RCSE_TRACE_TEXT(Method, "latest file name:" + newest);
  const std::string latest = folder + "/" + kLatest;
  struct stat info {};
  if (lstat(latest.c_str(), &info) == 0) {
    // The former copy is saved before the next step replaces it.
    const bool copied = copyFile(latest, folder + "/" + kPrevious);
    RCSE_TRACE_TEXT(Method, std::string("Copy prev ok:") + (copied ? "1" : "0"));
  }
  const bool copied = copyFile(folder + "/" + newest, latest);
  RCSE_TRACE_TEXT(Method, std::string("Copy latest ok:") + (copied ? "1" : "0"));
  RCSE_TRACE_TEXT(Method, "<--");
}
