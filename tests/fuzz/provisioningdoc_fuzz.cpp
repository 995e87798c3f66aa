// fuzz-links: client
// Feeds one input as an OMA provisioning document to the document reader
// (mapping onto configuration keys, identity and P-CSCF) and to the
// configuration object's path lookups.
#include <cstddef>
#include <cstdint>
#include <string>

#include <tinyxml.h>

#include "Enablers/Client/impl/ClientConfigurationObject.h"
#include "Enablers/Client/impl/ClientProvisioningImpl.h"
#include "SAL/Utils/ConfigurationStore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 200000) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  SAL::ConfigurationStore::clear();

  TiXmlDocument document;
  document.Parse(text.c_str());
  if (TiXmlElement* root = document.RootElement()) SIP::renameParmElements(*root);

  SAL::SmartPtr<ClientProvisioningImpl> provisioning;
  provisioning.attach(new ClientProvisioningImpl);
  provisioning->applyDoc(document);
  provisioning->applyDoc(document);  // again, over the state the first pass left
  SAL::SmartPtr<SIP::ProvisionedIdentity> identity;
  provisioning->getMyIdentity(identity);
  SIP::ImsMo imsMo;
  provisioning->getImsMo(imsMo);

  SAL::SmartPtr<SIP::ClientConfigurationObject> config = SIP::ClientConfigurationObject::create();
  config->setDocument(document);
  static const char* const kPaths[] = {"APPLICATION/IM/ftThumb", "APPLICATION/SERVICES/vsAuth",
                                       "APPLICATION/OTHER/transportProto/psRTMedia", "application/app", "a//b", "/"};
  for (const char* path : kPaths) {
    (void)config->getInt(path, -1);
    (void)config->getBool(path, true);
    (void)config->getUri(path, SIP::Uri());
  }
  SAL::ConfigurationStore::clear();
  return 0;
}
