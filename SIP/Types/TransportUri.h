#pragma once
// SIP::TransportUri: a sip URI that also says over which transport a SIP
// message travels (UDP, TCP, TLS or not set) and whether the peer expects
// SigComp. A SIP message keeps two: where a received message came from and
// where a message is to be sent. Built from a route or proxy URI (with its
// "transport", "maddr" and "comp" parameters), from the top Via of a
// received request, or from a numeric address and a transport type.
#include <cstdint>

#include "SAL/OS/Host.h"
#include "SIP/Types/Uri.h"
#include "SIP/Types/HeaderViews.h"
#include "SIP/Types/Via.h"

namespace SIP {

class TransportUri : public SipUri {
  SAL_RELOCATABLE(TransportUri)

 public:
  enum Transport : int { TRANSPORT_DEFAULT = -1, TRANSPORT_UDP = 0, TRANSPORT_TCP = 1, TRANSPORT_TLS = 2 };

  // Scheme "sip", transport not set, no SigComp.
  TransportUri();
  TransportUri(const TransportUri& other);
  TransportUri& operator=(const TransportUri& other);
  TransportUri(TransportUri&& other) noexcept;
  TransportUri& operator=(TransportUri&& other) noexcept;
  // applyUri.
  explicit TransportUri(const Uri& uri);
  // fromVia(via, false).
  explicit TransportUri(const Via& via);
  // setAddress.
  TransportUri(const SAL::Host& address, int transport);

  // Copies the URI; a "comp" parameter sets SigComp (value "sigcomp",
  // without case); a "transport" parameter of UDP, TCP or TLS (without case)
  // sets the transport, other values leave it; port 0 becomes the default
  // port of the URI (defaultPortOf).
  void applyUri(const Uri& uri);
  // applyUri with the URI moved in (`uri` is left with this one's old URI).
  void applyUri(Uri&& uri);
  // applyUri, then a "maddr" URI parameter replaces the host; then the host
  // is resolved. True when the address is complete (type, port, address).
  bool fromUriWithMaddr(const Uri& uri);
  // The same with the URI moved in (`uri` is left with this one's old URI).
  bool fromUriWithMaddr(Uri&& uri);
  // The received address of the Via (when useReceived and it has one), else
  // its sent-by, with the Via's transport; SigComp from its "comp". Then the
  // host is resolved; true when the address is complete.
  bool fromVia(const Via& via, bool useReceived);
  // fromVia for a value read through the view, without building the Via;
  // `sentBy` receives what the Via's getSentBy would give.
  bool fromViaView(const ViaView& view, bool useReceived, SAL::Host& sentBy);
  // host := the address (IPv6 in brackets), port := its port (5060 when 0).
  void setAddress(const SAL::Host& address, int transport);
  // The address setAddress stores as resolved: port 0 becomes 5060.
  static SAL::Host withDefaultPort(const SAL::Host& address);

  // 5060 when no port is set.
  void setDefaultPort();
  // The port a URI without one stands for: 5061 for a "sips" URI or one
  // whose "transport" parameter is TLS (RFC 3261 sections 19.1.2 and 26.2,
  // RFC 3263 section 4.2), 5060 otherwise.
  static uint16_t defaultPortOf(const Uri& uri);
  // The decimal text's low 16 bits become the port.
  void setPortText(const aString& text);
  void setTransport(int transport) { m_transport = transport; }
  int getTransport() const { return m_transport; }
  bool isTransportUnset() const { return m_transport == TRANSPORT_DEFAULT; }
  bool isUdp() const { return m_transport == TRANSPORT_UDP; }
  bool isTcp() const { return m_transport == TRANSPORT_TCP; }
  bool isTls() const { return m_transport == TRANSPORT_TLS; }
  bool isSigComp() const { return m_sigcomp; }
  void setSigComp(bool sigcomp) { m_sigcomp = sigcomp; }

  // The address of resolveHost (a name is resolved and kept).
  SAL::Host getResolvedAddress() { return resolveHost(); }
  // The address stored so far, without resolving.
  const SAL::Host& getResolvedAddress() const { return Uri::getResolvedAddress(); }
  // The resolved address has a type and a port or a non-zero address.
  bool hasAddress();
  // The resolved address has a type, a port and a non-zero address.
  bool isComplete();
  // isComplete when it needs no lookup of a name: true with the answer in
  // `complete`; false when only a lookup could tell.
  bool isCompleteWithoutLookup(bool& complete) const;

  void swap(TransportUri& other) noexcept;

  // Equal resolved addresses (type, address, port) and equal transports.
  bool equals(const TransportUri& other) const;
  bool operator==(const TransportUri& other) const { return equals(other); }
  bool operator!=(const TransportUri& other) const { return !equals(other); }

  // A copy whose "transport" URI parameter is "tcp" for TCP, "tls" for TLS
  // and absent otherwise.
  void toUri(SipUri& out) const;
  // The texts of that copy.
  aString getUriText() const;
  aString getNameAddrText() const;

  // -1 "default", 0 "UDP", 1 "TCP", 2 "TLS", anything else "unknown".
  static const char* getTransportName(int transport);
  // "TCP" for TCP, "TLS" for TLS, "UDP" for anything else.
  const char* getTransportText() const;

 private:
  // What applyUri does once the URI is in place: "comp", "transport", port.
  void applyUriParameters();
  // What fromUriWithMaddr does once the URI is applied: "maddr", resolving.
  bool applyMaddr();
  // fromVia from the Via's readings: its received address (null when not
  // used), sent-by address and text, transport type and "comp" value.
  bool fromViaParts(const SAL::Host* received, const SAL::Host& sentBy, const aString& sentByText, int transport,
                    bool sigcomp);

  int m_transport;
  bool m_sigcomp;
};

}  // namespace SIP
