#pragma once
// The platform's voice engine (audio capture, playback and voice codecs of a
// call). This platform has none: the factory answers an empty pointer.
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"

namespace SIP {

class VoiceEngine : public virtual SAL::RefCounter {
 public:
  static SAL::SmartPtr<VoiceEngine> createInstance();
};

}  // namespace SIP
