/*
 * Keeps the shared list of SigComp states, starting with a permanent dictionary, and counts the
 * references held on each one. States are named by a SHA-1 over a short header and the value;
 * creation and release work on whole states, while lookup works on identifier prefixes. Digesting
 * is a separate path: a long input is reduced to a sum of 64-bit words, compared with the few
 * inputs kept, and hashed only when none is equal. The state list and the kept digests have a
 * mutex each, so a long hash never holds up a state lookup.
 */
#include "SIP/Stack/SigComp/UdvmStateHandler.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/Digest.h"

SAL_LOG_CHANNEL(logStates, "sigcomp.states")

namespace SIP {

void UdvmState::computeIdentifier(uint16_t length, uint16_t address, uint16_t instruction,
                                  uint16_t minimumAccessLength, const uint8_t* value, size_t valueLength,
                                  uint8_t out[20]) {
  // For length 4032, address 64, instruction 478 and minimum access length 6 the bytes are 0F C0
  // 00 40 01 DE 00 06. Both peers must hash the same bytes, so the order and widths cannot change.
  const uint8_t header[8] = {uint8_t(length >> 8),      uint8_t(length),
                             uint8_t(address >> 8),     uint8_t(address),
                             uint8_t(instruction >> 8), uint8_t(instruction),
                             uint8_t(minimumAccessLength >> 8), uint8_t(minimumAccessLength)};
  SAL::SHA1 sha;
  sha.update(header, sizeof header);
  if (valueLength) sha.update(value, valueLength);
  sha.final(out);
}

UdvmStateHandler::UdvmStateHandler() {
  auto state = std::make_shared<UdvmState>();
  state->length = uint16_t(DICTIONARY_LENGTH);
  state->address = 0;
  state->instruction = 0;
  state->minimumAccessLength = 6;
  state->retentionPriority = 65535;
  state->value.assign(dictionary(), dictionary() + DICTIONARY_LENGTH);
  UdvmState::computeIdentifier(state->length, 0, 0, 6, state->value.data(), state->value.size(),
                               state->identifier);
  // This count stays at 1, because stateCreate and releaseState both return before touching a
  // permanent state.
  m_states.push_back(Entry{std::move(state), 1});
}

UdvmStateHandler::~UdvmStateHandler() = default;

// Scans the whole list instead of stopping at the first match, since a second match makes the
// prefix ambiguous. Lengths above 20 are refused because the comparison would run past the
// identifier.
UdvmStatePtr UdvmStateHandler::findState(const uint8_t* partialId, size_t length) const {
  if (!partialId || length == 0 || length > 20) return nullptr;
  SAL::MutexLock guard(m_lock);
  UdvmStatePtr found;
  for (const Entry& entry : m_states) {
    if (memcmp(entry.state->identifier, partialId, length) != 0) continue;
    if (found) return nullptr;  // not unique
    found = entry.state;
  }
  // Checked after the scan, so a state that needs a longer prefix still counts towards ambiguity.
  if (found && found->minimumAccessLength > length) return nullptr;
  return found;
}

// Callers must keep the returned pointer, which may be an older object with the same content:
// releaseState finds its entry by pointer, not by identifier.
UdvmStatePtr UdvmStateHandler::stateCreate(const UdvmStatePtr& state) {
  if (!state) return nullptr;
  SAL::MutexLock guard(m_lock);
  for (Entry& entry : m_states) {
    if (memcmp(entry.state->identifier, state->identifier, 20) != 0) continue;
    if (entry.state->retentionPriority == 65535) return nullptr;
    if (!entry.state->sameContent(*state)) return nullptr;
    ++entry.references;
    return entry.state;
  }
  m_states.push_back(Entry{state, 1});
  SAL_LOG_INFO(logStates, "State created, total %d", int(m_states.size()));
  return state;
}

void UdvmStateHandler::releaseState(const UdvmStatePtr& state) {
  if (!state || state->retentionPriority == 65535) return;
  SAL::MutexLock guard(m_lock);
  for (size_t i = 0; i < m_states.size(); ++i) {
    if (m_states[i].state != state) continue;
    // The erase shifts later entries down, which is harmless because the loop ends right after it.
    if (--m_states[i].references == 0) m_states.erase(m_states.begin() + long(i));
    return;
  }
}

size_t UdvmStateHandler::count() const {
  SAL::MutexLock guard(m_lock);
  return m_states.size();
}

namespace {

uint64_t loadWord(const uint8_t* bytes) {
  // The copy allows unaligned input. Words are in the machine's own byte order, which suffices for
  // sums compared only within this process.
  uint64_t word;
  memcpy(&word, bytes, 8);
  return word;
}

// Adds the words of the bytes from i on to sum, the last one padded with zeros.
uint64_t sumWordsTail(const uint8_t* bytes, size_t length, size_t i, uint64_t sum) {
  // With length 20 and i 0, two whole words are added and the last 4 bytes go into a zero-padded
  // word.
  for (; i + 8 <= length; i += 8) sum += loadWord(bytes + i);
  if (i < length) {
    uint8_t last[8] = {};
    memcpy(last, bytes + i, length - i);
    sum += loadWord(last);
  }
  return sum;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// Four words at a time in each of two registers, where the processor has
// AVX2: a state's 4 KB are summed in half the loads.
__attribute__((target("avx2"))) uint64_t sumWordsAvx2(const uint8_t* bytes, size_t length) {
  __m256i a = _mm256_setzero_si256(), b = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 64 <= length; i += 64) {
    a = _mm256_add_epi64(a, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + i)));
    b = _mm256_add_epi64(b, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + i + 32)));
  }
  // Addition wraps modulo 2^64 and its order does not matter, so the lanes add up to the same sum
  // as the plain loop.
  a = _mm256_add_epi64(a, b);
  uint64_t lanes[4];
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), a);
  return sumWordsTail(bytes, length, i, lanes[0] + lanes[1] + lanes[2] + lanes[3]);
}
const bool kHasAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
#endif

