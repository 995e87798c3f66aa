/*
 * Keeps the client signed in or out as the settings, bearer, roaming and flight mode demand, and
 * tells the applications about it. Configuration changes and client reports come in as callbacks;
 * they lead to building a context, ending it, or signing its client in or out. The lifecycle lock
 * serialises building and ending, while the context lock guards only the pointer, so callbacks
 * work on counted handles. A rebuild asked from a callback is posted to a worker thread. That
 * worker must be stopped before the last context ends, or it could build another.
 */
#include "RcseService/RcseObserver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "Enablers/Client/impl/CapabilityManagers.h"
#include "Enablers/Client/impl/Provisioning.h"
#include "Enablers/Client/impl/SIPClientImpl.h"
#include "Enablers/RCS/impl/ChatImpl.h"
#include "Platform/DataRoot.h"
#include "RcseService/RcseConfigFiles.h"
#include "RcseService/RcseObserverContext.h"
#include "RcseService/RcsePcapTraces.h"
#include "RcseService/RcseTrace.h"
#include "SAL/Log/Logger.h"
#include "SAL/OS/PcapFile.h"
#include "SAL/OS/SocketQueue.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SAL/Utils/SecretKeys.h"
#include "SIP/Stack/SIPStack.h"
#include "SIP/Types/Uri.h"

namespace {

// Users of the socket library in this process (the platform needs no
// start-up of its own here; the count keeps the ownership rule).
std::atomic<int32_t> g_socketUsers{0};

// A null pointer must not reach std::string's constructor, so it becomes an empty text here. The
// second overload lets callers pass either kind of value.
std::string text(const char* value) { return value ? value : ""; }
const std::string& text(const std::string& value) { return value; }
const char* flag(bool value) { return value ? "1" : "0"; }

#define TRACE(method, message) RCSE_TRACE_TEXT(method, message)

// The capability manager behind the context's client-side interface (null
// without a context, a client or an enabler of that class).
SAL::SmartPtr<RCS::RcseCapabilitiesImpl> CapsEnabler(RcseObserverContext* context) {
  // Covers the time before DoInit and after TakeContext, when callers hold no context.
  if (!context || !context->Client()) return nullptr;
  // A counted handle: the client lets go of its manager when it quits.
  const SAL::SmartPtr<RCS::RcseCapabilities> caps = context->Client()->getCapabilities();
  // The cast gives null for a manager of another class. The new handle is counted while caps still
  // holds the object, so it cannot vanish in between.
  return SAL::SmartPtr<RCS::RcseCapabilitiesImpl>(dynamic_cast<RCS::RcseCapabilitiesImpl*>(caps.get()));
}

}  // namespace

// ---------------------------------------------------------------------------
// Names

const char* RcseObserver::StateName(int32_t state) {
  // -1 is what ClientState returns without a context or client, so a trace then shows
  // STATE_UNDEFINED; 256 shows STATE_REGISTERED. A number not listed here gives "NA", never null,
  // so callers can append the result to a string.
  switch (state) {
    case -1: return "STATE_UNDEFINED";
    case 0: return "STATE_UNREGISTERED";
    case 40: return "STATE_UNREGISTERING_ENABLERS";
    case 50: return "STATE_UNREGISTERING";
    case 95: return "STATE_PROVISIONING";
    case 100: return "STATE_REGISTERING";
    case 105: return "STATE_REGISTERING_RCSE_CHECKAUTOCONFIG";
    case 110: return "STATE_REGISTERING_NET_CONFIG";
    case 120: return "STATE_REGISTERING_DNS";
    case 130: return "STATE_REGISTERING_UNBINDING";
    case 256: return "STATE_REGISTERED";
    case 512: return "STATE_RECONNECTING";
    case 1024: return "STATE_REPROVISIONING";
    default: return "NA";
  }
}

const char* RcseObserver::ReasonName(int32_t reason) {
  // Reason 3 is named here before the SIP table is asked, so the table's own answer for 3, if it
  // has one, is not used.
  if (reason == 3) return "REASON_NOT_AUTHENTICATED";
  const char* name = SIP::signInFailureReasonName(reason);
  return name ? name : "NA";
}

const char* RcseObserver::ActivityName(int32_t activity) {
  const char* name = SIP::signInActivityName(activity);
  return name ? name : "NA";
}

namespace {
// Names the observer's own state, which is separate from the client state that StateName names.
const char* observerStateName(int32_t state) {
  switch (state) {
    case RcseObserver::EStateNone: return "EStateNone";
    case RcseObserver::EStateApplicationStarting: return "EStateApplicationStarting";
    case RcseObserver::EStateShuttingDown: return "EStateShuttingDown";
    default: return "NA";
  }
}
}  // namespace

// ---------------------------------------------------------------------------
// Lifecycle

RcseObserver::RcseObserver(RcseObserverCallback* service, RcseChatApplicationInterface* chat, RcseVsApplicationInterface* vs,
                           RcseCapabilityMonitor* capabilityMonitor, RcseConfigurationInterface* configuration)
    : m_chatApp(chat),
      m_capabilityMonitor(capabilityMonitor),
      m_configuration(configuration),
      m_service(service),
      m_vsApp(vs) {
  // The store exists from the first value on; logging goes on and every SDK
  // line becomes a phone-side trace event.
  SAL::Logger::clearShutdown();
  m_appender = RcseSDKAppender::create();
  m_appender->setLevel(16);
  // The root logger gets a plain pointer while m_appender holds the counted one, so the destructor
  // must remove the appender from the logger before it clears m_appender.
  if (SAL::Logger* root = SAL::Logger::getRootLogger()) SAL::Logger::addAppender(root, m_appender.get());
  g_socketUsers.fetch_add(1);
  // Registered last, when the members and the logging are set up, because the configuration may
  // call this object from here on.
  if (m_configuration) {
    m_configuration->AddConfigurationObserver(this);
    m_configuration->SetConfigWriter(this);
  }
}

