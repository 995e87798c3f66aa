/*
 * Holds the current phone-side configuration and shares it between threads: getters copy from it
 * and stores change it under m_lock. A change that observers must see starts with
 * CloneCurrentConfiguration, which takes the change lock and m_lock and hands out a working copy,
 * and ends with FireConfigurationChange on the same thread, which installs the copy, frees m_lock
 * and tells the observers the previous values. The observer list has a separate lock, which Notify
 * releases before each callback. Commands from the IPC data path arrive in DataReceived, and a
 * new-settings command goes through that same change cycle.
 */
#include "RcseService/RcseConfigurationMonitor.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "Platform/DataRoot.h"
#include "RcseService/RcseConfigWriter.h"
#include "RcseService/RcseConfigurationFile.h"
#include "RcseService/RcseIpcDatapath.h"
#include "RcseService/RcseObserverInterfaces.h"
#include "RcseService/RcseService.h"
#include "RcseService/RcseTrace.h"
#include "RcseService/RcseTraceScope.h"
#include "RcseService/RcseUtil.h"
#include "SAL/OS/Device.h"

#ifndef RCSE_VERSION_MAJOR
// Used when the build gives no version. Only the major number is tested, so a build that defines
// it must define the other three as well.
#define RCSE_VERSION_MAJOR 0
#define RCSE_VERSION_MINOR 0
#define RCSE_VERSION_PATCH 0
#define RCSE_VERSION_TWEAK 0
#endif

namespace {

constexpr const char* Class = "RcseConfigurationMonitor::";

std::string method(const char* name) { return std::string(Class) + name; }
void trace(const char* name, const std::string& text) {
  // The temporary name lives until the whole statement ends, so its pointer stays valid during
  // Write. The caller has built the text argument even when tracing is off.
  if (RcseTrace::Enabled()) RcseTrace::Write(method(name).c_str(), text + "\n");
}

std::string sharedFile(const char* name) {
  return Platform::folderPathWithSlash(Platform::Folder::Shared) + name;
}

// The settings file a command names, when it lies inside the shared folder
// (an absolute path must begin with the shared folder's path).
std::string settingsPathInShared(const std::string& requested) {
  std::string relative = requested;
  if (!relative.empty() && relative[0] == '/') {
    const std::string shared = Platform::folderPathWithSlash(Platform::Folder::Shared);
    // The shared path ends in a slash, so a folder whose name merely begins alike does not match:
    // with "/a/shared/", the request "/a/shared2/x" is refused and "/a/shared/x" becomes "x".
    if (relative.compare(0, shared.size(), shared) != 0) return std::string();
    relative = relative.substr(shared.size());
  }
  // Relative requests come here unchanged. The caller takes an empty answer as a refusal.
  return Platform::resolveUnder(Platform::Folder::Shared, relative);
}

}  // namespace

// Builds the first configuration in a fixed order: defaults, the two settings files, then the
// handset language. Nobody is notified of these stores. An exception while the files are read is
// traced and construction goes on with the values stored so far.
RcseConfigurationMonitor::RcseConfigurationMonitor() : m_current(&m_dictionary) {
  RcseTraceScope scope("RcseConfigurationMonitor::RcseConfigurationMonitor");
  {
    SAL::MutexLock hold(m_lock);
    m_current.StorePcapTracing(false);
  }
  {
    SAL::MutexLock hold(m_observerLock);
    // Room made in advance, not a limit: the list grows past it when needed.
    m_observers.reserve(10);
  }
  try {
    ReadSettings(0);
    // Works on the same record as the read before it, so a value that both store ends up as this
    // one left it.
    ReadSettings(1);
    trace("RcseConfigurationMonitor", "Forgetting MSISDN at startup");
    SAL::MutexLock hold(m_lock);
    // Comes after both files, so a number stored by them does not survive the start.
    m_current.StoreMSISDN("");
  } catch (...) {
    trace("RcseConfigurationMonitor", "EXECPTION CATCHED in RcseConfigurationMonitor constructor");
  }
  char language[RcseService::LanguageBufferSize] = {};
  if (RcseService::GetHandsetLanguage(language)) {
    trace("RcseConfigurationMonitor", "Got lang = \"" + std::string(language) + "\"");
    // Called outside the blocks that hold m_lock, because this store takes the lock itself and
    // then calls into the stack.
    StoreHandsetLanguage(language);
  }
  trace("RcseConfigurationMonitor", GetPcapTracing() ? "Enable tracing!!" : "Disable tracing!!");
  PrintConfiguration();
}

