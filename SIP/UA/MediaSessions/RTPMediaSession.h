#pragma once
// SIP::RTPMediaSession: the media session of one m= line whose media travel
// over RTP (the base of the video and application media sessions). It
// builds its part of offers and answers (formats, SDES-SRTP keys, RTCP
// feedback, capability lines), binds its RTP transport, starts the sending
// chain (packer, encoder, capture device) and the periodic RTCP reports,
// builds a receiving chain (unpacker, decoder, renderer) per payload type
// on its first packet, reacts to RTCP feedback and tears everything down.
//
// Threads: the offer side runs on the threads that drive the media dialog
// and takes no lock of its own; received RTP and RTCP arrive on the
// transport's receive thread ("RTP Receiver"), samples on the capture or
// encoder thread, the "SENDER_REPORT" timer on the dialog's timer thread.
// The payload-name, unpacker and decoder tables have a lock each; chain
// creation and the receive teardown also hold the receive setup lock,
// which is taken before a table lock. The sending references (packer,
// encoder, transport) are copied under m_refLock before use.
// Log channel "sip.media.session.rtp".
#include <atomic>
#include <cstdint>
#include <map>

#include "SAL/Containers/Array.h"
#include "SAL/Containers/List.h"
#include "SAL/Containers/Map.h"
#include "SAL/OS/Mutex.h"
#include "SAL/OS/TimerManager.h"
#include "SIP/Codecs/Codec.h"
#include "SIP/Codecs/ICEMachine.h"
#include "SIP/Codecs/RTPPacker.h"
#include "SIP/Codecs/RedFec.h"
#include "SIP/Codecs/SrtpContext.h"
#include "SIP/UA/MediaSessions/MediaSession.h"
#include "SIP/UA/MediaSessions/MediaSessionTransportRTP.h"

