#pragma once
// RCS::FtHttpUploader: sends one file (and an optional thumbnail) to the
// operator's file-transfer content server over HTTP(S) and turns the
// server's answer into the file-info document that the sender delivers in
// chat. One empty POST fetches the server's digest challenge; then one
// multipart/form-data POST streams the tid, the thumbnail and the file in
// pieces of at most 2048 bytes while the socket takes them; the server's
// XML answer, patched, becomes the summary message.
//
// Threads: HTTP events on the socket-queue thread, the retry timer on the
// given timer manager's thread, the manager's calls (configure, cancel,
// client state, quit) on its threads. m_lock is taken at every entry;
// listener calls, transaction cancels and the transport's shutdown are
// made after it is left (a transaction's lock is held while the body is
// asked for, so the uploader never waits for a transaction under m_lock).
#include <cstdint>
#include <functional>
#include <vector>

#include "Enablers/RCS/impl/FileTransferImpl.h"
#include "Enablers/RCS/impl/FtHttpApi.h"
#include "SAL/OS/File.h"
#include "SAL/OS/Mutex.h"
#include "SAL/OS/SocketQueue.h"
#include "SAL/OS/TimerManager.h"
#include "SIP/Protocols/HTTPTransaction.h"
#include "SIP/Protocols/HTTPTransport.h"
#include "SIP/Stack/MD5Authenticator.h"
#include "SIP/Types/SimpleMessage.h"
#include "SIP/Types/Uri.h"

namespace RCS {

class FtHttpUploader : public FtHttpWork, public SIP::HTTPResponseListener, public SAL::TimerHandler {
 public:
  enum State : int32_t {
    StateCreated = 0,
    StateConfigured = 1,
    StateChallenge = 2,
    StateBuilding = 3,
    StateHeads = 4,
    StateThumbnail = 5,
    StateFileHead = 6,
    StateFileBytes = 7,
    StateEnd = 8,
    StateSent = 9,
    StateCompleted = 10,
    StateFailed = 11,
  };
  static constexpr int kPiece = 2048;
  // Pieces in which the file is read for the body's digest.
  static constexpr int kDigestPiece = 16384;
  static constexpr int64_t kDefaultValidityMs = 604800000;  // 7 days

  // queue: the socket queue of the uploader's own transport (null: the
  // process's default queue).
  FtHttpUploader(SAL::TimerManager* timers, int32_t clientState, SAL::AbstractSocketQueue* queue = nullptr);
  ~FtHttpUploader() override;

  void configure(const SIP::Uri& url, const SAL::aString& user, const SAL::aString& password);
  void setHandler(FtHttpUploadListener* listener);
  void setResumable(bool resumable);
  void beginUpload(const SAL::aString& thumbnail, const SAL::aString& path, const SAL::aString& transferId);
  // The file-info document (content type and body) after onUploadCompleted.
  SIP::SimpleMessage getSummaryMessage();
  // The end of the link's validity the document gives (ms since 1970).
  int64_t getValidUntil();
  void sendAbortedCallback();

  // ---- FtHttpWork ----
  void quit() override;
  void abort() override { sendAbortedCallback(); }
  void onClientState(int32_t state) override;
  int32_t getState() override;

  // ---- SIP::HTTPResponseListener ----
  int onHTTPResponse(SIP::HTTPMessage& request, SIP::HTTPMessage& response) override;
  void onHTTPError(SIP::HTTPMessage& request) override;
  bool onHTTPRequestSent(SIP::HTTPMessage& request) override;
  bool onHTTPRequestBody(SIP::HTTPMessage& request, SAL::TCPSocket* socket) override;
  // ---- SAL::TimerHandler ----
  void onTimer(uint64_t timerId, void* arg, const SAL::aString& timerName) override;

  // Patches the server's answer into the summary message; false when it is
  // not a file-info document.
  bool parseFinalResponse(const SAL::aString& body);
  SAL::aString getBoundary();
  SAL::aString getTid();
  int32_t getRetryCount();

 private:
  typedef std::vector<std::function<void()>> Actions;

