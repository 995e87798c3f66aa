#pragma once
// SAL::TCPMessageTransport<Message, SocketType>: framed text messages over
// one stream connection, plain TCP (SAL::TCPSocket) or TLS (SAL::SSLSocket).
// One transport holds at most one listening socket and one data socket: it
// waits for a single incoming connection or connects out to one peer, cuts
// the incoming bytes into messages, queues what the socket does not take at
// once, and reports everything to one listener. The MSRP session transport
// owns one per MSRP connection and is its only listener.
//
// The message type gives the framing:
//   static int Message::getNextMessagePos(const char* data, int length, bool* corrupt)
//     -> length of the first complete message, 0 while incomplete, -2 for a
//        stream that can never be framed; *corrupt set for bytes that can
//        never become a message (reported like -2);
//   bool Message::parse(const char* data, int length);
//   void Message::toString(aString& out) const.
//
// Bounds: the read buffer never grows beyond setMaxBufferedBytes (4 MiB by
// default) without a complete message; reaching it, a -2 from the split or
// bytes that can never be framed report a corrupt stream, after which the
// buffer is emptied and every further byte read is dropped (reported again
// on each read) until the owner closes the transport.
//
// Writing: bytes the socket does not take wait in the write buffer, and write
// events are asked for only while bytes wait (for TLS also while the TLS
// socket holds encrypted bytes). A write event that finds the socket taking
// the waiting bytes (or nothing waiting) reports onWritable, so a sender of
// many messages keeps sending while send() answers a positive count and
// waits for onWritable once it answers -2.
//
// A TLS transport that accepts connections presents the certificate given to
// setLocalCertificate.
//
// Threads: socket events and the listener's calls run on the socket-queue
// thread; send, connect, listen and close may be called from any thread. The
// transport's state is guarded by its own locks, which are never held while
// the listener is called, so a listener may send, close and release the
// transport from inside a callback. Log channel "sal.tcpmessagetransport".
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#include <errno.h>
#include <sys/socket.h>

#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SAL/Log/Assert.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/OS/Certificate.h"
#include "SAL/OS/Host.h"
#include "SAL/OS/Mutex.h"
#include "SAL/OS/Socket.h"
#include "SAL/OS/SocketQueue.h"
#include "SAL/OS/TLSSocket.h"
#include "SAL/OS/ThreadSafety.h"

namespace SAL {

// The listener of a transport; every call arrives on the socket-queue thread.
template <class Message>
class TCPMessageTransportListener : public virtual RefCounter {
 public:
  ~TCPMessageTransportListener() override = default;
  // A connection is up; incoming is true for an accepted one.
  virtual void onConnection(bool incoming, const Host& remote) = 0;
  // One complete, parsed message.
  virtual void onMessage(Message& message) = 0;
  // A read failed, a connect failed, or creating the data socket or starting
  // the connect failed in connect().
  virtual void onSocketError() = 0;
  // The incoming stream can never be framed (see the bounds above).
  virtual void onStreamCorrupt() = 0;
  // The peer closed the connection.
  virtual void onClose() = 0;
  // A write event was handled and the socket took the waiting bytes, or
  // nothing was waiting.
  virtual void onWritable() = 0;
};

// The socket events of a transport, as its socket handlers deliver them (on
// the socket-queue thread).
class TCPMessageTransportEvents : public virtual RefCounter {
 public:
  ~TCPMessageTransportEvents() override = default;
  virtual void onListenEvent(SocketMessage& message) = 0;
  virtual void onMessageConnected(SocketMessage& message) = 0;
};

// The event handler registered for one socket of a transport (name "MSRP").
// Its back-reference keeps the transport alive while it is registered;
// clearTransport breaks it, after which an event reaches no transport.
class TransportSocketHandler : public SocketHandler {
 public:
  TransportSocketHandler(TCPMessageTransportEvents* transport, bool listening);
  ~TransportSocketHandler() override;

  // Socket-queue thread.
  void onMessage(SocketMessage& message) override;
  void clearTransport();
  bool isListening() const { return m_listening; }

