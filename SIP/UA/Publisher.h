#pragma once
// Event state publication with SIP PUBLISH (RFC 3903): one publication per
// entity and event, the initial PUBLISH with a body, refreshes before expiry
// with SIP-If-Match and no body, modification, removal with Expires 0, the
// entity tag the server returns, one queued request while a PUBLISH is out,
// and retries on a schedule that depends on the operator's service scheme.
//
// Callers publish on their own threads; responses and time-outs arrive on
// the socket-queue thread, timers on the stack's timer thread. The
// publisher's m_lock guards the map; each publication's m_lock guards its
// fields. Listeners are called with no lock held.
#include <cstdint>

#include "SAL/Containers/Array.h"
#include "SAL/Containers/Map.h"
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SAL/OS/Mutex.h"
#include "SAL/OS/TimerManager.h"
#include "SIP/Stack/SIPStack.h"

namespace SIP {

class Publication;

// Outcomes of a publication; on the socket-queue or the stack's timer
// thread, with no publisher lock held.
class PublicationListener : public virtual RefCounter {
 public:
  ~PublicationListener() override = default;
  virtual void onPublishSuccessful(SAL::SmartPtr<Publication> publication, MessagePtr& response,
                                   MessagePtr& request) = 0;
  // On a time-out the response is empty.
  virtual void onPublishFailed(SAL::SmartPtr<Publication> publication, MessagePtr& response,
                               MessagePtr& request) = 0;
};

class Publication : public virtual RefCounter {
 public:
  typedef SAL::SmartPtr<SIPStackIdentity> IdentityPtr;
  enum State : int { CREATED = 0, SENDING = 1, PUBLISHED = 2, REPUBLISH = 3 };

  // Expires -1 stands for 7200.
  Publication(IdentityPtr identity, const Uri& target, const aString& event, int expires);

  // The entity's address, "/", the event.
  aString getKey() const { return m_key; }
  const Uri& getTarget() const { return m_target; }
  const aString& getEvent() const { return m_event; }

  void setListener(PublicationListener* listener);
  SAL::SmartPtr<PublicationListener> getListener();
  int getState();
  // State 2 also marks the publication as published.
  void setState(int state);
  bool isPublished();
  bool isDnr();
  void setDnr(bool dnr);
  aString getContentType();
  void setContentType(const aString& type);
  aString getETag();
  void setETag(const aString& etag);
  Uri getFromUri();
  void setFromUri(const Uri& uri);
  IdentityPtr getIdentity();
  void setIdentity(IdentityPtr identity);
  int getExpires();
  void setExpires(int expires);
  aString getBody();
  int getFailCount();
  bool isOutstanding();

  // Seconds until the next attempt after a failure (the response may be
  // null): -1 no retry, -2 re-register first.
  int getPublishRetryTime(const MessagePtr& response);

 private:
  friend class Publisher;

  SAL::Mutex m_lock;  // guards every field below except the constant ones
  SAL::SmartPtr<PublicationListener> m_pListener SAL_GUARDED_BY(m_lock);
  int m_nState SAL_GUARDED_BY(m_lock) = CREATED;
  const Uri m_target;
  Uri m_fromUri SAL_GUARDED_BY(m_lock);
  const aString m_event;
  const aString m_key;
  aString m_body SAL_GUARDED_BY(m_lock);
  int m_nExpires SAL_GUARDED_BY(m_lock);
  aString m_etag SAL_GUARDED_BY(m_lock);
  aString m_contentType SAL_GUARDED_BY(m_lock);
  IdentityPtr m_pIdentity SAL_GUARDED_BY(m_lock);
  bool m_bOutstanding SAL_GUARDED_BY(m_lock) = false;
  bool m_bPending SAL_GUARDED_BY(m_lock) = false;
  aString m_pendingBody SAL_GUARDED_BY(m_lock);
  int m_nPendingExpires SAL_GUARDED_BY(m_lock) = 0;
  bool m_bPublished SAL_GUARDED_BY(m_lock) = false;
  bool m_bDnr SAL_GUARDED_BY(m_lock) = false;
  int m_nFailCount SAL_GUARDED_BY(m_lock) = 0;
};

class Publisher : public TransactionListener, public SAL::TimerHandler {
 public:
  typedef SAL::SmartPtr<SIPStackIdentity> IdentityPtr;
  typedef SAL::SmartPtr<Publication> PublicationPtr;

  explicit Publisher(SIPStack* stack);
  ~Publisher() override;
  static SAL::SmartPtr<Publisher> create(SIPStack* stack);

  // The publisher-wide listener, told after each publication's own.
  void setListener(PublicationListener* listener);
  SAL::SmartPtr<PublicationListener> getListener();
  // Retries allowed (default true).
  void setRetry(bool retry);

  PublicationPtr getPublication(IdentityPtr identity, const Uri& target, const aString& event, int expires,
                                bool create);
  bool Publish(PublicationPtr publication, MessagePtr request);
  bool PublishIfNewer(PublicationPtr publication, const aString& body);
  bool publishBody(PublicationPtr publication, const aString& body);
  MessagePtr createPublish(PublicationPtr publication);
  MessagePtr createPublishWithBody(PublicationPtr publication, const aString& body);
  void Unpublish(PublicationPtr publication);
  void UnpublishAll(IdentityPtr identity);
  bool republish(PublicationPtr publication);
  int countPublished();
  // After a re-registration: sends again what was published or parked.
  void refreshPublications();
  void removeRetryTimers();
  void cancelPublish(PublicationPtr publication);
  void reset();
  void quit();

  // TransactionListener: on the socket-queue thread.
  bool onTransactionResponse(MessagePtr& response, MessagePtr& request,
                             SAL::SmartPtr<Transaction>& transaction) override;
  void onTransactionTimeout(MessagePtr& request, int state) override;
  bool onTransactionRetry(SAL::SmartPtr<Transaction> transaction, MessagePtr& response) override;
  // TimerHandler: on the stack's timer thread.
  void onTimer(uint64_t timerId, void* arg, const aString& timerName) override;

 private:
  PublicationPtr findByKey(const aString& key);
  PublicationPtr findForRequest(const MessagePtr& request);
  void removeFromMap(const PublicationPtr& publication);
  void setTimer(const char* name, const PublicationPtr& publication, int seconds);
  void removeTimer(const char* name, const PublicationPtr& publication);
  void DoPendingRequest(PublicationPtr publication);
  void finalFailure(PublicationPtr publication, MessagePtr& response, MessagePtr& request);
  void tellSuccess(PublicationPtr publication, MessagePtr& response, MessagePtr& request);
  void tellFailure(PublicationPtr publication, MessagePtr& response, MessagePtr& request);

  SAL::Mutex m_lock;  // guards the members below
  SAL::SmartPtr<SIPStack> m_pStack SAL_GUARDED_BY(m_lock);
  SAL::SmartPtr<TransactionManager> m_pTransactionManager SAL_GUARDED_BY(m_lock);
  SAL::SmartPtr<SAL::TimerManager> m_pTimerManager SAL_GUARDED_BY(m_lock);
  SAL::SmartPtr<PublicationListener> m_pListener SAL_GUARDED_BY(m_lock);
  bool m_bRetry SAL_GUARDED_BY(m_lock) = true;
  SAL::Map<aString, PublicationPtr> m_publications SAL_GUARDED_BY(m_lock){17};
};

}  // namespace SIP
