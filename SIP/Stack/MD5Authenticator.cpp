// The digest authenticator: challenges recorded per realm and protocol, the
// Authorization values they lead to, and the AKA step that turns a nonce into
// a password.
#include "SIP/Stack/MD5Authenticator.h"

#include <atomic>
#include <cstring>

#include <openssl/crypto.h>

#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/Base64.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SAL/Utils/Digest.h"
#include "SAL/Utils/Random.h"
#include "SAL/Utils/StringUtils.h"
#include "SAL/Utils/Web.h"
#include "SIP/Stack/SIPStackIdentity.h"
#include "SIP/Stack/SoftwareAka.h"

// Turns a 401 or 407 into stored challenge state and later into header values. processUnauthorized
// parses the challenge, picks the credentials record and files parameters, scheme and nonce count
// under the request's protocol; authorizationFor reads them back, so it must run afterwards to
// give a real answer. For AKA the password does not exist until a provider has answered, and the
// listener is told only then. The authenticator's lock guards the table, default record and
// provider, while each record has its own lock for its challenge state and password.
SAL_LOG_CHANNEL(getAuthLog, "sip.md5authenticator")
SAL_LOG_CHANNEL(getDelegateLog, "AkaResponseHandlerDelegate")

using SAL::ConfigurationStore;

namespace SIP {

namespace {

// One source serves all authenticators in the process. It is atomic because newCnonce reads it
// without a lock; null means the random generator is used.
std::atomic<MD5Authenticator::CnonceSource> g_cnonceSource{nullptr};

// The protocol of a request URI for building headers: "tel" answers as "sip".
aString headerProtocol(const Uri& uri) {
  aString protocol = uri.getScheme();
  protocol.makeLower();
  if (protocol == "tel") protocol = "sip";
  return protocol;
}

aString md5Hex(const aString& text) {
  aString out;
  // The length is passed explicitly, so zero bytes in the text are hashed too. AKA passwords can
  // be raw binary and depend on this.
  SAL::MD5::hexDigest(text.c_str(), size_t(text.getLength()), out);
  return out;
}

bool isListBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Blanks may stand on either side of "=" and "," between the parameters of a
// challenge or credentials (EQUAL and COMMA of RFC 3261, BWS and OWS of RFC
// 7235). The list parser reads on only where a separator follows a value
// directly, so such blanks outside quoted strings are dropped first; blanks
// elsewhere stay as they are.
aString withoutBlanksAroundSeparators(const aString& text) {
  const char* p = text.c_str();
  const int n = text.getLength();
  aString out;
  // Example: realm = "a b" , nonce="x" becomes realm="a b",nonce="x". The blank inside the quotes
  // survives because quoted text is copied unchanged.
  bool quoted = false;
  for (int i = 0; i < n; ++i) {
    const char c = p[i];
    if (quoted || !isListBlank(c)) {
      // Escapes are not considered here, which is enough because parseDigestParameters sends text
      // holding a backslash to the other parser.
      if (c == '"') quoted = !quoted;
      out.append(c);
      continue;
    }
    int end = i;
    while (end < n && isListBlank(p[end])) ++end;
    // Blanks at the very end count as standing before a comma, so they are dropped as well.
    const char next = end < n ? p[end] : ',';
    // Looks at what was written, not at the input, so a dropped run of blanks cannot hide the
    // separator before it. Zero stands for nothing written yet.
    const char previous = out.isEmpty() ? 0 : out.c_str()[out.getLength() - 1];
    if (next != ',' && next != '=' && previous != ',' && previous != '=') out.append(p + i, end - i);
    // The loop's own increment then moves on to the first character after the blanks.
    i = end - 1;
  }
  return out;
}

// The parameters of a list that holds a backslash: a quoted value may
// carry quoted-pairs (RFC 7230 3.2.6), so an escaped quote does not end the
// value. Only the pairs a sender needs, backslash-quote and
// backslash-backslash, stand for their second character; a backslash before
// anything else stays as it is (some servers write such realms unescaped).
// Blanks around "=" and "," are dropped; the list ends where a value is not
// followed by ",".
void parseParametersWithQuotedPairs(const aString& text, SAL::ParameterMap& out) {
  out.removeAll();
  const char* p = text.c_str();
  const int n = text.getLength();
  int i = 0;
  auto skipBlanks = [&] {
    while (i < n && isListBlank(p[i])) ++i;
  };
  // Each round either returns or steps over one comma, so the loop ends on malformed input too.
  while (i < n) {
    skipBlanks();
    const int nameStart = i;
    while (i < n && p[i] != '=' && p[i] != ',') ++i;
    // A name without "=" is stored with an empty value, so findParameter tells it apart from a
    // missing one.
    aString name(p + nameStart, i - nameStart);
    name.trim(" \t\r\n");
    aString value;
    if (i < n && p[i] == '=') {
      ++i;
      skipBlanks();
      if (i < n && p[i] == '"') {
        for (++i; i < n && p[i] != '"'; ++i) {
          if (p[i] == '\\' && i + 1 < n && (p[i + 1] == '"' || p[i + 1] == '\\')) ++i;
          value.append(p[i]);
        }
        // A value whose closing quote is missing runs to the end of the text, and then there is
        // nothing to step over.
        if (i < n) ++i;  // the closing quote
      } else {
        // An unquoted value runs to the next comma, so blanks inside it stay and only those at its
        // end are cut.
        const int valueStart = i;
        while (i < n && p[i] != ',') ++i;
        value = aString(p + valueStart, i - valueStart);
        value.trimRight(" \t\r\n");
      }
      skipBlanks();
    }
    // Empty names, as left by ",,", are skipped. A repeated name keeps its last value.
    if (!name.isEmpty()) out[name] = value;
    if (i >= n || p[i] != ',') return;
    ++i;
  }
}

// The parameters of a challenge or Authorization value after its scheme.
void parseDigestParameters(const aString& text, SAL::ParameterMap& out) {
  // The choice is made once for the whole list: a single backslash anywhere sends all parameters
  // through the parser that knows quoted-pairs.
  if (text.find('\\') >= 0)
    parseParametersWithQuotedPairs(text, out);
  else
    SAL::parseParameters(withoutBlanksAroundSeparators(text), out, "=", ",", '"', true);
}

// The digest response (RFC 2617 3.2.2.1, MD5): HA1 of user, realm and
// password; HA2 of method and digest-uri, and of the body's MD5 under
// auth-int (bodyMd5Hex given); the nonce count, client nonce and qop join
// when nc is not empty (qop "auth" or "auth-int").
aString digestResponse(const aString& user, const aString& realm, const aString& password, const char* method,
                       const aString& digestUri, const aString* bodyMd5Hex, const aString& nonce, const aString& nc,
                       const aString& cnonce, const aString& qop) {
  aString a1 = user;
  a1.append(':');
  a1.append(realm);
  a1.append(':');
  // Appended by length, not as C text, since the password may be a raw AKA RES that contains zero
  // bytes.
  a1.append(password.c_str(), password.getLength());
  aString a2;
  a2.format("%s:%s", method ? method : "", digestUri.c_str());
  // Under auth-int the hashed text is method:uri:bodyhash, so a changed body changes the response.
  if (bodyMd5Hex) {
    a2.append(':');
    a2.append(*bodyMd5Hex);
  }
  aString kd;
  // An empty nc selects the short form HA1:nonce:HA2. Otherwise the text is
  // HA1:nonce:nc:cnonce:qop:HA2, and those same nc, cnonce and qop must appear in the header or
  // the server computes another hash.
  if (!nc.isEmpty())
    kd.format("%s:%s:%s:%s:%s:%s", md5Hex(a1).c_str(), nonce.c_str(), nc.c_str(), cnonce.c_str(), qop.c_str(),
              md5Hex(a2).c_str());
  else
    kd.format("%s:%s:%s", md5Hex(a1).c_str(), nonce.c_str(), md5Hex(a2).c_str());
  return md5Hex(kd);
}

// A value written as a quoted-string: quote and backslash escaped.
aString quoted(const aString& value) {
  aString out;
  // Most values need no escaping and are copied whole. The enclosing quotes are left to the
  // caller's format string.
  if (value.find('"') < 0 && value.find('\\') < 0) {
    out = value;
  } else {
    const char* p = value.c_str();
    for (int i = 0; i < value.getLength(); ++i) {
      // Example: a"b becomes a\"b, which parseParametersWithQuotedPairs turns back into a"b.
      if (p[i] == '"' || p[i] == '\\') out.append('\\');
      out.append(p[i]);
    }
  }
  return out;
}

const aString* findParameter(const SAL::ParameterMap& map, const char* name) {
  // The pointer leads into the map, so it holds only while that entry stays in place. Null means
  // the parameter is absent, which differs from present but empty.
  auto* node = map.findNode(aString(name));
  return node ? &node->value : nullptr;
}

// For callers that treat an absent parameter and an empty one alike. It returns a copy, which
// stays valid when the map changes.
aString parameterValue(const SAL::ParameterMap& map, const char* name) {
  const aString* value = findParameter(map, name);
  return value ? *value : aString();
}

// Listener of processUnauthorizedSync: keeps what it was told.
class SyncListener : public AuthenticatorListener {
 public:
  void onUnauthorizedProcessed(bool retry, const aString& realm) override {
    m_bRetry = retry;
    m_realm = realm;
    m_bCalled = true;
  }
  // Tells an answer that arrived from one still outstanding; the other two members mean something
  // only once this is true.
  bool m_bCalled = false;
  bool m_bRetry = false;
  aString m_realm;
};

// Finishes the AKA step: turns the provider's answer into the record's
// password, keys and AUTS, then tells the authenticator's listener.
class AkaResponseHandlerDelegate : public AkaResponseHandler {
 public:
  // The record and the listener are held by counted pointers, so both still exist if the provider
  // answers after processUnauthorized has returned.
  AkaResponseHandlerDelegate(MD5Authenticator::InfoPtr info, const aString& protocol, bool retry,
                             const aString& realm, int scheme, AuthenticatorListener* listener)
      : m_info(info), m_protocol(protocol), m_bRetry(retry), m_realm(realm), m_nScheme(scheme),
        m_listener(listener) {}

