// The chat and video-share applications' events: the fields each fills, as
// the application receives them.
#include "RcseService/RcseChatApplication.h"

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Penlark/PenlarkUplink.h"
#include "RcseService/RcseEventCapture.h"
#include "RcseService/RcseIpcTokenList.h"
#include "RcseService/RcseTraceFixture.h"
#include "RcseService/RcseVsApplication.h"

namespace {

using eventtest::CapturingSender;
using eventtest::fieldsOf;

const std::string kNull = "\x02";

// The fields an event sets, by number; every other field must be unset
// (0x02 for a text, "0" for a number). Field 12 "<now>" is the current time.
using Fields = std::map<int, std::string>;

// Checks fields 2 to 25 one by one, so a field that is filled without being listed fails just as a
// wrong value does. With the set {3, "a"}, field 3 must be "a" and the other 23 must be unset.
// Field 0 is not compared.
void expectFields(const std::string& line, int code, const Fields& set) {
  const std::vector<std::string> fields = fieldsOf(line);
  // Fatal because the code below indexes up to field 25. It returns from this helper alone, so the
  // caller goes on with its next case.
  ASSERT_EQ(fields.size(), 26u) << line;
  EXPECT_EQ(fields[1], std::to_string(code));
  for (int f = 2; f <= 25; ++f) {
    SCOPED_TRACE("field " + std::to_string(f));
    auto it = set.find(f);
    const std::string unset = IpcArgRecord::IsTextField(f) ? kNull : "0";
    if (it == set.end()) {
      EXPECT_EQ(fields[f], unset);
    } else if (it->second == "<now>") {
      // The clock is read after the event was sent, so the sent time can't be later than now. With
      // now at 1000, values from 940 to 1000 pass, which leaves room for a slow run. Text that is
      // no number, such as the unset mark, makes stoll throw, and gtest reports that as a failure.
      const long long now = std::time(nullptr);
      const long long sent = std::stoll(fields[f]);
      EXPECT_LE(sent, now);
      EXPECT_GE(sent, now - 60);
    } else {
      EXPECT_EQ(fields[f], it->second);
    }
  }
}

// One row of a table: the call to make and the single event it must cause. The generic lambdas in
// the tables take the application as auto& and convert to this function type.
struct Case {
  const char* name;
  std::function<void(RcseChatApplication&)> call;
  int code;
  Fields fields;
};

class RcseChatApplicationEvents : public ::testing::Test {
 protected:
  // Members are built in this order: the trace first, so that it covers the building of the
  // application, and the sender before m_chat, which is constructed from it.
  testsupport::RcseTraceToFile m_trace;
  CapturingSender m_sender;
  RcseChatApplication m_chat{m_sender};

  // Runs the rows one after another on the same application object. A wrong event count ends run()
  // but not the test that called it, so the trace checks after the table are still made.
  void run(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const size_t before = m_sender.count();
      c.call(m_chat);
      // Exactly one event per call. Without this check, a call that sent nothing could be judged
      // by the line left over from the row before.
      ASSERT_EQ(m_sender.count(), before + 1);
      expectFields(m_sender.last(), c.code, c.fields);
    }
  }
};

