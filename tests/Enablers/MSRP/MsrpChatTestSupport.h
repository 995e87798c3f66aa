/*
 * Turns the callbacks of a chat session into lines of text that a test thread can wait for, and
 * builds and dismantles the endpoints that produce them. makeEnd() creates an endpoint; connect()
 * then joins two of them through offer and answer, or connectRaw() joins one to a socket the test
 * reads and writes itself. Callbacks may run on another thread than the test, so the recorder
 * guards its list with a mutex. Endpoints and sockets stay registered in the fixture, whose
 * TearDown stops them in a fixed order.
 */
#pragma once
// Helpers of the chat-session tests: a recording MSRP handler and a fixture
// with endpoints of ours (a stack, an MSRP dialog manager, a media dialog and
// a chat session each) on one socket queue and one virtual timer manager,
// connected to each other or to a raw peer on a loopback socket.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "Enablers/MSRP/MSRPChatSession.h"
#include "Enablers/MSRP/MSRPDialogManager.h"
#include "MsrpSessionTestSupport.h"
#include "MsrpTestSupport.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/SIPStack.h"
#include "SIP/UA/MediaSessions/MediaDialog.h"
#include "SIP/UA/MediaSessions/MediaSessionTracker.h"
#include "support/Loopback.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace msrptest {

// Records the MSRP events of a session as text.
class ChatEvents : public SIP::MSRPHandler {
 public:
  // Each event is a keyword followed by its details, so a test can match on the keyword alone or
  // on the keyword and message id.
  void onMSRPMessageSuccessful(SIP::MSRPMediaSession*, const SAL::aString& messageId, const SAL::aString&) override {
    add("success " + std::string(messageId.c_str()));
  }
  void onMSRPMessageFailed(SIP::MSRPMediaSession*, const SAL::aString& messageId, const SAL::aString&) override {
    add("failed " + std::string(messageId.c_str()));
  }
  void onMSRPConnected(SIP::MSRPMediaSession*) override { add("connected"); }
  void onMSRPMessage(SIP::MSRPMediaSession*, const SAL::aString& messageId, const SIP::SimpleMessage& message) override {
    // The body is copied by its length, so a zero byte inside it does not cut the recorded text
    // short.
    add("message " + std::string(messageId.c_str()) + " " + message.getContentType().getText().c_str() + " " +
        std::string(message.getWireBody().c_str(), size_t(message.getWireBody().getLength())));
  }
  void onMSRPIsComposing(SIP::MSRPMediaSession*, const SIP::Uri& uri, bool active) override {
    add("composing " + std::string(uri.getAddress().c_str()) + " " + (active ? "1" : "0"));
  }
  void onMSRPIsComposingSent(bool active) override { add(std::string("composing sent ") + (active ? "1" : "0")); }
  void onMSRPCPIM(SIP::MSRPMediaSession*, const SAL::aString& messageId, const SIP::CPIMMessage& cpim) override {
    SIP::SimpleMessage inner;
    cpim.getInnerMessage(inner);
    add("cpim " + std::string(messageId.c_str()) + " from=" + cpim.getFrom().c_str() + " to=" +
        cpim.getHeader("To").c_str() + " " + inner.getContentType().getType().c_str() + " " +
        inner.getWireBody().c_str());
  }
  void onMSRPError(SIP::MSRPMediaSession*, const SAL::aString& messageId, const SIP::MSRPMessage&) override {
    add("error " + std::string(messageId.c_str()));
  }

  // Matches by prefix: "composing" also counts "composing sent" events, and an id that begins
  // another id matches both.
  int count(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(m_mutex);
    int n = 0;
    for (const std::string& e : m_events) n += e.compare(0, prefix.size(), prefix) == 0;
    return n;
  }
  bool waitFor(const std::string& prefix, int times = 1, int timeoutMs = 10000) {
    // Counts everything since the recorder was created, so an event that came before the call
    // satisfies it at once. To wait for a second one, pass times as 2.
    return testsupport::waitUntil([&] { return count(prefix) >= times; }, timeoutMs);
  }
  std::vector<std::string> events() {
    // Returns a copy, so the caller can go through it without the lock while new events arrive.
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
  }
  std::string all() { return joined(events()); }
  // The events that begin with the prefix, in order.
  std::vector<std::string> with(const std::string& prefix) {
    std::vector<std::string> out;
    // Takes no lock itself: events() does, and the mutex is not recursive.
    for (const std::string& e : events())
      if (e.compare(0, prefix.size(), prefix) == 0) out.push_back(e);
    return out;
  }