RcseObserver::~RcseObserver() {
  static constexpr const char* Method = "RcseObserver::~RcseObserver";
  // The configuration lets go of this object first, so that no change starts new work while the
  // rest is taken down.
  if (m_configuration) {
    m_configuration->RemoveConfigurationObserver(this);
    m_configuration->SetConfigWriter(nullptr);
  }
  // Stopped before the context ends, since queued work may still rebuild one.
  StopWorker();
  if (Context()) DoDeInit(true);
  // As in quit: a context DeInit left in place ends all the same.
  if (SAL::SmartPtr<RcseObserverContext> context = TakeContext()) context->Quit();
  TRACE(Method, "terminating MSocketQueueManager");
  SAL::SocketQueueManager::terminate();
  TRACE(Method, "terminating Socket");
  // Takes one user off without going below zero. A failed exchange reloads users, so the loop
  // tests the fresh count: 2 becomes 1, and 0 is left alone.
  int32_t users = g_socketUsers.load();
  while (users > 0 && !g_socketUsers.compare_exchange_weak(users, users - 1)) {
  }
  // From here on traces no longer pass through the appender, which is released at the end, after
  // the logger and the store are shut down.
  if (SAL::Logger* root = SAL::Logger::getRootLogger()) SAL::Logger::removeAppender(root, m_appender.get());
  TRACE(Method, "deleting Loggers");
  SAL::Logger::shutdown();
  TRACE(Method, "terminating Config");
  SAL::ConfigurationStore::destroy();
  m_appender.clear();
}

int32_t RcseObserver::CurrentState() {
  const int32_t state = m_state.load();
  TRACE("RcseObserver::CurrentState", "CurrState: " + std::to_string(state));
  return state;
}

void RcseObserver::SetCurrentState(EState state) {
  // The exchange returns the old state in the same step, so the trace shows the true transition
  // even when two threads set the state at once.
  const int32_t old = m_state.exchange(state);
  TRACE("RcseObserver::SetCurrentState",
        "CurrState: " + std::to_string(old) + " , NewState: " + std::to_string(static_cast<int32_t>(state)));
}

// Returns a counted copy, so a caller can go on using the context after another thread has taken
// it out. Callers that need several steps should keep one copy, as two calls may give different
// answers.
SAL::SmartPtr<RcseObserverContext> RcseObserver::Context() {
  SAL::MutexLock lock(m_contextLock);
  return m_context;
}

SAL::SmartPtr<RcseObserverContext> RcseObserver::TakeContext() {
  SAL::SmartPtr<RcseObserverContext> context;
  SAL::MutexLock lock(m_contextLock);
  // The swap under the lock gives the context to one caller; a second gets null. This is what
  // keeps two ending threads from both calling Quit on it.
  context.swap(m_context);
  return context;
}

bool RcseObserver::Ready(const char* method, Guard guard) {
  SAL::SmartPtr<RcseObserverContext> context;
  return Ready(method, guard, context);
}

// The found context is handed back so that the caller goes on with the very one that was checked.
// It is set even when the answer is false, as when the client is missing. Guards other than
// CapsManager and Chat ask only for a context and its client.
bool RcseObserver::Ready(const char* method, Guard guard, SAL::SmartPtr<RcseObserverContext>& context) {
  context = Context();
  if (!context) {
    TRACE(method, "SANITY CHECK FAILED: !Ctx()");
    return false;
  }
  if (!context->Client()) {
    TRACE(method, "SANITY CHECK FAILED: !Client()");
    return false;
  }
  if (guard == Guard::CapsManager && !context->CapsManager()) {
    TRACE(method, "SANITY CHECK FAILED: !CapsManager()");
    return false;
  }
  if (guard == Guard::Chat && !context->Chat()) {
    TRACE(method, "SANITY CHECK FAILED: !Chat()");
    return false;
  }
  return true;
}

// -1 stands for no context or no client and differs from 0, the number StateName gives to an
// unregistered client.
int32_t RcseObserver::ClientState() {
  SAL::SmartPtr<RcseObserverContext> context = Context();
  if (!context || !context->Client()) return -1;
  return context->Client()->getState();
}

int32_t RcseObserver::Bearer() { return m_configuration ? m_configuration->Bearer() : ERcseBearerNone; }

std::string RcseObserver::Imsi() { return m_configuration ? text(m_configuration->Imsi()) : std::string(); }

bool RcseObserver::Init() {
  SAL::MutexLock lifecycle(m_lifecycleLock);
  // The owner's start lifts the mark that its DeInit or quit set. DoInit takes the same lock again
  // on this thread, so m_lifecycleLock has to be a recursive one.
  m_endedByOwner = false;
  return DoInit();
}

// The start used by the observer's own decisions and rebuilds. It respects the owner's end: a
// rebuild that was posted before DeInit(true) but runs after it must not bring the client back.
// The check and the start are under one lock, so no DeInit fits in between.
bool RcseObserver::InitOwn() {
  SAL::MutexLock lifecycle(m_lifecycleLock);
  if (m_endedByOwner) {
    TRACE("RcseObserver::Init", "Ended by the service: no sign-in of its own");
    return false;
  }
  return DoInit();
}

bool RcseObserver::DoInit() {
  static constexpr const char* Method = "RcseObserver::Init";
  SAL::MutexLock lifecycle(m_lifecycleLock);
  TRACE(Method, "-->");
  // Without a context CanSignIn counts the client as unregistered, so only the settings, resources
  // and network decide here.
  if (!CanSignIn(false)) return false;
  // A context a failed DeInit left in place is kept, never leaked.
  if (Context()) {
    TRACE(Method, "Context exists already");
    return true;
  }
  TRACE(Method, "RcseObserver v1.1");
  const SAL::SmartPtr<RcseObserverContext> context = SAL::adopt(new RcseObserverContext(m_configuration, this));
  {
    SAL::MutexLock lock(m_contextLock);
    // Published before the capability manager and the service are told, since both may call back
    // and then look for the context through Context(). The context lock is held for the assignment
    // alone, so such calls do not block on it.
    m_context = context;
  }
  if (SAL::SmartPtr<RCS::RcseCapabilitiesImpl> caps = CapsEnabler(context.get())) caps->init(this);
  // The service gets this object through three of its interfaces; OnRcseObserverUnInitialized in
  // DoDeInit is the counterpart.
  if (m_service) m_service->OnRcseObserverInitialized(this, this, this);
  TRACE(Method, "<--");
  return true;
}

