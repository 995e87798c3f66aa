#pragma once
// RTP packers turn media into RTP packets (header template, sequence,
// timestamp and SSRC rules, payload limit from the MTU, keep-alives) and
// hand them to their sender, the RTP/RTCP transport. A packer is the last
// stage of a media-sample chain: an encoder's output handler. The raw packer sends
// fixed-size samples such as audio. The unpacker base decides which remote
// SSRC is followed and holds the receiving side's handlers.
#include <atomic>
#include <cstdint>
#include <map>

#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SAL/OS/Media.h"
#include "SAL/OS/MediaSampleHandler.h"
#include "SAL/OS/Mutex.h"
#include "SAL/OS/Time.h"
#include "SIP/Codecs/RTPPacket.h"
#include "SIP/Codecs/RedFec.h"
#include "SIP/Codecs/RtpRtcpTransport.h"

namespace SIP {

class SDPAttributeList;

// The other operations of the media-sample handler keep their defaults.
class RTPPacker : public SAL::MediaSampleHandler {
 public:
  explicit RTPPacker(const char* encodingName);
  ~RTPPacker() override;

  // A media sample to packetise (media pipeline thread).
  void onMediaSample(SAL::MediaSample& sample) override = 0;
  virtual void sendRtpPacket(RTPPacket& packet, int payloadType, uint32_t timestamp, bool advanceSeq);
  virtual void makeKeepAlive(RTPPacket& packet);
  virtual void setCMR(uint32_t value);
  virtual bool send(RTPPacket& packet);

  void reset();
  void setSender(RtpSender* sender);
  SAL::SmartPtr<RtpSender> getSender();
  void setSSRC(uint32_t ssrc) { m_ssrc = ssrc; }
  uint32_t getSSRC() const { return m_ssrc; }
  void setTimestamp(uint32_t ts) { m_timestamp = ts; }
  uint32_t getTimestamp() const { return m_timestamp; }
  void setSeq(uint16_t seq) { m_seq = seq; }
  uint16_t getSeq() const { return m_seq; }
  void setPayloadType(int pt) { m_headerByte1 = uint8_t((m_headerByte1 & 0x80) | (pt & 0x7F)); }
  int getPayloadType() const { return m_headerByte1 & 0x7F; }
  void setMarker(bool on) { m_headerByte1 = uint8_t(on ? (m_headerByte1 | 0x80) : (m_headerByte1 & 0x7F)); }
  void setVersion(int v) { m_headerByte0 = uint8_t((m_headerByte0 & 0x3F) | ((v & 3) << 6)); }
  void setIpVersion(bool ipv6);
  // RED and FEC wrapping: the payload types and the reserved header room.
  void enableRed(int redPayloadType, int fecPayloadType);
  bool isRedEnabled() const { return m_redEnabled; }
  void setHeaderExtensionId(int key, int id);
  void continueFrom(const RTPPacker& other);
  int64_t getCurrentTimestamp() const;
  void sendKeepAlive(RtpSender* sender);
  static bool isVideoEncoding(const char* name);
  void addOrientationExtension(RTPPacket& packet);
  void setOrientation(uint8_t value);

  int getMaxPayload() const { return m_maxPayload; }
  int getClockRate() const { return m_clockRate; }
  const aString& getEncodingName() const { return m_encodingName; }
  int getPacketsSent() const { return m_packetsSent; }
  int getTotalBytes() const { return m_totalBytes; }
  int getOverheadBytes() const { return m_overheadBytes; }
  // The RED/FEC encoder (FEC overhead changes at run time).
  RedRtpPacker& getRedEncoder() { return m_red; }

 protected:
  void computeMaxPayload();

