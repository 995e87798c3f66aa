// The RTP transport of a media session: ports, remote endpoints, RTCP
// composition, call health and liveness.
#include "SIP/UA/MediaSessions/MediaSessionTransportRTP.h"

#include <cmath>
#include <cstring>
#include <sys/time.h>

#include <vector>

#include "SAL/Log/Assert.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/OS/Time.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/UA/MediaSessions/MediaPortPool.h"

// Runs the network side of one RTP media session. bindLocal creates or reuses the RTP/RTCP object
// and its port pair, addToSDP advertises the ports and registers for statistics, startTransport
// and updateTransport set the remote endpoint, and teardown gives everything back. Methods work on
// a held copy of the shared object, so they find either a usable one or null after a tear-down.
// Outgoing reports pass through buildReport, which also feeds the local health record, while
// incoming ones feed the remote record through onReportBlock. Both records share addRate and
// updateHealth, whose results go to a snapshot of the listeners.
SAL_LOG_CHANNEL(getLog, "sip.media.transport.rtp")

namespace SIP {

using SAL::ConfigurationStore;

// The constructor takes this count plus one as the instance text, which buildReport puts into the
// SDES chunk; the first transport gets "1".
std::atomic<uint32_t> MediaSessionTransportRTP::s_instances{0};

namespace {

// Rates, round-trip times and losses are averaged over these last four seconds, so a single bad
// report fades out quickly.
constexpr int64_t kHealthWindowMs = 4000;
// For this long sendRtcpReport may leave out a report block that would carry no news.
constexpr int64_t kBlockRepeatMs = 60000;
constexpr int64_t kNackThrottleMs = 150;
// After updateTransport moves the endpoint, isAlive answers true for this long, which gives the
// new path time to deliver.
constexpr int64_t kEndpointGraceMs = 20000;
// Seconds from 1900, where NTP time starts, to 1970, where Unix time starts.
constexpr uint64_t kNtpUnixOffset = 2208988800ull;

int64_t wallClock() { return SAL::Time::currentTimeMs(); }

// The setting is read once, on the first call; a later change has no effect in the running
// process.
bool callHealthDebug() {
  static const bool on = ConfigurationStore::getInt("callhealth.debug", 0) != 0;
  return on;
}

// Averages are cut to whole bytes per second: 0.9 gives 0 and 1500.7 gives 1500. Callers hold
// m_rateLock, because the rate windows are read and written on different threads.
uint32_t averageOf(const SAL::SlidingWindow& window, int64_t now) {
  float average = 0;
  window.getAverage(average, now);
  return average < 1.0f ? 0u : uint32_t(average);
}

}  // namespace

// The clock must be set in the initializer list, because initRecord already calls now() in the
// body.
MediaSessionTransportRTP::MediaSessionTransportRTP(const char* media, int32_t socketClass)
    : MediaSessionTransport(media, KIND_RTP), m_nSocketClass(socketClass), m_clock(&wallClock) {
  m_nTimeout = ConfigurationStore::getInt("RTP.Timeout", 20000);
  m_instance = aString(int(s_instances.fetch_add(1) + 1));
  initRecord(m_remote);
  initRecord(m_local);
}

MediaSessionTransportRTP::~MediaSessionTransportRTP() {
  if (getRtpRtcp()) teardown();
}

// The start time makes the first rate sample count from here: 10000 octets reported two seconds
// later give 5000 bytes per second.
void MediaSessionTransportRTP::initRecord(HealthRecord& record) {
  record.fractionLost.setWindow(kHealthWindowMs);
  record.rtt.setWindow(kHealthWindowMs);
  record.bytesPerSecond.setWindow(kHealthWindowMs);
  record.lastTime = now();
}

bool MediaSessionTransportRTP::bindLocal(int32_t family, SIPStack* stack, MediaPortPool* ports,
                                         SAL::AbstractSocketQueue* queue) {
  (void)stack;
  // An object that is ready is kept; otherwise it is stopped and a new one is made with the clock
  // and SRTP context set so far.
  SAL::SmartPtr<RtpRtcpTransport> rtp = getRtpRtcp();
  if (!rtp || !rtp->isReady()) {
    uint32_t flags = ConfigurationStore::getInt("RTP.DedicatedSQM", 1) != 0 ? RtpRtcpTransport::TMode_DedicatedSQM
                                                                             : RtpRtcpTransport::TMode_SharedSQM;
    // The ICE flag is read only while an object is being created, so enableIce has to come before
    // bindLocal.
    if (m_bIce) flags |= RtpRtcpTransport::TMode_Stun;
    if (getMediaType().compareNoCase("audio") == 0) flags |= RtpRtcpTransport::TMode_MayPace;
    if (rtp) rtp->stop();
    RtpRtcpTransport::create(rtp, family == 2 ? SAL::Host::IPv6 : SAL::Host::IPv4, flags, uint32_t(m_nSocketClass));
    if (m_clock != &wallClock) rtp->setClock(m_clock);
    if (m_srtp) rtp->setSrtpContext(m_srtp.get());
    // Declared before the lock on purpose: locals are destroyed in reverse order, so the mutex is
    // free again before the last reference to the old object can go.
    SAL::SmartPtr<RtpRtcpTransport> replaced = rtp;
    SAL::MutexLock lock(m_rtpLock);
    replaced.swap(m_rtp);  // the old one is let go of after the lock
  }
  if (!ports) {
    if (!rtp->init(0)) {
      SAL_LOG_WARN(getLog, "Could not open the RTP and RTCP sockets");
      return false;
    }
  } else {
    // A pair of the range that another socket holds (its RTP or its RTCP
    // port) is passed over for the next one; the held pairs go back to the
    // range afterwards, so they serve again once they are free.
    std::vector<uint16_t> held;
    uint16_t port = 0;
    bool bound = false;
    // If 5000 is busy and 5002 opens, 5002 is kept and 5000 goes back after the loop. Returning
    // 5000 inside the loop could make takePort hand it out again and again.
    while (ports->takePort(port)) {
      if (rtp->init(port)) {
        bound = true;
        break;
      }
      SAL_LOG_WARN(getLog, "Could not open the RTP and RTCP sockets on port %d", int(port));
      held.push_back(port);
    }
    for (const uint16_t busy : held) ports->releasePort(busy);
    if (!bound) {
      SAL_LOG_WARN(getLog, "No port left in the %s port range", getMediaType().c_str());
      return false;
    }
    // Remembered so that teardown can return the pair. The pointer is not owning, so the pool must
    // live until then.
    m_pPorts = ports;
    m_nPoolPort = port;
  }
  if (queue) setSQM(queue);
  return true;
}

bool MediaSessionTransportRTP::addToSDP(SDPMediaDescription& media, const SAL::Host& localHost) {
  (void)localHost;
  SAL::SmartPtr<RtpRtcpTransport> rtp = getRtpRtcp();
  if (!rtp) return false;
  // Remote statistics reach onReportBlock only after this registration.
  rtp->setReportHandler(this);
  const uint16_t rtpPort = rtp->getRtpLocalAddress().getPort();
  const uint16_t rtcpPort = rtp->getRtcpLocalAddress().getPort();
  media.setPort(rtpPort);
  // An attribute from an earlier negotiation is removed first. It is written only when RTCP is not
  // on the port after RTP: 5000 and 5001 need none, 5000 and 5010 give "5010".
  media.removeAttribute("rtcp");
  if (rtcpPort != uint16_t(rtpPort + 1)) media.addAttribute("rtcp", aString(int(rtcpPort)).c_str());
  return rtpPort != 0;
}

// The address comes from the remote host and the port from the media description. An object that
// is not ready is only logged, but a host that is neither IPv4 nor IPv6 is refused.
bool MediaSessionTransportRTP::startTransport(const SAL::Host& remote, const SDPMediaDescription& media) {
  SAL::SmartPtr<RtpRtcpTransport> rtp = getRtpRtcp();
  if (!rtp) return false;
  if (!rtp->isReady()) SAL_LOG_WARN(getLog, "Assertion failed: transport->isReady()");
  if (remote.getType() != SAL::Host::IPv4 && remote.getType() != SAL::Host::IPv6) return false;
  SAL::Host endpoint(remote);
  endpoint.setPort(media.getPort());
  SAL_LOG_INFO(getLog, "Using remote endpoint %s", endpoint.toString().c_str());
  rtp->setRemoteAddress(endpoint);
  return true;
}

bool MediaSessionTransportRTP::updateTransport(const SAL::Host& endpoint) {
  SAL::SmartPtr<RtpRtcpTransport> rtp = getRtpRtcp();
  if (!rtp) return false;
  SAL_LOG_INFO(getLog, "Using remote endpoint %s", endpoint.toString().c_str());
  rtp->setRemoteAddress(endpoint);
  // Starts the grace period that isAlive honours; startTransport does not set it.
  m_nLastEndpointUpdate = now();
  return true;
}

bool MediaSessionTransportRTP::updateTransport(const SAL::Host& rtp, const SAL::Host& rtcp) {
  SAL::SmartPtr<RtpRtcpTransport> transport = getRtpRtcp();
  if (!transport) return false;
  SAL_LOG_INFO(getLog, "Using remote endpoint %s (RTP) and %s (RTCP)", rtp.toString().c_str(),
               rtcp.toString().c_str());
  transport->setRtpRemoteAddress(rtp);
  transport->setRtcpRemoteAddress(rtcp);
  m_nLastEndpointUpdate = now();
  return true;
}

// The object is moved out under the lock and stopped outside it, so other threads get null or keep
// their own reference. The port goes back only after the stop, or another session could be given a
// pair whose sockets are still open. A second call finds nothing left to stop or release.
void MediaSessionTransportRTP::teardown() {
  SAL_LOG_DEBUG(getLog, "");
  m_listeners.removeAll();
  SAL::SmartPtr<RtpRtcpTransport> rtp;
  {
    SAL::MutexLock lock(m_rtpLock);
    rtp.swap(m_rtp);
  }
  if (rtp) rtp->stop();
  if (m_pPorts) {
    m_pPorts->releasePort(m_nPoolPort);
    m_pPorts = nullptr;
    m_nPoolPort = 0;
  }
}

uint16_t MediaSessionTransportRTP::getLocalPort() {
  SAL::SmartPtr<RtpRtcpTransport> rtp = getRtpRtcp();
  return rtp ? rtp->getRtpLocalAddress().getPort() : 0;
}

void MediaSessionTransportRTP::setSQM(SAL::AbstractSocketQueue* queue) {
  SAL_LOG_INFO(getLog, "");
  if (SAL::SmartPtr<RtpRtcpTransport> rtp = getRtpRtcp()) rtp->setSQM(queue);
}

void MediaSessionTransportRTP::setSrtpContext(SrtpContext* context) {
  // Kept here as well, so that an object bindLocal makes later receives the same context.
  m_srtp = context;
  if (SAL::SmartPtr<RtpRtcpTransport> rtp = getRtpRtcp()) rtp->setSrtpContext(context);
}

void MediaSessionTransportRTP::enableIce() {
  if (ConfigurationStore::getInt("ICE.Enabled", 0) != 0) m_bIce = true;
}

// Reads the digits between the first slash and the next one or the end, so "opus/48000/2" gives
// 48000. Any other character there gives 0.
int32_t MediaSessionTransportRTP::clockRateOf(const aString& encodingName) {
  const char* text = encodingName.c_str();
  const char* slash = std::strchr(text, '/');
  if (!slash) return 0;
  int32_t rate = 0;
  for (const char* p = slash + 1; *p && *p != '/'; ++p) {
    if (*p < '0' || *p > '9') return 0;
    // Checked before multiplying: the largest value let through becomes 1000000009, which still
    // fits an int32_t.
    if (rate > 100000000) return 0;
    rate = rate * 10 + (*p - '0');
  }
  return rate;
}

void MediaSessionTransportRTP::setRecvClockRate(const aString& encodingName) {
  // The RTP/RTCP object empties its source table when the rate changes.
  if (SAL::SmartPtr<RtpRtcpTransport> rtp = getRtpRtcp()) rtp->setClockRate(clockRateOf(encodingName));
}

void MediaSessionTransportRTP::setSendClockRate(const aString& encodingName) {
  m_nSendClockRate = clockRateOf(encodingName);
}

bool MediaSessionTransportRTP::getBitrates(uint32_t& remoteBytesPerSecond, uint32_t& localBytesPerSecond) {
  const int64_t t = now();
  SAL::MutexLock lock(m_rateLock);
  remoteBytesPerSecond = averageOf(m_remote.bytesPerSecond, t);
  localBytesPerSecond = averageOf(m_local.bytesPerSecond, t);
  return remoteBytesPerSecond != 0 || localBytesPerSecond != 0;
}

bool MediaSessionTransportRTP::getJitterMs(uint32_t ssrc, int32_t& jitterMs) {
  SAL::SmartPtr<RtpRtcpTransport> rtp = getRtpRtcp();
  return rtp && rtp->getJitterMs(ssrc, jitterMs);
}

// ---------------------------------------------------------------------------
// Call health

uint32_t MediaSessionTransportRTP::addRate(HealthRecord& record, uint32_t octets) {
  const int64_t t = now();
  SAL::MutexLock lock(m_rateLock);
  const int64_t interval = t - record.lastTime;
  // A sample with no time between it and the previous one says nothing
  // about a rate (and would divide by zero).
  if (interval > 0) {
    // A count below the previous one started again (a restarted or new
    // source, our own counts restarted with a new clock rate): it is the
    // base of the next sample, not a rate of almost 2^32 bytes. A count
    // that wrapped past 2^32 is still a difference.
    const uint32_t added = octets - record.lastOctets;
    // From 1000 to 3500 octets in 500 ms is 5000 bytes per second. From 1000 down to 500 the
    // difference is negative as a signed number and is skipped. From 4294967000 to 200 across the
    // wrap it is 496 and counts.
    if (int32_t(added) >= 0) {
      const float rate = float(added) * 1000.0f / float(interval);
      record.bytesPerSecond.add(rate, t);
    }
    // The base moves even when the sample was skipped, but not when no time has passed; those
    // octets then fall into the next sample.
    record.lastOctets = octets;
    record.lastTime = t;
  }
  return averageOf(record.bytesPerSecond, t);
}

// Adds one sample to the windows and sets the categories from the averages, not from the sample
// itself. The windows are used without a lock, so a record must stay with one thread.
void MediaSessionTransportRTP::updateHealth(HealthRecord& record, float rttMs, float fractionLost) {
  const int64_t t = now();
  record.rtt.add(rttMs, t);
  record.fractionLost.add(fractionLost, t);
  float averageRtt = 0;
  float averageLoss = 0;
  record.rtt.getAverage(averageRtt, t);
  record.fractionLost.getAverage(averageLoss, t);
  const float lossPercent = std::fabs(averageLoss * 100.0f);
  const double latencyHigh = ConfigurationStore::getInt("CallHealth.LatencyHigh", 500);
  const double latencyVeryHigh = ConfigurationStore::getInt("CallHealth.LatencyVeryHigh", 1000);
  const double lossLow = ConfigurationStore::getInt("CallHealth.PacketLossLow", 2);
  const double lossHigh = ConfigurationStore::getInt("CallHealth.PacketLossHigh", 5);
  // A value equal to a limit belongs to the higher category. With the defaults, 499 ms gives 0,
  // 500 ms gives 1 and 1000 ms gives 2; a loss of 3% gives 1 and 5% gives 2.
  record.latency = averageRtt < latencyHigh ? 0 : (averageRtt < latencyVeryHigh ? 1 : 2);
  record.loss = lossPercent < lossLow ? 0 : (lossPercent < lossHigh ? 1 : 2);
}

void MediaSessionTransportRTP::onReportBlock(uint32_t ssrc, uint32_t rttMs, int32_t jitterMs, float fractionLost,
                                             uint32_t octets) {
  // The octets are a running total, which addRate turns into a rate. The shift in the log divides
  // by 128, so 16000 bytes per second show as 125 kbps.
  const uint32_t average = addRate(m_remote, octets);
  if (callHealthDebug()) {
    SAL_LOG_DEBUG(getLog, "RTP Remote Stats (%s) SSRC=%08x RTT=%u ms IAJ=%u ms PKT-LOSS %d%% BW=%u kbps",
                  getMediaType().c_str(), ssrc, rttMs, uint32_t(jitterMs), int(std::fabs(fractionLost * 100.0f)),
                  average >> 7);
  }
  updateHealth(m_remote, float(rttMs), fractionLost);
  SAL::Handlers<CallHealthListener>::Snapshot listeners;
  m_listeners.getHandlers(listeners);
  for (int i = 0; i < listeners.size(); ++i) {
    listeners[i]->onCallHealthRemote(getMediaType(), m_remote.latency.load(), m_remote.loss.load(), 1, average);
    listeners[i]->onStreamStats(getMediaType(), rttMs, jitterMs, fractionLost, octets, 0);
  }
}

// Called by buildReport while the packet is still being put together, so the listeners run before
// the report is sent.
void MediaSessionTransportRTP::onSentReceiverReport(uint32_t remoteSsrc, const RTCPPacket::ReportBlock& block) {
  // The block carries the loss in 256ths: 64 means 0.25.
  float fractionLost = float(block.fractionLost()) / 256.0f;
  SAL::SmartPtr<RtpRtcpTransport> rtp = getRtpRtcp();
  SAL::Handlers<CallHealthListener>::Snapshot listeners;
  m_listeners.getHandlers(listeners);
  const int64_t threshold = ConfigurationStore::getInt("CallHealth.NoPacketsThreshold", 1500);
  RtpSourceStats source;
  const bool known = rtp && rtp->getSourceStats(remoteSsrc, source);
  if (known && source.lastArrivalMs != 0) {
    const int64_t silentMs = now() - int64_t(source.lastArrivalMs);
    // The block's delay since the last sender report counts in 1/65536 s, which is 65.536 units
    // per millisecond.
    const double dlsrMs = double(block.dlsr) / 65.536;
    // Silence beyond the threshold counts as total loss only if a sender report arrived before the
    // last media, none is on record, or the last one is old as well. With the default of 1500 ms
    // the last limit is 495000 units, about 7.5 seconds.
    if (silentMs > threshold &&
        (double(silentMs) < dlsrMs || block.dlsr == 0 || double(block.dlsr) > 330.0 * double(threshold))) {
      fractionLost = 1.0f;
      for (int i = 0; i < listeners.size(); ++i) listeners[i]->onNoPackets(getMediaType());
    }
  }
  // For an unknown source the previous total is passed again, which adds a rate of zero and lets
  // the average sink.
  const uint32_t bytesPerSecond = addRate(m_local, known ? source.octetsReceived : m_local.lastOctets);
  const int32_t rate = rtp ? rtp->getClockRate() : 0;
  // Jitter is in clock ticks: 160 at 8000 Hz is 20 ms. The 64-bit product keeps large values from
  // overflowing, and -1 stands for an unknown rate.
  const int32_t jitterMs = rate == 0 ? -1 : int32_t(int64_t(block.jitter) * 1000 / rate);
  SAL_LOG_DEBUG(getLog, "RTP Local Stats (%s) SSRC=%08x PKT-LOSS %d%% BW=%u kbps", getMediaType().c_str(), remoteSsrc,
                int(std::fabs(fractionLost * 100.0f)), bytesPerSecond >> 7);
  // No round-trip time is measured on this side, so 0 goes in and the listeners below get the
  // remote record's latency instead.
  updateHealth(m_local, 0.0f, fractionLost);
  for (int i = 0; i < listeners.size(); ++i) {
    listeners[i]->onCallHealthLocal(getMediaType(), m_remote.latency.load(), m_local.loss.load(), 1, bytesPerSecond);
    listeners[i]->onStreamStats(getMediaType(), 0, jitterMs, fractionLost, bytesPerSecond, 1);
  }
}

void MediaSessionTransportRTP::notifyVideoPacketLoss() {
  SAL::Handlers<CallHealthListener>::Snapshot listeners;
  m_listeners.getHandlers(listeners);
  for (int i = 0; i < listeners.size(); ++i) listeners[i]->onVideoPacketLoss();
}

// ---------------------------------------------------------------------------
// RTCP

bool MediaSessionTransportRTP::findOneSource(uint32_t& remoteSsrc) {
  remoteSsrc = 0;
  SAL::SmartPtr<RtpRtcpTransport> rtp = getRtpRtcp();
  if (rtp && rtp->findRemoteSource(remoteSsrc) == 0) return true;
  SAL_LOG_INFO(getLog, "Not in state FoundOneSource - can't send FB message");
  return false;
}

// Building a report block is not free of side effects: it updates the local health record and
// calls the listeners, also when the report only leads a feedback message.
bool MediaSessionTransportRTP::buildReport(RTCPPacket& out, uint32_t ssrc, uint32_t remoteSsrc, uint32_t rtpTimestamp,
                                           bool senderReport, bool reportBlock) {
  if (!senderReport && !reportBlock) return false;
  SAL::SmartPtr<RtpRtcpTransport> rtp = getRtpRtcp();
  std::vector<RTCPPacket::ReportBlock> blocks;
  if (reportBlock) {
    RTCPPacket::ReportBlock block;
    if (!rtp || !rtp->fillReportBlock(remoteSsrc, block)) block = RTCPPacket::ReportBlock();
    // Set after filling, so that an empty block for a source without statistics still names it.
    block.ssrc = remoteSsrc;
    onSentReceiverReport(remoteSsrc, block);
    blocks.push_back(block);
  }
  if (senderReport) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    RTCPPacket::SenderInfo info;
    info.ntpSeconds = uint32_t(uint64_t(tv.tv_sec) + kNtpUnixOffset);
    // Scales microseconds to 1/2^32 s: 500000 becomes 2147483648. The shift needs the 64-bit type.
    info.ntpFraction = uint32_t((uint64_t(tv.tv_usec) << 32) / 1000000u);
    info.rtpTimestamp = rtpTimestamp;
    info.packetCount = rtp ? rtp->getPacketsSent(ssrc) : 0;
    info.octetCount = rtp ? rtp->getOctetsSent(ssrc) : 0;
    out = RTCPPacket();  // an empty RR becomes the SR
    out.setSenderReport(ssrc, info);
    RTCPPacket sdes;
    sdes.addSdesChunk(ssrc, m_instance, getMediaType());
    out.addPacket(sdes);
    // With a sender report the block travels in a separate receiver report, after the SR and the
    // SDES.
    if (reportBlock) {
      RTCPPacket rr;
      rr.setReportBlocks(ssrc, blocks);
      out.addPacket(rr);
    }
  } else {
    out = RTCPPacket();
    out.setReportBlocks(ssrc, blocks);
  }
  return true;
}

