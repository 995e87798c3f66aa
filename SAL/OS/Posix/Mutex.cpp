// POSIX implementation of the locks and signals: recursive pthread mutexes,
// condition variables on the monotonic clock, and a named mutex held as an
// abstract Unix-domain socket name (released by the kernel when its holder
// closes it or the process ends).
#include "SAL/OS/Mutex.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "SAL/Log/Assert.h"

namespace SAL {

namespace {

// Absolute CLOCK_MONOTONIC deadline timeoutMs from now.
timespec deadlineAfter(uint32_t timeoutMs) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ts.tv_sec += timeoutMs / 1000;
  ts.tv_nsec += long(timeoutMs % 1000) * 1000000L;
  // pthread_cond_timedwait refuses a tv_nsec of 1000000000 or more with EINVAL, so a full second
  // is carried over. For 2700 ms at 10.6 s: 12 s and 1300000000 ns become 13 s and 300000000 ns.
  // One carry is enough, since both parts are below one second.
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  return ts;
}

// The clock must match the one deadlineAfter() reads. A default condition compares deadlines with
// the wall clock, so a monotonic deadline would be misjudged.
void initMonotonicCond(pthread_cond_t* cond) {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(cond, &attr);
  pthread_condattr_destroy(&attr);
}

// Waits on cond with mutex held; false on time-out.
bool condWait(pthread_cond_t* cond, pthread_mutex_t* mutex, uint32_t timeoutMs, const timespec* deadline) {
  // The deadline is not read on this path, which is why callers may leave it zeroed for
  // WAIT_INFINITE.
  if (timeoutMs == WAIT_INFINITE) {
    pthread_cond_wait(cond, mutex);
    return true;
  }
  // Only ETIMEDOUT gives false. True can also be a spurious wake-up, so callers test their own
  // state again in a loop.
  return pthread_cond_timedwait(cond, mutex, deadline) != ETIMEDOUT;
}

}  // namespace

// ---- Mutex ----

Mutex::Mutex() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  // The owner may lock again and must unlock as many times. A condition wait gives up one level
  // only, so a thread that locked twice would keep others out while it waits.
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&m_cs, &attr);
  pthread_mutexattr_destroy(&attr);
}

Mutex::~Mutex() { pthread_mutex_destroy(&m_cs); }

void Mutex::lock() { pthread_mutex_lock(&m_cs); }
void Mutex::unlock() { pthread_mutex_unlock(&m_cs); }
// Also succeeds when the calling thread already holds the mutex, and then needs its own unlock().
bool Mutex::tryLock() { return pthread_mutex_trylock(&m_cs) == 0; }

// ---- Condition ----

Condition::Condition() : m_pCond(new pthread_cond_t) { initMonotonicCond(m_pCond); }

// Wakes nobody, unlike the destructors of Semaphore and Event, so all waits must have ended before
// this runs.
Condition::~Condition() {
  pthread_cond_destroy(m_pCond);
  delete m_pCond;
}

// The caller must hold the mutex. It is released during the wait and held again on return, after a
// time-out too.
bool Condition::wait(Mutex& mutex, uint32_t timeoutMs) {
  timespec deadline{};
  if (timeoutMs != WAIT_INFINITE) deadline = deadlineAfter(timeoutMs);
  return condWait(m_pCond, &mutex.m_cs, timeoutMs, &deadline);
}

void Condition::signal() { pthread_cond_signal(m_pCond); }
void Condition::broadcast() { pthread_cond_broadcast(m_pCond); }

// ---- Semaphore ----

struct Semaphore::State {
  // Guards the fields below.
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  int32_t count;
  int32_t maximum;
  bool closed;
  // Threads now inside wait(); close() does not return until this is 0.
  int waiters;
};

