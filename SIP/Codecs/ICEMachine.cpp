// The ICE machine: gathering, SDP attributes, connectivity checks.
#include "SIP/Codecs/ICEMachine.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "SAL/Log/LogChannel.h"
#include "SAL/OS/Socket.h"
#include "SAL/OS/Time.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SAL/Utils/Random.h"
#include "SAL/Utils/StringUtils.h"
#include "SIP/Codecs/ByteOrder.h"
#include "SIP/Codecs/RtpRtcpTransport.h"
#include "SIP/Types/SDPMediaDescription.h"

// Finds a working network path for the two components of a media stream by trading STUN requests
// with a server and with the peer. The path starts in init, which builds the local candidates and
// credentials; activate then asks the server for mapped addresses or reports the SDP ready at
// once, and modifySDP writes the result out. Remote candidates come from the offer in init or from
// onRemoteAnswer, and each gets a transaction ID that startChecks records and onTimer repeats.
// Successful answers pass through MySTUNHandler to handleBindingSucceeded, which ends the work
// once both components have a candidate, while onTimer ends it with default addresses when time
// runs out. Locks are taken in the order handler, then machine.
SAL_LOG_CHANNEL(getLogIce, "sip.ice")
SAL_LOG_CHANNEL(getLogIceHandler, "sip.ice.handler")

