// The media dialog's feature tags and Accept-Contact values (RFC 3840,
// RFC 3841), and its choice of secured RTP.
#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SAL/Utils/StringUtils.h"
#include "SIP/Stack/SIPTransport.h"
#include "SIP/UA/MediaSessions/MediaDialog.h"
#include "SIP/UA/MediaSessions/MediaDialogManager.h"

// Builds the feature-tag strings a media dialog puts into Accept-Contact and Contact headers,
// looks tags up in received requests, and decides whether RTP is to be secured. The computed
// values ask the first media for its own text before the dialog's rules and then the configuration
// apply. m_AcceptContacts holds values added from outside, and collectAcceptContactHdrs writes
// them to a request ahead of the computed one. The SRTP choice weighs the configured setting
// against the transport and a policy attached to the manager.
SAL_LOG_CHANNEL(getLog, "sip.media.dialog")

namespace SIP {

using SAL::ConfigurationStore;

namespace {

// The service URN is held already escaped, each ":" as %3A, so it goes into the header as it
// stands.
const char kIcsiTag[] = "+g.3gpp.icsi-ref=\"urn%3Aurn-7%3A3gpp-service.ims.icsi.mmtel\"";

// Appends the pieces of a value split at ";" to the list.
void appendPieces(const aString& value, SAL::Array<aString>& pieces) {
  // The split goes into a local array so that pieces gathered from earlier headers stay in the
  // caller's list.
  SAL::Array<aString> split;
  SAL::split(split, ';', value.c_str());
  for (int i = 0; i < split.size(); ++i) pieces.add(split[i]);
}

aString joined(const SAL::Array<aString>& items, const char* separator) {
  aString out;
  SAL::join(items, separator, out);
  return out;
}

}  // namespace

// A value already in the list is not added again, so one removeAcceptContact takes it out however
// often it was added.
void MediaDialog::addAcceptContact(const aString& value) {
  SAL_LOG_INFO(getLog, "%s", value.c_str());
  if (m_AcceptContacts.find(value) < 0) m_AcceptContacts.add(value);
}

void MediaDialog::removeAcceptContact(const aString& value) {
  SAL_LOG_INFO(getLog, "%s", value.c_str());
  const int index = m_AcceptContacts.find(value);
  if (index >= 0) m_AcceptContacts.removeAt(index);
}

// The first rule that applies wins, from the first media's own value down to the configured one.
// The rules that look at medias run under m_MediaLock, which is released before the last, purely
// configured step.
aString MediaDialog::getAcceptContact() {
  {
    SAL::MutexLock lock(m_MediaLock);
    if (m_Medias.size() > 0) {
      const aString own = m_Medias[0]->getAcceptContact();
      if (!own.isEmpty()) return own;
    }
    // Meant for a video on its own: with a second media the count is 2 and this rule is passed
    // over, whatever the direction.
    if (m_Medias.size() == 1 && m_Medias[0]->getMediaType() == "video" &&
        m_Medias[0]->copyLocalSDPOffer().getDirection() == SDP_DIRECTION_SENDONLY)
      return aString("*;+g.3gpp.cs-voice;explicit");
    if (m_Medias.size() == 2 && getDialogType() == 1 &&
        ConfigurationStore::getInt("VideoCall.WithVideoShareAC", 0) != 0)
      return aString("*;+g.3gpp.cs-voice");
    if (m_Medias.size() == 1 && getDialogType() == 1 &&
        ConfigurationStore::getInt("VoiceCall.WithVideoShareAC", 0) != 0)
      return aString("*;+g.3gpp.cs-voice");
  }
  // The manager's value serves only as the default for the setting; without a manager the default
  // is empty.
  const aString fallback = m_Manager ? m_Manager->getAcceptContact() : aString();
  aString value = ConfigurationStore::getString("MediaDialog.AcceptContact", fallback.c_str());
  // Colons are escaped whether the value came from the setting or the manager: "a:b" becomes
  // "a%3Ab", the form kIcsiTag already has.
  value.replace(":", "%3A");
  // The word "none", in either case, switches the value off, and collectAcceptContactHdrs then
  // adds no header for it.
  if (value.compareNoCase("none") == 0) return aString();
  return value;
}

// A non-empty result made here starts with ";", so it can be put straight behind a header value,
// as appendContactFeatureTags does with its tags. Empty means there is nothing to add.
aString MediaDialog::getFeatureTags(bool forAnswer, int32_t method, int32_t statusCode) {
  {
    SAL::MutexLock lock(m_MediaLock);
    if (m_Medias.size() > 0) {
      const aString own = m_Medias[0]->getFeatureTags(forAnswer, method, statusCode);
      if (!own.isEmpty()) return own;
    }
    if (m_Medias.size() == 1 && m_Medias[0]->getMediaType() == "video") {
      // The direction comes from the description that belongs to the message being built: the
      // answer when answering, otherwise the offer.
      const SDPMediaDescription media =
          forAnswer ? m_Medias[0]->copyLocalSDPAnswer() : m_Medias[0]->copyLocalSDPOffer();
      if (media.getDirection() == SDP_DIRECTION_SENDONLY) return aString(";+g.3gpp.cs-voice");
    }
  }
  if (getDialogType() != 1) return aString();
  if (ConfigurationStore::getInt("MediaDialog.MMTelTags", 1) == 0) {
    SAL::logTimed(getLog, SAL::LOG_INFO, "MMTel tags disabled by config");
    return aString();
  }
  SAL::Array<aString> tags;
  tags.add(aString(kIcsiTag));
  const aString mobility = ConfigurationStore::getString("MediaDialog.Mobility", "");
  if (!mobility.isEmpty()) tags.add(aString::formatted("mobility=\"%s\"", mobility.c_str()));
  {
    // The lock was given up after the first block, so the media count is checked again before
    // index 1 is used.
    SAL::MutexLock lock(m_MediaLock);
    if (m_Medias.size() == 2 && m_Medias[1]->getMediaType() == "video") tags.add(aString("video"));
  }
  // With mobility "x" and a video as second media the text is ";", the ICSI tag, then
  // ";mobility="x";video".
  aString result(";");
  result.append(joined(tags, ";"));
  return result;
}

void MediaDialog::collectAcceptContactHdrs(MessagePtr& request) {
  if (!request) return;
  // Old headers go first, so a second call on the same request replaces the values and does not
  // double them.
  request->removeHeader("Accept-Contact");
  for (int i = 0; i < m_AcceptContacts.size(); ++i) {
    // Such a value is only reported; it is still sent unchanged.
    if (!m_AcceptContacts[i].startsWithNoCase("*;"))
      SAL_LOG_WARN(getLog, "Accept-Contact '%s' does not start with *; - could cause problems",
                   m_AcceptContacts[i].c_str());
    request->addHeader("Accept-Contact", m_AcceptContacts[i]);
  }
  const aString own = getAcceptContact();
  // An empty value would give a header line without a value: the dialog's
  // own value is left out when it is empty.
  if (!own.isEmpty()) request->addHeader("Accept-Contact", own);
}

// A tag must equal a whole piece between semicolons, including case and any ="..." part. Only the
// given request is searched, not the dialog's own value.
bool MediaDialog::inviteHasFeatureTag(const MessagePtr& invite, const char* tag) {
  if (!invite || !tag) return false;
  SAL::Array<aString> pieces;
  for (int i = 0; i < invite->getHeaderCount("Accept-Contact"); ++i)
    appendPieces(invite->getHeader("Accept-Contact", i), pieces);
  // Runs backwards because removeAt moves later elements down; going forwards would skip the one
  // after each removal.
  for (int i = pieces.size() - 1; i >= 0; --i)
    if (pieces[i] == "*") pieces.removeAt(i);
  SAL_LOG_INFO(getLog, "Looking for %s in tags: %s", tag, joined(pieces, ", ").c_str());
  for (int i = 0; i < pieces.size(); ++i)
    if (pieces[i] == tag) return true;
  return false;
}

// Searches the dialog's computed value together with the Accept-Contact headers of its initial
// request. Values in m_AcceptContacts are not looked at, and the selector has no effect.
bool MediaDialog::hasFeatureTag(const char* tag, int32_t selector) {
  (void)selector;
  if (!tag) return false;
  SAL::Array<aString> pieces;
  appendPieces(getAcceptContact(), pieces);
  const DialogPtr dialog = getDialog();
  MessagePtr invite = dialog ? dialog->getInitialRequest() : MessagePtr(nullptr);
  if (invite)
    for (int i = 0; i < invite->getHeaderCount("Accept-Contact"); ++i)
      appendPieces(invite->getHeader("Accept-Contact", i), pieces);
  SAL_LOG_INFO(getLog, "Found tags: %s", joined(pieces, ", ").c_str());
  for (int i = 0; i < pieces.size(); ++i)
    if (pieces[i] == tag) return true;
  return false;
}

// Matches part of the text without regard to case: "CS-Voice" is found in "*;+g.3gpp.cs-voice",
// where hasFeatureTag would need the full "+g.3gpp.cs-voice".
bool MediaDialog::hasFeatureTagLoose(const char* text, int32_t selector) {
  (void)selector;
  if (!text) return false;
  SAL::Array<aString> values;
  values.add(getAcceptContact());
  const DialogPtr dialog = getDialog();
  MessagePtr invite = dialog ? dialog->getInitialRequest() : MessagePtr(nullptr);
  if (invite)
    for (int i = 0; i < invite->getHeaderCount("Accept-Contact"); ++i) values.add(invite->getHeader("Accept-Contact", i));
  const aString all = joined(values, ";");
  SAL_LOG_INFO(getLog, "Found tags: %s", all.c_str());
  return all.findNoCase(text) >= 0;
}

bool MediaDialog::mmtelUseSecureRtp() {
  if (getDialogType() != 1) return false;
  const bool tls = m_Stack && m_Stack->getTransport() == TRANSPORT_TLS;
  // The local pointer keeps the policy alive while the overload below uses its raw pointer.
  SAL::SmartPtr<SecureMediaPolicy> policy = m_Manager ? m_Manager->getAttachment() : SAL::SmartPtr<SecureMediaPolicy>();
  return mmtelUseSecureRtp(policy.get(), tls);
}

bool MediaDialog::mmtelUseSecureRtp(SecureMediaPolicy* policy, bool tls) {
  const int32_t setting = ConfigurationStore::getInt("MediaDialog.SRTP", 3);
  bool secure;
  // 0 is off, 1 is on, and 3, the default, asks the policy, where no policy means off. Any other
  // number follows the transport: with 2, SRTP is used exactly when TLS is.
  switch (setting) {
    case 0:
      secure = false;
      break;
    case 1:
      secure = true;
      break;
    case 3:
      secure = policy && policy->isSecureMediaOnCurrentTech() != 0;
      break;
    default:
      secure = tls;
      break;
  }
  // SRTP without TLS is logged as a warning but not refused: setting 1 on a transport other than
  // TLS still returns true.
  if ((secure || setting == 1) && !tls)
    SAL::logTimed(getLog, SAL::LOG_WARN, "%s(): MediaDialog.SRTP:%d SRTP:%d TLS:%d", "SIP::MediaDialog::mmtelUseSecureRtp",
                  setting, int(secure), 0);
  else
    SAL::logTimed(getLog, SAL::LOG_DEBUG, "%s(): MediaDialog.SRTP:%d SRTP:%d TLS:%d",
                  "SIP::MediaDialog::mmtelUseSecureRtp", setting, int(secure), int(tls));
  return secure;
}

// The tags are appended as they are, so they must bring their own leading ";". A request without a
// Contact stays unchanged.
void MediaDialog::appendContactFeatureTags(MessagePtr& request, const aString& tags) {
  if (!request || tags.isEmpty() || !request->hasContact()) return;
  aString contact = request->getContact();
  contact.append(tags);
  request->replaceFirstHeaderValue("Contact", contact);
}

}  // namespace SIP
