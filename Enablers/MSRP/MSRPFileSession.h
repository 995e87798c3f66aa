#pragma once
// SIP::MSRPFileSession: one file carried over MSRP inside a media dialog
// (RFC 5547). It writes and reads the file attributes of the offer and the
// answer (file-selector, file-transfer-id, file-disposition, file-range,
// direction), cuts the source file into SEND chunks, stores received chunks,
// resumes a transfer from a byte offset, and reports progress, completion
// and abortion through SIP::MSRPHandler.
//
// Received files: a name offered by the peer is reduced to a plain name of
// at most 255 bytes and created new in the temporary folder (never opened
// through an existing name or symbolic link); a taken name becomes "n-name".
// A chunk is written at its Byte-Range position; a range past the declared
// size gets 413 and ends the transfer; a receive completes only with the
// '$' chunk once every declared byte has arrived. Any 2xx answers an
// outstanding chunk (relays answer hop by hop, RFC 4976); an unknown or
// repeated one is only logged.
//
// Threads: transport callbacks on the socket-queue thread, timers on the
// stack's timer thread, the enabler's calls on its own thread. m_fileLock
// guards the outstanding chunks and the empty SEND's identifier; it is never
// held while the handler, the dialog or the transport is called.
//
// Log channel "sip.media.msrp.file".
#include <atomic>
#include <cstdint>
#include <map>

#include "Enablers/MSRP/MSRPMediaSession.h"
#include "SAL/Containers/List.h"
#include "SAL/Containers/Map.h"
#include "SAL/OS/File.h"
#include "SAL/OS/Mutex.h"

namespace SIP {

class MSRPFileSession : public MSRPMediaSession {
 public:
  typedef SAL::Map<aString, aString> Parameters;
  static constexpr int32_t kDefaultChunkSize = 10240;
  static constexpr int32_t kAbortDelayMs = 2000;
  static constexpr int32_t kRefusedAbortDelayMs = 500;
  static constexpr int32_t kSlowdownDelayMs = 2500;
  // Longest name a received file is stored under.
  static constexpr size_t kMaxStoredNameLength = 255;

  // Makes the session (into out) and its offer.
  static void create(SAL::SmartPtr<MSRPFileSession>& out, MediaDialog* dialog, int32_t offerArgument,
                     int32_t mediaIndex, const Parameters& parameters);
  MSRPFileSession(SAL::SmartPtr<MSRPFileSession>& out, MediaDialog* dialog, int32_t mediaIndex,
                  const Parameters& parameters);
  ~MSRPFileSession() override;

  // ---- media session ----
  aString getAcceptContact() override;
  void startMedia() override;
  int32_t handleOffer(const SDPMediaDescription& offer) override;
  bool handleAnswer(const SDPMediaDescription& answer) override;
  void teardownMedia() override;
  bool isAlive(int32_t first, int32_t second) override;
  int32_t generateOffer(int32_t option) override;
  void quit() override;

  // ---- MSRP session ----
  aString getSessionClassName() override { return aString("MSRPFileSession"); }
  aString getFileName() override { return m_fileName; }
  aString getFilePath() override;
  aString getFileContentType() override;
  uint64_t getFileSize() override { return m_nFileSize; }
  aString getContactFeatureTag(bool useRemote);

  // ---- MSRPTransportHandler ----
  void onConnection(bool incoming) override;
  void onMessage(MSRPMessage& message) override;
  void onTransportError(int32_t code) override;
  void onWriteReady() override;

  // ---- timers ----
  void onTimer(uint64_t timerId, void* arg, const aString& timerName) override;

  // ---- the file-transfer enabler's operations ----
  bool setDestFile(const char* path);
  bool setPullFile(const char* path);
  bool setResume(uint64_t offset, uint64_t size);
  void setLocalFileHash(const char* hash);
  void setFileTransferId(const char* id);
  const aString& getFileTransferId() const { return m_fileTransferId; }
  bool getRemoteFileHash(aString& hash, aString& algorithm) const;
  bool getLocalFileHash(aString& hash, aString& algorithm) const;
  bool abort();
  // SHA-1 of the file as upper-case hexadecimal pairs joined by ":"; empty
  // when the file cannot be read.
  static aString computeFileHash(const char* path);
  bool isPushLocation() const { return m_fileType == "application/vnd.gsma.rcspushlocation+xml"; }
  void setFileName(const char* name) { m_fileName = name ? name : ""; }
  static int32_t getChunkSize();

  const aString& getDestFile() const { return m_destFile; }
  uint64_t getBytesTransferred() const { return m_nBytesTransferred; }
  bool isResume() const { return m_bResume; }
  uint64_t getResumeFrom() const { return m_nResumeFrom; }
  int getPendingChunkCount();

 private:
  aString buildFileSelector();
  void writeFileSelector(SDPMediaDescription& media);
  int32_t parseFileSelector(const SDPMediaDescription& media, aString& selector);
  int32_t parseFileRange(const SDPMediaDescription& media);
  void setResumeFrom(uint64_t offset);
  bool openDestFile();
  void sendNextChunk();
  void receiveChunk(MSRPMessage& message, MSRPMediaSessionTransport* transport, MSRPHandler* events);
  void onChunkResponse(MSRPMessage& message, MSRPHandler* events);
  void removeMediaIfComplete();
  // Notes the received byte range [from, to); answers how many of its
  // bytes were not received before.
  uint64_t coverReceived(uint64_t from, uint64_t to);
  void hangUp(int32_t code, const char* text);
  void cancelTimer(SAL::TimerToken& token);
  bool receives();

  // Counters and flags read by the socket-queue thread, the timer thread
  // (slow mode, abort) and the enabler's thread.
  std::atomic<uint32_t> m_nChunksSent{0};
  std::atomic<uint32_t> m_nChunksAcked{0};
  std::atomic<bool> m_bReportReceived{false};
  std::atomic<bool> m_bAborting{false};
  std::atomic<bool> m_bAbortSent{false};
  std::atomic<bool> m_bSlowdownPending{false};
  std::atomic<bool> m_bMediaReleased{false};
  std::atomic<bool> m_bSendCompleteTold{false};
  bool m_bReceiveDone = false;
  aString m_fileName;
  aString m_fileType;
  aString m_filePath;
  aString m_destFile;
  aString m_fileTransferId;
  aString m_messageId;
  uint64_t m_nFileSize = 0;
  std::atomic<uint64_t> m_nBytesTransferred{0};
  std::atomic<int64_t> m_lastReceiveTime{-1};
  std::atomic<int64_t> m_lastSendTime{-1};
  aString m_contentType;
  aString m_disposition;
  SAL::File m_hDestFile;
  SAL::File m_hSourceFile;
  SAL::Mutex m_fileLock;
  SAL::List<aString> m_pendingTransactions SAL_GUARDED_BY(m_fileLock);
  aString m_emptySendTransactionId SAL_GUARDED_BY(m_fileLock);
  bool m_bResume = false;
  uint64_t m_nResumeFrom = 0;
  SAL::TimerToken m_abortTimer;
  SAL::TimerToken m_slowdownTimer;
  aString m_localHash;
  aString m_remoteHash;
  // Byte ranges [from, to) stored so far (socket-queue thread only).
  std::map<uint64_t, uint64_t> m_received;
};

typedef SAL::SmartPtr<MSRPFileSession> MSRPFileSessionPtr;

}  // namespace SIP
