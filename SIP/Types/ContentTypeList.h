#pragma once
// Blank-separated lists of content types ("accept-types: text/plain
// message/cpim").
#include "SAL/Containers/List.h"
#include "SAL/Containers/aString.h"
#include "SIP/Types/ContentType.h"

namespace SAL {

// Empties the list, then reads the text with the blank as separator: a blank
// at the cursor adds an empty content type; otherwise the token up to the
// next blank, trimmed, is parsed and added at the tail and the blank after it
// is consumed. length -1 means up to the terminating zero. Returns the number
// of elements.
int parseContentTypeList(const char* text, int length, List<SIP::ContentType>& out);
int parseContentTypeList(const aString& text, List<SIP::ContentType>& out);

// Empties the output, then appends each element's full text, with one blank
// between two elements. Returns the number of elements.
int joinContentTypeList(const List<SIP::ContentType>& list, aString& out);

// Whether an entry of an accept-types list covers the sought Content-Type:
// the entry's media type (its text before any ";") equals the sought full
// text without regard to case (RFC 2045 media types ignore case), whichever
// side is written in capitals. An accepted "text/plain;charset=utf-8" covers
// a sought "text/plain"; a wildcard covers only the same wildcard ("*" and
// "*", "application/*" and "application/*").
bool acceptTypeMatches(const SIP::ContentType& accepted, const SIP::ContentType& sought);
// The accept-type search: the first node from the start node on whose
// element covers the sought type, or null. A null start node is reported as
// "Pos" (callers check for an empty list first).
List<SIP::ContentType>::Position findAcceptType(const List<SIP::ContentType>& types,
                                                const SIP::ContentType& sought,
                                                List<SIP::ContentType>::Position start);
// The same from the head; null for an empty list, without a report.
inline List<SIP::ContentType>::Position findAcceptType(const List<SIP::ContentType>& types,
                                                       const SIP::ContentType& sought) {
  return types.isEmpty() ? nullptr : findAcceptType(types, sought, types.getHeadPosition());
}

}  // namespace SAL
