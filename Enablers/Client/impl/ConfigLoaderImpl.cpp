#include "Enablers/Client/impl/ConfigLoaderImpl.h"

#include "SAL/OS/Device.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/ConfigurationStore.h"

SAL_LOG_CHANNEL(getLoaderLog, "client.configloader")

using SAL::aString;
using SAL::ConfigurationStore;

ConfigLoaderImpl::ConfigLoaderImpl() = default;

ConfigLoaderImpl::~ConfigLoaderImpl() {
  if (m_timerManager && m_ownTimerManager) m_timerManager->quit();
}

int ConfigLoaderImpl::init() {
  if (!m_timerManager) {
    SAL::SmartPtr<SAL::TimerManager> manager;
    manager.attach(new SAL::TimerManager);
    m_timerManager = manager;
    m_ownTimerManager = true;
  }
  return 1;
}

void ConfigLoaderImpl::releaseResources() {
  SAL::SmartPtr<SAL::TimerManager> manager;
  manager.swap(m_timerManager);
  if (manager) {
    manager->cancel(m_retryTimer);
    if (m_ownTimerManager) {
      manager->removeAll(this);
      manager->quit();
    }
  }
  m_ownTimerManager = false;
}

void ConfigLoaderImpl::stop() {
  releaseResources();
  setHandler(nullptr);
}

int ConfigLoaderImpl::loadConfig(const char* name) {
  m_mccMnc.empty();
  const int result = loadLocalConfig(name);
  if (hasHandler()) {
    SAL::SmartPtr<ConfigLoaderListener> listener = getHandler();
    listener->onConfigResult(result);
  }
  releaseResources();
  return result;
}

const char* ConfigLoaderImpl::findProfileText(const char* name) {
  if (!name) return nullptr;
  for (const Profile* p = s_profiles; p->name; ++p) {
    if (aString(p->name).compareNoCase(name) == 0) return p->text;
  }
  return nullptr;
}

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
  list.replace("{mccmnc}", mccMnc.c_str());
  return list;
}

int ConfigLoaderImpl::loadLocalConfig(const char* name) {
  const char* text = findProfileText(name);
  if (!text) return kNoSuchProfile;
  if (!ConfigurationStore::loadFromText(text)) return kRejected;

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

void ConfigLoaderImpl::onTimer(uint64_t, void*, const aString&) {
  // The "RETRY" timer belongs to the configuration directory fetch.
}
