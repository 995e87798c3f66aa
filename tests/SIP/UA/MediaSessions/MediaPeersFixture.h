#pragma once
// The media dialogs on a real stack (UDP and TCP on loopback, the virtual
// clock) against outside peers: the manager takes audio and video media of
// the test kind, and a handler and a listener record under a lock what the
// dialogs report on the socket-queue thread, for the test's thread to wait
// on. Timers run when the test moves the clock, on a thread of their own.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SAL/OS/Socket.h"
#include "SAL/OS/TimerManager.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/SIPStack.h"
#include "SIP/UA/MediaSessions/MediaDialogManagerImpl.h"
#include "SIP/UA/MediaSessions/MediaSessionTracker.h"
#include "SIP/UA/Subscription.h"
#include "tests/SIP/UA/MediaSessions/TestMediaSession.h"
#include "tests/support/ExternalProgram.h"
#include "tests/support/WaitUntil.h"

namespace mediatest {

using namespace SIP;

constexpr int64_t kPeerClockStart = 1000000;

// Records what the dialogs report; read from the test's thread.
class LockedListener : public MediaDialogListener {
 public:
  void onDialogProgress(MediaDialog*, MessagePtr& message) override {
    add("progress " + std::to_string(message ? message->getStatusCode() : 0));
  }
  void onDialogEstablished(MediaDialog*) override { add("established"); }
  void onDialogEnded(MediaDialog*, int32_t reason, int32_t code, MessagePtr&) override {
    std::lock_guard<std::mutex> lock(m_lock);
    endReason = reason;
    endCode = code;
    m_events.push_back("ended " + std::to_string(code));
  }
  void onMediaUpdate(MediaDialog*, MediaUpdate& update) override { add("update " + std::to_string(update.status)); }
  void onDialogUpdated(MediaDialog*) override { add("updated"); }
  void onReferRequest(MediaDialog*, const Uri&, MessagePtr&) override { add("refer"); }
  void onConferenceNotify(MediaDialog*, const ConferenceInfo&, const ConferenceInfo&, const SAL::Array<Uri>&) override {
    add("conference");
  }
  void onInactivity(MediaDialog*) override { add("inactive"); }
  void add(const std::string& event) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_events.push_back(event);
  }
  bool has(const std::string& event) {
    std::lock_guard<std::mutex> lock(m_lock);
    for (const auto& e : m_events)
      if (e == event) return true;
    return false;
  }
  int count(const std::string& event) {
    std::lock_guard<std::mutex> lock(m_lock);
    int n = 0;
    for (const auto& e : m_events) n += e == event;
    return n;
  }
  std::string all() {
    std::lock_guard<std::mutex> lock(m_lock);
    std::string out;
    for (const auto& e : m_events) out += e + "; ";
    return out;
  }
  int code() {
    std::lock_guard<std::mutex> lock(m_lock);
    return endCode;
  }

 private:
  std::mutex m_lock;
  std::vector<std::string> m_events;
  int endReason = -1, endCode = -1;
};

// Takes incoming dialogs (not those from a user named "nobody").
class LockedHandler : public MediaDialogHandler {
 public:
  explicit LockedHandler(MediaDialogListener* listener) : m_listener(listener) {}
  bool onDialogStart(MediaDialog* dialog, MessagePtr& request) override {
    if (SipUri(request->getFrom()).getUser() == "nobody") return false;
    dialog->setListener(m_listener.get());
    std::lock_guard<std::mutex> lock(m_lock);
    m_dialogs.push_back(dialog);
    return true;
  }
  SAL::SmartPtr<MediaDialog> waitDialog(size_t index, int timeoutMs = 10000) {
    SAL::SmartPtr<MediaDialog> found;
    testsupport::waitUntil(
        [&] {
          std::lock_guard<std::mutex> lock(m_lock);
          if (m_dialogs.size() > index) found = m_dialogs[index];
          return bool(found);
        },
        timeoutMs);
    return found;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_dialogs.clear();
  }

 private:
  SAL::SmartPtr<MediaDialogListener> m_listener;
  std::mutex m_lock;
  std::vector<SAL::SmartPtr<MediaDialog>> m_dialogs;
};

class LockedTrackerEvents : public MediaSessionEventListener {
 public:
  void onMediaSessionEvent(const MediaSessionEvent& event) override {
    std::lock_guard<std::mutex> lock(m_lock);
    m_kinds.push_back(event.kind);
  }
  std::vector<int> kinds() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_kinds;
  }

 private:
  std::mutex m_lock;
  std::vector<int> m_kinds;
};

