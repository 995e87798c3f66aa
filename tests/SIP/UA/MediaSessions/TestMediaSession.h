#pragma once
// The media kind the media-dialog tests use: it takes any "m=" line of its
// manager's registered types, answers it on a port of a pool with the
// offered formats and the mirrored direction, offers its own line, and can
// be made to look dead to the liveness check.
#include <atomic>
#include <string>

#include "SIP/UA/MediaSessions/MediaDialog.h"
#include "SIP/UA/MediaSessions/MediaDialogManager.h"
#include "SIP/UA/MediaSessions/MediaPortPool.h"
#include "SIP/UA/MediaSessions/MediaSession.h"

namespace mediatest {

using SIP::MediaSession;
using SIP::SDPMediaDescription;
using SAL::aString;

class TestMediaSession : public MediaSession {
 public:
  TestMediaSession(SIP::MediaDialog* dialog, int32_t index, const aString& type, uint16_t port,
                   std::atomic<bool>* alive)
      : MediaSession(dialog, index), m_type(type), m_port(port), m_alive(alive) {}

  bool regenerateOffer() override { return false; }
  aString getMediaType() override { return m_type; }

  // The line we would answer an offer with.
  void answerLine(const SDPMediaDescription& offer, SDPMediaDescription& out) {
    out = SDPMediaDescription();
    out.setMediaType(offer.getMediaType().c_str());
    out.setTransport(offer.getTransport().c_str());
    if (offer.getPort() == 0) {
      out.setPort(0);
      out.m_formats = offer.m_formats;
      return;
    }
    out.setPort(m_port);
    for (const SIP::SDPFormat& format : offer.getFormats()) {
      out.m_formats.add(format);
      for (const SIP::SDPAttribute& attribute : offer.getAttributes())
        if (attribute.getPayloadType() == format.getPayloadType() && format.getPayloadType() >= 0 &&
            attribute.getName() != "rtpmap")
          out.m_attributes.add(attribute);
    }
    out.setDirection(offer.getReverseDirection());
    out.setPreconditions(offer.getPreconditions());
  }

  int32_t handleOffer(const SDPMediaDescription& offer) override {
    ++offers;
    const bool known = m_nState != STATE_NONE;
    // A change is one against the description in force.
    const bool changed = !known || !(offer == m_RemoteSDPActive);
    m_RemoteSDPOffer = offer;
    answerLine(offer, m_LocalSDPAnswer);
    if (!known) {
      setState(STATE_NEW);
      return offer.getPort() == 0 ? SIP::MEDIA_OFFER_ADD_NOT_ACCEPTABLE : SIP::MEDIA_OFFER_ADD_ACCEPTABLE;
    }
    if (offer.getPort() == 0) return m_RemoteSDPActive.getPort() == 0 ? SIP::MEDIA_OFFER_NO_CHANGE : SIP::MEDIA_OFFER_REMOVE;
    if (!changed) return SIP::MEDIA_OFFER_NO_CHANGE;
    if (rejectUpdates) return SIP::MEDIA_OFFER_UPDATE_NOT_ACCEPTABLE;
    return SIP::MEDIA_OFFER_UPDATE_ACCEPTABLE;
  }

  bool handleAnswer(const SDPMediaDescription& answer) override {
    ++answers;
    m_RemoteSDPActive = answer;
    m_LocalSDPActive = m_LocalSDPOffer;
    updateState();
    return answer.getFormatCount() > 0;
  }

  int32_t generateOffer(int32_t option) override {
    (void)option;
    if (m_nState == STATE_NONE) setState(STATE_NEW);
    if (m_LocalSDPActive.getPort() != 0) {
      m_LocalSDPOffer = m_LocalSDPActive;
      return 1;
    }
    m_LocalSDPOffer = SDPMediaDescription();
    m_LocalSDPOffer.setMediaType(m_type.c_str());
    m_LocalSDPOffer.setTransport("RTP/AVP");
    m_LocalSDPOffer.setPort(m_port);
    if (m_type == "video") {
      m_LocalSDPOffer.m_formats.add(SIP::SDPFormat(99, "H264/90000", true));
    } else {
      m_LocalSDPOffer.m_formats.add(SIP::SDPFormat(0, "PCMU/8000", true));
      m_LocalSDPOffer.m_formats.add(SIP::SDPFormat(8, "PCMA/8000", true));
    }
    m_LocalSDPOffer.addAttribute("sendrecv");
    return 1;
  }

  void teardownMedia() override {
    ++teardowns;
    m_nState = STATE_REMOVED;
  }

  bool isAlive(int32_t, int32_t) override { return !m_alive || m_alive->load(); }
  void startMedia() override { ++starts; }
  void onMuteChanged(bool, int32_t) override {}
  void onAuxiliaryFlagChanged(bool, int32_t) override {}

  int offers = 0, answers = 0, teardowns = 0, starts = 0;
  bool rejectUpdates = false;

 private:
  aString m_type;
  uint16_t m_port;
  std::atomic<bool>* m_alive;
};

// Makes test sessions for every type it is registered for, taking their
// ports from a pool; new local media get their offer at once.
class TestMaker : public SIP::MediaSessionMaker {
 public:
  TestMaker() : m_ports("40000-40100", 2) {}
  SIP::MediaSessionPtr makeMediaSession(SIP::MediaDialog* dialog, const aString& mediaType, int32_t index,
                                        const SDPMediaDescription* media, const SAL::Map<aString, aString>& attributes,
                                        bool secure) override {
    (void)attributes;
    (void)secure;
    uint16_t port = 0;
    m_ports.takePort(port);
    const aString type = media ? media->getMediaType() : mediaType;
    SIP::MediaSessionPtr session;
    session.attach(new TestMediaSession(dialog, index, type, port, &alive));
    if (!media) session->generateOffer(0);
    ++made;
    lastMade = session;
    return session;
  }
  std::atomic<bool> alive{true};
  int made = 0;
  SIP::MediaSessionPtr lastMade;  // the session made last

 private:
  SIP::MediaPortPool m_ports;
};

}  // namespace mediatest
