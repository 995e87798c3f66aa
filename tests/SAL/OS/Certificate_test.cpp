/*
 * Exercises self-signed certificates from creation through saving, loading and use in a TLS
 * connection, then the trust store and the matching of host names. Certificates are generated
 * afresh, written as PEM files to a temporary folder and read back, with the openssl program as an
 * independent witness for fingerprints and encrypted keys. The host check builds its own
 * certificates instead, because it needs names that the generator does not produce. Trust store
 * tests steer the store through a process-wide configuration key, which the fixture removes after
 * each test.
 */
#include "SAL/OS/Certificate.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "SAL/OS/TLSSocket.h"
#include "SAL/OS/TrustStore.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

using namespace SAL;

namespace {

using testsupport::readFile;

// Runs a program without a shell; its output and errors go to outputFile. The exit code.
int run(const std::vector<std::string>& args, const std::string& outputFile) {
  testsupport::Redirect redirect;
  redirect.outputFile = outputFile;
  redirect.errorToOutput = true;
  return testsupport::runProgram(args, nullptr, redirect);
}

class CertificateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp() makes GoogleTest skip the test body, so no test runs with an
    // empty dir and writes to the root folder.
    ASSERT_TRUE(tmp.ok());
    dir = tmp.path();
  }
  // Runs even when a test stops early at an ASSERT, so the key does not leak into the next test.
  void TearDown() override { ConfigurationStore::remove("SSLSocket.CertificateDirectory"); }
  std::string path(const char* name) const { return dir + "/" + name; }
  testsupport::TempDir tmp{"rcse-cert"};
  std::string dir;
};

std::string nameEntry(X509_NAME* name, int nid) {
  // Starts out empty because OpenSSL leaves the buffer alone when the name has no such entry; the
  // answer is then "". Values longer than 127 characters would be cut.
  char buf[128] = "";
  X509_NAME_get_text_by_NID(name, nid, buf, sizeof buf);
  return buf;
}

TEST_F(CertificateTest, GeneratedCertificateFields) {
  SelfSignedCert c;
  EXPECT_EQ(c.fingerprint(), "");
  EXPECT_TRUE(c.needsRenewal(0));
  // The two clock readings bracket the generation. The serial number is compared with this range
  // because the second may change while the key is being made.
  const time_t before = time(nullptr);
  ASSERT_TRUE(c.generate());
  const time_t after = time(nullptr);
  X509* x = c.getCertificate();
  ASSERT_NE(x, nullptr);
  // The version field counts from zero, so 2 means X.509 version 3.
  EXPECT_EQ(X509_get_version(x), 2);
  // Self-signed by its own key.
  EXPECT_EQ(X509_verify(x, c.getKey()), 1);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)), 0);
  // Key: RSA 2048 with exponent 65537; signature SHA-256.
  EVP_PKEY* key = X509_get0_pubkey(x);
  EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
  // Must start as null: OpenSSL then allocates the number itself, and the test has to free it.
  BIGNUM* e = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(key, "e", &e), 1);
  EXPECT_EQ(BN_get_word(e), 65537u);
  BN_free(e);
  EXPECT_EQ(X509_get_signature_nid(x), NID_sha256WithRSAEncryption);
  // Serial number is the creation time; valid for exactly 604800 seconds.
  const long serial = ASN1_INTEGER_get(X509_get0_serialNumber(x));
  EXPECT_GE(serial, long(before));
  EXPECT_LE(serial, long(after));
  int days = 0, secs = 0;
  // The difference comes split into days and seconds. Seven days give 7 * 86400 + 0 = 604800.
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x)), 1);
  EXPECT_EQ(days * 86400 + secs, 604800);
  // Subject entries in order: C, O, OU, CN.
  X509_NAME* n = X509_get_subject_name(x);
  ASSERT_EQ(X509_NAME_entry_count(n), 4);
  const int nids[] = {NID_countryName, NID_organizationName, NID_organizationalUnitName, NID_commonName};
  // Checks the order by position, since nameEntry() looks entries up by type and would not notice
  // a swap.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(n, i))), nids[i]);
  EXPECT_EQ(nameEntry(n, NID_countryName), "CA");
  EXPECT_EQ(nameEntry(n, NID_organizationName), "Fendal Tech");
  EXPECT_EQ(nameEntry(n, NID_organizationalUnitName), "RCS");
  EXPECT_EQ(nameEntry(n, NID_commonName), "localhost");
  // Renewal.
  EXPECT_FALSE(c.needsRenewal(0));
  // One second more than the whole lifetime, so even a certificate made just now counts as due.
  EXPECT_TRUE(c.needsRenewal(604800 + 1));
}