// Every SIP packet a stack sends or receives, in order.
class WireRecorder : public SAL::SocketTraceFile {
 public:
  struct Packet {
    bool outgoing;
    std::string text;
    int sourcePort, destinationPort;
  };
  class Connection : public SAL::SocketConnectionTracer {
   public:
    explicit Connection(WireRecorder* owner) : m_owner(owner) {}
    bool isConnecting() const override { return false; }
    void setRemote(const SAL::Host&) override {}
    void setEndpoints(const SAL::Host&, const SAL::Host&) override {}
    void writeSyn() override {}
    void writeEstablished() override {}
    void writeAccepted() override {}
    void writeData(bool outgoing, const void* data, int size) override {
      m_owner->add(outgoing, std::string(static_cast<const char*>(data), size_t(size)), 0, 0);
    }
    void writeClose() override {}

   private:
    WireRecorder* m_owner;
  };
  explicit WireRecorder(uint16_t ownPort) : m_ownPort(ownPort) {}
  bool isTracing(uint32_t) override { return true; }
  SAL::SocketConnectionTracer* newConnectionTracer(uint32_t) override { return new Connection(this); }
  void traceDatagram(const SAL::Host& from, const SAL::Host& to, const void* data, int size, bool) override {
    add(from.getPort() == ownPort(), std::string(static_cast<const char*>(data), size_t(size)), from.getPort(),
        to.getPort());
  }
  void add(bool outgoing, const std::string& text, int from, int to) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_packets.push_back(Packet{outgoing, text, from, to});
  }
  void setOwnPort(uint16_t port) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_ownPort = port;
  }
  uint16_t ownPort() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_ownPort;
  }
  // How many packets we sent whose text begins with the start.
  int sent(const std::string& start) {
    std::lock_guard<std::mutex> lock(m_lock);
    int n = 0;
    for (const auto& p : m_packets) n += p.outgoing && p.text.rfind(start, 0) == 0;
    return n;
  }
  std::string lastSent(const std::string& start) {
    std::lock_guard<std::mutex> lock(m_lock);
    for (auto it = m_packets.rbegin(); it != m_packets.rend(); ++it)
      if (it->outgoing && it->text.rfind(start, 0) == 0) return it->text;
    return "";
  }
  bool waitSent(const std::string& start, int count = 1, int timeoutMs = 10000) {
    return testsupport::waitUntil([&] { return sent(start) >= count; }, timeoutMs);
  }
  std::vector<Packet> packets() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_packets;
  }

 private:
  std::mutex m_lock;
  std::vector<Packet> m_packets;
  uint16_t m_ownPort;
};

// A stack of ours on a free loopback UDP port, every datagram recorded, its
// user `uri` the registered default identity (none when `uri` is empty),
// timers on a virtual clock.
inline bool startLoopbackStack(SAL::SmartPtr<SAL::TimerManager>& timers, SAL::SmartPtr<SIPStack>& stack,
                               SAL::SmartPtr<WireRecorder>& wire, SAL::SmartPtr<SIPStackIdentity>& identity,
                               const std::string& uri) {
  timers = SAL::TimerManager::createVirtual(kPeerClockStart);
  stack = SIPStackImpl::create(timers.get());
  wire.attach(new WireRecorder(0));
  dynamic_cast<SIPStackImpl*>(stack.get())->setPacketTrace(wire.get());
  if (!stack->initializeTransport(0, 5, 0, 0)) return false;
  wire->setOwnPort(stack->getLocalPort());
  stack->forceLocalAddress(SAL::Host("127.0.0.1", stack->getLocalPort()));
  if (uri.empty()) return true;
  identity = stack->createIdentity(SipUri(uri.c_str()));
  identity->setRegistered(true);
  stack->setDefaultIdentityUri(identity->getUri());
  return true;
}

// One stack of ours with its media dialog manager.
struct PeerSide {
  SAL::SmartPtr<SAL::TimerManager> timers;
  SAL::SmartPtr<SIPStack> stack;
  SAL::SmartPtr<SIPStackIdentity> identity;
  SAL::SmartPtr<SubscriptionManager> subscriptions;
  SAL::SmartPtr<MediaDialogManagerImpl> manager;
  SAL::SmartPtr<TestMaker> maker;
  SAL::SmartPtr<LockedListener> listener;
  SAL::SmartPtr<LockedHandler> handler;
  SAL::SmartPtr<WireRecorder> wire;

