/*
 * Fills the SDK configuration store, creates a SIP client and holds the messaging, capability and
 * video-share parts built around that client. Construction writes the configuration and creates
 * the client; UseConfig later builds the MSRP dialog manager, the services facade on top of it and
 * the video-share interface, and registers the observer with them. LoadConfig carries the phone
 * side's proxy and identity into the SIP stack, and Store carries them back. The setters share one
 * end flag with Quit: they test it under a lock before storing a part, so a part is either there
 * for Quit to see or not stored. Quit leaves the handles in place, and the destructor lets go of
 * them.
 */
#include "RcseService/RcseObserverContext.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include "Enablers/Client/impl/CapabilityManagers.h"
#include "Enablers/Client/impl/ClientConfigurationObject.h"
#include "Enablers/Client/impl/ConfigLoaderImpl.h"
#include "Enablers/Client/impl/KnownFeatureTags.h"
#include "Enablers/Client/impl/SIPClientImpl.h"
#include "Enablers/Client/impl/ServiceSchemeImpl.h"
#include "Enablers/MSRP/MSRPDialogManager.h"
#include "Enablers/RCS/impl/ChatImpl.h"
#include "Enablers/RCS/impl/RcsServicesImpl.h"
#include "Enablers/RCS/impl/RcseCapabilitiesImpl.h"
#include "RcseService/RcseObserver.h"
#include "SIP/UA/Subscription.h"
#include "RcseService/RcsePcapTraces.h"
#include "RcseService/RcseTrace.h"
#include "SAL/OS/DNSResolver.h"
#include "SAL/OS/Device.h"
#include "SAL/OS/Host.h"
#include "SAL/OS/PcapFile.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SAL/Utils/SecretKeys.h"
#include "SIP/Stack/SIPStack.h"
#include "SIP/Types/Uri.h"

namespace {

using SAL::ConfigurationStore;

constexpr const char* Ctor = "RcseObserverContext::RcseObserverContext";
constexpr const char* LoadConfigMethod = "RcseObserverContext::LoadConfig";
constexpr const char* StoreMethod = "RcseObserverContext::Store";

// The settings naming the home domains of the two known test networks; no
// domain is built in.
constexpr const char* kQuarrolDomainKey = "RcseService.KnownDomain.Quarrol";
// The setting's value is a domain, which StartupConfiguration turns into a map key. An unset one
// adds no entry, so that network is then treated like an unknown domain.
constexpr const char* kFendalDomainKey = "RcseService.KnownDomain.Fendal";
constexpr const char* kQuarrolXdmsKey = "RcseService.KnownDomain.Quarrol.XdmsHost";

// Write-back limit of the proxy and identity texts.
constexpr int kMaxWrittenBack = 256;

// Two overloads let a monitor getter be wrapped the same way whether it yields a C string or a
// std::string; a null C string becomes empty text. The second overload returns a reference, so a
// result taken from a temporary has to be copied or used up within the same expression, as the
// callers here do.
std::string text(const char* value) { return value ? value : ""; }
const std::string& text(const std::string& value) { return value; }

// Null or empty text is answered before parsing and gives an empty host. LoadConfig and the manual
// branch of StartupConfiguration use the result as the domain that picks the manual file, so both
// arrive at the same file name for the same identity.
std::string hostOf(const char* uriText) {
  SIP::Uri uri;
  if (!uriText || !*uriText) return std::string();
  uri.parse(uriText);
  return uri.getHost().c_str();
}

// The client's capability manager as a counted copy, held while it is used:
// the client lets go of its manager when it quits, which a DeInit on another
// thread may do meanwhile (empty without a client or a manager).
SAL::SmartPtr<RCS::RcseCapabilities> capsManagerOf(const SAL::SmartPtr<SIP::SIPClient>& client) {
  if (!client) return SAL::SmartPtr<RCS::RcseCapabilities>();
  return client->getCapabilities();
}

}  // namespace

// StartupConfiguration runs first, so the store is already filled when the client is created. The
// packet capture starts once there is a client, because StartPcapTrace does nothing without one. A
// null monitor is allowed: the user agent is then set to empty text, and the name server and
// operator files are skipped.
RcseObserverContext::RcseObserverContext(RcseConfigurationInterface* monitor, RcseConfigValueSink* observerSink,
                                         ClientHandler* handler, SAL::TimerManager* timers)
    : m_monitor(monitor), m_observerSink(observerSink) {
  RCSE_TRACE_TEXT(Ctor, "-->");
  StartupConfiguration();
  // Kept in a local so that the C string passed to the client's create stays valid for the whole
  // call.
  const SAL::aString imsi = SAL::Device::getIMSI();
  RCS::RcseCapabilitiesImpl::installFactory();  // the client creates its capabilities enabler through it
  m_client = SIP::SIPClientImpl::create(imsi.c_str(), timers);
  RCSE_TRACE_TEXT(Ctor, "SIP Client created");
  StartPcapTrace();
  if (handler) m_client->setClientHandler(handler, 0);
  const std::string userAgent = m_monitor ? text(m_monitor->GetUserAgent()) : std::string();
  RCSE_TRACE_TEXT(Ctor, "Setting user agent=" + userAgent);
  if (SAL::SmartPtr<SIP::SIPStack> stack = m_client->getStack()) stack->setUserAgent(userAgent.c_str());
  if (m_monitor) RcseObserver::SetNameServer(*m_monitor);
  Print();
  RCSE_TRACE_TEXT(Ctor, "<--");
}