namespace SIP {

class RTPMediaSession : public MediaSession,
                        public RtpPacketHandler,
                        public RtcpPacketHandler,
                        public RtpSender,
                        public SAL::TimerHandler,
                        public SAL::MediaSampleHandler,
                        public PacketsLostListener,
                        public CodecEventListener,
                        public ICEListener {
 public:
  typedef SAL::Map<aString, aString> Parameters;

  // dialog: the owning dialog; mediaIndex: the m-line; secure: SRTP is used.
  RTPMediaSession(MediaDialog* dialog, int32_t mediaIndex, bool secure);
  ~RTPMediaSession() override;

  // ---- the media session interface ----
  bool regenerateOffer() override;
  void activateIce() override;
  aString getAcceptContact() override;
  void setTransportHandler(RefCounter* handler) override;
  void startMedia() override;
  void removeFromResponse() override;
  void setMediaDevice(RefCounter* device) override;
  int32_t setSQM(int32_t value) override;
  int32_t handleOffer(const SDPMediaDescription& offer) override;
  bool handleAnswer(const SDPMediaDescription& answer) override;
  void updateOfferPreconditions(int32_t value) override;
  void updatePreconditions(int32_t value) override;
  bool isIceEnabled() override { return bool(m_Ice); }
  void setAllowedFormats(const aString& formats) override;
  void acceptPendingChange() override;
  void teardownMedia() override;
  bool isAlive(int32_t first, int32_t second) override;
  void getStatistics(SAL::Map<aString, aString>& out) override;
  // Builds the local offer for our own offer (no remote description).
  int32_t generateOffer(int32_t option) override;

  // ---- the RTP session's own operations ----
  // The local offer; remote: the offered line when the offer is the basis
  // of an answer.
  virtual bool generateOffer(const SDPMediaDescription* remote);
  virtual aString getReceiveFormatName();
  virtual void onPacketLossRemote(float fractionLost);
  virtual void setFecOverhead(float fraction);
  virtual bool hasVideoOrientation();
  virtual int32_t matchRemoteFormat(const SDPFormat& format, const SDPAttributeList& attributes);
  virtual void addBandwidth(SDPMediaDescription& media);
  virtual void teardownTx();
  virtual void teardownRx();
  virtual void startKeepAlive(const SDPMediaDescription& remote, SAL::TimerManager* timers);
  virtual void stopKeepAlive();
  virtual void addLocalFormats(const SDPMediaDescription* remote) = 0;
  virtual bool isRemoteFormatSupported(const SDPMediaDescription& remote);
  virtual bool isFormatSupported(const aString& name, const SDPAttributeList& attributes);
  virtual bool bindLocalReceiver(const SDPMediaDescription* remote, SDPMediaDescription& media);
  virtual SAL::SmartPtr<SAL::MediaSampleHandler> getRenderer() = 0;
  virtual void setCaptureSink(SAL::MediaSampleHandler* sink) = 0;
  virtual aString getRawFormat(Codec* codec, bool sending) = 0;
  virtual aString getMediaName() = 0;
  virtual void onRecvFormatChanged(const aString& name);
  virtual void listFormatNames(const SDPMediaDescription& media, SAL::Array<aString>& out);
  virtual void listResolutions(const SDPMediaDescription& media, SAL::Array<SAL::Array<int32_t>>& out);
  virtual void onFormatAccepted(const SDPFormat& format) { (void)format; }
  virtual void getRtcpBandwidth(int32_t& rs, int32_t& rr);
  virtual bool isRtcpNeeded();
  virtual bool remoteSupportsNack();
  virtual bool remoteSupportsPli();
  virtual void handleRtcpFeedback(RTCPPacket& packet);
  virtual void onPictureLoss() {}
  virtual void handleFbNack(const RTCPPacket::NackItem& item) { (void)item; }
  virtual void onPackerCreated(RTPPacker* packer) { (void)packer; }
  virtual void onReceiverCreated(RTPUnpacker* unpacker, Codec* decoder) {
    (void)unpacker;
    (void)decoder;
  }
  virtual void onUnpackerRemoved(RTPUnpacker* unpacker) { (void)unpacker; }
  virtual void forceKeyFrame() {}
  virtual int32_t getPendingPlayout() { return -1; }
  virtual void requestKeyFrame() { forceKeyFrame(); }
  // Camera preference of picture sizes (pixel counts are compared); the
  // video session answers its camera's list.
  virtual void getResolutionsPreference(SAL::Array<SAL::Array<int32_t>>& out) { out.removeAll(); }

  // Offer building helpers of the subclasses.
  int32_t addOfferFormat(const char* name);
  int32_t addOfferFormatOnce(const char* name);
  void addOfferAttribute(const char* name, const char* value);
  void removeOfferFormat(int32_t payloadType);
  void addCapabilities(SDPMediaDescription& media);

  // SDES keys: fresh contexts by the configured suites (tag 1, then 2).
  void makeCryptoContexts();
  void writeCryptoLines(SDPMediaDescription& media);
  // keyOut (30 bytes), when given, takes the remote key instead of the
  // context.
  static bool parseCrypto(SrtpContext* context, const aString& value, bool strict, uint8_t* keyOut = nullptr);
  // deferKey: the matched key waits for acceptPendingChange (a re-offer).
  bool matchCryptoOffer(const SDPMediaDescription& offer, bool deferKey = false);
  void dropPendingKey();
  bool matchCryptoAnswer(const SDPMediaDescription& answer);
  static aString suiteName(int cipher, int authentication);
  int getCryptoCount() const { return m_Crypto.size(); }
  SAL::SmartPtr<SrtpContext> getCrypto(int index) const { return m_Crypto[index]; }
  bool isSecure() const { return m_bSecure; }

  static void removeUnneededTelEvent(SDPMediaDescription& media, const aString& chosen);

  // Encoder parameters (the bandwidth controller's) and TMMBR/TMMBN. Each
  // asks the sending encoder; without one nothing happens, and an encoder
  // that refuses leaves the out values as they were.
  virtual void reopenEncoder(float factor);
  virtual void getInitialCrf(double& best, double& worst, double& start);
  virtual void setNewEncoderParam(int32_t frameRate, int32_t filterLevel, float crf);
  virtual void getNewEncoderParam(float& crf, int32_t& frameRate, int32_t& filterLevel);
  void sendRtcpTmmbr(uint32_t maxBitrate, uint32_t overhead);
  void sendRtcpTmmbn(uint32_t maxBitrate, uint32_t overhead);

  // Payload names (received payload types learnt from the remote party).
  void setPayloadName(int32_t payloadType, const aString& name);
  bool getPayloadName(int32_t payloadType, aString& name);
  // The name of a format of the local offer (read under the receive set-up lock).
  bool getOfferedFormatName(int32_t payloadType, aString& name);
  void removePayloadName(int32_t payloadType);
  void clearPayloadNames();

  // ---- listeners ----
  void onRtpPacket(RTPPacket& packet) override;
  void onRtcpPacket(RTCPPacket& packet) override;
  void sendPacket(RTPPacket& packet, int flags) override;
  bool isRateControlled() override { return false; }
  void onTimer(uint64_t timerId, void* arg, const aString& timerName) override;
  void onMediaSample(SAL::MediaSample& sample) override;
  void nackSequenceFrom(uint16_t firstSeq, int count) override {
    (void)firstSeq;
    (void)count;
  }
  void onIdrNeeded() override;
  void onMediaError(uint32_t code) override;
  void onSDPReady() override;
  void onICECompleted(const SAL::Host& rtp, const SAL::Host& rtcp) override;
  void updateTransport(const SAL::Host* rtp, const SAL::Host* rtcp);

  // ---- accessors ----
  uint32_t getSsrc() const { return m_nSsrc; }
  uint32_t getRemoteSsrc() const { return m_nRemoteSsrc.load(); }
  int32_t getReceivePayloadType() const { return m_nRecvPayloadType.load(); }
  SAL::SmartPtr<MediaSessionTransportRTP> getTransport();
  SAL::SmartPtr<RTPPacker> getPacker();
  SAL::SmartPtr<Codec> getEncoder();
  const aString& getSendingFormat() const { return m_SendingFormat; }
  Parameters& getParameters() { return m_Parameters; }
  int32_t getReportPeriod() const { return m_nReportPeriod; }
  bool getKeyFrameOnLoss() const { return m_bKeyFrameOnLoss.load(); }
  int getPendingRedCount();
  bool hasUnpacker(int32_t payloadType);

 protected:
  // The teardown's work, inside beginTeardown and endTeardown.
  void teardownRtp();
  // The descriptions in force change under the receive setup lock.
  void acceptDescriptions() override;
  // A packer for a format: a voice configuration first, else the format's own.
  SAL::SmartPtr<RTPPacker> makePacker(const aString& name, const SDPAttributeList& attributes);
  void sendReport();
  // Arms the token unless the media was torn down, the state read under the
  // timer manager's lock: a timer firing during teardownMedia (which marks
  // the session removed before its last cancel) cannot arm again after it.
  void armUnlessRemoved(SAL::TimerManager* timers, uint32_t delayMs, SAL::TimerToken& token);
  void releaseEncoder(SAL::SmartPtr<Codec>& encoder);
  void dropPacker();
  void setupPacker(RTPPacker* packer);
  // Intersection of RTCP feedback capabilities into target.
  static void intersectFeedback(const SDPMediaDescription& local, const SDPMediaDescription& remote,
                                SDPMediaDescription& target);
  bool createReceiver(RTPPacket& packet, int32_t payloadType, const aString& name, int32_t redPayloadType);
  bool enableRedOn(RTPUnpacker* unpacker, int32_t redPayloadType);
  int32_t fecPayloadType();
  bool isIpv4Local();
  aString localAddressText();

  uint32_t m_nSsrc;
  std::atomic<uint32_t> m_nRemoteSsrc{0};
  std::atomic<int32_t> m_nRecvPayloadType{-1};
  int32_t m_nReportPeriod;
  SAL::TimerToken m_ReportTimer{"SENDER_REPORT", true};
  std::atomic<bool> m_bKeyFrameOnLoss{true};
  bool m_bSecure;
  SAL::Array<SAL::SmartPtr<SrtpContext>> m_Crypto;
  // The peer's key of a re-offer not yet taken, for the agreed context.
  SAL::SmartPtr<SrtpContext> m_PendingKeyContext;
  uint8_t m_PendingRemoteKey[30] = {};
  SAL::SmartPtr<ICEMachine> m_Ice;
  SDPMediaDescription* m_pIceDescription = nullptr;

  SAL::Mutex m_refLock;  // guards the three sending references and the transport
  SAL::SmartPtr<MediaSessionTransportRTP> m_Transport SAL_GUARDED_BY(m_refLock);
  SAL::SmartPtr<Codec> m_Encoder SAL_GUARDED_BY(m_refLock);
  SAL::SmartPtr<RTPPacker> m_Packer SAL_GUARDED_BY(m_refLock);
  SAL::SmartPtr<RTPPacker> m_PrevPacker;
  aString m_SendingFormat;

  SAL::Mutex m_PayloadLock;
  std::map<int32_t, aString> m_PayloadNames SAL_GUARDED_BY(m_PayloadLock);
  SAL::Mutex m_UnpackerLock;
  std::map<int32_t, SAL::SmartPtr<RTPUnpacker>> m_Unpackers SAL_GUARDED_BY(m_UnpackerLock);
  SAL::Mutex m_DecoderLock;
  std::map<int32_t, SAL::SmartPtr<Codec>> m_Decoders SAL_GUARDED_BY(m_DecoderLock);
  SAL::Mutex m_RecvSetupLock;  // chain creation and receive teardown; before the table locks
  // The feedback the active remote description allows, kept as it is
  // written (under m_RecvSetupLock) for the receive thread, which asks for
  // key frames with locks of the receive chain held.
  std::atomic<uint32_t> m_nRemoteFeedback{0};
  void noteRemoteFeedback() { m_nRemoteFeedback.store(m_RemoteSDPActive.getRtcpFeedback(-1)); }
  SAL::List<RTPPacket> m_PendingRed SAL_GUARDED_BY(m_RecvSetupLock);

  Parameters m_Parameters{17};
  RedRtpPacker m_RedPacker;
  float m_fFecAccumulator = 0;
  int32_t m_nFecCount = 0;
  SAL::Array<aString> m_AllowedFormats;
  SAL::SmartPtr<RTPRTCPKeepalive> m_KeepAlive;
  int32_t m_nNoDevices;
  SAL::SmartPtr<RefCounter> m_RawMediaHandler;
};

typedef SAL::SmartPtr<RTPMediaSession> RTPMediaSessionPtr;

}  // namespace SIP
