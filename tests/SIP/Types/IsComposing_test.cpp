/*
 * Tests the "is composing" XML document and the state machine that decides when to send one and
 * how long to believe one from a peer. The document tests write, read back and compare texts,
 * including malformed and oversized ones. The state machine tests go through TestMachine, which
 * records each outgoing document and each report to the listener as an Event in one ordered list.
 * Without a timer thread, timers fire only when a test calls advanceMs; with one, events arrive
 * from another thread and the test waits for them. A test calls make before it uses sm(), and the
 * fixture stops the machine at the end.
 */
#include "SIP/Types/IsComposing.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SAL/OS/Time.h"
#include "SIP/Types/SimpleMessage.h"
#include "support/Xmllint.h"

using SIP::IsComposing;
using SIP::IsComposingStateMachine;
using SIP::SimpleMessage;
using SIP::Uri;

namespace {

std::string str(const aString& s) { return std::string(s.c_str(), size_t(s.getLength())); }

// Overload for aString, so a generated document can be passed on as it is.
bool xmllintAccepts(const aString& document) { return testsupport::xmllintAccepts(str(document)); }

SimpleMessage message(const char* contentType, const std::string& body) {
  SimpleMessage m;
  m.setHeader("Content-Type", contentType);
  m.setBody(aString(body.data(), int(body.size())), true);
  return m;
}

// Parse looks at this type before it reads the body, whereas parseBody gets the bare XML and
// checks no type.
const char kType[] = "application/im-iscomposing+xml";

}  // namespace

// ---------------------------------------------------------------------------
// The document
// ---------------------------------------------------------------------------

TEST(IsComposingDocument, GenerateActiveExactly) {
  IsComposing doc;
  doc.setActive();
  doc.setContentType("text/plain");
  doc.setRefresh(60);
  const aString text = doc.Generate();
  EXPECT_EQ(str(text),
            "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>"
            "<isComposing xmlns=\"urn:ietf:params:xml:ns:im-iscomposing\">"
            "<state>active</state><contenttype>text/plain</contenttype><refresh>60</refresh>"
            "</isComposing>");
  EXPECT_TRUE(xmllintAccepts(text));
}

TEST(IsComposingDocument, GenerateDefaultIsIdleWithRefreshAndNoContentType) {
  // The refresh of 120 is written even for the idle state, but an empty content type leaves its
  // element out altogether.
  const aString text = IsComposing().Generate();
  EXPECT_EQ(str(text),
            "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>"
            "<isComposing xmlns=\"urn:ietf:params:xml:ns:im-iscomposing\">"
            "<state>idle</state><refresh>120</refresh></isComposing>");
  EXPECT_TRUE(xmllintAccepts(text));
}

TEST(IsComposingDocument, GeneratedTextsWithSpecialCharactersStayWellFormed) {
  IsComposing doc;
  // The two control bytes may not appear in XML 1.0. Together with the space after them they read
  // back as a single space, while the markup characters and quotes survive.
  doc.setContentType(aString("text/<&>\"'\x01\x1f plain"));
  const aString text = doc.Generate();
  EXPECT_TRUE(xmllintAccepts(text)) << str(text);
  IsComposing back;
  ASSERT_TRUE(back.parseBody(text));
  // (TinyXML condenses runs of white space when it reads text.)
  EXPECT_EQ(str(back.getContentType()), "text/<&>\"' plain");
}

TEST(IsComposingDocument, HostileTextsStillGiveWellFormedDocuments) {
  // In order: a reference to a forbidden character, a broken reference, a valid one, bytes that
  // cannot occur in UTF-8, an overlong form of the slash, a code point just above U+10FFFF, and a
  // correct two-byte letter.
  const char* texts[] = {"&#x1;", "&#xZZ", "&#x41;", "\xff\xfe", "\xc0\xaf", "\xf4\x90\x80\x80", "caf\xc3\xa9"};
  for (const char* text : texts) {
    IsComposing doc;
    doc.setContentType(text);
    const aString xml = doc.Generate();
    EXPECT_TRUE(xmllintAccepts(xml)) << str(xml);
  }
  IsComposing doc;
  doc.setContentType("&#x41;");
  IsComposing back;
  ASSERT_TRUE(back.parseBody(doc.Generate()));
  // 0x41 is the letter A. The text must not turn into that letter on the way, so the reference is
  // made harmless with a capital X, and that spelling is what the reader sees.
  EXPECT_EQ(str(back.getContentType()), "&#X41;");
}

