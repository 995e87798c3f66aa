// fuzz-links: sipua
// Fuzzes the reg-event reader: the input is split in two documents that go
// to one parser as successive NOTIFY bodies (full and partial, same and
// other Call-ID), so that applying one document to the contacts of another
// is covered too.
#include <cstddef>
#include <cstdint>
#include <string>

#include "SIP/UA/RegInfoNotifyParser.h"

namespace {

SIP::MessagePtr makeNotify(const std::string& body, const char* callId) {
  std::string text =
      "NOTIFY sip:a@h SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bKf\r\nFrom: <sip:a@h>;tag=1\r\n"
      "To: <sip:a@h>;tag=2\r\nCall-ID: " +
      std::string(callId) +
      "\r\nCSeq: 1 NOTIFY\r\nEvent: reg\r\nContent-Type: application/reginfo+xml\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  return SIP::MessagePtr(text.data(), int(text.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t cut = input.find('\x01');
  const std::string first = input.substr(0, cut);
  const std::string second = cut == std::string::npos ? input : input.substr(cut + 1);

  SAL::SmartPtr<SIP::RegInfoNotifyParser> parser = SIP::RegInfoNotifyParser::create();
  SIP::MessagePtr a = makeNotify(first, "one");
  SIP::MessagePtr b = makeNotify(second, (size & 1) ? "one" : "two");
  parser->onNotify(nullptr, a);
  parser->onNotify(nullptr, b);
  parser->onSubscriptionTerminated(nullptr, a);
  for (int i = 0; i < parser->getContacts().size(); ++i) {
    const SIP::RegInfoContact& c = parser->getContacts()[i];
    if (c.m_nEvent < 0 || c.m_nEvent > 9 || c.m_nState < 0 || c.m_nState > 2) __builtin_trap();
  }
  return 0;
}
