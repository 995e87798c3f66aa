/*
 * Checks how an HTTP message is built, parsed, changed and copied, working on text in memory
 * without a connection. A request made from a URL and a method derives its target, start line and
 * Host header from them, while a parsed message takes these parts from the received text. Bodies
 * exist in two forms, the wire body and the decoded body, and the tests follow both through the
 * setters, copies and clear. Flags, error code and client certificate are state beside the message
 * text, with rules of their own for what survives clear or a copy. The tests build their own
 * messages and can run in any order.
 */
#include "SIP/Protocols/HTTPMessage.h"

#include <gtest/gtest.h>

#include "support/LogCapture.h"

using SIP::HTTPMessage;
using SIP::HttpUri;

TEST(HTTPMessageTest, RequestTargetEncodesThePathUpToQueryOrParameters) {
  struct Case {
    const char* url;
    const char* target;
  };
  // Before the first ";" or "?" characters such as ":", "@" and "=" are encoded. After a ";" they
  // stay, as in "user=phone", and the "%" of an existing "%41" is not encoded a second time.
  const Case cases[] = {
      {"http://example.com/a b/c", "/a%20b/c"},
      {"http://example.com/p?x=a b&y=@", "/p?x=a b&y=@"},
      // After a ";" the text stays but for the bytes no URI carries as they
      // are: a blank there would cut the request line.
      {"http://example.com/p;q=a b", "/p;q=a%20b"},
      {"http://example.com/x[@u=\"sip:b@h;user=phone\"]/y;a=\"[\\^`{|}]\"%41",
       "/x%5B%40u%3D%22sip%3Ab%40h;user=phone%22%5D/y;a=%22%5B%5C%5E%60%7B%7C%7D%5D%22%41"},
      {"http://example.com/a~b/$-_.+!*'(),", "/a~b/$-_.+!*'(),"},
      {"http://example.com/u/sip:alice@example.com/x[@n=\"v\"]", "/u/sip%3Aalice%40example.com/x%5B%40n%3D%22v%22%5D"},
  };
  for (const Case& c : cases) {
    HTTPMessage request(HttpUri(c.url), HTTPMessage::METHOD_GET);
    EXPECT_STREQ(request.getTarget().c_str(), c.target) << c.url;
    // The start line has to carry the same encoded target that getTarget returns.
    EXPECT_EQ(std::string("GET ") + c.target + " HTTP/1.1", std::string(request.getStartLine().c_str())) << c.url;
  }
}

TEST(HTTPMessageTest, UserInformationComesOnlyFromTheAuthority) {
  // The "@" here belongs to the path. A parser that looked for it in the whole URL would take
  // example.com as the host and lose the port 8080.
  HttpUri url("http://127.0.0.1:8080/xcap-root/users/sip:alice@example.com/index");
  ASSERT_TRUE(url.isValid());
  EXPECT_STREQ(url.getHost().c_str(), "127.0.0.1");
  EXPECT_EQ(url.getPort(), 8080);
  EXPECT_TRUE(url.getUser().isEmpty());
  EXPECT_STREQ(url.getPath().c_str(), "/xcap-root/users/sip:alice@example.com/index");
  HttpUri withUser("http://bob:pw@host.example/a@b");
  // The user name ends at the colon, so the password is not part of it. The second "@" comes after
  // the authority and stays in the path.
  EXPECT_STREQ(withUser.getUser().c_str(), "bob");
  EXPECT_STREQ(withUser.getHost().c_str(), "host.example");
  EXPECT_STREQ(withUser.getPath().c_str(), "/a@b");
}

TEST(HTTPMessageTest, HostHeaderCarriesThePortOnlyWhenTheUrlHasOne) {
  HTTPMessage plain(HttpUri("http://example.com/x"), HTTPMessage::METHOD_GET);
  EXPECT_STREQ(plain.getHeader("Host").c_str(), "example.com");
  HTTPMessage withPort(HttpUri("http://example.com:8080/x"), HTTPMessage::METHOD_POST);
  EXPECT_STREQ(withPort.getHeader("Host").c_str(), "example.com:8080");
  // A POST without a body does not get a Content-Length on construction.
  EXPECT_FALSE(withPort.hasHeader("Content-Length"));
}

