// The packet-capture trace: frames made up around the payloads the sockets
// report, written as pcap (raw IP), plainly or scrambled with RC4.
#include "SAL/OS/PcapFile.h"

#include <mutex>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "Platform/DataRoot.h"
#include "SAL/Log/Assert.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/OS/Mutex.h"
#include "SAL/OS/Time.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SAL/Utils/Digest.h"
#include "SAL/Utils/Random.h"

// Makes up raw IP frames around payloads that callers report and appends them to a pcap file,
// enciphered on the way unless that is switched off. PcapConnection tracks the state and sequence
// numbers of one TCP connection and hands frames to the static PcapFile writers, which turn a null
// trace into the global one. Those take the trace lock, build the frame in memory through
// beginFrame and pass it to write, where the scrambling happens. The pcap header has to precede
// the first frame, so create writes it before giving the trace out. Frames offered to a closed
// trace are dropped.
SAL_LOG_CHANNEL(getLog, "sal.pcapfile")

namespace SAL {

namespace {

constexpr char kScrambledMagic[] = "sdump1.2\n";  // 9 bytes
// The literal also stores a terminating zero, so sizeof kScrambledMagic would be 10; copying this
// length keeps the zero out of the file.
constexpr int kScrambledMagicLength = 9;
constexpr int kKeyLength = 256;
// Size of the stack buffer the cipher writes into, as the caller's bytes are const. The largest
// record, 16 + 65535 bytes, takes 65 rounds of it.
constexpr int kCipherChunk = 1024;
constexpr int kRecordHeaderLength = 16;
constexpr int kTcpHeaderLength = 20;
constexpr int kUdpHeaderLength = 8;
constexpr int kMaxFrame = 65535;  // the 16-bit IP length fields

// The trace lock: made once, never destroyed (frames may be written while
// the process winds down). Recursive: the scrambled writer re-enters it.
Mutex& traceLock() {
  static Mutex* lock = new Mutex;
  return *lock;
}

// Fixed sizes, because the frames carry no IPv4 options and no IPv6 extension headers. A type
// other than IPv6 gets 20, so the frame writers filter with sameKnownType first.
int ipHeaderLength(Host::Type type) { return type == Host::IPv6 ? 40 : 20; }

// Packet fields are in network order, high byte first, unlike the file headers below. The vector
// must already reach past the field: nothing is grown here.
void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v >> 8);
  b[at + 1] = uint8_t(v);
}
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = uint8_t(v >> 24);
  b[at + 1] = uint8_t(v >> 16);
  b[at + 2] = uint8_t(v >> 8);
  b[at + 3] = uint8_t(v);
}
// The file headers are little-endian.
void putLe16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
// Byte by byte, so the result does not depend on the host: 0xa1b2c3d4 goes out as d4 c3 b2 a1,
// from which a pcap reader learns the byte order.
void putLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// The 16-bit one's-complement sum of RFC 1071 over the bytes (an odd last
// byte counts as its high half), added to `sum`.
uint32_t sumBytes(uint32_t sum, const uint8_t* p, size_t n) {
  // Carries pile up in the upper half and are folded later. The longest UDP segment here, 65515
  // bytes over IPv4, adds at most 32758 words of 0xFFFF, about 2.15 billion, so 32 bits suffice.
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
  // In a sum chained over several pieces, just the last may have an odd length; the 4 or 16
  // address bytes summed before the UDP data keep the words aligned.
  if (n & 1) sum += uint32_t(p[n - 1]) << 8;
  return sum;
}
// Adding the carries can carry again, hence the loop: 0x2FFFE becomes 0x10000, then 1, and the
// complement returned is 0xFFFE.
uint16_t foldSum(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(~sum & 0xFFFF);
}

// Must branch on the type exactly as addressLength does, since the checksum code pairs this
// pointer with that length.
const uint8_t* addressOf(const Host& host) { return host.getType() == Host::IPv6 ? host.getIPv6() : host.getIPv4(); }
int addressLength(const Host& host) { return host.getType() == Host::IPv6 ? 16 : 4; }

// Both ends of one known type.
bool sameKnownType(const Host& a, const Host& b) {
  // Frame building reads both addresses by the source's type, so a mixed pair would copy the wrong
  // kind of address for the destination.
  return a.getType() == b.getType() && (a.getType() == Host::IPv4 || a.getType() == Host::IPv6);
}

