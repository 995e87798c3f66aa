// CPM standalone messaging between two of our stacks on loopback (each the
// other's proxy): pager-mode MESSAGEs with CPIM, their feature tag,
// Conversation-ID and Contribution-ID, the delivered notification coming
// back, a refused MESSAGE reported as failed, the pager-mode limit, and
// received file parts saved privately under plain names.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "Enablers/MSRP/MSRPDialogManager.h"
#include "Enablers/MSRP/MSRPMediaDialog.h"
#include "Enablers/RCS/impl/cpm/StandaloneMessaging.h"
#include "SAL/OS/TimerManager.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/SIPStack.h"
#include "support/LogCapture.h"
#include "support/Sipp.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"
#include "tests/Enablers/RCS/KamailioNetwork.h"
#include "tests/SIP/UA/MediaSessions/MediaPeersFixture.h"

namespace {

using SAL::aString;
using namespace SIP;

// Turns callbacks into lines of text, so a test can compare a whole report in one string.
// Callbacks may arrive on another thread than the test's, so m_events is only touched under
// m_lock. The mutex is not recursive: a method here that holds it must not call add, wait, with or
// all.
class CpmListener : public RCS::ChatListener {
 public:
  // Composing reports leave no event, so they can't upset the tests that count events.
  void onIsComposing(const Uri&, int32_t) override {}
  void onMessage(const Uri& remote, const aString& id, const SimpleMessage& message, uint32_t requested,
                 bool) override {
    add("message " + std::string(remote.getAddress(true).c_str()) + " " + id.c_str() + " " +
        message.getDecodedBody().c_str() + " " + std::to_string(requested));
  }
  // The disposition is written in decimal, so one sent as 0x80 has to be awaited as "128".
  void onDispositionNotification(const Uri& remote, const aString& id, uint32_t disposition) override {
    add("disposition " + std::string(remote.getAddress(true).c_str()) + " " + id.c_str() + " " +
        std::to_string(disposition));
  }
  // std::to_string turns the bool into 0 or 1; a refusal of a session this side started therefore
  // ends in, say, "486 0".
  void onLargeModeFailed(const Uri& remote, const aString& id, int32_t status, bool remoteStarted) override {
    add("large failed " + std::string(remote.getAddress(true).c_str()) + " " + id.c_str() + " " +
        std::to_string(status) + " " + std::to_string(remoteStarted));
  }
  void onMessageStored(const Uri& remote, const aString& id, const aString& stored) override {
    add("stored " + std::string(remote.getAddress(true).c_str()) + " " + id.c_str() + " " + stored.c_str());
  }
  // The type is recorded as it was passed in, parameters included, so the event may hold more than
  // a bare MIME type.
  bool onFileReceived(const Uri&, const aString&, const aString& path, const aString& type, bool) override {
    add("file " + std::string(path.c_str()) + " " + type.c_str());
    return true;
  }
  void add(const std::string& e) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_events.push_back(e);
  }
  // Needs an exact match with the whole event and searches from the first one, so an event that
  // came before the call counts too. Since events are never removed, a test that repeats a step
  // must tell the rounds apart, usually by message id. The lock is taken anew for each poll, which
  // lets callbacks add events in between. Returns false after ms milliseconds.
  bool wait(const std::string& e, int ms = 30000) {
    return testsupport::waitUntil(
        [&] {
          std::lock_guard<std::mutex> lock(m_lock);
          for (const auto& x : m_events)
            if (x == e) return true;
          return false;
        },
        ms);
  }
  // rfind with position 0 can match only at the start, which makes this a prefix test. An empty
  // prefix matches every event; the tests use with("") to count all that has been reported so far.
  std::vector<std::string> with(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<std::string> out;
    for (const auto& x : m_events)
      if (x.rfind(prefix, 0) == 0) out.push_back(x);
    return out;
  }
  // Mostly text for failed assertions, but also a check in itself: it is empty exactly when
  // nothing was reported.
  std::string all() {
    std::lock_guard<std::mutex> lock(m_lock);
    std::string s;
    for (const auto& x : m_events) s += x + "; ";
    return s;
  }

 private:
  std::mutex m_lock;
  std::vector<std::string> m_events;
};

// One user's end: a loopback stack with its timers and wire recorder and, on request, the MSRP
// manager and the CPM service on top. Each layer is created from those below it, so start builds
// upwards and stop takes down from the top.
struct CpmEnd {
  SAL::SmartPtr<SAL::TimerManager> timers;
  SAL::SmartPtr<SIPStack> stack;
  SAL::SmartPtr<SIPStackIdentity> identity;
  SAL::SmartPtr<mediatest::WireRecorder> wire;
  SAL::SmartPtr<MSRPDialogManager> manager;
  SAL::SmartPtr<RCS::CpmStandaloneMessagingImpl> cpm;
  SAL::SmartPtr<CpmListener> listener;

