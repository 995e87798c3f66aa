// Video share on the phone side: the video-share interface over a scripted
// video-share manager (its states, call health and received samples become
// the application's events and media writes), the application's camera
// (its frames become samples of the media pipeline), and the video-share
// commands as uplink records through the service's dispatcher into the
// observer and on to the manager.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "Enablers/MSRP/MSRPDialogManager.h"
#include "Enablers/RCS/impl/ChatImpl.h"
#include "Enablers/RCS/impl/FileTransferImpl.h"
#include "Penlark/RcseRpcData.h"
#include "Platform/DataRoot.h"
#include "RcseEventCapture.h"
#include "RcseObserverDoubles.h"
#include "RcseService/RcseCapabilityMonitor.h"
#include "RcseService/RcseChatApplication.h"
#include "RcseService/RcseObserver.h"
#include "RcseService/RcseObserverContext.h"
#include "RcseService/RcseService.h"
#include "RcseService/RcseTraceFixture.h"
#include "RcseService/RcseVsApplication.h"
#include "RcseService/RcseVsInterface.h"
#include "SAL/OS/Device.h"
#include "SAL/OS/MediaSampleHandler.h"
#include "SAL/OS/TimerManager.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/SIPStack.h"
#include "SIP/UA/MediaSessions/MediaSessionTracker.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"
#include "tests/Enablers/RCS/FtHttpPeers.h"

namespace {

using eventtest::fieldsOf;

// Events and media writes as the application would get them, and the camera
// observer the application's frames would go to.
using CapturePath = eventtest::CapturingMediaPath;

// A video-share manager that records the calls made on it and reports the
// states the test sets, the way the real one does: to its listener, after
// the call.
class ScriptedShare : public RCS::VideoShareManager {
 public:
  std::mutex lock;
  std::vector<std::string> calls;
  SAL::SmartPtr<RCS::VideoShareManagerListener> listener;
  SAL::SmartPtr<SAL::MediaSampleHandler> remoteHandler;
  SIP::SipUri remote;
  int32_t out = 0, in = 0;

  void add(const std::string& call) {
    std::lock_guard<std::mutex> hold(lock);
    calls.push_back(call);
  }
  std::vector<std::string> taken() {
    std::lock_guard<std::mutex> hold(lock);
    std::vector<std::string> out;
    out.swap(calls);
    return out;
  }
  // A state change of one direction, reported as the manager does.
  void reportOut(int32_t state) {
    out = state;
    if (listener) listener->onVSOutState(state);
  }
  void reportIn(int32_t state) {
    in = state;
    if (listener) listener->onVSInState(state);
  }

  void quit() override { add("quit"); }
  SIP::SipUri getRemoteUri() override { return remote; }
  void startVideoOut(const SIP::Uri& uri, bool inCall) override {
    add("startVideoOut " + std::string(uri.getAddress(true).c_str()) + " " + std::to_string(inCall));
  }
  void stopVideoOut() override { add("stopVideoOut"); }
  void acceptVideoIn() override { add("acceptVideoIn"); }
  void rejectVideoIn() override { add("rejectVideoIn"); }
  void stopVideoIn() override { add("stopVideoIn"); }
  void stopVideo() override { add("stopVideo"); }
  int32_t getStateOut() override { return out; }
  int32_t getStateIn() override { return in; }
  int32_t getEndReasonIn() override { return 0; }
  int32_t getEndReasonOut() override { return 0; }
  void setListener(RCS::VideoShareManagerListener* l) override { listener = l; }
  void setRemoteMediaHandler(SAL::MediaSampleHandler* handler) override {
    add("setRemoteMediaHandler");
    remoteHandler = handler;
  }
  SAL::SmartPtr<SAL::MediaSampleHandler> getRemoteMediaHandler() override { return remoteHandler; }
  void setPreviewMediaHandler(SAL::MediaSampleHandler*) override {}
  void setIncomingSampleHandler(SAL::MediaSampleHandler* handler) override {
    add("setIncomingSampleHandler");
    remoteHandler = handler;
  }
  SAL::aString getIncomingCodecName() override { return SAL::aString(); }
  void getStatistics(SAL::Map<SAL::aString, SAL::aString>&, SAL::Map<SAL::aString, SAL::aString>&) override {}
  bool startLocalRecording(RefCounter*) override { return false; }
  void stopLocalRecording() override {}
  bool isLocalRecording() override { return false; }
  bool isRemoteRecording() override { return false; }
  void stopRemoteRecording() override {}
};

SIP::Uri testUri(const char* number) { return SIP::SipUri(("sip:" + std::string(number) + "@rcs.test").c_str()); }

// A sample of NAL units, each with its 4-byte length in front.
std::string units(const std::vector<std::string>& nals, std::string tail = std::string()) {
  std::string out;
  for (const std::string& nal : nals) {
    const uint32_t n = uint32_t(nal.size());
    out += char(n >> 24);
    out += char(n >> 16);
    out += char(n >> 8);
    out += char(n);
    out += nal;
  }
  return out + tail;
}

class VsInterfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    share = SAL::adopt(new ScriptedShare);
    share->remote = SIP::SipUri("\"Bob\" <sip:+15550002@rcs.test>");
    vs = SAL::adopt(new RcseVsInterface(static_cast<RCS::VideoShareManager*>(share.get()), &app, testUri));
  }
  void TearDown() override {
    if (vs) vs->quit();
    vs.clear();
    RcseVsInterface::SetSendingRotation(0);
  }

  testsupport::RcseTraceToMemory trace;
  CapturePath path;
  RcseVsApplication app{nullptr, path, path};
  SAL::SmartPtr<ScriptedShare> share;
  SAL::SmartPtr<RcseVsInterface> vs;
};

