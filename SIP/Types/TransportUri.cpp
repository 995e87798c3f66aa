// Transport addresses: a sip URI with a transport type and the SigComp flag.
#include "SIP/Types/TransportUri.h"

#include <cstring>
#include <utility>

#include "SAL/Utils/TextScanner.h"

namespace SIP {

namespace {

// Keeps a sip URI together with the transport and SigComp flag used to reach a peer, and fills
// both from a URI's parameters, a Via or a numeric address. Each source sets host, port and
// transport first; the URI-with-maddr and Via routes then resolve the host and report whether the
// address is complete. The base class holds the resolved address and the written texts, while the
// transport and the flag live beside them and have to be reset, copied and swapped separately.
// Resolving a host name can mean a blocking lookup, which isCompleteWithoutLookup avoids.
const uint16_t kDefaultPort = 5060;
const uint16_t kDefaultTlsPort = 5061;

bool equalsNoCase(const aString& text, const char* other) { return text.compareNoCase(other) == 0; }

// A transport type for "UDP", "TCP" or "TLS" (without case); -2 for others.
int transportOfName(const aString& name) {
  if (equalsNoCase(name, "UDP")) return TransportUri::TRANSPORT_UDP;
  if (equalsNoCase(name, "TCP")) return TransportUri::TRANSPORT_TCP;
  if (equalsNoCase(name, "TLS")) return TransportUri::TRANSPORT_TLS;
  // Lies below TRANSPORT_DEFAULT (-1), so an unknown name can't be confused with "not set".
  return -2;
}

bool completeAddress(const SAL::Host& host) {
  return host.getType() != SAL::Host::Unknown && host.getPort() != 0 && !host.isEmpty();
}

// A copy's resolved address; a name is resolved on the copy.
SAL::Host resolvedOf(const TransportUri& uri) {
  const SAL::Host& stored = uri.getResolvedAddress();
  if (stored.getType() != SAL::Host::Unknown && (stored.getPort() != 0 || !stored.isEmpty())) return stored;
  // resolveHost stores what it finds, which a const URI can't allow. The answer is lost with the
  // copy, so comparing an unresolved name again repeats the lookup.
  TransportUri copy(uri);
  return copy.resolveHost();
}

}  // namespace

TransportUri::TransportUri() : SipUri(), m_transport(TRANSPORT_DEFAULT), m_sigcomp(false) {}

TransportUri::TransportUri(const TransportUri& other)
    : SipUri(other), m_transport(other.m_transport), m_sigcomp(other.m_sigcomp) {}

TransportUri& TransportUri::operator=(const TransportUri& other) {
  if (this == &other) return *this;
  SipUri::operator=(other);
  m_transport = other.m_transport;
  m_sigcomp = other.m_sigcomp;
  return *this;
}

TransportUri::TransportUri(TransportUri&& other) noexcept
    : SipUri(std::move(static_cast<SipUri&>(other))), m_transport(other.m_transport), m_sigcomp(other.m_sigcomp) {
  // The initializer list only copied these two values, so the source is put back to the unset
  // state by hand.
  other.m_transport = TRANSPORT_DEFAULT;
  other.m_sigcomp = false;
}

TransportUri& TransportUri::operator=(TransportUri&& other) noexcept {
  // The source ends up with this object's old contents, not with an empty URI.
  swap(other);
  return *this;
}

TransportUri::TransportUri(const Uri& uri) : TransportUri() { applyUri(uri); }

// The result of fromVia is dropped here; ask isComplete whether the address is usable.
TransportUri::TransportUri(const Via& via) : TransportUri() { fromVia(via, false); }

// The delegated constructor supplies the "sip" scheme. setAddress writes none, and a URI without a
// scheme counts as invalid.
TransportUri::TransportUri(const SAL::Host& address, int transport) : TransportUri() {
  setAddress(address, transport);
}

void TransportUri::applyUri(const Uri& uri) {
  // Replaces only the URI part: the transport and SigComp flag set earlier survive unless the
  // parameters of the new URI change them.
  if (&uri != this) Uri::operator=(uri);
  applyUriParameters();
}

void TransportUri::applyUri(Uri&& uri) {
  if (&uri != this) Uri::operator=(std::move(uri));
  applyUriParameters();
}

void TransportUri::applyUriParameters() {
  // A "comp" with any other value switches the flag off; a missing one leaves it as it was.
  if (hasParameter("comp")) m_sigcomp = equalsNoCase(getParameter("comp"), "sigcomp");
  if (hasParameter("transport")) {
    const int transport = transportOfName(getParameter("transport"));
    if (transport >= TRANSPORT_UDP) m_transport = transport;
  }
  // Runs after the URI is in place because the default depends on its scheme and parameters:
  // "sip:host;transport=tls" gets 5061, "sip:host" gets 5060.
  if (getPort() == 0) setPort(defaultPortOf(*this));
}

uint16_t TransportUri::defaultPortOf(const Uri& uri) {
  // The scheme is tested first, so a "sips" URI gets 5061 even with "transport=tcp".
  if (equalsNoCase(uri.getScheme(), "sips")) return kDefaultTlsPort;
  if (uri.hasParameter("transport") && transportOfName(uri.getParameter("transport")) == TRANSPORT_TLS)
    return kDefaultTlsPort;
  return kDefaultPort;
}

bool TransportUri::fromUriWithMaddr(const Uri& uri) {
  applyUri(uri);
  return applyMaddr();
}

bool TransportUri::fromUriWithMaddr(Uri&& uri) {
  applyUri(std::move(uri));
  return applyMaddr();
}

bool TransportUri::applyMaddr() {
  const aString& maddr = getUriParameter("maddr");
  if (!maddr.isEmpty()) setHost(maddr);
  return completeAddress(resolveHost());
}

bool TransportUri::fromVia(const Via& via, bool useReceived) {
  // Read as the Via's text: one rule for both forms.
  ViaView view;
  if (via.isValid() && view.parse(via.getText().c_str(), via.getText().getLength())) {
    SAL::Host sentBy;
    return fromViaView(view, useReceived, sentBy);
  }
  // Reached when the Via is invalid or its text can't be read through a view; its stored values
  // are used instead.
  SAL::Host received;
  if (useReceived) received = via.getReceivedAddress();
  return fromViaParts(useReceived ? &received : nullptr, via.getSentBy(), via.getSentByText(),
                      via.getTransportType(), equalsNoCase(via.getParameter("comp"), "sigcomp"));
}

bool TransportUri::fromViaView(const ViaView& view, bool useReceived, SAL::Host& sentBy) {
  // The parameters as the Via keeps them: the first of each name, without case.
  TextView name, value, receivedText, rportText, compText;
  bool hasReceived = false, hasRport = false, hasComp = false;
  for (int position = 0; view.parameters.next(position, name, value);) {
    if (!hasReceived && name.equalsNoCase("received")) {
      hasReceived = true;
      receivedText = value;
    } else if (!hasRport && name.equalsNoCase("rport")) {
      hasRport = true;
      rportText = value;
    } else if (!hasComp && name.equalsNoCase("comp")) {
      hasComp = true;
      compText = value;
    }
  }
  const int transport = Via::transportTypeOf(view.transport.data, view.transport.length);
  // The sent-by port, or the transport's default when none is written
  // (RFC 3261 18.2.2: 5060, or 5061 over TLS).
  const uint16_t sentByPort = view.hasPort ? view.port : transport == TRANSPORT_TLS ? kDefaultTlsPort : kDefaultPort;
  SAL::Host received;
  if (useReceived && hasReceived) {
    const aString rport = hasRport ? rportText.str() : aString();
    received = Via::receivedAddress(receivedText.str(), hasRport ? &rport : nullptr);
    // "received" without a port in "rport" (absent or empty): the sent-by port.
    uint16_t rportValue = 0;
    if (hasRport) {
      SAL::TextScanner scanner(rport);
      // The whole text has to be a number: "5070x" is treated like an empty "rport" and leads to
      // the sent-by port.
      if (!scanner.readUnsigned(rportValue) || !scanner.atEnd()) rportValue = 0;
    }
    if (rportValue == 0 && received.getType() != SAL::Host::Unknown) received.setPort(sentByPort);
  }
  // The sent-by text serves only when no address is taken.
  sentBy = Via::sentByAddress(view);
  // The default port goes into a copy, so the caller's sentBy stays as sentByAddress gave it. Over
  // TLS this step supplies 5061, where setAddress would turn a zero port into 5060.
  SAL::Host target(sentBy);
  if (!view.hasPort && target.getType() != SAL::Host::Unknown) target.setPort(sentByPort);
  aString sentByText;
  if (!sentBy.isValid() && !received.isValid()) {
    SAL::Host same;
    Via::readSentBy(view, sentByText, same);
  }
  return fromViaParts(useReceived ? &received : nullptr, target, sentByText, transport,
                      hasComp && compText.length > 0 &&
                          SAL::equalNoCase(compText.data, strnlen(compText.data, size_t(compText.length)),
                                                  "sigcomp", 7));
}

bool TransportUri::fromViaParts(const SAL::Host* received, const SAL::Host& sentBy, const aString& sentByText,
                                int transport, bool sigcomp) {
  // Empties the URI part including its scheme, but not the transport or the flag, hence the resets
  // that follow.
  clear();
  // The texts are built once, by the setter of the address below (or here
  // when there is none).
  assignSipScheme();
  // Tells whether a setter has rebuilt the texts since assignSipScheme, which changes the scheme
  // without rebuilding them.
  bool built = false;
  m_transport = TRANSPORT_DEFAULT;
  m_sigcomp = false;

  SAL::Host chosen;
  // A usable received address wins over the sent-by one; a null or invalid one falls through to
  // it.
  if (received && received->isValid()) chosen = *received;
  if (chosen.getType() == SAL::Host::Unknown && sentBy.isValid()) chosen = sentBy;

  if (chosen.getType() != SAL::Host::Unknown) {
    setAddress(chosen, transport);
    built = true;
  } else if (!sentByText.isEmpty() && sentByText[0] != '[') {
    // A sent-by name: keep the name and its port; it is resolved below.
    const aString& text = sentByText;
    // Texts starting with "[" were turned away above, so the colons of a bracketed IPv6 address
    // are not taken for the port separator.
    const int colon = text.find(':');
    const aString host = colon >= 0 ? text.left(colon) : text;
    if (!host.isEmpty()) {
      setHost(host);
      built = true;
    }
    if (colon >= 0) setPortText(text.mid(colon + 1));
    // Has to come before setDefaultPort, which would fill in 5060 whatever the transport.
    if (colon < 0 && transport == TRANSPORT_TLS) setPort(kDefaultTlsPort);
    setDefaultPort();
    m_transport = transport;
  }
  if (!built) update();
  m_sigcomp = sigcomp;
  return completeAddress(resolveHost());
}

void TransportUri::setAddress(const SAL::Host& address, int transport) {
  // Host, port and resolved address are stored together, so no lookup follows. The default port
  // ignores the transport: a TLS caller wanting 5061 must put it in the address.
  setHostAddress(withDefaultPort(address));
  m_transport = transport;
}

SAL::Host TransportUri::withDefaultPort(const SAL::Host& address) {
  SAL::Host copy(address);
  if (copy.getPort() == 0) copy.setPort(kDefaultPort);
  return copy;
}

void TransportUri::setDefaultPort() {
  if (getPort() == 0) setPort(kDefaultPort);
}

void TransportUri::setPortText(const aString& text) {
  uint32_t value = 0;
  // Stops at the first character that is no digit, so a text without leading digits gives port 0.
  // 70000 becomes 4464 (70000 - 65536).
  for (int i = 0; i < text.getLength() && text[i] >= '0' && text[i] <= '9'; ++i)
    value = value * 10 + uint32_t(text[i] - '0');
  setPort(uint16_t(value & 0xFFFF));
}

bool TransportUri::hasAddress() {
  const SAL::Host address = resolveHost();
  return address.getType() != SAL::Host::Unknown && (address.getPort() != 0 || !address.isEmpty());
}

bool TransportUri::isComplete() { return completeAddress(resolveHost()); }

bool TransportUri::isCompleteWithoutLookup(bool& complete) const {
  SAL::Host address;
  // On false, `complete` is left untouched. A URI with an empty host needs no lookup either and is
  // answered from the stored address.
  if (!addressWithoutLookup(address)) return false;
  complete = completeAddress(address);
  return true;
}

void TransportUri::swap(TransportUri& other) noexcept {
  Uri::swap(other);
  std::swap(m_transport, other.m_transport);
  std::swap(m_sigcomp, other.m_sigcomp);
}

bool TransportUri::equals(const TransportUri& other) const {
  // Transports are compared first, which spares the lookups when they differ. User, parameters and
  // the SigComp flag play no part.
  return m_transport == other.m_transport && resolvedOf(*this) == resolvedOf(other);
}

void TransportUri::toUri(SipUri& out) const {
  out = static_cast<const Uri&>(*this);
  // Brings the copy's parameter in line with m_transport, since setTransport changes neither
  // parameters nor texts. With TCP, "sip:host:5060" is written as "sip:host:5060;transport=tcp";
  // UDP and unset drop the parameter.
  if (m_transport == TRANSPORT_TCP)
    out.setUriParameter("transport", "tcp");
  else if (m_transport == TRANSPORT_TLS)
    out.setUriParameter("transport", "tls");
  else if (out.hasUriParameter("transport"))
    out.removeParameter("transport");
}

aString TransportUri::getUriText() const {
  SipUri copy;
  toUri(copy);
  return copy.getUriText();
}

aString TransportUri::getNameAddrText() const {
  SipUri copy;
  toUri(copy);
  return copy.getNameAddrText();
}

const char* TransportUri::getTransportName(int transport) {
  switch (transport) {
    case TRANSPORT_DEFAULT:
      return "default";
    case TRANSPORT_UDP:
      return "UDP";
    case TRANSPORT_TCP:
      return "TCP";
    case TRANSPORT_TLS:
      return "TLS";
    default:
      return "unknown";
  }
}

const char* TransportUri::getTransportText() const {
  if (m_transport == TRANSPORT_TCP) return "TCP";
  if (m_transport == TRANSPORT_TLS) return "TLS";
  // An unset transport is also reported as UDP here, while getTransportName calls it "default".
  return "UDP";
}

}  // namespace SIP
