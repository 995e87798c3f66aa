// Resource-lists nodes: lists, entries and external references, read from
// and written to resource-lists documents.
#include "Enablers/Presence/impl/BuddyListEntry.h"

#include <cctype>
#include <string>
#include <unordered_map>

#include "Enablers/Presence/impl/PresenceTuple.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/OS/Mutex.h"
#include "SAL/Utils/XmlNormalizer.h"

SAL_LOG_CHANNEL(getBuddyLog, "sip.buddylist.entry")

namespace SIP {

namespace {

const char* const kListTag = "urn:ietf:params:xml:ns:resource-lists:list";
const char* const kEntryTag = "urn:ietf:params:xml:ns:resource-lists:entry";
const char* const kExternalTag = "urn:ietf:params:xml:ns:resource-lists:external";
const char* const kDisplayNameTag = "urn:ietf:params:xml:ns:resource-lists:display-name";
const char* const kRootTag = "urn:ietf:params:xml:ns:resource-lists:resource-lists";
const char* const kNameAttr = "urn:ietf:params:xml:ns:resource-lists:name";
const char* const kUriAttr = "urn:ietf:params:xml:ns:resource-lists:uri";
const char* const kAnchorAttr = "urn:ietf:params:xml:ns:resource-lists:anchor";
const char* const kLastModifiedAttr = "urn:oma:xml:xdm:xcap-directory:last-modified";

void appendLower(std::string& key, const SAL::aString& text) {
  // The cast matters for bytes above 127: where char is signed they would reach tolower as
  // negative values, which it does not accept.
  for (char c : text) key.push_back(char(std::tolower(static_cast<unsigned char>(c))));
  // The closing NUL keeps neighbouring parts apart: without it "ab" then "c" and "a" then "bc"
  // would give the same key.
  key.push_back('\0');
}

// What `equals` compares, as one text: two nodes that can be equal without
// being the same object have equal keys, and equal keys mean equal nodes.
// False for a node that equals no other object (a list with children).
bool equalityKey(BuddyListEntry& node, std::string& key) {
  const Uri* uri = nullptr;
  if (node.isEntry()) {
    uri = &node.getUri();
  } else if (node.isList()) {
    // equals compares children by object identity, so a list read with children of its own cannot
    // equal another one.
    if (node.getChildCount() != 0) return false;
    uri = &node.getUri();
  } else if (node.isExternal()) {
    uri = &node.getAnchor();
  } else {
    return false;
  }
  key.clear();
  // The type comes first so that an entry and an empty list with the same URI text get different
  // keys.
  key.push_back(char('0' + node.getType()));
  // The parts are lower-cased, so user "Bob" at host "Example" and user "bob" at host "example"
  // share one key.
  appendLower(key, uri->getScheme());
  appendLower(key, uri->getUser());
  appendLower(key, uri->getHost());
  appendLower(key, uri->getPath());
  return true;
}

// Adds a node read from a document to the nodes read so far: it takes the
// place of the one it equals, else it is appended. `index` maps the keys of
// the nodes in `children` to their positions.
void mergeChild(SAL::Array<BuddyListEntryPtr>& children, std::unordered_map<std::string, int>& index,
                const BuddyListEntryPtr& child) {
  std::string key;
  if (!equalityKey(*child, key)) {
    children.add(child);
    return;
  }
  auto found = index.find(key);
  if (found != index.end()) {
    // The new node takes the old position and the key is the same, so the index needs no update.
    // Reading A, B and then a second A leaves the second A followed by B.
    children[found->second] = child;
    return;
  }
  // The size is taken before the add, which makes it the position the child is about to get.
  // Positions stay right only while nothing else removes or inserts children during the read.
  index.emplace(std::move(key), children.getSize());
  children.add(child);
}

}  // namespace

// An entry is its own SIP URI, a list keeps its name in the host part of that URI, and an external
// reference keeps its target in m_anchor. That is why getName and the lookups by list URI read the
// host.
class BuddyListEntryImpl : public BuddyListEntry, public SipUri {
 public:
  BuddyListEntryImpl(int type, const char* name, const char* displayName, const BuddyListEntry* parent)
      : SipUri(type == TYPE_LIST || !name ? "" : name), m_type(type) {
    // A list's name is the user's text, kept whole: read as a SIP URI, a
    // name such as "friends@home" or "Who?" kept only what its host would be.
    if (type == TYPE_LIST && name && *name) setHost(SAL::aString(name));
    if (displayName) SipUri::setDisplayName(displayName);
    if (parent) m_parentName = parent->getName();
  }
  // The kind follows from the URI: a valid one makes an entry, an invalid one a list. Code that
  // needs an entry has to check the URI first, as addOrReplaceEntry does.
  BuddyListEntryImpl(const Uri& uri, const BuddyListEntry* parent)
      : SipUri(uri), m_type(uri.isValid() ? TYPE_ENTRY : TYPE_LIST) {
    // The parent's name is copied, so the parent may go away first, but renaming it later does not
    // reach its children until setParent is called again.
    if (parent) m_parentName = parent->getName();
  }
  ~BuddyListEntryImpl() override = default;

