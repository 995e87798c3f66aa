// The digest authenticator: challenges, Authorization values, nonce counts,
// realms, Basic, Authentication-Info and the masked log lines.
#include <gtest/gtest.h>

#include "SAL/Utils/Base64.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/MD5Authenticator.h"
#include "SIP/Stack/SIPStackIdentity.h"
#include "support/LogCapture.h"

namespace {

using namespace SIP;
using SAL::ConfigurationStore;

// Offers both qop values, so the setting auth_int decides which one the answer uses: tests that
// need plain auth set it to 0 before they process this challenge.
const char* kRfcChallenge =
    "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
    "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";

// Kept at namespace scope because the cnonce source is installed as the address of a plain
// function, which has no object to read the value from.
aString g_fixedCnonce;
aString fixedCnonce() { return g_fixedCnonce; }

// Keeps the outcome of the latest challenge. The tests read an empty lastRealm as failure, and
// since it also starts out empty, calls is what tells a reported failure from a listener that was
// not called.
class Recorder : public AuthenticatorListener {
 public:
  void onUnauthorizedProcessed(bool retry, const aString& realm) override {
    ++calls;
    lastRetry = retry;
    lastRealm = realm;
  }
  int calls = 0;
  bool lastRetry = false;
  aString lastRealm;
};

// The test framework builds a new fixture for each test, so auth and listener start clean. The
// cnonce source and the ConfigurationStore entries are static state that outlives the fixture,
// which is why TearDown has to undo them.
class DigestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected response digests in the tests below are computed with this cnonce, so changing
    // it means recomputing them.
    g_fixedCnonce = "0a4f113b";
    MD5Authenticator::setCnonceSource(&fixedCnonce);
    listener.attach(new Recorder);
  }
  void TearDown() override {
    // A null source selects the built-in generator again, the one StrongCnonceIsSixteenHexDigits
    // checks.
    MD5Authenticator::setCnonceSource(nullptr);
    // The entries are removed rather than set to 0, because an unset value can behave differently
    // from 0: with auth_int unset an offer of "auth,auth-int" is answered with auth-int, with 0 it
    // is answered with auth.
    ConfigurationStore::remove("auth_int");
    ConfigurationStore::remove("Authorization.AddAlgorithm");
    ConfigurationStore::remove("Authorization.AddEmptyParameters");
  }
  // Takes the header name as a parameter so that tests can put a challenge in the header that
  // belongs to the other status code. The CSeq is fixed at REGISTER, even where a test later asks
  // for an answer to GET or MESSAGE.
  static SimpleMessage challenge(const char* header, const char* value) {
    SimpleMessage response;
    response.setHeader("CSeq", "1 REGISTER");
    response.setHeader(header, value);
    return response;
  }
  MD5Authenticator auth;
  SAL::SmartPtr<Recorder> listener;
};

TEST_F(DigestTest, Rfc2617VectorWithParameterOrder) {
  // Without this the offer of both qop values would select auth-int, and the expected response,
  // computed for auth, would not match.
  ConfigurationStore::setInt("auth_int", 0);
  auth.setCredentials("Mufasa", "Circle Of Life", "testrealm@host.com");
  auth.processUnauthorized(401, challenge("WWW-Authenticate", kRfcChallenge), Uri("http://www.nowhere.org/dir/index.html"),
                           listener.get());
  ASSERT_EQ(listener->calls, 1);
  EXPECT_EQ(listener->lastRealm, "testrealm@host.com");
  // The credentials already name this realm and the challenge has no stale flag, so no retry is
  // requested.
  EXPECT_FALSE(listener->lastRetry);
  aString value;
  // No request is passed, so the digest-uri has to come from the Uri argument, reduced to its path
  // "/dir/index.html".
  auth.getAuthorizationFor(value, "testrealm@host.com", "GET", Uri("http://www.nowhere.org/dir/index.html"), nullptr,
                           nullptr);
  EXPECT_STREQ(value.c_str(),
               "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
               "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", "
               "response=\"6629fae49393a05397450978507c4ef1\", cnonce=\"0a4f113b\", "
               "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\", qop=auth, nc=00000001");
}