// Record header and IP header for a frame of `frameLength` bytes; the
// transport header and payload follow at the returned offset.
size_t beginFrame(std::vector<uint8_t>& b, const Host& src, const Host& dst, int frameLength, uint8_t protocol) {
  // frameLength counts the IP header and what follows, not the 16-byte record header. The callers
  // keep it at or below 65535 and the hosts of one type; the 16-bit casts below rely on that.
  const int ipLen = ipHeaderLength(src.getType());
  // Zeroing matters twice: fields not set later stay 0, and a buffer reused for the next TCP
  // segment keeps nothing of the previous one.
  b.assign(size_t(kRecordHeaderLength + frameLength), 0);
  Timeval now;
  Time::getTimeOfDay(now);
  putLe32(&b[0], uint32_t(now.tv_sec));
  putLe32(&b[4], uint32_t(now.tv_usec));
  // Captured and original length are the same number, so a datagram that writeUdp cut short
  // appears as a complete, smaller one.
  putLe32(&b[8], uint32_t(frameLength));
  putLe32(&b[12], uint32_t(frameLength));
  const size_t ip = kRecordHeaderLength;
  if (src.getType() == Host::IPv4) {
    // Version 4 and a header of 5 32-bit words, which is the 20 bytes ipHeaderLength gives.
    b[ip] = 0x45;
    put16(b, ip + 2, uint16_t(frameLength));
    b[ip + 8] = 10;  // time to live
    b[ip + 9] = protocol;
    std::memcpy(&b[ip + 12], src.getIPv4(), 4);
    std::memcpy(&b[ip + 16], dst.getIPv4(), 4);
    // Has to come after the other header fields are filled in, while the checksum field itself is
    // still 0.
    put16(b, ip + 10, foldSum(sumBytes(0, &b[ip], 20)));
  } else {
    b[ip] = 0x60;
    // IPv6 counts what follows its fixed header, where IPv4 counts the whole packet: 100 bytes of
    // UDP payload make a frame of 148 and a length field of 108.
    put16(b, ip + 4, uint16_t(frameLength - 40));
    b[ip + 6] = protocol;
    b[ip + 7] = 64;  // hop limit
    std::memcpy(&b[ip + 8], src.getIPv6(), 16);
    std::memcpy(&b[ip + 24], dst.getIPv6(), 16);
  }
  // Offset from the start of the record, not of the packet: 36 for IPv4, 56 for IPv6.
  return ip + size_t(ipLen);
}

}  // namespace

// ---------------------------------------------------------------------------
// PcapFile

PcapFile::PcapFile() : m_cipher(new RC4) {}

// The cipher is an owned raw pointer; the deleted copy operations keep two traces from freeing the
// same one.
PcapFile::~PcapFile() { delete m_cipher; }

std::string PcapFile::traceFolder() {
  if (!Platform::ensureFolder(Platform::Folder::AppLocal)) return std::string();
  const std::string folder = Platform::folderPath(Platform::Folder::AppLocal) + "/traces";
  // An existing entry is accepted at this point, and the checks below decide whether it is usable.
  // The mode given here applies to a newly made folder alone.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::string();
  struct stat st;
  // lstat looks at the entry itself, so a symbolic link called "traces" is refused even when it
  // leads to a directory.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::string();
  // Takes group and other permissions away from a folder that was already there, provided the
  // effective user owns it.
  if ((st.st_mode & 0077) != 0 && st.st_uid == ::geteuid()) ::chmod(folder.c_str(), 0700);
  return folder;
}

// A null path, a name with nothing left and an unavailable folder all give the empty string, so
// create needs a single test.
std::string PcapFile::tracePathFor(const char* path) {
  if (!path) return std::string();
  const std::string name = Platform::plainName(path);
  if (name.empty()) return std::string();
  const std::string folder = traceFolder();
  if (folder.empty()) return std::string();
  return folder + "/" + name;
}