  BuddyListEntryPtr clone() const override;
  BuddyListEntryPtr findList(const char* name) const override;
  BuddyListEntryPtr findList(const SAL::aString& name) const override { return findList(name.c_str()); }
  BuddyListEntryPtr findList(const Uri& listUri) const override { return findList(listUri.getHost().c_str()); }
  bool containsUri(const Uri& uri, bool recurse) const override;
  void addChild(BuddyListEntryPtr child) override;
  // Adds without looking for an entry that already has this URI; addOrReplaceEntry is the call
  // that avoids duplicates.
  void addEntry(const Uri& uri) override { addChild(createEntry(uri, this)); }
  void removeEntry(const Uri& uri) override;
  void addOrReplaceEntry(const Uri& uri) override;
  BuddyListEntryPtr getChild(int index) const override;
  BuddyListEntryPtr findEntry(const Uri& uri) const override;
  int getListEntryUris(const char* listName, SAL::Array<Uri>& out) const override;
  int getListEntryUris(const Uri& listUri, SAL::Array<Uri>& out) const override {
    return getListEntryUris(listUri.getHost().c_str(), out);
  }
  int getEntryUris(SAL::Array<Uri>& out) const override { return getUrisOfType(TYPE_ENTRY, out); }
  int getListUris(SAL::Array<Uri>& out) const override { return getUrisOfType(TYPE_LIST, out); }
  int getChildren(SAL::Array<BuddyListEntryPtr>& out) const override;
  int getUrisOfType(int type, SAL::Array<Uri>& out) const override;
  SAL::aString getPath() const override;
  void setParent(const BuddyListEntry* parent) override {
    if (parent) m_parentName = parent->getName();
    else m_parentName.clear();
  }
  int getChildCount() const override {
    SAL::MutexLock lock(m_childrenLock);
    return m_children.getSize();
  }
  void setDisplayName(const SAL::aString& name) override { SipUri::setDisplayName(name); }
  const SAL::aString& getDisplayName() override;
  SAL::aString getUserOrNumber() const override { return Uri::getUserOrNumber(); }
  const SAL::aString& getName() const override { return getHost(); }
  void setName(const char* name) override { setHost(SAL::aString(name)); }
  bool isList() const override { return m_type == TYPE_LIST; }
  bool isEntry() const override { return m_type == TYPE_ENTRY; }
  bool isExternal() const override { return m_type == TYPE_EXTERNAL; }
  int getType() const override { return m_type; }
  void removeAllChildren() override {
    SAL::MutexLock lock(m_childrenLock);
    m_children.removeAll();
  }
  const SAL::aString& getParentName() const override { return m_parentName; }
  const HttpUri& getAnchor() const override { return m_anchor; }
  bool hasLastModified() const override { return !m_lastModified.isEmpty(); }
  bool getLastModified(SAL::Timeval& out) const override;
  // The time is kept as text, so a value read from a document is written back unchanged and is
  // parsed only when getLastModified asks for it.
  void setLastModified(const SAL::Timeval& time) override { SAL::Time::formatISO8601Date(m_lastModified, time); }
  void touchLastModified() override {
    SAL::Timeval now;
    SAL::Time::getTimeOfDay(now);
    setLastModified(now);
  }
  const SipUri& getUri() const override { return *this; }
  bool containsUriDeep(const Uri& uri, bool recurse) const override;
  TiXmlElement* toXml() override;
  TiXmlDocument* toDocument() override;
  // Lists and externals answer false whatever their URI, so the searches by URI find entries only.
  bool matchesUri(const Uri& uri) const override { return m_type == TYPE_ENTRY && matches(uri); }
  bool equals(const BuddyListEntry& other) const override;
  void emptyHook() override {}

