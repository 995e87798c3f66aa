// bench-links: sipprotocols
// Download throughput of the HTTP client over loopback beside the curl
// program against the same server: a 64 MB body sent with Content-Length or
// chunked (16 KB chunks). The client runs with body notification (the body is
// streamed to the listener, as file downloads do) and buffered (the response
// keeps the whole body). bytes_per_second is body bytes received per second;
// curl's figure includes starting the curl process.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "SAL/Log/Logger.h"
#include "SAL/OS/SocketQueue.h"
#include "SIP/Protocols/HTTPTransaction.h"
#include "SIP/Protocols/HTTPTransport.h"

extern char** environ;

namespace {

constexpr long kBodySize = 64L * 1024 * 1024;

// A loopback server: "GET /cl/<n>" or "GET /chunked/<n>", one request per
// connection, then close.
class BodyServer {
 public:
  BodyServer() {
    m_fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
    listen(m_fd, 16);
    m_thread = std::thread([this] { run(); });
  }
  ~BodyServer() {
    m_stop = true;
    shutdown(m_fd, SHUT_RDWR);
    close(m_fd);
    m_thread.join();
  }
  int port() const { return m_port; }

 private:
  static bool sendAll(int fd, const char* p, size_t n) {
    while (n > 0) {
      const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= size_t(w);
    }
    return true;
  }
  void run() {
    static char block[65536];
    std::memset(block, 'x', sizeof block);
    while (!m_stop) {
      const int c = accept(m_fd, nullptr, nullptr);
      if (c < 0) break;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t r = recv(c, buf, sizeof buf, 0);
        if (r <= 0) break;
        head.append(buf, size_t(r));
      }
      const bool chunked = head.find(" /chunked/") != std::string::npos;
      const size_t slash = head.find('/', head.find(chunked ? "/chunked" : "/cl") + 1);
      const long size = atol(head.c_str() + slash + 1);
      std::string h = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
      h += chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Content-Length: " + std::to_string(size) + "\r\n\r\n";
      bool ok = sendAll(c, h.data(), h.size());
      for (long left = size; ok && left > 0;) {
        const size_t n = size_t(std::min<long>(left, chunked ? 16384 : long(sizeof block)));
        if (chunked) {
          char line[32];
          const int l = snprintf(line, sizeof line, "%zx\r\n", n);
          ok = sendAll(c, line, size_t(l)) && sendAll(c, block, n) && sendAll(c, "\r\n", 2);
        } else {
          ok = sendAll(c, block, n);
        }
        left -= long(n);
      }
      if (ok && chunked) sendAll(c, "0\r\n\r\n", 5);
      // Wait for the client to close first.
      while (recv(c, buf, sizeof buf, 0) > 0) {
      }
      close(c);
    }
  }
  int m_fd = -1;
  int m_port = 0;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

BodyServer& server() {
  static BodyServer s;
  return s;
}

class CountingListener : public SIP::HTTPResponseListener {
 public:
  explicit CountingListener(bool pieces) : m_pieces(pieces) {}
  int onHTTPResponse(SIP::HTTPMessage&, SIP::HTTPMessage& response) override {
    finish(m_pieces ? m_bytes.load() : response.getBody().getLength());
    return 0;
  }
  void onHTTPError(SIP::HTTPMessage&) override { finish(-1); }
  bool onHTTPResponseHeader(SIP::HTTPTransaction*) override { return m_pieces; }
  void onHTTPResponseBody(SIP::HTTPTransaction*, const char*, int count) override { m_bytes += count; }
  long wait() {
    std::unique_lock<std::mutex> l(m_mutex);
    m_cv.wait(l, [&] { return m_done; });
    return m_result;
  }

 private:
  void finish(long result) {
    std::lock_guard<std::mutex> l(m_mutex);
    m_result = result;
    m_done = true;
    m_cv.notify_all();
  }
  bool m_pieces;
  std::atomic<long> m_bytes{0};
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_done = false;
  long m_result = 0;
};

void clientDownload(benchmark::State& state, bool chunked, bool pieces) {
  static const bool quiet = [] {
    SAL::Logger::shutdown();
    return true;
  }();
  (void)quiet;
  SAL::SmartPtr<SAL::SocketQueuePoll> queue = SAL::SocketQueuePoll::create();
  SAL::SmartPtr<SIP::HTTPTransport> transport;
  transport.attach(new SIP::HTTPTransport(queue.get(), nullptr));
  const std::string url = "http://127.0.0.1:" + std::to_string(server().port()) + (chunked ? "/chunked/" : "/cl/") +
                          std::to_string(kBodySize);
  for (auto _ : state) {
    SAL::SmartPtr<CountingListener> listener;
    listener.attach(new CountingListener(pieces));
    SIP::HTTPMessage request(SIP::HttpUri(url.c_str()), SIP::HTTPMessage::METHOD_GET);
    SAL::SmartPtr<SIP::HTTPTransaction> transaction;
    transport->send(transaction, request, listener.get(), 0);
    const long got = listener->wait();
    if (got != kBodySize) state.SkipWithError("download failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kBodySize);
  transport->quit();
  transport.clear();
  queue->Stop();
  queue->waitStopped(5000);
}

void curlDownload(benchmark::State& state, bool chunked) {
  const std::string url = "http://127.0.0.1:" + std::to_string(server().port()) + (chunked ? "/chunked/" : "/cl/") +
                          std::to_string(kBodySize);
  for (auto _ : state) {
    std::string a0 = "curl", a1 = "-s", a2 = "-o", a3 = "/dev/null", a4 = url;
    char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("curl did not start");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kBodySize);
}

void BM_ClientContentLengthStreamed(benchmark::State& s) { clientDownload(s, false, true); }
void BM_ClientContentLengthBuffered(benchmark::State& s) { clientDownload(s, false, false); }
void BM_ClientChunkedStreamed(benchmark::State& s) { clientDownload(s, true, true); }
void BM_ClientChunkedBuffered(benchmark::State& s) { clientDownload(s, true, false); }
void BM_CurlContentLength(benchmark::State& s) { curlDownload(s, false); }
void BM_CurlChunked(benchmark::State& s) { curlDownload(s, true); }

BENCHMARK(BM_ClientContentLengthStreamed)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ClientContentLengthBuffered)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlContentLength)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ClientChunkedStreamed)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ClientChunkedBuffered)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlChunked)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
