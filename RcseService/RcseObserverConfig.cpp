/*
 * Moves settings between the SDK's ConfigurationStore, the client's provisioning document and the
 * phone side. Values enter the store one at a time through StoreInSdk, and in bulk when
 * LoadOperatorSpecifigConfig sets fixed values and then has the monitor read operator files into a
 * sink. WriteConfigValues goes the other way: store entries first, then chosen provisioning
 * sections found by a recursive search, with secret keys left out of both. Single provisioning
 * reads first pass a readiness check, and their result decides the group chat settings.
 * SetNameServer stands apart and hands the current bearer's DNS address to the resolver.
 */
#include "RcseService/RcseObserver.h"

#include <tinyxml.h>

#include <cstring>

#include "Enablers/Client/impl/ClientConfigurationObject.h"
#include "Enablers/Client/impl/SIPClient.h"
#include "RcseService/RcseConfigWriter.h"
#include "RcseService/RcseObserverContextInterface.h"
#include "RcseService/RcseTrace.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SAL/Utils/SecretKeys.h"
#include "SAL/OS/DNSResolver.h"
#include "SAL/OS/Host.h"

namespace {

// Gives the form of a value that may go into the trace; the key is passed along so that
// displayConfigValue can judge by it. A null value is shown as an empty one. The result is copied
// into a std::string because c_str() points into a temporary that ends with this statement.
std::string shown(const char* key, const char* value) {
  return std::string(SAL::displayConfigValue(key, value ? value : "").c_str());
}

// One place in the provisioning document: the characteristic types to walk through, and the type
// of the characteristic below them whose parameters are written. The target is not part of the
// path.
struct Section {
  std::vector<std::string> path;  // from the root
  const char* target;
};

// Sections are written in this order. The second row, for example, selects
// APPLICATION/OTHER/joyn/Messaging below the root. Output keys carry only the parameter's name,
// not its section, so a name found in two sections is written twice under one key.
const Section kSections[] = {
    {{"APPLICATION"}, "IM"},
    {{"APPLICATION", "OTHER", "joyn"}, "Messaging"},
    {{"APPLICATION"}, "CAPDISCOVERY"},
    {{"APPLICATION", "CAPDISCOVERY", "Ext"}, "joyn"},
    {{"APPLICATION", "SERVICEPROVIDEREXT", "joyn"}, "Messaging"},
};

// Both comparisons are case-sensitive, and a characteristic without a type attribute does not
// match. The type argument must not be null.
bool isCharacteristicOfType(const TiXmlElement* element, const char* type) {
  if (!element->Value() || std::strcmp(element->Value(), "characteristic") != 0) return false;
  const char* attribute = element->Attribute("type");
  return attribute && std::strcmp(attribute, type) == 0;
}

// The readiness checks of the provisioning reads; false (traced) when one fails.
bool ready(RcseObserverContextInterface* context, const char* method) {
  // The context has to be tested first, since the two later checks call through it. Each check has
  // its own trace text, so the log tells which part was absent.
  if (!context) {
    RCSE_TRACE_TEXT(method, "SANITY CHECK FAILED: !Ctx()");
    return false;
  }
  if (!context->Client()) {
    RCSE_TRACE_TEXT(method, "SANITY CHECK FAILED: !Client()");
    return false;
  }
  // The provisioning reads below use only the client, yet they count as not ready until the
  // capability manager exists too.
  if (!context->CapsManager()) {
    RCSE_TRACE_TEXT(method, "SANITY CHECK FAILED: !CapsManager()");
    return false;
  }
  return true;
}

}  // namespace

// A null key is ignored. A null value does not remove the entry but stores an empty string under
// the key.
void RcseObserver::StoreInSdk(const char* key, const char* value) {
  if (!key) return;
  RCSE_TRACE_TEXT("RcseObserver::StoreConfigValue",
                  std::string("Storing to ST config. key=") + key + " value=" + shown(key, value));
  SAL::ConfigurationStore::setString(key, value ? value : "");
}

