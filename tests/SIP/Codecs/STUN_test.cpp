// STUN messages, STUN on a media port (read back by tshark), and the STUN
// client's credential keep-alive.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "MediaCapture.h"
#include "SIP/Codecs/RtpRtcpTransport.h"
#include "SIP/Codecs/STUNMessage.h"
#include "SIP/Codecs/STUNTransport.h"
#include "support/ExternalProgram.h"
#include "support/LogCapture.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

using SIP::STUNAttribute;
using SIP::STUNMessage;

namespace {

// The return value is the parser's verdict on the whole datagram, so the limit tests assert on it
// directly and the others guard with ASSERT_TRUE before they read fields.
bool parse(STUNMessage& m, const std::string& bytes) {
  return m.parse(reinterpret_cast<const uint8_t*>(bytes.data()), int(bytes.size()));
}

// The length is passed explicitly because a serialized message contains zero bytes: a Binding
// Request starts with 00 01, so a plain C-string copy would come out empty.
std::string wire(const STUNMessage& m) {
  aString out;
  m.serialize(out);
  return std::string(out.c_str(), size_t(out.getLength()));
}

// Type 0x0001, length 0, the magic cookie, then a 12-byte id: 2 + 2 + 4 + 12 = 20 bytes, the
// smallest complete message. It carries no attributes and so no FINGERPRINT.
const std::string kRequest = mediatest::unhex("0001 0000 2112A442 000102030405060708090A0B");

// A plain UDP socket on 127.0.0.1 (the port, or any free one when taken).
int udpSocket(uint16_t& port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  // The port is a wish, not a promise. If the first bind fails, port 0 lets the kernel choose, and
  // the choice is written back through the reference, so callers must use the variable afterwards
  // and not the number they asked for. The caller owns the returned descriptor; -1 means both
  // binds failed.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    a.sin_port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return -1;
    }
  }
  // With port 0 the real number exists only after bind, so it has to be read back from the socket.
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// This has to return void because ASSERT_EQ leaves by a bare return. A failed send therefore ends
// only this helper, with the failure recorded, and the calling test runs on to its next check.
void sendTo(int fd, uint16_t port, const std::string& bytes) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  ASSERT_EQ(sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a), ssize_t(bytes.size()));
}

// An empty string stands for a timeout, a socket error or an empty datagram alike; callers take it
// as no answer. One call reads one datagram, and bytes beyond 2048 would be cut off.
std::string receive(int fd, int timeoutMs = 3000) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) != 1) return std::string();
  char buffer[2048];
  const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
  return n > 0 ? std::string(buffer, size_t(n)) : std::string();
}

}  // namespace

TEST(STUNMessage, ParseLimits) {
  STUNMessage m;
  EXPECT_TRUE(parse(m, kRequest));
  EXPECT_EQ(m.getMessageType(), STUNMessage::BindingRequest);
  EXPECT_EQ(mediatest::hex(std::string(m.getTransactionId().c_str(), 12)), "000102030405060708090A0B");
  std::string badCookie = kRequest;
  // Bytes 0-1 are the type, 2-3 the length and 4-7 the cookie, so this changes the cookie's last
  // byte from 0x42 to 0x43 and leaves the rest valid.
  badCookie[7] = 0x43;
  EXPECT_FALSE(parse(m, badCookie));
  // The header's length field must match the datagram exactly: it says 0 here while one byte
  // follows. The next case is one byte short of a full header.
  EXPECT_FALSE(parse(m, kRequest + "x"));
  EXPECT_FALSE(parse(m, kRequest.substr(0, 19)));
  // A zero-length attribute: accepted in the standard format, refused in the classic one.
  const std::string withEmpty = mediatest::unhex("0001 0004 2112A442 000102030405060708090A0B 0006 0000");
  // The header length of 4 covers just the attribute's own type and length fields, 0006 and 0000,
  // with no value behind them.
  EXPECT_TRUE(parse(m, withEmpty));
  STUNMessage classic(true);
  EXPECT_FALSE(parse(classic, withEmpty));
  // An attribute running past the end.
  EXPECT_FALSE(parse(m, mediatest::unhex("0001 0008 2112A442 000102030405060708090A0B 0006 0008 61626364")));
}

