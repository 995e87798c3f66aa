// The CPM MSRP sessions: the large-message session (one CPIM message
// carried over MSRP in its own dialog), the CPM file and chat sessions,
// their incoming factories, and the CPM one-to-one chat service.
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

// Carries chat content over MSRP: single large CPIM messages, files and one-to-one chats, each as
// one "message" media line of a dialog. An outgoing session is made with its content and at once
// generates its offer; for an incoming INVITE a factory compares the media line and the
// Accept-Contact tag and leaves its result null when they are not its own. A large session built
// with text sends it in byte ranges, while one built without text gathers chunks until the message
// is whole. Its listener and receive buffers are guarded by m_largeLock, which is released before
// listeners or the transport are called.
SAL_LOG_CHANNEL(getLog, "sip.media.msrp.large")

#define MSRP_LARGE_LOG(level, ...) MSRP_LOG(getLog, level, __VA_ARGS__)

namespace SIP {

namespace {

const char kDefaultLargeTag[] = "+g.3gpp.icsi-ref=\"urn%3Aurn-7%3A3gpp-service.ims.icsi.oma.cpm.largemsg\"";

// The initial request of the dialog's SIP dialog when it has an
// Accept-Contact header; null otherwise.
MessagePtr acceptContactInvite(MediaDialog* dialog) {
  // Each step may yield null, and all of them end in the same null result, so callers test only
  // the returned invite. The header count check is what lets offerIsFor read the value at index 0.
  DialogPtr sipDialog = dialog ? dialog->getDialog() : DialogPtr();
  MessagePtr invite = sipDialog ? sipDialog->getInitialRequest() : MessagePtr(nullptr);
  if (!invite || invite->getHeaderCount("Accept-Contact") == 0) return MessagePtr(nullptr);
  return invite;
}

// A "message" line of the direction, offered in an INVITE whose first
// Accept-Contact value holds the tag (case ignored).
bool offerIsFor(MediaDialog* dialog, const aString& mediaType, const SDPMediaDescription& offer, int32_t direction,
                const char* tag) {
  // The direction is the offerer's view: a peer that wants to send us something offers send-only.
  if (mediaType.compareNoCase("message") != 0 || offer.getDirection() != direction) return false;
  MessagePtr invite = acceptContactInvite(dialog);
  return invite && invite->getHeader("Accept-Contact", 0).findNoCase(tag) >= 0;
}

// The text is put straight after "*;" or ";" in the header values below, so a configured tag must
// be a whole parameter with its own quotes and no leading semicolon.
const aString& largeTag() {
  // Read once for the life of the process.
  static const aString tag = SAL::ConfigurationStore::getString("RCS.Chat.LargeMode.AcceptContact", kDefaultLargeTag);
  return tag;
}

}  // namespace

// The message decides the role for the session's whole life: text makes a sender, an empty string
// a receiver. The new object is handed over through out, which is why callers drop the result of
// new.
CpmLargeSession::CpmLargeSession(SAL::SmartPtr<CpmLargeSession>& out, MediaDialog* dialog, int32_t mediaIndex,
                                 const aString& message, const aString& sessionId)
    : MSRPChunkedSession(dialog, mediaIndex, &getLog, "CpmLargeSession", "large IM"),
      m_message(message),
      m_sessionId(sessionId) {
  out.attach(this);
  // Zero for a receiver, which receiveChunk takes as "no size declared" and then falls back to the
  // total of the chunk itself.
  m_nFileSize = uint64_t(message.getLength());
  // Both lists are emptied first so that exactly one entry stays in each. handleOffer demands the
  // same pair, message/CPIM wrapping "*", from the peer.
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

// out is set whatever generateOffer returns, so a non-null session does not prove that an offer
// was made.
void CpmLargeSession::create(SAL::SmartPtr<CpmLargeSession>& out, MediaDialog* dialog, int32_t mediaIndex,
                             const aString& message, const aString& sessionId) {
  new CpmLargeSession(out, dialog, mediaIndex, message, sessionId);
  out->generateOffer(0);
}

// Clearing out first means that a refused offer can't leave an earlier session in it. Send-only is
// required because the session made here can only receive.
void CpmLargeSession::createLargeSessionForOffer(MediaSessionPtr& out, MediaDialog* dialog, const aString& mediaType,
                                                 int32_t mediaIndex, const SDPMediaDescription& offer) {
  out.clear();
  if (!dialog || mediaType.compareNoCase("message") != 0 || !offer.isSendOnly()) return;
  MessagePtr invite = acceptContactInvite(dialog);
  if (!invite || !MediaDialog::inviteHasFeatureTag(invite, largeTag().c_str())) return;
  SAL::SmartPtr<CpmLargeSession> session;
  // The empty message is what makes generateOffer choose the receive-only direction.
  new CpmLargeSession(session, dialog, mediaIndex, aString(), aString());
  session->generateOffer(0);
  out = session.get();
}

// "*" is the wildcard address of an Accept-Contact value, while the Contact form below starts with
// ";" because it is appended to an existing header value.
aString CpmLargeSession::getAcceptContact() { return aString("*;") + largeTag(); }

aString CpmLargeSession::getContactFeatureTag() { return aString(";") + largeTag(); }

void CpmLargeSession::setFinalResponseListener(CpmFinalResponseListener* listener) {
  SAL::MutexLock lock(m_largeLock);
  m_finalResponseListener = listener;
}

// Swapping the listener out under the lock makes it one-shot: a second final response finds null
// and tells nobody. The call is made after the lock is left, so the listener may set a new one or
// quit the session.
void CpmLargeSession::onFinalResponse(const MessagePtr& response) {
  SAL::SmartPtr<CpmFinalResponseListener> listener;
  {
    SAL::MutexLock lock(m_largeLock);
    listener.swap(m_finalResponseListener);
  }
  if (listener) listener->onDialogFinalResponse(this, m_sessionId, response);
}

// Empty until the chunk that completes the message has arrived; partial content is never shown
// here.
aString CpmLargeSession::getReceivedMessage() {
  SAL::MutexLock lock(m_largeLock);
  return aString(m_receivedMessage.data(), int(m_receivedMessage.size()));
}

// The type named inside the CPIM text, not the one of the MSRP message. It is empty until a chunk
// at offset 0 with a Content-Type line has been stored.
aString CpmLargeSession::getContentType() {
  SAL::MutexLock lock(m_largeLock);
  return m_contentType;
}

// ---- offer and answer ----------------------------------------------------------------------------

int32_t CpmLargeSession::generateOffer(int32_t option) {
  MSRP_LARGE_LOG(SAL::LOG_INFO, "%s()");
  SAL::MutexLock lock(m_sdpLock);
  if (!MSRPMediaSession::generateOffer(option)) return false;
  // A removed line keeps the plain offer of the base class: no direction, selector or transport is
  // added, and this still counts as success.
  if (m_nState == STATE_REMOVED) return true;
  if (!m_message.isEmpty()) {
    m_LocalSDPOffer.setDirection(SDP_DIRECTION_SENDONLY);
    if (SAL::ConfigurationStore::getInt("RCS.Chat.LargeMode.FileSelector", 1) != 0) {
      char selector[48];
      // A message of 1200 bytes gives "size:1200". The old attribute is removed first because the
      // offer can be generated more than once and must carry a single selector.
      snprintf(selector, sizeof selector, "size:%" PRIu64, m_nFileSize.load());
      m_LocalSDPOffer.removeAttribute("file-selector");
      m_LocalSDPOffer.addAttribute("file-selector", selector);
    }
  } else {
    m_LocalSDPOffer.setDirection(SDP_DIRECTION_RECVONLY);
  }
  if (!attachTransport(m_LocalSDPOffer)) return false;
  aString setup;
  // The active side opens the connection itself, so no peer connects to its port; port 9 (discard)
  // is the conventional placeholder for that.
  if (m_LocalSDPOffer.getAttribute("setup", setup) && setup == "active") m_LocalSDPOffer.setPort(9);
  return true;
}

// In "size:1200" the colon parts name from value, and blanks part one parameter from the next. An
// offer without the attribute is not acceptable here; handleOffer decides whether that matters.
int32_t CpmLargeSession::parseFileSelector(const SDPMediaDescription& media) {
  aString selector;
  if (!media.getAttribute("file-selector", selector)) {
    MSRP_LARGE_LOG(SAL::LOG_WARN, "%s: Missing file-selector attribute");
    return MEDIA_OFFER_ADD_NOT_ACCEPTABLE;
  }
  SAL::ParameterMap parameters;
  SAL::parseParameters(selector, parameters, ":", " ", '"', true);
  return readSelectorSize(parameters, media) ? MEDIA_OFFER_ADD_ACCEPTABLE : MEDIA_OFFER_ADD_NOT_ACCEPTABLE;
}

int32_t CpmLargeSession::handleOffer(const SDPMediaDescription& offer) {
  int32_t result = 0;
  if (!answerDirection(offer, result)) return result;
  aString selector;
  // When a selector is required, a missing or unreadable one refuses the offer, and an accepted
  // one is echoed unchanged in the answer. Otherwise it is read only for its size and the result
  // is ignored.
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
  // Exactly one entry is asked for in each list. "message/cpim text/plain" makes two and is
  // refused, and so is an absent attribute, which leaves its list empty.
  const bool typesRight = types.size() == 1 && types.getHead().isType("message/cpim");
  const bool wrappedRight = wrapped.size() == 1 && wrapped.getHead().getText() == "*";
  if (typesRight && wrappedRight) return MEDIA_OFFER_ADD_ACCEPTABLE;
  if (typesRight)
    SAL::logTimed(getLog, SAL::LOG_WARN, "Invalid accept-wrapped-types in offer");
  else
    SAL::logTimed(getLog, SAL::LOG_WARN, "Invalid accept-types in offer");
  return MEDIA_OFFER_ADD_NOT_ACCEPTABLE;
}

// ---- start, connection and end ---------------------------------------------------------------------

bool CpmLargeSession::beginTransfer(bool& sending) {
  m_nBytesTransferred = 0;
  sending = !receives();
  if (sending) m_bSendBegun = true;
  return true;
}

// The listener goes first, so a final response that arrives during or after the shutdown reaches
// nobody. The lock is left before the base class runs its own teardown.
void CpmLargeSession::quit() {
  {
    SAL::MutexLock lock(m_largeLock);
    m_finalResponseListener.clear();
  }
  MSRPChunkedSession::quit();
}

// ---- sending ---------------------------------------------------------------------------------------

bool CpmLargeSession::readChunk(uint64_t from, uint64_t length, aString& body) {
  body = m_message.mid(int(from), int(length));
  return true;
}

void CpmLargeSession::removeCompletedMedia(MediaDialog* dialog) {
  (void)dialog;
  removeMediaDelayed();
  MSRP_LARGE_LOG(SAL::LOG_INFO, "%s(): Delayed");
}

// ---- arriving messages ------------------------------------------------------------------------------

void CpmLargeSession::receiveChunk(MSRPMessage& message, MSRPMediaSessionTransport* transport,
                                   MSRPHandler* events) {
  // Taken before any check, so an empty chunk also counts as a sign of life from the peer.
  m_lastReceiveTime = SAL::Time::currentTimeMs();
  const MSRPByteRange& range = message.getByteRange();
  const aString& body = message.getBody();
  const bool yes = message.getFailureReport() == MSRPMessage::FAILURE_REPORT_YES;
  // An empty SEND has nothing to store; peers use one to bind a fresh connection. It is answered
  // only when the failure report is "yes", since the other settings expect no 200.
  if (range.total == 0 || body.isEmpty()) {
    if (transport && yes) transport->sendMSRPResponse(message, 200, "OK");
    return;
  }
  const aString messageId = message.getMessageId();
  setMessageId(messageId);
  const uint64_t length = uint64_t(body.getLength());
  // The declared size bounds the buffer: the offer's, else the chunk's.
  const uint64_t total = m_nFileSize != 0 ? m_nFileSize.load() : range.total;
  // MSRP ranges count from 1, offsets here from 0. A from of 0 would wrap round to a huge start,
  // which the first test below turns down.
  const uint64_t start = range.from - 1;
  // With a total of 5000, a chunk from 4097 with 904 bytes ends at 5000 and fits; 905 bytes would
  // not. The comparison with start catches a sum that overflows. A chunk of unknown total passes
  // only if the offer declared a size.
  const bool fits = range.from >= 1 && total != MSRPByteRange::kUnknown && start + length >= start &&
                    start + length <= total && (range.total == MSRPByteRange::kUnknown || range.total == total);
  uint64_t received = 0;
  bool first = false, complete = false;
  aString contentType;
  if (fits) {
    SAL::MutexLock lock(m_largeLock);
    // Must be read before the count grows below; it makes the progress start at zero exactly when
    // the first bytes come in.
    first = m_receivedBytes == 0;
    // Memory follows the bytes that arrived, never the size a peer
    // declares: chunks are kept as they come and joined once every byte is
    // in. A repeated byte counts once.
    std::string& slot = m_chunks[start];
    // Chunks are keyed by their start. A repeat of the same or a shorter length leaves the stored
    // bytes alone, a longer one replaces them.
    if (slot.size() < length) slot.assign(body.c_str(), size_t(length));
    // Bytes 0 to 2048 followed by 1024 to 3072 add 2048 and then 1024, so the count can be
    // compared with the total even when chunks overlap.
    m_receivedBytes += coverReceived(start, start + length);
    received = m_receivedBytes;
    // Only the chunk at offset 0 holds the CPIM headers. The last match within its first 1000
    // bytes is taken, because the headers of the wrapped content come after those of the wrapper.
    if (m_contentType.isEmpty() && start == 0) {
      const std::string head = slot.substr(0, std::min<size_t>(1000, slot.size()));
      const size_t at = head.rfind("Content-Type: ");
      if (at != std::string::npos) {
        const size_t from = at + strlen("Content-Type: ");
        const size_t stop = head.find_first_of("\r\n", from);
        const std::string line = head.substr(from, stop == std::string::npos ? std::string::npos : stop - from);
        m_contentType = ContentType(line.c_str()).getType();
      }
    }
    // Whole once the '$' chunk and every byte are in, in whatever order
    // they came.
    if (message.getContinuationFlag() == MSRPMessage::MSRP_FLAG_COMPLETE) m_bLastChunkReceived = true;
    // With a total of 3000, a '$' chunk of bytes 2049 to 3000 arriving first gives 952 and is not
    // complete; bytes 1 to 2048 then bring it to 3000. m_bReceiveDone lets this become true only
    // once, so a repeated chunk can't report completion again.
    complete = m_bLastChunkReceived && !m_bReceiveDone && m_receivedBytes == total;
    if (complete) {
      m_bReceiveDone = true;
      // Sized in one go, then each chunk overwrites the same number of bytes at its own offset, so
      // the length stays at total. Dropping the chunks afterwards frees the second copy.
      m_receivedMessage.assign(size_t(total), '\0');
      for (const auto& [offset, bytes] : m_chunks)
        m_receivedMessage.replace(size_t(offset), std::min(bytes.size(), size_t(total - offset)), bytes, 0,
                                  std::min(bytes.size(), size_t(total - offset)));
      m_chunks.clear();
    }
  }
  if (!fits) {
    MSRP_LARGE_LOG(SAL::LOG_WARN, "%s(): Chunk %" PRIu64 "+%" PRIu64 " lies beyond the message size", range.from,
                   length);
    // The refusal goes out before hangUp ends the session. The partial data is dropped in between,
    // so no later chunk can complete a message from it.
    if (transport) transport->sendMSRPResponseAsAsked(message, 413, "Message Too Large");
    {
      SAL::MutexLock lock(m_largeLock);
      m_chunks.clear();
      m_receivedMessage.clear();
      m_received.clear();
      m_receivedBytes = 0;
      m_bLastChunkReceived = false;
    }
    hangUp(500, "Wrong length of MSRP chunk received");
    return;
  }
  MSRP_LARGE_LOG(SAL::LOG_DEBUG, "%s(): Received %" PRIu64 " / %" PRIu64, received, total);
  if (events) {
    const int64_t now = SAL::Time::currentTimeMs();
    // The first chunk is told twice, as zero and as its real count, so the handler sees a start.
    // Later ones are limited to one per interval, except the last, which is always told.
    if (first) {
      events->onMSRPReceiveProgress(this, messageId, 0, total);
      events->onMSRPReceiveProgress(this, messageId, received, total);
      m_lastProgressTime = now;
    } else if (now - m_lastProgressTime >= kProgressIntervalMs || received == total) {
      events->onMSRPReceiveProgress(this, messageId, received, total);
      m_lastProgressTime = now;
    }
  }
  // Answered only now that the bytes are stored, so a positive answer is never given for a chunk
  // that was refused above.
  answerStoredChunk(message, transport);
  // A success report tells the peer the whole message arrived: only once it
  // has (the chunk that makes it whole asks for it).
  if (complete && message.getSuccessReport() && transport) transport->sendSuccessReport(message);
  if (!receives() || !complete) return;
  MSRP_LARGE_LOG(SAL::LOG_DEBUG, "%s(): Receive complete");
  if (events)
    events->onMSRPReceiveComplete(this, messageId, message.getHeader("Content-Type"), aString(), aString());
  // Comes after the completion event, so the handler can still fetch the joined text from the
  // session.
  removeMediaDelayed();
}

// ---- CPM file and chat sessions ------------------------------------------------------------------

const char kCpmFileTransferTag[] = "+g.3gpp.icsi-ref=\"urn%3Aurn-7%3A3gpp-service.ims.icsi.oma.cpm.filetransfer\"";
// The same tag is sent by CpmChatSession, looked for by its factory and registered by CpmChatImpl;
// a change here moves all three together.
const char kCpmSessionTag[] = "+g.3gpp.icsi-ref=\"urn%3Aurn-7%3A3gpp-service.ims.icsi.oma.cpm.session\"";

// A null path or disposition leaves its key out of the parameters altogether, rather than storing
// an empty value.
void CpmFileSession::create(SAL::SmartPtr<CpmFileSession>& out, MediaDialog* dialog, int32_t mediaIndex,
                            const char* path, const char* disposition) {
  Parameters parameters(17);
  if (path) parameters.setAt(aString("file"), aString(path));
  if (disposition) parameters.setAt(aString("disposition"), aString(disposition));
  new CpmFileSession(out, dialog, mediaIndex, parameters);
  out->generateOffer(0);
}

CpmFileSession::CpmFileSession(SAL::SmartPtr<CpmFileSession>& out, MediaDialog* dialog, int32_t mediaIndex,
                               const Parameters& parameters)
    : MSRPFileSession(dialog, mediaIndex, parameters) {
  out.attach(this);
}

aString CpmFileSession::getAcceptContact() { return aString("*;") + kCpmFileTransferTag; }

// Reduces whatever the base class returns to 1 or 0.
int32_t CpmFileSession::generateOffer(int32_t option) { return MSRPFileSession::generateOffer(option) ? 1 : 0; }

// The tag is the same for either value of useRemote.
aString CpmFileSession::getContactFeatureTag(bool useRemote) {
  (void)useRemote;
  return aString(";") + kCpmFileTransferTag;
}

CpmChatSession::CpmChatSession(SAL::SmartPtr<CpmChatSession>& out, MediaDialog* dialog, int32_t mediaIndex)
    : MSRPChatSession(dialog, mediaIndex, Parameters(17)) {
  out.attach(this);
}

aString CpmChatSession::getAcceptContact() { return aString("*;") + kCpmSessionTag; }

void createCpmFileSessionForOffer(MediaSessionPtr& out, MediaDialog* dialog, const aString& mediaType,
                                  int32_t mediaIndex, const SDPMediaDescription& offer) {
  out.clear();
  // Send-only, as the peer is the one with the file; an offer to fetch a file from us is not taken
  // here.
  if (!offerIsFor(dialog, mediaType, offer, SDP_DIRECTION_SENDONLY, kCpmFileTransferTag)) return;
  SAL::SmartPtr<CpmFileSession> session;
  new CpmFileSession(session, dialog, mediaIndex, MSRPFileSession::Parameters(17));
  // Once without and once with the offer: generateOffer takes no
  // description here, so both make the same line (the transport is bound
  // once).
  session->generateOffer(0);
  session->generateOffer(0);
  out = session.get();
}

void createCpmChatSessionForOffer(MediaSessionPtr& out, MediaDialog* dialog, const aString& mediaType,
                                  int32_t mediaIndex, const SDPMediaDescription& offer) {
  out.clear();
  // A chat needs both directions, so a one-way "message" line is left to other factories.
  if (!offerIsFor(dialog, mediaType, offer, SDP_DIRECTION_SENDRECV, kCpmSessionTag)) return;
  SAL::SmartPtr<CpmChatSession> session;
  new CpmChatSession(session, dialog, mediaIndex);
  session->generateOffer(0);
  out = session.get();
}

}  // namespace SIP

namespace RCS {

// Without a manager nothing is registered, and incoming chats are then not recognised through this
// object.
CpmChatImpl::CpmChatImpl(SIP::MSRPDialogManager* msrpManager) : ChatImpl(msrpManager) {
  if (!msrpManager) return;
  msrpManager->registerSessionFactory(&SIP::createCpmChatSessionForOffer);
  msrpManager->registerFeatureTag(SIP::kCpmSessionTag, SIP::Method::INVITE);
  msrpManager->registerFeatureTag(SIP::kCpmSessionTag, SIP::Method::REFER);
}

bool CpmChatImpl::addChatMedia(SIP::MSRPMediaDialog* dialog) {
  if (!dialog) return false;
  SAL::SmartPtr<SIP::CpmChatSession> chat;
  // The current count serves as the index of the new line, so it has to be read before
  // addMediaSession: a dialog with no media yet gives index 0.
  new SIP::CpmChatSession(chat, dialog, dialog->getMediaCount());
  chat->generateOffer(0);
  dialog->addMediaSession(SIP::MediaSessionPtr(chat.get()));
  return true;
}

}  // namespace RCS
