// The bandwidth controller on a virtual clock against a session that records
// the encoder operations it is asked for: windows of remote reports raising
// and lowering the bit-rate factor, the floor and the ceiling, scattered
// windows, the encoder-parameter control by phase and network rule, and
// resets from two threads at once.
#include "SIP/UA/MediaSessions/BandwidthController.h"

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/UA/MediaSessions/RTPMediaSession.h"
#include "tests/support/LogCapture.h"

namespace {

using SIP::BandwidthController;

int64_t g_nowMs = 0;
int64_t virtualClock() { return g_nowMs; }

// Records the encoder operations; the encoder parameters it reports are the
// last ones set.
class RecordingSession : public SIP::RTPMediaSession {
 public:
  RecordingSession() : RTPMediaSession(nullptr, 0, false) {}
  aString getMediaType() override { return aString("video"); }
  aString getMediaName() override { return aString("video"); }
  void addLocalFormats(const SIP::SDPMediaDescription*) override {}
  SAL::SmartPtr<SAL::MediaSampleHandler> getRenderer() override { return {}; }
  void setCaptureSink(SAL::MediaSampleHandler*) override {}
  aString getRawFormat(SIP::Codec*, bool) override { return aString("H264/90000"); }
  void onMuteChanged(bool, int32_t) override {}
  void onAuxiliaryFlagChanged(bool, int32_t) override {}

  void reopenEncoder(float factor) override { reopened.push_back(factor); }
  void setFecOverhead(float fraction) override { fec.push_back(fraction); }
  void onPacketLossRemote(float fraction) override { losses.push_back(fraction); }
  void getInitialCrf(double& best, double& worst, double& start) override {
    best = 26.0;
    worst = 36.0;
    start = 30.0;
  }
  void setNewEncoderParam(int32_t frameRate, int32_t filterLevel, float crf) override {
    fr = frameRate;
    filter = filterLevel;
    this->crf = crf;
    ++sets;
  }
  void getNewEncoderParam(float& crfOut, int32_t& frameRate, int32_t& filterLevel) override {
    crfOut = crf;
    frameRate = fr;
    filterLevel = filter;
  }

  std::vector<float> reopened;
  std::vector<float> fec;
  std::vector<float> losses;
  float crf = 30.0f;
  int32_t fr = 15;
  int32_t filter = 300;
  int sets = 0;
};

class BandwidthControl : public ::testing::Test {
 protected:
  void SetUp() override {
    SAL::ConfigurationStore::clear();
    g_nowMs = 1000000;
    m_session.attach(new RecordingSession);
  }
  void TearDown() override {
    m_controller.clear();
    m_session.clear();
    SAL::ConfigurationStore::clear();
  }
  BandwidthController& make() {
    m_controller.attach(new BandwidthController(m_session.get()));
    m_controller->setClock(&virtualClock);
    return *m_controller;
  }
  // One window of the default four reports, one second apart; settled: five
  // seconds after the last applied change, so no report is dropped.
  void window(uint32_t bytesPerSecond, int32_t latency, int32_t loss, int reports = 4, bool settled = true) {
    if (settled) g_nowMs += 5000;
    for (int i = 0; i < reports; ++i) {
      g_nowMs += 1000;
      m_controller->onCallHealthRemote(aString("video"), latency, loss, 1, bytesPerSecond);
    }
  }

