#pragma once
// Test peer: one libsrtp2 session (through its public API only), used to
// check our SRTP and SRTCP against an independent implementation.
#include <srtp2/srtp.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

namespace mediatest {

class LibSrtpPeer {
 public:
  // keySalt: 16 key bytes then 14 salt bytes. tag32: the 32-bit SRTP tag
  // (SRTCP keeps 80 bits).
  LibSrtpPeer(const uint8_t* keySalt, bool tag32, bool inbound) {
    static std::once_flag once;
    std::call_once(once, [] { srtp_init(); });
    std::memcpy(m_key, keySalt, 30);
    srtp_policy_t policy;
    std::memset(&policy, 0, sizeof policy);
    if (tag32)
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&policy.rtp);
    else
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    policy.ssrc.type = inbound ? ssrc_any_inbound : ssrc_any_outbound;
    policy.key = m_key;
    policy.window_size = 128;
    policy.allow_repeat_tx = 0;
    policy.next = nullptr;
    m_ok = srtp_create(&m_session, &policy) == srtp_err_status_ok;
  }
  ~LibSrtpPeer() {
    if (m_ok) srtp_dealloc(m_session);
  }
  LibSrtpPeer(const LibSrtpPeer&) = delete;
  LibSrtpPeer& operator=(const LibSrtpPeer&) = delete;

  bool ok() const { return m_ok; }
  // Each answers the status (0 = ok) and changes bytes in place.
  int protect(std::string& bytes) { return run(bytes, &srtp_protect); }
  int unprotect(std::string& bytes) { return run(bytes, &srtp_unprotect); }
  int protectRtcp(std::string& bytes) { return run(bytes, &srtp_protect_rtcp); }
  int unprotectRtcp(std::string& bytes) { return run(bytes, &srtp_unprotect_rtcp); }

 private:
  template <class Fn>
  int run(std::string& bytes, Fn fn) {
    std::string buffer = bytes;
    buffer.resize(bytes.size() + SRTP_MAX_TRAILER_LEN + 16);
    int len = int(bytes.size());
    const int status = int(fn(m_session, buffer.data(), &len));
    if (status == 0) bytes = buffer.substr(0, size_t(len));
    return status;
  }

  uint8_t m_key[30];
  srtp_t m_session = nullptr;
  bool m_ok = false;
};

}  // namespace mediatest
