// fuzz-links: sipcodecs
// Feeds arbitrary bytes to the compound RTCP parser and runs every reader on
// the result.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "SIP/Codecs/RTCPPacket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The cap also keeps the size well within int for the cast below.
  if (size > 65536) return 0;
  SIP::RTCPPacket packet;
  (void)packet.parse(data, int(size));
  // The parse result is not checked, so serialize and the readers below also run on whatever a
  // rejected input leaves in the packet.
  aString out;
  packet.serialize(out);
  SIP::RTCPPacket::SenderInfo info;
  (void)packet.getSenderReport(info);
  std::vector<SIP::RTCPPacket::ReportBlock> blocks;
  (void)packet.getReportBlocks(blocks);
  (void)packet.hasSenderReport();
  (void)packet.hasReportBlocks();
  (void)packet.isEmptyReceiverReport();
  (void)packet.byeContains(1);
  aString app;
  (void)packet.getAppData(app);
  (void)packet.hasFir();
  std::vector<SIP::RTCPPacket::NackItem> nacks;
  (void)packet.getNacks(0, nacks);
  (void)packet.hasPli(0);
  // The two calls below share these variables, so the second starts with what the first left
  // there.
  uint64_t bitrate = 0;
  uint32_t overhead = 0;
  (void)packet.getTmmbr(0, bitrate, overhead);
  (void)packet.getTmmbn(0, bitrate, overhead);
  SIP::RTCPPacket copy(packet);
  (void)(copy == packet);
  return 0;
}