void PcapFile::create(SmartPtr<PcapFile>& out, const char* path, uint32_t trafficMask) {
  // Cleared first and assigned last, so an early return leaves the caller with null and not with a
  // half-prepared trace.
  out.clear();
  const std::string target = tracePathFor(path);
  if (target.empty()) {
    SAL_LOG_WARN(getLog, "No private trace path for %s", path ? path : "(null)");
    return;
  }
  SmartPtr<PcapFile> trace = adopt(new PcapFile);
  if (!trace->m_file.open(target.c_str(), File::MODE_WRITE_CREATE | File::CREATE_PRIVATE)) {
    SAL_LOG_WARN(getLog, "Cannot create %s (%d)", target.c_str(), errno);
    return;
  }
  // A file that existed before keeps its mode through the truncation.
  ::fchmod(trace->m_file.getHandle(), 0600);
  trace->m_path = target;
  trace->m_trafficMask = trafficMask;
  // Must be settled before writeHeader: those are the first bytes to go through write, which
  // decides by this flag whether the magic and key precede them.
  trace->m_scrambled = ConfigurationStore::getInt("sdump", 1) != 0 ? 1 : 0;
  trace->writeHeader();
  out = trace;
}

bool PcapFile::startGlobalPcapTrace(const char* path) {
  // Held from the check to setGlobal, so two threads starting at once cannot both create a file.
  // create re-enters it through writeHeader.
  MutexLock lock(traceLock());
  SmartPtr<PcapFile> current = getGlobal();
  if (current && current->isOpen()) {
    SAL_LOG_WARN(getLog, "Already open");
    return true;
  }
  // The default -2 converts to 0xFFFFFFFE, the value of kAllTraffic.
  const uint32_t mask = uint32_t(ConfigurationStore::getInt("PCAP.TraceTrafficType", -2));
  SAL_LOG_INFO(getLog, "Path %s, traffic 0x%x", path ? path : "(null)", mask);
  SmartPtr<PcapFile> trace;
  create(trace, path, mask);
  // Also runs after a failed create: passing null drops an earlier, closed trace, which leaves no
  // global trace, as the header promises.
  setGlobal(trace.get());
  return !trace.isNull();
}

void PcapFile::stopGlobalPcapTrace(PcapFile* trace) {
  MutexLock lock(traceLock());
  SmartPtr<PcapFile> target(trace);
  if (!target) target = getGlobal();
  if (!target) return;
  // Connections may still hold this object. Their later frames find the file closed and are
  // dropped, so there is no need to seek them out.
  target->m_file.close();
  target->m_keyed = 0;
}

// Keeps the lock over both steps, so no start can slip in between closing and dropping.
// stopGlobalPcapTrace takes the same lock again and depends on it being recursive.
void PcapFile::releaseGlobalPcapTrace() {
  MutexLock lock(traceLock());
  stopGlobalPcapTrace(nullptr);
  setGlobal(nullptr);
}

SmartPtr<PcapFile> PcapFile::getGlobal() {
  SmartPtr<SocketTraceFile> t = getProcessSocketTrace();
  // The process-wide slot holds the base type; a trace of another class yields null here, as if
  // there were none.
  return SmartPtr<PcapFile>(dynamic_cast<PcapFile*>(t.get()));
}

void PcapFile::setGlobal(PcapFile* trace) { setProcessSocketTrace(trace); }

bool PcapFile::isOpen(const PcapFile* trace) {
  // A trace that is given but closed answers false; the global one is consulted for null alone.
  if (trace) return trace->isOpen();
  SmartPtr<PcapFile> global = getGlobal();
  return global && global->isOpen();
}

bool PcapFile::isTracing(PcapFile* trace, uint32_t flags) {
  if (flags & Socket::TRACE_NEVER) return false;
  SmartPtr<PcapFile> t(trace);
  if (!t) t = getGlobal();
  if (!t || !t->isOpen()) return false;
  // The comparison with kAllTraffic lets flags of 0 through, which the bit test would refuse. With
  // a mask of 6, flags 4 pass and flags 8 do not.
  return t->m_trafficMask == kAllTraffic || (t->m_trafficMask & flags) != 0;
}

bool PcapFile::isTracing(uint32_t flags) { return isTracing(this, flags); }

SocketConnectionTracer* PcapFile::newConnectionTracer(uint32_t flags) {
  (void)flags;
  // The connection keeps a counted reference to this trace, so the trace object outlives it. The
  // caller takes over the raw pointer returned.
  return new PcapConnection(this);
}

void PcapFile::traceDatagram(const Host& from, const Host& to, const void* data, int size, bool flush) {
  // The hook says when to flush, writeUdp's flag says when not to, so the sense is turned round
  // here.
  writeUdp(from, to, data, size, flush ? 0u : uint32_t(Socket::TRACE_NO_FLUSH));
}