// A number argument of 0 can't be told from an unset field, so such rows leave it out: "delivered"
// passes 0 and lists no field 7, while "read" passes 4 and does. A null text leaves its field at
// the unset mark in the same way.
TEST_F(RcseChatApplicationEvents, MessagesTypingPresenceAndRegistration) {
  // A null chat selects the one-to-one codes 52 and 1013, and a chat name selects 90 and 1014 and
  // fills field 23. Code 1027 serves two calls, OnMsisdnRequired with its value in field 7 and
  // OnAdvertisingService with its text in field 23. The deferred flag of a received message
  // arrives as "2" in field 8.
  run({
      {"typing 1:1", [](auto& a) { a.OnTyping(nullptr, "a", true); }, 52, {{3, "a"}}},
      {"idle 1:1", [](auto& a) { a.OnTyping(nullptr, "a", false); }, 1013, {{3, "a"}}},
      {"typing group", [](auto& a) { a.OnTyping("c", "a", true); }, 90, {{3, "a"}, {23, "c"}}},
      {"idle group", [](auto& a) { a.OnTyping("c", "a", false); }, 1014, {{3, "a"}, {23, "c"}}},
      {"received", [](auto& a) { a.OnMessageReceived("r", "hello", "m1", "ts", "nick", false); }, 53,
       {{2, "ts"}, {3, "r"}, {4, "hello"}, {5, "m1"}, {10, "nick"}, {12, "<now>"}}},
      {"received deferred", [](auto& a) { a.OnMessageReceived("r", "hello", "m1", nullptr, nullptr, true); }, 53,
       {{3, "r"}, {4, "hello"}, {5, "m1"}, {8, "2"}, {12, "<now>"}}},
      {"stored", [](auto& a) { a.OnMessageStored("r", 9, "m1"); }, 66, {{3, "r"}, {5, "m1"}, {22, "9"}}},
      {"sending", [](auto& a) { a.OnMessageSending("r", "m1"); }, 1057, {{3, "r"}, {5, "m1"}}},
      {"queued", [](auto& a) { a.OnMessageQueued("r", "m1", -3); }, 1048, {{3, "r"}, {5, "m1"}, {7, "-3"}}},
      {"delivered", [](auto& a) { a.OnMessageDelivered("r", "m1", 0); }, 50, {{3, "r"}, {5, "m1"}}},
      {"read", [](auto& a) { a.OnMessageRead("r", "m1", 4); }, 51, {{3, "r"}, {5, "m1"}, {7, "4"}}},
      {"online", [](auto& a) { a.OnOnline("r"); }, 69, {{3, "r"}}},
      {"offline", [](auto& a) { a.OnOffline("r"); }, 54, {{3, "r"}}},
      {"local online", [](auto& a) { a.OnLocalOnline("r"); }, 71, {{3, "r"}}},
      {"local offline", [](auto& a) { a.OnLocalOffline(nullptr); }, 72, {}},
      {"registered", [](auto& a) { a.OnLocalRegistered(1100); }, 83, {{7, "1100"}}},
      {"unregistered", [](auto& a) { a.OnLocalUnRegistered(100); }, 84, {{7, "100"}}},
      {"sign-in failed", [](auto& a) { a.OnSignInFailed(65); }, 1015, {{7, "65"}}},
      {"registering", [](auto& a) { a.OnLocaRegistering(); }, 1050, {}},
      {"provisioning", [](auto& a) { a.OnLocalProvisioning(); }, 1051, {}},
      {"provisioning failed", [](auto& a) { a.OnProvisioningFailed(-13, 40); }, 1047, {{7, "-13"}, {8, "40"}}},
      {"msisdn required", [](auto& a) { a.OnMsisdnRequired(0); }, 1027, {}},
      {"msisdn required otp", [](auto& a) { a.OnMsisdnRequired(-52); }, 1027, {{7, "-52"}}},
      {"advertising", [](auto& a) { a.OnAdvertisingService("x"); }, 1027, {{23, "x"}}},
      {"msisdn provided", [](auto& a) { a.OnMsisdnProvided("+358"); }, 1049, {{11, "+358"}}},
      {"confirmation", [](auto& a) { a.OnEndUserConfirmation("id", 2, "subj", "text", "yes", "no"); }, 95,
       {{4, "text"}, {5, "id"}, {7, "2"}, {10, "yes"}, {12, "no"}, {23, "subj"}}},
      {"agreement", [](auto& a) { a.OnEndUserAgreementRequired("first", "second", 5); }, 99,
       {{4, "second"}, {7, "5"}, {23, "first"}}},
      {"unmapped group message", [](auto& a) { a.OnFailedToMapLocalId(2, "g", 4); }, 1055,
       {{3, "g"}, {22, "4"}}},
      {"unmapped location", [](auto& a) { a.OnFailedToMapLocalId(7, "r", 5); }, 1055,
       {{3, "r"}, {7, "2050"}, {22, "5"}}},
      {"unmapped unknown kind", [](auto& a) { a.OnFailedToMapLocalId(9, "r", 5); }, 1055,
       {{3, "r"}, {7, "-1"}, {22, "5"}}},
  });
  // Pairs of request kind and the code reported for it. Kinds 0 to 7 have a code of their own; 8
  // and -1, just outside that range, give -1. Kind 2 maps to 0, which is why the "unmapped group
  // message" row above lists no field 7.
  const int32_t kinds[][2] = {{0, 1},  {1, 16},   {2, 0},    {3, 6},  {4, 10},
                              {5, 25}, {6, 2059}, {7, 2050}, {8, -1}, {-1, -1}};
  for (const auto& k : kinds) EXPECT_EQ(RcseChatApplication::FailedRequestCode(k[0]), k[1]) << k[0];

  // Message texts reach the trace by their length only.
  EXPECT_TRUE(m_trace.contains("Message length = 5"));
  // The two received rows above passed "hello", whose length is the 5 found in the trace. A new
  // row that puts the same word in an argument that is traced in full would fail here.
  EXPECT_FALSE(m_trace.contains("hello"));
  EXPECT_TRUE(m_trace.contains("RcseChatApplication::StartHubUI"));
}

