// The file-transfer enabler: records, queues, the outgoing and incoming
// INVITEs over MSRP, progress, completion and the ends of transfers.
#include "Enablers/RCS/impl/FileTransferImpl.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cfloat>
#include <cinttypes>
#include <cstdio>
#include <strings.h>
#include <string>
#include <vector>

#include "Enablers/Client/impl/ClientConfigurationObject.h"
#include "Enablers/Client/impl/Retry403.h"
#include "Enablers/RCS/impl/RcseCapabilitiesImpl.h"
#include "Enablers/RCS/impl/RcsServicesImpl.h"
#include "Platform/DataRoot.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/OS/File.h"
#include "SAL/Utils/Base64.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SAL/Utils/StringUtils.h"
#include "SAL/Utils/Web.h"
#include "SIP/Stack/Dialog.h"
#include "SIP/Types/CpimMessage.h"
#include "SIP/Types/Imdn.h"
#include "SIP/Types/Multipart.h"

// Carries a file from a waiting record to its end over an MSRP dialog, and answers dialogs that
// offer or ask for one. Outgoing records join m_records, startNextQueued gives the first waiting
// one a slot and sendFileInvite picks HTTP, a direct offer or the deferred service; incoming ones
// are built in onDialogStart and go on in acceptTransfer. Callbacks from dialogs, MSRP sessions
// and timers look their record up again and may cross each other, so the first to end it wins.
// Ended records leave through a cleanup timer. m_lock guards lists and slots, m_refsLock the
// references to other objects, m_fieldsLock and m_workLock the insides of a record.
SAL_LOG_CHANNEL(getLog, "rcs.filetransfer")
SAL_LOG_CHANNEL(getRecLog, "rcs.filetransferrec")

namespace RCS {

using SAL::aString;

namespace {

const char kLocationType[] = "application/vnd.gsma.rcspushlocation+xml";
// The texts that begin with "*;" are whole Accept-Contact values, in which the star stands for any
// address. kGeoPullFeature is the bare tag, the form in which onDialogStart asks an incoming
// dialog for it; it must name the same service as kGeoPullTag.
const char kGeoPushTag[] = "*;+g.3gpp.iari-ref=\"urn%3Aurn-7%3A3gpp-application.ims.iari.rcs.geopush\"";
const char kGeoPullTag[] = "*;+g.3gpp.iari-ref=\"urn%3Aurn-7%3A3gpp-application.ims.iari.rcs.geopullft\";explicit";
const char kGeoPullFeature[] = "+g.3gpp.iari-ref=\"urn%3Aurn-7%3A3gpp-application.ims.iari.rcs.geopullft\"";
const char kCpmFtTag[] = "+g.3gpp.icsi-ref=\"urn%3Aurn-7%3A3gpp-service.ims.icsi.oma.cpm.filetransfer\"";
const char kStandfwAcceptContact[] = "*;+oddwyn";

// Shared by all records of the process. It keeps two session ids apart that are made within the
// same second, and being atomic it needs no lock.
std::atomic<uint32_t> s_sessionCounter{0};

aString randomText(int n) {
  std::string buffer(size_t(n) + 1, '\0');
  // 62 is the length of the alphabet: 26 capitals, 26 small letters and 10 digits. The buffer has
  // one byte more than asked for, and resize() cuts the result back to n characters.
  SAL::randomString(buffer.data(), n, SAL::kAlphanumericAlphabet, 62);
  buffer.resize(size_t(n));
  return aString(buffer.c_str());
}

// The prefix makes the kind of transfer visible in a generated session id. Both location types
// share one, and a type not named here counts as a plain file.
const char* typePrefix(int32_t type) {
  switch (type) {
    case FileTransferTypeImageShare:
      return "IS";
    case FileTransferTypeLocationPush:
    case FileTransferTypeLocationPull:
      return "LP";
    case FileTransferTypePull:
      return "PL";
    default:
      return "FT";
  }
}

bool isCpmMode() { return SAL::ConfigurationStore::getString("RCS.FileTransfer", "").compareNoCase("cpm") == 0; }

// The MSRP file session of a dialog, or null.
SAL::SmartPtr<SIP::MSRPFileSession> fileSessionOf(SIP::MediaDialog* dialog) {
  // Both casts can give null, for a dialog that is not MSRP or a session that is not a file
  // session, and callers take null as "no file here". The result takes its own reference before
  // the local session lets go of the object.
  auto* msrp = dynamic_cast<SIP::MSRPMediaDialog*>(dialog);
  if (!msrp) return SAL::SmartPtr<SIP::MSRPFileSession>();
  SAL::SmartPtr<SIP::MSRPMediaSession> session = msrp->getMSRPSession("MSRPFileSession");
  return SAL::SmartPtr<SIP::MSRPFileSession>(dynamic_cast<SIP::MSRPFileSession*>(session.get()));
}

// Cuts a name to at most max bytes, keeping its extension and never cutting
// a UTF-8 sequence in two.
std::string cutName(const std::string& name, size_t max) {
  if (name.size() <= max) return name;
  const size_t dot = name.rfind('.');
  // The extension is kept when it starts after the first character and is shorter than max.
  // "holiday.jpg" cut to 8 keeps ".jpg" and leaves 4 bytes for the rest: "holi.jpg". A name such
  // as ".profile" has no extension in this sense and is cut at its end.
  std::string extension = dot != std::string::npos && dot > 0 && name.size() - dot < max ? name.substr(dot) : "";
  std::string base = name.substr(0, name.size() - extension.size());
  // The name was longer than max, so base is longer than keep and base[keep] exists. A byte of the
  // form 10xxxxxx there continues a character begun earlier, so the cut moves back until it falls
  // before a whole character.
  size_t keep = max - extension.size();
  while (keep > 0 && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80) --keep;
  return base.substr(0, keep) + extension;
}

// The identifier of a thumbnail part as "cid:" values and Content-IDs give
// it: without "cid:", angle brackets and blanks.
aString plainContentId(const aString& text) {
  std::string value(text.c_str());
  while (!value.empty() && (value.front() == ' ' || value.front() == '<')) value.erase(0, 1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '>')) value.pop_back();
  // The brackets go before the prefix is looked for, so "<cid:id1@host>" and "cid:id1@host" both
  // end as "id1@host". The prefix is found in either case of its letters.
  if (value.size() >= 4 && strncasecmp(value.c_str(), "cid:", 4) == 0) value.erase(0, 4);
  return aString(value.c_str());
}

bool sameContentId(const aString& a, const aString& b) {
  SIP::Uri ua, ub;
  const aString pa = aString("sip:") + plainContentId(a);
  const aString pb = aString("sip:") + plainContentId(b);
  // An identifier like id1@host has the shape of a SIP address, so with "sip:" in front both can
  // be compared by the rules for URIs. That answer is final when both parse; otherwise the plain
  // texts are compared without regard to case.
  if (ua.parse(pa) && ub.parse(pb) && ua.isValid() && ub.isValid()) return ua.matches(ub);
  return plainContentId(a).compareNoCase(plainContentId(b).c_str()) == 0;
}

}  // namespace

// ============================================================ the record

FileTransferRecord::FileTransferRecord(const aString& sessionId, int32_t type, const aString& path,
                                       const SIP::Uri& remote, const aString& contentType, const aString& callerText)
    : m_filePath(path), m_remote(remote), m_type(type), m_contentType(contentType), m_callerText(callerText) {
  m_rateWindow.setWindow(10000);
  SAL_LOG_DEBUG(getRecLog, "%s(): @%p", "FileTransferRecord", static_cast<void*>(this));
  // A given id is kept because it is the key of a database row or was chosen by the caller. A
  // generated one is prefix, "OG", seconds, a dot and the counter, such as FTOG1700000000.5 for a
  // plain file.
  if (!sessionId.isEmpty()) {
    m_sessionId = sessionId;
    SAL_LOG_INFO(getRecLog, "%s(): %p: Using session id %s", "FileTransferRecord", static_cast<void*>(this),
                 m_sessionId.c_str());
  } else {
    const uint32_t counter = s_sessionCounter.fetch_add(1);
    m_sessionId = aString::formatted("%sOG%u.%u", typePrefix(type), unsigned(SAL::Time::currentTimeSeconds()),
                                     unsigned(counter));
    SAL_LOG_INFO(getRecLog, "%s(): %p: Generated session id %s", "FileTransferRecord", static_cast<void*>(this),
                 m_sessionId.c_str());
  }
  m_pull = type == FileTransferTypePull || type == FileTransferTypeLocationPull;
  // For a pull the path names a file at the peer or a place to store it, so a local size would be
  // wrong and the size stays open. An unreadable or empty file gives 0, which setDlg takes as
  // unknown and fills from the session.
  if (!m_pull) {
    int64_t size = 0;
    m_fileSize = SAL::File::getSize(path.c_str(), size) && size > 0 ? uint64_t(size) : 0;
  }
  // The IMDN id exists from the start; callers that restore a stored message or receive one put
  // the real id in its place afterwards.
  generateImdn();
}

FileTransferRecord::~FileTransferRecord() {
  SAL_LOG_DEBUG(getRecLog, "%s(): @%p", "~FileTransferRecord", static_cast<void*>(this));
  // The loop runs over the enum from WorkDownload to WorkUpload, so a new kind of work must lie
  // between those two to be stopped here. takeWork empties the place first and quit() is called
  // without m_workLock.
  for (int kind = WorkDownload; kind <= WorkUpload; ++kind)
    if (SAL::SmartPtr<FtHttpWork> work = takeWork(WorkKind(kind))) work->quit();
}

SAL::SmartPtr<FtHttpWork> FileTransferRecord::getWork(WorkKind kind) const {
  SAL::MutexLock lock(m_workLock);
  return m_work[kind];
}

void FileTransferRecord::setWork(WorkKind kind, FtHttpWork* work) {
  // old is declared outside the locked block, so the last reference to the replaced work is
  // dropped after m_workLock is free. A destructor that calls back into the record then does not
  // find the lock held.
  SAL::SmartPtr<FtHttpWork> old;
  {
    SAL::MutexLock lock(m_workLock);
    old = m_work[kind];
    m_work[kind] = work;
  }
}

// Moves the reference out and leaves the place empty, so of two callers at once just one gets the
// work and can end it.
SAL::SmartPtr<FtHttpWork> FileTransferRecord::takeWork(WorkKind kind) {
  SAL::SmartPtr<FtHttpWork> out;
  SAL::MutexLock lock(m_workLock);
  out.swap(m_work[kind]);
  return out;
}

void FileTransferRecord::clearWork(WorkKind kind, FtHttpWork* work) {
  SAL::SmartPtr<FtHttpWork> old;
  SAL::MutexLock lock(m_workLock);
  // A work that finishes late clears its own entry and not that of a newer one set meanwhile. old
  // is declared before the lock and so is released after it.
  if (m_work[kind].get() == work) old.swap(m_work[kind]);
}

// The base class resumes nothing and says so with null; the MSRP implementation further down gives
// the real answer.
FileTransferRecordPtr FileTransferManager::resumeFileTransfer(const aString&, const aString&) {
  return FileTransferRecordPtr();
}

aString FileTransferRecord::getRemoteUser() const { return getRemoteUri().getUserOrNumber(); }

aString FileTransferRecord::getFilePath() const {
  const SAL::SmartPtr<SIP::MSRPFileSession> session = getFileSession();
  // While receiving, the session knows where the bytes really go, so its destination wins over the
  // stored path. Direction 2 means that this side receives, 1 that it sends. The session is asked
  // before m_fieldsLock is taken.
  if (session && m_direction == 2) {
    const aString destination = session->getDestFile();
    if (!destination.isEmpty()) return destination;
  }
  SAL::MutexLock lock(m_fieldsLock);
  return m_filePath;
}

aString FileTransferRecord::getFileName() const {
  const SAL::SmartPtr<SIP::MSRPFileSession> session = getFileSession();
  if (session) {
    // The session's name comes first because for an incoming file it is the one the peer offered.
    // Without it the last part of the stored path serves.
    const aString name = session->getFileName();
    if (!name.isEmpty()) return name;
  }
  SAL::MutexLock lock(m_fieldsLock);
  return aString(SAL::File::getFileName(m_filePath.c_str()));
}

void FileTransferRecord::getRateAndEta(int32_t& rate, int64_t& eta) const {
  const float r = m_rate.load();
  // Without a measured rate the time left is unknown and given as -1. Otherwise it is the rest
  // divided by the rate: 1000 bytes in all, 400 done and a rate of 100 give 6. More bytes done
  // than the known size count as nothing left, which keeps the unsigned difference from wrapping.
  if (r <= 0) {
    rate = 0;
    eta = -1;
    return;
  }
  rate = int32_t(r);
  const uint64_t size = m_fileSize.load(), done = m_transferred.load();
  eta = int64_t(double(size > done ? size - done : 0) / double(r));
}

void FileTransferRecord::setFileTransferIdForResume(const aString& id) {
  SAL::MutexLock lock(m_fieldsLock);
  SAL_LOG_DEBUG(getRecLog, "%s(): %s =>%s", "setFileTransferIdForResume", m_fileTransferId.c_str(), id.c_str());
  m_fileTransferId = id;
}

// getTransfer finds a record by this id when a dialog reports, so it must follow the dialog in
// charge. An empty id is a request for a new one: sendFileInvite then takes what the new dialog
// chooses.
void FileTransferRecord::setCallId(const aString& id) {
  SAL::MutexLock lock(m_fieldsLock);
  SAL_LOG_DEBUG(getRecLog, "%s(): %s =>%s", "setCallId", m_callId.c_str(), id.c_str());
  m_callId = id;
}

void FileTransferRecord::generateImdn() {
  SAL::MutexLock lock(m_fieldsLock);
  m_imdnMessageId = randomText(8);
  SAL_LOG_DEBUG(getRecLog, "%s(): %s", "generateImdn", m_imdnMessageId.c_str());
}

void FileTransferRecord::setProgress(uint64_t bytes) {
  const uint64_t previous = m_transferred.exchange(bytes);
  // The window is fed with the bytes since the last report, not with the total: going from 500 to
  // 800 adds 300. A count that falls, as after a restart of the file, adds 0 instead of a huge
  // unsigned difference.
  m_rateWindow.add(float(bytes >= previous ? bytes - previous : 0));
  const float rate = m_rate.load();
  // The first rate is the plain average of the window. After that a new value weighs one
  // hundredth, so the figure moves slowly: 1000 with a window rate of 2000 becomes 1010.
  if (rate < FLT_EPSILON) {
    float average = 0;
    m_rateWindow.getAverage(average);
    m_rate = average;
  } else {
    m_rate = rate * 0.99f + m_rateWindow.getRate() * 0.01f;
  }
}

void FileTransferRecord::setResumeFrom(uint64_t offset, uint64_t size) {
  SAL_LOG_DEBUG(getRecLog, "%s(%" PRIu64 ", %" PRIu64 ")", "setResumeFrom", offset, size);
  // Set directly and not through setProgress, so bytes stored by an earlier attempt do not count
  // as speed. setDlg reads m_resumeFrom and m_fileSize, so this must be called before the dialog
  // is attached.
  m_transferred = offset;
  m_resumeFrom = offset;
  m_fileSize = size;
}

aString FileTransferRecord::fileHash() {
  SAL::MutexLock lock(m_fieldsLock);
  // fileHashLocked is kept apart because setDlg needs the hash while it holds m_fieldsLock
  // already.
  return fileHashLocked();
}

