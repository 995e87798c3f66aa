// bench-links: sipprotocols
// Download of a 64 MB body over loopback, the HTTP client beside the curl
// program fetching the same URL from the same server. The server is a child
// process that sends each response from memory (built once before it
// starts), so its work is counted in neither figure. The body comes with a
// Content-Length or chunked (16 KB chunks); the client runs buffered (the
// response keeps the whole body) or streamed (the body goes to the listener
// in pieces, as file downloads do).
//
// BM_<Mode>VsCurl runs interleaved rounds: each iteration is one download by
// the client and one by curl (-o /dev/null), in alternating order, and
// reports medians over the iterations: client_cpu_ms (CPU time of this
// process: the client's threads; nothing else runs here meanwhile),
// curl_cpu_ms (user + system time of the curl process, its start included),
// curl_start_cpu_ms (curl fetching an empty body: its start alone), the wall
// times, and curl_cpu / client_cpu as ratio (>= 1: the client needs no more
// CPU than curl for the download) and ratio_transfer (against curl's CPU
// time less its start). Run with --benchmark_min_time=<seconds> or
// --benchmark_repetitions for more rounds.
//
// BM_Client*/BM_Curl* are plain wall-clock throughput rows.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "SAL/Log/Logger.h"
#include "SAL/OS/SocketQueue.h"
#include "SIP/Protocols/HTTPTransaction.h"
#include "SIP/Protocols/HTTPTransport.h"

extern char** environ;

namespace {

constexpr long kBodySize = 64L * 1024 * 1024;
constexpr long kChunkSize = 16384;

// The loopback server: a child process answering "GET /cl", "GET /chunked"
// and "GET /empty", one request per connection, each response sent from
// memory in one go; then it waits for the client to close.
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

    // The responses are built before the fork: the child only makes system
    // calls.
    std::string lengthResponse = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                 std::to_string(kBodySize) + "\r\n\r\n";
    lengthResponse.append(size_t(kBodySize), 'x');
    std::string chunkedResponse =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
    chunkedResponse.reserve(size_t(kBodySize) + size_t(kBodySize / kChunkSize) * 10 + 200);
    const std::string chunk(size_t(kChunkSize), 'x');
    char line[32];
    for (long left = kBodySize; left > 0; left -= kChunkSize) {
      const long n = std::min(left, kChunkSize);
      snprintf(line, sizeof line, "%lx\r\n", n);
      chunkedResponse += line;
      chunkedResponse.append(chunk, 0, size_t(n));
      chunkedResponse += "\r\n";
    }
    chunkedResponse += "0\r\n\r\n";
    const std::string emptyResponse = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

    const pid_t parent = getpid();
    m_pid = fork();
    if (m_pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(0);
      serve(lengthResponse, chunkedResponse, emptyResponse);
      _exit(0);
    }
    close(m_fd);
  }
  ~BodyServer() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      waitpid(m_pid, nullptr, 0);
    }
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
  void serve(const std::string& length, const std::string& chunked, const std::string& empty) {
    for (;;) {
      const int c = accept(m_fd, nullptr, nullptr);
      if (c < 0) continue;
      char head[8192];
      size_t have = 0;
      while (have < sizeof head - 1) {
        const ssize_t r = recv(c, head + have, sizeof head - 1 - have, 0);
        if (r <= 0) break;
        have += size_t(r);
        head[have] = 0;
        if (strstr(head, "\r\n\r\n")) break;
      }
      head[have] = 0;
      const std::string* response = &empty;
      if (strncmp(head, "GET /cl ", 8) == 0) response = &length;
      if (strncmp(head, "GET /chunked ", 13) == 0) response = &chunked;
      if (sendAll(c, response->data(), response->size())) {
        // Wait for the client to close first.
        while (recv(c, head, sizeof head, 0) > 0) {
        }
      }
      close(c);
    }
  }
  int m_fd = -1;
  int m_port = 0;
  pid_t m_pid = -1;
};

BodyServer& server() {
  static BodyServer s;
  return s;
}

std::string url(const char* path) { return "http://127.0.0.1:" + std::to_string(server().port()) + path; }

double processCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

double wallSeconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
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

// The client with its socket-queue thread, for the life of one benchmark.
class Client {
 public:
  Client() {
    static const bool quiet = [] {
      SAL::Logger::shutdown();
      return true;
    }();
    (void)quiet;
    m_queue = SAL::SocketQueuePoll::create();
    m_transport.attach(new SIP::HTTPTransport(m_queue.get(), nullptr));
  }
  ~Client() {
    m_transport->quit();
    m_transport.clear();
    m_queue->Stop();
    m_queue->waitStopped(5000);
  }
  // The body bytes received, -1 on failure.
  long download(const std::string& target, bool pieces) {
    SAL::SmartPtr<CountingListener> listener;
    listener.attach(new CountingListener(pieces));
    SIP::HTTPMessage request(SIP::HttpUri(target.c_str()), SIP::HTTPMessage::METHOD_GET);
    SAL::SmartPtr<SIP::HTTPTransaction> transaction;
    m_transport->send(transaction, request, listener.get(), 0);
    return listener->wait();
  }

