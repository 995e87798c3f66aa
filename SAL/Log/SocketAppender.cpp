/*
 * Writes log events as UDP datagrams. An event enters through doAppend, which filters by level and
 * hands the text to send; open must have succeeded before, or send drops the text. One mutex
 * covers the socket and the destination, and a per-thread flag keeps text logged during sending
 * from being sent in turn.
 */
#include "SAL/Log/SocketAppender.h"

#include <new>

#include "SAL/OS/Socket.h"

namespace SAL {

namespace {
// Sending can itself log (a failed send reports, and the report is logged):
// that line must not come back into the appender on the same thread.
thread_local bool t_sending = false;

// Guards may nest on one thread; only the outermost found the flag clear, so only that one clears
// it again.
struct SendingGuard {
  bool entered;
  SendingGuard() : entered(!t_sending) { t_sending = true; }
  ~SendingGuard() {
    if (entered) t_sending = false;
  }
};
}  // namespace

SocketAppender::SocketAppender() : Appender("SocketAppender") {}

SocketAppender::~SocketAppender() { close(); }

bool SocketAppender::open(const Host& destination) {
  SendingGuard guard;
  MutexLock lock(m_lock);
  if (m_socket) m_socket->close();
  m_destination = destination;
  if (!m_socket) {
    UDPSocket* socket = new (std::nothrow) UDPSocket(destination.getType(), false);
    if (!socket) return false;
    m_socket.attach(socket);
  }
  // The log traffic stays out of the packet-capture trace.
  m_socket->setFlags(Socket::TRACE_NEVER);
  if (!m_socket->create(destination.getType(), Socket::TRACE_NEVER) || !m_socket->isValid()) {
    m_socket->close();
    return false;
  }
  static const char kReset[] = "RESET\n";
  // sizeof counts the terminating zero, so 7 - 1 = 6 bytes go out.
  m_socket->sendTo(m_destination, kReset, int(sizeof kReset - 1));
  return true;
}

void SocketAppender::close() {
  MutexLock lock(m_lock);
  if (m_socket) m_socket->close();
}

bool SocketAppender::isOpen() const {
  MutexLock lock(m_lock);
  return m_socket && m_socket->isValid();
}

Host SocketAppender::getDestination() const {
  MutexLock lock(m_lock);
  return m_destination;
}

void SocketAppender::send(const char* text, int length) {
  if (!text || length <= 0) return;
  SendingGuard guard;
  // Tested before the mutex is taken, because a nested call comes from a thread that may already
  // hold it.
  if (!guard.entered) return;
  MutexLock lock(m_lock);
  if (m_socket && m_socket->isValid()) m_socket->sendTo(m_destination, text, length);
}

void SocketAppender::doAppend(LoggingEvent* event) {
  if (!event || event->getLevel() > getLevel()) return;
  send(event->getText(), event->getLength());
}

SmartPtr<Appender> createSocketAppender() {
  SmartPtr<Appender> result;
  if (SocketAppender* appender = new (std::nothrow) SocketAppender) result.attach(appender);
  return result;
}

}  // namespace SAL
