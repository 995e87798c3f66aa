#pragma once
// Answers authentication challenges for SIP and HTTP requests: HTTP Digest
// (MD5, qop auth and auth-int), Digest AKA (AKAv1-MD5, AKAv2-MD5) and Basic
// (https only). One credentials record is kept per realm, with per protocol
// ("sip", "sips", "tel", "http", "https") the last challenge, its nonce
// count and the scheme chosen. Callers drive three steps: processUnauthorized
// with a 401/407, getAuthorizationFor for each request that needs a header,
// processAuthenticationInfo with a 2xx carrying Authentication-Info.
#include <cstdint>

#include "SAL/Containers/Map.h"
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SAL/OS/Mutex.h"
#include "SAL/Utils/Parameters.h"
#include "SIP/Types/SipMessage.h"

namespace SIP {

class SIPStackIdentity;

// The RAND and AUTN of an AKA challenge; valid only during the provider's
// challenge call.
struct AkaChallenge {
  const uint8_t* rand = nullptr;
  int randLength = 0;  // always 16
  const uint8_t* autn = nullptr;  // 16 bytes
  const uint8_t* serverData = nullptr;
  int serverDataLength = 0;
};

// A provider's answer; providers start from an all-zero record.
struct AkaResponse {
  uint8_t res[16];
  int32_t resLength;
  uint8_t auts[14];
  uint8_t reserved;
  uint8_t ck[16];
  uint8_t ik[16];
};

// Told of an AKA provider's answer, exactly once, on the provider's thread
// (the caller's thread for the providers of this system). Result 0: RES, CK
// and IK are valid; 1: synchronisation failure, AUTS is valid; negative:
// failure.
class AkaResponseHandler : public virtual RefCounter {
 public:
  ~AkaResponseHandler() override = default;
  virtual void onChallengeResponse(const AkaChallenge* challenge, int result, const AkaResponse* response) = 0;
};

// Computes AKA answers. It calls the handler exactly once, possibly before
// challenge returns; one that answers later keeps a reference to the handler.
class AkaProvider : public virtual RefCounter {
 public:
  ~AkaProvider() override = default;
  virtual void challenge(const AkaChallenge* challenge, AkaResponseHandler* handler) = 0;
};

// Told whether a challenge was taken up: an empty realm means it was not;
// retry asks for a new attempt even when the previous request already carried
// an answer. Called on the thread that processed the challenge, or on the AKA
// provider's thread.
class AuthenticatorListener : public virtual RefCounter {
 public:
  ~AuthenticatorListener() override = default;
  virtual void onUnauthorizedProcessed(bool retry, const aString& realm) = 0;
};

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  virtual void reset() = 0;
  virtual void setCredentials(const char* user, const char* password, const char* realm) = 0;
  // amf points to 2 bytes, op to 16; the key is raw octets (first 16 used).
  virtual void setAKACredentials(const char* user, const char* key, const char* amf, const char* op,
                                 const char* realm) = 0;
  virtual void processUnauthorized(int status, const SimpleMessage& response, const Uri& requestUri,
                                   AuthenticatorListener* listener) = 0;
  virtual aString processUnauthorizedSync(int status, const SimpleMessage& response, const Uri& requestUri,
                                          bool& retry) = 0;
  virtual aString getAuthorization(const aString& realm, const char* method, const Uri& requestUri,
                                   const SimpleMessage* message) = 0;
  virtual void resetAuthenticatorState(const char* realm, const char* protocol) = 0;
  virtual aString& createEmptyAuthorization(aString& out, SAL::SmartPtr<SIPStackIdentity>& identity,
                                            const Uri& requestUri) = 0;
  virtual void processAuthenticationInfo(const SimpleMessage& request, const SimpleMessage& response,
                                         const Uri& requestUri) = 0;
  virtual aString& getAuthorizationFor(aString& out, const char* realm, const char* method, const Uri& requestUri,
                                       const SimpleMessage* message, const char* userOverride) = 0;
  virtual void copyCredentials(class MD5Authenticator& other) = 0;
  virtual void setAkaProvider(AkaProvider* provider) = 0;
};

class MD5Authenticator : public Authenticator {
 public:
  enum Scheme : int { SCHEME_NONE = 0, SCHEME_BASIC = 1, SCHEME_DIGEST = 2, SCHEME_AKAV1 = 3, SCHEME_AKAV2 = 4 };

  // The credentials of one realm. Its fields are guarded by m_lock (the AKA
  // answer may write them on a provider's thread).
  class MD5AuthenticatorInfo : public virtual RefCounter {
   public:
    MD5AuthenticatorInfo() = default;
    // Copies realm, user, password, AUTS, the AKA flag and keys and the
    // expected-AMF group; not the cnonce nor the per-protocol state.
    void copyFrom(MD5AuthenticatorInfo& other);
    // CK followed by IK as a 32-byte string.
    void getAkaKeys(aString& out);
    // The first min(n, 16) bytes of the protocol's nonce (RAND).
    bool getAkaRand(const char* protocol, uint8_t* out, int n);

