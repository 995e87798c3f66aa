/*
 * Decides whether an incoming SMS is an operator's request for provisioning and passes such a
 * request to the observer. Parse looks for the marker, then tests the originator against the
 * configured list, then takes the text before the marker as the identity, where an "@" picks the
 * kind. Handle acts on the parsed result and makes no request when the kind is None.
 */
#include "RcseService/RcseConfigSms.h"

#include "RcseService/RcseObserverInterfaces.h"
#include "RcseService/RcseTrace.h"
#include "SAL/Utils/ConfigurationStore.h"

namespace {

constexpr const char* Method = "RcseCallModel::HandleConfigurationRequestedMessage";
constexpr std::string_view kMarker = "-rcscfg";

// Items are compared whole and exactly: with the list "123, 456" the originator "456" matches and
// "45" does not. An empty list allows nobody.
bool originatorAllowed(std::string_view originator) {
  if (originator.empty()) return false;
  const std::string list = SAL::ConfigurationStore::getStdString("RcseService.ConfigSms.Originators", "");
  size_t at = 0;
  while (at < list.size()) {
    const size_t end = list.find_first_of(", ;\t", at);
    const std::string_view item = std::string_view(list).substr(at, end == std::string::npos ? std::string::npos
                                                                                           : end - at);
    // Two separators in a row, as in ", ", give an empty item, which is passed over.
    if (!item.empty() && item == originator) return true;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return false;
}

}  // namespace

RcseConfigSms RcseConfigSms::Parse(std::string_view originator, std::string_view text) {
  RcseConfigSms sms;
  const size_t marker = text.find(kMarker);
  if (marker == std::string_view::npos) return sms;
  if (!originatorAllowed(originator)) {
    RCSE_TRACE_TEXT(Method, "Originator not allowed");
    return sms;
  }
  const std::string_view identity = text.substr(0, marker);
  // The identity travels on as a C string, which a NUL inside would cut short.
  if (identity.empty() || identity.size() > kMaxIdentity || identity.find('\0') != std::string_view::npos) {
    RCSE_TRACE_TEXT(Method, "Identity refused");
    return sms;
  }
  sms.identity.assign(identity);
  if (identity.find('@') != std::string_view::npos) {
    sms.kind = ReConfiguration;
    RCSE_TRACE_TEXT(Method, "ReConfiguration. IMPI=" + sms.identity);
  } else {
    sms.kind = FirstConfiguration;
    RCSE_TRACE_TEXT(Method, "FirstConfiguration. IMSI=" + sms.identity);
  }
  return sms;
}

bool RcseConfigSms::Handle(RcseObserverServices& observer, const char* configuredImsi, std::string_view originator,
                           std::string_view text) {
  const RcseConfigSms sms = Parse(originator, text);
  switch (sms.kind) {
    case ReConfiguration:
      observer.RequestProvisioning(sms.identity.c_str(), true);
      return true;
    case FirstConfiguration:
      // The null test must come first: comparing a std::string with a null pointer is undefined.
      if (!configuredImsi || sms.identity != configuredImsi) return false;
      observer.RequestProvisioning(nullptr, true);
      return true;
    case None:
      break;
  }
  return false;
}