// The answer follows the sender's foreground flag at the time of the call: the flag changes after
// the application was built, and the second call sees it. Asking must not cause an event, hence
// the count of 0.
TEST_F(RcseChatApplicationEvents, IsAppRunningSendsNothing) {
  EXPECT_FALSE(m_chat.IsAppRunning());
  m_sender.foreground = true;
  EXPECT_TRUE(m_chat.IsAppRunning());
  EXPECT_EQ(m_sender.count(), 0u);
}

TEST_F(RcseChatApplicationEvents, FileTransfer) {
  // The size is unsigned when passed but signed in the event, so 4294967295 arrives as "-1" in
  // field 19. Completed and uploaded files report 100 in field 17 although the calls pass no
  // percentage. Field 8 depends on the event: a queued file with its flag set gives "2", and a
  // resumable cancel gives "4".
  run({
      {"request", [](auto& a) { a.OnFileTransferRequest("r", "f.jpg", 4294967295u, "s", nullptr, "n", "ts"); }, 55,
       {{2, "ts"}, {3, "r"}, {6, "f.jpg"}, {10, "n"}, {12, "<now>"}, {19, "-1"}, {23, "s"}}},
      {"deferred",
       [](auto& a) {
         // The address goes in field 4, the file name in field 6, and the true flag becomes "1" in
         // field 8. The plain row below passes null, false and 0 for the address, the flag and the
         // reason, and so leaves fields 4, 8 and 7 unset.
         a.OnDeferredFileTransferRequest("r", "f", 10, "s", "http://u", "im", "c", "n", true, -401, "ts");
       },
       1024,
       {{2, "ts"}, {3, "r"}, {4, "http://u"}, {5, "im"}, {6, "f"}, {7, "-401"}, {8, "1"}, {10, "n"}, {12, "<now>"},
        {19, "10"}, {23, "s"}, {24, "c"}}},
      {"deferred plain",
       [](auto& a) { a.OnDeferredFileTransferRequest("r", "f", 10, "s", nullptr, "im", nullptr, "n", false, 0, "ts"); },
       1024, {{2, "ts"}, {3, "r"}, {5, "im"}, {6, "f"}, {10, "n"}, {12, "<now>"}, {19, "10"}, {23, "s"}}},
      {"started", [](auto& a) { a.OnFileTransferStarted("r", "s"); }, 56, {{3, "r"}, {23, "s"}}},
      {"progress", [](auto& a) { a.OnFileTransferProgress("r", "s", 42); }, 57, {{3, "r"}, {17, "42"}, {23, "s"}}},
      {"uploaded", [](auto& a) { a.OnFileUploadCompleted("r", "s", "m"); }, 1020,
       {{3, "r"}, {5, "m"}, {17, "100"}, {23, "s"}}},
      {"completed", [](auto& a) { a.OnFileTransferCompleted("r", "s"); }, 67, {{3, "r"}, {17, "100"}, {23, "s"}}},
      {"canceled resumable", [](auto& a) { a.OnFileTransferCanceled("r", "s", -7, true); }, 68,
       {{3, "r"}, {7, "-7"}, {8, "4"}, {23, "s"}}},
      {"canceled", [](auto& a) { a.OnFileTransferCanceled("r", "s", -7, false); }, 68,
       {{3, "r"}, {7, "-7"}, {23, "s"}}},
      {"queued", [](auto& a) { a.OnFileQueued("r", 3, "s", true); }, 70, {{3, "r"}, {8, "2"}, {22, "3"}, {23, "s"}}},
      {"group queued", [](auto& a) { a.OnGroupChatFileQueued("c", 3, "s", -2); }, 70,
       {{7, "-2"}, {22, "3"}, {23, "s"}, {24, "c"}}},
      {"thumbnail", [](auto& a) { a.OnFileThumbLoaded("r", "s", "t.jpg"); }, 1022,
       {{3, "r"}, {6, "t.jpg"}, {23, "s"}}},
      {"auto-rejected", [](auto& a) { a.OnIncomingFileAutoRejected("r", "f", 5, -402, "c", "n"); }, 1010,
       {{3, "r"}, {6, "f"}, {7, "-402"}, {10, "n"}, {19, "5"}, {24, "c"}}},
  });
  // The application gets an auto-reject reason as a number, -402 in field 7 of the last row, while
  // the trace gives a name.
  EXPECT_TRUE(m_trace.contains("Reason = KRcseIpcFtAutoRejectReasonTooBig"));
}

