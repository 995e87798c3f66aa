/*
 * Fills the ConfigurationStore either from a built-in profile text or from the JSON answer of a
 * directory server queried over https. A directory fetch builds its URL list once, then sends one
 * request at a time; each HTTP callback either reports a result or arms the retry timer, which
 * sends the next request. The request, transport, timer manager and URL position are shared
 * between these steps, so they are read and changed under m_fetchLock and used through local
 * copies after it is released. Each reported result is preceded by releaseResources, so a later
 * fetch builds its transport anew.
 */
#include "Enablers/Client/impl/ConfigLoaderImpl.h"

#include "SAL/OS/Device.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/Log/Logger.h"
#include "SAL/OS/Device.h"
#include "SAL/Utils/ConfigurationStore.h"

SAL_LOG_CHANNEL(getLoaderLog, "client.configloader")
SAL_LOG_CHANNEL(getJsonKeysLog, "ConfigLoader")

using SAL::aString;
using SAL::ConfigurationStore;

namespace {

constexpr int kDirectoryTimeoutMs = 8000;
// Objects are entered while the depth is below this limit; the top object has depth 0, so anything
// nested more than eight levels below it is skipped.
constexpr int kMaxJsonDepth = 8;

// Configuration keys whose values are secrets: logged masked.
bool isSecretKey(const aString& key) {
  static const char* const kWords[] = {"password", "passwd", "pwd", "token", "secret", "otp", "credential"};
  for (const char* word : kWords)
    if (key.findNoCase(word) >= 0) return true;
  return false;
}

}  // namespace

ConfigLoaderImpl::ConfigLoaderImpl() = default;

ConfigLoaderImpl::~ConfigLoaderImpl() {
  SAL::SmartPtr<SAL::TimerManager> manager;
  bool own;
  {
    SAL::MutexLock lock(m_fetchLock);
    manager = m_timerManager;
    own = m_ownTimerManager;
  }
  if (manager) manager->cancel(m_retryTimer);
  if (manager && own) manager->quit();
}

// Creates only what is not there yet, so repeated calls keep a running transport and manager. The
// transport is given the raw pointer of the manager, which therefore has to exist first.
int ConfigLoaderImpl::init() {
  SAL::MutexLock lock(m_fetchLock);
  if (!m_timerManager) {
    SAL::SmartPtr<SAL::TimerManager> manager;
    manager.attach(new SAL::TimerManager);
    m_timerManager = manager;
    m_ownTimerManager = true;
  }
  if (!m_httpTransport) m_httpTransport.attach(new SIP::HTTPTransport(nullptr, m_timerManager.get()));
  return 1;
}

// Swaps the members into locals under the lock and shuts them down outside it. A second call finds
// null pointers and does nothing, which lets the stop, load and report paths all call it freely.
void ConfigLoaderImpl::releaseResources() {
  SAL::SmartPtr<SAL::TimerManager> manager;
  SAL::SmartPtr<SIP::HTTPTransport> transport;
  SAL::SmartPtr<SIP::HTTPTransaction> request;
  bool own;
  {
    SAL::MutexLock lock(m_fetchLock);
    manager.swap(m_timerManager);
    transport.swap(m_httpTransport);
    request.swap(m_request);
    own = m_ownTimerManager;
    m_ownTimerManager = false;
  }
  if (request) {
    // The listener is detached before the cancel so that cancelling cannot call back into this
    // object.
    request->setListener(nullptr);
    if (transport) transport->cancelTransaction(request.get(), false);
  }
  // The transport quits before the manager because it was built on the manager's raw pointer.
  if (transport) transport->quit();
  if (manager) {
    manager->cancel(m_retryTimer);
    // A manager that was not created here is left running; only the retry timer is taken off it.
    if (own) {
      manager->removeAll(this);
      manager->quit();
    }
  }
}

// Ends a running fetch silently: no result is reported, and the listener is dropped last.
void ConfigLoaderImpl::stop() {
  releaseResources();
  setHandler(nullptr);
}

// Works synchronously and delivers the same result twice, as the return value and to the listener.
// Any directory fetch in progress is ended on the way.
int ConfigLoaderImpl::loadConfig(const char* name) {
  {
    SAL::MutexLock lock(m_fetchLock);
    m_mccMnc.empty();
  }
  const int result = loadLocalConfig(name);
  SAL::SmartPtr<ConfigLoaderListener> listener = getHandler();
  releaseResources();
  if (listener) listener->onConfigResult(result);
  return result;
}

// Names are compared without case. The table ends at the entry with a null name; a null or unknown
// name gives null.
const char* ConfigLoaderImpl::findProfileText(const char* name) {
  if (!name) return nullptr;
  for (const Profile* p = s_profiles; p->name; ++p) {
    if (aString(p->name).compareNoCase(name) == 0) return p->text;
  }
  return nullptr;
}

