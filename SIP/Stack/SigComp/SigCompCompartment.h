#pragma once
// One SigComp compartment: the states that the peer's messages created here,
// the compressor records of the messages sent to the peer (each with its
// deflate stream state), and the feedback to return in the next message.
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "SAL/Containers/aString.h"
#include "SAL/OS/Mutex.h"
#include "SIP/Stack/SigComp/Udvm.h"
#include "SIP/Stack/SigComp/UdvmCompressorDeflate.h"
#include "SIP/Stack/SigComp/UdvmStateHandler.h"

namespace SIP {

class SigCompCompartment {
 public:
  static constexpr size_t MAX_STATES = 6;
  static constexpr size_t MAX_COMPRESSOR_RECORDS = 6;
  // Bytes of state memory a compartment offers by default (each state costs
  // its length plus 64).
  static constexpr size_t DEFAULT_STATE_MEMORY = 65536;

  SigCompCompartment(const aString& identifier, bool peerCreated, size_t stateMemorySize = DEFAULT_STATE_MEMORY);
  ~SigCompCompartment();
  SigCompCompartment(const SigCompCompartment&) = delete;
  SigCompCompartment& operator=(const SigCompCompartment&) = delete;

  const aString& identifier() const { return m_identifier; }
  const uint8_t* uuid() const { return m_uuid; }
  bool isPeerCreated() const { return m_peerCreated; }

  // Compresses one message text into a whole SigComp message (header,
  // returned feedback, bytecode or partial state identifier, deflate data).
  // False when the compressor failed; out is then left as it was.
  bool compress(const uint8_t* text, size_t length, std::vector<uint8_t>& out);
  // Applies the state requests and feedback of one decompressed message.
  void applyResult(UdvmStateHandler& states, const UdvmResult& result);
  // The same for a result the caller gives up: the values of the states it
  // creates move into the stored states instead of being copied.
  void applyResult(UdvmStateHandler& states, UdvmResult&& result);
  // Gives back every state reference (removal or shut-down).
  void releaseStates(UdvmStateHandler& states);

  // How many of the newest states this compartment's messages saved the
  // peer keeps (MAX_STATES, as ours, by default): an acknowledged state
  // older than that is not referred to.
  void setPeerStates(size_t count);

  // Inspection.
  size_t stateCount() const;
  std::vector<UdvmStatePtr> states() const;
  std::vector<uint8_t> feedbackToReturn() const;
  size_t compressorRecordCount() const;

  // Parses 32 or 36 hexadecimal characters (dashes skipped) into 16 bytes;
  // zero when the text does not parse.
  static void parseUuid(const aString& text, uint8_t out[16]);

 private:
  struct OwnState {
    UdvmStatePtr state;
    uint16_t priority;
    uint64_t created;  // m_created when the compartment first listed it
  };
  // Where a state goes in m_ownStates: after those of a lower priority and
  // those of its priority created before it.
  size_t ownStatePosition(uint16_t priority, uint64_t created) const;
  struct CompressorRecord {
    uint8_t stateId[20];
    DeflateStreamState* stream;
    bool acknowledged;
    uint64_t sequence;  // m_sent when its message was made
  };
  // Whether the peer still holds the state of a record: each message sent
  // saves one more, and a peer keeping the m_peerStates newest of the
  // compartment (as ours does) lets the oldest go, acknowledged or not.
  bool peerMayHold(const CompressorRecord& record) const { return m_sent - record.sequence <= m_peerStates; }
  // The state an operation creates, cut to what the compartment holds; its
  // value is taken from `value` when given (left empty), else copied.
  std::shared_ptr<UdvmState> makeState(const UdvmStateOperation& op, std::vector<uint8_t>* value) const;
  // Both applyResult: the operations' values are moved out when `owned`.
  void apply(UdvmStateHandler& states, const UdvmResult& result, UdvmResult* owned);
  size_t usedBytes() const;
  void dropState(UdvmStateHandler& states, size_t index);

  const aString m_identifier;
  uint8_t m_uuid[16];
  const bool m_peerCreated;
  const size_t m_stateMemorySize;

  // Guards everything below: the sending thread changes the compressor
  // records, the receiving thread the states and the acknowledgements.
  mutable SAL::Mutex m_lock;
  std::vector<OwnState> m_ownStates;  // rising retention priority, arrival order among equals
  uint64_t m_created = 0;  // states listed so far
  std::list<CompressorRecord> m_compressorRecords;  // newest and newly acknowledged at the head
  uint64_t m_sent = 0;  // compressed messages made
  size_t m_peerStates = MAX_STATES;
  UdvmCompressorDeflate m_compressor;
  std::vector<uint8_t> m_feedbackToReturn;  // as it goes on the wire
};

}  // namespace SIP