RcseConfigurationMonitor::~RcseConfigurationMonitor() = default;

// Hands this object to the data path, so it must stay alive until Stop has closed the path.
int RcseConfigurationMonitor::Start() {
  RcseTraceScope scope("RcseConfigurationMonitor::Start");
  RcseIpcDatapath::GetInstance().Open(this);
  return 1;
}

void RcseConfigurationMonitor::Stop() {
  RcseTraceScope scope("RcseConfigurationMonitor::Stop");
  RcseIpcDatapath::GetInstance().Close();
}

// The getters: a copy taken under the lock.
#define RCSE_CONFIG_GETTER(type, name)          \
  type RcseConfigurationMonitor::name() {       \
    SAL::MutexLock hold(m_lock);                \
    return m_current.name();                    \
  }
// Each getter locks for itself, so two calls in a row can see different configurations when a
// change is installed between them. A caller that needs values that belong together has to take
// them from one record, as a clone or a snapshot of one gives them.
RCSE_CONFIG_GETTER(int32_t, GetWLANUsage)
RCSE_CONFIG_GETTER(std::string, GetIdentity)
RCSE_CONFIG_GETTER(std::string, GetProxyAddress)
RCSE_CONFIG_GETTER(bool, Roaming)
RCSE_CONFIG_GETTER(int32_t, Bearer)
RCSE_CONFIG_GETTER(int32_t, Connection)
RCSE_CONFIG_GETTER(bool, Enabled)
RCSE_CONFIG_GETTER(bool, UseWhileRoaming)
RCSE_CONFIG_GETTER(bool, GetAutomaticallyAccept)
RCSE_CONFIG_GETTER(std::u16string, GetAccessPointName)
RCSE_CONFIG_GETTER(std::string, Imsi)
RCSE_CONFIG_GETTER(int32_t, GetProvisionType)
RCSE_CONFIG_GETTER(std::string, GetMccMnc)
RCSE_CONFIG_GETTER(std::string, GetAutoconfigUrl)
RCSE_CONFIG_GETTER(int32_t, GetCellularSystem)
RCSE_CONFIG_GETTER(int32_t, GetPcapTracing)
RCSE_CONFIG_GETTER(std::string, GetHubGuid)
RCSE_CONFIG_GETTER(std::string, GetHandsetLanguage)
RCSE_CONFIG_GETTER(std::string, GetAllowedFileTypes)
RCSE_CONFIG_GETTER(int32_t, GetMaxToastAdvertisementPerCall)
RCSE_CONFIG_GETTER(std::string, GetServiceVersion)
RCSE_CONFIG_GETTER(std::string, GetClientVersion)
RCSE_CONFIG_GETTER(std::string, GetUserAgent)
RCSE_CONFIG_GETTER(std::string, GetHandsetSwVersion)
RCSE_CONFIG_GETTER(std::string, GetHandsetModel)
RCSE_CONFIG_GETTER(std::string, GetHandsetVendor)
RCSE_CONFIG_GETTER(std::string, GetNotAllowedFileTypes)
RCSE_CONFIG_GETTER(RcseBearerAddresses, GetCellularAddresses)
RCSE_CONFIG_GETTER(RcseBearerAddresses, GetWifiAddresses)
RCSE_CONFIG_GETTER(std::string, Msisdn)
RCSE_CONFIG_GETTER(std::string, Otp)
RCSE_CONFIG_GETTER(std::string, NickName)
RCSE_CONFIG_GETTER(std::string, SimMsisdn)
RCSE_CONFIG_GETTER(bool, GetValidateSMSPort)
RCSE_CONFIG_GETTER(int32_t, GetSimSlotInUse)
RCSE_CONFIG_GETTER(std::string, GetIMEI)
#undef RCSE_CONFIG_GETTER

