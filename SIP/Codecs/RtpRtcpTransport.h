#pragma once
// The pair of UDP sockets of one RTP media stream and what sits directly on
// them: the receive threading, the optional paced sender, SRTP/SRTCP of
// every packet, per-SSRC statistics in the manner of RFC 3550 appendix A
// (sequence validation, loss, interarrival jitter, LSR/DLSR), the round-trip
// time from incoming report blocks, and delivery of incoming packets to the
// handlers the media session installs. Also here: the RTP keep-alive.
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <utility>
#include <vector>

#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/OS/Host.h"
#include "SAL/OS/Mutex.h"
#include "SAL/OS/SocketQueue.h"
#include "SAL/OS/Thread.h"
#include "SAL/OS/TimerManager.h"
#include "SIP/Codecs/RTCPPacket.h"
#include "SIP/Codecs/RTPPacket.h"
#include "SIP/Codecs/SrtpContext.h"
#include "SIP/Codecs/UDPTransport.h"

namespace SIP {

class SDPMediaDescription;
class RTPPacker;

// The packer's outlet for RTP packets; called on the media pipeline's thread.
class RtpSender : public virtual SAL::RefCounter {
 public:
  virtual void sendPacket(RTPPacket& packet, int flags) = 0;
  virtual bool isRateControlled() = 0;
};

// Sends one RTCP packet; called on the media session's threads.
class RtcpSender : public virtual SAL::RefCounter {
 public:
  virtual void onPacket(RTCPPacket& packet, int flags) = 0;
};

// Incoming RTP after SRTP; called on the thread that reads the RTP socket.
class RtpPacketHandler : public virtual SAL::RefCounter {
 public:
  virtual void onRtpPacket(RTPPacket& packet) = 0;
};

// Incoming RTCP after SRTCP; called on the thread that reads the RTCP socket.
class RtcpPacketHandler : public virtual SAL::RefCounter {
 public:
  virtual void onRtcpPacket(RTCPPacket& packet) = 0;
};

// One call per incoming report block about a known source; called on the
// thread that reads the RTCP socket.
class RtcpReportHandler : public virtual SAL::RefCounter {
 public:
  virtual void onReportBlock(uint32_t ssrc, uint32_t rttMs, int32_t jitterMs, float fractionLost,
                             uint32_t octetsSent) = 0;
};

struct RtpSourceStats {
  uint32_t octetsSent = 0;
  uint32_t octetsReceived = 0;
  uint32_t packetsSent = 0;
  uint32_t packetsReceived = 0;
  uint32_t lsr = 0;
  uint64_t lastSrArrivalMs = 0;
  uint64_t lastReportMs = 0;
  uint32_t octetsSentAtLastReport = 0;
  uint32_t lastRtpTimestamp = 0;
  uint64_t lastArrivalMs = 0;
  int32_t probation = 0;
  uint16_t maxSeq = 0;
  uint32_t badSeq = 0;
  uint32_t cycles = 0;
  uint32_t baseSeq = 0;
  int32_t jitter = 0;
  uint32_t expectedPrior = 0;
  uint32_t receivedPrior = 0;
  uint32_t rtcpOctetsSent = 0;
  uint32_t rtcpPacketsSent = 0;
  uint64_t lastSrSentMs = 0;
  uint64_t lastBlocksSentMs = 0;
  uint64_t lastRtpSentMs = 0;
};

class RtpRtcpTransport : public RtpSender,
                         public RtcpSender,
                         public UdpPacketHandler<RTPPacket>,
                         public UdpPacketHandler<RTCPPacket> {
 public:
  enum : uint32_t {
    TMode_Thread = 2,
    TMode_DedicatedSQM = 4,
    TMode_SharedSQM = 8,
    TMode_Stun = 16,
    TMode_StunClassic = 32,
    TMode_MayPace = 64,
  };
  typedef int64_t (*ClockFn)();

  static void create(SAL::SmartPtr<RtpRtcpTransport>& out, SAL::Host::Type family, uint32_t flags,
                     uint32_t captureFlags);
  RtpRtcpTransport(SAL::Host::Type family, uint32_t flags, uint32_t captureFlags);
  ~RtpRtcpTransport() override;

  void setSrtpContext(SrtpContext* context);
  SAL::SmartPtr<SrtpContext> getSrtpContext();
  bool init(uint16_t port);
  void setSQM(SAL::AbstractSocketQueue* queue);
  void setRemoteAddress(const SAL::Host& host);
  bool isReady();
  void stop();

  // RTP sender
  void sendPacket(RTPPacket& packet, int flags) override;
  bool isRateControlled() override { return m_controlRate; }
  bool sendRTP(RTPPacket& packet);
  bool sendRTCP(RTCPPacket& packet);
  // RTCP sender
  void onPacket(RTCPPacket& packet, int flags) override;

  // Receive handlers of the two UDP transports.
  void onPacket(RTPPacket& packet) override { onRtpPacket(packet); }
  int preParse(const uint8_t* data, int length, const SAL::Host& source, RTPPacket& packet) override {
    return preParseRtp(data, length, source, packet);
  }
  void onPacket(RTCPPacket& packet) override { onRtcpPacket(packet); }
  int preParse(const uint8_t* data, int length, const SAL::Host& source, RTCPPacket& packet) override {
    return preParseRtcp(data, length, source, packet);
  }
  void onRtpPacket(RTPPacket& packet);
  int preParseRtp(const uint8_t* data, int length, const SAL::Host& source, RTPPacket& packet);
  void onRtcpPacket(RTCPPacket& packet);
  int preParseRtcp(const uint8_t* data, int length, const SAL::Host& source, RTCPPacket& packet);

  void setRtpHandler(RtpPacketHandler* h);
  void setRtcpHandler(RtcpPacketHandler* h);
  void setReportHandler(RtcpReportHandler* h);
  SAL::SmartPtr<RtpPacketHandler> getRtpHandler();
  SAL::SmartPtr<RtcpPacketHandler> getRtcpHandler();

  void setClockRate(int hz);
  int getClockRate();
  void setPacingClockRate(int hz) { m_pacingClockRate = hz; }
  int64_t msToTimestamp(int64_t ms);
  int64_t timestampToMs(int64_t ts);

  int findRemoteSource(uint32_t& ssrc);
  uint32_t getOctetsSent(uint32_t ssrc);
  uint32_t getPacketsSent(uint32_t ssrc);
  uint32_t getOctetsReceived(uint32_t ssrc);
  bool getJitterMs(uint32_t ssrc, int32_t& out);
  bool fillReportBlock(uint32_t ssrc, RTCPPacket::ReportBlock& out);
  bool getSourceTimes(uint32_t localSsrc, uint64_t& lastSrSent, uint64_t& remoteBlocksSent, uint64_t& lastRtpSent,
                      uint32_t remoteSsrc, uint64_t& remoteLastArrival);
  void getActivityTimes(uint32_t localSsrc, uint32_t remoteSsrc, uint64_t& lastRtpArrival, uint64_t& lastRtcpActivity);
  uint32_t getTimeSinceLastReceived(uint32_t ssrc);
  void getLastSendTimes(uint64_t& rtp, uint64_t& rtcp);
  // A copy of the record of ssrc; false when there is none.
  bool getSourceStats(uint32_t ssrc, RtpSourceStats& out);

  SAL::Host getRtpLocalAddress();
  SAL::Host getRtcpLocalAddress();
  SAL::Host getRtpRemoteAddress();
  SAL::Host getRtcpRemoteAddress();
  void setRtpRemoteAddress(const SAL::Host& host);
  void setRtcpRemoteAddress(const SAL::Host& host);
  SAL::SmartPtr<UdpTransport<RTPPacket>> getRtpTransport();
  SAL::SmartPtr<UdpTransport<RTCPPacket>> getRtcpTransport();
  void sendEmptyDatagrams();
  void setRtcpPortSkip(bool skip) { m_rtcpPlusTwo = skip; }
  uint32_t getFlags() const { return m_flags; }

  // Test seam: the millisecond clock of the statistics (default: the
  // process clock).
  void setClock(ClockFn clock) { m_clock = clock; }
  // The round-trip time of a report block, in ms (1 when not computable).
  uint32_t calculateRoundTripTimeInMS(const RTCPPacket::ReportBlock& block);

 private:
  int64_t now() const { return m_clock(); }
  void startRTPRTCPThread();
  static uint32_t receiverEntry(void* self);
  static uint32_t senderEntry(void* self);
  void receiver();
  void sender();
  void sendNow(RTPPacket& packet);
  // Protects and sends one RTCP packet, counting it on its source; false
  // when it could not be protected and was dropped.
  bool sendRtcpNow(RTCPPacket& packet);
  bool replayPending();
  void clearOtherSources(uint32_t ssrc);
  RtpSourceStats& sourceFor(uint32_t ssrc, bool& created);  // sourcesLock held

  SAL::Mutex m_handlerLock;  // guards m_rtpHandler, m_rtcpHandler, m_reportHandler
  SAL::SmartPtr<RtpPacketHandler> m_rtpHandler;
  SAL::SmartPtr<RtcpPacketHandler> m_rtcpHandler;
  SAL::SmartPtr<RtcpReportHandler> m_reportHandler;
  SAL::Event m_threadStarted;
  SAL::Mutex m_queueLock;  // guards both threads, m_sendQueue, m_stopping, m_dedicatedQueue
  SAL::Condition m_sendQueueNotEmpty;
  SAL::SmartPtr<SAL::Thread> m_receiverThread;
  SAL::SmartPtr<SAL::Thread> m_senderThread;
  int m_wakeFd = -1;  // wakes the receiver thread's wait
  SAL::SmartPtr<SAL::SocketQueuePoll> m_dedicatedQueue;
  bool m_rtcpPlusTwo = false;
  bool m_controlRate = false;
  std::atomic<bool> m_stopping{false};
  uint32_t m_flags;
  SAL::SmartPtr<UdpTransport<RTPPacket>> m_rtp;
  SAL::SmartPtr<UdpTransport<RTCPPacket>> m_rtcp;
  std::deque<RTPPacket> m_sendQueue;
  SAL::Mutex m_pendingLock;  // guards m_pending and m_srtp
  std::vector<std::pair<RTPPacket*, RTCPPacket*>> m_pending;  // owned copies held before a crypto tag exists
  SAL::SmartPtr<SrtpContext> m_srtp;
  std::atomic<int> m_clockRate{0};
  std::atomic<int> m_pacingClockRate{0};
  // Our own SSRC came back at least once (warned once).
  std::atomic<bool> m_ownSsrcReceived{false};
  SAL::Mutex m_sourcesLock;  // guards m_sources
  std::map<uint32_t, RtpSourceStats> m_sources;
  ClockFn m_clock;
};

// Sends RTP keep-alive packets through the packer when the stream was
// silent for the interval; its timer fires on the timer manager's thread.
class RTPRTCPKeepalive : public SAL::TimerHandler {
 public:
  static void create(SAL::SmartPtr<RTPRTCPKeepalive>& out, SAL::TimerManager* timerManager, RTPPacker* packer,
                     RtpRtcpTransport* transport, const SDPMediaDescription* media);
  RTPRTCPKeepalive(SAL::TimerManager* timerManager, RTPPacker* packer, RtpRtcpTransport* transport,
                   const SDPMediaDescription* media);
  ~RTPRTCPKeepalive() override;
  void setInterval(uint32_t ms) { m_intervalMs = ms; }
  void sendKeepAlive();
  void stop();
  void onTimer(uint64_t timerId, void* arg, const aString& timerName) override;

 private:
  SAL::Mutex m_lock;  // guards the three pointers
  SAL::SmartPtr<SAL::TimerManager> m_timerManager;
  SAL::SmartPtr<RTPPacker> m_packer;
  SAL::SmartPtr<RtpRtcpTransport> m_transport;
  SAL::TimerToken m_timer{"KEEPALIVE"};
  uint32_t m_intervalMs = 1500;
  int m_direction = 0;  // 0 sendrecv, 1 sendonly, 2 recvonly, 3 inactive (as seen from here)
};

}  // namespace SIP