TEST(STUNMessage, UsernamePaddingByFormat) {
  for (bool classic : {false, true}) {
    STUNMessage m(classic);
    m.setMessageType(STUNMessage::BindingRequest);
    // Sixteen bytes fill the id field of the classic header, which has no cookie. The standard
    // header has room for twelve beside its cookie, and the size check below expects 20 header
    // bytes in both formats.
    m.setTransactionId(aString("0123456789abcdef"));
    STUNAttribute user(STUNAttribute::USERNAME, 0, classic);
    user.appendText(aString("abcde"));
    m.addAttribute(user);
    // The attribute takes 4 bytes of type and length plus 5 of text, 9 in all. The classic format
    // leaves it there, while the standard one pads the value to a multiple of four: 4 + 8 = 12.
    EXPECT_EQ(m.getLength(), classic ? 9 : 12);
    const std::string w = wire(m);
    EXPECT_EQ(w.size(), size_t(20 + (classic ? 9 : 12)));
    STUNMessage back(classic);
    ASSERT_TRUE(parse(back, w));
    ASSERT_NE(back.findAttribute(STUNAttribute::USERNAME), nullptr);
    // The attribute's own length stays 5 in both formats, so the padding must not show up in the
    // value read back.
    EXPECT_EQ(back.findAttribute(STUNAttribute::USERNAME)->getValue(), aString("abcde"));
  }
}

TEST(STUNMessage, ErrorTypesAndAddresses) {
  STUNMessage m;
  for (auto [type, error] : std::vector<std::pair<uint16_t, uint16_t>>{
           {0x0002, 0x0112}, {0x0103, 0x0113}, {0x0004, 0x0114}, {0x0009, 0x0111}}) {
    // The error type normally keeps the method and sets the bits 0x0110: 0x0002 gives 0x0112, and
    // 0x0103, already a response, gives 0x0113. The last pair differs: 0x0009 is expected to give
    // the Binding error 0x0111, not 0x0119.
    m.setMessageType(type);
    EXPECT_EQ(m.getErrorType(), error);
  }
  // XOR-MAPPED-ADDRESS wins over MAPPED-ADDRESS.
  STUNMessage r;
  r.setMessageType(STUNMessage::BindingResponse);
  r.setTransactionId(aString("abcdefghijkl"));
  STUNAttribute mapped(STUNAttribute::MAPPED_ADDRESS, 0, false);
  mapped.appendIPv4Address(SAL::Host("10.0.0.1", 1000));
  r.addAttribute(mapped);
  r.addXorMappedAddress(SAL::Host("192.0.2.7", 40000));
  STUNMessage back;
  ASSERT_TRUE(parse(back, wire(r)));
  EXPECT_EQ(back.getMappedAddress().toString(), aString("192.0.2.7:40000"));
  // Integrity and fingerprint round trip, and a wrong key fails.
  r.addMessageIntegrity(aString("secret"));
  // FINGERPRINT has to be added last, because its CRC covers everything before it, the integrity
  // attribute included.
  r.addFingerprint();
  ASSERT_TRUE(parse(back, wire(r)));
  EXPECT_TRUE(back.checkMessageIntegrity(aString("secret")));
  // The two keys differ only in the case of one letter, which shows that the key is used exactly
  // as given.
  EXPECT_FALSE(back.checkMessageIntegrity(aString("Secret")));
  EXPECT_TRUE(back.checkFingerprint());
  // A wrong-length MAPPED-ADDRESS reads as an empty host.
  STUNAttribute bad(STUNAttribute::MAPPED_ADDRESS, 0, false);
  // An IPv4 address value has 8 bytes: a zero byte, the family, two of port and four of address.
  // Three bytes cannot hold one.
  bad.setValue("abc", 3);
  // The capture starts after setValue, so the expected log line has to come from reading the
  // address, not from storing the value.
  testsupport::LogCapture log("STUN");
  EXPECT_EQ(bad.getIPv4Address().getType(), SAL::Host::Unknown);
  EXPECT_TRUE(log.contains("wrong length"));
}

