// The dialog state machine: new requests, messages on the transactions the
// dialog manager listens to, time-outs and retries.
#include <cstdlib>

#include "SAL/Log/Assert.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/DialogManagerImpl.h"
#include "SIP/Stack/SIPStack.h"

// Moves SIP dialogs through their states as requests, responses and time-outs come in from the
// transactions. A request enters at onTransactionStart, which looks the dialog up by Call-ID or
// makes one, then goes on to handleRequestInDialog and, past the early stage, to
// handleLaterStates. Responses to our own requests, and an ACK or CANCEL on a server transaction,
// enter at onTransactionResponse. The listener hears of a state change through tellStateChange and
// can refuse it by clearing a flag, which several callers take to mean that the follow-up is not
// theirs. An end reason is set before a dialog is terminated, and its record is usually kept for
// another 30 seconds.
SAL_LOG_CHANNEL(getDialogLog, "sip.stack.dialogmanager")

namespace SIP {

using SAL::ConfigurationStore;

namespace {

// The methods that may open a dialog. onTransactionStart makes a dialog for an unknown Call-ID
// only for these, and onTransactionResponse uses the same list to tell a response to the opening
// request from one to a later request.
bool createsDialog(int method) {
  return method == Method::REGISTER || method == Method::INVITE || method == Method::SUBSCRIBE ||
         method == Method::REFER;
}

// An empty result is read as "no tag": in a To header that marks a request sent outside any
// dialog.
aString tagOf(const aString& headerValue) { return tagOfAddress(headerValue); }

}  // namespace

// Answers whether the caller should go on with its usual follow-up (removal, answer, BYE): false
// for a null dialog or when the listener refused the change. The state is stored before the
// listener is asked, so a refusal does not undo it.
bool DialogManagerImpl::setDialogState(DialogPtr dialog, int state, MessagePtr message) {
  if (!dialog) {
    SAL_LOG_WARN(getDialogLog, "setDialogState(): Info is NULL");
    return false;
  }
  // Only reports. The state still changes, so a caller ending a dialog has to call switchEndReason
  // first for the listener to find a reason.
  if (state == SIPDialog::dialogTerminated && dialog->getEndReason() == SIPDialog::ER_Unknown)
    SAL_REPORT("newState != dialogTerminated || pDialog->getEndReason() != SIPDialog::ER_Unknown");
  const int previous = dialog->getState();
  // A repeated state reaches no listener but still answers true. A second BYE on a dialog already
  // in dialogTerminated therefore passes through here and is answered 200 by handleLaterStates.
  if (previous == state) {
    SAL_LOG_DEBUG(getDialogLog, "%s(): State change ignored for dialog [call id %s] from %s => %s", "setDialogState",
                  dialog->getCallId().c_str(), SIPDialog::stateName(previous), SIPDialog::stateName(state));
    return true;
  }
  dialog->setState(state);
  return tellStateChange(dialog, previous, state, message);
}

// Kept apart from setDialogState because the 2xx path has already stored the new state with
// moveStateFromBelow. The state comes in as an argument rather than being read again, since
// another thread may have moved the dialog on by now.
bool DialogManagerImpl::tellStateChange(DialogPtr dialog, int previous, int state, MessagePtr message) {
  dialog->flush();
  SAL_LOG_DEBUG(getDialogLog, "%s(): State change for dialog [call id %s] from %s => %s", "setDialogState",
                dialog->getCallId().c_str(), SIPDialog::stateName(previous), SIPDialog::stateName(state));
  // Starts as true, so a dialog without a listener accepts the change.
  bool accept = true;
  SAL::SmartPtr<DialogListener> listener = dialog->getListener();
  if (!listener) {
    SAL_LOG_WARN(getDialogLog, "%s(): dialog does not have a handler", "setDialogState");
  } else {
    listener->onDialogStateChange(dialog, previous, message, accept);
  }
  // In these three states no answer of ours is waiting for its ACK any more. dialogCompleted is
  // left out because that is where the 2xx is repeated until the ACK comes. This runs even when
  // the listener refused the change.
  if (state == SIPDialog::dialogConfirmed || state == SIPDialog::dialogCancelling ||
      state == SIPDialog::dialogTerminated)
    stopRetransmission(dialog.get());
  return accept;
}

// ---- new requests ----------------------------------------------------------------

// A server transaction reports to its listener only what comes for an
// INVITE (its ACK, a CANCEL, a reliable provisional response never
// acknowledged): the manager listens to those alone. Any other request's
// transaction, once answered, then keeps only its response's text for
// retransmissions instead of the request and a copy of the response.
void DialogManagerImpl::listenTo(SAL::SmartPtr<Transaction>& transaction, int method) {
  if (transaction && method == Method::INVITE) transaction->setListener(this);
}

// True means the request has been dealt with here: answered, or taken by a handler or listener.
// False leaves it to the caller, with no answer sent from this method itself.
bool DialogManagerImpl::onTransactionStart(MessagePtr& request, SAL::SmartPtr<Transaction>& transaction) {
  SAL::SmartPtr<TransactionManager> tm = getTransactions();
  if (!request || !request->hasCallID()) return false;
  SAL::SmartPtr<SIPStack> stack = getStackRef();
  if (!stack || !tm) return false;
  // Test switch, off by default. It comes before the dialog lookup, so with the value 1 in-dialog
  // requests get the 400 as well, and no dialog is made or changed.
  if (ConfigurationStore::getInt("Test.Response400", 0) == 1) {
    MessagePtr response = stack->createResponse(request, 400, nullptr);
    if (response) {
      response->setHeader("Warning", "399 dorvel.invalid \"VoLTE 2012 testing\"");
      sendPlain(response);
    }
    return true;
  }
  const int method = request->getMethod().getCode();
  DialogPtr dialog = getDialog(request->getCallID());
  if (!dialog) {
    // A BYE with an unknown Call-ID leaves here with false, not with the 481 below, which is kept
    // for methods that could open a dialog.
    if (!createsDialog(method)) return false;
    // A To tag says that the sender believes the dialog exists, as with a re-INVITE that comes
    // after our record was removed. Making a new dialog for it would turn it into a fresh call,
    // hence the 481.
    if (!tagOf(request->getHeader("To")).isEmpty()) {
      SAL_LOG_WARN(getDialogLog, "%s(): Received an in dialog request with no matching dialog", "onTransactionStart");
      answer(request, 481);
      return true;
    }
    dialog = createInDialog(request);
    if (!dialog) {
      SAL_LOG_ERROR(getDialogLog, "%s(): Failed to create an incoming dialog", "onTransactionStart");
      answer(request, 400);
      return true;
    }
    // Set before the handlers are asked, so that they can reach the dialog from the request too.
    request->setDialog(dialog);
    // The first handler that takes the dialog owns it (each is offered a
    // reference of its own).
    if (m_handlers.firstTaker(&DialogHandler::onDialogStart, request, dialog)) {
      // Only a request somebody took is listened to. Its later ACK or CANCEL then arrives in
      // onTransactionResponse.
      listenTo(transaction, method);
      return true;
    }
    // Nobody took it: the dialog made for the request goes again, or every
    // unclaimed request would leave one behind.
    removeDialog(dialog, 0);
    return false;
  }
  // The storage finds dialogs by Call-ID alone, so a message can share the Call-ID and still not
  // belong to this dialog.
  if (!dialog->isDialogMessage(request)) return false;
  listenTo(transaction, method);
  return handleRequestInDialog(dialog, request, transaction);
}

// Handles ACK first, in whatever state, then the requests that come before the dialog is
// confirmed, and passes the rest to handleLaterStates. The result has the same meaning as in
// onTransactionStart.
bool DialogManagerImpl::handleRequestInDialog(DialogPtr dialog, MessagePtr& request,
                                              SAL::SmartPtr<Transaction>& transaction) {
  SAL::SmartPtr<TransactionManager> tm = getTransactions();
  (void)transaction;
  if (request->isResponse()) {
    SAL_LOG_WARN(getDialogLog, "Received a response with no matching transaction %s", request->getSummary().c_str());
    return false;
  }
  const int method = request->getMethod().getCode();
  SAL::SmartPtr<DialogListener> listener = dialog->getListener();
  bool result = false;
  if (method == Method::ACK) {
    // Done before the state is looked at, so the ACK to a re-INVITE's answer in a confirmed dialog
    // stops the retransmission as well.
    stopRetransmission(dialog.get());
    if (dialog->isCompleted()) {
      if (dialog->isOutgoing()) {
        SAL_LOG_WARN(getDialogLog, "Not supposed to receive an ACK for outgoing dialogs");
        return false;
      }
      SAL_LOG_DEBUG(getDialogLog, "%s(): ACK received, dialog %s confirmed, canceling timer", "onTransactionStart",
                    dialog->getCallId().c_str());
      // Timer H limits the wait for the ACK. With the ACK here it must not fire and take down a
      // dialog that has just been confirmed.
      if (m_timerManager) m_timerManager->cancel(dialog->m_timerH);
      // When the listener refuses the change, the ACK still goes to it as a plain request through
      // handleLaterStates.
      if (setDialogState(dialog, SIPDialog::dialogConfirmed, request)) return true;
      handleLaterStates(dialog, request, result);
      return result;
    }
    // In other states the ACK is only passed on. The listener's answer is ignored, because an ACK
    // never gets a response.
    if (listener) listener->onDialogRequest(dialog, request);
    return true;
  }
  // Read once, so that the test here and the CANCEL case below decide on the same value even if
  // another thread moves the dialog meanwhile.
  const int state = dialog->getState();
  if (state == SIPDialog::dialogNull || state == SIPDialog::dialogEarly || state == SIPDialog::dialogCompleted) {
    switch (method) {
      case Method::CANCEL: {
        // A CANCEL comes from the side that sent the INVITE. In an outgoing dialog that side is
        // us.
        if (dialog->isOutgoing()) {
          SAL_LOG_WARN(getDialogLog,
                       "Not supposed to receive a CANCEL for outgoing dialogs, should receive non-provisional response");
          return false;
        }
        // Given before the state change, which reports a termination without a reason. If a local
        // hang-up has already given one, that one stays.
        dialog->switchEndReason(SIPDialog::ER_RemoteCanceled, nullptr);
        // The INVITE already has its 2xx, so it can no longer be refused with 487. The call has to
        // be ended with a BYE, which only makes sense for a dialog opened by INVITE.
        if (state == SIPDialog::dialogCompleted) {
          SAL_LOG_INFO(getDialogLog, "%s(): Got CANCEL after 200 OK but before ACK", "onTransactionStart");
          if (setDialogState(dialog, SIPDialog::dialogTerminated, request)) {
            SAL_LOG_INFO(getDialogLog, "%s(): Sending BYE", "onTransactionStart");
            if (dialog->getMethod() == Method::INVITE) {
              MessagePtr bye = createRequest(dialog, Method::BYE);
              if (bye && tm) tm->send(bye, this, nullptr);
            }
            // The record stays for 30 seconds, so that late or repeated messages of this call
            // still find their dialog.
            removeDialog(dialog, 30);
            return true;
          }
        } else {
          if (setDialogState(dialog, SIPDialog::dialogTerminated, request)) {
            removeDialog(dialog, 30);
            answer(request, 487);
            return true;
          }
        }
        // Reached when the listener refused the change. The state is already dialogTerminated, so
        // the setDialogState call in handleLaterStates answers true at once; the removal is then
        // scheduled, a 200 goes out and result becomes true.
        handleLaterStates(dialog, request, result);
        return result;
      }
      // Both can properly arrive before the final answer: a NOTIFY can overtake the 2xx to its
      // SUBSCRIBE, and a PRACK acknowledges a provisional response.
      case Method::NOTIFY:
      case Method::PRACK:
        if (method == Method::NOTIFY) {
          SAL_LOG_WARN(getDialogLog, "Received NOTIFY before 200 OK for call id %s", dialog->getCallId().c_str());
          if (tagOf(request->getFrom()).isEmpty())
            SAL_LOG_WARN(getDialogLog, "Could not find remote tag for early NOTIFY");
          else
            dialog->flush();
        }
        if (!listener) {
          SAL_LOG_WARN(getDialogLog, "%s(): This dialog does not have a handler", "onTransactionStart");
          return false;
        }
        return listener->onDialogRequest(dialog, request);
      // UPDATE may change a session before the INVITE is answered, so the listener decides.
      // Without a listener it is answered 400 here, where NOTIFY and PRACK return false instead.
      case Method::UPDATE:
        if (!listener) {
          SAL_LOG_WARN(getDialogLog, "No dialog handler for early update");
          answer(request, 400);
          return true;
        }
        return listener->onDialogRequest(dialog, request);
      case Method::INVITE:
        // A second INVITE while the first is unanswered, or one crossing our
        // own: the dialog's user answers it (500 or 491, RFC 3261 section
        // 14.2) when it knows how.
        if (listener && listener->onDialogRequest(dialog, request)) return true;
        SAL_LOG_WARN(getDialogLog, "Only acceptable method in early state is ACK, or CANCEL for dialog %s",
                     dialog->getCallId().c_str());
        answer(request, 400);
        return true;
      // Methods not named above, BYE among them, are answered 400 for as long as the state is
      // null, early or completed.
      default:
        SAL_LOG_WARN(getDialogLog, "Only acceptable method in early state is ACK, or CANCEL for dialog %s",
                     dialog->getCallId().c_str());
        answer(request, 400);
        return true;
    }
  }
  // Reached in the confirmed, cancelling and terminated states.
  handleLaterStates(dialog, request, result);
  return result;
}

// Also the fallback when a listener refused a state change earlier on. The outcome goes into
// result, with the meaning of onTransactionStart's return value.
void DialogManagerImpl::handleLaterStates(DialogPtr dialog, MessagePtr& request, bool& result) {
  const int method = request->getMethod().getCode();
  SAL::SmartPtr<DialogListener> listener = dialog->getListener();
  if (method == Method::CANCEL || method == Method::BYE) {
    if (method == Method::CANCEL) {
      SAL_LOG_WARN(getDialogLog, "CANCEL is only acceptable for early dialog, but terminating anyways");
      dialog->switchEndReason(SIPDialog::ER_RemoteCanceled, nullptr);
    } else {
      dialog->switchEndReason(SIPDialog::ER_RemoteEnded, nullptr);
    }
    SAL_LOG_DEBUG(getDialogLog, "%s(): Terminating dialog", "onTransactionStart");
    // If the listener refuses, neither the 200 nor the removal happens here, yet result is still
    // true. Both then rest with the listener.
    if (setDialogState(dialog, SIPDialog::dialogTerminated, request)) {
      removeDialog(dialog, 30);
      answer(request, 200);
    }
    result = true;
    return;
  }
  if (!listener) {
    SAL_LOG_WARN(getDialogLog, "%s(): This dialog does not have a handler", "onTransactionStart");
    result = false;
    return;
  }
  // Comes after the BYE and CANCEL part on purpose: a repeated BYE on a terminated dialog still
  // gets its 200, while other requests no longer reach the listener.
  if (dialog->isTerminated()) {
    result = false;
    return;
  }
  // The general callback goes first. A re-INVITE it turns down gets a second chance in
  // onDialogReInvite below.
  if (listener->onDialogRequest(dialog, request)) {
    result = true;
    return;
  }
  if (method == Method::INVITE) {
    // The default onDialogReInvite answers false, so a listener that does not override it refuses
    // the new offer with 488. The session goes on as it was.
    if (!listener->onDialogReInvite(dialog, request)) {
      SAL_LOG_WARN(getDialogLog, "%s: ReInvite not handled", "onTransactionStart");
      answer(request, 488);
    }
    result = true;
    return;
  }
  result = false;
}

// ---- messages on listened transactions ----------------------------------------------

bool DialogManagerImpl::onTransactionResponse(MessagePtr& message, MessagePtr& request,
                                              SAL::SmartPtr<Transaction>& transaction) {
  // Despite the name, message may be a request: the ACK or CANCEL that came on one of our server
  // transactions. For those status is 0, and the blocks that test status are skipped.
  SAL::SmartPtr<SIPStack> stack = getStackRef();
  SAL::SmartPtr<TransactionManager> tm = getTransactions();
  if (!stack || !tm || !message) return false;
  aString callId;
  if (message->hasCallID()) {
    callId = message->getCallID();
  } else {
    // The request that was answered carries the same Call-ID, so it can stand in for the one
    // missing in the response.
    SAL_LOG_WARN(getDialogLog, "%s: Missing call ID in response", "onTransactionResponse");
    if (!request || !request->hasCallID()) {
      SAL_LOG_WARN(getDialogLog, "%s: Missing call ID in request also.", "onTransactionResponse");
      return false;
    }
    callId = request->getCallID();
  }
  DialogPtr dialog = getDialog(callId);
  if (!dialog) {
    SAL_LOG_WARN(getDialogLog, "No dialog found with call-id '%s'", callId.c_str());
    return false;
  }
  if (!dialog->isDialogMessage(message)) {
    SAL_LOG_WARN(getDialogLog, "%s(): Response was not part of any dialog", "onTransactionResponse");
    return false;
  }
  SAL_LOG_DEBUG(getDialogLog, "%s(): Message belongs to dialog %s", "onTransactionResponse", callId.c_str());
  // Zero marks a request, and -1 below stands for "no method", so later tests need not ask again
  // which kind of message this is.
  const int status = message->isResponse() ? message->getStatusCode() : 0;
  const int cseqMethod = message->isResponse() ? message->getCSeqMethod().getCode() : -1;
  // The first provisional response to an INVITE of ours lets the CANCEL of
  // a hang-up that came before it go; a final one leaves nothing to cancel.
  if (status > 0 && cseqMethod == Method::INVITE) {
    bool listened = false;
    // Matched by the Via branch, so a response to another INVITE of the dialog does not free this
    // CANCEL. A 100 counts as provisional here, although the early-dialog steps below ask for more
    // than 100.
    MessagePtr held = dialog->releaseHeldCancel(message->getTopViaBranch(), status < 200, &listened);
    if (held) {
      SAL_LOG_INFO(getDialogLog, "%s(): Dialog %s: provisional response, sending the held CANCEL",
                   "onTransactionResponse", callId.c_str());
      tm->send(held, listened ? this : nullptr, nullptr);
    }
  }
  // True for the request that opened the dialog, recognised by its branch. A re-INVITE has the
  // right method but another branch, so it gives false. Once the dialog has let its initial
  // request go, the method alone decides.
  const bool creatingRequest = request && createsDialog(request->getMethod().getCode()) &&
                               (!dialog->getInitialRequest() || request->getTopViaBranch() == dialog->getInitialBranch());

  // Responses to the dialog-creating request of an outgoing dialog.
  if (status > 0 && dialog->isOutgoing() && dialog->isNullOrEarly() && creatingRequest) {
    // Take a 100 followed by a 180. The 100 finds a null dialog, skips the inner block and moves
    // the dialog to early at the end of this branch. The 180 then finds it early and goes through
    // the inner block.
    if (status < 200) {
      DialogPtr early = dialog->addEarlyDialog(message);
      dialog->flush();
      if (dialog->isEarly() && status > 100) {
        DialogPtr target = early;
        // Without an early dialog, the route set and contact go on the main dialog. That is
        // expected for a SUBSCRIBE or REFER, and logged as an error only for INVITE.
        if (!target) {
          if (dialog->getMethod() == Method::INVITE) SAL_LOG_ERROR(getDialogLog, "An early dialog was not created");
          target = dialog;
        }
        // Stored with the fork that sent the response, so that several ringing phones do not
        // overwrite each other's route and contact. confirmEarlyDialog later takes over the values
        // of the one that answers.
        target->copyRouteSetFromResponse(message);
        if (message->hasContact()) {
          SipUri contact;
          contact.parseAddress(message->getContact());
          // The target serves as a request address, where a display name has no place.
          contact.setDisplayName("");
          target->setRemoteTarget(contact);
          SAL_LOG_DEBUG(getDialogLog, "%s(): Remote contact set to %s", "onTransactionResponse",
                        contact.getUriText().c_str());
        }
        SAL::SmartPtr<DialogListener> listener = dialog->getListener();
        if (listener) {
          bool accept = true;
          // Called directly because setDialogState would ignore a change from early to early, and
          // the listener would miss a 180 after a 100. The accept flag is not looked at here.
          listener->onDialogStateChange(dialog, SIPDialog::dialogEarly, message, accept);
        }
      }
      if (dialog->isNull()) setDialogState(dialog, SIPDialog::dialogEarly, message);
      return true;
    }
    if (status < 300) {
      const bool invite = cseqMethod == Method::INVITE;
      if (invite)
        SAL_LOG_DEBUG(getDialogLog, "%s: Outgoing early dialog confirmed, sending ACK", "onTransactionResponse");
      else
        SAL_LOG_DEBUG(getDialogLog, "%s: Outgoing early dialog confirmed", "onTransactionResponse");
      dialog->confirmEarlyDialog(message);
      // Follows confirmEarlyDialog so that the Contact of the 2xx wins over the one the early
      // dialog had from a provisional response.
      if (message->hasContact()) {
        SipUri contact;
        contact.parseAddress(message->getContact());
        contact.setDisplayName("");
        dialog->setRemoteTarget(contact);
        SAL_LOG_DEBUG(getDialogLog, "%s: Remote contact set to %s", "onTransactionResponse", contact.getUriText().c_str());
      } else {
        SAL_LOG_WARN(getDialogLog, "%s: No remote contact found in 200OK, this could cause problems",
                     "onTransactionResponse");
      }
      // Not implied by creatingRequest, which can be true without a matching branch once the
      // initial request is gone. The route set is taken only from the answer to the opening
      // request.
      if (message->getTopViaBranch() == dialog->getInitialBranch()) {
        const int count = dialog->copyRouteSetFromResponse(message);
        SAL_LOG_DEBUG(getDialogLog, "%s(): Copied %d record-route records from response to route",
                      "onTransactionResponse", count);
        dialog->flush();
        dialog->parseAllow(message);
      }
      message->setDialog(dialog);
      // A 2xx to INVITE is acknowledged whatever follows, and before the
      // dialog is confirmed or taken down: a hang-up on another thread sends
      // its BYE only once it finds the dialog confirmed, and a BYE of ours
      // below follows the ACK.
      if (invite) ackResponse(message);
      // Confirmed in one step with the check: a hang-up on another thread
      // either finds the dialog confirmed (and sends BYE) or has ended it
      // first (its CANCEL gone, this 2xx gets the BYE below).
      int previous = SIPDialog::dialogNull;
      // States below dialogCancelling (3) move to dialogConfirmed (2). From dialogEarly (0) the
      // call gives true and previous is 0. From dialogCancelling or dialogTerminated (4) it gives
      // false and changes nothing, which leads to the BYE below.
      if (dialog->moveStateFromBelow(SIPDialog::dialogCancelling, SIPDialog::dialogConfirmed, previous)) {
        handle2xxSessionExpires(dialog, request, message);
        // Told unless a hang-up has ended it since (it tells its own change).
        if (previous != SIPDialog::dialogConfirmed && dialog->isConfirmed())
          tellStateChange(dialog, previous, SIPDialog::dialogConfirmed, message);
      } else {
        SAL_LOG_WARN(getDialogLog, "%s(): Received 2xx after sending CANCEL, sending BYE", "onTransactionResponse");
        // The ACK has already gone out above, so the peer sees a finished INVITE before this BYE.
        MessagePtr bye = createRequest(dialog, Method::BYE);
        if (bye) {
          const aString reason = dialog->getHangUpReason();
          if (!reason.isEmpty()) bye->setHeader("Reason", reason);
          sendPlain(bye);
        }
      }
      return true;
    }
    if (cseqMethod == Method::INVITE) ackResponse(message);
    // Tried before an end reason is set. The retry goes on with this same dialog, and the first
    // reason given would stick to it.
    if (status == 422 && message->hasHeader("Min-SE") && retry422(dialog, message, request)) return true;
    // Separates a refusal by the called party from a failure: 486 gives ER_Rejected and 404 gives
    // ER_Failed. A 480 whose phrase contains "Not Registered" counts as ER_Failed, since nobody
    // was there to refuse.
    const bool rejected = status == 603 || status == 486 || status == 480;
    const bool notRegistered = message->getReasonPhrase().findNoCase("NOT REGISTERED") >= 0;
    dialog->switchEndReason(rejected && !notRegistered ? SIPDialog::ER_Rejected : SIPDialog::ER_Failed,
                            message->getReasonPhrase().c_str());
    // The listener's answer is ignored: after a final error the dialog is removed either way.
    setDialogState(dialog, SIPDialog::dialogTerminated, message);
    removeDialog(dialog, 30);
    return true;
  }

  // Established or incoming dialogs, and ACK and CANCEL on our server transactions.
  if (status > 0 && dialog->isOutgoing()) {
    // The INVITE's transaction is over, yet another response to it came in: either a further fork
    // has answered or the first answer is repeated. The To tag tells which.
    if (transaction && !transaction->isActive() && message->getTopViaBranch() == dialog->getInitialBranch()) {
      const aString toTag = tagOf(message->getHeader("To"));
      if (toTag != dialog->getRemoteTag()) {
        SAL_LOG_DEBUG(getDialogLog,
                      "%s(): Received a forked %d response for branch %s with to-tag %s; will ACK and send BYE if needed",
                      "onTransactionResponse", status, dialog->getInitialBranch().c_str(), toTag.c_str());
        if (status >= 200) {
          // Left in the dialog's map (remove is false), so a repeated 2xx from the same fork finds
          // the same early dialog again.
          DialogPtr fork = dialog->getEarlyDialog(toTag, false);
          if (!fork) {
            // A fork that sent no provisional response: build its dialog from the 2xx.
            fork = SIPDialog::create(dialog->getIdentity(), nullptr, false, dialog->getCallId(), dialog->getLocalUri(),
                                     dialog->getRemoteUri(), dialog->getRemoteTarget(), dialog->getLocalCSeq(), 0,
                                     nullptr, SIPDialog::dialogConfirmed);
            // The address copied from the main dialog carries the tag of the peer that won. The
            // fork's own tag has to take its place, or the BYE would name the wrong dialog.
            Uri remote(dialog->getRemoteUri());
            remote.setHdrParameter("tag", toTag);
            fork->setRemoteUri(remote);
            // All forks answered the same INVITE, so our side has the same tag in each of their
            // dialogs.
            fork->setLocalTag(dialog->getLocalTag());
            fork->setInitialRequest(dialog->getInitialRequest());
            fork->copyRouteSetFromResponse(message);
            if (message->hasContact()) {
              SipUri contact;
              contact.parseAddress(message->getContact());
              contact.setDisplayName("");
              fork->setRemoteTarget(contact);
            }
          }
          // ackResponse is given only the message, so the fork is attached to it first.
          message->setDialog(fork);
          ackResponse(message);
          // Only a 2xx sets up a call that must be ended. A final error from a fork needs no more
          // than the ACK.
          if (status < 300) {
            MessagePtr bye = createRequest(fork, Method::BYE);
            if (bye) {
              // A 2xx that crossed the CANCEL of a hang-up ends for the
              // hang-up's reason; one from another fork for its own.
              const aString hangUp = dialog->getHangUpReason();
              // The hang-up's own reason goes first and does not depend on the setting. With
              // SIP.Dialog.SendReason at 0 and no hang-up reason, the BYE carries no Reason
              // header.
              if (!hangUp.isEmpty())
                bye->setHeader("Reason", hangUp);
              else if (ConfigurationStore::getInt("SIP.Dialog.SendReason", 1) != 0)
                bye->setHeader("Reason", "SIP;cause=486;text=\"Transaction completed in another fork\"");
              sendPlain(bye);
            }
          }
          // Last, because building the ACK and the BYE may need what is let go here, such as the
          // identity and the initial request.
          fork->clearReferences();
          // The listener hears nothing of the extra fork; its own call goes on untouched.
          return true;
        }
      } else {
        SAL_LOG_DEBUG(getDialogLog, "%s(): Received a %d response for branch %s and final to-tag %s",
                      "onTransactionResponse", status, dialog->getInitialBranch().c_str(), toTag.c_str());
      }
    }
    handle2xxSessionExpires(dialog, request, message);
  }
  // The 2xx to a target refresh of ours (re-INVITE, UPDATE) in an
  // established dialog: the peer is reached at its Contact from now on.
  if (status >= 200 && status < 300 && request && !creatingRequest && dialog->isEstablished() &&
      (request->getMethod().getCode() == Method::INVITE || request->getMethod().getCode() == Method::UPDATE))
    refreshRemoteTarget(dialog, message);
  const int method = message->isRequest() ? message->getMethod().getCode() : -1;
  // The ACK on a transaction we listen to, handled much like the one in handleRequestInDialog,
  // except that it is not passed to the listener as a request.
  if (method == Method::ACK) {
    stopRetransmission(dialog.get());
    if (dialog->isCompleted()) {
      if (dialog->isOutgoing()) {
        SAL_LOG_WARN(getDialogLog, "Not supposed to receive an ACK for outgoing dialogs");
        return false;
      }
      SAL_LOG_DEBUG(getDialogLog, "%s: ACK received, dialog %s confirmed, canceling timer", "onTransactionResponse",
                    dialog->getCallId().c_str());
      if (m_timerManager) m_timerManager->cancel(dialog->m_timerH);
      if (!setDialogState(dialog, SIPDialog::dialogConfirmed, message)) return false;
      // A callee may not send BYE before the ACK to its 2xx has come, so a hang-up wanted earlier
      // waits in this flag until now.
      if (dialog->isTerminateOnConfirmed()) {
        SAL_LOG_INFO(getDialogLog, "%s(): Dialog set to terminate upon confirmed, calling leaveDialog",
                     "onTransactionResponse");
        leaveDialog(dialog, 0, nullptr, 0);
      }
    } else {
      SAL_LOG_WARN(getDialogLog, "%s: Received an ACK while dialog is in state %s", "onTransactionResponse",
                   dialog->getStateName());
    }
  }
  if (method == Method::CANCEL) {
    // Kept from before the change to dialogTerminated, because the choice between BYE and 487
    // further down depends on it.
    const int state = dialog->getState();
    // Outside these two states there is no pending INVITE to stop. The CANCEL just gets its 200
    // and the dialog stays as it is.
    if (state != SIPDialog::dialogEarly && state != SIPDialog::dialogCompleted) {
      sendResponse(dialog, message, 200);
    } else if (dialog->isOutgoing()) {
      SAL_LOG_WARN(getDialogLog, "Not supposed to receive a CANCEL for outgoing dialogs");
      return false;
    } else {
      SAL_LOG_DEBUG(getDialogLog, "%s(): CANCEL received, dialog %s canceled, canceling timer", "onTransactionResponse",
                    dialog->getCallId().c_str());
      if (m_timerManager) m_timerManager->cancel(dialog->m_timerH);
      dialog->switchEndReason(SIPDialog::ER_RemoteCanceled, nullptr);
      // Taken before the state change: the listener called there may clear the dialog, and the 487
      // below is built from this request.
      MessagePtr initial = dialog->getInitialRequest();
      setDialogState(dialog, SIPDialog::dialogTerminated, message);
      // The CANCEL is a request of its own and gets its own 200. The INVITE it stops is answered
      // separately below.
      answer(message, 200);
      // The 487 or BYE built next needs our tag, which a dialog cancelled before we answered may
      // not have yet.
      dialog->ensureLocalTag();
      // After our 2xx the INVITE cannot be answered again, so a BYE ends the call. Before it, the
      // stored INVITE gets the 487.
      if (state == SIPDialog::dialogCompleted) {
        if (dialog->getMethod() == Method::INVITE) {
          SAL_LOG_INFO(getDialogLog, "%s(): Got CANCEL after 200 OK but before ACK; sending BYE",
                       "onTransactionResponse");
          MessagePtr bye = createRequest(dialog, Method::BYE);
          if (bye && tm) tm->send(bye, this, nullptr);
        } else {
          SAL_LOG_WARN(getDialogLog, "%s(): Got a CANCEL after 200 OK for a non-INVITE UAS transaction",
                       "onTransactionResponse");
        }
      } else if (initial) {
        MessagePtr response = createResponse(dialog, initial, 487);
        if (response) tm->send(response, this, nullptr);
      }
      removeDialog(dialog, 30);
      return true;
    }
  }
  // A response to our BYE finishes the dialog whatever its status; a 481 does as well as a 200. A
  // reason is set here only if the hang-up has not given one.
  if (status > 0 && request && request->getMethod().getCode() == Method::BYE) {
    if (dialog->getEndReason() == SIPDialog::ER_Unknown) {
      dialog->switchEndReason(SIPDialog::ER_LocalEnded, nullptr);
      setDialogState(dialog, SIPDialog::dialogTerminated, request);
    }
    SAL::SmartPtr<DialogListener> listener = dialog->getListener();
    if (listener) listener->onDialogFinalResponse(dialog, message, request);
    removeDialog(dialog, 30);
    return true;
  }
  // Here the 422 answers a later request, such as a session refresh. When the retry goes out, the
  // listener never sees the 422.
  if (status == 422 && message->hasHeader("Min-SE") && retry422(dialog, message, request)) return true;
  if (status > 0) {
    SAL::SmartPtr<DialogListener> listener = dialog->getListener();
    bool handled = false;
    if (!listener)
      SAL_LOG_WARN(getDialogLog, "%s(): This dialog does not have a handler", "onTransactionResponse");
    else
      handled = listener->onDialogResponse(dialog, message, request);
    // A listener that returns true for a final response to INVITE takes on the ACK as well. If
    // nobody did, it is sent here, since the peer would go on repeating an unacknowledged answer.
    if (!handled) {
      SAL_LOG_WARN(getDialogLog, "%s(): Response to dialog message (%s cseq %s) not handled ", "onTransactionResponse",
                   message->getReasonPhrase().c_str(), message->getCSeq().c_str());
      if (status >= 200 && cseqMethod == Method::INVITE) ackResponse(message);
    }
  }
  // A session refresh answered 408 or 481: the peer no longer has the
  // session, which ends with a BYE as when the refresh times out.
  if ((status == 408 || status == 481) && request && dialog->isConfirmed() && request->hasHeader("Session-Expires") &&
      (request->getMethod().getCode() == Method::INVITE || request->getMethod().getCode() == Method::UPDATE)) {
    SAL_LOG_INFO(getDialogLog, "%s(): Our session refresh request got %d - hanging up now", "onTransactionResponse",
                 status);
    // The test for a confirmed dialog comes after the listener has seen the response, so a dialog
    // the listener has already ended is not left a second time.
    leaveDialog(dialog, status, "Session refresh failed", 0);
  }
  return true;
}

// Called when a request of ours got no final answer. A failed session refresh or opening INVITE
// ends the dialog; for anything else the listener decides.
void DialogManagerImpl::onTransactionTimeout(MessagePtr& message, int state) {
  (void)state;
  if (!message || !message->hasCallID()) return;
  DialogPtr dialog = getDialog(message->getCallID());
  if (!dialog) return;
  const int method = message->isRequest() ? message->getMethod().getCode() : -1;
  // An INVITE that never had a provisional response: its held CANCEL never goes.
  if (method == Method::INVITE) dialog->releaseHeldCancel(message->getTopViaBranch(), false);
  // The state test matters because an opening INVITE can carry Session-Expires too. In the null or
  // early state it skips this block and ends the dialog in the next one.
  if ((method == Method::INVITE || method == Method::UPDATE) && message->hasHeader("Session-Expires") &&
      !dialog->isNullOrEarly()) {
    SAL_LOG_INFO(getDialogLog, "%s(): Our session refresh request timed out - hanging up now", "onTransactionTimeout");
    leaveDialog(dialog, 504, "Session refresh timed out", 0);
    return;
  }
  if (method == Method::INVITE && dialog->isNullOrEarly()) {
    leaveDialog(dialog, 504, "Session invite timed out", 0);
    return;
  }
  SAL::SmartPtr<DialogListener> listener = dialog->getListener();
  if (listener)
    listener->onDialogTimeout(dialog, message);
  else
    SAL_LOG_WARN(getDialogLog, "%s(): This dialog does not have a handler", "onTransactionTimeout");
}

// Sends a request again as a newly built one. False means that nothing was sent: no dialog or
// request was found, the dialog has ended, or the new request could not be made.
bool DialogManagerImpl::onTransactionRetry(SAL::SmartPtr<Transaction> transaction, MessagePtr& response) {
  (void)response;
  DialogPtr dialog = transaction ? getDialog(transaction->getCallId()) : nullptr;
  MessagePtr request = transaction ? transaction->getRequest() : MessagePtr(nullptr);
  if (!dialog || !request) {
    SAL_LOG_WARN(getDialogLog, "%s(): Dialog for call-id %s not found or message is null", "onTransactionRetry",
                 transaction ? transaction->getCallId().c_str() : "");
    return false;
  }
  // A hang-up may have come between the first try and this one. Retrying then could bring an ended
  // call back to life.
  if (dialog->isTerminated()) {
    SAL_LOG_WARN(getDialogLog, "%s(): Dialog for call-id %s is terminated; don't retry", "onTransactionRetry",
                 dialog->getCallId().c_str());
    return false;
  }
  SAL_LOG_INFO(getDialogLog, "%s(): For %s call-id %s", "onTransactionRetry", request->getMethod().getName().c_str(),
               dialog->getCallId().c_str());
  MessagePtr clone = cloneRequest(dialog, request);
  SAL::SmartPtr<TransactionManager> tm = getTransactions();
  if (!clone || !tm) return false;
  // The manager listens to the new transaction as well, so the answer to the retry comes back to
  // onTransactionResponse.
  tm->send(clone, this, nullptr);
  return true;
}

// Builds a fresh request with createRequest and carries over the body and chosen headers of the
// old one. Null when the dialog or the old request is missing, or when createRequest fails.
MessagePtr DialogManagerImpl::cloneRequest(DialogPtr dialog, const MessagePtr& old) {
  if (!dialog || !old) return nullptr;
  // Taken from the old request, not from the dialog, so that a To without a tag stays without one.
  // The last step below relies on that.
  Uri from(old->getFrom()), to(old->getHeader("To"));
  MessagePtr clone = createRequest(dialog, old->getMethod().getCode(), from, to, old->getRequestUri());
  if (!clone) return clone;
  // The body is taken over in its encoded form, so the two headers that describe the encoding must
  // go with it, or the receiver could not read it.
  if (!old->getWireBody().isEmpty()) {
    clone->copyHeader(*old, "Content-Encoding");
    clone->copyHeader(*old, "Content-Transfer-Encoding");
    clone->setEncodedBody(old->getWireBody(), true, true);
  }
  // Apart from the X- headers below, only these survive a retry. Via and CSeq are left out because
  // they belong to the old transaction. A new header that must be kept across retries has to be
  // added here.
  static const char* const kCopied[] = {"Accept",  "Accept-Contact", "Contact",         "Content-Type",
                                        "Allow",   "Event",          "Expires",         "Privacy",
                                        "Reason",  "Refer-To",       "Replaces",        "Require",
                                        "Supported", "Subject",      "Contribution-ID", "Min-SE",
                                        "Session-Expires", "P-Early-Media", "P-com.HDVVServiceType"};
  for (const char* name : kCopied)
    if (old->hasHeader(name)) clone->copyHeader(*old, name);
  for (const auto& entry : old->getHeaders()) {
    const aString& name = entry.key;
    if (name.startsWithNoCase("X-")) clone->copyHeader(*old, name.c_str());
  }
  // No To tag means that the request opens the dialog, so the clone takes the place of the initial
  // request. Otherwise getInitialRequest would go on returning the one that has been replaced.
  if (tagOf(clone->getHeader("To")).isEmpty()) dialog->setInitialRequest(clone);
  return clone;
}

}  // namespace SIP
