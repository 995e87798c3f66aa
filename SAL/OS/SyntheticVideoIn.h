#pragma once
// SAL::SyntheticVideoIn: the video input over the platform's synthetic
// camera, for tests and tools (the service installs its own camera). The
// primary handler, when it is a media sample handler, takes every picture as
// a sample of the capture format ("I420" or "RGB3"); the secondary handler,
// when it is one, takes the same picture in the preview pixel format. Stamps
// are milliseconds of the monotonic clock since open.
//
// Threads: samples go out on the camera's frame thread, never under a lock
// of the input; the other operations come from any thread.
#include <memory>

#include "SAL/OS/Media.h"

namespace Platform {
class SyntheticCamera;
}

namespace SAL {

class SyntheticVideoIn : public VideoIn {
 public:
  // captureFormat: "I420" (default), "RGB3", or "H264/90000" (encoded:
  // NAL units with 4-byte lengths, flags 1 IDR, 8 SPS, 16 PPS, 90 kHz
  // stamps; key frames on request).
  explicit SyntheticVideoIn(const char* captureFormat = "I420");
  ~SyntheticVideoIn() override;

  // Installs the synthetic camera as the maker of VideoIn::createInstance.
  static void install();
  static SmartPtr<VideoIn> make();

  int getSupportedResolutions(Array<VideoResolution>& out) override;
  bool open(int32_t width, int32_t height, int32_t framesPerSecond) override;
  void setSize(int32_t width, int32_t height) override;
  void close() override;
  bool isOpen() override;
  void mute(bool on) override;
  void requestKeyFrame() override;
  void setPixelFormat(const char* name) override;
  double getFrameRate() override;
  bool getSizes(int32_t& width, int32_t& height, int32_t& nativeWidth, int32_t& nativeHeight) override;
  void applyValue(int32_t v, int32_t w) override;

 private:
  void deliver(const void* frame);

  std::unique_ptr<Platform::SyntheticCamera> m_camera;
  const char* m_captureFormat;
  Mutex m_formatLock;
  bool m_previewRgb SAL_GUARDED_BY(m_formatLock) = true;
};

}  // namespace SAL
