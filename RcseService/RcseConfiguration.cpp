// The configuration record and its key dictionary.
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "RcseService/RcseConfigurationMonitor.h"
#include "RcseService/RcseTrace.h"
#include "RcseService/RcseUtil.h"
#include "SAL/Utils/SecretKeys.h"

namespace {

// The dictionary of a record made without one (only the monitor's working
// copy, which is assigned before use): never written through.
RcseConfigDictionary& spareDictionary() {
  // Built on first use and shared by all records without a dictionary, on whichever thread they
  // are.
  static RcseConfigDictionary dictionary;
  return dictionary;
}

// The leading decimal integer (white space and a sign allowed); false when
// there are no digits. Clamped to 32 bits.
bool leadingInt(const std::string& text, int32_t& value) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long long number = std::strtoll(begin, &end, 10);
  // strtoll leaves end at the start when it finds no digits, which tells "abc" from a real "0".
  if (end == begin) return false;
  // strtoll itself stops at the 64-bit limits, so even a longer number falls on the right side of
  // these tests: "3000000000" gives 2147483647, "-3000000000" gives -2147483648 and "12abc" gives
  // 12.
  value = number > INT_MAX ? INT_MAX : number < INT_MIN ? INT_MIN : static_cast<int32_t>(number);
  return true;
}

// Takes a plain integer because the stored value may lie outside the enum; such a value gives
// "NA".
const char* bearerName(int32_t bearer) {
  switch (bearer) {
    case ERcseBearerNone: return "ERcseBearerNone";
    case ERcseBearer2G: return "ERcseBearer2G";
    case ERcseBearer2GEDGE: return "ERcseBearer2GEDGE";
    case ERcseBearer3G: return "ERcseBearer3G";
    case ERcseBearer3GPLUS: return "ERcseBearer3GPLUS";
    case ERcseBearerLTE: return "ERcseBearerLTE";
    case ERcseBearerWIFI: return "ERcseBearerWIFI";
    default: return "NA";
  }
}

// Undefined (-1) has a name of its own, so a trace tells it from a number outside the enum, which
// gives "NA".
const char* cellularName(int32_t system) {
  switch (system) {
    case ERcseCellularSystemType2G: return "ERcseCellularSystemType2G";
    case ERcseCellularSystemType3G: return "ERcseCellularSystemType3G";
    case ERcseCellularSystemTypeLTE: return "ERcseCellularSystemTypeLTE";
    case ERcseCellularSystemTypeUndefined: return "ERcseCellularSystemTypeUndefined";
    default: return "NA";
  }
}

}  // namespace

void RcseConfigDictionary::Set(const std::string& key, const std::string& value) {
  SAL::MutexLock hold(m_lock);
  // An empty value still makes the key present: Contains then answers true, while Get gives the
  // same empty text as for an absent key.
  m_values[key] = value;
}

std::string RcseConfigDictionary::Get(const std::string& key) const {
  SAL::MutexLock hold(m_lock);
  const auto found = m_values.find(key);
  // The returned copy is built before the lock is released, so a Set on another thread cannot
  // change the text while it is copied.
  return found == m_values.end() ? std::string() : found->second;
}

bool RcseConfigDictionary::Contains(const std::string& key) const {
  SAL::MutexLock hold(m_lock);
  return m_values.count(key) != 0;
}

int32_t RcseConfigDictionary::GetInt(const std::string& key) const {
  int32_t value = 0;
  // Get takes the lock and the parsing works on its copy, so no lock is held here. An absent key
  // and a stored "0" both give 0; Contains tells them apart.
  return leadingInt(Get(key), value) ? value : 0;
}

// Keeps the pointer without owning it: the dictionary must outlive the record.
RcseConfigurationMonitor::Configuration::Configuration(RcseConfigDictionary* dictionary)
    : DictionaryRef(dictionary) {}

RcseConfigurationMonitor::Configuration::Configuration() : DictionaryRef(nullptr) {}

RcseConfigDictionary& RcseConfigurationMonitor::Configuration::Dictionary() {
  return DictionaryRef ? *DictionaryRef : spareDictionary();
}

// The field size counts the terminating zero, so a field of 16 keeps at most 15 bytes, fewer when
// a character would be split. The size must be at least 1, since 0 - 1 wraps round to the largest
// size_t and nothing would be cut.
std::string RcseConfigurationMonitor::Configuration::Fit(const char* text, size_t field) {
  if (!text) return std::string();
  return std::string(RcseTrace::CutUtf8(text, field - 1));
}