TEST(IsComposingDocument, RoundTrip) {
  IsComposing doc;
  doc.setActive();
  doc.setContentType("text/html");
  doc.setRefresh(33);
  IsComposing back;
  ASSERT_TRUE(back.Parse(message(kType, str(doc.Generate()))));
  EXPECT_TRUE(back.isActive());
  EXPECT_FALSE(back.isIdle());
  EXPECT_EQ(str(back.getContentType()), "text/html");
  EXPECT_EQ(back.getRefresh(), 33u);
}

TEST(IsComposingDocument, ParseWrongContentTypeFails) {
  IsComposing doc;
  // The body is a valid active document, so only the content type can make this fail, and the
  // object must stay idle.
  EXPECT_FALSE(doc.Parse(message("text/plain",
                                 "<isComposing xmlns=\"urn:ietf:params:xml:ns:im-iscomposing\">"
                                 "<state>active</state></isComposing>")));
  EXPECT_TRUE(doc.isIdle());
}

TEST(IsComposingDocument, StateOnlyKeepsDefaults) {
  // The constructor has no result to check, so success shows only in the values read below.
  IsComposing doc(message(kType,
                          "<?xml version=\"1.0\"?><isComposing xmlns=\"urn:ietf:params:xml:ns:im-iscomposing\">"
                          "<state>ACTIVE</state></isComposing>"));
  EXPECT_TRUE(doc.isActive());
  // Case is ignored when the state is judged but kept when it is returned, so code that needs the
  // meaning should ask isActive and not compare the text.
  EXPECT_EQ(str(doc.getState()), "ACTIVE");
  EXPECT_TRUE(doc.getContentType().isEmpty());
  EXPECT_EQ(doc.getRefresh(), 120u);
}

TEST(IsComposingDocument, RefreshReadsLeadingNumber) {
  // The number is read up to the first character that is not a digit, after leading spaces. No
  // digits or a negative value give 0, and a value above 4294967295 is capped there instead of
  // wrapping round.
  struct Case {
    const char* refresh;
    uint32_t expected;
  } cases[] = {{"30s", 30},           {" 45", 45},
               {"abc", 0},            {"-5", 0},
               {"3000000000", 3000000000u}, {"99999999999", UINT32_MAX}};
  for (const Case& c : cases) {
    IsComposing doc;
    const std::string body = std::string("<isComposing xmlns=\"urn:ietf:params:xml:ns:im-iscomposing\">"
                                         "<state>active</state><refresh>") +
                             c.refresh + "</refresh></isComposing>";
    ASSERT_TRUE(doc.parseBody(aString(body.c_str()))) << c.refresh;
    EXPECT_EQ(doc.getRefresh(), c.expected) << c.refresh;
    // The document written from it carries the same number of seconds.
    IsComposing back;
    // Writing has to be unsigned as well: 3000000000 printed as a signed 32-bit number would be
    // -1294967296, which reads back as 0.
    ASSERT_TRUE(back.parseBody(doc.Generate())) << c.refresh;
    EXPECT_EQ(back.getRefresh(), c.expected) << str(doc.Generate());
  }
}

TEST(IsComposingDocument, PrefixedNamespaceIsRead) {
  IsComposing doc;
  // The namespace decides and not the prefix, so every element may carry one.
  ASSERT_TRUE(doc.parseBody("<ic:isComposing xmlns:ic=\"urn:ietf:params:xml:ns:im-iscomposing\">"
                            "<ic:state>active</ic:state><ic:contenttype>text/plain</ic:contenttype>"
                            "<ic:refresh>90</ic:refresh></ic:isComposing>"));
  EXPECT_TRUE(doc.isActive());
  EXPECT_EQ(str(doc.getContentType()), "text/plain");
  EXPECT_EQ(doc.getRefresh(), 90u);
}

