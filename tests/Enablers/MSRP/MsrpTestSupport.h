#pragma once
// Helpers of the MSRP tests: a socket queue that records the write interest
// asked for, raw MSRP frames, a blocking loopback peer, and a listener that
// records what a message transport reports.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Enablers/MSRP/MSRPMessage.h"
#include "SAL/OS/SocketQueue.h"
#include "SAL/OS/TCPMessageTransport.h"
#include "support/Loopback.h"
#include "support/WaitUntil.h"

namespace msrptest {

// A socket queue that forwards to a real one and keeps, per socket, the last
// write interest asked for and how often it was asked for.
class RecordingQueue : public SAL::AbstractSocketQueue {
 public:
  RecordingQueue() : m_queue(SAL::SocketQueuePoll::create()) {}

  void Start() override {}
  void Stop() override { m_queue->Stop(); }
  void Finish() override {}
  void RegisterSocket(SAL::SocketHandler* handler, SAL::Socket* socket, bool writeNotify) override {
    record(socket, writeNotify);
    m_queue->RegisterSocket(handler, socket, writeNotify);
  }
  void NotifyWrite(SAL::Socket* socket, bool notify) override {
    record(socket, notify);
    m_queue->NotifyWrite(socket, notify);
  }
  void UnregisterHandler(SAL::SocketHandler* handler, SAL::Socket* socket) override {
    m_queue->UnregisterHandler(handler, socket);
  }
  void UnregisterSocket(SAL::Socket* socket) override { m_queue->UnregisterSocket(socket); }
  void SetReadPaused(SAL::Socket* socket, bool paused) override { m_queue->SetReadPaused(socket, paused); }
  void PauseReadFor(SAL::Socket* socket, uint32_t ms) override { m_queue->PauseReadFor(socket, ms); }

  // The last write interest asked for the socket (false when never asked).
  bool lastWriteInterest(SAL::Socket* socket) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_last.find(socket);
    return it != m_last.end() && it->second;
  }
  bool stop() {
    m_queue->Stop();
    return m_queue->waitStopped(5000);
  }

 private:
  void record(SAL::Socket* socket, bool on) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_last[socket] = on;
  }

  SAL::SmartPtr<SAL::SocketQueuePoll> m_queue;
  std::mutex m_mutex;
  std::map<SAL::Socket*, bool> m_last;
};

// A SEND request as a peer writes it.
inline std::string sendFrame(const std::string& tid, const std::string& body,
                             const std::string& to = "msrp://127.0.0.1:2855/ours;tcp",
                             const std::string& from = "msrp://127.0.0.1:2856/theirs;tcp") {
  const std::string size = std::to_string(body.size());
  return "MSRP " + tid + " SEND\r\nTo-Path: " + to + "\r\nFrom-Path: " + from + "\r\nMessage-ID: m-" + tid +
         "\r\nByte-Range: 1-" + size + "/" + size + "\r\nContent-Type: text/plain\r\n\r\n" + body + "\r\n-------" +
         tid + "$\r\n";
}

// Writes all the bytes to a blocking socket.
inline bool writeAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// Reads until `needle` has arrived, the peer closed or the time is up.
inline std::string readUntil(int fd, const std::string& needle, int timeoutMs = 10000) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buffer[65536];
  // Only the bytes a read added (and the needle's length before them) are
  // searched: searching the whole text again made a read of megabytes
  // quadratic.
  size_t from = 0;
  while (out.find(needle, from) == std::string::npos && std::chrono::steady_clock::now() < end) {
    from = out.size() >= needle.size() ? out.size() - needle.size() + 1 : 0;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    out.append(buffer, size_t(n));
  }
  return out;
}

// True when the peer closed the connection within the time.
inline bool peerClosed(int fd, int timeoutMs = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buffer[4096];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return true;
  }
  return false;
}

// Records what a message transport reports.
class Recorder : public SAL::TCPMessageTransportListener<SIP::MSRPMessage> {
 public:
  void onConnection(bool incoming, const SAL::Host& remote) override {
    (void)remote;
    add(incoming ? "connection in" : "connection out");
  }
  void onMessage(SIP::MSRPMessage& message) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_messages.push_back(message);
    m_events.push_back("message " + std::string(message.getTransactionId().c_str()));
  }
  void onSocketError() override { add("error"); }
  void onStreamCorrupt() override { add("corrupt"); }
  void onClose() override { add("close"); }
  void onWritable() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_writable;
  }

  int count(const std::string& event) {
    std::lock_guard<std::mutex> lock(m_mutex);
    int n = 0;
    for (const std::string& e : m_events) n += e == event;
    return n;
  }
  bool waitFor(const std::string& event, int times = 1, int timeoutMs = 10000) {
    return testsupport::waitUntil([&] { return count(event) >= times; }, timeoutMs);
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
  }
  std::vector<SIP::MSRPMessage> messages() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_messages;
  }
  int messageCount() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return int(m_messages.size());
  }
  int writable() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_writable;
  }

 private:
  void add(const char* event) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.push_back(event);
  }

  std::mutex m_mutex;
  std::vector<std::string> m_events;
  std::vector<SIP::MSRPMessage> m_messages;
  int m_writable = 0;
};

// Joins the events for a failure message.
inline std::string joined(const std::vector<std::string>& events) {
  std::string out;
  for (const std::string& e : events) out += e + "; ";
  return out;
}

}  // namespace msrptest