Semaphore::Semaphore(int32_t initialCount, int32_t maximumCount) : m_pState(new State) {
  pthread_mutex_init(&m_pState->mutex, nullptr);
  initMonotonicCond(&m_pState->cond);
  // The maximum is corrected first because the initial count is capped by it: (5, 0) gives maximum
  // 1 and count 1.
  if (maximumCount < 1) maximumCount = 1;
  if (initialCount < 0) initialCount = 0;
  if (initialCount > maximumCount) initialCount = maximumCount;
  m_pState->count = initialCount;
  m_pState->maximum = maximumCount;
  m_pState->closed = false;
  m_pState->waiters = 0;
}

Semaphore::~Semaphore() {
  close();
  pthread_cond_destroy(&m_pState->cond);
  pthread_mutex_destroy(&m_pState->mutex);
  delete m_pState;
}

// The deadline is fixed once, so repeated wake-ups do not lengthen the wait. With timeoutMs 0 it
// has passed at once and the call only takes a count that is already there. After close() the
// result is false even if counts are left.
bool Semaphore::wait(uint32_t timeoutMs) {
  timespec deadline{};
  if (timeoutMs != WAIT_INFINITE) deadline = deadlineAfter(timeoutMs);
  pthread_mutex_lock(&m_pState->mutex);
  bool taken = false;
  ++m_pState->waiters;
  for (;;) {
    if (m_pState->closed) break;
    if (m_pState->count > 0) {
      --m_pState->count;
      taken = true;
      break;
    }
    if (!condWait(&m_pState->cond, &m_pState->mutex, timeoutMs, &deadline)) {
      // Timed out: a count released at the last moment is still taken.
      if (!m_pState->closed && m_pState->count > 0) {
        --m_pState->count;
        taken = true;
      }
      break;
    }
  }
  --m_pState->waiters;
  // close() sleeps on this same condition, so the last waiter to leave has to wake it.
  if (m_pState->closed && m_pState->waiters == 0) pthread_cond_broadcast(&m_pState->cond);
  pthread_mutex_unlock(&m_pState->mutex);
  return taken;
}

bool Semaphore::release(int32_t count, int32_t* previousCount) {
  pthread_mutex_lock(&m_pState->mutex);
  // All or nothing: with maximum 5 and count 3, release(3) fails because 3 > 2, and the count
  // stays 3. Subtracting instead of adding keeps a huge count from overflowing.
  bool ok = !m_pState->closed && count > 0 && count <= m_pState->maximum - m_pState->count;
  // Filled in even when the release is refused.
  if (previousCount) *previousCount = m_pState->count;
  if (ok) {
    m_pState->count += count;
    // One unit can serve just one waiter; for several, everyone is woken and those who find no
    // count left wait again.
    if (count == 1)
      pthread_cond_signal(&m_pState->cond);
    else
      pthread_cond_broadcast(&m_pState->cond);
  }
  pthread_mutex_unlock(&m_pState->mutex);
  return ok;
}

// May be called again, as the destructor does after an explicit close. It blocks until the current
// waiters have left, and cannot be undone.
void Semaphore::close() {
  pthread_mutex_lock(&m_pState->mutex);
  m_pState->closed = true;
  pthread_cond_broadcast(&m_pState->cond);
  // Let the waiters leave before the state can go away.
  while (m_pState->waiters > 0) pthread_cond_wait(&m_pState->cond, &m_pState->mutex);
  pthread_mutex_unlock(&m_pState->mutex);
}

bool Semaphore::isValid() const {
  pthread_mutex_lock(&m_pState->mutex);
  bool valid = !m_pState->closed;
  pthread_mutex_unlock(&m_pState->mutex);
  return valid;
}

// ---- Event ----

struct Event::State {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  // A flag, not a counter: several set() calls before a wait() release only one waiter.
  bool signalled;
  bool closed;
  int waiters;
};

Event::Event() : m_pState(new State) {
  pthread_mutex_init(&m_pState->mutex, nullptr);
  initMonotonicCond(&m_pState->cond);
  m_pState->signalled = false;
  m_pState->closed = false;
  m_pState->waiters = 0;
}

Event::~Event() {
  close();
  pthread_cond_destroy(&m_pState->cond);
  pthread_mutex_destroy(&m_pState->mutex);
  delete m_pState;
}

