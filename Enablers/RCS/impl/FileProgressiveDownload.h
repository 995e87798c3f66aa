#pragma once
// FileProgressiveDownload: fetches the file of a received file transfer over
// HTTP into a local file as the body arrives, resumes a partly written file
// with "Range", retries failed attempts (three in all) and, once the file is
// complete, sends the sender a "displayed" notification.
//
// A 206 whose Content-Range starts elsewhere than the byte asked for (or a
// 2xx that brought nothing to store while resuming) is not written: the
// download starts over from byte 0 in a replaced file, never asking for a
// range again.
//
// Threads: HTTP events on the socket-queue thread (the transaction's lock
// held while header and body arrive), "RETRY" on the timer thread,
// client-state changes on the client's threads, quit on the manager's
// callers. m_lock is taken at every entry; listener calls and transaction
// cancels are made after it is left.
#include <cstdint>
#include <functional>
#include <vector>

#include "Enablers/Client/impl/SIPClient.h"
#include "Enablers/RCS/impl/ChatApi.h"
#include "Enablers/RCS/impl/FileTransferImpl.h"
#include "Enablers/RCS/impl/FtHttpApi.h"
#include "SAL/OS/File.h"
#include "SAL/OS/Mutex.h"
#include "SAL/OS/TimerManager.h"
#include "SIP/Protocols/HTTPTransaction.h"
#include "SIP/Protocols/HTTPTransport.h"
#include "SIP/Types/Imdn.h"

namespace RCS {

// The two-operation download interface shared by the file and thumbnail
// downloads.
class FileDownload : public FtHttpWork {
 public:
  ~FileDownload() override = default;
  virtual int32_t getAttemptCount() = 0;
};

class FileProgressiveDownload : public FileDownload,
                                public SIP::HTTPResponseListener,
                                public SAL::TimerHandler,
                                public SIP::ClientStateListener {
 public:
  static constexpr int kMaxAttempts = 3;
  static constexpr uint32_t kRetryMs = 15000;
  static constexpr int64_t kProgressMs = 500;

  // client may be null (then transport and timers must be given); a given
  // transport or timer manager wins over the client's.
  FileProgressiveDownload(SIP::SIPClient* client, SIP::HTTPTransport* transport, SAL::TimerManager* timers,
                          ImdnSender* sender, const SIP::Uri& url, const SAL::aString& destination,
                          const SIP::Uri& remote, const SAL::aString& remoteInstance, const SAL::aString& messageId,
                          FileTransferRecord* record, FileTransferListener* listener,
                          FtHttpDownloadListener* downloadListener);
  ~FileProgressiveDownload() override;

  void runNextRequest();
  // The destination is not the transfer's own partly written file: what is
  // there is replaced from byte 0, and only bytes this download wrote are
  // resumed by later attempts.
  void startFromByteZero();
  // ---- FileDownload ----
  void quit() override;
  int32_t getAttemptCount() override;
  int32_t getState() override;

  // ---- SIP::HTTPResponseListener ----
  int onHTTPResponse(SIP::HTTPMessage& request, SIP::HTTPMessage& response) override;
  void onHTTPError(SIP::HTTPMessage& request) override;
  bool onHTTPResponseHeader(SIP::HTTPTransaction* transaction) override;
  void onHTTPResponseBody(SIP::HTTPTransaction* transaction, const char* bytes, int count) override;
  // ---- SAL::TimerHandler ----
  void onTimer(uint64_t timerId, void* arg, const SAL::aString& timerName) override;
  // ---- SIP::ClientStateListener ----
  void onClientStateChange(int32_t oldState, int32_t newState) override;

  // The header decision for a response (status line and headers); exposed
  // for the parser tests. Same as onHTTPResponseHeader.
  bool decideHeader(const SIP::HTTPMessage& response);
  // Reads "bytes <start>-..." (the prefix compared without case; a value
  // without it is read as well): false when no start can be read.
  static bool parseContentRangeStart(const SAL::aString& value, uint64_t& start);

 private:
  typedef std::vector<std::function<void()>> Actions;
  void runNextRequestLocked(Actions& after) SAL_REQUIRES(m_lock);
  void terminateLocked(Actions& after) SAL_REQUIRES(m_lock);
  void sendImdnLocked(Actions& after) SAL_REQUIRES(m_lock);
  void failLocked(int32_t state, int32_t reason, Actions& after) SAL_REQUIRES(m_lock);
  void scheduleRetryLocked(uint32_t delayMs, Actions& after) SAL_REQUIRES(m_lock);
  int64_t nowLocked() SAL_REQUIRES(m_lock);
  // The request goes out after the lock is left (see FtHttpUploader).
  void sendNow(const SAL::SmartPtr<SIP::HTTPTransport>& transport, const SIP::HTTPMessage& request, uint32_t seq);
  static void run(Actions& after);
  uint32_t m_sendSeq SAL_GUARDED_BY(m_lock) = 0;

  SAL::Mutex m_lock;
  SAL::aString m_destination SAL_GUARDED_BY(m_lock);
  SAL::File m_file SAL_GUARDED_BY(m_lock);
  SAL::SmartPtr<SIP::SIPClient> m_client SAL_GUARDED_BY(m_lock);
  uint64_t m_expectedSize SAL_GUARDED_BY(m_lock) = 0;
  uint64_t m_received SAL_GUARDED_BY(m_lock) = 0;
  uint64_t m_requestedFrom SAL_GUARDED_BY(m_lock) = 0;
  SAL::SmartPtr<SIP::HTTPTransport> m_transport SAL_GUARDED_BY(m_lock);
  SAL::SmartPtr<SIP::HTTPTransaction> m_transaction SAL_GUARDED_BY(m_lock);
  SIP::HttpUri m_url SAL_GUARDED_BY(m_lock);
  SAL::SmartPtr<SAL::TimerManager> m_timers SAL_GUARDED_BY(m_lock);
  SAL::SmartPtr<ImdnSender> m_sender SAL_GUARDED_BY(m_lock);
  SIP::Uri m_remote SAL_GUARDED_BY(m_lock);
  SAL::aString m_messageId SAL_GUARDED_BY(m_lock);
  SAL::aString m_remoteInstance SAL_GUARDED_BY(m_lock);
  FileTransferRecordPtr m_record SAL_GUARDED_BY(m_lock);
  SAL::SmartPtr<FileTransferListener> m_listener SAL_GUARDED_BY(m_lock);
  SAL::TimerToken m_retryToken{"RETRY", true};
  int32_t m_attempts SAL_GUARDED_BY(m_lock) = 0;
  bool m_resumeAllowed SAL_GUARDED_BY(m_lock) = true;
  // Set until the destination has been replaced by this download: what was
  // there before is not this transfer's and is never resumed.
  bool m_replaceDestination SAL_GUARDED_BY(m_lock) = false;
  bool m_resuming SAL_GUARDED_BY(m_lock) = false;
  bool m_storing SAL_GUARDED_BY(m_lock) = false;
  bool m_restart SAL_GUARDED_BY(m_lock) = false;
  bool m_clientListener SAL_GUARDED_BY(m_lock) = false;
  bool m_ended SAL_GUARDED_BY(m_lock) = false;
  SAL::SmartPtr<SIP::IMDN> m_imdn SAL_GUARDED_BY(m_lock);
  int32_t m_timeoutMs = 30000;
  int64_t m_progressTime SAL_GUARDED_BY(m_lock) = 0;
  SAL::SmartPtr<FtHttpDownloadListener> m_downloadListener SAL_GUARDED_BY(m_lock);
  SAL::aString m_transferId;
};

// FileThumbDownload: fetches the thumbnail of a received file transfer
// over HTTP into memory (at most 10240 bytes), stores it in the record and
// tells the transfer listener. Same threads and lock rule as above.
class FileThumbDownload : public FileDownload, public SIP::HTTPResponseListener, public SAL::TimerHandler {
 public:
  static constexpr uint64_t kMaxThumbnail = 10240;