// Delegates with the observer cast to its two roles; a null observer becomes a null sink and a
// null handler. m_observer is still null while the delegated constructor runs, so nothing called
// from there can reach the observer through it.
RcseObserverContext::RcseObserverContext(RcseConfigurationInterface* monitor, RcseObserver* observer,
                                         SAL::TimerManager* timers)
    : RcseObserverContext(monitor, static_cast<RcseConfigValueSink*>(observer),
                          static_cast<ClientHandler*>(observer), timers) {
  m_observer = observer;
  if (m_observer) {
    const int32_t state = m_observer->CurrentState();
    // A state other than shutting down is written back as it was. Shutting down belongs to the
    // previous life and must not carry over into this one.
    m_observer->SetCurrentState(state == RcseObserver::EStateShuttingDown ? RcseObserver::EStateNone
                                                                          : static_cast<RcseObserver::EState>(state));
  }
  if (m_monitor) m_monitor->PrintConfiguration();
}

// Quit comes first and returns at once if the observer has already ended the context, so a context
// that was not ended explicitly still shuts its parts down before they are released.
RcseObserverContext::~RcseObserverContext() {
  static constexpr const char* Method = "RcseObserverContext::~RcseObserverContext";
  Quit();
  m_knownDomains.clear();
  SAL::SmartPtr<SIP::MSRPDialogManager> msrp;
  SAL::SmartPtr<RCS::ChatImpl> chat;
  SAL::SmartPtr<RCS::BlockedList> blockList;
  SAL::SmartPtr<RCS::RcsServices> services;
  {
    SAL::MutexLock lock(m_partsLock);
    // The handles are swapped into locals so that letting go of them, which may run a part's
    // destructor, happens after the parts lock is released.
    msrp.swap(m_msrp);
    chat.swap(m_chat);
    blockList.swap(m_blockList);
    services.swap(m_services);
  }
  RCSE_TRACE_TEXT(Method, "calling release for msrp");
  msrp.clear();
  RCSE_TRACE_TEXT(Method, "calling release for rcse client");
  m_client.clear();
  RCSE_TRACE_TEXT(Method, "calling release for rcse services");
  chat.clear();
  blockList.clear();
  services.clear();
  RCSE_TRACE_TEXT(Method, "calling release for vs");
  SAL::MutexLock lock(m_vsLock);
  m_vs.clear();
}

// Shuts down from the outside in: the capture, video share and chat, then the services, then the
// MSRP dialog manager they were built on, and the client last because the others use it. It works
// on counted copies, so a part replaced or released elsewhere stays alive until its quit returns.
void RcseObserverContext::Quit() {
  static constexpr const char* Method = "RcseObserverContext::Quit";
  SAL::SmartPtr<RCS::ChatImpl> chat;
  SAL::SmartPtr<RCS::RcsServices> services;
  SAL::SmartPtr<SIP::MSRPDialogManager> msrp;
  {
    SAL::MutexLock lock(m_partsLock);
    // The exchange makes the first caller the one that does the work. Doing it under the parts
    // lock together with the copies leaves no gap: a setter that held the lock earlier has its
    // part copied here, and a later one finds the flag set and stores nothing.
    if (m_quit.exchange(true)) return;
    chat = m_chat;
    services = m_services;
    msrp = m_msrp;
  }
  StopPcapTrace();
  // Read after the flag is set. SetVsInterface tests the flag under the lock taken here, so an
  // interface stored before this read is quit below, and a later one is refused there.
  SAL::SmartPtr<RcseVsInterface> vs = VsInterface();
  if (vs) {
    RCSE_TRACE_TEXT(Method, "quitting vs");
    vs->quit();
  }
  if (chat) {
    RCSE_TRACE_TEXT(Method, "calling quit for rcse services");
    // The listener goes before the quit, so the chat no longer has the observer registered while
    // it shuts down.
    chat->setListener(nullptr);
    // The facade quits its own chat.
    if (!IsServicesChat(chat, services)) chat->quit();
  }
  const SAL::SmartPtr<RCS::RcseCapabilities> manager = capsManagerOf(m_client);
  // The handler can be removed through the implementation class, hence the cast; a manager of
  // another type is passed over. The counted copy in manager keeps caps valid during the call.
  if (RCS::RcseCapabilitiesImpl* caps = dynamic_cast<RCS::RcseCapabilitiesImpl*>(manager.get()))
    if (m_observer) caps->removeHandler(m_observer);
  if (services) {
    if (SAL::SmartPtr<RCS::EndUserConfirmationManager> eucr = services->getEndUserConfirmation())
      eucr->setListener(nullptr);
    services->quit();
  }
  // Follows the services' quit because the facade was constructed with this dialog manager.
  if (msrp) msrp->quit();
  if (m_client) {
    RCSE_TRACE_TEXT(Method, "calling quit for client");
    m_client->quit();
  }
}

// Returns a counted copy made under the lock, so the interface a caller holds outlives a
// replacement, although it may have been quit by then.
SAL::SmartPtr<RcseVsInterface> RcseObserverContext::VsInterface() {
  SAL::MutexLock lock(m_vsLock);
  return m_vs;
}

bool RcseObserverContext::HasVsInterface() {
  SAL::MutexLock lock(m_vsLock);
  return bool(m_vs);
}

// Swaps under the lock and quits outside it, so quit cannot block or re-enter a caller waiting for
// m_vsLock. Passing an empty handle removes and quits the current interface.
void RcseObserverContext::SetVsInterface(const SAL::SmartPtr<RcseVsInterface>& vs) {
  SAL::SmartPtr<RcseVsInterface> previous;
  bool taken = false;
  {
    SAL::MutexLock lock(m_vsLock);
    if (!m_quit.load()) {
      previous = m_vs;
      m_vs = vs;
      taken = true;
    }
  }
  // An ended context takes none: the one handed in ends here.
  if (!taken) {
    if (vs) vs->quit();
    return;
  }
  // Setting the interface that is already held changes nothing and must not quit it, hence the
  // comparison.
  if (previous && previous != vs) previous->quit();
}

SAL::SmartPtr<RCS::ChatImpl> RcseObserverContext::Chat() {
  SAL::MutexLock lock(m_partsLock);
  return m_chat;
}

SAL::SmartPtr<SIP::MSRPDialogManager> RcseObserverContext::Msrp() {
  SAL::MutexLock lock(m_partsLock);
  return m_msrp;
}

