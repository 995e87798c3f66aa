#pragma once
// The SigComp manager: compartments, the shared state memory, and the
// message-level work (header, stream quoting, decompression, compression).
//
// Threads: decompressMessage runs on the socket-queue thread, compressMessage
// on the sending thread, createCompartment and removeCompartment on the
// caller's (registration) thread. m_lock guards only the compartment map and
// the counters; the state memory and each compartment have their own locks,
// taken after m_lock is released.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SAL/OS/Mutex.h"
#include "SIP/Stack/SigComp/SigCompCompartment.h"
#include "SIP/Stack/SigComp/Udvm.h"
#include "SIP/Stack/SigComp/UdvmStateHandler.h"
#include "SIP/Types/SipMessage.h"

namespace SIP {

using SigCompCompartmentPtr = std::shared_ptr<SigCompCompartment>;

// A decompressed message as the byte-level entry point gives it back.
struct SigCompDecoded {
  std::vector<uint8_t> text;  // the SIP message text
  aString compartmentId;      // the compartment the message's states went to
  MessagePtr message;         // the parsed message
};

class SigCompManager : public virtual RefCounter {
 public:
  // Creates a compartment under the identifier, replacing any existing one.
  virtual SigCompCompartmentPtr createCompartment(const aString& identifier) = 0;
  // Frees the compartment's states and compressor records; nothing happens
  // for an empty or unknown identifier.
  virtual void removeCompartment(const aString& identifier) = 0;
  // Decompresses one received SigComp message (quoted and delimited when
  // stream is set) into a parsed message. 0, a failure reason, or -1 when
  // the text is no SIP message or has no usable compartment.
  virtual int decompressMessage(const uint8_t* bytes, size_t count, MessagePtr& message, bool stream) = 0;
  // Compresses the message in the compartment after marking a request's top
  // Via and first Contact with "comp=sigcomp" and the identifier (a response
  // goes as it is); without a compartment the message goes out uncompressed.
  // Returns the output length.
  virtual size_t compressMessage(const Message& message, const aString& identifier, std::vector<uint8_t>& out,
                                 bool stream) = 0;
};

class SigCompManagerImpl : public SigCompManager {
 public:
  // At most this many compartments made by peers' REGISTER requests.
  static constexpr size_t MAX_PEER_COMPARTMENTS = 16;

  explicit SigCompManagerImpl(bool isProxy = false, size_t stateMemorySize = SigCompCompartment::DEFAULT_STATE_MEMORY);
  ~SigCompManagerImpl() override;

  SigCompCompartmentPtr createCompartment(const aString& identifier) override;
  void removeCompartment(const aString& identifier) override;
  int decompressMessage(const uint8_t* bytes, size_t count, MessagePtr& message, bool stream) override;
  size_t compressMessage(const Message& message, const aString& identifier, std::vector<uint8_t>& out,
                         bool stream) override;

  // Byte-level entry points. compressBytes compresses a serialised message
  // text as it is (without an identifier's compartment the text is copied
  // as it is; a text deflate cannot code goes as it is too, or, on a stream,
  // inside a SigComp message that outputs it unchanged) and returns the
  // output length.
  size_t compressBytes(const uint8_t* text, size_t length, const aString& identifier, std::vector<uint8_t>& out,
                       bool stream);
  // Decompresses, parses, finds or makes the compartment and applies the
  // state requests: 0, a failure reason, or -1.
  int decompressBytes(const uint8_t* bytes, size_t count, bool stream, SigCompDecoded& decoded);
  // Runs the decompressor only; the result's state requests are not applied.
  int decompress(const uint8_t* bytes, size_t count, bool stream, UdvmResult& result);
  // Applies a result to a compartment; false when the compartment is unknown.
  bool applyResult(const aString& identifier, const UdvmResult& result);

  void setIsProxy(bool isProxy);
  SigCompCompartmentPtr findCompartment(const aString& identifier) const;
  size_t compartmentCount() const;
  UdvmStateHandler& stateHandler() { return *m_stateHandler; }

  // Appends a SigComp message that carries the text as it is (a well-known
  // bytecode outputs its input and saves no state), quoted and delimited
  // when stream is set.
  static void wrapUncompressed(const uint8_t* text, size_t length, std::vector<uint8_t>& out, bool stream);

  // Stream record marking: quoting adds the end delimiter; unquoting reads one
  // record up to its delimiter and fails (false) on a count byte of 0x80 to
  // 0xFE or a record without its delimiter.
  static void quote(const uint8_t* bytes, size_t length, std::vector<uint8_t>& out);
  static bool unquote(const uint8_t* bytes, size_t length, std::vector<uint8_t>& out, size_t* consumed = nullptr);

 private:
  // Takes the result's output and state values.
  bool processDecoded(UdvmResult&& result, SigCompDecoded& decoded);

  mutable SAL::Mutex m_lock;  // guards m_compartments, m_peerCompartments, m_isProxy and the counters
  std::map<std::string, SigCompCompartmentPtr> m_compartments;
  SAL::SmartPtr<UdvmStateHandler> m_stateHandler;
  bool m_isProxy;
  size_t m_stateMemorySize;
  double m_plainBytesOut = 0;
  double m_compressedBytesOut = 0;
  double m_sigcompBytesIn = 0;
  double m_decompressedBytesIn = 0;
  uint64_t m_udvmTime = 0;  // nanoseconds
  uint64_t m_decompressCount = 0;
  // Machines that finished a message, kept for the next one (a machine's
  // memory is cleared when it starts a message).
  static constexpr size_t IDLE_MACHINES_KEPT = 2;
  SAL::Mutex m_idleLock;
  std::vector<std::unique_ptr<Udvm>> m_idleMachines SAL_GUARDED_BY(m_idleLock);
};

// Splits a SigComp byte stream (TCP, TLS) into messages at its delimiters.
class SigCompStreamReader {
 public:
  enum Status { NEED_MORE, MESSAGE, INVALID };
  static constexpr size_t MAX_BUFFERED = 65536 + 1024;

  void feed(const uint8_t* bytes, size_t length);
  // The next whole unquoted message (empty records between delimiters are
  // skipped). INVALID when the stream broke the quoting rules or a record
  // grew past MAX_BUFFERED: the stream must be closed.
  Status next(std::vector<uint8_t>& message);
  // Bytes fed and not yet taken by next().
  size_t buffered() const { return m_buffer.size(); }

 private:
  std::vector<uint8_t> m_buffer;
};

}  // namespace SIP
