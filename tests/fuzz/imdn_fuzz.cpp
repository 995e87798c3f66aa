// fuzz-links: siptypes
// Fuzzes the IMDN and CPIM readers: the input is read as a CPIM message (its
// IMDN headers, the notification it carries), as an IMDN document, and as an
// XML document through the normaliser and both printers. Also checks that
// the nesting pre-scan never under-estimates the depth TinyXML builds, and
// that whatever the printers write parses again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "SAL/Log/Assert.h"
#include "SAL/Log/Logger.h"
#include "SAL/Utils/XmlNormalizer.h"
#include "SIP/Types/Imdn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const int length = int(size);

  // CPIM headers and the notification inside.
  SIP::CPIMMessage message;
  if (message.parse(text, length)) {
    aString id;
    SIP::ImdnRequestFlags flags = 0;
    SAL::Array<aString> routes;
    SIP::IMDN::parseCpimHeaders(message, id, flags, routes);
    SIP::IMDN::parseImdnNotification(message, id);
    SIP::IMDN::getMessageIdFromXml(message);
    SAL::SmartPtr<SIP::IMDN> imdn;
    SIP::IMDN::createInstance(imdn);
    if (imdn->saveImdnNotificationInfo(message, id, flags)) {
      SIP::CPIMMessage out;
      for (SIP::ImdnDisposition d : {1, 2, 128, 16}) {
        if (imdn->createImdnNotification(out, id, SIP::Uri("sip:me@example.com"), d)) {
          aString about;
          if (SIP::IMDN::parseImdnNotification(out, about) != d || about != id.c_str()) {
            // Our own notification must read back, unless the id does not
            // survive XML (control bytes, bad UTF-8, blanks at its ends).
            bool plain = !id.isEmpty();
            for (int i = 0; i < id.getLength(); ++i) {
              const unsigned char c = static_cast<unsigned char>(id[i]);
              if (c < 0x21 || c >= 0x7f) plain = false;
            }
            if (plain) abort();
          }
        }
      }
    }
  }

  // The document readers.
  aString xml(text, length);
  aString id;
  SIP::IMDN::parseImdnXml(xml, id);

  // Depth pre-scan against what TinyXML really builds (limits lifted so the
  // parse runs; inputs are small).
  if (size < 4096 && !memchr(data, 0, size)) {
    std::string padded(text, size);
    padded.append(8, '\0');
    TiXmlDocument raw;
    raw.Parse(padded.c_str(), nullptr, TIXML_ENCODING_UTF8);
    if (SAL::xmlTreeDepth(raw) > SAL::xmlNestingDepth(text, size)) abort();
  }

  TiXmlDocument doc;
  if (SAL::parseXmlDocument(doc, text, size)) {
    SAL::XmlNamespaceNormalizer normalizer;
    normalizer.normalize(doc);
    aString dump;
    SAL::XmlPrinter::printIndented(doc, dump);
    aString out;
    if (normalizer.print(out, doc)) {
      TiXmlDocument again;
      aString error;
      // What we write must parse again (unless it only holds markup TinyXML
      // itself kept opaque, like an unterminated declaration).
      if (doc.RootElement() && !SAL::parseXmlDocument(again, out, &error, SAL::kXmlMaxDocumentBytes * 4, 1000)) {
        bool opaque = false;
        for (const TiXmlNode* n = doc.FirstChild(); n; n = n->NextSibling())
          if (n->ToUnknown() || n->ToComment() || n->ToDeclaration()) opaque = true;
        if (!opaque) abort();
      }
    }
  }
  return 0;
}

