#pragma once
// SIP::MSRPChunkedSession: what the file session and the CPM large-message
// session share. Both carry one body (a file, a CPIM message) in SEND chunks
// paced by the transport, count the chunks' acknowledgements, tell
// completion once, abort with two timers ("ABORT_MSRPFILESESSION", and
// "SLOWDOWN_MSRPFILESESSION" for the slow mode), answer REPORTs and treat a
// negative response as the end of the transfer. Any 2xx answers an
// outstanding chunk (relays answer hop by hop, RFC 4976); an unknown or
// repeated one is only logged.
//
// A subclass gives the body (readChunk), its content type, where a received
// chunk goes (receiveChunk) and, through the hooks below, the few places
// where the two differ. Its log lines go to the subclass's channel under its
// class name.
//
// Threads: transport callbacks on the socket-queue thread, timers on the
// stack's timer thread, the enabler's calls on its own thread. Chunks are
// cut by one thread at a time (sendNextChunk comes from the write events,
// the slow mode's timer and the connection path): a caller that finds
// another thread sending leaves it a request and returns. m_chunkLock
// guards the outstanding chunks, the empty SEND's identifier and the
// transfer's Message-ID (chosen by the first chunk sent on the socket-queue
// thread while an abort on the enabler's tells it); it is
// never held while the handler, the dialog or the transport is called
// (sending the empty SEND aside: its 200 may come before the identifier
// is kept).
#include <atomic>
#include <cstdint>
#include <map>

#include "Enablers/MSRP/MSRPMediaSession.h"
#include "SAL/Containers/List.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/OS/Mutex.h"
#include "SAL/Utils/Parameters.h"

namespace SIP {

class MSRPChunkedSession : public MSRPMediaSession {
 public:
  typedef SAL::Logger* (*LogChannel)(int level);
  static constexpr int32_t kDefaultChunkSize = 10240;
  static constexpr int32_t kAbortDelayMs = 2000;
  static constexpr int32_t kRefusedAbortDelayMs = 500;
  static constexpr int32_t kSlowdownDelayMs = 2500;

  ~MSRPChunkedSession() override;

  // ---- media session ----
  void startMedia() override;
  bool handleAnswer(const SDPMediaDescription& answer) override;
  void teardownMedia() override;
  bool isAlive(int32_t first, int32_t second) override;
  void quit() override;

  // ---- MSRPTransportHandler ----
  void onConnection(bool incoming) override;
  void onMessage(MSRPMessage& message) override;
  void onTransportError(int32_t code) override;
  void onWriteReady() override;

  // ---- timers ----
  void onTimer(uint64_t timerId, void* arg, const aString& timerName) override;

  // Stops the transfer: a sender's next chunk goes out with '#', a
  // receiver answers the next chunk 413 (or, without reports, removes the
  // media). The dialog is hung up with 487 after kAbortDelayMs.
  bool abort();
  // "MSRP.ChunkSize", kDefaultChunkSize when not positive.
  static int32_t getChunkSize();
  int getPendingChunkCount();
  uint64_t getBytesTransferred() const { return m_nBytesTransferred; }

 protected:
  // log: the subclass's channel; logClass: the class name its lines carry.
  MSRPChunkedSession(MediaDialog* dialog, int32_t mediaIndex, LogChannel log, const char* logClass,
                     const char* receiveKind);

  // ---- what a subclass gives ----
  // Before the media starts (false: it must not start).
  virtual bool prepareMedia() { return true; }
  // On connection: gets the body ready; sending tells whether this side
  // sends it (false: the transfer cannot go on).
  virtual bool beginTransfer(bool& sending) = 0;
  // Whether the body still has bytes to cut.
  virtual bool hasMoreToSend() = 0;
  // The body's bytes [from, from + length); false ends the transfer (the
  // subclass has hung up).
  virtual bool readChunk(uint64_t from, uint64_t length, aString& body) = 0;
  virtual aString chunkContentType() = 0;
  virtual void receiveChunk(MSRPMessage& message, MSRPMediaSessionTransport* transport, MSRPHandler* events) = 0;
  // Reads the file-selector of a description into the session.
  virtual int32_t readFileSelector(const SDPMediaDescription& media) = 0;
  // Responses that are not for this side's chunks.
  virtual bool ignoresChunkResponses() { return receives(); }
  // The name told with onMSRPSendComplete.
  virtual aString sentName() { return aString(); }
  // Removes the media once every chunk was acknowledged.
  virtual void removeCompletedMedia(MediaDialog* dialog) { removeMediaFromDialog(dialog); }

