#pragma once
// A name server of a test on 127.0.0.1 that answers as an authoritative
// server does: the records asked for, the zone's NS in the authority section
// and the name server's own address (glue) in the additional section.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "SAL/OS/DNSMessage.h"
#include "SAL/OS/DNSResolver.h"
#include "Loopback.h"

namespace testsupport {

// The labels of a DNS name, each with its length, and the root.
inline void appendDnsName(std::vector<uint8_t>& out, const std::string& name) {
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    out.push_back(uint8_t(dot - start));
    out.insert(out.end(), name.begin() + long(start), name.begin() + long(dot));
    start = dot + 1;
  }
  out.push_back(0);
}

class GlueNameServer {
 public:
  // The glue: the address of the zone's name server "ns1.<zone>".
  static constexpr uint8_t kGlue[4] = {10, 9, 9, 53};

  GlueNameServer() : m_fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)), m_port(bindFreeLoopback(m_fd)) {}
  ~GlueNameServer() { ::close(m_fd); }
  GlueNameServer(const GlueNameServer&) = delete;
  GlueNameServer& operator=(const GlueNameServer&) = delete;

  uint16_t port() const { return m_port; }
  SAL::NameServer server() const { return SAL::NameServer(("127.0.0.1:" + std::to_string(m_port)).c_str()); }

  // Waits for one query and answers it. An A query gets `cname` (when not
  // empty) as the asked name's alias, then `address` for the alias or the
  // name itself (none when `address` is null: the name has no IPv4
  // address); any other type gets no answer records. Every answer holds the
  // zone's NS and the glue.
  bool answer(const std::string& cname, const uint8_t address[4]) {
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) return false;
    std::vector<uint8_t> req(2048);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(m_fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 12) return false;
    req.resize(size_t(n));
    SAL::dns::DnsMessage asked;
    if (asked.decode(req.data(), int(req.size())) <= 0 || asked.questions.size() != 1) return false;
    const std::string name = asked.questions[0].name.c_str();
    const std::string zone = name.substr(name.find('.') + 1);
    std::vector<uint8_t> out(req);
    out[2] = 0x85;  // QR, AA, RD
    out[3] = 0x80;  // RA
    uint8_t answers = 0;
    if (asked.questions[0].type == SAL::dns::DNS_T_A) {
      std::string owner = name;
      if (!cname.empty()) {
        std::vector<uint8_t> target;
        appendDnsName(target, cname);
        record(out, name, SAL::dns::DNS_T_CNAME, target);
        owner = cname;
        ++answers;
      }
      if (address) {
        record(out, owner, SAL::dns::DNS_T_A, std::vector<uint8_t>(address, address + 4));
        ++answers;
      }
    }
    out[7] = answers;
    out[9] = 1;   // NS
    out[11] = 1;  // glue
    std::vector<uint8_t> ns;
    appendDnsName(ns, "ns1." + zone);
    record(out, zone, SAL::dns::DNS_T_NS, ns);
    record(out, "ns1." + zone, SAL::dns::DNS_T_A, std::vector<uint8_t>(kGlue, kGlue + 4));
    return ::sendto(m_fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len) == ssize_t(out.size());
  }

 private:
  static void record(std::vector<uint8_t>& out, const std::string& owner, uint16_t type,
                     const std::vector<uint8_t>& data) {
    appendDnsName(out, owner);
    const uint8_t fixed[] = {uint8_t(type >> 8), uint8_t(type), 0, 1, 0, 0, 0, 60, uint8_t(data.size() >> 8),
                             uint8_t(data.size())};
    out.insert(out.end(), fixed, fixed + sizeof fixed);
    out.insert(out.end(), data.begin(), data.end());
  }

  int m_fd;
  uint16_t m_port;
};

}  // namespace testsupport