// Outgoing: 88 with the local id and a new 16-digit id, 62 with mode 2 (no
// dialog to ask), and after the manager has forgotten the party 89 still
// names it with the same id. Incoming: 61 with "Hello World" and the display
// name, this object as the handler of the received video, 62 with mode 0. A
// repeated state is reported once.
TEST_F(VsInterfaceTest, StatesBecomeEventsWithTheirSessionIds) {
  vs->startVsOut("+15550002", 7);
  EXPECT_EQ(share->taken(), std::vector<std::string>{"startVideoOut sip:+15550002@rcs.test 1"});
  share->reportOut(1);
  share->reportOut(1);
  ASSERT_EQ(path.events(88).size(), 1u);
  const std::vector<std::string> queued = path.events(88)[0];
  EXPECT_EQ(queued[3], "+15550002");
  EXPECT_EQ(queued[22], "7");
  EXPECT_TRUE(std::regex_match(queued[23], std::regex("[0-9a-f]{16}"))) << queued[23];
  EXPECT_EQ(vs->OutSessionId(), queued[23]);
  EXPECT_TRUE(vs->IsActiveSession());
  share->reportOut(2);
  ASSERT_EQ(path.events(62).size(), 1u);
  EXPECT_EQ(path.events(62)[0][23], queued[23]);
  EXPECT_EQ(path.events(62)[0][16], "2");

  share->reportIn(1);
  ASSERT_EQ(path.events(61).size(), 1u);
  const std::vector<std::string> request = path.events(61)[0];
  EXPECT_EQ(request[3], "+15550002");
  EXPECT_EQ(request[4], "Hello World");
  EXPECT_EQ(request[10], "Bob");
  EXPECT_NE(request[23], queued[23]);
  EXPECT_EQ(share->taken(), std::vector<std::string>{"setIncomingSampleHandler"});
  EXPECT_EQ(share->remoteHandler.get(), static_cast<SAL::MediaSampleHandler*>(vs.get()));
  share->reportIn(2);
  ASSERT_EQ(path.events(62).size(), 2u);
  EXPECT_EQ(path.events(62)[1][16], "0");
  EXPECT_EQ(path.events(62)[1][23], request[23]);

  share->reportIn(0);
  share->remote = SIP::SipUri();
  share->reportOut(0);
  ASSERT_EQ(path.events(89).size(), 2u);
  EXPECT_EQ(path.events(89)[0][23], request[23]);
  EXPECT_EQ(path.events(89)[1][3], "+15550002");
  EXPECT_EQ(path.events(89)[1][23], queued[23]);
  EXPECT_EQ(vs->OutSessionId(), "");
  EXPECT_FALSE(vs->IsActiveSession());
}

// A party the manager does not name gives no event.
TEST_F(VsInterfaceTest, AnIncomingShareWithoutAPartyIsOnlyTraced) {
  share->remote = SIP::SipUri();
  share->reportIn(1);
  EXPECT_EQ(path.count(), 0u);
  EXPECT_TRUE(trace.contains("RcseVsInterface::onVSInState", "Failure, remote NULL"));
}

