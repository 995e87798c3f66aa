// The typed accessors of the references the stack binds to a message.
#include <cstddef>
#include <cstdint>

#include "SAL/Log/Assert.h"
#include "SAL/OS/Mutex.h"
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

namespace {

// A message's dialog binding is let go by the dialog's removal on one thread
// while another reads it (the socket thread acknowledging a 2xx to the
// message): read and written under one of a few locks, picked by the
// message's address. Leaves: nothing is called under them, and what a write
// lets go is released after the lock. Never destroyed: messages may outlive
// static destruction.
constexpr size_t kBindingLocks = 16;

SAL::Mutex& bindingLock(const Message* message) {
  static SAL::Mutex* const locks = new SAL::Mutex[kBindingLocks];
  const uintptr_t address = reinterpret_cast<uintptr_t>(message);
  return locks[(address ^ (address >> 8)) / alignof(std::max_align_t) % kBindingLocks];
}

}  // namespace

void Message::setDialog(const SAL::SmartPtr<SIPDialog>& dialog) {
  SAL::SmartPtr<RefCounter> previous;  // released after the lock
  SAL::SmartPtr<RefCounter> next(dialog.get());
  SAL::MutexLock lock(bindingLock(this));
  previous = m_stackBinding.dialog;
  m_stackBinding.dialog = next;
}

SAL::SmartPtr<SIPDialog> Message::getDialog() const {
  SAL::SmartPtr<RefCounter> held;
  {
    SAL::MutexLock lock(bindingLock(this));
    held = m_stackBinding.dialog;
  }
  return SAL::SmartPtr<SIPDialog>(dynamic_cast<SIPDialog*>(held.get()));
}

}  // namespace SIP