 private:
  Mutex m_lock;
  SmartPtr<TCPMessageTransportEvents> m_transport SAL_GUARDED_BY(m_lock);
  const bool m_listening;
};

namespace tcpmessagetransport {
SAL_LOG_CHANNEL(getLog, "sal.tcpmessagetransport")
}  // namespace tcpmessagetransport

// A log line of a transport that begins with its qualified function name.
#define SAL_TCPMT_LOG(level, format, ...)                                                                 \
  do {                                                                                                    \
    if (::SAL::tcpmessagetransport::getLog(level)) {                                                     \
      char tcpmtFn_[200];                                                                                 \
      ::SAL::logTimed(::SAL::tcpmessagetransport::getLog, level, format,                                 \
                      ::SAL::qualifiedFunctionName(__PRETTY_FUNCTION__, tcpmtFn_, sizeof tcpmtFn_)        \
                          __VA_OPT__(, ) __VA_ARGS__);                                                    \
    }                                                                                                     \
  } while (0)

template <class Message, class SocketType>
class TCPMessageTransport : public TCPMessageTransportEvents {
 public:
  typedef TCPMessageTransportListener<Message> Listener;
  static constexpr bool kSecure = std::is_base_of_v<SSLSocket, SocketType>;

  enum State : int32_t { STATE_CLOSED = 0, STATE_LISTENING = 1, STATE_CONNECTING = 2, STATE_CONNECTED = 3 };
  // The packet-trace traffic class of the sockets.
  static constexpr uint32_t kTraceClass = 2048;
  static constexpr int kReadSize = 16384;
  static constexpr int kDefaultMaxBufferedBytes = 4 * 1024 * 1024;
  static constexpr int kListenBacklog = 5;
  // How long the listening socket rests when a connection cannot be taken
  // for want of descriptors or memory (ms).
  static constexpr uint32_t kAcceptRestMs = 200;

  // A transport in state closed without listener. A null queue is the
  // process-wide default queue, a null trace the process-wide trace;
  // verifyMode is the TLS sockets' (SslVerifyMode) and unused for TCP.
  static SmartPtr<TCPMessageTransport> create(AbstractSocketQueue* queue, SocketTraceFile* trace,
                                              int verifyMode = SSL_VERIFY_FROM_CONFIG) {
    return adopt(new TCPMessageTransport(queue, trace, verifyMode));
  }

  ~TCPMessageTransport() override { close(); }

  void setListener(Listener* listener) {
    MutexLock lock(m_lock);
    m_listener = listener;
  }
  // Bytes the read buffer may hold without a complete message.
  void setMaxBufferedBytes(int bytes) {
    MutexLock lock(m_readLock);
    m_maxBuffered = bytes > kReadSize ? bytes : kReadSize;
  }
  // TLS: the certificate presented on accepted connections.
  void setLocalCertificate(const SelfSignedCert& certificate) {
    MutexLock lock(m_lock);
    m_localCertificate = certificate;
  }

  // Listens on the host (port 0: the system chooses); true when listening.
  bool listen(const Host& local) {
    close();
    SmartPtr<TransportSocketHandler> handler;
    {
      MutexLock lock(m_lock);
      m_state = STATE_LISTENING;
      Host bound = local;
      if (!m_listenSocket->create(local.getType(), kTraceClass)) return false;
      if (!m_listenSocket->bind(bound) || !m_listenSocket->listen(kListenBacklog)) {
        m_listenSocket->close();
        return false;
      }
      SAL_ASSERT_MSG(!m_listenHandler, "!m_listenHandler");
      m_localPort = bound.getPort();
      m_listenHandler = adopt(new TransportSocketHandler(this, true));
      handler = m_listenHandler;
    }
    m_queue->RegisterSocket(handler.get(), m_listenSocket.get(), false);
    return true;
  }

  // Starts connecting to the remote host; true when the connect was started
  // (or a connection was accepted already, which is kept).
  bool connect(const Host& remote) {
    {
      MutexLock lock(m_lock);
      if (m_dataSocket->isValid()) {
        SAL_TCPMT_LOG(LOG_INFO, "%s(): Already received a connection on listener");
        return true;
      }
    }
    close();
    bool failed = false;
    {
      MutexLock lock(m_lock);
      m_state = STATE_CONNECTING;
      resetStreamLocked();
      if (!m_dataSocket->create(remote.getType(), kTraceClass)) {
        failed = true;
      } else {
        SAL_ASSERT_MSG(!m_connectedHandler, "!m_connectedHandler");
        m_connectedHandler = adopt(new TransportSocketHandler(this, false));
        m_remote = remote;
        if (!m_dataSocket->asyncConnect(remote, m_queue.get(), m_connectedHandler.get())) {
          failed = true;
          m_connectedHandler->clearTransport();
          m_connectedHandler.clear();
          m_remote.clear();
          m_dataSocket->close();
        }
      }
    }
    if (failed) {
      notifySocketError();
      return false;
    }
    return true;
  }

