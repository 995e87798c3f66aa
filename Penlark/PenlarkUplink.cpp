/*
 * Serves the uplink RPC interface from a background thread and passes what clients send to the
 * registered observers. The constructor starts a Listener, whose server hands requests to
 * dispatch; that decodes the parameters, calls the observer under its lock and writes the reply.
 * Observers, foreground flag and ownership are module-wide, so one uplink object works at a time
 * and another created meanwhile stays inert. The destructor detaches the observers, stops and
 * joins the thread, and gives up ownership last.
 */
#include "Penlark/PenlarkUplink.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "Penlark/PenlarkLog.h"
#include "Penlark/Rpc/RcseInterfaces.h"

using penlark::log::Print;
namespace rpc = penlark::rpc;

namespace {

// Module-wide state, shared by the manager routines and the uplink object.
std::recursive_mutex g_observerLock;  // guards g_observer and every call through it
// Separate from g_observerLock, so a slow data callback does not hold up media.
std::recursive_mutex g_mediaLock;     // guards g_mediaObserver and every call through it
IPenlarkUplinkObserver* g_observer = nullptr;
IPenlarkUplinkMediaObserver* g_mediaObserver = nullptr;
// One flag for all connections: the latest connect, disconnect, rundown or foreground/background
// call decides it.
std::atomic<bool> g_foreground{false};
std::atomic<uint32_t> g_nextContext{1};
std::mutex g_ownerLock;
const CPenlarkUplinkImpl* g_owner = nullptr;  // the one object that works

template <class F>
void withObserver(F call) {
  // Held during the call, so whoever replaces the observer waits for a running callback to finish.
  // Being recursive, it still lets a callback change the observer on its own thread.
  std::lock_guard<std::recursive_mutex> lock(g_observerLock);
  if (!g_observer) return;
  try {
    call(*g_observer);
  } catch (...) {
    Print("uplink observer raised an exception");
  }
}

// Sends one ClientDisconnected for each context still open, to match its ClientConnected. Contexts
// closed by kUplinkDisconnect are already off the list and are not reported twice.
void runDown(rpc::Connection& conn) {
  for (size_t i = 0; i < conn.contexts.size(); ++i) {
    g_foreground = false;
    withObserver([](IPenlarkUplinkObserver& o) { o.ClientDisconnected(); });
  }
  conn.contexts.clear();
}

// Any status other than RPC_S_OK is returned before out is written and before an observer is
// called.
uint32_t dispatch(rpc::Connection& conn, uint32_t procedure, rpc::Reader& in, rpc::Writer& out) {
  switch (procedure) {
    case rpc::kUplinkCommand: {
      rpc::CommandParams p;
      uint32_t status = rpc::ReadCommand(in, p);
      if (status != rpc::RPC_S_OK) return status;
      // The text can hold message bodies and one-time passwords: only its
      // code and length are traced.
      Print("RcseUplinkCommand, cmd:%d, len:%u", p.code, p.length);
      withObserver([&](IPenlarkUplinkObserver& o) {
        CRcseRpcData data(nullptr, uint32_t(p.code), p.bytes, p.length);
        o.DataReceived(data);
      });
      // The reply is 0 even when no observer is set or the observer threw.
      out.U32(0);
      return rpc::RPC_S_OK;
    }
    case rpc::kUplinkCommandSimple: {
      int32_t code = in.I32();
      std::u16string text;
      if (!in.Text(text) || !in.AtEnd()) return rpc::RPC_X_BAD_STUB_DATA;
      Print("RcseUplinkCommandSimple, cmd:%d, len:%zu", code, text.size());
      out.U32(0);
      return rpc::RPC_S_OK;
    }
    case rpc::kUplinkMedia: {
      rpc::MediaParams p;
      uint32_t status = rpc::ReadMedia(in, true, p);
      if (status != rpc::RPC_S_OK) return status;
      {
        std::lock_guard<std::recursive_mutex> lock(g_mediaLock);
        if (g_mediaObserver) {
          try {
            g_mediaObserver->MediaReceived(p.bytes, p.length, p.extra);
          } catch (...) {
            Print("uplink media observer raised an exception");
          }
        }
      }
      out.U32(0);
      return rpc::RPC_S_OK;
    }
    case rpc::kUplinkConnect: {
      // Still has to be read, or the AtEnd check would reject the request.
      in.I32();  // the value is not used
      if (!in.AtEnd()) return rpc::RPC_X_BAD_STUB_DATA;
      // One application needs one context; a connection opening them without
      // end would only grow the list and the rundowns.
      if (conn.contexts.size() >= rpc::kMaxContextsPerConnection) return rpc::RPC_S_OUT_OF_RESOURCES;
      g_foreground = true;
      uint32_t context = g_nextContext.fetch_add(1);
      // The counter wraps to 0 after 4294967295, and 0 is refused as a context on disconnect, so
      // that number is skipped.
      if (context == 0) context = g_nextContext.fetch_add(1);
      conn.contexts.push_back(context);
      withObserver([](IPenlarkUplinkObserver& o) { o.ClientConnected(); });
      out.U32(context);
      return rpc::RPC_S_OK;
    }
    case rpc::kUplinkDisconnect: {
      uint32_t context = in.U32();
      if (!in.AtEnd()) return rpc::RPC_X_BAD_STUB_DATA;
      auto it = std::find(conn.contexts.begin(), conn.contexts.end(), context);
      // A context can be closed only on the connection that opened it, and only once.
      if (context == 0 || it == conn.contexts.end()) return rpc::RPC_X_SS_CONTEXT_MISMATCH;
      conn.contexts.erase(it);
      g_foreground = false;
      withObserver([](IPenlarkUplinkObserver& o) { o.ClientDisconnected(); });
      out.U32(0);
      return rpc::RPC_S_OK;
    }
    case rpc::kUplinkForeground:
    case rpc::kUplinkBackground:
      if (!in.AtEnd()) return rpc::RPC_X_BAD_STUB_DATA;
      g_foreground = procedure == rpc::kUplinkForeground;
      out.U32(0);
      return rpc::RPC_S_OK;
    default:
      return rpc::RPC_S_PROCNUM_OUT_OF_RANGE;
  }
}

// The largest frame body of each procedure: call id and procedure (8
// bytes), the parameters, and room for the fixed parts.
uint32_t frameLimit(uint32_t procedure) {
  switch (procedure) {
    case rpc::kUplinkCommand:
      return rpc::kMaxCommandBytes + rpc::kFrameOverhead;
    case rpc::kUplinkCommandSimple:
      // 4096 units of 2 bytes make 8192 bytes of text.
      return 4096 * 2 + rpc::kFrameOverhead;  // the text's limit in UTF-16 units
    case rpc::kUplinkMedia:
      return rpc::MaxMediaBytes() + rpc::kFrameOverhead;
    default:
      return rpc::kFrameOverhead;
  }
}

}  // namespace

