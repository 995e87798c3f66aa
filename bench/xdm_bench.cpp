// bench-links: presence pkg:libxml-2.0
// Resource-lists documents: a document of N entries in 10 lists read into
// the list tree (parse, normalise, build the nodes, merge equal entries) and
// written back (build, declare, print), against libxml2 reading and dumping
// the same text (xmlReadMemory + xmlDocDumpMemory). Sizes 5,000 and 20,000
// entries show how the tree scales (the merge of equal entries is linear).
#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <tinyxml.h>

#include <map>
#include <memory>
#include <string>

#include "Enablers/Presence/impl/BuddyListEntry.h"
#include "SAL/Log/Logger.h"
#include "SAL/Utils/XmlNormalizer.h"

namespace {

// Times one round trip of a generated resource-lists text, once through the presence entry tree
// and once through libxml2. Both benchmarks take the text from a static map keyed by entry count,
// so a size is built on its first request, ahead of the timed loop, and both read the same bytes.
// Each iteration parses, prints and frees its own objects, so freeing the trees counts in the
// measured time. References handed out earlier stay valid when a size is added, because std::map
// does not move its nodes.
const SAL::aString& documentText(int entries) {
  static std::map<int, SAL::aString> texts;
  auto found = texts.find(entries);
  if (found != texts.end()) return found->second;
  SAL::Logger::setLevel(SAL::Logger::getRootLogger(), SAL::LOG_FATAL);
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><resource-lists "
                     "xmlns=\"urn:ietf:params:xml:ns:resource-lists\" xmlns:xd=\"urn:oma:xml:xdm:xcap-directory\">";
  // Integer division: 5000 gives 500 entries per list, so entry 7 of list 3 is user1507 and no URI
  // occurs twice. A count that is not a multiple of 10 loses its remainder.
  const int perList = entries / 10;
  for (int l = 0; l < 10; ++l) {
    text += "<list name=\"list" + std::to_string(l) + "\"><display-name>List " + std::to_string(l) + "</display-name>";
    for (int e = 0; e < perList; ++e) {
      const std::string n = std::to_string(l * perList + e);
      text += "<entry uri=\"sip:user" + n + "@example.com\" xd:last-modified=\"2026-12-01T10:00:00.000Z\">"
              "<display-name>User " + n + "</display-name></entry>";
    }
    text += "</list>";
  }
  text += "</resource-lists>";
  return texts.emplace(entries, SAL::aString(text.c_str(), int(text.size()))).first->second;
}

void BM_ResourceListsReadAndWrite(benchmark::State& state) {
  const SAL::aString& text = documentText(int(state.range(0)));
  for (auto _ : state) {
    TiXmlDocument document;
    if (!SAL::parseXmlDocument(document, text, nullptr, 16 * 1024 * 1024)) {
      state.SkipWithError("parse failed");
      break;
    }
    SAL::XmlNamespaceNormalizer normalizer;
    normalizer.normalize(document);
    SIP::BuddyListEntryPtr root = SIP::BuddyListEntry::createFromDocument(document.RootElement());
    std::unique_ptr<TiXmlDocument> written(root->toDocument());
    SAL::aString out;
    SAL::XmlPrinter::print(out, *written);
    benchmark::DoNotOptimize(out.c_str());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * text.getLength());
}
BENCHMARK(BM_ResourceListsReadAndWrite)->Arg(5000)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_Libxml2ReadAndDump(benchmark::State& state) {
  const SAL::aString& text = documentText(int(state.range(0)));
  for (auto _ : state) {
    // XML_PARSE_HUGE lifts the parser's built-in size limits, and XML_PARSE_NONET forbids network
    // access while parsing.
    xmlDocPtr doc = xmlReadMemory(text.c_str(), text.getLength(), "lists.xml", nullptr, XML_PARSE_NONET | XML_PARSE_HUGE);
    if (!doc) {
      state.SkipWithError("xmlReadMemory failed");
      break;
    }
    xmlChar* out = nullptr;
    int length = 0;
    xmlDocDumpMemory(doc, &out, &length);
    benchmark::DoNotOptimize(out);
    // The dump buffer is allocated by libxml2 apart from the document, so each needs its own
    // release.
    xmlFree(out);
    xmlFreeDoc(doc);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * text.getLength());
}
BENCHMARK(BM_Libxml2ReadAndDump)->Arg(5000)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace
