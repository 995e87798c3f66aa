// Media-format registry, the H.264 format and the H.264 codec adaptations.
#include "SIP/Codecs/MediaFormat.h"

#include <strings.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "SAL/Log/LogChannel.h"
#include "SAL/OS/Mutex.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Codecs/H264Rtp.h"
#include "SIP/Codecs/H264SDP.h"
#include "SIP/Codecs/OpenH264Codecs.h"
#include "SIP/Types/SDPMediaDescription.h"

// Keeps the process-wide registry of media formats and creates packers, unpackers, encoders and
// decoders through it, and holds helper code for H.264 parameter sets, sample framing and
// rate-control names. A factory must exist before formats are registered; a lookup then asks each
// format of the current factory, in registration order, whether it matches an encoding name, and
// the first match does the creating. Creation reports failure through a null out pointer and a log
// line, not through a return value. The factory pointer is atomic, while the list of living
// factories and changes to the format arrays are made under one lock.
SAL_LOG_CHANNEL(getLogFormatFactory, "sip.codec.formatfactory")
SAL_LOG_CHANNEL(getLogAudioFormat, "sip.codec.audioformat")
SAL_LOG_CHANNEL(getLogH264Format, "sip.codec.h264.format")
SAL_LOG_CHANNEL(getLogH264Decoder, "sip.codec.h264.decoder")
SAL_LOG_CHANNEL(getLogH264Encoder, "sip.codec.h264.encoder")

