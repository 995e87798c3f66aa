// The packet-capture trace: file format (plain and scrambled), where the file
// goes, traffic selection, the made-up TCP connections, and tshark reading
// what is written.
#include "SAL/OS/PcapFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "SAL/OS/Certificate.h"
#include "SAL/OS/Socket.h"
#include "SAL/OS/SocketQueue.h"
#include "SAL/OS/TLSSocket.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "support/Tshark.h"

using namespace SAL;

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint32_t le32(const std::string& s, size_t at) {
  return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 | uint32_t(uint8_t(s[at + 2])) << 16 |
         uint32_t(uint8_t(s[at + 3])) << 24;
}
uint32_t be32(const std::string& s, size_t at) {
  return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 | uint32_t(uint8_t(s[at + 2])) << 8 |
         uint32_t(uint8_t(s[at + 3]));
}
uint16_t be16(const std::string& s, size_t at) { return uint16_t(uint8_t(s[at]) << 8 | uint8_t(s[at + 1])); }

// A reference RC4 (independent of the system's own) to unscramble files.
std::string rc4(const std::string& key, const std::string& data) {
  uint8_t S[256];
  for (int i = 0; i < 256; ++i) S[i] = uint8_t(i);
  for (int i = 0, j = 0; i < 256; ++i) {
    j = (j + S[i] + uint8_t(key[size_t(i) % key.size()])) & 255;
    std::swap(S[i], S[j]);
  }
  std::string out(data);
  for (size_t n = 0, i = 0, j = 0; n < out.size(); ++n) {
    i = (i + 1) & 255;
    j = (j + S[i]) & 255;
    std::swap(S[i], S[j]);
    out[n] = char(uint8_t(out[n]) ^ S[(S[i] + S[j]) & 255]);
  }
  return out;
}

// The frames of a plain pcap file (record headers checked on the way).
std::vector<std::string> frames(const std::string& file) {
  std::vector<std::string> out;
  EXPECT_GE(file.size(), 24u);
  size_t at = 24;
  while (at + 16 <= file.size()) {
    const uint32_t caplen = le32(file, at + 8);
    EXPECT_EQ(caplen, le32(file, at + 12));
    EXPECT_LE(at + 16 + caplen, file.size());
    if (at + 16 + caplen > file.size()) break;
    out.push_back(file.substr(at + 16, caplen));
    at += 16 + caplen;
  }
  EXPECT_EQ(at, file.size());
  return out;
}

// The same file with the record time stamps zeroed.
std::string withoutTimes(std::string file) {
  size_t at = 24;
  while (at + 16 <= file.size()) {
    std::memset(&file[at], 0, 8);
    at += 16 + le32(file, at + 8);
  }
  return file;
}

struct Tcp {
  uint16_t sport, dport;
  uint32_t seq, ack;
  uint8_t flags;
  std::string payload;
};
Tcp parseTcp(const std::string& frame) {
  const size_t ip = (uint8_t(frame[0]) >> 4) == 6 ? 40 : 20;
  Tcp t;
  t.sport = be16(frame, ip);
  t.dport = be16(frame, ip + 2);
  t.seq = be32(frame, ip + 4);
  t.ack = be32(frame, ip + 8);
  t.flags = uint8_t(frame[ip + 13]);
  t.payload = frame.substr(ip + 20);
  return t;
}

class PcapFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/pcaptest.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_dir = pattern;
    if (const char* old = getenv("RCSE_DATA_ROOT")) {
      m_hadRoot = true;
      m_oldRoot = old;
    }
    setenv("RCSE_DATA_ROOT", (m_dir + "/root").c_str(), 1);
    ConfigurationStore::remove("sdump");
    ConfigurationStore::remove("PCAP.TraceTrafficType");
  }
  void TearDown() override {
    PcapFile::releaseGlobalPcapTrace();
    ConfigurationStore::remove("sdump");
    ConfigurationStore::remove("PCAP.TraceTrafficType");
    if (m_hadRoot)
      setenv("RCSE_DATA_ROOT", m_oldRoot.c_str(), 1);
    else
      unsetenv("RCSE_DATA_ROOT");
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
  }

  SmartPtr<PcapFile> make(const char* name, bool scrambled, uint32_t mask = PcapFile::kAllTraffic) {
    ConfigurationStore::setInt("sdump", scrambled ? 1 : 0);
    SmartPtr<PcapFile> t;
    PcapFile::create(t, name, mask);
    EXPECT_FALSE(t.isNull());
    return t;
  }

  // tshark's view of a plain capture: one line per frame with the fields.
  // With payloadAsData every TCP payload is read as plain data: a
  // connection's local port is drawn at random, and a port some other
  // protocol's dissector is registered on would read our payload as that
  // protocol and report it malformed.
  std::vector<std::string> tshark(const std::string& path, const std::vector<std::string>& fields,
                                  const char* filter = nullptr, bool payloadAsData = false) {
    int status = -1;
    std::vector<std::string> out = testsupport::tsharkFieldLines(
        path, fields, filter ? filter : "", {"udp.check_checksum:TRUE"}, ",", &status,
        payloadAsData ? std::vector<std::string>{"tcp.port==1-65535,data"} : std::vector<std::string>{});
    EXPECT_EQ(status, 0) << "tshark failed on " << path;
    return out;
  }

  // The checks every clean capture passes: tshark reads each frame as raw IP,
  // every UDP checksum is good, and there is no TCP analysis flag and no
  // expert information at warning level or above (a clean stream has only
  // "chat" and "note" entries: handshake, connection closing).
  void expectClean(const std::string& path, size_t frameCount) {
    const std::vector<std::string> all = tshark(path, {"frame.number", "frame.protocols"});
    ASSERT_EQ(all.size(), frameCount);
    for (const std::string& l : all) EXPECT_NE(l.find("|raw:ip"), std::string::npos) << l;
    EXPECT_TRUE(tshark(path, {"frame.number"}, "udp && udp.checksum.status != 1").empty());
    const std::vector<std::string> noted =
        tshark(path, {"frame.number", "tcp.analysis.flags", "_ws.expert.message"},
               "tcp.analysis.flags || _ws.expert.severity >= 6291456 || _ws.malformed", true);
    EXPECT_TRUE(noted.empty()) << noted.size() << " frames with notes, first: " << (noted.empty() ? "" : noted[0]);
  }

  std::string m_dir;
  bool m_hadRoot = false;
  std::string m_oldRoot;
};

// ---------------------------------------------------------------------------

TEST_F(PcapFileTest, PlainFileIsPrivatePcapWithRawIpHeader) {
  SmartPtr<PcapFile> t = make("../../elsewhere/sip.pcap", false);
  ASSERT_FALSE(t.isNull());
  // Only the file name is kept; the file sits in the private traces folder.
  const std::string folder = m_dir + "/root/local/traces";
  EXPECT_EQ(PcapFile::traceFolder(), folder);
  EXPECT_EQ(t->getPath(), folder + "/sip.pcap");
  EXPECT_FALSE(std::filesystem::exists(m_dir + "/root/elsewhere"));
  struct stat st;
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(t->getPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(t->isScrambled());

  const std::string f = readFile(t->getPath());
  ASSERT_EQ(f.size(), 24u);
  EXPECT_EQ(le32(f, 0), 0xa1b2c3d4u);
  EXPECT_EQ(le32(f, 4), 2u | 4u << 16);  // version 2.4
  EXPECT_EQ(le32(f, 8), 0u);
  EXPECT_EQ(le32(f, 12), 0u);
  EXPECT_EQ(le32(f, 16), 65535u);
  EXPECT_EQ(le32(f, 20), 12u);  // raw IP
}

TEST_F(PcapFileTest, ExistingFileIsTruncatedAndTightened) {
  ASSERT_FALSE(PcapFile::traceFolder().empty());
  const std::string path = PcapFile::tracePathFor("old.pcap");
  {
    std::ofstream(path) << "previous contents that are longer than a header";
  }
  chmod(path.c_str(), 0644);
  SmartPtr<PcapFile> t = make("old.pcap", false);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 24);
}

