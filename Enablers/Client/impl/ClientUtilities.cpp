#include "Enablers/Client/impl/ClientUtilities.h"

namespace SIP {

namespace {
// Documentation addresses: syntactically public, never routed to anyone.
const char* const kPlaceholderV4 = "192.0.2.1";
const char* const kPlaceholderV6 = "2001:db8::1";
}  // namespace

SAL::Host getPlaceholderAddress(int family) {
  SAL::Host parsed;
  const bool v4 = family == SAL::Host::IPv4;
  SAL::_parseHostPort(v4 ? kPlaceholderV4 : kPlaceholderV6, &parsed, 1,
                      v4 ? SAL::HOST_FAMILY_IPV4 : SAL::HOST_FAMILY_IPV6, SAL::HOST_FLAG_NUMERIC);
  // Only type, port and address bytes are taken over.
  SAL::Host out(parsed.getType());
  if (parsed.getType() == SAL::Host::IPv4) out.setIPv4Bytes(parsed.getIPv4());
  if (parsed.getType() == SAL::Host::IPv6) out.setIPv6(parsed.getIPv6());
  out.setPort(0);
  return out;
}

}  // namespace SIP
