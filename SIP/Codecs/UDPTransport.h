#pragma once
// A UDP media socket bound to a local port with the way its datagrams are
// received: on a listener thread of its own, through a socket queue, or by
// the owner (no receive inside the transport). UdpTransport<T> parses
// datagrams into packets of type T (the RTP or the RTCP packet) and hands
// them to a packet handler; StunUdpTransport<T> first tries each datagram as
// a STUN message and answers STUN on the media port.
//
// Invariant checks here stop the program (programming errors only; no
// received datagram can reach them).
#include <atomic>
#include <cstdint>

#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/OS/Host.h"
#include "SAL/OS/Mutex.h"
#include "SAL/OS/Socket.h"
#include "SAL/OS/SocketQueue.h"
#include "SAL/OS/Thread.h"
#include "SAL/OS/Time.h"
#include "SIP/Codecs/STUNTransport.h"

namespace SIP {

// Stops the program when cond is false, in every build.
#define SIP_MEDIA_INVARIANT(cond) ::SIP::mediaInvariant((cond), #cond, __FILE__, __LINE__)
void mediaInvariant(bool ok, const char* text, const char* file, int line);

enum UdpTransportType : int {
  UDPTransportThreaded = 0,  // a listener thread of the transport reads
  UDPTransportSQM = 1,       // the socket queue's thread reads
  UDPTransportNone = 2,      // the owner reads (readPacket)
};

class UdpTransportBase : public SAL::SocketHandler {
 public:
  enum : int { kReceiveBufferSize = 4096 };

  struct Statistics {
    uint32_t datagramsSent = 0;
    uint32_t datagramsReceived = 0;
    uint32_t bytesSent = 0;
    uint32_t bytesReceived = 0;
    uint64_t lastSendMs = 0;
  };

  UdpTransportBase(SAL::Host::Type addressFamily, UdpTransportType transportType, uint32_t captureFlags);
  ~UdpTransportBase() override;

  // Socket-queue thread: read events drain the socket.
  void onMessage(SAL::SocketMessage& message) override;
  bool onSocketEvent(SAL::Socket* socket, uint32_t event);

  virtual void close();
  // Binds a port: a given port once, else up to `retries` random ones
  // (even or odd as asked). Starts the receive mode.
  virtual bool init(int retries, bool even, bool odd, uint16_t port);
  virtual bool send(const SAL::Host& to, const void* data, int length);
  virtual void traceDatagram(int direction, const void* data, int length);
  // One datagram into buffer (cut to the buffer); false when none was read.
  virtual bool receive(uint8_t* buffer, int& length, SAL::Host& source);
  virtual const char* getTypeName() const { return nullptr; }
  virtual void setSQM(SAL::AbstractSocketQueue* queue);
  virtual void closeThread();
  virtual bool handleDatagram(const uint8_t* data, int length, const SAL::Host& source);
  virtual bool sendTo(const SAL::Host& to, const void* data, int length);
  // The STUN side of this transport, when it has one.
  virtual STUNTransport* getStunTransport() { return nullptr; }

  bool setLocal(const SAL::Host& endpoint);
  Statistics getStatistics();
  void resetStatistics();
  SAL::Host getLocal();
  SAL::Host getRemote();
  void setRemote(const SAL::Host& remote);
  bool isOpen();
  SAL::SmartPtr<SAL::UDPSocket> getSocket();
  UdpTransportType getTransportType() const { return m_nTransportType; }
  uint64_t getLastSendMs();

 protected:
  void startThread();
  static uint32_t listenerEntry(void* self);
  void listen();
  void countReceived() { m_datagramsReceived.fetch_add(1, std::memory_order_relaxed); }
  void logUnparsed(int length, const SAL::Host& source);

  std::atomic<uint32_t> m_datagramsSent{0};
  std::atomic<uint32_t> m_datagramsReceived{0};
  std::atomic<uint32_t> m_bytesSent{0};
  std::atomic<uint32_t> m_bytesReceived{0};
  std::atomic<uint64_t> m_lastSendMs{0};
  SAL::SmartPtr<SAL::Thread> m_pThread;
  SAL::Mutex m_lock;  // guards m_local, m_remote, m_socket, m_queue, m_pThread
  SAL::Host m_local;
  SAL::Host m_remote;
  SAL::SmartPtr<SAL::UDPSocket> m_socket;
  UdpTransportType m_nTransportType;
  SAL::SmartPtr<SAL::AbstractSocketQueue> m_queue;
  uint32_t m_captureFlags;
  std::atomic<bool> m_closing{false};
};

// The handler of parsed packets (the RTP/RTCP transport).
template <class T>
class UdpPacketHandler : public virtual SAL::RefCounter {
 public:
  virtual void onPacket(T& packet) = 0;
  // 2 = the handler filled the packet, take it as parsed; 1 = parse
  // normally; 0 = parse normally and report a datagram that does not parse.
  virtual int preParse(const uint8_t* data, int length, const SAL::Host& source, T& packet) = 0;
};

// The simpler listener interface.
template <class T>
class UdpPacketListener : public virtual SAL::RefCounter {
 public:
  virtual void onPacket(T& packet, void* context) = 0;
};

template <class T>
class UdpTransport : public UdpTransportBase {
 public:
  UdpTransport(SAL::Host::Type family, UdpTransportType type, uint32_t captureFlags)
      : UdpTransportBase(family, type, captureFlags) {}

