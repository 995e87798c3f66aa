#pragma once
// SIP::MediaDialog: the user-agent object of one INVITE session, owner of
// the media sessions of the call. This is its base as far as the parts
// built so far need it: the SIP dialog it runs on, the two addMedia forms,
// the group-call mark and the direction test. Offer/answer, the dialog
// callbacks, requests, timers and the listener come with the media dialogs.
#include "SAL/Containers/Map.h"
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SIP/Stack/Dialog.h"
#include "SIP/UA/MediaSessions/MediaSession.h"

namespace SIP {

// Entered on the thread of the SIP dialog's event (socket-queue or the
// stack's timer thread) or of the owner's command; the fields here are used
// without a lock.
class MediaDialog : public virtual RefCounter {
 public:
  // Attribute name to value, as the owner gives them to a new media.
  typedef SAL::Map<SAL::aString, SAL::aString> Attributes;

  ~MediaDialog() override;

  // Makes a media session for a local offer (secure: offered with SRTP
  // where the media allows it); null when none could be made.
  virtual SAL::SmartPtr<MediaSession> addMedia(const SAL::aString& mediaType, const Attributes& attributes,
                                               bool secure) = 0;
  // The same, secured.
  virtual SAL::SmartPtr<MediaSession> addMedia(const SAL::aString& mediaType, const Attributes& attributes);

  // Marks the session as a group (conference) session; a group INVITE then
  // carries the Event header "Conference".
  virtual void setIsGroupCall(bool groupCall);
  bool isGroupCall() const { return m_bConference; }
  // The Event header of a group INVITE (empty: none).
  const SAL::aString& getEventHeader() const { return m_EventHeader; }

  // The stack's SIP dialog of this session; null before the INVITE exists.
  DialogPtr getDialog() const { return m_Dialog; }
  // True when there is a SIP dialog and it is incoming.
  bool isIncoming() const;

 protected:
  // dialog: the SIP dialog of an incoming INVITE, or null for a session
  // this side starts (its SIP dialog comes with the INVITE).
  explicit MediaDialog(const DialogPtr& dialog);

  DialogPtr m_Dialog;
  SAL::aString m_EventHeader;
  bool m_bConference = false;
};

}  // namespace SIP
