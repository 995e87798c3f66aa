#pragma once
// SIP::Method: a request method as a code from the fixed method table and
// the name as written (for a method outside the table the name is all there
// is). Code 14, "KEEPALIVE", is our own pseudo-method for the blank-line
// keep-alive of stream connections.
#include "SAL/Containers/aString.h"

namespace SIP {

class Method {
 public:
  enum Code : int {
    METHOD_UNKNOWN = -1,
    REGISTER = 0,
    INVITE = 1,
    ACK = 2,
    PRACK = 3,
    CANCEL = 4,
    BYE = 5,
    OPTIONS = 6,
    MESSAGE = 7,
    SUBSCRIBE = 8,
    NOTIFY = 9,
    PUBLISH = 10,
    UPDATE = 11,
    REFER = 12,
    INFO = 13,
    KEEPALIVE = 14,
    METHOD_FIRST = REGISTER,
    METHOD_LAST = KEEPALIVE,
    METHOD_COUNT = 15
  };

  // Code -1, empty name.
  Method() = default;
  // name := text; code := the first table entry equal to it without case, -1 when none.
  explicit Method(const char* text);
  explicit Method(const aString& text);
  Method(const char* text, int length);
  // The table's method of a code (code -1 and an empty name outside 0..14,
  // without a report).
  static Method fromCode(int code);

  // Looks the text up as the constructor does; false (code unchanged, name
  // replaced) when it is not in the table.
  bool setName(const char* text);
  bool setName(const aString& text) { return setName(text.c_str()); }
  // Code and table name; false and unchanged for a code outside 0..14.
  bool setCode(int code);

  int getCode() const { return m_code; }
  const aString& getName() const { return m_name; }
  // Code 0..14.
  bool isValid() const { return m_code >= METHOD_FIRST && m_code <= METHOD_LAST; }
  // REGISTER, INVITE, SUBSCRIBE or REFER.
  bool createsDialog() const { return createsDialog(m_code); }
  static bool createsDialog(int code);

  // The table name of a code; a code outside 0..14 is reported and gives
  // the empty text.
  static const aString& getName(int code);
  // The code of a name (without case), -1 when not in the table.
  static int lookup(const char* text, int length);

  bool operator==(const Method& other) const { return m_code == other.m_code && m_name == other.m_name; }
  bool operator!=(const Method& other) const { return !(*this == other); }

 private:
  int m_code = METHOD_UNKNOWN;
  aString m_name;
};

}  // namespace SIP