// Builds a comma-separated server list for one network. With template "x{mccmnc}" and fallback
// "y", "21407" gives "x21407,y", "26201" gives "x26201" and "31000" gives "y". The result is empty
// when the settings that apply are empty.
aString ConfigLoaderImpl::acsServerList(const aString& mccMnc) {
  const aString hostTemplate = ConfigurationStore::getString(kAcsHostTemplateKey, "");
  const aString fallback = ConfigurationStore::getString(kAcsFallbackServerKey, "");
  // MCC prefixes whose operator hosts its own server, and whether the fixed
  // fallback server follows it; every other country uses the fallback alone.
  struct Row {
    const char* mccPrefix;
    bool withFallback;
  };
  static const Row kRows[] = {{"214", true}, {"262", false}, {"234", true}, {"530", false}};
  aString list;
  bool matched = false;
  for (const Row& row : kRows) {
    if (!mccMnc.startsWith(row.mccPrefix)) continue;
    matched = true;
    list = hostTemplate;
    if (row.withFallback && !fallback.isEmpty()) {
      if (!list.isEmpty()) list.append(',');
      list.append(fallback);
    }
    break;
  }
  if (!matched) list = fallback;
  // Done after joining, so a placeholder in the fallback server is filled in as well.
  list.replace("{mccmnc}", mccMnc.c_str());
  return list;
}

int ConfigLoaderImpl::loadLocalConfig(const char* name) {
  const char* text = findProfileText(name);
  if (!text) return kNoSuchProfile;
  if (!ConfigurationStore::loadFromText(text)) return kRejected;

  // Read only after the profile is loaded, because the profile itself may set the scheme. A
  // missing network code or server list leaves the URL key as the profile set it, and the load
  // still counts as applied.
  if (ConfigurationStore::getString("ServiceScheme", "") == "Carrabel") {
    const aString mccMnc = SAL::Device::getMccMnc();
    SAL_LOG_INFO(getLoaderLog, "ACS mode, current MCC/MNC: %s", mccMnc.c_str());
    if (!mccMnc.isEmpty()) {
      const aString servers = acsServerList(mccMnc);
      if (!servers.isEmpty()) {
        SAL::ConfigurationStoreLock lock;
        ConfigurationStore::setString("RCSe.Autoconfig.URL", servers.c_str());
      } else {
        SAL_LOG_WARN(getLoaderLog, "No auto-configuration server configured for %s (%s, %s)", mccMnc.c_str(),
                     kAcsHostTemplateKey, kAcsFallbackServerKey);
      }
    }
  }
  return kApplied;
}

int ConfigLoaderImpl::getProfileNames(SAL::Array<aString>& names) {
  names.removeAll();
  for (const Profile* p = s_profiles; p->name; ++p) names.add(aString(p->name));
  return names.size();
}

int ConfigLoaderImpl::getNoProfileNames(SAL::Array<aString>& names) {
  names.removeAll();
  return 0;
}

// ---- the configuration directory ------------------------------------------------

int ConfigLoaderImpl::fetchDirectory() {
  const aString mccMnc = SAL::Device::getMccMnc();
  SAL::SmartPtr<ConfigLoaderListener> listener = getHandler();
  {
    SAL::MutexLock lock(m_fetchLock);
    m_mccMnc = mccMnc;
  }
  if (mccMnc.isEmpty()) {
    releaseResources();
    if (listener) listener->onConfigResult(kDirectoryNoMccMnc);
    return kDirectoryNoMccMnc;
  }
  // The directory servers come from the deployment's settings; only https
  // is used, since the answer writes configuration keys.
  SAL::Array<SIP::Uri> urls;
  const aString setting = ConfigurationStore::getString(kDirectoryUrlKey, "");
  int start = 0;
  // An empty setting passes once with an empty piece and adds nothing. Empty pieces, as in "a,,b",
  // are skipped.
  while (start <= setting.getLength()) {
    int comma = setting.find(',', start);
    if (comma < 0) comma = setting.getLength();
    aString base = setting.mid(start, comma - start);
    base.trim(" \t\r\n");
    start = comma + 1;
    if (base.isEmpty()) continue;
    aString text = base;
    // The network code is appended directly, so a configured base must already end in the
    // separator it needs: "base/" with 21407 becomes "base/21407".
    text.append(mccMnc);
    SIP::HttpUri url(text);
    if (!url.isValid() || url.getScheme() != "https") {
      SAL_LOG_WARN(getLoaderLog, "Ignoring directory URL '%s': not an https URL", base.c_str());
      continue;
    }
    urls.add(url);
  }
  if (urls.isEmpty()) {
    SAL_LOG_WARN(getLoaderLog, "No configuration directory URL set (%s)", kDirectoryUrlKey);
    releaseResources();
    if (listener) listener->onConfigResult(kDirectoryFailed);
    return kDirectoryFailed;
  }
  bool needInit;
  {
    SAL::MutexLock lock(m_fetchLock);
    needInit = !m_httpTransport || !m_timerManager;
  }
  // Called outside the block above because init takes the same lock itself.
  if (needInit) init();
  {
    SAL::MutexLock lock(m_fetchLock);
    m_failedAttempts = 0;
    m_nextIndex = 0;
    m_urls = urls;
  }
  sendNextRequest();
  return 1;
}

