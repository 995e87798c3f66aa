// The process-wide Mersenne Twister (MT19937, 2002 reference with
// init_by_array) and a few integer helpers.
//
// One lock guards the generator: several threads draw tags, ids and jitter
// at once, and an unguarded refill racing with an output would hand out
// torn or repeated values.
#include "SAL/Utils/Random.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <ctime>
#include <mutex>

#include "SAL/Log/Assert.h"

namespace SAL {
namespace Math {

namespace {

// OpenSSL is initialised when this library is loaded, before anything uses
// it, and told not to clean up at exit: its first initialisation decides,
// and a clean-up run at exit would free its locks and state under a socket
// thread still closing its connections (TLS ones among them).
[[maybe_unused]] const bool g_openSslKeptAtExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

constexpr int N = 624;
constexpr int M = 397;
constexpr uint32_t MATRIX_A = 0x9908b0dfu;
constexpr uint32_t UPPER_MASK = 0x80000000u;
constexpr uint32_t LOWER_MASK = 0x7fffffffu;
constexpr int NEVER_SEEDED = N + 1;

struct Generator {
  std::mutex lock;
  uint32_t mt[N] = {};
  int mti = NEVER_SEEDED;  // N + 1: never seeded

  // All members below run with the lock held.
  void initGenrand(uint32_t s) {
    mt[0] = s;
    for (mti = 1; mti < N; ++mti) {
      mt[mti] = 1812433253u * (mt[mti - 1] ^ (mt[mti - 1] >> 30)) + uint32_t(mti);
    }
  }

  void initByArray(const uint32_t* key, int keyLength) {
    initGenrand(19650218u);
    int i = 1, j = 0;
    for (int k = (N > keyLength ? N : keyLength); k; --k) {
      mt[i] = (mt[i] ^ ((mt[i - 1] ^ (mt[i - 1] >> 30)) * 1664525u)) + key[j] + uint32_t(j);
      ++i;
      ++j;
      if (i >= N) {
        mt[0] = mt[N - 1];
        i = 1;
      }
      if (j >= keyLength) j = 0;
    }
    for (int k = N - 1; k; --k) {
      mt[i] = (mt[i] ^ ((mt[i - 1] ^ (mt[i - 1] >> 30)) * 1566083941u)) - uint32_t(i);
      ++i;
      if (i >= N) {
        mt[0] = mt[N - 1];
        i = 1;
      }
    }
    mt[0] = 0x80000000u;  // non-zero initial array
  }

  void randomizeLocked() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    const uint64_t ms = uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec / 1000000);
    const uint32_t key[2] = {uint32_t(ms >> 32), uint32_t(ms)};
    initByArray(key, 2);
  }

  uint32_t next() {
    static const uint32_t mag01[2] = {0x0u, MATRIX_A};
    uint32_t y;
    if (mti >= N) {
      if (mti == N + 1) initGenrand(5489u);
      int kk;
      for (kk = 0; kk < N - M; ++kk) {
        y = (mt[kk] & UPPER_MASK) | (mt[kk + 1] & LOWER_MASK);
        mt[kk] = mt[kk + M] ^ (y >> 1) ^ mag01[y & 0x1u];
      }
      for (; kk < N - 1; ++kk) {
        y = (mt[kk] & UPPER_MASK) | (mt[kk + 1] & LOWER_MASK);
        mt[kk] = mt[kk + (M - N)] ^ (y >> 1) ^ mag01[y & 0x1u];
      }
      y = (mt[N - 1] & UPPER_MASK) | (mt[0] & LOWER_MASK);
      mt[N - 1] = mt[M - 1] ^ (y >> 1) ^ mag01[y & 0x1u];
      mti = 0;
    }
    y = mt[mti++];
    y ^= (y >> 11);
    y ^= (y << 7) & 0x9d2c5680u;
    y ^= (y << 15) & 0xefc60000u;
    y ^= (y >> 18);
    return y;
  }

  uint32_t nextAutoSeed() {
    if (mti == NEVER_SEEDED) randomizeLocked();
    return next();
  }
};

Generator& generator() {
  static Generator* g = new Generator;  // lives for the whole process
  return *g;
}

}  // namespace

