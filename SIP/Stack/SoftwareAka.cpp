// MILENAGE on OpenSSL's AES-128 and the two AKA providers.
#include "SIP/Stack/SoftwareAka.h"

#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "SAL/Log/LogChannel.h"

// Answers AKA challenges by computing MILENAGE locally. A challenge pads the stored key to 16
// octets and runs f2345 on RAND, which gives the response values and the AK that masks the
// sequence number. With that number recovered from AUTN, f1 recomputes the network's MAC, and its
// comparison decides the result handed to the handler. Both functions build on one AES block
// helper and derive OPc afresh, so they share no state; HardwareAka skips all this and reports
// failure.
SAL_LOG_CHANNEL(getAkaLog, "sip.aka")

namespace SIP {

namespace {

// One AES-128 block under K, with a cipher context of its own.
class AesBlock {
 public:
  // A failed allocation or key setup leaves m_ok false, so the failure shows up as false from
  // encrypt.
  explicit AesBlock(const uint8_t k[16]) : m_ctx(EVP_CIPHER_CTX_new()) {
    if (m_ctx && EVP_EncryptInit_ex(m_ctx, EVP_aes_128_ecb(), nullptr, k, nullptr) == 1)
      m_ok = EVP_CIPHER_CTX_set_padding(m_ctx, 0) == 1;
  }
  ~AesBlock() { EVP_CIPHER_CTX_free(m_ctx); }
  // A copy would free the same context twice.
  AesBlock(const AesBlock&) = delete;
  AesBlock& operator=(const AesBlock&) = delete;

  // ECB chains nothing between blocks, so one context serves several independent calls.
  bool encrypt(const uint8_t in[16], uint8_t out[16]) {
    if (!m_ok) return false;
    int length = 0;
    if (EVP_EncryptUpdate(m_ctx, out, &length, in, 16) != 1 || length != 16) return false;
    return true;
  }

