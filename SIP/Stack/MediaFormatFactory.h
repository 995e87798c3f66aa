#pragma once
// The process's media-format factory (SIP/Codecs) and the HTTP proxy
// provider (this system never uses an HTTP proxy).
#include "SAL/Containers/Array.h"
#include "SAL/Containers/aString.h"
#include "SAL/OS/Host.h"
#include "SIP/Codecs/MediaFormat.h"

namespace SIP {

class ProxyProvider {
 public:
  // The process-wide provider, created on first use.
  static ProxyProvider& instance();
  // The HTTP proxies to use for a URL: always none.
  void getProxies(const aString& url, SAL::Array<SAL::Host>& out, bool cellular) {
    (void)url;
    (void)cellular;
    out.setSize(0);
  }
  // Called on network changes: nothing to do.
  void onNetworkChange() {}
};

}  // namespace SIP
