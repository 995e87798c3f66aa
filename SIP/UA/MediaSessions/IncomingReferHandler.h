#pragma once
// SIP::IncomingReferHandler: follows the media dialog started towards the
// Refer-To target of a REFER received inside a media dialog (a transfer the
// owner accepted) and reports its progress to the referrer in NOTIFYs with
// a message/sipfrag body in the REFER's dialog (RFC 3515), tells an optional
// progress handler the same, and hands the established session over to the
// owner's listener.
//
// Its listener and session-handler operations run on the threads that
// deliver the new session's events (socket-queue thread, the stack's timer
// thread); it has no lock of its own. Log channel
// "sip.media.incomingreferhandler".
#include "SAL/Containers/SmartPtr.h"
#include "SIP/Stack/Dialog.h"
#include "SIP/UA/MediaSessions/MediaDialog.h"

namespace SIP {

class IncomingReferHandler : public MediaDialogListener, public MediaSessionHandler {
 public:
  static SAL::SmartPtr<IncomingReferHandler> create(DialogManager* manager, DialogPtr referDialog,
                                                    MediaDialog* newDialog, ReferProgressHandler* progress,
                                                    MediaDialogListener* finalListener,
                                                    const MessagePtr& refer = MessagePtr(nullptr));
  // refer: the REFER being followed when it is not the REFER dialog's first
  // request (a REFER inside an INVITE's dialog); its Refer-Sub counts.
  IncomingReferHandler(DialogManager* manager, DialogPtr referDialog, MediaDialog* newDialog,
                       ReferProgressHandler* progress, MediaDialogListener* finalListener,
                       const MessagePtr& refer = MessagePtr(nullptr));
  ~IncomingReferHandler() override;

  // Reports a status of the new session to the referrer.
  void sendReferSipfrag(int32_t code);

  void onDialogProgress(MediaDialog* dialog, MessagePtr& message) override;
  void onDialogEstablished(MediaDialog* dialog) override;
  void onDialogEnded(MediaDialog* dialog, int32_t endReason, int32_t code, MessagePtr& message) override;
  void onMediaUpdate(MediaDialog* dialog, MediaUpdate& update) override;

  // Drops all five references.
  void reset();

 private:
  DialogPtr m_ReferDialog;
  SAL::SmartPtr<MediaDialog> m_NewDialog;
  SAL::SmartPtr<DialogManager> m_DialogManager;
  SAL::SmartPtr<ReferProgressHandler> m_ProgressHandler;
  SAL::SmartPtr<MediaDialogListener> m_FinalListener;
  bool m_bSendNotify = true;
};

}  // namespace SIP
