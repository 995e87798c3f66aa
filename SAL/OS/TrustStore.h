#pragma once
// SAL::SslCertificateStore: the process-wide trust store that every verifying
// TLS context gets. Either the configured certificate directory
// ("SSLSocket.CertificateDirectory", OpenSSL's hashed-directory layout) or,
// when none is configured, the platform's trusted roots: the system CA bundle
// and certificate directory of the distribution.
#include <openssl/types.h>

#include "SAL/Containers/Array.h"
#include "SAL/Containers/aString.h"
#include "SAL/OS/Mutex.h"

namespace SAL {

class SslCertificateStore {
 public:
  SslCertificateStore();
  ~SslCertificateStore();
  SslCertificateStore(const SslCertificateStore&) = delete;
  SslCertificateStore& operator=(const SslCertificateStore&) = delete;

  // The process-wide store, created and filled (init) on first use; freed at
  // process exit.
  static SslCertificateStore& instance();

  // Creates the OpenSSL store once and fills it: the configured directory
  // when "SSLSocket.CertificateDirectory" is set, else the platform's
  // certificates. False when the store cannot be created.
  bool init();
  // Adds a directory for the hashed lookup (an empty path adds an empty entry).
  bool addDirectory(const char* path);
  // Reads one PEM certificate from the file and adds it to the store.
  bool addCertificate(const char* filePath);
  // Adds every certificate file of the directory (and, with recursive, of its
  // sub-directories); the number added.
  int addCertificates(const char* directoryPath, bool recursive);
  // Copies every certificate and revocation list into the context's store,
  // then adds a hashed-directory lookup for each listed directory.
  void applyTo(SSL_CTX* context);

  X509_STORE* getStore() const { return m_store; }
  // The directories, in the order added.
  Array<aString> getDirectories();
  // True when init filled the store from the platform's certificates.
  bool usedPlatformCertificates() const {
    MutexLock lock(m_lock);
    return m_platformLoaded;
  }

 private:
  mutable Mutex m_lock;
  X509_STORE* m_store = nullptr;  // set once by init; the X509 store locks itself
  Array<aString> m_directories SAL_GUARDED_BY(m_lock);
  bool m_initDone SAL_GUARDED_BY(m_lock) = false;
  bool m_platformLoaded SAL_GUARDED_BY(m_lock) = false;
};

// Imports the platform's trusted certificates into the store: the system CA
// bundle (OpenSSL's default certificate file, or $SSL_CERT_FILE). True when
// at least one certificate or revocation list was added.
bool loadPlatformCerts(X509_STORE* store);

}  // namespace SAL
