#include "Skellan/UpdateSelection.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Skellan/FileVersion.h"
#include "Skellan/UpdateDescriptor.h"
#include "Skellan/UpdateSignature.h"

namespace Skellan {

void* gUpdateDll = nullptr;

namespace {

using VersionFunction = uint32_t (*)(uint32_t);
using CreateFunction = RcseServiceInterface* (*)();

// A name from the drop as it may be shown: printable, not too long.
std::string shown(const std::string& name) {
  std::string out;
  for (char c : name.substr(0, 40)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  if (name.size() > 40) out += "...";
  return "\"" + out + "\"";
}

// Closes a descriptor when it goes.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

RcseServiceInterface* refuse(const HostLog& log, const std::string& name, const std::string& why) {
  log.line("update " + shown(name) + " refused: " + why);
  return nullptr;
}

bool readSignature(int folderFd, const std::string& name, unsigned char* signature, std::string& why) {
  const std::string sigName = name + ".sig";
  Fd sig(openat(folderFd, sigName.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat st;
  if (sig.fd < 0 || fstat(sig.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    why = "no signature " + sigName;
    return false;
  }
  if (st.st_size != off_t(kUpdateSignatureSize)) {
    why = "the signature " + sigName + " is not " + std::to_string(kUpdateSignatureSize) + " bytes";
    return false;
  }
  size_t have = 0;
  while (have < kUpdateSignatureSize) {
    const ssize_t n = read(sig.fd, signature + have, kUpdateSignatureSize - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += size_t(n);
  }
  if (have != kUpdateSignatureSize) {
    why = "the signature " + sigName + " cannot be read";
    return false;
  }
  return true;
}

}  // namespace

std::string VersionText(uint32_t versionMS, uint32_t versionLS) {
  return std::to_string(versionMS >> 16) + "." + std::to_string(versionMS & 0xFFFF) + "." +
         std::to_string(versionLS >> 16) + "." + std::to_string(versionLS & 0xFFFF);
}

std::string SystemCopyPathOf(const void* address) {
  Dl_info info{};
  if (!address || dladdr(address, &info) == 0 || !info.dli_fname) return "";
  return info.dli_fname;
}

bool FreeDll() {
  if (!gUpdateDll) return true;
  const bool ok = dlclose(gUpdateDll) == 0;
  gUpdateDll = nullptr;
  return ok;
}

RcseServiceInterface* LoadServiceInstanceFromDll(const SelectionSettings& settings, const HostLog& log,
                                                 int32_t version, const std::string& name, bool nameWhole) {
  if (gUpdateDll) return refuse(log, name, "an update copy is loaded already");
  // 1. A plain name inside the update folder, short enough for the record.
  if (!nameWhole || !IsPlainUpdateName(name))
    return refuse(log, name, "not a plain library name ([A-Za-z0-9._-], at most 23 characters, ending .so)");

  // 2. The folder and the file belong to root or the service user and are
  // writable by no one else; the file is opened without following a link.
  Fd folder(open(settings.updateFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st;
  if (folder.fd < 0 || fstat(folder.fd, &st) != 0) return refuse(log, name, "the update folder cannot be opened");
  if (!IsTrustedOwnerAndMode(st.st_uid, st.st_mode, settings.serviceUid))
    return refuse(log, name, "the update folder may be written by others");
  Fd file(openat(folder.fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (file.fd < 0)
    return refuse(log, name, errno == ELOOP ? "it is a symbolic link" : "it cannot be opened");
  if (fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return refuse(log, name, "not a regular file");
  if (!IsTrustedOwnerAndMode(st.st_uid, st.st_mode, settings.serviceUid))
    return refuse(log, name, "it may be written by others");

  // 3. A detached signature over the whole file, read through the same
  // descriptor, verifies under the configured key.
  if (settings.updateKeyPath.empty()) return refuse(log, name, "no update key is configured");
  std::string why;
  const UpdateKey key = LoadUpdateKey(settings.updateKeyPath, settings.serviceUid, why);
  if (!key) return refuse(log, name, why);
  unsigned char signature[kUpdateSignatureSize];
  if (!readSignature(folder.fd, name, signature, why)) return refuse(log, name, why);
  if (!VerifyUpdateSignature(file.fd, signature, key.get(), why)) return refuse(log, name, why);

  // The version rule: the update copy must be at least as new as the system
  // copy; a version that cannot be read is 0.0.0.0.
  uint32_t systemMS = 0, systemLS = 0, updateMS = 0, updateLS = 0;
  RcseGetFileVersion(settings.systemCopyPath.c_str(), systemMS, systemLS);
  ReadVersionNoteFromFd(file.fd, updateMS, updateLS);
  if (CompareFileVersions(updateMS, updateLS, systemMS, systemLS) < 0)
    return refuse(log, name, "version " + VersionText(updateMS, updateLS) + " is older than the system copy's " +
                                 VersionText(systemMS, systemLS));

  // 4. Loaded from the verified descriptor, so the checked bytes are the
  // loaded bytes. A library still known under that name would be returned
  // instead of the file: refused.
  const std::string fdPath = "/proc/self/fd/" + std::to_string(file.fd);
  if (void* stale = dlopen(fdPath.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) {
    dlclose(stale);
    return refuse(log, name, "a library of the name " + fdPath + " is loaded already");
  }
  gUpdateDll = dlopen(fdPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!gUpdateDll) {
    const char* error = dlerror();
    return refuse(log, name, std::string("it cannot be loaded: ") + (error ? error : "?"));
  }

  // 5. The handshake.
  auto versionFunction = reinterpret_cast<VersionFunction>(dlsym(gUpdateDll, "RCS_Version"));
  if (!versionFunction) {
    FreeDll();
    return refuse(log, name, "it exports no RCS_Version");
  }
  if (versionFunction(uint32_t(version)) != RcseVersionHandshake(uint32_t(version))) {
    FreeDll();
    return refuse(log, name, "the versions do not match (handshake)");
  }
  auto create = reinterpret_cast<CreateFunction>(dlsym(gUpdateDll, "RCS_CreateServiceInstance"));
  if (!create) {
    FreeDll();
    return refuse(log, name, "it exports no RCS_CreateServiceInstance");
  }
  RcseServiceInterface* service = create();
  if (!service) {
    FreeDll();
    return refuse(log, name, "it made no service object");
  }
  log.line("loaded the update copy " + shown(name) + " (version " + VersionText(updateMS, updateLS) + ")");
  return service;
}

RcseServiceInterface* SelectServiceInstance(const SelectionSettings& settings, const HostLog& log) {
  DllInfoRecord info;
  if (SkellanUtil::DllInfo(settings.updateFolder, info)) {
    if (RcseServiceInterface* service =
            LoadServiceInstanceFromDll(settings, log, info.version, info.name, info.nameWhole))
      return service;
  }
  uint32_t ms = 0, ls = 0;
  const bool known = RcseGetFileVersion(settings.systemCopyPath.c_str(), ms, ls);
  log.line("using the system copy " + settings.systemCopyPath +
           (known ? " (version " + VersionText(ms, ls) + ")" : std::string(" (version unknown)")));
  return settings.systemFactory ? settings.systemFactory() : nullptr;
}

}  // namespace Skellan
