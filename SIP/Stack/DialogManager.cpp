// The dialog manager: dialog creation, in-dialog requests and responses,
// accepting, rejecting and leaving dialogs, the UAS 2xx retransmission and
// delayed removal.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "SAL/Log/Assert.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SAL/Utils/Random.h"
#include "SIP/Stack/DialogManagerImpl.h"
#include "SIP/Stack/SIPStack.h"
#include "SIP/Types/StatusCode.h"

// Creates SIP dialogs, builds the requests and responses that belong to them and moves them from
// state to state until they are removed. A dialog enters the storage in storeDialog and is later
// found again by its Call-ID; its messages go out through the transaction manager. Rejecting and
// leaving end in removeDialog, which keeps the record for 30 seconds before a timer drops it. The
// stack, storage and transaction manager are shared between threads, so methods take their own
// reference under m_partsLock and work on that. After quit() these three are null, and methods
// that need one give up.
SAL_LOG_CHANNEL(getDialogLog, "sip.stack.dialogmanager")

namespace SIP {

using SAL::ConfigurationStore;

namespace {

// Fills the agent field of the Warning header in rejectDialog, which SIP places between the code
// and the quoted text.
const char kWarnAgent[] = "dorvel.invalid";

// createOutDialog and createInDialog refuse other methods. send() applies the same test to a
// response's CSeq method, to tell an answer that settles an early incoming dialog from any other
// response.
bool createsDialog(int method) {
  return method == Method::REGISTER || method == Method::INVITE || method == Method::SUBSCRIBE ||
         method == Method::REFER;
}

// The conversion stops at the first non-digit, so a CSeq of "314 INVITE" gives 314. A null message
// gives 0.
uint32_t cseqNumber(const MessagePtr& message) {
  return message ? uint32_t(std::strtoul(message->getCSeq().c_str(), nullptr, 10)) : 0;
}

}  // namespace

SAL::SmartPtr<DialogManagerImpl> DialogManagerImpl::create(SAL::SmartPtr<SIPStack> stack,
                                                           SAL::TimerManager* timerManager) {
  SAL::SmartPtr<DialogManagerImpl> manager;
  manager.attach(new DialogManagerImpl(stack, timerManager));
  return manager;
}

DialogManagerImpl::DialogManagerImpl(SAL::SmartPtr<SIPStack> stack, SAL::TimerManager* timerManager)
    : m_stack(stack) {
  if (m_stack) {
    m_transactionManager = m_stack->getTransactionManager();
    // A timer manager passed by the caller wins over the stack's own. Without a stack the argument
    // is the sole source and may be null, which is why the code tests m_timerManager before using
    // it.
    m_timerManager = timerManager ? SAL::SmartPtr<SAL::TimerManager>(timerManager) : m_stack->getTimerManager();
  } else {
    m_timerManager = timerManager;
  }
  if (m_transactionManager) m_transactionManager->addTransactionHandler(this, false);
  m_storage.attach(new MemoryDialogStorage);
  SAL_LOG_INFO(getDialogLog, "%s() this=%p", "DialogManagerImpl", static_cast<void*>(this));
}

DialogManagerImpl::~DialogManagerImpl() {
  SAL_LOG_INFO(getDialogLog, "%s()", "~DialogManagerImpl");
  // quit() may have run already. A second pass finds the stack, storage and transaction manager
  // null and merely repeats the removal of timers and handlers.
  quit();
}

// Unhooks this object from the transaction manager and the timers before the dialogs go: both were
// given a raw pointer to it, and the timers carry raw dialog pointers as well.
void DialogManagerImpl::quit() {
  SAL_LOG_INFO(getDialogLog, "%s()", "quit");
  SAL::SmartPtr<TransactionManager> tm = getTransactions();
  if (tm) {
    tm->removeTransactionHandler(this);
    tm->cancelAll(this);
  }
  if (m_timerManager) m_timerManager->removeAll(this);
  SAL::SmartPtr<DialogStorage> storage = getStorageHandler();
  if (storage) {
    SAL::Array<DialogPtr> all;
    storage->getAllDialogs(all);
    // The delete timer is cancelled too, because its argument is a raw pointer to a dialog whose
    // reference clearAll() is about to drop.
    for (int i = 0; i < all.size(); ++i) cancelTimers(all[i].get(), true);
    storage->clearAll();
  }
  m_handlers.removeAll();
  // Both locals are emptied so that the swaps below leave the members null. A reference still held
  // here would be swapped straight back into the member.
  tm.clear();
  storage.clear();
  SAL::SmartPtr<SIPStack> stack;
  {
    SAL::MutexLock lock(m_partsLock);
    tm.swap(m_transactionManager);
    storage.swap(m_storage);
    stack.swap(m_stack);
  }
}  // all three are released here, outside the lock

void DialogManagerImpl::setStorageHandler(SAL::SmartPtr<DialogStorage> storage) {
  {
    SAL::MutexLock lock(m_partsLock);
    // The swap leaves the old storage in the parameter, so it is released after the lock has been
    // given up. Dialogs in the old storage are not carried over.
    m_storage.swap(storage);
  }
  SAL_LOG_DEBUG(getDialogLog, "%s(): Storage handler set to %p", "setStorageHandler",
                static_cast<void*>(getStorageHandler().get()));
}

// Hands out a counted reference taken under the lock, so the storage stays alive for the caller
// even if quit() or setStorageHandler() replaces it meanwhile. getStackRef() and getTransactions()
// work the same way.
SAL::SmartPtr<DialogStorage> DialogManagerImpl::getStorageHandler() const {
  SAL::MutexLock lock(m_partsLock);
  return m_storage;
}

SAL::SmartPtr<SIPStack> DialogManagerImpl::getStackRef() const {
  SAL::MutexLock lock(m_partsLock);
  return m_stack;
}

SAL::SmartPtr<TransactionManager> DialogManagerImpl::getTransactions() const {
  SAL::MutexLock lock(m_partsLock);
  return m_transactionManager;
}

void DialogManagerImpl::addHandler(DialogHandler* handler, bool first) { m_handlers.add(handler, first); }
void DialogManagerImpl::removeHandler(DialogHandler* handler) { m_handlers.remove(handler); }

// Also gives null once quit() has dropped the storage; send() then treats the dialog as not found.
DialogPtr DialogManagerImpl::getDialog(const aString& callId) {
  SAL::SmartPtr<DialogStorage> storage = getStorageHandler();
  return storage ? storage->getDialog(callId) : nullptr;
}

// withDelete is true where the dialog leaves the storage at once (quit, storeDialog). removeDialog
// passes false, because it sets or cancels the delete timer itself.
void DialogManagerImpl::cancelTimers(SIPDialog* dialog, bool withDelete) {
  if (!dialog || !m_timerManager) return;
  m_timerManager->cancel(dialog->m_timerH);
  m_timerManager->cancel(dialog->m_retransmitTimer);
  m_timerManager->cancel(dialog->m_refreshTimer);
  if (withDelete) m_timerManager->cancel(dialog->m_deleteTimer);
}

// Clears the stored response as well as the timer: a retransmit tick that still arrives finds no
// response and returns without setting the next one.
void DialogManagerImpl::stopRetransmission(SIPDialog* dialog) {
  if (!dialog) return;
  dialog->setLastFinalResponse(nullptr);
  if (m_timerManager) m_timerManager->cancel(dialog->m_retransmitTimer);
}

// The response is stored before the timer is set, because the tick in onTimer() reads it back from
// the dialog. The interval starts over here, and each tick then moves on with
// nextRetransmitInterval().
void DialogManagerImpl::startRetransmission(DialogPtr dialog, const MessagePtr& response) {
  dialog->setLastFinalResponse(response);
  if (!m_timerManager) return;
  m_timerManager->setTimer(uint32_t(dialog->resetRetransmitInterval()), this, dialog.get(), dialog->m_retransmitTimer);
}

void DialogManagerImpl::storeDialog(DialogPtr dialog) {
  SAL::SmartPtr<DialogStorage> storage = getStorageHandler();
  if (!storage) return;
  // addDialog() returns the dialog that held this Call-ID before, if there was one. The new dialog
  // takes its place, so a Call-ID leads to one dialog at a time.
  DialogPtr previous = storage->addDialog(dialog);
  if (previous) {
    SAL_LOG_WARN(getDialogLog, "%s(): Overriding previous dialog with Call-ID=%s", "storeDialog",
                 dialog->getCallId().c_str());
    SAL_ASSERT((dialog->getCallId() == previous->getCallId()) && (dialog.get() != previous.get()));
    // The replaced dialog's timers carry a raw pointer to it and would otherwise fire after the
    // storage has let go of it.
    cancelTimers(previous.get(), true);
  }
}

// Joins a random number, the low 32 bits of this object's address and a second random number, in
// hex, then "@" and the local host. An object at 0x7f12a0b0c0d0 gives a0b0c0d0 as the middle part.
// Without a stack the host is empty and the id ends in "@".
aString DialogManagerImpl::newCallId() {
  SAL::SmartPtr<SIPStack> stack = getStackRef();
  SAL::Math::randomizeIfUnseeded();
  const uint32_t first = SAL::Math::random32();
  const uint32_t second = SAL::Math::random32();
  aString host;
  if (stack) host = stack->getLocalAddress().toUriHost(false);
  return aString::formatted("%x-%x-%x@%s", first, unsigned(reinterpret_cast<uintptr_t>(this)), second, host.c_str());
}

// Sends without a listener, unlike send(), which passes this object to the transaction manager. It
// suits responses and ACKs, whose outcome is not followed here.
bool DialogManagerImpl::sendPlain(MessagePtr message) {
  SAL::SmartPtr<TransactionManager> tm = getTransactions();
  return message && tm && tm->send(message, nullptr, nullptr);
}

// Answers a request outside any dialog: no local tag is passed and no dialog is bound to the
// response, unlike in createResponse().
void DialogManagerImpl::answer(const MessagePtr& request, int status) {
  SAL::SmartPtr<SIPStack> stack = getStackRef();
  if (!stack) return;
  MessagePtr response = stack->createResponse(request, status, nullptr);
  if (response) sendPlain(response);
}

// An ACK is never answered in SIP, so it goes out with no listener.
void DialogManagerImpl::ackResponse(const MessagePtr& response) {
  SAL::SmartPtr<SIPStack> stack = getStackRef();
  if (!stack) return;
  MessagePtr ack = stack->createAck(response);
  if (ack) sendPlain(ack);
}

// ---- creation ----------------------------------------------------------------

MessagePtr DialogManagerImpl::createOutDialog(SAL::SmartPtr<SIPStackIdentity> identity, int method,
                                              const Uri& remoteUri, DialogListener* listener, DialogPtr& dialog,
                                              const char* callId, int privacy) {
  // Checked here as well as in the other overload, because the local address is taken from the
  // identity before that overload runs.
  if (!identity) {
    SAL_REPORT("pIdentity");
    SAL_LOG_WARN(getDialogLog, "%s(): Identity is NULL", "createOutDialog");
    return nullptr;
  }
  return createOutDialog(identity, method, identity->getUriForScheme(remoteUri), remoteUri, listener, dialog, callId,
                         privacy);
}

// The dialog argument is an output: it stays untouched when the identity or the method is refused,
// and is set otherwise, even if building the request then fails. The request is returned unsent;
// the caller hands it to send(), which moves the dialog on from its null state.
MessagePtr DialogManagerImpl::createOutDialog(SAL::SmartPtr<SIPStackIdentity> identity, int method,
                                              const Uri& localUri, const Uri& remoteUri, DialogListener* listener,
                                              DialogPtr& dialog, const char* callId, int privacy) {
  SAL::SmartPtr<DialogStorage> storage = getStorageHandler();
  if (!identity) {
    SAL_LOG_WARN(getDialogLog, "%s(): Identity is NULL", "createOutDialog");
    return nullptr;
  }
  if (!createsDialog(method)) {
    SAL_LOG_WARN(getDialogLog, "%s(): Method %s does not create a dialog", "createOutDialog",
                 Method::getName(method).c_str());
    return nullptr;
  }
  SAL_LOG_INFO(getDialogLog, "%s(): R-URI: %s", "createOutDialog", remoteUri.getUriText().c_str());
  // An invalid local address means that the caller gave none, and the identity then supplies one
  // that fits the remote address's scheme.
  Uri from(localUri.isValid() ? localUri : identity->getUriForScheme(remoteUri));
  if (privacy == 1 || privacy == 3) from.setAnonymous();
  // An empty Call-ID counts as not given, just like a null one.
  const aString id = callId && *callId ? aString(callId) : newCallId();
  // The first CSeq is the wall-clock time in ms, modulo 65536, read from the
  // stack's timer clock: on a virtual clock (tests, fuzzing) a dialog made at
  // the same time then gets the same number.
  const int64_t nowMs =
      m_timerManager ? m_timerManager->now()
                     : int64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
  // A clock reading of 1700000000123 ms gives 26747. The modulo keeps the start far below the
  // limit of 2^31 that SIP sets for CSeq numbers, leaving room to count up. makeRequest() then
  // takes each number from nextLocalCSeq().
  const int32_t cseq = int32_t(nowMs % 65536);
  // The remote address is passed twice, as the To address and as the first target, since no
  // Contact of the peer is known yet. The null state is what lets send() recognise the dialog's
  // first request.
  dialog = SIPDialog::create(identity, storage.get(), false, id, std::move(from), remoteUri, remoteUri, cseq, 0,
                             listener, SIPDialog::dialogNull);
  // Must be set before the request is made, because makeRequest() reads it to choose the From
  // address and the Privacy header.
  dialog->setPrivacy(privacy);
  // send() looks the dialog up by Call-ID, so it has to be stored before the caller gets the
  // request.
  storeDialog(dialog);
  SAL_LOG_DEBUG(getDialogLog, "%s(%s, %s) => call id %s, local tag %s", "createOutDialog",
                Method::getName(method).c_str(), remoteUri.getUriText().c_str(), id.c_str(),
                dialog->getLocalTag().c_str());
  return createRequest(dialog, method, dialog->getLocalUri(), remoteUri, remoteUri);
}

// Turns a dialog-creating request into an early, incoming dialog and stores it. Returns null, with
// nothing stored, for a response, another method, a missing From or To, or a From without a tag.
// The dialog stays early until acceptDialog() or rejectDialog() settles it.
DialogPtr DialogManagerImpl::createInDialog(const MessagePtr& request) {
  SAL::SmartPtr<SIPStack> stack = getStackRef();
  SAL::SmartPtr<DialogStorage> storage = getStorageHandler();
  if (!request || request->isResponse() || !createsDialog(request->getMethod().getCode())) {
    SAL_LOG_WARN(getDialogLog, "Cannot create dialog from response or wrong method");
    return nullptr;
  }
  if (!request->hasFrom() || !request->hasHeader("To")) return nullptr;
  SipUri from(request->getFrom());
  aString tag = from.getHdrParameter("tag");
  // The tag may have been parsed as part of the URI, as in sip:ann@host;tag=77. It is moved to the
  // header parameters, so that the dialog has its remote tag and the peer's URI no longer carries
  // it.
  if (tag.isEmpty() && from.hasUriParameter("tag")) {
    tag = from.getUriParameter("tag");
    from.removeParameter("tag");
    from.setHdrParameter("tag", tag);
  }
  // The remote tag is one of the three parts that identify a dialog, beside the Call-ID and the
  // local tag, so without it no dialog is made.
  if (tag.isEmpty()) {
    SAL_LOG_WARN(getDialogLog, "Missing remote tag");
    return nullptr;
  }
  SipUri to(request->getHeader("To"));
  SipUri target;
  if (request->hasContact()) {
    // The Contact's header parameters stay with the target (the peer's
    // instance and feature tags, RFC 3840); requests use its URI alone.
    target.parseAddress(request->getContact());
    target.setDisplayName("");
  } else {
    // Without a Contact the target has a scheme but no host. A later re-INVITE or UPDATE that
    // carries one can still supply it through refreshRemoteTarget().
    target.setScheme("sip");
  }
  SAL::Math::randomizeIfUnseeded();
  SAL::SmartPtr<SIPStackIdentity> identity = stack ? stack->getIdentityForMessage(request, true) : nullptr;
  // The local CSeq starts at a random number of its own, because each side of a dialog counts its
  // requests separately. No listener is known yet, hence the null argument. From, To and target
  // are moved away here and must not be read afterwards.
  DialogPtr dialog =
      SIPDialog::create(identity, storage.get(), true, request->getCallID(), std::move(from), std::move(to),
                        std::move(target), int32_t(SAL::Math::random() % 65536), 0, nullptr, SIPDialog::dialogEarly);
  dialog->copyRouteSetFromRequest(request);
  // createAccept() and rejectDialog() build their answers from this request, so it must stay set
  // until removeDialog() takes it away.
  dialog->setInitialRequest(request);
  dialog->parseAllow(request);
  storeDialog(dialog);
  SAL::Array<Uri> asserted;
  // The header may occur several times. Values that do not parse to a valid URI are left out, and
  // a request without the header leaves the list empty.
  for (int i = 0; i < request->getHeaderCount("P-Asserted-Identity"); ++i) {
    Uri uri(request->getHeader("P-Asserted-Identity", i));
    if (uri.isValid()) asserted.add(uri);
  }
  dialog->setAssertedIdentities(asserted);
  handleUpdateSessionExpires(dialog, request);
  SAL_LOG_DEBUG(getDialogLog, "%s(): Created incoming dialog, call id '%s'", "createInDialog",
                dialog->getCallId().c_str());
  return dialog;
}

// ---- requests ----------------------------------------------------------------

MessagePtr DialogManagerImpl::createRequest(DialogPtr dialog, int method) {
  // A null dialog is passed on down to makeRequest(), which logs it and returns null, so its
  // addresses are not read here.
  if (!dialog) return createRequest(dialog, method, Uri(), Uri(), Uri());
  // The dialog's addresses are read once each (the remote ones are copies
  // made under the dialog's lock) and moved into the request's making.
  return makeRequest(dialog, method, dialog->getLocalUri(), dialog->getRemoteUri(), Uri(dialog->getRemoteTarget()));
}

// An invalid From or To stands for "use the dialog's own". The target is always the dialog's
// remote target in this form.
MessagePtr DialogManagerImpl::createRequest(DialogPtr dialog, int method, const Uri& from, const Uri& to) {
  if (!dialog) return createRequest(dialog, method, from, to, Uri());
  return makeRequest(dialog, method, from.isValid() ? from : dialog->getLocalUri(),
                     to.isValid() ? to : dialog->getRemoteUri(), Uri(dialog->getRemoteTarget()));
}

// The two empty addresses are not valid, so the next overload replaces them with the dialog's own
// and just the Request-URI is the caller's.
MessagePtr DialogManagerImpl::createRequest(DialogPtr dialog, int method, const Uri& requestUri) {
  return createRequest(dialog, method, Uri(), Uri(), requestUri);
}

MessagePtr DialogManagerImpl::createRequest(DialogPtr dialog, int method, const Uri& fromUri, const Uri& toUri,
                                            const Uri& requestUri) {
  if (!dialog) return makeRequest(dialog, method, Uri(), Uri(), Uri());
  // An address not given (not valid) is the dialog's own.
  return makeRequest(dialog, method, fromUri.isValid() ? fromUri : dialog->getLocalUri(),
                     toUri.isValid() ? toUri : dialog->getRemoteUri(),
                     requestUri.isValid() ? requestUri : Uri(dialog->getRemoteTarget()));
}

// Builds every request that the createRequest() forms return. The addresses come by value because
// they are changed here and then moved into the request. The result is bound to the dialog but not
// sent.
MessagePtr DialogManagerImpl::makeRequest(DialogPtr dialog, int method, Uri from, Uri to, Uri target) {
  SAL::SmartPtr<SIPStack> stack = getStackRef();
  if (!dialog || !stack) {
    SAL_LOG_WARN(getDialogLog, "%s(): Null dialog", "createRequest");
    return nullptr;
  }
  if (dialog->getPrivacy() == 1 || dialog->getPrivacy() == 3) from.setAnonymous();
  aString localTag = dialog->getLocalTag();
  aString remoteTag = dialog->getRemoteTag();
  MessagePtr initial = dialog->getInitialRequest();
  uint32_t cseq;
  // A server matches a CANCEL to its request, so number, To and Request-URI come from the initial
  // request: an INVITE with "26748 INVITE" is cancelled with number 26748. The remote tag is read
  // from that same To, not from the dialog, which may have learnt one from a provisional response.
  if (method == Method::CANCEL) {
    if (initial) {
      cseq = cseqNumber(initial);
      to = Uri(initial->getHeader("To"));
      target = initial->getRequestUri();
      remoteTag = to.getHdrParameter("tag");
    } else {
      SAL_LOG_WARN(getDialogLog, "%s(): Cancel with no initiating request?", "createRequest");
      to.removeParameter("tag");
      remoteTag.empty();
      cseq = uint32_t(dialog->getLocalCSeq());
    }
  } else {
    // Any other request takes a new number, which is used up even if the request is never sent.
    // The CANCEL branches leave the counter alone.
    cseq = uint32_t(dialog->nextLocalCSeq());
  }
  // The stack gets both tags as separate arguments, so an old tag in the addresses would compete
  // with them. This has to follow the CANCEL branch, which still reads the tag from To.
  from.removeParameter("tag");
  to.removeParameter("tag");
  // From, To and the target are ours and needed no more: the stack tags the
  // first two in place and moves the target into the request.
  MessagePtr request = stack->createRequestTaking(dialog->getIdentity(), std::move(from), std::move(to), method, cseq,
                                                  std::move(target), dialog->getCallId().c_str(), localTag.c_str(),
                                                  remoteTag.c_str());
  if (!request) return request;
  request->setDialog(dialog);
  if (method == Method::CANCEL) {
    if (dialog->isIncoming()) {
      SAL_LOG_WARN(getDialogLog, "createRequest(): METHOD_CANCEL not valid for incoming dialogs!");
      return request;
    }
    if (initial) {
      if (!initial->hasHeader("Via")) {
        SAL_LOG_WARN(getDialogLog, "%s(): METHOD_CANCEL but no VIA in originating invite", "createRequest");
      } else {
        // A CANCEL goes hop by hop: it needs the INVITE's destination and the same Via branch for
        // the next hop to find the transaction it ends. The INVITE must therefore have been sent,
        // with its Via final, before this runs; leaveDialog() sees to that with the first-send
        // lock.
        request->setDestinationAddress(initial->getDestinationAddress());
        request->setHeader("Via", initial->getHeader("Via"));
        request->attachTransaction(initial->getTopViaBranch(), 0);
      }
      // The CANCEL repeats the request's caller preferences, so that proxies treat both alike.
      request->copyHeader(*initial, "Accept-Contact");
      request->copyHeader(*initial, "Reject-Contact");
      request->copyHeader(*initial, "Request-Disposition");
    }
  }
  // A NOTIFY names the same event package as the SUBSCRIBE that opened the dialog, which lets the
  // subscriber match it to its subscription.
  if (method == Method::NOTIFY && initial && initial->getMethod().getCode() == Method::SUBSCRIBE &&
      initial->hasHeader("Event"))
    request->copyHeader(*initial, "Event");
  // Together with the From handling above, privacy 1 gives an anonymous From and "Privacy: id", 2
  // keeps the From and gives "none", and 3 gives an anonymous From with no Privacy header.
  if (dialog->getPrivacy() == 1) request->setHeader("Privacy", "id");
  else if (dialog->getPrivacy() == 2) request->setHeader("Privacy", "none");
  if (dialog->getRouteCount() == 0) {
    SAL_LOG_DEBUG(getDialogLog, "%s(): No route headers added", "createRequest");
  } else {
    const int count = dialog->addRouteHeaders(request);
    SAL_LOG_DEBUG(getDialogLog, "%s(): Added %d route records", "createRequest", count);
  }
  // Session timer support is announced on every request of an INVITE dialog, BYE included, unless
  // the setting is 0 or the option is already listed. findHeaderValue() gives a negative index
  // when the value is absent.
  if ((method == Method::INVITE || dialog->getMethod() == Method::INVITE) &&
      ConfigurationStore::getInt("MediaDialog.Timer", 1) != 0 && request->findHeaderValue("Supported", "timer") < 0)
    request->addHeader("Supported", "timer");
  return request;
}

// Builds a CANCEL for a given request, such as a re-INVITE, where createRequest() always cancels
// the initial one. The number is the dialog's current local CSeq, so the cancelled request must be
// the last one numbered: a re-INVITE with 26750 and nothing after it gets a CANCEL with 26750. The
// result is returned unsent.
MessagePtr DialogManagerImpl::cancelDialogRequest(DialogPtr dialog, const MessagePtr& cancelled) {
  if (!dialog) {
    SAL_LOG_WARN(getDialogLog, "cancelDialogRequest(): Null dialog");
    return nullptr;
  }
  SAL::SmartPtr<SIPStack> stack = getStackRef();
  if (!stack || !cancelled) return nullptr;
  Uri from(dialog->getLocalUri()), to(dialog->getRemoteUri());
  from.removeParameter("tag");
  to.removeParameter("tag");
  MessagePtr cancel = stack->createRequest(dialog->getIdentity(), from, to, Method::CANCEL,
                                           uint32_t(dialog->getLocalCSeq()), cancelled->getRequestUri(),
                                           dialog->getCallId().c_str(), dialog->getLocalTag().c_str(),
                                           dialog->getRemoteTag().c_str());
  if (!cancel) return cancel;
  Via top;
  if (cancelled->getTopVia(top)) {
    Via own;
    aString transport = cancel->getTopVia(own) ? own.getTransport() : top.getTransport();
    aString value = cancelled->getHeader("Via");
    const int slash = value.find("SIP/2.0/");
    if (slash >= 0 && !transport.isEmpty()) {
      const int end = value.find(' ', slash);
      // Changes just the transport and keeps the rest, because the branch must stay that of the
      // cancelled request. With TCP, "SIP/2.0/UDP host;branch=z9hG4bK7" becomes "SIP/2.0/TCP
      // host;branch=z9hG4bK7"; end points at the space, which is copied along.
      if (end > slash) value = aString::formatted("SIP/2.0/%s%s", transport.c_str(), value.c_str() + end);
    }
    cancel->setHeader("Via", value);
    cancel->attachTransaction(MessagePtr(cancelled)->getTopViaBranch(), 0);
  } else {
    SAL_LOG_WARN(getDialogLog, "%s(): METHOD_CANCEL but no VIA in originating invite", "cancelDialogRequest");
  }
  cancel->copyHeader(*cancelled, "Accept-Contact");
  cancel->copyHeader(*cancelled, "Reject-Contact");
  cancel->copyHeader(*cancelled, "Request-Disposition");
  cancel->setRequestUri(cancelled->getRequestUri());
  if (dialog->getPrivacy() == 1) cancel->setHeader("Privacy", "id");
  else if (dialog->getPrivacy() == 2) cancel->setHeader("Privacy", "none");
  if (dialog->getRouteCount() == 0) {
    SAL_LOG_DEBUG(getDialogLog, "%s(): No route headers added", "cancelDialogRequest");
  } else {
    const int count = dialog->addRouteHeaders(cancel);
    SAL_LOG_DEBUG(getDialogLog, "%s(): Added %d route records", "cancelDialogRequest", count);
  }
  return cancel;
}

// ---- responses -------------------------------------------------------------------

MessagePtr DialogManagerImpl::createResponse(DialogPtr dialog, const MessagePtr& request, int status) {
  SAL::SmartPtr<TransactionManager> tm = getTransactions();
  if (!dialog) {
    SAL_LOG_WARN(getDialogLog, "createResponse(): Null dialog");
    return nullptr;
  }
  SAL::SmartPtr<SIPStack> stack = getStackRef();
  if (!tm || !stack || !request) return nullptr;
  const int method = request->getMethod().getCode();
  // The tag has to exist before it is read on the next line, as the first answer to an incoming
  // request is where it is needed. A 100 and the answer to a CANCEL do not create one.
  if (method != Method::CANCEL && status != 100) dialog->ensureLocalTag();
  const aString localTag = dialog->getLocalTag();
  MessagePtr response = stack->createResponse(request, status, localTag.isEmpty() ? nullptr : localTag.c_str());
  if (!response) return response;
  if (method != Method::CANCEL) {
    // The request came from the peer, so its To is our local address and its From is the remote
    // one. An answer to a CANCEL keeps the headers the stack gave it.
    response->setHeader("To", dialog->getLocalUri().getNameAddrText());
    response->setHeader("From", dialog->getRemoteNameAddrText());
  }
  response->setDialog(dialog);
  // Reliable provisional responses.
  MessagePtr initial = dialog->getInitialRequest();
  // Applies to 101 to 199, as a 100 is never sent reliably, and only if the dialog allows it and
  // the peer lists 100rel as supported or required.
  if (status > 100 && status < 200 && method == Method::INVITE && initial &&
      initial->getMethod().getCode() == Method::INVITE && dialog->isReliableProvisionalEnabled() &&
      (request->findHeaderValue("Supported", "100rel") >= 0 || request->findHeaderValue("Require", "100rel") >= 0)) {
    // RSeq numbers count up within the server transaction, so without it the response goes out as
    // an ordinary provisional one.
    SAL::SmartPtr<Transaction> transaction = tm->getTransaction(response->getTopViaBranch(), 1);
    if (!transaction) {
      SAL_LOG_WARN(getDialogLog, "%s(): Can't add RSeq because the UAS transaction for this response was not found!",
                   "createResponse");
    } else {
      response->addHeader("Require", "100rel");
      response->setHeader("RSeq", aString::formatted("%u", transaction->nextRSeq()));
    }
  }
  // The session timer's current values on a 200 to INVITE or UPDATE.
  if (status >= 200 && status < 300 && (method == Method::INVITE || method == Method::UPDATE) &&
      dialog->getRefresher() != 0 && dialog->getSessionInterval() > 0) {
    // An interval of 1800 with refresher 1 gives "1800;refresher=uas"; any other non-zero
    // refresher gives "uac".
    response->setHeader("Session-Expires", aString::formatted("%d;refresher=%s", dialog->getSessionInterval(),
                                                              dialog->getRefresher() == 1 ? "uas" : "uac"));
  }
  return response;
}

MessagePtr DialogManagerImpl::createAccept(DialogPtr dialog, int status) {
  if (!dialog) {
    SAL_LOG_WARN(getDialogLog, "createAccept(): Null dialog");
    return nullptr;
  }
  // A status outside 100 to 299 is reported, but the response is still built.
  if (!((status >= 100 && status < 200) || (status >= 200 && status < 300)))
    SAL_REPORT("StatusCode.isProvisional() || StatusCode.isSuccessful()");
  if (!dialog->isIncoming()) SAL_REPORT("pDialog->isIncoming()");
  // A REFER is answered with 202, as its outcome is reported later by NOTIFY: a 200 becomes 202,
  // while a 180 stays 180.
  if (dialog->getMethod() == Method::REFER && status >= 200 && status < 300) status = 202;
  return createResponse(dialog, dialog->getInitialRequest(), status);
}

bool DialogManagerImpl::acceptDialog(DialogPtr dialog, int status) {
  if (!dialog) {
    SAL_LOG_WARN(getDialogLog, "acceptDialog(): Null dialog");
    return false;
  }
  // Relies on the numeric order of the states, where null and early come before completed.
  // Checking before createAccept() avoids creating a tag or using up an RSeq number for a dialog
  // that can no longer be accepted.
  if (dialog->getState() >= SIPDialog::dialogCompleted) {
    SAL_LOG_WARN(getDialogLog, "%s(%s) Cannot accept a dialog in state %s", "acceptDialog",
                 dialog->getCallId().c_str(), dialog->getStateName());
    return false;
  }
  SAL_LOG_DEBUG(getDialogLog, "%s(%s) Initiating request was a %s", "acceptDialog", dialog->getCallId().c_str(),
                Method::getName(dialog->getMethod()).c_str());
  return acceptDialog(dialog, createAccept(dialog, status));
}

// Takes a provisional or a 2xx response and settles the dialog before sending it, because the
// peer's ACK may be handled on another thread as soon as the response is out. Only a null or early
// dialog is accepted, so a second 2xx is turned down here.
bool DialogManagerImpl::acceptDialog(DialogPtr dialog, MessagePtr response) {
  if (!dialog) {
    SAL_LOG_WARN(getDialogLog, "acceptDialog(): Null dialog");
    return false;
  }
  if (!dialog->isNullOrEarly()) {
    SAL_LOG_INFO(getDialogLog, "%s(): Tried to accept dialog in %s state", "acceptDialog", dialog->getStateName());
    return false;
  }
  if (!response) {
    SAL_LOG_WARN(getDialogLog, "acceptDialog(): Null message");
    return false;
  }
  if (!response->isResponse()) SAL_REPORT("pMsg->isResponse()");
  const int status = response->getStatusCode();
  const bool invite = dialog->getMethod() == Method::INVITE;
  if (invite) {
    // The preset list is used when the response has no Allow of its own. An Allow that is there is
    // kept and gains PRACK only if the response has a body and does not list it yet.
    if (!response->hasHeader("Allow")) {
      response->setHeader("Allow", "INVITE,ACK,CANCEL,BYE,UPDATE");
    } else if (!response->getDecodedBody().isEmpty() && response->findHeaderValue("Allow", "PRACK") < 0) {
      response->addHeader("Allow", "PRACK");
    }
  }
  set2xxSessionExpires(dialog, dialog->getInitialRequest(), response);
  const bool final = status >= 200;
  // A 2xx to an INVITE is not repeated by the transaction layer in SIP, so the dialog resends it
  // until the ACK comes.
  if (invite && final) startRetransmission(dialog, response);
  if (final && invite) {
    setDialogState(dialog, SIPDialog::dialogCompleted, response);
    // Limits the wait for the ACK to 64 x T1: with the default of 500 ms that is 32000 ms.
    // onTimer() then stops the resending and confirms the dialog without an ACK.
    if (m_timerManager)
      m_timerManager->setTimer(uint32_t(64 * ConfigurationStore::getInt("SIP.Transport.T1", 500)), this, dialog.get(),
                               dialog->m_timerH);
  } else if (final) {
    // Methods other than INVITE have no ACK to wait for, so their 2xx confirms the dialog at once.
    setDialogState(dialog, SIPDialog::dialogConfirmed, response);
  } else {
    setDialogState(dialog, SIPDialog::dialogEarly, response);
  }
  sendPlain(response);
  return true;
}

bool DialogManagerImpl::rejectDialog(DialogPtr dialog, int status, const char* warning) {
  SAL::SmartPtr<TransactionManager> tm = getTransactions();
  if (!dialog) {
    SAL_REPORT("pDialog");
    SAL_LOG_WARN(getDialogLog, "rejectDialog(): Info is NULL");
    return false;
  }
  if (!tm) return false;
  if (!dialog->isIncoming()) SAL_REPORT("pDialog->isIncoming()");
  if (dialog->isNullOrEarly()) dialog->switchEndReason(SIPDialog::ER_Rejected, nullptr);
  MessagePtr initial = dialog->getInitialRequest();
  if (!initial) {
    SAL_LOG_ERROR(getDialogLog, "%s(): Can't reject a dialog that has no initial request", "rejectDialog");
    return false;
  }
  // leaveDialog() passes 0 or -1 when it has no usable code. Both end up as 603, as does anything
  // outside 100 to 699, while a 486 stays 486.
  if (status == 0) status = 603;
  if (status < 100 || status > 699) status = 603;
  MessagePtr response = createResponse(dialog, initial, status);
  if (!response) return false;
  if (warning && *warning && ConfigurationStore::getInt("Dialog.SetWarningHeader", 0) != 0) {
    aString text(warning);
    // A comma separates values in a Warning header, so commas in the text become dots: "Busy, try
    // later" is sent as "Busy. try later".
    for (int i = 0; i < text.getLength(); ++i)
      if (text[i] == ',') text.setAt(i, '.');
    response->setHeader("Warning", aString::formatted("399 %s \"%s\"", kWarnAgent, text.c_str()));
  }
  sendPlain(response);
  setDialogState(dialog, SIPDialog::dialogTerminated, response);
  // Comes after the response is built, since removeDialog() takes the initial request away from
  // the dialog. The record is kept for 30 seconds so that late messages still find it.
  removeDialog(dialog, 30);
  return true;
}

// send() comes here with a ready-made answer of 300 or above for an early incoming dialog. It goes
// out as given, with no correction of the status and no Warning header.
bool DialogManagerImpl::rejectDialog(DialogPtr dialog, MessagePtr response) {
  if (!response) return false;
  if (!response->isResponse()) SAL_REPORT("pResponse->isResponse()");
  if (response->getStatusCode() >= 200 && response->getStatusCode() < 300)
    SAL_REPORT("!pResponse->getStatusCode().isSuccessful()");
  if (!dialog) {
    SAL_REPORT("pDialog");
    SAL_LOG_WARN(getDialogLog, "rejectDialog(): Info is NULL");
    return false;
  }
  if (!dialog->isIncoming()) SAL_REPORT("pDialog->isIncoming()");
  if (dialog->isNullOrEarly()) dialog->switchEndReason(SIPDialog::ER_Rejected, nullptr);
  sendPlain(response);
  setDialogState(dialog, SIPDialog::dialogTerminated, response);
  removeDialog(dialog, 30);
  return true;
}

// Ends a dialog in the way its state calls for. An unanswered incoming one is rejected; an
// outgoing one whose request has not gone out ends silently; a pending outgoing one takes a
// CANCEL; an answered one takes a BYE if an INVITE opened it. A status other than 0 also gives the
// Reason header, subject to the setting.
void DialogManagerImpl::leaveDialog(DialogPtr dialog, int status, const char* reason, int flags) {
  if (!dialog) {
    SAL_LOG_DEBUG(getDialogLog, "leaveDialog(): Trying to leave a dialog that doesn't exist");
    return;
  }
  SAL_LOG_INFO(getDialogLog, "%s(): Dialog %s, code %d, reason %s", "leaveDialog", dialog->getCallId().c_str(), status,
               reason ? reason : "(null)");
  SAL::SmartPtr<TransactionManager> tm = getTransactions();
  if (!tm) return;
  MessagePtr initial = dialog->getInitialRequest();
  if (!initial) SAL_LOG_WARN(getDialogLog, "%s: The initiating request is NULL", "leaveDialog");
  if (!dialog->hasValidRemoteTarget())
    SAL_LOG_WARN(getDialogLog, "%s(): No remote contact. this could cause problems", "leaveDialog");
  aString reasonValue;
  if (status != 0) {
    // A status of -1 is reported as 500. Status 486 with reason "Busy" gives
    // SIP;cause=486;text="Busy", and a null reason is replaced by the standard phrase for the
    // code.
    const int code = status == -1 ? 500 : status;
    reasonValue = aString::formatted("SIP;cause=%d;text=\"%s\"", code,
                                     reason ? reason : StatusCode::getReasonPhrase(code));
  }
  const bool sendReason = !reasonValue.isEmpty() && ConfigurationStore::getInt("SIP.Dialog.SendReason", 1) != 0;
  if (dialog->isNullOrEarly() && dialog->isIncoming()) {
    dialog->switchEndReason(SIPDialog::ER_Rejected, reason);
    rejectDialog(dialog, (status == -1 || (status >= 100 && status <= 699)) ? status : 0, reason);
    return;
  }
  if (dialog->isNullOrEarly()) {
    MessagePtr cancel(nullptr);
    bool unsent = false;
    {
      // send() holds the same lock while the first request goes out, so two orders are possible:
      // this hang-up comes first and send() then refuses the request, or the request is fully out
      // and the CANCEL can be built from it.
      SAL::MutexLock sending(dialog->getFirstSendLock());
      int previous = SIPDialog::dialogNull;
      if (dialog->moveStateFromBelow(SIPDialog::dialogEarly, SIPDialog::dialogTerminated, previous)) {
        // Its request has not gone out: the dialog ends here, with nothing
        // to cancel, and the request is never sent.
        dialog->setEndedUnsent();
        unsent = true;
      } else {
        // Made once the first send is over: the CANCEL copies the request's
        // Via as it went out.
        initial = dialog->getInitialRequest();
        cancel = createRequest(dialog, Method::CANCEL);
      }
    }
    // The handlers are told after the lock is released, so that one which calls send() or
    // leaveDialog() is not run while it is held.
    if (unsent) {
      SAL_LOG_INFO(getDialogLog, "%s(): Dialog %s ended before its request went out", "leaveDialog",
                   dialog->getCallId().c_str());
      dialog->switchEndReason(SIPDialog::ER_LocalCanceled, reason);
      tellStateChange(dialog, SIPDialog::dialogNull, SIPDialog::dialogTerminated, MessagePtr::createEmpty());
      removeDialog(dialog, 30);
      return;
    }
    if (initial && cancel) {
      // The CANCEL must travel the same path as the INVITE, so it takes that request's Route
      // headers.
      cancel->copyHeader(*initial, "Route");
      if (sendReason) {
        SAL_LOG_DEBUG(getDialogLog, "%s(): Sending Reason: %s", "leaveDialog", reasonValue.c_str());
        cancel->setHeader("Reason", reasonValue);
        // Kept before the dialog ends: a 2xx handled on the socket thread
        // once it has ended is taken down with a BYE giving the same reason.
        dialog->setHangUpReason(reasonValue);
      }
      // Ended in one step with the check: a 2xx handled meanwhile on the
      // socket thread has confirmed the dialog, which then takes a BYE.
      int previous = SIPDialog::dialogNull;
      if (dialog->moveStateFromBelow(SIPDialog::dialogCompleted, SIPDialog::dialogTerminated, previous)) {
        dialog->switchEndReason(status == 504 || status == 500 ? SIPDialog::ER_Failed : SIPDialog::ER_LocalCanceled,
                                reason);
        SAL::SmartPtr<Transaction> transaction = tm->getTransaction(MessagePtr(initial)->getTopViaBranch(), 0);
        if (transaction) transaction->setCancelled(true);
        tellStateChange(dialog, previous, SIPDialog::dialogTerminated, cancel);
        // The CANCEL has to be complete by now: once removeDialog() has taken the initial request
        // away, createRequest() could no longer copy its number and Via.
        removeDialog(dialog, 30);
        sendCancel(dialog, cancel, false);
        return;
      }
      SAL_LOG_INFO(getDialogLog, "%s(): Dialog %s answered meanwhile: BYE, not CANCEL", "leaveDialog",
                   dialog->getCallId().c_str());
    } else {
      SAL_LOG_WARN(getDialogLog, "%s(): inv:%p, pMsg:%p", "leaveDialog", static_cast<void*>(initial.get()),
                   static_cast<void*>(cancel.get()));
      return;
    }
  }
  // Read after the CANCEL branch, which falls through to here when a 2xx got in first. Completed
  // counts for incoming dialogs only, where our 2xx is out and its ACK is still awaited.
  const int state = dialog->getState();
  if (state == SIPDialog::dialogConfirmed || (state == SIPDialog::dialogCompleted && dialog->isIncoming())) {
    dialog->switchEndReason(SIPDialog::ER_LocalEnded, reason);
    MessagePtr bye(nullptr);
    // Dialogs opened by other methods end without a BYE, and the state change then carries an
    // empty message.
    if (dialog->getMethod() == Method::INVITE) {
      bye = createRequest(dialog, Method::BYE);
      if (bye) {
        // The flags are bits: 1 removes Contact, 2 removes Supported, 3 removes both.
        if (flags & 1) {
          SAL_LOG_DEBUG(getDialogLog, "%s(): Removing 'Contact'", "leaveDialog");
          bye->removeHeader("Contact");
        }
        if (flags & 2) {
          SAL_LOG_DEBUG(getDialogLog, "%s(): Removing 'Supported'", "leaveDialog");
          bye->removeHeader("Supported");
        }
        if (sendReason) bye->setHeader("Reason", reasonValue);
      }
    }
    // The record is settled before the BYE leaves: its answer may be handled
    // on the socket-queue thread at once.
    setDialogState(dialog, SIPDialog::dialogTerminated, bye ? bye : MessagePtr::createEmpty());
    // Also cancels Timer H and the 2xx resending, which may still be running for a dialog left
    // before its ACK.
    removeDialog(dialog, 30);
    if (bye) tm->send(bye, this, nullptr);
    return;
  }
  SAL_LOG_INFO(getDialogLog, "leaveDialog(): Cannot leave dialog that is in state %s", dialog->getStateName());
}

// Finds the dialog by the message's Call-ID and lets the message act on it before it goes out. A
// dialog's first request, a CANCEL and an answer to an early incoming dialog have paths of their
// own; the rest goes to the transaction manager at the end.
bool DialogManagerImpl::send(MessagePtr message) {
  if (!message || !message->hasCallID()) {
    SAL_LOG_WARN(getDialogLog, "send(): Missing call id %s", message ? message->getCallID().c_str() : "");
    return false;
  }
  SAL::SmartPtr<TransactionManager> tm = getTransactions();
  if (!tm) return false;
  DialogPtr dialog = getDialog(message->getCallID());
  if (!dialog) {
    SAL_LOG_WARN(getDialogLog, "send(): Dialog %s not found, message not sent", message->getCallID().c_str());
    return false;
  }
  // A null dialog is about to send its first request. A terminated one is let in too, because a
  // hang-up may have ended it before that request went out, which endedUnsent() tells.
  if (message->isRequest() && (dialog->isNull() || dialog->isTerminated())) {
    // The dialog's first request: out before a hang-up can act on it. (A
    // hang-up ends the dialog and marks it unsent in one step under the lock.)
    SAL::MutexLock sending(dialog->getFirstSendLock());
    if (dialog->endedUnsent()) {
      SAL_LOG_INFO(getDialogLog, "send(): Dialog %s was hung up before its request went out: not sent",
                   dialog->getCallId().c_str());
      return false;
    }
    int previous = SIPDialog::dialogNull;
    // Succeeds from the null state only, and so once per dialog; otherwise the message goes on to
    // the ordinary paths below. The initial request is stored before sending, because a response
    // or a hang-up will need it.
    if (dialog->moveStateFromBelow(SIPDialog::dialogEarly, SIPDialog::dialogEarly, previous)) {
      dialog->setInitialRequest(message);
      dialog->flush();
      return tm->send(message, this, nullptr);
    }
  }
  if (message->isRequest() && message->getMethod().getCode() == Method::CANCEL) {
    if (dialog->isConfirmed()) {
      // A CANCEL carries the branch of the request it cancels, so this lookup finds that request's
      // own transaction.
      SAL::SmartPtr<Transaction> transaction = tm->getTransaction(message->getTopViaBranch(), 0);
      if (transaction) transaction->setCancelled(true);
    }
    return sendCancel(dialog, message, true);
  }
  if (message->isResponse()) {
    const int status = message->getStatusCode();
    // The CSeq method tells which request is answered: on an early incoming dialog a 180 or 200 to
    // the INVITE goes to acceptDialog() and a 486 to rejectDialog(), while a 200 to an OPTIONS is
    // simply sent.
    if (dialog->isIncoming() && dialog->isEarly() && createsDialog(message->getCSeqMethod().getCode()))
      return status >= 300 ? rejectDialog(dialog, message) : acceptDialog(dialog, message);
    if (status >= 200 && status < 300 && dialog->isConfirmed()) {
      SAL::SmartPtr<Transaction> transaction = tm->getTransaction(message->getTopViaBranch(), 1);
      if (transaction && transaction->getRequest()) {
        MessagePtr request = transaction->getRequest();
        const int method = request->getMethod().getCode();
        // The first request's 2xx is dealt with in acceptDialog(), so this is for a re-INVITE or
        // an UPDATE within the running dialog.
        if ((method == Method::INVITE || method == Method::UPDATE) && request != dialog->getInitialRequest()) {
          set2xxSessionExpires(dialog, request, message);
          // A target refresh we accept: the peer is reached at its new Contact.
          refreshRemoteTarget(dialog, request);
          // The 2xx to a re-INVITE goes again until its ACK, as the first
          // one did (the ACK, a BYE or Timer H stops it).
          if (method == Method::INVITE) {
            startRetransmission(dialog, message);
            if (m_timerManager)
              m_timerManager->setTimer(uint32_t(64 * ConfigurationStore::getInt("SIP.Transport.T1", 500)), this,
                                       dialog.get(), dialog->m_timerH);
          }
        }
      }
    }
  }
  return tm->send(message, this, nullptr);
}

// A Contact that is missing, cannot be parsed or is not valid leaves the old target in place, so
// later requests still have somewhere to go.
void DialogManagerImpl::refreshRemoteTarget(DialogPtr dialog, const MessagePtr& message) {
  if (!message || !message->hasContact()) return;
  SipUri contact;
  if (!contact.parseAddress(message->getContact()) || !contact.isValid()) return;
  contact.setDisplayName("");
  dialog->setRemoteTarget(contact);
  SAL_LOG_DEBUG(getDialogLog, "%s(): Remote target of dialog %s refreshed to %s", "refreshRemoteTarget",
                dialog->getCallId().c_str(), contact.getUriText().c_str());
}

// SIP does not allow a CANCEL before the INVITE has had a provisional response, so the dialog may
// keep it for later. True therefore means sent or held. listened says whether this manager follows
// the transaction: send() asks for that, leaveDialog() does not.
bool DialogManagerImpl::sendCancel(DialogPtr dialog, const MessagePtr& cancel, bool listened) {
  if (dialog->holdCancel(cancel, listened)) {
    SAL_LOG_INFO(getDialogLog, "%s(): Dialog %s: CANCEL held until its INVITE has a provisional response",
                 "sendCancel", dialog->getCallId().c_str());
    return true;
  }
  SAL::SmartPtr<TransactionManager> tm = getTransactions();
  return tm && tm->send(cancel, listened ? this : nullptr, nullptr);
}

// The held CANCEL and its INVITE share a branch, so the branch leads to the INVITE's client
// transaction. When that is over or cannot be found, the held CANCEL is released as a side effect,
// and the dialog may be removed.
bool DialogManagerImpl::holdsLiveCancel(DialogPtr dialog) {
  const aString branch = dialog->getHeldCancelBranch();
  if (branch.isEmpty()) return false;
  SAL::SmartPtr<TransactionManager> tm = getTransactions();
  SAL::SmartPtr<Transaction> invite = tm ? tm->getTransaction(branch, Transaction::CLIENT) : nullptr;
  if (invite && invite->isActive()) return true;
  dialog->releaseHeldCancel(branch, false);
  return false;
}

// Goes through send() rather than sendPlain(), so that the answer also moves the dialog's state.
// The dialog must therefore still be in the storage.
bool DialogManagerImpl::sendResponse(DialogPtr dialog, const MessagePtr& request, int status) {
  MessagePtr response = createResponse(dialog, request, status);
  return response && send(response);
}

void DialogManagerImpl::cancelAllPendingDialogRequests() {
  SAL::SmartPtr<DialogStorage> storage = getStorageHandler();
  SAL_LOG_DEBUG(getDialogLog, "cancelAllPendingDialogRequests()");
  if (!storage) return;
  SAL::Array<DialogPtr> all;
  storage->getAllDialogs(all);
  // Status 0 means that the CANCEL has no Reason header; the text is passed on as the dialog's end
  // reason only.
  for (int i = 0; i < all.size(); ++i)
    if (all[i]->isOutgoing() && all[i]->isEarly()) leaveDialog(all[i], 0, "Transport not available", 0);
}

// Works in two stages. A positive delay detaches the initial request, stops the other timers and
// sets the delete timer; when that fires, onTimer() calls again with 0 and the dialog leaves the
// storage.
bool DialogManagerImpl::removeDialog(DialogPtr dialog, int delaySeconds) {
  if (!dialog) return false;
  // Taken in one step: a BYE and a timer may end the dialog on two threads
  // at once, and the request's binding is released once.
  MessagePtr initial = dialog->setInitialRequest(nullptr);
  if (initial) initial->setDialog(nullptr);
  cancelTimers(dialog.get(), false);
  if (delaySeconds > 0) {
    if (m_timerManager)
      m_timerManager->setTimer(uint32_t(delaySeconds) * 1000u, this, dialog.get(), dialog->m_deleteTimer);
  } else {
    // A direct removal may come while a delayed one is pending. Its timer must not fire later with
    // a raw pointer to a dialog that may be gone.
    if (m_timerManager) m_timerManager->cancel(dialog->m_deleteTimer);
    SAL::SmartPtr<DialogStorage> storage = getStorageHandler();
    if (storage) storage->removeDialog(dialog);
  }
  return true;
}

// ---- timers -----------------------------------------------------------------------

void DialogManagerImpl::onTimer(uint64_t timerId, void* arg, const aString& timerName) {
  (void)timerId;
  // The argument is the raw pointer given to setTimer(), so a dialog's timers have to be cancelled
  // before its last reference goes. The branches wrap it in a DialogPtr, which keeps the dialog
  // alive while they work. The timer's name selects the branch.
  SIPDialog* raw = static_cast<SIPDialog*>(arg);
  if (timerName == "2xxRETRANSMIT") {
    if (!raw) {
      SAL_LOG_WARN(getDialogLog, "onTimer(): NULL argument passed");
      return;
    }
    DialogPtr dialog(raw);
    MessagePtr response = dialog->getLastFinalResponse();
    if (!response) {
      SAL_LOG_WARN(getDialogLog, "%s: Could not find 2xx response for dialog %s", "onTimer",
                   dialog->getCallId().c_str());
      return;
    }
    SAL_LOG_DEBUG(getDialogLog, "%s(): Retransmitting response", "onTimer");
    sendPlain(response);
    // Each tick sets the next one, so the resending goes on until stopRetransmission(), Timer H or
    // removeDialog() ends it.
    if (m_timerManager)
      m_timerManager->setTimer(uint32_t(dialog->nextRetransmitInterval()), this, dialog.get(),
                               dialog->m_retransmitTimer);
  } else if (timerName == "TIMER_H") {
    if (!raw) {
      SAL_LOG_WARN(getDialogLog, "onTimer(): NULL pointer was passed");
      return;
    }
    DialogPtr dialog(raw);
    stopRetransmission(raw);
    SAL_LOG_DEBUG(getDialogLog, "%s(): Reached retransmit limit, confirming dialog with a timeout message", "onTimer");
    // No ACK came in time. The dialog is confirmed all the same, so that leaveDialog() can end it
    // with a BYE, and a message made from the Call-ID stands in for the ACK in the state change.
    setDialogState(dialog, SIPDialog::dialogConfirmed, MessagePtr(dialog->getCallId()));
  } else if (timerName == "DELETE") {
    if (!raw) return;
    DialogPtr dialog(raw);
    // An INVITE's transaction lives up to 64 x T1 (32 s) without a
    // response, longer than an ended dialog is kept: a CANCEL held for it
    // keeps the record, looked at again after the same delay, until the
    // transaction is over; its first provisional response sends the CANCEL.
    if (holdsLiveCancel(dialog)) {
      SAL_LOG_INFO(getDialogLog, "%s(): Dialog %s kept: it holds a CANCEL for an INVITE still pending", "onTimer",
                   dialog->getCallId().c_str());
      // If a hang-up directly follows an INVITE that is never answered, the tick at 30 s finds the
      // transaction still alive, and the one at 60 s finds it over and removes the dialog.
      if (m_timerManager) m_timerManager->setTimer(30000u, this, raw, dialog->m_deleteTimer);
      return;
    }
    removeDialog(dialog, 0);
  } else if (timerName == "REFRESH") {
    if (!raw) return;
    onRefreshTimer(DialogPtr(raw));
  }
}

}  // namespace SIP