TEST_F(PcapFileTest, NamesWithoutAFileNameAreRefused) {
  for (const char* name : {"", ".", "..", "dir/", static_cast<const char*>(nullptr)}) {
    SmartPtr<PcapFile> t;
    PcapFile::create(t, name, PcapFile::kAllTraffic);
    EXPECT_TRUE(t.isNull()) << (name ? name : "(null)");
    EXPECT_FALSE(PcapFile::startGlobalPcapTrace(name));
    EXPECT_TRUE(PcapFile::getGlobal().isNull());
  }
}

// Writes the same traffic to a trace (used to compare plain and scrambled).
void writeSample(PcapFile* t) {
  const Host a("192.0.2.1", 5060), b("198.51.100.7", 5061);
  const std::string big(3000, 'x');
  t->writeUdp(a, b, "REGISTER", 8, 0);
  t->writeTcp(a, b, big.data(), int(big.size()), 1000, 2000, PcapFile::TCP_PSH_ACK);
  t->writeSyn(b, Host("192.0.2.1", 5070), 77);
}

TEST_F(PcapFileTest, ScrambledFileHasHeaderKeyAndUnscramblesToThePlainFile) {
  SmartPtr<PcapFile> plain = make("plain.pcap", false);
  ConfigurationStore::remove("sdump");  // the default is scrambled
  SmartPtr<PcapFile> s1, s2;
  PcapFile::create(s1, "s1.pcap", PcapFile::kAllTraffic);
  PcapFile::create(s2, "s2.pcap", PcapFile::kAllTraffic);
  ASSERT_FALSE(s1.isNull());
  ASSERT_FALSE(s2.isNull());
  EXPECT_TRUE(s1->isScrambled());
  for (PcapFile* t : {plain.get(), s1.get(), s2.get()}) writeSample(t);

  const std::string p = readFile(plain->getPath());
  const std::string f1 = readFile(s1->getPath());
  const std::string f2 = readFile(s2->getPath());
  ASSERT_EQ(f1.size(), 9 + 256 + p.size());
  EXPECT_EQ(f1.substr(0, 9), "sdump1.2\n");
  EXPECT_EQ(f2.substr(0, 9), "sdump1.2\n");
  EXPECT_NE(f1.substr(9, 256), f2.substr(9, 256));  // a fresh key per file
  const std::string u1 = rc4(f1.substr(9, 256), f1.substr(265));
  const std::string u2 = rc4(f2.substr(9, 256), f2.substr(265));
  EXPECT_EQ(withoutTimes(u1), withoutTimes(p));
  EXPECT_EQ(withoutTimes(u2), withoutTimes(p));

  // The unscrambled form is a pcap that tshark reads like the plain one.
  const std::string unscrambled = m_dir + "/unscrambled.pcap";
  std::ofstream(unscrambled, std::ios::binary) << u1;
  expectClean(unscrambled, frames(p).size());
}

TEST_F(PcapFileTest, WritesToAStoppedTraceAreDropped) {
  SmartPtr<PcapFile> t = make("stopped.pcap", true);
  PcapFile::stopGlobalPcapTrace(t.get());
  EXPECT_FALSE(t->isOpen());
  writeSample(t.get());
  // Nothing but the scrambled header, key and global header was written.
  EXPECT_EQ(readFile(t->getPath()).size(), 9u + 256u + 24u);
}

TEST_F(PcapFileTest, FramesBetweenDifferentOrUnknownAddressTypesAreDropped) {
  SmartPtr<PcapFile> t = make("mixed.pcap", false);
  const Host v4("192.0.2.1", 1), v6("2001:db8::1", 2), unknown;
  t->writeUdp(v4, v6, "x", 1, 0);
  t->writeTcp(v6, v4, "x", 1, 1, 1, 0);
  t->writeUdp(unknown, unknown, "x", 1, 0);
  t->writeSyn(unknown, unknown, 1);
  EXPECT_EQ(readFile(t->getPath()).size(), 24u);
}

