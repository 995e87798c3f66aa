#pragma once
// The CPM MSRP sessions' interfaces towards the CPM enabler.
//
// SIP::CpmFinalResponseListener: told once of the final response to the
// INVITE of a large-message session, with the session identifier the enabler
// gave the session (it matches its stored message by it). Called on the
// socket-queue thread; nothing of its result is used.
#include "Enablers/MSRP/MSRPMediaSession.h"
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/aString.h"
#include "SIP/Types/SipMessage.h"

namespace SIP {

class CpmFinalResponseListener : public virtual RefCounter {
 public:
  ~CpmFinalResponseListener() override = default;
  virtual void onDialogFinalResponse(MSRPMediaSession* session, const aString& sessionId,
                                     const MessagePtr& response) = 0;
};

}  // namespace SIP