bool RcseObserver::Start() {
  static constexpr const char* Method = "RcseObserver::Start";
  TRACE(Method, "-->");
  // True from this method means only that context, client and capability manager were there. It is
  // also returned when the service is switched off or a provisioning already runs, and then
  // nothing is started.
  if (!Ready(Method, Guard::CapsManager)) return false;
  if (m_configuration && m_configuration->Enabled()) {
    TRACE(Method, "Service is available, lets start");
    if (m_configuration->GetProvisionType() == EProvisionTypeManual) {
      TRACE(Method, "Using manual configuration");
      DoManualSignIn();
    } else if (m_provisioningState.load() == kProvisioningNone) {
      TRACE(Method, "Using auto-configuration");
      DoProvisioning(nullptr, false);
    }
  }
  TRACE(Method, "<--");
  return true;
}

void RcseObserver::Stop() {
  static constexpr const char* Method = "RcseObserver::Stop";
  TRACE(Method, "-->");
  if (m_capabilityMonitor) m_capabilityMonitor->EnsureWifi();
  SAL::SmartPtr<RcseObserverContext> context;
  if (!Ready(Method, Guard::CapsManager, context)) return;
  // Set before SignOut, because the unregistered report may arrive on another thread before
  // SignOut returns. onClientStateChange takes the flag as the sign that a Stop caused the drop
  // and a new sign-in may be considered.
  m_stopRequested.store(true);
  context->Client()->SignOut();
  TRACE(Method, "<--");
}

void RcseObserver::DeInit(bool final) {
  SAL::MutexLock lifecycle(m_lifecycleLock);
  // Only the owner's final end sets the mark that InitOwn obeys. Rebuilds call DoDeInit(true)
  // directly, so that their own InitOwn afterwards is let through.
  if (final) m_endedByOwner = true;
  DoDeInit(final);
}

void RcseObserver::DoDeInit(bool final) {
  static constexpr const char* Method = "RcseObserver::DeInit";
  SAL::MutexLock lifecycle(m_lifecycleLock);
  TRACE(Method, "-->");
  if (m_capabilityMonitor) m_capabilityMonitor->EnsureWifi();
  SAL::SmartPtr<RcseObserverContext> context;
  // Without a client or capability manager nothing is torn down and the context stays in place;
  // quit and the destructor take care of such a context themselves.
  if (!Ready(Method, Guard::CapsManager, context)) return;
  // EStateShuttingDown must be set before the sign-out, as it makes onClientStateChange skip its
  // own sign-in decision. A non-final end writes the present state back, which only leaves a
  // trace.
  SetCurrentState(final ? EStateShuttingDown : static_cast<EState>(m_state.load()));
  Stop();
  // The lifecycle lock stays held during this wait. It is ended from onClientStateChange or
  // onSignInFailed through OnUnregistered, so those paths must not take m_lifecycleLock before
  // they have called it.
  if (context->Client()->getState() != SIP::CLIENT_UNREGISTERED) {
    TRACE(Method, "Have to wait unregistering to complete");
    context->WaitUntilUnregistered();
  }
  // Settings may have changed back while the sign-out was under way. A non-final end then signs
  // the same client in again and keeps the context; a final one always goes on to the teardown.
  if (!final && CanSignIn(false)) {
    TRACE(Method, "Signing conf has changed during signing out");
    TRACE(Method, "Doing --> Sign in");
    context->Client()->SignIn(0);
    TRACE(Method, "Sign in DONE");
    EnableTCPMonitoring();
    return;
  }
  TRACE(Method, "Ready to destroy SDK context and do uninit");
  // The service and the capability manager drop their links to this object while the client still
  // exists; only then is the context taken out and quit.
  if (m_service) m_service->OnRcseObserverUnInitialized();
  TRACE(Method, "about to resign to be contact provider for caps manager");
  if (SAL::SmartPtr<RCS::RcseCapabilitiesImpl> caps = CapsEnabler(context.get())) caps->init(nullptr);
  TRACE(Method, "calling quit for caps manager");
  if (SAL::SmartPtr<RCS::RcseCapabilities> caps = context->Client()->getCapabilities()) caps->quit();
  // Commands and client reports that took the context before keep it until
  // they return; it ends here, on this thread, and is freed by the last.
  TakeContext();
  // Quit works on the local handle, because Context() already returns null to others. Clearing the
  // handle frees the context unless another thread still holds a copy.
  context->Quit();
  context.clear();
  // A provisioning that client was running ends with it: it reports
  // nothing more, and the next context's Start provisions again.
  m_provisioningState.store(kProvisioningNone);
  // So does the sign-out of its Stop: a report coming after the context
  // ended finds none, and the next context's drops ask for no sign-in.
  m_stopRequested.store(false);
  TRACE(Method, "<--");
}

void RcseObserver::quit() {
  {
    // The mark is set in a block of its own so that the lock is free again before StopWorker. The
    // worker's DoDeInit and InitOwn need that lock, and joining the worker while holding it would
    // never end.
    SAL::MutexLock lifecycle(m_lifecycleLock);
    m_endedByOwner = true;
  }
  // A rebuild still queued or running ends first; none starts afterwards.
  StopWorker();
  // The worker has ended and InitOwn now refuses, so what is found here is the last context unless
  // the owner calls Init again.
  if (Context()) DoDeInit(true);
  // DeInit leaves a context whose services are not built yet (a rebuild
  // still provisioning): it ends here all the same, so that nothing the
  // context runs calls the observer afterwards.
  SAL::MutexLock lifecycle(m_lifecycleLock);
  if (SAL::SmartPtr<RcseObserverContext> context = TakeContext()) context->Quit();
}

