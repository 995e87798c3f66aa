#pragma once
// SIP::HTTPTransport: the HTTP and HTTPS client. A user hands it a request
// (SIP::HTTPMessage) and a SIP::HTTPResponseListener; the transport turns the
// request into a SIP::HTTPTransaction, runs at most five at once (the others
// wait in a queue), resolves the host through the system's DNS resolver,
// opens a TCP or TLS connection (bound to the cellular interface when asked),
// guards it with a time-out and hands the response or the failure to the
// listener: exactly one of onHTTPResponse and onHTTPError per request.
//
// Locks: the transport's m_lock guards m_active and m_queue only and is
// taken last (never held while a transaction's lock is taken or a listener
// is called).
#include <cstdint>

#include "SAL/Containers/Array.h"
#include "SAL/Containers/List.h"
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/OS/Host.h"
#include "SAL/OS/Mutex.h"
#include "SAL/OS/SocketQueue.h"
#include "SAL/OS/TimerManager.h"
#include "SIP/Protocols/HTTPMessage.h"

namespace SIP {

class HTTPTransaction;

// The callback interface of every HTTP user. Called on the socket-queue
// thread, the DNS resolver's thread, the transport's timer thread, or inside
// send/cancelTransaction on the caller's thread.
class HTTPResponseListener : public virtual SAL::RefCounter {
 public:
  ~HTTPResponseListener() override = default;
  // The response is complete (request and response are the transaction's).
  virtual int onHTTPResponse(HTTPMessage& request, HTTPMessage& response) = 0;
  // The request failed or was cancelled; request.getError() tells why.
  virtual void onHTTPError(HTTPMessage& request) = 0;
  // The serialised request has been written; true: the listener writes the
  // body itself through onHTTPRequestBody.
  virtual bool onHTTPRequestSent(HTTPMessage& request) {
    (void)request;
    return false;
  }
  // Writable again: write the next part on the socket; true while more remains.
  virtual bool onHTTPRequestBody(HTTPMessage& request, SAL::TCPSocket* socket) {
    (void)request;
    (void)socket;
    return false;
  }
  // The response headers are parsed; true asks for the body in pieces.
  virtual bool onHTTPResponseHeader(HTTPTransaction* transaction) {
    (void)transaction;
    return false;
  }
  // One piece of the body (when onHTTPResponseHeader answered true).
  virtual void onHTTPResponseBody(HTTPTransaction* transaction, const char* bytes, int count) {
    (void)transaction;
    (void)bytes;
    (void)count;
  }
};

class HTTPTransport : public SAL::SocketHandler, public SAL::TimerHandler {
 public:
  // Most transactions connected at once.
  static constexpr int kMaxActive = 5;

  // queue null: the process-wide default queue; timers null: no time-outs.
  HTTPTransport(SAL::AbstractSocketQueue* queue, SAL::TimerManager* timers);
  ~HTTPTransport() override;

  // Starts or queues the request. `out` receives the transaction (null when
  // a forced proxy was unusable). Failures found before send returns reach
  // the listener inside send. Any thread.
  void send(SAL::SmartPtr<HTTPTransaction>& out, const HTTPMessage& request, HTTPResponseListener* listener,
            int timeoutMs);
  // Ends a transaction in any state; the listener hears HTTP_ERROR_TIMEOUT
  // (timedOut) or HTTP_ERROR_CANCELLED unless it already had its result.
  void cancelTransaction(HTTPTransaction* transaction, bool timedOut);
  // Stops every time-out; transactions are neither closed nor reported.
  virtual void quit();

  // SocketHandler: sockets report to their transactions, never here.
  void onMessage(SAL::SocketMessage& message) override;
  const char* getTransportName() const { return "TCP"; }
  const char* getName() const { return "HTTP"; }

  // Connects the transaction to the endpoint (port filled in from the URL).
  bool hostResolved(HTTPTransaction* transaction, const SAL::Host& endpoint);
  bool ProcessTransaction(HTTPTransaction* transaction);
  void ProcessNextTransaction();
  void TransactionComplete(HTTPTransaction* transaction);
  // TransactionComplete and ProcessNextTransaction, once per transaction.
  void completeOnce(HTTPTransaction* transaction);
  int onResponse(HTTPTransaction* transaction);
  void onTransactionStarted(HTTPTransaction* transaction) { (void)transaction; }
  void onTransactionConnected(HTTPTransaction* transaction) { (void)transaction; }
  void onRequestSent(HTTPTransaction* transaction);
  void startTransactionTimer(HTTPTransaction* transaction);
  void stopTransactionTimer(HTTPTransaction* transaction);
  // TimerHandler: a transaction's time-out (timer thread).
  void onTimer(uint64_t timerId, void* arg, const aString& timerName) override;
  void DumpTransactions(bool verbose);

  // Counts (diagnostics and tests).
  int getActiveCount();
  int getQueuedCount();
  const SAL::SmartPtr<SAL::AbstractSocketQueue>& getSocketQueue() const { return m_socketQueue; }

 protected:
  // The proxies for a request (the process's proxy provider).
  virtual void getProxies(const HTTPMessage& request, SAL::Array<SAL::Host>& proxies);

 private:
  // Reports a failure found by the transport itself: error code, final
  // callback (once), then the transaction completes and the queue moves on.
  void failTransaction(HTTPTransaction* transaction, int error, bool complete);

  SAL::Mutex m_lock;
  SAL::List<SAL::SmartPtr<HTTPTransaction>> m_active;  // guarded by m_lock
  SAL::List<SAL::SmartPtr<HTTPTransaction>> m_queue;   // guarded by m_lock
  aString m_userAgent;
  SAL::SmartPtr<SAL::AbstractSocketQueue> m_socketQueue;
  SAL::SmartPtr<SAL::TimerManager> m_timerManager;  // guarded by m_lock once quit may run
};

}  // namespace SIP
