#pragma once
// The AKA providers the digest authenticator installs itself: SoftwareAka
// runs MILENAGE on a subscriber key K, an operator variant OP and an AMF;
// HardwareAka stands for the SIM, which this system cannot reach, and fails
// every challenge. Both answer synchronously on the caller's thread.
#include <cstdint>

#include "SAL/Containers/aString.h"
#include "SIP/Stack/MD5Authenticator.h"

namespace SIP {

// MILENAGE (3GPP TS 35.206) on AES-128. Each call derives OPc from OP and
// runs its own cipher context, so calls may overlap on any threads. False
// when the cipher could not run.
namespace Milenage {
// MAC-A (8 bytes) of RAND, SQN (6 bytes) and AMF (2 bytes).
bool f1(const uint8_t k[16], const uint8_t op[16], const uint8_t rand[16], const uint8_t sqn[6],
        const uint8_t amf[2], uint8_t macA[8]);
// RES (8 bytes), CK, IK (16 bytes each) and AK (6 bytes) of RAND.
bool f2345(const uint8_t k[16], const uint8_t op[16], const uint8_t rand[16], uint8_t res[8], uint8_t ck[16],
           uint8_t ik[16], uint8_t ak[6]);
}  // namespace Milenage

class SoftwareAka : public AkaProvider {
 public:
  // key: raw octets (the first 16 are used, a shorter key is padded with
  // zero bytes); amf: 2 bytes; op: 16 bytes (OP, not OPc).
  SoftwareAka(const char* key, const uint8_t* amf, const uint8_t* op);
  ~SoftwareAka() override;
  void challenge(const AkaChallenge* challenge, AkaResponseHandler* handler) override;
  // 0 on success, -1 when the MAC does not match (RES, CK and IK are filled
  // in either way).
  static int aka_challenge_software(const AkaChallenge* challenge, AkaResponse* response, const uint8_t k[16],
                                    const uint8_t op[16], const uint8_t amf[2]);

 private:
  aString m_key;  // never logged
  uint8_t m_amf[2];
  uint8_t m_op[16];
};

class HardwareAka : public AkaProvider {
 public:
  void challenge(const AkaChallenge* challenge, AkaResponseHandler* handler) override;
};

}  // namespace SIP
