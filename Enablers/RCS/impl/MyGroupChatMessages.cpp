// RCS::MyGroupChat: participants and conference information, messages and
// notifications, and the chat's rows in "chathistory.db3".
#include "Enablers/RCS/impl/ChatImpl.h"
#include "Enablers/RCS/impl/MyGroupChat.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/OS/Time.h"
#include "SAL/Utils/ConfigurationStore.h"

// Keeps a group chat's participants in step with the conference information, sends and receives
// its messages, and writes the chat and its unconfirmed messages to the store. A message goes out
// at once when there is an active dialog and is then remembered in m_sent; otherwise it waits in
// m_queued until resendQueue sends it. The MSRP response passes through translateMessageId, which
// turns the MSRP id back into the id that the listener and the stored row know: success deletes
// the row, an error puts the message back in the queue. Conference notifications run through
// onConferenceNotify into appendParticipants and removeDeletedUsers. Changes are gathered under
// m_lock, and the listener is called from copies after its release.
SAL_LOG_CHANNEL(getLog, "rcs.groupchat.new")

using SAL::aString;
using SAL::ConfigurationStore;

namespace RCS {

namespace {

// Compared through sameType in both directions: canSendFile looks for it among the types the
// conference accepts, and onMSRPCPIM uses it to hand a received message to the file transfer.
constexpr const char* kFtHttpType = "application/vnd.gsma.rcs-ft-http+xml";
// The To address of a message meant for the whole group, and its From address when there is no
// stack identity.
constexpr const char* kAnonymousUri = "<sip:anonymous@anonymous.invalid>";

// A setting counts as on for any value other than 0; defaultValue is passed on for a key that is
// not configured.
bool configOn(const char* key, int32_t defaultValue) { return ConfigurationStore::getInt(key, defaultValue) != 0; }

// Compares a content type without its parameters and without regard to case: "Text/Plain;
// charset=utf-8" is cut at the semicolon, trimmed, and matches "text/plain".
bool sameType(const aString& contentType, const char* type) {
  aString bare = contentType;
  const int semicolon = bare.find(";");
  if (semicolon >= 0) bare = bare.left(semicolon);
  bare.trim();
  return bare.compareNoCase(type) == 0;
}

// One pending onParticipantChange call. appendParticipants collects these under m_lock and
// delivers them after releasing it. For PARTICIPANT_CHANGED_CONNECTIVITY data holds the new state,
// for joined and left it is 0.
struct Change {
  SIP::Uri uri;
  int32_t change;
  int32_t data;
};

// "<scheme:user@host>" of a URI, without display name and parameters.
aString bareNameAddr(const SIP::Uri& uri) { return "<" + uri.getAddress(true) + ">"; }

}  // namespace

// ------------------------------------------------------------------ participants

int MyGroupChat::findParticipantLocked(const SIP::Uri& uri) {
  // The caller holds m_lock, and the index is good only until the list next changes. The list
  // holds normalised URIs, so callers pass a normalised one too; a raw entity might not match.
  for (int i = 0; i < m_participants.size(); ++i)
    if (m_participants[i].uri.matches(uri)) return i;
  return -1;
}

// Runs from the end so that removeAt does not shift entries still to be visited. Without an
// identity nothing can be recognised as ours and the list stays as it is.
void MyGroupChat::removeOwnParticipantsLocked(SIP::SIPStackIdentity* identity) {
  if (!identity) return;
  for (int i = m_participants.size() - 1; i >= 0; --i)
    if (isOwnUri(identity, m_participants[i].uri)) m_participants.removeAt(i);
}

// Maps a conference endpoint to a chat state. "disconnected" alone does not mean the user left:
// the method "departed" does, and so does "failed" when the reason text contains 603. A "failed"
// with a 486 reason stays CHAT_DISCONNECTED, so that participant remains in the list. A status
// that is missing or not known here also ends as CHAT_DISCONNECTED.
int32_t MyGroupChat::participantState(const SIP::ConferenceUser& user) {
  const SIP::ConferenceEndpoint& endpoint = user.getEndpoint();
  if (endpoint.status == "connected") return CHAT_CONNECTED;
  if (endpoint.status == "pending") return CHAT_JOINING;
  if (endpoint.status == "disconnected") {
    if (endpoint.disconnectionMethod == "departed") return CHAT_DEPARTED;
    if (endpoint.disconnectionMethod == "failed" && endpoint.getDisconnectionInfo().reason.findNoCase("603") >= 0)
      return CHAT_DEPARTED;  // the participant declined
  }
  return CHAT_DISCONNECTED;
}

// m_invited decides how appendParticipants reports a listed participant who connects: as joined
// while the URI is in here, as a mere change of connectivity afterwards. The URI is compared and
// stored as given, so the caller has to pass the form used in the participant list.
void MyGroupChat::addInvited(const SIP::Uri& uri) {
  SAL::MutexLock lock(m_lock);
  for (const SIP::Uri& invited : m_invited)
    if (invited.matches(uri)) return;
  m_invited.add(uri);
}

// Adds users to the chat and, when a session is up, asks the conference to bring them in. Without
// a session they are remembered in m_addedWithoutSession, from where inviteMissingParticipants
// picks them up.
void MyGroupChat::addParticipants(const SAL::Array<SIP::Uri>& uris) {
  static const char* kFn = "RCS::MyGroupChat::addParticipants";
  SAL::Array<SIP::Uri> normalised;
  for (const SIP::Uri& uri : uris) {
    const SIP::Uri n = normalise(uri);
    SAL_LOG_INFO(getLog, "%s(): Adding %s (normalized %s)", kFn, uri.getUriText().c_str(), n.getUriText().c_str());
    // Two spellings of one number can normalise to the same URI, so duplicates are looked for
    // after normalising; otherwise the same user would be named twice in the request.
    bool duplicate = false;
    for (const SIP::Uri& other : normalised) duplicate = duplicate || other.matches(n);
    if (!duplicate) normalised.add(n);
  }
  bool touched = false;
  SAL::SmartPtr<SIP::MSRPMediaDialog> active;
  aString subject;
  {
    SAL::MutexLock lock(m_lock);
    for (const SIP::Uri& uri : normalised) {
      // A user already in the list keeps the present state and is not marked as changed, but still
      // takes part in the steps below, so adding someone again sends a new request for them.
      if (findParticipantLocked(uri) >= 0) continue;
      SAL_LOG_INFO(getLog, "%s(): New participant %s initially set to disconnected", kFn, uri.getUriText().c_str());
      GroupParticipant participant;
      participant.uri = uri;
      participant.state = CHAT_DISCONNECTED;
      m_participants.add(participant);
      bool invited = false;
      for (const SIP::Uri& other : m_invited) invited = invited || other.matches(uri);
      if (!invited) m_invited.add(uri);
      touched = true;
    }
    if (!normalised.isEmpty()) {
      SAL_LOG_DEBUG(getLog, "%s(): Reset attempts to 0", kFn);
      // A new request from the user gives the chat a fresh count of attempts, even if all the
      // users named were in the list already. An empty request leaves the count alone.
      m_attempts = 0;
    }
    // Checked under the same lock that copies m_active below, so one call either remembers the
    // users for later or sends the request now, never both.
    if (!m_active)
      for (const SIP::Uri& uri : normalised) {
        bool known = false;
        for (const SIP::Uri& other : m_addedWithoutSession) known = known || other.matches(uri);
        if (!known) m_addedWithoutSession.add(uri);
      }
    active = m_active;
    subject = m_subject;
  }
  // touch and the dialog operation run after m_lock is released; the smart pointer copy keeps the
  // dialog alive even if m_active is replaced in the meantime.
  if (touched) touch();
  if (!active || normalised.isEmpty()) return;
  SAL::Map<aString, aString> headers;
  // The request names the conversation and its subject, as the one in inviteMissingParticipants
  // does.
  headers.setAt(aString("Contribution-ID"), m_contributionId);
  headers.setAt(aString("Subject"), subject);
  SAL_LOG_INFO(getLog, "%s(): Subject %s", kFn, subject.c_str());
  active->addParticipants(normalised, &headers);
}

// Merges a conference state into the participant list in three steps: take over the listed users,
// then, for a complete document, mark the participants it does not list, then report. With notify
// false the list is still updated with new and departed users, but no participant change is
// reported, m_gotNotify stays unchanged, and a known participant keeps the stored state even when
// the document gives another one.
void MyGroupChat::appendParticipants(const SIP::ConferenceInfo& state, SIP::SIPStackIdentity* identity, bool notify,
                                     const SAL::Array<SIP::Uri>& changedUsers) {
  static const char* kFn = "RCS::MyGroupChat::appendParticipants";
  SAL_LOG_INFO(getLog, "%s(): %d contacts", kFn, changedUsers.size());
  for (const SIP::Uri& uri : changedUsers) SAL_LOG_DEBUG(getLog, "%s(): %s", kFn, uri.getUriText().c_str());
  // Normalised outside the lock (the client's formatter).
  std::vector<SIP::Uri> entities;
  // entities runs parallel to the users of the state, with an empty URI in place of a null user;
  // leaving that entry out would shift the index used under the lock below.
  for (int i = 0; i < state.getUserCount(); ++i) {
    const SIP::ConferenceUser* user = state.getUser(i);
    entities.push_back(user ? normalise(user->entity) : SIP::Uri());
  }
  std::vector<Change> changes;
  SAL::Array<GroupParticipant> seen;
  bool first = false;
  bool touched = false;
  bool composersChanged = false;
  SAL::Array<SIP::Uri> composers;
  SAL::SmartPtr<GroupChatListener> l;
  int count;
  {
    SAL::MutexLock lock(m_lock);
    for (int i = 0; i < state.getUserCount(); ++i) {
      const SIP::ConferenceUser* user = state.getUser(i);
      if (!user) continue;
      const SIP::Uri& uri = entities[size_t(i)];
      // Our own entry, also when only its formatted URI (of a tel URI, say)
      // is one of ours.
      if (user->yourown.compareNoCase("true") == 0 || isOwnUri(identity, user->entity) || isOwnUri(identity, uri)) {
        SAL_LOG_INFO(getLog, "%s(): Not adding own or local identity", kFn);
        continue;
      }
      // A user without a usable URI does not enter seen either, so it can't stand for a
      // participant in the check for missing ones.
      if (!uri.isValid()) continue;
      const int32_t st = participantState(*user);
      // seen takes in departed users as well as present ones. It serves twice: to find
      // participants missing from a complete document, and as the list given to onParticipantList
      // after the first one.
      GroupParticipant seenEntry;
      seenEntry.uri = uri;
      seenEntry.state = st;
      seen.add(seenEntry);
      SAL_LOG_INFO(getLog, "%s(): %s has state %d", kFn, uri.getUriText().c_str(), int(st));
      const int index = findParticipantLocked(uri);
      if (st == CHAT_DEPARTED) {
        if (index >= 0) {
          // A departed user is removed from the list instead of being kept with a state, and stops
          // composing at the same time. Otherwise the listener would go on showing someone who has
          // left as typing.
          m_participants.removeAt(index);
          for (int c = m_composers.size() - 1; c >= 0; --c)
            if (m_composers[c].matches(uri)) {
              m_composers.removeAt(c);
              composersChanged = true;
            }
          touched = true;
          bool changed = false;
          // Leaving is reported only if this notification names the user as changed, in either the
          // raw or the normalised form; the removal itself happens regardless.
          for (const SIP::Uri& c : changedUsers) changed = changed || c.matches(user->entity) || c.matches(uri);
          if (notify && changed) changes.push_back(Change{uri, PARTICIPANT_LEFT, 0});
        } else {
          // A complete document may go on listing users who left earlier. Adding them here would
          // bring them back as participants.
          SAL_LOG_WARN(getLog, "%s(): %s in notify, but with state departed -- not adding to participants", kFn,
                       uri.getUriText().c_str());
        }
      } else if (index < 0) {
        GroupParticipant participant;
        participant.uri = uri;
        participant.state = st;
        m_participants.add(participant);
        touched = true;
        SAL_LOG_DEBUG(getLog, "%s(): %s in notify, not departed, so adding to participant list", kFn,
                      uri.getUriText().c_str());
        // An unknown user counts as joined in whichever state it is listed, even when it is still
        // pending; the later step to connected then comes through the branch below.
        if (notify) changes.push_back(Change{uri, PARTICIPANT_JOINED, 0});
      } else if (notify && m_participants[index].state != st) {
        m_participants[index].state = st;
        // Example for an invited user stored as disconnected: "pending" is reported as a change of
        // connectivity with CHAT_JOINING. "connected" is then reported as joined and takes the
        // user out of m_invited. If the user drops and connects again later, both steps are
        // changes of connectivity, because the invitation has been used up.
        int invited = -1;
        for (int k = 0; k < m_invited.size() && invited < 0; ++k)
          if (m_invited[k].matches(uri)) invited = k;
        if (st == CHAT_CONNECTED && invited >= 0) {
          m_invited.removeAt(invited);
          changes.push_back(Change{uri, PARTICIPANT_JOINED, 0});
        } else {
          changes.push_back(Change{uri, PARTICIPANT_CHANGED_CONNECTIVITY, st});
        }
      }
    }
    // A partial document names just the users that changed, so absence means nothing there and
    // this step is skipped. A complete document without users is skipped too; it would otherwise
    // mark the whole list as missing.
    if ((state.state.compareNoCase("full") == 0 || state.state.compareNoCase("deleted") == 0) &&
        state.getUserCount() > 0) {
      // True for a complete document that arrives before m_gotNotify is set. It makes the marking
      // below stricter and leads to the onParticipantList call at the end.
      first = !m_gotNotify && notify;
      const bool reMark = configOn("RCS.GroupChat.NotifyMissingDepartedIfDisconnected", 1);
      const bool asDeparted = configOn("RCS.GroupChat.MarkMissingAsDeparted", 1);
      for (GroupParticipant& p : m_participants) {
        bool listed = false;
        for (const GroupParticipant& s : seen) listed = listed || s.uri.matches(p.uri);
        if (listed) continue;
        SAL_LOG_INFO(getLog, "%s(): Participant %s , state %d is not in NOTIFY, first_notify=%d", kFn,
                     p.uri.getUriText().c_str(), int(p.state), int(first));
        // Someone already disconnected or departed normally needs no marking. The first complete
        // document is the exception while NotifyMissingDepartedIfDisconnected is on: a participant
        // that addParticipants set to disconnected, and that the conference does not list, is then
        // looked at again and can become departed.
        if (!(first && reMark) && (p.state == CHAT_DISCONNECTED || p.state == CHAT_DEPARTED)) continue;
        // With MarkMissingAsDeparted on, a connected participant missing from the first complete
        // document becomes CHAT_DEPARTED; missing from a later one, CHAT_DISCONNECTED. With the
        // setting off it is CHAT_DISCONNECTED in both cases. The participant stays in the list
        // either way, unlike a user the document itself lists as departed.
        const int32_t newState = asDeparted && first ? CHAT_DEPARTED : CHAT_DISCONNECTED;
        SAL_LOG_INFO(getLog, "%s(): State set to %d", kFn, int(newState));
        SAL_LOG_DEBUG(getLog, "%s(): state=full, uri %s not in notify, mark as %s", kFn, p.uri.getUriText().c_str(),
                      newState == CHAT_DEPARTED ? "departed" : "disconnected");
        // Compares with the old state, so this has to come before the assignment below. A
        // disconnected participant marked as disconnected again gives no report.
        if (notify && newState != p.state)
          changes.push_back(Change{p.uri, PARTICIPANT_CHANGED_CONNECTIVITY, newState});
        p.state = newState;
      }
      // A complete list of users shows that the conference is there for us, so the flag is
      // dropped, unless m_departed says that this chat has been left.
      if (!m_departed) m_flags &= ~uint32_t(GRCH_DEPARTED);
    }
    // Copied while the lock is held; the calls below then work on one consistent picture, even if
    // the listener changes the chat from within its callback.
    l = m_listener;
    count = m_participants.size();
    if (composersChanged) composers = m_composers;
  }
  if (touched) touch();
  if (composersChanged && l) l->onComposing(m_contributionId, composers);
  SAL_LOG_INFO(getLog, "%s(): %d notifications, handler=%p, participant count=%d", kFn, int(changes.size()),
               static_cast<void*>(l.get()), count);
  if (notify && l) {
    for (const Change& c : changes) {
      SAL_LOG_INFO(getLog, "%s(): onParticipantChange contrib %s uri %s event %d data %d", kFn,
                   m_contributionId.c_str(), c.uri.getUriText().c_str(), int(c.change), int(c.data));
      l->onParticipantChange(m_contributionId, c.uri, c.change, c.data);
    }
  }
  if (first) {
    SAL_LOG_INFO(getLog, "%s(): This is a full NOTIFY - inform the GUI", kFn);
    for (const GroupParticipant& s : seen)
      SAL_LOG_INFO(getLog, "%s(): First notify, user %s state %d", kFn, s.uri.getUriText().c_str(), int(s.state));
    // The single changes go out before the whole list, so the listener ends up with the list as
    // the last word.
    if (l) l->onParticipantList(m_contributionId, seen);
  }
  SAL::MutexLock lock(m_lock);
  if (!m_gotNotify && notify) SAL_LOG_DEBUG(getLog, "%s(): Set gotNotify 0 => 1", kFn);
  // Set by a partial notification as well as by a complete one, and only after the reports. Once
  // it is set, a complete document no longer counts as the first.
  m_gotNotify = m_gotNotify || notify;
}

void MyGroupChat::onConferenceNotify(SIP::MediaDialog* dialog, const SIP::ConferenceInfo& current,
                                     const SIP::ConferenceInfo& previous, const SAL::Array<SIP::Uri>& changedUsers) {
  static const char* kFn = "RCS::MyGroupChat::onConferenceNotify";
  {
    SAL::MutexLock lock(m_lock);
    // A dialog that has been replaced may still deliver notifications. Its user list describes the
    // old session and would overwrite the states of the current one.
    if (!dialog || dialog != m_active.get()) {
      SAL_LOG_INFO(getLog, "%s(): Received notification for a session that isn't our active session - will be discarded",
                   kFn);
      return;
    }
  }
  SAL_LOG_INFO(getLog, "%s(): %s state %s, subject %s", kFn, m_contributionId.c_str(), current.state.c_str(),
               current.getDescription().subject.c_str());
  const int n = current.getUserCount();
  for (int i = 0; i < n; ++i) {
    const SIP::ConferenceUser* user = current.getUser(i);
    if (!user) continue;
    SAL_LOG_INFO(getLog, "%s(): User %u/%u: %s status %s disconnection-method %s", kFn, unsigned(i + 1), unsigned(n),
                 user->entity.getUriText().c_str(), user->getEndpoint().status.c_str(),
                 user->getEndpoint().disconnectionMethod.c_str());
  }
  // Leaving here keeps the participants as they are. If IgnoreDeletedNotify is 0, the document
  // goes on and appendParticipants treats it like a complete one.
  if (current.state.compareNoCase("deleted") == 0 && configOn("RCS.GroupChat.IgnoreDeletedNotify", 1)) {
    SAL_LOG_WARN(getLog, "%s(): Ignoring this notify due to state='deleted'", kFn);
    return;
  }
  // A partial document takes a user out of the conference by marking it
  // "deleted" (RFC 4575): that user is in the state from before the document
  // and no longer in the merged one.
  SAL::Array<SIP::Uri> deleted;
  if (current.state.compareNoCase("partial") == 0) {
    for (int i = 0; i < previous.getUserCount(); ++i) {
      const SIP::ConferenceUser* user = previous.getUser(i);
      // Our own entry is left out, as our removal from the conference is not a participant
      // leaving.
      if (!user || !user->entity.isValid() || user->yourown.compareNoCase("true") == 0) continue;
      bool kept = false;
      for (int k = 0; k < n && !kept; ++k) {
        const SIP::ConferenceUser* other = current.getUser(k);
        // Both states come from the same dialog, so the raw entities are compared;
        // removeDeletedUsers normalises those that are left over. Example: previous A, B, C and
        // current A, C give B as deleted.
        kept = other && other->entity.matches(user->entity);
      }
      if (!kept) deleted.add(user->entity);
    }
  }
  // The identity the dialog was set up with is preferred for recognising our own entry; the chat's
  // identity stands in when the dialog has none.
  SAL::SmartPtr<SIP::SIPStackIdentity> identity = dialog->getIdentity();
  if (!identity) identity = refs().identity;
  // The merged document no longer holds the deleted users, so this call can't add them again, and
  // they are removed right after it.
  appendParticipants(current, identity.get(), true, changedUsers);
  if (!deleted.isEmpty()) removeDeletedUsers(deleted);
  if (const auto* description = dynamic_cast<const SIP::ConferenceDescriptionImpl*>(&current.getDescription()))
    if (description->maximumUserCount > 0) {
      SAL::MutexLock lock(m_lock);
      m_maxParticipants = description->maximumUserCount;
    }
}

// Users taken out of the conference leave the chat as departed ones do:
// removed from the participants and the composers, reported left.
void MyGroupChat::removeDeletedUsers(const SAL::Array<SIP::Uri>& entities) {
  static const char* kFn = "RCS::MyGroupChat::removeDeletedUsers";
  std::vector<SIP::Uri> uris;
  // The participant and composer lists hold normalised URIs, so the raw entities have to be
  // brought into that form before they can be found.
  for (const SIP::Uri& entity : entities) uris.push_back(normalise(entity));
  std::vector<SIP::Uri> left;
  bool composersChanged = false;
  SAL::Array<SIP::Uri> composers;
  SAL::SmartPtr<GroupChatListener> l;
  {
    SAL::MutexLock lock(m_lock);
    for (const SIP::Uri& uri : uris) {
      const int index = findParticipantLocked(uri);
      // Users no longer in the list are passed over, so a user that appendParticipants has already
      // removed is not reported as left a second time.
      if (index < 0) continue;
      SAL_LOG_INFO(getLog, "%s(): %s was deleted from the conference", kFn, uri.getUriText().c_str());
      m_participants.removeAt(index);
      for (int c = m_composers.size() - 1; c >= 0; --c)
        if (m_composers[c].matches(uri)) {
          m_composers.removeAt(c);
          composersChanged = true;
        }
      left.push_back(uri);
    }
    l = m_listener;
    if (composersChanged) composers = m_composers;
  }
  // Composers are removed only along with a participant, so an empty list here means that there is
  // no composer change to report either.
  if (left.empty()) return;
  touch();
  if (!l) return;
  if (composersChanged) l->onComposing(m_contributionId, composers);
  for (const SIP::Uri& uri : left) {
    SAL_LOG_INFO(getLog, "%s(): onParticipantChange contrib %s uri %s event %d data %d", kFn,
                 m_contributionId.c_str(), uri.getUriText().c_str(), int(PARTICIPANT_LEFT), 0);
    l->onParticipantChange(m_contributionId, uri, PARTICIPANT_LEFT, 0);
  }
}

// Sends one request for the participants who are in our list but not in the conference. With A, B
// and C in the list and A and C in the conference, only B is asked for. Needs an active dialog
// whose conference information has already arrived; without that information it is limited to the
// users added while no session was up.
void MyGroupChat::inviteMissingParticipants() {
  static const char* kFn = "RCS::MyGroupChat::inviteMissingParticipants";
  SAL::SmartPtr<SIP::MSRPMediaDialog> active;
  SAL::Array<SIP::Uri> missing;
  SAL::Array<SIP::Uri> added;
  aString subject;
  {
    SAL::MutexLock lock(m_lock);
    active = m_active;
    if (!active) return;
    // added is the part of missing that the user added without a session. It is taken from the
    // participant list, so someone who has left the list since is not asked for again.
    for (const GroupParticipant& p : m_participants) {
      missing.add(p.uri);
      for (const SIP::Uri& uri : m_addedWithoutSession)
        if (uri.matches(p.uri)) {
          added.add(p.uri);
          break;
        }
    }
    // Cleared once a session exists, whichever way the method ends, so these users are not asked
    // for again after every later establishment. The early return without a dialog comes before
    // this and keeps them.
    m_addedWithoutSession.removeAll();
    subject = m_subject;
  }
  const SIP::ConferenceInfo& state = active->getConferenceUsers();
  if (state.getUserCount() == 0) {
    // Nothing to compare with (a rejoin of a chat read from the store): the
    // participants the user added while the chat had no session, which no
    // INVITE named, are still asked for; the others are left alone.
    if (added.isEmpty()) {
      SAL_LOG_INFO(getLog, "%s(): Conference-info has no resource-list, won't try to add the missing participants",
                   kFn);
      return;
    }
    missing = added;
  }
  for (int i = 0; i < state.getUserCount(); ++i) {
    const SIP::ConferenceUser* user = state.getUser(i);
    if (!user) continue;
    const SIP::Uri uri = normalise(user->entity);
    // Users listed by the conference drop out whatever their status: one shown as disconnected is
    // not invited again here.
    for (int k = missing.size() - 1; k >= 0; --k)
      if (missing[k].matches(uri)) missing.removeAt(k);
  }
  if (missing.isEmpty()) return;
  SAL_LOG_INFO(getLog, "%s(): Referring %d missing participant(s)", kFn, missing.size());
  SAL::Map<aString, aString> headers;
  headers.setAt(aString("Contribution-ID"), m_contributionId);
  headers.setAt(aString("Subject"), subject);
  SAL_LOG_INFO(getLog, "%s(): Subject %s", kFn, subject.c_str());
  active->addParticipants(missing, &headers);
}

// ------------------------------------------------------------------ composing

bool MyGroupChat::removeComposer(const SIP::Uri& uri) {
  SAL::Array<SIP::Uri> composers;
  SAL::SmartPtr<GroupChatListener> l;
  {
    SAL::MutexLock lock(m_lock);
    bool removed = false;
    for (int c = m_composers.size() - 1; c >= 0; --c)
      if (m_composers[c].matches(uri)) {
        m_composers.removeAt(c);
        removed = true;
      }
    // The result tells whether the user was composing; the listener hears nothing when the list
    // did not change.
    if (!removed) return false;
    composers = m_composers;
    l = m_listener;
  }
  if (l) l->onComposing(m_contributionId, composers);
  return true;
}

void MyGroupChat::clearComposers() {
  SAL::SmartPtr<GroupChatListener> l;
  {
    SAL::MutexLock lock(m_lock);
    // Without composers there is no call, so repeated clearing does not send the listener empty
    // lists over and over.
    if (m_composers.isEmpty()) return;
    m_composers.removeAll();
    l = m_listener;
  }
  if (l) l->onComposing(m_contributionId, SAL::Array<SIP::Uri>());
}

void MyGroupChat::onMSRPIsComposing(SIP::MSRPMediaSession*, const SIP::Uri& uri, bool active) {
  if (isDeparted()) return;
  SIP::Uri sender = normalise(uri);
  // Normalising is for matching, while the display name the conference gave is kept for showing.
  sender.setDisplayName(uri.getDisplayName());
  SAL::Array<SIP::Uri> composers;
  SAL::SmartPtr<GroupChatListener> l;
  {
    SAL::MutexLock lock(m_lock);
    int index = -1;
    for (int c = 0; c < m_composers.size() && index < 0; ++c)
      if (m_composers[c].matches(sender)) index = c;
    // Composing indications can repeat while someone types. The listener is called just when a
    // user enters or leaves the list, and then gets the whole list.
    if (active && index < 0)
      m_composers.add(sender);
    else if (!active && index >= 0)
      m_composers.removeAt(index);
    else
      return;
    composers = m_composers;
    l = m_listener;
  }
  if (l) l->onComposing(m_contributionId, composers);
}

// Composing is a passing state, so without a session it is dropped and not queued as a message
// would be.
void MyGroupChat::setIsComposing(bool composing) {
  SAL::SmartPtr<SIP::MSRPMediaDialog> active = getActiveDialog();
  if (!active) return;
  SAL::SmartPtr<SIP::MSRPChatSession> session = chatSession(active.get());
  if (!session) {
    SAL_LOG_WARN(getLog, "%s(): Active dialog does not contain a chat media (?)", "RCS::MyGroupChat::setIsComposing");
    return;
  }
  session->setIsComposing(composing);
}

bool MyGroupChat::canSendFile() {
  // With this setting on, files can go over MSRP, so the types the conference accepts as wrapped
  // content don't matter.
  if (configOn("RCS.FileTransfer.MsrpGc", 0)) return true;
  SAL::MutexLock lock(m_lock);
  if (m_acceptWrapped.empty()) {
    SAL_LOG_DEBUG(getLog,
                  "%s(): accept-wrapped-types is empty for this group chat. Assuming file transfer is possible",
                  "RCS::MyGroupChat::canSendFile");
    return true;
  }
  // A list that is not empty has to name the file transfer type itself; wildcards such as "*" are
  // not interpreted here.
  for (const aString& type : m_acceptWrapped)
    if (sameType(type, kFtHttpType)) return true;
  return false;
}

// ------------------------------------------------------------------ sending

SAL::aString MyGroupChat::sendMessage(aString& messageId, const aString& contentType, const aString& content,
                                      int32_t& state) {
  touch();
  SIP::SimpleMessage message;
  message.setHeader("Content-Type", contentType);
  message.setBody(content, true);
  SAL::SmartPtr<SIP::MSRPMediaDialog> active = getActiveDialog();
  if (!active) {
    // In both cases the message waits in m_queued; only the state reported for it differs. No
    // timer is started, because resendQueue gives up at once without an active dialog.
    state = isOffline() ? ChatMessageQueued : ChatMessageSending;
    messageId = queueMessage(&message, nullptr, nullptr, state);
    return messageId;
  }
  SAL::SmartPtr<SIP::MSRPChatSession> session = chatSession(active.get());
  if (!session) {
    SAL_LOG_WARN(getLog, "%s(): Active dialog does not contain a chat media (?)", "RCS::MyGroupChat::sendMessage");
    // An active dialog without chat media can't carry the message, so nothing is queued or stored
    // and the caller gets an empty id.
    state = ChatMessageError;
    messageId = aString();
    return messageId;
  }
  state = ChatMessageSending;
  aString text;
  message.toString(text);
  aString msrpId;
  bool stored = false;
  {
    // Sent, recorded and stored under the lock: its MSRP response waits for
    // the record, which keeps the message until then, as for a CPIM.
    SAL::MutexLock lock(m_lock);
    msrpId = session->sendMessage(message, true, false);
    if (!msrpId.isEmpty()) {
      // A plain message has no id besides the MSRP one, so the listener and the row use that. It
      // stays the message's id through a resend: sent as "a1" and failed, it is queued as "a1" and
      // may go out again as "b2"; the success of "b2" is then translated back to "a1".
      SentGroupMessage sent;
      sent.msrpId = msrpId;
      sent.messageId = msrpId;
      sent.plain = message;
      sent.isCpim = false;
      m_sent.push_back(sent);
      // insertRow takes m_lock again while it is held here, so the mutex has to allow the same
      // thread to lock it twice. Keep that in mind before changing the lock type.
      stored = insertRow(msrpId, 1, text);
    }
  }
  if (msrpId.isEmpty()) {
    // Not sent: it waits in the queue for the next resend.
    messageId = queueMessage(&message, nullptr, nullptr, state);
    // The dialog is up, so another try makes sense soon. The queue entry has no MSRP id yet, which
    // is what makes resendQueue pick it up.
    armTimer(m_resendTimer, kResendMs);
    return messageId;
  }
  // The state is reported only if the row was written, and only after m_lock is released, since
  // the listener may call back into the chat.
  if (stored)
    if (SAL::SmartPtr<GroupChatListener> l = listener()) l->onChatMessageState(m_contributionId, msrpId, state);
  messageId = msrpId;
  return messageId;
}

// Wraps the content in a CPIM message that asks for a delivery notification, and for a displayed
// one if configured, then hands it to sendCpim. requestedId lets the caller choose the message id.
SAL::aString MyGroupChat::sendMessageWithImdn(aString& messageId, const aString& contentType, const aString& content,
                                              int32_t& state, const aString* requestedId) {
  SIP::ImdnRequestFlags requested = SIP::IMDN_REQUEST_POSITIVE_DELIVERY;
  if (configOn("RCS.GroupChat.Displayed", 0)) requested |= SIP::IMDN_REQUEST_DISPLAY;
  SAL::SmartPtr<SIP::SIPStackIdentity> identity = refs().identity;
  SIP::CPIMMessage cpim;
  cpim.setHeader("From", identity ? bareNameAddr(identity->getUri()) : aString(kAnonymousUri));
  cpim.setHeader("To", kAnonymousUri);
  aString imdnId = requestedId ? *requestedId : aString();
  // Queued without a session: the message's id is the 6-character id.
  if (imdnId.isEmpty() && !getActiveDialog()) imdnId = randomId();
  SIP::IMDN::addToCPIMMessage(cpim, imdnId, requested);
  SIP::SimpleMessage entity;
  entity.setHeader("Content-Type", contentType.isEmpty() ? aString("text/plain;charset=utf-8") : contentType);
  entity.setBody(content, true);
  aString entityText;
  entity.toString(entityText);
  // The body of the CPIM message is the complete inner entity, its Content-Type header included,
  // so that the receiver can tell what it contains.
  cpim.setBody(entityText, false);
  aString id;
  // The notification id is passed as the message id, so the row and the state reports use the same
  // id that the participants' notifications will name.
  sendCpim(id, cpim, &imdnId, &state);
  // sendCpim returns an empty id when the active dialog has no chat media, and does so before
  // setting the state; that is why it is set here.
  if (id.isEmpty()) {
    state = ChatMessageError;
    messageId = aString();
    return messageId;
  }
  SAL_LOG_INFO(getLog, "%s(): Sent group message with imdn.Message-ID %s", "RCS::MyGroupChat::sendMessageWithImdn",
               imdnId.c_str());
  messageId = imdnId;
  return messageId;
}

// The common way out for CPIM messages, notifications from sendImdn included. messageId and state
// may be null; without a message id the row and the reports use the MSRP id, or a random id when
// the message is queued.
SAL::aString MyGroupChat::sendCpim(aString& id, const SIP::CPIMMessage& cpim, const aString* messageId,
                                   int32_t* state) {
  touch();
  SAL::SmartPtr<SIP::MSRPMediaDialog> active = getActiveDialog();
  if (!active) {
    const int32_t st = isOffline() ? ChatMessageQueued : ChatMessageSending;
    if (state) *state = st;
    id = queueMessage(nullptr, &cpim, messageId, st);
    return id;
  }
  SAL::SmartPtr<SIP::MSRPChatSession> session = chatSession(active.get());
  if (!session) {
    SAL_LOG_WARN(getLog, "%s(): Active dialog does not contain a chat media (?)", "RCS::MyGroupChat::sendCpim");
    id = aString();
    return id;
  }
  if (state) *state = ChatMessageSending;
  aString text;
  cpim.toString(text);
  aString msrpId, rowId;
  bool stored = false;
  {
    // Sent, recorded and stored under the lock: its MSRP response waits for
    // the record. Every CPIM sent directly is kept until that response, so
    // that a failed transaction sends it again.
    SAL::MutexLock lock(m_lock);
    msrpId = session->sendCpimMessage(cpim, aString(), nullptr);
    if (!msrpId.isEmpty()) {
      // Two ids are recorded: the MSRP id finds the entry when the response comes, the row id is
      // what the store and the listener know.
      rowId = messageId && !messageId->isEmpty() ? *messageId : msrpId;
      if (messageId && !messageId->isEmpty())
        SAL_LOG_INFO(getLog, "%s(): Storing in sentMessages - imdn %s msg %s", "RCS::MyGroupChat::storeSentMessage",
                     messageId->c_str(), msrpId.c_str());
      SentGroupMessage sent;
      sent.msrpId = msrpId;
      sent.messageId = rowId;
      sent.cpim = cpim;
      m_sent.push_back(sent);
      stored = insertRow(rowId, 2, text);
    }
  }
  if (msrpId.isEmpty()) {
    // Not sent: it waits in the queue for the next resend.
    id = queueMessage(nullptr, &cpim, messageId, ChatMessageSending);
    // As for a plain message, sending failed although the dialog is up, so the queue is tried
    // again after kResendMs.
    armTimer(m_resendTimer, kResendMs);
    return id;
  }
  if (stored)
    if (SAL::SmartPtr<GroupChatListener> l = listener())
      l->onChatMessageState(m_contributionId, rowId, ChatMessageSending);
  id = rowId;
  return id;
}

// Builds a notification about a received message and sends it like a message, so it too is queued
// without a session and sent again after an error. An empty id means that it was neither sent nor
// queued.
SAL::aString MyGroupChat::sendImdn(aString& id, const SIP::Uri& recipient, const aString& messageId,
                                   int32_t disposition) {
  static const char* kFn = "RCS::MyGroupChat::sendImdn";
  SAL::SmartPtr<SIP::SIPStackIdentity> identity;
  SAL::SmartPtr<SIP::IMDN> imdn;
  {
    SAL::MutexLock lock(m_lock);
    identity = m_identity;
    imdn = m_imdn;
  }
  if (!identity) {
    SAL_LOG_WARN(getLog, "%s(): No stack identity - cannot generate IMDN", kFn);
    id = aString();
    return id;
  }
  SIP::CPIMMessage cpim;
  if (!imdn || !imdn->createAnonymousImdnNotification(cpim, messageId, SIP::ImdnDisposition(disposition))) {
    SAL_LOG_WARN(getLog, "%s(): Failed to create notification", kFn);
    id = aString();
    return id;
  }
  cpim.setHeader("From", bareNameAddr(identity->getUri()));
  cpim.setHeader("To", bareNameAddr(recipient));
  // No message id is passed: the id of the message being confirmed must not become the id of the
  // notification's own row.
  return sendCpim(id, cpim, nullptr, nullptr);
}

// Puts a message that could not be sent now into the queue and the store and returns its id. The
// callers pass exactly one of plain and cpim. The entry's msrpId stays empty, which marks it as
// not sent.
SAL::aString MyGroupChat::queueMessage(const SIP::SimpleMessage* plain, const SIP::CPIMMessage* cpim,
                                       const aString* messageId, int32_t state) {
  QueuedGroupMessage queued;
  queued.isCpim = cpim != nullptr;
  if (plain) queued.plain = *plain;
  if (cpim) queued.cpim = *cpim;
  queued.messageId = messageId && !messageId->isEmpty() ? *messageId : randomId();
  aString text;
  if (cpim)
    cpim->toString(text);
  else if (plain)
    plain->toString(text);
  {
    SAL::MutexLock lock(m_lock);
    m_queued.push_back(queued);
  }
  // The format column tells the stored body apart: 2 for CPIM, 1 for a plain message, the same
  // numbers as for messages sent directly.
  storeSentMessage(queued.messageId, cpim ? 2 : 1, text, state);
  return queued.messageId;
}

// Changes the in-memory queue only: unlike queueMessage it writes no row and reports no state.
// Duplicates are not looked for, so adding the same id twice sends the message twice.
void MyGroupChat::addToQueue(const SIP::SimpleMessage& plain, const aString& messageId) {
  SAL_LOG_DEBUG(getLog, "%s(): Pre-queuing simple message with id %s for contrib-id %s", "RCS::MyGroupChat::addToQueue",
                messageId.c_str(), m_contributionId.c_str());
  QueuedGroupMessage queued;
  queued.plain = plain;
  queued.messageId = messageId;
  SAL::MutexLock lock(m_lock);
  m_queued.push_back(queued);
}

void MyGroupChat::addToQueue(const SIP::CPIMMessage& cpim, const aString& messageId) {
  SAL_LOG_DEBUG(getLog, "%s(): Pre-queuing CPIM message with id %s for contrib-id %s", "RCS::MyGroupChat::addToQueue",
                messageId.c_str(), m_contributionId.c_str());
  QueuedGroupMessage queued;
  queued.cpim = cpim;
  queued.isCpim = true;
  queued.messageId = messageId;
  SAL::MutexLock lock(m_lock);
  m_queued.push_back(queued);
}

// Sends the queued messages that are not already on their way. They stay in m_queued, now with an
// MSRP id, until the response comes; success removes them in translateMessageId, an error clears
// the id for another try.
void MyGroupChat::resendQueue() {
  static const char* kFn = "RCS::MyGroupChat::resendQueue";
  SAL::SmartPtr<SIP::MSRPMediaDialog> active = getActiveDialog();
  if (!active || active->getSDPState() != SIP::MediaDialog::SDPStateActive) {
    SAL_LOG_WARN(getLog, "%s(): Dialog is not active", kFn);
    return;
  }
  SAL::SmartPtr<SIP::MSRPChatSession> session = chatSession(active.get());
  if (!session) {
    SAL_LOG_WARN(getLog, "%s(): Dialog does not have chat media!", kFn);
    return;
  }
  // The dialog can be established before its MSRP connection is. Checking again after 2500 ms
  // covers that gap, as onMSRPConnected does not start the queue itself.
  if (!session->isConnected()) {
    SAL_LOG_DEBUG(getLog, "%s(): Not yet connected, setting another timer", kFn);
    armTimer(m_resendTimer, kResendMs);
    return;
  }
  // The whole loop runs under the lock, so that the MSRP response of a
  // message finds its id recorded.
  std::vector<aString> sentIds;
  {
    SAL::MutexLock lock(m_lock);
    for (QueuedGroupMessage& q : m_queued) {
      if (!q.msrpId.isEmpty()) continue;  // waits for its response
      const aString msrpId = q.isCpim ? session->sendCpimMessage(q.cpim, aString(), nullptr)
                                      : session->sendMessage(q.plain, true, false);
      // An entry that was not accepted for sending keeps its empty msrpId, so a later run tries it
      // again; the entries after it still get their turn.
      if (msrpId.isEmpty()) continue;
      q.msrpId = msrpId;
      SAL_LOG_INFO(getLog, "%s(): Sent queued message, MSRP message id is %s", kFn, msrpId.c_str());
      sentIds.push_back(q.messageId);
    }
  }
  if (SAL::SmartPtr<GroupChatListener> l = listener())
    for (const aString& id : sentIds) l->onChatMessageState(m_contributionId, id, ChatMessageSending);
}

bool MyGroupChat::insertRow(const aString& id, int32_t format, const aString& body) {
  SAL_LOG_DEBUG(getLog, "%s(): Storing in database - msg %s", "RCS::MyGroupChat::storeSentMessage", id.c_str());
  SAL::SmartPtr<GroupChatStore> store;
  {
    SAL::MutexLock lock(m_lock);
    store = m_store;
  }
  // Without a store, or when the row is not newly inserted, the answer is false and the callers
  // leave out their state report. The message itself is still sent or queued.
  if (!store) return false;
  GroupChatStore::MessageRow row;
  row.messageId = id;
  row.contributionId = m_contributionId;
  row.format = format;
  row.body = body;
  row.timestamp = SAL::Time::currentTimeMs();
  return store->insertMessage(row) == GroupChatStore::InsertDone;
}

bool MyGroupChat::storeSentMessage(const aString& id, int32_t format, const aString& body, int32_t state) {
  if (!insertRow(id, format, body)) return false;
  if (SAL::SmartPtr<GroupChatListener> l = listener()) l->onChatMessageState(m_contributionId, id, state);
  return true;
}

void MyGroupChat::removeStoredMessage(const aString& messageId) {
  SAL::SmartPtr<GroupChatStore> store;
  {
    SAL::MutexLock lock(m_lock);
    store = m_store;
  }
  if (store) store->removeMessage(messageId, m_contributionId);
}

// Finds the message behind an MSRP id, settles its entry and returns its message id. On success
// the entry is dropped; on failure it goes back to waiting. It looks in m_sent for messages sent
// directly, then in m_queued for those sent by resendQueue.
SAL::aString MyGroupChat::translateMessageId(const aString& msrpId, bool failed) {
  static const char* kFn = "RCS::MyGroupChat::translateMessageId";
  aString answer;
  bool requeued = false;
  {
    SAL::MutexLock lock(m_lock);
    for (auto it = m_sent.begin(); it != m_sent.end(); ++it) {
      if (it->msrpId != msrpId) continue;
      answer = it->messageId;
      SAL_LOG_DEBUG(getLog, "%s(): %s found in sentMessages; imdn_id=%s", kFn, msrpId.c_str(), answer.c_str());
      if (failed) {
        // Sent again with the next resend; its row stays.
        QueuedGroupMessage queued;
        queued.cpim = it->cpim;
        queued.plain = it->plain;
        queued.isCpim = it->isCpim;
        queued.messageId = it->messageId;
        // Copied to the end of the queue before the erase below destroys the entry, so it goes out
        // after the messages already waiting there.
        m_queued.push_back(queued);
        requeued = true;
      }
      m_sent.erase(it);
      break;
    }
    if (answer.isEmpty()) {
      for (auto it = m_queued.begin(); it != m_queued.end(); ++it) {
        // Entries not yet sent have an empty msrpId and must not match, even if an empty id is
        // passed in.
        if (it->msrpId.isEmpty() || it->msrpId != msrpId) continue;
        answer = it->messageId;
        if (!failed) {
          SAL_LOG_DEBUG(getLog, "%s(): %s found in queuedMessages; fake_id=%s", kFn, msrpId.c_str(), answer.c_str());
          m_queued.erase(it);
        } else {
          SAL_LOG_DEBUG(getLog, "%s(): %s found in sentMessages (failed)", kFn, msrpId.c_str());
          // The entry keeps its place in the queue, and with it its turn; the empty id makes
          // resendQueue send it again.
          it->msrpId = aString();
          requeued = true;
        }
        break;
      }
    }
  }
  if (answer.isEmpty()) {
    SAL_LOG_DEBUG(getLog, "%s(): %s not found", kFn, msrpId.c_str());
    // An id found in neither list is returned unchanged, so the caller still has an id to report.
    answer = msrpId;
  }
  // A timer that is already running is left alone; otherwise a series of failures would push the
  // resend back again and again. Without an active dialog the message just waits.
  if (requeued && getActiveDialog() && !m_resendTimer.isArmed()) armTimer(m_resendTimer, kResendMs);
  return answer;
}

// Settles the messages in flight when they can no longer be confirmed. ChatMessageError gives up
// both lists, rows included. Other states put the sent messages back in the queue and report just
// those; messages already queued are then not reported again.
void MyGroupChat::changeSentMessagesTo(int32_t state) {
  std::list<SentGroupMessage> sent;
  std::vector<aString> queuedIds;
  {
    SAL::MutexLock lock(m_lock);
    // After the swap a late response no longer finds these messages in m_sent, and the loops below
    // can run without the lock.
    sent.swap(m_sent);
    if (state == ChatMessageError) {
      for (const QueuedGroupMessage& q : m_queued) queuedIds.push_back(q.messageId);
      m_queued.clear();
    } else {
      for (const QueuedGroupMessage& q : m_queued) queuedIds.push_back(q.messageId);
      // A sent message that is reported queued is queued again (its row
      // stays), so that it leaves with the next resend.
      for (const SentGroupMessage& s : sent) {
        QueuedGroupMessage queued;
        queued.cpim = s.cpim;
        queued.plain = s.plain;
        queued.isCpim = s.isCpim;
        queued.messageId = s.messageId;
        m_queued.push_back(queued);
      }
      // Entries that resendQueue had sent without getting a response still carry an MSRP id. If it
      // stayed, the next resend would skip them as waiting.
      for (QueuedGroupMessage& q : m_queued) q.msrpId = aString();
    }
    SAL_LOG_INFO(getLog, "%s(): pending_msgs.size() = %d  queued_msgs.size() = %d",
                 "RCS::MyGroupChat::changeSentMessagesTo", int(sent.size()), int(queuedIds.size()));
  }
  SAL::SmartPtr<GroupChatListener> l = listener();
  if (!l) return;
  for (const SentGroupMessage& s : sent) {
    if (state == ChatMessageError) removeStoredMessage(s.messageId);
    l->onChatMessageState(m_contributionId, s.messageId, state);
  }
  if (state != ChatMessageError) return;
  for (const aString& id : queuedIds) {
    SAL_LOG_INFO(getLog, "%s(): Removing message_id=%s from in-memory queue and database",
                 "RCS::MyGroupChat::changeSentMessagesTo", id.c_str());
    removeStoredMessage(id);
    l->onChatMessageState(m_contributionId, id, state);
  }
}

// Takes back a message that has not gone out yet; false when it is already sent or not known. A
// message whose sending failed is back in the queue without an MSRP id and can be cancelled again.
bool MyGroupChat::cancelQueuedMessage(const aString& messageId) {
  static const char* kFn = "RCS::MyGroupChat::cancelQueuedMessage";
  {
    SAL::MutexLock lock(m_lock);
    for (const SentGroupMessage& s : m_sent)
      if (s.messageId == messageId) {
        SAL_LOG_INFO(getLog, "%s(): Message with ID=%s was already sent", kFn, messageId.c_str());
        return false;
      }
    bool found = false;
    for (auto it = m_queued.begin(); it != m_queued.end(); ++it)
      if (it->messageId == messageId) {
        // Sent from the queue and waiting for its MSRP response: it is on
        // its way to the participants and can no longer be taken back.
        if (!it->msrpId.isEmpty()) {
          SAL_LOG_INFO(getLog, "%s(): Message with ID=%s was already sent", kFn, messageId.c_str());
          return false;
        }
        m_queued.erase(it);
        found = true;
        break;
      }
    // The lock is released before the row is removed and the listener is called; with the entry
    // gone from the queue, resendQueue can't pick it up in between.
    if (!found) return false;
  }
  SAL_LOG_INFO(getLog, "%s(): Removing message with message_id=%s from in-memory queue and database", kFn,
               messageId.c_str());
  removeStoredMessage(messageId);
  if (SAL::SmartPtr<GroupChatListener> l = listener())
    l->onChatMessageState(m_contributionId, messageId, ChatMessageCanceled);
  return true;
}

// ------------------------------------------------------------------ MSRP events

void MyGroupChat::onMSRPMessageSuccessful(SIP::MSRPMediaSession*, const aString& messageId, const aString&) {
  const aString id = translateMessageId(messageId, false);
  SAL_LOG_DEBUG(getLog, "%s(): Transaction ID %s, message id %s", "RCS::MyGroupChat::onMSRPMessageSuccessful",
                messageId.c_str(), id.c_str());
  removeStoredMessage(id);
  if (SAL::SmartPtr<GroupChatListener> l = listener())
    if (!id.isEmpty()) l->onChatMessageState(m_contributionId, id, ChatMessageSent);
}

void MyGroupChat::onMSRPMessageFailed(SIP::MSRPMediaSession*, const aString& messageId, const aString&) {
  // The message is not touched here; onMSRPError is the callback that puts it back in the queue.
  SAL_LOG_DEBUG(getLog, "%s(%s)", "RCS::MyGroupChat::onMSRPMessageFailed", messageId.c_str());
}

void MyGroupChat::onMSRPConnected(SIP::MSRPMediaSession*) {}

void MyGroupChat::onMSRPMessage(SIP::MSRPMediaSession*, const aString& messageId, const SIP::SimpleMessage& message) {
  SAL_LOG_DEBUG(getLog, "%s() %s, %d bytes", "RCS::MyGroupChat::onMSRPMessage", messageId.c_str(),
                message.getWireBody().getLength());
}

void MyGroupChat::onMSRPMultipart(SIP::MSRPMediaSession*, const SIP::SimpleMessage&) {
  SAL_LOG_DEBUG(getLog, "%s()", "RCS::MyGroupChat::onMSRPMultipart");
}

void MyGroupChat::onMSRPError(SIP::MSRPMediaSession*, const aString& messageId, const SIP::MSRPMessage&) {
  SAL_LOG_DEBUG(getLog, "%s(%s)", "RCS::MyGroupChat::onMSRPError", messageId.c_str());
  // The returned id is not needed, as the call is made for its effect of queuing the message
  // again. The listener gets no report until the resend.
  translateMessageId(messageId, true);
}

// Sorts an incoming CPIM message: a notification goes to the file transfer and the listener and
// ends there; a file or location goes to its handler; anything else becomes onGroupMessage. A
// requested delivery notification is answered for all but the notifications themselves, since
// answering those would go on without end.
void MyGroupChat::onMSRPCPIM(SIP::MSRPMediaSession* session, const aString&, const SIP::CPIMMessage& cpim) {
  static const char* kFn = "RCS::MyGroupChat::onMSRPCPIM";
  (void)session;
  if (isDeparted()) return;
  if (!cpim.hasHeader("From") || !cpim.hasHeader("To")) {
    SAL_LOG_WARN(getLog, "%s(): CPIM message without From/To headers", kFn);
    return;
  }
  SIP::SimpleMessage message;
  // Without a readable inner message there is no content type to decide by, so the message is
  // dropped.
  if (!ChatImpl::ChatState::innerMessage(cpim, message)) return;
  const SIP::Uri sender(cpim.getHeader("From"));
  const SIP::Uri recipient(cpim.getHeader("To"));
  const aString contentType = message.getContentType().getText();
  SAL_LOG_DEBUG(getLog, "%s(): From=%s, To=%s, Content-Type='%s', Size=%d bytes", kFn, sender.getUriText().c_str(),
                recipient.getUriText().c_str(), contentType.c_str(), message.getWireBody().getLength());
  Refs r = refs();
  // The header may be present and still not hold a usable URI.
  if (!sender.isValid()) {
    SAL_LOG_WARN(getLog, "%s(): CPIM message without From/To headers", kFn);
    return;
  }
  // The focus relays what the participants send: a From naming ourselves is
  // not one of them.
  if (isOwnUri(r.identity.get(), sender) || isOwnUri(r.identity.get(), normalise(sender))) {
    SAL_LOG_WARN(getLog, "%s(): CPIM From names our own identity - dropped", kFn);
    return;
  }
  if (sameType(contentType, SIP::IMDN::kContentType)) {
    aString id;
    const SIP::ImdnDisposition disposition = SIP::IMDN::parseImdnNotification(cpim, id);
    SAL_LOG_INFO(getLog, "%s(): Got IMDN, imdn_id %s, disposition %d", kFn, id.c_str(), int(disposition));
    if (disposition == SIP::IMDN_NONE) {
      SAL_LOG_WARN(getLog, "%s(): Disposition = unknown", kFn);
      return;
    }
    // A notification is accepted when it is addressed to the user "anonymous" or to one of our own
    // URIs, raw or normalised. Those meant for another participant are ignored.
    if (recipient.getUser().compareNoCase("anonymous") == 0) {
      SAL_LOG_DEBUG(getLog, "%s(): Handling IMDN towards 'anonymous'", kFn);
    } else if (!isOwnUri(r.identity.get(), recipient) && !isOwnUri(r.identity.get(), normalise(recipient))) {
      SAL_LOG_WARN(getLog, "%s(): Got IMDN towards '%s' which is not our identity - ignoring", kFn,
                   recipient.getUriText().c_str());
      return;
    }
    const SIP::Uri from = normalise(sender);
    // The id may belong to a file or to a message, so both the file transfer and the listener are
    // told.
    if (r.fileTransfer) r.fileTransfer->onReceivedImdn(from, id, uint32_t(disposition));
    SAL_LOG_INFO(getLog, "%s(): Received IMDN for imdn-message-id=%s from=%s disposition=%d", kFn, id.c_str(),
                 from.getUriText().c_str(), int(disposition));
    if (r.listener)
      r.listener->onChatImdnReceived(m_contributionId, id, from, disposition);
    else
      SAL_LOG_WARN(getLog, "%s(): No handler set, cannot send IMDN notification", kFn);
    return;
  }
  // The sender as the client formats it, with the name the focus gave: the
  // block list holds contacts in that form.
  SIP::Uri from = normalise(sender);
  from.setDisplayName(sender.getDisplayName());
  const auto blocked = [&] {
    // Both forms of the sender are looked up, so an entry matches whether it equals the normalised
    // URI or the one in the From header.
    return r.blockedList && (r.blockedList->isBlocked(from) || r.blockedList->isBlocked(sender));
  };
  bool handled = false;
  if (sameType(contentType, kFtHttpType)) {
    handled = true;
    if (r.fileTransfer) r.fileTransfer->handleFtChatMessage(from, aString(), cpim, message, m_contributionId);
  } else if (sameType(contentType, "application/vnd.gsma.rcspushlocation+xml") ||
             sameType(contentType, "application/rcspushlocation+xml")) {
    SAL_LOG_INFO(getLog, "%s(): Received location share content", kFn);
    handled = true;
    // A blocked participant's location is not passed on, as their files are
    // refused.
    if (blocked())
      SAL_LOG_INFO(getLog, "%s(): Location from a blocked participant - dropped", kFn);
    else if (r.location)
      r.location->handleGroupChatMessage(from, cpim, message, m_contributionId);
  }
  aString id;
  SIP::ImdnRequestFlags requested = 0;
  uint32_t flags;
  SAL::SmartPtr<SIP::IMDN> imdn;
  {
    SAL::MutexLock lock(m_lock);
    // Taken in one go under the lock, so the decision about the notification and the flags passed
    // to the listener below rest on the same values.
    flags = m_flags;
    imdn = m_imdn;
  }
  if ((flags & GRCH_IMDN) && imdn) {
    // Remembers what the sender asked for and gives back the id and the request flags. The
    // delivery notification goes to the address from the From header, and this comes before the
    // return for handled content, so files and locations are confirmed as well.
    if (imdn->saveImdnNotificationInfo(cpim, id, requested) && (requested & SIP::IMDN_REQUEST_POSITIVE_DELIVERY)) {
      aString ignored;
      sendImdn(ignored, sender, id, SIP::IMDN_DELIVERED);
    }
  } else {
    aString ignoredId;
    SIP::ImdnRequestFlags flagsRead = 0;
    SAL::Array<aString> routes;
    // With notifications off nothing is answered, but the id and the request flags are still read
    // for the listener.
    if (SIP::IMDN::parseCpimHeaders(cpim, ignoredId, flagsRead, routes)) {
      id = ignoredId;
      requested = flagsRead;
    }
  }
  if (handled || !r.listener) return;
  uint32_t messageFlags = 0;
  if (r.identity && (isOwnUri(r.identity.get(), recipient) || isOwnUri(r.identity.get(), normalise(recipient))))
    messageFlags |= GROUP_MESSAGE_PRIVATE;
  if (blocked()) messageFlags |= GROUP_MESSAGE_BLOCKED;
  // Muting does not apply to private messages. With notifications suppressed, a message to
  // "anonymous" gets GROUP_MESSAGE_SUPPRESSED, while one addressed to us gets
  // GROUP_MESSAGE_PRIVATE alone.
  if ((flags & GRCH_SUPPRESS_NOTIFICATIONS) && !(messageFlags & GROUP_MESSAGE_PRIVATE))
    messageFlags |= GROUP_MESSAGE_SUPPRESSED;
  // Someone whose message has arrived is no longer typing it; the composer list is updated first
  // so that the listener does not show both.
  removeComposer(from);
  // The id is handed over only if the sender asked for a displayed notification; an empty id tells
  // the listener that there is none to send.
  const aString passedId = (requested & SIP::IMDN_REQUEST_DISPLAY) ? id : aString();
  r.listener->onGroupMessage(m_contributionId, from, message, passedId, messageFlags);
}

// ------------------------------------------------------------------ rows

void MyGroupChat::storeToDb() {
  GroupChatStore::ChatRow row;
  SAL::SmartPtr<GroupChatStore> store;
  {
    SAL::MutexLock lock(m_lock);
    store = m_store;
    row.contributionId = m_contributionId;
    for (int i = 0; i < m_participants.size(); ++i) {
      if (i > 0) row.participants += "|";
      row.participants += m_participants[i].uri.getAddress(true);
    }
    // Connectivity and flags share one number, which can be taken apart again only while the CHAT_
    // values and kGroupChatOwnFlags have no bits in common. Flags outside the mask are not stored.
    row.userStatus = uint32_t(m_connectivity) | (m_flags & kGroupChatOwnFlags);
    row.subject = m_subject;
    row.displayName = m_displayName;
    row.lastActivity = m_lastActivity;
    // A contact without a host is no address to rejoin, so an empty text is stored in its place.
    row.contact = m_contact.getHost().isEmpty() ? aString() : m_contact.getUriText();
  }
  if (store) store->writeChat(row, false);
}

}  // namespace RCS
