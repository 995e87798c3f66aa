#include "Skellan/LoopbackProfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "Platform/DataRoot.h"
#include "SAL/OS/File.h"

namespace Skellan {

namespace {

constexpr const char* kLoopbackProfile = "loopback";
constexpr const char* kIdentity = "sip:alice@rcse.test";
constexpr const char* kDomain = "rcse.test";
constexpr size_t kMaxPassword = 128;

// The older binary settings record: 316 bytes, 32-bit little-endian
// integers, zero-terminated 8-bit texts of at most 99 characters.
constexpr size_t kRndSize = 316;
constexpr size_t kRndReserved = 0;
constexpr size_t kRndEnabled = 4;
constexpr size_t kRndProxy = 8;
constexpr size_t kRndIdentity = 108;
constexpr size_t kRndTextField = 100;

void putInt(std::string& record, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) record[at + size_t(i)] = char((value >> (8 * i)) & 0xff);
}

void putText(std::string& record, size_t at, const std::string& text) {
  record.replace(at, text.size(), text);  // callers keep texts below the field size
}

// The settings file's UTF-16LE form (the texts written here are ASCII).
std::string utf16le(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += c;
    out += '\0';
  }
  return out;
}

// Writes the whole file anew with the mode (also when it existed with
// another): a new file, synced, then renamed over the old one, so that a
// write that fails leaves the old file whole, and a password never lands in
// a file that was readable before (nor reaches someone who opened it then).
bool writeFile(const std::string& path, const std::string& bytes, mode_t mode, std::string& why) {
  errno = 0;
  if (!SAL::File::writeReplacing(path.c_str(), bytes.data(), int(bytes.size()), int(mode))) {
    why = "cannot write " + path + (errno ? std::string(": ") + std::strerror(errno) : std::string());
    return false;
  }
  return true;
}

}  // namespace

bool IsKnownProfile(const std::string& name) { return name == kLoopbackProfile; }

bool ReadPasswordFile(const std::string& path, std::string& password, std::string& why) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    why = "cannot read the password file " + path + ": " + std::strerror(errno);
    return false;
  }
  char buffer[kMaxPassword + 3];
  size_t have = 0;
  while (have < sizeof buffer) {
    const ssize_t n = read(fd, buffer + have, sizeof buffer - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += size_t(n);
  }
  close(fd);
  std::string text(buffer, have);
  const size_t end = text.find('\n');
  if (end != std::string::npos) text.resize(end);
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (text.empty() || text.size() > kMaxPassword) {
    why = "the password file's first line must hold 1 to " + std::to_string(kMaxPassword) + " bytes";
    return false;
  }
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) {
      why = "the password holds a control byte";
      return false;
    }
  password = text;
  return true;
}

bool WriteProfile(const ProfileSettings& settings, std::string& why) {
  if (!IsKnownProfile(settings.name)) {
    why = "unknown profile " + settings.name;
    return false;
  }
  if (settings.sipPort < 1 || settings.sipPort > 65535) {
    why = "the SIP port must be 1 to 65535";
    return false;
  }
  std::string password;
  if (!ReadPasswordFile(settings.passwordFile, password, why)) return false;
  if (!Platform::ensureFolder(Platform::Folder::Shared) || !Platform::ensureFolder(Platform::Folder::AppLocal)) {
    why = "cannot create the data root's folders under " + Platform::dataRoot();
    return false;
  }
  const std::string shared = Platform::folderPathWithSlash(Platform::Folder::Shared);
  const std::string local = Platform::folderPathWithSlash(Platform::Folder::AppLocal);

  // The proxy with "." and ":" and a sip: identity: manual sign-in.
  std::string rnd(kRndSize, '\0');
  putInt(rnd, kRndReserved, 0);  // no packet-capture tracing
  putInt(rnd, kRndEnabled, 1);
  const std::string proxy = "sip:127.0.0.1:" + std::to_string(settings.sipPort);
  static_assert(sizeof("sip:127.0.0.1:65535") <= kRndTextField && sizeof("sip:alice@rcse.test") <= kRndTextField);
  putText(rnd, kRndProxy, proxy);
  putText(rnd, kRndIdentity, kIdentity);
  if (!writeFile(shared + "rcse_rnd_settings.txt", rnd, 0644, why)) return false;

  if (!writeFile(shared + "rcse_settings.txt", utf16le("ServiceAvailability#1#UseWhileRoaming#0#"), 0644, why))
    return false;

  // The manual operator file of the identity's domain: the credentials, SIP
  // over UDP, and MSRP through the core's relay, which listens on the SIP
  // TCP port. It holds the password: only the service may read it.
  const std::string manual = std::string("IMPU\nalice\nPASSWORD\n") + password +
                             "\nProxy.Transport.Force\nSIPoUDP\nMSRP.Relay.Enable\n1\nMSRP.Relay.URI\nmsrp://127.0.0.1:" +
                             std::to_string(settings.sipPort) + ";tcp\n";
  if (!writeFile(shared + "cfg_mc_" + kDomain + ".txt", manual, 0600, why)) return false;

  // The simulated device: a SIM of the test network 001-01 in it, on Wi-Fi,
  // connected.
  const std::string device =
      "imsi=001010000000001\nimei=490154203237518\nmccmnc=00101\nopmccmnc=00101\nbearer=100\nconnected=1\n"
      "roaming=0\n";
  return writeFile(local + "device.conf", device, 0600, why);
}

}  // namespace Skellan
