#pragma once
// SIP::MediaSession: the media of one m= line of a media dialog (audio,
// video, MSRP or application media). Only the type is here so far: media
// dialogs hand sessions around by smart pointer; the session's negotiation,
// transport and states come with the media sessions themselves.
#include "SAL/Containers/RefCounter.h"

namespace SIP {

class MediaSession : public virtual RefCounter {
 public:
  ~MediaSession() override = default;
};

}  // namespace SIP