// The server together with the thread that starts and stops it. lock guards running, and stop
// wakes the thread once running is cleared; serving is atomic because IsServing reads it without
// the lock.
struct CPenlarkUplinkImpl::Listener {
  Listener() { server.SetFrameLimit(frameLimit); }
  rpc::Server server{rpc::kRcseUplink, dispatch, runDown};
  std::thread thread;
  std::mutex lock;
  std::condition_variable stop;
  bool running = true;
  std::atomic<bool> serving{false};

  void Run(std::promise<bool>* started) {
    Print("OpenRpcUplinkConnection thread");
    bool ok = server.Start();
    serving = ok;
    // Set on failure too, since the constructor blocks until it gets an answer.
    started->set_value(ok);
    std::unique_lock<std::mutex> guard(lock);
    if (ok) {
      // The predicate catches a stop requested before this wait began.
      stop.wait(guard, [this] { return !running; });
    }
    Print("OpenRpcDownlinkConnection thread, con open:%d", 1);
    // After a failed start the thread lingers for up to 5 seconds, but the destructor can end that
    // wait early.
    if (!ok && running) stop.wait_for(guard, std::chrono::milliseconds(5000), [this] { return !running; });
    guard.unlock();
    server.Stop();
    serving = false;
    Print("OpenRpcDownlinkConnection thread, exit");
  }
};

CPenlarkUplinkImpl::CPenlarkUplinkImpl(IPenlarkUplinkObserver* observer) : m_listener(nullptr) {
  {
    std::lock_guard<std::mutex> lock(g_ownerLock);
    if (g_owner) {
      Print("CPenlarkUplinkImpl: an uplink object exists already, this one serves nothing");
      // m_listener stays null, which is how the other methods recognise an object that serves
      // nothing.
      return;
    }
    g_owner = this;
  }
  {
    std::lock_guard<std::recursive_mutex> lock(g_observerLock);
    // Set before the thread starts, so the first client's connect is not missed.
    g_observer = observer;
  }
  m_listener = new Listener();
  std::promise<bool> started;
  std::future<bool> result = started.get_future();
  try {
    m_listener->thread = std::thread(&Listener::Run, m_listener, &started);
  } catch (...) {
    Print("Failed to create dl thread");
    return;
  }
  // Wait until the socket is served (or failed), so that a client started
  // right after the object finds it.
  result.wait();
}

CPenlarkUplinkImpl::~CPenlarkUplinkImpl() {
  // An inert object must leave the observers and the foreground flag of the working one alone.
  if (!m_listener) {
    std::lock_guard<std::mutex> lock(g_ownerLock);
    if (g_owner == this) g_owner = nullptr;
    return;
  }
  {
    std::lock_guard<std::recursive_mutex> lock(g_observerLock);
    // Cleared while the server may still be running: once the lock is obtained, no callback is in
    // progress and no later one can reach the old observer. A rundown during shutdown therefore
    // notifies nobody.
    g_observer = nullptr;
  }
  {
    std::lock_guard<std::recursive_mutex> lock(g_mediaLock);
    g_mediaObserver = nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(m_listener->lock);
    m_listener->running = false;
  }
  m_listener->stop.notify_all();
  // Not joinable when the constructor failed to create the thread. The join has to come before the
  // delete, because Run uses the Listener until it returns.
  if (m_listener->thread.joinable()) m_listener->thread.join();
  delete m_listener;
  g_foreground = false;
  std::lock_guard<std::mutex> lock(g_ownerLock);
  // Released only after the old server has stopped, so a new object cannot begin serving beside
  // it.
  g_owner = nullptr;
}

void CPenlarkUplinkImpl::SetObserver(IPenlarkUplinkObserver* observer) {
  // Otherwise an inert object would replace the working object's observer.
  if (!m_listener) return;
  std::lock_guard<std::recursive_mutex> lock(g_observerLock);
  g_observer = observer;
}

void CPenlarkUplinkImpl::SetMediaObserver(IPenlarkUplinkMediaObserver* observer) {
  if (!m_listener) return;
  std::lock_guard<std::recursive_mutex> lock(g_mediaLock);
  g_mediaObserver = observer;
}

bool CPenlarkUplinkImpl::IsAppAtForeground() { return g_foreground.load(); }

// False for an inert object, after a failed start and once the server has stopped.
bool CPenlarkUplinkImpl::IsServing() const { return m_listener && m_listener->serving.load(); }
