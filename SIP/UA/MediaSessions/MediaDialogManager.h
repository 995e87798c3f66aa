#pragma once
// SIP::MediaDialogManager: the owner of the media dialogs of one kind of
// service, as the dialogs and the services see it; SIP::MediaDialogHandler:
// the services that take incoming dialogs; SIP::SecureMediaPolicy: the
// object attached to a manager that the dialogs ask whether SRTP is wanted;
// SIP::MediaSessionMaker: a maker of media sessions for a media type that a
// manager keeps (the media kinds register theirs).
#include <cstdint>

#include "SAL/Containers/Map.h"
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SAL/OS/TimerManager.h"
#include "SIP/Stack/Dialog.h"
#include "SIP/Stack/SIPStack.h"
#include "SIP/Types/SDPMediaDescription.h"
#include "SIP/Types/SipMessage.h"
#include "SIP/Types/Uri.h"
#include "SIP/UA/MediaSessions/MediaSession.h"

namespace SIP {

class MediaDialog;
class SubscriptionManager;

// A service that takes incoming dialogs. Called on the socket-queue thread,
// with no manager lock held.
class MediaDialogHandler : public virtual RefCounter {
 public:
  ~MediaDialogHandler() override = default;
  // An incoming INVITE's new media dialog; true takes it.
  virtual bool onDialogStart(MediaDialog* dialog, MessagePtr& request) = 0;
  // The media dialog made for a REFER outside a dialog; true takes it.
  virtual bool onReferDialogStart(MediaDialog* dialog, const Uri& from, MessagePtr& request) {
    (void)dialog;
    (void)from;
    (void)request;
    return false;
  }
};

// Whether the current access technology wants secured media. Called on the
// thread of the dialog that asks (socket-queue or owner thread).
class SecureMediaPolicy : public virtual RefCounter {
 public:
  ~SecureMediaPolicy() override = default;
  // Not 0: media are offered with SRTP.
  virtual int32_t isSecureMediaOnCurrentTech() = 0;
};

// Makes the media session of one media type for a dialog; null leaves the
// type to the dialog's own choice. Called on the thread of the dialog's
// offer (socket-queue or owner thread).
class MediaSessionMaker : public virtual RefCounter {
 public:
  ~MediaSessionMaker() override = default;
  // media: the offered line, or null for a line of our own offer.
  virtual MediaSessionPtr makeMediaSession(MediaDialog* dialog, const aString& mediaType, int32_t index,
                                           const SDPMediaDescription* media,
                                           const SAL::Map<aString, aString>& attributes, bool secure) = 0;
};

class MediaDialogManager : public virtual RefCounter {
 public:
  typedef SAL::Map<aString, aString> Properties;

  ~MediaDialogManager() override = default;

  // ---- the manager's operations, in their order ----
  virtual void quit() = 0;
  virtual void leaveAll(int32_t code, const char* text) = 0;
  virtual int32_t getDialogType() { return 1; }
  virtual aString getAcceptContact() = 0;
  virtual bool matchAcceptContact(const aString& value) = 0;
  virtual void createDialog(SAL::SmartPtr<MediaDialog>& out, const Uri& uri, bool reuse) = 0;
  virtual void findDialog(SAL::SmartPtr<MediaDialog>& out, const Uri& uri) = 0;
  virtual void findDialogByCallId(SAL::SmartPtr<MediaDialog>& out, const aString& callId) = 0;
  virtual void deleteSession(MediaDialog* dialog) = 0;
  virtual void addHandler(MediaDialogHandler* handler, bool first) = 0;
  virtual void removeHandler(MediaDialogHandler* handler) = 0;
  virtual void createConferenceDialog(SAL::SmartPtr<MediaDialog>& out, int32_t value) = 0;
  virtual void setAttachment(SecureMediaPolicy* attachment) = 0;
  virtual SAL::SmartPtr<SecureMediaPolicy> getAttachment() = 0;
  virtual void setProperties(const Properties& properties) = 0;
  virtual void getProperties(Properties& out) = 0;
  // False when no factory URI is configured.
  virtual bool getConferenceFactoryUri(SipUri& out, int32_t value) = 0;

  // ---- what the dialogs take from their manager ----
  virtual SAL::SmartPtr<DialogManager> getDialogManager() = 0;
  virtual SAL::SmartPtr<SIPStack> getStack() = 0;
  virtual SAL::SmartPtr<SIPStackIdentity> getIdentity() = 0;
  virtual SAL::SmartPtr<SubscriptionManager> getSubscriptionManager() = 0;
  virtual SAL::SmartPtr<SAL::TimerManager> getTimerManager() = 0;
  // The maker registered for the media type (any case), or null.
  virtual SAL::SmartPtr<MediaSessionMaker> getMediaSessionMaker(const aString& mediaType) = 0;
};

typedef SAL::SmartPtr<MediaDialogManager> MediaDialogManagerPtr;

}  // namespace SIP
