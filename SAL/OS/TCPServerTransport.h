#pragma once
// TCP server transports.
//
// SAL::TCPServerTransportBase listens on one TCP port, accepts connections,
// wraps each accepted socket in a SAL::TCPClient and keeps the list of its
// clients (also of the outgoing clients its owner creates for it).
//
// SAL::TCPServerTransport<T> adds message framing for a message type: it
// cuts the bytes that arrive on a client into complete messages, parses them
// and hands each to the concrete transport, on the socket queue's thread or,
// in threaded mode, on a thread of its own per message.
//
// A stream that cannot be framed (a header block or message larger than the
// client's read buffer, a length that does not parse) or a complete message
// that does not parse ends that connection: nothing behind it could be
// framed reliably, and waiting would only fill the buffer.
//
// Hostile peers: the number of connections is capped
// ("SAL.TCPServer.MaxConnections", 1024; accepts beyond it are closed at
// once and logged once per burst), and a connection that holds the start of
// a message for longer than "SAL.TCPServer.IncompleteMessageTimeout" (ms,
// 30000) is closed. When a connection cannot be taken for want of
// descriptors (or memory), the listening socket rests for kAcceptPauseMs
// (the queue's timed pause) before the next try, rather than being tried
// again at once. A housekeeping thread of the transport
// ("SAL::TCPServerTransport.Sweep") enforces the time-out and joins the
// handler threads of the threaded mode as they end; it runs only while the
// transport has connections or handler threads (an idle listener has none).
//
// A secure transport listens and accepts with TLS sockets (SAL::SSLSocket);
// its server certificate and key are the files named by the configuration
// keys "SSL.Server.CA" and "SSL.Server.PrivateKey".
#include <atomic>
#include <concepts>
#include <cstdint>
#include <utility>

#include "SAL/Containers/List.h"
#include "SAL/Containers/Map.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/OS/Host.h"
#include "SAL/OS/Mutex.h"
#include "SAL/OS/Socket.h"
#include "SAL/OS/SocketQueue.h"
#include "SAL/OS/TCPClient.h"
#include "SAL/OS/Thread.h"

namespace SAL {

class TCPServerTransportBase : public SocketHandler {
 public:
  static constexpr int kListenBacklog = 128;
  static constexpr int kDefaultMaxConnections = 1024;
  static constexpr int kDefaultIncompleteTimeoutMs = 30000;
  // How long the listening socket rests when a connection cannot be taken
  // for want of descriptors or memory.
  static constexpr int kAcceptPauseMs = 200;

  // A null queue means the default socket queue (made when missing). The
  // listening and accepted sockets trace into `trace` (null: the process-wide
  // trace).
  TCPServerTransportBase(AbstractSocketQueue* queue, bool secure, uint32_t socketFlags,
                         SocketTraceFile* trace = nullptr);
  ~TCPServerTransportBase() override;

  // Listens on the address (its port 0: any; the address's port becomes the
  // port bound). Stops a previous listening socket first.
  bool start(Host& listeningAddress);
  bool start(const Host& listeningAddress) {
    Host copy(listeningAddress);
    return start(copy);
  }
  // Closes the listening socket and makes a new one on the remembered
  // address (once; nothing retries later).
  void reopenListeningSocket();

  void addClient(TCPClient* client);
  void removeClient(TCPClient* client);
  void removeClientBySocket(Socket* socket);
  void findClient(SmartPtr<TCPClient>& out, const Socket* socket);
  bool hasClientSocket(const Socket* socket);
  bool hasValidClientSocket(const Socket* socket);
  void closeAllClients();
  // The local address of a connected client's socket towards the remote's
  // address; else the system's local address towards the remote.
  bool getLocalAddressFor(Host& local, const Host& remote);
  uint32_t getSocketFlags() const { return m_socketFlags; }

  // Listening-socket events (on the queue's thread).
  void onMessage(SocketMessage& message) override;
  bool isBusy() const override { return false; }
  void setSocketQueue(AbstractSocketQueue* queue) override { (void)queue; }