// Belongs once at the start of the stream, where create puts it. Bytes 8 to 15, the time zone and
// accuracy fields of pcap, stay 0.
void PcapFile::writeHeader() {
  MutexLock lock(traceLock());
  if (!isOpen()) return;
  uint8_t h[24] = {};
  // This form of the pcap magic means timestamps in microseconds, matching the tv_usec that
  // beginFrame stores.
  putLe32(h, 0xa1b2c3d4u);
  putLe16(h + 4, 2);
  putLe16(h + 6, 4);
  putLe32(h + 16, 65535);  // snapshot length
  putLe32(h + 20, 12);     // raw IP
  write(h, sizeof h);
}

void PcapFile::writeGlobalHeader() {
  SmartPtr<PcapFile> global = getGlobal();
  if (global) global->writeHeader();
}

// The lock matters in the scrambled case because RC4 is a running stream: bytes must reach the
// file in the order they were enciphered. Plain writes take no lock here; the header and frame
// writers already hold it.
int PcapFile::write(const void* bytes, int length) {
  if (!m_scrambled) return m_file.write(bytes, length);
  MutexLock lock(traceLock());
  if (!m_file.isOpen()) return m_file.write(bytes, length);  // reports the closed file
  if (!m_keyed) {
    // The key comes from the strong generator; without it nothing is written.
    uint8_t key[kKeyLength];
    if (!Math::randomBytes(key, kKeyLength)) {
      SAL_LOG_ERROR(getLog, "No random key for the scrambled trace");
      return -1;
    }
    uint8_t head[kScrambledMagicLength + kKeyLength];
    std::memcpy(head, kScrambledMagic, kScrambledMagicLength);
    std::memcpy(head + kScrambledMagicLength, key, kKeyLength);
    if (m_file.write(head, int(sizeof head)) != int(sizeof head)) return -1;
    m_cipher->setKey(key, kKeyLength);
    // Set after the magic and key are completely written, so a missing key or a short write leaves
    // the trace unkeyed.
    m_keyed = 1;
  }
  // Tested after the keying, so even an empty first write puts the magic and key in the file and
  // then returns 0.
  if (length <= 0 || !bytes) return length < 0 ? -1 : 0;
  const uint8_t* in = static_cast<const uint8_t*>(bytes);
  uint8_t chunk[kCipherChunk];
  int done = 0;
  while (done < length) {
    const int n = length - done < kCipherChunk ? length - done : kCipherChunk;
    // The key stream runs on across chunks and calls. A reader therefore has to decipher from the
    // first byte after the key, without skipping.
    m_cipher->process(chunk, in + done, n);
    // Counts whole chunks: if the third chunk of 3000 bytes fails, the result is 2048.
    if (m_file.write(chunk, n) != n) return done > 0 ? done : -1;
    done += n;
  }
  return done;
}

void PcapFile::flushLocked() {
  if (m_file.isOpen()) m_file.flush();
}

void PcapFile::writeTcpLocked(const Host& source, const Host& destination, const uint8_t* payload, int length,
                              uint32_t sequence, uint32_t acknowledgement, uint8_t flags) {
  // Flag bits above ACK are masked off, so URG and the later additions to TCP cannot appear.
  const uint8_t tcpFlags = flags == 0 ? uint8_t(TCP_PSH) : uint8_t(flags & 0x1F);
  const int headers = ipHeaderLength(source.getType()) + kTcpHeaderLength;
  // 65495 bytes over IPv4, 65475 over IPv6.
  const int maxPayload = kMaxFrame - headers;
  if (!payload || length < 1) length = 0;
  // A payload larger than one frame goes out as consecutive segments.
  int offset = 0;
  std::vector<uint8_t> frame;
  // The test comes last because SYN, ACK, FIN and RST frames have no payload and still need one
  // pass. 100000 bytes over IPv4 become 65495 at the given sequence number and 34505 at that
  // number plus 65495.
  do {
    const int n = length - offset > maxPayload ? maxPayload : length - offset;
    const size_t tcp = beginFrame(frame, source, destination, headers + n, 6);
    put16(frame, tcp, source.getPort());
    put16(frame, tcp + 2, destination.getPort());
    put32(frame, tcp + 4, sequence + uint32_t(offset));
    // The field has meaning only with the ACK bit, so a number passed along with a plain PSH, SYN
    // or RST is written as 0.
    put32(frame, tcp + 8, (tcpFlags & TCP_ACK) ? acknowledgement : 0);
    frame[tcp + 12] = 0x50;
    frame[tcp + 13] = tcpFlags;
    put16(frame, tcp + 14, 65535);
    if (n > 0) std::memcpy(&frame[tcp + kTcpHeaderLength], payload + offset, size_t(n));
    write(frame.data(), int(frame.size()));
    offset += n;
  } while (offset < length);
}

