#pragma once
// SIP::StatusCode: a response status code (100..699), 0 when unset and -1
// for our internal "no response" (time-out) code, with the class tests and
// the standard reason texts.
#include "SAL/Containers/aString.h"

namespace SIP {

class StatusCode {
 public:
  enum : int { TIMEOUT = -1, UNSET = 0 };

  StatusCode() = default;
  // A code outside -1 and 100..699 is stored as 0.
  explicit StatusCode(int code) : m_code(isValidCode(code) ? code : 0) {}

  // The text read as a signed decimal (trailing text ignored); -1 and
  // 100..699 are stored and give true, anything else stores 0 and gives false.
  bool parse(const char* text);
  bool parse(const aString& text) { return parse(text.c_str()); }
  void clear() { m_code = 0; }
  // Stores -1 or 100..699 and gives true; anything else stores 0, false.
  bool set(int code) {
    m_code = isValidCode(code) ? code : 0;
    return isValidCode(code);
  }
  // The code in decimal.
  aString toString() const;
  int getCode() const { return m_code; }
  bool isSet() const { return m_code != 0; }

  // Class tests on code / 100 (truncating toward zero, so -1 is class 0).
  bool isProvisional() const { return m_code / 100 == 1; }
  bool isSuccessful() const { return isSuccessful(m_code); }
  bool isRedirect() const { return m_code / 100 == 3; }
  bool isClientError() const { return m_code / 100 == 4; }
  bool isFailure() const { return m_code / 100 >= 4; }
  bool isFinal() const { return m_code >= 200; }
  bool isBelow300() const { return m_code >= 100 && m_code < 300; }
  static bool isSuccessful(int code) { return code / 100 == 2; }

  // -1 or 100..699.
  static bool isValidCode(int code) { return code == -1 || (code >= 100 && code <= 699); }

  // The standard reason text of the code, the empty text for codes without one.
  const char* getReasonPhrase() const { return getReasonPhrase(m_code); }
  static const char* getReasonPhrase(int code);

 private:
  int m_code = 0;
};

}  // namespace SIP
