#pragma once
// RCS::FileTransferManagerImpl: the file-transfer enabler. It sends and
// receives files, images shared in a call and location documents over MSRP
// inside INVITE dialogs, one RCS::FileTransferRecord per transfer, at most
// one outgoing transfer per queue class at a time, and reports every event
// to the listener of the record's type (else the default listener).
//
// Received files are stored new in the temporary folder ("local/Temp/"):
// the offered name reduced to a plain name (the session id when nothing is
// left), at most 255 bytes with its extension kept, "1", "2"... in front
// while the name is taken, created 0600 without following a link. A
// destination given by the phone side must lie under the data root.
//
// Failed MSRP transfers (for a later resume) and deferred ones are kept in
// "filetransfer.db3" in the private local folder (0600, write-ahead
// journal, bound parameters only, sizes and offsets as whole 64-bit values).
//
// Seams for what lands with other work: the HTTP work of a record (FtHttpWork: uploads and downloads; none until
// FT over HTTP exists, so FT over HTTP counts as unavailable), the group
// chat service (kept from attach but not asked yet: group transfers go over
// MSRP only when "RCS.FileTransfer.MsrpGc" allows it, else they fail with
// reason 19).
//
// Threads: commands on the phone side's threads, dialog and MSRP events on
// the socket-queue thread, timers on the client's (or stack's) timer
// thread. m_lock (recursive) guards the list of records and the active
// slots; startNextQueued keeps it while it sends the INVITE of the record it
// starts (and makes that record's reports under it). Other listener calls
// are made without it. A record's fields are written by the thread that
// drives it at the time (the phone side's command, its dialog's events, a
// timer) and read by any: its texts, URIs and references to its dialogs and
// file session are guarded by the record's own lock (taken after m_lock;
// under it the record only reads its dialog and sets up its file session,
// it never ends a dialog or calls a listener), its numbers and flags are
// atomic.
//
// Log channels "rcs.filetransfer" and "rcs.filetransferrec".
#include <atomic>

class TiXmlElement;
#include <cstdint>
#include <string>

#include "Enablers/Client/impl/CapabilityManagers.h"
#include "Enablers/Client/impl/SIPClient.h"
#include "Enablers/MSRP/MSRPDialogManager.h"
#include "Enablers/MSRP/MSRPFileSession.h"
#include "Enablers/MSRP/MSRPMediaDialog.h"
#include "Enablers/RCS/impl/BlockedList.h"
#include "Enablers/RCS/impl/ChatApi.h"
#include "Enablers/RCS/impl/FileTransferApi.h"
#include "Enablers/RCS/impl/FtHttpApi.h"
#include "Enablers/RCS/impl/GroupChatApi.h"
#include "SAL/Containers/List.h"
#include "SAL/Containers/Map.h"
#include "SAL/OS/Mutex.h"
#include "SAL/OS/Time.h"
#include "SAL/OS/TimerManager.h"
#include "SAL/Utils/Database.h"
#include "SAL/Utils/RateMeter.h"
#include "SIP/Protocols/HTTPTransport.h"
#include "SIP/Stack/SIPStack.h"
#include "SIP/UA/MediaSessions/MediaDialog.h"
#include "SIP/UA/MediaSessions/MediaSessionTracker.h"

namespace RCS {

class RcsServicesImpl;

// An HTTP upload or download of a record (FT over HTTP). Called on the
// thread of the event that ends or changes the record.
class FtHttpWork : public virtual RefCounter {
 public:
  ~FtHttpWork() override = default;
  virtual void quit() = 0;
  virtual void abort() { quit(); }
  virtual void onClientState(int32_t state) { (void)state; }
  virtual int32_t getState() { return 0; }
};

class FileTransferRecord : public virtual RefCounter {
 public:
  FileTransferRecord(const SAL::aString& sessionId, int32_t type, const SAL::aString& path, const SIP::Uri& remote,
                     const SAL::aString& contentType, const SAL::aString& callerText);
  ~FileTransferRecord() override;