void RcseConfigurationMonitor::Configuration::StoreAccessPointName(const char16_t* text) {
  std::u16string value = text ? std::u16string(text) : std::u16string();
  // 64 units with the terminating zero; a surrogate pair is not split.
  if (value.size() > 63) {
    size_t end = 63;
    // A high surrogate as the last kept unit has lost its other half to the cut, so it goes too:
    // with one at index 62, 62 units remain instead of 63.
    if (end > 0 && value[end - 1] >= 0xD800 && value[end - 1] < 0xDC00) --end;
    value.resize(end);
  }
  AccessPointName = value;
}

// A stored Wi-Fi bearer wins; any other stored value is ignored and the cellular system alone
// decides. A stored 35 with the 3G system therefore gives 30, and a stored 40 with an undefined
// system gives 0. The values 20 and 35 never come out of here.
int32_t RcseConfigurationMonitor::Configuration::Bearer() {
  constexpr const char* Method = "RcseConfigurationMonitor::Configuration::Bearer";
  if (StoredBearer == ERcseBearerWIFI) {
    RCSE_TRACE_TEXT(Method, "ERcseBearerWIFI");
    return ERcseBearerWIFI;
  }
  int32_t bearer = ERcseBearerNone;
  switch (CellularSystem) {
    case ERcseCellularSystemType2G: bearer = ERcseBearer2GEDGE; break;
    case ERcseCellularSystemType3G: bearer = ERcseBearer3G; break;
    case ERcseCellularSystemTypeLTE: bearer = ERcseBearerLTE; break;
    default: break;
  }
  RCSE_TRACE_TEXT(Method, std::string(bearerName(bearer)) + "(" + cellularName(CellularSystem) + ")");
  return bearer;
}

// Every non-null key goes into the dictionary as text, and the keys of the table below also set a
// typed field of the record. A key outside the table is not an error: it can be read back through
// the dictionary alone.
void RcseConfigurationMonitor::Configuration::StoreConfigValue(const char* key, const char* value) {
  constexpr const char* Method = "RcseConfigurationMonitor::Configuration::StoreConfigValue";
  if (!key) return;
  const std::string name(key);
  const std::string text(value ? value : "");
  RCSE_TRACE_TEXT(Method, "Adding to dictionary");
  // The dictionary is shared with the monitor, so this takes effect at once, even on a working
  // record whose fields wait for the change to be installed.
  Dictionary().Set(name, text);

  enum Kind { Text, Number, Flag };
  struct Typed {
    const char* key;
    Kind kind;
    const char* label;
  };
  // Says how the text of a key is parsed and under which label it is traced. The store itself is
  // picked by the chain of comparisons further down, so a new key needs a line in both places;
  // with a table entry alone it would be traced as stored but reach no field.
  static const Typed typed[] = {
      {"Vesmo.Rcse.AllowedFileTypes", Text, "StoreAllowedFileTypes"},
      {"Vesmo.Rcse.MaxToastAdvertisementPerCall", Number, "StoreMaxToastAdvertisementPerCall"},
      {"Vesmo.Rcse.Version.BB", Text, "StoreServiceVersion"},
      {"Vesmo.Rcse.ProvisionType", Number, "StoreProvisionType"},
      {"Vesmo.Rcse.Identity", Text, "StoreIdentity"},
      {"Vesmo.Rcse.ProxyAddress", Text, "StoreProxyAddress"},
      {"Vesmo.Rcse.AutoconfigUrl", Text, "StoreAutoconfigUrl"},
      {"Vesmo.Rcse.PcapTracing", Flag, "StorePcapTracing"},
      {"Vesmo.Rcse.ValidateSMSPort", Flag, "StoreValidateSMSPort"},
      {"Vesmo.Rcse.NotAllowedFileTypes", Text, "NotAllowedFileTypes"},
  };
  for (const Typed& entry : typed) {
    if (name != entry.key) continue;
    int32_t number = 0;
    // A number or flag without leading digits leaves the field as it was, although the dictionary
    // already holds the new text. Texts are not parsed, so an empty one is stored as empty.
    if (entry.kind != Text && !leadingInt(text, number)) {
      RCSE_TRACE_TEXT(Method, "str => int failed");
      return;
    }
    const std::string label = std::string("Storing to config (") + entry.label + ") value ";
    if (entry.kind == Text) {
      RCSE_TRACE_TEXT(Method, label + text);
    } else {
      RCSE_TRACE_TEXT(Method, label + std::to_string(number));
    }
    const std::string_view field(entry.key);
    // These are the record's own stores, which cut texts to their fields. Flags take any number
    // but 0 as true, so "2" and "-1" switch them on; "true" has no digits and was turned away
    // above.
    if (field == "Vesmo.Rcse.AllowedFileTypes") StoreAllowedFileTypes(text.c_str());
    else if (field == "Vesmo.Rcse.MaxToastAdvertisementPerCall") StoreMaxToastAdvertisementPerCall(number);
    else if (field == "Vesmo.Rcse.Version.BB") StoreServiceVersion(text.c_str());
    else if (field == "Vesmo.Rcse.ProvisionType") StoreProvisionType(number);
    else if (field == "Vesmo.Rcse.Identity") StoreIdentity(text.c_str());
    else if (field == "Vesmo.Rcse.ProxyAddress") StoreProxyAddress(text.c_str());
    else if (field == "Vesmo.Rcse.AutoconfigUrl") StoreAutoconfigUrl(text.c_str());
    else if (field == "Vesmo.Rcse.PcapTracing") StorePcapTracing(number != 0);
    else if (field == "Vesmo.Rcse.ValidateSMSPort") StoreValidateSMSPort(number != 0);
    else if (field == "Vesmo.Rcse.NotAllowedFileTypes") StoreNotAllowedFileTypes(text.c_str());
    // A key stands in the table once, so the search can end at its first match.
    return;
  }
}