  SAL::Mutex m_senderLock;  // guards m_sender
  SAL::SmartPtr<RtpSender> m_sender;
  uint8_t m_headerByte0 = 0x80;
  uint8_t m_headerByte1 = 0;
  // Taken by the keep-alive timer's thread as well as the media thread.
  std::atomic<uint16_t> m_seq{0};
  std::atomic<uint32_t> m_timestamp{0};
  uint32_t m_ssrc = 0x0BADF00D;
  aString m_encodingName;
  SAL::Timeval m_startTime;
  int m_clockRate = 0;
  int m_maxPayload = 0;
  int m_ipv6 = 0;
  int m_orientationExtId = -1;
  int m_packetsSent = 0;
  int m_overheadBytes = 0;
  int m_totalBytes = 0;
  int m_redPayloadType = -1;
  int m_fecPayloadType = -1;
  bool m_redEnabled = false;
  RedRtpPacker m_red;
  uint8_t m_orientation = 0;
  bool m_orientationPending = false;
};

// Fixed-size samples (audio): one sample per packet.
class RTPRawPacker : public RTPPacker {
 public:
  RTPRawPacker(const char* encodingName, const SDPAttributeList* format, int defaultPtime);
  RTPRawPacker(const char* encodingName, int ptime);
  static void create(SAL::SmartPtr<RTPRawPacker>& out, const char* encodingName, const SDPAttributeList* format,
                     int defaultPtime);
  void onMediaSample(SAL::MediaSample& sample) override;
  int getPtime() const { return m_ptime; }
  // Bits per sample of the samples fed in (16 unless set).
  void setBitsPerSample(int bits) { m_bitsPerSample = bits; }

 private:
  int m_ptime;
  int m_bitsPerSample = 16;
};

// Told about lost packets (first missing sequence number, count).
class PacketsLostListener : public virtual SAL::RefCounter {
 public:
  virtual void nackSequenceFrom(uint16_t firstSeq, int count) = 0;
  // The receiver needs an IDR picture from the sender.
  virtual void onIdrNeeded() {}
  // A complete key frame was assembled.
  virtual void onKeyFrameReceived() {}
};

class RTPUnpacker : public virtual SAL::RefCounter, public RtpPacketHandler {
 public:
  RTPUnpacker();
  ~RTPUnpacker() override;

  virtual void onPacket(RTPPacket& packet) = 0;
  void onRtpPacket(RTPPacket& packet) override { onPacket(packet); }
  virtual void reset() { resetSsrcSelection(); }
  virtual void setNextSeq(uint16_t seq) = 0;
  virtual void setRemoteSsrc(uint32_t ssrc) { m_remoteSsrc = ssrc; }
  virtual uint32_t getRemoteSsrc() const { return m_remoteSsrc; }
  virtual void setAcceptAnySsrc(bool any) { m_acceptAnySsrc = any; }
  virtual bool canProcessSsrc(uint32_t ssrc);
  virtual void resetSsrcSelection() { m_ssrcSelected = false; }
  virtual aString getEncodingName() const = 0;
  virtual bool enableRedFec(int redPayloadType, int fecPayloadType) {
    (void)redPayloadType;
    (void)fecPayloadType;
    return false;
  }
  virtual void setHandler(SAL::MediaHandler* handler);
  virtual void setPacketsLostHandler(PacketsLostListener* handler);
  virtual void setExtensionKind(int id, int kind) { m_extensionMap[id] = kind; }
  virtual void setAuxiliary(SAL::RefCounter* aux) { m_auxiliary = aux; }
  static int getPtime(const SDPAttributeList* format, int defaultPtime);

 protected:
  SAL::SmartPtr<SAL::MediaHandler> m_handler;
  SAL::SmartPtr<PacketsLostListener> m_packetsLostHandler;
  uint32_t m_remoteSsrc = 0;
  uint32_t m_candidateSsrc = 0;
  int m_candidateCount = 0;
  bool m_acceptAnySsrc = false;
  bool m_ssrcSelected = false;
  std::map<int, int> m_extensionMap;
  SAL::SmartPtr<SAL::RefCounter> m_auxiliary;
};

}  // namespace SIP
