// The one-to-one chat service: session start mode and the chat media of a
// new outgoing dialog.
#include "Enablers/RCS/impl/ChatImpl.h"

#include "Enablers/MSRP/MSRPChatSession.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/ConfigurationStore.h"

SAL_LOG_CHANNEL(getLog, "rcs.chat")

namespace RCS {

ChatImpl::ChatImpl(SIP::MSRPDialogManager* msrpManager) : m_msrpManager(msrpManager) {}

ChatImpl::~ChatImpl() = default;

int32_t ChatImpl::getSessionStartMode() {
  if (SAL::ConfigurationStore::getInt("autAccept", 0) == 1) return 3;
  return SAL::ConfigurationStore::getInt("RCS.IM_SESSION_START", 0);
}

bool ChatImpl::addChatMedia(SIP::MSRPMediaDialog* dialog) {
  if (!dialog) return false;
  SAL::SmartPtr<SIP::MSRPChatSession> chat;
  SIP::MSRPChatSession::create(chat, dialog, 0, dialog->getMediaCount(), SIP::MSRPChatSession::Parameters(17));
  if (!chat) {
    SAL_LOG_WARN(getLog, "addChatMedia(): no chat session");
    return false;
  }
  dialog->addMediaSession(SIP::MediaSessionPtr(chat.get()));
  return true;
}

}  // namespace RCS
