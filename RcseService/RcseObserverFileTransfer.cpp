// The observer's side of file transfer: the file-transfer service's events
// turned into the applications' events, the rules for offered files (refuse,
// announce or accept), the transfer folder and its thumbnails, and the file
// transfer commands of the applications.
//
// Threads: listener slots run on the file-transfer service's thread (socket
// queue or timer), commands on the uplink command thread. Nothing here takes
// an observer lock but the last deferred session id's.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include "Enablers/Client/impl/SIPClient.h"
#include "Enablers/RCS/impl/FileTransferImpl.h"
#include "Platform/DataRoot.h"
#include "RcseService/RcseObserver.h"
#include "RcseService/RcseObserverContext.h"
#include "RcseService/RcseTrace.h"
#include "RcseService/RcseUtil.h"
#include "SAL/Utils/ConfigurationStore.h"

namespace {

// These three codes reach the applications as the reason of an auto-rejected offer. kNoSpace is
// also passed with a deferred offer that is still announced although the disk is too full for it.
constexpr int32_t kNoSpace = -401;
constexpr int32_t kTooBig = -402;
constexpr int32_t kWrongFormat = -403;
// The Bearer() value that lets an HTTP file be accepted automatically even while roaming.
constexpr int32_t kBearerWifi = 100;
// Tested against the contact's service mask in DoTransferFile; without this bit the file is sent
// with no thumbnail.
constexpr uint32_t kFtHttpCapability = 0x00800000;
// Counted in bytes, not characters, so a name in a multi-byte encoding reaches it sooner. It
// bounds both the offered name and the longer "thumb_" name built from it.
constexpr size_t kMaxNameBytes = 255;

// Fills freeBytes and returns true, or returns false with errno set by statvfs, which the caller
// traces. It counts f_bavail, the blocks open to unprivileged processes, not all free blocks.
bool statvfsFreeSpace(const std::string& folder, uint64_t& freeBytes) {
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0) return false;
  const uint64_t blocks = info.f_bavail;
  // Block counts are in units of f_frsize; f_bsize stands in only when a file system reports zero
  // there.
  const uint64_t size = info.f_frsize ? info.f_frsize : info.f_bsize;
  // The division tests for overflow before multiplying. A product beyond 64 bits becomes
  // UINT64_MAX, because a wrapped one could make a huge disk look full.
  freeBytes = (size && blocks > UINT64_MAX / size) ? UINT64_MAX : blocks * size;
  return true;
}

// Atomic because SetFreeSpaceQuery may replace it while a service or command thread reads it. It
// never holds null: the setter puts statvfsFreeSpace in place of a null query.
std::atomic<RcseObserver::FreeSpaceQuery> g_freeSpaceQuery{&statvfsFreeSpace};

// Copies by length, so a zero byte inside the value does not shorten the string. Calls that pass
// c_str() onward still hand over only what stands before such a byte.
std::string text(const SAL::aString& value) { return std::string(value.c_str(), size_t(value.length())); }

const char* typeName(int32_t type) {
  switch (type) {
    case RCS::FileTransferTypeNormal: return "FS";
    case RCS::FileTransferTypeImageShare: return "IS";
    default: return "NA";
  }
}

// Used for traces only. A state without a case here, such as 6, shows as "NA".
const char* stateName(int32_t state) {
  switch (state) {
    case 0: return "FileTransferIdle";
    case 1: return "FileTransferQueued";
    case 2: return "FileTransferPending";
    case 3: return "FileTransferActive";
    case 4: return "FileTransferSuccessful";
    case 5: return "FileTransferFailed";
    case 7: return "FileTransferAccepting";
    case 8: return "FileTransferDeferred";
    case 9: return "FileTransferSuccessfulNotRecv";
    default: return "NA";
  }
}

// The offered name as a plain file name; "" when none is left or it is too
// long for the folder.
std::string offeredName(const RCS::FileTransferRecordPtr& record) {
  std::string name = Platform::plainName(text(record->getFileName()));
  if (name.size() > kMaxNameBytes) return std::string();
  return name;
}

// The record must not be empty; callers check it first. Only the byte count of the file name is
// written, so the name itself stays out of the trace.
void traceRecord(const char* method, const RCS::FileTransferRecordPtr& record) {
  RCSE_TRACE_LINE(method, "fileName = " << text(record->getFileName()).size() << " bytes; type = "
                                        << typeName(record->getType()) << "; state = " << stateName(record->getState())
                                        << "; isDeferred = " << record->isStoreAndForward());
}

// Whether canonical names the folder of a role or lies below it.
bool isUnder(const std::string& canonical, Platform::Folder role) {
  // The folder is resolved too, since canonical has its links already resolved and a text
  // comparison works only between two resolved paths. A folder that does not exist yields false,
  // so the path is refused.
  char* real = ::realpath(Platform::folderPath(role).c_str(), nullptr);
  if (!real) return false;
  const std::string folder(real);
  ::free(real);
  // The separator check keeps a sibling with the same beginning out: for the folder /a/ft, the
  // path /a/ft2/x matches the first five characters but has '2' where '/' is needed. The size
  // check leaves out the folder itself and guards the index that follows.
  return canonical.size() > folder.size() + 1 && canonical.compare(0, folder.size(), folder) == 0 &&
         canonical[folder.size()] == '/';
}

