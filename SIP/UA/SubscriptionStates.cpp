// The subscription state machine: answers to SUBSCRIBE, incoming NOTIFY
// requests, time-outs and CANCELs move records between states, call the
// listeners and arm the retry, refresh and removal timers.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SAL/Utils/Parameters.h"
#include "SIP/Types/Method.h"
#include "SIP/UA/Subscription.h"

// Moves subscription records between states in response to answers, NOTIFY requests, time-outs and
// CANCELs. A handler finds its record by Call-ID, works out the outcome and usually passes it to
// setSubscriptionState, which checks the change, calls the listeners and arms a retry or removal
// timer. Events of subscriptions inside another dialog come in through the transaction callbacks
// and join the same handlers. The failure count and the persistent and succeeded flags decide
// whether a failed subscription is tried again; a stored expiry of 0 marks an un-SUBSCRIBE from
// this side, and -2 a single report.
SAL_LOG_CHANNEL(getSubscribeStateLog, "sip.ua.subscribe")

namespace SIP {

using SAL::ConfigurationStore;

namespace {

// The wait in seconds when a failure that may be retried names no usable Retry-After.
const int kDefaultRetryDelay = 15;
// Compared with the count after it has been raised, so failures 1 to 4 may be retried and the
// fifth in a row ends the subscription. A successful answer sets the count back to 0.
const int kFailureLimit = 5;
const int kRemoveDelay = 30;
// Seconds to wait, indexed by the failure count less one: the second failure in a row waits 120.
// quelletRules hard-codes the lengths 4 and 5 of these two tables in its range tests, so a longer
// or shorter table needs those changed as well.
const int kContactChangeBackoff[] = {60, 120, 240, 480};
const int kPeriodicPollingBackoff[] = {1800, 3600, 7200, 14400, 28800};

enum ListenerCall { CallSuccessful, CallFailed, CallTerminated, CallNotify };

bool isVolteScheme() { return ConfigurationStore::getString("ServiceScheme", "").startsWithNoCase("VoLTE"); }

// A prefix test, so "Pending;expires=600" counts as "pending". Null text gives false, which lets
// callers pass the value of a header that is absent.
bool startsNoCase(const char* text, const char* prefix) {
  return text && strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

// A decimal header value; false when the header is absent or its number
// does not fit an int (never its low 32 bits).
bool headerInt(const MessagePtr& message, const char* name, int& value) {
  if (!message || !message->hasHeader(name)) return false;
  // strtoll stops at the first character that is not part of the number, so "3600;x" gives 3600,
  // and text without a number gives 0, which counts as a value. When false is returned, value
  // keeps what the caller put there; getRetryAfter depends on that for its default.
  const long long number = std::strtoll(message->getHeader(name).c_str(), nullptr, 10);
  if (number > INT_MAX || number < INT_MIN) return false;
  value = int(number);
  return true;
}

// The reason and retry-after parameters of a Subscription-State value
// (RFC 6665 section 4.1.3); the reason is empty and the delay 0 when absent.
void terminationParameters(const char* value, aString& reason, int& retryAfter) {
  reason = aString();
  retryAfter = 0;
  // Parameters begin after the first semicolon: "terminated;reason=deactivated;retry-after=10"
  // gives the reason "deactivated" and 10 seconds.
  const char* semicolon = value ? std::strchr(value, ';') : nullptr;
  if (!semicolon) return;
  SAL::ParameterMap parameters;
  SAL::parseParameters(aString(semicolon + 1), parameters, "=", ";", '"', false);
  if (const auto* node = parameters.findNode("reason")) {
    reason = node->value;
    reason.trim();
  }
  if (const auto* node = parameters.findNode("retry-after")) {
    const long long number = std::strtoll(node->value.c_str(), nullptr, 10);
    // A negative delay becomes 0 and one too large for an int becomes INT_MAX, so a very long wait
    // stays long and does not wrap round to a short one.
    retryAfter = number < 0 ? 0 : number > INT_MAX ? INT_MAX : int(number);
  }
}

// What first and second hold depends on the kind. For success and failure they are the response
// and the request. For termination just first is passed on, which is the response when
// setSubscriptionState reports it and the NOTIFY when onDialogRequest does. For a notification,
// first is the NOTIFY.
void dispatch(SubscriptionListener* listener, Subscription* s, int kind, MessagePtr& first, MessagePtr& second) {
  switch (kind) {
    case CallSuccessful: listener->onSubscribeSuccessful(s, first, second); break;
    case CallFailed: listener->onSubscribeFailed(s, first, second); break;
    case CallTerminated: listener->onSubscriptionTerminated(s, first); break;
    default: listener->onNotify(s, first); break;
  }
}

}  // namespace

// The record's own listener, then the manager-wide one; both taken before
// the first call, so a listener may clear either.
void SubscriptionManager::notifyListeners(SubscriptionPtr subscription, int kind, MessagePtr& first,
                                          MessagePtr& second) {
  SubscriptionListenerPtr own = subscription->getHandler();
  SubscriptionListenerPtr wide = getHandler();
  if (own) dispatch(own.get(), subscription.get(), kind, first, second);
  if (wide) dispatch(wide.get(), subscription.get(), kind, first, second);
}

// The result tells whether the status is one that may be retried, not whether a delay was given.
// seconds changes only when Retry-After holds a usable number, raised to at least 1, so callers
// put their default in beforehand: a 503 without the header leaves 15 as 15, and "Retry-After: 0"
// gives 1.
bool SubscriptionManager::getRetryAfter(const MessagePtr& response, int& seconds) {
  if (!response || !response->isResponse()) return false;
  const int status = response->getStatusCode();
  if (status != 480 && status != 486 && status != 500 && status != 503 && status != 600) return false;
  int value = 0;
  if (headerInt(response, "Retry-After", value)) seconds = value < 1 ? 1 : value;
  return true;
}

// Null gives false, so a 2xx answer without a Subscription-State header makes the subscription
// active.
bool SubscriptionManager::isPendingSubscriptionState(const char* value) {
  return startsNoCase(value, "pending") || startsNoCase(value, "waiting");
}

// Turns a Subscription-State value into a target state, given the state the record is in. The end
// of a subscription is reported through the terminated flag and not through the result, which is
// StateActive in that case, so the caller has to look at the flag first. A missing header counts
// as active.
int SubscriptionManager::stateFromSubscriptionState(const char* value, int currentState, bool* terminated) {
  if (terminated) *terminated = value && std::strstr(value, "terminated") != nullptr;
  if (!value) return Subscription::StateActive;
  if (startsNoCase(value, "pending")) return Subscription::StatePending_Subscribe;
  if (startsNoCase(value, "active")) {
    // "active" is accepted from the waiting and active states. For a record that has ended or is
    // being unsubscribed, a late "active" leaves the present state as it is.
    if (currentState >= Subscription::StatePending_Subscribe && currentState <= Subscription::StateActive)
      return Subscription::StateActive;
    SAL_LOG_WARN(getSubscribeStateLog, "%s(): State transition %d => %d not consistent; ignored", "onDialogRequest",
                 currentState, int(Subscription::StateActive));
    return currentState;
  }
  if (startsNoCase(value, "terminated")) return Subscription::StateActive;
  return Subscription::StateTerminated;
}

// Makes a state change and derives the listener call from the pair of old and new state: pending
// to active is a success, pending to terminated is an end, a retry or a failure, and active to
// anything else is an end. A call with the state the record already has tells nobody.
void SubscriptionManager::setSubscriptionState(SubscriptionPtr subscription, int state, MessagePtr request,
                                               MessagePtr response) {
  if (!subscription) {
    SAL_LOG_WARN(getSubscribeStateLog, "%s(): Subscription is null", "setSubscriptionState");
    return;
  }
  Subscription& s = *subscription;
  // Marked before the early returns, so it holds even when the state does not change. The flag
  // records that the server has accepted this subscription, which makes later failures eligible
  // for a retry and lets onDialogRequest take up a terminated subscription again.
  if (state == Subscription::StateActive) s.setSucceeded(true);
  const int old = s.m_state;
  SAL_LOG_DEBUG(getSubscribeStateLog, "%s(): (%s) %d => %d", "setSubscriptionState", s.m_subId.c_str(), old, state);
  if (old == state) return;
  // Keeps a late success from reviving a record that has ended or is being ended. The state stays
  // as it was, but the code below still runs, with now equal to old.
  if (state == Subscription::StateActive &&
      (old == Subscription::StateTerminated || old == Subscription::StateUnsubscribed ||
       old == Subscription::StatePending_Unsubscribe)) {
    SAL_LOG_WARN(getSubscribeStateLog,
                 "%s(): Invalid subscription state transition (%d -> %d). Will ignore new state",
                 "setSubscriptionState", old, state);
  } else {
    s.setState(state);
  }
  const int now = s.m_state;
  const char* uri = s.m_resourceUri.getUriText().c_str();
  // Listeners receive their messages by reference, so a missing one is replaced by an empty local
  // message instead of a null pointer.
  MessagePtr none = MessagePtr::createEmpty();
  MessagePtr& responseRef = response ? response : none;
  MessagePtr noRequest = MessagePtr::createEmpty();
  MessagePtr& requestRef = request ? request : noRequest;

  if (Subscription::isPending(old) && Subscription::isActive(now)) {
    SAL_LOG_DEBUG(getSubscribeStateLog, "%s(): Subscribe successful for %s / %s", "setSubscriptionState",
                  s.m_subId.c_str(), uri);
    notifyListeners(subscription, CallSuccessful, responseRef, requestRef);
    return;
  }
  if (Subscription::isPending(old) && Subscription::isTerminated(now)) {
    // Unsubscribe stored this 0, so the end was wanted and is reported as a termination, not as a
    // failure.
    if (s.getExpires() == 0) {
      SAL_LOG_INFO(getSubscribeStateLog, "%s(): Subscription terminated for %s / %s", "setSubscriptionState",
                   s.m_subId.c_str(), uri);
      notifyListeners(subscription, CallTerminated, responseRef, requestRef);
      // The un-SUBSCRIBE is over (answered or timed out): the record goes
      // even when the notifier's final NOTIFY never comes, which would
      // otherwise be the only thing to let it go.
      setTimer("SUBSCRIPTION_REMOVE", s.m_subId, kRemoveDelay);
      return;
    }
    // A record that is not persistent is neither retried nor reported here; finalFailure makes the
    // failure call itself once this returns.
    if (!s.isPersistent()) return;
    int delay = kDefaultRetryDelay;
    // For a record accepted before, the left side of the "or" settles the matter: it is tried
    // again after the default 15 seconds whatever the status, and even without an answer.
    // Otherwise the status has to be one that getRetryAfter lets through, and a 503 with
    // "Retry-After: 40" sets delay to 40.
    const bool retry = m_retry.load() && (s.isSucceeded() || getRetryAfter(response, delay));
    if (retry) {
      SAL_LOG_INFO(getSubscribeStateLog, "%s(): Retrying  %s / %s in %d seconds", "setSubscriptionState",
                   s.m_subId.c_str(), uri, delay);
      // Clears a removal timer in particular, which could otherwise take the record away before
      // the retry is due.
      cancelAllTimers(s.m_subId);
      setTimer("SUBSCRIPTION_RETRY", s.m_subId, delay);
      return;
    }
    SAL_LOG_WARN(getSubscribeStateLog, "%s(): Subscribe failed for %s / %s. status code: %d", "setSubscriptionState",
                 s.m_subId.c_str(), uri, response ? response->getStatusCode() : 0);
    notifyListeners(subscription, CallFailed, responseRef, requestRef);
    setTimer("SUBSCRIPTION_REMOVE", s.m_subId, kRemoveDelay);
    return;
  }
  if (Subscription::isActive(old) && !Subscription::isActive(now)) {
    SAL_LOG_INFO(getSubscribeStateLog, "%s(): Subscription terminated for %s / %s", "setSubscriptionState",
                 s.m_subId.c_str(), uri);
    notifyListeners(subscription, CallTerminated, responseRef, requestRef);
    return;
  }
  // Also reached when a change to active was refused above for a record already terminated: the
  // state has not moved, yet the listeners are told of the end. onDialogRequest relies on this for
  // records that are not persistent.
  if (Subscription::isTerminated(now)) {
    SAL_LOG_INFO(getSubscribeStateLog, "%s(): Subscription terminated for %s / %s", "setSubscriptionState",
                 s.m_subId.c_str(), uri);
    notifyListeners(subscription, CallTerminated, responseRef, requestRef);
  } else if (old != now) {
    SAL_LOG_WARN(getSubscribeStateLog, "%s(): Transition change not handled", "setSubscriptionState");
  }
}

// ---- answers to SUBSCRIBE ----------------------------------------------------------

void SubscriptionManager::finalFailure(SubscriptionPtr subscription, MessagePtr& request, MessagePtr& response) {
  SAL_LOG_WARN(getSubscribeStateLog, "Subscribe failed (event '%s')", subscription->m_event.c_str());
  // The state changes before the listeners are called, so they see the record's outcome. This call
  // can also arm a retry: a persistent record whose first SUBSCRIBE gets a 503 has no branch of
  // its own in onDialogResponse and comes by its retry timer here.
  setSubscriptionState(subscription, Subscription::StateTerminated, request, response);
  notifyListeners(subscription, CallFailed, response, request);
}

// The operator rules; true when they settled the failure (handled is then the answer).
bool SubscriptionManager::quelletRules(SubscriptionPtr subscription, MessagePtr& response, MessagePtr& request,
                                       bool& handled) {
  Subscription& s = *subscription;
  const int status = response->getStatusCode();
  const aString& reason = response->getReasonPhrase();
  // The record is parked, not failed. The flag makes refreshSubscriptions pick it up again, which
  // also stops the removal timer; if that does not happen within 30 seconds, the record goes. From
  // the fifth failure on, this rule no longer applies.
  if (status == 403 && reason.findNoCase("Not Registered") >= 0 && s.m_failCount < kFailureLimit) {
    s.setRetryOnRegister(true);
    SAL_LOG_WARN(getSubscribeStateLog, "%s(): Got 403 - Not Registered, waiting 30 seconds for re-registration",
                 "onDialogResponse");
    setTimer("SUBSCRIPTION_REMOVE", s.m_subId, kRemoveDelay);
    SAL::SmartPtr<SIPStack> stack = stackRef();
    if (stack) stack->triggerStackEvent(7);
    handled = true;
    return true;
  }
  if (status == 403 && reason.findNoCase("Not Authorized For Presence") >= 0) {
    SAL_LOG_WARN(getSubscribeStateLog, "%s(): Got 403 - %s abandoning this subscription", "onDialogResponse",
                 reason.c_str());
    SAL_LOG_INFO(getSubscribeStateLog, "%s(): Quellet specific - Will not retry", "onDialogResponse");
    finalFailure(subscription, request, response);
    handled = true;
    return true;
  }
  int ignored = 0;
  // Just the yes or no matters here. The server's own delay is read into a throwaway variable,
  // because the waits come from the two tables.
  if (!getRetryAfter(response, ignored)) return false;
  int delay = 0;
  if (s.isContactChange()) {
    SAL_LOG_DEBUG(getSubscribeStateLog, "%s(): Using VoLTE retry behaviour for contact change query",
                  "onDialogResponse");
    // -1 means the table is used up: failures 1 to 4 wait 60, 120, 240 and 480 seconds, and a
    // fifth gives -1, which leads to finalFailure below. A delay still at 0 means that neither
    // kind of query applies.
    delay = s.m_failCount >= 1 && s.m_failCount <= 4 ? kContactChangeBackoff[s.m_failCount - 1] : -1;
  } else if (s.isPeriodicPolling()) {
    SAL_LOG_DEBUG(getSubscribeStateLog, "%s(): Using VoLTE retry behaviour for periodic polling", "onDialogResponse");
    delay = s.m_failCount >= 1 && s.m_failCount <= 5 ? kPeriodicPollingBackoff[s.m_failCount - 1] : -1;
    const int divisor = ConfigurationStore::getInt("Subscribe.TestFail", 0);
    // Any value of the setting other than 0 shortens the waits by the fixed factor 300; the value
    // itself is not the divisor. 1800 seconds become 6 and 28800 become 96.
    if (divisor != 0 && delay >= 1) {
      SAL_LOG_DEBUG(getSubscribeStateLog, "%s(): Testing poll fail: timeout was %d now %d", "onDialogResponse",
                    delay, delay / 300);
      delay /= 300;
    }
  } else {
    SAL_LOG_DEBUG(getSubscribeStateLog, "%s(): No special VoLTE behaviour", "onDialogResponse");
  }
  if (delay > 0) {
    SAL_LOG_INFO(getSubscribeStateLog, "%s(): Setting retry timer of %d seconds", "onDialogResponse", delay);
    // One timer is left, and it opens a new dialog when it fires. The listeners hear nothing of
    // this failure.
    cancelAllTimers(s.m_subId);
    setTimer("SUBSCRIPTION_RESUBSCRIBE_TIMER", s.m_subId, delay);
    handled = true;
    return true;
  }
  // Clearing the flag matters when delay is 0: false then returns the failure to onDialogResponse,
  // whose retry branches ask for a persistent record, so it passes them by and ends in
  // finalFailure.
  s.setPersistent(false);
  SAL_LOG_ERROR(getSubscribeStateLog, "%s(): Not retrying any further", "onDialogResponse");
  if (delay == -1) {
    SAL_LOG_INFO(getSubscribeStateLog, "%s(): Quellet specific - Will not retry", "onDialogResponse");
    finalFailure(subscription, request, response);
    handled = true;
    return true;
  }
  return false;
}

// Handles the answer to a SUBSCRIBE in three groups: a success renews or ends the subscription, a
// status below 400 is ignored, and the rest are failures, which pass through the operator rules,
// the retry branches and finally finalFailure. A SUBSCRIBE request in the response's place counts
// as a success; another request has status 0 and falls into the ignored group. False mostly means
// that the message belongs to no record here.
bool SubscriptionManager::onDialogResponse(DialogPtr dialog, MessagePtr& response, MessagePtr& request) {
  (void)dialog;
  if (!request || !response || (!request->isRequest() && !request->isResponse())) return false;
  if (!response->isRequest() && !response->isResponse()) return false;
  if (request->getMethod().getCode() != Method::SUBSCRIBE) return false;
  SubscriptionPtr subscription = findByCallId(response->getCallID());
  if (!subscription) return false;
  Subscription& s = *subscription;
  const bool isSubscribe = response->isRequest() && response->getMethod().getCode() == Method::SUBSCRIBE;
  const int status = response->isResponse() ? response->getStatusCode() : 0;

  if (isSubscribe || (status >= 200 && status < 300)) {
    s.m_failCount = 0;
    int expires = 0;
    // The answer's value comes first, as the server may grant less time than was asked for. The
    // request's value is the fallback, and with neither there is nothing to time a refresh by.
    if (!headerInt(response, "Expires", expires)) {
      if (headerInt(request, "Expires", expires)) {
        SAL_LOG_INFO(getSubscribeStateLog,
                     "No 'expires' header in response, assume request 'expires' value of %d was accepted", expires);
      } else {
        SAL_LOG_WARN(getSubscribeStateLog, "No 'expires' header in response and no 'expires' header in request");
        setSubscriptionState(subscription, Subscription::StateInactive, request, response);
        return false;
      }
    }
    // A value above 0 would lead into the branch below, which marks the record active and arms a
    // refresh for a subscription that is being ended.
    if (s.m_state == Subscription::StatePending_Unsubscribe && expires > 0) {
      SAL_LOG_ERROR(getSubscribeStateLog,
                    "Expires is %d. (has to be 0 while trying to unsubscribe). Expires header will be ignored.",
                    expires);
      expires = 0;
    }
    if (expires != 0) {
      if (response->hasHeader("Contact")) {
        Uri contact;
        // Refreshes and the un-SUBSCRIBE are addressed to this target; a Contact that cannot be
        // parsed leaves the earlier one in place.
        if (contact.parseAddress(response->getHeader("Contact"))) s.setRemoteTarget(contact);
      }
      const char* value =
          response->hasHeader("Subscription-State") ? response->getHeader("Subscription-State").c_str() : nullptr;
      const int target =
          isPendingSubscriptionState(value) ? Subscription::StatePending_Subscribe : Subscription::StateActive;
      setSubscriptionState(subscription, target, request, response);
      if (expires > 5 && s.isPersistent()) {
        // The refresh is due a tenth of the granted time early, but at least 5 seconds. 3600 gives
        // a lead of 360 and a refresh after 3240 seconds; 20 gives a lead of 5 and a refresh after
        // 15. With 5 or less nothing would be left, hence the test above. A value in
        // Timer.Resubscribe replaces the computed time.
        const int lead = expires / 10 > 5 ? expires / 10 : 5;
        const int refresh = ConfigurationStore::getInt("Timer.Resubscribe", expires - lead);
        SAL_LOG_DEBUG(getSubscribeStateLog, "Setting SUBSCRIPTION_EXPIRE timer of %d seconds for subscription",
                      refresh);
        setTimer("SUBSCRIPTION_EXPIRE", s.m_subId, refresh);
      }
      return true;
    }
    // Time was asked for, so a granted 0 means that the server let the subscription go. It is
    // marked as ended first and then started again in a new dialog. After Unsubscribe the stored
    // expiry is 0, and for a single report -2, so neither of them comes in here.
    if (s.getExpires() >= 1 && s.m_state >= Subscription::StatePending_Subscribe) {
      SAL_LOG_INFO(getSubscribeStateLog,
                   "%s(): Received Expires=0 from server but our internal expires=%d. Trying to resubscribe in a new "
                   "dialog",
                   "onDialogResponse", s.getExpires());
      setSubscriptionState(subscription, Subscription::StateUnsubscribed, request, response);
      Resubscribe(subscription, true);
    } else if (s.getExpires() != -2) {
      // The un-SUBSCRIBE has been answered: setSubscriptionState reports the end and arms the
      // removal. A single report, stored as -2, stays pending, because its content is still to
      // come in a NOTIFY.
      setSubscriptionState(subscription, Subscription::StateUnsubscribed, request, response);
    }
    return true;
  }
  if (status < 400) return true;

  // Counted before any rule looks at it, so the first failure is number 1; the table lookups and
  // the limit both build on that.
  ++s.m_failCount;
  SAL_LOG_DEBUG(getSubscribeStateLog, "%s(): Got %d - fail count %d", "onDialogResponse", status, s.m_failCount);
  if (isVolteScheme() && s.m_state >= Subscription::StatePending_Subscribe) {
    bool handled = false;
    // When the rules settle the failure, handled is the answer to give; otherwise the general
    // rules below go on with the same count.
    if (quelletRules(subscription, response, request, handled)) return handled;
  }
  if (s.m_failCount < kFailureLimit && m_retry.load()) {
    // A refresh was refused, so the old dialog is given up. With a status that may be retried, the
    // new one waits for Retry-After or 15 seconds; with any other status it is tried at once. The
    // listeners are not told in either case.
    if (s.isPersistent() && s.m_state == Subscription::StatePending_Resubscribe) {
      int delay = kDefaultRetryDelay;
      if (getRetryAfter(response, delay)) {
        SAL_LOG_INFO(getSubscribeStateLog, "%s(): Retrying with a new subscription in %d seconds", "onDialogResponse",
                     delay);
        cancelAllTimers(s.m_subId);
        setTimer("SUBSCRIPTION_RESUBSCRIBE_TIMER", s.m_subId, delay);
      } else {
        SAL_LOG_INFO(getSubscribeStateLog, "Resubscribe failed, re-subscribing in a new dialog");
        Resubscribe(subscription, true);
      }
      return true;
    }
    if (s.isPersistent() && status == 423) {
      int minExpires = 0;
      // The server's minimum replaces the stored expiry, and the next request asks for it: 60
      // refused with "Min-Expires: 300" leads to a new SUBSCRIBE with 300. Without a usable
      // minimum there is no better value to ask for, and the subscription ends.
      if (headerInt(response, "Min-Expires", minExpires)) {
        SAL_LOG_WARN(getSubscribeStateLog, "Subscribe failed - expires %d < min expires %d, resubscribing",
                     s.getExpires(), minExpires);
        s.setExpires(minExpires);
        Resubscribe(subscription, true);
      } else {
        SAL_LOG_WARN(getSubscribeStateLog, "Subscribe failed - expires %d is too brief, and no min-expires was provided",
                     s.getExpires());
        setSubscriptionState(subscription, Subscription::StateTerminated, request, response);
      }
      return true;
    }
  } else {
    SAL_LOG_INFO(getSubscribeStateLog, "%s(): Too many failures %d > %d; will not retry", "onDialogResponse",
                 s.m_failCount, kFailureLimit);
    // Cleared before finalFailure, since setSubscriptionState would otherwise see a persistent
    // record and could arm one more retry.
    s.setPersistent(false);
  }
  finalFailure(subscription, request, response);
  return true;
}

// ---- NOTIFY ------------------------------------------------------------------------

void SubscriptionManager::deliverNotify(SubscriptionPtr subscription, MessagePtr& request) {
  MessagePtr none = MessagePtr::createEmpty();
  // Either sign is enough to treat the NOTIFY as a list report: the Require header or a
  // multipart/related body. Anything else goes to the listeners whole.
  const bool list = request->getHeader("Require") == "eventlist" ||
                    request->getContentType().getType().compareNoCase("multipart/related") == 0;
  if (!list) {
    notifyListeners(subscription, CallNotify, request, none);
    return;
  }
  const Mime& parts = request->getParts();
  int taken = 0;
  // Taken once ahead of the loop, so all parts of one NOTIFY reach the same listeners even if one
  // of them is exchanged in between.
  SubscriptionListenerPtr own = subscription->getHandler();
  SubscriptionListenerPtr wide = getHandler();
  for (int i = 0; i < parts.getPartCount(); ++i) {
    const SimpleMessage& part = parts.partAt(i);
    if (!part.hasHeader("Content-Type")) continue;
    const aString type = part.getContentType().getType();
    if (type == "application/pidf+xml" && part.hasHeader("Content-ID")) {
      aString id = part.getHeader("Content-ID");
      // A Content-ID stands in angle brackets, which are not part of the identifier: "<a@b>"
      // becomes "a@b", the entity this part reports on. Text without the brackets is used as it
      // is.
      if (id.getLength() >= 2 && id[0] == '<' && id[id.getLength() - 1] == '>') id = id.mid(1, id.getLength() - 2);
      const Uri entity(id);
      if (own) own->onRLSNotify(subscription.get(), entity, part);
      if (wide) wide->onRLSNotify(subscription.get(), entity, part);
      ++taken;
    } else if (type == "application/rlmi+xml") {
      if (own) own->onRLMINotify(subscription.get(), part);
      if (wide) wide->onRLMINotify(subscription.get(), part);
      ++taken;
    }
  }
  // Parts of other types have no call of their own, so the listeners also get the whole message
  // when some part was left over: with three parts and two taken, onNotify follows the calls for
  // the parts.
  if (taken < parts.getPartCount()) notifyListeners(subscription, CallNotify, request, none);
}

// Takes a NOTIFY through answer, state and delivery, in that order. A message that is no NOTIFY,
// or has no record under its Call-ID, is left to others by returning false, without an answer from
// here. For a terminated subscription, the stored expiry and the succeeded flag decide between a
// plain end and a new start.
bool SubscriptionManager::onDialogRequest(DialogPtr dialog, MessagePtr& request) {
  SAL::SmartPtr<DialogManager> dialogs = dialogManagerRef();
  if (!dialogs || !request || request->getMethod().getCode() != Method::NOTIFY) return false;
  SubscriptionPtr subscription = findByCallId(request->getCallID());
  if (!subscription) return false;
  Subscription& s = *subscription;

  // The 200 goes out ahead of all processing, so the notifier does not wait for the listeners and
  // gets the same answer whatever the state turns out to be.
  MessagePtr answer = dialogs->createResponse(dialog, request, 200);
  if (answer) {
    answer->setHeader("Allow", "NOTIFY,SUBSCRIBE");
    dialogs->send(answer);
  }
  Uri from;
  from.parseAddress(request->getFrom());
  const char* fromText = from.getUriText().c_str();
  MessagePtr none = MessagePtr::createEmpty();

  const char* value =
      request->hasHeader("Subscription-State") ? request->getHeader("Subscription-State").c_str() : nullptr;
  bool terminated = false;
  // Worked out from the state before this NOTIFY changes anything; for "terminated" the result is
  // StateActive, and the branches below act on the flag.
  int target = stateFromSubscriptionState(value, s.m_state, &terminated);
  bool resubscribe = false;
  if (terminated && s.getExpires() == 0) {
    // The final NOTIFY that our un-SUBSCRIBE asked for: the subscription
    // ends here and is never taken up again.
    SAL_LOG_INFO(getSubscribeStateLog, "Subscription terminated for %s", fromText);
    // If the answer to the un-SUBSCRIBE came first, the record is already terminated and its end
    // has been reported; the test avoids a second call. The removal timer below restarts the one
    // armed then, as each name has a single timer.
    if (!s.isTerminated()) setSubscriptionState(subscription, Subscription::StateUnsubscribed, none, none);
    setTimer("SUBSCRIPTION_REMOVE", s.m_subId, kRemoveDelay);
    return true;
  }
  if (terminated) {
    if (!s.isSucceeded()) {
      // A single report can arrive in the same NOTIFY that ends the subscription, so its body is
      // handed to the record's own listener before the end is announced.
      if (s.getExpires() == -2 && !request->getWireBody().isEmpty()) {
        SubscriptionListenerPtr own = subscription->getHandler();
        if (own) own->onNotify(subscription.get(), request);
      }
      SAL_LOG_INFO(getSubscribeStateLog, "Subscription terminated for %s", fromText);
      setSubscriptionState(subscription, Subscription::StateTerminated, none, none);
      notifyListeners(subscription, CallTerminated, request, none);
      setTimer("SUBSCRIPTION_REMOVE", s.m_subId, kRemoveDelay);
      return true;
    }
    SAL_LOG_WARN(getSubscribeStateLog, "Subscription for %s in state active was terminated by server", fromText);
    if (s.getExpires() != -2) {
      SAL_LOG_DEBUG(getSubscribeStateLog, "%s(): Re-subscribind if persistent = true", "onDialogRequest");
      // Set directly, passing by setSubscriptionState, so no listener is called and no timer armed
      // yet. The content of the NOTIFY is delivered first, and what follows is decided after that.
      s.setState(Subscription::StateTerminated);
      resubscribe = true;
    }
  }
  aString branch = request->getTopViaBranch();
  SAL_LOG_INFO(getSubscribeStateLog, "Received notify for %s, call id %s, branch %s", fromText,
               request->getCallID().c_str(), branch.c_str());
  // Comes before the delivery, so a listener hears of the success before it gets the first
  // content. For a record about to be taken up again, the call is left out.
  if (!resubscribe) setSubscriptionState(subscription, target, none, none);
  deliverNotify(subscription, request);
  if (resubscribe) {
    // The notifier's reason says whether and when to come back: never after
    // "rejected" or "noresource", not before a retry-after it gives.
    aString reason;
    int retryAfter = 0;
    terminationParameters(value, reason, retryAfter);
    if (reason.compareNoCase("rejected") == 0 || reason.compareNoCase("noresource") == 0) {
      SAL_LOG_INFO(getSubscribeStateLog, "%s(): Terminated with reason %s - not re-subscribing", "onDialogRequest",
                   reason.c_str());
      // The flag makes the test just below take the path without a new subscription.
      s.setPersistent(false);
    }
    if (!s.isPersistent()) {
      SAL_LOG_INFO(getSubscribeStateLog, "%s(): Not persistent - Not re-subscribing", "onDialogRequest");
      // target is StateActive while the record stands in StateTerminated. setSubscriptionState
      // refuses the change and, the record being terminated, makes the termination call; that call
      // is the purpose here.
      setSubscriptionState(subscription, target, none, none);
    } else {
      // The new subscription has to be accepted afresh. If the flag stayed set, a refusal of its
      // first SUBSCRIBE would be retried whatever the status.
      s.setSucceeded(false);
      if (retryAfter > 0) {
        SAL_LOG_INFO(getSubscribeStateLog, "%s(): Persistent - Re-subscribing in %d seconds", "onDialogRequest",
                     retryAfter);
        // With "retry-after=120", one timer remains that opens a new dialog after 120 seconds; an
        // expiry timer left running could come back earlier than the notifier allows.
        cancelAllTimers(s.m_subId);
        setTimer("SUBSCRIPTION_RESUBSCRIBE_TIMER", s.m_subId, retryAfter);
      } else {
        SAL_LOG_INFO(getSubscribeStateLog, "%s(): Persistent - Re-subscribing", "onDialogRequest");
        Resubscribe(subscription, true);
      }
    }
  }
  return true;
}

// ---- time-outs and dialog state --------------------------------------------------------

void SubscriptionManager::onDialogTimeout(DialogPtr dialog, MessagePtr& request) {
  (void)dialog;
  if (!request || !request->isRequest() || request->getMethod().getCode() != Method::SUBSCRIBE) return;
  SubscriptionPtr subscription = findByCallId(request->getCallID());
  SAL_LOG_INFO(getSubscribeStateLog, "%s(): For subscription %s", "onDialogTimeout",
               subscription ? subscription->m_resourceUri.getUriText().c_str() : "null");
  if (!subscription) return;
  // An unanswered refresh suggests that the old dialog is of no more use, so the record moves to a
  // new one and the listeners are not told.
  if (subscription->m_state == Subscription::StatePending_Resubscribe) {
    SAL_LOG_INFO(getSubscribeStateLog, "%s(): Re-subscribing in a new dialog", "onDialogTimeout");
    Resubscribe(subscription, true);
    return;
  }
  // Covers an unanswered first SUBSCRIBE as well as an unanswered un-SUBSCRIBE. There is no status
  // to judge, so a persistent record that was never accepted fails, while one accepted earlier is
  // retried after 15 seconds, provided retries are switched on.
  setSubscriptionState(subscription, Subscription::StateUnsubscribed, request, MessagePtr::createEmpty());
}

// A CANCEL ends the record if the dialog is or was still early, and has no effect later. Any other
// message is passed on as an answer to the dialog's initial request; without such a request
// onDialogResponse returns false.
void SubscriptionManager::onDialogStateChange(DialogPtr dialog, int previousState, MessagePtr& message,
                                              bool& accept) {
  (void)accept;
  if (!message) {
    SAL_LOG_WARN(getSubscribeStateLog, "%s(): Msg is not set", "onDialogStateChange");
    return;
  }
  if (message->isRequest() && message->getMethod().getCode() == Method::CANCEL) {
    if (previousState == SIPDialog::dialogEarly || (dialog && dialog->getState() == SIPDialog::dialogEarly)) {
      SubscriptionPtr subscription = findByCallId(message->getCallID());
      if (subscription) {
        MessagePtr initial = dialog ? dialog->getInitialRequest() : MessagePtr(nullptr);
        setSubscriptionState(subscription, Subscription::StateUnsubscribed, message,
                             initial ? initial : MessagePtr::createEmpty());
      }
    }
    return;
  }
  MessagePtr initial = dialog ? dialog->getInitialRequest() : MessagePtr(nullptr);
  onDialogResponse(dialog, message, initial);
}

// ---- subscriptions inside another dialog --------------------------------------------

bool SubscriptionManager::onTransactionResponse(MessagePtr& response, MessagePtr& request,
                                                SAL::SmartPtr<Transaction>& transaction) {
  (void)transaction;
  SAL_LOG_INFO(getSubscribeStateLog, "onTransactionResponse(): For subscription in another dialog");
  SAL::SmartPtr<DialogManager> dialogs = dialogManagerRef();
  // The record is found by the Call-ID of the response, so the answer is handled even when no
  // dialog is found and the pointer is null.
  DialogPtr dialog = dialogs && response ? dialogs->getDialog(response->getCallID()) : nullptr;
  return onDialogResponse(dialog, response, request);
}

void SubscriptionManager::onTransactionTimeout(MessagePtr& message, int state) {
  (void)state;
  SAL_LOG_INFO(getSubscribeStateLog, "onTransactionTimeout(): For subscription in another dialog");
  SAL::SmartPtr<DialogManager> dialogs = dialogManagerRef();
  DialogPtr dialog = dialogs && message ? dialogs->getDialog(message->getCallID()) : nullptr;
  onDialogTimeout(dialog, message);
}

// Sends a copy of the transaction's request as a new transaction, with this object again as
// receiver, so the answer comes back through onTransactionResponse. False means that the
// transaction, the stack or the transaction manager is gone, as happens after quit.
bool SubscriptionManager::onTransactionRetry(SAL::SmartPtr<Transaction> transaction, MessagePtr& response) {
  (void)response;
  SAL::SmartPtr<SIPStack> stack = stackRef();
  SAL::SmartPtr<TransactionManager> transactions = transactionManagerRef();
  if (!transaction || !stack || !transactions) return false;
  MessagePtr next = stack->createRequestCopy(transaction->getRequest());
  if (next) transactions->send(next, this, nullptr);
  return true;
}

}  // namespace SIP
