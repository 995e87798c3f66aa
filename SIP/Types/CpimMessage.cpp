// The CPIM wrapper message: parsing without start line, the writer that
// leaves out the length of a header block without content, and the inner
// message.
#include "SIP/Types/CpimMessage.h"

#include "SIP/Types/Multipart.h"

namespace SIP {

bool CPIMMessage::parse(const char* text, int length) { return SimpleMessage::parse("", 0, text, length, false); }

void CPIMMessage::toString(aString& out) const {
  if (!hasHeader("Content-Type") && hasHeader("Content-Length")) {
    // The removal stays in the message, as every later writer must agree.
    const_cast<CPIMMessage*>(this)->removeFirstHeaderValue("Content-Length");
  }
  SimpleMessage::toString(out);
}

bool CPIMMessage::getInnerMessage(SimpleMessage& out) const {
  const aString& body = getWireBody();
  if (!out.parse("", 0, body.c_str(), body.getLength(), false)) return false;
  if (!Mime::hasBoundary(out)) return true;
  Mime parts;
  if (!parts.parse(out) || parts.getPartCount() == 0) return false;
  const SimpleMessage& first = parts.partAt(0);
  if (first.hasHeader("Content-Type")) out.setHeader("Content-Type", first.getHeader("Content-Type"));
  out.setBody(first.getDecodedBody(), true);
  return true;
}

}  // namespace SIP