  void onChallengeResponse(const AkaChallenge* challenge, int result, const AkaResponse* response) override {
    (void)challenge;
    SAL_LOG_INFO(getDelegateLog, "Result=%d", result);
    static const AkaResponse kZero = {};
    // A missing answer is treated as all zeros, so the code below needs no further null checks;
    // its RES length of 0 leaves the password empty.
    if (!response) response = &kZero;
    bool usable = false;
    if (m_info) {
      SAL::MutexLock lock(m_info->m_lock);
      // The reported length is held within 0 to 16 before it is used to read RES.
      const int resLength = response->resLength < 0 ? 0 : (response->resLength > 16 ? 16 : response->resLength);
      // A leftover password from an earlier challenge must not answer this one, so it is emptied
      // on any result but 0.
      if (resLength == 0 || result != 0) {
        SAL_LOG_WARN(getDelegateLog, "Empty RES or non-zero result");
        m_info->m_password.empty();
      } else {
        m_info->m_password = aString(reinterpret_cast<const char*>(response->res), resLength);
      }
      // A negative result brings no keys, so the old ones stay. Otherwise CK fills bytes 0 to 15
      // and IK bytes 16 to 31, the layout getAkaKeys hands out.
      if (result >= 0) {
        memcpy(m_info->m_akaKeys, response->ck, 16);
        memcpy(m_info->m_akaKeys + 16, response->ik, 16);
      }
      // Result 1 is the resynchronisation case: the network's sequence number was refused, and the
      // 14-byte AUTS goes out with the next Authorization value in place of a usable password.
      if (result == 1) {
        m_info->m_auts = aString(reinterpret_cast<const char*>(response->auts), 14);
        SAL_LOG_INFO(getDelegateLog, "AKA returned non-empty AUTS - clearing password");
        m_info->m_password.empty();
        usable = true;
      } else {
        const int length = m_info->m_password.getLength();
        // For AKAv1 a RES of 4 to 16 bytes is itself the digest password and stays as it is. After
        // a failure the length is 0 and only the warning follows.
        if (length >= 4 && length <= 16) {
          if (m_nScheme == MD5Authenticator::SCHEME_AKAV2) {
            // Holds RES, IK and CK in that order, the reverse of the key order in m_akaKeys. The
            // size fits the longest RES of 16 bytes; one of 8 bytes uses 40 of the 48.
            uint8_t key[16 + 32];
            memcpy(key, m_info->m_password.c_str(), size_t(length));
            memcpy(key + length, response->ik, 16);
            memcpy(key + length + 16, response->ck, 16);
            aString raw;
            SAL::httpDigestAkav2Password(key, size_t(length + 32), raw);
            // The derived password is binary, and its Base64 text is what enters the digest.
            SAL::Base64::encode(raw.c_str(), raw.getLength(), m_info->m_password);
            // OPENSSL_cleanse wipes the key material even though the buffer is not read again; a
            // plain memset could be optimised away.
            OPENSSL_cleanse(key, sizeof key);
          }
          usable = true;
        } else {
          SAL_LOG_WARN(getDelegateLog, "Authentication response is not the correct size");
        }
      }
    }
    (void)usable;
    // The record lock taken above is released by now, so the listener may ask for an Authorization
    // value, which locks the record again.
    if (m_listener) m_listener->onUnauthorizedProcessed(m_bRetry, m_realm);
  }