// The plain stores: the current record's store under the lock.
#define RCSE_CONFIG_STORE(type, name)                  \
  void RcseConfigurationMonitor::name(type value) {    \
    SAL::MutexLock hold(m_lock);                       \
    m_current.name(value);                             \
  }
RCSE_CONFIG_STORE(int32_t, StoreWLANUsage)
RCSE_CONFIG_STORE(bool, StoreRoaming)
RCSE_CONFIG_STORE(int32_t, StoreConnection)
RCSE_CONFIG_STORE(const char16_t*, StoreAccessPointName)
RCSE_CONFIG_STORE(const char*, StoreAutoconfigUrl)
RCSE_CONFIG_STORE(int32_t, StoreCellularSystem)
RCSE_CONFIG_STORE(bool, StorePcapTracing)
RCSE_CONFIG_STORE(const char*, StoreHubGuid)
RCSE_CONFIG_STORE(const char*, StoreAllowedFileTypes)
RCSE_CONFIG_STORE(int32_t, StoreMaxToastAdvertisementPerCall)
RCSE_CONFIG_STORE(const char*, StoreServiceVersion)
RCSE_CONFIG_STORE(const char*, StoreNotAllowedFileTypes)
RCSE_CONFIG_STORE(const char*, StoreMSISDN)
RCSE_CONFIG_STORE(const char*, StoreOTP)
RCSE_CONFIG_STORE(int32_t, StoreProvisionType)
#undef RCSE_CONFIG_STORE

void RcseConfigurationMonitor::StoreIdentity(const char* text) {
  // Null keeps the identity already stored; an empty text is the way to clear it.
  if (!text) {
    trace("StoreIdentity", "identity is NULL");
    return;
  }
  SAL::MutexLock hold(m_lock);
  m_current.StoreIdentity(text);
  trace("StoreIdentity", "identity " + std::string(text) + " saved");
}

void RcseConfigurationMonitor::StoreProxyAddress(const char* text) {
  // As with the identity, null keeps the old address and an empty text clears it.
  if (!text) {
    trace("StoreProxyAddress", "proxy address is NULL");
    return;
  }
  SAL::MutexLock hold(m_lock);
  m_current.StoreProxyAddress(text);
}

void RcseConfigurationMonitor::StoreBearer(int32_t value) {
  SAL::MutexLock hold(m_lock);
  // The raw value has to be stored first, because Bearer() looks at it to tell Wi-Fi from the
  // rest. With the LTE system, 35 is stored, Bearer() answers 40 and 40 replaces it; 100 stays
  // 100.
  m_current.StoreBearer(value);
  // A cellular value becomes the one the cellular system gives.
  m_current.StoreBearer(m_current.Bearer());
}

void RcseConfigurationMonitor::StoreBearerAddresses(const RcseBearerAddresses& cellular,
                                                    const RcseBearerAddresses& wifi) {
  // Both sets change under one hold, so a record cloned by another thread has the old pair or the
  // new one, not a mix.
  SAL::MutexLock hold(m_lock);
  m_current.CellularAddresses = cellular;
  m_current.WifiAddresses = wifi;
}

void RcseConfigurationMonitor::StoreHandsetLanguage(const char* text) {
  // A longer text is ignored whole instead of being cut: "en-US" with its 5 bytes is stored, while
  // one of 10 bytes leaves the old language in both the record and the stack.
  if (!text || std::strlen(text) > 9) return;
  {
    SAL::MutexLock hold(m_lock);
    m_current.StoreHandsetLanguage(text);
  }
  trace("StoreHandsetLanguage", "STORED " + std::string(text) + " to config");
  // Outside the block above, so this store does not keep m_lock during the call into the stack.
  RcseStack::StoreHandsetLanguage(text);
  trace("StoreHandsetLanguage", "STORED " + std::string(text) + " for stack");
}

