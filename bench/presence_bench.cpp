// bench-links: presence pkg:libxml-2.0
// Presence documents: reading a NOTIFY body into the model and printing the
// model (parseNotify + toString) against libxml2 reading and dumping the same
// text (xmlReadMemory + xmlDocDumpMemory), and TinyXML's own parse and print
// of it, which shows what the model adds. The text is a 2.3 KB document of
// four service tuples and a person, as this system writes it.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <tinyxml.h>

#include <cstdlib>
#include <string>

#include "Enablers/Presence/impl/UserPresence.h"
#include "SAL/Log/Logger.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Types/SimpleMessage.h"

namespace {

// Times three ways of reading and printing one presence document held in memory. documentText
// fills a model through its setters and prints it once; the benchmarks then share that text, so
// they work on identical bytes. The model benchmark gets it wrapped as a message by notify, while
// the two XML libraries parse the raw text. Each benchmark fetches the text before its loop, which
// keeps the building out of the timing, and each counts the input length once per pass.
const SAL::aString& documentText() {
  static const SAL::aString text = [] {
    // The log level and the setting below are process-wide and stay in force for the benchmarks
    // that follow, not just while the text is built.
    SAL::Logger::setLevel(SAL::Logger::getRootLogger(), SAL::LOG_FATAL);
    SAL::ConfigurationStore::setInt("Presence.FixedTupleID", 1);
    const SIP::SipUri alice("sip:alice@example.com");
    SAL::SmartPtr<SIP::UserPresence> presence;
    SIP::UserPresence::createInstance(presence, alice);
    const char* services[] = {"org.openmobilealliance:IM-session", "org.openmobilealliance:File-Transfer",
                              "org.3gpp.urn:urn-7:3gpp-service.ims.icsi.mmtel", "org.gsma.videoshare"};
    for (int i = 0; i < 4; ++i) {
      SIP::ServiceTuple* tuple = presence->getOrCreateServiceTuple(services[i]);
      tuple->setStatus(SIP::PRESENCE_BASIC_OPEN);
      // Varies the tuples: index 0 has audio only, 1 has neither, 2 and 3 have audio and video.
      tuple->setServiceCapability("audio", i != 1);
      tuple->setServiceCapability("video", i >= 2);
      tuple->addSupportedDuplex(SIP::DUPLEX_FULL);
    }
    SIP::PersonTuple& person = presence->getPersonTuple();
    person.setDisplayName("Alice Example");
    person.addActivity("meeting");
    person.addMood("happy");
    person.setOverridingWillingness(SIP::PRESENCE_BASIC_OPEN);
    person.setStatusIcon("http://icons.example.com/alice/avatar.jpg", "\"1f2e3d\"");
    person.setHomepage("http://alice.example.com/");
    person.setTimezone("Europe/Paris", 60);
    person.setNote("In a meeting until noon");
    // A fixed time, not the clock's, so the document does not change from run to run.
    person.setTimestamp(1336299630123);
    SAL::aString out;
    presence->toString(out);
    return out;
  }();
  return text;
}

SIP::SimpleMessage notify() {
  SIP::SimpleMessage message;
  message.setHeader("From", "<sip:alice@example.com>;tag=a1");
  message.setHeader("Content-Type", "application/pidf+xml");
  message.setBody(documentText(), true);
  return message;
}

void BM_PresenceModelReadAndPrint(benchmark::State& state) {
  const SIP::SimpleMessage message = notify();
  SAL::SmartPtr<SIP::UserPresence> presence;
  // One model serves all iterations, so from the second pass on parseNotify works on an object
  // that has already been filled. Creating the model is not timed.
  SIP::UserPresence::createInstance(presence, SIP::SipUri());
  for (auto _ : state) {
    if (!presence->parseNotify(message)) {
      state.SkipWithError("parseNotify failed");
      break;
    }
    // A new string per pass, so allocating the output is part of the cost.
    SAL::aString out;
    presence->toString(out);
    benchmark::DoNotOptimize(out.c_str());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * documentText().getLength());
  state.counters["document_bytes"] = double(documentText().getLength());
}
BENCHMARK(BM_PresenceModelReadAndPrint);

void BM_Libxml2ReadAndDump(benchmark::State& state) {
  const SAL::aString& text = documentText();
  for (auto _ : state) {
    // The name only labels the document in messages and as its base; no such file is opened.
    // XML_PARSE_NONET forbids network access while parsing.
    xmlDocPtr doc = xmlReadMemory(text.c_str(), text.getLength(), "presence.xml", nullptr, XML_PARSE_NONET);
    if (!doc) {
      state.SkipWithError("xmlReadMemory failed");
      break;
    }
    xmlChar* out = nullptr;
    int length = 0;
    xmlDocDumpMemory(doc, &out, &length);
    benchmark::DoNotOptimize(out);
    // The dump allocates its own buffer, separate from the tree, so both must be freed in each
    // pass. Both calls are timed.
    xmlFree(out);
    xmlFreeDoc(doc);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * text.getLength());
}
BENCHMARK(BM_Libxml2ReadAndDump);

void BM_TinyXmlParseAndPrint(benchmark::State& state) {
  const SAL::aString& text = documentText();
  for (auto _ : state) {
    TiXmlDocument doc;
    // The encoding is given outright, so TinyXML does not have to detect it.
    doc.Parse(text.c_str(), nullptr, TIXML_ENCODING_UTF8);
    if (doc.Error()) {
      state.SkipWithError("TinyXML parse failed");
      break;
    }
    // The printer gathers text in its own buffer, so a reused one would append each pass to the
    // last.
    TiXmlPrinter printer;
    // Stream printing leaves out indentation and line breaks.
    printer.SetStreamPrinting();
    doc.Accept(&printer);
    benchmark::DoNotOptimize(printer.CStr());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * text.getLength());
}
BENCHMARK(BM_TinyXmlParseAndPrint);

}  // namespace
