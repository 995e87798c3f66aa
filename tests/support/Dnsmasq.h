#pragma once
// dnsmasq as the only name server of a test: on a free loopback port, with
// no upstream, no hosts file and a short TTL, answering only the records the
// test gives ("--naptr-record=...", "--srv-host=...", "--host-record=...").
// Queries are logged into its output (log()).
#include <string>
#include <vector>

#include "ExternalProgram.h"

namespace testsupport {

// Starts dnsmasq with the records; answers its port (UDP and TCP), or 0.
inline int startDnsmasq(ExternalProgram& dns, const std::vector<std::string>& records) {
  return dns.startWithPort(
      [&](int port) {
        std::vector<std::string> args = {"dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts", "--bind-interfaces",
                                         "--listen-address=127.0.0.1", "--conf-file=/dev/null", "--pid-file",
                                         "--port=" + std::to_string(port), "--user=root", "--log-facility=-",
                                         "--log-queries", "--local-ttl=1"};
        args.insert(args.end(), records.begin(), records.end());
        return args;
      },
      [&](int port) { return processListensOn(dns.pid(), port); }, PORT_BOTH);
}

}  // namespace testsupport