 private:
  void add(const std::string& event) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.push_back(event);
  }

  std::mutex m_mutex;
  std::vector<std::string> m_events;
};

// An MSRP frame as a raw peer writes it.
inline std::string frame(const std::string& tid, const std::string& to, const std::string& from,
                         const std::string& headers, const std::string& body, char flag) {
  // The headers must each end in CRLF, because the body's blank line or the end line follows
  // directly.
  std::string out = "MSRP " + tid + " SEND\r\nTo-Path: " + to + "\r\nFrom-Path: " + from + "\r\n" + headers;
  // Without a body the blank line is left out too, and the end line comes right after the headers.
  if (!body.empty()) out += "\r\n" + body + "\r\n";
  // The flag is '$' for the last chunk, '+' when more follow and '#' for an abandoned message.
  return out + "-------" + tid + flag + "\r\n";
}

// Gives each endpoint its own stack but shares one queue and one timer manager among them. Tests
// hold endpoints by reference, and everything registered here is released in TearDown.
class ChatFixture : public ::testing::Test {
 protected:
  // A fixed starting point for the virtual timers, so runs do not depend on the real clock.
  static constexpr int64_t kStart = 1700000000000;

  struct End {
    SAL::SmartPtr<SIP::SIPStack> stack;
    SAL::SmartPtr<SIP::SIPStackIdentity> identity;
    SAL::SmartPtr<SIP::MSRPDialogManager> manager;
    SAL::SmartPtr<SIP::MediaDialog> dialog;
    SIP::MSRPChatSessionPtr session;
    SAL::SmartPtr<ChatEvents> events;
    SIP::MSRPChatSession* operator->() const { return session.get(); }
  };

  void SetUp() override {
    SAL::ConfigurationStore::clear();
    // The managers keep their TLS client certificate in the data root.
    ::setenv("RCSE_DATA_ROOT", m_root.path().c_str(), 1);
    m_timers = SAL::TimerManager::createVirtual(kStart);
    m_queue = SAL::adopt(new RecordingQueue());
  }

  void TearDown() override {
    // Sessions quit before the dialogs and managers they were created from, and this is done for
    // all endpoints before the timers and stacks stop. The stack is not checked for null below, so
    // an endpoint put into m_ends needs at least that.
    for (End& end : m_ends) {
      if (end.session) end.session->quit();
      if (end.dialog) end.dialog->quit();
      if (end.manager) end.manager->quit();
    }
    m_timers->quit();
    for (End& end : m_ends) {
      end.stack->quit();
      end.session.clear();
      end.dialog.clear();
      end.manager.clear();
    }
    m_ends.clear();
    for (int fd : m_fds) ::close(fd);
    // The tracker is a process-wide instance, released once the sessions are gone so the next test
    // starts with a new one.
    SIP::MediaSessionTrackerImpl::releaseInstance();
    EXPECT_TRUE(m_queue->stop());
    SAL::ConfigurationStore::clear();
    // The data root goes with the test's folder.
    ::unsetenv("RCSE_DATA_ROOT");
  }

  // An endpoint of ours with a chat session (its offer made).
  End& makeEnd(const char* user, bool group = false) {
    End end;
    end.stack = SIP::SIPStackImpl::create(m_timers.get(), m_queue.get());
    end.stack->forceLocalAddress(SAL::Host("127.0.0.1"));
    end.identity = end.stack->createIdentity(SIP::SipUri((std::string("sip:") + user + "@example.com").c_str()));
    SIP::MSRPDialogManager::create(end.manager, end.stack.get(), nullptr, end.identity.get());
    end.manager->createDialog(end.dialog, SIP::SipUri("sip:peer@example.com"), false);
    SIP::MSRPChatSession::Parameters parameters;
    if (group) parameters.setAt(SAL::aString("GroupChat"), SAL::aString("1"));
    SIP::MSRPChatSession::create(end.session, end.dialog.get(), 0, 0, parameters);
    end.events = SAL::adopt(new ChatEvents());
    end.session->setMSRPHandler(end.events.get());
    // The returned reference stays valid when more endpoints are added, because push_back on a
    // deque does not move its elements. A vector would break the references tests hold.
    m_ends.push_back(end);
    return m_ends.back();
  }

