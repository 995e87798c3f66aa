#pragma once
// The process's media-format factory (codecs register here as they join) and
// the HTTP proxy provider (this system never uses an HTTP proxy).
#include "SAL/Containers/Array.h"
#include "SAL/Containers/aString.h"
#include "SAL/OS/Host.h"

namespace SIP {

class MediaFormatFactory {
 public:
  MediaFormatFactory() = default;
  ~MediaFormatFactory() = default;
  MediaFormatFactory(const MediaFormatFactory&) = delete;
  MediaFormatFactory& operator=(const MediaFormatFactory&) = delete;
  // Registers the built-in codecs: none yet.
  void registerInternalCodecs() {}
  int getFormatCount() const { return 0; }
};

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
