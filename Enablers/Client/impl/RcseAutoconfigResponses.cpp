// Auto-configuration answers: per status code and request kind, the next
// request, a retry, a prompt for the MSISDN or the one-time password, the
// provisioning document, or a failure code; and the cookies the server sets.
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "Enablers/Client/impl/RcseAutoconfig.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/OS/Time.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SAL/Utils/XmlNormalizer.h"
#include "SAL/OS/TimerManager.h"

// Turns each answer into the next step of the provisioning sequence. onHTTPResponse closes the
// transaction, gives 503, 403 and unusable 200 bodies to their own handlers, and passes the rest
// to processResponse after storing the cookies. What an answer means depends on m_currentRequest
// and m_state together, so the handlers move the sequence on by changing those through setRequest,
// setState or resetToFirstRequest. The next request then comes from a timer, from the listener's
// reply to a prompt, or at once when processResponse returns 0.
SAL_LOG_CHANNEL(getAcLog, "rcse.autoconfig")

using SAL::aString;
using SAL::ConfigurationStore;

namespace RCS {

namespace {

int32_t configInt(const char* key, int32_t defaultValue) { return ConfigurationStore::getInt(key, defaultValue); }

// Bodies of up to 64 bytes pass unread, since an answer that is only a step may be empty or hold a
// short text. Anything longer must be XML with the provisioning root element, which turns away an
// HTML page, for instance.
bool bodyAcceptable(const aString& body) {
  if (body.getLength() <= 64) return true;
  TiXmlDocument document;
  const TiXmlElement* root = SAL::parseXmlDocument(document, body, nullptr, RcseAutoconfig::kMaxAnswerBytes,
                                                   SAL::kXmlMaxDepth, TIXML_ENCODING_UNKNOWN)
                                 ? document.RootElement()
                                 : nullptr;
  return root && std::strcmp(root->Value(), "wap-provisioningdoc") == 0;
}

// Strips spaces and tabs only. For blank text both ends meet and the result is empty.
std::string trim(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  return text.substr(begin, end - begin);
}

// "name=value" (the value may be quoted); false without a name and an "=".
bool splitPair(const std::string& piece, std::string& name, std::string& value) {
  // Splits at the first "=", so "a=b=c" gives the name "a" and the value "b=c".
  const size_t eq = piece.find('=');
  if (eq == std::string::npos) return false;
  name = trim(piece.substr(0, eq));
  value = trim(piece.substr(eq + 1));
  // The size test keeps a lone quote from counting as both the opening and the closing one, which
  // would make size() - 2 wrap round.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  return !name.empty();
}

}  // namespace

// Names the requests and states in which a 200 may be just a step on the way to the document. Only
// then does onHTTPResponse screen the body and try another host; otherwise processResponse parses
// it and reports the failure itself.
bool RcseAutoconfig::answerMayOmitDocument() const {
  const int32_t request = m_currentRequest.load();
  if (request == AC_REQ_HTTP) return true;
  if (request != AC_REQ_IMSI && request != AC_REQ_MSISDN && request != AC_REQ_SECONDARY) return false;
  const int32_t state = m_state.load();
  return state == AC_NEED_FIRST_TIME || (state == AC_NEED_VALIDATION && m_token.isEmpty());
}

// Returns 1 on every path. The early returns come before takeCookies, so cookies sent with a 503,
// a 403 or an unusable body are not kept.
int RcseAutoconfig::onHTTPResponse(SIP::HTTPMessage& request, SIP::HTTPMessage& response) {
  transactionEnded(request);
  SAL_LOG_DEBUG(getAcLog, "%s, cur request %d, state %d", response.getStartLine().c_str(), m_currentRequest.load(),
                m_state.load());
  const int status = response.getStatusCode();
  if (status == 503) {
    handleServiceUnavailable(response);
    return 1;
  }
  if (status == 403) {
    handleForbidden();
    return 1;
  }
  if (status == 200 && answerMayOmitDocument() && !bodyAcceptable(response.getBody())) {
    handleUnexpectedBody();
    return 1;
  }
  // The answer's cookies are kept before it is handled: handling it may
  // tell the listener, whose answer (an OTP typed or read at once) starts
  // the next request, which must carry them. A retry that starts over still
  // drops them.
  takeCookies(response);
  const int result = processResponse(response);
  // A 0 comes back only after the plain HTTP request got its 200 and the kind was switched to
  // AC_REQ_HTTPS, so the follow-up leaves without a timer.
  if (result == 0) runNextRequest();
  return 1;
}

void RcseAutoconfig::handleServiceUnavailable(SIP::HTTPMessage& response) {
  // Seconds beyond 32 bits are the longest wait, never their low bits.
  const unsigned long long asked =
      response.hasHeader("Retry-After") ? std::strtoull(response.getHeader("Retry-After").c_str(), nullptr, 10) : 0;
  uint32_t delay = asked > UINT32_MAX ? UINT32_MAX : uint32_t(asked);
  // Zero covers a missing header, a literal 0 and the date form, which strtoull cannot read. The
  // floor of one second prevents an immediate resend.
  if (delay == 0) delay = 1;
  if (timers()) {
    SAL_LOG_INFO(getAcLog, "Autoconfig get returned %d with Retry-After=%u", response.getStatusCode(), delay);
    // The listener is told about a wait only when it is longer than 15 seconds.
    if (delay > 15) {
      if (SAL::SmartPtr<SIP::ProvisioningListener> l = listener()) l->onProvisioningTimingOut();
    }
    armTimer(m_retryTimer, SAL::timerMilliseconds(delay));
  }
  ++m_retryCount;
  if (int64_t(m_retryCount) <= configInt("RCSe.Autoconfig.RetryCount", 5)) fireError(PROV_TIMED_OUT);
}

// A 403 is read by request kind, state and token, and the order of the branches matters. The
// first-time cases stand before the general one, which would otherwise treat a mistyped number or
// password as a withdrawn configuration.
void RcseAutoconfig::handleForbidden() {
  const int32_t request = m_currentRequest.load();
  const int32_t state = m_state.load();
  if (request == AC_REQ_HTTP && m_lastRequestNonPs) {
    SAL_LOG_INFO(getAcLog, "Received 403 Forbidden - need radio access");
    fireError(PROV_NEED_RADIO_ACCESS);
    resetToFirstRequest();
  } else if (request == AC_REQ_IMSI) {
    // Refusal by IMSI leads on to identification by number: with a known MSISDN the request
    // follows after 500 ms, otherwise the listener is asked for one.
    setRequest(AC_REQ_MSISDN, 100);
    if (!m_msisdn.isEmpty())
      armTimer(m_retryTimer, 500);
    else
      fireMsisdnRequired();
  } else if ((request == AC_REQ_MSISDN || request == AC_REQ_SECONDARY) && state == AC_NEED_FIRST_TIME) {
    SAL_LOG_INFO(getAcLog, "Received 403 Forbidden on WiFi provisioning - retry with a different number?");
    // The number is cleared and the sequence reset before fireError, so a new number that the
    // listener supplies during the call is not wiped afterwards.
    m_msisdn.clear();
    resetToFirstRequest();
    fireError(PROV_INVALID_NUMBER);
  } else if ((request == AC_REQ_MSISDN_OTP || request == AC_REQ_IMSI_OTP || request == AC_REQ_SECONDARY_OTP) &&
             state == AC_NEED_FIRST_TIME) {
    SAL_LOG_INFO(getAcLog, "Received 403 Forbidden on WiFi provisioning, OTP stage");
    m_msisdn.clear();
    resetToFirstRequest();
    fireError(PROV_INVALID_OTP);
  } else if ((request != AC_REQ_MSISDN && request != AC_REQ_SECONDARY) || m_token.isEmpty()) {
    SAL_LOG_INFO(getAcLog, "Received 403 Forbidden - setting version to 0 on our configuration");
    // Reached, for example, by the HTTPS request and by a number request that has no token. The
    // stored version becomes "0" before the listener hears of the loss.
    updatePersistent(m_imsi.c_str(), "0");
    fireError(PROV_DEPROVISIONED);
    setState(AC_NEED_FIRST_TIME, 101);
    m_token.clear();
    m_identity.clear();
  } else {
    SAL_LOG_INFO(getAcLog, "Received 403 Forbidden with WiFi provisioning - reset the token and try clean provisioning");
    resetToFirstRequest();
    // The number was refused together with a token, so everything from the earlier configuration
    // goes. With an empty version and no flags formatNextUrl sends "vers=0", and the token
    // parameter is empty.
    m_token.clear();
    m_version.clear();
    m_flags = 0;
    armTimer(m_retryTimer, 100);
  }
}

// With a single host there is nowhere else to go, so the error is immediate. Otherwise the list is
// walked: with 2 hosts, a limit of 5 and a count starting at 0, the twelfth bad body raises the
// count to 6 and ends it.
void RcseAutoconfig::handleUnexpectedBody() {
  if (m_hosts.getSize() <= 1) {
    SAL_LOG_INFO(getAcLog, "Host responded with an unexpected HTTP body");
    fireError(PROV_PROTOCOL_ERROR);
    return;
  }
  SAL_LOG_INFO(getAcLog, "Host responded with an unexpected HTTP body, trying next host. retry count=%u", m_retryCount);
  if (++m_hostIndex >= m_hosts.getSize()) {
    m_hostIndex = 0;
    ++m_retryCount;
  }
  if (int64_t(m_retryCount) <= configInt("RCSe.Autoconfig.RetryCount", 5))
    armTimer(m_retryTimer, 100);
  else
    fireError(PROV_PROTOCOL_ERROR);
}

// Returns 0 when the caller should send the next request at once, and 1 when a timer, a prompt or
// a final result has taken over.
int RcseAutoconfig::processResponse(SIP::HTTPMessage& response) {
  const int status = response.getStatusCode();
  const int32_t request = m_currentRequest.load();
  const int32_t state = m_state.load();
  SAL_LOG_INFO(getAcLog, "%d %s for request %d, state %d", status, response.getReason().c_str(), request, state);
  const int retryLimit = configInt("RCSe.Autoconfig.RetryCount", 5);
  if (status == 200) {
    // Validation without a token is handled like a first contact, since there is nothing to prove
    // the earlier registration with.
    const bool asksOtp = state == AC_NEED_FIRST_TIME || (state == AC_NEED_VALIDATION && m_token.isEmpty());
    if (request == AC_REQ_HTTP) {
      setRequest(AC_REQ_HTTPS, 110);
      return 0;
    }
    if ((request == AC_REQ_IMSI || request == AC_REQ_MSISDN) && asksOtp) {
      if (configInt("RCSe.Autoconfig.Brassoma", 0)) {
        const aString token = readBrassomaToken(response.getBody());
        if (!token.isEmpty()) {
          SAL_LOG_INFO(getAcLog, "Read Brassoma ACS token=(%d bytes)", token.getLength());
          // Stored before the OTP prompt, because formatNextUrl sends this token beside the
          // password in the Brassoma query.
          m_token = token;
        }
      }
      fireOtpRequired();
      setRequest(request == AC_REQ_IMSI ? AC_REQ_IMSI_OTP : AC_REQ_MSISDN_OTP, 111);
      return 1;
    }
    if (request == AC_REQ_SECONDARY && state == AC_NEED_FIRST_TIME) {
      fireOtpRequired();
      setRequest(AC_REQ_SECONDARY_OTP, 112);
      return 1;
    }
    // The bounds rely on AC_REQ_HTTP being the lowest known kind and AC_REQ_SECONDARY_OTP the
    // highest.
    if (request > AC_REQ_SECONDARY_OTP || request < AC_REQ_HTTP) {
      SAL_LOG_WARN(getAcLog, "Unknown request type %d", request);
      fireError(PROV_INTERNAL_ERROR);
      return 1;
    }
    // A provisioning document.
    const aString& body = response.getBody();
    if (body.isEmpty()) {
      SAL_LOG_WARN(getAcLog, "Empty response from HTTPS request");
      fireError(PROV_PROTOCOL_ERROR);
      return 1;
    }
    TiXmlDocument document;
    aString parseError;
    const bool parsed = parseAnswer(body, document, &parseError);
    int64_t validity = 0;
    aString version;
    if (parsed && getValidityAndVersion(document, validity, version)) {
      // The password has served its purpose once a readable document arrives; left in place, it
      // would go out with later requests.
      m_otp.clear();
      onResponse(document);
      return 1;
    }
    SAL_LOG_WARN(getAcLog, "Failed to parse response from HTTPS request: %s, state %d",
                 parsed ? "unknown parse error" : parseError.c_str(), state);
    // Falling back to an earlier document makes sense only in the validation state, where one is
    // expected in storage.
    if (state != AC_NEED_VALIDATION) {
      fireError(PROV_PROTOCOL_ERROR);
      return 1;
    }
    TiXmlDocument stored;
    int64_t storedValidity = 0;
    aString storedVersion;
    int32_t storedFlags = 0;
    // Loaded into locals, so that the stored version and flags do not overwrite the members. Of
    // these values only m_validity is changed, further down.
    if (!loadPersistent(m_imsi.c_str(), stored, storedValidity, storedVersion, storedFlags)) {
      SAL_LOG_WARN(getAcLog, "Consistency error - failed to load document from db3 but state == AC_NEED_VALIDATION");
      fireError(PROV_INTERNAL_ERROR);
      return 1;
    }
    // A stored validity of -2 marks credentials already found invalid, so applying that document
    // again is no way out.
    if (storedValidity == -2) {
      SAL_LOG_WARN(getAcLog, "Previous credentials were invalid");
      fireError(PROV_PROTOCOL_ERROR);
      return 1;
    }
    const int32_t retrySeconds = configInt("Rcse.AutoConfig.InvalidRetryTime", -1);
    const int64_t now = SAL::Time::currentTimeMs();
    if (retrySeconds < 1) {
      SAL_LOG_INFO(getAcLog, "Failed to parse downloaded config. Will retry in on next reboot");
      // Without a retry time the validity is put 365 days ahead, which is 31,536,000,000 ms. That
      // does not fit in 32 bits, hence the int64_t at the start of the product. A configured 3600
      // gives 3,600,000 ms instead.
      m_validity = now + int64_t(365) * 86400 * 1000;
    } else {
      SAL_LOG_INFO(getAcLog, "Failed to parse loaded config. Will retry in %d seconds", retrySeconds);
      m_validity = now + int64_t(retrySeconds) * 1000;
    }
    SAL_LOG_INFO(getAcLog, "Calling applyDoc with previous document");
    if (applyDoc(stored)) {
      setRevalidationTimer();
      SAL_LOG_ERROR(getAcLog, "Applied old doc; calling fireSuccess");
      // The listener sees a success, because a working configuration is in force even though the
      // new answer could not be used.
      fireSuccess();
    } else {
      SAL_LOG_ERROR(getAcLog, "Previous doc failed to apply; calling fireError");
      fireError(PROV_PROTOCOL_ERROR);
    }
    return 1;
  }
  const bool networkAuth = status == 511 || isNetworkAuthRequired(response);
  if (request == AC_REQ_HTTP && networkAuth) {
    // Without either setting, provisioning by number is not offered, and a network that asks for
    // authentication ends the attempt.
    if (configInt("RCSe.Autoconfig.WifiProvisioning", 0) || configInt("RCSe.Autoconfig.SmsProvisioning", 0)) {
      setRequest(AC_REQ_MSISDN, 113);
      if (!m_msisdn.isEmpty())
        armTimer(m_retryTimer, 500);
      else
        fireMsisdnRequired();
    } else {
      SAL_LOG_WARN(getAcLog, "WiFi provisioning is not supported - aborting");
      fireError(PROV_PROTOCOL_ERROR);
    }
    return 1;
  }
  if ((request == AC_REQ_HTTPS || request == AC_REQ_IMSI || request == AC_REQ_MSISDN) && networkAuth) {
    ++m_retryCount;
    // Strictly below the limit: with 5 and a count starting at 0, four such answers restart the
    // sequence and the fifth drops through to the final error.
    if (int64_t(m_retryCount) < retryLimit) {
      if (request == AC_REQ_MSISDN) {
        SAL_LOG_INFO(getAcLog,
                     "HTTPS request with MSISDN got 511 - clearing the cookie, token (%d bytes) and retrying HTTP request",
                     m_token.getLength());
        m_token.clear();
      } else if (request == AC_REQ_IMSI) {
        SAL_LOG_INFO(getAcLog,
                     "HTTPS request with IMSI got 511 - clearing the cookie, token (%d bytes) and retrying HTTP request",
                     m_token.getLength());
        m_token.clear();
      } else {
        SAL_LOG_INFO(getAcLog, "3G HTTPS-enriched request got 511 - clearing the cookie and retrying HTTP request");
      }
      // The cookies belong to the abandoned exchange; the sequence begins again with the plain
      // HTTP request.
      m_cookies.removeAll();
      setRequest(AC_REQ_HTTP, 114);
      armTimer(m_retryTimer, 1000);
      return 1;
    }
  }
  // Any other failure of the HTTP request tries the next host but does not wrap round. With 3
  // hosts the index goes 0, 1, 2, and a failure on the last one aborts.
  if (request == AC_REQ_HTTP && m_hostIndex < m_hosts.getSize() - 1) {
    ++m_hostIndex;
    ++m_retryCount;
    SAL_LOG_WARN(getAcLog, "Request type %d received %d %s - trying URL %d/%d [%s], retry %u/%d", request, status,
                 response.getReason().c_str(), m_hostIndex, m_hosts.getSize(), m_hosts[m_hostIndex].c_str(),
                 m_retryCount, retryLimit);
    m_cookies.removeAll();
    armTimer(m_retryTimer, 1000);
    return 1;
  }
  SAL_LOG_WARN(getAcLog, "Request type %d received %d %s - aborting", request, status, response.getReason().c_str());
  fireError(PROV_PROTOCOL_ERROR);
  return 1;
}

// Keeps the name and value of each Set-Cookie header. m_cookies has no room for a path and
// runNextRequest sends every entry, so a cookie limited to a path other than "/" is left out
// instead of being sent too widely.
void RcseAutoconfig::takeCookies(const SIP::HTTPMessage& response) {
  const int count = response.getHeaderCount("Set-Cookie");
  for (int i = 0; i < count; ++i) {
    const aString& header = response.getHeader("Set-Cookie", i);
    std::string text(header.c_str(), size_t(header.getLength()));
    std::string name, value;
    size_t start = 0;
    size_t end = text.find(';');
    // Without a semicolon, end is npos and substr takes the whole header. A header lacking a name
    // or "=" is skipped.
    if (!splitPair(text.substr(0, end), name, value)) continue;
    bool ignore = false;
    while (end != std::string::npos) {
      start = end + 1;
      end = text.find(';', start);
      std::string attrName, attrValue;
      if (splitPair(text.substr(start, end == std::string::npos ? std::string::npos : end - start), attrName, attrValue)) {
        // Attribute names match in either case, so "path=/app" and "Path=/app" both rule the
        // cookie out. Bare attributes such as "Secure" have no "=" and never get this far.
        if (strcasecmp(attrName.c_str(), "path") == 0 && attrValue != "/") ignore = true;
      }
    }
    if (ignore) continue;
    m_cookies.setAt(aString(name.c_str()), aString(value.c_str()));
  }
}

}  // namespace RCS
