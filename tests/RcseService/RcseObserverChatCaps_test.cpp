// The observer's one-to-one chat, block list, capability and contact slots
// against a chat service double and the client's own capability manager:
// the send-flag rule, the disposition table, received messages, capability
// masks, the contact store and its one reload.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Enablers/Client/impl/UriFormatterImpl.h"
#include "Enablers/Client/impl/KnownFeatureTags.h"
#include "Enablers/Client/impl/ServiceSchemeImpl.h"
#include "Enablers/RCS/impl/BlockedListSqlite.h"
#include "Enablers/RCS/impl/ChatImpl.h"
#include "Platform/DataRoot.h"
#include "RcseObserverDoubles.h"
#include "RcseService/RcseCapabilityPublisher.h"
#include "RcseService/RcseObserverContext.h"
#include "RcseService/RcseTraceFixture.h"
#include "SAL/OS/Device.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/UA/ContactProvider/ContactProvider.h"
#include "SIP/UA/MediaSessions/MediaSessionTracker.h"
#include "support/WaitUntil.h"

namespace {

using namespace observertest;

// What the capability monitor does for commands 13 and 14: each number,
// then the closing call when something changed.
void contactsAdded(RcseObserver* observer, const char* number) {
  // Must start at 0, because the observer sets it only when it stored something. A number already
  // held leaves it at 0, and the closing call with its reload is skipped.
  int32_t changed = 0;
  observer->OnContactAdded(number, &changed, false);
  if (changed) observer->OnContactAdded(nullptr, &changed, true);
}

// Same two steps as for adding: one call for the number without commit, then a closing call with a
// null number and commit, made only if the first one reported a change.
void contactsDeleted(RcseObserver* observer, const char* number) {
  int32_t changed = 0;
  observer->OnContactDeleted(number, &changed, false);
  if (changed) observer->OnContactDeleted(nullptr, &changed, true);
}

// The chat and capability events the observer sends, as text.
struct ChatRecorder : Recorder {
  // Each event becomes one line: its number, then its fields separated by spaces. Tests compare
  // whole lines or cut the message id out by position, so a change to the order or spacing here
  // breaks them.
  void OnMessageStored(const char* remote, uint32_t localId, const char* id) override {
    add("66 " + std::string(remote) + " " + std::to_string(localId) + " " + id);
  }
  void OnMessageQueued(const char* remote, const char* id, int32_t r) override {
    add("1048 " + std::string(remote) + " " + id + " " + std::to_string(r));
  }
  void OnMessageSending(const char* remote, const char* id) override { add("1057 " + std::string(remote) + " " + id); }
  void OnMessageDelivered(const char* remote, const char* id, int32_t r) override {
    add("50 " + std::string(remote) + " " + id + " " + std::to_string(r));
  }
  void OnMessageRead(const char* remote, const char* id, int32_t r) override {
    add("51 " + std::string(remote) + " " + id + " " + std::to_string(r));
  }
  void OnMessageReceived(const char* remote, const char* text, const char* id, const char* dateTime,
                         const char* nick, bool deferred) override {
    // The date stands in brackets so that a missing one is still visible as []. The last field is
    // 2 for a deferred message and 0 for a direct one.
    add("53 " + std::string(remote) + " " + text + " " + id + " [" + dateTime + "] " + nick + " " +
        (deferred ? "2" : "0"));
  }
  void OnTyping(const char* group, const char* remote, bool composing) override {
    // Start and stop of typing are two separate events. For a group only the fact is noted, not
    // which group it was.
    add(std::string(composing ? "52 " : "1013 ") + remote + (group ? " group" : ""));
  }
  void OnOnline(const char* remote) override { add("69 " + std::string(remote)); }
  void OnOffline(const char* remote) override { add("54 " + std::string(remote)); }
  void OnFailedToMapLocalId(int32_t kind, const char* remote, uint32_t localId) override {
    add("1055 " + std::to_string(kind) + " " + (remote ? remote : "") + " " + std::to_string(localId));
  }
  void OnNewCaps(const char* remote, const char* number, uint32_t caps) override {
    // The number is bracketed because it is empty for a remote that is not a stored contact, and
    // [] keeps the fields apart.
    add("1016 " + std::string(remote) + " [" + number + "] " + std::to_string(caps));
  }
  void OnRemoteCaps(const char* remote, const char* number, uint32_t caps) override {
    add("64 " + std::string(remote) + " [" + number + "] " + std::to_string(caps));
  }
  void OnCapsReceived(const char* remote, const char* number, uint32_t caps, bool success) override {
    add("94 " + std::string(remote) + " [" + number + "] " + std::to_string(caps) + " " + (success ? "1" : "0"));
  }
  void OnLocalCapsChanged(uint32_t caps) override {
    // Large enough for any value: 0x, up to eight digits and the terminator make 11 characters.
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%x", caps);
    add(std::string("65 ") + hex);
  }
  void OnPollStarted() override { add("96"); }
  void OnPollEnded() override { add("97"); }
};

// The one-to-one chat service as the observer sees it. sendMessage reports
// what `duringSend` says, on the sending thread, then answers `answer`.
class FakeChat : public RCS::ChatImpl {
 public:
  FakeChat() : RCS::ChatImpl(nullptr) {}
  // Guards calls only. The listener, answer and duringSend are plain, so a test fills them before
  // it starts sending threads.
  std::mutex lock;
  std::vector<std::string> calls;
  // sendMessage uses this without a check, so duringSend may hold entries only once a listener has
  // been set.
  RCS::ChatListener* listener = nullptr;
  uint32_t answer = RCS::Chat_Sending;
  std::vector<std::pair<std::string, uint32_t>> duringSend;  // id "" = this message

