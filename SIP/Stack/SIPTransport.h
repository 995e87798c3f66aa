#pragma once
// The transport layer of the SIP stack: the abstract SIP transport with the
// three call-back interfaces through which it talks to the rest of the stack,
// and SIP::SIPTransportImpl, the base that the UDP, TCP/TLS and loopback
// transports share (handler dispatch, platform hook, and the rewriting of
// Via, Contact and media-security headers on the way out).
#include <cstdint>
#include <mutex>
#include <vector>

#include "SAL/Containers/List.h"
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SAL/OS/Host.h"
#include "SAL/OS/Mutex.h"
#include "SIP/Stack/SigComp/SigCompManager.h"
#include "SIP/Types/SipMessage.h"
#include "SIP/Types/TransportUri.h"

namespace SIP {

// The next-hop and source endpoints of a message.
using SipEndpoint = TransportUri;

// 0 UDP, 1 TCP, 2 TLS; -1 where an operation takes a kind means the default.
enum TransportKind : int { TRANSPORT_DEFAULT = -1, TRANSPORT_UDP = 0, TRANSPORT_TCP = 1, TRANSPORT_TLS = 2 };

// "default" for -1, "UDP" 0, "TCP" 1, "TLS" 2, "unknown" otherwise.
const char* transportKindName(int kind);

class SIPTransport;
class SipKeepAlive;      // SipKeepAlive.h

// Connection state of the transports. Called on the socket-queue thread.
class TransportListener : public virtual RefCounter {
 public:
  ~TransportListener() override = default;
  // A received message that no handler claimed; the receiver owns the handle.
  virtual void onUnhandledMessage(MessagePtr message) = 0;
  // A stream connection closed.
  virtual void onDisconnected(SIPTransport* transport, const SAL::Host& remote) = 0;
  // The transport reached the proxy.
  virtual void onTransportConnected(SIPTransport* transport, const SAL::Host& remote, const SAL::Host& local) = 0;
  // A TLS connection closed with error 1 to 4 (1, 4 untrusted; 2 not yet valid; 3 expired).
  virtual void onSslError(const SAL::Host& remote, int error) = 0;
};

// Receiver of parsed messages. Called on the socket-queue thread.
class SIPTransportHandler : public virtual RefCounter {
 public:
  ~SIPTransportHandler() override = default;
  // True when the handler took the message; the second argument is always null.
  virtual bool onMessage(MessagePtr& message, SIPTransport* transport) = 0;
};

// Lets the platform bring the network path up before traffic starts. Called
// on the sending thread.
class TransportPlatformHandler : public virtual RefCounter {
 public:
  ~TransportPlatformHandler() override = default;
  virtual void onBeforeSendMessage(const MessagePtr& message) = 0;
};

class SIPTransport : public virtual RefCounter {
 public:
  ~SIPTransport() override = default;
  virtual int getTransportType() const = 0;
  virtual const char* getTransportName() const = 0;
  virtual const char* getProtocolName() const = 0;
  // The local address (with port) to put in Via and Contact towards remote.
  virtual SAL::Host getLocal(const SAL::Host& remote) = 0;
  virtual uint16_t getLocalPort() const = 0;
  virtual bool initialize(const SAL::Host& address) = 0;
  virtual bool isReady() = 0;
  virtual bool isConnected() = 0;
  virtual void shutdown() = 0;
  virtual void close() = 0;
  virtual bool send(const MessagePtr& message) = 0;
  virtual void addHandler(SIPTransportHandler* handler) = 0;
  virtual void removeHandler(SIPTransportHandler* handler) = 0;
  virtual void setListener(TransportListener* listener) = 0;
  virtual void disconnect(const Uri& endpoint) = 0;
  virtual void disconnectAll() = 0;
  virtual void reconnect(const Uri& endpoint) = 0;
  virtual void connectToProxy(const SAL::Host& proxy) = 0;
  virtual void rebind() = 0;
  // Flags: any bit of 0xF0 rewrites the Contact, any bit of 0x0F the top Via.
  virtual bool prepareMessage(MessagePtr& message, int flags) = 0;
  // The host name a TLS peer is verified against (does nothing by default).
  virtual void setProxyFqdn(const Uri& proxy, const aString& name) {
    (void)proxy;
    (void)name;
  }
  virtual void setTransportPlatformHandler(TransportPlatformHandler* handler) = 0;
  // Hooks called, beside the platform handler, before each message that
  // send() passes on, on the sending thread; a hook added again is still
  // called once per message. Transports without send() of their own ignore them.
  virtual void addBeforeSendListener(TransportPlatformHandler* listener) { (void)listener; }
  virtual void removeBeforeSendListener(TransportPlatformHandler* listener) { (void)listener; }
  virtual bool setLocal(const SAL::Host& address) = 0;
  virtual bool updateMessage(MessagePtr& message, int flags, const char* transportName) = 0;
  virtual bool sendMessage(const MessagePtr& message) = 0;
  virtual bool dispatchReceivedMessage(MessagePtr& message) = 0;
};

class SIPTransportImpl : public SIPTransport {
 public:
  SIPTransportImpl(SipKeepAlive* keepAlive, SigCompManager* sigComp);
  ~SIPTransportImpl() override;