  // Writes the message and queues what the socket does not take: the
  // socket's result (count sent, -2 would block, -1 failed), -1 when there
  // is no open data socket.
  virtual int send(const Message& message) {
    aString bytes;
    message.toString(bytes);
    MutexLock lock(m_lock);
    if (!m_dataSocket->isValid()) return -1;
    m_writeBuf.append(bytes);
    return writePendingLocked();
  }

  // Back to state closed: both sockets closed and unregistered, their
  // handlers cut off.
  void close() {
    SmartPtr<TransportSocketHandler> connected, listening;
    {
      MutexLock lock(m_lock);
      connected.swap(m_connectedHandler);
      listening.swap(m_listenHandler);
      closeDataLocked(connected.get());
      if (listening) {
        m_queue->UnregisterHandler(listening.get(), nullptr);
        listening->clearTransport();
      }
      if (m_listenSocket->isValid()) {
        m_queue->UnregisterSocket(m_listenSocket.get());
        m_listenSocket->close();
      }
      m_remote.clear();
      m_state = STATE_CLOSED;
    }
  }

  // Closes the data connection only; a transport that still listens goes
  // back to listening and accepts the next connection.
  void closeConnection() {
    SmartPtr<TransportSocketHandler> connected;
    MutexLock lock(m_lock);
    connected.swap(m_connectedHandler);
    closeDataLocked(connected.get());
    m_remote.clear();
    m_state = m_listenSocket->isValid() ? STATE_LISTENING : STATE_CLOSED;
  }

  bool isActive() const {
    MutexLock lock(m_lock);
    return m_state != STATE_CLOSED;
  }
  bool isConnected() const {
    MutexLock lock(m_lock);
    return m_state == STATE_CONNECTED;
  }
  int32_t getState() const {
    MutexLock lock(m_lock);
    return m_state;
  }
  uint16_t getLocalPort() const {
    MutexLock lock(m_lock);
    return m_localPort;
  }
  Host getRemoteHost() const {
    MutexLock lock(m_lock);
    return m_remote;
  }
  // The data socket (to configure TLS on it).
  SmartPtr<SocketType> getSocket() const { return m_dataSocket; }
  // Bytes waiting to be written, and read bytes not yet framed (tests).
  int getWriteBufferedSize() const {
    MutexLock lock(m_lock);
    return m_writeBuf.getLength();
  }
  int getReadBufferedSize() const {
    MutexLock lock(m_readLock);
    return m_readBuf.getLength();
  }

  virtual int getReadSize() { return kReadSize; }

  // An accept of the listening socket failed (error as accept gives it).
  // Out of descriptors (or memory) the connection stays in the backlog and
  // the socket stays readable: it rests for kAcceptRestMs rather than being
  // tried again at once.
  void acceptFailedLocked(int error) SAL_REQUIRES(m_lock) {
    if (error == -2) return;  // nothing waiting
    const int code = m_listenSocket->getLastError();
    SAL_TCPMT_LOG(LOG_WARN, "%s(): Accept failed (error %d)", code);
    if (code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM)
      m_queue->PauseReadFor(m_listenSocket.get(), kAcceptRestMs);
  }