// stopVs: the incoming id stops only the incoming share, the outgoing id
// only the outgoing one, an unknown or missing id both (incoming first).
TEST_F(VsInterfaceTest, StopChoosesTheShareByItsId) {
  vs->startVsOut("+15550002", 1);
  share->reportOut(1);
  share->reportIn(1);
  share->taken();
  const std::string in = vs->InSessionId(), out = vs->OutSessionId();
  struct Case {
    const char* id;
    std::vector<std::string> calls;
  };
  const Case cases[] = {{in.c_str(), {"stopVideoIn"}},
                        {out.c_str(), {"stopVideoOut"}},
                        {"0123456789abcdef", {"stopVideoIn", "stopVideoOut"}},
                        {nullptr, {"stopVideoIn", "stopVideoOut"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id ? c.id : "(null)");
    vs->stopVs(c.id);
    EXPECT_EQ(share->taken(), c.calls);
  }
  EXPECT_TRUE(trace.contains("RcseVsInterface::stopVs", "Try stopping all"));
}

// The application's link closes: a pending incoming share waits for the
// user, an active one stops; an outgoing share stops unless idle.
TEST_F(VsInterfaceTest, DisconnectionStopsWhatRuns) {
  struct Case {
    int32_t in, out;
    std::vector<std::string> calls;
  };
  const Case cases[] = {{1, 0, {}}, {2, 0, {"stopVideoIn"}}, {1, 1, {"stopVideoOut"}}, {2, 2, {"stopVideoIn", "stopVideoOut"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.in) + "/" + std::to_string(c.out));
    share->reportIn(c.in);
    share->reportOut(c.out);
    share->taken();
    vs->ClientDisconnected();
    EXPECT_EQ(share->taken(), c.calls);
  }
}

// Call health: a repeated pair for one end is told once; the same pair for
// the other end is told again; a new outgoing share forgets the remote pair.
TEST_F(VsInterfaceTest, CallHealthIsToldOncePerChange) {
  vs->onCallHealthRemote(SAL::aString("video"), 10, 1, 0, 0);
  vs->onCallHealthRemote(SAL::aString("video"), 10, 1, 5, 9);
  vs->onCallHealthLocal(SAL::aString("video"), 10, 1, 0, 0);
  vs->onCallHealthRemote(SAL::aString("video"), 11, 1, 0, 0);
  vs->startVsOut("+15550002", 1);
  vs->onCallHealthRemote(SAL::aString("video"), 11, 1, 0, 0);
  const auto health = path.events(98);
  ASSERT_EQ(health.size(), 4u);
  const std::vector<std::vector<std::string>> expected = {{"1", "10", "1"}, {"0", "10", "1"}, {"1", "11", "1"},
                                                          {"1", "11", "1"}};
  for (size_t i = 0; i < health.size(); ++i)
    EXPECT_EQ((std::vector<std::string>{health[i][21], health[i][20], health[i][7]}), expected[i]) << i;
}

// Received video: every NAL unit with its length goes to the application on
// its own; a length that does not fit ends the walk; a changed rotation is
// told once; a sample above 63996 bytes is dropped; packet loss sends the
// notice.
TEST_F(VsInterfaceTest, ReceivedSamplesAreWrittenOneUnitAtATime) {
  SAL::MediaSample sample;
  const std::string two = units({std::string(10, 'a'), std::string(20, 'b')});
  ASSERT_EQ(two.size(), 38u);
  sample.setData(two.data(), uint32_t(two.size()));
  sample.setAttribute(RcseVsInterface::kRotationAttribute, 3);
  vs->onMediaSample(sample);
  std::vector<std::string> writes = path.writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0], two.substr(0, 14));
  EXPECT_EQ(writes[1], two.substr(14, 24));
  ASSERT_EQ(path.events(1026).size(), 1u);
  EXPECT_EQ(path.events(1026)[0][8], "3");

  // The second prefix claims 30 bytes where 20 are left; three stray bytes
  // are no prefix at all.
  for (const std::string& bad : {units({"xyz"}) + std::string("\x00\x00\x00\x1e", 4) + std::string(20, 'c'),
                                 units({"xyz"}, "\x01\x02\x03")}) {
    sample.setData(bad.data(), uint32_t(bad.size()));
    vs->onMediaSample(sample);
  }
  writes = path.writes();
  ASSERT_EQ(writes.size(), 4u);
  EXPECT_EQ(writes[2], units({"xyz"}));
  EXPECT_EQ(writes[3], units({"xyz"}));
  EXPECT_TRUE(trace.contains("RcseVsInterface::onMediaSample", " Overflow: nal size 30 + 4 exceeds size left 24"));
  EXPECT_EQ(path.events(1026).size(), 1u);

  const std::string big = units({std::string(63993, 'd')});
  sample.setData(big.data(), uint32_t(big.size()));
  vs->onMediaSample(sample);
  EXPECT_EQ(path.writes().size(), 4u);

  vs->onVideoPacketLoss();
  ASSERT_EQ(path.writes().size(), 5u);
  EXPECT_EQ(path.writes()[4], std::string("\x00\x0b\xde\x31", 4));
}

