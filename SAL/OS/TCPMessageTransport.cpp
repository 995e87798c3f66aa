// The socket handler of the message transports (the template itself lives
// in the header).
#include "SAL/OS/TCPMessageTransport.h"

namespace SAL {

TransportSocketHandler::TransportSocketHandler(TCPMessageTransportEvents* transport, bool listening)
    : SocketHandler("MSRP"), m_transport(transport), m_listening(listening) {}

TransportSocketHandler::~TransportSocketHandler() = default;

void TransportSocketHandler::onMessage(SocketMessage& message) {
  SmartPtr<TCPMessageTransportEvents> transport;
  {
    MutexLock lock(m_lock);
    transport = m_transport;
  }
  if (!transport) return;
  if (m_listening)
    transport->onListenEvent(message);
  else
    transport->onMessageConnected(message);
}

void TransportSocketHandler::clearTransport() {
  SmartPtr<TCPMessageTransportEvents> former;
  MutexLock lock(m_lock);
  former.swap(m_transport);
  lock.unlock();
}

}  // namespace SAL