void RcseConfigurationMonitor::Configuration::PrintConfiguration() {
  constexpr const char* Method = "RcseConfigurationMonitor::Configuration::Print";
  // Leaves before the many texts below are built for nothing.
  if (!RcseTrace::Enabled()) return;
  auto line = [](const char* label, const std::string& value) { RCSE_TRACE_TEXT(Method, label + value); };
  // The 64-bit parameter takes flags as well as 32-bit values, so one helper serves them all; a
  // flag prints as 0 or 1.
  auto number = [](int64_t value) { return std::to_string(value); };
  line("SERVICE VERSION  : ", ServiceVersion);
  line("ENABLED          : ", number(ServiceAvailability));
  line("PROXY ADDRESS    : ", ProxyAddress);
  line("IDENTITY         : ", Identity);
  line("IMSI             : ", IMSI);
  line("IMEI             : ", IMEI);
  line("MCCMNC           : ", MccMnc);
  line("OpMCCMNC         : ", OpMccMnc);
  line("MSISDN           : ", MSISDN);
  // The one-time password is a secret: shown as set and its length.
  line("OTP              : ", SAL::displayConfigValue("OTP", OTP.c_str()).c_str());
  line("NICKNAME         : ", NickNameText);
  line("SIM MSISDN       : ", SIMMSISDN);
  line("VALIDATE SMS PORT: ", number(ValidateSMSPort));
  line("USE WLAN         : ", number(WLANUsage));
  line("ROAMING          : ", number(RoamingFlag));
  // The effective bearer, not the stored one. Bearer() traces a line of its own, which comes out
  // ahead of the one printed here.
  const int32_t bearer = Bearer();
  line("BEARER           : ", number(bearer));
  line("CELLULAR         : ", number(CellularSystem));
  line("CONNECTION       : ", number(ConnectionState));
  line("USEWHILEROAMING  : ", number(UseWhileRoamingFlag));
  line("PROVISION TYPE   : ", number(ProvisionType));
  line("AUTOCONF URL     : ", AutoconfigUrl);
  line("PCAP TRACING     : ", number(PcapTracing));
  line("HUB GUID         : ", HubGuid);
  line("HANDSET LANG     : ", HandsetLanguage);
  // The port is printed for an unset slot too, after "none:", so a port without an address shows
  // up in the trace.
  auto address = [&](const char* label, RcseBearerAddresses& record, RcseBearerAddresses::Slot slot) {
    const std::string text = record.IsSet(slot) ? std::string(record.ToString(slot)) : std::string("none");
    line(label, text + ":" + number(record.Port(slot)));
  };
  address("CELL DNS ADDR v4 : ", CellularAddresses, RcseBearerAddresses::DnsV4);
  address("CELL CON ADDR v4 : ", CellularAddresses, RcseBearerAddresses::ConnectionV4);
  address("CELL DNS ADDR v6 : ", CellularAddresses, RcseBearerAddresses::DnsV6);
  address("CELL CON ADDR v6 : ", CellularAddresses, RcseBearerAddresses::ConnectionV6);
  address("WIFI DNS ADDR v4 : ", WifiAddresses, RcseBearerAddresses::DnsV4);
  address("WIFI CON ADDR v4 : ", WifiAddresses, RcseBearerAddresses::ConnectionV4);
  address("WIFI DNS ADDR v6 : ", WifiAddresses, RcseBearerAddresses::DnsV6);
  address("WIFI CON ADDR v6 : ", WifiAddresses, RcseBearerAddresses::ConnectionV6);
  line("ALLOWED FILETYPES: ", AllowedFileTypes);
  line("NOT ALLOWED FTPES: ", NotAllowedFileTypes);
  line("MAX TOAST ADS    : ", number(MaxToastAdvertisementPerCall));
  line("APN              : ", RcseUtil::ToUtf8(AccessPointName));
  line("SIM SLOT         : ", number(SimSlotInUse));
}
