// The observer's side of location share: locations received in a call, in a
// chat or in a group chat become the chat application's events, an in-call
// push is accepted by itself or offered to the user, and the applications'
// share commands go to the location share service.
//
// Threads: listener slots on the location share service's thread (socket
// queue), commands on the uplink command thread; no lock is taken.
#include <cmath>
#include <string>

#include "Enablers/Client/impl/SIPClient.h"
#include "Enablers/RCS/impl/FileTransferImpl.h"
#include "RcseService/RcseCallMonitorInterfaces.h"
#include "RcseService/RcseCapabilityMonitor.h"
#include "RcseService/RcseObserver.h"
#include "RcseService/RcseObserverContext.h"
#include "RcseService/RcseTrace.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/SIPStackIdentity.h"

namespace {

// A type value combines one place bit with one channel bit by OR, so the two halves can be tested
// separately. A labelled location from a group chat is 2 | 8 = 10, an unlabelled one from a call
// is 1 | 16 = 17. The share commands look only at the kPlaceOther bit of the type they are given.
constexpr int32_t kPlaceMy = 1;
constexpr int32_t kPlaceOther = 2;
constexpr int32_t kShareChat = 4;
constexpr int32_t kShareGroupChat = 8;
constexpr int32_t kShareInCall = 16;
constexpr uint32_t kDeliveryDelivered = 1;

// Copies by the stored length into a string of its own. Where a call below uses text(...).c_str()
// as an argument, the temporary lives until that call returns and no longer, so a receiver that
// wants to keep the characters has to copy them.
std::string text(const SAL::aString& value) { return std::string(value.c_str(), size_t(value.length())); }

// Gives an empty pointer when the context, its services or the share service is absent, so callers
// need to test only the result.
SAL::SmartPtr<RCS::RcsLocationShare> locationShareOf(RcseObserverContext* context) {
  if (!context) return SAL::SmartPtr<RCS::RcsLocationShare>();
  SAL::SmartPtr<RCS::RcsServices> services = context->Services();
  return services ? services->getLocationShare() : SAL::SmartPtr<RCS::RcsLocationShare>();
}

// Joins the two parts into fractional seconds: 2 s and 500000 us become 2.5.
double seconds(const SAL::Timeval& value) { return double(value.tv_sec) + double(value.tv_usec) / 1000000.0; }

// The radius in whole metres, truncated toward zero, 0 when negative or not
// a number, saturated at the 32-bit limit.
int32_t wholeMetres(double radius) {
  // Written as a negated comparison because each comparison with NaN is false; radius <= 0 would
  // let NaN through to the cast.
  if (!(radius > 0)) return 0;
  // Has to come before the cast, since converting a double outside the int32_t range is undefined
  // behaviour. Infinity ends here too, while 12.9 goes on and becomes 12.
  if (radius >= 2147483647.0) return 2147483647;
  return int32_t(radius);
}

// Dereferences the transfer unchecked, so each slot tests it for null before tracing.
void traceTransfer(const char* method, const RCS::FileTransferRecordPtr& transfer) {
  RCSE_TRACE_LINE(method, "sessionId = " << text(transfer->getSessionId()) << "; remote = "
                                         << text(transfer->getRemoteUser())
                                         << "; type = FileTransferTypeLocationPush; mime = "
                                         << text(transfer->getContentType()) << "; date = "
                                         << text(transfer->getDateTime()));
}

}  // namespace