TEST_F(PcapFileTest, TrafficMaskSelectsSockets) {
  struct Case {
    int32_t mask;  // 0: the key is not set
    uint32_t flags;
    bool traced;
  };
  const Case cases[] = {
      {0, 0, true},  {0, 4, true},  {0, 1, false}, {0, 5, false},   {4, 4, true},
      {4, 6, true},  {4, 8, false}, {4, 0, false}, {4, 5, false},   {-2, 0x100, true},
  };
  for (const Case& c : cases) {
    PcapFile::releaseGlobalPcapTrace();
    if (c.mask)
      ConfigurationStore::setInt("PCAP.TraceTrafficType", c.mask);
    else
      ConfigurationStore::remove("PCAP.TraceTrafficType");
    ConfigurationStore::setInt("sdump", 0);
    ASSERT_TRUE(PcapFile::startGlobalPcapTrace("mask.pcap"));
    EXPECT_EQ(PcapFile::isTracing(nullptr, c.flags), c.traced) << c.mask << " " << c.flags;
    EXPECT_EQ(PcapFile::getGlobal()->isTracing(c.flags), c.traced);
  }
  // A stopped trace traces nothing; without a trace nothing either.
  PcapFile::stopGlobalPcapTrace(nullptr);
  EXPECT_FALSE(PcapFile::isTracing(nullptr, 0));
  EXPECT_FALSE(PcapFile::isOpen(nullptr));
  PcapFile::releaseGlobalPcapTrace();
  EXPECT_FALSE(PcapFile::isTracing(nullptr, 0));
}

TEST_F(PcapFileTest, StartingTheGlobalTraceTwiceKeepsTheFirst) {
  ConfigurationStore::setInt("sdump", 0);
  ASSERT_TRUE(PcapFile::startGlobalPcapTrace("first.pcap"));
  SmartPtr<PcapFile> first = PcapFile::getGlobal();
  ASSERT_FALSE(first.isNull());
  EXPECT_TRUE(PcapFile::startGlobalPcapTrace("second.pcap"));
  EXPECT_EQ(PcapFile::getGlobal().get(), first.get());
  EXPECT_FALSE(std::filesystem::exists(PcapFile::tracePathFor("second.pcap")));
  // The global trace is the sockets' process-wide trace.
  EXPECT_EQ(getProcessSocketTrace().get(), static_cast<SocketTraceFile*>(first.get()));

  PcapFile::stopGlobalPcapTrace(nullptr);
  EXPECT_FALSE(first->isOpen());
  EXPECT_EQ(PcapFile::getGlobal().get(), first.get());  // the object stays
  // A closed global trace is replaced by a new start.
  EXPECT_TRUE(PcapFile::startGlobalPcapTrace("second.pcap"));
  EXPECT_NE(PcapFile::getGlobal().get(), first.get());
  PcapFile::releaseGlobalPcapTrace();
  EXPECT_TRUE(PcapFile::getGlobal().isNull());
  EXPECT_TRUE(getProcessSocketTrace().isNull());
}

TEST_F(PcapFileTest, ConnectThatNeverCompletesGivesSynThenRst) {
  SmartPtr<PcapFile> t = make("rst.pcap", false);
  PcapConnection c(t.get());
  EXPECT_TRUE(c.isIdle());
  const Host remote("127.0.0.1", 5060);
  c.setRemote(remote);
  EXPECT_EQ(c.getRemote(), remote);
  EXPECT_EQ(c.getLocal().getType(), Host::IPv4);
  EXPECT_GE(c.getLocal().getPort(), 1025);
  const uint32_t seq = c.getLocalSequence();
  c.writeSyn();
  EXPECT_TRUE(c.isConnecting());
  c.writeClose();
  EXPECT_TRUE(c.isIdle());
  c.writeClose();  // nothing more once idle

  const std::vector<std::string> f = frames(readFile(t->getPath()));
  ASSERT_EQ(f.size(), 2u);
  const Tcp syn = parseTcp(f[0]), rst = parseTcp(f[1]);
  EXPECT_EQ(syn.flags, PcapFile::TCP_SYN);
  EXPECT_EQ(syn.seq, seq);
  EXPECT_EQ(syn.ack, 0u);
  EXPECT_EQ(syn.dport, 5060);
  EXPECT_EQ(rst.flags, PcapFile::TCP_RST);
  EXPECT_EQ(rst.seq, seq + 1);
  EXPECT_EQ(rst.ack, 0u);  // no ACK flag, no acknowledgement
  EXPECT_EQ(rst.sport, syn.sport);
}

