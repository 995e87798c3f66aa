#pragma once
// A camera without hardware for tests and tools: pictures of 176x144 to
// 640x480 from a frame thread at the opened frame rate, showing a moving
// test pattern with the frame number drawn as a row of 32 bit blocks at the
// top (white is 1, most significant bit first), black while muted. Pictures
// are RGB24 ("RGB3", three bytes a pixel, top row first) or I420 (planar
// Y, U, V; chroma at half width and height). Stamps are 90 kHz units of the
// monotonic clock since open.
//
// Threads: the sink runs on the camera's frame thread ("Synthetic Camera"),
// never under the camera's lock; it must not close or destroy the camera.
// The other operations may come from any thread.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace Platform {

class SyntheticCamera {
 public:
  // H264: encoded mode, access units of NAL units with 4-byte big-endian
  // lengths (Constrained Baseline), the first and each requested one IDR
  // with SPS and PPS.
  enum class PixelFormat { Rgb24, I420, H264 };
  enum : uint8_t { FLAG_IDR = 1, FLAG_SPS = 8, FLAG_PPS = 16 };

  struct Frame {
    const uint8_t* data;
    size_t size;
    int32_t width;
    int32_t height;
    PixelFormat format;
    uint32_t number;       // 0 for the first frame after open
    uint32_t timestamp90k;  // since open
    bool black;             // muted
    uint8_t flags;          // encoded mode: FLAG_IDR, FLAG_SPS, FLAG_PPS
  };
  using Sink = std::function<void(const Frame&)>;

  // The sizes the camera makes, smallest first.
  static const std::vector<std::pair<int32_t, int32_t>>& sizes();
  static bool isSupportedSize(int32_t width, int32_t height);
  // Bytes of one raw picture; 0 for an unsupported size or encoded mode.
  static size_t frameBytes(int32_t width, int32_t height, PixelFormat format);
  // Draws picture number n of the pattern into out (resized to fit).
  static void render(int32_t width, int32_t height, PixelFormat format, uint32_t n, bool black,
                     std::vector<uint8_t>& out);
  // Reads the frame number back from a picture made by render.
  static uint32_t readFrameNumber(const uint8_t* data, int32_t width, PixelFormat format);

  SyntheticCamera() = default;
  ~SyntheticCamera();
  SyntheticCamera(const SyntheticCamera&) = delete;
  SyntheticCamera& operator=(const SyntheticCamera&) = delete;

  void setSink(Sink sink);
  void setPixelFormat(PixelFormat format);
  // Starts the frame thread; false for an unsupported size, a frame rate
  // outside 1 to 60 or a camera already open.
  bool open(int32_t width, int32_t height, int32_t framesPerSecond);
  // Changes the picture size of the open camera; false when unsupported.
  bool setSize(int32_t width, int32_t height);
  void close();
  bool isOpen() const;
  void mute(bool on);
  // The opened frame rate; 0 while closed.
  double frameRate() const;
  void getSize(int32_t& width, int32_t& height) const;
  // Encoded mode: the next picture becomes an IDR picture.
  void requestKeyFrame() { m_keyFrameWanted = true; }

 private:
  void run();

  mutable std::mutex m_lock;
  std::condition_variable m_wake;
  Sink m_sink;
  PixelFormat m_format = PixelFormat::Rgb24;
  int32_t m_width = 0;
  int32_t m_height = 0;
  int32_t m_fps = 0;
  bool m_open = false;
  bool m_muted = false;
  bool m_stop = false;
  std::thread m_thread;
  std::mutex m_closeLock;  // one open or close at a time
  std::atomic<bool> m_keyFrameWanted{false};
};

}  // namespace Platform
