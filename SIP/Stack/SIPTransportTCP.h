#pragma once
// SIP over TCP or, with flags bit 0, over TLS: one connection per remote
// address, opened on demand; stream framing of SIP (SIP/Types/MessageFraming)
// and of SigComp (its stream delimiter); CRLF keep-alive answers; connection
// state to the transport listener.
#include <set>

#include "SAL/Containers/Map.h"
#include "SAL/OS/Socket.h"
#include "SAL/OS/TCPClient.h"
#include "SAL/OS/TCPServerTransport.h"
#include "SIP/Stack/SIPTransport.h"

namespace SIP {

typedef SAL::TCPClient SipTcpClient;

struct HostKeyTraits {
  static uint32_t hash(const SAL::Host& key) { return key.hash(); }
  static bool equal(const SAL::Host& a, const SAL::Host& b) { return a == b; }
};

class SIPTransportTCP : public SIPTransportImpl, public SAL::TCPServerTransportBase {
 public:
  SIPTransportTCP(SAL::AbstractSocketQueue* queue, SipKeepAlive* keepAlive, SigCompManager* sigComp, uint32_t flags,
                  SAL::SocketTraceFile* trace);
  ~SIPTransportTCP() override;

  int getTransportType() const override { return m_tls ? 2 : 1; }
  const char* getTransportName() const override { return m_tls ? "TLS" : "TCP"; }
  SAL::Host getLocal(const SAL::Host& remote) override;
  bool initialize(const SAL::Host& address) override;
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
  void setProxyFqdn(const Uri& proxy, const aString& name) override;
  bool setLocal(const SAL::Host& address) override;
  bool sendMessage(const MessagePtr& message) override;

  // Hooks of the server transport and the connections (socket-queue thread).
  void onClientAccepted(SAL::TCPClient* client, SAL::TCPSocket* socket, const SAL::Host& remote) override;
  void onClientConnected(SAL::TCPClient* client, SAL::TCPSocket* socket, const SAL::Host& remote) override;
  void onData(SAL::TCPClient* client, SAL::TCPSocket* socket, aString& buffer) override;
  void onClientClosed(SAL::TCPClient* client, SAL::TCPSocket* socket) override;
  void onClientSent(SAL::TCPClient* client, SAL::TCPSocket* socket) override;
  const char* getName() const override { return "SIPTransportTCP"; }

  int getConnectionCount();

 private:
  SAL::SmartPtr<SipTcpClient> makeClient(const SipEndpoint& endpoint);
  void dispatch(SAL::TCPClient* client, MessagePtr& message);
  // Ends a connection whose stream cannot be read on (the listener hears of it).
  void abort(SAL::TCPClient* client, aString& buffer);
  // A received "\r\n\r\n" ping wants a pong: the keep-alive's mechanism is
  // the server-initiated one (the edge proxy pings, we answer).
  bool answersPings() const;
  // The port of an address given without one: 5061 over TLS, 5060 over TCP.
  uint16_t defaultPort() const { return m_tls ? 5061 : 5060; }
  void logMessage(bool sent, SAL::TCPClient* client, const MessagePtr& message, const char* bytes, int length);

  uint32_t m_inCount = 0;
  uint32_t m_outCount = 0;
  bool m_tls;
  uint32_t m_flags;
  SAL::Mutex m_hostLock;  // guards m_HostSockets, m_proxy, m_sslHostNames and m_sigCompStreams
  SAL::Map<SAL::Host, SAL::SmartPtr<SipTcpClient>, HostKeyTraits> m_HostSockets{17};
  // The connections we have written SigComp messages on: their keep-alive
  // pings go inside SigComp messages too (RFC 5626 section 4.4.1), as
  // nothing else may come between the records (RFC 5049 section 5).
  std::set<const SAL::TCPClient*> m_sigCompStreams;
  SAL::SmartPtr<SAL::AbstractSocketQueue> m_socketQueue;
  SAL::Map<SAL::Host, aString, HostKeyTraits> m_sslHostNames{17};
  SAL::Host m_proxy;
  SAL::SmartPtr<SAL::SocketTraceFile> m_pcap;  // held: the owner of the trace may let go of it first
  bool m_listen = true;
  bool m_logMessages;
};

}  // namespace SIP