namespace SIP {

namespace {
// The process-wide factory; set and cleared by the stack's construction
// and destruction. A stack can be destroyed on the thread that released it
// last (a socket thread) while another is being made.
std::atomic<MediaFormatFactory*> g_factory{nullptr};

// The factories alive, oldest first: when the process-wide one goes while
// a later stack's factory lives, that one serves on with the formats. The
// lock orders the handing over with registrations (never destroyed: a
// factory may outlive the statics at the process's end).
SAL::Mutex& registryLock() {
  static SAL::Mutex* lock = new SAL::Mutex;
  return *lock;
}
// Both users, the factory's constructor and destructor, hold registryLock() while they touch this
// list. New factories go to the back, so front() is the oldest one alive.
std::vector<MediaFormatFactory*>& livingFactories() {
  static auto* living = new std::vector<MediaFormatFactory*>;
  return *living;
}

// "H264/90000" from the format's rtpmap ("H264/90000" or "AMR/8000/1");
// empty without one.
aString encodingNameOf(const SDPAttributeList& format) {
  // The clock rate stays in the result because matches() compares name and rate together; a bare
  // "H264" would not be found.
  const SDPAttribute* rtpmap = SDPFormat::hasRtpmap(format);
  if (!rtpmap) return aString();
  const char* v = rtpmap->getValue().c_str();
  while (*v == ' ') ++v;
  // The scan ends at a space, at the end of the text or at the second slash. For "AMR/8000/1" the
  // first slash raises the count to 1 and is passed over, the second raises it to 2 and stops
  // there, leaving "AMR/8000". The count changes only on a slash, since the increment is the last
  // operand tested.
  const char* end = v;
  int slashes = 0;
  while (*end && *end != ' ' && !(*end == '/' && ++slashes == 2)) ++end;
  return aString(v, end);
}

// The factory's creators by the format's rtpmap: the format's reference form.
template <typename T>
void createByFormat(SAL::SmartPtr<T>& out, const SDPAttributeList* format, const char* function,
                    void (MediaFormat::*create)(SAL::SmartPtr<T>&, const SDPAttributeList&)) {
  // Cleared before anything can fail, so a caller that reuses a pointer does not mistake its old
  // object for a new one on the early returns.
  out = nullptr;
  if (!format) {
    SAL_LOG_ERROR(getLogFormatFactory, "%s(): Null pointer", function);
    return;
  }
  // Kept in a local because the lookup and the log lines below all use its character pointer. The
  // type of the create parameter, with the attributes by reference, is what picks the overload
  // when the callers pass &MediaFormat::createPacker and the like.
  const aString name = encodingNameOf(*format);
  MediaFormat* f = MediaFormatFactory::getMediaFormat(name.c_str());
  if (!f) {
    SAL_LOG_INFO(getLogFormatFactory, "%s(): Format not found: %s", function, name.c_str());
    return;
  }
  (f->*create)(out, *format);
  if (!out)
    SAL_LOG_WARN(getLogFormatFactory, "%s(): Can't create: %s", function, name.c_str());
  else
    SAL_LOG_INFO(getLogFormatFactory, "%s(): Created: %s", function, name.c_str());
}

}  // namespace

// ---- audio formats -----------------------------------------------------------

void AudioMediaFormat::createEncoder(SAL::SmartPtr<Codec>& out, const SDPAttributeList* format) {
  (void)format;
  // The base class would also leave out null, but silently; these four overrides exist to log the
  // call as an error. They cover the pointer forms only, so the reference forms of an audio format
  // keep the silent default.
  SAL_LOG_ERROR(getLogAudioFormat, "%s(): Not applicable for audio", "createEncoder");
  out = nullptr;
}

void AudioMediaFormat::createDecoder(SAL::SmartPtr<Codec>& out, const SDPAttributeList* format) {
  (void)format;
  SAL_LOG_ERROR(getLogAudioFormat, "%s(): Not applicable for audio", "createDecoder");
  out = nullptr;
}

void AudioMediaFormat::createPacker(SAL::SmartPtr<RTPPacker>& out, const SDPAttributeList* format) {
  (void)format;
  SAL_LOG_ERROR(getLogAudioFormat, "%s(): Not applicable for audio", "createPacker");
  out = nullptr;
}

void AudioMediaFormat::createUnpacker(SAL::SmartPtr<RTPUnpacker>& out, const SDPAttributeList* format) {
  (void)format;
  SAL_LOG_ERROR(getLogAudioFormat, "%s(): Not applicable for audio", "createUnpacker");
  out = nullptr;
}

// ---- H.264 format ----------------------------------------------------------

H264MediaFormat::H264MediaFormat() : MediaFormat("H264", 2, 90000) {
  for (uint8_t& c : m_caps) c = 1;
}

// Expects the encoding name with its clock rate, in any letter case: "h264/90000" matches, while
// "H264", which is what getName() returns, does not. Null is logged and never matches.
bool H264MediaFormat::matches(const char* encodingName) {
  if (!encodingName) {
    SAL_LOG_ERROR(getLogH264Format, "Assertion failed: %s", "szString1 && szString2");
    return false;
  }
  return strcasecmp(encodingName, "H264/90000") == 0;
}

void H264MediaFormat::createPacker(SAL::SmartPtr<RTPPacker>& out, const SDPAttributeList* format) {
  out = nullptr;
  H264SDP sdp;
  // The format's parameters are parsed first because both checks below judge the parsed result;
  // either refusal returns with out still null.
  H264SDP::parseSdp(sdp, format);
  if (!H264SDP::isSupported(sdp)) {
    SAL_LOG_WARN(getLogH264Format, "%s(): Unsupported format.", "createPacker");
    return;
  }
  // Modes 0 (single NAL unit) and 1 (non-interleaved) go on to the packer; mode 2, interleaved in
  // the H.264 RTP payload format, and anything above it are refused.
  if (sdp.packetizationMode >= 2) {
    SAL_LOG_WARN(getLogH264Format, "%s(): Unsupported packetization mode %d", "createPacker",
                 int(sdp.packetizationMode));
    return;
  }
  out.attach(new H264RtpPacker(format));
}

void H264MediaFormat::createEncoder(SAL::SmartPtr<Codec>& out, const SDPAttributeList* format) {
  (void)format;
  out.attach(new OpenH264Encoder);
}

void H264MediaFormat::createDecoder(SAL::SmartPtr<Codec>& out, const SDPAttributeList* format) {
  (void)format;
  out.attach(new OpenH264Decoder);
}

// Unlike createPacker, this checks neither the profile nor the packetization mode; the attributes
// go straight to the unpacker.
void H264MediaFormat::createUnpacker(SAL::SmartPtr<RTPUnpacker>& out, const SDPAttributeList* format) {
  out.attach(new H264RtpUnpacker(format));
}

bool H264MediaFormat::is_h264_available() {
  // Any nonzero setting enables H.264; with the setting absent the default of 0 gives false.
  if (SAL::ConfigurationStore::getInt("Codec.H264", 0) != 0) return true;
  SAL_LOG_INFO(getLogH264Format, "%s(): Disabled by config", "is_h264_available");
  return false;
}

// ---- factory ---------------------------------------------------------------

MediaFormatFactory::MediaFormatFactory() {
  SAL::MutexLock lock(registryLock());
  // Every factory joins the list, even one that does not become the process-wide one below,
  // because it may have to take over later.
  livingFactories().push_back(this);
  MediaFormatFactory* none = nullptr;
  // Installs this factory only if none is set. With A installed and B constructed second, the
  // exchange fails, the error is logged and A stays current; formats registered from then on go to
  // A, although B is alive.
  if (!g_factory.compare_exchange_strong(none, this))
    SAL_LOG_ERROR(getLogFormatFactory, "%s(): Factory is already initialized", "MediaFormatFactory");
}

MediaFormatFactory::~MediaFormatFactory() {
  // Collects the formats this factory still has to delete, so that the deletions happen after the
  // lock is released.
  std::vector<MediaFormat*> gone;
  {
    SAL::MutexLock lock(registryLock());
    std::vector<MediaFormatFactory*>& living = livingFactories();
    for (auto it = living.begin(); it != living.end(); ++it) {
      if (*it != this) continue;
      living.erase(it);
      break;
    }
    // This factory has already left the list, so front() is the oldest of the others. There is an
    // heir only when the process-wide factory goes; a factory that was never current simply
    // deletes its own formats.
    MediaFormatFactory* const heir = g_factory.load() == this && !living.empty() ? living.front() : nullptr;
    if (heir) {
      // The stack made while this one's last reference was still held
      // registered its formats here: they go on with its factory.
      for (MediaFormat* f : m_formats) {
        // A format whose name the heir already has is dropped in favour of the heir's own, which
        // keeps names unique in the array. Example: if both hold "H264", this factory's copy goes
        // to gone and the heir's stays.
        bool known = false;
        for (MediaFormat* kept : heir->m_formats) known = known || kept->getName().compare(f->getName()) == 0;
        (known ? gone : heir->m_formats).push_back(f);
      }
      // Each pointer now belongs to the heir or to gone. The vector holds raw pointers, so
      // clearing it deletes nothing.
      m_formats.clear();
    } else {
      gone.swap(m_formats);
    }
    MediaFormatFactory* self = this;
    // Replaces the pointer only if it still names this factory, with null when there is no heir.
    // Destroying a factory that is not current therefore leaves the current one in place.
    g_factory.compare_exchange_strong(self, heir);
  }
  for (MediaFormat* f : gone) delete f;
}

MediaFormatFactory* MediaFormatFactory::instance() { return g_factory.load(); }

void MediaFormatFactory::registerInternalCodecs() {
  MediaFormatFactory* const factory = g_factory.load();
  if (!factory) {
    SAL_LOG_ERROR(getLogFormatFactory, "%s(): Media format factory not created", "registerInternalCodecs");
    return;
  }
  SAL_LOG_DEBUG(getLogFormatFactory, "registerInternalCodecs()");
  // addMediaFormat takes registryLock() itself, so the lock is not held here. The new object is
  // handed over and must not be used or deleted afterwards.
  addMediaFormat(new H264MediaFormat);
}

void MediaFormatFactory::addMediaFormat(MediaFormat* format) {
  // Held across the whole registration, so the factory read next cannot hand its formats to an
  // heir while this one is being added.
  SAL::MutexLock lock(registryLock());
  MediaFormatFactory* const factory = g_factory.load();
  if (!factory) {
    SAL_LOG_ERROR(getLogFormatFactory, "%s(): Media format factory not created", "addMediaFormat");
    delete format;
    return;
  }
  if (!format) {
    SAL_LOG_WARN(getLogFormatFactory, "%s(): Format is null", "addMediaFormat");
    return;
  }
  // Tested before the search for a format of the same name, so an unavailable format does not push
  // out one that already works.
  if (!format->isAvailable()) {
    SAL_LOG_WARN(getLogFormatFactory, "addMediaFormat(%s): Format not supported", format->getName().c_str());
    delete format;
    return;
  }
  auto& v = factory->m_formats;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if ((*it)->getName().compare(format->getName()) == 0) {
      // The newcomer replaces the format of the same name and goes to the back of the array.
      // Pointers from getMediaFormat() to the old one end here, and indexes of the formats behind
      // it move down by one.
      delete *it;
      v.erase(it);
      break;
    }
  }
  v.push_back(format);
  SAL_LOG_INFO(getLogFormatFactory, "addMediaFormat(%s / %d): Succeeded", format->getName().c_str(),
               int(format->getClockRate()));
}