  // ---- socket events (socket-queue thread) ----------------------------------------------
  void onListenEvent(SocketMessage& message) override {
    if (message.event != SOCKET_EVENT_READ && message.event != SOCKET_EVENT_ACCEPT) return;
    SmartPtr<TCPMessageTransport> self(this);
    SmartPtr<Listener> listener;
    Host remote;
    {
      MutexLock lock(m_lock);
      if (!m_listenSocket->isValid()) return;
      if (m_dataSocket->isValid()) {
        // One transport takes one connection: a further one is accepted only
        // to be closed (left waiting, it would keep the listening socket
        // ready for ever).
        SmartPtr<SocketType> extra = makeSocket();
        Host peer;
        int error = 0;
        if (m_listenSocket->accept(extra.get(), peer, 0, &error)) {
          SAL_TCPMT_LOG(LOG_INFO, "%s(): Refusing a second connection from %s", peer.toString().c_str());
          extra->close();
        } else {
          acceptFailedLocked(error);
        }
        return;
      }
      int error = 0;
      if (!m_listenSocket->accept(m_dataSocket.get(), remote, 0, &error)) {
        acceptFailedLocked(error);
        return;
      }
      resetStreamLocked();
      m_state = STATE_CONNECTED;
      m_remote = remote;
      if (m_connectedHandler) {
        m_queue->UnregisterHandler(m_connectedHandler.get(), nullptr);
        m_connectedHandler->clearTransport();
        m_connectedHandler.clear();
      }
      if constexpr (kSecure) {
        m_dataSocket->setSocketQueue(m_queue.get());
        if (m_localCertificate.hasCertificate() && !m_dataSocket->useCertificate(m_localCertificate))
          SAL_TCPMT_LOG(LOG_WARN, "%s(): The local certificate was refused");
      }
      m_connectedHandler = adopt(new TransportSocketHandler(this, false));
      m_queue->RegisterSocket(m_connectedHandler.get(), m_dataSocket.get(), false);
      listener = m_listener;
    }
    if (listener) listener->onConnection(true, remote);
  }

  void onMessageConnected(SocketMessage& message) override {
    SmartPtr<TCPMessageTransport> self(this);
    const int pre = m_dataSocket->socketEventPreNotify(message);
    if constexpr (kSecure) {
      // The TLS layer may have failed the connection inside the event (a
      // certificate that fails verification) and closed its handle: no
      // event follows, so the failure is reported now.
      if (!m_dataSocket->isValid() && m_dataSocket->getSslError() != SSLSocket::ErrNone) {
        bool report = false;
        {
          MutexLock lock(m_lock);
          report = m_state == STATE_CONNECTED || m_state == STATE_CONNECTING;
          if (report) m_state = STATE_CLOSED;
        }
        SAL_TCPMT_LOG(LOG_WARN, "%s(): TLS failure %d", m_dataSocket->getSslError());
        if (report) notifySocketError();
        return;
      }
    }
    if (message.event == SOCKET_EVENT_READ) handleRead();
    if (message.event == SOCKET_EVENT_CLOSE) {
      SAL_TCPMT_LOG(LOG_DEBUG, "%s(): Closed");
      peerClosed();
      return;
    }
    if (message.event != SOCKET_EVENT_WRITE && pre != SOCKET_EVENT_WRITE) return;
    bool connectedNow = false, connectFailed = false;
    SmartPtr<Listener> listener;
    Host remote;
    {
      MutexLock lock(m_lock);
      if (m_state == STATE_CONNECTING && m_dataSocket->isValid()) {
        // A connect that failed is reported as what it is, never as a
        // connection.
        int error = 0;
        if (m_dataSocket->getOption(SOL_SOCKET, SO_ERROR, error) && error != 0) {
          SAL_TCPMT_LOG(LOG_WARN, "%s(): Connecting to %s failed, socket err=%d", m_remote.toString().c_str(), error);
          connectFailed = true;
          // Nothing more comes of this socket.
          m_state = STATE_CLOSED;
          m_queue->UnregisterSocket(m_dataSocket.get());
          m_dataSocket->close();
        } else {
          m_state = STATE_CONNECTED;
          connectedNow = true;
        }
      }
      listener = m_listener;
      remote = m_remote;
    }
    if (connectFailed) {
      notifySocketError();
      return;
    }
    if (connectedNow) {
      if (listener) listener->onConnection(false, remote);
      handleRead();
    }
    handleWrite();
    // Decrypted bytes left behind by a read event's bound: no read event
    // announces them, the write event brings them in.
    if constexpr (kSecure) {
      if (m_dataSocket->isValid() && m_dataSocket->hasBufferedInput()) handleRead();
    }
  }

 protected:
  TCPMessageTransport(AbstractSocketQueue* queue, SocketTraceFile* trace, int verifyMode)
      : m_queue(queue ? SmartPtr<AbstractSocketQueue>(queue) : SocketQueueManager::getDefault()),
        m_trace(trace),
        m_verifyMode(verifyMode) {
    m_listenSocket = makeSocket();
    m_dataSocket = makeSocket();
  }

