// One-way sessions that deliver stored messages: every CPIM they carry is
// handled by the chat state of its sender (asserted by the network's
// deferred function through Referred-By, else the asserted identity).
#include "Enablers/RCS/impl/ChatImpl.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/ConfigurationStore.h"

// Takes the events of deferred-delivery dialogs and passes each to the chat enabler, which keeps
// the states and queues; the handler itself stores nothing but a pointer to that owner. Content
// arrives by two paths, in the INVITE body or over the MSRP session, and both meet in onMSRPCPIM,
// which sorts it by content type. The sender is worked out afresh from the dialog's INVITE for
// each event. Once detach has run, callbacks find no owner and do nothing.
SAL_LOG_CHANNEL(getRecvOnlyLog, "rcs.chat.recvonly")

using SAL::aString;

namespace RCS {

namespace {

bool isType(const SIP::SimpleMessage& message, const char* type) {
  return message.getContentType().getType().compareNoCase(type) == 0;
}

}  // namespace

void ChatImpl::RecvOnlyHandler::detach() {
  SAL::MutexLock lock(m_lock);
  m_owner = nullptr;
}

// The reference is taken while the lock is held, so detach cannot clear the pointer halfway; a
// caller that got one keeps the enabler alive for its whole callback.
SAL::SmartPtr<ChatImpl> ChatImpl::RecvOnlyHandler::owner() {
  SAL::MutexLock lock(m_lock);
  return m_owner;
}

// Goes from session to dialog to the INVITE that opened it. Without a session or dialog the result
// is an empty URI, which is why callers that need a state test isValid() first.
SIP::Uri ChatImpl::RecvOnlyHandler::senderOf(SIP::MSRPMediaSession* session) {
  SAL::SmartPtr<SIP::MediaDialog> dialog = session ? session->getMediaDialog() : nullptr;
  if (!dialog) return SIP::Uri();
  SIP::MessagePtr invite = dialog->getDialog() ? dialog->getDialog()->getInitialRequest() : nullptr;
  return ChatImpl::deferredSender(dialog.get(), invite);
}

// False only when the owner is detached or the dialog is null. An INVITE without a readable CPIM
// part still returns true, since messages can follow over MSRP.
bool ChatImpl::RecvOnlyHandler::onDialogStart(SIP::MediaDialog* dialog, SIP::MessagePtr& invite) {
  SAL::SmartPtr<ChatImpl> chat = owner();
  if (!chat || !dialog) return false;
  const SIP::Uri sender = ChatImpl::deferredSender(dialog, invite);
  SAL::SmartPtr<ChatState> state = sender.isValid() ? chat->getState(sender) : nullptr;
  (void)state;
  SIP::SimpleMessage part;
  SIP::CPIMMessage cpim;
  auto* msrp = dynamic_cast<SIP::MSRPMediaDialog*>(dialog);
  SAL::SmartPtr<SIP::MSRPMediaSession> session = msrp ? msrp->getMSRPSession("MSRPChatSession") : nullptr;
  // A message carried in the INVITE itself takes the same route as one from MSRP, with an empty
  // message id. The session is required because onMSRPCPIM finds the sender through it.
  if (invite && session && invite->findPart("message/cpim", part) && cpim.parse(part.getDecodedBody()))
    onMSRPCPIM(session.get(), aString(), cpim);
  return true;
}

void ChatImpl::RecvOnlyHandler::onDialogEnded(SIP::MediaDialog* dialog, int32_t endReason, int32_t code,
                                              SIP::MessagePtr& message) {
  (void)endReason, (void)code, (void)message;
  if (SAL::SmartPtr<ChatImpl> chat = owner()) chat->removeDeferredDialog(dialog);
}

void ChatImpl::RecvOnlyHandler::onMSRPMessageSuccessful(SIP::MSRPMediaSession* session, const aString& messageId,
                                                        const aString& transactionId) {
  (void)messageId;
  if (SAL::SmartPtr<ChatImpl> chat = owner()) chat->onMsrpSuccessful(senderOf(session), transactionId);
}

void ChatImpl::RecvOnlyHandler::onMSRPError(SIP::MSRPMediaSession* session, const aString& messageId,
                                            const SIP::MSRPMessage& message) {
  (void)message;
  // Passes the Message-ID, where the success callback passes the transaction id; onMsrpFailed
  // accepts either.
  if (SAL::SmartPtr<ChatImpl> chat = owner()) chat->onMsrpFailed(senderOf(session), messageId);
}

void ChatImpl::RecvOnlyHandler::onMSRPConnected(SIP::MSRPMediaSession* session) {
  SAL::SmartPtr<ChatImpl> chat = owner();
  auto* chatSession = dynamic_cast<SIP::MSRPChatSession*>(session);
  // The setting defaults to 1; with 0 nothing is flushed here.
  if (!chat || !chatSession || SAL::ConfigurationStore::getInt("RCS.Chat.DeferredNotificationsInMSRP", 1) == 0) return;
  chat->flushPendingImdns(senderOf(session), aString(), chatSession);
}

void ChatImpl::RecvOnlyHandler::onMSRPCPIM(SIP::MSRPMediaSession* session, const aString& messageId,
                                           const SIP::CPIMMessage& cpim) {
  SAL_LOG_DEBUG(getRecvOnlyLog, "%s(): Received a CPIM message from deferred connection", "onMSRPCPIM");
  SIP::SimpleMessage message;
  // The CPIM's own Content-Type wins and its decoded body becomes the message. Otherwise the body
  // is read as an inner message, and one that cannot be read is dropped.
  if (cpim.hasHeader("Content-Type")) {
    message.setHeader("Content-Type", cpim.getHeader("Content-Type"));
    message.setBody(cpim.getDecodedBody(), true);
  } else if (!cpim.getInnerMessage(message)) {
    return;
  }
  if (!message.hasHeader("Content-Type")) message.setHeader("Content-Type", "text/plain;charset=utf-8");
  SAL::SmartPtr<ChatImpl> chat = owner();
  if (!chat) return;
  const SIP::Uri sender = senderOf(session);
  if (isType(message, "text/plain")) {
    if (!sender.isValid()) return;
    // The state gets the whole CPIM, not the message extracted above, which served only to pick
    // the branch.
    if (SAL::SmartPtr<ChatState> state = chat->getState(sender)) state->onMSRPCPIM(session, messageId, cpim);
  } else if (isType(message, SIP::IMDN::kContentType) || isType(cpim, SIP::IMDN::kContentType)) {
    if (!sender.isValid()) {
      SAL_LOG_WARN(getRecvOnlyLog, "%s(): Invalid from in CPIM", "onMSRPCPIM");
      return;
    }
    if (SAL::SmartPtr<ChatState> state = chat->getState(sender)) state->onImdnReceived(cpim);
  } else if (isType(message, "application/vnd.gsma.rcs-ft-http+xml")) {
    SAL::SmartPtr<SIP::MediaDialog> dialog = session ? session->getMediaDialog() : nullptr;
    const aString instance = dialog ? dialog->getRemoteInstanceId() : aString();
    SAL_LOG_DEBUG(getRecvOnlyLog, "%s(): Got an FT CPIM message, sip.instance=%s", "onMSRPCPIM", instance.c_str());
    if (SAL::SmartPtr<FtChatMessageHandler> ft = chat->getFtHandler())
      ft->handleFtChatMessage(sender, instance, cpim, message, aString());
  } else if (isType(message, "application/vnd.gsma.rcspushlocation+xml")) {
    if (SAL::SmartPtr<ChatLocationHandler> location = chat->getLocationHandler())
      location->handleChatMessage(sender, cpim, message);
  }
}

}  // namespace RCS
