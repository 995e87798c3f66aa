// fuzz-links: siptypes
// Fuzzes the SIP message reader: stream framing, the full parse (start line,
// headers, compact forms, comma lists, multipart and gzip bodies), writing
// the result back and reading the written text again, and the CPIM reader.
#include <cstddef>
#include <cstdint>

#include "SAL/Log/Logger.h"
#include "SIP/Types/CpimMessage.h"
#include "SIP/Types/SipMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    SAL::Logger::shutdown();  // no log output while fuzzing
    return true;
  }();
  (void)quiet;
  if (size > 65536) return 0;
  const char* text = reinterpret_cast<const char*>(data);
  const int length = int(size);

  SIP::SimpleMessage::getHeaderEnd(text, length);

  SIP::MessagePtr message(text, length);
  if (!message.isNull()) {
    SIP::Message& m = *message;
    aString out;
    m.toString(out);
    aString logText;
    m.toLogString(logText);
    m.getSummary();
    m.isValid();
    m.getCSeqMethod();
    m.isPrackAllowed();
    m.isOutOfDialogRequest();
    SIP::Via via;
    m.getTopVia(via);
    m.getTopViaBranch();
    m.joinListHeaders();
    // What we write must read back. The SMIL multipart path is taken only
    // for a header spelled exactly "Content-Type", which is how it is
    // written: a message read under another spelling may take that path when
    // read again and fail there on a body that is no multipart.
    const aString type = m.getHeader("Content-Type");
    const bool smil = type.find("smil") >= 0 && type.find("boundary=") >= 0;
    SIP::MessagePtr again(out.c_str(), out.getLength());
    if (again.isNull() && !m.isKeepAlive() && !smil) __builtin_trap();
    SIP::MessagePtr copy = SIP::MessagePtr::clone(message);
    copy->setCompactForm(!copy->getCompactForm());
    copy->toString(out);
    SIP::SimpleMessage part;
    m.getPart(0, part);
  }

  SIP::CPIMMessage cpim;
  if (cpim.parse(text, length)) {
    SIP::SimpleMessage inner;
    cpim.getInnerMessage(inner);
    aString out;
    cpim.toString(out);
  }
  return 0;
}
