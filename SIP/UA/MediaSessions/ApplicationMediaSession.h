#pragma once
// The application media session: the session of an "application" m= line
// when "MediaDialog.AppMedia" is set. It keeps the line in the negotiation
// by mirroring it, declines it in its answer with port 0 and never starts
// media. Driven like every RTP media session (RTPMediaSession.h).
#include "SIP/UA/MediaSessions/MediaDialogManager.h"
#include "SIP/UA/MediaSessions/RTPMediaSession.h"

namespace SIP {

class ApplicationMediaSession : public RTPMediaSession {
 public:
  // The session for a line (remote: the offered one, or null), its offer built.
  static SAL::SmartPtr<RTPMediaSession> create(MediaDialog* dialog, int32_t mediaIndex,
                                               const SDPMediaDescription* remote, bool secure);
  ApplicationMediaSession(MediaDialog* dialog, int32_t mediaIndex, bool secure);

  aString getMediaType() override { return aString("application"); }
  aString getMediaName() override { return aString("application"); }
  void startMedia() override {}
  void teardownMedia() override {}
  SAL::SmartPtr<RefCounter> getVideoSource() override { return SAL::SmartPtr<RefCounter>(); }
  int32_t handleOffer(const SDPMediaDescription& offer) override;
  using RTPMediaSession::generateOffer;
  bool generateOffer(const SDPMediaDescription* remote) override;
  void addLocalFormats(const SDPMediaDescription* remote) override;
  void onMuteChanged(bool muted, int32_t value) override {
    (void)muted;
    (void)value;
  }
  void onAuxiliaryFlagChanged(bool flag, int32_t value) override {
    (void)flag;
    (void)value;
  }
  SAL::SmartPtr<SAL::MediaSampleHandler> getRenderer() override { return SAL::SmartPtr<SAL::MediaSampleHandler>(); }
  void setCaptureSink(SAL::MediaSampleHandler* sink) override { (void)sink; }
  aString getRawFormat(Codec* codec, bool sending) override {
    (void)codec;
    (void)sending;
    return aString("none");
  }

 private:
  // The local offer becomes the mirror of the remote line.
  void mirrorInto(const SDPMediaDescription& remote);
};

// Makes application media sessions for a manager's "application" lines
// while "MediaDialog.AppMedia" is set (else the dialog's unknown media);
// called on the thread of the dialog's offer.
class ApplicationMediaSessionMaker : public MediaSessionMaker {
 public:
  MediaSessionPtr makeMediaSession(MediaDialog* dialog, const aString& mediaType, int32_t index,
                                   const SDPMediaDescription* media, const SAL::Map<aString, aString>& attributes,
                                   bool secure) override;
};

}  // namespace SIP