// The digest-uri of an HTTP request is its request target as the request
// line carries it: percent-encoding, parameters and query included.
TEST_F(DigestTest, HttpDigestUriIsTheRequestTargetAsSent) {
  ConfigurationStore::setInt("auth_int", 0);
  auth.setCredentials("alice", "secret", "example.com");
  // Differs from the start line below on purpose: the "@" and ":" are not escaped here, and the
  // selector after "~~", the parameter and the query are absent. An answer built from this Uri
  // instead of the start line would fail the check.
  const Uri url("http://xcap.example.com/xcap-root/users/sip:alice@example.com/index");
  const char* offer = "Digest realm=\"example.com\", nonce=\"n1\", qop=\"auth\"";
  auth.processUnauthorized(401, challenge("WWW-Authenticate", offer), url, listener.get());
  ASSERT_EQ(listener->lastRealm, "example.com");
  // The percent signs in here are harmless to the formatting calls because the target is passed as
  // an argument to %s and not as the format itself.
  const char* target = "/xcap-root/users/sip%3Aalice%40example.com/index/~~/list%5B%40name%3D%22a%22%5D;x=1?q=2";
  SimpleMessage request;
  request.setStartLine(aString::formatted("GET %s HTTP/1.1", target));
  aString value;
  auth.getAuthorizationFor(value, "example.com", "GET", url, &request, nullptr);
  EXPECT_NE(value.find(aString::formatted("uri=\"%s\"", target)), -1) << value.c_str();
}

// Covers the choice between the offered qop values and the setting. An offer with no known value
// still gets an answer, but one without qop, cnonce and nc, which belong together.
TEST_F(DigestTest, QopSelection) {
  struct Case {
    const char* authInt;  // null: unset
    const char* offered;
    // The comma in "qop=auth," matters: "qop=auth" alone is also a prefix of "qop=auth-int" and
    // would accept the wrong choice.
    const char* expectQop;  // null: no qop, cnonce or nc at all
  } cases[] = {
      {nullptr, "auth,auth-int", "qop=auth-int"},
      {"0", "auth,auth-int", "qop=auth,"},
      {nullptr, "auth", "qop=auth,"},
      {nullptr, "token", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered);
    if (c.authInt)
      ConfigurationStore::setString("auth_int", c.authInt);
    else
      ConfigurationStore::remove("auth_int");
    // A new authenticator for each case keeps the nonce count at 1, which the nc check relies on.
    MD5Authenticator a;
    a.setCredentials("alice", "secret", "example.com");
    aString header = aString::formatted("Digest realm=\"example.com\", nonce=\"abc\", qop=\"%s\"", c.offered);
    a.processUnauthorized(401, challenge("WWW-Authenticate", header.c_str()), SipUri("sip:example.com"),
                          listener.get());
    aString value = a.getAuthorization("example.com", "REGISTER", SipUri("sip:example.com"), nullptr);
    if (c.expectQop) {
      EXPECT_NE(value.find(c.expectQop), -1) << value.c_str();
      EXPECT_NE(value.find("cnonce="), -1);
      EXPECT_NE(value.find("nc=00000001"), -1);
    } else {
      EXPECT_EQ(value.find("qop"), -1) << value.c_str();
      EXPECT_EQ(value.find("cnonce"), -1);
      // Searching for "nc=" does not hit the nonce parameter, since "nonce=" has an "e" between
      // "nc" and the equals sign.
      EXPECT_EQ(value.find("nc="), -1);
    }
  }
}