TEST_F(PcapFileTest, SequenceAndAcknowledgementNumbersCountThePayload) {
  SmartPtr<PcapFile> t = make("seq.pcap", false);
  struct Expected {
    uint8_t flags;
    bool fromLocal;
    uint32_t seqOffset;  // from the initial sequence number of the sender
    uint32_t ackOffset;  // from the initial sequence number of the receiver (none without ACK)
    size_t length;
  };
  // Checks the capture's frames against the table; localPort 0 skips the
  // check of the sender's port.
  auto expectFrames = [](const std::string& path, const Expected* want, size_t count, uint32_t l0,
                         uint32_t r0, uint16_t localPort, uint16_t remotePort) {
    const std::vector<std::string> f = frames(readFile(path));
    ASSERT_EQ(f.size(), count);
    for (size_t i = 0; i < f.size(); ++i) {
      const Tcp got = parseTcp(f[i]);
      const uint32_t sender0 = want[i].fromLocal ? l0 : r0, receiver0 = want[i].fromLocal ? r0 : l0;
      EXPECT_EQ(got.flags, want[i].flags) << i;
      EXPECT_EQ(got.seq, sender0 + want[i].seqOffset) << i;
      EXPECT_EQ(got.ack, (want[i].flags & PcapFile::TCP_ACK) ? receiver0 + want[i].ackOffset : 0u) << i;
      EXPECT_EQ(got.payload.size(), want[i].length) << i;
      if (localPort) {
        EXPECT_EQ(got.sport, want[i].fromLocal ? localPort : remotePort) << i;
      }
    }
  };
  // Outgoing: handshake, 5 bytes out, 7 back, 3 out, local close.
  {
    PcapConnection c(t.get());
    c.setRemote(Host("127.0.0.1", 80));
    const uint32_t l0 = c.getLocalSequence(), r0 = c.getRemoteSequence();
    c.writeSyn();
    c.writeEstablished();
    c.writeSent("hello", 5);
    c.writeReceived("answer!", 7);
    c.writeSent("bye", 3);
    c.writeClose();
    const Expected want[] = {
        {PcapFile::TCP_SYN, true, 0, 0, 0},       {PcapFile::TCP_SYN_ACK, false, 0, 1, 0},
        {PcapFile::TCP_ACK, true, 1, 1, 0},       {PcapFile::TCP_PSH, true, 1, 0, 5},
        {PcapFile::TCP_PSH_ACK, false, 1, 6, 7},  {PcapFile::TCP_PSH_ACK, true, 6, 8, 3},
        {PcapFile::TCP_FIN_ACK, true, 9, 8, 0},   {PcapFile::TCP_FIN_ACK, false, 8, 10, 0},
    };
    expectFrames(t->getPath(), want, std::size(want), l0, r0, c.getLocal().getPort(), 80);
  }
  // Accepted: the peer's handshake, data from the peer, remote close.
  SmartPtr<PcapFile> t2 = make("accepted.pcap", false);
  PcapConnection c(t2.get());
  c.setEndpoints(Host("127.0.0.1", 5060), Host("127.0.0.1", 40000));
  const uint32_t l0 = c.getLocalSequence(), r0 = c.getRemoteSequence();
  c.writeAccepted();
  c.writeReceived("INVITE", 6);
  c.writeSent("100", 3);
  c.writeRemoteClose();
  const Expected want[] = {
      {PcapFile::TCP_SYN, false, 0, 0, 0},      {PcapFile::TCP_SYN_ACK, true, 0, 1, 0},
      {PcapFile::TCP_ACK, false, 1, 1, 0},      {PcapFile::TCP_PSH, false, 1, 0, 6},
      {PcapFile::TCP_PSH_ACK, true, 1, 7, 3},   {PcapFile::TCP_FIN_ACK, false, 7, 4, 0},
      {PcapFile::TCP_FIN_ACK, true, 4, 8, 0},
  };
  expectFrames(t2->getPath(), want, std::size(want), l0, r0, 0, 0);
}

TEST_F(PcapFileTest, EmptyLocalAddressOfAnAcceptedConnectionIsFilledIn) {
  SmartPtr<PcapFile> t = make("endpoints.pcap", false);
  PcapConnection c(t.get());
  c.setEndpoints(Host("0.0.0.0", 5060), Host("127.0.0.1", 40000));
  EXPECT_FALSE(c.getLocal().isEmpty());
  EXPECT_EQ(c.getLocal().getPort(), 5060);
}