TEST(IsComposingDocument, MalformedAndHostileDocumentsFailCleanly) {
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "<a>";
  std::string huge = "<isComposing xmlns=\"urn:ietf:params:xml:ns:im-iscomposing\"><state>active</state><x a=\"";
  // The filler alone is as long as the limit, so the markup around it takes the document over. It
  // is otherwise well formed and has a state, which leaves size as the only reason to refuse it.
  huge += std::string(IsComposing::kMaxDocumentSize, 'x');
  huge += "\"/></isComposing>";
  // The entry with only a refresh shows that a state element is required, unlike the content type
  // and the refresh, which may be missing.
  const std::string cases[] = {
      "",
      "not xml at all",
      "<isComposing xmlns=\"urn:ietf:params:xml:ns:im-iscomposing\"><state>active</state>",  // unclosed
      "<isComposing xmlns=\"urn:ietf:params:xml:ns:im-iscomposing\"><refresh>5</refresh></isComposing>",
      "<isComposing xmlns=\"urn:example:other\"><state>active</state></isComposing>",  // wrong namespace
      "<!-- only a comment -->",
      deep,
      huge,
  };
  for (const std::string& body : cases) {
    IsComposing doc;
    // The message shows only the first 80 characters, as the largest inputs would flood the test
    // output.
    EXPECT_FALSE(doc.parseBody(aString(body.data(), int(body.size())))) << body.substr(0, 80);
  }
}

TEST(IsComposingDocument, ExternalEntitiesAreNeverExpanded) {
  // An internal subset declaring an external entity: refused, or the
  // reference kept as literal text; never the file's content.
  IsComposing withSubset;
  if (withSubset.parseBody("<?xml version=\"1.0\"?>"
                           "<!DOCTYPE isComposing [<!ENTITY xxe SYSTEM \"file:///etc/passwd\">]>"
                           "<isComposing xmlns=\"urn:ietf:params:xml:ns:im-iscomposing\">"
                           "<state>&xxe;</state></isComposing>")) {
    // The unexpanded reference has five characters, so a longer state would mean that something
    // was put in its place.
    EXPECT_LE(withSubset.getState().getLength(), 5);
  }
  // An external DTD is neither fetched nor used; an unknown reference stays
  // text (TinyXML drops its "&").
  IsComposing withDtd;
  // This document must be accepted, unlike the one above, where refusing is also a valid outcome.
  ASSERT_TRUE(withDtd.parseBody("<?xml version=\"1.0\"?>"
                                "<!DOCTYPE isComposing SYSTEM \"http://127.0.0.1:9/x.dtd\">"
                                "<isComposing xmlns=\"urn:ietf:params:xml:ns:im-iscomposing\">"
                                "<state>&xxe;</state></isComposing>"));
  EXPECT_EQ(str(withDtd.getState()), "xxe;");
  EXPECT_FALSE(withDtd.isActive());
}

// ---------------------------------------------------------------------------
// The state machine
// ---------------------------------------------------------------------------