  const char* getProtocolName() const override { return "sip"; }
  uint16_t getLocalPort() const override;
  void shutdown() override;
  bool send(const MessagePtr& message) override;
  void addHandler(SIPTransportHandler* handler) override;
  void removeHandler(SIPTransportHandler* handler) override;
  void setListener(TransportListener* listener) override;
  void setTransportPlatformHandler(TransportPlatformHandler* handler) override;
  void addBeforeSendListener(TransportPlatformHandler* listener) override;
  void removeBeforeSendListener(TransportPlatformHandler* listener) override;
  bool setLocal(const SAL::Host& address) override;
  bool updateMessage(MessagePtr& message, int flags, const char* transportName) override;
  bool dispatchReceivedMessage(MessagePtr& message) override;

  SAL::SmartPtr<TransportListener> getListener();
  int getHandlerCount();
  // Transports made by a factory get the stack's keep-alive here.
  void setKeepAlive(SipKeepAlive* keepAlive);
  // Routes a transport keeps (local address per destination) are found again
  // after a network change: the stack calls routesChanged when it updates its
  // local address, and a route found under an older generation is stale.
  static void routesChanged();
  static uint32_t routeGeneration();

 protected:
  SAL::Mutex m_lock;  // guards m_handlers and the copying of m_listener
  SAL::Host m_local;
  SAL::List<SAL::SmartPtr<SIPTransportHandler>> m_handlers;
  SAL::SmartPtr<TransportListener> m_listener;
  // The bytes to send for the message: compressed into `compressed` for its
  // compartment while "Sip.SigComp" is 1 and the message names one (quoted
  // and delimited when stream is set), else its text, written into `text`.
  // Answers where the bytes are and sets `size` to their count.
  const char* encodeMessage(const Message& message, bool stream, std::vector<uint8_t>& compressed, aString& text,
                            int& size);
  // SigComp may be used: a manager is present and "Sip.SigComp" is 1.
  bool sigCompEnabled() const;
  // The keep-alive marks a REGISTER before the transport rewrites it.
  void prepareRegister(MessagePtr& message);
  // Decompresses one SigComp message (unquoted) into a parsed message; null
  // (logged) when that fails.
  MessagePtr decompressMessage(const uint8_t* bytes, size_t count);

  SAL::SmartPtr<SigCompManager> m_sigComp;  // null unless "Sip.SigComp" was 1 when the stack was made
  // The keep-alive (null unless "SIP.KeepAlive"); set before the transport sends.
  SAL::SmartPtr<SipKeepAlive> m_keepAlive;
  SAL::SmartPtr<TransportPlatformHandler> m_platformHandler;
  std::vector<SAL::SmartPtr<TransportPlatformHandler>> m_beforeSend SAL_GUARDED_BY(m_lock);  // no duplicates
  // The media-security settings, read once on the first message sent (two
  // threads may send it at once).
  std::once_flag m_srtpSettingsRead;
  bool m_addSrtpHeaders = false;
  bool m_srtpSecAgree = false;
  bool m_srtpAll = false;
  bool m_srtpInvite = false;
  bool m_srtpRegister = false;
};

}  // namespace SIP
