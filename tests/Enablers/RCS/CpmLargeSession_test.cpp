// Large-mode CPM messages between two endpoints of ours on loopback, the
// accept lists an offer must carry, and the final-response listener.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "Enablers/MSRP/MsrpChatTestSupport.h"
#include "Enablers/RCS/impl/cpm/CpmSessions.h"
#include "support/LogCapture.h"

using namespace SIP;
using SAL::aString;

namespace {

// Writes each callback as one line of text, such as "send 10240/25000", "sent 25000" or "received
// message/CPIM", which tests then pick out by prefix. "send " and "sent" differ in their fourth
// letter, so progress and completion do not mix.
class LargeEvents : public MSRPHandler {
 public:
  void onMSRPSendProgress(MSRPMediaSession*, const aString&, uint64_t sent, uint64_t total) override {
    add("send " + std::to_string(sent) + "/" + std::to_string(total));
  }
  void onMSRPSendComplete(MSRPMediaSession*, const aString&, const aString&, uint64_t size) override {
    add("sent " + std::to_string(size));
  }
  void onMSRPReceiveComplete(MSRPMediaSession*, const aString&, const aString& type, const aString&,
                             const aString&) override {
    add("received " + std::string(type.c_str()));
  }
  int count(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(m_mutex);
    int n = 0;
    // The comparison is true for events that begin with the prefix and adds 1 for each; an event
    // shorter than the prefix does not match.
    for (const std::string& e : m_events) n += e.compare(0, prefix.size(), prefix) == 0;
    return n;
  }
  std::vector<std::string> with(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> out;
    for (const std::string& e : m_events)
      if (e.compare(0, prefix.size(), prefix) == 0) out.push_back(e);
    return out;
  }

 private:
  // Takes the same non-recursive mutex as count() and with(), so none of the three may call
  // another while holding it.
  void add(const std::string& event) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.push_back(event);
  }
  std::mutex m_mutex;
  std::vector<std::string> m_events;
};

// Keeps the session id of each final response. The lock covers the callback alone; the test reads
// ids directly, after its own calls to the session have returned.
class Listener : public CpmFinalResponseListener {
 public:
  void onDialogFinalResponse(MSRPMediaSession*, const aString& sessionId, const MessagePtr&) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    ids.push_back(sessionId.c_str());
  }
  std::mutex m_mutex;
  std::vector<std::string> ids;
};

class CpmLarge : public msrptest::ChatFixture {
 protected:
  // Sessions quit first, then pending timers are dropped and the references released. All this
  // comes before the base fixture's own teardown, because the sessions were created on dialogs of
  // its ends.
  void TearDown() override {
    for (CpmLargeSessionPtr& session : m_sessions) session->quit();
    m_timers->clear();
    m_sessions.clear();
    msrptest::ChatFixture::TearDown();
  }
  // Creates a session on a new end. Tests pass a message for the sending side and an empty one for
  // the receiving side. The reference kept in m_sessions holds the session until TearDown, even
  // after a loop's local pointer is gone.
  CpmLargeSessionPtr make(const char* user, const std::string& message, const char* sessionId) {
    End& end = makeEnd(user);
    CpmLargeSessionPtr session;
    CpmLargeSession::create(session, end.dialog.get(), 1, aString(message.data(), int(message.size())),
                            aString(sessionId));
    m_sessions.push_back(session);
    return session;
  }
  // A raw peer's sendonly offer (with the file-selector, if any) taken and
  // started by the session; the peer's socket connected to it, the peer's
  // path and the session's last path URI (fd -1 on failure).
  struct RawPeer {
    int fd = -1;
    std::string path, to;
  };
  RawPeer offerFromRawPeer(CpmLargeSession* session, const char* selector) {
    RawPeer peer;
    uint16_t unused = 0;
    // Binding a port yields a real number for the peer's path. Nothing has to connect to it, since
    // the offer is "active" and the peer opens the connection itself.
    keep(testsupport::loopbackListen(unused));
    peer.path = "msrp://127.0.0.1:" + std::to_string(unused) + "/rawlarge;tcp";
    SDPMediaDescription offer = msrptest::mediaLine(peer.path, "127.0.0.1", unused, "active");
    offer.setDirection(SDP_DIRECTION_SENDONLY);
    offer.addAttribute("accept-types", "message/cpim");
    offer.addAttribute("accept-wrapped-types", "*");
    if (selector) offer.addAttribute("file-selector", selector);
    // A refused offer returns with fd still -1, which callers check before they write.
    if (session->handleOffer(offer) != MEDIA_OFFER_ADD_ACCEPTABLE) return peer;
    session->acceptPendingChange();
    // Media must have started before the local path and port are read, because the peer connects
    // to that port and addresses its frames to that path.
    session->startMedia();
    SAL::Array<MsrpUri> path = session->getTransport()->getLocalPath();
    // In an MSRP path the rightmost URI is the endpoint itself, so this is where the peer's frames
    // must go.
    peer.to = path[path.size() - 1].getUriText().c_str();
    peer.fd = keep(testsupport::loopbackConnect(session->getTransport()->getLocalPort()));
    return peer;
  }
  std::vector<CpmLargeSessionPtr> m_sessions;
};

