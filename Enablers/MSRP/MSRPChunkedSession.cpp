// What the file session and the large-message session share: chunked
// sending, acknowledgements, abort, REPORTs and the transfer timers.
#include "Enablers/MSRP/MSRPChunkedSession.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "Enablers/MSRP/MSRPDialogManager.h"
#include "Enablers/MSRP/MSRPMediaDialog.h"
#include "SAL/OS/Time.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SAL/Utils/StringUtils.h"
#include "SIP/UA/MediaSessions/MediaDialog.h"
#include "SIP/UA/MediaSessions/MediaSessionTracker.h"

// Logs on the subclass's channel; the format begins with "%s", which takes
// "SIP::<class>::<function>".
#define CHUNK_LOG_AS(function, level, format, ...)                                                     \
  do {                                                                                               \
    if (m_log(level)) {                                                                              \
      char chunkFn_[160];                                                                            \
      SAL::logTimed(m_log, level, format, logName(function, chunkFn_, sizeof chunkFn_) __VA_OPT__(, ) \
                                              __VA_ARGS__);                                          \
    }                                                                                                \
  } while (0)
// Takes `__func__` where the macro is expanded, so the log names the calling method. Helpers that
// log under another method's name use CHUNK_LOG_AS directly.
#define CHUNK_LOG(level, ...) CHUNK_LOG_AS(__func__, level, __VA_ARGS__)