TEST_F(RcseChatApplicationEvents, GroupChat) {
  // The lists are passed by pointer, and the lambdas capture them by reference, so they must live
  // until run() has returned.
  IpcTokenList participants;
  participants.Add("a");
  participants.Add("b");
  IpcTokenList states;
  states.Add("active");
  states.Add("idle");
  IpcTokenList aliases;
  aliases.Add("A");
  aliases.Add("B");
  IpcTokenList empty;
  // The separator 0x03 follows each token, the last one included. The literal is split in two
  // because a hex escape takes in as many hex digits as follow: written as one, "\x03b" would be
  // the single character 0x3b, a semicolon.
  const std::string ab = "a\x03" "b\x03";
  // Incoming and existing chats share code 74 and differ in field 7, -1 against 3. A group message
  // gets "8" in field 8 for flags equal to 4; 5 and 12 also contain that bit but leave the field
  // unset, so the value is compared as a whole and not tested as a mask. A null list and an empty
  // one both leave field 25 unset. The "info" row lists neither the chat nor the subject, so
  // sending them would fail it.
  run({
      {"created", [](auto& a) { a.OnGroupCreated(6, "c", 1); }, 73, {{14, "1"}, {22, "6"}, {23, "c"}}},
      {"rejoining", [](auto& a) { a.OnGroupRejoining(6, "c"); }, 1004, {{22, "6"}, {23, "c"}}},
      {"incoming", [&](auto& a) { a.OnIncomingGroupChat("c", "conf", "creator", &participants, "subj", true); }, 74,
       {{3, "creator"}, {4, "subj"}, {7, "-1"}, {14, "1"}, {23, "c"}, {24, "conf"}, {25, ab}}},
      {"existing", [&](auto& a) { a.OnExistingGroupChat("c", "conf", "creator", &participants, "subj", true); }, 74,
       {{3, "creator"}, {4, "subj"}, {7, "3"}, {14, "1"}, {23, "c"}, {24, "conf"}, {25, ab}}},
      {"established", [&](auto& a) { a.OnGroupChatEstablished("c", nullptr, &participants); }, 75,
       {{23, "c"}, {25, ab}}},
      {"failed", [](auto& a) { a.OnGroupChatFailed("c", -9); }, 79, {{7, "-9"}, {23, "c"}}},
      {"terminated", [](auto& a) { a.OnGroupChatSessionTerminated("c"); }, 77, {{23, "c"}}},
      {"added", [&](auto& a) { a.OnParticipantsAddedToGroupChat("c", &participants); }, 76, {{23, "c"}, {25, ab}}},
      {"left", [&](auto& a) { a.OnParticipantsLeftFromGroupChat("c", &participants); }, 78, {{23, "c"}, {25, ab}}},
      {"disconnected", [&](auto& a) { a.OnParticipantsDisconnectedFromGroupChat("c", nullptr); }, 1006,
       {{23, "c"}}},
      {"message suppressed", [](auto& a) { a.OnGroupChatMessageReceived("c", "r", "hi", "m", "n", 4, "ts"); }, 53,
       {{2, "ts"}, {3, "r"}, {4, "hi"}, {5, "m"}, {8, "8"}, {10, "n"}, {12, "<now>"}, {23, "c"}}},
      {"message flags 5", [](auto& a) { a.OnGroupChatMessageReceived("c", "r", "hi", "m", "n", 5, "ts"); }, 53,
       {{2, "ts"}, {3, "r"}, {4, "hi"}, {5, "m"}, {10, "n"}, {12, "<now>"}, {23, "c"}}},
      {"message flags 12", [](auto& a) { a.OnGroupChatMessageReceived("c", "r", "hi", "m", "n", 12, "ts"); }, 53,
       {{2, "ts"}, {3, "r"}, {4, "hi"}, {5, "m"}, {10, "n"}, {12, "<now>"}, {23, "c"}}},
      {"stored", [](auto& a) { a.OnGroupChatMessageStored("c", 2, "m"); }, 1007, {{5, "m"}, {22, "2"}, {23, "c"}}},
      {"sending", [](auto& a) { a.OnGroupChatMessageSending("c", "m"); }, 1056, {{5, "m"}, {23, "c"}}},
      {"queued", [](auto& a) { a.OnGroupChatMessageQueued("c", "m"); }, 1030, {{5, "m"}, {23, "c"}}},
      {"succeeded", [](auto& a) { a.OnGroupChatMessageSucceeded("c", "m"); }, 1009, {{5, "m"}, {23, "c"}}},
      {"failed message", [](auto& a) { a.OnGroupChatMessageFailed("c", "m", 3); }, 1008,
       {{5, "m"}, {7, "3"}, {23, "c"}}},
      {"delivered", [](auto& a) { a.OnGroupChatMessageDelivered("c", "m", "p", 0); }, 1028,
       {{3, "p"}, {5, "m"}, {23, "c"}}},
      {"read", [](auto& a) { a.OnGroupChatMessageRead("c", "m", "p", 1); }, 1029,
       {{3, "p"}, {5, "m"}, {7, "1"}, {23, "c"}}},
      {"ft support", [](auto& a) { a.OnGroupChatFileTransferSupport("c", 1); }, 1044, {{14, "1"}, {23, "c"}}},
      {"all chats", [&](auto& a) { a.OnAllGroupChats(&participants); }, 1045, {{25, ab}}},
      {"all chats empty", [&](auto& a) { a.OnAllGroupChats(&empty); }, 1045, {}},
      {"info", [&](auto& a) { a.OnGroupChatInfo("c", "subject", 2, "me", &participants, &states, &aliases, 10); },
       1046, {{8, "10"}, {10, "active\x03" "idle\x03"}, {12, "A\x03" "B\x03"}, {25, ab}}},
  });
}

