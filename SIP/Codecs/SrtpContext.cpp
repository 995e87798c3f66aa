// SRTP and SRTCP under SDES keys: key derivation, AES counter mode and
// HMAC-SHA1 through OpenSSL EVP, index estimation and replay windows.
#include "SIP/Codecs/SrtpContext.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>
#include <vector>

#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/Random.h"
#include "SIP/Codecs/ByteOrder.h"
#include "SIP/Codecs/RTCPPacket.h"
#include "SIP/Codecs/RTPPacket.h"

// Packets pass through two layers. The packet methods copy an RTP or RTCP object into a flat wire
// buffer, and the buffer methods encrypt, sign, check or decrypt that buffer in place. Each
// direction has its own state and lock, and its session keys are derived from the master key by
// the first packet that needs them. Setting a different master key discards the derived keys, so
// the next packet derives again. Sending encrypts first and then signs the ciphertext, while
// receiving estimates the index, tests the replay window, checks the tag, decrypts, and only then
// records the index.
SAL_LOG_CHANNEL(getLogSrtp, "srtp.context")

namespace SIP {

namespace {

// Fetched once, on first use, and kept for the life of the process; C++ makes the static's
// initialisation thread-safe. A failed fetch is remembered too, and newHmac then returns null each
// time.
EVP_MAC* hmacAlgorithm() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

// Sets cipher and key but no counter block; ctrXor supplies that for each packet. The caller owns
// the returned context. An encrypting context serves both directions, because counter mode XORs
// the same key stream either way.
EVP_CIPHER_CTX* newCtrCipher(const uint8_t* key) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx && EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, key, nullptr) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

EVP_MAC_CTX* newHmac(const uint8_t* key, int keyLength) {
  EVP_MAC* mac = hmacAlgorithm();
  if (!mac) return nullptr;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  if (!ctx) return nullptr;
  char digest[] = "SHA1";
  // The parameter constructor takes a non-const char pointer, hence the local array, and a size of
  // 0 makes it measure the string itself. EVP_MAC_init reads the parameters during the call, so
  // both may live on the stack.
  OSSL_PARAM params[2] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(ctx, key, size_t(keyLength), params) != 1) {
    EVP_MAC_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

// XORs the key stream of the counter block into data.
bool ctrXor(EVP_CIPHER_CTX* ctx, const uint8_t iv[16], uint8_t* data, int length) {
  if (length <= 0) return true;
  // Passing only the counter block keeps the key schedule already in the context and restarts the
  // key stream, so packets can be handled in any order. The result is written over the input.
  if (!ctx || EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv) != 1) return false;
  int out = 0;
  return EVP_EncryptUpdate(ctx, data, &out, data, length) == 1;
}

// HMAC-SHA1 of data, followed by `trailer` (4 bytes) when given.
bool hmac(EVP_MAC_CTX* ctx, const uint8_t* data, int length, const uint8_t* trailer, uint8_t out[20]) {
  size_t n = 0;
  // Initialising with a null key restarts the computation under the key given in newHmac, so one
  // context serves packet after packet. It holds running state, so the callers use it under the
  // lock of their direction.
  return ctx && EVP_MAC_init(ctx, nullptr, 0, nullptr) == 1 && EVP_MAC_update(ctx, data, size_t(length)) == 1 &&
         (!trailer || EVP_MAC_update(ctx, trailer, 4) == 1) && EVP_MAC_final(ctx, out, &n, 20) == 1 && n == 20;
}

// The counter block: session salt, SSRC in bytes 4-7, index in bytes 8-13.
void makeIv(uint8_t iv[16], const uint8_t salt[14], uint32_t ssrc, uint64_t index) {
  // Bytes 14 and 15 start at zero because the cipher counts 16-byte blocks there; that gives 65536
  // blocks before the count would carry into the index bytes. As an example, index 0x00010002 (ROC
  // 1, sequence number 2) XORs 2 into byte 13 and 1 into byte 11.
  std::memcpy(iv, salt, 14);
  iv[14] = iv[15] = 0;
  iv[4] ^= uint8_t(ssrc >> 24);
  iv[5] ^= uint8_t(ssrc >> 16);
  iv[6] ^= uint8_t(ssrc >> 8);
  iv[7] ^= uint8_t(ssrc);
  for (int i = 0; i < 6; ++i) iv[13 - i] ^= uint8_t(index >> (8 * i));
}

// Bytes of the RTP header (fixed part, CSRCs, extension); 0 when they do
// not fit in length.
int rtpHeaderLength(const uint8_t* data, int length) {
  // The top two bits must hold RTP version 2. With 2 CSRCs and an extension of one word the length
  // is 12 + 8 = 20, then 4 + 4 more, giving 28. The extension's own length field is read only
  // after its 4-byte header is known to fit.
  if (length < 12 || (data[0] & 0xC0) != 0x80) return 0;
  int n = 12 + 4 * (data[0] & 0x0F);
  if (data[0] & 0x10) {
    if (length < n + 4) return 0;
    n += 4 + 4 * int(wire::get16(data + n + 2));
  }
  return n <= length ? n : 0;
}

// The estimated ROC of RFC 3711 appendix A; -1 before the first cycle.
int64_t estimateRoc(const SrtpCryptoState::Source& s, uint16_t seq) {
  // A source without packets has no sequence number to compare with, so its stored ROC is used,
  // which is 0 for a new source.
  if (s.lastSeq < 0) return int64_t(s.roc);
  const int32_t sl = s.lastSeq;
  // In the lower half only a step back over the wrap is possible: with s_l = 5 and ROC 1, sequence
  // number 65530 is 65525 ahead, more than 32768, so it belongs to ROC 0.
  if (sl < 32768) return (int32_t(seq) - sl > 32768) ? int64_t(s.roc) - 1 : int64_t(s.roc);
  // In the upper half only a step forward over the wrap is possible: with s_l = 65530 and ROC 0,
  // sequence number 5 is below 65530 - 32768 = 32762, so it belongs to ROC 1.
  return (sl - 32768 > int32_t(seq)) ? int64_t(s.roc) + 1 : int64_t(s.roc);
}

// Replay check against a window ending at `highest`; true when new.
bool windowAccepts(int64_t highest, uint64_t window, int64_t index) {
  if (highest < 0 || index > highest) return true;
  const int64_t delta = highest - index;
  // With highest 100, index 37 has delta 63 and is looked up in the last bit, while index 36 has
  // delta 64 and is refused unseen. The test also keeps the shift below the 64 bits of the window,
  // beyond which it would be undefined.
  if (delta >= SrtpContext::kReplayWindow) return false;
  return (window & (uint64_t(1) << delta)) == 0;
}

// Records an index that windowAccepts has let through. That call must come first, since the last
// branch relies on the distance being under 64.
void windowCommit(int64_t& highest, uint64_t& window, int64_t index) {
  if (highest < 0) {
    highest = index;
    window = 1;
  } else if (index > highest) {
    const int64_t shift = index - highest;
    // Bit 0 stands for the new highest index. Going from 10 to 12 turns window 1 into binary 101,
    // where bit 2 is index 10. A jump of 64 or more leaves nothing of the old window, and shifting
    // by that much would be undefined.
    window = shift >= SrtpContext::kReplayWindow ? 1 : ((window << shift) | 1);
    highest = index;
  } else {
    window |= uint64_t(1) << (highest - index);
  }
}

}  // namespace