  // Without CPM the stack still runs and answers on its port, but manager, cpm and listener stay
  // null; a test must not use them on such an end.
  bool start(const std::string& user, bool withCpm = true) {
    if (!mediatest::startLoopbackStack(timers, stack, wire, identity, "sip:" + user + "@rcs.test")) return false;
    if (!withCpm) return true;
    MSRPDialogManager::create(manager, stack.get(), nullptr, identity.get());
    RCS::CpmStandaloneMessagingImpl::create(cpm, nullptr, manager.get(), stack.get());
    listener.attach(new CpmListener);
    cpm->setListener(listener.get());
    return bool(cpm);
  }
  bool setProxy(int port) { return stack->setProxy(SipUri(aString::formatted("sip:127.0.0.1:%d", port))); }
  // Quits the users of a layer before the layer itself: CPM, MSRP manager, stack, timers. The null
  // checks let it run on an end that was started in part, without CPM or not at all, as TearDown
  // does for both ends whatever the test started.
  void stop() {
    if (cpm) cpm->quit();
    cpm.clear();
    if (manager) manager->quit();
    manager.clear();
    if (stack) stack->quit();
    stack.clear();
    if (timers) {
      // Fires whatever falls due within the next 60 seconds, so that timers left by the stack run
      // now instead of being waited for. It has to come before quit.
      timers->fireDueTimers(timers->now() + 60000);
      timers->quit();
    }
  }
};

class CpmPager : public ::testing::Test {
 protected:
  // The configuration store is static and outlives a test, so it is emptied before the settings
  // are made and again in TearDown. The ends are started later by each test and so find these
  // values and the data root in place.
  void SetUp() override {
    SAL::ConfigurationStore::clear();
    SAL::ConfigurationStore::setInt("Client.VerifyTransportEndpoint", 0);
    SAL::ConfigurationStore::setInt("RCS.IMDN.CPM", 1);
    ::setenv("RCSE_DATA_ROOT", m_root.path().c_str(), 1);
  }
  // The ports are known only once both stacks run, hence two passes: start both, then point each
  // at the other. The function returns void because the ASSERT macros need that. With bHasCpm
  // false only B lacks the CPM service.
  void startBoth(bool bHasCpm = true) {
    ASSERT_TRUE(a.start("+15550001"));
    ASSERT_TRUE(b.start("+15550002", bHasCpm));
    ASSERT_TRUE(a.setProxy(b.stack->getLocalPort()));
    ASSERT_TRUE(b.setProxy(a.stack->getLocalPort()));
  }
  void TearDown() override {
    a.stop();
    b.stop();
    SAL::ConfigurationStore::clear();
  }
  static SimpleMessage text(const std::string& body) {
    SimpleMessage m;
    m.setHeader("Content-Type", "text/plain");
    m.setBody(aString(body.c_str()), true);
    return m;
  }
  // Returns the value of the first header with this name, or "" if there is none, so a missing
  // header fails the comparison that uses it. The line must follow a CRLF, which rules out the
  // start line. The leftmost match wins: for a CPIM message that is the SIP Content-Type, not the
  // one inside the body. The name goes into the pattern as a regular expression and is
  // case-sensitive.
  static std::string header(const std::string& message, const std::string& name) {
    std::smatch match;
    if (std::regex_search(message, match, std::regex("\r\n" + name + ": ([^\r]*)\r\n"))) return match[1].str();
    return "";
  }

  // Declared ahead of a and b, so it is destroyed after them and the data root outlasts both ends.
  testsupport::TempDir m_root{"cpm-pager"};
  CpmEnd a, b;
  const Uri bUri = SipUri("sip:+15550002@rcs.test");
};

TEST_F(CpmPager, MessagesWithTheirHeadersAndTheDeliveredNotification) {
  startBoth();
  aString first, second;
  uint32_t requested = 0;
  a.cpm->sendMessage(first, bUri, text("hello"), &requested, nullptr, nullptr);
  a.cpm->sendMessage(second, bUri, text("again"), nullptr, nullptr, nullptr);
  ASSERT_FALSE(first.isEmpty());
  // The same 10 has to turn up at B as the last field of the message event below: what A asks for
  // travels with the message.
  EXPECT_EQ(10u, requested);
  ASSERT_TRUE(a.wire->waitSent("MESSAGE ", 2));
  std::vector<std::string> sent;
  // The recorder holds both directions, and B's notifications reach A as MESSAGEs too, so only
  // outgoing ones are taken. There may be more than two if one is sent again, hence the "at least"
  // below.
  for (const auto& packet : a.wire->packets())
    if (packet.outgoing && packet.text.rfind("MESSAGE ", 0) == 0) sent.push_back(packet.text);
  ASSERT_GE(sent.size(), 2u);
  for (const std::string& message : sent) {
    EXPECT_EQ("message/cpim", header(message, "Content-Type"));
    // The colons of the service URN are percent-encoded inside the quoted tag value: %3A stands
    // for ":".
    EXPECT_EQ("*;+g.3gpp.icsi-ref=\"urn%3Aurn-7%3A3gpp-service.ims.icsi.oma.cpm.msg\";explicit;require",
              header(message, "Accept-Contact"));
    EXPECT_TRUE(std::regex_match(header(message, "Conversation-ID"), std::regex("[0-9a-f]{32}"))) << message;
    EXPECT_TRUE(std::regex_match(header(message, "Contribution-ID"), std::regex("[a-zA-Z0-9]{8}"))) << message;
  }
  // Both messages go to the same user and share one conversation, while each is a contribution of
  // its own.
  EXPECT_EQ(header(sent[0], "Conversation-ID"), header(sent[1], "Conversation-ID"));
  EXPECT_NE(header(sent[0], "Contribution-ID"), header(sent[1], "Contribution-ID"));

  ASSERT_TRUE(b.listener->wait("message sip:+15550001@rcs.test " + std::string(first.c_str()) + " hello 10"))
      << b.listener->all();
  // This 1 comes back without any call on B's side in the test; the 128 further down needs
  // setReceivedMessageDisposition.
  ASSERT_TRUE(a.listener->wait("disposition sip:+15550002@rcs.test " + std::string(first.c_str()) + " 1"))
      << a.listener->all();
  // B names the message by the id A's sendMessage gave out; this works because the id reached B
  // unchanged, as the message event above shows.
  b.cpm->setReceivedMessageDisposition(SipUri("sip:+15550001@rcs.test"), first.c_str(), 0x80);
  ASSERT_TRUE(a.listener->wait("disposition sip:+15550002@rcs.test " + std::string(first.c_str()) + " 128"))
      << a.listener->all();
}

