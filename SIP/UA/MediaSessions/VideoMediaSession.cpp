// The video media session: H.264 offers and levels, camera and preview,
// key-frame and loss feedback, the bandwidth controller.
#include "SIP/UA/MediaSessions/VideoMediaSession.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>
#include <cstdio>
#include <cstring>

#include "SAL/Log/Assert.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/OS/Device.h"
#include "SAL/OS/Time.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Codecs/H264Rtp.h"
#include "SIP/Codecs/MediaFormat.h"
#include "SIP/Codecs/OpenH264Codecs.h"
#include "SIP/Stack/MediaFormatFactory.h"
#include "SIP/UA/MediaSessions/MediaDialog.h"

// Runs the video line of a call from offer to teardown. create() builds the session and its offer
// from camera sizes, configuration and level limits; startMedia() then connects camera, preview,
// encoder, packer and bandwidth controller and arms the timers; teardownMedia() takes this apart
// again. While media runs, timers and the peer's feedback lead to key frame requests or resent
// packets. Cameras are guarded by m_CameraLock, controller, encoder and packer by m_refLock,
// decoders by m_DecoderLock. The getters hand out counted references taken under these locks, so
// most calls on the objects happen outside them.
SAL_LOG_CHANNEL(getLog, "sip.media.session.video")

