// The MSRP file session: file attributes of the offer and answer, sending a
// file in chunks, storing a received one, resume and abort.
#include "Enablers/MSRP/MSRPFileSession.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <map>
#include <string>

#include "Enablers/MSRP/MSRPDialogManager.h"
#include "Enablers/MSRP/MSRPMediaDialog.h"
#include "Platform/DataRoot.h"
#include "Enablers/MSRP/MSRPLog.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/OS/Time.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SAL/Utils/Digest.h"
#include "SAL/Utils/Parameters.h"
#include "SAL/Utils/StringUtils.h"
#include "SIP/Types/Multipart.h"
#include "SIP/UA/MediaSessions/MediaDialog.h"
#include "SIP/UA/MediaSessions/MediaSessionTracker.h"

SAL_LOG_CHANNEL(getLog, "sip.media.msrp.file")

#define MSRP_FILE_LOG(level, ...) MSRP_LOG(getLog, level, __VA_ARGS__)

namespace SIP {

namespace {

const char kRenderFeatureTag[] =
    ";+g.3gpp.cs-voice;+g.3gpp.iari-ref=\"urn%3Aurn-7%3A3gpp-application.ims.iari.gsma-is\"";
const char kHexDigits[] = "0123456789abcdef";

aString randomHex(int count) {
  std::string buffer(size_t(count) + 1, '\0');
  SAL::randomString(buffer.data(), count, kHexDigits, 16);
  return aString(buffer.c_str());
}

// 40 hexadecimal digits (or pairs already) as upper-case pairs joined by ":".
aString hashPairs(const aString& hex) {
  aString plain(hex);
  plain.remove(':');
  plain.makeUpper();
  aString out;
  for (int i = 0; i < plain.getLength(); i += 2) {
    if (i) out += ":";
    out += plain.mid(i, 2);
  }
  return out;
}

// The file name as the file-selector carries it (RFC 5547 section 10): a
// double quote, a percent sign and the line-break bytes are percent-encoded,
// every other byte goes as it is.
aString encodeSelectorName(const aString& name) {
  static const char kUpperHex[] = "0123456789ABCDEF";
  aString out;
  for (const char* p = name.c_str(); *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '%' || c == '\r' || c == '\n') {
      const char escaped[4] = {'%', kUpperHex[c >> 4], kUpperHex[c & 15], '\0'};
      out += escaped;
    } else {
      out.append(*p);
    }
  }
  return out;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The name a file-selector carries, its "%" HEXDIG HEXDIG read back to the
// byte; a "%" without two hex digits (a sender that wrote it raw) and one
// that would give a NUL byte stay as they are.
aString decodeSelectorName(const aString& text) {
  aString out;
  for (const char* p = text.c_str(); *p; ++p) {
    const int high = *p == '%' ? hexDigit(p[1]) : -1;
    const int low = high >= 0 ? hexDigit(p[2]) : -1;
    if (low >= 0 && (high | low) != 0) {
      out.append(static_cast<char>(high * 16 + low));
      p += 2;
    } else {
      out.append(*p);
    }
  }
  return out;
}

}  // namespace

void MSRPFileSession::create(SAL::SmartPtr<MSRPFileSession>& out, MediaDialog* dialog, int32_t offerArgument,
                             int32_t mediaIndex, const Parameters& parameters) {
  new MSRPFileSession(out, dialog, mediaIndex, parameters);
  out->generateOffer(offerArgument);
}

MSRPFileSession::MSRPFileSession(SAL::SmartPtr<MSRPFileSession>& out, MediaDialog* dialog, int32_t mediaIndex,
                                 const Parameters& parameters)
    : MSRPFileSession(dialog, mediaIndex, parameters) {
  out.attach(this);
}

MSRPFileSession::MSRPFileSession(MediaDialog* dialog, int32_t mediaIndex, const Parameters& parameters)
    : MSRPChunkedSession(dialog, mediaIndex, &getLog, "MSRPFileSession", "file") {
  const auto* file = parameters.findNode(aString("file"));
  const auto* type = parameters.findNode(aString("file/type"));
  const auto* disposition = parameters.findNode(aString("disposition"));
  if (file) {
    SAL::MutexLock lock(m_filePathLock);
    m_filePath = file->value;
  }
  if (type) m_fileType = type->value;
  if (disposition) m_disposition = disposition->value;
  m_localAcceptTypes.removeAll();
  m_localAcceptTypes.addTail(ContentType("*"));
  MSRP_FILE_LOG(SAL::LOG_INFO, "%s() - media timeout %d",
                SAL::ConfigurationStore::getInt("MSRP.FileTransferTimeout", 60) * 1000);
}

MSRPFileSession::~MSRPFileSession() = default;

aString MSRPFileSession::filePath() const {
  SAL::MutexLock lock(m_filePathLock);
  return m_filePath;
}

aString MSRPFileSession::getDestFile() const {
  SAL::MutexLock lock(m_filePathLock);
  return m_destFile;
}

aString MSRPFileSession::getFilePath() {
  if (!receives()) {
    aString path = filePath();
    if (!path.isEmpty()) return path;
  }
  return getDestFile();
}

aString MSRPFileSession::getFileContentType() {
  if (!m_fileType.isEmpty()) return m_fileType;
  return aString(MultipartMessage::getContentTypeForFile(m_fileName.c_str()));
}

// ---- feature tags --------------------------------------------------------------------------

aString MSRPFileSession::getAcceptContact() {
  if (!m_acceptContact.isEmpty()) return m_acceptContact;
  aString disposition;
  if (copyLocalSDPOffer().getAttribute("file-disposition", disposition) && disposition == "render")
    return aString("*") + kRenderFeatureTag + ";explicit";
  return aString("*;+g.oma.sip-im");
}

aString MSRPFileSession::getContactFeatureTag(bool useRemote) {
  aString disposition;
  const SDPMediaDescription media = useRemote ? m_RemoteSDPOffer : copyLocalSDPOffer();
  if (media.getAttribute("file-disposition", disposition) && disposition == "render")
    return aString(kRenderFeatureTag);
  return aString(";+g.oma.sip-im");
}

// ---- file-selector and file-range -----------------------------------------------------------

aString MSRPFileSession::buildFileSelector() {
  const aString path = filePath();
  if (!m_fileType.isEmpty())
    m_contentType = m_fileType;
  else if (!path.isEmpty())
    m_contentType = MultipartMessage::getContentTypeForFile(path.c_str());
  const aString type = m_contentType.isEmpty() ? aString("*") : m_contentType;
  if (!path.isEmpty()) m_fileName = SAL::File::getFileName(path.c_str());
  if (!(m_bResume && !m_LocalSDPActive.isSendOnly()) && !path.isEmpty()) {
    int64_t size = 0;
    if (SAL::File::getSize(path.c_str(), size) && size >= 0) m_nFileSize = uint64_t(size);
    if (getLog(SAL::LOG_DEBUG)) SAL::logTimed(getLog, SAL::LOG_DEBUG, "File size is %" PRIu64 " bytes", m_nFileSize.load());
  }
  aString value = aString("name:\"") + encodeSelectorName(m_fileName) + "\" type:" + type;
  if (!(m_LocalSDPActive.isRecvOnly() && m_nFileSize == 0)) {
    char size[32];
    snprintf(size, sizeof size, " size:%" PRIu64, m_nFileSize.load());
    value += size;
  }
  if (!m_localHash.isEmpty()) value += aString(" hash:sha-1:") + m_localHash;
  return value;
}

void MSRPFileSession::writeFileSelector(SDPMediaDescription& media) {
  media.removeAttribute("file-selector");
  media.addAttribute("file-selector", buildFileSelector().c_str());
}

int32_t MSRPFileSession::parseFileSelector(const SDPMediaDescription& media, aString& selector) {
  if (!media.getAttribute("file-selector", selector)) {
    MSRP_FILE_LOG(SAL::LOG_WARN, "%s: Missing file-selector attribute");
    return MEDIA_OFFER_ADD_NOT_ACCEPTABLE;
  }
  SAL::ParameterMap parameters;
  SAL::parseParameters(selector, parameters, ":", " ", '"', true);
  const auto* name = parameters.findNode("name");
  if (!name) {
    MSRP_FILE_LOG(SAL::LOG_WARN, "%s: Missing 'name' parameter in file-selector");
    return MEDIA_OFFER_ADD_NOT_ACCEPTABLE;
  }
  m_fileName = decodeSelectorName(name->value);
  m_fileName.trimLeft(' ');
  if (const auto* type = parameters.findNode("type")) m_fileType = type->value;
  if (!readSelectorSize(parameters, media)) return MEDIA_OFFER_ADD_NOT_ACCEPTABLE;
  aString separate;
  if (const auto* hash = parameters.findNode("hash")) {
    const int colon = hash->value.find(':');
    if (colon < 0) {
      m_remoteHash = aString();
    } else if (hash->value.left(colon).compareNoCase("SHA-1") != 0) {
      MSRP_FILE_LOG(SAL::LOG_WARN, "%s(): Hash algorithm '%s' is not supported", hash->value.left(colon).c_str());
      m_remoteHash = aString();
    } else {
      m_remoteHash = hash->value.mid(colon + 1);
      m_remoteHash.makeUpper();
    }
  } else if (media.getAttribute("hash", separate)) {
    m_remoteHash = hashPairs(separate);
  }
  return MEDIA_OFFER_ADD_ACCEPTABLE;
}

int32_t MSRPFileSession::parseFileRange(const SDPMediaDescription& media) {
  aString range;
  if (!media.getAttribute("file-range", range)) return 1;
  const int dash = range.find('-');
  uint64_t start = 0;
  if (dash < 1 || !readUnsigned64(range.left(dash), start)) {
    MSRP_FILE_LOG(SAL::LOG_WARN, "%s(): Unable to parse file-range '%s'", range.c_str());
    return 0;
  }
  if (start <= 1) return 1;
  uint64_t offset = start - 1;
  MSRP_FILE_LOG(SAL::LOG_INFO, "%s(): Remote is requesting to resume from byte %" PRIu64, offset);
  const int32_t state = getDialogSDPState();
  if (state == MediaDialog::SDPStateActive) {
    if (m_localHash.isEmpty() || m_localHash != m_remoteHash) {
      MSRP_FILE_LOG(SAL::LOG_WARN, "%s(): Wrong file hash in 200 OK: expected '%s' got '%s'", m_localHash.c_str(),
                    m_remoteHash.c_str());
      hangUp(400, "Wrong file hash in 200 OK");
      return 0;
    }
  } else if (state == MediaDialog::SDPStateOfferRecvd) {
    if (m_remoteHash.isEmpty()) return 1;
    // A pull request names the first byte it lacks: the file resumes from
    // start - 1 (RFC 5547 section 8).
  } else {
    return 1;
  }
  setResumeFrom(offset);
  return 1;
}

void MSRPFileSession::setResumeFrom(uint64_t offset) {
  MSRP_FILE_LOG(SAL::LOG_INFO, "%s(): Setting resumeFrom to %" PRIu64, offset);
  m_bResume = true;
  m_nResumeFrom = offset;
}

// ---- offer and answer ---------------------------------------------------------------------------

int32_t MSRPFileSession::generateOffer(int32_t option) {
  MSRP_FILE_LOG(SAL::LOG_INFO, "%s()");
  const aString path = filePath();
  SAL::MutexLock lock(m_sdpLock);
  if (m_nState != STATE_REMOVED && !path.isEmpty() &&
      SAL::ConfigurationStore::getInt("MSRP.File.SetAcceptTypesToMimeType", 1) != 0 &&
      m_localAcceptTypes.size() == 1 && m_localAcceptTypes.getHead().getText() == "*") {
    const aString type =
        m_fileType.isEmpty() ? aString(MultipartMessage::getContentTypeForFile(path.c_str())) : m_fileType;
    m_localAcceptTypes.removeAll();
    m_localAcceptTypes.addTail(ContentType(type.c_str()));
    MSRP_FILE_LOG(SAL::LOG_INFO, "%s(): Accept-types will be set to '%s'", type.c_str());
  }
  if (!MSRPMediaSession::generateOffer(option)) return false;
  if (m_nState != STATE_REMOVED) {
    m_LocalSDPOffer.setDirection(SDP_DIRECTION_SENDONLY);
    if (!path.isEmpty()) {
      writeFileSelector(m_LocalSDPOffer);
      m_fileTransferId = aString("MSRP") + randomHex(16);
      m_LocalSDPOffer.removeAttribute("file-transfer-id");
      m_LocalSDPOffer.addAttribute("file-transfer-id", m_fileTransferId.c_str());
    }
    if (!attachTransport(m_LocalSDPOffer)) return false;
  }
  m_LocalSDPOffer.removeAttribute("file-disposition");
  m_LocalSDPOffer.addAttribute("file-disposition", m_disposition.isEmpty() ? "attachment" : m_disposition.c_str());
  return true;
}

int32_t MSRPFileSession::handleOffer(const SDPMediaDescription& offer) {
  SAL::MutexLock lock(m_sdpLock);
  int32_t result = 0;
  if (!answerDirection(offer, result)) return result;
  aString selector;
  const int32_t parsed = parseFileSelector(offer, selector);
  if (parsed == MEDIA_OFFER_ADD_ACCEPTABLE) {
    m_LocalSDPAnswer.removeAttribute("file-selector");
    m_LocalSDPAnswer.addAttribute("file-selector", selector.c_str());
    parseFileRange(offer);
    aString id;
    if (offer.getAttribute("file-transfer-id", id)) {
      m_fileTransferId = id;
      m_LocalSDPAnswer.removeAttribute("file-transfer-id");
      m_LocalSDPAnswer.addAttribute("file-transfer-id", id.c_str());
    }
  }
  return parsed;
}

int32_t MSRPFileSession::readFileSelector(const SDPMediaDescription& media) {
  aString selector;
  return parseFileSelector(media, selector);
}

bool MSRPFileSession::handleAnswer(const SDPMediaDescription& answer) {
  if (!MSRPChunkedSession::handleAnswer(answer)) return false;
  if (answer.isRecvOnly()) {
    // The hash the peer returns with a file-range.
    aString selector;
    if (answer.getAttribute("file-selector", selector)) parseFileSelector(answer, selector);
    parseFileRange(answer);
  }
  return true;
}

// ---- the enabler's operations ----------------------------------------------------------------

bool MSRPFileSession::setDestFile(const char* path) {
  if (!path) {
    MSRP_FILE_LOG(SAL::LOG_ERROR, "%s(): Dest file is null");
    return false;
  }
  {
    SAL::MutexLock lock(m_filePathLock);
    m_destFile = path;
  }
  if (getDialogSDPState() == MediaDialog::SDPStateOfferRecvd && copyLocalSDPAnswer().isSendOnly())
    MSRP_FILE_LOG(SAL::LOG_ERROR, "%s(): Called for a sendonly file");
  aString folder = SAL::File::getDirectory(path);
  if (folder.isEmpty()) folder = ".";
  const int64_t space = SAL::File::getFreeSpace(folder.c_str());
  if (space < 0 || uint64_t(space) < m_nFileSize) {
    MSRP_FILE_LOG(SAL::LOG_WARN,
                  "%s(): Can't receive %" PRIu64 " byte file due to disk space limitation. Available disk space: %" PRId64,
                  m_nFileSize.load(), space);
    return false;
  }
  return true;
}

bool MSRPFileSession::setPullFile(const char* path) {
  const int32_t state = getDialogSDPState();
  if (state != MediaDialog::SDPStateOfferRecvd) MSRP_FILE_LOG(SAL::LOG_ERROR, "%s(): Wrong SDP state '%d'", state);
  if (!path) {
    MSRP_FILE_LOG(SAL::LOG_ERROR, "%s(): Dest file is null");
    return false;
  }
  {
    SAL::MutexLock lock(m_filePathLock);
    m_filePath = path;
  }
  int64_t size = 0;
  if (!SAL::File::getSize(path, size) || size < 0) {
    MSRP_FILE_LOG(SAL::LOG_ERROR, "%s(): Unable to get size of file '%s'", path);
    return false;
  }
  m_nFileSize = uint64_t(size);
  SAL::MutexLock lock(m_sdpLock);
  writeFileSelector(m_LocalSDPAnswer);
  return true;
}

bool MSRPFileSession::setResume(uint64_t offset, uint64_t size) {
  SAL::SmartPtr<MediaDialog> dialog = getMediaDialog();
  const int32_t state = getDialogSDPState();
  if (dialog && state != MediaDialog::SDPStateNone && state != MediaDialog::SDPStateOfferRecvd) {
    MSRP_FILE_LOG(SAL::LOG_ERROR, "%s(): Wrong sdp state %d", state);
    return false;
  }
  MSRP_FILE_LOG(SAL::LOG_INFO, "%s(): resume=%d, range %" PRIu64 "-%" PRIu64, 1, offset, size);
  m_nFileSize = size;
  if (offset == 0) return true;
  m_bResume = true;
  m_nResumeFrom = offset;
  char range[64];
  snprintf(range, sizeof range, "%" PRIu64 "-%" PRIu64, offset + 1, size);
  SAL::MutexLock lock(m_sdpLock);
  m_LocalSDPOffer.removeAttribute("file-range");
  if (state == MediaDialog::SDPStateOfferRecvd) {
    m_LocalSDPAnswer.removeAttribute("file-range");
    m_LocalSDPAnswer.addAttribute("file-range", range);
  } else {
    if (!m_LocalSDPOffer.isRecvOnly()) MSRP_FILE_LOG(SAL::LOG_ERROR, "%s(): assertion m_LocalSDPOffer.isRecvOnly()");
    m_LocalSDPOffer.addAttribute("file-range", range);
  }
  writeFileSelector(m_LocalSDPOffer);
  return true;
}

void MSRPFileSession::setLocalFileHash(const char* hash) {
  m_localHash = hash ? hash : "";
  SAL::MutexLock lock(m_sdpLock);
  writeFileSelector(m_LocalSDPOffer);
  if (SAL::ConfigurationStore::getInt("MSRP.HashAttribute", 0) != 0) {
    m_LocalSDPOffer.removeAttribute("hash");
    if (!m_localHash.isEmpty()) {
      aString plain(m_localHash);
      plain.remove(':');
      plain.makeLower();
      m_LocalSDPOffer.addAttribute("hash", plain.c_str());
    }
  }
}

void MSRPFileSession::setFileTransferId(const char* id) {
  m_fileTransferId = id ? id : "";
  if (filePath().isEmpty()) return;
  SAL::MutexLock lock(m_sdpLock);
  m_LocalSDPOffer.removeAttribute("file-transfer-id");
  m_LocalSDPOffer.addAttribute("file-transfer-id", m_fileTransferId.c_str());
}

bool MSRPFileSession::getRemoteFileHash(aString& hash, aString& algorithm) const {
  hash = m_remoteHash;
  algorithm = "sha-1";
  return !hash.isEmpty();
}

bool MSRPFileSession::getLocalFileHash(aString& hash, aString& algorithm) const {
  hash = m_localHash;
  algorithm = "sha-1";
  return !hash.isEmpty();
}

aString MSRPFileSession::computeFileHash(const char* path) {
  aString hex;
  if (!path || !SAL::SHA1::fileHexDigest(path, hex)) return aString();
  return hashPairs(hex);
}

// ---- start, connection and end -------------------------------------------------------------------

bool MSRPFileSession::openDestFile() {
  // Opened once only: by the first chunk, which may come before the ACK
  // that starts the media, or by the start; a file received whole and
  // closed is never opened (and emptied) again.
  if (m_bDestOpened) return m_hDestFile.isOpen() || m_bReceiveDone;
  // One copy of the path: the application may read or set it meanwhile.
  aString dest = getDestFile();
  if (dest.isEmpty()) {
    MSRP_FILE_LOG(SAL::LOG_WARN, "%s(): No dest file is set - trying temp folder");
    if (m_bResume && m_nResumeFrom != 0) {
      MSRP_FILE_LOG(SAL::LOG_ERROR, "%s(): Cannot resume a file if dest path is not set, hanging up");
      hangUp(500, nullptr);
      return false;
    }
    // The peer's name, reduced to a plain name, created new: an existing
    // file or link of that name is never opened.
    std::string name = Platform::plainName(std::string_view(m_fileName.c_str(), size_t(m_fileName.getLength())));
    if (name.empty()) name = "file";
    const std::string folder = SAL::File::getAppTempFolderUTF8().c_str();
    for (int n = 0; n < 10000; ++n) {
      std::string candidate = n ? std::to_string(n) + "-" + name : name;
      if (candidate.size() > kMaxStoredNameLength) candidate.resize(kMaxStoredNameLength);
      const std::string path = folder + candidate;
      bool opened;
      {
        SAL::MutexLock lock(m_fileLock);
        opened = m_hDestFile.open(path.c_str(), SAL::File::ACCESS_WRITE | SAL::File::CREATE_NEW);
      }
      if (opened) {
        dest = path.c_str();
        SAL::MutexLock lock(m_filePathLock);
        m_destFile = dest;
        break;
      }
      if (errno != EEXIST) break;
    }
  } else if (!m_bResume) {
    SAL::MutexLock lock(m_fileLock);
    m_hDestFile.open(dest.c_str(), SAL::File::MODE_WRITE_CREATE);
  }
  if (m_bResume && !dest.isEmpty() && !m_hDestFile.isOpen()) {
    MSRP_FILE_LOG(SAL::LOG_INFO, "%s(): Opening dest file in append mode for file resume '%s'", dest.c_str());
    SAL::MutexLock lock(m_fileLock);
    if (m_hDestFile.open(dest.c_str(), SAL::File::ACCESS_WRITE)) {
      int64_t size = -1;
      if (!m_hDestFile.getSize(size) || size < 0 || uint64_t(size) != m_nResumeFrom) {
        MSRP_FILE_LOG(SAL::LOG_ERROR, "%s(): Should resume receive from %" PRIu64 " but file is %" PRId64 " bytes",
                      m_nResumeFrom, size);
        m_hDestFile.close();
      } else if (!m_hDestFile.seek(int64_t(m_nResumeFrom))) {
        MSRP_FILE_LOG(SAL::LOG_WARN, "%s(): Unable to seek to offset %" PRIu64 " for file resume receive",
                      m_nResumeFrom);
        m_hDestFile.close();
      } else {
        m_nBytesTransferred = m_nResumeFrom;
        if (m_nResumeFrom > 0) coverReceived(0, m_nResumeFrom);
        MSRP_FILE_LOG(SAL::LOG_INFO, "%s(): Bytes progress initialized to %" PRIu64, m_nBytesTransferred.load());
      }
    }
  }
  if (!m_hDestFile.isOpen()) {
    MSRP_FILE_LOG(SAL::LOG_WARN, "%s(): Unable to open dest file '%s'", dest.c_str());
    hangUp(486, nullptr);
    return false;
  }
  MSRP_FILE_LOG(SAL::LOG_INFO, "%s(): Opened dest file '%s'", dest.c_str());
  m_bDestOpened = true;
  return true;
}

bool MSRPFileSession::prepareMedia() { return !receives() || openDestFile(); }

bool MSRPFileSession::beginTransfer(bool& sending) {
  const aString path = filePath();
  sending = !path.isEmpty() && m_LocalSDPActive.isSendOnly();
  if (sending) {
    SAL::MutexLock lock(m_fileLock);
    if (!m_hSourceFile.open(path.c_str(), SAL::File::MODE_READ_EXISTING)) {
      lock.unlock();
      MSRP_FILE_LOG(SAL::LOG_WARN, "%s(): Unable to open file %s", path.c_str());
      hangUp(486, nullptr);
      return false;
    }
    MSRP_FILE_LOG(SAL::LOG_DEBUG, "%s(): Opened %s for reading, resume=%d, from %" PRIu64, path.c_str(),
                  int(m_bResume), m_nResumeFrom);
    int64_t size = 0;
    if (m_hSourceFile.getSize(size) && size >= 0)
      m_nFileSize = uint64_t(size);
    else
      MSRP_FILE_LOG(SAL::LOG_ERROR, "%s(): assertion m_hSourceFile.getSize(m_nFileSize)");
    m_nBytesTransferred = 0;
    if (m_bResume) {
      if (m_nResumeFrom > m_nFileSize) {
        MSRP_FILE_LOG(SAL::LOG_WARN, "%s(): Should resume send from %" PRIu64 " but file is %" PRIu64 " bytes",
                      m_nResumeFrom, m_nFileSize.load());
        m_hSourceFile.close();
        lock.unlock();
        hangUp(486, nullptr);
        return false;
      }
      if (!m_hSourceFile.seek(int64_t(m_nResumeFrom))) {
        MSRP_FILE_LOG(SAL::LOG_WARN, "%s(): Unable to seek to offset %" PRIu64 " for file resume send", m_nResumeFrom);
        m_hSourceFile.close();
        lock.unlock();
        hangUp(486, nullptr);
        return false;
      }
      m_nBytesTransferred = m_nResumeFrom;
      MSRP_FILE_LOG(SAL::LOG_INFO, "%s(): Bytes progress initialized to %" PRIu64, m_nBytesTransferred.load());
    }
  }
  return true;
}

void MSRPFileSession::closeDestFile() {
  SAL::MutexLock lock(m_fileLock);
  m_hDestFile.close();
}

void MSRPFileSession::closeFiles() {
  // Waits for a chunk that is writing or reading: its descriptor is not
  // closed (and given to another file) under it.
  SAL::MutexLock lock(m_fileLock);
  m_hSourceFile.close();
  m_hDestFile.close();
}

void MSRPFileSession::teardownMedia() {
  MSRPChunkedSession::teardownMedia();
  closeFiles();
}

void MSRPFileSession::quit() {
  MSRPChunkedSession::quit();
  closeFiles();
}

// ---- sending ---------------------------------------------------------------------------------------

aString MSRPFileSession::chunkContentType() {
  return m_contentType.isEmpty() ? aString("application/octet-stream") : m_contentType;
}

bool MSRPFileSession::readChunk(uint64_t from, uint64_t length, aString& body) {
  std::string buffer(size_t(length), '\0');
  uint64_t got = 0;
  {
    SAL::MutexLock lock(m_fileLock);
    while (got < length) {
      const int n = m_hSourceFile.read(buffer.data() + got, int(length - got));
      if (n <= 0) break;
      got += uint64_t(n);
    }
    if (got < length || from + length >= m_nFileSize) m_hSourceFile.close();
  }
  if (got < length) {
    // The file shrank under us (or was closed): what remains cannot be sent
    // as offered.
    MSRP_FILE_LOG(SAL::LOG_WARN, "%s(): Source file ended at %" PRIu64 " of %" PRIu64, from + got, m_nFileSize.load());
    hangUp(500, "Source file shorter than offered");
    return false;
  }
  body = aString(buffer.data(), int(length));
  return true;
}

void MSRPFileSession::removeCompletedMedia(MediaDialog* dialog) {
  SAL::SmartPtr<MSRPMediaSessionTransport> transport = getTransport();
  // Without reports the transfer is complete when its last byte is sent,
  // and nothing tells that the peer has read it: the media goes after the
  // same delay.
  if (transport && (transport->getRelayPath().isValid() || reportsMode() == 0)) {
    removeMediaDelayed();
    return;
  }
  MSRPChunkedSession::removeCompletedMedia(dialog);
}

void MSRPFileSession::onWriteReady() {
  if (filePath().isEmpty()) return;
  MSRPChunkedSession::onWriteReady();
}

// ---- arriving messages ----------------------------------------------------------------------------

void MSRPFileSession::receiveChunk(MSRPMessage& message, MSRPMediaSessionTransport* transport,
                                   MSRPHandler* events) {
  m_lastReceiveTime = SAL::Time::currentTimeMs();
  const MSRPByteRange& range = message.getByteRange();
  const aString& body = message.getBody();
  const uint64_t length = uint64_t(body.getLength());
  const int32_t failureReport = message.getFailureReport();
  const bool complete = message.getContinuationFlag() == MSRPMessage::MSRP_FLAG_COMPLETE;
  const bool knownTotal = range.total != MSRPByteRange::kUnknown;
  if (range.total == 0 || body.isEmpty()) {
    if (transport && failureReport == MSRPMessage::FAILURE_REPORT_YES) transport->sendMSRPResponse(message, 200, "OK");
    // A file of no bytes is whole with its one '$' chunk, which may come
    // before the ACK that starts the media here (the file is opened for it
    // then, as for the first chunk of any file).
    if (range.total == 0 && m_nFileSize == 0 && complete && receives() && !m_bReceiveDone &&
        (m_bDestOpened || openDestFile()) && m_hDestFile.isOpen()) {
      m_bReceiveDone = true;
      closeDestFile();
      MSRP_FILE_LOG(SAL::LOG_DEBUG, "%s(): Receive complete");
      if (events) events->onMSRPReceiveComplete(this, message.getMessageId(), aString(), m_fileName, getDestFile());
      removeMediaDelayed();
    } else if (complete && range.total != 0 && receives() && !m_bReceiveDone && m_bDestOpened &&
               m_hDestFile.isOpen()) {
      // The last bytes may come in a '+' chunk and the end in an empty '$'
      // chunk of its own (a sender that did not know they were the last, or
      // a relay that split the message): the file is whole when every byte
      // came before it.
      const uint64_t expected = m_nFileSize != 0 ? m_nFileSize.load() : (knownTotal ? range.total : 0);
      if (expected != 0 && m_nBytesTransferred != expected && !m_bLastChunkReceived) {
        // Bytes still on their way (another order through a relay) end the
        // file when they come.
        m_bLastChunkReceived = true;
        m_expectedSize = expected;
      } else if (expected != 0 && m_nBytesTransferred == expected) {
        closeDestFile();
        if (message.getSuccessReport() && transport) transport->sendSuccessReport(message);
        m_bReceiveDone = true;
        MSRP_FILE_LOG(SAL::LOG_DEBUG, "%s(): Receive complete");
        if (events) events->onMSRPReceiveComplete(this, message.getMessageId(), aString(), m_fileName, getDestFile());
        removeMediaDelayed();
      }
    }
    return;
  }
  // A chunk that does not end the message may be interrupted before the end
  // its Byte-Range names: its real length is what came, and the rest
  // follows in a later chunk.
  const bool lengthRight =
      range.end == MSRPByteRange::kUnknown ||
      (range.end >= range.from && (length == range.end - range.from + 1 ||
                                   (!complete && length < range.end - range.from + 1)));
  // The sender of a resumed file may count the rest as a message of its
  // own, from 1 at the resume point (RFC 5547 section 8), where ours counts
  // in the whole file: a total of the bytes left tells the first.
  const uint64_t resumeFrom = m_bResume ? m_nResumeFrom : 0;
  const uint64_t base = resumeFrom > 0 && knownTotal && m_nFileSize > resumeFrom &&
                                range.total == m_nFileSize - resumeFrom
                            ? resumeFrom
                            : 0;
  // The declared size bounds every chunk (the offer's size, or the chunk's
  // own total when the offer had none).
  const uint64_t limit = m_nFileSize != 0 ? m_nFileSize.load() : (knownTotal ? range.total : UINT64_MAX);
  const uint64_t start = base + range.from - 1;
  if (range.from < 1 || start + length < start || start + length > limit ||
      (knownTotal && m_nFileSize != 0 && base + range.total != m_nFileSize)) {
    MSRP_FILE_LOG(SAL::LOG_WARN, "%s(): Chunk %" PRIu64 "+%" PRIu64 " lies beyond the file size %" PRIu64, range.from,
                  length, limit);
    if (transport) transport->sendMSRPResponse(message, 413, "Beyond File Size");
    closeDestFile();
    hangUp(500, "Wrong length of MSRP chunk received");
    return;
  }
  // The sender starts on our 200 OK: its first chunks may come before the
  // ACK that starts the media here. The file is opened for them then.
  if (!m_bDestOpened && receives() && !openDestFile()) return;
  bool written = false;
  {
    SAL::MutexLock lock(m_fileLock);
    if (m_hDestFile.isOpen() && lengthRight && m_hDestFile.seek(int64_t(start))) {
      int64_t done = 0;
      while (done < int64_t(length)) {
        const int n = m_hDestFile.write(body.c_str() + done, int(int64_t(length) - done));
        if (n <= 0) break;
        done += n;
      }
      written = done == int64_t(length);
    }
  }
  if (written) {
    // A byte stored twice (a repeated chunk) counts once.
    m_nBytesTransferred += coverReceived(start, start + length);
    MSRP_FILE_LOG(SAL::LOG_DEBUG, "%s(): Received %" PRIu64 " / %" PRIu64, m_nBytesTransferred.load(), m_nFileSize.load());
    if (events) events->onMSRPReceiveProgress(this, message.getMessageId(), m_nBytesTransferred.load(), m_nFileSize.load());
  }
  if (written)
    answerStoredChunk(message, transport);
  else if (transport && failureReport != MSRPMessage::FAILURE_REPORT_NO)
    transport->sendMSRPResponse(message, 413, "Write Error");
  if (!written) {
    closeDestFile();
    hangUp(500, lengthRight ? "Write error during file receive" : "Wrong length of MSRP chunk received");
    return;
  }
  if (complete && !m_bLastChunkReceived) {
    // The '$' chunk ends the file: without a declared size, where it ends
    // is the file's size.
    m_bLastChunkReceived = true;
    m_expectedSize = m_nFileSize != 0 ? m_nFileSize.load() : (knownTotal ? range.total : start + length);
  }
  if (!m_bLastChunkReceived) return;
  const bool reportSuccess = message.getSuccessReport() && transport;
  if (!receives() || m_bReceiveDone) {
    if (complete && reportSuccess) transport->sendSuccessReport(message);
    return;
  }
  if (m_nBytesTransferred != m_expectedSize) {
    // Chunks may come in any order (a relay passes them on as it gets
    // them): the last one came before some others, which are awaited.
    if (complete)
      MSRP_FILE_LOG(SAL::LOG_INFO, "%s(): Last chunk came with %" PRIu64 " of %" PRIu64 " bytes, awaiting the rest",
                    m_nBytesTransferred.load(), m_expectedSize);
    return;
  }
  closeDestFile();
  // A success report tells the peer the whole file arrived: only now.
  if (reportSuccess) transport->sendSuccessReport(message);
  m_bReceiveDone = true;
  MSRP_FILE_LOG(SAL::LOG_DEBUG, "%s(): Receive complete");
  if (events) events->onMSRPReceiveComplete(this, message.getMessageId(), aString(), m_fileName, getDestFile());
  removeMediaDelayed();
}


}  // namespace SIP