// Asks the next server in the list. It returns quietly if the resources were released in the
// meantime, for example when a retry timer fires late.
void ConfigLoaderImpl::sendNextRequest() {
  SIP::Uri url;
  SAL::SmartPtr<SIP::HTTPTransport> transport;
  {
    SAL::MutexLock lock(m_fetchLock);
    if (m_urls.isEmpty() || !m_httpTransport) return;
    if (m_nextIndex >= m_urls.size()) m_nextIndex = 0;
    url = m_urls[m_nextIndex];
    // Advanced before the answer arrives, so an index of 0 afterwards means the last URL of the
    // list has just been asked; onHTTPResponse relies on this.
    m_nextIndex = (m_nextIndex + 1) % m_urls.size();
    transport = m_httpTransport;
  }
  if (url.getScheme() != "https") return;
  SAL_LOG_INFO(getLoaderLog, "Querying %s", url.getUriText().c_str());
  SIP::HTTPMessage request(url, SIP::HTTPMessage::METHOD_GET);
  SAL::SmartPtr<SIP::HTTPTransaction> transaction;
  transport->send(transaction, request, this, kDirectoryTimeoutMs);
  SAL::MutexLock lock(m_fetchLock);
  // The callback may already have run during send, or the resources may have been released;
  // storing the transaction then would keep a finished request as the current one.
  if (transaction && !transaction->finalCallbackMade() && m_httpTransport) m_request = transaction;
}

// Resources go before the listener hears the result: a listener that starts
// the next fetch at once must not find the finished fetch's transport, which
// would be shut down under its request.
void ConfigLoaderImpl::reportDirectoryResult(int result) {
  SAL::SmartPtr<ConfigLoaderListener> listener = getHandler();
  releaseResources();
  if (listener) listener->onConfigResult(result);
}

// Writes nested members under their own key, without the parent's name: {"a":{"b":1}} sets "b" to
// 1. Arrays and nulls write nothing. The return value counts the keys written, nested ones
// included.
int ConfigLoaderImpl::applyJsonMembers(const json::value& object, int depth) {
  const json::object* members = object.asObject();
  if (!members) return 0;
  int written = 0;
  for (auto* pos = members->getStartPosition(); pos; pos = members->getNext(pos)) {
    const aString& key = pos->key;
    const json::value& v = pos->value;
    if (key.isEmpty()) continue;
    if (v.isString()) {
      const aString text = *v.asString();
      const int at = key.find(".loglevel");
      // "net.loglevel" sets the level of logger "net" at once and is stored like any other key.
      // The position must be at least 1 so that a bare ".loglevel" names no logger.
      if (at >= 1) SAL::Logger::setLevel(SAL::Logger::getLogger(key.left(at).c_str()), SAL::Logger::parseLevel(text.c_str()));
      ConfigurationStore::setString(key.c_str(), text.c_str());
      SAL_LOG_INFO(getJsonKeysLog, "%s = %s", key.c_str(), isSecretKey(key) ? "****" : text.c_str());
      ++written;
    } else if (v.isBool() || v.isNumber()) {
      const int64_t n = v.isBool() ? (v.asBool() ? 1 : 0) : v.asInt64();
      // A number outside the 32-bit range, such as 3000000000, is stored as text instead of being
      // cut off.
      if (n >= INT32_MIN && n <= INT32_MAX)
        ConfigurationStore::setInt(key.c_str(), int32_t(n));
      else
        ConfigurationStore::setString(key.c_str(), aString::formatted("%lld", (long long)n).c_str());
      if (isSecretKey(key))
        SAL_LOG_INFO(getJsonKeysLog, "%s = ****", key.c_str());
      else
        SAL_LOG_INFO(getJsonKeysLog, "%s = %lld", key.c_str(), (long long)n);
      ++written;
    } else if (v.isObject() && depth < kMaxJsonDepth) {
      written += applyJsonMembers(v, depth + 1);
    }
  }
  return written;
}

int ConfigLoaderImpl::applyJsonConfiguration(const json::value& object) { return applyJsonMembers(object, 0); }