void seed(uint32_t s) {
  Generator& g = generator();
  std::lock_guard<std::mutex> hold(g.lock);
  g.initGenrand(s);
}

void initRandomByArray(uint32_t high, uint32_t low) {
  Generator& g = generator();
  std::lock_guard<std::mutex> hold(g.lock);
  const uint32_t key[2] = {high, low};
  g.initByArray(key, 2);
}

void randomize() {
  Generator& g = generator();
  std::lock_guard<std::mutex> hold(g.lock);
  g.randomizeLocked();
}

void randomizeIfUnseeded() {
  Generator& g = generator();
  std::lock_guard<std::mutex> hold(g.lock);
  if (g.mti == NEVER_SEEDED) g.randomizeLocked();
}

bool isSeeded() {
  Generator& g = generator();
  std::lock_guard<std::mutex> hold(g.lock);
  return g.mti != NEVER_SEEDED;
}

uint32_t random() {
  Generator& g = generator();
  std::lock_guard<std::mutex> hold(g.lock);
  return g.next();
}

uint32_t random32() {
  Generator& g = generator();
  std::lock_guard<std::mutex> hold(g.lock);
  return g.nextAutoSeed();
}

uint16_t random16() { return uint16_t(random32() >> 16); }

uint32_t random31() { return random() >> 1; }

double randomReal1() { return double(random()) * (1.0 / 4294967295.0); }

double randomReal2() { return double(random()) * (1.0 / 4294967296.0); }

double randomReal3() { return (double(random()) + 0.5) * (1.0 / 4294967296.0); }

double randomRes53() {
  uint32_t a, b;
  {
    Generator& g = generator();
    std::lock_guard<std::mutex> hold(g.lock);
    a = g.next() >> 5;
    b = g.next() >> 6;
  }
  return (double(a) * 67108864.0 + double(b)) * (1.0 / 9007199254740992.0);
}

uint32_t randomInRange(uint32_t a, uint32_t b) {
  if (!(a < b)) {
    SAL_REPORT("a < b");
    return b;
  }
  const uint64_t r = random32();
  const uint64_t v = (uint64_t(b) - a + 1) * r / 4294967295u + a;
  if (v > 0xFFFFFFFFu || v >= b) return b;
  return uint32_t(v);
}

void shuffle(uint32_t* values, int count) {
  if (!values || count < 2) return;
  Generator& g = generator();
  std::lock_guard<std::mutex> hold(g.lock);
  for (int i = 0; i < count - 1; ++i) {
    const int j = i + int(g.nextAutoSeed() % uint32_t(count - i));
    if (j != i) {
      const uint32_t t = values[i];
      values[i] = values[j];
      values[j] = t;
    }
  }
}

int floorLog2(uint32_t x) {
  int n = 0;
  while (x > 1) {
    x >>= 1;
    ++n;
  }
  return n;
}

int ceilLog2(uint32_t x) {
  uint32_t v = x - 1;
  v |= v >> 1;
  v |= v >> 2;
  v |= v >> 4;
  v |= v >> 8;
  return floorLog2(v + 1);
}

uint32_t isqrt(uint32_t x) {
  if (x == 0) return 0;
  if (x > (1u << 30)) return 32768;
  uint64_t p = 1;
  while (p * p < x) p <<= 1;
  for (int i = 0; i < 3; ++i) p = (uint64_t(x) + p * p) / (2 * p);
  return uint32_t(p);
}

void prepareStrongRandom() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A hash DRBG over SHA-512 (256-bit strength, as the default CTR DRBG
    // over AES-256): it runs on the digests the stack loads anyway, where
    // the default's cipher fetch would load all of OpenSSL's ciphers (about
    // 150 KB of heap) in a client that may never run one. Only before the
    // generator's first use; a process that used it already keeps its own.
    ERR_set_mark();
    RAND_set_DRBG_type(nullptr, "HASH-DRBG", nullptr, nullptr, "SHA2-512");
    ERR_pop_to_mark();
  });
}

bool randomBytes(void* buffer, int count) {
  if (count <= 0) return true;
  if (!buffer) return false;
  prepareStrongRandom();
  return RAND_bytes(static_cast<unsigned char*>(buffer), count) == 1;
}

}  // namespace Math
}  // namespace SAL
