#pragma once
// The RLMI part of a resource-list NOTIFY (RFC 4662, "application/rlmi+xml"):
// the list's URI and names, and for each resource its URI with the state and
// reason of its first instance. The presence manager and the RCS watcher-info
// manager read list NOTIFYs through it. A plain value.
#include "SAL/Containers/Array.h"
#include "SAL/Containers/aString.h"

namespace SIP {

struct RlmiResource {
  SAL_RELOCATABLE(RlmiResource)
  aString uri;
  // Of the first instance ("active", "pending", "terminated"); empty
  // without an instance.
  aString state;
  // Of the first instance ("rejected", ...); empty when absent.
  aString reason;
};

struct RlmiDocument {
  aString uri;
  SAL::Array<aString> names;
  SAL::Array<RlmiResource> resources;

  // Reads the text (through the document limits of the XML reader); false,
  // the document emptied, when it is not XML or has no root element.
  // Element names are compared in the RLMI namespace whatever prefix the
  // text gives it; an attribute is read with the RLMI prefix or without one.
  bool parse(const aString& text);
  void clear();
};

}  // namespace SIP
