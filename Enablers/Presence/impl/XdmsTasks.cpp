// XDMS tasks: contact download and provisioning, list and entry edits.
#include "Enablers/Presence/impl/XdmsTasks.h"

#include <cstring>
#include <memory>

#include "SAL/Log/Assert.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/XmlNormalizer.h"

SAL_LOG_CHANNEL(getDownloadLog, "sip.stack.glms.download-delegate")
SAL_LOG_CHANNEL(getProvisionLog, "sip.stack.glms.provision-delegate")
SAL_LOG_CHANNEL(getCreateListLog, "sip.stack.glms.createlist-delegate")
SAL_LOG_CHANNEL(getAddContactLog, "sip.stack.glms.addcontact-delegate")
SAL_LOG_CHANNEL(getDelContactLog, "sip.stack.glms.delcontact-delegate")
SAL_LOG_CHANNEL(getDelListLog, "sip.stack.glms.dellist-delegate")

namespace SIP {

namespace {
bool isSuccess(HTTPMessage& response) {
  return response.getStatusCode() >= 200 && response.getStatusCode() <= 299;
}

// A well-formed document whose root is the resource-lists element (in the
// normalised copy).
bool isResourceLists(const TiXmlDocument& parsed, const TiXmlDocument& normalised) {
  const TiXmlElement* root = normalised.RootElement();
  return !parsed.Error() && root &&
         std::strcmp(root->Value(), "urn:ietf:params:xml:ns:resource-lists:resource-lists") == 0;
}
}  // namespace

// ---- base ------------------------------------------------------------------------------------

XdmsTaskDelegate::XdmsTaskDelegate(PresenceXdmsClientImpl* client, IdentityPtr identity)
    : m_client(client), m_xcap(client ? client->getXcap() : nullptr), m_identity(identity) {
  SAL_ASSERT_MSG(client != nullptr, "mgr");
  SAL_ASSERT_MSG(m_xcap, "xcap");
  SAL_ASSERT_MSG(identity, "identity");
}

SAL::aString XdmsTaskDelegate::failureText(HTTPMessage& response) {
  return SAL::aString::formatted("%d %s", response.getStatusCode(), response.getReason().c_str());
}

BuddyListEntryPtr XdmsTaskDelegate::defaultList() { return m_client->getDefaultList(m_identity->getUri()); }

BuddyListEntryPtr XdmsTaskDelegate::currentList(BuddyListEntryPtr given) {
  if (!given) return defaultList();
  // A node kept from an earlier download (a caller's own copy of the lists)
  // stands for the list of that path in the lists held now, which the edit
  // keeps in step with the server.
  BuddyListEntryPtr current = m_client->getList(m_identity->getUri(), given);
  return current ? current : given;
}

// ---- provisioning ---------------------------------------------------------------------------

ProvisionContactsDelegate::ProvisionContactsDelegate(PresenceXdmsClientImpl* client, IdentityPtr identity,
                                                     ProvisionContactsListener* listener, BuddyListEntryPtr tree)
    : XdmsTaskDelegate(client, identity), m_tree(tree), m_listener(listener) {}

void ProvisionContactsDelegate::go() {
  m_state = 0;
  std::unique_ptr<TiXmlDocument> document(m_client->buildResourceListsDocument(m_identity->getUri(), m_tree));
  m_xcap->sendPut(m_identity, m_client->getResourceListsUri(m_identity->getUri()), *document,
                  PresenceXdmsClientImpl::contentType("application/resource-lists+xml"), this);
}

void ProvisionContactsDelegate::putRlsServices() {
  std::unique_ptr<TiXmlDocument> document(m_client->buildRLSServicesDocument(m_identity->getUri(), m_tree));
  m_xcap->sendPut(m_identity, m_client->getRLSServicesUri(m_identity->getUri()), *document,
                  PresenceXdmsClientImpl::contentType("application/rls-services+xml"), this);
}

void ProvisionContactsDelegate::fail(const char* text) {
  SAL::SmartPtr<XdmsTask> keep(this);
  m_client->taskComplete(this);
  if (m_listener) m_listener->onContactsProvisionFailed(m_identity, text);
}

void ProvisionContactsDelegate::onXCAPResponse(HTTPMessage&, IdentityPtr, HTTPMessage& response, TiXmlDocument&,
                                               int) {
  SAL::SmartPtr<XdmsTask> keep(this);
  if (isSuccess(response)) {
    if (m_state == 0) {
      m_state = 1;
      putRlsServices();
      return;
    }
    m_client->taskComplete(this);
    if (m_listener) m_listener->onContactsProvisioned(m_identity);
    return;
  }
  if (response.getStatusCode() == 409 && m_state == 1 && m_client->handleRLS409(response, &m_repairedLists)) {
    putRlsServices();
    return;
  }
  // Without a repair the conflict ends provisioning: writing the default
  // document again without the user's lists would wipe them on the server.
  fail(failureText(response).c_str());
}

void ProvisionContactsDelegate::onXCAPError(const char* error, HTTPMessage&, IdentityPtr, int) {
  SAL_LOG_ERROR(getProvisionLog, "%s", "ProvisionContactsDelegate::onXCAPError");
  fail(error ? error : "");
}

// ---- download -------------------------------------------------------------------------------

DownloadContactsDelegate::DownloadContactsDelegate(PresenceXdmsClientImpl* client, IdentityPtr identity,
                                                   DownloadContactsListener* listener, bool provisionIfMissing)
    : XdmsTaskDelegate(client, identity), m_listener(listener), m_provisionIfMissing(provisionIfMissing) {}

void DownloadContactsDelegate::go() {
  m_xcap->sendGet(m_identity, m_client->getResourceListsUri(m_identity->getUri()), this, 0);
}

void DownloadContactsDelegate::fetchRlsServices(bool retry) {
  m_state = retry ? 3 : 2;
  m_xcap->sendGet(m_identity, m_client->getRLSServicesUri(m_identity->getUri()), this, 0);
}

void DownloadContactsDelegate::putRlsServices() {
  std::unique_ptr<TiXmlDocument> document(m_client->buildRLSServicesDocument(m_identity->getUri(), m_tree));
  m_xcap->sendPut(m_identity, m_client->getRLSServicesUri(m_identity->getUri()), *document,
                  PresenceXdmsClientImpl::contentType("application/rls-services+xml"), this);
}

void DownloadContactsDelegate::reprovision() {
  if (m_provisioned) {
    // The server still lacks what provisioning wrote: give up rather than
    // keep the queue busy.
    SAL_LOG_WARN(getDownloadLog, "%s(): Documents still incomplete after provisioning", "reprovision");
    fail("Provisioning did not take effect");
    return;
  }
  m_provisioned = true;
  m_client->runTask(SAL::adopt<XdmsTask>(new ProvisionContactsDelegate(m_client.get(), m_identity, this, m_tree)));
}

void DownloadContactsDelegate::succeed(BuddyListEntryPtr tree) {
  SAL::SmartPtr<XdmsTask> keep(this);
  m_client->taskComplete(this);
  if (m_listener) m_listener->onDownloadContactsSucceeded(m_identity, tree);
}

void DownloadContactsDelegate::fail(const char* text) {
  SAL::SmartPtr<XdmsTask> keep(this);
  m_client->taskComplete(this);
  if (m_listener) m_listener->onDownloadContactsFailed(m_identity, text);
}

void DownloadContactsDelegate::onXCAPResponse(HTTPMessage&, IdentityPtr, HTTPMessage& response,
                                              TiXmlDocument& document, int) {
  SAL::SmartPtr<XdmsTask> keep(this);
  if (isSuccess(response)) {
    TiXmlDocument copy(document);
    SAL::XmlNamespaceNormalizer normalizer;
    normalizer.normalize(copy);
    switch (m_state) {
      case 0:
      case 1:
      case 4:
        if (!isResourceLists(document, copy)) {
          // Not the lists (cut short, or a page of something else): the
          // check would fail and provisioning write the default document,
          // built from no lists, over the user's lists on the server.
          SAL_LOG_WARN(getDownloadLog, "%s(): Answer holds no resource-lists document", "onXCAPResponse");
          fail("Invalid resource-lists document");
          return;
        }
        m_tree = m_client->storeResourceLists(m_identity, copy);
        if (!m_client->checkResourceListDoc(m_identity)) {
          m_state = 4;
          reprovision();
          return;
        }
        m_client->cacheResourceList(m_identity);
        fetchRlsServices(false);
        return;
      case 5:
        fetchRlsServices(false);
        return;
      default:
        m_client->storeRLSServices(m_identity, copy);
        if (!m_client->checkRLSServicesDoc(m_identity) && !m_rlsWrittenBack) {
          // Written back, the document is fetched again (as after a 404): the
          // answer to the PUT carries none, and the services kept here are
          // those the list subscriptions go to.
          m_rlsWrittenBack = true;
          m_state = 5;
          putRlsServices();
          return;
        }
        succeed(m_tree);
        return;
    }
  }
  const int status = response.getStatusCode();
  if (status == 404 && m_provisionIfMissing) {
    if (m_state == 2 || m_state == 3) {
      m_state = 5;
      putRlsServices();
    } else {
      reprovision();
    }
    return;
  }
  if (status == 409) {
    if (m_client->handleRLS409(response, &m_repairedLists)) {
      m_state = 5;
      putRlsServices();
      return;
    }
    BuddyListEntryPtr cached = m_client->getResourceLists(m_identity->getUri());
    if (cached) succeed(cached);
    else fail(failureText(response).c_str());
    return;
  }
  fail(failureText(response).c_str());
}

void DownloadContactsDelegate::onXCAPError(const char* error, HTTPMessage&, IdentityPtr, int) {
  SAL::SmartPtr<XdmsTask> keep(this);
  SAL_LOG_ERROR(getDownloadLog, "%s() state %d", "DownloadContactsDelegate::onXCAPError", m_state);
  if (!m_client->isRunningTask(this)) {
    // Dropped at shut-down (the XCAP client cancels its requests then): a
    // retry would go to a client that has quit and keep this task with it.
    SAL_LOG_INFO(getDownloadLog, "%s(): Task dropped, not retrying", "DownloadContactsDelegate::onXCAPError");
    return;
  }
  if (m_state == 0) {
    m_state = 1;
    SAL_LOG_INFO(getDownloadLog, "%s(): Retrying...", "DownloadContactsDelegate::onXCAPError");
    go();
    return;
  }
  if (m_state == 2) {
    SAL_LOG_INFO(getDownloadLog, "%s(): Retrying...", "DownloadContactsDelegate::onXCAPError");
    fetchRlsServices(true);
    return;
  }
  fail(error ? error : "");
}

void DownloadContactsDelegate::onContactsProvisioned(IdentityPtr) {
  m_xcap->sendGet(m_identity, m_client->getResourceListsUri(m_identity->getUri()), this, 0);
}

void DownloadContactsDelegate::onContactsProvisionFailed(IdentityPtr, const char* text) {
  SAL_LOG_ERROR(getDownloadLog, "%s", "DownloadContactsDelegate::onContactsProvisionFailed");
  fail(text ? text : "");
}

// ---- create list ------------------------------------------------------------------------------

CreateListDelegate::CreateListDelegate(PresenceXdmsClientImpl* client, IdentityPtr identity, BuddyListEntryPtr list,
                                       BuddyListEntryPtr parent, CreateListListener* listener, bool addService)
    : XdmsTaskDelegate(client, identity),
      m_list(list),
      m_parent(parent),
      m_listener(listener),
      m_addService(addService) {}

void CreateListDelegate::fail() {
  SAL::SmartPtr<XdmsTask> keep(this);
  if (m_listener) m_listener->onCreateListFailed(m_identity, m_list);
  m_client->taskComplete(this);
}

void CreateListDelegate::go() {
  if (m_list->getDisplayName().isEmpty()) m_list->setDisplayName(m_list->getName());
  if (m_parent) m_list->setParent(m_parent.get());
  const HttpUri uri = m_client->getListUri(m_identity->getUri(), m_list->getPath());
  if (!uri.isValid()) {
    fail();
    return;
  }
  TiXmlDocument document;
  document.LinkEndChild(m_list->toXml());
  SAL::XmlNamespaceNormalizer normalizer;
  normalizer.setPrefix(rlns::kResourceLists, "");
  normalizer.setPrefix(rlns::kXcapDirectory, "xd");
  normalizer.declareNamespaces(document);
  m_xcap->sendPut(m_identity, uri, document, SAL::aString("application/xcap-el+xml"), this);
}

void CreateListDelegate::onXCAPResponse(HTTPMessage&, IdentityPtr, HTTPMessage& response, TiXmlDocument&, int) {
  SAL::SmartPtr<XdmsTask> keep(this);
  if (!isSuccess(response)) {
    fail();
    return;
  }
  if (m_state == 0 && m_addService) {
    // The service element is written alongside later tasks: the task leaves
    // the queue now and reports after the service PUT.
    m_state = 1;
    if (!m_client->addRLSService(m_identity, m_list, this)) {
      fail();
      return;
    }
    m_client->taskComplete(this);
    return;
  }
  if (m_listener) m_listener->onCreateListSucceeded(m_identity, m_list);
  m_client->taskComplete(this);
}

void CreateListDelegate::onXCAPError(const char* error, HTTPMessage&, IdentityPtr, int) {
  SAL_LOG_ERROR(getCreateListLog, "%s: %s", "CreateListDelegate::onXCAPError", error ? error : "");
  fail();
}

// ---- add contact ------------------------------------------------------------------------------

AddContactDelegate::AddContactDelegate(PresenceXdmsClientImpl* client, IdentityPtr identity, BuddyListEntryPtr entry,
                                       BuddyListEntryPtr list, AddContactListener* listener)
    : XdmsTaskDelegate(client, identity), m_listener(listener), m_entry(entry), m_list(list) {}

void AddContactDelegate::fail() {
  SAL::SmartPtr<XdmsTask> keep(this);
  if (m_listener) m_listener->onAddContactFailed(m_identity, m_entry->getUri(), m_list);
  m_client->taskComplete(this);
}

void AddContactDelegate::go() {
  m_list = currentList(m_list);
  if (!m_list) {
    SAL_LOG_ERROR(getAddContactLog, "%s: %s", "AddContactDelegate::go", "No list to add to");
    fail();
    return;
  }
  // The node selector names the element by the uri attribute the PUT
  // writes (parameters such as user=phone included), as a delete addresses
  // it: selected by the bare address, the element would not match its
  // selector and a second add stored it twice.
  const HttpUri uri =
      m_client->getEntryUri(m_identity->getUri(), m_list->getPath(), m_entry->getUri().getUriText());
  if (!uri.isValid()) {
    fail();
    return;
  }
  TiXmlDocument document;
  document.LinkEndChild(m_entry->toXml());
  SAL::XmlNamespaceNormalizer normalizer;
  normalizer.setPrefix(rlns::kResourceLists, "");
  normalizer.setPrefix(rlns::kXcapDirectory, "xd");
  normalizer.declareNamespaces(document);
  m_xcap->sendPut(m_identity, uri, document, PresenceXdmsClientImpl::contentType("application/xcap-el+xml"), this);
}

void AddContactDelegate::onXCAPResponse(HTTPMessage&, IdentityPtr, HTTPMessage& response, TiXmlDocument&, int) {
  SAL::SmartPtr<XdmsTask> keep(this);
  if (!isSuccess(response)) {
    SAL_LOG_ERROR(getAddContactLog, "%s: %s", "AddContactDelegate::onXCAPResponse", response.getReason().c_str());
    fail();
    return;
  }
  // The PUT replaced the element its node selector names when the list held
  // one: the cached list then keeps its entry, with the new data, rather
  // than holding the contact twice (a later delete would take one only).
  BuddyListEntryPtr replaced;
  const SAL::aString selected = m_entry->getUri().getUriText();
  SAL::Array<BuddyListEntryPtr> children;
  m_list->getChildren(children);
  for (const BuddyListEntryPtr& child : children) {
    if (child->isEntry() && child->getUri().getUriText() == selected) {
      replaced = child;
      break;
    }
  }
  if (replaced) {
    replaced->setDisplayName(m_entry->getDisplayName());
    SAL::Timeval stamp;
    if (m_entry->hasLastModified() && m_entry->getLastModified(stamp)) replaced->setLastModified(stamp);
  } else {
    m_list->addChild(m_entry->clone());
  }
  m_client->notifyListChanged(m_identity, m_entry->getUri(), m_list);
  if (m_listener) m_listener->onAddContactSucceeded(m_identity, m_entry->getUri(), m_list);
  m_client->taskComplete(this);
}

void AddContactDelegate::onXCAPError(const char* error, HTTPMessage&, IdentityPtr, int) {
  SAL_LOG_ERROR(getAddContactLog, "%s: %s", "AddContactDelegate::onXCAPError", error ? error : "");
  fail();
}

// ---- delete contact ---------------------------------------------------------------------------

DeleteContactDelegate::DeleteContactDelegate(PresenceXdmsClientImpl* client, IdentityPtr identity,
                                             const Uri& entryUri, BuddyListEntryPtr list,
                                             DeleteContactListener* listener)
    : XdmsTaskDelegate(client, identity), m_listener(listener), m_entryUri(entryUri), m_list(list) {}

void DeleteContactDelegate::fail() {
  SAL::SmartPtr<XdmsTask> keep(this);
  if (m_listener) m_listener->onDeleteContactFailed(m_identity, m_entryUri, m_list);
  m_client->taskComplete(this);
}

void DeleteContactDelegate::go() {
  m_list = currentList(m_list);
  if (!m_list) {
    SAL_LOG_ERROR(getDelContactLog, "%s: %s", "DeleteContactDelegate::go", "No list to delete from");
    fail();
    return;
  }
  // The server selects the element by its uri attribute as written there:
  // the cached entry's text keeps what the address leaves out (parameters
  // such as user=phone, the letter case it was stored in), without which the
  // DELETE would find nothing and its 404 would pass for a removal.
  BuddyListEntryPtr stored = m_list->findEntry(m_entryUri);
  const SAL::aString attribute = stored ? stored->getUri().getUriText() : m_entryUri.getAddress(true);
  const HttpUri uri = m_client->getEntryUri(m_identity->getUri(), m_list->getPath(), attribute);
  if (!uri.isValid()) {
    fail();
    return;
  }
  m_xcap->sendDelete(m_identity, uri, this);
}

void DeleteContactDelegate::onXCAPResponse(HTTPMessage&, IdentityPtr, HTTPMessage& response, TiXmlDocument&, int) {
  SAL::SmartPtr<XdmsTask> keep(this);
  if (!isSuccess(response) && response.getStatusCode() != 404) {
    SAL_LOG_ERROR(getDelContactLog, "%s: %s", "DeleteContactDelegate::onXCAPResponse", response.getReason().c_str());
    fail();
    return;
  }
  m_list->removeEntry(m_entryUri);
  m_client->notifyListChanged(m_identity, m_entryUri, m_list);
  if (m_listener) m_listener->onDeleteContactSucceeded(m_identity, m_entryUri, m_list);
  m_client->taskComplete(this);
}

void DeleteContactDelegate::onXCAPError(const char* error, HTTPMessage&, IdentityPtr, int) {
  SAL_LOG_ERROR(getDelContactLog, "%s: %s", "DeleteContactDelegate::onXCAPError", error ? error : "");
  fail();
}

// ---- delete list ------------------------------------------------------------------------------

DeleteListDelegate::DeleteListDelegate(PresenceXdmsClientImpl* client, IdentityPtr identity, BuddyListEntryPtr list,
                                       DeleteListListener* listener, bool deleteService)
    : XdmsTaskDelegate(client, identity), m_deleteService(deleteService), m_listener(listener), m_list(list) {}

void DeleteListDelegate::go() {
  const HttpUri uri = m_client->getListUri(m_identity->getUri(), m_list->getPath());
  if (!uri.isValid()) {
    failed("List cannot be addressed");
    return;
  }
  m_xcap->sendDelete(m_identity, uri, this);
}

void DeleteListDelegate::failed(const char* text) {
  SAL::SmartPtr<XdmsTask> keep(this);
  m_client->taskComplete(this);
  if (m_state == 0) {
    if (m_listener) m_listener->onDeleteListFailed(m_identity, m_list);
    return;
  }
  // The list itself is gone; only its service is left on the server.
  SAL_LOG_WARN(getDelListLog, "%s(): Service of list %s not deleted: %s", "DeleteListDelegate", m_list->getName().c_str(),
               text);
  if (m_listener) m_listener->onDeleteListSucceeded(m_identity, m_list);
}

void DeleteListDelegate::onXCAPResponse(HTTPMessage&, IdentityPtr, HTTPMessage& response, TiXmlDocument&, int) {
  SAL::SmartPtr<XdmsTask> keep(this);
  if (isSuccess(response) || response.getStatusCode() == 404) {
    if (m_state == 0 && m_deleteService) {
      SAL::aString path = m_list->getPath();
      path.trimLeft('/');
      const HttpUri service = m_client->getRLSServiceUri(m_identity->getUri(), path);
      m_state = 1;
      if (!service.isValid()) {
        failed("Service cannot be addressed");
        return;
      }
      m_xcap->sendDelete(m_identity, service, this);
      return;
    }
    m_client->taskComplete(this);
    if (m_listener) m_listener->onDeleteListSucceeded(m_identity, m_list);
    return;
  }
  const SAL::aString text = failureText(response);
  SAL_LOG_ERROR(getDelListLog, "%s: %s", "DeleteListDelegate::onXCAPResponse", text.c_str());
  failed(text.c_str());
}

void DeleteListDelegate::onXCAPError(const char* error, HTTPMessage&, IdentityPtr, int) {
  SAL_LOG_ERROR(getDelListLog, "%s: %s", "DeleteListDelegate::onXCAPError", error ? error : "");
  failed(error ? error : "");
}

}  // namespace SIP
