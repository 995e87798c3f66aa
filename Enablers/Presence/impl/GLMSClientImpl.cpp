// The XDMS list client: document and node URIs, list names and RLS URIs,
// the task queue, list-change listeners, the list cache, and the default
// resource-lists and rls-services documents with their checks and the RLS
// 409 repair.
#include "Enablers/Presence/impl/GLMSClientImpl.h"

#include <cctype>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "Enablers/Presence/impl/PresenceMode.h"
#include "Enablers/Presence/impl/XdmsTasks.h"
#include "SAL/Log/Assert.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/OS/File.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SAL/Utils/Digest.h"
#include "SAL/Utils/XmlNormalizer.h"
#include "SIP/Protocols/XCAPClient.h"

// Keeps a user's contact lists on an XCAP server in step with memory: it builds the URIs of
// documents and nodes, queues the operations on them and holds the last documents read. Public
// operations become task objects, and queueTask starts one when nothing runs while taskComplete
// starts the next. Results stored by storeResourceLists and storeRLSServices feed the lookups, the
// checks and the builders of default documents. The RLS URI of a list is computed once by
// getRLSUri and may later be replaced by the server's choice, which changes the node URIs derived
// from it. Separate locks guard the tasks, the documents with the RLS URIs, and the listeners;
// tasks and listeners are called with none of these held.
SAL_LOG_CHANNEL(getLog, "sip.stack.glmsclient")