// sipp, as a third user, sends a "displayed" notification for the message A
// sent to B, its From claiming B and its asserted identity its own.
std::string forgedDisplayedScenario(const std::string& messageId) {
  // The message id is placed in the imdn body, where the notification names the message it is
  // about. sipp fills in the fields in square brackets, the content length among them. The
  // scenario ends only on a 200, so it also requires that A accepts the request at SIP level.
  return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"forged\">\n<send><![CDATA[\n"
         "MESSAGE sip:+15550001@rcs.test SIP/2.0\n"
         "Via: SIP/2.0/UDP [local_ip]:[local_port];branch=[branch]\n"
         "From: <sip:+15550002@rcs.test>;tag=[pid]forged\n"
         "To: <sip:+15550001@rcs.test>\n"
         "Call-ID: [call_id]\n"
         "CSeq: 1 MESSAGE\n"
         "Max-Forwards: 70\n"
         "P-Asserted-Identity: <sip:+15550009@rcs.test>\n"
         "Accept-Contact: *;+g.3gpp.icsi-ref=\"urn%3Aurn-7%3A3gpp-service.ims.icsi.oma.cpm.msg\";explicit;require\n"
         "Content-Type: message/cpim\n"
         "Content-Length: [len]\n\n"
         "From: <sip:+15550002@rcs.test>\n"
         "To: <sip:+15550001@rcs.test>\n"
         "NS: imdn <urn:ietf:params:imdn>\n"
         "imdn.Message-ID: forged1\n"
         "Content-Type: message/imdn+xml\n\n"
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><imdn xmlns=\"urn:ietf:params:xml:ns:imdn\"><message-id>" +
         messageId +
         "</message-id><datetime>2026-12-14T10:00:00Z</datetime><display-notification><status><displayed/>"
         "</status></display-notification></imdn>\n"
         "]]></send>\n<recv response=\"200\"/>\n</scenario>\n";
}

// A notification names a message by its id alone: one about a message sent
// to B is taken from B only. A third user's "displayed" neither reports the
// message read nor swallows B's own "displayed" that follows.
TEST_F(CpmPager, NotificationFromAnotherUserThanTheRecipientIsDropped) {
  startBoth();
  aString id;
  a.cpm->sendMessage(id, bUri, text("hello"), nullptr, nullptr, nullptr);
  ASSERT_FALSE(id.isEmpty());
  ASSERT_TRUE(b.listener->wait("message sip:+15550001@rcs.test " + std::string(id.c_str()) + " hello 10"))
      << b.listener->all();
  // Waiting for the delivered report first settles the ordinary traffic, so that what follows can
  // only concern the displayed state.
  ASSERT_TRUE(a.listener->wait("disposition sip:+15550002@rcs.test " + std::string(id.c_str()) + " 1"))
      << a.listener->all();

  // Must exist before sipp sends, or the line about the dropped notification could be missed.
  testsupport::LogCapture log("rcs.cpmstandalone");
  testsupport::ExternalProgram sipp;
  // sipp is the calling side here, so A's address is passed as its target. startSipp gives 0 when
  // it could not be started.
  ASSERT_NE(0, testsupport::startSipp(sipp, forgedDisplayedScenario(id.c_str()),
                                      {"127.0.0.1:" + std::to_string(a.stack->getLocalPort())}))
      << sipp.describe();
  EXPECT_EQ(0, sipp.wait(20000)) << sipp.describe();
  // The 200 that ends the scenario doesn't prove that the notification has been looked at, so the
  // log line is awaited separately. Only then does the absence of an event below mean something.
  ASSERT_TRUE(testsupport::waitUntil([&] { return log.contains("not its recipient: dropped"); }, 10000))
      << a.listener->all();
  EXPECT_TRUE(a.listener->with("disposition sip:+15550009@rcs.test").empty()) << a.listener->all();

  // Had the dropped notification used up A's record of the message, this one would find nothing to
  // report on and the wait would run out.
  b.cpm->setReceivedMessageDisposition(SipUri("sip:+15550001@rcs.test"), id.c_str(), 0x80);
  ASSERT_TRUE(a.listener->wait("disposition sip:+15550002@rcs.test " + std::string(id.c_str()) + " 128"))
      << a.listener->all();
}

