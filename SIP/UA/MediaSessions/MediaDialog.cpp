// The base of media dialogs: the operations every kind of media dialog
// shares as they stand so far.
#include "SIP/UA/MediaSessions/MediaDialog.h"

namespace SIP {

MediaDialog::MediaDialog(const DialogPtr& dialog) : m_Dialog(dialog) {}

MediaDialog::~MediaDialog() = default;

SAL::SmartPtr<MediaSession> MediaDialog::addMedia(const SAL::aString& mediaType, const Attributes& attributes) {
  return addMedia(mediaType, attributes, true);
}

void MediaDialog::setIsGroupCall(bool groupCall) {
  m_bConference = groupCall;
  if (groupCall) m_EventHeader = "Conference";
}

bool MediaDialog::isIncoming() const { return m_Dialog && m_Dialog->isIncoming(); }

}  // namespace SIP
