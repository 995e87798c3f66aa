// The subscription manager: builds and sends SUBSCRIBE requests, keeps the
// records, refreshes, re-subscribes and unsubscribes, and runs the four
// timers of each record.
#include <tinyxml.h>

#include <cstring>

#include "SAL/Log/Assert.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SAL/Utils/XmlNormalizer.h"
#include "SIP/Types/Method.h"
#include "SAL/OS/TimerManager.h"
#include "SIP/UA/Subscription.h"

// Keeps a list of subscription records and turns calls on them into SUBSCRIBE requests. A
// Subscribe form builds a request, sendSubscribe wraps it in a record, lists that and sends;
// Resubscribe and Unsubscribe later build further requests from the fields the record saved.
// Timers are tied to records by name alone, so onTimer searches the list and a record gone in the
// meantime is not found. m_lock guards the list and m_refsLock the references to the stack and its
// managers, which quit takes away; methods therefore fetch a local reference and test it for null.
SAL_LOG_CHANNEL(getSubscribeLog, "sip.ua.subscribe")

namespace SIP {

using SAL::ConfigurationStore;

namespace {

// Each constant is the first part of a timer name; setTimer adds a colon and the record id, so id
// 42 gives "SUBSCRIPTION_EXPIRE:42". SubscriptionStates.cpp writes the same texts as literals, so
// a changed value has to change there too, or onTimer will not recognise the timers armed from
// that side. No name may contain another, because onTimer takes the first base it finds in the
// text.
const char kExpireTimer[] = "SUBSCRIPTION_EXPIRE";
const char kRemoveTimer[] = "SUBSCRIPTION_REMOVE";
const char kRetryTimer[] = "SUBSCRIPTION_RETRY";
const char kResubscribeTimer[] = "SUBSCRIPTION_RESUBSCRIBE_TIMER";

// Read from the store at each call, so a changed setting applies from the next request on; 3600
// seconds is the fallback.
int defaultExpires() { return ConfigurationStore::getInt("Subscribe.Expires", 3600); }

bool isVolteScheme() { return ConfigurationStore::getString("ServiceScheme", "").startsWithNoCase("VoLTE"); }

// Passing a null pointer for %s is undefined behaviour, so find sends its optional search keys
// through here before logging them.
const char* orNull(const char* text) { return text ? text : "null"; }

}  // namespace

SAL::SmartPtr<SubscriptionManager> SubscriptionManager::create(SIPStack* stack) {
  SAL::SmartPtr<SubscriptionManager> manager;
  manager.attach(new SubscriptionManager(stack));
  return manager;
}

// Registers the defaults, then copies the manager references from the stack. With a null stack
// these stay unset: timers are not armed and Resubscribe returns without sending.
SubscriptionManager::SubscriptionManager(SIPStack* stack) : m_stack(stack) {
  ConfigurationStore::registerDefault("Subscribe.CheckNotifyEntityAttribute",
                                      "Check that a NOTIFY's attribute of the root element matches the expected "
                                      "entity (from header or content-id mime header",
                                      "0");
  ConfigurationStore::registerDefault("Subscribe.Expires", "Default SUBSCRIBE expire time", "3600");
  if (stack) {
    m_timerManager = stack->getTimerManager();
    m_dialogManager = stack->getDialogManager();
    m_transactionManager = stack->getTransactionManager();
  }
  // The switch is written to the shared ConfigurationStore, not to a member, so it is not bound to
  // the lifetime of this object. The scheme is looked at here once, while onDialogResponse reads
  // it anew at each failure.
  if (isVolteScheme()) {
    SAL_LOG_INFO(getSubscribeLog, "%s(): Activating quellet behaviour - re-register on 403", "SubscriptionManager");
    ConfigurationStore::setInt("Client.ReRegisterOn403.Subscribe", 1);
  }
}

// quit has to come first: it empties the list and withdraws the transactions and timers that name
// this object as their receiver. The check after it reports a record that was added once reset had
// emptied the list.
SubscriptionManager::~SubscriptionManager() {
  SAL_LOG_DEBUG(getSubscribeLog, "~SubscriptionManager()");
  quit();
  SAL::MutexLock lock(m_lock);
  if (m_subscriptions.size() != 0) SAL_REPORT("size() == 0");
}

// ---- subscribing -------------------------------------------------------------------

SubscriptionPtr SubscriptionManager::Subscribe(SAL::SmartPtr<SIPStackIdentity> identity, const Uri& target,
                                               const char* accept, const char* event, bool rls, int expires,
                                               SubscriptionListener* listener, bool anonymous,
                                               const HeaderValues* extraHeaders) {
  // A named caller who asks for the same identity, target and event again takes over the existing
  // record: the new listener replaces the old one and a refresh goes out. The record keeps its own
  // Accept, expiry and saved headers; the arguments given here for those are not applied to it.
  // Anonymous calls skip the search and go on to build a new record.
  if (!anonymous) {
    SubscriptionPtr existing = find(identity.get(), target.getUriText().c_str(), event);
    // The comparison rests on the numeric order of the state constants, as do those in Unsubscribe
    // and UnsubscribeAll, so reordering the enum changes all three. A record whose un-SUBSCRIBE is
    // still pending passes too; Resubscribe then cancels that request.
    if (existing && existing->getState() >= Subscription::StatePending_Unsubscribe) {
      existing->setHandler(listener);
      Resubscribe(existing, false);
      return existing;
    }
  }
  // Tested after the search on purpose of order: a null identity still reaches find, which takes
  // it as "any identity", but a new request cannot be built without one.
  if (!identity) return nullptr;
  MessagePtr request = createSubscribeRequest(identity, target, nullptr, rls, anonymous);
  if (!request) {
    SAL_LOG_WARN(getSubscribeLog, "Subscribe(): Null message");
    return nullptr;
  }
  request->setRequestUri(target);
  // createSubscribeRequest has already written the Accept types of a list subscription, so the
  // caller's own type is dropped and sendSubscribe falls back to application/pidf+xml for the
  // record.
  if (rls) accept = nullptr;
  // Extra headers go on before sendSubscribe, which sets Event and Expires itself afterwards. A
  // later Resubscribe repeats just those that sendSubscribe copies into the record, such as
  // Accept-Contact, Require or Privacy; other extra headers travel with this first request alone.
  if (extraHeaders) {
    for (const auto& entry : *extraHeaders) {
      SAL_LOG_DEBUG(getSubscribeLog, "%s(): Adding header '%s: %s'", "Subscribe", entry.key.c_str(),
                    entry.value.c_str());
      request->setHeader(entry.key, entry.value);
    }
  }
  return sendSubscribe(identity, request, target, accept, event, false, listener, expires);
}

SubscriptionPtr SubscriptionManager::Subscribe(SAL::SmartPtr<SIPStackIdentity> identity, const Uri& target,
                                               const SAL::Array<aString>& accepts, const char* event, int expires,
                                               SubscriptionListener* listener) {
  if (!identity) return nullptr;
  if (accepts.size() == 0) {
    SAL_LOG_WARN(getSubscribeLog, "%s(): No Accepts specified - cannot send subscribe", "Subscribe");
    return nullptr;
  }
  SubscriptionPtr existing = find(identity.get(), target.getUriText().c_str(), event);
  // Stricter than the form with a single Accept: the record must be active to be reused. A second
  // call while the first SUBSCRIBE is still unanswered therefore makes a second record.
  if (existing && existing->getState() == Subscription::StateActive) {
    existing->setHandler(listener);
    Resubscribe(existing, false);
    return existing;
  }
  SAL::SmartPtr<DialogManager> dialogs = dialogManagerRef();
  if (!dialogs) return nullptr;
  DialogPtr dialog;
  // createOutDialog hands the new dialog back through its reference argument; both results are
  // needed, because the record takes its identity from the dialog below.
  MessagePtr request = dialogs->createOutDialog(identity, Method::SUBSCRIBE, target, this, dialog, nullptr, 0);
  if (!request || !dialog) return nullptr;
  // The first type is left to sendSubscribe, which stores it in the record and adds it to the
  // request. For the types a, b and c, this block writes b and c and sendSubscribe adds a. A
  // refresh later sends a alone, since the record keeps one type.
  if (accepts.size() >= 2) {
    request->setHeader("Accept", accepts[1]);
    for (int i = 2; i < accepts.size(); ++i) request->addHeader("Accept", accepts[i]);
  }
  return sendSubscribe(dialog->getIdentity(), request, target, accepts[0].c_str(), event, false, listener, expires);
}

SubscriptionPtr SubscriptionManager::SubscribeWithList(SAL::SmartPtr<SIPStackIdentity> identity,
                                                       const TiXmlDocument& document,
                                                       SubscriptionListener* listener) {
  if (!identity) {
    SAL_REPORT("pIdentity");
    return nullptr;
  }
  // The name ends up in the pres-list parameter of the target. "dummy" stands when the root has no
  // list element or that element has no name.
  aString listName("dummy");
  const TiXmlElement* root = document.RootElement();
  const TiXmlElement* list = root ? root->FirstChildElement("list") : nullptr;
  if (list && list->Attribute("name")) listName = list->Attribute("name");
  // The subscription goes to the user's own URI, with the list told apart by its parameter: a list
  // named friends gives a target ending in ";pres-list=friends".
  Uri target(identity->getIdentityUri());
  target.setUriParameter("pres-list", listName);
  MessagePtr request = createSubscribeRequest(identity, target, nullptr, true, true);
  if (!request) {
    SAL_LOG_WARN(getSubscribeLog, "%s(): Null message", "SubscribeWithList");
    return nullptr;
  }
  request->addHeader("Require", "recipient-list-subscribe");
  request->setHeader("Content-Type", "application/resource-lists+xml");
  request->setHeader("Content-Disposition", "recipient-list");
  aString body;
  SAL::XmlPrinter::print(body, document);
  body += "\n";
  request->setBody(body);
  // Compression has to follow setBody, as it works on the body already in the message.
  // sendSubscribe then saves the wire form of the body together with its Content-Encoding, so a
  // refresh repeats it without compressing again.
  if (ConfigurationStore::getInt("Presence.RequestContainedList.gzip", 1) != 0) {
    request->compressGzip();
    request->setHeader("Accept-Encoding", "gzip");
  }
  SubscriptionPtr subscription = sendSubscribe(identity, request, target, "", "presence", false, listener, 60);
  // sendSubscribe has no parameter for this, so the flag is put on the record afterwards.
  // Resubscribe reads it when it opens a new dialog; without it that request would carry the
  // user's real address in its From.
  if (subscription) subscription->setAnonymous(true);
  return subscription;
}

SubscriptionPtr SubscriptionManager::Subscribe(DialogPtr dialog, const Uri& target, const char* accept,
                                               const char* event, bool rls, int expires,
                                               SubscriptionListener* listener) {
  if (!dialog) return nullptr;
  // The request continues the given dialog, so the record shares that dialog's Call-ID. Passing
  // true for inOtherDialog below marks the record as a guest there: it is sent through the
  // transaction manager, and the dialog is not removed along with it.
  MessagePtr request = createSubscribeRequest(dialog->getIdentity(), target, dialog, rls, false);
  if (!request) {
    SAL_LOG_WARN(getSubscribeLog, "Subscribe(): Null message");
    return nullptr;
  }
  return sendSubscribe(dialog->getIdentity(), request, target, accept ? accept : "application/pidf+xml",
                       event ? event : "presence", true, listener, expires);
}

// Builds the bare request to which the callers add Event, Expires and the rest. Without a dialog
// it opens a new one; with a dialog it continues that one, and anonymous then has no effect. A
// failure gives a null or an empty message, so the result has to be tested before use.
MessagePtr SubscriptionManager::createSubscribeRequest(SAL::SmartPtr<SIPStackIdentity> identity, const Uri& target,
                                                       DialogPtr dialog, bool rls, bool anonymous) {
  if (!identity) SAL_REPORT("pIdentity");
  SAL::SmartPtr<DialogManager> dialogs = dialogManagerRef();
  if (!dialogs) return MessagePtr::createEmpty();
  MessagePtr request(nullptr);
  if (!dialog) {
    // The new dialog is not returned. It stays with the dialog manager, where Resubscribe and
    // Unsubscribe find it again by the Call-ID of the request.
    DialogPtr created;
    request = dialogs->createOutDialog(identity, Method::SUBSCRIBE, target, this, created, nullptr, 0);
    if (!request) return request;
    if (anonymous) {
      // RFC 3323: the From keeps its tag and parameters only.
      Uri from;
      // Parsing the existing From and overwriting its parts keeps the tag, by which both sides
      // match the dialog. The port is reset too, because it belongs to the host being replaced.
      from.parseAddress(request->getFrom());
      from.setDisplayName("Anonymous");
      from.setScheme("sip");
      from.setUser("anonymous");
      from.setHost("anonymous.invalid");
      from.setPort(0);
      request->setFrom(from.getNameAddrText());
      // sendSubscribe copies this header into the record, and Resubscribe writes it again on
      // refreshes inside the dialog, which do not pass through this branch.
      request->setHeader("Privacy", "id");
    }
  } else {
    request = dialogs->createRequest(dialog, Method::SUBSCRIBE);
    if (!request) return request;
  }
  if (rls) {
    // The search keeps "eventlist" from being listed twice. The same value is how sendSubscribe
    // later recognises a list subscription and sets the record's RLS flag.
    if (request->findHeaderValue("Supported", "eventlist") < 0) request->addHeader("Supported", "eventlist");
    request->setHeader("Accept", "application/pidf+xml");
    request->addHeader("Accept", "application/rlmi+xml");
    request->addHeader("Accept", "multipart/related");
  }
  return request;
}

// The last step of all Subscribe forms. The record is listed before the request goes out, because
// answers and NOTIFY requests are matched to it by Call-ID; one arriving on another thread during
// the send would otherwise find no record. For the same reason a request without a Call-ID is
// turned away.
SubscriptionPtr SubscriptionManager::sendSubscribe(SAL::SmartPtr<SIPStackIdentity> identity, MessagePtr request,
                                                   const Uri& target, const char* accept, const char* event,
                                                   bool inOtherDialog, SubscriptionListener* listener,
                                                   int expires) {
  if (!request || (!request->isRequest() && !request->isResponse())) {
    SAL_LOG_WARN(getSubscribeLog, "sendSubscribe(): Null message");
    return nullptr;
  }
  if (!request->hasCallID()) return nullptr;
  if (!event) event = "presence";
  if (!accept) accept = "application/pidf+xml";
  // Two negative values are special. -1 is replaced by the configured default. -2 asks for a
  // single report: the header says 0, but the record keeps -2, so that the handlers can tell it
  // from an un-SUBSCRIBE, which stores 0.
  if (expires == -1) expires = defaultExpires();
  const bool rls = request->findHeaderValue("Supported", "eventlist") >= 0;

  SubscriptionPtr subscription;
  subscription.attach(new Subscription(identity, target, event, accept, request->getCallID(), listener));
  subscription->setInDialog(inOtherDialog);
  subscription->setExpires(expires);
  subscription->setRLS(rls);
  subscription->m_state = Subscription::StatePending_Subscribe;
  if (request->hasHeader("Accept-Contact")) subscription->m_acceptContact = request->getHeader("Accept-Contact");
  add(subscription);

  // An accept text without characters adds nothing and leaves the Accept headers already on the
  // request as they are.
  if (*accept) request->addHeader("Accept", accept);
  request->setHeader("Event", event);
  request->setHeader("Expires", expires == -2 ? aString("0") : aString::formatted("%d", expires));
  // From here on the record copies what a later request has to repeat. The body is taken in wire
  // form, and whether m_contentType is filled decides in Resubscribe whether a body is sent at
  // all.
  if (request->hasHeader("Content-Type")) {
    subscription->m_contentType = request->getHeader("Content-Type");
    subscription->m_body = request->getWireBody();
  }
  if (request->hasHeader("Accept-Encoding")) subscription->m_acceptEncoding = request->getHeader("Accept-Encoding");
  if (request->hasHeader("Content-Disposition"))
    subscription->m_contentDisposition = request->getHeader("Content-Disposition");
  if (request->hasHeader("Content-Encoding"))
    subscription->m_contentEncoding = request->getHeader("Content-Encoding");
  if (request->hasHeader("Require")) subscription->m_require = request->getHeader("Require");
  if (request->hasHeader("Privacy")) subscription->m_privacy = request->getHeader("Privacy");

  // The record is in the list already: the request is its last request only
  // once the send has finished writing it (see publishLastRequest).
  const MessagePtr before = subscription->getLastRequest();
  // A stand-alone subscription is sent through its dialog. One inside another dialog goes out as a
  // transaction with this object as receiver, so its answers arrive at onTransactionResponse,
  // which leads them to onDialogResponse.
  if (!inOtherDialog) {
    SAL::SmartPtr<DialogManager> dialogs = dialogManagerRef();
    if (dialogs) dialogs->send(request);
  } else {
    SAL::SmartPtr<TransactionManager> transactions = transactionManagerRef();
    if (transactions) transactions->send(request, this, nullptr);
  }
  subscription->publishLastRequest(before, request);
  return subscription;
}

// Renews a record in one of two ways. Inside the present dialog it sends a refresh and the state
// becomes StatePending_Resubscribe; in a new dialog the record gets a new Call-ID and starts again
// from StatePending_Subscribe. A caller's false is turned into true when the old dialog has ended,
// or has gone while the record is terminated. Both ways then restore the headers that
// sendSubscribe saved.
void SubscriptionManager::Resubscribe(SubscriptionPtr subscription, bool newDialog) {
  SAL::SmartPtr<DialogManager> dialogs = dialogManagerRef();
  if (!subscription || !dialogs) {
    SAL_LOG_WARN(getSubscribeLog, "Resubscribe(): Subscription is null");
    return;
  }
  Subscription& s = *subscription;
  const aString callId = s.getCallId();
  SAL_LOG_DEBUG(getSubscribeLog,
                "Resubscribe(sub id %s, call id %s, contact %s, accept %s, event %s, in new dialog=%d)",
                s.m_subId.c_str(), callId.c_str(), s.m_resourceUri.getUriText().c_str(), s.m_accept.c_str(),
                s.m_event.c_str(), int(newDialog));
  DialogPtr dialog = dialogs->getDialog(callId);
  if (dialog) {
    MessagePtr last = s.getLastRequest();
    // The un-SUBSCRIBE shares the record's Call-ID, so if it were left running, its answer could
    // still be applied to the subscription that is being taken up again.
    if (s.m_state == Subscription::StatePending_Unsubscribe && last) {
      SAL_LOG_INFO(getSubscribeLog, "%s(): Cancelling the pending un-SUBSCRIBE request", "Resubscribe");
      SAL::SmartPtr<TransactionManager> transactions = transactionManagerRef();
      if (transactions) transactions->cancel(last);
    }
    if (dialog->getState() == SIPDialog::dialogTerminated) {
      SAL_LOG_INFO(getSubscribeLog, "%s(): Subscription %s is terminated, will use a new dialog", "Resubscribe",
                   s.m_subId.c_str());
      newDialog = true;
    }
  } else if (!newDialog && s.isTerminated()) {
    // A failed dialog goes 30 s after its failure: a retry due later (a
    // Retry-After beyond that) finds it gone and starts a new one, as it
    // would from the ended dialog.
    SAL_LOG_INFO(getSubscribeLog, "%s(): Subscription %s has no dialog left, will use a new dialog", "Resubscribe",
                 s.m_subId.c_str());
    newDialog = true;
  } else if (!newDialog) {
    // A record that is not terminated but has no dialog is left as it is: nothing is sent, and its
    // state and Call-ID do not change.
    SAL_LOG_WARN(getSubscribeLog, "Resubscribe(): Dialog not found.");
    return;
  }
  MessagePtr request(nullptr);
  if (!newDialog) {
    // Requests inside a dialog go to the remote target, which onDialogResponse learns from the
    // Contact of an answer; the other branch starts over from the resource URI. Anonymity is not
    // asked for, since the dialog already fixes the From.
    request = createSubscribeRequest(dialog->getIdentity(), s.getRemoteTarget(), dialog, s.isRLS(), false);
    if (!request) return;
    // Set before the send, so that an answer arriving meanwhile meets the pending state.
    s.setState(Subscription::StatePending_Resubscribe);
  } else {
    request = createSubscribeRequest(s.getIdentity(), s.m_resourceUri, nullptr, s.isRLS(), s.isAnonymous());
    // Leaving here, before anything in the record has changed, keeps it on its old Call-ID and
    // state.
    if (!request || !request->hasCallID()) return;
    if (!s.m_contactSuffix.isEmpty() && request->hasHeader("Contact"))
      request->setHeader("Contact", request->getHeader("Contact") + s.m_contactSuffix);
    // The record leaves its old dialog, which nothing looks up by its Call-ID
    // again: it goes after the same 30 s as the dialog of a removed record,
    // rather than staying in the stack for as long as the stack runs (every
    // re-registration moves every record to a new dialog). A record inside
    // another dialog never owned that dialog.
    if (dialog && !s.isInDialog()) dialogs->removeDialog(dialog, 30);
    // From this point the record is found under the new Call-ID, and messages bearing the old one
    // no longer reach it. This has to happen before the send, or a quick answer would match
    // nothing.
    s.setCallId(request->getCallID());
    s.setState(Subscription::StatePending_Subscribe);
  }
  if (!s.m_acceptContact.isEmpty()) request->setHeader("Accept-Contact", s.m_acceptContact);
  // For a list record the three types from createSubscribeRequest must stand; writing the single
  // stored type would replace them.
  if (!s.isRLS()) request->setHeader("Accept", s.m_accept);
  request->setHeader("Event", s.m_event);
  int32_t expires = s.getExpires();
  // An expiry of 0 left by Unsubscribe, or -2 from a single report, cannot renew anything, so the
  // default takes its place. It is stored as well: onDialogRequest reads a stored 0 as a sign that
  // the end was asked for from this side.
  if (expires < 1) {
    expires = defaultExpires();
    s.setExpires(expires);
  }
  request->setHeader("Expires", aString::formatted("%d", expires));
  if (!s.m_contentType.isEmpty()) {
    request->setHeader("Content-Type", s.m_contentType);
    request->setBody(s.m_body);
  }
  if (!s.m_acceptEncoding.isEmpty()) request->setHeader("Accept-Encoding", s.m_acceptEncoding);
  if (!s.m_privacy.isEmpty()) request->setHeader("Privacy", s.m_privacy);
  if (!s.m_contentEncoding.isEmpty()) request->setHeader("Content-Encoding", s.m_contentEncoding);
  if (!s.m_require.isEmpty()) request->setHeader("Require", s.m_require);
  if (!s.m_contentDisposition.isEmpty()) request->setHeader("Content-Disposition", s.m_contentDisposition);
  const MessagePtr before = s.getLastRequest();
  const bool sent = dialogs->send(request);
  s.publishLastRequest(before, request);
  // A failed send is logged and nothing is rolled back: the state and the Call-ID set above stay.
  if (!sent)
    SAL_LOG_DEBUG(getSubscribeLog, "%s(): send() failed - state of subscription=%s", "Resubscribe",
                  Subscription::stateName(s.m_state));
}

// Ends a subscription according to the state of its dialog. In a completed or confirmed dialog a
// SUBSCRIBE with Expires 0 goes out, and the record stays listed until the answer or the final
// NOTIFY arms its removal. In other dialog states the record goes at once.
bool SubscriptionManager::Unsubscribe(SubscriptionPtr subscription) {
  if (!subscription) {
    SAL_LOG_WARN(getSubscribeLog, "Unsubscribe(): subscription is null");
    return false;
  }
  Subscription& s = *subscription;
  if (s.m_state < Subscription::StatePending_Unsubscribe) {
    SAL_LOG_WARN(getSubscribeLog, "Unsubscribe(): subscription is not active or pending");
    return false;
  }
  SAL::SmartPtr<DialogManager> dialogs = dialogManagerRef();
  DialogPtr dialog = dialogs ? dialogs->getDialog(s.getCallId()) : nullptr;
  if (!dialog) {
    SAL_LOG_WARN(getSubscribeLog, "Unsubscribe(): Dialog not found");
    return false;
  }
  // The exchange gives back the expiry held until now. 0 means that an earlier Unsubscribe has
  // been here, so a repeated call reports success and sends no second request.
  if (s.exchangeExpires(0) == 0) return true;
  s.setState(Subscription::StatePending_Unsubscribe);
  // A refresh or retry timer firing now would take up again the subscription that is being ended.
  cancelAllTimers(s.m_subId);
  MessagePtr request = createSubscribeRequest(s.getIdentity(), s.getRemoteTarget(), dialog, s.isRLS(), false);
  const int dialogState = dialog->getState();
  if (dialogState == SIPDialog::dialogCompleted || dialogState == SIPDialog::dialogConfirmed) {
    if (!request) return false;
    // The To is the resource URI with the dialog's remote tag added; without the tag the notifier
    // could not match the request to the subscription it holds.
    Uri to(s.m_resourceUri);
    to.setHdrParameter("tag", dialog->getRemoteUri().getHdrParameter("tag"));
    request->setTo(to.getNameAddrText());
    request->setHeader("Event", s.m_event);
    if (!s.m_accept.isEmpty()) request->addHeader("Accept", s.m_accept);
    request->setHeader("Expires", "0");
    // A refresh on the timer thread cancels the transaction of the last
    // request: the un-SUBSCRIBE becomes it only once sent.
    const MessagePtr before = s.getLastRequest();
    const bool sent = dialogs->send(request);
    s.publishLastRequest(before, request);
    return sent;
  }
  // No un-SUBSCRIBE is sent on this path: the dialog manager is told to leave the dialog, and the
  // record is dropped without the usual 30 seconds of grace.
  dialogs->leaveDialog(dialog, 0, nullptr, 0);
  remove(subscription);
  return true;
}

// Searches without a Call-ID, so a subscription inside another dialog is not matched. A null event
// matches any event, and the first record found is the one that is ended.
bool SubscriptionManager::Unsubscribe(SAL::SmartPtr<SIPStackIdentity> identity, const Uri& target,
                                      const char* event) {
  SubscriptionPtr subscription = find(identity.get(), target.getUriText().c_str(), event);
  if (!subscription) return false;
  return Unsubscribe(subscription);
}

void SubscriptionManager::UnsubscribeAll(SAL::SmartPtr<SIPStackIdentity> identity) {
  SAL_LOG_DEBUG(getSubscribeLog, "UnsubscribeAll()");
  if (!identity) SAL_REPORT("pIdentity");
  // The records are picked under the lock and ended after its release, because Unsubscribe sends
  // requests and can remove entries from the very list being walked. A null identity selects
  // records of all identities; guests in another dialog and records already ended are passed over.
  SAL::Array<SubscriptionPtr> chosen;
  {
    SAL::MutexLock lock(m_lock);
    for (auto pos = m_subscriptions.getHeadPosition(); pos;) {
      SubscriptionPtr& s = m_subscriptions.getNext(pos);
      if (identity && s->getIdentity().get() != identity.get()) continue;
      if (s->isInDialog() || s->m_state < Subscription::StatePending_Unsubscribe) continue;
      chosen.add(s);
    }
  }
  for (int i = 0; i < chosen.size(); ++i) Unsubscribe(chosen[i]);
}

// ---- the list ------------------------------------------------------------------------

SubscriptionPtr SubscriptionManager::find(const SIPStackIdentity* identity, const char* target, const char* event,
                                          const char* subId, const char* callId) {
  // Identity alone is not enough to search by, as it would match the first record of that user.
  // Each key that is given has to match, a null key is ignored, and the first hit in list order
  // wins.
  if ((!target || !*target) && !event && !subId && !callId) return nullptr;
  SubscriptionPtr found;
  {
    SAL::MutexLock lock(m_lock);
    aString targetText;
    const bool byTarget = target && *target;
    if (byTarget) targetText = Subscription::normalizeTarget(Uri(target)).getUriText();
    for (auto pos = m_subscriptions.getHeadPosition(); pos;) {
      SubscriptionPtr& s = m_subscriptions.getNext(pos);
      if (byTarget && !(s->m_resourceUri.getUriText() == targetText)) continue;
      if (event && s->m_event.compareNoCase(event) != 0) continue;
      if (subId && !(s->m_subId == subId)) continue;
      if (callId) {
        if (!(s->getCallId() == callId)) continue;
      } else if (s->isInDialog()) {
        continue;
      }
      if (identity && s->getIdentity().get() != identity) continue;
      // Copied while the lock is held, so the caller's reference keeps the record alive even if
      // another thread removes it from the list right after.
      found = s;
      break;
    }
  }
  SAL_LOG_DEBUG(getSubscribeLog, "find(sub id '%s', call-id '%s', contact '%s', event '%s') %sFOUND", orNull(subId),
                orNull(callId), orNull(target), orNull(event), found ? "" : "NOT ");
  return found;
}

// Removing first keeps a record from being listed twice. It also cancels any expiry or removal
// timer still armed for the record.
void SubscriptionManager::add(SubscriptionPtr subscription) {
  remove(subscription);
  SAL::MutexLock lock(m_lock);
  m_subscriptions.addTail(subscription);
  SAL_LOG_INFO(getSubscribeLog, "%s(): Subscription %s (sub id %s, call-id %s, event %s) added", "add",
               subscription->m_resourceUri.getUriText().c_str(), subscription->m_subId.c_str(),
               subscription->getCallId().c_str(), subscription->m_event.c_str());
}

// Takes the record off the list and stops its expiry and removal timers; the dialog is not
// touched. Retry and re-subscribe timers may still fire, but onTimer then finds no record and
// Resubscribe returns on the null pointer. A record that is not listed is no error.
void SubscriptionManager::remove(SubscriptionPtr subscription) {
  if (!subscription) {
    SAL_LOG_WARN(getSubscribeLog, "remove(): Subscription is null");
    return;
  }
  SAL::MutexLock lock(m_lock);
  cancelTimer(kRemoveTimer, subscription->m_subId);
  cancelTimer(kExpireTimer, subscription->m_subId);
  SubscriptionPtr dropped;  // released after the list is consistent again
  for (auto pos = m_subscriptions.getHeadPosition(); pos;) {
    // getNext moves pos on to the following entry, so the position needed for removeAt is saved
    // beforehand.
    auto current = pos;
    SubscriptionPtr& s = m_subscriptions.getNext(pos);
    if (s.get() == subscription.get()) {
      dropped = s;
      m_subscriptions.removeAt(current);
      break;
    }
  }
}

int SubscriptionManager::getSubscriptionCount() {
  SAL::MutexLock lock(m_lock);
  return m_subscriptions.size();
}

// Lets a subscription run out without renewal. With the persistent flag cleared, an expiry timer
// that fires removes the record instead of refreshing it; failing that, the removal timer does so
// 30 seconds past the expiry, at 3630 seconds for an expiry of 3600.
void SubscriptionManager::dnr(SubscriptionPtr subscription) {
  if (!subscription) {
    SAL_LOG_WARN(getSubscribeLog, "%s(): Subscription is null", "dnr");
    return;
  }
  SAL::MutexLock lock(m_lock);
  setTimer(kRemoveTimer, subscription->m_subId, subscription->getExpires() + 30);
  subscription->setPersistent(false);
}

// Arranges for the records to move to new dialogs, since the re-subscribe timer calls Resubscribe
// with newDialog true. A record marked to retry on register is taken whatever its state; others
// are skipped when they have ended, are being ended or are not persistent.
void SubscriptionManager::refreshSubscriptions() {
  SAL::MutexLock lock(m_lock);
  for (auto pos = m_subscriptions.getHeadPosition(); pos;) {
    SubscriptionPtr s = m_subscriptions.getNext(pos);
    if (s->isRetryOnRegister()) {
      SAL_LOG_DEBUG(getSubscribeLog, "%s(): Subscription %s (call-id %s) is marked to retry on register",
                    "refreshSubscriptions", s->m_resourceUri.getUriText().c_str(), s->getCallId().c_str());
      // The rule for a 403 "Not Registered" gave this record 30 seconds to live. That timer must
      // stop, or the record could vanish while its new SUBSCRIBE is under way.
      cancelTimer(kRemoveTimer, s->m_subId);
    } else if (s->m_state == Subscription::StateTerminated || s->m_state == Subscription::StateUnsubscribed ||
               s->m_state == Subscription::StatePending_Unsubscribe) {
      SAL_LOG_DEBUG(getSubscribeLog, "%s(): Subscription %s (call-id %s) is already unsubscribed - won't refresh",
                    "refreshSubscriptions", s->m_resourceUri.getUriText().c_str(), s->getCallId().c_str());
      continue;
    } else if (!s->isPersistent()) {
      SAL_LOG_DEBUG(getSubscribeLog, "%s(): Subscription %s (call-id %s) is DNR - won't refresh",
                    "refreshSubscriptions", s->m_resourceUri.getUriText().c_str(), s->getCallId().c_str());
      continue;
    }
    SAL_LOG_DEBUG(getSubscribeLog, "%s(): Scheduling re-subscription %s (call-id %s) in 1 second",
                  "refreshSubscriptions", s->m_resourceUri.getUriText().c_str(), s->getCallId().c_str());
    // Going through a timer keeps the sending outside m_lock and the walk over the list. As there
    // is one timer per name, a second call within the second restarts the wait and does not double
    // the request.
    setTimer(kResubscribeTimer, s->m_subId, 1);
  }
}

// Stops the two timers that start new attempts. Expiry timers keep running, so subscriptions that
// work are still refreshed, and removals still take place.
void SubscriptionManager::cancelPendingRetries() {
  SAL::MutexLock lock(m_lock);
  for (auto pos = m_subscriptions.getHeadPosition(); pos;) {
    SubscriptionPtr& s = m_subscriptions.getNext(pos);
    cancelTimer(kRetryTimer, s->m_subId);
    cancelTimer(kResubscribeTimer, s->m_subId);
  }
}

// Counts the records whose state lies strictly above the given one in enum order; records in
// exactly that state are left out, as are those inside another dialog.
int SubscriptionManager::getSubscriptionCountByState(int state) {
  SAL_LOG_DEBUG(getSubscribeLog, "getSubscriptionCountByState(%d)", state);
  SAL::MutexLock lock(m_lock);
  int count = 0;
  for (auto pos = m_subscriptions.getHeadPosition(); pos;) {
    SubscriptionPtr& s = m_subscriptions.getNext(pos);
    if (s->m_state > state && !s->isInDialog()) {
      SAL_LOG_DEBUG(getSubscribeLog, "\t%d %s", int(s->m_state), s->m_resourceUri.getUriText().c_str());
      ++count;
    }
  }
  return count;
}

// The list is swapped out under the lock and cleared afterwards, so the last references are
// dropped without holding it. Whoever still holds a record no longer reaches its listener or
// identity through it. Timers stay armed here; quit removes them.
void SubscriptionManager::reset() {
  SAL_LOG_DEBUG(getSubscribeLog, "reset()");
  SAL::List<SubscriptionPtr> taken;
  {
    SAL::MutexLock lock(m_lock);
    m_subscriptions.swap(taken);
  }
  for (auto pos = taken.getHeadPosition(); pos;) {
    SubscriptionPtr& s = taken.getNext(pos);
    s->setHandler(nullptr);
    s->clearIdentity();
  }
}

// The references move into locals under m_refsLock, and the calls on them follow after its
// release, so a callback that asks for a reference meanwhile gets null and does not wait for the
// lock. A second call, such as the destructor's after an explicit quit, finds nothing left to do.
void SubscriptionManager::quit() {
  SAL_LOG_DEBUG(getSubscribeLog, "quit()");
  reset();
  SAL::SmartPtr<TransactionManager> transactions;
  SAL::SmartPtr<SAL::TimerManager> timers;
  SAL::SmartPtr<DialogManager> dialogs;
  SAL::SmartPtr<SIPStack> stack;
  {
    SAL::MutexLock lock(m_refsLock);
    transactions.swap(m_transactionManager);
    timers.swap(m_timerManager);
    dialogs.swap(m_dialogManager);
    stack.swap(m_stack);
  }
  if (transactions) transactions->cancelAll(this);
  if (timers) timers->removeAll(this);
}

// ---- timers --------------------------------------------------------------------------

void SubscriptionManager::setTimer(const char* base, const aString& subId, int seconds) {
  SAL::SmartPtr<SAL::TimerManager> timers = timerManagerRef();
  if (!timers) return;
  const aString name = aString::formatted("%s:%s", base, subId.c_str());
  // One timer per name: an armed one is replaced.
  timers->cancelTimer(nullptr, name.c_str());
  SAL_LOG_DEBUG(getSubscribeLog, "setTimer(): %s %d", name.c_str(), seconds);
  timers->setTimer(SAL::timerMilliseconds(seconds), this, nullptr, name.c_str());
}

void SubscriptionManager::cancelTimer(const char* base, const aString& subId) {
  SAL::SmartPtr<SAL::TimerManager> timers = timerManagerRef();
  if (!timers) return;
  const aString name = aString::formatted("%s:%s", base, subId.c_str());
  timers->cancelTimer(nullptr, name.c_str());
}

void SubscriptionManager::cancelAllTimers(const aString& subId) {
  cancelTimer(kExpireTimer, subId);
  cancelTimer(kRemoveTimer, subId);
  cancelTimer(kRetryTimer, subId);
  cancelTimer(kResubscribeTimer, subId);
}

// Reads the kind of timer and the record id back out of the name. Expiry refreshes a persistent
// record and removes any other, removal drops the record and its own dialog, retry renews within
// the dialog where possible, and re-subscribe opens a new one.
void SubscriptionManager::onTimer(uint64_t timerId, void* arg, const aString& timerName) {
  (void)timerId;
  (void)arg;
  SAL_LOG_DEBUG(getSubscribeLog, "onTimer(%s)", timerName.c_str());
  static const char* const kBases[] = {kExpireTimer, kRemoveTimer, kRetryTimer, kResubscribeTimer};
  for (const char* base : kBases) {
    const int at = timerName.find(base);
    if (at < 0) continue;
    // The extra 1 skips the colon. "SUBSCRIPTION_RETRY:42" has a base of 18 characters at position
    // 0, so the id starts at 19 and is "42". The bare base without a colon is 18 long, less than
    // 19, and is ignored.
    const int idAt = at + int(std::strlen(base)) + 1;
    if (idAt > timerName.getLength()) return;
    const aString subId = timerName.mid(idAt);
    SubscriptionPtr subscription = find(nullptr, nullptr, nullptr, subId.c_str(), nullptr);
    if (!subscription) {
      // A record inside another dialog is skipped by find without Call-ID.
      SAL::MutexLock lock(m_lock);
      for (auto pos = m_subscriptions.getHeadPosition(); pos;) {
        SubscriptionPtr& s = m_subscriptions.getNext(pos);
        if (s->m_subId == subId) {
          subscription = s;
          break;
        }
      }
    }
    // Compares addresses, not text. This works because base was taken from kBases, which holds
    // pointers to these same arrays.
    if (base == kExpireTimer) {
      if (!subscription) return;
      if (subscription->isPersistent())
        Resubscribe(subscription, false);
      else
        remove(subscription);
    } else if (base == kRemoveTimer) {
      if (!subscription) return;
      SAL::SmartPtr<DialogManager> dialogs = dialogManagerRef();
      // A guest in another dialog must leave that dialog standing, so the dialog is scheduled for
      // removal just for a stand-alone record.
      if (!subscription->isInDialog() && dialogs) {
        DialogPtr dialog = dialogs->getDialog(subscription->getCallId());
        if (dialog) dialogs->removeDialog(dialog, 30);
      }
      remove(subscription);
    } else if (base == kRetryTimer) {
      // The record may be null in this and the following branch; Resubscribe tests for that.
      Resubscribe(subscription, false);
    } else {
      Resubscribe(subscription, true);
    }
    return;
  }
}

}  // namespace SIP