// ---------------------------------------------------------------------------
// tshark reads what is written, for both address families.

class PcapFileTshark : public PcapFileTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(PcapFileTshark, CaptureIsCleanForTshark) {
  const bool v6 = std::string(GetParam()) == "v6";
  SmartPtr<PcapFile> t = make(v6 ? "v6.pcap" : "v4.pcap", false);
  const Host a(v6 ? "2001:db8::1" : "192.0.2.1", 5060);
  const Host b(v6 ? "2001:db8::2" : "192.0.2.2", 5062);
  size_t count = 0;

  // Datagrams of odd and even length, an empty one, and the largest one.
  const std::string big(70000, 'd');
  for (int len : {0, 1, 2, 7, 8, 513, 1400, 70000}) {
    t->writeUdp(a, b, big.data(), len, 0);
    ++count;
  }
  // An outgoing connection: data both ways, a payload larger than one frame,
  // then our close.
  {
    PcapConnection c(t.get());
    c.setRemote(b);
    c.writeSyn();
    c.writeEstablished();
    c.writeSent("OPTIONS sip:x SIP/2.0\r\n\r\n", 25);
    c.writeReceived("SIP/2.0 200 OK\r\n\r\n", 18);
    c.writeSent(big.data(), int(big.size()));  // two segments
    c.writeReceived("SIP/2.0 200 OK\r\n\r\n", 18);
    c.writeClose();
    count += 3 + 1 + 1 + 2 + 1 + 2;
  }
  // An accepted connection closed by the peer.
  {
    PcapConnection c(t.get());
    c.setEndpoints(a, Host(v6 ? "2001:db8::3" : "192.0.2.3", 41000));
    c.writeAccepted();
    c.writeReceived("REGISTER", 8);
    c.writeSent("401", 3);
    c.writeReceived("REGISTER", 8);
    c.writeRemoteClose();
    count += 3 + 3 + 2;
  }
  // An outgoing connection whose first event is data (established by it).
  {
    PcapConnection c(t.get());
    c.setRemote(Host(v6 ? "2001:db8::4" : "192.0.2.4", 443));
    c.writeSyn();
    c.writeSent("x", 1);
    c.writeClose();
    count += 1 + 2 + 1 + 2;
  }
  expectClean(t->getPath(), count);

  const std::vector<std::string> ipv = tshark(t->getPath(), {v6 ? "ipv6.version" : "ip.version"});
  EXPECT_EQ(ipv.size(), count);
  for (const std::string& l : ipv) EXPECT_EQ(l, v6 ? "6" : "4");
  // tshark sees the three streams and a complete handshake for each.
  EXPECT_EQ(tshark(t->getPath(), {"tcp.stream"}, "tcp.flags.syn == 1 && tcp.flags.ack == 0").size(), 3u);
  EXPECT_EQ(tshark(t->getPath(), {"tcp.stream"}, "tcp.flags.fin == 1").size(), 6u);
  // The relative numbers of the first stream count its payload.
  const std::vector<std::string> rel =
      tshark(t->getPath(), {"tcp.seq", "tcp.ack", "tcp.len"}, "tcp.stream == 0 && tcp.len > 0");
  ASSERT_EQ(rel.size(), 5u);
  EXPECT_EQ(rel[0], "1|0|25");  // PSH without ACK: no acknowledgement
  EXPECT_EQ(rel[1], "1|26|18");
  EXPECT_EQ(rel[4], "19|70026|18");
}

INSTANTIATE_TEST_SUITE_P(Families, PcapFileTshark, ::testing::Values("v4", "v6"));

// ---------------------------------------------------------------------------
// The sockets feed the global trace.

