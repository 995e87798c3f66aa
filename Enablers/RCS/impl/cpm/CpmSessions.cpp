// The CPM large-message session: one CPIM message carried over MSRP in its
// own dialog.
#include "Enablers/RCS/impl/cpm/CpmSessions.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "Enablers/MSRP/MSRPDialogManager.h"
#include "Enablers/MSRP/MSRPMediaDialog.h"
#include "Enablers/MSRP/MSRPLog.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/OS/Time.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SAL/Utils/Parameters.h"
#include "SAL/Utils/StringUtils.h"
#include "SIP/Stack/Dialog.h"
#include "SIP/UA/MediaSessions/MediaDialog.h"
#include "SIP/UA/MediaSessions/MediaSessionTracker.h"

SAL_LOG_CHANNEL(getLog, "sip.media.msrp.large")

#define MSRP_LARGE_LOG(level, ...) MSRP_LOG(getLog, level, __VA_ARGS__)

namespace SIP {

namespace {

const char kAbortTimer[] = "ABORT_MSRPFILESESSION";
const char kSlowdownTimer[] = "SLOWDOWN_MSRPFILESESSION";
const char kDefaultLargeTag[] = "+g.3gpp.icsi-ref=\"urn%3Aurn-7%3A3gpp-service.ims.icsi.oma.cpm.largemsg\"";
const char kHexDigits[] = "0123456789abcdef";

int32_t reportsMode() { return SAL::ConfigurationStore::getInt("MSRP.FileTransferReports", 1); }

const aString& largeTag() {
  // Read once for the life of the process.
  static const aString tag = SAL::ConfigurationStore::getString("RCS.Chat.LargeMode.AcceptContact", kDefaultLargeTag);
  return tag;
}

bool readUnsigned64(const aString& text, uint64_t& out) {
  const char* p = text.c_str();
  if (!*p) return false;
  uint64_t value = 0;
  for (; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    const uint64_t digit = uint64_t(*p - '0');
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  out = value;
  return true;
}

}  // namespace

CpmLargeSession::CpmLargeSession(SAL::SmartPtr<CpmLargeSession>& out, MediaDialog* dialog, int32_t mediaIndex,
                                 const aString& message, const aString& sessionId)
    : MSRPMediaSession(dialog, mediaIndex),
      m_message(message),
      m_nFileSize(uint64_t(message.getLength())),
      m_abortTimer(kAbortTimer),
      m_slowdownTimer(kSlowdownTimer),
      m_sessionId(sessionId) {
  out.attach(this);
  m_localAcceptTypes.removeAll();
  m_localAcceptTypes.addTail(ContentType("message/CPIM"));
  m_localAcceptWrappedTypes.removeAll();
  m_localAcceptWrappedTypes.addTail(ContentType("*"));
  MSRP_LARGE_LOG(SAL::LOG_INFO, "%s() - media timeout %d",
                 SAL::ConfigurationStore::getInt("MSRP.FileTransferTimeout", 60) * 1000);
  const aString second = SAL::ConfigurationStore::getString("RCS.Chat.LargeMode.AcceptContact2", "");
  if (!second.isEmpty() && dialog) dialog->addAcceptContact(second);
}

CpmLargeSession::~CpmLargeSession() = default;

void CpmLargeSession::create(SAL::SmartPtr<CpmLargeSession>& out, MediaDialog* dialog, int32_t mediaIndex,
                             const aString& message, const aString& sessionId) {
  new CpmLargeSession(out, dialog, mediaIndex, message, sessionId);
  out->generateOffer(0);
}

void CpmLargeSession::createLargeSessionForOffer(MediaSessionPtr& out, MediaDialog* dialog, const aString& mediaType,
                                                 int32_t mediaIndex, const SDPMediaDescription& offer) {
  out.clear();
  if (!dialog || mediaType.compareNoCase("message") != 0 || !offer.isSendOnly()) return;
  DialogPtr sipDialog = dialog->getDialog();
  MessagePtr invite = sipDialog ? sipDialog->getInitialRequest() : MessagePtr(nullptr);
  if (!invite || invite->getHeaderCount("Accept-Contact") == 0) return;
  if (!MediaDialog::inviteHasFeatureTag(invite, largeTag().c_str())) return;
  SAL::SmartPtr<CpmLargeSession> session;
  new CpmLargeSession(session, dialog, mediaIndex, aString(), aString());
  session->generateOffer(0);
  out = session.get();
}

bool CpmLargeSession::receives() { return getLocalDirection() == SDP_DIRECTION_RECVONLY; }

aString CpmLargeSession::getAcceptContact() { return aString("*;") + largeTag(); }

aString CpmLargeSession::getContactFeatureTag() { return aString(";") + largeTag(); }

void CpmLargeSession::setFinalResponseListener(CpmFinalResponseListener* listener) {
  SAL::MutexLock lock(m_largeLock);
  m_finalResponseListener = listener;
}

void CpmLargeSession::onFinalResponse(const MessagePtr& response) {
  SAL::SmartPtr<CpmFinalResponseListener> listener;
  {
    SAL::MutexLock lock(m_largeLock);
    listener.swap(m_finalResponseListener);
  }
  if (listener) listener->onDialogFinalResponse(this, m_sessionId, response);
}

aString CpmLargeSession::getReceivedMessage() {
  SAL::MutexLock lock(m_largeLock);
  return aString(m_received.data(), int(m_received.size()));
}

aString CpmLargeSession::getContentType() {
  SAL::MutexLock lock(m_largeLock);
  return m_contentType;
}

// ---- offer and answer ----------------------------------------------------------------------------

int32_t CpmLargeSession::generateOffer(int32_t option) {
  MSRP_LARGE_LOG(SAL::LOG_INFO, "%s()");
  if (!MSRPMediaSession::generateOffer(option)) return false;
  if (m_nState == STATE_REMOVED) return true;
  if (!m_message.isEmpty()) {
    m_LocalSDPOffer.setDirection(SDP_DIRECTION_SENDONLY);
    if (SAL::ConfigurationStore::getInt("RCS.Chat.LargeMode.FileSelector", 1) != 0) {
      char selector[48];
      snprintf(selector, sizeof selector, "size:%" PRIu64, m_nFileSize);
      m_LocalSDPOffer.removeAttribute("file-selector");
      m_LocalSDPOffer.addAttribute("file-selector", selector);
    }
  } else {
    m_LocalSDPOffer.setDirection(SDP_DIRECTION_RECVONLY);
  }
  SAL::SmartPtr<MSRPMediaSessionTransport> transport = getTransport();
  if (!transport || transport->getLocalPort() == 0) {
    SAL::SmartPtr<MediaDialog> dialog = getMediaDialog();
    SAL::SmartPtr<MediaDialogManager> manager = dialog ? dialog->getManager() : SAL::SmartPtr<MediaDialogManager>();
    MSRPDialogManager* msrpManager = dynamic_cast<MSRPDialogManager*>(manager.get());
    if (msrpManager) {
      transport = msrpManager->createTransport(this);
      if (!transport) return false;
      setTransport(transport.get());
      transport->addToSDP(m_LocalSDPOffer, localHost());
    }
  }
  aString setup;
  if (m_LocalSDPOffer.getAttribute("setup", setup) && setup == "active") m_LocalSDPOffer.setPort(9);
  return true;
}

int32_t CpmLargeSession::parseFileSelector(const SDPMediaDescription& media) {
  aString selector;
  if (!media.getAttribute("file-selector", selector)) {
    MSRP_LARGE_LOG(SAL::LOG_WARN, "%s: Missing file-selector attribute");
    return MEDIA_OFFER_ADD_NOT_ACCEPTABLE;
  }
  SAL::ParameterMap parameters;
  SAL::parseParameters(selector, parameters, ":", " ", '"', true);
  const auto* size = parameters.findNode("size");
  uint64_t value = 0;
  if (size && readUnsigned64(size->value, value)) {
    m_nFileSize = value;
  } else if (!media.isRecvOnly()) {
    MSRP_LARGE_LOG(SAL::LOG_WARN, "%s: Missing 'size' parameter in file-selector");
    return MEDIA_OFFER_ADD_NOT_ACCEPTABLE;
  }
  return MEDIA_OFFER_ADD_ACCEPTABLE;
}

int32_t CpmLargeSession::handleOffer(const SDPMediaDescription& offer) {
  const int32_t result = MSRPMediaSession::handleOffer(offer);
  const int32_t direction = offer.isSendOnly() ? SDP_DIRECTION_RECVONLY : SDP_DIRECTION_SENDONLY;
  if (result == MEDIA_OFFER_REMOVE) {
    m_LocalSDPAnswer.setDirection(direction);
    return result;
  }
  if (result != MEDIA_OFFER_ADD_ACCEPTABLE && result != MEDIA_OFFER_NO_CHANGE) return result;
  m_LocalSDPAnswer.setDirection(direction);
  aString selector;
  if (SAL::ConfigurationStore::getInt("MSRP.Large.NeedFileSelector", 0) != 0) {
    const int32_t parsed = parseFileSelector(offer);
    if (parsed != MEDIA_OFFER_ADD_ACCEPTABLE) return parsed;
    offer.getAttribute("file-selector", selector);
    m_LocalSDPAnswer.removeAttribute("file-selector");
    m_LocalSDPAnswer.addAttribute("file-selector", selector.c_str());
  } else if (offer.getAttribute("file-selector", selector)) {
    // The declared size bounds what is received.
    parseFileSelector(offer);
  }
  SAL::List<ContentType> types, wrapped;
  aString text;
  if (offer.getAttribute("accept-types", text)) readTypes(text, types);
  text = aString();
  if (offer.getAttribute("accept-wrapped-types", text)) readTypes(text, wrapped);
  const bool typesRight = types.size() == 1 && types.getHead().isType("message/cpim");
  const bool wrappedRight = wrapped.size() == 1 && wrapped.getHead().getText() == "*";
  if (typesRight && wrappedRight) return MEDIA_OFFER_ADD_ACCEPTABLE;
  if (typesRight)
    SAL::logTimed(getLog, SAL::LOG_WARN, "Invalid accept-wrapped-types in offer");
  else
    SAL::logTimed(getLog, SAL::LOG_WARN, "Invalid accept-types in offer");
  return MEDIA_OFFER_ADD_NOT_ACCEPTABLE;
}

bool CpmLargeSession::handleAnswer(const SDPMediaDescription& answer) {
  if (!MSRPMediaSession::handleAnswer(answer)) return false;
  if (m_LocalSDPOffer.isRecvOnly() && answer.isSendOnly()) {
    if (parseFileSelector(answer) != MEDIA_OFFER_ADD_ACCEPTABLE || m_nFileSize == 0) {
      MSRP_LARGE_LOG(SAL::LOG_ERROR, "%s(): 200 OK of pull request should include size");
      return false;
    }
  }
  return true;
}

// ---- start, connection and end ---------------------------------------------------------------------

void CpmLargeSession::hangUp(int32_t code, const char* text) {
  SAL::SmartPtr<MediaDialog> dialog = getMediaDialog();
  if (dialog) dialog->hangUp(code, text, 0);
}

void CpmLargeSession::cancelTimer(SAL::TimerToken& token) {
  SAL::SmartPtr<MediaDialog> dialog = getMediaDialog();
  SAL::SmartPtr<SAL::TimerManager> timers = dialog ? dialog->getTimerManager() : SAL::SmartPtr<SAL::TimerManager>();
  if (timers) timers->cancel(token);
}

void CpmLargeSession::startMedia() {
  if (m_bAborting) {
    MSRP_LARGE_LOG(SAL::LOG_ERROR, "%s(): Aborting");
    return;
  }
  if (m_LocalSDPActive.getPort() == 0) {
    MSRP_LARGE_LOG(SAL::LOG_ERROR, "%s(): Aborted file transfer");
    if (m_LocalSDPAnswer.isSendOnly() && !m_bAborting) {
      m_bAborting = true;
      armTimer(m_abortTimer, kRefusedAbortDelayMs);
    }
    return;
  }
  MSRPMediaSession::startMedia();
  SAL::SmartPtr<MediaDialog> dialog = getMediaDialog();
  if (dialog) MediaSessionTrackerImpl::getInstance()->addSession(dialog.get(), 1);
}

void CpmLargeSession::onConnection(bool incoming) {
  (void)incoming;
  if (m_nState != STATE_ACTIVE) {
    MSRP_LARGE_LOG(SAL::LOG_INFO, "%s(): connection received while media wasn't active");
    return;
  }
  m_nBytesTransferred = 0;
  const bool sending = !receives();
  SAL::SmartPtr<MSRPMediaSessionTransport> transport = getTransport();
  if (m_bActiveConnect && transport) {
    const int32_t initialEmpty = SAL::ConfigurationStore::getInt("Msrp.FileInitialEmpty", 2);
    if (initialEmpty == 1 || (initialEmpty == 2 && !sending)) {
      SAL::MutexLock lock(m_largeLock);
      m_emptySendTransactionId = transport->sendEmptyInitialRequest();
    }
  }
  if (sending && !m_message.isEmpty()) sendNextChunk();
}

void CpmLargeSession::teardownMedia() {
  SAL::SmartPtr<MediaDialog> dialog = getMediaDialog();
  if (m_nBytesTransferred < m_nFileSize && dialog && dialog->getEndReason() == SIPDialog::ER_RemoteEnded) {
    MSRP_LARGE_LOG(SAL::LOG_INFO, "%s(): Remote ended the dialog but sent only %" PRIu64 " / %" PRIu64,
                   m_nBytesTransferred.load(), m_nFileSize);
    MediaSessionTrackerImpl::getInstance()->notifyFileTransferFailed(dialog->getRemoteUri());
  }
  cancelTimer(m_slowdownTimer);
  MSRPMediaSession::teardownMedia();
}

void CpmLargeSession::quit() {
  cancelTimer(m_slowdownTimer);
  cancelTimer(m_abortTimer);
  {
    SAL::MutexLock lock(m_largeLock);
    m_finalResponseListener.clear();
  }
  MSRPMediaSession::quit();
  MSRPMediaSession::teardownMedia();
}

bool CpmLargeSession::isAlive(int32_t first, int32_t second) {
  (void)first, (void)second;
  const int64_t stamp = receives() ? m_lastReceiveTime.load() : m_lastSendTime.load();
  if (m_nBytesTransferred >= m_nFileSize || stamp == -1) return true;
  const int64_t limit = int64_t(SAL::ConfigurationStore::getInt("MSRP.FileTransferTimeout", 60)) * 1000;
  return SAL::Time::currentTimeMs() - stamp <= limit;
}

// ---- sending ---------------------------------------------------------------------------------------

void CpmLargeSession::sendNextChunk() {
  if (m_bAborting && m_bAbortSent) {
    MSRP_LARGE_LOG(SAL::LOG_WARN, "%s(): Aborting, will not send this chunk");
    return;
  }
  int32_t configured = SAL::ConfigurationStore::getInt("MSRP.ChunkSize", 10240);
  const uint64_t chunkSize = uint64_t(configured > 0 ? configured : 10240);
  SAL::SmartPtr<MSRPMediaSessionTransport> transport = getTransport();
  if (!transport) return;
  SAL::SmartPtr<MSRPHandler> events = handler();
  if (m_nFileSize == 0) MSRP_LARGE_LOG(SAL::LOG_ERROR, "%s(): assertion m_nFileSize");
  while (!m_bAbortSent && m_nBytesTransferred < m_nFileSize) {
    MSRPMessage chunk(MSRPMessage::MSRP_METHOD_SEND);
    chunk.generateTransactionId();
    if (m_messageId.isEmpty()) {
      char id[MSRPMessage::kIdLength + 1] = {};
      SAL::randomString(id, MSRPMessage::kIdLength, kHexDigits, 16);
      m_messageId = id;
    }
    chunk.setMessageId(m_messageId);
    chunk.setToPath(transport->getRemotePath());
    chunk.setFromPath(transport->getLocalPath());
    const uint64_t from = m_nBytesTransferred;
    const uint64_t length = std::min(chunkSize, m_nFileSize - from);
    chunk.setByteRange(MSRPByteRange(from + 1, from + length, m_nFileSize));
    chunk.setSuccessReport(false);
    chunk.setHeader("Content-Type", "message/CPIM");
    chunk.setBody(m_message.mid(int(from), int(length)));
    if (m_bAborting) {
      chunk.setContinuationFlag(MSRPMessage::MSRP_FLAG_ABORTED);
      m_bAbortSent = true;
    }
    if (reportsMode() != 0) {
      SAL::MutexLock lock(m_largeLock);
      m_pendingTransactions.addTail(chunk.getTransactionId());
    } else {
      chunk.setFailureReport(MSRPMessage::FAILURE_REPORT_PARTIAL);
    }
    ++m_nChunksSent;
    const int result = transport->sendMessage(chunk);
    m_lastSendTime = SAL::Time::currentTimeMs();
    m_nBytesTransferred += length;
    if (events) events->onMSRPSendProgress(this, m_messageId, m_nBytesTransferred.load(), m_nFileSize);
    if (SAL::ConfigurationStore::getInt("MSRP.FileTransferSlow", 0) != 0 && !m_bSlowdownPending &&
        m_nBytesTransferred < m_nFileSize) {
      SAL::SmartPtr<MediaDialog> dialog = getMediaDialog();
      if (dialog && dialog->getTimerManager()) {
        m_bSlowdownPending = true;
        armTimer(m_slowdownTimer, kSlowdownDelayMs);
        break;
      }
    }
    if (result < 1) break;
    removeMediaIfComplete();
  }
}

void CpmLargeSession::removeMediaIfComplete() {
  if (receives()) return;
  const bool reports = reportsMode() != 0;
  const bool complete = m_nBytesTransferred >= m_nFileSize && m_nChunksSent > 0 &&
                        (!reports || m_nChunksSent == m_nChunksAcked);
  const bool abortDone = m_bAbortSent && m_nChunksSent == m_nChunksAcked;
  if (!complete && !abortDone) return;
  if (m_bMediaReleased.exchange(true)) return;
  if (complete && !reports) {
    MSRP_LARGE_LOG(SAL::LOG_DEBUG, "%s(): Send complete");
    SAL::SmartPtr<MSRPHandler> events = handler();
    if (events) events->onMSRPSendComplete(this, aString(), aString(), m_nFileSize);
  }
  SAL::SmartPtr<MediaDialog> dialog = getMediaDialog();
  if (!dialog) {
    MSRP_LARGE_LOG(SAL::LOG_ERROR, "%s(): Finished sending, but dialog is null.  Cannot hangup");
    return;
  }
  if (complete) {
    removeMediaDelayed();
    MSRP_LARGE_LOG(SAL::LOG_INFO, "%s(): Delayed");
  } else {
    removeMediaFromDialog(dialog.get());
  }
}

void CpmLargeSession::onWriteReady() {
  if (receives() || m_bSlowdownPending) return;
  if (m_nBytesTransferred < m_nFileSize)
    sendNextChunk();
  else
    removeMediaIfComplete();
}

bool CpmLargeSession::abort() {
  if (m_bAborting) {
    MSRP_LARGE_LOG(SAL::LOG_WARN, "%s(): Already aborting");
    return false;
  }
  if (m_nBytesTransferred == 0 && reportsMode() == 1) return false;
  m_bAborting = true;
  SAL::SmartPtr<MediaDialog> dialog = getMediaDialog();
  if (!dialog) return false;
  if (!m_bAbortSent) {
    SAL::SmartPtr<MSRPHandler> events = handler();
    if (!m_messageId.isEmpty() && events) events->onMSRPTransferAborted(this, m_messageId, 1);
    if (reportsMode() != 1 && !m_LocalSDPActive.isSendOnly()) {
      m_bAbortSent = true;
      MSRPMediaDialog* msrpDialog = dynamic_cast<MSRPMediaDialog*>(dialog.get());
      if (msrpDialog) msrpDialog->removeMedia(this, false);
      return true;
    }
    if (dialog->getTimerManager() && !m_abortTimer.isArmed()) {
      MSRP_LARGE_LOG(SAL::LOG_WARN, "%s(): Setting abort timer");
      armTimer(m_abortTimer, kAbortDelayMs);
    }
  }
  return true;
}

// ---- arriving messages ------------------------------------------------------------------------------

void CpmLargeSession::onMessage(MSRPMessage& message) {
  SAL::SmartPtr<MSRPMediaSessionTransport> transport = getTransport();
  SAL::SmartPtr<MSRPHandler> events = handler();
  if (message.isResponse()) {
    onChunkResponse(message, events.get());
    return;
  }
  if (message.getMethod() == MSRPMessage::MSRP_METHOD_REPORT) {
    if (transport) transport->sendMSRPResponse(message, 200, "Report received");
    m_bReportReceived = true;
    removeMediaIfComplete();
    return;
  }
  if (message.getMethod() == MSRPMessage::MSRP_METHOD_SEND) receiveChunk(message, transport.get(), events.get());
}

void CpmLargeSession::onChunkResponse(MSRPMessage& message, MSRPHandler* events) {
  const int32_t status = message.getStatusCode();
  if (status < 200) return;
  if (status >= 300) {
    MSRP_LARGE_LOG(SAL::LOG_WARN, "%s(): Received a negative response %d", status);
    if (events) events->onMSRPTransferAborted(this, message.getMessageId(), 0);
    hangUp(400, "MSRP negative response");
    return;
  }
  if (receives()) return;
  const aString& tid = message.getTransactionId();
  bool matched = false;
  {
    SAL::MutexLock lock(m_largeLock);
    if (!m_emptySendTransactionId.isEmpty() && tid == m_emptySendTransactionId) {
      m_emptySendTransactionId = aString();
      return;
    }
    if (reportsMode() == 0) return;
    // Relays answer hop by hop (RFC 4976): a 2xx answers any outstanding
    // chunk.
    SAL::List<aString>::Position pos = m_pendingTransactions.find(tid);
    if (pos) {
      m_pendingTransactions.removeAt(pos);
      ++m_nChunksAcked;
      matched = true;
    }
  }
  if (!matched) {
    MSRP_LARGE_LOG(SAL::LOG_WARN, "%s(): Received an unexpected MSRP 200 for transaction '%s'", tid.c_str());
    return;
  }
  if (m_nBytesTransferred >= m_nFileSize && m_nChunksSent == m_nChunksAcked && !m_bSendCompleteTold.exchange(true)) {
    MSRP_LARGE_LOG(SAL::LOG_DEBUG, "%s(): Send Complete");
    const aString messageId = message.getMessageId().isEmpty() ? m_messageId : message.getMessageId();
    if (events) events->onMSRPSendComplete(this, messageId, aString(), m_nFileSize);
  }
  removeMediaIfComplete();
}

void CpmLargeSession::receiveChunk(MSRPMessage& message, MSRPMediaSessionTransport* transport,
                                   MSRPHandler* events) {
  m_lastReceiveTime = SAL::Time::currentTimeMs();
  const MSRPByteRange& range = message.getByteRange();
  const aString& body = message.getBody();
  const bool yes = message.getFailureReport() == MSRPMessage::FAILURE_REPORT_YES;
  if (range.total == 0 || body.isEmpty()) {
    if (transport && yes) transport->sendMSRPResponse(message, 200, "OK");
    return;
  }
  m_messageId = message.getMessageId();
  const uint64_t length = uint64_t(body.getLength());
  // The declared size bounds the buffer: the offer's, else the chunk's.
  const uint64_t total = m_nFileSize != 0 ? m_nFileSize : range.total;
  const uint64_t start = range.from - 1;
  const bool fits = range.from >= 1 && total != MSRPByteRange::kUnknown && start + length >= start &&
                    start + length <= total && (range.total == MSRPByteRange::kUnknown || range.total == total);
  uint64_t received = 0;
  bool first = false, complete = false;
  aString contentType;
  if (fits) {
    SAL::MutexLock lock(m_largeLock);
    first = m_receivedBytes == 0;
    if (m_received.size() < start + length) m_received.resize(size_t(start + length));
    memcpy(m_received.data() + start, body.c_str(), size_t(length));
    m_receivedBytes += length;
    received = m_receivedBytes;
    if (m_contentType.isEmpty()) {
      const std::string head = m_received.substr(0, std::min<size_t>(1000, m_received.size()));
      const size_t at = head.rfind("Content-Type: ");
      if (at != std::string::npos) {
        const size_t from = at + strlen("Content-Type: ");
        const size_t stop = head.find_first_of("\r\n", from);
        const std::string line = head.substr(from, stop == std::string::npos ? std::string::npos : stop - from);
        m_contentType = ContentType(line.c_str()).getType();
      }
    }
    complete = message.getContinuationFlag() == MSRPMessage::MSRP_FLAG_COMPLETE && !m_bReceiveDone;
    if (complete && m_receivedBytes != total) complete = false;
    if (complete) m_bReceiveDone = true;
  }
  if (!fits) {
    MSRP_LARGE_LOG(SAL::LOG_WARN, "%s(): Chunk %" PRIu64 "+%" PRIu64 " lies beyond the message size", range.from,
                   length);
    if (transport) transport->sendMSRPResponse(message, 413, "Message Too Large");
    {
      SAL::MutexLock lock(m_largeLock);
      m_received.clear();
      m_receivedBytes = 0;
    }
    hangUp(500, "Wrong length of MSRP chunk received");
    return;
  }
  MSRP_LARGE_LOG(SAL::LOG_DEBUG, "%s(): Received %" PRIu64 " / %" PRIu64, received, total);
  if (events) {
    const int64_t now = SAL::Time::currentTimeMs();
    if (first) {
      events->onMSRPReceiveProgress(this, m_messageId, 0, total);
      events->onMSRPReceiveProgress(this, m_messageId, received, total);
      m_lastProgressTime = now;
    } else if (now - m_lastProgressTime >= kProgressIntervalMs || received == total) {
      events->onMSRPReceiveProgress(this, m_messageId, received, total);
      m_lastProgressTime = now;
    }
  }
  if (transport) {
    if (m_bAborting && m_bAbortSent) MSRP_LARGE_LOG(SAL::LOG_DEBUG, "%s(): Already aborting");
    if (yes) {
      if (m_bAborting) {
        MSRP_LARGE_LOG(SAL::LOG_DEBUG, "%s(): Aborting large IM receive by responding 413");
        transport->sendMSRPResponse(message, 413, "Abort");
        m_bAbortSent = true;
      } else {
        transport->sendMSRPResponse(message, 200, "OK");
      }
    }
  }
  if (message.getContinuationFlag() != MSRPMessage::MSRP_FLAG_COMPLETE) return;
  if (message.getSuccessReport() && transport) transport->sendSuccessReport(message);
  if (!receives() || !complete) return;
  MSRP_LARGE_LOG(SAL::LOG_DEBUG, "%s(): Receive complete");
  if (events)
    events->onMSRPReceiveComplete(this, m_messageId, message.getHeader("Content-Type"), aString(), aString());
  removeMediaDelayed();
}

// ---- errors and timers -------------------------------------------------------------------------------

void CpmLargeSession::onTransportError(int32_t code) {
  const bool receiving = receives();
  if ((receiving && m_nBytesTransferred >= m_nFileSize) || (!receiving && m_bReportReceived) || m_bAborting) return;
  SAL::SmartPtr<MediaDialog> dialog = getMediaDialog();
  if (!getTransport() || !dialog) return;
  MediaSessionTrackerImpl::getInstance()->notifyFileTransferFailed(dialog->getRemoteUri());
  MSRPMediaSession::onTransportError(code);
}

void CpmLargeSession::onTimer(uint64_t timerId, void* arg, const aString& timerName) {
  if (m_abortTimer == timerName) {
    MSRP_LARGE_LOG(SAL::LOG_DEBUG, "%s() %s", timerName.c_str());
    hangUp(487, nullptr);
  } else if (m_slowdownTimer == timerName) {
    m_bSlowdownPending = false;
    sendNextChunk();
  } else {
    MSRPMediaSession::onTimer(timerId, arg, timerName);
  }
}

}  // namespace SIP