namespace {

// One callback of the machine. Sent documents and listener reports share the type so that their
// order relative to each other can be checked.
struct Event {
  enum Kind { SEND, NOTIFY } kind;
  std::string peer;
  bool flag;         // active / composing
  uint32_t refresh;  // SEND only
};

// Supplies what the state machine asks of its surroundings: a timer manager, a clock, and the two
// callbacks for outgoing documents and remote changes.
class TestMachine : public IsComposingStateMachine {
 public:
  explicit TestMachine(bool threaded) {
    m_manager.attach(new SAL::TimerManager());
    if (!threaded) m_manager->quit();  // timers then fire only through fireDueTimers
  }
  // After dropManager this hands out an empty pointer, which is how a test plays the case of a
  // missing manager.
  void getTimerManager(SAL::SmartPtr<SAL::TimerManager>& manager) override { manager = m_manager; }
  void sendIsComposing(const Uri& peer, bool active, uint32_t refresh) override {
    record({Event::SEND, str(peer.getUriText()), active, refresh});
  }
  void notifyRemoteIsComposing(const Uri& peer, bool composing) override {
    // The reported URI carries no parameters.
    EXPECT_EQ(peer.getHdrParameters().size() + peer.getUriParameters().size(), 0);
    // Sleeps before recording and without holding the mutex, so another thread can record in the
    // meantime. A wrong order of reports then shows up in the list.
    if (composing && m_slowComposingMs) std::this_thread::sleep_for(std::chrono::milliseconds(m_slowComposingMs));
    record({Event::NOTIFY, str(peer.getUriText()), composing, 0});
  }
  int64_t currentTimeSeconds() override {
    // Zero stands for "use the real clock", so a fake time of 0 cannot be set. The fake clock is
    // the one for remote expiry; advanceMs works from the real time.
    return m_fakeNow ? m_fakeNow : IsComposingStateMachine::currentTimeSeconds();
  }

  void useTimings(const Timings& timings) { setTimings(timings); }
  void setFakeNow(int64_t seconds) { m_fakeNow = seconds; }
  // Each "composing" takes this long to tell (a slow listener).
  void setSlowComposing(int ms) { m_slowComposingMs = ms; }
  void dropManager() { m_manager.clear(); }
  SAL::TimerManager& manager() { return *m_manager; }
  // Fires every timer due within `ms` from now (manager without thread).
  void advanceMs(int64_t ms) { m_manager->fireDueTimers(SAL::Time::currentTimeMs() + ms); }

  // Returns a copy made under the lock, because the timer thread may append while the test reads.
  std::vector<Event> events() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
  }
  // Waits until `count` events were recorded (or the time-out passed).
  bool waitForEvents(size_t count, int timeoutMs = 5000) {
    // The condition is tested before the first wait, so events that came earlier count too. The
    // result is false if the time runs out first.
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_events.size() >= count; });
  }
  // Ends the timers first, which can still report peers as no longer composing, then detaches the
  // handlers and stops the manager last. The check is needed because a test may have dropped the
  // manager.
  void teardown() {
    removeAllIsComposingTimers();
    detachTimerHandlers();
    if (m_manager) m_manager->quit();
  }

 private:
  void record(const Event& event) {
    // Called from the test thread and, in threaded tests, from the timer thread too, so the list
    // is changed only under the lock.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.push_back(event);
    m_changed.notify_all();
  }
  SAL::SmartPtr<SAL::TimerManager> m_manager;
  int64_t m_fakeNow = 0;
  int m_slowComposingMs = 0;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<Event> m_events;
};

class IsComposingMachineTest : public ::testing::Test {
 protected:
  // The smart pointer takes over the new machine. A test that calls this a second time must first
  // tear down the old one, as TearDown reaches only the current machine.
  void make(bool threaded) { m_machine.attach(new TestMachine(threaded)); }
  void TearDown() override {
    if (m_machine) m_machine->teardown();
    m_machine.clear();
  }
  TestMachine& sm() { return *m_machine; }
  SAL::SmartPtr<TestMachine> m_machine;
  const Uri alice{"sip:alice@example.com"};
  const Uri bob{"sip:bob@example.com"};
};

}  // namespace

