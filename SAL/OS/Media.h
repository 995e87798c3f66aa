#pragma once
// The media layer's unit of data (a 16-byte aligned, growable byte buffer
// with 512 zero bytes after the data, its format name and time stamps),
// sample pools, a frame assembler, format-name classes and the base of
// video capture sources.
#include <cstddef>
#include <cstdint>

#include "SAL/Containers/Array.h"
#include "SAL/Containers/List.h"
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SAL/OS/Mutex.h"

namespace SAL {

constexpr uint32_t MEM_ALIGNMENT = 16;
// Zero bytes kept after the data, for codecs that read ahead.
constexpr uint32_t MEDIA_SAMPLE_PADDING = 512;
// Clearing keeps a block for reuse only up to this capacity.
constexpr uint32_t MEDIA_SAMPLE_KEEP_LIMIT = 204800;

// A block of size bytes (plus alignment and padding room), 16-aligned; null
// on failure. The byte before the data holds the distance to the block start.
void* alignedAlloc(size_t size);
void alignedFree(void* data);

// Format-name classes (prefixes compared without regard to case).
bool isAudioFormat(const char* format);
bool isL16Format(const char* format);
bool isVideoFormat(const char* format);
bool isRawVideoFormat(const char* format);

class MediaSample {
 public:
  MediaSample();
  MediaSample(const MediaSample& other);
  MediaSample& operator=(const MediaSample& other);
  ~MediaSample();

  // Copies the format, clock rate, flag, attribute words, times and data.
  void assign(const MediaSample& other);
  // Frees the block and clears sizes, flag and both names.
  void reset();

  // A size beyond the capacity is only recorded; it takes effect at the next data().
  void resize(uint32_t n);
  void reserve(uint32_t n);
  uint32_t size() const { return m_requestedSize > m_size ? m_requestedSize : m_size; }
  uint32_t capacity() const { return m_requestedCapacity > m_capacity ? m_requestedCapacity : m_capacity; }
  bool isEmpty() const { return size() == 0; }
  // Applies a pending resize and returns the data (null when none).
  uint8_t* data();

  void setData(const void* p, uint32_t n);
  void append(const void* p, uint32_t n);
  // Removes count bytes at offset; a negative count or one reaching the end
  // cuts the sample at offset.
  void erase(uint32_t offset, int32_t count);
  // Size, requested values and flag to 0; the block is freed when asked or
  // when the capacity exceeds MEDIA_SAMPLE_KEEP_LIMIT.
  void clear(bool freeBlock = false);

  void swap(MediaSample& other);      // every field
  void swapData(MediaSample& other);  // the buffer fields only

  void setFormat(const char* format) { m_format = format ? format : ""; }
  const aString& getFormat() const { return m_format; }
  // The number after the first "/" of the format name, 0 when none.
  int32_t getClockRate();

  void setTimestamp(int64_t clockUnits);
  int64_t getTimestamp() const { return m_timestamp; }
  void setTimeMs(int64_t ms);
  int64_t getTimeMs() const { return m_timeMs; }
  void setFlag(uint8_t flag) { m_flag = flag; }
  uint8_t getFlag() const { return m_flag; }
  // The owners' attribute words (index 0 to 3); copied and swapped with the sample.
  void setAttribute(int index, uint32_t value);
  uint32_t getAttribute(int index) const;

  bool isAudio() const { return isAudioFormat(m_format.c_str()); }
  bool isL16() const { return isL16Format(m_format.c_str()); }
  bool isVideo() const { return isVideoFormat(m_format.c_str()); }
  bool isRawVideo() const { return isRawVideoFormat(m_format.c_str()); }

 private:
  void freeBlock();
  void pad();

  uint8_t* m_data = nullptr;
  uint32_t m_size = 0;
  uint32_t m_capacity = 0;
  uint32_t m_requestedSize = 0;
  uint32_t m_requestedCapacity = 0;
  uint32_t m_attr[2] = {0, 0};
  aString m_format;
  uint32_t m_attr2 = 0;
  int64_t m_timestamp = 0;
  int64_t m_timeMs = 0;
  int32_t m_clockRate = 0;
  aString m_rateFormat;
  uint8_t m_flag = 0;
  uint32_t m_extra = 0;
};

// Free samples for reuse; a taken sample belongs to its taker until put back.
class MediaSamplePool {
 public:
  MediaSamplePool();
  ~MediaSamplePool();
  MediaSamplePool(const MediaSamplePool&) = delete;
  MediaSamplePool& operator=(const MediaSamplePool&) = delete;

  MediaSample* get();
  void put(MediaSample* sample);
  void clear();
  int size();

 private:
  Mutex m_lock;
  List<MediaSample*> m_free SAL_GUARDED_BY(m_lock);
};

// Cuts a stream of samples into frames of a fixed size.
class MediaFrameAssembler {
 public:
  MediaFrameAssembler();
  ~MediaFrameAssembler();
  MediaFrameAssembler(const MediaFrameAssembler&) = delete;
  MediaFrameAssembler& operator=(const MediaFrameAssembler&) = delete;

  void setFrameSize(uint32_t n);
  // True when the sample now holds exactly one frame (bytes beyond it are
  // kept for the next one); false while a frame is incomplete.
  bool assemble(MediaSample& sample);
  uint32_t pendingSize();