  void runNextRequest(Actions& after) SAL_REQUIRES(m_lock);
  bool beginFileTransfer(Actions& after) SAL_REQUIRES(m_lock);
  // One body step; true when the body is complete.
  bool generateBody(Actions& after) SAL_REQUIRES(m_lock);
  void myFailure(int32_t code, bool allowRetry, Actions& after) SAL_REQUIRES(m_lock);
  void complete(Actions& after) SAL_REQUIRES(m_lock);
  void quitLocked(Actions& after) SAL_REQUIRES(m_lock);
  // Leaves the request in flight: detached and cancelled after the lock.
  void dropTransaction(Actions& after) SAL_REQUIRES(m_lock);
  void clearWriteBuffer(bool warn) SAL_REQUIRES(m_lock);
  void armRetry(uint32_t delayMs) SAL_REQUIRES(m_lock);
  uint64_t contentLength() SAL_REQUIRES(m_lock);
  // The MD5 (32 lower-case hex digits) of the body that generateBody will
  // produce; 0 when made, else the failure code (the file cannot be opened,
  // or reading it fell short).
  int32_t bodyDigest(SAL::aString& out) SAL_REQUIRES(m_lock);
  SAL::aString tidPart() SAL_REQUIRES(m_lock);
  SAL::aString thumbnailHead() SAL_REQUIRES(m_lock);
  SAL::aString fileHead() SAL_REQUIRES(m_lock);
  SAL::aString endPart() SAL_REQUIRES(m_lock);
  SAL::aString localName() SAL_REQUIRES(m_lock);
  void prepareRequest(SIP::HTTPMessage& request) SAL_REQUIRES(m_lock);
  // The request goes out after the lock is left (a transaction's lock is
  // taken while it connects); a later request or quit supersedes it.
  void sendLater(const SIP::HTTPMessage& request, Actions& after) SAL_REQUIRES(m_lock);
  void sendNow(const SAL::SmartPtr<SIP::HTTPTransport>& transport, const SIP::HTTPMessage& request, uint32_t seq);
  // Forgets the transaction of a request that has had its answer.
  void forgetTransaction(SIP::HTTPMessage& request) SAL_REQUIRES(m_lock);
  static void run(Actions& after);

  SAL::Mutex m_lock;
  SAL::SmartPtr<SIP::HTTPTransport> m_transport SAL_GUARDED_BY(m_lock);
  SAL::SmartPtr<SAL::TimerManager> m_timers SAL_GUARDED_BY(m_lock);
  SAL::SmartPtr<SIP::HTTPTransaction> m_transaction SAL_GUARDED_BY(m_lock);
  SIP::MD5Authenticator m_auth;
  SAL::aString m_challenge SAL_GUARDED_BY(m_lock);
  SIP::HttpUri m_url SAL_GUARDED_BY(m_lock);
  SAL::File m_file SAL_GUARDED_BY(m_lock);
  uint64_t m_bytesRead SAL_GUARDED_BY(m_lock) = 0;
  uint64_t m_fileSize SAL_GUARDED_BY(m_lock) = 0;
  SAL::aString m_thumbnail SAL_GUARDED_BY(m_lock);
  int m_thumbnailSent SAL_GUARDED_BY(m_lock) = 0;
  SAL::aString m_filePath SAL_GUARDED_BY(m_lock);
  SAL::aString m_transferId SAL_GUARDED_BY(m_lock);
  SAL::aString m_contentType SAL_GUARDED_BY(m_lock);
  SAL::aString m_boundary SAL_GUARDED_BY(m_lock);
  SAL::aString m_writeBuffer SAL_GUARDED_BY(m_lock);
  SAL::aString m_tid SAL_GUARDED_BY(m_lock);
  SIP::SimpleMessage m_summary SAL_GUARDED_BY(m_lock);
  int64_t m_validUntil SAL_GUARDED_BY(m_lock) = 0;
  int32_t m_state SAL_GUARDED_BY(m_lock) = StateCreated;
  int32_t m_retryCount SAL_GUARDED_BY(m_lock) = 0;
  uint32_t m_sendSeq SAL_GUARDED_BY(m_lock) = 0;
  SAL::TimerToken m_retryToken{"RETRY", true};
  int32_t m_timeoutMs = 30000;
  int32_t m_clientState SAL_GUARDED_BY(m_lock) = 0;
  bool m_retryOnSignIn SAL_GUARDED_BY(m_lock) = false;
  SAL::SmartPtr<FtHttpUploadListener> m_handler SAL_GUARDED_BY(m_lock);
};

}  // namespace RCS