  // Closes all clients, unregisters from the queue, then stops.
  virtual void terminate();
  // Takes the listening socket out, unregisters from the queue, joins the
  // handler threads, closes every client and the listening socket. Nothing
  // happens when the transport is not listening.
  virtual void stop();
  // The client of that socket writes the bytes; false when no client has it.
  virtual bool send(Socket* socket, const void* bytes, int length);
  // Makes a client with this transport as listener.
  virtual void createClient(SmartPtr<TCPClient>& out, AbstractSocketQueue* queue, TCPSocket* socket,
                            const Host& remote, bool secure, uint32_t socketFlags);

  // What the clients report.
  virtual void onClientAccepted(TCPClient* client, TCPSocket* socket, const Host& remote) = 0;
  virtual void onClientConnected(TCPClient* client, TCPSocket* socket, const Host& remote);
  // New bytes in the client's read buffer: consume what can be used, leave the rest.
  virtual void onData(TCPClient* client, TCPSocket* socket, aString& buffer) = 0;
  virtual void onClientClosed(TCPClient* client, TCPSocket* socket) = 0;
  virtual void onClientSent(TCPClient* client, TCPSocket* socket) = 0;

  // The transport's name for the logs.
  virtual const char* getName() const { return "TCPServerTransportBase"; }

  bool isSecure() const { return m_secure; }
  SmartPtr<AbstractSocketQueue> getSocketQueue() const { return m_queue; }
  // The listening address (its port the port bound); Unknown when not started.
  Host getListeningAddress() const;
  SmartPtr<TCPSocket> getListeningSocket() const;
  int getClientCount() const;
  int getThreadCount() const;

  // The cap on clients at which accepted connections are closed at once (0:
  // none). Counts every client of the transport.
  void setMaxConnections(int count) { m_maxConnections.store(count); }
  int getMaxConnections() const { return m_maxConnections.load(); }
  // How long a client may hold an incomplete message before its connection
  // is closed (ms; 0: never). Takes effect at the next housekeeping pass.
  void setIncompleteMessageTimeout(int ms);
  int getIncompleteMessageTimeout() const { return m_incompleteTimeoutMs.load(); }
  // Connections closed for the cap and for the time-out (diagnostic and tests).
  int getRefusedCount() const { return m_refused.load(); }
  int getTimedOutCount() const { return m_timedOut.load(); }

 protected:
  // Handler threads of the threaded mode (the map keeps the thread's
  // reference). Enters a thread before it starts; its socket leaves the
  // queue while any handler of it runs.
  void addThread(Thread* thread, Socket* socket);
  // A handler thread has handled its message (called on that thread, or on
  // the queue's thread for a handler that never started): the socket is
  // watched again once no other handler of it runs, and the housekeeping
  // thread joins the ended thread.
  void handlerEnded(Thread* thread, TCPClient* client, Socket* socket, bool started);
  // A listening socket of the type: bound to the address and listening.
  SmartPtr<TCPSocket> openListeningSocket(Host& address, uint32_t flags, bool& created);
  // A socket object without platform socket: a TLS socket for a secure
  // transport (never a plain one), else a TCP socket.
  SmartPtr<TCPSocket> newSocket(Host::Type type) const;

  struct ThreadEntry {
    SmartPtr<Thread> thread;
    Socket* socket = nullptr;
    bool ended = false;
  };

  List<SmartPtr<TCPClient>> m_clients;  // guarded by m_lock
  mutable Mutex m_lock;
  Map<Thread*, ThreadEntry> m_threads;  // guarded by m_lock
  SmartPtr<AbstractSocketQueue> m_queue;
  bool m_secure;
  Host m_listeningAddress;  // guarded by m_lock
  uint32_t m_socketFlags;
  const SmartPtr<SocketTraceFile> m_trace;
  SmartPtr<TCPSocket> m_listeningSocket;  // guarded by m_lock
  // Between start and stop: a housekeeping thread may start.
  bool m_started = false;  // guarded by m_lock

 private:
  static uint32_t sweepEntry(void* self);
  void startSweeper();
  void stopSweeper();
  // One housekeeping pass: closes clients past the time-out, joins ended
  // handler threads.
  void sweep();
  // On the housekeeping thread: with no client and no handler thread left,
  // takes the thread out of the transport (the next client or handler
  // thread starts another) and answers true: the thread ends.
  bool retireIdleSweeper();