TEST_F(RcseChatApplicationEvents, LocationSharing) {
  // Field 6 packs five numbers, with a "#" after each one, the last included. Four are written
  // with five decimals and the third without: 60.1, 24.9, 10, 0, 0 gives
  // "60.10000#24.90000#10#0.00000#0.00000#". An empty time text counts as unset, like null. For a
  // created push, the kind in field 8 decides where the names go: 4 puts "r" in field 3 and the
  // share in 5, 8 puts the chat in 23 and the share in 5, 16 puts "r" in 3 and the share in 23,
  // and 5 sends neither.
  run({
      {"chat, own place",
       [](auto& a) { a.OnLocationPushReceived("r", nullptr, "m", 5, "n", "type", 60.1, 24.9, 10, 0, 0, ""); }, 1040,
       {{3, "r"}, {4, "type"}, {5, "m"}, {6, "60.10000#24.90000#10#0.00000#0.00000#"}, {8, "5"}, {10, "n"},
        {12, "<now>"}}},
      {"group chat, other place",
       [](auto& a) { a.OnLocationPushReceived("r", "c", "m", 10, "n", "type", -33.5, 151.25, 0, 600, 30, "ts"); },
       1040,
       {{2, "ts"}, {3, "r"}, {4, "type"}, {5, "m"}, {6, "-33.50000#151.25000#0#600.00000#30.00000#"}, {8, "10"},
        {10, "n"}, {12, "<now>"}, {23, "c"}}},
      {"in call",
       [](auto& a) { a.OnLocationPushReceived("r", "share", nullptr, 16, "n", "t", 1, 2, 3, 4, 5, "ts"); }, 1040,
       {{2, "ts"}, {3, "r"}, {4, "t"}, {6, "1.00000#2.00000#3#4.00000#5.00000#"}, {8, "16"}, {10, "n"},
        {12, "<now>"}, {23, "share"}}},
      {"in-call request", [](auto& a) { a.OnInCallLocationPushRequest("r", "share", "n", "ts"); }, 1054,
       {{2, "ts"}, {3, "r"}, {8, "16"}, {10, "n"}, {12, "<now>"}, {23, "share"}}},
      {"created chat", [](auto& a) { a.OnLocationPushCreated("r", 8, "share", 4); }, 1043,
       {{3, "r"}, {5, "share"}, {8, "4"}, {22, "8"}}},
      {"created group", [](auto& a) { a.OnLocationPushCreated("c", 8, "share", 8); }, 1043,
       {{5, "share"}, {8, "8"}, {22, "8"}, {23, "c"}}},
      {"created in call", [](auto& a) { a.OnLocationPushCreated("r", 8, "share", 16); }, 1043,
       {{3, "r"}, {8, "16"}, {22, "8"}, {23, "share"}}},
      {"created other", [](auto& a) { a.OnLocationPushCreated("r", 8, "share", 5); }, 1043, {{8, "5"}, {22, "8"}}},
  });
}

