/*
 * Keeps four socket addresses in slots wide enough for IPv6 and converts them to and from text.
 * Reset and Set choose the family by slot number, while IsSet, Port and ToString go by the family
 * stored in the slot, which a caller can rewrite through Address.
 */
#include "RcseService/RcseBearerAddresses.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>

namespace {

bool isIpv6Slot(RcseBearerAddresses::Slot slot) {
  return slot == RcseBearerAddresses::ConnectionV6 || slot == RcseBearerAddresses::DnsV6;
}

}  // namespace

void RcseBearerAddresses::Reset() {
  std::memset(m_slots, 0, sizeof m_slots);
  std::memset(m_text, 0, sizeof m_text);
  for (int i = 0; i < 4; ++i)
    m_slots[i].sin6_family = isIpv6Slot(static_cast<Slot>(i)) ? AF_INET6 : AF_INET;
}

// Looks at the bytes of the stored family alone, 16 for IPv4 and 28 for IPv6 on Linux, so a port
// without an address also counts as set.
bool RcseBearerAddresses::IsSet(Slot slot) const {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&m_slots[slot]);
  const size_t size = m_slots[slot].sin6_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  for (size_t i = sizeof(sa_family_t); i < size; ++i)
    if (bytes[i] != 0) return true;
  return false;
}

int RcseBearerAddresses::Port(Slot slot) const {
  const sa_family_t family = m_slots[slot].sin6_family;
  if (family != AF_INET && family != AF_INET6) return -1;
  // sin_port and sin6_port share their place after the family.
  const int port = ntohs(m_slots[slot].sin6_port);
  if ((slot == DnsV4 || slot == DnsV6) && port < 1) return 53;
  return port;
}

const char* RcseBearerAddresses::ToString(Slot slot) {
  const sa_family_t family = m_slots[slot].sin6_family;
  if (family == AF_INET) {
    sockaddr_in v4;
    std::memcpy(&v4, &m_slots[slot], sizeof v4);
    inet_ntop(AF_INET, &v4.sin_addr, m_text, sizeof m_text);
  } else if (family == AF_INET6) {
    inet_ntop(AF_INET6, &m_slots[slot].sin6_addr, m_text, sizeof m_text);
  }
  return m_text;
}

bool RcseBearerAddresses::Set(Slot slot, const char* address, int port) {
  if (!address || port < 0 || port > 65535) return false;
  if (isIpv6Slot(slot)) {
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<uint16_t>(port));
    // The text is parsed into a local value first, so a failure leaves the slot as it was.
    if (inet_pton(AF_INET6, address, &v6.sin6_addr) != 1) return false;
    m_slots[slot] = v6;
  } else {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address, &v4.sin_addr) != 1) return false;
    // An IPv4 address covers 16 of the slot's 28 bytes; clearing first removes the rest of an
    // earlier value.
    std::memset(&m_slots[slot], 0, sizeof m_slots[slot]);
    std::memcpy(&m_slots[slot], &v4, sizeof v4);
  }
  return true;
}
