#pragma once
// A packet trace that can be switched while sockets use it. Sockets hold the
// switch as their trace file; each datagram and each piece of connection
// traffic goes to the switch's target of that moment, or to the process-wide
// trace when no target is set. So sockets made before a trace is opened
// record into it, and stop recording when it is cleared.
//
// The target is set and cleared on any thread while the socket-queue thread
// sends and receives: a writer holds a counted reference to the target for
// the length of its write.
//
// A connection's tracer follows the target too: when the target changes, the
// next traffic of the connection goes to a tracer of the new target, which is
// told the connection's end points and the handshake it has passed (the
// trace then shows a made-up handshake before the connection's first frames
// in it).
#include <cstdint>

#include "SAL/Containers/SmartPtr.h"
#include "SAL/OS/Host.h"
#include "SAL/OS/Mutex.h"
#include "SAL/OS/Socket.h"

namespace SAL {

class SocketTraceSwitch : public SocketTraceFile {
 public:
  static SmartPtr<SocketTraceSwitch> create();

  // The trace to write to from now on; null: none (the process-wide trace).
  void setTarget(SocketTraceFile* target);
  // The target set (null when none).
  SmartPtr<SocketTraceFile> getTarget() const;
  // Where traffic goes now: the target, else the process-wide trace.
  SmartPtr<SocketTraceFile> current() const;

  // --- SocketTraceFile -----------------------------------------------------
  // Never for a socket that is never traced; otherwise, with a trace in
  // place, that trace's answer, and without one true, so that a connection
  // made now gets a tracer that records once a trace is set.
  bool isTracing(uint32_t flags) override;
  SocketConnectionTracer* newConnectionTracer(uint32_t flags) override;
  void traceDatagram(const Host& from, const Host& to, const void* data, int size, bool flush) override;

 private:
  SocketTraceSwitch() = default;

  mutable Mutex m_lock;
  SmartPtr<SocketTraceFile> m_target SAL_GUARDED_BY(m_lock);
};

}  // namespace SAL
