// Video media sessions of ours under the threads they meet in a call: RTP
// packets handled on the "RTP Receiver" thread while re-offers change the
// received formats, camera frames (the synthetic camera's thread) fed to
// the encoder and packer while a re-offer rebuilds that sending chain, and
// the session's timers firing on a thread of their own while its media is
// torn down. ThreadSanitizer (the threaded test build) reports what these
// threads share without a common lock; each test also checks the session
// still does its work after the races.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/SIP/UA/MediaSessions/VideoPairFixture.h"
#include "tests/support/LogCapture.h"

namespace mediatest {
namespace {

using SIP::VideoMediaSession;

class MediaSessionRaces : public VideoPairFixture {
 protected:
  static int packetsReceived(VideoMediaSession& session) {
    const std::string text = stat(session, "PacketsReceived");
    return text.empty() ? 0 : std::stoi(text);
  }
};

TEST_F(MediaSessionRaces, PacketsArriveWhileReoffersChangeTheReceivedFormats) {
  // a sends to b; b's own media goes to a sink.
  UdpSink sink;
  ASSERT_TRUE(sink.start(47600));
  const std::string feedback = "a=rtcp-fb:* nack pli\r\n";
  const int portB = answer("rx-b", 1, offer("1", sink.port(), feedback));
  ASSERT_GT(portB, 0);
  ASSERT_GT(answer("rx-a", 1, offer("1", portB, feedback)), 0);
  SAL::SmartPtr<VideoMediaSession> receiver = video("rx-b");
  ASSERT_TRUE(receiver);
  ASSERT_TRUE(runUntil([&] { return packetsReceived(*receiver) > 0; }, 30000));
  // The formats b receives change with every re-offer: the sender's type
  // alone, a new type before it, the new type alone (the sender's packets
  // then have no format), and so on. Packets arrive between them.
  const std::vector<std::vector<int>> formats = {{99}, {100, 99}, {100}};
  int cseq = 2;
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE(round);
    const int before = packetsReceived(*receiver);
    ASSERT_GT(answer("rx-b", cseq, offer(std::to_string(cseq), sink.port(), feedback, "sendrecv", "RTP/AVP",
                                         formats[size_t(round) % formats.size()])),
              0);
    ++cseq;
    // The sender keeps sending; some of it arrives before the next change.
    ASSERT_TRUE(testsupport::waitUntil([&] { return packetsReceived(*receiver) > before; },
                                       20000));
  }
  // Back at the sender's type: its pictures are decoded again.
  ASSERT_GT(answer("rx-b", cseq, offer(std::to_string(cseq), sink.port(), feedback)), 0);
  SAL::SmartPtr<VideoMediaSession> sender = video("rx-a");
  ASSERT_TRUE(sender);
  sender->forceKeyFrame();
  const int before = packetsReceived(*receiver);
  EXPECT_TRUE(runUntil([&] { return packetsReceived(*receiver) > before + 20; }, 30000));
  EXPECT_EQ(stat(*receiver, "RecvResolution"), "176x144");
  EXPECT_EQ(receiver->getState(), SIP::MediaSession::STATE_ACTIVE);
}

TEST_F(MediaSessionRaces, TeardownWhileTheReceiverDecodes) {
  // Each round a new receiver takes the pictures of a new sender and has
  // its media torn down while they still arrive: its decoders stop while
  // the "RTP Receiver" thread may be decoding.
  UdpSink sink;
  ASSERT_TRUE(sink.start(48400));
  const std::string feedback = "a=rtcp-fb:* nack pli\r\n";
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const std::string a = "dec-a" + std::to_string(round), b = "dec-b" + std::to_string(round);
    const int portB = answer(b, 1, offer("1", sink.port(), feedback));
    ASSERT_GT(portB, 0);
    ASSERT_GT(answer(a, 1, offer("1", portB, feedback)), 0);
    SAL::SmartPtr<VideoMediaSession> sender = video(a), receiver = video(b);
    ASSERT_TRUE(sender);
    ASSERT_TRUE(receiver);
    // The receiver's requests for a key frame go to the sink with the rest
    // of its RTCP: a first key frame lost or dropped on a busy machine would
    // never come again. The test asks the sender for one every second in
    // their stead while it waits for the picture.
    auto nextRequest = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    ASSERT_TRUE(runUntil(
        [&] {
          if (std::chrono::steady_clock::now() >= nextRequest) {
            sender->forceKeyFrame();
            nextRequest = std::chrono::steady_clock::now() + std::chrono::seconds(1);
          }
          return stat(*receiver, "RecvResolution") == "176x144";
        },
        30000));
    // Key frames (the largest pictures to decode) keep coming.
    for (int i = 0; i < 3; ++i) {
      sender->forceKeyFrame();
      std::this_thread::sleep_for(std::chrono::milliseconds(7 * (round + 1)));
    }
    receiver->teardownMedia();
    EXPECT_EQ(receiver->getState(), SIP::MediaSession::STATE_REMOVED);
    sender->teardownMedia();
  }
}

// A hang-up on the application's thread and the end of the dialog on the
// socket queue's thread tear the same session down at once: each part of
// the sending chain is let go by one of them, under the session's locks.
TEST_F(MediaSessionRaces, TwoTeardownsAtOnceLetTheSendingChainGoOnce) {
  UdpSink sink;
  ASSERT_TRUE(sink.start(48600));
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const std::string callId = "twice-" + std::to_string(round);
    ASSERT_GT(answer(callId, 1, offer("1", sink.port(), "")), 0);
    SAL::SmartPtr<VideoMediaSession> session = video(callId);
    ASSERT_TRUE(session);
    ASSERT_TRUE(runUntil([&] { return bool(session->getEncoder()); }, 10000));
    std::atomic<int> ready{0};
    const auto teardown = [&] {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      session->teardownMedia();
    };
    std::thread other(teardown);
    teardown();
    other.join();
    EXPECT_EQ(session->getState(), SIP::MediaSession::STATE_REMOVED);
    EXPECT_FALSE(session->getEncoder());
    EXPECT_FALSE(session->getPacker());
  }
}

