// An outside check of the SIP text the message model writes: the messages
// are wrapped into a capture file with text2pcap and dissected by tshark,
// which must find no malformed packet and must read the request line, the
// Call-ID and the CSeq back as written. Both tools run as child processes
// (no shell) on files in a private temporary folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "SIP/Types/SipMessage.h"
#include "support/TempDir.h"
#include "support/Tshark.h"

using SIP::Message;
using SIP::MessagePtr;
using SIP::Method;

namespace {

using testsupport::splitText;

// The length is passed along with the pointer, so a zero byte inside the text would not cut the
// copy short.
std::string str(const aString& s) { return std::string(s.c_str(), size_t(s.getLength())); }

// What the model itself reports for one message, kept to compare with the columns tshark prints
// for the same packet. Just one of the two start lines is filled; the other stays empty, and
// tshark must leave that column empty too.
struct Expected {
  std::string requestLine;  // empty for a response
  std::string statusLine;
  std::string callId;
  std::string cseq;
};

// googletest builds a new fixture object for each test, so each test writes its capture into a
// temporary folder of its own.
class TsharkCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test writes to a folder
    // that was not made.
    ASSERT_TRUE(m_tmp.ok());
    m_dir = m_tmp.path();
  }
  testsupport::TempDir m_tmp{"sipmsg-tshark"};
  std::string m_dir;
};

// A request put together through the setters alone, with no body, so its Content-Length is set by
// hand to 0. The Contact carries a feature tag whose quoted value has to come through the writer
// unchanged.
MessagePtr registerRequest() {
  MessagePtr m = MessagePtr::createRequest(Method::REGISTER, SIP::SipUri("sip:ims.example.com"));
  m->addVia(aString("SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bKreg1;rport"));
  m->setMaxForwards(aString("70"));
  m->setHeader("From", "<sip:+15551230000@ims.example.com>;tag=reg-tag");
  m->setHeader("To", "<sip:+15551230000@ims.example.com>");
  m->setCallID(aString("reg-call-1@192.0.2.10"));
  m->setCSeq(aString("1 REGISTER"));
  m->setContact(aString("<sip:+15551230000@192.0.2.10:5060>;+g.3gpp.icsi-ref=\"urn%3Aurn-7%3A3gpp-service.ims.icsi.mmtel\""));
  m->setExpires(aString("600000"));
  m->addSupported(aString("path"));
  m->addSupported(aString("gruu"));
  m->setAuthorization(aString("Digest username=\"u@ims.example.com\", realm=\"ims.example.com\", nonce=\"\", "
                              "uri=\"sip:ims.example.com\", response=\"\""));
  m->setUserAgent(aString("rcse/1.0"));
  m->setHeader("Content-Length", "0");
  return m;
}

// The one message here with a body. No Content-Length is set by hand, so tshark judges the text as
// the model writes it for a message with SDP.
MessagePtr inviteWithSdp() {
  MessagePtr m = MessagePtr::createRequest(Method::INVITE, SIP::SipUri("sip:bob@biloxi.example.com"));
  m->addVia(aString("SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bKinv1"));
  m->setMaxForwards(aString("70"));
  // The comma sits inside a quoted display name, so it must not be taken for a separator between
  // two entries.
  m->setHeader("From", "\"Alice, A.\" <sip:alice@atlanta.example.com>;tag=1928301774");
  m->setHeader("To", "<sip:bob@biloxi.example.com>");
  m->setCallID(aString("a84b4c76e66710@pc33.atlanta.example.com"));
  m->setCSeq(aString("314159 INVITE"));
  m->setContact(aString("<sip:alice@192.0.2.10:5060>"));
  // The first method goes in through the setter and the next two through addHeader, which mixes
  // both ways of filling one header.
  m->setAllow(aString("INVITE"));
  m->addHeader("Allow", "ACK");
  m->addHeader("Allow", "BYE");
  m->setContentTypeSdp();
  // SDP lines end in CRLF, the last one included. Payload types 0 and 8 have fixed meanings in
  // RTP/AVP, but 97 lies in the dynamic range and means nothing without its rtpmap line.
  const char sdp[] =
      "v=0\r\n"
      "o=alice 2890844526 2890844526 IN IP4 192.0.2.10\r\n"
      "s=-\r\n"
      "c=IN IP4 192.0.2.10\r\n"
      "t=0 0\r\n"
      "m=audio 49170 RTP/AVP 0 8 97\r\n"
      "a=rtpmap:0 PCMU/8000\r\n"
      "a=rtpmap:8 PCMA/8000\r\n"
      "a=rtpmap:97 AMR/8000\r\n";
  m->setBody(aString(sdp));
  return m;
}

