// IMDN notification documents: writing (build, normalise, print), reading
// (parse, normalise, look up), and the whole CPIM round trip.
#include <benchmark/benchmark.h>

#include "SIP/Types/Imdn.h"

namespace {

// Input of the parse benchmark, written without white space between elements; it carries the same
// message id and date that the write benchmark passes in.
const char* kDisplayed =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><imdn xmlns=\"urn:ietf:params:xml:ns:imdn\">"
    "<message-id>Ab12cd34ef</message-id><datetime>2014-05-01T12:00:00.250Z</datetime>"
    "<display-notification><status><displayed /></status></display-notification></imdn>";

// The id and date strings are made once before the loop, so a pass pays for the document and its
// output string only.
void BM_ImdnWrite(benchmark::State& state) {
  const aString id("Ab12cd34ef"), date("2014-05-01T12:00:00.250Z");
  for (auto _ : state) {
    aString out;
    SIP::IMDN::buildNotificationDocument(id, date, SIP::IMDN_DISPLAYED, out);
    benchmark::DoNotOptimize(out.c_str());
  }
}
BENCHMARK(BM_ImdnWrite);

void BM_ImdnParse(benchmark::State& state) {
  const aString xml(kDisplayed);
  for (auto _ : state) {
    aString id;
    benchmark::DoNotOptimize(SIP::IMDN::parseImdnXml(xml, id));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * xml.getLength());
}
BENCHMARK(BM_ImdnParse);

void BM_ImdnCpimRoundTrip(benchmark::State& state) {
  const char* received =
      "From: <sip:alice@example.com>\r\nTo: <sip:bob@example.com>\r\nNS: imdn <urn:ietf:params:imdn>\r\n"
      "imdn.Message-ID: Ab12cd34ef\r\nDateTime: 2014-05-01T12:00:00.250Z\r\n"
      "imdn.Disposition-Notification: positive-delivery, display\r\n\r\nContent-Type: text/plain\r\n\r\nhello";
  SIP::CPIMMessage in;
  // Parsed once, outside the timed loop: the incoming message is set-up, and each pass starts from
  // the parsed object.
  in.parse(received, -1);
  SAL::SmartPtr<SIP::IMDN> imdn;
  SIP::IMDN::createInstance(imdn);
  const SIP::Uri local("sip:bob@example.com");
  for (auto _ : state) {
    aString id;
    SIP::ImdnRequestFlags flags = 0;
    // Must come before the notification is built: it fills id from the received message, and that
    // id is what the reply refers to.
    imdn->saveImdnNotificationInfo(in, id, flags);
    SIP::CPIMMessage out;
    imdn->createImdnNotification(out, id, local, SIP::IMDN_DISPLAYED);
    aString about;
    // The notification is handed over as an object; the loop itself never prints it to text in
    // between.
    benchmark::DoNotOptimize(SIP::IMDN::parseImdnNotification(out, about));
  }
}
BENCHMARK(BM_ImdnCpimRoundTrip);

}  // namespace
