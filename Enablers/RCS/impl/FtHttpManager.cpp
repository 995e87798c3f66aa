// The file transfer manager's side of file transfer over HTTP: file-info
// documents received in chat, their delivery notifications, uploads,
// downloads of deferred files, link expiry and the clean-up of sent links.
#include <tinyxml.h>

#include <cinttypes>
#include <string>
#include <string_view>
#include <vector>

#include "Enablers/Client/impl/ClientConfigurationObject.h"
#include "Enablers/RCS/impl/FileProgressiveDownload.h"
#include "Enablers/RCS/impl/FileTransferImpl.h"
#include "Enablers/RCS/impl/FtHttpUploader.h"
#include "Enablers/RCS/impl/RcsGroupChatImpl.h"
#include "Platform/DataRoot.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/OS/File.h"
#include "SAL/OS/Time.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SAL/Utils/StringUtils.h"
#include "SAL/Utils/XmlNormalizer.h"
#include "SIP/Types/Imdn.h"
#include "SIP/Types/Multipart.h"

// Both directions of a link transfer work on the shared list of records, and the state of a record
// decides which step may come next. A received document becomes a Deferred record, is offered to
// the listener, and waits there until startDeferredDownload gives it a file and a running
// download. An upload goes from Pending to Active to SuccessfulNotRecv once its link has been
// handed to chat, then to Successful when the receiver's displayed notification comes back, or to
// Failed when the link runs out. The IMDN message id ties the chat message, its notification and
// the record together. m_lock guards the record list and m_refsLock the pointers to client, chats,
// listener and transport; both are released before a listener is called.
SAL_LOG_CHANNEL(getLog, "rcs.filetransfer")

namespace RCS {

using SAL::aString;

namespace {

// Used when a document gives no readable end date: 7 * 24 * 3600 * 1000 milliseconds.
constexpr int64_t kDefaultValidityMs = 604800000;  // one week

// Plain http is accepted as well as https, and the scheme is compared without regard to case.
// Other schemes make a descriptor's URL invalid even when the URI itself parses.
bool isHttpScheme(const SIP::Uri& url) {
  return url.isValid() &&
         (url.getScheme().compareNoCase("https") == 0 || url.getScheme().compareNoCase("http") == 0);
}

// A missing element and an element without text both give an empty string, so callers that must
// tell them apart test the element pointer first.
aString elementText(const TiXmlElement* element) {
  const char* text = element ? element->GetText() : nullptr;
  return aString(text ? text : "");
}

// Delivery notifications of a group transfer go through the group chat.
class FtGroupImdnSender : public ImdnSender {
 public:
  // The chat is kept in a counted pointer, because a download can send its notification long after
  // startDeferredDownload has returned.
  FtGroupImdnSender(const aString& contributionId, const SIP::Uri& identity, GroupChat* groupChat)
      : m_contributionId(contributionId), m_identity(identity), m_groupChat(groupChat) {}
  void sendImdn(const SIP::Uri& remote, const char* sipInstance, const SIP::CPIMMessage& cpim) override {
    (void)sipInstance;
    // Without a group chat service the notification is dropped silently; the download itself is
    // not affected.
    if (!m_groupChat) return;
    // The message passed in is const, so a copy gets the new addresses: To becomes the remote
    // party and From our own identity. The chat then finds the conversation by contribution id,
    // not by these addresses.
    SIP::CPIMMessage message(cpim);
    message.setTo(remote.getNameAddrText());
    message.setFrom(m_identity.getNameAddrText());
    m_groupChat->sendImdn(m_contributionId, message);
  }

