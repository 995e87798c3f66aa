#pragma once
// The log appender that sends each line as one UDP datagram to a collector
// (e.g. a log viewer on the developer's machine). Opening it sends "RESET\n"
// so the collector can start a fresh view.
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Log/Appender.h"
#include "SAL/OS/Host.h"
#include "SAL/OS/Mutex.h"

namespace SAL {

class UDPSocket;

class SocketAppender : public Appender {
 public:
  // Name "SocketAppender"; its level key is "SocketAppender.loglevel".
  SocketAppender();
  ~SocketAppender() override;

  // Closes the socket, stores the destination, (re)creates the UDP socket
  // ("udp.ttl" applies when 1 or more) and sends "RESET\n". False when no
  // socket can be made.
  bool open(const Host& destination);
  void close();
  bool isOpen() const;
  Host getDestination() const;

  // One datagram with the event's text, when the socket is open.
  void doAppend(LoggingEvent* event) override;
  // One datagram to the destination, when the socket is open.
  void send(const char* text, int length);

 private:
  mutable Mutex m_lock;
  SmartPtr<UDPSocket> m_socket SAL_GUARDED_BY(m_lock);
  Host m_destination SAL_GUARDED_BY(m_lock);
};

// A new socket appender (not yet open), or null.
SmartPtr<Appender> createSocketAppender();

}  // namespace SAL
