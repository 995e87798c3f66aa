/*
 * Gives tests of the service observer settable phone-side values and a text record of what the
 * observer reports back. A test sets values in ObserverMonitor, which the observer reads through
 * the getters; after a later change the test passes the observer a snapshot taken before it. Calls
 * towards the phone land in Recorder as strings, mostly an event code and its arguments, which
 * tests compare whole. Recorder also acts once itself: its initialized callback starts the
 * observer it points to, so that pointer has to be set before Init. Events and media that Recorder
 * does not handle go to one shared discarding path.
 */
#pragma once
// Doubles around the service observer: the phone-side configuration and one
// recorder of every phone-side call (the applications, the capability
// monitor and the service). Client callbacks reach them on the client's
// threads: the journals are locked.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "RcseService/RcseChatApplication.h"
#include "RcseService/RcseIpcEventSender.h"
#include "RcseService/RcseConfigurationMonitor.h"
#include "RcseService/RcseObserver.h"
#include "RcseService/RcseVsApplication.h"

namespace observertest {

constexpr const char* kImsi = "262011234567890";

// The dictionary a configuration double's record refers to.
struct DictionaryHolder {
  RcseConfigDictionary dictionary;
};

// The phone-side configuration: settable values and a journal of stores.
class ObserverMonitor : private DictionaryHolder, public RcseConfigurationMonitor::Configuration {
 public:
  // Base classes are constructed in the order they are listed, so the holder's dictionary already
  // exists when Configuration receives its address. As a member of this class it would be
  // constructed only after that base.
  ObserverMonitor() : RcseConfigurationMonitor::Configuration(&dictionary) {}
  std::string identity = "sip:alice@test.local", proxy = "sip:127.0.0.1:5060", mccMnc = "262001";
  int32_t type = EProvisionTypeAuto;
  // Atomic because tests change these while threads of the client may be running.
  std::atomic<int32_t> bearer{ERcseBearerWIFI}, connection{5};
  std::atomic<bool> enabled{true}, roaming{false}, useWhileRoaming{false};
  std::string imsi = kImsi, msisdn, simMsisdn, otp, nick;
  RcseBearerAddresses cellular, wifi;
  std::vector<std::string> journal;
  // Not owned; one slot, so the observer added last replaces an earlier one.
  RcseConfigurationObserver* observer = nullptr;

  std::string GetIdentity() override { return identity; }
  std::string GetProxyAddress() override { return proxy; }
  int32_t GetProvisionType() override { return type; }
  std::string GetMccMnc() override { return mccMnc; }
  std::string GetAutoconfigUrl() override { return ""; }
  std::string GetClientVersion() override { return "Vendor-1.2"; }
  std::string GetUserAgent() override { return "TestAgent/1.0"; }
  std::string GetHandsetSwVersion() override { return "sw1"; }
  std::string GetHandsetModel() override { return "model1"; }
  std::string GetHandsetVendor() override { return "Vendor"; }
  std::atomic<int32_t> pcapTracing{0};
  int32_t GetPcapTracing() override { return pcapTracing; }
  int32_t Bearer() override { return bearer; }
  RcseBearerAddresses GetCellularAddresses() override { return cellular; }
  RcseBearerAddresses GetWifiAddresses() override { return wifi; }
  bool Enabled() override { return enabled; }
  bool Roaming() override { return roaming; }
  bool UseWhileRoaming() override { return useWhileRoaming; }
  int32_t Connection() override { return connection; }
  std::string Imsi() override { return imsi; }
  std::string Msisdn() override { return msisdn; }
  std::string SimMsisdn() override { return simMsisdn; }
  std::string Otp() override { return otp; }
  std::string NickName() override { return nick; }
  // These three stores are dropped, so the identity and proxy a test has set stay as they are
  // whatever is written back.
  void StoreConfigValue(const char*, const char*) override {}
  void StoreProxyAddress(const char*) override {}
  void StoreIdentity(const char*) override {}
  void ReadConfigurationFile(const char* path, RcseConfigValueSink* sink) override {
    // Without a sink from the caller, the configuration passes itself as the sink.
    DoReadConfigurationFile(path, sink ? sink : this);
  }
  void AddConfigurationObserver(RcseConfigurationObserver* o) override { observer = o; }
  void RemoveConfigurationObserver(RcseConfigurationObserver* o) override {
    // Only the registered observer can clear the slot; a late removal by a former one leaves its
    // successor in place.
    if (observer == o) observer = nullptr;
  }
  void StoreMSISDN(const char* text) override {
    msisdn = text;
    note("msisdn=" + msisdn);
  }
  // Takes the lock itself and the mutex is not recursive, so it must not be called with the lock
  // held.
  void note(const std::string& line) {
    std::lock_guard<std::mutex> hold(lock);
    journal.push_back(line);
  }
  std::string last() {
    std::lock_guard<std::mutex> hold(lock);
    // An empty journal gives an empty string, because back() on an empty vector is undefined.
    return journal.empty() ? std::string() : journal.back();
  }
  std::mutex lock;
  void StoreSIMMSISDN(const char* text) override { simMsisdn = text; }
  void ReadSettings(int32_t which) override { note("read " + std::to_string(which)); }
  void FireRegistrationChange(int32_t from, int32_t to) override {
    note("registration " + std::to_string(from) + "=>" + std::to_string(to));
  }
};

// Drops the events of the application operations the recorder does not
// record, and every media frame.
struct DiscardingPath : RcseIpcEventSender, RcseIpcMediaPath {
  bool Enqueue(IpcArgRecord&) override { return false; }
  bool IsAppRunning() override { return false; }
  bool WriteMedia(const uint8_t*, uint32_t) override { return false; }
  bool SetMediaObserver(IPenlarkUplinkMediaObserver*) override { return false; }
  bool ClearMediaObserver(IPenlarkUplinkMediaObserver*) override { return false; }
  // The path is built on first use and lives until the program ends. Recorder needs it while its
  // bases are being constructed, when none of its own members exist yet.
  static DiscardingPath& instance() {
    static DiscardingPath path;
    return path;
  }
};

// Every phone-side call, as text.
struct Recorder : RcseChatApplication, RcseVsApplication, RcseCapabilityMonitor, RcseObserverCallback {
  Recorder()
      : RcseChatApplication(DiscardingPath::instance()),
        RcseVsApplication(nullptr, DiscardingPath::instance(), DiscardingPath::instance()) {}
  std::vector<std::string> events;
  std::atomic<bool> reserved{true}, flight{false}, packetData{true};
  // Not owned. It is filled in after construction because the observer's constructor already needs
  // the recorder; while it is null, initialization is recorded but nothing is started.
  std::atomic<RcseObserver*> observer{nullptr};
  std::mutex lock;

