#pragma once
// SAL::TCPClient: one stream connection with buffering on both sides.
//
// The client owns (or borrows) a TCP socket, registers itself as that
// socket's handler with a socket queue, reads everything the socket offers
// into its read buffer and hands the buffer to its listener (the server
// transport that made or adopted it), which frames messages out of it and
// leaves the rest. What cannot be written at once is queued and written when
// the socket reports that it is writable.
//
// Both buffers are bounded ("SAL.TCPClient.ReadBuffer" and
// "SAL.TCPClient.WriteBuffer", 128 KB by default). When the read buffer holds
// the read limit, the client stops reading and drops its read interest with
// the queue (readiness is level-triggered: a socket with unread data would
// otherwise wake the queue's thread without end); it resumes as soon as the
// listener has taken bytes out of the buffer.
//
// Read memory: a read buffer grows in three steps, the first read's bytes,
// then kGrownReadBuffer bytes, then the whole read limit (and one read
// chunk) at once, so that a long incomplete message does not walk the heap
// through a row of ever larger blocks. The last step's buffer is mapped from
// the system rather than taken from the heap, so that after a burst of
// connections that each held a large incomplete message the process's
// resident memory falls back whatever the heap would keep of freed blocks.
// Given up buffers go to the housekeeping threads of the server transports
// (detail::reclaimReadMemory), which keep a few for the next large messages
// and unmap the rest: the system calls that costs are not paid on the
// socket queue's thread (only while no housekeeping thread runs is a buffer
// unmapped at once).
//
// Fairness: one read event takes at most kReadBudget bytes off the socket
// and yields; the queue comes back to the socket after serving the others
// that are ready. The peer's close is reported after every byte it sent
// before it has been read (the queue holds the close back meanwhile). The
// client notes since when its buffer holds an incomplete message (the
// listener left bytes in it without taking any), so that the listener can
// close connections that stall inside a message.
//
// A secure client (TLS) has a SAL::SSLSocket: every socket event goes to the
// socket's socketEventPreNotify first, and the write path runs whenever the
// TLS engine asks for it. A secure client never falls back to plain TCP.
#include <atomic>
#include <cstdint>

#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SAL/OS/Host.h"
#include "SAL/OS/Mutex.h"
#include "SAL/OS/Socket.h"
#include "SAL/OS/SocketQueue.h"

namespace SAL {

class TCPServerTransportBase;

class TCPClient : public SocketHandler {
 public:
  static constexpr int kDefaultBufferLimit = 131072;
  static constexpr int kReadChunk = 4096;
  static constexpr int kReadBudget = TCPSocket::kReadBudget;
  // The capacity of a read buffer's second step (at most 16 KB with its
  // header, so a buffer of that step is never shrunk by detail::dropFront).
  static constexpr int kGrownReadBuffer = 16384 - 64;

  // The out pointer takes the new object (and its first reference) before
  // anything else happens. A null queue means the default socket queue. With
  // a socket the client is connected and does not own it (the creator
  // decides, setOwnsSocket); without one, a valid remote host makes the
  // client create its own socket for an outgoing connection.
  TCPClient(SmartPtr<TCPClient>* out, AbstractSocketQueue* queue, TCPServerTransportBase* listener,
            TCPSocket* socket, const Host& remote, bool secure, SocketTraceFile* trace, uint32_t socketFlags,
            int certificateValidation);
  ~TCPClient() override;

  // The constructor without trace file and with certificate validation -1.
  static void create(SmartPtr<TCPClient>& out, AbstractSocketQueue* queue, TCPServerTransportBase* listener,
                     TCPSocket* socket, const Host& remote, bool secure, uint32_t socketFlags);

  // Outgoing connection: starts the asynchronous connect. Accepted (or
  // already connected) socket: registers with the queue and reports the
  // client to the listener as accepted.
  bool start();
  // (Re)connects a client that is not connected, reusing its socket object.
  void retryConnection();
  // Writes or queues the bytes; false without a valid socket, on a write
  // error (the client is closed) or when the write buffer is full.
  bool write(const void* bytes, int length);
  // Closes the connection without telling the listener (onClose is not
  // called); the listener drops the client from its list. Bytes a connection
  // that was up left unwritten go with it; those queued while connecting
  // stay for retryConnection.
  void close();
  // Closes and drops an owned socket.
  void releaseSocket();
  // Unregisters the socket from the queue.
  void unregister();

  // Asks the client to end the connection as closed (the listener found a
  // stream it cannot frame). Takes effect when the current listener call
  // returns to the client: the socket is unregistered, onClose reports the
  // client closed and an owned socket is released. Outside a listener call
  // the connection is closed the same way at once.
  void abortConnection();

  // Takes up to `count` bytes (all with count < 0) from the front of the
  // read buffer into `out`; reading resumes when the buffer falls below the
  // read limit. For listeners that consume the buffer later than in onData.
  int takeReadData(aString& out, int count = -1);

