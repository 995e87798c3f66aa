#pragma once
// Message digests and keyed hashes: MD5 (RFC 1321), SHA-1 (FIPS 180-1),
// HMAC (RFC 2104) over either digest, the HTTP digest AKAv2 password
// (RFC 4169), digests of whole files, and the RC4 stream cipher.
//
// The digests and HMAC run on OpenSSL's EVP interfaces; RC4 is our own small
// implementation (OpenSSL 3 keeps it only in the legacy provider). Hex output
// is lower-case. No shared state: every context belongs to its caller.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "SAL/Containers/aString.h"

namespace SAL {

// One table of operations a digest kind, used by HMAC and digestFile.
struct DigestDescriptor {
  int md_size;     // digest size in bytes
  int block_size;  // block size in bytes
  // Creates a fresh, initialised context into the slot; false (slot null) on failure.
  bool (*create)(void** slot);
  void (*destroy)(void* ctx);
  void (*init)(void* ctx);
  void (*update)(void* ctx, const void* data, size_t length);
  // Writes md_size bytes; the context must be initialised again before reuse.
  void (*final)(void* ctx, uint8_t* out);
  const char* name;  // OpenSSL's name of the digest ("MD5", "SHA1")
};

// The update function digestFile feeds.
using DigestUpdateFn = void (*)(void* ctx, const void* data, size_t length);

// Opens the file for reading and calls update (ctx, chunk, length) with each
// chunk read. Nothing happens for a null path or a file that cannot be opened.
// The chunk size follows the file's size (size / 10 rounded up to a multiple
// of 1024, within 4096..32768 and never above the size; 128 for an empty
// file, 32768 when the size is unknown).
void digestFile(void* ctx, DigestUpdateFn update, const char* path);
// The chunk size digestFile uses for a file of the given size (-1: unknown).
int digestFileChunkSize(int64_t fileSize);

class MD5 {
 public:
  static constexpr int DIGEST_SIZE = 16;

  static void digest(const void* bytes, size_t length, uint8_t out[DIGEST_SIZE]);
  // A null text counts as empty.
  static void digest(const char* text, uint8_t out[DIGEST_SIZE]);
  // 32 lower-case hex digits.
  static void hexDigest(const aString& text, aString& out);
  static void hexDigest(const void* bytes, size_t length, aString& out);
  // 32 hex digits, or the 16 raw bytes as a string of length 16.
  static void digestString(const char* text, aString& out, bool hex);
  // The MD5 of the file's contents, hex or raw (an unreadable file gives the
  // digest of nothing). Returns true.
  static bool fileDigest(const char* path, aString& out, bool hex);
};

class SHA1 {
 public:
  static constexpr int DIGEST_SIZE = 20;

  SHA1();  // usable at once
  ~SHA1();
  SHA1(const SHA1&) = delete;
  SHA1& operator=(const SHA1&) = delete;

  // Starts over (the context is reused, or created when there was none).
  void reset();
  // Nothing happens without a context.
  void update(const void* bytes, size_t length);
  // Writes the 20 bytes, then starts over.
  void final(uint8_t out[DIGEST_SIZE]);

  // The 20 raw bytes as a string; true when not empty. out is emptied first.
  static bool digest(const void* bytes, size_t length, aString& out);
  // 40 lower-case hex digits of the file's contents; true when not empty.
  static bool fileHexDigest(const char* path, aString& out);
  // Feeds the file's contents into the context. Returns true.
  static bool updateFromFile(SHA1& ctx, const char* path);

 private:
  void* m_ctx = nullptr;  // EVP_MD_CTX, owned
};

// HMAC state: created by init, freed by the next init on the same slot, by
// compute, or by destroy.
class HMAC {
 public:
  static const DigestDescriptor* md5Descriptor();
  static const DigestDescriptor* sha1Descriptor();

  // Frees a state already in the slot, then creates a new one keyed with the key.
  // The slot stays null when that fails.
  static void init(HMAC** slot, const void* key, size_t keyLength, const DigestDescriptor* md);
  // Assert "state" when the slot is empty.
  static void update(HMAC** slot, const void* data, size_t length);
  // Writes md_size bytes to out and their number to outLength (0 and assert
  // "state" when the slot is empty). The state must be initialised again to reuse it.
  static void final(HMAC** slot, uint8_t* out, unsigned* outLength);
  // Frees the state in the slot (null is allowed) and empties the slot.
  static void destroy(HMAC** slot);

  // One-shot keyed hash, written as lower-case hex or raw bytes.
  static void compute(const DigestDescriptor* md, const void* key, size_t keyLength, const void* data,
                      size_t dataLength, aString& out, bool hex);
  static void sha1(const void* key, size_t keyLength, const void* data, size_t dataLength, aString& out,
                   bool hex);

  HMAC(const HMAC&) = delete;
  HMAC& operator=(const HMAC&) = delete;

 private:
  HMAC() = default;
  ~HMAC();
  const DigestDescriptor* m_md = nullptr;
  void* m_ctx = nullptr;  // EVP_MAC_CTX, owned
};

// HMAC-MD5 of "http-digest-akav2-password" under the key (RES joined with IK
// and CK), as 16 raw bytes; Base64 of them is the RFC 4169 password.
void httpDigestAkav2Password(const void* key, size_t keyLength, aString& out);

// The RC4 stream cipher.
class RC4 {
 public:
  RC4();
  ~RC4();
  RC4(const RC4&) = delete;
  RC4& operator=(const RC4&) = delete;

  // Runs the key schedule over the keyDataSize bytes given (bytes past 256
  // have no effect). Asserts "keyData && keyDataSize > 0" and changes nothing
  // for a null or empty key.
  void setKey(const void* keyData, int keyDataSize);
  // XORs the key stream into in, writing out (which may equal in); nothing
  // for a length of 0 or less.
  void process(void* out, const void* in, int length);

 private:
  struct Key {
    uint8_t x;
    uint8_t y;
    uint8_t s[256];
  };
  std::unique_ptr<Key> m_key;
};

}  // namespace SAL
