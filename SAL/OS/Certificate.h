#pragma once
// The certificate side of TLS: the one-time set-up of the TLS library for the
// process, and SAL::SelfSignedCert, the RSA key with its self-signed X.509
// certificate that the MSRP transport announces by fingerprint in SDP and the
// HTTP transport can use as a client certificate.
//
// Keys are 2048-bit RSA (exponent 65537) and certificates are signed with
// SHA-256; the announced fingerprint stays the SHA-1 digest of the DER form
// ("SHA-1 " followed by upper-case hex pairs joined by ":"), which is the
// text peers expect in the SDP fingerprint attribute.
#include <openssl/types.h>

#include <cstdint>

#include "SAL/Containers/aString.h"

namespace SAL {

// Initialises the TLS library once per process (error texts, library, the
// trust store's release at exit). Every entry point of the TLS code calls it
// first; later calls do nothing. Always true.
bool sslLibraryInit();

class SelfSignedCert {
 public:
  // Lifetime of a generated certificate (seconds).
  static constexpr long kLifetimeSeconds = 604800;
  static constexpr int kKeyBits = 2048;

  SelfSignedCert() = default;
  ~SelfSignedCert();
  // A copy holds its own references to the same key and certificate.
  SelfSignedCert(const SelfSignedCert& other);
  SelfSignedCert& operator=(const SelfSignedCert& other);

  // A new key and, when that worked, a new certificate; true when a
  // certificate is held afterwards.
  bool generate();
  // Replaces the key by a new RSA key; true when a key is held afterwards.
  bool generateKey();
  // A new self-signed certificate for the key (the caller owns it), or null.
  static X509* generateCert(EVP_PKEY* key);

  // "SHA-1 XX:XX:...:XX" (20 upper-case hex pairs); empty without certificate.
  aString fingerprint() const;
  // True when there is no certificate, it has no expiry, or it expires
  // before now + seconds.
  bool needsRenewal(int64_t seconds) const;

  // Writes the certificate (PEM) and the unencrypted key (PEM). The key file
  // is created readable and writable by the owner only (0600), and an
  // existing key file is tightened to 0600 before it is written.
  bool saveToFiles(const char* certificatePath, const char* keyPath) const;
  // The path of a file of this name in the service's private folder (created
  // 0700 when missing); empty when the name is not a plain file name or the
  // folder cannot be made.
  static aString privateFilePath(const char* fileName);

  // Frees the held certificate, then reads a PEM certificate and a PEM
  // private key (decrypted with the password when one is given).
  bool loadFromFile(const char* certificatePath, const char* keyPath, const char* password);
  bool loadFromFile(const char* certificatePath, const char* keyPath) {
    return loadFromFile(certificatePath, keyPath, "");
  }
  bool loadFromString(const char* certificatePem, const char* keyPem, const char* password);
  bool loadFromString(const char* certificatePem, const char* keyPem) {
    return loadFromString(certificatePem, keyPem, "");
  }

  // Installs the certificate and key in one TLS connection and checks that
  // they belong together.
  bool useInContext(SSL* ssl) const;

  EVP_PKEY* getKey() const { return m_key; }
  X509* getCertificate() const { return m_cert; }
  bool hasCertificate() const { return m_cert != nullptr; }

 private:
  void freeAll();

  EVP_PKEY* m_key = nullptr;
  X509* m_cert = nullptr;
};

// "SHA-1 " and the SHA-1 digest of the certificate's DER form as upper-case
// hex pairs joined by ":"; empty for null or when the digest fails.
aString certificateFingerprint(X509* certificate);

}  // namespace SAL
