// The conference REFER and conference subscription delegates.
#include "SIP/UA/MediaSessions/ConferenceDelegates.h"

#include "SAL/Log/LogChannel.h"
#include "SIP/UA/MediaSessions/MediaDialog.h"

// Passes SIP events from outside a conference media dialog's own SIP dialog to that media dialog,
// its owner. The REFER delegate sends NOTIFYs, responses and state changes to one handler of the
// owner and a time-out to another; the subscription delegate forwards plain NOTIFYs and only logs
// or ignores the rest. Each event first takes its own reference with getOwner(), and after
// clearOwner() that reference is null and the event is dropped.
SAL_LOG_CHANNEL(getReferLog, "sip.media.conference.refer")
SAL_LOG_CHANNEL(getSubscribeLog, "sip.media.conference.subscribe")

namespace SIP {

// ---- the group REFER's dialog ---------------------------------------------------------------

ConferenceInfoReferDelegate::ConferenceInfoReferDelegate(MediaDialog* owner, const Uri& target)
    : m_ReferTarget(target), m_Owner(owner) {
  if (m_ReferTarget.getScheme().isEmpty()) m_ReferTarget.setScheme("sip");
  SAL_LOG_DEBUG(getReferLog, "");
}

ConferenceInfoReferDelegate::~ConferenceInfoReferDelegate() { SAL_LOG_DEBUG(getReferLog, ""); }

// The copy is made under the lock, but callers use it after the lock is released. It keeps the
// media dialog alive for the whole call even if clearOwner() runs on another thread meanwhile.
SAL::SmartPtr<MediaDialog> ConferenceInfoReferDelegate::getOwner() {
  SAL::MutexLock lock(m_OwnerLock);
  return m_Owner;
}

void ConferenceInfoReferDelegate::clearOwner() {
  // Declared before the lock so that it is destroyed after it. If this was the last reference, the
  // media dialog's destructor then runs without m_OwnerLock held.
  SAL::SmartPtr<MediaDialog> released;
  SAL::MutexLock lock(m_OwnerLock);
  released.swap(m_Owner);
}

void ConferenceInfoReferDelegate::onDialogTimeout(DialogPtr dialog, MessagePtr& message) {
  (void)dialog;
  (void)message;
  SAL_LOG_DEBUG(getReferLog, "");
  SAL::SmartPtr<MediaDialog> owner = getOwner();
  if (owner) owner->endGroupRefer();
}

// Only NOTIFY requests reach the owner. The result is true for the others too, and also when the
// owner is gone.
bool ConferenceInfoReferDelegate::onDialogRequest(DialogPtr dialog, MessagePtr& request) {
  SAL::SmartPtr<MediaDialog> owner = getOwner();
  if (owner && request && request->getMethod().getCode() == Method::NOTIFY)
    owner->handleGroupInviteReferNotify(dialog, request);
  return true;
}

bool ConferenceInfoReferDelegate::onDialogResponse(DialogPtr dialog, MessagePtr& response, MessagePtr& request) {
  (void)request;
  SAL_LOG_DEBUG(getReferLog, "");
  SAL::SmartPtr<MediaDialog> owner = getOwner();
  // Responses go to the same owner method as NOTIFY requests, so that method must accept both
  // kinds of message.
  if (owner) owner->handleGroupInviteReferNotify(dialog, response);
  return true;
}

void ConferenceInfoReferDelegate::onDialogStateChange(DialogPtr dialog, int previousState, MessagePtr& message,
                                                      bool& accept) {
  (void)accept;
  SAL::logTimed(getReferLog, SAL::LOG_DEBUG, "%s() %d=>%d", "SIP::ConferenceInfoReferDelegate::onDialogStateChange",
                previousState, dialog ? dialog->getState() : -1);
  // A state change without a message is logged but not forwarded. The accept flag is left as the
  // caller set it.
  SAL::SmartPtr<MediaDialog> owner = getOwner();
  if (owner && message) owner->handleGroupInviteReferNotify(dialog, message);
}

// ---- the conference subscription ------------------------------------------------------------

ConferenceInfoSubscribeDelegate::ConferenceInfoSubscribeDelegate(MediaDialog* owner) : m_Owner(owner) {
  SAL_LOG_DEBUG(getSubscribeLog, "");
}

ConferenceInfoSubscribeDelegate::~ConferenceInfoSubscribeDelegate() { SAL_LOG_DEBUG(getSubscribeLog, ""); }

SAL::SmartPtr<MediaDialog> ConferenceInfoSubscribeDelegate::getOwner() {
  SAL::MutexLock lock(m_OwnerLock);
  return m_Owner;
}

void ConferenceInfoSubscribeDelegate::clearOwner() {
  // As in the REFER delegate, this must stay above the lock so that the reference is dropped after
  // unlocking.
  SAL::SmartPtr<MediaDialog> released;
  SAL::MutexLock lock(m_OwnerLock);
  released.swap(m_Owner);
}

// Success, failure and the end of the subscription are only logged; the owner gets nothing from
// this delegate but the messages of onNotify.
void ConferenceInfoSubscribeDelegate::onSubscribeSuccessful(Subscription* subscription, MessagePtr& response,
                                                            MessagePtr& request) {
  (void)subscription;
  (void)response;
  (void)request;
  SAL_LOG_DEBUG(getSubscribeLog, "");
}

void ConferenceInfoSubscribeDelegate::onSubscribeFailed(Subscription* subscription, MessagePtr& response,
                                                        MessagePtr& request) {
  (void)subscription;
  (void)response;
  (void)request;
  SAL_LOG_DEBUG(getSubscribeLog, "");
}

void ConferenceInfoSubscribeDelegate::onSubscriptionTerminated(Subscription* subscription, MessagePtr& message) {
  (void)subscription;
  (void)message;
  SAL_LOG_DEBUG(getSubscribeLog, "");
}

void ConferenceInfoSubscribeDelegate::onNotify(Subscription* subscription, MessagePtr& notify) {
  (void)subscription;
  SAL::SmartPtr<MediaDialog> owner = getOwner();
  if (owner && notify) owner->handleConferenceInfoNotify(notify);
}

void ConferenceInfoSubscribeDelegate::onRLSNotify(Subscription* subscription, const Uri& entity,
                                                  const SimpleMessage& part) {
  (void)subscription;
  (void)entity;
  (void)part;
}

void ConferenceInfoSubscribeDelegate::onRLMINotify(Subscription* subscription, const SimpleMessage& part) {
  (void)subscription;
  (void)part;
}

}  // namespace SIP
