#pragma once
// SIP::VideoMediaSession: the RTP media session of an m=video line. Beside
// the RTP session's offer/answer, chains and RTCP it offers H.264 (and,
// when configured, VP8, H.263 and FLV1) under the H.264 level of the
// device and the service scheme, picks the sending picture size, opens
// the camera, hands the local and the remote pictures to the application
// through two preview handlers, asks the remote sender for key frames (PLI
// or FIR) and lost packets (generic NACK), feeds the remote party's loss
// feedback to its bandwidth controller and reports a frozen received
// picture.
//
// Threads: offer, start and teardown run on the dialog's threads; camera
// pictures arrive on the camera's thread, decoded pictures on the decoding
// thread, RTCP feedback and the unpacker's key-frame requests on the
// transport's receive thread, timers on the dialog's timer thread. The
// camera and the controller references are copied under their locks
// before use; the last FIR time is atomic.
// Log channel "sip.media.session.video".
#include <atomic>
#include <cstdint>

#include "SAL/OS/Media.h"
#include "SAL/OS/Mutex.h"
#include "SIP/Codecs/CompressedMediaSource.h"
#include "SIP/Codecs/H264SDP.h"
#include "SIP/UA/MediaSessions/BandwidthController.h"
#include "SIP/UA/MediaSessions/MediaDialogManager.h"
#include "SIP/UA/MediaSessions/RTPMediaSession.h"

namespace SIP {

// One capture mode of a camera: size, frame rate and picture format (the
// FourCC of a four-character name, the first character in the lowest byte;
// 0 for any other name).
struct CaptureMode {
  int32_t width = 0;
  int32_t height = 0;
  double frameRate = 0.0;
  uint32_t format = 0;
  uint32_t reserved = 0;
};

// What the video session opens the application's camera with.
struct CameraOpenParameters {
  SAL::Array<CaptureMode> encodedModes;
  SAL::Array<CaptureMode> rawModes;
  SAL::Array<CaptureMode> otherModes;
  int32_t flag = 1;
};

// The camera the application supplies through the dialog's listener
// (getVideoDevice): it may encode itself. Its handler gets the preview
// pictures, its sink the pictures to send.
class ApplicationCamera : public virtual SAL::RefCounter {
 public:
  virtual void setHandler(SAL::MediaHandler* handler) = 0;
  virtual void setSink(SAL::MediaHandler* sink) = 0;
  // The result is only logged.
  virtual int32_t open(const CameraOpenParameters& parameters) = 0;
  virtual void close() = 0;
  virtual bool isOpen() = 0;
};

class VideoMediaSession : public RTPMediaSession, public SAL::MediaHandler {
 public:
  // Stands between a picture source and the application's handler: keeps
  // the last picture format (given again to a handler set later) and the
  // time of the last picture.
  class PreviewHandler : public SAL::MediaSampleHandler, public SAL::MediaHandler {
   public:
    typedef int64_t (*ClockFn)();
    explicit PreviewHandler(const char* name);

    void onMediaSample(SAL::MediaSample& sample) override;
    void setBitmapInfo(int32_t width, int32_t height, int32_t bitsPerPixel, int32_t flipped) override;
    void onMediaEvent(int32_t event) override { (void)event; }
    void setHandler(SAL::MediaSampleHandler* handler);
    SAL::SmartPtr<SAL::MediaSampleHandler> getHandler();
    void reset();
    // Milliseconds since the last picture (before the first: the clock's
    // value plus 1).
    int64_t timeSinceLastSample();
    void setClock(ClockFn clock) { m_clock.store(clock); }

   private:
    aString m_name;
    SAL::Mutex m_lock;
    SAL::SmartPtr<SAL::MediaSampleHandler> m_handler SAL_GUARDED_BY(m_lock);
    int32_t m_width SAL_GUARDED_BY(m_lock) = 0;
    int32_t m_height SAL_GUARDED_BY(m_lock) = 0;
    int32_t m_bitsPerPixel SAL_GUARDED_BY(m_lock) = 0;
    bool m_flipped SAL_GUARDED_BY(m_lock) = false;
    std::atomic<int64_t> m_lastSample{-1};
    std::atomic<ClockFn> m_clock;
  };