  // Write event: the waiting bytes go to the socket.
  virtual void handleWrite() {
    bool writable = false;
    SmartPtr<Listener> listener;
    {
      MutexLock lock(m_lock);
      if (!m_dataSocket->isValid()) return;
      if (m_writeBuf.isEmpty()) {
        writable = true;
        updateWriteInterestLocked(0, 0);
      } else {
        writable = writePendingLocked() > 0;
      }
      listener = m_listener;
    }
    if (writable && listener) listener->onWritable();
  }

  // Read event: reads until the socket has nothing more, framing and
  // delivering every complete message.
  virtual void handleRead() {
    for (;;) {
      int result = 0;
      bool corrupt = false, failed = false, closedByPeer = false;
      std::vector<std::unique_ptr<Message>> messages;
      {
        MutexLock readLock(m_readLock);
        if (!m_dataSocket->isValid()) return;
        result = readFromSocketLocked(failed, closedByPeer);
        if (!failed && !closedByPeer) frameLocked(messages, corrupt);
      }
      if (failed) {
        notifySocketError();
        return;
      }
      for (std::unique_ptr<Message>& message : messages) {
        SmartPtr<Listener> listener = currentListener();
        if (!listener || !m_dataSocket->isValid()) break;
        listener->onMessage(*message);
      }
      if (corrupt) {
        if (SmartPtr<Listener> listener = currentListener()) listener->onStreamCorrupt();
        return;
      }
      if (closedByPeer) {
        SAL_TCPMT_LOG(LOG_DEBUG, "%s(): Closed by the peer");
        peerClosed();
        return;
      }
      if (result == -2 || result == 0) {
        keepSecureInputFlowing();
        return;
      }
    }
  }

 private:
  SmartPtr<SocketType> makeSocket() const {
    if constexpr (kSecure)
      return adopt(new SocketType(Host::Unknown, false, m_verifyMode, 0, nullptr, m_trace.get()));
    else
      return adopt(new SocketType(Host::Unknown, false, m_trace.get()));
  }

  // A TLS socket bounds what one read event decrypts: while it still holds
  // input, a write event is asked for, which reads on (see onMessageConnected).
  void keepSecureInputFlowing() {
    if constexpr (kSecure) {
      MutexLock lock(m_lock);
      if (m_dataSocket->isValid() && m_dataSocket->hasBufferedInput()) m_queue->NotifyWrite(m_dataSocket.get(), true);
    }
  }

  SmartPtr<Listener> currentListener() const {
    MutexLock lock(m_lock);
    return m_listener;
  }

  void notifySocketError() {
    if (SmartPtr<Listener> listener = currentListener()) listener->onSocketError();
  }

  // The peer closed: state closed, the data socket closed and unregistered,
  // the listener told.
  void peerClosed() {
    SmartPtr<Listener> listener;
    {
      MutexLock lock(m_lock);
      if (!m_dataSocket->isValid() && m_state != STATE_CONNECTED) return;
      m_state = STATE_CLOSED;
      listener = m_listener;
    }
    if (listener) listener->onClose();
    MutexLock lock(m_lock);
    if (m_dataSocket->isValid()) {
      m_queue->UnregisterSocket(m_dataSocket.get());
      m_dataSocket->close();
    }
  }

  void closeDataLocked(TransportSocketHandler* connected) SAL_REQUIRES(m_lock) {
    if (connected) {
      m_queue->UnregisterHandler(connected, nullptr);
      connected->clearTransport();
    }
    if (m_dataSocket->isValid()) {
      m_queue->UnregisterSocket(m_dataSocket.get());
      m_dataSocket->close();
    }
  }

  // A new connection starts with empty buffers.
  void resetStreamLocked() SAL_REQUIRES(m_lock) {
    m_writeBuf.empty();
    MutexLock readLock(m_readLock);
    m_readBuf.empty();
    m_corrupt = false;
  }

  // One read of up to getReadSize bytes into the read buffer (dropped once
  // the stream is corrupt).
  int readFromSocketLocked(bool& failed, bool& closedByPeer) SAL_REQUIRES(m_readLock) {
    const int size = getReadSize();
    char* chunk = m_scratch.getBufferSetLength(size);
    if (!chunk) return -2;
    const int result = m_dataSocket->read(chunk, size);
    if (result > 0) {
      if (!m_corrupt) m_readBuf.append(chunk, result);
      return result;
    }
    if (result == 0 || result == -2) return result;
    // A TLS connection ended by the peer's close_notify reads as -1 without
    // a TLS error: a close, not a failure.
    if constexpr (kSecure) {
      if (m_dataSocket->getSslError() == SSLSocket::ErrNone && result == -1) {
        closedByPeer = true;
        return 0;
      }
    }
    SAL_TCPMT_LOG(LOG_WARN, "%s(): result=%d, last socket err=%d", result, m_dataSocket->getLastError());
    m_scratch.empty();
    failed = true;
    return result;
  }

