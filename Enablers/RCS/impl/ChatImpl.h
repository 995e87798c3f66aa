#pragma once
// RCS::ChatImpl: the one-to-one chat service. So far it holds the MSRP
// dialog manager it shares with the other messaging services, tells how
// incoming chat sessions start and equips a new outgoing MSRP dialog with a
// chat session; the chat sessions' life comes with the chat service itself.
//
// Called on the threads of the service's commands and of the dialog events.
#include <cstdint>

#include "Enablers/MSRP/MSRPDialogManager.h"
#include "Enablers/MSRP/MSRPMediaDialog.h"
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"

namespace RCS {

class ChatImpl : public virtual RefCounter {
 public:
  explicit ChatImpl(SIP::MSRPDialogManager* msrpManager);
  ~ChatImpl() override;

  // 3 (accept at once) when "autAccept" is 1, else "RCS.IM_SESSION_START".
  virtual int32_t getSessionStartMode();
  // A new chat session with its offer at the dialog's next media index,
  // added to the dialog; false when no session could be made.
  virtual bool addChatMedia(SIP::MSRPMediaDialog* dialog);

  SAL::SmartPtr<SIP::MSRPDialogManager> getMsrpDialogManager() const { return m_msrpManager; }

 protected:
  SAL::SmartPtr<SIP::MSRPDialogManager> m_msrpManager;
};

}  // namespace RCS