SAL::SmartPtr<RCS::BlockedList> RcseObserverContext::BlockList() {
  SAL::MutexLock lock(m_partsLock);
  return m_blockList;
}

// Decides who has to quit a chat: true means the facade will, so SetChat and Quit leave that to
// it. An empty chat or facade gives false.
bool RcseObserverContext::IsServicesChat(const SAL::SmartPtr<RCS::ChatImpl>& chat,
                                         const SAL::SmartPtr<RCS::RcsServices>& services) {
  if (!chat || !services) return false;
  SAL::SmartPtr<RCS::Chat> own = services->getChat();
  // Both sides are compared as RCS::Chat pointers, because a ChatImpl pointer may hold a different
  // address from its base part.
  return own.get() == static_cast<RCS::Chat*>(chat.get());
}

// Stores the chat and ends the one that loses its place. With an empty handle the current chat is
// removed and ended. On an ended context the chat handed in is the one that gets ended, and the
// stored chat is left to Quit.
void RcseObserverContext::SetChat(const SAL::SmartPtr<RCS::ChatImpl>& chat) {
  // The listener is set before the chat is taken, so that Quit, which takes
  // it off, always comes after.
  if (chat && m_observer) chat->setListener(m_observer);
  SAL::SmartPtr<RCS::ChatImpl> previous;
  SAL::SmartPtr<RCS::RcsServices> services;
  bool taken = false;
  {
    SAL::MutexLock lock(m_partsLock);
    // Read in the same locked section as the swap, so the ownership test below uses the facade
    // that was in place at that moment.
    services = m_services;
    if (!m_quit.load()) {
      previous = m_chat;
      m_chat = chat;
      taken = true;
    }
  }
  // The one replaced, or the one an ended context does not take, is quit,
  // except the facade's own, which the facade quits.
  SAL::SmartPtr<RCS::ChatImpl> left = taken ? previous : chat;
  // When the chat was taken, setting the same one again makes left equal to chat and it keeps
  // running. When it was not taken, left is that chat by definition, so the first half of the test
  // lets it through to be ended.
  if (left && (!taken || left != chat)) {
    left->setListener(nullptr);
    if (!IsServicesChat(left, services)) left->quit();
  }
}

// The previous list is declared before the lock, and locals are destroyed in reverse order, so the
// lock is released before the old list is. An ended context ignores the new list and keeps the one
// it has.
void RcseObserverContext::SetBlockList(const SAL::SmartPtr<RCS::BlockedList>& list) {
  SAL::SmartPtr<RCS::BlockedList> previous;  // let go of outside the lock
  SAL::MutexLock lock(m_partsLock);
  if (m_quit.load()) return;
  previous = m_blockList;
  m_blockList = list;
}

SAL::SmartPtr<RCS::RcsServices> RcseObserverContext::Services() {
  SAL::MutexLock lock(m_partsLock);
  return m_services;
}

// Replaces the facade in steps: note the old facade and whether the current chat belongs to it,
// register the observer on the new one, swap under the lock, then end whichever facade is left
// over. The new facade's chat and block list follow at the end through their own setters. An empty
// handle removes and ends the current facade and leaves the block list as it is.
void RcseObserverContext::SetServices(const SAL::SmartPtr<RCS::RcsServices>& services) {
  const SAL::SmartPtr<RCS::RcsServices> previous = Services();
  const SAL::SmartPtr<RCS::ChatImpl> previousChat = Chat();
  const bool replaced = previous && previous != services;
  // The earlier facade's chat goes with it.
  const bool previousOwnsChat = replaced && IsServicesChat(previousChat, previous);
  // The listeners are set before the facade is taken, so that Quit, which
  // takes the end-user confirmation's off, always comes after.
  if (services && m_observer) {
    // A facade may lack a service, so each getter's result is tested before use. The casts pick
    // the observer's matching listener base. The chat's listener is not set here, because SetChat
    // does that.
    if (SAL::SmartPtr<RCS::FileTransferManager> ft = services->getFileTransfer())
      ft->setListener(static_cast<RCS::FileTransferListener*>(m_observer));
    if (SAL::SmartPtr<RCS::GroupChat> group = services->getGroupChat())
      group->setHandler(static_cast<RCS::GroupChatListener*>(m_observer));
    if (SAL::SmartPtr<RCS::EndUserConfirmationManager> eucr = services->getEndUserConfirmation())
      eucr->setListener(static_cast<RCS::EndUserConfirmationListener*>(m_observer));
    if (SAL::SmartPtr<RCS::RcsLocationShare> location = services->getLocationShare())
      location->setListener(static_cast<RCS::RcsLocationListener*>(m_observer));
  }
  bool taken = false;
  {
    SAL::MutexLock lock(m_partsLock);
    if (!m_quit.load()) {
      // Clears the old facade's chat only if it is still the stored one; a chat set in the
      // meantime stays. Because it is cleared here, the SetChat call below finds no previous chat
      // to end.
      if (previousOwnsChat && m_chat == previousChat) m_chat.clear();
      m_services = services;
      taken = true;
    }
  }
  // An ended context takes no facade: the one handed in ends here.
  const SAL::SmartPtr<RCS::RcsServices>& left = taken ? previous : services;
  // The leftover facade is ended unless it is the one still in place. Setting the same facade
  // twice therefore keeps it running, and on an ended context a facade that was already stored is
  // left to Quit.
  if (left && left != (taken ? services : previous)) {
    // Only the listener is taken off; the chat itself ends with the facade's quit below.
    // previousChat cannot be empty here, since ownership was established by comparing it.
    if (taken && previousOwnsChat) previousChat->setListener(nullptr);
    if (SAL::SmartPtr<RCS::EndUserConfirmationManager> eucr = left->getEndUserConfirmation())
      eucr->setListener(nullptr);
    left->quit();
  }
  if (!taken || !services) return;
  // The chat and the block list are the facade's (one chat enabler on the
  // MSRP dialog manager); a facade without them (a test's) leaves those in
  // place.
  if (SAL::SmartPtr<RCS::Chat> chat = services->getChat())
    if (RCS::ChatImpl* plain = dynamic_cast<RCS::ChatImpl*>(chat.get())) SetChat(SAL::SmartPtr<RCS::ChatImpl>(plain));
  // An empty list is not passed on, so a facade without one leaves the earlier list in place.
  if (SAL::SmartPtr<RCS::BlockedList> list = services->getBlockedList()) SetBlockList(list);
}

