/*
 * Builds one process-wide OpenSSL certificate store and copies its contents into TLS contexts.
 * instance() runs init(), which either records the configured directory or loads the platform
 * bundle and records the default hashed directory. Single certificates and further directories can
 * be added later. applyTo() copies the objects held in memory into a context's own store and
 * attaches the directories as lookups, so later additions reach a context through another
 * applyTo(). m_lock guards the directory list and the init flags, while the X509 store relies on
 * OpenSSL's own lock.
 */
#include "SAL/OS/TrustStore.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <string>

#include "SAL/Log/LogChannel.h"
#include "SAL/OS/Certificate.h"
#include "SAL/OS/File.h"
#include "SAL/Utils/ConfigurationStore.h"

SAL_LOG_CHANNEL(getLogCertificate, "sal.sslcertificate")
SAL_LOG_CHANNEL(getLogCertStore, "ssl.certstore")
SAL_LOG_CHANNEL(getLogPlatform, "sal.ssl.windows")

namespace SAL {

namespace {

void logStoreFailure(const char* what) {
  // Takes the oldest queued error and drops the rest, so stale entries are not blamed for a later
  // failure.
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  char buf[256] = "no error";
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  SAL_LOG_WARN(getLogCertificate, "%s: %s", what, buf);
}

// The file or directory OpenSSL uses by default, or the environment's override.
std::string defaultLocation(const char* envName, const char* fallback) {
  const char* env = getenv(envName);
  // An empty variable counts as unset. A null fallback becomes an empty string, because
  // std::string must not be built from a null pointer.
  return env && *env ? std::string(env) : std::string(fallback ? fallback : "");
}

}  // namespace

SslCertificateStore::SslCertificateStore() = default;

SslCertificateStore::~SslCertificateStore() {
  X509_STORE_free(m_store);
  m_store = nullptr;
}

SslCertificateStore& SslCertificateStore::instance() {
  sslLibraryInit();
  // Made once (thread-safe), filled once, freed at process exit.
  static SslCertificateStore store;
  store.init();
  return store;
}

bool SslCertificateStore::init() {
  sslLibraryInit();
  MutexLock lock(m_lock);
  if (m_initDone) return m_store != nullptr;
  // Set before the store is created, so a failed creation is not retried; later calls just report
  // whether m_store exists.
  m_initDone = true;
  m_store = X509_STORE_new();
  if (!m_store) {
    logStoreFailure("Failed to create certificate store");
    return false;
  }
  aString directory;
  if (ConfigurationStore::getValue("SSLSocket.CertificateDirectory", directory)) {
    // The configured directory replaces the platform roots instead of adding to them. It is merely
    // listed here; OpenSSL reads its files when a verification looks up an issuer.
    m_directories.add(directory);
  } else {
    // An empty bundle does not make init() fail; the result is kept for
    // usedPlatformCertificates().
    m_platformLoaded = loadPlatformCerts(m_store);
    // The distribution's hashed directory covers certificates added there
    // outside the bundle.
    const std::string dir = defaultLocation(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
    if (!dir.empty() && File::isDirectory(dir.c_str())) m_directories.add(aString(dir.c_str()));
  }
  return true;
}

bool SslCertificateStore::addDirectory(const char* path) {
  MutexLock lock(m_lock);
  m_directories.add(aString(path ? path : ""));
  return true;
}

Array<aString> SslCertificateStore::getDirectories() {
  MutexLock lock(m_lock);
  return m_directories;
}

bool SslCertificateStore::addCertificate(const char* filePath) {
  // m_store is null until init() has run, so certificates cannot be added before that.
  if (!filePath || !m_store) return false;
  BIO* bio = BIO_new_file(filePath, "r");
  if (!bio) {
    ERR_clear_error();
    SAL_LOG_WARN(getLogCertStore, "Failed to open certificate file");
    return false;
  }
  // Reads one PEM block: a bundle file contributes its first certificate alone.
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!cert) {
    logStoreFailure("Failed to load certificate from file");
    return false;
  }
  const bool ok = X509_STORE_add_cert(m_store, cert) == 1;
  // The store takes its own reference on success, so the local one is dropped in both cases.
  X509_free(cert);
  if (!ok) logStoreFailure("Failed to add certificate");
  return ok;
}

int SslCertificateStore::addCertificates(const char* directoryPath, bool recursive) {
  if (!directoryPath) return 0;
  Array<aString> names;
  File::listDirectory(directoryPath, names);
  aString base(directoryPath);
  if (base.isEmpty() || base.c_str()[base.length() - 1] != '/') base.append('/');
  int added = 0;
  for (int i = 0; i < names.size(); ++i) {
    aString path(base);
    path.append(names[i]);
    if (File::isDirectory(path.c_str())) {
      // Following "." or ".." would recurse without end. Without recursive, sub-directories are
      // skipped and not tried as files.
      if (recursive && names[i] != "." && names[i] != "..") added += addCertificates(path.c_str(), true);
    } else if (addCertificate(path.c_str())) {
      ++added;
    }
  }
  return added;
}

void SslCertificateStore::applyTo(SSL_CTX* context) {
  if (!context || !m_store) return;
  X509_STORE* target = SSL_CTX_get_cert_store(context);
  if (!target) return;
  // The object stack belongs to the store and is not copied, so the lock must be held until the
  // walk ends.
  X509_STORE_lock(m_store);
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(m_store);
  const int count = objects ? sk_X509_OBJECT_num(objects) : 0;
  for (int i = 0; i < count; ++i) {
    X509_OBJECT* o = sk_X509_OBJECT_value(objects, i);
    if (X509_OBJECT_get_type(o) == X509_LU_X509)
      X509_STORE_add_cert(target, X509_OBJECT_get0_X509(o));
    else if (X509_OBJECT_get_type(o) == X509_LU_CRL)
      X509_STORE_add_crl(target, X509_OBJECT_get0_X509_CRL(o));
  }
  X509_STORE_unlock(m_store);
  // Works on a copy, so m_lock is not held during the lookup calls.
  const Array<aString> dirs = getDirectories();
  for (int i = 0; i < dirs.size(); ++i) {
    if (dirs[i].isEmpty()) continue;
    // OpenSSL returns the existing lookup when the store already has one of this method, so the
    // directories gather on a single lookup.
    X509_LOOKUP* lookup = X509_STORE_add_lookup(target, X509_LOOKUP_hash_dir());
    if (lookup) X509_LOOKUP_add_dir(lookup, dirs[i].c_str(), X509_FILETYPE_PEM);
  }
  // SSL_get_error() consults this thread's error queue, so entries left by a failed add could be
  // mistaken for a failure of a later TLS call.
  ERR_clear_error();
}

bool loadPlatformCerts(X509_STORE* store) {
  if (!store) {
    SAL_LOG_WARN(getLogPlatform, "Failed to get cert store");
    return false;
  }
  // The system CA bundle: every trusted root the distribution ships.
  const std::string bundle = defaultLocation(X509_get_default_cert_file_env(), X509_get_default_cert_file());
  // The store owns the lookup and frees it with itself.
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_file());
  int added = 0;
  if (lookup && !bundle.empty()) {
    // Counts certificates and revocation lists together; 0 means nothing could be loaded.
    const int n = X509_load_cert_crl_file(lookup, bundle.c_str(), X509_FILETYPE_PEM);
    if (n > 0) added = n;
  }
  ERR_clear_error();
  SAL_LOG_DEBUG(getLogPlatform, "%d certificates from %s", added, bundle.c_str());
  return added > 0;
}

}  // namespace SAL
