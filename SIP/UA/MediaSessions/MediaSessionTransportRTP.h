#pragma once
// SIP::MediaSessionTransportRTP: the transport of one RTP media session. It
// owns the session's RTP/RTCP object, binds its local ports, points it at
// the remote endpoints, composes the RTCP packets the session asks for
// (reports with SDES, generic NACK, PLI, the old FIR, TMMBR, TMMBN, BYE),
// turns remote and local RTCP statistics into call-health categories for
// its SIP::CallHealthListeners, and tells whether the remote side is still
// alive ("RTP.Timeout").
//
// Threads: the statistics callback runs on the RTP/RTCP object's receive
// thread ("RTP Receiver"); reports and feedback are sent from the session's
// timer thread and its receive path; listener calls go to a snapshot of the
// list and are never made under its lock. The NACK throttle and the
// call-health records have no lock of their own: each is touched by one
// thread only (the throttle by the senders of feedback, the remote record by
// the receive thread, the local record by the report sender).
// Log channel "sip.media.transport.rtp".
#include <atomic>
#include <cstdint>

#include "SAL/Containers/HandlerList.h"
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SAL/OS/Mutex.h"
#include "SAL/Utils/RateMeter.h"
#include "SIP/Codecs/RtpRtcpTransport.h"
#include "SIP/UA/MediaSessions/MediaSession.h"

namespace SIP {

// Call-health reports of one media stream; called on the RTP receive thread
// (remote reports) and on the thread that sends the session's reports (local
// reports, video loss).
class CallHealthListener : public virtual RefCounter {
 public:
  ~CallHealthListener() override = default;
  // Categories: 0 good, 1 high, 2 very high.
  virtual void onCallHealthRemote(const aString& media, int32_t latency, int32_t loss, int32_t one,
                                  uint32_t bytesPerSecond) = 0;
  virtual void onCallHealthLocal(const aString& media, int32_t latency, int32_t loss, int32_t one,
                                 uint32_t bytesPerSecond) = 0;
  virtual void onStreamStats(const aString& media, uint32_t rttMs, int32_t jitterMs, float fractionLost,
                             uint32_t octets, uint8_t local) {
    (void)media;
    (void)rttMs;
    (void)jitterMs;
    (void)fractionLost;
    (void)octets;
    (void)local;
  }
  virtual void onNoPackets(const aString& media) { (void)media; }
  virtual void onVideoPacketLoss() = 0;
};

class MediaSessionTransportRTP : public MediaSessionTransport, public RtcpReportHandler {
 public:
  typedef int64_t (*ClockFn)();

  // media: "audio", "video" or "application"; socketClass: the sockets'
  // traffic class (1024 media, 16384 emergency).
  MediaSessionTransportRTP(const char* media, int32_t socketClass);
  ~MediaSessionTransportRTP() override;

  // ---- the transport interface ----
  bool bindLocal(int32_t family, SIPStack* stack, MediaPortPool* ports, SAL::AbstractSocketQueue* queue) override;
  bool addToSDP(SDPMediaDescription& media, const SAL::Host& localHost) override;
  bool startTransport(const SAL::Host& remote, const SDPMediaDescription& media) override;
  void teardown() override;
  uint16_t getLocalPort() override;
  // ---- its own ----
  bool updateTransport(const SAL::Host& endpoint);
  bool updateTransport(const SAL::Host& rtp, const SAL::Host& rtcp);
  void setSQM(SAL::AbstractSocketQueue* queue);
  // Average remote and local bytes per second (0 below 1); whether either is not 0.
  bool getBitrates(uint32_t& remoteBytesPerSecond, uint32_t& localBytesPerSecond);
  // Interarrival jitter of a source in ms (-1 without clock rate).
  bool getJitterMs(uint32_t ssrc, int32_t& jitterMs);

  void setSrtpContext(SrtpContext* context);
  SAL::SmartPtr<SrtpContext> getSrtpContext() const { return m_srtp; }
  void enableIce();
  bool isIceEnabled() const { return m_bIce; }
  void setRecvClockRate(const aString& encodingName);
  void setSendClockRate(const aString& encodingName);
  int32_t getSendClockRate() const { return m_nSendClockRate; }
  // The clock rate of an encoding name ("H264/90000" gives 90000), 0 without "/".
  static int32_t clockRateOf(const aString& encodingName);

  void addListener(CallHealthListener* listener) { m_listeners.add(listener); }
  void removeListener(CallHealthListener* listener) { m_listeners.remove(listener); }

