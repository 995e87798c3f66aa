#pragma once
// json::value: one JSON value (object, array, string, bool, number, null, or
// unset). The configuration directory's answers and the contact sweep's HTTP
// answers are parsed into it and request bodies are written from it.
//
// - A value owns its payload (the member map, the element array or the
//   string) and frees it when it is cleared, retyped or destroyed.
// - The parser is recursive and over a case-sensitive SAL::TextScanner; it
//   never reports through the assert handler: it logs a warning on the
//   channel "json" and answers false. After a failure the value keeps what
//   was parsed so far; callers drop it.
// - The writer is compact (no white space) and fills a caller's buffer or an
//   aString; it escapes control bytes as \u00XX and copies bytes above 127
//   unchanged (UTF-8 passes through).
// - Numbers are written and read in the "C" locale whatever the process
//   locale is.
// - Accessors of the wrong type report through the assert handler and return
//   the payload pointer regardless: callers test the type first.
#include <cstdint>

#include "SAL/Containers/Array.h"
#include "SAL/Containers/Map.h"
#include "SAL/Containers/aString.h"

namespace json {

// The type numbers (m_type).
enum value_type : int32_t {
  object_type = 0,
  array_type = 1,
  string_type = 2,
  bool_type = 3,
  number_type = 4,
  null_type = 5,
  unset_var = 6,
};

class value;

// Members by name (case-sensitive), iterated in the map's order.
using object = SAL::Map<aString, value>;
using array = SAL::Array<value>;

class value {
 public:
  // Nesting deeper than this is refused by the parser (it would otherwise
  // recurse without bound on hostile input).
  static constexpr int kMaxDepth = 256;

  value() noexcept {}  // unset
  // A value of the given type with an empty payload (see setType).
  explicit value(value_type type);
  value(const value& other);
  value(const aString& text);
  // A null text is reported ("str") and gives the empty string.
  value(const char* text);
  value(bool b);
  value(int64_t number);
  value(int number) : value(int64_t(number)) {}
  value(double number);
  // An array holding a copy of the elements.
  value(const array& elements);
  ~value();

  // When the types differ: clear, then take the source's type; then copy the
  // payload (the whole member map or element array).
  value& operator=(const value& other);

  // ---- type --------------------------------------------------------------------
  value_type type() const { return m_type; }
  bool isset() const { return m_type != unset_var; }
  bool isObject() const { return m_type == object_type; }
  bool isArray() const { return m_type == array_type; }
  bool isString() const { return m_type == string_type; }
  bool isBool() const { return m_type == bool_type; }
  bool isNumber() const { return m_type == number_type; }
  bool isNull() const { return m_type == null_type; }
  // A number held as a 64-bit integer (false for a double).
  bool isInteger() const { return m_type == number_type && m_isInteger; }

  // No effect when the type is already that. Otherwise reports "!isset()"
  // unless the value is unset, stores the type and creates an empty payload
  // (empty map, empty array or empty string; other types get none).
  void setType(value_type type);
  // Frees the payload and makes the value unset.
  void clear();

  // ---- payload -----------------------------------------------------------------
  // Report when the type differs and return the payload pointer regardless
  // (null for a value that has none).
  object* asObject();
  const object* asObject() const;
  array* asArray();
  const array* asArray() const;
  aString* asString();
  const aString* asString() const;

  // For an object, the value under the key; otherwise, or when absent, the
  // shared unset value.
  const value& member(const char* key) const;
  const value& member(const aString& key) const;
  const value& operator[](const char* key) const { return member(key); }
  const value& operator[](const aString& key) const { return member(key); }
  // For an array and an index within 0 .. count-1, the element; otherwise the
  // shared unset value.
  const value& element(int index) const;
  const value& operator[](int index) const { return element(index); }
  // Members or elements; 0 for the other types.
  int count() const;

  // Number readers: an integer converts; a double converts with truncation
  // toward zero (saturated to the target's range, NaN gives 0). 0 for values
  // that are not numbers.
  int64_t asInt64() const;
  int32_t asInt() const;
  double asDouble() const;
  // The bool (false for values that are not bools).
  bool asBool() const { return m_type == bool_type && m_payload.b; }

  // ---- text ----------------------------------------------------------------------
  // The value as text: a string gives its text; null and unset the empty
  // string; a bool "true" or "false"; a number "%lld" or "%f"; an object or
  // an array its compact JSON text.
  aString toString() const;
  // For an object or array the compact text; for any other type an empty
  // string. The length, or -1 when writing failed.
  int dump(aString& out) const;
  // Only for an object or array (other types give 0). With a buffer, writes
  // the compact text and a final zero and returns its length, -1 when it does
  // not fit; without a buffer, returns the length estimate.
  int dump(char* buffer, int size) const;
  // The debug form on the standard output, then "\n".
  void print() const;

  // Parses one JSON text (length -1 = strlen). The value must be unset
  // ("empty()" is reported and the value cleared otherwise). False for a null
  // or empty text, malformed text, or text left over after the value.
  bool parse(const char* text, int length = -1);
  bool parse(const aString& text);

  // The payload is a pointer or a plain field; nothing points into the value.
  SAL_RELOCATABLE(value)

 private:
  friend struct Writer;
  friend struct Parser;

  union Payload {
    object* o;
    array* a;
    aString* s;
    bool b;
    int64_t i;
    double d;
  };

  Payload m_payload{};
  bool m_isInteger = false;  // number: 1 integer, 0 double
  value_type m_type = unset_var;
  bool m_borrowed = false;   // the payload is not ours to free (never set here)
};

// The shared unset value that the accessors answer when nothing matches.
const value& unsetValue();

}  // namespace json