 private:
  SAL::SmartPtr<SAL::SocketQueuePoll> m_queue;
  SAL::SmartPtr<SIP::HTTPTransport> m_transport;
};

// One curl run; false when it failed. cpu: its user + system seconds.
bool curl(const std::string& target, double& cpu) {
  std::string a0 = "curl", a1 = "-s", a2 = "-o", a3 = "/dev/null", a4 = target;
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv, environ) != 0) return false;
  if (pid < 0) return false;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return false;
  cpu = double(usage.ru_utime.tv_sec) + double(usage.ru_utime.tv_usec) * 1e-6 + double(usage.ru_stime.tv_sec) +
        double(usage.ru_stime.tv_usec) * 1e-6;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void versusCurl(benchmark::State& state, const char* path, bool pieces) {
  const std::string target = url(path);
  const std::string empty = url("/empty");
  Client client;
  std::vector<double> clientCpu, clientWall, curlCpu, curlWall, curlStart;
  bool clientFirst = true;
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == clientFirst) {
        const double c0 = processCpuSeconds(), w0 = wallSeconds();
        const long got = client.download(target, pieces);
        clientCpu.push_back(processCpuSeconds() - c0);
        clientWall.push_back(wallSeconds() - w0);
        if (got != kBodySize) state.SkipWithError("client download failed");
      } else {
        double cpu = 0;
        const double w0 = wallSeconds();
        if (!curl(target, cpu)) state.SkipWithError("curl failed");
        curlWall.push_back(wallSeconds() - w0);
        curlCpu.push_back(cpu);
        if (!curl(empty, cpu)) state.SkipWithError("curl failed");
        curlStart.push_back(cpu);
      }
    }
    clientFirst = !clientFirst;
  }
  const double ours = median(clientCpu), theirs = median(curlCpu), start = median(curlStart);
  state.counters["client_cpu_ms"] = ours * 1e3;
  state.counters["client_wall_ms"] = median(clientWall) * 1e3;
  state.counters["curl_cpu_ms"] = theirs * 1e3;
  state.counters["curl_wall_ms"] = median(curlWall) * 1e3;
  state.counters["curl_start_cpu_ms"] = start * 1e3;
  state.counters["client_MBps_cpu"] = ours > 0 ? double(kBodySize) / ours / 1e6 : 0;
  state.counters["curl_MBps_cpu"] = theirs > 0 ? double(kBodySize) / theirs / 1e6 : 0;
  state.counters["ratio"] = ours > 0 ? theirs / ours : 0;
  state.counters["ratio_transfer"] = ours > 0 ? (theirs - start) / ours : 0;
}

void BM_ContentLengthBufferedVsCurl(benchmark::State& s) { versusCurl(s, "/cl", false); }
void BM_ContentLengthStreamedVsCurl(benchmark::State& s) { versusCurl(s, "/cl", true); }
void BM_ChunkedBufferedVsCurl(benchmark::State& s) { versusCurl(s, "/chunked", false); }
void BM_ChunkedStreamedVsCurl(benchmark::State& s) { versusCurl(s, "/chunked", true); }

void clientDownload(benchmark::State& state, const char* path, bool pieces) {
  const std::string target = url(path);
  Client client;
  for (auto _ : state) {
    if (client.download(target, pieces) != kBodySize) state.SkipWithError("download failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kBodySize);
}

void curlDownload(benchmark::State& state, const char* path) {
  const std::string target = url(path);
  for (auto _ : state) {
    double cpu = 0;
    if (!curl(target, cpu)) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kBodySize);
}

void BM_ClientContentLengthStreamed(benchmark::State& s) { clientDownload(s, "/cl", true); }
void BM_ClientContentLengthBuffered(benchmark::State& s) { clientDownload(s, "/cl", false); }
void BM_ClientChunkedStreamed(benchmark::State& s) { clientDownload(s, "/chunked", true); }
void BM_ClientChunkedBuffered(benchmark::State& s) { clientDownload(s, "/chunked", false); }
void BM_CurlContentLength(benchmark::State& s) { curlDownload(s, "/cl"); }
void BM_CurlChunked(benchmark::State& s) { curlDownload(s, "/chunked"); }

BENCHMARK(BM_ContentLengthBufferedVsCurl)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);
BENCHMARK(BM_ContentLengthStreamedVsCurl)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);
BENCHMARK(BM_ChunkedBufferedVsCurl)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);
BENCHMARK(BM_ChunkedStreamedVsCurl)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);
BENCHMARK(BM_ClientContentLengthStreamed)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ClientContentLengthBuffered)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlContentLength)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ClientChunkedStreamed)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ClientChunkedBuffered)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlChunked)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
