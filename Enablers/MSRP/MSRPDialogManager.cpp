// The MSRP dialog manager: incoming INVITEs and group-chat REFERs, outgoing
// dialogs and group sessions, the sessions' transports and the TLS client
// certificate, the services' feature tags and session factories.
#include "Enablers/MSRP/MSRPDialogManager.h"

#include "Enablers/MSRP/MSRPMediaDialog.h"
#include "Enablers/MSRP/MSRPLog.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/OS/File.h"
#include "SAL/OS/Time.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SAL/Utils/StringUtils.h"
#include "SIP/Stack/SIPStack.h"
#include "SIP/Types/ResourceList.h"
#include "SIP/Types/SDPSession.h"

// Decides what happens to MSRP calls from both directions. An incoming request enters at
// onDialogStart, which rejects it, leaves it to others or passes it to the REFER or INVITE path;
// there a dialog is made and offered to the registered handlers in turn until one takes it.
// Outgoing dialogs come from createDialog, which group sessions also use with the conference
// factory as the target. Sessions draw their transport from createTransport, which picks the
// scheme and, for TLS, hands over a copy of the client certificate. The dialog list, the handler
// list and the certificate have a lock each, and dialogs are hung up and handlers called after the
// lock is released.
SAL_LOG_CHANNEL(getLog, "sip.media.msrpdialog.manager")

#define MSRP_MANAGER_LOG(level, ...) MSRP_LOG(getLog, level, __VA_ARGS__)

