// fuzz-links: presence
// Feeds one input to the XDM document readers, chosen by its first byte:
// resource-lists documents (read, written, and what was written reads
// again), single presence rules (a rule read without service ids
// is written and reads back equal), pres-rules documents through both
// watcher-info managers' checks, watcherinfo bodies, xcap-error bodies and
// downloaded hard states.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "Enablers/Presence/impl/BuddyListEntry.h"
#include "Enablers/Presence/impl/GLMSClientImpl.h"
#include "Enablers/Presence/impl/HardStatePublisher.h"
#include "Enablers/Presence/impl/LegacyWatcherInfo.h"
#include "Enablers/Presence/impl/PresenceRule.h"
#include "Enablers/Presence/impl/RCSWatcherInfo.h"
#include "SAL/Log/Logger.h"
#include "SAL/Utils/XmlNormalizer.h"
#include "SIP/Protocols/XCAPClient.h"

namespace {

// Parses text into the caller's document, then rewrites its namespaces in place. False from either
// step means the input is not usable, and the callers drop it without counting it as a failure.
bool readNormalised(const SAL::aString& text, TiXmlDocument& document) {
  if (!SAL::parseXmlDocument(document, text)) return false;
  SAL::XmlNamespaceNormalizer normalizer;
  return normalizer.normalize(document);
}

SAL::aString printResourceLists(const TiXmlDocument& document) {
  SIP::BuddyListEntryPtr root = SIP::BuddyListEntry::createFromDocument(document.RootElement());
  std::unique_ptr<TiXmlDocument> written(root->toDocument());
  SAL::aString out;
  SAL::XmlPrinter::print(out, *written);
  return out;
}

}  // namespace

// libFuzzer calls this once, before the first input, so process-wide setup belongs here and not in
// the per-input function.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SAL::Logger::setLevel(SAL::Logger::getRootLogger(), SAL::LOG_FATAL);
  SIP::XCAPClient::registerAuids();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The selector needs one byte. The upper bound limits the work per input and keeps size - 1 well
  // inside int.
  if (size < 1 || size > 300000) return 0;
  const SAL::aString text(reinterpret_cast<const char*>(data + 1), int(size - 1));
  SAL::SmartPtr<SIP::SIPStackIdentity> identity =
      SAL::adopt<SIP::SIPStackIdentity>(new SIP::SIPStackIdentityImpl(SIP::SipUri("sip:alice@example.com")));
  // The remainder spreads all byte values over the six branches: '0' (48) gives 0, '4' (52) gives
  // 4, and '5' (53) gives 5, which lands in default.
  switch (data[0] % 6) {
    case 0: {
      TiXmlDocument document;
      if (!readNormalised(text, document)) return 0;
      const SAL::aString first = printResourceLists(document);
      TiXmlDocument again;
      if (!readNormalised(first, again)) abort();  // what we write must read
      // The second text is not compared with the first; this pass only runs the reader and writer
      // over their own output.
      printResourceLists(again);
      return 0;
    }
    case 1: {
      TiXmlDocument document;
      if (!readNormalised(text, document)) return 0;
      SIP::PresenceRule rule;
      // The document's root element is itself taken as the rule, with no ruleset around it. Rules
      // carrying service ids are left out of the equality check below.
      if (!rule.parseRule(document.RootElement()) || !rule.m_transformations.m_serviceIds.isEmpty()) return 0;
      TiXmlDocument written;
      auto* root = new TiXmlElement("urn:ietf:params:xml:ns:common-policy:ruleset");
      // LinkEndChild passes ownership of root to written, so it must not be deleted here.
      written.LinkEndChild(root);
      if (!rule.toXml(*root)) abort();
      SIP::PresenceRule back;
      // The rule is read straight from the element tree, without printing and parsing text in
      // between. The comparison runs only when parseRule succeeded.
      if (!back.parseRule(root->FirstChildElement()) || back != rule) abort();
      return 0;
    }
    case 2: {
      TiXmlDocument document;
      if (!readNormalised(text, document)) return 0;
      SAL::SmartPtr<SIP::XCAPAuthenticatingClient> xcap = SAL::adopt(new SIP::XCAPAuthenticatingClient(nullptr));
      // A loopback address keeps any request the client might make on this machine.
      xcap->setBaseURI(SIP::HttpUri("http://127.0.0.1:9/xcap-root"));
      SAL::SmartPtr<SIP::PresenceXdmsClientImpl> xdms =
          SIP::PresenceXdmsClientImpl::createInstance(nullptr, xcap.get());
      SAL::SmartPtr<SIP::LegacyWatcherInfoManager> legacy =
          SAL::adopt(new SIP::LegacyWatcherInfoManager(nullptr, nullptr, nullptr, nullptr));
      SAL::SmartPtr<SIP::RCSWatcherInfoManager> rcs =
          SAL::adopt(new SIP::RCSWatcherInfoManager(nullptr, nullptr, nullptr, xdms.get()));
      SIP::WatcherInfoImpl info{SIP::SipUri("sip:alice@example.com")};
      legacy->parsePresenceRules(identity, document, info);
      rcs->parsePresenceRules(identity, document, info);
      // The arrow calls each object's own reset, not the smart pointer's; the objects live until
      // the block ends. The manager goes before the xdms client it was given.
      rcs->reset();
      legacy->reset();
      xdms->reset();
      return 0;
    }
    case 3: {
      SAL::SmartPtr<SIP::LegacyWatcherInfoManager> manager =
          SAL::adopt(new SIP::LegacyWatcherInfoManager(nullptr, nullptr, nullptr, nullptr));
      // Comes first so that the identity whose URI is passed below is already known to the
      // manager.
      manager->getOrCreateWatcherInfo(identity, nullptr);
      manager->readWatcherInfo(identity->getUri(), text);
      manager->reset();
      return 0;
    }
    case 4: {
      SAL::SmartPtr<SIP::XCAPAuthenticatingClient> xcap = SAL::adopt(new SIP::XCAPAuthenticatingClient(nullptr));
      xcap->setBaseURI(SIP::HttpUri("http://127.0.0.1:9/xcap-root"));
      SAL::SmartPtr<SIP::PresenceXdmsClientImpl> xdms =
          SIP::PresenceXdmsClientImpl::createInstance(nullptr, xcap.get());
      // The returned value is dropped; the call is made for its effect on xdms before the conflict
      // answer arrives.
      xdms->getRLSUri(identity->getUri(), SAL::aString("rcs"));
      SIP::HTTPMessage response;
      // The response is built by hand, so the conflict handler runs without a server, with the
      // fuzzed text as its body.
      response.setStatus(409, "Conflict");
      response.setBody(text, true);
      xdms->handleRLS409(response);
      return 0;
    }
    default: {
      TiXmlDocument document;
      // Parsed without the namespace normaliser, unlike the first three cases.
      if (!SAL::parseXmlDocument(document, text)) return 0;
      SIP::HardStatePublisherImpl::readDownloadedHardState(identity->getUri(), document);
      return 0;
    }
  }
}