TEST_F(CpmLarge, MessageArrivesWholeInChunks) {
  // Filled up to exactly 25000 bytes with letters chosen by position. A chunk of 10240 bytes is 22
  // more than a multiple of 26, so swapped or misplaced chunks would not compare equal.
  std::string message =
      "From: <sip:alice@example.com>\r\nTo: <sip:bob@example.com>\r\n\r\n"
      "Content-Type: text/plain;charset=utf-8\r\n\r\n";
  while (message.size() < 25000) message += char('a' + message.size() % 26);
  CpmLargeSessionPtr alice = make("alice", message, "s-1");
  const SDPMediaDescription& offer = alice->getLocalSDPOffer();
  EXPECT_TRUE(offer.isSendOnly());
  EXPECT_EQ("size:25000", msrptest::attribute(offer, "file-selector"));
  // Spelled in capitals here, while the raw offers below use message/cpim and are accepted too:
  // the type is matched without regard to case.
  EXPECT_EQ("message/CPIM", msrptest::attribute(offer, "accept-types"));
  EXPECT_EQ("*", msrptest::attribute(offer, "accept-wrapped-types"));
  // Port 9, the discard port, is what a side that connects rather than listens puts in its media
  // line.
  EXPECT_EQ(9, offer.getPort());
  EXPECT_EQ("CpmLargeSession", std::string(alice->getSessionClassName().c_str()));
  EXPECT_NE(std::string::npos, std::string(alice->getAcceptContact().c_str()).find("oma.cpm.largemsg"));

  CpmLargeSessionPtr bob = make("bob", std::string(), "");
  SAL::SmartPtr<LargeEvents> sent = SAL::adopt(new LargeEvents());
  SAL::SmartPtr<LargeEvents> received = SAL::adopt(new LargeEvents());
  // Handlers are set before the offer is exchanged, so no event of the transfer can be missed.
  alice->setMSRPHandler(sent.get());
  bob->setMSRPHandler(received.get());
  ASSERT_EQ(MEDIA_OFFER_ADD_ACCEPTABLE, bob->handleOffer(offer));
  EXPECT_TRUE(bob->getLocalSDPAnswer().isRecvOnly());
  bob->acceptPendingChange();
  ASSERT_TRUE(alice->handleAnswer(bob->getLocalSDPAnswer()));
  // The side that takes the connection starts before the side that opens it.
  bob->startMedia();
  alice->startMedia();
  // The receiver's and the sender's completion are waited for separately, as each comes through
  // its own handler.
  ASSERT_TRUE(testsupport::waitUntil([&] { return received->count("received") == 1; }, 20000));
  ASSERT_TRUE(testsupport::waitUntil([&] { return sent->count("sent") == 1; }, 20000));
  EXPECT_EQ("received message/CPIM", received->with("received")[0]);
  EXPECT_EQ(message, std::string(bob->getReceivedMessage().c_str(), size_t(bob->getReceivedMessage().getLength())));
  // Taken from the MIME header inside the CPIM body, without its charset parameter; the MSRP type
  // reported above is that of the wrapper.
  EXPECT_EQ("text/plain", std::string(bob->getContentType().c_str()));
  // 25000 bytes go out as 10240, 10240 and the remaining 4520, with one progress event for each
  // chunk.
  EXPECT_EQ((std::vector<std::string>{"send 10240/25000", "send 20480/25000", "send 25000/25000"}), sent->with("send "));
  EXPECT_EQ("sent 25000", sent->with("sent")[0]);
}

