#pragma once
// The packet-capture trace: the system writes its own network traffic to a
// pcap file (link type 12, raw IP) for field diagnosis. Nothing is captured
// from the network: the socket wrappers report what they send and receive
// (through the SocketTraceFile / SocketConnectionTracer hooks of
// SAL/OS/Socket.h) and the trace makes up IPv4 or IPv6 frames with TCP or UDP
// headers around the payload, including handshakes and closes with
// consistent sequence numbers per connection.
//
// By default the file is scrambled ("sdump" form): the 9 bytes "sdump1.2\n",
// then a 256-byte random RC4 key written plainly, then the pcap stream
// enciphered with that key. The configuration key "sdump" set to 0 writes a
// plain pcap file.
//
// The file holds decrypted TLS traffic and credentials, so it is always
// created 0600 in the private "traces" folder below the application's local
// folder of the data root: only the file name of the path a caller gives is
// kept (see tracePathFor).
#include <cstdint>
#include <mutex>
#include <string>

#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/OS/File.h"
#include "SAL/OS/Host.h"
#include "SAL/OS/Socket.h"

namespace SAL {

class RC4;

class PcapFile : public SocketTraceFile {
 public:
  // Traffic mask that selects every class (every bit but bit 0).
  static constexpr uint32_t kAllTraffic = 0xFFFFFFFEu;  // -2

  // TCP flag values.
  enum TcpFlags : uint8_t {
    TCP_FIN = 1,
    TCP_SYN = 2,
    TCP_RST = 4,
    TCP_PSH = 8,
    TCP_ACK = 16,
    TCP_SYN_ACK = 18,
    TCP_FIN_ACK = 17,
    TCP_PSH_ACK = 24,
  };

  ~PcapFile() override;
  PcapFile(const PcapFile&) = delete;
  PcapFile& operator=(const PcapFile&) = delete;

  // --- the process-wide trace ----------------------------------------------
  // Opens the global trace at the path (mask from "PCAP.TraceTrafficType",
  // default -2). An open global trace is kept (true). False when the file
  // cannot be created; there is no global trace then.
  static bool startGlobalPcapTrace(const char* path);
  // Closes the file of the trace (null: the global one); the object stays.
  static void stopGlobalPcapTrace(PcapFile* trace = nullptr);
  // Closes the global trace and drops it.
  static void releaseGlobalPcapTrace();
  // The global trace is the process-wide socket trace of SAL/OS/Socket.h.
  static SmartPtr<PcapFile> getGlobal();
  static void setGlobal(PcapFile* trace);

  // A new trace writing to tracePathFor(path): the file is always created
  // (0600), the mask set, the scrambled flag read from "sdump" (default 1)
  // and the global header written. `out` is null on failure.
  static void create(SmartPtr<PcapFile>& out, const char* path, uint32_t trafficMask);

  // The private folder capture files are written to (created 0700 when
  // missing): the "traces" sub-folder of the application's local folder.
  // Empty when it cannot be made.
  static std::string traceFolder();
  // The path a capture named `path` is written to: its file name (reduced to
  // a plain name) inside traceFolder(). Empty when no name remains.
  static std::string tracePathFor(const char* path);

  // A trace exists (null: the global one) and its file is open.
  static bool isOpen(const PcapFile* trace);
  bool isOpen() const { return m_file.isOpen(); }
  // False when flags bit 0 is set; otherwise the trace (null: the global one)
  // is open and its mask is -2 or shares a bit with the flags.
  static bool isTracing(PcapFile* trace, uint32_t flags);

  // The pcap global header (when the file is open).
  void writeHeader();
  static void writeGlobalHeader();
  // Plain: the file's write; scrambled: keyed on first use, then RC4.
  // Bytes written (of `length`), -1 on failure.
  int write(const void* bytes, int length);

  // One TCP frame (or several consecutive ones for a payload larger than a
  // frame can carry). Nothing unless both hosts are of one known type and
  // the file is open. flags 0 is written as PSH.
  void writeTcp(const Host& source, const Host& destination, const void* payload, int length, uint32_t sequence,
                uint32_t acknowledgement, uint8_t flags);
  // One UDP frame; flushes unless socketFlags bit 1 is set.
  void writeUdp(const Host& source, const Host& destination, const void* payload, int length,
                uint32_t socketFlags);
  void writeSyn(const Host& source, const Host& destination, uint32_t sequence);
  void writeSynAck(const Host& source, const Host& destination, uint32_t sequence, uint32_t acknowledgement);
  void writeAck(const Host& source, const Host& destination, uint32_t sequence, uint32_t acknowledgement);
  void writeFinAck(const Host& source, const Host& destination, uint32_t sequence, uint32_t acknowledgement);
  void writeRst(const Host& source, const Host& destination, uint32_t sequence, uint32_t acknowledgement);

