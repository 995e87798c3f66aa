#pragma once
// RCS::RcsServicesImpl: creates, in a fixed order, the block list, the
// end-user confirmation manager, group chat, the one-to-one chat enabler
// ("Chat.OneToOne" equal to "cpm" gives CPM standalone messaging instead of
// RCS::ChatImpl), file transfer and location share; hands the enablers to
// one another; drops the MSRP sessions when the registration is lost or the
// routing changes; and quits and releases them all in a fixed order.
//
// Threads: construction, the getters and quit run on the service observer's
// thread; the client-state callbacks on the client's thread. m_lock guards
// the references (written at construction and quit, read by the callbacks);
// no enabler is called under it.
//
// Log channel "rcs.services".
#include <cstdint>

#include "Enablers/Client/impl/SIPClient.h"
#include "Enablers/MSRP/MSRPDialogManager.h"
#include "Enablers/RCS/impl/BlockedList.h"
#include "Enablers/RCS/impl/EndUserConfirmationManagerImpl.h"
#include "Enablers/RCS/impl/FileTransferImpl.h"
#include "Enablers/RCS/impl/RcsGroupChatImpl.h"
#include "Enablers/RCS/impl/RcsServicesApi.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/OS/Mutex.h"

namespace RCS {

class RcsServicesImpl : public RcsServices, public SIP::ClientStateListener {
 public:
  // out receives the facade first. Without an MSRP dialog manager the
  // facade makes (and later quits) its own from the client's stack.
  RcsServicesImpl(SAL::SmartPtr<RcsServicesImpl>& out, SIP::SIPClient* client, SIP::MSRPDialogManager* msrpManager);
  ~RcsServicesImpl() override;

  // ---- RCS::RcsServices ----
  SAL::SmartPtr<Chat> getChat() override;
  SAL::SmartPtr<GroupChat> getGroupChat() override;
  SAL::SmartPtr<FileTransferManager> getFileTransfer() override;
  SAL::SmartPtr<RcsLocationShare> getLocationShare() override;
  SAL::SmartPtr<BlockedList> getBlockedList() override;
  SAL::SmartPtr<EndUserConfirmationManager> getEndUserConfirmation() override;
  void quit() override;

  // ---- SIP::ClientStateListener ----
  void onClientStateChange(int32_t oldState, int32_t newState) override;
  void onRoutingChange() override;

  // For the enablers that take the facade's client when they are wired.
  SAL::SmartPtr<SIP::SIPClient> getClient();
  SAL::SmartPtr<SIP::MSRPDialogManager> getMsrpDialogManager();

 private:
  void createServices();
  void leaveMsrpDialogs(const char* function, int32_t code, const char* text);

  SAL::Mutex m_lock;
  SAL::SmartPtr<SIP::MSRPDialogManager> m_msrpManager SAL_GUARDED_BY(m_lock);
  SAL::SmartPtr<SIP::MSRPDialogManager> m_ownMsrpManager SAL_GUARDED_BY(m_lock);
  SAL::SmartPtr<SIP::SIPClient> m_client SAL_GUARDED_BY(m_lock);
  SAL::SmartPtr<Chat> m_chat SAL_GUARDED_BY(m_lock);
  SAL::SmartPtr<RcsGroupChatImpl> m_groupChat SAL_GUARDED_BY(m_lock);
  SAL::SmartPtr<FileTransferManagerImpl> m_fileTransfer SAL_GUARDED_BY(m_lock);
  SAL::SmartPtr<RcsLocationShare> m_locationShare SAL_GUARDED_BY(m_lock);
  SAL::SmartPtr<EndUserConfirmationManagerImpl> m_endUserConfirmation SAL_GUARDED_BY(m_lock);
  SAL::SmartPtr<BlockedList> m_blockedList SAL_GUARDED_BY(m_lock);
};

}  // namespace RCS