TEST_F(IsComposingMachineTest, TypingTwiceSendsOneActiveThenOneIdleAfterFifteenSeconds) {
  make(false);
  sm().setLocalIsComposing(alice, true);
  sm().advanceMs(5000);
  sm().setLocalIsComposing(alice, true);
  // The second keystroke falls into a running active state, so it sends nothing new.
  ASSERT_EQ(sm().events().size(), 1u);
  EXPECT_EQ(sm().events()[0].kind, Event::SEND);
  EXPECT_TRUE(sm().events()[0].flag);
  EXPECT_EQ(sm().events()[0].refresh, 60u);
  EXPECT_EQ(sm().getLocalDelegateCount(), 1);

  sm().advanceMs(14000);  // the idle timer was re-armed by the second keystroke
  EXPECT_EQ(sm().events().size(), 1u);
  // Each advance counts from the real present and not from the advance before it. The 5000, 14000
  // and 15500 do not add up, and this one passes the 15 second idle time by itself.
  sm().advanceMs(15500);
  ASSERT_EQ(sm().events().size(), 2u);
  EXPECT_EQ(sm().events()[1].kind, Event::SEND);
  EXPECT_FALSE(sm().events()[1].flag);
  // An idle document carries a refresh of 0, while the active one above announces 60 seconds.
  EXPECT_EQ(sm().events()[1].refresh, 0u);
  EXPECT_EQ(sm().getLocalDelegateCount(), 0);
  EXPECT_EQ(sm().manager().getTimerCount(), 0);
}

TEST_F(IsComposingMachineTest, MessageSentWhileTypingStopsTimersWithoutIdle) {
  make(false);
  sm().setLocalIsComposing(alice, true);
  // One timer repeats the active state while typing goes on, the other sends idle when it stops.
  EXPECT_EQ(sm().manager().getTimerCount(), 2);
  sm().setLocalMessageSent(alice);
  EXPECT_EQ(sm().manager().getTimerCount(), 0);
  EXPECT_EQ(sm().getLocalDelegateCount(), 0);
  // Two minutes are far beyond the idle time, so a timer left over would have fired by now. The
  // message itself tells the peer that typing has ended, so no idle document is needed.
  sm().advanceMs(120000);
  ASSERT_EQ(sm().events().size(), 1u);  // only the first "active"
}

TEST_F(IsComposingMachineTest, ClearingTheInputSendsIdleAtOnce) {
  make(false);
  sm().setLocalIsComposing(alice, true);
  // Does not wait for the idle timer: the document goes out during the call and the delegate is
  // dropped with it.
  sm().setLocalIsComposing(alice, false);
  ASSERT_EQ(sm().events().size(), 2u);
  EXPECT_FALSE(sm().events()[1].flag);
  EXPECT_EQ(sm().getLocalDelegateCount(), 0);
  // Not composing for a peer that never typed: nothing is sent, no delegate stays.
  sm().setLocalIsComposing(bob, false);
  EXPECT_EQ(sm().events().size(), 2u);
  EXPECT_EQ(sm().getLocalDelegateCount(), 0);
}

TEST_F(IsComposingMachineTest, ContinuedTypingRepeatsActive) {
  make(true);
  IsComposingStateMachine::Timings t;
  // A short repeat time with a long idle time lets several repeats happen before idle could
  // interfere.
  t.activeStateMs = 100;
  t.idleMs = 60000;
  sm().useTimings(t);
  sm().setLocalIsComposing(alice, true);
  ASSERT_TRUE(sm().waitForEvents(3));
  sm().setLocalIsComposing(alice, false);
  const auto events = sm().events();
  // At least four, since the timer may add another active between the wait and the call that stops
  // it. For the same reason the loop checks all but the last event instead of fixed positions.
  ASSERT_GE(events.size(), 4u);
  for (size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_TRUE(events[i].flag);
    // The announced refresh stays at 60 although the repeat time was shortened, so the two values
    // are independent.
    EXPECT_EQ(events[i].refresh, 60u);
  }
  EXPECT_FALSE(events.back().flag);
}

TEST_F(IsComposingMachineTest, IdleFollowsTheLastKeystrokeOnTheTimerThread) {
  make(true);
  IsComposingStateMachine::Timings t;
  t.idleMs = 150;
  sm().useTimings(t);
  sm().setLocalIsComposing(alice, true);
  sm().setLocalIsComposing(alice, true);
  ASSERT_TRUE(sm().waitForEvents(2));
  const auto events = sm().events();
  // Exactly two: the second keystroke only moves the idle time, and the repeat interval, left at
  // its default, is not reached within the 150 ms.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].flag);
  EXPECT_FALSE(events[1].flag);
  // The timer thread drops the delegate right after sending the idle state.
  for (int i = 0; i < 200 && sm().getLocalDelegateCount() != 0; ++i) usleep(5000);
  EXPECT_EQ(sm().getLocalDelegateCount(), 0);
}