// Returns false only when there is no transfer or Ready refuses. True covers both outcomes,
// accepted here or offered to the user, so the result does not tell them apart.
bool RcseObserver::onLocationPushRequest(const RCS::FileTransferRecordPtr& transfer) {
  static constexpr const char* Method = "RcseObserver::onLocationPushRequest";
  if (m_capabilityMonitor) m_capabilityMonitor->EnsureWifi();
  SAL::SmartPtr<RcseObserverContext> context;
  if (!transfer || !Ready(Method, Guard::CapsManager, context)) return false;
  traceTransfer(Method, transfer);
  // All three conditions must hold: room for the announced file size, a stored setting of at least
  // 1 (0 is the fallback passed), and the user's own option in m_configuration. A missing
  // configuration object counts as no, and then the user is asked.
  const bool autoAccept = IsEnoughFreeStorageSpace(transfer->getFileSize()) &&
                          SAL::ConfigurationStore::getInt("RCS.FT_AUTO_ACCEPT", 0) >= 1 && m_configuration &&
                          m_configuration->GetAutomaticallyAccept();
  SAL::SmartPtr<RCS::RcsLocationShare> share = locationShareOf(context.get());
  // Without a share service there is nothing to accept with, so even a push that qualifies for
  // automatic acceptance falls through to the user prompt.
  if (autoAccept && share) {
    RCSE_TRACE_TEXT(Method, "Auto accepting");
    share->acceptLocationPush(transfer->getSessionId());
  } else {
    RCSE_TRACE_TEXT(Method, "User accept required");
    // The session id passed here is what the application hands back to AcceptInCallLocationShare
    // or RejectInCallLocationShare to answer the offer.
    m_chatApp->OnInCallLocationPushRequest(text(transfer->getRemoteUser()).c_str(),
                                           text(transfer->getSessionId()).c_str(),
                                           text(transfer->getRemoteUri().getDisplayName()).c_str(),
                                           text(transfer->getDateTime()).c_str());
  }
  return true;
}

// Pull requests are turned down with a plain false, and the application gets no event for them.
bool RcseObserver::onLocationPullRequest(const RCS::FileTransferRecordPtr&) { return false; }
// The intermediate stages raise no event. For an outgoing in-call share the application hears of
// its creation from ShareLocationInCall and of its end from the failed or successful slot.
void RcseObserver::onLocationShareStarted(const RCS::FileTransferRecordPtr&) {}
void RcseObserver::onLocationShareEstablished(const RCS::FileTransferRecordPtr&) {}
void RcseObserver::onLocationShareProgress(const RCS::FileTransferRecordPtr&, uint64_t) {}
void RcseObserver::onLocationPullReceived(const RCS::FileTransferRecordPtr&, const RCS::RcsLocation&) {}

// Only outgoing shares are reported, as a cancelled file transfer under the session id that
// ShareLocationInCall announced. The code is -200 whatever the cause, and a failed incoming share
// leaves just the trace.
void RcseObserver::onLocationShareFailed(const RCS::FileTransferRecordPtr& transfer) {
  if (m_capabilityMonitor) m_capabilityMonitor->EnsureWifi();
  if (!transfer) return;
  traceTransfer("RcseObserver::onLocationShareFailed", transfer);
  if (!transfer->isIncoming())
    m_chatApp->OnFileTransferCanceled(text(transfer->getRemoteUser()).c_str(), text(transfer->getSessionId()).c_str(),
                                      -200, false);
}

// Completion is reported for outgoing shares only; an incoming location reaches the application
// through onLocationPushReceived, which carries the data itself.
void RcseObserver::onLocationShareSuccessful(const RCS::FileTransferRecordPtr& transfer) {
  if (m_capabilityMonitor) m_capabilityMonitor->EnsureWifi();
  if (!transfer) return;
  traceTransfer("RcseObserver::onLocationShareSuccessful", transfer);
  if (!transfer->isIncoming())
    m_chatApp->OnFileTransferCompleted(text(transfer->getRemoteUser()).c_str(),
                                       text(transfer->getSessionId()).c_str());
}

// An in-call location is identified by its session id in the second argument, and the message id
// after it is null. The chat slot fills these two the other way round.
void RcseObserver::onLocationPushReceived(const RCS::FileTransferRecordPtr& transfer,
                                          const RCS::RcsLocation& location) {
  static constexpr const char* Method = "RcseObserver::onLocationPushReceived";
  if (m_capabilityMonitor) m_capabilityMonitor->EnsureWifi();
  if (!transfer) return;
  traceTransfer(Method, transfer);
  const std::string label = text(location.getLabel());
  const auto position = location.getPosition();
  // The place bit is derived from the label alone: an empty label gives 1 | 16 = 17, a label such
  // as "Cafe" gives 2 | 16 = 18.
  const int32_t type = (label.empty() ? kPlaceMy : kPlaceOther) | kShareInCall;
  m_chatApp->OnLocationPushReceived(
      text(transfer->getRemoteUser()).c_str(), text(transfer->getSessionId()).c_str(), nullptr, type,
      text(transfer->getRemoteUri().getDisplayName()).c_str(), label.c_str(), position.first, position.second,
      wholeMetres(location.getRadius()), (seconds(location.getRetentionExpiry())),
      (seconds(location.getValidUntil())), text(transfer->getDateTime()).c_str());
}