namespace SIP {

namespace {

// onTimer tells the two timers apart by these names, so they must stay different from each other
// and from the names the base session handles.
const char kAbortTimer[] = "ABORT_MSRPFILESESSION";
const char kSlowdownTimer[] = "SLOWDOWN_MSRPFILESESSION";
// Alphabet for the random Message-ID that sendChunks makes when none was set.
const char kHexDigits[] = "0123456789abcdef";

}  // namespace

// logClass is handed to snprintf at each log call, not copied into a buffer here, so the string
// must outlive the session; a literal does.
MSRPChunkedSession::MSRPChunkedSession(MediaDialog* dialog, int32_t mediaIndex, LogChannel log, const char* logClass,
                                       const char* receiveKind)
    : MSRPMediaSession(dialog, mediaIndex),
      m_log(log),
      m_logClass(logClass),
      m_receiveKind(receiveKind),
      m_abortTimer(kAbortTimer),
      m_slowdownTimer(kSlowdownTimer) {}

MSRPChunkedSession::~MSRPChunkedSession() = default;

// Returns the caller's buffer so the call can stand as the first format argument. A name longer
// than the buffer is cut short, never written past its end.
const char* MSRPChunkedSession::logName(const char* function, char* buffer, size_t size) const {
  snprintf(buffer, size, "SIP::%s::%s", m_logClass, function);
  return buffer;
}

// With 0 no transaction is kept and a body counts as sent once its last byte was handed to the
// transport. With any other value each chunk must also be answered by a 2xx. abort() further tells
// 1 from the other values. The setting is asked for at each use, so a change during a transfer
// would mix the two ways of counting.
int32_t MSRPChunkedSession::reportsMode() { return SAL::ConfigurationStore::getInt("MSRP.FileTransferReports", 1); }

// A zero or negative setting falls back to the default; a chunk size of 0 would let the send loop
// run without ever advancing.
int32_t MSRPChunkedSession::getChunkSize() {
  const int32_t size = SAL::ConfigurationStore::getInt("MSRP.ChunkSize", kDefaultChunkSize);
  return size > 0 ? size : kDefaultChunkSize;
}

// Accepts decimal digits only: an empty text, a sign or a space fails, and out is then left
// untouched.
bool MSRPChunkedSession::readUnsigned64(const aString& text, uint64_t& out) {
  const char* p = text.c_str();
  if (!*p) return false;
  uint64_t value = 0;
  for (; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    const uint64_t digit = uint64_t(*p - '0');
    // Tests before multiplying, so value never wraps. For 18446744073709551615 the last step has
    // value 1844674407370955161 and digit 5, and (UINT64_MAX - 5) / 10 is that same value, so it
    // passes; with a last digit of 6 the limit is one lower and the text is refused.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  out = value;
  return true;
}

// Anything other than recvonly counts as the sending side, which decides the time stamp, the
// completion test and the error handling used below.
bool MSRPChunkedSession::receives() { return getLocalDirection() == SDP_DIRECTION_RECVONLY; }

aString MSRPChunkedSession::messageId() {
  SAL::MutexLock lock(m_chunkLock);
  return m_messageId;
}

void MSRPChunkedSession::setMessageId(const aString& id) {
  SAL::MutexLock lock(m_chunkLock);
  m_messageId = id;
}

int MSRPChunkedSession::getPendingChunkCount() {
  SAL::MutexLock lock(m_chunkLock);
  return m_pendingTransactions.size();
}

// Without a dialog there is nothing to end and the call does nothing.
void MSRPChunkedSession::hangUp(int32_t code, const char* text) {
  SAL::SmartPtr<MediaDialog> dialog = getMediaDialog();
  if (dialog) dialog->hangUp(code, text, 0);
}

// The timer manager belongs to the dialog; once the dialog is gone the token is left as it is.
void MSRPChunkedSession::cancelTimer(SAL::TimerToken& token) {
  SAL::SmartPtr<MediaDialog> dialog = getMediaDialog();
  SAL::SmartPtr<SAL::TimerManager> timers = dialog ? dialog->getTimerManager() : SAL::SmartPtr<SAL::TimerManager>();
  if (timers) timers->cancel(token);
}

// ---- offer and answer ------------------------------------------------------------------------------

bool MSRPChunkedSession::answerDirection(const SDPMediaDescription& offer, int32_t& result) {
  // Held across the base handling and the direction change, so that a reader taking the same lock
  // does not see an answer whose direction is not yet set.
  SAL::MutexLock lock(m_sdpLock);
  result = MSRPMediaSession::handleOffer(offer);
  // The transfer runs one way: a sendonly offer is answered recvonly, and every other offer,
  // recvonly or sendrecv, is answered sendonly.
  const int32_t direction = offer.isSendOnly() ? SDP_DIRECTION_RECVONLY : SDP_DIRECTION_SENDONLY;
  // A removed medium still gets its direction in the answer, but false tells the caller to go no
  // further. The base's verdict is in result either way.
  if (result == MEDIA_OFFER_REMOVE) {
    m_LocalSDPAnswer.setDirection(direction);
    return false;
  }
  if (result != MEDIA_OFFER_ADD_ACCEPTABLE && result != MEDIA_OFFER_NO_CHANGE) return false;
  m_LocalSDPAnswer.setDirection(direction);
  return true;
}

// Gives the offer a transport of its own unless one with a local port exists already. Returns
// false only when the manager could not make one; a dialog without an MSRP manager passes with no
// transport attached.
bool MSRPChunkedSession::attachTransport(SDPMediaDescription& offer) {
  SAL::SmartPtr<MSRPMediaSessionTransport> transport = getTransport();
  if (transport && transport->getLocalPort() != 0) return true;
  SAL::SmartPtr<MediaDialog> dialog = getMediaDialog();
  SAL::SmartPtr<MediaDialogManager> manager = dialog ? dialog->getManager() : SAL::SmartPtr<MediaDialogManager>();
  MSRPDialogManager* msrpManager = dynamic_cast<MSRPDialogManager*>(manager.get());
  if (!msrpManager) return true;
  transport = msrpManager->createTransport(this);
  if (!transport) return false;
  setTransport(transport.get());
  transport->addToSDP(offer, localHost());
  return true;
}

bool MSRPChunkedSession::readSelectorSize(const SAL::ParameterMap& parameters, const SDPMediaDescription& media) {
  const auto* size = parameters.findNode("size");
  uint64_t value = 0;
  if (size && readUnsigned64(size->value, value)) {
    // Reached only when the whole text is a number that fits 64 bits. Otherwise m_nFileSize keeps
    // its value, which is tolerated just for recvonly media: the side that pulls a file may not
    // know its size yet.
    m_nFileSize = value;
  } else if (!media.isRecvOnly()) {
    CHUNK_LOG_AS("parseFileSelector", SAL::LOG_WARN, "%s: Missing 'size' parameter in file-selector");
    return false;
  }
  return true;
}

bool MSRPChunkedSession::handleAnswer(const SDPMediaDescription& answer) {
  if (!MSRPMediaSession::handleAnswer(answer)) return false;
  // When we offered to pull, the answer is where the size comes from. A size of 0 is refused too,
  // since the byte count would equal it from the start and the transfer would look finished before
  // a byte came.
  if (copyLocalSDPOffer().isRecvOnly() && answer.isSendOnly()) {
    if (readFileSelector(answer) != MEDIA_OFFER_ADD_ACCEPTABLE || m_nFileSize == 0) {
      CHUNK_LOG(SAL::LOG_ERROR, "%s(): 200 OK of pull request should include size");
      return false;
    }
  }
  return true;
}

// ---- start, connection and end ---------------------------------------------------------------------

void MSRPChunkedSession::startMedia() {
  if (m_bAborting) {
    CHUNK_LOG(SAL::LOG_ERROR, "%s(): Aborting");
    return;
  }
  // Port 0 means the medium was refused. If we had answered as the sender, the dialog is not ended
  // at once: the abort timer ends it with 487 after the delay, and m_bAborting makes a repeated
  // start return early.
  if (m_LocalSDPActive.getPort() == 0) {
    CHUNK_LOG(SAL::LOG_ERROR, "%s(): Aborted file transfer");
    if (m_LocalSDPAnswer.isSendOnly() && !m_bAborting) {
      m_bAborting = true;
      armTimer(m_abortTimer, kRefusedAbortDelayMs);
    }
    return;
  }
  // The subclass gets its say before the base starts anything; a false return leaves the session
  // unstarted and untracked.
  if (!prepareMedia()) return;
  MSRPMediaSession::startMedia();
  SAL::SmartPtr<MediaDialog> dialog = getMediaDialog();
  if (dialog) MediaSessionTrackerImpl::getInstance()->addSession(dialog.get(), 1);
}

void MSRPChunkedSession::onConnection(bool incoming) {
  (void)incoming;
  if (m_nState != STATE_ACTIVE) {
    CHUNK_LOG(SAL::LOG_INFO, "%s(): connection received while media wasn't active");
    return;
  }
  bool sending = false;
  // Must come before the empty SEND, because it also finds out whether this side sends, which the
  // choice below needs.
  if (!beginTransferOnce(sending)) return;
  SAL::SmartPtr<MSRPMediaSessionTransport> transport = getTransport();
  if (m_bActiveConnect && transport) {
    const int32_t initialEmpty = SAL::ConfigurationStore::getInt("Msrp.FileInitialEmpty", 2);
    // Only the side that opened the connection sends the empty SEND. With 1 it always does; with 2
    // only when it has no chunks of its own to send, since the first chunk would otherwise serve
    // as the first request; any other value turns it off.
    if (initialEmpty == 1 || (initialEmpty == 2 && !sending)) {
      // The 200 may come before the identifier is kept: keep it under the
      // lock the answer's handling takes.
      SAL::MutexLock lock(m_chunkLock);
      m_emptySendTransactionId = transport->sendEmptyInitialRequest();
    }
  }
  if (sending) sendNextChunk();
}

bool MSRPChunkedSession::beginTransferOnce(bool& sending) {
  // A second beginning would open the file and count its bytes anew under
  // the thread that is cutting chunks: a range would go twice, or bytes read
  // from the start would go out under a later range.
  int state = kTransferNotBegun;
  // Only the thread that moves the state away from kTransferNotBegun calls beginTransfer. For the
  // others the failed exchange loads the current state into the local variable, which is read
  // below.
  if (m_transferState.compare_exchange_strong(state, kTransferBeginning)) {
    const bool begun = beginTransfer(sending);
    m_transferState = !begun ? kTransferFailed : sending ? kTransferSending : kTransferReceiving;
    return begun;
  }
  sending = state == kTransferSending;
  // A caller that arrives while another thread is still beginning, or after a failed beginning,
  // gets false and sends nothing; the thread that began the transfer starts the sending itself.
  return state == kTransferSending || state == kTransferReceiving;
}

void MSRPChunkedSession::teardownMedia() {
  SAL::SmartPtr<MediaDialog> dialog = getMediaDialog();
  // Failure is told only when the far end closed the dialog with bytes still outstanding, for
  // instance 3000 of 5000. A local hang-up is not reported here.
  if (m_nBytesTransferred < m_nFileSize && dialog && dialog->getEndReason() == SIPDialog::ER_RemoteEnded) {
    CHUNK_LOG(SAL::LOG_INFO, "%s(): Remote ended the dialog but sent only %" PRIu64 " / %" PRIu64,
              m_nBytesTransferred.load(), m_nFileSize.load());
    MediaSessionTrackerImpl::getInstance()->notifyFileTransferFailed(dialog->getRemoteUri());
  }
  // The abort timer is left running here; quit() cancels both.
  cancelTimer(m_slowdownTimer);
  MSRPMediaSession::teardownMedia();
}

void MSRPChunkedSession::quit() {
  cancelTimer(m_slowdownTimer);
  cancelTimer(m_abortTimer);
  MSRPMediaSession::quit();
  // Calls the base teardown by name, so this class's own check for an early remote end is not run
  // on quitting.
  MSRPMediaSession::teardownMedia();
}

bool MSRPChunkedSession::isAlive(int32_t first, int32_t second) {
  (void)first, (void)second;
  // Each side watches its own stamp. A stamp of -1 counts as alive, and so does a transfer whose
  // bytes are all counted, even while answers are awaited.
  const int64_t stamp = receives() ? m_lastReceiveTime.load() : m_lastSendTime.load();
  if (m_nBytesTransferred >= m_nFileSize || stamp == -1) return true;
  // The setting is in seconds: the default 60 gives 60000 ms, and a session idle for exactly that
  // long still counts as alive. Widening to 64 bits first keeps a large setting from overflowing.
  const int64_t limit = int64_t(SAL::ConfigurationStore::getInt("MSRP.FileTransferTimeout", 60)) * 1000;
  return SAL::Time::currentTimeMs() - stamp <= limit;
}

// ---- sending ---------------------------------------------------------------------------------------

void MSRPChunkedSession::sendNextChunk() {
  // Two threads in the loop would read the same next byte: one range would
  // go twice and the bytes after it never. A call that finds another
  // thread sending leaves it a request, which it serves before it leaves;
  // no lock is held while the transport or the handler is called.
  m_bSendAgain = true;
  bool served = false;
  // The outer loop covers a request set after the inner loop's last look but before m_bSending was
  // cleared. Its caller has already returned because this thread seemed busy, so without the
  // second look the request would be lost.
  while (m_bSendAgain) {
    if (m_bSending.exchange(true)) return;
    while (m_bSendAgain.exchange(false)) {
      // A write event that came while the slow mode pauses waits for the
      // timer, as one that comes after the pause began does; the timer
      // ends the pause before it asks.
      if (!served || !m_bSlowdownPending) sendChunks();
      served = true;
    }
    m_bSending = false;
  }
}

void MSRPChunkedSession::sendChunks() {
  // Once the aborting chunk or answer has gone, nothing more may follow for this body.
  if (m_bAborting && m_bAbortSent) {
    CHUNK_LOG(SAL::LOG_WARN, "%s(): Aborting, will not send this chunk");
    return;
  }
  const uint64_t chunkSize = uint64_t(getChunkSize());
  SAL::SmartPtr<MSRPMediaSessionTransport> transport = getTransport();
  if (!transport) return;
  // A SEND names at least one URI in its To-Path (RFC 4975): without the
  // far end's path nothing leaves.
  if (transport->getRemotePath().size() == 0) {
    CHUNK_LOG(SAL::LOG_WARN, "%s(): No remote path yet, no chunk sent");
    return;
  }
  SAL::SmartPtr<MSRPHandler> events = handler();
  while (!m_bAbortSent && hasMoreToSend()) {
    MSRPMessage chunk(MSRPMessage::MSRP_METHOD_SEND);
    // Every chunk is a transaction of its own, while the Message-ID made below stays the same
    // across chunks; that is how the receiver joins them.
    chunk.generateTransactionId();
    aString messageId;
    {
      SAL::MutexLock lock(m_chunkLock);
      if (m_messageId.isEmpty()) {
        char id[MSRPMessage::kIdLength + 1] = {};
        SAL::randomString(id, MSRPMessage::kIdLength, kHexDigits, 16);
        m_messageId = id;
      }
      messageId = m_messageId;
    }
    chunk.setMessageId(messageId);
    chunk.setToPath(transport->getRemotePath());
    chunk.setFromPath(transport->getLocalPath());
    const uint64_t from = m_nBytesTransferred;
    const uint64_t length = std::min(chunkSize, m_nFileSize - from);
    // MSRP ranges count from 1 and include both ends. With 5000 bytes and a chunk size of 2048 the
    // chunks carry 1-2048, 2049-4096 and 4097-5000, while from is 0, 2048 and 4096.
    chunk.setByteRange(MSRPByteRange(from + 1, from + length, m_nFileSize));
    chunk.setSuccessReport(false);
    chunk.setHeader("Content-Type", chunkContentType().c_str());
    aString body;
    // Leaves before anything is counted or listed, so after a failed read a later call starts
    // again at the same byte.
    if (!readChunk(from, length, body)) return;
    chunk.setBody(body);
    // An abort asked for while sending goes out as the aborted flag on this chunk, and
    // m_bAbortSent then ends the loop.
    if (m_bAborting) {
      chunk.setContinuationFlag(MSRPMessage::MSRP_FLAG_ABORTED);
      m_bAbortSent = true;
    }
    if (reportsMode() != 0) {
      SAL::MutexLock lock(m_chunkLock);
      // Listed before the chunk leaves. An early 200 would otherwise find no match, be logged as
      // unexpected, and leave the acknowledged count one short for good.
      m_pendingTransactions.addTail(chunk.getTransactionId());
    } else {
      // Under "partial" a receiver reports failures but does not answer success, which suits a
      // mode that waits for no 2xx.
      chunk.setFailureReport(MSRPMessage::FAILURE_REPORT_PARTIAL);
    }
    // Counted before it leaves: its 200 may be handled on the socket-queue
    // thread before sendMessage returns here, and must find the chunk
    // counted to see the transfer complete.
    ++m_nChunksSent;
    m_nBytesTransferred += length;
    const int result = transport->sendMessage(chunk);
    m_lastSendTime = SAL::Time::currentTimeMs();
    if (events) events->onMSRPSendProgress(this, messageId, m_nBytesTransferred.load(), m_nFileSize.load());
    // Slow mode pauses after every chunk, also one the transport queued.
    if (SAL::ConfigurationStore::getInt("MSRP.FileTransferSlow", 0) != 0 && !m_bSlowdownPending && hasMoreToSend()) {
      SAL::SmartPtr<MediaDialog> dialog = getMediaDialog();
      if (dialog && dialog->getTimerManager()) {
        // Set before the timer is armed: a timer that fires at once clears the flag, and setting
        // it afterwards would leave the pause on for good.
        m_bSlowdownPending = true;
        armTimer(m_slowdownTimer, kSlowdownDelayMs);
        if (result >= 1) removeMediaIfComplete();
        break;
      }
    }
    // A result below 1 only stops the loop. The chunk stays counted, so the next write event goes
    // on with the byte after it.
    if (result < 1) break;
    removeMediaIfComplete();
  }
}

void MSRPChunkedSession::removeMediaIfComplete() {
  if (receives()) return;
  const bool reports = reportsMode() != 0;
  // m_nChunksSent > 0 keeps an empty body from being complete before its single empty chunk went.
  // With reports on, three chunks sent and two acknowledged is not complete even though all bytes
  // are out.
  const bool complete = m_nBytesTransferred >= m_nFileSize && m_nChunksSent > 0 &&
                        (!reports || m_nChunksSent == m_nChunksAcked);
  const bool abortDone = m_bAbortSent && m_nChunksSent == m_nChunksAcked;
  // Completion is looked at after every chunk, response, REPORT and write
  // event: it is told, and the media removed, once.
  if (!complete && !abortDone) return;
  if (m_bMediaReleased.exchange(true)) return;
  // With reports off no response will tell the end, so it is told here. With reports on,
  // onChunkResponse has that task and can name the message.
  if (complete && !reports && !m_bSendCompleteTold.exchange(true)) {
    CHUNK_LOG(SAL::LOG_DEBUG, "%s(): Send complete");
    SAL::SmartPtr<MSRPHandler> events = handler();
    if (events) events->onMSRPSendComplete(this, aString(), sentName(), m_nFileSize.load());
  }
  SAL::SmartPtr<MediaDialog> dialog = getMediaDialog();
  if (!dialog) {
    CHUNK_LOG(SAL::LOG_ERROR, "%s(): Finished sending, but dialog is null.  Cannot hangup");
    return;
  }
  if (complete)
    removeCompletedMedia(dialog.get());
  else
    removeMediaFromDialog(dialog.get());
}

void MSRPChunkedSession::onWriteReady() {
  // During a slow-mode pause the write event is dropped, because the slowdown timer sends the next
  // chunk itself.
  if (receives() || m_bSlowdownPending) return;
  if (hasMoreToSend() && m_nBytesTransferred < m_nFileSize)
    sendNextChunk();
  else
    removeMediaIfComplete();
}

bool MSRPChunkedSession::abort() {
  if (m_bAborting) {
    CHUNK_LOG(SAL::LOG_WARN, "%s(): Already aborting");
    return false;
  }
  // In mode 1 a transfer that has not moved a byte is not aborted here: the flag stays clear and
  // the caller gets false.
  if (m_nBytesTransferred == 0 && reportsMode() == 1) return false;
  m_bAborting = true;
  SAL::SmartPtr<MediaDialog> dialog = getMediaDialog();
  if (!dialog) return false;
  if (!m_bAbortSent) {
    SAL::SmartPtr<MSRPHandler> events = handler();
    const aString id = messageId();
    if (!id.isEmpty() && events) events->onMSRPTransferAborted(this, id, 1);
    // Outside mode 1, a session that is not sendonly removes its media at once rather than waiting
    // to refuse a chunk. m_bAbortSent is set first so that nothing more is sent meanwhile.
    if (reportsMode() != 1 && !m_LocalSDPActive.isSendOnly()) {
      m_bAbortSent = true;
      CHUNK_LOG(SAL::LOG_DEBUG, "%s(): Aborting %s receive by removing media", m_receiveKind);
      MSRPMediaDialog* msrpDialog = dynamic_cast<MSRPMediaDialog*>(dialog.get());
      if (msrpDialog) msrpDialog->removeMedia(this, false);
      return true;
    }
    // The abort itself travels with the next chunk, as its flag when sending or as a 413 when
    // receiving. The timer is the fallback if no such chunk comes: it hangs up with 487.
    if (dialog->getTimerManager() && !m_abortTimer.isArmed()) {
      CHUNK_LOG(SAL::LOG_WARN, "%s(): Setting abort timer");
      armTimer(m_abortTimer, kAbortDelayMs);
    }
  }
  return true;
}

// ---- arriving messages ------------------------------------------------------------------------------

void MSRPChunkedSession::onMessage(MSRPMessage& message) {
  SAL::SmartPtr<MSRPMediaSessionTransport> transport = getTransport();
  SAL::SmartPtr<MSRPHandler> events = handler();
  if (message.isResponse()) {
    onChunkResponse(message, events.get());
    return;
  }
  if (message.getMethod() == MSRPMessage::MSRP_METHOD_REPORT) {
    if (transport) transport->sendMSRPResponse(message, 200, "Report received");
    if (isFailureReport(message)) {
      // Bytes of ours did not arrive (a relay that answered our chunks
      // hop by hop tells so later): the transfer failed, whatever 2xx
      // answers follow (RFC 4975 section 7.3.2).
      // A transfer already told complete stays so: its end is told once.
      CHUNK_LOG(SAL::LOG_WARN, "%s(): Received a failure report %d", message.getStatus().code);
      // Taking the flag here also stops a later 2xx from telling the body complete after its
      // failure was told.
      if (m_bSendCompleteTold.exchange(true)) return;
      if (events) events->onMSRPTransferAborted(this, message.getMessageId(), 0);
      hangUp(400, "MSRP failure report");
      return;
    }
    // For a sender this makes onTransportError ignore a connection that breaks afterwards, as the
    // far end has already reported on the body.
    m_bReportReceived = true;
    removeMediaIfComplete();
    return;
  }
  if (message.getMethod() == MSRPMessage::MSRP_METHOD_SEND) receiveChunk(message, transport.get(), events.get());
}

bool MSRPChunkedSession::isFailureReport(const MSRPMessage& report) {
  // Only a sender's own body, and only a status of failure: a report of
  // another Message-ID is not ours to read.
  if (receives() || report.getStatus().code < 300) return false;
  const aString id = messageId();
  // An empty identifier means no chunk was named yet, so even a REPORT without a Message-ID cannot
  // match.
  return !id.isEmpty() && id == report.getMessageId();
}

void MSRPChunkedSession::onChunkResponse(MSRPMessage& message, MSRPHandler* events) {
  const int32_t status = message.getStatusCode();
  if (status < 200) return;
  // Any failure status ends the transfer, whether or not its transaction is in the pending list.
  // Provisional answers were dropped above.
  if (status >= 300) {
    CHUNK_LOG(SAL::LOG_WARN, "%s(): Received a negative response %d", status);
    if (events) events->onMSRPTransferAborted(this, message.getMessageId(), 0);
    hangUp(400, "MSRP negative response");
    return;
  }
  if (ignoresChunkResponses()) return;
  const aString& tid = message.getTransactionId();
  bool matched = false;
  {
    SAL::MutexLock lock(m_chunkLock);
    // The empty first SEND is not a chunk. Its answer is taken out here so that it neither raises
    // the acknowledged count nor shows up as unexpected.
    if (!m_emptySendTransactionId.isEmpty() && tid == m_emptySendTransactionId) {
      m_emptySendTransactionId = aString();
      return;
    }
    if (reportsMode() == 0) return;
    // Relays answer hop by hop (RFC 4976): a 2xx answers any outstanding
    // chunk, not only the oldest.
    SAL::List<aString>::Position pos = m_pendingTransactions.find(tid);
    // Removing the entry makes a repeated 200 for the same chunk unmatched, so it cannot be
    // counted twice.
    if (pos) {
      m_pendingTransactions.removeAt(pos);
      ++m_nChunksAcked;
      matched = true;
    }
  }
  if (!matched) {
    CHUNK_LOG(SAL::LOG_WARN, "%s(): Received an unexpected MSRP 200 for transaction '%s'", tid.c_str());
    return;
  }
  // Tested after m_chunkLock is released, so the handler is free to call methods that take it. The
  // exchange lets just one of several threads tell the completion.
  if (m_nBytesTransferred >= m_nFileSize && m_nChunksSent == m_nChunksAcked && !m_bSendCompleteTold.exchange(true)) {
    CHUNK_LOG(SAL::LOG_DEBUG, "%s(): Send Complete");
    // Responses need not carry a Message-ID (RFC 4975 section 7.2): the
    // chunks' own one then names the body.
    const aString messageId = message.getMessageId().isEmpty() ? this->messageId() : message.getMessageId();
    if (events) events->onMSRPSendComplete(this, messageId, sentName(), m_nFileSize.load());
  }
  removeMediaIfComplete();
}

void MSRPChunkedSession::answerStoredChunk(MSRPMessage& message, MSRPMediaSessionTransport* transport) {
  if (!transport) return;
  if (m_bAborting && m_bAbortSent) CHUNK_LOG_AS("receiveChunk", SAL::LOG_DEBUG, "%s(): Already aborting");
  // A chunk whose sender asked for anything but full failure reports gets no answer here, and then
  // an abort is not signalled through it either.
  if (message.getFailureReport() != MSRPMessage::FAILURE_REPORT_YES) return;
  if (m_bAborting) {
    CHUNK_LOG_AS("receiveChunk", SAL::LOG_DEBUG, "%s(): Aborting %s receive by responding 413", m_receiveKind);
    transport->sendMSRPResponse(message, 413, "Abort");
    m_bAbortSent = true;
  } else {
    transport->sendMSRPResponse(message, 200, "OK");
  }
}

// Merges the half-open range [from, to) into m_received, whose ranges stay apart from each other,
// and returns how many bytes were new. Needs from <= to. With [0,100) and [150,200) held, adding
// [80,160) starts at 80, loses 20 to the first range and 10 to the second, returns 50 and leaves
// [0,200). A repeated range returns 0, so duplicates do not inflate a byte count.
uint64_t MSRPChunkedSession::coverReceived(uint64_t from, uint64_t to) {
  uint64_t added = to - from;
  auto it = m_received.upper_bound(from);
  if (it != m_received.begin()) {
    auto previous = std::prev(it);
    // >= also joins a range that merely touches, which subtracts nothing but keeps the map small:
    // in-order chunks stay a single entry.
    if (previous->second >= from) {
      added -= std::min(previous->second, to) - from;
      from = previous->first;
      to = std::max(to, previous->second);
      m_received.erase(previous);
    }
  }
  // Swallows each later range that starts inside or right at the end of the grown one; to may grow
  // as it goes, so the condition is tested anew each time.
  for (it = m_received.lower_bound(from); it != m_received.end() && it->first <= to;) {
    const uint64_t overlap = std::min(it->second, to) - it->first;
    added -= std::min(added, overlap);
    to = std::max(to, it->second);
    it = m_received.erase(it);
  }
  m_received[from] = to;
  return added;
}

// ---- errors and timers -------------------------------------------------------------------------------

void MSRPChunkedSession::onTransportError(int32_t code) {
  const bool receiving = receives();
  // An error is ignored once it can no longer matter: all bytes are in, the far end has sent its
  // report, or the transfer is being aborted anyway.
  if ((receiving && m_nBytesTransferred >= m_nFileSize) || (!receiving && m_bReportReceived) || m_bAborting) return;
  SAL::SmartPtr<MediaDialog> dialog = getMediaDialog();
  if (!getTransport() || !dialog) return;
  // The tracker hears of the failure before the base handles the error, while the dialog is still
  // at hand to give the remote address.
  MediaSessionTrackerImpl::getInstance()->notifyFileTransferFailed(dialog->getRemoteUri());
  MSRPMediaSession::onTransportError(code);
}

void MSRPChunkedSession::onTimer(uint64_t timerId, void* arg, const aString& timerName) {
  if (m_abortTimer == timerName) {
    CHUNK_LOG(SAL::LOG_DEBUG, "%s() %s", timerName.c_str());
    hangUp(487, nullptr);
  } else if (m_slowdownTimer == timerName) {
    // Cleared before sending: the next chunk arms a new pause only when none is pending, and write
    // events are dropped as long as the flag is set.
    m_bSlowdownPending = false;
    sendNextChunk();
  } else {
    // Names this class does not know belong to the base session's own timers.
    MSRPMediaSession::onTimer(timerId, arg, timerName);
  }
}

}  // namespace SIP