// Blanks may stand on either side of "=" and "," in a challenge (RFC 3261
// EQUAL and COMMA, RFC 7235 BWS and OWS): every form reads as the same
// challenge, and the answer carries its nonce, opaque, algorithm and qop.
TEST_F(DigestTest, BlanksAroundSeparatorsInTheChallenge) {
  ConfigurationStore::setInt("auth_int", 0);
  // In turn: blanks after commas, no blanks, blanks on both sides of commas, blanks around equals
  // signs, tabs with an unquoted qop and a trailing blank, and a different parameter order. The
  // last form still expects the same answer, so the answer's order does not follow the
  // challenge's.
  const char* forms[] = {
      "Digest realm=\"example.com\", nonce=\"n1\", opaque=\"op\", algorithm=MD5, qop=\"auth\"",
      "Digest realm=\"example.com\",nonce=\"n1\",opaque=\"op\",algorithm=MD5,qop=\"auth\"",
      "Digest realm=\"example.com\" , nonce=\"n1\" , opaque=\"op\" , algorithm=MD5 , qop=\"auth\"",
      "Digest realm = \"example.com\", nonce = \"n1\", opaque = \"op\", algorithm = MD5, qop = \"auth\"",
      "Digest realm=\"example.com\"\t,\tnonce=\"n1\",opaque=\"op\" ,algorithm=MD5\t, qop=auth ",
      "Digest algorithm=MD5 , qop=auth , realm=\"example.com\" , opaque=\"op\" , nonce=\"n1\"",
  };
  const Uri uri = SipUri("sip:example.com");
  for (const char* form : forms) {
    SCOPED_TRACE(form);
    // Authenticator and listener are new for each form: a shared one would carry its nonce count
    // and call count over, and the exact comparison needs nc=00000001.
    MD5Authenticator a;
    a.setCredentials("alice", "secret", "example.com");
    SAL::SmartPtr<Recorder> l;
    l.attach(new Recorder);
    a.processUnauthorized(401, challenge("WWW-Authenticate", form), uri, l.get());
    ASSERT_EQ(l->calls, 1);
    EXPECT_EQ(l->lastRealm, "example.com");
    EXPECT_FALSE(l->lastRetry);
    const aString value = a.getAuthorization("example.com", "REGISTER", uri, nullptr);
    // HA1 = MD5("alice:example.com:secret"), HA2 = MD5("REGISTER:sip:example.com"),
    // response = MD5(HA1 ":n1:00000001:0a4f113b:auth:" HA2).
    EXPECT_STREQ(value.c_str(),
                 "Digest username=\"alice\", realm=\"example.com\", nonce=\"n1\", uri=\"sip:example.com\", "
                 "response=\"4bb60b12fed4dfdb4d2c5643e137e7dc\", algorithm=MD5, cnonce=\"0a4f113b\", "
                 "opaque=\"op\", qop=auth, nc=00000001");
  }
}

// Quoted-pairs in a challenge: an escaped quote does not end the value, the
// parameters after it are read, and the answer writes the realm escaped
// again; a backslash before another character is kept as it is.
TEST_F(DigestTest, QuotedPairsInTheChallenge) {
  ConfigurationStore::setInt("auth_int", 0);
  // The three strings are the header as received, the realm after unescaping, and the realm
  // parameter as the answer must write it.
  struct Case {
    const char* challenge;
    const char* realm;
    const char* written;
  };
  // First row: the header text ex\"am\\ple is read as ex"am\ple and written as ex\"am\\ple again.
  // In the last row the single backslash of CORP\domain is kept on reading but doubled on writing,
  // so the answer does not repeat the received text.
  const Case cases[] = {
      {"Digest realm=\"ex\\\"am\\\\ple\", nonce=\"n1\", qop=\"auth\"", "ex\"am\\ple", "realm=\"ex\\\"am\\\\ple\""},
      {"Digest realm = \"a\\\"b\" , nonce=\"n1\" , qop=auth", "a\"b", "realm=\"a\\\"b\""},
      {"Digest realm=\"CORP\\domain\", nonce=\"n1\", qop=\"auth\"", "CORP\\domain", "realm=\"CORP\\\\domain\""},
  };
  const Uri uri = SipUri("sip:example.com");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.challenge);
    MD5Authenticator a;
    // These credentials name no realm, so the one realm value serves all rows: the challenge
    // supplies it.
    a.setCredentials("alice", "secret", nullptr);
    SAL::SmartPtr<Recorder> l;
    l.attach(new Recorder);
    a.processUnauthorized(401, challenge("WWW-Authenticate", c.challenge), uri, l.get());
    ASSERT_EQ(l->calls, 1);
    EXPECT_STREQ(l->lastRealm.c_str(), c.realm);
    // The lookup uses the realm handed to the listener, in its unescaped form, so that value must
    // work as a key without further conversion.
    const aString value = a.getAuthorization(l->lastRealm, "REGISTER", uri, nullptr);
    // Including the nonce that follows the realm shows that parsing went on past the escaped
    // quote. If the value had ended there, the nonce and the qop checked next would be lost or
    // garbled.
    EXPECT_NE(value.find((std::string(c.written) + ", nonce=\"n1\", ").c_str()), -1) << value.c_str();
    EXPECT_NE(value.find(", qop=auth, nc=00000001"), -1) << value.c_str();
  }
}