// For a key a with value 1 and the separator "|", the output is "a|1|", provided RcseConfigField
// leaves both texts as they are. The separator also follows the last value, so sections can be
// appended directly.
void RcseObserver::WriteConfigValues(RcseObserverContextInterface* context, std::ostream& out,
                                           const char* separator) {
  static constexpr const char* Method = "RcseObserver::WriteConfigValues";
  RCSE_TRACE_TEXT(Method, "-->");
  const char* sep = separator ? separator : "";
  SAL::ConfigurationStore::EntryMap entries;
  // The loop runs over a copy, so changes made to the store while the text is being written do not
  // appear in it.
  SAL::ConfigurationStore::copyTo(entries);
  int examined = 0;
  for (const auto& [key, entry] : entries) {
    // The counter is compared before it is raised: the 1001st entry sees 1000 and passes, the next
    // sees 1001 and ends the loop. Entries that are skipped count as well.
    if (examined++ > 1000) break;
    // Either flag is enough, so a registered default is written even if no value was set over it.
    const bool valued = (entry.flags & (SAL::ConfigurationStore::FLAG_DEFAULT | SAL::ConfigurationStore::FLAG_VALUE)) != 0;
    // The applications read this text: no secret goes into it, whatever
    // the letter case of its key.
    if (valued && !SAL::isSecretConfigKey(key.c_str())) {
      // The value is traced as it stands, not through shown(); that depends on the secret test
      // around this line.
      RCSE_TRACE_TEXT(Method, "adding entry: key=" + key + ", value=" + entry.value);
      out << RcseConfigField(key, sep) << sep << RcseConfigField(entry.value, sep) << sep;
    } else {
      RCSE_TRACE_TEXT(Method, "entry: key=" + key + " has no value or it is passwd");
    }
  }
  // The provisioning part is optional. Without a context, client, configuration or root element,
  // the output simply ends after the store entries.
  if (context && context->Client()) {
    SAL::SmartPtr<SIP::ClientConfigurationObject> configuration = context->Client()->getConfiguration();
    if (configuration) {
      // A copy: the client may replace its document meanwhile.
      const TiXmlDocument document = configuration->getDocument();
      // root points into the local copy of the document, so it must not be kept beyond this block.
      if (const TiXmlElement* root = document.RootElement()) WriteOmaSections(out, sep, root);
    }
  }
  RCSE_TRACE_TEXT(Method, "<--");
}

// A section that is not in the document adds nothing to the output, and the search goes on with
// the next one.
void RcseObserver::WriteOmaSections(std::ostream& out, const char* separator, const TiXmlElement* root) {
  static constexpr const char* Method = "RcseObserver::WriteConfigValues";
  if (!root) return;
  // The version is only traced. TinyXML returns null for an absent attribute, which must not be
  // appended to a std::string.
  const char* version = root->Attribute("version");
  RCSE_TRACE_TEXT(Method, std::string("wapProvisioningdoc version = ") + (version ? version : ""));
  for (const Section& section : kSections) {
    std::string name;
    for (const std::string& item : section.path) name += item + "/";
    RCSE_TRACE_TEXT(Method, "Writing section " + name + section.target);
    // A stack: the first item of the path is on top.
    std::vector<std::string> stack(section.path.rbegin(), section.path.rend());
    // The search pops items off its path while descending, so it gets its own vector for each
    // section and kSections stays untouched.
    WriteOmaConfigValues(out, stack, section.target, separator, root);
  }
}