  virtual int32_t getType() const { return m_type; }
  virtual SIP::Uri getRemoteUri() const {
    SAL::MutexLock lock(m_fieldsLock);
    return m_remote;
  }
  virtual SAL::aString getRemoteUser() const;
  virtual SAL::aString getFilePath() const;
  virtual SAL::aString getFileName() const;
  virtual SAL::aString getSessionId() const { return m_sessionId; }
  virtual uint64_t getFileSize() const { return m_fileSize.load(); }
  virtual uint64_t getTransferred() const { return m_transferred.load(); }
  virtual bool isIncoming() const { return m_incoming.load(); }
  virtual bool isStoreAndForward() const { return m_storeAndForward.load(); }
  virtual SAL::aString getImdnMessageId() const {
    SAL::MutexLock lock(m_fieldsLock);
    return m_imdnMessageId;
  }
  virtual SIP::Uri getExternalUrl() const {
    SAL::MutexLock lock(m_fieldsLock);
    return m_externalUrl;
  }
  virtual int32_t getState() const { return m_state.load(); }
  virtual int32_t getFailReason() const { return m_failReason.load(); }
  virtual SAL::SmartPtr<SIP::MediaDialog> getDialog() const {
    SAL::MutexLock lock(m_fieldsLock);
    return m_dialog;
  }
  virtual void setContributionId(const SAL::aString& id) {
    SAL::MutexLock lock(m_fieldsLock);
    m_contributionId = id;
  }
  virtual SAL::aString getContributionId() const {
    SAL::MutexLock lock(m_fieldsLock);
    return m_contributionId;
  }
  virtual SAL::aString getThumbnail() const {
    SAL::MutexLock lock(m_fieldsLock);
    return m_thumbnail;
  }
  virtual bool hasThumbnailDownload() const { return bool(getWork(WorkThumbnail)); }
  virtual SAL::aString getContentType() const { return m_contentType; }
  virtual SAL::aString getUserText() const { return m_callerText; }
  // Rate in bytes per second and seconds left (0 and -1 without a rate).
  virtual void getRateAndEta(int32_t& rate, int64_t& eta) const;
  virtual bool isSendingSide() const { return m_direction == 1; }
  virtual bool isReceivingSide() const { return m_direction == 2; }
  virtual bool isPull() const { return m_pull; }
  virtual bool isGroup() const { return m_group; }
  virtual SAL::aString getDateTime() const {
    SAL::MutexLock lock(m_fieldsLock);
    return m_dateTime;
  }
  virtual SAL::SmartPtr<SIP::MSRPFileSession> getFileSession() const {
    SAL::MutexLock lock(m_fieldsLock);
    return m_session;
  }
  virtual int32_t getDownloadState() const {
    SAL::SmartPtr<FtHttpWork> download = getWork(WorkDownload);
    return download ? download->getState() : 0;
  }

  void setFileTransferIdForResume(const SAL::aString& id);
  void setCallId(const SAL::aString& id);
  SAL::aString getCallId() const {
    SAL::MutexLock lock(m_fieldsLock);
    return m_callId;
  }
  SAL::aString getFileTransferId() const {
    SAL::MutexLock lock(m_fieldsLock);
    return m_fileTransferId;
  }
  // Binds the record to a dialog and its file session (invite: the INVITE
  // of an incoming dialog, for its thumbnail and extra parts).
  void setDlg(SIP::MediaDialog* dialog, SIP::MSRPFileSession* session, const SIP::MessagePtr& invite);
  void generateImdn();
  void cancelAndSwap(const SAL::aString& callId);
  void StandfwFailed();
  void setProgress(uint64_t bytes);
  // The file's sha-1 as the file-selector carries it: the stored one, else
  // computed from the file for this side's file.
  SAL::aString fileHash();
  void setResumeFrom(uint64_t offset) { m_resumeFrom = offset; }
  // A resumed transfer starts at offset of a file of size bytes.
  void setResumeFrom(uint64_t offset, uint64_t size);
  uint64_t getResumeFrom() const { return m_resumeFrom; }
  void onClientState(int32_t state);

