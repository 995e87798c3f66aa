/*
 * Computes MD5 and SHA-1 digests and HMACs through OpenSSL, and runs the RC4 stream cipher in its
 * own code. Plain digests go through a descriptor, a table of create, update, final and destroy
 * functions working on an untyped context, so the memory and file helpers serve both algorithms.
 * HMAC takes only the name and output size from the descriptor and leaves the hashing to OpenSSL's
 * MAC interface; its state lives behind the caller's pointer and goes through init, update, final
 * and destroy in that order. RC4 needs its key set before data is processed, and its state carries
 * on from call to call.
 */
#include "SAL/Utils/Digest.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstring>

#include "SAL/Log/Assert.h"
#include "SAL/OS/File.h"
#include "SAL/Utils/Base64.h"

namespace SAL {

namespace {

// The fetched digest implementations, looked up once per process and kept.
const EVP_MD* fetchMd(const char* name) {
  // A failed fetch is remembered too: the callers keep the null in a static, and evpCreate then
  // fails on each call.
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  SAL_ASSERT_MSG(md != nullptr, "md");
  return md;
}
const EVP_MD* md5Md() {
  static const EVP_MD* md = fetchMd("MD5");
  return md;
}
const EVP_MD* sha1Md() {
  static const EVP_MD* md = fetchMd("SHA1");
  return md;
}
EVP_MAC* hmacMac() {
  static EVP_MAC* mac = [] {
    EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    SAL_ASSERT_MSG(m != nullptr, "mac");
    return m;
  }();
  return mac;
}

// --- descriptor operations over EVP_MD_CTX --------------------------------------
template <const EVP_MD* (*Md)()>
bool evpCreate(void** slot) {
  *slot = nullptr;
  const EVP_MD* md = Md();
  if (!md) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return false;
  // The context reaches the slot only once it is initialised, so a non-null slot can be updated at
  // once; on failure the slot stays null and nothing leaks.
  if (EVP_DigestInit_ex2(ctx, md, nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    return false;
  }
  *slot = ctx;
  return true;
}
void evpDestroy(void* ctx) { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx)); }
template <const EVP_MD* (*Md)()>
void evpInit(void* ctx) {
  EVP_DigestInit_ex2(static_cast<EVP_MD_CTX*>(ctx), Md(), nullptr);
}
void evpUpdate(void* ctx, const void* data, size_t length) {
  // A zero length returns before OpenSSL is called, so a null data pointer is fine with it.
  if (length) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx), data, length);
}
void evpFinal(void* ctx, uint8_t* out) { EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx), out, nullptr); }

// The name is what HMAC::init passes to OpenSSL to select the hash, and md_size is the number of
// bytes final writes, so both must match the functions in the same entry.
const DigestDescriptor kMd5Descriptor = {16, 64, evpCreate<md5Md>, evpDestroy, evpInit<md5Md>,
                                         evpUpdate, evpFinal, "MD5"};
const DigestDescriptor kSha1Descriptor = {20, 64, evpCreate<sha1Md>, evpDestroy, evpInit<sha1Md>,
                                          evpUpdate, evpFinal, "SHA1"};

// One-shot digest of memory into out (md_size bytes).
void digestMemory(const DigestDescriptor& d, const void* bytes, size_t length, uint8_t* out) {
  void* ctx = nullptr;
  if (!d.create(&ctx)) {
    // Without a context the output is zeroed, so callers never read uninitialised bytes.
    std::memset(out, 0, size_t(d.md_size));
    return;
  }
  d.update(ctx, bytes, length);
  d.final(ctx, out);
  d.destroy(ctx);
}

// Digest of a file's contents (of nothing when it cannot be read).
bool digestOfFile(const DigestDescriptor& d, const char* path, uint8_t* out) {
  void* ctx = nullptr;
  // False means only that no context could be made, and out is then untouched. A file that cannot
  // be opened still gives true.
  if (!d.create(&ctx)) return false;
  digestFile(ctx, d.update, path);
  d.final(ctx, out);
  d.destroy(ctx);
  return true;
}