TEST_F(CpmPager, RefusedMessageIsReportedFailedOnce) {
  startBoth(false);  // nobody takes the MESSAGE on the other side
  aString id;
  a.cpm->sendMessage(id, bUri, text("lost"), nullptr, nullptr, nullptr);
  ASSERT_TRUE(a.listener->wait("disposition sip:+15550002@rcs.test " + std::string(id.c_str()) + " 2"))
      << a.listener->all();
  // Counts every disposition and not just the failed ones, so a delivered report beside the
  // failure would show as well.
  EXPECT_EQ(1u, a.listener->with("disposition").size());
}

TEST_F(CpmPager, PagerModeUpToItsLimitInFullText) {
  startBoth();
  // The full text is "Content-Type: text/plain\r\nContent-Length: N\r\n\r\n" and the body.
  auto fullLength = [](const SimpleMessage& m) {
    aString whole;
    m.toString(whole);
    return whole.getLength();
  };
  // A 1300-character body alone reaches the limit, so with its headers it starts too long and is
  // cut one character at a time. The headers take 26 + 22 + 2 = 50 characters with a four-digit
  // length, which leaves a body of 1250. The digit count doesn't change on the way, so each step
  // shortens the text by exactly one and the loop meets 1300 precisely.
  std::string body(1300, 'x');
  SimpleMessage fits = text(body);
  while (fullLength(fits) > 1300) {
    body.pop_back();
    fits = text(body);
  }
  ASSERT_EQ(1300, fullLength(fits));
  aString id;
  a.cpm->sendMessage(id, bUri, fits, nullptr, nullptr, nullptr);
  EXPECT_FALSE(id.isEmpty());
  ASSERT_TRUE(b.listener->wait("message sip:+15550001@rcs.test " + std::string(id.c_str()) + " " + body + " 10"));
  // One character more than fits. The "y" differs from the filling, so "xy" can be found only in
  // this message and tells it from the first one in the recorded packets.
  SimpleMessage over = text(body + "y");
  ASSERT_EQ(1301, fullLength(over));
  aString large;
  a.cpm->sendMessage(large, bUri, over, nullptr, nullptr, nullptr);
  // Not in pager mode: no MESSAGE carries it (the first one may be sent
  // again meanwhile when its answer is slow).
  for (const auto& packet : a.wire->packets())
    if (packet.outgoing && packet.text.rfind("MESSAGE ", 0) == 0) EXPECT_EQ(std::string::npos, packet.text.find("xy"));
  // Large mode: an INVITE with an MSRP offer for this message alone, its id
  // the session's 16 hex digits.
  EXPECT_TRUE(std::regex_match(large.c_str(), std::regex("[0-9a-f]{16}"))) << large.c_str();
  // sendMessage has returned an id, but the INVITE may leave later, so it is awaited before being
  // read.
  ASSERT_TRUE(a.wire->waitSent("INVITE "));
  const std::string invite = a.wire->lastSent("INVITE ");
  EXPECT_NE(std::string::npos, invite.find("m=message")) << invite;
  EXPECT_NE(std::string::npos, invite.find("TCP/MSRP")) << invite;
  EXPECT_NE(std::string::npos, invite.find("oma.cpm.largemsg")) << invite;
  EXPECT_TRUE(std::regex_match(header(invite, "Conversation-ID"), std::regex("[0-9a-f]{32}"))) << invite;
  EXPECT_TRUE(std::regex_match(header(invite, "Contribution-ID"), std::regex("[a-zA-Z0-9]{8}"))) << invite;
  // B takes the offer through the large-message factory and gets the
  // whole message from A.
  const std::string whole = body + "y";
  // The spaces around the text make sure that B got the body from its first to its last character.
  // The id and the requested dispositions are left open, which is why wait with its exact match
  // isn't used.
  EXPECT_TRUE(testsupport::waitUntil(
      [&] {
        for (const auto& e : b.listener->with("message sip:+15550001@rcs.test "))
          if (e.find(" " + whole + " ") != std::string::npos) return true;
        return false;
      },
      30000))
      << b.listener->all();
}

// Counts the requests to synchronise. The counter is atomic so that it can be read whichever
// thread calls.
class CountingStore : public RCS::MessageStoreHandler {
 public:
  void synchronize() override { ++synchronizations; }
  std::atomic<int> synchronizations{0};
};

