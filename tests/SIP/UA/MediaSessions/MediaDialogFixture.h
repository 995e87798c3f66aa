/*
 * Sets up a complete SIP user agent for each test and plays the far side by writing its messages
 * as text. What a test injects runs through the loopback network into the stack, and what the
 * stack sends to the peer address collects in one list that the lookup helpers search by start
 * line. The message builders take a received request, or a Call-ID and tags, and compose the next
 * text to inject, so a test alternates between reading and answering. Dialogs reach the test
 * through the handler, and their later events through the one listener the handler gives them.
 */
#pragma once
// The media dialogs on a stack of the virtual clock whose transport is a
// loopback network: a recording peer at 10.0.0.2 stands for bob (the
// proxy), the manager takes audio and video media of the test kind, and a
// handler and a listener record what the dialogs report. Everything runs on
// the test's thread.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SAL/OS/TimerManager.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/SIPStack.h"
#include "SIP/Stack/SIPTransportLoopback.h"
#include "SIP/UA/MediaSessions/MediaDialogManagerImpl.h"
#include "SIP/UA/MediaSessions/MediaSessionTracker.h"
#include "SIP/UA/Subscription.h"
#include "tests/SIP/UA/MediaSessions/TestMediaSession.h"

namespace mediatest {

using namespace SIP;

// First reading of the virtual clock, in the milliseconds that advance() counts.
constexpr int64_t kStart = 1000000;

// Records what the dialogs report, in order.
class RecordingListener : public MediaDialogListener {
 public:
  // A null message is recorded as "progress 0"; a 180 becomes "progress 180".
  void onDialogProgress(MediaDialog*, MessagePtr& message) override {
    events.push_back("progress " + std::to_string(message ? message->getStatusCode() : 0));
  }
  void onEarlyMedia(MediaDialog*) override { events.push_back("early"); }
  void onDialogEstablished(MediaDialog*) override { events.push_back("established"); }
  // The event text carries only the code, so a test that cares about the reason has to read
  // endReason.
  void onDialogEnded(MediaDialog*, int32_t reason, int32_t code, MessagePtr&) override {
    endReason = reason;
    endCode = code;
    events.push_back("ended " + std::to_string(code));
  }
  // The counts are overwritten by each update and describe the latest one only; the event list
  // keeps the status of every update.
  void onMediaUpdate(MediaDialog*, MediaUpdate& update) override {
    lastUpdate = update.status;
    added = update.added.size();
    removed = update.removed.size();
    changed = update.changed.size();
    events.push_back("update " + std::to_string(update.status));
  }
  void onMediaRejected(MediaDialog*, const SAL::Array<aString>& types) override {
    events.push_back("rejected " + std::to_string(types.size()));
  }
  void onDialogUpdated(MediaDialog*) override { events.push_back("updated"); }
  void onReferRequest(MediaDialog*, const Uri& target, MessagePtr&) override {
    referTarget = target.getUriText().c_str();
    events.push_back("refer");
  }
  void onReferStarted(MediaDialog*, MediaDialog* dialog) override {
    started = dialog;
    events.push_back("refer started");
  }
  void onConferenceNotify(MediaDialog*, const ConferenceInfo& info, const ConferenceInfo&,
                          const SAL::Array<Uri>& changedUsers) override {
    conferenceUsers = info.getUserCount();
    changedConferenceUsers = changedUsers.size();
    events.push_back("conference");
  }
  void onInactivity(MediaDialog*) override { events.push_back("inactive"); }
  // Compares whole entries, so "progress 180" is found but "progress" alone is not. The position
  // in the list plays no part.
  bool has(const std::string& event) const {
    for (const auto& e : events)
      if (e == event) return true;
    return false;
  }
  std::vector<std::string> events;
  // The end values stay at -1 until a dialog reports its end, which tells "not ended" apart from a
  // reported 0.
  int endReason = -1, endCode = -1, lastUpdate = 0, added = 0, removed = 0, changed = 0;
  int conferenceUsers = 0, changedConferenceUsers = 0;
  std::string referTarget;
  SAL::SmartPtr<MediaDialog> started;
};

// Takes (or leaves) every incoming dialog and gives it the listener.
class RecordingHandler : public MediaDialogHandler {
 public:
  // Every dialog that is taken gets this same listener, so the events of several dialogs are mixed
  // in one list.
  explicit RecordingHandler(RecordingListener* listener) : m_listener(listener) {}
  bool onDialogStart(MediaDialog* dialog, MessagePtr&) override {
    // Recorded before the decision, so a dialog that is left also appears in the list, though
    // without a listener.
    dialogs.push_back(dialog);
    if (!take) return false;
    dialog->setListener(m_listener.get());
    // Zero seconds means that the handler sets no ringing timer at all.
    if (ringingSeconds) dialog->setRingingTimer(ringingSeconds, 0, nullptr);
    return true;
  }
  bool onReferDialogStart(MediaDialog* dialog, const Uri&, MessagePtr&) override {
    referDialogs.push_back(dialog);
    if (!takeRefer) return false;
    dialog->setListener(m_listener.get());
    return true;
  }
  bool take = true;
  // Unlike ordinary incoming dialogs, those from a REFER are refused unless the test sets this.
  bool takeRefer = false;
  int ringingSeconds = 0;
  std::vector<SAL::SmartPtr<MediaDialog>> dialogs;
  std::vector<SAL::SmartPtr<MediaDialog>> referDialogs;

