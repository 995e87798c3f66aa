#pragma once
// What the user-agent services need of the SIP client that owns them: its
// subscription manager and the identity it is signed in with. The client
// (which lives above this layer) implements it.
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SIP/Stack/SIPStackIdentity.h"
#include "SIP/UA/Subscription.h"

namespace SIP {

// Called on whichever thread calls the service that asks; the client guards
// its own fields.
class SubscriberClient : public virtual RefCounter {
 public:
  ~SubscriberClient() override = default;
  virtual SAL::SmartPtr<SubscriptionManager> getSubscriptionManager() = 0;
  virtual SAL::SmartPtr<SIPStackIdentity> getCurrentIdentity() = 0;
};

}  // namespace SIP
