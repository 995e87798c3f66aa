// fuzz-links: siptypes
// Feeds arbitrary bytes to the SDP parser (as a whole document and as one
// media section), then exercises the lookups, copies and format operations
// on whatever was parsed.
#include <cstddef>
#include <cstdint>

#include "SAL/Containers/aString.h"
#include "SAL/Utils/TextScanner.h"
#include "SIP/Types/SDPMediaDescription.h"
#include "SIP/Types/SDPSession.h"

namespace {

void exerciseMedia(SIP::SDPMediaDescription& media) {
  (void)media.getDirection();
  (void)media.findFormatPayloadID("AMR/8000");
  (void)media.getFormatByName("H264/90000");
  SAL::Array<SIP::SDPFormat> formats;
  (void)media.getAllFormatsByFormat("PCMU/8000", formats);
  for (int i = 0; i < media.getFormatCount(); ++i) {
    const int32_t pt = media.getPayloadTypeAt(i);
    int w = 0, h = 0;
    media.getFrameSize(pt, w, h);
    SIP::SDPAttributeList list;
    media.getAttributesForFormat(pt, list);
    (void)SIP::SDPFormat::hasFmtp(list);
    (void)media.getFormatName(pt);
  }
  SIP::SDPMediaDescription copy(media);
  SIP::SDPMediaDescription answer;
  answer.copyFrom(copy);
  if (copy.getFormatCount() > 0) answer.copyFormat(copy, copy.getPayloadTypeAt(0), -1);
  (void)answer.addFormat("H264/90000", -1, "packetization-mode=1");
  answer.setDirection(copy.getReverseDirection());
  if (copy.getFormatCount() > 0) copy.removeFormat(copy.getPayloadTypeAt(0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const aString text(reinterpret_cast<const char*>(data), int(size));

  SIP::SDP sdp;
  if (sdp.Parse(text)) {
    for (int i = 0; i < sdp.getMediaCount(); ++i) {
      exerciseMedia(sdp.getMediaAt(i));
      (void)sdp.getMediaDirection(i);
      (void)sdp.getMediaAddressByPosition(i);
    }
    (void)sdp.getNextDynamicPayloadType();
    SIP::SDP copy(sdp);
    copy.hoistConnection();
    copy.propagateConnection();
    SIP::SDP session;
    session.copySessionFrom(copy);
    (void)copy.removeMediaByType("audio", 0);
  }

  // The same bytes as one media section: the first line is the "m=" text.
  SAL::TextScanner scanner(text);
  aString mLine;
  scanner.readLineOrEmpty(mLine);
  SIP::SDPMediaDescription media;
  media.Parse(mLine, scanner);
  exerciseMedia(media);
  return 0;
}
