// The video packet queue and the video RTP unpacker.
#include "SIP/Codecs/VideoRTPUnpacker.h"

#include <chrono>
#include <climits>
#include <cstdlib>

#include "SAL/Log/LogChannel.h"

// Puts incoming RTP video packets back into order and plays them one by one into processPacket().
// RtpPacketQueue sorts waiting packets by a 64-bit number extended from the 16-bit sequence number
// and keeps played ones as history for FEC. onPacket() checks the source, unwraps RED/FEC and
// passes media to playAndAdd(), which plays while the queue's front matches m_nNextSeqNo. At a gap
// it waits, asks for a resend, leaps to a usable packet or gives the gap up. Numbers used by
// packets without media are tracked as placeholders or in m_fecNumbers, so they are not reported
// as lost.
SAL_LOG_CHANNEL(getLogVideoUnpacker, "sip.protocol.rtp.videounpacker")

namespace SIP {

namespace {
// A steady clock, so setting the system time does not change the age of waiting packets.
uint64_t nowMs() {
  return uint64_t(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}
}  // namespace

// ---- queue -----------------------------------------------------------------

uint64_t RtpPacketQueue::extendLocked(uint16_t seq) const {
  // Puts seq into the cycle of the highest number so far, then moves it one cycle when the two lie
  // more than half the range apart. With the highest at 0x1FFFE, seq 3 first gives 0x10003 and
  // then 0x20003. With the highest at 0x20003, a late 65534 gives 0x2FFFE and then 0x1FFFE.
  uint64_t candidate = (m_highestExt & ~uint64_t(0xFFFF)) | seq;
  const int32_t ref = m_lastSeq < 0 ? int32_t(seq) : m_lastSeq;
  if (std::abs(int32_t(seq) - ref) > 32767) {
    if (seq < 32767) candidate += 65536;
    else candidate -= 65536;
  }
  return candidate;
}

// Asks for the number without moving the reference, so it can be used for packets that are never
// added.
uint64_t RtpPacketQueue::extend(uint16_t seq) {
  SAL::MutexLock guard(m_lock);
  return extendLocked(seq);
}

uint64_t RtpPacketQueue::add(const RTPPacket& packet) {
  SAL::MutexLock guard(m_lock);
  const uint16_t seq = packet.getSequenceNumber();
  const uint64_t ext = extendLocked(seq);
  // Late packets leave the reference alone; otherwise one old packet could pull the numbers after
  // it into the wrong cycle.
  if (m_lastSeq < 0 || ext > m_highestExt) {
    m_highestExt = ext;
    m_lastSeq = seq;
  }
  Entry e;
  e.packet = packet;
  e.ext = ext;
  e.arrivalMs = nowMs();
  // The search starts at the back, where a packet that came in order belongs. A duplicate lands
  // behind its equal, so popEntry() returns the copy that came first and drops the rest.
  auto it = m_waiting.end();
  while (it != m_waiting.begin()) {
    auto prev = std::prev(it);
    if (prev->ext <= ext) break;
    it = prev;
  }
  m_waiting.insert(it, std::move(e));
  refreshLocked();
  return ext;
}

// Must run under the lock after each change to m_waiting; the unpacker compares the cached ends
// with m_nNextSeqNo. kNone stands for an empty queue.
void RtpPacketQueue::refreshLocked() {
  m_oldestExt = m_waiting.empty() ? kNone : m_waiting.front().ext;
  m_newestExt = m_waiting.empty() ? kNone : m_waiting.back().ext;
}

bool RtpPacketQueue::popEntry(Entry& out) {
  SAL::MutexLock guard(m_lock);
  if (m_waiting.empty()) return false;
  out = m_waiting.front();
  m_waiting.pop_front();
  while (!m_waiting.empty() && m_waiting.front().ext == out.ext) m_waiting.pop_front();
  // A popped entry stays in the history, placeholders included, so findPacket() can still return a
  // media packet after it was played.
  if (m_historySize > 0) {
    m_history.push_back(out);
    while (int(m_history.size()) > m_historySize) m_history.pop_front();
  }
  refreshLocked();
  return true;
}

void RtpPacketQueue::restart() {
  SAL::MutexLock guard(m_lock);
  m_waiting.clear();
  m_history.clear();
  m_lastSeq = -1;
  // Numbering starts in cycle one, not zero, so a late packet from before the first wrap can be
  // moved back by 65536 without going below zero.
  m_highestExt = 65536;
  refreshLocked();
}

bool RtpPacketQueue::pop(RTPPacket* out) {
  Entry e;
  if (!popEntry(e)) return false;
  if (out) *out = e.packet;
  return true;
}

bool RtpPacketQueue::peek(RTPPacket& out) {
  SAL::MutexLock guard(m_lock);
  if (m_waiting.empty()) return false;
  out = m_waiting.front().packet;
  return true;
}

int RtpPacketQueue::count() {
  SAL::MutexLock guard(m_lock);
  return int(m_waiting.size());
}

// Drops from the oldest end without adding to the history or telling the unpacker, which sees the
// missing numbers later as a gap.
int RtpPacketQueue::trimTo(int n) {
  if (n < 0) {
    SAL_LOG_ERROR(getLogVideoUnpacker, "Assertion failed: %s", "newSize >= 0");
    return 0;
  }
  SAL::MutexLock guard(m_lock);
  int dropped = 0;
  while (int(m_waiting.size()) > n) {
    m_waiting.pop_front();
    ++dropped;
  }
  refreshLocked();
  return dropped;
}

int RtpPacketQueue::dropOlderThan(uint64_t ms) {
  SAL::MutexLock guard(m_lock);
  const uint64_t now = nowMs();
  int dropped = 0;
  // The list is ordered by number and not by arrival, so the whole of it has to be checked.
  for (auto it = m_waiting.begin(); it != m_waiting.end();) {
    if (now - it->arrivalMs > ms) {
      it = m_waiting.erase(it);
      ++dropped;
    } else {
      ++it;
    }
  }
  refreshLocked();
  return dropped;
}

uint64_t RtpPacketQueue::getOldestExt() {
  SAL::MutexLock guard(m_lock);
  return m_oldestExt;
}
uint64_t RtpPacketQueue::getNewestExt() {
  SAL::MutexLock guard(m_lock);
  return m_newestExt;
}
std::list<RtpPacketQueue::Entry> RtpPacketQueue::getWaitingList() {
  SAL::MutexLock guard(m_lock);
  return m_waiting;
}
std::list<RtpPacketQueue::Entry> RtpPacketQueue::getHistoryList() {
  SAL::MutexLock guard(m_lock);
  return m_history;
}
// A smaller size takes effect at the next pop. With 0, nothing more is added and what is already
// there stays until restart().
void RtpPacketQueue::setHistorySize(int n) {
  SAL::MutexLock guard(m_lock);
  m_historySize = n;
}

// Placeholders do not count as found: they hold a number but no media.
bool RtpPacketQueue::findPacket(uint64_t ext, RTPPacket& out) {
  SAL::MutexLock guard(m_lock);
  for (const Entry& e : m_history)
    if (e.ext == ext && e.packet.isValid()) {
      out = e.packet;
      return true;
    }
  for (const Entry& e : m_waiting)
    if (e.ext == ext && e.packet.isValid()) {
      out = e.packet;
      return true;
    }
  return false;
}

// ---- unpacker --------------------------------------------------------------

VideoRTPUnpacker::VideoRTPUnpacker() : m_encodingName("H264/90000") {
  resetSsrcSelection();
  SAL_LOG_INFO(getLogVideoUnpacker, "%s(%s): Initializing buffer size to %d, timestamp base to %d",
               "VideoRTPUnpacker", m_encodingName.c_str(), m_bufferSize, m_clockRate);
}

VideoRTPUnpacker::~VideoRTPUnpacker() = default;

bool VideoRTPUnpacker::enableRedFec(int redPt, int fecPt) {
  if (redPt < 0 || fecPt < 0) {
    SAL_LOG_DEBUG(getLogVideoUnpacker, "red:%d fec:%d", redPt, fecPt);
    return false;
  }
  m_fec.setFecPayloadType(fecPt);
  // Set before setBufferSize(64), which compares the new size with this threshold. With 48 below
  // 64, adjustNextSeqNo() can give up a gap before trimTo() starts to cut the queue.
  m_lostThreshold = 48;
  m_redPayloadType = redPt;
  setBufferSize(64);
  m_queue.setHistorySize(48);
  return true;
}

// The buffer may not be smaller than the lost-packet threshold: trimTo() would keep the queue too
// short to reach that threshold, and a gap would never be given up by count.
void VideoRTPUnpacker::setBufferSize(int n) {
  if (m_lostThreshold <= n) {
    SAL_LOG_INFO(getLogVideoUnpacker, "%s(%s): Changing buffer size %d => %d", "setBufferSize",
                 m_encodingName.c_str(), m_bufferSize, n);
    m_bufferSize = n;
  } else {
    SAL_LOG_WARN(getLogVideoUnpacker,
                 "%s(): Cannot change buffer size to a value (%d) that is less than lost-packet-threshold (%d)",
                 "setBufferSize", n, m_lostThreshold);
  }
}

// Leaves waiting packets in the queue. With m_playedCount back at 0, playAndAdd() picks its
// starting number anew from the oldest one.
void VideoRTPUnpacker::reset() {
  resetSsrcSelection();
  m_nNextSeqNo = 0;
  m_playedCount = 0;
  m_recoveredCount = 0;
  m_lastHandledExt = RtpPacketQueue::kNone;
  m_nonMediaSinceHandled = 0;
  m_fecNumbers.clear();
  m_badSeq = -1;
}

void VideoRTPUnpacker::setHandler(SAL::MediaSampleHandler* handler) {
  if (handler != m_videoHandler.get())
    SAL_LOG_INFO(getLogVideoUnpacker, "%s() %p => %p", "setHandler", static_cast<void*>(m_videoHandler.get()),
                 static_cast<void*>(handler));
  // Packets held while there was no handler are not delivered here but at the next onPacket().
  m_videoHandler = handler;
}

void VideoRTPUnpacker::onPacketsLost(int count) {
  SAL_LOG_DEBUG(getLogVideoUnpacker, "%s(): lost count:%d", "onPacketsLost", count);
  SAL::SmartPtr<SAL::MediaSampleHandler> h = m_videoHandler;
  if (h) h->onPacketsLost(count);
}

// The handler reports failure through the sample's error value, so that is cleared before the call
// and read after it. Without a handler the sample counts as accepted, whereas deliverExtraData()
// then returns false.
bool VideoRTPUnpacker::deliverSample(SAL::MediaSample& sample) {
  SAL::SmartPtr<SAL::MediaSampleHandler> h = m_videoHandler;
  if (!h) {
    SAL_LOG_WARN(getLogVideoUnpacker, "%s(): No handler", "deliverSample");
    return true;
  }
  sample.setAttribute(2, m_orientation);
  SAL::MediaSampleHandler::setMediaError(sample, 0);
  h->onMediaSample(sample);
  return SAL::MediaSampleHandler::getMediaError(sample) == 0;
}

void VideoRTPUnpacker::setBitmapInfo(int width, int height) {
  SAL::SmartPtr<SAL::MediaSampleHandler> h = m_videoHandler;
  if (!h) {
    SAL_LOG_WARN(getLogVideoUnpacker, "%s(): No handler", "setBitmapInfo");
    return;
  }
  h->setBitmapInfo(width, height, 0, 0);
}

bool VideoRTPUnpacker::deliverExtraData(const uint8_t* data, uint32_t length) {
  SAL::SmartPtr<SAL::MediaSampleHandler> h = m_videoHandler;
  if (!h) {
    SAL_LOG_WARN(getLogVideoUnpacker, "%s(): No handler", "deliverExtraData");
    return false;
  }
  h->setExtraData(data, length);
  return true;
}

void VideoRTPUnpacker::onPacket(RTPPacket& packet) {
  if (!m_videoHandler) {
    // Holds at most m_bufferSize packets while no handler is set and gives up the oldest first.
    if (int(m_prebuffer.size()) >= m_bufferSize) {
      SAL_LOG_WARN(getLogVideoUnpacker,
                   "%s(): Prebuffering packet seq num %u, PT %d, too many packets (%d>%d), dropping first packet",
                   "onPacket", unsigned(packet.getSequenceNumber()), packet.getPayloadType(), int(m_prebuffer.size()),
                   m_bufferSize);
      m_prebuffer.pop_front();
    } else {
      SAL_LOG_INFO(getLogVideoUnpacker, "%s(): Prebuffering packet seq num %u, PT %d", "onPacket",
                   unsigned(packet.getSequenceNumber()), packet.getPayloadType());
    }
    m_prebuffer.push_back(packet);
    return;
  }
  if (!m_prebuffer.empty() && !m_delivering) {
    SAL_LOG_INFO(getLogVideoUnpacker, "%s(): Delivering %d buffered packets", "onPacket", int(m_prebuffer.size()));
    // The held packets go through onPacket() again, so they are swapped out first and m_delivering
    // blocks a nested replay. If the handler goes away meanwhile, the rest simply return to
    // m_prebuffer.
    std::list<RTPPacket> held;
    held.swap(m_prebuffer);
    m_delivering = true;
    for (RTPPacket& p : held) onPacket(p);
    m_delivering = false;
  }
  // Noted before canProcessSsrc(), which may change m_remoteSsrc. The first selection of a source
  // is not a switch and causes no restart.
  const bool wasSelected = m_ssrcSelected && !m_acceptAnySsrc;
  const uint32_t followed = m_remoteSsrc;
  if (!canProcessSsrc(packet.getSsrc())) return;
  if (wasSelected && m_remoteSsrc != followed) followNewSource(packet);
  else if (numberingRestarted(packet)) restartNumbering(packet);
  if (m_loggedPackets < 16) {
    ++m_loggedPackets;
    SAL_LOG_INFO(getLogVideoUnpacker, "%s(): Got packet seq num %u", "onPacket", unsigned(packet.getSequenceNumber()));
  }
  if (m_redPayloadType >= 0 && packet.getPayloadType() == m_redPayloadType) {
    RTPPacket media;
    // A result of 2 means media was unwrapped. With other results the packet used up a sequence
    // number without giving media, and fecNumberRule() accounts for it.
    const int r = m_fec.decode(packet, media, m_queue);
    if (r == 2) playAndAdd(media);
    else fecNumberRule(packet, r == 1);
    // Runs after the packet has been queued, since that packet may be the one that makes a
    // recovery possible.
    m_fec.tryRecover(m_queue);
    std::list<RTPPacket> recovered;
    recovered.swap(m_fec.recovered());
    for (RTPPacket& p : recovered) {
      // Checked for each packet anew, because playing the previous one may have moved m_nNextSeqNo
      // past this one.
      const uint64_t ext = m_queue.extend(p.getSequenceNumber());
      if (ext >= m_nNextSeqNo) {
        ++m_recoveredCount;
        SAL_LOG_INFO(getLogVideoUnpacker, "%s(): RECOVERED %llx", "onPacket", (unsigned long long)ext);
        playAndAdd(p);
      } else {
        SAL_LOG_INFO(getLogVideoUnpacker, "%s(): RECOVERED TOO LATE %llx", "onPacket", (unsigned long long)ext);
      }
    }
  } else {
    playAndAdd(packet);
  }
  const int dropped = m_queue.trimTo(m_bufferSize);
  if (dropped > 0) SAL_LOG_INFO(getLogVideoUnpacker, "%d packets removed", dropped);
}

void VideoRTPUnpacker::followNewSource(const RTPPacket& packet) {
  restartNumbering(packet);
  SAL_LOG_INFO(getLogVideoUnpacker, "%s(): Following SSRC %08X from seq num %u", "onPacket", packet.getSsrc(),
               unsigned(packet.getSequenceNumber()));
}

// Needs two packets in a row as proof. Expecting #70000, seq 10 extends to 65546, which is 4454
// behind, so m_badSeq becomes 11; if seq 11 comes next, the numbering restarted. A packet at most
// 100 behind, or one not behind, clears the suspicion.
bool VideoRTPUnpacker::numberingRestarted(const RTPPacket& packet) {
  // A packet further behind than this is not taken for a late one of the
  // stream when the packet after it follows it in number: the sender
  // restarted its numbering, and every later packet would look late too.
  constexpr uint64_t kMaxMisorder = 100;
  const uint16_t seq = packet.getSequenceNumber();
  const uint64_t ext = m_queue.extend(seq);
  if (m_playedCount == 0 || ext >= m_nNextSeqNo) {
    m_badSeq = -1;
    return false;
  }
  if (int32_t(seq) == m_badSeq) {
    SAL_LOG_INFO(getLogVideoUnpacker, "%s(): SSRC %08X restarted its numbering at seq num %u (expecting #%llx)",
                 "onPacket", packet.getSsrc(), unsigned(seq), (unsigned long long)m_nNextSeqNo);
    return true;
  }
  m_badSeq = m_nNextSeqNo - ext > kMaxMisorder ? int32_t(uint16_t(seq + 1)) : -1;
  return false;
}

void VideoRTPUnpacker::restartNumbering(const RTPPacket& packet) {
  // Nothing more of the old stream will fill its gaps.
  flush();
  // The new source numbers its packets on its own: against the old numbers
  // its packets could all look late, or lie behind a gap of thousands.
  m_queue.restart();
  m_fec.forgetPackets();
  m_fecNumbers.clear();
  m_lastHandledExt = RtpPacketQueue::kNone;
  m_nonMediaSinceHandled = 0;
  m_packetsSinceLoss = 0;
  m_badSeq = -1;
  // The queue has just been restarted, so this gives 65536 plus the sequence number. m_playedCount
  // is kept, so the new numbering does not wait for a starting set of packets.
  m_nNextSeqNo = m_queue.extend(packet.getSequenceNumber());
}

// Accounts for a number that brought no media. If it is the next one, play steps over it at once;
// if it lies ahead, it is remembered until play gets there; if it has passed, nothing is needed.
void VideoRTPUnpacker::fecNumberRule(const RTPPacket& packet, bool carriedFec) {
  const uint64_t n = m_queue.extend(packet.getSequenceNumber());
  if (n < m_nNextSeqNo) return;
  RTPPacket placeholder;
  RTPPacket::Header h;
  // A zero first byte means RTP version 0 instead of 2; the placeholder is told from media by
  // isValid() being false.
  h.byte0 = 0;
  h.sequenceNumber = packet.getSequenceNumber();
  placeholder.setHeader(h);
  if (carriedFec) {
    if (n == m_nNextSeqNo) {
      countNonMedia(n);
      m_nNextSeqNo += 1;
    } else if (m_playedCount < 15) {
      m_queue.add(placeholder);
    } else {
      // No placeholder: the number is remembered, so that play passes over
      // it instead of taking it for a lost media packet.
      m_fecNumbers.insert(n);
      // Keeps the set bounded by giving up the lowest number.
      if (m_fecNumbers.size() > 256) m_fecNumbers.erase(m_fecNumbers.begin());
    }
  } else {
    // When this is the next number, the placeholder is already behind m_nNextSeqNo after the step
    // below, and dropStale() removes it without counting it twice.
    m_queue.add(placeholder);
    if (n == m_nNextSeqNo) {
      countNonMedia(n);
      m_nNextSeqNo += 1;
    }
  }
}

// Counts numbers without media since the last played packet; playEntry() subtracts them from the
// distance to the next one. Numbers at or before that packet no longer matter.
void VideoRTPUnpacker::countNonMedia(uint64_t ext) {
  if (m_lastHandledExt == RtpPacketQueue::kNone || ext > m_lastHandledExt) ++m_nonMediaSinceHandled;
}

// Called after m_nNextSeqNo has leapt: the passed numbers are counted before they are erased, or
// playEntry() would report them as missing.
void VideoRTPUnpacker::dropFecNumbersBelowNext() {
  while (!m_fecNumbers.empty() && *m_fecNumbers.begin() < m_nNextSeqNo) {
    countNonMedia(*m_fecNumbers.begin());
    m_fecNumbers.erase(m_fecNumbers.begin());
  }
}

// Steps over consecutive numbers: with #200 next and {200, 201, 203} remembered, #202 becomes next
// and 203 stays.
void VideoRTPUnpacker::skipFecNumbers() {
  dropFecNumbersBelowNext();
  while (!m_fecNumbers.empty() && *m_fecNumbers.begin() == m_nNextSeqNo) {
    m_fecNumbers.erase(m_fecNumbers.begin());
    countNonMedia(m_nNextSeqNo);
    m_nNextSeqNo += 1;
  }
}

void VideoRTPUnpacker::dropStale() {
  while (m_queue.count() > 0 && m_queue.getOldestExt() < m_nNextSeqNo) {
    RtpPacketQueue::Entry late;
    if (!m_queue.popEntry(late)) break;
    if (!late.packet.isValid()) continue;  // a placeholder already passed
    // A late packet may still be of use to onLatePacket(); if it returns true, the packet counts
    // as played.
    if (onLatePacket(late.packet)) ++m_playedCount;
    SAL_LOG_INFO(getLogVideoUnpacker, "%s(): Out-of-order packet - #%llx arrived too late (expecting #%llx, diff:%d)",
                 "playAndAdd", (unsigned long long)late.ext, (unsigned long long)m_nNextSeqNo,
                 int(m_nNextSeqNo - late.ext));
  }
}

// m_lastHandledExt stays as it is, so media thrown away here is reported as missing when the next
// packet plays.
void VideoRTPUnpacker::discardOldest() {
  RtpPacketQueue::Entry e;
  if (!m_queue.popEntry(e)) return;
  if (e.packet.isValid()) onPacketDiscarded(e.packet);
  else countNonMedia(e.ext);
}

void VideoRTPUnpacker::playEntry(RtpPacketQueue::Entry& e) {
  if (!e.packet.isValid()) {
    countNonMedia(e.ext);
    return;
  }
  if (m_lastHandledExt != RtpPacketQueue::kNone && e.ext > m_lastHandledExt + 1) {
    // With #100 played last, #105 now and two numbers without media in between, 4 - 2 = 2 packets
    // are missing. They are reported before processPacket() sees the data after the gap.
    const int64_t missing = int64_t(e.ext - m_lastHandledExt - 1) - m_nonMediaSinceHandled;
    if (missing > 0) onPacketsMissing(missing > INT_MAX ? INT_MAX : int(missing));
  }
  m_lastHandledExt = e.ext;
  m_nonMediaSinceHandled = 0;
  // Read before processing, because deliverSample() stamps m_orientation on samples that this
  // packet may complete.
  readOrientation(e.packet);
  processPacket(e.packet);
  ++m_playedCount;
}

// Plays out everything waiting, without the reserve that playNext() keeps, and jumps over gaps
// instead of waiting for them. Without a handler it does nothing and the packets stay queued.
void VideoRTPUnpacker::flush() {
  if (!m_videoHandler) return;
  if (m_playedCount == 0 && m_lastHandledExt == RtpPacketQueue::kNone && m_queue.count() > 0)
    m_nNextSeqNo = m_queue.getOldestExt();
  int played = 0;
  for (;;) {
    dropStale();
    skipFecNumbers();
    if (m_queue.count() == 0) break;
    const uint64_t oldest = m_queue.getOldestExt();
    if (oldest != m_nNextSeqNo) {
      // The numbers in between are lost for good.
      m_nNextSeqNo = oldest;
      dropFecNumbersBelowNext();
    }
    RtpPacketQueue::Entry e;
    if (!m_queue.popEntry(e)) break;
    playEntry(e);
    m_nNextSeqNo = e.ext + 1;
    ++played;
  }
  m_packetsSinceLoss = 0;
  SAL_LOG_DEBUG(getLogVideoUnpacker, "%s(): Played out %d waiting packets", "flush", played);
}

void VideoRTPUnpacker::playAndAdd(RTPPacket& packet) {
  const uint64_t e = m_queue.add(packet);
  if (m_playedCount == 0) {
    // Play starts from the oldest waiting packet, not from the first to arrive. Until something
    // has played, this start is chosen again for each packet, so an earlier one can still move it
    // back.
    if (m_queue.count() < 3) return;
    m_nNextSeqNo = m_queue.getOldestExt();
  }
  if (e < m_nNextSeqNo) {
    dropStale();
    return;
  }
  // Plays what is in order, then tries to get past a gap; a leap makes the new front playable, so
  // play goes on from there.
  do {
    while (playNext()) {
    }
  } while (adjustNextSeqNo());
  if (m_queue.count() > 0 && m_queue.getOldestExt() != m_nNextSeqNo) {
    // The resend request waits long enough for FEC to fill the gap first. An average of 10 media
    // packets per FEC packet gives a delay of 15, 3 gives 11, and 0 gives 12; with more than 15
    // packets waiting it is 16.
    const int f = FecDecoder::getAverageMediaPerFec();
    if (f > 4) m_nackDelay = f + 5;
    else if (f >= 1) m_nackDelay = f + 8;
    else m_nackDelay = 12;
    if (m_queue.count() > 15) m_nackDelay = 16;
    SAL_LOG_INFO(getLogVideoUnpacker,
                 "%s(): Nack is sent %d packets after lost packet because at Remote, FEC is sent after %d video "
                 "packets",
                 "playAndAdd", m_nackDelay, f);
    // Counts packets that arrive while the gap stays open; playNext() sets it back to 0. After a
    // request it starts over, so an open gap is asked for again after another full delay.
    m_packetsSinceLoss += 1;
    if (m_packetsSinceLoss < m_nackDelay) {
      SAL_LOG_INFO(getLogVideoUnpacker, "%s(): Nack waits %d packets to be sent ", "playAndAdd",
                   m_nackDelay - m_packetsSinceLoss);
    } else {
      nackSequenceFrom(m_nNextSeqNo, m_queue.getOldestExt());
      SAL_LOG_INFO(getLogVideoUnpacker, "%s(): Nack was sent and loss happened %d packets ago", "playAndAdd",
                   m_packetsSinceLoss);
      m_packetsSinceLoss = 0;
    }
  }
}

bool VideoRTPUnpacker::playNext() {
  dropStale();
  skipFecNumbers();
  // At least four packets stay behind in the queue, which gives packets arriving out of order time
  // to take their place.
  if (m_queue.count() < 5 || m_queue.getOldestExt() != m_nNextSeqNo) return false;
  RtpPacketQueue::Entry e;
  if (!m_queue.popEntry(e)) return false;
  playEntry(e);
  m_packetsSinceLoss = 0;
  m_nNextSeqNo += 1;
  return true;
}

// Tries to get past a gap at the front. A true result means m_nNextSeqNo now points at a waiting
// packet and play can go on; after giving a gap up by count it returns false, and play resumes
// with a later packet.
bool VideoRTPUnpacker::adjustNextSeqNo() {
  if (m_playedCount == 0 || m_queue.count() == 0 || m_queue.getOldestExt() == m_nNextSeqNo) return false;
  std::list<RtpPacketQueue::Entry> waiting = m_queue.getWaitingList();
  for (RtpPacketQueue::Entry& e : waiting) {
    if (!e.packet.isValid()) continue;
    // Tells canLeapPacketGap() that the candidate is 32 or more numbers ahead.
    const bool far = e.ext >= m_nNextSeqNo + 32;
    if (canLeapPacketGap(e.packet, far)) {
      SAL_LOG_INFO(getLogVideoUnpacker, "%s(): return true-LEAPING TO %llx", "adjustNextSeqNo",
                   (unsigned long long)e.ext);
      m_nNextSeqNo = e.ext;
      while (m_queue.count() > 0 && m_queue.getOldestExt() < e.ext) discardOldest();
      dropFecNumbersBelowNext();
      return true;
    }
  }
  if (m_queue.count() >= m_lostThreshold) {
    // With #1000 next, a threshold of 48 and #1003 to #1050 waiting, a gap of 3 is reported. Then
    // 43 entries are discarded, #1046 becomes next and five packets remain.
    onGapLost(int((m_queue.getOldestExt() - m_nNextSeqNo) % 65536));
    while (m_queue.count() > 5) {
      m_nNextSeqNo = m_queue.getOldestExt() + 1;
      discardOldest();
    }
    dropFecNumbersBelowNext();
    SAL_LOG_INFO(getLogVideoUnpacker, "%s(): return false-Signaled onPacketsLost - setting m_nNextSeqNo=%llx",
                 "adjustNextSeqNo", (unsigned long long)m_nNextSeqNo);
  }
  return false;
}

void VideoRTPUnpacker::nackSequenceFrom(uint64_t expected, uint64_t next) {
  if (next <= expected) {
    SAL_LOG_ERROR(getLogVideoUnpacker, "%s(): Sanity check failed: expected_seq=%llx but next_seq=%llx",
                  "nackSequenceFrom", (unsigned long long)expected, (unsigned long long)next);
    return;
  }
  SAL::SmartPtr<PacketsLostListener> l = m_packetsLostHandler;
  // The listener gets the first missing number in its 16-bit form and a count: #65538 expected
  // with #65541 waiting gives 2 and 3.
  if (l) l->nackSequenceFrom(uint16_t(expected % 65536), int(next - expected));
}

// Walks the one-byte-header extensions of RTP, marked by profile 0xBEDE. Without an orientation
// element the last known value stays in force.
void VideoRTPUnpacker::readOrientation(const RTPPacket& packet) {
  if (packet.getExtensionProfile() != 0xBEDE) return;
  const aString& d = packet.getExtensionData();
  const uint8_t* p = reinterpret_cast<const uint8_t*>(d.data());
  const int n = d.getLength();
  int i = 0;
  while (i < n) {
    if (p[i] == 0) {  // padding
      ++i;
      continue;
    }
    // The high four bits are the id and the low four the length minus one: 0x30 is id 3 with one
    // data byte, so the next element starts two bytes on. Id 15 ends the list.
    const int id = p[i] >> 4;
    const int len = (p[i] & 0x0F) + 1;
    if (id == 15) break;
    auto it = m_extensionMap.find(id);
    if (it != m_extensionMap.end() && it->second == 0) {
      if (i + 1 < n) m_orientation = p[i + 1];
      return;
    }
    i += 1 + len;
  }
}

}  // namespace SIP
