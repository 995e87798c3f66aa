// HTTPS against "openssl s_server" with a test CA, and a CONNECT tunnel
// through apache2's mod_proxy to such a server.
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "HttpTestSupport.h"
#include "ScriptedHttpServer.h"
#include "SAL/OS/TrustStore.h"
#include "support/ExternalProgram.h"
#include "support/TestCa.h"

using httptest::RecordingListener;
using httptest::ScriptedHttpServer;
using httptest::Step;
using testsupport::Child;
using testsupport::TestCa;

namespace {

// Signs the server key of the CA folder into "<name>.pem", valid from now +
// notBeforeDays for `days` days (a not yet valid certificate for 1, 2).
bool signServerCert(const TestCa& ca, const std::string& name, long notBeforeDays, long days) {
  // Gives null both when the file cannot be opened and when it holds no readable PEM key, so the
  // caller has only the pointer to check.
  auto readKey = [](const std::string& path) {
    FILE* f = fopen(path.c_str(), "r");
    EVP_PKEY* key = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) fclose(f);
    return key;
  };
  FILE* f = fopen(ca.file("ca.pem").c_str(), "r");
  if (!f) return false;
  X509* caCert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  fclose(f);
  EVP_PKEY* caKey = readKey(ca.file("ca.key"));
  EVP_PKEY* key = readKey(ca.file("srv.key"));
  X509* cert = X509_new();
  // There is no early return from here on, so the frees at the end always run. They accept null,
  // which is why a part that could not be read needs no cleanup of its own.
  bool ok = caCert && caKey && key && cert;
  if (ok) {
    // The version field counts from zero: 2 means X.509 v3, which extensions such as the subject
    // alternative name need.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 4242);
    // Both offsets are seconds from now, and days counts from notBefore. For 1 and 2 the
    // certificate starts at now + 86400 and ends at now + 259200, so it is not yet valid for a
    // whole day.
    X509_gmtime_adj(X509_getm_notBefore(cert), notBeforeDays * 86400);
    X509_gmtime_adj(X509_getm_notAfter(cert), (notBeforeDays + days) * 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* subject = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1,
                               -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(caCert));
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, caCert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    // X509_add_ext() stores a copy, so san still belongs to this function and is freed whether or
    // not it was added.
    ok = san && X509_add_ext(cert, san, -1) == 1;
    X509_EXTENSION_free(san);
    // Signing comes last because the signature covers the fields set above, and changing one
    // afterwards would invalidate it. X509_sign() returns the signature length, or 0 on failure.
    ok = ok && X509_sign(cert, caKey, EVP_sha256()) > 0;
  }
  if (ok) {
    FILE* out = fopen(ca.file(name + ".pem").c_str(), "w");
    ok = out && PEM_write_X509(out, cert) == 1;
    if (out) fclose(out);
  }
  X509_free(cert);
  X509_free(caCert);
  EVP_PKEY_free(caKey);
  EVP_PKEY_free(key);
  return ok;
}

// Shares one CA folder among the tests of the suite, while the transport and the listener are new
// for each test. The tests name certificates by file name and startWww() resolves them inside that
// folder.
class HTTPTransportTlsTest : public httptest::TransportFixture {
 protected:
  static void SetUpTestSuite() {
    s_ca = std::make_unique<TestCa>("RCSE HTTP Test CA", true, "rcse-https");
    ASSERT_TRUE(s_ca->ok());
    // get() passes no CA along, so the client can accept srv.pem only because the test CA is put
    // in the store here, before the first request.
    ASSERT_TRUE(SAL::SslCertificateStore::instance().addCertificate(s_ca->file("ca.pem").c_str()));
    ASSERT_TRUE(signServerCert(*s_ca, "future", 1, 2));
    // A self-signed certificate for the same names, from no trusted CA.
    ASSERT_EQ(testsupport::runProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                       s_ca->file("self.key"), "-out", s_ca->file("self.pem"), "-days", "1",
                                       "-sha256", "-subj", "/CN=localhost", "-addext",
                                       "subjectAltName=DNS:localhost,IP:127.0.0.1"},
                                      nullptr, testsupport::Redirect{}),
              0);
  }
  static void TearDownTestSuite() { s_ca.reset(); }

  // "openssl s_server -www": answers a GET with an HTTP/1.0 page and closes.
  uint16_t startWww(Child& server, const std::string& cert, const std::string& key) {
    // server belongs to the caller, so the process handle stays in scope while the test talks to
    // the returned port.
    uint16_t port = 0;
    s_ca->startServer(server, port, s_ca->file(cert), s_ca->file(key), {"-www"}, false);
    return port;
  }

  static std::unique_ptr<TestCa> s_ca;
};

std::unique_ptr<TestCa> HTTPTransportTlsTest::s_ca;