  // Registers the socket with the queue again after the listener took it out
  // (threaded handling), with write events when bytes wait to be written.
  // Nothing for a closed client.
  void resumeEvents();
  // True once abortConnection was asked.
  bool isAborted() const;
  // The steady-clock time (ms) since which the read buffer holds the start of
  // a message the listener has not taken; 0 while the buffer is empty.
  int64_t getIncompleteSince() const { return m_incompleteSince.load(std::memory_order_acquire); }

  // Socket-queue events (on the queue's thread).
  void onMessage(SocketMessage& message) override;
  // Replaces the socket queue.
  void setSocketQueue(AbstractSocketQueue* queue) override;

  virtual void onConnected();
  virtual void onClose();
  virtual void onSent();

  // For secure clients: the name the secure socket checks the peer against.
  void setPeerName(const char* name);

  SmartPtr<TCPSocket> getSocket() const;
  int getHandle() const;
  bool isSocket(const Socket* socket) const;
  // True when the socket is this client's and is valid.
  bool hasValidSocket(const Socket* socket) const;
  Host getRemoteHost() const;
  bool isConnected() const;
  void setOwnsSocket(bool owns);
  bool ownsSocket() const;
  bool isSecure() const { return m_secure; }

  int getReadLimit() const { return m_readLimit; }
  int getWriteLimit() const { return m_writeLimit; }
  // Bytes waiting in the buffers (diagnostic and tests).
  int getReadBufferedSize() const;
  int getWriteBufferedSize() const;
  // True while reading is paused at the read limit.
  bool isReadPaused() const;

  // Number of TCP clients alive in the process (diagnostic and tests).
  static int getLiveCount();

 private:
  // `generation`: the socket's handle generation the event was seen on.
  void handleRead(TCPSocket* socket, uint32_t generation);
  // False when the write path failed and the client was closed.
  bool handleWrite(TCPSocket* socket, uint32_t generation);
  void closeAfterFailure(TCPSocket* socket, uint32_t generation);
  // Whether the connection an event was seen on (the socket's handle of that
  // generation) was ended by the owner since: closed, or closed and opened
  // again by retryConnection on another thread. Such an event must neither
  // read, write, connect nor end the connection the socket holds now.
  bool endedByOwnerLocked(TCPSocket* socket, uint32_t generation) const;
  // Hands the read buffer to the listener under the read lock; true when
  // the listener asked for the connection to end.
  bool deliver(TCPSocket* socket);
  // After the listener ran on the read buffer (read lock held): notes
  // progress and gives the memory of an emptied large buffer back.
  void noteReadBufferLocked(int lengthBefore);
  // Before `more` bytes are appended (read lock held): moves the buffer to
  // its next growth step when they do not fit.
  void growReadBufferLocked(int more);
  // Pauses or resumes read events (lock held).
  void setReadPausedLocked(bool paused);
  void updateReadPause();
  // Asks for a write event while a secure socket holds decrypted bytes that
  // reading has not taken.
  void keepSecureInputFlowing(TCPSocket* socket);
  // Turns write notification off once the client has nothing more to write
  // (a secure socket with encrypted bytes still waiting keeps it on).
  void stopWriteNotifyLocked(TCPSocket* socket);
  // The pending error of a client's socket not yet connected (0: none, the
  // connect succeeded); a failed connect is closed as a failure.
  static int connectError(TCPSocket* socket);
  void onConnectFailed(TCPSocket* socket, int error, uint32_t generation);
  // A secure client's connect is checked before its engine sees the first
  // write event: the handshake's first write would take the refused
  // connect's error, and the connect would pass for made. True when it
  // failed (the client is then closed as a failure).
  bool failedBeforeHandshake(TCPSocket* socket, uint32_t generation);
  SmartPtr<TCPServerTransportBase> getListener() const;

  SmartPtr<AbstractSocketQueue> m_queue;
  aString m_readBuffer;   // guarded by m_readLock
  aString m_writeBuffer;  // guarded by m_lock
  mutable Mutex m_lock;
  mutable Mutex m_readLock;  // the read buffer and the listener's onData
  Host m_remote;
  bool m_connected = false;
  bool m_closedByOwner = false;  // close() was called; cleared by start() and retryConnection()
  bool m_ownsSocket = false;
  bool m_secure = false;
  SmartPtr<TCPSocket> m_socket;
  SmartPtr<TCPServerTransportBase> m_listener;
  int m_readLimit = kDefaultBufferLimit;
  int m_writeLimit = kDefaultBufferLimit;
  bool m_readPaused = false;
  bool m_abort = false;                // guarded by m_lock
  std::atomic<int> m_delivering{0};    // depth of listener onData calls (queue thread)
  std::atomic<int64_t> m_incompleteSince{0};  // written under m_readLock
};

namespace detail {
// Empties a read buffer; a mapped one of the last growth step is given up
// (see reclaimReadMemory).
void releaseReadBuffer(aString& buffer);
// The housekeeping threads that take released read buffers: registered
// while they run (the last one leaving reclaims what is left).
void addReadMemoryReclaimer();
void removeReadMemoryReclaimer();
// Gives back the memory of the read buffers given up since the last call
// (on a housekeeping thread): a few are kept for reuse, the others unmapped.
void reclaimReadMemory();
}  // namespace detail

}  // namespace SAL
