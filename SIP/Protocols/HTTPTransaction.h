#pragma once
// SIP::HTTPTransaction: one HTTP exchange on a connection of its own. It
// writes the request, reads and parses the response (by length, chunked, or
// until the peer closes), optionally opens a CONNECT tunnel through a proxy
// first, and reports the outcome to the request's listener or to its
// transport. Connections are never reused.
//
// Threads: socket events arrive on the socket-queue thread, DNS answers on
// the resolver's threads, cancels on the caller's or the timer thread. The
// transaction's m_txLock guards its socket, state and buffers; it is taken
// before the transport's list lock and never held while a final callback
// (onHTTPResponse, onHTTPError) runs.
#include <atomic>
#include <cstdint>

#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SAL/OS/DNSResolver.h"
#include "SAL/OS/Mutex.h"
#include "SAL/OS/Socket.h"
#include "SAL/OS/SocketQueue.h"
#include "SAL/OS/TimerManager.h"
#include "SIP/Protocols/HTTPMessage.h"

namespace SIP {

class HTTPTransport;
class HTTPResponseListener;

// The holder of a transaction's listener.
class HTTPListenerHolder {
 public:
  virtual ~HTTPListenerHolder();
  // Takes a reference and releases the previous listener; null drops it.
  virtual void setListener(HTTPResponseListener* listener);
  virtual SAL::SmartPtr<HTTPResponseListener> getListener() const;
  virtual bool hasListener() const;

 protected:
  mutable SAL::Mutex m_listenerLock;  // guards m_listener
  SAL::SmartPtr<HTTPResponseListener> m_listener;
};

class HTTPTransaction : public HTTPListenerHolder, public SAL::SocketHandler, public SAL::DNSQueryCallback {
 public:
  enum State : int32_t {
    httpConnecting = -3,
    httpWritingRequest = -2,
    httpUserWritingRequest = -1,
    httpReadHeader = 0,
    httpReadBody = 1,
    httpReadChunk = 3,
    httpReadDone = 4,
    httpTunnelConnecting = 10,
    httpTunnelWaiting = 11,
    httpReadError = 99,
  };
  // Bytes read per step (a body kept whole is read in as large steps as
  // the socket gives and its buffer holds).
  static constexpr int kReadStep = 65536;
  // The most bytes read at once into a chunked body kept whole.
  static constexpr int kChunkedReadStep = 262144;
  // The largest body (or chunk) kept in memory; a longer one fails with
  // HTTP_ERROR_CONNECTION (a listener that takes the body in pieces may
  // receive any length).
  static constexpr int64_t kMaxBufferedBody = 0x7FFFFFFFLL - 65536;
  // The most room a declared Content-Length reserves before the bytes
  // arrive (address space: pages become memory as the bytes fill them); a
  // longer body's buffer grows geometrically up to its length.
  static constexpr int64_t kMaxReservedBody = 128LL * 1024 * 1024;

  HTTPTransaction(HTTPTransport* transport, SAL::AbstractSocketQueue* queue);
  ~HTTPTransaction() override;

  HTTPMessage& getRequest() { return m_request; }
  HTTPMessage& getResponse() { return m_response; }
  // The response's start line once it is complete, before that the request's.
  const aString& getStartLine() const;
  int getState() const { return m_nState.load(std::memory_order_acquire); }
  static const char* stateName(int state);
  bool isSecure() const { return m_bSecure; }
  bool isTunnel() const { return m_bTunnel; }
  uint32_t getFlags() const { return m_nFlags; }
  int getTimeout() const { return m_nTimeoutMs; }
  int64_t getContentLength() const { return m_nContentLength; }
  int64_t getBytesRead() const { return m_nBytesRead; }
  SAL::SmartPtr<SAL::TCPSocket> getSocket();

  // SocketHandler (socket-queue thread).
  void onMessage(SAL::SocketMessage& message) override;
  // DNSQueryCallback (resolver threads).
  void onDNSQueryResult(SAL::DNSQuery* query, const SAL::Array<SAL::DNSResult>& results) override;
  void onDNSQueryTimeout(SAL::DNSQuery* query) override;
  void onDNSQueryServerFailure(SAL::DNSQuery* query, int32_t code) override;

