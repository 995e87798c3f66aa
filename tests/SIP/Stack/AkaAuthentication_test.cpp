// MILENAGE, the AKA providers and the AKA step of the digest authenticator.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "SAL/Utils/Base64.h"
#include "SAL/Utils/StringUtils.h"
#include "SIP/Stack/MD5Authenticator.h"
#include "SIP/Stack/SoftwareAka.h"
#include "support/LogCapture.h"

namespace {

using namespace SIP;

// Checks the AKA computation at three levels against one set of test vectors: the MILENAGE
// functions, the providers that answer a challenge, and the digest authenticator that uses a
// provider's answer as its password. The nonce carries RAND and AUTN; processUnauthorized takes it
// from the 401, asks the provider, keeps the outcome for the realm and tells the listener, after
// which getAuthorization can build the header. Capture and Recorder keep what the two kinds of
// callback deliver. The fixture fixes the client nonce, without which the expected digests would
// differ from run to run.
std::vector<uint8_t> hex(const char* text) {
  std::vector<uint8_t> out;
  // Takes two digits at a time and drops an odd last one: "abc" gives the single byte 0xab. The
  // second character is read only if the first is not the terminator, so the loop stays inside the
  // string.
  for (size_t i = 0; text[i] && text[i + 1]; i += 2) {
    unsigned v = 0;
    sscanf(text + i, "%2x", &v);
    out.push_back(uint8_t(v));
  }
  return out;
}

std::string toHex(const uint8_t* bytes, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    snprintf(b, sizeof b, "%02x", bytes[i]);
    s += b;
  }
  return s;
}

// Test set 1 of the MILENAGE conformance data.
const auto kK = hex("465b5ce8b199b49faa5f0a2ee238a6bc");
const auto kOp = hex("cdc202d5123e20f62b6d676ac72cb318");
const auto kAmf = hex("b9b9");
const auto kRand = hex("23553cbe9637a89d218ae64dae47bf35");
const auto kSqn = hex("ff9bb4d0b607");
// 44 Base64 characters with one "=" carry 32 bytes, which the tests split into RAND (bytes 0 to
// 15) and AUTN (bytes 16 to 31).
const char* kNonce = "I1U8vpY3qJ0hiuZNrke/NVXzKLQ1d7m5Sp/6w1Tfr7M=";

TEST(Milenage, TestSet1) {
  uint8_t res[8], ck[16], ik[16], ak[6], mac[8];
  ASSERT_TRUE(Milenage::f2345(kK.data(), kOp.data(), kRand.data(), res, ck, ik, ak));
  EXPECT_EQ(toHex(res, 8), "a54211d5e3ba50bf");
  EXPECT_EQ(toHex(ck, 16), "b40ba9a3c58b2a05bbf0d987b21bf8cb");
  EXPECT_EQ(toHex(ik, 16), "f769bcd751044604127672711c6d3441");
  EXPECT_EQ(toHex(ak, 6), "aa689c648370");
  // Unlike f2345, f1 also takes the sequence number and the AMF, so the MAC changes with them
  // while RES and the keys do not.
  ASSERT_TRUE(Milenage::f1(kK.data(), kOp.data(), kRand.data(), kSqn.data(), kAmf.data(), mac));
  EXPECT_EQ(toHex(mac, 8), "4a9ffac354dfafb3");
}