  // The session for a line (remote: the offered one, or null), its offer
  // built; parameters: the session parameters ("Framesize", "Direction").
  static SAL::SmartPtr<VideoMediaSession> create(MediaDialog* dialog, int32_t mediaIndex,
                                                 const SDPMediaDescription* remote,
                                                 const SAL::Map<aString, aString>& parameters, bool secure);
  VideoMediaSession(MediaDialog* dialog, int32_t mediaIndex, const SAL::Map<aString, aString>& parameters,
                    bool secure);
  ~VideoMediaSession() override;

  // ---- the media session interface ----
  aString getMediaType() override { return aString("video"); }
  aString getMediaName() override { return aString("video"); }
  bool setDevicesOnHold() override { return true; }
  void closeInputDevice() override;
  void setPixelFormat(const aString& format) override { m_PixelFormat = format; }
  void setPreviewMediaHandler(SAL::MediaSampleHandler* handler) override;
  void setRemoteMediaHandler(SAL::MediaSampleHandler* handler) override;
  SAL::SmartPtr<RefCounter> getVideoSource() override;
  SDPMediaDescription& getLocalSDPAnswer() override { return m_LocalSDPAnswer; }
  // The RTP session's answer, which also carries the header extensions of
  // the local offer (the video orientation) when the line is accepted.
  int32_t handleOffer(const SDPMediaDescription& offer) override;
  void startMedia() override;
  void teardownMedia() override;
  void quit() override;
  void onMuteChanged(bool muted, int32_t value) override;
  void onAuxiliaryFlagChanged(bool flag, int32_t value) override {
    (void)flag;
    (void)value;
  }
  void getStatistics(SAL::Map<aString, aString>& out) override;

  // ---- the RTP media session's slots ----
  void addLocalFormats(const SDPMediaDescription* remote) override;
  void listFormatNames(const SDPMediaDescription& media, SAL::Array<aString>& out) override;
  SAL::SmartPtr<SAL::MediaSampleHandler> getRenderer() override;
  void setCaptureSink(SAL::MediaSampleHandler* sink) override;
  aString getRawFormat(Codec* codec, bool sending) override;
  void onRecvFormatChanged(const aString& name) override;
  void onPictureLoss() override;
  void handleFbNack(const RTCPPacket::NackItem& item) override;
  void forceKeyFrame() override;
  void getResolutionsPreference(SAL::Array<SAL::Array<int32_t>>& out) override;
  // The unpacker learns the remote's video-orientation extension ids.
  void onReceiverCreated(RTPUnpacker* unpacker, Codec* decoder) override;

  // ---- recording (called by the media dialog) ----
  // The H.264 decoder records the received stream to the target (a
  // RecordingTarget naming the file).
  bool startLocalRecording(RefCounter* target);
  void stopLocalRecording();

  // ---- the video session's own operations ----
  void addOfferFormatH263(const SAL::Array<SAL::VideoResolution>& sizes);
  void addOfferFormatFLV1(const SAL::Array<SAL::VideoResolution>& sizes);
  void addOfferFormatH264(const SAL::Array<SAL::VideoResolution>& sizes, bool sendOnly);
  void setH264MaxLevel(int32_t level);
  void setH264RcMode(int32_t mode);
  // The sending picture size (and H.264 level) for a format.
  void getSendVideoSize(const aString& formatName, const SAL::Array<SAL::VideoResolution>& sizes,
                        const SDPAttributeList& attributes, int32_t& width, int32_t& height, int32_t& level);