  void note(const std::string& call) {
    std::lock_guard<std::mutex> hold(lock);
    calls.push_back(call);
  }
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> hold(lock);
    return calls;
  }
  void setListener(RCS::ChatListener* l) override { listener = l; }
  SAL::aString sendMessage(SAL::aString& messageId, const SIP::Uri& remote, const SIP::SimpleMessage& message,
                           uint32_t*, uint32_t* disposition, const char* requestedId) override {
    // Set before the reports below, as an entry with an empty id stands for this message. The
    // fallback "generated" has nine characters, so a test expecting an eight-character id also
    // proves that the observer passed one of its own.
    messageId = requestedId ? requestedId : "generated";
    note("send " + std::string(remote.getUser().c_str()) + " " + message.getDecodedBody().c_str() + " " +
         message.getHeader("Content-Type").c_str());
    // The reports go out from inside the call, before the caller has the return value. That is the
    // situation in which the observer must hold back a report on its own message. The lock is free
    // at this point, so the listener may call back into this double.
    for (const auto& report : duringSend)
      listener->onDispositionNotification(remote, report.first.empty() ? messageId : SAL::aString(report.first.c_str()),
                                          report.second);
    *disposition = answer;
    return messageId;
  }
  int32_t setReceivedMessageDisposition(const SIP::Uri& remote, const char* id, uint32_t d) override {
    // The disposition is noted as a plain decimal number: 1 for a message that was delivered, 128
    // for one that was read.
    note("disposition " + std::string(remote.getUser().c_str()) + " " + id + " " + std::to_string(d));
    return 0;
  }
  void setIsComposing(const SIP::Uri& remote, bool composing) override {
    note("composing " + std::string(remote.getUser().c_str()) + " " + (composing ? "1" : "0"));
  }
  void endChat(const SIP::Uri& remote, bool hangUp) override {
    note("end " + std::string(remote.getUser().c_str()) + " " + (hangUp ? "1" : "0"));
  }
  bool cancelQueuedMessage(const SIP::Uri& remote, const char* id) override {
    // Only notes the request. No disposition follows, so a test with this double sees no event
    // after a cancel.
    note("cancel " + std::string(remote.getUser().c_str()) + " " + id);
    return true;
  }
  void chatOpened(const SIP::Uri& remote) override { note("opened " + std::string(remote.getUser().c_str())); }
  void quit() override {}
};

// Keeps user parts only, so two URIs with the same user on different hosts count as one entry.
class FakeBlockList : public RCS::BlockedList {
 public:
  std::vector<std::string> list;
  // Claims success but leaves the array empty. Tests that need the entries look at the list member
  // or use the real block list.
  bool getList(SAL::Array<SIP::Uri>&) override { return true; }
  bool isBlocked(const SIP::Uri& uri) override {
    for (const std::string& u : list)
      if (u == uri.getUser().c_str()) return true;
    return false;
  }
  bool addToList(const SIP::Uri& uri) override {
    // A second add of the same user changes nothing, so the list holds each user at most once.
    if (!isBlocked(uri)) list.push_back(uri.getUser().c_str());
    return true;
  }
  bool removeFromList(const SIP::Uri& uri) override {
    std::erase(list, std::string(uri.getUser().c_str()));
    return true;
  }
};

// A null dateTime leaves the header out altogether, and the received message event then shows []
// for its date.
SIP::SimpleMessage textMessage(const char* text, const char* dateTime) {
  SIP::SimpleMessage message;
  message.setBody(SAL::aString(text), true);
  if (dateTime) message.addHeader("DateTime", dateTime);
  return message;
}

// Takes a bare URI as well as the form with a quoted display name. The parse result is not
// checked, so callers must pass well-formed text.
SIP::Uri uriOf(const char* text) {
  SIP::Uri uri;
  uri.parseAddress(SAL::aString(text));
  return uri;
}

class RcseObserverChatCapsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The IMSI and the settings live outside the fixture and survive from test to test. They are
    // written before the observer is created, so that it starts from the same values in each test.
    RcseStack::StoreIMSI(kImsi);
    SAL::ConfigurationStore::setString("autAccept", "0");
    SAL::ConfigurationStore::setString("RCS.IM_SESSION_START", "0");
    // Tests that need a context switch this on themselves before they call Init. The others run
    // against an observer without one and check its guards.
    monitor.enabled = false;
    // One recorder takes the first four roles, so events from different interfaces land in a
    // single list and their order can be compared.
    observer = SAL::adopt(new RcseObserver(&recorder, &recorder, &recorder, &recorder, &monitor));
  }
  void TearDown() override {
    // The observer is stopped and released while the recorder and monitor it was given still
    // exist. The tracker goes last: it is one instance for the whole process, and the call state a
    // test left in it would otherwise reach the next test.
    if (observer) observer->quit();
    observer.clear();
    SIP::MediaSessionTrackerImpl::releaseInstance();
  }
  // A context with a client (not signed in), the chat double and a block
  // list double.
  void withContext() {
    // The assertions below only leave this function, not the test that called it. Callers
    // therefore wrap the call in ASSERT_NO_FATAL_FAILURE and do not go on with a null context.
    monitor.enabled = true;
    monitor.type = EProvisionTypeAuto;
    ASSERT_TRUE(observer->Init());
    ASSERT_NE(observer->Context(), nullptr);
    // The fixture keeps a pointer of the double's own type, so tests can set its answers and read
    // its calls, while the context sees only the base class.
    chat = SAL::adopt(new FakeChat());
    observer->Context()->SetChat(SAL::SmartPtr<RCS::ChatImpl>(chat.get()));
    blockList = SAL::adopt(new FakeBlockList());
    observer->Context()->SetBlockList(SAL::SmartPtr<RCS::BlockedList>(blockList.get()));
    // Drops what Init reported, so each test sees only the events it caused.
    recorder.clear();
  }
  std::vector<std::string> events() { return recorder.all(); }
  int countOf(const std::string& needle) {
    // The trace grows through the whole test, so the result is a running total. Checks after a
    // second action expect 2, not 1.
    const std::string text = trace.text();
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

  // Declared first and so destroyed last: it is open before the observer is created and still
  // there when the observer goes away.
  testsupport::RcseTraceToFile trace;
  ObserverMonitor monitor;
  ChatRecorder recorder;
  SAL::SmartPtr<RcseObserver> observer;
  SAL::SmartPtr<FakeChat> chat;
  SAL::SmartPtr<FakeBlockList> blockList;
};

