/*
 * Stores the reported radio technology, roaming flag and access-network text and passes them on to
 * the registered handlers. The setters write the fields first and then call the handlers on the
 * caller's own thread, so a handler that reads the getters sees the new values. A refresh reads
 * the values through the virtual getters and uses the same notifications.
 */
#include "Enablers/Client/impl/MobileTech.h"

#include "SAL/Log/LogChannel.h"

SAL_LOG_CHANNEL(getTechLog, "mobile.tech.simple")

MobileTechSimple::MobileTechSimple() { SAL_LOG_INFO(getTechLog, ""); }

MobileTechSimple::~MobileTechSimple() = default;

void MobileTechSimple::addHandler(MobileTechHandler* handler, void*) {
  SAL_LOG_INFO(getTechLog, "%p", static_cast<void*>(handler));
  m_handlers.add(handler);
}

void MobileTechSimple::removeHandler(MobileTechHandler* handler) {
  SAL_LOG_INFO(getTechLog, "%p", static_cast<void*>(handler));
  m_handlers.remove(handler);
}

void MobileTechSimple::notifyTechnology(int32_t technology, bool roaming) {
  m_handlers.forEach([technology, roaming](MobileTechHandler* handler) {
    handler->onMobileTechnologyChanged(technology, roaming);
    return true;
  });
}

void MobileTechSimple::setNetworkTechnology(int32_t technology, bool roaming) {
  // A change of roaming alone counts: 40 at home to 40 roaming is announced.
  if (technology == m_technology && roaming == m_roaming) {
    SAL_LOG_INFO(getTechLog, "tech=%d - no change", technology);
    return;
  }
  SAL_LOG_INFO(getTechLog, "tech=%d => %d", m_technology, technology);
  m_technology = technology;
  m_roaming = roaming;
  notifyTechnology(technology, roaming);
}

void MobileTechSimple::setAccessNetworkInfo(const char* info) {
  m_accessNetworkInfo = info ? info : "";
  // Null or empty text clears the field without a call to the handlers. Text equal to the stored
  // one is announced again.
  if (m_accessNetworkInfo.isEmpty()) return;
  // The handlers get this copy, so one that sets new information from its callback does not alter
  // the text the others receive.
  const SAL::aString text = m_accessNetworkInfo;
  m_handlers.forEach([&text](MobileTechHandler* handler) {
    handler->onAccessNetworkInfoChanged(text);
    return true;
  });
}

void MobileTechSimple::refresh() {
  const int32_t oldTechnology = m_technology;
  const bool oldRoaming = m_roaming;
  const int32_t technology = getTechnology();
  const bool roaming = isRoaming();
  SAL::aString info;
  getAccessNetworkInfo(info);
  m_technology = technology;
  m_roaming = roaming;
  setAccessNetworkInfo(info.c_str());
  SAL_LOG_INFO(getTechLog, "(): Tech %d => %d, roaming %d => %d, pani %s", oldTechnology, technology, int(oldRoaming),
               int(roaming), info.c_str());
  if (technology != oldTechnology || roaming != oldRoaming) notifyTechnology(technology, roaming);
}