 private:
  SAL::SmartPtr<RecordingListener> m_listener;
};

// Collects the tracker's events.
class TrackerEvents : public MediaSessionEventListener {
 public:
  void onMediaSessionEvent(const MediaSessionEvent& event) override {
    kinds.push_back(event.kind);
    uris.push_back(event.remoteUri.getAddress(true).c_str());
  }
  // Runs in step with uris: entry i of both vectors comes from the same event.
  std::vector<int> kinds;
  std::vector<std::string> uris;
};

// The configuration store and the session tracker are shared by the whole process, so SetUp and
// TearDown reset them around each test; the rest belongs to the single fixture object.
class MediaDialogFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleared before configure() runs; the other way round, the settings of a derived fixture
    // would be wiped.
    SAL::ConfigurationStore::clear();
    configure();
    m_timers = SAL::TimerManager::createVirtual(kStart);
    m_network.attach(new LoopbackNetwork);
    // The clock callback holds a plain pointer. m_timers is declared before m_network and is
    // therefore destroyed after it.
    SAL::TimerManager* timers = m_timers.get();
    m_network->setClock([timers] { return timers->now(); });
    // Packets are only ever appended here, so lookups and counts cover the whole test so far. To
    // check for one new packet, take the count before and compare.
    m_network->attachPeer(m_peer, [this](const LoopbackNetwork::Packet& p) { m_received.push_back(p); });
    m_stack = SIPStackImpl::create(m_timers.get());
    // The factory and the forced address are in place before initializeTransport, so that the
    // stack comes up on the loopback transport at 10.0.0.1.
    impl()->setTransportFactory(&MediaDialogFixture::makeTransport, this);
    impl()->forceLocalAddress(m_local);
    ASSERT_TRUE(m_stack->initializeTransport(5060, 1, 0, 0));
    ASSERT_TRUE(m_stack->setProxy(SipUri("sip:10.0.0.2:5060")));
    m_identity = m_stack->createIdentity(SipUri("sip:alice@example.com"));
    // Marked as registered directly, so no REGISTER exchange with the peer is needed first.
    m_identity->setRegistered(true);
    m_stack->setDefaultIdentityUri(SipUri("sip:alice@example.com"));
    m_subscriptions = SubscriptionManager::create(m_stack.get());
    MediaDialogManagerImpl::create(m_manager, m_stack.get(), m_subscriptions.get(), m_identity.get());
    m_maker.attach(new TestMaker);
    m_manager->setMediaSessionMaker("audio", m_maker.get());
    m_manager->setMediaSessionMaker("video", m_maker.get());
    m_listener.attach(new RecordingListener);
    m_handler.attach(new RecordingHandler(m_listener.get()));
    m_manager->addHandler(m_handler.get(), false);
    m_trackerEvents.attach(new TrackerEvents);
    MediaSessionTrackerImpl::getInstance()->addListener(m_trackerEvents.get());
  }

  // Hook for derived fixtures to change settings; it runs after the store is cleared and before
  // the stack exists, so it must not touch the stack or the manager.
  virtual void configure() {}

  void TearDown() override {
    MediaSessionTrackerImpl::getInstance()->removeListener(m_trackerEvents.get());
    MediaSessionTrackerImpl::releaseInstance();
    // The recorders hold smart pointers to dialogs. They are dropped first, then the manager, the
    // subscriptions and the stack quit in the reverse order of their creation.
    m_handler->dialogs.clear();
    m_handler->referDialogs.clear();
    m_listener->started.clear();
    if (m_manager) m_manager->quit();
    m_manager.clear();
    if (m_subscriptions) m_subscriptions->quit();
    m_subscriptions.clear();
    m_stack->quit();
    m_stack.clear();
    m_identity.clear();
    // Settings that a test made during its run must not carry over into the next test of the
    // process.
    SAL::ConfigurationStore::clear();
  }

  static SAL::SmartPtr<SIPTransport> makeTransport(void* context, int kind, int flags) {
    (void)flags;
    // The context is the fixture that SetUp registered together with this function.
    MediaDialogFixture* self = static_cast<MediaDialogFixture*>(context);
    SAL::SmartPtr<SIPTransport> transport;
    transport.attach(new SIPTransportLoopback(self->m_network.get(), kind, self->m_local));
    return transport;
  }
  SIPStackImpl* impl() { return dynamic_cast<SIPStackImpl*>(m_stack.get()); }

  // ---- the peer's side ----
  void inject(const std::string& text) {
    // Sent with bob as the source and delivered at once, so the stack has handled the text when
    // this returns.
    m_network->send(m_peer, m_local, 0, aString(text.c_str()));
    m_network->deliverAll();
  }
  // Moves the virtual clock on by ms, delivering as timers fire.
  void advance(int64_t ms) {
    // The clock moves in steps of at most 10 ms, with a delivery after each, so that a packet sent
    // by one timer arrives before much later timers fire. For example, advance(25) from 1000000
    // stops at 1000010, 1000020 and 1000025.
    const int64_t end = m_timers->now() + ms;
    m_network->deliverAll();
    while (m_timers->now() < end) {
      int64_t next = m_timers->now() + 10;
      if (next > end) next = end;
      m_timers->fireDueTimers(next);
      m_network->deliverAll();
    }
  }
  // The packets received whose start line begins with the text.
  std::vector<MessagePtr> sent(const std::string& start) {
    // Calls made directly on a dialog may have left packets queued; they are delivered before the
    // search.
    m_network->deliverAll();
    std::vector<MessagePtr> out;
    for (const auto& p : m_received) {
      // rfind with position 0 tests only the beginning of the packet. The trailing space in
      // "INVITE " makes the method name match in full.
      if (std::string(p.bytes.c_str()).rfind(start, 0) != 0) continue;
      MessagePtr message(nullptr);
      // A packet that does not parse is skipped, so count() leaves it out too, while lastText()
      // can still return it.
      if (message.parse(p.bytes.c_str(), p.bytes.getLength())) out.push_back(message);
    }
    return out;
  }
  // The text of the last packet whose start line begins with the text.
  std::string lastText(const std::string& start) {
    m_network->deliverAll();
    for (auto it = m_received.rbegin(); it != m_received.rend(); ++it)
      if (std::string(it->bytes.c_str()).rfind(start, 0) == 0) return it->bytes.c_str();
    return "";
  }
  MessagePtr last(const std::string& start) {
    std::vector<MessagePtr> all = sent(start);
    // Null when nothing matches, so a test should assert the result before using it.
    return all.empty() ? MessagePtr(nullptr) : all.back();
  }
  // Counts packets, not transactions: a retransmission adds one.
  int count(const std::string& start) { return int(sent(start).size()); }

  static std::string sdp(const std::string& version, const std::vector<std::string>& lines,
                         const std::string& session = "") {
    // The session text goes between the t= line and the first m= line and must bring its own line
    // ends, whereas each entry of lines gets one added.
    std::string text = "v=0\r\no=bob 7 " + version + " IN IP4 10.0.0.2\r\ns=-\r\nc=IN IP4 10.0.0.2\r\nt=0 0\r\n" + session;
    for (const auto& line : lines) text += line + "\r\n";
    return text;
  }
  static std::string audioVideo(const std::string& version = "1", const std::string& direction = "sendrecv") {
    // Payload type 0 is a static one and needs no rtpmap, but the dynamic 99 does. The direction
    // applies to both media.
    return sdp(version, {"m=audio 5004 RTP/AVP 0", "a=" + direction, "m=video 5006 RTP/AVP 99",
                         "a=rtpmap:99 H264/90000", "a=" + direction});
  }

  // A request from bob in the call (toTag empty for a new dialog).
  std::string request(const std::string& method, const std::string& callId, int cseq, const std::string& toTag,
                      const std::string& body, const std::string& extra = "",
                      const std::string& contentType = "application/sdp") {
    // The counter makes each branch new, so the same request built twice is a new transaction and
    // not a retransmission. The extra text must consist of whole header lines with their line
    // ends.
    std::string text = method + " sip:alice@10.0.0.1:5060 SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK" +
                       callId + method + std::to_string(cseq) + std::to_string(++m_branch) +
                       "\r\nFrom: <sip:bob@example.com>;tag=b1\r\nTo: <sip:alice@example.com>" +
                       (toTag.empty() ? "" : ";tag=" + toTag) + "\r\nCall-ID: " + callId + "\r\nCSeq: " +
                       std::to_string(cseq) + " " + method + "\r\nContact: <sip:bob@10.0.0.2:5060>\r\nMax-Forwards: 70\r\n" +
                       extra;
    if (!body.empty()) text += "Content-Type: " + contentType + "\r\n";
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return text;
  }
  // A response of bob to a request we sent.
  std::string response(const MessagePtr& request, int code, const std::string& body, const std::string& extra = "",
                       const std::string& toTag = "c1") {
    std::string to = request->getHeader("To").c_str();
    // A tag is added only where the request had none, and never to a 100. A 180 to a first INVITE
    // gets ";tag=c1", while a request inside a dialog keeps the tag it has.
    if (to.find(";tag=") == std::string::npos && code > 100) to += ";tag=" + toTag;
    std::string text = "SIP/2.0 " + std::to_string(code) + " " + StatusCode::getReasonPhrase(code) + "\r\n";
    // All Via headers go back in their order, because the sender matches the response to its
    // transaction by the topmost branch.
    for (int i = 0; i < request->getHeaderCount("Via"); ++i)
      text += std::string("Via: ") + request->getHeader("Via", i).c_str() + "\r\n";
    text += std::string("From: ") + request->getFrom().c_str() + "\r\nTo: " + to + "\r\nCall-ID: " +
            request->getCallID().c_str() + "\r\nCSeq: " + request->getCSeq().c_str() +
            "\r\nContact: <sip:bob@10.0.0.2:5060>\r\n" + extra;
    if (!body.empty()) text += "Content-Type: application/sdp\r\n";
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return text;
  }
  // A request of bob in the dialog of a request we sent (his tag "c1").
  std::string inDialog(const MessagePtr& ours, const std::string& method, int cseq, const std::string& body,
                       const std::string& extra = "", const std::string& contentType = "") {
    Uri contact;
    // The request is addressed to the Contact that our side gave, and From and To change places
    // because bob is now the sender.
    contact.parseAddress(ours->getHeader("Contact"));
    std::string from = ours->getHeader("To").c_str();
    // This fits only if the request was answered with the default tag of response(); after an
    // answer with another tag, the dialog would not match.
    if (from.find(";tag=") == std::string::npos) from += ";tag=c1";
    std::string text = method + " " + contact.getUriText().c_str() + " SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bKd" +
                       std::to_string(++m_branch) + "\r\nFrom: " + from + "\r\nTo: " + ours->getFrom().c_str() +
                       "\r\nCall-ID: " + ours->getCallID().c_str() + "\r\nCSeq: " + std::to_string(cseq) + " " +
                       method + "\r\nContact: <sip:bob@10.0.0.2:5060>\r\nMax-Forwards: 70\r\n" + extra;
    // Unlike request(), no type is assumed here: a body passed without a content type goes out
    // without that header.
    if (!contentType.empty()) text += "Content-Type: " + contentType + "\r\n";
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return text;
  }
  // Our local tag in the call (from the last response we sent in it).
  std::string localTag(const std::string& callId) {
    m_network->deliverAll();
    for (auto it = m_received.rbegin(); it != m_received.rend(); ++it) {
      MessagePtr message(nullptr);
      if (!message.parse(it->bytes.c_str(), it->bytes.getLength())) continue;
      if (!(message->getCallID() == callId.c_str())) continue;
      // Our tag stands in To when we answered and in From when we asked, so requests of ours serve
      // as well as responses.
      SipUri own(message->isResponse() ? message->getHeader("To") : message->getFrom());
      aString tag;
      // A packet without our tag is passed over and the search goes on to older ones.
      if (own.getTag(tag)) return tag.c_str();
    }
    return "";
  }

  // An incoming call of audio and video, answered 100 and 180 by now.
  SAL::SmartPtr<MediaDialog> incomingCall(const std::string& callId, const std::string& extra = "") {
    inject(request("INVITE", callId, 1, "", audioVideo(), extra));
    // This is the newest dialog recorded, so if this INVITE produced none, an earlier call's
    // dialog is returned.
    return m_handler->dialogs.empty() ? SAL::SmartPtr<MediaDialog>() : m_handler->dialogs.back();
  }
  // The same, accepted and acknowledged.
  SAL::SmartPtr<MediaDialog> establishedCall(const std::string& callId) {
    SAL::SmartPtr<MediaDialog> dialog = incomingCall(callId);
    if (!dialog) return dialog;
    dialog->acceptPendingChange();
    // The ACK repeats CSeq 1 of the INVITE and needs our tag, which can be read only from what was
    // sent before it.
    inject(request("ACK", callId, 1, localTag(callId), ""));
    return dialog;
  }

  SAL::SmartPtr<SAL::TimerManager> m_timers;
  SAL::SmartPtr<LoopbackNetwork> m_network;
  SAL::SmartPtr<SIPStack> m_stack;
  SAL::SmartPtr<SIPStackIdentity> m_identity;
  SAL::SmartPtr<SubscriptionManager> m_subscriptions;
  SAL::SmartPtr<MediaDialogManagerImpl> m_manager;
  SAL::SmartPtr<TestMaker> m_maker;
  SAL::SmartPtr<RecordingListener> m_listener;
  SAL::SmartPtr<RecordingHandler> m_handler;
  SAL::SmartPtr<TrackerEvents> m_trackerEvents;
  SAL::Host m_local{"10.0.0.1", 5060};
  SAL::Host m_peer{"10.0.0.2", 5060};
  // Everything that reached the peer address, oldest first.
  std::vector<LoopbackNetwork::Packet> m_received;
  int m_branch = 0;
};

}  // namespace mediatest
