#pragma once
// A source of media that arrives already compressed (a clip shared as it
// is, an encoding camera of the application): the media sessions give it
// the packer of a format or media name as its sink, and ask it for key
// frames. Sinks are set on the session's threads; the source delivers on
// its own.
#include "SAL/Containers/SmartPtr.h"
#include "SAL/OS/MediaSampleHandler.h"

namespace SIP {

class CompressedMediaSource : public virtual SAL::RefCounter {
 public:
  // The sink of a format name ("H264/90000", or a raw picture format for a
  // preview) or of a media name ("video"); none removes it.
  virtual void setSink(const char* name, SAL::MediaSampleHandler* sink) = 0;
  // The next picture becomes a key frame.
  virtual void requestKeyFrame() = 0;
};

}  // namespace SIP
