#pragma once
// SIP::BandwidthController: adapts the outgoing H.264 video of one video
// media session to the network as the remote party's RTCP reports describe
// it. Either it steps the encoder's CRF, frame rate and filter level between
// a good-network and a bad-network rule ("MediaDialog.ControlAlgorithm" set),
// or it gathers windows of reports, decides whether the bandwidth is stable
// and raises or lowers a bit-rate factor that reopens the encoder (default).
// It acts only through the session's encoder operations.
//
// Threads: no lock. Reports arrive on the thread that delivers the video
// session's RTCP; start, reset and setStartLevel come from the video session
// (capture-format callback and configuration calls).
// Log channel "ua.bandwidth".
#include <cstdint>
#include <vector>

#include "SAL/OS/Mutex.h"
#include "SIP/UA/MediaSessions/MediaSessionTransportRTP.h"

namespace SIP {

class RTPMediaSession;

class BandwidthController : public CallHealthListener {
 public:
  typedef int64_t (*ClockFn)();

  // session: the video session's RTP media session; not referenced (the
  // session owns the controller).
  explicit BandwidthController(RTPMediaSession* session);
  ~BandwidthController() override = default;

  void reset();
  void start();
  void setStartLevel(float level);
  float getBitrateFactor() const { return m_bDisabled ? 0.0f : m_fFactor; }
  // Set by the video session on a PLI, FIR or H.264 NACK from the remote.
  void setLossFeedback(bool on) { m_nLossFeedback = on ? 1 : 0; }
  bool getLossFeedback() const { return m_nLossFeedback != 0; }
  bool isDisabled() const { return m_bDisabled; }
  // The upgrade step over its divisor (0 for a divisor of 0).
  float getCurrentStep() const { return m_nUpgradeDivisor == 0 ? 0.0f : m_fUpgradeStep / float(m_nUpgradeDivisor); }
  // The factor applied last (0 when disabled).
  float getLastFactor() const { return m_bDisabled ? 0.0f : m_fLastFactor; }
  // Milliseconds since the reference time; false when it is not set.
  bool getTimeSinceReference(int64_t& ms) const {
    if (m_referenceMs == 0) return false;
    ms = elapsedMs();
    return true;
  }
  // The clock in milliseconds (tests use a virtual one).
  void setClock(ClockFn clock) { m_clock = clock; }

  void reportRtcp(uint32_t averageBytesPerSecond, int32_t latencyCategory, int32_t lossCategory);

  // ---- SIP::CallHealthListener ----
  void onCallHealthRemote(const aString& media, int32_t latency, int32_t loss, int32_t one,
                          uint32_t bytesPerSecond) override;
  void onCallHealthLocal(const aString& media, int32_t latency, int32_t loss, int32_t one,
                         uint32_t bytesPerSecond) override;
  void onStreamStats(const aString& media, uint32_t rttMs, int32_t jitterMs, float fractionLost, uint32_t octets,
                     uint8_t local) override;
  void onNoPackets(const aString& media) override;
  void onVideoPacketLoss() override {}

 private:
  struct Report {
    uint32_t bandwidth;
    uint32_t loss;
    uint32_t latency;
  };

  int64_t elapsedMs() const { return m_clock() - m_referenceMs; }
  void controlReport(int64_t t, int32_t lossCategory);
  void factorReport(uint32_t averageBytesPerSecond, int32_t latencyCategory, int32_t lossCategory);
  bool calcBandwidth();
  void doSetNewBitrate(float factor);
  void doRemoveVideo();
  void readParameters();
  void applyParameters();

  RTPMediaSession* m_session;
  ClockFn m_clock;
  // A session's media may be torn down on two threads at once (a hang-up
  // and the dialog's end), each resetting the controller.
  SAL::Mutex m_resetLock;
  bool m_bDisabled = false;
  int64_t m_referenceMs = 0;

  // Configuration.
  int32_t m_nControlAlgorithm = 0;
  float m_fControlStartCrf = 35.0f;
  int32_t m_nControlStartFr = 2;
  int32_t m_nControlStartFilter = 900;
  uint32_t m_nReportsPerWindow = 4;
  int32_t m_nMinBandwidth = 96;
  int32_t m_nMaxBandwidth = 640;
  int32_t m_nMinUpgradeSpeed = 6;
  int32_t m_nQuants = 10;
  float m_fStartLevel = 1.0f;

  // Factor mode.
  std::vector<Report> m_reports;
  uint32_t m_nWriteIndex = 0;
  int32_t m_nQuant = -1;
  int32_t m_nLossCategory = 0;
  int32_t m_nLatencyCategory = 0;
  float m_fFactor = 1.0f;
  float m_fLastFactor = -1.0f;
  int32_t m_nUpgradeDivisor = 1;
  int32_t m_nFloorCount = 0;
  float m_fUpgradeStep = 0.05f;
  float m_fDowngradeStep1 = 0.07f;
  float m_fDowngradeStep2 = 0.15f;
  float m_fQuantSize = 0.0f;

  // Control mode.
  float m_fCrf = 0.0f;
  int32_t m_nFrameRate = 0;
  int32_t m_nFilterLevel = 0;
  double m_dBestCrf = 28.0;
  double m_dWorstCrf = 35.0;
  double m_dStartCrf = 35.0;
  int32_t m_nGoodNetwork = 0;
  int32_t m_nBadNetwork = 0;
  uint8_t m_nLossFeedback = 0;
  int32_t m_nReportsWithoutFeedback = 0;
};

}  // namespace SIP