// The sum of the 64-bit words of the bytes, the last one padded with zeros.
uint64_t sumWords(const uint8_t* bytes, size_t length) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  if (kHasAvx2 && length >= 64) return sumWordsAvx2(bytes, length);
#endif
  size_t i = 0;
  uint64_t sum = 0;
#if defined(__SSE2__)
  // Two words at a time in each of two registers.
  __m128i a = _mm_setzero_si128(), b = _mm_setzero_si128();
  for (; i + 32 <= length; i += 32) {
    a = _mm_add_epi64(a, _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i)));
    b = _mm_add_epi64(b, _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i + 16)));
  }
  a = _mm_add_epi64(a, b);
  uint64_t lanes[2];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), a);
  sum = lanes[0] + lanes[1];
#endif
  return sumWordsTail(bytes, length, i, sum);
}

}  // namespace

uint64_t UdvmStateHandler::wordSum(const uint8_t* head, size_t headLength, const uint8_t* body, size_t bodyLength) {
  // The words of head and body laid end to end: a head that ends inside a
  // word shares that word with the body's first bytes.
  const size_t headWhole = headLength & ~size_t(7);
  uint64_t sum = sumWords(head, headWhole);
  const size_t headRest = headLength - headWhole;
  if (headRest) {
    // A head of 13 bytes leaves 5 here and takes 3 from the body, so the sum does not depend on
    // where the input was split. If the body has fewer than 3, the zeros remain as padding.
    uint8_t word[8] = {};
    memcpy(word, head + headWhole, headRest);
    const size_t fromBody = std::min(bodyLength, 8 - headRest);
    if (fromBody) memcpy(word + headRest, body, fromBody);
    sum += loadWord(word);
    body += fromBody;
    bodyLength -= fromBody;
  }
  return sum + (bodyLength ? sumWords(body, bodyLength) : 0);
}

void UdvmStateHandler::digest(SAL::SHA1& sha, const uint8_t* head, size_t headLength, const uint8_t* body,
                              size_t bodyLength, uint8_t out[20]) const {
  const size_t length = headLength + bodyLength;
  const bool keep = length >= DIGEST_KEPT_FROM;
  const uint64_t sum = keep ? wordSum(head, headLength, body, bodyLength) : 0;
  if (keep) {
    SAL::MutexLock guard(m_digestLock);
    for (const Digest& kept : m_digests) {
      // Equal sums do not prove equal inputs, so the bytes decide; the cheap tests come first.
      if (kept.input.size() != length || kept.sum != sum || (headLength && memcmp(kept.input.data(), head, headLength) != 0) ||
          (bodyLength && memcmp(kept.input.data() + headLength, body, bodyLength) != 0))
        continue;
      // The context has not been touched on this path, so it is still at its start for the next
      // caller.
      memcpy(out, kept.digest, 20);
      return;
    }
  }
  if (headLength) sha.update(head, headLength);
  if (bodyLength) sha.update(body, bodyLength);
  sha.final(out);
  if (!keep) return;
  // The lock was free during the hash, so two threads may store the same input twice, with the
  // same digest.
  SAL::MutexLock guard(m_digestLock);
  // Slots fill in order 0 to 3; after the fourth, the index wraps to 0 and the oldest entry is
  // overwritten.
  if (m_digests.size() < DIGESTS_KEPT) {
    m_digests.emplace_back();
    m_nextDigest = m_digests.size() - 1;
  }
  Digest& slot = m_digests[m_nextDigest];
  slot.input.resize(length);
  if (headLength) memcpy(slot.input.data(), head, headLength);
  if (bodyLength) memcpy(slot.input.data() + headLength, body, bodyLength);
  slot.sum = sum;
  memcpy(slot.digest, out, 20);
  m_nextDigest = (m_nextDigest + 1) % DIGESTS_KEPT;
}

}  // namespace SIP
