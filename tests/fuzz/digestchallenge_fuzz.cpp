// fuzz-links: sipstack
// Fuzzes the digest authenticator with outside values: the input is split at
// its first newline into a WWW-Authenticate (or, for inputs whose first byte
// is odd, Proxy-Authenticate) value and an Authentication-Info value. Each
// challenge is processed for a sip and an https request, answered, and the
// Authentication-Info is applied; the software AKA provider runs for AKA
// challenges.
#include <cstddef>
#include <cstdint>

#include "SIP/Stack/MD5Authenticator.h"

namespace {

using namespace SIP;

class Ignore : public AuthenticatorListener {
 public:
  void onUnauthorizedProcessed(bool retry, const aString& realm) override {
    (void)retry;
    (void)realm;
  }
};

aString fixedCnonce() { return "0123456789abcdef"; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  MD5Authenticator::setCnonceSource(&fixedCnonce);
  const char* text = reinterpret_cast<const char*>(data);
  size_t cut = 0;
  while (cut < size && text[cut] != '\n') ++cut;
  const aString challengeValue(text, int(cut));
  const aString infoValue = cut + 1 < size ? aString(text + cut + 1, int(size - cut - 1)) : aString();
  const int status = size > 0 && (data[0] & 1) ? 407 : 401;

  static const char kKey[] = "0123456789abcdef";
  static const char kAmf[2] = {'\xb9', '\xb9'};
  static const char kOp[16] = {};
  MD5Authenticator auth;
  auth.setCredentials("alice", "secret", "example.com");
  auth.setAKACredentials("bob", kKey, kAmf, kOp, "ims.example.com");
  SAL::SmartPtr<Ignore> listener;
  listener.attach(new Ignore);

  SimpleMessage response;
  response.setHeader("CSeq", "1 REGISTER");
  response.setHeader(status == 407 ? "Proxy-Authenticate" : "WWW-Authenticate", challengeValue);
  response.setHeader("Authentication-Info", infoValue);
  for (const char* uri : {"sip:example.com", "https://xcap.example.com/dir/doc"}) {
    const Uri requestUri(uri);
    auth.processUnauthorized(status, response, requestUri, listener.get());
    bool retry = false;
    const aString realm = auth.processUnauthorizedSync(status, response, requestUri, retry);
    SimpleMessage request;
    request.setHeader("CSeq", "2 REGISTER");
    request.setHeader("Authorization", auth.getAuthorization(realm, "REGISTER", requestUri, &request));
    auth.processAuthenticationInfo(request, response, requestUri);
    (void)auth.getAuthorization(realm, "REGISTER", requestUri, &request);
    (void)MD5Authenticator::isChallengeRetryable(request, response);
  }
  return 0;
}