  SAL::SmartPtr<RecordingSession> m_session;
  SAL::SmartPtr<BandwidthController> m_controller;
};

constexpr uint32_t k256kbps = 256u << 7;  // bytes per second giving 256 kbit/s

TEST_F(BandwidthControl, WindowsRaiseAndLowerTheFactorAndApplyOnlyBigChanges) {
  struct Case {
    const char* name;
    double startLevel;
    std::vector<std::pair<int32_t, int32_t>> windows;  // {latency, loss} per window
    std::vector<float> applied;
    float factor;
  } cases[] = {
      {"first good window from 1.0 is applied", 1.0, {{0, 0}}, {1.05f}, 1.05f},
      {"from the H.264 start level", 0.5, {{0, 0}}, {0.55f}, 0.55f},
      // 1.05 applied, then 1.10 to 1.20 differ by less than 0.15 (single
      // precision puts 1.20 just below); 1.25 does not
      {"small steps wait", 1.0, {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}, {1.05f, 1.25f}, 1.25f},
      // category 1: -0.07 and the divisor 2; category 2 in latency: -0.15, divisor 4
      {"downgrades", 1.0, {{0, 0}, {0, 1}, {2, 0}}, {1.05f, 0.83f}, 0.83f},
      {"divisor slows upgrades", 1.0, {{0, 0}, {0, 1}, {0, 0}}, {1.05f}, 1.005f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SAL::ConfigurationStore::setDouble("MediaDialog.StartBwLevel", c.startLevel);
    make();
    for (const auto& w : c.windows) window(k256kbps, w.first, w.second);
    ASSERT_EQ(m_session->reopened.size(), c.applied.size());
    for (size_t i = 0; i < c.applied.size(); ++i) EXPECT_NEAR(m_session->reopened[i], c.applied[i], 1e-4);
    EXPECT_NEAR(m_controller->getBitrateFactor(), c.factor, 1e-4);
    m_session->reopened.clear();
  }
}

TEST_F(BandwidthControl, AnAppliedChangeDropsTheNextFiveSecondsOfReports) {
  testsupport::LogCapture log("ua.bandwidth");
  make();
  window(k256kbps, 0, 0);
  ASSERT_EQ(m_session->reopened.size(), 1u);
  // Four reports within five seconds of the change are dropped; the window
  // that follows needs four more.
  window(k256kbps, 0, 2, 4, false);
  EXPECT_TRUE(log.contains("less than 5 sec"));
  EXPECT_NEAR(m_controller->getBitrateFactor(), 1.05f, 1e-4);
  window(k256kbps, 0, 2, 3, false);
  EXPECT_NEAR(m_controller->getBitrateFactor(), 1.05f, 1e-4);
  window(k256kbps, 0, 2, 1, false);
  EXPECT_NEAR(m_controller->getBitrateFactor(), 0.90f, 1e-4);
}

TEST_F(BandwidthControl, TheFloorWarnsOnceAndTheCeilingIsAppliedOnce) {
  {
    // Three windows at the floor warn; a fourth does not warn again, and a
    // window above the floor starts the count anew.
    testsupport::LogCapture log("ua.bandwidth");
    SAL::ConfigurationStore::setDouble("MediaDialog.StartBwLevel", 0.3);
    make();
    for (int i = 0; i < 4; ++i) window(k256kbps, 0, 2);
    EXPECT_FLOAT_EQ(m_controller->getBitrateFactor(), 0.25f);
    EXPECT_TRUE(m_session->reopened.empty());
    EXPECT_EQ(log->countOf(SAL::LOG_WARN, "SHOULD REMOVE VIDEO HERE!"), 1);
    window(k256kbps, 0, 0);  // 0.25 + 0.05 / 6, applied against -1.0
    ASSERT_EQ(m_session->reopened.size(), 1u);
    EXPECT_NEAR(m_session->reopened[0], 0.25f + 0.05f / 6, 1e-5);
    g_nowMs += 5000;
    for (int i = 0; i < 2; ++i) window(k256kbps, 0, 2);
    EXPECT_EQ(log->count("SHOULD REMOVE VIDEO HERE!"), 1);
    window(k256kbps, 0, 2);
    EXPECT_EQ(log->count("SHOULD REMOVE VIDEO HERE!"), 2);
    m_session->reopened.clear();
  }
  SAL::ConfigurationStore::setDouble("MediaDialog.StartBwLevel", 1.9);
  SAL::ConfigurationStore::setDouble("MediaDialog.UpgradeStep", 0.3);
  make();
  for (int i = 0; i < 3; ++i) window(k256kbps, 0, 0);
  ASSERT_EQ(m_session->reopened.size(), 1u);
  EXPECT_FLOAT_EQ(m_session->reopened[0], 2.0f);
  EXPECT_FLOAT_EQ(m_controller->getBitrateFactor(), 2.0f);
}

TEST_F(BandwidthControl, ScatteredWindowsConcludeNothingAndQuantsFollowTheRange) {
  testsupport::LogCapture log("ua.bandwidth");
  make();
  // Deviation limit: 640 / 10 x 4 = 256 kbit/s summed over the window.
  const uint32_t scattered[] = {100u << 7, 400u << 7, 100u << 7, 400u << 7};
  for (uint32_t bps : scattered) {
    g_nowMs += 1000;
    m_controller->onCallHealthRemote(aString("video"), 0, 0, 1, bps);
  }
  EXPECT_TRUE(log.contains("Cannot reach a conclusion about bandwidth"));
  EXPECT_TRUE(m_session->reopened.empty());
  window(1000u << 7, 0, 0);
  EXPECT_TRUE(log.contains("AVG-BW=1000 kbps CURRENT-BW=9 PKT-LOSS-CAT=0 LATENCY-CAT=0"));
  window(50u << 7, 0, 1, 4);  // loss score 4 < N + 2: category 1
  window(368u << 7, 1, 2, 4);  // loss score 12: category 2; latency 4: category 2
  EXPECT_TRUE(log.contains("AVG-BW=50 kbps CURRENT-BW=0 PKT-LOSS-CAT=1 LATENCY-CAT=0"));
  EXPECT_TRUE(log.contains("AVG-BW=368 kbps CURRENT-BW=5 PKT-LOSS-CAT=2 LATENCY-CAT=2"));
}

TEST_F(BandwidthControl, ResetsFromTwoThreadsAtOnceLeaveTheStartState) {
  // A video session's media torn down by a hang-up and by the dialog's end
  // at once resets its controller on both threads; ThreadSanitizer reports
  // the two resets if they do not exclude each other.
  SAL::ConfigurationStore::setDouble("MediaDialog.StartBwLevel", 0.6);
  make();
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    // Away from the start: a lowered factor, a slower upgrade and half a
    // window of lossy reports.
    window(k256kbps, 0, 1);
    window(k256kbps, 0, 1, 2);
    ASSERT_LT(m_controller->getCurrentStep(), 0.05f);
    std::latch both(2);
    auto tearDown = [&] {
      both.arrive_and_wait();
      m_controller->reset();
    };
    std::thread hangUp(tearDown), dialogEnd(tearDown);
    hangUp.join();
    dialogEnd.join();
    ASSERT_FLOAT_EQ(m_controller->getBitrateFactor(), 0.6f);
    ASSERT_FLOAT_EQ(m_controller->getLastFactor(), -1.0f);
    ASSERT_FLOAT_EQ(m_controller->getCurrentStep(), 0.05f);
    // The next good window is a whole fresh one: one full upgrade step.
    window(k256kbps, 0, 0);
    ASSERT_NEAR(m_controller->getBitrateFactor(), 0.65f, 1e-5);
  }
}

TEST_F(BandwidthControl, ConfigurationLimitsAndDisabling) {
  {
    testsupport::LogCapture log("ua.bandwidth");
    SAL::ConfigurationStore::setInt("MediaDialog.NumRtcpForReliable", 1);
    make();
    EXPECT_TRUE(log.contains("Clamping MediaDialog.NumRtcpForReliable from 1 to 2"));
    window(k256kbps, 0, 0, 2);
    EXPECT_EQ(m_session->reopened.size(), 1u);
  }
  {
    // A negative count is a window of two as well, not a ring of billions.
    SAL::ConfigurationStore::setInt("MediaDialog.NumRtcpForReliable", -1);
    make();
    window(k256kbps, 0, 0, 2);
    EXPECT_EQ(m_session->reopened.size(), 2u);
  }
  SAL::ConfigurationStore::setInt("MediaDialog.NumRtcpForReliable", 4);
  SAL::ConfigurationStore::setInt("MediaDialog.NumBandwidthQuants", 0);
  make();
  EXPECT_TRUE(m_controller->isDisabled());
  EXPECT_EQ(m_controller->getBitrateFactor(), 0.0f);
  window(k256kbps, 0, 0, 8);
  EXPECT_EQ(m_session->reopened.size(), 2u);
}

TEST_F(BandwidthControl, StreamStatsSetTheFecOverheadAndReportLoss) {
  SAL::ConfigurationStore::setInt("MediaDialog.ControlAlgorithm", 1);
  make();
  m_controller->start();
  m_session->fec.clear();
  m_controller->onStreamStats(aString("video"), 20, 1, 0.0f, 100, 1);  // local: ignored
  g_nowMs += 1000;
  m_controller->onStreamStats(aString("video"), 20, 1, 0.0f, 100, 0);  // early and lossless
  g_nowMs += 5000;
  m_controller->onStreamStats(aString("video"), 20, 1, 0.0f, 100, 0);
  m_controller->onStreamStats(aString("video"), 20, 1, 0.25f, 100, 0);
  EXPECT_EQ(m_session->fec, (std::vector<float>{0.03f, 0.0f, 0.25f}));
  EXPECT_EQ(m_session->losses, (std::vector<float>{0.25f}));
}

TEST_F(BandwidthControl, ControlModeSetsStartValuesByPhase) {
  SAL::ConfigurationStore::setInt("MediaDialog.ControlAlgorithm", 1);
  SAL::ConfigurationStore::setDouble("MediaDialog.StartBwLevel", 0.5);
  make();
  const int64_t t0 = g_nowMs;
  m_controller->start();
  EXPECT_EQ(m_session->fec, (std::vector<float>{0.99f}));
  EXPECT_EQ(m_session->fr, 2);
  EXPECT_EQ(m_session->filter, 900);
  EXPECT_FLOAT_EQ(m_session->crf, 35.0f);
  struct Step {
    int64_t at;
    int32_t loss;
    float fec;
    int32_t fr, filter;
    float crf;
  } steps[] = {
      {500, 1, 0.99f, 2, 900, 35.0f},     // first second: start values again
      {1200, 0, 0.03f, 2, 900, 35.0f},    // between phases
      {1600, 1, 0.99f, 2, 900, 35.0f},    // loss at 1.6 s: "less than 3 sec"
      {2000, 0, 0.03f, 15, 300, 28.5f},   // 26 + (36 - 26) x 0.25
      {2800, 0, 0.03f, 15, 300, 28.5f},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at);
    g_nowMs = t0 + s.at;
    m_session->fec.clear();
    m_controller->onCallHealthRemote(aString("video"), 0, s.loss, 1, k256kbps);
    EXPECT_EQ(m_session->fec, (std::vector<float>{s.fec}));
    EXPECT_EQ(m_session->fr, s.fr);
    EXPECT_EQ(m_session->filter, s.filter);
    EXPECT_FLOAT_EQ(m_session->crf, s.crf);
  }
}