// Method, URI, nonce and cnonce are equal for both answers, so that a difference between them can
// be put down to the body, which auth-int includes in HA2.
TEST_F(DigestTest, AuthIntHashesTheBody) {
  auth.setCredentials("alice", "secret", "example.com");
  auth.processUnauthorized(401, challenge("WWW-Authenticate", "Digest realm=\"example.com\", nonce=\"n\", qop=\"auth-int\""),
                           SipUri("sip:example.com"), listener.get());
  SimpleMessage a, b;
  a.setBody("one", false);
  b.setBody("two", false);
  const aString withA = auth.getAuthorization("example.com", "MESSAGE", SipUri("sip:example.com"), &a);
  // The reset and the repeated challenge give the second answer the same starting point as the
  // first. With a nonce count of 2 the answers would differ for that reason alone, and the
  // comparison would say nothing about the body.
  auth.resetAuthenticatorState(nullptr, nullptr);
  auth.processUnauthorized(401, challenge("WWW-Authenticate", "Digest realm=\"example.com\", nonce=\"n\", qop=\"auth-int\""),
                           SipUri("sip:example.com"), listener.get());
  const aString withB = auth.getAuthorization("example.com", "MESSAGE", SipUri("sip:example.com"), &b);
  EXPECT_NE(withA, withB);
}

TEST_F(DigestTest, NonceCountAndFreshCnonce) {
  int n = 0;
  // The lambda used as cnonce source captures nothing, so it reaches the local counter through
  // this static pointer. The counter is gone once the test body ends, so the source must not be
  // called after that; TearDown replaces it.
  static int* counter = nullptr;
  counter = &n;
  MD5Authenticator::setCnonceSource([]() { return aString::formatted("%016x", ++*counter); });
  auth.setCredentials("alice", "secret", "example.com");
  auth.processUnauthorized(401, challenge("WWW-Authenticate", "Digest realm=\"example.com\", nonce=\"n\", qop=\"auth\""),
                           SipUri("sip:example.com"), listener.get());
  const aString first = auth.getAuthorization("example.com", "REGISTER", SipUri("sip:example.com"), nullptr);
  const aString second = auth.getAuthorization("example.com", "REGISTER", SipUri("sip:example.com"), nullptr);
  EXPECT_NE(first.find("nc=00000001"), -1);
  EXPECT_NE(second.find("nc=00000002"), -1);
  // The first answer shows 2 and not 1 because one cnonce has already been drawn by then. The
  // second answer shows 3, so a cnonce is not reused even though the nonce stays the same.
  EXPECT_NE(first.find("cnonce=\"0000000000000002\""), -1) << first.c_str();
  EXPECT_NE(second.find("cnonce=\"0000000000000003\""), -1) << second.c_str();
  // A new challenge starts the count again.
  auth.processUnauthorized(401, challenge("WWW-Authenticate", "Digest realm=\"example.com\", nonce=\"m\", qop=\"auth\""),
                           SipUri("sip:example.com"), listener.get());
  EXPECT_NE(auth.getAuthorization("example.com", "REGISTER", SipUri("sip:example.com"), nullptr).find("nc=00000001"),
            -1);
}

TEST_F(DigestTest, StrongCnonceIsSixteenHexDigits) {
  // SetUp has installed the fixed source, which would return the same eight digits on both calls,
  // so it has to be taken out first.
  MD5Authenticator::setCnonceSource(nullptr);
  const aString a = MD5Authenticator::newCnonce();
  const aString b = MD5Authenticator::newCnonce();
  ASSERT_EQ(a.getLength(), 16);
  EXPECT_NE(a, b);
  // Accepts lowercase digits only, so a generator that wrote A to F would fail here.
  for (char c : a) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
}

