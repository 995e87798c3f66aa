// File browsing and the applications' events through the real bridge: the
// service object from RCS_CreateServiceInstance on a temporary data root, the
// stand-in application on the other side.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "Platform/DataRoot.h"
#include "RcseService/RcseChatApplication.h"
#include "RcseService/RcseEventCapture.h"
#include "RcseService/RcseIpcDatapathSender.h"
#include "RcseService/RcseShellDoubles.h"
#include "RcseService/RcseSharingFileBrowsing.h"
#include "support/WaitUntil.h"
#include "tools/phoneapp/PhoneApp.h"

namespace {

using shelltest::RecordingObserverFactory;
using shelltest::ShellRoot;

// A file that is missing or cannot be opened reads as an empty string, so it shows up as a failed
// comparison in the caller, not as an error here.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class AppEventsBridge : public ::testing::Test {
 protected:
  // ready: whether the (recording) observer initialises, so that the
  // service is ready for commands.
  void Open(bool ready) {
    ASSERT_TRUE(Platform::ensureFolder(Platform::Folder::AppLocal));
    // The device file and the hub identifier are in place before the service is created, and the
    // uplink is connected once Start has returned 1.
    writeFile(root.path("local/device.conf"), "imsi=001010123456789\nimei=490154203237518\nbearer=100\nconnected=1\n");
    factory = std::make_unique<RecordingObserverFactory>(ready);
    ASSERT_TRUE(app.StartDownlinks());
    app.SetInstalled("hub-1", true);
    ASSERT_TRUE(RcseService::SetHubGuid("hub-1"));
    service.reset(RCS_CreateServiceInstance());
    ASSERT_NE(service, nullptr);
    ASSERT_EQ(service->Start(), 1);
    ASSERT_EQ(app.ConnectUplink(), 0u);
    ASSERT_EQ(app.Foreground(), 0u);
    // The listed folder is static state that outlives the service object, so it is cleared here
    // and again in TearDown; a folder listed by one test must not count for the next.
    RcseSharingFileBrowsing::ForgetListedFolder();
  }
  void TearDown() override {
    // Null when Open stopped before the service was created.
    if (service) service->Stop();
    // The service is destroyed first, while the factory and the downlinks it works with still
    // exist.
    service.reset();
    factory.reset();
    app.StopDownlinks();
    RcseSharingFileBrowsing::ForgetListedFolder();
  }
  // Field 7 of the application's events with this code, as they arrived.
  std::vector<std::string> replies(int32_t code) {
    std::vector<std::string> out;
    for (const phoneapp::Event& e : app.Events())
      if (e.kind == "command" && e.source == "app" && e.code == code)
        out.push_back(eventtest::fieldsOf(std::string(e.bytes.begin(), e.bytes.end()))[7]);
    return out;
  }
  // count is the total so far, not the number of new replies: the three copy replies below are
  // awaited as 1, 2 and 3, and back() is then the newest.
  bool waitReplies(int32_t code, size_t count) {
    return testsupport::waitUntil([&] { return replies(code).size() >= count; }, 5000);
  }

  // Listing and copying, answered whether or not the service is ready.
  void checkBrowsing() {
    std::filesystem::create_directories(root.path("documents/empty"));
    writeFile(root.path("documents/pics/photo.jpg"), "jpeg");

    // The folder goes in field 3 for a listing, while the copy command 152 takes its file in field
    // 6.
    app.SendCommand(150, {{3, "documents/empty/"}});
    ASSERT_TRUE(waitReplies(151, 1));
    EXPECT_EQ(replies(151).back(), "18");
    // The two lines in the order the file system gives them.
    const std::string listing = readFile(root.path("shared/rcse_dir_contents.txt"));
    // An empty folder still lists its two dot entries, each line ending in CR LF: 13 and 14 bytes,
    // 27 in all.
    EXPECT_TRUE(listing == "DIRECTORY .\r\nDIRECTORY ..\r\n" || listing == "DIRECTORY ..\r\nDIRECTORY .\r\n")
        << listing;

    app.SendCommand(152, {{6, "documents/pics/photo.jpg"}});
    ASSERT_TRUE(waitReplies(153, 1));
    EXPECT_EQ(replies(153).back(), "0");
    // The copy keeps the base name alone; the folders above photo.jpg are not recreated under
    // tempsource.
    EXPECT_EQ(readFile(root.path("shared/tempsource/photo.jpg")), "jpeg");

    app.SendCommand(152, {{6, "/etc/passwd"}});
    ASSERT_TRUE(waitReplies(153, 2));
    EXPECT_EQ(replies(153).back(), "-1");
    // This path lies inside documents, but its target does not. Both names a copy could have are
    // checked below, that of the target and that of the link.
    std::filesystem::create_symlink("/etc/passwd", root.path("documents/link"));
    app.SendCommand(152, {{6, "documents/link"}});
    ASSERT_TRUE(waitReplies(153, 3));
    EXPECT_EQ(replies(153).back(), "-1");
    EXPECT_FALSE(std::filesystem::exists(root.path("shared/tempsource/passwd")));
    EXPECT_FALSE(std::filesystem::exists(root.path("shared/tempsource/link")));
  }

  ShellRoot root;
  phoneapp::PhoneApp app;
  std::unique_ptr<RecordingObserverFactory> factory;
  std::unique_ptr<RcseServiceInterface> service;
};

TEST_F(AppEventsBridge, BrowsingBeforeTheServiceIsReady) {
  Open(false);
  checkBrowsing();
}

TEST_F(AppEventsBridge, BrowsingWhenReady) {
  Open(true);
  checkBrowsing();
}

TEST_F(AppEventsBridge, ChatEventsReachTheApplication) {
  Open(true);
  // Built directly on the shared sender, so its events leave over the bridge that Open connected.
  RcseChatApplication chat(RcseIpcDatapathSender::Instance());
  chat.OnMessageReceived("+123", "hello", "m1", "ts", "nick", false);
  chat.OnFailedToMapLocalId(7, "+123", 5);
  ASSERT_TRUE(waitReplies(1055, 1));
  // Request kind 7 is sent as code 2050, the value RcseChatApplication::FailedRequestCode gives
  // for it.
  EXPECT_EQ(replies(1055).back(), "2050");
  ASSERT_TRUE(waitReplies(53, 1));
  // replies() keeps field 7 alone, so the text fields of event 53 are cut out of the raw bytes
  // again.
  for (const phoneapp::Event& e : app.Events()) {
    if (e.kind != "command" || e.code != 53) continue;
    const std::vector<std::string> fields = eventtest::fieldsOf(std::string(e.bytes.begin(), e.bytes.end()));
    EXPECT_EQ(fields[2], "ts");
    EXPECT_EQ(fields[3], "+123");
    EXPECT_EQ(fields[4], "hello");
  }
}

}  // namespace