TEST_F(CertificateTest, FingerprintMatchesOpensslAndSurvivesSaveAndLoad) {
  SelfSignedCert c;
  ASSERT_TRUE(c.generate());
  const aString fp = c.fingerprint();
  EXPECT_TRUE(std::regex_match(fp.c_str(), std::regex("SHA-1 ([0-9A-F]{2}:){19}[0-9A-F]{2}"))) << fp.c_str();
  // "SHA-1 " takes 6 characters; 20 bytes as two hex digits each plus 19 colons take 59.
  EXPECT_EQ(fp.length(), 6 + 59);

  const std::string cert = path("cert.pem"), key = path("key.pem");
  ASSERT_TRUE(c.saveToFiles(cert.c_str(), key.c_str()));
  struct stat st{};
  ASSERT_EQ(stat(key.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: the key is readable and writable
  // by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string out = path("fp.txt");
  ASSERT_EQ(run({"openssl", "x509", "-in", cert, "-noout", "-fingerprint", "-sha1"}, out), 0);
  std::string text = readFile(out);
  const size_t eq = text.find('=');
  ASSERT_NE(eq, std::string::npos) << text;
  // openssl prints a label, an equals sign and then the hex digits, so the part after the sign is
  // compared with our text minus its 6-character prefix.
  text = text.substr(eq + 1);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  EXPECT_EQ(std::string(fp.c_str() + 6), text);

  SelfSignedCert loaded;
  ASSERT_TRUE(loaded.loadFromFile(cert.c_str(), key.c_str()));
  EXPECT_EQ(loaded.fingerprint(), fp);
  SelfSignedCert copy(loaded);
  EXPECT_EQ(copy.fingerprint(), fp);

  // An existing, too open key file is tightened before it is written.
  ASSERT_EQ(chmod(key.c_str(), 0644), 0);
  ASSERT_TRUE(c.saveToFiles(cert.c_str(), key.c_str()));
  ASSERT_EQ(stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CertificateTest, LoadFailuresLeaveNoCertificate) {
  SelfSignedCert c;
  ASSERT_TRUE(c.generate());
  const std::string cert = path("c.pem"), key = path("k.pem");
  ASSERT_TRUE(c.saveToFiles(cert.c_str(), key.c_str()));
  SelfSignedCert other;
  ASSERT_TRUE(other.generate());
  // The object holds a generated certificate at this point, so the checks below show that a failed
  // load also drops what was there before. The certificate file itself is good; the missing key
  // alone makes the load fail.
  EXPECT_FALSE(other.loadFromFile(cert.c_str(), path("missing.pem").c_str()));
  EXPECT_FALSE(other.hasCertificate());
  EXPECT_EQ(other.fingerprint(), "");
  // Generated again because the failed load emptied the object, and the next failure needs
  // something to clear.
  ASSERT_TRUE(other.generate());
  EXPECT_FALSE(other.loadFromFile(key.c_str(), key.c_str()));  // no certificate in the file
  EXPECT_FALSE(other.hasCertificate());
  EXPECT_FALSE(other.saveToFiles(cert.c_str(), key.c_str()));  // nothing to save
}

TEST_F(CertificateTest, LoadFromStringAndEncryptedKeys) {
  const std::string log = path("openssl.log");
  const std::string cert = path("c.pem"), key = path("k.pem");
  // The pass phrase makes openssl write an encrypted private key, which generated certificates
  // saved by the other tests do not provide.
  ASSERT_EQ(run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-keyout", key, "-out", cert, "-days", "1",
                 "-subj", "/CN=example.test", "-passout", "pass:s3cret"},
                log),
            0)
      << readFile(log);
  SelfSignedCert c;
  EXPECT_TRUE(c.loadFromFile(cert.c_str(), key.c_str(), "s3cret"));
  EXPECT_FALSE(c.loadFromFile(cert.c_str(), key.c_str(), "wrong"));
  const std::string certText = readFile(cert), keyText = readFile(key);
  SelfSignedCert s;
  EXPECT_TRUE(s.loadFromString(certText.c_str(), keyText.c_str(), "s3cret"));
  // The certificate text is valid and only the key is not. The pair is refused as a whole, and the
  // one loaded just before is gone too.
  EXPECT_FALSE(s.loadFromString(certText.c_str(), "not a key", "s3cret"));
  EXPECT_FALSE(s.hasCertificate());
}

TEST_F(CertificateTest, UseInContextChecksTheKeyBelongs) {
  SelfSignedCert a, b;
  ASSERT_TRUE(a.generate());
  ASSERT_TRUE(b.generate());
  SSLSocket sock(Host::IPv4, false, SSL_VERIFY_OFF, 0, nullptr);
  ASSERT_NE(sock.getSsl(), nullptr);
  EXPECT_TRUE(a.useInContext(sock.getSsl()));
  SelfSignedCert mixed;
  // Copies certificate and key together. generateKey() then replaces the key but keeps the
  // certificate, which yields a pair that does not belong together.
  mixed = a;
  ASSERT_TRUE(mixed.generateKey());  // the key no longer matches the certificate
  EXPECT_FALSE(mixed.useInContext(sock.getSsl()));
  EXPECT_FALSE(a.useInContext(nullptr));
}

TEST_F(CertificateTest, PrivateFilePathStaysInThePrivateFolder) {
  // Points the private folder into the temporary directory, so the test does not touch the user's
  // real data.
  setenv("RCSE_DATA_ROOT", dir.c_str(), 1);
  const aString p = SelfSignedCert::privateFilePath("msrp.key");
  ASSERT_FALSE(p.isEmpty());
  EXPECT_EQ(std::string(p.c_str()).rfind(dir, 0), 0u);
  struct stat st{};
  // Everything before the last slash, that is the folder holding the file. It exists already
  // although no file has been written, so asking for the path creates it.
  const std::string folder = std::string(p.c_str()).substr(0, std::string(p.c_str()).rfind('/'));
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A name that climbs out of the folder gives an empty path, as does an empty name. Callers have
  // to check for that before opening a file.
  EXPECT_TRUE(SelfSignedCert::privateFilePath("../x.key").isEmpty());
  EXPECT_TRUE(SelfSignedCert::privateFilePath("").isEmpty());
  unsetenv("RCSE_DATA_ROOT");
}

TEST_F(CertificateTest, TrustStoreConfiguredDirectoryReplacesPlatformCertificates) {
  {
    ConfigurationStore::setString("SSLSocket.CertificateDirectory", dir.c_str());
    SslCertificateStore store;
    ASSERT_TRUE(store.init());
    EXPECT_FALSE(store.usedPlatformCertificates());
    const Array<aString> dirs = store.getDirectories();
    ASSERT_EQ(dirs.size(), 1);
    EXPECT_EQ(dirs[0], dir.c_str());
    // Has to go before the next block, whose store would otherwise find the configured directory
    // and leave out the system certificates.
    ConfigurationStore::remove("SSLSocket.CertificateDirectory");
  }
  {
    SslCertificateStore store;
    ASSERT_TRUE(store.init());
    EXPECT_TRUE(store.usedPlatformCertificates());  // the system CA bundle
  }
  // Certificates from a directory tree.
  SelfSignedCert a, b;
  ASSERT_TRUE(a.generate());
  ASSERT_TRUE(b.generate());
  // b goes one level down, so that the flat scan and the recursive scan below give different
  // counts.
  ASSERT_EQ(mkdir(path("sub").c_str(), 0700), 0);
  ASSERT_TRUE(a.saveToFiles(path("a.pem").c_str(), path("a.key").c_str()));
  ASSERT_TRUE(b.saveToFiles(path("sub/b.pem").c_str(), path("sub/b.key").c_str()));
  ConfigurationStore::setString("SSLSocket.CertificateDirectory", dir.c_str());
  SslCertificateStore store;
  ASSERT_TRUE(store.init());
  EXPECT_EQ(store.addCertificates(dir.c_str(), false), 1);  // the key files are not certificates
  // a.pem is counted again although the previous call already added it: the result is a.pem plus
  // sub/b.pem, not just the new one.
  EXPECT_EQ(store.addCertificates(dir.c_str(), true), 2);
  EXPECT_FALSE(store.addCertificate(path("none.pem").c_str()));
  EXPECT_TRUE(store.addDirectory(""));
  EXPECT_EQ(store.getDirectories().size(), 2);
}

// The host check uses OpenSSL's RFC 6125 rules.
X509* certWith(const char* cn, const char* san) {
  // Supplies the key pair alone. The certificate is built by hand below and belongs to the caller,
  // who must release it with X509_free().
  SelfSignedCert c;
  EXPECT_TRUE(c.generateKey());
  X509* x = X509_new();
  // Extensions such as the subject alternative name need version 3, which is stored as 2.
  X509_set_version(x, 2);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, c.getKey());
  // Points into the certificate, so entries added through it change x directly and it must not be
  // freed.
  X509_NAME* n = X509_get_subject_name(x);
  if (cn) X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  if (san) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san);
    EXPECT_NE(ext, nullptr);
    // The certificate takes a copy, so the extension still has to be freed here.
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Comes last because the signature covers all the fields set above; a later change would
  // invalidate it.
  X509_sign(x, c.getKey(), EVP_sha256());
  return x;
}

