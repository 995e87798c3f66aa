#pragma once
// The client of the XML document management server (XDMS) that holds the
// user's contact lists. Per stack identity it keeps the resource-lists
// document (the contact lists) and the rls-services document (one
// resource-list-server URI per list), forms the XCAP URIs the presence code
// needs, builds and checks the default documents, repairs an RLS URI after a
// 409, and runs every download or change as a task, one at a time.
//
// Threads: callers queue tasks from their own threads; XCAP answers arrive on
// the socket-queue thread and drive the running task. m_taskLock guards the
// task lists, m_listenerLock the list-change listeners and m_docLock the
// document caches and the RLS URI table; none is held while a task's `go`, a
// listener or an XCAP send runs. The trees themselves are changed only by the
// running task.
#include <tinyxml.h>

#include <memory>
#include <set>
#include <string>
#include <unordered_map>

#include "Enablers/Presence/impl/BuddyListEntry.h"
#include "SAL/Containers/Array.h"
#include "SAL/Containers/List.h"
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SAL/OS/Mutex.h"
#include "SAL/OS/ThreadSafety.h"
#include "SIP/Stack/SIPStackIdentity.h"
#include "SIP/Types/Uri.h"
#include "SIP/UA/XCAPAuthenticatingClient.h"

namespace SIP {

class HTTPTransport;
using IdentityPtr = SAL::SmartPtr<SIPStackIdentity>;

// A unit of XDMS work, run by the client one at a time; `go` is called on the
// thread that queued it or completed the task before it.
class XdmsTask : public virtual RefCounter {
 public:
  virtual void go() = 0;
};

// Told after a contact was added to or deleted from a list; on the thread of
// the XCAP answer (socket-queue thread).
class XdmsListListener : public virtual RefCounter {
 public:
  virtual void onListChanged(IdentityPtr identity, const Uri& entryUri, BuddyListEntryPtr list) = 0;
};

// Results of the XDMS tasks, on the socket-queue thread (or the caller's
// thread for a task refused before any request).
class ProvisionContactsListener : public virtual RefCounter {
 public:
  virtual void onContactsProvisioned(IdentityPtr identity) = 0;
  virtual void onContactsProvisionFailed(IdentityPtr identity, const char* text) = 0;
};
class DownloadContactsListener : public virtual RefCounter {
 public:
  virtual void onDownloadContactsSucceeded(IdentityPtr identity, BuddyListEntryPtr tree) = 0;
  virtual void onDownloadContactsFailed(IdentityPtr identity, const char* text) = 0;
};
class CreateListListener : public virtual RefCounter {
 public:
  virtual void onCreateListSucceeded(IdentityPtr identity, BuddyListEntryPtr list) = 0;
  virtual void onCreateListFailed(IdentityPtr identity, BuddyListEntryPtr list) = 0;
};
class AddContactListener : public virtual RefCounter {
 public:
  virtual void onAddContactSucceeded(IdentityPtr identity, const Uri& entryUri, BuddyListEntryPtr list) = 0;
  virtual void onAddContactFailed(IdentityPtr identity, const Uri& entryUri, BuddyListEntryPtr list) = 0;
};
class DeleteContactListener : public virtual RefCounter {
 public:
  virtual void onDeleteContactSucceeded(IdentityPtr identity, const Uri& entryUri, BuddyListEntryPtr list) = 0;
  virtual void onDeleteContactFailed(IdentityPtr identity, const Uri& entryUri, BuddyListEntryPtr list) = 0;
};
class DeleteListListener : public virtual RefCounter {
 public:
  virtual void onDeleteListSucceeded(IdentityPtr identity, BuddyListEntryPtr list) = 0;
  virtual void onDeleteListFailed(IdentityPtr identity, BuddyListEntryPtr list) = 0;
};

class PresenceXdmsClientImpl : public virtual RefCounter {
 public:
  using XcapPtr = SAL::SmartPtr<XCAPAuthenticatingClient>;
  using TaskPtr = SAL::SmartPtr<XdmsTask>;

  static SAL::SmartPtr<PresenceXdmsClientImpl> createInstance(HTTPTransport* transport, XCAPAuthenticatingClient* xcap);
  ~PresenceXdmsClientImpl() override;

  // ---- the client's operations ------------------------------------------------------
  // Forgets the listeners, the cached documents, trees and RLS URIs.
  virtual void reset();
  virtual HttpUri getResourceListsUri(const Uri& identityUri);
  virtual HttpUri getRLSServicesUri(const Uri& identityUri);
  virtual BuddyListEntryPtr getResourceLists(const Uri& identityUri);
  virtual BuddyListEntryPtr getDefaultList(const Uri& identityUri);
  // Copies of the documents as last downloaded, or null.
  virtual std::shared_ptr<const TiXmlDocument> getResourceListsXml(const Uri& identityUri);
  virtual std::shared_ptr<const TiXmlDocument> getRLSServicesXml(const Uri& identityUri);
  virtual bool downloadContacts(IdentityPtr identity, DownloadContactsListener* listener, bool provisionIfMissing);
  virtual void createList(IdentityPtr identity, BuddyListEntryPtr list, CreateListListener* listener, bool addService);
  virtual void addContact(IdentityPtr identity, BuddyListEntryPtr entry, BuddyListEntryPtr list,
                          AddContactListener* listener);
  virtual void addContact(IdentityPtr identity, const Uri& uri, BuddyListEntryPtr list, AddContactListener* listener);
  virtual void deleteContact(IdentityPtr identity, const Uri& entryUri, BuddyListEntryPtr list,
                             DeleteContactListener* listener);
  virtual SipUri getRLSUri(const Uri& identityUri, const SAL::aString& listName);
  // The node URI of the list at the path ("a" or "/a/b"); an empty (invalid)
  // URI when a name cannot stand in a node selector.
  virtual HttpUri getListUri(const Uri& identityUri, const SAL::aString& listPath);
  virtual void addListListener(XdmsListListener* listener);
  virtual void removeListListener(XdmsListListener* listener);
  virtual BuddyListEntryPtr loadCachedResourceList(const Uri& identityUri);
  virtual void createList(IdentityPtr identity, BuddyListEntryPtr list, BuddyListEntryPtr parent,
                          CreateListListener* listener, bool addService);
  virtual void deleteList(IdentityPtr identity, BuddyListEntryPtr list, DeleteListListener* listener,
                          bool deleteService);
  // PUT of the list's service element (not queued); false when nothing was sent.
  virtual bool addRLSService(IdentityPtr identity, BuddyListEntryPtr list, XCAPResponseListener* listener);

