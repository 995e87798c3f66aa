// The MSRP media dialog without a peer: which sessions it makes for added and
// offered lines, the manager's session factories, single-line removal (also
// from the session's delayed removal), liveness only where it helps, the
// group Event header, the MSRP session timers and REFER refused.
#include <gtest/gtest.h>

#include <string>

#include "Enablers/MSRP/MSRPMediaDialog.h"
#include "MsrpChatTestSupport.h"
#include "SIP/UA/MediaSessions/UnknownMediaSession.h"
#include "support/LogCapture.h"

namespace {

using namespace SIP;
using SAL::aString;

// Reads what the dialog keeps for itself.
class ProbedMsrpDialog : public MSRPMediaDialog {
 public:
  // The constructor is private, so a test can get a probe only through here and receives it
  // already held by a SmartPtr.
  static SAL::SmartPtr<ProbedMsrpDialog> make(MediaDialogManager* manager) {
    SAL::SmartPtr<ProbedMsrpDialog> created;
    created.attach(new ProbedMsrpDialog(manager));
    return created;
  }
  // Reads the base class's timer directly, so a test can tell whether startLivenessTimer() really
  // armed it or returned without effect.
  bool livenessArmed() const { return m_LivenessTimer.isArmed(); }

 private:
  explicit ProbedMsrpDialog(MediaDialogManager* manager) : MSRPMediaDialog(manager, SipUri("sip:bob@example.com")) {}
};

// Holds a reference to every dialog that probe() hands out, so that a test may drop its own
// pointer at the end of a loop round and TearDown can still quit the dialog.
class MsrpDialog : public msrptest::ChatFixture {
 protected:
  // A dialog of alice's manager that the fixture quits with the endpoint.
  SAL::SmartPtr<ProbedMsrpDialog> probe() {
    // Each probe asks for its own end. Tests that need the manager behind the latest probe read it
    // from m_ends.back() and must do so before they make another one.
    End& end = makeEnd("alice");
    SAL::SmartPtr<ProbedMsrpDialog> dialog = ProbedMsrpDialog::make(end.manager.get());
    m_probes.push_back(dialog);
    return dialog;
  }
  // The order matters: the dialogs quit while their managers still exist, then the references go,
  // then the timers, and the base fixture comes last.
  void TearDown() override {
    for (SAL::SmartPtr<ProbedMsrpDialog>& dialog : m_probes) dialog->quit();
    m_probes.clear();
    // A virtual timer manager keeps its timers through quit: the graveyards
    // of removed lines let their transports go when cancelled here.
    m_timers->clear();
    msrptest::ChatFixture::TearDown();
  }