// What follows MESSAGE-INTEGRITY, except FINGERPRINT, is not covered by it
// and is ignored when a message is read: a USERNAME, an address or an
// ERROR-CODE added after the integrity of a signed message is not found,
// the signed attributes are, and the integrity and the fingerprint still
// check.
TEST(STUNMessage, AttributesAfterIntegrityAreIgnored) {
  // Builds an attribute from raw value bytes, with the size passed along so that values containing
  // zeros, such as the address and the error code below, arrive whole.
  auto attribute = [](uint16_t type, const std::string& value) {
    STUNAttribute a(type, 0, false);
    a.setValue(value.data(), int(value.size()));
    return a;
  };
  // The first two bytes are the family, 1 for IPv4. The port is 0x8055 ^ 0x2112 = 0xA147, and the
  // address is 0xC0000201 ^ 0x2112A442 = 0xE112A643.
  const std::string otherAddress = mediatest::unhex("0001 A147 E112A643");  // 192.0.2.1:32853, xored
  struct Case {
    const char* name;
    std::vector<STUNAttribute> after;  // appended after MESSAGE-INTEGRITY
    bool fingerprint;                  // and then FINGERPRINT
  };
  // The ERROR_CODE value needs its explicit length of 5 because it begins with zero bytes; it
  // holds class 4 and number 1, which is 401, and the reason "x".
  const Case cases[] = {
      {"username", {attribute(STUNAttribute::USERNAME, "mallory:bob")}, false},
      {"username, then fingerprint", {attribute(STUNAttribute::USERNAME, "mallory:bob")}, true},
      {"address and error code",
       {attribute(STUNAttribute::XOR_MAPPED_ADDRESS, otherAddress), attribute(STUNAttribute::ERROR_CODE,
                                                                               std::string("\0\0\x04\x01x", 5))},
       true},
      {"a second integrity", {attribute(STUNAttribute::MESSAGE_INTEGRITY, std::string(20, 'm'))}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    STUNMessage m;
    m.setMessageType(STUNMessage::BindingResponse);
    m.setTransactionId(aString("abcdefghijkl"));
    STUNAttribute mapped(STUNAttribute::MAPPED_ADDRESS, 0, false);
    mapped.appendIPv4Address(SAL::Host("10.0.0.1", 1000));
    m.addAttribute(mapped);
    m.addMessageIntegrity(aString("secret"));
    // The order of these calls makes the case: whatever is added after addMessageIntegrity lies
    // outside its HMAC, and the fingerprint must still close the message.
    for (const STUNAttribute& a : c.after) m.addAttribute(a);
    if (c.fingerprint) m.addFingerprint();
    STUNMessage back;
    ASSERT_TRUE(parse(back, wire(m)));
    EXPECT_TRUE(back.checkMessageIntegrity(aString("secret")));
    // This is expected to hold for the cases without a FINGERPRINT too, so it does not prove that
    // one is present; the findAttribute check further down does that.
    EXPECT_TRUE(back.checkFingerprint());
    EXPECT_EQ(back.findAttribute(STUNAttribute::USERNAME), nullptr);
    EXPECT_EQ(back.findAttribute(STUNAttribute::ERROR_CODE), nullptr);
    EXPECT_EQ(back.findAttribute(STUNAttribute::XOR_MAPPED_ADDRESS), nullptr);
    EXPECT_EQ(back.getMappedAddress().toString(), aString("10.0.0.1:1000"));
    // The list size checked next follows from this: MAPPED-ADDRESS and the first integrity make 2,
    // and FINGERPRINT makes 3. A second integrity is dropped like the other late attributes, so
    // that case also stays at 2.
    EXPECT_EQ(back.findAttribute(STUNAttribute::FINGERPRINT) != nullptr, c.fingerprint);
    // Only the attributes up to the integrity, and the fingerprint.
    EXPECT_EQ(back.getAttributes().size(), size_t(c.fingerprint ? 3 : 2));
  }
  // The same attributes before the integrity are read.
  STUNMessage m;
  m.setMessageType(STUNMessage::BindingRequest);
  m.setTransactionId(aString("abcdefghijkl"));
  // This is the control for the cases above: the same kind of attribute is found here, so its
  // absence there comes from its position and not from how it was built.
  m.addAttribute(attribute(STUNAttribute::USERNAME, "alice:bob"));
  m.addMessageIntegrity(aString("secret"));
  m.addFingerprint();
  STUNMessage back;
  ASSERT_TRUE(parse(back, wire(m)));
  ASSERT_NE(back.findAttribute(STUNAttribute::USERNAME), nullptr);
  EXPECT_EQ(back.findAttribute(STUNAttribute::USERNAME)->getValue(), aString("alice:bob"));
  EXPECT_TRUE(back.checkMessageIntegrity(aString("secret")));
  EXPECT_TRUE(back.checkFingerprint());
}

// A Binding Request with USERNAME abc from 127.0.0.1:5000 to our RTP port is
// answered with the same id, USERNAME abc and the mapped address (as
// MAPPED-ADDRESS and as XOR-MAPPED-ADDRESS); tshark reads both; an
// unsupported request gets ERROR-CODE 600.
TEST(STUNTransport, AnswersBindingRequestsOnTheMediaPort) {
  SAL::SmartPtr<SIP::RtpRtcpTransport> t;
  SIP::RtpRtcpTransport::create(t, SAL::Host::IPv4, SIP::RtpRtcpTransport::TMode_DedicatedSQM |
                                                       SIP::RtpRtcpTransport::TMode_Stun, 0);
  ASSERT_TRUE(t->init(0));
  // The transport was initialised with port 0, so the port to send to has to be asked of it.
  const uint16_t rtpPort = t->getRtpLocalAddress().getPort();
  // 5000 is only preferred. udpSocket may replace it, which is why later checks and the capture
  // use peerPort and not the literal.
  uint16_t peerPort = 5000;
  const int fd = udpSocket(peerPort);
  ASSERT_GE(fd, 0);

  STUNMessage request;
  request.setMessageType(STUNMessage::BindingRequest);
  // The length is given explicitly because these are raw bytes, not text. The same id appears as
  // 0102030405060708090a0b0c in the tshark output below.
  request.setTransactionId(aString("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c", 12));
  STUNAttribute user(STUNAttribute::USERNAME, 0, false);
  user.appendText(aString("abc"));
  request.addAttribute(user);
  const std::string requestBytes = wire(request);
  sendTo(fd, rtpPort, requestBytes);
  const std::string responseBytes = receive(fd);
  ASSERT_FALSE(responseBytes.empty());
  STUNMessage response;
  ASSERT_TRUE(parse(response, responseBytes));
  EXPECT_EQ(response.getMessageType(), STUNMessage::BindingResponse);
  EXPECT_EQ(response.getTransactionId(), request.getTransactionId());
  ASSERT_NE(response.findAttribute(STUNAttribute::USERNAME), nullptr);
  EXPECT_EQ(response.findAttribute(STUNAttribute::USERNAME)->getValue(), aString("abc"));
  ASSERT_NE(response.findAttribute(STUNAttribute::MAPPED_ADDRESS), nullptr);
  // This reads the plain attribute itself, while getMappedAddress on the next line prefers the XOR
  // form. Together they check both encodings against the sender's real address.
  EXPECT_EQ(response.findAttribute(STUNAttribute::MAPPED_ADDRESS)->getIPv4Address(), SAL::Host("127.0.0.1", peerPort));
  EXPECT_EQ(response.getMappedAddress(), SAL::Host("127.0.0.1", peerPort));
  ASSERT_NE(response.findAttribute(STUNAttribute::XOR_MAPPED_ADDRESS), nullptr);

  STUNMessage sharedSecret;
  // A well-formed request of a method other than Binding. The answer is expected to keep the
  // method and carry the error bits: 0x0002 becomes 0x0112.
  sharedSecret.setMessageType(0x0002);
  sharedSecret.setTransactionId(aString("zyxwvutsrqpo"));
  sendTo(fd, rtpPort, wire(sharedSecret));
  const std::string errorBytes = receive(fd);
  STUNMessage error;
  ASSERT_TRUE(parse(error, errorBytes));
  EXPECT_EQ(error.getMessageType(), 0x0112);
  ASSERT_NE(error.findAttribute(STUNAttribute::ERROR_CODE), nullptr);
  // The value is 4 bytes of code followed by the reason phrase, so 27 leaves 23 bytes of text.
  // Changing the wording of that phrase breaks this check.
  EXPECT_EQ(error.findAttribute(STUNAttribute::ERROR_CODE)->getValue().getLength(), 27);
  close(fd);
  t->stop();

  const std::string tshark = mediatest::findProgram("tshark");
  // A missing tshark fails the test instead of skipping it.
  ASSERT_FALSE(tshark.empty()) << "tshark is missing: run scripts/install-deps";
  testsupport::TempDir dir("stun-tshark");
  mediatest::Datagram in{0x7F000001, peerPort, 0x7F000001, rtpPort, requestBytes};
  mediatest::Datagram out{0x7F000001, rtpPort, 0x7F000001, peerPort, responseBytes};
  const std::string pcap = dir.file("stun.pcap");
  ASSERT_TRUE(mediatest::writePcap(pcap, {in, out}));
  std::string fields;
  // The RTP port differs from run to run, so -d tells tshark to decode it as STUN. The fields come
  // out in the order of the -e options, one line per packet.
  ASSERT_EQ(testsupport::runProgram({tshark, "-n", "-r", pcap, "-d", "udp.port==" + std::to_string(rtpPort) + ",stun",
                                     "-T", "fields", "-E", "separator=|", "-e", "stun.type", "-e", "stun.id", "-e",
                                     "stun.att.username", "-e", "stun.att.ipv4", "-e", "stun.att.port"},
                                    &fields),
            0);
  // The request has no address attributes, so the last two fields are empty and the line ends in
  // two separators.
  EXPECT_NE(fields.find("0x0001|0102030405060708090a0b0c|abc||"), std::string::npos) << fields;
  // MAPPED-ADDRESS, then XOR-MAPPED-ADDRESS (tshark shows it unmasked).
  const std::string port = std::to_string(peerPort);
  EXPECT_NE(fields.find("0x0101|0102030405060708090a0b0c|abc|127.0.0.1,127.0.0.1|" + port + "," + port + "\n"),
            std::string::npos)
      << fields;
  std::string verbose;
  // The second run prints the full dissection, because a decoding error would not show in the
  // selected fields.
  ASSERT_EQ(testsupport::runProgram({tshark, "-n", "-r", pcap, "-d", "udp.port==" + std::to_string(rtpPort) + ",stun",
                                     "-V"},
                                    &verbose),
            0);
  EXPECT_EQ(verbose.find("Malformed"), std::string::npos) << verbose;
}

namespace {

// Milliseconds. It is a global because setClock is handed a plain function, which cannot capture a
// variable of the test.
int64_t g_clock = 0;
int64_t fakeClock() { return g_clock; }

}  // namespace

// The keep-alive sends a Binding Request with a 12-byte id and the joined user
// names; an answer clears it, and a credential unanswered for 30 s is dropped.
TEST(STUNClient, KeepAliveAndAbandon) {
  SAL::SmartPtr<SIP::RtpRtcpTransport> t;
  SIP::RtpRtcpTransport::create(t, SAL::Host::IPv4,
                                SIP::RtpRtcpTransport::TMode_DedicatedSQM | SIP::RtpRtcpTransport::TMode_Stun, 0);
  ASSERT_TRUE(t->init(0));
  uint16_t peerPort = 0;
  const int fd = udpSocket(peerPort);
  SAL::SmartPtr<SAL::TimerManager> tm;
  tm.attach(new SAL::TimerManager());
  SAL::SmartPtr<SIP::STUNClient> client;
  SIP::STUNClient::create(client, tm.get(), t.get(), false);
  client->setUsername(aString("mine"));
  client->addCredentials(SAL::Host("127.0.0.1", peerPort), aString("theirs"), aString("pw"));
  client->start();
  testsupport::LogCapture log("sip.stun.client");
  // Calling the timer handler directly runs one keep-alive round at once, without waiting for a
  // real timer to fire.
  client->onTimer(0, nullptr, aString("STUN"));
  const std::string sent = receive(fd);
  STUNMessage request;
  ASSERT_TRUE(parse(request, sent));
  EXPECT_EQ(request.getTransactionId().getLength(), 12);
  // The peer's name comes first and our own second: "theirs" + "mine".
  EXPECT_EQ(request.findAttribute(STUNAttribute::USERNAME)->getValue(), aString("theirsmine"));
  EXPECT_EQ(client->credentialCount(), 1);
  // The answer clears the outstanding request: the next round asks again.
  STUNMessage answer;
  answer.setMessageType(STUNMessage::BindingResponse);
  answer.setTransactionId(request.getTransactionId());
  // The success callback is called by hand, with the id of the request just read, because the
  // client matches an answer to its outstanding request; no answer datagram is sent.
  client->onBindingSucceeded(SAL::Host("127.0.0.1", peerPort), request.getTransactionId(), SAL::Host(), answer);
  // The clock is replaced while no request is outstanding, so the next one is timed wholly by the
  // fake clock, starting at 1000.
  client->setClock(&fakeClock);
  g_clock = 1000;
  client->onTimer(0, nullptr, aString("STUN"));
  STUNMessage second;
  ASSERT_TRUE(parse(second, receive(fd)));
  // Each request gets a fresh id; reusing the old one would make a late answer look current.
  EXPECT_NE(second.getTransactionId(), request.getTransactionId());
  // Unanswered for 30 s: still kept; a moment later: abandoned.
  g_clock = 31000;
  // The age is 31000 - 1000 = 30000 ms, exactly the limit, which is still allowed.
  client->onTimer(0, nullptr, aString("STUN"));
  EXPECT_EQ(client->credentialCount(), 1);
  // Now the age is 30001 ms, one past the limit, so the next round drops the credential.
  g_clock = 31001;
  client->onTimer(0, nullptr, aString("STUN"));
  EXPECT_EQ(client->credentialCount(), 0);
  EXPECT_TRUE(log.contains("Abandoning credentials for host 127.0.0.1:" + std::to_string(peerPort)));
  // The client goes first because it was created on top of the timer manager and the transport,
  // which are shut down after it.
  client->stop();
  tm->quit();
  close(fd);
  t->stop();
}

// coturn as the peer: it takes our FINGERPRINT (a request whose CRC is wrong
// is dropped), signs its answer with one that we check, and its
// XOR-MAPPED-ADDRESS reads back as our socket's address and port, for an
// IPv4 and an IPv6 socket alike (the IPv6 address is masked with the cookie
// and the transaction id).
TEST(STUNCoturn, FingerprintAndXorMappedAddressOfBothFamilies) {
  // The zeroed structure leaves the port at 0, so the kernel picks one, and getsockname overwrites
  // the caller's address with the real one. The caller closes the descriptor.
  auto bindTo = [](int family, sockaddr_storage& a, socklen_t& len) {
    const int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    std::memset(&a, 0, sizeof a);
    if (family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *v4;
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_loopback;
      len = sizeof *v6;
    }
    bind(fd, reinterpret_cast<sockaddr*>(&a), len);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return fd;
  };
  // Sends one request from a new socket and waits for one answer. It returns false when nothing
  // comes or the answer does not parse, and mapped is then left unchanged; local is set either
  // way.
  auto ask = [&](int family, int serverPort, const STUNMessage& request, aString& mapped, std::string& local,
                 STUNMessage& response) {
    sockaddr_storage a;
    socklen_t len = 0;
    const int fd = bindTo(family, a, len);
    char host[64];
    uint16_t port = 0;
    if (family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
      inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
      // The local port must be saved before the next line replaces it with the server's. Both ends
      // are on loopback, so the same structure then serves as the destination.
      port = ntohs(v4->sin_port);
      v4->sin_port = htons(uint16_t(serverPort));
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
      inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
      port = ntohs(v6->sin6_port);
      v6->sin6_port = htons(uint16_t(serverPort));
    }
    // The text has to match what Host::toString gives, so an IPv6 address goes in brackets, as in
    // [::1]:40000.
    local = family == AF_INET ? std::string(host) + ":" + std::to_string(port)
                              : "[" + std::string(host) + "]:" + std::to_string(port);
    const std::string bytes = wire(request);
    sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), len);
    // When silence is the expected result the whole wait is spent, once per family, so it is kept
    // shorter than the default.
    const std::string answer = receive(fd, 1500);
    close(fd);
    if (answer.empty() || !parse(response, answer)) return false;
    mapped = response.getMappedAddress().toString();
    return true;
  };

  testsupport::ExternalProgram coturn;
  // The first lambda builds the command line for a candidate port and the second probes whether
  // the server answers there. A result of 0 means that it did not start.
  const int stunPort = coturn.startWithPort(
      [&](int port) {
        return std::vector<std::string>{"turnserver", "-n", "--listening-ip=127.0.0.1", "--listening-ip=::1",
                                        "--listening-port=" + std::to_string(port), "--no-tls", "--no-dtls",
                                        "--log-file=stdout", "--no-cli"};
      },
      [&](int port) {
        uint16_t p = 0;
        const int fd = udpSocket(p);
        // The probe sends the bare request: only a server that really speaks STUN replies, so an
        // answer shows more than an open port would.
        sendTo(fd, uint16_t(port), kRequest);
        const bool ok = !receive(fd, 200).empty();
        close(fd);
        return ok;
      },
      testsupport::PORT_UDP);
  ASSERT_NE(stunPort, 0) << coturn.describe();

  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    STUNMessage request;
    request.setMessageType(STUNMessage::BindingRequest);
    request.setTransactionId(aString("\x8a\x17\xf0\x01\x22\x33\x44\x55\x66\x77\x99\xfe", 12));
    request.addFingerprint();
    STUNMessage response;
    aString mapped;
    std::string local;
    ASSERT_TRUE(ask(family, stunPort, request, mapped, local, response)) << coturn.describe();
    EXPECT_EQ(response.getMessageType(), STUNMessage::BindingResponse);
    EXPECT_EQ(response.getTransactionId(), request.getTransactionId());
    EXPECT_NE(response.findAttribute(STUNAttribute::FINGERPRINT), nullptr);
    EXPECT_TRUE(response.checkFingerprint());
    EXPECT_EQ(std::string(mapped.c_str()), local);

    // The same request with its CRC spoilt gets no answer.
    std::string spoilt = wire(request);
    // FINGERPRINT was added last, so the final byte of the message belongs to its CRC, and
    // flipping one bit there spoils nothing else.
    spoilt.back() = char(spoilt.back() ^ 0x01);
    STUNMessage bad;
    // Parsing does not judge the CRC; a message with a wrong one is still read, and
    // checkFingerprint is the separate step that refuses it.
    ASSERT_TRUE(parse(bad, spoilt));
    EXPECT_FALSE(bad.checkFingerprint());
    STUNMessage none;
    // ask serializes the parsed message again, so this relies on wire() keeping the spoilt CRC as
    // it was read and not computing a new one.
    EXPECT_FALSE(ask(family, stunPort, bad, mapped, local, none));
  }
  coturn.stop();
}

