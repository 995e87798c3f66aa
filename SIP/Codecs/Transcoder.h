#pragma once
// A transcoder joins two codecs into one stage: the first takes the
// transcoder's input format, an optional chain of converters bridges the
// first codec's output format to the second codec's input format, and the
// second gives the output format. Converters come from a process-wide table
// of (from, to, creator) entries; none is registered, so a chain is found
// only when the two codecs meet on the same format.
#include <cstdint>

#include "SAL/Containers/List.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SAL/OS/Mutex.h"
#include "SIP/Codecs/Codec.h"

namespace SIP {

// One entry of the converter table; a null creator ends the table.
struct TransformationEntry {
  const char* from;
  const char* to;
  void (*create)(SAL::SmartPtr<Codec>& out);
};

// Samples enter on the caller's thread and leave on the same thread (the
// codecs hand their output back synchronously).
class Transcoder : public Codec {
 public:
  static void create(SAL::SmartPtr<Transcoder>& out, Codec* first, Codec* second);
  ~Transcoder() override;

  // Wires the chain from input to output format; false when no chain exists
  // or a codec refuses its formats.
  bool Init(const char* inputFormat, const char* outputFormat);
  bool findTransformation();

  bool init(const char* inputType, const char* outputType) override { return Init(inputType, outputType); }
  // Detaches the codecs' output handlers and drops the converters.
  bool stop() override;
  bool canProcess(SAL::MediaSample& input) override;
  // Samples are routed, never processed here.
  bool process(SAL::MediaSample& input, SAL::MediaSample& output) override;
  int32_t getFrameDuration() override { return 20; }

  void onMediaSample(SAL::MediaSample& sample) override;
  void setBitmapInfo(int32_t width, int32_t height, int32_t stride, int32_t format) override;
  void setExtraData(const uint8_t* data, uint32_t length) override;

  const aString& getMidFrom() const { return m_midFrom; }
  const aString& getMidTo() const { return m_midTo; }
  int getConverterCount() const { return m_converters.size(); }

  // The process-wide converter table (null: none, as in this system).
  static void setTransformationTable(const TransformationEntry* table);

 private:
  class Return;
  Transcoder(Codec* first, Codec* second);
  // Output of the first codec (fromFirst) or of the second.
  void onCodecOutput(SAL::MediaSample& sample, bool fromFirst);
  void toSecondCodec(SAL::MediaSample& sample);
  void toOutput(SAL::MediaSample& sample);

  SAL::SmartPtr<Codec> m_firstCodec;
  SAL::SmartPtr<Codec> m_secondCodec;
  aString m_midFrom;
  aString m_midTo;
  aString m_inFormat;
  aString m_outFormat;
  SAL::List<SAL::SmartPtr<Codec>> m_converters;
  // The codecs' way back into this object; each holds only a plain pointer,
  // so the codecs do not keep the transcoder alive.
  SAL::SmartPtr<Return> m_fromFirst;
  SAL::SmartPtr<Return> m_fromSecond;
};

}  // namespace SIP