aString FileTransferRecord::fileHashLocked() {
  if (!m_fileHash.isEmpty()) return m_fileHash;
  // Only this side's own file is hashed: a file being received is not whole.
  if (m_direction == 1 && !m_filePath.isEmpty()) m_fileHash = SIP::MSRPFileSession::computeFileHash(m_filePath.c_str());
  // The hash is kept after the first call, so the file is read once and later changes to it do not
  // show here. An empty result is not kept as an answer and the next call tries again.
  return m_fileHash;
}

void FileTransferRecord::onClientState(int32_t state) {
  // Only an upload is told of the client's state; downloads and thumbnails are stopped by the
  // manager itself when the registration is lost.
  if (SAL::SmartPtr<FtHttpWork> upload = getWork(WorkUpload)) upload->onClientState(state);
}

void FileTransferRecord::dropDialogs() {
  // Let go after the lock: the last reference may end a dialog.
  SAL::SmartPtr<SIP::MediaDialog> dialog, other;
  SAL::SmartPtr<SIP::MSRPFileSession> session;
  SAL::MutexLock lock(m_fieldsLock);
  dialog.swap(m_dialog);
  other.swap(m_otherDialog);
  session.swap(m_session);
  lock.unlock();
}

// Ties the record to a dialog and lets both sides exchange what they know. For an outgoing dialog
// the record's hash, id and resume point go into the offer, so the call has to come before
// sendOffer(); for an incoming one the offer and the parts of the INVITE fill the record.
void FileTransferRecord::setDlg(SIP::MediaDialog* dialog, SIP::MSRPFileSession* session, const SIP::MessagePtr& invite) {
  SAL::MutexLock lock(m_fieldsLock);
  m_dialog = dialog;
  m_session = session;
  m_incoming = dialog && dialog->isIncoming();
  // A size already known, from the local file or a stored row, is kept; the session's figure fills
  // the gap for pulls and new incoming files.
  if (m_fileSize == 0 && session) m_fileSize = session->getFileSize();
  const aString dialogCallId = dialog ? dialog->getCallID() : aString();
  // A differing call-id is only logged and the member stays. A caller that moves the record to
  // another dialog has to set or clear the id itself.
  if (m_callId.isEmpty()) {
    m_callId = dialogCallId;
  } else if (!dialogCallId.isEmpty() && dialogCallId != m_callId) {
    SAL_LOG_WARN(getRecLog, "%s(): Call id of dialog is %s but member is %s", "setDlg", dialogCallId.c_str(),
                 m_callId.c_str());
  }
  if (!session) return;
  if (!m_incoming) {
    // The direction is set before the hash is asked for below, because fileHashLocked hashes the
    // file only when this side sends. A pull offers to receive and needs its destination in the
    // session before bytes arrive.
    if (m_pull) {
      m_direction = 2;
      session->editLocalSDPOffer(
          [](SIP::SDPMediaDescription& offer) { offer.setDirection(SIP::SDP_DIRECTION_RECVONLY); });
      session->setDestFile(m_filePath.c_str());
    } else {
      m_direction = 1;
    }
    const aString hash = fileHashLocked();
    if (!hash.isEmpty()) session->setLocalFileHash(hash.c_str());
    // A record with an id of its own imposes it on the session, which is how a resumed file keeps
    // the name the peer knows. Without one the id the session put in its offer is read back, so
    // that a later failure can be stored under it.
    if (!m_fileTransferId.isEmpty()) {
      SAL_LOG_DEBUG(getRecLog, "%s(): Overriding file-transfer-id to %s, mResumeFrom=%" PRIu64 ", mSize=%" PRIu64,
                    "setDlg", m_fileTransferId.c_str(), m_resumeFrom.load(), m_fileSize.load());
      session->setFileTransferId(m_fileTransferId.c_str());
      // A resume makes sense strictly inside the file: 4096 of 10000 asks for the rest, while an
      // offset of 0, an unknown size or an offset at the end starts no resume.
      if (m_pull && m_resumeFrom != 0 && m_fileSize != 0 && m_resumeFrom < m_fileSize)
        session->setResume(m_resumeFrom, m_fileSize);
    } else {
      aString id;
      if (session->copyLocalSDPOffer().getAttribute("file-transfer-id", id))
        m_fileTransferId = id;
      else
        SAL_LOG_ERROR(getRecLog, "%s(): Missing file-transfer-id", "setDlg");
    }
    return;
  }
  // Incoming: what the offer and the INVITE give.
  m_direction = session->getRemoteOffer().isRecvOnly() ? 1 : 2;
  aString hash, algorithm;
  // The offered hash replaces a stored one; onDialogStart has compared the two before it lets a
  // resume through.
  if (session->getRemoteFileHash(hash, algorithm)) m_fileHash = hash;
  aString id;
  if (session->getRemoteOffer().getAttribute("file-transfer-id", id)) {
    SAL_LOG_DEBUG(getRecLog, "%s(): file-transfer-id is %s", "setDlg", id.c_str());
    m_fileTransferId = id;
  }
  if (m_resumeFrom != 0 && m_fileSize != 0 && m_resumeFrom < m_fileSize) {
    // The offset comes from setResumeFrom, called in onDialogStart for a file recognised from the
    // database. The hash goes along so that the answer names the same file.
    session->setResume(m_resumeFrom, m_fileSize);
    if (!m_fileHash.isEmpty()) session->setLocalFileHash(m_fileHash.c_str());
  }
  if (!invite) return;
  aString value, iconId;
  if (session->getRemoteOffer().getAttribute("x-jpg-thumb", value)) {
    setThumbnailData(SAL::Base64::decode(value), "image/jpeg");
  }
  // The icon is only referred to here and its bytes come as a part of the INVITE. "cid:id1@host"
  // gives "id1@host", and the loop below compares the Content-ID of the parts with it, so it has
  // to be known first.
  if (session->getRemoteOffer().getAttribute("file-icon", value) && value.left(3).compareNoCase("cid") == 0)
    iconId = value.mid(4);
  for (int i = 0; i < invite->getPartCount(); ++i) {
    SIP::SimpleMessage part;
    if (!invite->getPart(i, part)) continue;
    const aString type = part.getHeader("Content-Type");
    if (type.left(22).compareNoCase("message/external-body") == 0 ||
        type.findNoCase("message/external-body") == 0) {
      const SIP::ContentType contentType = part.getContentType();
      // The URL is a parameter of the Content-Type and may come percent-encoded and in quotes.
      // Both are undone before parsing, as a quote left at either end would spoil the address; a
      // single quote alone is too short to be cut.
      aString url = SAL::urlDecode(contentType.getParameter("URL").c_str());
      if (url.getLength() >= 2 && url[0] == '"' && url[url.getLength() - 1] == '"') url = url.mid(1, url.getLength() - 2);
      SIP::HttpUri parsed(url.c_str());
      if (url.isEmpty() || !parsed.isValid()) {
        SAL_LOG_WARN(getRecLog, "%s(): Found external-body content but URL is invalid or missing", "setDlg");
      } else {
        SAL_LOG_DEBUG(getRecLog, "%s(): FT has external-body", "setDlg");
        // A valid external URL is what makes an incoming transfer a deferred one: if the peer
        // cancels later, onDialogEnded keeps it as available instead of failing it. A bad URL is
        // logged and the file stays an ordinary MSRP transfer.
        m_storeAndForward = true;
        m_externalUrl = parsed;
      }
    } else if (type.findNoCase("message/cpim") == 0) {
      SIP::CPIMMessage cpim;
      aString messageId;
      SIP::ImdnRequestFlags requested = 0;
      SAL::Array<aString> routes;
      const bool parsed = cpim.parse(part.getDecodedBody());
      // The id under whichever prefix the sender's "NS" header binds to the
      // IMDN namespace; a wrapper without From or Disposition-Notification
      // still gives its "imdn.Message-ID".
      if (parsed && SIP::IMDN::parseCpimHeaders(cpim, messageId, requested, routes) && !messageId.isEmpty()) {
        // The sender's id replaces the one made by the constructor. downloadDeferredFile takes
        // this id for the message, and reports sent under another would mean nothing to the
        // sender.
        m_imdnMessageId = messageId;
        SAL_LOG_DEBUG(getRecLog, "%s(): FT has IMDN.Message-ID", "setDlg");
      } else if (parsed && cpim.hasHeader("imdn.Message-ID")) {
        m_imdnMessageId = cpim.getHeader("imdn.Message-ID");
        SAL_LOG_DEBUG(getRecLog, "%s(): FT has IMDN.Message-ID", "setDlg");
      } else {
        SAL_LOG_WARN(getRecLog, "%s(): Found CPIM part but unable to parse it", "setDlg");
      }
    } else if (!iconId.isEmpty() && part.hasHeader("Content-ID") && sameContentId(part.getHeader("Content-ID"), iconId)) {
      setThumbnailData(part.getDecodedBody(), type);
    }
  }
}

// Settles a file offered twice: by the direct dialog, kept as the other one, and by the INVITE to
// the deferred service. callId names the dialog that was established. Without a second dialog
// there is nothing to settle.
void FileTransferRecord::cancelAndSwap(const aString& callId) {
  // The dialogs are called outside the record's lock.
  SAL::SmartPtr<SIP::MediaDialog> dialog = getDialog(), other = getOtherDialog();
  if (!other) return;
  if (dialog && dialog->getCallID() == callId) {
    // The listeners are removed before the cancel, so the end of the losing dialog does not reach
    // onDialogEnded and fail a transfer that has just been established.
    other->setListener(nullptr);
    other->setMediaHandler(nullptr);
    other->cancelOffer(504, "User not responding");
    SAL::MutexLock lock(m_fieldsLock);
    // The lock was not held during the cancel, so another dialog may have been set meanwhile; it
    // is cleared only if it is still the one cancelled here.
    if (m_otherDialog == other) m_otherDialog.clear();
    return;
  }
  if (other->getCallID() != callId) return;
  // The direct dialog won. It takes over dialog, session and call-id together under one lock,
  // since later callbacks find the record by that call-id and the file path through that session.
  if (dialog && dialog.get() != other.get()) {
    dialog->setListener(nullptr);
    dialog->setMediaHandler(nullptr);
    dialog->cancelOffer(603, nullptr);
    const SAL::SmartPtr<SIP::MSRPFileSession> session = fileSessionOf(other.get());
    SAL::MutexLock lock(m_fieldsLock);
    m_dialog = other;
    m_session = session;
    m_callId = callId;
    m_otherDialog.clear();
    return;
  }
  SAL_LOG_WARN(getRecLog, "%s(): Peer-to-peer dialog was established but cannot find new dialog", "cancelAndSwap");
}

// The INVITE to the service came to nothing while the direct one still waits for its answer. The
// direct dialog is put back in charge and the record is no longer deferred, so the transfer goes
// on without a report to the listener. Both dialogs must be there; otherwise the record is left as
// it is.
void FileTransferRecord::StandfwFailed() {
  SAL_LOG_WARN(getRecLog, "%s(): ", "StandfwFailed");
  SAL::SmartPtr<SIP::MediaDialog> dialog = getDialog(), other = getOtherDialog();
  if (!dialog || !other) {
    SAL_LOG_WARN(getRecLog, "%s(): Internal error - cannot determine our state", "StandfwFailed");
    return;
  }
  dialog->setListener(nullptr);
  dialog->setMediaHandler(nullptr);
  const SAL::SmartPtr<SIP::MSRPFileSession> session = fileSessionOf(other.get());
  // Dialog and session are asked before m_fieldsLock is taken, and the four fields then change
  // together.
  const aString callId = other->getCallID();
  {
    SAL::MutexLock lock(m_fieldsLock);
    m_dialog = other;
    m_session = session;
    m_callId = callId;
    m_otherDialog.clear();
  }
  m_storeAndForward = false;
}

// ============================================================ the manager

void FileTransferManagerImpl::create(SAL::SmartPtr<FileTransferManagerImpl>& out, SIP::MSRPDialogManager* msrpManager,
                                     BlockedList* blockedList, Chat* chat, SIP::SIPStack* stack) {
  // The result of new is not kept here: the constructor hands the object to out itself.
  new FileTransferManagerImpl(out, msrpManager, blockedList, chat, stack);
}

FileTransferManagerImpl::FileTransferManagerImpl(SAL::SmartPtr<FileTransferManagerImpl>& out,
                                                 SIP::MSRPDialogManager* msrpManager, BlockedList* blockedList,
                                                 Chat* chat, SIP::SIPStack* stack) {
  // out holds the object before the constructor passes it on to the MSRP manager, the session
  // tracker and the loader, so references they take and drop cannot be the last.
  out.attach(this);
  SAL_LOG_INFO(getLog, "%s(): ", "FileTransferManagerImpl");
  {
    SAL::MutexLock lock(m_refsLock);
    m_msrpManager = msrpManager;
    m_blockedList = blockedList;
    m_chat = chat;
    m_stack = stack;
    if (stack) m_timers = stack->getTimerManager();
  }
  if (msrpManager) {
    msrpManager->addHandler(this, true);
    // The CPM feature tag is registered for INVITE only when the configuration names that mode; in
    // the other mode the manager gets no tag from here.
    if (isCpmMode()) msrpManager->registerFeatureTag(kCpmFtTag, SIP::Method::INVITE);
  }
  SIP::MediaSessionTrackerImpl::getInstance()->addListener(this);
  // Without a client the stack stands in for it from the start.
  if (stack) loadPersistentFileTransfers();
}

FileTransferManagerImpl::~FileTransferManagerImpl() { SAL_LOG_INFO(getLog, "%s(): ", "~FileTransferManagerImpl"); }

// Completes the set-up once a client exists. The references are stored first because
// loadPersistentFileTransfers needs the client's identity to find the rows of the account; the
// client's timers replace those of the stack.
void FileTransferManagerImpl::attach(RcsServicesImpl* services) {
  SAL::SmartPtr<SIP::SIPClient> client = services ? services->getClient() : nullptr;
  if (!client) return;
  SAL::SmartPtr<GroupChat> groupChat = services->getGroupChat();
  {
    SAL::MutexLock lock(m_refsLock);
    m_groupChat = groupChat;
    m_client = client;
    m_timers = client->getTimerManager();
  }
  client->addHandler(this);
  loadPersistentFileTransfers();
  configureStandFw();
}

void FileTransferManagerImpl::setCapabilities(RcseCapabilities* capabilities) {
  SAL::MutexLock lock(m_refsLock);
  m_capabilities = capabilities;
}

