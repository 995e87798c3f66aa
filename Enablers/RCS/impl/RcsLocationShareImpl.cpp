/*
 * Builds location documents and sends them by chat message, group chat or file transfer, and turns
 * incoming ones into listener calls. Commands take a snapshot of the shared references with refs()
 * and build the document with documentText(); file commands then store it with makeLocationFile()
 * before handing its path to the transfer manager. Incoming messages and finished transfers meet
 * in parseInto(), and the listener gets the location only if that succeeds. m_ownFiles ties the
 * two directions together: a path enters it on creation and leaves it when the file is deleted or
 * passed to the application. attach() must run before anything can be sent, and quit() drops the
 * references again.
 */
#include "Enablers/RCS/impl/RcsLocationShareImpl.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "Enablers/RCS/impl/FileTransferImpl.h"
#include "Enablers/RCS/impl/RcsServicesImpl.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/OS/File.h"
#include "SAL/Utils/XmlNormalizer.h"
#include "SIP/Types/Imdn.h"

SAL_LOG_CHANNEL(getLog, "rcs.locationshare")

namespace RCS {

using SAL::aString;

namespace {

constexpr const char* kPushKind = "location-push";
constexpr const char* kPullKind = "location-pull";
constexpr const char* kPullFileName = "location-pull.xml";
// Requested-notification bit of a display notification.
constexpr uint32_t kDisplayRequested = 8;

// Writes all of the text; false on any error.
bool writeAll(int fd, const aString& text) {
  // write() may take only part of the text, so pointer and remainder move on by what was accepted.
  // Empty text skips the loop and succeeds, which is how an empty placeholder file is made.
  const char* data = text.c_str();
  size_t left = size_t(text.getLength());
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure too; otherwise a descriptor that accepts nothing would keep the loop
    // running forever.
    if (n <= 0) return false;
    data += n;
    left -= size_t(n);
  }
  return true;
}

// At most limit + 1 bytes of the file (never through a link); false when it
// cannot be opened or read.
bool readCapped(const char* path, size_t limit, std::string& out) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, so a file
  // swapped for a link is not read.
  const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buffer[4096];
  bool ok = true;
  // Going on until the size passes the limit lets the caller tell a document of exactly the limit
  // from a longer one. With limit 10240 and full reads the size goes 4096, 8192, 12288; the loop
  // then ends and the text is cut to 10241 bytes, still one more than RcsLocationPushXml::parse
  // accepts.
  while (out.size() <= limit) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    out.append(buffer, size_t(n));
  }
  ::close(fd);
  if (out.size() > limit + 1) out.resize(limit + 1);
  return ok;
}

// position holds latitude first, then longitude. A null label leaves the new location's label
// empty, and the retention seconds count from this call, not from the moment of sending.
// Valid-until and time offset keep their defaults.
SAL::SmartPtr<RcsLocation> makeLocation(const char* label, std::pair<double, double> position, double radius,
                                        int64_t retentionSeconds) {
  SAL::SmartPtr<RcsLocation> location = RcsLocationShareImpl::createLocation();
  location->setLabel(label);
  location->setPosition(position.first, position.second, radius);
  location->setRetentionExpiry(retentionSeconds);
  return location;
}

}  // namespace

// The constructor is private, so instances come from here and are held by a SmartPtr from the
// start.
SAL::SmartPtr<RcsLocationShareImpl> RcsLocationShareImpl::create() {
  return SAL::adopt(new RcsLocationShareImpl);
}

RcsLocationShareImpl::~RcsLocationShareImpl() = default;

SAL::SmartPtr<RcsLocation> RcsLocationShareImpl::createLocation() { return SAL::adopt(new RcsLocation); }

