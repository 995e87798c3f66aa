#pragma once
// The resource-lists documents (RFC 4826) the presence enabler keeps on the
// XDM server, in memory: one node class for every node of such a document.
// A node is a list (a name held as the host part of its URI, a display name
// and ordered children), an entry (one contact URI with a display name and an
// optional XDM last-modified stamp) or an external reference (an XCAP anchor
// pointing at a list of another document). The root of a document is a list
// with an empty name whose children are the document's top-level lists.
//
// Element and attribute names are read and written in the normalised form
// "<namespace URI>:<local name>" (SAL::XmlNamespaceNormalizer): the caller
// normalises a parsed document before handing its elements here, and
// toDocument() gives its result the prefixes and declarations.
//
// A node takes no lock: a tree is used by whoever holds it.
#include <cstdint>

#include <tinyxml.h>

#include "SAL/Containers/Array.h"
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SAL/OS/Time.h"
#include "SIP/Types/Uri.h"

namespace SIP {

namespace rlns {
inline constexpr const char* kResourceLists = "urn:ietf:params:xml:ns:resource-lists";
inline constexpr const char* kXcapDirectory = "urn:oma:xml:xdm:xcap-directory";
inline constexpr const char* kXsi = "http://www.w3.org/2001/XMLSchema-instance";
}  // namespace rlns

class BuddyListEntry;
using BuddyListEntryPtr = SAL::SmartPtr<BuddyListEntry>;

class BuddyListEntry : public virtual RefCounter {
 public:
  enum Type : int32_t { TYPE_LIST = 1, TYPE_ENTRY = 2, TYPE_EXTERNAL = 3 };

  // A copy of this node alone: a list without children named after the
  // source's display name, an entry from the source URI keeping its stamp, an
  // external with the anchor. No parent. Null for any other kind.
  virtual BuddyListEntryPtr clone() const = 0;
  // First direct child list whose name equals the name exactly.
  virtual BuddyListEntryPtr findList(const char* name) const = 0;
  virtual BuddyListEntryPtr findList(const SAL::aString& name) const = 0;
  virtual BuddyListEntryPtr findList(const Uri& listUri) const = 0;
  // A direct child entry matches the URI; with recurse also an entry among
  // the direct children of a direct child list (one level only).
  virtual bool containsUri(const Uri& uri, bool recurse) const = 0;
  // Appends a list, entry or external child (no duplicate check).
  virtual void addChild(BuddyListEntryPtr child) = 0;
  // Appends a node made from the URI with this node as parent (an entry when
  // the URI is valid, else a list).
  virtual void addEntry(const Uri& uri) = 0;
  // List only, valid URI only: removes the first child entry matching it.
  virtual void removeEntry(const Uri& uri) = 0;
  // List only, valid URI only: a new entry from the URI takes the place of
  // the first matching child entry, or is appended.
  virtual void addOrReplaceEntry(const Uri& uri) = 0;
  // List only: the child at the index, or null.
  virtual BuddyListEntryPtr getChild(int index) const = 0;
  // List only: the first child entry matching the URI, or null.
  virtual BuddyListEntryPtr findEntry(const Uri& uri) const = 0;
  // The entry URIs of the named child list (out emptied first); the count.
  virtual int getListEntryUris(const char* listName, SAL::Array<Uri>& out) const = 0;
  virtual int getListEntryUris(const Uri& listUri, SAL::Array<Uri>& out) const = 0;
  virtual int getEntryUris(SAL::Array<Uri>& out) const = 0;
  virtual int getListUris(SAL::Array<Uri>& out) const = 0;
  // List only: every child (out emptied first); the count.
  virtual int getChildren(SAL::Array<BuddyListEntryPtr>& out) const = 0;
  // List only: the identity URIs of the direct children of that kind.
  virtual int getUrisOfType(int type, SAL::Array<Uri>& out) const = 0;
  // "/name" or "/parent/name" for a list, "/address" or "/parent/address"
  // for an entry, "INVALID" for an external.
  virtual SAL::aString getPath() const = 0;
  // The parent's name becomes this node's parent name (null: empty).
  virtual void setParent(const BuddyListEntry* parent) = 0;
  virtual int getChildCount() const = 0;
  virtual void setDisplayName(const SAL::aString& name) = 0;
  // The display name; when empty it is first filled in with the list name,
  // or with the entry's user part (a tel URI's number).
  virtual const SAL::aString& getDisplayName() = 0;
  virtual SAL::aString getUserOrNumber() const = 0;
  virtual const SAL::aString& getName() const = 0;
  virtual void setName(const char* name) = 0;
  virtual bool isList() const = 0;
  virtual bool isEntry() const = 0;
  virtual bool isExternal() const = 0;
  virtual int getType() const = 0;
  virtual void removeAllChildren() = 0;
  virtual const SAL::aString& getParentName() const = 0;
  virtual const HttpUri& getAnchor() const = 0;
  virtual bool hasLastModified() const = 0;
  // The stamp as seconds and microseconds; false (out zero) when unreadable.
  virtual bool getLastModified(SAL::Timeval& out) const = 0;
  virtual void setLastModified(const SAL::Timeval& time) = 0;
  virtual void touchLastModified() = 0;
  virtual const SipUri& getUri() const = 0;
  // Any entry matching the URI among the children, and with recurse in the
  // child lists at any depth.
  virtual bool containsUriDeep(const Uri& uri, bool recurse) const = 0;
  // The node as a resource-lists element (a list with its subtree); the
  // caller owns it. Null for another kind.
  virtual TiXmlElement* toXml() = 0;
  // A whole resource-lists document of this node's children, prefixed and
  // declared; the caller owns it.
  virtual TiXmlDocument* toDocument() = 0;
  // An entry whose URI matches.
  virtual bool matchesUri(const Uri& uri) const = 0;
  // Same kind and: entries with matching URIs; lists with matching names
  // and the very same child objects in order; externals with matching anchors.
  virtual bool equals(const BuddyListEntry& other) const = 0;
  virtual void emptyHook() = 0;

  // ---- creation ---------------------------------------------------------------
  // A node made from a URI: an entry when the URI is valid, else a list.
  static BuddyListEntryPtr createEntry(const Uri& uri, const BuddyListEntry* parent);
  // A list named and displayed as `name`, without parent.
  static BuddyListEntryPtr createList(const SAL::aString& name);
  static BuddyListEntryPtr createList(const char* name);
  // A list named after the URI's host with the URI's display name.
  static BuddyListEntryPtr createList(const Uri& uri, const BuddyListEntry* parent);
  static BuddyListEntryPtr createExternal(const Uri& anchor, const BuddyListEntry* parent);
  static BuddyListEntryPtr createRoot();
  // Any kind from the name text (list name, entry URI, or "" for an
  // external) and an optional display name.
  static BuddyListEntryPtr createNode(int type, const char* name, const char* displayName,
                                      const BuddyListEntry* parent);
  // One node with its subtree from a normalised resource-lists element; null
  // when the element is null or cannot be read.
  static BuddyListEntryPtr createInstance(const TiXmlElement* element, const BuddyListEntry* parent);
  // A new root holding the list children of a resource-lists root element
  // (always a root, empty for a null element).
  static BuddyListEntryPtr createFromDocument(const TiXmlElement* element);
};

}  // namespace SIP
