#pragma once
// What the stack core reads of the dialog layer. The dialog manager and the
// dialog record implement these when they join the stack; until then the
// stack runs without a dialog manager.
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SIP/Types/SipMessage.h"

namespace SIP {

class SIPStackIdentity;

class SIPDialog : public virtual RefCounter {
 public:
  ~SIPDialog() override = default;
  virtual SAL::SmartPtr<SIPStackIdentity> getIdentity() = 0;
  // State null or early.
  virtual bool isNullOrEarly() = 0;
  // The request that created the dialog (the initial INVITE).
  virtual MessagePtr getInitialRequest() = 0;
  virtual bool hasRouteSet() = 0;
  // Writes the dialog's route set as Route headers.
  virtual void addRouteHeaders(MessagePtr& message) = 0;
};

class DialogManager : public virtual RefCounter {
 public:
  ~DialogManager() override = default;
  virtual void quit() = 0;
  virtual SAL::SmartPtr<SIPDialog> getDialog(const aString& callId) = 0;
};

}  // namespace SIP
