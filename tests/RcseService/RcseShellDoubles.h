/*
 * Lets a test run the real RcseService against an observer that only notes what it is told, inside
 * a data root of the test's own. RecordingObserverFactory installs a function in RcseService; when
 * the service calls it, the function builds a RecordingObserver around the listener it was given
 * and publishes the pointer to the test. On a successful Init the observer hands itself to that
 * listener, and the commands that then arrive are kept as lines of text behind a mutex. The root
 * and the factory are process-wide settings, so both have to be in place before a service is
 * started and are taken back by their destructors.
 */
#pragma once
// Doubles of the service shell's tests: a recording observer the service is
// given instead of the real one, and a private data root per test.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "RcseService/RcseIpcDatapath.h"
#include "RcseService/RcseService.h"
#include "tests/support/TempDir.h"

namespace shelltest {

// A data root of the test's own, and a closed datapath when it ends.
class ShellRoot {
 public:
  ShellRoot() { setenv("RCSE_DATA_ROOT", m_root.path().c_str(), 1); }
  ~ShellRoot() {
    // The datapath is a process-wide instance that outlives the test, so it is closed while the
    // variable is still set and the folder object still exists: m_root is destroyed only after
    // this body.
    RcseIpcDatapath::GetInstance().Close();
    unsetenv("RCSE_DATA_ROOT");
  }
  const testsupport::TempDir& dir() const { return m_root; }
  // The relative part has no leading slash: "local/device.conf" gives the root, "/" and that text.
  std::string path(const std::string& relative) const { return m_root.path() + "/" + relative; }

 private:
  testsupport::TempDir m_root{"rcse-shell"};
};

// Records every call that the service makes on the observer as text.
class RecordingObserver : public RcseObserverControl,
                          public RcseObserverCommands,
                          public RcseVsCommands,
                          public RcseObserverServices {
 public:
  // The listener is borrowed, not owned, and has to outlive the last Init. With initOk false, Init
  // fails and the listener is not called.
  explicit RecordingObserver(RcseObserverCallback* listener, bool initOk) : m_listener(listener), m_initOk(initOk) {}

  // Returns a copy made under the lock, so a test can walk through it while the service's threads
  // go on adding calls.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_calls;
  }
  // Compares whole lines, not beginnings: "DeInit 1" can match, "DeInit" alone cannot.
  bool Has(const std::string& call) {
    std::lock_guard<std::mutex> hold(m_lock);
    for (const std::string& c : m_calls)
      if (c == call) return true;
    return false;
  }
  // Counts failed attempts too, since Init raises it before looking at m_initOk. Being atomic, it
  // can be polled without the lock.
  std::atomic<int> inits{0};
  // What IsBlocked answers; a test may change it while the service is running.
  std::atomic<bool> blocked{false};
  // Run at the end of each DeInit, on the caller's thread (set before the
  // service can call it).
  std::function<void()> onDeInit;

  // Control
  bool Init() override {
    ++inits;
    add("Init");
    if (!m_initOk) return false;
    // One object plays three roles, converted to a different interface for each parameter. The
    // callback runs inside Init, before the service sees the result.
    m_listener->OnRcseObserverInitialized(this, this, this);
    return true;
  }
  bool Start() override {
    add("Start");
    return true;
  }
  void Stop() override { add("Stop"); }
  void DeInit(bool final) override {
    add(std::string("DeInit ") + (final ? "1" : "0"));
    // A death test runs its statement in a child process, so m_calls is lost with it; standard
    // error is what the parent can still match.
    std::fprintf(stderr, "observer DeInit %d\n", final ? 1 : 0);  // seen by death tests
    // add() has released m_lock by now, so the hook may call Calls() or Has() without deadlock,
    // and it finds this DeInit already listed.
    if (onDeInit) onDeInit();
  }
  void quit() override { add("quit"); }

