#pragma once
// SIP::CPIMMessage: the CPIM wrapper (RFC 3862) of an instant message: a
// simple message without start line whose body is the inner message
// (headers and content). The CPIM and IMDN logic works on it.
#include "SAL/Containers/aString.h"
#include "SIP/Types/HeaderAccessors.h"
#include "SIP/Types/SimpleMessage.h"

namespace SIP {

class CPIMMessage : public SimpleMessage, public HeaderAccessors<CPIMMessage> {
 public:
  SIP_HEADER_ACCESSOR_USINGS(CPIMMessage)

  CPIMMessage() = default;
  CPIMMessage(const CPIMMessage& other) = default;
  CPIMMessage& operator=(const CPIMMessage& other) = default;
  // A CPIM message holding a copy of a simple message's content.
  explicit CPIMMessage(const SimpleMessage& other) : SimpleMessage(other) {}
  CPIMMessage& operator=(const SimpleMessage& other) {
    SimpleMessage::operator=(other);
    return *this;
  }
  ~CPIMMessage() override = default;

  // Headers and body without start line, checkLength false.
  bool parse(const char* text, int length);
  bool parse(const aString& text) { return parse(text.c_str(), text.getLength()); }
  using SimpleMessage::parse;

  // A header block without "Content-Type" is written without
  // "Content-Length" (its first value is removed from the message).
  void toString(aString& out) const override;

  // Parses the wire body into out (headers and body, no start line). A
  // multipart inner body is replaced by its first part's content type and
  // decoded body. False when the parse fails or a multipart body has no part.
  bool getInnerMessage(SimpleMessage& out) const;
};

}  // namespace SIP