  // A stack of user `user` on a free port (its proxy set later).
  bool start(const std::string& user) {
    if (!startLoopbackStack(timers, stack, wire, identity, "sip:" + user + "@example.com")) return false;
    subscriptions = SubscriptionManager::create(stack.get());
    MediaDialogManagerImpl::create(manager, stack.get(), subscriptions.get(), identity.get());
    maker.attach(new TestMaker);
    manager->setMediaSessionMaker("audio", maker.get());
    manager->setMediaSessionMaker("video", maker.get());
    listener.attach(new LockedListener);
    handler.attach(new LockedHandler(listener.get()));
    manager->addHandler(handler.get(), false);
    return true;
  }
  bool setProxy(int port, bool tcp = false) {
    return stack->setProxy(SipUri(aString::formatted("sip:127.0.0.1:%d%s", port, tcp ? ";transport=tcp" : "")));
  }
  int port() { return stack->getLocalPort(); }
  // Moves the clock on by ms, the timers firing on a thread of their own.
  void advance(int64_t ms) {
    SAL::TimerManager* clock = timers.get();
    const int64_t end = clock->now() + ms;
    std::thread timerThread([clock, end] {
      while (clock->now() < end) clock->fireDueTimers(clock->now() + 10 < end ? clock->now() + 10 : end);
    });
    timerThread.join();
  }
  void stop() {
    if (handler) handler->clear();
    if (manager) manager->quit();
    manager.clear();
    if (subscriptions) subscriptions->quit();
    subscriptions.clear();
    if (stack) stack->quit();
    stack.clear();
    identity.clear();
  }
};

class MediaPeersFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    SAL::ConfigurationStore::clear();
    SAL::ConfigurationStore::setInt("Client.VerifyTransportEndpoint", 0);
    ASSERT_TRUE(m_us.start("alice"));
    // Accepted TCP connections have no trace of their own: they take the
    // process's.
    SAL::setProcessSocketTrace(m_us.wire.get());
    m_trackerEvents.attach(new LockedTrackerEvents);
    MediaSessionTrackerImpl::getInstance()->addListener(m_trackerEvents.get());
  }
  void TearDown() override {
    MediaSessionTrackerImpl::getInstance()->removeListener(m_trackerEvents.get());
    MediaSessionTrackerImpl::releaseInstance();
    m_us.stop();
    SAL::setProcessSocketTrace(nullptr);
    SAL::ConfigurationStore::clear();
  }

  // sipp on the scenario with our stack as its remote party (a UAC run);
  // answers sipp's port, 0 when it did not start. With `proxy`, sipp is our
  // proxy too (set before any traffic: the stack's proxy is not changed
  // while it works).
  int startSippUac(testsupport::ExternalProgram& sipp, const std::string& scenario, bool tcp = false,
                   bool proxy = true) {
    const std::string file = sipp.dir().file("scenario.xml");
    std::ofstream(file) << scenario;
    return sipp.startWithPort(
        [&](int p) {
          // sipp is our proxy too: our Contact and in-dialog requests point there.
          if (proxy) m_us.setProxy(p, tcp);
          std::vector<std::string> args = {"sipp", "127.0.0.1:" + std::to_string(m_us.port()), "-sf", file, "-i",
                                           "127.0.0.1", "-p", std::to_string(p), "-m", "1", "-nostdin", "-timeout",
                                           "30", "-timeout_error", "-trace_err", "-error_file",
                                           sipp.dir().file("errors.log"), "-trace_msg", "-message_file",
                                           sipp.dir().file("messages.log")};
          if (tcp) {
            args.push_back("-t");
            args.push_back("t1");
          }
          return args;
        },
        [&](int p) {
          return tcp ? testsupport::processListensOn(sipp.pid(), p) : testsupport::processHoldsUdpPort(sipp.pid(), p);
        },
        tcp ? testsupport::PORT_TCP : testsupport::PORT_UDP);
  }
  // sipp answering (a UAS run) for `calls` calls.
  int startSippUas(testsupport::ExternalProgram& sipp, const std::string& scenario, bool tcp = false, int calls = 1) {
    const std::string file = sipp.dir().file("scenario.xml");
    std::ofstream(file) << scenario;
    return sipp.startWithPort(
        [&](int p) {
          std::vector<std::string> args = {"sipp", "-sf", file, "-i", "127.0.0.1", "-p", std::to_string(p), "-m",
                                           std::to_string(calls), "-nostdin", "-timeout", "30", "-timeout_error",
                                           "-trace_err", "-error_file", sipp.dir().file("errors.log"), "-trace_msg",
                                           "-message_file", sipp.dir().file("messages.log")};
          if (tcp) {
            args.push_back("-t");
            args.push_back("t1");
          }
          return args;
        },
        [&](int p) {
          return tcp ? testsupport::processListensOn(sipp.pid(), p) : testsupport::processHoldsUdpPort(sipp.pid(), p);
        },
        tcp ? testsupport::PORT_TCP : testsupport::PORT_UDP);
  }
  // Waits for sipp's end; its error log when it failed.
  static std::string finish(testsupport::ExternalProgram& sipp, int* code) {
    *code = sipp.wait(40000);
    if (*code == 0) return "";
    std::ostringstream s;
    for (const char* name : {"errors.log", "messages.log"}) {
      std::ifstream f(sipp.dir().file(name));
      s << f.rdbuf();
    }
    return sipp.describe() + s.str();
  }

  PeerSide m_us;
  SAL::SmartPtr<LockedTrackerEvents> m_trackerEvents;
};

}  // namespace mediatest
