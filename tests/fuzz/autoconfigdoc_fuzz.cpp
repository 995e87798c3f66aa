// fuzz-links: client
// Feeds one input as the body of an auto-configuration answer: the readers
// of version, validity, message, token and MSISDN on their own, then the
// whole answer path of a fresh auto-configuration object (the document
// accepted, stored, or refused), with the store in a private temporary
// data root.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include <tinyxml.h>

#include "Enablers/Client/impl/RcseAutoconfig.h"
#include "SAL/Log/Logger.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Protocols/HTTPMessage.h"

namespace {

void answer(RCS::RcseAutoconfig& ac, int status, const std::string& body) {
  SIP::HTTPMessage request;
  SIP::HTTPMessage response(status, status == 200 ? "OK" : "Error", "HTTP/1.1");
  SAL::aString text(body.data(), int(body.size()));
  response.takeBody(std::move(text), true);
  ac.onHTTPResponse(request, response);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static char folder[] = "/tmp/rcse-acfuzz-XXXXXX";
  if (mkdtemp(folder)) setenv("RCSE_DATA_ROOT", folder, 1);
  SAL::Logger::setLevel(SAL::Logger::getRootLogger(), SAL::LOG_FATAL);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 100000) return 0;
  const std::string body(reinterpret_cast<const char*>(data), size);

  TiXmlDocument document;
  document.Parse(body.c_str());
  int64_t validity = 0;
  SAL::aString version;
  (void)RCS::RcseAutoconfig::getValidityAndVersion(document, validity, version);
  SIP::ProvisioningMessage message;
  (void)RCS::RcseAutoconfig::readMessage(document, message);
  (void)RCS::RcseAutoconfig::documentHasSettings(document);
  (void)RCS::RcseAutoconfig::readBrassomaToken(SAL::aString(body.data(), int(body.size())));
  TiXmlDocument copy(document);
  (void)RCS::RcseAutoconfig::setValidity(copy, 7);
  (void)RCS::RcseAutoconfig::setToken(copy, "t");

  SAL::ConfigurationStore::clear();
  SAL::SmartPtr<RCS::RcseAutoconfig> ac;
  ac.attach(new RCS::RcseAutoconfig);
  ac->readAcsToken(document);
  // The plain first request answered, then the document answer.
  answer(*ac, 200, "");
  answer(*ac, 200, body);
  // The same body once more over what the first pass left (same version).
  answer(*ac, 200, body);
  answer(*ac, 500, body);
  ac->quit();
  return 0;
}
