// Whole service hosts against kamailio on loopback: skellan signs in for its
// stand-in application, which reconnects after being killed; two hosts with
// their applications chat and send a file to each other.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <ctime>
#include <iostream>
#include <random>
#include <string>

#include "support/RunProgram.h"
#include "support/ServiceHosts.h"

namespace {

using testsupport::AppEvent;
using testsupport::HostAccount;

const std::string kPhoneApp = std::string(RCSE_BUILD_DIR) + "/tools/rcse-phoneapp";

// Field 7 of a registered state: Wi-Fi (100) plus 1000 for connected, as
// the state's decimal digits.
constexpr const char* kRegisteredOnWifi = "11100";

bool registeredOnWifi(const AppEvent& e) { return e.field(7) == kRegisteredOnWifi; }

// The position of the first application event with this code, or -1.
int indexOf(const std::vector<AppEvent>& events, int code) {
  for (size_t i = 0; i < events.size(); ++i)
    if (events[i].source == "app" && events[i].code == code) return int(i);
  return -1;
}

TEST(SkellanKamailioSignInTest, SignsInForTheApplicationWhichReconnectsAfterAKill) {
  testsupport::Kamailio kamailio;
  testsupport::KamailioSettings settings;  // alice of test.local
  ASSERT_NE(kamailio.start(settings), 0) << kamailio.describe();

  testsupport::ServiceHost host(SKELLAN_PROGRAM, kPhoneApp);
  HostAccount alice;
  alice.user = "alice";
  alice.imsi = "001010123456789";
  ASSERT_TRUE(host.provision(alice, kamailio.port()));
  struct stat info {};
  ASSERT_EQ(stat(host.path("shared/cfg_mc_test.local.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  ASSERT_TRUE(host.start()) << host.describe();
  // Command 48 started the real service: it signs in manually (no
  // provisioning, so no 1051/1050) and the application sees registered on
  // Wi-Fi, connected.
  ASSERT_TRUE(host.app().waitEvent(83, registeredOnWifi, nullptr, 45000)) << host.describe();
  EXPECT_EQ(indexOf(host.app().events(), 1051), -1) << host.describe();
  ASSERT_TRUE(testsupport::waitUntil([&] { return kamailio.hasBinding("alice"); }, 10000)) << kamailio.locations();

  // The application vanishes and comes back: it connects again, resets its
  // downlink (8000), asks for the registration (23) and is told.
  host.app().kill();
  ASSERT_TRUE(host.startApp()) << host.describe();
  ASSERT_TRUE(host.app().waitOutput("RESULT command status=0\n", 20000)) << host.describe();  // its 48
  ASSERT_TRUE(host.app().send("--command 8000 --command 23"));
  ASSERT_TRUE(host.app().waitEvent(83, registeredOnWifi, nullptr, 30000)) << host.describe();
  EXPECT_TRUE(host.host().running()) << host.describe();
  EXPECT_TRUE(kamailio.hasBinding("alice")) << kamailio.locations();

  // SIGTERM: skellan signs out and ends cleanly.
  EXPECT_EQ(host.stop(), 0) << host.describe();
  EXPECT_FALSE(kamailio.hasBinding("alice")) << kamailio.locations();
}

class SkellanTwoHostsTest : public ::testing::Test {
 protected:
  static HostAccount account(const char* number, const char* imsi) {
    HostAccount a;
    a.user = number;
    a.imsi = imsi;
    return a;
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << hosts.describe();
  }
  testsupport::TwoServiceHosts hosts{SKELLAN_PROGRAM, kPhoneApp, account("+491701110001", "001010000000001"),
                                     account("+491701110002", "001010000000002")};
};

TEST_F(SkellanTwoHostsTest, ChatAndFileBetweenTheTwoApplications) {
  ASSERT_TRUE(hosts.start()) << "kamailio: " << hosts.kamailio.locations();
  testsupport::PhoneAppProcess& a = hosts.alice.app();
  testsupport::PhoneAppProcess& b = hosts.bob.app();
  ASSERT_TRUE(a.waitEvent(83, registeredOnWifi));
  ASSERT_TRUE(b.waitEvent(83, registeredOnWifi));

  // A's message: stored with its id before any state, then B's application
  // gets it with the text and A hears it was delivered.
  ASSERT_TRUE(a.send("--command 1 3=+491701110002 4=hello 22=7"));
  AppEvent stored;
  ASSERT_TRUE(a.waitEvent(66, [](const AppEvent& e) { return e.field(22) == "7"; }, &stored));
  const std::string messageId = stored.field(5);
  EXPECT_EQ(messageId.size(), 8u) << stored.line;
  AppEvent received;
  ASSERT_TRUE(b.waitEvent(53, &received));
  EXPECT_EQ(received.field(4), "hello") << received.line;
  EXPECT_EQ(received.field(3), "+491701110001") << received.line;
  EXPECT_EQ(received.field(5), messageId) << received.line;
  EXPECT_LT(std::labs(std::atol(received.field(12).c_str()) - long(std::time(nullptr))), 300) << received.line;
  AppEvent delivered;
  ASSERT_TRUE(a.waitEvent(50, &delivered));
  EXPECT_EQ(delivered.field(5), messageId) << delivered.line;
  EXPECT_EQ(delivered.field(7), "") << delivered.line;  // 0: delivered
  // The id came before any state of the message.
  const std::vector<AppEvent> sent = a.events();
  EXPECT_LT(indexOf(sent, 66), indexOf(sent, 50));
  if (indexOf(sent, 1057) >= 0) {
    EXPECT_LT(indexOf(sent, 66), indexOf(sent, 1057));
  }
  // B read it: A is told.
  ASSERT_TRUE(b.send("--command 3 3=+491701110001 5=" + messageId));
  AppEvent read;
  ASSERT_TRUE(a.waitEvent(51, &read));
  EXPECT_EQ(read.field(5), messageId) << read.line;
  EXPECT_EQ(read.field(7), "") << read.line;

  // The next message goes into the open session; B answers in it.
  ASSERT_TRUE(a.send("--command 1 3=+491701110002 4=again 22=9"));
  AppEvent storedAgain;
  ASSERT_TRUE(a.waitEvent(66, [](const AppEvent& e) { return e.field(22) == "9"; }, &storedAgain));
  EXPECT_NE(storedAgain.field(5), messageId);
  ASSERT_TRUE(b.waitEvent(53, [](const AppEvent& e) { return e.field(4) == "again"; }, &received));
  EXPECT_EQ(received.field(5), storedAgain.field(5)) << received.line;
  ASSERT_TRUE(b.send("--command 1 3=+491701110001 4=hi 22=3"));
  ASSERT_TRUE(a.waitEvent(53, [](const AppEvent& e) { return e.field(4) == "hi"; }, &received));
  EXPECT_EQ(received.field(3), "+491701110002") << received.line;
  EXPECT_EQ(a.events(53).size(), 1u);
  EXPECT_EQ(b.events(53).size(), 2u);

  // A's photo: offered to B, accepted into B's transfer folder, completed
  // on both sides with the same bytes.
  std::string photo(61440, '\0');
  std::mt19937 random(7);
  for (char& c : photo) c = char(random());
  ASSERT_TRUE(testsupport::servicehosts::writePrivate(hosts.alice.path("documents/photo.jpg"), photo, 0644));
  ASSERT_TRUE(a.send("--command 6 3=+491701110002 6=" + hosts.alice.path("documents/photo.jpg") + " 22=8"));
  AppEvent queued;
  ASSERT_TRUE(a.waitEvent(70, &queued));
  EXPECT_EQ(queued.field(22), "8") << queued.line;
  EXPECT_FALSE(queued.field(23).empty()) << queued.line;
  AppEvent offered;
  ASSERT_TRUE(b.waitEvent(55, &offered));
  EXPECT_EQ(offered.field(6), "photo.jpg") << offered.line;
  EXPECT_EQ(offered.field(19), "61440") << offered.line;
  const std::string copy = hosts.bob.path("shared/Transfer/photo.jpg");
  ASSERT_TRUE(b.send("--command 8 23=" + offered.field(23) + " 6=" + copy));
  ASSERT_TRUE(b.waitEvent(67, nullptr));
  ASSERT_TRUE(a.waitEvent(67, nullptr));
  // Both saw it start, progress and complete, under their session ids.
  const std::pair<testsupport::PhoneAppProcess*, std::string> sides[] = {{&a, queued.field(23)},
                                                                          {&b, offered.field(23)}};
  for (const auto& [app, session] : sides) {
    const std::vector<AppEvent> events = app->events();
    EXPECT_GE(indexOf(events, 56), 0);
    EXPECT_LT(indexOf(events, 56), indexOf(events, 57));
    EXPECT_LT(indexOf(events, 57), indexOf(events, 67));
    EXPECT_EQ(app->events(67).front().field(23), session);
  }
  EXPECT_TRUE(testsupport::readFile(copy) == photo);

  // A shares a place outside a call: A is told its message id, B's
  // application gets the place with its label.
  ASSERT_TRUE(a.send("--command 2050 3=+491701110002 6=48.5#11.25#12#0#1800.9# 8=2 4=Home 22=4"));
  AppEvent shared;
  ASSERT_TRUE(a.waitEvent(1043, &shared));
  EXPECT_EQ(shared.field(8), "4") << shared.line;
  EXPECT_FALSE(shared.field(5).empty()) << shared.line;
  AppEvent place;
  ASSERT_TRUE(b.waitEvent(1040, &place));
  EXPECT_EQ(place.field(4), "Home") << place.line;
  EXPECT_EQ(place.field(6).rfind("48.50000#11.25000#12#", 0), 0u) << place.line;
  EXPECT_EQ(place.field(5), shared.field(5)) << place.line;
  EXPECT_EQ(place.field(8), "6") << place.line;

  EXPECT_EQ(hosts.alice.stop(), 0);
  EXPECT_EQ(hosts.bob.stop(), 0);
}

// The rows of B's block list (the chat database somewhere below its data
// root), as sqlite3 prints them.
std::string blockList(const testsupport::ServiceHost& host) {
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator it(host.root(), error), end; !error && it != end;
       it.increment(error))
    if (it->path().filename() == "rcschat.db3")
      return testsupport::programOutput({"sqlite3", it->path().string(), "SELECT uri FROM blocklist;"});
  return "";
}

TEST_F(SkellanTwoHostsTest, ABlockedSenderReachesNoApplicationUntilUnblocked) {
  ASSERT_TRUE(hosts.start()) << "kamailio: " << hosts.kamailio.locations();
  testsupport::PhoneAppProcess& a = hosts.alice.app();
  testsupport::PhoneAppProcess& b = hosts.bob.app();
  ASSERT_TRUE(a.waitEvent(83, registeredOnWifi));
  ASSERT_TRUE(b.waitEvent(83, registeredOnWifi));

  // B blocks A: the row is stored; A's message reaches B's service, which
  // keeps it from the application.
  ASSERT_TRUE(b.send("--command 21 3=+491701110001"));
  ASSERT_TRUE(testsupport::waitUntil([&] { return blockList(hosts.bob).find("+491701110001") != std::string::npos; },
                                     20000))
      << blockList(hosts.bob);
  ASSERT_TRUE(a.send("--command 1 3=+491701110002 4=blocked 22=1"));
  ASSERT_TRUE(testsupport::waitUntil(
      [&] {
        return testsupport::readFile(hosts.bob.path("local/traces/trace.txt")).find("message not passed on") !=
               std::string::npos;
      },
      30000));

  // Unblocked, A's next message arrives; the blocked one never does.
  ASSERT_TRUE(b.send("--command 22 3=+491701110001"));
  ASSERT_TRUE(testsupport::waitUntil([&] { return blockList(hosts.bob).find("+491701110001") == std::string::npos; },
                                     20000))
      << blockList(hosts.bob);
  ASSERT_TRUE(a.send("--command 1 3=+491701110002 4=free 22=2"));
  ASSERT_TRUE(b.waitEvent(53, [](const AppEvent& e) { return e.field(4) == "free"; }, nullptr));
  ASSERT_EQ(b.events(53).size(), 1u) << b.output();
}

}  // namespace