  void add(const std::string& event) {
    std::lock_guard<std::mutex> hold(lock);
    events.push_back(event);
  }
  // Returns a copy, so callers can walk through the events without the lock while further ones
  // arrive.
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> hold(lock);
    return events;
  }
  void clear() {
    std::lock_guard<std::mutex> hold(lock);
    events.clear();
  }
  void OnLocalRegistered(int32_t status) override { add("83 " + std::to_string(status)); }
  void OnLocalUnRegistered(int32_t status) override { add("84 " + std::to_string(status)); }
  void OnSignInFailed(int32_t reason) override { add("1015 " + std::to_string(reason)); }
  void OnLocalProvisioning() override { add("1051"); }
  void OnLocaRegistering() override { add("1050"); }
  void OnAdvertisingService(const char* imsi) override { add(std::string("1027 ") + imsi); }
  void OnProvisioningFailed(int32_t reason, int32_t bearer) override {
    add("1047 " + std::to_string(reason) + " " + std::to_string(bearer));
  }
  void OnMsisdnRequired(int32_t reason) override { add("1027 " + std::to_string(reason)); }
  void OnMsisdnProvided(const char* number) override { add(std::string("1049 ") + number); }
  void OnEndUserAgreementRequired(const char* title, const char* message, int32_t flags) override {
    add(std::string("99 ") + title + "|" + message + "|" + std::to_string(flags));
  }
  void OnEndUserConfirmation(const char* id, int32_t type, const char* subject, const char* text, const char* accept,
                             const char* reject) override {
    add(std::string("95 ") + id + "|" + std::to_string(type) + "|" + subject + "|" + text + "|" + accept + "|" +
        reject);
  }
  // This overload carries no status, so it gets a text of its own and cannot be mistaken for an
  // \"84 <status>\" event.
  void OnLocalUnRegistered() override { add("vs unregistered"); }
  void EnsureWifi() override {}
  bool IsResourcesReserved() override { return reserved; }
  bool IsFlightMode() override { return flight; }
  bool HasPacketData() override { return packetData; }
  void OnServiceReady() override { add("100"); }
  void RefreshConnectivity() override { add("refresh"); }
  void OnRcseObserverInitialized(RcseObserverCommands*, RcseVsCommands*, RcseObserverServices*) override {
    // Recorded before Start runs, so \"initialized\" stands ahead of whatever starting the
    // observer brings.
    add("initialized");
    if (RcseObserver* o = observer.load()) o->Start();
  }
  void OnRcseObserverUnInitialized() override { add("uninitialized"); }
  using RcseCapabilityMonitor::OnRcseObserverReady;
  // Overriding one overload hides the others of that name; the using declaration above keeps them
  // visible.
  void OnRcseObserverReady(bool registered) override { add(std::string("ready ") + (registered ? "1" : "0")); }
  bool has(const std::string& event) {
    std::lock_guard<std::mutex> hold(lock);
    // The whole text must match: looking for \"84 1100\" does not find \"84 11000\" or a bare
    // \"84\".
    for (const std::string& e : events)
      if (e == event) return true;
    return false;
  }
};

}  // namespace observertest