// A large-mode session that the remote cancelled reports nothing to the
// listener; the message-store client, once set, is asked to synchronise
// (what was cut off may be in the store), and without one a warning says so.
TEST_F(CpmPager, RemoteCancelOfALargeMessageAsksTheMessageStoreToSynchronise) {
  startBoth();
  testsupport::LogCapture log("rcs.cpmstandalone");
  // Builds a session by hand and reports its end directly, so no peer and no timing are involved.
  // It runs twice, once without a store client and once with one.
  auto cancelledLargeSession = [&] {
    SAL::SmartPtr<MediaDialog> made;
    a.manager->createDialog(made, bUri, false);
    // createDialog hands out the general type. The cast gives null for any other kind of dialog,
    // and the lambda then stops before using it.
    SAL::SmartPtr<MSRPMediaDialog> dialog(dynamic_cast<MSRPMediaDialog*>(made.get()));
    EXPECT_TRUE(dialog);
    if (!dialog) return;
    SAL::SmartPtr<CpmLargeSession> session;
    CpmLargeSession::create(session, dialog.get(), 0, aString("x"), aString("0123456789abcdef"));
    ASSERT_TRUE(session);
    // onDialogEnded below is handed the dialog alone, so the session has to be part of it by then.
    dialog->addMediaSession(MediaSessionPtr(session.get()));
    MessagePtr none;
    // 487 is SIP's "Request Terminated", the final answer to an INVITE that was cancelled. There
    // is no SIP message to pass along, hence the null pointer.
    a.cpm->onDialogEnded(dialog.get(), 2, 487, none);
    session->quit();
    dialog->quit();
  };

  cancelledLargeSession();
  EXPECT_TRUE(log->contains(SAL::LOG_WARN, "onDialogEnded(): No message store client"));

  SAL::SmartPtr<CountingStore> store;
  store.attach(new CountingStore);
  a.cpm->setImapHandler(store.get());
  EXPECT_TRUE(log->contains(SAL::LOG_INFO, "setImapHandler(): 0x"));
  cancelledLargeSession();
  // The first run came before the client was set, so only the second one counts. The warning count
  // below mirrors this: still 1 after both runs.
  EXPECT_EQ(1, store->synchronizations.load());
  EXPECT_TRUE(log->contains(SAL::LOG_INFO, "onDialogEnded(): Triggering IMAP sync due to remote CANCEL"));
  EXPECT_EQ(1, log->countOf(SAL::LOG_WARN, "No message store client"));
  EXPECT_EQ("", a.listener->all());

  // quit lets go of the client.
  a.cpm->quit();
  // The reference held here is the only one left. TearDown will quit the same object a second
  // time, so quit has to bear being repeated.
  EXPECT_EQ(1, store->getRefCount());
}

TEST_F(CpmPager, FilePartsAreSavedPrivatelyUnderPlainNames) {
  startBoth();
  // Lies under the test's data root, which SetUp made known through the environment; the last part
  // of the test shows that this matters. The final slash is needed because file names are appended
  // to it directly.
  const std::string folder = m_root.path() + "/local/Temp/";
  std::filesystem::create_directories(folder);
  SAL::ConfigurationStore::setString("RCS.Chat.LargeMode.DownloadFolder", folder.c_str());
  // CPIM headers, an empty line, then a multipart body with one text and two files. Both files
  // carry the same name with a path leading upwards, so a single message tests the stripping of
  // the path and the clash of names.
  const std::string cpim =
      "From: <sip:+15550001@rcs.test>\r\nTo: <sip:+15550002@rcs.test>\r\n\r\n"
      "Content-Type: multipart/mixed;boundary=b1\r\n\r\n"
      "--b1\r\nContent-Type: text/plain\r\n\r\nsee files\r\n"
      "--b1\r\nContent-Type: image/png;filename=\"../../evil.png\"\r\n\r\nPNG1\r\n"
      "--b1\r\nContent-Type: image/png;filename=\"../../evil.png\"\r\n\r\nPNG2\r\n"
      "--b1--\r\n";
  // Feeds the body in directly, without a network. The file events are read right after the call
  // and without a wait, so they must have been reported by the time it returns.
  ASSERT_TRUE(b.cpm->processIncomingCpim(SipUri("sip:+15550001@rcs.test"), aString("c1"), aString("message/cpim"),
                                         aString(cpim.c_str()), aString("c1")));
  const auto files = b.listener->with("file ");
  ASSERT_EQ(2u, files.size()) << b.listener->all();
  // Only the last component of the name is used for the path, while the type is reported as it
  // stood in the part, with its original filename parameter.
  EXPECT_EQ("file " + folder + "evil.png image/png;filename=\"../../evil.png\"", files[0]);
  // The second file may not overwrite the first and gets "_2" before its extension. Comparing with
  // 0 checks just the start of the event and leaves the type out.
  EXPECT_EQ(0, files[1].find("file " + folder + "evil_2.png"));
  struct stat st;
  ASSERT_EQ(0, stat((folder + "evil.png").c_str(), &st));
  // The mask keeps the permission bits: read and write for the owner, nothing for group and
  // others.
  EXPECT_EQ(0600u, st.st_mode & 0777u);
  // The text part alone becomes the message body. The trailing 0 fits the CPIM headers above,
  // which ask for no notification.
  EXPECT_TRUE(b.listener->wait("message sip:+15550001@rcs.test c1 see files 0")) << b.listener->all();
  // A download folder outside the data root takes nothing.
  testsupport::TempDir outside{"cpm-outside"};
  SAL::ConfigurationStore::setString("RCS.Chat.LargeMode.DownloadFolder", outside.path().c_str());
  ASSERT_TRUE(b.cpm->processIncomingCpim(SipUri("sip:+15550001@rcs.test"), aString("c2"), aString("message/cpim"),
                                         aString(cpim.c_str()), aString("c2")));
  // These are still the two events of the first message. The second one is processed successfully
  // all the same: only its files are left out.
  EXPECT_EQ(2u, b.listener->with("file ").size());
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
}

}  // namespace