// Copies all references under one lock, so a command works with a consistent set and keeps those
// objects alive even if quit() runs meanwhile. Members may be null before attach() or after
// quit(), so callers test the ones they use.
RcsLocationShareImpl::Refs RcsLocationShareImpl::refs() {
  SAL::MutexLock lock(m_lock);
  return Refs{m_listener, m_fileTransfer, m_chat, m_groupChat, m_configuration};
}

SAL::SmartPtr<RcsLocationListener> RcsLocationShareImpl::listener() {
  SAL::MutexLock lock(m_lock);
  return m_listener;
}

// The services are asked before m_lock is taken, keeping the rule that no other service is called
// under it. The configuration is found only when the facade is an RcsServicesImpl with a client;
// otherwise it stays null, which RcsLocationPushXml::generate allows.
void RcsLocationShareImpl::attach(RcsServices* services) {
  if (!services) return;
  SAL::SmartPtr<FileTransferManager> fileTransfer = services->getFileTransfer();
  SAL::SmartPtr<Chat> chat = services->getChat();
  SAL::SmartPtr<GroupChat> groupChat = services->getGroupChat();
  SAL::SmartPtr<SIP::ClientConfigurationObject> configuration;
  if (auto* facade = dynamic_cast<RcsServicesImpl*>(services))
    if (SAL::SmartPtr<SIP::SIPClient> client = facade->getClient()) configuration = client->getConfiguration();
  {
    SAL::MutexLock lock(m_lock);
    m_fileTransfer = fileTransfer;
    m_chat = chat;
    m_groupChat = groupChat;
    m_configuration = configuration;
  }
  // Registration comes after the members are stored, so a transfer event arriving at once already
  // finds the manager in refs().
  if (fileTransfer) {
    fileTransfer->setListener(this, FileTransferTypeLocationPush);
    fileTransfer->setListener(this, FileTransferTypeLocationPull);
  }
}

void RcsLocationShareImpl::quit() {
  SAL_LOG_INFO(getLog, "%s(): ", "RCS::RcsLocationShareImpl::quit");
  // These locals are declared outside the locked block so that the references swapped into them
  // are released after m_lock is free. A destructor run by the last release therefore never runs
  // under the lock.
  SAL::SmartPtr<FileTransferManager> fileTransfer;
  SAL::SmartPtr<Chat> chat;
  SAL::SmartPtr<GroupChat> groupChat;
  SAL::SmartPtr<RcsLocationListener> listener;
  SAL::SmartPtr<SIP::ClientConfigurationObject> configuration;
  {
    SAL::MutexLock lock(m_lock);
    listener.swap(m_listener);
    fileTransfer.swap(m_fileTransfer);
    chat.swap(m_chat);
    groupChat.swap(m_groupChat);
    configuration.swap(m_configuration);
  }
  // The manager no longer reports location transfers here (nor keeps this
  // enabler alive).
  if (fileTransfer) {
    fileTransfer->setListener(nullptr, FileTransferTypeLocationPush);
    fileTransfer->setListener(nullptr, FileTransferTypeLocationPull);
  }
}

// An event handler already under way holds its own reference from listener(), so the previous
// listener can still get that one call after being replaced.
void RcsLocationShareImpl::setListener(RcsLocationListener* listener) {
  SAL::MutexLock lock(m_lock);
  m_listener = listener;
}

aString RcsLocationShareImpl::documentText(const RcsLocation& location, const SIP::Uri& entity,
                                           SIP::ClientConfigurationObject* configuration) {
  TiXmlDocument document;
  if (!RcsLocationPushXml::generate(document, location, entity, configuration)) return aString();
  aString text;
  SAL::XmlPrinter::print(text, document);
  return text;
}

