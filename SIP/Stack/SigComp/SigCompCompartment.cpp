/*
 * Holds what is shared with one SigComp peer, in both directions, under one lock. compress builds
 * an outgoing message and files its deflate stream as a record. apply works through the outcome of
 * an incoming message: it lists and frees states, stores the feedback that the next compress
 * sends, and marks the record the peer acknowledged, which lets later messages refer to a state
 * instead of uploading the bytecode. releaseStates must run before destruction for the state
 * references to go back, since the destructor has no handler to give them to.
 */
#include "SIP/Stack/SigComp/SigCompCompartment.h"

#include <cstring>

namespace SIP {

SigCompCompartment::SigCompCompartment(const aString& identifier, bool peerCreated, size_t stateMemorySize)
    : m_identifier(identifier), m_peerCreated(peerCreated), m_stateMemorySize(stateMemorySize) {
  // An identifier that is not a UUID is still accepted: m_uuid is then zero and m_identifier keeps
  // the text.
  parseUuid(identifier, m_uuid);
}

SigCompCompartment::~SigCompCompartment() {
  for (CompressorRecord& record : m_compressorRecords) m_compressor.freeStreamState(record.stream);
}

// Digits collect in a local buffer and reach out only when exactly 32 were read, so each early
// return leaves the zeros. Two digits make a byte, high half first: 'a' stores 0xA0, a following
// '1' makes it 0xA1.
void SigCompCompartment::parseUuid(const aString& text, uint8_t out[16]) {
  memset(out, 0, 16);
  uint8_t bytes[16];
  int digits = 0;
  for (int i = 0; i < text.getLength(); ++i) {
    const char c = text.c_str()[i];
    if (c == '-') continue;
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      return;
    if (digits >= 32) return;  // too long
    if (digits % 2 == 0)
      bytes[digits / 2] = uint8_t(v << 4);
    else
      bytes[digits / 2] |= uint8_t(v);
    ++digits;
  }
  if (digits == 32) memcpy(out, bytes, 16);
}

bool SigCompCompartment::compress(const uint8_t* text, size_t length, std::vector<uint8_t>& out) {
  SAL::MutexLock guard(m_lock);
  const size_t base = out.size();
  // The low bits of this byte are filled in below: 0x04 announces returned feedback, 0x01 a
  // six-byte state identifier. With neither low bit of the pair set, bytecode follows.
  out.push_back(0xF8);
  if (!m_feedbackToReturn.empty()) {
    // The feedback is not cleared after sending; it goes into each message until apply replaces
    // it.
    out[base] |= 0x04;
    out.insert(out.end(), m_feedbackToReturn.begin(), m_feedbackToReturn.end());
  }
  DeflateStreamState* stream = nullptr;
  const CompressorRecord* acknowledged = nullptr;
  // An acknowledgement may arrive after newer messages have pushed its state
  // out of the peer's memory: such a record is not referred to.
  for (const CompressorRecord& record : m_compressorRecords)
    if (record.acknowledged && peerMayHold(record)) {
      // The first match wins, and apply moves a newly acknowledged record to the head, so the
      // latest acknowledgement is preferred. With m_peerStates at 6, a record with sequence 3
      // qualifies while m_sent is at most 9.
      acknowledged = &record;
      break;
    }
  // Compression works on a copy, because the acknowledged record must keep its stream as it was
  // for later messages to start from. If no copy comes back, the message carries the bytecode
  // instead.
  if (acknowledged) stream = m_compressor.copyStreamState(acknowledged->stream);
  if (stream) {
    out[base] |= 0x01;
    out.insert(out.end(), acknowledged->stateId, acknowledged->stateId + 6);
  } else {
    m_compressor.writeBytecodeUpload(out);
  }
  CompressorRecord record{};
  record.stream = stream;
  if (!m_compressor.compress(text, length, out, record.stream, record.stateId)) {
    m_compressor.freeStreamState(record.stream);
    // Takes back the header, feedback and anything else appended since entry. m_sent has not
    // moved, so a failed message does not age the other records.
    out.resize(base);
    return false;
  }
  record.sequence = m_sent++;
  m_compressorRecords.push_front(record);
  // A record moved to the head on acknowledgement outlives older neighbours; the tail goes first,
  // and its stream must be freed by hand.
  while (m_compressorRecords.size() > MAX_COMPRESSOR_RECORDS) {
    m_compressor.freeStreamState(m_compressorRecords.back().stream);
    m_compressorRecords.pop_back();
  }
  return true;
}

// With listed priorities 1, 3, 3, a new state of priority 3 goes to index 3 and one of priority 2
// to index 1.
size_t SigCompCompartment::ownStatePosition(uint16_t priority, uint64_t created) const {
  size_t at = 0;
  while (at < m_ownStates.size() && (m_ownStates[at].priority < priority ||
                                     (m_ownStates[at].priority == priority && m_ownStates[at].created < created)))
    ++at;
  return at;
}

size_t SigCompCompartment::usedBytes() const {
  size_t used = 0;
  for (const OwnState& own : m_ownStates) used += own.state->value.size() + 64;
  return used;
}

void SigCompCompartment::dropState(UdvmStateHandler& states, size_t index) {
  states.releaseState(m_ownStates[index].state);
  m_ownStates.erase(m_ownStates.begin() + long(index));
}

std::shared_ptr<UdvmState> SigCompCompartment::makeState(const UdvmStateOperation& op,
                                                         std::vector<uint8_t>* value) const {
  auto state = std::make_shared<UdvmState>();
  state->length = op.length;
  state->address = op.address;
  state->instruction = op.instruction;
  state->minimumAccessLength = op.minimumAccessLength;
  state->retentionPriority = op.retentionPriority;
  if (value)
    state->value = std::move(*value);
  else
    state->value = op.value;
  memcpy(state->identifier, op.identifier, 20);
  // The caller must have checked that the compartment holds at least 65 bytes, or the subtraction
  // would wrap. With 2048 bytes of memory, a state of 4000 is cut to 1984. The identifier depends
  // on the value, so it is computed again.
  if (size_t(op.length) + 64 > m_stateMemorySize) {
    state->length = uint16_t(m_stateMemorySize - 64);
    state->value.resize(state->length);
    UdvmState::computeIdentifier(state->length, state->address, state->instruction, state->minimumAccessLength,
                                 state->value.data(), state->value.size(), state->identifier);
  }
  return state;
}

void SigCompCompartment::applyResult(UdvmStateHandler& states, const UdvmResult& result) {
  apply(states, result, nullptr);
}

void SigCompCompartment::applyResult(UdvmStateHandler& states, UdvmResult&& result) {
  apply(states, result, &result);
}

// Operations run in message order, so a message can free a state it created itself.
void SigCompCompartment::apply(UdvmStateHandler& states, const UdvmResult& result, UdvmResult* owned) {
  SAL::MutexLock guard(m_lock);
  for (size_t index = 0; index < result.operations.size(); ++index) {
    const UdvmStateOperation& op = result.operations[index];
    // The value a new state may take instead of a copy of it.
    std::vector<uint8_t>* value = owned ? &owned->operations[index].value : nullptr;
    if (op.create) {
      // A state larger than the compartment keeps only what fits.
      if (m_stateMemorySize < 64 + 1) continue;
      // The state is made (its value copied) only when the compartment does
      // not list it yet: a message decoded again creates the same state.
      std::shared_ptr<UdvmState> state;
      const uint8_t* identifier = op.identifier;
      // The cut changes the identifier, so such a state must be made before the search for a
      // duplicate.
      if (size_t(op.length) + 64 > m_stateMemorySize) {
        state = makeState(op, value);
        identifier = state->identifier;
      }
      bool listed = false;
      for (size_t i = 0; i < m_ownStates.size(); ++i)
        if (memcmp(m_ownStates[i].state->identifier, identifier, 20) == 0) {
          // Created again (a message that arrived twice): it takes the new
          // priority but keeps its age, the one created first among equal
          // priorities being freed first; the repeat creates no new state.
          OwnState own = m_ownStates[i];
          if (own.priority != op.retentionPriority) {
            own.priority = op.retentionPriority;
            m_ownStates.erase(m_ownStates.begin() + long(i));
            m_ownStates.insert(m_ownStates.begin() + long(ownStatePosition(own.priority, own.created)), own);
          }
          listed = true;
          break;
        }
      if (listed) continue;
      // A state made above is kept: its value may already have been moved out of the operation.
      if (!state) state = makeState(op, value);
      UdvmStatePtr stored = states.stateCreate(state);
      if (!stored) continue;
      // Make room: lowest retention priority first, the earliest among equals.
      const size_t cost = stored->value.size() + 64;
      // Example: 2048 bytes hold three states of 600, costing 664 each, 1992 together. A fourth
      // would need 2656, so the one at index 0 goes and the total is 1992 again. The new state's
      // own priority is not weighed.
      while (!m_ownStates.empty() &&
             (usedBytes() + cost > m_stateMemorySize || m_ownStates.size() >= MAX_STATES))
        dropState(states, 0);
      const uint64_t created = m_created++;
      m_ownStates.insert(m_ownStates.begin() + long(ownStatePosition(op.retentionPriority, created)),
                         OwnState{stored, op.retentionPriority, created});
    } else {
      const std::vector<uint8_t>& partial = op.partialIdentifier;
      if (partial.size() < 6 || partial.size() > 20) continue;
      size_t match = SIZE_MAX, matches = 0;
      for (size_t i = 0; i < m_ownStates.size(); ++i)
        if (memcmp(m_ownStates[i].state->identifier, partial.data(), partial.size()) == 0) {
          match = i;
          ++matches;
        }
      // A partial identifier that fits several states frees none of them.
      if (matches == 1) dropState(states, match);
    }
  }
  if (result.requestedFeedbackGiven) m_feedbackToReturn = result.requestedFeedback;
  const std::vector<uint8_t>& returned = result.returnedFeedback;
  if (returned.size() >= 6) {
    // The peer may return a shortened identifier, so only the bytes given are compared, at most
    // 20.
    const size_t n = returned.size() < 20 ? returned.size() : 20;
    for (auto it = m_compressorRecords.begin(); it != m_compressorRecords.end(); ++it)
      if (memcmp(it->stateId, returned.data(), n) == 0) {
        CompressorRecord record = *it;
        record.acknowledged = true;
        // The copy takes over the stream pointer, so the erased record's stream is not freed. The
        // loop must end here because the iterator is no longer valid.
        m_compressorRecords.erase(it);
        m_compressorRecords.push_front(record);
        break;
      }
  }
}

void SigCompCompartment::releaseStates(UdvmStateHandler& states) {
  SAL::MutexLock guard(m_lock);
  for (const OwnState& own : m_ownStates) states.releaseState(own.state);
  m_ownStates.clear();
}

void SigCompCompartment::setPeerStates(size_t count) {
  SAL::MutexLock guard(m_lock);
  // Zero turns references off: even the newest record is one message old, so every message uploads
  // the bytecode.
  m_peerStates = count;
}

size_t SigCompCompartment::stateCount() const {
  SAL::MutexLock guard(m_lock);
  return m_ownStates.size();
}

std::vector<UdvmStatePtr> SigCompCompartment::states() const {
  SAL::MutexLock guard(m_lock);
  std::vector<UdvmStatePtr> out;
  for (const OwnState& own : m_ownStates) out.push_back(own.state);
  return out;
}

std::vector<uint8_t> SigCompCompartment::feedbackToReturn() const {
  SAL::MutexLock guard(m_lock);
  return m_feedbackToReturn;
}

size_t SigCompCompartment::compressorRecordCount() const {
  SAL::MutexLock guard(m_lock);
  return m_compressorRecords.size();
}

}  // namespace SIP
