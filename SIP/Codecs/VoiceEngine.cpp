// No voice engine on this platform.
#include "SIP/Codecs/VoiceEngine.h"

namespace SIP {

SAL::SmartPtr<VoiceEngine> VoiceEngine::createInstance() { return SAL::SmartPtr<VoiceEngine>(); }

}  // namespace SIP