void writeDigest(const uint8_t* bytes, int length, aString& out, bool hex) {
  // The raw form passes its length explicitly because a digest may contain zero bytes.
  if (hex)
    Hex::encode(bytes, length, out);
  else
    out.assign(reinterpret_cast<const char*>(bytes), length);
}

}  // namespace

// --- files ---------------------------------------------------------------------------
int digestFileChunkSize(int64_t fileSize) {
  // An unknown size gets the largest chunk. A reported size of 0 still gets a 128-byte buffer, so
  // digestFile makes a read attempt.
  if (fileSize < 0) return 32768;
  if (fileSize < 1) return 128;
  // A tenth of the file, rounded up to whole KiB, then held between 4096 and 32768 and never above
  // the file size. For 100000 bytes: 10000 rounds up to 10240, which is used. For 500 bytes: 50
  // becomes 1024, is raised to 4096, then cut to 500.
  int64_t chunk = (fileSize / 10 + 1023) / 1024 * 1024;
  chunk = std::clamp<int64_t>(chunk, 4096, 32768);
  return int(std::min(chunk, fileSize));
}

void digestFile(void* ctx, DigestUpdateFn update, const char* path) {
  if (!path || !update) return;
  File file;
  if (!file.open(path, File::MODE_READ_EXISTING)) return;
  int64_t size = -1;
  if (!file.getSize(size)) size = -1;
  const int chunk = digestFileChunkSize(size);
  uint8_t* buffer = new uint8_t[size_t(chunk) + 32];
  for (;;) {
    const int n = file.read(buffer, chunk);
    if (n <= 0) break;
    update(ctx, buffer, size_t(n));
    // A short read is taken as the end of the file. A file that is an exact multiple of the chunk
    // ends on the next read, which returns 0.
    if (n < chunk) break;
  }
  delete[] buffer;
}

// --- MD5 -------------------------------------------------------------------------------
void MD5::digest(const void* bytes, size_t length, uint8_t out[DIGEST_SIZE]) {
  digestMemory(kMd5Descriptor, bytes, length, out);
}

void MD5::digest(const char* text, uint8_t out[DIGEST_SIZE]) {
  // A null text is hashed as an empty one.
  if (!text) text = "";
  digest(text, std::strlen(text), out);
}

// Uses the stored length, so zero bytes inside the text are hashed too, whereas digest(const
// char*) stops at the first one.
void MD5::hexDigest(const aString& text, aString& out) { hexDigest(text.c_str(), size_t(text.length()), out); }

void MD5::hexDigest(const void* bytes, size_t length, aString& out) {
  uint8_t d[DIGEST_SIZE];
  digest(bytes, length, d);
  Hex::encode(d, DIGEST_SIZE, out);
}

void MD5::digestString(const char* text, aString& out, bool hex) {
  uint8_t d[DIGEST_SIZE];
  digest(text, d);
  writeDigest(d, DIGEST_SIZE, out, hex);
}

bool MD5::fileDigest(const char* path, aString& out, bool hex) {
  // Zero-filled because digestOfFile leaves the array alone when it cannot create a context.
  uint8_t d[DIGEST_SIZE] = {};
  digestOfFile(kMd5Descriptor, path, d);
  writeDigest(d, DIGEST_SIZE, out, hex);
  return true;
}

// --- SHA-1 -----------------------------------------------------------------------------
SHA1::SHA1() { kSha1Descriptor.create(&m_ctx); }

SHA1::~SHA1() {
  if (m_ctx) kSha1Descriptor.destroy(m_ctx);
}

// The context is started over in place: OpenSSL keeps its allocations
// for the next digest.
void SHA1::reset() {
  // Without a context, creation is tried again here, so an object whose constructor failed to get
  // one can still recover.
  if (m_ctx)
    kSha1Descriptor.init(m_ctx);
  else
    kSha1Descriptor.create(&m_ctx);
}

