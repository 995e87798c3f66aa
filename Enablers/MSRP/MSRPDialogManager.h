#pragma once
// SIP::MSRPDialogManager: the media dialog manager of the MSRP services.
// So far it makes the MSRP transports of the sessions (MSRP or MSRPS by
// configuration, bound on the stack's local address); the incoming INVITEs
// and REFERs, the outgoing group sessions and the client certificate come
// with the MSRP dialogs.
//
// createTransport is called on the thread of the session's offer or answer.
#include "Enablers/MSRP/MSRPMediaSessionTransport.h"
#include "SAL/Containers/Array.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SIP/UA/MediaSessions/MediaDialogManagerImpl.h"

namespace SIP {

class MediaDialog;

class MSRPDialogManager : public MediaDialogManagerImpl {
 public:
  // out receives the manager before it registers with the stack.
  static void create(SAL::SmartPtr<MSRPDialogManager>& out, SIPStack* stack, SubscriptionManager* subscriptions,
                     SIPStackIdentity* identity);
  ~MSRPDialogManager() override;

  // Makes the session of an offered line for a dialog, or null.
  typedef void (*SessionFactory)(MediaSessionPtr& out, MediaDialog* dialog);

  int32_t getDialogType() override { return 2; }
  // Outgoing MSRP media dialogs; with reuse (or "MediaDialog.SinglePerUser")
  // an existing dialog towards the URI is given back.
  void createDialog(SAL::SmartPtr<MediaDialog>& out, const Uri& uri, bool reuse) override;

  // Factories asked first for every offered "message" line, in order. The
  // services register them while setting up, before requests arrive.
  void registerSessionFactory(SessionFactory factory);
  MediaSessionPtr createSessionFromFactory(MediaDialog* dialog, const aString& mediaType);

  // A new transport for the session's handler, with the manager's identity,
  // bound on the stack's local address; null when binding fails.
  SAL::SmartPtr<MSRPMediaSessionTransport> createTransport(MSRPTransportHandler* handler);
  // "msrps" when "MSRP.UseTLS" is not 0, else "msrp".
  aString getMsrpScheme();

 protected:
  struct FactoryEntry {
    SAL_RELOCATABLE(FactoryEntry)
    aString mediaType;
    SessionFactory factory = nullptr;
  };

  MSRPDialogManager(SIPStack* stack, SubscriptionManager* subscriptions, SIPStackIdentity* identity);

  SAL::Array<FactoryEntry> m_sessionFactories;
};

}  // namespace SIP