void PcapFile::writeTcp(const Host& source, const Host& destination, const void* payload, int length,
                        uint32_t sequence, uint32_t acknowledgement, uint8_t flags) {
  if (!sameKnownType(source, destination)) return;
  // One hold of the lock covers all segments and the flush, so no other frame lands between the
  // parts of a large payload.
  MutexLock lock(traceLock());
  if (!isOpen()) return;
  writeTcpLocked(source, destination, static_cast<const uint8_t*>(payload), length, sequence, acknowledgement,
                 flags);
  flushLocked();
}

void PcapFile::writeUdp(const Host& source, const Host& destination, const void* payload, int length,
                        uint32_t socketFlags) {
  if (!sameKnownType(source, destination)) return;
  MutexLock lock(traceLock());
  if (!isOpen()) return;
  if (!payload || length < 1) length = 0;
  const int ipLen = ipHeaderLength(source.getType());
  // A frame never exceeds what the 16-bit length fields (and the snapshot
  // length) describe; the rest of a larger datagram is cut.
  const int maxPayload = kMaxFrame - ipLen - kUdpHeaderLength;
  // Leaves 65507 bytes over IPv4 and 65487 over IPv6. A datagram cannot be split into further
  // frames as a TCP payload can, hence the cut.
  if (length > maxPayload) length = maxPayload;
  const int udpLength = kUdpHeaderLength + length;
  std::vector<uint8_t> frame;
  const size_t udp = beginFrame(frame, source, destination, ipLen + udpLength, 17);
  put16(frame, udp, source.getPort());
  put16(frame, udp + 2, destination.getPort());
  put16(frame, udp + 4, uint16_t(udpLength));
  if (length > 0) std::memcpy(&frame[udp + kUdpHeaderLength], payload, size_t(length));
  // Pseudo-header (RFC 768 / RFC 8200), then the header and data.
  uint32_t sum = 0;
  sum = sumBytes(sum, addressOf(source), size_t(addressLength(source)));
  sum = sumBytes(sum, addressOf(destination), size_t(addressLength(destination)));
  sum += 17;
  sum += uint32_t(udpLength);
  // The checksum field within these bytes is still 0 from beginFrame, as the algorithm requires.
  sum = sumBytes(sum, &frame[udp], size_t(udpLength));
  uint16_t checksum = foldSum(sum);
  if (checksum == 0) checksum = 0xFFFF;  // 0 would mean "no checksum"
  put16(frame, udp + 6, checksum);
  write(frame.data(), int(frame.size()));
  if ((socketFlags & Socket::TRACE_NO_FLUSH) == 0) flushLocked();
}

void PcapFile::writeSyn(const Host& s, const Host& d, uint32_t seq) { writeTcp(s, d, nullptr, 0, seq, 0, TCP_SYN); }
void PcapFile::writeSynAck(const Host& s, const Host& d, uint32_t seq, uint32_t ack) {
  writeTcp(s, d, nullptr, 0, seq, ack, TCP_SYN_ACK);
}
void PcapFile::writeAck(const Host& s, const Host& d, uint32_t seq, uint32_t ack) {
  writeTcp(s, d, nullptr, 0, seq, ack, TCP_ACK);
}
void PcapFile::writeFinAck(const Host& s, const Host& d, uint32_t seq, uint32_t ack) {
  writeTcp(s, d, nullptr, 0, seq, ack, TCP_FIN_ACK);
}
void PcapFile::writeRst(const Host& s, const Host& d, uint32_t seq, uint32_t ack) {
  writeTcp(s, d, nullptr, 0, seq, ack, TCP_RST);
}

namespace {
// Returns a counted reference, so the trace stays alive for the whole call even if another thread
// releases the global one meanwhile.
SmartPtr<PcapFile> resolveTrace(PcapFile* trace) { return trace ? SmartPtr<PcapFile>(trace) : PcapFile::getGlobal(); }
}  // namespace