// Each call matches one path item against the children of element and recurses into a match with
// that item taken off. For APPLICATION, OTHER, joyn and the target Messaging, three levels use up
// the path and the fourth looks for the target. A branch that lacks the rest of the path returns
// 0, and the next sibling of the same type is tried.
int RcseObserver::WriteOmaConfigValues(std::ostream& out, std::vector<std::string>& path, const char* target,
                                             const char* separator, const TiXmlElement* element) {
  if (!element || !target) return 0;
  const char* sep = separator ? separator : "";
  if (!path.empty()) {
    for (const TiXmlElement* child = element->FirstChildElement(); child; child = child->NextSiblingElement()) {
      if (!isCharacteristicOfType(child, path.back().c_str())) continue;
      // The item is taken off so that the level below sees the next one, then put back before the
      // loop goes on. Without that, the next sibling would be compared with the wrong item and the
      // caller would get back a shortened path.
      std::string top = std::move(path.back());
      path.pop_back();
      const int found = WriteOmaConfigValues(out, path, target, separator, child);
      path.push_back(std::move(top));
      // The first complete match ends the search on all levels, so a later branch with the same
      // path is not written.
      if (found == 1) return 1;
    }
    return 0;
  }
  // The path is used up here, so element is the direct parent in which the target is expected.
  for (const TiXmlElement* child = element->FirstChildElement(); child; child = child->NextSiblingElement()) {
    if (!isCharacteristicOfType(child, target)) continue;
    for (const TiXmlElement* parm = child->FirstChildElement(); parm; parm = parm->NextSiblingElement()) {
      const char* tag = parm->Value();
      // Both spellings of the tag are accepted. Characteristics nested inside the target are
      // passed over, not searched.
      if (!tag || (std::strcmp(tag, "parm") != 0 && std::strcmp(tag, "param") != 0)) continue;
      const char* name = parm->Attribute("name");
      const char* value = parm->Attribute("value");
      // A parameter without a value attribute is skipped, while one with value="" is written with
      // an empty value.
      if (!name || !value) continue;
      // A parameter named ftHTTPCSURI becomes OMA.ftHTTPCSURI in the output. The secret test below
      // gets the name without this prefix.
      const std::string key = std::string("OMA.") + name;
      // Provisioning passwords stay out of the applications' file.
      if (SAL::isSecretConfigKey(name)) continue;
      RCSE_TRACE_TEXT("RcseObserver::WriteOmaConfigValues", "adding entry: key=" + key + ", value=" + value);
      out << RcseConfigField(key, sep) << sep << RcseConfigField(value, sep) << sep;
    }
    // The target counts as found even if none of its parameters was written, which keeps the
    // callers from searching on.
    return 1;
  }
  return 0;
}

// An empty result can mean that the observer is not ready, that the client has no configuration,
// or that the parameter is absent or empty. A caller cannot tell these apart.
SAL::aString RcseObserver::GetOmaConfigStringValue(RcseObserverContextInterface* context, const char* path) {
  static constexpr const char* Method = "RcseObserver::GetOmaConfigStringValue";
  const char* text = path ? path : "";
  RCSE_TRACE_TEXT(Method, std::string("Reading OMA config value of ") + text);
  if (!ready(context, Method)) return SAL::aString();
  SAL::aString value;
  SAL::SmartPtr<SIP::ClientConfigurationObject> configuration = context->Client()->getConfiguration();
  if (configuration) value = configuration->getString(text, "");
  RCSE_TRACE_TEXT(Method, "value is " + shown(text, value.c_str()));
  return value;
}

// Answers true while the observer is not ready, which makes LoadOperatorSpecifigConfig leave the
// group chat settings alone. Once ready, a single empty parameter is enough for false.
bool RcseObserver::IsBlackBirdNetwork(RcseObserverContextInterface* context) {
  static constexpr const char* Method = "RcseObserver::IsBlackBirdNetwork";
  if (!ready(context, Method)) return true;
  static const char* const kParameters[] = {"APPLICATION/IM/ftHTTPCSURI", "APPLICATION/IM/ftHTTPCSUser",
                                            "APPLICATION/IM/ftHTTPCSPwd"};
  bool all = true;
  for (const char* parameter : kParameters) {
    if (GetOmaConfigStringValue(context, parameter).isEmpty()) {
      all = false;
      break;
    }
  }
  RCSE_TRACE_TEXT(Method, std::string("Network is ") + (all ? "BLACKBIRD" : "LEGACY"));
  return all;
}