 private:
  uint32_t m_frameSize = 0;
  MediaSample m_inner;
  Mutex m_lock;
};

// Receiver of a video source's frames and events. Called on the source's
// capture thread, or on the caller's thread for events the owner raises.
class MediaHandler : public virtual RefCounter {
 public:
  virtual void onMediaEvent(int32_t event) = 0;
  virtual void onMediaData(int32_t kind, const uint8_t* data, uint32_t size, uint32_t flag) {
    (void)kind;
    (void)data;
    (void)size;
    (void)flag;
  }
};

// A handler that passes every call on to another one.
class MediaHandlerForwarder : public MediaHandler {
 public:
  static SmartPtr<MediaHandler> create(MediaHandler* target);
  void onMediaEvent(int32_t event) override;
  void onMediaData(int32_t kind, const uint8_t* data, uint32_t size, uint32_t flag) override;

 private:
  explicit MediaHandlerForwarder(MediaHandler* target) : m_target(target) {}
  SmartPtr<MediaHandler> m_target;
};

// A capture resolution; records compare by pixel count.
struct VideoResolution {
  int32_t width = 0;
  int32_t height = 0;
  uint32_t reserved = 0;

  VideoResolution() = default;
  VideoResolution(int32_t w, int32_t h) : width(w), height(h) {}
  int64_t pixels() const { return int64_t(width) * height; }
  bool operator<(const VideoResolution& o) const { return pixels() < o.pixels(); }
  bool operator==(const VideoResolution& o) const { return pixels() == o.pixels(); }
};

// Base of every video capture source. The primary handler is the sink of
// the captured pictures, the secondary one receives the preview pictures.
class VideoIn : public virtual RefCounter {
 public:
  // Makes the platform's camera; none when it cannot.
  typedef SmartPtr<VideoIn> (*Maker)();

  VideoIn();
  ~VideoIn() override;

  // A new camera from the installed maker, or none when no maker is
  // installed or it makes none. The service installs its camera; tests and
  // tools install the synthetic one.
  static SmartPtr<VideoIn> createInstance();
  // Installs the maker (none removes it); answers the previous one.
  static Maker setMaker(Maker maker);

  virtual void setPrimaryHandler(MediaHandler* handler);
  virtual SmartPtr<MediaHandler> getPrimaryHandler();
  virtual int getSupportedResolutions(Array<VideoResolution>& out) = 0;
  // Opens the camera at a picture size and frame rate.
  virtual bool open(int32_t width, int32_t height, int32_t framesPerSecond) = 0;
  virtual void setValuePair(int32_t a, int32_t b);
  // Changes the picture size of an open camera.
  virtual void setSize(int32_t width, int32_t height) = 0;
  virtual void close() = 0;
  virtual bool isOpen() { return false; }
  // Asks an encoding camera for a key frame at the next picture.
  virtual void requestKeyFrame() {}
  // Muted cameras deliver black pictures.
  virtual void mute(bool on) { (void)on; }
  // The pixel format of the preview pictures ("RGB3", "I420", ...).
  virtual void setPixelFormat(const char* name) { (void)name; }
  // The measured frame rate; 0 when not known.
  virtual double getFrameRate() { return 0.0; }
  // The current and the native picture size; false when not known.
  virtual bool getSizes(int32_t& width, int32_t& height, int32_t& nativeWidth, int32_t& nativeHeight) {
    (void)width;
    (void)height;
    (void)nativeWidth;
    (void)nativeHeight;
    return false;
  }
  // Stores v as the second value and passes (v, w) to applyValue.
  virtual void setValue(int32_t v, int32_t w);
  virtual void setSecondaryHandler(MediaHandler* handler);
  SmartPtr<MediaHandler> getSecondaryHandler() { return handler(false); }
  virtual void setFirstValue(int32_t v);
  // Splits the text at every "|||" and passes the pieces to applyParameters.
  virtual void setParameters(const char* text, void* extra);
  virtual void applyParameters(const Array<aString>& pieces, void* extra);
  virtual void applyValue(int32_t v, int32_t w) = 0;

  void notifyPrimaryHandler(int32_t event);
  void notifyPrimaryHandler(int32_t kind, const uint8_t* data, uint32_t size, uint32_t flag);
  void notifySecondaryHandler(int32_t event);
  void notifySecondaryHandler(int32_t kind, const uint8_t* data, uint32_t size, uint32_t flag);

  // The preferred capture sizes from the configuration; the count.
  static int getResolutionsPreference(Array<VideoResolution>& out);

  int32_t getFirstValue() const;
  int32_t getSecondValue() const;
  void getValuePair(int32_t& a, int32_t& b) const;

 private:
  SmartPtr<MediaHandler> handler(bool primary);

  mutable Mutex m_lock;
  SmartPtr<MediaHandler> m_primary SAL_GUARDED_BY(m_lock);
  SmartPtr<MediaHandler> m_secondary SAL_GUARDED_BY(m_lock);
  int32_t m_firstValue SAL_GUARDED_BY(m_lock) = 0;
  int32_t m_secondValue SAL_GUARDED_BY(m_lock) = 0;
  int32_t m_pair[2] SAL_GUARDED_BY(m_lock) = {0, 0};
};

// Audio capture and playback objects of the platform. This platform has
// neither: the factories answer an empty pointer (SAL/OS/Device.cpp).
class WaveIn : public virtual RefCounter {
 public:
  static SmartPtr<WaveIn> createInstance();
};

class WaveOut : public virtual RefCounter {
 public:
  static SmartPtr<WaveOut> createInstance();
};

}  // namespace SAL
