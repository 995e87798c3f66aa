// Content-Type values: the media type, its parameters and the known-type index.
#include "SIP/Types/ContentType.h"

#include <cstring>

#include "SAL/Containers/Containers.h"

#include "SIP/Types/Uri.h"

namespace SIP {

namespace {

// The position in this table is the KnownType value, so both must keep the same order: "image/png"
// stands at 8 because IMAGE_PNG is 8. A new type needs an entry here, an enum value and a higher
// KNOWN_TYPE_COUNT.
const char* const kKnownTypes[ContentType::KNOWN_TYPE_COUNT] = {
    "text/plain",   "text/html",        "application/octet-stream", "message/cpim",
    "application/im-iscomposing+xml",   "image/jpeg", "image/gif",  "image/bmp",
    "image/png",    "message/imdn+xml", "application/sdp",          "multipart/mixed",
    "multipart/related", "*"};

}  // namespace

ContentType::ContentType() : knownType(TYPE_UNKNOWN) {}

ContentType::ContentType(int knownIndex) : knownType(TYPE_UNKNOWN) {
  if (const char* name = getKnownTypeName(knownIndex)) {
    m_type = name;
    m_text = name;
    knownType = knownIndex;
  }
}

ContentType::ContentType(const char* text) : knownType(TYPE_UNKNOWN), m_text(text) { parse(); }

ContentType::ContentType(const aString& text) : knownType(TYPE_UNKNOWN), m_text(text) { parse(); }

void ContentType::setText(const char* text) {
  m_text = text ? text : "";
  parse();
}

void ContentType::setText(const aString& text) {
  m_text = text;
  parse();
}

// Everything but m_text is derived here, so each change of the text must be followed by this call.
// "text/html;charset=utf-8" gives the type "text/html", the charset "utf-8" and known type 1.
void ContentType::parse() {
  m_parameters.removeAll();
  m_charset.empty();
  const int semicolon = m_text.find(';');
  if (semicolon >= 0) {
    // The type is taken as written: a blank before ";" stays in it.
    m_type = m_text.left(semicolon);
    SAL::parseParameters(m_text.mid(semicolon + 1), m_parameters, "=", ";", '"', false);
    if (const auto* node = m_parameters.findNode("charset")) m_charset = node->value;
  } else {
    m_type = m_text;
  }
  // Reset before the search, so that a text matching no entry does not keep the index of the
  // previous one. Parameters play no part, since only m_type is compared.
  knownType = TYPE_UNKNOWN;
  for (int i = 0; i < KNOWN_TYPE_COUNT; ++i) {
    if (m_type.compareNoCase(kKnownTypes[i]) == 0) {
      knownType = i;
      break;
    }
  }
}

bool ContentType::isType(const char* text) const { return m_type.compareNoCase(text ? text : "") == 0; }

aString ContentType::getMainType() const {
  const int slash = m_type.find('/');
  return slash < 0 ? aString() : m_type.left(slash);
}

aString ContentType::getSubType() const {
  const int slash = m_type.find('/');
  return slash < 0 ? aString() : m_type.mid(slash + 1);
}

// The reference points into m_parameters when the name is found. Parsing a new text empties that
// map, so copy the value before calling setText().
const aString& ContentType::getParameter(const char* name) const {
  if (const auto* node = m_parameters.findNode(name ? name : "")) return node->value;
  return SAL::detail::scratchElement<aString>();
}

const char* ContentType::getKnownTypeName(int index) {
  if (index < 0 || index >= KNOWN_TYPE_COUNT) return nullptr;
  return kKnownTypes[index];
}

// Without a "URL" parameter the Uri is built from the empty text.
Uri ContentType::getURL() const { return Uri(getParameter("URL")); }

}  // namespace SIP