// The order follows the dependencies: the dialog manager needs the client's stack, subscriptions
// and identity, and the facade needs the dialog manager. Feature tags and advertised capabilities
// come last, after the observer is registered, so that it receives the capability report. Calling
// this again replaces the parts built before.
void RcseObserverContext::UseConfig() {
  static constexpr const char* Method = "RcseObserverContext::UseConfig";
  RCSE_TRACE_TEXT(Method, "-->");
  // An ended context builds nothing that its end would not quit.
  if (!m_client || m_quit.load()) return;
  SAL::SmartPtr<SIP::SIPStack> stack = m_client->getStack();
  SAL::SmartPtr<SIP::SubscriptionManager> subscriptions = m_client->getSubscriptionManager();
  SAL::SmartPtr<SIP::SIPStackIdentity> identity = m_client->getIdentity();
  SAL::SmartPtr<SIP::MSRPDialogManager> msrp;
  SIP::MSRPDialogManager::create(msrp, stack.get(), subscriptions.get(), identity.get());
  SAL::SmartPtr<SIP::MSRPDialogManager> previous;
  bool taken = false;
  {
    SAL::MutexLock lock(m_partsLock);
    // Tested again because building the dialog manager takes time without the lock, and the
    // context may have ended since the check at the top.
    if (!m_quit.load()) {
      previous = m_msrp;
      m_msrp = msrp;
      taken = true;
    }
  }
  // Quit after the swap and outside the lock, so a caller of Msrp already gets the new manager
  // while the old one shuts down.
  if (previous) previous->quit();
  if (!taken) {
    // Ended meanwhile: what was built for it ends here.
    if (msrp) msrp->quit();
    return;
  }
  {
    // Block list, chat, group chat, file transfer and location share, on
    // the same MSRP dialog manager.
    SAL::SmartPtr<RCS::RcsServicesImpl> services;
    new RCS::RcsServicesImpl(services, m_client.get(), msrp.get());
    SetServices(services);
  }
  if (const SAL::SmartPtr<RCS::RcseCapabilities> manager = capsManagerOf(m_client)) {
    // The identity read at the start is given to the manager as well, so capabilities and MSRP
    // work with the same one.
    manager->setIdentity(identity);
    if (RCS::RcseCapabilitiesImpl* caps = dynamic_cast<RCS::RcseCapabilitiesImpl*>(manager.get()))
      if (m_observer) caps->setListener(m_observer);
  }
  // A new video-share interface on this client; the previous one is quit.
  if (SAL::SmartPtr<RcseVsInterface> previous = VsInterface()) {
    RCSE_TRACE_TEXT(Method, "quitting previous vs");
    previous->quit();
  }
  // If the context has ended since, SetVsInterface refuses the new interface and quits it, so no
  // further check is needed here. Without an observer the interface is built with a null
  // application.
  SetVsInterface(SAL::adopt(new RcseVsInterface(m_client.get(), m_observer ? m_observer->VsApplication() : nullptr,
                                                m_monitor)));
  if (m_observer) m_observer->EnableTCPMonitoring();
  SetFeatureTags();
  SetAdvertisedCaps();
  if (m_monitor) m_monitor->PrintConfiguration();
  RCSE_TRACE_TEXT(Method, "<--");
}

// Acts on the client's service scheme and does nothing when there is none. The file-transfer tag
// is removed only for a network that IsBlackBirdNetwork recognises.
void RcseObserverContext::SetFeatureTags() {
  static constexpr const char* Method = "RcseObserverContext::SetFeatureTags";
  RCSE_TRACE_TEXT(Method, "-->");
  SAL::SmartPtr<SIP::ServiceSchemeImpl> scheme = m_client ? m_client->getServiceScheme() : nullptr;
  if (scheme) {
    RCSE_TRACE_TEXT(Method, "setTelephonyFeatureTag(SIP::TELEPHONY_OMIT)");
    scheme->setTelephonySupport(SIP::ServiceSchemeImpl::kTelephonyNotAdvertised);
    if (RcseObserver::IsBlackBirdNetwork(this)) {
      RCSE_TRACE_TEXT(Method, "removeRegisterFeatureTag(MASK_TECH_ALL, RCS_E_FILE_TRANSFER)");
      scheme->removeRegisterFeatureTag(SIP::TECHMASK_ALL, RCS::tags::kFt);
    }
  }
  RCSE_TRACE_TEXT(Method, "<--");
}

void RcseObserverContext::SetAdvertisedCaps() {
  static constexpr const char* Method = "RcseObserverContext::SetAdvertisedCaps";
  RCSE_TRACE_TEXT(Method, "-->");
  SAL::SmartPtr<SIP::ServiceSchemeImpl> scheme = m_client ? m_client->getServiceScheme() : nullptr;
  if (scheme) {
    RCSE_TRACE_TEXT(Method, "modifyAdvertisedCaps((uint32_t) MASK_TECH_ALL, RCS::CAP_VOIP_VOICE | RCS::CAP_VOIP_VIDEO, 0)");
    // Comes before the capabilities are read back, so the set reported to the observer already has
    // the change in it. The report covers the scheme's current technology, although the change is
    // made for all of them.
    scheme->modifyAdvertisedCaps(SIP::TECHMASK_ALL, RCS::CAP_VOIP_VOICE | RCS::CAP_VOIP_VIDEO, 0);
    const uint32_t caps = scheme->getCapabilities(scheme->getCurrentTechnology());
    // A context ended meanwhile (a DeInit on another thread) tells the
    // application nothing more: its observer has been uninitialised.
    if (m_observer && !Ended()) m_observer->onMyCapsChanged(caps);
    Print();
  }
  RCSE_TRACE_TEXT(Method, "<--");
}

