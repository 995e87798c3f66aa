// The precondition policies: "null", "vowifi" and "volte".
#include "SIP/UA/MediaSessions/PreconditionPolicy.h"

#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/ConfigurationStore.h"

// Tracks whether the quality-of-service preconditions of one media are met, pending or failed. A
// policy's reset loads its starting record, mergeRemote folds in what the peer sent, and
// upgradeStep and localQosReserved record progress; updateState then derives the state from the
// record. The concrete policies differ in the strength wanted for the remote side and in the event
// that marks the local side as reserved: upgradeStep for VowifiPolicy, localQosReserved for
// VoltePolicy. Code that changes the record through getRecord has to call updateState itself.
SAL_LOG_CHANNEL(getPolicyLog, "media.preconditions")

namespace SIP {

namespace {

int32_t larger(int32_t a, int32_t b) { return a > b ? a : b; }

// No preconditions.
class NullPolicy : public PreconditionPolicy {
 public:
  NullPolicy() : PreconditionPolicy("null") {}
  void reset() override {}
};

// Both sides want send and receive, mandatory.
class VowifiPolicy : public PreconditionPolicy {
 public:
  VowifiPolicy() : PreconditionPolicy("vowifi") {}
  void reset() override {
    m_record.enable();
    m_record.m_localDesiredDirection = SDPPreconditions::DIR_SENDRECV;
    m_record.m_localDesiredStrength = SDPPreconditions::STRENGTH_MANDATORY;
    m_record.m_remoteDesiredDirection = SDPPreconditions::DIR_SENDRECV;
    m_record.m_remoteDesiredStrength = SDPPreconditions::STRENGTH_MANDATORY;
    updateState();
  }
  void upgradeStep(const MessagePtr& message) override {
    (void)message;
    m_record.m_localCurrent = SDPPreconditions::DIR_SENDRECV;
    // Asks the peer for a confirmation as long as its current direction is below the desired one;
    // mergeRemote takes the request back once the peer has caught up.
    m_record.m_bLocalConfirm = m_record.m_remoteDesiredDirection > m_record.m_remoteCurrent;
    updateState();
  }
};

// The local side wants send and receive, mandatory; the remote side's
// strength is none.
class VoltePolicy : public PreconditionPolicy {
 public:
  VoltePolicy() : PreconditionPolicy("volte") {}
  void reset() override {
    m_record.enable();
    m_record.m_localDesiredDirection = SDPPreconditions::DIR_SENDRECV;
    m_record.m_localDesiredStrength = SDPPreconditions::STRENGTH_MANDATORY;
    m_record.m_remoteDesiredDirection = SDPPreconditions::DIR_SENDRECV;
    m_record.m_remoteDesiredStrength = SDPPreconditions::STRENGTH_NONE;
    updateState();
  }
  void upgradeStep(const MessagePtr& message) override {
    if (message && message->isRequest() && message->getMethod().getCode() == Method::PRACK)
      m_record.m_bLocalConfirm = m_record.m_remoteDesiredDirection > m_record.m_remoteCurrent;
    updateState();
  }
  void localQosReserved() override {
    m_record.m_localCurrent = SDPPreconditions::DIR_SENDRECV;
    updateState();
  }
};

template <class T>
SAL::SmartPtr<PreconditionPolicy> make() {
  SAL::SmartPtr<PreconditionPolicy> policy;
  policy.attach(new T);
  // reset is virtual, so it runs here, after construction: called from the base constructor it
  // would not reach the derived class.
  policy->reset();
  return policy;
}

}  // namespace

SAL::SmartPtr<PreconditionPolicy> PreconditionPolicy::createNullPolicy() { return make<NullPolicy>(); }
SAL::SmartPtr<PreconditionPolicy> PreconditionPolicy::createVowifiPolicy() { return make<VowifiPolicy>(); }
SAL::SmartPtr<PreconditionPolicy> PreconditionPolicy::createVoltePolicy() { return make<VoltePolicy>(); }

SAL::SmartPtr<PreconditionPolicy> PreconditionPolicy::select(bool incomingRequiresPrecondition) {
  if (incomingRequiresPrecondition) {
    // An empty or unknown name falls through to the null policy below.
    const aString name = SAL::ConfigurationStore::getString("Precondition.Policy", "");
    if (name.compareNoCase("volte") == 0) return createVoltePolicy();
    if (name.compareNoCase("vowifi") == 0) return createVowifiPolicy();
  }
  return createNullPolicy();
}

void PreconditionPolicy::upgradeStep(const MessagePtr& message) {
  (void)message;
  SAL_LOG_WARN(getPolicyLog, "Not implemented");
}

void PreconditionPolicy::localQosReserved() { SAL_LOG_WARN(getPolicyLog, "Not implemented"); }

bool PreconditionPolicy::isMandatory() const {
  if (!m_record.isActive()) return false;
  return m_record.m_localDesiredStrength == SDPPreconditions::STRENGTH_MANDATORY ||
         m_record.m_remoteDesiredStrength == SDPPreconditions::STRENGTH_MANDATORY;
}

bool PreconditionPolicy::isOptional() const {
  if (!m_record.isActive()) return false;
  return m_record.m_localDesiredStrength == SDPPreconditions::STRENGTH_OPTIONAL ||
         m_record.m_remoteDesiredStrength == SDPPreconditions::STRENGTH_OPTIONAL;
}

// The two sides swap on the way in: what the peer calls local is our remote. Current status is
// overwritten, while desired values can only rise. Under VoltePolicy the remote strength starts at
// none; if the peer sends mandatory for its own side, mandatory wins, and the state then stays
// pending until the peer's current direction reaches the desired one.
void PreconditionPolicy::mergeRemote(const SDPPreconditions& received) {
  if (!received.isActive()) return;
  m_record.m_remoteCurrent = received.m_localCurrent;
  m_record.m_remoteDesiredDirection = larger(m_record.m_remoteDesiredDirection, received.m_localDesiredDirection);
  m_record.m_remoteDesiredStrength = larger(m_record.m_remoteDesiredStrength, received.m_localDesiredStrength);
  m_record.m_localDesiredDirection = larger(m_record.m_localDesiredDirection, received.m_remoteDesiredDirection);
  m_record.m_localDesiredStrength = larger(m_record.m_localDesiredStrength, received.m_remoteDesiredStrength);
  if (m_record.m_bLocalConfirm && m_record.m_remoteCurrent >= m_record.m_remoteDesiredDirection)
    m_record.m_bLocalConfirm = false;
  updateState();
}

void PreconditionPolicy::updateState() {
  const SDPPreconditions& r = m_record;
  // Failure is tested first, because it must win over the comparisons below, whatever the current
  // directions are.
  if (r.m_localDesiredStrength == SDPPreconditions::STRENGTH_FAILURE ||
      r.m_remoteDesiredStrength == SDPPreconditions::STRENGTH_FAILURE) {
    m_nState = STATE_FAILED;
    return;
  }
  // A side is done when its current direction has reached the desired one, or when its strength is
  // below mandatory and so cannot hold the call up. Directions are compared as numbers.
  const bool localDone = r.m_localCurrent >= r.m_localDesiredDirection ||
                         r.m_localDesiredStrength < SDPPreconditions::STRENGTH_MANDATORY;
  const bool remoteDone = r.m_remoteCurrent >= r.m_remoteDesiredDirection ||
                          r.m_remoteDesiredStrength < SDPPreconditions::STRENGTH_MANDATORY;
  m_nState = localDone && remoteDone ? STATE_MET : STATE_PENDING;
}

}  // namespace SIP