TEST(Milenage, OverlappingCallsOnThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&wrong]() {
      // With 4 threads this makes 800 calls with equal inputs. The output buffers are local to
      // each call, so a RES that is wrong only now and then points to state shared between the
      // calls.
      for (int i = 0; i < 200; ++i) {
        uint8_t res[8], ck[16], ik[16], ak[6];
        Milenage::f2345(kK.data(), kOp.data(), kRand.data(), res, ck, ik, ak);
        if (toHex(res, 8) != "a54211d5e3ba50bf") ++wrong;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Keeps the latest answer and counts the calls. The starting values 99 and -1 match no result or
// length the tests expect, so a callback that never came shows. A null response leaves the
// previous one in last.
class Capture : public AkaResponseHandler {
 public:
  void onChallengeResponse(const AkaChallenge* challenge, int r, const AkaResponse* response) override {
    ++calls;
    result = r;
    if (response) last = *response;
    if (challenge) serverDataLength = challenge->serverDataLength;
  }
  int calls = 0;
  int result = 99;
  int serverDataLength = -1;
  AkaResponse last = {};
};

TEST(AkaProviders, SoftwareAndHardware) {
  const aString nonce = SAL::Base64::decode(aString(kNonce));
  AkaChallenge challenge;
  // RAND and AUTN point into the decoded nonce, which must therefore outlive every call that uses
  // this challenge.
  challenge.rand = reinterpret_cast<const uint8_t*>(nonce.c_str());
  challenge.randLength = 16;
  challenge.autn = challenge.rand + 16;

  // SoftwareAka gets the key as a bare pointer without a length. The string copy adds a
  // terminating zero, which the vector's bytes lack.
  const std::string key(reinterpret_cast<const char*>(kK.data()), 16);
  SAL::SmartPtr<Capture> capture;
  capture.attach(new Capture);
  SAL::SmartPtr<AkaProvider> good;
  good.attach(new SoftwareAka(key.c_str(), kAmf.data(), kOp.data()));
  good->challenge(&challenge, capture.get());
  EXPECT_EQ(capture->result, 0);
  EXPECT_EQ(capture->last.resLength, 8);
  EXPECT_EQ(toHex(capture->last.res, 8), "a54211d5e3ba50bf");

  // Our AMF differs from the network's: the MAC check fails, RES is still there.
  testsupport::LogCapture log("sip.aka");
  const uint8_t otherAmf[2] = {0x80, 0x00};
  SAL::SmartPtr<AkaProvider> wrongAmf;
  wrongAmf.attach(new SoftwareAka(key.c_str(), otherAmf, kOp.data()));
  wrongAmf->challenge(&challenge, capture.get());
  EXPECT_EQ(capture->result, -1);
  // RES does not depend on the AMF, so it is the same as with the right one although the check has
  // failed.
  EXPECT_EQ(toHex(capture->last.res, 8), "a54211d5e3ba50bf");
  EXPECT_TRUE(log.contains("MAC_A mismatch - check password, OP, and AMF"));

  // A longer key uses its first 16 bytes.
  const std::string longer = key + "tail";
  SAL::SmartPtr<AkaProvider> longKey;
  longKey.attach(new SoftwareAka(longer.c_str(), kAmf.data(), kOp.data()));
  longKey->challenge(&challenge, capture.get());
  EXPECT_EQ(capture->result, 0);

  // A 10-byte key is padded with zero bytes.
  uint8_t padded[16] = {};
  memcpy(padded, "0123456789", 10);
  AkaResponse expect = {};
  // Computes the expected RES from the padded key: ten characters and the six zero bytes left by
  // the initializer. OP comes before AMF here, while the constructor takes AMF first.
  SoftwareAka::aka_challenge_software(&challenge, &expect, padded, kOp.data(), kAmf.data());
  SAL::SmartPtr<AkaProvider> shortKey;
  shortKey.attach(new SoftwareAka("0123456789", kAmf.data(), kOp.data()));
  shortKey->challenge(&challenge, capture.get());
  EXPECT_EQ(toHex(capture->last.res, 8), toHex(expect.res, 8));

  const int before = capture->calls;
  SAL::SmartPtr<AkaProvider> hardware;
  hardware.attach(new HardwareAka);
  hardware->challenge(&challenge, capture.get());
  EXPECT_EQ(capture->calls, before + 1);  // before challenge returned
  EXPECT_EQ(capture->result, -1);
}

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

aString fixedCnonce() { return "0123456789abcdef"; }

class AkaDigest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A response digest with qop=auth includes the client nonce, so it has to be fixed for the
    // literal digests in AkaV1AndV2Responses to hold.
    MD5Authenticator::setCnonceSource(&fixedCnonce);
    listener.attach(new Recorder);
    key.assign(reinterpret_cast<const char*>(kK.data()), 16);
  }
  // The source is set on the class, not on auth, so it would stay in force for later tests if it
  // were not reset.
  void TearDown() override { MD5Authenticator::setCnonceSource(nullptr); }
  SimpleMessage challenge(const char* algorithm, const char* nonce = kNonce) {
    SimpleMessage response;
    response.setHeader("CSeq", "1 REGISTER");
    response.setHeader("WWW-Authenticate",
                       aString::formatted("Digest realm=\"example.com\", nonce=\"%s\", qop=\"auth\", algorithm=%s",
                                          nonce, algorithm));
    return response;
  }
  MD5Authenticator auth;
  SAL::SmartPtr<Recorder> listener;
  std::string key;
};