TEST_F(CpmLarge, OfferMustCarryCpimAndAnyWrappedType) {
  testsupport::LogCapture log("sip.media.msrp.large");
  // An extra type beside CPIM is enough for a refusal, and so is a wrapped type narrower than "*".
  // Both refusals log a warning of their own, so the capture shared by the cases cannot pass one
  // off as the other.
  struct Case {
    const char* types;
    const char* wrapped;
    int32_t result;
    const char* warning;
  } cases[] = {
      {"message/cpim", "*", MEDIA_OFFER_ADD_ACCEPTABLE, nullptr},
      {"message/cpim text/plain", "*", MEDIA_OFFER_ADD_NOT_ACCEPTABLE, "Invalid accept-types in offer"},
      {"message/cpim", "text/plain", MEDIA_OFFER_ADD_NOT_ACCEPTABLE, "Invalid accept-wrapped-types in offer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.types);
    CpmLargeSessionPtr bob = make("bob", std::string(), "");
    SDPMediaDescription offer = msrptest::mediaLine("msrp://127.0.0.1:9/peer;tcp", "127.0.0.1", 9, "active");
    offer.setDirection(SDP_DIRECTION_SENDONLY);
    offer.addAttribute("accept-types", c.types);
    offer.addAttribute("accept-wrapped-types", c.wrapped);
    EXPECT_EQ(c.result, bob->handleOffer(offer));
    if (c.warning) EXPECT_TRUE(log->contains(SAL::LOG_WARN, c.warning)) << c.warning;
  }
}

TEST_F(CpmLarge, FinalResponseToldOnce) {
  CpmLargeSessionPtr alice = make("alice", "hello", "s-7");
  SAL::SmartPtr<Listener> listener = SAL::adopt(new Listener());
  alice->setFinalResponseListener(listener.get());
  // A null message is enough here, as the listener is told the id given at creation. The second
  // call must add nothing.
  alice->onFinalResponse(MessagePtr(nullptr));
  alice->onFinalResponse(MessagePtr(nullptr));
  EXPECT_EQ((std::vector<std::string>{"s-7"}), listener->ids);
}

}  // namespace

