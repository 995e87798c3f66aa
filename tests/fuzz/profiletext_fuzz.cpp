// fuzz-links: client
// Feeds one input to the configuration text loader and the profile loader:
// the first line is a profile name, the second the SIM's MCC/MNC and the
// ACS host template, the rest a configuration text applied before it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Enablers/Client/impl/ConfigLoaderImpl.h"
#include "SAL/OS/Device.h"
#include "SAL/Utils/ConfigurationStore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 100000) return 0;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t first = input.find('\n');
  const std::string name = input.substr(0, first);
  const std::string rest = first == std::string::npos ? std::string() : input.substr(first + 1);
  const size_t second = rest.find('\n');
  const std::string mccMnc = rest.substr(0, second);
  const std::string text = second == std::string::npos ? std::string() : rest.substr(second + 1);

  SAL::ConfigurationStore::clear();
  RcseStack::StoreMccMnc(mccMnc.c_str());
  SAL::ConfigurationStore::setString(ConfigLoaderImpl::kAcsHostTemplateKey, (mccMnc + "{mccmnc}{mccmnc}").c_str());
  SAL::ConfigurationStore::loadFromText(text.c_str());
  SAL::SmartPtr<ConfigLoaderImpl> loader;
  loader.attach(new ConfigLoaderImpl);
  loader->loadLocalConfig(name.c_str());
  loader->loadLocalConfig("Carrabel Joyn ACS");
  SAL::ConfigurationStore::clear();
  return 0;
}
