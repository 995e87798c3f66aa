// Capabilities between the capability manager and the capability monitor:
// contacts' and the own capabilities, the poll, the service discovery the
// monitor asks for, and the per-contact image and video share tags during a
// call.
#include <cstring>
#include <string>

#include "Enablers/Client/impl/KnownFeatureTags.h"
#include "Enablers/Client/impl/ServiceSchemeImpl.h"
#include "RcseService/RcseObserver.h"
#include "RcseService/RcseObserverContext.h"
#include "RcseService/RcseTrace.h"
#include "SIP/UA/MediaSessions/MediaSessionTracker.h"

namespace {

// Yields null when the context or its client is missing, and also when the client's manager is not
// an RcseCapabilitiesImpl, because the pointer form of dynamic_cast returns null on a mismatch.
// Callers have to test the handle before using it.
SAL::SmartPtr<RCS::RcseCapabilitiesImpl> capsOf(RcseObserverContext* context) {
  if (!context || !context->Client()) return nullptr;
  // A counted handle: the client lets go of its manager when it quits.
  const SAL::SmartPtr<RCS::RcseCapabilities> caps = context->Client()->getCapabilities();
  return SAL::SmartPtr<RCS::RcseCapabilitiesImpl>(dynamic_cast<RCS::RcseCapabilitiesImpl*>(caps.get()));
}

// Used for trace text only. GetCurrentRcseServices compares the raw number itself, so renaming a
// string here changes no behaviour.
const char* statusName(int32_t status) {
  switch (status) {
    case 0: return "CAPS_NOT_RECEIVED";
    case 1: return "CAPS_EXPIRED";
    case 2: return "CAPS_VALID";
    default: return "NA";
  }
}

// The share tags included for a contact during a qualifying call.
constexpr const char* kVideoShareTag = "+g.3gpp.cs-voice";
// The escaped quotes belong to the tag's value, and %3A is the percent-encoded colon. The string
// is handed over in exactly this form, so neither may be tidied away.
constexpr const char* kImageShareTag =
    "+g.3gpp.iari-ref=\"urn%3Aurn-7%3A3gpp-application.ims.iari.gsma-is\"";

}  // namespace

// Without a manager or a number the result is a default-constructed Uri. FormatWithClient differs
// here: it formats a null number as an empty string.
SIP::Uri RcseObserver::FormatWithCapsManager(const char* number) {
  const SAL::SmartPtr<RcseObserverContext> context = Context();
  const SAL::SmartPtr<RCS::RcseCapabilitiesImpl> caps = capsOf(context.get());
  if (!caps || !number) return SIP::Uri();
  return caps->formatSipUriFromPhoneNumber(number);
}

// ---------------------------------------------------------------------------
// Capability events

void RcseObserver::onCapsChanged(const SIP::Uri& remote, uint32_t newCaps, uint32_t oldCaps) {
  static constexpr const char* Method = "RcseObserver::onCapsChanged";
  m_capabilityMonitor->EnsureWifi();
  RCSE_TRACE_LINE(Method, "remote = " << remote.getUser().c_str() << " caps " << oldCaps << " => " << newCaps);
  // The trace comes before this test, so a repeated report of the same mask shows up in the log
  // but does not reach the monitor.
  if (newCaps == oldCaps) return;
  const std::string number = TryGetNumberProvidedByClient(remote.getUser().c_str());
  // An old mask of 0 counts as a contact seen for the first time. A change 0 => 5 goes to
  // OnNewCaps, 5 => 7 goes to OnRemoteCaps, and so does 5 => 0, a contact losing everything.
  if (oldCaps == 0)
    m_capabilityMonitor->OnNewCaps(remote.getUser().c_str(), number.c_str(), newCaps);
  else
    m_capabilityMonitor->OnRemoteCaps(remote.getUser().c_str(), number.c_str(), newCaps);
}

