// fuzz-links: rcseservice
// Parses one input as a configuration SMS (originator, a newline, the text):
// an identity comes back only from an allowed originator, never empty nor
// longer than its limit, and it is a re-configuration exactly when it holds
// "@".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "RcseService/RcseConfigSms.h"
#include "SAL/Utils/ConfigurationStore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool configured = [] {
    SAL::ConfigurationStore::setString("RcseService.ConfigSms.Originators", "+4917000, 8080");
    return true;
  }();
  (void)configured;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\n');
  const std::string_view originator = split == std::string_view::npos ? std::string_view() : input.substr(0, split);
  const std::string_view text = split == std::string_view::npos ? input : input.substr(split + 1);
  const RcseConfigSms sms = RcseConfigSms::Parse(originator, text);
  if (sms.kind == RcseConfigSms::None) return 0;
  if (originator != "+4917000" && originator != "8080") abort();
  if (sms.identity.empty() || sms.identity.size() > RcseConfigSms::kMaxIdentity) abort();
  if (text.find("-rcscfg") == std::string_view::npos) abort();
  const bool impi = sms.identity.find('@') != std::string::npos;
  if (impi != (sms.kind == RcseConfigSms::ReConfiguration)) abort();
  return 0;
}
