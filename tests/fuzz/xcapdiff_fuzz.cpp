// fuzz-links: sipua sipstack
// Fuzzes the xcap-diff reader: the input is the body of an xcap-diff NOTIFY
// given to the XDMS subscriber's notification handler, once as the plain
// body and once as a part of a multipart/related body.
#include <cstddef>
#include <cstdint>
#include <string>

#include "SIP/UA/XdmsResourceSubscriber.h"

namespace {

using namespace SIP;

// Gives the same bytes to the xcap-diff reader three ways: by a direct call, as the whole body of
// a NOTIFY, and as the second part of a multipart one. No stack is involved: the NOTIFYs are
// parsed from text and handed to a subscription entry made anew for each input, which reports to
// Sink.
class Sink : public XdmsResourceListener {
 public:
  void onDocumentChanged(const Uri&, const aString& auid, const aString& etag) override {
    // The entry is created for "resource-lists", so a change reported under another name traps,
    // whatever the input says.
    if (!(auid == "resource-lists")) __builtin_trap();
    total += etag.getLength();
  }
  void onResourceSubscribed(const Uri&, const aString&) override {}
  void onResourceSubscribeFailed(const Uri&, const aString&, int) override {}
  size_t total = 0;
};

MessagePtr makeNotify(const std::string& type, const std::string& body) {
  const std::string text =
      "NOTIFY sip:a@h SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bKf\r\nFrom: <sip:a@h>;tag=1\r\n"
      "To: <sip:a@h>;tag=2\r\nCall-ID: x\r\nCSeq: 1 NOTIFY\r\nEvent: xcap-diff\r\nContent-Type: " +
      type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  // The explicit length keeps body bytes after a NUL. Callers test the result, since text that
  // does not parse gives a null message.
  return MessagePtr(text.data(), int(text.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  size_t documents = 0;
  XdmsResourceSubscriber::readXcapDiff(aString(input.data(), int(input.size())),
                                       [&](const aString&) { ++documents; });

  SAL::SmartPtr<Sink> sink;
  sink.attach(new Sink);
  SAL::SmartPtr<XdmsResourceSubscriber::XdmsSubscription> entry;
  entry.attach(new XdmsResourceSubscriber::XdmsSubscription(Uri("sip:alice@example.com"), "resource-lists",
                                                            sink.get(), nullptr));
  MessagePtr plain = makeNotify("application/xcap-diff+xml", input);
  if (plain) entry->onNotify(nullptr, plain);
  // The list part comes first, so the diff is found only by going past it. An input that holds its
  // own "--b" line can split or end the body early.
  const std::string multipart = "--b\r\nContent-Type: application/rlmi+xml\r\n\r\n<list/>\r\n"
                                "--b\r\nContent-Type: application/xcap-diff+xml\r\n\r\n" +
                                input + "\r\n--b--\r\n";
  MessagePtr list = makeNotify("multipart/related;boundary=b", multipart);
  if (list) entry->onNotify(nullptr, list);
  return 0;
}