  std::vector<SAL::SmartPtr<ProbedMsrpDialog>> m_probes;
};

// Turns a braced list of name and value pairs into the attributes addMedia() takes. An empty list
// gives attributes without entries, which the case of the missing type relies on.
MediaDialog::Attributes params(std::initializer_list<std::pair<const char*, const char*>> items) {
  MediaDialog::Attributes out(17);
  for (const auto& item : items) out[aString(item.first)] = aString(item.second);
  return out;
}

// Each row gives addMedia() a media type and parameters, and expects either a session class or no
// session plus a warning. The type is matched without regard to case ("MSRP" and "msrp" both
// work), and "file" and "imageshare" need a "file" parameter, whose path is not expected to exist
// for the session to be made.
TEST_F(MsrpDialog, AddedMediaByTypeAndParameters) {
  testsupport::LogCapture log("sip.media.msrpdialog");
  struct Case {
    const char* mediaType;
    MediaDialog::Attributes parameters;
    const char* made;  // class name, nullptr: none
    // Set exactly in the rows where made is nullptr; the loop reads it only on that branch.
    const char* warning;
  } cases[] = {
      {"MSRP", params({{"type", "chat"}}), "MSRPChatSession", nullptr},
      {"msrp", params({{"type", "chat"}, {"GroupChat", "1"}}), "MSRPChatSession", nullptr},
      {"audio", params({{"type", "chat"}}), nullptr, "Wrong media type audio"},
      {"msrp", params({}), nullptr, "Missing required session parameter type"},
      {"msrp", params({{"type", "file"}}), nullptr, "Missing session parameter file"},
      {"msrp", params({{"type", "imageshare"}}), nullptr, "Missing session parameter file"},
      {"msrp", params({{"type", "file"}, {"file", "/tmp/none.jpg"}}), "MSRPFileSession", nullptr},
      {"msrp", params({{"type", "imageshare"}, {"file", "/tmp/none.jpg"}}), "MSRPFileSession", nullptr},
      {"msrp", params({{"type", "large"}}), nullptr, "Unsupported session type large"},
      {"msrp", params({{"type", "video"}}), nullptr, "Unsupported session type video"},
  };
  // A fresh dialog for each row keeps the expected media count at 0 or 1, whatever the rows before
  // it did.
  for (const Case& c : cases) {
    SAL::SmartPtr<ProbedMsrpDialog> dialog = probe();
    MediaSessionPtr session = dialog->addMedia(aString(c.mediaType), c.parameters);
    // A refused line must leave the dialog unchanged, hence the count of 0. The checks further
    // down dereference the session, so this branch has to leave the round.
    if (!c.made) {
      EXPECT_FALSE(session) << c.mediaType;
      EXPECT_EQ(0, dialog->getMediaCount());
      EXPECT_TRUE(log->contains(SAL::LOG_WARN, c.warning)) << c.warning;
      continue;
    }
    ASSERT_TRUE(session);
    EXPECT_EQ(1, dialog->getMediaCount());
    // The row's class decides which name must be found and which must not. The name to be found is
    // asked for in lower case, so this also proves that the lookup ignores case: for a file row
    // "msrpfilesession" finds the session and "MSRPChatSession" finds none.
    const bool file = std::string(c.made) == "MSRPFileSession";
    SAL::SmartPtr<MSRPMediaSession> found = dialog->getMSRPSession(file ? "msrpfilesession" : "msrpchatsession");
    // The lookup returns the derived type and addMedia() the base type, so the pointer is cast to
    // the base before the two are compared for identity.
    EXPECT_EQ(static_cast<MediaSession*>(found.get()), session.get());
    EXPECT_FALSE(dialog->getMSRPSession(file ? "MSRPChatSession" : "MSRPFileSession"));
    EXPECT_FALSE(dialog->isGeoPush());
    // In SDP an offered port of 0 marks a line as not in use, so a new line must carry a real
    // port.
    EXPECT_NE(0, session->getOfferSDP().getPort());
  }
}

// The factories are plain functions without a context argument, so they report what they saw
// through these globals. This one is also a counted reference, which the test has to clear or the
// session would outlive its dialog.
MediaSessionPtr g_factoryMade;
int g_factoryCalls = 0;
// Starts at -1, which is no line index, so a factory that never ran can't pass for one called with
// index 0.
int32_t g_factoryIndex = -1;
bool g_factoryOfferSendOnly = false;
// A factory that declines: it leaves the result empty, which makes the dialog go on to the next
// one. The counter shows that it was asked at all.
void nothingFactory(MediaSessionPtr& out, MediaDialog* dialog, const aString& mediaType, int32_t mediaIndex,
                    const SDPMediaDescription& offer) {
  (void)dialog, (void)mediaType, (void)mediaIndex, (void)offer;
  ++g_factoryCalls;
  out.clear();
}
// A factory that accepts. It records the index and direction it was given and keeps the session it
// made, so the test can check that the dialog returned that very object.
void unknownFactory(MediaSessionPtr& out, MediaDialog* dialog, const aString& mediaType, int32_t mediaIndex,
                    const SDPMediaDescription& offer) {
  (void)mediaType;
  ++g_factoryCalls;
  g_factoryIndex = mediaIndex;
  g_factoryOfferSendOnly = offer.isSendOnly();
  out = UnknownMediaSession::create(dialog, mediaIndex);
  g_factoryMade = out;
}

// First the built-in choice of session class from the offered line, then the factories that take
// precedence over it. The same send-only line is refused in the first half and accepted in the
// second, so the difference comes from the factories alone.
TEST_F(MsrpDialog, OfferedLinesAndSessionFactories) {
  testsupport::LogCapture log("sip.media.msrpdialog");
  SAL::SmartPtr<ProbedMsrpDialog> dialog = probe();
  SDPMediaDescription chat = msrptest::mediaLine("msrp://10.0.0.9:7777/abc;tcp", "10.0.0.9", 7777, "actpass");
  chat.setDirection(SDP_DIRECTION_SENDRECV);
  // The three lines differ only in what selects the class: send-receive gives a chat, send-only
  // with a file-selector gives a file session, and send-only without one counts as a large
  // session.
  SDPMediaDescription file = chat;
  file.setDirection(SDP_DIRECTION_SENDONLY);
  file.addAttribute("file-selector", "name:\"a.jpg\" size:10");
  SDPMediaDescription large = chat;
  large.setDirection(SDP_DIRECTION_SENDONLY);
  const MediaDialog::Attributes none(17);

  // createMediaSession() only makes the session; putting it into the dialog is a separate
  // addMediaSession() call. The test therefore quits the sessions it gets here itself.
  MediaSessionPtr made = dialog->createMediaSession(aString("message"), 0, &chat, none, false);
  ASSERT_TRUE(made);
  EXPECT_EQ("MSRPChatSession", std::string(dynamic_cast<MSRPMediaSession*>(made.get())->getSessionClassName().c_str()));
  made->quit();
  EXPECT_FALSE(dialog->createMediaSession(aString("audio"), 0, &chat, none, false));
  EXPECT_TRUE(log.contains("media type 'audio' not supported"));
  EXPECT_FALSE(dialog->createMediaSession(aString("message"), 0, &large, none, false));
  // The direction alone picks the class name here. The class is recognised but cannot be made, so
  // the result is empty and the name shows up in the warning.
  EXPECT_TRUE(log->contains(SAL::LOG_WARN, "Unknown MSRP session type MSRPLargeSession"));
  // A line with a file-selector makes a file session.
  made = dialog->createMediaSession(aString("message"), 0, &file, none, false);
  ASSERT_TRUE(made);
  EXPECT_EQ("MSRPFileSession", std::string(dynamic_cast<MSRPMediaSession*>(made.get())->getSessionClassName().c_str()));
  made->quit();

  // Factories are asked first, in order; the first session wins.
  SAL::SmartPtr<MSRPDialogManager> manager = m_ends.back().manager;
  // The registration order is what is under test: the declining factory comes first, so a count of
  // 2 proves that an empty result does not end the search.
  manager->registerSessionFactory(&nothingFactory);
  manager->registerSessionFactory(&unknownFactory);
  g_factoryCalls = 0;
  // Index 2 differs from the 0 used in the other calls, so the recorded index can only have come
  // from this one.
  made = dialog->createMediaSession(aString("message"), 2, &large, none, false);
  EXPECT_EQ(2, g_factoryCalls);
  EXPECT_TRUE(made && made.get() == g_factoryMade.get());
  // A factory sees the line's index and the offered description.
  EXPECT_EQ(2, g_factoryIndex);
  EXPECT_TRUE(g_factoryOfferSendOnly);
  // Only for "message" lines.
  g_factoryCalls = 0;
  // The chat line itself would be acceptable; only the media type is wrong. A counter still at 0
  // shows that the type is checked before any factory is asked.
  EXPECT_FALSE(dialog->createMediaSession(aString("audio"), 0, &chat, none, false));
  EXPECT_EQ(0, g_factoryCalls);
  // Both references go before the fixture quits the dialog, as the global would otherwise carry
  // the session past the end of the test.
  made.clear();
  g_factoryMade.clear();
}

// Dropping a line and ending the dialog are separate effects: the port becomes 0 in every case,
// while "Leaving dialog" is logged only when hang-up is wanted and no live line is left.
TEST_F(MsrpDialog, RemovedLinesAndHangUpWithTheLast) {
  testsupport::LogCapture dialogLog("sip.media.dialog");
  SAL::SmartPtr<ProbedMsrpDialog> dialog = probe();
  MediaSessionPtr first = dialog->addMedia(aString("msrp"), params({{"type", "chat"}}));
  MediaSessionPtr second = dialog->addMedia(aString("msrp"), params({{"type", "chat"}}));
  ASSERT_TRUE(first && second);

  // A line that is not the last: its port becomes 0, nothing ends.
  dialog->removeMedia(first.get(), true);
  EXPECT_EQ(0, first->getOfferSDP().getPort());
  EXPECT_NE(0, second->getOfferSDP().getPort());
  EXPECT_FALSE(dialogLog.contains("Leaving dialog"));
  // The last line without hang-up: still nothing ends.
  dialog->removeMedia(second.get(), false);
  EXPECT_FALSE(dialogLog.contains("Leaving dialog"));
  // The session's delayed removal drops its line and hangs up with the last.
  EXPECT_EQ(0, second->getOfferSDP().getPort());
  // The line's port is already 0 from the removal without hang-up. The delayed removal must still
  // find that nothing is left and end the dialog.
  dynamic_cast<MSRPMediaSession*>(second.get())->removeMediaDelayed();
  // The virtual clock stops one millisecond short of the delay, where nothing may happen yet, and
  // is then moved to the exact due time, where the removal must run.
  m_timers->fireDueTimers(kStart + MSRPMediaSession::kRemoveMediaDelayMs - 1);
  EXPECT_FALSE(dialogLog.contains("Leaving dialog"));
  m_timers->fireDueTimers(kStart + MSRPMediaSession::kRemoveMediaDelayMs);
  EXPECT_TRUE(dialogLog.contains("Leaving dialog"));
}

// The counterpart of the test above: the same timer runs out for one of two lines, and the second
// line, still with its port, keeps the dialog alive.
TEST_F(MsrpDialog, DelayedRemovalKeepsTheDialogWhileLinesRemain) {
  testsupport::LogCapture dialogLog("sip.media.dialog");
  SAL::SmartPtr<ProbedMsrpDialog> dialog = probe();
  MediaSessionPtr first = dialog->addMedia(aString("msrp"), params({{"type", "chat"}}));
  MediaSessionPtr second = dialog->addMedia(aString("msrp"), params({{"type", "chat"}}));
  ASSERT_TRUE(first && second);
  dynamic_cast<MSRPMediaSession*>(first.get())->removeMediaDelayed();
  m_timers->fireDueTimers(kStart + MSRPMediaSession::kRemoveMediaDelayMs);
  EXPECT_EQ(0, first->getOfferSDP().getPort());
  EXPECT_NE(0, second->getOfferSDP().getPort());
  EXPECT_FALSE(dialogLog.contains("Leaving dialog"));
}

// The same dialog is tried three times: empty, with a chat only, and with a second line that is no
// chat. Only the last may arm the timer, so the order of the steps matters.
TEST_F(MsrpDialog, LivenessOnlyWithFileOrOtherMedia) {
  SAL::SmartPtr<ProbedMsrpDialog> dialog = probe();
  dialog->startLivenessTimer();
  EXPECT_FALSE(dialog->livenessArmed());
  ASSERT_TRUE(dialog->addMedia(aString("msrp"), params({{"type", "chat"}})));
  dialog->startLivenessTimer();
  EXPECT_FALSE(dialog->livenessArmed());
  // Any session that is not an MSRP chat will do here; the unknown one needs no file or peer.
  dialog->addMediaSession(UnknownMediaSession::create(dialog.get(), 1));
  dialog->startLivenessTimer();
  EXPECT_TRUE(dialog->livenessArmed());
}

TEST_F(MsrpDialog, GroupEventHeaderSessionTimersAndRefer) {
  struct Case {
    const char* eventHeader;  // nullptr: unset
    // The row without a setting has to come first, because the loop never takes a configured value
    // back before the next row.
    const char* expected;
  } cases[] = {{nullptr, ""}, {"Conference", "Conference"}, {"x-chat", "x-chat"}};
  for (const Case& c : cases) {
    if (c.eventHeader) SAL::ConfigurationStore::setString("MSRP.GroupChat.EventHeader", c.eventHeader);
    SAL::SmartPtr<ProbedMsrpDialog> dialog = probe();
    dialog->setIsGroupCall(true);
    EXPECT_TRUE(dialog->isGroupCall());
    EXPECT_EQ(c.expected, std::string(dialog->getEventHeader().c_str()));
  }

  // MSRP session timers only when enabled, under their own keys.
  EXPECT_EQ(-1, probe()->getSessionExpires());
  SAL::ConfigurationStore::setString("Session.Expires.Enable.MSRP", "1");
  SAL::ConfigurationStore::setString("Session.Expires.MSRP", "600");
  SAL::ConfigurationStore::setString("Session.Expires.Refresher.MSRP", "2");
  // Made after the keys are set, whereas the probe that reported -1 was made before them, so the
  // test does not depend on when a dialog reads its configuration.
  SAL::SmartPtr<ProbedMsrpDialog> timed = probe();
  EXPECT_EQ(600, timed->getSessionExpires());
  EXPECT_EQ(2, timed->getRefresher());

  // Refusing a REFER runs into an assertion in the code under test. The capture records it, so the
  // test can go on and count exactly one.
  testsupport::AssertCapture asserts;
  EXPECT_FALSE(timed->acceptRefer(nullptr, nullptr));
  EXPECT_EQ(1, asserts.count("false"));
  // A null subject must be taken as empty text, not dereferenced.
  timed->setSubject(nullptr);
  EXPECT_TRUE(timed->getSubject().isEmpty());
  timed->setSubject("hello");
  EXPECT_EQ("hello", std::string(timed->getSubject().c_str()));
  // No INVITE has reached this dialog, so both getters must report failure instead of handing out
  // empty values as if they were found.
  Uri origin;
  aString subject;
  EXPECT_FALSE(timed->getInviteOrigin(origin, subject));
  EXPECT_FALSE(timed->getContributionId(subject));
}

}  // namespace

