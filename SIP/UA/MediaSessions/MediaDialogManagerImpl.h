#pragma once
// SIP::MediaDialogManagerImpl: the owner of the media dialogs of one kind of
// service (multimedia telephony and video). It registers with the stack's
// dialog manager as a dialog handler, makes a media dialog of every incoming
// INVITE whose media it supports (and of every REFER outside a dialog),
// offers it to its SIP::MediaDialogHandlers in order, and answers the INVITE
// itself when nobody takes it. It also makes outgoing and conference
// dialogs and finds, hangs up and forgets dialogs.
//
// Two locks, never held together and never held while a handler or a
// dialog is called: the handler lock (handlers, media makers, the
// attachment, the properties, the identity) and the dialog lock (the dialog
// list). onDialogStart runs on the socket-queue thread; the rest on the
// caller's thread. Log channel "sip.media.dialog.manager".
#include "SAL/Containers/Array.h"
#include "SAL/Containers/Map.h"
#include "SAL/OS/Mutex.h"
#include "SIP/UA/MediaSessions/MediaDialog.h"
#include "SIP/UA/MediaSessions/MediaDialogManager.h"

namespace SIP {

class SubscriptionManager;

class MediaDialogManagerImpl : public MediaDialogManager, public DialogHandler {
 public:
  // out receives the new manager before it registers with the stack's
  // dialog manager. identity: the one of its sessions, or null for the
  // stack's default identity.
  static void create(SAL::SmartPtr<MediaDialogManagerImpl>& out, SIPStack* stack, SubscriptionManager* subscriptions,
                     SIPStackIdentity* identity);
  ~MediaDialogManagerImpl() override;

  // MediaDialogManager
  void quit() override;
  void leaveAll(int32_t code, const char* text) override;
  aString getAcceptContact() override;
  bool matchAcceptContact(const aString& value) override;
  void createDialog(SAL::SmartPtr<MediaDialog>& out, const Uri& uri, bool reuse) override;
  void findDialog(SAL::SmartPtr<MediaDialog>& out, const Uri& uri) override;
  void findDialogByCallId(SAL::SmartPtr<MediaDialog>& out, const aString& callId) override;
  void deleteSession(MediaDialog* dialog) override;
  void addHandler(MediaDialogHandler* handler, bool first) override;
  void removeHandler(MediaDialogHandler* handler) override;
  void createConferenceDialog(SAL::SmartPtr<MediaDialog>& out, int32_t value) override;
  void setAttachment(SecureMediaPolicy* attachment) override;
  SAL::SmartPtr<SecureMediaPolicy> getAttachment() override;
  void setProperties(const Properties& properties) override;
  void getProperties(Properties& out) override;
  bool getConferenceFactoryUri(SipUri& out, int32_t value) override;
  SAL::SmartPtr<DialogManager> getDialogManager() override;
  SAL::SmartPtr<SIPStack> getStack() override;
  SAL::SmartPtr<SIPStackIdentity> getIdentity() override;
  SAL::SmartPtr<SubscriptionManager> getSubscriptionManager() override;
  SAL::SmartPtr<SAL::TimerManager> getTimerManager() override;
  SAL::SmartPtr<MediaSessionMaker> getMediaSessionMaker(const aString& mediaType) override;

  // DialogHandler: a request that creates a dialog, on the socket-queue thread.
  bool onDialogStart(MessagePtr& request, DialogPtr dialog) override;

  // Registers (null: removes) the maker of the sessions of a media type.
  void setMediaSessionMaker(const char* mediaType, MediaSessionMaker* maker);
  // Whether every media of the description is one this manager takes.
  virtual bool supportsMedia(const SDP& sdp);
  // The state of the transaction of a request (4 when there is none).
  int32_t getTransactionState(const MessagePtr& request);
  // The number of dialogs held.
  int32_t getDialogCount();

 protected:
  MediaDialogManagerImpl(SIPStack* stack, SubscriptionManager* subscriptions, SIPStackIdentity* identity);
  void init();

  void copyDialogs(SAL::Array<MediaDialogPtr>& out);
  // Keeps an incoming dialog in the list; false once quit has taken the
  // list (the caller ends the dialog: kept, it would hold the manager and
  // never be quit).
  bool keepIncomingDialog(const MediaDialogPtr& dialog) SAL_EXCLUDES(m_DialogLock);

  // The arrays and collaborators below are also worked on by the managers
  // derived from this one, under the same locks.
  SAL::Mutex m_HandlerLock;
  SAL::Array<SAL::SmartPtr<MediaDialogHandler>> m_Handlers SAL_GUARDED_BY(m_HandlerLock);
  SAL::NoCaseMap<SAL::SmartPtr<MediaSessionMaker>> m_Makers SAL_GUARDED_BY(m_HandlerLock){17};
  SAL::Mutex m_DialogLock;
  SAL::Array<MediaDialogPtr> m_Dialogs SAL_GUARDED_BY(m_DialogLock);
  bool m_bDialogsQuit SAL_GUARDED_BY(m_DialogLock) = false;
  SAL::SmartPtr<SIPStack> m_Stack SAL_GUARDED_BY(m_HandlerLock);
  SAL::SmartPtr<SIPStackIdentity> m_Identity SAL_GUARDED_BY(m_HandlerLock);
  SAL::SmartPtr<SAL::TimerManager> m_TimerManager SAL_GUARDED_BY(m_HandlerLock);
  SAL::SmartPtr<SubscriptionManager> m_SubscriptionManager SAL_GUARDED_BY(m_HandlerLock);
  SAL::SmartPtr<SecureMediaPolicy> m_Attachment SAL_GUARDED_BY(m_HandlerLock);
  Properties m_Properties SAL_GUARDED_BY(m_HandlerLock){17};

 private:
  bool onReferStart(MessagePtr& request, DialogPtr dialog);
};

}  // namespace SIP