TEST_F(IsComposingMachineTest, PeersDifferingOnlyInHostShareRemoteEntryButNotDelegates) {
  make(false);
  const Uri a1("sip:carol@one.example.com");
  const Uri a2("sip:carol@two.example.com");
  sm().setRemoteIsComposing(a1, true);
  sm().setRemoteIsComposing(a2, true);
  // Remote peers are matched without regard to the host, so the second carol updates the first
  // one's entry.
  EXPECT_EQ(sm().getRemoteCount(), 1);
  sm().setLocalIsComposing(a1, true);
  sm().setLocalIsComposing(a2, true);
  // Local typing is kept by the address with its host, so each carol has a delegate and gets an
  // active document of her own.
  EXPECT_EQ(sm().getLocalDelegateCount(), 2);
  int sends = 0;
  for (const Event& e : sm().events()) sends += e.kind == Event::SEND;
  EXPECT_EQ(sends, 2);
}

TEST_F(IsComposingMachineTest, SecondActiveMovesExpiryToNinetySecondsAfterIt) {
  make(false);
  // An arbitrary fixed start. Expiry is worked out from this fake clock, so the test can place the
  // second document exactly 30 seconds after the first.
  const int64_t t0 = 2000000000;
  sm().setFakeNow(t0);
  sm().setRemoteIsComposing(alice, true);
  sm().setFakeNow(t0 + 30);
  sm().setRemoteIsComposing(alice, true);
  // A repeated active is reported to the listener again, not only used to extend the time.
  ASSERT_EQ(sm().events().size(), 2u);
  EXPECT_TRUE(sm().events()[1].flag);
  EXPECT_EQ(sm().events()[1].peer, "sip:alice@example.com");

  sm().advanceMs(60500);  // where the first document would have lapsed
  EXPECT_EQ(sm().events().size(), 2u);
  EXPECT_EQ(sm().getRemoteCount(), 1);
  // The second document came at t0 + 30 and lasts 90 seconds, so it lapses at t0 + 120. Seen from
  // the fake now that is 90 seconds ahead, and the extra 500 ms take the timer past it.
  sm().advanceMs(90500);
  ASSERT_EQ(sm().events().size(), 3u);
  EXPECT_EQ(sm().events()[2].kind, Event::NOTIFY);
  EXPECT_FALSE(sm().events()[2].flag);
  EXPECT_EQ(sm().getRemoteCount(), 0);
}

TEST_F(IsComposingMachineTest, IdleFromUnknownPeerIsNotReported) {
  make(false);
  // The listener was not told that bob is composing, so there is nothing to take back.
  sm().setRemoteIsComposing(bob, false);
  EXPECT_TRUE(sm().events().empty());
  sm().setRemoteIsComposing(bob, true);
  sm().setRemoteIsComposing(bob, false);
  ASSERT_EQ(sm().events().size(), 2u);
  EXPECT_FALSE(sm().events()[1].flag);
  // With the last remote entry gone, its expiry timer has to go as well.
  EXPECT_EQ(sm().manager().getTimerCount(), 0);
}

