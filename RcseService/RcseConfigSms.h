#pragma once
// The operator's configuration SMS: a text holding "-rcscfg" carries, before
// it, the identity the operator means: an IMPI (it holds "@") asks for a
// re-configuration, anything else is an IMSI asking for a first
// configuration. Only an originator listed in the setting
// "RcseService.ConfigSms.Originators" (blank- or comma-separated) is heard,
// and an identity longer than 256 bytes is refused. Called on the thread
// that delivers the SMS.
#include <string>
#include <string_view>

class RcseObserverServices;

struct RcseConfigSms {
  enum Kind { None, FirstConfiguration, ReConfiguration };
  Kind kind = None;
  std::string identity;

  static constexpr size_t kMaxIdentity = 256;

  // What the SMS asks for; None for a text without "-rcscfg", an originator
  // not allowed, or an identity that is empty or too long.
  static RcseConfigSms Parse(std::string_view originator, std::string_view text);

  // Parses the SMS and asks the observer for the provisioning it calls for:
  // a re-configuration with the IMPI; a first configuration only when the
  // IMSI equals the configured one. Answers whether a request was made.
  static bool Handle(RcseObserverServices& observer, const char* configuredImsi, std::string_view originator,
                     std::string_view text);
};
