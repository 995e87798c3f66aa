/*
 * Builds and ends the parts of the service, routes client commands to them and decides which
 * events may go out to the client. When the capability monitor reports ready, the observer is
 * initialised and hands back its command interfaces; until both are set, DataReceived uses a
 * reduced handler instead of Dispatch. In the other direction OkToProceed sorts an event by its
 * code and checks whether the hub application is at the foreground. Separate locks order readiness
 * reports against shutdown and one Stop against another. Two small UTF-16 files keep the hub
 * identifier and the handset language.
 */
#include "RcseService/RcseService.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "Platform/DataRoot.h"
#include "RcseService/RcseAppWatcher.h"
#include "RcseService/RcseChatApplication.h"
#include "RcseService/RcseConfigurationMonitor.h"
#include "RcseService/RcseHubWatcher.h"
#include "RcseService/RcseIpcDatapathSender.h"
#include "RcseService/RcseLocation.h"
#include "RcseService/RcseObserver.h"
#include "RcseService/RcseSharingFileBrowsing.h"
#include "RcseService/RcseTrace.h"
#include "RcseService/RcseVsApplication.h"
#include "RcseService/RcseVsInterface.h"
#include "RcseService/SkellanUtil.h"
#include "SAL/Containers/Unicode.h"

#ifndef RCSE_VERSION_MAJOR
// The three defaults apply together and only when the major number is undefined, so a build that
// sets RCSE_VERSION_MAJOR must set the minor and patch numbers too.
#define RCSE_VERSION_MAJOR 1
#define RCSE_VERSION_MINOR 0
#define RCSE_VERSION_PATCH 0
#endif