void RcseConfigurationMonitor::StoreNickName(const char* text) {
  // Decoded before the lock is taken, so other threads wait only for the store itself.
  const std::string decoded = SafeDecodeString(text);
  SAL::MutexLock hold(m_lock);
  m_current.StoreNickName(decoded.c_str());
}

void RcseConfigurationMonitor::StoreSIMMSISDN(const char* text) {
  // A std::string cannot be made from null, so the trace shows an empty text; the record gets the
  // pointer as it came.
  trace("StoreSIMMSISDN", "SimMsisdn: " + std::string(text ? text : ""));
  SAL::MutexLock hold(m_lock);
  m_current.StoreSIMMSISDN(text);
}

void RcseConfigurationMonitor::StoreValidateSMSPort(bool value) {
  trace("StoreValidateSMSPort", "validate SMS port: " + std::to_string(value));
  SAL::MutexLock hold(m_lock);
  m_current.StoreValidateSMSPort(value);
}

void RcseConfigurationMonitor::StoreSimSlotInUse(int32_t value) {
  trace("StoreSimSlotInUse", "SimSlotInUse: " + std::to_string(value));
  SAL::MutexLock hold(m_lock);
  m_current.StoreSimSlotInUse(value);
}

void RcseConfigurationMonitor::StoreIMSI(const char* text) {
  std::string stored;
  {
    SAL::MutexLock hold(m_lock);
    m_current.StoreIMSI(text);
    // Read back under the same hold, so the stack and the trace get the text as the record keeps
    // it, cut to its field, and not a value another thread stored in between. The call into the
    // stack follows once this hold has ended. The MCC/MNC, IMEI and operator MCC/MNC stores work
    // the same way.
    stored = m_current.Imsi();
  }
  RcseStack::StoreIMSI(stored.c_str());
  trace("StoreIMSI", "IMSI=" + stored);
}

void RcseConfigurationMonitor::StoreMccMnc(const char* text) {
  std::string stored;
  {
    SAL::MutexLock hold(m_lock);
    m_current.StoreMccMnc(text);
    stored = m_current.GetMccMnc();
  }
  trace("StoreMccMnc", "MccMnc: " + stored);
  RcseStack::StoreMccMnc(stored.c_str());
}

void RcseConfigurationMonitor::StoreIMEI(const char* text) {
  std::string stored;
  {
    SAL::MutexLock hold(m_lock);
    m_current.StoreIMEI(text);
    stored = m_current.GetIMEI();
  }
  trace("StoreIMEI", "IMEI: " + stored);
  RcseStack::StoreIMEI(stored.c_str());
}

void RcseConfigurationMonitor::StoreOpMccMnc(const char* text) {
  std::string stored;
  {
    SAL::MutexLock hold(m_lock);
    m_current.StoreOpMccMnc(text);
    // Taken from the field directly, as the configuration interface has no getter for it.
    stored = m_current.OpMccMnc;
  }
  trace("StoreOpMccMnc", "OpMccMnc: " + stored);
  RcseStack::StoreOpMccMnc(stored.c_str());
}

// Null and an observer already in the list are ignored, so an observer is called once per notice
// and a single removal is enough.
void RcseConfigurationMonitor::AddConfigurationObserver(RcseConfigurationObserver* observer) {
  if (!observer) return;
  SAL::MutexLock hold(m_observerLock);
  for (RcseConfigurationObserver* known : m_observers)
    if (known == observer) return;
  trace("AddConfigurationObserver", "Not found. ADD");
  m_observers.push_back(observer);
}

void RcseConfigurationMonitor::RemoveConfigurationObserver(RcseConfigurationObserver* observer) {
  SAL::MutexLock hold(m_observerLock);
  const auto it = std::find(m_observers.begin(), m_observers.end(), observer);
  if (it == m_observers.end()) return;
  trace("RemoveConfigurationObserver", "Found. REMOVE");
  m_observers.erase(it);
  // A notice another thread has begun may still be on its way to it: the
  // observer may go away once this returns, so the notices in progress end
  // first (this thread's own skip it from now on).
  const std::thread::id self = std::this_thread::get_id();
  // This thread's own entries do not count, or an observer removing itself from its callback would
  // wait for itself forever. The wait gives up m_observerLock, which the notifying thread needs to
  // take its entry out. A caller must not hold any other lock that a running callback may want,
  // since neither side could then go on.
  while (std::any_of(m_notifiers.begin(), m_notifiers.end(), [self](std::thread::id id) { return id != self; }))
    m_notified.wait(m_observerLock);
}

