// Blank-separated content-type lists.
#include "SIP/Types/ContentTypeList.h"

#include <cstring>

namespace SAL {

// The text need not end in a zero when a length is given, as the scan stays between p and end. A
// null text leaves the list empty and returns 0.
int parseContentTypeList(const char* text, int length, List<SIP::ContentType>& out) {
  out.removeAll();
  if (!text) return 0;
  if (length < 0) length = int(std::strlen(text));
  const char* p = text;
  const char* const end = text + length;
  while (p < end) {
    // "a  b" with two blanks gives three entries: "a", an empty one and "b". A single blank at the
    // end adds nothing, because the cursor is then already at the end.
    if (*p == ' ') {
      // Two blanks in a row (or a leading blank) stand for an empty entry.
      out.addTail(SIP::ContentType(""));
      ++p;
      continue;
    }
    const char* tokenEnd = static_cast<const char*>(std::memchr(p, ' ', size_t(end - p)));
    if (!tokenEnd) tokenEnd = end;
    aString token(p, int(tokenEnd - p));
    token.trim();
    out.addTail(SIP::ContentType(token));
    p = tokenEnd < end ? tokenEnd + 1 : end;
  }
  return out.size();
}

int parseContentTypeList(const aString& text, List<SIP::ContentType>& out) {
  return parseContentTypeList(text.c_str(), text.getLength(), out);
}

int joinContentTypeList(const List<SIP::ContentType>& list, aString& out) {
  out.empty();
  int count = 0;
  for (auto pos = list.getHeadPosition(); pos;) {
    const SIP::ContentType& type = list.getNext(pos);
    if (count++ > 0) out.append(' ');
    out.append(type.getText());
  }
  return count;
}

// The two sides are read differently: the type of the accepted entry stops before ";", so a sought
// text that carries parameters matches no entry.
bool acceptTypeMatches(const SIP::ContentType& accepted, const SIP::ContentType& sought) {
  return accepted.getType().compareNoCase(sought.getText()) == 0;
}

List<SIP::ContentType>::Position findAcceptType(const List<SIP::ContentType>& types,
                                                const SIP::ContentType& sought,
                                                List<SIP::ContentType>::Position start) {
  // The start node itself is tested too, so a caller looking for the next match must step past the
  // last one first.
  return types.findIf([&sought](const SIP::ContentType& accepted) { return acceptTypeMatches(accepted, sought); },
                      start);
}

}  // namespace SAL