bool Event::set() {
  pthread_mutex_lock(&m_pState->mutex);
  bool ok = !m_pState->closed;
  if (ok) {
    m_pState->signalled = true;
    // Wakes all waiters, but the first to get the mutex clears the flag; the others go back to
    // sleep with their old deadline.
    pthread_cond_broadcast(&m_pState->cond);
  }
  pthread_mutex_unlock(&m_pState->mutex);
  return ok;
}

bool Event::reset() {
  pthread_mutex_lock(&m_pState->mutex);
  bool ok = !m_pState->closed;
  m_pState->signalled = false;
  pthread_mutex_unlock(&m_pState->mutex);
  return ok;
}

bool Event::wait(uint32_t timeoutMs) {
  timespec deadline{};
  if (timeoutMs != WAIT_INFINITE) deadline = deadlineAfter(timeoutMs);
  pthread_mutex_lock(&m_pState->mutex);
  bool got = false;
  ++m_pState->waiters;
  for (;;) {
    if (m_pState->closed) break;
    if (m_pState->signalled) {
      m_pState->signalled = false;  // auto-reset: one waiter takes it
      got = true;
      break;
    }
    if (!condWait(&m_pState->cond, &m_pState->mutex, timeoutMs, &deadline)) {
      // set() may have run between the time-out and getting the mutex back, so the flag is tested
      // once more before giving up.
      if (!m_pState->closed && m_pState->signalled) {
        m_pState->signalled = false;
        got = true;
      }
      break;
    }
  }
  --m_pState->waiters;
  if (m_pState->closed && m_pState->waiters == 0) pthread_cond_broadcast(&m_pState->cond);
  pthread_mutex_unlock(&m_pState->mutex);
  return got;
}

// Same handshake as Semaphore::close(): waiters see closed, leave with false, and the last one
// wakes this thread.
void Event::close() {
  pthread_mutex_lock(&m_pState->mutex);
  m_pState->closed = true;
  pthread_cond_broadcast(&m_pState->cond);
  while (m_pState->waiters > 0) pthread_cond_wait(&m_pState->cond, &m_pState->mutex);
  pthread_mutex_unlock(&m_pState->mutex);
}

bool Event::isValid() const {
  pthread_mutex_lock(&m_pState->mutex);
  bool valid = !m_pState->closed;
  pthread_mutex_unlock(&m_pState->mutex);
  return valid;
}

// ---- NamedMutex ----

NamedMutex::NamedMutex() : m_handle(-1) {}

NamedMutex::~NamedMutex() { release(); }

// Tries once and does not wait for another holder. False means an empty or too long name, a failed
// socket, or a failed bind.
bool NamedMutex::create(const char* name) {
  SAL_ASSERT(name);
  if (!name || !*name) return false;
  if (m_handle >= 0) return true;  // already held by this object
  static const char kPrefix[] = "rcse.mutex.";
  sockaddr_un addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const size_t nameLen = std::strlen(name);
  // Abstract name: a leading NUL byte, then the prefix and the name.
  if (1 + sizeof kPrefix - 1 + nameLen > sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path + 1, kPrefix, sizeof kPrefix - 1);
  std::memcpy(addr.sun_path + sizeof kPrefix, name, nameLen);
  // The length must be exact, since every byte it covers belongs to an abstract name. sizeof
  // kPrefix is 12: 11 characters plus a terminator, whose place in the sum stands for the leading
  // NUL. For "app" the prefix fills bytes 1 to 11, the name 12 to 14, and 15 bytes of sun_path
  // count.
  const socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + sizeof kPrefix + nameLen);
  // Close-on-exec keeps a program started by this process from inheriting the descriptor and
  // holding the name after release().
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Binding tests for the name and takes it in one step, so two processes cannot both get it.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    // EADDRINUSE: another holder owns the name.
    ::close(fd);
    return false;
  }
  m_handle = fd;
  return true;
}

// Does nothing when the name is not held, so the destructor may follow an explicit release().
void NamedMutex::release() {
  if (m_handle >= 0) {
    ::close(m_handle);
    m_handle = -1;
  }
}

}  // namespace SAL