namespace {

using namespace SIP;
using SAL::aString;

// Offered lines answered by sessions of one dialog, then the answer's clean-up.
class MsrpAnswerCleanUp : public MsrpDialog {
 protected:
  // Takes one offered line the way an incoming call would: make the session, let it handle the
  // offer, then add it to the dialog. An empty result is passed back for the caller's ASSERT to
  // catch, before anything dereferences it.
  MediaSessionPtr offered(ProbedMsrpDialog* dialog, const std::string& path, int index) {
    SDPMediaDescription line = msrptest::mediaLine(path, "127.0.0.1", 7777, "active");
    line.setDirection(SDP_DIRECTION_SENDRECV);
    line.addAttribute("accept-types", "message/cpim");
    MediaSessionPtr session = dialog->createMediaSession(aString("message"), index, &line, MediaDialog::Attributes(17), false);
    if (!session) return session;
    session->handleOffer(line);
    dialog->addMediaSession(session);
    return session;
  }
};

// msrpPreResponseHook() looks at all lines of a dialog together and rejects some by setting the
// port of their answer to 0. Each row has two offered lines and says which of them keeps its port.
TEST_F(MsrpAnswerCleanUp, OneLinePerPeerSessionAndNoMixedMedia) {
  testsupport::LogCapture log("sip.media.msrpdialog");
  // The two lines use ports 7777 and 7778, so a match can rest only on the session id and never on
  // the whole URI. In the first row both ids are "same1" and both schemes msrp, so the second line
  // loses its port.
  struct Case {
    const char* first;
    const char* second;
    bool firstKept, secondKept;
  } cases[] = {
      // The same session id and scheme twice: the later line goes.
      {"msrp://127.0.0.1:7777/same1;tcp", "msrp://127.0.0.1:7778/same1;tcp", true, false},
      // The first with another scheme than ours: the later msrp line stays.
      {"msrps://127.0.0.1:7777/same1;tcp", "msrp://127.0.0.1:7778/same1;tcp", false, true},
      // Another session id: both stay.
      {"msrp://127.0.0.1:7777/one1;tcp", "msrp://127.0.0.1:7778/two2;tcp", true, true},
      // A relay before the session: its last URI counts.
      {"msrp://10.0.0.1:2855/relay;tcp msrp://127.0.0.1:7777/same1;tcp", "msrp://127.0.0.1:7778/same1;tcp", true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " / " + c.second);
    SAL::SmartPtr<ProbedMsrpDialog> dialog = probe();
    MediaSessionPtr first = offered(dialog.get(), c.first, 0);
    MediaSessionPtr second = offered(dialog.get(), c.second, 1);
    ASSERT_TRUE(first && second);
    // Both answers must have a port before the hook runs; otherwise a 0 afterwards would say
    // nothing about the hook.
    ASSERT_NE(0, first->getLocalSDPAnswer().getPort());
    ASSERT_NE(0, second->getLocalSDPAnswer().getPort());
    dialog->msrpPreResponseHook();
    EXPECT_EQ(c.firstKept, first->getLocalSDPAnswer().getPort() != 0);
    EXPECT_EQ(c.secondKept, second->getLocalSDPAnswer().getPort() != 0);
  }

  // A line that is no MSRP line is answered with port 0.
  SAL::SmartPtr<ProbedMsrpDialog> dialog = probe();
  MediaSessionPtr chat = offered(dialog.get(), "msrp://127.0.0.1:7777/chat1;tcp", 0);
  MediaSessionPtr other = UnknownMediaSession::create(dialog.get(), 1);
  dialog->addMediaSession(other);
  dialog->msrpPreResponseHook();
  EXPECT_TRUE(log->contains(SAL::LOG_WARN, "Mixed sessions are unsupported"));
  EXPECT_NE(0, chat->getLocalSDPAnswer().getPort());
  EXPECT_EQ(0, other->getLocalSDPAnswer().getPort());
}

}  // namespace

