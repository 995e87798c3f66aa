// The text of the answers the stack sends as UAS: for a table of requests in
// the forms peers write them (compact names, several Vias, comma-joined and
// blank-padded Via values, folded lines, To with and without tag, display
// names, quoted strings), the datagram that goes back is compared byte for
// byte with the text it must be, first and when the request comes again.
#include <string>
#include <utility>
#include <vector>

#include "SIP/Stack/Transaction.h"
#include "tests/SIP/Stack/StackFixture.h"

namespace stacktest {
namespace {

// Fixes the exact wire form of the stack's answers to requests written in many styles. Each row of
// kCases holds a request, the settings of the answer and the whole datagram expected back. The
// test copies the settings into one registered FixedAnswer and injects the request; the handler
// builds the answer from it, adds any extra headers and sends it, and the datagrams are then read
// from m_received. Since header order, name spelling and blanks all count, a change in how
// messages are written can break many rows at once.
class AnswerText : public StackFixture {};

// Answers every request with the status and To tag it is given.
class FixedAnswer : public TransactionHandler {
 public:
  explicit FixedAnswer(SIPStack* stack) : m_stack(stack) {}
  // Reads status, toTag and added when a request arrives, so the test has to set them before it
  // injects. Without a response it gives false; otherwise it passes on what send reports.
  bool onTransactionStart(MessagePtr& request, SAL::SmartPtr<Transaction>&) override {
    MessagePtr response = m_stack->createResponse(request, status, toTag);
    if (!response) return false;
    // These come after createResponse has taken over the request's headers, yet the expected text
    // has them before Content-Length, and Allow ahead of Supported although Supported is added
    // first. Their place comes from how the message is written, not from the order of adding.
    for (const auto& header : added) response->addHeader(header.first, header.second);
    return m_stack->getTransactionManager()->send(response, nullptr, nullptr);
  }
  int status = 200;
  // Borrowed, not copied: it points at the literals in kCases, which live as long as the program.
  const char* toTag = nullptr;
  std::vector<std::pair<const char*, const char*>> added;  // headers the answer gets before it is sent

