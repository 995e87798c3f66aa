// The media port pools.
#include "SIP/UA/MediaSessions/MediaPortPool.h"

#include <cstring>

#include "SAL/Containers/aString.h"
#include "SAL/Utils/ConfigurationStore.h"

namespace SIP {

namespace {

// A decimal port number of [begin, end): false when empty, not decimal or
// above 65535.
bool readPort(const char* begin, const char* end, uint16_t& out) {
  while (begin < end && *begin == ' ') ++begin;
  while (end > begin && end[-1] == ' ') --end;
  // Text of nothing but spaces also ends here, since trimming has emptied it. A failed read leaves
  // the output unchanged.
  if (begin == end) return false;
  uint32_t value = 0;
  for (const char* p = begin; p < end; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + uint32_t(*p - '0');
    // Checked after each digit, so the value stays at or below 655359 and cannot overflow 32 bits,
    // however long the text is.
    if (value > 65535) return false;
  }
  out = uint16_t(value);
  return true;
}

}  // namespace

MediaPortPool::MediaPortPool(const char* range, uint16_t step, SAL::Mutex* lock) : m_pLock(lock) {
  const char* dash = range ? std::strchr(range, '-') : nullptr;
  uint16_t first = 0, limit = 0;
  // Both numbers are read into locals first, so a half-readable range leaves the members at zero
  // and takePort finds no port. "10-20-30" fails, as its second part is "20-30".
  if (dash && readPort(range, dash, first) && readPort(dash + 1, dash + std::strlen(dash), limit)) {
    m_nFirst = first;
    m_nLimit = limit;
    m_nStep = step;
    m_nNext = first;
  }
}

bool MediaPortPool::takePort(uint16_t& port) {
  SAL::MutexLock lock(m_pLock);
  if (m_freePorts.isEmpty() && m_nNext < m_nLimit) {
    m_freePorts.addTail(m_nNext);
    // The next port never passes the limit, so it cannot wrap at 65535.
    const uint32_t next = uint32_t(m_nNext) + (m_nStep ? m_nStep : 1);
    // With "25000-25010" and step 2, port 25008 is the last: 25010 is not below the limit, so the
    // range is closed.
    m_nNext = next < m_nLimit ? uint16_t(next) : m_nLimit;
  }
  if (m_freePorts.isEmpty()) return false;
  port = m_freePorts.removeHead();
  return true;
}

void MediaPortPool::releasePort(uint16_t port) {
  SAL::MutexLock lock(m_pLock);
  m_freePorts.addTail(port);
}

MediaPortPool& MediaPortPool::audioPool() {
  // The setting is read on the first call only; later changes have no effect.
  static MediaPortPool pool(SAL::ConfigurationStore::getString("MediaDialog.PortRangeAudio", "25000-25010").c_str(), 2);
  return pool;
}

MediaPortPool& MediaPortPool::videoPool() {
  static MediaPortPool pool(SAL::ConfigurationStore::getString("MediaDialog.PortRangeVideo", "25010-25020").c_str(), 2);
  return pool;
}

}  // namespace SIP