MediaFormat* MediaFormatFactory::getMediaFormat(const char* name) {
  MediaFormatFactory* const factory = g_factory.load();
  if (!factory) {
    SAL_LOG_ERROR(getLogFormatFactory, "%s(): Media format factory not created", "getMediaFormat");
    return nullptr;
  }
  // Walks the array without the lock, so registration has to be finished before lookups start. The
  // result stays owned by the factory; callers must not delete it.
  for (MediaFormat* f : factory->m_formats) {
    if (f->matches(name)) {
      SAL_LOG_DEBUG(getLogFormatFactory, "%s(): %s found", "getMediaFormat", name);
      return f;
    }
  }
  SAL_LOG_WARN(getLogFormatFactory, "%s(): %s not found", "getMediaFormat", name ? name : "(null)");
  return nullptr;
}

int MediaFormatFactory::getMediaFormatIndex(const MediaFormat* format) {
  MediaFormatFactory* const factory = g_factory.load();
  if (!factory) {
    SAL_LOG_ERROR(getLogFormatFactory, "%s(): Media format factory not created", "getMediaFormatIndex");
    // Without a factory the result is 0, which is also the index of the first format; -1 stands
    // for a null or unregistered format.
    return 0;
  }
  if (!format) return -1;
  for (size_t i = 0; i < factory->m_formats.size(); ++i)
    if (factory->m_formats[i]->getName().compare(format->getName()) == 0) return int(i);
  return -1;
}

