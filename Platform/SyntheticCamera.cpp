// The synthetic camera.
#include "Platform/SyntheticCamera.h"

#include "Platform/H264Codec.h"

#include <pthread.h>

#include <chrono>
#include <cstring>

namespace Platform {

namespace {

// Draws numbered test pictures and hands them to a sink from a frame thread. open() starts run(),
// which waits until each frame is due, copies the settings under m_lock, renders the picture,
// encodes it for H264 and calls the sink with no lock held. Setters change the shared settings, so
// they take effect from the next frame. close() sets m_stop, wakes the thread and joins it.
// readFrameNumber() samples the blocks render() draws through counterBit(), so both must keep the
// same block geometry.
constexpr int kBits = 32;

// The pattern's colour at a pixel: diagonal bands moving with the frame.
void patternRgb(int32_t x, int32_t y, uint32_t n, uint8_t rgb[3]) {
  // The sums are unsigned and may wrap; the mask keeps the low byte. Pixel (10, 20) of frame 5
  // gives 20, 25 and 30.
  rgb[0] = uint8_t((x + 2 * n) & 0xFF);
  rgb[1] = uint8_t((y + n) & 0xFF);
  rgb[2] = uint8_t(((x + y) / 2 + 3 * n) & 0xFF);
}

// The frame number's block at (x, y): -1 outside the row, else 0 or 1.
int counterBit(int32_t x, int32_t y, int32_t width, uint32_t n) {
  // At width 176 a block is 5 pixels square and the row covers x 0 to 159; the 16 columns left
  // over get the pattern. Pixel x = 7 lies in block 1, so n is shifted by 30.
  const int32_t block = width / kBits;
  if (y >= block || x >= block * kBits) return -1;
  return int((n >> (kBits - 1 - x / block)) & 1u);
}

}  // namespace

const std::vector<std::pair<int32_t, int32_t>>& SyntheticCamera::sizes() {
  static const std::vector<std::pair<int32_t, int32_t>> list = {{176, 144}, {320, 240}, {352, 288}, {640, 480}};
  return list;
}

bool SyntheticCamera::isSupportedSize(int32_t width, int32_t height) {
  for (const auto& s : sizes())
    if (s.first == width && s.second == height) return true;
  return false;
}

size_t SyntheticCamera::frameBytes(int32_t width, int32_t height, PixelFormat format) {
  if (!isSupportedSize(width, height)) return 0;
  const size_t pixels = size_t(width) * size_t(height);
  if (format == PixelFormat::H264) return 0;
  // For 176x144, 25344 pixels give 76032 bytes as RGB24 and 38016 as I420.
  return format == PixelFormat::Rgb24 ? pixels * 3 : pixels + 2 * (pixels / 4);
}

void SyntheticCamera::render(int32_t width, int32_t height, PixelFormat format, uint32_t n, bool black,
                             std::vector<uint8_t>& out) {
  // The zero fill is already a complete black RGB24 picture, so the muted case can return early.
  out.assign(frameBytes(width, height, format), 0);
  if (out.empty()) return;
  if (format == PixelFormat::Rgb24) {
    if (black) return;
    uint8_t* p = out.data();
    for (int32_t y = 0; y < height; ++y) {
      for (int32_t x = 0; x < width; ++x, p += 3) {
        const int bit = counterBit(x, y, width, n);
        if (bit >= 0)
          std::memset(p, bit ? 0xFF : 0x00, 3);
        else
          patternRgb(x, y, n, p);
      }
    }
    return;
  }
  uint8_t* yPlane = out.data();
  uint8_t* uPlane = yPlane + size_t(width) * size_t(height);
  uint8_t* vPlane = uPlane + size_t(width / 2) * size_t(height / 2);
  if (black) {
    std::memset(yPlane, 16, size_t(width) * size_t(height));
    // U and V lie next to each other, so one fill sets both to neutral.
    std::memset(uPlane, 128, size_t(width / 2) * size_t(height / 2) * 2);
    return;
  }
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      const int bit = counterBit(x, y, width, n);
      uint8_t rgb[3];
      if (bit >= 0)
        std::memset(rgb, bit ? 0xFF : 0x00, 3);
      else
        patternRgb(x, y, n, rgb);
      // BT.601 studio range.
      const int r = rgb[0], g = rgb[1], b = rgb[2];
      // White blocks become luma 235 and black ones 16, on either side of the threshold of 128 in
      // readFrameNumber().
      yPlane[size_t(y) * size_t(width) + size_t(x)] = uint8_t(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
      // Chroma comes from the top left pixel of each 2x2 group, not from an average.
      if ((x & 1) == 0 && (y & 1) == 0) {
        const size_t c = size_t(y / 2) * size_t(width / 2) + size_t(x / 2);
        uPlane[c] = uint8_t(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
        vPlane[c] = uint8_t(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
      }
    }
  }
}

uint32_t SyntheticCamera::readFrameNumber(const uint8_t* data, int32_t width, PixelFormat format) {
  const int32_t block = width / kBits;
  uint32_t n = 0;
  for (int i = 0; i < kBits; ++i) {
    // The middle of the block, read from the luma (I420) or the red byte.
    const size_t x = size_t(i * block + block / 2);
    // At width 176, i = 1 samples x = 7, y = 2. A muted picture reads as 0.
    const size_t y = size_t(block / 2);
    const uint8_t v = format == PixelFormat::Rgb24 ? data[(y * size_t(width) + x) * 3] : data[y * size_t(width) + x];
    n = (n << 1) | (v >= 128 ? 1u : 0u);
  }
  return n;
}

SyntheticCamera::~SyntheticCamera() { close(); }

void SyntheticCamera::setSink(Sink sink) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_sink = std::move(sink);
}

void SyntheticCamera::setPixelFormat(PixelFormat format) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_format = format;
}

