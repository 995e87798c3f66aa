// The platform's audio factories: no capture, playback or voice engine here.
#include <gtest/gtest.h>

#include "SAL/OS/Media.h"
#include "SIP/Codecs/VoiceEngine.h"

TEST(AudioFactories, AnswerEmptyPointers) {
  EXPECT_FALSE(SAL::WaveIn::createInstance());
  EXPECT_FALSE(SAL::WaveOut::createInstance());
  EXPECT_FALSE(SIP::VoiceEngine::createInstance());
}