namespace {

// Adds nothing to the fixture; it only gives the test below a suite name of its own.
class MsrpFileDialog : public MsrpDialog {};

TEST_F(MsrpFileDialog, GeoPushAndNoRingingForFiles) {
  struct Case {
    const char* type;
    const char* fileType;  // nullptr: unset
    bool geoPush;
    // The SIP status to send while the user is alerted: 180 is Ringing, and 0 means that no such
    // response is sent.
    int32_t ringing;
  } cases[] = {
      {"file", "application/vnd.gsma.rcspushlocation+xml", true, 0},
      {"file", "image/jpeg", false, 0},
      {"imageshare", nullptr, false, 0},
      {"chat", nullptr, false, 180},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    SAL::SmartPtr<ProbedMsrpDialog> dialog = probe();
    // The chat row gets a "file" parameter too, which must not turn it into a file session: it
    // still expects ringing.
    MediaDialog::Attributes parameters = params({{"type", c.type}, {"file", "/tmp/none.xml"}});
    if (c.fileType) parameters[aString("file/type")] = aString(c.fileType);
    ASSERT_TRUE(dialog->addMedia(aString("msrp"), parameters));
    EXPECT_EQ(c.geoPush, dialog->isGeoPush());
    EXPECT_EQ(c.ringing, m_ends.back().manager->msrpRingingCode(dialog.get()));
  }
}

}  // namespace
