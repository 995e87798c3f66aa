#pragma once
// File browsing for sharing: the phone application cannot read every folder
// itself, so the service lists a folder for it into "rcse_dir_contents.txt"
// in the shared folder (uplink 150, answered by event 151 with the scan's
// error code, 18 for a complete listing) and copies a chosen file into the
// shared folder's "tempsource" (uplink 152, answered by event 153 with 0, -1
// or -2).
//
// Both act only inside the browsing roots ("RcseService.BrowseRoots": a
// comma-separated list of folders, relative to the data root unless
// absolute; default "documents/,shared/"), checked after canonicalisation, so
// neither "..", an absolute path elsewhere nor a symlink leads out of them.
// A refused folder or file is answered with -1. Paths may use "/" or "\".
//
// Threads: the bridge's worker thread that delivers the command; a
// process-wide lock keeps the remembered folder and the listing file to one
// command at a time.
#include <cstdint>
#include <string>
#include <string_view>

class RcseIpcEventSender;

class RcseSharingFileBrowsing {
 public:
  // Lists the folder (field 3 of command 150) and sends 151. With a trailing
  // separator the folder's entries are listed ("." and ".." included);
  // without, the entries of the folder above whose names begin with its last
  // part. False only when the enumeration failed after it had started.
  static bool ListSelectedFolderContents(RcseIpcEventSender& sender, const char* folder);
  // Copies the file (UTF-8, field 6 of command 152; a bare name is taken from
  // the folder listed last) into the copy folder under its plain name, sends
  // 153 with the result and returns it: 0 copied, -1 refused or failed before
  // the copy, -2 the copy failed. Null: -1 and no event.
  static int32_t CopySelectedFile(RcseIpcEventSender& sender, const char* file);

  // Event 151 with the scan's error code.
  static void OnFolderScanReady(RcseIpcEventSender& sender, int32_t error);

  // The canonical path of a folder or file inside a browsing root, or ""
  // when it lies outside them. A relative path is taken from the data root.
  static std::string ResolveAllowed(std::string_view path);
  // The listing file and the copy folder.
  static std::string ListingPath();
  static std::string CopyFolder();
  // Forgets the folder listed last (for tests).
  static void ForgetListedFolder();

 private:
  // Writes the listing of the entries of folder whose names begin with
  // prefix to fd; sends 151. 0, or -1 when the enumeration stopped with an
  // error.
  static int32_t ScanDirToFile(RcseIpcEventSender& sender, const std::string& folder, const std::string& prefix,
                               int fd);
  // One line of the listing: "DIRECTORY " and the name for a folder, the
  // name alone for a file, then CR LF; one write.
  static void WriteToFile(int fd, bool isFolder, const std::string& name);
};
