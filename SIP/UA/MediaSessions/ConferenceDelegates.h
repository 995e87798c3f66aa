#pragma once
// The two listeners that tie a conference media dialog to SIP events that do
// not arrive through its own SIP dialog: SIP::ConferenceInfoReferDelegate
// follows the separate dialog of a group REFER the media dialog sent, and
// SIP::ConferenceInfoSubscribeDelegate the conference event subscription.
// Both hand every event to their owner while it holds them; the owner
// releases them when it drops them, and later events go nowhere.
//
// Events arrive on the socket-queue thread and, for time-outs, on the
// stack's timer thread; the owner may release a delegate from its own
// thread, so the owner reference is kept under a small lock of the
// delegate's. Log channels "sip.media.conference.refer" and
// "sip.media.conference.subscribe".
#include "SAL/Containers/SmartPtr.h"
#include "SAL/OS/Mutex.h"
#include "SIP/Stack/Dialog.h"
#include "SIP/Types/Uri.h"
#include "SIP/UA/Subscription.h"

namespace SIP {

class MediaDialog;

class ConferenceInfoReferDelegate : public DialogListener {
 public:
  ConferenceInfoReferDelegate(MediaDialog* owner, const Uri& target);
  ~ConferenceInfoReferDelegate() override;

  void onDialogTimeout(DialogPtr dialog, MessagePtr& message) override;
  bool onDialogRequest(DialogPtr dialog, MessagePtr& request) override;
  bool onDialogResponse(DialogPtr dialog, MessagePtr& response, MessagePtr& request) override;
  void onDialogStateChange(DialogPtr dialog, int previousState, MessagePtr& message, bool& accept) override;

  // The REFER's dialog, filled when the REFER is made.
  DialogPtr m_ReferDialog;
  SipUri m_ReferTarget;

  SAL::SmartPtr<MediaDialog> getOwner();
  void clearOwner();

 private:
  SAL::Mutex m_OwnerLock;
  SAL::SmartPtr<MediaDialog> m_Owner SAL_GUARDED_BY(m_OwnerLock);
};

class ConferenceInfoSubscribeDelegate : public SubscriptionListener {
 public:
  explicit ConferenceInfoSubscribeDelegate(MediaDialog* owner);
  ~ConferenceInfoSubscribeDelegate() override;

  void onSubscribeSuccessful(Subscription* subscription, MessagePtr& response, MessagePtr& request) override;
  void onSubscribeFailed(Subscription* subscription, MessagePtr& response, MessagePtr& request) override;
  void onSubscriptionTerminated(Subscription* subscription, MessagePtr& message) override;
  void onNotify(Subscription* subscription, MessagePtr& notify) override;
  void onRLSNotify(Subscription* subscription, const Uri& entity, const SimpleMessage& part) override;
  void onRLMINotify(Subscription* subscription, const SimpleMessage& part) override;

  SAL::SmartPtr<MediaDialog> getOwner();
  void clearOwner();

 private:
  SAL::Mutex m_OwnerLock;
  SAL::SmartPtr<MediaDialog> m_Owner SAL_GUARDED_BY(m_OwnerLock);
};

}  // namespace SIP
