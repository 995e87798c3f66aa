#pragma once
// SRTP and SRTCP (AES counter mode with HMAC-SHA1, 80- or 32-bit tags) for
// one media stream under SDES keys: the local master key and salt, drawn
// from the strong generator and sent in the local SDP, the remote ones
// taken from the peer's SDP, and one cryptographic state per direction.
// Received packets pass a replay window of 64 (RTP index and SRTCP index,
// per SSRC); the highest index and the roll-over counter move only after
// the tag checks passed.
#include <cstdint>
#include <map>

#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SAL/OS/Mutex.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;
typedef struct evp_mac_ctx_st EVP_MAC_CTX;

namespace SIP {

class RTPPacket;
class RTCPPacket;

// Session keys and per-SSRC indices of one direction.
struct SrtpCryptoState {
  uint8_t rtpEncryptionKey[16] = {};
  uint8_t rtpAuthKey[20] = {};
  uint8_t rtpSalt[14] = {};
  uint8_t rtcpEncryptionKey[16] = {};
  uint8_t rtcpAuthKey[20] = {};
  uint8_t rtcpSalt[14] = {};
  bool derived = false;
  uint32_t srtcpIndex = 0;  // last SRTCP index sent (sending state)

  // Per SSRC: the highest sequence number s_l and ROC, the replay window of
  // the RTP index and the one of the SRTCP index.
  struct Source {
    int32_t lastSeq = -1;  // s_l; -1 = nothing yet
    uint32_t roc = 0;
    uint64_t rtpWindow = 0;  // bit n: highest index - n seen
    int64_t highestRtcpIndex = -1;
    uint64_t rtcpWindow = 0;
  };
  std::map<uint32_t, Source> sources;

  EVP_CIPHER_CTX* rtpCipher = nullptr;
  EVP_CIPHER_CTX* rtcpCipher = nullptr;
  EVP_MAC_CTX* rtpMac = nullptr;
  EVP_MAC_CTX* rtcpMac = nullptr;
};

class SrtpContext : public virtual SAL::RefCounter {
 public:
  enum : int { ENCRYPT_AES_CM = 1, AUTH_HMAC_SHA1_80 = 1, AUTH_HMAC_SHA1_32 = 2 };
  enum : int { kReplayWindow = 64, kMaxPacket = 8192 };

  static void create(SAL::SmartPtr<SrtpContext>& out, int authAlgorithm, int cryptoTag);
  SrtpContext(int authAlgorithm, int cryptoTag);
  ~SrtpContext() override;

  // RTP: encrypts the payload and appends the tag (sending). False when the
  // packet could not be protected (it is left as it was and must not be
  // sent); true also when the context has no known suite (nothing to do).
  bool protectRtp(RTPPacket& packet);
  // RTP: checks the tag and the replay window, removes the tag and
  // decrypts; false = drop. Padding is removed after decryption.
  bool decrypt_rtp_packet(RTPPacket& packet);
  bool unprotectRtp(RTPPacket& packet) { return decrypt_rtp_packet(packet); }
  // SRTCP: the packet's raw data becomes the protected compound. False, as
  // for RTP, when the packet could not be protected.
  bool protectRtcp(RTCPPacket& packet);
  // SRTCP: checks and decrypts the packet's raw data, then parses it.
  bool unprotectRtcp(RTCPPacket& packet);

  // The same on wire buffers (len in/out; room for the tag and the index).
  bool protectRtpBuffer(uint8_t* data, int& length, int capacity);
  bool unprotectRtpBuffer(uint8_t* data, int& length);
  bool protectRtcpBuffer(uint8_t* data, int& length, int capacity);
  bool unprotectRtcpBuffer(uint8_t* data, int& length);

  const uint8_t* getLocalMasterKey() const { return m_localMasterKey; }
  const uint8_t* getLocalMasterSalt() const { return m_localMasterSalt; }
  // The peer's key and salt (16 and 14 bytes); a different key has the
  // receive keys derived again at the next packet, the same one changes
  // nothing.
  void setRemoteMasterKey(const uint8_t* key, const uint8_t* salt);
  // Replaces the local key and salt (a key the session must reuse).
  void setLocalMasterKey(const uint8_t* key, const uint8_t* salt);

  int getCryptoTag() const { return m_cryptoTag; }
  void setCryptoTag(int tag) { m_cryptoTag = tag; }
  int getAuthAlgorithm() const { return m_authAlgorithm; }
  int getTagLength() const { return m_authAlgorithm == AUTH_HMAC_SHA1_32 ? 4 : 10; }
  // SRTCP carries an 80-bit tag under both suites (the 32-bit suite
  // shortens the SRTP tag only).
  int getRtcpTagLength() const { return 10; }
  bool hasAuth() const { return m_authAlgorithm == AUTH_HMAC_SHA1_80 || m_authAlgorithm == AUTH_HMAC_SHA1_32; }

  static const char* getEncryptAlgorithmName(int algorithm);
  static const char* getAuthAlgorithmName(int algorithm);

  // Key derivation of RFC 3711 (key derivation rate 0): the session value
  // of `label` from a master key and salt.
  static bool deriveSessionKey(const uint8_t* masterKey, const uint8_t* masterSalt, int label, uint8_t* out, int length);
  // AES-128 counter-mode key stream from a 16-byte initial counter block.
  static bool aesCtrKeystream(const uint8_t* key, const uint8_t* iv, uint8_t* out, int length);

 private:
  bool derive(SrtpCryptoState& state, const uint8_t* key, const uint8_t* salt);
  static void freeState(SrtpCryptoState& state);

  uint8_t m_localMasterKey[16];
  uint8_t m_localMasterSalt[14];
  uint8_t m_remoteMasterKey[16] = {};
  uint8_t m_remoteMasterSalt[14] = {};
  int m_cryptoTag;
  int m_encryptAlgorithm = ENCRYPT_AES_CM;
  int m_authAlgorithm;
  SAL::Mutex m_sendLock;     // guards m_sendState and the local key
  SAL::Mutex m_receiveLock;  // guards m_receiveState and the remote key
  SrtpCryptoState m_sendState;
  SrtpCryptoState m_receiveState;
};

}  // namespace SIP