void FileTransferManagerImpl::quit() {
  // The exchange lets just one caller through, so a second or simultaneous quit() does nothing.
  // Other methods read m_quit and start no new transfers or cleanup timers from then on.
  if (m_quit.exchange(true)) return;
  SIP::MediaSessionTrackerImpl::getInstance()->removeListener(this);
  SAL::SmartPtr<SIP::MSRPDialogManager> manager;
  SAL::SmartPtr<SIP::SIPClient> client;
  SAL::SmartPtr<SAL::TimerManager> timers;
  SAL::SmartPtr<FileTransferListener> listener;
  SAL::Map<int32_t, SAL::SmartPtr<FileTransferListener>> listeners{17};
  SAL::SmartPtr<BlockedList> blocked;
  SAL::SmartPtr<Chat> chat;
  SAL::SmartPtr<GroupChat> groupChat;
  SAL::SmartPtr<SIP::SIPStack> stack;
  SAL::SmartPtr<RcseCapabilities> capabilities;
  SAL::SmartPtr<SIP::HTTPTransport> http;
  {
    // The members are swapped into locals and so become null for other threads at once, while the
    // objects are called and released after m_refsLock is free. The methods that use them copy a
    // reference first and cope with null.
    SAL::MutexLock lock(m_refsLock);
    manager.swap(m_msrpManager);
    client.swap(m_client);
    timers.swap(m_timers);
    listener.swap(m_listener);
    m_listeners.swap(listeners);
    blocked.swap(m_blockedList);
    chat.swap(m_chat);
    groupChat.swap(m_groupChat);
    stack.swap(m_stack);
    capabilities.swap(m_capabilities);
    // The HTTP transport is ended only if the manager made it itself; a transport given from
    // outside is just let go.
    if (m_ownHttpTransport) http.swap(m_httpTransport);
    m_httpTransport.clear();
  }
  if (http) http->quit();
  if (manager) manager->removeHandler(this);
  if (client) client->removeHandler(this);
  if (timers) {
    timers->cancel(m_cleanupTimer);
    timers->cancel(m_ftHttpCleanupTimer);
  }
  SAL::List<FileTransferRecordPtr> records;
  {
    SAL::MutexLock lock(m_lock);
    records = m_records;
  }
  // The records stay, but their dialogs and sessions no longer report here
  // (they would hold the manager through the records they belong to).
  for (auto pos = records.getHeadPosition(); pos;) {
    const FileTransferRecordPtr& record = records.getNext(pos);
    // The expiry timer names its record by a bare pointer, so it is cancelled together with the
    // links from dialogs and session.
    if (timers) timers->cancel(record->expiryTimer());
    for (SAL::SmartPtr<SIP::MediaDialog> dialog : {record->getDialog(), record->getOtherDialog()})
      if (dialog) detachDialog(dialog.get());
    if (SAL::SmartPtr<SIP::MSRPFileSession> session = record->getFileSession()) {
      session->setMSRPHandler(nullptr);
      session->setHandler(nullptr);
    }
  }
}

// ------------------------------------------------------------ references

SAL::SmartPtr<SAL::TimerManager> FileTransferManagerImpl::getTimerManager() {
  SAL::MutexLock lock(m_refsLock);
  return m_timers;
}

SAL::SmartPtr<BlockedList> FileTransferManagerImpl::blockedList() {
  SAL::MutexLock lock(m_refsLock);
  return m_blockedList;
}

SAL::SmartPtr<SIP::MSRPDialogManager> FileTransferManagerImpl::msrpManager() {
  SAL::MutexLock lock(m_refsLock);
  return m_msrpManager;
}

bool FileTransferManagerImpl::hasClient() {
  SAL::MutexLock lock(m_refsLock);
  return bool(m_client);
}

int32_t FileTransferManagerImpl::clientState() {
  SAL::SmartPtr<SIP::SIPClient> client;
  {
    SAL::MutexLock lock(m_refsLock);
    client = m_client;
  }
  // Without a client the stack alone is in use and there is no registration to wait for, so the
  // state reads as registered and transfers may start.
  return client ? client->getState() : kClientRegistered;
}

int64_t FileTransferManagerImpl::nowMs() {
  SAL::SmartPtr<SAL::TimerManager> timers = getTimerManager();
  // The timer manager's clock is used where there is one, so the times compared with its timers
  // come from the same source. The system clock stands in before a client or stack is attached and
  // after quit().
  return timers ? timers->now() : SAL::Time::currentTimeMs();
}

SIP::Uri FileTransferManagerImpl::identityUri() {
  SAL::SmartPtr<SIP::SIPStackIdentity> identity = currentIdentity();
  return identity ? identity->getUri() : SIP::Uri();
}

aString FileTransferManagerImpl::newCallId() {
  SAL::SmartPtr<SIP::SIPClient> client;
  SAL::SmartPtr<SIP::SIPStack> stack;
  {
    SAL::MutexLock lock(m_refsLock);
    client = m_client;
    stack = m_stack;
  }
  // The stack given to the constructor comes first, then the client's. Without a dialog manager
  // the id is empty, and sendFileInvite then uses the one its dialog makes.
  if (!stack && client) stack = client->getStack();
  SAL::SmartPtr<SIP::DialogManager> dialogs = stack ? stack->getDialogManager() : SAL::SmartPtr<SIP::DialogManager>();
  return dialogs ? dialogs->newCallId() : aString();
}

// The object set by setCapabilities goes before the client's own. With neither the result is 0,
// which reads as a peer that supports none of the special ways, so the file goes by a plain MSRP
// offer.
uint32_t FileTransferManagerImpl::peerCapabilities(const SIP::Uri& remote) {
  SAL::SmartPtr<RcseCapabilities> capabilities;
  SAL::SmartPtr<SIP::SIPClient> client;
  {
    SAL::MutexLock lock(m_refsLock);
    capabilities = m_capabilities;
    client = m_client;
  }
  if (!capabilities && client) capabilities = client->getCapabilities();
  return capabilities ? capabilities->getCachedCapabilities(remote) : 0;
}

uint32_t FileTransferManagerImpl::ownCapabilities() {
  SAL::SmartPtr<RcseCapabilities> capabilities;
  SAL::SmartPtr<SIP::SIPClient> client;
  {
    SAL::MutexLock lock(m_refsLock);
    capabilities = m_capabilities;
    client = m_client;
  }
  if (!capabilities && client) capabilities = client->getCapabilities();
  // Our own capabilities are read from the implementation class, so any other kind of capabilities
  // object, or none, counts as 0.
  auto* impl = dynamic_cast<RcseCapabilitiesImpl*>(capabilities.get());
  return impl ? impl->getMyCapabilities() : 0;
}

int32_t FileTransferManagerImpl::provisioningInt(const char* path, int32_t defaultValue) {
  SAL::SmartPtr<SIP::SIPClient> client;
  {
    SAL::MutexLock lock(m_refsLock);
    client = m_client;
  }
  SAL::SmartPtr<SIP::ClientConfigurationObject> configuration = client ? client->getConfiguration()
                                                                        : SAL::SmartPtr<SIP::ClientConfigurationObject>();
  // The client's provisioning answers first. Without it the key is built from the path, for
  // example "OverrideOma[APPLICATION/IM/ftThumb]", and the given default applies when that is not
  // set either.
  if (configuration) return configuration->getInt(path, defaultValue);
  // Without a configuration object only the override key can say.
  return SAL::ConfigurationStore::getInt(aString::formatted("OverrideOma[%s]", path).c_str(), defaultValue);
}

// ------------------------------------------------------------ listeners

void FileTransferManagerImpl::setListener(FileTransferListener* listener) {
  SAL::MutexLock lock(m_refsLock);
  m_listener = listener;
}

void FileTransferManagerImpl::setListener(FileTransferListener* listener, int32_t type) {
  // Plain files and pulls share the general listener, as they share a queue; the other types can
  // each have one of their own.
  if (type == FileTransferTypeNormal || type == FileTransferTypePull) {
    setListener(listener);
    return;
  }
  SAL::MutexLock lock(m_refsLock);
  m_listeners.setAt(type, SAL::SmartPtr<FileTransferListener>(listener));
}

SAL::SmartPtr<FileTransferListener> FileTransferManagerImpl::listenerFor(int32_t type) {
  SAL::MutexLock lock(m_refsLock);
  // A type without an entry, or with a null one, falls back to the general listener, so setting
  // null for a type takes its special handling away. The strong reference returned lets callers
  // call the listener without m_refsLock.
  if (const auto* node = m_listeners.findNode(type))
    if (node->value) return node->value;
  return m_listener;
}

// ------------------------------------------------------------ records and queues

int FileTransferManagerImpl::queueClass(int32_t type) {
  const bool separate = SAL::ConfigurationStore::getInt("RCS.FT.SeparateQueueFromIS", 1) == 1;
  if (!separate) return 0;
  switch (type) {
    case FileTransferTypeNormal:
    case FileTransferTypePull:
      return 0;
    case FileTransferTypeImageShare:
      return 1;
    default:
      return -1;
  }
}

// Must agree with queueClass, since the queue is searched with this and the slot chosen with that.
// Pull counts as a plain file, but a location push and a location pull are different classes here
// although both have no slot.
bool FileTransferManagerImpl::sameClass(int32_t a, int32_t b) {
  if (SAL::ConfigurationStore::getInt("RCS.FT.SeparateQueueFromIS", 1) != 1) return true;
  if (a == FileTransferTypePull) a = FileTransferTypeNormal;
  if (b == FileTransferTypePull) b = FileTransferTypeNormal;
  return a == b;
}

int32_t FileTransferManagerImpl::getQueuedCount(int32_t type) {
  SAL::MutexLock lock(m_lock);
  int32_t count = 0;
  for (auto pos = m_records.getHeadPosition(); pos;) {
    const FileTransferRecordPtr& record = m_records.getNext(pos);
    if (record->getState() == FileTransferQueued && sameClass(record->getType(), type)) ++count;
  }
  return count;
}

int FileTransferManagerImpl::getRecordCount() {
  SAL::MutexLock lock(m_lock);
  return m_records.size();
}

int32_t FileTransferManagerImpl::getTransferIds(SAL::Array<aString>& out) {
  out.setSize(0);
  SAL::MutexLock lock(m_lock);
  // The ids come in list order, the oldest first, and include records that have ended but were not
  // yet cleaned up.
  for (auto pos = m_records.getHeadPosition(); pos;) out.add(m_records.getNext(pos)->getSessionId());
  return out.size();
}

FileTransferRecordPtr FileTransferManagerImpl::getTransfer(const aString& id) {
  if (id.isEmpty()) return FileTransferRecordPtr();
  SAL::MutexLock lock(m_lock);
  // The order of the candidates decides when an id fits more than one record, for a
  // file-transfer-id can recur and a retry can leave an ended record in the list. Transfers in a
  // slot come first, then the list from the newest to the oldest.
  std::vector<std::pair<FileTransferRecordPtr, std::string>> candidates;
  const char* slotNames[4] = {"active incoming FT", "active incoming IS", "active outgoing FT", "active outgoing IS"};
  const FileTransferRecordPtr slots[4] = {m_activeIn[0], m_activeIn[1], m_activeOut[0], m_activeOut[1]};
  for (int i = 0; i < 4; ++i)
    if (slots[i]) candidates.emplace_back(slots[i], slotNames[i]);
  int position = m_records.size();
  for (auto pos = m_records.getTailPosition(); pos;)
    candidates.emplace_back(m_records.getPrev(pos), "list position " + std::to_string(--position));
  for (const auto& candidate : candidates) {
    const FileTransferRecordPtr& record = candidate.first;
    const char* by = nullptr;
    // A candidate is tried by all three ids before the next one is looked at, so a newer record
    // matched by file-transfer-id goes before an older one matched by session id.
    if (record->getSessionId() == id)
      by = "session-id";
    else if (record->getCallId() == id)
      by = "call-id";
    else if (record->getFileTransferId() == id)
      by = "file-transfer-id";
    if (by) {
      SAL_LOG_DEBUG(getLog, "%s(): (%s): Matched %s by %s", "getTransfer", id.c_str(), candidate.second.c_str(), by);
      return record;
    }
  }
  SAL_LOG_WARN(getLog, "%s(): %s - not found", "getTransfer", id.c_str());
  return FileTransferRecordPtr();
}

FileTransferRecordPtr FileTransferManagerImpl::findBySession(SIP::MSRPMediaSession* session) {
  SAL::SmartPtr<SIP::MediaDialog> dialog = session ? session->getMediaDialog() : SAL::SmartPtr<SIP::MediaDialog>();
  const aString callId = dialog ? dialog->getCallID() : aString();
  // Once the dialog has a call-id the answer of getTransfer stands, even if it is null.
  if (!callId.isEmpty()) return getTransfer(callId);
  // A session that let its dialog go: the record that holds it.
  SAL::MutexLock lock(m_lock);
  for (auto pos = m_records.getHeadPosition(); pos;) {
    const FileTransferRecordPtr& record = m_records.getNext(pos);
    if (session && record->getFileSession().get() == session) return record;
  }
  return FileTransferRecordPtr();
}

bool FileTransferManagerImpl::isMsrpGroupFtEnabled() {
  return SAL::ConfigurationStore::getInt("RCS.FileTransfer.MsrpGc", 0) != 0;
}

bool FileTransferManagerImpl::canSendFile() {
  // A manager that works on the stack alone has no registration to check and may send.
  if (!hasClient()) return true;
  const int32_t state = clientState();
  if (state == kClientRegistered) return true;
  SAL_LOG_WARN(getLog, "%s(): Wrong client state %d for file transfer", "canSendFile", state);
  return false;
}

int32_t FileTransferManagerImpl::transferFile(FileTransferRecordPtr& out, const aString& path, const SIP::Uri& remote,
                                              int32_t type, const aString& thumbnail, const aString& callerText,
                                              bool takeSessionId, aString& sessionId) {
  addFile(out, path, remote, type, thumbnail, callerText, takeSessionId);
  // The state is read after addFile has already tried to start the transfer, so it may be queued,
  // pending or even failed. With -1 sessionId is left untouched.
  if (!out) return -1;
  sessionId = out->getSessionId();
  return out->getState();
}

void FileTransferManagerImpl::addFile(FileTransferRecordPtr& out, const aString& path, const SIP::Uri& remote,
                                      int32_t type, const aString& thumbnail, const aString& callerText,
                                      bool takeSessionId) {
  // callerText does double duty: with takeSessionId it also becomes the session id. An empty text
  // gives a generated id even then.
  const aString sessionId = takeSessionId && !callerText.isEmpty() ? callerText : aString();
  const aString contentType = SIP::Mime::getContentTypeForFile(path.c_str());
  out = SAL::adopt(new FileTransferRecord(sessionId, type, path, remote, contentType, callerText));
  // A new outgoing file uses its session id as file-transfer-id, so it has a name for a resume
  // from the first INVITE on. This and the thumbnail are set before the record is queued, because
  // queueing may send it at once.
  out->setFileTransferIdForResume(out->getSessionId());
  out->setThumbnail(thumbnail, aString());
  addFile(out);
}

FileTransferRecordPtr FileTransferManagerImpl::addFile(const FileTransferRecordPtr& record) {
  if (!record) return record;
  {
    SAL::MutexLock lock(m_lock);
    // m_lock is given up before the queue is started. The record goes to the end, and it waits
    // there if its class has an active transfer.
    m_records.addTail(record);
  }
  SAL_LOG_INFO(getLog, "%s(): Adding FT to queue session %s, ftid %s, %d total", "addFile",
               record->getSessionId().c_str(), record->getFileTransferId().c_str(), getQueuedCount(record->getType()));
  startNextQueued(record->getType());
  return record;
}

void FileTransferManagerImpl::createFileTransfer(FileTransferRecordPtr& out, const aString& path,
                                                 const SIP::Uri& remote, int32_t type, const aString& thumbnail) {
  SAL::MutexLock lock(m_lock);
  // The record is only made, not listed, so getTransfer cannot find it until queueFileTransfer is
  // called with it. No file-transfer-id is set here; setDlg takes the one of the session's offer.
  out = SAL::adopt(new FileTransferRecord(aString(), type, path, remote,
                                          aString(SIP::Mime::getContentTypeForFile(path.c_str())), aString()));
  out->setThumbnail(thumbnail, aString());
  SAL_LOG_INFO(getLog, "%s() path=%s, uri=%s, type=%d", "createFileTransfer", path.c_str(),
               remote.getAddress(true).c_str(), type);
}

