// The switchable packet trace and the connection tracer that follows it.
#include "SAL/OS/SocketTraceSwitch.h"

#include <memory>
#include <mutex>

namespace SAL {

namespace {

// The tracer of one connection: it keeps what the connection has told it
// (end points, handshake) and hands every call to a tracer of the switch's
// current trace, made anew when that trace changes. Owned by its socket. A
// socket is read on one thread and may be closed on another (under different
// locks of its owner): the calls are serialised here.
class SwitchedConnectionTracer : public SocketConnectionTracer {
 public:
  SwitchedConnectionTracer(SocketTraceSwitch* traceSwitch, uint32_t flags) : m_switch(traceSwitch), m_flags(flags) {}

  bool isConnecting() const override {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_phase == SynWritten;
  }
  void setRemote(const Host& remote) override {
    std::lock_guard<std::mutex> lock(m_lock);
    follow();
    if (m_inner) m_inner->setRemote(remote);
    m_ends = RemoteOnly;
    m_remote = remote;
    m_phase = Idle;
  }
  void setEndpoints(const Host& local, const Host& remote) override {
    std::lock_guard<std::mutex> lock(m_lock);
    follow();
    if (m_inner) m_inner->setEndpoints(local, remote);
    m_ends = BothEnds;
    m_local = local;
    m_remote = remote;
    m_phase = Idle;
  }
  void writeSyn() override {
    std::lock_guard<std::mutex> lock(m_lock);
    follow();
    if (m_inner) m_inner->writeSyn();
    m_phase = SynWritten;
  }
  void writeEstablished() override {
    std::lock_guard<std::mutex> lock(m_lock);
    follow();
    if (m_inner) m_inner->writeEstablished();
    m_phase = Connected;
  }
  void writeAccepted() override {
    std::lock_guard<std::mutex> lock(m_lock);
    follow();
    if (m_inner) m_inner->writeAccepted();
    m_phase = Accepted;
  }
  void writeData(bool outgoing, const void* data, int size) override {
    std::lock_guard<std::mutex> lock(m_lock);
    follow();
    if (m_inner) m_inner->writeData(outgoing, data, size);
  }
  void writeClose() override {
    std::lock_guard<std::mutex> lock(m_lock);
    follow();
    if (m_inner) m_inner->writeClose();
    m_phase = Idle;
  }
  void writeRemoteClose() override {
    std::lock_guard<std::mutex> lock(m_lock);
    follow();
    if (m_inner) m_inner->writeRemoteClose();
    m_phase = Idle;
  }

 private:
  enum Ends { NoEnds, RemoteOnly, BothEnds };
  enum Phase { Idle, SynWritten, Connected, Accepted };

  // Moves to a tracer of the current trace when that changed, and brings it
  // to where the connection is. Called with m_lock held.
  void follow() {
    SmartPtr<SocketTraceFile> now = m_switch->current();
    if (now.get() == m_innerTrace.get()) return;
    m_inner.reset();
    m_innerTrace = now;
    if (!now || !now->isTracing(m_flags)) return;
    m_inner.reset(now->newConnectionTracer(m_flags));
    if (!m_inner) return;
    if (m_ends == RemoteOnly) m_inner->setRemote(m_remote);
    else if (m_ends == BothEnds) m_inner->setEndpoints(m_local, m_remote);
    if (m_phase == SynWritten) m_inner->writeSyn();
    else if (m_phase == Connected) m_inner->writeEstablished();
    else if (m_phase == Accepted) m_inner->writeAccepted();
  }

  mutable std::mutex m_lock;  // every call; the inner tracer's calls under it
  SmartPtr<SocketTraceSwitch> m_switch;
  uint32_t m_flags;
  Ends m_ends = NoEnds;
  Phase m_phase = Idle;
  Host m_local;
  Host m_remote;
  // The tracer of m_innerTrace (null when that trace does not trace this
  // connection); the counted reference keeps the trace alive meanwhile.
  std::unique_ptr<SocketConnectionTracer> m_inner;
  SmartPtr<SocketTraceFile> m_innerTrace;
};

}  // namespace

SmartPtr<SocketTraceSwitch> SocketTraceSwitch::create() {
  SmartPtr<SocketTraceSwitch> made;
  made.attach(new SocketTraceSwitch);
  return made;
}

void SocketTraceSwitch::setTarget(SocketTraceFile* target) {
  SmartPtr<SocketTraceFile> held(target);
  {
    MutexLock lock(m_lock);
    m_target.swap(held);
  }
  // The previous target's last reference (if this was it) goes here, outside the lock.
}

SmartPtr<SocketTraceFile> SocketTraceSwitch::getTarget() const {
  MutexLock lock(m_lock);
  return m_target;
}

SmartPtr<SocketTraceFile> SocketTraceSwitch::current() const {
  SmartPtr<SocketTraceFile> target = getTarget();
  if (target) return target;
  return getProcessSocketTrace();
}

bool SocketTraceSwitch::isTracing(uint32_t flags) {
  if (flags & Socket::TRACE_NEVER) return false;
  SmartPtr<SocketTraceFile> now = current();
  return !now || now->isTracing(flags);
}

SocketConnectionTracer* SocketTraceSwitch::newConnectionTracer(uint32_t flags) {
  return new SwitchedConnectionTracer(this, flags);
}

void SocketTraceSwitch::traceDatagram(const Host& from, const Host& to, const void* data, int size, bool flush) {
  SmartPtr<SocketTraceFile> now = current();
  if (now) now->traceDatagram(from, to, data, size, flush);
}

}  // namespace SAL