namespace {

// Both users registered at kamailio, which relays the MESSAGEs, asserts the
// sender and answers 404 for a user without a binding.
class CpmViaKamailio : public CpmPager {
 protected:
  // The registrations were made with the ends' stacks and identities, so they go first, while
  // those still work. The proxy stops last and can answer whatever the ends send while closing.
  void TearDown() override {
    m_aRegistration.reset();
    m_bRegistration.reset();
    CpmPager::TearDown();
    m_kamailio.stop();
  }
  testsupport::Kamailio m_kamailio;
  rcstest::NetworkRegistration m_aRegistration, m_bRegistration;
};

TEST_F(CpmViaKamailio, DeliveredThroughTheNetworkAndFailedForAnUnknownUser) {
  SAL::ConfigurationStore::setString("Chat.OneToOne", "cpm");
  const int port = m_kamailio.start(rcstest::networkSettings());
  ASSERT_GT(port, 0) << m_kamailio.describe();
  // No setProxy here: both ends talk to kamailio, whose port is handed to registerAt.
  ASSERT_TRUE(a.start("+15550001"));
  ASSERT_TRUE(b.start("+15550002"));
  ASSERT_TRUE(m_aRegistration.registerAt(port, a.stack.get(), a.identity, "+15550001")) << m_kamailio.describe();
  ASSERT_TRUE(m_bRegistration.registerAt(port, b.stack.get(), b.identity, "+15550002")) << m_kamailio.describe();

  aString id;
  a.cpm->sendMessage(id, bUri, text("hello"), nullptr, nullptr, nullptr);
  ASSERT_TRUE(b.listener->wait("message sip:+15550001@rcs.test " + std::string(id.c_str()) + " hello 10"))
      << b.listener->all();
  ASSERT_TRUE(a.listener->wait("disposition sip:+15550002@rcs.test " + std::string(id.c_str()) + " 1"))
      << a.listener->all();

  aString lost;
  // No end registers this number, so the proxy has no binding to send the message to.
  const Uri unknown = SipUri("sip:+15550009@rcs.test");
  a.cpm->sendMessage(lost, unknown, text("anyone?"), nullptr, nullptr, nullptr);
  ASSERT_TRUE(a.listener->wait("disposition sip:+15550009@rcs.test " + std::string(lost.c_str()) + " 2"))
      << a.listener->all();
  EXPECT_EQ(1u, a.listener->with("disposition sip:+15550009@rcs.test").size());
  // A failed report alone could also come from a missing answer. Finding the 404 among the packets
  // A received ties it to the proxy's refusal.
  bool notFound = false;
  for (const auto& packet : a.wire->packets())
    notFound = notFound || (!packet.outgoing && packet.text.rfind("SIP/2.0 404", 0) == 0);
  EXPECT_TRUE(notFound);
}

}  // namespace

