#pragma once
// Typed read-only views of the header values that transactions and dialogs
// match on: Via, the addresses (From, To, Contact, Route, Record-Route), CSeq
// and Content-Type. A view points into the header value it was read from and
// copies nothing; it stays valid while that value is not changed. The SIP
// message keeps them cached (SIP::Message::viaView and the others).
#include <cstdint>
#include <cstring>

#include "SAL/Containers/aString.h"

namespace SIP {

// A run of bytes inside a header value.
struct TextView {
  const char* data = nullptr;
  int length = 0;

  bool isEmpty() const { return length == 0; }
  aString str() const { return aString(data, length); }
  // Byte equality, and equality without regard to ASCII case.
  bool equals(const char* text) const {
    const size_t n = std::strlen(text);
    return size_t(length) == n && (n == 0 || std::memcmp(data, text, n) == 0);
  }
  bool equalsNoCase(const char* text) const;
  bool operator==(const TextView& other) const {
    return length == other.length && (length == 0 || std::memcmp(data, other.data, size_t(length)) == 0);
  }
};

// The closing double quote of a quoted string whose text starts at p (just
// after the opening quote), a backslash escaping the byte after it; end when
// the string is not closed. Linear in the length, escapes or not.
const char* closingQuote(const char* p, const char* end);

// The end of the comma-list entry (of a Via, Contact, Route or another list
// header) that starts at p: the first "," outside double-quoted strings and
// outside a URI in angle brackets, a backslash inside quotes escaping the
// byte after it (the rule the parameter reader follows); end when there is
// none, also when a quote is not closed. A "<" with no ">" after it is an
// ordinary byte.
const char* listEntryEnd(const char* p, const char* end);
// The same on a text: the index of that comma from start on, or the length.
int listEntryEnd(const aString& text, int start);

// The ";name=value" parameters of a value, read on demand. Blanks (and the
// line breaks of folded lines) may stand around ";" and "=".
struct ParameterView {
  TextView text;  // from the first ";" (excluded) to the end of the parameters
  // Steps through the parameters in order: start with position 0; each call
  // gives the next name and value (quotes removed, escapes kept; empty
  // without "="), false after the last one.
  bool next(int& position, TextView& name, TextView& value) const;
  // The value of the named parameter (quotes removed); false when absent. A
  // parameter without "=" is present with an empty value.
  bool find(const char* name, TextView& value) const;
  bool has(const char* name) const {
    TextView ignored;
    return find(name, ignored);
  }
};

// One Via value (RFC 3261 section 20.42): "SIP/2.0/UDP host:port;branch=...".
// This is the one reading of a Via value: SIP::Via parses through it too.
// Linear white space, folded lines included, may stand around the "/" of the
// sent-protocol, before the sent-by, around its ":" and around ";" and "=";
// the parameters are optional (a peer of RFC 2543 sends no branch). A value
// without transport or host, with a port that is not a 16-bit number or
// with other text after the sent-by is refused. A sent-by that is an IPv6
// address without brackets (and so without port) is taken as written.
struct ViaView {
  bool valid = false;
  TextView protocol, version, transport;
  TextView host;  // an IPv6 reference keeps its brackets
  uint16_t port = 0;  // 0 when not written
  bool hasPort = false;  // a port was written
  TextView branch, received;
  bool hasRport = false;
  TextView rport;
  ParameterView parameters;

  bool parse(const char* value, int length);
};

// One name-addr or addr-spec: display name, URI and header parameters. For a
// URI written without angle brackets the parameters after it are header
// parameters.
struct AddressView {
  bool valid = false;
  TextView displayName;  // as written; a quoted name without its quotes (escapes kept)
  TextView uri;          // the URI text, without angle brackets
  TextView scheme, user, host;
  uint16_t port = 0;
  TextView uriParameters;  // after the first ";" inside the URI
  TextView tag;
  ParameterView parameters;  // the header parameters

  bool parse(const char* value, int length);
};

// "CSeq: 4711 INVITE".
struct CSeqView {
  bool valid = false;
  uint32_t number = 0;
  TextView method;
  int methodCode = -1;  // SIP::Method code, -1 for a method outside the table

  bool parse(const char* value, int length);
};

// "Content-Type: type/subtype;parameters".
struct ContentTypeView {
  bool valid = false;
  TextView type;  // "type/subtype"
  TextView mainType, subType;
  ParameterView parameters;

  bool parse(const char* value, int length);
};

}  // namespace SIP
