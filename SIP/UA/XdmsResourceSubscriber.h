#pragma once
// Watches documents on the XML document management server with the
// "xcap-diff" event package (RFC 5874): one resource-list SUBSCRIBE per
// owner URI and application usage, and one callback per changed document
// of each xcap-diff NOTIFY, with the document's new entity tag.
#include <atomic>
#include <functional>

#include "SAL/Containers/List.h"
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SAL/OS/Mutex.h"
#include "SAL/OS/ThreadSafety.h"
#include "SIP/Types/Uri.h"
#include "SIP/UA/SubscriberClient.h"
#include "SIP/UA/Subscription.h"

namespace SIP {

// Results of the subscriber, called on the subscription manager's threads
// (socket-queue thread, stack timer thread) with no subscriber lock held.
class XdmsResourceListener : public virtual RefCounter {
 public:
  ~XdmsResourceListener() override = default;
  virtual void onDocumentChanged(const Uri& documentUri, const aString& auid, const aString& newEtag) = 0;
  virtual void onResourceSubscribed(const Uri& documentUri, const aString& auid) = 0;
  virtual void onResourceSubscribeFailed(const Uri& documentUri, const aString& auid, int status) = 0;
};

// m_lock (recursive) guards m_subscriptions, the listed entries'
// subscriptions and the client and manager references quit clears; the
// subscription manager is called outside it (through copies), except by quit.
class XdmsResourceSubscriber : public virtual RefCounter {
 public:
  class XdmsSubscription : public SubscriptionListener {
   public:
    XdmsSubscription(const Uri& documentUri, const aString& auid, XdmsResourceListener* listener,
                     XdmsResourceSubscriber* owner);
    void onSubscribeSuccessful(Subscription* subscription, MessagePtr& response, MessagePtr& request) override;
    void onSubscribeFailed(Subscription* subscription, MessagePtr& response, MessagePtr& request) override;
    void onSubscriptionTerminated(Subscription* subscription, MessagePtr& message) override;
    void onNotify(Subscription* subscription, MessagePtr& notify) override;
    void onRLSNotify(Subscription*, const Uri&, const SimpleMessage&) override {}
    void onRLMINotify(Subscription*, const SimpleMessage&) override {}

    Uri m_documentUri;
    aString m_auid;
    SubscriptionPtr m_subscription;  // under the owner's m_lock once the entry is listed
    SAL::SmartPtr<XdmsResourceListener> m_listener;
    // Not counted; cleared when the owner quits or goes away.
    std::atomic<XdmsResourceSubscriber*> m_owner;
  };
  typedef SAL::SmartPtr<XdmsSubscription> EntryPtr;

  static SAL::SmartPtr<XdmsResourceSubscriber> create(SubscriberClient* client);
  ~XdmsResourceSubscriber() override;

  int subscribe(const Uri& documentUri, const char* auid, XdmsResourceListener* listener);
  void unsubscribe(const Uri& documentUri, const char* auid);
  void unsubscribe(XdmsResourceListener* listener);
  void quit();
  int getEntryCount();

  // Reads an xcap-diff document: one call per "document" element of the
  // root, in document order, with its "new-etag" value (empty when absent).
  // False when the text is not a document the safeguarded reader accepts.
  static bool readXcapDiff(const aString& body, const std::function<void(const aString& newEtag)>& onDocument);

 private:
  explicit XdmsResourceSubscriber(SubscriberClient* client);
  void removeEntry(XdmsSubscription* entry);

  SAL::Mutex m_lock;
  SAL::SmartPtr<SubscriberClient> m_client SAL_GUARDED_BY(m_lock);
  SAL::SmartPtr<SubscriptionManager> m_subscriptionManager SAL_GUARDED_BY(m_lock);
  SAL::List<EntryPtr> m_subscriptions SAL_GUARDED_BY(m_lock);
};

}  // namespace SIP