bool SyntheticCamera::open(int32_t width, int32_t height, int32_t framesPerSecond) {
  if (!isSupportedSize(width, height) || framesPerSecond < 1 || framesPerSecond > 60) return false;
  std::lock_guard<std::mutex> once(m_closeLock);
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_open) return false;
    m_width = width;
    m_height = height;
    m_fps = framesPerSecond;
    m_open = true;
    m_stop = false;
  }
  // close() joins the old thread before giving up m_closeLock, so m_thread is not joinable here;
  // assigning over a joinable thread would terminate the program.
  m_thread = std::thread([this] { run(); });
  return true;
}

bool SyntheticCamera::setSize(int32_t width, int32_t height) {
  if (!isSupportedSize(width, height)) return false;
  std::lock_guard<std::mutex> lock(m_lock);
  if (!m_open) return false;
  m_width = width;
  m_height = height;
  return true;
}

void SyntheticCamera::close() {
  std::lock_guard<std::mutex> once(m_closeLock);
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_stop = true;
    m_open = false;
    m_fps = 0;
  }
  m_wake.notify_all();
  // Joined without m_lock, which run() needs in order to see m_stop. A second close() finds
  // nothing to join.
  if (m_thread.joinable()) m_thread.join();
}

bool SyntheticCamera::isOpen() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_open;
}

void SyntheticCamera::mute(bool on) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_muted = on;
}

double SyntheticCamera::frameRate() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_fps;
}

void SyntheticCamera::getSize(int32_t& width, int32_t& height) const {
  std::lock_guard<std::mutex> lock(m_lock);
  width = m_width;
  height = m_height;
}

void SyntheticCamera::run() {
  pthread_setname_np(pthread_self(), "Synthetic Camer");  // 15 characters at most
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  int64_t fps;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // close() may already have set m_fps to 0; using 1 avoids a division by zero before m_stop is
    // seen.
    fps = m_fps > 0 ? m_fps : 1;
  }
  std::vector<uint8_t> picture;
  std::vector<uint8_t> encoded;
  H264Encoder encoder;
  std::vector<NalUnit> units;
  for (uint32_t n = 0;; ++n) {
    int32_t width, height;
    PixelFormat format;
    bool muted;
    Sink sink;
    {
      std::unique_lock<std::mutex> lock(m_lock);
      // Counting from start keeps rounding from adding up: at 30 fps frame 1 is due at 33333 us
      // and frame 3 at 100000 us. A late thread does not wait, and works through the overdue
      // numbers without skipping.
      const Clock::time_point due = start + std::chrono::microseconds(int64_t(n) * 1000000 / fps);
      m_wake.wait_until(lock, due, [this] { return m_stop; });
      if (m_stop) return;
      width = m_width;
      height = m_height;
      format = m_format;
      muted = m_muted;
      // The copy lets the sink run unlocked; a sink that was just replaced may still get this
      // frame.
      sink = m_sink;
    }
    if (!sink) continue;
    const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    if (format != PixelFormat::H264) {
      render(width, height, format, n, muted, picture);
      // 1000000 us become 90000 units. The data pointer holds only during the call, since the next
      // picture reuses the buffer.
      Frame frame{picture.data(), picture.size(), width, height, format, n, uint32_t(us * 9 / 100), muted, 0};
      sink(frame);
      continue;
    }
    render(width, height, PixelFormat::I420, n, muted, picture);
    // A new size reopens the encoder. If that fails, this picture is dropped and the next one
    // tries again, with any key frame request still pending.
    if (!encoder.isOpen() || encoder.getSettings().width != width || encoder.getSettings().height != height) {
      H264Encoder::Settings settings;
      settings.width = width;
      settings.height = height;
      settings.frameRate = float(fps);
      settings.bitrate = 256000;
      if (!encoder.open(settings)) continue;
    }
    if (m_keyFrameWanted.exchange(false)) encoder.requestKeyFrame();
    bool key = false;
    if (!encoder.encode(picture.data(), us / 1000, NalFraming::LengthPrefixed, encoded, key) || encoded.empty())
      continue;
    uint8_t flags = 0;
    splitNalUnits(encoded.data(), encoded.size(), NalFraming::LengthPrefixed, units);
    // An access unit with SPS, PPS and IDR gives 8 + 16 + 1 = 25.
    for (const NalUnit& unit : units)
      flags |= unit.type == 5 ? FLAG_IDR : unit.type == 7 ? FLAG_SPS : unit.type == 8 ? FLAG_PPS : 0;
    Frame frame{encoded.data(), encoded.size(), width, height, format, n, uint32_t(us * 9 / 100), muted, flags};
    sink(frame);
  }
}

}  // namespace Platform