TEST_F(BandwidthControl, ControlModeStepsBetweenGoodAndBadNetworkRules) {
  SAL::ConfigurationStore::setInt("MediaDialog.ControlAlgorithm", 1);
  struct Case {
    const char* name;
    float crf;
    int32_t fr, filter;
    bool bad;  // reports of loss category 2 with loss feedback, else lossless reports
    float wantCrf;
    int32_t wantFr, wantFilter;
  } cases[] = {
      {"good: filter down", 30.0f, 10, 900, false, 30.0f, 10, 600},
      {"good: CRF down", 30.0f, 15, 300, false, 29.0f, 15, 600},
      {"good: frame rate up", 28.0f, 10, 300, false, 28.0f, 11, 300},
      {"good: nothing left", 28.0f, 15, 300, false, 28.0f, 15, 300},
      {"bad: filter up", 30.0f, 15, 300, true, 30.0f, 15, 700},
      {"bad: frame rate down", 30.0f, 10, 900, true, 30.0f, 7, 900},
      {"bad: 4 to 3", 30.0f, 4, 900, true, 30.0f, 3, 900},
      {"bad: 3 to 2", 30.0f, 3, 900, true, 30.0f, 2, 900},
      {"bad: CRF up", 30.0f, 2, 900, true, 31.0f, 2, 300},
      {"bad: filter 600 changes nothing", 30.0f, 3, 600, true, 30.0f, 3, 600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make();  // reference time 0: every report is past the start phases
    m_session->crf = c.crf;
    m_session->fr = c.fr;
    m_session->filter = c.filter;
    m_session->sets = 0;
    if (c.bad) {
      m_controller->setLossFeedback(true);
      m_controller->onCallHealthRemote(aString("video"), 0, 2, 1, k256kbps);
      EXPECT_FALSE(m_controller->getLossFeedback()) << "the bad rule clears the flag";
    } else {
      for (int i = 0; i < 4; ++i) m_controller->onCallHealthRemote(aString("video"), 0, 0, 1, k256kbps);
    }
    EXPECT_FLOAT_EQ(m_session->crf, c.wantCrf);
    EXPECT_EQ(m_session->fr, c.wantFr);
    EXPECT_EQ(m_session->filter, c.wantFilter);
    const bool changed = c.wantCrf != c.crf || c.wantFr != c.fr || c.wantFilter != c.filter;
    EXPECT_EQ(m_session->sets, changed ? 1 : 0);
  }
}

TEST_F(BandwidthControl, ControlModeLossWithoutFeedbackCountsAsGoodAfterThreeReports) {
  testsupport::LogCapture log("ua.bandwidth");
  SAL::ConfigurationStore::setInt("MediaDialog.ControlAlgorithm", 1);
  make();
  m_session->filter = 900;
  m_session->fr = 10;
  // Loss without PLI/FIR/NACK: twice "Null", the third counts as good, so
  // the fourth good report (the twelfth) applies the good rule.
  for (int i = 0; i < 2; ++i) m_controller->onCallHealthRemote(aString("video"), 0, 1, 1, k256kbps);
  EXPECT_EQ(log.appender->count("packet loss reported is Null"), 2);
  for (int i = 0; i < 9; ++i) m_controller->onCallHealthRemote(aString("video"), 0, 1, 1, k256kbps);
  EXPECT_EQ(m_session->sets, 0);
  m_controller->onCallHealthRemote(aString("video"), 0, 1, 1, k256kbps);
  EXPECT_EQ(m_session->filter, 600);
  EXPECT_EQ(log.appender->count("packet loss reported is Null"), 8);
}

}  // namespace
