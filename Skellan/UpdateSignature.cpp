/*
 * Loads an Ed25519 public key and checks a file's signature with it through OpenSSL. LoadUpdateKey
 * does its type, size, owner and mode checks on the same descriptor it then parses, and its key is
 * what VerifyUpdateSignature takes. Both give the reason for a failure in why and leave why
 * untouched on success.
 */
#include "Skellan/UpdateSignature.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace Skellan {

namespace {

// A key file larger than this is no PEM public key.
constexpr off_t kMaxKeyFile = 16 * 1024;

}  // namespace

void UpdateKeyDeleter::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

bool IsTrustedOwnerAndMode(uid_t owner, mode_t mode, uid_t serviceUid) {
  if (owner != 0 && owner != serviceUid) return false;
  // Mode 0644 leaves 0 here and passes; 0664 leaves the group write bit 0020 and is refused.
  return (mode & (S_IWGRP | S_IWOTH)) == 0;
}

UpdateKey LoadUpdateKey(const std::string& path, uid_t serviceUid, std::string& why) {
  // O_NONBLOCK keeps the open from waiting for a writer on a FIFO, which S_ISREG then refuses.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    why = "update key " + path + " cannot be opened";
    return nullptr;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxKeyFile) {
    close(fd);
    why = "update key " + path + " is not a key file";
    return nullptr;
  }
  if (!IsTrustedOwnerAndMode(st.st_uid, st.st_mode, serviceUid)) {
    close(fd);
    why = "update key " + path + " may be written by others";
    return nullptr;
  }
  FILE* file = fdopen(fd, "r");
  if (!file) {
    close(fd);
    why = "update key " + path + " cannot be read";
    return nullptr;
  }
  UpdateKey key(PEM_read_PUBKEY(file, nullptr, nullptr, nullptr));
  // The stream has owned fd since fdopen succeeded, so this closes both; the exits before that
  // close fd themselves.
  fclose(file);
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    why = "update key " + path + " is no Ed25519 public key";
    return nullptr;
  }
  return key;
}

bool VerifyUpdateSignature(int fd, const unsigned char* signature, EVP_PKEY* key, std::string& why) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
    why = "the update copy cannot be read";
    return false;
  }
  const size_t size = size_t(st.st_size);
  void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) {
    why = "the update copy cannot be read";
    return false;
  }
  bool ok = false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 takes no separate digest, hence the null type, and verifies in one call, hence the
  // mapping of the whole file. Only 1 means success, as errors can be negative.
  if (ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1)
    ok = EVP_DigestVerify(ctx, signature, kUpdateSignatureSize, static_cast<const unsigned char*>(map), size) == 1;
  EVP_MD_CTX_free(ctx);
  munmap(map, size);
  if (!ok) why = "the signature does not verify";
  return ok;
}

}  // namespace Skellan
