// Video share between two phone sides on loopback: each side's video-share
// interface over a video-share manager of its own stack (each stack the
// other's proxy, virtual clocks). A's share becomes 88 for A's application
// and 61 for B's; B's accept starts it on both sides (62) and opens A's
// camera, whose frame queue the application's frames reach; A's stop ends
// it on both sides (89) and closes the camera.
#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "RcseEventCapture.h"
#include "RcseService/RcseVsApplication.h"
#include "RcseService/RcseVsInterface.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/UA/MediaSessions/MediaSessionTracker.h"
#include "tests/SIP/UA/MediaSessions/MediaPeersFixture.h"
#include "tests/support/WaitUntil.h"

namespace {

using eventtest::fieldsOf;

// One side's application: its events, and the camera observer installed.
using SidePath = eventtest::CapturingMediaPath;

SIP::Uri numberUri(const char* number) { return SIP::SipUri(("sip:" + std::string(number) + "@example.com").c_str()); }

class VsInterfacePeers : public ::testing::Test {
 protected:
  void SetUp() override {
    SAL::ConfigurationStore::clear();
    SAL::ConfigurationStore::setInt("Client.VerifyTransportEndpoint", 0);
    SAL::ConfigurationStore::setInt("Codec.H264", 1);
    SAL::ConfigurationStore::setString("VideoMediaSession.OutputFormat", "I420");
    VesmoVideoIn::install();
    ASSERT_TRUE(a.start("+15550001"));
    ASSERT_TRUE(b.start("+15550002"));
    for (mediatest::PeerSide* side : {&a, &b}) side->manager->setMediaSessionMaker("video", nullptr);
    // The camera reports to the application of the latest interface: A's.
    bVs = SAL::adopt(new RcseVsInterface(static_cast<SIP::MediaDialogManager*>(b.manager.get()), &bApp, numberUri));
    aVs = SAL::adopt(new RcseVsInterface(static_cast<SIP::MediaDialogManager*>(a.manager.get()), &aApp, numberUri));
    ASSERT_TRUE(a.setProxy(b.port()));
    ASSERT_TRUE(b.setProxy(a.port()));
  }
  void TearDown() override {
    if (aVs) aVs->quit();
    if (bVs) bVs->quit();
    aVs.clear();
    bVs.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    a.stop();
    b.stop();
    for (mediatest::PeerSide* side : {&a, &b})
      if (side->timers) side->timers->quit();
    SIP::MediaSessionTrackerImpl::releaseInstance();
    SAL::VideoIn::setMaker(nullptr);
    SAL::ConfigurationStore::clear();
  }

  mediatest::PeerSide a, b;
  SidePath aPath, bPath;
  RcseVsApplication aApp{nullptr, aPath, aPath};
  RcseVsApplication bApp{nullptr, bPath, bPath};
  SAL::SmartPtr<RcseVsInterface> aVs, bVs;
};

TEST_F(VsInterfacePeers, ShareIsQueuedOfferedStartedAndEndedOnBothSides) {
  aVs->startVsOut("+15550002", 9);
  ASSERT_TRUE(aPath.wait(88)) << aPath.all();
  const std::vector<std::string> queued = aPath.events(88)[0];
  EXPECT_EQ(queued[3], "+15550002");
  EXPECT_EQ(queued[22], "9");
  EXPECT_TRUE(std::regex_match(queued[23], std::regex("[0-9a-f]{16}"))) << queued[23];
  ASSERT_TRUE(a.wire->waitSent("INVITE "));

  ASSERT_TRUE(bPath.wait(61)) << bPath.all();
  const std::vector<std::string> offer = bPath.events(61)[0];
  EXPECT_EQ(offer[4], "Hello World");
  EXPECT_FALSE(offer[3].empty());
  EXPECT_TRUE(bVs->IsActiveSession());
  // B's user answers once the dialog layer has rung.
  ASSERT_TRUE(b.wire->waitSent("SIP/2.0 180"));
  bVs->acceptVsIn();
  ASSERT_TRUE(aPath.wait(62)) << aPath.all();
  ASSERT_TRUE(bPath.wait(62)) << bPath.all();
  EXPECT_EQ(aPath.events(62)[0][23], queued[23]);
  const std::string mode = aPath.events(62)[0][16];
  EXPECT_TRUE(mode == "1" || mode == "2") << mode;
  EXPECT_EQ(bPath.events(62)[0][23], offer[23]);
  EXPECT_EQ(bPath.events(62)[0][16], "0");

  // A's camera is the application's: its frame queue is open on A's side.
  ASSERT_TRUE(testsupport::waitUntil([&] { return aPath.camera() != nullptr; }, 10000));
  EXPECT_EQ(bPath.opens, 0);
  EXPECT_TRUE(VesmoVideoIn::IsQueueOpen());
  // The application's frames (a parameter set and a picture) go into A's
  // media pipeline.
  auto* camera = dynamic_cast<VesmoVideoIn*>(aPath.camera());
  ASSERT_NE(camera, nullptr);
  const std::string sps("\xff\xff\xff\xff\x67\x42\xc0\x0d\x8c\x8d\x40\xa0\xf9\x00\xf0\x88\x46\xa0", 18);
  const std::string idr = std::string("\xff\xff\xff\xff\x65\x88\x84", 7) + std::string(400, '\x21');
  camera->MediaReceived(reinterpret_cast<const uint8_t*>(sps.data()), uint32_t(sps.size()), 0);
  camera->MediaReceived(reinterpret_cast<const uint8_t*>(idr.data()), uint32_t(idr.size()), 0);
  EXPECT_EQ(camera->FrameCount(), 2u);

  // A stops its share by its id: both sides see it end.
  aVs->stopVs(queued[23].c_str());
  ASSERT_TRUE(aPath.wait(89)) << aPath.all();
  EXPECT_EQ(aPath.events(89)[0][23], queued[23]);
  EXPECT_EQ(aPath.events(89)[0][3], "+15550002");
  ASSERT_TRUE(bPath.wait(89)) << bPath.all();
  EXPECT_EQ(bPath.events(89)[0][23], offer[23]);
  EXPECT_TRUE(a.wire->waitSent("BYE "));
  EXPECT_TRUE(testsupport::waitUntil([&] { return !aVs->IsActiveSession() && !bVs->IsActiveSession(); }, 10000));
  EXPECT_TRUE(testsupport::waitUntil([&] { return aPath.camera() == nullptr; }, 10000));
}

// B refuses: A's share ends without starting, the offer ends on B's side.
TEST_F(VsInterfacePeers, RefusedShareEndsOnBothSides) {
  aVs->startVsOut("+15550002", 4);
  ASSERT_TRUE(bPath.wait(61)) << bPath.all();
  ASSERT_TRUE(b.wire->waitSent("SIP/2.0 180"));
  bVs->rejectVsIn();
  ASSERT_TRUE(aPath.wait(89)) << aPath.all();
  ASSERT_TRUE(bPath.wait(89)) << bPath.all();
  EXPECT_TRUE(b.wire->waitSent("SIP/2.0 603"));
  EXPECT_TRUE(aPath.events(62).empty());
  EXPECT_TRUE(bPath.events(62).empty());
  EXPECT_EQ(aPath.events(89)[0][23], aPath.events(88)[0][23]);
  EXPECT_EQ(aPath.camera(), nullptr);
}

}  // namespace