// A missing client, configuration or entry counts as 0. The answer is true for exactly 1, so a
// value such as 2 also means no thumbnail.
bool RcseObserverContext::IsFTWithThumbAvailable() {
  static constexpr const char* Method = "RcseObserverContext::IsFTWithThumbAvailable";
  const char* path = "APPLICATION/IM/ftThumb";
  RCSE_TRACE_LINE(Method, "Getting value for OMA path " << path);
  SAL::SmartPtr<SIP::ClientConfigurationObject> configuration = m_client ? m_client->getConfiguration() : nullptr;
  const int32_t value = configuration ? configuration->getInt(path, 0) : 0;
  RCSE_TRACE_LINE(Method, "ftthumbAvailable=" << value);
  return value == 1;
}

bool RcseObserverContext::IsWaitingForUnregistration() {
  SAL::MutexLock lock(m_unregisteredLock);
  return m_waiters > 0;
}

// Returns nothing, so a caller cannot tell success from timeout without asking the client for its
// state. Without a client, or with one already unregistered, it returns without waiting. The
// deadline uses the steady clock, so changing the system time neither shortens nor extends it.
void RcseObserverContext::WaitUntilUnregistered(uint32_t timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  {
    SAL::MutexLock lock(m_unregisteredLock);
    // Registered before the state is first read, so a report arriving from here on is counted by
    // OnUnregistered instead of being dropped.
    ++m_waiters;
  }
  // The client state is read before each wait (outside the wait's lock: the
  // client reports under its own), so a report that came before the wait
  // began is not lost; the report itself only shortens the wait.
  while (m_client && m_client->getState() != SIP::CLIENT_UNREGISTERED) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // The remaining time is cut to whole milliseconds, so less than one counts as expired. A
    // timeout of 0 ends here without waiting.
    if (left <= 0) break;
    SAL::MutexLock lock(m_unregisteredLock);
    // A wait lasts at most 50 ms before the state is read again, so a missed wake-up costs little.
    // With a timeout of 120 ms and no report, the waits are about 50, 50 and 20 ms. A report
    // already counted skips the wait.
    if (m_reports == 0) m_unregistered.wait(m_unregisteredLock, static_cast<uint32_t>(std::min<int64_t>(left, 50)));
    m_reports = 0;
  }
  SAL::MutexLock lock(m_unregisteredLock);
  --m_waiters;
  // Drops a leftover report, so the next wait does not start with an old one.
  m_reports = 0;
}

// Without a waiter the report is dropped, because a later wait reads the client state first.
// Counting and waking under the lock means a waiter cannot test m_reports and then miss the
// broadcast before it sleeps.
void RcseObserverContext::OnUnregistered() {
  SAL::MutexLock lock(m_unregisteredLock);
  if (m_waiters == 0) return;
  ++m_reports;
  m_unregistered.broadcast();
}

RCS::RcseCapabilities* RcseObserverContext::CapsManager() {
  // Whether there is one: the pointer is only tested, never used (users take
  // a counted copy from the client).
  return m_client ? m_client->getCapabilities().get() : nullptr;
}

// The domain has to match the configured text exactly. Lookups use find, so asking about an
// unknown domain adds no entry. LoadConfig compares the result with a network name, so empty means
// no baseline.
std::string RcseObserverContext::KnownDomainName(const std::string& domain) const {
  auto entry = m_knownDomains.find(domain);
  if (entry == m_knownDomains.end()) return std::string();
  auto name = entry->second.find("name");
  return name == entry->second.end() ? std::string() : name->second;
}

// With both flags set the file is read twice, first into the observer's sink and then with a null
// sink for the phone side. An empty path, as returned by RcseConfigFilePath, means there is
// nothing to read.
void RcseObserverContext::ReadOperatorFile(const char* prefix, const char* name, RcseConfigName kind, bool intoSdk,
                                           bool intoService) {
  if (!m_monitor) return;
  const std::string path = RcseConfigFilePath(Ctor, prefix, text(name), kind);
  if (path.empty()) return;
  if (intoSdk) m_monitor->ReadConfigurationFile(path.c_str(), m_observerSink);
  if (intoService) m_monitor->ReadConfigurationFile(path.c_str(), nullptr);
}