  std::atomic<int> m_maxConnections{kDefaultMaxConnections};
  std::atomic<int> m_incompleteTimeoutMs{kDefaultIncompleteTimeoutMs};
  std::atomic<int> m_refused{0};
  std::atomic<int> m_timedOut{0};
  bool m_refusing = false;  // inside a burst of refused accepts (queue thread)
  bool m_starved = false;   // accepts fail for want of descriptors (queue thread)
  SmartPtr<Thread> m_sweeper;  // guarded by m_lock
  Event m_sweepWake;
  std::atomic<bool> m_sweepStop{false};
};

// How the transport frames, parses and writes a message type. Each message
// type specialises it (the SIP message model does in
// SIP/Types/MessageFraming.h) with:
//   static int frameLength(const char* bytes, int length, int maxLength)
//     the length of the first message at the start of the bytes (more than
//     the bytes present while incomplete), or a negative number when the
//     stream cannot be framed (also when the message would exceed maxLength);
//   static bool parse(T& message, const char* bytes, int length)
//     parses one whole message;
//   static void write(const T& message, aString& out)
//     writes it as text;
// and optionally
//   static int keepAliveLength(const char* bytes, int length)
//     the bytes of keep-alive at the start of the stream (0: none); they are
//     consumed, reported through onKeepAlive and never start a message.
template <class T>
struct TCPMessageTraits;

namespace detail {
SAL_LOG_CHANNEL(getLogTcpServerTransport, "sal.transport.tcpserver")

template <class Traits>
concept HasKeepAliveFraming = requires(const char* bytes, int length) {
  { Traits::keepAliveLength(bytes, length) } -> std::convertible_to<int>;
};

// Drops the first count bytes of a read buffer; a buffer left empty or far
// larger than its content gives its memory back.
void dropFront(aString& buffer, int count);
}  // namespace detail

template <class T, class Traits = TCPMessageTraits<T>>
class TCPServerTransport : public TCPServerTransportBase {
 public:
  TCPServerTransport(AbstractSocketQueue* queue, bool secure, uint32_t socketFlags)
      : TCPServerTransportBase(queue, secure, socketFlags) {}
  // A concrete transport calls stop() in its own destructor when it may run
  // in threaded mode: handler threads call into it.
  ~TCPServerTransport() override { TCPServerTransportBase::stop(); }

  void onClientConnected(TCPClient* client, TCPSocket* socket, const Host& remote) override {
    (void)client, (void)socket, (void)remote;
  }
  void onClientSent(TCPClient* client, TCPSocket* socket) override { (void)client, (void)socket; }

  // Frames the new bytes of a client.
  void onData(TCPClient* client, TCPSocket* socket, aString& buffer) override {
    if (!socket || !socket->isValid()) {
      SAL_LOG_WARN(detail::getLogTcpServerTransport, "onData(): socket was closed");
      return;
    }
    if (m_threaded) {
      onDataThreaded(client, socket, buffer);
      return;
    }
    frame(client, socket, buffer, false);
  }

  const char* getName() const override = 0;

  // Unless threaded, hands the message to handleMessage.
  virtual void handle(TCPClient* client, TCPSocket* socket, T& message) {
    if (!m_threaded) handleMessage(client, socket, message);
  }
  // Threaded mode: takes the message and handles it on a new thread named
  // "SAL::TCPServerTransport"; the socket is unregistered from the queue
  // first, so no further events reach the client meanwhile, and watched
  // again once its handlers have ended (so a next request and the peer's
  // close are seen). True when the message was taken. Not threaded: false,
  // without effect.
  virtual bool dispatchMessage(TCPClient* client, TCPSocket* socket, T& message) {
    if (!m_threaded) return false;
    Job* job = new Job;
    job->transport = this;
    job->keepAlive = this;
    job->client = client;
    job->socket = socket;
    job->message = new T(std::move(message));
    SAL_LOG_DEBUG(detail::getLogTcpServerTransport, "dispatchMessage(): Threaded mode--creating handler thread");
    SmartPtr<Thread> thread;
    thread.attach(new Thread(&TCPServerTransport::threadEntry, job, 0, "SAL::TCPServerTransport"));
    addThread(thread.get(), socket);
    if (!thread->start()) {
      // Handled here rather than lost.
      SAL_LOG_WARN(detail::getLogTcpServerTransport, "dispatchMessage(): handler thread failed to start");
      job->thread = thread.get();
      job->started = false;
      threadEntry(job);
    }
    return true;
  }
  // The framing of threaded mode: every parsed message goes to dispatchMessage.
  virtual void onDataThreaded(TCPClient* client, TCPSocket* socket, aString& buffer) {
    frame(client, socket, buffer, true);
  }
  // Writes the message as text and sends it on the socket's client.
  virtual bool send(Socket* socket, const T& message) {
    SAL_LOG_DEBUG(detail::getLogTcpServerTransport, "send()");
    aString text;
    Traits::write(message, text);
    return TCPServerTransportBase::send(socket, text.c_str(), text.getLength());
  }
  using TCPServerTransportBase::send;
  // One complete message for the concrete transport.
  virtual void handleMessage(TCPClient* client, TCPSocket* socket, T& message) = 0;
  // Keep-alive bytes consumed from the front of the stream (queue thread):
  // for SIP a run of CRLF pairs, where a "\r\n\r\n" ping wants a "\r\n"
  // pong (RFC 5626). No effect by default.
  virtual void onKeepAlive(TCPClient* client, TCPSocket* socket, const char* bytes, int length) {
    (void)client, (void)socket, (void)bytes, (void)length;
  }
  // The message and its raw bytes, before it is handled.
  virtual void onRawMessage(TCPClient* client, TCPSocket* socket, T& message, const char* bytes, int length) {
    (void)client, (void)socket, (void)message, (void)bytes, (void)length;
  }