// Without an RTP/RTCP object the packet is dropped silently.
void MediaSessionTransportRTP::send(RTCPPacket& packet) {
  if (SAL::SmartPtr<RtpRtcpTransport> rtp = getRtpRtcp()) rtp->sendRTCP(packet);
}

void MediaSessionTransportRTP::sendRtcpReport(uint32_t ssrc, uint32_t rtpTimestamp, int32_t direction) {
  SAL::SmartPtr<RtpRtcpTransport> rtp = getRtpRtcp();
  if (!rtp) return;
  uint32_t remoteSsrc = 0;
  const bool blockWanted = rtp->findRemoteSource(remoteSsrc) == 0;
  uint64_t lastSrSent = 0, remoteBlocksSent = 0, lastRtpSent = 0, remoteLastArrival = 0;
  const bool times = rtp->getSourceTimes(ssrc, lastSrSent, remoteBlocksSent, lastRtpSent, remoteSsrc,
                                         remoteLastArrival);
  bool senderReport = false;
  bool reportBlock = blockWanted;
  // A send-only stream sends a sender report even before its first RTP packet, and never a block.
  if (direction == SDP_DIRECTION_SENDONLY) {
    senderReport = true;
    reportBlock = false;
  } else if (!times) {
    // Without recorded times one part is sent: the block if there is a remote source, otherwise a
    // sender report.
    senderReport = !blockWanted;
  } else {
    senderReport = lastRtpSent != 0 && direction != SDP_DIRECTION_RECVONLY;
    // The block is left out if nothing has arrived since the last one and that one is under 60
    // seconds old. Sent at 100000 with the last arrival at 99000, it is missing at 130000 and back
    // at 160000.
    if (senderReport && reportBlock && remoteBlocksSent != 0 &&
        (remoteLastArrival == 0 || remoteLastArrival < remoteBlocksSent) &&
        now() - int64_t(remoteBlocksSent) < kBlockRepeatMs)
      reportBlock = false;
  }
  RTCPPacket packet;
  // Nothing is sent when neither part was chosen, as for a receive-only stream with recorded times
  // but no remote source yet.
  if (buildReport(packet, ssrc, remoteSsrc, rtpTimestamp, senderReport, reportBlock)) send(packet);
}

