// The application media session: a mirrored, declined line.
#include "SIP/UA/MediaSessions/ApplicationMediaSession.h"

#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/UA/MediaSessions/MediaDialog.h"

namespace SIP {

namespace {

// What one side only sends, the other only receives. The remaining directions, such as sendrecv
// and inactive, read the same from both ends and pass through.
int32_t mirrored(int32_t direction) {
  if (direction == SDP_DIRECTION_SENDONLY) return SDP_DIRECTION_RECVONLY;
  if (direction == SDP_DIRECTION_RECVONLY) return SDP_DIRECTION_SENDONLY;
  return direction;
}

// All four attributes are removed first, so a copied line cannot end up with two directions that
// contradict each other.
void setDirection(SDPMediaDescription& media, int32_t direction) {
  media.removeAttribute("sendrecv");
  media.removeAttribute("sendonly");
  media.removeAttribute("recvonly");
  media.removeAttribute("inactive");
  media.addAttribute(SDPMediaDescription::directionToString(direction));
}

// A copy of the line with its valid formats under their own payload types.
void copyLine(const SDPMediaDescription& from, SDPMediaDescription& to) {
  to.copyFrom(from);
  to.setTransport(from.getTransport().c_str());
  // The list is emptied and refilled, so only formats with a numeric, non-negative payload type
  // get through.
  to.m_formats.removeAll();
  for (int i = 0; i < from.getFormatCount(); ++i) {
    const SDPFormat* format = from.getFormatAt(i);
    if (!format->isNumeric() || format->getPayloadType() < 0) continue;
    // When copyFormat declines, the plain format entry is added so that its payload type still
    // appears in the line.
    if (!to.copyFormat(from, format->getPayloadType(), -1)) to.m_formats.add(*format);
  }
}

}  // namespace

ApplicationMediaSession::ApplicationMediaSession(MediaDialog* dialog, int32_t mediaIndex, bool secure)
    : RTPMediaSession(dialog, mediaIndex, secure) {}

// The offer is built at once, so the session is returned with its local line already filled in.
// remote may be null.
SAL::SmartPtr<RTPMediaSession> ApplicationMediaSession::create(MediaDialog* dialog, int32_t mediaIndex,
                                                               const SDPMediaDescription* remote, bool secure) {
  SAL::SmartPtr<RTPMediaSession> session;
  session.attach(new ApplicationMediaSession(dialog, mediaIndex, secure));
  session->generateOffer(remote);
  return session;
}

void ApplicationMediaSession::mirrorInto(const SDPMediaDescription& remote) {
  // Registry and port belong to the local side and are saved before the copy can replace them.
  // With local port 5004 and a remote line on 6000, the result keeps 5004; a local port of 0 is
  // not put back.
  SDPPayloadTypeRegistry* registry = m_LocalSDPOffer.getPayloadTypeRegistry();
  const uint16_t port = m_LocalSDPOffer.getPort();
  copyLine(remote, m_LocalSDPOffer);
  if (port != 0) m_LocalSDPOffer.setPort(port);
  m_LocalSDPOffer.setPayloadTypeRegistry(registry);
  setDirection(m_LocalSDPOffer, mirrored(remote.getDirection()));
}

void ApplicationMediaSession::addLocalFormats(const SDPMediaDescription* remote) {
  if (remote) mirrorInto(*remote);
}

bool ApplicationMediaSession::generateOffer(const SDPMediaDescription* remote) {
  // The base class goes first, since mirrorInto then overwrites the line and keeps the port set by
  // that time.
  if (!RTPMediaSession::generateOffer(remote)) return false;
  if (!remote) return true;
  mirrorInto(*remote);
  return true;
}

int32_t ApplicationMediaSession::handleOffer(const SDPMediaDescription& offer) {
  m_RemoteSDPOffer = offer;
  copyLine(offer, m_LocalSDPAnswer);
  // Port 0 is how an SDP answer declines a stream. It has to be set after copyLine, which starts
  // from the offer's line.
  m_LocalSDPAnswer.setPort(0);
  setDirection(m_LocalSDPAnswer, mirrored(offer.getDirection()));
  SAL::SmartPtr<MediaDialog> dialog = getMediaDialog();
  // If the dialog is already gone, the result is the same as for any other state:
  // MEDIA_OFFER_ADD_ACCEPTABLE.
  if (dialog && dialog->getSDPState() == MediaDialog::SDPStateActiveOfferRecvd) return MEDIA_OFFER_NO_CHANGE;
  return MEDIA_OFFER_ADD_ACCEPTABLE;
}

MediaSessionPtr ApplicationMediaSessionMaker::makeMediaSession(MediaDialog* dialog, const aString& mediaType,
                                                               int32_t index, const SDPMediaDescription* media,
                                                               const SAL::Map<aString, aString>& attributes,
                                                               bool secure) {
  (void)attributes;
  if (mediaType.compareNoCase("application") != 0) return MediaSessionPtr();
  // The setting defaults to 0, so application lines get no session unless it is switched on. A
  // null result also answers any other media type.
  if (SAL::ConfigurationStore::getInt("MediaDialog.AppMedia", 0) == 0) return MediaSessionPtr();
  SAL::SmartPtr<RTPMediaSession> session = ApplicationMediaSession::create(dialog, index, media, secure);
  return MediaSessionPtr(session.get());
}

}  // namespace SIP