namespace SIP {

using SAL::ConfigurationStore;

namespace {

int64_t wallClock() { return SAL::Time::currentTimeMs(); }

// The format text must contain exactly two integer conversions, as in "%dx%d". Longer results are
// cut to 63 characters.
aString format(const char* fmt, int32_t a, int32_t b) {
  char text[64];
  std::snprintf(text, sizeof text, fmt, int(a), int(b));
  return aString(text);
}

// Every value other than 0 and 2 is shown as CRF, including 255, which startMedia() treats as no
// mode chosen.
const char* rcModeName(int32_t mode) {
  if (mode == 0) return "ABR";
  if (mode == 2) return "CQP";
  return "CRF";
}

// Turns an unknown level into an empty text, because the result goes straight into %s and into
// configuration keys.
const char* levelName(int32_t level) {
  const char* name = H264SDP::levelToString(level);
  return name ? name : "";
}

// Only the pixel count is compared, so 480x640 counts as present once 640x480 is in the list.
// hasSize() below is the exact test.
bool hasArea(const SAL::Array<SAL::VideoResolution>& sizes, const SAL::VideoResolution& size) {
  for (int i = 0; i < sizes.size(); ++i)
    if (sizes[i].pixels() == size.pixels()) return true;
  return false;
}

bool hasSize(const SAL::Array<SAL::VideoResolution>& sizes, int32_t width, int32_t height) {
  for (int i = 0; i < sizes.size(); ++i)
    if (sizes[i].width == width && sizes[i].height == height) return true;
  return false;
}

}  // namespace

// ---- preview handler ----------------------------------------------------------------------------

VideoMediaSession::PreviewHandler::PreviewHandler(const char* name) : m_name(name), m_clock(&wallClock) {}

// The time is noted before looking for a handler, so the frozen picture check in onTimer() works
// even when nobody displays the video. The handler is called without the lock, held alive by the
// local reference.
void VideoMediaSession::PreviewHandler::onMediaSample(SAL::MediaSample& sample) {
  m_lastSample.store(m_clock.load()());
  SAL::SmartPtr<SAL::MediaSampleHandler> handler = getHandler();
  if (handler) handler->onMediaSample(sample);
}

void VideoMediaSession::PreviewHandler::setBitmapInfo(int32_t width, int32_t height, int32_t bitsPerPixel,
                                                      int32_t flipped) {
  SAL::SmartPtr<SAL::MediaSampleHandler> handler;
  {
    SAL::MutexLock lock(m_lock);
    // The handler hears only about changes. The flag is compared as true or false, so 1 and 2
    // count as the same. An unchanged format returns before anything is logged or forwarded.
    if (width == m_width && height == m_height && bitsPerPixel == m_bitsPerPixel && (flipped != 0) == m_flipped)
      return;
    m_width = width;
    m_height = height;
    m_bitsPerPixel = bitsPerPixel;
    m_flipped = flipped != 0;
    handler = m_handler;
  }
  SAL_LOG_INFO(getLog, "(%s) %d x %d, %d bpp, %s", m_name.c_str(), int(width), int(height), int(bitsPerPixel),
               flipped ? "flipped" : "not flipped");
  if (handler) handler->setBitmapInfo(width, height, bitsPerPixel, flipped);
}

void VideoMediaSession::PreviewHandler::setHandler(SAL::MediaSampleHandler* handler) {
  int32_t width, height, bitsPerPixel;
  bool flipped;
  {
    SAL::MutexLock lock(m_lock);
    m_handler = handler;
    width = m_width;
    height = m_height;
    bitsPerPixel = m_bitsPerPixel;
    flipped = m_flipped;
  }
  // A handler that arrives late gets the cached format now, since setBitmapInfo() would swallow a
  // repeat of the same values. Width 0 means that no format has been seen yet.
  if (handler && width != 0) {
    SAL_LOG_INFO(getLog, "(%s) calling setBitmapInfo with cached info: %d x %d, %d bpp, %s", m_name.c_str(),
                 int(width), int(height), int(bitsPerPixel), flipped ? "flipped" : "not flipped");
    handler->setBitmapInfo(width, height, bitsPerPixel, flipped ? 1 : 0);
  }
}

SAL::SmartPtr<SAL::MediaSampleHandler> VideoMediaSession::PreviewHandler::getHandler() {
  SAL::MutexLock lock(m_lock);
  return m_handler;
}

void VideoMediaSession::PreviewHandler::reset() {
  SAL::SmartPtr<SAL::MediaSampleHandler> dropped;  // released after the lock
  SAL::MutexLock lock(m_lock);
  // With the cached size at zero, the next setBitmapInfo() counts as a change again and a new
  // handler gets no outdated format.
  m_width = m_height = m_bitsPerPixel = 0;
  m_flipped = false;
  // Locals are destroyed in reverse order, so the lock goes first and the handler's destructor, if
  // this was the last reference, runs without it.
  dropped.swap(m_handler);
}

int64_t VideoMediaSession::PreviewHandler::timeSinceLastSample() {
  return m_clock.load()() - m_lastSample.load();
}

// ---- object -------------------------------------------------------------------------------------

VideoMediaSession::VideoMediaSession(MediaDialog* dialog, int32_t mediaIndex,
                                     const SAL::Map<aString, aString>& parameters, bool secure)
    : RTPMediaSession(dialog, mediaIndex, secure) {
  // All parameters are kept, but only Framesize is evaluated, and only as a width. Widths 176 and
  // 352 later force the heights 144 and 288 in startMedia(); 320 and 640 merely make it call
  // setSize() on the system camera. An unknown word leaves the width as it was.
  for (auto* node = parameters.getStartPosition(); node; node = parameters.getNext(node)) {
    m_Parameters[node->key] = node->value;
    if (node->key.compareNoCase("Framesize") != 0) continue;
    const aString& value = node->value;
    if (value == "qcif")
      m_nFrameWidth = 176;
    else if (value == "qvga")
      m_nFrameWidth = 320;
    else if (value == "cif")
      m_nFrameWidth = 352;
    else if (value == "vga")
      m_nFrameWidth = 640;
    else
      SAL_LOG_INFO(getLog, "unknown framesize: '%s'", value.c_str());
  }
  m_LocalPreview.attach(new PreviewHandler("local"));
  m_RemotePreview.attach(new PreviewHandler("remote"));
}

SAL::SmartPtr<VideoMediaSession> VideoMediaSession::create(MediaDialog* dialog, int32_t mediaIndex,
                                                           const SDPMediaDescription* remote,
                                                           const SAL::Map<aString, aString>& parameters,
                                                           bool secure) {
  SAL::SmartPtr<VideoMediaSession> session;
  session.attach(new VideoMediaSession(dialog, mediaIndex, parameters, secure));
  // The offer is built once the object is complete (its formats are the
  // video session's).
  session->generateOffer(remote);
  // The controller is given the plain session pointer. It is published under the lock that
  // getBandwidthController() uses, and quit() takes it out again.
  SAL::SmartPtr<BandwidthController> controller;
  controller.attach(new BandwidthController(session.get()));
  {
    SAL::MutexLock lock(session->m_refLock);
    session->m_Controller = controller;
  }
  session->m_nNackEnabled = ConfigurationStore::getInt("MediaDialog.Nack", 0);
  return session;
}

// The camera has to be closed through closeInputDevice(), normally by teardownMedia(), before the
// last reference goes. The flag is read under the lock, and the assertion is reported after it is
// released.
VideoMediaSession::~VideoMediaSession() {
  bool open;
  {
    SAL::MutexLock lock(m_CameraLock);
    open = bool(m_VideoIn);
  }
  if (open) SAL_REPORT("!m_VideoIn");
}

SAL::SmartPtr<BandwidthController> VideoMediaSession::getBandwidthController() {
  SAL::MutexLock lock(m_refLock);
  return m_Controller;
}

// The caller's reference keeps the camera object alive even if closeInputDevice() swaps it out
// meanwhile; it may then already be closed.
SAL::SmartPtr<SAL::VideoIn> VideoMediaSession::getVideoIn() {
  SAL::MutexLock lock(m_CameraLock);
  return m_VideoIn;
}

SAL::SmartPtr<ApplicationCamera> VideoMediaSession::getApplicationVideoIn() {
  SAL::MutexLock lock(m_CameraLock);
  return m_AppVideoIn;
}

// Null when there is no source or when it is of another class. startMedia() therefore tests the
// plain reference when it only wants to know whether a source is set.
SAL::SmartPtr<CompressedMediaSource> VideoMediaSession::getCompressedSource() {
  const SAL::SmartPtr<RefCounter> source = getCompressedSourceRef();
  return SAL::SmartPtr<CompressedMediaSource>(dynamic_cast<CompressedMediaSource*>(source.get()));
}

// The first character lands in the lowest byte: "RGB3" gives 0x33424752. Reading the characters as
// unsigned keeps those above 0x7F from filling the upper bytes with ones. Names of any other
// length give 0.
uint32_t VideoMediaSession::fourCC(const aString& name) {
  if (name.getLength() != 4) return 0;
  const unsigned char* c = reinterpret_cast<const unsigned char*>(name.c_str());
  return uint32_t(c[0]) | uint32_t(c[1]) << 8 | uint32_t(c[2]) << 16 | uint32_t(c[3]) << 24;
}

SAL::SmartPtr<SAL::TimerManager> VideoMediaSession::getTimers() {
  SAL::SmartPtr<MediaDialog> dialog = getMediaDialog();
  return dialog ? dialog->getTimerManager() : SAL::SmartPtr<SAL::TimerManager>();
}

// Uses the clock of the timer manager while the dialog exists, so that times compared in
// onIdrNeeded() go with the timers it sets.
int64_t VideoMediaSession::nowMs() {
  SAL::SmartPtr<SAL::TimerManager> timers = getTimers();
  return timers ? timers->now() : SAL::Time::currentTimeMs();
}

// The result points into the object kept by holder, so the caller must keep holder alive for as
// long as it uses the pointer. Null means no manager, no attachment or one without this interface.
VideoCapabilitySource* VideoMediaSession::getServiceScheme(SAL::SmartPtr<RefCounter>& holder) {
  SAL::SmartPtr<MediaDialog> dialog = getMediaDialog();
  SAL::SmartPtr<MediaDialogManager> manager = dialog ? dialog->getManager() : nullptr;
  if (!manager) return nullptr;
  SAL::SmartPtr<SecureMediaPolicy> attachment = manager->getAttachment();
  holder = attachment.get();
  return dynamic_cast<VideoCapabilitySource*>(attachment.get());
}

// A level of 0 stands for "not set by the session"; then the device's limit for the direction
// applies.
int32_t VideoMediaSession::effectiveMaxLevel(bool encode) {
  const int32_t level = m_nMaxH264Level.load();
  if (level != 0) return level;
  return encode ? SAL::Device::getGlobalMaxEncodeLevel() : SAL::Device::getMaxDecodeLevel();
}

// The peer's order decides: the first of its active formats that is also in our active
// description. Without a common one the name is empty, which matches none of the codec
// comparisons.
aString VideoMediaSession::getSendCodec() {
  for (int i = 0; i < m_RemoteSDPActive.getFormatCount(); ++i) {
    const SDPFormat* format = m_RemoteSDPActive.getFormatAt(i);
    if (m_LocalSDPActive.getFormatByName(format->getName().c_str())) return format->getName();
  }
  return aString();
}

// ---- offer --------------------------------------------------------------------------------------

void VideoMediaSession::gatherCameraSizes(SAL::Array<SAL::VideoResolution>& out) {
  out.removeAll();
  // A compressed source stands in for the camera with one fixed size, and no device is asked.
  if (getCompressedSourceRef()) {
    out.add(SAL::VideoResolution(640, 480));
    return;
  }
  SAL::Array<SAL::VideoResolution> found;
  SAL::SmartPtr<MediaDialog> dialog = getMediaDialog();
  if (dialog) {
    SAL::Array<VideoResolution> listed;
    dialog->getVideoDeviceResolutions(listed);
    for (int i = 0; i < listed.size(); ++i) found.add(SAL::VideoResolution(listed[i].width, listed[i].height));
  }
  // The system camera is probed only when the dialog lists no sizes. That instance is used for the
  // question alone and is released when this block ends.
  if (found.size() == 0) {
    SAL::SmartPtr<SAL::VideoIn> probe = SAL::VideoIn::createInstance();
    if (probe) probe->getSupportedResolutions(found);
  }
  // Of sizes with equal area the first one stays, so the order of the device list matters.
  for (int i = 0; i < found.size(); ++i)
    if (!hasArea(out, found[i])) out.add(found[i]);
}

void VideoMediaSession::addLocalFormats(const SDPMediaDescription* remote) {
  if (ConfigurationStore::getInt("MediaDialog.NoDevices", 0) != 0) return;
  SAL::Array<SAL::VideoResolution> sizes;
  gatherCameraSizes(sizes);
  SAL::Array<aString> codecs;
  codecs.add(aString("H264"));
  const aString preferred = ConfigurationStore::getString("MediaDialog.PreferredVideoCodec", "");
  if (!preferred.isEmpty()) {
    // Removing before inserting keeps a codec from being listed twice: "VP8" gives VP8, H264,
    // while "H264" leaves a single entry. The loop runs backwards because removal shifts the later
    // entries.
    for (int i = codecs.size() - 1; i >= 0; --i)
      if (codecs[i] == preferred) codecs.removeAt(i);
    codecs.insertAt(0, preferred);
  }
  // A peer that only sends needs no camera from us, so the formats are still listed in that case.
  // Without a remote description we would have to send, and the line is given up.
  if (sizes.size() == 0 && (!remote || !remote->isSendOnly())) {
    // No camera: the line goes out declined, at port 0.
    SAL_LOG_INFO(getLog, "No camera - removing video");
    setState(STATE_REMOVED);
    return;
  }
  const bool sendOnly = m_LocalSDPOffer.isSendOnly();
  for (int i = 0; i < codecs.size(); ++i) {
    const aString& name = codecs[i];
    if (name == "H264") {
      addOfferFormatH264(sizes, sendOnly);
    } else if (name == "VP8") {
      if (ConfigurationStore::getInt("Codec.VP8", 0) != 0) addOfferFormat("VP8/90000");
    } else if (name == "H263") {
      if (ConfigurationStore::getInt("Codec.H263", 0) != 0) addOfferFormatH263(sizes);
    } else if (name == "FLV1") {
      if (ConfigurationStore::getInt("Codec.FLV1", 0) != 0) addOfferFormatFLV1(sizes);
    }
  }
  // An identifier already used by the peer replaces the configured one, since both sides must mean
  // the same extension by the same number: configured 3 and found 5 gives 5. A configured 0
  // switches the extension off altogether.
  if (const int32_t configured = ConfigurationStore::getInt("MediaDialog.DeviceOrientationExt", 0); configured != 0) {
    SDPExtMap ext;
    ext.m_uri = "urn:3gpp:video-orientation";
    ext.m_nId = configured;
    const int32_t existing = remote ? remote->findExtMapByUri("urn:3gpp:video-orientation", nullptr) : -1;
    if (existing >= 0) {
      SAL_LOG_INFO(getLog, "Using existing rtp extension id %d", int(existing));
      ext.m_nId = existing;
    }
    m_LocalSDPOffer.setExtMap(ext);
  }
  // startMedia() later looks up these two names in the peer's active description and turns on
  // redundancy only if both are there.
  if (ConfigurationStore::getInt("MediaDialog.Fec", 0) != 0) {
    addOfferFormat("red/90000");
    addOfferFormat("ulpfec/90000");
  }
}

int32_t VideoMediaSession::handleOffer(const SDPMediaDescription& offer) {
  const int32_t result = RTPMediaSession::handleOffer(offer);
  // Port 0 marks a declined line, which gets no extensions. Otherwise ours are added only when the
  // base class left the answer without any.
  if (m_LocalSDPAnswer.getPort() != 0 && m_LocalSDPAnswer.getExtMaps().getCount() == 0)
    m_LocalSDPAnswer.copyExtMaps(m_LocalSDPOffer);
  return result;
}

// Moves the preferred codec to the front and leaves the rest in order. A preference outside the
// three known names, or one the media does not contain, changes nothing.
void VideoMediaSession::listFormatNames(const SDPMediaDescription& media, SAL::Array<aString>& out) {
  RTPMediaSession::listFormatNames(media, out);
  const aString preferred = ConfigurationStore::getString("MediaDialog.PreferredVideoCodec", "");
  const char* full = nullptr;
  if (preferred == "H264")
    full = "H264/90000";
  else if (preferred == "VP8")
    full = "VP8/90000";
  else if (preferred == "H263")
    full = "H263/90000";
  if (!full) return;
  for (int i = 0; i < out.size(); ++i) {
    if (!(out[i] == full)) continue;
    // The name is copied first, because the element it comes from is gone after removeAt().
    const aString entry = out[i];
    out.removeAt(i);
    out.insertAt(0, entry);
    break;
  }
}

void VideoMediaSession::addOfferFormatH264(const SAL::Array<SAL::VideoResolution>& sizes, bool sendOnly) {
  (void)sizes;
  // Without the configuration switch no format is added. The two warnings only tell whether the
  // codec itself would have been available.
  if (ConfigurationStore::getInt("Codec.H264", 0) == 0) {
    if (MediaFormatFactory::getMediaFormat("H264/90000"))
      SAL_LOG_WARN(getLog, "H.264 available but disabled by config at runtime");
    else
      SAL_LOG_WARN(getLog, "H.264 disabled by config and format not available");
    return;
  }
  const int32_t pt = addOfferFormat("H264/90000");
  // A negative number means the format was not added, so there is nothing to attach attributes to.
  if (pt < 0) return;
  H264SDP record;
  record.profile = 66;
  record.level = 120;
  record.packetizationMode = 1;
  // The level starts from the session's own limit or, when that is 0, from what the device can
  // decode, because the offer tells the peer what it may send to us. The service scheme is applied
  // afterwards and can still change the record.
  const int32_t maxLevel = m_nMaxH264Level.load();
  if (maxLevel != 0) {
    SAL_LOG_DEBUG(getLog, "Using level %d (%s)", int(maxLevel), levelName(maxLevel));
    H264SDP::setLevel(record, maxLevel);
  } else {
    const int32_t level = SAL::Device::getMaxDecodeLevel();
    SAL_LOG_DEBUG(getLog, "Using default level %d (%s)", int(level), levelName(level));
    H264SDP::setLevel(record, level);
  }
  SAL::SmartPtr<RefCounter> holder;
  VideoCapabilitySource* scheme = getServiceScheme(holder);
  // The direction picks the restriction: a sendonly line is bound by what we may send, any other
  // by what we may receive.
  if (sendOnly) {
    SAL_LOG_INFO(getLog, "Media is sendonly");
    H264SDP::applyServiceSchemeOut(record, scheme);
  } else {
    SAL_LOG_INFO(getLog, "Media is sendrecv");
    H264SDP::applyServiceSchemeIn(record, scheme);
  }
  // Level 0 after the restrictions means that H.264 cannot be used at all. The format added above
  // is then withdrawn instead of being offered with a level nobody can meet.
  if (record.level == 0) {
    SAL_LOG_INFO(getLog, "Level restrictions make H.264 unusable - removing");
    removeOfferFormat(pt);
    return;
  }
  aString fmtp;
  if (!H264SDP::addToSdp(record, fmtp)) return;
  // Any fmtp already bound to this payload type goes first, so that it does not stand beside the
  // new one with other values.
  m_LocalSDPOffer.removeAttributeForFormat(pt, "fmtp");
  m_LocalSDPOffer.addSDPAttribute(pt, "fmtp", fmtp.c_str());
  if (m_nFrameWidth == 176 || m_nFrameWidth == 352) {
    char value[48];
    std::snprintf(value, sizeof value, "%d %s", int(pt), m_nFrameWidth == 176 ? "176-144" : "352-288");
    m_LocalSDPOffer.addSDPAttribute(pt, "framesize", value);
  }
  const aString extra = ConfigurationStore::getString("Codec.H264.AddFrameSize", "");
  const char* start = extra.c_str();
  // Splits at semicolons and skips empty pieces: "640-480;;320-240" adds two attributes. The last
  // piece has no semicolon, which sets start to null and ends the loop.
  while (start && *start) {
    const char* end = std::strchr(start, ';');
    const aString item(std::string(start, end ? size_t(end - start) : std::strlen(start)).c_str());
    if (!item.isEmpty()) {
      SAL_LOG_INFO(getLog, "Adding framesize=%s", item.c_str());
      m_LocalSDPOffer.addSDPAttribute(pt, "framesize", item.c_str());
    }
    start = end ? end + 1 : nullptr;
  }
  SAL_LOG_INFO(getLog, "Setting max receive level '%s' in SDP: '%s'", levelName(record.level), fmtp.c_str());
}

namespace {

// "CIF=1 QCIF=1 MaxBR=0", with CUSTOM entries of the other sizes in front
// for FLV1.
aString sizesFmtp(const SAL::Array<SAL::VideoResolution>& sizes, bool custom) {
  std::string text;
  // With sizes 640x480 and 352x288 the custom form gives "CUSTOM=640,480,1 CIF=1 MaxBR=0". CIF and
  // QCIF are left out of the CUSTOM entries because they have their own names below.
  if (custom) {
    for (int i = 0; i < sizes.size(); ++i) {
      const int32_t w = sizes[i].width, h = sizes[i].height;
      if ((w == 352 && h == 288) || (w == 176 && h == 144)) continue;
      char entry[48];
      std::snprintf(entry, sizeof entry, "CUSTOM=%d,%d,%d ", int(w), int(h), 1);
      text += entry;
    }
  }
  if (hasSize(sizes, 352, 288)) text += "CIF=1 ";
  if (hasSize(sizes, 176, 144)) text += "QCIF=1 ";
  while (!text.empty() && text.back() == ' ') text.pop_back();
  // The rate carries its own leading blank, which is why the trailing ones were removed first.
  char rate[32];
  std::snprintf(rate, sizeof rate, " MaxBR=%d", 0);
  text += rate;
  return aString(text.c_str());
}

}  // namespace

// Up to three names go out in the order 2000, 1998, plain. The two newer ones need their own
// switch, the plain one none here, and all share one fmtp text. A name that gets no payload number
// is passed over.
void VideoMediaSession::addOfferFormatH263(const SAL::Array<SAL::VideoResolution>& sizes) {
  const aString fmtp = sizesFmtp(sizes, false);
  const char* names[3] = {nullptr, nullptr, "H263/90000"};
  if (ConfigurationStore::getInt("Codec.H263_2000", 0) != 0) names[0] = "H263-2000/90000";
  if (ConfigurationStore::getInt("Codec.H263_1998", 0) != 0) names[1] = "H263-1998/90000";
  for (const char* name : names) {
    if (!name) continue;
    const int32_t pt = addOfferFormat(name);
    if (pt >= 0) m_LocalSDPOffer.addSDPAttribute(pt, "fmtp", fmtp.c_str());
  }
}

void VideoMediaSession::addOfferFormatFLV1(const SAL::Array<SAL::VideoResolution>& sizes) {
  if (ConfigurationStore::getInt("Codec.FLV1", 0) == 0) return;
  const aString fmtp = sizesFmtp(sizes, true);
  const int32_t pt = addOfferFormat("FLV1/90000");
  if (pt >= 0) m_LocalSDPOffer.addSDPAttribute(pt, "fmtp", fmtp.c_str());
}

// The new level is stored even when it is too late to change the offer, so startMedia() and others
// still see it. While the session and the dialog are early enough, the H.264 entry of the offer is
// taken out completely and built anew by addOfferFormatH264() with the new limit.
void VideoMediaSession::setH264MaxLevel(int32_t level) {
  const int32_t old = m_nMaxH264Level.exchange(level);
  SAL_LOG_INFO(getLog, "'%s' (%d) => '%s' (%d)", levelName(old), int(old), levelName(level), int(level));
  if (m_nState >= STATE_ACTIVE) {
    SAL_LOG_WARN(getLog, "Too late to change the encode level (media state %d)", int(m_nState));
    return;
  }
  const int32_t sdpState = getDialogSDPState();
  if (sdpState >= 10) {
    SAL_LOG_WARN(getLog, "Too late to change the encode level (dialog state %d)", int(sdpState));
    return;
  }
  // No H.264 in the offer means nothing to rewrite; it is not added here if it was absent before.
  const int32_t pt = m_LocalSDPOffer.findFormatPayloadID("H264/90000");
  if (pt < 0) return;
  SDPAttributeList attributes;
  // The attributes are collected into a separate list first, so removing them from the offer does
  // not disturb the loop. They go before the format whose number they are bound to.
  m_LocalSDPOffer.getAttributesForFormat(pt, attributes);
  SAL_LOG_INFO(getLog, "Updating %d attributes for existing PT %d", attributes.size(), int(pt));
  for (int i = 0; i < attributes.size(); ++i) m_LocalSDPOffer.removeAttributeForFormat(pt, attributes[i].getName().c_str());
  m_LocalSDPOffer.removeFormat(pt);
  SAL::Array<SAL::VideoResolution> sizes;
  gatherCameraSizes(sizes);
  // Going through the normal path applies the configuration switch and the service scheme again,
  // so H.264 may also drop out of the offer at this point.
  addOfferFormatH264(sizes, m_LocalSDPOffer.isSendOnly());
}

void VideoMediaSession::setH264RcMode(int32_t mode) {
  SAL_LOG_INFO(getLog, "'%s' (%d) => '%s' (%d)", rcModeName(m_nH264RcMode), int(m_nH264RcMode), rcModeName(mode),
               int(mode));
  m_nH264RcMode = mode;
}

void VideoMediaSession::getSendVideoSize(const aString& formatName, const SAL::Array<SAL::VideoResolution>& sizes,
                                         const SDPAttributeList& attributes, int32_t& width, int32_t& height,
                                         int32_t& level) {
  // Zero is the mark for an unknown format; startMedia() then opens no camera. The level is
  // written only for H.264, so the caller has to preset it.
  width = height = 0;
  if (formatName.compareNoCase("H263/90000") == 0 || formatName.compareNoCase("H263-1998/90000") == 0 ||
      formatName.compareNoCase("H263-2000/90000") == 0 || formatName.compareNoCase("FLV1/90000") == 0) {
    width = 352;
    height = 288;
  } else if (formatName.compareNoCase("H264/90000") == 0) {
    getSendVideoSizeH264(sizes, attributes, width, height, level);
  } else if (formatName.compareNoCase("VP8/90000") == 0) {
    width = ConfigurationStore::getInt("VP8.Width", 352);
    height = 288;
  } else {
    SAL_LOG_WARN(getLog, "Don't know how to determine video dimensions for format %s", formatName.c_str());
  }
}

// Finds a size that both the peer's limits and the camera allow. The record takes our level limit,
// then the peer's attributes, then the service scheme; the best size within it starts from the
// largest camera size. If the camera does not offer that size, a real camera size is used instead.
void VideoMediaSession::getSendVideoSizeH264(const SAL::Array<SAL::VideoResolution>& cameraSizes,
                                             const SDPAttributeList& attributes, int32_t& width, int32_t& height,
                                             int32_t& level) {
  std::vector<SAL::VideoResolution> sizes;
  for (int i = 0; i < cameraSizes.size(); ++i) sizes.push_back(cameraSizes[i]);
  // The swapped comparison sorts downwards, so front() is the largest size. The copy keeps the
  // caller's list in its own order.
  std::stable_sort(sizes.begin(), sizes.end(),
                   [](const SAL::VideoResolution& a, const SAL::VideoResolution& b) { return b < a; });
  H264SDP record;
  record.profile = 66;
  record.level = 120;
  record.packetizationMode = 1;
  int32_t maxLevel = m_nMaxH264Level.load();
  if (maxLevel != 0) {
    SAL_LOG_DEBUG(getLog, "Using level %d (%s)", int(maxLevel), levelName(maxLevel));
  } else {
    maxLevel = SAL::Device::getGlobalMaxEncodeLevel();
    m_nMaxH264Level.store(maxLevel);
    SAL_LOG_DEBUG(getLog, "Using default level %d (%s)", int(maxLevel), levelName(maxLevel));
  }
  H264SDP::setLocalMaxLevel(record, maxLevel);
  H264SDP::parseSdp(record, &attributes);
  SAL::SmartPtr<RefCounter> holder;
  H264SDP::applyServiceSchemeOut(record, getServiceScheme(holder));
  // Unlike in addOfferFormatH264(), level 0 does not rule the codec out here; sending goes on with
  // a fixed low level.
  if (record.level == 0) {
    record.level = 101;
    SAL_LOG_WARN(getLog, "Remote avc level not set, default to level %s", levelName(101));
  }
  VideoSize size;
  // The size is input and output of getBestSendVideoSize(): the camera's largest goes in, the
  // permitted one comes out. Without any camera size QCIF is the starting point.
  size.width = sizes.empty() ? 176 : sizes.front().width;
  size.height = sizes.empty() ? 144 : sizes.front().height;
  if (!H264SDP::getBestSendVideoSize(record, size)) {
    size.width = 176;
    size.height = 144;
    SAL_LOG_WARN(getLog, "Unable to negotiate video size, falling back to QCIF");
  }
  width = size.width;
  height = size.height;
  level = record.level;
  // With no known camera sizes there is nothing to check against, and the negotiated size stands.
  if (sizes.empty()) return;
  // A camera size of equal width that is not taller is accepted: for 640x480 a camera with 640x360
  // will do. The returned size stays the negotiated one.
  for (const auto& s : sizes)
    if (s.width == width && s.height <= height) return;
  SAL_LOG_DEBUG(getLog, "Source %d x %d", int(width), int(height));
  const SAL::VideoResolution* fallback = &sizes.front();
  // For a CIF target a 640 wide camera size is preferred to the largest one. With 1280x720 and
  // 640x480 available, 352x288 falls back to 640x480 and not to 1280x720. Other widths take the
  // largest size.
  if (width == 352) {
    for (size_t i = 0; i < sizes.size(); ++i) {
      SAL_LOG_DEBUG(getLog, "Camera #%d - %d x %d", int(i), int(sizes[i].width), int(sizes[i].height));
      if (sizes[i].width == 640) {
        fallback = &sizes[i];
        break;
      }
    }
  }
  SAL_LOG_WARN(getLog, "Selected resolution (%d,%d) is not supported, falling back to %d,%d", int(width),
               int(height), int(fallback->width), int(fallback->height));
  width = fallback->width;
  height = fallback->height;
}

void VideoMediaSession::getResolutionsPreference(SAL::Array<SAL::Array<int32_t>>& out) {
  out.removeAll();
  SAL::Array<SAL::VideoResolution> sizes;
  gatherCameraSizes(sizes);
  // Each entry is a pair of width and height, in the order in which gatherCameraSizes() found
  // them.
  for (int i = 0; i < sizes.size(); ++i) {
    SAL::Array<int32_t> entry;
    entry.add(sizes[i].width);
    entry.add(sizes[i].height);
    out.add(entry);
  }
}

// ---- devices and preview ------------------------------------------------------------------------

void VideoMediaSession::closeInputDevice() {
  SAL::SmartPtr<SAL::VideoIn> camera;
  SAL::SmartPtr<ApplicationCamera> application;
  {
    // The pointers are taken out under the lock and the devices closed after it, so frame threads
    // that call the getters are not held up. A second call finds nothing left and does no harm.
    SAL::MutexLock lock(m_CameraLock);
    camera.swap(m_VideoIn);
    application.swap(m_AppVideoIn);
  }
  if (application) {
    SAL_LOG_INFO(getLog, "Closing videoin2");
    // The receivers are detached before closing, so pictures that still arrive during the close
    // have nowhere to go.
    application->setHandler(nullptr);
    application->setSink(nullptr);
    application->close();
  }
  if (camera) {
    SAL_LOG_INFO(getLog, "Closing videoin");
    camera->setPrimaryHandler(nullptr);
    camera->close();
  }
}

void VideoMediaSession::setPreviewMediaHandler(SAL::MediaSampleHandler* handler) {
  SAL_LOG_INFO(getLog, "Changing local media handler from %p to %p",
               static_cast<void*>(m_LocalPreview->getHandler().get()), static_cast<void*>(handler));
  m_LocalPreview->setHandler(handler);
}

void VideoMediaSession::setRemoteMediaHandler(SAL::MediaSampleHandler* handler) {
  SAL_LOG_INFO(getLog, "Changing remote media handler from %p to %p",
               static_cast<void*>(m_RemotePreview->getHandler().get()), static_cast<void*>(handler));
  m_RemotePreview->setHandler(handler);
}

SAL::SmartPtr<RefCounter> VideoMediaSession::getVideoSource() {
  return SAL::SmartPtr<RefCounter>(m_RemotePreview->getHandler().get());
}

SAL::SmartPtr<SAL::MediaSampleHandler> VideoMediaSession::getRenderer() {
  // The session's own preview handler is returned, not the application's. The application's
  // handler can thus be exchanged through setRemoteMediaHandler() at any time without the decoder
  // side being told. A missing one is only logged.
  if (!m_RemotePreview) {
    SAL_LOG_WARN(getLog, "Media handler is null");
    return SAL::SmartPtr<SAL::MediaSampleHandler>();
  }
  if (!m_RemotePreview->getHandler()) SAL_LOG_WARN(getLog, "Media handler 2 is null");
  return SAL::SmartPtr<SAL::MediaSampleHandler>(m_RemotePreview.get());
}

void VideoMediaSession::setCaptureSink(SAL::MediaSampleHandler* sink) {
  // The session's own sink is a media handler too; any other sink that is
  // one is taken as well.
  SAL::MediaHandler* handler = dynamic_cast<SAL::MediaHandler*>(sink);
  // An application camera takes precedence; the system camera gets the sink only when there is
  // none. A sink that is not a media handler arrives here as null and detaches the current one.
  if (SAL::SmartPtr<ApplicationCamera> application = getApplicationVideoIn()) {
    application->setSink(handler);
    return;
  }
  if (SAL::SmartPtr<SAL::VideoIn> camera = getVideoIn()) camera->setPrimaryHandler(handler);
}

aString VideoMediaSession::getRawFormat(Codec* codec, bool sending) {
  (void)codec;
  (void)sending;
  return ConfigurationStore::getString("VideoMediaSession.OutputFormat", "RGB3");
}

void VideoMediaSession::onMuteChanged(bool muted, int32_t value) {
  (void)muted;
  (void)value;
  // Without a system camera the call ends here. Otherwise the camera is muted first, and the
  // transport is refreshed only while media is active.
  SAL::SmartPtr<SAL::VideoIn> camera = getVideoIn();
  if (!camera) return;
  camera->mute(m_bMuted);
  if (m_nState == STATE_ACTIVE) updateTransport(nullptr, nullptr);
}

// ---- media start and teardown -------------------------------------------------------------------

void VideoMediaSession::startMedia() {
  // Starts or restarts the media: decide whether we send, release what is no longer needed, find a
  // camera, let the base class build the RTP side, then tune the encoder, open the camera and arm
  // the timers. Directions are seen from the peer: recvonly or sendrecv on its side means that we
  // send, provided devices are allowed and the line is not removed.
  const bool remoteReceives = m_RemoteSDPActive.isRecvOnly() || m_RemoteSDPActive.isSendRecv();
  bool sending = remoteReceives && ConfigurationStore::getInt("MediaDialog.NoDevices", 0) == 0 &&
                 m_nState != STATE_REMOVED;
  SAL::SmartPtr<CompressedMediaSource> source = getCompressedSource();
  const bool compressed = bool(getCompressedSourceRef());
  if (m_bLocalOnHold) {
    {
      SAL::MutexLock lock(m_refLock);
      // The packer is saved before dropPacker() takes it away. An already saved one is kept, so
      // going through here twice on hold does not replace it.
      if (!m_PrevPacker && m_Packer) m_PrevPacker = m_Packer;
    }
    dropPacker();
    closeInputDevice();
    sending = false;
  }
  // Also reached after a local hold, where the camera is already closed and closing it again has
  // no effect. The encoder is swapped out under the lock and loses its handler afterwards, so it
  // passes on no more output.
  if (!sending) {
    closeInputDevice();
    SAL::SmartPtr<Codec> encoder;
    {
      SAL::MutexLock lock(m_refLock);
      encoder.swap(m_Encoder);
      if (m_Packer && !m_PrevPacker) m_PrevPacker = m_Packer;
    }
    if (encoder) encoder->setHandler(nullptr);
    if (source) source->setSink("video", nullptr);
  }
  SAL::SmartPtr<MediaDialog> dialog = getMediaDialog();
  if (!dialog) {
    SAL_LOG_WARN(getLog, "Media dialog is not set");
    return;
  }
  // The application's camera: one that did not open is given up while the
  // line sends; without one the dialog's listener is asked.
  SAL::SmartPtr<ApplicationCamera> application = getApplicationVideoIn();
  if (application && !application->isOpen() && sending && !compressed) {
    {
      SAL::MutexLock lock(m_CameraLock);
      m_AppVideoIn.clear();
    }
    application->close();
    application.clear();
  }
  // Reached when no application camera was set or the unopened one was just given up. The device
  // may be of another class, in which case the system camera below does the work.
  if (!application) {
    SAL::SmartPtr<RefCounter> device;
    dialog->getVideoDevice(device);
    application = dynamic_cast<ApplicationCamera*>(device.get());
    if (application) {
      application->setHandler(m_LocalPreview.get());
      SAL::MutexLock lock(m_CameraLock);
      m_AppVideoIn = application;
    }
  }
  SAL::SmartPtr<SAL::VideoIn> held = getVideoIn();
  // Existing cameras are kept only if both are open. Otherwise a system camera is created for
  // sending even beside an application camera, but further down it is opened only when there is no
  // application camera.
  const bool keepHeld = application && application->isOpen() && held && held->isOpen();
  if (sending && !compressed && !keepHeld) {
    SAL::SmartPtr<SAL::VideoIn> camera = SAL::VideoIn::createInstance();
    if (!camera) {
      SAL_LOG_WARN(getLog, "VideoIn could not be created");
      return;
    }
    // The secondary handler is the local preview, the primary one the sending path that
    // setCaptureSink() sets later. The previous camera is closed after the swap and outside the
    // lock.
    camera->setSecondaryHandler(m_LocalPreview.get());
    SAL::SmartPtr<SAL::VideoIn> old;
    {
      SAL::MutexLock lock(m_CameraLock);
      old.swap(m_VideoIn);
      m_VideoIn = camera;
    }
    if (old) {
      old->setPrimaryHandler(nullptr);
      old->close();
    }
  }
  SAL::SmartPtr<SAL::VideoIn> camera = getVideoIn();
  // The preview shows only while we send and the dialog is not on local hold. Just one source
  // feeds it: the application camera first, then the system camera, then the compressed source.
  const bool preview = sending && !dialog->isLocalHold();
  if (application)
    application->setHandler(preview ? m_LocalPreview.get() : nullptr);
  else if (camera)
    camera->setSecondaryHandler(preview ? m_LocalPreview.get() : nullptr);
  else if (source && preview)
    source->setSink(m_PixelFormat.c_str(), m_LocalPreview.get());
  SAL::SmartPtr<SAL::TimerManager> timers = dialog->getTimerManager();
  // The base class may end with the line removed, so the state is tested again before the camera
  // is connected to this session.
  RTPMediaSession::startMedia();
  if (m_nState == STATE_REMOVED) return;
  if (sending) setCaptureSink(this);

  SAL::SmartPtr<Codec> encoder = getEncoder();
  if (!encoder) {
    SAL_LOG_WARN(getLog, "Encoder is not set");
  } else if (encoder->getOutputType().compareNoCase("H264/90000") == 0) {
    SAL_LOG_INFO(getLog, "Setting max encode level to '%s'", levelName(m_nMaxH264Level.load()));
    if (auto* h264 = dynamic_cast<H264Encoder*>(encoder.get())) {
      h264->setMaxLevel(m_nMaxH264Level.load());
      SAL::SmartPtr<RefCounter> holder;
      VideoCapabilitySource* scheme = getServiceScheme(holder);
      h264->setServiceScheme(scheme);
      // 255 leaves the encoder's own mode in place. The mode in force is read back, so a later
      // restart sets it again on a new encoder.
      if (m_nH264RcMode != 255) h264->setRcMode(m_nH264RcMode);
      m_nH264RcMode = h264->getRcMode();
      // The scheme's upstream limit is in kbps, and 0 means that it sets none. The downstream
      // value is fetched by the same call but not used here.
      if (scheme) {
        int32_t up = 0, down = 0;
        scheme->getVideoCapability(scheme->getCurrentTechnology(), scheme->isCsCallActive(), &up, &down);
        if (up != 0) {
          SAL_LOG_INFO(getLog, "Setting max bitrate to %u kbps", unsigned(up));
          h264->setMaxBitrate(uint32_t(up));
        }
      }
      // Packetization mode 0 carries one NAL unit a packet: slices must fit
      // the packer's payload.
      SAL::SmartPtr<RTPPacker> packer = getPacker();
      auto* h264Packer = dynamic_cast<H264RtpPacker*>(packer.get());
      auto* openh264 = dynamic_cast<OpenH264Encoder*>(encoder.get());
      if (h264Packer && openh264)
        openh264->setMaxSliceBytes(h264Packer->getPacketizationMode() == 0 ? uint32_t(h264Packer->getMaxPayload())
                                                                           : 0);
    }
  }
  if (ConfigurationStore::getInt("MediaDialog.Fec", 0) != 0) {
    SAL::SmartPtr<RTPPacker> packer = getPacker();
    const int32_t red = m_RemoteSDPActive.findFormatPayloadID("red/90000");
    const int32_t fec = m_RemoteSDPActive.findFormatPayloadID("ulpfec/90000");
    // Both numbers must come from the peer's description, as it has to accept the redundant
    // packets under them. If FIR is configured as well, m_bKeyFrameOnLoss is switched off.
    if (packer && red >= 0 && fec >= 0) {
      // Turning RED on computes the packer's payload again.
      packer->enableRed(red, fec);
      if (ConfigurationStore::getInt("MediaDialog.RTCP.FIR", 0) != 0) m_bKeyFrameOnLoss = false;
    }
  }
  SAL::SmartPtr<MediaSessionTransportRTP> transport = getTransport();
  SAL::SmartPtr<BandwidthController> controller = getBandwidthController();
  if (!transport) {
    SAL_LOG_WARN(getLog, "Transport is not set");
  } else if (controller) {
    // Removing first keeps a restart from registering the controller twice, and it also
    // unregisters it when we no longer send.
    transport->removeListener(controller.get());
    if (sending) transport->addListener(controller.get());
  }

  // Becomes false only when the peer's active description has no format at all. Problems with the
  // picture size still let the timers start.
  bool timersToo = true;
  if (!sending) {
    SAL_LOG_INFO(getLog, "Video in not needed");
  } else if (compressed) {
    SAL_LOG_INFO(getLog, "Using compressed media source");
  } else if (application && application->isOpen()) {
    SAL_LOG_INFO(getLog, "Video in 2 already opened");
  } else if (camera || application) {
    const SDPFormat* first = m_RemoteSDPActive.getFormatCount() > 0 ? m_RemoteSDPActive.getFormatAt(0) : nullptr;
    if (!first) {
      SAL_LOG_WARN(getLog, "Format could not be found - aborting");
      timersToo = false;
    } else {
      SAL::Array<SAL::VideoResolution> sizes;
      // The sizes come from whichever camera will be opened. Only the list from the dialog is
      // reduced to distinct areas here; the system camera also gets its pixel format at this
      // point.
      if (application) {
        SAL::Array<VideoResolution> listed;
        dialog->getVideoDeviceResolutions(listed);
        for (int i = 0; i < listed.size(); ++i) {
          const SAL::VideoResolution size(listed[i].width, listed[i].height);
          if (!hasArea(sizes, size)) sizes.add(size);
        }
      } else {
        camera->getSupportedResolutions(sizes);
        camera->setPixelFormat(m_PixelFormat.c_str());
      }
      SDPAttributeList attributes;
      m_RemoteSDPActive.getAttributesForFormat(first->getPayloadType(), attributes);
      int32_t width = 0, height = 0, level = 0;
      getSendVideoSize(first->getName(), sizes, attributes, width, height, level);
      // A Framesize given for the session overrides the negotiated size for these two widths.
      if (m_nFrameWidth == 176) width = 176, height = 144;
      if (m_nFrameWidth == 352) width = 352, height = 288;
      if (width == 0 || height == 0) {
        SAL_LOG_WARN(getLog, "Could not negotiate a width or height");
      } else {
        // The general rate is the default for the key of the chosen width. With MaxFPS at 20 and
        // no CIF entry, 352x288 runs at 20; with a CIF entry of 10 it runs at 10. A width without
        // a key, such as 480, uses the general rate.
        int32_t fps = ConfigurationStore::getInt("VideoMediaSession.MaxFPS", 15);
        if (fps <= 0) fps = 15;
        const char* key = nullptr;
        if (width == 176)
          key = "VideoMediaSession.MaxFPS.QCIF";
        else if (width == 320)
          key = "VideoMediaSession.MaxFPS.QVGA";
        else if (width == 352)
          key = "VideoMediaSession.MaxFPS.CIF";
        else if (width == 640)
          key = "VideoMediaSession.MaxFPS.VGA";
        else if (width > 640)
          key = "VideoMediaSession.MaxFPS.HD";
        if (key) fps = ConfigurationStore::getInt(key, fps);
        SAL_LOG_INFO(getLog, "Opening video device %dx%d %d FPS", int(width), int(height), int(fps));
        // The sink takes the picture format before the first picture: the
        // cameras do not report it themselves.
        setBitmapInfo(width, height, 12, 0);
        if (application) {
          CameraOpenParameters parameters;
          CaptureMode mode;
          mode.width = width;
          mode.height = height;
          // The encoded format's name is not four characters long: 0.
          mode.format = fourCC(aString("H264/90000"));
          parameters.encodedModes.add(mode);
          mode.format = fourCC(m_PixelFormat);
          parameters.rawModes.add(mode);
          const int32_t result = application->open(parameters);
          SAL_LOG_INFO(getLog, "Videoin2::open() returned %d", int(result));
        } else {
          // setSize() is called only when the session was created with a known Framesize; the size
          // given to open() is the same.
          if (m_nFrameWidth != 0) camera->setSize(width, height);
          camera->open(width, height, fps);
        }
      }
    }
  }
  if (!timersToo || !timers) return;
  // The frozen picture check makes sense only if pictures should arrive: the peer sends, no raw
  // handler takes them and neither side is on hold. The first check comes after 6000 ms to leave
  // time for the start; onTimer() then repeats it every 500 ms.
  const bool receiving = !m_RawMediaHandler && (m_RemoteSDPActive.isSendOnly() || m_RemoteSDPActive.isSendRecv());
  if (receiving && !m_bLocalOnHold && !m_bRemoteOnHold)
    timers->setTimer(6000, this, nullptr, m_FrozenTimer);
  else
    timers->cancel(m_FrozenTimer);
  // One key frame is forced shortly after the start. Values from 1 to 99 are raised to 100 ms, so
  // 50 becomes 100; zero or less leaves the timer unset.
  const int32_t restart = ConfigurationStore::getInt("MediaDialog.KeyFrameRestart", 600);
  if (restart > 0) timers->setTimer(uint32_t(std::max(restart, 100)), this, nullptr, m_KeyFrameRestartTimer);
}

void VideoMediaSession::setBitmapInfo(int32_t width, int32_t height, int32_t bitsPerPixel, int32_t flipped) {
  SAL::SmartPtr<Codec> encoder = getEncoder();
  SAL::SmartPtr<MediaSessionTransportRTP> transport = getTransport();
  // Before the base class has set up encoder and transport there is nobody to take the format, and
  // the call has no effect.
  if (!encoder || !transport) return;
  encoder->setBitmapInfo(width, height, bitsPerPixel, flipped);
  SAL::SmartPtr<BandwidthController> controller = getBandwidthController();
  if (!controller) return;
  if (getSendCodec().compareNoCase("H264/90000") == 0) {
    // The level the encoder sends at (the service scheme may hold it below
    // the session's maximum); the session's while the encoder knows none.
    auto* h264 = dynamic_cast<H264Encoder*>(encoder.get());
    const int32_t current = h264 ? h264->getCurrentLevel() : 0;
    const char* level = levelName(current != 0 ? current : effectiveMaxLevel(true));
    const aString key = aString("MediaDialog.StartBwLevel.") + level;
    // A missing entry counts as 0.5, so only a configured 0 leaves the start level alone. The
    // level's name is part of the key, which allows one value for each H.264 level.
    const double value = ConfigurationStore::getDouble(key.c_str(), 0.5);
    controller->start();
    if (value == 0.0) {
      SAL_LOG_DEBUG(getLog, "Setting '%s' not found", key.c_str());
    } else {
      SAL_LOG_DEBUG(getLog, "Found '%s' setting, set start level to %.2f", key.c_str(), value);
      controller->setStartLevel(float(value));
    }
  }
  // A controller that already has a factor passes it on to the encoder, which may be a new one
  // after a restart. Zero means that there is none yet.
  const float factor = controller->getBitrateFactor();
  if (factor != 0.0f) {
    if (auto* h264 = dynamic_cast<OpenH264Encoder*>(encoder.get())) h264->setBitrateFactor(factor);
  }
}

void VideoMediaSession::cancelTimers() {
  SAL::SmartPtr<SAL::TimerManager> timers = getTimers();
  // Without the dialog there is no manager to cancel with, and the call does nothing.
  if (!timers) return;
  timers->cancel(m_FrozenTimer);
  timers->cancel(m_FirTimer);
  timers->cancel(m_KeyFrameRestartTimer);
}

void VideoMediaSession::teardownMedia() {
  // Only the first caller gets past this point, so handlers, camera and RTP are taken down once.
  // Everything after it must run through to endTeardown(), which closes what beginTeardown()
  // opened.
  if (!beginTeardown()) {
    SAL_LOG_INFO(getLog, "Already being torn down");
    return;
  }
  m_LocalPreview->reset();
  m_RemotePreview->reset();
  // No timer of the session fires after its media ended.
  cancelTimers();
  SAL::SmartPtr<MediaSessionTransportRTP> transport = getTransport();
  SAL::SmartPtr<BandwidthController> controller = getBandwidthController();
  // The controller stops listening before the transport is taken down and before it is reset, so a
  // late report cannot start it again.
  if (transport && controller) transport->removeListener(controller.get());
  // The camera stops first: its frame thread feeds the encoder that the
  // RTP teardown stops.
  closeInputDevice();
  teardownRtp();
  // Once more now that the session is marked removed: a timer that fired
  // meanwhile (on the timer thread) may have armed itself again.
  cancelTimers();
  if (controller) controller->reset();
  endTeardown();
}

void VideoMediaSession::quit() {
  SAL::SmartPtr<BandwidthController> controller;
  {
    // From here on getBandwidthController() gives null, which its users test for. The local
    // reference lets the controller live until the end of this method, after the base class has
    // quit.
    SAL::MutexLock lock(m_refLock);
    controller.swap(m_Controller);
  }
  cancelTimers();
  MediaSession::quit();
}

// ---- key frames and loss feedback ---------------------------------------------------------------

void VideoMediaSession::onTimer(uint64_t timerId, void* arg, const aString& timerName) {
  // The three timers are told apart by name. This one repeats the request for a key frame;
  // onIdrNeeded() arms it again until onKeyFrameReceived() cancels it.
  if (timerName == m_FirTimer.getName()) {
    onIdrNeeded();
    return;
  }
  if (timerName == m_KeyFrameRestartTimer.getName()) {
    forceKeyFrame();
    return;
  }
  if (timerName == m_FrozenTimer.getName()) {
    // More than 500 ms without a remote picture is reported like packet loss. The check then arms
    // itself again, unless the session has been removed in the meantime, and unlike the other two
    // it goes on to the base class.
    if (m_RemotePreview->timeSinceLastSample() > 500) {
      if (SAL::SmartPtr<MediaSessionTransportRTP> transport = getTransport()) transport->notifyVideoPacketLoss();
    }
    SAL::SmartPtr<SAL::TimerManager> timers = getTimers();
    if (timers) armUnlessRemoved(timers.get(), 500, m_FrozenTimer);
  }
  RTPMediaSession::onTimer(timerId, arg, timerName);
}

// Asks the peer for a fresh key frame, at most once per interval. With FIR off, a request still
// pending or the last one too recent, it returns early and the base class is not called either.
void VideoMediaSession::onIdrNeeded() {
  const int32_t interval = ConfigurationStore::getInt("MediaDialog.RTCP.FIR.Interval", 1000);
  if (ConfigurationStore::getInt("MediaDialog.RTCP.FIR", 0) == 0) {
    SAL_LOG_INFO(getLog, "FIR disabled by config");
    return;
  }
  SAL::SmartPtr<SAL::TimerManager> timers = getTimers();
  // The token is read under the manager's lock: the receive thread may
  // cancel it at the same time.
  bool firArmed = false;
  if (timers) {
    timers->lock();
    firArmed = m_FirTimer.isArmed();
    timers->unlock();
  }
  if (firArmed) {
    SAL_LOG_INFO(getLog, "%s(): FIR RTCP timer already set", "onIdrNeeded");
    return;
  }
  // With an interval of 1000 a request at 5000 blocks another at 5400, since 400 is less than
  // 1000. The timer's repeat at 6000 passes, because a difference of exactly 1000 is not below the
  // limit.
  const int64_t now = nowMs();
  const int64_t since = now - m_nLastFirTime.load();
  if (since < interval) {
    SAL_LOG_INFO(getLog, "An FIR was already send %d ms ago, not sending another", int(since));
    return;
  }
  // Noted before sending, so a missing transport also uses up the interval.
  m_nLastFirTime.store(now);
  SAL_LOG_INFO(getLog, "Sending FIR RTCP");
  if (SAL::SmartPtr<MediaSessionTransportRTP> transport = getTransport()) {
    // PLI is preferred when the peer announced it; FIR serves the others. Both name the stream by
    // the same identifier.
    if (remoteSupportsPli()) {
      SAL_LOG_INFO(getLog, "the other side supports PLI");
      transport->sendRtcpPli(m_nSsrc);
    } else {
      SAL_LOG_INFO(getLog, "the other side does not support PLI, so sending FIR");
      transport->sendRtcpByType(192, m_nSsrc);
    }
  }
  // The timer is the retry: if no key frame arrives within the interval, onTimer() comes back
  // here. A session already removed does not get a new timer.
  if (timers) armUnlessRemoved(timers.get(), uint32_t(interval), m_FirTimer);
  RTPMediaSession::onIdrNeeded();
}

void VideoMediaSession::onKeyFrameReceived() {
  SAL_LOG_INFO(getLog, "");
  SAL::SmartPtr<SAL::TimerManager> timers = getTimers();
  // The awaited picture has come, so the pending repeat is dropped. The time of the last request
  // stays and still holds back a new one within the interval.
  if (timers) timers->cancel(m_FirTimer);
}

void VideoMediaSession::nackSequenceFrom(uint16_t firstSeq, int count) {
  if (m_nNackEnabled == 0 || !remoteSupportsNack()) return;
  const uint16_t pid = uint16_t(firstSeq - 10);
  SAL_LOG_DEBUG(getLog, "Sending a generic NACK for SEQ=%hu and count=%d", pid, count + 2);
  if (SAL::SmartPtr<MediaSessionTransportRTP> transport = getTransport())
    transport->sendRtcpGenericNack(m_nSsrc, pid, count + 2);
}

// Answers the peer's report of lost packets by letting the H.264 encoder send a run again,
// starting at item.pid. Other codecs are ignored, as is everything while NACK is off in the
// configuration.
void VideoMediaSession::handleFbNack(const RTCPPacket::NackItem& item) {
  if (m_nNackEnabled == 0) return;
  std::string sending = m_SendingFormat.c_str();
  // The cast to unsigned char is needed because toupper() must not be given negative values.
  for (char& c : sending) c = char(std::toupper(static_cast<unsigned char>(c)));
  if (sending.find("H264") == std::string::npos) return;
  uint8_t bytes[2];
  // The mask lies in memory in network order. Putting it together byte by byte gives the same
  // number on every host.
  std::memcpy(bytes, &item.blp, 2);
  const uint32_t mask = (uint32_t(bytes[0]) << 8) | bytes[1];
  int count = 1;
  // Bit 0 stands for the packet after pid, so the highest set bit gives the length of the run.
  // Mask 5 (bits 0 and 2) gives 1 + 2 + 1 = 4, which covers pid to pid + 3, including pid + 2 that
  // was not reported. An empty mask leaves 1, pid alone.
  for (int bit = 15; bit >= 0; --bit) {
    if (mask & (1u << bit)) {
      count = 1 + bit + 1;
      break;
    }
  }
  SAL::SmartPtr<Codec> encoder = getEncoder();
  SAL::SmartPtr<RTPPacker> packer = getPacker();
  // Both classes are checked here, which is what makes the static_cast at the end valid.
  if (!dynamic_cast<H264Encoder*>(encoder.get()) || !dynamic_cast<H264RtpPacker*>(packer.get())) return;
  if (SAL::SmartPtr<BandwidthController> controller = getBandwidthController()) controller->setLossFeedback(true);
  SAL_LOG_INFO(getLog, "Got generic NACK PID=%hu +%d", item.pid, count);
  static_cast<H264Encoder*>(encoder.get())->onNackRequest(packer.get(), item.pid, count);
}

void VideoMediaSession::onPictureLoss() {
  if (SAL::SmartPtr<BandwidthController> controller = getBandwidthController()) controller->setLossFeedback(true);
}

// Asks each possible producer of H.264 that is present: encoder, compressed source and system
// camera. Those that are missing are passed over.
void VideoMediaSession::forceKeyFrame() {
  SAL::SmartPtr<Codec> encoder = getEncoder();
  if (auto* h264 = dynamic_cast<OpenH264Encoder*>(encoder.get())) h264->requestKeyFrame();
  if (SAL::SmartPtr<CompressedMediaSource> source = getCompressedSource()) source->requestKeyFrame();
  if (SAL::SmartPtr<SAL::VideoIn> camera = getVideoIn()) camera->requestKeyFrame();
}

void VideoMediaSession::onReceiverCreated(RTPUnpacker* unpacker, Codec* decoder) {
  (void)decoder;
  if (!unpacker) return;
  // The identifier is the one the peer chose in its description, so it has to be tied to its
  // meaning for each new receiver. Both spellings of the orientation URI lead to the same kind.
  for (auto pos = m_RemoteSDPActive.getExtMaps().getHeadPosition(); pos; pos = pos->m_pNext) {
    const SDPExtMap& ext = pos->data;
    if (ext.m_uri == "urn:3gpp:video-orientation" || ext.m_uri == "urn:fendal-tech:video-orientation")
      unpacker->setExtensionKind(ext.m_nId, 0);
  }
}

SAL::SmartPtr<Codec> VideoMediaSession::findH264Decoder() {
  SAL::MutexLock lock(m_DecoderLock);
  // The first decoder with H.264 input is taken, whatever payload type is being received. The
  // counted reference keeps it usable after the lock is released.
  for (const auto& entry : m_Decoders)
    if (entry.second && entry.second->getInputType().compareNoCase("H264/90000") == 0) return entry.second;
  return SAL::SmartPtr<Codec>();
}

bool VideoMediaSession::startLocalRecording(RefCounter* target) {
  SAL::SmartPtr<Codec> codec = findH264Decoder();
  auto* decoder = dynamic_cast<VideoDecoder*>(codec.get());
  // One test covers two cases: no H.264 decoder yet, or one whose class cannot record. The cast of
  // a null pointer gives null.
  if (!decoder) {
    SAL_LOG_ERROR(getLog, "No H264 Decoder");
    return false;
  }
  return decoder->startRecording(target, 1);
}

void VideoMediaSession::stopLocalRecording() {
  SAL::SmartPtr<Codec> codec = findH264Decoder();
  auto* decoder = dynamic_cast<VideoDecoder*>(codec.get());
  if (!decoder) {
    SAL_LOG_ERROR(getLog, "No H264 Decoder");
    return;
  }
  decoder->stopRecording();
}

void VideoMediaSession::onRecvFormatChanged(const aString& name) {
  // The receiving side of the transport has to follow the new format, because timestamps are
  // counted in the clock rate of the format.
  if (SAL::SmartPtr<MediaSessionTransportRTP> transport = getTransport()) transport->setRecvClockRate(name);
  SAL_LOG_INFO(getLog, "Payload %s", name.c_str());
}

// ---- statistics ---------------------------------------------------------------------------------

void VideoMediaSession::getStatistics(SAL::Map<aString, aString>& out) {
  // Adds to what the base class has written. An entry is left out when its source is missing, so
  // readers must not expect every key.
  RTPMediaSession::getStatistics(out);
  char text[64];
  if (SAL::SmartPtr<SAL::VideoIn> camera = getVideoIn()) {
    std::snprintf(text, sizeof text, "%.1f", camera->getFrameRate());
    out[aString("SendFrameRate")] = aString(text);
    int32_t w = 0, h = 0, nw = 0, nh = 0;
    if (camera->getSizes(w, h, nw, nh)) {
      out[aString("SendResolution")] = format("%dx%d", w, h);
      if (nw != 0 && nh != 0) out[aString("SendNativeResolution")] = format("%dx%d", nw, nh);
    }
  }
  {
    SAL::MutexLock lock(m_DecoderLock);
    // Uses the decoder of the payload type being received now, unlike findH264Decoder(). The lock
    // stays held while the decoder is asked, since only the map's own reference is used.
    auto found = m_Decoders.find(m_nRecvPayloadType.load());
    if (found != m_Decoders.end()) {
      if (auto* decoder = dynamic_cast<VideoDecoder*>(found->second.get())) {
        std::snprintf(text, sizeof text, "%.1f", decoder->getFrameRate());
        out[aString("RecvFrameRate")] = aString(text);
        int32_t w = 0, h = 0;
        if (decoder->getPictureSize(w, h)) out[aString("RecvResolution")] = format("%dx%d", w, h);
      }
    }
  }
  if (getSendCodec().compareNoCase("H264/90000") == 0) {
    SAL::SmartPtr<Codec> encoder = getEncoder();
    auto* h264 = dynamic_cast<H264Encoder*>(encoder.get());
    // The encoder's current level comes first, then, without an H.264 encoder, the session's
    // limit. If that gives 0, the device's limit is shown.
    int32_t level = h264 ? h264->getCurrentLevel() : m_nMaxH264Level.load();
    if (level == 0) level = SAL::Device::getGlobalMaxEncodeLevel();
    out[aString("SendH264Level")] = aString(levelName(level));
    out[aString("RecvMaxH264Level")] = aString(levelName(effectiveMaxLevel(false)));
    if (h264 && h264->getCurrentCrf() != 0.0f) {
      std::snprintf(text, sizeof text, "%.1f", double(h264->getCurrentCrf()));
      out[aString("CurrentRF")] = aString(text);
    }
  }
  if (SAL::SmartPtr<BandwidthController> controller = getBandwidthController()) {
    std::snprintf(text, sizeof text, "%.2f", double(controller->getBitrateFactor()));
    out[aString("BwCurrentRel")] = aString(text);
    std::snprintf(text, sizeof text, "%.2f", double(controller->getCurrentStep()));
    out[aString("BwCurrentStep")] = aString(text);
    std::snprintf(text, sizeof text, "%.2f", double(controller->getLastFactor()));
    out[aString("BwCurrentPrevLev")] = aString(text);
    // The entry appears only if the controller has a reference time. Milliseconds are cut to whole
    // seconds, so 2500 shows as 2.
    int64_t since = 0;
    if (controller->getTimeSinceReference(since)) {
      std::snprintf(text, sizeof text, "%d", int(since / 1000));
      out[aString("BwCurrentPrevTime")] = aString(text);
    }
  }
}

// ---- maker --------------------------------------------------------------------------------------

MediaSessionPtr VideoMediaSessionMaker::makeMediaSession(MediaDialog* dialog, const aString& mediaType,
                                                         int32_t index, const SDPMediaDescription* media,
                                                         const SAL::Map<aString, aString>& attributes, bool secure) {
  // Any type other than video, compared without regard to case, gives an empty pointer and creates
  // nothing.
  if (mediaType.compareNoCase("video") != 0) return MediaSessionPtr();
  SAL::SmartPtr<VideoMediaSession> session = VideoMediaSession::create(dialog, index, media, attributes, secure);
  // The local reference still holds the session while the returned pointer takes its own, so the
  // object is not lost in between.
  return MediaSessionPtr(session.get());
}

}  // namespace SIP
