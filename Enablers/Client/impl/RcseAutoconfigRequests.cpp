// Auto-configuration requests: the host list, the URL and query of each
// request kind, the bearer checks, the optional own DNS look-up that lets the
// request be routed over the cellular network, and the reactions to
// transport failures.
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "Enablers/Client/impl/OperatorTable.h"
#include "Enablers/Client/impl/RcseAutoconfig.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/OS/Device.h"
#include "SAL/OS/DnsCache.h"
#include "SAL/OS/Host.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SAL/Utils/StringUtils.h"
#include "SAL/Utils/Web.h"
#include "SIP/Types/ProxyProvider.h"

// Builds and sends the auto-configuration GET requests and decides what follows when the name
// look-up or the transport fails. resetUrl fills the host list; runNextRequest has formatNextUrl
// turn the current host, path and request kind into a URL, asks the listener about network access,
// and then either sends the request or starts a DNS query whose result calls runNextRequest again.
// When a host fails, m_hostIndex moves along the list, a full pass raises m_retryCount, and
// m_retryTimer is armed until the configured limit ends in fireError. Sequence numbers under
// m_transactionLock match callbacks to the send they belong to.
SAL_LOG_CHANNEL(getAcLog, "rcse.autoconfig")

using SAL::aString;
using SAL::ConfigurationStore;

