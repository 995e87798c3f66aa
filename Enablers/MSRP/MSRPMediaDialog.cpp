// The MSRP media dialog: MSRP sessions for offered and added lines, the
// INVITE and answer held until the session's path is known, single-line
// removal, liveness and the end without BYE.
#include "Enablers/MSRP/MSRPMediaDialog.h"

#include "Enablers/MSRP/MSRPChatSession.h"
#include "Enablers/MSRP/MSRPFileSession.h"
#include "Enablers/MSRP/MSRPDialogManager.h"
#include "SAL/Log/Assert.h"
#include "Enablers/MSRP/MSRPLog.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/Dialog.h"
#include "SIP/Stack/SIPStack.h"

// Puts MSRP chat and file sessions into a SIP media dialog and decides when its messages may go
// out and how it ends. addMedia builds a session for a line of our own and lists it in m_Medias,
// while createMediaSession builds one from a peer's line and hands it back to its caller. An
// INVITE or response is finished here, then offered to the MSRP session, and reaches the base
// class only if the session does not hold it. Methods that walk the sessions work on a copy of
// m_Medias, so m_MediaLock is not held while a session is called; m_DialogLock guards m_Dialog in
// the same way.
SAL_LOG_CHANNEL(getLog, "sip.media.msrpdialog")

#define MSRP_DIALOG_LOG(level, ...) MSRP_LOG(getLog, level, __VA_ARGS__)