void FileTransferManagerImpl::queueFileTransfer(const FileTransferRecordPtr& record) {
  if (!record) return;
  {
    SAL::MutexLock lock(m_lock);
    m_records.addTail(record);
  }
  SAL_LOG_INFO(getLog, "%s(): Adding FT to queue session %s, %d total", "queueFileTransfer",
               record->getSessionId().c_str(), getQueuedCount(record->getType()));
  startNextQueued(record->getType());
}

// To be called with m_lock held. New records are added at the tail, so the search from the head
// keeps the order in which files were queued.
FileTransferRecordPtr FileTransferManagerImpl::firstQueuedOut(int32_t type) {
  for (auto pos = m_records.getHeadPosition(); pos;) {
    const FileTransferRecordPtr& record = m_records.getNext(pos);
    if (record->getState() == FileTransferQueued && !record->isIncoming() && sameClass(record->getType(), type))
      return record;
  }
  return FileTransferRecordPtr();
}

// Starts at most one waiting transfer of a class. m_lock is held all the way through the INVITE
// and the listener calls, so two threads cannot take the same record. It is also taken again by
// the same thread in the nested call below, so it has to be a lock that allows this.
FileTransferRecordPtr FileTransferManagerImpl::startNextQueued(int32_t type) {
  if (m_quit) return FileTransferRecordPtr();
  SAL::MutexLock lock(m_lock);
  const int slot = queueClass(type);
  // One outgoing transfer per slot: a busy one leaves the record waiting, and the next start comes
  // when freeSlots has emptied it.
  if (slot >= 0 && m_activeOut[slot]) {
    SAL_LOG_WARN(getLog, "%s(): FT type %d is already active with recipient %s and file '%s'", "startNextQueued", type,
                 m_activeOut[slot]->getRemoteUri().getAddress(true).c_str(),
                 m_activeOut[slot]->getFileName().c_str());
    return FileTransferRecordPtr();
  }
  FileTransferRecordPtr record;
  // Types without a class never wait: each queued one starts.
  record = firstQueuedOut(type);
  if (!record) {
    SAL_LOG_INFO(getLog, "%s(%d): Queue is empty", "startNextQueued", type);
    return record;
  }
  const int recordSlot = queueClass(record->getType());
  // The slot is filled before anything is sent, so a listener that queues another file from its
  // callback finds it busy and does not start a second transfer.
  if (recordSlot >= 0) m_activeOut[recordSlot] = record;
  const int32_t state = clientState();
  if (hasClient() && state != kClientRegistered && state != 512) {
    SAL_LOG_WARN(getLog, "%s(): Wrong client state %d for file transfer", "startNextQueued", state);
    // State and reason are set before the listener hears of it, so it reads a finished record. The
    // slot is emptied but no further record is tried, since the others would fail for the same
    // lack of registration; they stay queued.
    record->setState(FileTransferFailed);
    record->setFailReason(FailNotRegistered);
    if (SAL::SmartPtr<FileTransferListener> listener = listenerFor(record->getType()))
      listener->onFTFailed(record, FailNotRegistered);
    setCleanupTimer();
    if (recordSlot >= 0 && m_activeOut[recordSlot] == record) m_activeOut[recordSlot].clear();
    return FileTransferRecordPtr();
  }
  uint32_t caps = peerCapabilities(record->getRemoteUri());
  // The setting adds the bit for inline thumbnails whatever the peer announced. The result is kept
  // in the record, and sendFileInvite reads it there.
  if (SAL::ConfigurationStore::getInt("RCS.FT.Thumbs.Fendal.Always", 0) != 0) caps |= kCapInlineThumb;
  record->setRemoteCaps(caps);
  // The state is asked for as well because a sender that got further has moved the record out of
  // the queue and reports its end itself. Only a record still queued is failed here.
  if (!sendFileInvite(record) && record->getState() == FileTransferQueued) {
    // Nothing can carry this file (no way to a group file, or no INVITE
    // could be made): it fails now and frees its turn.
    const int32_t reason = record->isGroup() ? FailGroupRefused : FailError;
    record->setState(FileTransferFailed);
    record->setFailReason(reason);
    if (SAL::SmartPtr<FileTransferListener> listener = listenerFor(record->getType()))
      listener->onFTFailed(record, reason);
    setCleanupTimer();
    if (recordSlot >= 0 && m_activeOut[recordSlot] == record) m_activeOut[recordSlot].clear();
    // The failed record no longer counts as queued, so each nested call has one fewer to look at
    // and the recursion ends with an empty queue or a transfer that starts.
    startNextQueued(type);
  }
  return record;
}

// True means that the record held an outgoing slot, the one case in which a waiting record can now
// start. Calling it again for the same record is harmless and gives false.
bool FileTransferManagerImpl::freeSlots(const FileTransferRecordPtr& record) {
  SAL::MutexLock lock(m_lock);
  bool heldOut = false;
  for (int i = 0; i < 2; ++i) {
    if (m_activeOut[i] == record) {
      m_activeOut[i].clear();
      heldOut = true;
    }
    if (m_activeIn[i] == record) m_activeIn[i].clear();
  }
  return heldOut;
}

// The last step of a dialog's end, also for transfers that were reported before: the slot is freed
// here and not at completion, because the dialog is still in use until then.
void FileTransferManagerImpl::close(const FileTransferRecordPtr& record) {
  if (freeSlots(record)) startNextQueued(record->getType());
  setCleanupTimer();
}

void FileTransferManagerImpl::setCleanupTimer() {
  SAL_LOG_INFO(getLog, "%s(): ", "setCleanupTimer");
  // After quit() no timer is set, since it would call a manager that has let everything go.
  if (m_quit) return;
  if (SAL::SmartPtr<SAL::TimerManager> timers = getTimerManager()) timers->setTimer(kCleanupMs, this, nullptr, m_cleanupTimer);
}

void FileTransferManagerImpl::doCleanup() {
  // Ended records (successful, failed, sent over HTTP and collected) leave
  // the list; their dialogs are let go.
  std::vector<FileTransferRecordPtr> removed;
  {
    SAL::MutexLock lock(m_lock);
    SAL_LOG_INFO(getLog, "%s(): %d FTs in list", "doCleanup", m_records.size());
    for (auto pos = m_records.getHeadPosition(); pos;) {
      // getNext moves pos on before the record is looked at, so the entry can be removed without
      // losing the place in the list.
      const auto current = pos;
      FileTransferRecordPtr record = m_records.getNext(pos);
      const int32_t state = record->getState();
      // Queued, pending and active records stay, and so do deferred ones and those waiting for the
      // peer's download, which end through their expiry or a hang-up.
      if (state == FileTransferIdle || state == FileTransferSuccessful || state == FileTransferFailed) {
        removed.push_back(record);
        m_records.removeAt(current);
      }
    }
    SAL_LOG_INFO(getLog, "%s(): Done, now %d FTs in list", "doCleanup", m_records.size());
  }
  SAL::SmartPtr<SAL::TimerManager> timers = getTimerManager();
  // Timers and dialogs are dealt with outside m_lock, on records that getTransfer no longer finds
  // in the list.
  for (const FileTransferRecordPtr& record : removed) {
    if (timers) timers->cancel(record->expiryTimer());
    record->dropDialogs();
  }
}

FileTransferRecordPtr FileTransferManagerImpl::resumeFileTransfer(const aString& sessionId, const aString& thumbnail) {
  if (SAL::ConfigurationStore::getInt("RCS.FT.Resume", 0) == 0) {
    SAL_LOG_INFO(getLog, "%s(): FT resume disabled", "resumeFileTransfer");
    return FileTransferRecordPtr();
  }
  // A deferred transfer has no MSRP session to continue: its resume is another download from the
  // stored URL on the existing record.
  if (FileTransferRecordPtr existing = getTransfer(sessionId))
    if (existing->isStoreAndForward())
      return retryDeferredDownload(sessionId) ? existing : FileTransferRecordPtr();
  FailedTransfer stored;
  if (loadFailedFileTransfer(sessionId, false, stored) != LoadFound) return FileTransferRecordPtr();
  SAL_LOG_INFO(getLog, "%s() path=%s, uri=%s", "resumeFileTransfer", stored.filePath.c_str(),
               stored.remote.getAddress(true).c_str());
  FileTransferRecordPtr old;
  {
    SAL::MutexLock lock(m_lock);
    for (auto pos = m_records.getHeadPosition(); pos;) {
      const auto current = pos;
      FileTransferRecordPtr record = m_records.getNext(pos);
      // The old record leaves the list because the new one carries the same session id and a
      // lookup must not find both.
      if (record->getSessionId() == stored.sessionId) {
        old = record;
        m_records.removeAt(current);
        break;
      }
    }
  }
  if (old) {
    // Still known under that id: ended first (it left the list already).
    SAL_LOG_INFO(getLog, "%s(): Ending the old record of session %s", "resumeFileTransfer", old->getSessionId().c_str());
    // Detached before it is hung up, so the end of the old dialog is not reported as a failure of
    // the session being resumed. A dialog of an ended transfer is only detached.
    if (SAL::SmartPtr<SIP::MediaDialog> dialog = old->getDialog()) {
      detachDialog(dialog.get());
      if (old->getState() != FileTransferFailed && old->getState() != FileTransferSuccessful) dialog->hangUp(603, nullptr);
    }
    freeSlots(old);
  }
  // A file this side was receiving is resumed as a pull, which makes setDlg offer to receive only
  // and ask for the bytes from the stored offset. A file it was sending is offered again as a
  // plain one under its old file-transfer-id.
  FileTransferRecordPtr record = SAL::adopt(new FileTransferRecord(
      stored.sessionId, stored.incoming ? FileTransferTypePull : FileTransferTypeNormal, stored.filePath, stored.remote,
      aString(SIP::Mime::getContentTypeForFile(stored.filePath.c_str())), aString()));
  record->setThumbnail(thumbnail, aString());
  record->setFileHash(stored.fileHash);
  // Hash, id and offset are all set before the record is queued, as setDlg writes them into the
  // offer when the transfer starts.
  record->setFileTransferIdForResume(stored.fileTransferId);
  if (stored.incoming) record->setResumeFrom(stored.progress, stored.size);
  {
    SAL::MutexLock lock(m_lock);
    m_records.addTail(record);
  }
  SAL_LOG_INFO(getLog, "%s(): Adding FT to queue session %s, %d total", "resumeFileTransfer",
               record->getSessionId().c_str(), getQueuedCount(record->getType()));
  startNextQueued(record->getType());
  return record;
}

bool FileTransferManagerImpl::canResume(const aString& sessionId) {
  if (SAL::ConfigurationStore::getInt("RCS.FT.Resume", 0) == 0) {
    SAL_LOG_INFO(getLog, "%s(): FT resume disabled", "canResume");
    return false;
  }
  bool found = false;
  {
    SAL::MutexLock lock(m_lock);
    // This looks at the list in memory only. A true answer does not promise a resume:
    // resumeFileTransfer still checks the stored row and the file.
    for (int i = 0; i < m_failedTransfers.size() && !found; ++i)
      found = m_failedTransfers[i]->getSessionId() == sessionId;
  }
  SAL_LOG_INFO(getLog, "%s(): %s = %s", "canResume", sessionId.c_str(), found ? "true" : "false");
  return found;
}

FileTransferRecordPtr FileTransferManagerImpl::requestFile(const aString& fileName, const aString& savePath,
                                                           const SIP::Uri& remote, int32_t type,
                                                           const aString& callerText) {
  SAL_LOG_INFO(getLog, "%s() name=%s, uri=%s, type=%d", "requestFile", fileName.c_str(),
               remote.getAddress(true).c_str(), type);
  if (type != FileTransferTypePull && type != FileTransferTypeLocationPull) {
    SAL_LOG_WARN(getLog, "%s(): requestFile valid only for pull transfer types", "requestFile");
    return FileTransferRecordPtr();
  }
  // fileName is what is asked of the peer and serves for the content type, while the path of the
  // record becomes savePath. The swap has to come before the queue is started, since setDlg makes
  // the record's path the destination.
  FileTransferRecordPtr record = SAL::adopt(new FileTransferRecord(
      aString(), type, fileName, remote, aString(SIP::Mime::getContentTypeForFile(fileName.c_str())), callerText));
  record->setFilePath(savePath);
  {
    SAL::MutexLock lock(m_lock);
    m_records.addTail(record);
  }
  SAL_LOG_INFO(getLog, "%s(): Adding FT to queue session %s, %d total", "requestFile", record->getSessionId().c_str(),
               getQueuedCount(type));
  startNextQueued(type);
  return record;
}

bool FileTransferManagerImpl::diskSpaceCheck(const aString& sessionId, const aString& folder, bool hangUp) {
  SAL_LOG_INFO(getLog, "%s() %s", "diskSpaceCheck", sessionId.c_str());
  FileTransferRecordPtr record = getTransfer(sessionId);
  if (!record) {
    SAL_LOG_WARN(getLog, "%s() Session %s not found", "diskSpaceCheck", sessionId.c_str());
    return false;
  }
  const int64_t free = SAL::File::getFreeSpace(folder.c_str());
  // A free space of -1 means it could not be found out and counts as too little. A file that fits
  // exactly passes, and so does one of unknown size, which is 0 here.
  if (free != -1 && free >= 0 && record->getFileSize() <= uint64_t(free)) return true;
  SAL_LOG_WARN(getLog, "%s(): Can't receive %" PRIu64 " byte file due to disk space limitation. Available disk space: %" PRId64,
               "diskSpaceCheck", record->getFileSize(), free);
  // Hanging up is left to the caller's choice; without it the transfer stays as it was and can be
  // accepted into another folder.
  if (hangUp) hangupTransfer(sessionId);
  return false;
}

// ------------------------------------------------------------ outgoing

bool FileTransferManagerImpl::canSendDeferred(const FileTransferRecordPtr& record) {
  // Needs a plain file, a valid address of the service and a valid root URL for the upload. With a
  // client our own capability must be there too; a manager without one goes by the configuration
  // alone.
  if (!record || record->getType() != FileTransferTypeNormal) return false;
  SIP::SipUri psi(SAL::ConfigurationStore::getString("ftPsiURI", "").c_str());
  SIP::HttpUri root(SAL::ConfigurationStore::getString("ftRootUrl", "").c_str());
  if (!psi.isValid()) {
    SAL_LOG_WARN(getLog, "%s(): Could not send to deferred function because the configured ftPsiURI is invalid",
                 "canSendDeferred");
    return false;
  }
  if (!root.isValid()) {
    SAL_LOG_WARN(getLog, "%s(): Could not send to deferred function because the configured ftRootURL is invalid",
                 "canSendDeferred");
    return false;
  }
  if (hasClient() && (ownCapabilities() & kCapStoreAndForward) == 0) return false;
  return true;
}