namespace RCS {

namespace {

// The operator's own domain suffix and fixed home-network host for
// "RCSe.Autoconfig.Carrabel".
constexpr const char* kCarrabelSuffix = ".carrabel.net";
constexpr const char* kCarrabelHomeHost = "acs.carrabel.net";

int32_t configInt(const char* key, int32_t defaultValue) { return ConfigurationStore::getInt(key, defaultValue); }

// A minus sign counts only in first place, so "-3" passes and "1-3" fails. A lone "-" gets through
// the loop, but strtoll reads it as 0 and the result is false, as it is for "000".
bool isNumericNonZero(const aString& text) {
  if (text.isEmpty()) return false;
  for (int i = 0; i < text.getLength(); ++i) {
    const char c = text[i];
    if (!((c >= '0' && c <= '9') || (i == 0 && c == '-'))) return false;
  }
  return std::strtoll(text.c_str(), nullptr, 10) != 0;
}

}  // namespace

// Rebuilds the list from the configured comma-separated value or, when that is empty, from the
// SIM's MCC and MNC. m_hostIndex is left alone; formatNextUrl sets an index past the end of a
// shorter list back to 0.
void RcseAutoconfig::resetUrl() {
  m_hosts.removeAll();
  const aString configured = ConfigurationStore::getString("RCSe.Autoconfig.URL", "");
  SAL_LOG_DEBUG(getAcLog, "RCSe.Autoconfig.URL = %s", configured.c_str());
  if (!configured.isEmpty()) {
    SAL::split(configured, ",", m_hosts);
    // A path is split off only when there is a single entry, because m_urlPath is one value used
    // with whichever host is current. "a.b/cfg" becomes host "a.b" and path "/cfg", and
    // formatNextUrl adds the closing slash.
    if (m_hosts.getSize() == 1) {
      const int slash = configured.find('/', 1);
      if (slash > 0) {
        const aString& host = m_hosts[0];
        const int cut = host.find('/');
        if (cut > 0) {
          m_urlPath = host.mid(cut);
          m_hosts[0] = host.mid(0, cut);
        }
      }
    }
  } else {
    getDefaultHosts(m_hosts);
    if (configInt("RCSe.Autoconfig.Carrabel", 0)) {
      for (int i = 0; i < m_hosts.getSize(); ++i) {
        if (m_hosts[i].endsWith(".rcse")) {
          // The longer name goes right behind the one it is made from, so it is tried next:
          // "x.rcse", then "x.rcse.carrabel.net". The extra step of i passes over the new entry.
          m_hosts.insertAt(i + 1, m_hosts[i] + aString(kCarrabelSuffix));
          ++i;
        }
      }
    }
  }
  for (int i = 0; i < m_hosts.getSize(); ++i) SAL_LOG_DEBUG(getAcLog, "[%d] %s", i, m_hosts[i].c_str());
}

// The order of adding is the order of trying. For "26201" the MCC is "262" and the MNC "01" is
// padded to "001", so the first host contains "mnc001.mcc262". With the Carrabel setting the
// second is "acs26201.rcse", which uses the code unpadded.
void RcseAutoconfig::getDefaultHosts(SAL::Array<aString>& hosts) {
  const aString mccMnc = SAL::Device::getMccMnc();
  const aString mcc = mccMnc.mid(0, 3);
  aString mnc = mccMnc.getLength() > 3 ? mccMnc.mid(3) : aString();
  while (mnc.getLength() < 3) mnc = aString("0") + mnc;
  hosts.add(aString::formatted("config.rcs.mnc%s.mcc%s.pub.3gppnetwork.org", mnc.c_str(), mcc.c_str()));
  if (configInt("RCSe.Autoconfig.Carrabel", 0)) {
    hosts.add(aString::formatted("acs%s.rcse", mccMnc.c_str()));
    if (mcc != "530") hosts.add(aString(kCarrabelHomeHost));
  }
}

// Empty values are dropped, so callers can pass settings and fields that may be unset without
// testing them first. Only the value is encoded; the name must already be fit for a URL.
void RcseAutoconfig::addQueryParameter(SAL::Array<aString>& parameters, const char* name, const aString& value) {
  if (value.isEmpty()) return;
  aString encoded = SAL::urlEncode(value.c_str());
  // The rewriting comes after urlEncode, since a "%2B" put in earlier would have its percent sign
  // encoded again.
  if (configInt("RCSe.AutoConfig.EscapePlus", 0)) {
    aString escaped;
    for (int i = 0; i < encoded.getLength(); ++i) {
      if (encoded[i] == '+')
        escaped += "%2B";
      else
        escaped += encoded[i];
    }
    encoded = escaped;
  }
  parameters.add(aString::formatted("%s=%s", name, encoded.c_str()));
}

// Everything is read afresh on each attempt, so a changed host, token or OTP takes effect on the
// next send. When the request kind needs an MSISDN and there is none, the error is fired here and
// an empty Uri returned, which tells runNextRequest to stop without reporting it again.
SIP::Uri RcseAutoconfig::formatNextUrl() {
  if (m_hostIndex >= m_hosts.getSize()) m_hostIndex = 0;
  const aString host = m_hosts.isEmpty() ? aString() : m_hosts[m_hostIndex];
  SIP::HttpUri url(aString::formatted("https://%s%s/", host.c_str(), m_urlPath.c_str()));
  const int32_t request = m_currentRequest.load();
  // The plain HTTP request returns before any parameter is added, so no device or subscriber data
  // goes into an unencrypted URL.
  if (request == AC_REQ_HTTP) {
    url.setScheme("http");
    return url;
  }
  SAL::Array<aString> query;
  const bool rcs51 = configInt("RCSe.AutoConfig.RCS51", 0) != 0;
  if (rcs51) {
    addQueryParameter(query, "client_vendor", ConfigurationStore::getString("Client.Vendor", ""));
    addQueryParameter(query, "client_version", ConfigurationStore::getString("Client.Version", ""));
    addQueryParameter(query, "rcs_version", "5.1B");
    addQueryParameter(query, "rcs_profile", ConfigurationStore::getString("RCSe.AutoConfig.RcsProfile", "joyn_blackbird"));
    // Only the kinds that precede the OTP stage may carry the port. Under the Brassoma setting it
    // must have been set explicitly, so the default 37273 is not sent there. On packet data it
    // needs SmsPortInPs as well.
    if ((request == AC_REQ_IMSI || request == AC_REQ_MSISDN || request == AC_REQ_SECONDARY) &&
        (ConfigurationStore::isExplicitlySet("SMS_port") || !configInt("RCSe.Autoconfig.Brassoma", 0))) {
      const aString smsPort = ConfigurationStore::getString("SMS_port", "37273");
      if (isNonPsAccess()) {
        SAL_LOG_DEBUG(getAcLog, "Adding SMS_port on wifi access");
        addQueryParameter(query, "SMS_port", smsPort);
      } else if (configInt("RCSe.AutoConfig.SmsPortInPs", 0)) {
        SAL_LOG_DEBUG(getAcLog, "Adding SMS_port by config");
        addQueryParameter(query, "SMS_port", smsPort);
      } else {
        SAL_LOG_DEBUG(getAcLog, "SMS_port not added");
      }
    }
  } else {
    addQueryParameter(query, "client_vendor", ConfigurationStore::getString("Client.Vendor", "Fendal Tech"));
    addQueryParameter(query, "client_version", ConfigurationStore::getString("Client.Version", "2.9"));
  }
  // A validity of -2 wins over the flag bit and asks for version 0. Otherwise bit 0 of m_flags
  // sends -3, and failing that the stored version goes out: "12" is sent as 12, while an empty or
  // non-numeric one becomes 0.
  if (m_validity == -2) {
    if (rcs51) addQueryParameter(query, "reg_failed", "1");
    addQueryParameter(query, "vers", "0");
  } else if (m_flags & 1) {
    addQueryParameter(query, "vers", "-3");
  } else {
    addQueryParameter(query, "vers", isNumericNonZero(m_version) ? m_version : aString("0"));
  }
  if (rcs51) {
    if (configInt("RCSe.AutoConfig.DeviceType", 0)) addQueryParameter(query, "device_type", "Main");
    if (configInt("RCSe.AutoConfig.DeviceId", 0)) {
      aString id;
      SAL::Device::getDeviceId(id);
      addQueryParameter(query, "device_id", id);
    }
  }
  // The range test relies on the numeric order of the AC_REQ values. A kind inserted between these
  // two would also send the terminal data, the IMEI and, by default, the IMSI.
  if (request >= AC_REQ_HTTPS && request <= AC_REQ_IMSI_OTP) {
    aString vendor = SAL::Device::getHandsetVendor();
    aString model = SAL::Device::getHandsetModel();
    if (rcs51) {
      // The 5.1 form allows four characters of vendor and ten of model, so "Example" is cut to
      // "Exam". The length test keeps mid from being asked for more than a short name holds.
      vendor = vendor.mid(0, vendor.getLength() < 4 ? vendor.getLength() : 4);
      model = model.mid(0, model.getLength() < 10 ? model.getLength() : 10);
    }
    addQueryParameter(query, "terminal_vendor", vendor);
    addQueryParameter(query, "terminal_model", model);
    addQueryParameter(query, "terminal_sw_version", SAL::Device::getHandsetSwVersion());
    addQueryParameter(query, "IMEI", SAL::Device::getIMEI());
    if (configInt("AutoConfig.SendIMSI", 1)) addQueryParameter(query, "IMSI", m_imsi);
  }
  if (request != AC_REQ_HTTPS) {
    // The two IMSI kinds may go without a number; addQueryParameter then leaves "msisdn" out.
    if (request != AC_REQ_IMSI && request != AC_REQ_IMSI_OTP && m_msisdn.isEmpty()) {
      SAL_LOG_ERROR(getAcLog, "Should not be here without MSISDN except for IMSI-only request");
      fireError(PROV_INTERNAL_ERROR);
      return SIP::Uri();
    }
    const bool carrabel = configInt("RCSe.Autoconfig.Carrabel", 0) != 0;
    // A secondary device holds its MSISDN with the "+" already.
    const bool plain = carrabel || m_msisdn.startsWith("+");
    // Without the Carrabel setting a number stored as "1555" is given a leading plus before
    // encoding. With that setting it is sent just as stored.
    addQueryParameter(query, "msisdn", m_msisdn.isEmpty() ? aString() : (plain ? m_msisdn : aString("+") + m_msisdn));
    addQueryParameter(query, "OTP", m_otp);
    // Added directly because addQueryParameter would drop an empty value: the first request must
    // still show "token=" with nothing behind it. The EscapePlus rewriting is therefore not
    // applied to the token here.
    query.add(aString("token=") + SAL::urlEncode(m_token.c_str()));
    if (request >= AC_REQ_IMSI && request <= AC_REQ_IMSI_OTP) {
      if ((carrabel && configInt("RCSe.Autoconfig.MainDeviceType", 1)) || configInt("RCSe.AutoConfig.DeviceType", 0))
        addQueryParameter(query, "device_type", "Main");
    } else {
      addQueryParameter(query, "device_type", "Tablet");
    }
  }
  // Both workarounds throw away the query built so far, so a parameter meant for these servers has
  // to be added after removeAll. Brassoma needs the token that processResponse read from the
  // earlier answer. The OTP-only form runs last, so with both configured only the OTP remains.
  if (request == AC_REQ_MSISDN_OTP || request == AC_REQ_IMSI_OTP) {
    if (configInt("RCSe.Autoconfig.Brassoma", 0) && !m_token.isEmpty()) {
      query.removeAll();
      addQueryParameter(query, "OTP", m_otp);
      addQueryParameter(query, "token", m_token);
      SAL_LOG_INFO(getAcLog, "Using Brassoma ACS workaround");
    }
    if (configInt("RCSe.Autoconfig.Sulvety", 0) || configInt("RCSe.Autoconfig.OnlyOTP", 0) ||
        configInt("RCSe.Autoconfig.OTP.Only", 0)) {
      query.removeAll();
      addQueryParameter(query, "OTP", m_otp);
      SAL_LOG_INFO(getAcLog, "Using Sulvety ACS workaround");
    }
  }
  aString joined;
  SAL::join(query, "&", joined);
  url.setHeaders(joined);
  return url;
}

// Makes one attempt from the top and can be entered again: after a DNS result, or when
// processResponse returns 0. It clears m_cancelled first, because onHTTPError takes a cancelled
// transaction as final while that flag is set.
void RcseAutoconfig::runNextRequest() {
  m_cancelled = false;
  const int32_t failuresBefore = m_lastFailCode.load();
  (void)failuresBefore;
  SIP::Uri url = formatNextUrl();
  if (!url.isValid()) {
    // Nothing is sent without the MSISDN the request needs (reported -2) or
    // without a host to ask.
    if (m_hosts.isEmpty()) {
      SAL_LOG_ERROR(getAcLog, "No auto-configuration host");
      fireError(PROV_INTERNAL_ERROR);
    }
    return;
  }
  SAL_LOG_DEBUG(getAcLog, "%s, cur request %d, state %d", SIP::HTTPMessage::maskUrlForLog(url.getUriText()).c_str(),
                m_currentRequest.load(), m_state.load());
  SIP::HTTPMessage request(url, SIP::HTTPMessage::METHOD_GET);
  clearLastFailCode();
  const bool forceProxy = configInt("RCSe.AutoConfig.ForceProxyHttp", 0) != 0;
  // From a retry count of 3 on, the proxy is bypassed in case it is the cause of the failures,
  // unless the configuration forces it.
  if (m_retryCount > 2 && !forceProxy) request.setNoProxy(true);
  if (!m_cookies.isEmpty()) {
    aString cookie;
    // The stored cookies are joined into a single header, for example "a=1; b=2".
    for (auto& node : m_cookies) {
      if (cookie.isEmpty())
        cookie.appendFormat("%s=%s", node.key.c_str(), node.value.c_str());
      else
        cookie.appendFormat("; %s=%s", node.key.c_str(), node.value.c_str());
    }
    request.setHeader("Cookie", cookie);
  }
  SAL::SmartPtr<SIP::ProvisioningListener> l = listener();
  if (!l) {
    SAL_LOG_ERROR(getAcLog, "No handler");
    fireError(PROV_INTERNAL_ERROR);
    return;
  }
  const bool tryForce3G = configInt("RCSe.AutoConfig.TryForce3G", 0) != 0;
  // With TryForce3G the first pass asks with an empty address and the pass after the look-up asks
  // with the server's address. The answers 1 and 2 steer the flow only under that setting; without
  // it the value is just logged.
  const int32_t access = l->isNetworkAccessAvailable(m_resolvedAddress, tryForce3G ? 1 : 0);
  if (!tryForce3G) {
    SAL_LOG_INFO(getAcLog, "isNetworkAccessAvailable() = %d", access);
  } else if (access == 1) {
    if (!m_resolvedAddress.isEmpty()) request.setCellular(true);
    if (forceProxy && m_currentRequest.load() == AC_REQ_HTTP) {
      // The forced proxy is to be reached over the cellular network too.
      SAL::Array<SAL::Host> proxies;
      SIP::ProxyProvider::getInstance()->getProxies(url, proxies, 0);
      // Entries of unknown type, or with neither port nor address, are dropped from the front. The
      // loop stops at one entry, so the last one is used whatever it holds.
      while (proxies.getSize() > 1 &&
             (proxies[0].getType() == SAL::Host::Unknown || (proxies[0].getPort() == 0 && proxies[0].isEmpty())))
        proxies.removeAt(0);
      if (!proxies.isEmpty()) l->isNetworkAccessAvailable(proxies[0].toString(false), 1);
    } else if (m_resolvedAddress.isEmpty()) {
      if (!timers()) return;
      // The timer is armed before the query goes out, so that an answer arriving during
      // sendRequest finds it running and can cancel it.
      armTimer(m_dnsRetryTimer, uint32_t(configInt("RCSe.AutoConfig.DNSTimeout", 30000)));
      SAL::SmartPtr<SAL::DNSResolver> resolver = SAL::DNSResolver::getInstance();
      SAL::SmartPtr<SAL::DNSQuery> query;
      resolver->createQuery(query, url.getHost().c_str(), this, 1, 1);
      // Must be stored before sendRequest: onDNSQueryResult ignores an answer when m_dnsQuery is
      // null or has another tid.
      m_dnsQuery = query;
      if (query) resolver->sendRequest(query.get());
      return;
    }
  } else if (access == 2) {
    if (configInt("RCSe.Autoconfig.WifiProvisioning", 0)) {
      SAL_LOG_INFO(getAcLog, "Waiting for radio access, but RCSe.Autoconfig.WifiProvisioning=1, so will try wifi");
    } else if (configInt("RCSe.Autoconfig.SmsProvisioning", 0)) {
      SAL_LOG_INFO(getAcLog, "Waiting for radio access, but RCSe.Autoconfig.SmsProvisioning=1, so will try wifi");
    } else {
      SAL_LOG_WARN(getAcLog, "Waiting for radio access");
      return;
    }
  }
  if (m_currentRequest.load() == AC_REQ_HTTP) {
    if (configInt("RCSe.AutoConfig.ClientEnrichment", 0)) SAL_LOG_WARN(getAcLog, "Phone cannot detect the MDN");
    if (forceProxy) request.setForceProxy(true);
  }
  request.setHeader("Accept-Language", SAL::Device::getHandsetLanguage());
  request.setHeader("User-Agent", ConfigurationStore::getString("RCSe.Autoconfig.UserAgent", "Fendal Tech RCS"));
  // Noted at sending time, because handleForbidden judges a 403 by the access the request left on,
  // which may have changed when the answer arrives.
  m_lastRequestNonPs = isNonPsAccess();
  SAL::SmartPtr<SIP::HTTPTransport> transport = m_transport;
  if (!transport) return;
  uint64_t seq = 0;
  {
    // The number is drawn before sending and travels in the request's opaque field. The lock is
    // released before send, so that transactionEnded can take it if the callback comes before send
    // returns.
    SAL::MutexLock guard(m_transactionLock);
    seq = ++m_sendSeq;
  }
  request.setOpaque(aString::formatted("%llu", static_cast<unsigned long long>(seq)));
  SAL::SmartPtr<SIP::HTTPTransaction> transaction;
  transport->send(transaction, request, this, m_httpTimeoutMs);
  SAL::MutexLock guard(m_transactionLock);
  // Keeps the transaction only if no newer send has begun and no answer has come yet. If send
  // number 5 was answered before send returned, m_answeredSeq is already 5 and the finished
  // transaction is not stored.
  if (seq == m_sendSeq && seq > m_answeredSeq) m_transaction = transaction;
}

// m_answeredSeq only ever rises. With number 5 under way, a late answer to number 4 does not equal
// m_sendSeq, so the running transaction stays in place.
void RcseAutoconfig::transactionEnded(const SIP::HTTPMessage& request) {
  const uint64_t seq = std::strtoull(request.getOpaque().c_str(), nullptr, 10);
  SAL::MutexLock guard(m_transactionLock);
  if (seq > m_answeredSeq) m_answeredSeq = seq;
  if (seq == m_sendSeq) m_transaction.clear();
}

// Accepts only the answer to the outstanding query, matched by tid. A usable address is stored and
// runNextRequest is entered again, where the filled m_resolvedAddress takes it past the look-up;
// an answer without one is treated as a timeout.
void RcseAutoconfig::onDNSQueryResult(SAL::DNSQuery* query, const SAL::Array<SAL::DNSResult>& results) {
  SAL_LOG_INFO(getAcLog, "tid %d, %s, %d results", query ? query->getTid() : 0,
               query ? query->getName().c_str() : "", results.isEmpty() ? -1 : results.getSize());
  if (!m_dnsQuery) {
    SAL_LOG_ERROR(getAcLog, "DNS query is null no value; ignoring this response");
    return;
  }
  if (!query || query->getTid() != m_dnsQuery->getTid()) {
    SAL_LOG_ERROR(getAcLog, "Wrong TID, expected %d, ignoring this response", m_dnsQuery->getTid());
    return;
  }
  const aString name = query->getName();
  // Cleared before runNextRequest, so a second copy of this answer is ignored and a new query can
  // take its place. The name was read beforehand, as this may drop the last reference to the
  // query.
  m_dnsQuery.clear();
  cancelTimer(m_dnsRetryTimer);
  // The server's own address (or its alias's), never another name's that
  // the answer carries, such as its name server's in the additional section.
  const SAL::DNSResult* found = SAL::dns::getFirstAddressOf(results, 1, name);
  if (!found) found = SAL::dns::getFirstAddressOf(results, 28, name);
  if (found && !results.isEmpty()) {
    SAL::Host host = found->address;
    // The address lives in the host cache by its record's TTL; one of TTL 0
    // (or handed over by the host cache itself) is not stored again.
    if (host.getType() != SAL::Host::Unknown && found->ttl > 0)
      SAL::DnsCache::instance().addCache(name.c_str(), host, found->ttl);
    m_resolvedAddress = host.toString(false);
    runNextRequest();
    return;
  }
  MyDnsTimeoutHandler();
}

// Checks the tid as the result handler does, so that a timeout of an earlier query cannot skip the
// current host.
void RcseAutoconfig::onDNSQueryTimeout(SAL::DNSQuery* query) {
  SAL_LOG_INFO(getAcLog, "%s", query ? query->getName().c_str() : "");
  if (!m_dnsQuery) {
    SAL_LOG_ERROR(getAcLog, "DNS query is null no value; ignoring this response");
    return;
  }
  if (!query || query->getTid() != m_dnsQuery->getTid()) {
    SAL_LOG_ERROR(getAcLog, "Wrong TID, expected %d, ignoring this response", m_dnsQuery->getTid());
    return;
  }
  MyDnsTimeoutHandler();
}

// Moves to the next host and counts a retry only when the list wraps round. The limit is strict:
// with 3 hosts, a limit of 5 and a count starting at 0, the fifteenth failed look-up reports
// PROV_DNS_DOESNT_EXIST.
void RcseAutoconfig::MyDnsTimeoutHandler() {
  SAL_LOG_INFO(getAcLog, "");
  m_dnsQuery.clear();
  ++m_hostIndex;
  SAL_LOG_INFO(getAcLog, "Host not found, trying next host. retry count=%u", m_retryCount);
  if (m_hostIndex >= m_hosts.getSize()) {
    m_hostIndex = 0;
    ++m_retryCount;
  }
  if (int64_t(m_retryCount) < configInt("RCSe.Autoconfig.RetryCount", 5)) {
    armTimer(m_retryTimer, 100);
  } else {
    fireError(PROV_DNS_DOESNT_EXIST);
  }
}

// Sorts failures into three groups: a cancellation asked for here ends quietly, TLS and
// certificate errors are reported at once because repeating would not help, and the rest are
// retried up to the limit.
void RcseAutoconfig::onHTTPError(SIP::HTTPMessage& request) {
  const int error = request.getError();
  if (error == SIP::HTTP_ERROR_CANCELLED && m_cancelled.load()) {
    // Cancelled by cancelRequest or quit: the request is over, nothing is retried.
    SAL_LOG_INFO(getAcLog, "Request cancelled");
    transactionEnded(request);
    return;
  }
  transactionEnded(request);
  switch (error) {
    case SIP::HTTP_ERROR_SSL_DISABLED:
      fireError(PROV_INTERNAL_ERROR);
      return;
    case SIP::HTTP_ERROR_SSL_CERT_UNTRUSTED:
      fireError(PROV_SSL_CERT_UNTRUSTED);
      return;
    case SIP::HTTP_ERROR_SSL_CERT_NOT_YET_VALID:
      fireError(PROV_SSL_CERT_NOT_YET_VALID);
      return;
    case SIP::HTTP_ERROR_SSL_CERT_HAS_EXPIRED:
      fireError(PROV_SSL_CERT_HAS_EXPIRED);
      return;
    default:
      break;
  }
  const int32_t kind = m_currentRequest.load();
  uint32_t delay = 1000;
  // These kinds can start over on another host, so a missing or silent server advances the list
  // after 100 ms. Other kinds, such as the OTP ones, and other errors repeat on the same host
  // after 1000 ms and count each failure.
  if ((kind == AC_REQ_HTTP || kind == AC_REQ_IMSI || kind == AC_REQ_MSISDN || kind == AC_REQ_SECONDARY) &&
      (error == SIP::HTTP_ERROR_NO_ENDPOINT || error == SIP::HTTP_ERROR_CANCELLED || error == SIP::HTTP_ERROR_TIMEOUT)) {
    if (m_hostIndex < m_hosts.getSize()) {
      aString host = m_hosts[m_hostIndex];
      // Cached addresses are filed under the bare name, so a port is cut off first: "a.b:8443" is
      // removed as "a.b".
      const int colon = host.find(':');
      if (colon > 0) host = host.mid(0, colon);
      SAL::DnsCache::instance().removeCache(host.c_str());
    }
    ++m_hostIndex;
    // The address and cookies belong to the host being left. Under TryForce3G the empty address
    // makes runNextRequest look up the new one.
    m_resolvedAddress.clear();
    m_cookies.removeAll();
    SAL_LOG_INFO(getAcLog, "Host not found or no response, trying next host. retry count=%u", m_retryCount);
    if (m_hostIndex >= m_hosts.getSize()) {
      m_hostIndex = 0;
      ++m_retryCount;
    }
    delay = 100;
  } else {
    ++m_retryCount;
    SAL_LOG_WARN(getAcLog, "HTTP error %d, will retry. retry count=%u", error, m_retryCount);
  }
  // Here the count has to exceed the limit: with 5, the sixth counted failure ends the attempts,
  // one later than in MyDnsTimeoutHandler.
  if (int64_t(m_retryCount) > configInt("RCSe.Autoconfig.RetryCount", 5)) {
    fireError(error == SIP::HTTP_ERROR_NO_ENDPOINT ? PROV_DNS_DOESNT_EXIST
              : error == SIP::HTTP_ERROR_PROXY     ? PROV_INVALID_PROXY
                                                   : PROV_TIMED_OUT);
  } else {
    armTimer(m_retryTimer, delay);
  }
}

// True only for Wi-Fi that is not going to be replaced by cellular: under TryForce3G a listener
// answer of 1 makes Wi-Fi count as packet data. A missing m_technology also counts as packet data.
// The listener is asked on each call, so two calls may differ.
bool RcseAutoconfig::isNonPsAccess() {
  if (!m_technology) {
    SAL_LOG_ERROR(getAcLog, "Mobile manager is not set");
    return false;
  }
  if (m_technology->getTechnology() != TECH_WIFI) {
    SAL_LOG_DEBUG(getAcLog, "Packet data");
    return false;
  }
  if (configInt("RCSe.AutoConfig.TryForce3G", 0)) {
    SAL_LOG_INFO(getAcLog, "RCSe.AutoConfig.TryForce3G is 1");
    if (SAL::SmartPtr<SIP::ProvisioningListener> l = listener()) {
      const int32_t access = l->isNetworkAccessAvailable(aString(), 1);
      if (access == 1) {
        SAL_LOG_INFO(getAcLog, "isNetworkAccessAvailable()=%d, treating as packet data", access);
        return false;
      }
      SAL_LOG_INFO(getAcLog, "isNetworkAccessAvailable()=%d", access);
    } else {
      SAL_LOG_WARN(getAcLog, "Handler is not set");
    }
  }
  SAL_LOG_DEBUG(getAcLog, "WIFI");
  return true;
}

// Only an empty code yields -4. A code that is too short or has no matching operator is logged and
// still yields 0. Five characters is the shortest full code, three for the MCC and two for the
// MNC.
int32_t RcseAutoconfig::isSimAllowed(const aString& mccMnc) {
  if (mccMnc.isEmpty()) {
    SAL_LOG_WARN(getAcLog, "No SIM / can't detect MCC + MNC");
    return -4;
  }
  if (mccMnc.getLength() < 5) {
    SAL_LOG_WARN(getAcLog, "Invalid MCC/MNC %s", mccMnc.c_str());
    return 0;
  }
  if (!m_operator) {
    SAL_LOG_WARN(getAcLog, "Could not find matching network for MCC/MNC %s", mccMnc.c_str());
    return 0;
  }
  const bool named = m_operator->name != nullptr;
  SAL_LOG_INFO(getAcLog, "Identified MCC/MNC: %s, Country: %s%s%s, Allowed: %s", mccMnc.c_str(), m_operator->country,
               named ? ", Operator: " : "", named ? SIP::nameOrUnknown(m_operator->name) : "", "true");
  return 0;
}

// Recognises a 511 that a server has wrapped in a 500 error page, by its text. processResponse
// then treats both alike.
bool RcseAutoconfig::isNetworkAuthRequired(const SIP::HTTPMessage& response) {
  if (response.getStatusCode() != 500) return false;
  const aString& body = response.getBody();
  return body.find("HTTP Status 511") >= 0 || body.find("http.511") >= 0;
}

}  // namespace RCS