 private:
  EVP_CIPHER_CTX* m_ctx;
  bool m_ok = false;
};

// OPc = E_K(OP) XOR OP. The two buffers must differ: encrypting in place would overwrite op before
// the XOR reads it.
bool computeOpc(AesBlock& aes, const uint8_t op[16], uint8_t opc[16]) {
  if (!aes.encrypt(op, opc)) return false;
  for (int i = 0; i < 16; ++i) opc[i] ^= op[i];
  return true;
}

}  // namespace

bool Milenage::f1(const uint8_t k[16], const uint8_t op[16], const uint8_t rand[16], const uint8_t sqn[6],
                  const uint8_t amf[2], uint8_t macA[8]) {
  AesBlock aes(k);
  uint8_t opc[16], temp[16], in1[16], out[16];
  if (!computeOpc(aes, op, opc)) return false;
  uint8_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = rand[i] ^ opc[i];
  if (!aes.encrypt(x, temp)) return false;
  // IN1 is SQN, AMF, SQN, AMF: 6 + 2 + 6 + 2 = 16 octets.
  memcpy(in1, sqn, 6);
  memcpy(in1 + 6, amf, 2);
  memcpy(in1 + 8, sqn, 6);
  memcpy(in1 + 14, amf, 2);
  // OUT1 = E_K(TEMP XOR rot(IN1 XOR OPc, r1) XOR c1) XOR OPc, r1 = 64 bits, c1 = 0.
  uint8_t block[16];
  // Rotating by 8 octets swaps the halves: octet 10 lands at (10 + 8) % 16 = 2.
  for (int i = 0; i < 16; ++i) block[(i + 8) % 16] = in1[i] ^ opc[i];
  for (int i = 0; i < 16; ++i) block[i] ^= temp[i];
  if (!aes.encrypt(block, out)) return false;
  for (int i = 0; i < 8; ++i) macA[i] = out[i] ^ opc[i];
  OPENSSL_cleanse(opc, sizeof opc);
  OPENSSL_cleanse(temp, sizeof temp);
  OPENSSL_cleanse(out, sizeof out);
  return true;
}

bool Milenage::f2345(const uint8_t k[16], const uint8_t op[16], const uint8_t rand[16], uint8_t res[8],
                     uint8_t ck[16], uint8_t ik[16], uint8_t ak[6]) {
  AesBlock aes(k);
  uint8_t opc[16], temp[16], out[16];
  if (!computeOpc(aes, op, opc)) return false;
  uint8_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = rand[i] ^ opc[i];
  if (!aes.encrypt(x, temp)) return false;
  // The output functions take E_K(RAND XOR OPc) XOR OPc, rotated, with a constant.
  uint8_t t[16];
  for (int i = 0; i < 16; ++i) t[i] = temp[i];
  auto run = [&](int rotateBytes, uint8_t c, uint8_t* o) {
    // in = rot(TEMP XOR OPc, r) XOR c; out = E_K(in) XOR OPc
    uint8_t in[16];
    // A left rotation: with rotateBytes 4, octet 4 moves to 0 and octet 0 to 12. Adding 16 keeps
    // the index from going negative.
    for (int i = 0; i < 16; ++i) in[(i + 16 - rotateBytes) % 16] = t[i] ^ opc[i];
    in[15] ^= c;
    if (!aes.encrypt(in, o)) return false;
    for (int i = 0; i < 16; ++i) o[i] ^= opc[i];
    return true;
  };
  if (!run(0, 1, out)) return false;  // f2 and f5: r2 = 0, c2 = 1
  // One block yields both values, RES from octets 8 to 15 and AK from 0 to 5; they are copied out
  // before the next run overwrites it.
  memcpy(res, out + 8, 8);
  memcpy(ak, out, 6);
  if (!run(4, 2, out)) return false;  // f3: r3 = 32 bits, c3 = 2
  memcpy(ck, out, 16);
  if (!run(8, 4, out)) return false;  // f4: r4 = 64 bits, c4 = 4
  memcpy(ik, out, 16);
  OPENSSL_cleanse(opc, sizeof opc);
  OPENSSL_cleanse(temp, sizeof temp);
  OPENSSL_cleanse(t, sizeof t);
  OPENSSL_cleanse(out, sizeof out);
  return true;
}

// A null key leaves m_key empty, but amf and op are read unconditionally and must not be null.
SoftwareAka::SoftwareAka(const char* key, const uint8_t* amf, const uint8_t* op) {
  // Raw octets given as a C string: at most the first 16 are kept.
  if (key) m_key = aString(key, int(strnlen(key, 16)));
  memcpy(m_amf, amf, 2);
  memcpy(m_op, op, 16);
}

SoftwareAka::~SoftwareAka() {
  OPENSSL_cleanse(m_op, sizeof m_op);
}

void SoftwareAka::challenge(const AkaChallenge* challenge, AkaResponseHandler* handler) {
  uint8_t k[16] = {};
  memcpy(k, m_key.c_str(), size_t(m_key.getLength() < 16 ? m_key.getLength() : 16));
  AkaResponse response = {};
  const int result = aka_challenge_software(challenge, &response, k, m_op, m_amf);
  OPENSSL_cleanse(k, sizeof k);
  if (handler) handler->onChallengeResponse(challenge, result, &response);
  // The response is wiped once the handler returns, so a handler must copy what it wants to keep.
  OPENSSL_cleanse(&response, sizeof response);
}

int SoftwareAka::aka_challenge_software(const AkaChallenge* challenge, AkaResponse* response, const uint8_t k[16],
                                        const uint8_t op[16], const uint8_t amf[2]) {
  if (!challenge || !challenge->rand || !challenge->autn || !response) return -1;
  uint8_t ak[6];
  // This must come first: f1 needs the plain SQN, and only AK unmasks it.
  if (!Milenage::f2345(k, op, challenge->rand, response->res, response->ck, response->ik, ak)) return -1;
  response->resLength = 8;
  uint8_t sqn[6];
  for (int i = 0; i < 6; ++i) sqn[i] = challenge->autn[i] ^ ak[i];
  uint8_t xmac[8];
  if (!Milenage::f1(k, op, challenge->rand, sqn, amf, xmac)) return -1;
  // In AUTN the MAC follows 6 octets of masked SQN and 2 of AMF, hence offset 8.
  if (memcmp(xmac, challenge->autn + 8, 8) == 0) return 0;
  SAL_LOG_ERROR(getAkaLog, "%s: MAC_A mismatch - check password, OP, and AMF", "SoftwareAka::aka_challenge_software");
  return -1;
}

void HardwareAka::challenge(const AkaChallenge* challenge, AkaResponseHandler* handler) {
  AkaResponse response = {};
  if (handler) handler->onChallengeResponse(challenge, -1, &response);
}

}  // namespace SIP