void RcseObserver::StopWorker() {
  std::thread worker;
  {
    SAL::MutexLock lock(m_workLock);
    // Not reset in StopWorker, so Post drops work from now on. The thread handle is swapped out
    // under the lock, which leaves a second caller with an empty handle and nothing to join.
    m_workerStop = true;
    m_workChanged.broadcast();
    worker.swap(m_worker);
  }
  // A thread cannot join itself, so when the call comes from the worker, for instance out of
  // posted work, the thread is detached instead.
  if (worker.joinable() && worker.get_id() != std::this_thread::get_id()) worker.join();
  else if (worker.joinable()) worker.detach();
}

// ---------------------------------------------------------------------------
// The worker thread: rebuilds asked on a client callback run here, so that
// the client is never quit inside its own callback.

void RcseObserver::Post(std::function<void()> work) {
  SAL::MutexLock lock(m_workLock);
  if (m_workerStop) return;
  m_work.push_back(std::move(work));
  // The thread is made with the first piece of work; an observer that never posts has none. Later
  // calls find it joinable and only wake it.
  if (!m_worker.joinable()) m_worker = std::thread([this] { WorkerLoop(); });
  m_workChanged.broadcast();
}

void RcseObserver::WorkerLoop() {
  for (;;) {
    std::function<void()> work;
    {
      SAL::MutexLock lock(m_workLock);
      while (m_work.empty() && !m_workerStop) m_workChanged.wait(m_workLock);
      // The wait above also ends on a stop, but the loop leaves only when the queue is empty. With
      // two items queued at the stop, both still run before StopWorker's join returns.
      if (m_work.empty()) return;
      work = std::move(m_work.front());
      m_work.pop_front();
      // Set in the same locked step that empties the queue, so WaitForWorker never sees an empty
      // queue and an idle worker while an item is about to run.
      m_workerBusy = true;
    }
    // Runs without the lock, so the work may itself call Post, and other threads can queue more
    // meanwhile.
    work();
    SAL::MutexLock lock(m_workLock);
    m_workerBusy = false;
    m_workChanged.broadcast();
  }
}

void RcseObserver::WaitForWorker() {
  // Returns when the queue is empty and nothing runs, or as soon as a stop is asked, even with
  // work left. Posted work must not call it: the worker counts as busy until that work returns.
  SAL::MutexLock lock(m_workLock);
  while ((!m_work.empty() || m_workerBusy) && !m_workerStop) m_workChanged.wait(m_workLock, 100);
}

// ---------------------------------------------------------------------------
// Sign-in decision

bool RcseObserver::CanSignIn(bool networkInitiated) {
  // No context counts as unregistered, since there is nothing to sign out first. A context without
  // a client refuses at once.
  bool unregistered = true;
  if (SAL::SmartPtr<RcseObserverContext> context = Context()) {
    if (!context->Client()) return false;
    unregistered = context->Client()->getState() == SIP::CLIENT_UNREGISTERED;
  }
  // Missing collaborators lean towards no: without a monitor the resources are not reserved, and
  // without a configuration the service is not allowed.
  const int32_t bearer = Bearer();
  const bool flightMode = m_capabilityMonitor && m_capabilityMonitor->IsFlightMode();
  const bool reserved = m_capabilityMonitor && m_capabilityMonitor->IsResourcesReserved();
  const bool allowed = m_configuration && m_configuration->Enabled();
  const bool roaming = m_configuration && m_configuration->Roaming();
  const bool roamingAllowed = m_configuration && m_configuration->UseWhileRoaming();
  // Wi-Fi lifts both the flight mode and the roaming bar. Roaming on another bearer with
  // UseWhileRoaming off gives false; the same settings on Wi-Fi give true. A network-initiated
  // request is let through even while the client is not unregistered.
  const bool inFlightMode = bearer == ERcseBearerWIFI || !flightMode;
  const bool result = reserved && inFlightMode && (networkInitiated || unregistered) && allowed &&
                      (bearer == ERcseBearerWIFI || !roaming || roamingAllowed);
  TRACE("RcseObserver::CanSignIn",
        std::string("Can sign in ") + flag(result) + " ( unregistered=" + flag(unregistered) +
            ", NetworkInitiated=" + flag(networkInitiated) + ", resources reserved=" + flag(reserved) +
            ", service allowed=" + flag(allowed) + ", bearer=" + std::to_string(bearer) + ", roaming=" +
            flag(roaming) + ", roaming allowed=" + flag(roamingAllowed) + ", flight mode=" + flag(flightMode) +
            ", can SignIn in flight mode=" + flag(inFlightMode) + " )");
  return result;
}

bool RcseObserver::MustSignOut() {
  SAL::SmartPtr<RcseObserverContext> context = Context();
  if (context && !context->Client()) return false;
  // Without a context the state is -1 and the result is false, as there is nothing to sign out.
  const int32_t state = context ? context->Client()->getState() : -1;
  const bool registered = context && state == SIP::CLIENT_REGISTERED;
  const int32_t bearer = Bearer();
  const bool allowed = m_configuration && m_configuration->Enabled();
  const bool roaming = m_configuration && m_configuration->Roaming();
  const bool roamingAllowed = m_configuration && m_configuration->UseWhileRoaming();
  bool result = registered && (!allowed || (bearer != ERcseBearerWIFI && roaming && !roamingAllowed));
  // A client that never got registered would not match the rule above. When the service is
  // switched off and the client rests unregistered, true is returned all the same, so that the
  // callers end the left-over context.
  if (!result && !allowed && context && state == SIP::CLIENT_UNREGISTERED) {
    TRACE("RcseObserver::MustSignOut", "Provisioning/registration has failed => deinit");
    result = true;
  }
  TRACE("RcseObserver::MustSignOut",
        std::string("Must sign out ") + flag(result) + " ( registered=" + flag(registered) +
            ", service allowed=" + flag(allowed) + ", bearer=" + std::to_string(bearer) + ", roaming=" +
            flag(roaming) + ", roaming allowed=" + flag(roamingAllowed) + " )");
  return result;
}

