#pragma once
// The H.264 RTP payload: the packer turns access units (length-prefixed NAL
// units, or Annex B with 4-byte start codes) into single NAL unit, STAP-A and
// FU-A packets; the unpacker reassembles access units from them, follows
// frame_num across losses and asks for IDR pictures.
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "SAL/OS/MediaSampleHandler.h"
#include "SAL/OS/Mutex.h"
#include "SIP/Codecs/H264SDP.h"
#include "SIP/Codecs/RTPPacker.h"
#include "SIP/Codecs/VideoRTPUnpacker.h"

namespace SIP {

enum : uint8_t { H264_FLAG_KEY = 1, H264_FLAG_SPS = 8, H264_FLAG_PPS = 16 };

// Runs on the thread that delivers encoded camera samples: the encoder's
// output handler (one access unit per sample).
class H264RtpPacker : public RTPPacker {
 public:
  explicit H264RtpPacker(const SDPAttributeList* format);
  // From an fmtp value directly (tests, tools).
  explicit H264RtpPacker(const char* fmtp);
  ~H264RtpPacker() override;

  void onMediaSample(SAL::MediaSample& sample) override;
  void preprocessSample(SAL::MediaSample& sample);
  int64_t lookupCaptureTime(uint16_t seq);
  uint32_t getDeliveredPackets() const { return m_deliveredPackets; }
  const H264SDP& getSdp() const { return m_sdp; }
  int32_t getPacketizationMode() const { return m_packetizationMode; }
  // Forgets the process-wide "H264RtpPacker.AllowStapA" reading (tests).
  static void resetAllowStapA();

 private:
  void init();
  void sendNal(const uint8_t* nal, uint32_t len, bool marker, uint32_t ts, int64_t captureMs, int m);
  void sendList(const std::vector<std::pair<const uint8_t*, uint32_t>>& list, bool marker, uint32_t ts,
                int64_t captureMs, int m);
  void sendPayload(const uint8_t* data, uint32_t len, bool marker, uint32_t ts, int64_t captureMs);

  aString m_savedSps;
  aString m_savedPps;
  H264SDP m_sdp;
  int32_t m_packetizationMode = 0;
  uint32_t m_deliveredPackets = 0;
  SAL::Mutex m_historyLock;  // guards m_history
  std::deque<std::pair<uint16_t, int64_t>> m_history;
  bool m_unescapeAnnexB = false;
  std::vector<uint8_t> m_scratch;
};

// Runs on the thread that delivers RTP packets.
class H264RtpUnpacker : public VideoRTPUnpacker {
 public:
  explicit H264RtpUnpacker(const SDPAttributeList* format);
  explicit H264RtpUnpacker(const char* fmtp);
  ~H264RtpUnpacker() override;

  void reset() override;
  void flush() override;
  bool processPacket(RTPPacket& packet) override;
  bool onLatePacket(RTPPacket& packet) override;
  bool canLeapPacketGap(RTPPacket& packet, bool far) override;
  void onGapLost(int count) override;
  void onPacketsMissing(int count) override;
  void onPacketDiscarded(const RTPPacket& packet) override;
  bool processPpsSpsPackets(const uint8_t* data, uint32_t length);
  void needIdr(int count);
  int frameDistance(int a, int b) const;

  bool isDecodable() const { return m_decodable; }
  int getMaxFrameNum() const { return m_maxFrameNum; }
  int getWidth() const { return m_width; }
  int getHeight() const { return m_height; }
  // Access units with slices that were not delivered: incomplete, or with a
  // reference picture missing.
  int getLostFrames() const { return m_lostFrames; }

 private:
  void init(const char* fmtp);
  int storeFrameNumAndAppend(SAL::MediaSample& nal);
  bool parseSps(const uint8_t* d, uint32_t n);
  bool parsePps(const uint8_t* d, uint32_t n);
  // frame_num of a NAL unit given with its 4-byte length; -1 when unknown.
  int parseSlice(const uint8_t* d, uint32_t n, uint32_t& firstMb, int* ref);
  void clearMarks(int a, int b);
  // Access-unit boundaries: a marker ends one; after a gap a packet opens a
  // new one only when it starts a picture; a new timestamp before the marker
  // means the one in progress lost its end.
  void trackAccessUnit(uint32_t timestamp, const uint8_t* payload, uint32_t length);
  void noteSlices(const uint8_t* payload, uint32_t length);
  // Counts the access unit of this timestamp as lost, once.
  void countLost(uint32_t timestamp);
  void damageAccessUnit(bool report);
  void dropAccessUnit();
  void endAccessUnit(const RTPPacket& packet, int type);
  void deliverFrame(const RTPPacket& packet);

  SAL::MediaSample m_frame;
  SAL::MediaSample m_nal;
  uint32_t m_nSizeNAL = 0;
  aString m_savedSps;
  aString m_savedPps;
  bool m_haveSps = false;
  bool m_havePps = false;
  bool m_decodable = false;
  bool m_skipToNextFrame = false;
  uint32_t m_lastTimestamp = 0;
  int32_t m_currentFrameNum = -1;
  int32_t m_lastDeliveredFrameNum = -1;
  std::vector<int32_t> m_frameReceived;
  int32_t m_maxFrameNum = 0;
  int32_t m_frameWindow = 0;
  // The access unit in progress: packets of it were processed since the
  // last marker; its RTP timestamp; whether slices of it were seen and
  // whether any of them is a reference slice. m_skipToNextFrame marks it
  // damaged: the rest of it is dropped and it is not delivered.
  bool m_inAu = false;
  uint32_t m_auTimestamp = 0;
  bool m_auSawSlice = false;
  bool m_auIsRef = false;
  // A reference picture since the last delivered key frame was lost: only
  // the next whole key frame is delivered.
  bool m_refLost = false;
  int32_t m_lastRefFrameNum = -1;
  // Media packets missing in front of the next packet, and whether the
  // heavy-loss hook has reported them already.
  bool m_gapPending = false;
  int m_gapLost = 0;
  bool m_gapReported = false;
  int m_lostFrames = 0;
  // Timestamp of the last access unit delivered or counted as lost.
  bool m_accounted = false;
  uint32_t m_accountedTimestamp = 0;
  // Sequence parameter set.
  int m_profileIdc = 0, m_levelIdc = 0, m_spsId = 0, m_separateColourPlane = 0, m_log2MaxFrameNum = 0;
  int m_pocType = 0, m_deltaPocAlwaysZero = 0, m_log2MaxPocLsb = 0, m_maxNumRefFrames = 0, m_gapsAllowed = 0;
  int m_width = 0, m_height = 0, m_frameMbsOnly = 1;
  // Picture parameter set.
  int m_ppsId = 0, m_ppsSpsId = 0, m_bottomFieldPocPresent = 0, m_numRefIdxL0 = 0, m_numRefIdxL1 = 0,
      m_redundantPicCntPresent = 0;
};

}  // namespace SIP