// Chooses the way and sends the offer. False means that nothing went out, and the caller must then
// end the record or put it back; true from the MSRP path means the dialog is on its way and its
// end comes through onDialogEnded. It also runs for a second attempt on the same record, so values
// made the first time are kept.
bool FileTransferManagerImpl::sendFileInvite(const FileTransferRecordPtr& record) {
  if (!record) return false;
  SAL::SmartPtr<FileTransferListener> listener = listenerFor(record->getType());
  const uint32_t caps = record->getRemoteCaps();
  bool inlineIconCap = (caps & kCapFileIcon) != 0;
  bool inlineThumbCap = (caps & kCapInlineThumb) != 0;
  // HTTP needs the local service, a plain file and a peer that supports it. It is used when it is
  // preferred or when the peer lacks MSRP; a peer with both gets MSRP unless HTTP is preferred.
  bool useHttp = m_ftHttpAvailable && record->getType() == FileTransferTypeNormal && (caps & kCapFtHttp) != 0 &&
                 (m_preferHttp || (caps & kCapFtMsrp) == 0);
  SAL_LOG_INFO(getLog, "%s(): Transfer type %d, remote caps '0x%x', outgoing http=%d, prefer http=%d, useSfHttp=%d",
               "sendFileInvite", record->getType(), caps, int(m_ftHttpAvailable), int(m_preferHttp), int(useHttp));
  // deferred says that the service could take this file, so the offer carries the URL and IMDN
  // parts. Whether the INVITE goes to the service itself is decided by isStoreAndForward further
  // down: the first attempt still goes to the peer.
  bool deferred = false;
  if (record->isGroup()) {
    if (isMsrpGroupFtEnabled()) {
      SAL_LOG_INFO(getLog, "%s(): Using MSRP INVITE to GC uri", "sendFileInvite");
      deferred = (caps & kCapStoreAndForward) != 0 && canSendDeferred(record);
    } else if (!m_ftHttpAvailable) {
      SAL_LOG_WARN(getLog, "%s(): Can't send FT for group chat because FT-HTTP is not available", "sendFileInvite");
      return false;
    } else {
      // A group file goes over HTTP whatever the capability bits say when MSRP to the group is
      // switched off.
      useHttp = true;
    }
  } else {
    deferred = (caps & kCapStoreAndForward) != 0 && canSendDeferred(record);
  }
  // The INVITE to the service leaves out the thumbnail; it went with the direct offer.
  if (deferred && record->isStoreAndForward()) inlineIconCap = inlineThumbCap = false;
  if (useHttp) return uploadWithHttp(record);

  // A second attempt, as deferred or after a 403, keeps the contribution id, so the peer can see
  // that both belong together.
  if (!record->getContributionId().isEmpty()) {
    SAL_LOG_INFO(getLog, "%s(): Using contribution-id %s", "sendFileInvite", record->getContributionId().c_str());
  } else {
    record->setContributionId(randomText(8));
    SAL_LOG_INFO(getLog, "%s(): Generated contribution-id %s", "sendFileInvite", record->getContributionId().c_str());
  }
  const bool toService = deferred && record->isStoreAndForward();
  SIP::Uri target = record->getRemoteUri();
  if (toService) target = SIP::SipUri(SAL::ConfigurationStore::getString("ftPsiURI", "").c_str());

  SAL::SmartPtr<SIP::MSRPDialogManager> manager = msrpManager();
  if (!manager) return false;
  SAL::SmartPtr<SIP::MediaDialog> dialog;
  manager->createDialog(dialog, target, false);
  // From here on a dialog exists that has not been sent. The failure exits below delete it through
  // the manager, as no end would be reported for it.
  auto* msrpDialog = dynamic_cast<SIP::MSRPMediaDialog*>(dialog.get());
  if (!msrpDialog) {
    SAL_LOG_ERROR(getLog, "%s(): Could not create an MSRP dialog to %s", "sendFileInvite",
                  target.getAddress(true).c_str());
    return false;
  }
  // The dialog is prepared in full before its first offer: session timer, media, parts and headers
  // are all set up first, since sendOffer() at the end sends what is there.
  dialog->enableSessionExpires();
  SIP::MediaDialog::Attributes parameters{17};
  // The attributes steer what addMedia creates; the cast below checks that an MSRP file session
  // came out. An image share is marked for display at once, and a pushed location gets its own
  // content type instead of one taken from the file.
  parameters.setAt(aString("type"), aString(record->getType() == FileTransferTypeImageShare ? "imageshare" : "file"));
  parameters.setAt(aString("file"), record->getFilePath());
  if (record->getType() == FileTransferTypeImageShare) parameters.setAt(aString("disposition"), aString("render"));
  if (record->getType() == FileTransferTypeLocationPush)
    parameters.setAt(aString("file/type"), aString(kLocationType));
  SIP::MediaSessionPtr media = msrpDialog->addMedia(aString("msrp"), parameters);
  SAL::SmartPtr<SIP::MSRPFileSession> session(dynamic_cast<SIP::MSRPFileSession*>(media.get()));
  if (!session) {
    SAL_LOG_ERROR(getLog, "%s(): Could not create the MSRP file session", "sendFileInvite");
    manager->deleteSession(dialog.get());
    return false;
  }
  // Without an identity to send from the offer would never go out (and the
  // dialog would never end): the INVITE cannot be made.
  if (!dialog->getIdentity()) {
    SAL_LOG_ERROR(getLog, "%s(): No identity to send the INVITE to %s from", "sendFileInvite",
                  target.getAddress(true).c_str());
    manager->deleteSession(dialog.get());
    return false;
  }
  if (record->getType() == FileTransferTypeImageShare)
    dialog->requestSessionTimer(SAL::ConfigurationStore::getInt("Session.Expires.ISH", 900), -1, 0);

  bool parts = false;
  if (!deferred) {
    // The location tags go on a direct offer only. They steer the INVITE to a device with that
    // service.
    if (record->getType() == FileTransferTypeLocationPush) dialog->addAcceptContact(aString(kGeoPushTag));
    if (record->getType() == FileTransferTypeLocationPull) dialog->addAcceptContact(aString(kGeoPullTag));
  } else {
    session->setAcceptContact(aString(kStandfwAcceptContact));
    // The URL is made once and kept in the record. When the direct INVITE goes unanswered and the
    // file is offered again through the service, both INVITEs name the same place.
    if (!record->getExternalUrl().isValid()) {
      SIP::HttpUri root(SAL::ConfigurationStore::getString("ftRootUrl", "").c_str());
      aString path = root.getPath();
      if (path.isEmpty() || path[path.getLength() - 1] != '/') path += "/";
      // The name in the URL is for people and the random part makes it unique: "my photo" becomes
      // "my_photo", followed by two underscores, 8 random characters and the extension. Blanks are
      // replaced before encoding so that they do not turn into escapes.
      std::string base(SAL::File::getBaseName(record->getFileName().c_str()).c_str());
      for (char& c : base)
        if (c == ' ') c = '_';
      path += SAL::urlEncode(base.c_str());
      path += "__";
      path += randomText(8);
      path += SAL::File::getExtension(record->getFileName().c_str());
      root.setPath(path);
      record->setExternalUrl(root);
    }
    SIP::SimpleMessage external;
    external.setHeader("Content-Type",
                       aString::formatted("message/external-body; access-type=\"URL\"; URL=\"%s\"",
                                          record->getExternalUrl().getUriText().c_str()));
    dialog->addMimePart(external);
    // The id must be the one in the record, because delivery reports and later downloads refer to
    // it.
    if (record->getImdnMessageId().isEmpty()) record->generateImdn();
    SIP::CPIMMessage cpim;
    // The wrapper carries only the message id and the wish for delivery reports, so both addresses
    // are anonymous; the real parties stand in the INVITE.
    cpim.setHeader("From", "<sip:anonymous@anonymous.invalid>");
    cpim.setHeader("To", "<sip:anonymous@anonymous.invalid>");
    cpim.setHeader("NS", "imdn <urn:ietf:params:imdn>");
    cpim.setHeader("imdn.Message-ID", record->getImdnMessageId());
    aString now;
    SAL::Time::formatISO8601DateMs(now, -1);
    cpim.setHeader("DateTime", now);
    cpim.setHeader("imdn.Disposition-Notification", "negative-delivery, positive-delivery");
    // The wrapper has no content of its own, so a Content-Length without a Content-Type is taken
    // out before the text is made.
    if (!cpim.hasHeader("Content-Type")) cpim.removeHeader("Content-Length");
    aString text;
    cpim.toString(text);
    SIP::SimpleMessage cpimPart;
    cpimPart.setHeader("Content-Type", "message/cpim");
    cpimPart.setBody(text, true);
    dialog->addMimePart(cpimPart);
    parts = true;
    // Only the direct attempt gets this timer: ftOrgExpiry is in seconds, so the default of 20
    // gives 20000 ms. If the peer has not answered by then, onTimer offers the file through the
    // service. The bare pointer is just for recognising the record.
    if (!record->isStoreAndForward()) {
      if (SAL::SmartPtr<SAL::TimerManager> timers = getTimerManager())
        timers->setTimer(uint32_t(SAL::ConfigurationStore::getInt("ftOrgExpiry", 20)) * 1000u, this, record.get(),
                         record->expiryTimer());
    }
  }
  const aString thumbnail = record->getThumbnail();
  if (!thumbnail.isEmpty()) {
    // A separate icon part needs both provisioning and the peer's support. Failing either, the
    // small picture goes inside the SDP if the peer takes that, and otherwise the file is offered
    // without one.
    if (provisioningInt("APPLICATION/IM/ftThumb", 0) != 0 && inlineIconCap) {
      // The same identifier stands in the file-icon attribute after "cid:" and in the Content-ID
      // in brackets; the receiver joins the two by it, as setDlg does for incoming files.
      const aString identifier = aString("id1@") + identityUri().getHost();
      const aString icon = aString("cid:") + identifier;
      session->editLocalSDPOffer([&](SIP::SDPMediaDescription& offer) {
        // Removed before it is added so that the offer holds one such attribute.
        offer.removeAttribute("file-icon");
        offer.addAttribute("file-icon", icon.c_str());
      });
      SIP::SimpleMessage part;
      part.setHeader("Content-ID", aString("<") + identifier + ">");
      aString type = record->getThumbnailType();
      // With no stored type the data decides: a PNG begins with a chunk named IHDR, and anything
      // without that text is sent as JPEG.
      if (type.isEmpty()) type = thumbnail.find("IHDR") >= 0 ? "image/png" : "image/jpeg";
      part.setHeader("Content-Type", type);
      part.setHeader("Content-Transfer-Encoding", "binary");
      part.setHeader("Content-Disposition", "icon");
      part.setBody(thumbnail, true);
      dialog->addMimePart(part);
      parts = true;
    } else if (inlineThumbCap) {
      aString encoded;
      SAL::Base64::encode(thumbnail.c_str(), thumbnail.getLength(), encoded);
      // The limit applies to the encoded text, which is a third longer than the data: 3000 bytes
      // become 4000 characters. A picture above it is left out and the file still goes.
      if (encoded.getLength() > kMaxInlineThumb) {
        SAL_LOG_ERROR(getLog, "%s(): Thumb is too big %d > %d", "sendFileInvite", encoded.getLength(), kMaxInlineThumb);
      } else {
        session->editLocalSDPOffer([&](SIP::SDPMediaDescription& offer) {
          offer.removeAttribute("x-jpg-thumb");
          offer.addAttribute("x-jpg-thumb", encoded.c_str());
        });
      }
    }
  }
  // Only a dialog with extra parts needs the related form; otherwise the SDP travels alone.
  if (parts) dialog->setMultipartRelated();
  if (!record->getContributionId().isEmpty())
    dialog->addExtraHeader("Contribution-ID", record->getContributionId().c_str());

  // The callbacks are connected after the last exit that gives up the dialog, so a half-made one
  // cannot report here.
  dialog->setListener(this);
  dialog->setMediaHandler(this);
  session->setMSRPHandler(this);
  // The state leaves Queued before the offer goes out, so startNextQueued will not take the record
  // again and a false result there is not mistaken for a file that never started.
  record->setState(FileTransferPending);
  record->setDlg(dialog.get(), session.get(), SIP::MessagePtr(nullptr));

  if (toService) {
    SAL_LOG_INFO(getLog, "%s(): Starting Deferred FT to '%s', file '%s'", "sendFileInvite",
                 target.getAddress(true).c_str(), record->getFileName().c_str());
    if (listener) listener->onFTStartDeferred(record);
    // A fresh id replaces the one setDlg took from the dialog, since the direct dialog may still
    // be open under its own. The listener is told before the offer is sent, so it hears of the
    // start before any answer.
    record->setCallId(newCallId());
  } else {
    SAL_LOG_INFO(getLog, "%s(): Starting FT to '%s', file '%s'", "sendFileInvite", target.getAddress(true).c_str(),
                 record->getFileName().c_str());
    if (listener) listener->onFTStart(record);
  }
  dialog->sendOffer(nullptr, record->getCallId().isEmpty() ? nullptr : record->getCallId().c_str());
  // A dialog that chose its own id is recorded here; without it the callbacks could not find the
  // record.
  if (record->getCallId().isEmpty()) record->setCallId(dialog->getCallID());
  return true;
}

// ------------------------------------------------------------ incoming

SIP::Uri FileTransferManagerImpl::incomingRemote(SIP::MediaDialog* dialog, const SIP::MessagePtr& invite) {
  SAL::Array<SIP::Uri> asserted;
  bool networkFunction = false;
  if (invite) {
    networkFunction = SIP::MSRPMediaSession::isDeferredInvite(invite);
    const SIP::SipUri psi(SAL::ConfigurationStore::getString("ftPsiURI", "").c_str());
    for (int i = 0; i < invite->getHeaderCount("P-Asserted-Identity"); ++i) {
      SIP::Uri uri;
      if (!uri.parseAddress(invite->getHeader("P-Asserted-Identity", i)) || !uri.isValid()) continue;
      asserted.add(uri);
      // Any asserted identity with the service's user name or the configured address marks the
      // INVITE as relayed. Referred-By is believed only in that case, since otherwise a caller
      // could name somebody else in it.
      if (uri.getUser().compareNoCase("msg-rcse-standfw") == 0 || (psi.isValid() && psi.matches(uri)))
        networkFunction = true;
    }
    if (networkFunction && invite->hasHeader("Referred-By")) {
      SIP::Uri referredBy;
      if (referredBy.parseAddress(invite->getHeader("Referred-By")) && referredBy.isValid()) {
        // The parameters go, so that the address compares equal with the plain one stored for the
        // contact.
        referredBy.clearParameters();
        return referredBy;
      }
    }
  }
  if (!asserted.isEmpty()) {
    SAL::SmartPtr<SIP::SIPClient> client;
    {
      SAL::MutexLock lock(m_refsLock);
      client = m_client;
    }
    if (client) {
      SAL::Array<SIP::Uri> formatted = client->formatUris(asserted);
      if (!formatted.isEmpty()) return formatted[0];
    }
    return asserted[0];
  }
  return dialog ? dialog->getRemoteUri() : SIP::Uri();
}

bool FileTransferManagerImpl::isBlockedSender(const SIP::MessagePtr& invite, const SIP::Uri& remote) {
  SAL::SmartPtr<BlockedList> blocked = blockedList();
  if (!blocked) return false;
  // One blocked identity among several is enough to refuse, and entries that do not parse are
  // passed over.
  if (invite)
    for (int i = 0; i < invite->getHeaderCount("P-Asserted-Identity"); ++i) {
      SIP::Uri uri;
      if (!uri.parseAddress(invite->getHeader("P-Asserted-Identity", i)) || !uri.isValid()) continue;
      if (blocked->isBlocked(uri)) return true;
    }
  // The list holds contacts as the client formats them, while the network may
  // assert the sender in another form (a tel URI, another host): the remote,
  // formatted from the asserted identity, is asked as well.
  return blocked->isBlocked(remote);
}

void FileTransferManagerImpl::detachDialog(SIP::MediaDialog* dialog) {
  if (!dialog) return;
  dialog->setListener(nullptr);
  dialog->setMediaHandler(nullptr);
}