void RcseObserver::SignInOrSignOut(bool& handled) {
  static constexpr const char* Method = "RcseObserver::SignInOrSignOut";
  // The flag is read and set here so that one configuration change leads to one action at most: a
  // step that has acted, or a provisioning under way, makes the later steps pass by. Signing out
  // is looked at first.
  if (!handled && Context() && MustSignOut()) {
    TRACE(Method, "Not allowed --> SignOut");
    handled = true;
    DoDeInit(false);
  } else if (!handled && CanSignIn(false)) {
    if (!Context()) {
      TRACE(Method, "Allowed --> SignIn");
      handled = true;
      InitOwn();
    } else {
      TRACE(Method, "Allowed --> SignIn immediately as context is available");
      if (m_configuration && m_configuration->GetProvisionType() == EProvisionTypeManual) {
        // A manual configuration is never provisioned (the request would be
        // refused): the client signs in again with the one it holds.
        SignInWithContext(Context(), Method);
      } else {
        RequestProvisioning(nullptr, false);
      }
      handled = true;
    }
  }
}

bool RcseObserver::SignInWithContext(const SAL::SmartPtr<RcseObserverContext>& context, const char* method) {
  if (!context || !context->Client()) return false;
  // Ended meanwhile by a DeInit on another thread: its client stays quit.
  if (context->Ended()) {
    TRACE(method, "context ended, no sign-in");
    return false;
  }
  context->Client()->SignIn(0);
  TRACE(method, "Sign in DONE");
  EnableTCPMonitoring();
  return true;
}

bool RcseObserver::ServiceAvailabilityChanged() {
  static constexpr const char* Method = "RcseObserver::ServiceAvailabilityChanged";
  // The result tells OnConfigurationChanged whether a start or an end was made, and becomes its
  // handled flag.
  if (!MustSignOut()) {
    // Read again before the decision, so that CanSignIn and a new context work with the stored
    // settings of now.
    if (m_configuration) m_configuration->ReadSettings(0);
    if (!Context() && CanSignIn(false)) {
      TRACE(Method, "Do use --> SignIn as re-start");
      InitOwn();
      return true;
    }
    return false;
  }
  // Asked again because another thread may have taken the context out since MustSignOut looked.
  if (Context()) {
    TRACE(Method, "Do not use --> SignOut as shutdown");
    DoDeInit(false);
    return true;
  }
  return false;
}

void RcseObserver::OnConfigurationChanged(const RcseConfigurationSnapshot& previous) {
  static constexpr const char* Method = "RcseObserver::OnConfigurationChanged";
  TRACE(Method, "-->");
  if (!m_configuration) return;
  if (m_capabilityMonitor) m_capabilityMonitor->EnsureWifi();
  // One snapshot serves all the steps below, so they compare the same values even if the
  // configuration moves on during the run. The steps run in a fixed order, as handled is passed
  // from one to the next.
  const RcseConfigurationSnapshot current = RcseConfigurationSnapshot::Of(*m_configuration);
  // While a provisioning runs or m_euaPending is set, handled starts as true. The steps then still
  // inform the client, but make no sign-in or sign-out decision of their own.
  const bool busy = m_euaPending.load() || m_provisioningState.load() != kProvisioningNone;
  bool handled = busy;
  auto change = [](const char* label, const std::string& from, const std::string& to) {
    return std::string(label) + from + " => " + to;
  };
  // Having no context is in order here, as there is no client to inform. Only a context that is
  // half built, without client or capability manager, answers false and ends the whole run.
  auto clientReady = [this]() {
    SAL::SmartPtr<RcseObserverContext> context = Context();
    if (!context) return true;
    if (!context->Client()) {
      TRACE(Method, "SANITY CHECK FAILED: !Client()");
      return false;
    }
    if (!context->CapsManager()) {
      TRACE(Method, "SANITY CHECK FAILED: !CapsManager()");
      return false;
    }
    return true;
  };

  // 3. The SIM.
  if (previous.imsi != current.imsi) {
    TRACE(Method, change("IMSI ", previous.imsi, current.imsi));
    DoServiceReady();
  }
  // 4. The user's setting.
  if (!busy && previous.enabled != current.enabled) {
    TRACE(Method, change(" ServiceAvailability ", flag(previous.enabled), flag(current.enabled)));
    // Overwrites handled, which is false at this point because busy was ruled out. If the service
    // was started or ended here, the roaming and bearer steps do not decide again.
    handled = ServiceAvailabilityChanged();
  }
  // 5. Roaming.
  bool decide = false;
  if (previous.roaming != current.roaming) {
    TRACE(Method, change(" Roaming ", flag(previous.roaming), flag(current.roaming)));
    if (SAL::SmartPtr<RcseObserverContext> context = Context()) {
      if (!clientReady()) return;
      TRACE(Method, "Inform: Roaming");
      // The client learns of the new network before the sign-in decision below acts on it.
      context->Client()->setNetworkTechnology(current.bearer, current.roaming);
    }
    decide = true;
  } else if (previous.useWhileRoaming != current.useWhileRoaming) {
    TRACE(Method, change(" Roaming config ", flag(previous.useWhileRoaming), flag(current.useWhileRoaming)));
    decide = true;
  }
  // 6.
  if (decide) SignInOrSignOut(handled);
  // 7.
  if (Context()) SetNameServer();
  // 8. The bearer.
  bool restarted = false;
  if (previous.bearer != current.bearer) {
    TRACE(Method, change(" Bearer ", std::to_string(previous.bearer), std::to_string(current.bearer)));
    const bool pendingMsisdn = current.msisdn == "*";
    TRACE(Method, std::string(" pendingMSISDN = ") + flag(pendingMsisdn));
    // Two bearers that both lie below ERcseBearerWIFI count as the same technology, so a move
    // between them does not restart a provisioning.
    const bool noTechnologyChange = previous.bearer < ERcseBearerWIFI && current.bearer < ERcseBearerWIFI;
    TRACE(Method, std::string(" noTechnolgyChange = ") + flag(noTechnologyChange));
    // The restart needs a real change of technology while a provisioning runs or the number is
    // still "*". m_bearerRestarted and m_deprovisioned rule it out, which keeps a bearer that
    // flips back and forth from restarting again and again.
    if (!m_deprovisioned.load() && !m_bearerRestarted.load() &&
        (m_provisioningState.load() != kProvisioningNone || pendingMsisdn) && !noTechnologyChange) {
      if (Context()) {
        TRACE(Method, "Bearer changed while provisionig ==> re-start");
        // The applications hear of it as of a deprovisioning, but the
        // operator deprovisioned nothing: the device's later provisioning
        // requests are let through. The restart is made once.
        SIP::ProvisioningMessage empty;
        m_bearerRestarted.store(true);
        DoProvisioningFailed(SIP::PROV_DEPROVISIONED, empty, false);
        m_provisioningState.store(kProvisioningNone);
        // The rebuild runs on the worker thread: the client is not quit
        // while the configuration monitor's lock is held.
        Post([this] {
          // Passing true skips the shortcut that would sign the old client in again, so a new
          // context is really built. InitOwn does nothing if the owner has ended the observer
          // before the worker gets here.
          DoDeInit(true);
          InitOwn();
        });
      }
      // Set even without a context, so the ordinary bearer handling below is left out in that case
      // too.
      restarted = true;
    }
    if (!restarted) {
      if (SAL::SmartPtr<RcseObserverContext> context = Context()) {
        if (!clientReady()) return;
        context->Client()->setNetworkTechnology(current.bearer, current.roaming);
        context->Client()->onConnectionEvent(15, 0);
      }
      // CanSignIn and MustSignOut look at the bearer only as Wi-Fi or not, so the decision is made
      // again only when that border is crossed.
      if ((previous.bearer == ERcseBearerWIFI) != (current.bearer == ERcseBearerWIFI)) SignInOrSignOut(handled);
    }
  }
  // 9. The data connection.
  if (previous.connection != current.connection) {
    TRACE(Method, change(" Connection ", std::to_string(previous.connection), std::to_string(current.connection)));
    if (SAL::SmartPtr<RcseObserverContext> context = Context()) {
      if (!clientReady()) return;
      context->Client()->onConnectionEvent(current.connection, 0);
    }
    // Only a connection that comes up from 0 can make a sign-in newly due. Other changes are just
    // passed on to the client and shown in the chat application's status.
    if (previous.connection == 0) SignInOrSignOut(handled);
    QueryLocalRegistration();
  }
  // 10. The one-time password.
  if (previous.otp != current.otp) {
    // The password goes through displayConfigValue for the trace, unlike the other values, which
    // are written as they are.
    TRACE(Method, "OTP " + std::string(SAL::displayConfigValue("OTP", previous.otp.c_str()).c_str()) + " => " +
                      SAL::displayConfigValue("OTP", current.otp.c_str()).c_str());
    SAL::SmartPtr<RcseObserverContext> context = Context();
    // With no context, client or provisioning to take it, the password is dropped here; it is not
    // kept for a later one.
    if (context && context->Client()) {
      if (SAL::SmartPtr<Provisioning> provisioning = context->Client()->getProvisioning())
        provisioning->onInputOtp(SAL::aString(current.otp.c_str()));
    }
  }
  // 11. The nick name.
  if (previous.nickName != current.nickName) {
    TRACE(Method, change("NickName ", previous.nickName, current.nickName));
    SetDisplayName(current.nickName.c_str());
  }
  // 12.
  if (!Context()) QueryLocalRegistration();
  TRACE(Method, "<--");
}