// The fixed values are set before the files are read, and the operator's own file comes last. With
// a sink that stores each value as it arrives, a later source therefore replaces an earlier one,
// so this order must be kept.
void RcseObserver::LoadOperatorSpecifigConfig(RcseObserverContextInterface* context,
                                              RcseConfigurationInterface* monitor, RcseConfigValueSink* sink) {
  using SAL::ConfigurationStore;
  static constexpr const char* Method = "RcseObserver::LoadOperatorSpecifigConfig";
  RCSE_TRACE_TEXT(Method, "-->");
  ConfigurationStore::setInt("MSRPMediaDialog.RingingStatusCode", 180);
  RCSE_TRACE_TEXT(Method, "Hardcoded default MSRPMediaDialog.RingingStatusCode is set to 180");
  ConfigurationStore::setInt("Client.ClearServiceRouteOnAddressChange", 1);
  RCSE_TRACE_TEXT(Method, "Hardcoded default Client.ClearServiceRouteOnAddressChange is set to 1");
  ConfigurationStore::setInt("Client.PcscfDiscoveryOnFailure", 2);
  RCSE_TRACE_TEXT(Method, "Hardcoded default Client.PcscfDiscoveryOnFailure is set to 2");
  RCSE_TRACE_TEXT(Method, "CVO enabled");
  ConfigurationStore::setInt("MediaDialog.DeviceOrientationExt", 1);
  RCSE_TRACE_TEXT(Method, "Queue offline enabled");
  ConfigurationStore::setInt("RCS.Chat.QueueOffline", 1);

  // Only the legacy case writes these two keys. In the other case they keep what the store holds;
  // they are not set to 1.
  if (!RcseObserver::IsBlackBirdNetwork(context)) {
    ConfigurationStore::setInt("RCS.GroupChat.Blackbird", 0);
    RCSE_TRACE_TEXT(Method, "RCS.GroupChat.Blackbird is set to 0");
    ConfigurationStore::setInt("RCS.GroupChat.IMDN", 0);
    RCSE_TRACE_TEXT(Method, "RCS.GroupChat.IMDN is set to 0");
  }

  // Without a monitor the fixed values above still apply, and only the files are skipped.
  if (!monitor) return;
  const std::string mccMnc = monitor->GetMccMnc();
  // An empty path means there is no file to read for this name, and the read is skipped.
  auto readIntoStore = [monitor, sink](const char* name, RcseConfigName kind) {
    const std::string path = RcseConfigFilePath(Method, "cfg_ac_", name, kind);
    if (!path.empty()) monitor->ReadConfigurationFile(path.c_str(), sink);
  };
  // 262001 thus reads three files in the order 214003, default, 262001; other operators read only
  // the last two kinds.
  if (mccMnc == "262001") {
    RCSE_TRACE_TEXT(Method, "Using config 214003 for 262001");
    readIntoStore("214003", RcseConfigName::MccMnc);
  }
  RCSE_TRACE_TEXT(Method, "-- About to read default ac config file for ST only");
  readIntoStore("default", RcseConfigName::Domain);
  RCSE_TRACE_TEXT(Method, "-- About to read operator " + mccMnc + " specifig ac config file for ST only --");
  readIntoStore(mccMnc.c_str(), RcseConfigName::MccMnc);
  RCSE_TRACE_TEXT(Method, "<--");
}

void RcseObserver::SetNameServer(RcseConfigurationInterface& configuration) {
  static constexpr const char* Method = "RcseObserver::SetNameServer";
  RcseBearerAddresses wifi = configuration.GetWifiAddresses();
  RcseBearerAddresses cell = configuration.GetCellularAddresses();
  RcseBearerAddresses* chosen = nullptr;
  // Wi-Fi is chosen only if it is the current bearer and has a V4 DNS address. In other cases the
  // cellular address is used if set, even when the bearer is Wi-Fi.
  if (configuration.Bearer() == ERcseBearerWIFI && wifi.IsSet(RcseBearerAddresses::DnsV4)) {
    chosen = &wifi;
  } else if (cell.IsSet(RcseBearerAddresses::DnsV4)) {
    chosen = &cell;
  }
  // Returning here leaves the resolver with the name servers it already has.
  if (!chosen) {
    RCSE_TRACE_TEXT(Method, "No valid DNS server address");
    return;
  }
  const int port = chosen->Port(RcseBearerAddresses::DnsV4);
  const std::string address = chosen->ToString(RcseBearerAddresses::DnsV4);
  RCSE_TRACE_TEXT(Method, std::string(chosen == &wifi ? "Setting WIFI" : "Setting Cellular") +
                              " name server V4 address and port " + address + ":" + std::to_string(port));
  SAL::Host host;
  SAL::Host parsed[1];
  if (SAL::_parseHostPort(address.c_str(), parsed, 1, SAL::HOST_FAMILY_ANY, SAL::HOST_FLAG_NUMERIC) == 1) {
    host = parsed[0];
    // The address text holds no port, so the port is put on the parsed host separately.
    host.setPort(static_cast<uint16_t>(port));
  }
  SAL::Array<SAL::NameServer> servers;
  servers.add(SAL::NameServer(host));
  SAL::DNSResolver::getInstance()->setNameServers(servers);
}