// There is no transfer record here, so the session id is null, the date is empty and the message
// id identifies the location. The type is 4 | 1 = 5 without a label and 4 | 2 = 6 with one.
void RcseObserver::onChatLocationPushed(const SIP::Uri& sender, const RCS::RcsLocation& location,
                                        const SAL::aString& imdnMessageId) {
  static constexpr const char* Method = "RcseObserver::onChatLocationPushed";
  RCSE_TRACE_LINE(Method, "sender = " << text(sender.getUser()) << "; messageId = " << text(imdnMessageId));
  if (m_capabilityMonitor) m_capabilityMonitor->EnsureWifi();
  SAL::SmartPtr<RcseObserverContext> context;
  // Leaving here skips the delivery report as well as the event, so a location that was not handed
  // to the application is not reported as delivered.
  if (!Ready(Method, Guard::CapsManager, context)) return;
  const std::string label = text(location.getLabel());
  const auto position = location.getPosition();
  const int32_t type = (label.empty() ? kPlaceMy : kPlaceOther) | kShareChat;
  m_chatApp->OnLocationPushReceived(text(sender.getUser()).c_str(), nullptr, text(imdnMessageId).c_str(), type,
                                    text(sender.getDisplayName()).c_str(), label.c_str(), position.first,
                                    position.second, wholeMetres(location.getRadius()),
                                    (seconds(location.getRetentionExpiry())),
                                    (seconds(location.getValidUntil())), "");
  // Sent after the event, so that delivered means the application has already been given the
  // location. When the context has no chat the report is dropped, but the event stands.
  RCSE_TRACE_TEXT(Method, "Doing delivered report");
  if (context)
    if (SAL::SmartPtr<RCS::ChatImpl> chat = context->Chat())
      chat->setReceivedMessageDisposition(sender, imdnMessageId.c_str(), kDeliveryDelivered);
}

// The contribution id takes the place of the session id and tells the application which group the
// location belongs to. Unlike the one-to-one slot this sends no delivery report, so it needs no
// context from Ready. The type is 9 without a label and 10 with one.
void RcseObserver::onGroupLocationPushed(const SAL::aString& contributionId, const SIP::Uri& sender,
                                         const RCS::RcsLocation& location) {
  static constexpr const char* Method = "RcseObserver::onGroupLocationPushed";
  RCSE_TRACE_LINE(Method, "sender = " << text(sender.getUser()) << "; contributionId = " << text(contributionId));
  if (m_capabilityMonitor) m_capabilityMonitor->EnsureWifi();
  if (!Ready(Method, Guard::CapsManager)) return;
  const std::string label = text(location.getLabel());
  const auto position = location.getPosition();
  const int32_t type = (label.empty() ? kPlaceMy : kPlaceOther) | kShareGroupChat;
  m_chatApp->OnLocationPushReceived(text(sender.getUser()).c_str(), text(contributionId).c_str(), "msgid", type,
                                    text(sender.getDisplayName()).c_str(), label.c_str(), position.first,
                                    position.second, wholeMetres(location.getRadius()),
                                    (seconds(location.getRetentionExpiry())),
                                    (seconds(location.getValidUntil())), "");
}

// ---------------------------------------------------------------- commands

namespace {

void traceShare(const char* method, const char* place, double latitude, double longitude, double radius,
                int32_t expires, int32_t localId) {
  // A null place is replaced by a marker because streaming a null char pointer is undefined.
  RCSE_TRACE_LINE(method, "szPlace = " << (place ? place : "<null>") << "; nLat = " << latitude << "; nLong = "
                                       << longitude << "; nRadius = " << radius << "; nExpires = " << expires
                                       << "; nLocalId = " << localId);
}

// Own URI of the client's identity; false when it has none.
bool ownIdentityUri(RcseObserverContext* context, SIP::Uri& out) {
  // Neither the context nor its client is tested here, so callers must have established both
  // beforehand.
  SAL::SmartPtr<SIP::SIPStackIdentity> identity = context->Client()->getIdentity();
  if (!identity) return false;
  out = identity->getUri();
  return true;
}

// Builds the location object used by the chat and group routes; the in-call route passes the
// values separately instead.
SAL::SmartPtr<RCS::RcsLocation> makeLocation(const char* method, const char* place, double latitude,
                                             double longitude, double radius, int32_t expires, int32_t type) {
  SAL::SmartPtr<RCS::RcsLocation> location = SAL::adopt(new RCS::RcsLocation());
  location->setPosition(latitude, longitude);
  location->setPosition(latitude, longitude, radius);
  // The label is set only when the type has the kPlaceOther bit and a place was given. With type 1
  // and "Cafe" the name is dropped, and the receiving slots above read an empty label as kPlaceMy.
  if ((type & kPlaceOther) && place) {
    RCSE_TRACE_TEXT(method, "Setting place as other place");
    location->setLabel(place);
  }
  location->setRetentionExpiry(expires);
  return location;
}

}  // namespace

