// The reg-event subscription of the client.
#include "Enablers/Client/impl/SIPClientImpl.h"


#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/ConfigurationStore.h"

SAL_LOG_CHANNEL(getClientLog, "sip.ua.client")

using SAL::ConfigurationStore;

namespace SIP {

namespace {
[[maybe_unused]] void notAvailable(const char* what) {
  if (SAL::Logger* logger = getClientLog(SAL::LOG_WARN))
    logger->log(SAL::LOG_WARN, "%s(): not available in this build", what);
}
}  // namespace

}  // namespace SIP
