#pragma once
// SIP::Via: one value of a SIP "Via" header (RFC 3261 section 20.42, with
// the "received" and "rport" parameters of RFC 3581): protocol, version,
// transport, the sent-by address and the parameters, among them the
// transaction "branch" (stored as given, with its "z9hG4bK" prefix).
//
// The value text is kept as parsed; every setter rebuilds it (a parameter
// value that is neither a token nor a host is written quoted). Debug lines go
// to the channel "sip.via".
#include <cstdint>

#include "SAL/Containers/aString.h"
#include "SAL/OS/Host.h"
#include "SAL/Utils/Parameters.h"

namespace SIP {

struct ViaView;

class Via {
  SAL_RELOCATABLE(Via)

 public:
  // Transport types of getTransportType / setTransport.
  enum TransportType : int { TRANSPORT_NONE = -1, TRANSPORT_UDP = 0, TRANSPORT_TCP = 1, TRANSPORT_TLS = 2 };

  Via();  // empty, invalid
  Via(const Via& other);
  Via& operator=(const Via& other);
  explicit Via(const aString& text);
  explicit Via(const char* text);
  ~Via();

  // Clears, then parses the value with the grammar of SIP::ViaView (blanks
  // and folded lines where RFC 3261 allows them, parameters optional); on
  // success the text is kept as given. A sent-by name is resolved (the DNS
  // cache first) for getSentBy.
  bool setText(const aString& text);
  bool setText(const char* text) { return setText(aString(text)); }
  // Every member emptied, sent-by zeroed, invalid.
  void clear();

  bool isValid() const { return m_bValid; }
  const aString& getText() const { return m_text; }
  const aString& getProtocol() const { return m_protocol; }
  const aString& getVersion() const { return m_version; }
  const aString& getTransport() const { return m_transport; }
  // "TCP" 1, "TLS" 2 (without case), any other non-empty text 0 (UDP), empty -1.
  int getTransportType() const;
  // The sent-by address. A sent-by name that could not be resolved leaves
  // an Unknown host; its text is in getSentByText.
  const SAL::Host& getSentBy() const { return m_sentBy; }
  const aString& getSentByText() const { return m_sentByText; }
  const SAL::ParameterMap& getParameters() const { return m_parameters; }

  // The value of the parameter, or the empty text.
  aString getParameter(const char* name) const;
  bool hasParameter(const char* name) const;
  bool hasRkeep() const { return hasParameter("rkeep"); }
  aString getBranch() const { return getParameter("branch"); }

  // Setters; each one rebuilds the text.
  void setBranch(const aString& value) { setParameter("branch", value); }
  void setParameter(const aString& name, const aString& value);
  void removeParameter(const char* name);
  // 1 "TCP", 2 "TLS", anything else "UDP".
  void setTransport(int type);
  // "received" := the address without port (IPv6 without brackets),
  // "rport" := its port in decimal.
  void setReceived(const SAL::Host& address);
  void setSentBy(const SAL::Host& address);

  // The text that setText(text), setSentBy(sentBy) and then, when transport
  // is not TRANSPORT_NONE, setTransport(transport) would leave, byte for
  // byte; a value with at most one parameter is written without building a
  // Via (the sent-by of the text is not looked up).
  static aString withSentBy(const aString& text, const SAL::Host& sentBy, int transport);

  // "received" read as a host with the port of "rport" (5060 when "rport"
  // is absent, empty or 0); an empty host when "received" is absent.
  SAL::Host getReceivedAddress() const;

  // Both valid and the branches equal byte for byte.
  bool isEqual(const Via& other) const;
  bool operator==(const Via& other) const { return isEqual(other); }
  bool operator!=(const Via& other) const { return !isEqual(other); }
  // The text is parsed into a temporary value first.
  bool operator==(const char* text) const;
  bool operator==(const aString& text) const { return *this == text.c_str(); }

  // "PROTOCOL/version/transport sent-by[;parameters]": the protocol in upper
  // case, the sent-by with its port ("0.0.0.0:0" when the address gives no
  // text); an IPv6 sent-by without port is written in brackets.
  static aString format(const SAL::Host& sentBy, const aString& parameters, const aString& transport,
                        const aString& protocol, const aString& version);

  // The readings of a value that setText and the getters share, for code
  // that reads a value through a ViaView without building a Via:
  // the sent-by text and address as getSentByText and getSentBy give them;
  static void readSentBy(const ViaView& view, aString& text, SAL::Host& address);
  // the sent-by address alone;
  static SAL::Host sentByAddress(const ViaView& view);
  // getReceivedAddress for the values of "received" and "rport" (null when absent);
  static SAL::Host receivedAddress(const aString& received, const aString* rport);
  // getTransportType for a transport text.
  static int transportTypeOf(const aString& transport) { return transportTypeOf(transport.c_str(), transport.getLength()); }
  static int transportTypeOf(const char* transport, int length);

 private:
  void rebuild();

  bool m_bValid;
  aString m_text;
  aString m_protocol;
  aString m_version;
  aString m_transport;
  SAL::Host m_sentBy;
  SAL::ParameterMap m_parameters;
  // The sent-by as written (or as set); the rebuild writes it back unchanged.
  aString m_sentByText;
};

}  // namespace SIP