aString FileTransferManagerImpl::makeTempDestination(const aString& offeredName, const aString& sessionId) {
  // The offered name comes from the peer, so it is reduced to a plain file name before it is
  // joined to the folder. If nothing is left the session id serves, and after that the fixed word
  // "file".
  std::string name = Platform::plainName(std::string_view(offeredName.c_str(), size_t(offeredName.getLength())));
  if (name.empty())
    name = Platform::plainName(std::string_view(sessionId.c_str(), size_t(sessionId.getLength())));
  if (name.empty()) name = "file";
  const std::string folder = SAL::File::getAppTempFolderUTF8().c_str();
  for (int n = 0; n < 100000; ++n) {
    // A taken name gets a number in front: "photo.jpg", then "1photo.jpg", "2photo.jpg". The cut
    // to kMaxStoredName comes after that, so the number survives in a long name and the tries stay
    // different.
    const std::string candidate = cutName(n ? std::to_string(n) + name : name, kMaxStoredName);
    const std::string path = folder + candidate;
    // O_EXCL makes the test and the creation one step, so two transfers with the same name cannot
    // get the same file, and O_NOFOLLOW refuses a symbolic link. The file is readable by its owner
    // only and stays, empty, to hold the name until the session writes to it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return aString(path.c_str());
    }
    // Only a name already in use is worth another try. Any other error, such as a missing folder
    // or a full disk, would come back for each number, so the loop stops and the result is empty.
    if (errno != EEXIST) {
      SAL_LOG_ERROR(getLog, "%s(): Unable to create %s (errno %d)", "makeTempDestination", path.c_str(), errno);
      break;
    }
  }
  return aString();
}

void FileTransferManagerImpl::declineIncoming(const FileTransferRecordPtr& record, SIP::MediaDialog* dialog,
                                              bool report) {
  // State and reason must be set by the caller, as the listener is given the reason found in the
  // record. Detaching comes before the reject, so the refused dialog does not report a second end.
  SAL_LOG_WARN(getLog, "%s(): Hanging up FT from '%s', file '%s'", "onDialogStart",
               record->getRemoteUri().getAddress(true).c_str(), record->getFileName().c_str());
  detachDialog(dialog);
  dialog->rejectPendingChange(603, nullptr);
  if (report)
    if (SAL::SmartPtr<FileTransferListener> listener = listenerFor(record->getType()))
      listener->onFTFailed(record, record->getFailReason());
  setCleanupTimer();
}

bool FileTransferManagerImpl::onDialogStart(SIP::MediaDialog* dialog, SIP::MessagePtr& request) {
  // False leaves the dialog to other handlers; true claims it, also when it is refused at once. So
  // the tests for a file session come before anything that touches the dialog.
  if (m_quit || !dialog || dialog->getDialogType() != 2) return false;
  SAL::SmartPtr<SIP::MSRPFileSession> session = fileSessionOf(dialog);
  if (!session) return false;
  SIP::MessagePtr invite = request;
  if (!invite && dialog->getDialog()) invite = dialog->getDialog()->getInitialRequest();

  int32_t type = FileTransferTypeNormal;
  // The order matters because the kinds overlap: a location pull offers to receive only, just as a
  // plain pull does, so the more special marks are tried first and the direction last.
  if (dialog->hasFeatureTagLoose("gsma-is", 0))
    type = FileTransferTypeImageShare;
  else if (session->isPushLocation())
    type = FileTransferTypeLocationPush;
  else if (dialog->hasFeatureTag(kGeoPullFeature, 0))
    type = FileTransferTypeLocationPull;
  else if (session->getRemoteOffer().isRecvOnly())
    type = FileTransferTypePull;

  aString remoteFtId;
  session->getRemoteOffer().getAttribute("file-transfer-id", remoteFtId);
  // The offer's attribute comes first and the session's own id fills in, as the id decides whether
  // this is a known file.
  if (remoteFtId.isEmpty()) remoteFtId = session->getFileTransferId();

  // Both sides offering the same file at once: our offer gives way. Only
  // an offer between the same two parties is that (the identifier of a file
  // to another contact may be the same text).
  const SIP::Uri remote = incomingRemote(dialog, invite);
  FileTransferRecordPtr clash;
  {
    SAL::MutexLock lock(m_lock);
    // Slot 0 holds plain files and pulls, and with one shared queue everything else too. The test
    // runs under m_lock, while our dialog is ended outside it.
    if (m_activeOut[0] && !remoteFtId.isEmpty() && m_activeOut[0]->getFileTransferId() == remoteFtId &&
        m_activeOut[0]->getRemoteUri().matches(remote))
      clash = m_activeOut[0];
  }
  if (clash) {
    SAL_LOG_WARN(getLog, "%s(): Both sides offer file-transfer-id %s: dropping ours", "onDialogStart",
                 remoteFtId.c_str());
    if (SAL::SmartPtr<SIP::MediaDialog> ours = clash->getDialog()) {
      detachDialog(ours.get());
      ours->hangUp(603, nullptr);
    }
    // Our own offer is stored as failed so that it can be resumed later, and its slot is freed;
    // the incoming INVITE then goes on as usual.
    persistFailed(clash);
    freeSlots(clash);
  }

  FileTransferRecordPtr record;
  FailedTransfer stored;
  // A known file-transfer-id alone does not make a resume: the party and the hash have to fit as
  // well. Where they do not, a peer that asks for the file is refused with 400, because there is
  // nothing right to send; a peer that sends one is taken as offering a new file.
  if (!remoteFtId.isEmpty() && loadFailedFileTransfer(remoteFtId, true, stored) == LoadFound) {
    const SIP::Uri& storedRemote = stored.remote;
    const aString& storedPath = stored.filePath;
    const aString& storedHash = stored.fileHash;
    const aString& storedSession = stored.sessionId;
    const uint64_t storedOffset = stored.progress;
    {
      aString hash, algorithm;
      session->getRemoteFileHash(hash, algorithm);
      if (!storedRemote.matches(remote)) {
        SAL_LOG_ERROR(getLog, "%s(): Incoming resume for a FT that was with a wrong user, original '%s', current '%s'",
                      "onDialogStart", storedRemote.getAddress(true).c_str(), remote.getAddress(true).c_str());
        if (type == FileTransferTypePull) {
          dialog->hangUp(400, "Wrong remote");
          return true;
        }
      } else if (hash.isEmpty()) {
        SAL_LOG_WARN(getLog, "%s(): Missing hash in FT, cannot resume", "onDialogStart");
        if (type == FileTransferTypePull) {
          dialog->hangUp(400, "Missing file hash");
          return true;
        }
      } else {
        SAL_LOG_DEBUG(getLog, "%s(): FT hash in incoming invite is %s", "onDialogStart", hash.c_str());
        if (storedHash.compareNoCase(hash.c_str()) != 0) {
          SAL_LOG_WARN(getLog, "%s(): FT hash mismatch, should be %s", "onDialogStart", storedHash.c_str());
          if (type == FileTransferTypePull) {
            dialog->hangUp(400, "Wrong file hash");
            return true;
          }
        } else {
          SAL_LOG_INFO(getLog, "%s(): Got an INVITE for a resumable FT; session id %s; ft id %s; filename %s",
                       "onDialogStart", storedSession.c_str(), remoteFtId.c_str(), session->getFileName().c_str());
          // The record gets the stored session id, so the application sees the old transfer go on
          // and the row in the database is found again at its end.
          record = SAL::adopt(new FileTransferRecord(storedSession, type, session->getFileName(), remote,
                                                     session->getFileContentType(), aString()));
          record->setFileHash(storedHash);
          // The bytes already stored count as transferred: the progress
          // told and the resume point kept if this attempt ends early.
          record->setResumeFrom(session->isResume() ? session->getResumeFrom() : storedOffset, session->getFileSize());
          // The constructor was given the name the peer offers; the path kept in the row replaces
          // it, because that is where the partial or the original file lies.
          record->setFilePath(storedPath);
        }
      }
    }
  }
  if (!record) {
    SAL_LOG_INFO(getLog, "%s(): Not a resumable FT", "onDialogStart");
    // The offered name is only a name: it is not looked up as a path here
    // (its size would be a local file's); the size is the one offered.
    record = SAL::adopt(new FileTransferRecord(aString(), type, aString(), remote, session->getFileContentType(),
                                               aString()));
    record->setFilePath(session->getFileName());
    record->setFileSize(session->getFileSize());
  }
  record->setCallId(dialog->getCallID());
  record->setFileTransferIdForResume(remoteFtId);
  // Comes after hash, offset, path and id are set, since setDlg passes the resume point on to the
  // session, and before the listener is called, which will want the thumbnail, URL and message id
  // it reads.
  record->setDlg(dialog, session.get(), invite);
  record->setState(FileTransferPending);

  aString contributionId;
  if (invite && invite->hasHeader("Contribution-ID")) {
    contributionId = invite->getHeader("Contribution-ID");
    SIP::Uri contact;
    // isfocus in the Contact marks the server of a conference, so the file belongs to a group chat
    // rather than to the single sender.
    if (invite->hasHeader("Contact") && contact.parseAddress(invite->getHeader("Contact")) &&
        contact.hasParameter("isfocus")) {
      SAL_LOG_INFO(getLog, "%s(): isfocus found; setting as a GC MSRP FT", "onDialogStart");
      record->setGroup(true);
    }
    record->setContributionId(contributionId);
  }
  {
    // The record is listed before the listener hears of it, so the callback can call
    // acceptTransfer with the session id at once.
    SAL::MutexLock lock(m_lock);
    m_records.addTail(record);
  }
  SAL::SmartPtr<FileTransferListener> listener = listenerFor(type);
  // Only offered files are checked against the list here. The record stays in the list as failed
  // until the cleanup, and the sender gets the same 603 as for any declined file.
  if (type == FileTransferTypeNormal && isBlockedSender(invite, remote)) {
    SAL_LOG_INFO(getLog, "%s(): Incoming file from a blocked user - declining", "onDialogStart");
    detachDialog(dialog);
    record->setState(FileTransferFailed);
    record->setFailReason(FailBlocked);
    dialog->rejectPendingChange(603, nullptr);
    if (listener) listener->onFTFailed(record, FailBlocked);
    setCleanupTimer();
    return true;
  }
  // Without a listener nobody could accept, so the offer is declined at once instead of being left
  // to ring; there is nobody to report to either.
  if (!listener) {
    SAL_LOG_WARN(getLog, "%s(): Handler is not set", "onDialogStart");
    record->setState(FileTransferFailed);
    record->setFailReason(FailLocalDeclined);
    declineIncoming(record, dialog, false);
    return true;
  }
  dialog->setListener(this);
  dialog->setMediaHandler(this);
  session->setMSRPHandler(this);
  // onDialogEnded measures from this moment how long the offer waited, and storeDeferredFt keeps
  // it as the timestamp of the row.
  record->setStartTime(nowMs());
  // The callback may return true and accept later; the dialog then stays pending. False declines
  // it now, and the listener still gets onFTFailed for the record it refused.
  const bool accepted = record->isPull() ? listener->onIncomingFTPull(record) : listener->onIncomingFT(record);
  if (accepted) return true;
  SAL_LOG_WARN(getLog, "%s(): Handler returned false", "onDialogStart");
  dialog->setMediaHandler(nullptr);
  session->setMSRPHandler(nullptr);
  SAL_LOG_INFO(getLog, "%s(): End reason set to local declined", "onDialogStart");
  record->setState(FileTransferFailed);
  record->setFailReason(FailLocalDeclined);
  declineIncoming(record, dialog, true);
  return true;
}

void FileTransferManagerImpl::refuseAccepted(const FileTransferRecordPtr& record, SIP::MediaDialog* dialog) {
  // The dialog no longer reports here: the transfer ends now, as declined.
  record->setState(FileTransferFailed);
  record->setFailReason(FailLocalDeclined);
  // acceptTransfer has taken the incoming slot by now, so it is freed before the decline.
  freeSlots(record);
  declineIncoming(record, dialog, true);
}

// Accepts an offered file and settles where its bytes come from or go to. A refusal for an unknown
// session or a bad destination changes nothing, so the caller may try again; once the slot is
// taken, a failure declines the dialog and ends the transfer.
bool FileTransferManagerImpl::acceptTransfer(const aString& sessionId, const aString& destination) {
  FileTransferRecordPtr found = getTransfer(sessionId);
  SAL::SmartPtr<SIP::MediaDialog> dialog = found ? found->getDialog() : SAL::SmartPtr<SIP::MediaDialog>();
  if (!dialog) {
    SAL_LOG_WARN(getLog, "%s() Session %s not found", "acceptTransfer", sessionId.c_str());
    return false;
  }
  if (!dialog->isIncoming()) {
    SAL_LOG_ERROR(getLog, "%s(): Dialog %s is outgoing", "acceptTransfer", dialog->getCallID().c_str());
    return false;
  }
  SAL_LOG_INFO(getLog, "%s() %s", "acceptTransfer", sessionId.c_str());
  FileTransferRecordPtr record = getTransfer(sessionId);
  if (!record) {
    SAL_LOG_WARN(getLog, "%s(): Session not found", "acceptTransfer");
    return false;
  }
  // A path from the phone side must stay under the data root.
  aString target;
  if (!destination.isEmpty()) {
    const std::string root = Platform::dataRoot();
    std::string relative(destination.c_str());
    // An absolute path must begin with the root and a slash: with root /data/app,
    // /data/app/in/a.jpg becomes in/a.jpg, while /data/application/a.jpg does not pass because the
    // slash is part of the comparison. A path without a leading slash counts from the root.
    if (!relative.empty() && relative[0] == '/') {
      if (relative.compare(0, root.size() + 1, root + "/") != 0) relative.clear();
      else relative.erase(0, root.size() + 1);
    }
    // The rest is resolved under the root as well, since a path can begin correctly and still lead
    // out of it. An empty result refuses the accept.
    const std::string resolved = relative.empty() ? std::string() : Platform::resolveUnderPath(root, relative);
    if (resolved.empty()) {
      SAL_LOG_ERROR(getLog, "%s(): Destination %s is outside the data folder", "acceptTransfer", destination.c_str());
      return false;
    }
    target = resolved.c_str();
  }
  SAL::SmartPtr<SIP::MSRPFileSession> session = record->getFileSession();
  if (!session) {
    SAL_LOG_WARN(getLog, "%s() Session %s not found", "acceptTransfer", sessionId.c_str());
    return false;
  }
  {
    SAL::MutexLock lock(m_lock);
    const int slot = queueClass(record->getType());
    if (slot >= 0) m_activeIn[slot] = record;
  }
  record->setState(FileTransferAccepting);
  // The peer asked for a file and this side sends. A location comes from the path the caller gave,
  // while a resumed file comes from the path kept in the record, and the given destination is not
  // used.
  if (record->getDirection() == 1 && record->isPull()) {
    bool pulled = false;
    if (record->getType() == FileTransferTypeLocationPull) {
      SAL_LOG_DEBUG(getLog, "%s(): This is a geo pull request", "acceptTransfer");
      pulled = !target.isEmpty() && session->setPullFile(target.c_str());
    } else {
      SAL_LOG_DEBUG(getLog, "%s(): This is a pull resume request", "acceptTransfer");
      pulled = session->setPullFile(record->getFilePath().c_str());
    }
    if (pulled) {
      // The session may know the file under another path or size than the row, so its values are
      // taken over. A pull of an empty file is refused below like one that could not be opened.
      record->setFilePath(session->getFilePath());
      record->setFileSize(session->getFileSize());
    }
    if (!pulled || record->getFileSize() == 0) {
      if (pulled)
        SAL_LOG_ERROR(getLog, "%s(): For pull request, file path and size must be set before accepting",
                      "acceptTransfer");
      refuseAccepted(record, dialog.get());
      return false;
    }
  } else {
    // A resumed file goes on in the partial file it was kept in: the rest
    // is stored after the bytes already there, and a new empty file could
    // only refuse the resume. Another destination takes the partial file
    // along; where it cannot be moved, the rest goes where it is.
    if (session->isResume() && session->getResumeFrom() != 0) {
      const aString kept = destinationUnderDataRoot(record->getFilePath());
      if (!kept.isEmpty()) {
        if (target.isEmpty()) {
          target = kept;
        } else if (target != kept && SAL::File::exists(kept.c_str())) {
          // rename() works within one file system; across two it fails, and then the rest of the
          // file goes on in the old place, where the first part is. A file already at the target
          // is replaced.
          if (::rename(kept.c_str(), target.c_str()) == 0) {
            SAL_LOG_INFO(getLog, "%s(): Moved the partial file %s to %s", "acceptTransfer", kept.c_str(),
                         target.c_str());
          } else {
            SAL_LOG_WARN(getLog, "%s(): Cannot move the partial file to %s (errno %d)", "acceptTransfer",
                         target.c_str(), errno);
            target = kept;
          }
        }
        if (target == kept)
          SAL_LOG_INFO(getLog, "%s(): Resuming into the partial file %s", "acceptTransfer", target.c_str());
      }
    }
    if (target.isEmpty()) {
      SAL_LOG_INFO(getLog, "%s(): No destination path set - using a temp path", "acceptTransfer");
      target = makeTempDestination(record->getFileName(), record->getSessionId());
      // Without a file to write to the transfer cannot go on and is declined.
      if (target.isEmpty()) {
        refuseAccepted(record, dialog.get());
        return false;
      }
    } else {
      SAL_LOG_DEBUG(getLog, "%s(): This is a regular FT", "acceptTransfer");
    }
    // The session needs the destination before the answer is sent, because the peer may send its
    // first bytes right after it.
    session->setDestFile(target.c_str());
    record->setFilePath(target);
  }
  if (record->getType() == FileTransferTypeImageShare)
    dialog->requestSessionTimer(SAL::ConfigurationStore::getInt("Session.Expires.ISH", 900), -1, 0);
  // Through a relay the answer waits for the path the relay grants.
  session->acceptWhenPathReady();
  return true;
}

