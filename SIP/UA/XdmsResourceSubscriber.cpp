// The XDMS resource subscriber: xcap-diff subscriptions to the user's folder
// of an application usage, and the xcap-diff documents of their NOTIFYs.
#include "SIP/UA/XdmsResourceSubscriber.h"

#include <tinyxml.h>

#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/XmlNormalizer.h"

// Keeps a list of watched folders and, while it has a manager and a client, sends a SUBSCRIBE for
// each new one, with the list entry itself as the handler. subscribe lists the entry, sends the
// request, then stores the returned subscription in the entry. The entry passes NOTIFY bodies
// through readXcapDiff to its listener and leaves the list through removeEntry when the
// subscription fails or ends. The unsubscribe calls and quit take entries off the list before they
// call the manager.
SAL_LOG_CHANNEL(getXdmsLog, "sip.xdms-subscriber")

namespace SIP {

namespace {

const char kXcapDiffNamespace[] = "urn:ietf:params:xml:ns:xcap-diff";
const char kResourceListsNamespace[] = "urn:ietf:params:xml:ns:resource-lists";

}  // namespace

// ---- one watched document folder -------------------------------------------------------

XdmsResourceSubscriber::XdmsSubscription::XdmsSubscription(const Uri& documentUri, const aString& auid,
                                                           XdmsResourceListener* listener,
                                                           XdmsResourceSubscriber* owner)
    : m_documentUri(documentUri), m_auid(auid), m_listener(listener), m_owner(owner) {}

void XdmsResourceSubscriber::XdmsSubscription::onSubscribeSuccessful(Subscription* subscription,
                                                                     MessagePtr& response, MessagePtr& request) {
  (void)subscription;
  (void)response;
  (void)request;
  SAL::SmartPtr<XdmsResourceListener> listener = m_listener;
  if (listener) listener->onResourceSubscribed(m_documentUri, m_auid);
}

// The listener hears of the failure while the entry is still listed; status 0 means that no
// response came with it. The handler is detached first, so the subscription no longer points at an
// entry that is about to go.
void XdmsResourceSubscriber::XdmsSubscription::onSubscribeFailed(Subscription* subscription, MessagePtr& response,
                                                                 MessagePtr& request) {
  (void)request;
  SAL::SmartPtr<XdmsSubscription> self(this);  // kept while it leaves the list
  if (subscription) subscription->setHandler(nullptr);
  SAL::SmartPtr<XdmsResourceListener> listener = m_listener;
  if (listener)
    listener->onResourceSubscribeFailed(m_documentUri, m_auid,
                                        response && response->isResponse() ? response->getStatusCode() : 0);
  if (XdmsResourceSubscriber* owner = m_owner) owner->removeEntry(this);
}

// Unlike a failed subscribe, the end of a subscription is not reported to the listener; the entry
// just leaves the list.
void XdmsResourceSubscriber::XdmsSubscription::onSubscriptionTerminated(Subscription* subscription,
                                                                        MessagePtr& message) {
  (void)message;
  SAL::SmartPtr<XdmsSubscription> self(this);
  if (subscription) subscription->setHandler(nullptr);
  // m_owner is null once quit has run; by then the list no longer holds the entry, so there is
  // nothing to remove.
  if (XdmsResourceSubscriber* owner = m_owner) owner->removeEntry(this);
}

void XdmsResourceSubscriber::XdmsSubscription::onNotify(Subscription* subscription, MessagePtr& notify) {
  (void)subscription;
  if (!notify) return;
  SimpleMessage part;
  aString body;
  // The diff may be the whole body or one part of a multipart body, as list notifications are. A
  // NOTIFY with neither is ignored without a warning.
  if (notify->getContentType().isType("application/xcap-diff+xml")) {
    body = notify->getDecodedBody();
  } else if (notify->findPart("application/xcap-diff+xml", part)) {
    body = part.getDecodedBody();
  } else {
    return;
  }
  SAL::SmartPtr<XdmsResourceListener> listener = m_listener;
  const bool read = readXcapDiff(body, [&](const aString& etag) {
    if (listener) listener->onDocumentChanged(m_documentUri, m_auid, etag);
  });
  if (!read) SAL_LOG_WARN(getXdmsLog, "%s(): Failed to parse xcap-diff body", "onNotify");
}

// The root's own name is not checked, and only its direct children are looked at. A root without
// matching children still returns true, with no calls. Two elements, the first with new-etag "a1"
// and the second without one, give the calls "a1" and then "".
bool XdmsResourceSubscriber::readXcapDiff(const aString& body,
                                          const std::function<void(const aString& newEtag)>& onDocument) {
  TiXmlDocument document;
  if (!SAL::parseXmlDocument(document, body) || !document.RootElement()) return false;
  SAL::XmlNamespaceNormalizer normalizer;
  normalizer.setStrictAttributes();
  normalizer.normalize(document);
  // The lookup relies on the normalizer having put the namespace in front of element names, so the
  // prefix the sender chose does not matter. This must stay after normalize.
  const std::string name = std::string(kXcapDiffNamespace) + ":document";
  for (const TiXmlElement* element = document.RootElement()->FirstChildElement(name); element;
       element = element->NextSiblingElement(name)) {
    const char* etag = element->Attribute("new-etag");
    onDocument(aString(etag ? etag : ""));
  }
  return true;
}

// ---- the subscriber ------------------------------------------------------------------

SAL::SmartPtr<XdmsResourceSubscriber> XdmsResourceSubscriber::create(SubscriberClient* client) {
  SAL::SmartPtr<XdmsResourceSubscriber> subscriber;
  subscriber.attach(new XdmsResourceSubscriber(client));
  return subscriber;
}

XdmsResourceSubscriber::XdmsResourceSubscriber(SubscriberClient* client) : m_client(client) {
  // The manager is fetched once. With a null client it stays null, and subscribe then lists
  // entries without sending anything.
  if (client) m_subscriptionManager = client->getSubscriptionManager();
}

// Sends no unsubscribes; that is left to quit. An entry that something else still references
// outlives this object, so its back pointer is cleared to keep later callbacks from calling
// removeEntry.
XdmsResourceSubscriber::~XdmsResourceSubscriber() {
  SAL::MutexLock lock(m_lock);
  for (auto pos = m_subscriptions.getHeadPosition(); pos;) m_subscriptions.getNext(pos)->m_owner = nullptr;
}

// Returns -1 for a missing auid or listener, before anything is listed. 0 says that the entry was
// listed, not that a request went out: it is also returned without a manager, a client or a
// request.
int XdmsResourceSubscriber::subscribe(const Uri& documentUri, const char* auid, XdmsResourceListener* listener) {
  if (!auid || !listener) return -1;
  SAL::SmartPtr<SubscriptionManager> manager;
  SAL::SmartPtr<SubscriberClient> client;
  Uri target(documentUri);
  // Only the request target gets the auid parameter. The entry keeps the caller's URI, which
  // unsubscribe later compares with.
  target.setUriParameter("auid", auid);
  EntryPtr entry;
  entry.attach(new XdmsSubscription(documentUri, auid, listener, this));
  {
    SAL::MutexLock lock(m_lock);
    manager = m_subscriptionManager;
    client = m_client;
    m_subscriptions.addTail(entry);
  }
  if (!manager || !client) return 0;
  SAL::SmartPtr<SIPStackIdentity> identity = client->getCurrentIdentity();
  MessagePtr request = manager->createSubscribeRequest(identity, target, nullptr, false, false);
  if (!request) return 0;
  request->setHeader("Content-Type", "application/resource-lists+xml");
  // A negative result means the value is not there yet, so "eventlist" is not added twice.
  if (request->findHeaderValue("Supported", "eventlist") < 0) request->addHeader("Supported", "eventlist");
  request->addHeader("Accept", "multipart/related");
  request->addHeader("Accept", "application/rlmi+xml");

  TiXmlDocument document;
  // LinkEndChild hands each node to its parent, so the document frees the whole tree and nothing
  // here is deleted by hand.
  document.LinkEndChild(new TiXmlDeclaration("1.0", "UTF-8", ""));
  TiXmlElement* root = new TiXmlElement("resource-lists");
  root->SetAttribute("xmlns", kResourceListsNamespace);
  TiXmlElement* list = new TiXmlElement("list");
  TiXmlElement* item = new TiXmlElement("entry");
  // The entry names a folder, not one document: for auid "resource-lists" it is
  // resource-lists/users/, the owner's address and a closing slash.
  const aString folder =
      aString::formatted("%s/users/%s/", auid, SAL::xmlSafeText(documentUri.getAddress(true)).c_str());
  item->SetAttribute("uri", folder.c_str());
  list->LinkEndChild(item);
  root->LinkEndChild(list);
  document.LinkEndChild(root);
  aString body;
  SAL::XmlPrinter::print(body, document);
  body += "\n";
  request->setBody(body);

  // From here on callbacks can reach the entry, possibly before m_subscription is stored below.
  // The callbacks therefore work with the subscription they are given and not with that field.
  SubscriptionPtr subscription = manager->sendSubscribe(identity, request, target, "application/xcap-diff+xml",
                                                        "xcap-diff", false, entry.get(), 3600);
  // Under the lock quit and the unsubscribes read it under.
  SAL::MutexLock lock(m_lock);
  entry->m_subscription = subscription;
  return 0;
}

// Removes the first match only, so a folder subscribed twice needs two calls. A null auid is
// compared as an empty one.
void XdmsResourceSubscriber::unsubscribe(const Uri& documentUri, const char* auid) {
  const aString wanted(auid ? auid : "");
  EntryPtr found;
  SubscriptionPtr subscription;
  SAL::SmartPtr<SubscriptionManager> manager;
  {
    SAL::MutexLock lock(m_lock);
    for (auto pos = m_subscriptions.getHeadPosition(); pos;) {
      // getNext moves pos on, so the position to remove is kept first. The entry reference points
      // into the list and must not be used after removeAt.
      auto current = pos;
      EntryPtr& entry = m_subscriptions.getNext(pos);
      if (entry->m_documentUri.matches(documentUri) && entry->m_auid == wanted) {
        found = entry;
        subscription = entry->m_subscription;
        m_subscriptions.removeAt(current);
        break;
      }
    }
    manager = m_subscriptionManager;
  }
  if (!found) return;
  if (subscription) {
    // Detached before Unsubscribe, so the entry gets no callbacks for the ending it asked for
    // itself.
    subscription->setHandler(nullptr);
    if (manager) manager->Unsubscribe(subscription);
  }
}

// Takes out every entry of this listener, compared by pointer. The arrays are declared outside the
// locked block, so the manager calls and the last releases of the entries happen after the lock is
// left.
void XdmsResourceSubscriber::unsubscribe(XdmsResourceListener* listener) {
  SAL::Array<EntryPtr> taken;
  SAL::Array<SubscriptionPtr> subscriptions;
  SAL::SmartPtr<SubscriptionManager> manager;
  {
    SAL::MutexLock lock(m_lock);
    for (auto pos = m_subscriptions.getHeadPosition(); pos;) {
      auto current = pos;
      EntryPtr& entry = m_subscriptions.getNext(pos);
      if (entry->m_listener.get() == listener) {
        taken.add(entry);
        if (entry->m_subscription) subscriptions.add(entry->m_subscription);
        m_subscriptions.removeAt(current);
      }
    }
    manager = m_subscriptionManager;
  }
  for (int i = 0; i < subscriptions.size(); ++i) {
    subscriptions[i]->setHandler(nullptr);
    if (manager) manager->Unsubscribe(subscriptions[i]);
  }
}

// The list is emptied before the manager is called. As the lock is recursive, a callback on this
// thread during Unsubscribe can still enter removeEntry, which then finds nothing.
void XdmsResourceSubscriber::quit() {
  SAL::MutexLock lock(m_lock);
  SAL::SmartPtr<SubscriptionManager> manager = m_subscriptionManager;
  SAL::List<EntryPtr> taken;
  m_subscriptions.swap(taken);
  for (auto pos = taken.getHeadPosition(); pos;) {
    EntryPtr& entry = taken.getNext(pos);
    if (manager && entry->m_subscription) manager->Unsubscribe(entry->m_subscription);
    entry->m_owner = nullptr;
  }
  // With these cleared, a later subscribe stops after listing its entry.
  m_subscriptionManager.clear();
  m_client.clear();
}

int XdmsResourceSubscriber::getEntryCount() {
  SAL::MutexLock lock(m_lock);
  return m_subscriptions.size();
}

// Does nothing when the entry has already been taken out, for example by an unsubscribe on another
// thread.
void XdmsResourceSubscriber::removeEntry(XdmsSubscription* entry) {
  SAL::MutexLock lock(m_lock);
  for (auto pos = m_subscriptions.getHeadPosition(); pos;) {
    auto current = pos;
    EntryPtr& candidate = m_subscriptions.getNext(pos);
    if (candidate.get() == entry) {
      EntryPtr dropped = candidate;
      m_subscriptions.removeAt(current);
      break;
    }
  }
}

}  // namespace SIP
