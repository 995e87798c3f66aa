#pragma once
// The tasks of the XDMS list client: downloading the contacts (with
// provisioning of the default documents in front of itself when the server
// lacks them), and creating and deleting lists and contacts. Each task is the
// XCAP listener of its own requests and ends through the client's
// taskComplete exactly once; its answers arrive on the socket-queue thread.
#include "Enablers/Presence/impl/GLMSClientImpl.h"

namespace SIP {

class XdmsTaskDelegate : public XCAPResponseListener, public XdmsTask {
 protected:
  XdmsTaskDelegate(PresenceXdmsClientImpl* client, IdentityPtr identity);
  // The failure text of an answer: "%d %s".
  static SAL::aString failureText(HTTPMessage& response);
  // The target list when none was given: the default list of the cached
  // tree (null before any download).
  BuddyListEntryPtr defaultList();
  // The list an edit goes to: the list of the given node's path in the
  // cached tree (the node itself when the tree has none), or the default
  // list when none is given.
  BuddyListEntryPtr currentList(BuddyListEntryPtr given);

  SAL::SmartPtr<PresenceXdmsClientImpl> m_client;
  SAL::SmartPtr<XCAPAuthenticatingClient> m_xcap;
  IdentityPtr m_identity;
};

class ProvisionContactsDelegate : public XdmsTaskDelegate {
 public:
  ProvisionContactsDelegate(PresenceXdmsClientImpl* client, IdentityPtr identity, ProvisionContactsListener* listener,
                            BuddyListEntryPtr tree);
  void go() override;
  void onXCAPResponse(HTTPMessage& request, IdentityPtr identity, HTTPMessage& response, TiXmlDocument& document,
                      int userValue) override;
  void onXCAPError(const char* error, HTTPMessage& request, IdentityPtr identity, int userValue) override;

 private:
  void putRlsServices();
  void fail(const char* text);

  BuddyListEntryPtr m_tree;
  SAL::SmartPtr<ProvisionContactsListener> m_listener;
  int32_t m_state = 0;
  // Lists whose RLS URI a 409 changed in this task: each is changed once.
  std::set<std::string> m_repairedLists;
};

class DownloadContactsDelegate : public XdmsTaskDelegate, public ProvisionContactsListener {
 public:
  DownloadContactsDelegate(PresenceXdmsClientImpl* client, IdentityPtr identity, DownloadContactsListener* listener,
                           bool provisionIfMissing);
  void go() override;
  void onXCAPResponse(HTTPMessage& request, IdentityPtr identity, HTTPMessage& response, TiXmlDocument& document,
                      int userValue) override;
  void onXCAPError(const char* error, HTTPMessage& request, IdentityPtr identity, int userValue) override;
  void onContactsProvisioned(IdentityPtr identity) override;
  void onContactsProvisionFailed(IdentityPtr identity, const char* text) override;

 private:
  void fetchRlsServices(bool retry);
  void putRlsServices();
  void reprovision();
  void succeed(BuddyListEntryPtr tree);
  void fail(const char* text);

  SAL::SmartPtr<DownloadContactsListener> m_listener;
  bool m_provisionIfMissing;
  int32_t m_state = 0;
  BuddyListEntryPtr m_tree;
  // Provisioning runs at most once per download.
  bool m_provisioned = false;
  // The rls-services document is written back and fetched again at most once
  // per download.
  bool m_rlsWrittenBack = false;
  // Lists whose RLS URI a 409 changed in this task: each is changed once.
  std::set<std::string> m_repairedLists;
};

class CreateListDelegate : public XdmsTaskDelegate {
 public:
  CreateListDelegate(PresenceXdmsClientImpl* client, IdentityPtr identity, BuddyListEntryPtr list,
                     BuddyListEntryPtr parent, CreateListListener* listener, bool addService);
  void go() override;
  void onXCAPResponse(HTTPMessage& request, IdentityPtr identity, HTTPMessage& response, TiXmlDocument& document,
                      int userValue) override;
  void onXCAPError(const char* error, HTTPMessage& request, IdentityPtr identity, int userValue) override;

 private:
  void fail();

  BuddyListEntryPtr m_list;
  BuddyListEntryPtr m_parent;
  SAL::SmartPtr<CreateListListener> m_listener;
  bool m_addService;
  int32_t m_state = 0;
};

class AddContactDelegate : public XdmsTaskDelegate {
 public:
  AddContactDelegate(PresenceXdmsClientImpl* client, IdentityPtr identity, BuddyListEntryPtr entry,
                     BuddyListEntryPtr list, AddContactListener* listener);
  void go() override;
  void onXCAPResponse(HTTPMessage& request, IdentityPtr identity, HTTPMessage& response, TiXmlDocument& document,
                      int userValue) override;
  void onXCAPError(const char* error, HTTPMessage& request, IdentityPtr identity, int userValue) override;

 private:
  void fail();

  SAL::SmartPtr<AddContactListener> m_listener;
  BuddyListEntryPtr m_entry;
  BuddyListEntryPtr m_list;
};

class DeleteContactDelegate : public XdmsTaskDelegate {
 public:
  DeleteContactDelegate(PresenceXdmsClientImpl* client, IdentityPtr identity, const Uri& entryUri,
                        BuddyListEntryPtr list, DeleteContactListener* listener);
  void go() override;
  void onXCAPResponse(HTTPMessage& request, IdentityPtr identity, HTTPMessage& response, TiXmlDocument& document,
                      int userValue) override;
  void onXCAPError(const char* error, HTTPMessage& request, IdentityPtr identity, int userValue) override;

 private:
  void fail();

  SAL::SmartPtr<DeleteContactListener> m_listener;
  SipUri m_entryUri;
  BuddyListEntryPtr m_list;
};

class DeleteListDelegate : public XdmsTaskDelegate {
 public:
  DeleteListDelegate(PresenceXdmsClientImpl* client, IdentityPtr identity, BuddyListEntryPtr list,
                     DeleteListListener* listener, bool deleteService);
  void go() override;
  void onXCAPResponse(HTTPMessage& request, IdentityPtr identity, HTTPMessage& response, TiXmlDocument& document,
                      int userValue) override;
  void onXCAPError(const char* error, HTTPMessage& request, IdentityPtr identity, int userValue) override;

 private:
  void failed(const char* text);

  bool m_deleteService;
  SAL::SmartPtr<DeleteListListener> m_listener;
  BuddyListEntryPtr m_list;
  int32_t m_state = 0;
};

}  // namespace SIP