// The folder is joined to the name without a separator, so it has to end in one. Names are tried
// from n = 1 (no suffix) to 9999, so several files made in the same second get distinct names.
aString RcsLocationShareImpl::makeLocationFile(const char* kind, const aString& text) {
  const std::string folder = SAL::File::getAppTempFolderUTF8().c_str();
  const std::string stem = folder + std::to_string(uint64_t(::time(nullptr))) + "-" + kind;
  for (int n = 1; n < 10000; ++n) {
    const std::string path = n == 1 ? stem + ".xml" : stem + "-" + std::to_string(n) + ".xml";
    // O_EXCL makes the existence check and the creation one step: two threads choosing the same
    // name cannot both get it, and the loser sees EEXIST and tries the next number. Mode 0600
    // keeps the user's position readable by the owner only.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      SAL_LOG_ERROR(getLog, "%s(): Unable to create %s (errno %d)", "RCS::RcsLocationShareImpl::makeLocationFile",
                    path.c_str(), errno);
      return aString();
    }
    // A partly written file is unlinked directly below, as it has not yet entered m_ownFiles.
    const bool written = writeAll(fd, text);
    ::close(fd);
    if (!written) {
      SAL_LOG_ERROR(getLog, "%s(): Unable to write %s", "RCS::RcsLocationShareImpl::makeLocationFile", path.c_str());
      ::unlink(path.c_str());
      return aString();
    }
    SAL::MutexLock lock(m_lock);
    m_ownFiles.insert(path);
    return aString(path.c_str());
  }
  // Reached only when all 9999 names for this second and kind are taken.
  return aString();
}

// Paths not in m_ownFiles are left alone, so callers may pass whatever path a transfer record
// carries.
void RcsLocationShareImpl::removeOwnFile(const aString& path) {
  if (path.isEmpty()) return;
  {
    SAL::MutexLock lock(m_lock);
    // The erase is both the ownership test and the claim: of two threads ending the same transfer,
    // one gets 1 and unlinks, the other gets 0 and returns. The unlink itself happens outside the
    // lock.
    if (m_ownFiles.erase(std::string(path.c_str())) == 0) return;
  }
  ::unlink(path.c_str());
}

FileTransferRecordPtr RcsLocationShareImpl::pushLocationByFile(FileTransferRecordPtr& out, const SIP::Uri& entity,
                                                               const SIP::Uri& remote, double radius,
                                                               const char* label, std::pair<double, double> position,
                                                               int64_t retentionSeconds, const aString& callerText) {
  Refs r = refs();
  SAL::SmartPtr<RcsLocation> location = makeLocation(label, position, radius, retentionSeconds);
  const aString path = makeLocationFile(kPushKind, documentText(*location, entity, r.configuration.get()));
  if (!path.isEmpty() && r.fileTransfer) {
    r.fileTransfer->addFile(out, path, remote, FileTransferTypeLocationPush, aString(), callerText, false);
    // A null record means no transfer took the file on, so no later event would delete it.
    // Otherwise it must stay until onFTSuccessful() or onFTFailed() removes it.
    if (!out) removeOwnFile(path);
  } else if (!path.isEmpty()) {
    removeOwnFile(path);
  }
  return out;
}

// Without a chat service nothing is sent and messageId comes back as the caller passed it.
aString RcsLocationShareImpl::pushLocationByChat(aString& messageId, const SIP::Uri& entity, const SIP::Uri& remote,
                                                 const RcsLocation& location) {
  Refs r = refs();
  if (!r.chat) return messageId;
  SIP::SimpleMessage message;
  message.setHeader("Content-Type", RcsLocationPushXml::kContentType);
  message.setBody(documentText(location, entity, r.configuration.get()), true);
  r.chat->sendMessage(messageId, remote, message, nullptr, nullptr, nullptr);
  return messageId;
}

// The answer depends on the contact: the chat service is asked whether this remote accepts the
// location content type. False without a chat service.
bool RcsLocationShareImpl::canPushLocationByChat(const SIP::Uri& remote) {
  SAL::SmartPtr<Chat> chat = refs().chat;
  return chat && chat->isContentTypeAccepted(remote, RcsLocationPushXml::kContentType);
}