  // ---- RTCP ----
  void sendRtcpReport(uint32_t ssrc, uint32_t rtpTimestamp, int32_t direction);
  void sendRtcpGenericNack(uint32_t ssrc, uint16_t packetId, int32_t count);
  void sendRtcpPli(uint32_t ssrc);
  void sendRtcpByType(int32_t type, uint32_t ssrc);
  void sendRtcpTmmbr(uint32_t ssrc, uint32_t maxTotalBitrate, uint32_t overhead);
  void sendRtcpTmmbn(uint32_t ssrc, uint32_t maxTotalBitrate, uint32_t overhead);
  void sendRtcpBye(uint32_t ssrc);
  void notifyVideoPacketLoss();
  bool isAlive(uint32_t ssrc, int32_t direction);

  // The statistics of every processed remote report (receive thread).
  void onReportBlock(uint32_t ssrc, uint32_t rttMs, int32_t jitterMs, float fractionLost,
                     uint32_t octets) override;
  // A report block this transport sends about the remote source.
  void onSentReceiverReport(uint32_t remoteSsrc, const RTCPPacket::ReportBlock& block);

  // The RTP/RTCP object, or null once torn down; held by the caller, so a
  // tear-down on another thread cannot free it under a send.
  SAL::SmartPtr<RtpRtcpTransport> getRtpRtcp() const {
    SAL::MutexLock lock(m_rtpLock);
    return m_rtp;
  }
  const aString& getInstance() const { return m_instance; }
  const aString& getMediaName() const { return getMediaType(); }
  int32_t getSocketClass() const { return m_nSocketClass; }
  // Current latency and loss categories of the remote and local records.
  int32_t getRemoteLatency() const { return m_remote.latency; }
  int32_t getRemoteLoss() const { return m_remote.loss; }
  int32_t getLocalLoss() const { return m_local.loss; }
  // Test seam: the millisecond wall clock (default SAL::Time::currentTimeMs);
  // also handed to the RTP/RTCP object made afterwards.
  void setClock(ClockFn clock) {
    m_clock = clock;
    m_remote.lastTime = m_local.lastTime = now();
  }

 private:
  struct HealthRecord {
    SAL::SlidingWindow fractionLost;
    SAL::SlidingWindow rtt;
    SAL::SlidingWindow bytesPerSecond;
    uint32_t lastOctets = 0;
    int64_t lastTime = 0;
    // Written by the thread that takes the record's reports, read by the
    // report timer and the statistics too.
    std::atomic<int32_t> latency{0};
    std::atomic<int32_t> loss{0};
  };
  int64_t now() const { return m_clock(); }
  void initRecord(HealthRecord& record);
  // Rate sample; the window's average (0 below 1).
  uint32_t addRate(HealthRecord& record, uint32_t octets);
  void updateHealth(HealthRecord& record, float rttMs, float fractionLost);
  // The report of the remote source; false outside FoundOneSource.
  bool findOneSource(uint32_t& remoteSsrc);
  // SR (with SDES), report block, or both; false when nothing was built.
  bool buildReport(RTCPPacket& out, uint32_t ssrc, uint32_t remoteSsrc, uint32_t rtpTimestamp, bool senderReport,
                   bool reportBlock);
  void send(RTCPPacket& packet);

  int32_t m_nSocketClass;
  SAL::Handlers<CallHealthListener> m_listeners;
  // Replaced by bindLocal and cleared by teardown while the report timer,
  // the receive path and the session's senders use it: every use goes
  // through a held copy from getRtpRtcp().
  mutable SAL::Mutex m_rtpLock;
  SAL::SmartPtr<RtpRtcpTransport> m_rtp SAL_GUARDED_BY(m_rtpLock);
  aString m_instance;
  bool m_bIce = false;
  int64_t m_nLastEndpointUpdate = 0;
  int64_t m_nLastNackTime = 0;
  int32_t m_nLastNackPid = -1;
  HealthRecord m_remote;
  HealthRecord m_local;
  // The records' rate windows: sampled by the RTCP threads, read by the
  // statistics on the owner's thread.
  mutable SAL::Mutex m_rateLock;
  MediaPortPool* m_pPorts = nullptr;
  uint16_t m_nPoolPort = 0;
  SAL::SmartPtr<SrtpContext> m_srtp;
  int32_t m_nTimeout;
  int32_t m_nSendClockRate = 0;
  ClockFn m_clock;
  static std::atomic<uint32_t> s_instances;
};

typedef SAL::SmartPtr<MediaSessionTransportRTP> MediaSessionTransportRTPPtr;

}  // namespace SIP
