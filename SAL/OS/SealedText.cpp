/*
 * Encrypts a text with AES-256-GCM through OpenSSL's EVP calls and turns the result into Base64,
 * and reverses this for reading. Both directions fetch the key from its file on each call;
 * sealText lets getKey create that file, openSealedText does not. The raw form is IV, ciphertext,
 * tag, and both sides work out their offsets from the same three length constants, so a change to
 * one of them makes existing stored texts unreadable. The key sits in a stack buffer that is wiped
 * before the cipher's outcome is looked at.
 */
#include "SAL/OS/SealedText.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "SAL/Log/LogChannel.h"
#include "SAL/OS/File.h"
#include "SAL/Utils/Base64.h"
#include "SAL/Utils/Random.h"

namespace SAL {

namespace {

constexpr int kKeyBytes = 32;
constexpr int kIvBytes = 12;
constexpr int kTagBytes = 16;

Logger* noLog(int) { return nullptr; }

// Serialises creating a key file between threads of this process.
std::mutex g_keyLock;

bool readKey(const aString& path, unsigned char key[kKeyBytes]) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  // One spare byte exposes a file that is too long: 33 bytes or more give total 33, which fails
  // the exact comparison with 32 instead of being cut to a key.
  unsigned char buffer[kKeyBytes + 1];
  int total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer + total, sizeof buffer - size_t(total));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += int(n);
    if (total == int(sizeof buffer)) break;
  }
  ::close(fd);
  const bool ok = total == kKeyBytes;
  if (ok) std::memcpy(key, buffer, kKeyBytes);
  OPENSSL_cleanse(buffer, sizeof buffer);
  return ok;
}

// The key; with create, a missing key file is made (0600, random bytes). A
// key file of the wrong size is never replaced: it is reported unusable.
bool getKey(const aString& path, unsigned char key[kKeyBytes], bool create, SealLogChannel log) {
  // Held across both reading and creating, so two threads cannot both find the file missing and
  // each make a key.
  std::lock_guard<std::mutex> guard(g_keyLock);
  if (readKey(path, key)) return true;
  if (!create) return false;
  if (SAL::File::exists(path.c_str())) {
    SAL_LOG_WARN(log, "Key file is not usable: nothing is stored");
    return false;
  }
  if (!Math::randomBytes(key, kKeyBytes)) {
    SAL_LOG_ERROR(log, "Random generator failed: no key");
    return false;
  }
  // O_EXCL lets one creator win: if another process made the file since the check, this open fails
  // and a later call reads that process's key.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    SAL_LOG_WARN(log, "Cannot create the key file (errno %d)", errno);
    OPENSSL_cleanse(key, kKeyBytes);
    return false;
  }
  int written = 0;
  while (written < kKeyBytes) {
    const ssize_t n = ::write(fd, key + written, size_t(kKeyBytes - written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += int(n);
  }
  const bool ok = written == kKeyBytes && ::fsync(fd) == 0;
  ::close(fd);
  // A partly written file is removed, because later calls would find it present with the wrong
  // size and refuse it.
  if (!ok) {
    ::unlink(path.c_str());
    OPENSSL_cleanse(key, kKeyBytes);
    SAL_LOG_WARN(log, "Cannot write the key file");
    return false;
  }
  return true;
}

}  // namespace

size_t sealedTextLength(size_t plainLength) {
  // GCM does not pad, so 10 plain bytes give 12 + 10 + 16 = 38 raw bytes before Base64.
  return size_t(Base64::encodedLength(int(plainLength) + kIvBytes + kTagBytes));
}

bool sealText(const aString& keyPath, const std::string& plain, std::string& stored, SealLogChannel log) {
  if (!log) log = noLog;
  stored.clear();
  unsigned char key[kKeyBytes];
  if (!getKey(keyPath, key, true, log)) {
    SAL_LOG_WARN(log, "No usable key - cannot encrypt");
    return false;
  }
  std::vector<unsigned char> out(size_t(kIvBytes) + plain.size() + size_t(kTagBytes));
  // The IV goes straight to the front of the output. GCM loses its protection when an IV repeats
  // under one key, hence new random bytes per text.
  bool ok = Math::randomBytes(out.data(), kIvBytes);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int length = 0;
  int total = 0;
  // The cipher is chosen first, then the IV length, and the key and IV come last because they are
  // read according to those settings.
  ok = ok && ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kIvBytes, nullptr) == 1 &&
       EVP_EncryptInit_ex(ctx, nullptr, nullptr, key, out.data()) == 1;
  // An empty text skips the update but still gets a tag from the final step.
  if (ok && !plain.empty()) {
    ok = EVP_EncryptUpdate(ctx, out.data() + kIvBytes, &length,
                           reinterpret_cast<const unsigned char*>(plain.data()), int(plain.size())) == 1;
    total = length;
  }
  ok = ok && EVP_EncryptFinal_ex(ctx, out.data() + kIvBytes + total, &length) == 1;
  total += ok ? length : 0;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagBytes, out.data() + kIvBytes + total) == 1;
  EVP_CIPHER_CTX_free(ctx);
  OPENSSL_cleanse(key, sizeof key);
  if (!ok) {
    SAL_LOG_WARN(log, "Encryption failed");
    return false;
  }
  aString text;
  Base64::encode(out.data(), kIvBytes + total + kTagBytes, text);
  stored.assign(text.c_str(), size_t(text.getLength()));
  return true;
}

bool openSealedText(const aString& keyPath, const std::string& stored, std::string& plain, SealLogChannel log) {
  if (!log) log = noLog;
  plain.clear();
  std::vector<uint8_t> data(size_t(Base64::decodedCapacity(int(stored.size()))) + 1);
  const int n = stored.empty() ? 0 : Base64::decode(stored.c_str(), data.data(), int(stored.size()));
  // Exactly 28 bytes is the shortest valid input: IV and tag around an empty text.
  if (n < kIvBytes + kTagBytes) {
    SAL_LOG_WARN(log, "encrypted data too short - cannot decrypt");
    return false;
  }
  unsigned char key[kKeyBytes];
  if (!getKey(keyPath, key, false, log)) {
    SAL_LOG_WARN(log, "No usable key - cannot decrypt");
    return false;
  }
  const int cipherLength = n - kIvBytes - kTagBytes;
  std::vector<unsigned char> out(size_t(cipherLength) + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int length = 0;
  int total = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kIvBytes, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx, nullptr, nullptr, key, data.data()) == 1;
  if (ok && cipherLength > 0) {
    ok = EVP_DecryptUpdate(ctx, out.data(), &length, data.data() + kIvBytes, cipherLength) == 1;
    total = length;
  }
  // The tag has to be set before the final call, which compares it with the computed one and fails
  // on a mismatch.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagBytes, data.data() + kIvBytes + cipherLength) == 1;
  ok = ok && EVP_DecryptFinal_ex(ctx, out.data() + total, &length) == 1;
  total += ok ? length : 0;
  EVP_CIPHER_CTX_free(ctx);
  OPENSSL_cleanse(key, sizeof key);
  if (!ok) {
    // The update has already produced bytes that did not authenticate; they are wiped and plain
    // stays empty.
    OPENSSL_cleanse(out.data(), out.size());
    SAL_LOG_WARN(log, "Stored text does not decipher");
    return false;
  }
  plain.assign(reinterpret_cast<const char*>(out.data()), size_t(total));
  OPENSSL_cleanse(out.data(), out.size());
  return true;
}

}  // namespace SAL