// Calls the observers one after another from a copy of the list, so a callback may add or remove
// observers without upsetting the loop; one added meanwhile is first told of the next notice.
// While it runs, the thread's id stands in m_notifiers, which is what RemoveConfigurationObserver
// waits on.
template <typename Call>
void RcseConfigurationMonitor::Notify(const Call& call) {
  std::vector<RcseConfigurationObserver*> observers;
  {
    SAL::MutexLock hold(m_observerLock);
    observers = m_observers;
    m_notifiers.push_back(std::this_thread::get_id());
  }
  // Takes the id out and wakes the waiting removers even when a callback throws. A notice started
  // from inside a callback lists the same id twice, so exactly one entry is erased per notice.
  struct Done {
    RcseConfigurationMonitor& monitor;
    ~Done() {
      SAL::MutexLock hold(monitor.m_observerLock);
      auto& notifiers = monitor.m_notifiers;
      notifiers.erase(std::find(notifiers.begin(), notifiers.end(), std::this_thread::get_id()));
      monitor.m_notified.broadcast();
    }
  } done{*this};
  for (RcseConfigurationObserver* observer : observers) {
    {
      // One removed since the list was taken is told no more.
      SAL::MutexLock hold(m_observerLock);
      // The lock is free again before the call. If another thread removes the observer in that
      // gap, its removal waits because this thread is still listed, so the pointer stays good
      // until the callback returns.
      if (std::find(m_observers.begin(), m_observers.end(), observer) == m_observers.end()) continue;
    }
    call(observer);
  }
}

// Returns with both locks held, so each clone needs its FireConfigurationChange, or other threads
// stay blocked on their stores and getters. The change lock is always taken before m_lock. There
// is a single working record: a second clone before the first is fired would overwrite it.
RcseConfigurationInterface* RcseConfigurationMonitor::CloneCurrentConfiguration() {
  m_changeLock.lock();
  // Counts the changes nested on this thread, such as one that an observer starts from its
  // callback while the outer change still holds the change lock.
  ++m_changeDepth;
  m_changeOwner.store(std::this_thread::get_id());
  // Held until the change is installed: the install replaces the whole
  // record, so a store on another thread meanwhile would be lost.
  m_lock.lock();
  m_working = m_current;
  return &m_working;
}

// The change lock is held from CloneCurrentConfiguration on; a call on a
// thread that does not hold it changes nothing (the analysis cannot see
// that test).
void RcseConfigurationMonitor::FireConfigurationChange(RcseConfigurationInterface* record)
    SAL_NO_THREAD_SAFETY_ANALYSIS {
  RcseTraceScope scope("RcseConfigurationMonitor::FireConfigurationChange");
  // Can be compared without a lock: a thread's id gets in here only through its own
  // CloneCurrentConfiguration, so a match means that this thread has a change open.
  if (m_changeOwner.load() != std::this_thread::get_id()) {
    trace("FireConfigurationChange", "no change in progress on this thread");
    return;
  }
  // Leaves the change lock however the observers return.
  struct Release {
    RcseConfigurationMonitor& monitor;
    ~Release() SAL_NO_THREAD_SAFETY_ANALYSIS {
      // The owner is cleared before the unlock; afterwards it could wipe out the id the next owner
      // has just stored. An inner change leaves the count above 0 and the owner in place for the
      // outer one.
      if (--monitor.m_changeDepth == 0) monitor.m_changeOwner.store(std::thread::id());
      monitor.m_changeLock.unlock();
    }
  } release{*this};

  Configuration previous(&m_dictionary);
  {
    // This thread still holds m_lock from CloneCurrentConfiguration and locks it a second time
    // here, which relies on a mutex that its owner may lock again. The block gives back just this
    // second hold.
    SAL::MutexLock hold(m_lock);
    previous = m_current;
    // The old values are saved first, as the assignment replaces the whole record. Null or a
    // record of another type installs nothing, but the locks are still released and the observers
    // still told.
    if (auto* installed = dynamic_cast<Configuration*>(record)) m_current = *installed;
  }
  // The lock CloneCurrentConfiguration kept: stores wait no longer.
  m_lock.unlock();
  const RcseConfigurationSnapshot before = RcseConfigurationSnapshot::Of(previous);
  // Observers receive the values from before the change; the new ones are already installed and
  // can be read through the getters. Notify runs to its end on this thread, so the captured
  // reference stays valid.
  Notify([&before](RcseConfigurationObserver* observer) { observer->OnConfigurationChanged(before); });
}