TEST(HTTPMessageTest, AbsoluteUrlFlagRebuildsTheRequestLine) {
  HTTPMessage request(HttpUri("http://example.com:81/a b"), HTTPMessage::METHOD_GET);
  request.setAbsoluteUrl(true);
  EXPECT_STREQ(request.getStartLine().c_str(), "GET http://example.com:81/a b HTTP/1.1");
  // The flag works in both directions: switching it off brings back the form with the path alone,
  // so host and port leave the request line again.
  request.setAbsoluteUrl(false);
  EXPECT_STREQ(request.getStartLine().c_str(), "GET /a%20b HTTP/1.1");
}

TEST(HTTPMessageTest, ParsesRequestsWithAbsoluteAndOriginTargets) {
  HTTPMessage absolute(aString("GET http://host.example:8080/dir/file?q=1 HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(absolute.getMethod(), HTTPMessage::METHOD_GET);
  // The host comes from the request line and not from the Host header, which says "x". The target
  // is cut down to path and query.
  EXPECT_STREQ(absolute.getUrl().getHost().c_str(), "host.example");
  EXPECT_STREQ(absolute.getTarget().c_str(), "/dir/file?q=1");

  HTTPMessage origin(aString("delete /a/b HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The method is recognised in lower case too. A target without a host gives the URL the
  // placeholder host "DUMMY"; the Host header is not used to fill it.
  EXPECT_EQ(origin.getMethod(), HTTPMessage::METHOD_DELETE);
  EXPECT_STREQ(origin.getUrl().getHost().c_str(), "DUMMY");
  EXPECT_STREQ(origin.getUrl().getPath().c_str(), "/a/b");
  EXPECT_STREQ(origin.getTarget().c_str(), "/a/b");
}

TEST(HTTPMessageTest, ParsesResponsesAndRefusesShortOnes) {
  HTTPMessage ok(aString("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"));
  EXPECT_EQ(ok.getStatusCode(), 200);
  // A method of -1 marks a message that is not a request.
  EXPECT_EQ(ok.getMethod(), -1);
  EXPECT_STREQ(ok.getReason().c_str(), "OK");
  EXPECT_STREQ(ok.getVersion().c_str(), "HTTP/1.1");
  EXPECT_STREQ(ok.getBody().c_str(), "hello");

  HTTPMessage shortBody;
  // Ten bytes are announced and five are there, so the message is refused as incomplete.
  EXPECT_FALSE(shortBody.parse(aString("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello")));
  HTTPMessage huge;
  // The length has more digits than a 64-bit integer can hold. It must fail and not wrap round to
  // some small number that the one-byte body might satisfy.
  EXPECT_FALSE(huge.parse(aString("HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\nx")));
  HTTPMessage oneLine;
  // A status line without any header line is refused. The two cases below therefore carry "A: b",
  // so that their result depends on the status line alone.
  EXPECT_FALSE(oneLine.parse(aString("HTTP/1.1 200 OK\r\n\r\n")));
  HTTPMessage badStatus;
  EXPECT_FALSE(badStatus.parse(aString("HTTP/1.1 2x0 OK\r\nA: b\r\n\r\n")));
  HTTPMessage emptyReason;
  // The reason may be missing altogether, together with the blank before it.
  EXPECT_TRUE(emptyReason.parse(aString("HTTP/1.1 204\r\nA: b\r\n\r\n")));
  EXPECT_EQ(emptyReason.getStatusCode(), 204);
}

TEST(HTTPMessageTest, StatusClasses) {
  struct Case {
    int code;
    bool success, redirect, error;
  };
  // The three classes exclude each other, and both 4xx and 5xx count as errors.
  const Case cases[] = {{204, true, false, false}, {302, false, true, false}, {404, false, false, true},
                        {503, false, false, true}};
  for (const Case& c : cases) {
    HTTPMessage r(c.code, "x", "HTTP/1.1");
    EXPECT_EQ(r.isSuccess(), c.success) << c.code;
    EXPECT_EQ(r.isRedirect(), c.redirect) << c.code;
    EXPECT_EQ(r.isError(), c.error) << c.code;
  }
  HTTPMessage r(404, "Not Found", "HTTP/1.1");
  EXPECT_STREQ(r.getStartLine().c_str(), "HTTP/1.1 404 Not Found");
}

TEST(HTTPMessageTest, VerifySettersExcludeEachOther) {
  HTTPMessage request(HttpUri("https://example.com/"), HTTPMessage::METHOD_GET);
  // The opposite flag is set first so that setVerifyCert has a bit to clear. The second half
  // checks the other direction.
  request.setNoVerifyCert();
  request.setVerifyCert();
  EXPECT_TRUE(request.getFlags() & SIP::HTTP_FLAG_VERIFY_CERT);
  EXPECT_FALSE(request.getFlags() & SIP::HTTP_FLAG_NO_VERIFY_CERT);
  request.setNoVerifyCert();
  EXPECT_FALSE(request.getFlags() & SIP::HTTP_FLAG_VERIFY_CERT);
  EXPECT_TRUE(request.getFlags() & SIP::HTTP_FLAG_NO_VERIFY_CERT);
}

TEST(HTTPMessageTest, ClearKeepsOptionsCertificateAndOpaque) {
  SAL::SelfSignedCert cert;
  ASSERT_TRUE(cert.generate());
  HTTPMessage request(HttpUri("https://example.com/x"), HTTPMessage::METHOD_PUT);
  request.setClientCertificate(cert);
  request.setNoTrace(true);
  request.setOpaque("tag-1");
  request.setError(SIP::HTTP_ERROR_TIMEOUT);
  // clear empties the message itself, so the method falls back to -1 and the target to nothing,
  // but it keeps the settings. The error code stays as well: a message used again still reports
  // the old timeout until another error is set.
  request.clear();
  EXPECT_EQ(request.getMethod(), -1);
  EXPECT_TRUE(request.getTarget().isEmpty());
  EXPECT_TRUE(request.getFlags() & SIP::HTTP_FLAG_NO_TRACE);
  EXPECT_TRUE(request.getFlags() & SIP::HTTP_FLAG_CLIENT_CERT);
  EXPECT_TRUE(request.getClientCertificate().hasCertificate());
  EXPECT_EQ(request.getError(), SIP::HTTP_ERROR_TIMEOUT);
}

TEST(HTTPMessageTest, CopiesCarryOpaqueButNotTheErrorCode) {
  HTTPMessage request(HttpUri("http://example.com/x"), HTTPMessage::METHOD_GET);
  request.setOpaque("match-me");
  request.setError(SIP::HTTP_ERROR_CONNECTION);
  // Copy construction and assignment differ: the constructed copy starts with error 0, while
  // assignment takes over the code.
  HTTPMessage copy(request);
  EXPECT_STREQ(copy.getOpaque().c_str(), "match-me");
  EXPECT_EQ(copy.getError(), 0);
  HTTPMessage assigned;
  // Kept apart from the declaration on purpose, since "HTTPMessage assigned = request" would call
  // the copy constructor.
  assigned = request;
  EXPECT_STREQ(assigned.getOpaque().c_str(), "match-me");
  EXPECT_EQ(assigned.getError(), SIP::HTTP_ERROR_CONNECTION);
  EXPECT_STREQ(assigned.getStartLine().c_str(), "GET /x HTTP/1.1");
}

// A received body is taken over without copies; its decoded form is the
// same bytes until the message changes, and every change keeps the two as
// they were before (decoded and wire body apart where a writer sets only one).
TEST(HTTPMessageTest, TakenBodyIsItsOwnDecodedBodyThroughCopiesAndChanges) {
  HTTPMessage response(200, "OK", "HTTP/1.1");
  response.takeBody(aString("payload"), true);
  EXPECT_STREQ(response.getBody().c_str(), "payload");
  EXPECT_STREQ(response.getDecodedBody().c_str(), "payload");
  // "payload" has 7 bytes.
  EXPECT_STREQ(response.getHeader("Content-Length").c_str(), "7");

  HTTPMessage copy(response);
  HTTPMessage assigned;
  assigned = response;
  // Only the wire body changes: the decoded body stays the old one.
  response.setEncodedBody("wire-only", 9, false, false);
  EXPECT_STREQ(response.getBody().c_str(), "wire-only");
  EXPECT_STREQ(response.getDecodedBody().c_str(), "payload");
  // Both were made before the wire body changed, so the change to the original must not show
  // through in them.
  for (const HTTPMessage* m : {&copy, &assigned}) {
    EXPECT_STREQ(m->getBody().c_str(), "payload");
    EXPECT_STREQ(m->getDecodedBody().c_str(), "payload");
  }
  // The same with the aString form, given the decoded body itself.
  copy.setEncodedBody(copy.getDecodedBody(), false, false);
  // Source and destination belong to the same message here, and the text has to survive the
  // replacement.
  EXPECT_STREQ(copy.getBody().c_str(), "payload");
  EXPECT_STREQ(copy.getDecodedBody().c_str(), "payload");
  assigned.setEncodedBody(aString("other"), false, false);
  EXPECT_STREQ(assigned.getBody().c_str(), "other");
  EXPECT_STREQ(assigned.getDecodedBody().c_str(), "payload");

  // Writers of both bodies, and clear.
  HTTPMessage again(200, "OK", "HTTP/1.1");
  again.takeBody(aString("first"), false);
  // Unlike setEncodedBody, setBody replaces both forms, so nothing of "first" may remain in the
  // decoded body.
  again.setBody("second", 6, true);
  EXPECT_STREQ(again.getBody().c_str(), "second");
  EXPECT_STREQ(again.getDecodedBody().c_str(), "second");
  again.takeBody(aString("third"), false);
  again.clear();
  EXPECT_TRUE(again.getBody().isEmpty());
  EXPECT_TRUE(again.getDecodedBody().isEmpty());
  // Taking an empty body must leave the decoded one empty too, without bringing back "third".
  again.takeBody(aString(), false);
  EXPECT_TRUE(again.getDecodedBody().isEmpty());

  // A base64 transfer encoding is still decoded into a body of its own.
  HTTPMessage encoded(200, "OK", "HTTP/1.1");
  encoded.setHeader("Content-Transfer-Encoding", "base64");
  encoded.takeBody(aString("aGVsbG8="), false);
  // The wire body keeps its base64 text; just the decoded form becomes "hello".
  EXPECT_STREQ(encoded.getBody().c_str(), "aGVsbG8=");
  EXPECT_STREQ(encoded.getDecodedBody().c_str(), "hello");
}

TEST(HTTPMessageTest, ClientCertificateLoadFailuresClearTheFlag) {
  HTTPMessage request(HttpUri("https://example.com/x"), HTTPMessage::METHOD_GET);
  testsupport::LogCapture log("sip.message.http");
  // A null file name is logged and leaves the flag off, so the request does not claim a
  // certificate it has not loaded.
  request.setClientCertificate(nullptr, nullptr, nullptr);
  EXPECT_TRUE(log.contains("Cert file is null"));
  EXPECT_FALSE(request.getFlags() & SIP::HTTP_FLAG_CLIENT_CERT);
  request.setClientCertificate("/nonexistent/cert.pem", nullptr, "");
  EXPECT_FALSE(request.getFlags() & SIP::HTTP_FLAG_CLIENT_CERT);
  // No generate() call here, so the object holds no certificate.
  SAL::SelfSignedCert empty;
  request.setClientCertificate(empty);
  EXPECT_TRUE(log.contains("Cert is not valid"));
}

TEST(HTTPMessageTest, LogTextMasksCredentialsAndCookies) {
  HTTPMessage request(HttpUri("http://example.com/x"), HTTPMessage::METHOD_POST);
  request.setHeader("Authorization", "Digest username=\"a\", response=\"secret1\"");
  request.setHeader("Proxy-Authorization", "Basic c2VjcmV0Mg==");
  request.setHeader("Cookie", "session=secret3");
  request.setHeader("X-Other", "visible");
  request.setBody(aString("password=secret4"), true);
  const aString text = request.toLogText(false);
  // The fragments are searched without the rest of their header values, so a value masked just in
  // part is caught too. find returns a negative number when the text is absent.
  for (const char* secret : {"secret1", "c2VjcmV0Mg", "secret3", "secret4"})
    EXPECT_LT(text.find(secret), 0) << text.c_str();
  // An ordinary header must stay readable, or blanking the whole text would pass as well.
  EXPECT_GE(text.find("visible"), 0);
  EXPECT_GE(request.toLogText(true).find("secret4"), 0);
}

TEST(HTTPMessageTest, MethodTable) {
  // The position in this list is the method's number, so a method added in the middle would shift
  // those after it.
  const char* names[] = {"GET", "POST", "HEAD", "PUT", "OPTIONS", "TRACE", "DELETE"};
  for (int i = 0; i < 7; ++i) {
    EXPECT_STREQ(HTTPMessage::methodToString(i), names[i]);
    EXPECT_EQ(HTTPMessage::methodFromString(names[i]), i);
  }
  // Seven is one past the last method and gives an empty string, not a null pointer.
  EXPECT_STREQ(HTTPMessage::methodToString(7), "");
  EXPECT_EQ(HTTPMessage::methodFromString("PATCH"), -1);
  // Lookup ignores case, which is what lets the parser accept "delete".
  EXPECT_EQ(HTTPMessage::methodFromString("get"), 0);
}
