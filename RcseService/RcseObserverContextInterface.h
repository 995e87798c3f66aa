#pragma once
// What the observer sees of its context: the client object graph of one
// signed-in life (the client, its RCS services, the MSRP dialog manager and
// the video-share interface) and the configuration steps around it.
// Entered from the observer's callers (lifecycle, commands, client
// callbacks); it has no lock of its own.
#include "SAL/Containers/SmartPtr.h"

namespace SIP {
class SIPClient;
}
namespace RCS {
class RcseCapabilities;
}

class RcseObserverContextInterface {
 public:
  virtual ~RcseObserverContextInterface() = default;

  // The client handle; empty once the client is gone.
  virtual SAL::SmartPtr<SIP::SIPClient>& Client() = 0;
  // The client's capability manager; the client handle must not be empty.
  virtual RCS::RcseCapabilities* CapsManager() = 0;
};