// The event carries only the outcome, so the mask is read back from the manager. A failed query is
// forwarded too, with success false, which lets the monitor see that the query has ended.
void RcseObserver::onCapsReceived(const SIP::Uri& remote, bool success) {
  static constexpr const char* Method = "RcseObserver::onCapsReceived";
  RCSE_TRACE_LINE(Method, " from remote = " << remote.getUser().c_str() << " with success=" << success);
  m_capabilityMonitor->EnsureWifi();
  SAL::SmartPtr<RcseObserverContext> context;
  if (!Ready(Method, Guard::CapsManager, context)) return;
  const SAL::SmartPtr<RCS::RcseCapabilitiesImpl> manager = capsOf(context.get());
  // Stays 0 if there is no manager. The status returned by getCaps is not looked at here, unlike
  // in GetCurrentRcseServices.
  uint32_t caps = 0;
  if (manager) manager->getCaps(remote, caps);
  RCSE_TRACE_LINE(Method, "caps " << caps);
  const std::string number = TryGetNumberProvidedByClient(remote.getUser().c_str());
  m_capabilityMonitor->OnCapsReceived(remote.getUser().c_str(), number.c_str(), caps, success);
}

void RcseObserver::onMyCapsChanged(uint32_t caps) {
  static constexpr const char* Method = "RcseObserver::onMyCapsChanged";
  m_capabilityMonitor->EnsureWifi();
  // Image and video share depend on the call with a particular contact, so they are cleared from
  // the general mask whatever the stack reports. All other bits pass through unchanged.
  const uint32_t altered = caps & ~(RCS::CAP_IMAGE_SHARE | RCS::CAP_VIDEO_SHARE);
  RCSE_TRACE_LINE(Method, "caps from ST " << caps);
  RCSE_TRACE_LINE(Method, "altered caps " << altered);
  m_capabilityMonitor->OnLocalCapsChanged(altered);
}

// The monitor learns only that a poll began. The remaining count goes to the trace.
void RcseObserver::onPollStarted(int32_t remaining) {
  RCSE_TRACE_LINE("RcseObserver::onPollStarted", "remaining = " << remaining);
  m_capabilityMonitor->EnsureWifi();
  m_capabilityMonitor->OnPollStarted();
}

void RcseObserver::onPollProgress(int32_t remaining) {
  m_capabilityMonitor->EnsureWifi();
  RCSE_TRACE_LINE("RcseObserver::onPollProgress", "remaining = " << remaining);
}

void RcseObserver::onPollEnded() {
  m_capabilityMonitor->EnsureWifi();
  m_capabilityMonitor->OnPollEnded();
}

// ---------------------------------------------------------------------------
// Service discovery

bool RcseObserver::DiscoverRcseServices(const char* phoneNumber) {
  static constexpr const char* Method = "RcseObserver::DiscoverRcseServices";
  m_capabilityMonitor->EnsureWifi();
  SAL::SmartPtr<RcseObserverContext> context;
  if (!Ready(Method, Guard::CapsManager, context)) return false;
  const SAL::SmartPtr<RCS::RcseCapabilitiesImpl> caps = capsOf(context.get());
  if (!caps || !phoneNumber) return false;
  // Returning true means the query was handed to the manager, not that the contact answered.
  caps->queryUri(caps->formatSipUriFromPhoneNumber(phoneNumber), 8);
  return true;
}