  void setThumbnail(const SAL::aString& bytes, const SAL::aString& type) { setThumbnailData(bytes, type); }
  SAL::aString getThumbnailType() const {
    SAL::MutexLock lock(m_fieldsLock);
    return m_thumbnailType;
  }
  void setFilePath(const SAL::aString& path) {
    SAL::MutexLock lock(m_fieldsLock);
    m_filePath = path;
  }
  void setImdnMessageId(const SAL::aString& id) {
    SAL::MutexLock lock(m_fieldsLock);
    m_imdnMessageId = id;
  }
  void setStoreAndForward(bool value) { m_storeAndForward = value; }
  void setFileSize(uint64_t size) { m_fileSize = size; }
  void setFileHash(const SAL::aString& hash) {
    SAL::MutexLock lock(m_fieldsLock);
    m_fileHash = hash;
  }
  void setExpiry(int64_t ms) { m_expiry = ms; }
  int64_t getExpiry() const { return m_expiry; }
  void setSenderInstance(const SAL::aString& instance) {
    SAL::MutexLock lock(m_fieldsLock);
    m_senderInstance = instance;
  }
  SAL::aString getSenderInstance() const {
    SAL::MutexLock lock(m_fieldsLock);
    return m_senderInstance;
  }
  void setDateTime(const SAL::aString& text) {
    SAL::MutexLock lock(m_fieldsLock);
    m_dateTime = text;
  }
  void setExternalUrl(const SIP::Uri& url) {
    SAL::MutexLock lock(m_fieldsLock);
    m_externalUrl = url;
  }
  void setOtherDialog(SIP::MediaDialog* dialog) {
    SAL::MutexLock lock(m_fieldsLock);
    m_otherDialog = dialog;
  }
  SAL::SmartPtr<SIP::MediaDialog> getOtherDialog() const {
    SAL::MutexLock lock(m_fieldsLock);
    return m_otherDialog;
  }
  void setState(int32_t state) { m_state = state; }
  // Moves the transfer to active unless it has already ended: its last bytes
  // can arrive, and end it, before its dialog is reported established.
  bool activateUnlessEnded() {
    int32_t state = m_state.load();
    do {
      if (state == FileTransferSuccessful || state == FileTransferFailed) return false;
    } while (!m_state.compare_exchange_weak(state, FileTransferActive));
    return true;
  }
  // Ends the transfer (successful or failed) unless it has already ended:
  // a cancel on the phone side's thread can meet the last chunk or the end
  // of the dialog on the socket-queue thread, and only the first of them
  // ends it and reports. `previous` gets the state it ended from.
  bool endUnlessEnded(int32_t end, int32_t* previous = nullptr) {
    int32_t state = m_state.load();
    do {
      if (state == FileTransferSuccessful || state == FileTransferFailed) return false;
    } while (!m_state.compare_exchange_weak(state, end));
    if (previous) *previous = state;
    return true;
  }
  void setFailReason(int32_t reason) { m_failReason = reason; }
  void setGroup(bool group) { m_group = group; }
  void setIncoming(bool incoming) { m_incoming = incoming; }
  void setDirection(int32_t direction) { m_direction = direction; }
  int32_t getDirection() const { return m_direction; }
  void setRemoteUri(const SIP::Uri& uri) {
    SAL::MutexLock lock(m_fieldsLock);
    m_remote = uri;
  }
  void setRemoteCaps(uint32_t caps) { m_remoteCaps = caps; }
  uint32_t getRemoteCaps() const { return m_remoteCaps; }
  void setStartTime(int64_t ms) { m_startTime = ms; }
  int64_t getStartTime() const { return m_startTime; }
  int32_t& retry403Count() { return m_retry403; }
  SAL::TimerToken& expiryTimer() { return m_expiryTimer; }
  int64_t& lastReportMs() { return m_lastReportMs; }
  void dropDialogs();