int ConfigLoaderImpl::onHTTPResponse(SIP::HTTPMessage& request, SIP::HTTPMessage& response) {
  (void)request;
  aString mccMnc;
  bool retryLater;
  SAL::SmartPtr<SAL::TimerManager> manager;
  {
    SAL::MutexLock lock(m_fetchLock);
    m_request.clear();
    mccMnc = m_mccMnc;
    manager = m_timerManager;
    // With three URLs, a refusal from the first or second leads to the next one, while the third
    // wraps the index to 0 and ends the fetch. A single URL is therefore never retried after an
    // HTTP status.
    retryLater = m_nextIndex != 0 && manager;
  }
  const int status = response.getStatusCode();
  if (status == 200) {
    json::value answer;
    // An unreadable 200 answer ends the fetch; the remaining servers are not asked.
    if (!answer.parse(response.getBody()) || !answer.isObject()) {
      SAL_LOG_INFO(getLoaderLog, "Could not parse the response from config directory - aborting");
      reportDirectoryResult(kDirectoryFailed);
      return 0;
    }
    const json::value& config = answer["config"];
    const json::value& acs = answer["acs"];
    // A small answer that names a profile or a server is passed to the listener instead of being
    // written as settings. {"acs":"s","eula":"t"} takes this path; with three or more members the
    // whole object is applied as keys. If both names are strings, "config" wins.
    if (answer.count() < 3 && (config.isString() || acs.isString())) {
      const bool isServer = !config.isString();
      const aString value = *(isServer ? acs : config).asString();
      const json::value& eulaValue = answer["eula"];
      const aString eula = eulaValue.isString() ? *eulaValue.asString() : aString();
      SAL::SmartPtr<ConfigLoaderListener> listener = getHandler();
      releaseResources();
      if (listener) listener->onConfigDirectory(mccMnc, value, isServer, eula);
      return 0;
    }
    applyJsonConfiguration(answer);
    reportDirectoryResult(kDirectoryApplied);
    return 0;
  }
  if (status == 451) {
    reportDirectoryResult(kDirectoryLegal);
    return 0;
  }
  if (retryLater) {
    SAL_LOG_INFO(getLoaderLog, "Config server returned %d - retrying in 1 sec", status);
    manager->setTimer(1000, this, nullptr, m_retryTimer);
    return 0;
  }
  SAL_LOG_INFO(getLoaderLog, "Directory query returned %d - aborting", status);
  reportDirectoryResult(kDirectoryFailed);
  return 0;
}

void ConfigLoaderImpl::onHTTPError(SIP::HTTPMessage& request) {
  SAL::SmartPtr<SAL::TimerManager> manager;
  int failed;
  int passes;
  {
    SAL::MutexLock lock(m_fetchLock);
    m_request.clear();
    manager = m_timerManager;
    // A null manager means the resources were already released, so there is nothing left to retry
    // or report.
    if (!manager) return;
    failed = ++m_failedAttempts;
    passes = 3 * m_urls.size();
  }
  int result = kDirectoryFailed;
  bool retried = true;
  const char* text = "Unknown error";
  // The listed TLS errors end the fetch at once, even if other servers remain; any other error is
  // retried.
  switch (request.getError()) {
    case SIP::HTTP_ERROR_SSL_DISABLED: text = "HTTP_ERROR_SSL_DISABLED"; result = kDirectoryCertificate; retried = false; break;
    case SIP::HTTP_ERROR_SSL_CERT_UNTRUSTED: text = "HTTP_ERROR_SSL_CERT_UNTRUSTED"; result = kDirectoryCertificate; retried = false; break;
    case SIP::HTTP_ERROR_SSL_CERT_NOT_YET_VALID: text = "HTTP_ERROR_SSL_CERT_NOT_YET_VALID"; result = kDirectoryCertificateNotYetValid; retried = false; break;
    case SIP::HTTP_ERROR_SSL_CERT_HAS_EXPIRED: text = "HTTP_ERROR_SSL_CERT_HAS_EXPIRED"; result = kDirectoryCertificate; retried = false; break;
    default: break;
  }
  SAL_LOG_INFO(getLoaderLog, "Failed to reach config server: %s", text);
  // Allows three rounds over the list: with two URLs the sixth transport failure reports the
  // directory as unreachable. This is checked first, so it takes precedence over a certificate
  // result.
  if (failed == passes) {
    reportDirectoryResult(kDirectoryUnreachable);
    return;
  }
  if (!retried) {
    reportDirectoryResult(result);
    return;
  }
  SAL_LOG_INFO(getLoaderLog, "Failed to reach config server - retrying in 5 sec");
  manager->setTimer(5000, this, nullptr, m_retryTimer);
}

void ConfigLoaderImpl::onTimer(uint64_t, void*, const aString& timerName) {
  // Timers with another name are ignored.
  if (timerName == m_retryTimer.getName()) sendNextRequest();
}