namespace SIP {

namespace {

// Shared by all machines; while it is null, init asks SAL::getLocalAddresses instead.
ICEMachine::AddressSource g_addressSource = nullptr;

const char kHex[] = "0123456789abcdef";

// Remote candidates checked per component (a check list of 100 pairs).
constexpr size_t kMaxRemoteCandidates = 50;

// Returns an empty string when the random source fails. init treats that as a failure, and
// startChecks skips the candidate.
aString randomHex(int n) {
  std::string buffer(size_t(n), '0');
  if (!SAL::randomStringStrong(buffer.data(), n, kHex, 16)) return aString();
  return aString(buffer.c_str(), n);
}

double nowSeconds() { return double(SAL::Time::currentTimeMs()) / 1000.0; }

// Reads decimal digits; false when there are none or the value overflows.
bool readNumber(const char*& p, uint32_t& out) {
  // Requiring a first digit rejects empty text, signs and leading blanks.
  if (*p < '0' || *p > '9') return false;
  uint64_t v = 0;
  while (*p >= '0' && *p <= '9') {
    v = v * 10 + uint64_t(*p - '0');
    // Tested after each digit, so v is at most 4294967295 before the next multiplication and
    // cannot overflow 64 bits. "4294967296" fails on its last digit, with p left in the middle of
    // the number.
    if (v > 0xFFFFFFFFull) return false;
    ++p;
  }
  out = uint32_t(v);
  return true;
}

// Stops at a space or the end without consuming the space. Two spaces in a row therefore give an
// empty token and false.
bool readToken(const char*& p, std::string& out) {
  const char* start = p;
  while (*p && *p != ' ') ++p;
  out.assign(start, size_t(p - start));
  return !out.empty();
}

// Moves the cursor only on an exact, case-sensitive match.
bool expect(const char*& p, const char* text) {
  const size_t n = std::strlen(text);
  if (std::strncmp(p, text, n) != 0) return false;
  p += n;
  return true;
}

// Takes numeric addresses only, so a candidate that carries a host name is rejected. out is
// unchanged on failure.
bool readAddress(const char*& p, SAL::Host& out) {
  std::string token;
  if (!readToken(p, token)) return false;
  SAL::Host h;
  if (SAL::Host::isNumericIPv4(token.c_str(), &h) || SAL::Host::isNumericIPv6(token.c_str(), &h)) {
    out = h;
    return true;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Candidates

const char* ICECandidate::typeName(uint32_t type) {
  switch (type) {
    case Host:
      return "host";
    case Srflx:
      return "srflx";
    case Prflx:
      return "prflx";
    case Relay:
      return "relay";
    default:
      return nullptr;
  }
}

// Reads the fields strictly in order, with single spaces and upper-case "UDP". Members are filled
// in as the text is read, so after false the object may be half changed and must not be used.
bool ICECandidate::parse(const char* text) {
  if (!text) return false;
  const char* p = text;
  uint32_t port = 0;
  std::string typeText;
  if (!readNumber(p, foundation) || !expect(p, " ") || !readNumber(p, componentId) || !expect(p, " ") ||
      !expect(p, "UDP ") || !readNumber(p, priority) || !expect(p, " ") || !readAddress(p, address) ||
      !expect(p, " ") || !readNumber(p, port) || port > 65535 || !expect(p, " typ ") || !readToken(p, typeText))
    return false;
  // The range was tested above, so the cast cannot cut the port short.
  address.setPort(uint16_t(port));
  transport = Transport_UDP;
  if (typeText == "host")
    type = Host;
  else if (typeText == "srflx")
    type = Srflx;
  else if (typeText == "prflx")
    type = Prflx;
  else if (typeText == "relay")
    type = Relay;
  else
    return false;
  // Clears what an earlier parse may have left, since host and prflx candidates do not set it
  // below.
  relatedAddress = SAL::Host();
  // Server-reflexive and relay candidates must name their related address and port or the whole
  // line is refused. For the other types, whatever follows the type is not read.
  if (type == Srflx || type == Relay) {
    uint32_t rport = 0;
    if (!expect(p, " raddr ") || !readAddress(p, relatedAddress) || !expect(p, " rport ") || !readNumber(p, rport) ||
        rport > 65535)
      return false;
    relatedAddress.setPort(uint16_t(rport));
  }
  return true;
}

// Writes the fields in the order parse expects, including the related address for the same two
// types, so the two methods must be changed together.
aString ICECandidate::toSdpText() const {
  SIP_MEDIA_INVARIANT(transport == Transport_UDP);
  const char* name = typeName(type);
  SIP_MEDIA_INVARIANT(name != nullptr);
  aString out = aString::formatted("%u %u %s %u %s %u typ %s", foundation, componentId, "UDP", priority,
                                   address.toString(false).c_str(), unsigned(address.getPort()), name);
  if (type == Srflx || type == Relay)
    out.appendFormat(" raddr %s rport %u", relatedAddress.toString(false).c_str(), unsigned(relatedAddress.getPort()));
  return out;
}

// Priority is not compared. For host candidates the related address is ignored, as it carries no
// meaning there.
bool ICECandidate::isDuplicate(const ICECandidate& o) const {
  if (foundation != o.foundation || componentId != o.componentId || transport != o.transport ||
      !(address == o.address) || type != o.type)
    return false;
  return type == Host || relatedAddress == o.relatedAddress;
}

// ---------------------------------------------------------------------------

void ICEMachine::setAddressSource(AddressSource source) { g_addressSource = source; }

void ICEMachine::create(SAL::SmartPtr<ICEMachine>& out) { out.attach(new ICEMachine()); }

ICEMachine::ICEMachine() {}

ICEMachine::~ICEMachine() {
  // The handlers are detached without the machine's lock: a handler call in
  // progress holds its own lock and then takes the machine's.
  for (int i = 0; i < 2; ++i) {
    if (m_stunHandler[i]) m_stunHandler[i]->detach();
    if (m_stunClient[i]) m_stunClient[i]->stop();
  }
  // Both timers were set with this object as their target, so they are cancelled before it goes.
  if (m_timerManager) {
    m_timerManager->cancel(m_timer);
    m_timerManager->cancel(m_latencyTimer);
  }
}

// One malformed candidate, or one for a component other than 1 or 2, fails the whole description,
// and out may then hold the candidates read before it.
bool ICEMachine::parseCandidates(const SDPMediaDescription& media, std::map<uint32_t, std::vector<ICECandidate>>& out) {
  out.clear();
  // Creates both lists even when the peer names no candidates. Completion counts these keys, so a
  // component with an empty list can't be picked and the checks end at the give-up time instead.
  out[1];
  out[2];
  for (int i = 0; i < media.getAttributeCount(); ++i) {
    const SDPAttribute& a = media.getAttributeAt(i);
    if (!(a.getName() == "candidate")) continue;
    ICECandidate c;
    if (!c.parse(a.getValue().c_str()) || (c.componentId != 1 && c.componentId != 2)) return false;
    out[c.componentId].push_back(c);
  }
  // Every remote candidate gets a check, repeated until the give-up: a peer
  // listing hundreds (any address, a third party's too) would have them
  // flooded. The first ones listed are checked, as many as a check list holds.
  for (auto& e : out) {
    // Applied after all lines are parsed: of 120 valid candidates the first 50 stay, but a
    // malformed 80th still fails the call.
    if (e.second.size() <= kMaxRemoteCandidates) continue;
    SAL_LOG_WARN(getLogIce, "Checking %d of the %d candidates of component %u", int(kMaxRemoteCandidates),
                 int(e.second.size()), unsigned(e.first));
    e.second.resize(kMaxRemoteCandidates);
  }
  return true;
}

// Runs the full parse and discards the lists, so a description without any candidates also counts
// as valid.
bool ICEMachine::hasValidCandidates(const SDPMediaDescription& media) {
  std::map<uint32_t, std::vector<ICECandidate>> map;
  return parseCandidates(media, map);
}

std::vector<ICECandidate> ICEMachine::getLocalCandidates(uint32_t component) {
  SAL::MutexLock lock(m_lock);
  // Returns a copy made under the lock. Pass 1 or 2: the lookup adds a list for an unknown number,
  // and onPickedRemoteCandidate relies on the local and remote maps having the same size.
  return m_localComponentsById[component];
}

bool ICEMachine::init(const SDPMediaDescription* remoteMedia, uint16_t localPort, const SAL::Host& remoteAddress,
                      const SDPMediaDescription* mediaDescription, SAL::TimerManager* timerManager,
                      RtpRtcpTransport* transport, ICEListener* listener) {
  SAL::MutexLock lock(m_lock);
  // A remote description at this point means the peer made the offer. This choice later decides
  // the role attribute in sendCheck and makes onRemoteAnswer refuse to run.
  m_isAnswerer = remoteMedia != nullptr;
  m_timerManager = timerManager;
  m_listener = listener;
  m_transport = transport;
  SAL::Host defaultRtp, defaultRtcp;
  if (remoteMedia) {
    defaultRtp = remoteAddress;
    defaultRtp.setPort(remoteMedia->getPort());
    defaultRtcp = remoteAddress;
    // Without other information RTCP is taken to be one port above RTP, for example 5004 and 5005.
    defaultRtcp.setPort(uint16_t(remoteMedia->getPort() + 1));
  }
  if (SAL::ConfigurationStore::getInt("ICE.Enabled", 0) == 0) {
    // With ICE off, the flags are set before the callbacks, which run while m_lock is held. An
    // answerer knows the remote address already and completes here; an offerer completes in
    // onRemoteAnswer.
    m_iceInactive = m_completed = m_sdpReady = true;
    if (m_listener) m_listener->onSDPReady();
    if (m_isAnswerer && m_listener) m_listener->onICECompleted(defaultRtp, defaultRtcp);
    return true;
  }
  m_retransmitMs = SAL::ConfigurationStore::getInt("ICE.ConnectionTestRetransmitTimeInMS", 200);
  // Keeps a zero or negative setting from making the timer fire without pause.
  if (m_retransmitMs < 10) m_retransmitMs = 10;
  // Text that is not a number reads as 0, which makes the checks give up on the first timer tick
  // that looks at them.
  m_giveUpSeconds = std::atof(SAL::ConfigurationStore::getString("ICE.GiveUpAfterSeconds", "2.0").c_str());
  if (m_isAnswerer && !parseCandidates(*remoteMedia, m_remoteComponentsById)) return false;
  // The checks are the peer's: its user fragment and its password (which
  // signs them) come from its offer. The own description an answerer writes
  // into carries none of the peer's; an offerer learns them from the answer.
  const SDPMediaDescription* credentials = remoteMedia ? remoteMedia : mediaDescription;
  if (credentials) {
    credentials->getAttribute("ice-ufrag", m_remoteUfrag);
    credentials->getAttribute("ice-pwd", m_remotePwd);
  }
  m_localAddresses.removeAll();
  const bool haveAddresses = g_addressSource ? g_addressSource(m_localAddresses) : SAL::getLocalAddresses(m_localAddresses);
  if (!haveAddresses || m_localAddresses.isEmpty()) return false;
  for (int i = 0; i < m_localAddresses.size(); ++i) {
    // Each local address yields one candidate per component on neighbouring ports: localPort 40000
    // gives 40000 for component 1 and 40001 for component 2.
    for (uint32_t component = 1; component <= 2; ++component) {
      ICECandidate c;
      c.componentId = component;
      c.address = m_localAddresses[i];
      c.address.setPort(uint16_t(localPort + component - 1));
      m_localComponentsById[component].push_back(c);
    }
  }
  // Credentials and tie-breaker a peer must not guess.
  m_localUfrag = randomHex(6);
  m_localPwd = randomHex(32);
  if (m_localUfrag.isEmpty() || m_localPwd.isEmpty() || !SAL::Math::randomBytes(&m_tieBreaker, 8)) return false;
  for (int i = 0; i < 2; ++i) {
    STUNClient::create(m_stunClient[i], timerManager, transport, i == 1);
    m_stunClient[i]->start();
    m_stunHandler[i].attach(new MySTUNHandler(m_stunClient[i].get(), this));
    // transportOf goes through m_stunClient, so the client has to be created first. Array index i
    // stands for component i + 1.
    if (STUNTransport* t = transportOf(uint32_t(i + 1))) {
      t->setHandler(m_stunHandler[i].get());
      t->setLocalPassword(m_localPwd);
    }
  }
  if (m_isAnswerer) {
    m_defaultRtp = defaultRtp;
    m_defaultRtcp = defaultRtcp;
    m_haveDefaults = true;
  }
  return true;
}

// Null until init has created the client, which is why callers test the result.
STUNTransport* ICEMachine::transportOf(uint32_t component) {
  SIP_MEDIA_INVARIANT(component == 1 || component == 2);
  return m_stunClient[component - 1] ? m_stunClient[component - 1]->getTransport() : nullptr;
}

void ICEMachine::sendServerBinding(uint32_t component) {
  STUNMessage request(false);
  request.setMessageType(STUNMessage::BindingRequest);
  // The ID is made once per component and reused for each repeat, so a late answer to an earlier
  // request still matches.
  aString& id = m_serverTransactions[component];
  if (id.isEmpty()) {
    // The component number, then random letters (never a digit).
    id = aString::formatted("%u-", component);
    // The dash ends the number when handleBindingSucceeded reads the component back: an ID
    // starting "2-7" reads as 2, not 27.
    const aString tail = randomHex(10);
    id.append(tail);
  }
  request.setTransactionId(id);
  if (STUNTransport* t = transportOf(component)) t->sendMessage(request, m_stunServer);
}

void ICEMachine::activate() {
  const aString server = SAL::ConfigurationStore::getString("ICE.STUNServer", "");
  const aString portText = SAL::ConfigurationStore::getString("ICE.STUNServerPort", "");
  bool haveServer = false;
  if (!server.isEmpty()) {
    SAL::Host found[1];
    // The lookup runs before m_lock is taken, so a slow one does not hold up other threads that
    // need the machine.
    if (SAL::_parseHostPort(server.c_str(), found, 1, SAL::HOST_FAMILY_ANY, 0) > 0 &&
        found[0].getType() != SAL::Host::Unknown) {
      SAL::MutexLock lock(m_lock);
      m_stunServer = found[0];
      // 3478 is the standard STUN port. It replaces any port given in the server text, and only
      // ICE.STUNServerPort overrides it.
      m_stunServer.setPort(3478);
      if (!portText.isEmpty()) m_stunServer.setPort(uint16_t(std::atoi(portText.c_str())));
      haveServer = true;
    } else {
      // A server that resolves to nothing is no server: the SDP is ready at once.
      SAL_LOG_WARN(getLogIce, "STUN server %s does not resolve; gathering host candidates only", server.c_str());
    }
  }
  if (!haveServer) {
    {
      SAL::MutexLock lock(m_lock);
      m_sdpReady = true;
    }
    if (m_listener) m_listener->onSDPReady();
    return;
  }
  SAL::MutexLock lock(m_lock);
  if (m_iceInactive) return;
  // One request goes out per component, and the SDP is not ready until each of them has been
  // answered.
  for (const auto& e : m_localComponentsById) {
    sendServerBinding(e.first);
    m_pendingHolePunches.insert(e.first);
    SAL_LOG_INFO(getLogIce, "Adding to pendingHolePunches, componentId=%d", int(e.first));
  }
  // An answerer already has the peer's candidates and can start now. The give-up clock starts here
  // too, though onTimer repeats these checks only after the server has answered.
  if (m_haveDefaults) startChecks(m_defaultRtp, m_defaultRtcp);
  // onTimer sets this timer again at its end, which keeps the cycle running.
  if (m_timerManager) m_timerManager->setTimer(uint32_t(m_retransmitMs), this, nullptr, m_timer);
}

bool ICEMachine::onRemoteAnswer(const SDPMediaDescription& remoteMedia, const SAL::Host& remoteAddress) {
  SAL::Host rtp = remoteAddress;
  rtp.setPort(remoteMedia.getPort());
  SAL::Host rtcp = remoteAddress;
  rtcp.setPort(uint16_t(remoteMedia.getPort() + 1));
  if (SAL::ConfigurationStore::getInt("ICE.Enabled", 0) == 0) {
    m_iceInactive = m_completed = true;
    if (m_listener) m_listener->onICECompleted(rtp, rtcp);
    return true;
  }
  // An answerer took the peer's candidates in init, so a second description is refused.
  if (m_isAnswerer) return false;
  SAL::MutexLock lock(m_lock);
  // Candidates and credentials must be in place before startChecks, because its first requests are
  // addressed and signed with them.
  if (!parseCandidates(remoteMedia, m_remoteComponentsById)) return false;
  remoteMedia.getAttribute("ice-ufrag", m_remoteUfrag);
  remoteMedia.getAttribute("ice-pwd", m_remotePwd);
  startChecks(rtp, rtcp);
  return true;
}

// Callers hold m_lock. The two addresses are kept as the fallback that onTimer reports when the
// checks run out of time.
void ICEMachine::startChecks(const SAL::Host& rtp, const SAL::Host& rtcp) {
  m_defaultsById[1] = rtp;
  m_defaultsById[2] = rtcp;
  m_checksStartTime = nowSeconds();
  for (const auto& e : m_remoteComponentsById) {
    for (size_t i = 0; i < e.second.size(); ++i) {
      const aString id = randomHex(12);
      if (id.isEmpty()) continue;
      sendCheck(e.second[i], id);
      // Recorded after the send, yet a quick answer cannot miss it: handleBindingSucceeded waits
      // for the m_lock held by the caller.
      m_pendingTransactions[id] = Pending{e.first, i};
    }
  }
}

void ICEMachine::sendCheck(const ICECandidate& candidate, const aString& id) {
  // startChecks and onTimer call this with m_lock already held, so the lock has to be recursive.
  SAL::MutexLock lock(m_lock);
  STUNMessage request(false);
  request.setMessageType(STUNMessage::BindingRequest);
  request.setTransactionId(id);
  STUNAttribute user(STUNAttribute::USERNAME, 0, false);
  // The receiver's fragment comes first: peer "ab12" and own "9f0c3d" give "ab12:9f0c3d".
  user.appendText(m_remoteUfrag);
  user.appendText(":");
  user.appendText(m_localUfrag);
  request.addAttribute(user);
  uint8_t word[8];
  // Packs type preference, local preference and 256 minus the component into 8, 16 and 8 bits.
  // Component 1 gives 2130706431 and component 2 gives 2130706430.
  wire::put32(word, (126u << 24) | (65535u << 8) | (256u - candidate.componentId));
  STUNAttribute priority(STUNAttribute::PRIORITY, 0, false);
  priority.setValue(reinterpret_cast<const char*>(word), 4);
  request.addAttribute(priority);
  wire::put32(word, uint32_t(m_tieBreaker >> 32));
  wire::put32(word + 4, uint32_t(m_tieBreaker));
  // The offerer is the controlling side and the answerer the controlled one. Both send the same
  // 8-byte tie-breaker value, high half first.
  STUNAttribute role(m_isAnswerer ? STUNAttribute::ICE_CONTROLLED : STUNAttribute::ICE_CONTROLLING, 0, false);
  role.setValue(reinterpret_cast<const char*>(word), 8);
  request.addAttribute(role);
  // The integrity value covers the attributes before it and the fingerprint must come last, so new
  // attributes belong above this line. The key is the peer's password, since the peer verifies the
  // request.
  request.addMessageIntegrity(m_remotePwd);
  request.addFingerprint();
  if (STUNTransport* t = transportOf(candidate.componentId)) t->sendMessage(request, candidate.address);
}

void ICEMachine::onTimer(uint64_t timerId, void* arg, const aString& timerName) {
  (void)timerId;
  (void)arg;
  // Both timers arrive here and are told apart by name. This one only ends the simulated server
  // delay that deliverSdpReady set up.
  if (timerName == m_latencyTimer.getName()) {
    {
      SAL::MutexLock lock(m_lock);
      m_sdpReady = true;
    }
    if (m_listener) m_listener->onSDPReady();
    return;
  }
  SAL::MutexLock lock(m_lock);
  // Returning without setting the timer again ends the cycle.
  if (m_completed) return;
  // While a server answer is outstanding only those requests are repeated; the checks wait their
  // turn.
  if (!m_pendingHolePunches.empty()) {
    for (uint32_t component : m_pendingHolePunches) sendServerBinding(component);
  } else if (m_checksStartTime >= 0) {
    // With a start at 100.0 s and a limit of 2.0, the first tick at or after 102.0 s gives up.
    // Both default addresses are reported, even if one component had already picked a candidate.
    if (nowSeconds() - m_checksStartTime >= m_giveUpSeconds) {
      m_pendingTransactions.clear();
      if (m_listener) m_listener->onICECompleted(m_defaultsById[1], m_defaultsById[2]);
      m_completed = true;
      return;
    }
    for (const auto& e : m_pendingTransactions) {
      auto comp = m_remoteComponentsById.find(e.second.component);
      if (comp == m_remoteComponentsById.end() || e.second.index >= comp->second.size()) continue;
      const ICECandidate& c = comp->second[e.second.index];
      SAL_LOG_INFO(getLogIce, "Sending STUN to candidate %s transaction ID %s", c.address.toString().c_str(),
                   e.first.c_str());
      // The same transaction ID is sent again, so an answer to any of the repeats settles the
      // check.
      sendCheck(c, e.first);
    }
  }
  // Also reached by an offerer still waiting for the answer, so ticks continue until checks exist.
  if (m_timerManager) m_timerManager->setTimer(uint32_t(m_retransmitMs), this, nullptr, m_timer);
}

// Called with m_lock held. With a simulated latency, m_sdpReady stays false until the latency
// timer fires, so modifySDP must not be called before then.
void ICEMachine::deliverSdpReady() {
  const aString latency = SAL::ConfigurationStore::getString("ICE.STUNServerSimulatedLatencyInMS", "");
  if (latency.isEmpty()) {
    m_sdpReady = true;
    if (m_listener) m_listener->onSDPReady();
    return;
  }
  SAL_LOG_WARN(getLogIceHandler, "Latency simulation is enabled, it should only be used for debugging");
  if (m_timerManager) m_timerManager->setTimer(uint32_t(std::atoi(latency.c_str())), this, nullptr, m_latencyTimer);
}

void ICEMachine::handleBindingSucceeded(const aString& transactionId, const SAL::Host& mapped,
                                        const STUNMessage& message) {
  SAL::MutexLock lock(m_lock);
  // Until the server has answered for every component, answers to checks are not evaluated. Their
  // entries stay pending, so onTimer sends those checks again later.
  if (!m_pendingHolePunches.empty()) {
    const uint32_t component = uint32_t(std::strtoul(transactionId.c_str(), nullptr, 10));
    auto known = m_serverTransactions.find(component);
    // The number alone proves nothing: a check ID such as "1a9f" also reads as 1. Only a match
    // with the full stored ID counts as the server's answer.
    if (m_pendingHolePunches.count(component) && known != m_serverTransactions.end() &&
        known->second == transactionId) {
      SAL_LOG_INFO(getLogIceHandler, "Found pendingHolePunch for componentId %d", int(component));
      m_pendingHolePunches.erase(component);
      ICECandidate c;
      c.componentId = component;
      c.address = mapped;
      std::vector<ICECandidate>& list = m_localComponentsById[component];
      bool duplicate = false;
      // The new candidate has the same defaults as those from init, so a mapped address equal to a
      // local one, as happens without address translation, is not listed twice.
      for (const ICECandidate& existing : list) duplicate = duplicate || existing.isDuplicate(c);
      if (!duplicate) list.push_back(c);
      if (m_pendingHolePunches.empty()) deliverSdpReady();
    } else {
      SAL_LOG_INFO(getLogIceHandler, "Could not find pendingHolePunch for componentId %d", int(component));
    }
    return;
  }
  auto it = m_pendingTransactions.find(transactionId);
  // Also covers a repeated answer to a check whose entry has already been erased.
  if (it == m_pendingTransactions.end()) {
    SAL_LOG_INFO(getLogIceHandler, "Unknown transaction ID for STUN bind response: %s", transactionId.c_str());
    return;
  }
  // Only an answer signed with the peer's password counts.
  if (!message.checkMessageIntegrity(m_remotePwd) || !message.checkFingerprint()) {
    SAL_LOG_WARN(getLogIceHandler, "Check response for %s failed its integrity check", transactionId.c_str());
    return;
  }
  const Pending pending = it->second;
  auto comp = m_remoteComponentsById.find(pending.component);
  if (comp == m_remoteComponentsById.end()) {
    SAL_LOG_ERROR(getLogIceHandler, "Unknown component ID for STUN bind response: %i", int(pending.component));
  } else if (pending.index >= comp->second.size()) {
    SAL_LOG_ERROR(getLogIceHandler, "Unknown candidate index for STUN bind response: %i", int(pending.index));
  } else {
    const ICECandidate candidate = comp->second[pending.index];
    if (message.source != candidate.address) {
      // The path works only when the answer comes back from where the
      // check went; the check stays pending and is sent again.
      SAL_LOG_WARN(getLogIceHandler, "Check response for %s came from %s, not from the candidate %s",
                   transactionId.c_str(), message.source.toString().c_str(), candidate.address.toString().c_str());
      return;
    }
    SAL_LOG_INFO(getLogIceHandler, "Calling onPickedRemoteCandidate for transaction ID=%s", transactionId.c_str());
    SAL_LOG_INFO(getLogIceHandler, "Erasing pending transaction to host %s ID %s", candidate.address.toString().c_str(),
                 transactionId.c_str());
    // Stops onTimer from repeating this check. Checks to other candidates of the component stay
    // pending.
    m_pendingTransactions.erase(it);
    onPickedRemoteCandidate(candidate);
    return;
  }
  // Reached only when the entry no longer points to a candidate; dropping it keeps it from
  // lingering.
  m_pendingTransactions.erase(it);
}

void ICEMachine::onPickedRemoteCandidate(const ICECandidate& candidate) {
  SAL::MutexLock lock(m_lock);
  SAL_LOG_WARN(getLogIce, "candidate=%s", candidate.toSdpText().c_str());
  if (m_completed) return;
  // Until both components have a pick, a later answer for the same component replaces the earlier
  // one.
  m_pickedRemote[candidate.componentId] = candidate;
  SIP_MEDIA_INVARIANT(m_remoteComponentsById.size() == m_localComponentsById.size());
  // Both maps hold components 1 and 2, so a pick for component 1 alone gives 1 against 2 and
  // waits. The listener is called with m_lock held.
  if (m_pickedRemote.size() == m_remoteComponentsById.size()) {
    SAL_LOG_INFO(getLogIce, "onICECompleted success!");
    if (m_listener) m_listener->onICECompleted(m_pickedRemote[1].address, m_pickedRemote[2].address);
    m_completed = true;
  }
}

void ICEMachine::stop() {
  SAL::SmartPtr<SAL::TimerManager> tm;
  SAL::SmartPtr<MySTUNHandler> handlers[2];
  SAL::SmartPtr<STUNClient> clients[2];
  {
    SAL::MutexLock lock(m_lock);
    // Makes later ticks return without setting the timer again, and clearing the listener stops
    // later callbacks.
    m_completed = true;
    m_listener = nullptr;
    tm = m_timerManager;
    for (int i = 0; i < 2; ++i) {
      // These copies keep the objects alive while they are used without the lock.
      handlers[i] = m_stunHandler[i];
      clients[i] = m_stunClient[i];
    }
  }
  // Without the machine's lock (see the destructor).
  for (int i = 0; i < 2; ++i) {
    // Waits for a handler call in progress, since detach needs the handler's lock. After it, no
    // STUN answer reaches the machine through this handler, and the transport can let go of it.
    if (handlers[i]) handlers[i]->detach();
    if (STUNTransport* t = clients[i] ? clients[i]->getTransport() : nullptr) {
      t->setHandler(nullptr);
      t->setLocalPassword(aString());
    }
    if (clients[i]) clients[i]->stop();
  }
  if (tm) {
    // Comes after m_completed was set, so a tick running at the same time cannot bring the
    // retransmit timer back.
    tm->cancel(m_timer);
    tm->cancel(m_latencyTimer);
  }
}

void ICEMachine::modifySDP(void* unused, SDPMediaDescription& media) {
  (void)unused;
  // With ICE off the description is left as it is. Otherwise the call must come after onSDPReady.
  if (m_iceInactive) return;
  if (!m_sdpReady) {
    std::fprintf(stderr, "modifySDP() called before onSDPReady()\n");
    SIP_MEDIA_INVARIANT(false);
  }
  SAL::MutexLock lock(m_lock);
  // Old values are removed first, so a second call on the same description does not leave
  // duplicates.
  media.removeAttribute("ice-ufrag");
  media.removeAttribute("ice-pwd");
  media.removeAttribute("candidate");
  media.addAttribute("ice-ufrag", m_localUfrag.c_str());
  media.addAttribute("ice-pwd", m_localPwd.c_str());
  for (const auto& e : m_localComponentsById)
    for (const ICECandidate& c : e.second) media.addAttribute("candidate", c.toSdpText().c_str());
  if (SAL::ConfigurationStore::getInt("IceMachine.SetAsConnectionInfo", 0) != 0) {
    const std::vector<ICECandidate>& rtp = m_localComponentsById[1];
    const std::vector<ICECandidate>& rtcp = m_localComponentsById[2];
    // Entry 1 is the second candidate. With a single local address that is the mapped one, present
    // only if it differed from the local one.
    if (rtp.size() > 1 && !rtp[1].address.isEmpty()) {
      media.getConnection().setAddress(rtp[1].address);
      media.setPort(rtp[1].address.getPort());
      // RTCP on the next port is the default and needs no attribute: 40000 with 40001 writes
      // nothing, 40000 with 51234 writes 51234.
      if (rtcp.size() > 1 && !rtcp[1].address.isEmpty() && rtcp[1].address.isSameAddress(rtp[1].address) &&
          rtcp[1].address.getPort() != uint16_t(rtp[1].address.getPort() + 1)) {
        media.removeAttribute("rtcp");
        media.addAttribute("rtcp", aString(unsigned(rtcp[1].address.getPort())).c_str());
      }
    }
  }
}

// ---------------------------------------------------------------------------
// STUN handler

void ICEMachine::MySTUNHandler::detach() {
  // The callbacks below hold this same lock for their whole run, so once detach has it none of
  // them is still using the machine.
  SAL::MutexLock lock(m_lock);
  m_machine = nullptr;
}

void ICEMachine::MySTUNHandler::onBindingRequest(const SAL::Host& source, const STUNMessage& message) {
  SAL::MutexLock lock(m_lock);
  // The client answers the peer's checks only while the machine is attached.
  if (m_machine) m_client->onBindingRequest(source, message);
}

void ICEMachine::MySTUNHandler::onBindingFailed(const SAL::Host& source, const aString& transactionId) {
  SAL::MutexLock lock(m_lock);
  if (m_machine) m_client->onBindingFailed(source, transactionId);
}

void ICEMachine::MySTUNHandler::onBindingSucceeded(const SAL::Host& source, const aString& transactionId,
                                                   const SAL::Host& mapped, const STUNMessage& message) {
  SAL::MutexLock lock(m_lock);
  if (!m_machine) return;
  // The client handles the answer before the machine, which may complete and call the listener
  // from within this call.
  m_client->onBindingSucceeded(source, transactionId, mapped, message);
  // An answer without a usable mapped address goes no further, so the request behind it stays
  // pending and is repeated.
  if (mapped.getType() == SAL::Host::Unknown || (mapped.getPort() == 0 && mapped.isEmpty())) return;
  m_machine->handleBindingSucceeded(transactionId, mapped, message);
}

}  // namespace SIP
