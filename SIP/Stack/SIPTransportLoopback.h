#pragma once
// A transport over an in-process network, for deterministic stack tests and
// benchmarks: messages are written as text into the network's queue and
// parsed again on delivery, so every byte passes the real parser. Nothing
// moves until the owner calls LoopbackNetwork::deliverAll (on its own
// thread), which makes schedules exact on a virtual clock.
#include <deque>
#include <functional>
#include <vector>

#include "SAL/OS/Host.h"
#include "SAL/OS/Mutex.h"
#include "SIP/Stack/SIPTransport.h"

namespace SIP {

class SIPTransportLoopback;

class LoopbackNetwork : public virtual RefCounter {
 public:
  struct Packet {
    SAL::Host from;
    SAL::Host to;
    int kind = 0;        // transport kind of the sender
    aString bytes;
    int64_t time = 0;    // clock value when it was sent
  };
  // A test peer: receives every packet sent to its address.
  typedef std::function<void(const Packet&)> Receiver;

  LoopbackNetwork() = default;
  // The clock packets are stamped with (0 when not set).
  void setClock(std::function<int64_t()> clock) { m_clock = std::move(clock); }
  void attach(const SAL::Host& address, SIPTransportLoopback* transport);
  void detach(SIPTransportLoopback* transport);
  void attachPeer(const SAL::Host& address, Receiver receiver);
  // Queues a packet (also one a test peer sends).
  void send(const SAL::Host& from, const SAL::Host& to, int kind, const aString& bytes);
  // Delivers queued packets (also those queued while delivering) until the
  // queue is empty or `limit` packets went; the number delivered.
  int deliverAll(int limit = 100000);
  // Every packet ever sent, in order.
  std::vector<Packet> getLog();
  void clearLog();
  int getPendingCount();
  // Packets to an address nobody listens on are dropped (counted).
  int getDroppedCount() const { return m_dropped; }

 private:
  SAL::Mutex m_lock;  // guards every member below
  std::vector<std::pair<SAL::Host, SIPTransportLoopback*>> m_transports;
  std::vector<std::pair<SAL::Host, Receiver>> m_peers;
  std::deque<Packet> m_queue;
  std::vector<Packet> m_log;
  std::function<int64_t()> m_clock;
  int m_dropped = 0;
};

class SIPTransportLoopback : public SIPTransportImpl {
 public:
  // kind: 0 UDP, 1 TCP, 2 TLS. Local addresses are whatever initialize gives,
  // with an unspecified address replaced by `hostAddress`.
  SIPTransportLoopback(LoopbackNetwork* network, int kind, const SAL::Host& hostAddress);
  ~SIPTransportLoopback() override;

  int getTransportType() const override { return m_kind; }
  const char* getTransportName() const override { return transportKindName(m_kind); }
  SAL::Host getLocal(const SAL::Host& remote) override;
  bool initialize(const SAL::Host& address) override;
  bool isReady() override { return m_ready; }
  bool isConnected() override { return m_ready && m_proxy.isValid(); }
  void shutdown() override;
  void close() override;
  void disconnect(const Uri& endpoint) override { (void)endpoint; }
  void disconnectAll() override {}
  void reconnect(const Uri& endpoint) override { (void)endpoint; }
  void connectToProxy(const SAL::Host& proxy) override;
  void rebind() override {}
  bool prepareMessage(MessagePtr& message, int flags) override;
  bool sendMessage(const MessagePtr& message) override;

  // Makes the next sends fail (true) or succeed again.
  void setFailSends(bool fail) { m_failSends = fail; }
  // Delivery from the network (the owner's thread).
  void receive(const LoopbackNetwork::Packet& packet);

 private:
  SAL::SmartPtr<LoopbackNetwork> m_network;
  int m_kind;
  SAL::Host m_hostAddress;
  SAL::Host m_proxy;
  bool m_ready = false;
  bool m_failSends = false;
};

}  // namespace SIP
