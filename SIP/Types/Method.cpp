// Request methods: the fixed method table and its lookups.
#include "SIP/Types/Method.h"

#include <cstring>

#include "SAL/Containers/Map.h"
#include "SAL/Log/Assert.h"

namespace SIP {

namespace {

// Maps request method names to small integer codes and back, through one fixed table whose row
// numbers are the codes. Constructors and setName go from text to code by a linear search without
// case, while fromCode and setCode go from code to the table's spelling. Text outside the table
// keeps its name and gets code -1 on construction. The names are held in the same order in two
// arrays, so a new method has to be added to both and to the enum in the header.
const char* const kMethodNames[Method::METHOD_COUNT] = {"REGISTER", "INVITE",  "ACK",     "PRACK",    "CANCEL",
                                                        "BYE",      "OPTIONS", "MESSAGE", "SUBSCRIBE", "NOTIFY",
                                                        "PUBLISH",  "UPDATE",  "REFER",   "INFO",     "KEEPALIVE"};

// Each name as a static string text: a method read or made in its usual
// spelling shares it instead of allocating.
using StaticName = SAL::StaticText<16>;
struct StaticNames {
  StaticName names[Method::METHOD_COUNT];
  constexpr StaticNames() : names{} {
    const char* const source[Method::METHOD_COUNT] = {"REGISTER", "INVITE",  "ACK",     "PRACK",    "CANCEL",
                                                      "BYE",      "OPTIONS", "MESSAGE", "SUBSCRIBE", "NOTIFY",
                                                      "PUBLISH",  "UPDATE",  "REFER",   "INFO",     "KEEPALIVE"};
    for (int i = 0; i < Method::METHOD_COUNT; ++i) names[i] = StaticName(source[i]);
  }
};
constexpr StaticNames kStaticNames{};

aString staticName(int code) { return kStaticNames.names[code].str(); }

const aString& methodName(int code) {
  // Built on the first call and kept until the program ends, so the references handed out by
  // getName stay valid.
  static const aString* const names = [] {
    static aString table[Method::METHOD_COUNT];
    for (int i = 0; i < Method::METHOD_COUNT; ++i) table[i] = kMethodNames[i];
    return table;
  }();
  return names[code];
}

const aString& emptyText() {
  static const aString empty;
  return empty;
}

}  // namespace

int Method::lookup(const char* text, int length) {
  if (!text || length <= 0) return METHOD_UNKNOWN;
  for (int i = 0; i < METHOD_COUNT; ++i) {
    const StaticName& name = kStaticNames.names[i];
    // Comparing the length first keeps a prefix from matching: "INV" is not INVITE.
    if (name.header.nLength == length && SAL::equalNoCase(name.chars, size_t(length), text, size_t(length))) return i;
  }
  return METHOD_UNKNOWN;
}

Method::Method(const char* text) : Method(text, text ? int(std::strlen(text)) : 0) {}

Method::Method(const aString& text) : m_code(lookup(text.c_str(), text.getLength())), m_name(text) {}

Method::Method(const char* text, int length) : m_code(lookup(text, length)) {
  // The search ignored case but this comparison does not: "INVITE" takes the shared text, while
  // "invite" gets code 1 and keeps its own spelling.
  if (m_code != METHOD_UNKNOWN && std::memcmp(kStaticNames.names[m_code].chars, text, size_t(length)) == 0)
    m_name = staticName(m_code);
  else if (text && length > 0)
    m_name.assign(text, length);
}

Method Method::fromCode(int code) {
  Method method;
  if (code >= METHOD_FIRST && code <= METHOD_LAST) {
    method.m_code = code;
    method.m_name = staticName(code);
  }
  return method;
}

bool Method::setName(const char* text) {
  m_name = text ? text : "";
  const int code = lookup(m_name.c_str(), m_name.getLength());
  if (code == METHOD_UNKNOWN) return false;
  m_code = code;
  return true;
}

bool Method::setCode(int code) {
  // As unsigned, -1 becomes a huge value, so this one comparison refuses both negative codes and
  // those above 14.
  if (unsigned(code) > unsigned(METHOD_LAST)) return false;
  m_code = code;
  m_name = methodName(code);
  return true;
}

bool Method::createsDialog(int code) { return code == REGISTER || code == INVITE || code == SUBSCRIBE || code == REFER; }

const aString& Method::getName(int code) {
  if (code < METHOD_FIRST || code > METHOD_LAST) {
    SAL_REPORT("(nMethod>=METHOD_FIRST) && (nMethod<=METHOD_LAST)");
    return emptyText();
  }
  return methodName(code);
}

}  // namespace SIP