// Without a manager (no client) every command does nothing.
TEST(RcseVsInterfaceNoClient, CommandsDoNothing) {
  CapturePath path;
  RcseVsApplication app{nullptr, path, path};
  SAL::SmartPtr<RcseVsInterface> vs =
      SAL::adopt(new RcseVsInterface(static_cast<SIP::SIPClient*>(nullptr), &app, nullptr));
  vs->startVsOut("+15550002", 1);
  vs->acceptVsIn();
  vs->stopVs(nullptr);
  vs->onVSOutState(1);
  vs->ClientDisconnected();
  EXPECT_FALSE(vs->IsActiveSession());
  EXPECT_EQ(path.count(), 0u);
  vs->quit();
}

// ---------------------------------------------------------------- camera

// The media pipeline's end of the camera: the samples and the frame size.
struct SampleSink : SAL::MediaHandler, SAL::MediaSampleHandler {
  std::vector<std::string> data;
  std::vector<uint8_t> flags;
  std::vector<int64_t> stamps;
  std::vector<uint32_t> rotations;
  std::string format;
  int32_t width = 0, height = 0;
  void onMediaEvent(int32_t) override {}
  void onMediaSample(SAL::MediaSample& sample) override {
    data.emplace_back(reinterpret_cast<const char*>(sample.data()), sample.size());
    flags.push_back(sample.getFlag());
    stamps.push_back(sample.getTimestamp());
    rotations.push_back(sample.getAttribute(RcseVsInterface::kRotationAttribute));
    format = sample.getFormat().c_str();
  }
  void setBitmapInfo(int32_t w, int32_t h, int32_t, int32_t) override {
    width = w;
    height = h;
  }
};

class VesmoCamera : public ::testing::Test {
 protected:
  void SetUp() override {
    // The camera reports to the application of the latest video-share
    // interface.
    vs = SAL::adopt(new RcseVsInterface(static_cast<SIP::SIPClient*>(nullptr), &app, nullptr));
    VesmoVideoIn::install();
    sink = SAL::adopt(new SampleSink);
  }
  void TearDown() override {
    camera.clear();
    SAL::VideoIn::setMaker(nullptr);
    RcseVsInterface::SetSendingRotation(0);
    vs->quit();
  }
  void frame(const std::string& bytes, int32_t timeMs) {
    ASSERT_NE(path.installed, nullptr);
    path.installed->MediaReceived(reinterpret_cast<const uint8_t*>(bytes.data()), uint32_t(bytes.size()), timeMs);
  }

  testsupport::RcseTraceToMemory trace;
  CapturePath path;
  RcseVsApplication app{nullptr, path, path};
  SAL::SmartPtr<RcseVsInterface> vs;
  SAL::SmartPtr<SampleSink> sink;
  SAL::SmartPtr<SAL::VideoIn> camera;
};

// Only 176 x 144 opens (the queue opens either way, and the frames reach the
// camera); the pipeline is told the size.
TEST_F(VesmoCamera, OpensAtQcifOnlyAndTellsThePipelineTheSize) {
  camera = SAL::VideoIn::createInstance();
  ASSERT_TRUE(camera);
  ASSERT_NE(dynamic_cast<VesmoVideoIn*>(camera.get()), nullptr);
  SAL::Array<SAL::VideoResolution> sizes;
  ASSERT_EQ(camera->getSupportedResolutions(sizes), 1);
  EXPECT_EQ(sizes[0].width, 176);
  EXPECT_EQ(sizes[0].height, 144);
  camera->setPrimaryHandler(sink.get());
  EXPECT_FALSE(camera->open(320, 240, 15));
  EXPECT_TRUE(VesmoVideoIn::IsQueueOpen());
  EXPECT_EQ(path.installed, static_cast<IPenlarkUplinkMediaObserver*>(dynamic_cast<VesmoVideoIn*>(camera.get())));
  EXPECT_EQ(sink->width, 0);
  EXPECT_TRUE(camera->open(176, 144, 15));
  EXPECT_EQ(path.opens, 1);  // one queue
  EXPECT_EQ(sink->width, 176);
  EXPECT_EQ(sink->height, 144);
  camera->close();
  EXPECT_FALSE(VesmoVideoIn::IsQueueOpen());
  EXPECT_EQ(path.installed, nullptr);
}