// A response with repeated headers, whose order matters to SIP routing. The second Via holds an
// IPv6 address: the colons inside the brackets belong to the address, and just the one after them
// starts the port.
MessagePtr okWithManyHeaders() {
  MessagePtr m = MessagePtr::createResponse(200);
  m->addVia(aString("SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bKinv1;received=192.0.2.99;rport=5070"));
  m->addVia(aString("SIP/2.0/UDP [2001:db8::1]:5060;branch=z9hG4bKprx"));
  m->setHeader("From", "<sip:alice@atlanta.example.com>;tag=1928301774");
  m->setHeader("To", "<sip:bob@biloxi.example.com>;tag=a6c85cf");
  m->setCallID(aString("a84b4c76e66710@pc33.atlanta.example.com"));
  m->setCSeq(aString("314159 INVITE"));
  m->setContact(aString("<sip:bob@192.0.2.4>"));
  // Adds four entries, proxy0 to proxy3, in that order.
  for (int i = 0; i < 4; ++i) m->addHeader("Record-Route", aString::formatted("<sip:proxy%d.example.com;lr>", i));
  m->addSupported(aString("timer"));
  m->addSupported(aString("100rel"));
  m->setRequire(aString("timer"));
  m->setSessionExpires(aString("1800;refresher=uac"));
  m->setHeader("P-Asserted-Identity", "<sip:bob@biloxi.example.com>");
  m->setHeader("Server", "rcse/1.0");
  m->setHeader("Content-Length", "0");
  return m;
}

// This message comes from the parser and not from the setters, so the test covers reading followed
// by writing. The short names v, f, t, i and l stand for Via, From, To, Call-ID and
// Content-Length; CSeq has no short form.
MessagePtr compactBye() {
  const std::string text =
      "BYE sip:bob@192.0.2.4 SIP/2.0\r\n"
      "v: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bKbye1\r\n"
      "f: <sip:alice@atlanta.example.com>;tag=1928301774\r\n"
      "t: <sip:bob@biloxi.example.com>;tag=a6c85cf\r\n"
      "i: bye-call@host\r\n"
      "CSeq: 231 BYE\r\n"
      "l: 0\r\n"
      "\r\n";
  return MessagePtr(text.data(), int(text.size()));
}

}  // namespace

// The vectors messages, packets and expected share one index, and the capture keeps that order, so
// line i of tshark's output belongs to message i.
TEST_F(TsharkCheck, WrittenMessagesDissectCleanly) {
  std::vector<MessagePtr> messages = {registerRequest(), inviteWithSdp(), okWithManyHeaders(), compactBye()};
  std::vector<std::string> packets;
  std::vector<Expected> expected;
  for (const MessagePtr& m : messages) {
    // A null pointer would be dereferenced just below, so the test has to stop here.
    ASSERT_FALSE(m.isNull());
    aString text;
    m.toString(text);
    packets.push_back(str(text));
    Expected e;
    if (m->isRequest())
      e.requestLine = str(m->getStartLine());
    else
      e.statusLine = str(m->getStartLine());
    e.callId = str(m->getCallID());
    e.cseq = str(m->getCSeq());
    expected.push_back(e);
  }
  std::string error;
  ASSERT_TRUE(testsupport::writeUdpCapture(m_dir + "/out.pcap", packets, {}, &error)) << error;

  // Starts at a value other than 0, so a status that was never set cannot pass for success.
  int status = -1;
  // The order of the field names fixes the column numbers used below: f[0] is the request line and
  // f[5] the severities. A field that occurs several times in a packet is joined with commas.
  const std::vector<std::string> lines =
      testsupport::tsharkFieldLines(m_dir + "/out.pcap",
                                    {"sip.Request-Line", "sip.Status-Line", "sip.Call-ID", "sip.CSeq", "_ws.malformed",
                                     "_ws.expert.severity"},
                                    "", {}, ",", &status);
  ASSERT_EQ(status, 0) << "tshark must be installed: scripts/install-deps";
  std::string fields;
  for (const std::string& line : lines) fields += line + "\n";
  // Has to be fatal, since the loop indexes expected and packets by line number.
  ASSERT_EQ(lines.size(), expected.size()) << fields;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::vector<std::string> f = splitText(lines[i], '|');
    // Guards the accesses up to f[5]; a '|' inside a value would also show up here as an extra
    // column.
    ASSERT_EQ(f.size(), 6u) << lines[i];
    EXPECT_EQ(f[0], expected[i].requestLine) << i;
    EXPECT_EQ(f[1], expected[i].statusLine) << i;
    EXPECT_EQ(f[2], expected[i].callId) << i;
    EXPECT_EQ(f[3], expected[i].cseq) << i;
    EXPECT_EQ(f[4], "") << "malformed packet " << i << ": " << packets[i];
    // Expert severities: chat (2097152) and note are fine; warning and error are not.
    for (const std::string& severity : splitText(f[5], ',')) {
      if (severity.empty()) continue;
      // The limit is the warning level itself, and the comparison is strict: a chat item at
      // 2097152 passes, while 6291456 and anything above it fails.
      EXPECT_LT(std::strtoul(severity.c_str(), nullptr, 10), 6291456ul) << "expert " << severity << " in " << i;
    }
  }

  // The full dissection has no malformed or exception text anywhere.
  const std::string verbose = testsupport::tsharkVerbose(m_dir + "/out.pcap", {}, &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(verbose.find("Malformed"), std::string::npos) << verbose;
  // These two searches prove that the dissection really holds SIP and SDP. Without them, empty
  // output would satisfy the search for "Malformed" above.
  EXPECT_NE(verbose.find("Session Initiation Protocol"), std::string::npos);
  EXPECT_NE(verbose.find("Session Description Protocol"), std::string::npos);  // the INVITE's body
}