// The order decides which value remains: the built-in profile, then the fixed values, then the
// operator files, then the handset and client values. A later step writes over an earlier one for
// the same key. Without a monitor, the profile, the fixed values and the final setting still
// apply.
void RcseObserverContext::StartupConfiguration() {
  // 1. Known domains.
  const std::string quarrol = ConfigurationStore::getStdString(kQuarrolDomainKey, "");
  const std::string fendal = ConfigurationStore::getStdString(kFendalDomainKey, "");
  if (!quarrol.empty()) m_knownDomains[quarrol]["name"] = "Quarrol";
  // If both settings name the same domain, this second write replaces the name. The domain then
  // counts as Fendal, and LoadConfig applies no Quarrol baseline to it.
  if (!fendal.empty()) m_knownDomains[fendal]["name"] = "Fendal RCS-e";

  // 2. The built-in profile; its result is not looked at.
  {
    SAL::SmartPtr<ConfigLoaderImpl> loader = SAL::adopt(new ConfigLoaderImpl());
    loader->loadLocalConfig("Joyn ACS");
  }

  // 3. Fixed values over the profile.
  ConfigurationStore::setInt("RCSe.AutoConfig.RCS51", 1);
  ConfigurationStore::setInt("Client.FtHttp", 1);
  ConfigurationStore::setString("rcs_profile", "joyn_blackbird");
  ConfigurationStore::setInt("RCS.GeoPush", 0);
  ConfigurationStore::setInt("Session.Expires.Enable", 1);
  ConfigurationStore::setInt("RCSe.Autoconfig.WifiProvisioning.RequireMSISDN", 0);
  ConfigurationStore::setInt("RCSe.AutoConfig.OnlyOTP", 1);
  ConfigurationStore::setInt("RCSe.AutoConfig.EscapePlus", 1);
  ConfigurationStore::setInt("RCS.FT.Resume", 1);
  ConfigurationStore::setInt("Stack.DetectUsingConnectedEndpoint", 0);

  if (m_monitor) {
    // 4. Operator files by provisioning type.
    const int32_t type = m_monitor->GetProvisionType();
    const std::string mccMnc = text(m_monitor->GetMccMnc());
    if (type == EProvisionTypeManual) {
      // Here the manual file goes to the phone side only. LoadConfig reads the same file again for
      // the SDK when the manual sign-in is prepared.
      const std::string domain = hostOf(m_monitor->GetIdentity().c_str());
      RCSE_TRACE_TEXT(Ctor, "About to read manual " + domain + " config file for service only");
      ReadOperatorFile("cfg_mc_", domain.c_str(), RcseConfigName::Domain, false, true);
    } else {
      // Without an observer the values meant for the SDK store go to the
      // phone side, once.
      const bool toSdk = m_observerSink != nullptr;
      RCSE_TRACE_TEXT(Ctor, "-- About to read default provisioning config for both ST and service --");
      // The default file is read before the operator's in both pairs, so the operator's values are
      // written last. The provisioning files go to both sides when there is a sink, the others to
      // the phone side alone.
      ReadOperatorFile("cfg_ac_prov_", "default", RcseConfigName::Domain, toSdk, true);
      RCSE_TRACE_TEXT(Ctor, "-- About to read operator " + mccMnc +
                                " specifig provisioning config file for both ST and service --");
      ReadOperatorFile("cfg_ac_prov_", mccMnc.c_str(), RcseConfigName::MccMnc, toSdk, true);
      RCSE_TRACE_TEXT(Ctor, "-- About to read default ac config file for service only");
      ReadOperatorFile("cfg_ac_", "default", RcseConfigName::Domain, false, true);
      RCSE_TRACE_TEXT(Ctor, "-- About to read operator " + mccMnc + " specifig config file for service only --");
      ReadOperatorFile("cfg_ac_", mccMnc.c_str(), RcseConfigName::MccMnc, false, true);
      if (type == EProvisionTypeAutoUrl) {
        const std::string url = text(m_monitor->GetAutoconfigUrl());
        RCSE_TRACE_TEXT(Ctor, "Operator " + mccMnc + " will use RCSe.Autoconfig.URL ( " + url + " ) !!");
        // Written after the operator files, so the phone side's address replaces one that a file
        // may have set under this key.
        ConfigurationStore::setString("RCSe.Autoconfig.URL", url.c_str());
      }
    }

    // 5. Handset values.
    RcseStack::StoreHandsetSwVersion(text(m_monitor->GetHandsetSwVersion()).c_str());
    RcseStack::StoreHandsetModel(text(m_monitor->GetHandsetModel()).c_str());
    RcseStack::StoreHandsetVendor(text(m_monitor->GetHandsetVendor()).c_str());

    // 6. Client identification.
    ConfigurationStore::setString("Client.Vendor", text(m_monitor->GetHandsetVendor()).c_str());
    ConfigurationStore::setString("Client.Version", text(m_monitor->GetClientVersion()).c_str());
    ConfigurationStore::setInt("MSRP.SDP.CpimUpperCase", 0);
    ConfigurationStore::setString("RCSe.Autoconfig.UserAgent", text(m_monitor->GetUserAgent()).c_str());
  }
  // Outside the monitor block and after the files, so it applies without a monitor too and
  // overrides what a file put there.
  ConfigurationStore::setInt("sdump", 0);
}

