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
#include "Enablers/RCS/impl/RcsLocationPushXml.h"
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"

namespace RCS {

// The phone side's events of location share. Called on the thread of the
// event (the socket-queue thread for transfers and messages).
class LocationShareListener : public virtual RefCounter {
 public:
  ~LocationShareListener() override = default;
  // An incoming in-call push or pull; false rejects it.
  virtual bool onLocationPushRequest(const FileTransferRecordPtr& transfer) = 0;
  virtual bool onLocationPullRequest(const FileTransferRecordPtr& transfer) = 0;
  virtual void onLocationShareStarted(const FileTransferRecordPtr& transfer) = 0;
  virtual void onLocationShareEstablished(const FileTransferRecordPtr& transfer) = 0;
  virtual void onLocationShareProgress(const FileTransferRecordPtr& transfer, uint64_t progress) = 0;
  virtual void onLocationShareFailed(const FileTransferRecordPtr& transfer) = 0;
  virtual void onLocationShareSuccessful(const FileTransferRecordPtr& transfer) = 0;
  virtual void onLocationPushReceived(const FileTransferRecordPtr& transfer,
                                      const SAL::SmartPtr<RcsLocation>& location) = 0;
  virtual void onLocationPullReceived(const FileTransferRecordPtr& transfer,
                                      const SAL::SmartPtr<RcsLocation>& location) = 0;
  virtual void onChatLocationPushed(const SIP::Uri& sender, const SAL::SmartPtr<RcsLocation>& location,
                                    const SAL::aString& imdnMessageId) = 0;
  virtual void onGroupLocationPushed(const SAL::aString& contributionId, const SIP::Uri& sender,
                                     const SAL::SmartPtr<RcsLocation>& location) = 0;
};

// The location share enabler as the other enablers see it: the receiver of
// locations pushed in one-to-one and group chats; and the phone side's
// commands (each does nothing until an enabler implements it).
class RcsLocationShare : public ChatLocationHandler, public GroupLocationHandler {
 public:
  ~RcsLocationShare() override = default;
  virtual void quit() = 0;
  virtual void setListener(LocationShareListener* listener) { (void)listener; }
  // The location as a chat message; messageId receives its IMDN message id.
  virtual void pushLocationInChat(SAL::aString& messageId, const SIP::Uri& from, const SIP::Uri& to,
                                  const SAL::SmartPtr<RcsLocation>& location) {
    (void)messageId, (void)from, (void)to, (void)location;
  }
  // The location as an in-call file transfer; out receives the transfer.
  virtual void pushLocation(FileTransferRecordPtr& out, const SIP::Uri& from, const SIP::Uri& to,
                            const SAL::aString& label, double latitude, double longitude, double radius,
                            int32_t expires, int32_t timeOffset) {
    (void)out, (void)from, (void)to, (void)label, (void)latitude, (void)longitude, (void)radius, (void)expires,
        (void)timeOffset;
  }
  virtual void pushLocationToGroupChat(SAL::aString& messageId, const SIP::Uri& from,
                                       const SAL::aString& contributionId,
                                       const SAL::SmartPtr<RcsLocation>& location) {
    (void)messageId, (void)from, (void)contributionId, (void)location;
  }
  virtual void acceptLocationPush(const SAL::aString& sessionId) { (void)sessionId; }
  virtual void rejectLocationPush(const SAL::aString& sessionId) { (void)sessionId; }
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
