/*
 * Lets tests talk to the TCP server transport in readable lines from both ends. On the server side
 * the traits cut the byte stream into lines and parse them, and LineTransport stores what its
 * callbacks receive under one mutex for the test thread to read. On the client side free functions
 * work on plain socket descriptors. The two reading helpers give up at a deadline, so a silent
 * server leads to a failed check instead of a hang.
 */
#pragma once
// A line-framed message type and a recording server transport for the TCP
// server transport's tests: one message is one line ending in "\n"; a line
// starting with '!' does not parse.
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "SAL/OS/TCPServerTransport.h"
#include "SAL/OS/Thread.h"

struct LineMessage {
  std::string text;
};

template <>
struct SAL::TCPMessageTraits<LineMessage> {
  // Returns the frame's size including "\n", a value above length when more bytes are needed, or
  // -1 when the line cannot fit. "ab\ncd" gives 3, "ab" gives 3 as well, meaning one more byte,
  // and 8 bytes without "\n" give -1 when maxLength is 8.
  static int frameLength(const char* bytes, int length, int maxLength) {
    const void* nl = std::memchr(bytes, '\n', size_t(length));
    if (!nl) return length >= maxLength ? -1 : length + 1;
    const int n = int(static_cast<const char*>(nl) - bytes) + 1;
    return n > maxLength ? -1 : n;
  }
  static bool parse(LineMessage& message, const char* bytes, int length) {
    if (length < 1 || bytes[0] == '!') return false;
    // Drops the newline: "hi\n" has length 3 and yields "hi", a lone "\n" yields an empty text.
    message.text.assign(bytes, size_t(length - 1));
    return true;
  }
  static void write(const LineMessage& message, SAL::aString& out) {
    out.assign(message.text.c_str(), int(message.text.size()));
    out.append("\n");
  }
};

namespace transporttest {

struct Handled {
  std::string text;
  std::string threadName;
};

// Records what it handles; with replies on, answers each line "OK <line>".
class LineTransport : public SAL::TCPServerTransport<LineMessage> {
 public:
  LineTransport(SAL::AbstractSocketQueue* queue, bool secure) : TCPServerTransport(queue, secure, 0) {}
  // Stopping in the base destructor would be too late, as the mutex and vectors below are gone by
  // then.
  ~LineTransport() override { stop(); }  // handler threads call into this object

  const char* getName() const override { return "line"; }
  void onClientAccepted(SAL::TCPClient*, SAL::TCPSocket* socket, const SAL::Host&) override {
    std::lock_guard<std::mutex> g(m);
    lastSocket = socket;
    secureSocket = socket->isSecure();
    ++accepted;
  }
  void onClientClosed(SAL::TCPClient*, SAL::TCPSocket*) override { ++closed; }
  void onRawMessage(SAL::TCPClient*, SAL::TCPSocket*, LineMessage&, const char* bytes, int length) override {
    std::lock_guard<std::mutex> g(m);
    raws.emplace_back(bytes, size_t(length));
  }
  void handleMessage(SAL::TCPClient*, SAL::TCPSocket* socket, LineMessage& message) override {
    SAL::Thread* current = SAL::Thread::current();
    // The answer goes out before the line is recorded and outside the lock, so a test that sees
    // the count rise knows send() was already called.
    if (reply) {
      LineMessage answer{"OK " + message.text};
      send(socket, answer);
    }
    std::lock_guard<std::mutex> g(m);
    handled.push_back({message.text, current ? current->getName().c_str() : ""});
    lastSocket = socket;
  }

  size_t handledCount() {
    std::lock_guard<std::mutex> g(m);
    return handled.size();
  }
  std::vector<Handled> snapshot() {
    std::lock_guard<std::mutex> g(m);
    return handled;
  }
  SAL::SmartPtr<SAL::TCPClient> onlyClient() {
    SAL::SmartPtr<SAL::TCPClient> client;
    std::lock_guard<std::mutex> g(m);
    // Looks up the socket last accepted or handled, so the result is clear only with a single
    // connection.
    findClient(client, lastSocket);
    return client;
  }

  std::atomic<bool> reply{false};
  std::mutex m;
  std::vector<Handled> handled;
  std::vector<std::string> raws;
  SAL::TCPSocket* lastSocket = nullptr;
  bool secureSocket = false;
  std::atomic<int> accepted{0};
  std::atomic<int> closed{0};
};

inline void sendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; SIGPIPE would end the
    // whole test program.
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 100);
      continue;
    }
    if (n <= 0) return;
    sent += size_t(n);
  }
}

// True when the peer sees the connection end (EOF or reset) within the time.
inline bool peerSeesClose(int fd, int timeoutMs = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buf[4096];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    // Pending data is read and thrown away first, because the end of the stream lies behind it.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
  }
  return false;
}

// Reads until the text holds `wanted` or the time is up.
inline std::string readUntil(int fd, const std::string& wanted, int timeoutMs = 5000) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buf[4096];
  while (got.find(wanted) == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    // On a close or a timeout the caller gets what has arrived so far and has to check it for the
    // wanted text.
    if (n == 0) break;
    if (n > 0) got.append(buf, size_t(n));
  }
  return got;
}

}  // namespace transporttest
