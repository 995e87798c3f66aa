// The RTP/RTCP transport of one media stream.
#include "SIP/Codecs/RtpRtcpTransport.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdlib>

#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Codecs/RTPPacker.h"
#include "SIP/Types/SDPMediaDescription.h"

// Carries one media stream over two UDP transports, RTP and RTCP, and keeps a statistics record
// per SSRC. Outgoing packets are counted, paced by a sender thread if so configured, encrypted
// when an SRTP context is set, and sent. Incoming ones are decrypted, run through the source's
// sequence state and passed to a handler, with no lock of this class held. m_pendingLock guards
// the SRTP context and the packets waiting for it, m_sourcesLock the records, m_handlerLock the
// handlers, and m_queueLock the threads and send queue. RTPRTCPKeepalive sends on a timer while
// the stream is idle.
SAL_LOG_CHANNEL(getLogRtpRtcp, "sip.transport.rtp_rtcp")
SAL_LOG_CHANNEL(getLogRtcpRtt, "sip.transport.rtcp")
SAL_LOG_CHANNEL(getLogKeepalive, "sip.transport.rtp_rtcp.keepalive")

namespace SIP {

namespace {

int64_t processClock() { return SAL::Time::currentTimeMs(); }

// Sending needs type, port and address together. hasDestination accepts a port or an address alone
// and serves sendRTCP as an early test only.
bool usable(const SAL::Host& h) { return h.getType() != SAL::Host::Unknown && h.getPort() != 0 && !h.isEmpty(); }
bool hasDestination(const SAL::Host& h) { return h.getType() != SAL::Host::Unknown && (h.getPort() != 0 || !h.isEmpty()); }

// Seconds from 1900, where NTP time starts, to 1970, where Unix time does.
constexpr uint64_t kNtpUnixOffset = 2208988800ull;
// Remote sources in probation kept at once.
constexpr size_t kMaxSourcesInProbation = 32;

}  // namespace

void RtpRtcpTransport::create(SAL::SmartPtr<RtpRtcpTransport>& out, SAL::Host::Type family, uint32_t flags,
                              uint32_t captureFlags) {
  out.attach(new RtpRtcpTransport(family, flags, captureFlags));
}

RtpRtcpTransport::RtpRtcpTransport(SAL::Host::Type family, uint32_t flags, uint32_t captureFlags)
    : m_flags(flags), m_clock(&processClock) {
  if (!(m_flags & (TMode_Thread | TMode_DedicatedSQM | TMode_SharedSQM))) {
    SAL_LOG_WARN(getLogRtpRtcp, "No threading mode specified for RTP/RTCP transport, using default TMode_SharedSQM");
    m_flags |= TMode_SharedSQM;
  }
  // With TMode_Thread alone the receiver loop reads the sockets itself, so the UDP transports are
  // made without a socket queue.
  const UdpTransportType mode = (m_flags & TMode_Thread) && !(m_flags & (TMode_DedicatedSQM | TMode_SharedSQM))
                                    ? UDPTransportNone
                                    : UDPTransportSQM;
  const uint32_t capture = captureFlags | 2;
  if (m_flags & (TMode_Stun | TMode_StunClassic)) {
    auto* rtp = new StunUdpTransport<RTPPacket>(family, mode, capture);
    auto* rtcp = new StunUdpTransport<RTCPPacket>(family, mode, capture);
    const bool classic = (m_flags & TMode_StunClassic) != 0;
    rtp->setClassic(classic);
    rtcp->setClassic(classic);
    m_rtp.attach(rtp);
    m_rtcp.attach(rtcp);
  } else {
    m_rtp.attach(new UdpTransport<RTPPacket>(family, mode, capture));
    m_rtcp.attach(new UdpTransport<RTCPPacket>(family, mode, capture));
  }
  // Pacing needs both the caller's flag and a nonzero setting. The value decides whether
  // sendPacket queues a packet or sends it directly.
  m_controlRate = (m_flags & TMode_MayPace) && SAL::ConfigurationStore::getInt("RTP.ControlRate", 0) != 0;
}

RtpRtcpTransport::~RtpRtcpTransport() {
  stop();
  for (auto& p : m_pending) {
    delete p.first;
    delete p.second;
  }
}

void RtpRtcpTransport::setSrtpContext(SrtpContext* context) {
  SAL::MutexLock lock(m_pendingLock);
  m_srtp = context;
}

// The caller gets a counted pointer, so a context replaced by setSrtpContext lives on until the
// packet in work is done.
SAL::SmartPtr<SrtpContext> RtpRtcpTransport::getSrtpContext() {
  SAL::MutexLock lock(m_pendingLock);
  return m_srtp;
}

// With port 0 the RTP port is free to vary: if the RTCP port that belongs to it is taken, RTP is
// closed and a new pair is tried. A fixed port gets one round, as another would ask for the same
// ports. The packet handlers are attached only after both sockets are open.
bool RtpRtcpTransport::init(uint16_t port) {
  const int retries = SAL::ConfigurationStore::getInt("Socket.Retry", 5);
  bool ok = false;
  for (int attempt = 0; attempt < retries && !ok; ++attempt) {
    if (!m_rtp->init(retries, true, false, port)) {
      SAL_LOG_WARN(getLogRtpRtcp, "rtp::init(%d) failed", int(port));
      if (port != 0) break;
      continue;
    }
    // Derived from the bound socket, since port may be 0: RTP on 5004 gives 5005, or 5006 with
    // m_rtcpPlusTwo.
    const uint16_t rtcpPort = uint16_t(m_rtp->getLocal().getPort() + (m_rtcpPlusTwo ? 2 : 1));
    if (!m_rtcp->init(retries, false, true, rtcpPort)) {
      SAL_LOG_WARN(getLogRtpRtcp, "rtcp::init(%d) failed", int(rtcpPort));
      m_rtp->close();
      if (port != 0) break;
      continue;
    }
    ok = true;
  }
  if (!ok) return false;
  m_rtp->setPacketHandler(this);
  m_rtcp->setPacketHandler(this);
  if (SAL::SmartPtr<SAL::UDPSocket> s = m_rtp->getSocket()) {
    if (s->isValid()) {
      const int size = SAL::ConfigurationStore::getInt("RTP.SocketBufferSize", 65536);
      const int recv = SAL::ConfigurationStore::getInt("RTP.SocketBufferSize.Recv", size);
      const int send = SAL::ConfigurationStore::getInt("RTP.SocketBufferSize.Send", size);
      s->setBufferSizes(recv, send);
      SAL_LOG_INFO(getLogRtpRtcp, "Using %d bytes send buffer, %d bytes receive buffer", send, recv);
    }
  }
  m_rtp->resetStatistics();
  // Has to come before the threads start, because their loops end while the flag is set. It also
  // lets a stopped transport be opened again.
  m_stopping = false;
  startRTPRTCPThread();
  SAL_LOG_DEBUG(getLogRtpRtcp, "rtp_rtcp::init(): Succeded, RTP port %d, RTCP port %d", int(m_rtp->getLocal().getPort()),
                int(m_rtcp->getLocal().getPort()));
  return true;
}

void RtpRtcpTransport::startRTPRTCPThread() {
  if (m_flags & TMode_Thread) {
    SAL_LOG_INFO(getLogRtpRtcp, "startRTPRTCPThread() - creating thread for RTP/RTCP traffic");
    SAL::MutexLock lock(m_queueLock);
    if (m_receiverThread) {
      SAL_LOG_WARN(getLogRtpRtcp, "Listener thread already running, not starting another");
    } else {
      // The receiver polls without a timeout, so stop() needs a descriptor of its own to wake it.
      if (m_wakeFd < 0) m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      // This reference belongs to the thread. receiverEntry gives it back at the end, or the
      // branch below does when no thread was created; it keeps the object alive under the running
      // loop.
      addRef();
      m_receiverThread = SAL::Thread::create("RTP Receiver", &RtpRtcpTransport::receiverEntry, this);
      if (!m_receiverThread) {
        release();
      } else {
        // The wait can last two seconds, and holding the lock that long would block stop() and
        // queued sending.
        lock.unlock();
        if (!m_threadStarted.wait(2000))
          SAL_LOG_WARN(getLogRtpRtcp, "Did not receive m_ThreadEvent after thread was created - this could mean trouble");
        m_threadStarted.reset();
      }
    }
  } else if (m_flags & TMode_DedicatedSQM) {
    SAL_LOG_INFO(getLogRtpRtcp, "using dedicated socket queue");
    SAL::SmartPtr<SAL::SocketQueuePoll> queue = SAL::SocketQueuePoll::create();
    {
      SAL::MutexLock lock(m_queueLock);
      // Kept so that stop() can end the queue before the sockets close.
      m_dedicatedQueue = queue;
    }
    m_rtp->setSQM(queue.get());
    m_rtcp->setSQM(queue.get());
  } else {
    SAL_LOG_INFO(getLogRtpRtcp, "startRTPRTCPThread() - using shared socket queue");
  }
  if (m_controlRate) {
    SAL::MutexLock lock(m_queueLock);
    // A second sender would take packets from the same queue and could send them out of order.
    if (!m_senderThread) {
      SAL_LOG_INFO(getLogRtpRtcp, "startRTPRTCPThread() - using controlled rate sender thread");
      addRef();
      m_senderThread = SAL::Thread::create("RTP Sender", &RtpRtcpTransport::senderEntry, this);
      if (!m_senderThread) release();
    }
  }
}

uint32_t RtpRtcpTransport::receiverEntry(void* self) {
  RtpRtcpTransport* t = static_cast<RtpRtcpTransport*>(self);
  t->receiver();
  t->release();
  return 0;
}

uint32_t RtpRtcpTransport::senderEntry(void* self) {
  RtpRtcpTransport* t = static_cast<RtpRtcpTransport*>(self);
  t->sender();
  t->release();
  return 0;
}

void RtpRtcpTransport::receiver() {
  SAL_LOG_DEBUG(getLogRtpRtcp, "Receiver()");
  // The counted pointers keep both sockets alive for the whole loop. poll ignores an entry whose
  // handle is -1.
  SAL::SmartPtr<SAL::UDPSocket> rtpSocket = m_rtp->getSocket();
  SAL::SmartPtr<SAL::UDPSocket> rtcpSocket = m_rtcp->getSocket();
  SAL_LOG_DEBUG(getLogRtpRtcp, "Receiver(): Waiting");
  m_threadStarted.set();
  while (!m_stopping.load()) {
    pollfd fds[3] = {{rtpSocket ? rtpSocket->getHandle() : -1, POLLIN, 0},
                     {rtcpSocket ? rtcpSocket->getHandle() : -1, POLLIN, 0},
                     {m_wakeFd, POLLIN, 0}};
    const int n = ::poll(fds, 3, -1);
    // The wake descriptor is tested ahead of the sockets, so waiting traffic does not delay a
    // stop.
    if (n < 0 || m_stopping.load() || (fds[2].revents & POLLIN)) break;
    if (fds[0].revents & POLLIN) {
      RTPPacket packet;
      SAL::Host from;
      if (m_rtp->readPacket(packet, from) && packet.isValid()) onRtpPacket(packet);
    }
    if (fds[1].revents & POLLIN) {
      RTCPPacket packet;
      SAL::Host from;
      // ECONNREFUSED tells that an earlier datagram found no listener at the far port, as can
      // happen before the peer is ready, so it is not logged.
      if (m_rtcp->readPacket(packet, from)) {
        onRtcpPacket(packet);
      } else if (rtcpSocket && rtcpSocket->getLastError() != 0 && rtcpSocket->getLastError() != ECONNREFUSED) {
        SAL_LOG_WARN(getLogRtpRtcp, "receive() on RTCP Socket failed with error %d", rtcpSocket->getLastError());
      }
    }
    // A socket in this state would make each further poll return at once, so the loop ends instead
    // of spinning.
    if ((fds[0].revents | fds[1].revents) & (POLLNVAL | POLLERR)) break;
  }
}

void RtpRtcpTransport::sender() {
  SAL_LOG_DEBUG(getLogRtpRtcp, "Sender()");
  bool first = true;
  int64_t base = 0;
  int64_t offset = 0;
  // Timestamps are followed unwrapped: each packet's is the previous one's
  // plus the signed 32-bit step between them, so pacing goes on across the
  // wrap of the 32-bit field (which a random first timestamp can reach at
  // any time in a call). The first packet's is the base.
  uint32_t lastTs = 0;
  int64_t ts = 0;
  for (;;) {
    RTPPacket packet;
    {
      // stop() broadcasts under this same lock after setting the flag, so the wake-up cannot fall
      // between the test and the wait. Packets still queued at that point are dropped.
      SAL::MutexLock lock(m_queueLock);
      while (m_sendQueue.empty() && !m_stopping.load()) m_sendQueueNotEmpty.wait(m_queueLock);
      if (m_stopping.load()) return;
      packet = m_sendQueue.front();
      m_sendQueue.pop_front();
    }
    int64_t nowMs = now();
    if (first) {
      first = false;
      base = nowMs;
      lastTs = packet.getTimestamp();
    }
    // The signed step passes over a wrap: from 0xFFFFFF00 to 0x00000100 it is +512. A reordered
    // packet gives a negative step.
    ts += int32_t(packet.getTimestamp() - lastTs);
    lastTs = packet.getTimestamp();
    const int pacing = m_pacingClockRate.load();
    // A packet stamped before the first one is sent at once.
    if (pacing != 0 && ts >= 0) {
      // Ticks become milliseconds after the first packet: 9000 ticks at 90000 Hz, with base 1000
      // and offset 0, give 1100.
      const int64_t target = base + offset + ts * 1000 / pacing;
      if (target > nowMs) {
        int64_t left = target - nowMs;
        while (left > 0 && !m_stopping.load()) {
          // Slices of at most 10 ms let the loop notice a stop soon; stop() joins this thread and
          // would otherwise wait out the whole gap.
          const int64_t slice = left < 10 ? left : 10;
          SAL::Thread::sleep(uint32_t(slice));
          left -= slice;
        }
        if (m_stopping.load()) return;
      } else if (nowMs - target >= offset) {
        // A late packet moves the schedule along. If it is 50 ms late with offset 0, the following
        // targets move by 50 ms too, so packets keep their spacing instead of leaving in a burst.
        offset = nowMs - target;
      }
    }
    if (!m_rtp) return;
    sendNow(packet);
  }
}

// Encrypts the packet in place, so callers pass one whose plain content they no longer need.
void RtpRtcpTransport::sendNow(RTPPacket& packet) {
  SAL::SmartPtr<SrtpContext> srtp = getSrtpContext();
  if (srtp && !srtp->protectRtp(packet)) {
    // A secure session never sends media in the clear.
    SAL_LOG_WARN(getLogRtpRtcp, "RTP packet SEQ=%hu could not be protected, not sent", packet.getSequenceNumber());
    return;
  }
  const SAL::Host remote = m_rtp->getRemote();
  if (!usable(remote)) return;
  m_rtp->sendPacket(remote, packet);
}

void RtpRtcpTransport::setSQM(SAL::AbstractSocketQueue* queue) {
  SAL_LOG_INFO(getLogRtpRtcp, "");
  {
    SAL::MutexLock lock(m_queueLock);
    // A running receiver thread and a socket queue would both read the same sockets.
    SIP_MEDIA_INVARIANT(!m_receiverThread);
  }
  if (!m_rtp)
    SAL_LOG_WARN(getLogRtpRtcp, "RTP transport is not set");
  else
    m_rtp->setSQM(queue);
  if (!m_rtcp)
    SAL_LOG_WARN(getLogRtpRtcp, "RTCP transport is not set");
  else
    m_rtcp->setSQM(queue);
}

void RtpRtcpTransport::setRemoteAddress(const SAL::Host& host) {
  m_rtp->setRemote(host);
  SAL::Host rtcp = host;
  // Puts RTCP one port above RTP. For a peer with another RTCP port, setRtcpRemoteAddress has to
  // follow this call, which replaces both addresses.
  rtcp.setPort(uint16_t(host.getPort() + 1));
  m_rtcp->setRemote(rtcp);
}

bool RtpRtcpTransport::isReady() { return m_rtp && m_rtcp && m_rtp->isOpen() && m_rtcp->isOpen(); }

void RtpRtcpTransport::stop() {
  // Held packets are freed on every call, even if the transport has already stopped, so this comes
  // ahead of the flag test.
  std::vector<std::pair<RTPPacket*, RTCPPacket*>> held;
  {
    SAL::MutexLock lock(m_pendingLock);
    held.swap(m_pending);
  }
  for (auto& p : held) {
    delete p.first;
    delete p.second;
  }
  // The exchange lets a single caller through to the shutdown, also when two threads call
  // together.
  if (m_stopping.exchange(true)) return;
  {
    // A handler call already under way has its own reference; clearing the members prevents later
    // ones.
    SAL::MutexLock lock(m_handlerLock);
    m_rtpHandler.clear();
    m_rtcpHandler.clear();
    m_reportHandler.clear();
  }
  if (m_wakeFd >= 0) {
    const uint64_t one = 1;
    if (::write(m_wakeFd, &one, sizeof one) < 0) SAL_LOG_DEBUG(getLogRtpRtcp, "wake failed");
  }
  // STUN handlers hold references back to this transport.
  for (UdpTransportBase* t : {static_cast<UdpTransportBase*>(m_rtp.get()), static_cast<UdpTransportBase*>(m_rtcp.get())})
    if (t && t->getStunTransport()) t->getStunTransport()->setHandler(nullptr);
  // The threads that read or send end before the sockets close.
  SAL::SmartPtr<SAL::SocketQueuePoll> queue;
  SAL::SmartPtr<SAL::Thread> receiverThread;
  SAL::SmartPtr<SAL::Thread> senderThread;
  {
    // Queue and threads move into locals so that the joins below run without this lock. The sender
    // has to take the lock again to leave its wait, and joining while holding it would deadlock.
    SAL::MutexLock lock(m_queueLock);
    queue = m_dedicatedQueue;
    m_dedicatedQueue.clear();
    receiverThread = m_receiverThread;
    m_receiverThread.clear();
    m_sendQueueNotEmpty.broadcast();
    senderThread = m_senderThread;
    m_senderThread.clear();
    m_sendQueue.clear();
  }
  if (queue) {
    queue->Stop();
    // stop() can run on the queue's own worker, which must not wait for itself.
    if (!queue->isWorkerThread()) queue->waitStopped(2000);
    queue->Finish();
  }
  if (receiverThread) receiverThread->join();
  if (senderThread) senderThread->join();
  m_rtp->close();
  m_rtcp->close();
  // Closed only after the join, since the receiver polls this descriptor up to its end.
  if (m_wakeFd >= 0) {
    ::close(m_wakeFd);
    m_wakeFd = -1;
  }
  m_threadStarted.reset();
}

// ---------------------------------------------------------------------------
// Sending

void RtpRtcpTransport::sendPacket(RTPPacket& packet, int flags) {
  (void)flags;
  // Packets without payload are sent but not counted. A nonzero packetsSent marks a record as one
  // of our own sources; onRtpPacket, clearOtherSources and findRemoteSource all go by it.
  if (packet.getPayload().getLength() > 0) {
    SAL::MutexLock lock(m_sourcesLock);
    bool created = false;
    RtpSourceStats& s = sourceFor(packet.getSsrc(), created);
    s.octetsSent += uint32_t(packet.getPayload().getLength());
    s.packetsSent += 1;
    s.lastRtpSentMs = uint64_t(now());
  }
  if (m_controlRate) {
    SAL::MutexLock lock(m_queueLock);
    // Tested under the queue lock, so nothing is added after stop() has emptied the queue.
    if (m_stopping.load()) return;
    m_sendQueue.push_back(packet);
    m_sendQueueNotEmpty.signal();
    return;
  }
  // sendNow would encrypt the caller's packet, so it works on a copy.
  RTPPacket copy(packet);
  sendNow(copy);
}

bool RtpRtcpTransport::sendRTP(RTPPacket& packet) {
  if (!m_rtp || !m_rtp->isOpen()) {
    SAL_LOG_WARN(getLogRtpRtcp, "%s: Socket is invalid", "sendRTP");
    return false;
  }
  // The true below means handed over. A failed encryption or an incomplete remote address shows up
  // only inside sendNow.
  sendPacket(packet, 0);
  return true;
}

bool RtpRtcpTransport::sendRTCP(RTCPPacket& packet) {
  if (!m_rtcp || !m_rtcp->isOpen()) {
    SAL_LOG_WARN(getLogRtpRtcp, "Socket is invalid");
    return false;
  }
  // A packet with a source address passes this test, but the datagram still goes to the
  // transport's remote address.
  if (!hasDestination(packet.source) && !hasDestination(m_rtcp->getRemote())) return false;
  return sendRtcpNow(packet);
}

void RtpRtcpTransport::onPacket(RTCPPacket& packet, int flags) {
  (void)flags;
  sendRtcpNow(packet);
}

bool RtpRtcpTransport::sendRtcpNow(RTCPPacket& packet) {
  // Read from the plain packet, as the copy may be encrypted below. The counted length therefore
  // leaves out what SRTP adds.
  const bool account = packet.isVersion2() && !packet.isEmptyReceiverReport();
  const bool hasSr = packet.hasSenderReport();
  const bool hasBlocks = packet.hasReportBlocks();
  const int length = packet.totalLength();
  const uint32_t ssrc = packet.getSsrc();
  SAL::SmartPtr<SrtpContext> srtp = getSrtpContext();
  RTCPPacket copy(packet);
  if (srtp && !srtp->protectRtcp(copy)) {
    SAL_LOG_WARN(getLogRtpRtcp, "RTCP packet could not be protected, not sent");
    return false;
  }
  if (account) {
    SAL::MutexLock lock(m_sourcesLock);
    // A lookup without creation: sending RTCP alone makes no record, so a side that only receives
    // keeps none for itself.
    auto it = m_sources.find(ssrc);
    if (it != m_sources.end()) {
      it->second.rtcpOctetsSent += uint32_t(length);
      it->second.rtcpPacketsSent += 1;
      if (hasSr) {
        it->second.lastSrSentMs = uint64_t(now());
        SAL_LOG_DEBUG(getLogRtpRtcp, "Sent SR");
      }
      if (hasBlocks) it->second.lastBlocksSentMs = uint64_t(now());
    }
  }
  if (hasBlocks) {
    // The time of the last block about a source is kept on that source's
    // record, where the report logic looks for it.
    std::vector<RTCPPacket::ReportBlock> blocks;
    packet.getReportBlocks(blocks);
    for (const RTCPPacket* p : packet.getPackets()) p->getReportBlocks(blocks);
    SAL::MutexLock lock(m_sourcesLock);
    for (const RTCPPacket::ReportBlock& b : blocks) {
      auto it = m_sources.find(b.ssrc);
      if (it != m_sources.end() && b.ssrc != ssrc) it->second.lastBlocksSentMs = uint64_t(now());
    }
  }
  const SAL::Host remote = m_rtcp->getRemote();
  // Sent only when the datagram left: a remote without an address or port
  // (the packet's own source does not count) or a send the socket refused
  // is reported as not sent.
  if (!usable(remote)) return false;
  return m_rtcp->sendPacket(remote, copy);
}

void RtpRtcpTransport::sendEmptyDatagrams() {
  // These go straight to the UDP transports, past SRTP and the source records.
  if (m_rtp) m_rtp->send(m_rtp->getRemote(), "", 0);
  if (m_rtcp) m_rtcp->send(m_rtcp->getRemote(), "", 0);
}

// ---------------------------------------------------------------------------
// Receiving

bool RtpRtcpTransport::replayPending() {
  // The list is emptied before any packet is handled, because the two receive functions take
  // m_pendingLock and can call this method again; the inner call then finds nothing. Packets are
  // replayed in their order of arrival, RTP and RTCP mixed.
  std::vector<std::pair<RTPPacket*, RTCPPacket*>> held;
  {
    SAL::MutexLock lock(m_pendingLock);
    held.swap(m_pending);
  }
  for (auto& p : held) {
    if (p.first) onRtpPacket(*p.first);
    if (p.second) onRtcpPacket(*p.second);
    delete p.first;
    delete p.second;
  }
  return true;
}

// The result is 2 when the packet was filled here, and 1 when there is no SRTP context or the
// bytes did not parse.
int RtpRtcpTransport::preParseRtp(const uint8_t* data, int length, const SAL::Host& source, RTPPacket& packet) {
  (void)source;
  // Under SRTP the padding is still enciphered: it is stripped after decryption.
  if (getSrtpContext() && packet.parseKeepPadding(data, length)) return 2;
  return 1;
}

int RtpRtcpTransport::preParseRtcp(const uint8_t* data, int length, const SAL::Host& source, RTCPPacket& packet) {
  (void)source;
  // In SRTCP only the first 8 bytes, the header and the sender's SSRC, are readable before
  // decryption. Those are set now, and the whole datagram is kept raw for unprotectRtcp.
  if (!getSrtpContext() || length < 8 || (data[0] & 0xC0) != 0x80) return 1;
  packet.setHeaderFrom(data);
  packet.setRaw(aString(reinterpret_cast<const char*>(data), length));
  return 2;
}

// The caller holds m_sourcesLock and must drop the reference when it gives up the lock, as other
// threads can erase records. created tells a new record from a found one.
RtpSourceStats& RtpRtcpTransport::sourceFor(uint32_t ssrc, bool& created) {
  auto it = m_sources.find(ssrc);
  created = it == m_sources.end();
  if (created) it = m_sources.emplace(ssrc, RtpSourceStats()).first;
  return it->second;
}

// The sequence checks shape the statistics only: once decrypted, a late or duplicate packet, or
// one from a source in probation, still reaches the handler.
void RtpRtcpTransport::onRtpPacket(RTPPacket& packet) {
  if (m_stopping.load() || !packet.isValid()) return;
  if (SAL::SmartPtr<SrtpContext> srtp = getSrtpContext()) {
    // Without a crypto tag the packet cannot be decrypted yet, so a copy waits. RTP and RTCP share
    // the limit of 256, and packets beyond it are dropped.
    if (srtp->getCryptoTag() == -1) {
      SAL::MutexLock lock(m_pendingLock);
      if (m_pending.size() < 256) m_pending.emplace_back(new RTPPacket(packet), nullptr);
      return;
    }
    // Packets held earlier go first, so the handler gets them in order of arrival.
    replayPending();
    if (!srtp->decrypt_rtp_packet(packet)) return;
  }
  const int64_t nowMs = now();
  const uint16_t seq = packet.getSequenceNumber();
  {
    SAL::MutexLock lock(m_sourcesLock);
    bool created = false;
    RtpSourceStats* s = &sourceFor(packet.getSsrc(), created);
    if (!created && s->packetsSent != 0) {
      // Our own SSRC coming back (our packets looped by the peer or the
      // network, or a sender using our SSRC; RFC 3550 section 8.2) is no
      // remote source: validated as one it would take the place of the real
      // remote source, and our record, taken for a receiving source, would
      // go with our sender counts once that source was validated again.
      s->octetsReceived += uint32_t(packet.getPayload().getLength());
      s->packetsReceived += 1;
      // Given up before the handler runs, which may call back for statistics and need this lock.
      lock.unlock();
      if (!m_ownSsrcReceived.exchange(true))
        SAL_LOG_WARN(getLogRtpRtcp, "%s(): Received our own SSRC=%08X, not taken as a remote source", "onRtpPacket",
                     packet.getSsrc());
      SAL::SmartPtr<RtpPacketHandler> handler;
      {
        SAL::MutexLock handlerLock(m_handlerLock);
        handler = m_rtpHandler;
      }
      if (handler) handler->onRtpPacket(packet);
      return;
    }
    if (created) {
      // Anyone who knows the port can send under ever new SSRCs: the
      // sources not yet validated are bounded, the longest silent going.
      size_t unvalidated = 0;
      auto stalest = m_sources.end();
      for (auto it = m_sources.begin(); it != m_sources.end(); ++it) {
        // Leaves out the new source itself, local records that have received nothing, and
        // validated sources, so none of these can be erased below.
        if (it->first == packet.getSsrc() || it->second.packetsReceived == 0 || it->second.probation == 0) continue;
        ++unvalidated;
        if (stalest == m_sources.end() || it->second.lastArrivalMs < stalest->second.lastArrivalMs) stalest = it;
      }
      // With 32 others in probation one goes, and the new source brings the number back to 32.
      if (unvalidated >= kMaxSourcesInProbation) m_sources.erase(stalest);
    }
    if (created || (s->packetsReceived == 0 && s->probation == 0 && s->badSeq == 0)) {
      // A new remote source (or a local record seeing its first packet).
      s->probation = 2;
      s->maxSeq = seq;
      s->baseSeq = seq;
      // No 16-bit sequence number equals 65537, so the restart test further down cannot match
      // until a jump has been seen.
      s->badSeq = 65537;
      // Bypasses the checks below, which compare with an earlier packet.
      created = true;
    }
    s->octetsReceived += uint32_t(packet.getPayload().getLength());
    s->packetsReceived += 1;
    if (!created) {
      if (s->probation > 0) {
        // A source is validated by a run without gaps: 100 sets probation to 2, 101 lowers it to 1
        // and 102 to 0. After a break the run is shorter: 105 sets it to 1 and 106 validates.
        if (seq == uint16_t(s->maxSeq + 1)) {
          // The base stays the first number: a wrap in probation is a cycle.
          if (seq == 0) s->cycles += 65536;
          // A packet without payload continues the run but does not bring validation closer.
          if (packet.getPayload().getLength() > 0 && --s->probation == 0) {
            // clearOtherSources takes this lock itself. While it is free another thread can erase
            // the record, for example through setClockRate, so s is looked up again afterwards.
            lock.unlock();
            clearOtherSources(packet.getSsrc());
            lock.lock();
            s = &sourceFor(packet.getSsrc(), created);
          }
        } else {
          // The run is broken before the source is validated: its numbering
          // starts again here, as the report would otherwise count from a
          // first number above the highest one (or across a cycle counted
          // for packets now behind).
          s->probation = 1;
          s->baseSeq = seq;
          s->cycles = 0;
          s->packetsReceived = 1;
          s->expectedPrior = 0;
          s->receivedPrior = 0;
        }
        s->maxSeq = seq;
      } else {
        // The distance is taken modulo 65536. From 65534 to 1 it is 3, a step forward across the
        // wrap, and one cycle is added. From 1000 to 990 it is 65526, above 65436, so the packet
        // counts as late and changes neither maxSeq nor cycles. A duplicate gives 0 and is
        // harmless. From 1000 to 20000 it is a jump.
        const uint16_t udelta = uint16_t(seq - s->maxSeq);
        if (udelta < 3000) {
          if (seq < s->maxSeq) s->cycles += 65536;
          s->maxSeq = seq;
        } else if (udelta <= 65436) {
          if (uint32_t(seq) == s->badSeq) {
            // Two sequential packets after a large jump: the sender restarted.
            const uint32_t octetsSent = s->octetsSent, packetsSent = s->packetsSent;
            *s = RtpSourceStats();
            s->octetsSent = octetsSent;
            s->packetsSent = packetsSent;
            s->probation = 2;
            s->maxSeq = seq;
            s->baseSeq = seq;
            s->badSeq = 65537;
            s->octetsReceived = uint32_t(packet.getPayload().getLength());
            s->packetsReceived = 1;
          } else {
            // Remembers which number would confirm the jump: after 20000 it is 20001. maxSeq
            // stays, so one stray packet does not disturb the numbering.
            s->badSeq = (uint32_t(seq) + 1) & 0xFFFF;
          }
        }
      }
      const int rate = m_clockRate.load();
      // Needs a validated source and a known clock rate, since arrival times are converted to
      // timestamp units.
      if (s->probation == 0 && rate != 0) {
        // Transit difference in timestamp units; the gain is 1/4.
        const int64_t d = int64_t(int32_t(s->lastRtpTimestamp - packet.getTimestamp())) +
                          (nowMs - int64_t(s->lastArrivalMs)) * rate / 1000;
        const int64_t ad = d < 0 ? -d : d;
        // At 8000 Hz, a packet stamped 160 ticks later that arrives 30 ms later is off by 240 -
        // 160 = 80 ticks. The estimate then rises from 0 to 20.
        int64_t j = s->jitter + (ad - s->jitter) / 4;
        if (j < 1) j = 0;
        if (j > 0x7FFFFFFF) j = 0x7FFFFFFF;
        s->jitter = int32_t(j);
      }
    }
    s->lastRtpTimestamp = packet.getTimestamp();
    s->lastArrivalMs = uint64_t(nowMs);
  }
  SAL::SmartPtr<RtpPacketHandler> handler;
  {
    // The handler is copied under its lock and called without it, so it may be replaced meanwhile
    // or call back into this object.
    SAL::MutexLock lock(m_handlerLock);
    handler = m_rtpHandler;
  }
  if (handler) handler->onRtpPacket(packet);
}

void RtpRtcpTransport::clearOtherSources(uint32_t ssrc) {
  // Takes the lock itself, so the caller must not hold it. onRtpPacket calls this when a source is
  // validated, which leaves that one as the current remote source.
  SAL::MutexLock lock(m_sourcesLock);
  for (auto it = m_sources.begin(); it != m_sources.end();) {
    // Our own sources stay, also one that saw its packets come back.
    if (it->first != ssrc && it->second.packetsReceived != 0 && it->second.packetsSent == 0) {
      SAL_LOG_INFO(getLogRtpRtcp, "Removing source with SSRC=%08X", it->first);
      it = m_sources.erase(it);
    } else {
      ++it;
    }
  }
}

uint32_t RtpRtcpTransport::calculateRoundTripTimeInMS(const RTCPPacket::ReportBlock& block) {
  // The peer puts 0 here when it has no sender report to refer to; 1 ms then stands for an unknown
  // time.
  if (block.lsr == 0) return 1;
  const int64_t ms = now();
  const uint64_t seconds = uint64_t(ms / 1000) + kNtpUnixOffset;
  // The middle 32 bits of NTP time, 16 of seconds and 16 of fraction: 500 ms give 32768 in the low
  // half. The block echoes a stamp from our own sender report, so the reports have to be stamped
  // from the same clock.
  const uint32_t a = uint32_t(((seconds & 0xFFFF) << 16) | (uint64_t(ms % 1000) * 65536 / 1000));
  // Modulo 2^32: the middle bits wrap every 65536 s, between an LSR and the
  // report about it as well; a difference past half the range is negative.
  const int64_t v = int64_t(int32_t(a - block.dlsr - block.lsr));
  if (v < 0) {
    SAL_LOG_DEBUG(getLogRtcpRtt, "%s(): RR received but est. RTT < 0", "calculateRoundTripTimeInMS");
    return 1;
  }
  if (v == 0) return 1;
  // Converts units of 1/65536 second: 6554 gives 100 ms.
  return uint32_t(float(v) * 1000.0f / 65536.0f);
}

void RtpRtcpTransport::onRtcpPacket(RTCPPacket& packet) {
  if (m_stopping.load()) return;
  if (SAL::SmartPtr<SrtpContext> srtp = getSrtpContext()) {
    if (srtp->getCryptoTag() == -1) {
      SAL::MutexLock lock(m_pendingLock);
      if (m_pending.size() < 256) m_pending.emplace_back(nullptr, new RTCPPacket(packet));
      return;
    }
    replayPending();
    if (!srtp->unprotectRtcp(packet)) return;
  }
  if (!packet.isVersion2()) return;
  const int64_t nowMs = now();
  SAL::SmartPtr<RtcpReportHandler> reportHandler;
  {
    SAL::MutexLock lock(m_handlerLock);
    reportHandler = m_reportHandler;
  }
  // A compound packet is its first packet plus a list of the others; gathering them lets one loop
  // treat all alike.
  std::vector<const RTCPPacket*> all;
  all.push_back(&packet);
  for (const RTCPPacket* p : packet.getPackets()) all.push_back(p);
  for (const RTCPPacket* p : all) {
    if (!p->isSR() && !p->isRR()) continue;
    if (p->isSR()) {
      RTCPPacket::SenderInfo info;
      if (p->hasSenderInfoRoom() && p->getSenderReport(info)) {
        SAL::MutexLock lock(m_sourcesLock);
        // A sender report is noted only for a source that already has a record; by itself it
        // creates none.
        auto it = m_sources.find(p->getSsrc());
        if (it != m_sources.end()) {
          // Keeps the middle half of the 64-bit NTP time for fillReportBlock to send back: seconds
          // 0x12345678 and fraction 0xABCD0000 give 0x5678ABCD.
          it->second.lsr = (info.ntpSeconds << 16) | (info.ntpFraction >> 16);
          it->second.lastSrArrivalMs = uint64_t(nowMs);
        }
      }
    }
    std::vector<RTCPPacket::ReportBlock> blocks;
    p->getReportBlocks(blocks);
    for (const RTCPPacket::ReportBlock& b : blocks) {
      uint32_t octetsSent = 0;
      {
        SAL::MutexLock lock(m_sourcesLock);
        auto it = m_sources.find(b.ssrc);
        // A block about an SSRC without a record is skipped and does not reach the report handler.
        if (it == m_sources.end()) continue;
        it->second.lastReportMs = uint64_t(nowMs);
        it->second.octetsSentAtLastReport = it->second.octetsSent;
        octetsSent = it->second.octetsSent;
      }
      const uint32_t rtt = calculateRoundTripTimeInMS(b);
      const int rate = m_clockRate.load();
      // Ticks to milliseconds: 160 at 8000 Hz are 20. Without a clock rate the handler gets -1.
      const int32_t jitterMs = rate == 0 ? -1 : int32_t(int64_t(b.jitter) * 1000 / rate);
      // The loss comes in units of 1/256, so 64 is passed on as 0.25. The lock on the records is
      // already released here.
      if (reportHandler) reportHandler->onReportBlock(b.ssrc, rtt, jitterMs, float(b.fractionLost()) / 256.0f, octetsSent);
    }
  }
  SAL::SmartPtr<RtcpPacketHandler> handler;
  {
    SAL::MutexLock lock(m_handlerLock);
    handler = m_rtcpHandler;
  }
  if (handler) handler->onRtcpPacket(packet);
}

// ---------------------------------------------------------------------------
// Handlers and statistics

void RtpRtcpTransport::setRtpHandler(RtpPacketHandler* h) {
  SAL::MutexLock lock(m_handlerLock);
  m_rtpHandler = h;
}

void RtpRtcpTransport::setRtcpHandler(RtcpPacketHandler* h) {
  SAL::MutexLock lock(m_handlerLock);
  m_rtcpHandler = h;
}

void RtpRtcpTransport::setReportHandler(RtcpReportHandler* h) {
  SAL::MutexLock lock(m_handlerLock);
  m_reportHandler = h;
}

SAL::SmartPtr<RtpPacketHandler> RtpRtcpTransport::getRtpHandler() {
  SAL::MutexLock lock(m_handlerLock);
  return m_rtpHandler;
}

SAL::SmartPtr<RtcpPacketHandler> RtpRtcpTransport::getRtcpHandler() {
  SAL::MutexLock lock(m_handlerLock);
  return m_rtcpHandler;
}

// Stored jitter is in units of the old rate, so a new rate discards all records, our own send
// counts included. Setting the same rate again keeps them.
void RtpRtcpTransport::setClockRate(int hz) {
  if (hz == m_clockRate.load()) return;
  {
    SAL::MutexLock lock(m_sourcesLock);
    m_sources.clear();
  }
  m_clockRate = hz;
}

int RtpRtcpTransport::getClockRate() { return m_clockRate.load(); }

// At 8000 Hz, 20 ms are 160 ticks. Without a clock rate the result is -1.
int64_t RtpRtcpTransport::msToTimestamp(int64_t ms) {
  const int rate = m_clockRate.load();
  return rate == 0 ? -1 : ms * rate / 1000;
}

// The division cuts towards zero: 100 ticks at 8000 Hz give 12 ms.
int64_t RtpRtcpTransport::timestampToMs(int64_t ts) {
  const int rate = m_clockRate.load();
  return rate == 0 ? -1 : ts * 1000 / rate;
}

// Returns 0 for exactly one validated remote source, 1 for none at all, 2 when there are only
// sources in probation and 3 for several validated ones. ssrc is left as it was for 1, names a
// source in probation for 2, and for 3 the first validated one in the order of the map.
int RtpRtcpTransport::findRemoteSource(uint32_t& ssrc) {
  SAL::MutexLock lock(m_sourcesLock);
  int valid = 0;
  bool probation = false;
  uint32_t firstValid = 0;
  for (const auto& e : m_sources) {
    // Our own SSRC that came back is not a remote source.
    if (e.second.packetsReceived == 0 || e.second.packetsSent != 0) continue;
    if (e.second.probation > 0) {
      probation = true;
      if (valid == 0) ssrc = e.first;
      continue;
    }
    if (valid == 0) firstValid = e.first;
    ++valid;
  }
  if (valid == 1) {
    ssrc = firstValid;
    return 0;
  }
  if (valid > 1) {
    ssrc = firstValid;
    return 3;
  }
  return probation ? 2 : 1;
}

// An unknown SSRC gives 0, the same as a source that has sent nothing.
uint32_t RtpRtcpTransport::getOctetsSent(uint32_t ssrc) {
  SAL::MutexLock lock(m_sourcesLock);
  auto it = m_sources.find(ssrc);
  return it == m_sources.end() ? 0 : it->second.octetsSent;
}

uint32_t RtpRtcpTransport::getPacketsSent(uint32_t ssrc) {
  SAL::MutexLock lock(m_sourcesLock);
  auto it = m_sources.find(ssrc);
  return it == m_sources.end() ? 0 : it->second.packetsSent;
}

// The count starts again when onRtpPacket takes a jump in numbering for a restart, so it can go
// down between calls.
uint32_t RtpRtcpTransport::getOctetsReceived(uint32_t ssrc) {
  SAL::MutexLock lock(m_sourcesLock);
  auto it = m_sources.find(ssrc);
  return it == m_sources.end() ? 0 : it->second.octetsReceived;
}

bool RtpRtcpTransport::getSourceStats(uint32_t ssrc, RtpSourceStats& out) {
  SAL::MutexLock lock(m_sourcesLock);
  auto it = m_sources.find(ssrc);
  if (it == m_sources.end()) return false;
  // A copy, which the caller can read without the lock while packets go on changing the record.
  out = it->second;
  return true;
}

bool RtpRtcpTransport::getJitterMs(uint32_t ssrc, int32_t& out) {
  SAL::MutexLock lock(m_sourcesLock);
  auto it = m_sources.find(ssrc);
  if (it == m_sources.end()) return false;
  const int rate = m_clockRate.load();
  // A known source without a clock rate still returns true, with -1 as the value.
  out = rate == 0 ? -1 : int32_t(int64_t(it->second.jitter) * 1000 / rate);
  return true;
}

// Each call ends one report interval by moving expectedPrior and receivedPrior up, so it belongs
// to one report only. A second call right after it finds an empty interval and gives a fraction of
// 0.
bool RtpRtcpTransport::fillReportBlock(uint32_t ssrc, RTCPPacket::ReportBlock& out) {
  SAL::MutexLock lock(m_sourcesLock);
  auto it = m_sources.find(ssrc);
  if (it == m_sources.end()) return false;
  RtpSourceStats& s = it->second;
  const uint32_t extendedMax = uint32_t(s.maxSeq) + s.cycles;
  // Both ends count: from base 100 to highest 199 are 100 packets. With 95 received, 5 are lost.
  const uint32_t expected = extendedMax - s.baseSeq + 1;
  int64_t lost = int64_t(expected) - int64_t(s.packetsReceived);
  // The report has 24 signed bits for this value, so it is held to that range. Duplicates can make
  // it negative.
  if (lost > 8388607) lost = 8388607;
  if (lost < -8388608) lost = -8388608;
  const uint32_t expectedInterval = expected - s.expectedPrior;
  const uint32_t receivedInterval = s.packetsReceived - s.receivedPrior;
  s.expectedPrior = expected;
  s.receivedPrior = s.packetsReceived;
  const int64_t lostInterval = int64_t(expectedInterval) - int64_t(receivedInterval);
  uint32_t fraction = 0;
  // Loss within the interval in units of 1/256: 5 of 100 give 1280 / 100, cut to 12. An interval
  // with more duplicates than losses gives 0.
  if (expectedInterval != 0 && lostInterval > 0) fraction = uint32_t((uint64_t(lostInterval) << 8) / expectedInterval);
  out.ssrc = ssrc;
  // The loss takes the upper 24 bits and the fraction the low 8: 5 and 12 give 0x50C.
  out.lost = ((uint32_t(lost) & 0xFFFFFF) << 8) | (fraction & 0xFF);
  out.extendedHighestSeq = extendedMax;
  // The estimate itself, in timestamp units.
  out.jitter = uint32_t(s.jitter);
  if (s.lsr != 0) {
    out.lsr = s.lsr;
    // The delay since the last sender report in 1/65536 second: 2500 ms give 163840. The sender
    // subtracts it to get the round trip.
    out.dlsr = uint32_t((uint64_t(now()) - s.lastSrArrivalMs) * 65536 / 1000);
  } else {
    out.lsr = 0;
    out.dlsr = 0;
  }
  return true;
}

bool RtpRtcpTransport::getSourceTimes(uint32_t localSsrc, uint64_t& lastSrSent, uint64_t& remoteBlocksSent,
                                      uint64_t& lastRtpSent, uint32_t remoteSsrc, uint64_t& remoteLastArrival) {
  SAL::MutexLock lock(m_sourcesLock);
  // Zero stands for never, and also for an SSRC without a record. The result is false only if both
  // are unknown.
  lastSrSent = remoteBlocksSent = lastRtpSent = remoteLastArrival = 0;
  auto l = m_sources.find(localSsrc);
  auto r = m_sources.find(remoteSsrc);
  if (l != m_sources.end()) {
    lastSrSent = l->second.lastSrSentMs;
    lastRtpSent = l->second.lastRtpSentMs;
  }
  if (r != m_sources.end()) {
    // sendRtcpNow notes the time of a block on the record of the source it describes, so it is
    // read from the remote one.
    remoteBlocksSent = r->second.lastBlocksSentMs;
    remoteLastArrival = r->second.lastArrivalMs;
  }
  return l != m_sources.end() || r != m_sources.end();
}

void RtpRtcpTransport::getActivityTimes(uint32_t localSsrc, uint32_t remoteSsrc, uint64_t& lastRtpArrival,
                                        uint64_t& lastRtcpActivity) {
  SAL::MutexLock lock(m_sourcesLock);
  lastRtpArrival = lastRtcpActivity = 0;
  auto l = m_sources.find(localSsrc);
  auto r = m_sources.find(remoteSsrc);
  if (r != m_sources.end()) {
    lastRtpArrival = r->second.lastArrivalMs;
    lastRtcpActivity = r->second.lastSrArrivalMs;
  }
  // The later of two signs of RTCP life counts: a sender report from the remote source, or a
  // report about our own.
  if (l != m_sources.end() && l->second.lastReportMs > lastRtcpActivity) lastRtcpActivity = l->second.lastReportMs;
}

uint32_t RtpRtcpTransport::getTimeSinceLastReceived(uint32_t ssrc) {
  SAL::MutexLock lock(m_sourcesLock);
  auto it = m_sources.find(ssrc);
  // 0 means nothing received as well as received just now, so a caller that needs the difference
  // has to check for the source first.
  if (it == m_sources.end() || it->second.lastArrivalMs == 0) return 0;
  const int64_t d = now() - int64_t(it->second.lastArrivalMs);
  // The clock may have been set back since the arrival; that counts as no time passed.
  if (d < 0) return 0;
  return d > 0xFFFFFFFFll ? 0xFFFFFFFFu : uint32_t(d);
}

void RtpRtcpTransport::getLastSendTimes(uint64_t& rtp, uint64_t& rtcp) {
  rtp = m_rtp ? m_rtp->getLastSendMs() : 0;
  rtcp = m_rtcp ? m_rtcp->getLastSendMs() : 0;
}

SAL::Host RtpRtcpTransport::getRtpLocalAddress() { return m_rtp->getLocal(); }
SAL::Host RtpRtcpTransport::getRtcpLocalAddress() { return m_rtcp->getLocal(); }
SAL::Host RtpRtcpTransport::getRtpRemoteAddress() { return m_rtp->getRemote(); }
SAL::Host RtpRtcpTransport::getRtcpRemoteAddress() { return m_rtcp->getRemote(); }
void RtpRtcpTransport::setRtpRemoteAddress(const SAL::Host& host) { m_rtp->setRemote(host); }
void RtpRtcpTransport::setRtcpRemoteAddress(const SAL::Host& host) { m_rtcp->setRemote(host); }
SAL::SmartPtr<UdpTransport<RTPPacket>> RtpRtcpTransport::getRtpTransport() { return m_rtp; }
SAL::SmartPtr<UdpTransport<RTCPPacket>> RtpRtcpTransport::getRtcpTransport() { return m_rtcp; }

// ---------------------------------------------------------------------------
// Keep-alive

void RTPRTCPKeepalive::create(SAL::SmartPtr<RTPRTCPKeepalive>& out, SAL::TimerManager* timerManager, RTPPacker* packer,
                              RtpRtcpTransport* transport, const SDPMediaDescription* media) {
  // The object is owned before sendKeepAlive runs, as that call can hand this to the timer
  // manager.
  out.attach(new RTPRTCPKeepalive(timerManager, packer, transport, media));
  out->sendKeepAlive();
}

RTPRTCPKeepalive::RTPRTCPKeepalive(SAL::TimerManager* timerManager, RTPPacker* packer, RtpRtcpTransport* transport,
                                   const SDPMediaDescription* media)
    : m_timerManager(timerManager), m_packer(packer), m_transport(transport) {
  // The description's direction as seen from this side: sendonly and
  // recvonly exchange.
  const int d = media ? media->getDirection() : 0;
  // Values 1 and 2 change places, others stay, and a missing description gives 0. A description
  // with 2 therefore ends up as 1, for which sendKeepAlive does nothing.
  m_direction = d == 1 ? 2 : d == 2 ? 1 : d;
}

RTPRTCPKeepalive::~RTPRTCPKeepalive() { stop(); }

void RTPRTCPKeepalive::stop() {
  SAL::SmartPtr<SAL::TimerManager> tm;
  {
    // The references are dropped under the lock, so a timer call that comes later finds no packer
    // or transport and returns.
    SAL::MutexLock lock(m_lock);
    tm = m_timerManager;
    m_timerManager.clear();
    m_packer.clear();
    m_transport.clear();
  }
  // Outside the lock, because a timer call in progress may be waiting for it in sendKeepAlive.
  if (tm) tm->cancel(m_timer);
}

void RTPRTCPKeepalive::onTimer(uint64_t timerId, void* arg, const aString& timerName) {
  (void)timerId;
  (void)arg;
  if (timerName.startsWith("KEEPALIVE")) sendKeepAlive();
}

void RTPRTCPKeepalive::sendKeepAlive() {
  // Returns without setting a timer, so for these directions the keep-alive does not start at all.
  if (m_direction == 1 || m_direction == 3) return;
  SAL::SmartPtr<SAL::TimerManager> tm;
  SAL::SmartPtr<RTPPacker> packer;
  SAL::SmartPtr<RtpRtcpTransport> transport;
  {
    // Local references keep the three objects alive through the call even if stop() clears the
    // members meanwhile.
    SAL::MutexLock lock(m_lock);
    tm = m_timerManager;
    packer = m_packer;
    transport = m_transport;
  }
  if (!packer || !transport) return;
  uint64_t lastRtp = 0, lastRtcp = 0;
  transport->getLastSendTimes(lastRtp, lastRtcp);
  const int64_t nowMs = SAL::Time::currentTimeMs();
  // The largest value stands for nothing sent so far, so unless something was received lately a
  // keep-alive goes out at once.
  uint32_t since = 0xFFFFFFFFu;
  if (lastRtp != 0) {
    const int64_t d = nowMs - int64_t(lastRtp);
    since = d < 0 ? 0 : (d > 0xFFFFFFFFll ? 0xFFFFFFFFu : uint32_t(d));
  }
  uint32_t remote = 0;
  // Received packets count as activity too, but only with exactly one validated source. The
  // shorter of the two idle times decides.
  if (transport->findRemoteSource(remote) == 0) {
    const uint32_t r = transport->getTimeSinceLastReceived(remote);
    if (r < since) since = r;
  }
  if (since < m_intervalMs) {
    const uint32_t wait = m_intervalMs - since;
    // Waits for the rest of the interval, at least 500 ms: with an interval of 20000 and 5000 ms
    // idle the timer is set to 15000, and with 19800 ms idle to 500 instead of 200.
    if (tm) tm->setTimer(wait > 500 ? wait : 500, this, nullptr, m_timer);
    return;
  }
  packer->sendKeepAlive(transport.get());
  SAL_LOG_INFO(getLogKeepalive, "Sent RTP keepalive, time since last=%u ms", since);
  // The timer is armed anew after each keep-alive, which is what keeps the sequence going.
  if (tm) tm->setTimer(m_intervalMs, this, nullptr, m_timer);
}

}  // namespace SIP