TEST_F(IsComposingMachineTest, LateEntryIsDueAtOnceAndNextEntryFollows) {
  make(false);
  const int64_t t0 = 2000000000;
  sm().setFakeNow(t0);
  sm().setRemoteIsComposing(alice, true);
  sm().setFakeNow(t0 + 200);  // alice expired 110 s ago
  // Adding bob sets the timer for the earliest entry, which is alice. As her time has passed, it
  // is due at once and not after a negative delay. The transport parameter must be missing from
  // what the listener is told later.
  sm().setRemoteIsComposing(Uri("sip:bob@example.com;transport=tcp"), true);
  sm().advanceMs(50);
  // Two composing reports and the end of alice, whose removal must then set the timer for bob.
  ASSERT_EQ(sm().events().size(), 3u);
  EXPECT_EQ(sm().events()[2].peer, "sip:alice@example.com");
  EXPECT_FALSE(sm().events()[2].flag);
  EXPECT_EQ(sm().getRemoteCount(), 1);
  // Bob arrived at t0 + 200 and lasts until t0 + 290, so 89 seconds ahead is too early and 91 is
  // enough.
  sm().advanceMs(89000);
  EXPECT_EQ(sm().events().size(), 3u);
  sm().advanceMs(91000);
  ASSERT_EQ(sm().events().size(), 4u);
  EXPECT_EQ(sm().events()[3].peer, "sip:bob@example.com");
}

TEST_F(IsComposingMachineTest, RemoteActiveLapsesOnTheTimerThreadAfterItWasTold) {
  // A lapse after a second; and one due at once, firing on the timer thread
  // while a slow listener is still told the "composing": it is told after
  // it, never before (the peer would otherwise be shown composing for ever).
  const struct {
    // A lifetime of 0 seconds makes the entry due as soon as it is added, while the listener is
    // still being told about it.
    uint32_t lifetimeS;
    int slowMs;
  } cases[] = {{1, 0}, {0, 300}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "lifetime " << c.lifetimeS << " s, listener " << c.slowMs << " ms");
    // Ends the machine of the previous round before make replaces it, so that its timer thread
    // does not run on.
    if (m_machine) m_machine->teardown();
    make(true);
    IsComposingStateMachine::Timings t;
    t.remoteLifetimeS = c.lifetimeS;
    sm().useTimings(t);
    sm().setSlowComposing(c.slowMs);
    sm().setRemoteIsComposing(alice, true);
    ASSERT_TRUE(sm().waitForEvents(2));
    const auto events = sm().events();
    // The order matters more than the number: composing has to be recorded first, even in the slow
    // case where the timer is due 300 ms earlier.
    EXPECT_TRUE(events[0].flag);
    EXPECT_FALSE(events[1].flag);
    EXPECT_EQ(sm().getRemoteCount(), 0);
  }
}

TEST_F(IsComposingMachineTest, RemoveAllReportsComposingPeersInArrivalOrder) {
  make(false);
  const Uri carol("sip:carol@example.com");
  sm().setRemoteIsComposing(bob, true);
  sm().setRemoteIsComposing(carol, true);
  sm().setRemoteIsComposing(alice, true);
  sm().setLocalIsComposing(alice, true);
  sm().removeAllIsComposingTimers();
  const auto events = sm().events();
  // Three composing reports and one active document sent to alice fill positions 0 to 3. The three
  // reports from the removal follow, in the order bob, carol, alice in which the peers arrived and
  // not sorted by name.
  ASSERT_EQ(events.size(), 7u);
  EXPECT_EQ(events[4].peer, "sip:bob@example.com");
  EXPECT_EQ(events[5].peer, "sip:carol@example.com");
  EXPECT_EQ(events[6].peer, "sip:alice@example.com");
  for (int i = 4; i < 7; ++i) EXPECT_FALSE(events[size_t(i)].flag);
  EXPECT_EQ(sm().manager().getTimerCount(), 0);  // no "idle" and no timers left
  EXPECT_EQ(sm().getLocalDelegateCount(), 0);
}

TEST_F(IsComposingMachineTest, MissingTimerManagerChangesNothing) {
  make(false);
  // The machine is built as usual and loses its manager before the first call, so both directions
  // run without any timers to set.
  sm().dropManager();
  sm().setRemoteIsComposing(alice, true);
  sm().setLocalIsComposing(alice, true);
  // Neither direction announces a state for which it has no timer to end it.
  EXPECT_TRUE(sm().events().empty());
  EXPECT_EQ(sm().getRemoteCount(), 0);
  EXPECT_EQ(sm().getLocalDelegateCount(), 1);  // created before the manager is asked for
}