// ---------------------------------------------------------------------------

void SrtpContext::create(SAL::SmartPtr<SrtpContext>& out, int authAlgorithm, int cryptoTag) {
  out.attach(new SrtpContext(authAlgorithm, cryptoTag));
}

SrtpContext::SrtpContext(int authAlgorithm, int cryptoTag) : m_cryptoTag(cryptoTag), m_authAlgorithm(authAlgorithm) {
  // The master key and salt travel in the SDP: secrets from the strong generator.
  if (!SAL::Math::randomBytes(m_localMasterKey, 16) || !SAL::Math::randomBytes(m_localMasterSalt, 14)) {
    SAL_LOG_ERROR(getLogSrtp, "No random master key could be drawn");
    std::memset(m_localMasterKey, 0, sizeof m_localMasterKey);
    std::memset(m_localMasterSalt, 0, sizeof m_localMasterSalt);
  }
  SAL_LOG_INFO(getLogSrtp, "Encrypt=%s, Auth=%s, Tag=%u", getEncryptAlgorithmName(m_encryptAlgorithm),
               getAuthAlgorithmName(m_authAlgorithm), unsigned(cryptoTag));
}

SrtpContext::~SrtpContext() {
  freeState(m_sendState);
  freeState(m_receiveState);
  OPENSSL_cleanse(m_localMasterKey, sizeof m_localMasterKey);
  OPENSSL_cleanse(m_localMasterSalt, sizeof m_localMasterSalt);
  OPENSSL_cleanse(m_remoteMasterKey, sizeof m_remoteMasterKey);
  OPENSSL_cleanse(m_remoteMasterSalt, sizeof m_remoteMasterSalt);
}