bool RcseObserver::DiscoverRcseVideoSharing(const char* phoneNumber, void* callState, int32_t bearer) {
  static constexpr const char* Method = "RcseObserver::DiscoverRcseVideoSharing";
  m_capabilityMonitor->EnsureWifi();
  SAL::SmartPtr<RcseObserverContext> context;
  if (!Ready(Method, Guard::CapsManager, context)) return false;
  const SAL::SmartPtr<RCS::RcseCapabilitiesImpl> caps = capsOf(context.get());
  if (!caps || !phoneNumber) return false;
  const SIP::Uri uri = caps->formatSipUriFromPhoneNumber(phoneNumber);
  // static_cast from void* checks nothing: the caller must pass a pointer that was an
  // RcseCallStateInterface* when it became void*, or null for no call.
  RcseCallStateInterface* call = static_cast<RcseCallStateInterface*>(callState);
  // A null call state, a conference call and a call that is not ongoing all count as not being in
  // a call.
  const bool inCall = call && !call->IsConferenceCall() && call->IsCallOngoing();
  SAL::Array<SAL::aString> include;
  SAL::Array<SAL::aString> exclude;
  // The limit is inclusive: during a call a bearer of 30 adds both tags, while 29 adds none.
  if (inCall && bearer >= 30) {
    RCSE_TRACE_TEXT(Method, "Adding RCS_E_VIDEO_SHARE and RCS_E_IMAGE_SHARE");
    include.add(SAL::aString(kVideoShareTag));
    include.add(SAL::aString(kImageShareTag));
  } else {
    // Only the trace happens in this branch. Both lists stay empty, and that is what
    // setIndividualCaps then receives. The exclude list is empty in either case.
    RCSE_TRACE_TEXT(Method, "Removing RCS_E_VIDEO_SHARE and RCS_E_IMAGE_SHARE");
  }
  // The contact's tags and the tracker's call state are set before queryUri below, so that the
  // query goes out with the new state already in place.
  caps->setIndividualCaps(uri, &include, &exclude);
  SAL::SmartPtr<SIP::MediaSessionTrackerImpl> tracker = SIP::MediaSessionTrackerImpl::getInstance();
  if (tracker) {
    // The tracker follows the call alone, not the bearer. With an ongoing call and a bearer of 10
    // it is told that the call started, although no share tags were included.
    if (inCall)
      tracker->onCsCallStarted(uri);
    else
      tracker->onCsCallStopped(uri);
  }
  // Calls the event handler directly, so the own capabilities are sent to the monitor again with
  // the image and video share bits cleared.
  if (SAL::SmartPtr<SIP::ServiceSchemeImpl> scheme = context->Client()->getServiceScheme())
    onMyCapsChanged(scheme->getCapabilities(scheme->getCurrentTechnology()));
  caps->queryUri(uri, 0);
  return true;
}

uint32_t RcseObserver::GetCurrentRcseServices(const char* phoneNumber, char* userPartOut) {
  static constexpr const char* Method = "RcseObserver::GetCurrentRcseServices";
  m_capabilityMonitor->EnsureWifi();
  SAL::SmartPtr<RcseObserverContext> context;
  if (!Ready(Method, Guard::CapsManager, context)) return 0;
  const SAL::SmartPtr<RCS::RcseCapabilitiesImpl> caps = capsOf(context.get());
  // The result 0 has several causes: the guard refused, there is no manager or number, or the
  // contact's mask really is 0. A caller cannot tell them apart. No query is started here; the
  // answer is what the manager already holds.
  if (!caps || !phoneNumber) return 0;
  const SIP::Uri uri = caps->formatSipUriFromPhoneNumber(phoneNumber);
  RCSE_TRACE_LINE(Method, "checking caps of " << uri.getAddress(true).c_str());
  uint32_t mask = 0;
  const int32_t status = caps->getCaps(uri, mask);
  const std::string user = uri.getUser().c_str();
  RCSE_TRACE_LINE(Method, "Contact " << phoneNumber << "(" << user << ") caps are ST:" << mask);
  RCSE_TRACE_LINE(Method, "Result is " << statusName(status));
  // The caller's buffer must hold at least 50 bytes. A user part of 49 characters is copied with
  // its terminator, filling all 50; one of 50 or more leaves the buffer untouched, so the caller
  // should initialise it beforehand.
  if (userPartOut && user.size() < 50) std::memcpy(userPartOut, user.c_str(), user.size() + 1);
  // Status 1 is the one traced as CAPS_EXPIRED. With a Connection() of 0 the stored mask is
  // replaced by 1, so an expired mask of 13 is returned as 1. A status of 2 keeps its mask even
  // without a connection.
  if (m_configuration && m_configuration->Connection() == 0 && status == 1) {
    RCSE_TRACE_TEXT(Method, "NO CONNECTION AND CAPS WERE EXPIRED!!!");
    mask = 1;
  }
  RCSE_TRACE_LINE(Method, "returned caps:" << mask);
  return mask;
}