// The application's path made canonical: the file itself when it exists,
// else its folder followed by its name.
std::string canonicalAppPath(const char* path, bool mustExist) {
  // Relative paths are refused, as they would depend on the working directory of the process. An
  // empty result means refusal throughout.
  if (!path || !*path || path[0] != '/') return std::string();
  // For an existing file the links are followed to the end, so the folder checks of the callers
  // judge the real target and not the place of the link.
  if (char* real = ::realpath(path, nullptr)) {
    std::string out(real);
    ::free(real);
    return out;
  }
  // A file to be sent has to exist; only a destination may go on with its folder alone.
  if (mustExist) return std::string();
  const std::string whole(path);
  const size_t slash = whole.rfind('/');
  const std::string name = whole.substr(slash + 1);
  // A path ending in a slash leaves an empty name. "." and ".." are refused because the name is
  // appended after the folder was resolved, and would make the result non-canonical again.
  if (name.empty() || name == "." || name == "..") return std::string();
  // For a file directly under the root, such as "/x", the part before the slash is empty and
  // realpath would fail on it, so "/" is passed instead. A missing folder fails here; it is not
  // created.
  char* folder = ::realpath(slash == 0 ? "/" : whole.substr(0, slash).c_str(), nullptr);
  if (!folder) return std::string();
  std::string out(folder);
  ::free(folder);
  // The root already ends in a slash; adding another would give "//x".
  return (out == "/" ? out : out + "/") + name;
}

}  // namespace

// ---------------------------------------------------------------- helpers

void RcseObserver::SetFreeSpaceQuery(FreeSpaceQuery query) {
  // A null query restores the statvfs one, which keeps the unconditional call in
  // IsEnoughFreeStorageSpace valid.
  g_freeSpaceQuery.store(query ? query : &statvfsFreeSpace);
}

// Rounds down, so 100 appears only when all bytes are there: 999 of 1000 gives 99. An unknown
// total of 0 gives 0, which also avoids the division.
int32_t RcseObserver::ProgressPercent(uint64_t bytes, uint64_t total) {
  if (total == 0) return 0;
  if (bytes >= total) return 100;
  // The product is formed in 128 bits because bytes * 100 can exceed 64 bits for very large
  // counts.
  return int32_t(static_cast<unsigned __int128>(bytes) * 100 / total);
}

// Asks for three times the file size plus a fixed reserve, and strictly more than that must be
// free. A file of 5,000,000 bytes needs over 35,000,000 free bytes.
bool RcseObserver::IsEnoughFreeStorageSpace(uint64_t size) {
  static constexpr const char* Method = "RcseObserver::IsEnoughFreeStorageSpace";
  uint64_t freeBytes = 0;
  const std::string folder = Platform::folderPath(Platform::Folder::Transfer);
  // When the free space cannot be read, the answer is yes: a failing query does not block
  // transfers.
  if (!g_freeSpaceQuery.load()(folder, freeBytes)) {
    RCSE_TRACE_LINE(Method, "error: " << errno << ": could not get free space for " << folder);
    return true;
  }
  // 3 x size + 20,000,000, saturating.
  constexpr uint64_t kReserve = 20000000;
  uint64_t needed = UINT64_MAX;
  // The limit is checked by division before multiplying. For a size beyond it needed stays at
  // UINT64_MAX, which no free count can exceed, so the answer is no.
  if (size <= (UINT64_MAX - kReserve) / 3) needed = 3 * size + kReserve;
  RCSE_TRACE_LINE(Method, "free " << freeBytes / (1024 * 1024) << " MB, asked " << size << " bytes");
  return freeBytes > needed;
}

// Plain concatenation, without any check of the name. A null name gives the folder with its
// trailing slash.
std::string RcseObserver::GetTransferFolderPath(const char* fileName) {
  return Platform::folderPathWithSlash(Platform::Folder::Transfer) + (fileName ? fileName : "");
}

