// The video input over the synthetic camera.
#include "SAL/OS/SyntheticVideoIn.h"

#include <strings.h>

#include <cstring>
#include <vector>

#include "Platform/SyntheticCamera.h"
#include "SAL/OS/MediaSampleHandler.h"

namespace SAL {

namespace {

using Platform::SyntheticCamera;

// Only the first four characters count, in either case, so "rgb3/90000" matches too; null gives
// false.
bool isRgbName(const char* name) { return name && strncasecmp(name, "RGB3", 4) == 0; }

// A handler that is null or not a MediaSampleHandler gets nothing, without an error. For raw
// formats the 90 kHz stamp is divided down to milliseconds: 180000 becomes 2000.
void sendSample(MediaHandler* handler, const char* format, const uint8_t* data, size_t size, uint32_t timestamp90k,
                uint8_t flags = 0) {
  auto* sink = dynamic_cast<MediaSampleHandler*>(handler);
  if (!sink) return;
  MediaSample sample;
  sample.setFormat(format);
  sample.setData(data, uint32_t(size));
  if (std::strncmp(format, "H264", 4) == 0)
    sample.setTimestamp(timestamp90k);  // 90 kHz: the time in ms follows
  else
    sample.setTimeMs(int64_t(timestamp90k / 90));
  sample.setFlag(flags);
  sink->onMediaSample(sample);
}

}  // namespace

// Null or an unknown name falls back to I420. m_captureFormat is pointed at a literal, never at
// the caller's string, so the argument need not outlive the call.
SyntheticVideoIn::SyntheticVideoIn(const char* captureFormat) : m_camera(new SyntheticCamera) {
  SyntheticCamera::PixelFormat format = SyntheticCamera::PixelFormat::I420;
  m_captureFormat = "I420";
  if (isRgbName(captureFormat)) {
    format = SyntheticCamera::PixelFormat::Rgb24;
    m_captureFormat = "RGB3";
  } else if (captureFormat && strncasecmp(captureFormat, "H264", 4) == 0) {
    format = SyntheticCamera::PixelFormat::H264;
    m_captureFormat = "H264/90000";
  }
  m_camera->setPixelFormat(format);
  m_camera->setSink([this](const SyntheticCamera::Frame& frame) { deliver(&frame); });
}

// The camera's sink holds a bare this, and m_camera, declared first, is destroyed after the format
// lock that deliver() takes. So the camera is closed here, while all members still exist.
SyntheticVideoIn::~SyntheticVideoIn() { m_camera->close(); }

void SyntheticVideoIn::install() { VideoIn::setMaker(&SyntheticVideoIn::make); }

SmartPtr<VideoIn> SyntheticVideoIn::make() {
  SmartPtr<VideoIn> camera;
  camera.attach(new SyntheticVideoIn);
  return camera;
}

int SyntheticVideoIn::getSupportedResolutions(Array<VideoResolution>& out) {
  out.removeAll();
  for (const auto& size : SyntheticCamera::sizes()) out.add(VideoResolution(size.first, size.second));
  return out.size();
}

bool SyntheticVideoIn::open(int32_t width, int32_t height, int32_t framesPerSecond) {
  return m_camera->open(width, height, framesPerSecond);
}

void SyntheticVideoIn::setSize(int32_t width, int32_t height) { m_camera->setSize(width, height); }

void SyntheticVideoIn::close() { m_camera->close(); }

bool SyntheticVideoIn::isOpen() { return m_camera->isOpen(); }

void SyntheticVideoIn::mute(bool on) { m_camera->mute(on); }

void SyntheticVideoIn::requestKeyFrame() { m_camera->requestKeyFrame(); }

// Affects the preview alone, from the next frame on; any name but RGB3, null included, selects
// I420.
void SyntheticVideoIn::setPixelFormat(const char* name) {
  MutexLock lock(m_formatLock);
  m_previewRgb = isRgbName(name);
}

double SyntheticVideoIn::getFrameRate() { return m_camera->frameRate(); }

// While closed, the four outputs stay untouched. The native size is the last entry of the camera's
// size list, whatever size is in use.
bool SyntheticVideoIn::getSizes(int32_t& width, int32_t& height, int32_t& nativeWidth, int32_t& nativeHeight) {
  if (!m_camera->isOpen()) return false;
  m_camera->getSize(width, height);
  nativeWidth = SyntheticCamera::sizes().back().first;
  nativeHeight = SyntheticCamera::sizes().back().second;
  return true;
}

void SyntheticVideoIn::applyValue(int32_t v, int32_t w) {
  (void)v;
  (void)w;
}

// Takes a void pointer because the header only forward-declares SyntheticCamera and so cannot name
// its nested Frame.
void SyntheticVideoIn::deliver(const void* frameData) {
  const auto& frame = *static_cast<const SyntheticCamera::Frame*>(frameData);
  if (SmartPtr<MediaHandler> sink = getPrimaryHandler())
    sendSample(sink.get(), m_captureFormat, frame.data, frame.size, frame.timestamp90k, frame.flags);
  const bool rgb = frame.format == SyntheticCamera::PixelFormat::Rgb24;
  const bool raw = frame.format != SyntheticCamera::PixelFormat::H264;
  SmartPtr<MediaHandler> preview = getSecondaryHandler();
  if (!preview) return;
  bool previewRgb;
  {
    // The choice is copied out so that the preview handler runs without the lock and may itself
    // call setPixelFormat().
    MutexLock lock(m_formatLock);
    previewRgb = m_previewRgb;
  }
  // The frame is passed on as it is only when raw and already in the wanted format. I420 capture
  // with an RGB preview, or any H264 capture, goes on to the redraw below.
  if (raw && previewRgb == rgb) {
    sendSample(preview.get(), rgb ? "RGB3" : "I420", frame.data, frame.size, frame.timestamp90k);
    return;
  }
  // The preview wants the other format: the same picture drawn in it.
  std::vector<uint8_t> picture;
  const auto format = previewRgb ? SyntheticCamera::PixelFormat::Rgb24 : SyntheticCamera::PixelFormat::I420;
  // Nothing is converted or decoded: the frame's number and black flag are enough to draw its
  // picture again at the same size.
  SyntheticCamera::render(frame.width, frame.height, format, frame.number, frame.black, picture);
  sendSample(preview.get(), previewRgb ? "RGB3" : "I420", picture.data(), picture.size(), frame.timestamp90k);
}

}  // namespace SAL