// No Init has run, so there is no chat service and no message id. The application can only match
// the failure by the local id it passed, which is why 1055 carries the 7. A null remote or text
// gives no event at all, not even 1055.
TEST_F(RcseObserverChatCapsTest, SendBeforeProvisioningMapsTheLocalIdToFailureAndNullTextsSendNothing) {
  observer->SendMessageW("+491701110002", "hello", 7);
  EXPECT_EQ(events(), std::vector<std::string>{"1055 0 +491701110002 7"});
  EXPECT_TRUE(trace.contains("SANITY CHECK FAILED: !Chat()"));
  EXPECT_TRUE(trace.contains("Failed to map local id 7"));
  recorder.clear();
  observer->SendMessageW(nullptr, "hello", 8);
  observer->SendMessageW("+491701110002", nullptr, 9);
  EXPECT_TRUE(events().empty());
  // The text itself is never traced.
  EXPECT_FALSE(trace.contains("hello"));
}

// The application learns the message id from event 66, so a state of that message sent earlier
// would name an unknown id. The test checks that such a report is held back during the send, and
// that reports on other messages are not.
TEST_F(RcseObserverChatCapsTest, SendHoldsBackOnlyItsOwnReportsAndReportsTheReturnedStateAfter66) {
  ASSERT_NO_FATAL_FAILURE(withContext());
  // Inside the send, on this thread: a report of this message (held back)
  // and one of another message (passes).
  chat->duringSend = {{"", RCS::Chat_Sending}, {"other1", RCS::Delivery_Delivered}};
  // Differs from the Sending reported inside the call, so the final event shows which of the two
  // was used: 1048 comes from this answer, 1057 would come from the report.
  chat->answer = RCS::Chat_Queued;
  observer->SendMessageW("+491701110002", "hello", 7);
  const std::vector<std::string> got = events();
  ASSERT_EQ(got.size(), 3u) << ::testing::PrintToString(got);
  // Comes first because it was reported while the send was still running, before the observer
  // could name the new message.
  EXPECT_EQ(got[0], "50 +491701110002 other1 0");
  // The fixed part is 19 characters long: "66 " has 3, the number 13, and " 7 " another 3.
  // Everything after it is the message id.
  ASSERT_EQ(got[1].substr(0, 19), "66 +491701110002 7 ");
  const std::string id = got[1].substr(19);
  // The double echoes the id it is asked to use, so these eight characters were chosen by the
  // observer.
  EXPECT_EQ(id.size(), 8u);
  EXPECT_EQ(got[2], "1048 +491701110002 " + id + " 0");
  EXPECT_EQ(chat->all(), std::vector<std::string>{"send +491701110002 hello text/plain"});
  // Sending into a session; an error; a value outside the table.
  const std::vector<std::pair<uint32_t, std::string>> cases = {
      {RCS::Chat_Sending, "1057 +491701110002 "}, {RCS::Chat_Error, "50 +491701110002 "}, {0xffffffffu, ""}};
  // Each row sends an empty text, which is still a message and gets its 66. Sending adds 1057 and
  // an error adds 50, while the value outside the table adds nothing, so that row expects one
  // event instead of two.
  for (const auto& [answer, prefix] : cases) {
    recorder.clear();
    chat->duringSend.clear();
    chat->answer = answer;
    observer->SendMessageW("+491701110002", "", 1);
    const std::vector<std::string> seq = events();
    ASSERT_EQ(seq.size(), prefix.empty() ? 1u : 2u) << ::testing::PrintToString(seq);
    if (!prefix.empty()) EXPECT_EQ(seq[1].substr(0, prefix.size()), prefix);
  }
}

// Calls the observer directly and without a context, as routing a disposition needs no chat
// service. The id "m" belongs to no running send, so nothing is held back.
TEST_F(RcseObserverChatCapsTest, DispositionsRouteByTheTable) {
  const SIP::Uri remote = uriOf("sip:+491701110002@test.local");
  // 0 and 1 count as delivered; 2, 3, 4, 0x80000 and 0x100000 as failed delivery with -100. 128 is
  // read, and 256 and 512 are the same event with -100. 0x10000 means queued, and 0x40000 sending,
  // which has no result field. The rest must stay silent. The key is 64 bits wide so that -1 can
  // be written here.
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "50 +491701110002 m 0"},       {1, "50 +491701110002 m 0"},      {2, "50 +491701110002 m -100"},
      {3, "50 +491701110002 m -100"},    {4, "50 +491701110002 m -100"},   {0x80000, "50 +491701110002 m -100"},
      {0x100000, "50 +491701110002 m -100"}, {128, "51 +491701110002 m 0"}, {256, "51 +491701110002 m -100"},
      {512, "51 +491701110002 m -100"},  {0x10000, "1048 +491701110002 m 0"}, {0x40000, "1057 +491701110002 m"},
      {8, ""}, {16, ""}, {32, ""}, {64, ""}, {1024, ""}, {0x20000, ""}, {-1, ""}};
  for (const auto& [d, expected] : cases) {
    recorder.clear();
    // The cast turns -1 into 0xffffffff, the same value outside the table that the send test uses
    // as an answer.
    observer->onDispositionNotification(remote, "m", static_cast<uint32_t>(d));
    const std::vector<std::string> got = events();
    if (expected.empty())
      EXPECT_TRUE(got.empty()) << d;
    else
      EXPECT_EQ(got, std::vector<std::string>{expected}) << d;
  }
}