void MediaSessionTransportRTP::sendRtcpGenericNack(uint32_t ssrc, uint16_t packetId, int32_t count) {
  uint32_t remoteSsrc = 0;
  if (!findOneSource(remoteSsrc)) return;
  const int64_t t = now();
  // Only a repeat of the last packet number is held back; a different one goes out at once. The
  // initial -1 matches no 16-bit number.
  if (m_nLastNackPid == int32_t(packetId) && t - m_nLastNackTime < kNackThrottleMs) {
    SAL_LOG_DEBUG(getLog, "Throttling negative FB");
    return;
  }
  SAL_LOG_INFO(getLog, "");
  RTCPPacket packet;
  buildReport(packet, ssrc, remoteSsrc, 0, false, true);
  RTCPPacket::NackItem item;
  item.pid = packetId;
  // The first lost packet is the item's own number and each following one takes a bit. A count of
  // 4 gives the mask 0x0007, and one item covers 17 packets at most.
  int bits = count - 1;
  if (bits > 16) bits = 16;
  uint16_t blp = 0;
  for (int i = 0; i < bits; ++i) blp = uint16_t(blp | (1u << i));
  // The item keeps the two BLP bytes in network order.
  const uint8_t wireBlp[2] = {uint8_t(blp >> 8), uint8_t(blp & 0xFF)};
  std::memcpy(&item.blp, wireBlp, 2);
  RTCPPacket nack;
  nack.setNacks(ssrc, remoteSsrc, {item});
  packet.addPacket(nack);
  m_nLastNackPid = packetId;
  m_nLastNackTime = t;
  send(packet);
}