void MediaFormatFactory::createPacker(SAL::SmartPtr<RTPPacker>& out, const char* name,
                                      const SDPAttributeList* format) {
  // The name-based creators clear out first, so an unknown name leaves null, and then call the
  // pointer form, the one H264MediaFormat overrides. The name needs its clock rate, as in
  // "H264/90000".
  out = nullptr;
  MediaFormat* f = getMediaFormat(name);
  if (f) f->createPacker(out, format);
}

void MediaFormatFactory::createUnpacker(SAL::SmartPtr<RTPUnpacker>& out, const char* name,
                                        const SDPAttributeList* format) {
  out = nullptr;
  MediaFormat* f = getMediaFormat(name);
  if (f) f->createUnpacker(out, format);
}

void MediaFormatFactory::createEncoder(SAL::SmartPtr<Codec>& out, const char* name, const SDPAttributeList* format) {
  out = nullptr;
  MediaFormat* f = getMediaFormat(name);
  if (f) f->createEncoder(out, format);
}

void MediaFormatFactory::createDecoder(SAL::SmartPtr<Codec>& out, const char* name, const SDPAttributeList* format) {
  out = nullptr;
  MediaFormat* f = getMediaFormat(name);
  if (f) f->createDecoder(out, format);
}

void MediaFormatFactory::createEncoder(SAL::SmartPtr<Codec>& out, const SDPAttributeList* format) {
  createByFormat<Codec>(out, format, "createEncoder", &MediaFormat::createEncoder);
}