// A challenge for a realm without credentials of its own can be answered from the default record,
// which is then cloned under the new realm. The test shows which schemes and algorithms are
// excluded from this.
TEST_F(DigestTest, SecondaryRealmClonesOnlyForDigest) {
  auth.setCredentials("alice", "secret", "home.net");  // the only record: also the default
  auth.processUnauthorized(407, challenge("Proxy-Authenticate", "Digest realm=\"visited.net\", nonce=\"x\""),
                           SipUri("sip:example.com"), listener.get());
  EXPECT_EQ(listener->lastRealm, "visited.net");
  EXPECT_TRUE(listener->lastRetry);  // a 407 clone asks for a retry without stale
  ASSERT_TRUE(auth.getInfoForRealm("visited.net"));

  // AKA in a secondary realm fails; so does Basic (over https too).
  auth.processUnauthorized(401, challenge("WWW-Authenticate", "Digest realm=\"other.net\", nonce=\"x\", algorithm=AKAv1-MD5"),
                           SipUri("sip:example.com"), listener.get());
  EXPECT_TRUE(listener->lastRealm.isEmpty());
  // An https URI is used so that the scheme cannot be the reason for the refusal:
  // BasicOnlyOverHttps shows that Basic is answered over https when the credentials belong to the
  // realm.
  auth.processUnauthorized(401, challenge("WWW-Authenticate", "Basic realm=\"basic.net\""),
                           Uri("https://xcap.example.com/"), listener.get());
  EXPECT_TRUE(listener->lastRealm.isEmpty());
  // A refused challenge must not leave a record behind, or a later lookup for the realm would find
  // credentials.
  EXPECT_FALSE(auth.getInfoForRealm("basic.net"));
}

// The rule looks at the URI scheme and accepts https alone; sips is refused as well, although it
// also asks for a protected transport.
TEST_F(DigestTest, BasicOnlyOverHttps) {
  struct Case {
    const char* uri;
    bool answered;
  } cases[] = {{"sip:example.com", false}, {"sips:example.com", false}, {"tel:+4930123", false},
               {"http://xcap.example.com/", false}, {"https://xcap.example.com/", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    MD5Authenticator a;
    a.setCredentials("alice", "secret", "example.com");
    SAL::SmartPtr<Recorder> l;
    l.attach(new Recorder);
    a.processUnauthorized(401, challenge("WWW-Authenticate", "Basic realm=\"example.com\""), Uri(c.uri), l.get());
    // A refusal is reported too: the listener is called once with an empty realm, so a caller
    // waiting for the outcome is not left hanging.
    ASSERT_EQ(l->calls, 1);
    EXPECT_EQ(!l->lastRealm.isEmpty(), c.answered);
    if (c.answered) {
      const aString value = a.getAuthorization("example.com", "GET", Uri(c.uri), nullptr);
      // The scheme is written in lower case. For these credentials the full value is "basic
      // YWxpY2U6c2VjcmV0".
      EXPECT_EQ(value, aString("basic ") + SAL::Base64::encode(aString("alice:secret")));
    }
  }
  // Basic without a realm fails.
  MD5Authenticator a;
  a.setCredentials("alice", "secret", "example.com");
  // The URI is https and the credentials are set, which leaves the missing realm as the reason for
  // the failure.
  a.processUnauthorized(401, challenge("WWW-Authenticate", "Basic charset=\"UTF-8\""),
                        Uri("https://xcap.example.com/"), listener.get());
  EXPECT_TRUE(listener->lastRealm.isEmpty());
}

// Each row has one fault: the header does not fit the status, the scheme or algorithm is not
// supported, or the realm is missing or empty. All end in the same way, with one call and an empty
// realm.
TEST_F(DigestTest, FailedChallenges) {
  struct Case {
    int status;
    const char* header;
    const char* value;
  } cases[] = {
      {401, "Proxy-Authenticate", "Digest realm=\"example.com\", nonce=\"n\""},  // wrong header for a 401
      {407, "WWW-Authenticate", "Digest realm=\"example.com\", nonce=\"n\""},
      {401, "WWW-Authenticate", "Negotiate abc"},
      {401, "WWW-Authenticate", "Digest realm=\"example.com\", nonce=\"n\", algorithm=SHA-256"},
      {401, "WWW-Authenticate", "Digest nonce=\"n\""},
      {401, "WWW-Authenticate", "Digest realm=\"\", nonce=\"n\""},
  };
  auth.setCredentials("alice", "secret", "example.com");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The listener is shared by all rows, so the count is compared with its value before the call
    // and not with 1.
    const int before = listener->calls;
    auth.processUnauthorized(c.status, challenge(c.header, c.value), SipUri("sip:example.com"), listener.get());
    EXPECT_EQ(listener->calls, before + 1);
    EXPECT_TRUE(listener->lastRealm.isEmpty());
  }
  // The challenge is well formed here; it fails because this authenticator holds no credentials at
  // all.
  MD5Authenticator none;
  none.processUnauthorized(401, challenge("WWW-Authenticate", "Digest realm=\"example.com\", nonce=\"n\""),
                           SipUri("sip:example.com"), listener.get());
  EXPECT_TRUE(listener->lastRealm.isEmpty());
}