TEST_F(HTTPTransportTlsTest, TrustedChainAnswersOverHttp10) {
  Child server;
  const uint16_t port = startWww(server, "srv.pem", "srv.key");
  get("https://127.0.0.1:" + std::to_string(port) + "/", 10000, SIP::HTTP_FLAG_VERIFY_CERT);
  ASSERT_TRUE(m_listener->waitFor(1));
  const RecordingListener::Result r = m_listener->result(0);
  ASSERT_FALSE(r.error) << r.errorCode;
  EXPECT_EQ(r.status, 200);
  // rfind() with position 0 can match only at the start, so this is a prefix test that leaves the
  // reason phrase open.
  EXPECT_EQ(r.startLine.rfind("HTTP/1.0 200", 0), 0u) << r.startLine;
  EXPECT_NE(r.body.find("s_server"), std::string::npos) << r.body;
}

// Runs one server per bad certificate and expects a different error code from each. The requests
// set no flags, unlike in the other tests, so a refusal is expected here even without
// HTTP_FLAG_VERIFY_CERT.
TEST_F(HTTPTransportTlsTest, CertificateFailuresHaveTheirOwnCodes) {
  struct Case {
    const char* cert;
    const char* key;
    int error;
  };
  // The key has to belong to the certificate: self.pem has a key of its own, while future.pem is
  // signed over the public half of srv.key.
  const Case cases[] = {
      {"self.pem", "self.key", SIP::HTTP_ERROR_SSL_CERT_UNTRUSTED},
      {"expired.pem", "srv.key", SIP::HTTP_ERROR_SSL_CERT_HAS_EXPIRED},
      {"future.pem", "srv.key", SIP::HTTP_ERROR_SSL_CERT_NOT_YET_VALID},
  };
  // The listener keeps its results across the loop, so n runs on: the first case waits for 1
  // result and reads index 0, the third waits for 3 and reads index 2.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cert);
    Child server;
    const uint16_t port = startWww(server, c.cert, c.key);
    get("https://127.0.0.1:" + std::to_string(port) + "/", 10000);
    ASSERT_TRUE(m_listener->waitFor(++n));
    const RecordingListener::Result r = m_listener->result(n - 1);
    EXPECT_TRUE(r.error);
    EXPECT_EQ(r.errorCode, c.error);
  }
}

// Over TLS only a close_notify proves the server meant to end the stream: a
// connection that drops without one may have been cut (by the network or an
// attacker), so a body that ends with the connection is complete only after
// a close_notify, and every cut body fails, whether the listener keeps the
// body or takes it in pieces.
TEST_F(HTTPTransportTlsTest, BodyCutWithoutCloseNotifyFails) {
  ScriptedHttpServer server;
  // Neither of these two heads gives a length or uses chunks, so the end of the connection is the
  // only mark of the end of the body.
  const std::string untilClose = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nfirst half";
  const std::string http10 = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nfirst half";
  server.script("/cut-until-close", {Step::send(untilClose), Step::sleep(100), Step::close()});
  server.script("/cut-http10", {Step::send(http10), Step::sleep(100), Step::close()});
  // The head announces 20 bytes and "first half" is 10, so the body stops midway. In the chunked
  // case below, the chunk of hex a (10) bytes arrives whole, but the closing zero-size chunk is
  // missing.
  server.script("/cut-length", {Step::send("HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\nfirst half"),
                                Step::sleep(100), Step::close()});
  server.script("/cut-chunked",
                {Step::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\nfirst half\r\n"),
                 Step::sleep(100), Step::close()});
  server.script("/whole-until-close", {Step::send(untilClose + " and the rest"), Step::sleep(100), Step::closeNotify()});
  server.script("/whole-http10", {Step::send(http10 + " and the rest"), Step::sleep(100), Step::closeNotify()});
  const int port = server.start(s_ca->file("srv.pem"), s_ca->file("srv.key"));
  ASSERT_NE(port, 0) << server.describe();

  struct Case {
    const char* path;
    bool error;
  };
  const Case cases[] = {
      {"/cut-until-close", true}, {"/cut-http10", true},        {"/cut-length", true},
      {"/cut-chunked", true},     {"/whole-until-close", false}, {"/whole-http10", false},
  };
  int n = 0;
  // Six paths in two modes make 12 requests, all recorded by the same listener.
  for (const bool pieces : {false, true}) {
    m_listener->notifyBody = pieces;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.path) + (pieces ? " in pieces" : " kept whole"));
      // Pieces pile up over the whole test. Remembering the length so far lets substr(before)
      // below pick out the text of this request alone.
      const size_t before = m_listener->joinedPieces().size();
      get("https://127.0.0.1:" + std::to_string(port) + c.path, 10000, SIP::HTTP_FLAG_VERIFY_CERT);
      ASSERT_TRUE(m_listener->waitFor(++n)) << server.describe();
      const RecordingListener::Result r = m_listener->result(n - 1);
      EXPECT_EQ(r.error, c.error) << r.status;
      if (c.error) {
        EXPECT_EQ(r.errorCode, SIP::HTTP_ERROR_CONNECTION);
      } else {
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(pieces ? m_listener->joinedPieces().substr(before) : r.body, "first half and the rest");
      }
    }
  }
  // Catches a request that reported twice, for example an error after a response: the count would
  // then be above 12.
  EXPECT_EQ(m_listener->count(), n);
}