  bool isThreaded() const { return m_threaded; }
  void setThreaded(bool threaded) { m_threaded = threaded; }

 protected:
  struct Job {
    TCPServerTransport* transport = nullptr;
    SmartPtr<TCPServerTransportBase> keepAlive;  // the transport outlives its handler threads
    SmartPtr<TCPClient> client;
    SmartPtr<TCPSocket> socket;
    T* message = nullptr;
    Thread* thread = nullptr;  // set when the job runs on the queue's thread instead
    bool started = true;
  };

  // The handler thread: handles the message, deletes it, lets the socket be
  // watched again and deletes the job.
  static uint32_t threadEntry(void* arg) {
    Job* job = static_cast<Job*>(arg);
    if (job->message) job->transport->handleMessage(job->client.get(), job->socket.get(), *job->message);
    delete job->message;
    job->message = nullptr;
    job->transport->handlerEnded(job->started ? Thread::current() : job->thread, job->client.get(),
                                 job->socket.get(), job->started);
    delete job;
    return 0;
  }

  // Cuts complete messages from the front of the buffer. A message larger
  // than the client's read buffer, a length that cannot be framed or a
  // complete message that does not parse ends the connection.
  void frame(TCPClient* client, TCPSocket* socket, aString& buffer, bool threaded) {
    const int maxLength = client ? client->getReadLimit() : TCPClient::kDefaultBufferLimit;
    int consumed = 0;
    while (consumed < buffer.getLength()) {
      const char* bytes = buffer.c_str() + consumed;
      const int present = buffer.getLength() - consumed;
      if constexpr (detail::HasKeepAliveFraming<Traits>) {
        const int keepAlive = Traits::keepAliveLength(bytes, present);
        if (keepAlive > 0) {
          consumed += keepAlive;
          onKeepAlive(client, socket, bytes, keepAlive);
          continue;
        }
      }
      const int n = Traits::frameLength(bytes, present, maxLength);
      if (n <= 0) {
        SAL_LOG_WARN(detail::getLogTcpServerTransport,
                     "onData(): %s: stream cannot be framed (%d), closing connection", getName(), n);
        failConnection(client, buffer);
        return;
      }
      if (n > present) break;  // incomplete: wait for more bytes
      T message;
      if (!Traits::parse(message, bytes, n)) {
        SAL_LOG_WARN(detail::getLogTcpServerTransport,
                     "onData(): %s: message of %d bytes does not parse, closing connection", getName(), n);
        failConnection(client, buffer);
        return;
      }
      onRawMessage(client, socket, message, bytes, n);
      consumed += n;
      if (threaded)
        dispatchMessage(client, socket, message);
      else
        handle(client, socket, message);
    }
    if (consumed > 0) detail::dropFront(buffer, consumed);
  }

  void failConnection(TCPClient* client, aString& buffer) {
    detail::releaseReadBuffer(buffer);
    if (client) client->abortConnection();
  }

  bool m_threaded = false;
};

}  // namespace SAL
