// Content-Disposition values (RFC 2183).
#include "SIP/Types/ContentDisposition.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "Platform/DataRoot.h"

namespace SIP {

// The data and size overload of the constructor copies exactly the bytes plainName() left, and an
// empty input returns before that call.
aString plainFileName(const aString& name) {
  if (name.isEmpty()) return aString();
  const std::string plain = Platform::plainName(std::string_view(name.c_str(), size_t(name.getLength())));
  return aString(plain.data(), int(plain.size()));
}

ContentDisposition::ContentDisposition(const char* text) { parse(aString(text)); }

ContentDisposition::ContentDisposition(const aString& text) { parse(text); }

void ContentDisposition::clear() {
  m_notInline = 0;
  m_type.empty();
  m_fileName.empty();
  m_creationDate.empty();
  m_modificationDate.empty();
  m_readDate.empty();
  m_size = 0;
  m_parameters.removeAll();
}

// Clearing first matters because each field below is set only when its parameter is present;
// otherwise a date or size from an earlier value would survive.
void ContentDisposition::parse(const aString& text) {
  clear();
  SAL::Array<aString> names;
  SAL::parseParameters(text, m_parameters, "=", ";", '"', true, &names);
  // For "attachment; filename=a.txt" the first collected name is "attachment", while filename is
  // looked up in the map.
  if (names.size() > 0) m_type = names[0];
  // A value without a type counts as inline, so only a non-empty type other than "inline" gives 1.
  m_notInline = m_type.compareNoCase("inline") == 0 || m_type.isEmpty() ? 0 : 1;
  // A peer's file name is only ever a name: folders and control bytes go.
  if (const auto* node = m_parameters.findNode("filename")) m_fileName = plainFileName(node->value);
  if (const auto* node = m_parameters.findNode("creation-date")) m_creationDate = node->value;
  if (const auto* node = m_parameters.findNode("modification-date")) m_modificationDate = node->value;
  if (const auto* node = m_parameters.findNode("read-date")) m_readDate = node->value;
  if (const auto* node = m_parameters.findNode("size")) {
    // Signed 32-bit decimal, clamped to the nearest bound.
    errno = 0;
    // Text without leading digits reads as 0. "3000000000" exceeds INT_MAX and is stored as
    // 2147483647; strtoll itself saturates on longer numbers, so they end at the same bounds.
    long long v = std::strtoll(node->value.c_str(), nullptr, 10);
    if (v > INT_MAX) v = INT_MAX;
    if (v < INT_MIN) v = INT_MIN;
    m_size = int64_t(v);
  }
}

}  // namespace SIP