TEST_F(DigestTest, AlgorithmNamesWithoutCaseAndStale) {
  auth.setCredentials("alice", "secret", "example.com");
  auth.processUnauthorized(401, challenge("WWW-Authenticate", "digest realm=\"example.com\", nonce=\"n\", algorithm=md5, stale=TRUE"),
                           SipUri("sip:example.com"), listener.get());
  EXPECT_EQ(listener->lastRealm, "example.com");
  // The realm is a known one, so the retry comes from stale=TRUE, whose value is matched without
  // regard to case.
  EXPECT_TRUE(listener->lastRetry);
  const aString value = auth.getAuthorization("example.com", "REGISTER", SipUri("sip:example.com"), nullptr);
  // The algorithm goes back in the spelling of the challenge, "md5", not in a normalised form.
  EXPECT_NE(value.find(", algorithm=md5"), -1) << value.c_str();
}

// Covers the Authorization values written before any challenge has been processed, when there is
// no nonce to compute a response from.
TEST_F(DigestTest, EmptyAnswerForms) {
  auth.setAKACredentials("alice@example.com", nullptr, nullptr, nullptr, "example.com");
  EXPECT_STREQ(auth.getAuthorization("example.com", "REGISTER", SipUri("sip:example.com"), nullptr).c_str(),
               "Digest username=\"alice@example.com\", realm=\"example.com\", nonce=\"\", uri=\"sip:example.com\", "
               "response=\"\"");
  // With both settings changed, the algorithm is added and nonce, uri and response are left out.
  // The comparison above shows the defaults: empty parameters written, no algorithm.
  ConfigurationStore::setInt("Authorization.AddAlgorithm", 1);
  ConfigurationStore::setInt("Authorization.AddEmptyParameters", 0);
  EXPECT_STREQ(auth.getAuthorization("example.com", "REGISTER", SipUri("sip:example.com"), nullptr).c_str(),
               "Digest username=\"alice@example.com\", realm=\"example.com\", algorithm=AKAv1-MD5");
  // A tel URI answers as sip; an empty scheme gives nothing.
  EXPECT_FALSE(auth.getAuthorization("example.com", "REGISTER", Uri("tel:+4930123"), nullptr).isEmpty());

  SAL::SmartPtr<SIPStackIdentity> identity;
  identity.attach(new SIPStackIdentityImpl(SipUri("sip:alice@example.com")));
  aString out;
  MD5Authenticator plain;
  plain.setCredentials("alice", "secret", "example.com");
  // The two settings from above are still in force, yet this call writes the empty nonce and
  // response and no algorithm, so it does not follow them. The username is the "alice" of the
  // credentials, not the address in the identity.
  plain.createEmptyAuthorization(out, identity, SipUri("sip:example.com"));
  EXPECT_STREQ(out.c_str(),
               "Digest username=\"alice\", realm=\"example.com\", nonce=\"\", uri=\"sip:example.com\", response=\"\"");
}

TEST_F(DigestTest, AuthenticationInfoNextNonce) {
  auth.setCredentials("alice", "secret", "example.com");
  auth.processUnauthorized(401, challenge("WWW-Authenticate", "Digest realm=\"example.com\", nonce=\"first\", qop=\"auth\""),
                           SipUri("sip:example.com"), listener.get());
  SimpleMessage request;
  // The Authentication-Info header below carries no realm. The request's own Authorization value
  // is where the realm is named, so the request is built with a real answer.
  request.setHeader("CSeq", "2 REGISTER");
  request.setHeader("Authorization",
                    auth.getAuthorization("example.com", "REGISTER", SipUri("sip:example.com"), nullptr));
  SimpleMessage response;
  // The leading blanks and the position of nextnonce between two other parameters check that it is
  // found by name and not by place.
  response.setHeader("Authentication-Info", "  qop=auth, nextnonce=\"second\", rspauth=\"00\"");
  auth.processAuthenticationInfo(request, response, SipUri("sip:example.com"));
  const aString next = auth.getAuthorization("example.com", "REGISTER", SipUri("sip:example.com"), nullptr);
  EXPECT_NE(next.find("nonce=\"second\""), -1) << next.c_str();
  EXPECT_NE(next.find("nc=00000002"), -1);  // the count goes on
}