// Drops the contexts and session keys so that derive starts over. The per-SSRC sources and the
// SRTCP index stay as they are; a caller that wants the sources gone clears them itself. The
// OpenSSL free functions accept null, so a state that was never derived can be passed.
void SrtpContext::freeState(SrtpCryptoState& s) {
  EVP_CIPHER_CTX_free(s.rtpCipher);
  EVP_CIPHER_CTX_free(s.rtcpCipher);
  EVP_MAC_CTX_free(s.rtpMac);
  EVP_MAC_CTX_free(s.rtcpMac);
  s.rtpCipher = s.rtcpCipher = nullptr;
  s.rtpMac = s.rtcpMac = nullptr;
  // OPENSSL_cleanse is used because a plain memset of memory that is not read again may be
  // optimised away.
  OPENSSL_cleanse(s.rtpEncryptionKey, sizeof s.rtpEncryptionKey);
  OPENSSL_cleanse(s.rtpAuthKey, sizeof s.rtpAuthKey);
  OPENSSL_cleanse(s.rtcpEncryptionKey, sizeof s.rtcpEncryptionKey);
  OPENSSL_cleanse(s.rtcpAuthKey, sizeof s.rtcpAuthKey);
  s.derived = false;
}

const char* SrtpContext::getEncryptAlgorithmName(int algorithm) {
  return algorithm == ENCRYPT_AES_CM ? "encrypt_algo_aes_cm" : "unknown";
}

const char* SrtpContext::getAuthAlgorithmName(int algorithm) {
  switch (algorithm) {
    case AUTH_HMAC_SHA1_80:
      return "auth_algo_hmac_sha1_80";
    case AUTH_HMAC_SHA1_32:
      return "auth_algo_hmac_sha1_32";
    default:
      return "unknown";
  }
}

void SrtpContext::setRemoteMasterKey(const uint8_t* key, const uint8_t* salt) {
  SAL::MutexLock lock(m_receiveLock);
  // The same key again keeps the streams' rollover counts and replay
  // windows.
  if (std::memcmp(m_remoteMasterKey, key, 16) == 0 && std::memcmp(m_remoteMasterSalt, salt, 14) == 0) return;
  std::memcpy(m_remoteMasterKey, key, 16);
  std::memcpy(m_remoteMasterSalt, salt, 14);
  // Rollover counts and windows belong to the packets sent under the old key. Kept, they could
  // make the first packets under the new key look replayed or give them a wrong ROC.
  freeState(m_receiveState);
  m_receiveState.sources.clear();
}

