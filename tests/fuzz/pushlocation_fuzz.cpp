// fuzz-links: rcs
// Fuzzes the reader of received location documents, and writes what it read
// back out.
#include <cstddef>
#include <cstdint>

#include "Enablers/RCS/impl/RcsLocationPushXml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RCS::RcsLocation location;
  if (RcsLocationPushXml::parse(SAL::aString(reinterpret_cast<const char*>(data), int(size)), location)) {
    TiXmlDocument document;
    RcsLocationPushXml::generate(document, location, SIP::SipUri("sip:+15550001@rcs.test"), nullptr);
  }
  return 0;
}
