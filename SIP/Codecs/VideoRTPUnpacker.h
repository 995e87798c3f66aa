#pragma once
// The receiving side of a video stream: an ordered, locked packet queue with
// extended sequence numbers (a small jitter buffer with a history of played
// packets), and the video unpacker that prebuffers until a handler exists,
// unwraps RED and recovers lost packets from FEC, plays packets strictly in
// order, leaps over gaps its subclass can continue after, asks for
// retransmission (NACK) and reports heavy loss.
#include <cstdint>
#include <list>
#include <set>

#include "SAL/Containers/SmartPtr.h"
#include "SAL/OS/MediaSampleHandler.h"
#include "SAL/OS/Mutex.h"
#include "SIP/Codecs/RTPPacker.h"
#include "SIP/Codecs/RTPPacket.h"
#include "SIP/Codecs/RedFec.h"

namespace SIP {

class RtpPacketQueue {
 public:
  struct Entry {
    RTPPacket packet;
    uint64_t ext = 0;
    uint64_t arrivalMs = 0;
  };
  static constexpr uint64_t kNone = ~uint64_t(0);

  uint64_t add(const RTPPacket& packet);
  uint64_t extend(uint16_t seq);
  bool pop(RTPPacket* out);
  bool peek(RTPPacket& out);
  int count();
  int trimTo(int n);
  int dropOlderThan(uint64_t ms);
  uint64_t getOldestExt();
  uint64_t getNewestExt();
  // Copies of the lists (entries in order).
  std::list<Entry> getWaitingList();
  std::list<Entry> getHistoryList();
  // A copy of the packet with this extended number from the history or the
  // waiting list; false when neither holds it.
  bool findPacket(uint64_t ext, RTPPacket& out);
  void setHistorySize(int n);
  // Takes the oldest waiting packet and its number (under one lock).
  bool popEntry(Entry& out);
  // Empties the waiting list and the history and numbers the next packet
  // as the first one (a new source); the history size stays.
  void restart();

 private:
  uint64_t extendLocked(uint16_t seq) const;
  void refreshLocked();

  SAL::Mutex m_lock;  // guards every member below
  int32_t m_lastSeq = -1;
  uint64_t m_oldestExt = kNone;
  uint64_t m_newestExt = kNone;
  uint64_t m_highestExt = 65536;
  int m_historySize = 0;
  std::list<Entry> m_waiting;
  std::list<Entry> m_history;
};

// Called on the thread that delivers RTP packets (the transport's receiving
// thread); not locked itself, the queue has its own lock.
class VideoRTPUnpacker : public RTPUnpacker {
 public:
  VideoRTPUnpacker();
  ~VideoRTPUnpacker() override;

  void onPacket(RTPPacket& packet) override;
  void reset() override;
  void setNextSeq(uint16_t seq) override { m_nNextSeqNo = seq; }
  void setNextSeqExt(uint64_t n) { m_nNextSeqNo = n; }
  uint64_t getNextSeqExt() const { return m_nNextSeqNo; }
  uint16_t getNextSeq16() const { return uint16_t(m_nNextSeqNo); }
  aString getEncodingName() const override { return m_encodingName; }
  bool enableRedFec(int redPayloadType, int fecPayloadType) override;
  // The end of the stream: every waiting packet is played in order, gaps
  // and all, since nothing more will fill them.
  virtual void flush();
  using RTPUnpacker::setHandler;
  void setHandler(SAL::MediaSampleHandler* handler);
  void setBufferSize(int n);