// Touches neither the record nor the change lock, so it may run while another thread is giving out
// a configuration change.
void RcseConfigurationMonitor::FireRegistrationChange(int32_t oldState, int32_t newState) {
  RcseTraceScope scope("RcseConfigurationMonitor::FireRegistrationChange");
  trace("FireRegistrationChange", " State " + std::to_string(oldState) + " => " + std::to_string(newState));
  Notify([oldState, newState](RcseConfigurationObserver* observer) {
    observer->OnRegistrationChanged(oldState, newState);
  });
}

void RcseConfigurationMonitor::WriteConfiguration() {
  RcseTraceScope scope("RcseConfigurationMonitor::WriteConfiguration");
  // Held until the file is written, so the header and the writer's values are not mixed with a
  // store from another thread. The writer runs under this lock and must not wait for a thread that
  // needs it.
  SAL::MutexLock hold(m_lock);
  RcseConfigurationHeader header;
  header.imsi = m_current.Imsi();
  header.identity = m_current.GetIdentity();
  header.proxyAddress = m_current.GetProxyAddress();
  header.svcRestartSupported = std::to_string(m_current.SvcRestartSupported);
  const std::string major = std::to_string(RCSE_VERSION_MAJOR), minor = std::to_string(RCSE_VERSION_MINOR),
                    patch = std::to_string(RCSE_VERSION_PATCH), tweak = std::to_string(RCSE_VERSION_TWEAK);
  header.fileVersion = major + ", " + minor + ", " + patch + ", " + tweak;
  header.productVersion = major + "." + minor + "." + patch + "." + tweak;
  header.simMsisdn = m_current.SimMsisdn();
  // Without a writer the file holds the header's part alone. A failure shows only in the trace.
  RcseConfigurationFile::Write(header, m_writer);
}

// Reads straight into the current record, so observers are not told. 0 and 1 each pick a file; any
// other number does nothing, and a missing file leaves the values as they are.
void RcseConfigurationMonitor::ReadSettings(int32_t which) {
  RcseTraceScope scope("RcseConfigurationMonitor::ReadSettings");
  SAL::MutexLock hold(m_lock);
  if (which == 0) {
    if (RcseUtil::FileExists(RcseUtil::ToUtf16(sharedFile("rcse_rnd_settings.txt")))) ReadSettingData(m_current);
  } else if (which == 1) {
    const std::u16string path = RcseUtil::ToUtf16(sharedFile("rcse_settings.txt"));
    if (RcseUtil::FileExists(path)) ReadConfiguration(m_current, path);
  }
}

void RcseConfigurationMonitor::PrintConfiguration() {
  SAL::MutexLock hold(m_lock);
  m_current.PrintConfiguration();
}

void RcseConfigurationMonitor::ReadConfigurationFile(const char* path, RcseConfigValueSink* sink) {
  // Without a sink the pairs go to StoreConfigValue below, which locks once per pair, so a getter
  // on another thread may see some of the file's values before the rest.
  DoReadConfigurationFile(path, sink ? sink : this);
}