void RcseObserver::OnRegistrationChanged(int32_t oldState, int32_t newState) {
  (void)oldState;
  (void)newState;
}

void RcseObserver::StoreOldTraces() {
  static constexpr const char* Method = "RcseObserver::StoreOldTraces";
  TRACE(Method, "-->");
  if (SAL::SmartPtr<RcseObserverContext> context = Context()) {
    // The capture is stopped while StoreOldPcap works on the trace folder and started again
    // afterwards, so that it does not write there meanwhile. Without a context there is no capture
    // to stop.
    context->StopPcapTrace();
    StoreOldPcap(SAL::PcapFile::traceFolder());
    context->StartPcapTrace();
  } else {
    StoreOldPcap(SAL::PcapFile::traceFolder());
  }
  TRACE(Method, "<--");
}

// ---------------------------------------------------------------------------
// Client state and registration events

void RcseObserver::onClientStateChange(int32_t oldState, int32_t newState) {
  static constexpr const char* Method = "RcseObserver::onClientStateChange";
  if (m_capabilityMonitor) m_capabilityMonitor->EnsureWifi();
  TRACE(Method, std::to_string(oldState) + " => " + std::to_string(newState));
  TRACE(Method, std::string("Observer state=") + observerStateName(m_state.load()));
  SAL::SmartPtr<RcseObserverContext> context;
  // The local handle keeps the context and its client alive to the end of the callback, even if a
  // DoDeInit on another thread takes the context out meanwhile.
  if (!Ready(Method, Guard::CapsManager, context)) return;
  TRACE(Method, std::string("SIP registration state is now ") + StateName(newState));
  if (oldState == SIP::CLIENT_REGISTERING_VERIFYING && newState == SIP::CLIENT_UNREGISTERED) {
    TRACE(Method, "Auto Configuration & sign in have failed");
    // A Stop during the check has had its unregistered report: no sign-in
    // follows it, nor a later drop to unregistered.
    m_stopRequested.store(false);
    // Listeners hear of the failed check, but the steps below, among them the new sign-in, are
    // skipped.
    if (m_configuration) m_configuration->FireRegistrationChange(oldState, newState);
    return;
  }
  if (newState == SIP::CLIENT_RECONNECTING) {
    TRACE(Method, "Connection issues, re-check routes just in case");
    if (m_service) m_service->OnRcseObserverReady(false);
  }
  if (newState == SIP::CLIENT_REGISTERED &&
      (oldState < SIP::CLIENT_REGISTERED || oldState == SIP::CLIENT_RECONNECTING)) {
    // Reached from a lower state, such as 100 to 256, and from reconnecting, 512 to 256.
    // OnStateRegistered tells the two apart by the old state.
    OnStateRegistered(oldState);
  } else if (newState == SIP::CLIENT_RECONNECTING && oldState == SIP::CLIENT_REGISTERED) {
    if (m_vsApp) m_vsApp->OnLocalUnRegistered();
    DoLocalRegistrationChanged(oldState, newState);
  } else if (newState == SIP::CLIENT_UNREGISTERED) {
    // The waiter in DoDeInit is released before the applications are told, so that their work does
    // not lengthen the sign-out.
    if (context->IsWaitingForUnregistration()) context->OnUnregistered();
    if (m_vsApp) m_vsApp->OnLocalUnRegistered();
    DoLocalRegistrationChanged(oldState, newState);
  } else {
    // Steps in between, such as 100 to 120, go to the configuration's listeners only; the chat
    // application's status is not worked out again.
    if (m_configuration) m_configuration->FireRegistrationChange(oldState, newState);
  }
  // During a final end the decisions below are left out, so the client is not signed in again
  // while it is being destroyed. The stop flag is cleared here because the exchange further down
  // is not reached.
  if (m_state.load() == EStateShuttingDown) {
    if (newState == SIP::CLIENT_UNREGISTERED) m_stopRequested.store(false);
    return;
  }
  TRACE(Method, "Checking if signing config has changed during process");
  if (newState == SIP::CLIENT_UNREGISTERED) {
    // Read while the waiter may still run: only a Stop of its own asks for
    // a new sign-in.
    if (m_stopRequested.exchange(false) && !context->IsWaitingForUnregistration() && CanSignIn(false)) {
      TRACE(Method, "Must sign in");
      // Signs in on the client held since the start of this callback; the transports are then
      // hooked again, as after the other sign-ins.
      context->Client()->SignIn(0);
      EnableTCPMonitoring();
    }
  } else if (newState == SIP::CLIENT_REGISTERED) {
    if (MustSignOut()) {
      TRACE(Method, "Must sign out");
      if (m_configuration && !m_configuration->Enabled()) {
        // Tearing the client down inside its own callback is left to the
        // worker thread.
        Post([this] { DoDeInit(false); });
      } else {
        // The service is still wanted and only roaming forbids it, so the client signs out but the
        // context stays. When the unregistered report comes, CanSignIn decides whether to sign in
        // once more.
        Stop();
      }
    }
  }
}