TEST_F(PcapFileTest, SocketTrafficOnLoopbackIsTraced) {
  ConfigurationStore::setInt("sdump", 0);
  ASSERT_TRUE(PcapFile::startGlobalPcapTrace("sockets.pcap"));
  const std::string path = PcapFile::getGlobal()->getPath();
  {
    SmartPtr<TCPSocket> listener, client, server;
    ASSERT_TRUE(TCPSocket::createInstance(listener, Host::IPv4, true));
    Host where("127.0.0.1", 0);
    ASSERT_TRUE(listener->bind(where));
    ASSERT_TRUE(listener->listen(4));
    ASSERT_TRUE(TCPSocket::createInstance(client, Host::IPv4, true));
    ASSERT_TRUE(client->connect(where, 1, 2000));
    server.attach(new TCPSocket());
    Host peer;
    ASSERT_TRUE(listener->accept(server.get(), peer, 0, nullptr));
    int written = 0;
    ASSERT_EQ(client->write("hello", 5, written), 5);
    char buf[16];
    ASSERT_EQ(server->read(buf, sizeof buf), 5);
    ASSERT_EQ(server->write("world!", 6, written), 6);
    ASSERT_EQ(client->read(buf, sizeof buf), 6);
    client->close();
    server->close();
    listener->close();

    SmartPtr<UDPSocket> u1, u2;
    ASSERT_TRUE(UDPSocket::createInstance(u1, Host::IPv4, true));
    ASSERT_TRUE(UDPSocket::createInstance(u2, Host::IPv4, true));
    Host h1("127.0.0.1", 0), h2("127.0.0.1", 0);
    ASSERT_TRUE(u1->bind(h1));
    ASSERT_TRUE(u2->bind(h2));
    ASSERT_TRUE(u1->sendTo(h2, "ping", 5));  // odd length
    Host from;
    for (int i = 0; i < 200 && u2->receiveFrom(from, buf, sizeof buf) <= 0; ++i) usleep(5000);
    u1->close();
    u2->close();
  }
  PcapFile::releaseGlobalPcapTrace();

  // Each side of the connection is its own stream: handshake, the data, the close.
  expectClean(path, 2 * (3 + 2 + 2) + 2);
  EXPECT_EQ(tshark(path, {"tcp.stream"}, "tcp.len == 5").size(), 2u);
  EXPECT_EQ(tshark(path, {"tcp.stream"}, "tcp.len == 6").size(), 2u);
  EXPECT_EQ(tshark(path, {"udp.length"}, "udp").size(), 2u);
}

// ---------------------------------------------------------------------------
// TLS connections are traced as their decrypted payload.

// One end of a TLS connection: every event goes to the socket first.
class TlsEnd : public SocketHandler {
 public:
  TlsEnd() : SocketHandler("PcapTlsEnd") {}
  SmartPtr<SSLSocket> sock;
  std::mutex mu;
  std::string got, toSend;
  void onMessage(SocketMessage& m) override {
    const int pre = sock->socketEventPreNotify(m);
    std::lock_guard<std::mutex> l(mu);
    if (m.event == SOCKET_EVENT_READ || m.event == SOCKET_EVENT_CLOSE) {
      char b[4096];
      int n;
      while ((n = sock->read(b, sizeof b)) > 0) got.append(b, size_t(n));
    }
    if (m.event == SOCKET_EVENT_WRITE || pre == 4) pump();
  }
  void pump() {
    while (!toSend.empty()) {
      int w = 0;
      const int r = sock->write(toSend.data(), int(toSend.size()), w);
      toSend.erase(0, size_t(w));
      if (r < 0 || w == 0) break;
    }
  }
  std::string received() {
    std::lock_guard<std::mutex> l(mu);
    return got;
  }
};

class TlsListener : public SocketHandler {
 public:
  TlsListener() : SocketHandler("PcapTlsListener") {}
  SmartPtr<SSLSocket> listener;
  SelfSignedCert cert;
  std::mutex mu;
  SmartPtr<TlsEnd> accepted;
  void onMessage(SocketMessage& m) override {
    if (m.event != SOCKET_EVENT_ACCEPT) return;
    SmartPtr<TlsEnd> end;
    end.attach(new TlsEnd());
    end->sock.attach(new SSLSocket(Host::IPv4, false, SSL_VERIFY_OFF, 0, nullptr));
    Host peer;
    if (!listener->accept(end->sock.get(), peer, 0, nullptr)) return;
    end->sock->useCertificate(cert);
    end->toSend = "reply over tls!";
    {
      std::lock_guard<std::mutex> l(mu);
      accepted = end;
    }
    SocketQueueManager::getDefault()->RegisterSocket(end.get(), end->sock.get(), false);
  }
  SmartPtr<TlsEnd> peer() {
    std::lock_guard<std::mutex> l(mu);
    return accepted;
  }
};