// Follows incoming traffic from the chat service to the application, and the delivery notice back
// to the chat service.
TEST_F(RcseObserverChatCapsTest, ReceivedMessagesReachTheApplicationThenTheDeliveredDisposition) {
  ASSERT_NO_FATAL_FAILURE(withContext());
  // The display name has to come out as the nick, while the remote in the event is the bare user
  // part.
  SIP::Uri remote = uriOf("\"Alice\" <sip:+491701110001@test.local>");
  // The flags decide the last field of the event: 0x10 makes the message deferred and gives 2,
  // while 0x01 in the next call gives 0.
  observer->onMessage(remote, "id1", textMessage("hello", "2026-12-14T10:00:00Z"), 0x10, false);
  observer->onMessage(remote, "id2", textMessage("again", nullptr), 0x01, false);
  EXPECT_EQ(events(), (std::vector<std::string>{"53 +491701110001 hello id1 [2026-12-14T10:00:00Z] Alice 2",
                                                "53 +491701110001 again id2 [] Alice 0"}));
  // Each message shown is answered with disposition 1, under the id it arrived with.
  EXPECT_EQ(chat->all(), (std::vector<std::string>{"disposition +491701110001 id1 1",
                                                   "disposition +491701110001 id2 1"}));
  // A blocked sender's message is not shown.
  recorder.clear();
  // The final argument marks the sender as blocked, and that alone suppresses the event; the
  // observer's own list was not changed here.
  observer->onMessage(remote, "id3", textMessage("spam", nullptr), 0, true);
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(trace.contains("hello"));
  // Typing, session up and down.
  recorder.clear();
  observer->onIsComposing(remote, 1);
  observer->onIsComposing(remote, 0);
  observer->onSessionEstablished(remote);
  observer->onSessionEnded(remote);
  // A suspicion is not an end of session, so these five calls give only four events.
  observer->onRemoteUserSuspectedOffline(remote, "id1");
  EXPECT_EQ(events(), (std::vector<std::string>{"52 +491701110001", "1013 +491701110001", "69 +491701110001",
                                                "54 +491701110001"}));
}

// Runs each command once with a context, after one try without. The double's call list shows which
// commands passed their guards and in what order.
TEST_F(RcseObserverChatCapsTest, ChatCommandsReachTheChatServiceAfterTheirGuard) {
  // Without a context the command stops at its guard and leaves only a trace line.
  observer->NotifyTyping("+491701110002");
  EXPECT_TRUE(trace.contains("SANITY CHECK FAILED: !Ctx()"));
  ASSERT_NO_FATAL_FAILURE(withContext());
  observer->NotifyTyping("+491701110002");
  observer->NotifyMessageRead("+491701110002", "m1");
  observer->NotifyMessageRead("+491701110002", nullptr);
  // The silent form sends no disposition: m2 is absent from the expected calls, while m1 appears
  // with 128. The null id before it and the null remote in the last cancel are dropped in the same
  // way.
  observer->NotifyMessageReadSilent("+491701110002", "m2");
  observer->GoOffline("+491701110002");
  observer->CancelChatMessage("+491701110002", "m3");
  observer->CancelChatMessage(nullptr, "m3");
  // The client is not registered: no invitation is accepted on the user's behalf.
  EXPECT_EQ(chat->all(), (std::vector<std::string>{"composing +491701110002 1", "disposition +491701110002 m1 128",
                                                   "end +491701110002 1", "cancel +491701110002 m3"}));
  EXPECT_TRUE(trace.contains("SDK not ready"));
  // These commands are answered by the chat service and not by the observer, and the double
  // reports nothing back.
  EXPECT_TRUE(events().empty());
}

// Drives the block list through the observer's commands and compares both the double's list and
// the observer's own answer.
TEST_F(RcseObserverChatCapsTest, BlockListCommandsChangeTheList) {
  // Without a context there is no list to ask, and the answer is false rather than an error.
  EXPECT_FALSE(observer->IsBlocked("+491701110001"));
  ASSERT_NO_FATAL_FAILURE(withContext());
  observer->AddToBlockedList("+491701110001");
  // The repeated command must leave a single entry, as one remove has to unblock the user.
  observer->AddToBlockedList("+491701110001");
  EXPECT_EQ(blockList->list, std::vector<std::string>{"+491701110001"});
  EXPECT_TRUE(observer->IsBlocked("+491701110001"));
  observer->RemoveFromBlockedList("+491701110001");
  EXPECT_TRUE(blockList->list.empty());
  EXPECT_FALSE(observer->IsBlocked("+491701110001"));
}

