#pragma once
// SIP::ProxyProvider: the process-wide answer to which HTTP proxies a request
// should go through. It lies with the message model so that the HTTP
// transport and the client both reach it. This system never knows a proxy:
// every lookup answers an empty list and requests go direct.
#include "SAL/Containers/Array.h"
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/OS/Host.h"

namespace SIP {

class Uri;

class ProxyProvider : public virtual RefCounter {
 public:
  // The single instance, created on first use and kept until the process ends.
  static SAL::SmartPtr<ProxyProvider> getInstance();

  // Empties the list (freeing its storage); true. Called on any thread.
  virtual bool getProxies(const Uri& target, SAL::Array<SAL::Host>& proxies, int flags);
  // Has no effect.
  virtual void reserved() {}
};

}  // namespace SIP
