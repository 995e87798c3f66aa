/*
 * Drives one HTTP exchange over a non-blocking socket as a state machine, from connecting, through
 * an optional proxy tunnel and sending the request, to reading the header and body. Socket events
 * enter at onMessage, which holds m_txLock while it writes and reads, then closes the socket and
 * reports the result after releasing the lock. Each read passes through as many states as its
 * bytes carry, so one read may finish a header and a body. A body is either handed to the listener
 * piece by piece or collected in memory for the response, as the listener's answer to the header
 * decides. A step that finds a fault sets httpReadError, and the end of the event turns that state
 * into a single failure report.
 */
#include "SIP/Protocols/HTTPTransaction.h"

#include <algorithm>
#include <cstring>

#include "SAL/Containers/Heap.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/OS/TLSSocket.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Protocols/HTTPTransport.h"

namespace SIP {

SAL_LOG_CHANNEL(getLog, "sip.HTTPTransaction")

namespace {

// Reads a decimal length as a bounded 64-bit value; false when the text is
// not a plain non-negative number (blanks around it allowed).
bool readLength(const aString& text, int64_t& value) {
  const char* p = text.c_str();
  const char* end = text.end();
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  while (end > p && (end[-1] == ' ' || end[-1] == '\t')) --end;
  // Text of blanks alone is not a length, so an empty header value fails instead of reading as
  // zero.
  if (p == end) return false;
  int64_t v = 0;
  for (; p < end; ++p) {
    if (*p < '0' || *p > '9') return false;
    // Tested before the multiplication, so v * 10 + 9 cannot pass INT64_MAX. The bound is slightly
    // strict: the last few values below INT64_MAX are refused too.
    if (v > (INT64_MAX - 9) / 10) return false;
    v = v * 10 + (*p - '0');
  }
  // Written only on success; after a false return the caller's variable keeps its old value.
  value = v;
  return true;
}

// Gives a body's buffer room for `size` bytes in all, keeping its content.
// A large body goes to a large buffer (huge pages, grown without copying);
// the heap serves when none can be had.
bool reserveBody(aString& text, int64_t size) {
  if (size <= text.getAllocLength()) return true;
  // Sizes are narrowed to int below, so anything above this cap has to be refused first.
  if (size > int64_t(INT32_MAX) - 64) return false;
  if (size >= int64_t(SAL::Heap::kHugePageBlock) && text.reserveLarge(int(size))) return true;
  return text.getBuffer(int(size)) != nullptr;
}

// Gives 0 to 15 for a hexadecimal digit of either case, and -1 for any other character, which is
// how readChunkSize finds the end of the digits.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a chunk's size line (without its CRLF): hexadecimal digits, then
// optionally blanks and chunk extensions (";..."), which are ignored.
// Anything else, or a size that does not fit in 64 bits or in a buffer, is
// no chunked body: false, and the response fails rather than end early
// with the bytes read so far.
bool readChunkSize(const char* sizeLine, int line, int64_t& size) {
  uint64_t value = 0;
  int digits = 0;
  bool overflow = false;
  for (; digits < line; ++digits) {
    const int digit = hexValue(sizeLine[digits]);
    if (digit < 0) break;
    // If one of the top four bits is set, the next shift would lose it. Leading zeros never trip
    // this, so the value counts and not the number of digits. The loop goes on after an overflow
    // so that a malformed line is still reported as malformed.
    if (value >> 60) overflow = true;
    value = (value << 4) | uint64_t(digit);
  }
  int rest = digits;
  while (rest < line && (sizeLine[rest] == ' ' || sizeLine[rest] == '\t')) ++rest;
  // "1a;x=1" stops after two digits with value 26 and is accepted because ';' follows. "1a x"
  // fails, since after the blank comes neither the end of the line nor ';'. An empty line fails
  // for want of digits.
  if (digits == 0 || (rest < line && sizeLine[rest] != ';')) {
    // Not shown: the line may be body bytes that hold a secret.
    SAL_LOG_WARN(getLog, "httpReadChunk - malformed chunk size line (%d bytes)", line);
    return false;
  }
  if (overflow) {
    SAL_LOG_WARN(getLog, "httpReadChunk - chunk size does not fit in 64 bits");
    return false;
  }
  // Checked while the value is still unsigned, so the conversion to int64_t below cannot turn a
  // huge size negative.
  if (value > uint64_t(HTTPTransaction::kMaxBufferedBody)) {
    SAL_LOG_WARN(getLog, "httpReadChunk - chunk larger than a buffer can hold");
    return false;
  }
  size = int64_t(value);
  return true;
}

}  // namespace

// ---- listener holder ------------------------------------------------------------------------

HTTPListenerHolder::~HTTPListenerHolder() = default;

void HTTPListenerHolder::setListener(HTTPResponseListener* listener) {
  SAL::SmartPtr<HTTPResponseListener> old;
  {
    SAL::MutexLock lock(m_listenerLock);
    // This second reference keeps the previous listener alive through the assignment, so a
    // destructor run by the last release cannot run under m_listenerLock.
    old = m_listener;
    m_listener = listener;
  }
  // The previous listener is released here, outside the lock.
}

// Returns a counted reference taken under the lock, so the caller may go on using the listener
// even if setListener replaces it meanwhile.
SAL::SmartPtr<HTTPResponseListener> HTTPListenerHolder::getListener() const {
  SAL::MutexLock lock(m_listenerLock);
  return m_listener;
}

// The answer holds only for the moment of the call; code that wants to use the listener should
// take it with getListener and test that.
bool HTTPListenerHolder::hasListener() const {
  SAL::MutexLock lock(m_listenerLock);
  return m_listener.get() != nullptr;
}

// ---- transaction ----------------------------------------------------------------------------

HTTPTransaction::HTTPTransaction(HTTPTransport* transport, SAL::AbstractSocketQueue* queue)
    : SAL::SocketHandler("HTTPTransaction"), m_transport(transport), m_socketQueue(queue) {}

HTTPTransaction::~HTTPTransaction() {
  m_transport.clear();
  SAL::SmartPtr<SAL::TCPSocket> socket;
  socket.swap(m_socket);
  if (socket) {
    // The queue lets go of the socket before it is closed, because the system may give a closed
    // handle's number to a new connection at once.
    if (m_socketQueue) m_socketQueue->UnregisterSocket(socket.get());
    socket->close();
  }
}

const char* HTTPTransaction::stateName(int state) {
  switch (state) {
    case httpConnecting: return "httpConnecting";
    case httpWritingRequest: return "httpWritingRequest";
    case httpUserWritingRequest: return "httpUserWritingRequest";
    case httpReadHeader: return "httpReadHeader";
    case httpReadBody: return "httpReadBody";
    case httpReadChunk: return "httpReadChunk";
    case httpReadDone: return "httpReadDone";
    case httpTunnelConnecting: return "httpTunnelConnecting";
    case httpTunnelWaiting: return "httpTunnelWaiting";
    case httpReadError: return "httpReadError";
    default: return "UNKNOWN";
  }
}

// The status line of the response once onMessage has marked it complete, the request line until
// then. The result refers to a member, so it must not outlive the transaction.
const aString& HTTPTransaction::getStartLine() const {
  return m_bResponseComplete ? m_response.getStartLine() : m_request.getStartLine();
}

SAL::SmartPtr<SAL::TCPSocket> HTTPTransaction::getSocket() {
  SAL::MutexLock lock(m_txLock);
  return m_socket;
}

// Swaps the state in one step, so the old value in the log is the one really replaced. Setting the
// current state again logs nothing.
void HTTPTransaction::setState(int state) {
  const int old = m_nState.exchange(state);
  if (old != state)
    SAL_LOG_DEBUG(getLog, "handleRead(%s %s) State change %d => %d", m_request.getMethodName(),
                  HTTPMessage::maskUrlForLog(m_request.getTarget()).c_str(), old, state);
}

// Takes the socket out of the member under the lock, so of several calls only one finds it and
// closes it; the others return early. onMessage calls this with m_txLock already held, so that
// mutex must allow the same thread to lock it again.
void HTTPTransaction::closeTransaction() {
  SAL::SmartPtr<SAL::TCPSocket> socket;
  {
    SAL::MutexLock lock(m_txLock);
    socket.swap(m_socket);
  }
  if (!socket) return;
  SAL_LOG_DEBUG(getLog, "UnregisterSocket, socket=%p (%u)", static_cast<void*>(socket.get()),
                unsigned(socket->getHandle()));
  if (m_socketQueue) m_socketQueue->UnregisterSocket(socket.get());
  socket->close();
}

// Starts the transaction on a connection that already exists, directly at reading the response
// header: no connect or request step runs, and leftover output is discarded.
void HTTPTransaction::attachConnectedSocket(SAL::TCPSocket* socket, bool secure) {
  SAL::MutexLock lock(m_txLock);
  m_socket = socket;
  m_bSecure = secure;
  m_writeBuffer.empty();
  setState(httpReadHeader);
}

// Turns the TLS layer's certificate errors into their own HTTP codes; every other cause becomes
// HTTP_ERROR_CONNECTION. It reads m_socket, so it has to run before closeTransaction takes the
// socket away.
int HTTPTransaction::errorFromSocket() const {
  if (m_bSecure && m_socket) {
    switch (m_socket->getSslError()) {
      case SAL::SSLSocket::ErrVerifyFailed:
      case SAL::SSLSocket::ErrHostMismatch:
        return HTTP_ERROR_SSL_CERT_UNTRUSTED;
      case SAL::SSLSocket::ErrNotYetValid:
        return HTTP_ERROR_SSL_CERT_NOT_YET_VALID;
      case SAL::SSLSocket::ErrExpired:
        return HTTP_ERROR_SSL_CERT_HAS_EXPIRED;
      default:
        break;
    }
  }
  return HTTP_ERROR_CONNECTION;
}

// ---- name resolution ----------------------------------------------------------------------

void HTTPTransaction::onDNSQueryResult(SAL::DNSQuery* query, const SAL::Array<SAL::DNSResult>& results) {
  (void)query;
  // Holds a reference to this object for the whole call, since the transport may drop its own
  // while it handles the result.
  SAL::SmartPtr<HTTPTransaction> keep(this);
  SAL::Host endpoint;
  for (int i = 0; i < results.size(); ++i) {
    // Record types 1 and 28 are A and AAAA. The first address of either kind is taken, and other
    // records, such as a CNAME ahead of it, are skipped.
    if (results[i].type == 1 || results[i].type == 28) {
      endpoint = results[i].address;
      endpoint.setPort(0);
      break;
    }
  }
  // A cancel while the answer was on its way ends the transaction already.
  if (getState() == httpReadError) return;
  SAL::SmartPtr<HTTPTransport> transport = m_transport;
  // Called even when no address was found; endpoint is then as default-constructed, and the
  // transport has to recognise that as a failed lookup.
  if (transport) transport->hostResolved(this, endpoint);
}

void HTTPTransaction::onDNSQueryTimeout(SAL::DNSQuery* query) {
  SAL_LOG_WARN(getLog, "%s", query ? query->getName().c_str() : "");
  // An empty result list sends a timeout down the same path as an answer without addresses.
  onDNSQueryResult(query, SAL::Array<SAL::DNSResult>());
}

void HTTPTransaction::onDNSQueryServerFailure(SAL::DNSQuery* query, int32_t code) {
  SAL_LOG_WARN(getLog, "%s (%d)", query ? query->getName().c_str() : "", int(code));
  onDNSQueryResult(query, SAL::Array<SAL::DNSResult>());
}

// ---- socket events --------------------------------------------------------------------------

void HTTPTransaction::onMessage(SAL::SocketMessage& message) {
  SAL::SmartPtr<HTTPTransaction> keep(this);
  SAL::SmartPtr<HTTPTransport> transport;
  int outcome = 0;  // 1 failure to report, 2 response complete
  int error = HTTP_ERROR_NONE;
  {
    SAL::MutexLock lock(m_txLock);
    // Once closeTransaction has taken the socket, late events for it end here.
    if (!m_socket) return;
    const int state = getState();
    if (state == httpReadDone || state == httpReadError) {
      SAL_LOG_WARN(getLog, "Received SocketEvent while in state %d", state);
      return;
    }
    SAL::SmartPtr<SAL::TCPSocket> socket = m_socket;
    uint32_t event = message.event;
    if (m_bSecure) {
      // The TLS layer gets a copy, so message.event stays as it arrived for the log below. It can
      // turn the event into a write; that branch ends with handleRead, so data waiting to be read
      // is still picked up.
      SAL::SocketMessage copy = message;
      if (socket->socketEventPreNotify(copy) == SAL::SOCKET_EVENT_WRITE) event = SAL::SOCKET_EVENT_WRITE;
    }
    transport = m_transport;
    if (!transport) {
      SAL_LOG_WARN(getLog, "Mgr is null");
      return;
    }
    if (!m_socket) {
      SAL_LOG_WARN(getLog, "Socket is NULL");
      return;
    }

    if (m_bSecure && socket->getSslError() != SAL::SSLSocket::ErrNone) {
      // The TLS layer failed (handshake, verification): its connection is
      // gone, whatever the event.
      SAL_LOG_WARN(getLog, "TLS failed with error %d for transaction %s", socket->getSslError(),
                   HTTPMessage::maskUrlForLog(m_request.getTarget()).c_str());
      setState(httpReadError);
    } else if (event == SAL::SOCKET_EVENT_WRITE) {
      bool stop = false;
      // The first write event in this state means that the connection is up.
      if (getState() == httpConnecting) {
        if (m_bTunnel) {
          SAL_LOG_DEBUG(getLog, "%s: Socket %p connected to tunneling proxy", HTTPMessage::maskUrlForLog(m_request.getTarget()).c_str(),
                        static_cast<void*>(socket.get()));
          // The URL's own port (443 only when it names none).
          const Uri& url = m_request.getUrl();
          const unsigned port = url.getPort() ? url.getPort() : 443u;
          // A URL with host h and no port gives "CONNECT h:443 HTTP/1.0". The real request is not
          // put in this buffer until the tunnel stands and TLS has been set up over it.
          m_writeBuffer.format("CONNECT %s:%u HTTP/1.0\r\n\r\n", url.getHost().c_str(), port);
          setState(httpTunnelConnecting);
        } else {
          SAL_LOG_DEBUG(getLog, "Socket %p connected for transaction %s", static_cast<void*>(socket.get()),
                        HTTPMessage::maskUrlForLog(m_request.getTarget()).c_str());
          setState(httpWritingRequest);
        }
        // Runs after the state change, so the transport sees the new state. The direct branch puts
        // nothing in m_writeBuffer itself; if it is empty after this call, writeBuffer counts the
        // request as sent.
        transport->onTransactionConnected(this);
      }
      if (getState() == httpTunnelConnecting) {
        const int r = writeBuffer();
        if (r == -2) {
          stop = true;
        } else if (r == -1) {
          SAL_LOG_WARN(getLog, "write error for socket %p transaction %s", static_cast<void*>(socket.get()),
                       HTTPMessage::maskUrlForLog(m_request.getTarget()).c_str());
          setState(httpReadError);
        } else if (r == 1) {
          // Nothing is left to send until the proxy answers, and a writable socket would otherwise
          // keep raising write events. processTunnelAnswer switches them on again.
          if (m_socketQueue) m_socketQueue->NotifyWrite(socket.get(), false);
          setState(httpTunnelWaiting);
        } else {
          // Part of the CONNECT request is still buffered; write events stay on, and the next one
          // continues from there.
          stop = true;
        }
      }
      if (!stop && getState() == httpWritingRequest) stop = stateWritingRequest();
      if (!stop && getState() == httpUserWritingRequest) {
        SAL::SmartPtr<HTTPResponseListener> listener = getListener();
        // True from the listener means that it has more body to write, so the state stays and the
        // next write event asks again. False, or no listener, ends the request body.
        if (listener && m_socket && listener->onHTTPRequestBody(m_request, m_socket.get())) {
          stop = true;
        } else if (getState() == httpUserWritingRequest) {
          if (m_socketQueue && m_socket) m_socketQueue->NotifyWrite(m_socket.get(), false);
          setState(httpReadHeader);
        }
      }
      // The answer may already be waiting by now. If the request is only partly sent, handleRead
      // sees the writing state and returns at once.
      if (!stop && getState() != httpReadError) handleRead();
    } else if (event == SAL::SOCKET_EVENT_READ) {
      handleRead();
    } else if (event == SAL::SOCKET_EVENT_CLOSE) {
      // Bytes that arrived with the close are read first.
      const int before = getState();
      if (before == httpReadHeader || before == httpReadBody || before == httpReadChunk ||
          before == httpTunnelWaiting)
        handleRead();
      const int state = getState();
      // A body without a length is complete when the connection ends. handleRead finishes it when
      // its read reports the close; this covers the case where the read only found no more data
      // for now. In any other unfinished state, a close is a failure.
      if (state == httpReadBody && m_nContentLength == -1 && !endedUnproven()) {
        SAL_LOG_DEBUG(getLog, "Socket closed - finished reading body, %d bytes", m_readBuffer.getLength());
        if (!m_bNotifyBody) m_response.takeBody(std::move(m_readBuffer), true);
        m_readBuffer.empty();
        setState(httpReadDone);
      } else if (state != httpReadDone && state != httpReadError) {
        SAL_LOG_WARN(getLog, "socket %p closed for transaction %s in state %d (evt=%d)",
                     static_cast<void*>(socket.get()), HTTPMessage::maskUrlForLog(m_request.getTarget()).c_str(), state, int(message.event));
        setState(httpReadError);
      }
    }

    const int finalState = getState();
    // The socket test keeps a transaction that was already closed, for example from within a
    // callback, from being reported a second time here.
    if (finalState == httpReadError && m_socket) {
      SAL_LOG_WARN(getLog, "httpReadError for socket %p for transaction %s", static_cast<void*>(m_socket.get()),
                   HTTPMessage::maskUrlForLog(m_request.getTarget()).c_str());
      // A recorded m_pendingError takes precedence over what the socket can tell. Both are read
      // before closeTransaction, which clears m_socket.
      error = m_pendingError ? m_pendingError : errorFromSocket();
      closeTransaction();
      outcome = 1;
    } else if (finalState == httpReadDone && m_socket) {
      closeTransaction();
      m_bResponseComplete = true;
      outcome = 2;
    }
  }

  // From here on the lock is free, so these callbacks can wait for or call into other threads
  // without holding up the transaction. The local transport reference keeps the transport alive
  // until both calls are done.
  if (outcome == 1) {
    reportFailure(error);
    transport->completeOnce(this);
  } else if (outcome == 2) {
    transport->onResponse(this);
    transport->completeOnce(this);
  }
}

// Sends onHTTPError at most once: claimFinalCallback refuses when the final callback has already
// been claimed. Without a listener nothing is claimed.
void HTTPTransaction::reportFailure(int error) {
  SAL::SmartPtr<HTTPResponseListener> listener = getListener();
  if (!listener) {
    SAL_LOG_WARN(getLog, "No handler");
    return;
  }
  if (!claimFinalCallback()) {
    SAL_LOG_WARN(getLog, "Callback already sent");
    return;
  }
  m_request.setError(error);
  listener->onHTTPError(m_request);
}

// Makes one attempt to send the buffer. Returns 1 when it is empty, 0 when bytes remain, -2 when
// the socket would block and -1 on an error or without a socket.
int HTTPTransaction::writeBuffer() {
  if (!m_socket) return -1;
  if (m_writeBuffer.isEmpty()) return 1;
  int written = 0;
  const int r = m_socket->write(m_writeBuffer.c_str(), m_writeBuffer.getLength(), written);
  // Sent bytes leave the buffer whatever the result, so that none goes out twice. With 60 of 100
  // bytes written, the last 40 stay and the call returns 0, unless the write itself gave a
  // negative result.
  if (written > 0) {
    if (written >= m_writeBuffer.getLength())
      m_writeBuffer.empty();
    else
      m_writeBuffer = m_writeBuffer.mid(written);
  }
  if (r == -2) return -2;
  if (r < 0) return -1;
  return m_writeBuffer.isEmpty() ? 1 : 0;
}

// Sends the request and, once it is all out, chooses the next state. True tells onMessage to do
// nothing more for this event, because the socket would block, writing failed or a callback
// changed the state.
bool HTTPTransaction::stateWritingRequest() {
  const int r = writeBuffer();
  if (r == -2) return true;
  if (r == -1) {
    SAL_LOG_WARN(getLog, "write error for socket %p transaction %s", static_cast<void*>(m_socket.get()),
                 HTTPMessage::maskUrlForLog(m_request.getTarget()).c_str());
    // The failure is reported (once) when the event ends, with the socket
    // closed and the transaction completed.
    setState(httpReadError);
    return true;
  }
  // Some bytes remain, so the state stays httpWritingRequest and the next write event comes back
  // here.
  if (r == 0) return false;
  SAL::SmartPtr<HTTPResponseListener> listener = getListener();
  // The answer decides whether the listener supplies a request body itself; without a listener
  // there is none.
  const bool userBody = listener ? listener->onHTTPRequestSent(m_request) : false;
  SAL_LOG_DEBUG(getLog, "Request fully sent for transaction %s", HTTPMessage::maskUrlForLog(m_request.getTarget()).c_str());
  if (m_transport) m_transport->onRequestSent(this);
  if (getState() != httpWritingRequest) return true;  // cancelled meanwhile
  if (userBody) {
    SAL_LOG_DEBUG(getLog, "User is requesting to write body for transaction %s", HTTPMessage::maskUrlForLog(m_request.getTarget()).c_str());
    setState(httpUserWritingRequest);
  } else {
    // A TLS socket keeps write events while encrypted bytes wait to go out.
    SAL::SSLSocket* tls = m_bSecure ? dynamic_cast<SAL::SSLSocket*>(m_socket.get()) : nullptr;
    if (m_socketQueue && m_socket && !(tls && tls->hasPendingOutput()))
      m_socketQueue->NotifyWrite(m_socket.get(), false);
    setState(httpReadHeader);
  }
  return false;
}

// Reads until the socket would block, the response ends or the state is no longer one that reads.
// After each read the buffered bytes are processed at once, so the next read can go to another
// buffer or, once a tunnel stands, to another socket.
void HTTPTransaction::handleRead() {
  if (!m_socket || !m_socket->isValid()) {
    SAL_LOG_WARN(getLog, "Socket is not valid");
    setState(httpReadError);
    return;
  }
  for (;;) {
    const int state = getState();
    if (state == httpConnecting || state == httpWritingRequest || state == httpUserWritingRequest ||
        state == httpTunnelConnecting || state == httpReadDone || state == httpReadError)
      return;
    if (!m_socket) return;
    // The bytes go straight to the end of the read buffer (for a body kept
    // whole, its own buffer).
    aString& buffer = readTarget(state);
    const int have = buffer.getLength();
    const int want = makeReadRoom(state, buffer);
    if (want <= 0) {
      SAL_LOG_WARN(getLog, "No room for %d more bytes", have);
      setState(httpReadError);
      return;
    }
    // The room is asked for behind the bytes already there, which stay in place; releaseBuffer
    // below then sets the real length.
    const int n = m_socket->read(buffer.getBuffer(have + want) + have, want);
    bool wouldBlock = false;
    bool closed = false;
    // The socket returns -2 for no data now and 0 for the end of the stream. Other negative values
    // are errors, except on a TLS socket that records no TLS error.
    if (n == -2) {
      wouldBlock = true;
    } else if (n == 0 || (n < 0 && m_bSecure && m_socket->getSslError() == 0)) {
      // A TLS close_notify ends the stream as a plain close does; a TLS
      // connection that ends without one (read 0) may have been cut.
      SAL_LOG_DEBUG(getLog, "graceful close");
      closed = true;
      if (n < 0) m_bCloseNotify = true;
    } else if (n < 0) {
      SAL_LOG_WARN(getLog, "Socket read returned error %d", n);
      // Takes back the room requested for the read, so the buffer again ends at its last valid
      // byte.
      buffer.releaseBuffer(have);
      setState(httpReadError);
      return;
    } else {
      SAL_LOG_DEBUG(getLog, "read %d/%d bytes, state=%s", n, want, stateName(state));
    }
    // A negative result counts as no bytes, which leaves the length at have.
    buffer.releaseBuffer(have + std::max(n, 0));

    // Process what is buffered, through as many states as it carries.
    for (;;) {
      const int before = getState();
      if (before == httpTunnelWaiting)
        processTunnelAnswer();
      else if (before == httpReadHeader)
        processHeader();
      else if (before == httpReadBody)
        processBody(closed, wouldBlock);
      else if (before == httpReadChunk)
        processChunks(wouldBlock);
      const int after = getState();
      // An unchanged state means that more bytes are needed. Without this loop, a body that came
      // in the same read as its header would wait for another read, which might never bring
      // anything.
      if (after == before || after == httpReadDone || after == httpReadError || after == httpWritingRequest) break;
    }

    const int now = getState();
    if (now == httpReadDone || now == httpReadError) return;
    // processBody has already ended a body that may finish with the connection, so a close that
    // gets this far cut the response short.
    if (closed) {
      SAL_LOG_WARN(getLog, "socket %p closed for transaction %s in state %d", static_cast<void*>(m_socket.get()),
                   HTTPMessage::maskUrlForLog(m_request.getTarget()).c_str(), now);
      setState(httpReadError);
      return;
    }
    if (wouldBlock || now == httpWritingRequest) return;
  }
}

aString& HTTPTransaction::readTarget(int state) {
  // A chunked body kept whole is read into its own buffer and decoded there.
  return state == httpReadChunk && !m_bNotifyBody ? m_chunkedBody : m_readBuffer;
}

// Returns how many bytes the next read may take, after making room for them behind the buffer's
// content, or 0 if that room cannot be had.
int HTTPTransaction::makeReadRoom(int state, aString& buffer) {
  const int have = buffer.getLength();
  // A body kept whole is read straight into its own buffer: with a known
  // length up to the bytes still missing, a chunked one in steps of up to
  // kChunkedReadStep, one that ends with the connection as much as its room
  // takes. Everything else is read in steps.
  const bool body = !m_bNotifyBody && (state == httpReadBody || state == httpReadChunk);
  const bool known = body && state == httpReadBody && m_nContentLength >= 0;
  int64_t most = kReadStep;
  // With a length of 5000 and 1200 bytes present, at most 3800 are asked for, so the read cannot
  // run past the body.
  if (known && m_nContentLength > have)
    most = m_nContentLength - have;
  else if (body && state == httpReadChunk)
    most = kChunkedReadStep;  // decoded while the bytes are still in the cache
  else if (body && !known)
    most = INT32_MAX;
  const int64_t alloc = buffer.getAllocLength();
  const int64_t least = std::min<int64_t>(most, kReadStep);
  // Growing is avoided while the free room holds a full step, or all that is missing if that is
  // less.
  if (alloc - have >= least) return int(std::min(most, alloc - have));
  // Geometric growth: a body read in steps is copied O(length) times in
  // all (a large one not at all: its pages move). A body of known length
  // gets room for all of it at once, up to kMaxReservedBody (the peer's
  // claim alone reserves address space, not memory), and never more than
  // its length.
  int64_t size = std::max<int64_t>(int64_t(have) + least, alloc * 2);
  if (known && m_nContentLength > have)
    size = std::min(std::max(size, std::min(m_nContentLength, kMaxReservedBody)), m_nContentLength);
  size = std::min<int64_t>(size, int64_t(INT32_MAX) - 64);
  // The cap left less than one step free: the buffer cannot grow further, and handleRead treats
  // the 0 as an error.
  if (size < int64_t(have) + least) return 0;
  if (!(body ? reserveBody(buffer, size) : buffer.getBuffer(int(size)) != nullptr)) return 0;
  // The allocation may turn out larger than requested; the extra room is used, but never beyond
  // the limit set above.
  return int(std::min<int64_t>(most, int64_t(buffer.getAllocLength()) - have));
}

// Waits for the proxy's whole answer, then wraps the connected socket in TLS and starts sending
// the real request over it. Any code other than 200 fails the transaction.
void HTTPTransaction::processTunnelAnswer() {
  if (m_readBuffer.find("\r\n\r\n") < 0) return;
  const int lineEnd = m_readBuffer.find("\r\n");
  aString version, reason;
  int code = -1;
  if (!HTTPMessage::splitStatusLine(m_readBuffer.c_str(), lineEnd, version, code, reason)) {
    SAL_LOG_WARN(getLog, "Could not parse CONNECT response status line");
    setState(httpReadError);
    return;
  }
  SAL_LOG_DEBUG(getLog, "Parsed CONNECT response status line code %d", code);
  // The proxy's answer is dropped entirely, so processHeader later starts with the server's own
  // response.
  m_readBuffer.empty();
  if (code != 200) {
    setState(httpReadError);
    return;
  }
  int verify = SAL::SSL_VERIFY_FROM_CONFIG;
  // The verify flag is tested first and wins if both are set; with neither, the configuration
  // decides.
  if (m_nFlags & HTTP_FLAG_VERIFY_CERT) {
    verify = SAL::SSL_VERIFY_ON;
  } else if (m_nFlags & HTTP_FLAG_NO_VERIFY_CERT) {
    SAL_LOG_WARN(getLog, "Server certificate of %s is not verified (HTTP_FLAG_NO_VERIFY_CERT)",
                 m_request.getUrl().getHost().c_str());
    verify = SAL::SSL_VERIFY_OFF;
  }
  uint32_t trace = m_request.getTraceCategory();
  if (m_nFlags & HTTP_FLAG_NO_TRACE) trace |= SAL::Socket::TRACE_NEVER;
  aString host = m_request.getUrl().getHost();
  // An IPv6 literal stands in brackets in a URL, but the TLS layer gets it bare: "[::1]" has 5
  // characters, and mid(1, 3) leaves "::1".
  if (host.startsWith("[") && host.endsWith("]")) host = host.mid(1, host.getLength() - 2);
  SAL::SmartPtr<SAL::SSLSocket> tls;
  if (!SAL::SSLSocket::fromTcpSocket(tls, m_socket.get(), this, verify, m_socketQueue.get(), trace, host.c_str())) {
    SAL_LOG_WARN(getLog, "TLS over the tunnel could not start");
    setState(httpReadError);
    return;
  }
  // Replaced only after TLS was set up, so after a failure m_socket is still the plain socket, and
  // onMessage closes that one.
  m_socket = tls;
  m_bSecure = true;
  // Set before stateWritingRequest runs, because that method takes any other state after its
  // callbacks for a cancel.
  setState(httpWritingRequest);
  m_request.toString(m_writeBuffer);
  // Write events were switched off after the CONNECT request; they are needed again in case the
  // request does not go out in one attempt.
  if (m_socketQueue) m_socketQueue->NotifyWrite(m_socket.get(), true);
  stateWritingRequest();
}

// Takes complete headers off the read buffer until a final one is found, then chooses how the body
// will be read. With no blank line in the buffer yet, it returns and leaves the bytes for the next
// read.
void HTTPTransaction::processHeader() {
  for (;;) {
    SAL_LOG_DEBUG(getLog, "httpReadHeader");
    const int end = m_readBuffer.find("\r\n\r\n");
    if (end < 0) return;
    const int lineEnd = m_readBuffer.find("\r\n");
    aString version, reason;
    int code = -1;
    if (!HTTPMessage::splitStatusLine(m_readBuffer.c_str(), lineEnd, version, code, reason)) {
      aString line(m_readBuffer.c_str(), std::min(lineEnd, 200));
      SAL_LOG_WARN(getLog, "Could not parse response status line [%s]", line.c_str());
      setState(httpReadError);
      return;
    }
    SAL_LOG_DEBUG(getLog, "Parsed response status line %s", aString(m_readBuffer.c_str(), lineEnd).c_str());
    // An interim answer (1xx other than 101) comes before the final one,
    // often as its status line alone: it is passed over.
    const bool interim = code >= 100 && code < 200 && code != 101;
    // The block includes the blank line. For "HTTP/1.1 100 Continue" without fields, lineEnd and
    // end are both 21 and the block is 25 bytes; equal positions are how an answer without fields
    // is recognised below.
    const aString block = m_readBuffer.left(end + 4);
    // What remains is the start of the body or, after an interim answer, of the next header.
    m_readBuffer = m_readBuffer.mid(end + 4);
    m_response.clear();
    if (interim && lineEnd == end) {
      SAL_LOG_DEBUG(getLog, "Interim response %d without header fields", code);
      continue;
    }
    if (!m_response.parseHeader(block.c_str(), block.getLength())) {
      aString masked;
      HTTPMessage::maskForLog(block.c_str(), block.getLength(), masked, false);
      SAL_LOG_WARN(getLog, "error parsing HTTP header [%s]", masked.c_str());
      setState(httpReadError);
      return;
    }
    // Masking a copy of the header costs time, so it is done only when there is a logger for debug
    // messages.
    if (SAL::Logger* log = getLog(SAL::LOG_DEBUG)) {
      (void)log;
      aString masked;
      HTTPMessage::maskForLog(block.c_str(), block.getLength(), masked, false);
      SAL_LOG_DEBUG(getLog, "Response header:\n%s", masked.c_str());
    }

    // A response to HEAD has no body whatever its fields announce, so a Content-Length must not
    // make the transaction wait for one. The listener's header callback is not called on this
    // path.
    if (m_request.getMethod() == HTTPMessage::METHOD_HEAD) {
      if (interim) continue;
      setState(httpReadDone);
      return;
    }
    SAL::SmartPtr<HTTPResponseListener> listener = getListener();
    // Also called for an interim answer that has fields; each call sets the flag anew, so the
    // final header's answer counts. Without a listener the body is kept in memory.
    m_bNotifyBody = listener ? listener->onHTTPResponseHeader(this) : false;
    if (getState() != httpReadHeader) return;  // cancelled from the callback
    if (m_bNotifyBody) SAL_LOG_INFO(getLog, "Handler will receive data notifications");
    if (interim) continue;

    // Chunked coding is tested before Content-Length because it takes precedence in HTTP when a
    // response carries both.
    if (m_response.hasHeader("Transfer-Encoding") &&
        m_response.getHeader("Transfer-Encoding").compareNoCase("chunked") == 0) {
      setState(httpReadChunk);
    } else if (m_response.hasHeader("Content-Length")) {
      int64_t length = 0;
      if (!readLength(m_response.getHeader("Content-Length"), length)) {
        SAL_LOG_WARN(getLog, "Invalid content-length [%s]", m_response.getHeader("Content-Length").c_str());
        setState(httpReadError);
        return;
      }
      // The limit applies only to a body kept whole; one passed on in pieces may have any length
      // that readLength accepts.
      if (!m_bNotifyBody && length > kMaxBufferedBody) {
        SAL_LOG_WARN(getLog, "Content-length %lld is more than a body in memory can hold", (long long)length);
        setState(httpReadError);
        return;
      }
      // The body's buffer is made when its bytes are read (makeReadRoom).
      m_nContentLength = length;
      setState(httpReadBody);
      SAL_LOG_DEBUG(getLog, "Got content-length of %lld", (long long)length);
    } else if (m_response.hasHeader("Connection") &&
               m_response.getHeader("Connection").compareNoCase("close") == 0) {
      // A length of -1 stands for a body that lasts until the connection closes.
      m_nContentLength = -1;
      SAL_LOG_WARN(getLog, "No content-length header");
      setState(httpReadBody);
    } else if (version.compareNoCase("HTTP/1.0") == 0) {
      // An HTTP/1.0 body without a length ends with the connection.
      m_nContentLength = -1;
      SAL_LOG_DEBUG(getLog, "HTTP/1.0 response without content-length: reading until close");
      setState(httpReadBody);
    } else if (code == 200) {
      SAL_LOG_WARN(getLog, "No content-length, no transfer-encoding, and no connection: close");
      setState(httpReadError);
    } else {
      // Other codes without any sign of a body, such as 204 or 304, are complete with their
      // header.
      setState(httpReadDone);
    }
    return;
  }
}

// Handles a body that has a known length or ends with the connection. In notify mode each piece is
// delivered and dropped, and m_nBytesRead measures progress; otherwise everything gathers in
// m_readBuffer, whose length is the progress.
void HTTPTransaction::processBody(bool closed, bool wouldBlock) {
  (void)wouldBlock;
  if (m_bNotifyBody) {
    SAL::SmartPtr<HTTPResponseListener> listener = getListener();
    while ((m_nContentLength < 0 || m_nBytesRead < m_nContentLength) && !m_readBuffer.isEmpty()) {
      // The listener never gets bytes beyond the announced length: with 8 of 10 bytes delivered
      // and 5 in the buffer, only 2 are passed on.
      int count = m_readBuffer.getLength();
      if (m_nContentLength >= 0 && int64_t(count) > m_nContentLength - m_nBytesRead)
        count = int(m_nContentLength - m_nBytesRead);
      if (listener) listener->onHTTPResponseBody(this, m_readBuffer.c_str(), count);
      m_nBytesRead += count;
      if (count >= m_readBuffer.getLength())
        m_readBuffer.releaseBuffer(0);  // emptied; its room serves the next read
      else
        m_readBuffer = m_readBuffer.mid(count);
      if (getState() != httpReadBody) return;  // cancelled from the callback
    }
    if (m_nContentLength >= 0 && m_nBytesRead >= m_nContentLength) {
      SAL_LOG_DEBUG(getLog, "byteread=%lld, contentlength=%lld", (long long)m_nBytesRead, (long long)m_nContentLength);
      setState(httpReadDone);
    } else if (closed && m_nContentLength < 0 && endedUnproven()) {
      SAL_LOG_WARN(getLog, "TLS connection closed without close_notify after %lld bytes: body may be cut",
                   (long long)m_nBytesRead);
      setState(httpReadError);
    } else if (closed && m_nContentLength < 0) {
      SAL_LOG_INFO(getLog, "Graceful close - read %lld bytes", (long long)m_nBytesRead);
      setState(httpReadDone);
    } else if (closed) {
      SAL_LOG_INFO(getLog, "Connection closed but we only read %lld / %lld", (long long)m_nBytesRead,
                   (long long)m_nContentLength);
      setState(httpReadError);
    }
    return;
  }
  // Nothing has been taken from the buffer in this mode, so its length is the size of the body so
  // far.
  const int have = m_readBuffer.getLength();
  if (m_nContentLength >= 0) {
    if (int64_t(have) >= m_nContentLength) {
      // The received bytes are the body as carried on the wire (shared, not copied).
      if (int64_t(have) == m_nContentLength)
        m_response.takeBody(std::move(m_readBuffer), false);
      else
        m_response.takeBody(m_readBuffer.left(int(m_nContentLength)), false);
      m_readBuffer.empty();
      SAL_LOG_DEBUG(getLog, "done reading %d / %lld", have, (long long)m_nContentLength);
      setState(httpReadDone);
    } else if (closed) {
      SAL_LOG_INFO(getLog, "Connection closed but we only read %d / %lld", have, (long long)m_nContentLength);
      setState(httpReadError);
    } else {
      SAL_LOG_DEBUG(getLog, "read %d / %lld", have, (long long)m_nContentLength);
    }
    return;
  }
  SAL_LOG_DEBUG(getLog, "Content-Length = -1, read as much as possible");
  // No length was announced that could have been refused beforehand, so the size is checked after
  // every read.
  if (int64_t(have) > kMaxBufferedBody) {
    SAL_LOG_WARN(getLog, "Body of %d bytes is more than a body in memory can hold", have);
    setState(httpReadError);
    return;
  }
  if (closed && endedUnproven()) {
    SAL_LOG_WARN(getLog, "TLS connection closed without close_notify after %d bytes: body may be cut", have);
    setState(httpReadError);
  } else if (closed) {
    SAL_LOG_INFO(getLog, "Graceful close - read %d bytes", have);
    m_response.takeBody(std::move(m_readBuffer), false);
    m_readBuffer.empty();
    setState(httpReadDone);
  }
}

// In notify mode the listener gets one call for each chunk, and only when the whole chunk with its
// closing CRLF is in the read buffer. A body kept whole is decoded by decodeChunksInPlace instead.
void HTTPTransaction::processChunks(bool wouldBlock) {
  SAL_LOG_DEBUG(getLog, "httpReadChunk");
  if (!m_bNotifyBody) {
    decodeChunksInPlace(wouldBlock);
    return;
  }
  const bool debugBodies = SAL::ConfigurationStore::getInt("HTTP.Debug", 0) != 0;
  SAL::SmartPtr<HTTPResponseListener> listener = getListener();
  // The chunks taken from the read buffer are dropped from it once, when
  // this pass waits for more data: moving the rest down after every chunk
  // copied a full read buffer per chunk.
  int offset = 0;
  const auto keepUnread = [this, &offset] {
    if (offset >= m_readBuffer.getLength())
      m_readBuffer.empty();
    else if (offset > 0)
      m_readBuffer.remove(0, offset);
  };
  for (;;) {
    const int length = m_readBuffer.getLength();
    const char* text = m_readBuffer.c_str();
    while (offset < length && (text[offset] == '\r' || text[offset] == '\n')) ++offset;
    // The offset still points at the size line if the line or its data is incomplete, so the next
    // pass parses that chunk again from its start.
    const int lineEnd = m_readBuffer.find("\r\n", offset);
    if (lineEnd < 0) {
      SAL_LOG_DEBUG(getLog, "%s", wouldBlock ? "httpReadChunk - wait for more data" : "httpReadChunk - read more data");
      keepUnread();
      return;
    }
    const char* sizeLine = text + offset;
    const int line = lineEnd - offset;
    int64_t size = 0;
    if (!readChunkSize(sizeLine, line, size)) {
      setState(httpReadError);
      return;
    }
    if (debugBodies)
      SAL_LOG_DEBUG(getLog, "httpReadChunk - found chunk, length %d (%s)", int(size), sizeLine);
    else
      SAL_LOG_DEBUG(getLog, "httpReadChunk - found chunk, length %d", int(size));
    if (size == 0) {
      // The chunk of size 0 ends the body; whatever is buffered after it, trailer fields included,
      // is discarded.
      m_readBuffer.empty();
      setState(httpReadDone);
      return;
    }
    // Counts the size line, its CRLF, the data and the closing CRLF: "5", CRLF, "hello", CRLF
    // needs 1 + 2 + 5 + 2 = 10 bytes.
    const int64_t need = int64_t(line) + 2 + size + 2;
    if (int64_t(length - offset) < need) {
      if (wouldBlock)
        SAL_LOG_DEBUG(getLog, "httpReadChunk - wait for more data (%d < %d + %d + 2)", length - offset, line,
                      int(size));
      else
        SAL_LOG_DEBUG(getLog, "httpReadChunk - continue reading (%d < %d + %d + 2)", length - offset, line,
                      int(size));
      keepUnread();
      return;
    }
    const char* data = sizeLine + line + 2;
    if (data[size] != '\r' || data[size + 1] != '\n') {
      // The chunk's data does not end where its size says.
      SAL_LOG_WARN(getLog, "httpReadChunk - chunk of %d bytes not followed by CRLF", int(size));
      setState(httpReadError);
      return;
    }
    // The data points into m_readBuffer, whose consumed part is removed later, so the listener has
    // to copy what it wants to keep.
    if (listener) listener->onHTTPResponseBody(this, data, int(size));
    m_nBytesRead += size;
    if (getState() != httpReadChunk) return;  // cancelled from the callback
    offset += int(need);
  }
}

// Strips the chunk framing inside the body's own buffer. A pass may stop anywhere, even within a
// chunk's data; m_nDecoded, m_nChunkLeft and m_bChunkDataEnd tell the next pass where to go on. So
// a large chunk need not arrive whole before it is decoded.
void HTTPTransaction::decodeChunksInPlace(bool wouldBlock) {
  // The bytes that came after the header were read into the read buffer;
  // all later ones are read straight into the body's buffer.
  if (!m_readBuffer.isEmpty()) {
    // Taking over the whole buffer saves a copy when there is nothing to append to.
    if (m_chunkedBody.isEmpty())
      m_chunkedBody.swap(m_readBuffer);
    else
      m_chunkedBody.append(m_readBuffer);
    m_readBuffer.empty();
  }
  const bool debugBodies = SAL::ConfigurationStore::getInt("HTTP.Debug", 0) != 0;
  const int length = m_chunkedBody.getLength();
  char* text = m_chunkedBody.getBuffer(length);
  if (!text) {
    setState(httpReadError);
    return;
  }
  // [0, out): the body decoded so far; [offset, length): the bytes still to
  // decode. Chunk data moves down over the framing before it.
  int out = m_nDecoded;
  // Both positions start equal because the previous pass moved its undecoded bytes right behind
  // the decoded ones.
  int offset = m_nDecoded;
  for (;;) {
    if (m_nChunkLeft > 0) {
      const int n = int(std::min<int64_t>(m_nChunkLeft, length - offset));
      // The two ranges may overlap, hence memmove. In "3", CRLF, "abc", CRLF, "2", CRLF, "de",
      // CRLF, the data "abc" moves from 3 to 0 and "de" from 11 to 3, which gives "abcde". Since
      // out never passes offset, no undecoded byte is overwritten.
      if (n > 0 && out != offset) std::memmove(text + out, text + offset, size_t(n));
      out += n;
      offset += n;
      m_nChunkLeft -= n;
      m_nBytesRead += n;
      // The buffer ran out within the chunk's data; m_nChunkLeft holds the number of bytes still
      // to come.
      if (m_nChunkLeft > 0) break;
      m_bChunkDataEnd = true;
    }
    if (m_bChunkDataEnd) {
      // The CRLF may be split between two reads. m_bChunkDataEnd stays set, so the next pass
      // checks it before looking for a size line.
      if (length - offset < 2) break;
      if (text[offset] != '\r' || text[offset + 1] != '\n') {
        // The chunk's data does not end where its size says.
        SAL_LOG_WARN(getLog, "httpReadChunk - chunk of %lld bytes not followed by CRLF", (long long)m_nChunkSize);
        setState(httpReadError);
        return;
      }
      offset += 2;
      m_bChunkDataEnd = false;
    }
    while (offset < length && (text[offset] == '\r' || text[offset] == '\n')) ++offset;
    const int lineEnd = m_chunkedBody.find("\r\n", offset);
    if (lineEnd < 0) {
      SAL_LOG_DEBUG(getLog, "%s", wouldBlock ? "httpReadChunk - wait for more data" : "httpReadChunk - read more data");
      break;
    }
    const char* sizeLine = text + offset;
    const int line = lineEnd - offset;
    int64_t size = 0;
    if (!readChunkSize(sizeLine, line, size)) {
      setState(httpReadError);
      return;
    }
    if (debugBodies)
      SAL_LOG_DEBUG(getLog, "httpReadChunk - found chunk, length %d (%.*s)", int(size), line, sizeLine);
    else
      SAL_LOG_DEBUG(getLog, "httpReadChunk - found chunk, length %d", int(size));
    if (size == 0) {
      // Cuts off the framing left behind the decoded bytes, so that the response receives the body
      // alone.
      m_chunkedBody.releaseBuffer(out);
      m_response.takeBody(std::move(m_chunkedBody), false);
      m_chunkedBody.empty();
      m_readBuffer.empty();
      setState(httpReadDone);
      return;
    }
    // readChunkSize limits a single chunk; this limits the sum, before any data of the new chunk
    // is taken.
    if (int64_t(out) + size > kMaxBufferedBody) {
      SAL_LOG_WARN(getLog, "httpReadChunk - body larger than a buffer can hold");
      setState(httpReadError);
      return;
    }
    offset = lineEnd + 2;
    // Kept only for the message about a missing CRLF, because m_nChunkLeft has counted down to 0
    // by then.
    m_nChunkSize = size;
    m_nChunkLeft = size;
  }
  // The bytes not yet decoded move down to the end of the decoded body.
  if (offset > out && length > offset) std::memmove(text + out, text + offset, size_t(length - offset));
  m_nDecoded = out;
  // With out 3, offset 9 and length 12, the 3 undecoded bytes now lie at 3 and the buffer ends at
  // 6, where the next read adds its bytes.
  m_chunkedBody.releaseBuffer(out + (length - offset));
}

}  // namespace SIP
