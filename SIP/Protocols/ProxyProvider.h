#pragma once
// SIP::ProxyProvider: the process-wide source of HTTP proxies for a URL. This
// system uses no HTTP proxy: the list it gives is always empty.
#include "SAL/Containers/Array.h"
#include "SAL/Containers/aString.h"
#include "SAL/OS/Host.h"
#include "SAL/OS/Mutex.h"

namespace SIP {

class ProxyProvider {
 public:
  // The provider, created on first use.
  static ProxyProvider& getInstance();

  // Fills the proxies to use for the URL (empties the array here). Called on
  // any thread.
  void getProxies(const aString& url, SAL::Array<SAL::Host>& proxies, bool cellular);
  // The network changed (called by the SIP client); nothing to do here.
  void onNetworkChange();

 private:
  ProxyProvider() = default;
};

}  // namespace SIP