// Writes the full set of values for this network, with the addresses built from the given domain.
// LoadConfig calls it before reading the manual file, so that file can still change single values.
void RcseObserverContext::SetQuarrolBaseline(const std::string& domain) {
  // An unset host leaves "xdms" empty rather than producing a URL without a host.
  const std::string xdmsHost = ConfigurationStore::getStdString(kQuarrolXdmsKey, "");
  // Certificate checks and proxy authorization keep their safe settings:
  // the baseline leaves "SSLSocket.VerifyCertificate" and
  // "Stack.SetProxyAuthorization" alone.
  const std::pair<const char*, std::string> values[] = {
      {"domain", domain},
      {"xdms", xdmsHost.empty() ? std::string() : "http://" + xdmsHost + ":8080/"},
      {"ulmar_dial_pattern", "sip:<formatted-digits>@" + domain},
      {"im_use_reports", "1"},
      {"im_cap_always_on", "0"},
      {"im_conf_factory_uri", "sip:Conference-Factory@" + domain},
      {"ft_max_size", "10000"},
      {"polling_period", "0"},
      {"discovery_mechanism", "options"},
      {"capability_info_expiry", "900"},
      {"ulmar_presence_enabled", "false"},
      {"Register.FeatureTags", "+g.oma.sip-im;+g.3gpp.cs-voice"},
      {"MSRP.MaxPendingSEND", "10"},
      {"MediaDialog.100rel", "0"},
      {"MediaDialog.MSRPoTLS", "0"},
      {"SNAS.URL", ""},
      {"Client.RegInfo", "0"},
      {"Client.Presence", "0"},
      {"ServiceScheme", "Carrabel"},
      {"Eucr.Identity", "sip:rcse-euconf@" + domain},
      {"RCS.DeferredFunctionPai", "sip:imserver@" + domain},
      {"SIP.Transport.Timer_E", "4000"},
      {"RCS.IMDN", "1"},
      {"RCS.IMDN.SetAcceptContact", "1"},
      {"ReferTo.RFC5368", "1"},
      {"RCS.SessionReplaces", "1"},
      {"RCS.Chat.AnonymizeCPIM", "0"},
      {"MSRP.Chat.AnonymizeCPIM", "0"},
      {"MSRP.ChunkSize", "2048"},
      {"RCSe.MinTimeBetweenQueries", "3000"},
      {"Client.ReregisterOn403", "1"},
      {"Codec.H264", "1"},
      {"RCS.VS.Level", "1.0"},
      {"RCS.IM_WARN_SF", "1"},
      {"RCS.MAX_SIZE_1_TO_M", "10240"},
      {"RCS.MAX_SIZE_1_TO_1", "10240"},
      {"RCS.FT_WARN_SIZE", "5120"},
      {"RCS.MAX_SIZE_FILE_TR", "102400"},
      {"RCS.MAX_SIZE_IMAGE_SHARE", "5242880"},
      {"CallHealth.LatencyHigh", "750"},
      {"MediaDialog.UpgradeStep", "0.25"},
      {"MediaDialog.StartBwLevel", "1.5"},
      {"codec.h264.rc", "crf"},
      {"codec.h264.rf.best", "27.0"},
      {"codec.h264.rf.worst", "38.0"},
      {"MediaDialog.StartBwLevel.1.3", "2"},
      {"codec.h264.rf.best.1.3", "26.0"},
      {"codec.h264.rf.worst.1.3", "35.0"},
      {"MediaDialog.StartBwLevel.2", "2"},
      {"codec.h264.rf.best.2", "26.0"},
      {"codec.h264.rf.worst.2", "35.0"},
      {"MediaDialog.RTPDemux", "1"},
      {"MediaDialog.RTPDemux.Thread", "1"},
      {"RTP.ControlRate", "0"},
      {"MediaDialog.RTCP.FIR", "1"},
      {"MediaDialog.DeviceOrientationExt", "1"},
      {"JitterBuffer.Enable", "1"},
      {"VideoIn.CIF", "0"},
      {"VideoIn.QVGA", "1"},
      {"VideoIn.HD", "0"},
      {"VideoIn.FHD", "0"},
      {"RCS.AUTO_ACCEPT_GROUP_CHAT", "0"},
      {"RCS.FT_AUTO_ACCEPT", "0"},
  };
  // Numbers are stored as text too; Print reads several of these keys back as integers. Empty
  // entries are written as well and clear an earlier value.
  for (const auto& [key, value] : values) ConfigurationStore::setString(key, value.c_str());
}

// Works in a fixed order: baseline, manual file, proxy, identity, credentials. The proxy, user and
// password are read after the file, so its values count for this sign-in. Without a stack or a
// created identity it stops early, with the configuration written but the client's identity
// unchanged.
void RcseObserverContext::LoadConfig() {
  RCSE_TRACE_TEXT(LoadConfigMethod, "-->");
  if (!m_client || !m_monitor) return;
  const std::string identityText = text(m_monitor->GetIdentity());
  const std::string domain = hostOf(identityText.c_str());
  RCSE_TRACE_TEXT(LoadConfigMethod, "Loading config for " + domain);
  const std::string name = KnownDomainName(domain);
  RCSE_TRACE_TEXT(LoadConfigMethod, "Loading config " + name);
  // No password is built in: the credentials take "PASSWORD" as the
  // configuration (a manual file, the provisioning) left it.
  if (name == "Quarrol") {
    RCSE_TRACE_TEXT(LoadConfigMethod, "Setting config baseline for " + name);
    SetQuarrolBaseline(domain);
  }
  RCSE_TRACE_TEXT(LoadConfigMethod, "Loading manual config for " + domain);
  const std::string path = RcseConfigFilePath(LoadConfigMethod, "cfg_mc_", domain, RcseConfigName::Domain);
  if (!path.empty()) m_monitor->ReadConfigurationFile(path.c_str(), m_observerSink);

  SAL::SmartPtr<SIP::SIPStack> stack = m_client->getStack();
  if (!stack) return;
  const std::string proxyText = text(m_monitor->GetProxyAddress());
  stack->setProxy(SIP::Uri(proxyText.c_str()));
  RCSE_TRACE_TEXT(LoadConfigMethod, "Proxy Using settings " + proxyText);
  RCSE_TRACE_TEXT(LoadConfigMethod, std::string("proxy = ") + stack->getCurrentProxy().getUriText().c_str());

  const SIP::Uri identityUri(identityText.c_str());
  SIP::SIPStack::IdentityPtr identity = stack->createIdentity(identityUri);
  if (!identity) return;
  std::string user = ConfigurationStore::getStdString("IMPU", "");
  // Used when "IMPU" is empty: the user and host parts of the identity are joined with "@",
  // leaving out the scheme and any parameters.
  if (user.empty()) user = std::string(identityUri.getUser().c_str()) + "@" + identityUri.getHost().c_str();
  const std::string password = ConfigurationStore::getStdString("PASSWORD", "");
  // The password goes through displayConfigValue for the trace; the raw text is handed only to
  // setCredentials.
  RCSE_TRACE_TEXT(LoadConfigMethod, "Credentials \"" + user + "\" \"" +
                                        std::string(SAL::displayConfigValue("PASSWORD", password.c_str()).c_str()) +
                                        "\"");
  identity->setCredentials(user.c_str(), password.c_str(), nullptr);
  // Set on the client after its credentials, so the client does not receive an identity that still
  // lacks them.
  m_client->setIdentity(identity);
  RCSE_TRACE_TEXT(LoadConfigMethod, "<--");
}

