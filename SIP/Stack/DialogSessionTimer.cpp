// PRACK for reliable provisional responses and session timers with their
// refresh, expiry and 422 retry.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "SAL/OS/TimerManager.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SAL/Utils/StringUtils.h"
#include "SIP/Stack/DialogManagerImpl.h"
#include "SIP/Stack/SIPStack.h"

// Acknowledges reliable provisional responses with PRACK and keeps sessions alive with periodic
// refreshes. Offers and answers in Session-Expires and Min-SE settle three values in the dialog:
// the interval in seconds, the minimum, and the refresher, which is 0 for nobody, 1 for this side
// and 2 for the peer. setRefreshTimer() reads these values, so they have to be stored before it is
// called. When the timer fires, this side either sends a refresh or ends a dialog that the peer
// failed to refresh. A 422 answer leads to another attempt with a longer interval.
SAL_LOG_CHANNEL(getDialogLog, "sip.stack.dialogmanager")

namespace SIP {

using SAL::ConfigurationStore;

namespace {

// The smallest interval that the session timer standard, RFC 4028, allows, in seconds.
constexpr int kAbsoluteMinSE = 90;

// The leading decimal number of a header value (0 when there is none).
int leadingNumber(const aString& value) {
  const char* p = value.c_str();
  while (*p == ' ' || *p == '\t') ++p;
  // The bound stops reading once n has nine digits, so the result is at most 999999999 and fits an
  // int. "1800;refresher=uac" gives 1800, and "-5" gives 0 because a sign is not a digit.
  long n = 0;
  while (*p >= '0' && *p <= '9' && n < 100000000) n = n * 10 + (*p++ - '0');
  return int(n);
}

// A missing message or header counts as 0, which loses every "larger of the two" comparison below,
// so the local minimum then stands.
int headerNumber(const MessagePtr& message, const char* name) {
  return message && message->hasHeader(name) ? leadingNumber(message->getHeader(name)) : 0;
}

// The parameters of a Session-Expires value split at ";", trimmed.
void splitParameters(const aString& value, SAL::Array<aString>& out) {
  SAL::split(out, ';', value.c_str());
  for (int i = 0; i < out.size(); ++i) out[i].trim();
}

bool hasParameter(const SAL::Array<aString>& parameters, const char* text) {
  // Starts at 1 because entry 0 is the interval itself. The whole parameter has to match apart
  // from case.
  for (int i = 1; i < parameters.size(); ++i)
    if (parameters[i].compareNoCase(text) == 0) return true;
  return false;
}

// Looks through repeated headers as well as comma lists, so "timer" is found in "100rel, timer"
// and in a second Supported header alike.
bool namesValue(const MessagePtr& message, const char* header, const char* value) {
  if (!message) return false;
  for (int i = 0; i < message->getHeaderCount(header); ++i) {
    SAL::Array<aString> values;
    SAL::split(values, ',', message->getHeader(header, i).c_str());
    for (int j = 0; j < values.size(); ++j) {
      values[j].trim();
      if (values[j].compareNoCase(value) == 0) return true;
    }
  }
  return false;
}

}  // namespace

int DialogManagerImpl::getDefaultSessionExpires() { return ConfigurationStore::getInt("Session.Expires", 1800); }

bool DialogManagerImpl::sendPrack(DialogPtr dialog, const MessagePtr& response, const char* body,
                                  const char* contentType) {
  if (!dialog || !response) return false;
  // A reliable provisional response belongs to one fork, so the PRACK is built in that fork's
  // early dialog, which stays in the map. The main dialog serves when there is none.
  DialogPtr target = dialog->isOutgoing() ? dialog->getEarlyDialog(response, false) : nullptr;
  if (!target) target = dialog;
  if (!response->hasHeader("RSeq")) {
    SAL_LOG_WARN(getDialogLog, "%s(): Can't send PRACK for a message without RSeq", "sendPrack");
    return false;
  }
  MessagePtr prack = createRequest(target, Method::PRACK);
  if (!prack) return false;
  prack->setDialog(target);
  // RAck joins the response's RSeq with its CSeq: RSeq 7 and CSeq "1 INVITE" give "7 1 INVITE".
  // The peer uses it to find the response being acknowledged.
  prack->setHeader("RAck", aString::formatted("%s %s", response->getHeader("RSeq").c_str(),
                                              response->getCSeq().c_str()));
  if (body) prack->setBody(body, int(std::strlen(body)));
  if (contentType) prack->setHeader("Content-Type", contentType);
  return send(prack);
}

// Writes our offer or answer into a message and records it in the dialog. It does not arm the
// timer.
void DialogManagerImpl::setSessionExpires(DialogPtr dialog, MessagePtr& message, int interval, int refresher) {
  if (!dialog || !message) return;
  // Stored before the check, so an interval below 1 also switches the session timer off in the
  // dialog while the message stays without the headers.
  dialog->setSessionInterval(interval);
  if (interval < 1) {
    SAL_LOG_DEBUG(getDialogLog, "%s(): Expires=0, not adding to header", "setSessionExpires");
    return;
  }
  // Never offers less than the dialog's minimum: an interval of 60 with a minimum of 120 goes out
  // as 120, and that value is stored at the end.
  const int value = interval > dialog->getMinSE() ? interval : dialog->getMinSE();
  const bool request = message->isRequest();
  // With -1 the role is chosen here: a first request leaves it open, a later request names this
  // side, and a response names the peer.
  if (refresher == -1) refresher = request ? (dialog->isNull() ? 0 : 1) : 2;
  dialog->setRefresher(refresher);
  // In the header uac means whoever sent the request, not a fixed side. Our request with role 1
  // and our response with role 2 therefore both give uac, and the other two pairings give uas.
  aString header;
  if (refresher == 0)
    header = aString::formatted("%d", value);
  else if ((request && refresher == 1) || (!request && refresher == 2))
    header = aString::formatted("%d;refresher=uac", value);
  else
    header = aString::formatted("%d;refresher=uas", value);
  if (request)
    SAL_LOG_DEBUG(getDialogLog, "%s(): (%s, %d, %d): Session-Expires: %s", "setSessionExpires",
                  message->getMethod().getName().c_str(), interval, refresher, header.c_str());
  else
    SAL_LOG_DEBUG(getDialogLog, "%s(): (%d %s, %d, %d): Session-Expires: %s", "setSessionExpires",
                  message->getStatusCode(), message->getReasonPhrase().c_str(), interval, refresher, header.c_str());
  message->setHeader("Session-Expires", header);
  message->setHeader("Min-SE", aString::formatted("%d", dialog->getMinSE()));
  dialog->setSessionInterval(value);
  dialog->setMinSE(dialog->getMinSE());
}

void DialogManagerImpl::set2xxSessionExpires(DialogPtr dialog, const MessagePtr& request, MessagePtr& response) {
  if (ConfigurationStore::getInt("MediaDialog.Timer", 1) == 0) return;
  if (!dialog || !response) return;
  const bool supportsTimer = namesValue(request, "Supported", "timer");
  if (!request || !request->hasHeader("Session-Expires") || !supportsTimer) {
    // The peer offered no usable timer, so it cannot be relied on to refresh. If we want one, this
    // side takes the role, which is uas as we are answering.
    if (dialog->getSessionInterval() > 0) {
      const int value =
          dialog->getSessionInterval() > dialog->getMinSE() ? dialog->getSessionInterval() : dialog->getMinSE();
      response->setHeader("Session-Expires", aString::formatted("%d;refresher=uas", value));
      dialog->setSessionInterval(value);
      dialog->setMinSE(dialog->getMinSE());
      dialog->setRefresher(1);
      // Require may name only what the peer supports, hence the check on its Supported header.
      if (supportsTimer && !namesValue(response, "Require", "timer")) response->addHeader("Require", "timer");
    }
  } else {
    int interval = leadingNumber(request->getHeader("Session-Expires"));
    const int theirMinSE = headerNumber(request, "Min-SE");
    const int localMinSE = dialog->getMinSE();
    SAL_LOG_INFO(getDialogLog, "%s(): INVITE expires %d, min-se %d, local min-se %d", "set2xxSessionExpires", interval,
                 theirMinSE, localMinSE);
    const int agreed = theirMinSE > localMinSE ? theirMinSE : localMinSE;
    // The shorter wish wins: an offer of 1800 against our 600 gives 600. Our interval counts only
    // if it is above 0.
    if (dialog->getSessionInterval() > 0 && dialog->getSessionInterval() < interval)
      interval = dialog->getSessionInterval();
    if (interval < kAbsoluteMinSE) {
      SAL_LOG_WARN(getDialogLog, "%s(): Expires is %d less than absolute minimum, clamping to 90",
                   "set2xxSessionExpires", interval);
      interval = kAbsoluteMinSE;
    }
    aString header;
    if (dialog->getRefresher() == 1) {
      header = aString::formatted("%d;refresher=uas", interval);
    } else {
      // With nobody chosen yet, the side that sent the request becomes the refresher.
      if (dialog->getRefresher() == 0) dialog->setRefresher(2);
      header = aString::formatted("%d;refresher=uac", interval);
    }
    response->setHeader("Session-Expires", header);
    response->setHeader("Min-SE", aString::formatted("%d", agreed));
    if (!namesValue(response, "Require", "timer")) response->addHeader("Require", "timer");
    dialog->setSessionInterval(interval);
    dialog->setMinSE(agreed);
  }
  // Also reached when no header was written; with an interval of 0 the call then just cancels a
  // timer left from before.
  setRefreshTimer(dialog);
}

// Takes over the peer's values from a request within the dialog. Without Session-Expires the
// running timer is left alone; the result is true in every case.
bool DialogManagerImpl::handleUpdateSessionExpires(DialogPtr dialog, const MessagePtr& request) {
  if (!dialog || !request || !request->hasHeader("Session-Expires")) return true;
  const aString value = request->getHeader("Session-Expires");
  int interval = leadingNumber(value);
  const int theirMinSE = headerNumber(request, "Min-SE");
  const int localMinSE = dialog->getMinSE();
  SAL_LOG_INFO(getDialogLog, "%s(): updating expires to %d, min-se %d, local min-se %d", "handleUpdateSessionExpires",
               interval, theirMinSE, localMinSE);
  const int minSE = theirMinSE > localMinSE ? theirMinSE : localMinSE;
  SAL::Array<aString> parameters;
  splitParameters(value, parameters);
  const bool uac = hasParameter(parameters, "refresher=uac");
  const bool uas = hasParameter(parameters, "refresher=uas");
  int refresher = dialog->getRefresher();
  // Changes the role only if exactly one of the two is named; with neither or both the old one
  // stays. The peer sent this request, so uac means the peer (2) and uas means us (1).
  if (uac != uas) refresher = uac ? 2 : 1;
  if (interval < kAbsoluteMinSE) {
    SAL_LOG_WARN(getDialogLog, "%s(): Expires is %d less than absolute minimum, clamping to 90",
                 "handleUpdateSessionExpires", interval);
    interval = kAbsoluteMinSE;
  }
  dialog->setSessionInterval(interval);
  dialog->setMinSE(minSE);
  dialog->setRefresher(refresher);
  setRefreshTimer(dialog);
  return true;
}

void DialogManagerImpl::handle2xxSessionExpires(DialogPtr dialog, const MessagePtr& request, MessagePtr& response) {
  if (!dialog || !response) return;
  // Only a 2xx settles what a request offered: a provisional response
  // carries no session timer, and a failed re-INVITE or UPDATE leaves the
  // session as it was.
  const int status = response->getStatusCode();
  if (status < 200 || status >= 300) return;
  if (response->hasHeader("Session-Expires")) {
    SAL::Array<aString> parameters;
    splitParameters(response->getHeader("Session-Expires"), parameters);
    int interval = parameters.size() > 0 ? leadingNumber(parameters[0]) : 0;
    const int theirMinSE = headerNumber(response, "Min-SE");
    const int localMinSE = dialog->getMinSE();
    SAL_LOG_INFO(getDialogLog, "%s(): 200 OK session-expires=%d, remote min-se=%d, local min-se=%d",
                 "handle2xxSessionExpires", interval, theirMinSE, localMinSE);
    const int agreed = theirMinSE > localMinSE ? theirMinSE : localMinSE;
    // An answer below the agreed minimum is raised to it: 60 with a local minimum of 120 and none
    // from the peer becomes 120.
    if (interval < agreed) {
      SAL_LOG_WARN(getDialogLog, "%s(): Expires is %d less than agreed minimum, clamping to %d",
                   "handle2xxSessionExpires", interval, agreed);
      interval = agreed;
    }
    // We sent the request, so uac is this side. Anything else, including no refresher parameter,
    // makes the peer responsible.
    const bool weRefresh = hasParameter(parameters, "refresher=uac");
    // The header is rewritten with the settled values, so code that reads this response later sees
    // what the dialog uses.
    response->setHeader("Session-Expires", aString::formatted("%d;refresher=%s", interval, weRefresh ? "uac" : "uas"));
    dialog->setSessionInterval(interval);
    dialog->setMinSE(agreed);
    dialog->setRefresher(weRefresh ? 1 : 2);
    setRefreshTimer(dialog);
    return;
  }
  if (dialog->getSessionInterval() <= 0) {
    setRefreshTimer(dialog);
    return;
  }
  // A null request gives -1 and so takes the first branch below, which keeps request->hasHeader()
  // from being reached with null.
  const int method = request ? request->getMethod().getCode() : -1;
  if (method != Method::INVITE && method != Method::UPDATE) {
    SAL_LOG_INFO(getDialogLog, "%s(): Our request was not INVITE or UPDATE - ignoring this response",
                 "handle2xxSessionExpires");
  } else if (request->hasHeader("Session-Expires")) {
    SAL_LOG_WARN(getDialogLog, "%s(): Our request had Session-Expires, but the response did not; disabling refreshes",
                 "handle2xxSessionExpires");
    // We offered a timer and the peer did not take it up. With role 0 the next call cancels the
    // old timer and arms none, so the session goes on without refreshes.
    dialog->setRefresher(0);
    setRefreshTimer(dialog);
  } else {
    SAL_LOG_WARN(getDialogLog, "%s(): Our request did not have SessionExpires - ignoring this response",
                 "handle2xxSessionExpires");
  }
}

// The single place that arms the refresh timer, working from the interval and refresher stored in
// the dialog.
void DialogManagerImpl::setRefreshTimer(DialogPtr dialog) {
  if (!dialog) {
    SAL_LOG_WARN(getDialogLog, "setRefreshTimer(): Null dialog");
    return;
  }
  if (!m_timerManager) return;
  // The old timer goes before any of the returns below, so a dialog that no longer needs a refresh
  // does not keep one armed.
  m_timerManager->cancel(dialog->m_refreshTimer);
  const int interval = dialog->getSessionInterval();
  if (interval <= 0) return;
  // Our own refresh is due at half the interval, leaving the other half for it to succeed; the
  // peer's is checked 5 seconds before the end. An interval of 1800 gives 900 or 1795. A delay of
  // 0 or less, such as a peer interval of 5, arms nothing.
  int delay = 0;
  if (dialog->getRefresher() == 1) delay = interval / 2;
  else if (dialog->getRefresher() == 2) delay = interval - 5;
  else return;  // nobody refreshes: no timer
  if (delay > 0) {
    m_timerManager->setTimer(SAL::timerMilliseconds(delay), this, dialog.get(), dialog->m_refreshTimer);
    SAL_LOG_INFO(getDialogLog, "%s(): Refresh timer set to %d seconds", "setRefreshTimer", delay);
  }
}

void DialogManagerImpl::removeRefreshTimer(DialogPtr dialog) {
  if (dialog && m_timerManager) m_timerManager->cancel(dialog->m_refreshTimer);
}

// A timer can fire after the dialog has moved on, so only a confirmed one is acted on.
void DialogManagerImpl::onRefreshTimer(DialogPtr dialog) {
  if (!dialog || !dialog->isConfirmed()) return;
  SAL_LOG_ERROR(getDialogLog, "%s(): Refresh, refresher %d", "onTimer", dialog->getRefresher());
  if (dialog->getRefresher() == 2) {
    SAL::SmartPtr<DialogListener> listener = dialog->getListener();
    // The listener hears of the failure before the dialog is left with 504.
    if (listener) listener->onDialogRefreshFailed(dialog);
    leaveDialog(dialog, 504, "Session timer expired", 0);
    return;
  }
  if (dialog->getRefresher() != 1) return;
  // UPDATE is preferred because it refreshes without a new offer. A re-INVITE is used when the
  // peer has not allowed UPDATE and the dialog began with INVITE; for other dialogs UPDATE remains
  // the choice.
  int method = Method::UPDATE;
  if (dialog->isMethodAllowed(Method::UPDATE)) method = Method::UPDATE;
  else if (dialog->getMethod() == Method::INVITE) method = Method::INVITE;
  MessagePtr request = createRequest(dialog, method);
  if (!request) return;
  if (method == Method::INVITE) {
    SAL::SmartPtr<DialogListener> listener = dialog->getListener();
    if (listener) listener->onDialogRefreshRequest(request);
  }
  // Armed again before sending, so the next refresh is due even if this one gets no answer. A 2xx
  // with Session-Expires sets the timer anew.
  setRefreshTimer(dialog);
  request->setHeader("Session-Expires", aString::formatted("%d;refresher=uac", dialog->getSessionInterval()));
  send(request);
}

// Sends the rejected request again with the minimum the peer asked for. False means no retry was
// sent and the 422 is left to the caller.
bool DialogManagerImpl::retry422(DialogPtr dialog, MessagePtr& response, MessagePtr& request) {
  const int minSE = leadingNumber(response->getHeader("Min-SE"));
  // A Min-SE that gives no interval to offer leaves the request as it was:
  // sent again, it would only draw the same 422.
  if (minSE < 1) {
    SAL_LOG_WARN(getDialogLog, "%s(): Received 422 with Min-SE %d: nothing to offer", "retry422", minSE);
    return false;
  }
  // Our interval already met this minimum when the request offered it, so a retry would gain
  // nothing and could go round in circles.
  if (minSE <= dialog->getSessionInterval() && request && request->hasHeader("Session-Expires")) {
    SAL_LOG_WARN(getDialogLog, "%s(): Received 422 with Min-SE %d but our dialog's session expires=%d", "retry422",
                 minSE, dialog->getSessionInterval());
    return false;
  }
  if (dialog->isNullOrEarly() && dialog->isOutgoing()) {
    dialog->setState(SIPDialog::dialogNull);
    dialog->setRemoteUri([&] {
      Uri remote(dialog->getRemoteUri());
      remote.removeParameter("tag");
      return remote;
    }());
  }
  // Has to come before setSessionExpires(), which writes Min-SE from the dialog. A 422 with Min-SE
  // 300 then gives Min-SE 300 and "300;refresher=uac" in the clone.
  dialog->setMinSE(minSE);
  MessagePtr clone = cloneRequest(dialog, request);
  if (!clone) return false;
  setSessionExpires(dialog, clone, minSE, 1);
  SAL::SmartPtr<TransactionManager> tm = getTransactions();
  if (!tm) return false;
  // A dialog put back to null above is early again before the request leaves, so an answer finds
  // it in the state that addEarlyDialog() expects.
  if (dialog->isNull()) dialog->setState(SIPDialog::dialogEarly);
  tm->send(clone, this, nullptr);
  return true;
}

}  // namespace SIP
