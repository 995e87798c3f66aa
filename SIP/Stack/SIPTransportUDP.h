#pragma once
// SIP over one UDP socket per stack: binds the stack's port, optionally
// connects to the outbound proxy, reads datagrams on the socket-queue thread
// and sends each message as one datagram.
#include <atomic>
#include <cstdint>
#include <vector>

#include "SAL/OS/Mutex.h"
#include "SAL/OS/Socket.h"
#include "SAL/OS/SocketQueue.h"
#include "SIP/Stack/SIPTransport.h"

namespace SIP {

class SIPTransportUDP : public SIPTransportImpl, public SAL::SocketHandler {
 public:
  SIPTransportUDP(SAL::AbstractSocketQueue* queue, SipKeepAlive* keepAlive, SigCompManager* sigComp, uint32_t flags,
                  SAL::SocketTraceFile* trace);
  ~SIPTransportUDP() override;

  int getTransportType() const override { return 0; }
  const char* getTransportName() const override { return "UDP"; }
  SAL::Host getLocal(const SAL::Host& remote) override;
  bool initialize(const SAL::Host& address) override { return setLocal(address); }
  bool isReady() override;
  bool isConnected() override;
  void shutdown() override;
  void close() override;
  void disconnect(const Uri& endpoint) override;
  void disconnectAll() override;
  void reconnect(const Uri& endpoint) override;
  void connectToProxy(const SAL::Host& proxy) override;
  void rebind() override;
  bool prepareMessage(MessagePtr& message, int flags) override;
  bool setLocal(const SAL::Host& address) override;
  bool sendMessage(const MessagePtr& message) override;

  virtual void registerSocket();
  virtual void unregisterSocket();
  virtual bool isConnectMode();
  // The flags word given at construction (kept, not interpreted).
  uint32_t getFlags() const { return m_flags; }

  // Socket events on the socket-queue thread: 1 read, 3 close.
  void onMessage(SAL::SocketMessage& message) override;
  // Parses one datagram and dispatches it (the receive loop's body; also the
  // entry of the fuzzing target). False when the datagram was unusable.
  bool handleDatagram(const SAL::Host& sender, const char* bytes, int length);

 private:
  void logPacket(bool sent, bool ok, const SAL::Host& remote, const MessagePtr& message, const char* bytes,
                 int length);
  bool remoteSet() const;
  // The local address the system's routes give towards remote, kept per
  // destination address for a while (kRouteLifetimeMs) and forgotten when the
  // socket is bound again or the stack updates its local address.
  SAL::Host routeTowards(const SAL::Host& remote);
  void forgetRoutes();

  struct Route {
    SAL::Host remote;
    SAL::Host local;
    int64_t expires = 0;        // monotonic ms
    uint32_t generation = 0;    // SIPTransportImpl::routeGeneration() when found
  };
  SAL::Mutex m_routeLock;
  std::vector<Route> m_routes SAL_GUARDED_BY(m_routeLock);

  SAL::SmartPtr<SAL::AbstractSocketQueue> m_socketQueue;
  // Numbers of the logged packets; senders log from several threads.
  std::atomic<uint32_t> m_inCount{0};
  std::atomic<uint32_t> m_outCount{0};
  SAL::SmartPtr<SAL::UDPSocket> m_socket;
  // The proxy, set by a (re-)registration on its thread while senders read it.
  mutable SAL::Mutex m_remoteLock;
  SAL::Host m_remote SAL_GUARDED_BY(m_remoteLock);
  SAL::Host remote() const {
    SAL::MutexLock lock(m_remoteLock);
    return m_remote;
  }
  uint16_t m_listeningPort = 0;
  uint32_t m_flags;
  bool m_logMessages;
  static constexpr int kDatagramsPerEvent = 32;
  // The arrival time of the datagram being handled (socket-queue thread), 0 when unknown.
  int64_t m_arrivalMs = 0;
  char m_buffer[32768];
};

}  // namespace SIP