namespace {

TEST_F(CpmLarge, ChunksBeyondTheDeclaredSizeAreRefused) {
  // The size comes from the file-selector or, without one, from the range's total. With size 5,
  // bytes 1-10 overrun it, and so do bytes 4-6, though these are just three bytes. With no
  // selector and a total of "*" there is no size to hold the chunk to, so it is refused as well.
  struct Case {
    const char* selector;  // nullptr: none
    const char* range;
    std::string body;
    const char* answer;
  } cases[] = {
      {"size:5", "1-10/10", "0123456789", "413"},
      {"size:5", "4-6/5", "abc", "413"},
      {nullptr, "1-3/*", "abc", "413"},
      {nullptr, "1-3/5", "abc", "200"},
      {"size:5", "1-3/5", "abc", "200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    CpmLargeSessionPtr bob = make("bob", std::string(), "");
    const RawPeer peer = offerFromRawPeer(bob.get(), c.selector);
    ASSERT_GE(peer.fd, 0);
    const int fd = peer.fd;
    const std::string& to = peer.to;
    const std::string& peerPath = peer.path;
    // The flag '+' says more chunks follow, so the answer is about this chunk alone and not about
    // an incomplete message.
    ASSERT_TRUE(msrptest::writeAll(
        fd, msrptest::frame("t1", to, peerPath,
                            std::string("Message-ID: m1\r\nByte-Range: ") + c.range +
                                "\r\nContent-Type: message/CPIM\r\n",
                            c.body, '+')));
    const std::string reply = msrptest::readUntil(fd, "-------t1$\r\n");
    EXPECT_NE(std::string::npos, reply.find(std::string("MSRP t1 ") + c.answer)) << reply;
  }
}

// A chunk that does not fit is refused only as its sender's Failure-Report
// asks: "no" wants no response at all, "partial" and "yes" the 413 (RFC 4975
// section 7.1.2). Either way the session hangs up its dialog, which logs
// after any response was written.
TEST_F(CpmLarge, RefusedChunkAnsweredAsFailureReportAsks) {
  struct Case {
    const char* failureReport;
    bool answered;
  } cases[] = {{"no", false}, {"partial", true}, {"yes", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failureReport);
    // A capture of its own for each case, so the line logged for an earlier refusal cannot end
    // this case's wait.
    testsupport::LogCapture log("sip.media.dialog");
    CpmLargeSessionPtr bob = make("bob", std::string(), "");
    const RawPeer peer = offerFromRawPeer(bob.get(), "size:5");
    ASSERT_GE(peer.fd, 0);
    ASSERT_TRUE(msrptest::writeAll(
        peer.fd, msrptest::frame("t1", peer.to, peer.path,
                                 std::string("Message-ID: m1\r\nByte-Range: 1-10/10\r\nFailure-Report: ") +
                                     c.failureReport + "\r\nContent-Type: message/CPIM\r\n",
                                 "0123456789", '+')));
    // Once this line is logged, any response has already been written. That is why 200
    // milliseconds of silence are enough below to show that "no" got none.
    ASSERT_TRUE(testsupport::waitUntil([&] { return log.contains("Wrong length of MSRP chunk received"); }, 10000)) << log.all();
    const std::string reply = msrptest::readUntil(peer.fd, "-------t1$\r\n", c.answered ? 10000 : 200);
    if (c.answered)
      EXPECT_NE(std::string::npos, reply.find("MSRP t1 413")) << reply;
    else
      EXPECT_EQ(std::string::npos, reply.find("MSRP t1 ")) << reply;
  }
}

}  // namespace

namespace {

// Raw chunks from a peer: a repeated byte counts once (four copies of the
// first byte never make a 4-byte message whole), the message is joined in
// byte order whatever order its chunks come in, and a far-off range a peer
// declares costs no memory of its size.
TEST_F(CpmLarge, RepeatedChunksCountOnceAndFarRangesCostNothing) {
  struct Chunk {
    const char* range;
    const char* body;
    char flag;
  };
  // In the first case four one-byte chunks add up to the total of 4 and the last is flagged '$',
  // yet just byte 1 is there, so a plain sum would wrongly call the message whole. The far range
  // starts at byte 1099511627776, which is 2 to the power 40; a buffer laid out by offset would
  // need a tebibyte for three bytes.
  struct Case {
    const char* what;
    std::vector<Chunk> chunks;
    const char* whole;  // nullptr: never whole
  } cases[] = {
      {"repeated first byte", {{"1-1/4", "a", '+'}, {"1-1/4", "a", '+'}, {"1-1/4", "a", '+'}, {"1-1/4", "a", '$'}},
       nullptr},
      {"repeat then the rest", {{"3-4/4", "cd", '+'}, {"1-2/4", "ab", '+'}, {"1-2/4", "ab", '+'}, {"1-4/4", "abcd", '$'}},
       "abcd"},
      {"far range", {{"1099511627776-1099511627778/1099511627778", "xyz", '+'}}, nullptr},
      // A relay may reorder chunks (RFC 4975 section 7.3.1): the last one
      // first, the message whole with the bytes that come after it.
      {"last chunk first", {{"3-4/4", "cd", '$'}, {"1-2/4", "ab", '+'}}, "abcd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CpmLargeSessionPtr bob = make("bob", std::string(), "");
    SAL::SmartPtr<LargeEvents> received = SAL::adopt(new LargeEvents());
    bob->setMSRPHandler(received.get());
    const RawPeer peer = offerFromRawPeer(bob.get(), nullptr);
    ASSERT_GE(peer.fd, 0);
    const int fd = peer.fd;
    const std::string& to = peer.to;
    const std::string& peerPath = peer.path;
    int n = 0;
    for (const Chunk& chunk : c.chunks) {
      // A new transaction id for each chunk ties the reply read below to that chunk. Waiting for
      // it before the next write keeps the chunks in the listed order.
      const std::string tid = "t" + std::to_string(++n);
      ASSERT_TRUE(msrptest::writeAll(
          fd, msrptest::frame(tid, to, peerPath,
                              std::string("Message-ID: m1\r\nByte-Range: ") + chunk.range +
                                  "\r\nContent-Type: message/CPIM\r\n",
                              chunk.body, chunk.flag)));
      const std::string reply = msrptest::readUntil(fd, "-------" + tid + "$\r\n");
      // Repeated and far-off chunks are answered 200 like any other; whether the message is whole
      // does not change the answer to a chunk.
      EXPECT_NE(std::string::npos, reply.find("MSRP " + tid + " 200")) << reply;
    }
    if (c.whole) {
      ASSERT_TRUE(testsupport::waitUntil([&] { return received->count("received") == 1; }, 10000));
      EXPECT_EQ(c.whole, std::string(bob->getReceivedMessage().c_str()));
    } else {
      // By now the last chunk has been answered, and the message must be neither reported nor
      // readable in part.
      EXPECT_EQ(0, received->count("received"));
      EXPECT_EQ(0, bob->getReceivedMessage().getLength());
    }
  }
}

}  // namespace

namespace {

// A success report asked for by the chunks goes once the message is whole,
// whatever order its chunks came in, and never for a message with bytes
// missing.
TEST_F(CpmLarge, SuccessReportOnlyForAWholeMessage) {
  struct Chunk {
    const char* range;
    const char* body;
    char flag;
  };
  struct Case {
    const char* what;
    std::vector<Chunk> chunks;
    // Whether a REPORT is due, and equally whether the handler hears of a received message; both
    // hang on the message being whole.
    bool report;
  } cases[] = {
      {"in order", {{"1-2/4", "ab", '+'}, {"3-4/4", "cd", '$'}}, true},
      {"last chunk first", {{"3-4/4", "cd", '$'}, {"1-2/4", "ab", '+'}}, true},
      {"first bytes missing", {{"3-4/4", "cd", '$'}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CpmLargeSessionPtr bob = make("bob", std::string(), "");
    SAL::SmartPtr<LargeEvents> received = SAL::adopt(new LargeEvents());
    bob->setMSRPHandler(received.get());
    const RawPeer peer = offerFromRawPeer(bob.get(), nullptr);
    ASSERT_GE(peer.fd, 0);
    // Everything read is kept, because a REPORT may arrive together with the reply to the last
    // chunk and be read along with it.
    std::string replies;
    int n = 0;
    for (const Chunk& chunk : c.chunks) {
      const std::string tid = "t" + std::to_string(++n);
      ASSERT_TRUE(msrptest::writeAll(
          peer.fd, msrptest::frame(tid, peer.to, peer.path,
                                   std::string("Message-ID: m1\r\nByte-Range: ") + chunk.range +
                                       "\r\nSuccess-Report: yes\r\nContent-Type: message/CPIM\r\n",
                                   chunk.body, chunk.flag)));
      replies += msrptest::readUntil(peer.fd, "-------" + tid + "$\r\n");
    }
    // The REPORT is read in two steps, its first line and then its end line. Where none is due
    // both reads run out after a second, and the text gathered so far is what gets checked.
    replies += msrptest::readUntil(peer.fd, " REPORT\r\n", 1000);
    replies += msrptest::readUntil(peer.fd, "$\r\n", 1000);
    // Tells whether a success status was seen at all, as 0 or 1; it does not count repeated
    // reports.
    const size_t reports = replies.find("Status: 000 200") == std::string::npos ? 0 : 1;
    EXPECT_EQ(c.report ? 1u : 0u, reports) << replies;
    EXPECT_EQ(c.report ? 1 : 0, received->count("received"));
  }
}

}  // namespace
