/*
 * Maps a name to a lock file by hashing it and takes an flock on that file without waiting. The
 * open descriptor is the lock: m_fd is set only once flock succeeds, and release() closes it.
 */
#include "Platform/NamedMutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include <openssl/evp.h>

#include "Platform/DataRoot.h"

namespace Platform {

namespace {

std::string sha256Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // An empty result means the hash failed; acquire() then answers Failed rather than locking a
  // file shared by unrelated names.
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) return std::string();
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

}  // namespace

std::string NamedMutex::lockFilePath(std::string_view name) {
  const std::string hash = sha256Hex(name);
  if (hash.empty()) return std::string();
  return folderPathWithSlash(Folder::Runtime) + "mutex-" + hash + ".lock";
}

NamedMutex::Result NamedMutex::acquire(std::string_view name) {
  release();
  if (!ensureFolder(Folder::Runtime)) return Result::Failed;
  const std::string path = lockFilePath(name);
  if (path.empty()) return Result::Failed;
  // O_CLOEXEC keeps a program started by exec from inheriting the descriptor and with it the lock.
  // O_NOFOLLOW refuses a symbolic link in the file's place.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Result::Failed;
  // flock belongs to the open file: a second open in this process conflicts
  // as one in another process does.
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Read before close(), which may change errno.
    const bool busy = errno == EWOULDBLOCK;
    ::close(fd);
    return busy ? Result::AlreadyExists : Result::Failed;
  }
  m_fd = fd;
  return Result::Acquired;
}

void NamedMutex::release() {
  if (m_fd < 0) return;
  ::flock(m_fd, LOCK_UN);
  ::close(m_fd);
  m_fd = -1;
}

}  // namespace Platform
