// The typed accessors of the references the stack binds to a message.
#include "SAL/Log/Assert.h"
#include "SIP/Stack/Dialog.h"
#include "SIP/Stack/SIPStackIdentity.h"
#include "SIP/Types/SipMessage.h"

namespace SIP {

void Message::setIdentity(const SAL::SmartPtr<SIPStackIdentity>& identity) {
  SAL_ASSERT_MSG(identity.get() != nullptr, "ptr");
  m_stackBinding.identity = identity.get();
}

SAL::SmartPtr<SIPStackIdentity> Message::getIdentity() const {
  return SAL::SmartPtr<SIPStackIdentity>(dynamic_cast<SIPStackIdentity*>(m_stackBinding.identity.get()));
}

void Message::setDialog(const SAL::SmartPtr<SIPDialog>& dialog) { m_stackBinding.dialog = dialog.get(); }

SAL::SmartPtr<SIPDialog> Message::getDialog() const {
  return SAL::SmartPtr<SIPDialog>(dynamic_cast<SIPDialog*>(m_stackBinding.dialog.get()));
}

}  // namespace SIP