 private:
  SIPStack* m_stack;
};

// The last member has a default, so rows without extra headers can leave it out.
struct Case {
  const char* name;
  int status;
  const char* toTag;
  // Each row needs a Via branch of its own, because the branch identifies the transaction: a
  // reused one would make the request look like a retransmission from an earlier row.
  const char* request;
  // The order is fixed: Vias, Max-Forwards, To, From, Call-ID, CSeq, other headers, and
  // Content-Length last. Max-Forwards is 70 even where the request has none. The body and its
  // Content-Type are not copied, so the length is 0. In the 403 row P-Charging-Vector is copied
  // and Record-Route is not. Compact names stay compact ("v", "l"), but long names in lower case
  // come back in their usual form: "call-id" as "Call-ID".
  const char* answer;
  // Headers added to the answer before it is sent (list headers that the
  // sending joins into one line).
  std::vector<std::pair<const char*, const char*>> added = {};
};

// Joined Vias come back one to a line, without the blanks around them. Only commas outside quotes
// split. In row a9, x="p,\"q,r" stays whole, as the escaped quote does not end the string; in
// z="\\" the backslash itself is escaped, so the next quote does end it and the comma after that
// splits. Two Via lines thus give four. In row a4 the folded line break and its blank shrink to
// one blank, giving " ;tag=b4".
const Case kCases[] = {
    {"plain MESSAGE", 200, "t1",
     "MESSAGE sip:alice@10.0.0.1:5060 SIP/2.0\r\n"
     "Via: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK-a1\r\n"
     "From: <sip:bob@example.com>;tag=b1\r\n"
     "To: <sip:alice@example.com>\r\n"
     "Call-ID: a1@10.0.0.2\r\n"
     "CSeq: 1 MESSAGE\r\n"
     "Max-Forwards: 70\r\n"
     "Content-Type: text/plain\r\n"
     "Content-Length: 5\r\n\r\nhello",
     "SIP/2.0 200 OK\r\n"
     "Via: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK-a1\r\n"
     "Max-Forwards: 70\r\n"
     "To: <sip:alice@example.com>;tag=t1\r\n"
     "From: <sip:bob@example.com>;tag=b1\r\n"
     "Call-ID: a1@10.0.0.2\r\n"
     "CSeq: 1 MESSAGE\r\n"
     "Content-Length: 0\r\n"
     "\r\n"},
    {"compact names", 200, "t2",
     "MESSAGE sip:alice@10.0.0.1:5060 SIP/2.0\r\n"
     "v: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK-a2\r\n"
     "f: \"Bob B\" <sip:bob@example.com>;tag=b2\r\n"
     "t: sip:alice@example.com\r\n"
     "i: a2@10.0.0.2\r\n"
     "CSeq: 2 MESSAGE\r\n"
     "c: text/plain\r\n"
     "l: 2\r\n\r\nhi",
     "SIP/2.0 200 OK\r\n"
     "v: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK-a2\r\n"
     "Max-Forwards: 70\r\n"
     "t: <sip:alice@example.com>;tag=t2\r\n"
     "f: \"Bob B\" <sip:bob@example.com>;tag=b2\r\n"
     "i: a2@10.0.0.2\r\n"
     "CSeq: 2 MESSAGE\r\n"
     "l: 0\r\n"
     "\r\n"},
    {"several Vias, joined and padded", 200, "t3",
     "OPTIONS sip:alice@10.0.0.1:5060 SIP/2.0\r\n"
     "Via: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK-a3;received=10.0.0.2 , SIP/2.0/TCP 10.0.0.7:5070;branch=z9hG4bK-p1\r\n"
     "Via:   SIP/2.0/UDP 10.0.0.8;branch=z9hG4bK-p2  \r\n"
     "Via: SIP/2.0/UDP [2001:db8::1]:5062;branch=z9hG4bK-p3;rport\r\n"
     "From: Bob <sip:bob@example.com>;tag=b3\r\n"
     "To: \"Alice, A.\" <sip:alice@example.com;transport=udp>\r\n"
     "Call-ID: a3@10.0.0.2\r\n"
     "CSeq: 3 OPTIONS\r\n"
     "Max-Forwards: 70\r\n"
     "Content-Length: 0\r\n\r\n",
     "SIP/2.0 200 OK\r\n"
     "Via: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK-a3;received=10.0.0.2\r\n"
     "Via: SIP/2.0/TCP 10.0.0.7:5070;branch=z9hG4bK-p1\r\n"
     "Via: SIP/2.0/UDP 10.0.0.8;branch=z9hG4bK-p2\r\n"
     "Via: SIP/2.0/UDP [2001:db8::1]:5062;branch=z9hG4bK-p3;rport\r\n"
     "Max-Forwards: 70\r\n"
     "To: \"Alice, A.\" <sip:alice@example.com;transport=udp>;tag=t3\r\n"
     "From: Bob <sip:bob@example.com>;tag=b3\r\n"
     "Call-ID: a3@10.0.0.2\r\n"
     "CSeq: 3 OPTIONS\r\n"
     "Content-Length: 0\r\n"
     "\r\n"},
    {"To with tag, folded From", 200, nullptr,
     "MESSAGE sip:alice@10.0.0.1:5060 SIP/2.0\r\n"
     "Via: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK-a4\r\n"
     "From: <sip:bob@example.com>\r\n ;tag=b4\r\n"
     "To: <sip:alice@example.com>;tag=existing-4\r\n"
     "Call-ID: a4@10.0.0.2\r\n"
     "CSeq: 4 MESSAGE\r\n"
     "Content-Length: 0\r\n\r\n",
     "SIP/2.0 200 OK\r\n"
     "Via: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK-a4\r\n"
     "Max-Forwards: 70\r\n"
     "To: <sip:alice@example.com>;tag=existing-4\r\n"
     "From: <sip:bob@example.com> ;tag=b4\r\n"
     "Call-ID: a4@10.0.0.2\r\n"
     "CSeq: 4 MESSAGE\r\n"
     "Content-Length: 0\r\n"
     "\r\n"},
    {"error answer keeps the To", 486, nullptr,
     "MESSAGE sip:alice@10.0.0.1:5060 SIP/2.0\r\n"
     "Via: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK-a5\r\n"
     "From: \"B \\\"quoted\\\" b\" <sip:bob@example.com>;tag=b5\r\n"
     "To:<sip:alice@example.com>\r\n"
     "Call-ID:a5@10.0.0.2\r\n"
     "CSeq:5 MESSAGE\r\n"
     "Content-Length: 0\r\n\r\n",
     "SIP/2.0 486 Busy Here\r\n"
     "Via: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK-a5\r\n"
     "Max-Forwards: 70\r\n"
     "To: <sip:alice@example.com>\r\n"
     "From: \"B \\\"quoted\\\" b\" <sip:bob@example.com>;tag=b5\r\n"
     "Call-ID: a5@10.0.0.2\r\n"
     "CSeq: 5 MESSAGE\r\n"
     "Content-Length: 0\r\n"
     "\r\n"},
    {"error answer with our tag; a quoted comma in a Via parameter does not split it", 403, "t6",
     "OPTIONS sip:alice@10.0.0.1:5060 SIP/2.0\r\n"
     "Via: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK-a6;x=\"a,b\"\r\n"
     "From: sip:bob@example.com;tag=b6\r\n"
     "To: Alice <sip:alice@example.com>\r\n"
     "Call-ID: a6@10.0.0.2\r\n"
     "CSeq: 6 OPTIONS\r\n"
     "Record-Route: <sip:10.0.0.2;lr>\r\n"
     "P-Charging-Vector: icid-value=1234\r\n"
     "Content-Length: 0\r\n\r\n",
     "SIP/2.0 403 Forbidden\r\n"
     "Via: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK-a6;x=\"a,b\"\r\n"
     "Max-Forwards: 70\r\n"
     "To: Alice <sip:alice@example.com>;tag=t6\r\n"
     "From: sip:bob@example.com;tag=b6\r\n"
     "Call-ID: a6@10.0.0.2\r\n"
     "CSeq: 6 OPTIONS\r\n"
     "P-Charging-Vector: icid-value=1234\r\n"
     "Content-Length: 0\r\n"
     "\r\n"},
    {"multi-line Vias in lower case", 200, "t7",
     "MESSAGE sip:alice@10.0.0.1:5060 SIP/2.0\r\n"
     "via: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK-a7\r\n"
     "VIA: SIP/2.0/UDP 10.0.0.9:5080;branch=z9hG4bK-p7;received=10.0.0.10;rport=5081\r\n"
     "from: <sip:bob@example.com>;tag=b7\r\n"
     "to: <sip:alice@example.com>\r\n"
     "call-id: a7@10.0.0.2\r\n"
     "cseq: 7 MESSAGE\r\n"
     "content-length: 0\r\n\r\n",
     "SIP/2.0 200 OK\r\n"
     "Via: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK-a7\r\n"
     "Via: SIP/2.0/UDP 10.0.0.9:5080;branch=z9hG4bK-p7;received=10.0.0.10;rport=5081\r\n"
     "Max-Forwards: 70\r\n"
     "To: <sip:alice@example.com>;tag=t7\r\n"
     "From: <sip:bob@example.com>;tag=b7\r\n"
     "Call-ID: a7@10.0.0.2\r\n"
     "CSeq: 7 MESSAGE\r\n"
     "Content-Length: 0\r\n"
     "\r\n"},
    {"list headers of the answer joined when it is sent", 200, "t8",
     "MESSAGE sip:alice@10.0.0.1:5060 SIP/2.0\r\n"
     "Via: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK-a8\r\n"
     "From: <sip:bob@example.com>;tag=b8\r\n"
     "To: <sip:alice@example.com>\r\n"
     "Call-ID: a8@10.0.0.2\r\n"
     "CSeq: 8 MESSAGE\r\n"
     "Content-Length: 0\r\n\r\n",
     "SIP/2.0 200 OK\r\n"
     "Via: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK-a8\r\n"
     "Max-Forwards: 70\r\n"
     "To: <sip:alice@example.com>;tag=t8\r\n"
     "From: <sip:bob@example.com>;tag=b8\r\n"
     "Call-ID: a8@10.0.0.2\r\n"
     "CSeq: 8 MESSAGE\r\n"
     "Allow: MESSAGE, OPTIONS\r\n"
     "Supported: timer, path\r\n"
     "Content-Length: 0\r\n"
     "\r\n",
     {{"Supported", "timer"}, {"Allow", "MESSAGE"}, {"Supported", "path"}, {"Allow", "OPTIONS"}}},
    {"padded Vias with quoted commas and escaped quotes, split only at the commas between them", 200, "t9",
     "MESSAGE sip:alice@10.0.0.1:5060 SIP/2.0\r\n"
     "Via: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK-a9;x=\"p,\\\"q,r\" , SIP/2.0/TCP 10.0.0.7;y=\"s,t\"\r\n"
     "Via:  SIP/2.0/UDP 10.0.0.8;branch=z9hG4bK-p9;z=\"\\\\\",SIP/2.0/UDP 10.0.0.9;branch=z9hG4bK-q9 \r\n"
     "From: <sip:bob@example.com>;tag=b9\r\n"
     "To: <sip:alice@example.com>\r\n"
     "Call-ID: a9@10.0.0.2\r\n"
     "CSeq: 9 MESSAGE\r\n"
     "Content-Length: 0\r\n\r\n",
     "SIP/2.0 200 OK\r\n"
     "Via: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK-a9;x=\"p,\\\"q,r\"\r\n"
     "Via: SIP/2.0/TCP 10.0.0.7;y=\"s,t\"\r\n"
     "Via: SIP/2.0/UDP 10.0.0.8;branch=z9hG4bK-p9;z=\"\\\\\"\r\n"
     "Via: SIP/2.0/UDP 10.0.0.9;branch=z9hG4bK-q9\r\n"
     "Max-Forwards: 70\r\n"
     "To: <sip:alice@example.com>;tag=t9\r\n"
     "From: <sip:bob@example.com>;tag=b9\r\n"
     "Call-ID: a9@10.0.0.2\r\n"
     "CSeq: 9 MESSAGE\r\n"
     "Content-Length: 0\r\n"
     "\r\n"},
};

TEST_F(AnswerText, AnswersKeepTheirText) {
  SAL::SmartPtr<FixedAnswer> handler;
  handler.attach(new FixedAnswer(m_stack.get()));
  manager()->addTransactionHandler(handler.get(), false);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    m_received.clear();
    handler->status = c.status;
    handler->toTag = c.toTag;
    handler->added = c.added;
    inject(c.request, m_proxyAddress);
    // A retransmitted request is answered again with the same text.
    inject(c.request, m_proxyAddress);
    // One answer to the request and one to its repetition. A missing or extra datagram stops the
    // test here, before any text is compared.
    ASSERT_EQ(m_received.size(), 2u);
    // The explicit length takes in the whole datagram, so bytes after a zero or beyond the
    // expected end also make the check fail.
    for (const auto& packet : m_received)
      EXPECT_EQ(std::string(packet.bytes.c_str(), size_t(packet.bytes.getLength())), c.answer);
  }
  // The handler is unregistered while the local pointer still holds it.
  manager()->removeTransactionHandler(handler.get());
}

}  // namespace
}  // namespace stacktest
