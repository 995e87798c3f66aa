#pragma once
// UnknownMediaSession: the media session a dialog makes for an "m=" line of
// a type it does not support. It takes no part in the negotiation (its
// answer to an offer is 0, none of the results) and answers the line with
// the offered type, protocol and formats on port 0.
#include "SIP/UA/MediaSessions/MediaSession.h"

namespace SIP {

class UnknownMediaSession : public MediaSession {
 public:
  static MediaSessionPtr create(MediaDialog* dialog, int32_t mediaIndex);
  UnknownMediaSession(MediaDialog* dialog, int32_t mediaIndex);
  ~UnknownMediaSession() override;

  bool regenerateOffer() override { return false; }
  aString getMediaType() override { return aString("unknown"); }
  int32_t handleOffer(const SDPMediaDescription& offer) override;
  bool handleAnswer(const SDPMediaDescription& answer) override;
  int32_t generateOffer(int32_t option) override;
  void teardownMedia() override;
  void onMuteChanged(bool muted, int32_t value) override {
    (void)muted;
    (void)value;
  }
  void onAuxiliaryFlagChanged(bool flag, int32_t value) override {
    (void)flag;
    (void)value;
  }

  // The answer to an m-line nobody takes: its type, protocol and formats on
  // port 0, without attributes (RFC 3264 section 6).
  static void rejectedLine(const SDPMediaDescription& offer, SDPMediaDescription& out);

 private:
  SAL::SmartPtr<RefCounter> m_Unused;
};

}  // namespace SIP