void MediaFormatFactory::createDecoder(SAL::SmartPtr<Codec>& out, const SDPAttributeList* format) {
  createByFormat<Codec>(out, format, "createDecoder", &MediaFormat::createDecoder);
}

void MediaFormatFactory::createPacker(SAL::SmartPtr<RTPPacker>& out, const SDPAttributeList* format) {
  createByFormat<RTPPacker>(out, format, "createPacker", &MediaFormat::createPacker);
}

void MediaFormatFactory::createUnpacker(SAL::SmartPtr<RTPUnpacker>& out, const SDPAttributeList* format) {
  createByFormat<RTPUnpacker>(out, format, "createUnpacker", &MediaFormat::createUnpacker);
}

void MediaFormatFactory::getVoiceConfigIn(SAL::SmartPtr<VoiceConfig>& out, const char* name, int32_t argument) {
  out = nullptr;
  MediaFormat* f = getMediaFormat(name);
  if (!f) {
    SAL_LOG_INFO(getLogFormatFactory, "%s(): Format not found: %s", "getVoiceConfigIn", name ? name : "(null)");
    return;
  }
  // A format that does not override this leaves out null, which is then logged as a failure to
  // create, distinct from the format not being found.
  f->getVoiceConfigIn(out, argument);
  if (!out)
    SAL_LOG_WARN(getLogFormatFactory, "%s(): Can't create: %s", "getVoiceConfigIn", name);
  else
    SAL_LOG_INFO(getLogFormatFactory, "%s(): Created: %s", "getVoiceConfigIn", name);
}

void MediaFormatFactory::getVoiceConfigOut(SAL::SmartPtr<VoiceConfig>& out, const char* name) {
  out = nullptr;
  MediaFormat* f = getMediaFormat(name);
  if (!f) {
    SAL_LOG_INFO(getLogFormatFactory, "%s(): Format not found: %s", "getVoiceConfigOut", name ? name : "(null)");
    return;
  }
  f->getVoiceConfigOut(out);
  if (!out)
    SAL_LOG_WARN(getLogFormatFactory, "%s(): Can't create: %s", "getVoiceConfigOut", name);
  else
    SAL_LOG_INFO(getLogFormatFactory, "%s(): Created: %s", "getVoiceConfigOut", name);
}

// ---- H.264 decoder and encoder helpers ----------------------------------------

bool H264DecoderAdaptation::setConfigurationRecord(const uint8_t* b, uint32_t n) {
  // Eight bytes are the least that hold the 16-bit SPS length at offsets 6 and 7.
  if (!b || n < 8) {
    SAL_LOG_ERROR(getLogH264Decoder, "invalid %s size. len:%d, sz:%d", "extradata", int(n), 0);
    return false;
  }
  const uint32_t s = (uint32_t(b[6]) << 8) | b[7];
  // The SPS starts at 8 and is followed by one PPS count byte and two PPS length bytes, so s + 11
  // bytes must exist before that length is read. With s = 10 the SPS fills 8 to 17, the count is
  // at 18 and the length at 19 and 20.
  if (n < s + 11) {
    SAL_LOG_ERROR(getLogH264Decoder, "invalid %s size. len:%d, sz:%d", "sps", int(n), int(s));
    return false;
  }
  const uint32_t p = (uint32_t(b[s + 9]) << 8) | b[s + 10];
  // Continuing with s = 10 and p = 4, the PPS fills 21 to 24 and the record needs 25 bytes. More
  // bytes than that are accepted and ignored. Both lengths are at most 65535, so the sums cannot
  // overflow.
  if (n < s + p + 11) {
    SAL_LOG_ERROR(getLogH264Decoder, "invalid %s size. len:%d, sz:%d", "pps", int(n), int(p));
    return false;
  }
  const aString sps(reinterpret_cast<const char*>(b + 8), int(s));
  const aString pps(reinterpret_cast<const char*>(b + s + 11), int(p));
  // Reached only after every length check, so a malformed record leaves the stored sets alone. The
  // flag is raised only on a real difference and is not lowered here, so repeating the same record
  // does not signal a change.
  if (sps.compare(decoderSps) != 0) {
    decoderSps = sps;
    parameterSetsChanged = true;
  }
  if (pps.compare(decoderPps) != 0) {
    decoderPps = pps;
    parameterSetsChanged = true;
  }
  return true;
}

