// fuzz-links: sipprotocols
// Fuzzes the HTTP response reader of a transaction through all its reading
// states: header blocks (100 Continue included), bodies by length, until
// close and chunked, with and without body notification, the input cut into
// reads of fuzzer-chosen sizes; and the whole-message parser on the same
// bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "SAL/Log/Logger.h"
#include "SAL/OS/SocketQueue.h"
#include "SIP/Protocols/HTTPTransaction.h"
#include "SIP/Protocols/HTTPTransport.h"

namespace {

// A connected socket whose reads hand out the fuzz input in pieces, then
// would block once, then report the close.
class ScriptedSocket : public SAL::TCPSocket {
 public:
  ScriptedSocket(const uint8_t* data, size_t size, uint8_t step) : m_data(data), m_size(size), m_step(step) {}
  bool isValid() const override { return true; }
  void close() override {}
  int read(void* buffer, int size) override {
    if (m_pos >= m_size) return m_closeNow ? 0 : (m_closeNow = true, -2);
    size_t n = size_t(m_step % 64) + 1 + (m_step > 200 ? 3000 : 0);
    n = std::min({n, m_size - m_pos, size_t(size)});
    std::memcpy(buffer, m_data + m_pos, n);
    m_pos += n;
    m_step = uint8_t(m_step * 31 + 7);
    return int(n);
  }
  int write(const void*, int size, int& written) override {
    written = size;
    return size;
  }

 private:
  const uint8_t* m_data;
  size_t m_size;
  size_t m_pos = 0;
  uint8_t m_step;
  bool m_closeNow = false;
};

class Listener : public SIP::HTTPResponseListener {
 public:
  explicit Listener(bool pieces) : m_pieces(pieces) {}
  int onHTTPResponse(SIP::HTTPMessage&, SIP::HTTPMessage& response) override {
    return response.getBody().getLength();
  }
  void onHTTPError(SIP::HTTPMessage&) override {}
  bool onHTTPResponseHeader(SIP::HTTPTransaction*) override { return m_pieces; }
  void onHTTPResponseBody(SIP::HTTPTransaction*, const char* bytes, int count) override {
    if (count > 0) m_sum += uint8_t(bytes[0]) + uint8_t(bytes[count - 1]);
  }

 private:
  bool m_pieces;
  unsigned m_sum = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static SAL::SmartPtr<SIP::HTTPTransport> transport = [] {
    SAL::Logger::shutdown();  // no log output while fuzzing
    SAL::SmartPtr<SIP::HTTPTransport> t;
    t.attach(new SIP::HTTPTransport(SAL::SocketQueuePoll::create().get(), nullptr));
    return t;
  }();
  if (size < 2 || size > 262144) return 0;
  const uint8_t flags = data[0];
  const uint8_t step = data[1];
  data += 2;
  size -= 2;

  SIP::HTTPMessage whole(reinterpret_cast<const char*>(data), int(size));
  (void)whole.getBody();

  SAL::SmartPtr<Listener> listener;
  listener.attach(new Listener((flags & 1) != 0));
  SAL::SmartPtr<SIP::HTTPTransaction> transaction;
  transaction.attach(new SIP::HTTPTransaction(transport.get(), nullptr));
  transaction->getRequest() = SIP::HTTPMessage(SIP::HttpUri("http://127.0.0.1/f"),
                                               (flags & 2) ? SIP::HTTPMessage::METHOD_HEAD : SIP::HTTPMessage::METHOD_GET);
  transaction->setListener(listener.get());
  SAL::SmartPtr<ScriptedSocket> socket;
  socket.attach(new ScriptedSocket(data, size, step));
  transaction->attachConnectedSocket(socket.get(), false);
  SAL::SocketMessage message;
  for (int i = 0; i < 4 && transaction->getSocket(); ++i) {
    message.event = SAL::SOCKET_EVENT_READ;
    transaction->onMessage(message);
  }
  if (transaction->getSocket()) {
    message.event = SAL::SOCKET_EVENT_CLOSE;
    transaction->onMessage(message);
  }
  transaction->setListener(nullptr);
  return 0;
}