bool FileTransferManagerImpl::fetchDeferredFile(const aString& sessionId, const SIP::Uri& remote,
                                                const aString& destination, const SIP::Uri& url,
                                                const aString& imdnMessageId, bool retry) {
  return downloadDeferredFile(sessionId, remote, destination, url, imdnMessageId, retry);
}

// Repeats the download with what the record holds: URL, message id and path are those of the first
// attempt, and the last argument marks it as a retry.
bool FileTransferManagerImpl::retryDeferredDownload(const aString& sessionId) {
  FileTransferRecordPtr record = getTransfer(sessionId);
  if (!record) {
    SAL_LOG_WARN(getLog, "File transfer %s not found", sessionId.c_str());
    return false;
  }
  return downloadDeferredFile(record->getSessionId(), record->getRemoteUri(), record->getFilePath(),
                              record->getExternalUrl(), record->getImdnMessageId(), true);
}

bool FileTransferManagerImpl::downloadDeferredFile(const aString& sessionId, const SIP::Uri& remote,
                                                   const aString& destination, const SIP::Uri& url,
                                                   const aString& imdnMessageId, bool retry) {
  // The checks come before any work is started: a usable URL, the message id for the reports, and
  // timers, which exist once a client or a stack has been given. False means that no download is
  // running.
  if (!url.isValid()) {
    SAL_LOG_WARN(getLog, "%s(): External URL is invalid", "downloadDeferredFile");
    return false;
  }
  if (imdnMessageId.isEmpty()) {
    SAL_LOG_WARN(getLog, "%s(): IMDN Message-ID is NULL", "downloadDeferredFile");
    return false;
  }
  if (!getTimerManager()) {
    SAL_LOG_WARN(getLog, "%s(): No client attached - cannot retrieve a deferred file", "downloadDeferredFile");
    return false;
  }
  return startDeferredDownload(sessionId, remote, destination, url, imdnMessageId, retry);
}

// ------------------------------------------------------------ progress and ends

void FileTransferManagerImpl::onDialogEstablished(SIP::MediaDialog* dialog) {
  const aString callId = dialog ? dialog->getCallID() : aString();
  SAL_LOG_INFO(getLog, "%s() %s", "onDialogEstablished", callId.c_str());
  FileTransferRecordPtr record = getTransfer(callId);
  if (!record) {
    SAL_LOG_WARN(getLog, "%s(): Unknown session %s", "onDialogEstablished", callId.c_str());
    return;
  }
  // For a file offered both directly and through the service this keeps the dialog that was
  // answered. It has to come first, because the steps below work on the session then in charge.
  if (!record->isIncoming() && record->isStoreAndForward()) record->cancelAndSwap(callId);
  // When we asked for the file its size is known only now, from the peer's answer.
  if (!record->isIncoming() && record->isPull())
    if (SAL::SmartPtr<SIP::MSRPFileSession> session = record->getFileSession())
      record->setFileSize(session->getFileSize());
  // A cancel may have ended the transfer while the answer was on its way, and the change to active
  // then does not happen. The timer is cancelled in either case, as there is an answer and the
  // service is no longer needed.
  const bool active = record->activateUnlessEnded();
  if (SAL::SmartPtr<SAL::TimerManager> timers = getTimerManager()) timers->cancel(record->expiryTimer());
  if (!active) {
    SAL_LOG_INFO(getLog, "%s(): %s already ended", "onDialogEstablished", callId.c_str());
    return;
  }
  if (SAL::SmartPtr<FileTransferListener> listener = listenerFor(record->getType())) listener->onFTEstablished(record);
}

void FileTransferManagerImpl::persistFailed(const FileTransferRecordPtr& record) { persistFailedFileTransfer(record); }

// Waits for a new registration after a 403 and then repeats the transfer. It keeps manager and
// record alive while it waits.
class FileTransferRetry403 : public SIP::Retry403 {
 public:
  FileTransferRetry403(SIP::SIPClient* client, FileTransferManagerImpl* manager, const FileTransferRecordPtr& record)
      : SIP::Retry403(client), m_manager(manager), m_record(record) {}
  void retry(bool registered) override {
    SAL::SmartPtr<FileTransferManagerImpl> manager;
    FileTransferRecordPtr record;
    // Both references are moved out of the members before the call, so they are given up when this
    // returns and a second call finds nothing to repeat.
    manager.swap(m_manager);
    record.swap(m_record);
    if (manager) manager->retryFileTransfer(record, registered);
  }

 private:
  SAL::SmartPtr<FileTransferManagerImpl> m_manager;
  FileTransferRecordPtr m_record;
};

void FileTransferManagerImpl::onDialogEnded(SIP::MediaDialog* dialog, int32_t endReason, int32_t code,
                                            SIP::MessagePtr& message) {
  const aString callId = dialog ? dialog->getCallID() : aString();
  FileTransferRecordPtr record = getTransfer(callId);
  if (!record) {
    SAL_LOG_WARN(getLog, "%s(): Unknown session %s", "onDialogEnded", callId.c_str());
    return;
  }
  // The flag is set while retryFileTransfer reports the final failure through this method; without
  // it that 403 could start another wait.
  if (!m_retryInProgress) {
    SAL::SmartPtr<SIP::SIPClient> client;
    {
      SAL::MutexLock lock(m_refsLock);
      client = m_client;
    }
    if (client && SIP::Retry403::shouldRetry403Dialog(endReason, message, record->retry403Count())) {
      SAL_LOG_INFO(getLog, "%s(): Got 403, waiting for registration", "onDialogEnded");
      // The object holds itself through the client and its timer until it fires.
      SAL::SmartPtr<FileTransferRetry403> retry = SAL::adopt(new FileTransferRetry403(client.get(), this, record));
      retry->start();
      // Nothing is reported and the slot stays taken: for the listener the transfer is still under
      // way until the retry sends again or gives up.
      return;
    }
  }
  if (!record->isIncoming() && record->isStoreAndForward()) {
    SAL::SmartPtr<SIP::MediaDialog> other = record->getOtherDialog();
    if (!other || other.get() != dialog) {
      if (record->getState() != FileTransferSuccessful) {
        // With both dialogs open, the end of the one to the service is not the end of the
        // transfer: the direct one is put back in charge and goes on waiting.
        record->StandfwFailed();
        return;
      }
    } else {
      record->setOtherDialog(nullptr);
    }
  }
  if (SAL::SmartPtr<SAL::TimerManager> timers = getTimerManager()) timers->cancel(record->expiryTimer());
  const int32_t state = record->getState();
  if (state != FileTransferSuccessful) {
    // Reasons 1 and 3 are breaks after which part of the file may be there, our own interruption
    // and an end by the peer, so a row is kept for a resume. A cancel, a rejection or an error
    // leaves none.
    if (endReason == 1 || endReason == 3) {
      SAL_LOG_DEBUG(getLog, "%s(): End reason = %d, persisting failed ft", "onDialogEnded", endReason);
      persistFailed(record);
    } else {
      SAL_LOG_DEBUG(getLog, "%s(): End reason = %d, not persisting failed ft", "onDialogEnded", endReason);
    }
  }
  // The reason is worked out only for a transfer that has not ended yet. One that was completed or
  // aborted earlier has been reported, and just its slot is freed below.
  if (state != FileTransferSuccessful && state != FileTransferFailed) {
    int32_t reason = FailError;
    switch (endReason) {
      case 0:
        reason = FailLocalCanceled;
        break;
      case 1:
        reason = FailLocalInterrupted;
        break;
      case 2:
        // The sender gave up the direct way but left a URL, so the file is not lost: it becomes
        // deferred and the listener may fetch it. The incoming slot is freed here because this
        // path leaves before close().
        if (record->isIncoming() && record->isStoreAndForward()) {
          record->setState(FileTransferDeferred);
          if (SAL::SmartPtr<FileTransferListener> listener = listenerFor(record->getType()))
            listener->onFTDeferredAvailable(record);
          SAL::MutexLock lock(m_lock);
          for (int i = 0; i < 2; ++i)
            if (m_activeIn[i] == record) m_activeIn[i].clear();
          return;
        }
        // A cancel that comes at least kLateCancelMs after the offer is taken as the sender's
        // waiting time running out, not as a change of mind. For an outgoing file it is simply a
        // cancel.
        reason = record->isIncoming() && nowMs() - record->getStartTime() >= kLateCancelMs ? FailTimeout
                                                                                          : FailRemoteCanceled;
        break;
      case 3:
        reason = FailRemoteEnded;
        break;
      case 4:
        // 480 says that the peer cannot be reached at present, which is told apart from a refusal;
        // other codes count as rejected.
        reason = !record->isIncoming() && code == 480 ? FailNotAvailable : FailRejected;
        break;
      default:
        // 487 means that an INVITE was ended before an answer. If the service can take the file
        // and the first offer already carried a URL, it is sent again as deferred under a new
        // call-id and the transfer goes on; if that cannot be sent, it ends as a timeout.
        if (code == 487 && !record->isIncoming() && canSendDeferred(record) && !record->isStoreAndForward() &&
            record->getExternalUrl().isValid()) {
          SAL_LOG_INFO(getLog, "%s(): INVITE failed, trying to send %s as deferred", "onDialogEnded",
                       record->getSessionId().c_str());
          record->setStoreAndForward(true);
          record->setOtherDialog(nullptr);
          record->setCallId(aString());
          if (sendFileInvite(record)) return;
          reason = FailTimeout;
        } else if (code == 408 || code == 504 || code == 487) {
          reason = FailTimeout;
        } else {
          reason = FailError;
        }
        break;
    }
    // A cancel on another thread may have ended it meanwhile.
    if (record->endUnlessEnded(FileTransferFailed)) {
      record->setFailReason(reason);
      SAL_LOG_INFO(getLog, "%s(): fail reason set to %d", "onDialogEnded", reason);
      if (SAL::SmartPtr<FileTransferListener> listener = listenerFor(record->getType()))
        listener->onFTFailed(record, reason);
      setCleanupTimer();
    }
  }
  // Also reached by transfers that ended earlier, because the slot is held until the dialog is
  // over.
  close(record);
}

void FileTransferManagerImpl::onMediaUpdate(SIP::MediaDialog* dialog, SIP::MediaUpdate& update) {
  (void)update;
  // Only a pending offer with a single media line is accepted here; one that adds media is left
  // unanswered by this method.
  if (dialog && dialog->getMediaCount() == 1 && dialog->getSDPState() == SIP::MediaDialog::SDPStateActiveOfferRecvd)
    dialog->acceptPendingChange();
}

void FileTransferManagerImpl::reportProgress(const FileTransferRecordPtr& record, uint64_t bytes, uint64_t total) {
  // The count is stored at each call, while the listener hears of it once per kProgressMs and at
  // the end, so the last report always shows the full size.
  record->setProgress(bytes);
  if (record->getState() != FileTransferActive) SAL_LOG_ERROR(getLog, "%s(): Wrong FT state", "onMSRPProgress");
  const int64_t now = SAL::Time::currentTimeMs();
  if (now - record->lastReportMs() >= int64_t(kProgressMs) || bytes == total) {
    record->lastReportMs() = now;
    if (SAL::SmartPtr<FileTransferListener> listener = listenerFor(record->getType()))
      listener->onFTProgress(record, bytes);
  }
}

void FileTransferManagerImpl::onMSRPSendProgress(SIP::MSRPMediaSession* session, const aString& messageId,
                                                 uint64_t sent, uint64_t total) {
  (void)messageId;
  // A session whose record is gone is ignored, as bytes can still move after a transfer was ended
  // and cleaned up.
  if (FileTransferRecordPtr record = findBySession(session)) reportProgress(record, sent, total);
}

void FileTransferManagerImpl::onMSRPReceiveProgress(SIP::MSRPMediaSession* session, const aString& messageId,
                                                    uint64_t received, uint64_t total) {
  (void)messageId;
  if (FileTransferRecordPtr record = findBySession(session)) reportProgress(record, received, total);
}

void FileTransferManagerImpl::complete(const FileTransferRecordPtr& record, const char* function) {
  if (record->getState() != FileTransferActive) SAL_LOG_ERROR(getLog, "%s(): Wrong FT state", function);
  // A transfer already ended (cancelled or aborted while its last bytes were
  // on their way) is not reported again, and never as a success.
  int32_t previous = record->getState();
  if (!record->endUnlessEnded(FileTransferSuccessful, &previous)) return;
  // A finished file is no longer to be resumed, so its row goes as well as the entry in memory.
  // Both are done before the listener is called, so canResume already answers false inside the
  // callback.
  removePersistedFt(record->getSessionId());
  {
    // A resumed transfer that completed is no longer one to resume.
    SAL::MutexLock lock(m_lock);
    // Counted from the end, since a removal moves the later entries down. All entries of the
    // session go, because each failed attempt may have added its own record.
    for (int i = m_failedTransfers.size() - 1; i >= 0; --i)
      if (m_failedTransfers[i]->getSessionId() == record->getSessionId()) m_failedTransfers.removeAt(i);
  }
  if (SAL::SmartPtr<FileTransferListener> listener = listenerFor(record->getType())) {
    // The whole file can come before the dialog reports itself established
    // (whose late report then finds the transfer ended and says nothing):
    // the transfer is reported established here, once, before its success.
    if (previous != FileTransferActive) listener->onFTEstablished(record);
    listener->onFTSuccessful(record);
  }
  // The slot is not freed here: the dialog is still open, and its end calls close(), which starts
  // the next file.
  setCleanupTimer();
}

