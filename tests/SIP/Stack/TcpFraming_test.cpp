// Stream framing of the SIP TCP transport: messages cut out of the byte
// stream by Content-Length, white space between them, and what closes it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SAL/OS/SocketQueue.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/SIPTransportTCP.h"
#include "SIP/Stack/SigComp/SigCompManager.h"

namespace {

using namespace SIP;

// Keeps the messages the transport hands up, in the order they came. The tests look at the list
// right after feed(), so they count on dispatch happening inside onData() and not on another
// thread.
class Collector : public SIPTransportHandler {
 public:
  bool onMessage(MessagePtr& message, SIPTransport*) override {
    messages.push_back(message);
    return true;
  }
  std::vector<MessagePtr> messages;
};

// The Call-ID also ends the Via branch, so two messages with different ids differ in both. The
// length is taken with strlen(), so a body must not hold a zero byte: "hello body" gives
// Content-Length: 10, no body gives 0.
std::string options(const char* callId, const char* body = "") {
  return std::string("OPTIONS sip:a@10.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP 10.0.0.2:5060;branch=z9hG4bK-") + callId +
         "\r\nFrom: <sip:b@x>;tag=1\r\nTo: <sip:a@x>\r\nCall-ID: " + callId + "\r\nCSeq: 1 OPTIONS\r\nContent-Length: " +
         std::to_string(std::strlen(body)) + "\r\n\r\n" + body;
}

class TcpFraming : public ::testing::Test {
 protected:
  void SetUp() override {
    SAL::ConfigurationStore::clear();
    // The queue comes first because the transport and the client connection are both built on its
    // raw pointer.
    m_queue = SAL::SocketQueuePoll::create();
    m_transport.attach(new SIPTransportTCP(m_queue.get(), nullptr, nullptr, 0, nullptr));
    m_collector.attach(new Collector);
    m_transport->addHandler(m_collector.get());
    // The result of new is not lost: the constructor is given the address of m_client, and that
    // pointer is what feed() and TearDown() use. The remote address matches the Via of options().
    new SAL::TCPClient(&m_client, m_queue.get(), nullptr, nullptr, SAL::Host("10.0.0.2", 5060), false, nullptr, 0, 0);
  }
  // Undoes SetUp() from the outside in: the connection and the transport go before the queue they
  // were built on is stopped. The last clear() keeps a setting such as Sip.SigComp from reaching
  // the next test.
  void TearDown() override {
    m_client->close();
    m_client.clear();
    m_transport->shutdown();
    m_transport.clear();
    m_queue->Stop();
    m_queue->waitStopped(5000);
    SAL::ConfigurationStore::clear();
  }
  // Feeds bytes as one read; the transport keeps what it cannot frame yet.
  void feed(const std::string& bytes) {
    // The buffer lives across calls, so onData() sees the rest of earlier reads followed by the
    // new bytes, and takes out what it has used.
    m_buffer.append(bytes.data(), int(bytes.size()));
    m_transport->onData(m_client.get(), nullptr, m_buffer);
  }
  SAL::SmartPtr<SAL::SocketQueuePoll> m_queue;
  SAL::SmartPtr<SIPTransportTCP> m_transport;
  SAL::SmartPtr<Collector> m_collector;
  SAL::SmartPtr<SAL::TCPClient> m_client;
  // What is left here after feed() is the part still waiting for more bytes, so a length of 0
  // means that all input was used up.
  aString m_buffer;
};

TEST_F(TcpFraming, TwoMessagesOfOneReadAreBothDispatched) {
  feed(options("c1") + options("c2"));
  ASSERT_EQ(m_collector->messages.size(), 2u);
  EXPECT_EQ(std::string(m_collector->messages[1]->getCallID().c_str()), "c2");
  EXPECT_EQ(m_buffer.getLength(), 0);
  // The source is the connection's remote address, with the transport's kind.
  EXPECT_EQ(m_collector->messages[0]->getSourceAddress().getTransport(), 1);
}

TEST_F(TcpFraming, MessageSplitOverThreeReadsIsDispatchedOnce) {
  const std::string text = options("c3", "hello body");
  // The cuts fall at bytes 20 and 120. The first is inside the address of the request line, the
  // second right behind the To line, so after two reads neither Call-ID nor Content-Length has
  // arrived and nothing may be dispatched.
  feed(text.substr(0, 20));
  feed(text.substr(20, 100));
  EXPECT_TRUE(m_collector->messages.empty());
  feed(text.substr(120));
  ASSERT_EQ(m_collector->messages.size(), 1u);
  EXPECT_EQ(std::string(m_collector->messages[0]->getWireBody().c_str()), "hello body");
}

TEST_F(TcpFraming, KeepAlivesBetweenMessagesAreSkipped) {
  // The blank lines behind the message have no message after them and must still be taken out, or
  // four bytes would stay in the buffer.
  feed("\r\n\r\n" + options("c4") + "\r\n\r\n");
  ASSERT_EQ(m_collector->messages.size(), 1u);
  EXPECT_EQ(m_buffer.getLength(), 0);
}

TEST_F(TcpFraming, MessageWithoutContentLengthEndsWithItsHeaderBlock) {
  // Never a stall: the message is framed without body and keeps showing that
  // it came without a length (the stack answers such a request 400).
  const std::string text =
      "OPTIONS sip:a@10.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP 10.0.0.2;branch=z9hG4bK-5\r\nFrom: <sip:b@x>;tag=1\r\n"
      "To: <sip:a@x>\r\nCall-ID: c5\r\nCSeq: 1 OPTIONS\r\n\r\n";
  // The second request follows in the same read. Were the first one to take the rest of the stream
  // as its body, c6 would vanish into it and only one message would be counted.
  feed(text + options("c6"));
  ASSERT_EQ(m_collector->messages.size(), 2u);
  EXPECT_FALSE(m_collector->messages[0]->hasHeader("Content-Length"));
  EXPECT_TRUE(m_collector->messages[1]->hasHeader("Content-Length"));
  EXPECT_EQ(m_buffer.getLength(), 0);
}

TEST_F(TcpFraming, UnframeableStreamsAreDropped) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // In the first case l is the short form of Content-Length, so the lengths 0 and 3 disagree on
  // whether abc is a body or the start of the next message. The second case gives its size because
  // the string ends in a zero byte, which a plain C string would lose.
  const Case cases[] = {
      {"two lengths", "OPTIONS sip:a@x SIP/2.0\r\nCall-ID: c7\r\nContent-Length: 0\r\nl: 3\r\n\r\nabc"},
      {"reserved SigComp quote", std::string("\xf8\x01\xff\x90\x00", 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_buffer.empty();
    feed(c.bytes);
    EXPECT_TRUE(m_collector->messages.empty());
    EXPECT_EQ(m_buffer.getLength(), 0);
  }
}

TEST_F(TcpFraming, WhiteSpaceAndSplitKeepAlivesBeforeAMessage) {
  feed(" \t\n");
  feed("\r");  // waits for its LF
  // The lone CR stays as the one byte left. The next read starts with the LF that completes it,
  // and the request behind it is then framed from its first letter.
  EXPECT_EQ(m_buffer.getLength(), 1);
  feed("\n" + options("c8"));
  ASSERT_EQ(m_collector->messages.size(), 1u);
  EXPECT_EQ(m_buffer.getLength(), 0);
}

TEST_F(TcpFraming, SigCompOnTheStreamWhileOffClosesOnlyWhenComplete) {
  feed(std::string("\xf8\x01\x02", 3));  // incomplete: waits
  // All three bytes are kept although SetUp() left Sip.SigComp unset: the stream is judged only
  // once the delimiter has come with the next read.
  EXPECT_EQ(m_buffer.getLength(), 3);
  feed(std::string("\x03\xff\xff", 3));  // the end delimiter: closed
  EXPECT_TRUE(m_collector->messages.empty());
}

TEST_F(TcpFraming, SigCompMessagesBesidePlainOnesAreDecompressed) {
  SAL::ConfigurationStore::setInt("Sip.SigComp", 1);
  SAL::SmartPtr<SigCompManagerImpl> sender, receiver;
  sender.attach(new SigCompManagerImpl);
  receiver.attach(new SigCompManagerImpl);
  // Both ends open a compartment under the same id, and z1 is compressed and fed before z2, so the
  // receiver meets the messages in the order the sender made them.
  sender->createCompartment("c-1");
  receiver->createCompartment("c-1");
  // The fixture's transport was built without a SigComp manager, so it is replaced by one that is
  // given the receiver. The new one needs the collector added again.
  m_transport->shutdown();
  m_transport.attach(new SIPTransportTCP(m_queue.get(), nullptr, receiver.get(), 0, nullptr));
  m_transport->addHandler(m_collector.get());
  std::vector<uint8_t> first, second;
  sender->compressMessage(*MessagePtr(options("z1").c_str(), int(options("z1").size())), "c-1", first, true);
  sender->compressMessage(*MessagePtr(options("z2").c_str(), int(options("z2").size())), "c-1", second, true);
  // Had the sender fallen back to plain text, the rest of the test would pass without anything
  // being decompressed.
  ASSERT_EQ(first[0], 0xF8);
  const std::string a(first.begin(), first.end()), b(second.begin(), second.end());
  // A compressed message split in two reads, then one with a plain message
  // and a second compressed one behind it.
  feed(a.substr(0, 100));
  EXPECT_TRUE(m_collector->messages.empty());
  // The compressed message must be longer than 100 bytes: substr(100) throws on a shorter one. The
  // three messages end at different kinds of boundary within this one read, and their order must
  // be kept.
  feed(a.substr(100) + options("p1") + b);
  ASSERT_EQ(m_collector->messages.size(), 3u);
  EXPECT_EQ(std::string(m_collector->messages[0]->getCallID().c_str()), "z1");
  EXPECT_EQ(std::string(m_collector->messages[1]->getCallID().c_str()), "p1");
  EXPECT_EQ(std::string(m_collector->messages[2]->getCallID().c_str()), "z2");
  EXPECT_EQ(m_buffer.getLength(), 0);
  // One that does not decompress is dropped and the stream goes on.
  feed(std::string("\xf8\x00\x01\x02\xff\xff", 6) + options("p2"));
  // Three messages from before and p2 make four, so the broken one was neither handed up nor
  // allowed to swallow the request behind it.
  ASSERT_EQ(m_collector->messages.size(), 4u);
  EXPECT_EQ(std::string(m_collector->messages[3]->getCallID().c_str()), "p2");
}

TEST_F(TcpFraming, DisconnectOfAnUnknownEndpointOnlyLogs) {
  m_transport->disconnect(SipUri("sip:10.9.9.9:5060"));
  // The fixture's own m_client is not counted, since it was made directly and not by the
  // transport.
  EXPECT_EQ(m_transport->getConnectionCount(), 0);
}

}  // namespace