aString RcsLocationShareImpl::pushLocationToGroup(aString& messageId, const SIP::Uri& entity,
                                                  const aString& contributionId, const RcsLocation& location) {
  Refs r = refs();
  if (!r.groupChat) return messageId;
  // Needed by the sendMessage call, but its value is not passed on to the caller.
  int32_t state = 0;
  r.groupChat->sendMessage(messageId, contributionId, aString(RcsLocationPushXml::kContentType),
                           documentText(location, entity, r.configuration.get()), state);
  return messageId;
}

FileTransferRecordPtr RcsLocationShareImpl::requestLocationPull(FileTransferRecordPtr& out, const aString& unused,
                                                                const SIP::Uri& remote, const aString& callerText) {
  (void)unused;
  auto* manager = dynamic_cast<FileTransferManagerImpl*>(refs().fileTransfer.get());
  if (!manager) return out;
  // The name is taken now so that no other transfer writes there.
  const aString path = makeLocationFile(kPullKind, aString());
  if (path.isEmpty()) return out;
  out = manager->requestFile(aString(kPullFileName), path, remote, FileTransferTypeLocationPull, callerText);
  // Without a record no transfer event will follow, so the reserved empty file is deleted here.
  if (!out) removeOwnFile(path);
  return out;
}

bool RcsLocationShareImpl::acceptLocationPush(const aString& sessionId) {
  SAL_LOG_INFO(getLog, "%s(%s)", "RCS::RcsLocationShareImpl::acceptLocationPush", sessionId.c_str());
  SAL::SmartPtr<FileTransferManager> manager = refs().fileTransfer;
  if (!manager) return false;
  // The empty file reserves a unique path for the incoming data before the transfer is accepted.
  // It counts as made here, so a refused or failed transfer cleans it up, while a successful one
  // hands it to the application.
  const aString path = makeLocationFile(kPushKind, aString());
  if (path.isEmpty()) return false;
  const bool accepted = manager->acceptTransfer(sessionId, path);
  if (!accepted) removeOwnFile(path);
  return accepted;
}

// Answers a pull request by sending a document: the location is written to a file first, and
// accepting the session names that file as its content.
bool RcsLocationShareImpl::acceptLocationPull(const aString& sessionId, const SIP::Uri& entity, const char* label,
                                              double radius, std::pair<double, double> position,
                                              int64_t retentionSeconds) {
  Refs r = refs();
  SAL::SmartPtr<RcsLocation> location = makeLocation(label, position, radius, retentionSeconds);
  const aString path = makeLocationFile(kPullKind, documentText(*location, entity, r.configuration.get()));
  if (path.isEmpty()) {
    SAL_LOG_ERROR(getLog, "%s(): Unable to save location pull to %s", "RCS::RcsLocationShareImpl::acceptLocationPull",
                  aString::formatted("%s%s", SAL::File::getAppTempFolderUTF8().c_str(), kPullFileName).c_str());
    return false;
  }
  // A missing manager counts as not accepted, so the document file is removed on that path as
  // well.
  const bool accepted = r.fileTransfer && r.fileTransfer->acceptTransfer(sessionId, path);
  if (!accepted) removeOwnFile(path);
  return accepted;
}

void RcsLocationShareImpl::rejectLocation(const aString& sessionId) {
  if (SAL::SmartPtr<FileTransferManager> manager = refs().fileTransfer) manager->rejectTransfer(sessionId);
}

// On failure the location may be partly filled, so callers drop it. function is the calling
// handler's name, so the warning shows which path the document came in by.
bool RcsLocationShareImpl::parseInto(const aString& text, RcsLocation& location, const char* function) {
  if (RcsLocationPushXml::parse(text, location)) return true;
  SAL_LOG_WARN(getLog, "%s(): Parse failed for XML content", function);
  return false;
}

