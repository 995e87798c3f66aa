// fuzz-links: sipcodecs
// The H.264 fmtp reader and writer on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "SIP/Codecs/H264SDP.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  SIP::H264SDP r;
  SIP::H264SDP::parseFmtp(r, text.c_str());
  aString out;
  SIP::H264SDP::addToSdp(r, out);
  SIP::VideoSize s{1280, 720};
  SIP::H264SDP::getBestSendVideoSize(r, s);
  int32_t fps = 30;
  SIP::H264SDP::getBestSendFameRate(r, s, fps);
  SIP::H264SDP::stringToLevel(text.c_str());
  return 0;
}