// Picks the route by call state, not by the channel bits in type: in-call push while a call is
// ongoing, chat message otherwise. The local id is returned with the resulting event, so the
// application can pair its request with the id of the share or with the failure.
void RcseObserver::ShareLocation(const char* remote, const char* place, double latitude, double longitude,
                                 double radius, int32_t expires, int32_t type, int32_t localId) {
  static constexpr const char* Method = "RcseObserver::ShareLocation";
  RCSE_TRACE_LINE(Method, "szRemote = " << (remote ? remote : ""));
  traceShare(Method, place, latitude, longitude, radius, expires, localId);
  SAL::SmartPtr<RcseObserverContext> context = Context();
  SAL::SmartPtr<RCS::RcsLocationShare> share = locationShareOf(context.get());
  SIP::Uri own;
  // The order matters: context is tested before it is dereferenced, and both context and client
  // before ownIdentityUri, which uses them unchecked. That last test also fills own, which the
  // push below needs.
  if (!context || !context->Client() || !context->Chat() || !share || !ownIdentityUri(context.get(), own)) {
    RCSE_TRACE_TEXT(Method, "SANITY CHECK FAILED: !Chat()");
    RCSE_TRACE_LINE(Method, "Failed to map local id " << localId << " remote=" << (remote ? remote : "")
                                                      << " type=" << 7);
    // The local id goes out as unsigned, so -1 would arrive as 4294967295.
    m_chatApp->OnFailedToMapLocalId(7, remote, uint32_t(localId));
    return;
  }
  // With no capability monitor or no call state, the share is treated as outside a call and goes
  // by chat.
  RcseCallStateInterface* call = m_capabilityMonitor ? m_capabilityMonitor->CallState() : nullptr;
  if (call && call->IsCallOngoing()) {
    // The callee fetches the context and repeats the checks itself, and it raises the created or
    // failed event, so nothing may be reported here after it returns.
    ShareLocationInCall(remote, place, latitude, longitude, radius, expires, type, localId);
    return;
  }
  SAL::SmartPtr<RCS::RcsLocation> location = makeLocation(Method, place, latitude, longitude, radius, expires, type);
  const SIP::Uri to = context->Client()->formatSipUriFromPhoneNumber(remote ? remote : "");
  SAL::aString messageId;
  share->pushLocationByChat(messageId, own, to, *location);
  // Has to follow the push, which receives messageId as its output argument.
  m_chatApp->OnLocationPushCreated(remote, uint32_t(localId), text(messageId).c_str(), kShareChat);
}

