// The media session of an unsupported media type.
#include "SIP/UA/MediaSessions/UnknownMediaSession.h"

#include "SAL/Log/Assert.h"
#include "SIP/UA/MediaSessions/MediaDialog.h"

namespace SIP {

// Stands for a media line that is turned down: an offer is stored and answered at once with a port
// 0 line, while calls that belong to running media are reported as assertions and give false or
// zero.
UnknownMediaSession::UnknownMediaSession(MediaDialog* dialog, int32_t mediaIndex) : MediaSession(dialog, mediaIndex) {}

UnknownMediaSession::~UnknownMediaSession() = default;

MediaSessionPtr UnknownMediaSession::create(MediaDialog* dialog, int32_t mediaIndex) {
  MediaSessionPtr session;
  session.attach(new UnknownMediaSession(dialog, mediaIndex));
  return session;
}

void UnknownMediaSession::rejectedLine(const SDPMediaDescription& offer, SDPMediaDescription& out) {
  // Earlier content of out is dropped before the offer is read, so the two must be different
  // objects.
  out = SDPMediaDescription();
  out.setMediaType(offer.getMediaType().c_str());
  out.setPort(0);
  out.setTransport(offer.getTransport().c_str());
  // The formats as offered, written as their tokens: a rejected line
  // carries no rtpmap of its own.
  for (const SDPFormat& format : offer.getFormats()) {
    // Payload type 96 becomes the token "96" with type -1, so it is no longer treated as a
    // numbered format.
    aString token = format.isNumeric() ? aString(int(format.getPayloadType())) : format.getName();
    if (!token.isEmpty()) out.m_formats.add(SDPFormat(-1, token.c_str(), false));
  }
  // An m-line needs at least one format, so an offer without usable ones still gets a placeholder.
  if (out.m_formats.isEmpty()) out.m_formats.add(SDPFormat(-1, offer.isRtp() ? "0" : "*", false));
}

int32_t UnknownMediaSession::handleOffer(const SDPMediaDescription& offer) {
  m_RemoteSDPOffer = offer;
  rejectedLine(offer, m_LocalSDPAnswer);
  return 0;
}

bool UnknownMediaSession::handleAnswer(const SDPMediaDescription& answer) {
  (void)answer;
  SAL_REPORT("false");
  return false;
}

int32_t UnknownMediaSession::generateOffer(int32_t option) {
  (void)option;
  SAL_REPORT("false");
  return 0;
}

void UnknownMediaSession::teardownMedia() { SAL_REPORT("false"); }

}  // namespace SIP