  // ---- shared steps ----
  bool receives();
  void hangUp(int32_t code, const char* text);
  void cancelTimer(SAL::TimerToken& token);
  void sendNextChunk();
  void removeMediaIfComplete();
  // A sendonly or recvonly answer line for the offer; false when the
  // subclass has nothing more to do (result holds the answer).
  bool answerDirection(const SDPMediaDescription& offer, int32_t& result);
  // Makes and binds the transport of an offer that has none yet; false
  // when binding fails.
  bool attachTransport(SDPMediaDescription& offer);
  // The "size" of a parsed file-selector into m_nFileSize; a missing or
  // bad one fails unless the line is recvonly.
  bool readSelectorSize(const SAL::ParameterMap& parameters, const SDPMediaDescription& media);
  // Answers a stored chunk: 200, or 413 while aborting.
  void answerStoredChunk(MSRPMessage& message, MSRPMediaSessionTransport* transport);
  // Notes the received byte range [from, to); answers how many of its
  // bytes were not received before (a repeated byte counts once).
  uint64_t coverReceived(uint64_t from, uint64_t to);
  // An unsigned decimal; false for anything else or an overflow.
  static bool readUnsigned64(const aString& text, uint64_t& out);
  static int32_t reportsMode();
  // The transfer's Message-ID, as a copy, and its setting.
  aString messageId() SAL_EXCLUDES(m_chunkLock);
  void setMessageId(const aString& id) SAL_EXCLUDES(m_chunkLock);
  const char* logName(const char* function, char* buffer, size_t size) const;

  LogChannel m_log;
  const char* m_logClass;
  const char* m_receiveKind;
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
  // Set by the application's offer or answer while the socket thread sends.
  std::atomic<uint64_t> m_nFileSize{0};
  std::atomic<uint64_t> m_nBytesTransferred{0};
  std::atomic<int64_t> m_lastReceiveTime{-1};
  std::atomic<int64_t> m_lastSendTime{-1};
  SAL::Mutex m_chunkLock;
  SAL::List<aString> m_pendingTransactions SAL_GUARDED_BY(m_chunkLock);
  aString m_emptySendTransactionId SAL_GUARDED_BY(m_chunkLock);
  aString m_messageId SAL_GUARDED_BY(m_chunkLock);
  SAL::TimerToken m_abortTimer;
  SAL::TimerToken m_slowdownTimer;
  // Byte ranges [from, to) received so far (socket-queue thread only).
  std::map<uint64_t, uint64_t> m_received;

 private:
  void onChunkResponse(MSRPMessage& message, MSRPHandler* events);
  // A REPORT of a failure to deliver this side's body.
  bool isFailureReport(const MSRPMessage& report);
  // beginTransfer, run by the first call only: the connection is told by
  // the socket-queue thread (the peer's first request) and by the media's
  // start when it finds the connection up, maybe both at once. A later call
  // gets the first one's outcome; one that comes while the first is still
  // beginning gets false (the first goes on once it has begun).
  bool beginTransferOnce(bool& sending);
  // One pass of the sending loop (sendNextChunk's, on the sending thread).
  void sendChunks();

  // A thread is inside the sending loop; a call that came meanwhile asks
  // it for one more pass.
  std::atomic<bool> m_bSending{false};
  std::atomic<bool> m_bSendAgain{false};
  // Where the transfer's beginning stands (beginTransferOnce).
  enum { kTransferNotBegun, kTransferBeginning, kTransferSending, kTransferReceiving, kTransferFailed };
  std::atomic<int> m_transferState{kTransferNotBegun};
};

}  // namespace SIP
