#pragma once
// RCS::RcsServices: the one object through which the phone side reaches the
// RCS messaging and sharing enablers (one-to-one chat or CPM standalone
// messaging, group chat, file transfer, location share, the block list and
// end-user confirmation requests).
#include <cstdint>
#include <utility>

#include "Enablers/RCS/impl/BlockedList.h"
#include "Enablers/RCS/impl/ChatApi.h"
#include "Enablers/RCS/impl/EndUserConfirmationManagerImpl.h"
#include "Enablers/RCS/impl/FileTransferApi.h"
#include "Enablers/RCS/impl/GroupChatApi.h"
#include "Enablers/RCS/impl/RcsLocationPushXml.h"
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"

namespace RCS {

// The phone side's location events.
class RcsLocationListener : public virtual RefCounter {
 public:
  ~RcsLocationListener() override = default;
  // A peer offers a location file; false rejects it.
  virtual bool onLocationPushRequest(const FileTransferRecordPtr& record) = 0;
  // A peer asks for the user's location; false rejects it.
  virtual bool onLocationPullRequest(const FileTransferRecordPtr& record) = 0;
  virtual void onLocationShareStarted(const FileTransferRecordPtr& record) = 0;
  virtual void onLocationShareEstablished(const FileTransferRecordPtr& record) = 0;
  virtual void onLocationShareProgress(const FileTransferRecordPtr& record, uint64_t progress) = 0;
  virtual void onLocationShareFailed(const FileTransferRecordPtr& record) = 0;
  virtual void onLocationShareSuccessful(const FileTransferRecordPtr& record) = 0;
  virtual void onLocationPushReceived(const FileTransferRecordPtr& record, const RcsLocation& location) = 0;
  virtual void onLocationPullReceived(const FileTransferRecordPtr& record, const RcsLocation& location) = 0;
  // messageId: the IMDN id when the sender asked for a display notification,
  // else empty.
  virtual void onChatLocationPushed(const SIP::Uri& sender, const RcsLocation& location,
                                    const SAL::aString& messageId) = 0;
  virtual void onGroupLocationPushed(const SAL::aString& contributionId, const SIP::Uri& sender,
                                     const RcsLocation& location) = 0;
};

// The location share enabler: the receiver of locations pushed in
// one-to-one and group chats (as the other enablers see it), and the phone
// side's commands.
class RcsLocationShare : public ChatLocationHandler, public GroupLocationHandler {
 public:
  ~RcsLocationShare() override = default;
  virtual void quit() = 0;
  virtual void setListener(RcsLocationListener* listener) = 0;
  // position: latitude and longitude in degrees.
  virtual FileTransferRecordPtr pushLocationByFile(FileTransferRecordPtr& out, const SIP::Uri& entity,
                                                   const SIP::Uri& remote, double radius, const char* label,
                                                   std::pair<double, double> position, int64_t retentionSeconds,
                                                   const SAL::aString& callerText) = 0;
  virtual SAL::aString pushLocationByChat(SAL::aString& messageId, const SIP::Uri& entity, const SIP::Uri& remote,
                                          const RcsLocation& location) = 0;
  virtual bool canPushLocationByChat(const SIP::Uri& remote) = 0;
  virtual SAL::aString pushLocationToGroup(SAL::aString& messageId, const SIP::Uri& entity,
                                           const SAL::aString& contributionId, const RcsLocation& location) = 0;
  // unused: not read.
  virtual FileTransferRecordPtr requestLocationPull(FileTransferRecordPtr& out, const SAL::aString& unused,
                                                    const SIP::Uri& remote, const SAL::aString& callerText) = 0;
  virtual bool acceptLocationPush(const SAL::aString& sessionId) = 0;
  virtual bool acceptLocationPull(const SAL::aString& sessionId, const SIP::Uri& entity, const char* label,
                                  double radius, std::pair<double, double> position, int64_t retentionSeconds) = 0;
  virtual void rejectLocation(const SAL::aString& sessionId) = 0;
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