void RcseObserver::OnStateRegistered(int32_t oldState) {
  static constexpr const char* Method = "RcseObserver::OnStateRegistered";
  SAL::SmartPtr<RcseObserverContext> context = Context();
  // After a mere reconnect the monitoring, display name and capability manager from the first
  // registration are still in place, so they are not set up a second time.
  if (oldState != SIP::CLIENT_RECONNECTING) {
    EnableTCPMonitoring();
    SetDisplayName(m_configuration ? m_configuration->NickName().c_str() : "");
    if (SAL::SmartPtr<RCS::RcseCapabilitiesImpl> caps = CapsEnabler(context.get())) caps->start();
    if (m_service) m_service->OnRcseObserverReady(true);
    if (m_configuration) m_configuration->WriteConfiguration();
  } else {
    TRACE(Method, "Registered again after been reconnecting");
  }
  // These two make up the busy test of OnConfigurationChanged. Once both are cleared, changes of
  // settings, roaming and bearer lead to decisions again.
  m_provisioningState.store(kProvisioningNone);
  m_euaPending.store(false);
  if (context) {
    context->Store();
    context->Print();
  }
  // Told last, after the flags are reset and the context has stored its values, so listeners find
  // the registered state complete.
  DoLocalRegistrationChanged(oldState, SIP::CLIENT_REGISTERED);
}

void RcseObserver::onSignInFailed(int32_t state, int32_t reason, const SIP::SimpleMessage& response) {
  (void)response;
  static constexpr const char* Method = "RcseObserver::onSignInFailed";
  if (m_capabilityMonitor) m_capabilityMonitor->EnsureWifi();
  TRACE(Method, "last state " + std::to_string(state));
  TRACE(Method, "reason  " + std::to_string(reason) + " " + ReasonName(reason));
  if (m_chatApp) m_chatApp->OnSignInFailed(reason);
  SAL::SmartPtr<RcseObserverContext> context = Context();
  if (reason == SIP::REASON_AUTOCONFIG_CHANGED_IDENTITY && context) {
    if (!Ready(Method, Guard::CapsManager)) return;
    TRACE(Method, "Identity changed, doing re-provisioning!!!");
    // Posted because this is a client callback, and ending the context here would quit the client
    // that is calling. The return leaves out the notices below.
    Post([this] {
      DoDeInit(true);
      InitOwn();
    });
    return;
  }
  // A sign-in that fails during a sign-out also releases the waiter, so that DoDeInit can go on
  // without an unregistered report.
  if (context && context->IsWaitingForUnregistration()) context->OnUnregistered();
  if (m_service) m_service->OnRcseObserverReady(false);
  if (context) {
    if (!Ready(Method, Guard::CapsManager)) return;
    // The new state is asked from the client, since the report carries only the last state and the
    // reason.
    DoLocalRegistrationChanged(state, context->Client()->getState());
    if (m_vsApp) m_vsApp->OnLocalUnRegistered();
  }
}

void RcseObserver::onSignInTimingOut(int32_t state, int32_t activity) {
  static constexpr const char* Method = "RcseObserver::onSignInTimingOut";
  if (m_capabilityMonitor) m_capabilityMonitor->EnsureWifi();
  TRACE(Method, "currentState = " + std::to_string(state));
  TRACE(Method, std::string("activity = ") + ActivityName(activity));
  SAL::SmartPtr<RcseObserverContext> context;
  if (!Ready(Method, Guard::CapsManager, context)) return;
  // Only reports the client's present state; the sign-in is neither ended nor started again here.
  DoLocalRegistrationChanged(state, context->Client()->getState());
}

void RcseObserver::DoLocalRegistrationChanged(int32_t oldState, int32_t newState) {
  // The configuration's listeners are told before the chat application, and the values are printed
  // last, when both have reacted.
  if (m_configuration) m_configuration->FireRegistrationChange(oldState, newState);
  QueryLocalRegistration();
  if (m_configuration) m_configuration->PrintConfiguration();
}

