// fuzz-links: presence
// Feeds one input as the PIDF body of a presence NOTIFY, with a From header
// and without one (a list part named by its Content-ID), into a document
// with a person; whatever was read is printed, the printed text must parse
// as XML, and it is read again. Inline icons land in a private temporary
// data root.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "Enablers/Presence/impl/UserPresence.h"
#include "SAL/Log/Logger.h"
#include "SAL/Utils/XmlNormalizer.h"
#include "SIP/Types/SimpleMessage.h"

namespace {

SIP::SimpleMessage message(const SAL::aString& body, const char* from, const char* contentId) {
  SIP::SimpleMessage m;
  if (from) m.setHeader("From", from);
  if (contentId) m.setHeader("Content-ID", contentId);
  m.setBody(body, true);
  return m;
}

void readPrintRead(const SIP::SimpleMessage& notify) {
  SAL::SmartPtr<SIP::UserPresence> document;
  SIP::UserPresence::createInstance(document, SIP::SipUri("sip:nobody@example.com"));
  if (!document->parseNotify(notify)) return;
  SAL::aString printed;
  document->toString(printed);
  TiXmlDocument check;
  // What we write is always a document.
  SAL::aString why;
  if (!SAL::parseXmlDocument(check, printed, &why)) {
    std::fprintf(stderr, "printed document does not parse (%s):\n%s\n", why.c_str(), printed.c_str());
    __builtin_trap();
  }
  const SAL::aString entity = document->getEntity().getNameAddrText();
  SAL::SmartPtr<SIP::UserPresence> again;
  SIP::UserPresence::createInstance(again, SIP::SipUri());
  again->parseNotify(message(printed, entity.c_str(), nullptr));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static char folder[] = "/tmp/rcse-presencefuzz-XXXXXX";
  if (mkdtemp(folder)) setenv("RCSE_DATA_ROOT", folder, 1);
  SAL::Logger::setLevel(SAL::Logger::getRootLogger(), SAL::LOG_FATAL);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 300000) return 0;
  const SAL::aString body(reinterpret_cast<const char*>(data), int(size));
  readPrintRead(message(body, "<sip:bob@example.com>;tag=x", nullptr));
  readPrintRead(message(body, nullptr, "<sip:carol@example.com>"));
  return 0;
}
