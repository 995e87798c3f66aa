// The transcoder: two codecs joined by a chain of format converters.
#include "SIP/Codecs/Transcoder.h"

#include <cstring>

#include "SAL/Log/Assert.h"
#include "SAL/Log/LogChannel.h"

// Samples enter through onMediaSample and are routed by their format text: input format to the
// first codec, the middle format through the converters to the second codec, output format to the
// transcoder's own handler. Each codec returns its output through a Return object, which notes
// which codec it came from. Init must succeed before samples flow, as it settles the middle
// formats and connects the codecs. When input and output formats are equal, samples go straight to
// the handler.
SAL_LOG_CHANNEL(getLogTranscoder, "sip.codec.transcoder")

namespace SIP {

namespace {
// Set once by the process before any transcoder exists; never in this system.
const TransformationEntry* g_transformations = nullptr;
bool g_haveTransformations = false;

bool same(const aString& a, const aString& b) { return strcmp(a.c_str(), b.c_str()) == 0; }
}  // namespace

// Hands a codec's output back to the transcoder (the codec's thread).
class Transcoder::Return : public SAL::MediaSampleHandler {
 public:
  Return(Transcoder* owner, bool fromFirst) : m_owner(owner), m_fromFirst(fromFirst) {}
  void onMediaSample(SAL::MediaSample& sample) override {
    if (m_owner) m_owner->onCodecOutput(sample, m_fromFirst);
  }
  void setExtraData(const uint8_t* data, uint32_t length) override {
    if (m_owner) m_owner->setExtraData(data, length);
  }
  // The owner is going away: later calls do nothing.
  void detach() { m_owner = nullptr; }