  FileThumbDownload(SIP::HTTPTransport* transport, SAL::TimerManager* timers, uint64_t expectedSize,
                    const SAL::aString& contentType, const SIP::Uri& url, FileTransferRecord* record,
                    FileTransferListener* listener);
  ~FileThumbDownload() override;

  void runNextRequest();
  void quit() override;
  int32_t getAttemptCount() override;

  int onHTTPResponse(SIP::HTTPMessage& request, SIP::HTTPMessage& response) override;
  void onHTTPError(SIP::HTTPMessage& request) override;
  // The body is taken in pieces and kept only up to the cap.
  bool onHTTPResponseHeader(SIP::HTTPTransaction* transaction) override;
  void onHTTPResponseBody(SIP::HTTPTransaction* transaction, const char* bytes, int count) override;
  void onTimer(uint64_t timerId, void* arg, const SAL::aString& timerName) override;

 private:
  typedef std::vector<std::function<void()>> Actions;
  void runNextRequestLocked(Actions& after) SAL_REQUIRES(m_lock);
  void terminateLocked(Actions& after) SAL_REQUIRES(m_lock);
  void failedLocked(Actions& after) SAL_REQUIRES(m_lock);
  void sendNow(const SAL::SmartPtr<SIP::HTTPTransport>& transport, const SIP::HTTPMessage& request, uint32_t seq);
  uint32_t m_sendSeq SAL_GUARDED_BY(m_lock) = 0;
  SAL::aString m_body SAL_GUARDED_BY(m_lock);
  bool m_tooBig SAL_GUARDED_BY(m_lock) = false;
  static void run(Actions& after);

  SAL::Mutex m_lock;
  uint64_t m_expectedSize = 0;
  SAL::aString m_contentType;
  SAL::SmartPtr<SIP::HTTPTransport> m_transport SAL_GUARDED_BY(m_lock);
  SAL::SmartPtr<SIP::HTTPTransaction> m_transaction SAL_GUARDED_BY(m_lock);
  SIP::HttpUri m_url;
  SAL::SmartPtr<SAL::TimerManager> m_timers SAL_GUARDED_BY(m_lock);
  FileTransferRecordPtr m_record SAL_GUARDED_BY(m_lock);
  SAL::SmartPtr<FileTransferListener> m_listener SAL_GUARDED_BY(m_lock);
  SAL::TimerToken m_retryToken{"RETRY_THUMB", true};
  int32_t m_attempts SAL_GUARDED_BY(m_lock) = 0;
  int32_t m_timeoutMs = 30000;
};

}  // namespace RCS