// Tells a challenge worth answering from a final rejection. Retry is right when the nonce was
// stale, when the request carried no computed response (empty or absent), or when it carried auts.
// A request that did send a response and is challenged again without stale has been refused. The
// function is static, so no credentials are involved.
TEST_F(DigestTest, RetryableChallenges) {
  struct Case {
    const char* challenge;
    const char* authorization;  // null: none
    bool retryable;
  } cases[] = {
      {"Digest realm=\"r\", nonce=\"n\", stale=true", "Digest username=\"a\", response=\"11\"", true},
      {"Digest realm=\"r\", nonce=\"n\"", "Digest username=\"a\", response=\"\"", true},
      {"Digest realm=\"r\", nonce=\"n\"", "Digest username=\"a\", realm=\"r\"", true},
      {"Digest realm=\"r\", nonce=\"n\"", "Digest username=\"a\", response=\"11\", auts=\"AAAA\"", true},
      {"Digest realm=\"r\", nonce=\"n\"", "Digest username=\"a\", response=\"11\"", false},
      {"Digest realm=\"r\", nonce=\"n\"", nullptr, false},
      {"Digest realm=\"r\", nonce=\"n\"", "Basic YTpi", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.challenge);
    SimpleMessage request;
    // The null row leaves the header out altogether, which is a different case from a header with
    // an empty response.
    if (c.authorization) request.setHeader("Authorization", c.authorization);
    EXPECT_EQ(MD5Authenticator::isChallengeRetryable(request, challenge("WWW-Authenticate", c.challenge)),
              c.retryable);
  }
}

TEST_F(DigestTest, CopyCredentialsAndReset) {
  auth.setCredentials("alice", "secret", "example.com");
  auth.setCredentials("bob", "pw", "other.net");
  MD5Authenticator copy;
  copy.copyCredentials(auth);
  // The first record set, alice, is the default one, and copying has to keep that role as well as
  // the records themselves.
  ASSERT_TRUE(copy.getDefaultInfo());
  EXPECT_EQ(copy.getDefaultInfo()->m_user, "alice");
  ASSERT_TRUE(copy.getInfoForRealm("other.net"));
  EXPECT_EQ(copy.getInfoForRealm("other.net")->m_user, "bob");
  copy.reset();
  EXPECT_FALSE(copy.getInfoForRealm("other.net"));
  EXPECT_TRUE(copy.getDefaultInfo());  // the default record stays
}

TEST_F(DigestTest, SecretsStayOutOfTheLog) {
  // Created before the first credentials are set, so that log lines written while storing the
  // password are captured too.
  testsupport::LogCapture capture("sip.md5authenticator");
  auth.setCredentials("alice", "TopSecretPw", "example.com");
  // At this point the credentials belong to example.com, so this challenge takes the path for a
  // foreign realm. Setting credentials for the challenged realm and repeating it below takes the
  // direct path, and both may log.
  auth.processUnauthorized(401, challenge("WWW-Authenticate", kRfcChallenge), SipUri("sip:example.com"),
                           listener.get());
  auth.setCredentials("alice", "TopSecretPw", "testrealm@host.com");
  auth.processUnauthorized(401, challenge("WWW-Authenticate", kRfcChallenge), SipUri("sip:example.com"),
                           listener.get());
  const aString value = auth.getAuthorization("testrealm@host.com", "REGISTER", SipUri("sip:example.com"), nullptr);
  const int at = value.find("response=\"");
  // Guards the offset below: with -1 for "not found" the copy would start at position 9 and
  // compare unrelated text.
  ASSERT_GT(at, 0);
  // Skips the 10 characters of response=" and takes the 32 hex digits of an MD5 digest.
  const std::string response(value.c_str() + at + 10, 32);
  // Shows that the capture really received the authenticator's lines. Without it the two checks
  // for absent text would also pass on an empty log.
  EXPECT_TRUE(capture.contains("Created response line for realm 'testrealm@host.com'"));
  EXPECT_EQ(capture.all().find(response), std::string::npos);
  EXPECT_EQ(capture.all().find("TopSecretPw"), std::string::npos);
}

}  // namespace