void SHA1::update(const void* bytes, size_t length) {
  if (m_ctx) kSha1Descriptor.update(m_ctx, bytes, length);
}

void SHA1::final(uint8_t out[DIGEST_SIZE]) {
  if (m_ctx)
    kSha1Descriptor.final(m_ctx, out);
  else
    std::memset(out, 0, DIGEST_SIZE);
  // A finished OpenSSL context takes no more data until it is initialised again; doing that here
  // lets the object start its next digest straight away.
  reset();
}

bool SHA1::digest(const void* bytes, size_t length, aString& out) {
  out.empty();
  uint8_t d[DIGEST_SIZE];
  digestMemory(kSha1Descriptor, bytes, length, d);
  out.assign(reinterpret_cast<const char*>(d), DIGEST_SIZE);
  return !out.isEmpty();
}

bool SHA1::fileHexDigest(const char* path, aString& out) {
  out.empty();
  uint8_t d[DIGEST_SIZE];
  if (digestOfFile(kSha1Descriptor, path, d)) Hex::encode(d, DIGEST_SIZE, out);
  return !out.isEmpty();
}

bool SHA1::updateFromFile(SHA1& ctx, const char* path) {
  // Adds the file to the running digest without finishing it, so it can be mixed with update calls
  // before final.
  if (ctx.m_ctx) digestFile(ctx.m_ctx, kSha1Descriptor.update, path);
  return true;
}

// --- HMAC ------------------------------------------------------------------------------
const DigestDescriptor* HMAC::md5Descriptor() { return &kMd5Descriptor; }
const DigestDescriptor* HMAC::sha1Descriptor() { return &kSha1Descriptor; }

HMAC::~HMAC() { EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX*>(m_ctx)); }

void HMAC::destroy(HMAC** slot) {
  if (!slot) return;
  delete *slot;
  *slot = nullptr;
}

void HMAC::init(HMAC** slot, const void* key, size_t keyLength, const DigestDescriptor* md) {
  if (!slot) return;
  // Any earlier state is freed first, so the slot must hold null or a live HMAC. It stays null on
  // every failure below, which is how update and final notice that init failed.
  destroy(slot);
  if (!md || !md->name) {
    SAL_REPORT("md");
    return;
  }
  EVP_MAC* mac = hmacMac();
  if (!mac) return;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  if (!ctx) return;
  OSSL_PARAM params[2];
  params[0] = OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(md->name), 0);
  params[1] = OSSL_PARAM_construct_end();
  // A null key would mean "keep the previous key": an empty key is passed as
  // a valid pointer with length 0.
  static const uint8_t kNoKey = 0;
  const uint8_t* k = (key && keyLength) ? static_cast<const uint8_t*>(key) : &kNoKey;
  if (EVP_MAC_init(ctx, k, key ? keyLength : 0, params) != 1) {
    EVP_MAC_CTX_free(ctx);
    return;
  }
  HMAC* state = new HMAC;
  state->m_md = md;
  state->m_ctx = ctx;
  *slot = state;
}

void HMAC::update(HMAC** slot, const void* data, size_t length) {
  if (!slot || !*slot) {
    SAL_REPORT("state");
    return;
  }
  if (length) EVP_MAC_update(static_cast<EVP_MAC_CTX*>((*slot)->m_ctx), static_cast<const uint8_t*>(data), length);
}

void HMAC::final(HMAC** slot, uint8_t* out, unsigned* outLength) {
  if (!slot || !*slot) {
    SAL_REPORT("state");
    if (outLength) *outLength = 0;
    return;
  }
  HMAC* state = *slot;
  size_t written = 0;
  const size_t size = size_t(state->m_md->md_size);
  // The caller's buffer must hold md_size bytes. The state is not freed here: it remains in the
  // slot until destroy or the next init.
  if (EVP_MAC_final(static_cast<EVP_MAC_CTX*>(state->m_ctx), out, &written, size) != 1) written = 0;
  if (outLength) *outLength = unsigned(written);
}