  virtual bool processPacket(RTPPacket& packet) = 0;
  virtual bool onLatePacket(RTPPacket& packet) {
    (void)packet;
    return false;
  }
  virtual bool canLeapPacketGap(RTPPacket& packet, bool far) {
    (void)packet;
    (void)far;
    return false;
  }
  // A gap that cannot be leapt; the base reports the count to the handler.
  virtual void onGapLost(int count) { onPacketsLost(count); }
  // Told, just before a packet is processed, that this many media packets
  // in front of it will never be processed (lost, or discarded by a leap or
  // a cut); the sequence numbers of FEC packets do not count.
  virtual void onPacketsMissing(int count) { (void)count; }
  // A waiting packet thrown away unplayed by a leap or a cut.
  virtual void onPacketDiscarded(const RTPPacket& packet) { (void)packet; }
  virtual bool deliverSample(SAL::MediaSample& sample);
  virtual void nackSequenceFrom(uint64_t expected, uint64_t next);

  void onPacketsLost(int count);
  void setBitmapInfo(int width, int height);
  bool deliverExtraData(const uint8_t* data, uint32_t length);
  bool hasHandler() const { return bool(m_videoHandler); }
  void setCurrentFrameNum(int32_t f) { m_baseFrameNum = f; }

  RtpPacketQueue& queue() { return m_queue; }
  int getPlayedCount() const { return m_playedCount; }
  int getRecoveredCount() const { return m_recoveredCount; }
  int getBufferSize() const { return m_bufferSize; }
  int getLostThreshold() const { return m_lostThreshold; }
  int getNackDelay() const { return m_nackDelay; }
  uint8_t getOrientation() const { return m_orientation; }

 protected:
  void playAndAdd(RTPPacket& packet);
  bool playNext();
  bool adjustNextSeqNo();
  void fecNumberRule(const RTPPacket& packet, bool carriedFec);
  // Hands one popped entry on: a placeholder is passed over, a packet goes
  // to processPacket after the count of media packets missing before it.
  void playEntry(RtpPacketQueue::Entry& e);
  // Discards the oldest waiting entry (a leap or a cut).
  void discardOldest();
  // Passes m_nNextSeqNo over the numbers of FEC packets that were not queued.
  void skipFecNumbers();
  // Forgets the FEC numbers below m_nNextSeqNo.
  void dropFecNumbersBelowNext();
  // Takes every waiting packet older than m_nNextSeqNo out of the queue.
  void dropStale();
  void countNonMedia(uint64_t ext);
  void readOrientation(const RTPPacket& packet);
  // The followed SSRC changed: the old stream's waiting packets are played
  // out and the new one, numbered on its own, plays from `packet` on.
  void followNewSource(const RTPPacket& packet);
  // The same SSRC numbers its packets anew from `packet` on (a sender that
  // restarted its numbering): the queue starts again as for a new source.
  bool numberingRestarted(const RTPPacket& packet);
  void restartNumbering(const RTPPacket& packet);

  uint64_t m_nNextSeqNo = 0;
  aString m_encodingName;
  std::list<RTPPacket> m_prebuffer;
  RtpPacketQueue m_queue;
  int m_bufferSize = 40;
  int m_lostThreshold = 32;
  int m_clockRate = 90000;
  uint8_t m_orientation = 0;
  FecDecoder m_fec;
  int m_redPayloadType = -1;
  int m_loggedPackets = 0;
  int m_packetsSinceLoss = 0;
  int m_nackDelay = 0;
  SAL::SmartPtr<SAL::MediaSampleHandler> m_videoHandler;
  int m_playedCount = 0;
  int m_recoveredCount = 0;
  int32_t m_baseFrameNum = -1;
  bool m_delivering = false;
  // Extended number of the last packet handed to processPacket (kNone: none
  // since the start or the last reset), and how many numbers after it were
  // FEC packets or placeholders rather than media.
  uint64_t m_lastHandledExt = RtpPacketQueue::kNone;
  int m_nonMediaSinceHandled = 0;
  // Numbers of FEC packets at or after m_nNextSeqNo for which no placeholder
  // was queued: they are skipped when play reaches them, not taken for losses.
  std::set<uint64_t> m_fecNumbers;
  // After a packet far behind m_nNextSeqNo, the number that, coming next,
  // confirms that the sender restarted its numbering (-1: none).
  int32_t m_badSeq = -1;
};

}  // namespace SIP