  // ---- listeners ----
  void onTimer(uint64_t timerId, void* arg, const aString& timerName) override;
  void nackSequenceFrom(uint16_t firstSeq, int count) override;
  void onIdrNeeded() override;
  // The unpacker assembled a key frame: the FIR repeat stops.
  void onKeyFrameReceived() override;
  // The media sink: the camera's picture format.
  void setBitmapInfo(int32_t width, int32_t height, int32_t bitsPerPixel, int32_t flipped) override;
  void onMediaEvent(int32_t event) override { (void)event; }

  // ---- accessors ----
  int32_t getH264MaxLevel() const { return m_nMaxH264Level.load(); }
  int32_t getH264RcMode() const { return m_nH264RcMode; }
  int32_t getRequestedFrameWidth() const { return m_nFrameWidth; }
  const aString& getPixelFormat() const { return m_PixelFormat; }
  SAL::SmartPtr<BandwidthController> getBandwidthController();
  SAL::SmartPtr<SAL::VideoIn> getVideoIn();
  SAL::SmartPtr<ApplicationCamera> getApplicationVideoIn();
  // The FourCC of a four-character format name, else 0.
  static uint32_t fourCC(const aString& name);
  SAL::SmartPtr<PreviewHandler> getLocalPreview() const { return m_LocalPreview; }
  SAL::SmartPtr<PreviewHandler> getRemotePreview() const { return m_RemotePreview; }
  const SAL::TimerToken& getFrozenTimer() const { return m_FrozenTimer; }
  const SAL::TimerToken& getFirTimer() const { return m_FirTimer; }
  const SAL::TimerToken& getKeyFrameRestartTimer() const { return m_KeyFrameRestartTimer; }

 private:
  void gatherCameraSizes(SAL::Array<SAL::VideoResolution>& out);
  void getSendVideoSizeH264(const SAL::Array<SAL::VideoResolution>& sizes, const SDPAttributeList& attributes,
                            int32_t& width, int32_t& height, int32_t& level);
  VideoCapabilitySource* getServiceScheme(SAL::SmartPtr<RefCounter>& holder);
  aString getSendCodec();
  SAL::SmartPtr<SAL::TimerManager> getTimers();
  int64_t nowMs();
  int32_t effectiveMaxLevel(bool encode);
  void cancelTimers();
  SAL::SmartPtr<Codec> findH264Decoder();
  SAL::SmartPtr<CompressedMediaSource> getCompressedSource();

  SAL::SmartPtr<PreviewHandler> m_LocalPreview;
  SAL::SmartPtr<PreviewHandler> m_RemotePreview;
  SAL::SmartPtr<BandwidthController> m_Controller SAL_GUARDED_BY(m_refLock);
  SAL::Mutex m_CameraLock;
  SAL::SmartPtr<SAL::VideoIn> m_VideoIn SAL_GUARDED_BY(m_CameraLock);
  SAL::SmartPtr<ApplicationCamera> m_AppVideoIn SAL_GUARDED_BY(m_CameraLock);
  aString m_PixelFormat{"RGB3"};
  std::atomic<int32_t> m_nMaxH264Level{0};
  int32_t m_nH264RcMode = 255;
  int32_t m_nNackEnabled = 0;
  SAL::TimerToken m_FrozenTimer{"FROZEN", true};
  SAL::TimerToken m_FirTimer{"SENDFIR", true};
  SAL::TimerToken m_KeyFrameRestartTimer;
  std::atomic<int64_t> m_nLastFirTime{0};
  int32_t m_nFrameWidth = 0;
};

typedef SAL::SmartPtr<VideoMediaSession> VideoMediaSessionPtr;

// Makes the video media sessions of a manager's "video" lines; called on
// the thread of the dialog's offer.
class VideoMediaSessionMaker : public MediaSessionMaker {
 public:
  MediaSessionPtr makeMediaSession(MediaDialog* dialog, const aString& mediaType, int32_t index,
                                   const SDPMediaDescription* media, const SAL::Map<aString, aString>& attributes,
                                   bool secure) override;
};

}  // namespace SIP
