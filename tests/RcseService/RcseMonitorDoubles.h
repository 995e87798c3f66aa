/*
 * Answers calls from preset fields and keeps what it was told, as text or counters, so that a test
 * can set up a situation, drive the code and compare afterwards. Data that several threads may
 * touch is either atomic or behind a mutex inside its double; the plain fields have to be set
 * before other threads start. The sensor double works the other way round: the code under test
 * registers a callback and the test pushes binary readings into it. A splitter for separated list
 * text completes the set.
 */
#pragma once
// Stand-ins around the capability monitor: the stack's capability services,
// the call monitor with its call state, the service as readiness owner and a
// configuration observer that keeps what it is told.
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Monitors/RcseCallMonitor.h"
#include "RcseService/RcseCapabilityMonitor.h"
#include "RcseService/RcseConfigurationInterface.h"
#include "RcseService/RcseObserverInterfaces.h"

namespace monitortest {

// The stack's capability services: a capability set and number text per
// contact, and every call as text.
struct FakeServices : RcseObserverServices, RcseVsCommands {
  // Guards caps, cacheState and calls. It is not recursive, so no method may call add or all while
  // holding it.
  std::mutex lock;
  std::map<std::string, uint32_t> caps;
  // What OnContactAdded returns for a contact. A contact without an entry gives 2, and the closing
  // call with a null contact looks up the empty key.
  std::map<std::string, int32_t> cacheState;
  std::vector<std::string> calls;
  bool vsActive = false;

  void add(const std::string& call) {
    std::lock_guard<std::mutex> hold(lock);
    calls.push_back(call);
  }
  // Returns a copy taken under the lock, so a test can walk through it while other threads go on
  // recording.
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> hold(lock);
    return calls;
  }
  bool DiscoverRcseServices(const char* number) override {
    add(std::string("discover ") + (number ? number : "(null)"));
    return true;
  }
  bool DiscoverRcseVideoSharing(const char* number, void*, int32_t bearer) override {
    add(std::string("discoverVs ") + (number ? number : "(null)") + " " + std::to_string(bearer));
    return true;
  }
  uint32_t GetCurrentRcseServices(const char* number, char* userPart) override {
    std::lock_guard<std::mutex> hold(lock);
    const std::string key = number ? number : "";
    // The user part is "n" plus whatever follows the first colon: "sip:+49" gives "n+49", and a
    // number without a colon is used whole. The added "n" lets a test tell this text from the
    // number it passed in.
    const std::string text = "n" + key.substr(key.find(':') == std::string::npos ? 0 : key.find(':') + 1);
    // With its terminator the text takes at most 50 bytes, so the caller's buffer must hold that
    // many. A longer text leaves the buffer as it was.
    if (userPart && text.size() < 50) std::memcpy(userPart, text.c_str(), text.size() + 1);
    auto it = caps.find(key);
    return it == caps.end() ? 0 : it->second;
  }
  int32_t OnContactAdded(const char* contact, int32_t* changed, bool commit) override {
    // Recorded before the lock is taken below, because add takes the same lock.
    add(std::string("added ") + (contact ? contact : "(null)") + (commit ? " commit" : ""));
    // Only a call that names a contact reports a change. The closing call passes null and leaves
    // the caller's value alone.
    if (contact && changed) *changed = 1;
    std::lock_guard<std::mutex> hold(lock);
    auto it = cacheState.find(contact ? contact : "");
    return it == cacheState.end() ? 2 : it->second;
  }
  void OnContactDeleted(const char* contact, int32_t* changed, bool commit) override {
    add(std::string("deleted ") + (contact ? contact : "(null)") + (commit ? " commit" : ""));
    if (contact && changed) *changed = 1;
  }
  void OnNotifyWindowStatus(const char*, int32_t) override {}
  bool RequestProvisioning(const char* impi, bool network) override {
    add(std::string("provisioning ") + (impi ? impi : "(null)") + " " + (network ? "1" : "0"));
    return true;
  }
  void RequestSignOut() override { add("signout"); }

  // RcseVsCommands: only IsVsActive matters here.
  void ShareImage(const char*, const char*, int32_t, const char*) override {}
  void AcceptImageShare(const char*, const char*) override {}
  void CancelImageShare(const char*) override {}
  void RejectImageShare(const char*) override {}
  void ShareVideo(const char*, int32_t) override {}
  void AcceptVideoShare(const char*) override {}
  void TerminateVideoShare(const char*) override {}
  void RejectVideoShare(const char*) override {}
  bool IsVsActive() override { return vsActive; }
  void ClientDisconnected() override {}
  void ClientConnected() override {}
  void SetSendingRotation(int32_t) override {}
};

// The call monitor: a call that tests set, and device answers.
struct FakeCallMonitor : RcseCallMonitorInterface, RcseCallStateInterface {
  // Atomic, so a test can start or end the call while another thread is asking. The number, ids
  // and states below are plain and belong in the setup.
  std::atomic<bool> ongoing{false}, conference{false};
  std::string number = "+358401234567";
  int32_t callId = 7, direction = 1, status = 4;
  int32_t regStatus = 2;
  bool deviceInfoFails = false;
  std::atomic<int> starts{0}, stops{0}, hangUps{0};