// Needs no context except for onCapsReceived, so it works on the bare observer and checks what is
// reported and in which form.
TEST_F(RcseObserverChatCapsTest, OwnCapabilitiesLoseTheShareBitsAndContactsReportNewOrChanged) {
  observer->onMyCapsChanged(0x7fff);
  // The two share bits are 0x18 together: 0x7fff without 0x18 is 0x7fe7.
  EXPECT_EQ(events(), std::vector<std::string>{"65 0x7fe7"});
  recorder.clear();
  const SIP::Uri remote = uriOf("sip:+491701110009@test.local");
  // The first mask is the new one and the second the old one. Equal masks mean nothing changed, so
  // no event is sent.
  observer->onCapsChanged(remote, 0x60, 0x60);
  EXPECT_TRUE(events().empty());
  // An old mask of 0 means the contact had no capabilities before, so this is event 1016 with
  // 0x60, or 96. The two calls after it start from 0x60 and give 64, one with 0 and one with 0x68,
  // or 104.
  observer->onCapsChanged(remote, 0x60, 0);
  observer->onCapsChanged(remote, 0, 0x60);
  observer->onCapsChanged(remote, 0x68, 0x60);
  EXPECT_EQ(events(), (std::vector<std::string>{"1016 +491701110009 [] 96", "64 +491701110009 [] 0",
                                                "64 +491701110009 [] 104"}));
  // Without a context the received caps are not reported.
  recorder.clear();
  observer->onCapsReceived(remote, true);
  EXPECT_TRUE(events().empty());
  observer->onPollStarted(3);
  // Progress is not passed on, so three poll calls give only the start and end events.
  observer->onPollProgress(2);
  observer->onPollEnded();
  EXPECT_EQ(events(), (std::vector<std::string>{"96", "97"}));
}

// Follows one number through its life: added, added again, used in an event and in a poll, then
// deleted. The reload count in the trace shows which of these steps made the capability manager
// read the contacts again.
TEST_F(RcseObserverChatCapsTest, ContactsAreStoredOnceWithTheNumberAndReloadedOnce) {
  ASSERT_NO_FATAL_FAILURE(withContext());
  contactsAdded(observer.get(), "+491701110002");
  EXPECT_EQ(countOf("calling onContactListUpdated"), 1);
  // The row the number left in the store.
  const std::string path = Platform::folderPath(Platform::Folder::Shared) + "/" +
                           SIP::ContactProviderSqliteImpl::kFileName;
  // A separate connection reads the file itself, so the check does not depend on anything the
  // provider keeps in memory.
  sqlite3* db = nullptr;
  // Opened read-only, so a missing file fails here instead of being created empty.
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT value FROM valueMappings WHERE key='First'", -1, &statement, nullptr),
            SQLITE_OK);
  std::vector<std::string> rows;
  while (sqlite3_step(statement) == SQLITE_ROW)
    rows.push_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
  // Has to come before the close, which SQLite refuses while a statement is still open.
  sqlite3_finalize(statement);
  sqlite3_close(db);
  EXPECT_EQ(rows, std::vector<std::string>{"+491701110002"});
  // The same number again: nothing stored, no reload.
  contactsAdded(observer.get(), "+491701110002");
  // Still 1: the second add left changed at 0, so the closing call was never made.
  EXPECT_EQ(countOf("calling onContactListUpdated"), 1);
  // Its capability events carry the number; the poll lists it.
  const SIP::Uri remote = observer->Context()->Client()->formatSipUriFromPhoneNumber("+491701110002");
  recorder.clear();
  // With 0 as the old mask the contact counts as new, hence 1016 with 96. The brackets now hold
  // the number, because the observer finds the remote among the stored contacts.
  observer->onCapsChanged(remote, 0x60, 0);
  // The reload's poll may report its start or end meanwhile, on its own thread.
  std::vector<std::string> capsEvents;
  for (const std::string& e : events())
    if (e != "96" && e != "97") capsEvents.push_back(e);
  EXPECT_EQ(capsEvents, std::vector<std::string>{"1016 +491701110002 [+491701110002] 96"});
  SIP::UriFormatterImpl formatter("sip:<formatted-digits>@test.local");
  SAL::Array<SIP::Uri> uris;
  // The result says whether there are contacts to poll: true here with one entry, false after the
  // delete.
  EXPECT_TRUE(observer->getContactsUris(uris, &formatter));
  ASSERT_EQ(uris.size(), 1);
  EXPECT_EQ(std::string(uris[0].getUser().c_str()), "+491701110002");
  // Deleted: the store is empty and the poll has nothing.
  contactsDeleted(observer.get(), "+491701110002");
  // A deletion reloads too, and only once, which brings the total to 2.
  EXPECT_EQ(countOf("calling onContactListUpdated"), 2);
  // Emptied first, so that the size check below cannot be met or spoiled by the entry of the
  // earlier call.
  uris.removeAll();
  EXPECT_FALSE(observer->getContactsUris(uris, &formatter));
  EXPECT_EQ(uris.size(), 0);
}

// The real chat service of UseConfig, offline with queueing on: the message
// is queued, 66 names it first, then 1048; cancelling it gives 50 (-100).
TEST_F(RcseObserverChatCapsTest, OfflineSendWithQueueingAnswers66Then1048) {
  // Written before UseConfig, which sets up the real chat service. The double from withContext is
  // not used here, because the queueing itself is under test.
  SAL::ConfigurationStore::setString("RCS.Chat.QueueOffline", "1");
  monitor.enabled = true;
  monitor.type = EProvisionTypeAuto;
  ASSERT_TRUE(observer->Init());
  observer->Context()->UseConfig();
  ASSERT_TRUE(observer->Context()->Chat());
  recorder.clear();
  observer->SendMessageW("+491701110002", "hello", 7);
  const std::vector<std::string> got = events();
  ASSERT_EQ(got.size(), 2u) << ::testing::PrintToString(got);
  ASSERT_EQ(got[0].substr(0, 19), "66 +491701110002 7 ");
  const std::string id = got[0].substr(19);
  // The real service keeps the id the observer asked for, so it has the same eight characters as
  // with the double.
  EXPECT_EQ(id.size(), 8u);
  // Only the event number and the tail are compared, which leaves open how the remote is written.
  EXPECT_EQ(got[1].substr(0, 5), "1048 ");
  // The tail is the id plus the two characters of " 0", so the cut starts ten characters before
  // the end.
  EXPECT_EQ(got[1].substr(got[1].size() - id.size() - 2), id + " 0");
  recorder.clear();
  // Uses the id from event 66, just as an application would, so this also proves that the queue
  // knows the message by that id.
  observer->CancelChatMessage("+491701110002", id.c_str());
  const std::vector<std::string> cancelled = events();
  ASSERT_EQ(cancelled.size(), 1u) << ::testing::PrintToString(cancelled);
  EXPECT_EQ(cancelled[0].substr(0, 3), "50 ");
  // " -100" has five characters, so together with the id the tail is 13 long.
  EXPECT_EQ(cancelled[0].substr(cancelled[0].size() - id.size() - 5), id + " -100");
  // Put back by hand, because SetUp does not write this key and the stored value would carry over
  // to later tests.
  SAL::ConfigurationStore::setString("RCS.Chat.QueueOffline", "0");
}