  // offerer's offer answered by the answerer; both started.
  void connect(End& offerer, End& answerer) {
    ASSERT_EQ(SIP::MEDIA_OFFER_ADD_ACCEPTABLE, answerer->handleOffer(offerer->getLocalSDPOffer()));
    // The change has to be accepted before the answer is read on the next line. A failed assertion
    // here returns to the test without stopping it, so the media may then never start.
    answerer->acceptPendingChange();
    ASSERT_TRUE(offerer->handleAnswer(answerer->getLocalSDPAnswer()));
    answerer->startMedia();
    offerer->startMedia();
  }

  // The last URI of the session's local path.
  static std::string localPath(End& end) {
    SAL::Array<SIP::MsrpUri> path = end->getTransport()->getLocalPath();
    // With a relay the path holds the relay's URI first, so the last one is the endpoint's own. An
    // empty path gives an empty string.
    return path.size() > 0 ? std::string(path[path.size() - 1].getUriText().c_str()) : std::string();
  }

  // The end connects to a raw peer listening on loopback; the peer answers
  // the empty SEND. Returns the peer's socket (-1 on failure).
  int connectRaw(End& end, const char* acceptTypes = "message/cpim text/plain application/im-iscomposing+xml") {
    uint16_t port = 0;
    const int listener = keep(testsupport::loopbackListen(port));
    m_rawPath = "msrp://127.0.0.1:" + std::to_string(port) + "/rawpeer1;tcp";
    // The peer is passive, so the endpoint is the one that opens the connection to this listener.
    SIP::SDPMediaDescription answer = mediaLine(m_rawPath, "127.0.0.1", port, "passive");
    answer.addAttribute("accept-types", acceptTypes);
    answer.setDirection(SIP::SDP_DIRECTION_SENDRECV);
    if (!end->handleAnswer(answer)) return -1;
    end->startMedia();
    pollfd p{listener, POLLIN, 0};
    // Waits at most ten seconds, so an endpoint that never connects fails the test instead of
    // blocking it in accept().
    if (poll(&p, 1, 10000) <= 0) return -1;
    const int fd = keep(::accept(listener, nullptr, nullptr));
    const std::string empty = readUntil(fd, "$\r\n");
    std::smatch match;
    // The transaction id is captured because the 200 has to repeat it in both its first and its
    // last line.
    if (!std::regex_search(empty, match, std::regex("^MSRP (\\S+) SEND\r\n"))) return -1;
    m_firstSend = empty;
    if (end.events->count("connected") != 0) return -1;  // only with the 200
    writeAll(fd, "MSRP " + match[1].str() + " 200 OK\r\nTo-Path: " + localPath(end) + "\r\nFrom-Path: " + m_rawPath +
                     "\r\n-------" + match[1].str() + "$\r\n");
    if (!end.events->waitFor("connected")) return -1;
    return fd;
  }

  int keep(int fd) {
    // Failed descriptors are stored as well; the caller checks the returned value.
    m_fds.push_back(fd);
    return fd;
  }

  // Declared first and so destroyed last, after the members that may still use the folder.
  testsupport::TempDir m_root{"msrp-chat"};
  SAL::SmartPtr<SAL::TimerManager> m_timers;
  SAL::SmartPtr<RecordingQueue> m_queue;
  std::deque<End> m_ends;
  std::vector<int> m_fds;
  // The raw peer's own URI and the empty SEND it received, kept for tests that build frames or
  // inspect that request.
  std::string m_rawPath;
  std::string m_firstSend;
};

}  // namespace msrptest
