#include "Enablers/Client/impl/RegRetryPlan.h"

#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SAL/Utils/Parameters.h"
#include "SAL/Utils/Random.h"
#include "SIP/Stack/SIPStackIdentity.h"

SAL_LOG_CHANNEL(getDefaultPlanLog, "reg.plan.default")
SAL_LOG_CHANNEL(getQuelletPlanLog, "reg.plan.qlt")

using SAL::aString;

namespace SIP {

namespace {

// Uniform whole number in [low, high] from the process-wide generator.
int32_t randomBetween(int32_t low, int32_t high) {
  if (high <= low) return low;
  const uint32_t span = uint32_t(high - low) + 1;
  return low + int32_t(SAL::Math::random32() % span);
}

// The home-network domain suffix of IMSI-derived identities.
bool isImsiDerivedDomain(const aString& host) {
  return host.compareNoCase("3gppnetwork.org") == 0 || host.endsWithNoCase(".3gppnetwork.org");
}

}  // namespace

const char* retryActionToString(int action) {
  switch (action) {
    case RETRY_DO_NOTHING: return "RETRY_DO_NOTHING";
    case RETRY_DNS_DISCOVERY: return "RETRY_DNS_DISCOVERY";
    case RETRY_PROVISIONING: return "RETRY_PROVISIONING";
    case RETRY_REGISTER: return "RETRY_REGISTER";
    case RETRY_REGISTER_IF_ADDRESS_CHANGE: return "RETRY_REGISTER_IF_ADDRESS_CHANGE";
    case RETRY_INITIAL_REGISTRATION: return "RETRY_INITIAL_REGISTRATION";
    case RETRY_SIGN_OUT: return "RETRY_SIGN_OUT";
    case RETRY_WITH_FALLBACK_IDENTITY: return "RETRY_WITH_FALLBACK_IDENTITY";
    default: return "Unknown";
  }
}

SAL::SmartPtr<RegRetryPlan> RegRetryPlan::create() {
  SAL::SmartPtr<RegRetryPlan> plan;
  if (SAL::ConfigurationStore::getString("RegRetryPlan", "") == "Quellet")
    plan.attach(new RegRetryQuellet);
  else
    plan.attach(new RegRetryDefault);
  return plan;
}

int RegRetryPlan::effectiveStatus(const MessagePtr& response, bool& staleNonce) {
  staleNonce = false;
  if (!response) return 0;
  const int status = response->getStatusCode();
  if (status != 401 || !response->hasHeader("WWW-Authenticate")) return status;
  aString value = response->getHeader("WWW-Authenticate");
  value.makeLower();
  if (!value.startsWith("digest ")) return status;
  SAL::ParameterMap params;
  SAL::parseParameters(value.mid(7), params, "=", ",", '"', true);
  aString stale;
  if (params.lookup(aString("stale"), stale)) {
    stale.trim(" \t\r\n");
    if (stale == "true") {
      staleNonce = true;
      return 500;
    }
  }
  return status;
}

bool RegRetryPlan::retryAfter(const MessagePtr& response, int32_t& seconds) {
  seconds = 0;
  if (!response || !response->hasHeader("Retry-After")) return false;
  const aString& value = response->getHeader("Retry-After");
  int64_t n = 0;
  for (int i = 0; i < value.getLength() && value[i] >= '0' && value[i] <= '9'; ++i) {
    n = n * 10 + (value[i] - '0');
    if (n > 0x7FFFFFFF) {
      n = 0x7FFFFFFF;
      break;
    }
  }
  seconds = int32_t(n);
  return true;
}

// ---- the default plan ------------------------------------------------------------

void RegRetryDefault::init(SIPStack* stack, ClientConfigurationObject* configuration, int32_t authFailureDelay) {
  m_stack = stack;
  m_baseTime = configuration ? configuration->getInt("APPLICATION/RegRetryBaseTime", 30) : 30;
  m_maxTime = configuration ? configuration->getInt("APPLICATION/RegRetryMaxTime", 1800) : 1800;
  m_regRetryCurrent = m_baseTime;
  m_authFailureDelay = authFailureDelay;
  m_authFailureCount = 0;
}

void RegRetryDefault::deinit() { m_stack.clear(); }

void RegRetryDefault::onRegistrationSuccessful(const MessagePtr&) {
  m_regRetryCurrent = m_baseTime;
  m_authFailureCount = 0;
  SAL_LOG_DEBUG(getDefaultPlanLog, "RegRetryCurrent = %d", m_regRetryCurrent);
}

void RegRetryDefault::reset() { m_regRetryCurrent = m_baseTime; }

void RegRetryDefault::doubleBackOff() {
  const int64_t doubled = int64_t(m_regRetryCurrent) * 2;
  m_regRetryCurrent = int32_t(doubled < m_maxTime ? doubled : m_maxTime);
}

void RegRetryDefault::onRegistrationFailed(int clientState, const MessagePtr& response, RegRetryResult& result) {
  result.delay = 0;
  result.action = RETRY_DO_NOTHING;
  if (!m_stack) {
    SAL_LOG_WARN(getDefaultPlanLog, "Object not initialized");
    result.action = RETRY_SIGN_OUT;
    return;
  }
  bool stale = false;
  const int status = effectiveStatus(response, stale);
  if (stale) SAL_LOG_INFO(getDefaultPlanLog, "Received 401 with stale=true - considering this a 500 error");
  int32_t retryAfterSeconds = 0;
  const bool hasRetryAfter = retryAfter(response, retryAfterSeconds);

  switch (status) {
    case 401:
    case 403:
      result.action = RETRY_PROVISIONING;
      result.delay = m_authFailureCount == 0 ? 0 : m_authFailureDelay;
      ++m_authFailureCount;
      break;
    case -1:
    case 305:
    case 408:
    case 486:
    case 500:
    case 503:
    case 504:
      result.action = (status == 408 || status == 500 || status == 504) ? RETRY_INITIAL_REGISTRATION : RETRY_REGISTER;
      if (m_stack->incProxyShiftIndex() != 0) {
        SAL_LOG_INFO(getDefaultPlanLog, "Retrying with next proxy address");
        result.delay = 0;
      } else {
        result.delay = randomBetween(m_regRetryCurrent / 2, m_regRetryCurrent);
        doubleBackOff();
        if (SAL::ConfigurationStore::getInt("Client.PcscfDiscoveryOnFailure", 0) != 0) {
          SAL_LOG_INFO(getDefaultPlanLog,
                       "Tried all available proxies and registration still failed; re-do domain discovery");
          result.action = RETRY_DNS_DISCOVERY;
        }
      }
      break;
    default:
      if (hasRetryAfter || clientState >= 256) {
        result.action = RETRY_REGISTER;
        result.delay = m_regRetryCurrent;
        doubleBackOff();
      } else {
        result.action = RETRY_SIGN_OUT;
      }
      break;
  }
  if (hasRetryAfter && retryAfterSeconds > result.delay) result.delay = retryAfterSeconds;
}

// ---- the operator plan -------------------------------------------------------------

bool RegRetryQuellet::isThrottled(int status) {
  switch (status) {
    case -1: case 400: case 402: case 405: case 406: case 407: case 410: case 413: case 414: case 415:
    case 416: case 420: case 421: case 491: case 493: case 500: case 502: case 503: case 504: case 505:
    case 513: case 600: case 603: case 604: case 606:
      return true;
    default:
      return status >= 480 && status <= 488;
  }
}

void RegRetryQuellet::init(SIPStack* stack, ClientConfigurationObject*, int32_t) {
  m_stack = stack;
  m_throttleCount = 0;
  m_count400402 = 0;
  m_count403404 = 0;
}

void RegRetryQuellet::deinit() { m_stack.clear(); }

void RegRetryQuellet::onRegistrationSuccessful(const MessagePtr&) {
  m_throttleCount = 0;
  m_count400402 = 0;
  m_count403404 = 0;
}

void RegRetryQuellet::onRegistrationFailed(int clientState, const MessagePtr& response, RegRetryResult& result) {
  result.delay = 0;
  result.action = RETRY_DO_NOTHING;
  if (!m_stack) {
    SAL_LOG_WARN(getQuelletPlanLog, "Object not initialized");
    result.action = RETRY_SIGN_OUT;
    return;
  }
  bool stale = false;
  const int status = effectiveStatus(response, stale);
  if (stale) SAL_LOG_INFO(getQuelletPlanLog, "Received 401 with stale=true - considering this a 500 error");

  if (status != 400 && status != 402) m_count400402 = 0;
  if (status != 403 && status != 404) m_count403404 = 0;

  if (status == 403 || status == 404) {
    ++m_count403404;
    const int proxies = m_stack->getProxyCount(m_stack->getTransport());
    if (m_count403404 < proxies) {
      m_stack->incProxyShiftIndex();
      SAL_LOG_WARN(getQuelletPlanLog, "403/404 counter = %d", m_count403404);
      result.action = RETRY_REGISTER;
      result.delay = 30;
      return;
    }
    aString domain;
    if (SIPStack::IdentityPtr identity = m_stack->getDefaultIdentity()) domain = identity->getUri().getHost();
    result.delay = 30;
    if (isImsiDerivedDomain(domain)) {
      SAL_LOG_WARN(getQuelletPlanLog, "Failed to register with IMSI identity. Aborting");
      result.action = RETRY_SIGN_OUT;
    } else {
      SAL_LOG_WARN(getQuelletPlanLog, "Reached 403/404 count of %d - will retry with IMSI identity", m_count403404);
      m_throttleCount = 0;
      m_count400402 = 0;
      m_count403404 = 0;
      result.action = RETRY_WITH_FALLBACK_IDENTITY;
    }
    return;
  }

  if (isThrottled(status)) {
    result.action = RETRY_REGISTER;
    ++m_throttleCount;
    if (status == 400 || status == 402) {
      if (++m_count400402 >= 2) {
        SAL_LOG_INFO(getQuelletPlanLog, "Received twice 400/402 - aborting registration");
        result.action = RETRY_SIGN_OUT;
        result.delay = 0;
        return;
      }
    }
    switch (m_throttleCount) {
      case 1:
        if (clientState < 256) m_stack->incProxyShiftIndex();
        result.delay = 30;
        break;
      case 2:
        m_stack->incProxyShiftIndex();
        result.delay = 30;
        break;
      case 3:
        m_stack->incProxyShiftIndex();
        result.delay = int32_t(SAL::Math::random32() % 15) + 61;
        break;
      case 4:
        m_stack->incProxyShiftIndex();
        result.delay = 120;
        break;
      case 5:
        m_stack->incProxyShiftIndex();
        result.delay = 480;
        break;
      default:
        m_stack->incProxyShiftIndex();
        result.delay = 900;
        break;
    }
    int32_t retryAfterSeconds = 0;
    const bool usesRetryAfter =
        (status == 480 || status == 486 || status == 500 || status == 503 || status == 600) &&
        retryAfter(response, retryAfterSeconds);
    if (usesRetryAfter) {
      result.delay = retryAfterSeconds;
      SAL_LOG_INFO(getQuelletPlanLog, "Response is 500/503 with Retry-After. Setting timer=%d seconds", result.delay);
    } else {
      SAL_LOG_DEBUG(getQuelletPlanLog, "Throttling counter=%d, timer=%d seconds", m_throttleCount, result.delay);
    }
    return;
  }

  SAL_LOG_INFO(getQuelletPlanLog, "Unknown/unhandled error %d - retrying in 30 seconds", status);
  result.action = RETRY_REGISTER;
  result.delay = 30;
}

}  // namespace SIP