void FileTransferManagerImpl::onMSRPSendComplete(SIP::MSRPMediaSession* session, const aString& messageId,
                                                 const aString& fileName, uint64_t size) {
  (void)messageId, (void)fileName, (void)size;
  FileTransferRecordPtr record = findBySession(session);
  if (!record) {
    SAL_LOG_WARN(getLog, "%s(): Unknown session %s", "onMSRPSendComplete", "");
    return;
  }
  complete(record, "onMSRPSendComplete");
}

void FileTransferManagerImpl::onMSRPReceiveComplete(SIP::MSRPMediaSession* session, const aString& messageId,
                                                    const aString& text, const aString& fileName,
                                                    const aString& path) {
  (void)messageId, (void)text, (void)fileName, (void)path;
  FileTransferRecordPtr record = findBySession(session);
  if (!record) {
    SAL_LOG_WARN(getLog, "%s(): Unknown session %s", "onMSRPReceiveComplete", "");
    return;
  }
  complete(record, "onMSRPReceiveComplete");
}

void FileTransferManagerImpl::onMSRPTransferAborted(SIP::MSRPMediaSession* session, const aString& messageId,
                                                    int32_t reason) {
  (void)messageId;
  FileTransferRecordPtr record = findBySession(session);
  if (!record) {
    SAL_LOG_WARN(getLog, "%s(): Unknown session %s", "onMSRPTransferAborted", "");
    return;
  }
  // The first end wins: after a hang-up or a completion this report is dropped.
  if (!record->endUnlessEnded(FileTransferFailed)) return;
  // Reason 1 is our own abort; other values count as ended by the peer.
  const int32_t fail = reason == 1 ? FailLocalInterrupted : FailRemoteEnded;
  record->setFailReason(fail);
  SAL_LOG_INFO(getLog, "%s(): Assigned state=FileTransferFailed with reason=%d", "onMSRPTransferAborted", fail);
  // Stored before the listener is told, so it can offer the resume from inside its callback.
  persistFailed(record);
  if (SAL::SmartPtr<FileTransferListener> listener = listenerFor(record->getType())) listener->onFTFailed(record, fail);
  setCleanupTimer();
}

// Ends a transfer in whatever state it is. A reason of 0 has the method derive one from the state;
// any other value is reported as given. The result tells whether there was a dialog, so a deferred
// record without one is ended properly and still gives false.
bool FileTransferManagerImpl::hangupTransferInternal(const aString& sessionId, int32_t reason) {
  setCleanupTimer();
  FileTransferRecordPtr record = getTransfer(sessionId);
  SAL::SmartPtr<SIP::MediaDialog> dialog = record ? record->getDialog() : SAL::SmartPtr<SIP::MediaDialog>();
  if (!dialog) {
    SAL_LOG_WARN(getLog, "%s() Active MSRP dialog %s not found", "hangupTransferInternal", sessionId.c_str());
  } else {
    SAL_LOG_INFO(getLog, "%s() %s", "hangupTransferInternal", sessionId.c_str());
    SAL::SmartPtr<SIP::MSRPFileSession> session = record->getFileSession();
    const bool active = record->getState() == FileTransferActive;
    // A running transfer is stopped through its session first, and the dialog then stays connected
    // so that its end still comes in. Where there is nothing to abort, the dialog is detached and
    // hung up, and the steps below do the reporting.
    if (!(active && session && session->abort())) {
      detachDialog(dialog.get());
      dialog->hangUp(603, nullptr);
    }
  }
  if (!record) {
    SAL_LOG_WARN(getLog, "%s() File transfer record not found %s", "hangupTransferInternal", sessionId.c_str());
    return false;
  }
  if (SAL::SmartPtr<SAL::TimerManager> timers = getTimerManager()) timers->cancel(record->expiryTimer());
  // The upload is taken out of the record and aborted, while downloads stay in place and are told
  // to quit; each may be null.
  if (SAL::SmartPtr<FtHttpWork> download = record->getWork(FileTransferRecord::WorkDownload)) download->quit();
  if (SAL::SmartPtr<FtHttpWork> thumb = record->getWork(FileTransferRecord::WorkThumbnail)) thumb->quit();
  if (SAL::SmartPtr<FtHttpWork> upload = record->takeWork(FileTransferRecord::WorkUpload)) upload->abort();
  // The row goes with the flags it was stored under: an uploaded link still
  // waiting for the peer is kept with flags 5, any other deferred one with 1.
  if (record->isStoreAndForward())
    removeDeferredFt(record, record->getState() == FileTransferSuccessfulNotRecv ? 5 : 1);
  SAL::SmartPtr<FileTransferListener> listener = listenerFor(record->getType());
  int32_t previous = record->getState();
  // The row was removed before this line because its flags depend on the state, which changes
  // here. If abort() or another thread has ended the transfer already, nothing is reported again.
  if (record->endUnlessEnded(FileTransferFailed, &previous)) {
    if (reason == 0) {
      int32_t fail = 0;
      // An outgoing file not yet answered was cancelled, an incoming one not yet running was
      // declined, and a running one was interrupted. Only the last is stored for a resume, as only
      // then can bytes have moved.
      if (!record->isIncoming() && (previous == FileTransferQueued || previous == FileTransferPending)) {
        SAL_LOG_INFO(getLog, "%s(): failReason set to local canceled", "hangupTransferInternal");
        fail = FailLocalCanceled;
      } else if (record->isIncoming() && (previous == FileTransferPending || previous == FileTransferAccepting)) {
        SAL_LOG_INFO(getLog, "%s(): failReason set to local declined", "hangupTransferInternal");
        fail = FailLocalDeclined;
      } else if (previous == FileTransferActive) {
        SAL_LOG_INFO(getLog, "%s(): failReason set to local interrupted", "hangupTransferInternal");
        fail = FailLocalInterrupted;
        persistFailed(record);
      }
      // In the other states, such as a deferred file, no reason fits and the transfer ends without
      // a call to the listener.
      if (fail != 0) {
        record->setFailReason(fail);
        if (listener) listener->onFTFailed(record, fail);
      }
    } else {
      record->setFailReason(reason);
      if (listener) listener->onFTFailed(record, reason);
    }
  }
  if (freeSlots(record)) startNextQueued(record->getType());
  startNextQueued(record->getType());
  return bool(dialog);
}

void FileTransferManagerImpl::rejectTransfer(const aString& sessionId) { hangupTransfer(sessionId); }

void FileTransferManagerImpl::hangupTransfer(const aString& sessionId) { hangupTransferInternal(sessionId, 0); }

void FileTransferManagerImpl::retryFileTransfer(const FileTransferRecordPtr& record, bool registered) {
  if (!record) {
    SAL_LOG_ERROR(getLog, "%s(): record not set", "retryFileTransfer");
    return;
  }
  // After a new registration the same record is offered again. Otherwise the held-back end is
  // reported now: reason 5 with code 403 reaches the default branch of onDialogEnded, which gives
  // FailError, stores no row and frees the slot.
  if (registered) {
    sendFileInvite(record);
    return;
  }
  // The flag covers just the call below, which would otherwise see the 403 and wait once more.
  m_retryInProgress = true;
  SAL::SmartPtr<SIP::MediaDialog> dialog = record->getDialog();
  SIP::MessagePtr none(nullptr);
  onDialogEnded(dialog.get(), 5, 403, none);
  m_retryInProgress = false;
}

// Three timers arrive here and are told apart by name: the two cleanups concern the whole manager,
// EXPIRY a single record. For a direct offer EXPIRY means that the peer has not answered in time,
// for a deferred file that its link has run out.
void FileTransferManagerImpl::onTimer(uint64_t timerId, void* arg, const aString& timerName) {
  (void)timerId;
  if (timerName == "ftCleanup") {
    doCleanup();
    return;
  }
  if (timerName == "CLEANUP_FT_HTTP") {
    doFtHttpCleanup();
    return;
  }
  if (timerName != "EXPIRY" || !arg) return;
  FileTransferRecordPtr record;
  {
    SAL::MutexLock lock(m_lock);
    for (auto pos = m_records.getHeadPosition(); pos;) {
      const FileTransferRecordPtr& candidate = m_records.getNext(pos);
      // arg is compared and not followed, since the record may be gone by the time the timer
      // fires. A match gives a strong reference that keeps it for the rest of the method.
      if (candidate.get() == static_cast<FileTransferRecord*>(arg)) record = candidate;
    }
  }
  if (!record) return;
  // A link valid longer than one step of the timer is waited for in steps.
  if (record->isStoreAndForward() && record->getExpiry() > nowMs()) {
    armExpiryTimer(record);
    return;
  }
  if (!record->isStoreAndForward() && !record->getWork(FileTransferRecord::WorkUpload)) {
    SAL::SmartPtr<SIP::MediaDialog> dialog = record->getDialog();
    // Still waiting for an answer to the direct INVITE: it stays open as the other dialog while
    // the file is offered to the service as well, and the first to be established wins in
    // cancelAndSwap. The call-id is cleared so that the second INVITE gets its own.
    if (dialog && !record->isIncoming() && dialog->getSDPState() == SIP::MediaDialog::SDPStateOfferSent &&
        canSendDeferred(record)) {
      record->setOtherDialog(dialog.get());
      record->setStoreAndForward(true);
      record->setCallId(aString());
      if (!sendFileInvite(record)) {
        // The second offer could not be sent, so the record goes back to the direct dialog and its
        // call-id; without that its answer would find no record.
        record->setOtherDialog(nullptr);
        record->setStoreAndForward(false);
        record->setCallId(dialog->getCallID());
      }
    } else {
      SAL_LOG_INFO(getLog, "%s(): Internal error - file transfer is in the wrong mode", "onTimer");
    }
    return;
  }
  if (!record->isIncoming()) {
    // While the client is not registered the end of an outgoing link is put off.
    // onClientStateChange sees the flag and arms the HTTP cleanup timer once the registration is
    // back.
    if (hasClient() && clientState() != kClientRegistered) {
      SAL_LOG_INFO(getLog, "%s(): Not in STATE_REGISTERED, will defer FT-HTTP cleanup", "onTimer");
      m_ftHttpCleanupPending = true;
      return;
    }
    SAL_LOG_DEBUG(getLog, "%s(): remote hasn't downloaded the FT-HTTP and it has expired", "onTimer");
  } else {
    SAL_LOG_DEBUG(getLog, "%s(): we haven't downloaded the FT-HTTP and it has expired", "onTimer");
    // A download of the link still running stops here: the transfer ends
    // once, as expired, and the download reports no end of its own. One
    // that completed first keeps its success.
    if (SAL::SmartPtr<FtHttpWork> download = record->getWork(FileTransferRecord::WorkDownload)) {
      // A download can complete at any moment, so success is asked for before the state is changed
      // and again after quit(), which may have let the last step finish.
      if (record->getState() == FileTransferSuccessful) return;
      record->setState(FileTransferFailed);
      download->quit();
      if (record->getState() == FileTransferSuccessful) return;
    }
  }
  record->setFailReason(FailTimeout);
  record->setState(FileTransferFailed);
  SAL_LOG_INFO(getLog, "%s(): fail reason set to %d", "onTimer", int(FailTimeout));
  if (SAL::SmartPtr<FileTransferListener> listener = listenerFor(record->getType()))
    listener->onFTFailed(record, FailTimeout);
  // The numbers must be those of storeDeferredFt: an incoming file is kept with 1, an uploaded one
  // the peer did not fetch with 5.
  removeDeferredFt(record, record->isIncoming() ? 1 : 5);
  setCleanupTimer();
}

void FileTransferManagerImpl::onClientStateChange(int32_t oldState, int32_t newState) {
  SAL_LOG_DEBUG(getLog, "%s(): state %d => %d", "onClientStateChange", oldState, newState);
  SAL::SmartPtr<SAL::TimerManager> timers = getTimerManager();
  if (m_ftHttpCleanupPending) {
    // Armed only on the step into the registered state, and once. The cleanup is not run from this
    // callback but after kCleanupMs.
    if (timers && !m_ftHttpCleanupTimer.isArmed() && newState == kClientRegistered && oldState != kClientRegistered)
      timers->setTimer(kCleanupMs, this, nullptr, m_ftHttpCleanupTimer);
  } else if (timers && m_ftHttpCleanupTimer.isArmed() && newState != kClientRegistered) {
    timers->cancel(m_ftHttpCleanupTimer);
  }
  // The records are copied under the lock and worked through outside it.
  SAL::List<FileTransferRecordPtr> records;
  {
    SAL::MutexLock lock(m_lock);
    records.addTail(m_records);
  }
  // The registration is lost, so running HTTP work cannot go on. Downloads and thumbnails are told
  // to quit and uploads to abort; the records themselves stay.
  if (oldState == kClientRegistered && newState < kClientRegistered) {
    SAL_LOG_INFO(getLog, "%s(): Aborting %d records", "onClientStateChange", records.size());
    for (const FileTransferRecordPtr& record : records) {
      if (SAL::SmartPtr<FtHttpWork> download = record->getWork(FileTransferRecord::WorkDownload)) download->quit();
      if (SAL::SmartPtr<FtHttpWork> thumb = record->getWork(FileTransferRecord::WorkThumbnail)) thumb->quit();
      if (SAL::SmartPtr<FtHttpWork> upload = record->getWork(FileTransferRecord::WorkUpload)) upload->abort();
    }
  }
  while (records.size() != 0) {
    // Each record then hears the new state, after the aborts above, and passes it to an upload it
    // still has.
    const FileTransferRecordPtr record = records.removeHead();
    if (record) record->onClientState(newState);
  }
}

void FileTransferManagerImpl::onMediaSessionEvent(const SIP::MediaSessionEvent& event) {
  // The end of a circuit-switched call ends the active image shares with
  // that party.
  if (event.kind != SIP::MEDIA_EVENT_CS_STOPPED) return;
  const int slot = queueClass(FileTransferTypeImageShare);
  if (slot < 0) return;
  aString in, out;
  {
    SAL::MutexLock lock(m_lock);
    auto matches = [&](const FileTransferRecordPtr& record) {
      if (!record) return false;
      if (record->getRemoteUri().matches(event.remoteUri)) return true;
      SAL::SmartPtr<SIP::MediaDialog> dialog = record->getDialog();
      return dialog && dialog->getRemoteUri().matches(event.remoteUri);
    };
    // The type is checked as well because with one shared queue the slot can hold an ordinary
    // file, which must go on when the call ends. The party is compared with the record and,
    // failing that, with its dialog, whose address may have another form.
    if (m_activeIn[slot] && m_activeIn[slot]->getType() == FileTransferTypeImageShare && matches(m_activeIn[slot]))
      in = m_activeIn[slot]->getCallId();
    if (m_activeOut[slot] && m_activeOut[slot]->getType() == FileTransferTypeImageShare && matches(m_activeOut[slot]))
      out = m_activeOut[slot]->getCallId();
  }
  SAL_LOG_INFO(getLog, "%s(): CS call ended, stopping IS (in '%s', out '%s')", "onMediaSessionEvent", in.c_str(),
               out.c_str());
  // Only the call-ids were taken under m_lock; the hang-ups run outside it, as they call dialogs
  // and listeners. A share that ended meanwhile is met by the checks in hangupTransferInternal.
  if (!in.isEmpty()) hangupTransfer(in);
  if (!out.isEmpty()) hangupTransfer(out);
}

}  // namespace RCS