// coturn's STUN client asks our media port for its address, over IPv4 and
// IPv6: it reads XOR-MAPPED-ADDRESS only, so the standard-format answer must
// carry it (MAPPED-ADDRESS stays for the clients that read that).
TEST(STUNCoturn, ClientReadsOurAnswer) {
  for (SAL::Host::Type family : {SAL::Host::IPv4, SAL::Host::IPv6}) {
    const bool v4 = family == SAL::Host::IPv4;
    SCOPED_TRACE(v4 ? "IPv4" : "IPv6");
    SAL::SmartPtr<SIP::RtpRtcpTransport> t;
    SIP::RtpRtcpTransport::create(t, family, SIP::RtpRtcpTransport::TMode_DedicatedSQM | SIP::RtpRtcpTransport::TMode_Stun,
                                  0);
    ASSERT_TRUE(t->init(0));
    std::string out;
    // The timeout command ends the client after 10 seconds, so a missing answer gives a non-zero
    // exit code instead of a hanging test.
    const int rc = testsupport::runProgram({"timeout", "10", "turnutils_stunclient", "-p",
                                            std::to_string(t->getRtpLocalAddress().getPort()), v4 ? "127.0.0.1" : "::1"},
                                           &out);
    t->stop();
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out.find("Cannot read"), std::string::npos) << out;
    // The expected text stops before the port, because the client picks its own and the test does
    // not know it.
    EXPECT_NE(out.find(v4 ? "IPv4. UDP reflexive addr: 127.0.0.1:" : "IPv6. UDP reflexive addr: ::1:"), std::string::npos)
        << out;
  }
}