TEST_F(MediaSessionRaces, CameraFramesMeetStartMediaRebuildingTheSendingChain) {
  UdpSink sink;
  ASSERT_TRUE(sink.start(47800, true));
  const std::string feedback = "a=rtcp-fb:* nack pli\r\n";
  ASSERT_GT(answer("tx", 1, offer("1", sink.port(), feedback)), 0);
  SAL::SmartPtr<VideoMediaSession> sender = video("tx");
  ASSERT_TRUE(sender);
  ASSERT_TRUE(sender->getVideoIn());
  ASSERT_TRUE(testsupport::waitUntil([&] { return sink.rtpCount() > 0; }, 20000));
  testsupport::LogCapture rtpLog("sip.media.session.rtp");
  // Every re-offer moves H.264 to the other payload type: the packer and
  // the encoder go and new ones are made while the camera's thread delivers
  // frames.
  int cseq = 2;
  int payloadType = 99;
  constexpr int kRounds = 24;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    payloadType = payloadType == 99 ? 100 : 99;
    const int before = sink.rtpCount();
    ASSERT_GT(answer("tx", cseq, offer(std::to_string(cseq), sink.port(), feedback, "sendrecv", "RTP/AVP",
                                       {payloadType})),
              0);
    ++cseq;
    ASSERT_TRUE(testsupport::waitUntil([&] { return sink.rtpCount() > before; }, 20000));
  }
  EXPECT_EQ(rtpLog->count("Active sending payload is missing - releasing packer and encoder"), kRounds);
  // The camera feeds the last chain: packets of the last type arrive.
  EXPECT_TRUE(sender->getVideoIn());
  const size_t seen = sink.kept(0).size();
  ASSERT_TRUE(testsupport::waitUntil([&] { return sink.kept(0).size() > seen + 5; }, 20000));
  const std::vector<std::string> packets = sink.kept(0);
  const std::string& lastPacket = packets.back();
  ASSERT_GT(lastPacket.size(), 12u);
  EXPECT_EQ(int(static_cast<unsigned char>(lastPacket[1]) & 0x7F), payloadType);
}

TEST_F(MediaSessionRaces, TeardownAgainstFiringTimersLeavesNoTimerOfTheSession) {
  // Reports and key-frame requests every 10 ms, the first key frame forced
  // 100 ms after the start, the frozen-picture check from 6 s on.
  SAL::ConfigurationStore::setInt("MediaDialog.PeriodSR", 10);
  SAL::ConfigurationStore::setInt("MediaDialog.RTCP.FIR.Interval", 10);
  SAL::ConfigurationStore::setInt("MediaDialog.KeyFrameRestart", 100);
  UdpSink sink;
  ASSERT_TRUE(sink.start(48200));
  const std::string feedback = "a=rtcp-fb:* nack pli\r\n";
  constexpr int kRounds = 16;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string callId = "timers-" + std::to_string(round);
    // The frozen-picture check is armed at the start, for 6 s of the clock.
    const int64_t frozenDue = m_timers->now() + 6000;
    ASSERT_GT(answer(callId, 1, offer("1", sink.port(), feedback)), 0);
    SAL::SmartPtr<VideoMediaSession> session = video(callId);
    ASSERT_TRUE(session);
    testsupport::LogCapture requests("sip.media.session.video");
    session->onIdrNeeded();  // no key frame ever comes: the requests repeat
    // The timers fire on a thread of their own, the clock moving 5 ms a
    // step; the frozen-picture check runs from 6 s of the clock on.
    std::atomic<bool> stop{false};
    std::atomic<int64_t> clock{m_timers->now()};
    std::thread timerThread([&] {
      while (!stop.load()) {
        m_timers->fireDueTimers(m_timers->now() + 5);
        clock.store(m_timers->now());
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    // The teardown meets them at a different moment each round, around a
    // firing of the frozen-picture check (which arms itself again).
    const int64_t at = frozenDue + 500 * (round % 3) - 15 + 5 * (round % 4);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (clock.load() < at && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    const bool reached = clock.load() >= at;
    session->teardownMedia();
    stop.store(true);
    timerThread.join();
    ASSERT_TRUE(reached);
    EXPECT_GT(requests->count("Sending FIR RTCP"), 100);
    EXPECT_EQ(session->getState(), SIP::MediaSession::STATE_REMOVED);
    // None of the session's timers is left to fire.
    EXPECT_FALSE(armed(session->getFirTimer()));
    EXPECT_FALSE(armed(session->getFrozenTimer()));
    EXPECT_FALSE(armed(session->getKeyFrameRestartTimer()));
    const int32_t pending = m_timers->getTimerCount();
    m_timers->removeAll(session.get());
    EXPECT_EQ(m_timers->getTimerCount(), pending) << "a timer of the session outlived its teardown";
    // And the clock moving on runs nothing of it.
    testsupport::LogCapture videoLog("sip.media.session.video");
    advance(10000);
    EXPECT_EQ(videoLog->count("FIR"), 0);
  }
}

}  // namespace
}  // namespace mediatest
