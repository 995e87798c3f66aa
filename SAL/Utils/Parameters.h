#pragma once
// Parsers and writer of name=value parameter lists: header parameters
// (";"), digest parameters (","), SDP fmtp and file-selector attributes, the
// parameters of a URI and a name-address, and HTTP form data ("&").
//
// One algorithm, with a pair separator set S, a name/value separator set E,
// a quote byte q (0 = none) and a keep-empty flag:
//  - a pair has a value only when a character of E comes before the next
//    character of S; "a=b=c" gives a the value "b=c";
//  - names are trimmed of tab, LF, CR and space at both ends; values only of
//    leading white space (trailing white space is kept);
//  - a value that starts with q runs to the next q (it may then contain
//    characters of S); without a closing q it is the rest of the text;
//  - text after a closing quote that is not S ends the parse, as does text
//    that does not continue with S (which must match whole);
//  - q is stripped from both ends of every value when q is given;
//  - a later pair of the same name replaces the earlier value (the map's key
//    comparison decides what "the same" is); an empty name is never stored.
// The parsers never fail: malformed text ends the parse early, keeping what
// was stored so far.
#include "SAL/Containers/Array.h"
#include "SAL/Containers/Map.h"
#include "SAL/Containers/aString.h"

namespace SAL {

// Name -> value, names compared without case.
typedef NoCaseMap<aString> ParameterMap;
// Name -> value, names compared exactly.
typedef Map<aString, aString> ExactParameterMap;
// Name -> every value of that name in order, names compared without case.
typedef NoCaseMap<Array<aString>> ParameterListMap;

// The general routine. assignChars is E, separatorChars S. Empty values are
// stored only when keepEmpty; an empty name skips the separator and goes on.
// When names is given it is emptied and receives every stored name in order
// of appearance (repeats included). Returns the number of map entries.
int parseParameters(const aString& text, ParameterMap& out, const char* assignChars,
                    const char* separatorChars, char quote, bool keepEmpty,
                    Array<aString>* names = nullptr);

// E "=", S ";", quote '"', empty values stored, names compared exactly
// (SDP fmtp parameters). Returns the number of entries.
int parseSemicolonParameters(const aString& text, ExactParameterMap& out);
// Older name kept for its callers.
inline int parseParameterMap(const aString& text, ExactParameterMap& out) {
  return parseSemicolonParameters(text, out);
}

// E "=", S ";", the given quote (0 = none), empty values stored, every value
// of a name kept in order; an empty name ends the parse (URI and
// name-address parameters). Returns the number of distinct names.
int parseParameterLists(const aString& text, ParameterListMap& out, char quote);
// Older name kept for its callers.
inline int parseMultiParameters(const aString& text, ParameterListMap& out, char quote) {
  return parseParameterLists(text, out, quote);
}

// E "=", S "&", no quote, empty values dropped; name and value are then
// URL-decoded ("+" is a blank, %XX a byte). Returns the number of entries.
int parseFormParameters(const aString& text, ParameterMap& out);

// Empties the output, then writes the entries in the map's iteration order
// as name, plus "=" and the value when the value is not empty, separated by
// the separator. Returns the length of the output.
template <class KT>
int writeParameters(aString& out, const Map<aString, aString, KT>& map, const char* separator) {
  out.empty();
  for (auto* pos = map.getStartPosition(); pos; pos = map.getNext(pos)) {
    if (!out.isEmpty()) {
      if (separator)
        out.append(separator);
      else
        SAL_REPORT("szSource");
    }
    out.append(pos->key);
    if (!pos->value.isEmpty()) {
      out.append('=');
      out.append(pos->value);
    }
  }
  return out.getLength();
}
// Older name kept for its callers.
template <class KT>
int joinParameters(aString& out, const Map<aString, aString, KT>& map, const char* separator) {
  return writeParameters(out, map, separator);
}

}  // namespace SAL
