#pragma once
// SIP::PreconditionPolicy: the RFC 3312 quality-of-service precondition
// status of one media ("a=curr", "a=des", "a=conf"), and the decision whether
// the preconditions are met, still pending or failed. Three policies exist:
// "null" (no preconditions), "vowifi" and "volte"; "Precondition.Policy"
// chooses one for a media of an incoming INVITE that requires preconditions.
//
// A policy has no lock: it is driven by its media session on the threads
// that run the session's dialog. Log channel "media.preconditions".
#include <cstdint>

#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SIP/Types/SDPRecords.h"
#include "SIP/Types/SipMessage.h"

namespace SIP {

class PreconditionPolicy : public virtual RefCounter {
 public:
  // Precondition states.
  enum State : int32_t { STATE_NONE = 0, STATE_MET = 1, STATE_PENDING = 2, STATE_FAILED = 3 };

  // A new policy in a smart pointer, reset once.
  static SAL::SmartPtr<PreconditionPolicy> createNullPolicy();
  static SAL::SmartPtr<PreconditionPolicy> createVowifiPolicy();
  static SAL::SmartPtr<PreconditionPolicy> createVoltePolicy();
  // The policy of a media: the configured one ("Precondition.Policy", any
  // case: "volte" or "vowifi") when the media belongs to an incoming INVITE
  // that requires "precondition"; the "null" policy otherwise.
  static SAL::SmartPtr<PreconditionPolicy> select(bool incomingRequiresPrecondition);

  ~PreconditionPolicy() override = default;

  // A provisional response or a PRACK of the precondition exchange.
  virtual void upgradeStep(const MessagePtr& message);
  // The local resources are reserved.
  virtual void localQosReserved();
  // Back to the policy's starting values.
  virtual void reset() = 0;

  const aString& getName() const { return m_name; }
  const SDPPreconditions& getRecord() const { return m_record; }
  SDPPreconditions& getRecord() { return m_record; }
  int32_t getState() const { return m_nState; }

  // Whether either side's desired strength is mandatory (optional); false
  // for a record without preconditions.
  bool isMandatory() const;
  bool isOptional() const;
  // Merges the record received from the peer for this media (its "local" is
  // our remote), then recomputes the state.
  void mergeRemote(const SDPPreconditions& received);
  // Recomputes the state from the record.
  void updateState();

 protected:
  explicit PreconditionPolicy(const char* name) : m_name(name) {}

  SDPPreconditions m_record;
  int32_t m_nState = STATE_NONE;
  aString m_name;
};

typedef SAL::SmartPtr<PreconditionPolicy> PreconditionPolicyPtr;

}  // namespace SIP
