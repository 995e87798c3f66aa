#pragma once
// The SigComp state memory shared by every compartment: the static SIP/SDP
// dictionary and the states that decompressed messages created. A state is
// immutable once stored and handed out as a shared pointer, so a reader keeps
// it alive and consistent without holding the memory's lock. Compartments
// hold references to the states they created; a state leaves the memory when
// the last compartment listing it lets it go. The permanent dictionary never
// leaves.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "SAL/Containers/RefCounter.h"
#include "SAL/OS/Mutex.h"
#include "SAL/Utils/Digest.h"

namespace SIP {

struct UdvmState {
  uint8_t identifier[20] = {};
  uint16_t length = 0;
  uint16_t address = 0;
  uint16_t instruction = 0;
  uint16_t minimumAccessLength = 6;
  uint16_t retentionPriority = 0;  // 65535: permanent and read-only
  std::vector<uint8_t> value;

  // SHA-1 over length, address, instruction, minimum access length (16-bit
  // big-endian each) and the value.
  static void computeIdentifier(uint16_t length, uint16_t address, uint16_t instruction,
                                uint16_t minimumAccessLength, const uint8_t* value, size_t valueLength,
                                uint8_t out[20]);
  bool sameContent(const UdvmState& other) const {
    return length == other.length && address == other.address && instruction == other.instruction &&
           minimumAccessLength == other.minimumAccessLength && value == other.value;
  }
};
using UdvmStatePtr = std::shared_ptr<const UdvmState>;

class UdvmStateHandler : public virtual RefCounter {
 public:
  // Starts with the static dictionary state.
  UdvmStateHandler();
  ~UdvmStateHandler() override;

  // The unique state whose identifier begins with the partial identifier and
  // whose minimum access length is not above its length; null when none or
  // several match.
  UdvmStatePtr findState(const uint8_t* partialId, size_t length) const;
  // Stores a new state and takes one reference for the caller's compartment,
  // or takes one on the identical state already stored. Null when a state with
  // the same identifier but other content exists, or it is permanent.
  UdvmStatePtr stateCreate(const UdvmStatePtr& state);
  // Gives back one compartment reference; the state is freed at the last.
  void releaseState(const UdvmStatePtr& state);

  // The number of states held, the dictionary included.
  size_t count() const;
  // SHA-1 of the bytes. The digests of the last few long inputs are kept
  // with a copy of the input: a message decoded again from the same state
  // (a retransmission) hashes the same state bytes, and their digest is then
  // found by a comparison instead of computed again.
  // The caller's context computes it (a machine keeps one for its
  // messages); it is at its start, as final leaves it, and left so.
  void digest(SAL::SHA1& sha, const uint8_t* bytes, size_t length, uint8_t out[20]) const {
    digest(sha, nullptr, 0, bytes, length, out);
  }
  // The same over the head followed by the body.
  void digest(SAL::SHA1& sha, const uint8_t* head, size_t headLength, const uint8_t* body, size_t bodyLength,
              uint8_t out[20]) const;
  static const uint8_t* dictionary();
  static constexpr size_t DICTIONARY_LENGTH = 4836;

 private:
  struct Entry {
    UdvmStatePtr state;
    uint32_t references;
  };
  mutable SAL::Mutex m_lock;  // guards m_states
  std::vector<Entry> m_states;
  struct Digest {
    std::vector<uint8_t> input;
    uint64_t sum;  // wordSum of the input
    uint8_t digest[20];
  };
  // The sum of the input's 64-bit words (the last one padded with zeros):
  // inputs whose sums differ differ, so a kept input is compared byte by
  // byte only when its sum is the same. A pass over the input costs a
  // fraction of a comparison that runs far before it finds a difference
  // (messages of the same length differ late in the state).
  static uint64_t wordSum(const uint8_t* head, size_t headLength, const uint8_t* body, size_t bodyLength);
  static constexpr size_t DIGESTS_KEPT = 4;
  static constexpr size_t DIGEST_KEPT_FROM = 512;  // shorter inputs are hashed every time
  mutable SAL::Mutex m_digestLock;
  mutable std::vector<Digest> m_digests SAL_GUARDED_BY(m_digestLock);
  mutable size_t m_nextDigest SAL_GUARDED_BY(m_digestLock) = 0;
};

}  // namespace SIP