  // Commands
  void SendMessageW(const char* r, const char* t, int32_t id) override {
    // Arguments are joined with "|" in the order of the parameters, so ("r", "t", 7) becomes
    // "SendMessageW r|t|7".
    add("SendMessageW " + s(r) + "|" + s(t) + "|" + std::to_string(id));
  }
  void NotifyMessageRead(const char* r, const char* m) override { add("NotifyMessageRead " + s(r) + "|" + s(m)); }
  void GoOffline(const char* r) override { add("GoOffline " + s(r)); }
  void NotifyTyping(const char* r) override { add("NotifyTyping " + s(r)); }
  // An empty body such as this one leaves no line, so a missing entry does not prove that the call
  // was not made.
  void NotifyMessageReadSilent(const char*, const char*) override {}
  void CancelChatMessage(const char*, const char*) override {}
  void TransferFile(const char*, const char*, int32_t, const char*) override {}
  void AcceptFileTransfer(const char*, const char*) override {}
  void CancelFileTransfer(const char*) override {}
  void RejectFileTransfer(const char*) override {}
  void DownloadDeferredFile(const char*, const char*, const char*, const char*, const char*, int64_t) override {}
  void ResumeFileTransfer(const char*, const char*) override {}
  void TransferGroupChatFile(const char*, const char*, int32_t, const char*) override {}
  void EstablishGroupChat(const char* p, const char* subject, int32_t id, const char* c) override {
    add("EstablishGroupChat " + s(p) + "|" + s(subject) + "|" + std::to_string(id) + "|" + s(c));
  }
  void SendGroupChatMessage(const char* c, const char* t, int32_t id) override {
    add("SendGroupChatMessage " + s(c) + "|" + s(t) + "|" + std::to_string(id));
  }
  void NotifyGroupChatTyping(const char* c) override { add("NotifyGroupChatTyping " + s(c)); }
  void NotifyGroupChatMessageRead(const char*, const char*, const char*) override {}
  void CancelGroupChatMessage(const char*, const char*) override {}
  void TerminateGroupChatSession(const char*) override {}
  void AddParticipantsToGroupChat(const char*, const char*) override {}
  void AcceptGroupChat(const char*) override {}
  void RejectGroupChat(const char*) override {}
  void RejoinGroupChat(int32_t, const char*) override {}
  void QueryAllGroupChats() override {}
  void QueryGroupChat(const char*) override {}
  void SuppressGroupChatNotifications(const char*) override {}
  void UnSuppressGroupChatNotifications(const char*) override {}
  void ShareLocation(const char* r, const char* place, double lat, double lon, double radius, int32_t expires,
                     int32_t type, int32_t id) override {
    char text[200];
    // snprintf cuts the line at 199 characters. %g keeps six significant digits, so 47.620512 is
    // recorded as 47.6205, and an expected text has to be written that way.
    snprintf(text, sizeof text, "ShareLocation %s|%s|%g|%g|%g|%d|%d|%d", s(r).c_str(), s(place).c_str(), lat, lon,
             radius, expires, type, id);
    add(text);
  }
  void ShareLocationToGroup(const char*, const char*, double, double, double, int32_t, int32_t, int32_t) override {}
  void AcceptInCallLocationShare(const char*) override {}
  void RejectInCallLocationShare(const char*) override {}
  void AddToBlockedList(const char*) override {}
  void RemoveFromBlockedList(const char*) override {}
  bool IsBlocked(const char*) override { return blocked; }
  void QueryLocalRegistration() override { add("QueryLocalRegistration"); }
  void AcceptEndUserConfirmation(const char*, const char*) override {}
  void DeclineEndUserConfirmation(const char*, const char*) override {}
  void DismissEndUserConfirmation(const char*, const char*) override {}
  void OnApplicationStart() override { add("OnApplicationStart"); }
  void AcceptEndUserAgreement() override {}
  void RejectEndUserAgreement() override {}
  void MsisdnProvided() override {}

  // Video commands
  void ShareImage(const char*, const char*, int32_t, const char*) override {}
  void AcceptImageShare(const char*, const char*) override {}
  void CancelImageShare(const char*) override {}
  void RejectImageShare(const char*) override {}
  void ShareVideo(const char*, int32_t) override {}
  void AcceptVideoShare(const char*) override {}
  void TerminateVideoShare(const char*) override {}
  void RejectVideoShare(const char*) override {}
  bool IsVsActive() override { return false; }
  void ClientDisconnected() override { add("ClientDisconnected"); }
  void ClientConnected() override { add("ClientConnected"); }
  void SetSendingRotation(int32_t) override {}

  // Services
  bool DiscoverRcseServices(const char*) override { return false; }
  bool DiscoverRcseVideoSharing(const char*, void*, int32_t) override { return false; }
  uint32_t GetCurrentRcseServices(const char*, char*) override { return 0; }
  int32_t OnContactAdded(const char*, int32_t*, bool) override { return 0; }
  void OnContactDeleted(const char*, int32_t*, bool) override {}
  void OnNotifyWindowStatus(const char* r, int32_t code) override {
    add("OnNotifyWindowStatus " + s(r) + "|" + std::to_string(code));
  }
  bool RequestProvisioning(const char*, bool) override { return false; }
  void RequestSignOut() override {}

 private:
  // Building a std::string from a null pointer is undefined, so null gets a text of its own; a
  // test can then tell it from an empty string.
  static std::string s(const char* text) { return text ? text : "(null)"; }
  void add(const std::string& call) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_calls.push_back(call);
  }
  RcseObserverCallback* m_listener;
  bool m_initOk;
  // Guards m_calls alone; m_listener and m_initOk are set once in the constructor.
  std::mutex m_lock;
  std::vector<std::string> m_calls;
};

// Gives every service created while it lives a recording observer; the
// latest one is kept for the test.
class RecordingObserverFactory {
 public:
  explicit RecordingObserverFactory(bool initOk = true) {
    // The function captures this, so the factory object has to stay where it is until its
    // destructor has replaced the function.
    RcseService::SetObserverFactory([this, initOk](const RcseObserverParts& parts) {
      // Runs before the new observer exists, so latest() still gives the previous one, or null the
      // first time.
      if (onCreate) onCreate();
      RecordingObserver* observer = new RecordingObserver(parts.listener, initOk);
      m_latest = observer;
      // Ownership goes out with the returned pointer. m_latest is only a raw copy and is good for
      // as long as the service side holds the observer.
      return SAL::SmartPtr<RcseObserverControl>(SAL::adopt(static_cast<RcseObserverControl*>(observer)));
    });
  }
  ~RecordingObserverFactory() { RcseService::SetObserverFactory(nullptr); }
  // Null until a service has made its first observer, which may happen on another thread, so a
  // test has to wait for it.
  RecordingObserver* latest() { return m_latest.load(); }
  // Run on the service's thread as it makes each observer (set before any
  // service is made).
  std::function<void()> onCreate;

 private:
  std::atomic<RecordingObserver*> m_latest{nullptr};
};

}  // namespace shelltest
