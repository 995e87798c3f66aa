#pragma once
// SIP::MediaPortPool: local port numbers for media sockets, handed out from
// a configured range ("A-B": first port A, no port at or above B) in steps
// and taken back for reuse. Ports returned earlier are handed out again
// before the range goes on, oldest first; returned ports are not checked.
//
// With a lock given, both operations take it; the media layer's two pools
// (audio from "MediaDialog.PortRangeAudio", video from
// "MediaDialog.PortRangeVideo") have none, and their callers must not use one
// pool from two threads at once.
#include <cstdint>

#include "SAL/Containers/List.h"
#include "SAL/OS/Mutex.h"

namespace SIP {

class MediaPortPool {
 public:
  // A range text without "-" (or with numbers that are not ports) gives an
  // empty pool, which hands out nothing.
  MediaPortPool(const char* range, uint16_t step, SAL::Mutex* lock = nullptr);
  MediaPortPool(const MediaPortPool&) = delete;
  MediaPortPool& operator=(const MediaPortPool&) = delete;

  // The next port; false when the range is used up.
  bool takePort(uint16_t& port);
  // Gives a port back (at the end of the free list).
  void releasePort(uint16_t port);

  // The media layer's pools, made on first use with a step of 2 (an RTP port
  // and its RTCP port above it).
  static MediaPortPool& audioPool();
  static MediaPortPool& videoPool();

  uint16_t getFirstPort() const { return m_nFirst; }
  uint16_t getLimit() const { return m_nLimit; }

 private:
  SAL::List<uint16_t> m_freePorts;
  SAL::Mutex* m_pLock;
  uint16_t m_nFirst = 0;
  uint16_t m_nLimit = 0;
  uint16_t m_nStep = 0;
  uint16_t m_nNext = 0;
};

}  // namespace SIP