  // The same on the given trace, or the global one when null.
  static void writeTcp(const Host& source, const Host& destination, const void* payload, int length,
                       uint32_t sequence, uint32_t acknowledgement, uint8_t flags, PcapFile* trace);
  static void writeUdp(const Host& source, const Host& destination, const void* payload, int length,
                       uint32_t socketFlags, PcapFile* trace);
  static void writeSyn(const Host& source, const Host& destination, uint32_t sequence, PcapFile* trace);
  static void writeSynAck(const Host& source, const Host& destination, uint32_t sequence, uint32_t acknowledgement,
                          PcapFile* trace);
  static void writeAck(const Host& source, const Host& destination, uint32_t sequence, uint32_t acknowledgement,
                       PcapFile* trace);
  static void writeFinAck(const Host& source, const Host& destination, uint32_t sequence, uint32_t acknowledgement,
                          PcapFile* trace);
  static void writeRst(const Host& source, const Host& destination, uint32_t sequence, uint32_t acknowledgement,
                       PcapFile* trace);

  uint32_t getTrafficMask() const { return m_trafficMask; }
  bool isScrambled() const { return m_scrambled != 0; }
  // The file actually written.
  const std::string& getPath() const { return m_path; }

  // --- SocketTraceFile -----------------------------------------------------
  bool isTracing(uint32_t flags) override;
  SocketConnectionTracer* newConnectionTracer(uint32_t flags) override;
  void traceDatagram(const Host& from, const Host& to, const void* data, int size, bool flush) override;

 private:
  PcapFile();
  // Frame writer; the caller holds the trace lock.
  void writeTcpLocked(const Host& source, const Host& destination, const uint8_t* payload, int length,
                      uint32_t sequence, uint32_t acknowledgement, uint8_t flags);
  void flushLocked();

  File m_file;
  uint32_t m_trafficMask = kAllTraffic;
  uint8_t m_keyed = 0;
  uint8_t m_scrambled = 0;
  RC4* m_cipher;  // owned
  std::string m_path;
};

// The trace of one TCP connection (owned by its socket): made-up handshakes,
// data and closes with consistent sequence numbers. No lock: the socket's
// owner serialises its use.
class PcapConnection : public SocketConnectionTracer {
 public:
  enum State : uint32_t { Idle = 0, SynWritten = 1, Established = 3 };

  // Frames go to `trace`, or to the global trace when null.
  explicit PcapConnection(PcapFile* trace = nullptr);
  ~PcapConnection() override;

  // Outgoing connection: the remote; the local address is the one used
  // towards it (a zero address of its type when unknown) with a random port
  // from 1025 to 65535. State idle.
  void setRemote(const Host& remote) override;
  // Accepted connection: both ends; an empty local address is replaced by
  // the one used towards the remote. State idle.
  void setEndpoints(const Host& local, const Host& remote) override;
  void writeSyn() override;
  void writeEstablished() override;
  void writeAccepted() override;
  void writeSent(const void* bytes, int length);
  void writeReceived(const void* bytes, int length);
  // Close by this side (FIN+ACK local first) or by the peer (remote first);
  // a connection still in its handshake gets RST. State idle afterwards.
  void writeClose() override;
  void writeRemoteClose() override;
  bool isIdle() const { return m_state == Idle; }

  // SocketConnectionTracer
  bool isConnecting() const override { return m_state == SynWritten; }
  void writeData(bool outgoing, const void* data, int size) override;

  const Host& getLocal() const { return m_local; }
  const Host& getRemote() const { return m_remote; }
  uint32_t getState() const { return m_state; }
  uint32_t getLocalSequence() const { return m_localSeq; }
  uint32_t getRemoteSequence() const { return m_remoteSeq; }

 private:
  void writeFrame(const Host& source, const Host& destination, const void* payload, int length, uint32_t sequence,
                  uint32_t acknowledgement, uint8_t flags);

  Host m_local;
  Host m_remote;
  uint32_t m_localSeq;
  uint32_t m_remoteSeq;
  uint32_t m_remoteEnd = 0;
  uint32_t m_localEnd = 0;
  uint32_t m_state = Idle;
  SmartPtr<PcapFile> m_trace;
  // A socket's reads and writes may run on different threads (under
  // different locks of its owner): the sequence numbers and state are
  // changed under this one. Recursive: the writes bring the handshake in.
  std::recursive_mutex m_lock;
};

}  // namespace SAL
