#pragma once
// SIP::MSRPMediaDialog: the media dialog of the MSRP sessions (chat, group
// chat, file transfer, large messages). It keeps the offer/answer, request
// and timer machinery of SIP::MediaDialog and adds what MSRP needs: which
// media sessions are made, the MSRP session-timer keys, the group-call Event
// header, an INVITE or answer held back until a relay granted the session's
// path, liveness checks only where they help, removal of one media line and
// an end without BYE.
//
// Threads: as SIP::MediaDialog (the SIP dialog's event, a timer or the
// enabler's command); the media list is read through copies taken under the
// media lock.
//
// Log channel "sip.media.msrpdialog".
#include "Enablers/MSRP/MSRPMediaSession.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SIP/UA/MediaSessions/MediaDialog.h"

namespace SIP {

class MSRPMediaDialog : public MediaDialog {
 public:
  static SAL::SmartPtr<MSRPMediaDialog> createIncoming(MediaDialogManager* manager, DialogPtr dialog);
  static SAL::SmartPtr<MSRPMediaDialog> createOutgoing(MediaDialogManager* manager, const Uri& remoteUri);
  ~MSRPMediaDialog() override;

  // ---- MediaDialog ----
  void onDialogFinalResponse(DialogPtr dialog, MessagePtr& response, MessagePtr& request) override;
  // The final answer to our INVITE also goes to the first MSRP session.
  void onDialogStateChange(DialogPtr dialog, int previousState, MessagePtr& message, bool& accept) override;
  // MSRP sessions only: the "type" parameter ("chat", "file") chooses.
  MediaSessionPtr addMedia(const aString& mediaType, const Attributes& parameters) override;
  MediaSessionPtr addMedia(const aString& mediaType, const Attributes& parameters, bool secure) override;
  void sendDialogResponse(MessagePtr response) override;
  void sendInvite(MessagePtr request) override;
  Uri getRemoteUri() override;
  bool acceptRefer(MediaDialogListener* listener, ReferProgressHandler* handler) override;
  void setIsGroupCall(bool groupCall) override;
  // Once, as the base's; but while the dialog's BYE is on its way the SIP
  // dialog and the media stay, and a later quit lets them go.
  void quit() override SAL_EXCLUDES(m_QuitLock);
  MediaSessionPtr createMediaSession(const aString& mediaType, int32_t index, const SDPMediaDescription* media,
                                     const Attributes& parameters, bool secure) override;
  // The answer keeps MSRP lines only, and one line per peer session id.
  void msrpPreResponseHook() override;
  void sendConferenceInfoSubscribe() override;
  void startLivenessTimer() override;
  virtual void addMediaSession(const MediaSessionPtr& session);

  // ---- own operations ----
  // The first MSRP session of the class ("MSRPChatSession", ...), compared
  // without case; null when none.
  SAL::SmartPtr<MSRPMediaSession> getMSRPSession(const char* className);
  // Drops one media line: its port becomes 0 and an active dialog re-offers;
  // with hangUpIfLast the dialog hangs up when no line is left.
  void removeMedia(MediaSession* session, bool hangUpIfLast);
  // The first media is a file session carrying a pushed location.
  bool isGeoPush();
  // Ends the session without a BYE: an early dialog is rejected or left, a
  // confirmed one released by the dialog manager later.
  void quitWithoutBye(int32_t code);
  // Invites users into the group session through the conference focus.
  void addParticipants(const SAL::Array<Uri>& users, const SAL::Map<aString, aString>* extraHeaders);
  void setSubject(const char* subject) { m_subject = subject ? subject : ""; }
  const aString& getSubject() const { return m_subject; }
  // The initial INVITE's Contribution-ID; false without one.
  bool getContributionId(aString& out);
  // For an incoming session: the inviter (Referred-By, else From, without
  // parameters) and the INVITE's Subject.
  bool getInviteOrigin(Uri& origin, aString& subject);
  // The MSRP session timers ("Session.Expires.Enable.MSRP").
  void setMsrpSessionExpires();

 protected:
  MSRPMediaDialog(MediaDialogManager* manager, DialogPtr dialog);
  MSRPMediaDialog(MediaDialogManager* manager, const Uri& remoteUri);

 private:
  void initMsrp();
  // Sends now when the session's transport knows its path, else holds the
  // message in the session until the relay grants it.
  bool holdUntilPathKnown(MessagePtr& message);

  aString m_subject;
  // quit kept the SIP dialog and the media for the BYE on its way.
  bool m_bKeptForBye SAL_GUARDED_BY(m_QuitLock) = false;
};

typedef SAL::SmartPtr<MSRPMediaDialog> MSRPMediaDialogPtr;

}  // namespace SIP