TEST_F(AkaDigest, AkaV1AndV2Responses) {
  struct Case {
    const char* algorithm;
    const char* response;
  } cases[] = {{"AKAv1-MD5", "de63f1aa7ace81971e2e06014adbcf69"}, {"akav2-md5", "25cd9537d6d326f6c3dfbf5e9b983af9"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.algorithm);
    // A new authenticator for each case starts the nonce count again, which nc=00000001 below
    // relies on. The listener is shared, so it ends with 2 calls.
    MD5Authenticator a;
    a.setAKACredentials("alice@example.com", key.c_str(), reinterpret_cast<const char*>(kAmf.data()),
                        reinterpret_cast<const char*>(kOp.data()), "example.com");
    a.processUnauthorized(401, challenge(c.algorithm), SipUri("sip:example.com"), listener.get());
    EXPECT_EQ(listener->lastRealm, "example.com");
    const aString value = a.getAuthorization("example.com", "REGISTER", SipUri("sip:example.com"), nullptr);
    EXPECT_NE(value.find(aString::formatted("response=\"%s\"", c.response)), -1) << value.c_str();
    EXPECT_NE(value.find(aString::formatted("algorithm=%s", c.algorithm)), -1);
    EXPECT_NE(value.find("nc=00000001"), -1);
    aString keys;
    a.getInfoForRealm("example.com")->getAkaKeys(keys);
    // Two 16-byte keys in one string, measured by getLength because key bytes may be zero. The
    // first half must equal the CK of TestSet1.
    ASSERT_EQ(keys.getLength(), 32);
    EXPECT_EQ(toHex(reinterpret_cast<const uint8_t*>(keys.c_str()), 16), "b40ba9a3c58b2a05bbf0d987b21bf8cb");
    uint8_t rand[16];
    ASSERT_TRUE(a.getInfoForRealm("example.com")->getAkaRand("sip", rand, 16));
    EXPECT_EQ(toHex(rand, 16), "23553cbe9637a89d218ae64dae47bf35");
  }
  EXPECT_EQ(listener->calls, 2);
}

TEST_F(AkaDigest, NonceSizes) {
  auth.setAKACredentials("alice@example.com", key.c_str(), reinterpret_cast<const char*>(kAmf.data()),
                         reinterpret_cast<const char*>(kOp.data()), "example.com");
  testsupport::LogCapture log("sip.md5authenticator");
  // 31 bytes: the size message, an empty password, the listener still told.
  uint8_t bytes[40] = {};
  aString nonce31, nonce40;
  SAL::Base64::encode(bytes, 31, nonce31);
  auth.processUnauthorized(401, challenge("AKAv1-MD5", nonce31.c_str()), SipUri("sip:example.com"), listener.get());
  EXPECT_TRUE(log.contains("nonce is not the correct size"));
  EXPECT_EQ(listener->calls, 1);
  EXPECT_TRUE(auth.getInfoForRealm("example.com")->m_password.isEmpty());

  // 40 bytes: 8 bytes of server data reach the provider.
  SAL::SmartPtr<Capture> capture;
  capture.attach(new Capture);
  const aString decoded = SAL::Base64::decode(aString(kNonce));
  // The first 32 bytes are a valid RAND and AUTN, so the MAC check still gives 0. Bytes 32 to 39
  // stay zero and count as server data: 40 - 32 = 8.
  memcpy(bytes, decoded.c_str(), 32);
  SAL::Base64::encode(bytes, 40, nonce40);
  auth.processUnauthorized(401, challenge("AKAv1-MD5", nonce40.c_str()), SipUri("sip:example.com"), listener.get());
  auth.getAKAv1_A1Hash(auth.getInfoForRealm("example.com"), "sip", capture.get());
  EXPECT_EQ(capture->serverDataLength, 8);
  EXPECT_EQ(capture->result, 0);
}