  void close() override {
    {
      SAL::MutexLock lock(m_handlerLock);
      m_handler.clear();
      m_listener.clear();
    }
    UdpTransportBase::close();
  }
  const char* getTypeName() const override { return T::getTypeName(); }

  // Serialises and sends; 0 when the socket is not open.
  bool sendPacket(const SAL::Host& to, const T& packet) {
    if (!isOpen()) return false;
    aString out;
    packet.serialize(out);
    return send(to, out.c_str(), out.getLength());
  }
  // To the default remote, when one is set.
  bool sendToRemote(const T& packet) {
    const SAL::Host remote = getRemote();
    if (remote.getType() == SAL::Host::Unknown || remote.getPort() == 0 || remote.isEmpty()) return false;
    return sendPacket(remote, packet);
  }
  // One datagram from the socket (owner-read mode).
  bool readPacket(T& packet, SAL::Host& source) {
    uint8_t buffer[kReceiveBufferSize + 1];
    int length = kReceiveBufferSize;
    if (!receive(buffer, length, source)) return false;
    if (length < kReceiveBufferSize) buffer[length] = 0;
    return parseDatagram(packet, buffer, length, source);
  }
  void setPacketListener(UdpPacketListener<T>* listener) {
    SAL::MutexLock lock(m_handlerLock);
    if (!listener) {
      m_handler.clear();
      m_listener.clear();
    } else {
      m_listener = listener;
    }
  }
  void setPacketHandler(UdpPacketHandler<T>* handler) {
    SAL::MutexLock lock(m_handlerLock);
    if (!handler) {
      m_handler.clear();
      m_listener.clear();
    } else {
      m_handler = handler;
    }
  }
  void deliverPacket(T& packet) {
    SAL::SmartPtr<UdpPacketHandler<T>> handler;
    SAL::SmartPtr<UdpPacketListener<T>> listener;
    {
      SAL::MutexLock lock(m_handlerLock);
      handler = m_handler;
      listener = m_listener;
    }
    if (handler)
      handler->onPacket(packet);
    else if (listener)
      listener->onPacket(packet, nullptr);
  }
  virtual int onUnparsedDatagram(const uint8_t*, int, const SAL::Host&, T&) { return 1; }

  bool handleDatagram(const uint8_t* data, int length, const SAL::Host& source) override {
    T packet;
    const bool ok = parseDatagram(packet, data, length, source);
    if (ok) deliverPacket(packet);
    return ok;
  }

  virtual bool parseDatagram(T& packet, const uint8_t* data, int length, const SAL::Host& source) {
    const uint64_t now = uint64_t(SAL::Time::currentTimeMs());
    SAL::SmartPtr<UdpPacketHandler<T>> handler;
    {
      SAL::MutexLock lock(m_handlerLock);
      handler = m_handler;
    }
    int r = 1;
    if (handler) r = handler->preParse(data, length, source, packet);
    if (r != 2 && !packet.parse(data, length)) {
      if (!handler) r = onUnparsedDatagram(data, length, source, packet);
      if (r == 0) {
        logUnparsed(length, source);
        return false;
      }
      if (r == 1) return false;
    }
    countReceived();
    packet.source = source;
    packet.arrivalMs = now;
    return true;
  }

 protected:
  SAL::Mutex m_handlerLock;  // guards m_handler and m_listener
  SAL::SmartPtr<UdpPacketHandler<T>> m_handler;
  SAL::SmartPtr<UdpPacketListener<T>> m_listener;
};

// The variant that also answers STUN on the media port.
template <class T>
class StunUdpTransport : public UdpTransport<T>, public STUNTransport {
 public:
  StunUdpTransport(SAL::Host::Type family, UdpTransportType type, uint32_t captureFlags)
      : UdpTransport<T>(family, type, captureFlags) {}

  STUNTransport* getStunTransport() override { return this; }
  bool isStunOpen() override { return this->isOpen(); }
  int sendStunRaw(const SAL::Host& to, const uint8_t* data, int length) override {
    return this->send(to, data, length) ? length : 0;
  }

  // STUN messages are answered or passed to the STUN handler (and give no
  // packet); everything else goes to the packet parser.
  bool parseDatagram(T& packet, const uint8_t* data, int length, const SAL::Host& source) override {
    STUNMessage message(isClassic());
    if (message.parse(data, length)) {
      message.source = source;
      message.arrivalMs = uint64_t(SAL::Time::currentTimeMs());
      onStunMessage(message);
      return false;
    }
    return UdpTransport<T>::parseDatagram(packet, data, length, source);
  }
  // Only parsed packets reach the packet handler; draining goes on after a
  // STUN datagram or one that does not parse.
  bool handleDatagram(const uint8_t* data, int length, const SAL::Host& source) override {
    T packet;
    if (parseDatagram(packet, data, length, source)) this->deliverPacket(packet);
    return true;
  }
};

}  // namespace SIP