// The overloads with a trailing trace argument do nothing when neither that trace nor a global one
// exists.
void PcapFile::writeTcp(const Host& s, const Host& d, const void* payload, int length, uint32_t seq, uint32_t ack,
                        uint8_t flags, PcapFile* trace) {
  if (SmartPtr<PcapFile> t = resolveTrace(trace)) t->writeTcp(s, d, payload, length, seq, ack, flags);
}
void PcapFile::writeUdp(const Host& s, const Host& d, const void* payload, int length, uint32_t socketFlags,
                        PcapFile* trace) {
  if (SmartPtr<PcapFile> t = resolveTrace(trace)) t->writeUdp(s, d, payload, length, socketFlags);
}
void PcapFile::writeSyn(const Host& s, const Host& d, uint32_t seq, PcapFile* trace) {
  if (SmartPtr<PcapFile> t = resolveTrace(trace)) t->writeSyn(s, d, seq);
}
void PcapFile::writeSynAck(const Host& s, const Host& d, uint32_t seq, uint32_t ack, PcapFile* trace) {
  if (SmartPtr<PcapFile> t = resolveTrace(trace)) t->writeSynAck(s, d, seq, ack);
}
void PcapFile::writeAck(const Host& s, const Host& d, uint32_t seq, uint32_t ack, PcapFile* trace) {
  if (SmartPtr<PcapFile> t = resolveTrace(trace)) t->writeAck(s, d, seq, ack);
}
void PcapFile::writeFinAck(const Host& s, const Host& d, uint32_t seq, uint32_t ack, PcapFile* trace) {
  if (SmartPtr<PcapFile> t = resolveTrace(trace)) t->writeFinAck(s, d, seq, ack);
}
void PcapFile::writeRst(const Host& s, const Host& d, uint32_t seq, uint32_t ack, PcapFile* trace) {
  if (SmartPtr<PcapFile> t = resolveTrace(trace)) t->writeRst(s, d, seq, ack);
}

// ---------------------------------------------------------------------------
// PcapConnection

PcapConnection::PcapConnection(PcapFile* trace)
    : m_localSeq(Math::random32() >> 1), m_remoteSeq(Math::random32() >> 1), m_trace(trace) {}

PcapConnection::~PcapConnection() = default;

void PcapConnection::writeFrame(const Host& source, const Host& destination, const void* payload, int length,
                                uint32_t sequence, uint32_t acknowledgement, uint8_t flags) {
  // With a null m_trace the global trace is looked up for each frame, so a connection may start or
  // stop being recorded midway. The caller holds m_lock while the trace lock is taken inside; keep
  // that order.
  PcapFile::writeTcp(source, destination, payload, length, sequence, acknowledgement, flags, m_trace.get());
}

void PcapConnection::setRemote(const Host& remote) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  m_remote = remote;
  // The state alone is reset: no closing frames are written for a connection in progress, and the
  // sequence numbers run on from where they were.
  m_state = Idle;
  Host local;
  // A zero address of the remote's type still passes sameKnownType, so frames are written even
  // when the local address is unknown.
  if (!getLocalAddress(local, remote)) local = Host(remote.getType());
  local.setPort(uint16_t(1025 + Math::random32() % 64511));
  m_local = local;
}

void PcapConnection::setEndpoints(const Host& local, const Host& remote) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  m_local = local;
  m_remote = remote;
  if (m_local.isEmpty()) {
    Host found;
    if (getLocalAddress(found, remote)) m_local.copyAddress(found);
  }
  m_state = Idle;
}

void PcapConnection::writeSyn() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  // A connection still open is ended with its FIN or RST frames first, so the new SYN does not
  // appear in the middle of it.
  if (m_state != Idle) writeClose();
  writeFrame(m_local, m_remote, nullptr, 0, m_localSeq, 0, PcapFile::TCP_SYN);
  // A SYN takes up one sequence number although it carries no data.
  ++m_localSeq;
  m_state = SynWritten;
}

void PcapConnection::writeEstablished() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  // Supplies the SYN if it was not written. From local 1000 and remote 5000 the frames read SYN
  // 1000, SYN+ACK 5000 acknowledging 1001, then ACK 1001 acknowledging 5001.
  if (m_state != SynWritten) writeSyn();
  writeFrame(m_remote, m_local, nullptr, 0, m_remoteSeq, m_localSeq, PcapFile::TCP_SYN_ACK);
  ++m_remoteSeq;
  writeFrame(m_local, m_remote, nullptr, 0, m_localSeq, m_remoteSeq, PcapFile::TCP_ACK);
  m_state = Established;
}