  bool Start() override {
    ++starts;
    return true;
  }
  void Stop() override { ++stops; }
  // The monitor is its own call state, so one object answers both interfaces from the same fields.
  // The pointer is not owned by the caller and lasts as long as the double.
  RcseCallStateInterface* CallState() override { return this; }
  int32_t GetAvailableDeviceInfo(std::string& text) override {
    // On failure the caller's text stays untouched, so a test can see whether the old value is
    // used by mistake.
    if (deviceInfoFails) return kFail;
    text = "490154203237518";
    return 0;
  }
  // Follows the same flag, so deviceInfoFails makes both device queries fail together.
  int32_t GetDeviceInfo(std::string& text) override { return GetAvailableDeviceInfo(text); }
  int32_t GetRegStatus(int32_t& out) override {
    out = regStatus;
    return 0;
  }
  int32_t GetMSISDN(std::string& text) override {
    text = "+358401111111";
    return 0;
  }
  // Both operator queries fail without touching the text, which leaves the code under test with no
  // network code from here.
  int32_t GetAvailableOperatorMccMnc(std::string&) override { return kFail; }
  int32_t GetOperatorMccMnc(std::string&) override { return kFail; }
  int32_t HangUpCall() override {
    ++hangUps;
    return 0;
  }

  bool IsCallOngoing() override { return ongoing; }
  bool IsConferenceCall() override { return conference; }
  std::string CurrentPhoneNumber() override { return number; }
  int32_t CurrentCallId() override { return callId; }
  int32_t CurrentDirection() override { return direction; }
  int32_t CurrentStatus() override { return status; }
};

struct ReadyOwner : RcseCapabilityMonitorObserver {
  std::atomic<int> calls{0};
  std::atomic<int> available{0};
  void OnCapabilityMonitorReady(bool a) override {
    // Counts each notice, while available counts those that said true; the difference is the
    // number of false ones. This counter rises first, so a test waiting for a true notice should
    // watch available.
    ++calls;
    if (a) ++available;
  }
};

struct ConfigurationRecorder : RcseConfigurationObserver {
  std::mutex lock;
  std::vector<std::string> imsis;  // the IMSI after each change
  // Not owned. While it is null each change is still recorded, as an empty string, so count stays
  // right.
  RcseConfigurationInterface* configuration = nullptr;
  void OnConfigurationChanged(const RcseConfigurationSnapshot&) override {
    // Asks the configuration instead of reading the snapshot, so the list shows what the interface
    // answers during the notice. This happens before the lock is taken, so no configuration code
    // runs under it.
    const std::string imsi = configuration ? configuration->Imsi() : std::string();
    std::lock_guard<std::mutex> hold(lock);
    imsis.push_back(imsi);
  }
  void OnRegistrationChanged(int32_t, int32_t) override {}
  size_t count() {
    std::lock_guard<std::mutex> hold(lock);
    return imsis.size();
  }
};

}  // namespace monitortest

#include "Platform/ProximitySensor.h"

namespace monitortest {

// The items of a token list text.
inline std::vector<std::string> splitList(const std::string& list) {
  std::vector<std::string> items;
  std::string item;
  for (char c : list) {
    // The mark ends an item rather than standing between two: "a\x03b\x03" gives a and b, a lone
    // mark gives one empty item, and text after the last mark is not returned.
    if (c == '\x03') {
      items.push_back(item);
      item.clear();
    } else {
      item += c;
    }
  }
  return items;
}

// A proximity sensor the test feeds; stop waits for a reading in progress.
struct FakeSensor : Platform::ProximitySensor {
  // Held for the whole callback in reading, which is what makes stop wait. A callback that called
  // start or stop on this sensor would therefore block itself.
  std::mutex lock;
  Callback callback = nullptr;
  void* context = nullptr;
  std::atomic<int> opens{0}, stops{0}, closes{0};
  std::atomic<bool> fail{false};
  Handle open(int32_t kind, int32_t) override {
    ++opens;
    // The condition covers both parts: a set fail flag or a kind other than 1 gives kInvalid,
    // otherwise the handle is 5. The attempt has been counted either way.
    return fail || kind != 1 ? kInvalid : 5;
  }
  int32_t start(Handle, Callback cb, void* ctx, uint32_t interval, int32_t) override {
    std::lock_guard<std::mutex> hold(lock);
    // Any other interval is refused before the callback is stored, so a wrong one shows up as
    // readings that are never delivered.
    if (interval != 250000u) return -1;
    callback = cb;
    context = ctx;
    return 0;
  }
  int32_t stop(Handle) override {
    std::lock_guard<std::mutex> hold(lock);
    // Cleared under the lock, so once stop has returned, reading answers false and the context is
    // no longer used.
    callback = nullptr;
    ++stops;
    return 0;
  }
  int32_t close(Handle) override {
    ++closes;
    return 0;
  }
  // Delivers one reading; false when the sensor is stopped.
  bool reading(int32_t type, int32_t value, size_t length = kRecordSize) {
    std::lock_guard<std::mutex> hold(lock);
    if (!callback) return false;
    // Begins as zeros, so fields not written below read as 0. The length argument is only passed
    // on to the callback and does not resize this buffer, so a test may name a shorter record but
    // not a longer one.
    uint8_t record[kRecordSize] = {};
    auto put = [&](size_t at, int32_t v) {
      // Stores the value lowest byte first: 258 becomes 02 01 00 00. The unsigned cast keeps the
      // shifts well defined for negative values.
      for (int i = 0; i < 4; ++i) record[at + i] = uint8_t(uint32_t(v) >> (8 * i));
    };
    put(0, int32_t(kRecordSize));
    put(16, type);
    put(24, value);
    callback(context, record, length);
    return true;
  }
};

}  // namespace monitortest
