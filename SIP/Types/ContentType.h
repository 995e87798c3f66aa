#pragma once
// SIP::ContentType: the value of a "Content-Type" header (RFC 2045 media
// type with its parameters), with a small table of the media types the
// system recognises by index.
#include "SAL/Containers/aString.h"
#include "SAL/Utils/Parameters.h"

namespace SIP {

class Uri;

class ContentType {
 public:
  // Indexes of the known media types (the `knownType` member).
  enum KnownType {
    TYPE_UNKNOWN = -1,
    TEXT_PLAIN = 0,
    TEXT_HTML = 1,
    APPLICATION_OCTET_STREAM = 2,
    MESSAGE_CPIM = 3,
    APPLICATION_IM_ISCOMPOSING_XML = 4,
    IMAGE_JPEG = 5,
    IMAGE_GIF = 6,
    IMAGE_BMP = 7,
    IMAGE_PNG = 8,
    MESSAGE_IMDN_XML = 9,
    APPLICATION_SDP = 10,
    MULTIPART_MIXED = 11,
    MULTIPART_RELATED = 12,
    ANY = 13,
    KNOWN_TYPE_COUNT = 14
  };

  // Empty: no text, known type -1.
  ContentType();
  // The table's name of a known index as type and text, no parameters. An
  // index outside the table gives an empty value.
  explicit ContentType(int knownIndex);
  // Parses the header value.
  ContentType(const char* text);
  ContentType(const aString& text);
  ContentType(const ContentType& other) = default;
  ContentType& operator=(const ContentType& other) = default;
  ~ContentType() = default;

  // Replaces the text and parses it again.
  void setText(const char* text);
  void setText(const aString& text);

  const aString& getText() const { return m_text; }
  const aString& getType() const { return m_type; }
  const aString& getCharset() const { return m_charset; }
  int getKnownType() const { return knownType; }
  const SAL::ParameterMap& getParameters() const { return m_parameters; }

  // The type equals the text without regard to case.
  bool isType(const char* text) const;
  bool isNotType(const char* text) const { return !isType(text); }
  bool isEmpty() const { return m_text.isEmpty(); }

  // "text" of "text/plain" (empty without "/"), and "plain".
  aString getMainType() const;
  aString getSubType() const;

  // The parameter's value (names without case), or the empty text.
  const aString& getParameter(const char* name) const;

  // The URI held by the "URL" parameter (message/external-body).
  Uri getURL() const;

  // The table's name of a known index; null outside 0..13.
  static const char* getKnownTypeName(int index);

  // Index of the media type in the known-type table (read directly by callers).
  int knownType;

 private:
  void parse();

  SAL::ParameterMap m_parameters;
  aString m_charset;
  aString m_type;
  aString m_text;
};

}  // namespace SIP