 private:
  aString m_contributionId;
  SIP::Uri m_identity;
  SAL::SmartPtr<GroupChat> m_groupChat;
};

}  // namespace

bool FileTransferManagerImpl::FtHttpDescriptor::validUrl() const { return isHttpScheme(url); }

// A three-way setting: 0 and 1 override the request's own choice, while any other value, including
// the default -1, leaves the request as it was built.
void FileTransferManagerImpl::setFtHttpCertificateFlag(SIP::HTTPMessage& request) {
  const int32_t value = SAL::ConfigurationStore::getInt("SSLSocket.VerifyCertificate.FTHTTP", -1);
  if (value == 0) {
    SAL_LOG_WARN(getLog, "%s(): DISABLING SSL cert validation for FT-HTTP by config", "setFtHttpCertificateFlag");
    request.setNoVerifyCert();
  } else if (value == 1) {
    SAL_LOG_WARN(getLog, "%s(): FORCING SSL cert validation for FT-HTTP by config", "setFtHttpCertificateFlag");
    request.setVerifyCert();
  }
}

// Returns the cached transport, or settles on one at first use: the client's if it has one,
// otherwise one of our own driven by the timer manager. The result is null after quit when none
// was cached, or when there is neither a client transport nor a timer manager, so callers must
// test it.
SAL::SmartPtr<SIP::HTTPTransport> FileTransferManagerImpl::getHTTPTransport() {
  SAL::SmartPtr<SIP::SIPClient> client;
  {
    SAL::MutexLock lock(m_refsLock);
    if (m_httpTransport) return m_httpTransport;
    client = m_client;
  }
  // The client is called with m_refsLock released, so that its own locking cannot deadlock with
  // ours. Everything read before this point may therefore have changed, which is why the quit flag
  // and the cached pointer are looked at again below.
  SAL::SmartPtr<SIP::HTTPTransport> transport = client ? client->getHTTPTransport() : nullptr;
  SAL::MutexLock lock(m_refsLock);
  if (m_quit) return SAL::SmartPtr<SIP::HTTPTransport>();
  // Another thread may have stored a transport while the lock was free; that one is kept, so that
  // the manager does not end up with two.
  if (!m_httpTransport) {
    if (transport) {
      m_httpTransport = transport;
    } else if (m_timers) {
      // This transport belongs to the manager and not to a client; the flag below records the
      // difference.
      m_httpTransport.attach(new SIP::HTTPTransport(nullptr, m_timers.get()));
      m_ownHttpTransport = true;
    }
  }
  return m_httpTransport;
}

// With Client.FtHttp at 0 nothing is read and both flags keep their earlier values. Otherwise the
// service counts as available only when server URI, user and password are all configured.
void FileTransferManagerImpl::configureStandFw() {
  if (SAL::ConfigurationStore::getInt("Client.FtHttp", 0) == 0) return;
  SAL::SmartPtr<SIP::SIPClient> client;
  {
    SAL::MutexLock lock(m_refsLock);
    client = m_client;
  }
  SAL::SmartPtr<SIP::ClientConfigurationObject> configuration = client ? client->getConfiguration() : nullptr;
  // Settings come from the client's configuration object when there is one, and otherwise from the
  // local store under the key OverrideOma[path]. uploadWithHttp looks its values up the same way,
  // so the two must stay in step.
  auto value = [&](const char* path, const char* fallback) {
    if (configuration) return configuration->getString(path, fallback);
    return SAL::ConfigurationStore::getString(aString::formatted("OverrideOma[%s]", path).c_str(), fallback);
  };
  m_ftHttpAvailable = !value("APPLICATION/IM/ftHTTPCSURI", "").isEmpty() &&
                      !value("APPLICATION/IM/ftHTTPCSUser", "").isEmpty() &&
                      !value("APPLICATION/IM/ftHTTPCSPwd", "").isEmpty();
  if (m_ftHttpAvailable) {
    // The preference is touched only when HTTP is available. A missing entry reads as HTTP, so any
    // other configured value is needed to turn the preference off.
    m_preferHttp = value("APPLICATION/IM/ftDefaultMech", "HTTP").compareNoCase("HTTP") == 0;
    SAL_LOG_INFO(getLog, "%s(): File transfer via HTTP is available; prefer-http=%d", "configureStandFw",
                 int(m_preferHttp.load()));
  }
}

// Arms the record's own timer for the time left, held between kMinExpiryMs and kMaxExpiryStepMs. A
// link already past its end still gets the minimum delay instead of firing at once. A link that
// outlasts the step makes the timer fire before the expiry, so a firing alone does not prove that
// the link has run out.
void FileTransferManagerImpl::armExpiryTimer(const FileTransferRecordPtr& record) {
  SAL::SmartPtr<SAL::TimerManager> timers = getTimerManager();
  if (!record || !timers || m_quit) return;
  const int64_t left = record->getExpiry() - timers->now();
  int64_t delay = left < int64_t(kMinExpiryMs) ? int64_t(kMinExpiryMs) : left;
  // The delay is passed on as 32 bits, which hold about 49.7 days of milliseconds, so the cap must
  // stay below that.
  if (delay > int64_t(kMaxExpiryStepMs)) delay = kMaxExpiryStepMs;
  SAL_LOG_INFO(getLog, "Setting expiry timer for FT-HTTP with session %s in %u sec.", record->getSessionId().c_str(),
               unsigned((left > 0 ? left : 0) / 1000));
  timers->setTimer(uint32_t(delay), this, record.get(), record->expiryTimer());
}

// ------------------------------------------------------------ file-info documents

bool FileTransferManagerImpl::parseFsfFile(const TiXmlElement* element, FtHttpDescriptor& out, int64_t now) {
  // Reads one file-info element into out. The attributes are taken first and the child elements
  // later, so that where both are present the child element wins.
  if (!element) return false;
  if (const char* name = element->Attribute("filename"))
    if (*name) out.fileName = name;
  if (const char* type = element->Attribute("mimetype"))
    if (*type) out.contentType = type;
  const TiXmlElement* data = element->FirstChildElement("data");
  const char* url = data ? data->Attribute("url") : nullptr;
  if (!url || !*url) {
    SAL_LOG_WARN(getLog, "%s(): Could not find <data> under <file-info>", "parseFsfFile");
    return false;
  }
  out.url = SIP::HttpUri(url);
  int64_t until = 0;
  const char* untilText = data->Attribute("until");
  // A missing or unreadable end date is not an error: the link is taken to last one week from now.
  // With now at 1700000000000, until becomes 1700604800000.
  if (!untilText || !SAL::parseISO8601Date(untilText, until)) {
    SAL_LOG_INFO(getLog, "%s(): Failed to parse 'until' attribute of data URL. Assuming default expiry of 1 week",
                 "parseFsfFile");
    until = now + kDefaultValidityMs;
  }
  out.until = until;
  if (!out.validUrl()) {
    SAL_LOG_WARN(getLog, "%s(): URL attribute is invalid", "parseFsfFile");
    return false;
  }
  uint64_t size = 0;
  const TiXmlElement* sizeElement = element->FirstChildElement("file-size");
  // ftHttpReadDecimal stops at the first character that is not a digit, so "2048 bytes" reads as
  // 2048, while "abc", "0" and a number beyond 64 bits are refused here.
  if (!sizeElement || !ftHttpReadDecimal(elementText(sizeElement).c_str(), size) || size == 0) {
    SAL_LOG_WARN(getLog, "%s(): Could not find valid <file-size> under <file-info>", "parseFsfFile");
    return false;
  }
  out.size = size;
  const TiXmlElement* nameElement = element->FirstChildElement("file-name");
  // Both spellings of the element are accepted, the one with the hyphen first.
  if (!nameElement) nameElement = element->FirstChildElement("file_name");
  // An empty name element also replaces the attribute; handleFtChatMessage then falls back to the
  // last part of the URL.
  if (nameElement) out.fileName = elementText(nameElement);
  if (const TiXmlElement* typeElement = element->FirstChildElement("content-type"))
    out.contentType = elementText(typeElement);
  return true;
}

// Turns a received document into a Deferred record and offers it to the listener. Nothing but the
// optional thumbnail is fetched here; the file itself waits for startDeferredDownload. The record
// joins the list before the blocked check and before the listener decides, so a refused offer also
// leaves a record behind, in state Failed.
void FileTransferManagerImpl::handleFtChatMessage(const SIP::Uri& remote, const aString& sipInstance,
                                                  const SIP::CPIMMessage& cpim, const SIP::SimpleMessage& message,
                                                  const aString& contributionId) {
  const int64_t now = nowMs();
  TiXmlDocument document;
  const TiXmlElement* root = nullptr;
  if (SAL::parseXmlDocument(document, message.getDecodedBody())) {
    // Element names go by namespace, not by the prefix the sender chose: the
    // file-info namespace reads as bare names, as does a document that
    // declares none; elements of other namespaces keep a prefix and are not
    // read. Attributes are written without prefix and keep their bare names.
    SAL::XmlNamespaceNormalizer normalizer;
    normalizer.setStrictAttributes();
    normalizer.setPrefix(RCS::kFtHttpNamespace, "");
    if (normalizer.normalize(document) && normalizer.declareNamespaces(document)) root = document.FirstChildElement();
  }
  if (!root) {
    SAL_LOG_WARN(getLog, "%s(): Failed to parse XML", "handleFtChatMessage");
    return;
  }
  FtHttpDescriptor file, thumbnail;
  // Entries without a type are passed over, and so are types other than file and thumbnail.
  // Entries of the same type share one descriptor, so a later one overwrites what an earlier one
  // had set.
  for (const TiXmlElement* info = root->FirstChildElement("file-info"); info;
       info = info->NextSiblingElement("file-info")) {
    const char* type = info->Attribute("type");
    if (!type) continue;
    if (aString(type).compareNoCase("file") == 0)
      parseFsfFile(info, file, now);
    else if (aString(type).compareNoCase("thumbnail") == 0)
      parseFsfFile(info, thumbnail, now);
  }
  if (!file.validUrl()) {
    SAL_LOG_WARN(getLog, "%s(): Could not find a valid <file-info> of type=file", "handleFtChatMessage");
    return;
  }
  aString messageId;
  SIP::ImdnRequestFlags requested = 0;
  SAL::Array<aString> routes;
  // The message id is required: it is part of the record's id below and is stored with the record
  // as its IMDN message id.
  if (!SIP::IMDN::parseCpimHeaders(cpim, messageId, requested, routes) || messageId.isEmpty()) {
    SAL_LOG_WARN(getLog, "%s(): Invalid IMDN wrapper", "handleFtChatMessage");
    return;
  }
  const std::string urlText(file.url.getUriText().c_str());
  const size_t slash = urlText.rfind('/');
  std::string segment = slash == std::string::npos ? urlText : urlText.substr(slash + 1);
  // The id is built only from the link and the message id, so that the same message received twice
  // gives the same id and is caught below. A URL ending in /ab12 with message id m7 gives ab12-m7;
  // a URL ending in a slash gives -m7. The hyphen also stops the trimming loop, so the id cannot
  // become empty.
  std::string callIdText = segment + "-" + messageId.c_str();
  while (!callIdText.empty() && (callIdText[0] == '/' || callIdText[0] == ' ' || callIdText[0] == '\t'))
    callIdText.erase(0, 1);
  const aString callId(callIdText.c_str());
  {
    // An existing record with this id (by session id, Call-ID or
    // file-transfer-id) means the message came again.
    bool known = false;
    SAL::MutexLock lock(m_lock);
    for (auto pos = m_records.getHeadPosition(); pos && !known;) {
      const FileTransferRecordPtr& candidate = m_records.getNext(pos);
      known = candidate->getSessionId() == callId || candidate->getCallId() == callId ||
              candidate->getFileTransferId() == callId;
    }
    if (known) {
      SAL_LOG_INFO(getLog, "%s(): Already have a record with this filename", "handleFtChatMessage");
      return;
    }
  }
  // The sender's name is a name only: folders it carries never become part
  // of a path here (the record's file path is this name until a download
  // gives it a file).
  std::string plain = Platform::plainName(std::string_view(file.fileName.c_str(), size_t(file.fileName.getLength())));
  // A name that comes out empty is replaced by the last part of the URL, put through the same
  // reduction to a plain name.
  if (plain.empty()) plain = Platform::plainName(segment);
  const aString fileName(plain.c_str());
  const aString contentType = file.contentType.isEmpty() ? aString("application/octet-stream") : file.contentType;
  FileTransferRecordPtr record =
      SAL::adopt(new FileTransferRecord(callId, FileTransferTypeNormal, fileName, remote, contentType, aString()));
  // Session id, Call-ID and file-transfer-id all get the same value, and the search above compares
  // all three.
  record->setCallId(callId);
  record->setFileTransferIdForResume(callId);
  aString dateTime;
  // The date in the message itself goes before the one in the CPIM wrapper. With neither, the
  // record gets no date from here.
  if (message.hasHeader("DateTime"))
    dateTime = message.getHeader("DateTime");
  else if (cpim.hasHeader("DateTime"))
    dateTime = cpim.getHeader("DateTime");
  if (!dateTime.isEmpty()) {
    record->setDateTime(dateTime);
    SAL_LOG_DEBUG(getLog, "%s(): Set DateTime to '%s'", "handleFtChatMessage", dateTime.c_str());
  }
  // Deferred is the one state from which startDeferredDownload accepts a first download; after a
  // failure the caller has to ask with retry set.
  record->setState(FileTransferDeferred);
  record->setIncoming(true);
  record->setDirection(2);
  // This mark sets link transfers apart from others in the shared list: onDownloadCompleted and
  // doFtHttpCleanup both test it before they act on a record.
  record->setStoreAndForward(true);
  record->setExternalUrl(file.url);
  record->setImdnMessageId(messageId);
  record->setFileSize(file.size);
  record->setStartTime(now);
  // until is either the sender's date or the one-week default, so a received record has an expiry
  // in either case.
  record->setExpiry(file.until);
  if (!sipInstance.isEmpty()) {
    record->setSenderInstance(sipInstance);
    SAL_LOG_DEBUG(getLog, "%s(): sip.instance is set: '%s'", "handleFtChatMessage", sipInstance.c_str());
  }
  // The expiry timer is off unless RCS.FtHttp.Expires is set. A link that has already ended gets
  // no timer, since the offer is turned down further below.
  if (file.until > now && getTimerManager() && SAL::ConfigurationStore::getInt("RCS.FtHttp.Expires", 0) != 0)
    armExpiryTimer(record);
  // A contribution id is what makes this a group transfer. It decides which listener method gets
  // the offer and, later, that notifications travel through the group chat.
  if (!contributionId.isEmpty()) {
    record->setContributionId(contributionId);
    record->setGroup(true);
  }
  {
    // Listed before anyone is told about the record, so that a repeat of the message arriving
    // during the listener call is recognised.
    SAL::MutexLock lock(m_lock);
    m_records.addTail(record);
  }
  SAL::SmartPtr<FileTransferListener> listener = listenerFor(record->getType());
  if (SAL::SmartPtr<BlockedList> blocked = blockedList()) {
    // The check comes before the thumbnail download, so that no request goes out on behalf of a
    // blocked sender. The Failed record stays listed until clean-up, and a repeat of the message
    // is dropped as known.
    if (blocked->isBlocked(remote)) {
      SAL_LOG_INFO(getLog, "%s(): Incoming S&F from a blocked user - ignoring", "handleFtChatMessage");
      record->setState(FileTransferFailed);
      record->setFailReason(FailBlocked);
      if (listener) listener->onFTFailed(record, FailBlocked);
      setCleanupTimer();
      return;
    }
  }
  // The announced size must lie between 1 and kMaxThumbnail; otherwise the offer goes ahead
  // without a picture. A missing transport has the same effect.
  if (thumbnail.validUrl() && thumbnail.size >= 1 && thumbnail.size <= FileThumbDownload::kMaxThumbnail) {
    SAL::SmartPtr<SIP::HTTPTransport> transport = getHTTPTransport();
    SAL::SmartPtr<SAL::TimerManager> timers = getTimerManager();
    if (transport) {
      SAL::SmartPtr<FileThumbDownload> download;
      download.attach(new FileThumbDownload(transport.get(), timers.get(), thumbnail.size, thumbnail.contentType,
                                            thumbnail.url, record.get(), listener.get()));
      // The work is attached to the record before its first request, so that it can be reached
      // through the record as soon as traffic starts.
      record->setWork(FileTransferRecord::WorkThumbnail, download.get());
      download->runNextRequest();
    }
  }
  bool accepted = false;
  if (!listener) {
    SAL_LOG_WARN(getLog, "%s(): No handler is set", "handleFtChatMessage");
  } else if (file.until < now) {
    SAL_LOG_WARN(getLog, "%s(): Download URL validity is in the past", "handleFtChatMessage");
  } else {
    accepted = contributionId.isEmpty() ? listener->onIncomingFT(record) : listener->onIncomingGroupFT(record);
  }
  // A missing listener, an expired link and a refusal by the listener all end here with the same
  // fail reason. onFTFailed is not called, and the record is not stored for later.
  if (!accepted) {
    SAL_LOG_INFO(getLog, "%s(): Handler returned false", "handleFtChatMessage");
    record->setState(FileTransferFailed);
    record->setFailReason(FailLocalDeclined);
    return;
  }
  storeDeferredFt(record);
}

void FileTransferManagerImpl::onReceivedImdn(const SIP::Uri& remote, const aString& messageId, uint32_t disposition) {
  (void)remote;
  SAL_LOG_INFO(getLog, "%s(): msg_id=%s disposition=%d", "onReceivedImdn", messageId.c_str(), int(disposition));
  // Only a displayed notification finishes a transfer. A delivered one says that the chat message
  // arrived, not that anyone has seen it, and changes nothing.
  if (disposition != SIP::IMDN_DISPLAYED) return;
  FileTransferRecordPtr record;
  {
    SAL::MutexLock lock(m_lock);
    for (auto pos = m_records.getHeadPosition(); pos && !record;) {
      const FileTransferRecordPtr& candidate = m_records.getNext(pos);
      // The state test means each record is matched once: after the first displayed notification
      // it is Successful, so a repeat finds nothing and the listener is not told again.
      if (!candidate->isIncoming() && candidate->getState() == FileTransferSuccessfulNotRecv &&
          candidate->getImdnMessageId() == messageId)
        record = candidate;
    }
  }
  if (!record) return;
  record->setState(FileTransferSuccessful);
  removeDeferredFt(record, 5);
  // Without this the expiry timer would still fire for a transfer that has already succeeded.
  if (SAL::SmartPtr<SAL::TimerManager> timers = getTimerManager()) timers->cancel(record->expiryTimer());
  // For an uploaded file this is the second onFTSuccessful: the first came from onUploadCompleted
  // when the link was sent. The listener can tell them apart by the record's state.
  if (SAL::SmartPtr<FileTransferListener> listener = listenerFor(record->getType())) listener->onFTSuccessful(record);
  setCleanupTimer();
}

// ------------------------------------------------------------ uploads

bool FileTransferManagerImpl::uploadWithHttp(const FileTransferRecordPtr& record) {
  // Prepares the record and starts the uploader. Only a null record gives false; later trouble is
  // reported through onUploadFailed, so true means started, not sent.
  if (!record) return false;
  SAL::SmartPtr<FileTransferListener> listener = listenerFor(record->getType());
  SAL::SmartPtr<SIP::SIPClient> client;
  {
    SAL::MutexLock lock(m_refsLock);
    client = m_client;
  }
  SAL::SmartPtr<SAL::TimerManager> timers = getTimerManager();
  SAL::SmartPtr<FtHttpUploader> uploader;
  uploader.attach(new FtHttpUploader(timers.get(), client ? client->getState() : (hasClient() ? 0 : kClientRegistered)));
  SAL::SmartPtr<SIP::ClientConfigurationObject> configuration = client ? client->getConfiguration() : nullptr;
  auto value = [&](const char* path) {
    if (configuration) return configuration->getString(path, "");
    return SAL::ConfigurationStore::getString(aString::formatted("OverrideOma[%s]", path).c_str(), "");
  };
  uploader->configure(SIP::HttpUri(value("APPLICATION/IM/ftHTTPCSURI")), value("APPLICATION/IM/ftHTTPCSUser"),
                      value("APPLICATION/IM/ftHTTPCSPwd"));
  // The manager must be the handler before beginUpload, because start, progress, failure and
  // completion are reported through it.
  uploader->setHandler(this);
  uploader->setResumable(SAL::ConfigurationStore::getInt("RCS.FtHttp.UploadResume", 0) != 0);
  record->setIncoming(false);
  record->setDirection(1);
  record->setState(FileTransferPending);
  // The uploader has to be attached before beginUpload runs: onUploadCompleted takes it back from
  // the record, and a completion that finds none is turned down.
  record->setWork(FileTransferRecord::WorkUpload, uploader.get());
  record->setStoreAndForward(true);
  SAL_LOG_INFO(getLog, "%s(): Starting HTTP FT to '%s', file '%s'", "uploadWithHttp",
               record->getRemoteUri().getAddress(true).c_str(), record->getFileName().c_str());
  // The session id is handed over as the transfer id; the upload callbacks use their transfer id
  // to look the record up again.
  uploader->beginUpload(record->getThumbnail(), record->getFilePath(), record->getSessionId());
  if (listener) listener->onFTStartDeferred(record);
  return true;
}

// Returns the session id of the new transfer, or an empty string when it could not be started.
// With MSRP group transfer enabled the file is addressed to the conference itself. Otherwise it
// goes over HTTP and needs no remote address, since onUploadCompleted sends the link by
// contribution id.
aString FileTransferManagerImpl::sendGroupFile(const aString& contributionId, const aString& filePath,
                                              const aString& thumbnail) {
  const aString contentType(SIP::Mime::getContentTypeForFile(filePath.c_str()));
  FileTransferRecordPtr record;
  if (isMsrpGroupFtEnabled()) {
    SAL::SmartPtr<GroupChat> groupChat;
    {
      SAL::MutexLock lock(m_refsLock);
      groupChat = m_groupChat;
    }
    auto* impl = dynamic_cast<RcsGroupChatImpl*>(groupChat.get());
    // A missing chat service, a chat of another class and an unknown contribution id all lead to
    // an invalid URI and the same refusal.
    const SIP::Uri conference = impl ? impl->getConferenceContact(contributionId) : SIP::Uri();
    if (!conference.isValid()) {
      SAL_LOG_WARN(getLog, "%s(): No conference contact or contrib_id %s invaild", "sendGroupFile",
                   contributionId.c_str());
      return aString();
    }
    record = SAL::adopt(new FileTransferRecord(aString(), FileTransferTypeNormal, filePath, conference, contentType,
                                               aString()));
  } else {
    if (!m_ftHttpAvailable) {
      SAL_LOG_WARN(getLog, "%s(): Network configuration does not have FT-HTTP available - cannot send group file",
                   "sendGroupFile");
      return aString();
    }
    // Eight random characters are wanted; the ninth byte is spare and is cut off again. With the
    // prefix the session id has 13 characters.
    std::string random(9, '\0');
    SAL::randomString(random.data(), 8, SAL::kAlphanumericAlphabet, 62);
    random.resize(8);
    record = SAL::adopt(new FileTransferRecord(aString("grch-") + random.c_str(), FileTransferTypeNormal, filePath,
                                               SIP::SipUri(), contentType, aString()));
    SAL_LOG_INFO(getLog, "%s(): session_id=%s contrib_id=%s file_path=%s", "sendGroupFile",
                 record->getSessionId().c_str(), contributionId.c_str(), filePath.c_str());
  }
  record->setFileTransferIdForResume(record->getSessionId());
  record->setThumbnail(thumbnail, aString());
  record->setContributionId(contributionId);
  // The group mark and the contribution id must be set before addFile starts the transfer, since
  // onUploadCompleted uses them to choose between group chat and one-to-one chat.
  record->setGroup(true);
  addFile(record);
  // A group file nothing could carry has failed at once (its slot freed).
  return record->getState() == FileTransferFailed ? aString() : record->getSessionId();
}

void FileTransferManagerImpl::onUploadStart(const aString& transferId) {
  FileTransferRecordPtr record = getTransfer(transferId);
  if (!record || record->isIncoming()) {
    SAL_LOG_WARN(getLog, "%s(): Unknown session %s", "onUploadStart", transferId.c_str());
    return;
  }
  // The step to Active is required: onUploadProgress and onUploadCompleted both turn down a record
  // that is in any other state.
  record->setState(FileTransferActive);
  if (SAL::SmartPtr<FileTransferListener> listener = listenerFor(record->getType())) listener->onFTEstablished(record);
}

void FileTransferManagerImpl::onUploadProgress(const aString& transferId, uint64_t bytes, uint64_t size) {
  FileTransferRecordPtr record = getTransfer(transferId);
  if (!record) {
    SAL_LOG_WARN(getLog, "%s(): Unknown session %s", "onUploadProgress", transferId.c_str());
    return;
  }
  // Progress that arrives after the transfer has failed or ended is dropped, so the listener sees
  // none after the final result.
  if (record->getState() != FileTransferActive) {
    SAL_LOG_WARN(getLog, "%s(): Wrong FT state", "onUploadProgress");
    return;
  }
  reportProgress(record, bytes, size);
}

void FileTransferManagerImpl::onUploadFailed(const aString& transferId, int32_t code) {
  FileTransferRecordPtr record = getTransfer(transferId);
  if (!record || record->isIncoming()) {
    SAL_LOG_WARN(getLog, "%s(): Unknown session %s", "onUploadFailed", transferId.c_str());
    return;
  }
  // A transfer already marked Successful keeps that result and the listener hears nothing, but the
  // uploader is still released and the record closed.
  if (record->getState() != FileTransferSuccessful) {
    record->setFailReason(code);
    record->setState(FileTransferFailed);
    SAL_LOG_INFO(getLog, "%s(): Fail reason set to %d", "onUploadFailed", code);
    if (SAL::SmartPtr<FileTransferListener> listener = listenerFor(record->getType()))
      listener->onFTFailed(record, code);
    setCleanupTimer();
  }
  record->takeWork(FileTransferRecord::WorkUpload);
  close(record);
}

// The upload is done, but the receiver knows nothing of it yet. This sends the link by chat, and
// only the outcome of that step decides whether the transfer succeeded or failed.
void FileTransferManagerImpl::onUploadCompleted(const aString& transferId) {
  FileTransferRecordPtr record = getTransfer(transferId);
  SAL::SmartPtr<FtHttpWork> work =
      record && !record->isIncoming() && record->getState() == FileTransferActive
          ? record->takeWork(FileTransferRecord::WorkUpload)
          : SAL::SmartPtr<FtHttpWork>();
  SAL::SmartPtr<FtHttpUploader> upload(dynamic_cast<FtHttpUploader*>(work.get()));
  if (!upload) {
    SAL_LOG_WARN(getLog, "%s(): Unknown session or wrong state %s", "onUploadCompleted", transferId.c_str());
    return;
  }
  const SIP::SimpleMessage summary = upload->getSummaryMessage();
  // Stays 0 when the link was handed over; any other value is the fail reason given to the record
  // and the listener.
  int32_t failure = 0;
  SAL::SmartPtr<Chat> chat;
  SAL::SmartPtr<GroupChat> groupChat;
  {
    SAL::MutexLock lock(m_refsLock);
    chat = m_chat;
    groupChat = m_groupChat;
  }
  const bool expires = SAL::ConfigurationStore::getInt("RCS.FtHttp.Expires", 0) != 0;
  if (!record->isGroup()) {
    if (!chat) {
      failure = FailNoChatService;
    } else {
      SAL_LOG_INFO(getLog, "%s(): Sending the FT-HTTP summary to one-to-one chat", "onUploadCompleted");
      if (expires) {
        // The end date comes from the upload's own answer and must be on the record before the
        // timer is armed, because armExpiryTimer works from it.
        record->setExpiry(upload->getValidUntil());
        armExpiryTimer(record);
      }
      aString messageId;
      const aString requested = record->getImdnMessageId();
      uint32_t requestedBits = Request_NegativeDelivery | Request_PositiveDelivery | Request_Display;
      uint32_t disposition = 0;
      // A message id already on the record is reused for the chat message; with none, a null
      // pointer is passed.
      chat->sendMessage(messageId, record->getRemoteUri(), summary, &requestedBits, &disposition,
                        requested.isEmpty() ? nullptr : requested.c_str());
      // onReceivedImdn finds the record by this id, so the id the chat really used has to replace
      // the earlier one.
      if (!messageId.isEmpty()) record->setImdnMessageId(messageId);
      SAL::SmartPtr<SAL::TimerManager> timers = getTimerManager();
      // Without per-link expiry one timer, armed for no particular record, serves all such
      // transfers. If it is already running it is left alone, so a new upload does not push the
      // clean-up back. The default of 3600 seconds becomes 3600000 ms.
      if (!expires && timers && !m_ftHttpCleanupTimer.isArmed()) {
        const int32_t seconds = SAL::ConfigurationStore::getInt("RCS.FTHTTP.Cleanup", 3600);
        SAL_LOG_INFO(getLog, "%s(): Cleanup FT-HTTP in %d sec", "onUploadCompleted", seconds);
        timers->setTimer(uint32_t(seconds) * 1000u, this, nullptr, m_ftHttpCleanupTimer);
      }
    }
  } else if (!groupChat) {
    failure = FailNoChatService;
  } else {
    SAL_LOG_INFO(getLog, "%s(): Sending the FT-HTTP summary to group chat", "onUploadCompleted");
    aString messageId;
    const aString requested = record->getImdnMessageId();
    int32_t state = 0;
    const aString id = groupChat->sendMessageWithImdn(messageId, record->getContributionId(),
                                                      summary.getHeader("Content-Type"), summary.getDecodedBody(),
                                                      state, &requested);
    // The group chat can give the id through the parameter or as its return value; the parameter
    // goes first. Only when both are empty does the message count as refused.
    const aString sent = messageId.isEmpty() ? id : messageId;
    if (sent.isEmpty())
      failure = FailGroupRefused;
    else
      record->setImdnMessageId(sent);
  }
  SAL::SmartPtr<FileTransferListener> listener = listenerFor(record->getType());
  if (failure == 0) {
    // The link is out but not yet seen. This is the state that onReceivedImdn and doFtHttpCleanup
    // look for, so without it the transfer could neither be confirmed nor time out.
    record->setState(FileTransferSuccessfulNotRecv);
    // For a record without an expiry, doFtHttpCleanup counts its timeout from this moment.
    record->setUploadCompletionTime(nowMs());
    storeDeferredFt(record);
    if (listener) listener->onFTSuccessful(record);
  } else {
    record->setFailReason(failure);
    record->setState(FileTransferFailed);
    if (listener) listener->onFTFailed(record, failure);
  }
  close(record);
}

// ------------------------------------------------------------ downloads

aString FileTransferManagerImpl::destinationUnderDataRoot(const aString& destination) {
  const std::string root = Platform::dataRoot();
  std::string relative(destination.c_str());
  // An absolute path must start with the root and a slash, and is then cut down to the part below
  // it. With the root /data/app, /data/app/in/a.jpg becomes in/a.jpg, while /data/apple/a.jpg is
  // refused because the slash belongs to the comparison. The root itself leaves nothing to
  // resolve, and an empty result means refusal to the caller.
  if (!relative.empty() && relative[0] == '/') {
    if (relative.compare(0, root.size() + 1, root + "/") != 0)
      relative.clear();
    else
      relative.erase(0, root.size() + 1);
  }
  const std::string resolved = relative.empty() ? std::string() : Platform::resolveUnderPath(root, relative);
  return aString(resolved.c_str());
}

bool FileTransferManagerImpl::startDeferredDownload(const aString& sessionId, const SIP::Uri& remote,
                                                    const aString& destination, const SIP::Uri& url,
                                                    const aString& imdnMessageId, bool retry) {
  // Without a session id the record is named after the message id, so that a later call with the
  // same message id leads to the same name.
  const aString id = sessionId.isEmpty() ? aString::formatted("deferred-download-%s", imdnMessageId.c_str()) : sessionId;
  FileTransferRecordPtr record = getTransfer(id);
  if (record) {
    // A first request needs a Deferred record and a retry a Failed one. Anything else, such as a
    // download still running, is refused with the record unchanged.
    const int32_t wanted = retry ? FileTransferFailed : FileTransferDeferred;
    if (record->getState() != wanted) {
      SAL_LOG_WARN(getLog, "%s(): FT is in the wrong state (state:%d)", "downloadDeferredFile", record->getState());
      return false;
    }
  }
  // Asked for again with its own path, a record that no download gave a
  // file yet names only the sender's file: it is received into the
  // temporary folder like a download without destination.
  const bool offeredName = record && retry && !destination.isEmpty() && destination == record->getFilePath() &&
                           destination.c_str()[0] != '/';
  // A path from the phone side must stay under the data root.
  aString target;
  if (offeredName) {
    // no destination: a file is made in the temporary folder below
  } else if (!destination.isEmpty() && !(record && retry && destination == record->getFilePath() &&
                                         destination.find(SAL::File::getAppTempFolderUTF8()) == 0)) {
    target = destinationUnderDataRoot(destination);
    if (target.isEmpty()) {
      SAL_LOG_ERROR(getLog, "%s(): Destination %s is outside the data folder", "downloadDeferredFile",
                    destination.c_str());
      return false;
    }
  } else if (!destination.isEmpty()) {
    // Reached only on a retry that names the record's own path inside the temporary folder. That
    // path is kept as it stands, without the data root check, so that the partial file can be
    // carried on with.
    target = destination;
  }
  // The file to receive into is made before anything changes: a download
  // that cannot start leaves the transfer as it was, to be asked for again.
  if (target.isEmpty()) {
    // Only the last part of this name is used. A known record supplies its file path, an unknown
    // transfer the URL.
    const aString name = record ? record->getFilePath() : url.getUriText();
    target = makeTempDestination(aString(SAL::File::getFileName(name.c_str())), record ? record->getSessionId() : id);
    SAL_LOG_INFO(getLog, "%s(): No destination path set - saving to temp path %s", "downloadDeferredFile",
                 target.c_str());
    if (target.isEmpty()) return false;
  }
  // Only the transfer's own file, kept from an earlier attempt, is resumed:
  // any other file already at the destination is replaced from byte 0, never
  // appended to.
  const bool ownFile = record && !record->getFilePath().isEmpty() && record->getFilePath() == target;
  if (record) {
    // The earlier download is stopped before a new one starts, as both could otherwise write to
    // the same file.
    if (SAL::SmartPtr<FtHttpWork> running = record->takeWork(FileTransferRecord::WorkDownload)) running->quit();
  } else {
    // No record is known for this id, so one is made from the arguments alone. The URL stands in
    // as file path until the target is set below, and the content type is derived from it.
    record = SAL::adopt(new FileTransferRecord(id, FileTransferTypeNormal, url.getUriText(), remote,
                                               aString(SIP::Mime::getContentTypeForFile(url.getUriText().c_str())),
                                               aString()));
    record->setExternalUrl(url);
    record->setImdnMessageId(imdnMessageId);
    SAL::MutexLock lock(m_lock);
    m_records.addTail(record);
  }
  record->setIncoming(true);
  record->setDirection(2);
  record->setState(FileTransferPending);
  // This must come after ownFile was worked out above: once the record holds the target, the
  // comparison would be true for every download and a foreign file would be resumed.
  record->setFilePath(target);
  SAL::SmartPtr<SIP::SIPClient> client;
  SAL::SmartPtr<Chat> chat;
  SAL::SmartPtr<GroupChat> groupChat;
  {
    SAL::MutexLock lock(m_refsLock);
    client = m_client;
    chat = m_chat;
    groupChat = m_groupChat;
  }
  // For a one-to-one transfer the chat service sends the notification itself. If there is no chat,
  // or it does not implement ImdnSender, the sender is null.
  SAL::SmartPtr<ImdnSender> sender;
  if (record->isGroup())
    sender.attach(new FtGroupImdnSender(record->getContributionId(), identityUri(), groupChat.get()));
  else
    sender = dynamic_cast<ImdnSender*>(chat.get());
  aString text(url.getUriText());
  // The message id is added as a token parameter: a URL that already has a query gets &token=, one
  // without gets ?token=. The id is encoded because it may hold characters with a meaning of their
  // own in a URL.
  text += text.find("?") >= 0 ? "&" : "?";
  text += aString::formatted("token=%s", SIP::Uri::urlEncode(imdnMessageId.c_str(), imdnMessageId.getLength(), true).c_str());
  SAL::SmartPtr<SIP::HTTPTransport> transport = getHTTPTransport();
  SAL::SmartPtr<SAL::TimerManager> timers = getTimerManager();
  SAL::SmartPtr<FileTransferListener> listener;
  {
    SAL::MutexLock lock(m_refsLock);
    listener = m_listener;
  }
  SAL::SmartPtr<FileProgressiveDownload> download;
  download.attach(new FileProgressiveDownload(client.get(), transport.get(), timers.get(), sender.get(),
                                              SIP::HttpUri(text), target, record->getRemoteUri(),
                                              record->getSenderInstance(), imdnMessageId, record.get(),
                                              listener.get(), this));
  if (!ownFile) download->startFromByteZero();
  // Attached before the first request, so that a retry can find this download through takeWork and
  // stop it.
  record->setWork(FileTransferRecord::WorkDownload, download.get());
  download->runNextRequest();
  return true;
}

// The call says only that the download has ended; the record's state tells how. A failed one keeps
// its database entry.
void FileTransferManagerImpl::onDownloadCompleted(const aString& transferId) {
  SAL_LOG_INFO(getLog, "%s(): FT-HTTP download for session %s completed", "onDownloadCompleted", transferId.c_str());
  // A complete download no longer waits in the database.
  if (FileTransferRecordPtr record = getTransfer(transferId))
    if (record->getState() == FileTransferSuccessful && record->isStoreAndForward()) removeDeferredFt(record, 1);
  setCleanupTimer();
}

// ------------------------------------------------------------ clean-up

void FileTransferManagerImpl::doFtHttpCleanup() {
  m_ftHttpCleanupPending = false;
  const int64_t now = nowMs();
  // Widened to 64 bits before the multiplication, since 32 bits would overflow above 2147483
  // seconds. The default of 3000 seconds gives 3000000 ms, or 50 minutes.
  const int64_t timeoutMs = int64_t(SAL::ConfigurationStore::getInt("RCS.FTHTTP.Cleanup.Timeout", 3000)) * 1000;
  std::vector<FileTransferRecordPtr> moved;
  {
    SAL::MutexLock lock(m_lock);
    for (auto pos = m_records.getHeadPosition(); pos;) {
      // getNext moves pos on, so the current position is saved for removeAt. The record is held by
      // a counted copy here and not by reference, because removing the entry would leave a
      // reference dangling.
      const auto current = pos;
      FileTransferRecordPtr record = m_records.getNext(pos);
      // Only uploaded transfers whose link was sent count (not MSRP
      // transfers, not received links, not records never uploaded).
      if (record->isIncoming() || !record->isStoreAndForward() || record->getState() != FileTransferSuccessfulNotRecv)
        continue;
      bool move = false;
      // An expiry of -1 means the record has none, and its age since the upload is used instead.
      // With the default timeout, a link uploaded 2999 seconds ago stays and one uploaded 3000
      // seconds ago goes.
      if (record->getExpiry() == -1) {
        if (now - record->getUploadCompletionTime() >= timeoutMs) {
          SAL_LOG_INFO(getLog, "%s(): Invite time is more than %d seconds", "doFtHttpCleanup", int(timeoutMs / 1000));
          move = true;
        }
      } else if (record->getExpiry() < now) {
        move = true;
      }
      if (move) {
        moved.push_back(record);
        m_records.removeAt(current);
      }
    }
  }
  for (const FileTransferRecordPtr& record : moved) {
    SAL_LOG_INFO(getLog, "%s(): remote hasn't downloaded the FT-HTTP and it has expired", "doFtHttpCleanup");
    record->setFailReason(FailTimeout);
    record->setState(FileTransferFailed);
    // The listener hears of the failure only for links that had an expiry of their own. Those that
    // aged out by the general timeout are failed without a call.
    if (record->getExpiry() != -1) {
      SAL_LOG_INFO(getLog, "%s(): fail reason set to %d", "doFtHttpCleanup", int(FailTimeout));
      if (SAL::SmartPtr<FileTransferListener> listener = listenerFor(record->getType()))
        listener->onFTFailed(record, FailTimeout);
    }
    // The record has left the list, so its own timer must not fire for it any more.
    if (SAL::SmartPtr<SAL::TimerManager> timers = getTimerManager()) timers->cancel(record->expiryTimer());
    removeDeferredFt(record, 5);
    setCleanupTimer();
  }
}

}  // namespace RCS
