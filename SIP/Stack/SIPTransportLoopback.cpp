// The in-process network and its transport.
#include "SIP/Stack/SIPTransportLoopback.h"

#include "SAL/Log/LogChannel.h"

// Carries SIP messages between transports and test peers inside one process, without sockets.
// sendMessage writes a message as text into the network's queue; deliverAll takes packets out one
// at a time and hands each to the transport or peer at its address, where receive parses the text
// and passes the message up the stack. A transport can be reached from initialize, which attaches
// it, until close detaches it.
SAL_LOG_CHANNEL(getLoopbackLog, "sip.transport.loopback")

namespace SIP {

void LoopbackNetwork::attach(const SAL::Host& address, SIPTransportLoopback* transport) {
  SAL::MutexLock lock(m_lock);
  // A transport has at most one entry, so initializing it again moves it to the new address
  // instead of leaving the old one reachable.
  for (auto& entry : m_transports) {
    if (entry.second == transport) {
      entry.first = address;
      return;
    }
  }
  m_transports.emplace_back(address, transport);
}

void LoopbackNetwork::detach(SIPTransportLoopback* transport) {
  SAL::MutexLock lock(m_lock);
  for (auto it = m_transports.begin(); it != m_transports.end(); ++it) {
    if (it->second == transport) {
      m_transports.erase(it);
      return;
    }
  }
}

void LoopbackNetwork::attachPeer(const SAL::Host& address, Receiver receiver) {
  SAL::MutexLock lock(m_lock);
  m_peers.emplace_back(address, std::move(receiver));
}

void LoopbackNetwork::send(const SAL::Host& from, const SAL::Host& to, int kind, const aString& bytes) {
  Packet packet;
  packet.from = from;
  packet.to = to;
  packet.kind = kind;
  packet.bytes = bytes;
  SAL::MutexLock lock(m_lock);
  packet.time = m_clock ? m_clock() : 0;
  m_queue.push_back(packet);
  // Logged when queued, so the log also holds packets that deliverAll later drops.
  m_log.push_back(packet);
}

int LoopbackNetwork::deliverAll(int limit) {
  int delivered = 0;
  while (delivered < limit) {
    Packet packet;
    SIPTransportLoopback* target = nullptr;
    // Keeps the transport alive through the unlocked receive call below, since m_transports holds
    // only raw pointers.
    SAL::SmartPtr<SIPTransport> keep;
    Receiver receiver;
    {
      // The lock covers only the choice of the receiver. It is released before delivery because
      // handling a packet may send an answer, and send takes the same lock.
      SAL::MutexLock lock(m_lock);
      if (m_queue.empty()) break;
      packet = m_queue.front();
      m_queue.pop_front();
      for (auto& entry : m_transports) {
        // The kind must match as well, so a UDP and a TCP transport can share one address. Peers
        // are tried only when no transport matches, and whatever the packet's kind.
        if (entry.first == packet.to && entry.second->getTransportType() == packet.kind) {
          target = entry.second;
          keep = target;
          break;
        }
      }
      if (!target) {
        for (auto& entry : m_peers) {
          if (entry.first == packet.to) {
            receiver = entry.second;
            break;
          }
        }
      }
      if (!target && !receiver) ++m_dropped;
    }
    // Dropped packets count too: with limit 10, ten packets leave the queue even if three of them
    // had no receiver.
    ++delivered;
    if (target) target->receive(packet);
    else if (receiver) receiver(packet);
  }
  return delivered;
}

std::vector<LoopbackNetwork::Packet> LoopbackNetwork::getLog() {
  SAL::MutexLock lock(m_lock);
  return m_log;
}

void LoopbackNetwork::clearLog() {
  SAL::MutexLock lock(m_lock);
  m_log.clear();
}

int LoopbackNetwork::getPendingCount() {
  SAL::MutexLock lock(m_lock);
  return int(m_queue.size());
}

SIPTransportLoopback::SIPTransportLoopback(LoopbackNetwork* network, int kind, const SAL::Host& hostAddress)
    : SIPTransportImpl(nullptr, nullptr), m_network(network), m_kind(kind), m_hostAddress(hostAddress) {}

SIPTransportLoopback::~SIPTransportLoopback() = default;

SAL::Host SIPTransportLoopback::getLocal(const SAL::Host& remote) {
  (void)remote;
  return m_local;
}

bool SIPTransportLoopback::initialize(const SAL::Host& address) {
  SAL::Host local(address);
  // Only the host part is replaced: an empty address with port 5070 becomes m_hostAddress with
  // port 5070.
  if (local.isEmpty()) {
    local = m_hostAddress;
    local.setPort(address.getPort());
  }
  if (!setLocal(local)) return false;
  m_ready = true;
  m_network->attach(m_local, this);
  return true;
}

void SIPTransportLoopback::close() {
  m_ready = false;
  m_network->detach(this);
}

void SIPTransportLoopback::shutdown() {
  close();
  SIPTransportImpl::shutdown();
}

void SIPTransportLoopback::connectToProxy(const SAL::Host& proxy) {
  // Naming the same proxy again does not repeat the connected notice.
  if (proxy == m_proxy) return;
  m_proxy = proxy;
  SAL::SmartPtr<TransportListener> listener = getListener();
  if (listener) listener->onTransportConnected(this, proxy, m_local);
}

bool SIPTransportLoopback::prepareMessage(MessagePtr& message, int flags) {
  static const char* const kNames[] = {nullptr, "tcp", "tls"};
  prepareRegister(message);
  return updateMessage(message, flags, kNames[m_kind]);
}

bool SIPTransportLoopback::sendMessage(const MessagePtr& message) {
  if (m_failSends) return false;
  SipEndpoint destination = message->getDestinationAddress();
  const SAL::Host to = destination.getResolvedAddress();
  if (!to.isComplete()) {
    SAL_LOG_WARN(getLoopbackLog, "Message does not have a valid destination endpoint");
    return m_kind == 0;  // as over UDP: reported as sent
  }
  aString text;
  message->toString(text);
  // The network copies the text into its packet, so this has to come before the text is moved into
  // the message.
  m_network->send(m_local, to, m_kind, text);
  // The text written, for a transaction that answers retransmissions with it.
  message->keepSentText(std::move(text));
  return true;
}

void SIPTransportLoopback::receive(const LoopbackNetwork::Packet& packet) {
  MessagePtr message(packet.bytes.c_str(), packet.bytes.getLength());
  if (!message) {
    SAL_LOG_WARN(getLoopbackLog, "Failed to parse %d bytes", packet.bytes.getLength());
    return;
  }
  message->setSourceAddress(packet.from, m_kind);
  dispatchReceivedMessage(message);
}

}  // namespace SIP
