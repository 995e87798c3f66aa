#pragma once
// The process-wide random generator: one Mersenne Twister (MT19937, the 2002
// reference with its array initialisation) for SIP tags, branches, jitter,
// RTP initial values, DNS ids, shuffles and random tokens. It is NOT a
// source of secrets: keys, salts, nonces and anything else a peer must not
// guess come from OpenSSL's RAND_bytes (see randomBytes below).
// The state is guarded by a lock, so every function here may be called from
// any thread.
#include <cstdint>

namespace SAL {
namespace Math {

// init_genrand(s).
void seed(uint32_t s);
// init_by_array with the two-word key {high, low}.
void initRandomByArray(uint32_t high, uint32_t low);
// Reseeds from the clock: init_by_array with the current time in
// milliseconds since 1970 as {high word, low word}.
void randomize();
// randomize() only when the generator was never seeded.
void randomizeIfUnseeded();
// True once any seeding happened.
bool isSeeded();

// Next 32-bit output; seeds with 5489 when never seeded (genrand_int32).
uint32_t random();
// Next output, seeding from the clock first when never seeded.
uint32_t random32();
// Older name of random32.
inline uint32_t randomAutoSeed() { return random32(); }
// random32() >> 16.
uint16_t random16();
// random() >> 1.
uint32_t random31();
// random() / (2^32 - 1), in [0, 1].
double randomReal1();
// random() / 2^32, in [0, 1).
double randomReal2();
// (random() + 0.5) / 2^32, in (0, 1).
double randomReal3();
// A 53-bit real in [0, 1) from two outputs.
double randomRes53();

// A value from a to b inclusive (seeding from the clock when never seeded).
// a must be below b; otherwise the check is reported and b comes back.
uint32_t randomInRange(uint32_t a, uint32_t b);
inline uint32_t randomRange(uint32_t a, uint32_t b) { return randomInRange(a, b); }

// Shuffles count values in place.
void shuffle(uint32_t* values, int count);

// Position of the highest set bit (0 for 0 and 1).
int floorLog2(uint32_t x);
// log2 of the smallest power of two at or above x, for x from 1 to 65536.
int ceilLog2(uint32_t x);
// Integer square root approximation (three Newton steps).
uint32_t isqrt(uint32_t x);

// Cryptographically strong bytes (OpenSSL RAND_bytes), for secrets and for
// identifiers a peer must not guess. False when the generator failed.
bool randomBytes(void* buffer, int count);

// Chooses OpenSSL's generator (a hash DRBG over SHA-512) before its first
// use; randomBytes and the TLS library's start call it, anything else that
// draws from RAND_bytes first calls it too. Once per process.
void prepareStrongRandom();

}  // namespace Math
}  // namespace SAL