void MediaSessionTransportRTP::sendRtcpPli(uint32_t ssrc) {
  uint32_t remoteSsrc = 0;
  if (!findOneSource(remoteSsrc)) return;
  SAL_LOG_INFO(getLog, "");
  RTCPPacket packet;
  // The report goes in front because a compound RTCP packet has to start with one.
  buildReport(packet, ssrc, remoteSsrc, 0, false, true);
  RTCPPacket pli;
  pli.makePli(ssrc, remoteSsrc);
  packet.addPacket(pli);
  send(packet);
}

void MediaSessionTransportRTP::sendRtcpByType(int32_t type, uint32_t ssrc) {
  (void)type;
  SAL_LOG_INFO(getLog, "(%d)", int(RTCPPacket::FIR));
  RTCPPacket packet(RTCPPacket::FIR, 0, aString());
  packet.setSsrc(ssrc);
  packet.recomputeLength();
  send(packet);
}

void MediaSessionTransportRTP::sendRtcpTmmbr(uint32_t ssrc, uint32_t maxTotalBitrate, uint32_t overhead) {
  SAL_LOG_INFO(getLog, "ssrc %08x, mxTbr %u, overhead %u", ssrc, maxTotalBitrate, overhead);
  uint32_t remoteSsrc = 0;
  if (!findOneSource(remoteSsrc)) return;
  RTCPPacket packet;
  buildReport(packet, ssrc, remoteSsrc, 0, false, true);
  RTCPPacket tmmbr;
  tmmbr.makeTmmbr(ssrc, remoteSsrc, maxTotalBitrate, overhead);
  packet.addPacket(tmmbr);
  SAL_LOG_INFO(getLog, "");
  send(packet);
}