// A frame of 1000 bytes: the first four become the length 996, the NAL type
// sets the flag, 1000 ms become 90000 ticks, the sending rotation goes with
// it. Short frames, frames after close and frames without a handler are
// dropped.
TEST_F(VesmoCamera, FramesBecomeSamplesOfOneUnit) {
  camera = SAL::VideoIn::createInstance();
  camera->setPrimaryHandler(sink.get());
  ASSERT_TRUE(camera->open(176, 144, 15));
  RcseVsInterface::SetSendingRotation(90);
  struct Case {
    uint8_t nalHeader;
    uint8_t flag;
  };
  const Case cases[] = {{0x65, 1}, {0x67, 8}, {0x68, 16}, {0x41, 0}};
  int32_t time = 1000;
  for (const Case& c : cases) {
    std::string bytes(1000, '\x5a');
    bytes[0] = bytes[1] = bytes[2] = bytes[3] = '\xff';
    bytes[4] = char(c.nalHeader);
    frame(bytes, time);
    ASSERT_FALSE(sink->data.empty());
    const std::string& sample = sink->data.back();
    ASSERT_EQ(sample.size(), 1000u);
    EXPECT_EQ(sample.substr(0, 4), std::string("\x00\x00\x03\xe4", 4));
    EXPECT_EQ(sample.substr(4), bytes.substr(4));
    EXPECT_EQ(sink->flags.back(), c.flag);
    EXPECT_EQ(sink->stamps.back(), int64_t(time) * 90);
    EXPECT_EQ(sink->rotations.back(), 90u);
    time += 66;
  }
  EXPECT_EQ(sink->stamps.front(), 90000);
  EXPECT_EQ(sink->format, "H264/90000");

  frame(std::string("\x00\x00\x00", 3), 0);
  EXPECT_EQ(sink->data.size(), 4u);
  EXPECT_TRUE(trace.contains("VesmoVideoIn::MediaReceived", "MediaReceived, empty data!"));
  camera->setPrimaryHandler(nullptr);
  frame(std::string(8, '\x01'), 0);
  EXPECT_EQ(sink->data.size(), 4u);
  EXPECT_TRUE(trace.contains("VesmoVideoIn::MediaReceived", "MediaReceived, handler not set!!"));
  IPenlarkUplinkMediaObserver* observer = path.installed;
  camera->close();
  observer->MediaReceived(reinterpret_cast<const uint8_t*>("\0\0\0\0\x65\x01"), 6, 0);
  EXPECT_EQ(sink->data.size(), 4u);
}

// One queue in the process: a second camera opened meanwhile neither takes
// it nor closes it; a camera that goes away lets go of its queue.
TEST_F(VesmoCamera, OneQueueForTheProcess) {
  camera = SAL::VideoIn::createInstance();
  ASSERT_TRUE(camera->open(176, 144, 15));
  IPenlarkUplinkMediaObserver* first = path.installed;
  {
    SAL::SmartPtr<SAL::VideoIn> second = SAL::VideoIn::createInstance();
    ASSERT_TRUE(second->open(176, 144, 15));
    second->close();
  }
  EXPECT_EQ(path.installed, first);
  EXPECT_TRUE(VesmoVideoIn::IsQueueOpen());
  camera.clear();
  EXPECT_EQ(path.installed, nullptr);
  EXPECT_FALSE(VesmoVideoIn::IsQueueOpen());
}

// ---------------------------------------------------------------- dispatcher

// The applications and the capability monitor of the observer, with the
// events captured.
struct Apps : RcseChatApplication, RcseVsApplication, RcseCapabilityMonitor {
  explicit Apps(CapturePath& path) : RcseChatApplication(path), RcseVsApplication(nullptr, path, path) {}
  void EnsureWifi() override {}
  bool IsResourcesReserved() override { return true; }
  bool IsFlightMode() override { return false; }
  bool HasPacketData() override { return true; }
  void OnServiceReady() override {}
};