// Indications and responses are never answered (only requests are): a
// Binding Indication (an ICE peer's keep-alive) or a response of another
// method gets nothing back, and the answer that does come is the one to the
// request sent after them.
TEST(STUNTransport, IndicationsAndResponsesAreNotAnswered) {
  SAL::SmartPtr<SIP::RtpRtcpTransport> t;
  SIP::RtpRtcpTransport::create(t, SAL::Host::IPv4, SIP::RtpRtcpTransport::TMode_DedicatedSQM |
                                                       SIP::RtpRtcpTransport::TMode_Stun, 0);
  ASSERT_TRUE(t->init(0));
  const uint16_t rtpPort = t->getRtpLocalAddress().getPort();
  uint16_t peerPort = 0;
  const int fd = udpSocket(peerPort);
  ASSERT_GE(fd, 0);
  struct Case {
    uint16_t type;
    const char* what;
  };
  // Two bits of the type give the class: 0x0010 alone is an indication, 0x0100 alone a success
  // response, both an error response, and neither a request. So 0x0011 is Binding as an indication
  // and 0x0103 is Allocate as a success response.
  const Case cases[] = {
      {0x0011, "Binding Indication"},
      {0x0117, "Data Indication"},
      {0x0103, "Allocate success response"},
      {0x0113, "Allocate error response"},
      {0x0112, "Shared Secret error response"},
  };
  int n = 0;
  for (const Case& c : cases) {
    STUNMessage m;
    m.setMessageType(c.type);
    // "noanswer-" has 9 characters, so one digit and "xx" make the 12 an id needs; substr would
    // trim a two-digit counter back to 12.
    m.setTransactionId(aString(("noanswer-" + std::to_string(n++) + "xx").substr(0, 12).c_str(), 12));
    sendTo(fd, rtpPort, wire(m));
    STUNMessage request;
    request.setMessageType(STUNMessage::BindingRequest);
    request.setTransactionId(aString("request-id-1", 12));
    // The request acts as a marker. Both datagrams take the same loopback path in order, so a
    // wrongly sent answer to the first would be received first and fail the checks on type and id.
    // This avoids waiting out a timeout to prove silence.
    sendTo(fd, rtpPort, wire(request));
    STUNMessage answer;
    ASSERT_TRUE(parse(answer, receive(fd))) << c.what;
    EXPECT_EQ(answer.getMessageType(), STUNMessage::BindingResponse) << c.what;
    EXPECT_EQ(answer.getTransactionId(), aString("request-id-1", 12)) << c.what;
  }
  close(fd);
  t->stop();
}