 private:
  // A plain pointer, so that the transcoder and its two Return objects do not keep each other
  // alive. It must be cleared by detach before the owner is gone.
  Transcoder* m_owner;
  bool m_fromFirst;
};

void Transcoder::setTransformationTable(const TransformationEntry* table) {
  g_transformations = table;
  g_haveTransformations = table != nullptr;
}

void Transcoder::create(SAL::SmartPtr<Transcoder>& out, Codec* first, Codec* second) {
  out.attach(new Transcoder(first, second));
}

Transcoder::Transcoder(Codec* first, Codec* second) : m_firstCodec(first), m_secondCodec(second) {
  m_fromFirst.attach(new Return(this, true));
  m_fromSecond.attach(new Return(this, false));
}

// stop disconnects the codecs first. Detaching then covers a codec that still holds a Return
// object, since such an object may outlive the transcoder.
Transcoder::~Transcoder() {
  stop();
  m_fromFirst->detach();
  m_fromSecond->detach();
  m_converters.removeAll();
}

bool Transcoder::Init(const char* in, const char* out) {
  // Fills m_midFrom and m_midTo, which the codec set-up below needs. It runs for equal formats
  // too, so even a pass-through needs two codecs that each list a format.
  if (!findTransformation()) {
    SAL_LOG_WARN(getLogTranscoder, "%s(): Can't find a transformation chain from %s to %s", "Init", in ? in : "",
                 out ? out : "");
    return false;
  }
  m_inFormat = in;
  m_outFormat = out;
  m_inputType = m_inFormat;
  m_outputType = m_outFormat;
  // Pass-through: neither codec is initialised or given a handler.
  if (same(m_inFormat, m_outFormat)) return true;
  if (!m_firstCodec->init(in, m_midFrom.c_str())) return false;
  if (!m_secondCodec->init(m_midTo.c_str(), out)) return false;
  m_firstCodec->setHandler(m_fromFirst.get());
  m_secondCodec->setHandler(m_fromSecond.get());
  return true;
}

// Only the first format each codec lists is considered. If both are the same, that format is the
// middle one and no converter is needed; otherwise the table must hold a direct entry from one to
// the other.
bool Transcoder::findTransformation() {
  if (!m_firstCodec || !m_secondCodec) return false;
  SAL::Array<aString> firstFormats;
  m_firstCodec->getFormats(firstFormats);
  if (firstFormats.isEmpty()) return false;
  SAL::Array<aString> secondFormats;
  m_secondCodec->getFormats(secondFormats);
  if (secondFormats.isEmpty()) return false;
  const aString a = firstFormats[0];
  const aString b = secondFormats[0];
  if (same(a, b)) {
    m_midFrom = a;
    m_midTo = a;
    return true;
  }
  if (!g_haveTransformations || !g_transformations) return false;
  // The table ends at the entry whose create is null. Entries lacking a name are skipped.
  for (const TransformationEntry* e = g_transformations; e->create; ++e) {
    if (!e->from || !e->to || strcmp(e->from, a.c_str()) != 0 || strcmp(e->to, b.c_str()) != 0) continue;
    m_midFrom = a;
    m_midTo = b;
    SAL_LOG_INFO(getLogTranscoder, "%s(): Transformation %s => %s", "findTransformation", a.c_str(), b.c_str());
    SAL::SmartPtr<Codec> converter;
    e->create(converter);
    // A matching entry whose converter cannot be set up ends the search; later entries are not
    // tried.
    if (!converter || !converter->init(a.c_str(), b.c_str())) return false;
    m_converters.addTail(converter);
    return true;
  }
  return false;
}

// Handlers are removed before the codecs stop, so output they flush while stopping is not routed
// back here.
bool Transcoder::stop() {
  bool ok = true;
  if (m_firstCodec) {
    m_firstCodec->setHandler(nullptr);
  }
  if (m_secondCodec) m_secondCodec->setHandler(nullptr);
  m_converters.removeAll();
  // The call stands left of && so that the second codec is stopped even when the first reports
  // failure.
  if (m_firstCodec) ok = m_firstCodec->stop() && ok;
  if (m_secondCodec) ok = m_secondCodec->stop() && ok;
  return ok;
}

bool Transcoder::canProcess(SAL::MediaSample& input) {
  return m_firstCodec && m_secondCodec && m_firstCodec->canProcess(input) && m_secondCodec->canProcess(input);
}

// Output arrives through handlers, so this direct form only reports an assertion and fails.
bool Transcoder::process(SAL::MediaSample& input, SAL::MediaSample& output) {
  (void)input;
  (void)output;
  SAL_REPORT("false");
  return false;
}

void Transcoder::toOutput(SAL::MediaSample& sample) {
  // The smart pointer holds a reference for the length of the call, even if the handler is
  // replaced meanwhile.
  SAL::SmartPtr<SAL::MediaSampleHandler> handler = getHandler();
  if (handler) handler->onMediaSample(sample);
}

void Transcoder::toSecondCodec(SAL::MediaSample& sample) {
  for (auto pos = m_converters.getHeadPosition(); pos;) {
    SAL::SmartPtr<Codec>& converter = m_converters.getNext(pos);
    SAL::MediaSample converted;
    converter->process(sample, converted);
    // Each converter's output becomes the next one's input; with an empty list the sample reaches
    // the second codec unchanged.
    sample.swapData(converted);
  }
  m_secondCodec->onMediaSample(sample);
}

void Transcoder::onMediaSample(SAL::MediaSample& sample) {
  const aString& format = sample.getFormat();
  if (same(m_inFormat, m_outFormat)) {
    toOutput(sample);
  } else if (same(format, m_inFormat)) {
    m_firstCodec->onMediaSample(sample);
  } else if (same(format, m_midFrom)) {
    toSecondCodec(sample);
  } else if (same(format, m_outFormat)) {
    toOutput(sample);
  } else {
    SAL_LOG_WARN(getLogTranscoder, "%s(): Unknown format received '%s'", "onMediaSample", format.c_str());
  }
}

// A codec's output is never fed back into the codec that made it, even when
// its format text equals the transcoder's input format.
void Transcoder::onCodecOutput(SAL::MediaSample& sample, bool fromFirst) {
  const aString& format = sample.getFormat();
  // Tested before the output format: if the middle and output formats are equal, the first codec's
  // output must still pass through the second.
  if (fromFirst && same(format, m_midFrom)) {
    toSecondCodec(sample);
  } else if (same(format, m_outFormat)) {
    toOutput(sample);
  } else {
    SAL_LOG_WARN(getLogTranscoder, "%s(): Unknown format received '%s'", "onMediaSample", format.c_str());
  }
}

void Transcoder::setBitmapInfo(int32_t width, int32_t height, int32_t stride, int32_t format) {
  if (m_secondCodec) m_secondCodec->setBitmapInfo(width, height, stride, format);
}

void Transcoder::setExtraData(const uint8_t* data, uint32_t length) {
  // Extra data is forwarded only in pass-through, where the handler gets the very stream it
  // belongs to.
  if (!same(m_inFormat, m_outFormat)) return;
  SAL::SmartPtr<SAL::MediaSampleHandler> handler = getHandler();
  if (handler) handler->setExtraData(data, length);
}

}  // namespace SIP