// The service with the real observer (manual sign-in, no network needed for
// these commands); the commands go in as the application's records.
class VsCommandsThroughTheDispatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("RCSE_DATA_ROOT", root.path().c_str(), 1);
    RcseStack::StoreIMSI(observertest::kImsi);
    monitor.enabled = true;
    monitor.type = EProvisionTypeManual;
    RcseService::SetObserverFactory([this](const RcseObserverParts& parts) {
      RcseObserver* made = new RcseObserver(parts.listener, &apps, &apps, &apps, &monitor);
      observer = made;
      return SAL::SmartPtr<RcseObserverControl>(SAL::adopt(static_cast<RcseObserverControl*>(made)));
    });
    service = std::make_unique<RcseService>(nullptr);
  }
  void TearDown() override {
    // As the host does: stopped (the observer signs out and lets go of its
    // context), then deleted.
    if (service) service->Stop();
    service.reset();
    RcseService::SetObserverFactory(nullptr);
    SIP::MediaSessionTrackerImpl::releaseInstance();
    SAL::VideoIn::setMaker(nullptr);
    RcseVsInterface::SetSendingRotation(0);
    // The data root goes with the test's folder.
    ::unsetenv("RCSE_DATA_ROOT");
  }
  void send(int32_t code, const std::vector<std::pair<int, std::string>>& texts,
            const std::vector<std::pair<int, int32_t>>& numbers = {}) {
    IpcArgRecord record;
    record.SetCode(code);
    for (const auto& t : texts) record.SetTextField(t.first, t.second.c_str());
    for (const auto& n : numbers) record.SetNumberField(n.first, n.second);
    const int32_t n = record.Encode();
    ASSERT_GT(n, 0);
    CRcseRpcData data(nullptr, uint32_t(code), reinterpret_cast<const uint8_t*>(record.Text()), uint32_t(n));
    service->DataReceived(data);
  }
  // Ready for commands, with the context's video-share interface replaced
  // by one over the scripted manager.
  void ready() {
    service->OnCapabilityMonitorReady(true);
    ASSERT_NE(observer, nullptr);
    ASSERT_NE(observer->Context(), nullptr);
    ASSERT_TRUE(observer->Context()->HasVsInterface());
    share = SAL::adopt(new ScriptedShare);
    share->remote = SIP::SipUri("sip:+15550002@rcs.test");
    vs = SAL::adopt(new RcseVsInterface(static_cast<RCS::VideoShareManager*>(share.get()), &apps, testUri));
    observer->Context()->SetVsInterface(vs);
  }

  testsupport::TempDir root{"vs-dispatch"};
  testsupport::RcseTraceToMemory trace;
  observertest::ObserverMonitor monitor;
  CapturePath path;
  Apps apps{path};
  RcseObserver* observer = nullptr;
  std::unique_ptr<RcseService> service;
  SAL::SmartPtr<ScriptedShare> share;
  SAL::SmartPtr<RcseVsInterface> vs;
};

TEST_F(VsCommandsThroughTheDispatcher, VideoShareCommandsReachTheManager) {
  ASSERT_NO_FATAL_FAILURE(ready());
  EXPECT_TRUE(trace.contains("RcseObserverContext::UseConfig", "-->"));
  send(25, {{3, "+15550002"}}, {{22, 7}});
  EXPECT_EQ(share->taken(), std::vector<std::string>{"startVideoOut sip:+15550002@rcs.test 1"});
  share->reportOut(1);
  ASSERT_EQ(path.events(88).size(), 1u);
  EXPECT_EQ(path.events(88)[0][22], "7");
  const std::string out = path.events(88)[0][23];
  share->reportIn(1);
  // Accept and reject act on the one incoming share whatever the id.
  send(26, {{23, "whatever"}});
  send(28, {});
  EXPECT_EQ(share->taken(), (std::vector<std::string>{"setIncomingSampleHandler", "acceptVideoIn", "rejectVideoIn"}));
  send(27, {{23, out}});
  EXPECT_EQ(share->taken(), std::vector<std::string>{"stopVideoOut"});
  send(2055, {}, {{8, 270}});
  EXPECT_EQ(RcseVsInterface::SendingRotation(), 270);
  EXPECT_TRUE(observer->IsVsActive());
  // The application's link goes: the pending incoming share waits, the
  // outgoing one stops.
  observer->ClientDisconnected();
  EXPECT_EQ(share->taken(), std::vector<std::string>{"stopVideoOut"});
  // A new configuration quits the interface and makes another.
  observer->Context()->UseConfig();
  EXPECT_TRUE(trace.contains("RcseObserverContext::UseConfig", "quitting previous vs"));
  EXPECT_EQ(share->taken(), std::vector<std::string>{"quit"});
  EXPECT_NE(observer->Context()->VsInterface().get(), vs.get());
}

