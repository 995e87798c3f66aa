#include "SIP/Types/ProxyProvider.h"

namespace SIP {

SAL::SmartPtr<ProxyProvider> ProxyProvider::getInstance() {
  // Made once, thread-safely, and never released: callers may use it
  // during process exit.
  static ProxyProvider* const instance = new ProxyProvider;  // its first reference is the process's
  return SAL::SmartPtr<ProxyProvider>(instance);
}

bool ProxyProvider::getProxies(const Uri&, SAL::Array<SAL::Host>& proxies, int) {
  SAL::Array<SAL::Host> none;
  proxies.swap(none);
  return true;
}

}  // namespace SIP
