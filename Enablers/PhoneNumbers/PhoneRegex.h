#pragma once
// PhoneRegex: the small pattern engine of the numbering-plan data.
//
// The dialect is a subset of regular expressions over digits: digits and "#",
// sets of digits and digit ranges in brackets, "\d" with an optional count
// ("\d?", "\d{n}", "\d{m,n}"), capturing "(...)" and non-capturing "(?:...)"
// groups, "|" and "?" after a character, a set or a group. Anything else does
// not compile, so placeholder texts such as "NA" give no pattern (null).
//
// A compiled pattern is a graph of nodes matched by backtracking: optional
// elements are tried before they are skipped, digit runs take the most digits
// first. Matching never allocates (except the caller's capture array) and
// keeps no state in the pattern, so one pattern may be matched from several
// threads at once.
#include <cstdint>

#include "SAL/Containers/Array.h"

// One capture group's text as a half-open range of the matched text; both
// pointers are null when the group took no part in the match.
struct RegexCapture {
  const char* start = nullptr;
  const char* end = nullptr;

  // The group took part in the match.
  bool isSet() const { return start && end && end >= start; }
  int length() const { return isSet() ? int(end - start) : 0; }
};

class PhoneRegex {
 public:
  virtual ~PhoneRegex() = default;

  // True when the whole text matches.
  virtual bool fullMatch(const char* text) const = 0;
  // Length of the first match at the start of the text in matching order; 0
  // when there is none (and for an empty match).
  virtual int prefixMatch(const char* text) const = 0;
  // Matches at the start of the text and fills `captures`: entry 0 is the
  // whole match, then the capturing groups in order of their opening
  // parenthesis. Returns the matched length, or -1 (all entries cleared).
  virtual int matchCaptures(const char* text, SAL::Array<RegexCapture>& captures) const = 0;
  // False for every compiled pattern.
  virtual bool isEmpty() const = 0;

  // A new pattern owned by the caller, or null when the text is null or does
  // not compile (logged at DEBUG on "sal.regex").
  static PhoneRegex* compile(const char* pattern);
};
