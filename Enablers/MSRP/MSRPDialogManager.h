#pragma once
// SIP::MSRPDialogManager: the media dialog manager of the MSRP services. It
// takes incoming INVITEs whose SDP holds only "message" lines and REFERs
// that invite this client into a group chat, makes the MSRP media dialogs
// for them and hands each to the registered services until one takes it;
// it makes outgoing MSRP dialogs and group sessions, the sessions' MSRP
// transports (MSRP or MSRPS, with the TLS client certificate), and keeps the
// feature tags and session factories the services register.
//
// onDialogStart runs on the socket-queue thread; createDialog,
// createGroupSession, createTransport and the registrations on the callers'
// threads. The registries have no lock: the services fill them while setting
// up, before requests arrive. The client certificate is guarded by its lock.
//
// Log channel "sip.media.msrpdialog.manager".
#include "Enablers/MSRP/MSRPMediaSessionTransport.h"
#include "SAL/Containers/Array.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SAL/OS/Certificate.h"
#include "SAL/OS/Mutex.h"
#include "SIP/UA/MediaSessions/MediaDialogManagerImpl.h"

namespace SIP {

class MediaDialog;
class MSRPMediaDialog;

class MSRPDialogManager : public MediaDialogManagerImpl {
 public:
  // out receives the manager before it registers with the stack.
  static void create(SAL::SmartPtr<MSRPDialogManager>& out, SIPStack* stack, SubscriptionManager* subscriptions,
                     SIPStackIdentity* identity);
  ~MSRPDialogManager() override;

  // Makes the session of an offered line (media type, index, the offered
  // description) for a dialog, or leaves out empty when the line is not
  // for it.
  typedef void (*SessionFactory)(MediaSessionPtr& out, MediaDialog* dialog, const aString& mediaType,
                                 int32_t mediaIndex, const SDPMediaDescription& offer);

  int32_t getDialogType() override { return 2; }
  aString getAcceptContact() override { return aString("*;+g.oma.sip-im"); }
  // "im_conf_factory_uri" when provisioned, else "MSRP.ConferenceFactoryUri"
  // ("<ID>" becomes the time in ms); false when neither names one.
  bool getConferenceFactoryUri(SipUri& out, int32_t value) override;
  // An incoming INVITE of message lines or a group-chat REFER (true: consumed).
  bool onDialogStart(MessagePtr& request, DialogPtr dialog) override;
  // Whether the Accept-Contact value holds a tag registered for the method.
  virtual bool checkAcceptContact(const aString& value, int32_t method);
  // Outgoing MSRP media dialogs; with reuse (or "MediaDialog.SinglePerUser")
  // an existing dialog towards the URI is given back.
  void createDialog(SAL::SmartPtr<MediaDialog>& out, const Uri& uri, bool reuse) override;

  // Factories asked first for every offered "message" line, in order. The
  // services register them while setting up, before requests arrive.
  void registerSessionFactory(SessionFactory factory);
  MediaSessionPtr createSessionFromFactory(MediaDialog* dialog, const aString& mediaType, int32_t mediaIndex,
                                           const SDPMediaDescription& offer);
  // Accept-Contact feature tags taken for a request method.
  void registerFeatureTag(const char* tag, int32_t method);

  // The provisional response of a taken INVITE (0: none; file transfers).
  int32_t msrpRingingCode(MediaDialog* dialog);
  // An outgoing group chat towards the conference factory with the
  // recipients as its resource list; null without a conference factory.
  SAL::SmartPtr<MSRPMediaDialog> createGroupSession(const SAL::Array<Uri>& recipients, const char* firstMessage,
                                                    const char* contributionId);
  // Loads (or makes and stores) the TLS client certificate of the folder,
  // once; the folder text ends with a separator.
  void setClientCertLocation(const aString& folder);
  // A copy of the client certificate (none loaded: empty).
  SAL::SelfSignedCert getClientCertificate();

  // A new transport for the session's handler, with the manager's identity,
  // bound on the stack's local address; null when binding fails.
  SAL::SmartPtr<MSRPMediaSessionTransport> createTransport(MSRPTransportHandler* handler);
  // "MediaDialog.MSRPoTLS": 0 "msrp", 1 "msrps", else as the SIP transport.
  aString getMsrpScheme();

 protected:
  struct FactoryEntry {
    SAL_RELOCATABLE(FactoryEntry)
    aString mediaType;
    SessionFactory factory = nullptr;
  };
  struct FeatureTag {
    SAL_RELOCATABLE(FeatureTag)
    aString tag;
    int32_t method = 0;
  };

  MSRPDialogManager(SIPStack* stack, SubscriptionManager* subscriptions, SIPStackIdentity* identity);

  // Writes the held certificate to the folder's files (the lock held).
  void saveClientCert() SAL_REQUIRES(m_certLock);
  bool onReferRequest(MessagePtr& request, DialogPtr dialog);
  bool onInviteRequest(MessagePtr& request, DialogPtr dialog);

  SAL::Mutex m_certLock;
  SAL::SelfSignedCert m_clientCert SAL_GUARDED_BY(m_certLock);
  aString m_clientCertPath SAL_GUARDED_BY(m_certLock);
  SAL::Array<FactoryEntry> m_sessionFactories;
  SAL::Array<FeatureTag> m_featureTags;
};

}  // namespace SIP