TEST_F(AkaDigest, HardwareProviderEmptiesThePassword) {
  // With no key, AMF or OP there is no RES to use as a password, yet the listener must still be
  // told.
  auth.setAKACredentials("alice@example.com", nullptr, nullptr, nullptr, "example.com");
  auth.processUnauthorized(401, challenge("AKAv1-MD5"), SipUri("sip:example.com"), listener.get());
  EXPECT_EQ(listener->calls, 1);
  EXPECT_EQ(listener->lastRealm, "example.com");
  EXPECT_TRUE(auth.getInfoForRealm("example.com")->m_password.isEmpty());
}

// A provider that reports a synchronisation failure.
class ResyncProvider : public AkaProvider {
 public:
  void challenge(const AkaChallenge* c, AkaResponseHandler* handler) override {
    AkaResponse response = {};
    for (int i = 0; i < 14; ++i) response.auts[i] = uint8_t(i + 1);
    handler->onChallengeResponse(c, 1, &response);
  }
};

TEST_F(AkaDigest, SynchronisationFailureSendsAuts) {
  auth.setAKACredentials("alice@example.com", key.c_str(), reinterpret_cast<const char*>(kAmf.data()),
                         reinterpret_cast<const char*>(kOp.data()), "example.com");
  SAL::SmartPtr<AkaProvider> resync;
  resync.attach(new ResyncProvider);
  auth.setAkaProvider(resync.get());
  auth.processUnauthorized(401, challenge("AKAv1-MD5"), SipUri("sip:example.com"), listener.get());
  EXPECT_EQ(listener->calls, 1);
  const aString value = auth.getAuthorization("example.com", "REGISTER", SipUri("sip:example.com"), nullptr);
  const uint8_t auts[14] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
  aString encoded;
  SAL::Base64::encode(auts, 14, encoded);
  EXPECT_NE(value.find(aString::formatted(", auts=\"%s\"", encoded.c_str())), -1) << value.c_str();
}

// A provider that answers later, from another thread.
class LaterProvider : public AkaProvider {
 public:
  // The join makes this return only after the callback has run, so the test can check straight
  // after processUnauthorized. The callback still comes on another thread: if the caller held a
  // lock over this call and the callback wanted it too, both would hang here, even with a
  // recursive lock.
  void challenge(const AkaChallenge* c, AkaResponseHandler* handler) override {
    SAL::SmartPtr<AkaResponseHandler> keep(handler);
    AkaChallenge copy = *c;
    std::thread t([keep]() {
      AkaResponse response = {};
      memcpy(response.res, "12345678", 8);
      response.resLength = 8;
      keep->onChallengeResponse(nullptr, 0, &response);
    });
    t.join();
    (void)copy;
  }
};

TEST_F(AkaDigest, AnswerFromAnotherThread) {
  auth.setAKACredentials("alice@example.com", nullptr, nullptr, nullptr, "example.com");
  SAL::SmartPtr<AkaProvider> later;
  later.attach(new LaterProvider);
  auth.setAkaProvider(later.get());
  auth.processUnauthorized(401, challenge("AKAv1-MD5"), SipUri("sip:example.com"), listener.get());
  EXPECT_EQ(listener->calls, 1);
  // The eight RES bytes become the password unchanged.
  EXPECT_EQ(auth.getInfoForRealm("example.com")->m_password, "12345678");
}

}  // namespace