void SrtpContext::setLocalMasterKey(const uint8_t* key, const uint8_t* salt) {
  SAL::MutexLock lock(m_sendLock);
  std::memcpy(m_localMasterKey, key, 16);
  std::memcpy(m_localMasterSalt, salt, 14);
  // The next protected packet derives from the new key. ROCs and the SRTCP index carry on from
  // their present values.
  freeState(m_sendState);
}

bool SrtpContext::aesCtrKeystream(const uint8_t* key, const uint8_t* iv, uint8_t* out, int length) {
  EVP_CIPHER_CTX* ctx = newCtrCipher(key);
  if (!ctx) return false;
  // XORing the key stream into zeros leaves the key stream itself in out.
  std::memset(out, 0, size_t(length));
  const bool ok = ctrXor(ctx, iv, out, length);
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

bool SrtpContext::deriveSessionKey(const uint8_t* masterKey, const uint8_t* masterSalt, int label, uint8_t* out,
                                   int length) {
  // key_id = label || r with r = 0 (no key derivation rate), aligned to the
  // salt's last 56 bits: the label lands in byte 7.
  uint8_t iv[16] = {};
  std::memcpy(iv, masterSalt, 14);
  iv[7] ^= uint8_t(label);
  return aesCtrKeystream(masterKey, iv, out, length);
}

// The caller holds the lock of the direction that owns the state. Labels 0 to 2 give the RTP
// cipher key, authentication key and salt, and labels 3 to 5 the same for RTCP, so the two
// protocols never share a key stream.
bool SrtpContext::derive(SrtpCryptoState& s, const uint8_t* key, const uint8_t* salt) {
  if (s.derived) return true;
  if (!deriveSessionKey(key, salt, 0, s.rtpEncryptionKey, 16) || !deriveSessionKey(key, salt, 1, s.rtpAuthKey, 20) ||
      !deriveSessionKey(key, salt, 2, s.rtpSalt, 14) || !deriveSessionKey(key, salt, 3, s.rtcpEncryptionKey, 16) ||
      !deriveSessionKey(key, salt, 4, s.rtcpAuthKey, 20) || !deriveSessionKey(key, salt, 5, s.rtcpSalt, 14))
    return false;
  s.rtpCipher = newCtrCipher(s.rtpEncryptionKey);
  s.rtcpCipher = newCtrCipher(s.rtcpEncryptionKey);
  s.rtpMac = newHmac(s.rtpAuthKey, 20);
  s.rtcpMac = newHmac(s.rtcpAuthKey, 20);
  // Set only when all four contexts exist, so a failed setup is tried again with the next packet.
  s.derived = s.rtpCipher && s.rtcpCipher && s.rtpMac && s.rtcpMac;
  if (!s.derived) SAL_LOG_ERROR(getLogSrtp, "Session keys could not be set up");
  return s.derived;
}

// ---------------------------------------------------------------------------
// RTP

bool SrtpContext::protectRtpBuffer(uint8_t* data, int& length, int capacity) {
  if (!hasAuth()) return true;
  const int tagLength = getTagLength();
  const int header = rtpHeaderLength(data, length);
  if (header == 0 || length + tagLength > capacity) return false;
  const uint16_t seq = wire::get16(data + 2);
  const uint32_t ssrc = wire::get32(data + 8);
  SAL::MutexLock lock(m_sendLock);
  if (!derive(m_sendState, m_localMasterKey, m_localMasterSalt)) return false;
  SrtpCryptoState::Source& src = m_sendState.sources[ssrc];
  int64_t v = estimateRoc(src, seq);
  if (v < 0) v = 0;
  src.roc = uint32_t(v);
  // The last number sent is stored even when it goes backwards. After 5 in ROC 1, sending 65530
  // again goes out with ROC 0, and a following 6 returns to ROC 1.
  src.lastSeq = seq;
  const uint64_t index = (uint64_t(uint32_t(v)) << 16) | seq;
  uint8_t iv[16];
  makeIv(iv, m_sendState.rtpSalt, ssrc, index);
  if (!ctrXor(m_sendState.rtpCipher, iv, data + header, length - header)) return false;
  uint8_t roc[4];
  wire::put32(roc, uint32_t(v));
  uint8_t mac[20];
  // The tag covers header, ciphertext and the ROC. The ROC is not transmitted, so a receiver with
  // a different count fails the check.
  if (!hmac(m_sendState.rtpMac, data, length, roc, mac)) return false;
  std::memcpy(data + length, mac, size_t(tagLength));
  length += tagLength;
  return true;
}

bool SrtpContext::unprotectRtpBuffer(uint8_t* data, int& length) {
  if (!hasAuth()) return false;
  const int tagLength = getTagLength();
  const int header = rtpHeaderLength(data, length);
  if (header == 0 || length - tagLength < header) {
    SAL_LOG_WARN(getLogSrtp, "%s(): Cannot authenticate - packet is too small", "srtp_decrypt_rtp_packet");
    return false;
  }
  const uint16_t seq = wire::get16(data + 2);
  const uint32_t ssrc = wire::get32(data + 8);
  SAL::MutexLock lock(m_receiveLock);
  if (!derive(m_receiveState, m_remoteMasterKey, m_remoteMasterSalt)) return false;
  auto found = m_receiveState.sources.find(ssrc);
  // Works on a copy, written back at the end. A forged packet therefore neither changes a known
  // source nor adds an entry for an invented SSRC.
  SrtpCryptoState::Source src = found != m_receiveState.sources.end() ? found->second : SrtpCryptoState::Source();
  const int64_t v = estimateRoc(src, seq);
  if (v < 0 || v > 0xFFFFFFFFll) return false;  // before the first cycle: an old packet
  const int64_t index = (v << 16) | seq;
  // The highest index is rebuilt from its two halves: ROC 1 and last sequence number 5 give 65541.
  // The value -1 tells the window functions that nothing has arrived yet.
  const int64_t highest = src.lastSeq < 0 ? -1 : ((int64_t(src.roc) << 16) | src.lastSeq);
  if (!windowAccepts(highest, src.rtpWindow, index)) {
    SAL_LOG_INFO(getLogSrtp, "Replayed or too old packet SEQ=%hu dropped", seq);
    return false;
  }
  uint8_t roc[4];
  wire::put32(roc, uint32_t(v));
  uint8_t mac[20];
  const int signedLength = length - tagLength;
  // The tag is checked on the ciphertext before any decryption, with the estimated ROC appended as
  // the sender did. CRYPTO_memcmp takes the same time wherever the first difference lies, so
  // timing does not show how much of a tag matched.
  if (!hmac(m_receiveState.rtpMac, data, signedLength, roc, mac) ||
      CRYPTO_memcmp(mac, data + signedLength, size_t(tagLength)) != 0) {
    SAL_LOG_WARN(getLogSrtp, "Integrity check failed for SEQ=%hu ROC=%llu", seq, static_cast<unsigned long long>(v));
    return false;
  }
  uint8_t iv[16];
  makeIv(iv, m_receiveState.rtpSalt, ssrc, uint64_t(index));
  if (!ctrXor(m_receiveState.rtpCipher, iv, data + header, signedLength - header)) return false;
  // Only an authenticated packet moves the highest index and the ROC.
  int64_t h = highest;
  windowCommit(h, src.rtpWindow, index);
  const uint32_t oldRoc = src.roc;
  // A late packet leaves h at the old highest index, so neither ROC nor last sequence number moves
  // back.
  src.roc = uint32_t(h >> 16);
  src.lastSeq = int32_t(h & 0xFFFF);
  if (found != m_receiveState.sources.end() && src.roc != oldRoc)
    SAL_LOG_INFO(getLogSrtp, "Updating remote ROC => %u", src.roc);
  m_receiveState.sources[ssrc] = src;
  length = signedLength;
  return true;
}

bool SrtpContext::protectRtp(RTPPacket& packet) {
  if (!hasAuth()) return true;
  if (!packet.isValid()) {
    SAL_LOG_WARN(getLogSrtp, "Protecting RTP SEQ=%hu failed: not an RTP version 2 packet", packet.getSequenceNumber());
    return false;
  }
  aString wireForm;
  packet.serialize(wireForm);
  int length = wireForm.getLength();
  const int header = packet.getHeaderSize();
  std::vector<uint8_t> buffer(size_t(length + getTagLength()));
  std::memcpy(buffer.data(), wireForm.c_str(), size_t(length));
  if (!protectRtpBuffer(buffer.data(), length, int(buffer.size()))) {
    SAL_LOG_WARN(getLogSrtp, "Protecting RTP SEQ=%hu failed", packet.getSequenceNumber());
    return false;
  }
  // The payload becomes ciphertext plus tag, so 160 bytes grow to 170 with an 80-bit tag. Until
  // this point only the separate buffer was changed.
  packet.payload().assign(reinterpret_cast<const char*>(buffer.data() + header), length - header);
  return true;
}

bool SrtpContext::decrypt_rtp_packet(RTPPacket& packet) {
  if (!packet.isValid() || !hasAuth()) return false;
  aString wireForm;
  packet.serialize(wireForm);
  int length = wireForm.getLength();
  // The tag arrives as the tail of the parsed payload, so a payload shorter than the tag cannot
  // hold one.
  if (length < getTagLength() || packet.getPayload().getLength() < getTagLength()) {
    SAL_LOG_WARN(getLogSrtp, "%s(): Cannot authenticate - packet is too small", "srtp_decrypt_rtp_packet");
    return false;
  }
  uint8_t* data = reinterpret_cast<uint8_t*>(wireForm.at(0));
  if (!unprotectRtpBuffer(data, length)) return false;
  return packet.parse(data, length);
}

// ---------------------------------------------------------------------------
// RTCP

bool SrtpContext::protectRtcpBuffer(uint8_t* data, int& length, int capacity) {
  if (!hasAuth()) return true;
  const int tagLength = getRtcpTagLength();
  if (length < 8 || length + 4 + tagLength > capacity) return false;
  const uint32_t ssrc = wire::get32(data + 4);
  SAL::MutexLock lock(m_sendLock);
  if (!derive(m_sendState, m_localMasterKey, m_localMasterSalt)) return false;
  // The index has 31 bits because the top bit of its word is the encryption flag. The first packet
  // carries 1, and 0x7FFFFFFF is followed by 0. One counter serves all SSRCs sent under this key.
  m_sendState.srtcpIndex = (m_sendState.srtcpIndex + 1) & 0x7FFFFFFF;
  const uint32_t index = m_sendState.srtcpIndex;
  uint8_t iv[16];
  makeIv(iv, m_sendState.rtcpSalt, ssrc, index);
  // The first 8 bytes, the RTCP header and sender SSRC, stay clear since the receiver needs the
  // SSRC for its counter block. The index word is added afterwards, unencrypted but covered by the
  // tag. A 28-byte compound becomes 28 + 4 + 10 = 42 bytes.
  if (!ctrXor(m_sendState.rtcpCipher, iv, data + 8, length - 8)) return false;
  wire::put32(data + length, 0x80000000u | index);
  length += 4;
  uint8_t mac[20];
  if (!hmac(m_sendState.rtcpMac, data, length, nullptr, mac)) return false;
  std::memcpy(data + length, mac, size_t(tagLength));
  length += tagLength;
  return true;
}

bool SrtpContext::unprotectRtcpBuffer(uint8_t* data, int& length) {
  if (!hasAuth()) return false;
  const int tagLength = getRtcpTagLength();
  if (length < 9 || (data[0] & 0xC0) != 0x80 || length < 8 + 4 + tagLength) return false;
  const uint32_t ssrc = wire::get32(data + 4);
  SAL::MutexLock lock(m_receiveLock);
  if (!derive(m_receiveState, m_remoteMasterKey, m_remoteMasterSalt)) return false;
  const int signedLength = length - tagLength;
  uint8_t mac[20];
  if (!hmac(m_receiveState.rtcpMac, data, signedLength, nullptr, mac) ||
      CRYPTO_memcmp(mac, data + signedLength, size_t(tagLength)) != 0) {
    SAL_LOG_WARN(getLogSrtp, "%s(): Integrity check failed for RTCP packet", "srtp_decrypt_rtcp_packet");
    return false;
  }
  const uint32_t word = wire::get32(data + signedLength - 4);
  const int64_t index = int64_t(word & 0x7FFFFFFF);
  // The lookup creates an entry for a new SSRC, which is why it comes after the tag check.
  SrtpCryptoState::Source& src = m_receiveState.sources[ssrc];
  if (!windowAccepts(src.highestRtcpIndex, src.rtcpWindow, index)) {
    SAL_LOG_INFO(getLogSrtp, "Replayed or too old SRTCP index %lld dropped", static_cast<long long>(index));
    return false;
  }
  // With the flag clear the sender signed the packet without encrypting it, so the body is already
  // plain. For a 42-byte packet, signedLength is 32 and 32 - 4 - 8 = 20 bytes are decrypted.
  if (word & 0x80000000u) {
    uint8_t iv[16];
    makeIv(iv, m_receiveState.rtcpSalt, ssrc, uint64_t(index));
    if (!ctrXor(m_receiveState.rtcpCipher, iv, data + 8, signedLength - 4 - 8)) return false;
  }
  windowCommit(src.highestRtcpIndex, src.rtcpWindow, index);
  length = signedLength - 4;
  return true;
}

bool SrtpContext::protectRtcp(RTCPPacket& packet) {
  // Every RTCP packet is protected: a peer under SRTP drops plain RTCP.
  if (!hasAuth()) return true;
  aString wireForm;
  packet.serialize(wireForm);
  int length = wireForm.getLength();
  if (!packet.isVersion2() || length < 8) {
    SAL_LOG_WARN(getLogSrtp, "Protecting RTCP failed: not an RTCP version 2 packet of 8 bytes or more");
    return false;
  }
  std::vector<uint8_t> buffer(size_t(length + 4 + getRtcpTagLength()));
  std::memcpy(buffer.data(), wireForm.c_str(), size_t(length));
  if (!protectRtcpBuffer(buffer.data(), length, int(buffer.size()))) {
    SAL_LOG_WARN(getLogSrtp, "Protecting RTCP failed");
    return false;
  }
  packet.setRaw(aString(reinterpret_cast<const char*>(buffer.data()), length));
  return true;
}

bool SrtpContext::unprotectRtcp(RTCPPacket& packet) {
  const aString* raw = packet.getRaw();
  if (!raw) return false;
  // Decryption runs on a copy, so a refused packet keeps its raw data.
  aString copy = *raw;
  int length = copy.getLength();
  if (length < 9) return false;
  uint8_t* data = reinterpret_cast<uint8_t*>(copy.at(0));
  if (!unprotectRtcpBuffer(data, length)) return false;
  // Arrival time and source describe the reception, not the wire data, so they are saved and put
  // back whatever parse does to them.
  const uint64_t arrival = packet.arrivalMs;
  const SAL::Host source = packet.source;
  const bool ok = packet.parse(data, length);
  packet.arrivalMs = arrival;
  packet.source = source;
  return ok;
}

}  // namespace SIP