// Sends the location as a file transfer rather than a chat message, so the share is known by a
// session id and its end arrives later in onLocationShareSuccessful or onLocationShareFailed.
void RcseObserver::ShareLocationInCall(const char* remote, const char* place, double latitude, double longitude,
                                       double radius, int32_t expires, int32_t type, int32_t localId) {
  static constexpr const char* Method = "RcseObserver::ShareLocationInCall";
  SAL::SmartPtr<RcseObserverContext> context = Context();
  SAL::SmartPtr<RCS::RcsLocationShare> share = locationShareOf(context.get());
  SIP::Uri own;
  if (!context || !context->Client() || !context->Chat() || !share || !ownIdentityUri(context.get(), own)) {
    RCSE_TRACE_TEXT(Method, "SANITY CHECK FAILED: !Chat()");
    m_chatApp->OnFailedToMapLocalId(7, remote, uint32_t(localId));
    return;
  }
  SAL::aString label;
  // Same rule as in makeLocation, but kept as a plain string because the file push takes the
  // label, point and radius as separate arguments.
  if ((type & kPlaceOther) && place) {
    RCSE_TRACE_TEXT(Method, "Setting place as other place");
    label = SAL::aString(place);
  }
  // Folded as a location folds its point.
  RCS::RcsLocation folded;
  folded.setPosition(latitude, longitude);
  const auto point = folded.getPosition();
  const SIP::Uri to = context->Client()->formatSipUriFromPhoneNumber(remote ? remote : "");
  RCS::FileTransferRecordPtr transfer;
  // An empty label is passed as null, which covers a type without kPlaceOther, a null place and an
  // empty place alike. The transfer is an output argument, and its being null is the only sign of
  // failure checked.
  share->pushLocationByFile(transfer, own, to, radius, label.isEmpty() ? nullptr : label.c_str(), point, expires,
                            SAL::aString());
  if (!transfer) {
    // No session id to give the application: the share did not start.
    RCSE_TRACE_TEXT(Method, "No transfer made");
    // Uses the same event as the failed checks above, so the application sees one kind of failure
    // for this local id.
    m_chatApp->OnFailedToMapLocalId(7, remote, uint32_t(localId));
    return;
  }
  // This links the local id to the session id, under which the later completed or cancelled event
  // is raised.
  m_chatApp->OnLocationPushCreated(remote, uint32_t(localId), text(transfer->getSessionId()).c_str(), kShareInCall);
}

// The group is addressed by its contribution id instead of a phone number, and call state plays no
// part: the location goes to the group even during a call.
void RcseObserver::ShareLocationToGroup(const char* contributionId, const char* place, double latitude,
                                        double longitude, double radius, int32_t expires, int32_t type,
                                        int32_t localId) {
  static constexpr const char* Method = "RcseObserver::ShareLocationToGroup";
  RCSE_TRACE_LINE(Method, "szContributionId = " << (contributionId ? contributionId : ""));
  traceShare(Method, place, latitude, longitude, radius, expires, localId);
  SAL::SmartPtr<RcseObserverContext> context;
  if (!Ready(Method, Guard::Chat, context)) return;
  SAL::SmartPtr<RCS::RcsLocationShare> share = locationShareOf(context.get());
  SIP::Uri own;
  // The contribution id is tested here because it is turned into a string for the push below.
  if (!share || !contributionId || !ownIdentityUri(context.get(), own)) {
    RCSE_TRACE_TEXT(Method, "No location share, contribution id or identity");
    return;
  }
  SAL::SmartPtr<RCS::RcsLocation> location = makeLocation(Method, place, latitude, longitude, radius, expires, type);
  SAL::aString messageId;
  share->pushLocationToGroup(messageId, own, SAL::aString(contributionId), *location);
  // The contribution id stands where the other routes put the remote user, and kShareGroupChat
  // tells the application how to read it.
  m_chatApp->OnLocationPushCreated(contributionId, uint32_t(localId), text(messageId).c_str(), kShareGroupChat);
}

// The user's answer to OnInCallLocationPushRequest. It ends in the same acceptLocationPush call
// that automatic acceptance makes, with the session id coming back as shareId.
void RcseObserver::AcceptInCallLocationShare(const char* shareId) {
  static constexpr const char* Method = "RcseObserver::AcceptInCallLocationShare";
  RCSE_TRACE_LINE(Method, "szShareId = " << (shareId ? shareId : ""));
  SAL::SmartPtr<RcseObserverContext> context;
  // A null id is dropped after the readiness check, before it would be made into a string.
  if (!Ready(Method, Guard::Chat, context) || !shareId) return;
  if (SAL::SmartPtr<RCS::RcsLocationShare> share = locationShareOf(context.get()))
    share->acceptLocationPush(SAL::aString(shareId));
}

// Declines an offered push by its session id. With no share service or a null id nothing is sent,
// and the application gets no event from here in either case.
void RcseObserver::RejectInCallLocationShare(const char* shareId) {
  static constexpr const char* Method = "RcseObserver::RejectInCallLocationShare";
  RCSE_TRACE_LINE(Method, "szShareId = " << (shareId ? shareId : ""));
  SAL::SmartPtr<RcseObserverContext> context;
  if (!Ready(Method, Guard::CapsManager, context) || !shareId) return;
  if (SAL::SmartPtr<RCS::RcsLocationShare> share = locationShareOf(context.get()))
    share->rejectLocation(SAL::aString(shareId));
}
