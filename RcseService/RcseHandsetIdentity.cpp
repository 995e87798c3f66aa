// The handset identity getters of the configuration record: each value can
// be forced through a dictionary key, else comes from the platform's phone
// information or a built-in default.
#include "RcseService/RcseHandsetIdentity.h"

#include <atomic>

#include "RcseService/RcseConfigurationMonitor.h"
#include "RcseService/RcseTrace.h"

namespace {

constexpr const char* kDefaultModel = "Pellisk";
constexpr const char* kDefaultVendor = "KDRA";
constexpr const char* kDefaultSwVersion = "WP8";
constexpr const char* kDefaultProduct = "VesmoWindowsPhoneUA";
constexpr const char* kUserAgentPrefix = "IM-client/OMA1.0";

RcsePhoneInfo g_defaultPhoneInfo;
// Holds a pointer that is not owned. The release store in Install pairs with the acquire load in
// Current, so a thread that sees the new pointer also sees the object as it was set up before.
std::atomic<RcsePhoneInfo*> g_phoneInfo{nullptr};

// Only shortens, never pads: "Pellisk" with length 10 stays as it is, "ABCDEFGHIJKL" becomes
// "ABCDEFGHIJ".
std::string cut(std::string text, size_t length) {
  if (text.size() > length) text.resize(length);
  return text;
}

// Compares with fixed characters, so neither the locale nor a negative char value affects the
// result, as they could with std::isspace.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

RcsePhoneInfo& RcsePhoneInfo::Current() {
  RcsePhoneInfo* info = g_phoneInfo.load(std::memory_order_acquire);
  return info ? *info : g_defaultPhoneInfo;
}

void RcsePhoneInfo::Install(RcsePhoneInfo* info) { g_phoneInfo.store(info, std::memory_order_release); }

// A forced model is only cut to 10 characters, while a queried one also ends at its first white
// space or underscore. For example "ABC-12_eu x" is first cut to "ABC-12_eu" and then to "ABC-12".
std::string RcseConfigurationMonitor::Configuration::GetHandsetModel() {
  RcseConfigDictionary& dictionary = Dictionary();
  if (dictionary.Contains("Vesmo.Rcse.HandsetModel")) return cut(dictionary.Get("Vesmo.Rcse.HandsetModel"), 10);
  // Here the value of the key decides, whereas GetHandsetSwVersion goes by its presence: a key
  // present with 0 still lets the phone's model through but fixes the software version.
  if (dictionary.GetInt("Vesmo.Rcse.UseFixedPhoneInfo") != 0) return kDefaultModel;
  // The default stays in place when the query fails or yields an empty name.
  std::string model = kDefaultModel;
  std::u16string platform;
  if (RcsePhoneInfo::Current().QueryPhoneInformation(platform) && !platform.empty()) {
    // Each code unit taken as one 8-bit character, up to the first zero
    // character (a unit such as U+0100 gives one too).
    model.clear();
    for (char16_t unit : platform) {
      const char c = static_cast<char>(unit & 0xFF);
      if (c == '\0') break;
      model.push_back(c);
    }
  }
  for (size_t i = 0; i < model.size(); ++i) {
    if (isSpace(model[i])) {
      model.resize(i);
      break;
    }
  }
  const size_t underscore = model.find('_');
  if (underscore != std::string::npos) model.resize(underscore);
  return cut(model, 10);
}

std::string RcseConfigurationMonitor::Configuration::GetHandsetVendor() {
  RcseConfigDictionary& dictionary = Dictionary();
  if (dictionary.Contains("Vesmo.Rcse.HandsetVendor")) return cut(dictionary.Get("Vesmo.Rcse.HandsetVendor"), 4);
  return kDefaultVendor;
}

std::string RcseConfigurationMonitor::Configuration::GetHandsetSwVersion() {
  RcseConfigDictionary& dictionary = Dictionary();
  if (dictionary.Contains("Vesmo.Rcse.HandsetSwVersion"))
    return cut(dictionary.Get("Vesmo.Rcse.HandsetSwVersion"), 10);
  // The key's presence alone fixes it, whatever its value.
  if (dictionary.Contains("Vesmo.Rcse.UseFixedPhoneInfo")) return kDefaultSwVersion;
  uint32_t major = 0, minor = 0;
  if (!RcsePhoneInfo::Current().GetPhoneVersion(major, minor)) return kDefaultSwVersion;
  // Version 8 and 10 gives "WP8.10"; 10 and 123456 would give "WP10.123456" and is cut to
  // "WP10.12345".
  return cut("WP" + std::to_string(major) + "." + std::to_string(minor), 10);
}

std::string RcseConfigurationMonitor::Configuration::GetUserAgent() {
  RcseConfigDictionary& dictionary = Dictionary();
  const std::string product =
      dictionary.Contains("Vesmo.Rcse.UserAgent") ? dictionary.Get("Vesmo.Rcse.UserAgent") : kDefaultProduct;
  if (dictionary.GetInt("Vesmo.Rcse.UseFixedPhoneInfo") != 0)
    return std::string(kUserAgentPrefix) + " " + product + "/v" + GetServiceVersion();
  return std::string(kUserAgentPrefix) + " " + GetHandsetVendor() + "/" + GetHandsetModel() + "-" +
         GetHandsetSwVersion() + " " + product + "/v" + GetServiceVersion();
}

// Uses the vendor getter, so a forced vendor changes this text as well.
std::string RcseConfigurationMonitor::Configuration::GetClientVersion() {
  return GetHandsetVendor() + "-" + GetServiceVersion();
}