void RcseObserver::QueryLocalRegistration() {
  static constexpr const char* Method = "RcseObserver::QueryLocalRegistration";
  const int32_t state = ClientState();
  TRACE(Method, std::string("SIP registration state is now ") + StateName(state));
  const bool registered = Context() && state == SIP::CLIENT_REGISTERED;
  const bool connected = m_configuration && m_configuration->Connection() == 5;
  const int32_t bearer = Bearer();
  // Adds up three facts in one number: registered with connection 5 on bearer 1 gives 11001, and
  // registered without that connection gives 10001. The second goes out through
  // OnLocalUnRegistered, because the chat application counts as registered only when both hold.
  const int32_t status = (registered ? 10000 : 0) + (connected ? 1000 : 0) + bearer;
  TRACE(Method, std::string("registered:") + flag(registered) + "connected: " + flag(connected) +
                    "bearer: " + std::to_string(bearer) + "status: " + std::to_string(status));
  if (!m_chatApp) return;
  if (registered && connected)
    m_chatApp->OnLocalRegistered(status);
  else
    m_chatApp->OnLocalUnRegistered(status);
}

void RcseObserver::DoServiceReady() {
  // Run on a SIM change, even while a provisioning is under way. The observer's state then goes
  // back to EStateNone, whatever it was.
  if (m_capabilityMonitor) m_capabilityMonitor->OnServiceReady();
  SetCurrentState(EStateNone);
}

// ---------------------------------------------------------------------------
// Name servers and transport monitoring

void RcseObserver::SetNameServer() {
  // Does nothing without a configuration, as the servers are taken from it.
  if (m_configuration) SetNameServer(*m_configuration);
}

void RcseObserver::EnableTCPMonitoring() {
  static constexpr const char* Method = "RcseObserver::EnableTCPMonitoring";
  SAL::SmartPtr<RcseObserverContext> context = Context();
  if (!context) {
    TRACE(Method, "SANITY CHECK FAILED: !Ctx()");
    return;
  }
  if (!context->Client()) {
    TRACE(Method, "SANITY CHECK FAILED: !Client()");
    return;
  }
  SAL::SmartPtr<SIP::SIPStack> stack = context->Client()->getStack();
  if (!stack) {
    TRACE(Method, "SANITY CHECK FAILED: !Stack()");
    return;
  }
  // TCP is required: when it is missing, the method returns before it tries TLS and UDP. Those two
  // are optional and are passed over silently when the stack has none.
  SAL::SmartPtr<SIP::SIPTransport> tcp = stack->getTcpTransport();
  if (!tcp) {
    TRACE(Method, "SANITY CHECK FAILED: !TCPTransport()");
    return;
  }
  TRACE(Method, "Enabling TCP transport monitoring");
  // The transports call onBeforeSendMessage of this object, so they depend on it staying alive
  // while the stack sends.
  tcp->addBeforeSendListener(this);
  if (SAL::SmartPtr<SIP::SIPTransport> tls = stack->getTlsTransport()) {
    TRACE(Method, "Enabling TLS transport monitoring");
    tls->addBeforeSendListener(this);
  }
  if (SAL::SmartPtr<SIP::SIPTransport> udp = stack->getUdpTransport()) {
    TRACE(Method, "Enabling UDP transport monitoring");
    udp->addBeforeSendListener(this);
  }
}

void RcseObserver::onBeforeSendMessage(const SIP::MessagePtr& message) {
  // What is done with an outgoing message belongs to the chat events; the
  // hook only traces for now.
  (void)message;
  TRACE("RcseObserver::onBeforeSendMessage", "-->");
}

// ---------------------------------------------------------------------------
// Configuration values

void RcseObserver::StoreConfigValue(const char* key, const char* value) { StoreInSdk(key, value); }

void RcseObserver::WriteConfigValues(std::ostream& out, const char* separator) {
  // The temporary handle from Context() lives until the call has returned, so the plain pointer
  // stays valid throughout. It is null when there is no context.
  WriteConfigValues(Context().get(), out, separator);
}

void RcseObserver::LoadOperatorSpecifigConfig() {
  // The context pointer is kept valid by the temporary handle here too, and this object is passed
  // along beside the configuration.
  LoadOperatorSpecifigConfig(Context().get(), m_configuration, this);
}

// ---------------------------------------------------------------------------
// Display name

void RcseObserver::SetDisplayName(const char* name) {
  SAL::SmartPtr<RcseObserverContext> context = Context();
  if (!context || !context->Client()) return;
  SAL::SmartPtr<SIP::SIPStackIdentity> identity = context->Client()->getIdentity();
  if (!identity) return;
  TRACE("RcseObserver::SetDisplayName", "Setting display name to " + text(name));
  // A null name clears the display name by setting an empty one. The identity comes first, then
  // the existing group chats, which are given the name one by one.
  identity->setDisplayName(SAL::aString(name ? name : ""));
  if (SAL::SmartPtr<RCS::RcsServices> services = context->Services()) {
    if (SAL::SmartPtr<RCS::GroupChat> group = services->getGroupChat()) {
      SAL::Array<SAL::aString> ids;
      group->getAllGroupChats(ids);
      // An empty list of chats leaves only the identity changed.
      for (int i = 0; i < ids.size(); ++i) SetDisplayName(name, ids[i].c_str());
    }
  }
}

void RcseObserver::SetDisplayName(const char* name, const char* contributionId) {
  SAL::SmartPtr<RcseObserverContext> context = Context();
  // The identity is only asked for, not used: before the client has one, a chat gets no name
  // either.
  if (!context || !context->Client() || !context->Client()->getIdentity()) return;
  TRACE("RcseObserver::SetDisplayName",
        "Setting display name " + text(name) + " for GC " + text(contributionId));
  // Checked after the trace, so a call without an id still leaves a line but changes no chat.
  if (!contributionId) return;
  if (SAL::SmartPtr<RCS::RcsServices> services = context->Services())
    if (SAL::SmartPtr<RCS::GroupChat> group = services->getGroupChat())
      group->setDisplayName(SAL::aString(contributionId), SAL::aString(name ? name : ""));
}