void RcseConfigurationMonitor::SetConfigWriter(RcseConfigWriter* writer) {
  SAL::MutexLock hold(m_lock);
  // Not owned: the writer must live until it is replaced or set to null. As WriteConfiguration
  // holds the same lock throughout, a write under way on another thread ends before the old writer
  // is let go.
  m_writer = writer;
}

void RcseConfigurationMonitor::StoreConfigValue(const char* key, const char* value) {
  SAL::MutexLock hold(m_lock);
  // Runs the record's own typed stores under this one hold, not the monitor's versions, so nothing
  // is passed to the stack from here.
  m_current.StoreConfigValue(key, value);
}

int32_t RcseConfigurationMonitor::GetMuteState() {
  trace("GetMuteState", "current mute state is 0");
  return 0;
}

void RcseConfigurationMonitor::SetMuteState(int32_t state) {
  trace("SetMuteState", "Setting mute state to " + std::to_string(state));
}

int32_t RcseConfigurationMonitor::GetDevice() {
  trace("GetDevice", "current devide is 0");
  return 0;
}

void RcseConfigurationMonitor::SetDevice(int32_t device) {
  trace("SetDevice", "Setting device mode to 2:" + std::to_string(device));
}

// Queues an answer with its code and, in field 22, its value. Reading and setting share one answer
// code: 103 and 104 are answered with 104, 105 and 106 with 106.
void RcseConfigurationMonitor::Reply(int32_t code, int32_t value) {
  auto event = std::make_unique<RcseIpcCommandEvent>(RcseIpcDatapath::GetInstance());
  event->Record().SetCode(code);
  event->Record().SetField22(value);
  event->Enqueue();
}

void RcseConfigurationMonitor::DataReceived(CRcseRpcData& data) {
  RcseTraceScope scope("RcseConfigurationMonitor::DataReceived");
  // Keeps exceptions from reaching the data path that delivers the command. Empty, overlong or
  // unloadable data and unknown codes are dropped without an answer.
  try {
    // The record is decoded afresh here: every observer of the command reads
    // it for itself.
    if (!data.Data() || data.DataLen() == 0 || data.DataLen() > IpcArgRecord::kMaxText) return;
    auto record = std::make_unique<IpcArgRecord>();
    if (!record->LoadText(data.Data(), data.DataLen())) return;
    record->Decode();
    switch (record->GetCode()) {
      case 103:
        Reply(104, GetMuteState());
        break;
      case 104:
        SetMuteState(record->GetField22());
        // Answers with the state read back, not with the number the command carried.
        Reply(104, GetMuteState());
        break;
      case 105:
        Reply(106, GetDevice());
        break;
      case 106:
        SetDevice(record->GetField22());
        Reply(106, GetDevice());
        break;
      case 110:
        HandleCommandNewSettings(record->GetField6());
        break;
      default:
        break;
    }
  } catch (...) {
    trace("DataReceived", "CATHED EXCEPTION!");
  }
}

void RcseConfigurationMonitor::HandleCommandNewSettings(const char* path) {
  RcseTraceScope scope("RcseConfigurationMonitor::HandleCommandNewSettings");
  // Sent before the path is looked at, so observers get it even when the path is null, refused or
  // names no file.
  Notify([](RcseConfigurationObserver* observer) { observer->StoreOldTraces(); });
  if (!path) return;
  // Only a settings file inside the shared folder is read.
  const std::string resolved = settingsPathInShared(path);
  if (resolved.empty()) {
    trace("HandleCommandNewSettings", "settings file outside the shared folder refused");
    return;
  }
  const std::u16string wide = RcseUtil::ToUtf16(resolved);
  // Tested before the clone: once the locks are taken, the code has to reach
  // FireConfigurationChange to give them back.
  if (!RcseUtil::FileExists(wide)) return;
  // The cast holds because CloneCurrentConfiguration hands out the monitor's own working record,
  // which is a Configuration.
  auto* working = static_cast<Configuration*>(CloneCurrentConfiguration());
  // Reads into the working record, so no other thread sees a half-read configuration;
  // FireConfigurationChange then installs it as a whole.
  ReadConfiguration(*working, wide);
  working->PrintConfiguration();
  FireConfigurationChange(working);
}