 private:
  // Keeps the record to be completed even if the table has replaced it in the meantime.
  MD5Authenticator::InfoPtr m_info;
  aString m_protocol;
  bool m_bRetry;
  aString m_realm;
  int m_nScheme;
  SAL::SmartPtr<AuthenticatorListener> m_listener;
};

// Calls the handler with the all-zero failure answer.
void failAka(AkaResponseHandler* handler) {
  // Gives early exits of the AKA step an answer of -1, so a waiting listener still hears back. The
  // delegate then empties the password and leaves the keys alone.
  if (!handler) return;
  AkaChallenge challenge;
  AkaResponse response = {};
  handler->onChallengeResponse(&challenge, -1, &response);
}

}  // namespace

// ---- records ----------------------------------------------------------------

void MD5Authenticator::MD5AuthenticatorInfo::copyFrom(MD5AuthenticatorInfo& other) {
  // Copies through locals so that the two record locks are held one after the other, never
  // together; two records copying from each other cannot deadlock. Challenge parameters, schemes,
  // nonce counts and the cnonce are not taken over, so the copy gains credentials but no
  // challenge.
  if (&other == this) return;
  aString realm, user, password, auts, serverData;
  bool aka, expectedAmf;
  uint8_t keys[32], rand[16], amf[2];
  {
    SAL::MutexLock lock(other.m_lock);
    realm = other.m_realm;
    user = other.m_user;
    password = other.m_password;
    auts = other.m_auts;
    aka = other.m_bAka;
    memcpy(keys, other.m_akaKeys, sizeof keys);
    expectedAmf = other.m_bExpectedAmf;
    memcpy(rand, other.m_expectedRand, sizeof rand);
    memcpy(amf, other.m_expectedAmf, sizeof amf);
    serverData = other.m_serverData;
  }
  SAL::MutexLock lock(m_lock);
  m_realm = realm;
  m_user = user;
  m_password = password;
  m_auts = auts;
  m_bAka = aka;
  memcpy(m_akaKeys, keys, sizeof keys);
  m_bExpectedAmf = expectedAmf;
  memcpy(m_expectedRand, rand, sizeof rand);
  memcpy(m_expectedAmf, amf, sizeof amf);
  m_serverData = serverData;
}

void MD5Authenticator::MD5AuthenticatorInfo::getAkaKeys(aString& out) {
  SAL::MutexLock lock(m_lock);
  // Exactly 32 binary bytes, CK then IK. The explicit length keeps zero bytes from cutting the
  // result short.
  out = aString(reinterpret_cast<const char*>(m_akaKeys), 32);
}

bool MD5Authenticator::MD5AuthenticatorInfo::getAkaRand(const char* protocol, uint8_t* out, int n) {
  // Recomputes RAND from the stored nonce rather than keeping it. False means that protocol has no
  // challenge, no nonce, or one that does not decode to exactly 32 bytes; out is then untouched.
  SAL::MutexLock lock(m_lock);
  auto* params = m_parameters.findNode(aString(protocol ? protocol : ""));
  if (!params || params->value.isEmpty()) {
    SAL_LOG_WARN(getAuthLog, "No parameters for protocol '%s'", protocol ? protocol : "");
    return false;
  }
  const aString* nonce = findParameter(params->value, "nonce");
  if (!nonce) {
    SAL_LOG_WARN(getAuthLog, "No nonce for protocol '%s'", protocol ? protocol : "");
    return false;
  }
  const aString decoded = SAL::Base64::decode(*nonce);
  if (decoded.getLength() != 32) {
    SAL_LOG_WARN(getAuthLog, "nonce is not the correct size");
    return false;
  }
  // RAND is the first half of the decoded nonce. A buffer of 8 gets 8 bytes and one of 32 still
  // gets only 16; with a null buffer the call is a mere check.
  if (out && n > 0) memcpy(out, decoded.c_str(), size_t(n < 16 ? n : 16));
  return true;
}

// ---- credentials --------------------------------------------------------------

void MD5Authenticator::reset() {
  SAL::MutexLock lock(m_lock);
  // Only the table is emptied. The default record and the AKA provider stay, so recordFor can
  // still return the default.
  m_credentials.removeAll();
  SAL_LOG_INFO(getAuthLog, "Cleared credentials table");
}

void MD5Authenticator::setCredentials(const char* user, const char* password, const char* realm) {
  SAL_LOG_INFO(getAuthLog, "user '%s', realm '%s')", user ? user : "", realm ? realm : "null");
  // A fresh record replaces any earlier one for the realm, and its challenge state goes with it.
  // The fields are set before the record is shared, so its own lock is not needed here.
  InfoPtr info;
  info.attach(new MD5AuthenticatorInfo);
  info->m_user = user ? user : "";
  info->m_password = password ? password : "";
  if (realm) info->m_realm = realm;
  SAL::MutexLock lock(m_lock);
  // Null and empty realm mean the same: the record becomes the default and gets no table entry.
  if (!realm || !*realm) {
    m_defaultInfo = info;
  } else {
    m_credentials[aString(realm)] = info;
    // The first realm also serves as the default. After "a" and then "b" the default is still the
    // record of "a".
    if (m_credentials.getCount() == 1) m_defaultInfo = info;
  }
}

void MD5Authenticator::setAKACredentials(const char* user, const char* key, const char* amf, const char* op,
                                         const char* realm) {
  SAL_LOG_INFO(getAuthLog, "user '%s', realm '%s')", user ? user : "", realm ? realm : "null");
  // The record starts without a password; AkaResponseHandlerDelegate fills it in once a challenge
  // has been answered.
  InfoPtr info;
  info.attach(new MD5AuthenticatorInfo);
  info->m_user = user ? user : "";
  if (realm) info->m_realm = realm;
  // This flag does not choose how a challenge is answered, which its algorithm parameter decides.
  // It only names the algorithm in a value built before any challenge.
  info->m_bAka = true;
  {
    SAL::MutexLock lock(m_lock);
    if (!realm || !*realm) {
      m_defaultInfo = info;
    } else {
      m_credentials[aString(realm)] = info;
      if (m_credentials.getCount() == 1) m_defaultInfo = info;
    }
  }
  SAL::SmartPtr<AkaProvider> provider;
  // The software provider needs a non-empty key and both amf and op; if one is missing the
  // hardware provider is used. amf and op are passed on as raw bytes, not as text.
  if (key && *key && amf && op) {
    SAL_LOG_INFO(getAuthLog, "Using software AKA");
    provider.attach(new SoftwareAka(key, reinterpret_cast<const uint8_t*>(amf), reinterpret_cast<const uint8_t*>(op)));
  } else {
    SAL_LOG_INFO(getAuthLog, "Using hardware AKA");
    provider.attach(new HardwareAka);
  }
  // The provider belongs to the authenticator, not to the record, so the latest call decides for
  // all realms. The lock above is released first because setAkaProvider takes it itself.
  setAkaProvider(provider.get());
}

void MD5Authenticator::setAkaProvider(AkaProvider* provider) {
  SAL_LOG_INFO(getAuthLog, "%p", static_cast<void*>(provider));
  SAL::MutexLock lock(m_lock);
  m_akaProvider = provider;
}

SAL::SmartPtr<AkaProvider> MD5Authenticator::getAkaProvider() {
  SAL::MutexLock lock(m_lock);
  // Returned as a counted pointer, so a challenge under way keeps its provider alive even if
  // another one is set meanwhile.
  return m_akaProvider;
}

MD5Authenticator::InfoPtr MD5Authenticator::getInfoForRealm(const char* realm) {
  SAL::MutexLock lock(m_lock);
  InfoPtr info;
  // Gives null for an unknown realm, unlike recordFor, which falls back to the default.
  m_credentials.lookup(aString(realm ? realm : ""), info);
  return info;
}

MD5Authenticator::InfoPtr MD5Authenticator::getDefaultInfo() {
  SAL::MutexLock lock(m_lock);
  return m_defaultInfo;
}

void MD5Authenticator::copyCredentials(MD5Authenticator& other) {
  // Replaces this object's table and default with independent copies of the other's records. The
  // AKA provider is not copied.
  if (&other == this) return;
  // Snapshot the other's records first: never hold both authenticators' locks.
  InfoPtr otherDefault;
  SAL::Array<InfoPtr> others;
  {
    SAL::MutexLock lock(other.m_lock);
    otherDefault = other.m_defaultInfo;
    // The default is usually in the table too. Leaving it out here avoids a second copy, so
    // default and table entry remain one shared record on this side as well.
    for (auto* pos = other.m_credentials.getStartPosition(); pos; pos = other.m_credentials.getNext(pos))
      if (pos->value.get() != otherDefault.get()) others.add(pos->value);
  }
  int copied = 0;
  SAL::MutexLock lock(m_lock);
  m_credentials.removeAll();
  m_defaultInfo.clear();
  if (otherDefault) {
    InfoPtr copy;
    copy.attach(new MD5AuthenticatorInfo);
    copy->copyFrom(*otherDefault);
    m_defaultInfo = copy;
    // The default is filed under its own m_realm, which is empty text if it was set without a
    // realm and has met no challenge.
    m_credentials[copy->m_realm] = copy;
    ++copied;
  }
  for (int i = 0; i < others.size(); ++i) {
    InfoPtr copy;
    copy.attach(new MD5AuthenticatorInfo);
    copy->copyFrom(*others[i]);
    m_credentials[copy->m_realm] = copy;
    ++copied;
  }
  SAL_LOG_INFO(getAuthLog, "Copied %d credentials", copied);
}

// ---- challenges ----------------------------------------------------------------

void MD5Authenticator::setCnonceSource(CnonceSource source) { g_cnonceSource.store(source); }

aString MD5Authenticator::newCnonce() {
  // An installed source replaces the generator entirely, and its value is used unchecked.
  if (CnonceSource source = g_cnonceSource.load()) return source();
  // Room for 16 characters and a terminator; the result takes exactly the 16, drawn from hex
  // digits.
  char buffer[17];
  if (!SAL::randomStringStrong(buffer, 16, "0123456789abcdef", 16)) {
    // The strong generator failed: never fall back to a guessable value.
    SAL_LOG_ERROR(getAuthLog, "Random generator failed");
    return aString();
  }
  return aString(buffer, 16);
}

void MD5Authenticator::processUnauthorized(int status, const SimpleMessage& response, const Uri& requestUri,
                                           AuthenticatorListener* listener) {
  // Holds a reference for the whole call, so the listener survives even if its owner lets go of it
  // during the callback.
  SAL::SmartPtr<AuthenticatorListener> keep(listener);
  bool retry = false;
  // A failure is reported with an empty realm. Success passes a non-empty one, so the realm tells
  // the two apart.
  auto fail = [&]() {
    if (listener) listener->onUnauthorizedProcessed(retry, aString());
  };
  // The lower-case scheme is the key for all challenge state, so "SIP:" and "sip:" URIs share one
  // entry.
  aString protocol = requestUri.getScheme();
  protocol.makeLower();
  if (protocol.isEmpty()) {
    SAL_LOG_WARN(getAuthLog, "Invalid protocol");
    return fail();
  }
  if (response.hasHeader("CSeq"))
    SAL_LOG_DEBUG(getAuthLog, "Got unauthorized for CSeq '%s'", response.getHeader("CSeq").c_str());
  else
    SAL_LOG_DEBUG(getAuthLog, "Got unauthorized for URI '%s'", requestUri.getUriText().c_str());

  // Only 407 reads the proxy header; every other status is handled like a 401.
  const char* headerName = status == 407 ? "Proxy-Authenticate" : "WWW-Authenticate";
  if (!response.hasHeader(headerName)) {
    SAL_LOG_WARN(getAuthLog, "Couldn't find %s header in message", headerName);
    return fail();
  }
  aString value = response.getHeader(headerName);
  int scheme = SCHEME_NONE;
  // The match ignores case and includes the blank, so the 7 characters cut off are the whole
  // prefix and the parameters follow.
  if (value.startsWithNoCase("Digest ")) {
    scheme = SCHEME_DIGEST;
    value = value.mid(7);
  } else if (value.startsWithNoCase("basic ")) {
    // Basic sends the password in the clear: answered only over https, never
    // for sip, sips or tel.
    if (protocol != "https") {
      SAL_LOG_WARN(getAuthLog, "Unsupported authentication scheme '%s'", "Basic");
      return fail();
    }
    scheme = SCHEME_BASIC;
    value = value.mid(6);
    SAL_LOG_DEBUG(getAuthLog, "Using basic auth");
  } else {
    const int blank = value.find(' ');
    const aString name = blank >= 0 ? value.left(blank) : value;
    SAL_LOG_WARN(getAuthLog, "Unsupported authentication scheme '%s'", name.c_str());
    return fail();
  }

  SAL::ParameterMap params;
  parseDigestParameters(value, params);

  // Without this parameter the scheme stays as the prefix set it, and an empty one or MD5 changes
  // nothing either. The AKA variants arrive under the Digest prefix and are told apart only here.
  if (const aString* algorithm = findParameter(params, "algorithm")) {
    if (algorithm->isEmpty()) {
      SAL_LOG_WARN(getAuthLog, "No algorithm specified, default to MD5 challenge auth");
    } else if (algorithm->compareNoCase("MD5") == 0) {
      SAL_LOG_DEBUG(getAuthLog, "Using MD5 auth");
    } else if (algorithm->compareNoCase("AKAv1-MD5") == 0) {
      scheme = SCHEME_AKAV1;
      SAL_LOG_DEBUG(getAuthLog, "Using AKAv1-MD5 auth");
    } else if (algorithm->compareNoCase("AKAv2-MD5") == 0) {
      scheme = SCHEME_AKAV2;
      SAL_LOG_DEBUG(getAuthLog, "Using AKAv2-MD5 auth");
    } else {
      // Answering with MD5 regardless would only give a wrong response, so an unknown algorithm
      // ends the run before anything is stored.
      SAL_LOG_WARN(getAuthLog, "Unsupported algorithm '%s'", algorithm->c_str());
      return fail();
    }
  }

  // Depends on the numeric order of the SCHEME_ constants, so renumbering them can change which
  // schemes have qop and stale handled.
  if (scheme >= SCHEME_DIGEST) {
    if (const aString* qop = findParameter(params, "qop")) {
      // Copied because the entry behind the pointer is overwritten or removed below, while the log
      // lines still need the offered text.
      const aString offered = *qop;
      SAL::Array<aString> values;
      int count = 0;
      bool hasAuth = false, hasAuthInt = false;
      int start = 0;
      // Example: "auth, auth-int" has 14 characters. The first round takes "auth" up to the comma
      // at 4, the second trims " auth-int" and sets start to 15, which ends the loop with count 2.
      while (start <= offered.getLength()) {
        int comma = offered.find(',', start);
        if (comma < 0) comma = offered.getLength();
        aString item = offered.mid(start, comma - start);
        item.trim(" \t\r\n");
        if (!item.isEmpty()) {
          ++count;
          if (item.compareNoCase("auth") == 0) hasAuth = true;
          if (item.compareNoCase("auth-int") == 0) hasAuthInt = true;
        }
        start = comma + 1;
      }
      // With both on offer auth-int wins unless the auth_int setting is 0. The single choice
      // replaces the list, because coversBody and authorizationFor compare the stored text with
      // one value.
      if (ConfigurationStore::getInt("auth_int", 1) != 0 && hasAuthInt) {
        params[aString("qop")] = "auth-int";
        if (count > 1) SAL_LOG_DEBUG(getAuthLog, "Selecting qop=auth-int from possible values '%s'", offered.c_str());
      } else if (hasAuth) {
        params[aString("qop")] = "auth";
        if (count > 1) SAL_LOG_DEBUG(getAuthLog, "Selecting qop=auth from possible values '%s'", offered.c_str());
      } else {
        SAL_LOG_WARN(getAuthLog, "Unsupported qop value '%s'", offered.c_str());
        // With no usable qop the parameter is dropped, and authorizationFor then answers in the
        // short form without nc and cnonce.
        params.removeKey(aString("qop"));
      }
    }
    if (const aString* stale = findParameter(params, "stale")) {
      if (stale->compareNoCase("true") == 0) {
        SAL_LOG_DEBUG(getAuthLog,
                      "Remote server signified that our nonce was stale, storing the new nonce and reseting "
                      "nonce-count");
        // A stale nonce means the credentials were not the problem, so the request is worth
        // repeating with the new one.
        retry = true;
      }
    }
  }

  const aString realm = parameterValue(params, "realm");
  // The realm selects the record and enters HA1, so no answer can be built without it.
  if (realm.isEmpty()) {
    SAL_LOG_WARN(getAuthLog, "Realm not found in WWW-Authenticate header");
    return fail();
  }

  InfoPtr info;
  {
    SAL::MutexLock lock(m_lock);
    m_credentials.lookup(realm, info);
    if (!info) {
      if (!m_defaultInfo) {
        SAL_LOG_WARN(getAuthLog, "No credentials found for realm '%s', and no default credentials", realm.c_str());
      } else if (scheme == SCHEME_DIGEST) {
        // Only a plain Digest answer may reuse the default password in another
        // realm: Basic would send it in the clear.
        SAL_LOG_INFO(getAuthLog, "Cloning authentication info for secondary realm '%s'", realm.c_str());
        // The new realm gets its own record, so its nonce and count do not disturb those of the
        // default.
        info.attach(new MD5AuthenticatorInfo);
        {
          // The authenticator's lock is already held here and the record's is taken inside it.
          // Code that nests them the other way round could deadlock with this.
          SAL::MutexLock recordLock(m_defaultInfo->m_lock);
          info->m_user = m_defaultInfo->m_user;
          info->m_password = m_defaultInfo->m_password;
        }
        info->m_realm = realm;
        m_credentials[realm] = info;
        // A proxy realm met for the first time has not seen these credentials yet, so a retry
        // makes sense; for other statuses the flag stays as it was.
        if (status == 407) retry = true;
      } else if (scheme == SCHEME_BASIC) {
        SAL_LOG_WARN(getAuthLog, "No credentials found for realm '%s', and no default credentials", realm.c_str());
      } else {
        SAL_LOG_WARN(getAuthLog,
                     "Trying to authenticate a secondary realm but digest is not MD5 nor basic - aborting");
      }
    }
  }
  if (!info) return fail();

  {
    SAL::MutexLock lock(info->m_lock);
    // State is kept per protocol, so a sip and an https challenge in the same realm do not
    // overwrite each other. Parameters, count and scheme change under one lock, so a reader never
    // sees a new nonce with an old count.
    info->m_parameters[protocol] = params;
    // A new nonce starts a new count: the first answer carries nc=00000001.
    info->m_nonceCounts[protocol] = 1;
    info->m_schemes[protocol] = scheme;
    info->m_cnonce = newCnonce();
    info->m_realm = realm;
  }

  // These schemes already have their password, so the listener is called before this method
  // returns. An AKA answer comes whenever the provider delivers it.
  if (scheme == SCHEME_BASIC || scheme == SCHEME_DIGEST) {
    if (listener) listener->onUnauthorizedProcessed(retry, realm);
    return;
  }
  {
    SAL::MutexLock lock(info->m_lock);
    // An AUTS from an earlier challenge would otherwise be attached to the answer to this one.
    info->m_auts.empty();
  }
  SAL::SmartPtr<AkaResponseHandler> delegate;
  delegate.attach(new AkaResponseHandlerDelegate(info, protocol, retry, realm, scheme, listener));
  getAKAv1_A1Hash(info, protocol.c_str(), delegate.get());
}

aString MD5Authenticator::processUnauthorizedSync(int status, const SimpleMessage& response, const Uri& requestUri,
                                                  bool& retry) {
  // The listener lives on the heap and is counted, since a slow provider may still call it after
  // this method has returned.
  SAL::SmartPtr<SyncListener> listener;
  listener.attach(new SyncListener);
  processUnauthorized(status, response, requestUri, listener.get());
  if (listener->m_bCalled)
    SAL_LOG_INFO(getAuthLog, "Authenticator completed synchronously");
  else
    SAL_LOG_ERROR(getAuthLog, "Authenticator did not complete synchronously");
  // If no answer came in time the caller gets retry false and an empty realm, the same as for a
  // failed challenge.
  retry = listener->m_bCalled && listener->m_bRetry;
  return listener->m_bCalled ? listener->m_realm : aString();
}

// ---- the AKA step ---------------------------------------------------------------

void MD5Authenticator::getAKAv1_A1Hash(InfoPtr info, const char* protocol, AkaResponseHandler* handler) {
  // Keeps the handler alive until this method returns, whatever path it takes.
  SAL::SmartPtr<AkaResponseHandler> keep(handler);
  if (!info) {
    SAL_LOG_ERROR(getAuthLog, "Info is null");
    return failAka(handler);
  }
  aString nonce;
  {
    SAL::MutexLock lock(info->m_lock);
    auto* params = info->m_parameters.findNode(aString(protocol ? protocol : ""));
    if (!params || params->value.isEmpty()) {
      SAL_LOG_ERROR(getAuthLog, "No parameters for protocol '%s'", protocol ? protocol : "");
      return failAka(handler);
    }
    const aString* value = findParameter(params->value, "nonce");
    if (!value) {
      SAL_LOG_ERROR(getAuthLog, "Missing nonce parameter");
      return failAka(handler);
    }
    // Copied so that decoding and the provider call work without the record lock, which the
    // delegate takes when it is answered.
    nonce = *value;
  }
  // The check applies only to records that expect a certain AMF. It also demands exactly 32 bytes,
  // so such records cannot receive server data.
  if (info->m_bExpectedAmf && !AKA_ValidateServerNonce(*info, nonce)) return failAka(handler);
  const aString decoded = SAL::Base64::decode(nonce);
  // The decoded nonce is RAND (16 bytes), AUTN (16 bytes) and optional server data. 40 bytes, for
  // example, leave 8 bytes of server data; anything below 32 fails.
  if (decoded.getLength() < 32) {
    SAL_LOG_WARN(getAuthLog, "nonce is not the correct size");
    return failAka(handler);
  }
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(decoded.c_str());
  // The challenge points into local buffers that end with this call. A provider that answers later
  // must copy what it needs before it returns.
  AkaChallenge challenge;
  uint8_t rand[16], autn[16];
  memcpy(rand, bytes, 16);
  memcpy(autn, bytes + 16, 16);
  challenge.rand = rand;
  challenge.randLength = 16;
  challenge.autn = autn;
  if (decoded.getLength() > 32) {
    challenge.serverData = bytes + 32;
    challenge.serverDataLength = decoded.getLength() - 32;
  }
  SAL::SmartPtr<AkaProvider> provider = getAkaProvider();
  if (!provider) {
    SAL_LOG_ERROR(getAuthLog, "No AKA provider set");
    return failAka(handler);
  }
  provider->challenge(&challenge, handler);
}

bool MD5Authenticator::AKA_ValidateServerNonce(MD5AuthenticatorInfo& info, const aString& nonce) {
  const aString decoded = SAL::Base64::decode(nonce);
  if (decoded.getLength() != 32) {
    SAL_LOG_WARN(getAuthLog, "Nonce returned by the ims core is the wrong size");
    return false;
  }
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(decoded.c_str());
  // AUTN starts at byte 16 and opens with 6 bytes of concealed sequence number, so its two AMF
  // bytes are at 22 and 23.
  if (bytes[22] != info.m_expectedAmf[0] || bytes[23] != info.m_expectedAmf[1]) {
    SAL_LOG_WARN(getAuthLog, "AMF returned by the ims core is wrong");
    return false;
  }
  return true;
}

// ---- headers ----------------------------------------------------------------

namespace {

// The digest-uri of an HTTP request is its request target exactly as the
// request line carries it, parameters and query included (RFC 2617 3.2.2.5):
// the server compares the two. Without a request line, the URI's resource.
aString httpDigestUri(const Uri& requestUri, const SimpleMessage* message) {
  if (message) {
    const aString& line = message->getStartLine();
    const int first = line.find(' ');
    const int last = line.reverseFind(' ');
    // For "GET /a?b=1 HTTP/1.1" the blanks are at 3 and 10, which gives the 6 characters "/a?b=1".
    // A line that does not end in an HTTP version, such as a status line, falls through to the
    // URI.
    if (first > 0 && last > first + 1 && line.mid(last + 1).startsWith("HTTP/"))
      return line.mid(first + 1, last - first - 1);
  }
  aString resource = requestUri.getResource();
  // An HTTP request target is never empty, so a URI without a path is hashed as "/".
  if (resource.isEmpty()) resource = "/";
  return resource;
}

}  // namespace

aString MD5Authenticator::getAuthorization(const aString& realm, const char* method, const Uri& requestUri,
                                           const SimpleMessage* message) {
  aString out;
  return getAuthorizationFor(out, realm.c_str(), method, requestUri, message, nullptr);
}

MD5Authenticator::InfoPtr MD5Authenticator::recordFor(const char* realm) {
  InfoPtr info;
  SAL::MutexLock lock(m_lock);
  // The realm's own record comes first, then the default; null means there is neither. The counted
  // pointer stays usable after the lock is released.
  if (realm && *realm) m_credentials.lookup(aString(realm), info);
  if (!info) info = m_defaultInfo;
  return info;
}

bool MD5Authenticator::coversBody(const char* realm, const Uri& requestUri) {
  // Uses the same protocol key and record choice as authorizationFor, so the prediction matches
  // the value built later, provided no new challenge comes between.
  const aString protocol = headerProtocol(requestUri);
  InfoPtr info = recordFor(realm);
  if (protocol.isEmpty() || !info) return false;
  SAL::MutexLock lock(info->m_lock);
  auto* params = info->m_parameters.findNode(protocol);
  if (!params || params->value.isEmpty()) return false;
  int scheme = SCHEME_NONE;
  info->m_schemes.lookup(protocol, scheme);
  if (scheme != SCHEME_DIGEST && scheme != SCHEME_AKAV1 && scheme != SCHEME_AKAV2) return false;
  return parameterValue(params->value, "qop").compareNoCase("auth-int") == 0;
}

aString MD5Authenticator::getAuthorizationOverBody(const aString& realm, const char* method, const Uri& requestUri,
                                                   const SimpleMessage* message, const aString& bodyMd5Hex) {
  aString out;
  // The given hash takes the place of the message's wire body. It has no effect unless the stored
  // qop is auth-int.
  return authorizationFor(out, realm.c_str(), method, requestUri, message, nullptr, &bodyMd5Hex);
}

bool MD5Authenticator::answerAgainOverBody(aString& value, const char* method, const aString& body) {
  // Keeps nonce, nc, cnonce and user name from the existing value and replaces only the response,
  // so the stored nonce count does not move. On false the value is unchanged.
  if (!value.startsWithNoCase("Digest ")) return false;
  SAL::ParameterMap params;
  parseDigestParameters(value.mid(7), params);
  const aString qop = parameterValue(params, "qop");
  if (qop.compareNoCase("auth-int") != 0) return false;
  const aString realm = parameterValue(params, "realm");
  InfoPtr info = recordFor(realm.c_str());
  if (!info) return false;
  // Must match the spelling authorizationFor writes. Quotes inside its quoted values are escaped,
  // so a user name containing this text cannot be mistaken for the parameter.
  const aString marker = ", response=\"";
  const int at = value.find(marker.c_str());
  // Checks that 32 characters and a closing quote follow the marker, hence 33, before exactly
  // those 32 are replaced.
  if (at < 0 || value.getLength() < at + marker.getLength() + 33 ||
      value.c_str()[at + marker.getLength() + 32] != '"')
    return false;
  aString password;
  {
    SAL::MutexLock lock(info->m_lock);
    // Copied out so that the hashing runs without the record lock.
    password = info->m_password;
  }
  const aString bodyMd5 = md5Hex(body);
  const aString response =
      digestResponse(parameterValue(params, "username"), realm, password, method, parameterValue(params, "uri"),
                     &bodyMd5, parameterValue(params, "nonce"), parameterValue(params, "nc"),
                     parameterValue(params, "cnonce"), qop);
  const int start = at + marker.getLength();
  // An MD5 in hex has 32 characters, so new replaces old and the value keeps its length.
  value = value.left(start) + response + value.mid(start + 32);
  SAL_LOG_DEBUG(getAuthLog, "Answered again over the body for realm '%s'", realm.c_str());
  return true;
}

aString& MD5Authenticator::getAuthorizationFor(aString& out, const char* realm, const char* method,
                                               const Uri& requestUri, const SimpleMessage* message,
                                               const char* userOverride) {
  return authorizationFor(out, realm, method, requestUri, message, userOverride, nullptr);
}

aString& MD5Authenticator::authorizationFor(aString& out, const char* realm, const char* method,
                                            const Uri& requestUri, const SimpleMessage* message,
                                            const char* userOverride, const aString* bodyMd5Hex) {
  out.empty();
  const aString protocol = headerProtocol(requestUri);
  if (protocol.isEmpty()) {
    SAL_LOG_WARN(getAuthLog, "Invalid protocol");
    return out;
  }
  InfoPtr info = recordFor(realm);
  if (!info) {
    SAL_LOG_WARN(getAuthLog, "No credentials found for realm '%s'", realm ? realm : "");
    return out;
  }
  aString digestUri;
  // HTTP hashes the request target, while the other protocols hash the full URI text. The same
  // string goes into the uri parameter, as both must agree.
  if (protocol == "http" || protocol == "https")
    digestUri = httpDigestUri(requestUri, message);
  else
    digestUri = requestUri.getUriText();
  const aString realmText = realm ? realm : "";

  // Held to the end, so count, cnonce and password belong together and two threads cannot send the
  // same nc for one nonce.
  SAL::MutexLock lock(info->m_lock);
  // An override replaces the name in the header and in HA1 alike; the password still comes from
  // the record.
  const aString user = userOverride ? aString(userOverride) : info->m_user;
  auto* params = info->m_parameters.findNode(protocol);
  if (params && !params->value.isEmpty()) {
    int scheme = SCHEME_NONE;
    info->m_schemes.lookup(protocol, scheme);
    const SAL::ParameterMap& challenge = params->value;
    if (scheme == SCHEME_DIGEST || scheme == SCHEME_AKAV1 || scheme == SCHEME_AKAV2) {
      const aString nonce = parameterValue(challenge, "nonce");
      const aString qop = parameterValue(challenge, "qop");
      const aString algorithm = parameterValue(challenge, "algorithm");
      const aString opaque = parameterValue(challenge, "opaque");
      const bool authInt = qop.compareNoCase("auth-int") == 0;
      const bool hasQop = !qop.isEmpty();
      const bool countedQop = authInt || qop.compareNoCase("auth") == 0;

      aString bodyMd5;
      // A hash supplied by the caller wins. With neither hash nor message, the MD5 of an empty
      // body is used.
      if (authInt) bodyMd5 = bodyMd5Hex ? *bodyMd5Hex : md5Hex(message ? message->getWireBody() : aString());
      info->m_cnonce = newCnonce();
      int count = 1;
      // If nothing is stored, count keeps its initial value of 1.
      info->m_nonceCounts.lookup(protocol, count);
      // Eight hex digits: count 1 gives 00000001 and count 10 gives 0000000a.
      const aString nc = aString::formatted("%08x", unsigned(count));
      info->m_nonceCounts[protocol] = count + 1;
      const aString response =
          digestResponse(user, realmText, info->m_password, method, digestUri, authInt ? &bodyMd5 : nullptr, nonce,
                         countedQop ? nc : aString(), info->m_cnonce, qop);

      out.format("Digest username=\"%s\", realm=\"%s\", nonce=\"%s\", uri=\"%s\", response=\"%s\"",
                 quoted(user).c_str(), quoted(realmText).c_str(), quoted(nonce).c_str(), quoted(digestUri).c_str(),
                 response.c_str());
      // The algorithm is echoed as the server sent it and without quotes, like qop and nc below.
      if (!algorithm.isEmpty()) out.appendFormat(", algorithm=%s", algorithm.c_str());
      if (hasQop) out.appendFormat(", cnonce=\"%s\"", info->m_cnonce.c_str());
      if (!opaque.isEmpty()) out.appendFormat(", opaque=\"%s\"", quoted(opaque).c_str());
      if (hasQop) out.appendFormat(", qop=%s", qop.c_str());
      if (countedQop) out.appendFormat(", nc=%s", nc.c_str());
      // Present only after an AKA resynchronisation. The 14 bytes become 20 Base64 characters,
      // from which the server can correct its sequence number.
      if (!info->m_auts.isEmpty()) {
        aString auts;
        SAL::Base64::encode(info->m_auts.c_str(), info->m_auts.getLength(), auts);
        out.appendFormat(", auts=\"%s\"", auts.c_str());
      }
      // The value itself is a secret: only that it was made is logged.
      SAL_LOG_DEBUG(getAuthLog, "Created response line for realm '%s'", realmText.c_str());
    } else if (scheme == SCHEME_BASIC) {
      // Basic encodes user:password. The password is again appended by length, not as C text.
      aString credentials = user;
      credentials.append(':');
      credentials.append(info->m_password.c_str(), info->m_password.getLength());
      aString encoded;
      SAL::Base64::encode(credentials.c_str(), credentials.getLength(), encoded);
      out = "basic ";
      out.append(encoded);
      SAL_LOG_DEBUG(getAuthLog, "Created response line for realm '%s'", realmText.c_str());
    } else {
      SAL_LOG_WARN(getAuthLog, "Unsupported scheme");
    }
    return out;
  }

  // Without a challenge there is nothing to hash. The value only announces the user, with the
  // realm taken from the record rather than from the argument.
  out.format("Digest username=\"%s\"", quoted(user).c_str());
  if (!info->m_realm.isEmpty()) out.appendFormat(", realm=\"%s\"", quoted(info->m_realm).c_str());
  // By default nonce and response are written out empty; isChallengeRetryable takes the empty
  // response as a sign that no real attempt was made.
  if (ConfigurationStore::getInt("Authorization.AddEmptyParameters", 1) != 0)
    out.appendFormat(", nonce=\"\", uri=\"%s\", response=\"\"", quoted(digestUri).c_str());
  if (ConfigurationStore::getInt("Authorization.AddAlgorithm", 0) == 1)
    out.appendFormat(", algorithm=%s", info->m_bAka ? "AKAv1-MD5" : "MD5");
  SAL_LOG_DEBUG(getAuthLog, "No parameters found for realm '%s', protocol '%s'", realmText.c_str(),
                protocol.c_str());
  return out;
}

aString& MD5Authenticator::createEmptyAuthorization(aString& out, SAL::SmartPtr<SIPStackIdentity>& identity,
                                                    const Uri& requestUri) {
  out.empty();
  const aString protocol = headerProtocol(requestUri);
  if (protocol.isEmpty()) {
    SAL_LOG_WARN(getAuthLog, "Invalid protocol");
    return out;
  }
  // The identity may be null. Without a realm from it the URI's host is used, both for the lookup
  // and in the header, even when the default record supplies the user.
  aString realm = identity ? identity->getAuthenticationRealm() : aString();
  if (realm.isEmpty()) realm = requestUri.getHost();
  InfoPtr info;
  {
    SAL::MutexLock lock(m_lock);
    if (!realm.isEmpty()) m_credentials.lookup(realm, info);
    if (!info) info = m_defaultInfo;
  }
  if (!info) {
    SAL_LOG_WARN(getAuthLog, "No credentials found for realm '%s'", realm.c_str());
    return out;
  }
  aString user;
  {
    SAL::MutexLock lock(info->m_lock);
    user = info->m_user;
  }
  out.format("Digest username=\"%s\", realm=\"%s\", nonce=\"\", uri=\"%s\", response=\"\"", quoted(user).c_str(),
             quoted(realm).c_str(), quoted(requestUri.getAddress()).c_str());
  SAL_LOG_INFO(getAuthLog, "%s", out.c_str());
  return out;
}

void MD5Authenticator::processAuthenticationInfo(const SimpleMessage& request, const SimpleMessage& response,
                                                 const Uri& requestUri) {
  // Does nothing unless the server sent this header and the request carried credentials, since the
  // realm is read from the request.
  if (!response.hasHeader("Authentication-Info") || !request.hasHeader("Authorization")) return;
  aString protocol = requestUri.getScheme();
  protocol.makeLower();
  if (protocol.isEmpty()) {
    SAL_LOG_WARN(getAuthLog, "Invalid protocol");
    return;
  }
  if (request.hasHeader("CSeq"))
    SAL_LOG_DEBUG(getAuthLog, "Got authentication info for CSeq '%s'", request.getHeader("CSeq").c_str());
  else
    SAL_LOG_DEBUG(getAuthLog, "Got authentication info for URI '%s'", requestUri.getUriText().c_str());
  const aString& authorization = request.getHeader("Authorization");
  if (!authorization.startsWithNoCase("Digest ")) {
    SAL_LOG_WARN(getAuthLog, "Missing Digest tag in Authorization header");
    return;
  }
  SAL::ParameterMap authParams;
  parseDigestParameters(authorization.mid(7), authParams);
  const aString realm = parameterValue(authParams, "realm");
  InfoPtr info;
  {
    SAL::MutexLock lock(m_lock);
    // No fallback to the default here: a nonce belongs to one realm and must not end up in another
    // realm's record.
    m_credentials.lookup(realm, info);
  }
  if (!info) {
    SAL_LOG_INFO(getAuthLog,
                 "Authorization received for realm '%s' that isn't in our list. Information will not be stored",
                 realm.c_str());
    return;
  }
  aString value = response.getHeader("Authentication-Info");
  value.trimLeft(" ");
  SAL::ParameterMap infoParams;
  parseDigestParameters(value, infoParams);
  // Without nextnonce the stored nonce stays in use.
  if (const aString* next = findParameter(infoParams, "nextnonce")) {
    SAL_LOG_DEBUG(getAuthLog, "Updated nonce value from nextnonce of Authentication-Info");
    SAL::MutexLock lock(info->m_lock);
    // Only the nonce is exchanged; realm, qop, opaque and the rest of the challenge stay valid for
    // the next answer.
    info->m_parameters[protocol][aString("nonce")] = *next;
  }
}

void MD5Authenticator::resetAuthenticatorState(const char* realm, const char* protocol) {
  // Records are gathered under the authenticator's lock and cleared after its release, so each
  // record lock is taken on its own.
  SAL::Array<InfoPtr> records;
  InfoPtr defaultInfo;
  {
    SAL::MutexLock lock(m_lock);
    for (auto* pos = m_credentials.getStartPosition(); pos; pos = m_credentials.getNext(pos))
      records.add(pos->value);
    defaultInfo = m_defaultInfo;
  }
  auto clear = [protocol](MD5AuthenticatorInfo& info) {
    SAL::MutexLock lock(info.m_lock);
    // A null protocol clears all of them. The keys were stored in lower case, so the name should
    // be passed that way.
    if (protocol) {
      auto* node = info.m_parameters.findNode(aString(protocol));
      // Emptied parameters count as no challenge in authorizationFor, while user and password
      // stay.
      if (node) node->value.removeAll();
    } else {
      for (auto* pos = info.m_parameters.getStartPosition(); pos; pos = info.m_parameters.getNext(pos))
        pos->value.removeAll();
    }
  };
  for (int i = 0; i < records.size(); ++i) {
    InfoPtr& info = records[i];
    bool match = true;
    // A null realm matches every record.
    if (realm) {
      SAL::MutexLock lock(info->m_lock);
      match = info->m_realm == realm;
    }
    if (!match) continue;
    SAL_LOG_INFO(getAuthLog, "Clearing authenticator state for realm '%s'", realm ? realm : "");
    clear(*info);
  }
  // The default is cleared whatever realm was asked for, since it may answer for realms without a
  // record. Clearing it twice does no harm.
  if (defaultInfo) clear(*defaultInfo);
}

bool MD5Authenticator::isChallengeRetryable(const SimpleMessage& request, const SimpleMessage& response) {
  // If both headers are present, only WWW-Authenticate is examined.
  const char* challengeName = response.hasHeader("WWW-Authenticate")   ? "WWW-Authenticate"
                              : response.hasHeader("Proxy-Authenticate") ? "Proxy-Authenticate"
                                                                         : nullptr;
  if (!challengeName) return false;
  aString challenge = response.getHeader(challengeName);
  // Lower-casing the whole header makes parameter names and "true" match in any case. The altered
  // values are used for these tests only, never for an answer.
  challenge.makeLower();
  if (challenge.startsWith("digest ")) {
    SAL::ParameterMap params;
    parseDigestParameters(challenge.mid(7), params);
    // A stale nonce is worth another try whatever the request carried.
    if (parameterValue(params, "stale") == "true") return true;
  }
  const char* authName = request.hasHeader("Authorization")         ? "Authorization"
                         : request.hasHeader("Proxy-Authorization") ? "Proxy-Authorization"
                                                                    : nullptr;
  if (!authName) return false;
  aString authorization = request.getHeader(authName);
  authorization.makeLower();
  if (!authorization.startsWith("digest ")) return false;
  SAL::ParameterMap params;
  parseDigestParameters(authorization.mid(7), params);
  const aString* response2 = findParameter(params, "response");
  // An empty or missing response means the credentials have not been tested yet, as with
  // createEmptyAuthorization, so the challenge can now be answered.
  if (!response2 || response2->isEmpty()) return true;
  const aString* auts = findParameter(params, "auts");
  // A request with AUTS asked the server to resynchronise, so a new challenge is the expected
  // reply. Without it a real response was refused, and repeating it would fail again.
  return auts && !auts->isEmpty();
}

}  // namespace SIP