  // ---- URIs and names -------------------------------------------------------------------
  HttpUri getXcapDirectoryUri(const Uri& identityUri);
  HttpUri getContentXDMSUri(const Uri& identityUri);
  HttpUri getEntryUri(const Uri& identityUri, const SAL::aString& listPath, const Uri& entryUri);
  // The node of the list's entry whose uri attribute is exactly this text.
  HttpUri getEntryUri(const Uri& identityUri, const SAL::aString& listPath, const SAL::aString& uriAttribute);
  HttpUri getRLSServiceUri(const Uri& identityUri, const SAL::aString& listName);
  SAL::aString getDefaultListName();
  int getListNames(SAL::Array<SAL::aString>& names);
  BuddyListEntryPtr getList(const Uri& owner, BuddyListEntryPtr list);
  // "scheme:user@host" of the identity URI.
  static SAL::aString getXui(const Uri& identityUri);
  // Whether a list name can stand in a node selector and a list path.
  static bool isAddressableListName(const SAL::aString& name);

  // ---- task queue -----------------------------------------------------------------------
  void queueTask(TaskPtr task);
  void runTask(TaskPtr task);
  void taskComplete(XdmsTask* task);
  // Drops every queued and running task without completing it (shut-down).
  void dropTasks();
  int pendingTaskCount();
  int runningTaskCount();
  // Whether the task is among the running ones (false once dropped).
  bool isRunningTask(const XdmsTask* task);

  void notifyListChanged(IdentityPtr identity, const Uri& entryUri, BuddyListEntryPtr list);
  void cacheResourceList(IdentityPtr identity);
  BuddyListEntryPtr storeResourceLists(IdentityPtr identity, const TiXmlDocument& document);
  void storeRLSServices(IdentityPtr identity, const TiXmlDocument& document);
  void provisionContacts(IdentityPtr identity, ProvisionContactsListener* listener, BuddyListEntryPtr tree);

  // ---- default documents and their checks ---------------------------------------------
  TiXmlDocument* buildResourceListsDocument(const Uri& identityUri, BuddyListEntryPtr existing);
  bool checkResourceListDoc(IdentityPtr identity);
  TiXmlDocument* buildRLSServicesDocument(const Uri& identityUri, BuddyListEntryPtr tree);
  bool checkRLSServicesDoc(IdentityPtr identity);
  // With `repaired`, the lists named there are not repaired again (their
  // conflict stands) and the lists repaired now are added to it.
  bool handleRLS409(HTTPMessage& response, std::set<std::string>* repaired = nullptr);
  // Content types of whole-document and element PUTs ("XDMS.UTF8").
  static SAL::aString contentType(const char* base);

  XCAPAuthenticatingClient* getXcap() const { return m_xcap.get(); }

 protected:
  explicit PresenceXdmsClientImpl(XCAPAuthenticatingClient* xcap);

 private:
  void expectedReferences(const char* listName, SAL::Array<SAL::aString>& targets);
  bool isRelationList(const SAL::aString& name);
  void expectedRlsLists(const Uri& identityUri, BuddyListEntryPtr tree, SAL::Array<SAL::aString>& names);
  HttpUri documentUri(const char* auid, const Uri& identityUri);
  SAL::aString cacheFilePath(const Uri& identityUri);
  static std::string key(const Uri& uri);

  XcapPtr m_xcap;

  SAL::Mutex m_docLock;
  std::unordered_map<std::string, SipUri> m_rlsUris SAL_GUARDED_BY(m_docLock);
  std::unordered_map<std::string, std::shared_ptr<const TiXmlDocument>> m_resourceListsXml SAL_GUARDED_BY(m_docLock);
  std::unordered_map<std::string, std::shared_ptr<const TiXmlDocument>> m_rlsServicesXml SAL_GUARDED_BY(m_docLock);
  std::unordered_map<std::string, BuddyListEntryPtr> m_resourceLists SAL_GUARDED_BY(m_docLock);

  SAL::Mutex m_taskLock;
  SAL::List<TaskPtr> m_pendingTasks SAL_GUARDED_BY(m_taskLock);
  SAL::List<TaskPtr> m_runningTasks SAL_GUARDED_BY(m_taskLock);

  SAL::Mutex m_listenerLock;
  SAL::Array<SAL::SmartPtr<XdmsListListener>> m_listListeners SAL_GUARDED_BY(m_listenerLock);
};

}  // namespace SIP
