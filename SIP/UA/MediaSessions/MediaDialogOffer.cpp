// The media dialog's offer and answer: the SDP texts it prints, the remote
// offers it matches line by line to its media, the precondition step, and
// the answers to its own offers.
#include "SAL/Log/Assert.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/OS/Time.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/UA/MediaSessions/MediaDialog.h"
#include "SIP/UA/MediaSessions/MediaDialogManager.h"
#include "SIP/UA/MediaSessions/UnknownMediaSession.h"

// Runs the SDP offer/answer exchange of one media dialog, with m_nSDPState deciding which step may
// come next. An incoming offer goes through handleOffer, which gives each line to the media at the
// same position and then refuses the change or leads on to an answer, printed by
// generateSDPResponse. Our own offer is printed by generateMyOfferedSDP and settled by
// handleAnswer or handleNegativeAnswer. Throughout, media i belongs to line i, so a media without
// a usable line still fills its slot with a refused one. m_MediaLock is held briefly for the media
// list; the negotiation itself works on copies from copyMedias, outside the lock.
SAL_LOG_CHANNEL(getLog, "sip.media.dialog")

namespace SIP {

using SAL::ConfigurationStore;

namespace {

// A line no SDP of ours may carry: no type of its own or no format.
bool isUnusableLine(const SDPMediaDescription& media) {
  // generateSDPResponse also passes an empty description here for a line that has no media, and
  // relies on it being caught by these tests.
  return media.getMediaType() == "unknown" || media.getMediaType().isEmpty() || media.getFormatCount() == 0;
}

// On unless configured to 0. It governs the SDP we print; remote SDP is hoisted whatever this
// says.
bool useTopLevelConnection() { return ConfigurationStore::getInt("MediaDialog.UseTopLevelConnection", 1) != 0; }

}  // namespace

// Returns null when no session could be made or when the new one is already in STATE_REMOVED;
// neither reaches the list. The dialog must be idle or active, since a media added in the middle
// of an exchange would have no line in it.
MediaSessionPtr MediaDialog::addMedia(const aString& mediaType, const Attributes& attributes, bool secure) {
  SAL_LOG_INFO(getLog, "(%s)", mediaType.c_str());
  const int32_t state = m_nSDPState.load();
  SAL_ASSERT_MSG(state == SDPStateNone || state == SDPStateActive,
                 "m_nSDPState == SDPStateNone || m_nSDPState == SDPStateActive");
  Attributes copy(17);
  for (auto* node = attributes.getStartPosition(); node; node = attributes.getNext(node)) {
    SAL_LOG_INFO(getLog, "%s=%s", node->key.c_str(), node->value.c_str());
    copy[node->key] = node->value;
  }
  // The setting can only raise security: it turns a caller's false into true, while a caller's
  // true stands whatever the setting is.
  secure = mmtelUseSecureRtp() || secure;
  int32_t index;
  {
    // The lock is released again before createMediaSession. The index is the list size at this
    // moment, so it matches the media's final position as long as no other media joins in between.
    SAL::MutexLock lock(m_MediaLock);
    index = m_Medias.size();
  }
  MediaSessionPtr session = createMediaSession(mediaType, index, nullptr, copy, secure);
  if (!session || session->getState() == MediaSession::STATE_REMOVED) return MediaSessionPtr();
  SAL::MutexLock lock(m_MediaLock);
  m_Medias.add(session);
  return session;
}

// Resets sdp and fills in the session-level part alone. Callers set m_nSessionVersion before the
// call, because it is printed here, and add their media lines afterwards, because the old ones are
// dropped here.
void MediaDialog::generateSDPBase(SDP& sdp) {
  sdp.clear();
  sdp.m_media.removeAll();
  SAL::Host host;
  if (m_Stack) host = m_Stack->getLocalAddress();
  host.setPort(0);
  if ((host.getType() != SAL::Host::IPv4 && host.getType() != SAL::Host::IPv6) || host.isEmpty())
    SAL_LOG_ERROR(getLog, "SIP stack does not have a valid address");
  SAL_LOG_INFO(getLog, "Using local address %s", host.toString(false).c_str());
  OwnerCreator& owner = sdp.getOwner();
  owner.m_address = host;
  owner.m_addressText = host.toString(false);
  owner.m_userName = "-";
  // The session id is the low 32 bits of the creation second, unsigned.
  owner.m_sessionId.format("%u", unsigned(uint32_t(m_nSessionId)));
  // Both callers take the version from the clock in milliseconds, so a newly built SDP normally
  // carries a higher version than the last one.
  owner.m_sessionVersion.format("%lld", static_cast<long long>(m_nSessionVersion));
  sdp.setSessionName("-");
  SDPTimeDescription time;
  time.setTime("0", "0");
  sdp.addTime(time);
  if (!m_RecordAttribute.isEmpty()) sdp.addAttribute(SDPAttribute("record", m_RecordAttribute.c_str()));
  if (!m_RecordPrefAttribute.isEmpty()) {
    sdp.addAttribute(SDPAttribute("recordpref", m_RecordPrefAttribute.c_str()));
    // The recording preference goes out once, in the first SDP built after it was set, whereas
    // m_RecordAttribute is repeated in each one.
    m_RecordPrefAttribute.empty();
  }
  if (getDialogType() == 1) sdp.getConnection().setAddress(host);
  for (int i = 0; i < m_SessionAttributes.size(); ++i) sdp.addAttribute(m_SessionAttributes[i]);
}

// Returns an empty string in any state other than none, offer pending or active, so callers get no
// text while another offer is outstanding. The result also stays in m_LocalSDPOffered, whose line
// count handleAnswer checks the answer against.
aString MediaDialog::generateMyOfferedSDP() {
  const int32_t state = m_nSDPState.load();
  if (state != SDPStateNone && state != SDPStateOfferPending && state != SDPStateActive) return aString();
  // Only a warning: the offer is still built from whatever the medias have at this point.
  if (m_nMediaNotReady.load() >= 1)
    SAL::logTimed(getLog, SAL::LOG_WARN, "MediaDialog::generateMyOfferedSDP() being called before all medias are ready!");
  m_nSessionVersion = uint64_t(SAL::Time::currentTimeMs());
  generateSDPBase(m_LocalSDPOffered);
  SAL::Array<MediaSessionPtr> medias;
  copyMedias(medias);
  for (int i = 0; i < medias.size(); ++i) {
    // Works on the media's own copy of its offer, so generateOffer must have run on the media
    // before this if its line is to be renewed.
    const SDPMediaDescription offer = medias[i]->copyLocalSDPOffer();
    if (!isUnusableLine(offer)) {
      m_LocalSDPOffered.addMedia(offer);
      continue;
    }
    // A line of a media that takes no part: its slot, on port 0.
    SDPMediaDescription line;
    // A refused line should repeat what the peer offered in that slot; only when the peer never
    // offered anything usable there is a placeholder made up.
    const SDPMediaDescription& remote = medias[i]->getRemoteOffer();
    if (!isUnusableLine(remote)) {
      UnknownMediaSession::rejectedLine(remote, line);
    } else {
      SDPMediaDescription placeholder;
      // An \"unknown\" media goes out as \"application\", while an audio media that merely has no
      // formats keeps \"audio\".
      placeholder.setMediaType(offer.getMediaType() == "unknown" ? "application" : offer.getMediaType().c_str());
      placeholder.setTransport("RTP/AVP");
      UnknownMediaSession::rejectedLine(placeholder, line);
    }
    m_LocalSDPOffered.addMedia(line);
  }
  if (useTopLevelConnection()) m_LocalSDPOffered.hoistConnection();
  aString text;
  m_LocalSDPOffered.Generate(text);
  return text;
}

// Answers the offer held in m_RemoteSDPOffered, so handleOffer must have parsed it first.
aString MediaDialog::generateSDPResponse() {
  aString text;
  // A prepared answer is printed as it stands, without a new version or a fresh look at the
  // medias. The flag is cleared, so the next call builds the answer anew.
  if (m_bAnswerPrepared) {
    m_bAnswerPrepared = false;
    m_LocalSDPAnswer.Generate(text);
    return text;
  }
  m_nSessionVersion = uint64_t(SAL::Time::currentTimeMs());
  generateSDPBase(m_LocalSDPAnswer);
  SAL::Array<MediaSessionPtr> medias;
  copyMedias(medias);
  // Every offered line is answered at its position (RFC 3264 section 6): a
  // line no media took is refused with its own type and formats.
  const int lines = medias.size() > m_RemoteSDPOffered.getMediaCount() ? medias.size()
                                                                        : m_RemoteSDPOffered.getMediaCount();
  // With three offered lines and two medias the loop runs to 3 and the third line is refused. With
  // two lines and three medias it also runs to 3, and the third media is skipped if it has no
  // usable line.
  for (int i = 0; i < lines; ++i) {
    SDPMediaDescription line = i < medias.size() ? medias[i]->copyLocalSDPAnswer() : SDPMediaDescription();
    if (isUnusableLine(line)) {
      if (i >= m_RemoteSDPOffered.getMediaCount()) continue;
      line = SDPMediaDescription();
      UnknownMediaSession::rejectedLine(m_RemoteSDPOffered.getMediaAt(i), line);
    }
    SAL_LOG_INFO(getLog, "Adding media '%s', port %u", line.getMediaType().c_str(), unsigned(line.getPort()));
    m_LocalSDPAnswer.addMedia(line);
  }
  if (m_LocalSDPAnswer.getMediaCount() != m_RemoteSDPOffered.getMediaCount())
    SAL_LOG_ERROR(getLog, "Medias in remote offer don't match our response!");
  if (useTopLevelConnection()) m_LocalSDPAnswer.hoistConnection();
  m_LocalSDPAnswer.Generate(text);
  return text;
}

// Takes an offer from an INVITE, UPDATE or ACK. In the active state it is a re-offer, which must
// be acceptable as a whole and which the listener decides; otherwise it is an initial offer, which
// may go ahead with some lines refused. The medias' verdicts are gathered first and the media list
// changes only after the offer has passed the checks on them.
void MediaDialog::handleOffer(MessagePtr request) {
  SAL_LOG_INFO(getLog, "");
  if (!request) return;
  SAL::SmartPtr<DialogManager> manager = m_DialogManager;
  DialogPtr sipDialog = manager ? manager->getDialog(request->getCallID()) : DialogPtr();
  const int method = request->getMethod().getCode();
  // An INVITE inside an established dialog must find the previous exchange finished, or two offers
  // would overlap; 491 tells the peer to try again later.
  if (method == Method::INVITE && sipDialog && !sipDialog->isEarly() && m_nSDPState.load() != SDPStateActive) {
    SAL_LOG_WARN(getLog, "Another INVITE is pending");
    rejectPendingChange(491, "Another INVITE is pending");
    return;
  }

  // 2. The offer.
  int32_t result = 0;
  m_RemoteSDPOffered.Parse(request.get(), &result);
  if (result == SDP_PARSE_EMPTY_BODY) {
    // An INVITE without a body asks us to make the offer, so our 200 carries one and the peer's
    // SDP is to follow in the ACK. The state stays active, which is what lets generateMyOfferedSDP
    // return a text.
    if (sipDialog && m_nSDPState.load() == SDPStateActive) {
      SAL_LOG_INFO(getLog, "Got empty INVITE, re-generating all SDP");
      const DialogPtr own = getDialog();
      if (!manager || !own) return;
      MessagePtr response = manager->createResponse(own, request, 200);
      if (!response) return;
      SAL::Array<MediaSessionPtr> medias;
      copyMedias(medias);
      // Every media renews its offer before the text is made, because generateMyOfferedSDP only
      // copies the offers it finds.
      for (int i = 0; i < medias.size(); ++i) medias[i]->generateOffer(0);
      response->setHeader("Content-Type", "application/sdp");
      response->setBody(generateMyOfferedSDP());
      manager->send(response);
      return;
    }
    SAL_LOG_WARN(getLog, "Not supported if SDP state != Active");
    rejectPendingChange(488, "Unsupported");
    return;
  }
  if (result != SDP_PARSE_OK) {
    SAL_LOG_WARN(getLog, "SDP parse failed");
    rejectPendingChange(400, "Parse Failed");
    return;
  }
  const OwnerCreator& offered = m_RemoteSDPOffered.getOwner();
  const OwnerCreator& last = m_RemoteSDP.getOwner();
  // The same version from the same session means nothing changed, so the stored remote SDP
  // replaces the offer. With a stored session 5 at version 7, an offer of 5/7 is replaced, while
  // 6/7 is kept as parsed and goes on through the line checks.
  if (offered.m_sessionVersion == last.m_sessionVersion) {
    SAL_LOG_INFO(getLog, "SDP version in offer did not change");
    if (offered.m_sessionId != last.m_sessionId)
      SAL_LOG_WARN(getLog, "Session changed %s => %s - ignoring unchanged SDP version", last.m_sessionId.c_str(),
                   offered.m_sessionId.c_str());
    else
      m_RemoteSDPOffered = m_RemoteSDP;
  }

  // 3. The state.
  bool reOffer = false;
  {
    // The state is tested and moved on under one lock. reOffer keeps the fact that the dialog was
    // active, which the state no longer tells afterwards.
    SAL::MutexLock lock(m_MediaLock);
    const int32_t state = m_nSDPState.load();
    if (state == SDPStateNone) {
      m_nSDPState.store(SDPStateOfferRecvd);
    } else if (state == SDPStateActive) {
      if (method == Method::ACK) SAL_LOG_INFO(getLog, "handling ACK with SDP");
      m_nSDPState.store(SDPStateActiveOfferRecvd);
      reOffer = true;
    }
  }

  // 4. and 5. The lines.
  m_RemoteSDPOffered.hoistConnection();
  // Session-level setup and direction apply to the lines, but the medias see only their own line,
  // so both are copied down in the loop.
  aString sessionSetup;
  const bool hasSessionSetup = m_RemoteSDPOffered.getAttribute("setup", sessionSetup);
  const int32_t sessionDirection = m_RemoteSDPOffered.getDirection();
  SAL::Array<MediaSessionPtr> existing;
  copyMedias(existing);
  SAL::Array<MediaSessionPtr> offerSessions, created;
  MediaSessionPtr replaced;
  // Quits the media whose slot is re-used and takes it out of the list; does nothing when no slot
  // was re-used. It looks the media up again, because the list may have changed since the copy,
  // and it takes m_MediaLock itself, so it must be called without it.
  auto dropReplaced = [&]() {
    if (!replaced) return;
    replaced->quit();
    SAL::MutexLock lock(m_MediaLock);
    const int position = m_Medias.find(replaced);
    if (position >= 0) m_Medias.removeAt(position);
  };
  MediaUpdate update;
  int accepted = 0, rejected = 0, changes = 0;
  const Attributes noAttributes(17);
  for (int i = 0; i < m_RemoteSDPOffered.getMediaCount(); ++i) {
    SDPMediaDescription& line = m_RemoteSDPOffered.getMediaAt(i);
    aString value;
    // A line's own setup wins over the session's. Direction works the other way: a session-level
    // inactive turns a sendrecv line inactive, while a session-level sendrecv leaves the line
    // alone.
    if (hasSessionSetup && !line.getAttribute("setup", value)) line.addAttribute("setup", sessionSetup.c_str());
    if (sessionDirection != SDP_DIRECTION_SENDRECV && line.getDirection() != sessionDirection)
      line.setDirection(sessionDirection);
    const bool secure = line.isSecureRtp() || mmtelUseSecureRtp();
    MediaSessionPtr session;
    // A line beyond the known medias is a new media. It is kept in created, so that a refused
    // re-offer can tear it down again.
    if (i >= existing.size()) {
      session = createMediaSession(line.getMediaType(), i, &line, noAttributes, secure);
      if (session) created.add(session);
    } else if (i == existing.size() - 1 && existing[i]->getState() == MediaSession::STATE_REMOVED &&
               line.getPort() != 0) {
      // The peer re-uses the slot of the removed last media; the old one
      // leaves only once the offer is taken, so a refused offer keeps the
      // line.
      replaced = existing[i];
      existing.removeAt(i);
      session = createMediaSession(line.getMediaType(), i, &line, noAttributes, secure);
      if (session) created.add(session);
    } else {
      session = existing[i];
    }
    if (session) offerSessions.add(session);
    int32_t outcome;
    if (session) {
      outcome = session->handleOffer(line);
    } else {
      // A line without a media counts as refused: it sinks a whole re-offer, but in an initial
      // offer the other lines can still carry the call.
      SAL_LOG_ERROR(getLog, "INVITE not handled");
      outcome = MEDIA_OFFER_ADD_NOT_ACCEPTABLE;
    }
    const char* type = line.getMediaType().c_str();
    switch (outcome) {
      case MEDIA_OFFER_ADD_ACCEPTABLE:
        SAL_LOG_INFO(getLog, "Media %d (%s): Add: Acceptable", i, type);
        if (session) update.added.add(session);
        ++accepted;
        ++changes;
        break;
      case MEDIA_OFFER_ADD_NOT_ACCEPTABLE:
        SAL_LOG_WARN(getLog, "Media %d (%s): Add: Not Acceptable", i, type);
        // Refused medias are listed as added too, so that the clean-up after a fully refused offer
        // reaches them.
        if (session) update.added.add(session);
        ++rejected;
        break;
      case MEDIA_OFFER_REMOVE:
        SAL_LOG_INFO(getLog, "Media %d (%s): Remove", i, type);
        update.removed.add(session);
        // A removal counts as accepted, so an offer that does nothing but remove medias is not
        // mistaken for one with nothing acceptable.
        ++accepted;
        ++changes;
        break;
      case MEDIA_OFFER_NO_CHANGE:
        SAL_LOG_INFO(getLog, "Media %d (%s): No change", i, type);
        ++accepted;
        break;
      case MEDIA_OFFER_UPDATE_ACCEPTABLE:
        SAL_LOG_INFO(getLog, "Media %d (%s): Update: Acceptable", i, type);
        update.changed.add(session);
        ++accepted;
        ++changes;
        break;
      case MEDIA_OFFER_UPDATE_NOT_ACCEPTABLE:
        SAL_LOG_WARN(getLog, "Media %d (%s): Update: Not Acceptable", i, type);
        ++rejected;
        break;
      default:
        SAL_LOG_WARN(getLog, "Media %d (%s): Wrong result %d for handleOffer()", i, type, outcome);
        break;
    }
  }

  // 6. Nothing acceptable.
  if (accepted == 0) {
    // An offer without any media line also ends here, since the loop never ran and accepted is
    // still 0.
    SAL_LOG_WARN(getLog, "Unable to negotiate any media, rejecting this change");
    rejectPendingChange(415, "Unable to negotiate any media");
    for (int i = update.added.size() - 1; i >= 0; --i) {
      // Only medias still in STATE_NEW are torn down; one that has got further is left alone.
      if (update.added[i]->getState() != MediaSession::STATE_NEW) continue;
      update.added[i]->notifyEnded();
      update.added[i]->teardownMedia();
    }
    return;
  }

  // 7. Into the media list.
  if (reOffer) {
    // A re-offer is all or nothing: two acceptable lines and one refused still give 415, and the
    // agreed session stays as it was.
    if (rejected > 0) {
      SAL_LOG_WARN(getLog, "Re-INVITE rejected");
      rejectPendingChange(415, "Automatically rejected");
      // The media made for the refused lines never joined the list.
      for (int i = created.size() - 1; i >= 0; --i) {
        if (created[i]->getState() != MediaSession::STATE_NEW) continue;
        created[i]->notifyEnded();
        created[i]->teardownMedia();
      }
      return;
    }
    if (changes == 0) {
      // With no change there is nothing for the listener to decide, so the offer is accepted here
      // and onMediaUpdate is not called.
      SAL_LOG_INFO(getLog, "Nothing changed, accepting the change");
      acceptPendingChange();
      return;
    }
    // The new lines' media join the list in line order, those that took
    // no part too, so that media i stays line i.
    dropReplaced();
    // Taken only now, because dropReplaced above locks m_MediaLock itself.
    SAL::MutexLock lock(m_MediaLock);
    for (int i = 0; i < created.size(); ++i)
      if (m_Medias.find(created[i]) < 0) m_Medias.add(created[i]);
  } else {
    SAL_LOG_INFO(getLog, "This is an initial request; adding %d medias", offerSessions.size());
    dropReplaced();
    {
      SAL::MutexLock lock(m_MediaLock);
      // offerSessions can hold medias that were in the list before the offer, so each is looked up
      // first to keep it from being listed twice.
      for (int i = 0; i < offerSessions.size(); ++i)
        if (m_Medias.find(offerSessions[i]) < 0) m_Medias.add(offerSessions[i]);
    }
    if (offerSessions.size() != m_RemoteSDPOffered.getMediaCount())
      SAL_LOG_WARN(getLog, "Only %d medias were created, but %d were found in the SDP, this call might fail",
                   offerSessions.size(), m_RemoteSDPOffered.getMediaCount());
  }

  // 8. Preconditions.
  if (getDialogType() == 1) {
    SAL::Array<MediaSessionPtr> medias;
    // Copied afresh, because the medias that have just joined the list need their preconditions
    // updated as well.
    copyMedias(medias);
    for (int i = 0; i < medias.size(); ++i) medias[i]->updatePreconditions(0);
  } else if (getDialogType() == 2) {
    msrpPreResponseHook();
  }

  // 9. The owner decides a re-offer.
  if (reOffer) {
    SAL_LOG_INFO(getLog, "%d medias added, %d updated, %d removed", update.added.size(), update.changed.size(),
                 update.removed.size());
    SAL::SmartPtr<MediaDialogListener> listener = getListener();
    // The listener may settle the offer within this call, which is why the steps below read the
    // state again instead of relying on reOffer.
    if (listener) listener->onMediaUpdate(this, update);
  } else {
    // A first offer has nothing agreed that it could change or remove, so such a verdict means the
    // medias and the exchange are out of step.
    if (update.changed.size() > 0 || update.removed.size() > 0) {
      SAL_LOG_WARN(getLog, "SDP provided is invalid for an initial INVITE");
      rejectPendingChange(500, "SDP state invalid for initial INVITE");
      return;
    }
    parseInitialConferenceState(request);
  }

  // 10. to 12. The first answers.
  if (m_nSDPState.load() == SDPStateNone) return;
  // Requests other than INVITE end in this branch. Only UPDATE gets a reply here; an ACK takes no
  // response in SIP.
  if (method != Method::INVITE) {
    if (method == Method::UPDATE && reOffer && sipDialog && !sipDialog->isEarly()) {
      // The UPDATE's offer is answered here, at once (RFC 3311 section 5.2):
      // unless its owner has already settled it, it is accepted, so that
      // the dialog leaves the state that waits on it and takes the next
      // offer. Its owner's own answer stays the only one.
      if (m_nSDPState.load() == SDPStateActiveOfferRecvd) acceptPendingChange();
    } else if (method == Method::UPDATE) {
      const DialogPtr own = getDialog();
      if (manager && own) {
        MessagePtr response = manager->createResponse(own, request, 200);
        if (response) {
          response->setHeader("Content-Type", "application/sdp");
          // Outside an established re-offer the UPDATE is answered directly with our SDP and no
          // listener decides it.
          response->setBody(generateSDPResponse());
          manager->send(response);
        }
      }
    }
    if (method == Method::UPDATE) {
      if (getPreconditionState() == PreconditionPolicy::STATE_MET) {
        SAL_LOG_INFO(getLog, "Precondition filled, sending 180");
        sendEarlyProgressMessage();
      } else {
        SAL_LOG_INFO(getLog, "Precondition not filled, not sending 180");
      }
    }
    return;
  }
  if (!sipDialog || !manager) return;
  // Still waiting for a decision on the re-INVITE: the provisional responses keep the peer from
  // resending or timing out. If the listener has already settled it, they would come too late and
  // are left out.
  if (!sipDialog->isEarly() && m_nSDPState.load() == SDPStateActiveOfferRecvd) {
    MessagePtr trying = manager->createResponse(sipDialog, request, 100);
    if (trying) manager->send(trying);
    sendEarlyProgressMessage();
  } else if (sipDialog->isEarly()) {
    // Reliable provisional responses need both settings, which default to on, and a peer that
    // names 100rel. It is switched on before the first response goes out, so that it covers the
    // later ones.
    if (ConfigurationStore::getInt("MediaDialog.100rel", 1) != 0 &&
        ConfigurationStore::getInt("MediaDialog.100rel.MT", 1) != 0 &&
        (request->findHeaderValue("Supported", "100rel") >= 0 || request->findHeaderValue("Require", "100rel") >= 0)) {
      SAL_LOG_INFO(getLog, "INVITE has Require or Supported 100rel, activating 100rel");
      sipDialog->setReliableProvisional(true);
    }
    MessagePtr trying = manager->createAccept(sipDialog, 100);
    if (trying) manager->acceptDialog(sipDialog, trying);
  }
}

// Moves each media's preconditions on by one message and asks the handlers for resources. message
// may be null. deferred is optional and is set to true when the UPDATE has to wait; it is
// otherwise left untouched, so the caller must initialise it.
void MediaDialog::precondStep(MessagePtr message, bool sendUpdate, bool* deferred) {
  SAL::Array<MediaSessionPtr> medias;
  copyMedias(medias);
  // Read once before the loop, since the loop sets the flag. If audio and video are both pending
  // in the first step, both handlers are asked; in a later step the first pending media ends the
  // call.
  const bool requestedBefore = m_bQosRequested;
  bool anyPending = false, ready = true;
  for (int i = 0; i < medias.size(); ++i) {
    MediaSession* media = medias[i].get();
    PreconditionPolicyPtr policy = media->getPreconditionPolicy();
    // The state before the step counts: a media that was pending on entry has its resources
    // requested even if this message moves it on.
    const int32_t before = policy ? policy->getState() : PreconditionPolicy::STATE_NONE;
    if (policy) policy->upgradeStep(message);
    if (sendUpdate)
      media->updateOfferPreconditions(0);
    else
      media->updatePreconditions(0);
    // Past this point policy is not null, because a media without one has STATE_NONE.
    if (before != PreconditionPolicy::STATE_PENDING) continue;
    anyPending = true;
    if (requestedBefore) {
      SAL_LOG_WARN(getLog, "QoS already requested");
      return;
    }
    m_bQosRequested = true;
    SAL::SmartPtr<MediaSessionHandler> handler = media->getHandler();
    if (handler) {
      const int32_t answer =
          handler->onQosDesired(media, policy->getName(), media->getLocalSDPAnswer(), 1);
      SAL_LOG_INFO(getLog, "onQosDesired(%s added=1) for media %s returned %d", policy->getName().c_str(),
                   media->getMediaType().c_str(), answer);
      // A zero answer means the resources are not there yet, and one such media holds back the
      // UPDATE for all. A media without a handler does not hold it back.
      if (!answer) ready = false;
    }
  }
  // A PRACK moves the preconditions on but does not itself lead to an UPDATE.
  if (!anyPending || (message && message->isRequest() && message->getMethod().getCode() == Method::PRACK)) return;
  if (!ready) {
    m_bUpdatePending = true;
    SAL_LOG_WARN(getLog, "UPDATE will be sent when resources are reserved");
    if (deferred) *deferred = true;
    return;
  }
  if (!sendUpdate) return;
  SAL_LOG_INFO(getLog, "Sending update now");
  // The UPDATE is not sent from here but left to the m_SendUpdateTimer timer, and only if an
  // offer/answer exchange exists.
  SAL::SmartPtr<SAL::TimerManager> timers = getTimerManager();
  if (!timers) {
    SAL_LOG_ERROR(getLog, "No timer manager");
  } else if (m_nSDPState.load() == SDPStateNone) {
    SAL_LOG_WARN(getLog, "Wrong SDP state %d to be sending UPDATE", int(SDPStateNone));
  } else {
    timers->setTimer(750, this, nullptr, m_SendUpdateTimer);
  }
}

// Settles our own offer. An answer that cannot be parsed or does not match the offered lines ends
// the call with 486; a good one leaves the dialog active.
void MediaDialog::handleAnswer(MessagePtr message) {
  if (!message) return;
  // The answer may already have come in an earlier response, so a later one without a body changes
  // nothing.
  if (m_nSDPState.load() == SDPStateActive && message->getDecodedBody().isEmpty()) {
    SAL_LOG_INFO(getLog, "200 OK with no SDP OK if SDP is already active");
    return;
  }
  SDP answer;
  int32_t result = 0;
  if (!answer.Parse(message.get(), &result)) {
    SAL_LOG_WARN(getLog, "Failed to parse SDP, hanging up");
    hangUp(486, nullptr);
    return;
  }
  // Too few lines fail before any media is touched. For an offer of two lines, an answer of one
  // stops here, while an answer of three is worked through and fails in the count check further
  // down.
  if (answer.getMediaCount() < m_LocalSDPOffered.getMediaCount()) {
    SAL_LOG_WARN(getLog, "SDP Response contains too few medias");
    hangUp(486, nullptr);
    return;
  }
  stopRingTimers();
  SAL::Array<MediaSessionPtr> medias;
  copyMedias(medias);
  answer.hoistConnection();
  // The answer's session-level connection is where the lines without one of
  // their own go: the media sessions read it from here when they start.
  {
    SAL::MutexLock lock(m_MediaLock);
    // This copy is also what handleOffer compares the version of the peer's next offer with.
    m_RemoteSDP = answer;
  }
  // All medias learn that the offer was accepted before the first of them is given its answer
  // line.
  for (int i = 0; i < medias.size(); ++i) medias[i]->remoteAccepted();
  m_nSDPState.store(SDPStateActive);
  bool negotiated = true;
  for (int i = 0; i < medias.size(); ++i) {
    // A media of an unknown kind takes no part in the exchange: its line
    // went out refused.
    if (medias[i]->getMediaType() == "unknown") continue;
    // A media past the end of the answer has no line to take, for example one that joined the list
    // after the offer was printed.
    if (i >= answer.getMediaCount()) {
      negotiated = false;
      continue;
    }
    if (medias[i]->handleAnswer(answer.getMediaAt(i))) {
      SAL_LOG_INFO(getLog, "Media %d (%s) handled response: %s", i, medias[i]->getMediaType().c_str(), "OK");
      medias[i]->setIgnoreRtpMedia(false);
    } else {
      // One failing media does not stop the loop: the others still get their lines, and the
      // hang-up follows once all are done.
      negotiated = false;
    }
  }
  if (m_bIgnoreEarlyMedia) {
    SAL_LOG_INFO(getLog, "Disabled ignoreRtpMedia in dialog and each media");
    m_bIgnoreEarlyMedia = false;
  }
  if (!m_bStartMediaOnConfirm)
    for (int i = 0; i < medias.size(); ++i) medias[i]->startMedia();
  if (!negotiated || answer.getMediaCount() > m_LocalSDPOffered.getMediaCount()) {
    SAL_LOG_WARN(getLog, "Failed to negotiate all medias, hanging up");
    hangUp(486, nullptr);
    return;
  }
  // Ends the last removed media, one for each answer. It stays in m_Medias despite the log text,
  // so the positions of the others hold and handleOffer can re-use its slot when it is the last.
  MediaSessionPtr removed;
  int removedIndex = -1;
  {
    SAL::MutexLock lock(m_MediaLock);
    for (int i = m_Medias.size() - 1; i >= 0 && !removed; --i)
      if (m_Medias[i]->getState() == MediaSession::STATE_REMOVED) {
        removed = m_Medias[i];
        removedIndex = i;
      }
  }
  if (removed) {
    removed->notifyEnded();
    removed->teardownMedia();
    SAL_LOG_INFO(getLog, "Removing %s media %d", removed->getMediaType().c_str(), removedIndex);
  }
  m_nSDPState.store(SDPStateActive);
  checkRecordAttributes();
}

// Returns the dialog to the session agreed before a refused re-offer, whichever side made it. The
// refusal of a first offer is ignored here, as there is no earlier session to go back to.
void MediaDialog::handleNegativeAnswer(MessagePtr message) {
  (void)message;
  const int32_t state = m_nSDPState.load();
  if (state != SDPStateActiveOfferSent && state != SDPStateActiveOfferRecvd) return;
  stopRingTimers();
  SAL::Array<MediaSessionPtr> medias;
  copyMedias(medias);
  for (int i = 0; i < medias.size(); ++i) {
    // Our refused offer leaves the lines as they were agreed.
    if (state == SDPStateActiveOfferSent && medias[i]->getState() != MediaSession::STATE_NEW)
      medias[i]->withdrawOffer();
    // A media still in STATE_NEW came with the refused offer and goes; the others belong to the
    // agreed session and stay.
    if (medias[i]->getState() != MediaSession::STATE_NEW) continue;
    medias[i]->notifyEnded();
    medias[i]->teardownMedia();
    SAL::MutexLock lock(m_MediaLock);
    // Looked up by the media itself, since each removal shifts the list: with one agreed and two
    // new medias, the second new one has moved from position 2 to 1 by its turn.
    const int position = m_Medias.find(medias[i]);
    if (position >= 0) {
      SAL_LOG_INFO(getLog, "Removing %s media %d", medias[i]->getMediaType().c_str(), position);
      m_Medias.removeAt(position);
    }
  }
  m_nSDPState.store(SDPStateActive);
}

// Ends the removed medias but leaves them in the list, so that each later media keeps its line
// number.
void MediaDialog::teardownRemovedMedia() {
  SAL::Array<MediaSessionPtr> medias;
  copyMedias(medias);
  for (int i = medias.size() - 1; i >= 0; --i) {
    if (medias[i]->getState() != MediaSession::STATE_REMOVED) continue;
    medias[i]->notifyEnded();
    medias[i]->teardownMedia();
  }
}

}  // namespace SIP