// Returns the path of the written file, or an empty string when no file was left behind.
// onThumbLoaded passes either result on to the application.
std::string RcseObserver::WriteThumbFile(const char* fileName, const uint8_t* bytes, size_t count) {
  static constexpr const char* Method = "RcseObserver::WriteThumbFile";
  const std::string name = Platform::plainName(fileName ? fileName : "");
  // The thumbnail takes a free name ("thumb_<name>", then "thumb1_<name>",
  // ...): it never replaces a received file, nor the thumbnail of another
  // transfer of a file with the same name.
  std::string path;
  int fd = -1;
  if (!name.empty() && bytes) {
    // The names tried run from "thumb_" and "thumb1_" up to "thumb999_"; when all are taken the
    // thumbnail is given up.
    for (int n = 0; n < 1000 && fd < 0; ++n) {
      const std::string candidate = "thumb" + (n ? std::to_string(n) : std::string()) + "_" + name;
      // The number only makes later candidates longer, so once one is too long the rest would be
      // as well.
      if (candidate.size() > kMaxNameBytes) break;
      path = Platform::resolveUnder(Platform::Folder::Transfer, candidate);
      if (path.empty()) continue;  // a link leading out of the folder holds it
      // O_EXCL tests and creates in one step, so two threads saving thumbnails of equally named
      // files cannot both get the same path. O_NOFOLLOW refuses a link in the last place.
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
      // Only a taken name is worth another try. Any other error, such as a missing folder or
      // lacking permission, would return for the next name too.
      if (fd < 0 && errno != EEXIST) break;
    }
  }
  if (fd < 0) {
    RCSE_TRACE_TEXT(Method, "failed to open for writing");
    return std::string();
  }
  size_t done = 0;
  while (done < count) {
    // write may take fewer bytes than asked, so the loop goes on from done; an interruption by a
    // signal is retried and any other error ends it.
    const ssize_t n = ::write(fd, bytes + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += size_t(n);
  }
  ::close(fd);
  // An incomplete file is removed again, so the application never receives the path of a truncated
  // thumbnail.
  if (done != count) {
    RCSE_TRACE_TEXT(Method, "failed to write");
    ::unlink(path.c_str());
    return std::string();
  }
  return path;
}

// The list holds extensions separated by white space. Only the file's extension is raised to upper
// case, so list entries must be in upper case to match: "a.jpg" matches "JPG" but not "jpg". "*"
// matches any extension, yet a name without a dot is refused before the list is read.
bool RcseObserver::IsSupportedFileExtension(const std::string& list, const char* fileName) {
  static constexpr const char* Method = "RcseObserver::IsSupportedFileExtension";
  if (!fileName) return false;
  // Only the part after the last dot counts: "a.tar.gz" is checked as "GZ".
  const char* dot = std::strrchr(fileName, '.');
  if (!dot) return false;
  std::string ext(dot + 1);
  for (char& c : ext) c = char(std::toupper(static_cast<unsigned char>(c)));
  RCSE_TRACE_TEXT(Method, "Extensions to check = " + ext);
  std::istringstream words(list);
  std::string word;
  for (;;) {
    const bool read = bool(words >> word);
    // The round after the last entry compares an empty word. It equals the empty extension of a
    // name ending in a dot, so "photo." counts as found in both lists and IsFileTypeAllowed then
    // refuses it.
    if (!read) word.clear();
    if (word == "*" || word == ext) {
      RCSE_TRACE_TEXT(Method, "Extensions " + word + " is supported");
      return true;
    }
    if (!read) return false;
  }
}

// The refused list wins over the allowed one: with "*" allowed and "EXE" refused, "a.exe" is not
// accepted. Without a configuration only the three built-in image extensions pass.
bool RcseObserver::IsFileTypeAllowed(const char* fileName) {
  const std::string allowed = m_configuration ? m_configuration->GetAllowedFileTypes() : std::string("JPG JPEG BMP");
  const std::string refused = m_configuration ? m_configuration->GetNotAllowedFileTypes() : std::string();
  return IsSupportedFileExtension(allowed, fileName) && !IsSupportedFileExtension(refused, fileName);
}

// Gives the canonical form of a destination in the transfer folder or one of its existing
// subfolders, else an empty string. The file itself need not exist yet. Callers must use the
// returned path, not the one they passed in, since only the returned one was checked.
std::string RcseObserver::AppSavePath(const char* path) {
  const std::string canonical = canonicalAppPath(path, false);
  if (canonical.empty() || !isUnder(canonical, Platform::Folder::Transfer)) return std::string();
  return canonical;
}

// Stricter than AppSavePath, since the file is going to be read: it must exist. Thumbnails chosen
// by the application pass through here as well, by way of readThumbnail.
std::string RcseObserver::AppSendPath(const char* path) {
  const std::string canonical = canonicalAppPath(path, true);
  if (canonical.empty()) return std::string();
  // Documents, the transfer folder, and the copy folder where the service
  // puts the files the application chose for sharing.
  if (!isUnder(canonical, Platform::Folder::PublicDocuments) && !isUnder(canonical, Platform::Folder::Transfer) &&
      !isUnder(canonical, Platform::Folder::SharedTempSource))
    return std::string();
  // Directories, pipes and devices inside the permitted folders are refused; only regular files
  // are sent.
  struct stat info {};
  if (::stat(canonical.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::string();
  return canonical;
}

// Returns a copy made under the lock, because onFTStartDeferred writes the id on the service's
// thread while TransferFile reads it on the command thread.
std::string RcseObserver::LastDeferredSessionId() {
  SAL::MutexLock lock(m_deferredLock);
  return m_lastDeferredSessionId;
}

// ---------------------------------------------------------------- listener

bool RcseObserver::onIncomingFT(const RCS::FileTransferRecordPtr& record) {
  if (m_capabilityMonitor) m_capabilityMonitor->EnsureWifi();
  return DoOnIncomingFT(record, false);
}

// Differs from onIncomingFT only in the flag, which makes the events carry the record's
// contribution id instead of null.
bool RcseObserver::onIncomingGroupFT(const RCS::FileTransferRecordPtr& record) {
  if (m_capabilityMonitor) m_capabilityMonitor->EnsureWifi();
  return DoOnIncomingFT(record, true);
}

void RcseObserver::onFTStart(const RCS::FileTransferRecordPtr& record) {
  static constexpr const char* Method = "RcseObserver::onFTStart";
  if (m_capabilityMonitor) m_capabilityMonitor->EnsureWifi();
  if (record) traceRecord(Method, record);
}

// Raises no application event. It only remembers the session id, which TransferFile later compares
// with the id of the record it has just queued.
void RcseObserver::onFTStartDeferred(const RCS::FileTransferRecordPtr& record) {
  static constexpr const char* Method = "RcseObserver::onFTStartDeferred";
  if (m_capabilityMonitor) m_capabilityMonitor->EnsureWifi();
  if (!record) return;
  traceRecord(Method, record);
  if (!Ready(Method, Guard::CapsManager)) return;
  const std::string id = text(record->getSessionId());
  {
    // The inner block releases the lock before the trace, so it is held only for the assignment.
    SAL::MutexLock lock(m_deferredLock);
    m_lastDeferredSessionId = id;
  }
  RCSE_TRACE_TEXT(Method, "Last deferred sessionId = " + id);
}

void RcseObserver::onFTEstablished(const RCS::FileTransferRecordPtr& record) {
  static constexpr const char* Method = "RcseObserver::onFTEstablished";
  if (m_capabilityMonitor) m_capabilityMonitor->EnsureWifi();
  if (!record) return;
  traceRecord(Method, record);
  if (!Ready(Method, Guard::CapsManager)) return;
  const std::string remote = text(record->getRemoteUser()), id = text(record->getSessionId());
  // The record's type picks the receiver: normal files go to the chat application, image shares to
  // the video-share application. Another type raises no event. The progress, success and failure
  // slots follow the same split.
  if (record->getType() == RCS::FileTransferTypeNormal)
    m_chatApp->OnFileTransferStarted(remote.c_str(), id.c_str());
  else if (record->getType() == RCS::FileTransferTypeImageShare)
    m_vsApp->OnImageShareStarted(remote.c_str(), id.c_str());
}

void RcseObserver::onFTProgress(const RCS::FileTransferRecordPtr& record, uint64_t bytes) {
  static constexpr const char* Method = "RcseObserver::onFTProgress";
  if (m_capabilityMonitor) m_capabilityMonitor->EnsureWifi();
  if (!record) return;
  const uint64_t total = record->getFileSize();
  RCSE_TRACE_LINE(Method, "bytesTransferred=" << bytes << ", total size=" << total << "; type = "
                                              << typeName(record->getType()));
  if (!Ready(Method, Guard::CapsManager)) return;
  // The applications get a percentage rather than byte counts, so files beyond 32-bit sizes need
  // no special handling in this event.
  const int32_t percent = ProgressPercent(bytes, total);
  RCSE_TRACE_LINE(Method, "procentage= " << percent);
  const std::string remote = text(record->getRemoteUser()), id = text(record->getSessionId());
  if (record->getType() == RCS::FileTransferTypeNormal)
    m_chatApp->OnFileTransferProgress(remote.c_str(), id.c_str(), percent);
  else if (record->getType() == RCS::FileTransferTypeImageShare)
    m_vsApp->OnImageShareProgress(remote.c_str(), id.c_str(), percent);
}

void RcseObserver::onFTSuccessful(const RCS::FileTransferRecordPtr& record) {
  static constexpr const char* Method = "RcseObserver::onFTSuccessful";
  if (m_capabilityMonitor) m_capabilityMonitor->EnsureWifi();
  if (!record) return;
  traceRecord(Method, record);
  if (!Ready(Method, Guard::CapsManager)) return;
  const std::string remote = text(record->getRemoteUser()), id = text(record->getSessionId());
  if (record->getType() == RCS::FileTransferTypeNormal) {
    // In this state the application is told of a finished upload, not a finished transfer, and
    // receives the IMDN message id along with it.
    if (record->getState() == RCS::FileTransferSuccessfulNotRecv) {
      const std::string imdn = text(record->getImdnMessageId());
      m_chatApp->OnFileUploadCompleted(remote.c_str(), id.c_str(), imdn.c_str());
    } else {
      m_chatApp->OnFileTransferCompleted(remote.c_str(), id.c_str());
    }
  } else if (record->getType() == RCS::FileTransferTypeImageShare) {
    m_vsApp->OnImageShareCompleted(remote.c_str(), id.c_str());
  }
}

void RcseObserver::onFTFailed(const RCS::FileTransferRecordPtr& record, int32_t reason) {
  static constexpr const char* Method = "RcseObserver::onFTFailed";
  if (m_capabilityMonitor) m_capabilityMonitor->EnsureWifi();
  if (!record) return;
  traceRecord(Method, record);
  SAL::SmartPtr<RcseObserverContext> context;
  if (!Ready(Method, Guard::CapsManager, context)) return;
  const std::string remote = text(record->getRemoteUser()), id = text(record->getSessionId());
  // Stays false when the context, its services or the file-transfer manager is gone, so a resume
  // is offered only if the service itself confirms it. Only the chat event carries this flag; the
  // image-share event has no place for it.
  bool resumable = false;
  if (context)
    if (SAL::SmartPtr<RCS::RcsServices> services = context->Services())
      if (SAL::SmartPtr<RCS::FileTransferManager> ft = services->getFileTransfer())
        resumable = ft->canResume(record->getSessionId());
  RCSE_TRACE_LINE(Method, "can resume = " << resumable);
  // -200 - reason, without wrapping for reasons from the HTTP side.
  const int64_t error = -200 - int64_t(reason);
  const int32_t code = error < INT32_MIN ? INT32_MIN : error > INT32_MAX ? INT32_MAX : int32_t(error);
  if (record->getType() == RCS::FileTransferTypeNormal)
    m_chatApp->OnFileTransferCanceled(remote.c_str(), id.c_str(), code, resumable);
  else if (record->getType() == RCS::FileTransferTypeImageShare)
    m_vsApp->OnImageShareCanceled(remote.c_str(), id.c_str(), code);
}

void RcseObserver::onFTDeferredAvailable(const RCS::FileTransferRecordPtr& record) {
  if (m_capabilityMonitor) m_capabilityMonitor->EnsureWifi();
  if (record) traceRecord("RcseObserver::onFTDeferredAvailable", record);
}

void RcseObserver::onThumbLoaded(const RCS::FileTransferRecordPtr& record) {
  static constexpr const char* Method = "RcseObserver::onThumbLoaded";
  if (m_capabilityMonitor) m_capabilityMonitor->EnsureWifi();
  if (!record) return;
  traceRecord(Method, record);
  if (!Ready(Method, Guard::CapsManager)) return;
  const SAL::aString thumb = record->getThumbnail();
  RCSE_TRACE_LINE(Method, "jpegThumb size = " << thumb.length());
  // An unusable name comes back empty and makes WriteThumbFile return an empty path. The
  // application is still told that the thumbnail was loaded, with that empty path.
  const std::string name = offeredName(record);
  const std::string path = WriteThumbFile(name.c_str(), reinterpret_cast<const uint8_t*>(thumb.c_str()),
                                          size_t(thumb.length()));
  if (record->getType() == RCS::FileTransferTypeNormal) {
    const std::string remote = text(record->getRemoteUser()), id = text(record->getSessionId());
    m_chatApp->OnFileThumbLoaded(remote.c_str(), id.c_str(), path.c_str());
  }
}

void RcseObserver::onThumbLoadFailed(const RCS::FileTransferRecordPtr& record) {
  if (record) traceRecord("RcseObserver::onThumbLoadFailed", record);
}

// Pull offers are not supported: each is answered with false and no event is raised.
bool RcseObserver::onIncomingFTPull(const RCS::FileTransferRecordPtr&) { return false; }

// ---------------------------------------------------------------- decision

bool RcseObserver::DoOnIncomingFT(const RCS::FileTransferRecordPtr& record, bool group) {
  // Runs in three stages: the offer is checked and announced, then perhaps accepted automatically,
  // or else reported as auto-rejected. The result is true when the offer stands and false when it
  // is refused.
  static constexpr const char* Method = "RcseObserver::DoOnIncomingFT";
  RCSE_TRACE_ENTRY(Method);
  SAL::SmartPtr<RcseObserverContext> context;
  // Without a record or a ready chat side the offer is refused silently, with no rejected event.
  if (!record || !Ready(Method, Guard::Chat, context)) return false;
  const int32_t type = record->getType();
  const int32_t state = record->getState();
  const uint64_t size = record->getFileSize();
  // The events carry signed 32-bit numbers: a larger size shows as the
  // largest they hold, not as a negative or wrapped one.
  const uint32_t size32 = size > uint64_t(INT32_MAX) ? uint32_t(INT32_MAX) : uint32_t(size);
  const std::string remote = text(record->getRemoteUser());
  const std::string nick = text(record->getRemoteUri().getDisplayName());
  const std::string sessionId = text(record->getSessionId());
  const std::string contribution = group ? text(record->getContributionId()) : std::string();
  // Null marks a one-to-one transfer for the application. For a group it points into contribution,
  // which therefore has to live until the last event below.
  const char* contributionArg = group ? contribution.c_str() : nullptr;
  const std::string name = offeredName(record);

  // This limit and the warning size are configured in units of 1024 bytes, while the image limit
  // is in plain bytes: a setting of 10240 allows files of 10,485,760 bytes. Widening before the
  // multiplication prevents 32-bit overflow. A maximum of 0 means no limit.
  const int64_t maxFile = int64_t(SAL::ConfigurationStore::getInt("RCS.MAX_SIZE_FILE_TR", 0)) * 1024;
  const int64_t maxImage = SAL::ConfigurationStore::getInt("RCS.MAX_SIZE_IMAGE_SHARE", 0);
  const int64_t warn = int64_t(SAL::ConfigurationStore::getInt("RCS.FT_WARN_SIZE", 0)) * 1024;
  // An offer without a usable name counts as a disallowed type, so both the announcing and the
  // auto-accept branches below can rely on a non-empty name.
  const bool allowed = !name.empty() && IsFileTypeAllowed(name.c_str());
  const bool space = IsEnoughFreeStorageSpace(size);
  RCSE_TRACE_LINE(Method, "type = " << typeName(type) << "; state = " << stateName(state) << "; size = " << size
                                    << "; group = " << group);
  bool accept = true;

  // A deferred offer is exempt, because its content is fetched later, when there may be room
  // again. It is still announced, with kNoSpace in its event.
  if (state != RCS::FileTransferDeferred && !space) {
    RCSE_TRACE_TEXT(Method, "No enough free space on disk, decline");
    accept = false;
  } else if (type == RCS::FileTransferTypeNormal) {
    if ((maxFile > 0 && size > uint64_t(maxFile)) || !allowed) {
      accept = false;
      RCSE_TRACE_LINE(Method, "File is too big or wrong format. fileSize " << size << " > " << maxFile << " (MAX)");
    } else {
      RCSE_TRACE_TEXT(Method, "FileTransferTypeNormal & acceptFTIS & isSupported");
      // A deferred file is announced with its URL and IMDN message id, the values
      // DownloadDeferredFile needs back from the application to fetch it.
      if (state == RCS::FileTransferDeferred) {
        const std::string url = text(record->getExternalUrl().getUriText());
        const std::string imdn = text(record->getImdnMessageId());
        m_chatApp->OnDeferredFileTransferRequest(remote.c_str(), name.c_str(), size32, sessionId.c_str(), url.c_str(),
                                                 imdn.c_str(), contributionArg, nick.c_str(),
                                                 record->hasThumbnailDownload(), space ? 0 : kNoSpace,
                                                 text(record->getDateTime()).c_str());
      } else {
        m_chatApp->OnFileTransferRequest(remote.c_str(), name.c_str(), size32, sessionId.c_str(), contributionArg,
                                         nick.c_str(), text(record->getDateTime()).c_str());
      }
    }
  } else if (type == RCS::FileTransferTypeImageShare && state != RCS::FileTransferDeferred) {
    if ((maxImage > 0 && size > uint64_t(maxImage)) || !allowed) {
      accept = false;
      RCSE_TRACE_LINE(Method, "Image is too big or wrong format. fileSize " << size << " > " << maxImage << " (MAX)");
    } else {
      RCSE_TRACE_TEXT(Method, "FileTransferTypeImageShare & acceptFTIS & isSupported");
      m_vsApp->OnImageShareRequest(remote.c_str(), name.c_str(), size32, sessionId.c_str(), nick.c_str());
    }
  }

  // Space is tested again because a deferred offer gets past the first check without it. Such an
  // offer was announced, so it is neither accepted automatically here nor reported as rejected
  // below, and the method returns true.
  if (space && accept && allowed && type == RCS::FileTransferTypeNormal) {
    bool httpFt = false;
    if (context)
      if (SAL::SmartPtr<RCS::RcsServices> services = context->Services())
        if (SAL::SmartPtr<RCS::FileTransferManager> ft = services->getFileTransfer()) httpFt = ft->isFtHttpAvailable();
    RCSE_TRACE_LINE(Method, "Blackbird network = " << httpFt);
    const bool userAuto = m_configuration && m_configuration->GetAutomaticallyAccept();
    // The user's setting is required in both cases. Over HTTP it is enough; otherwise
    // RCS.FT_AUTO_ACCEPT must be above 0 as well.
    const bool enabled =
        httpFt ? userAuto : (SAL::ConfigurationStore::getInt("RCS.FT_AUTO_ACCEPT", 0) > 0 && userAuto);
    if (enabled) {
      RCSE_TRACE_TEXT(Method, "enoughSpace && acceptFTIS && isSupported && FileTransferTypeNormal");
      // A warning size of 0 means no limit. Otherwise the file must be smaller: one of exactly the
      // warning size waits for the user.
      bool autoAccept = warn == 0 || int64_t(size) < warn;
      if (autoAccept) {
        RCSE_TRACE_TEXT(Method, "autoAccept");
        if (httpFt) {
          RCSE_TRACE_TEXT(Method, "bbNetwork. Checking roaming");
          const bool noRoamingCheck = SAL::ConfigurationStore::getInt("Vesmo.Rcse.4Test.FTNoRoamingCheck", 0) != 0;
          // Over HTTP a roaming device accepts automatically only on Wi-Fi, unless the test
          // setting switches the check off. m_configuration can be used without a test here, since
          // enabled required it to be set.
          autoAccept = noRoamingCheck || !m_configuration->Roaming() || m_configuration->Bearer() == kBearerWifi;
          RCSE_TRACE_LINE(Method, "bbNetwork. autoAccept is " << autoAccept);
        }
      }
      if (autoAccept) {
        // An auto-accepted file never replaces one received earlier: a name
        // already taken leaves the offer with the application. The name is
        // taken here, as an empty file, since the transfer writes nothing
        // before its first bytes arrive and a second offer of the same name
        // may come before them.
        const std::string path = Platform::resolveUnder(Platform::Folder::Transfer, name);
        int fd = -1;
        // O_EXCL makes this the one deciding step: of two offers with the same name only the first
        // creates the file, and the second sees EEXIST. The descriptor is closed at once, since
        // only the name is being reserved.
        if (!path.empty()) fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) ::close(fd);
        // Only a taken or unresolvable name leaves the offer with the user, who already had the
        // request event above. Other open errors go on to the accept call.
        if (path.empty() || (fd < 0 && errno == EEXIST)) {
          RCSE_TRACE_TEXT(Method, "File name taken in the transfer folder, waiting for the user");
        } else {
          RCSE_TRACE_TEXT(Method, "DOING AUTOACCEPT");
          if (state == RCS::FileTransferDeferred) {
            const std::string url = text(record->getExternalUrl().getUriText());
            const std::string imdn = text(record->getImdnMessageId());
            // The size -1 skips the space check in DownloadDeferredFile; it was already made above
            // for this record.
            DownloadDeferredFile(sessionId.c_str(), remote.c_str(), path.c_str(), url.c_str(), imdn.c_str(), -1);
          } else {
            AcceptFileTransfer(sessionId.c_str(), path.c_str());
          }
        }
      }
    }
  } else if (!(accept && allowed)) {
    RCSE_TRACE_LINE(Method, "acceptFTIS=" << accept << " isSupported=" << allowed);
    // Missing space is named first, then the format, and the size only for an allowed type. An
    // offer that is both too big and of a refused type is therefore reported as kWrongFormat.
    const int32_t reason = !space ? kNoSpace : allowed ? kTooBig : kWrongFormat;
    if (type == RCS::FileTransferTypeNormal)
      m_chatApp->OnIncomingFileAutoRejected(remote.c_str(), name.c_str(), size32, reason, contributionArg,
                                            nick.c_str());
    else if (type == RCS::FileTransferTypeImageShare)
      m_vsApp->OnIncomingImageAutoRejected(remote.c_str(), name.c_str(), size32, reason, nick.c_str());
  }
  RCSE_TRACE_EXIT(Method);
  return accept && allowed;
}

// ---------------------------------------------------------------- commands

namespace {

// Gives an empty pointer when the context or its services are missing, so callers need only one
// test. The returned pointer keeps the manager referenced while a command uses it.
SAL::SmartPtr<RCS::FileTransferManager> fileTransferOf(RcseObserverContext* context) {
  if (!context) return SAL::SmartPtr<RCS::FileTransferManager>();
  SAL::SmartPtr<RCS::RcsServices> services = context->Services();
  return services ? services->getFileTransfer() : SAL::SmartPtr<RCS::FileTransferManager>();
}

// Each failure gives an empty string, and the callers go on without a thumbnail: a bad one never
// stops the transfer. The upper size limit is there because the length is passed as an int.
SAL::aString readThumbnail(const char* path) {
  const std::string checked = RcseObserver::AppSendPath(path);
  if (checked.empty()) return SAL::aString();
  std::unique_ptr<uint8_t[]> buffer;
  size_t size = 0;
  if (!RcseUtil::FileToBuffer(checked.c_str(), buffer, size) || size == 0 || size > size_t(INT_MAX))
    return SAL::aString();
  return SAL::aString(reinterpret_cast<const char*>(buffer.get()), int(size));
}

}  // namespace

// An empty record means that nothing was queued. No event is raised here; TransferFile turns the
// empty result into the failure event.
RCS::FileTransferRecordPtr RcseObserver::DoTransferFile(const char* remote, const char* path, int32_t localId,
                                                        int32_t type, const char* thumbnail) {
  static constexpr const char* Method = "RcseObserver::DoTransferFile";
  RCSE_TRACE_LINE(Method, "Remote = " << (remote ? remote : "") << "; LocalId = " << localId
                                      << "; Thumb = " << (thumbnail ? "Thumb given" : "NA"));
  SAL::SmartPtr<RcseObserverContext> context;
  if (!Ready(Method, Guard::Chat, context)) return RCS::FileTransferRecordPtr();
  SAL::SmartPtr<RCS::FileTransferManager> ft = fileTransferOf(context.get());
  if (!ft) {
    RCSE_TRACE_TEXT(Method, "SANITY CHECK FAILED: !FileTransfer()");
    return RCS::FileTransferRecordPtr();
  }
  const std::string file = AppSendPath(path);
  if (file.empty()) {
    RCSE_TRACE_TEXT(Method, "File refused: not a regular file in the documents or transfer folder");
    return RCS::FileTransferRecordPtr();
  }
  const bool httpFt = ft->isFtHttpAvailable();
  const bool thumbAllowed = context->IsFTWithThumbAvailable();
  RCSE_TRACE_LINE(Method, "isFtHttpAvailable = " << httpFt << "; IsFTWithThumbAvailable = " << thumbAllowed);
  SAL::aString thumb;
  // The contact's capabilities are looked up only when a thumbnail was given and could be sent at
  // all. If any condition fails, the file still goes out, with an empty thumbnail.
  if (thumbnail && thumbAllowed && httpFt) {
    const uint32_t caps = GetCurrentRcseServices(remote, nullptr);
    RCSE_TRACE_LINE(Method, "Contact " << (remote ? remote : "") << ") caps are " << caps);
    if (caps & kFtHttpCapability) {
      RCSE_TRACE_TEXT(Method, "HTTP FT, adding thumbnail");
      thumb = readThumbnail(thumbnail);
    }
  }
  const SIP::Uri uri = context->Client()->formatSipUriFromPhoneNumber(remote ? remote : "");
  RCS::FileTransferRecordPtr record;
  // The record is filled by the call. If the service leaves it empty, the caller treats the
  // transfer as failed.
  ft->addFile(record, SAL::aString(file.c_str()), uri, type, thumb, SAL::aString(), false);
  return record;
}

// Ends in one event carrying localId, either queued or failed to map, so the application can match
// the answer to its request.
void RcseObserver::TransferFile(const char* remote, const char* path, int32_t localId, const char* thumbnail) {
  static constexpr const char* Method = "RcseObserver::TransferFile";
  RCSE_TRACE_ENTRY(Method);
  SAL::SmartPtr<RcseObserverContext> context = Context();
  RCS::FileTransferRecordPtr record;
  if (context && context->Client() && context->Chat())
    record = DoTransferFile(remote, path, localId, RCS::FileTransferTypeNormal, thumbnail);
  else
    RCSE_TRACE_TEXT(Method, "SANITY CHECK FAILED: !Chat()");
  if (!record) {
    RCSE_TRACE_LINE(Method, "Failed to map local id " << localId << " remote=" << (remote ? remote : "")
                                                      << " type=" << 3);
    m_chatApp->OnFailedToMapLocalId(3, remote, uint32_t(localId));
    return;
  }
  RCSE_TRACE_LINE(Method, "state         = " << stateName(record->getState()));
  const std::string id = text(record->getSessionId());
  bool deferred = record->isStoreAndForward();
  // The service may have reported this session through onFTStartDeferred although the record's own
  // flag is not set; the remembered id settles it. The test for an empty id matters because the
  // remembered one may be empty too, and two empty ids would match.
  if (!deferred && !id.empty() && LastDeferredSessionId() == id) {
    RCSE_TRACE_TEXT(Method, "Workaround, transfer is deferred!");
    deferred = true;
  }
  m_chatApp->OnFileQueued(remote, uint32_t(localId), id.c_str(), deferred);
  RCSE_TRACE_EXIT(Method);
}

// Used by the application and by the automatic accept alike, so both have their destination
// checked. A refused path is only traced, and the offer is left unanswered.
void RcseObserver::AcceptFileTransfer(const char* sessionId, const char* path) {
  static constexpr const char* Method = "RcseObserver::AcceptFileTransfer";
  SAL::SmartPtr<RcseObserverContext> context;
  if (!Ready(Method, Guard::Chat, context)) return;
  if (!sessionId || !path) return;
  RCSE_TRACE_LINE(Method, "SessionId = " << sessionId);
  const std::string destination = AppSavePath(path);
  SAL::SmartPtr<RCS::FileTransferManager> ft = fileTransferOf(context.get());
  if (destination.empty() || !ft) {
    RCSE_TRACE_TEXT(Method, destination.empty() ? "Path refused: not under the transfer folder"
                                                : "SANITY CHECK FAILED: !FileTransfer()");
    return;
  }
  ft->acceptTransfer(SAL::aString(sessionId), SAL::aString(destination.c_str()));
}

void RcseObserver::CancelFileTransfer(const char* sessionId) {
  static constexpr const char* Method = "RcseObserver::CancelFileTransfer";
  SAL::SmartPtr<RcseObserverContext> context;
  if (!Ready(Method, Guard::Chat, context) || !sessionId) return;
  RCSE_TRACE_LINE(Method, "SessionId = " << sessionId);
  if (SAL::SmartPtr<RCS::FileTransferManager> ft = fileTransferOf(context.get()))
    ft->hangupTransfer(SAL::aString(sessionId));
}

void RcseObserver::RejectFileTransfer(const char* sessionId) {
  static constexpr const char* Method = "RcseObserver::RejectFileTransfer";
  SAL::SmartPtr<RcseObserverContext> context;
  if (!Ready(Method, Guard::CapsManager, context) || !sessionId) return;
  RCSE_TRACE_LINE(Method, "SessionId = " << sessionId);
  if (SAL::SmartPtr<RCS::FileTransferManager> ft = fileTransferOf(context.get()))
    ft->rejectTransfer(SAL::aString(sessionId));
}

// Called by the application and by the automatic accept. A null argument or a path outside the
// transfer folder ends it without an event; lack of space is reported.
void RcseObserver::DownloadDeferredFile(const char* sessionId, const char* remote, const char* path,
                                        const char* url, const char* imdnMessageId, int64_t size) {
  static constexpr const char* Method = "RcseObserver::DownloadDeferredFile";
  SAL::SmartPtr<RcseObserverContext> context;
  if (!Ready(Method, Guard::Chat, context)) return;
  if (!sessionId || !remote || !path || !url || !imdnMessageId) return;
  RCSE_TRACE_LINE(Method, "SessionId = " << sessionId << "; Remote = " << remote << "; ImdnMessageId = "
                                         << imdnMessageId);
  SAL::SmartPtr<RCS::FileTransferManager> ft = fileTransferOf(context.get());
  if (!ft) {
    RCSE_TRACE_TEXT(Method, "SANITY CHECK FAILED: !FileTransfer()");
    return;
  }
  // The answer goes to the trace only; the fetch is requested whether or not a resume is possible.
  RCSE_TRACE_LINE(Method, "isResumePossible = " << ft->canResume(SAL::aString(sessionId)));
  const std::string destination = AppSavePath(path);
  if (destination.empty()) {
    RCSE_TRACE_TEXT(Method, "Path refused: not under the transfer folder");
    return;
  }
  // A size of -1 means that no space check is wanted. From 0 upward the reserve rule of
  // IsEnoughFreeStorageSpace applies.
  if (size == -1 || (size >= 0 && IsEnoughFreeStorageSpace(uint64_t(size)))) {
    ft->fetchDeferredFile(SAL::aString(sessionId), context->Client()->formatSipUriFromPhoneNumber(remote),
                          SAL::aString(destination.c_str()), SIP::Uri(url), SAL::aString(imdnMessageId), false);
    return;
  }
  RCSE_TRACE_TEXT(Method, "No enough free space on disk, decline");
  // The offer is announced again with kNoSpace, together with the session id, URL and message id,
  // so the application can repeat the download once there is room.
  m_chatApp->OnDeferredFileTransferRequest(remote, path, uint32_t(size), sessionId, url, imdnMessageId, nullptr,
                                           nullptr, false, kNoSpace, "");
}

// Does nothing without a ready chat side, a session id or the manager. Unlike DoTransferFile it
// does not look at the contact's capabilities before adding a thumbnail.
void RcseObserver::ResumeFileTransfer(const char* sessionId, const char* thumbnail) {
  static constexpr const char* Method = "RcseObserver::ResumeFileTransfer";
  RCSE_TRACE_LINE(Method, "SessionId = " << (sessionId ? sessionId : "") << "; Thumb = "
                                         << (thumbnail ? "Thumb given" : "NA"));
  SAL::SmartPtr<RcseObserverContext> context;
  if (!Ready(Method, Guard::Chat, context) || !sessionId) return;
  SAL::SmartPtr<RCS::FileTransferManager> ft = fileTransferOf(context.get());
  if (!ft) return;
  RCSE_TRACE_LINE(Method, "isResumePossible = " << ft->canResume(SAL::aString(sessionId)));
  SAL::aString thumb;
  if (thumbnail && context->IsFTWithThumbAvailable()) thumb = readThumbnail(thumbnail);
  ft->resumeFileTransfer(SAL::aString(sessionId), thumb);
}

void RcseObserver::TransferGroupChatFile(const char* contributionId, const char* path, int32_t localId,
                                         const char* thumbnail) {
  static constexpr const char* Method = "RcseObserver::TransferGroupChatFile";
  RCSE_TRACE_LINE(Method, "ContributionId = " << (contributionId ? contributionId : "") << "; LocalId = " << localId
                                              << "; Thumb = " << (thumbnail ? "Thumb given" : "NA"));
  // The context is taken directly instead of through Ready, so that a missing one still leads to
  // the failure event below and does not end the command silently. fileTransferOf accepts a null
  // context.
  SAL::SmartPtr<RcseObserverContext> context = Context();
  SAL::SmartPtr<RCS::FileTransferManager> ft = fileTransferOf(context.get());
  const std::string file = AppSendPath(path);
  // The context is tested first because the conditions after it go through it. A refused file path
  // shares this branch, and so its trace text and event, with a missing service.
  if (!context || !context->Client() || !context->Chat() || !ft || file.empty()) {
    RCSE_TRACE_TEXT(Method, "SANITY CHECK FAILED: !Chat()");
    RCSE_TRACE_LINE(Method, "Failed to map local id " << localId << " remote=" << " type=" << 6);
    m_chatApp->OnFailedToMapLocalId(6, contributionId, uint32_t(localId));
    return;
  }
  // A group file goes over MSRP to the group's conference where that is
  // allowed, else over HTTP; the service answers no session id when it
  // cannot go.
  SAL::aString thumb;
  if (thumbnail && context->IsFTWithThumbAvailable()) thumb = readThumbnail(thumbnail);
  const SAL::aString id =
      ft->sendGroupFile(SAL::aString(contributionId ? contributionId : ""), SAL::aString(file.c_str()), thumb);
  RCSE_TRACE_LINE(Method, "SessionId = " << id.c_str());
  // The event is sent in either case: an empty session id gives the status -1, any other gives 0.
  m_chatApp->OnGroupChatFileQueued(contributionId, uint32_t(localId), id.c_str(), id.isEmpty() ? -1 : 0);
}
