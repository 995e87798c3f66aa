// One Via header value: parse, rebuild after a change, compare by branch.
#include "SIP/Types/Via.h"

#include <cstring>

#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/TextScanner.h"
#include "SIP/Types/HeaderViews.h"

SAL_LOG_CHANNEL(getViaLog, "sip.via")

namespace SIP {

namespace {

const uint16_t kDefaultPort = 5060;

// The usual protocol, version and transport texts as static strings: a Via
// read from a message keeps them without a block.
constexpr SAL::StaticText<16> kPartTexts[] = {
    SAL::StaticText<16>("SIP"), SAL::StaticText<16>("2.0"), SAL::StaticText<16>("UDP"),
    SAL::StaticText<16>("TCP"), SAL::StaticText<16>("TLS"),
};

// The view's text, shared with a static string when it is one of those
// exactly (same bytes, same case).
aString partText(const TextView& view) {
  if (view.length == 3) {
    for (const SAL::StaticText<16>& known : kPartTexts) {
      if (std::memcmp(known.chars, view.data, 3) == 0) return known.str();
    }
  }
  return view.str();
}

// A parameter value that a token or a host cannot hold is written as a
// quoted string (its escapes were kept when it was read); a value given
// with its quotes stays as it is.
// (Read up to a zero byte, as a C text.)
bool needsQuotes(const char* value, int n) {
  if (n >= 2 && value[0] == '"' && value[n - 1] == '"') return false;
  for (const char* p = value; p < value + n && *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    const unsigned char lower = c | 0x20;
    if ((c >= '0' && c <= '9') || (lower >= 'a' && lower <= 'z') || std::strchr("-.!%*_+`'~:[]", c)) continue;
    return true;
  }
  return false;
}
bool needsQuotes(const aString& value) { return needsQuotes(value.c_str(), value.getLength()); }

aString writeParameterText(const SAL::ParameterMap& parameters) {
  aString out;
  for (auto* pos = parameters.getStartPosition(); pos; pos = parameters.getNext(pos)) {
    if (!out.isEmpty()) out.append(';');
    out.append(pos->key);
    if (pos->value.isEmpty()) continue;
    if (needsQuotes(pos->value))
      out.appendFormat("=\"%s\"", pos->value.c_str());
    else
      out.appendFormat("=%s", pos->value.c_str());
  }
  return out;
}

aString formatText(const aString& address, const aString& parameters, const aString& transport,
                   const aString& protocol, const aString& version) {
  aString upper(protocol);
  upper.makeUpper();
  aString out;
  out.format("%s/%s/%s %s", upper.c_str(), version.c_str(), transport.c_str(), address.c_str());
  if (!parameters.isEmpty()) {
    out.append(';');
    out.append(parameters);
  }
  return out;
}

}  // namespace

Via::Via() : m_bValid(false) {}

Via::Via(const Via& other) = default;

Via& Via::operator=(const Via& other) {
  if (this == &other) return *this;
  m_bValid = other.m_bValid;
  m_text = other.m_text;
  m_protocol = other.m_protocol;
  m_version = other.m_version;
  m_transport = other.m_transport;
  m_sentBy = other.m_sentBy;
  m_parameters = other.m_parameters;
  m_sentByText = other.m_sentByText;
  return *this;
}

Via::Via(const aString& text) : m_bValid(false) { setText(text); }

Via::Via(const char* text) : m_bValid(false) { setText(aString(text)); }

Via::~Via() = default;

void Via::clear() {
  m_bValid = false;
  m_text.empty();
  m_protocol.empty();
  m_version.empty();
  m_transport.empty();
  m_sentBy = SAL::Host();
  m_parameters.removeAll();
  m_sentByText.empty();
}

bool Via::setText(const aString& text) {
  clear();
  // The value is read by the message's typed view: one grammar for both.
  ViaView view;
  if (!view.parse(text.c_str(), text.getLength())) {
    SAL_LOG_DEBUG(getViaLog, "not a Via value: %s", text.c_str());
    clear();
    return false;
  }
  m_protocol = partText(view.protocol);
  m_version = partText(view.version);
  m_transport = partText(view.transport);

  readSentBy(view, m_sentByText, m_sentBy);

  // The parameters; the first of each name counts, as for the view.
  int position = 0;
  TextView name, value;
  while (view.parameters.next(position, name, value)) {
    if (name.isEmpty()) continue;
    const aString key = name.str();
    if (!m_parameters.findNode(key)) m_parameters[key] = value.str();
  }
  m_bValid = true;
  m_text = text;
  return true;
}

namespace {

// The address of a sent-by text (as readSentBy writes it).
SAL::Host addressOfSentBy(const char* text, bool hasPort) {
  SAL::Host host;
  if (SAL::_parseHostPort(text, &host, 1, SAL::HOST_FAMILY_ANY, 0) != 1) return SAL::Host();
  // No port written: the default SIP port (also for an IPv6 reference).
  if (!hasPort) host.setPort(kDefaultPort);
  return host;
}

}  // namespace

void Via::readSentBy(const ViaView& view, aString& text, SAL::Host& address) {
  // The sent-by as the view read it, without the blanks around its colon.
  text = view.host.str();
  if (view.hasPort) {
    text.append(':');
    text.append(unsigned(view.port));
  }
  address = addressOfSentBy(text.c_str(), view.hasPort);
}

SAL::Host Via::sentByAddress(const ViaView& view) {
  // The text readSentBy writes, on the stack when it is short.
  char local[128];
  if (view.host.length + 7 > int(sizeof local)) {
    aString text;
    SAL::Host address;
    readSentBy(view, text, address);
    return address;
  }
  std::memcpy(local, view.host.data, size_t(view.host.length));
  int n = view.host.length;
  if (view.hasPort) {
    local[n++] = ':';
    char digits[8];
    int count = 0;
    unsigned port = view.port;
    do {
      digits[count++] = char('0' + port % 10);
      port /= 10;
    } while (port);
    while (count) local[n++] = digits[--count];
  }
  local[n] = '\0';
  return addressOfSentBy(local, view.hasPort);
}

int Via::getTransportType() const { return transportTypeOf(m_transport); }

int Via::transportTypeOf(const char* transport, int length) {
  if (length <= 0) return TRANSPORT_NONE;
  // Compared as a C text: up to a zero byte.
  const size_t n = strnlen(transport, size_t(length));
  if (SAL::equalNoCase(transport, n, "TCP", 3)) return TRANSPORT_TCP;
  if (SAL::equalNoCase(transport, n, "TLS", 3)) return TRANSPORT_TLS;
  return TRANSPORT_UDP;
}

aString Via::getParameter(const char* name) const {
  const SAL::ParameterMap::Node* node = m_parameters.findNode(name);
  return node ? node->value : aString();
}

bool Via::hasParameter(const char* name) const { return m_parameters.findNode(name) != nullptr; }

void Via::setParameter(const aString& name, const aString& value) {
  if (name.isEmpty()) return;
  m_parameters[name] = value;
  rebuild();
}

void Via::removeParameter(const char* name) {
  m_parameters.removeKey(name);
  rebuild();
}

void Via::setTransport(int type) {
  m_transport = type == TRANSPORT_TCP ? "TCP" : type == TRANSPORT_TLS ? "TLS" : "UDP";
  rebuild();
}

void Via::setReceived(const SAL::Host& address) {
  m_parameters["received"] = address.toString(false);
  m_parameters["rport"] = address.portText();
  rebuild();
}

void Via::setSentBy(const SAL::Host& address) {
  m_sentBy = address;
  m_sentByText = address.toUriHost(true);
  rebuild();
}

SAL::Host Via::getReceivedAddress() const {
  const SAL::ParameterMap::Node* received = m_parameters.findNode("received");
  if (!received) return SAL::Host();
  const SAL::ParameterMap::Node* rport = m_parameters.findNode("rport");
  return receivedAddress(received->value, rport ? &rport->value : nullptr);
}

SAL::Host Via::receivedAddress(const aString& received, const aString* rport) {
  uint16_t port = 0;
  if (rport) {
    SAL::TextScanner scanner(*rport);
    if (!scanner.readUnsigned(port) || !scanner.atEnd()) port = 0;
  }
  return SAL::Host(received, port != 0 ? port : kDefaultPort);
}

bool Via::isEqual(const Via& other) const {
  const aString mine = getBranch();
  const aString theirs = other.getBranch();
  const bool equal = m_bValid && other.m_bValid && mine == theirs;
  SAL_LOG_DEBUG(getViaLog, "isEqual()=%d, branches: [%s], [%s]", int(equal), mine.c_str(), theirs.c_str());
  return equal;
}

bool Via::operator==(const char* text) const {
  const Via other(text);
  return isEqual(other);
}

aString Via::format(const SAL::Host& sentBy, const aString& parameters, const aString& transport,
                    const aString& protocol, const aString& version) {
  aString address = sentBy.toUriHost(true);
  if (address.isEmpty()) address = "0.0.0.0:0";
  return formatText(address, parameters, transport, protocol, version);
}

aString Via::withSentBy(const aString& text, const SAL::Host& sentBy, int transport) {
  ViaView view;
  // What the parameter table of a Via would hold: with more than one entry
  // its order is the table's, so that case builds the Via.
  int count = 0;
  TextView name, value, onlyName, onlyValue;
  const bool simple = std::memchr(text.c_str(), 0, size_t(text.getLength())) == nullptr &&
                      view.parse(text.c_str(), text.getLength()) && [&] {
                        int position = 0;
                        while (view.parameters.next(position, name, value)) {
                          if (name.isEmpty()) continue;
                          // A repeated name keeps its first value.
                          if (count == 1 && name.length == onlyName.length &&
                              SAL::equalNoCase(name.data, size_t(name.length), onlyName.data, size_t(onlyName.length)))
                            continue;
                          if (++count > 1) return false;
                          onlyName = name;
                          onlyValue = value;
                        }
                        return true;
                      }();
  if (!simple) {
    Via via(text);
    via.setSentBy(sentBy);
    if (transport != TRANSPORT_NONE) via.setTransport(transport);
    return via.getText();
  }
  const aString address = sentBy.toUriHost(true);
  const TextView protocol = view.protocol.isEmpty() ? TextView{"SIP", 3} : view.protocol;
  const TextView version = view.version.isEmpty() ? TextView{"2.0", 3} : view.version;
  const TextView transportText = transport == TRANSPORT_TCP   ? TextView{"TCP", 3}
                                 : transport == TRANSPORT_TLS ? TextView{"TLS", 3}
                                 : transport != TRANSPORT_NONE ? TextView{"UDP", 3}
                                                               : view.transport;
  const TextView sentByText = address.isEmpty() ? TextView{"0.0.0.0:0", 9} : TextView{address.c_str(), address.getLength()};
  const bool quoted = count == 1 && !onlyValue.isEmpty() && needsQuotes(onlyValue.data, onlyValue.length);
  int length = protocol.length + 1 + version.length + 1 + transportText.length + 1 + sentByText.length;
  if (count == 1) length += 1 + onlyName.length + (onlyValue.isEmpty() ? 0 : 1 + onlyValue.length + (quoted ? 2 : 0));
  aString out;
  char* p = out.getBufferSetLength(length);
  if (!p) return out;
  auto put = [&p](const TextView& part) {
    std::memcpy(p, part.data, size_t(part.length));
    p += part.length;
  };
  for (int i = 0; i < protocol.length; ++i) {
    const char c = protocol.data[i];
    *p++ = c >= 'a' && c <= 'z' ? char(c - 32) : c;
  }
  *p++ = '/';
  put(version);
  *p++ = '/';
  put(transportText);
  *p++ = ' ';
  put(sentByText);
  if (count == 1) {
    *p++ = ';';
    put(onlyName);
    if (!onlyValue.isEmpty()) {
      *p++ = '=';
      if (quoted) *p++ = '"';
      put(onlyValue);
      if (quoted) *p++ = '"';
    }
  }
  return out;
}

void Via::rebuild() {
  // A value built from scratch is a SIP/2.0 value.
  if (m_protocol.isEmpty()) m_protocol = "SIP";
  if (m_version.isEmpty()) m_version = "2.0";
  const aString parameters = writeParameterText(m_parameters);
  // The sent-by is written back as it was received (a name stays a name).
  if (!m_sentByText.isEmpty())
    m_text = formatText(m_sentByText, parameters, m_transport, m_protocol, m_version);
  else
    m_text = format(m_sentBy, parameters, m_transport, m_protocol, m_version);
}

}  // namespace SIP