TEST_F(CertificateTest, HostCheck) {
  // One row per rule. A star stands for exactly one label: "*.b.c" covers "a.b.c", but neither
  // "x.a.b.c" with one label too many nor "b.c" with one too few. In "IP:::1" the first colon ends
  // the prefix and the address is "::1".
  struct Case {
    const char* cn;
    const char* san;
    const char* host;
    bool match;
  } cases[] = {
      {nullptr, "DNS:*.b.c", "a.b.c", true},
      {nullptr, "DNS:*.b.c", "x.a.b.c", false},
      {nullptr, "DNS:*.b.c", "b.c", false},
      {nullptr, "DNS:w*.b.c", "wa.b.c", true},
      {nullptr, "DNS:*.*.c", "a.b.c", false},
      {nullptr, "DNS:A.b.c", "a.b.c", true},  // case does not matter
      {"a.b.c", "DNS:x.b.c", "a.b.c", false},  // a DNS name present: the CN is not used
      {"a.b.c", nullptr, "a.b.c", true},
      {nullptr, "IP:127.0.0.1", "127.0.0.1", true},
      {nullptr, "IP:127.0.0.1", "127.0.0.2", false},
      {nullptr, "IP:::1", "::1", true},
      {nullptr, "DNS:127.0.0.1", "127.0.0.1", false},  // an address only matches an address entry
      {nullptr, nullptr, "a.b.c", false},
  };
  for (const Case& k : cases) {
    // Names the row in a failure message, as the rows share one check. The dash stands in for a
    // null san, from which a std::string must not be built.
    SCOPED_TRACE(std::string(k.san ? k.san : "-") + " / " + k.host);
    X509* x = certWith(k.cn, k.san);
    EXPECT_EQ(SSLSocket::verifyHost(x, k.host), k.match);
    X509_free(x);
  }
  EXPECT_FALSE(SSLSocket::verifyHost(nullptr, "a"));
}

}  // namespace