void H264DecoderAdaptation::toStartCodes(SAL::MediaSample& sample) const {
  if (!annexBOutput) return;
  uint8_t* d = sample.data();
  const uint32_t n = sample.size();
  uint32_t p = 0;
  // A length prefix and a start code both take four bytes, so nothing has to move. Example with 13
  // bytes: length 3 at 0 leads to position 7, length 2 there leads to 13, and the loop ends
  // exactly at the end.
  while (d && n - p > 4) {
    const uint32_t len = (uint32_t(d[p]) << 24) | (uint32_t(d[p + 1]) << 16) | (uint32_t(d[p + 2]) << 8) | d[p + 3];
    if (len == 1) return;  // already start codes
    // Written as a subtraction because p + 4 + len could wrap with a huge length. It also keeps p
    // at or below n, so n - p cannot go below zero.
    if (len > n - p - 4) break;
    d[p] = d[p + 1] = d[p + 2] = 0;
    d[p + 3] = 1;
    p += 4 + len;
  }
  // Bytes are left over when a length runs past the end or when one to four stray bytes follow the
  // last unit. Prefixes converted before that point stay converted.
  if (p < n) SAL_LOG_ERROR(getLogH264Decoder, "Unexpected formatting of h264 stream");
}

void H264DecoderAdaptation::prefixParameterSets(SAL::MediaSample& sample) const {
  std::string out;
  for (const aString* set : {&decoderSps, &decoderPps}) {
    // Written big-endian, the value 1 gives the bytes 0 0 0 1, which is the start code; otherwise
    // a 10-byte set gets 0 0 0 10. The sample's own bytes are appended as they are, so with Annex
    // B output toStartCodes() must run first: after this call it would see a start code at the
    // front and return at once.
    const uint32_t len = annexBOutput ? 1u : uint32_t(set->getLength());
    out += char(len >> 24);
    out += char(len >> 16);
    out += char(len >> 8);
    out += char(len);
    out.append(set->data() ? set->data() : "", size_t(set->getLength()));
  }
  if (sample.size() > 0) out.append(reinterpret_cast<const char*>(sample.data()), sample.size());
  // Rounds the capacity up to a multiple of 16, for example 45 to 48. The sample's old content is
  // already copied into out, so it may be overwritten here.
  sample.reserve(uint32_t((out.size() + 15) / 16 * 16));
  sample.setData(out.data(), uint32_t(out.size()));
}

void H264Encoder::setRcMode(int32_t mode) {
  SAL_LOG_INFO(getLogH264Encoder, "%s() %d %s", "setRcMode", int(mode), h264RcModeText(mode));
  m_rcMode = mode;
}

// Any value other than ABR or CQP reads as "CRF", including numbers outside the enum, which
// setRcMode stores unchanged.
const char* h264RcModeText(int32_t mode) {
  if (mode == H264_RC_ABR) return "ABR";
  if (mode == H264_RC_CQP) return "CQP";
  return "CRF";
}

int32_t h264RcModeParse(const char* text) {
  std::string t = text ? text : "";
  // The cast matters because tolower is undefined for negative values, which a plain char can
  // hold.
  for (char& c : t) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (t == "abr") return H264_RC_ABR;
  if (t == "cqp") return H264_RC_CQP;
  // Null, empty and unknown texts fall back to CRF, whereas an H264Encoder that is never given a
  // mode starts with ABR.
  return H264_RC_CRF;
}

}  // namespace SIP