bool waitUntil(const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < end && !pred()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return pred();
}

std::string unhex(std::string hex) {
  hex.erase(std::remove(hex.begin(), hex.end(), ':'), hex.end());
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

TEST_F(PcapFileTest, TlsConnectionIsTracedAsDecryptedPayloadWithConnectionFrames) {
  ConfigurationStore::setInt("sdump", 0);
  ASSERT_TRUE(PcapFile::startGlobalPcapTrace("tls.pcap"));
  const std::string path = PcapFile::getGlobal()->getPath();
  const std::string hello = "hello over tls";
  {
    SmartPtr<TlsListener> server;
    server.attach(new TlsListener());
    ASSERT_TRUE(server->cert.generate());
    ASSERT_TRUE(SSLSocket::createInstance(server->listener, Host::IPv4, true, SSL_VERIFY_OFF, 0, nullptr));
    Host where("127.0.0.1", 0);
    ASSERT_TRUE(server->listener->bind(where));
    ASSERT_TRUE(server->listener->listen(4));
    SocketQueueManager::getDefault()->RegisterSocket(server.get(), server->listener.get(), false);

    SmartPtr<TlsEnd> client;
    client.attach(new TlsEnd());
    ASSERT_TRUE(SSLSocket::createInstance(client->sock, Host::IPv4, true, SSL_VERIFY_OFF, 0, nullptr));
    // The encrypted bytes are never traced; the plaintext tracer is there.
    EXPECT_EQ(client->sock->getTracer(), nullptr);
    EXPECT_NE(client->sock->getPlainTracer(), nullptr);
    {
      std::lock_guard<std::mutex> l(client->mu);
      client->toSend = hello;
      ASSERT_TRUE(client->sock->asyncConnect(where, nullptr, client.get()));
    }
    ASSERT_TRUE(waitUntil([&] { return client->received() == "reply over tls!"; }));
    ASSERT_TRUE(waitUntil([&] { return server->peer() && server->peer()->received() == hello; }));
    SocketQueueManager::getDefault()->UnregisterSocket(client->sock.get());
    client->sock->close();
    // The server reads the end of the stream, then closes its side.
    SmartPtr<TlsEnd> accepted = server->peer();
    ASSERT_TRUE(waitUntil([&] { return !accepted->sock->TCPSocket::isValid() || accepted->sock->read(nullptr, 0) == 0; }));
    SocketQueueManager::getDefault()->UnregisterSocket(accepted->sock.get());
    accepted->sock->close();
    SocketQueueManager::getDefault()->UnregisterSocket(server->listener.get());
    server->listener->close();
  }
  PcapFile::releaseGlobalPcapTrace();

  // Each end is a stream of its own: handshake, payload both ways, close;
  // tshark reads it clean.
  const std::vector<std::string> all = tshark(path, {"frame.number", "frame.protocols"});
  for (const std::string& l : all) EXPECT_NE(l.find("|raw:ip"), std::string::npos) << l;
  const std::vector<std::string> noted =
      tshark(path, {"frame.number", "tcp.analysis.flags", "_ws.expert.message"},
             "tcp.analysis.flags || _ws.expert.severity >= 6291456 || _ws.malformed");
  EXPECT_TRUE(noted.empty()) << noted.size() << " frames with notes, first: " << (noted.empty() ? "" : noted[0]);
  EXPECT_EQ(tshark(path, {"tcp.stream"}, "tcp.flags.syn == 1 && tcp.flags.ack == 0").size(), 2u);
  EXPECT_EQ(tshark(path, {"tcp.stream"}, "tcp.flags.fin == 1").size(), 4u);
  // The payload is exactly the plaintext, once per end and direction: no
  // TLS record reaches the trace.
  std::vector<std::string> payloads;
  for (const std::string& hex : tshark(path, {"tcp.payload"}, "tcp.len > 0")) payloads.push_back(unhex(hex));
  std::sort(payloads.begin(), payloads.end());
  const std::vector<std::string> expected = {hello, hello, "reply over tls!", "reply over tls!"};
  EXPECT_EQ(payloads, expected);
}

}  // namespace