void HMAC::compute(const DigestDescriptor* md, const void* key, size_t keyLength, const void* data,
                   size_t dataLength, aString& out, bool hex) {
  out.empty();
  if (!md) {
    SAL_REPORT("md");
    return;
  }
  SAL_ASSERT(md->md_size < 48);
  // Keeps the digest within the 48-byte buffer below, since final may write up to md_size bytes.
  if (md->md_size >= 48) return;
  uint8_t digest[48];
  unsigned length = 0;
  HMAC* state = nullptr;
  init(&state, key, keyLength, md);
  update(&state, data, dataLength);
  final(&state, digest, &length);
  destroy(&state);
  // If init failed, the slot is null, final sets length to 0 and out stays empty.
  if (length) writeDigest(digest, int(length), out, hex);
}

void HMAC::sha1(const void* key, size_t keyLength, const void* data, size_t dataLength, aString& out,
                bool hex) {
  compute(&kSha1Descriptor, key, keyLength, data, dataLength, out, hex);
}

void httpDigestAkav2Password(const void* key, size_t keyLength, aString& out) {
  static const char kText[] = "http-digest-akav2-password";  // 26 bytes
  // The minus 1 leaves out the terminating zero, so 26 of the array's 27 bytes are authenticated.
  // The result is the raw 16-byte MAC, not hex.
  HMAC::compute(&kMd5Descriptor, key, keyLength, kText, sizeof kText - 1, out, false);
}

// --- RC4 -------------------------------------------------------------------------------
RC4::RC4() : m_key(std::make_unique<Key>()) {
  m_key->x = 0;
  m_key->y = 0;
  for (int i = 0; i < 256; ++i) m_key->s[i] = uint8_t(i);
}

RC4::~RC4() = default;

void RC4::setKey(const void* keyData, int keyDataSize) {
  // A rejected key leaves the current cipher state as it was.
  if (!keyData || keyDataSize <= 0) {
    SAL_REPORT("keyData && keyDataSize > 0");
    return;
  }
  const uint8_t* k = static_cast<const uint8_t*>(keyData);
  uint8_t* s = m_key->s;
  for (int i = 0; i < 256; ++i) s[i] = uint8_t(i);
  uint8_t j = 0;
  for (int i = 0; i < 256; ++i) {
    // The key repeats over the 256 steps, and j wraps modulo 256 through uint8_t. With key bytes
    // 1, 2, 3: step 0 gives j = 0+0+1 = 1 and swaps s[0] with s[1]; step 1 gives j = 1+0+2 = 3 and
    // swaps s[1] with s[3]. Key bytes after the 256th have no effect.
    j = uint8_t(j + s[i] + k[i % keyDataSize]);
    std::swap(s[i], s[j]);
  }
  m_key->x = 0;
  m_key->y = 0;
}

void RC4::process(void* out, const void* in, int length) {
  if (length <= 0 || !out || !in) return;
  const uint8_t* src = static_cast<const uint8_t*>(in);
  uint8_t* dst = static_cast<uint8_t*>(out);
  uint8_t x = m_key->x;
  uint8_t y = m_key->y;
  uint8_t* s = m_key->s;
  for (int i = 0; i < length; ++i) {
    x = uint8_t(x + 1);
    y = uint8_t(y + s[x]);
    std::swap(s[x], s[y]);
    // XOR makes encryption and decryption the same operation, given the same key and stream
    // position. Each input byte is read before its output is written, so out may equal in.
    dst[i] = uint8_t(src[i] ^ s[uint8_t(s[x] + s[y])]);
  }
  // Saving the position lets the next call continue the keystream: processing 10 bytes and then 20
  // gives the same result as 30 at once. Call setKey to start over.
  m_key->x = x;
  m_key->y = y;
}

}  // namespace SAL
