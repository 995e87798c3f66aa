#pragma once
// The addresses the bearer monitor finds for one bearer (cellular or WLAN):
// the local connection address and the first DNS server of each IP family,
// in the platform's socket-address layout, and a text field for the last
// address turned into text. A plain value; the configuration record holds
// one per bearer.
#include <netinet/in.h>

class RcseBearerAddresses {
 public:
  enum Slot { ConnectionV4 = 0, ConnectionV6 = 1, DnsV4 = 2, DnsV6 = 3 };

  RcseBearerAddresses() { Reset(); }
  // Families IPv4, IPv6, IPv4, IPv6; everything else zero.
  void Reset();
  // Any byte after the family field is non-zero.
  bool IsSet(Slot slot) const;
  // Host-order port for an IPv4 or IPv6 slot, else -1; a DNS slot's port
  // below 1 gives 53.
  int Port(Slot slot) const;
  // The address as text in the record's text field (valid until the next
  // conversion); the field unchanged for a slot of another family.
  const char* ToString(Slot slot);
  // Fills a slot from its text form (and port); false when it does not parse.
  bool Set(Slot slot, const char* address, int port);
  // The slot in the platform's layout for its family (an IPv4 slot uses the
  // sockaddr_in prefix), for the bearer monitor that fills it from the
  // adapter tables.
  sockaddr_in6& Address(Slot slot) { return m_slots[slot]; }
  const sockaddr_in6& Address(Slot slot) const { return m_slots[slot]; }

 private:
  struct sockaddr_in6 m_slots[4];  // wide enough for either family
  char m_text[65];
};
