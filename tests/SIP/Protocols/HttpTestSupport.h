/*
 * Lets a test send HTTP requests and then read what came of them. TransportFixture::get() hands a
 * request to the transport together with the shared listener, whose callbacks copy each outcome
 * into a list under a mutex. The test polls that list with waitFor() and reads entries by index,
 * in the order in which they ended. Results pile up for the whole test, so several requests in a
 * row need a running count.
 */
#pragma once
// Test fixture pieces for the HTTP client: a listener that records every
// callback, and a transport on its own socket queue and timer manager.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "SAL/OS/SocketQueue.h"
#include "SAL/OS/TimerManager.h"
#include "SIP/Protocols/HTTPTransaction.h"
#include "SIP/Protocols/HTTPTransport.h"
#include "support/ExternalProgram.h"

namespace httptest {

class RecordingListener : public SIP::HTTPResponseListener {
 public:
  struct Result {
    bool error = false;
    int errorCode = 0;
    int status = -1;
    std::string body;
    bool decodedIsBody = false;
    bool largeBuffer = false;  // the body is held in a large buffer
    std::string contentLength;
    std::string startLine;
    std::string opaque;
    int method = -1;
  };

  int onHTTPResponse(SIP::HTTPMessage& request, SIP::HTTPMessage& response) override {
    Result r;
    r.status = response.getStatusCode();
    // Assigning with the length keeps zero bytes inside the body, which a plain C string copy
    // would cut off.
    r.body.assign(response.getBody().c_str(), size_t(response.getBody().getLength()));
    r.decodedIsBody = response.getDecodedBody() == response.getBody();
    r.largeBuffer = response.getBody().isLargeBuffer();
    if (response.hasHeader("Content-Length")) r.contentLength = response.getHeader("Content-Length").c_str();
    r.startLine = response.getStartLine().c_str();
    r.opaque = request.getOpaque().c_str();
    r.method = request.getMethod();
    add(r);
    return 0;
  }
  void onHTTPError(SIP::HTTPMessage& request) override {
    // status keeps its default of -1, which tells a failure from any answer of a server.
    Result r;
    r.error = true;
    r.errorCode = request.getError();
    r.opaque = request.getOpaque().c_str();
    r.method = request.getMethod();
    add(r);
  }
  bool onHTTPResponseHeader(SIP::HTTPTransaction* transaction) override {
    (void)transaction;
    // The answer chooses how the body travels: true has it delivered through onHTTPResponseBody(),
    // false leaves it in the response.
    return notifyBody;
  }
  void onHTTPResponseBody(SIP::HTTPTransaction* transaction, const char* bytes, int count) override {
    (void)transaction;
    std::lock_guard<std::mutex> g(m_mutex);
    pieces.emplace_back(bytes, size_t(count));
  }

  int count() {
    std::lock_guard<std::mutex> g(m_mutex);
    return int(m_results.size());
  }
  bool waitFor(int n, int timeoutMs = 10000) {
    return testsupport::waitUntil([&] { return count() >= n; }, timeoutMs);
  }
  Result result(int i) {
    std::lock_guard<std::mutex> g(m_mutex);
    // An index past the end gives a default Result with status -1 and error false, so call
    // waitFor() first to tell it from a real one.
    return i < int(m_results.size()) ? m_results[size_t(i)] : Result{};
  }
  std::string joinedPieces() {
    std::lock_guard<std::mutex> g(m_mutex);
    std::string all;
    for (const std::string& p : pieces) all += p;
    return all;
  }

  std::atomic<bool> notifyBody{false};
  // Guarded by m_mutex although it is public; read it through joinedPieces() while requests are
  // running.
  std::vector<std::string> pieces;

 private:
  void add(const Result& r) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_results.push_back(r);
  }
  std::mutex m_mutex;
  std::vector<Result> m_results;
};

// A transport on a private socket queue and timer manager, shut down in
// order at the end.
class TransportFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    m_queue = SAL::SocketQueuePoll::create();
    m_timers.attach(new SAL::TimerManager());
    m_transport.attach(newTransport());
    m_listener.attach(new RecordingListener());
  }
  void TearDown() override {
    // Every transaction has ended: the lists are empty again.
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return m_transport->getActiveCount() == 0 && m_transport->getQueuedCount() == 0; }, 10000));
    // The transport was built on the timers and the queue, so it goes first and the queue last.
    m_transport->quit();
    m_transport.clear();
    m_timers->quit();
    m_timers.clear();
    m_queue->Stop();
    EXPECT_TRUE(m_queue->waitStopped(5000));
    m_queue.clear();
  }
  // SetUp() calls this once the queue and timers exist, so an override can build on both.
  virtual SIP::HTTPTransport* newTransport() { return new SIP::HTTPTransport(m_queue.get(), m_timers.get()); }

  SAL::SmartPtr<SIP::HTTPTransaction> get(const std::string& url, int timeoutMs = 10000, uint32_t flags = 0,
                                          int method = SIP::HTTPMessage::METHOD_GET) {
    SIP::HTTPMessage request(SIP::HttpUri(url.c_str()), method);
    if (flags) request.setFlags(flags);
    SAL::SmartPtr<SIP::HTTPTransaction> transaction;
    m_transport->send(transaction, request, m_listener.get(), timeoutMs);
    return transaction;
  }

  SAL::SmartPtr<SAL::SocketQueuePoll> m_queue;
  SAL::SmartPtr<SAL::TimerManager> m_timers;
  SAL::SmartPtr<SIP::HTTPTransport> m_transport;
  SAL::SmartPtr<RecordingListener> m_listener;
};

}  // namespace httptest