// Before the observer has a context: the video commands stop at their guard
// and send nothing; an image share answers 1055 with the command 10.
TEST_F(VsCommandsThroughTheDispatcher, WithoutAContextNothingIsShared) {
  monitor.enabled = false;
  service->OnCapabilityMonitorReady(true);
  ASSERT_NE(observer, nullptr);
  EXPECT_EQ(observer->Context(), nullptr);
  // The observer did not initialise: the service is not ready for these.
  EXPECT_FALSE(observer->IsVsActive());
  observer->ShareVideo("+15550002", 3);
  observer->ShareImage("+15550002", "/nonexistent.jpg", 4, nullptr);
  ASSERT_EQ(path.events(1055).size(), 1u);
  EXPECT_EQ(path.events(1055)[0][7], "10");
  EXPECT_EQ(path.events(1055)[0][22], "4");
  EXPECT_EQ(path.events(88).size(), 0u);
  EXPECT_TRUE(trace.contains("RcseObserver::ShareImage", "SANITY CHECK FAILED: !Chat()"));
}

// ---------------------------------------------------------------- image share and group files

// A facade with only a file-transfer service.
struct FileTransferOnly : RCS::RcsServices {
  SAL::SmartPtr<RCS::FileTransferManager> ft;
  SAL::SmartPtr<RCS::Chat> getChat() override { return SAL::SmartPtr<RCS::Chat>(); }
  SAL::SmartPtr<RCS::GroupChat> getGroupChat() override { return SAL::SmartPtr<RCS::GroupChat>(); }
  SAL::SmartPtr<RCS::FileTransferManager> getFileTransfer() override { return ft; }
  SAL::SmartPtr<RCS::RcsLocationShare> getLocationShare() override { return SAL::SmartPtr<RCS::RcsLocationShare>(); }
  SAL::SmartPtr<RCS::BlockedList> getBlockedList() override { return SAL::SmartPtr<RCS::BlockedList>(); }
  SAL::SmartPtr<RCS::EndUserConfirmationManager> getEndUserConfirmation() override {
    return SAL::SmartPtr<RCS::EndUserConfirmationManager>();
  }
  void quit() override {}
};

// The observer's file-transfer service is one of ours on a stack of its own
// (no client); FT over HTTP goes to apache when configured.
class FileCommandsThroughTheDispatcher : public VsCommandsThroughTheDispatcher {
 protected:
  void SetUp() override {
    VsCommandsThroughTheDispatcher::SetUp();
    SAL::ConfigurationStore::setInt("Client.VerifyTransportEndpoint", 0);
    timers = SAL::TimerManager::createVirtual(1000000);
    stack = SIP::SIPStackImpl::create(timers.get());
    ASSERT_TRUE(stack->initializeTransport(0, 5, 0, 0));
    identity = stack->createIdentity(SIP::SipUri("sip:+15550001@rcs.test"));
    stack->setDefaultIdentityUri(identity->getUri());
    SIP::MSRPDialogManager::create(msrp, stack.get(), nullptr, identity.get());
  }
  void TearDown() override {
    VsCommandsThroughTheDispatcher::TearDown();
    if (ft) ft->quit();
    ft.clear();
    if (msrp) msrp->quit();
    msrp.clear();
    if (stack) stack->quit();
    stack.clear();
    if (timers) timers->quit();
    SAL::ConfigurationStore::clear();
  }
  // Ready, with the file-transfer service in the observer's context.
  void start() {
    ASSERT_NO_FATAL_FAILURE(ready());
    RCS::FileTransferManagerImpl::create(ft, msrp.get(), nullptr, nullptr, stack.get());
    ASSERT_TRUE(ft);
    services = SAL::adopt(new FileTransferOnly);
    services->ft = ft;
    RcseObserverContext* context = observer->Context().get();
    context->SetServices(services);
    context->SetChat(SAL::adopt(new RCS::ChatImpl(context->Msrp().get())));
    ASSERT_TRUE(Platform::ensureFolder(Platform::Folder::PublicDocuments));
    ASSERT_TRUE(Platform::ensureFolder(Platform::Folder::Transfer));
  }
  std::string document(const std::string& name, size_t size) {
    Platform::ensureFolder(Platform::Folder::PublicDocuments);
    const std::string file = Platform::folderPath(Platform::Folder::PublicDocuments) + "/" + name;
    std::ofstream(file, std::ios::binary) << std::string(size, '\x42');
    return file;
  }
  bool waitEvent(int code, size_t count = 1) {
    return testsupport::waitUntil([&] { return path.events(code).size() >= count; }, 30000);
  }

  SAL::SmartPtr<SAL::TimerManager> timers;
  SAL::SmartPtr<SIP::SIPStack> stack;
  SAL::SmartPtr<SIP::SIPStackIdentity> identity;
  SAL::SmartPtr<SIP::MSRPDialogManager> msrp;
  SAL::SmartPtr<RCS::FileTransferManagerImpl> ft;
  SAL::SmartPtr<FileTransferOnly> services;
};

