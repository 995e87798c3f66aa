// The handler that follows an accepted transfer.
#include "SIP/UA/MediaSessions/IncomingReferHandler.h"

#include "SAL/Log/LogChannel.h"
#include "SIP/Types/StatusCode.h"

// Reports the progress of the call made for a received REFER back to the party that sent it. The
// handler listens to the new media dialog and turns its progress, establishment or end into a
// NOTIFY with a sipfrag body, then tells the local progress handler the same. Establishment or end
// is also passed to the final listener, after which reset() drops all references and the handler's
// work is over.
SAL_LOG_CHANNEL(getReferLog, "sip.media.incomingreferhandler")

namespace SIP {

SAL::SmartPtr<IncomingReferHandler> IncomingReferHandler::create(DialogManager* manager, DialogPtr referDialog,
                                                                 MediaDialog* newDialog, ReferProgressHandler* progress,
                                                                 MediaDialogListener* finalListener,
                                                                 const MessagePtr& refer) {
  SAL::SmartPtr<IncomingReferHandler> handler;
  handler.attach(new IncomingReferHandler(manager, referDialog, newDialog, progress, finalListener, refer));
  return handler;
}

IncomingReferHandler::IncomingReferHandler(DialogManager* manager, DialogPtr referDialog, MediaDialog* newDialog,
                                           ReferProgressHandler* progress, MediaDialogListener* finalListener,
                                           const MessagePtr& refer)
    : m_ReferDialog(referDialog),
      m_NewDialog(newDialog),
      m_DialogManager(manager),
      m_ProgressHandler(progress),
      m_FinalListener(finalListener) {
  // The REFER that created the dialog, or the one given.
  MessagePtr created = referDialog ? referDialog->getInitialRequest() : MessagePtr(nullptr);
  // Either request can switch the NOTIFYs off with "Refer-Sub: false", in any letter case. Null
  // requests are skipped, so one of the two may be missing.
  for (const MessagePtr& request : {created, refer}) {
    if (request && request->isRequest() && request->getMethod().getCode() == Method::REFER &&
        request->hasHeader("Refer-Sub") && request->getHeader("Refer-Sub").compareNoCase("false") == 0)
      m_bSendNotify = false;
  }
}

IncomingReferHandler::~IncomingReferHandler() = default;

// Sends a status line such as "SIP/2.0 180 Ringing" as the NOTIFY body. Each early return also
// skips the progress handler, so that is called only after a NOTIFY was handed to the manager.
void IncomingReferHandler::sendReferSipfrag(int32_t code) {
  if (!m_bSendNotify) {
    SAL_LOG_DEBUG(getReferLog, "Not sending NOTIFY (Refer-Sub: false)");
    return;
  }
  SAL::SmartPtr<DialogManager> manager = m_DialogManager;
  DialogPtr referDialog = m_ReferDialog;
  if (!manager || !referDialog) return;
  MessagePtr notify =
      manager->createRequest(referDialog, Method::NOTIFY, referDialog->getLocalUri(), referDialog->getRemoteUri());
  if (!notify) return;
  notify->setHeader("Event", "refer");
  // An unknown code gets the reason phrase of code 0, but the status line still carries the code
  // itself.
  const int32_t phraseCode = StatusCode::isValidCode(code) ? code : 0;
  const aString body = aString::formatted("%s %d %s\r\n", "SIP/2.0", code, StatusCode::getReasonPhrase(phraseCode));
  notify->setHeader("Content-Type", "message/sipfrag");
  // RFC 6665: every NOTIFY tells the state of the implicit subscription.
  notify->setHeader("Subscription-State", code >= 100 && code < 200 ? "active;expires=60"
                                                                      : "terminated;reason=noresource");
  notify->setBody(body);
  manager->send(notify);
  SAL::SmartPtr<ReferProgressHandler> progress = m_ProgressHandler;
  if (!progress) return;
  MessagePtr sipfrag(nullptr);
  // The NOTIFY body is a bare status line. The copy gets a length header and the blank line that
  // ends the headers, so it can be parsed as a whole message.
  aString text = body;
  text.append("Content-Length: 0\r\n\r\n");
  if (!sipfrag.parse(text.c_str(), text.getLength())) return;
  SAL::SmartPtr<MediaDialog> session = m_NewDialog;
  // Codes of 300 to 399, or outside 100 to 699, lead to no callback.
  if (code >= 100 && code < 200)
    progress->onReferProgress(session.get(), sipfrag);
  else if (code >= 200 && code < 300)
    progress->onReferSucceeded(session.get(), sipfrag);
  else if (code >= 400 && code <= 699)
    progress->onReferFailed(session.get(), sipfrag);
}

void IncomingReferHandler::onDialogProgress(MediaDialog* dialog, MessagePtr& message) {
  (void)dialog;
  if (message && message->isResponse() && message->getStatusCode() >= 100 && message->getStatusCode() < 200)
    sendReferSipfrag(message->getStatusCode());
}

// The NOTIFY must go out first, because it needs the REFER dialog and the manager that reset()
// clears. The new dialog gets the final listener before the event is forwarded, so its later
// events bypass this handler. A repeated call after reset() stops at the first check.
void IncomingReferHandler::onDialogEstablished(MediaDialog* dialog) {
  if (!m_ReferDialog) return;
  sendReferSipfrag(200);
  SAL::SmartPtr<MediaDialogListener> finalListener = m_FinalListener;
  if (m_NewDialog) m_NewDialog->setListener(finalListener.get());
  if (finalListener) finalListener->onDialogEstablished(dialog);
  SAL::SmartPtr<DialogManager> manager = m_DialogManager;
  if (manager) manager->leaveDialog(m_ReferDialog, 0, nullptr, 0);
  reset();
}

// Sends the final code, for example 486, in a NOTIFY that ends the subscription. After reset() the
// manager and the final listener are null, so a second call does nothing.
void IncomingReferHandler::onDialogEnded(MediaDialog* dialog, int32_t endReason, int32_t code, MessagePtr& message) {
  sendReferSipfrag(code);
  SAL::SmartPtr<MediaDialogListener> finalListener = m_FinalListener;
  if (finalListener) finalListener->onDialogEnded(dialog, endReason, code, message);
  reset();
}

void IncomingReferHandler::onMediaUpdate(MediaDialog* dialog, MediaUpdate& update) {
  (void)dialog;
  (void)update;
}

// Callers take local references before they get here, so the objects they are still using outlive
// the clearing.
void IncomingReferHandler::reset() {
  m_ReferDialog.clear();
  m_NewDialog.clear();
  m_DialogManager.clear();
  m_ProgressHandler.clear();
  m_FinalListener.clear();
}

}  // namespace SIP
