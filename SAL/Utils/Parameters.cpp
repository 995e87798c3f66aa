// Parsers of name=value parameter lists (see Parameters.h for the rules).
#include "SAL/Utils/Parameters.h"

#include <cstring>

#include "SAL/Utils/TextScanner.h"
#include "SAL/Utils/Web.h"

namespace SAL {

namespace {

const char kWhitespace[] = "\t\n\r ";

// With "a=1;;b=2" the second pass finds an empty name before the second ";". SkipSeparator steps
// over that ";" and still stores b, while EndParse stops with only a stored.
enum class OnEmptyName { SkipSeparator, EndParse };

// The one parse loop. store(name, value) records a pair.
template <class Store>
void parseList(const aString& text, const char* assignChars, const char* separatorChars, char quote,
               bool keepEmpty, OnEmptyName onEmptyName, Store store) {
  // The callers empty their outputs before this runs, so a missing or empty set gives an empty
  // map, not the entries of an earlier call.
  if (!assignChars || !separatorChars || !*assignChars || !*separatorChars) return;
  TextScanner scanner(text);
  aString name;
  aString value;
  for (;;) {
    // 1. A pair has a value only when E comes before the next S.
    const int e = scanner.findAnyOf(assignChars);
    int s = scanner.findAnyOf(separatorChars);
    if (s < 0) s = scanner.remaining();
    // Both offsets count from the cursor. In "a;b=c" E is at 3 and S at 1, so the name ends at ";"
    // and the "=" is left for b.
    const char* nameEnd = (e < 0 || e > s) ? separatorChars : assignChars;

    // 2./3. The name, trimmed at both ends.
    bool haveName = scanner.readUntilAny(nameEnd, name);
    if (haveName) {
      name.trim(kWhitespace);
      haveName = !name.isEmpty();
    }
    if (!haveName) {
      if (onEmptyName == OnEmptyName::EndParse) return;
    } else {
      // 4. The value.
      value.empty();
      if (scanner.skipString(assignChars)) {
        if (quote != 0 && !scanner.atEnd() && scanner.peek() == quote) {
          scanner.advance();
          const char* start = scanner.current();
          const char* close =
              static_cast<const char*>(std::memchr(start, quote, size_t(scanner.remaining())));
          if (close) {
            value.assign(start, int(close - start));
            scanner.setCurrent(close + 1);
          } else {
            // No closing quote: the rest of the text.
            value.assign(start, scanner.remaining());
            value.trimLeft(kWhitespace);
            scanner.setCurrent(scanner.end());
          }
        } else {
          if (scanner.readUntilAny(separatorChars, value)) value.trimLeft(kWhitespace);
        }
      }
      // 5.-8.
      if (!value.isEmpty() || keepEmpty) {
        // A blank before the quote sends a value through the unquoted branch, so in a= "x" the
        // quotes come off only here.
        if (quote != 0) {
          value.trimLeft(quote);
          value.trimRight(quote);
        }
        store(name, value);
      }
    }
    // 9. Only a whole separator text continues the list.
    if (!scanner.skipString(separatorChars)) return;
  }
}

}  // namespace

int parseParameters(const aString& text, ParameterMap& out, const char* assignChars,
                    const char* separatorChars, char quote, bool keepEmpty, Array<aString>* names) {
  out.removeAll();
  if (names) names->setSize(0);
  parseList(text, assignChars, separatorChars, quote, keepEmpty, OnEmptyName::SkipSeparator,
            [&](const aString& name, const aString& value) {
              out[name] = value;
              if (names) names->add(name);
            });
  // Can be less than the length of names: "a=1;A=2" leaves one entry but two names.
  return int(out.getCount());
}

int parseSemicolonParameters(const aString& text, ExactParameterMap& out) {
  out.removeAll();
  parseList(text, "=", ";", '"', true, OnEmptyName::SkipSeparator,
            [&](const aString& name, const aString& value) { out[name] = value; });
  return int(out.getCount());
}

int parseParameterLists(const aString& text, ParameterListMap& out, char quote) {
  out.removeAll();
  // For "a=1;a=2;b" the result is 2: a holds "1" and "2", and b holds one empty value.
  parseList(text, "=", ";", quote, true, OnEmptyName::EndParse,
            [&](const aString& name, const aString& value) { out[name].add(value); });
  return int(out.getCount());
}

int parseFormParameters(const aString& text, ParameterMap& out) {
  out.removeAll();
  // Decoding must wait until the list is split: "x=1%262&y=3" gives x the value "1&2", where
  // decoding first would cut it at the new "&". It also comes after trimming, so a leading "+"
  // survives as a blank.
  parseList(text, "=", "&", 0, false, OnEmptyName::SkipSeparator,
            [&](const aString& name, const aString& value) {
              out[urlDecode(name.c_str())] = urlDecode(value.c_str());
            });
  return int(out.getCount());
}

}  // namespace SAL