namespace {

std::mutex g_factoryLock;
RcseObserverFactory g_observerFactory;  // guarded by g_factoryLock

// Returns a copy, so the constructor can call the factory without holding g_factoryLock, and a
// SetObserverFactory at the same moment does not change the one being called.
RcseObserverFactory observerFactory() {
  std::lock_guard<std::mutex> hold(g_factoryLock);
  return g_observerFactory;
}

// The expiry of a location command: its fifth value as a whole number
// (saturated at the ends of 32 bits; not a number reads as 0).
int32_t expiryOf(const RcseLocation& location) {
  const double value = location.FifthValue();
  // NaN is the only value unequal to itself, and it would pass both range tests below. Casting NaN
  // or an out-of-range double to int32_t is undefined, so these cases are settled first. 12.9
  // gives 12 and 3e9 gives 2147483647.
  if (!(value == value)) return 0;
  if (value >= 2147483647.0) return INT32_MAX;
  if (value <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(value);
}

const char* listText(IRcseIpcArg& argument) {
  const char* text = nullptr;
  argument.GetList25(&text);
  return text;
}

std::string filePath(const char* name) { return Platform::folderPathWithSlash(Platform::Folder::Shared) + name; }

// Reads the first 100 bytes of a UTF-16LE file into at most size - 1 bytes
// of UTF-8 (cut on a character boundary).
bool readWideFile(const char* name, char* out, size_t size) {
  const std::string path = filePath(name);
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return false;
  RCSE_TRACE_LINE("RcseService::ReadFile", "Reading from file " << path);
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link; O_CLOEXEC
  // keeps the descriptor from programs started with exec.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  // Zeroed because pread may return fewer than 100 bytes. The missing part then reads as zero
  // units, so a short or empty file still counts as read.
  unsigned char bytes[100] = {};
  const ssize_t n = pread(fd, bytes, sizeof bytes, 0);
  close(fd);
  if (n < 0) return false;
  // The 51st unit is never written and stays 0, which terminates the text even when the file fills
  // all 50 units.
  char16_t units[51] = {};
  // The low byte comes first: bytes 41 00 give 0x0041, the letter A.
  for (size_t i = 0; i < 50; ++i) units[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  const std::string narrow = RcseTraceToNarrow(units, size);
  // The copy below brings no terminator of its own; it comes from this clearing, which relies on
  // the converted text being shorter than size.
  std::memset(out, 0, size);
  std::memcpy(out, narrow.data(), narrow.size());
  return true;
}

// Writes the text's first 50 UTF-16 code units, zero-padded to 100 bytes,
// at the start of the file (created when missing, not truncated).
bool writeWideFile(const char* name, const char* text) {
  if (!Platform::ensureFolder(Platform::Folder::Shared)) return false;
  const std::string path = filePath(name);
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) return false;
  const std::u16string wide = RcseTraceToWide(text, 101);
  // All 100 bytes are written each time, so a shorter text fully replaces a longer one although
  // the file is not truncated. The text "en" is stored as 65 00 6E 00 followed by 96 zero bytes.
  unsigned char bytes[100] = {};
  for (size_t i = 0; i < wide.size() && i < 50; ++i) {
    bytes[2 * i] = static_cast<unsigned char>(wide[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<unsigned char>(wide[i] >> 8);
  }
  // Only a complete write counts as success; a short one is reported as failed, just like an
  // error.
  const ssize_t n = pwrite(fd, bytes, sizeof bytes, 0);
  RCSE_TRACE_LINE("RcseService::WriteFile", "Write file res: " << (n == 100) << " err: " << (n == 100 ? 0 : errno));
  close(fd);
  return n == 100;
}

}  // namespace

// Affects only services constructed afterwards, since the constructor reads the factory once. The
// factory is moved in under the lock.
void RcseService::SetObserverFactory(RcseObserverFactory factory) {
  std::lock_guard<std::mutex> hold(g_factoryLock);
  g_observerFactory = std::move(factory);
}

RcseService::RcseService(RcseAppWatcher* hubWatcher) : m_hubWatcher(hubWatcher) {
  constexpr const char* Method = "RcseService::RcseService";
  RCSE_TRACE_ENTRY(Method);
  RCSE_TRACE_TEXT(Method, "RCSe Service (Mw)");
  RCSE_TRACE_LINE(Method, "  file version   : " << RCSE_VERSION_MAJOR << ", " << RCSE_VERSION_MINOR << ", "
                                                 << RCSE_VERSION_PATCH << ", 0  (" << RCSE_VERSION_MAJOR << ", "
                                                 << RCSE_VERSION_MINOR << ", " << RCSE_VERSION_PATCH << ", 0)");
  RCSE_TRACE_LINE(Method, "  product version: " << RCSE_VERSION_MAJOR << "." << RCSE_VERSION_MINOR << "."
                                                 << RCSE_VERSION_PATCH << ".0  (" << RCSE_VERSION_MAJOR << ", "
                                                 << RCSE_VERSION_MINOR << ", " << RCSE_VERSION_PATCH << ", 0)");
  RCSE_TRACE_LINE(Method, "  build time     : " << __DATE__ << " " << __TIME__);
  RcseEventGate::Install(this);
  // Created before the capability monitor, which is given a raw pointer to it; the destructor
  // therefore releases it after that monitor.
  m_configuration = std::make_unique<RcseConfigurationMonitor>();
  m_chat = std::make_unique<RcseChatApplication>(RcseIpcDatapathSender::Instance());
  m_capabilityMonitor = std::make_unique<RcseCapabilityMonitor>(this, m_configuration.get());
  m_vs = std::make_unique<RcseVsApplication>(nullptr, RcseIpcDatapathSender::Instance(),
                                             RcseIpcDatapathSender::Instance());
  // The camera of outgoing video shares: the application's frames.
  VesmoVideoIn::install();
  // These pointers are borrowed: the service keeps ownership through its unique_ptr members. That
  // is why the destructor makes the observer quit before it releases any of these parts.
  const RcseObserverParts parts{this, m_chat.get(), m_vs.get(), m_capabilityMonitor.get(), m_configuration.get()};
  if (RcseObserverFactory factory = observerFactory()) {
    m_observer = factory(parts);
  } else {
    m_observer = SAL::adopt(static_cast<RcseObserverControl*>(
        new RcseObserver(parts.listener, parts.chat, parts.vs, parts.capabilityMonitor, parts.configuration)));
  }
  char guid[HubGuidBufferSize] = {};
  // The identifier saved in the file is handed to the configuration, from which UseBackGroundAgent
  // later takes it. If the file cannot be read, nothing is stored here.
  if (GetHubGuid(guid)) m_configuration->StoreHubGuid(guid);
  RCSE_TRACE_EXIT(Method);
}

RcseService::~RcseService() {
  RCSE_TRACE_ENTRY("RcseService::~RcseService");
  // A readiness report from here on initialises the observer no more.
  EndReadiness();
  // The observer ends first: its sign-out, and the report that it dropped
  // its stack, still reach the capability monitor and the application.
  if (m_observer) m_observer->quit();
  // Then the commands: closing waits for one in progress, and none reaches
  // the parts that go below.
  RcseIpcDatapath::GetInstance().Close();
  m_capabilityMonitor.reset();
  m_observer.clear();
  m_chat.reset();
  m_vs.reset();
  m_configuration.reset();
  RcseEventGate::Install(nullptr);
  RCSE_TRACE_EXIT("RcseService::~RcseService");
}

RcseConfigurationMonitor& RcseService::Configuration() { return *m_configuration; }

// A result of 1 only says that the capability monitor was started. The observer is initialised
// later, when OnCapabilityMonitorReady receives a positive report.
int32_t RcseService::Start() {
  RCSE_TRACE_ENTRY("RcseService::Start");
  {
    std::lock_guard<std::mutex> hold(m_readyLock);
    // Cleared before the capability monitor starts, because a ready report that finds the flag
    // still set does not initialise the observer.
    m_stopping = false;
  }
  // Commands can arrive from here on, before the observer exists for them. DataReceived then sends
  // them to the not-ready handler.
  RcseIpcDatapath::GetInstance().Open(this);
  m_configuration->Start();
  if (!m_capabilityMonitor->Start()) {
    RCSE_TRACE_TEXT("RcseService::Start", "Failed to start m_CapabilityMonitor");
    return 0;
  }
  RCSE_TRACE_TEXT("RcseService::Start", "m_CapabilityMonitor started. Now waiting it async");
  RCSE_TRACE_EXIT("RcseService::Start");
  return 1;
}

void RcseService::Stop() {
  RCSE_TRACE_ENTRY("RcseService::Stop");
  // The capability monitor still reports until it stops below: a readiness
  // report after the final DeInit must not initialise the observer again.
  EndReadiness();
  {
    // The host's stop and command 111 on a bridge thread may stop the
    // service at the same moment: the second waits until the first has
    // ended the observer and the monitors, then finds them ended. The
    // datapath is closed outside, since the host's close waits for the
    // command in progress, which may be that other Stop.
    std::lock_guard<std::mutex> hold(m_stopLock);
    if (m_observer) m_observer->DeInit(true);
    m_capabilityMonitor->Stop();
  }
  m_configuration->Stop();
  RcseIpcDatapath::GetInstance().Close();
  RCSE_TRACE_EXIT("RcseService::Stop");
}

void RcseService::EndReadiness() {
  // Taken under the readiness lock, so an Init in progress has returned and
  // the observer's end that follows ends its context.
  std::lock_guard<std::mutex> hold(m_readyLock);
  m_stopping = true;
}

// The lock is held while Init runs, which lets EndReadiness wait for an Init in progress.
// m_readyLock is not recursive, so Init must not lead back here or into EndReadiness on the same
// thread.
void RcseService::OnCapabilityMonitorReady(bool available) {
  RCSE_TRACE_ENTRY("RcseService::OnCapabilityMonitorReady");
  std::lock_guard<std::mutex> hold(m_readyLock);
  // After a successful Init further positive reports change nothing. A negative report still
  // passes this test and is announced as unregistered below.
  if (available && m_initialised) {
    RCSE_TRACE_EXIT("RcseService::OnCapabilityMonitorReady");
    return;
  }
  // Once the service has begun to end the observer it is not initialised
  // again: the report goes on as one whose Init was refused.
  if (available && !m_stopping && m_observer && m_observer->Init()) {
    m_initialised = true;
    RCSE_TRACE_EXIT("RcseService::OnCapabilityMonitorReady");
    return;
  }
  RCSE_TRACE_LINE("RcseService::OnCapabilityMonitorReady", "Service available=" << m_configuration->Enabled());
  SendLocalUnRegistered();
  RCSE_TRACE_EXIT("RcseService::OnCapabilityMonitorReady");
}

void RcseService::SendLocalUnRegistered() {
  // The reason is the bearer value, raised by 1000 when the connection value is 5: bearer 3 gives
  // 1003 with connection 5 and 3 otherwise. Only the chat part receives it.
  const int32_t reason = m_configuration->Bearer() + (m_configuration->Connection() == 5 ? 1000 : 0);
  m_chat->OnLocalUnRegistered(reason);
  m_vs->OnLocalUnRegistered();
}

void RcseService::OnRcseObserverInitialized(RcseObserverCommands* commands, RcseVsCommands* vsCommands,
                                            RcseObserverServices* services) {
  RCSE_TRACE_ENTRY("RcseService::OnRcseObserverInitialized");
  RCSE_TRACE_TEXT("RcseService::OnRcseObserverInitialized", "rcse service initialized");
  // DataReceived needs both this pointer and m_vsCommands before it uses Dispatch, so a command
  // that arrives between the two assignments of a first initialisation still takes the not-ready
  // path.
  m_commands = commands;
  m_vsCommands = vsCommands;
  m_vs->SetService(vsCommands);
  m_capabilityMonitor->OnRcseObserverInitialized(commands, vsCommands, services);
  // Started last, so that the service, m_vs and the capability monitor already hold the command
  // interfaces when the observer begins its work.
  if (m_observer) m_observer->Start();
  RCSE_TRACE_EXIT("RcseService::OnRcseObserverInitialized");
}

void RcseService::OnRcseObserverUnInitialized() {
  RCSE_TRACE_ENTRY("RcseService::OnRcseObserverUnInitialized");
  m_capabilityMonitor->OnRcseObserverUnInitialized();
  RCSE_TRACE_EXIT("RcseService::OnRcseObserverUnInitialized");
}

void RcseService::OnRcseObserverReady(bool registered) {
  RCSE_TRACE_LINE("RcseService::OnRcseObserverReady", "rcse service registered " << registered);
  m_capabilityMonitor->OnRcseObserverReady(registered ? 1 : 0);
}

void RcseService::ClientConnected() {
  // The pointer is loaded once, so the test and the call use the same value. While it is null the
  // report is dropped.
  if (RcseVsCommands* vs = m_vsCommands.load()) vs->ClientConnected();
}

void RcseService::ClientDisconnected() {
  if (RcseVsCommands* vs = m_vsCommands.load()) vs->ClientDisconnected();
}

bool RcseService::IsRcseHubAtForeground() {
  const bool foreground = RcseIpcDatapath::GetInstance().IsAppAtForeground();
  RCSE_TRACE_LINE("RcseService::IsRcseHubAtForeground", "RceHub at fg: " << foreground);
  return foreground;
}

// Running means at the foreground here: an application that runs in the background counts as not
// running, and the event gate treats it that way.
bool RcseService::IsAppRunning() {
  RCSE_TRACE_TEXT("RcseService::IsAppRunning", "!!!!!!!App Running Check!!!!!!!!!");
  const bool running = IsRcseHubAtForeground();
  RCSE_TRACE_LINE("RcseService::IsAppRunning", "App Running:" << running);
  return running;
}

// ---- Uplink command dispatch

void RcseService::DataReceived(CRcseRpcData& data) {
  constexpr const char* Method = "RcseService::DataReceived";
  RCSE_TRACE_ENTRY(Method);
  try {
    m_capabilityMonitor->EnsureWifi();
    const bool decoded = data.DecodeArgument() == 1;
    // The code is read even when decoding failed, because command 111 and the heartbeat below
    // depend on it alone.
    const int32_t code = static_cast<int32_t>(data.CommandName());
    if (decoded) {
      RCSE_TRACE_LINE(Method, "Command received from client is " << code);
    } else {
      RCSE_TRACE_TEXT(Method, "Failed to decode!!!");
    }
    // Handled ahead of the readiness test, so the restart works without a decoded argument and
    // without an observer.
    if (code == 111) {
      Stop();
      SkellanUtil::Restart();
    }
    // Each command that gets this far is passed on as a heartbeat, whatever its code and whether
    // or not it was decoded.
    if (m_hubWatcher) m_hubWatcher->OnHeartbeatReceived(code);
    // Stands in for the argument of a command that could not be decoded, so the handlers always
    // have a record to read. It must outlive the reference below, hence its place in this scope.
    IpcArgRecord empty;
    IRcseIpcArg& argument = decoded ? static_cast<IRcseIpcArg&>(data.Argument()) : empty;
    // A command that failed to decode takes the reduced path even when the observer is ready, so
    // Dispatch only sees decoded arguments.
    if (!decoded || !m_commands.load() || !m_vsCommands.load()) {
      RCSE_TRACE_TEXT(Method, "Service not fully ready");
      DataReceivedServiceNotReady(code, argument);
    } else {
      RCSE_TRACE_TEXT(Method, "Service ready to process all commands");
      Dispatch(code, argument);
    }
  } catch (...) {
    RCSE_TRACE_TEXT(Method, "CATHED EXCEPTION!");
  }
  RCSE_TRACE_EXIT(Method);
}

// Serves the few commands that can be met without the observer's interfaces, through the
// capability monitor, the language file and the shared folder. The remaining codes lead to the
// unregistered notice, so a request made too early is not simply ignored.
void RcseService::DataReceivedServiceNotReady(int32_t code, IRcseIpcArg& a) {
  constexpr const char* Method = "RcseService::DataReceivedServiceNotReady";
  RCSE_TRACE_ENTRY(Method);
  try {
    switch (code) {
      // The same code goes to the observer's OnApplicationStart in Dispatch. Without the
      // observer's interfaces, the capability monitor refreshes its connectivity and is told to
      // act instead.
      case 43:
        m_capabilityMonitor->RefreshConnectivity();
        m_capabilityMonitor->OnServiceReady();
        break;
      case 46:
        m_capabilityMonitor->QueryRoaming();
        break;
      case 48:
        SetHandsetLanguage(a.GetText4());
        break;
      case 49:
        m_capabilityMonitor->QueryServiceState();
        break;
      case 150:
        RCSE_TRACE_TEXT(Method, "Browsing shared folder");
        RcseSharingFileBrowsing::ListSelectedFolderContents(RcseIpcDatapathSender::Instance(), a.GetText3());
        break;
      case 152:
        RCSE_TRACE_TEXT(Method, "Copy selected file ");
        RcseSharingFileBrowsing::CopySelectedFile(RcseIpcDatapathSender::Instance(), a.GetText6());
        break;
      default:
        SendLocalUnRegistered();
        break;
    }
  } catch (...) {
    RCSE_TRACE_TEXT(Method, "CATHED EXCEPTION!");
  }
  RCSE_TRACE_EXIT(Method);
}

// Both command pointers must be set, since they are dereferenced here without a test; DataReceived
// checks them first. The traces carry the name of DataReceived, not of this method.
void RcseService::Dispatch(int32_t code, IRcseIpcArg& a) {
  constexpr const char* Method = "RcseService::DataReceived";
  RcseObserverCommands& o = *m_commands.load();
  RcseVsCommands& v = *m_vsCommands.load();
  RcseCapabilityMonitor& caps = *m_capabilityMonitor;
  switch (code) {
    case 1:
      // Text 23 selects the target: when it is present the message goes to that group chat, when
      // it is null to the single party in text 3. Code 5 makes the same choice.
      if (!a.GetText23()) {
        o.SendMessageW(a.GetText3(), a.GetText4(), a.GetNumber22());
      } else {
        o.SendGroupChatMessage(a.GetText23(), a.GetText4(), a.GetNumber22());
      }
      break;
    case 3: o.NotifyMessageRead(a.GetText3(), a.GetText5()); break;
    case 4: o.GoOffline(a.GetText3()); break;
    case 5:
      if (a.GetText23()) {
        o.NotifyGroupChatTyping(a.GetText23());
      } else {
        o.NotifyTyping(a.GetText3());
      }
      break;
    case 6: o.TransferFile(a.GetText3(), a.GetText6(), a.GetNumber22(), a.GetText12()); break;
    case 7: o.CancelFileTransfer(a.GetText23()); break;
    case 8: o.AcceptFileTransfer(a.GetText23(), a.GetText6()); break;
    case 9: caps.QueryCaps(a.GetText3()); break;
    case 10: v.ShareImage(a.GetText3(), a.GetText6(), a.GetNumber22(), a.GetText12()); break;
    case 11: v.AcceptImageShare(a.GetText23(), a.GetText6()); break;
    case 12: v.CancelImageShare(a.GetText23()); break;
    case 13:
      RCSE_TRACE_TEXT(Method, "Contacts added, get list of contacts from client");
      caps.ContactsAdded(listText(a));
      break;
    case 14:
      RCSE_TRACE_TEXT(Method, "Contacts deleted, get list of contacts from client");
      caps.ContactsDeleted(listText(a));
      break;
    case 15: o.RejectFileTransfer(a.GetText23()); break;
    case 16: o.EstablishGroupChat(listText(a), a.GetText4(), a.GetNumber22(), a.GetText3()); break;
    case 17: o.AcceptGroupChat(a.GetText23()); break;
    case 18: o.AddParticipantsToGroupChat(a.GetText23(), listText(a)); break;
    case 19: o.TerminateGroupChatSession(a.GetText23()); break;
    case 20: o.RejectGroupChat(a.GetText23()); break;
    case 21: o.AddToBlockedList(a.GetText3()); break;
    case 22: o.RemoveFromBlockedList(a.GetText3()); break;
    case 23: o.QueryLocalRegistration(); break;
    case 24: caps.QueryCallState(); break;
    case 25: v.ShareVideo(a.GetText3(), a.GetNumber22()); break;
    case 26: v.AcceptVideoShare(a.GetText23()); break;
    case 27: v.TerminateVideoShare(a.GetText23()); break;
    case 28: v.RejectVideoShare(a.GetText23()); break;
    case 29: RCSE_TRACE_TEXT(Method, "Start application command from client. Depricated!!"); break;
    case 30: v.RejectImageShare(a.GetText23()); break;
    case 31: o.AcceptEndUserConfirmation(a.GetText5(), a.GetText4()); break;
    case 32: o.DeclineEndUserConfirmation(a.GetText5(), a.GetText4()); break;
    case 33: o.DismissEndUserConfirmation(a.GetText5(), a.GetText4()); break;
    // The eight codes share one call, and the code itself is passed along so that the capability
    // monitor can tell the window states apart.
    case 34: case 35: case 36: case 37: case 38: case 39: case 40: case 41:
      caps.NotifyWindowStatus(a.GetText3(), code);
      break;
    case 42:
      RCSE_TRACE_TEXT(Method, "Hang up call");
      caps.HangUpCall();
      break;
    case 43: o.OnApplicationStart(); break;
    case 44: o.AcceptEndUserAgreement(); break;
    case 45: o.RejectEndUserAgreement(); break;
    case 46: caps.QueryRoaming(); break;
    case 47: o.RejoinGroupChat(a.GetNumber22(), a.GetText24()); break;
    case 48: SetHandsetLanguage(a.GetText4()); break;
    case 49: caps.QueryServiceState(); break;
    case 107: caps.GetCurrentCaps(a.GetText3()); break;
    case 112: o.NotifyMessageReadSilent(a.GetText3(), a.GetText5()); break;
    case 150:
      RCSE_TRACE_TEXT(Method, "Browsing shared folder");
      RcseSharingFileBrowsing::ListSelectedFolderContents(RcseIpcDatapathSender::Instance(), a.GetText3());
      break;
    case 152:
      RCSE_TRACE_TEXT(Method, "Copy selected file ");
      RcseSharingFileBrowsing::CopySelectedFile(RcseIpcDatapathSender::Instance(), a.GetText6());
      break;
    case 1052: o.SuppressGroupChatNotifications(a.GetText23()); break;
    case 1053: o.UnSuppressGroupChatNotifications(a.GetText23()); break;
    case 2050:
    // The braces give the location its own scope; without them the later case labels would jump
    // past its initialisation, which C++ does not allow. Code 2050 addresses a single party by
    // text 3, code 2064 a group by text 23.
    case 2064: {
      const RcseLocation l(a);
      const int32_t expiry = expiryOf(l);
      if (code == 2050) {
        o.ShareLocation(a.GetText3(), a.GetText4(), l.Latitude(), l.Longitude(), double(l.Radius()), expiry,
                        a.GetNumber8(), a.GetNumber22());
      } else {
        o.ShareLocationToGroup(a.GetText23(), a.GetText4(), l.Latitude(), l.Longitude(), double(l.Radius()), expiry,
                               a.GetNumber8(), a.GetNumber22());
      }
      break;
    }
    case 2051:
      o.DownloadDeferredFile(a.GetText23(), a.GetText3(), a.GetText6(), a.GetText4(), a.GetText5(), a.GetNumber19());
      break;
    case 2053: o.ResumeFileTransfer(a.GetText23(), a.GetText12()); break;
    case 2055: v.SetSendingRotation(a.GetNumber8()); break;
    case 2056: o.MsisdnProvided(); break;
    case 2057: o.NotifyGroupChatMessageRead(a.GetText23(), a.GetText3(), a.GetText5()); break;
    case 2058: o.CancelGroupChatMessage(a.GetText23(), a.GetText5()); break;
    case 2059: o.TransferGroupChatFile(a.GetText3(), a.GetText6(), a.GetNumber22(), a.GetText12()); break;
    case 2060: o.QueryAllGroupChats(); break;
    case 2061: o.QueryGroupChat(a.GetText23()); break;
    case 2062: o.CancelChatMessage(a.GetText3(), a.GetText5()); break;
    case 2065: o.AcceptInCallLocationShare(a.GetText5()); break;
    case 2066: o.RejectInCallLocationShare(a.GetText5()); break;
    default: RCSE_TRACE_TEXT(Method, "Unknown command"); break;
  }
}

// ---- Event gate

RcseService::EventClass RcseService::ClassOf(int32_t code) {
  switch (code) {
    case 50: case 51: case 53: case 55: case 56: case 58: case 59: case 61: case 62: case 66: case 67: case 68:
    case 70: case 73: case 74: case 75: case 76: case 77: case 78: case 79: case 82: case 85: case 86: case 87:
    case 88: case 89: case 91: case 92: case 93: case 95: case 1015: case 1016: case 1022: case 1024: case 1027:
    case 1030: case 1040: case 1041: case 1042: case 1043: case 1047: case 1054:
      return EventClass::Attention;
    case 1028: case 1029:
      return EventClass::LowPriority;
    case 52: case 54: case 57: case 60: case 64: case 65: case 69: case 71: case 72: case 80: case 81: case 83:
    case 84: case 90: case 94: case 96: case 97: case 98: case 99: case 100: case 151: case 153: case 1012:
    case 1013: case 1014: case 1020: case 1026: case 1044: case 1045: case 1046: case 1055: case 1056: case 1057:
      return EventClass::ForegroundOnly;
    default:
      break;
  }
  // Reached only by codes the switch did not list. 1008 becomes Attention and 1050 ForegroundOnly,
  // while 1012 and 1054, just outside these ranges, have been settled above.
  if (code >= 1006 && code <= 1011) return EventClass::Attention;
  if ((code >= 1001 && code <= 1005) || (code >= 1048 && code <= 1053)) return EventClass::ForegroundOnly;
  return EventClass::Always;
}

// Selects the events for which UseBackGroundAgent proposes a notification. OkToProceed asks it
// only about Attention events, so a code added here has an effect there only if ClassOf puts it in
// that class.
bool RcseService::IsNotifying(int32_t code) {
  switch (code) {
    case 53: case 55: case 58: case 61: case 74: case 87: case 1024: case 1027: case 1040: case 1054:
      return true;
    default:
      return false;
  }
}

// Returns whether the event may be sent now. useBackgroundAgent is always set, and it can become
// non-zero only for an Attention event that finds the application away from the foreground.
bool RcseService::OkToProceed(RcseIpcCommandEvent& event, int32_t& useBackgroundAgent) {
  constexpr const char* Method = "RcseService::OkToProceed";
  RCSE_TRACE_ENTRY(Method);
  const int32_t code = event.Code();
  RCSE_TRACE_TEXT(Method, "!!!!!!!!Gate keeper !!!!!!!!!");
  RCSE_TRACE_LINE(Method, "Gate keeper: request for event " << code);
  useBackgroundAgent = 0;
  const std::string imsi = m_configuration->Imsi();
  if (imsi.empty() && code != 100) RCSE_TRACE_TEXT(Method, "Gate keeper: NO SIM!. NO PROCEED");
  bool proceed = true;
  switch (ClassOf(code)) {
    case EventClass::Attention:
      RCSE_TRACE_TEXT(Method, "Gate keeper: Requires attention. OK to proceeed");
      if (!IsAppRunning()) {
        RCSE_TRACE_TEXT(Method, "Gate keeper: UI not available. Lets use OBA");
        useBackgroundAgent = UseBackGroundAgent(event);
        // An answer of 0 holds the event back; any other value lets it go out and is also handed
        // to the caller.
        proceed = useBackgroundAgent != 0;
      }
      break;
    case EventClass::LowPriority:
      if (!IsAppRunning()) {
        RCSE_TRACE_TEXT(Method, "Gate keeper: UI not available. Store to low priority queue");
        // The event goes to the file instead of the client, so the gate refuses it for now.
        SaveEventToLowPriorityQueue(event);
        proceed = false;
      }
      break;
    case EventClass::ForegroundOnly:
      // Without the application at the foreground these events are refused and, unlike the low
      // priority ones, not stored.
      proceed = IsAppRunning();
      RCSE_TRACE_LINE(Method, "Gate keeper: OK to proceed, if UI is available = " << proceed);
      break;
    case EventClass::Always:
      break;
  }
  RCSE_TRACE_LINE(Method, "Gate keeper: " << proceed << " (1=ok/0=nok) to proceed for event " << code);
  RCSE_TRACE_EXIT(Method);
  return proceed;
}

// Works out a proposal of 1 or 0 from the event code, the blocked list and the group chat setting,
// then lets the hub watcher, if there is one, give the final answer. OkToProceed drops the event
// when the result is 0.
int32_t RcseService::UseBackGroundAgent(RcseIpcCommandEvent& event) {
  constexpr const char* Method = "RcseService::UseBackGroundAgent";
  RCSE_TRACE_ENTRY(Method);
  const int32_t code = event.Code();
  IpcArgRecord& record = event.Record();
  bool notify = IsNotifying(code);
  // Code 1027 skips the blocked list; for the other notifying codes the party in text 3 is looked
  // up there.
  if (notify && code != 1027) {
    // Without the observer's commands nobody is known to be blocked.
    RcseObserverCommands* commands = m_commands.load();
    notify = !(commands && commands->IsBlocked(record.GetText3()));
  }
  if (notify && code == 53) {
    RCSE_TRACE_TEXT(Method, "Checking if group chat notification is suppressed...");
    // Bit 8 of number 8 marks a suppressed group chat: 12 & 8 is 8, so no notification is
    // proposed, while 4 & 8 is 0 and one is. Only code 53 is tested for it.
    notify = (record.GetNumber8() & 8) == 0;
    RCSE_TRACE_LINE(Method, "Group Chat Notification is " << notify << " (0=Suppressed/1=Not Suppressed)");
  }
  // The record keeps only the pointer, and the event is encoded again after
  // the gate: the identifier is kept by the event.
  std::string hubGuid = m_configuration->GetHubGuid();
  // The identifier is added only when a notification is proposed; otherwise text 2 of the record
  // stays as it was.
  if (notify) record.SetText2(event.KeepText(std::move(hubGuid)));
  int32_t answer = notify ? 1 : 0;
  // The watcher receives the proposal and its return value replaces it, so it may turn a 1 into a
  // 0 or the reverse. Without a watcher the proposal stands.
  if (m_hubWatcher) answer = m_hubWatcher->WaitForHeartbeat(event, m_configuration->Imsi().c_str(), answer);
  RCSE_TRACE_EXIT(Method);
  return answer;
}

// Appends the event's text as a line to a file that belongs to the current IMSI. With an empty
// path or an empty text nothing is written and no failure is traced.
void RcseService::SaveEventToLowPriorityQueue(RcseIpcCommandEvent& event) {
  constexpr const char* Method = "RcseService::SaveEventToLowPriorityQueue";
  RCSE_TRACE_ENTRY(Method);
  const std::string path = RcseHubWatcher::ImsiFilePath(m_configuration->Imsi().c_str(), "_lowprio_events.txt");
  const int32_t length = event.Record().TextLength();
  if (!path.empty() && length > 0 &&
      !RcseHubWatcher::AppendTextLine(path, event.Record().Text(), static_cast<size_t>(length))) {
    // A failed write is only traced. The caller refuses the event either way, so it is then
    // neither sent nor kept.
    RCSE_TRACE_LINE(Method, "Failed to open low priority bg events file, err = " << errno);
  }
  RCSE_TRACE_EXIT(Method);
}

// ---- Hub identifier and language files

namespace {

// One of the hub's small text files read into the caller's buffer, traced
// as "<what> from file <text>".
bool readTracedWideFile(const char* method, const char* name, const char* what, char* out, size_t size) {
  // On failure the caller's buffer is left as it was, so callers must check the result or clear
  // the buffer beforehand, as the constructor does.
  RCSE_TRACE_ENTRY(method);
  const bool ok = readWideFile(name, out, size);
  if (ok) RCSE_TRACE_LINE(method, what << " from file " << out);
  RCSE_TRACE_EXIT(method);
  return ok;
}

// One of the hub's small text files written, traced as "<what>: <text>"; no
// text, no file.
bool writeTracedWideFile(const char* method, const char* name, const char* what, const char* text) {
  // Null leaves the existing file alone and returns false. An empty string is still written, as
  // 100 zero bytes, and so clears the stored text.
  if (!text) return false;
  RCSE_TRACE_LINE(method, what << ": " << text);
  return writeWideFile(name, text);
}

}  // namespace

// The buffer is taken as a reference to an array, so sizeof gives its full size; with a plain
// pointer it would give the size of the pointer.
bool RcseService::GetHubGuid(char (&out)[HubGuidBufferSize]) {
  return readTracedWideFile("RcseService::GetHubGuid", "hubguid.txt", "Hub guid", out, sizeof out);
}

// Changes only the file. The configuration is given the identifier in the constructor, not here.
bool RcseService::SetHubGuid(const char* text) {
  return writeTracedWideFile("RcseService::SetHubGuid", "hubguid.txt", "Hub guid", text);
}

bool RcseService::GetHandsetLanguage(char (&out)[LanguageBufferSize]) {
  return readTracedWideFile("RcseService::GetHandsetLanguage", "hublang.txt", "Handset language", out, sizeof out);
}

// Command 48 leads here from both command handlers, so the language can be saved before the
// observer is ready. They ignore the result, which leaves a failed write visible only in the
// trace, if at all.
bool RcseService::SetHandsetLanguage(const char* text) {
  return writeTracedWideFile("RcseService::SetHandsetLanguage", "hublang.txt", "Handset language", text);
}