  // Cuts every complete message off the read buffer.
  void frameLocked(std::vector<std::unique_ptr<Message>>& out, bool& corrupt) SAL_REQUIRES(m_readLock) {
    if (m_corrupt) {
      corrupt = true;
      return;
    }
    for (;;) {
      bool never = false;
      const int n = Message::getNextMessagePos(m_readBuf.c_str(), m_readBuf.getLength(), &never);
      if (n == -2 || never) {
        corrupt = true;
        break;
      }
      if (n < 1) break;
      std::unique_ptr<Message> message(new Message());
      const bool parsed = message->parse(m_readBuf.c_str(), n);
      m_readBuf.remove(0, n);
      if (!parsed)
        SAL_TCPMT_LOG(LOG_WARN, "%s(): Found a full message, but parse failed, discarding %d bytes", n);
      else
        out.push_back(std::move(message));
    }
    if (!corrupt && m_readBuf.getLength() >= m_maxBuffered) {
      SAL_TCPMT_LOG(LOG_WARN, "%s(): %d bytes without a complete message", m_readBuf.getLength());
      corrupt = true;
    }
    if (corrupt) {
      m_corrupt = true;
      m_readBuf.empty();
    }
  }

  // Hands the write buffer to the socket; the socket's result.
  int writePendingLocked() SAL_REQUIRES(m_lock) {
    int written = 0;
    const int result = m_dataSocket->write(m_writeBuf.c_str(), m_writeBuf.getLength(), written);
    if (written > 0) m_writeBuf.remove(0, written > m_writeBuf.getLength() ? m_writeBuf.getLength() : written);
    updateWriteInterestLocked(result, written);
    return result;
  }

  // Write events only while bytes wait. A TLS socket that took nothing and
  // holds nothing waits for the peer's handshake bytes: the read that brings
  // them asks for the write path itself.
  void updateWriteInterestLocked(int result, int written) SAL_REQUIRES(m_lock) {
    if (!m_dataSocket->isValid()) return;
    bool want = !m_writeBuf.isEmpty();
    if constexpr (kSecure) {
      const bool pending = m_dataSocket->hasPendingOutput();
      if (want && result == -2 && written == 0 && !pending) want = false;
      want = want || pending || m_dataSocket->hasBufferedInput();
    } else {
      (void)result;
      (void)written;
    }
    m_queue->NotifyWrite(m_dataSocket.get(), want);
  }

  const SmartPtr<AbstractSocketQueue> m_queue;
  const SmartPtr<SocketTraceFile> m_trace;
  const int m_verifyMode;
  mutable Mutex m_lock;
  SmartPtr<Listener> m_listener SAL_GUARDED_BY(m_lock);
  SmartPtr<TransportSocketHandler> m_listenHandler SAL_GUARDED_BY(m_lock);
  SmartPtr<TransportSocketHandler> m_connectedHandler SAL_GUARDED_BY(m_lock);
  mutable Mutex m_readLock;
  aString m_readBuf SAL_GUARDED_BY(m_readLock);
  aString m_scratch SAL_GUARDED_BY(m_readLock);
  bool m_corrupt SAL_GUARDED_BY(m_readLock) = false;
  int m_maxBuffered SAL_GUARDED_BY(m_readLock) = kDefaultMaxBufferedBytes;
  aString m_writeBuf SAL_GUARDED_BY(m_lock);
  int32_t m_state SAL_GUARDED_BY(m_lock) = STATE_CLOSED;
  // Made by the constructor and kept: the sockets get new handles, never
  // new objects.
  SmartPtr<SocketType> m_listenSocket;
  SmartPtr<SocketType> m_dataSocket;
  Host m_remote SAL_GUARDED_BY(m_lock);
  uint16_t m_localPort SAL_GUARDED_BY(m_lock) = 0;
  SelfSignedCert m_localCertificate SAL_GUARDED_BY(m_lock);
};

}  // namespace SAL