void RcsLocationShareImpl::handleChatMessage(const SIP::Uri& sender, const SIP::CPIMMessage& cpim,
                                             const SIP::SimpleMessage& message) {
  constexpr const char* kFn = "RCS::RcsLocationShareImpl::handleChatMessage";
  SAL::SmartPtr<RcsLocation> location = createLocation();
  // Parsing comes before the listener lookup, so a bad document is logged even when nobody is
  // listening.
  if (!parseInto(message.getDecodedBody(), *location, kFn)) return;
  SAL::SmartPtr<RcsLocationListener> listener = this->listener();
  if (!listener) {
    SAL_LOG_WARN(getLog, "%s(): No handler", kFn);
    return;
  }
  aString messageId;
  SIP::ImdnRequestFlags requested = 0;
  SAL::Array<aString> routes;
  // The message id reaches the listener only if the headers parse and the display bit is set.
  // Requested flags of 12 (8 + 4) keep the id, as 12 & 8 is 8; flags of 4 clear it. An empty id
  // thus tells the listener that no display notification was asked for.
  if (!SIP::IMDN::parseCpimHeaders(cpim, messageId, requested, routes) || (requested & kDisplayRequested) == 0)
    messageId = aString();
  listener->onChatLocationPushed(sender, *location, messageId);
}

// Unlike the one-to-one case, the CPIM headers are not read and the listener gets no message id;
// the contribution id tells it which group the location belongs to.
void RcsLocationShareImpl::handleGroupChatMessage(const SIP::Uri& sender, const SIP::CPIMMessage& cpim,
                                                  const SIP::SimpleMessage& message, const aString& contributionId) {
  (void)cpim;
  constexpr const char* kFn = "RCS::RcsLocationShareImpl::handleGroupChatMessage";
  SAL::SmartPtr<RcsLocation> location = createLocation();
  if (!parseInto(message.getDecodedBody(), *location, kFn)) return;
  SAL::SmartPtr<RcsLocationListener> listener = this->listener();
  if (!listener) {
    SAL_LOG_WARN(getLog, "%s(): No handler", kFn);
    return;
  }
  listener->onGroupLocationPushed(contributionId, sender, *location);
}

// ---------------------------------------------------------------- file transfer events

// A location offer (push or pull) goes to the listener when it is small
// enough; otherwise, or when the listener declines, it is rejected.
bool RcsLocationShareImpl::offerLocation(const FileTransferRecordPtr& record, const char* method,
                                         bool (RcsLocationListener::*ask)(const FileTransferRecordPtr&)) {
  SAL_LOG_INFO(getLog, "%s(%s)", method, record->getSessionId().c_str());
  SAL::SmartPtr<RcsLocationListener> listener = this->listener();
  // The tests run left to right, so an oversized offer is never shown to the listener. A size of
  // 10239 is offered, 10240 is rejected. ask selects the push or pull question, and a true answer
  // leaves the session open for a later accept or reject call.
  if (record->getFileSize() < kMaxLocationFileBytes && listener && ((*listener).*ask)(record)) return true;
  rejectLocation(record->getSessionId());
  // Still true after a rejection, because the offer has been dealt with here.
  return true;
}

bool RcsLocationShareImpl::onIncomingFT(const FileTransferRecordPtr& record) {
  return offerLocation(record, "RCS::RcsLocationShareImpl::onIncomingFT", &RcsLocationListener::onLocationPushRequest);
}

// Group file offers are neither shown to the listener nor rejected here.
bool RcsLocationShareImpl::onIncomingGroupFT(const FileTransferRecordPtr& record) {
  (void)record;
  return false;
}

bool RcsLocationShareImpl::onIncomingFTPull(const FileTransferRecordPtr& record) {
  return offerLocation(record, "RCS::RcsLocationShareImpl::onIncomingFTPull",
                       &RcsLocationListener::onLocationPullRequest);
}

void RcsLocationShareImpl::onFTStart(const FileTransferRecordPtr& record) {
  if (SAL::SmartPtr<RcsLocationListener> listener = this->listener()) listener->onLocationShareStarted(record);
}

