#pragma once
// The fixture of the H.264 packetising tests: "RTP.MTU" is read once per
// process, so it is set to 1240 before any packer exists; the FEC decoders
// measure the process-wide average of media packets per FEC packet, and each
// test leaves it as it found it.
#include <gtest/gtest.h>

#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Codecs/RedFec.h"

class Mtu1240 : public ::testing::Test {
 protected:
  void SetUp() override {
    SAL::ConfigurationStore::setInt("RTP.MTU", 1240);
    m_fecAverage = SIP::FecDecoder::getAverageMediaPerFec();
  }
  void TearDown() override { SIP::FecDecoder::setAverageMediaPerFec(m_fecAverage); }

 private:
  int m_fecAverage = 0;
};
