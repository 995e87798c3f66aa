// The bandwidth controller of a video media session.
#include "SIP/UA/MediaSessions/BandwidthController.h"

#include <cmath>

#include "SAL/Log/LogChannel.h"
#include "SAL/OS/Time.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/UA/MediaSessions/RTPMediaSession.h"

// Turns received RTCP figures into encoder settings for one video session. Remote call-health
// reports enter reportRtcp, which takes one of two paths: controlReport moves CRF, frame rate and
// filter level in small steps, while factorReport fills a window, lets calcBandwidth judge it and
// scales a bit-rate factor. Stream statistics go a separate way, to the FEC overhead and the
// session's loss callback. All of them measure time from m_referenceMs, which start() sets in
// control mode and doSetNewBitrate renews.
SAL_LOG_CHANNEL(getLog, "ua.bandwidth")

namespace SIP {

namespace {

int64_t wallClock() { return SAL::Time::currentTimeMs(); }

int32_t configInt(const char* key, int32_t fallback) { return SAL::ConfigurationStore::getInt(key, fallback); }
float configFloat(const char* key, double fallback) {
  return float(SAL::ConfigurationStore::getDouble(key, fallback));
}

}  // namespace

// With the defaults a quant is (640 - 96) / 10 = 54.4 kbps wide. A quant count of zero or less
// disables the controller: no window is allocated, and reportRtcp returns before factorReport
// could index the empty vector.
BandwidthController::BandwidthController(RTPMediaSession* session) : m_session(session), m_clock(&wallClock) {
  SAL_LOG_INFO(getLog, "");
  m_nControlAlgorithm = configInt("MediaDialog.ControlAlgorithm", 0);
  m_fControlStartCrf = configFloat("MediaDialog.ControlStartCRF", 35.0);
  m_nControlStartFr = configInt("MediaDialog.ControlStartFR", 2);
  m_nControlStartFilter = configInt("MediaDialog.ControlStartFilter", 900);
  // Fewer than two reports make no window; a negative value is no huge
  // ring either.
  const int32_t perWindow = configInt("MediaDialog.NumRtcpForReliable", 4);
  if (perWindow < 2) {
    SAL_LOG_WARN(getLog, "Clamping MediaDialog.NumRtcpForReliable from %d to %d", perWindow, 2);
    m_nReportsPerWindow = 2;
  } else {
    m_nReportsPerWindow = uint32_t(perWindow);
  }
  m_nMinBandwidth = configInt("MediaDialog.MinBandwidth", 96);
  m_nMaxBandwidth = configInt("MediaDialog.MaxBandwidth", 640);
  m_nMinUpgradeSpeed = configInt("MediaDialog.MinUpgradeSpeed", 6);
  m_nQuants = configInt("MediaDialog.NumBandwidthQuants", 10);
  m_fStartLevel = configFloat("MediaDialog.StartBwLevel", 1.0);
  SAL_LOG_INFO(getLog, "%s", m_nControlAlgorithm ? "control Algorithm is on" : "control Algorithm is off");
  if (m_nQuants > 0) {
    m_fQuantSize = float(m_nMaxBandwidth - m_nMinBandwidth) / float(m_nQuants);
    m_reports.assign(m_nReportsPerWindow, Report{0, 0, 0});
    reset();
  } else {
    m_bDisabled = true;
  }
}

// Reads the step sizes and CRF limits again, while the window size and bandwidth range stay as
// constructed. Clearing the write index drops a half-filled window.
void BandwidthController::reset() {
  SAL::MutexLock lock(m_resetLock);
  m_nWriteIndex = 0;
  m_nFloorCount = 0;
  m_nQuant = -1;
  m_nLossCategory = 0;
  m_fUpgradeStep = configFloat("MediaDialog.UpgradeStep", 0.05);
  m_nUpgradeDivisor = configInt("MediaDialog.UpgradeSpeed", 1);
  m_fDowngradeStep1 = configFloat("MediaDialog.DowngradeStep1", 0.07);
  m_fDowngradeStep2 = configFloat("MediaDialog.DowngradeStep2", 0.15);
  m_dBestCrf = SAL::ConfigurationStore::getDouble("codec.h264.rf.best", 28.0);
  m_dWorstCrf = SAL::ConfigurationStore::getDouble("codec.h264.rf.worst", 35.0);
  // Factors are at least 0.25 once limited, so the first conclusive window above the floor passes
  // the 0.15 test in factorReport and reopens the encoder.
  m_fLastFactor = -1.0f;
  m_fFactor = m_fStartLevel;
  SAL_LOG_INFO(getLog, "Starting at %.2f", double(m_fFactor));
}

void BandwidthController::setStartLevel(float level) {
  m_fStartLevel = level;
  reset();
}

void BandwidthController::readParameters() {
  if (m_session) m_session->getNewEncoderParam(m_fCrf, m_nFrameRate, m_nFilterLevel);
}

// In factor mode this returns before the reference time is set, so elapsedMs() is the clock's raw
// value until the first doSetNewBitrate.
void BandwidthController::start() {
  if (!m_nControlAlgorithm || !m_session) return;
  m_referenceMs = m_clock();
  m_session->setFecOverhead(0.99f);
  readParameters();
  SAL_LOG_INFO(getLog, "CRF is %f ,  Frame-Rate is %d ,and  Filter level is %d", double(m_fCrf), m_nFrameRate,
               m_nFilterLevel);
  m_session->setNewEncoderParam(m_nControlStartFr, m_nControlStartFilter, m_fControlStartCrf);
  readParameters();
  SAL_LOG_INFO(getLog, "CRF changed to %f ,  Frame-Rate changed to %d ,and  Filter level changed to %d",
               double(m_fCrf), m_nFrameRate, m_nFilterLevel);
}

void BandwidthController::onCallHealthRemote(const aString& media, int32_t latency, int32_t loss, int32_t one,
                                             uint32_t bytesPerSecond) {
  (void)media;
  (void)one;
  reportRtcp(bytesPerSecond, latency, loss);
}

void BandwidthController::onCallHealthLocal(const aString& media, int32_t latency, int32_t loss, int32_t one,
                                            uint32_t bytesPerSecond) {
  (void)media;
  (void)latency;
  (void)loss;
  (void)one;
  (void)bytesPerSecond;
}

void BandwidthController::onNoPackets(const aString& media) { (void)media; }

void BandwidthController::onStreamStats(const aString& media, uint32_t rttMs, int32_t jitterMs, float fractionLost,
                                        uint32_t octets, uint8_t local) {
  (void)media;
  (void)rttMs;
  (void)jitterMs;
  (void)octets;
  if (local != 0 || !m_session) return;
  if (fractionLost > 0) m_session->onPacketLossRemote(fractionLost);
  if (fractionLost == 0 && elapsedMs() < 5000) {
    m_session->setFecOverhead(0.03f);
    return;
  }
  if (fractionLost >= 0) m_session->setFecOverhead(fractionLost);
}

void BandwidthController::reportRtcp(uint32_t averageBytesPerSecond, int32_t latencyCategory, int32_t lossCategory) {
  if (m_bDisabled) return;
  if (m_nControlAlgorithm)
    controlReport(elapsedMs(), lossCategory);
  else
    factorReport(averageBytesPerSecond, latencyCategory, lossCategory);
}

// ---- encoder-parameter control ----

void BandwidthController::applyParameters() {
  SAL_LOG_INFO(getLog, "CRF is going to set to %f ,Frame-Rate is going to set to %d ,Filter level is going to set to %d",
               double(m_fCrf), m_nFrameRate, m_nFilterLevel);
  m_session->setNewEncoderParam(m_nFrameRate, m_nFilterLevel, m_fCrf);
  readParameters();
  SAL_LOG_INFO(getLog, "CRF was set to %f ,Frame-Rate was set to %d ,Filter level was set to %d", double(m_fCrf),
               m_nFrameRate, m_nFilterLevel);
}

// Works in phases of t, the milliseconds since the reference time. Below 1000 each report applies
// the start values again. Up to 3000 only the FEC overhead changes, except that a clean report
// from 1501 to 2499 raises the picture to 15 frames. After that the good and bad counters decide.
void BandwidthController::controlReport(int64_t t, int32_t lossCategory) {
  if (!m_session) return;
  if (t < 1000) {
    m_session->setFecOverhead(0.99f);
    readParameters();
    SAL_LOG_INFO(getLog, "less than 1 sec: CRF is %f ,  Frame-Rate is %d ,and  Filter level is %d", double(m_fCrf),
                 m_nFrameRate, m_nFilterLevel);
    m_session->setNewEncoderParam(m_nControlStartFr, m_nControlStartFilter, m_fControlStartCrf);
    readParameters();
    SAL_LOG_INFO(getLog,
                 "less than 1 sec: CRF changed to %f ,  Frame-Rate changed to %d ,and  Filter level changed to %d",
                 double(m_fCrf), m_nFrameRate, m_nFilterLevel);
    return;
  }
  if (t >= 1501 && t <= 2499 && lossCategory == 0) {
    m_session->getInitialCrf(m_dBestCrf, m_dWorstCrf, m_dStartCrf);
    SAL_LOG_INFO(getLog, "less than 2.5 sec: best_CRF is %f,  worst_CRF is %f, and start_CRF is %f", m_dBestCrf,
                 m_dWorstCrf, m_dStartCrf);
    m_session->setFecOverhead(0.03f);
    // Replaces whatever getInitialCrf left in m_dStartCrf. Start level 0 gives the best CRF and 2
    // the worst; level 1 between 28 and 35 gives 31.5.
    m_dStartCrf = m_dBestCrf + (m_dWorstCrf - m_dBestCrf) * (double(m_fStartLevel) * 0.5);
    m_session->setNewEncoderParam(15, 300, float(m_dStartCrf));
    readParameters();
    SAL_LOG_INFO(getLog,
                 "less than 2.5 sec: CRF changed to %f ,  Frame-Rate changed to %d ,and  Filter level changed to %d",
                 double(m_fCrf), m_nFrameRate, m_nFilterLevel);
    return;
  }
  if (t < 3000) {
    SAL_LOG_INFO(getLog, "less than 3 sec");
    m_session->setFecOverhead(lossCategory != 0 ? 0.99f : 0.03f);
    return;
  }

  if (!m_nLossFeedback) ++m_nReportsWithoutFeedback;
  readParameters();
  // Loss without feedback from the remote is not acted on at once: two such reports in a row
  // change neither network counter, and the third counts as a good one.
  if (lossCategory == 0 || m_nReportsWithoutFeedback > 2) {
    m_nReportsWithoutFeedback = 0;
    if (m_nGoodNetwork < 4) ++m_nGoodNetwork;
    if (m_nBadNetwork > 0) --m_nBadNetwork;
  } else if (lossCategory == 1 && m_nLossFeedback) {
    // From zero, two reports of category 1 (3 + 3) or one of category 2 reach the threshold of 6
    // below. Adding only while under 7 keeps the counter at 12 or less.
    if (m_nBadNetwork < 7) m_nBadNetwork += 3;
    if (m_nGoodNetwork >= 0) --m_nGoodNetwork;
  } else if (lossCategory == 2 && m_nLossFeedback) {
    if (m_nBadNetwork < 7) m_nBadNetwork += 6;
    if (m_nGoodNetwork >= 0) m_nGoodNetwork -= 2;
  } else {
    SAL_LOG_INFO(getLog, "packet loss reported is Null");
    return;
  }

  if (m_nGoodNetwork > 3 && m_nBadNetwork <= 0) {
    SAL_LOG_INFO(getLog, "We are in good network section. good_Network is %d and bad_network is %d", m_nGoodNetwork,
                 m_nBadNetwork);
    m_nGoodNetwork = 2;
    if (m_nBadNetwork > 0) --m_nBadNetwork;
    // One step per pass. From CRF 31.5, filter 300 and 15 frames, if the session keeps the values
    // given, the steps are CRF 30.5 with filter 600, filter 300, then CRF 29.5 with filter 600.
    if (m_nFilterLevel > 400 && m_nFrameRate < 16) {
      m_nFilterLevel -= 300;
    } else if (double(m_fCrf) > m_dBestCrf) {
      m_fCrf -= 1.0f;
      m_nFilterLevel = 600;
    } else if (m_nFrameRate < 15) {
      ++m_nFrameRate;
    } else {
      return;
    }
    applyParameters();
    return;
  }

  if (m_nBadNetwork >= 6 && m_nLossFeedback) {
    m_nReportsWithoutFeedback = 0;
    // Uses up the feedback: another step down needs a new PLI, FIR or NACK, even if the bad
    // counter stays at 6 or more.
    m_nLossFeedback = 0;
    SAL_LOG_INFO(getLog, "We are in bad network section. good_Network is %d and bad_network is %d", m_nGoodNetwork,
                 m_nBadNetwork);
    // From filter 300 and 15 frames the steps are filter 700, then 12, 9, 6, 3 and 2 frames. Next
    // CRF rises by 1 with the filter back at 300, while CRF is below the worst value.
    if (m_nFilterLevel < 600 && !(double(m_fCrf) > m_dWorstCrf)) {
      m_nFilterLevel += 400;
    } else if (m_nFilterLevel > 600 && m_nFrameRate > 4) {
      m_nFrameRate -= 3;
    } else if (m_nFilterLevel > 600 && m_nFrameRate == 4) {
      m_nFrameRate = 3;
    } else if (m_nFilterLevel > 600 && m_nFrameRate == 3) {
      m_nFrameRate = 2;
    } else if (double(m_fCrf) < m_dWorstCrf && m_nFrameRate < 3) {
      m_fCrf += 1.0f;
      m_nFilterLevel = 300;
    } else {
      return;
    }
    applyParameters();
  }
}

// ---- bit-rate factor adaptation ----

void BandwidthController::factorReport(uint32_t averageBytesPerSecond, int32_t latencyCategory,
                                       int32_t lossCategory) {
  if (elapsedMs() < 5000) {
    SAL_LOG_INFO(getLog, "less than 5 sec");
    return;
  }
  // A shift by 7 is times 8 over 1024, so 64000 bytes per second give 500 kbps. A negative
  // category turns into a large unsigned value, which calcBandwidth scores as 0.
  m_reports[m_nWriteIndex] = Report{averageBytesPerSecond >> 7, uint32_t(lossCategory), uint32_t(latencyCategory)};
  if (++m_nWriteIndex < m_nReportsPerWindow) return;
  m_nWriteIndex = 0;
  if (!calcBandwidth()) return;

  if (m_nLossCategory == 0 && m_nLatencyCategory == 0) {
    // Windows with loss or latency raise the divisor, and no clean window lowers it, so recovery
    // slows: with step 0.05, one category 1 window takes the divisor from 1 to 2 and the next
    // clean window adds 0.025.
    m_fFactor += m_fUpgradeStep / float(m_nUpgradeDivisor);
  } else {
    if (m_nLossCategory == 1 || m_nLatencyCategory == 1) {
      m_fFactor -= m_fDowngradeStep1;
      m_nUpgradeDivisor += 1;
    } else if (m_nLossCategory == 2 || m_nLatencyCategory == 2) {
      m_fFactor -= m_fDowngradeStep2;
      m_nUpgradeDivisor += 2;
    }
    if (m_nUpgradeDivisor > m_nMinUpgradeSpeed) m_nUpgradeDivisor = m_nMinUpgradeSpeed;
  }

  if (m_fFactor < 0.25f) {
    m_fFactor = 0.25f;
    // The test for exactly 3 makes the call happen once per stay at the floor. Inconclusive
    // windows are not counted, and the encoder is not reopened in this branch.
    if (++m_nFloorCount == 3) doRemoveVideo();
  } else if (m_fFactor >= 2.0f) {
    m_fFactor = 2.0f;
    if (m_fLastFactor < 2.0f) doSetNewBitrate(2.0f);
    m_nFloorCount = 0;
  } else {
    if (std::fabs(m_fFactor - m_fLastFactor) >= 0.15f) doSetNewBitrate(m_fFactor);
    m_nFloorCount = 0;
  }
}

bool BandwidthController::calcBandwidth() {
  const uint32_t n = m_nReportsPerWindow;
  uint64_t sum = 0;
  uint32_t lossScore = 0;
  uint32_t latencyScore = 0;
  for (const Report& r : m_reports) {
    sum += r.bandwidth;
    lossScore += r.loss == 1 ? 1 : r.loss == 2 ? 3 : 0;
    latencyScore += r.latency == 1 ? 1 : r.latency == 2 ? 2 : 0;
  }
  const uint32_t average = uint32_t(sum / n);
  uint64_t deviation = 0;
  for (const Report& r : m_reports) deviation += r.bandwidth > average ? r.bandwidth - average : average - r.bandwidth;
  // With four reports a loss score of 1 to 5 is category 1 and 6 or more is category 2, so two
  // reports of loss 2 are enough. For latency a score of 2 is already category 2.
  m_nLossCategory = lossScore == 0 ? 0 : lossScore < n + 2 ? 1 : 2;
  m_nLatencyCategory = latencyScore == 0 ? 0 : latencyScore == 1 ? 1 : 2;
  // The deviations may average a tenth of the maximum. With 640 and four reports the limit is 256,
  // so 400, 400, 600, 600 (average 500, deviation 400) is inconclusive.
  const int64_t limit = int64_t(m_nMaxBandwidth / 10) * int64_t(n);
  if (int64_t(deviation) > limit) {
    SAL_LOG_INFO(getLog, "Cannot reach a conclusion about bandwidth");
    return false;
  }
  if (int64_t(average) > m_nMaxBandwidth) {
    m_nQuant = m_nQuants - 1;
  } else if (int64_t(average) < m_nMinBandwidth) {
    m_nQuant = 0;
  } else if (m_nMaxBandwidth > m_nMinBandwidth) {
    m_nQuant = int32_t(std::trunc(double(int64_t(average) - m_nMinBandwidth) * m_nQuants /
                                      double(m_nMaxBandwidth - m_nMinBandwidth) +
                                  0.5));
  } else {
    m_nQuant = 0;  // an empty range has a single quant
  }
  SAL_LOG_INFO(getLog, "AVG-BW=%u kbps CURRENT-BW=%d PKT-LOSS-CAT=%d LATENCY-CAT=%d", average, m_nQuant,
               m_nLossCategory, m_nLatencyCategory);
  return true;
}

void BandwidthController::doSetNewBitrate(float factor) {
  SAL_LOG_INFO(getLog, "SET BITRATE TO x%.2f", double(factor));
  if (m_session) m_session->reopenEncoder(factor);
  // Restarts the five-second hold in which factorReport skips reports, as these could still
  // describe the old rate.
  m_referenceMs = m_clock();
  m_fLastFactor = factor;
}

void BandwidthController::doRemoveVideo() { SAL_LOG_WARN(getLog, "SHOULD REMOVE VIDEO HERE!"); }

}  // namespace SIP