  void setAnchorFromText(const SAL::aString& text) { m_anchor.setFromUrl(text); }
  void setAnchor(const Uri& anchor) { m_anchor = anchor; }
  void setLastModifiedText(const SAL::aString& text) { m_lastModified = text; }
  // The caller passes the same index for every child of one list, starting with an empty map and
  // an empty list.
  void appendRead(std::unordered_map<std::string, int>& index, const BuddyListEntryPtr& child) {
    SAL::MutexLock lock(m_childrenLock);
    mergeChild(m_children, index, child);
  }

 private:
  // The children as they are now: lists are read on other threads than the
  // one whose list edits change them, so readers walk a copy.
  SAL::Array<BuddyListEntryPtr> children() const {
    // The lock covers just the copying. Calls on the children, which may take their own locks,
    // then run without this one held.
    SAL::MutexLock lock(m_childrenLock);
    return m_children;
  }

  mutable SAL::Mutex m_childrenLock;
  SAL::Array<BuddyListEntryPtr> m_children SAL_GUARDED_BY(m_childrenLock);
  // Set by the constructors and not changed afterwards, so it is read without the lock.
  int32_t m_type;
  SAL::aString m_parentName;
  SAL::aString m_lastModified;
  HttpUri m_anchor;
};

// ---- creation ---------------------------------------------------------------------

BuddyListEntryPtr BuddyListEntry::createNode(int type, const char* name, const char* displayName,
                                             const BuddyListEntry* parent) {
  return SAL::adopt<BuddyListEntry>(new BuddyListEntryImpl(type, name, displayName, parent));
}

BuddyListEntryPtr BuddyListEntry::createEntry(const Uri& uri, const BuddyListEntry* parent) {
  return SAL::adopt<BuddyListEntry>(new BuddyListEntryImpl(uri, parent));
}

BuddyListEntryPtr BuddyListEntry::createList(const SAL::aString& name) { return createList(name.c_str()); }

BuddyListEntryPtr BuddyListEntry::createList(const char* name) {
  // The name also serves as the display name.
  return createNode(TYPE_LIST, name, name, nullptr);
}

BuddyListEntryPtr BuddyListEntry::createList(const Uri& uri, const BuddyListEntry* parent) {
  // Only the host and the display name of the URI are used; its scheme and user are dropped.
  return createNode(TYPE_LIST, uri.getHost().c_str(), uri.getDisplayName().c_str(), parent);
}

BuddyListEntryPtr BuddyListEntry::createExternal(const Uri& anchor, const BuddyListEntry* parent) {
  // The node is held by its concrete type until the anchor is set, because setAnchor is not part
  // of the BuddyListEntry interface.
  auto* node = new BuddyListEntryImpl(TYPE_EXTERNAL, "", nullptr, parent);
  node->setAnchor(anchor);
  return SAL::adopt<BuddyListEntry>(node);
}

BuddyListEntryPtr BuddyListEntry::createRoot() { return createNode(TYPE_LIST, "", nullptr, nullptr); }

BuddyListEntryPtr BuddyListEntry::createInstance(const TiXmlElement* element, const BuddyListEntry* parent) {
  if (!element) return nullptr;
  // Written without prefix: where the writer bound resource-lists to a
  // prefix they stand under its default namespace, or none.
  const char* name = presencexml::unprefixedAttribute(*element, kNameAttr, "name");
  const char* uri = presencexml::unprefixedAttribute(*element, kUriAttr, "uri");
  const char* anchor = presencexml::unprefixedAttribute(*element, kAnchorAttr, "anchor");
  const char* lastModified = element->Attribute(kLastModifiedAttr);
  const char* displayName = nullptr;
  if (const TiXmlElement* display = element->FirstChildElement(kDisplayNameTag)) {
    // Only a text node in first place counts as the display name; an empty element leaves it null,
    // and getDisplayName fills in a substitute when asked.
    const TiXmlNode* first = display->FirstChild();
    if (first && first->ToText()) displayName = first->Value();
  }
  const std::string& tag = element->ValueStr();
  // A list needs its name attribute, just as an entry needs a uri and an external an anchor.
  // Without it the element falls through to the warning at the end.
  if (tag == kListTag && name) {
    auto* list = new BuddyListEntryImpl(TYPE_LIST, name, displayName, parent);
    // The result takes ownership before the children are read; the raw pointer stays usable
    // because result holds the node until the return.
    BuddyListEntryPtr result = SAL::adopt<BuddyListEntry>(list);
    std::unordered_map<std::string, int> index;
    for (const TiXmlElement* child = element->FirstChildElement(); child; child = child->NextSiblingElement()) {
      // This element was already read above; passed to createInstance it would be reported as
      // unknown.
      if (child->ValueStr() == kDisplayNameTag) continue;
      // The recursion handles nested lists. A child that cannot be read gives null and is left
      // out, while its siblings are still added.
      BuddyListEntryPtr node = createInstance(child, list);
      if (node) list->appendRead(index, node);
    }
    return result;
  }
  if (tag == kEntryTag && uri) {
    auto* entry = new BuddyListEntryImpl(TYPE_ENTRY, uri, displayName, parent);
    if (lastModified) entry->setLastModifiedText(lastModified);
    return SAL::adopt<BuddyListEntry>(entry);
  }
  if (tag == kExternalTag && anchor) {
    auto* external = new BuddyListEntryImpl(TYPE_EXTERNAL, "", nullptr, parent);
    external->setAnchorFromText(anchor);
    return SAL::adopt<BuddyListEntry>(external);
  }
  SAL::logTimed(getBuddyLog, SAL::LOG_WARN, "BuddyListEntry::createInstance(): Unable to parse resource-list element '%s'",
                tag.c_str());
  return nullptr;
}

// A null element gives an empty root, not null. Direct children other than lists are passed over
// without a warning.
BuddyListEntryPtr BuddyListEntry::createFromDocument(const TiXmlElement* element) {
  BuddyListEntryPtr root = createRoot();
  if (!element) return root;
  // The cast holds because createNode always makes a BuddyListEntryImpl.
  auto* impl = static_cast<BuddyListEntryImpl*>(root.get());
  // Top-level lists are merged as well, but only empty ones: "Friends" and "friends" become one
  // node if both are empty, and stay two as soon as either has a child.
  std::unordered_map<std::string, int> index;
  for (const TiXmlElement* child = element->FirstChildElement(kListTag); child;
       child = child->NextSiblingElement(kListTag)) {
    BuddyListEntryPtr list = createInstance(child, root.get());
    if (list) impl->appendRead(index, list);
  }
  return root;
}

// ---- node operations ------------------------------------------------------------------

BuddyListEntryPtr BuddyListEntryImpl::clone() const {
  // A copy has no parent name, and the copy of a list has no children.
  switch (m_type) {
    case TYPE_LIST: {
      const SAL::aString& display = Uri::getDisplayName();
      return createNode(TYPE_LIST, display.c_str(), display.c_str(), nullptr);
    }
    case TYPE_ENTRY: {
      auto* entry = new BuddyListEntryImpl(static_cast<const Uri&>(*this), nullptr);
      // The constructor takes over only the URI, so the timestamp has to be copied separately.
      entry->m_lastModified = m_lastModified;
      return SAL::adopt<BuddyListEntry>(entry);
    }
    case TYPE_EXTERNAL:
      return createExternal(m_anchor, nullptr);
    default:
      SAL::logTimed(getBuddyLog, SAL::LOG_WARN, "BuddyListEntryImpl::clone(): Cloning type %d not supported", m_type);
      return nullptr;
  }
}

BuddyListEntryPtr BuddyListEntryImpl::findList(const char* name) const {
  // A null name is searched for as an empty one. Only direct children are looked at, and the first
  // match wins.
  const char* wanted = name ? name : "";
  for (const BuddyListEntryPtr& child : children())
    if (child->isList() && child->getName().compare(wanted) == 0) return child;
  return nullptr;
}

bool BuddyListEntryImpl::containsUri(const Uri& uri, bool recurse) const {
  for (const BuddyListEntryPtr& child : children()) {
    if (child->matchesUri(uri)) return true;
    // The nested call passes false, so the search goes one level down at most: with an entry in
    // list B inside list A, the root does not find it here, while containsUriDeep does.
    if (recurse && child->isList() && child->containsUri(uri, false)) return true;
  }
  return false;
}

// A null child is ignored. The child keeps the parent name it already has, so a moved node needs
// setParent as well.
void BuddyListEntryImpl::addChild(BuddyListEntryPtr child) {
  if (!child) return;
  const int type = child->getType();
  if (type == TYPE_LIST || type == TYPE_ENTRY || type == TYPE_EXTERNAL) {
    SAL::MutexLock lock(m_childrenLock);
    m_children.add(child);
  }
}

void BuddyListEntryImpl::removeEntry(const Uri& uri) {
  if (m_type != TYPE_LIST || !uri.isValid()) return;
  SAL::MutexLock lock(m_childrenLock);
  for (int i = 0; i < m_children.getSize(); ++i) {
    if (m_children[i]->matchesUri(uri)) {
      // Only the first match goes; further entries with the same URI stay. Returning at once also
      // means the loop never continues over shifted positions.
      m_children.removeAt(i);
      return;
    }
  }
}

void BuddyListEntryImpl::addOrReplaceEntry(const Uri& uri) {
  if (m_type != TYPE_LIST || !uri.isValid()) return;
  BuddyListEntryPtr entry = createEntry(uri, this);
  // One lock spans the search and the add, so two threads adding the same URI cannot both miss it
  // and append. The entry is built beforehand to keep the locked part short.
  SAL::MutexLock lock(m_childrenLock);
  for (int i = 0; i < m_children.getSize(); ++i) {
    if (m_children[i]->matchesUri(uri)) {
      // The old entry is replaced as a whole, so its last-modified text is lost while its position
      // is kept.
      m_children[i] = entry;
      return;
    }
  }
  m_children.add(entry);
}

BuddyListEntryPtr BuddyListEntryImpl::getChild(int index) const {
  if (m_type != TYPE_LIST) return nullptr;
  // The range check and the read share one lock, because the list may have shrunk since the caller
  // asked for the count; a stale index gives null.
  SAL::MutexLock lock(m_childrenLock);
  if (index < 0 || index >= m_children.getSize()) return nullptr;
  return m_children[index];
}

BuddyListEntryPtr BuddyListEntryImpl::findEntry(const Uri& uri) const {
  if (m_type != TYPE_LIST) return nullptr;
  for (const BuddyListEntryPtr& child : children())
    if (child->matchesUri(uri)) return child;
  return nullptr;
}

int BuddyListEntryImpl::getListEntryUris(const char* listName, SAL::Array<Uri>& out) const {
  // Cleared first, so an unknown list name gives an empty array and 0, not what the caller had in
  // it.
  out.removeAll();
  BuddyListEntryPtr list = findList(listName);
  if (list) list->getEntryUris(out);
  return out.getSize();
}

int BuddyListEntryImpl::getChildren(SAL::Array<BuddyListEntryPtr>& out) const {
  out.removeAll();
  if (m_type != TYPE_LIST) return 0;
  for (const BuddyListEntryPtr& child : children()) out.add(child);
  return out.getSize();
}

int BuddyListEntryImpl::getUrisOfType(int type, SAL::Array<Uri>& out) const {
  out.removeAll();
  if (m_type != TYPE_LIST) return 0;
  // The array receives copies of the URIs, which stay valid after the nodes are gone. For a list
  // the URI carries its name as the host.
  for (const BuddyListEntryPtr& child : children())
    if (child->getType() == type) out.add(Uri(child->getUri()));
  return out.getSize();
}

// Only the direct parent appears in the path: list "work" under "friends" gives "/friends/work"
// however deep "friends" itself lies. Without a parent name it is "/work".
SAL::aString BuddyListEntryImpl::getPath() const {
  SAL::aString tail;
  if (m_type == TYPE_LIST) tail = getHost();
  else if (m_type == TYPE_ENTRY) tail = getAddress(true);
  else return SAL::aString("INVALID");
  SAL::aString path("/");
  if (!m_parentName.isEmpty()) {
    path += m_parentName;
    path += "/";
  }
  path += tail;
  return path;
}

const SAL::aString& BuddyListEntryImpl::getDisplayName() {
  // The substitute is stored in the node, which is why this method and toXml are not const. Code
  // that must see the stored value as it is calls Uri::getDisplayName.
  if (Uri::getDisplayName().isEmpty()) {
    // A list falls back to its name. An entry uses its user part, except that a tel URI with a
    // host uses the host; an external stays without a name.
    if (m_type == TYPE_LIST) SipUri::setDisplayName(getHost());
    else if (m_type == TYPE_ENTRY) SipUri::setDisplayName(isTel() && !getHost().isEmpty() ? getHost() : getUser());
  }
  return Uri::getDisplayName();
}

bool BuddyListEntryImpl::getLastModified(SAL::Timeval& out) const {
  // Reset first, so a failed parse leaves a zero time. hasLastModified only says that there is a
  // text, not that it parses.
  out = SAL::Timeval();
  int64_t ms = 0;
  if (!parsePresenceTimestamp(m_lastModified.c_str(), ms)) {
    SAL::logTimed(getBuddyLog, SAL::LOG_WARN, "BuddyListEntryImpl::getLastModified(): Error parsing last-modified '%s'",
                  m_lastModified.c_str());
    return false;
  }
  int64_t seconds = ms / 1000;
  int64_t rest = ms % 1000;
  // Division rounds toward zero, so times before 1970 need a correction to keep the microseconds
  // from being negative: -1500 ms gives -1 and -500, which becomes -2 seconds and 500000
  // microseconds.
  if (rest < 0) {
    rest += 1000;
    seconds -= 1;
  }
  out.tv_sec = seconds;
  out.tv_usec = int32_t(rest * 1000);
  return true;
}

bool BuddyListEntryImpl::containsUriDeep(const Uri& uri, bool recurse) const {
  for (const BuddyListEntryPtr& child : children()) {
    // Passing true on makes the search reach every depth. The tree must therefore hold no cycle,
    // or the recursion would not end.
    if (recurse && child->isList() && child->containsUriDeep(uri, true)) return true;
    if (child->matchesUri(uri)) return true;
  }
  return false;
}

// The caller owns the returned element until it links it into a tree; an unknown type gives null,
// which the callers here skip.
TiXmlElement* BuddyListEntryImpl::toXml() {
  TiXmlElement* element = nullptr;
  switch (m_type) {
    case TYPE_LIST:
      element = new TiXmlElement(kListTag);
      element->SetAttribute(kNameAttr, getHost().c_str());
      // The display name goes in before the children, because the resource-lists format expects it
      // as the first element of a list.
      SAL::xmlAddTextElement(*element, kDisplayNameTag, SAL::xmlSafeText(getDisplayName()));
      for (const BuddyListEntryPtr& child : children()) {
        if (TiXmlElement* childElement = child->toXml()) element->LinkEndChild(childElement);
      }
      return element;
    case TYPE_ENTRY:
      element = new TiXmlElement(kEntryTag);
      element->SetAttribute(kUriAttr, getUriText().c_str());
      if (!m_lastModified.isEmpty()) element->SetAttribute(kLastModifiedAttr, m_lastModified.c_str());
      SAL::xmlAddTextElement(*element, kDisplayNameTag, SAL::xmlSafeText(getDisplayName()));
      return element;
    case TYPE_EXTERNAL:
      element = new TiXmlElement(kExternalTag);
      element->SetAttribute(kAnchorAttr, m_anchor.getEncodedUrl().c_str());
      return element;
    default:
      return nullptr;
  }
}

// Writes the children of this node but not the node itself, so called on the root it gives the
// whole document. The caller owns the result.
TiXmlDocument* BuddyListEntryImpl::toDocument() {
  auto* document = new TiXmlDocument();
  document->LinkEndChild(new TiXmlDeclaration("1.0", "UTF-8", ""));
  auto* root = new TiXmlElement(kRootTag);
  document->LinkEndChild(root);
  for (const BuddyListEntryPtr& child : children()) {
    if (TiXmlElement* element = child->toXml()) root->LinkEndChild(element);
  }
  // Runs once the tree is complete, so that it sees every element. The empty prefix makes
  // resource-lists the default namespace, and the last-modified attributes come under "xd".
  SAL::XmlNamespaceNormalizer normalizer;
  normalizer.setPrefix(rlns::kResourceLists, "");
  normalizer.setPrefix(rlns::kXcapDirectory, "xd");
  normalizer.declareNamespaces(*document);
  // Set after the normalizer has run and already in its prefixed form, so the normalizer does not
  // see it.
  root->SetAttribute("xmlns:xsi", rlns::kXsi);
  return document;
}

bool BuddyListEntryImpl::equals(const BuddyListEntry& other) const {
  if (other.getType() != m_type) return false;
  switch (m_type) {
    case TYPE_ENTRY:
      return matches(other.getUri());
    case TYPE_LIST: {
      if (!matches(other.getUri())) return false;
      // Working on a copy means this node's lock is free again before the other node's is taken,
      // so two threads comparing the same pair in opposite directions cannot block each other.
      const SAL::Array<BuddyListEntryPtr> mine = children();
      // Children must be the same objects in the same order. If the other list shrinks after this
      // check, getChild answers null, which differs from the stored child, and the result is
      // false.
      if (other.getChildCount() != mine.getSize()) return false;
      for (int i = 0; i < mine.getSize(); ++i)
        if (other.getChild(i).get() != mine[i].get()) return false;
      return true;
    }
    case TYPE_EXTERNAL:
      return m_anchor.matches(other.getAnchor());
    default:
      return false;
  }
}

}  // namespace SIP