  // The HTTP work of the record (FT over HTTP): written by the manager's
  // callers and by the work itself when it ends, so kept under m_workLock.
  enum WorkKind { WorkDownload = 0, WorkThumbnail = 1, WorkUpload = 2 };
  SAL::SmartPtr<FtHttpWork> getWork(WorkKind kind) const;
  void setWork(WorkKind kind, FtHttpWork* work);
  // Takes the work out of the record (null when there is none).
  SAL::SmartPtr<FtHttpWork> takeWork(WorkKind kind);
  // Clears the slot only while it still holds that work.
  void clearWork(WorkKind kind, FtHttpWork* work);
  void setUploadCompletionTime(int64_t ms) { m_uploadCompletionTime = ms; }
  int64_t getUploadCompletionTime() const { return m_uploadCompletionTime.load(); }
  void setThumbnailData(const SAL::aString& bytes, const SAL::aString& type) {
    SAL::MutexLock lock(m_fieldsLock);
    m_thumbnail = bytes;
    m_thumbnailType = type;
  }

 private:
  // fileHash with the record's lock held.
  SAL::aString fileHashLocked() SAL_REQUIRES(m_fieldsLock);

  mutable SAL::Mutex m_workLock;
  SAL::SmartPtr<FtHttpWork> m_work[3] SAL_GUARDED_BY(m_workLock);
  std::atomic<int64_t> m_uploadCompletionTime{0};
  mutable SAL::Mutex m_fieldsLock;
  int64_t m_lastReportMs = 0;
  SAL::aString m_thumbnail SAL_GUARDED_BY(m_fieldsLock);
  SAL::aString m_thumbnailType SAL_GUARDED_BY(m_fieldsLock);
  SAL::aString m_fileTransferId SAL_GUARDED_BY(m_fieldsLock);
  SAL::aString m_senderInstance SAL_GUARDED_BY(m_fieldsLock);
  std::atomic<int64_t> m_startTime{0};
  std::atomic<int64_t> m_expiry{-1};
  SAL::TimerToken m_expiryTimer{"EXPIRY", true};
  std::atomic<int32_t> m_direction{0};
  int32_t m_retry403 = 0;
  SAL::SmartPtr<SIP::MediaDialog> m_dialog SAL_GUARDED_BY(m_fieldsLock);
  SAL::SmartPtr<SIP::MediaDialog> m_otherDialog SAL_GUARDED_BY(m_fieldsLock);
  SAL::SmartPtr<SIP::MSRPFileSession> m_session SAL_GUARDED_BY(m_fieldsLock);
  SAL::aString m_sessionId;
  SAL::aString m_callId SAL_GUARDED_BY(m_fieldsLock);
  SAL::aString m_filePath SAL_GUARDED_BY(m_fieldsLock);
  SIP::Uri m_remote SAL_GUARDED_BY(m_fieldsLock);
  std::atomic<int32_t> m_state{FileTransferQueued};
  std::atomic<int32_t> m_failReason{0};
  std::atomic<bool> m_incoming{false};
  std::atomic<bool> m_storeAndForward{false};
  std::atomic<uint64_t> m_transferred{0};
  std::atomic<uint64_t> m_fileSize{0};
  int32_t m_type = 0;
  SAL::SlidingWindow m_rateWindow;
  std::atomic<float> m_rate{0};
  SAL::aString m_contributionId SAL_GUARDED_BY(m_fieldsLock);
  SAL::aString m_contentType;
  SAL::aString m_callerText;
  SAL::aString m_imdnMessageId SAL_GUARDED_BY(m_fieldsLock);
  std::atomic<uint32_t> m_remoteCaps{0};
  std::atomic<uint64_t> m_resumeFrom{0};
  SIP::Uri m_externalUrl SAL_GUARDED_BY(m_fieldsLock);
  bool m_pull = false;
  SAL::aString m_fileHash SAL_GUARDED_BY(m_fieldsLock);
  std::atomic<bool> m_group{false};
  SAL::aString m_dateTime SAL_GUARDED_BY(m_fieldsLock);
};

class FileTransferManagerImpl : public FileTransferManager,
                                public SIP::MediaDialogHandler,
                                public SIP::MediaDialogListener,
                                public SIP::MediaSessionHandler,
                                public SIP::MSRPHandler,
                                public SIP::MediaSessionEventListener,
                                public SAL::TimerHandler,
                                public SIP::ClientStateListener,
                                public FtChatMessageHandler,
                                public FtHttpUploadListener,
                                public FtHttpDownloadListener {
 public:
  // Capability bits of a peer's mask read here.
  static constexpr uint32_t kCapFtMsrp = 0x20;
  static constexpr uint32_t kCapFileIcon = 0x40000;
  static constexpr uint32_t kCapInlineThumb = 0x80000;
  static constexpr uint32_t kCapStoreAndForward = 0x100000;
  static constexpr uint32_t kCapFtHttp = 0x800000;
  static constexpr int kMaxInlineThumb = 2048;
  static constexpr int64_t kLateCancelMs = 170000;
  static constexpr uint32_t kCleanupMs = 15000;
  static constexpr uint32_t kProgressMs = 500;
  static constexpr size_t kMaxStoredName = 255;

  // The manager (stored into out before it registers itself) on the MSRP
  // dialog manager, with the block list and the one-to-one chat service.
  // stack: only where there is no client (tests): its timer manager and
  // identity stand in for the client's, and the client counts as absent.
  static void create(SAL::SmartPtr<FileTransferManagerImpl>& out, SIP::MSRPDialogManager* msrpManager,
                     BlockedList* blockedList, Chat* chat, SIP::SIPStack* stack = nullptr);
  ~FileTransferManagerImpl() override;

  // Takes the facade's group chat and client (its timer manager, state,
  // HTTP transport and capabilities) once every service exists.
  void attach(RcsServicesImpl* services);
  // Without a client: where peers' capability masks come from.
  void setCapabilities(RcseCapabilities* capabilities);

  // ---- RCS::FileTransferManager ----
  void setListener(FileTransferListener* listener) override;
  int32_t transferFile(FileTransferRecordPtr& out, const SAL::aString& path, const SIP::Uri& remote, int32_t type,
                       const SAL::aString& thumbnail, const SAL::aString& callerText, bool takeSessionId,
                       SAL::aString& sessionId) override;
  void addFile(FileTransferRecordPtr& out, const SAL::aString& path, const SIP::Uri& remote, int32_t type,
               const SAL::aString& thumbnail, const SAL::aString& callerText, bool takeSessionId) override;
  bool acceptTransfer(const SAL::aString& sessionId, const SAL::aString& destination) override;
  bool fetchDeferredFile(const SAL::aString& sessionId, const SIP::Uri& remote, const SAL::aString& destination,
                         const SIP::Uri& url, const SAL::aString& imdnMessageId, bool retry) override;
  bool diskSpaceCheck(const SAL::aString& sessionId, const SAL::aString& folder, bool hangUp) override;
  void rejectTransfer(const SAL::aString& sessionId) override;
  void hangupTransfer(const SAL::aString& sessionId) override;
  int32_t getTransferIds(SAL::Array<SAL::aString>& out) override;
  FileTransferRecordPtr getTransfer(const SAL::aString& id) override;
  void quit() override;
  bool isFtHttpAvailable() override { return m_ftHttpAvailable; }
  bool isMsrpGroupFtEnabled() override;
  void setListener(FileTransferListener* listener, int32_t type) override;
  FileTransferRecordPtr addFile(const FileTransferRecordPtr& record) override;
  bool canSendFile() override;

  void createFileTransfer(FileTransferRecordPtr& out, const SAL::aString& path, const SIP::Uri& remote, int32_t type,
                          const SAL::aString& thumbnail);
  void queueFileTransfer(const FileTransferRecordPtr& record);
  bool retryDeferredDownload(const SAL::aString& sessionId);
  // Fetches a file from the network's store over HTTP (false until FT over
  // HTTP exists, after the checks that need no HTTP).
  bool downloadDeferredFile(const SAL::aString& sessionId, const SIP::Uri& remote, const SAL::aString& destination,
                            const SIP::Uri& url, const SAL::aString& imdnMessageId, bool retry);
  bool hangupTransferInternal(const SAL::aString& sessionId, int32_t reason);
  // Starts the HTTP upload of an outgoing record (always true).
  virtual bool uploadWithHttp(const FileTransferRecordPtr& record);

  // ---- file transfer over HTTP (FtHttpManager.cpp) ----
  // One file-info element of a file-info document.
  struct FtHttpDescriptor {
    SIP::HttpUri url;
    SAL::aString contentType;
    SAL::aString fileName;
    uint64_t size = 0;
    int64_t until = 0;
    bool validUrl() const;
  };
  static bool parseFsfFile(const TiXmlElement* element, FtHttpDescriptor& out, int64_t now);
  // The request options of an FT-over-HTTP request
  // ("SSLSocket.VerifyCertificate.FTHTTP": 0 off, 1 forced).
  static void setFtHttpCertificateFlag(SIP::HTTPMessage& request);
  void configureStandFw();
  // A file to a group chat: over MSRP to its conference when
  // "RCS.FileTransfer.MsrpGc" allows it, else over HTTP; the new session id,
  // "" when it cannot go.
  SAL::aString sendGroupFile(const SAL::aString& contributionId, const SAL::aString& filePath,
                             const SAL::aString& thumbnail) override;
  // downloadDeferredFile after its checks.
  bool startDeferredDownload(const SAL::aString& sessionId, const SIP::Uri& remote, const SAL::aString& destination,
                             const SIP::Uri& url, const SAL::aString& imdnMessageId, bool retry);
  // A destination from the phone side under the data root ("" when not).
  static SAL::aString destinationUnderDataRoot(const SAL::aString& destination);
  // The HTTP transport of downloads: the client's, else one of the
  // manager's own on the stack's timer manager.
  SAL::SmartPtr<SIP::HTTPTransport> getHTTPTransport();
  // Arms a record's "EXPIRY" for its link: expiry - now, at least 10 s, and
  // at most 10,000,000 ms at a time (re-armed until the link has expired).
  void armExpiryTimer(const FileTransferRecordPtr& record);
  void doFtHttpCleanup();
  // ---- RCS::FtChatMessageHandler ----
  void handleFtChatMessage(const SIP::Uri& remote, const SAL::aString& sipInstance, const SIP::CPIMMessage& cpim,
                           const SIP::SimpleMessage& message, const SAL::aString& contributionId) override;
  void onReceivedImdn(const SIP::Uri& remote, const SAL::aString& messageId, uint32_t disposition) override;
  // ---- RCS::FtHttpUploadListener ----
  void onUploadFailed(const SAL::aString& transferId, int32_t code) override;
  void onUploadStart(const SAL::aString& transferId) override;
  void onUploadProgress(const SAL::aString& transferId, uint64_t bytes, uint64_t size) override;
  void onUploadCompleted(const SAL::aString& transferId) override;
  // ---- RCS::FtHttpDownloadListener ----
  void onDownloadCompleted(const SAL::aString& transferId) override;
  static constexpr uint32_t kMaxExpiryStepMs = 10000000;
  static constexpr uint32_t kMinExpiryMs = 10000;

  // ---- resume and pull ----
  // A failed MSRP transfer again under its session id (none when it cannot
  // be resumed).
  FileTransferRecordPtr resumeFileTransfer(const SAL::aString& sessionId, const SAL::aString& thumbnail) override;
  bool canResume(const SAL::aString& sessionId) override;
  // A pull (type 3 or 4) of a file of the peer into savePath.
  FileTransferRecordPtr requestFile(const SAL::aString& fileName, const SAL::aString& savePath, const SIP::Uri& remote,
                                    int32_t type, const SAL::aString& callerText);

  // ---- the INVITE side ----
  bool sendFileInvite(const FileTransferRecordPtr& record);
  bool canSendDeferred(const FileTransferRecordPtr& record);
  FileTransferRecordPtr startNextQueued(int32_t type);
  int32_t getQueuedCount(int32_t type);
  // A free name in the temporary folder for an offered name, created there
  // (0600, never through a link); "" when none can be made.
  SAL::aString makeTempDestination(const SAL::aString& offeredName, const SAL::aString& sessionId);
  // The sender of an incoming INVITE: Referred-By only when the network's
  // store-and-forward or deferred function asserts the INVITE, else the
  // asserted identity, else the dialog's remote.
  SIP::Uri incomingRemote(SIP::MediaDialog* dialog, const SIP::MessagePtr& invite);

  // ---- SIP::MediaDialogHandler ----
  bool onDialogStart(SIP::MediaDialog* dialog, SIP::MessagePtr& request) override;
  // ---- SIP::MediaDialogListener ----
  void onDialogEstablished(SIP::MediaDialog* dialog) override;
  void onDialogEnded(SIP::MediaDialog* dialog, int32_t endReason, int32_t code, SIP::MessagePtr& message) override;
  void onMediaUpdate(SIP::MediaDialog* dialog, SIP::MediaUpdate& update) override;
  // ---- SIP::MSRPHandler ----
  void onMSRPSendProgress(SIP::MSRPMediaSession* session, const SAL::aString& messageId, uint64_t sent,
                          uint64_t total) override;
  void onMSRPSendComplete(SIP::MSRPMediaSession* session, const SAL::aString& messageId,
                          const SAL::aString& fileName, uint64_t size) override;
  void onMSRPReceiveProgress(SIP::MSRPMediaSession* session, const SAL::aString& messageId, uint64_t received,
                             uint64_t total) override;
  void onMSRPReceiveComplete(SIP::MSRPMediaSession* session, const SAL::aString& messageId, const SAL::aString& text,
                             const SAL::aString& fileName, const SAL::aString& path) override;
  void onMSRPTransferAborted(SIP::MSRPMediaSession* session, const SAL::aString& messageId,
                             int32_t reason) override;
  // ---- SIP::MediaSessionEventListener ----
  void onMediaSessionEvent(const SIP::MediaSessionEvent& event) override;
  // ---- SAL::TimerHandler ----
  void onTimer(uint64_t timerId, void* arg, const SAL::aString& timerName) override;
  // ---- SIP::ClientStateListener ----
  void onClientStateChange(int32_t oldState, int32_t newState) override;

  void retryFileTransfer(const FileTransferRecordPtr& record, bool registered);

  // ---- the database ("filetransfer.db3") ----
  static constexpr int32_t kSchemaVersion = 7;
  static constexpr int64_t kMaxRowAgeMs = 1209600000;  // 14 days
  enum LoadResult : int32_t { LoadNotFound = 256, LoadFileGone = 257, LoadFileChanged = 258, LoadFound = 259 };
  struct FailedTransfer {
    SAL::aString sessionId;
    SAL::aString fileTransferId;
    SIP::Uri remote;
    SAL::aString filePath;
    SAL::aString fileHash;
    SAL::aString localHash;
    uint64_t progress = 0;
    uint64_t size = 0;
    bool incoming = false;
  };
  SAL::aString databasePath();
  void persistFailedFileTransfer(const FileTransferRecordPtr& record);
  int32_t loadFailedFileTransfer(const SAL::aString& id, bool byFileTransferId, FailedTransfer& out);
  void storeDeferredFt(const FileTransferRecordPtr& record);
  void removeDeferredFt(const FileTransferRecordPtr& record, uint32_t flags);
  void removePersistedFt(const SAL::aString& sessionId);
  void loadPersistentFileTransfers();
  SAL::Array<FileTransferRecordPtr> getFailedTransfers();
  void setCleanupTimer();
  // Removes ended records (the clean-up timer).
  void doCleanup();
  // The listener of a record's type, else the default one.
  SAL::SmartPtr<FileTransferListener> listenerFor(int32_t type);
  SAL::SmartPtr<SAL::TimerManager> getTimerManager();
  int getRecordCount();

 private:
  FileTransferManagerImpl(SAL::SmartPtr<FileTransferManagerImpl>& out, SIP::MSRPDialogManager* msrpManager,
                          BlockedList* blockedList, Chat* chat, SIP::SIPStack* stack);

  // Index of a type's queue class: 0 files, 1 image shares, -1 none.
  static int queueClass(int32_t type);
  static bool sameClass(int32_t a, int32_t b);
  FileTransferRecordPtr firstQueuedOut(int32_t type) SAL_REQUIRES(m_lock);
  FileTransferRecordPtr findBySession(SIP::MSRPMediaSession* session);
  // Frees the record's active slots; true when it held the outgoing one.
  bool freeSlots(const FileTransferRecordPtr& record);
  void close(const FileTransferRecordPtr& record);
  void reportProgress(const FileTransferRecordPtr& record, uint64_t bytes, uint64_t total);
  void complete(const FileTransferRecordPtr& record, const char* function);
  void declineIncoming(const FileTransferRecordPtr& record, SIP::MediaDialog* dialog, bool report);
  // An accepted offer that cannot be taken after all: answered 603 and
  // ended as declined (reported, its slot freed).
  void refuseAccepted(const FileTransferRecordPtr& record, SIP::MediaDialog* dialog);
  void persistFailed(const FileTransferRecordPtr& record);
  void detachDialog(SIP::MediaDialog* dialog);
  bool isBlockedSender(const SIP::MessagePtr& invite, const SIP::Uri& remote);
  uint32_t peerCapabilities(const SIP::Uri& remote);
  uint32_t ownCapabilities();
  int32_t provisioningInt(const char* path, int32_t defaultValue);
  int32_t clientState();
  bool hasClient();
  SIP::Uri identityUri();
  SAL::aString newCallId();
  int64_t nowMs();
  SAL::SmartPtr<SIP::SIPStackIdentity> currentIdentity();
  SAL::aString identityAddress();
  // One row of the load query into a record; false when the row goes.
  bool loadFtFromDisk(SAL::DbStatement& row);
  SAL::SmartPtr<BlockedList> blockedList();
  SAL::SmartPtr<SIP::MSRPDialogManager> msrpManager();

  SAL::Mutex m_lock;
  SAL::List<FileTransferRecordPtr> m_records SAL_GUARDED_BY(m_lock);
  // Active slots: outgoing and incoming of the file class and of the
  // image-share class.
  FileTransferRecordPtr m_activeOut[2] SAL_GUARDED_BY(m_lock);
  FileTransferRecordPtr m_activeIn[2] SAL_GUARDED_BY(m_lock);

  // The references below are set up by create and attach and dropped by quit.
  SAL::Mutex m_refsLock;
  SAL::SmartPtr<SIP::MSRPDialogManager> m_msrpManager SAL_GUARDED_BY(m_refsLock);
  SAL::SmartPtr<BlockedList> m_blockedList SAL_GUARDED_BY(m_refsLock);
  SAL::SmartPtr<Chat> m_chat SAL_GUARDED_BY(m_refsLock);
  SAL::SmartPtr<GroupChat> m_groupChat SAL_GUARDED_BY(m_refsLock);
  SAL::SmartPtr<SIP::SIPClient> m_client SAL_GUARDED_BY(m_refsLock);
  SAL::SmartPtr<SIP::SIPStack> m_stack SAL_GUARDED_BY(m_refsLock);
  SAL::SmartPtr<RcseCapabilities> m_capabilities SAL_GUARDED_BY(m_refsLock);
  SAL::SmartPtr<SIP::HTTPTransport> m_httpTransport SAL_GUARDED_BY(m_refsLock);
  bool m_ownHttpTransport SAL_GUARDED_BY(m_refsLock) = false;
  SAL::SmartPtr<SAL::TimerManager> m_timers SAL_GUARDED_BY(m_refsLock);
  SAL::SmartPtr<FileTransferListener> m_listener SAL_GUARDED_BY(m_refsLock);
  SAL::Map<int32_t, SAL::SmartPtr<FileTransferListener>> m_listeners SAL_GUARDED_BY(m_refsLock){17};
  SAL::Array<FileTransferRecordPtr> m_failedTransfers SAL_GUARDED_BY(m_lock);
  SAL::Mutex m_dbLock;  // one operation on the file at a time

  SAL::TimerToken m_cleanupTimer{"ftCleanup", true};
  SAL::TimerToken m_ftHttpCleanupTimer{"CLEANUP_FT_HTTP", true};
  std::atomic<bool> m_ftHttpCleanupPending{false};
  std::atomic<bool> m_ftHttpAvailable{false};
  std::atomic<bool> m_preferHttp{false};
  std::atomic<bool> m_retryInProgress{false};
  std::atomic<bool> m_quit{false};
};

}  // namespace RCS