// A transport whose proxy list is one local apache2 forward proxy.
class ProxiedTransport : public SIP::HTTPTransport {
 public:
  ProxiedTransport(SAL::AbstractSocketQueue* queue, SAL::TimerManager* timers, int proxyPort)
      : SIP::HTTPTransport(queue, timers), m_proxyPort(proxyPort) {}

 protected:
  void getProxies(const SIP::HTTPMessage&, SAL::Array<SAL::Host>& proxies) override {
    // Whatever the array held is dropped, so the local proxy is the one entry the transport can
    // choose.
    proxies.removeAll();
    proxies.add(SAL::Host("127.0.0.1", uint16_t(m_proxyPort)));
  }

 private:
  int m_proxyPort;
};

TEST_F(HTTPTransportTlsTest, ConnectTunnelThroughApacheCarriesTheUrlPort) {
  Child server;
  const uint16_t tlsPort = startWww(server, "srv.pem", "srv.key");
  // 443 is the https default. With another port, the CONNECT line can be right only if the port
  // was taken from the URL.
  ASSERT_NE(tlsPort, 443);

  testsupport::ExternalProgram apache;
  const std::string dir = apache.dir().path();
  const std::string modules = "/usr/lib/apache2/modules/";
  // Builds the configuration for a given port, because the proxy's port is not known until
  // startWithPort() offers one.
  auto config = [&](int port) {
    std::string c;
    c += "ServerRoot " + dir + "\n";
    c += "ServerName 127.0.0.1\n";
    c += "Listen 127.0.0.1:" + std::to_string(port) + "\n";
    c += "PidFile " + dir + "/httpd.pid\n";
    c += "ErrorLog " + dir + "/error.log\n";
    c += "LogLevel info\n";
    // authz_core provides the Require directive used below, and proxy_connect adds the CONNECT
    // method to mod_proxy.
    for (const char* m : {"mpm_event", "authz_core", "proxy", "proxy_connect"})
      c += std::string("LoadModule ") + m + "_module " + modules + "mod_" + m + ".so\n";
    c += "User nobody\nGroup nogroup\n";
    c += "LogFormat \"%r %>s\" tunnel\n";
    c += "CustomLog " + dir + "/access.log tunnel\n";
    c += "ProxyRequests On\n";
    // By default mod_proxy_connect lets CONNECT through to a short list of well-known ports, so
    // the port of the test server has to be named.
    c += "AllowCONNECT " + std::to_string(tlsPort) + "\n";
    c += "<Proxy \"*\">\n  Require all granted\n</Proxy>\n";
    return c;
  };
  const int proxyPort = apache.startWithPort(
      [&](int port) {
        // The file must be written before the command is returned, since apache2 reads it on
        // start. -X keeps apache2 in the foreground as a single process, so apache.pid() is the
        // process that listens.
        testsupport::writeFile(dir + "/httpd.conf", config(port));
        return std::vector<std::string>{"/usr/sbin/apache2", "-X", "-f", dir + "/httpd.conf"};
      },
      [&](int port) { return testsupport::processListensOn(apache.pid(), port); }, testsupport::PORT_TCP);
  ASSERT_NE(proxyPort, 0) << apache.describe() << testsupport::readFile(dir + "/error.log");

  SAL::SmartPtr<SIP::HTTPTransport> proxied;
  // Runs on the queue and timers of the fixture, next to m_transport, which this test leaves idle.
  proxied.attach(new ProxiedTransport(m_queue.get(), m_timers.get(), proxyPort));
  SIP::HTTPMessage request(SIP::HttpUri(("https://127.0.0.1:" + std::to_string(tlsPort) + "/").c_str()),
                           SIP::HTTPMessage::METHOD_GET);
  request.setVerifyCert();
  SAL::SmartPtr<SIP::HTTPTransaction> t;
  proxied->send(t, request, m_listener.get(), 10000);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->isTunnel());
  ASSERT_TRUE(m_listener->waitFor(1));
  const RecordingListener::Result r = m_listener->result(0);
  ASSERT_FALSE(r.error) << r.errorCode << testsupport::readFile(dir + "/error.log");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("s_server"), std::string::npos);
  // Apache logs a CONNECT when the tunnel ends, which can be after the response has reached the
  // listener, so the log is polled.
  ASSERT_TRUE(testsupport::waitUntil(
      [&] { return testsupport::readFile(dir + "/access.log").find("CONNECT") != std::string::npos; }, 5000));
  // The space after the port makes the match exact: 4000 followed by a space is not found in
  // 40001.
  EXPECT_NE(testsupport::readFile(dir + "/access.log").find("CONNECT 127.0.0.1:" + std::to_string(tlsPort) + " "),
            std::string::npos)
      << testsupport::readFile(dir + "/access.log");
  // TearDown() quits only m_transport, so this transport has to be shut down here, before the
  // queue and timers it uses are stopped.
  proxied->quit();
}

}  // namespace
