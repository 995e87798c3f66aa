#pragma once
// The codec framework: every converting stage of a media-sample chain
// (encoder, decoder, transcoder) is a Codec. The base runs the common sample
// loop (readiness, media-error latching, fixed-size input chunks, pooled
// output samples handed to the next stage) and keeps per-call timing
// statistics. VideoCodec adds a frame-rate meter; VideoDecoder waits for a key
// frame after packet loss.
#include <cstdint>

#include "SAL/Containers/Array.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SAL/OS/Media.h"
#include "SAL/OS/MediaSampleHandler.h"
#include "SAL/OS/Mutex.h"
#include "SAL/Utils/RateMeter.h"

namespace SIP {

// Told about media errors of a codec. Called on the thread that feeds the
// codec its samples.
class CodecEventListener : public virtual SAL::RefCounter {
 public:
  virtual void onMediaError(uint32_t code) = 0;
};

// Samples enter through onMediaSample (on the thread of the previous stage)
// and leave through the output handler on the same thread.
class Codec : public SAL::MediaSampleHandler {
 public:
  Codec();
  ~Codec() override;
  Codec(const Codec&) = delete;
  Codec& operator=(const Codec&) = delete;

  virtual void setHandler(SAL::MediaSampleHandler* handler);
  virtual SAL::SmartPtr<SAL::MediaSampleHandler> getHandler();
  // Prepares the codec for the given format texts.
  virtual bool init(const char* inputType, const char* outputType) = 0;
  virtual bool stop() = 0;
  virtual bool canProcess(SAL::MediaSample& input) = 0;
  // One input chunk into one output sample; false on failure.
  virtual bool process(SAL::MediaSample& input, SAL::MediaSample& output) = 0;
  // Codec-specific parameters: none known to the base (WARN, 0).
  virtual int32_t setParameter(int32_t id, int32_t value, const char* text);
  // The formats the codec handles, preferred first (default: none).
  virtual void getFormats(SAL::Array<aString>& out);
  // Input is processed in chunks of this many bytes; 0 takes any size.
  virtual uint32_t getInputFrameSize() { return 0; }
  // The duration of one frame in ms.
  virtual int32_t getFrameDuration() = 0;

  void setEventListener(CodecEventListener* listener);

  // The sample loop.
  void onMediaSample(SAL::MediaSample& input) override;
  // True when the next stage marked a media error on the output sample.
  bool checkOutputDeviceError(SAL::MediaSample& output);

  const aString& getInputType() const { return m_inputType; }
  const aString& getOutputType() const { return m_outputType; }
  uint32_t getLatchedMediaError() const { return m_mediaError; }
  int32_t getFreeSampleCount() { return m_freeSamples.size(); }
  // The statistics line ("stats for ..."), empty when nothing was processed.
  aString formatStatistics() const;

 protected:
  aString m_inputType;
  aString m_outputType;

 private:
  void processChunk(SAL::MediaSample& input);
  bool timedProcess(SAL::MediaSample& input, SAL::MediaSample& output);
  void reportMediaError(uint32_t code);
  void logStatistics(bool final);

  SAL::Mutex m_lock;  // guards the two holders below
  SAL::SmartPtr<SAL::MediaSampleHandler> m_outputHandler SAL_GUARDED_BY(m_lock);
  SAL::SmartPtr<CodecEventListener> m_eventListener SAL_GUARDED_BY(m_lock);
  SAL::MediaSamplePool m_freeSamples;  // own lock
  SAL::MediaFrameAssembler m_chunker;  // own lock

  // Statistics and the latched error: the sample thread only.
  int64_t m_startMs = 0;
  int64_t m_nowMs = 0;
  int64_t m_lastReportMs = 0;
  int64_t m_okTicks = 0;
  int64_t m_failTicks = 0;
  uint32_t m_okCalls = 0;
  uint32_t m_failCalls = 0;
  uint32_t m_okBytesIn = 0;
  uint32_t m_okBytesOut = 0;
  uint32_t m_failBytesIn = 0;
  uint32_t m_mediaError = 0;
};

class VideoCodec : public Codec {
 public:
  VideoCodec();
  // Counts one frame for the frame-rate meter.
  void countFrame();
  // Frames per second over the last three seconds.
  double getFrameRate();

 private:
  SAL::RateMeter m_frameRate;
};

class VideoDecoder : public VideoCodec {
 public:
  // Drops delta frames while a key frame is awaited.
  void onMediaSample(SAL::MediaSample& sample) override;
  // Waits for the next key frame when "Video.StopDecodingOnFrameLoss" is on.
  void onPacketsLost(int32_t count) override;
  bool isWaitingForKeyFrame() const { return m_waitingForKeyFrame; }
  // The size of the last decoded picture; false before the first.
  virtual bool getPictureSize(int32_t& width, int32_t& height) {
    (void)width;
    (void)height;
    return false;
  }
  // Starts writing the received stream to the target (a mode of 1: the
  // stream as received); false when the decoder cannot.
  virtual bool startRecording(SAL::RefCounter* target, int32_t mode) {
    (void)target;
    (void)mode;
    return false;
  }
  virtual void stopRecording() {}

 private:
  bool m_waitingForKeyFrame = true;  // the sample thread only
};

}  // namespace SIP