namespace {

// sipp stands for the network and answers one pager-mode MESSAGE with the
// case's status line and extra headers (a message store's UID, say).
std::string answerScenario(const std::string& status, const std::string& headers) {
  // The headers are followed directly by Content-Length, so they must be empty or whole lines that
  // end in a newline. The [last_...] fields copy the request's own values, which the answer needs
  // to be matched to it; the To line gains a tag.
  return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"answer\">\n"
         "<recv request=\"MESSAGE\"/>\n<send><![CDATA[\n"
         "SIP/2.0 " + status + "\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]sipp\n[last_Call-ID:]\n"
         "[last_CSeq:]\n" + headers + "Content-Length: 0\n\n]]></send>\n</scenario>\n";
}

// These tests start A alone, with sipp in B's place. b stays empty, and its stop in TearDown has
// nothing to do.
class CpmPagerAnswers : public CpmPager {};

// 200 and 202 are both success and report no failure; a UID returned by the
// network's message store is reported as stored under the conversation of
// the MESSAGE; 413, 415 and 488 are each reported as one failed delivery.
TEST_F(CpmPagerAnswers, NetworkAnswersToAPagerMessage) {
  // A null uid means that no stored report is expected. No case sets both failed and uid, so a
  // case expects one event at most.
  struct Case {
    const char* status;
    const char* headers;
    bool failed;
    const char* uid;
  } cases[] = {
      {"200 OK", "", false, nullptr},
      {"202 Accepted", "", false, nullptr},
      {"200 OK", "Message-Uid: 4711\n", false, "4711"},
      {"202 Accepted", "Message-Uid: 815\n", false, "815"},
      {"413 Request Entity Too Large", "", true, nullptr},
      {"415 Unsupported Media Type", "", true, nullptr},
      {"488 Not Acceptable Here", "", true, nullptr},
  };
  ASSERT_TRUE(a.start("+15550001"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status + std::string(" ") + c.headers);
    testsupport::ExternalProgram sipp;
    // Each case gets a new sipp on its own port, so A's proxy is moved every time around. No end
    // has to be restarted for it.
    const int port = testsupport::startSipp(sipp, answerScenario(c.status, c.headers));
    ASSERT_NE(0, port) << sipp.describe();
    ASSERT_TRUE(a.setProxy(port));
    // The listener keeps the events of earlier cases; this count marks where the current case
    // begins.
    const size_t before = a.listener->with("").size();
    aString id;
    a.cpm->sendMessage(id, bUri, text("hello"), nullptr, nullptr, nullptr);
    ASSERT_FALSE(id.isEmpty());
    EXPECT_EQ(0, sipp.wait(20000)) << sipp.describe();
    const std::string prefix = " sip:+15550002@rcs.test " + std::string(id.c_str()) + " ";
    if (c.failed) {
      EXPECT_TRUE(a.listener->wait("disposition" + prefix + "2")) << a.listener->all();
    }
    if (c.uid) {
      // The answer carries only the UID, so the expected conversation is read from the MESSAGE
      // that A sent, found by the message id in its text. For UID 4711 the stored value is then
      // the 32 hex digits followed by "-4711".
      std::string conversation;
      for (const auto& packet : a.wire->packets())
        if (packet.outgoing && packet.text.find(std::string(id.c_str())) != std::string::npos)
          conversation = header(packet.text, "Conversation-ID");
      ASSERT_EQ(32u, conversation.size());
      EXPECT_TRUE(a.listener->wait("stored" + prefix + conversation + "-" + c.uid)) << a.listener->all();
    }
    // Whatever comes of the answer has come once the stored or failed
    // report is there; for a bare success give it a moment.
    if (!c.failed && !c.uid) testsupport::waitUntil([] { return false; }, 300);
    std::vector<std::string> events = a.listener->with("");
    // Drops the first "before" events, which leaves those of this case. What remains must be one
    // report for a failure or a UID and none for a bare success.
    events.erase(events.begin(), events.begin() + long(before));
    EXPECT_EQ(size_t(c.failed || c.uid ? 1 : 0), events.size()) << a.listener->all();
  }
}

// sipp refuses the INVITE of a large-mode message: the message is reported
// failed once, and the large-mode failure carries the status and tells
// that this side started the session.
TEST_F(CpmPagerAnswers, RefusedLargeModeMessage) {
  const char* statuses[] = {"486 Busy Here", "488 Not Acceptable Here", "415 Unsupported Media Type",
                            "413 Request Entity Too Large"};
  ASSERT_TRUE(a.start("+15550001"));
  for (const char* status : statuses) {
    SCOPED_TRACE(status);
    const std::string scenario =
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"refuse\">\n"
        "<recv request=\"INVITE\"/>\n<send><![CDATA[\n"
        "SIP/2.0 " + std::string(status) + "\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]sipp\n"
        "[last_Call-ID:]\n[last_CSeq:]\nContent-Length: 0\n\n]]></send>\n"
        "<recv request=\"ACK\"/>\n</scenario>\n";
    testsupport::ExternalProgram sipp;
    const int port = testsupport::startSipp(sipp, scenario);
    ASSERT_NE(0, port) << sipp.describe();
    ASSERT_TRUE(a.setProxy(port));
    const size_t before = a.listener->with("").size();
    aString id;
    // 2000 characters are beyond the 1300 of pager mode, so an INVITE is sent and not a MESSAGE.
    // The 16 hex digits of the id below confirm the choice.
    a.cpm->sendMessage(id, bUri, text(std::string(2000, 'L')), nullptr, nullptr, nullptr);
    ASSERT_TRUE(std::regex_match(id.c_str(), std::regex("[0-9a-f]{16}"))) << id.c_str();
    // The scenario ends only with the ACK, so exit code 0 also shows that A acknowledged the
    // refusal.
    EXPECT_EQ(0, sipp.wait(20000)) << sipp.describe();
    // The listener reports the bare number: "486 Busy Here" gives "486".
    const std::string code = std::string(status).substr(0, 3);
    const std::string prefix = " sip:+15550002@rcs.test " + std::string(id.c_str()) + " ";
    EXPECT_TRUE(a.listener->wait("disposition" + prefix + "2")) << a.listener->all();
    EXPECT_TRUE(a.listener->wait("large failed" + prefix + code + " 0")) << a.listener->all();
    testsupport::waitUntil([] { return false; }, 300);
    std::vector<std::string> events = a.listener->with("");
    events.erase(events.begin(), events.begin() + long(before));
    // The two reports awaited above and nothing else, even after the extra 300 milliseconds.
    EXPECT_EQ(2u, events.size()) << a.listener->all();
  }
}

// A large-mode message between two of our ends: the receiver gets it once,
// the dialog carries that one message and is then ended with a BYE, and
// neither side reports a failure.
TEST_F(CpmPager, LargeModeMessageDeliveredOnceAndItsDialogEnded) {
  startBoth();
  const std::string body(5000, 'M');
  aString id;
  a.cpm->sendMessage(id, bUri, text(body), nullptr, nullptr, nullptr);
  ASSERT_TRUE(std::regex_match(id.c_str(), std::regex("[0-9a-f]{16}"))) << id.c_str();
  ASSERT_TRUE(testsupport::waitUntil([&] { return !b.listener->with("message ").empty(); }, 30000))
      << b.listener->all();
  // Takes a BYE in either direction, since it doesn't matter which end closes the dialog.
  const auto byeSeen = [&] {
    for (const auto& packet : a.wire->packets())
      if (packet.text.rfind("BYE ", 0) == 0) return true;
    return false;
  };
  // The media goes some seconds after the transfer (the ends' clocks are
  // moved on), and with it the dialog.
  for (int step = 0; step < 100 && !byeSeen(); ++step) {
    // Each step fires what falls due within the next 100 milliseconds on both ends, then gives a
    // BYE up to 20 real milliseconds to reach the wire. The loop stops as soon as one is seen, or
    // after 100 steps.
    for (CpmEnd* end : {&a, &b}) end->timers->fireDueTimers(end->timers->now() + 100);
    testsupport::waitUntil(byeSeen, 20);
  }
  EXPECT_TRUE(testsupport::waitUntil(byeSeen, 5000));
  // A second copy of the message or a late failure would need a moment to show, so the counts are
  // taken after a pause.
  testsupport::waitUntil([] { return false; }, 500);
  const auto messages = b.listener->with("message ");
  ASSERT_EQ(1u, messages.size()) << b.listener->all();
  EXPECT_NE(std::string::npos, messages[0].find(" " + body + " ")) << messages[0].substr(0, 200);
  // The delivered notification may come back (under the imdn id); a failed
  // one must not.
  for (const auto& e : a.listener->with("disposition")) EXPECT_NE(e.size() - 2, e.rfind(" 2")) << e;
  EXPECT_TRUE(a.listener->with("large failed").empty()) << a.listener->all();
  EXPECT_TRUE(b.listener->with("large failed").empty()) << b.listener->all();
  // Exactly one outgoing INVITE means that the message neither opened a second session nor had its
  // first one renegotiated.
  int invites = 0;
  for (const auto& packet : a.wire->packets())
    if (packet.outgoing && packet.text.rfind("INVITE ", 0) == 0) ++invites;
  EXPECT_EQ(1, invites);
}

// The network's message store returns a UID in its final answer to the
// INVITE of a large-mode message, accepted or refused: the message is
// reported stored once, under the Conversation-ID its INVITE carried (the
// answer need not repeat it); a refused one is reported failed as well.
TEST_F(CpmPagerAnswers, LargeModeMessageStoredByTheNetwork) {
  // The answer for the accepted case. With setup:passive the store waits for A to open the
  // connection, and recvonly fits a message that goes one way.
  const std::string sdp =
      "v=0\no=net 1 1 IN IP4 [local_ip]\ns=-\nc=IN IP4 [local_ip]\nt=0 0\n"
      "m=message 9 TCP/MSRP *\na=accept-types:message/cpim\na=accept-wrapped-types:*\n"
      "a=path:msrp://[local_ip]:9/netstore1;tcp\na=setup:passive\na=recvonly\n";
  struct Case {
    const char* status;
    bool accepted;
  } cases[] = {{"200 OK", true}, {"486 Busy Here", false}};
  ASSERT_TRUE(a.start("+15550001"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // Both answers carry Message-Uid; only the accepted one has an SDP body, whose length sipp
    // works out. Each of them is finished by A's ACK, so one scenario serves both.
    const std::string scenario =
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"store\">\n"
        "<recv request=\"INVITE\"/>\n<send><![CDATA[\n"
        "SIP/2.0 " + std::string(c.status) + "\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]sipp\n"
        "[last_Call-ID:]\n[last_CSeq:]\nContact: <sip:net@[local_ip]:[local_port]>\nMessage-Uid: 77\n" +
        (c.accepted ? "Content-Type: application/sdp\nContent-Length: [len]\n\n" + sdp
                    : std::string("Content-Length: 0\n\n")) +
        "]]></send>\n<recv request=\"ACK\"/>\n</scenario>\n";
    testsupport::ExternalProgram sipp;
    const int port = testsupport::startSipp(sipp, scenario);
    ASSERT_NE(0, port) << sipp.describe();
    ASSERT_TRUE(a.setProxy(port));
    aString id;
    a.cpm->sendMessage(id, bUri, text(std::string(2000, 'S')), nullptr, nullptr, nullptr);
    ASSERT_TRUE(std::regex_match(id.c_str(), std::regex("[0-9a-f]{16}"))) << id.c_str();
    EXPECT_EQ(0, sipp.wait(20000)) << sipp.describe();
    // sipp has taken this case's INVITE by now, so the last one sent belongs to this round and not
    // to the one before.
    ASSERT_TRUE(a.wire->waitSent("INVITE "));
    const std::string conversation = header(a.wire->lastSent("INVITE "), "Conversation-ID");
    ASSERT_EQ(32u, conversation.size());
    const std::string prefix = "sip:+15550002@rcs.test " + std::string(id.c_str()) + " ";
    EXPECT_TRUE(a.listener->wait("stored " + prefix + conversation + "-77", 10000)) << a.listener->all();
    if (!c.accepted) EXPECT_TRUE(a.listener->wait("large failed " + prefix + "486 0")) << a.listener->all();
    testsupport::waitUntil([] { return false; }, 500);
    size_t reports = 0;
    // The stored report of the other case stays in the list, so only those with this message's id
    // are counted. Other events aren't limited here, as a refusal brings reports of its own.
    for (const auto& e : a.listener->with("stored "))
      if (e.find(" " + std::string(id.c_str()) + " ") != std::string::npos) ++reports;
    EXPECT_EQ(1u, reports) << a.listener->all();
  }
}

}  // namespace
