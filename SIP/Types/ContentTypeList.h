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

}  // namespace SAL
