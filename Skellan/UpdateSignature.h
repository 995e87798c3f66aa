#pragma once
// The detached Ed25519 signature of an update copy: "<name>.sig" beside it,
// 64 bytes over the whole file, checked against the update public key (PEM).
#include <sys/types.h>

#include <memory>
#include <string>

typedef struct evp_pkey_st EVP_PKEY;

namespace Skellan {

inline constexpr size_t kUpdateSignatureSize = 64;

struct UpdateKeyDeleter {
  void operator()(EVP_PKEY* key) const;
};
using UpdateKey = std::unique_ptr<EVP_PKEY, UpdateKeyDeleter>;

// Loads an Ed25519 public key in PEM form; null (why says so) when the file
// cannot be read, is not such a key, or may be written by others than root
// and serviceUid.
UpdateKey LoadUpdateKey(const std::string& path, uid_t serviceUid, std::string& why);

// Whether signature (kUpdateSignatureSize bytes) verifies over the whole
// content of the open file fd under key.
bool VerifyUpdateSignature(int fd, const unsigned char* signature, EVP_PKEY* key, std::string& why);

// Whether a file or folder of the update drop is owned by root or serviceUid
// and writable by no one else.
bool IsTrustedOwnerAndMode(uid_t owner, mode_t mode, uid_t serviceUid);

}  // namespace Skellan