    mutable SAL::Mutex m_lock;
    aString m_realm;
    aString m_user;
    aString m_cnonce;
    SAL::Map<aString, int> m_schemes{17};
    SAL::Map<aString, int> m_nonceCounts{17};
    SAL::Map<aString, SAL::ParameterMap> m_parameters{17};
    aString m_password;  // never logged
    bool m_bAka = false;
    uint8_t m_akaKeys[32] = {};
    aString m_auts;
    bool m_bExpectedAmf = false;
    uint8_t m_expectedRand[16] = {};
    uint8_t m_expectedAmf[2] = {};
    aString m_serverData;
  };
  typedef SAL::SmartPtr<MD5AuthenticatorInfo> InfoPtr;

  MD5Authenticator() = default;
  ~MD5Authenticator() override = default;
  MD5Authenticator(const MD5Authenticator&) = delete;
  MD5Authenticator& operator=(const MD5Authenticator&) = delete;

  void reset() override;
  void setCredentials(const char* user, const char* password, const char* realm) override;
  void setAKACredentials(const char* user, const char* key, const char* amf, const char* op,
                         const char* realm) override;
  void processUnauthorized(int status, const SimpleMessage& response, const Uri& requestUri,
                           AuthenticatorListener* listener) override;
  aString processUnauthorizedSync(int status, const SimpleMessage& response, const Uri& requestUri,
                                  bool& retry) override;
  aString processUnauthorizedSync(int status, const MessagePtr& response, const Uri& requestUri, bool& retry) {
    if (!response) return aString();
    return processUnauthorizedSync(status, *response, requestUri, retry);
  }
  aString getAuthorization(const aString& realm, const char* method, const Uri& requestUri,
                           const SimpleMessage* message) override;
  void resetAuthenticatorState(const char* realm, const char* protocol) override;
  aString& createEmptyAuthorization(aString& out, SAL::SmartPtr<SIPStackIdentity>& identity,
                                    const Uri& requestUri) override;
  void processAuthenticationInfo(const SimpleMessage& request, const SimpleMessage& response,
                                 const Uri& requestUri) override;
  aString& getAuthorizationFor(aString& out, const char* realm, const char* method, const Uri& requestUri,
                               const SimpleMessage* message, const char* userOverride) override;
  void copyCredentials(MD5Authenticator& other) override;
  void setAkaProvider(AkaProvider* provider) override;

  // Whether the answer for the realm's record (the default record when the
  // realm has none) and the URI's protocol covers the body: Digest with qop
  // auth-int.
  bool coversBody(const char* realm, const Uri& requestUri);
  // As getAuthorization, for a request whose body is not in the message (it
  // is streamed later): with auth-int the body's digest is bodyMd5Hex, the
  // 32 lower-case hex digits of the MD5 of the body as it will be sent.
  aString getAuthorizationOverBody(const aString& realm, const char* method, const Uri& requestUri,
                                   const SimpleMessage* message, const aString& bodyMd5Hex);
  // A Digest value with qop auth-int that this authenticator made for a
  // request before its body was set is answered again over the body as it
  // now stands: the same nonce, count and client nonce, a new response.
  // True when the value was changed; any other value stays as it is.
  bool answerAgainOverBody(aString& value, const char* method, const aString& body);

  InfoPtr getInfoForRealm(const char* realm);
  InfoPtr getDefaultInfo();
  // Whether a new attempt makes sense after this challenge: a Digest
  // challenge with stale=true, or a request that carried the empty answer or
  // a resynchronisation.
  static bool isChallengeRetryable(const SimpleMessage& request, const SimpleMessage& response);

  // Starts the AKA step for the record's last challenge of the protocol.
  void getAKAv1_A1Hash(InfoPtr info, const char* protocol, AkaResponseHandler* handler);
  static bool AKA_ValidateServerNonce(MD5AuthenticatorInfo& info, const aString& nonce);

  // Test seam: the source of client nonces (16 lower-case hex digits). Null
  // restores the strong random source.
  typedef aString (*CnonceSource)();
  static void setCnonceSource(CnonceSource source);
  static aString newCnonce();

 private:
  SAL::SmartPtr<AkaProvider> getAkaProvider();
  InfoPtr recordFor(const char* realm);
  // getAuthorizationFor; bodyMd5Hex, when given, stands for the digest of the
  // message's body.
  aString& authorizationFor(aString& out, const char* realm, const char* method, const Uri& requestUri,
                            const SimpleMessage* message, const char* userOverride, const aString* bodyMd5Hex);

  // Guards m_credentials, m_defaultInfo and m_akaProvider; never held while
  // a listener or an AKA provider runs.
  SAL::Mutex m_lock;
  SAL::Map<aString, InfoPtr> m_credentials{17};
  InfoPtr m_defaultInfo;
  SAL::SmartPtr<AkaProvider> m_akaProvider;
};

}  // namespace SIP