void RcsLocationShareImpl::onFTStartDeferred(const FileTransferRecordPtr& record) { (void)record; }

void RcsLocationShareImpl::onFTEstablished(const FileTransferRecordPtr& record) {
  if (SAL::SmartPtr<RcsLocationListener> listener = this->listener()) listener->onLocationShareEstablished(record);
}

void RcsLocationShareImpl::onFTProgress(const FileTransferRecordPtr& record, uint64_t bytes) {
  // A received location document is small: one that grows beyond the
  // limit is not taken in whole.
  if (record->isReceivingSide() && bytes >= kMaxLocationFileBytes) {
    SAL_LOG_WARN(getLog, "%s(): %s exceeds %u bytes, hanging up", "RCS::RcsLocationShareImpl::onFTProgress",
                 record->getSessionId().c_str(), unsigned(kMaxLocationFileBytes));
    if (SAL::SmartPtr<FileTransferManager> manager = refs().fileTransfer)
      manager->hangupTransfer(record->getSessionId());
    // The listener gets no progress call for the hung-up transfer. The file is not deleted here;
    // that is left to onFTFailed().
    return;
  }
  if (SAL::SmartPtr<RcsLocationListener> listener = this->listener())
    listener->onLocationShareProgress(record, bytes);
}

void RcsLocationShareImpl::onFTSuccessful(const FileTransferRecordPtr& record) {
  constexpr const char* kFn = "RCS::RcsLocationShareImpl::onFTSuccessful";
  SAL::SmartPtr<RcsLocationListener> listener = this->listener();
  const aString path = record->getFilePath();
  if (!listener) {
    // A sent file has served its purpose even when nobody is listening, so it is still deleted.
    if (!record->isReceivingSide()) removeOwnFile(path);
    return;
  }
  if (record->isReceivingSide()) {
    std::string text;
    // The limit is that of the parser; a longer file arrives here one byte over it and is then
    // refused by parseInto().
    if (!readCapped(path.c_str(), size_t(RcsLocationPushXml::kMaxDocumentBytes), text)) {
      SAL_LOG_ERROR(getLog, "%s(): Unable to open file %s", kFn, path.c_str());
      return;
    }
    // The received file stays for the application; no longer ours to delete.
    {
      SAL::MutexLock lock(m_lock);
      m_ownFiles.erase(std::string(path.c_str()));
    }
    SAL::SmartPtr<RcsLocation> location = createLocation();
    // The location goes to the listener before the general success call below. A document that
    // does not parse skips this step, yet the transfer itself is still reported as successful.
    if (parseInto(aString(text.data(), int(text.size())), *location, kFn)) {
      if (record->getType() == FileTransferTypeLocationPull)
        listener->onLocationPullReceived(record, *location);
      else
        listener->onLocationPushReceived(record, *location);
    }
  } else {
    // Sending side: the transfer is complete, so the temporary document is no longer needed.
    removeOwnFile(path);
  }
  listener->onLocationShareSuccessful(record);
}

// The listener is told first, so the file still exists during its call; the reason code is not
// passed on. Deletion covers both directions, a document to be sent and a file reserved for
// receiving, and does nothing for a path not made here.
void RcsLocationShareImpl::onFTFailed(const FileTransferRecordPtr& record, int32_t reason) {
  (void)reason;
  if (SAL::SmartPtr<RcsLocationListener> listener = this->listener()) listener->onLocationShareFailed(record);
  removeOwnFile(record->getFilePath());
}

void RcsLocationShareImpl::onFTDeferredAvailable(const FileTransferRecordPtr& record) { (void)record; }
void RcsLocationShareImpl::onThumbLoaded(const FileTransferRecordPtr& record) { (void)record; }
void RcsLocationShareImpl::onThumbLoadFailed(const FileTransferRecordPtr& record) { (void)record; }

}  // namespace RCS
