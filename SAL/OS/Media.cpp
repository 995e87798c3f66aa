// Media samples, sample pools, the frame assembler, format-name classes and
// the video input base.
#include "SAL/OS/Media.h"

#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "SAL/Containers/Heap.h"
#include "SAL/Log/Assert.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/ConfigurationStore.h"

// Holds media bytes in 16-byte aligned blocks and moves them between pools, the frame assembler
// and video handlers. A MediaSample records growth first and allocates when data() is called, so
// size() may run ahead of the stored bytes until then. The assembler gathers bytes in an inner
// sample and hands out full frames by swapping buffers, not by copying them. VideoIn keeps its
// handlers under a lock but calls them after leaving it. Samples have no lock of their own, while
// the pool, the assembler and VideoIn each guard their state with a mutex.
SAL_LOG_CHANNEL(getVideoInLog, "sal.video.in")

namespace SAL {

// ---- Aligned blocks ----

void* alignedAlloc(size_t size) {
  // The extra room covers the largest shift to an aligned address plus the bytes pad() zeroes
  // behind the data, so a sample filled to its capacity can still be padded.
  uint8_t* block = static_cast<uint8_t*>(Heap::malloc(size + MEM_ALIGNMENT + MEDIA_SAMPLE_PADDING));
  if (!block) return nullptr;
  // The distance is never 0, so there is always a byte before the data to store it in. A block
  // address ending in 0x8 gives 8, and an already aligned one gives 16, not 0.
  const size_t distance = MEM_ALIGNMENT - (reinterpret_cast<uintptr_t>(block) % MEM_ALIGNMENT);  // 1 to 16
  uint8_t* data = block + distance;
  data[-1] = uint8_t(distance);
  return data;
}

void alignedFree(void* p) {
  if (!p) return;
  uint8_t* data = static_cast<uint8_t*>(p);
  // Each pointer from alignedAlloc() is a multiple of 16 with 1 to 16 stored before it. Both are
  // checked before the stored byte is used to find the block start.
  const uintptr_t padding = reinterpret_cast<uintptr_t>(data) % MEM_ALIGNMENT;
  SAL_ASSERT(padding == 0);
  SAL_ASSERT(data[-1] <= MEM_ALIGNMENT);
  if (padding != 0 || data[-1] == 0 || data[-1] > MEM_ALIGNMENT) return;  // not ours: leak rather than corrupt
  Heap::free(data - data[-1]);
}

// ---- Format names ----

namespace {

// A text shorter than the prefix does not match, because the comparison stops at its terminating
// zero.
bool startsNoCase(const char* text, const char* prefix) {
  return strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

bool startsWithAny(const char* text, const char* const* prefixes) {
  for (; *prefixes; ++prefixes)
    if (startsNoCase(text, *prefixes)) return true;
  return false;
}

// Entries match as prefixes, so "AMR" also accepts "AMR-WB/16000", while "L16/" needs the slash.
// The null entry ends the loop in startsWithAny() and must stay last.
const char* const kAudioPrefixes[] = {"PCM", "AMR", "AMRWB", "opus", "AMR-WB", "iLBC", "SPEEX", "G722", "L16/", nullptr};
const char* const kVideoPrefixes[] = {"H263", "H264", "FLV1", "VP8", "I420", "YV12", "RGB3", "R565", nullptr};
const char* const kRawVideoPrefixes[] = {"I420", "YV12", "RGB3", "R565", nullptr};

}  // namespace

bool isAudioFormat(const char* format) {
  if (!format) return false;
  // This name alone does not decide the class; the number after the slash does.
  // "MPEG4-GENERIC/44100" is audio, but "MPEG4-GENERIC/90000" or the bare name is not.
  if (startsNoCase(format, "MPEG4-GENERIC")) {
    const char* slash = std::strchr(format, '/');
    return slash && std::atoi(slash + 1) != 90000;
  }
  return startsWithAny(format, kAudioPrefixes);
}

bool isL16Format(const char* format) { return format && startsNoCase(format, "L16/"); }
bool isVideoFormat(const char* format) { return format && startsWithAny(format, kVideoPrefixes); }
bool isRawVideoFormat(const char* format) { return format && startsWithAny(format, kRawVideoPrefixes); }

// ---- MediaSample ----

MediaSample::MediaSample() = default;

MediaSample::MediaSample(const MediaSample& other) { assign(other); }

MediaSample& MediaSample::operator=(const MediaSample& other) {
  if (this != &other) assign(other);
  return *this;
}

MediaSample::~MediaSample() { freeBlock(); }

// Dropping the requested values along with the block means that a later data() returns null
// instead of allocating for a forgotten resize.
void MediaSample::freeBlock() {
  alignedFree(m_data);
  m_data = nullptr;
  m_capacity = 0;
  m_size = 0;
  m_requestedSize = 0;
  m_requestedCapacity = 0;
}

// Writing past m_size stays inside the block because m_size does not exceed m_capacity and
// alignedAlloc() adds the padding room on top of that capacity. Methods that change the bytes or
// the size call this again, since the zeros must follow the new end.
void MediaSample::pad() {
  if (m_data && m_size) std::memset(m_data + m_size, 0, MEDIA_SAMPLE_PADDING);
}

void MediaSample::reset() {
  freeBlock();
  m_flag = 0;
  m_format.empty();
  m_rateFormat.empty();
  m_clockRate = 0;
}

// On a new sample, resize(20) records a capacity of 32 and a size of 20. size() answers 20 at
// once, but the block appears only in data(). Within the present capacity the size changes
// immediately, and bytes gained that way keep whatever the block held.
void MediaSample::resize(uint32_t n) {
  if (n == 0 && m_capacity > MEDIA_SAMPLE_KEEP_LIMIT) {
    freeBlock();
    m_flag = 0;
    return;
  }
  // The rounding is done in 64 bits so that adding 15 to a large n does not wrap around.
  const uint64_t rounded = (uint64_t(n) + MEM_ALIGNMENT - 1) & ~uint64_t(MEM_ALIGNMENT - 1);
  if (m_capacity < rounded && m_requestedCapacity < rounded) m_requestedCapacity = uint32_t(rounded);
  if (n > m_size && n > m_capacity) {
    m_requestedSize = n;
  } else {
    m_size = n;
    m_requestedSize = 0;
  }
}

void MediaSample::reserve(uint32_t n) {
  const uint64_t rounded = (uint64_t(n) + MEM_ALIGNMENT - 1) & ~uint64_t(MEM_ALIGNMENT - 1);
  if (m_capacity < rounded && m_requestedCapacity < rounded) m_requestedCapacity = uint32_t(rounded);
}

// Settles what resize() and reserve() recorded. This can move the bytes to a new block, so
// pointers from an earlier call must not be used after a growing resize followed by data().
uint8_t* MediaSample::data() {
  if (m_requestedCapacity) {
    uint8_t* block = static_cast<uint8_t*>(alignedAlloc(m_requestedCapacity));
    if (!block) {
      SAL_REPORT("new_data");
      // After a failed allocation the old block remains owned by the sample, but the sample counts
      // as empty and the request is dropped. Callers must therefore test for null before writing.
      m_size = m_requestedSize = m_requestedCapacity = 0;
      return nullptr;
    }
    // Only bytes already stored are carried over; the part added by the resize is left for the
    // caller to fill.
    if (m_data && m_size) std::memcpy(block, m_data, m_size);
    alignedFree(m_data);
    m_data = block;
    m_capacity = m_requestedCapacity;
    m_requestedCapacity = 0;
  }
  if (m_requestedSize > m_size) m_size = m_requestedSize;
  m_requestedSize = 0;
  if (m_size) {
    SAL_ASSERT(m_requestedCapacity == 0 && m_requestedSize == 0);
    pad();
  }
  return m_data;
}

// The source may lie inside this sample's own block, which is how leading bytes are dropped. With
// 100 bytes stored, setData(data() + 40, 60) moves the last 60 to the start and allocates nothing.
// A null source or a zero n empties the sample.
void MediaSample::setData(const void* p, uint32_t n) {
  const uint8_t* src = static_cast<const uint8_t*>(p);
  if (n > 0 && src) {
    if (m_data && src >= m_data && src < m_data + m_capacity) {
      // Bytes of our own block: move them to the start.
      const uint32_t offset = uint32_t(src - m_data);
      const uint32_t available = m_size > offset ? m_size - offset : 0;
      SAL_ASSERT_MSG(n <= available, "size_bytes <= this->size()");
      if (n > available) n = available;
      // The two ranges can overlap, so memmove is needed here and memcpy would not do.
      if (offset) std::memmove(m_data, src, n);
      m_size = n;
      m_requestedSize = 0;
      pad();
      return;
    }
    resize(n);
    uint8_t* dst = data();
    if (!dst) return;
    std::memcpy(dst, src, n);
    pad();
    return;
  }
  m_size = 0;
  m_requestedSize = 0;
  if (m_capacity > MEDIA_SAMPLE_KEEP_LIMIT) freeBlock();
}

void MediaSample::append(const void* p, uint32_t n) {
  if (!p || n == 0) return;
  const uint8_t* src = static_cast<const uint8_t*>(p);
  std::vector<uint8_t> copy;
  if (m_data && src >= m_data && src < m_data + m_capacity + MEDIA_SAMPLE_PADDING) {
    // Our own bytes would move when the block grows: copy them first.
    copy.assign(src, src + n);
    src = copy.data();
  }
  // size() counts a recorded but unapplied growth too, so the new bytes land behind it. The data()
  // call below applies both growths together.
  const uint32_t old = size();
  resize(old + n);
  uint8_t* dst = data();
  if (!dst) return;
  std::memcpy(dst + old, src, n);
  pad();
}

void MediaSample::erase(uint32_t offset, int32_t count) {
  const uint32_t current = size();
  if (offset >= current) return;
  uint8_t* d = data();
  if (!d) return;
  // The sum is made in 64 bits so it cannot wrap. With 10 bytes, offset 2 and count 3, the last 5
  // bytes move down to offset 2 and the size becomes 7. A count of 8 or more cuts the sample to 2
  // bytes.
  if (count >= 0 && uint64_t(offset) + uint32_t(count) < current) {
    std::memmove(d + offset, d + offset + count, current - offset - uint32_t(count));
    m_size = current - uint32_t(count);
  } else {
    m_size = offset;
  }
  pad();
}

void MediaSample::clear(bool free) {
  m_size = 0;
  m_requestedSize = 0;
  m_requestedCapacity = 0;
  m_flag = 0;
  if (free || m_capacity > MEDIA_SAMPLE_KEEP_LIMIT) freeBlock();
}

void MediaSample::swapData(MediaSample& other) {
  std::swap(m_data, other.m_data);
  std::swap(m_size, other.m_size);
  std::swap(m_capacity, other.m_capacity);
  std::swap(m_requestedSize, other.m_requestedSize);
  std::swap(m_requestedCapacity, other.m_requestedCapacity);
}

void MediaSample::swap(MediaSample& other) {
  swapData(other);
  std::swap(m_attr[0], other.m_attr[0]);
  std::swap(m_attr[1], other.m_attr[1]);
  m_format.swap(other.m_format);
  std::swap(m_attr2, other.m_attr2);
  std::swap(m_timestamp, other.m_timestamp);
  std::swap(m_timeMs, other.m_timeMs);
  std::swap(m_clockRate, other.m_clockRate);
  // The cached rate and the name it was parsed from move together; otherwise getClockRate() could
  // return the other sample's rate.
  m_rateFormat.swap(other.m_rateFormat);
  std::swap(m_flag, other.m_flag);
  std::swap(m_extra, other.m_extra);
}

void MediaSample::assign(const MediaSample& other) {
  if (this == &other) return;
  m_format = other.m_format;
  m_clockRate = other.m_clockRate;
  m_rateFormat = other.m_rateFormat;
  m_flag = other.m_flag;
  m_attr[0] = other.m_attr[0];
  m_attr[1] = other.m_attr[1];
  m_attr2 = other.m_attr2;
  m_extra = other.m_extra;
  m_timestamp = other.m_timestamp;
  m_timeMs = other.m_timeMs;
  if (other.m_data && other.m_size) {
    setData(other.m_data, other.m_size);
  } else {
    // No stored bytes to copy, but the source may have a recorded size, which this sample takes
    // over and allocates for.
    resize(other.size());
    data();
  }
}

// The parsed rate is cached under the name it came from, so setFormat() needs no extra step: a
// changed name no longer equals m_rateFormat and is parsed again. "PCM/8000" gives 8000.
int32_t MediaSample::getClockRate() {
  if (m_format != m_rateFormat) {
    const char* slash = std::strchr(m_format.c_str(), '/');
    m_clockRate = slash ? std::atoi(slash + 1) : 0;
    m_rateFormat = m_format;
  }
  return m_clockRate;
}

// Sets both time forms from one value, so the format must be set first. At 8000 units per second,
// 160 units become 20 ms. Without a positive rate the milliseconds are 0, and a later format
// change does not recompute them.
void MediaSample::setTimestamp(int64_t clockUnits) {
  const int32_t rate = getClockRate();
  m_timestamp = clockUnits;
  m_timeMs = rate >= 1 ? clockUnits * 1000 / rate : 0;
}

void MediaSample::setTimeMs(int64_t ms) {
  const int32_t rate = getClockRate();
  m_timeMs = ms;
  m_timestamp = rate >= 1 ? int64_t(rate) * ms / 1000 : 0;
}

void MediaSample::setAttribute(int index, uint32_t value) {
  switch (index) {
    case 0: m_attr[0] = value; break;
    case 1: m_attr[1] = value; break;
    case 2: m_attr2 = value; break;
    // Index 3 is the word MediaSampleHandler uses for its media error code, so owners that
    // exchange samples with such handlers should not keep other data there.
    case 3: m_extra = value; break;
    default: SAL_REPORT("index >= 0 && index <= 3");
  }
}

uint32_t MediaSample::getAttribute(int index) const {
  switch (index) {
    case 0: return m_attr[0];
    case 1: return m_attr[1];
    case 2: return m_attr2;
    case 3: return m_extra;
    default: SAL_REPORT("index >= 0 && index <= 3"); return 0;
  }
}

// ---- MediaSamplePool ----

MediaSamplePool::MediaSamplePool() = default;

MediaSamplePool::~MediaSamplePool() {
  clear();
  SAL_ASSERT(m_free.size() == 0);
}

// A reused sample still carries the format, times and attribute words of its last use, because
// put() clears only sizes and flag. The taker must set those it relies on.
MediaSample* MediaSamplePool::get() {
  {
    MutexLock lock(m_lock);
    if (!m_free.isEmpty()) return m_free.removeHead();
  }
  return new MediaSample;
}

// The pool takes ownership, so the caller must not touch the sample afterwards or put it twice,
// since clear() deletes each entry. The sample is emptied before the lock is taken, which keeps
// the freeing of a large block outside it.
void MediaSamplePool::put(MediaSample* sample) {
  if (!sample) return;
  sample->clear(false);
  MutexLock lock(m_lock);
  m_free.addTail(sample);
}

// Samples are moved to a local list under the lock and deleted outside it. The loop then looks
// again and ends only when it finds the pool empty, so samples put back meanwhile are deleted too.
void MediaSamplePool::clear() {
  for (;;) {
    List<MediaSample*> taken;
    {
      MutexLock lock(m_lock);
      if (m_free.isEmpty()) return;
      while (!m_free.isEmpty()) taken.addTail(m_free.removeHead());
    }
    while (!taken.isEmpty()) delete taken.removeHead();
  }
}

int MediaSamplePool::size() {
  MutexLock lock(m_lock);
  return m_free.size();
}

// ---- MediaFrameAssembler ----

MediaFrameAssembler::MediaFrameAssembler() = default;
MediaFrameAssembler::~MediaFrameAssembler() = default;

void MediaFrameAssembler::setFrameSize(uint32_t n) {
  MutexLock lock(m_lock);
  m_frameSize = n;
}

uint32_t MediaFrameAssembler::pendingSize() {
  MutexLock lock(m_lock);
  return m_inner.size();
}

// With a frame size of 160, a first sample of 100 bytes is taken in and the answer is false. A
// second one of 100 makes 200 pending: the sample leaves with 160 bytes and 40 stay. Each call
// yields at most one frame, so a large sample leaves whole frames pending. The frame keeps the
// format and times of the sample passed last.
bool MediaFrameAssembler::assemble(MediaSample& sample) {
  MutexLock lock(m_lock);
  // Nothing pending and the sample is a whole frame (or frames are free-sized).
  if (m_inner.size() == 0 && (m_frameSize == 0 || sample.size() == m_frameSize)) return sample.size() != 0;
  if (m_inner.size() > 0) {
    m_inner.append(sample.data(), sample.size());
    sample.clear(false);
  } else {
    // Taking the buffer over avoids a copy; the sample gets the empty inner buffer in return.
    m_inner.swapData(sample);
  }
  if (m_inner.size() < m_frameSize) return false;
  if (m_inner.size() > m_frameSize) {
    uint8_t* d = m_inner.data();
    // The surplus is copied into the sample before the inner one is cut to a frame. The swap below
    // then exchanges them, leaving the frame in the sample and the surplus pending.
    sample.setData(d + m_frameSize, m_inner.size() - m_frameSize);
    m_inner.resize(m_frameSize);
  }
  m_inner.data();  // settle the sizes before handing the buffer over
  m_inner.swapData(sample);
  return true;
}

// ---- MediaHandlerForwarder ----

SmartPtr<MediaHandler> MediaHandlerForwarder::create(MediaHandler* target) {
  SmartPtr<MediaHandler> forwarder = adopt(new MediaHandlerForwarder(target));
  return forwarder;
}

void MediaHandlerForwarder::onMediaEvent(int32_t event) {
  // A forwarder may be created without a target; calls to it are then dropped.
  if (m_target.get()) m_target->onMediaEvent(event);
}

void MediaHandlerForwarder::onMediaData(int32_t kind, const uint8_t* data, uint32_t size, uint32_t flag) {
  if (m_target.get()) m_target->onMediaData(kind, data, size, flag);
}

// ---- VideoIn ----

namespace {
std::atomic<VideoIn::Maker> s_videoInMaker{nullptr};
}  // namespace

SmartPtr<VideoIn> VideoIn::createInstance() {
  // The pointer is loaded once, so the test and the call see the same maker even if setMaker()
  // replaces it in between.
  const Maker maker = s_videoInMaker.load();
  return maker ? maker() : SmartPtr<VideoIn>();
}

VideoIn::Maker VideoIn::setMaker(Maker maker) { return s_videoInMaker.exchange(maker); }

VideoIn::VideoIn() { SAL_LOG_DEBUG(getVideoInLog, "%p", static_cast<void*>(this)); }

VideoIn::~VideoIn() { SAL_LOG_DEBUG(getVideoInLog, "%p", static_cast<void*>(this)); }

void VideoIn::setPrimaryHandler(MediaHandler* h) {
  // The old handler is held here until the lock is left. If this was its last reference, its
  // destructor then runs without m_lock held.
  SmartPtr<MediaHandler> old;
  {
    MutexLock lock(m_lock);
    old = m_primary;
    m_primary = h;
  }
}

SmartPtr<MediaHandler> VideoIn::getPrimaryHandler() { return handler(true); }

void VideoIn::setSecondaryHandler(MediaHandler* h) {
  SmartPtr<MediaHandler> old;
  {
    MutexLock lock(m_lock);
    old = m_secondary;
    m_secondary = h;
  }
}

// Returns a counted pointer, not a bare one, so a notify method can call the handler outside the
// lock while another thread replaces it. Such a call may still reach the old handler just after
// the change.
SmartPtr<MediaHandler> VideoIn::handler(bool primary) {
  MutexLock lock(m_lock);
  return primary ? m_primary : m_secondary;
}

// Both numbers change under one lock, so getValuePair() cannot return one old and one new value.
void VideoIn::setValuePair(int32_t a, int32_t b) {
  MutexLock lock(m_lock);
  m_pair[0] = a;
  m_pair[1] = b;
}

void VideoIn::setValue(int32_t v, int32_t w) {
  {
    MutexLock lock(m_lock);
    m_secondValue = v;
  }
  // Called outside the lock because a derived class implements it. getSecondValue() already
  // answers v by then, while w is passed on and not stored.
  applyValue(v, w);
}

void VideoIn::setFirstValue(int32_t v) {
  MutexLock lock(m_lock);
  m_firstValue = v;
}

int32_t VideoIn::getFirstValue() const {
  MutexLock lock(m_lock);
  return m_firstValue;
}

int32_t VideoIn::getSecondValue() const {
  MutexLock lock(m_lock);
  return m_secondValue;
}

void VideoIn::getValuePair(int32_t& a, int32_t& b) const {
  MutexLock lock(m_lock);
  a = m_pair[0];
  b = m_pair[1];
}

// "a|||b" gives "a" and "b", and a separator at the end gives a last empty piece. Null or empty
// text still gives one empty piece, so applyParameters() receives at least one.
void VideoIn::setParameters(const char* text, void* extra) {
  Array<aString> pieces;
  const char* rest = text ? text : "";
  for (;;) {
    const char* sep = std::strstr(rest, "|||");
    if (!sep) {
      pieces.add(aString(rest));
      break;
    }
    pieces.add(aString(rest, int(sep - rest)));
    rest = sep + 3;
  }
  applyParameters(pieces, extra);
}

void VideoIn::applyParameters(const Array<aString>&, void*) {}

void VideoIn::notifyPrimaryHandler(int32_t event) {
  SmartPtr<MediaHandler> h = handler(true);
  if (h.get()) h->onMediaEvent(event);
}

void VideoIn::notifyPrimaryHandler(int32_t kind, const uint8_t* data, uint32_t size, uint32_t flag) {
  SmartPtr<MediaHandler> h = handler(true);
  if (h.get()) h->onMediaData(kind, data, size, flag);
}

void VideoIn::notifySecondaryHandler(int32_t event) {
  SmartPtr<MediaHandler> h = handler(false);
  if (h.get()) h->onMediaEvent(event);
}

void VideoIn::notifySecondaryHandler(int32_t kind, const uint8_t* data, uint32_t size, uint32_t flag) {
  SmartPtr<MediaHandler> h = handler(false);
  if (h.get()) h->onMediaData(kind, data, size, flag);
}

// Appends to the list without clearing it, so the returned count includes entries the caller
// already had. The custom size comes first, then the table order; with no settings the result is
// 352x288, 320x240 and 176x144.
int VideoIn::getResolutionsPreference(Array<VideoResolution>& out) {
  struct Row {
    const char* name;
    const char* size;
    int defaultOn;
  };
  static const Row kTable[] = {
      {"FHD", "1920x1080", 0}, {"HD", "1280x720", 0},  {"SXGA", "1280x1024", 0}, {"XGA", "1024x768", 0},
      {"WSVGA", "1024x576", 0}, {"SVGA", "800x600", 0}, {"VGA", "640x480", 0},    {"QWSVGA", "512x288", 0},
      {"CIF", "352x288", 1},    {"QVGA", "320x240", 1}, {"QCIF", "176x144", 1},
  };
  const int32_t customWidth = ConfigurationStore::getInt("VideoIn.Custom.Width", 0);
  const int32_t customHeight = ConfigurationStore::getInt("VideoIn.Custom.Height", 0);
  if (customWidth && customHeight) out.add(VideoResolution(customWidth, customHeight));
  for (const Row& row : kTable) {
    char key[64];
    std::snprintf(key, sizeof key, "VideoIn.%s", row.size);
    // The value found by size serves as the default for the lookup by name, so the name decides
    // when both are set. With "VideoIn.640x480" at 1 and "VideoIn.VGA" at 0, that size is left
    // out.
    const int32_t bySize = ConfigurationStore::getInt(key, row.defaultOn);
    std::snprintf(key, sizeof key, "VideoIn.%s", row.name);
    if (ConfigurationStore::getInt(key, bySize) == 0) continue;
    VideoResolution r;
    if (std::sscanf(row.size, "%dx%d", &r.width, &r.height) == 2) out.add(r);
  }
  for (int i = 0; i < out.size(); ++i)
    SAL_LOG_DEBUG(getVideoInLog, "#%d => { %dx%d }", i, out[i].width, out[i].height);
  return out.size();
}

}  // namespace SAL