// The block list of UseConfig keeps its rows in the chat database: 21 adds
// the URI once, 22 removes the row.
TEST_F(RcseObserverChatCapsTest, BlockListRowsInTheDatabase) {
  monitor.enabled = true;
  monitor.type = EProvisionTypeAuto;
  ASSERT_TRUE(observer->Init());
  observer->Context()->UseConfig();
  // The path of the database is known only to the SQLite class, hence the cast. A null result
  // means UseConfig installed some other kind of list.
  auto* list = dynamic_cast<RCS::BlockedListSqlite*>(observer->Context()->BlockList().get());
  ASSERT_NE(list, nullptr);
  // Opens a new read-only connection on each call, so it sees what has been written to the file at
  // that moment and not what the list object holds.
  auto rows = [&] {
    std::vector<std::string> uris;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(list->getPath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return uris;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT uri FROM blocklist", -1, &statement, nullptr) == SQLITE_OK)
      while (sqlite3_step(statement) == SQLITE_ROW)
        uris.push_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    // If the prepare failed the statement is still null, and finalizing null does nothing.
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return uris;
  };
  observer->AddToBlockedList("+491701110001");
  observer->AddToBlockedList("+491701110001");
  const std::vector<std::string> added = rows();
  // Two add commands and one row: the second add found the URI already there.
  ASSERT_EQ(added.size(), 1u);
  // The row holds the whole URI, so the number is looked for inside it.
  EXPECT_NE(added[0].find("+491701110001"), std::string::npos);
  EXPECT_TRUE(observer->IsBlocked("+491701110001"));
  observer->RemoveFromBlockedList("+491701110001");
  EXPECT_TRUE(rows().empty());
  EXPECT_FALSE(observer->IsBlocked("+491701110001"));
}

// Command 21 without a number (an empty or a missing field) adds nothing:
// the client's form of an empty number names nobody, and a row of it would
// answer for a sender whose address is just as empty.
TEST_F(RcseObserverChatCapsTest, BlockListCommandWithoutANumberAddsNothing) {
  monitor.enabled = true;
  monitor.type = EProvisionTypeAuto;
  ASSERT_TRUE(observer->Init());
  observer->Context()->UseConfig();
  // Uses the real list of UseConfig, because the stored rows matter here and the double's getList
  // returns none.
  SAL::SmartPtr<RCS::BlockedList> list = observer->Context()->BlockList();
  ASSERT_TRUE(list);
  // The same conversion the client applies to a number, so the check below asks about the very URI
  // an empty number would have stored.
  const SIP::Uri empty = observer->Context()->Client()->formatSipUriFromPhoneNumber("");
  // The cast gives both entries the type const char*, without which the braced list has no common
  // element type.
  for (const char* remote : {"", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(remote ? "empty" : "missing");
    observer->AddToBlockedList(remote);
    SAL::Array<SIP::Uri> uris;
    list->getList(uris);
    // The message part is evaluated only when the check fails, and then there is at least one row,
    // so reading uris[0] is within bounds.
    EXPECT_EQ(uris.getSize(), 0) << uris[0].getUriText().c_str();
    EXPECT_FALSE(list->isBlocked(empty)) << empty.getUriText().c_str();
    EXPECT_FALSE(observer->IsBlocked(remote));
  }
  // A real number must still be accepted after the two refused commands.
  observer->AddToBlockedList("+491701110001");
  EXPECT_TRUE(observer->IsBlocked("+491701110001"));
}

// UseConfig's feature tags: no telephony tag, the file-transfer tag only
// where file transfer does not go over HTTP; no IP voice or video advertised
// and the own capabilities reported once.
TEST_F(RcseObserverChatCapsTest, FeatureTagsAndAdvertisedCapabilities) {
  // The first pass leaves the HTTP settings empty and the second fills all three. The context is
  // built anew each time, so the second pass does not inherit tags from the first.
  for (const bool blackbird : {false, true}) {
    SCOPED_TRACE(blackbird);
    // Written in both passes, since the store keeps its values and the first pass must not depend
    // on what an earlier test left there.
    for (const char* key : {"OverrideOma[APPLICATION/IM/ftHTTPCSURI]", "OverrideOma[APPLICATION/IM/ftHTTPCSUser]",
                            "OverrideOma[APPLICATION/IM/ftHTTPCSPwd]"})
      SAL::ConfigurationStore::setString(key, blackbird ? "x" : "");
    monitor.enabled = true;
    monitor.type = EProvisionTypeAuto;
    ASSERT_TRUE(observer->Init());
    SAL::SmartPtr<SIP::ServiceSchemeImpl> scheme = observer->Context()->Client()->getServiceScheme();
    ASSERT_TRUE(scheme);
    // Put in by hand so that the tag is present before UseConfig runs. In the second pass its
    // absence then shows that it was removed, not merely never added.
    scheme->addRegisterFeatureTag(SIP::TECHMASK_ALL, RCS::tags::kFt);
    recorder.clear();
    observer->Context()->UseConfig();
    SAL::aString tags;
    scheme->getRegisterFeatureTags(tags);
    // The search includes the closing quote, so a longer tag that begins the same way does not
    // count. The tag must be missing exactly when the HTTP settings are filled.
    EXPECT_EQ(std::string(tags.c_str()).find("rcse.ft\"") == std::string::npos, blackbird) << tags.c_str();
    EXPECT_EQ(scheme->getTelephonySupport(), SIP::ServiceSchemeImpl::kTelephonyNotAdvertised);
    // Neither bit of 0x3000 may be set for any of the technologies, with 0 and 100 tried along
    // with the values between them.
    for (int32_t technology : {0, 20, 25, 30, 35, 40, 100}) EXPECT_EQ(scheme->getCapabilities(technology) & 0x3000u, 0u);
    // Reported at once (the capability manager may report the change too).
    int reports = 0;
    // Searching backwards from position 0 can only match at the start, so this counts the lines
    // that begin with the event number.
    for (const std::string& e : events()) reports += e.rfind("65 ", 0) == 0;
    EXPECT_GE(reports, 1);
    // Takes the context down, so that Init in the next pass builds a new one which reads the
    // changed settings.
    observer->DeInit(false);
  }
}

// Around a call: the share tags for the contact only during a one-to-one
// call on 3G or better; the tracker learns of the call whatever the bearer.
TEST_F(RcseObserverChatCapsTest, ShareTagsForTheContactDuringACall) {
  // Without a context the request is turned down before the null call state is looked at.
  EXPECT_FALSE(observer->DiscoverRcseVideoSharing("+491701110002", nullptr, ERcseBearerLTE));
  ASSERT_NO_FATAL_FAILURE(withContext());
  struct Call : RcseCallStateInterface {
    // The two flags are changed for each case, while number, id, direction and status stay fixed.
    bool ongoing = true, conference = false;
    bool IsCallOngoing() override { return ongoing; }
    bool IsConferenceCall() override { return conference; }
    std::string CurrentPhoneNumber() override { return "+491701110002"; }
    int32_t CurrentCallId() override { return 1; }
    int32_t CurrentDirection() override { return 0; }
    int32_t CurrentStatus() override { return 0; }
  } call;
  struct Case {
    int32_t bearer;
    bool ongoing, conference;
    const char* trace;
    bool csCall;
  };
  // The first three rows are one-to-one calls, so the tracker must report a call even on EDGE,
  // where the share tag is removed. A conference or no call at all removes the tag on LTE too, and
  // also ends the call for the tracker, which still had it from the row before.
  const std::vector<Case> cases = {{ERcseBearerLTE, true, false, "Adding RCS_E_VIDEO_SHARE and RCS_E_IMAGE_SHARE", true},
                                   {ERcseBearerWIFI, true, false, "Adding RCS_E_VIDEO_SHARE", true},
                                   {ERcseBearer2GEDGE, true, false, "Removing RCS_E_VIDEO_SHARE", true},
                                   {ERcseBearerLTE, true, true, "Removing RCS_E_VIDEO_SHARE", false},
                                   {ERcseBearerLTE, false, false, "Removing RCS_E_VIDEO_SHARE", false}};
  for (const Case& c : cases) {
    call.ongoing = c.ongoing;
    call.conference = c.conference;
    // The trace keeps the text of earlier rows, so only what was added after this offset may be
    // searched. Otherwise the "Removing" line of one row would satisfy the next.
    const size_t before = trace.text().size();
    EXPECT_TRUE(observer->DiscoverRcseVideoSharing("+491701110002", &call, c.bearer));
    const std::string added = trace.text().substr(before);
    EXPECT_NE(added.find(c.trace), std::string::npos) << c.bearer << added;
    EXPECT_EQ(SIP::MediaSessionTrackerImpl::getInstance()->isCsCallActive(), c.csCall) << c.bearer;
  }
  // The cached capabilities: nothing known yet, the contact's user part.
  char user[50] = {};
  // A mask of 0 means nothing is cached yet, but the user part is filled in all the same, into a
  // buffer of the 50 bytes this call is given elsewhere too.
  EXPECT_EQ(observer->GetCurrentRcseServices("+491701110002", user), 0u);
  EXPECT_STREQ(user, "+491701110002");
}

// Two uplink threads send while a third reports other messages'
// dispositions: every send's 66 comes before its own state, no report of a
// message sent is lost or held back for another thread.
TEST_F(RcseObserverChatCapsTest, ConcurrentSendsWhileDispositionsArrive) {
  ASSERT_NO_FATAL_FAILURE(withContext());
  // Each send reports on itself from inside the call, so each one has something to hold back while
  // the other threads are busy.
  chat->duringSend = {{"", RCS::Chat_Sending}};
  chat->answer = RCS::Chat_Sending;
  constexpr int kSends = 100;
  const SIP::Uri remote = uriOf("sip:+491701110002@test.local");
  std::atomic<bool> sending{true};
  std::atomic<int> reports{0};
  // Runs at least 50 rounds even if the sends finish early, so there are always reports to count.
  std::thread reporter([&] {
    while (sending.load() || reports.load() < 50) {
      // Belongs to no message being sent, so it must pass at once as event 51, whatever the
      // sending threads are holding back.
      observer->onDispositionNotification(remote, "remote-report", RCS::Display_Displayed);
      ++reports;
    }
  });
  // The bases keep the local ids apart: 1000 to 1099 on one thread and 2000 to 2099 on the other.
  auto sender = [&](int base) {
    for (int i = 0; i < kSends; ++i) observer->SendMessageW("+491701110002", "x", base + i);
  };
  std::thread first(sender, 1000);
  std::thread second(sender, 2000);
  first.join();
  second.join();
  // Cleared only after both senders are done, so reports keep coming during all the sends. It must
  // be cleared before the join below, or the reporter would never stop.
  sending = false;
  reporter.join();
  int stored = 0, read = 0;
  std::map<std::string, int> order;  // id -> 1 after 66, 2 after its 1057
  for (const std::string& e : events()) {
    if (e.rfind("66 ", 0) == 0) {
      ++stored;
      order[e.substr(e.rfind(' ') + 1)] = 1;
    } else if (e.rfind("1057 ", 0) == 0) {
      const std::string id = e.substr(e.rfind(' ') + 1);
      // A state that came before its 66 would find 0 here, as the map creates a missing entry with
      // 0. A second 1057 for the same id would find 2, which catches a held-back report that was
      // sent after all.
      EXPECT_EQ(order[id], 1) << id;
      order[id] = 2;
    } else if (e.rfind("51 ", 0) == 0) {
      ++read;
    }
  }
  // Each of the 200 sends must have produced its 66, whichever thread made it.
  EXPECT_EQ(stored, 2 * kSends);
  // Both numbers are final because the reporter has been joined. A smaller count of events would
  // mean that a report was held back or lost.
  EXPECT_EQ(read, reports.load());
  for (const auto& [id, state] : order) EXPECT_EQ(state, 2) << id;
}

// Contacts added on an uplink thread while the capability manager's poll
// reads the store: each number is stored once and the poll sees whole lists.
TEST_F(RcseObserverChatCapsTest, ContactsAddedWhileAPollReadsThem) {
  ASSERT_NO_FATAL_FAILURE(withContext());
  std::atomic<bool> adding{true};
  // Stands in for the capability manager and asks for the contacts without a pause, so that reads
  // fall between the writes of the two adding threads.
  std::thread polls([&] {
    SIP::UriFormatterImpl formatter("sip:<formatted-digits>@test.local");
    while (adding.load()) {
      SAL::Array<SIP::Uri> uris;
      observer->getContactsUris(uris, &formatter);
      // A contact read half written would show up as a URI without a user part.
      for (int i = 0; i < uris.size(); ++i) EXPECT_FALSE(uris[i].getUser().isEmpty());
    }
  });
  auto adder = [&](int base) {
    for (int i = 0; i < 20; ++i) {
      // With i % 10 each thread goes through its ten numbers twice, and both threads use the same
      // base. Each number is thus offered four times, partly at the same moment.
      const std::string number = "+4917011" + std::to_string(base + i % 10);
      contactsAdded(observer.get(), number.c_str());
    }
  };
  std::thread one(adder, 20000);
  std::thread two(adder, 20000);
  one.join();
  two.join();
  // The polling thread loops until this is cleared, so it has to come before its join.
  adding = false;
  polls.join();
  SIP::UriFormatterImpl formatter("sip:<formatted-digits>@test.local");
  SAL::Array<SIP::Uri> uris;
  EXPECT_TRUE(observer->getContactsUris(uris, &formatter));
  // Forty adds of ten different numbers must leave ten contacts, with no duplicates.
  EXPECT_EQ(uris.size(), 10);
}

// The phone's contact store asks the publisher about a batch: the contacts
// it stores reach the capability manager's poll through one reload, also
// when the batch ends with a contact the store held already.
TEST_F(RcseObserverChatCapsTest, ContactStoreBatchIsReloadedOnceWhateverItsLastContact) {
  struct Store : Platform::PhoneContactStore {
    Callback callback = nullptr;
    void* context = nullptr;
    // Only keeps the callback and its context, so the test decides when the phone asks.
    int32_t setCallback(Callback cb, void* ctx) override {
      callback = cb;
      context = ctx;
      return 0;
    }
    void ask(const std::vector<std::u16string>& contacts) {
      // The pointers refer to the strings of the batch and are valid only during the callback, so
      // the receiver has to copy what it wants to keep.
      std::vector<const char16_t*> pointers;
      for (const std::u16string& c : contacts) pointers.push_back(c.c_str());
      callback(context, uint32_t(pointers.size()), pointers.data());
    }
  } store;
  ASSERT_NO_FATAL_FAILURE(withContext());
  // Makes this number known before the first batch and uses up one reload, which is where the
  // totals below start.
  contactsAdded(observer.get(), "+491701110002");
  ASSERT_EQ(countOf("calling onContactListUpdated"), 1);
  // Declared after the store, so it is destroyed first and the store it was given is still there
  // at that point.
  RcseCapabilityPublisher publisher(observer.get(), nullptr, &store);
  // The constructor must already have registered the callback, because ask calls it without a
  // check.
  ASSERT_NE(store.callback, nullptr);
  // (new contacts, known last) and (new last), and one of known contacts only.
  const std::vector<std::pair<std::vector<std::u16string>, int>> batches{
      {{u"+491701110003", u"+491701110004", u"+491701110002"}, 2},
      {{u"+491701110002", u"+491701110005"}, 3},
      {{u"+491701110003", u"+491701110002"}, 3},
  };
  for (const auto& [batch, reloads] : batches) {
    store.ask(batch);
    // The expected values are running totals. The first batch stores two new contacts and goes
    // from 1 to 2, the second stores one and goes to 3, and the third knows both of its contacts
    // and stays at 3.
    EXPECT_EQ(countOf("calling onContactListUpdated"), reloads) << "after a batch of " << batch.size();
  }
  SIP::UriFormatterImpl formatter("sip:<formatted-digits>@test.local");
  SAL::Array<SIP::Uri> uris;
  EXPECT_TRUE(observer->getContactsUris(uris, &formatter));
  // The contact added first plus the three new ones from the batches; the repeated numbers add
  // nothing.
  EXPECT_EQ(uris.size(), 4);
}

}  // namespace