// The video-share application's media path, recorded.
struct MediaRecorder : RcseIpcMediaPath, IPenlarkUplinkMediaObserver {
  // While this is false, WriteMedia refuses the frame and records nothing.
  bool foreground = true;
  IPenlarkUplinkMediaObserver* installed = nullptr;
  // Accepted frames are joined without a mark between them.
  std::string frames;
  bool WriteMedia(const uint8_t* bytes, uint32_t length) override {
    if (!foreground) return false;
    frames.append(reinterpret_cast<const char*>(bytes), length);
    return true;
  }
  // The first observer keeps its place: a second is refused until the first has been cleared.
  bool SetMediaObserver(IPenlarkUplinkMediaObserver* observer) override {
    if (installed) return false;
    installed = observer;
    return true;
  }
  // The slot is emptied just for the observer that holds it, so closing with another pointer
  // leaves the installed one in place.
  bool ClearMediaObserver(IPenlarkUplinkMediaObserver* observer) override {
    if (installed != observer) return false;
    installed = nullptr;
    return true;
  }
  // Does nothing; the struct is an observer as well so that its own address can be handed to
  // OnVideoShareOpenMedia.
  void MediaReceived(const uint8_t*, uint32_t, int32_t) override {}
};

TEST(RcseVsApplicationEvents, ImageAndVideoShare) {
  testsupport::RcseTraceToFile trace;
  CapturingSender sender;
  MediaRecorder media;
  // Declared after the sender and the media path that it is constructed from, so it is destroyed
  // before them.
  RcseVsApplication vs(nullptr, sender, media);
  // The calls take no argument because they capture the local application. The "call health" row
  // shows that fields need not follow the order of the arguments: 1, 120, 3 arrive in fields 21,
  // 20 and 7.
  struct VsCase {
    const char* name;
    std::function<void()> call;
    int code;
    Fields fields;
  } cases[] = {
      {"request", [&] { vs.OnImageShareRequest("r", "f.png", 12, "s", "n"); }, 58,
       {{3, "r"}, {6, "f.png"}, {10, "n"}, {19, "12"}, {23, "s"}}},
      {"request, no remote", [&] { vs.OnImageShareRequest(nullptr, "f", 1, "s", nullptr); }, 58,
       {{6, "f"}, {19, "1"}, {23, "s"}}},
      {"started", [&] { vs.OnImageShareStarted("r", "s"); }, 59, {{3, "r"}, {23, "s"}}},
      {"progress", [&] { vs.OnImageShareProgress("r", "s", 30); }, 60, {{3, "r"}, {17, "30"}, {23, "s"}}},
      {"completed", [&] { vs.OnImageShareCompleted("r", "s"); }, 91, {{3, "r"}, {17, "100"}, {23, "s"}}},
      {"canceled", [&] { vs.OnImageShareCanceled("r", "s", -5); }, 92, {{3, "r"}, {7, "-5"}, {23, "s"}}},
      {"queued", [&] { vs.OnImageShareFileQueued("r", 4, "s", false); }, 93, {{3, "r"}, {22, "4"}, {23, "s"}}},
      {"queued, flag", [&] { vs.OnImageShareFileQueued("r", 4, "s", true); }, 93,
       {{3, "r"}, {8, "2"}, {22, "4"}, {23, "s"}}},
      {"auto-rejected", [&] { vs.OnIncomingImageAutoRejected("r", "f", 9, -500, "n"); }, 1011,
       {{3, "r"}, {6, "f"}, {7, "-500"}, {10, "n"}, {19, "9"}}},
      {"video request", [&] { vs.OnVideoShareRequest("r", "msg", "s", "n"); }, 61,
       {{3, "r"}, {4, "msg"}, {10, "n"}, {23, "s"}}},
      {"video queued", [&] { vs.OnVideoShareQueued("r", 3, "s"); }, 88, {{3, "r"}, {22, "3"}, {23, "s"}}},
      {"video started", [&] { vs.OnVideoShareStarted("r", "s", 2); }, 62, {{3, "r"}, {16, "2"}, {23, "s"}}},
      {"video terminated", [&] { vs.OnVideoShareTerminated("r", "s"); }, 89, {{3, "r"}, {23, "s"}}},
      {"call health", [&] { vs.OnVideoShareCallHealth(1, 120, 3); }, 98, {{7, "3"}, {20, "120"}, {21, "1"}}},
      {"rotation", [&] { vs.OnUpdateReceivingRotation(90); }, 1026, {{8, "90"}}},
  };
  for (const VsCase& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = sender.count();
    c.call();
    // Unlike in the chat tables, a wrong count here ends the whole test, since the loop stands in
    // the test body.
    ASSERT_EQ(sender.count(), before + 1);
    expectFields(sender.last(), c.code, c.fields);
  }
  EXPECT_TRUE(trace.contains("Reason = NA"));

  const size_t before = sender.count();
  // The chat application sends event 84 for the call of this name; this one must send nothing.
  vs.OnLocalUnRegistered();
  EXPECT_EQ(sender.count(), before);

  const uint8_t frame[] = {1, 2, 3};
  EXPECT_TRUE(vs.OnVideoShareMediaSample(frame, 3));
  media.foreground = false;
  // The result of the media path is passed back to the caller. The refused frame leaves no bytes,
  // so the record below holds 3 and not 6.
  EXPECT_FALSE(vs.OnVideoShareMediaSample(frame, 3));
  EXPECT_EQ(media.frames, std::string("\x01\x02\x03"));

  // Serves purely as a second observer; the slot being checked is the one in media, which is both
  // the path and the first observer.
  MediaRecorder other;
  vs.OnVideoShareOpenMedia(&media);
  vs.OnVideoShareOpenMedia(&other);  // the first stays
  EXPECT_EQ(media.installed, &media);
  vs.OnVideoShareCloseMedia(&other);  // not the installed one
  EXPECT_EQ(media.installed, &media);
  vs.OnVideoShareCloseMedia(&media);
  EXPECT_EQ(media.installed, nullptr);
}

}  // namespace
