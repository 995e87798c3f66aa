/*
 * A lazily built singleton whose proxy lookup clears the caller's array, so entries from an
 * earlier call never survive.
 */
#include "SIP/Protocols/ProxyProvider.h"

namespace SIP {

ProxyProvider& ProxyProvider::getInstance() {
  static ProxyProvider s_instance;
  return s_instance;
}

void ProxyProvider::getProxies(const aString& url, SAL::Array<SAL::Host>& proxies, bool cellular) {
  (void)url;
  (void)cellular;
  proxies.removeAll();
}

void ProxyProvider::onNetworkChange() {}

}  // namespace SIP
