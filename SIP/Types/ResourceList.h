#pragma once
// Resource lists of requests addressed to several recipients at once
// (RFC 4826 "application/resource-lists+xml", RFC 5366 / 5368), each entry
// marked with its role through a copy-control attribute (RFC 5364).
//
// A document is a SAL::Array of SIP::ResourceList owned by the caller; lists
// are found by name ignoring case, the unnamed list has the empty name. An
// entry is a SIP::Uri whose display name becomes the entry's display-name and
// which carries its role as a URI header parameter ("CapacityAttribute" or
// "CopyControlAttribute"), never printed in the URI itself.
#include "SAL/Containers/Array.h"
#include "SAL/Containers/aString.h"
#include "SIP/Types/SimpleMessage.h"
#include "SIP/Types/SipMessage.h"
#include "SIP/Types/Uri.h"

namespace SIP {

struct ResourceList {
  SAL_RELOCATABLE(ResourceList)
  SAL::Array<Uri> entries;
  aString name;  // empty for the unnamed list
};

class ResourceLists {
 public:
  typedef SAL::Array<ResourceList> Document;

  // Role codes (makeEntry).
  enum Role {
    ROLE_TO = 1,            // capacity "to"
    ROLE_CC = 2,            // capacity "cc"
    ROLE_BCC = 3,           // capacity "bcc"
    ROLE_COPY_CONTROL_TO = 4  // copyControl "to"
  };

  static constexpr const char* kContentType = "application/resource-lists+xml";
  static constexpr const char* kNamespace = "urn:ietf:params:xml:ns:resource-lists";
  static constexpr const char* kCapacityNamespace = "urn:ietf:params:xml:ns:capacity";
  static constexpr const char* kCopyControlNamespace = "urn:ietf:params:xml:ns:copycontrol";
  static constexpr const char* kCapacityMarker = "CapacityAttribute";
  static constexpr const char* kCopyControlMarker = "CopyControlAttribute";
  // Bodies longer than this are refused by parse.
  static constexpr int kMaxDocumentSize = 256 * 1024;

  // The list with that name (ignoring case); a new empty list with that name
  // is appended when there is none. The reference stays valid until the
  // document is changed.
  static ResourceList& getList(Document& document, const aString& name);
  // A copy of the URI marked with the role (any other code: capacity marker
  // with an empty value, which writes no role attribute).
  static Uri makeEntry(const Uri& uri, int role);
  // Parses the text as a SIP URI, marks it and appends it to the named list.
  static void addEntry(Document& document, const aString& uriText, const aString& listName, int role);
  // Appends the URI, marked copyControl "to", to the unnamed list.
  static void addUri(Document& document, const Uri& uri);
  // Appends copies of all URIs, marked copyControl "to", to the unnamed list.
  static void addUris(Document& document, const SAL::Array<Uri>& uris);
  // Marks every element copyControl "to".
  static void markCopyControl(SAL::Array<Uri>& uris);

  // The XML text (declaration, resource-lists root, no white space between
  // elements).
  static aString generate(const Document& document);
  // Empties the document and reads the lists of the text. False when the text
  // is not a well-formed document (or is too large or too deeply nested).
  static bool parse(Document& document, const aString& xml);

  // The entries of the unnamed list of a body part. When parsing fails or the
  // unnamed list is empty, `out` is left as it was. Answers out's size.
  static int getRecipientsFromPart(const SimpleMessage& part, SAL::Array<Uri>& out);
  // The same for the first part of type "application/resource-lists+xml" of
  // a multipart body (anything with getPartCount() and getPart(index, out
  // SimpleMessage), such as SIP::Mime and SIP::MultipartMessage). Answers
  // out's size; out is untouched when no such part has entries.
  // The same for the multipart body of a SIP message (null: out untouched).
  static int getRecipients(const MessagePtr& message, SAL::Array<Uri>& out);
  template <class Multipart>
  static int getRecipients(const Multipart& message, SAL::Array<Uri>& out) {
    const int count = message.getPartCount();
    for (int i = 0; i < count; ++i) {
      SimpleMessage part;
      if (!message.getPart(i, part)) continue;
      if (!isResourceListPart(part)) continue;
      return getRecipientsFromPart(part, out);
    }
    return out.size();
  }

  // The part's Content-Type is "application/resource-lists+xml".
  static bool isResourceListPart(const SimpleMessage& part);
};

}  // namespace SIP