  // Takes the socket out of the transaction, unregisters and closes it.
  void closeTransaction();
  // Hands the transaction a connected socket with the request already
  // written: the next events read the response (tools and tests drive the
  // response reader with it). secure: the socket is a TLS socket.
  void attachConnectedSocket(SAL::TCPSocket* socket, bool secure);
  // Marks the final callback as made; true for the first caller only.
  bool claimFinalCallback() { return !m_bErrorReported.exchange(true); }
  bool finalCallbackMade() const { return m_bErrorReported.load(); }

 private:
  friend class HTTPTransport;

  void setState(int state);
  // The read loop; the lock is held.
  void handleRead();
  // The buffer the next read in the state goes to.
  aString& readTarget(int state);
  // Makes room at the end of that buffer for the next read in the state;
  // the answer is the byte count to read, 0 when no room could be had.
  int makeReadRoom(int state, aString& buffer);
  // Writes the request; true when blocked or failed (lock held).
  bool stateWritingRequest();
  // One write of m_writeBuffer: 1 emptied, 0 more remains, -2 blocked, -1 failed.
  int writeBuffer();
  // Processes the bytes buffered in the current state; false to stop reading.
  void processHeader();
  void processBody(bool closed, bool wouldBlock);
  void processChunks(bool wouldBlock);
  // processChunks for a body kept whole: decodes it in its own buffer.
  void decodeChunksInPlace(bool wouldBlock);
  void processTunnelAnswer();
  // The error code for a failed connection (TLS verification results).
  int errorFromSocket() const;
  // Over TLS a body that ends with the connection is complete only once the
  // peer's close_notify came: without it the stream may have been cut.
  bool endedUnproven() const { return m_bSecure && !m_bCloseNotify; }
  // Sets the error and makes the final error callback (once).
  void reportFailure(int error);

  SAL::SmartPtr<HTTPTransaction> self() { return SAL::SmartPtr<HTTPTransaction>(this); }

  // m_txLock guards everything below except the atomics and the fields the
  // transport sets before the transaction starts.
  SAL::Mutex m_txLock;
  HTTPMessage m_request;
  HTTPMessage m_response;
  aString m_readBuffer;
  // A chunked body kept whole: the body decoded so far (m_nDecoded bytes),
  // then the bytes read and not yet decoded.
  aString m_chunkedBody;
  int m_nDecoded = 0;
  // The current chunk's size and its data bytes still to come; whether the
  // CRLF after its data is awaited.
  int64_t m_nChunkSize = 0;
  int64_t m_nChunkLeft = 0;
  bool m_bChunkDataEnd = false;
  aString m_writeBuffer;
  bool m_bResponseComplete = false;
  bool m_bSecure = false;
  // The TLS peer ended its stream with close_notify.
  bool m_bCloseNotify = false;
  int32_t m_nTimeoutMs = 0;
  int64_t m_nContentLength = -1;
  SAL::SmartPtr<SAL::TCPSocket> m_socket;
  bool m_bNotifyBody = false;
  bool m_bTunnel = false;
  int64_t m_nBytesRead = 0;
  TimerToken m_timerToken{"HTTP_TIMEOUT"};
  std::atomic<int32_t> m_nState{httpConnecting};
  SAL::SmartPtr<HTTPTransport> m_transport;
  SAL::SmartPtr<SAL::AbstractSocketQueue> m_socketQueue;
  uint32_t m_nFlags = 0;
  std::atomic<bool> m_bErrorReported{false};
  // The transport has completed the transaction (lists, timer, queue).
  std::atomic<bool> m_completed{false};
  // Work left for after the lock is released: 1 report failure, 2 deliver the response.
  int m_pendingOutcome = 0;
  bool m_peerClosed = false;
  int m_pendingError = 0;
};

}  // namespace SIP