// Goes out behind a sender report without a block, so unlike sendRtcpTmmbr it needs no remote
// source and leaves the local health record alone.
void MediaSessionTransportRTP::sendRtcpTmmbn(uint32_t ssrc, uint32_t maxTotalBitrate, uint32_t overhead) {
  SAL_LOG_INFO(getLog, "ssrc %08x, mxTbr %u, overhead %u", ssrc, maxTotalBitrate, overhead);
  RTCPPacket packet;
  buildReport(packet, ssrc, 0, 0, true, false);
  RTCPPacket tmmbn;
  tmmbn.makeTmmbn(ssrc, ssrc, maxTotalBitrate, overhead);
  packet.addPacket(tmmbn);
  SAL_LOG_INFO(getLog, "");
  send(packet);
}

// Has to come before teardown, since send does nothing once the object is gone.
void MediaSessionTransportRTP::sendRtcpBye(uint32_t ssrc) {
  SAL_LOG_INFO(getLog, "");
  RTCPPacket packet;
  packet.makeBye(ssrc);
  send(packet);
}

bool MediaSessionTransportRTP::isAlive(uint32_t ssrc, int32_t direction) {
  const int64_t t = now();
  if (m_nLastEndpointUpdate != 0 && t - m_nLastEndpointUpdate < kEndpointGraceMs) return true;
  SAL::SmartPtr<RtpRtcpTransport> rtp = getRtpRtcp();
  // Without an object there is nothing to judge by, so the session is not reported dead.
  if (!rtp) return true;
  uint32_t remoteSsrc = 0;
  if (rtp->findRemoteSource(remoteSsrc) != 0) remoteSsrc = 0;
  uint64_t lastRtp = 0, lastReport = 0;
  rtp->getActivityTimes(ssrc, remoteSsrc, lastRtp, lastReport);
  // When we do not receive media and no report has come yet, silence is expected and does not
  // count as a timeout.
  if (lastReport == 0 && (direction == SDP_DIRECTION_INACTIVE || direction == SDP_DIRECTION_SENDONLY)) return true;
  const int64_t latest = int64_t(lastRtp > lastReport ? lastRtp : lastReport);
  // Either media or a report keeps the session alive. With the default of 20000 ms and the latest
  // sign at 100000, it is alive at 119999 and no longer at 120000.
  return t - latest < int64_t(m_nTimeout);
}

}  // namespace SIP
