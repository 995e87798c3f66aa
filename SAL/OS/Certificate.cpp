/*
 * Sets up OpenSSL once per process and makes, loads, stores and installs an RSA key with its
 * certificate. The held key and certificate are reference-counted OpenSSL objects, so copies share
 * them and each copy releases its own reference. They come either from generate, which makes the
 * key first because the certificate is built around it and signed with it, or from a PEM pair read
 * through one common helper. Failures are reported through the OpenSSL error queue, which the
 * helpers empty so that an old entry is not blamed on a later call.
 */
#include "SAL/OS/Certificate.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "Platform/DataRoot.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/OS/TrustStore.h"
#include "SAL/Utils/Random.h"

SAL_LOG_CHANNEL(getLogSelfSigned, "ssl.selfsigned")
SAL_LOG_CHANNEL(getLogCertificate, "sal.sslcertificate")

namespace SAL {

namespace {

// OpenSSL's text of the first queued error (the queue is emptied).
std::string opensslErrorText() {
  // Takes the oldest entry, usually the root cause, before the rest is dropped.
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "no error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Call it straight after the failing OpenSSL call: the reason is read from the calling thread's
// error queue, which another call could change.
void logCertFailure(const char* what) {
  const std::string err = opensslErrorText();
  SAL_LOG_WARN(getLogCertificate, "%s: %s: %s", "generateCert", what, err.c_str());
}

// Hands the password to OpenSSL: at most the buffer's size, and the length
// actually copied.
int passwordCallback(char* buffer, int size, int rwflag, void* userData) {
  (void)rwflag;
  const char* password = static_cast<const char*>(userData);
  if (!password || size <= 0) return 0;
  int len = int(strlen(password));
  // The result is a byte count without a terminating zero. A 12-byte password with a size of 8
  // copies 8 bytes and returns 8.
  if (len > size) len = size;
  std::memcpy(buffer, password, size_t(len));
  return len;
}

// Writes the whole buffer to a file opened for writing; true on success.
bool writeAll(int fd, const char* data, long size) {
  while (size > 0) {
    // write may take only part of the data: if 600 of 1000 bytes are accepted, the loop goes on
    // with the remaining 400.
    const ssize_t n = ::write(fd, data, size_t(size));
    if (n < 0) {
      // A signal arrived before anything was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= long(n);
  }
  return true;
}

// Opens a file for writing (truncated); private files are made 0600 and an
// existing one is tightened before anything is written. Links are not followed.
int openForWriting(const char* path, bool isPrivate) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, isPrivate ? 0600 : 0644);
  if (fd < 0) return -1;
  // The mode passed to open counts only when the file is created, so a file that already existed
  // with wider permissions needs this explicit change.
  if (isPrivate && fchmod(fd, 0600) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Writes what the PEM writer put in the memory buffer to the file.
bool writeBio(int fd, BIO* bio) {
  char* data = nullptr;
  // The data pointer refers to memory inside the BIO. It must not be freed here and is good only
  // while the BIO lives unchanged.
  const long size = BIO_get_mem_data(bio, &data);
  return size > 0 && writeAll(fd, data, size);
}

// What reading a certificate and its private key came to.
enum class PemPairRead { Ok, NoSource, Unreadable };

// Reads a PEM certificate and private key (decrypted with the password when
// one is given) from the two sources, which it frees along with the OpenSSL
// error queue. On Ok the caller owns cert and key; otherwise both stay null.
PemPairRead readPemPair(BIO* certBio, BIO* keyBio, const char* password, X509*& cert, EVP_PKEY*& key) {
  PemPairRead result = PemPairRead::NoSource;
  cert = nullptr;
  key = nullptr;
  // A source that could not be opened arrives as null. The other one may still be open, and the
  // frees below accept null, so both cases end the same way.
  if (certBio && keyBio) {
    cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
    // A null password and one of length zero are treated alike: neither the callback nor user data
    // is passed.
    key = PEM_read_bio_PrivateKey(keyBio, nullptr, password && *password ? passwordCallback : nullptr,
                                  const_cast<char*>(password && *password ? password : nullptr));
    result = PemPairRead::Ok;
    // One half without the other is of no use, so whichever was read is released too; the free
    // functions accept null.
    if (!cert || !key) {
      X509_free(cert);
      EVP_PKEY_free(key);
      cert = nullptr;
      key = nullptr;
      result = PemPairRead::Unreadable;
    }
  }
  BIO_free(certBio);
  BIO_free(keyBio);
  // Leftover entries would otherwise be seen by later TLS calls on this thread, since
  // SSL_get_error also looks at the queue.
  ERR_clear_error();
  return result;
}

}  // namespace

// ---------------------------------------------------------------------------
// Library initialisation

bool sslLibraryInit() {
  static std::once_flag once;
  // Threads that arrive during the first call wait until it has finished, so none goes on with a
  // half-initialised library.
  std::call_once(once, [] {
    // Error texts and the SSL library. OpenSSL seeds its own generator from
    // the operating system's entropy source. No clean-up at exit: it would
    // free the state of a socket thread still closing its connections.
    Math::prepareStrongRandom();
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_NO_ATEXIT,
                     nullptr);
  });
  return true;
}

aString certificateFingerprint(X509* certificate) {
  if (!certificate) return aString();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(certificate, EVP_sha1(), md, &len) != 1 || len == 0) {
    ERR_clear_error();
    return aString();
  }
  // Room for the prefix, three characters per digest byte and the terminating zero. A SHA-1 digest
  // of 20 bytes uses 6 + 20 * 3 - 1 = 65 characters, as the first pair has no colon.
  char text[6 + EVP_MAX_MD_SIZE * 3 + 1];
  int pos = std::snprintf(text, sizeof text, "SHA-1 ");
  for (unsigned int i = 0; i < len; ++i)
    pos += std::snprintf(text + pos, sizeof text - size_t(pos), i == 0 ? "%02X" : ":%02X", md[i]);
  return aString(text, pos);
}

// ---------------------------------------------------------------------------
// SelfSignedCert

SelfSignedCert::~SelfSignedCert() { freeAll(); }

// Both objects point to the same key and certificate afterwards. The raised counts let either one
// be destroyed first.
SelfSignedCert::SelfSignedCert(const SelfSignedCert& other) : m_key(other.m_key), m_cert(other.m_cert) {
  if (m_key) EVP_PKEY_up_ref(m_key);
  if (m_cert) X509_up_ref(m_cert);
}

SelfSignedCert& SelfSignedCert::operator=(const SelfSignedCert& other) {
  if (this == &other) return *this;
  // If both objects already share a key whose count is 2, the count goes to 3 here and back to 2
  // in freeAll, so the key stays alive throughout.
  if (other.m_key) EVP_PKEY_up_ref(other.m_key);
  if (other.m_cert) X509_up_ref(other.m_cert);
  freeAll();
  m_key = other.m_key;
  m_cert = other.m_cert;
  return *this;
}

// The pointers are cleared because the object can be used again after this, as assignment does,
// and a second free must find null.
void SelfSignedCert::freeAll() {
  EVP_PKEY_free(m_key);
  m_key = nullptr;
  X509_free(m_cert);
  m_cert = nullptr;
}

bool SelfSignedCert::generate() {
  sslLibraryInit();
  if (!generateKey()) return false;
  X509* cert = generateCert(m_key);
  if (cert) {
    X509_free(m_cert);
    m_cert = cert;
  }
  return m_cert != nullptr;
}

bool SelfSignedCert::generateKey() {
  sslLibraryInit();
  EVP_PKEY* key = EVP_RSA_gen(kKeyBits);  // public exponent 65537
  if (!key) {
    const std::string err = opensslErrorText();
    SAL_LOG_WARN(getLogCertificate, "%s: %s: %s", "generateKey", "Failed to generate RSA key", err.c_str());
  } else {
    // The old key is released only once a new one exists, so a failed generation leaves the
    // earlier key in place.
    EVP_PKEY_free(m_key);
    m_key = key;
  }
  return m_key != nullptr;
}

X509* SelfSignedCert::generateCert(EVP_PKEY* key) {
  sslLibraryInit();
  time_t now = time(nullptr);
  if (!key) {
    SAL_LOG_WARN(getLogCertificate, "%s: %s: %s", "generateCert", "Failed to generate public key", "no key");
    return nullptr;
  }
  X509* x = X509_new();
  if (!x) {
    logCertFailure("Failed to create X.509 certificate");
    return nullptr;
  }
  // Logs first, because the reason sits in the error queue, then frees the unfinished certificate.
  // Every step below leaves through here on failure, so nothing leaks.
  auto fail = [&](const char* what) -> X509* {
    logCertFailure(what);
    X509_free(x);
    return nullptr;
  };
  // X.509 versions are numbered from zero, so 2 means version 3.
  if (X509_set_version(x, 2) != 1) return fail("Failed to set X.509 version");
  if (ASN1_INTEGER_set(X509_get_serialNumber(x), long(now)) != 1) return fail("Failed to set serial number");
  if (!X509_time_adj_ex(X509_getm_notBefore(x), 0, 0, &now)) return fail("Failed to set not-before time");
  // Counted from the same moment as not-before: 604800 seconds are 7 * 86400, so the certificate
  // is valid for seven days.
  if (!X509_time_adj_ex(X509_getm_notAfter(x), 0, kLifetimeSeconds, &now)) return fail("Failed to set not-after time");
  if (X509_set_pubkey(x, key) != 1) return fail("Failed to set public key");
  // The name still belongs to the certificate, so the entries below change it in place and it must
  // not be freed.
  X509_NAME* name = X509_get_subject_name(x);
  static const char* const kFields[4][2] = {
      {"C", "CA"}, {"O", "Fendal Tech"}, {"OU", "RCS"}, {"CN", "localhost"}};
  for (const auto& f : kFields) {
    // The first -1 lets OpenSSL measure the string, the second appends the entry at the end, and
    // the 0 starts a new name component for it.
    if (X509_NAME_add_entry_by_txt(name, f[0], MBSTRING_ASC, reinterpret_cast<const unsigned char*>(f[1]), -1, -1,
                                   0) != 1)
      return fail("Failed to set subject name");
  }
  // Issuer equal to subject marks the certificate as self-signed. The name is copied, so this has
  // to follow the last entry added above.
  if (X509_set_issuer_name(x, name) != 1) return fail("Failed to set issuer name");
  if (X509_check_private_key(x, key) != 1) return fail("Private key is not the key supplied during cert creation");
  // The signature covers everything set above, so it comes last. The call returns the signature's
  // length, hence the test for 0 or less.
  if (X509_sign(x, key, EVP_sha256()) <= 0) return fail("Failed to sign certificate");
  return x;
}

aString SelfSignedCert::fingerprint() const { return certificateFingerprint(m_cert); }

bool SelfSignedCert::needsRenewal(int64_t seconds) const {
  if (!m_cert) return true;
  const ASN1_TIME* notAfter = X509_get0_notAfter(m_cert);
  if (!notAfter) return true;
  // With an hour left and seconds = 86400, the limit lies after the expiry, the comparison gives
  // -1 and renewal is due; with seconds = 60 it gives 1 and the certificate is kept.
  time_t limit = time(nullptr) + time_t(seconds);
  const int cmp = X509_cmp_time(notAfter, &limit);
  // 0 is an unreadable time; -1 means it expires before the limit.
  return cmp <= 0;
}

bool SelfSignedCert::saveToFiles(const char* certificatePath, const char* keyPath) const {
  if (!m_cert || !m_key || !certificatePath || !keyPath) return false;
  // Both PEM texts are built in memory first. Opening the files truncates them, so an encoding
  // failure must show before that and leave existing files untouched.
  BIO* certPem = BIO_new(BIO_s_mem());
  BIO* keyPem = BIO_new(BIO_s_mem());
  bool ok = certPem && keyPem && PEM_write_bio_X509(certPem, m_cert) == 1 &&
            PEM_write_bio_PrivateKey(keyPem, m_key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  if (ok) {
    const int certFd = openForWriting(certificatePath, false);
    const int keyFd = openForWriting(keyPath, true);
    ok = certFd >= 0 && keyFd >= 0;
    if (!ok) SAL_LOG_ERROR(getLogSelfSigned, "Failed to open certificate or key file");
    if (ok) ok = writeBio(certFd, certPem) && writeBio(keyFd, keyPem);
    // One file may have opened while the other did not, so each descriptor is closed on its own.
    if (certFd >= 0) ::close(certFd);
    if (keyFd >= 0) ::close(keyFd);
  }
  BIO_free(certPem);
  BIO_free(keyPem);  // BIO_free clears the memory of a memory buffer
  ERR_clear_error();
  return ok;
}

aString SelfSignedCert::privateFilePath(const char* fileName) {
  if (!fileName) return aString();
  const std::string plain = Platform::plainName(fileName);
  // A name that plainName would change is refused rather than used in its changed form, so the
  // caller never gets a path for a different name than it asked for.
  if (plain.empty() || plain != fileName) return aString();
  if (!Platform::ensureFolder(Platform::Folder::AppLocal)) return aString();
  const std::string path = Platform::folderPathWithSlash(Platform::Folder::AppLocal) + plain;
  return aString(path.c_str());
}

bool SelfSignedCert::loadFromFile(const char* certificatePath, const char* keyPath, const char* password) {
  sslLibraryInit();
  // Dropped before the read, so a failed load leaves no certificate. The key is replaced only on
  // success and otherwise stays as it was.
  X509_free(m_cert);
  m_cert = nullptr;
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  // Ownership of both sources passes to readPemPair, so there is nothing to free here on any path.
  const PemPairRead read = readPemPair(certificatePath ? BIO_new_file(certificatePath, "rb") : nullptr,
                                       keyPath ? BIO_new_file(keyPath, "rb") : nullptr, password, cert, key);
  if (read == PemPairRead::NoSource)
    SAL_LOG_ERROR(getLogSelfSigned, "Failed to open certificate or key file");
  else if (read == PemPairRead::Unreadable)
    SAL_LOG_ERROR(getLogSelfSigned, "Failed to load certificate");
  else {
    m_cert = cert;
    EVP_PKEY_free(m_key);
    m_key = key;
  }
  return read == PemPairRead::Ok;
}

bool SelfSignedCert::loadFromString(const char* certificatePem, const char* keyPem, const char* password) {
  sslLibraryInit();
  X509_free(m_cert);
  m_cert = nullptr;
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  // Length -1 means the text runs to its terminating zero. The BIO reads the caller's memory
  // without copying it, which is enough because it is freed before this call returns.
  const PemPairRead read = readPemPair(certificatePem ? BIO_new_mem_buf(certificatePem, -1) : nullptr,
                                       keyPem ? BIO_new_mem_buf(keyPem, -1) : nullptr, password, cert, key);
  if (read == PemPairRead::NoSource)
    SAL_LOG_ERROR(getLogSelfSigned, "Failed to open certificate or key file");
  else if (read == PemPairRead::Unreadable)
    SAL_LOG_ERROR(getLogSelfSigned, "Failed to load certificate");
  else {
    m_cert = cert;
    EVP_PKEY_free(m_key);
    m_key = key;
  }
  return read == PemPairRead::Ok;
}

bool SelfSignedCert::useInContext(SSL* ssl) const {
  if (!ssl || !m_key) return false;
  // A missing certificate is skipped, and the final check then compares the key with whatever
  // certificate the connection already has. The connection takes its own references, so this
  // object still owns its pair.
  bool ok = (!m_cert || SSL_use_certificate(ssl, m_cert) == 1) && SSL_use_PrivateKey(ssl, m_key) == 1 &&
            SSL_check_private_key(ssl) == 1;
  if (!ok) {
    const std::string err = opensslErrorText();
    SAL_LOG_WARN(getLogCertificate, "%s: %s: %s", "useInContext", "Failed to use certificate", err.c_str());
  }
  return ok;
}

}  // namespace SAL