namespace SIP {

namespace {

// The stack's transport kind of TLS.
const int kStackTransportTls = 2;
// A client certificate this close to its expiry is replaced (seconds).
const int64_t kCertRenewalSeconds = 300;
// Both names are appended directly to the certificate folder.
const char kClientCertFile[] = "client.cert";
const char kClientKeyFile[] = "client.pem";
const char kImFeatureTag[] = "+g.oma.sip-im";
const char kResourceListsType[] = "application/resource-lists+xml";
const int kContributionIdLength = 6;

// Keeps a null pointer away from a "%s" in the log lines.
aString valueOr(const char* text) { return aString(text ? text : "null"); }

}  // namespace

void MSRPDialogManager::create(SAL::SmartPtr<MSRPDialogManager>& out, SIPStack* stack,
                               SubscriptionManager* subscriptions, SIPStackIdentity* identity) {
  // Two steps: out already holds the manager when init runs.
  out.attach(new MSRPDialogManager(stack, subscriptions, identity));
  out->init();
}

MSRPDialogManager::MSRPDialogManager(SIPStack* stack, SubscriptionManager* subscriptions, SIPStackIdentity* identity)
    : MediaDialogManagerImpl(stack, subscriptions, identity) {
  MSRP_MANAGER_LOG(SAL::LOG_INFO, "%s()");
  // Loads the stored certificate or generates one, so a key may be made and written during
  // construction.
  setClientCertLocation(SAL::File::getAppCacheFolderUTF8());
  // One entry per method, because checkAcceptContact compares tag and method together; a tag
  // registered for INVITE says nothing about REFER.
  registerFeatureTag(kImFeatureTag, Method::INVITE);
  registerFeatureTag(kImFeatureTag, Method::REFER);
}

MSRPDialogManager::~MSRPDialogManager() = default;

// Reuse needs both the caller's wish and the SinglePerUser setting. Otherwise a new outgoing
// dialog is made, and out gets it even when it could not enter the list.
void MSRPDialogManager::createDialog(SAL::SmartPtr<MediaDialog>& out, const Uri& uri, bool reuse) {
  if (reuse && SAL::ConfigurationStore::getInt("MSRPMediaDialog.SinglePerUser", 0) != 0) {
    SAL::MutexLock lock(m_DialogLock);
    for (int i = 0; i < m_Dialogs.size(); ++i) {
      // An entry without a SIP dialog behind it is passed over, even if its remote URI matches.
      if (m_Dialogs[i]->getDialog() && m_Dialogs[i]->getRemoteUri().matches(uri)) {
        out = m_Dialogs[i];
        return;
      }
    }
  }
  MediaDialogPtr created(MSRPMediaDialog::createOutgoing(this, uri).get());
  {
    // After quit the list is never let go again: a session started during
    // sign-out stays out of it.
    SAL::MutexLock lock(m_DialogLock);
    if (!m_bDialogsQuit) m_Dialogs.add(created);
  }
  out = created;
}

// Factories are tried in the order they were registered, so an earlier one gets the first chance
// at an offer.
void MSRPDialogManager::registerSessionFactory(SessionFactory factory) {
  FactoryEntry entry;
  entry.mediaType = "message";
  entry.factory = factory;
  m_sessionFactories.add(entry);
}

void MSRPDialogManager::registerFeatureTag(const char* tag, int32_t method) {
  FeatureTag entry;
  entry.tag = tag ? tag : "";
  entry.method = method;
  m_featureTags.add(entry);
}

// A case-insensitive substring search: "*;+G.OMA.SIP-IM" on an INVITE finds the "+g.oma.sip-im"
// entry. An empty value finds none of the tags the constructor registers.
bool MSRPDialogManager::checkAcceptContact(const aString& value, int32_t method) {
  for (int i = 0; i < m_featureTags.size(); ++i) {
    if (m_featureTags[i].method != method || value.findNoCase(m_featureTags[i].tag.c_str()) < 0) continue;
    MSRP_MANAGER_LOG(SAL::LOG_INFO, "%s(): Found A-C '%s'", m_featureTags[i].tag.c_str());
    return true;
  }
  MSRP_MANAGER_LOG(SAL::LOG_DEBUG, "%s(): Accept-contact '%s' is not valid for MSRP", value.c_str());
  return false;
}

// The provisional code for an incoming dialog. 0 tells the caller to send none, which is the case
// for a dialog with a file session.
int32_t MSRPDialogManager::msrpRingingCode(MediaDialog* dialog) {
  MSRPMediaDialog* msrp = dynamic_cast<MSRPMediaDialog*>(dialog);
  if (msrp && msrp->getMSRPSession("MSRPFileSession")) return 0;
  int32_t code = SAL::ConfigurationStore::getInt("MSRPMediaDialog.RingingStatusCode", 180);
  // Keeps the setting within 180 to 189: 183 stays, 200 becomes 180. A 2xx here would accept the
  // call instead of ringing.
  if (code < 180 || code > 189) code = 180;
  MSRP_MANAGER_LOG(SAL::LOG_INFO, "%s(): MSRP ringing code %d", code);
  return code;
}

// An explicitly set "im_conf_factory_uri" wins even when it is empty; the result is then false and
// "MSRP.ConferenceFactoryUri" is not consulted.
bool MSRPDialogManager::getConferenceFactoryUri(SipUri& out, int32_t value) {
  (void)value;
  // No built-in factory: provisioning or the configuration names it.
  aString text = SAL::ConfigurationStore::isExplicitlySet("im_conf_factory_uri")
                     ? SAL::ConfigurationStore::getString("im_conf_factory_uri", "")
                     : SAL::ConfigurationStore::getString("MSRP.ConferenceFactoryUri", "");
  if (text.isEmpty()) return false;
  // The current time in milliseconds makes the address differ from call to call: at 1700000000000,
  // "conf-<ID>" becomes "conf-1700000000000".
  text.replace("<ID>", aString::formatted("%lld", static_cast<long long>(SAL::Time::currentTimeMs())).c_str());
  out = SipUri(text);
  return out.isValid();
}

// Prepares a group dialog towards the conference factory and returns it for the caller to go on
// with. The pointer is empty when no valid factory URI is configured or the dialog is not an MSRP
// one.
SAL::SmartPtr<MSRPMediaDialog> MSRPDialogManager::createGroupSession(const SAL::Array<Uri>& recipients,
                                                                     const char* firstMessage,
                                                                     const char* contributionId) {
  aString users;
  for (int i = 0; i < recipients.size(); ++i) {
    if (i > 0) users += ", ";
    users += recipients[i].getUser();
  }
  MSRP_MANAGER_LOG(SAL::LOG_INFO, "%s(): contrib [%s], message [%s], %d recipients: [%s]",
                   valueOr(contributionId).c_str(), valueOr(firstMessage).c_str(), recipients.size(), users.c_str());
  SipUri factory;
  if (!getConferenceFactoryUri(factory, 0)) {
    MSRP_MANAGER_LOG(SAL::LOG_ERROR,
                     "%s(): No conference factory (\"im_conf_factory_uri\" and \"MSRP.ConferenceFactoryUri\" are not set)");
    return SAL::SmartPtr<MSRPMediaDialog>();
  }
  SAL::SmartPtr<MediaDialog> made;
  // No reuse: all group sessions target the factory, so a match on its URI could return the dialog
  // of another group.
  createDialog(made, factory, false);
  SAL::SmartPtr<MSRPMediaDialog> dialog(dynamic_cast<MSRPMediaDialog*>(made.get()));
  if (!dialog) return dialog;
  dialog->setIsGroupCall(true);
  dialog->addResourceList(recipients);
  if (firstMessage) dialog->setSubject(firstMessage);
  aString contribution(contributionId ? contributionId : "");
  // A null and an empty identifier are treated alike: both get a random one of six characters.
  if (contribution.isEmpty()) {
    // One byte more than the identifier for the terminating zero.
    char random[kContributionIdLength + 1] = {};
    SAL::randomString(random, kContributionIdLength, SAL::kAlphanumericAlphabet, 62);
    random[kContributionIdLength] = '\0';
    contribution = random;
  }
  dialog->addExtraHeader("Contribution-ID", contribution.c_str());
  return dialog;
}

// True means the request has been dealt with here, including by a rejection; false leaves it to
// others. A REFER is judged by its Accept-Contact tag, an INVITE by its SDP.
bool MSRPDialogManager::onDialogStart(MessagePtr& request, DialogPtr dialog) {
  if (!request || !dialog) return false;
  const int32_t method = request->getMethod().getCode();
  const aString acceptContact =
      request->hasHeader("Accept-Contact") ? request->getHeader("Accept-Contact", 0) : aString();
  bool taken = checkAcceptContact(acceptContact, method);
  if (taken) MSRP_MANAGER_LOG(SAL::LOG_INFO, "%s(): Found valid accept contact '%s'", acceptContact.c_str());
  if (method == Method::INVITE) {
    SAL::SmartPtr<DialogManager> dialogs = getDialogManager();
    SDP sdp;
    int32_t result = 0;
    sdp.Parse(request.get(), &result);
    // An empty body and a body without SDP are different cases: the first is answered 488 here,
    // the second is left unanswered by returning false.
    if (result == SDP_PARSE_EMPTY_BODY) {
      if (dialogs) dialogs->rejectDialog(dialog, 488, "Unsupported");
      return true;
    }
    if (result == SDP_PARSE_NO_SDP) return false;
    if (result != SDP_PARSE_OK) {
      MSRP_MANAGER_LOG(SAL::LOG_ERROR, "%s(): Failed to parse SDP");
      if (dialogs) dialogs->rejectDialog(dialog, 400, "Parse failed");
      return true;
    }
    // An INVITE is taken for its media alone.
    taken = supportsMedia(sdp);
  }
  if (!taken) {
    MSRP_MANAGER_LOG(SAL::LOG_INFO, "%s(): Wrong method %s or Accept-Contact '%s'",
                     request->getMethod().getName().c_str(), acceptContact.c_str());
    return false;
  }
  if (method == Method::REFER) return onReferRequest(request, dialog);
  if (method == Method::INVITE) return onInviteRequest(request, dialog);
  return false;
}

// Builds a group dialog towards the Refer-To address and offers it to the handlers. The REFER
// itself is answered 202 or 603 here, except on the two early false returns.
bool MSRPDialogManager::onReferRequest(MessagePtr& request, DialogPtr dialog) {
  // A copy, so handlers run without m_HandlerLock and may use the manager freely as far as that
  // lock is concerned.
  SAL::Array<SAL::SmartPtr<MediaDialogHandler>> handlers;
  {
    SAL::MutexLock lock(m_HandlerLock);
    handlers = m_Handlers;
  }
  if (!request->hasReferTo()) {
    MSRP_MANAGER_LOG(SAL::LOG_WARN, "%s(): Invalid REFER");
    return false;
  }
  SAL::SmartPtr<DialogManager> dialogs = getDialogManager();
  SAL::SmartPtr<MediaDialog> created;
  createDialog(created, SipUri(request->getReferTo()), false);
  if (!created) return false;
  created->setIsGroupCall(true);
  MediaDialog::Attributes chat(17);
  chat[aString("type")] = aString("chat");
  created->addMedia(aString("msrp"), chat);
  // The services are asked first: only a REFER one takes is accepted, so an
  // invitation nobody wants gets its 603 and never a 202 before it.
  const SipUri from(request->getFrom());
  for (int i = 0; i < handlers.size(); ++i) {
    if (!handlers[i]->onReferDialogStart(created.get(), from, request)) continue;
    // The order counts: the REFER is accepted, then its dialog is set on the new one, and then the
    // first NOTIFY (100) goes out, since that call names no dialog itself.
    if (dialogs) dialogs->acceptDialog(dialog, 202);
    created->setGroupReferDialog(dialog);
    created->sendIncomingGroupReferNotify(100);
    return true;
  }
  // Undoes the dialog made above, which createDialog may already have put in the list.
  created->hangUp(486, nullptr);
  created->quit();
  deleteSession(created.get());
  if (dialogs) dialogs->rejectDialog(dialog, 603, "");
  // The REFER is answered: no other handler may answer it again.
  return true;
}

// Runs in stages: group-call checks, the offer, a place in the dialog list, the handlers, then
// ringing. A stage that refuses the INVITE ends the call with true, so no later stage sees the
// dialog.
bool MSRPDialogManager::onInviteRequest(MessagePtr& request, DialogPtr dialog) {
  SAL::SmartPtr<DialogManager> dialogs = getDialogManager();
  SAL::SmartPtr<MSRPMediaDialog> created = MSRPMediaDialog::createIncoming(this, dialog);
  const Uri contact = created->getLocalUri();
  // The dialog's remote target keeps the URI only: the Contact header's own
  // parameters ("<sip:focus@host>;isfocus") are read from the INVITE.
  bool focus = contact.hasParameter("isfocus");
  MessagePtr invite = dialog->getInitialRequest();
  if (!focus && invite && invite->hasContact()) focus = SipUri(invite->getContact()).hasParameter("isfocus");
  if (focus) {
    MSRP_MANAGER_LOG(SAL::LOG_DEBUG, "%s(): Found 'isfocus'");
    SDP sdp;
    int32_t result = 0;
    sdp.Parse(request.get(), &result);
    // Group handling applies to a focus whose first media line is not sendonly. Without it the
    // dialog is neither marked as a group call nor checked for duplicates.
    if (result == SDP_PARSE_OK && sdp.getMediaCount() > 0 && !sdp.getMediaAt(0).isSendOnly()) {
      created->setIsGroupCall(true);
      for (int i = 0; i < request->getPartCount(); ++i) {
        SimpleMessage part;
        request->getPart(i, part);
        // The first resource-lists part decides: if it cannot be parsed the INVITE is refused with
        // 400, otherwise the search stops there.
        if (!part.getContentType().isType(kResourceListsType)) continue;
        ResourceLists::Document list;
        if (!ResourceLists::parse(list, part.getWireBody())) {
          MSRP_MANAGER_LOG(SAL::LOG_ERROR, "%s(): Failed to parse resource-list");
          created->hangUp(400, "Failed to parse resource-list");
          created->quit();
          return true;
        }
        MSRP_MANAGER_LOG(SAL::LOG_INFO, "%s(): Found a recipient-list in the body");
        break;
      }
      // Carries the result out of the locked block, so that the hang-up happens without
      // m_DialogLock.
      bool duplicate = false;
      {
        SAL::MutexLock lock(m_DialogLock);
        // A focus contact on another port is another conference.
        for (int i = 0; i < m_Dialogs.size() && !duplicate; ++i) {
          const Uri other = m_Dialogs[i]->getLocalUri();
          // With equal URIs, ports 5060 and 5070 count as two conferences. Dialogs that have not
          // exchanged any SDP yet do not count as duplicates.
          duplicate = other.matches(contact) && other.getPort() == contact.getPort() &&
                      m_Dialogs[i]->getSDPState() != MediaDialog::SDPStateNone;
        }
      }
      if (duplicate) {
        MSRP_MANAGER_LOG(SAL::LOG_INFO,
                         "%s(): Received a group-call invite with a matching contact URI to an existing dialog - "
                         "rejecting");
        created->hangUp(486, "Duplicate Contact header");
        created->quit();
        return true;
      }
    }
  }
  created->handleOffer(dialog->getInitialRequest());
  // Only a dialog now holding a received offer goes on; any other is closed before it reaches the
  // list or a handler.
  if (created->getSDPState() != MediaDialog::SDPStateOfferRecvd) {
    created->quit();
    return true;
  }

  SAL::SmartPtr<MediaDialog> replaced;
  bool added = false;
  // With one dialog per user, the new dialog takes the list slot of the first entry with the same
  // remote URI.
  if (SAL::ConfigurationStore::getInt("MSRPMediaDialog.SinglePerUser", 0) != 0) {
    SAL::MutexLock lock(m_DialogLock);
    for (int i = 0; i < m_Dialogs.size(); ++i) {
      if (!m_Dialogs[i]->getRemoteUri().matches(dialog->getRemoteUri())) continue;
      if (added) {
        // Only one entry holds the new dialog; a further match leaves.
        m_Dialogs.removeAt(i--);
        continue;
      }
      replaced = m_Dialogs[i];
      m_Dialogs[i] = MediaDialogPtr(created.get());
      added = true;
    }
  }
  // The old dialog is closed after the lock is released.
  if (replaced) {
    replaced->hangUp(486, nullptr);
    replaced->quit();
  }
  SAL::Array<SAL::SmartPtr<MediaDialogHandler>> handlers;
  {
    SAL::MutexLock lock(m_HandlerLock);
    handlers = m_Handlers;
  }
  // A dialog that took over an old slot is already listed, so keepIncomingDialog is asked only for
  // the others. Its refusal is answered 480.
  if (!added && !keepIncomingDialog(MediaDialogPtr(created.get()))) {
    MSRP_MANAGER_LOG(SAL::LOG_INFO, "%s(): Quitting: the INVITE is refused");
    created->hangUp(480, nullptr);
    created->quit();
    return true;
  }
  MessagePtr initial = dialog->getInitialRequest();
  bool taken = false;
  // Stops at the first handler that takes the dialog; later ones are not asked. If none does, the
  // offer is declined with 603.
  for (int i = 0; i < handlers.size() && !taken; ++i) taken = handlers[i]->onDialogStart(created.get(), initial);
  if (!taken) {
    created->rejectPendingChange(603, nullptr);
    return true;
  }
  // A handler may have answered the INVITE already. A provisional response makes sense only while
  // the dialog is still early.
  if (dialog->isEarly()) {
    const int32_t code = msrpRingingCode(created.get());
    if (code != 0 && dialogs) dialogs->acceptDialog(dialog, code);
  }
  return true;
}

// The first non-empty folder stays for the manager's lifetime; later calls return at once. File
// names are added without a separator, so the folder must end with one.
void MSRPDialogManager::setClientCertLocation(const aString& folder) {
  SAL::MutexLock lock(m_certLock);
  if (!m_clientCertPath.isEmpty()) return;
  m_clientCertPath = folder;
  MSRP_MANAGER_LOG(SAL::LOG_DEBUG, "%s(): Client certificate path is %s", folder.c_str());
  const aString certFile = folder + kClientCertFile;
  const aString keyFile = folder + kClientKeyFile;
  if (m_clientCert.loadFromFile(certFile.c_str(), keyFile.c_str()))
    MSRP_MANAGER_LOG(SAL::LOG_INFO, "%s(): Loaded client certificate");
  // A margin of 0 asks whether the certificate has expired by now. One that is merely close to
  // expiry is kept here and renewed when a transport is made.
  if (m_clientCert.hasCertificate() && !m_clientCert.needsRenewal(0)) return;
  MSRP_MANAGER_LOG(SAL::LOG_INFO, "%s(): Certificate was invalid or expired - creating a new client certificate");
  if (!m_clientCert.generate()) {
    MSRP_MANAGER_LOG(SAL::LOG_WARN, "%s(): Failed to create a client certificate");
    return;
  }
  saveClientCert();
}

// The caller must hold m_certLock, as both callers do; it is not taken here. A failed write is
// only logged, and the certificate in memory remains in use.
void MSRPDialogManager::saveClientCert() {
  const aString certFile = m_clientCertPath + kClientCertFile;
  const aString keyFile = m_clientCertPath + kClientKeyFile;
  if (!m_clientCert.saveToFiles(certFile.c_str(), keyFile.c_str()))
    MSRP_MANAGER_LOG(SAL::LOG_WARN, "%s(): Failed to write new certificate to %s", m_clientCertPath.c_str());
}

// A copy made under the lock, so a later renewal does not change what the caller holds.
SAL::SelfSignedCert MSRPDialogManager::getClientCertificate() {
  SAL::MutexLock lock(m_certLock);
  return m_clientCert;
}

// A factory declines by leaving the session empty, and the next one for the same media type is
// tried. An empty result means that none wanted the offer.
MediaSessionPtr MSRPDialogManager::createSessionFromFactory(MediaDialog* dialog, const aString& mediaType,
                                                           int32_t mediaIndex, const SDPMediaDescription& offer) {
  for (int i = 0; i < m_sessionFactories.size(); ++i) {
    if (m_sessionFactories[i].mediaType != mediaType || !m_sessionFactories[i].factory) continue;
    MediaSessionPtr session;
    m_sessionFactories[i].factory(session, dialog, mediaType, mediaIndex, offer);
    if (session) return session;
  }
  return MediaSessionPtr();
}

// 0 forces plain MSRP and 1 forces TLS. Any other value follows the stack's own transport, with
// plain MSRP when there is no stack.
aString MSRPDialogManager::getMsrpScheme() {
  const int32_t mode = SAL::ConfigurationStore::getInt("MediaDialog.MSRPoTLS", 0);
  if (mode == 0) return aString("msrp");
  if (mode == 1) return aString("msrps");
  SAL::SmartPtr<SIPStack> stack = getStack();
  return aString(stack && stack->getTransport() == kStackTransportTls ? "msrps" : "msrp");
}

// Returns a transport already bound to the stack's local address, or an empty pointer without a
// stack or when binding fails. The scheme is read once, so the binding and the certificate step
// agree.
SAL::SmartPtr<MSRPMediaSessionTransport> MSRPDialogManager::createTransport(MSRPTransportHandler* handler) {
  SAL::SmartPtr<SIPStack> stack = getStack();
  if (!stack) return SAL::SmartPtr<MSRPMediaSessionTransport>();
  SAL::SmartPtr<MSRPMediaSessionTransport> transport;
  transport.attach(new MSRPMediaSessionTransport(handler, nullptr));
  transport->setIdentity(getIdentity().get());
  const SAL::Host local = stack->getLocalAddress();
  const aString scheme = getMsrpScheme();
  if (!transport->bindLocal(local.getType() == SAL::Host::IPv6 ? 2 : 1, stack.get(), scheme.c_str(), nullptr,
                            stack->getSocketQueue().get())) {
    SAL_LOG_WARN(getLog, "createTransport(): binding failed");
    // Detaches the handler before the transport is dropped, so it is not left pointing at the
    // session.
    transport->clearHandler();
    return SAL::SmartPtr<MSRPMediaSessionTransport>();
  }
  if (scheme == "msrps") {
    SAL::SelfSignedCert certificate;
    bool usable = false;
    {
      SAL::MutexLock lock(m_certLock);
      if (m_clientCert.hasCertificate()) {
        usable = true;
        // With the margin of 300 seconds, a certificate with 200 seconds left is replaced and one
        // with 600 is kept. The new one is also saved for the next start.
        if (m_clientCert.needsRenewal(kCertRenewalSeconds)) {
          if (!m_clientCert.generate()) {
            MSRP_MANAGER_LOG(SAL::LOG_WARN, "%s(): Failed to create a new certificate");
            usable = false;
          } else {
            saveClientCert();
          }
        }
        if (usable) certificate = m_clientCert;
      }
    }
    // Set from the local copy, after the lock is released. When there is no certificate or its
    // renewal failed, the transport is still returned, without one set here.
    if (usable) transport->setClientCertificate(certificate);
  }
  return transport;
}

}  // namespace SIP