namespace SIP {

namespace {

// These names are in the normalised form, namespace URI, colon and local name. They match elements
// only after XmlNamespaceNormalizer has run over a parsed document, and a built document needs
// declareNamespaces before it is sent.
const char* const kRlsNs = "urn:ietf:params:xml:ns:rls-services";
const char* const kRlsServices = "urn:ietf:params:xml:ns:rls-services:rls-services";
const char* const kRlsService = "urn:ietf:params:xml:ns:rls-services:service";
const char* const kRlsResourceList = "urn:ietf:params:xml:ns:rls-services:resource-list";
const char* const kRlsPackages = "urn:ietf:params:xml:ns:rls-services:packages";
const char* const kRlsPackage = "urn:ietf:params:xml:ns:rls-services:package";
const char* const kRlsUriAttr = "urn:ietf:params:xml:ns:rls-services:uri";
const char* const kXcapErrorUniqueness = "urn:ietf:params:xml:ns:xcap-error:uniqueness-failure";
const char* const kXcapErrorExists = "urn:ietf:params:xml:ns:xcap-error:exists";
const char* const kXcapErrorAltValue = "urn:ietf:params:xml:ns:xcap-error:alt-value";
const char* const kXcapErrorField = "urn:ietf:params:xml:ns:xcap-error:field";

std::string toStd(const SAL::aString& s) { return std::string(s.c_str(), size_t(s.getLength())); }

// The element's first child text, or "".
SAL::aString childText(const TiXmlElement* element, const char* name) {
  return SAL::xmlElementText(element ? element->FirstChildElement(name) : nullptr);
}

// A service element: uri, resource-list, packages/package "presence".
TiXmlElement* serviceElement(const SipUri& rlsUri, const HttpUri& listUri) {
  // The caller owns the element until it links it into a document. The list URL is written in its
  // encoded form, the same form checkRLSServicesDoc compares with.
  auto* service = new TiXmlElement(kRlsService);
  service->SetAttribute("uri", rlsUri.getUriText().c_str());
  SAL::xmlAddTextElement(*service, kRlsResourceList, listUri.getEncodedUrl());
  auto* packages = new TiXmlElement(kRlsPackages);
  service->LinkEndChild(packages);
  SAL::xmlAddTextElement(*packages, kRlsPackage, SAL::aString("presence"));
  return service;
}

}  // namespace

// ---- construction -----------------------------------------------------------------------

SAL::SmartPtr<PresenceXdmsClientImpl> PresenceXdmsClientImpl::createInstance(HTTPTransport*,
                                                                           XCAPAuthenticatingClient* xcap) {
  return SAL::adopt(new PresenceXdmsClientImpl(xcap));
}

PresenceXdmsClientImpl::PresenceXdmsClientImpl(XCAPAuthenticatingClient* xcap) : m_xcap(xcap) {
  // The pointer must not be null: the URI builders call getRootUri on it without a further test.
  SAL_ASSERT_MSG(xcap != nullptr, "xcap");
}

PresenceXdmsClientImpl::~PresenceXdmsClientImpl() {
  SAL_LOG_INFO(getLog, "~GLMSClient()");
  {
    SAL::MutexLock lock(m_listenerLock);
    m_listListeners.removeAll();
  }
  // Takes the task lock itself, and runs before the document lock is taken so that the two are not
  // nested here.
  dropTasks();
  SAL::MutexLock lock(m_docLock);
  m_rlsUris.clear();
  m_resourceListsXml.clear();
  m_rlsServicesXml.clear();
  m_resourceLists.clear();
}

// Forgets listeners, documents and RLS URIs but, unlike the destructor, leaves queued and running
// tasks in place. RLS URIs adopted from the server are lost too, so getRLSUri computes them from
// the template again.
void PresenceXdmsClientImpl::reset() {
  {
    SAL::MutexLock lock(m_listenerLock);
    m_listListeners.removeAll();
  }
  SAL::MutexLock lock(m_docLock);
  m_rlsUris.clear();
  m_resourceListsXml.clear();
  m_rlsServicesXml.clear();
  m_resourceLists.clear();
}

// The map key for an identity's documents. Lower-casing makes spellings that differ in case share
// one entry; getXui, which goes into the server URIs, keeps the case.
std::string PresenceXdmsClientImpl::key(const Uri& uri) {
  std::string k = toStd(uri.getAddress(true));
  // The cast matters for bytes above 127: a negative char passed to std::tolower is undefined
  // behaviour.
  for (char& c : k) c = char(std::tolower(static_cast<unsigned char>(c)));
  return k;
}

// ---- URIs ------------------------------------------------------------------------------

SAL::aString PresenceXdmsClientImpl::getXui(const Uri& identityUri) { return identityUri.getAddress(true); }

bool PresenceXdmsClientImpl::isAddressableListName(const SAL::aString& name) {
  // A slash would split the name into two path steps and brackets would end the predicate early.
  // One kind of quote is fine, since the value can be enclosed in the other kind; with both kinds
  // there is no way left to quote it. So O'Neil passes and a"b'c does not.
  return !name.isEmpty() && name.find('/') < 0 && name.find('[') < 0 && name.find(']') < 0 &&
         !(name.find('"') >= 0 && name.find('\'') >= 0);
}

HttpUri PresenceXdmsClientImpl::documentUri(const char* auid, const Uri& identityUri) {
  // An invalid identity is logged but does not stop the call; a URI is still built from its
  // address.
  if (!identityUri.isValid())
    SAL_LOG_WARN(getLog, "%s(): Invalid uri '%s'", "documentUri", identityUri.getUriText().c_str());
  XCAPUri uri(SAL::aString(auid), m_xcap->getRootUri(), getXui(identityUri));
  return uri.getUri();
}

HttpUri PresenceXdmsClientImpl::getResourceListsUri(const Uri& identityUri) {
  return documentUri("resource-lists", identityUri);
}
HttpUri PresenceXdmsClientImpl::getRLSServicesUri(const Uri& identityUri) {
  return documentUri("rls-services", identityUri);
}
HttpUri PresenceXdmsClientImpl::getXcapDirectoryUri(const Uri& identityUri) {
  return documentUri("org.openmobilealliance.xcap-directory", identityUri);
}
HttpUri PresenceXdmsClientImpl::getContentXDMSUri(const Uri& identityUri) {
  return documentUri("org.openmobilealliance.pres-content", identityUri);
}

namespace {
// Adds one list step per non-empty path segment; false when a segment
// cannot be selected.
bool addListSteps(XCAPUri& uri, const SAL::aString& path) {
  // "friends/work" becomes two steps, the list named friends and in it the list named work. Empty
  // segments are skipped, so "/friends" and "friends" address the same node. On failure the steps
  // added so far remain in the URI, which is why the callers drop it.
  std::stringstream segments(toStd(path));
  std::string segment;
  while (std::getline(segments, segment, '/')) {
    if (segment.empty()) continue;
    const SAL::aString name(segment.c_str(), int(segment.size()));
    if (!PresenceXdmsClientImpl::isAddressableListName(name)) return false;
    if (!uri.addStep(SAL::aString("list"), SAL::aString("name"), name)) return false;
  }
  return true;
}
}  // namespace

// An empty path adds no step and gives the same URI as getResourceListsUri. A path that cannot be
// addressed gives a default HttpUri, which the builders of RLS services test with isValid before
// use.
HttpUri PresenceXdmsClientImpl::getListUri(const Uri& identityUri, const SAL::aString& listPath) {
  XCAPUri uri(SAL::aString("resource-lists"), m_xcap->getRootUri(), getXui(identityUri));
  if (!addListSteps(uri, listPath)) {
    SAL_LOG_WARN(getLog, "%s(): List path '%s' cannot be addressed", "getListUri", listPath.c_str());
    return HttpUri();
  }
  return uri.getUri();
}

HttpUri PresenceXdmsClientImpl::getEntryUri(const Uri& identityUri, const SAL::aString& listPath, const Uri& entryUri) {
  return getEntryUri(identityUri, listPath, entryUri.getAddress(true));
}

// Takes the attribute text as it is, for an entry whose uri is to be selected by a given spelling
// and not by the address form the other overload produces.
HttpUri PresenceXdmsClientImpl::getEntryUri(const Uri& identityUri, const SAL::aString& listPath,
                                            const SAL::aString& uriAttribute) {
  XCAPUri uri(SAL::aString("resource-lists"), m_xcap->getRootUri(), getXui(identityUri));
  if (!addListSteps(uri, listPath) || !uri.addStep(SAL::aString("entry"), SAL::aString("uri"), uriAttribute)) {
    SAL_LOG_WARN(getLog, "%s(): Entry '%s' of '%s' cannot be addressed", "getEntryUri", uriAttribute.c_str(),
                 listPath.c_str());
    return HttpUri();
  }
  return uri.getUri();
}

HttpUri PresenceXdmsClientImpl::getRLSServiceUri(const Uri& identityUri, const SAL::aString& listName) {
  XCAPUri uri(SAL::aString("rls-services"), m_xcap->getRootUri(), getXui(identityUri));
  // The service is selected by its RLS URI, not by the list name. When checkRLSServicesDoc or
  // handleRLS409 replaces that URI, the same list gives a different node URI from then on.
  if (!uri.addStep(SAL::aString("service"), SAL::aString("uri"), getRLSUri(identityUri, listName).getUriText()))
    return HttpUri();
  return uri.getUri();
}

// Returns the stored URI of the list when there is one, and otherwise fills in the configured
// template and stores the result. The key is the path exactly as given, so callers should pass it
// without a leading slash: "/rcs" and "rcs" would be two entries, and a URI adopted for one would
// not be seen through the other.
SipUri PresenceXdmsClientImpl::getRLSUri(const Uri& identityUri, const SAL::aString& listName) {
  const std::string name = toStd(listName);
  {
    SAL::MutexLock lock(m_docLock);
    auto found = m_rlsUris.find(name);
    if (found != m_rlsUris.end()) return found->second;
  }
  std::string id;
  // Two lists get a fixed short id in place of their name. For the others the path segments are
  // joined by underscores, so "friends/work" gives "friends_work", because a slash separates the
  // levels of a path.
  if (name == "oma_buddylist") {
    id = "rcs";
  } else if (name == "rcs_poll_buddylist") {
    id = "rcs_poll";
  } else {
    std::stringstream segments(name);
    std::string segment;
    while (std::getline(segments, segment, '/')) {
      if (segment.empty()) continue;
      if (!id.empty()) id += "_";
      id += segment;
    }
  }
  std::string text = SAL::ConfigurationStore::getStdString("XDMS.RLSURITemplate", "sip:<user>_<list>@<host>");
  auto replaceAll = [&text](const std::string& from, const std::string& to) {
    // The search goes on behind the inserted text, so a value that contains the placeholder itself
    // cannot make the loop run forever.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  };
  replaceAll("<user>", toStd(identityUri.getUser()));
  replaceAll("<list>", id);
  replaceAll("<host>", toStd(identityUri.getHost()));
  // "<id>" and "<domain>" are filled with the same values as "<list>" and "<host>", so a template
  // may use either spelling.
  replaceAll("<id>", id);
  replaceAll("<xui>", toStd(identityUri.getAddress(false)));
  replaceAll("<domain>", toStd(identityUri.getHost()));
  SipUri uri(text.c_str());
  SAL::MutexLock lock(m_docLock);
  m_rlsUris[name] = uri;
  return uri;
}

SAL::aString PresenceXdmsClientImpl::getDefaultListName() {
  // Below the RCS modes the name comes from the configuration. From RCS on it is fixed, because
  // the reference table further down points at "rcs" by name.
  if (getPresenceMode() < PRESENCE_MODE_RCS) return SAL::ConfigurationStore::getString("Client.DefaultList", "contacts");
  return SAL::aString("rcs");
}

// Collects the lists to be provisioned beside the default list, which is not added here:
// configured names first, then those the presence mode calls for. "friends; work,,a/b" yields
// "friends" and "work"; the empty token is skipped and "a/b" is refused with a warning.
int PresenceXdmsClientImpl::getListNames(SAL::Array<SAL::aString>& names) {
  names.removeAll();
  const std::string other = SAL::ConfigurationStore::getStdString("Client.OtherLists", "");
  std::string token;
  // Ends the current token: trims blanks, adds the name if anything is left and addressable, and
  // clears the token for the next one.
  auto flush = [&]() {
    const char* blanks = " \t\r\n";
    const size_t first = token.find_first_not_of(blanks);
    if (first != std::string::npos) {
      const size_t last = token.find_last_not_of(blanks);
      const SAL::aString name(token.c_str() + first, int(last - first + 1));
      // A name that cannot stand in a node selector is never provisioned.
      if (isAddressableListName(name)) names.add(name);
      else SAL_LOG_WARN(getLog, "%s(): List name '%s' cannot be addressed", "getListNames", name.c_str());
    }
    token.clear();
  };
  for (char c : other) {
    if (c == ';' || c == ',') flush();
    else token.push_back(c);
  }
  // The last name has no separator behind it and would be lost without this call.
  flush();
  // A built-in name may already have been configured; adding it twice would create two lists of
  // the same name in the document.
  auto addOnce = [&names](const char* name) {
    for (const SAL::aString& existing : names)
      if (existing.compare(name) == 0) return;
    names.add(SAL::aString(name));
  };
  const PresenceMode mode = getPresenceMode();
  if (mode == PRESENCE_MODE_RCS4)
    for (const char* name : {"rcs_poll", "rcs_poll_basic_spi_only", "rcs_poll_buddylist"}) addOnce(name);
  if (isRcs3PresenceMode())
    for (const char* name : {"rcs_basic_spi_only", "rcs_basic_spi_only_grantedcontacts"}) addOnce(name);
  // Relies on the order of the PresenceMode values: this mode and those ranked above it get these
  // lists.
  if (mode >= PRESENCE_MODE_RCS)
    for (const char* name :
         {"oma_buddylist", "oma_grantedcontacts", "oma_blockedcontacts", "rcs_blockedcontacts", "rcs_revokedcontacts"})
      addOnce(name);
  if (SAL::ConfigurationStore::getStdString("discovery_mechanism", "options") == "presence") addOnce("rcse_anon_fetch");
  return names.getSize();
}

// Hands out the held tree itself, not a copy. The lock covers the lookup only and the nodes have
// no lock of their own, so a change made through the result is seen by later callers and ends up
// in the cache file.
BuddyListEntryPtr PresenceXdmsClientImpl::getResourceLists(const Uri& identityUri) {
  SAL::MutexLock lock(m_docLock);
  auto found = m_resourceLists.find(key(identityUri));
  return found == m_resourceLists.end() ? nullptr : found->second;
}

BuddyListEntryPtr PresenceXdmsClientImpl::getDefaultList(const Uri& identityUri) {
  BuddyListEntryPtr tree = getResourceLists(identityUri);
  return tree ? tree->findList(getDefaultListName()) : nullptr;
}

// The shared pointer keeps the document alive for the reader even when storeResourceLists puts a
// newer one in its place.
std::shared_ptr<const TiXmlDocument> PresenceXdmsClientImpl::getResourceListsXml(const Uri& identityUri) {
  SAL::MutexLock lock(m_docLock);
  auto found = m_resourceListsXml.find(key(identityUri));
  return found == m_resourceListsXml.end() ? nullptr : found->second;
}

std::shared_ptr<const TiXmlDocument> PresenceXdmsClientImpl::getRLSServicesXml(const Uri& identityUri) {
  SAL::MutexLock lock(m_docLock);
  auto found = m_rlsServicesXml.find(key(identityUri));
  return found == m_rlsServicesXml.end() ? nullptr : found->second;
}

// Finds the node of the held tree that corresponds to the caller's list by walking its path. When
// the tree or one of the steps is missing, the caller's own object comes back, so a null result
// means a bad owner or a null list.
BuddyListEntryPtr PresenceXdmsClientImpl::getList(const Uri& owner, BuddyListEntryPtr list) {
  if (owner.getUser().isEmpty() || owner.getHost().isEmpty()) {
    SAL_LOG_WARN(getLog, "getList(): listOwner is not valid");
    return nullptr;
  }
  if (!list) {
    SAL_LOG_WARN(getLog, "getList(): List is NULL");
    return nullptr;
  }
  BuddyListEntryPtr found = getResourceLists(owner);
  std::stringstream segments(toStd(list->getPath()));
  std::string segment;
  while (found && std::getline(segments, segment, '/')) {
    if (segment.empty()) continue;
    found = found->findList(segment.c_str());
  }
  return found ? found : list;
}

// ---- tasks -------------------------------------------------------------------------------

bool PresenceXdmsClientImpl::downloadContacts(IdentityPtr identity, DownloadContactsListener* listener,
                                              bool provisionIfMissing) {
  SAL_ASSERT_MSG(identity, "pIdentity");
  if (!identity) return true;
  // With no other task running, go() is entered on this thread before the call returns. The same
  // holds for the other operations below that go through queueTask.
  queueTask(SAL::adopt<XdmsTask>(new DownloadContactsDelegate(this, identity, listener, provisionIfMissing)));
  return true;
}

void PresenceXdmsClientImpl::provisionContacts(IdentityPtr identity, ProvisionContactsListener* listener,
                                               BuddyListEntryPtr tree) {
  if (!identity) return;
  queueTask(SAL::adopt<XdmsTask>(new ProvisionContactsDelegate(this, identity, listener, tree)));
}

void PresenceXdmsClientImpl::createList(IdentityPtr identity, BuddyListEntryPtr list, CreateListListener* listener,
                                        bool addService) {
  createList(identity, list, nullptr, listener, addService);
}

void PresenceXdmsClientImpl::createList(IdentityPtr identity, BuddyListEntryPtr list, BuddyListEntryPtr parent,
                                        CreateListListener* listener, bool addService) {
  if (!identity || !list) return;
  queueTask(SAL::adopt<XdmsTask>(new CreateListDelegate(this, identity, list, parent, listener, addService)));
}

void PresenceXdmsClientImpl::addContact(IdentityPtr identity, BuddyListEntryPtr entry, BuddyListEntryPtr list,
                                        AddContactListener* listener) {
  if (!entry || !identity) {
    SAL_LOG_ERROR(getLog, "%s(): BuddyListEntry or Identity is null", "addContact");
    return;
  }
  queueTask(SAL::adopt<XdmsTask>(new AddContactDelegate(this, identity, entry, list, listener)));
}

void PresenceXdmsClientImpl::addContact(IdentityPtr identity, const Uri& uri, BuddyListEntryPtr list,
                                        AddContactListener* listener) {
  // createEntry turns an invalid URI into a list node, so what is queued here is an entry only for
  // a valid URI.
  addContact(identity, BuddyListEntry::createEntry(uri, nullptr), list, listener);
}

void PresenceXdmsClientImpl::deleteContact(IdentityPtr identity, const Uri& entryUri, BuddyListEntryPtr list,
                                           DeleteContactListener* listener) {
  SAL_ASSERT_MSG(identity, "pIdentity");
  if (!identity) return;
  queueTask(SAL::adopt<XdmsTask>(new DeleteContactDelegate(this, identity, entryUri, list, listener)));
}

void PresenceXdmsClientImpl::deleteList(IdentityPtr identity, BuddyListEntryPtr list, DeleteListListener* listener,
                                        bool deleteService) {
  if (!list) return;
  SAL_ASSERT_MSG(identity, "pIdentity");
  if (!identity) return;
  queueTask(SAL::adopt<XdmsTask>(new DeleteListDelegate(this, identity, list, listener, deleteService)));
}

// Queued tasks run one at a time in order of arrival. With A and B queued, A starts at once, B
// waits, and taskComplete for A starts B. A task must therefore report its completion, or those
// behind it do not start.
void PresenceXdmsClientImpl::queueTask(TaskPtr task) {
  if (!task) {
    SAL_LOG_WARN(getLog, "%s(): Task is null", "queueTask");
    return;
  }
  TaskPtr start;
  {
    SAL::MutexLock lock(m_taskLock);
    m_pendingTasks.addTail(task);
    // Moving the task to the running list under the same lock as the test keeps two threads from
    // both finding the list empty and starting a task each.
    if (m_runningTasks.isEmpty()) {
      start = m_pendingTasks.removeHead();
      m_runningTasks.addHead(start);
    }
  }
  // Called after the lock is released, because a task may call runTask or taskComplete, and these
  // take the same lock.
  if (start) start->go();
}

// Starts a task at once, ahead of the pending ones, for work done on behalf of a task already
// running. The running list acts as a stack: when A runs S through here it holds S, then A, and S
// has to complete before A can.
void PresenceXdmsClientImpl::runTask(TaskPtr task) {
  if (!task) return;
  {
    SAL::MutexLock lock(m_taskLock);
    m_runningTasks.addHead(task);
  }
  task->go();
}

void PresenceXdmsClientImpl::taskComplete(XdmsTask* task) {
  TaskPtr start;
  // Holds the reference until the function returns, so the task is not destroyed by its removal
  // from the list while the lock is held, nor before the next task has been started.
  TaskPtr finished;  // released after the lock
  {
    SAL::MutexLock lock(m_taskLock);
    if (m_runningTasks.isEmpty()) {
      SAL_LOG_WARN(getLog, "%s(): No running tasks!", "taskComplete");
      return;
    }
    // The front task alone may complete. A call for a task beneath it, for one dropped earlier or
    // a second call for the same one changes nothing.
    if (m_runningTasks.getHead().get() != task) {
      SAL_LOG_WARN(getLog, "%s(): Specified task is not frontmost running task", "taskComplete");
      return;
    }
    finished = m_runningTasks.removeHead();
    // The next pending task waits until the whole stack is empty. When a nested task ends, the one
    // beneath it simply becomes the front again.
    if (m_runningTasks.isEmpty() && !m_pendingTasks.isEmpty()) {
      start = m_pendingTasks.removeHead();
      m_runningTasks.addHead(start);
    }
  }
  if (start) start->go();
}

// Empties both queues by swapping them into locals, which are destroyed after the lock is
// released, so task destructors do not run under it. Running tasks are not told to stop; if one
// completes later, taskComplete finds no match and returns.
void PresenceXdmsClientImpl::dropTasks() {
  SAL::List<TaskPtr> pending;
  SAL::List<TaskPtr> running;
  {
    SAL::MutexLock lock(m_taskLock);
    pending.swap(m_pendingTasks);
    running.swap(m_runningTasks);
  }
}

int PresenceXdmsClientImpl::pendingTaskCount() {
  SAL::MutexLock lock(m_taskLock);
  return m_pendingTasks.getCount();
}

int PresenceXdmsClientImpl::runningTaskCount() {
  SAL::MutexLock lock(m_taskLock);
  return m_runningTasks.getCount();
}

// Looks through the whole stack, not just its front. The argument is compared and not
// dereferenced, so a pointer to a task that may already be gone can be asked about.
bool PresenceXdmsClientImpl::isRunningTask(const XdmsTask* task) {
  SAL::MutexLock lock(m_taskLock);
  for (auto pos = m_runningTasks.getHeadPosition(); pos;)
    if (m_runningTasks.getNext(pos).get() == task) return true;
  return false;
}

// ---- listeners and the list cache ------------------------------------------------------

void PresenceXdmsClientImpl::addListListener(XdmsListListener* listener) {
  if (!listener) return;
  SAL::MutexLock lock(m_listenerLock);
  // Registering a listener twice leaves one registration, so it gets one call per change and one
  // removal is enough.
  for (const auto& existing : m_listListeners)
    if (existing.get() == listener) return;
  m_listListeners.add(SAL::SmartPtr<XdmsListListener>(listener));
}

void PresenceXdmsClientImpl::removeListListener(XdmsListListener* listener) {
  SAL::MutexLock lock(m_listenerLock);
  for (int i = 0; i < m_listListeners.getSize(); ++i) {
    if (m_listListeners[i].get() == listener) {
      m_listListeners.removeAt(i);
      return;
    }
  }
}

// Tells the listeners about a change and then writes the cache file, so that changes they make to
// the held tree are included.
void PresenceXdmsClientImpl::notifyListChanged(IdentityPtr identity, const Uri& entryUri, BuddyListEntryPtr list) {
  SAL::Array<SAL::SmartPtr<XdmsListListener>> listeners;
  {
    SAL::MutexLock lock(m_listenerLock);
    // The calls below work on a copy, without the lock. A listener can thus add or remove
    // listeners from its callback, and the smart pointers keep it alive meanwhile. One removed by
    // another thread during the loop can still receive this call.
    listeners = m_listListeners;
  }
  for (const auto& listener : listeners) listener->onListChanged(identity, entryUri, list);
  cacheResourceList(identity);
}

SAL::aString PresenceXdmsClientImpl::cacheFilePath(const Uri& identityUri) {
  SAL::Array<SAL::aString> folders;
  folders.add(SAL::aString("pres"));
  SAL::aString folder = SAL::File::createPath(SAL::File::getAppCacheFolderUTF8().c_str(), folders);
  // The empty path is passed on as the sign of failure; both the writer and the reader of the
  // cache test for it.
  if (folder.isEmpty()) return folder;
  SAL::aString digest;
  // The hex digest is a usable file name whatever characters the user part contains.
  SAL::MD5::hexDigest(identityUri.getUser(), digest);
  folder += "/";
  folder += digest;
  folder += ".xml";
  return folder;
}

void PresenceXdmsClientImpl::cacheResourceList(IdentityPtr identity) {
  if (!identity || SAL::ConfigurationStore::getInt("Client.PresenceCache", 0) == 0) return;
  // The lists as held now, with the contacts added and deleted since the
  // download: the next start reads the contacts' cached presence by this
  // file, and a contact deleted would come back with the document as
  // downloaded.
  BuddyListEntryPtr tree = getResourceLists(identity->getUri());
  if (!tree) {
    SAL_LOG_ERROR(getLog, "%s(): doc is null", "cacheResourceList");
    return;
  }
  std::unique_ptr<TiXmlDocument> document(tree->toDocument());
  if (!document) return;
  SAL::aString text;
  if (!SAL::XmlPrinter::print(text, *document)) return;
  const SAL::aString path = cacheFilePath(identity->getUri());
  if (path.isEmpty() || !SAL::File::writeReplacing(path.c_str(), text.c_str(), text.getLength()))
    SAL_LOG_WARN(getLog, "%s(): Cache file not written", "cacheResourceList");
}

// Reads back what cacheResourceList wrote. Null means the cache is off, or the file is absent or
// cannot be parsed. The tree is returned without being put among the held ones, so
// getResourceLists does not see it.
BuddyListEntryPtr PresenceXdmsClientImpl::loadCachedResourceList(const Uri& identityUri) {
  if (SAL::ConfigurationStore::getInt("Client.PresenceCache", 0) == 0) return nullptr;
  const SAL::aString path = cacheFilePath(identityUri);
  if (path.isEmpty()) return nullptr;
  std::ifstream in(path.c_str(), std::ios::binary);
  if (!in) return nullptr;
  std::stringstream text;
  text << in.rdbuf();
  const std::string body = text.str();
  TiXmlDocument document;
  if (!SAL::parseXmlDocument(document, body.c_str(), body.size())) return nullptr;
  SAL::XmlNamespaceNormalizer normalizer;
  // The file has prefixed names while createFromDocument looks for normalised ones, so without
  // this step the lists would not be recognised.
  normalizer.normalize(document);
  return BuddyListEntry::createFromDocument(document.RootElement());
}

// Replaces the identity's document and tree together. The document must already be normalised. The
// stored XML stays as it was received, whereas the tree may be changed afterwards by whoever
// obtains it.
BuddyListEntryPtr PresenceXdmsClientImpl::storeResourceLists(IdentityPtr identity, const TiXmlDocument& document) {
  auto copy = std::make_shared<const TiXmlDocument>(document);
  BuddyListEntryPtr tree = BuddyListEntry::createFromDocument(copy->RootElement());
  // Copying and parsing are done before the lock is taken, and both maps are updated under one
  // lock so that no other thread finds a new tree beside an old document.
  SAL::MutexLock lock(m_docLock);
  const std::string k = key(identity->getUri());
  m_resourceListsXml[k] = copy;
  m_resourceLists[k] = tree;
  return tree;
}

void PresenceXdmsClientImpl::storeRLSServices(IdentityPtr identity, const TiXmlDocument& document) {
  auto copy = std::make_shared<const TiXmlDocument>(document);
  SAL::MutexLock lock(m_docLock);
  m_rlsServicesXml[key(identity->getUri())] = copy;
}

SAL::aString PresenceXdmsClientImpl::contentType(const char* base) {
  SAL::aString type(base);
  // On unless configured to 0; "application/xml" then becomes "application/xml;charset=UTF-8".
  if (SAL::ConfigurationStore::getInt("XDMS.UTF8", 1) != 0) type += ";charset=UTF-8";
  return type;
}

// ---- default documents -------------------------------------------------------------------

namespace {
// Each row says that a list holds an external reference to a target list instead of contacts of
// its own. The condition is tested by expectedReferences: in the RCS4 mode "oma_grantedcontacts"
// refers to "rcs" and "rcs_poll", otherwise to "rcs" alone. The row order is the order of
// references in a document built here, while the check of a received document accepts them in any
// order.
const struct {
  const char* list;
  const char* target;
  int condition;  // 0 always, 1 rcs3 modes, 2 rcs4
} kRelations[] = {
    {"oma_blockedcontacts", "rcs_blockedcontacts", 0},
    {"oma_blockedcontacts", "rcs_revokedcontacts", 0},
    {"oma_buddylist", "rcs", 0},
    {"oma_buddylist", "rcs_basic_spi_only", 1},
    {"rcs_poll_buddylist", "rcs_poll", 0},
    {"rcs_poll_buddylist", "rcs_poll_basic_spi_only", 0},
    {"oma_grantedcontacts", "rcs", 0},
    {"oma_grantedcontacts", "rcs_poll", 2},
    {"rcs_basic_spi_only_grantedcontacts", "rcs_basic_spi_only", 0},
    {"rcs_basic_spi_only_grantedcontacts", "rcs_poll_basic_spi_only", 2},
};
}  // namespace

// Ignores the condition of the row: a list in the table counts as a relation list in every mode,
// even when few or none of its references apply.
bool PresenceXdmsClientImpl::isRelationList(const SAL::aString& name) {
  for (const auto& relation : kRelations)
    if (name.compare(relation.list) == 0) return true;
  return false;
}

// Both the builder and the checker of the resource lists use this, so a change to the table
// changes what is written and what is accepted together.
void PresenceXdmsClientImpl::expectedReferences(const char* listName, SAL::Array<SAL::aString>& targets) {
  targets.removeAll();
  for (const auto& relation : kRelations) {
    if (std::strcmp(relation.list, listName) != 0) continue;
    const bool holds = relation.condition == 0 || (relation.condition == 1 && isRcs3PresenceMode()) ||
                       (relation.condition == 2 && isRcs4PresenceMode());
    if (holds) targets.add(SAL::aString(relation.target));
  }
}

// Builds the complete document to provision, and the caller owns the result. The default list
// comes first, then the lists from getListNames, then those of the existing tree that are in
// neither group. Without an existing tree the lists that hold contacts are empty.
TiXmlDocument* PresenceXdmsClientImpl::buildResourceListsDocument(const Uri& identityUri, BuddyListEntryPtr existing) {
  BuddyListEntryPtr root = BuddyListEntry::createRoot();
  const SAL::aString defaultName = getDefaultListName();
  // The entries are copied whole: a revoked contact's last-modified time
  // is when it was revoked, and without it the contact is never swept.
  auto copyEntries = [&existing](const SAL::aString& name, BuddyListEntryPtr& into) {
    BuddyListEntryPtr from = existing ? existing->findList(name) : nullptr;
    if (!from) return;
    SAL::Array<BuddyListEntryPtr> children;
    from->getChildren(children);
    for (const BuddyListEntryPtr& child : children) {
      // Nested lists and references are left out here. A clone has no parent, so it is set before
      // the copy is added to its new list.
      BuddyListEntryPtr copy = child->isEntry() ? child->clone() : nullptr;
      if (!copy) continue;
      copy->setParent(into.get());
      into->addChild(copy);
    }
  };
  BuddyListEntryPtr defaultList =
      BuddyListEntry::createNode(BuddyListEntry::TYPE_LIST, defaultName.c_str(), defaultName.c_str(), root.get());
  copyEntries(defaultName, defaultList);
  root->addChild(defaultList);

  SAL::Array<SAL::aString> names;
  getListNames(names);
  for (const SAL::aString& name : names) {
    BuddyListEntryPtr list = BuddyListEntry::createNode(BuddyListEntry::TYPE_LIST, name.c_str(), nullptr, root.get());
    // The references are made new from the table and whatever the existing list held is not
    // carried over. This is how a list that failed checkResourceListDoc gets its proper content.
    if (isRelationList(name)) {
      SAL::Array<SAL::aString> targets;
      expectedReferences(name.c_str(), targets);
      for (const SAL::aString& target : targets)
        list->addChild(BuddyListEntry::createExternal(getListUri(identityUri, target), list.get()));
    } else {
      copyEntries(name, list);
    }
    root->addChild(list);
  }
  if (existing) {
    SAL::Array<BuddyListEntryPtr> lists;
    existing->getChildren(lists);
    for (const BuddyListEntryPtr& list : lists) {
      // The default list and the provisioned ones are already in the new root; adding them again
      // from the old tree would duplicate them.
      if (!list->isList() || list->getName().compare(defaultName) == 0) continue;
      bool provisioned = false;
      for (const SAL::aString& name : names)
        if (list->getName().compare(name) == 0) provisioned = true;
      // The node is shared with the existing tree, not cloned, so its nested lists and references
      // are kept as well.
      if (!provisioned) root->addChild(list);
    }
  }
  return root->toDocument();
}

// Tells whether the held tree has the default list, all lists from getListNames, and in the
// relation lists exactly the expected references. Contacts are not examined, and further lists do
// no harm. The first failure ends the check.
bool PresenceXdmsClientImpl::checkResourceListDoc(IdentityPtr identity) {
  BuddyListEntryPtr tree = getResourceLists(identity->getUri());
  if (!tree) return false;
  const SAL::aString defaultName = getDefaultListName();
  if (!tree->findList(defaultName)) {
    SAL_LOG_WARN(getLog, "%s(): Resource-list '%s' is missing", "checkResourceListDoc", defaultName.c_str());
    return false;
  }
  SAL::Array<SAL::aString> names;
  if (getListNames(names) == 0) return true;
  for (const SAL::aString& name : names) {
    BuddyListEntryPtr list = tree->findList(name);
    if (!list) {
      SAL_LOG_WARN(getLog, "%s(): Resource-list '%s' is missing", "checkResourceListDoc", name.c_str());
      return false;
    }
    if (!isRelationList(name)) continue;
    bool valid = !(name.compare("rcs_poll_buddylist") == 0 && !isRcs4PresenceMode());
    SAL::Array<SAL::aString> targets;
    expectedReferences(name.c_str(), targets);
    SAL::Array<BuddyListEntryPtr> children;
    // Equal counts together with the one-to-one matching below mean that no reference is missing
    // and none is surplus.
    if (valid && list->getChildren(children) != targets.getSize()) valid = false;
    // Marks targets already taken. With the targets "rcs" and "rcs_basic_spi_only" and two
    // references to "rcs", the first takes the target, the second finds no free one, and the list
    // is invalid. Without the marks the duplicate would hide the missing reference.
    SAL::Array<bool> used;
    for (int i = 0; i < targets.getSize(); ++i) used.add(false);
    for (int c = 0; valid && c < children.getSize(); ++c) {
      bool matched = false;
      for (int t = 0; t < targets.getSize() && !matched; ++t) {
        if (used[t]) continue;
        // The expected URI is built from the same identity, so a reference into another user's
        // document does not match.
        if (children[c]->getAnchor().matches(getListUri(identity->getUri(), targets[t]))) {
          used[t] = true;
          matched = true;
        }
      }
      valid = matched;
    }
    if (!valid) {
      SAL_LOG_WARN(getLog, "%s(): List %s is invalid", "checkResourceListDoc", name.c_str());
      return false;
    }
  }
  return true;
}

// Decides which lists need an RLS service; builder and checker both rely on it. With "all"
// configured and a tree at hand these are the tree's lists, otherwise a fixed set for the mode.
// Without a tree the "all" setting falls through to that set.
void PresenceXdmsClientImpl::expectedRlsLists(const Uri& identityUri, BuddyListEntryPtr tree,
                                              SAL::Array<SAL::aString>& names) {
  names.removeAll();
  if (!tree) tree = getResourceLists(identityUri);
  if (SAL::ConfigurationStore::getStdString("Client.ProvisionRLS", "") == "all" && tree) {
    SAL::Array<Uri> lists;
    tree->getListUris(lists);
    // A list URI carries the list name in its host part.
    for (const Uri& list : lists) names.add(list.getHost());
    return;
  }
  if (isRcs3PresenceMode()) {
    names.add(SAL::aString("oma_buddylist"));
    if (SAL::ConfigurationStore::getStdString("discovery_mechanism", "options") == "presence")
      names.add(SAL::aString("rcse_anon_fetch"));
    if (isRcs4PresenceMode()) names.add(SAL::aString("rcs_poll_buddylist"));
    return;
  }
  names.add(getDefaultListName());
}

// Builds the whole rls-services document, one service for each expected list, and the caller owns
// it. The URIs come from getRLSUri, so a URI adopted earlier from the server is used again.
TiXmlDocument* PresenceXdmsClientImpl::buildRLSServicesDocument(const Uri& identityUri, BuddyListEntryPtr tree) {
  SAL::Array<SAL::aString> names;
  expectedRlsLists(identityUri, tree, names);
  auto* document = new TiXmlDocument();
  document->LinkEndChild(new TiXmlDeclaration("1.0", "UTF-8", ""));
  auto* root = new TiXmlElement(kRlsServices);
  document->LinkEndChild(root);
  for (const SAL::aString& name : names) {
    const HttpUri listUri = getListUri(identityUri, name);
    // A name that cannot be addressed gives an invalid URI, and its service is left out.
    if (!listUri.isValid()) continue;
    root->LinkEndChild(serviceElement(getRLSUri(identityUri, name), listUri));
  }
  SAL::XmlNamespaceNormalizer normalizer;
  // The empty prefix makes this the default namespace, so the elements appear without a prefix.
  normalizer.setPrefix(kRlsNs, "");
  normalizer.declareNamespaces(*document);
  // Added after declareNamespaces because this name is already in its final written form and not a
  // normalised one.
  root->SetAttribute("xmlns:xsi", rlns::kXsi);
  return document;
}

bool PresenceXdmsClientImpl::checkRLSServicesDoc(IdentityPtr identity) {
  const Uri& identityUri = identity->getUri();
  const SAL::aString xui = getXui(identityUri);
  std::shared_ptr<const TiXmlDocument> document = getRLSServicesXml(identityUri);
  const TiXmlElement* root = document ? document->RootElement() : nullptr;
  if (!root) {
    SAL_LOG_INFO(getLog, "%s: The RLS services document for '%s' matches the contact list", "checkRLSServicesDoc",
                 xui.c_str());
    return true;
  }
  // A null tree makes expectedRlsLists use the one held for this identity.
  SAL::Array<SAL::aString> names;
  expectedRlsLists(identityUri, nullptr, names);
  if (!root->FirstChildElement()) {
    SAL_LOG_WARN(getLog, "%s: The RLS services document for '%s' does not match the contact list",
                 "checkRLSServicesDoc", xui.c_str());
    return false;
  }
  // Each expected list needs a service, found by its RLS URI or by the list URL it points to.
  // Services for other lists are ignored.
  for (const SAL::aString& name : names) {
    const SAL::aString rlsText = getRLSUri(identityUri, name).getUriText();
    const SAL::aString listText = getListUri(identityUri, name).getEncodedUrl();
    bool matched = false;
    for (const TiXmlElement* service = root->FirstChildElement(); service && !matched;
         service = service->NextSiblingElement()) {
      const char* uri = service->Attribute(kRlsUriAttr);
      // The attribute may be present with or without its namespace in front, so both names are
      // tried.
      if (!uri) uri = service->Attribute("uri");
      const SAL::aString resourceList = childText(service, kRlsResourceList);
      if (!uri || resourceList.isEmpty()) continue;
      if (rlsText.compare(uri) == 0) {
        matched = true;
      } else if (resourceList.compare(listText) == 0) {
        // The server has a service for the right list under another RLS URI. That counts as a
        // match and the server's URI is taken over, so later subscriptions and node URIs built
        // from getRLSUri name the service that exists.
        matched = true;
        SAL_LOG_INFO(getLog, "%s(): Updated list uri for %s from %s to %s", "checkRLSServicesDoc", name.c_str(),
                     rlsText.c_str(), uri);
        // Held for the write alone, as getRLSUri above takes the same lock.
        SAL::MutexLock lock(m_docLock);
        m_rlsUris[toStd(name)] = SipUri(uri);
      }
    }
    if (!matched) {
      SAL_LOG_WARN(getLog, "%s: The RLS services document for '%s' does not match the contact list (count mismatch)",
                   "checkRLSServicesDoc", xui.c_str());
      return false;
    }
  }
  SAL_LOG_INFO(getLog, "%s: The RLS services document for '%s' matches the contact list", "checkRLSServicesDoc",
               xui.c_str());
  return true;
}

// Reads a uniqueness failure from the body of a refused request and switches the list concerned to
// the RLS URI the server offers. True means that at least one stored URI changed, so a document or
// node URI built again will differ. A body without the expected elements changes nothing.
bool PresenceXdmsClientImpl::handleRLS409(HTTPMessage& response, std::set<std::string>* repaired) {
  TiXmlDocument document;
  if (!SAL::parseXmlDocument(document, response.getBody()) || !document.RootElement()) return false;
  SAL::XmlNamespaceNormalizer normalizer;
  normalizer.normalize(document);
  const TiXmlElement* uniqueness = document.RootElement()->FirstChildElement(kXcapErrorUniqueness);
  const TiXmlElement* exists = uniqueness ? uniqueness->FirstChildElement(kXcapErrorExists) : nullptr;
  if (!exists) return false;
  const char* fieldText = exists->Attribute(kXcapErrorField);
  if (!fieldText) fieldText = exists->Attribute("field");
  const SAL::aString altValue = childText(exists, kXcapErrorAltValue);
  if (!fieldText || altValue.isEmpty()) return false;
  // The field is a node selector relative to the document: prefixed names
  // bring their namespace bindings in a query, and it is percent-encoded.
  std::string field = fieldText;
  // The query is cut off before decoding, so that an escaped question mark inside the URI is not
  // mistaken for its start. Without a query the whole text is kept.
  field = field.substr(0, field.find('?'));
  // "%XX" escapes decoded; a "+" is a plus here.
  field = toStd(SIP::Uri::urlDecode(field.c_str(), int(field.size()), false));
  // It may select the uri attribute itself: the value is named in the
  // service's predicate, or not at all (then only a single list is meant).
  bool unnamed = false;
  static const std::string kUriAttribute = "/@uri";
  // A field ending in service[@uri="X"]/@uri loses the attribute step here and the bracket and
  // quote below, which leaves text ending in X. A field ending in service/@uri has no predicate
  // and so names no value.
  if (field.size() > kUriAttribute.size() &&
      field.compare(field.size() - kUriAttribute.size(), kUriAttribute.size(), kUriAttribute) == 0) {
    field.resize(field.size() - kUriAttribute.size());
    unnamed = field.find('[') == std::string::npos;
  }
  while (!field.empty() && field.back() == ']') field.pop_back();
  // A selector that quotes the value ends in its closing quote.
  if (!field.empty() && (field.back() == '"' || field.back() == '\'')) field.pop_back();
  const SipUri alternative(altValue);
  bool changed = false;
  // Kept for the whole loop, since the stored URIs are changed in place.
  SAL::MutexLock lock(m_docLock);
  for (auto& [name, uri] : m_rlsUris) {
    const std::string text = toStd(uri.getUriText());
    if (text.empty()) continue;
    const size_t at = field.find(text);
    // The URI has to end exactly where the trimmed selector ends; one that occurs further forward
    // in the text is not the value meant.
    const bool named = at != std::string::npos && at + text.size() == field.size();
    // A selector without a value can be assigned only when a single RLS URI is stored; with
    // several it would be a guess, and none is changed.
    if (!named && !(unnamed && m_rlsUris.size() == 1)) continue;
    // An offer equal to the URI in use is no change, and reporting one would suggest that a
    // repetition could succeed.
    if (alternative.matches(uri)) continue;
    if (repaired && repaired->count(name)) {
      // Its alternative was refused too: the server would keep offering.
      SAL_LOG_WARN(getLog, "%s(): RLS uri for list %s already changed, not changing it again", "handleRLS409",
                   name.c_str());
      continue;
    }
    // The caller passes the same set for successive attempts, which limits each list to one
    // replacement. With a null set there is no such limit.
    if (repaired) repaired->insert(name);
    SAL_LOG_INFO(getLog, "%s(): Got a 409 for RLS with an alt-value, changing RLS uri for list %s from %s to %s",
                 "handleRLS409", name.c_str(), text.c_str(), altValue.c_str());
    uri = alternative;
    changed = true;
  }
  return changed;
}

// Puts a single service element for the list into the rls-services document. False means that
// nothing was sent, and the listener is then not handed on.
bool PresenceXdmsClientImpl::addRLSService(IdentityPtr identity, BuddyListEntryPtr list, XCAPResponseListener* listener) {
  if (!identity || !list) return false;
  SAL::aString path = list->getPath();
  // getPath starts with a slash, but the RLS URIs are stored under names without one. Trimming it
  // makes "/rcs" find the entry for "rcs", including a URI adopted from the server.
  path.trimLeft('/');
  const Uri& identityUri = identity->getUri();
  const HttpUri listUri = getListUri(identityUri, path);
  const HttpUri serviceUri = getRLSServiceUri(identityUri, path);
  if (!listUri.isValid() || !serviceUri.isValid()) return false;
  // A bare element without an XML declaration, unlike the full document built above, because the
  // request targets one node; the content type says the same.
  TiXmlDocument document;
  document.LinkEndChild(serviceElement(getRLSUri(identityUri, path), listUri));
  SAL::XmlNamespaceNormalizer normalizer;
  normalizer.setPrefix(kRlsNs, "");
  normalizer.declareNamespaces(document);
  m_xcap->sendPut(identity, serviceUri, document, SAL::aString("application/xcap-el+xml"), listener);
  return true;
}

}  // namespace SIP
