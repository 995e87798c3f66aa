#pragma once
// RCS::RcsServices: the one object through which the phone side reaches the
// RCS messaging and sharing enablers (one-to-one chat or CPM standalone
// messaging, group chat, file transfer, location share, the block list and
// end-user confirmation requests).
#include "Enablers/RCS/impl/BlockedList.h"
#include "Enablers/RCS/impl/ChatApi.h"
#include "Enablers/RCS/impl/EndUserConfirmationManagerImpl.h"
#include "Enablers/RCS/impl/FileTransferApi.h"
#include "Enablers/RCS/impl/GroupChatApi.h"
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"

namespace RCS {

// The location share enabler as the other enablers see it: the receiver of
// locations pushed in one-to-one and group chats.
class RcsLocationShare : public ChatLocationHandler, public GroupLocationHandler {
 public:
  ~RcsLocationShare() override = default;
  virtual void quit() = 0;
};

// Each getter answers a new reference to the enabler, or an empty one when
// the enabler was never made. Called on the thread of the service observer
// that owns the facade.
class RcsServices : public virtual RefCounter {
 public:
  ~RcsServices() override = default;
  virtual SAL::SmartPtr<Chat> getChat() = 0;
  virtual SAL::SmartPtr<GroupChat> getGroupChat() = 0;
  virtual SAL::SmartPtr<FileTransferManager> getFileTransfer() = 0;
  virtual SAL::SmartPtr<RcsLocationShare> getLocationShare() = 0;
  virtual SAL::SmartPtr<BlockedList> getBlockedList() = 0;
  virtual SAL::SmartPtr<EndUserConfirmationManager> getEndUserConfirmation() = 0;
  // Quits and releases every enabler.
  virtual void quit() = 0;
};

}  // namespace RCS