// The mirror of writeEstablished, with the peer sending the SYN. It does not consult the state, so
// setEndpoints, which makes it idle, belongs before it.
void PcapConnection::writeAccepted() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  writeFrame(m_remote, m_local, nullptr, 0, m_remoteSeq, 0, PcapFile::TCP_SYN);
  ++m_remoteSeq;
  writeFrame(m_local, m_remote, nullptr, 0, m_localSeq, m_remoteSeq, PcapFile::TCP_SYN_ACK);
  ++m_localSeq;
  writeFrame(m_remote, m_local, nullptr, 0, m_remoteSeq, m_localSeq, PcapFile::TCP_ACK);
  m_state = Established;
}

void PcapConnection::writeSent(const void* bytes, int length) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  if (m_state != Established) writeEstablished();
  // A negative length would move the sequence number backwards; as 0 it still yields an empty
  // frame.
  if (length < 0) length = 0;
  // The ACK bit is set when received data is waiting to be acknowledged; m_remoteEnd serves as
  // that mark and is cleared below. Two sends of 10 bytes in a row from 1001 are numbered 1001 and
  // 1011, and the next received frame acknowledges 1021.
  writeFrame(m_local, m_remote, bytes, length, m_localSeq, m_remoteSeq,
             m_remoteEnd != 0 ? PcapFile::TCP_PSH_ACK : PcapFile::TCP_PSH);
  m_localSeq += uint32_t(length);
  m_localEnd = m_localSeq;
  m_remoteEnd = 0;
}

void PcapConnection::writeReceived(const void* bytes, int length) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  if (m_state != Established) writeEstablished();
  if (length < 0) length = 0;
  writeFrame(m_remote, m_local, bytes, length, m_remoteSeq, m_localSeq,
             m_localEnd != 0 ? PcapFile::TCP_PSH_ACK : PcapFile::TCP_PSH);
  m_remoteSeq += uint32_t(length);
  m_remoteEnd = m_remoteSeq;
  m_localEnd = 0;
}

void PcapConnection::writeData(bool outgoing, const void* data, int size) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  if (outgoing)
    writeSent(data, size);
  else
    writeReceived(data, size);
}

void PcapConnection::writeClose() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  if (!m_local.isValid() || !m_remote.isValid()) {
    m_state = Idle;
    return;
  }
  if (m_state == Established) {
    writeFrame(m_local, m_remote, nullptr, 0, m_localSeq, m_remoteSeq, PcapFile::TCP_FIN_ACK);
    // A FIN takes up one sequence number like a SYN, so the peer's answer acknowledges one more
    // than the number just sent.
    ++m_localSeq;
    writeFrame(m_remote, m_local, nullptr, 0, m_remoteSeq, m_localSeq, PcapFile::TCP_FIN_ACK);
    ++m_remoteSeq;
  } else if (m_state == SynWritten) {
    writeFrame(m_local, m_remote, nullptr, 0, m_localSeq, m_remoteSeq, PcapFile::TCP_RST);
    ++m_localSeq;
  }
  // Once idle, another close writes nothing, so closing twice adds no frames.
  m_state = Idle;
}

void PcapConnection::writeRemoteClose() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  if (!m_local.isValid() || !m_remote.isValid()) {
    m_state = Idle;
    return;
  }
  if (m_state == Established) {
    writeFrame(m_remote, m_local, nullptr, 0, m_remoteSeq, m_localSeq, PcapFile::TCP_FIN_ACK);
    ++m_remoteSeq;
    writeFrame(m_local, m_remote, nullptr, 0, m_localSeq, m_remoteSeq, PcapFile::TCP_FIN_ACK);
    ++m_localSeq;
  } else if (m_state == SynWritten) {
    // The reset comes from the local end here too, as in writeClose; the side that closes changes
    // the order of the FIN frames alone.
    writeFrame(m_local, m_remote, nullptr, 0, m_localSeq, m_remoteSeq, PcapFile::TCP_RST);
    ++m_localSeq;
  }
  m_state = Idle;
}

}  // namespace SAL
