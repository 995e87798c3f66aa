// tshark dissects the requests, responses and ACKs the stack builds, as the
// transports put them on the wire, without a malformed packet or an expert
// warning, and reads back the branch, the tags and the Call-ID.
#include <cstdio>
#include <cstdlib>

#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "tests/SIP/Stack/StackFixture.h"

namespace stacktest {
namespace {

std::string hexDump(const std::vector<std::string>& packets) {
  std::string out;
  char line[32];
  for (const std::string& packet : packets) {
    for (size_t offset = 0; offset < packet.size(); offset += 16) {
      std::snprintf(line, sizeof line, "%06zx", offset);
      out += line;
      for (size_t i = offset; i < offset + 16 && i < packet.size(); ++i) {
        // The cast to unsigned char keeps bytes from 0x80 up at two digits; a signed char would be
        // sign-extended and print as ffffff80.
        std::snprintf(line, sizeof line, " %02x", unsigned(static_cast<unsigned char>(packet[i])));
        out += line;
      }
      out += "\n";
    }
    // The next packet's offset starts at 000000 again, which is what makes text2pcap begin a new
    // packet.
    out += "\n";
  }
  return out;
}

// Keeps empty pieces, so n separators always give n + 1 entries: "a||b" gives "a", "" and "b", and
// an empty text gives one empty entry. The column checks below rely on this.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    out.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return out;
}

class StackTshark : public StackFixture {};

TEST_F(StackTshark, BuiltMessagesDissectCleanly) {
  m_stack->setUserAgent("rcse/1.0");
  m_stack->setAccessNetworkInfo("3GPP-E-UTRAN-FDD; utran-cell-id-3gpp=2620100000001");
  m_identity->setInstanceId("urn:gsma:imei:49015420-323751-0");
  SipUri target("sip:bob@example.com");
  std::vector<MessagePtr> sent;
  // The order matters: INVITE is second, and m_received[1] is read as the INVITE further down.
  for (int method : {Method::REGISTER, Method::INVITE, Method::OPTIONS, Method::MESSAGE, Method::SUBSCRIBE}) {
    MessagePtr m = m_stack->createRequest(m_identity, method, 1, target, nullptr, nullptr, nullptr);
    if (method == Method::MESSAGE) {
      m->setHeader("Content-Type", "text/plain");
      m->SimpleMessage::setBody("hello", 5, true);
    }
    if (method == Method::SUBSCRIBE) m->setHeader("Event", "presence");
    ASSERT_TRUE(manager()->send(m, m_listener.get(), nullptr));
  }
  // A response and an ACK as well.
  MessagePtr incoming(
      "OPTIONS sip:alice@10.0.0.1:5060 SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK-in\r\n"
      "From: <sip:bob@example.com>;tag=b1\r\nTo: <sip:alice@example.com>\r\nCall-ID: in-1\r\nCSeq: 5 OPTIONS\r\n"
      "Contact: <sip:bob@10.0.0.2>\r\nContent-Length: 0\r\n\r\n",
      -1);
  incoming->setIdentity(m_identity);
  m_network->deliverAll();
  // The virtual clock is not advanced in this test, so no retransmission timer adds to the five
  // requests.
  ASSERT_EQ(m_received.size(), 5u);
  // The 486 repeats the Via, From and Call-ID of the INVITE as the peer received it, because the
  // branch in the Via is what matches a response to its client transaction.
  inject(std::string("SIP/2.0 486 Busy Here\r\n") + "Via: " +
             MessagePtr(m_received[1].bytes.c_str(), m_received[1].bytes.getLength())->getHeader("Via").c_str() +
             "\r\nFrom: " + MessagePtr(m_received[1].bytes.c_str(), m_received[1].bytes.getLength())->getFrom().c_str() +
             "\r\nTo: <sip:bob@example.com>;tag=busy\r\nCall-ID: " +
             MessagePtr(m_received[1].bytes.c_str(), m_received[1].bytes.getLength())->getCallID().c_str() +
             "\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n",
         m_proxyAddress);
  MessagePtr answer = m_stack->createResponse(incoming, 200, nullptr);
  ASSERT_TRUE(answer);
  manager()->send(answer, nullptr, nullptr);  // no server transaction: not sent
  MessagePtr busy(std::string(m_network->getLog().back().bytes.c_str()).c_str(), -1);
  busy->setIdentity(m_identity);
  MessagePtr ack = m_stack->createAck(busy);
  ASSERT_TRUE(ack);
  ASSERT_TRUE(manager()->send(ack, nullptr, nullptr));
  m_network->deliverAll();

  std::vector<std::string> packets;
  for (const auto& p : m_received) packets.push_back(std::string(p.bytes.c_str(), size_t(p.bytes.getLength())));
  aString answerText;
  // The 200 never reaches the peer, so its text is taken from the message itself and becomes the
  // last packet.
  answer->toString(answerText);
  packets.push_back(answerText.c_str());

  testsupport::TempDir dir("stack-tshark");
  ASSERT_TRUE(dir.ok());
  {
    FILE* f = std::fopen(dir.file("in.txt").c_str(), "w");
    ASSERT_NE(f, nullptr);
    const std::string dump = hexDump(packets);
    std::fwrite(dump.data(), 1, dump.size(), f);
    // Closing flushes the buffered dump, which text2pcap must find complete.
    std::fclose(f);
  }
  std::string ignored;
  // The dummy UDP headers carry port 5060 on both sides, so tshark picks its SIP dissector.
  ASSERT_EQ(testsupport::runProgram({"text2pcap", "-q", "-u", "5060,5060", dir.file("in.txt"), dir.file("out.pcap")},
                                    &ignored),
            0);
  std::string fields;
  // Prints one line per packet with the columns in the order of the -e options, read below as f[0]
  // to f[7]. A field the packet lacks leaves its column empty.
  ASSERT_EQ(testsupport::runProgram({"tshark", "-n", "-r", dir.file("out.pcap"), "-T", "fields", "-E", "separator=|",
                                     "-e", "sip.Method", "-e", "sip.Status-Code", "-e", "sip.Via.branch", "-e",
                                     "sip.from.tag", "-e", "sip.to.tag", "-e", "sip.Call-ID", "-e", "_ws.malformed",
                                     "-e", "_ws.expert.severity"},
                                    &fields),
            0);
  // The final newline leaves an empty last entry. Dropping it cannot lose a packet, whose line
  // holds at least the seven separators.
  std::vector<std::string> lines = split(fields, '\n');
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  ASSERT_EQ(lines.size(), packets.size()) << fields;
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(packets[i]);
    const std::vector<std::string> f = split(lines[i], '|');
    ASSERT_EQ(f.size(), 8u) << lines[i];
    const bool response = !f[1].empty();
    // The 200 carries the Via of the incoming request, so its branch is not one the stack made.
    if (!response || f[1] != "200") {
      EXPECT_EQ(f[2].rfind("z9hG4bK", 0), 0u) << lines[i];
    }
    if (!response) {
      EXPECT_FALSE(f[3].empty()) << "From tag";
    }
    // The incoming To has no tag, so one found here was added while the response was built.
    if (response) {
      EXPECT_FALSE(f[4].empty()) << "To tag";
    }
    EXPECT_FALSE(f[5].empty());
    EXPECT_EQ(f[6], "") << "malformed";
    // Several expert entries in one packet are joined by commas, and none gives a single empty
    // piece. Wireshark's warning level is 6291456, so a note (4194304) passes and a warning or
    // error fails.
    for (const std::string& severity : split(f[7], ',')) {
      if (severity.empty()) continue;
      EXPECT_LT(std::strtoul(severity.c_str(), nullptr, 10), 6291456ul) << "expert " << severity;
    }
  }
  std::string verbose;
  ASSERT_EQ(testsupport::runProgram({"tshark", "-n", "-V", "-r", dir.file("out.pcap")}, &verbose), 0);
  EXPECT_EQ(verbose.find("Malformed"), std::string::npos) << verbose;
}

}  // namespace
}  // namespace stacktest