// Command 10: an image share is a transfer of type 1, answered with 93
// (the application's local id, the transfer's session id, not deferred);
// a file outside the allowed folders is refused like a failed guard.
TEST_F(FileCommandsThroughTheDispatcher, ImageShareIsQueuedAsATransferOfTypeOne) {
  ASSERT_NO_FATAL_FAILURE(start());
  send(10, {{3, "+15550002"}, {6, document("photo.jpg", 4096)}}, {{22, 12}});
  ASSERT_EQ(path.events(93).size(), 1u) << path.events(1055).size();
  const std::vector<std::string> queued = path.events(93)[0];
  EXPECT_EQ(queued[22], "12");
  EXPECT_EQ(queued[8], "0");
  ASSERT_FALSE(queued[23].empty());
  RCS::FileTransferRecordPtr record = ft->getTransfer(SAL::aString(queued[23].c_str()));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->getType(), RCS::FileTransferTypeImageShare);
  EXPECT_EQ(std::string(record->getRemoteUri().getUser().c_str()), "+15550002");

  send(10, {{3, "+15550002"}, {6, "/etc/passwd"}}, {{22, 13}});
  ASSERT_EQ(path.events(1055).size(), 1u);
  EXPECT_EQ(path.events(1055)[0][7], "10");
  EXPECT_EQ(path.events(1055)[0][22], "13");
  EXPECT_EQ(path.events(93).size(), 1u);
}

// Command 2059 without FT over HTTP: the service refuses the group file,
// 70 with -1 and no session id; without services 1055 with 2059.
TEST_F(FileCommandsThroughTheDispatcher, GroupFileWithoutFtOverHttpIsRefused) {
  ASSERT_NE(observer, nullptr);
  observer->TransferGroupChatFile("cid-1", document("g.jpg", 100).c_str(), 5, nullptr);
  ASSERT_EQ(path.events(1055).size(), 1u);
  EXPECT_EQ(path.events(1055)[0][7], "2059");
  EXPECT_EQ(path.events(1055)[0][3], "cid-1");
  ASSERT_NO_FATAL_FAILURE(start());
  send(2059, {{3, "cid-1"}, {6, document("g.jpg", 100)}}, {{22, 6}});
  ASSERT_EQ(path.events(70).size(), 1u);
  const std::vector<std::string> queued = path.events(70)[0];
  EXPECT_EQ(queued[7], "-1");
  EXPECT_EQ(queued[22], "6");
  EXPECT_EQ(queued[23], "\x02");  // empty
  EXPECT_EQ(queued[24], "cid-1");
}

// Command 2059 with FT over HTTP: the file is uploaded to the content server
// and 70 names the new group transfer (error 0); with no group chat to carry
// the link the transfer then fails (68, -218).
TEST_F(FileCommandsThroughTheDispatcher, GroupFileGoesOverHttp) {
  fthttptest::FtHttpApache apache;
  ASSERT_TRUE(apache.start("alice", "secret"));
  SAL::ConfigurationStore::setInt("Client.FtHttp", 1);
  SAL::ConfigurationStore::setString("OverrideOma[APPLICATION/IM/ftHTTPCSURI]",
                                     apache.url("/cgi-bin/upload.py").c_str());
  SAL::ConfigurationStore::setString("OverrideOma[APPLICATION/IM/ftHTTPCSUser]", "alice");
  SAL::ConfigurationStore::setString("OverrideOma[APPLICATION/IM/ftHTTPCSPwd]", "secret");
  ASSERT_NO_FATAL_FAILURE(start());
  ft->configureStandFw();
  ASSERT_TRUE(ft->isFtHttpAvailable());
  send(2059, {{3, "cid-1"}, {6, document("g.jpg", 3000)}}, {{22, 8}});
  ASSERT_EQ(path.events(70).size(), 1u) << path.events(1055).size();
  const std::vector<std::string> queued = path.events(70)[0];
  EXPECT_EQ(queued[7], "0");
  EXPECT_EQ(queued[22], "8");
  EXPECT_EQ(queued[24], "cid-1");
  EXPECT_TRUE(std::regex_match(queued[23], std::regex("grch-[a-zA-Z0-9]{8}"))) << queued[23];
  ASSERT_TRUE(waitEvent(68)) << apache.describe();
  EXPECT_EQ(path.events(68)[0][23], queued[23]);
  EXPECT_EQ(path.events(68)[0][7], "-218");
  EXPECT_EQ(testsupport::readFile(apache.filePath("up-g.jpg")), std::string(3000, '\x42'));
}

}  // namespace
