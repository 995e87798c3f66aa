// The media session tracker: sessions by dialog, windows, circuit-switched
// calls, the users of a kind, the events and the forced disconnection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SIP/UA/MediaSessions/MediaDialog.h"
#include "SIP/UA/MediaSessions/MediaSessionTracker.h"

namespace {

using namespace SIP;

// A dialog in a given SDP state, without a SIP dialog.
class TrackedDialog : public MediaDialog {
 public:
  // The constructor is private, so a test can only get a dialog from here. The state is stored
  // straight into the field, which puts the dialog in any state without an offer or answer being
  // exchanged.
  static SAL::SmartPtr<TrackedDialog> make(const char* uri, int32_t state) {
    SAL::SmartPtr<TrackedDialog> dialog;
    dialog.attach(new TrackedDialog(uri));
    dialog->m_nSDPState.store(state);
    return dialog;
  }
  // Records the call instead of signalling, as "code text"; a null text becomes an empty string,
  // so 503 with null would give "503 ". The third argument is not kept.
  void hangUp(int32_t code, const char* text, int32_t) override {
    hangUps.push_back(std::to_string(code) + " " + (text ? text : ""));
  }
  std::vector<std::string> hangUps;

 private:
  explicit TrackedDialog(const char* uri) : MediaDialog(nullptr, SipUri(uri)) {}
};

class Events : public MediaSessionEventListener {
 public:
  // Keeps each event as "kind uri" in order of arrival, so one vector comparison checks kinds,
  // addresses, order and the absence of extra events.
  void onMediaSessionEvent(const MediaSessionEvent& event) override {
    seen.push_back(std::to_string(event.kind) + " " + event.remoteUri.getAddress(true).c_str());
  }
  std::vector<std::string> seen;
};

class Tracker : public ::testing::Test {
 protected:
  void SetUp() override {
    tracker = MediaSessionTrackerImpl::getInstance();
    events.attach(new Events);
    tracker->addListener(events.get());
  }
  // Removing the listener needs the tracker pointer, so it comes before clear(); the fixture's own
  // reference is dropped before the shared instance is released.
  void TearDown() override {
    tracker->removeListener(events.get());
    tracker.clear();
    MediaSessionTrackerImpl::releaseInstance();
  }
  // Keeps the tracker's order, and the tests compare whole vectors, so a change in listing order
  // fails them too.
  std::vector<std::string> users(int kind) {
    SAL::Array<Uri> list;
    tracker->getSessionUris(kind, list);
    std::vector<std::string> out;
    for (int i = 0; i < list.size(); ++i) out.push_back(list[i].getAddress(true).c_str());
    return out;
  }
  SAL::SmartPtr<MediaSessionTrackerImpl> tracker;
  SAL::SmartPtr<Events> events;
};

TEST_F(Tracker, UsersOfEachKind) {
  auto chat = TrackedDialog::make("sip:ann@example.com", 0);
  auto share = TrackedDialog::make("sip:ben@example.com", MediaDialog::SDPStateActive);
  // Recorded under kind 1 like ben's dialog, but expected to be absent from users(1) because of
  // its SDP state.
  auto idle = TrackedDialog::make("sip:cat@example.com", MediaDialog::SDPStateNone);
  tracker->addSession(chat.get(), 0);
  tracker->addSession(chat.get(), 2);  // the first kind stays
  tracker->addSession(share.get(), 1);
  tracker->addSession(idle.get(), 1);
  tracker->onWindowOpened(SipUri("sip:ann@example.com;user=phone"), 0);  // listed once
  tracker->onWindowOpened(SipUri("sip:dan@example.com"), 0);
  // A window of kind 1 lists nobody by itself: eve is missing from users(1) and is not in a
  // session below, whereas dan's window of kind 0 does list him.
  tracker->onWindowOpened(SipUri("sip:eve@example.com"), 1);
  tracker->onCsCallStarted(SipUri("tel:+15551234"));

  EXPECT_EQ((std::vector<std::string>{"sip:ann@example.com", "sip:dan@example.com"}), users(0));
  EXPECT_EQ((std::vector<std::string>{"sip:ben@example.com"}), users(1));
  EXPECT_TRUE(users(2).empty());
  EXPECT_EQ((std::vector<std::string>{"tel:+15551234"}), users(3));
  EXPECT_TRUE(tracker->isCsCallActive());

  // A tel URI matches a listed sip URI of the same user part.
  tracker->onCsCallStarted(SipUri("sip:+15559999@example.com"));
  EXPECT_TRUE(tracker->isUserInSession(Uri("tel:+15559999")));
  // Differs from ben's recorded address only in letter case, in both the user and the host part.
  EXPECT_TRUE(tracker->isUserInSession(SipUri("sip:BEN@EXAMPLE.COM")));
  EXPECT_FALSE(tracker->isUserInSession(SipUri("sip:eve@example.com")));

  tracker->onWindowClosed(SipUri("sip:dan@example.com"));
  // Ann is held by both a session and a window. The session goes first to show that the window
  // alone keeps her listed; closing it then empties the list.
  tracker->removeSession(chat.get());
  EXPECT_EQ((std::vector<std::string>{"sip:ann@example.com"}), users(0));  // her window stays
  tracker->onWindowClosed(SipUri("sip:ann@example.com"));
  EXPECT_TRUE(users(0).empty());
}

TEST_F(Tracker, EventsAndWhenTheyAreRaised) {
  auto share = TrackedDialog::make("sip:ben@example.com", MediaDialog::SDPStateActive);
  tracker->notifyUserActive(SipUri("sip:nobody@example.com"));  // not in a session: nothing
  tracker->addSession(share.get(), 1);
  tracker->notifyUserActive(SipUri("sip:ben@example.com"));
  tracker->notifyUserInactive(SipUri("sip:ben@example.com"));
  // Ann has no session here, yet both failures are expected to be raised, unlike the activity
  // notice for an unknown user above.
  tracker->notifyFileTransferFailed(SipUri("sip:ann@example.com"));
  tracker->notifyMediaFailed(SipUri("sip:ann@example.com"));
  tracker->onCsCallStopped(SipUri("sip:never@example.com"));  // no entry: still raised
  tracker->endSession(share.get(), SipUri("sip:ben@example.com"));
  tracker->endSession(share.get(), SipUri("sip:ben@example.com"));  // no longer recorded
  // The exact match also proves that addSession, the notice for nobody and the second endSession
  // raised nothing: nine calls, six events.
  EXPECT_EQ((std::vector<std::string>{"6 sip:ben@example.com", "7 sip:ben@example.com", "1 sip:ann@example.com",
                                      "2 sip:ann@example.com", "4 sip:never@example.com", "5 sip:ben@example.com"}),
            events->seen);
}

TEST_F(Tracker, DisconnectHangsUpTheSessionsOfOneKind) {
  auto one = TrackedDialog::make("sip:one@example.com", MediaDialog::SDPStateActive);
  auto two = TrackedDialog::make("sip:two@example.com", MediaDialog::SDPStateActive);
  tracker->addSession(one.get(), 1);
  tracker->addSession(two.get(), 2);
  EXPECT_EQ(1, tracker->disconnectSessions(1));
  EXPECT_EQ((std::vector<std::string>{"503 Forced disconnect due to change in coverage"}), one->hangUps);
  EXPECT_TRUE(two->hangUps.empty());
  EXPECT_TRUE(users(1).empty());
  EXPECT_EQ(1u, users(2).size());
  // The first call already dropped the only session of kind 1, so a repeat finds none to hang up.
  EXPECT_EQ(0, tracker->disconnectSessions(1));
  tracker->removeSession(two.get());
}

TEST_F(Tracker, CircuitSwitchedCallsByIdentifier) {
  // This call comes first to supply the address: the identifier set next is tied to ann, and
  // activating "call-7" then lists her under kind 3.
  tracker->deactivateCsCall(SipUri("sip:ann@example.com"));
  tracker->setCsCallId("call-7");
  tracker->activateCsCall("call-7");
  EXPECT_EQ((std::vector<std::string>{"sip:ann@example.com"}), users(3));
  // An identifier with no call behind it still raises event 3, with an empty address ("3 sip:"),
  // but leaves no active call: after "call-7" stops, none remains.
  tracker->activateCsCall("unknown");
  tracker->stopCsCall("call-7");
  EXPECT_FALSE(tracker->isCsCallActive());
  EXPECT_EQ((std::vector<std::string>{"3 sip:ann@example.com", "3 sip:", "4 sip:ann@example.com"}), events->seen);
}

}  // namespace