// Writes back only what is present and short enough; otherwise the phone side keeps its earlier
// value. The proxy and identity are handled separately, so one can be stored without the other.
void RcseObserverContext::Store() {
  RCSE_TRACE_TEXT(StoreMethod, "-->");
  if (!m_client || !m_monitor) return;
  if (SAL::SmartPtr<SIP::SIPStack> stack = m_client->getStack()) {
    // The proxy is held in a local because proxyText may refer to text inside it.
    const SIP::Uri proxy = stack->getCurrentProxy();
    const SAL::aString& proxyText = proxy.getUriText();
    // The limit itself is excluded: a text of 255 characters is stored and one of 256 is skipped,
    // not cut short.
    if (!proxyText.isEmpty() && proxyText.getLength() < kMaxWrittenBack) m_monitor->StoreProxyAddress(proxyText.c_str());
  }
  if (SAL::SmartPtr<SIP::SIPStackIdentity> identity = m_client->getIdentity()) {
    const SIP::Uri& uri = identity->getUri();
    if (uri.isValid() && uri.getUriText().getLength() < kMaxWrittenBack) m_monitor->StoreIdentity(uri.getUriText().c_str());
  }
  RCSE_TRACE_TEXT(StoreMethod, "<--");
}

void RcseObserverContext::Print() {
  static constexpr const char* Method = "RcseObserverContext::Print";
  if (!RcseTrace::Enabled()) return;  // its only effect is the trace
  RCSE_TRACE_TEXT(Method, "-->");
  // "NA" remains when there is no client, or no identity or stack to ask. A present one with empty
  // text prints as empty.
  std::string identity = "NA";
  std::string proxy = "NA";
  if (m_client) {
    if (SAL::SmartPtr<SIP::SIPStackIdentity> current = m_client->getIdentity())
      identity = current->getUri().getUriText().c_str();
    if (SAL::SmartPtr<SIP::SIPStack> stack = m_client->getStack()) proxy = stack->getCurrentProxy().getUriText().c_str();
  }
  RCSE_TRACE_TEXT(Method, "IDENTITY                 = " + identity);
  RCSE_TRACE_TEXT(Method, "PROXY                    = " + proxy);
  RCSE_TRACE_TEXT(Method, "im_conf_factory_uri      = " + ConfigurationStore::getStdString("im_conf_factory_uri", ""));
  static const char* const kIntegers[] = {
      "RCS.MAX_SIZE_FILE_TR", "RCS.MAX_SIZE_IMAGE_SHARE", "RCS.MAX_SIZE_1_TO_M", "RCS.FT_WARN_SIZE",
      "RCS.MAX_SIZE_1_TO_1",  "ft_max_size",              "RCS.Chat.AnonymizeCPIM", "MSRP.Chat.AnonymizeCPIM",
      "MSRP.ChunkSize",       "Codec.H264",               "VideoIn.CIF",          "VideoIn.QVGA",
      "VideoIn.HD",           "VideoIn.FHD"};
  // Pads a key to 25 characters so that the equals signs line up with the headings above:
  // "Codec.H264" has 10 characters and gets 15 spaces. Taking the maximum keeps a longer key from
  // being cut.
  auto label = [](const char* key) {
    std::string text(key);
    text.resize(std::max<size_t>(text.size(), 25), ' ');
    return text + "= ";
  };
  for (const char* key : kIntegers)
    RCSE_TRACE_TEXT(Method, label(key) + std::to_string(ConfigurationStore::getInt(key, 0)));
  for (const char* key : {"ServiceScheme", "Eucr.Identity", "RCS.DeferredFunctionPai"})
    RCSE_TRACE_TEXT(Method, label(key) + ConfigurationStore::getStdString(key, ""));
  SAL::SmartPtr<SIP::ServiceSchemeImpl> scheme = m_client ? m_client->getServiceScheme() : nullptr;
  if (scheme) {
    SAL::aString tags;
    scheme->getRegisterFeatureTags(tags);
    RCSE_TRACE_TEXT(Method, std::string("Register feature tags  = ") + tags.c_str());
    const std::pair<int32_t, const char*> bearers[] = {{25, "Advertised caps for 2G+  = "},
                                                       {30, "Advertised caps for 3G   = "},
                                                       {35, "Advertised caps for 3G+  = "},
                                                       {100, "Advertised caps for WIFI = "}};
    for (const auto& [bearer, heading] : bearers) {
      RCSE_TRACE_TEXT(Method, heading);
      SAL::Array<SAL::aString> caps;
      // The array is created anew for each bearer, so one bearer's tags do not appear under the
      // next heading.
      scheme->getServiceTags(bearer, caps);
      for (int i = 0; i < caps.getSize(); ++i) RCSE_TRACE_TEXT(Method, std::string("  ") + caps[i].c_str());
    }
  }
  RCSE_TRACE_TEXT(Method, "<--");
}

// Needs a monitor with tracing switched on and a client. A failed start is only traced, and
// construction goes on without a capture.
void RcseObserverContext::StartPcapTrace() {
  static constexpr const char* Method = "RcseObserverContext::StartPcapTrace";
  if (!m_monitor || m_monitor->GetPcapTracing() == 0 || !m_client) return;
  // A capture of an earlier life started in the same second is kept: this
  // life writes under a name of its own.
  const std::string name = FreePcapTraceFileName(SAL::PcapFile::traceFolder(), static_cast<int64_t>(time(nullptr)));
  RCSE_TRACE_TEXT(Method, "Opening pcap trace file " + name + " for network traffic");
  if (!SAL::PcapFile::startGlobalPcapTrace(name.c_str())) RCSE_TRACE_TEXT(Method, "startPcapTrace failed!");
}

void RcseObserverContext::StopPcapTrace() {
  RCSE_TRACE_TEXT("RcseObserverContext::StopPcapTrace", "closing trace");
  // Quit still finds a client here, because the handle is cleared in the destructor after Quit has
  // run.
  if (!m_client) return;
  SAL::PcapFile::stopGlobalPcapTrace();
  SAL::PcapFile::releaseGlobalPcapTrace();
}

