#pragma once
// Small values the client and the capability exchange share.
#include "SAL/OS/Host.h"

namespace SIP {

// The fixed address written into the connection line of capability SDP (no
// traffic goes to it): an IPv4 address for family 1 (SAL::Host::IPv4), an
// IPv6 address for any other family; port 0.
SAL::Host getPlaceholderAddress(int family);

}  // namespace SIP