// A received list whose URIs in angle brackets hold commas (RFC 3261 section
// 20.10) is written back with the same entries: tshark reads the Contact URIs
// of what we write as it reads those of the original.
TEST_F(TsharkCheck, ListsWithCommasInsideAngleBracketsAreWrittenBackWhole) {
  // The Contact line has four commas, but only the one after the first closing bracket separates
  // entries. Splitting at each comma would give five pieces instead of two.
  const std::string received =
      "OPTIONS sip:carol@chicago.example.com SIP/2.0\r\n"
      "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bKcomma1\r\n"
      "Max-Forwards: 70\r\n"
      "Contact: <sip:a,1@192.0.2.10>, \"x,y\" <sip:c@192.0.2.11?Subject=p,q>;q=0.5\r\n"
      "From: <sip:alice@atlanta.example.com>;tag=1928301774\r\n"
      "To: <sip:carol@chicago.example.com>\r\n"
      "Call-ID: comma-call@192.0.2.10\r\n"
      "CSeq: 1 OPTIONS\r\n"
      "Content-Length: 0\r\n\r\n";
  MessagePtr m(received.data(), int(received.size()));
  ASSERT_FALSE(m.isNull());
  aString written;
  m.toString(written);
  std::string error;
  // Packet 0 is the text as received and packet 1 the text written back, so lines[0] and lines[1]
  // below can be compared directly.
  ASSERT_TRUE(testsupport::writeUdpCapture(m_dir + "/lists.pcap", {received, str(written)}, {}, &error)) << error;
  int status = -1;
  const std::vector<std::string> lines = testsupport::tsharkFieldLines(
      m_dir + "/lists.pcap", {"sip.contact.uri", "_ws.malformed"}, "", {}, ",", &status);
  ASSERT_EQ(status, 0) << "tshark must be installed: scripts/install-deps";
  ASSERT_EQ(lines.size(), 2u);
  const std::vector<std::string> original = splitText(lines[0], '|');
  const std::vector<std::string> ours = splitText(lines[1], '|');
  ASSERT_EQ(original.size(), 2u) << lines[0];
  ASSERT_EQ(ours.size(), 2u) << lines[1];
  // Pins tshark's own reading to a known text first. Otherwise two equally wrong or empty readings
  // would pass the comparison that follows. The middle comma joins the two URIs; display name and
  // q value are not part of the field.
  EXPECT_EQ(original[0], "sip:a,1@192.0.2.10,sip:c@192.0.2.11?Subject=p,q");
  EXPECT_EQ(ours[0], original[0]) << str(written);
  EXPECT_EQ(ours[1], "") << str(written);
}