namespace SIP {

using SAL::ConfigurationStore;

namespace {

// These two names are compared with what getSessionClassName() and getOfferSessionType() return,
// so they must stay equal to the strings used there. A changed spelling still compiles, but
// lookups and session creation would stop matching.
const char kChatClass[] = "MSRPChatSession";
const char kFileClass[] = "MSRPFileSession";
const char kBlackbirdIari[] = "*;+g.3gpp.iari-ref=\"urn%3Aurn-7%3A3gpp-application.ims.iari.rcse.im\"";

// The last URI of a "path" attribute of the line; false when there is none
// or it is no msrp URI.
bool lastPathUri(const SDPMediaDescription& media, MsrpUri& out) {
  aString path;
  if (!media.getAttribute("path", path)) return false;
  path.trim();
  const int space = path.reverseFind(' ');
  out = MsrpUri(space >= 0 ? path.mid(space + 1) : path);
  return out.isValid();
}

// The result is a borrowed pointer, valid only while the caller's MediaSessionPtr or copied array
// keeps the session alive. A null session, another media type or a foreign class gives null.
MSRPMediaSession* asMsrp(const MediaSessionPtr& session) {
  if (!session || session->getMediaType().compareNoCase("msrp") != 0) return nullptr;
  return dynamic_cast<MSRPMediaSession*>(session.get());
}

}  // namespace

SAL::SmartPtr<MSRPMediaDialog> MSRPMediaDialog::createIncoming(MediaDialogManager* manager, DialogPtr dialog) {
  SAL::SmartPtr<MSRPMediaDialog> created;
  created.attach(new MSRPMediaDialog(manager, dialog));
  // The dialog gets a raw pointer to this object, which is why the ending paths below reset the
  // listener to null when they let go of the dialog.
  if (dialog) dialog->setListener(created.get());
  return created;
}

SAL::SmartPtr<MSRPMediaDialog> MSRPMediaDialog::createOutgoing(MediaDialogManager* manager, const Uri& remoteUri) {
  SAL::SmartPtr<MSRPMediaDialog> created;
  created.attach(new MSRPMediaDialog(manager, remoteUri));
  return created;
}

MSRPMediaDialog::MSRPMediaDialog(MediaDialogManager* manager, DialogPtr dialog) : MediaDialog(manager, dialog) {
  initMsrp();
}

MSRPMediaDialog::MSRPMediaDialog(MediaDialogManager* manager, const Uri& remoteUri) : MediaDialog(manager, remoteUri) {
  initMsrp();
}

void MSRPMediaDialog::initMsrp() {
  MSRP_DIALOG_LOG(SAL::LOG_DEBUG, "%s(%p)", static_cast<void*>(this));
  m_bStartMediaOnConfirm = true;
  setMsrpSessionExpires();
}

MSRPMediaDialog::~MSRPMediaDialog() = default;

// Does nothing unless Session.Expires.Enable.MSRP is non-zero. Each value falls back in steps: the
// interval to the manager's default, the refresher first to the general key and then to 0. With
// only Session.Expires.Refresher=1 configured, the refresher is 1. It reads m_DialogManager, so it
// can run only once the base constructor is done.
void MSRPMediaDialog::setMsrpSessionExpires() {
  SAL::SmartPtr<DialogManager> manager = m_DialogManager;
  if (ConfigurationStore::getInt("Session.Expires.Enable.MSRP", 0) == 0 || !manager) return;
  const int32_t interval = ConfigurationStore::getInt("Session.Expires.MSRP", manager->getDefaultSessionExpires());
  const int32_t refresher = ConfigurationStore::getInt("Session.Expires.Refresher.MSRP",
                                                       ConfigurationStore::getInt("Session.Expires.Refresher", 0));
  MSRP_DIALOG_LOG(SAL::LOG_INFO, "%s(): Using MSRP specific settings; SE=%d, minSE=%d, refresher=%d", interval, -1,
                  refresher);
  requestSessionTimer(interval, 0, refresher);
}

MediaSessionPtr MSRPMediaDialog::addMedia(const aString& mediaType, const Attributes& parameters, bool secure) {
  (void)secure;  // MSRP security follows the scheme, not SRTP
  return addMedia(mediaType, parameters);
}

// Builds a session for a line we add. The "type" parameter picks the class: "chat", or "file" and
// "imageshare", which both give a file session and also need a "file" parameter. On a wrong or
// missing parameter the result is null and m_Medias stays unchanged.
MediaSessionPtr MSRPMediaDialog::addMedia(const aString& mediaType, const Attributes& parameters) {
  MSRP_DIALOG_LOG(SAL::LOG_DEBUG, "%s(%s)", mediaType.c_str());
  if (mediaType.compareNoCase("msrp") != 0) {
    MSRP_DIALOG_LOG(SAL::LOG_WARN, "%s: Wrong media type %s", mediaType.c_str());
    return MediaSessionPtr();
  }
  const auto* typeNode = parameters.findNode("type");
  if (!typeNode) {
    MSRP_DIALOG_LOG(SAL::LOG_WARN, "%s: Missing required session parameter %s", "type");
    return MediaSessionPtr();
  }
  int32_t index;
  {
    SAL::MutexLock lock(m_MediaLock);
    // The new line goes behind the existing ones, so with two sessions listed it gets index 2. The
    // lock covers only the count, because the session is created without it and addMediaSession
    // takes it again.
    index = m_Medias.size();
  }
  const aString& type = typeNode->value;
  MediaSessionPtr session;
  if (type == "chat") {
    SAL::SmartPtr<MSRPChatSession> chat;
    MSRPChatSession::create(chat, this, 0, index, parameters);
    session = chat.get();
  } else if ((type == "file" || type == "imageshare") && !parameters.contains(aString("file"))) {
    MSRP_DIALOG_LOG(SAL::LOG_WARN, "%s: Missing session parameter file");
    return MediaSessionPtr();
  } else if (type == "file" || type == "imageshare") {
    SAL::SmartPtr<MSRPFileSession> file;
    MSRPFileSession::create(file, this, 0, index, parameters);
    session = file.get();
  } else {
    MSRP_DIALOG_LOG(SAL::LOG_WARN, "%s: Unsupported session type %s", type.c_str());
    return MediaSessionPtr();
  }
  if (!session) return MediaSessionPtr();
  addMediaSession(session);
  return session;
}

void MSRPMediaDialog::addMediaSession(const MediaSessionPtr& session) {
  if (!session) return;
  SAL::MutexLock lock(m_MediaLock);
  m_Medias.add(session);
}

// Builds a session for a line described by media. The manager's factory is asked first and wins if
// it returns a session; otherwise the content of the line decides between chat and file. The
// session is not added to m_Medias here.
MediaSessionPtr MSRPMediaDialog::createMediaSession(const aString& mediaType, int32_t index,
                                                    const SDPMediaDescription* media, const Attributes& parameters,
                                                    bool secure) {
  (void)secure;
  MSRPDialogManager* manager = dynamic_cast<MSRPDialogManager*>(m_Manager.get());
  if (manager && media) {
    MediaSessionPtr made = manager->createSessionFromFactory(this, mediaType, index, *media);
    if (made) return made;
  }
  // The type tested here is the one from the SDP line, "m=message", whereas addMedia and asMsrp
  // compare with the session's own media type, "msrp".
  if (mediaType.compareNoCase("message") != 0 || !media) {
    MSRP_DIALOG_LOG(SAL::LOG_INFO, "%s(): media type '%s' not supported", mediaType.c_str());
    return MediaSessionPtr();
  }
  const aString kind = MSRPMediaSession::getOfferSessionType(*media, this);
  if (kind == kChatClass) {
    SAL::SmartPtr<MSRPChatSession> chat;
    MSRPChatSession::create(chat, this, 0, index, parameters);
    return MediaSessionPtr(chat.get());
  }
  if (kind == kFileClass) {
    SAL::SmartPtr<MSRPFileSession> file;
    MSRPFileSession::create(file, this, 0, index, parameters);
    return MediaSessionPtr(file.get());
  }
  MSRP_DIALOG_LOG(SAL::LOG_WARN, "%s(): Unknown MSRP session type %s", kind.c_str());
  return MediaSessionPtr();
}

// True tells the caller not to send now: either the session has held the message, or there is no
// MSRP session or manager to send it for. False lets the caller pass the message on to the base
// class.
bool MSRPMediaDialog::holdUntilPathKnown(MessagePtr& message) {
  MediaSessionPtr media = getMediaSession("msrp");
  MSRPMediaSession* session = asMsrp(media);
  if (!session || !m_DialogManager) return true;  // nothing can be sent
  return session->holdUntilPathKnown(message);
}

void MSRPMediaDialog::sendInvite(MessagePtr request) {
  if (request && !m_subject.isEmpty()) request->setHeader("Subject", m_subject);
  // The tag is on by default and can be switched off by setting the key to 0. The loop compares
  // whole header values and stops at the first match, so a request that already carries the tag
  // does not get it twice.
  if (request && ConfigurationStore::getInt("RCS.Chat.BlackbirdFeatureTag", 1) != 0) {
    bool present = false;
    for (int i = 0; i < request->getHeaderCount("Accept-Contact") && !present; ++i)
      present = request->getHeader("Accept-Contact", i) == kBlackbirdIari;
    if (!present) request->addHeader("Accept-Contact", aString(kBlackbirdIari));
  }
  // This comes after the headers are set, so a held request already carries its subject and
  // feature tag.
  if (holdUntilPathKnown(request)) return;
  MediaDialog::sendInvite(request);
}

void MSRPMediaDialog::sendDialogResponse(MessagePtr response) {
  if (holdUntilPathKnown(response)) return;
  MediaDialog::sendDialogResponse(response);
}

// For a deferred invite the party of interest is the one named in Referred-By, not the one who
// sent the INVITE. If the chat session, the dialog, the header or a valid URI in it is missing,
// the base class answers.
Uri MSRPMediaDialog::getRemoteUri() {
  SAL::SmartPtr<MSRPMediaSession> chat = getMSRPSession(kChatClass);
  const DialogPtr own = getDialog();
  if (chat && chat->isDeferredInvite() && own) {
    MessagePtr invite = own->getInitialRequest();
    if (invite && invite->hasReferredBy()) {
      Uri referredBy(invite->getReferredBy());
      if (referredBy.isValid()) return referredBy;
    }
  }
  return MediaDialog::getRemoteUri();
}

bool MSRPMediaDialog::acceptRefer(MediaDialogListener* listener, ReferProgressHandler* handler) {
  (void)listener, (void)handler;
  SAL_ASSERT_MSG(false, "false");
  return false;
}

void MSRPMediaDialog::setIsGroupCall(bool groupCall) {
  MediaDialog::setIsGroupCall(groupCall);
  if (groupCall) m_EventHeader = ConfigurationStore::getString("MSRP.GroupChat.EventHeader", "");
  MSRP_DIALOG_LOG(SAL::LOG_INFO, "%s(): => %d, event header '%s'", groupCall ? 1 : 0, m_EventHeader.c_str());
}

// Subscribes only for a group call whose chat session exists and is connected; otherwise it logs
// and returns without a retry, so the caller has to call again once the chat is connected.
void MSRPMediaDialog::sendConferenceInfoSubscribe() {
  if (!isGroupCall()) {
    MSRP_DIALOG_LOG(SAL::LOG_DEBUG, "%s(): Not a group call");
    return;
  }
  SAL::SmartPtr<MSRPMediaSession> chat = getMSRPSession(kChatClass);
  if (!chat) {
    MSRP_DIALOG_LOG(SAL::LOG_WARN, "%s(): No MSRP Chat media");
    return;
  }
  if (!chat->isConnected()) {
    MSRP_DIALOG_LOG(SAL::LOG_WARN, "%s(): Media is not connected");
    return;
  }
  MediaDialog::sendConferenceInfoSubscribe();
}

// Thins out the response when a peer offers the same MSRP session on several lines, for instance
// once as msrps and once as msrp. Lines are grouped by the path part of their last URI, which does
// not include the scheme, and one line of each group is kept. It has to run before the response is
// sent, since it works through removeFromResponse(). The raw pointers in the map are kept alive by
// the medias copy.
void MSRPMediaDialog::msrpPreResponseHook() {
  SAL::Array<MediaSessionPtr> medias;
  copyMedias(medias);
  SAL::Map<aString, MSRPMediaSession*> bySessionId(17);
  for (int i = 0; i < medias.size(); ++i) {
    MSRPMediaSession* later = asMsrp(medias[i]);
    if (!later) {
      MSRP_DIALOG_LOG(SAL::LOG_WARN, "%s(): Mixed sessions are unsupported");
      medias[i]->removeFromResponse();
      continue;
    }
    MsrpUri remote;
    // A line without a valid path cannot be matched with another, so it stays in the response as
    // it is.
    if (!lastPathUri(later->getRemoteOffer(), remote)) continue;
    const aString key = remote.getPath();
    SAL_LOG_INFO(getLog, "%s", key.c_str());
    MSRPMediaSession** found = nullptr;
    auto* node = bySessionId.findNode(key);
    if (node) found = &node->value;
    if (!found) {
      bySessionId[key] = later;
      continue;
    }
    // Of the lines of one peer session, the first whose scheme is ours stays.
    MSRPMediaSession* kept = *found;
    MsrpUri keptRemote, keptLocal;
    lastPathUri(kept->getRemoteOffer(), keptRemote);
    // Our scheme is taken from the answer, and from the local offer only when the answer has no
    // valid path.
    if (!lastPathUri(kept->copyLocalSDPAnswer(), keptLocal)) lastPathUri(kept->copyLocalSDPOffer(), keptLocal);
    // Example: the kept line was offered as msrps, but our side of it uses msrp. A later msrp line
    // then replaces it, and writing through found updates the map, so a third line is compared
    // with the new choice. With equal schemes the earlier line wins.
    if (remote.getScheme() == keptRemote.getScheme()) {
      later->removeFromResponse();
    } else if (keptLocal.getScheme() == remote.getScheme()) {
      kept->removeFromResponse();
      *found = later;
    } else {
      later->removeFromResponse();
    }
  }
}

// The timer runs if at least one line is a file session or is not MSRP. A dialog with only chat
// lines, or with none, gets no timer; chat plus file does.
void MSRPMediaDialog::startLivenessTimer() {
  SAL::Array<MediaSessionPtr> medias;
  copyMedias(medias);
  bool useful = false;
  for (int i = 0; i < medias.size() && !useful; ++i) {
    MSRPMediaSession* msrp = asMsrp(medias[i]);
    useful = !msrp || msrp->getSessionClassName() == kFileClass;
  }
  if (useful) MediaDialog::startLivenessTimer();
}

// Returns the first session whose class name matches, ignoring case, or null. The name is the one
// the session reports, so a subclass that reports its own name is not found under its parent's.
// The smart pointer keeps the session alive after the local copy is gone.
SAL::SmartPtr<MSRPMediaSession> MSRPMediaDialog::getMSRPSession(const char* className) {
  SAL::Array<MediaSessionPtr> medias;
  copyMedias(medias);
  for (int i = 0; i < medias.size(); ++i) {
    MSRPMediaSession* msrp = asMsrp(medias[i]);
    if (msrp && className && msrp->getSessionClassName().compareNoCase(className) == 0)
      return SAL::SmartPtr<MSRPMediaSession>(msrp);
  }
  return SAL::SmartPtr<MSRPMediaSession>();
}

// Looks at the first line only, and the name check leaves out subclasses of the file session that
// report another name.
bool MSRPMediaDialog::isGeoPush() {
  SAL::Array<MediaSessionPtr> medias;
  copyMedias(medias);
  if (medias.size() == 0) return false;
  MSRPFileSession* file = dynamic_cast<MSRPFileSession*>(medias[0].get());
  return file && file->getSessionClassName() == kFileClass && file->isPushLocation();
}

// Drops one line by setting its port to 0, the SDP way to mark a stream as ended. The session
// stays in m_Medias, because the lines of a later offer must keep their positions. For an MSRP
// session the change goes through editLocalSDPOffer instead of a direct reference.
void MSRPMediaDialog::removeMedia(MediaSession* session, bool hangUpIfLast) {
  if (!session) return;
  MSRPMediaSession* msrp = dynamic_cast<MSRPMediaSession*>(session);
  if (msrp)
    msrp->editLocalSDPOffer([](SDPMediaDescription& offer) { offer.setPort(0); });
  else
    session->getOfferSDP().setPort(0);
  SAL::Array<MediaSessionPtr> medias;
  copyMedias(medias);
  // Counts the lines still in use. With chat and file open, removing the file leaves 1 and a new
  // offer is sent; removing the chat as well leaves 0 and ends the call if hangUpIfLast is set.
  // Without that flag an active dialog sends an offer in which every port is 0.
  int32_t left = 0;
  for (int i = 0; i < medias.size(); ++i) left += medias[i]->copyLocalSDPOffer().getPort() != 0 ? 1 : 0;
  if (hangUpIfLast && left == 0) {
    hangUp(0, "", 0);
    return;
  }
  if (getSDPState() == SDPStateActive) sendOffer();
}

void MSRPMediaDialog::quit() {
  MSRP_DIALOG_LOG(SAL::LOG_DEBUG, "%s(%p)", static_cast<void*>(this));
  SAL::MutexLock quitLock(m_QuitLock);
  // A second call returns at once, unless the first one kept the dialog for its BYE; then the
  // whole sequence runs again.
  if (m_bQuit && !m_bKeptForBye) return;
  m_bQuit = true;
  m_bKeptForBye = false;
  // Both copies are taken before quitLocked(), so the sessions and the dialog can be put back
  // afterwards if the BYE is still unanswered.
  SAL::Array<MediaSessionPtr> medias;
  copyMedias(medias);
  DialogPtr dialog = getDialog();
  quitLocked();
  // Our BYE is on its way: keep answering for the dialog until it ends.
  if (dialog && dialog->getEndReason() == SIPDialog::ER_LocalEnded && !dialog->isTerminated()) {
    m_bKeptForBye = true;
    dialog->setListener(this);
    {
      SAL::MutexLock lock(m_DialogLock);
      m_Dialog = dialog;
    }
    SAL::MutexLock lock(m_MediaLock);
    m_Medias = medias;
  }
}

// A large message learns from the final answer to its INVITE whether the
// network's store kept it; its session tells that once, so the answer to a
// later BYE (below) adds nothing.
void MSRPMediaDialog::onDialogStateChange(DialogPtr dialog, int previousState, MessagePtr& message, bool& accept) {
  if (dialog && dialog->isOutgoing() && previousState == SIPDialog::dialogEarly &&
      dialog->getState() != SIPDialog::dialogEarly && message && !message->isRequest() &&
      message->getStatusCode() >= 200 && message->getCSeqMethod().getCode() == Method::INVITE) {
    SAL::Array<MediaSessionPtr> medias;
    copyMedias(medias);
    // Only the first line is told, and only about the answer that takes an outgoing dialog out of
    // the early state. Any status from 200 up counts, so a refusal is reported as well as a
    // success.
    MSRPMediaSession* first = medias.size() > 0 ? asMsrp(medias[0]) : nullptr;
    if (first) first->onFinalResponse(message);
  }
  MediaDialog::onDialogStateChange(dialog, previousState, message, accept);
}

// Passes the answer to the first session, then lets go of the dialog and all sessions. The session
// must hear of it first, because the list is emptied at the end.
void MSRPMediaDialog::onDialogFinalResponse(DialogPtr dialog, MessagePtr& response, MessagePtr& request) {
  (void)request;
  MSRP_DIALOG_LOG(SAL::LOG_INFO, "%s(): ");
  SAL::Array<MediaSessionPtr> medias;
  copyMedias(medias);
  if (medias.size() > 0) {
    MSRPMediaSession* first = asMsrp(medias[0]);
    if (first) first->onFinalResponse(response);
  }
  if (dialog) dialog->setListener(nullptr);
  DialogPtr own;
  {
    SAL::MutexLock lock(m_DialogLock);
    // The swap takes the dialog out under the lock, so setListener() runs without it. The listener
    // is reset on both pointers because the dialog passed in need not be the one stored here.
    own.swap(m_Dialog);
  }
  if (own) own->setListener(nullptr);
  SAL::MutexLock lock(m_MediaLock);
  m_Medias.removeAll();
}

// Ends the sessions first and then the dialog, according to its state. An incoming dialog not yet
// confirmed is rejected with code, an outgoing one is left, and an established one is removed
// through the manager.
void MSRPMediaDialog::quitWithoutBye(int32_t code) {
  MSRP_DIALOG_LOG(SAL::LOG_INFO, "%s(): code=%d", code);
  SAL::Array<MediaSessionPtr> medias;
  {
    SAL::MutexLock lock(m_MediaLock);
    // Swapping empties the shared list in one step, so each session is torn down once and without
    // m_MediaLock held.
    medias.swap(m_Medias);
  }
  for (int i = 0; i < medias.size(); ++i) {
    MSRP_DIALOG_LOG(SAL::LOG_DEBUG, "%s(): Tearing down media %d/%d [%s]", i + 1, medias.size(),
                    medias[i]->getMediaType().c_str());
    medias[i]->teardownMedia();
    medias[i]->setHandler(nullptr);
  }
  SAL::SmartPtr<DialogManager> manager = m_DialogManager;
  DialogPtr dialog = getDialog();
  if (dialog && manager) {
    if (dialog->isNullOrEarly()) {
      if (dialog->isIncoming())
        manager->rejectDialog(dialog, code, nullptr);
      else
        manager->leaveDialog(dialog, 0, nullptr, 0);
    } else {
      manager->removeDialog(dialog, 30);
    }
    dialog->setListener(nullptr);
    SAL::MutexLock lock(m_DialogLock);
    // The stored dialog is cleared before hangUp() below, and the lock ends with this block, so
    // hangUp() runs without it.
    m_Dialog.clear();
  }
  hangUp(code, "", 0);
}

void MSRPMediaDialog::addParticipants(const SAL::Array<Uri>& users, const SAL::Map<aString, aString>* extraHeaders) {
  if (!isGroupCall()) {
    MSRP_DIALOG_LOG(SAL::LOG_WARN, "%s(): Not a group session");
    return;
  }
  DialogPtr dialog = getDialog();
  if (!m_DialogManager || !dialog) return;
  // The bits are independent: a peer that allows REFER, with default settings, gives 0x1 | 0x4 =
  // 0x5. MSRP.ReferInDialogAlways sets 0x1 even if the peer does not list REFER.
  int32_t flags = 0;
  if (ConfigurationStore::getInt("MSRP.ReferInDialogAlways", 0) != 0 || dialog->isMethodAllowed(Method::REFER))
    flags |= 0x1;
  if (ConfigurationStore::getInt("MSRP.UseReferToForOneContact", 1) != 0) flags |= 0x4;
  sendGroupRefer(dialog->getRemoteTarget(), users, flags, extraHeaders);
}

// Reads the header from the first INVITE of the dialog, whichever side sent it. On false, out is
// unchanged.
bool MSRPMediaDialog::getContributionId(aString& out) {
  DialogPtr dialog = getDialog();
  MessagePtr invite = dialog ? dialog->getInitialRequest() : MessagePtr(nullptr);
  if (!invite || !invite->hasHeader("Contribution-ID")) return false;
  out = invite->getHeader("Contribution-ID", 0);
  return true;
}

// Works for incoming dialogs only. Referred-By takes precedence over From, so an INVITE sent on
// behalf of someone reports that person. URI parameters are removed, and a missing Subject gives
// an empty string. On false neither output is changed.
bool MSRPMediaDialog::getInviteOrigin(Uri& origin, aString& subject) {
  DialogPtr dialog = getDialog();
  if (!dialog || !dialog->isIncoming()) return false;
  MessagePtr invite = dialog->getInitialRequest();
  if (!invite) return false;
  origin = Uri(invite->hasReferredBy() ? invite->getReferredBy() : invite->getFrom());
  origin.clearParameters();
  subject = invite->hasHeader("Subject") ? invite->getHeader("Subject", 0) : aString();
  return true;
}

}  // namespace SIP
