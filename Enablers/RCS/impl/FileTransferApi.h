#pragma once
// The file-transfer vocabulary: transfer types, states and failure reasons,
// RCS::FileTransferRecord (one transfer), RCS::FileTransferListener (the
// phone side's events) and RCS::FileTransferManager (the phone side's
// commands). The manager itself is RCS::FileTransferManagerImpl.
//
// Threads: the listener is called on the thread of the event that caused
// the report (the socket-queue thread for SIP and MSRP events, the timer
// thread for timers, the caller's thread for commands).
#include <cstdint>

#include "SAL/Containers/Array.h"
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SIP/Types/Uri.h"

namespace RCS {

class FileTransferRecord;
typedef SAL::SmartPtr<FileTransferRecord> FileTransferRecordPtr;

enum FileTransferType : int32_t {
  FileTransferTypeNormal = 0,
  FileTransferTypeImageShare = 1,
  FileTransferTypeLocationPush = 2,
  FileTransferTypePull = 3,
  FileTransferTypeLocationPull = 4,
};

enum FileTransferState : int32_t {
  FileTransferIdle = 0,
  FileTransferQueued = 1,
  FileTransferPending = 2,
  FileTransferActive = 3,
  FileTransferSuccessful = 4,
  FileTransferFailed = 5,
  FileTransferAccepting = 7,
  FileTransferDeferred = 8,
  FileTransferSuccessfulNotRecv = 9,
};

// Failure reasons given with onFTFailed (others come from the HTTP side and
// are passed through).
enum FileTransferFailReason : int32_t {
  FailNone = 0,
  FailRemoteCanceled = 1,
  FailLocalCanceled = 2,
  FailRejected = 3,
  FailLocalDeclined = 4,
  FailRemoteEnded = 5,
  FailLocalInterrupted = 6,
  FailError = 8,
  FailDownload = 9,
  FailBlocked = 10,
  FailTimeout = 11,
  FailNotRegistered = 14,
  FailNotAvailable = 17,
  FailNoChatService = 18,
  FailGroupRefused = 19,
};

// The phone side's events. Every call passes the record.
class FileTransferListener : public virtual RefCounter {
 public:
  ~FileTransferListener() override = default;
  // false declines the offer.
  virtual bool onIncomingFT(const FileTransferRecordPtr& record) = 0;
  virtual bool onIncomingGroupFT(const FileTransferRecordPtr& record) = 0;
  virtual void onFTStart(const FileTransferRecordPtr& record) = 0;
  virtual void onFTStartDeferred(const FileTransferRecordPtr& record) = 0;
  virtual void onFTEstablished(const FileTransferRecordPtr& record) = 0;
  virtual void onFTProgress(const FileTransferRecordPtr& record, uint64_t bytes) = 0;
  virtual void onFTSuccessful(const FileTransferRecordPtr& record) = 0;
  virtual void onFTFailed(const FileTransferRecordPtr& record, int32_t reason) = 0;
  virtual void onFTDeferredAvailable(const FileTransferRecordPtr& record) = 0;
  virtual void onThumbLoaded(const FileTransferRecordPtr& record) = 0;
  virtual void onThumbLoadFailed(const FileTransferRecordPtr& record) = 0;
  // A pull of a file or of this side's location; false declines it.
  virtual bool onIncomingFTPull(const FileTransferRecordPtr& record) = 0;
};

// The phone side's commands. A session id argument may also be a Call-ID or
// a file-transfer-id.
class FileTransferManager : public virtual RefCounter {
 public:
  ~FileTransferManager() override = default;
  virtual void setListener(FileTransferListener* listener) = 0;
  // addFile, then the new record's session id; answers its state (-1 when
  // no record was made).
  virtual int32_t transferFile(FileTransferRecordPtr& out, const SAL::aString& path, const SIP::Uri& remote,
                               int32_t type, const SAL::aString& thumbnail, const SAL::aString& callerText,
                               bool takeSessionId, SAL::aString& sessionId) = 0;
  virtual void addFile(FileTransferRecordPtr& out, const SAL::aString& path, const SIP::Uri& remote, int32_t type,
                       const SAL::aString& thumbnail, const SAL::aString& callerText, bool takeSessionId) = 0;
  virtual bool acceptTransfer(const SAL::aString& sessionId, const SAL::aString& destination) = 0;
  virtual bool fetchDeferredFile(const SAL::aString& sessionId, const SIP::Uri& remote,
                                 const SAL::aString& destination, const SIP::Uri& url,
                                 const SAL::aString& imdnMessageId, bool retry) = 0;
  virtual bool diskSpaceCheck(const SAL::aString& sessionId, const SAL::aString& folder, bool hangUp) = 0;
  virtual void rejectTransfer(const SAL::aString& sessionId) = 0;
  virtual void hangupTransfer(const SAL::aString& sessionId) = 0;
  virtual int32_t getTransferIds(SAL::Array<SAL::aString>& out) = 0;
  virtual FileTransferRecordPtr getTransfer(const SAL::aString& id) = 0;
  virtual void quit() = 0;
  virtual bool isFtHttpAvailable() = 0;
  virtual bool isMsrpGroupFtEnabled() = 0;
  virtual void setListener(FileTransferListener* listener, int32_t type) = 0;
  virtual FileTransferRecordPtr addFile(const FileTransferRecordPtr& record) = 0;
  virtual bool canSendFile() = 0;
  // Whether a failed transfer can be resumed under its session id.
  virtual bool canResume(const SAL::aString& sessionId) {
    (void)sessionId;
    return false;
  }
  // A failed transfer again under its session id (none when it cannot be).
  // (The default, none, is defined with the record.)
  virtual FileTransferRecordPtr resumeFileTransfer(const SAL::aString& sessionId, const SAL::aString& thumbnail);
  // A file into a group chat; the new transfer's session id, "" when it
  // cannot go (a manager without group files sends none).
  virtual SAL::aString sendGroupFile(const SAL::aString& contributionId, const SAL::aString& filePath,
                                     const SAL::aString& thumbnail) {
    (void)contributionId;
    (void)filePath;
    (void)thumbnail;
    return SAL::aString();
  }
};

}  // namespace RCS
