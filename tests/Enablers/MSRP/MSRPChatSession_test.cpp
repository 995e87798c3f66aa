// The MSRP chat session: its offer and answer lines, the connection role,
// two of our endpoints chatting (plain, CPIM, reports), a raw peer's chunks,
// bounds, reports and failure responses, teardown and the graveyard.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>

#include "Enablers/Client/impl/CapabilityManagers.h"
#include "MsrpChatTestSupport.h"
#include "support/LogCapture.h"
#include "support/RacingThread.h"

namespace {

using namespace SIP;
using SAL::aString;
using msrptest::attribute;
using msrptest::frame;
using msrptest::readUntil;
using msrptest::writeAll;

// Adds nothing to the fixture and just gives the suite its name. Most events come from the
// socket-queue thread, so the tests wait for an event first and then count or compare. connectRaw
// leaves the test holding the peer's end of the connection as a plain descriptor, with frames
// written and read by hand.
class MsrpChat : public msrptest::ChatFixture {};

// Each case builds one session and reads its offer without connecting it. A one-to-one session
// lists is-composing among its direct types, while a group session takes CPIM alone there and
// moves is-composing to the wrapped types. With the Blackbird setting at "0" the group's wrapped
// list loses message/imdn+xml.
TEST_F(MsrpChat, OfferLinesOfOneToOneAndGroupSessions) {
  struct Case {
    bool group;
    int blackbird;
    const char* acceptTypes;
    const char* wrapped;
  } cases[] = {
      {false, 1, "message/cpim application/im-iscomposing+xml",
       "text/plain message/imdn+xml application/vnd.gsma.rcspushlocation+xml"},
      {true, 1, "message/cpim",
       "text/plain application/im-iscomposing+xml message/imdn+xml application/vnd.gsma.rcspushlocation+xml"},
      {true, 0, "message/cpim", "text/plain application/im-iscomposing+xml application/vnd.gsma.rcspushlocation+xml"},
  };
  for (const Case& c : cases) {
    // Written for both values, so a case does not inherit the previous one's setting, and before
    // makeEnd, so the session sees it from its construction on.
    SAL::ConfigurationStore::setString("RCS.GroupChat.Blackbird", c.blackbird ? "1" : "0");
    End& end = makeEnd("alice", c.group);
    const SDPMediaDescription& offer = end->getLocalSDPOffer();
    EXPECT_EQ("message", std::string(offer.getMediaType().c_str()));
    EXPECT_EQ("TCP/MSRP", std::string(offer.getTransport().c_str()));
    // The offer says "active", yet it still needs a real port: port 0 in an SDP media line means
    // the line is refused or removed.
    EXPECT_NE(0, offer.getPort());
    EXPECT_EQ("active", attribute(offer, "setup"));
    EXPECT_TRUE(offer.isSendRecv());
    EXPECT_EQ(c.acceptTypes, attribute(offer, "accept-types"));
    EXPECT_EQ(c.wrapped, attribute(offer, "accept-wrapped-types"));
    // regex_match has to cover the whole attribute, so this also proves that the path is a single
    // URI. Its port must be the one the transport really holds, and its session part sixteen
    // lower-case hex digits.
    EXPECT_TRUE(std::regex_match(attribute(offer, "path"),
                                 std::regex("msrp://127\\.0\\.0\\.1:" + std::to_string(end->getTransport()->getLocalPort()) +
                                            "/[0-9a-f]{16};tcp")))
        << attribute(offer, "path");
    EXPECT_EQ("MSRPChatSession", std::string(end->getSessionClassName().c_str()));
  }
}

// The peer's setup decides first and the settings only where it leaves a choice. "actpass" gives
// active, or passive with PreferActive "0"; "passive" gives active even with PreferActive "0";
// "active" gives passive with or without AllowPassive; no setup at all gives active. The direction
// is mirrored, so a sendonly offer is answered recvonly.
TEST_F(MsrpChat, AnswerRoleDirectionAndTypes) {
  struct Case {
    const char* setup;  // nullptr: none
    const char* preferActive;
    const char* allowPassive;
    const char* direction;
    const char* answerSetup;
    const char* answerDirection;
  } cases[] = {
      {"actpass", nullptr, nullptr, "sendrecv", "active", "sendrecv"},
      {"actpass", "0", nullptr, "sendrecv", "passive", "sendrecv"},
      {"passive", "0", nullptr, "sendonly", "active", "recvonly"},
      {"active", nullptr, nullptr, "recvonly", "passive", "sendonly"},
      {"active", nullptr, "1", "sendrecv", "passive", "sendrecv"},
      {nullptr, nullptr, nullptr, "sendrecv", "active", "sendrecv"},
  };
  for (const Case& c : cases) {
    // The settings are written only where a case names them, so without this the "0" of the second
    // and third cases would still hold in the later ones that expect the default.
    SAL::ConfigurationStore::clear();
    if (c.preferActive) SAL::ConfigurationStore::setString("MSRP.PreferActive", c.preferActive);
    if (c.allowPassive) SAL::ConfigurationStore::setString("MSRP.AllowPassive", c.allowPassive);
    // A new session per case, so that the offer is judged as an added line and not as a change to
    // one already agreed.
    End& end = makeEnd("bob");
    SDPMediaDescription offer = msrptest::mediaLine("msrp://10.0.0.9:7777/abc;tcp", "10.0.0.9", 7777, c.setup);
    offer.setDirection(SDPMediaDescription::directionFromString(c.direction));
    // The odd spacing and capitals are deliberate: the types must come out trimmed and in lower
    // case, as "message/cpim text/plain", or the CPIM check below would miss "Message/CPIM".
    offer.addAttribute("accept-types", " Message/CPIM  text/plain ");
    ASSERT_EQ(MEDIA_OFFER_ADD_ACCEPTABLE, end->handleOffer(offer)) << c.setup;
    const SDPMediaDescription& answer = end->getLocalSDPAnswer();
    EXPECT_EQ(c.answerSetup, attribute(answer, "setup")) << (c.setup ? c.setup : "none");
    EXPECT_EQ(c.answerDirection, std::string(SDPMediaDescription::directionToString(answer.getDirection())));
    // The answer states our own types and not the overlap with the offer: is-composing is listed
    // although the peer did not name it, and the peer's text/plain is absent.
    EXPECT_EQ("message/cpim application/im-iscomposing+xml", attribute(answer, "accept-types"));
    EXPECT_NE(std::string::npos, attribute(answer, "path").find(";tcp"));
    // Without accept-wrapped-types the wrapped types are the accept types.
    EXPECT_EQ("message/cpim text/plain", std::string(MSRPMediaSession::joinTypes(end->getRemoteAcceptWrappedTypes()).c_str()));
    EXPECT_TRUE(end->remoteAcceptsCpim());
    // The wrapped types fall back to the two accept types, and is-composing is in neither, so the
    // answer is no.
    EXPECT_FALSE(end->remoteAcceptsWrappedIsComposing());
  }
}

// The order of the offers matters. The refused ones come first, while the session has no agreed
// line; then one is taken and made active; the last two are judged against that active line.
TEST_F(MsrpChat, OffersNotTaken) {
  End& end = makeEnd("bob");
  SDPMediaDescription good = msrptest::mediaLine("msrp://10.0.0.9:7777/abc;tcp", "10.0.0.9", 7777, "actpass");
  good.setDirection(SDP_DIRECTION_SENDRECV);
  SDPMediaDescription noPath = msrptest::mediaLine("", "10.0.0.9", 7777, "actpass");
  noPath.setDirection(SDP_DIRECTION_SENDRECV);
  // One usable MSRP URI does not save the path: the http URI after it makes the whole offer
  // unacceptable.
  SDPMediaDescription badPath = msrptest::mediaLine("msrp://a/b;tcp http://x/y", "10.0.0.9", 7777, "actpass");
  badPath.setDirection(SDP_DIRECTION_SENDRECV);
  SDPMediaDescription inactive = good;
  inactive.setDirection(SDP_DIRECTION_INACTIVE);
  SDPMediaDescription closed = good;
  closed.setPort(0);
  EXPECT_EQ(MEDIA_OFFER_ADD_NOT_ACCEPTABLE, end->handleOffer(noPath));
  EXPECT_EQ(MEDIA_OFFER_ADD_NOT_ACCEPTABLE, end->handleOffer(badPath));
  EXPECT_EQ(MEDIA_OFFER_ADD_NOT_ACCEPTABLE, end->handleOffer(inactive));
  // Port 0 with no active line has nothing to remove, so it is refused with the update code and
  // not the add code. The same description gives MEDIA_OFFER_REMOVE at the end of the test, once a
  // line is active.
  EXPECT_EQ(MEDIA_OFFER_UPDATE_NOT_ACCEPTABLE, end->handleOffer(closed));

  // Wrapped "*" accepts is-composing; msrp-acm is mirrored.
  SDPMediaDescription star = good;
  star.addAttribute("accept-types", "message/cpim");
  star.addAttribute("accept-wrapped-types", "*");
  star.addAttribute("msrp-acm");
  ASSERT_EQ(MEDIA_OFFER_ADD_ACCEPTABLE, end->handleOffer(star));
  EXPECT_TRUE(end->remoteAcceptsWrappedIsComposing());
  EXPECT_EQ("", attribute(end->getLocalSDPAnswer(), "msrp-acm"));
  // Turns the accepted offer into the active line. The re-offer and the removal below rely on it,
  // since both are judged as changes to an agreed line.
  end->acceptPendingChange();
  // Copied into a string, because the reference from getLocalSDPAnswer would show any rewriting by
  // the next handleOffer on both sides of the comparison.
  const std::string firstPath = attribute(end->getLocalSDPAnswer(), "path");

  // A re-offer of the active line keeps the answer, even with a new path.
  SDPMediaDescription again = msrptest::mediaLine("msrp://10.0.0.9:7777/zzz;tcp", "10.0.0.9", 7777, "actpass");
  again.setDirection(SDP_DIRECTION_SENDRECV);
  EXPECT_EQ(MEDIA_OFFER_NO_CHANGE, end->handleOffer(again));
  EXPECT_EQ(firstPath, attribute(end->getLocalSDPAnswer(), "path"));
  // Port 0 on the active line removes it.
  EXPECT_EQ(MEDIA_OFFER_REMOVE, end->handleOffer(closed));
}

// The type follows from the offerer's direction: sendrecv is a chat, sendonly a large message, and
// recvonly or inactive gives an empty name. The last case has the same sendonly direction as the
// second, so the file-selector attribute alone turns it into a file session.
TEST_F(MsrpChat, OfferSessionTypes) {
  SDPMediaDescription line = msrptest::mediaLine("msrp://10.0.0.9:7777/abc;tcp", "10.0.0.9", 7777, "actpass");
  struct Case {
    int direction;
    bool file;
    const char* type;
  } cases[] = {
      {SDP_DIRECTION_SENDRECV, false, "MSRPChatSession"}, {SDP_DIRECTION_SENDONLY, false, "MSRPLargeSession"},
      {SDP_DIRECTION_RECVONLY, false, ""},                {SDP_DIRECTION_INACTIVE, false, ""},
      {SDP_DIRECTION_SENDONLY, true, "MSRPFileSession"},
  };
  for (const Case& c : cases) {
    // A copy per case, so that a file-selector added for one case does not stay on the line for
    // another.
    SDPMediaDescription media = line;
    media.setDirection(c.direction);
    if (c.file) media.addAttribute("file-selector", "name:\"a.jpg\" size:10");
    EXPECT_EQ(c.type, std::string(MSRPMediaSession::getOfferSessionType(media, nullptr).c_str()));
  }
  // A null message is allowed in both checks and counts as neither kind of invitation.
  EXPECT_FALSE(MSRPMediaSession::isDeferredInvite(nullptr));
  EXPECT_FALSE(MSRPMediaSession::isStandfwInvite(nullptr));
}

// The tags depend on the method: an INVITE carries the IARI references beside the sip-im tag, a
// REFER the sip-im tag alone. The second half checks how tags from several sources are joined into
// one header value.
TEST_F(MsrpChat, FeatureTagsCombined) {
  End& end = makeEnd("alice");
  EXPECT_EQ(";+g.oma.sip-im;+g.3gpp.iari-ref=\"urn%3Aurn-7%3A3gpp-application.ims.iari.rcse.im,"
            "urn%3Aurn-7%3A3gpp-application.ims.iari.rcs.geopush\"",
            std::string(end->getFeatureTags(false, Method::INVITE, 0).c_str()));
  EXPECT_EQ(";+g.oma.sip-im", std::string(end->getFeatureTags(false, Method::REFER, 0).c_str()));
  SAL::Array<aString> tags;
  tags.add(aString("+g.3gpp.icsi-ref=\"a\""));
  tags.add(aString("+g.3gpp.iari-ref=\"b\""));
  tags.add(aString("video"));
  // Has the same name as the first tag but does not stand next to it, so merging must look past
  // the tags between them. "a" and "c" then share one quoted list, "a,c".
  tags.add(aString("+g.3gpp.icsi-ref=\"c\""));
  EXPECT_EQ("video;+g.3gpp.iari-ref=\"b\";+g.3gpp.icsi-ref=\"a,c\"",
            std::string(RCS::OptionsManagerImpl::combineFeatureTags(tags).c_str()));
  // With this setting at "1" the tags are joined in the order given and nothing is merged, so
  // icsi-ref appears twice.
  SAL::ConfigurationStore::setString("Options.Compatability", "1");
  EXPECT_EQ("+g.3gpp.icsi-ref=\"a\";+g.3gpp.iari-ref=\"b\";video;+g.3gpp.icsi-ref=\"c\"",
            std::string(RCS::OptionsManagerImpl::combineFeatureTags(tags).c_str()));
}

// Both sides are real sessions here, so the identifiers that sendMessage returns can be followed
// from the sender, over the connection, to the receiver's event and back to the sender's success.
TEST_F(MsrpChat, TwoEndpointsChat) {
  End& alice = makeEnd("alice");
  End& bob = makeEnd("bob");
  connect(alice, bob);
  ASSERT_TRUE(alice.events->waitFor("connected")) << alice.events->all();
  ASSERT_TRUE(bob.events->waitFor("connected")) << bob.events->all();
  EXPECT_TRUE(alice->isActiveConnect());
  EXPECT_FALSE(bob->isActiveConnect());

  SimpleMessage plain;
  plain.setHeader("Content-Type", "text/plain");
  plain.setBody(aString("abc"), false);
  const aString id = alice->sendMessage(plain, false, false);
  ASSERT_EQ(24, id.getLength());
  ASSERT_TRUE(bob.events->waitFor("message")) << bob.events->all();
  // The identifier given to the sender is the Message-ID on the wire: bob's event carries it, and
  // alice's success event names the same one.
  EXPECT_EQ("message " + std::string(id.c_str()) + " text/plain abc", bob.events->with("message")[0]);
  ASSERT_TRUE(alice.events->waitFor("success " + std::string(id.c_str())));

  // With anonymising off the CPIM From carries bob's display name and address.
  // CpimTowardsPeersAndAnonymity covers the value "1", where a one-to-one From is the anonymous
  // address.
  SAL::ConfigurationStore::setString("MSRP.Chat.AnonymizeCPIM", "0");
  bob->setDisplayName("Bob B");
  // The second argument asks for the CPIM wrapping and the third for delivery reports, which is
  // why alice sees a "cpim" event and bob two successes for one message.
  const aString cpimId = bob->sendMessage(plain, true, true);
  ASSERT_TRUE(alice.events->waitFor("cpim")) << alice.events->all();
  const std::string cpim = alice.events->with("cpim")[0];
  // Comparing with position 0 anchors the text at the start of the event, but leaves the To
  // address open.
  EXPECT_EQ(0u, cpim.find("cpim " + std::string(cpimId.c_str()) + " from=\"Bob B\" <sip:bob@example.com> to="))
      << cpim;
  EXPECT_NE(std::string::npos, cpim.find(" text/plain abc")) << cpim;
  // Asked for reports: the 200 and the REPORT both count as success.
  EXPECT_TRUE(bob.events->waitFor("success " + std::string(cpimId.c_str()), 2)) << bob.events->all();
  // Read after the waits above: before the 200 has been handled the SEND still counts as pending.
  EXPECT_EQ(0, bob->getPendingSendCount());
}

// One connection serves all cases, so each must leave no half-received message behind. The
// reassembly works by byte ranges: a message is delivered once its whole size is there, whatever
// the order of the chunks or the place of the "$" flag.
TEST_F(MsrpChat, RawPeerChunksAndBounds) {
  SAL::ConfigurationStore::setString("MSRP.Chat.MaxMessageSize", "100");
  End& alice = makeEnd("alice");
  const int fd = connectRaw(alice);
  ASSERT_GE(fd, 0) << alice.events->all();
  // On connecting, the active side sends an empty SEND, which binds the connection to its session
  // before there is anything to say. The range 1-0/0 stands for no bytes, and the end line follows
  // the headers directly because there is no body.
  EXPECT_NE(std::string::npos, m_firstSend.find("Byte-Range: 1-0/0\r\n-------")) << m_firstSend;
  const std::string to = localPath(alice);
  // The flag is the last character of the frame's end line: "+" for more to come, "$" for the last
  // chunk, "#" for a message given up by its sender. The status is the response expected to this
  // one chunk.
  struct Chunk {
    const char* id;
    const char* range;
    std::string body;
    char flag;
    int status;
  };
  struct Case {
    const char* name;
    std::vector<Chunk> chunks;
    const char* delivered;  // nullptr: nothing
  };
  // In "last first" the "$" chunk brings bytes 21 to 30 of 30, so the message waits until the
  // other twenty are in. In "past its size" the second chunk would end at byte 12 of a message
  // declared as 10, giving 413. "aborted" has all ten bytes, yet "#" discards them, and the chunk
  // is still answered 200.
  const std::vector<Case> cases = {
      {"out of order",
       {{"m1", "11-20/30", "abcdefghij", '+', 200},
        {"m1", "1-10/30", "0123456789", '+', 200},
        {"m1", "21-30/30", "ABCDEFGHIJ", '$', 200}},
       "0123456789abcdefghijABCDEFGHIJ"},
      {"last first",
       {{"m2", "21-30/30", "ABCDEFGHIJ", '$', 200},
        {"m2", "1-10/30", "0123456789", '+', 200},
        {"m2", "11-20/30", "abcdefghij", '+', 200}},
       "0123456789abcdefghijABCDEFGHIJ"},
      {"unknown sizes", {{"m3", "1-*/*", "hello", '$', 200}}, "hello"},
      {"empty", {{"m4", "1-0/0", "", '$', 200}}, nullptr},
      {"over the limit", {{"m5", "1-101/101", std::string(101, 'x'), '$', 413}}, nullptr},
      {"past its size", {{"m6", "1-5/10", "abcde", '+', 200}, {"m6", "6-12/10", "fghijkl", '$', 413}}, nullptr},
      {"aborted", {{"m7", "1-5/10", "abcde", '+', 200}, {"m7", "6-10/10", "fghij", '#', 200}}, nullptr},
  };
  // Counts on through all cases, so a transaction identifier is not used twice and a response
  // cannot be taken for that of an earlier chunk.
  int tid = 0;
  for (const Case& c : cases) {
    // The event list grows through the whole test, so a case is judged by the difference from
    // here.
    const int before = alice.events->count("message");
    for (const Chunk& chunk : c.chunks) {
      const std::string t = "t" + std::to_string(++tid);
      writeAll(fd, frame(t, to, m_rawPath,
                         std::string("Message-ID: ") + chunk.id + "\r\nByte-Range: " + chunk.range +
                             "\r\nContent-Type: text/plain\r\n",
                         chunk.body, chunk.flag));
      // The response repeats the transaction identifier in its end line. Waiting for it before
      // writing the next chunk ties each status to its own chunk.
      const std::string response = readUntil(fd, "-------" + t + "$\r\n");
      EXPECT_NE(std::string::npos, response.find("MSRP " + t + " " + std::to_string(chunk.status)))
          << c.name << ": " << response;
    }
    if (c.delivered) {
      ASSERT_TRUE(alice.events->waitFor("message", before + 1)) << c.name;
      EXPECT_EQ(std::string("message ") + c.chunks[0].id + " text/plain " + c.delivered,
                alice.events->with("message").back())
          << c.name;
    } else {
      EXPECT_EQ(before, alice.events->count("message")) << c.name;
    }
  }
  // The "past its size" message was dropped; "aborted" too.
  EXPECT_EQ(0, alice->getIncompleteMessageCount());

  // A success report comes once the whole message is in, whatever the order.
  writeAll(fd, frame("s1", to, m_rawPath,
                     "Message-ID: m8\r\nByte-Range: 4-6/6\r\nSuccess-Report: yes\r\nContent-Type: text/plain\r\n",
                     "def", '$'));
  // This chunk is flagged as the last, but holds 3 of 6 bytes, so a 200 is due and no report yet.
  EXPECT_EQ(std::string::npos, readUntil(fd, "-------s1$\r\n").find("REPORT"));
  writeAll(fd, frame("s2", to, m_rawPath,
                     "Message-ID: m8\r\nByte-Range: 1-3/6\r\nSuccess-Report: yes\r\nContent-Type: text/plain\r\n",
                     "abc", '+'));
  // The chunk that completes the message is flagged "+" and covers bytes 1 to 3. What counts is
  // that 3 + 3 bytes make up the declared 6, and the REPORT then names the whole message.
  const std::string reported = readUntil(fd, "Status: 000 200");
  EXPECT_NE(std::string::npos, reported.find(" REPORT\r\n")) << reported;
  EXPECT_NE(std::string::npos, reported.find("Message-ID: m8\r\n")) << reported;
  ASSERT_TRUE(alice.events->waitFor("message m8 text/plain abcdef")) << alice.events->all();

  // Sixteen incomplete messages are kept, a seventeenth is refused.
  for (int i = 0; i <= MSRPChatSession::kMaxIncompleteMessages; ++i) {
    // Each frame opens a message of its own with 3 of 6 bytes, so none completes and frees its
    // place. The count was 0 before the loop and m8 is complete, so the places are filled from the
    // first.
    const std::string t = "p" + std::to_string(i);
    writeAll(fd, frame(t, to, m_rawPath,
                       "Message-ID: part" + std::to_string(i) + "\r\nByte-Range: 1-3/6\r\nContent-Type: text/plain\r\n",
                       "abc", '+'));
    const std::string response = readUntil(fd, "-------" + t + "$\r\n");
    // The loop runs one past the limit: the indexes below kMaxIncompleteMessages get 200, and the
    // last one gets 413.
    const int expected = i < MSRPChatSession::kMaxIncompleteMessages ? 200 : 413;
    EXPECT_NE(std::string::npos, response.find("MSRP " + t + " " + std::to_string(expected))) << i << response;
  }
  // The refused message must not have been stored, or the count would be one higher.
  EXPECT_EQ(MSRPChatSession::kMaxIncompleteMessages, alice->getIncompleteMessageCount());
}

// A sender that asks for no failure reports gets no transaction response;
// one that asks for partial ones gets no 200, only a failure (RFC 4975
// section 7.1.2). Each case is followed by a plain SEND whose 200 shows
// everything before it was answered or not.
TEST_F(MsrpChat, FailureReportModesDecideTheResponse) {
  // A limit of 100 makes the 101-byte bodies the failing ones, so success and failure can be
  // compared under the same report mode.
  SAL::ConfigurationStore::setString("MSRP.Chat.MaxMessageSize", "100");
  End& alice = makeEnd("alice");
  const int fd = connectRaw(alice);
  ASSERT_GE(fd, 0) << alice.events->all();
  const std::string to = localPath(alice);
  struct Case {
    const char* name;
    const char* failureReport;
    std::string body;
    const char* expected;  // nullptr: no response at all
    bool delivered;
  };
  // With "no" even a refusal is silent: the long body is neither delivered nor answered. With
  // "partial" the same body brings 413, while a good one stays unanswered.
  const std::vector<Case> cases = {
      {"no", "no", "hello", nullptr, true},
      {"no, over the limit", "no", std::string(101, 'x'), nullptr, false},
      {"partial", "partial", "hello", nullptr, true},
      {"partial, over the limit", "partial", std::string(101, 'x'), "413", false},
      {"yes", "yes", "hello", "200", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    const int before = alice.events->count("message");
    const std::string t = "f" + std::to_string(++n);
    const std::string next = "g" + std::to_string(n);
    writeAll(fd, frame(t, to, m_rawPath,
                       "Message-ID: fr" + std::to_string(n) + "\r\nByte-Range: 1-" + std::to_string(c.body.size()) +
                           "/" + std::to_string(c.body.size()) + "\r\nFailure-Report: " + c.failureReport +
                           "\r\nContent-Type: text/plain\r\n",
                       c.body, '$'));
    writeAll(fd, frame(next, to, m_rawPath, "Message-ID: after" + std::to_string(n) +
                                                "\r\nByte-Range: 1-2/2\r\nContent-Type: text/plain\r\n",
                       "ok", '$'));
    // Collects everything up to the end of the second SEND's response. An answer to the first
    // would have to be in this text, so its absence can be checked without waiting for a time-out.
    const std::string answered = readUntil(fd, "-------" + next + "$\r\n");
    EXPECT_NE(std::string::npos, answered.find("MSRP " + next + " 200")) << c.name << ": " << answered;
    if (c.expected)
      EXPECT_NE(std::string::npos, answered.find("MSRP " + t + " " + c.expected)) << c.name << ": " << answered;
    else
      EXPECT_EQ(std::string::npos, answered.find("MSRP " + t + " ")) << c.name << ": " << answered;
    ASSERT_TRUE(alice.events->waitFor("message after" + std::to_string(n))) << c.name;
    // The follow-up message counts for one, and the case's own message for one more if it was
    // delivered. The wait above makes the count final, as the follow-up was sent last.
    EXPECT_EQ(before + (c.delivered ? 2 : 1), alice.events->count("message")) << c.name;
  }
}

// Walks one session from reports through a failure response to its end. The timers run on the
// test's own clock, starting at kStart, so the delays cost no real time and can be checked to the
// millisecond.
TEST_F(MsrpChat, ReportsFailuresAndTeardown) {
  // Two loggers are watched: the chat's own gives the lines about the missing Message-ID and the
  // 481, the parent one the HANGUP_DELAYED line.
  testsupport::LogCapture log("sip.media.msrp");
  testsupport::LogCapture chatLog("sip.media.msrp.chat");
  End& alice = makeEnd("alice");
  const int fd = connectRaw(alice);
  ASSERT_GE(fd, 0) << alice.events->all();
  const std::string to = localPath(alice);

  // REPORTs: 200 is a success, anything else a failure, no Message-ID nothing.
  const auto report = [&](const std::string& tid, const std::string& headers) {
    writeAll(fd, "MSRP " + tid + " REPORT\r\nTo-Path: " + to + "\r\nFrom-Path: " + m_rawPath + "\r\n" + headers +
                     "-------" + tid + "$\r\n");
  };
  report("r1", "Message-ID: ok1\r\nByte-Range: 1-3/3\r\nStatus: 000 200 OK\r\n");
  report("r2", "Message-ID: bad1\r\nByte-Range: 1-3/3\r\nStatus: 000 413 Too large\r\n");
  report("r3", "Byte-Range: 1-3/3\r\nStatus: 000 200 OK\r\n");
  // r1 was written before r2 on the same connection, so once the failure is seen the success can
  // be counted without a wait of its own. r3 comes after both, so its log line is polled for.
  ASSERT_TRUE(alice.events->waitFor("failed bad1"));
  EXPECT_EQ(1, alice.events->count("success ok1"));
  EXPECT_TRUE(testsupport::waitUntil([&] { return chatLog.contains("Missing Message-ID attribute"); }, 5000));

  // Two SENDs left unanswered are reported as errors by the teardown, in order.
  SimpleMessage plain;
  plain.setHeader("Content-Type", "text/plain");
  plain.setBody(aString("one"), false);
  const aString first = alice->sendMessage(plain, false, false);
  plain.setBody(aString("two"), false);
  const aString second = alice->sendMessage(plain, false, false);
  // Reads up to the second body, which shows that both SENDs have left. The peer answers neither,
  // so they stay pending until the teardown.
  const std::string sent = readUntil(fd, "two\r\n-------");
  EXPECT_NE(std::string::npos, sent.find("Byte-Range: 1-3/3\r\nContent-Type: text/plain\r\n\r\none\r\n")) << sent;
  // Only the two chat messages count here; the empty SEND made on connecting does not.
  EXPECT_EQ(2, alice->getPendingSendCount());

  // A failure response hangs up 2500 ms later.
  writeAll(fd, "MSRP zz 481 No session\r\nTo-Path: " + to + "\r\nFrom-Path: " + m_rawPath + "\r\n-------zz$\r\n");
  // The 481 carries the identifier "zz", not one taken from either SEND. It still starts the
  // hang-up, and both SENDs stay pending, as the errors after the teardown show.
  ASSERT_TRUE(testsupport::waitUntil([&] { return chatLog.contains("received MSRP 481 - hanging up"); }, 5000));
  // One millisecond short of the delay nothing may fire; at 2500 the timer is due. Together the
  // two calls pin the delay exactly.
  m_timers->fireDueTimers(kStart + 2499);
  EXPECT_FALSE(log.contains("HANGUP_DELAYED"));
  m_timers->fireDueTimers(kStart + 2500);
  EXPECT_TRUE(log.contains("HANGUP_DELAYED"));

  // The connected transport goes to a graveyard for the transaction time-out.
  alice->teardownMedia();
  EXPECT_EQ((std::vector<std::string>{"error " + std::string(first.c_str()), "error " + std::string(second.c_str())}),
            alice.events->with("error"));
  // The session is down, but its socket must still be open: this waits 200 ms of real time for a
  // close that should not come.
  EXPECT_FALSE(msrptest::peerClosed(fd, 200));
  // The clock stood at kStart + 2500 at the teardown, so the transport's 32000 ms end at kStart +
  // 34500, and the peer then sees the close.
  m_timers->fireDueTimers(kStart + 2500 + 32000);
  EXPECT_TRUE(msrptest::peerClosed(fd, 5000));
}

// The comment of a Status header is optional (RFC 4975): a REPORT of
// "000 200" alone tells a delivered message, not a failed one.
TEST_F(MsrpChat, AReportStatusWithoutACommentIsReadByItsCode) {
  End& alice = makeEnd("alice");
  const int fd = connectRaw(alice);
  ASSERT_GE(fd, 0) << alice.events->all();
  const std::string to = localPath(alice);
  // Covers the code with no comment, with a trailing space and with a comment. The 486 row shows
  // that a missing comment does not turn every status into a success.
  const struct {
    const char* id;
    const char* status;
    const char* event;
  } cases[] = {
      {"bare200", "000 200", "success bare200"},
      {"space200", "000 200 ", "success space200"},
      {"bare486", "000 486", "failed bare486"},
      {"text200", "000 200 OK", "success text200"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string tid = "s" + std::to_string(n++);
    writeAll(fd, "MSRP " + tid + " REPORT\r\nTo-Path: " + to + "\r\nFrom-Path: " + m_rawPath +
                     "\r\nMessage-ID: " + c.id + "\r\nByte-Range: 1-3/3\r\nStatus: " + c.status + "\r\n-------" +
                     tid + "$\r\n");
  }
  // Waits for the last report written. The connection keeps the order, so the earlier ones have
  // been handled by then and exactly one event each can be expected.
  ASSERT_TRUE(alice.events->waitFor("success text200")) << alice.events->all();
  for (const auto& c : cases) EXPECT_EQ(1, alice.events->count(c.event)) << c.status << "\n" << alice.events->all();
}

TEST_F(MsrpChat, HandlerSetLateAndIsComposing) {
  End& alice = makeEnd("alice");
  End& bob = makeEnd("bob");
  connect(alice, bob);
  ASSERT_TRUE(alice.events->waitFor("connected"));
  SAL::SmartPtr<msrptest::ChatEvents> late = SAL::adopt(new msrptest::ChatEvents());
  alice->setMSRPHandler(late.get());
  // Counted without a wait: a handler set after the connection was made is told so within
  // setMSRPHandler itself, or it would not learn of it.
  EXPECT_EQ(1, late->count("connected"));

  alice->setIsComposing(true);
  // The local handler is told within setIsComposing, while the other end has to be waited for,
  // since the notice reaches it over the connection.
  EXPECT_EQ(1, late->count("composing sent 1"));
  ASSERT_TRUE(bob.events->waitFor("composing ")) << bob.events->all();
  EXPECT_EQ("composing sip:peer@example.com 1", bob.events->with("composing ")[0]);
  // A message ends the remote composing state.
  SimpleMessage plain;
  plain.setHeader("Content-Type", "text/plain");
  plain.setBody(aString("hi"), false);
  alice->sendMessage(plain, false, false);
  ASSERT_TRUE(bob.events->waitFor("composing sip:peer@example.com 0")) << bob.events->all();
}

// Chat sends from this thread against the 200s and REPORTs handled on the
// socket-queue thread.
TEST_F(MsrpChat, SendsWhileAnswersArrive) {
  // Turns reports on for sends that do not ask for them, as these pass false. Each message then
  // brings its sender two successes.
  SAL::ConfigurationStore::setString("MSRP.Chat.Report", "1");
  End& alice = makeEnd("alice");
  End& bob = makeEnd("bob");
  connect(alice, bob);
  ASSERT_TRUE(alice.events->waitFor("connected"));
  SimpleMessage plain;
  plain.setHeader("Content-Type", "text/plain");
  // Each side sends half, 100 messages, and gets a 200 and a REPORT for each, which is 200
  // successes per side. That is why the waits below use the full number for successes and half of
  // it for messages.
  const int kMessages = 200;
  std::thread other([&] {
    for (int i = 0; i < kMessages / 2; ++i) {
      plain.setBody(aString("x"), false);
      bob->sendMessage(plain, false, false);
    }
  });
  // A message object of its own: the other thread keeps changing the body of "plain", which must
  // therefore not be touched here until the join.
  SimpleMessage mine;
  mine.setHeader("Content-Type", "text/plain");
  for (int i = 0; i < kMessages / 2; ++i) {
    mine.setBody(aString("y"), false);
    alice->sendMessage(mine, false, false);
  }
  other.join();
  // Each message: its 200 and its REPORT.
  EXPECT_TRUE(alice.events->waitFor("success", kMessages)) << alice.events->count("success");
  EXPECT_TRUE(bob.events->waitFor("success", kMessages)) << bob.events->count("success");
  EXPECT_TRUE(alice.events->waitFor("message", kMessages / 2));
  EXPECT_EQ(0, alice->getPendingSendCount());
  EXPECT_EQ(0, bob->getPendingSendCount());
}

// The application asks how the transport ended (a group chat does, to tell
// a certificate fault from the others) on its thread while the socket-queue
// thread reports the peer's close. The flags between the threads are
// relaxed on purpose: only the session's own synchronisation may order the
// two sides, so ThreadSanitizer reports a field neither guards.
TEST_F(MsrpChat, TransportErrorAskedOnAnotherThreadWhileTheCloseIsReported) {
  End& alice = makeEnd("alice");
  const int fd = connectRaw(alice);
  ASSERT_GE(fd, 0) << alice.events->all();
  EXPECT_EQ(0, alice->getLastTransportError());
  testsupport::RacingThread asker([&] {
    (void)alice->getLastTransportError();
  });
  ::shutdown(fd, SHUT_RDWR);
  // The result is kept and the asking thread finished before the assertion, because a failed
  // ASSERT leaves the test at once.
  const bool told = alice.events->waitFor("error ");
  asker.finish();
  ASSERT_TRUE(told) << alice.events->all();
  EXPECT_EQ(int32_t(MSRPMediaSessionTransport::ERROR_CLOSED), alice->getLastTransportError());
}

// The application asks whether the peer takes CPIM (a send does, to wrap a
// message or not) on its thread while the network's thread takes the answer
// to a new offer, which rewrites the peer's accepted types. The flags are
// relaxed: only the session's own locking may order the two sides.
TEST_F(MsrpChat, RemoteTypesAskedOnAnotherThreadWhileAnAnswerRewritesThem) {
  End& alice = makeEnd("alice");
  SIP::SDPMediaDescription answer = msrptest::mediaLine("msrp://127.0.0.1:9/rawpeer2;tcp", "127.0.0.1", 9, "passive");
  answer.setDirection(SIP::SDP_DIRECTION_SENDRECV);
  // Copied before accept-types is added, so each of the two answers carries a single list and not
  // both.
  SIP::SDPMediaDescription again = answer;
  answer.addAttribute("accept-types", "text/plain");
  again.addAttribute("accept-types", "message/cpim text/plain");
  // The first answer sets the starting point, a peer without CPIM, so the change made by the
  // second one is visible.
  ASSERT_TRUE(alice->handleAnswer(answer));
  EXPECT_FALSE(alice->remoteAcceptsCpim());
  testsupport::RacingThread asker([&] {
    (void)alice->remoteAcceptsCpim();
    (void)alice->getRemoteAcceptTypes();
    (void)alice->getRemoteAcceptWrappedTypes();
    (void)alice->remoteAcceptsWrappedIsComposing();
  });
  const bool taken = alice->handleAnswer(again);
  asker.finish();
  EXPECT_TRUE(taken);
  EXPECT_TRUE(alice->remoteAcceptsCpim());
  // Two and not three: the second answer replaces the earlier list instead of adding to it.
  EXPECT_EQ(2, alice->getRemoteAcceptTypes().size());
}

}  // namespace

namespace {

// Builds the smallest INVITE these checks need. The headers are inserted as they are, directly
// before Content-Length, so each must bring its own line end; an empty string is fine.
std::string invite(const std::string& headers) {
  return "INVITE sip:bob@example.com SIP/2.0\r\nVia: SIP/2.0/TCP 10.0.0.1;branch=z9hG4bK1\r\n"
         "From: <sip:a@example.com>;tag=1\r\nTo: <sip:bob@example.com>\r\nCall-ID: c1\r\nCSeq: 1 INVITE\r\n" +
         headers + "Content-Length: 0\r\n\r\n";
}

// The deferred check looks at P-Asserted-Identity: the user part without regard to case, as a
// whole by default and anywhere in it with exact match at "0". A configured identity replaces the
// default name, so the fifth case fails. For store-and-forward, Referred-By counts without
// isfocus; with isfocus it takes the MSG- identity or the StoreAndForward user agent.
TEST(MsrpChatInvites, DeferredAndStoreAndForward) {
  struct Case {
    const char* headers;
    const char* exactMatch;  // "RCS.StandfwExactMatch", nullptr: default
    const char* deferredPai;  // "RCS.DeferredFunctionPai"
    bool deferred;
    bool standfw;
  } cases[] = {
      {"P-Asserted-Identity: <sip:RCSE-StandFW@ims.example.com>\r\n", nullptr, nullptr, true, false},
      {"P-Asserted-Identity: <sip:xrcse-standfwx@ims.example.com>\r\n", nullptr, nullptr, false, false},
      {"P-Asserted-Identity: <sip:xrcse-standfwx@ims.example.com>\r\n", "0", nullptr, true, false},
      {"P-Asserted-Identity: <sip:sf@ims.example.com>\r\n", nullptr, "sip:sf@ims.example.com", true, false},
      {"P-Asserted-Identity: <sip:rcse-standfw@ims.example.com>\r\n", nullptr, "sip:sf@ims.example.com", false, false},
      {"Referred-By: <sip:+15551234@example.com>\r\nContact: <sip:x@10.0.0.1>\r\n", nullptr, nullptr, false, true},
      {"Referred-By: <sip:+15551234@example.com>\r\nContact: <sip:x@10.0.0.1>;isfocus\r\n", nullptr, nullptr, false,
       false},
      {"Referred-By: <sip:+15551234@example.com>\r\nContact: <sip:x@10.0.0.1>;isfocus\r\n"
       "P-Asserted-Identity: <sip:MSG-rcse-standfw@ims.example.com>\r\n",
       nullptr, nullptr, false, true},
      {"Contact: <sip:x@10.0.0.1>;isfocus\r\nUser-Agent: StoreAndForward\r\n", nullptr, nullptr, false, true},
      {"User-Agent: storeandforward\r\n", nullptr, nullptr, false, false},
  };
  for (const Case& c : cases) {
    // Most cases leave one or both settings out, and a value from an earlier case would change
    // what their identity is compared with.
    SAL::ConfigurationStore::clear();
    if (c.exactMatch) SAL::ConfigurationStore::setString("RCS.StandfwExactMatch", c.exactMatch);
    if (c.deferredPai) SAL::ConfigurationStore::setString("RCS.DeferredFunctionPai", c.deferredPai);
    const std::string text = invite(c.headers);
    MessagePtr message(text.c_str(), int(text.size()));
    ASSERT_TRUE(bool(message)) << c.headers;
    EXPECT_EQ(c.deferred, MSRPMediaSession::isDeferredInvite(message)) << c.headers;
    EXPECT_EQ(c.standfw, MSRPMediaSession::isStandfwInvite(message)) << c.headers;
  }
  // These tests run without the fixture, so the store shared by the process is emptied here for
  // whatever runs next.
  SAL::ConfigurationStore::clear();
}

// The one-way chat token is a whole ";" token of some Accept-Contact value.
TEST(MsrpChatInvites, SipImTokenOfAcceptContact) {
  // Spaces around the token and further tokens after it are accepted, and a second Accept-Contact
  // header is searched too. A longer name, a value after "=", other capitals or the same token in
  // Contact do not count.
  struct Case {
    const char* headers;
    bool token;
  } cases[] = {
      {"Accept-Contact: *;+g.oma.sip-im\r\n", true},
      {"Accept-Contact: *; +g.oma.sip-im ;explicit\r\n", true},
      {"Accept-Contact: *;+g.3gpp.icsi-ref=\"x\"\r\nAccept-Contact: *;+g.oma.sip-im;require\r\n", true},
      {"Accept-Contact: *;+g.oma.sip-im-large\r\n", false},
      {"Accept-Contact: *;+g.oma.sip-im=\"1\"\r\n", false},
      {"Accept-Contact: *;+G.OMA.SIP-IM\r\n", false},
      {"Contact: <sip:x@10.0.0.1>;+g.oma.sip-im\r\n", false},
      {"", false},
  };
  for (const Case& c : cases) {
    const std::string text = invite(c.headers);
    MessagePtr message(text.c_str(), int(text.size()));
    ASSERT_TRUE(bool(message)) << c.headers;
    EXPECT_EQ(c.token, MSRPMediaSession::hasSipImAcceptContact(message)) << c.headers;
  }
  EXPECT_FALSE(MSRPMediaSession::hasSipImAcceptContact(MessagePtr(nullptr)));
}

// Wraps a body in CPIM and sends it as one complete chunk. The CPIM headers and the content's own
// headers are two blocks, each closed by a blank line. The transaction identifier doubles as the
// Message-ID, so a test can wait for "cpim" followed by it.
std::string cpimFrame(const std::string& tid, const std::string& to, const std::string& from,
                      const std::string& cpimFrom, const std::string& type, const std::string& body) {
  const std::string cpim = "From: " + cpimFrom + "\r\nTo: <sip:bob@example.com>\r\n\r\nContent-Type: " + type +
                           "\r\n\r\n" + body;
  // The range counts the whole CPIM text, headers included, and not just the inner body; otherwise
  // the chunk would not match its declared size.
  return frame(tid, to, from,
               "Message-ID: " + tid + "\r\nByte-Range: 1-" + std::to_string(cpim.size()) + "/" +
                   std::to_string(cpim.size()) + "\r\nContent-Type: message/cpim\r\n",
               cpim, '$');
}

const char kComposing[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><isComposing xmlns=\"urn:ietf:params:xml:ns:im-iscomposing\">"
    "<state>active</state><refresh>60</refresh></isComposing>";
const char kImdn[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><imdn xmlns=\"urn:ietf:params:xml:ns:imdn\"><message-id>x</message-id>"
    "<datetime>2026-01-01T00:00:00Z</datetime><delivery-notification><status><delivered/></status>"
    "</delivery-notification></imdn>";

// Who is shown as composing depends on the kind of session. In a group the CPIM From names the
// sender, with or without quotes and a display name, and an anonymous From falls back to the
// session's peer. In a one-to-one chat the peer is used whatever From says.
TEST_F(MsrpChat, CpimSenders) {
  struct Case {
    bool group;
    const char* from;
    const char* sender;
  } cases[] = {
      {true, "<\"Al\" sip:al@x.example.com>", "sip:al@x.example.com"},
      {true, "<sip:anonymous@anonymous.invalid>", "sip:peer@example.com"},
      {true, "\"Cy\" <sip:cy@x.example.com>", "sip:cy@x.example.com"},
      {false, "<sip:al@x.example.com>", "sip:peer@example.com"},
  };
  int n = 0;
  for (const Case& c : cases) {
    End& end = makeEnd("alice", c.group);
    const int fd = connectRaw(end);
    ASSERT_GE(fd, 0) << end.events->all();
    const std::string to = localPath(end);
    const std::string t = "c" + std::to_string(++n);
    writeAll(fd, cpimFrame(t + "a", to, m_rawPath, c.from, "application/im-iscomposing+xml", kComposing));
    const std::string composing = std::string("composing ") + c.sender;
    ASSERT_TRUE(end.events->waitFor(composing + " 1")) << c.from << ": " << end.events->all();
    // A notification leaves the composing state; a text ends it.
    writeAll(fd, cpimFrame(t + "b", to, m_rawPath, c.from, "message/imdn+xml", kImdn));
    // Waiting for the notification's own event first gives the next check its meaning: by then the
    // message has been handled, and the composing state is still on.
    ASSERT_TRUE(end.events->waitFor("cpim " + t + "b")) << end.events->all();
    EXPECT_EQ(0, end.events->count(composing + " 0")) << c.from;
    writeAll(fd, cpimFrame(t + "c", to, m_rawPath, c.from, "text/plain", "hello"));
    ASSERT_TRUE(end.events->waitFor("cpim " + t + "c")) << end.events->all();
    // A wait and not a count, so it does not matter whether the end of composing is told before or
    // after the message itself.
    EXPECT_TRUE(end.events->waitFor(composing + " 0")) << c.from << ": " << end.events->all();
    EXPECT_NE(std::string::npos, end.events->with("cpim " + t + "c")[0].find("text/plain hello"));
  }
}

// First a peer that takes plain text alone, where the wrapping has to come off or the send be
// refused; then the anonymous addresses in one-to-one and group sessions.
TEST_F(MsrpChat, CpimTowardsPeersAndAnonymity) {
  End& plainPeer = makeEnd("alice");
  const int fd = connectRaw(plainPeer, "text/plain");
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(plainPeer->remoteAcceptsCpim());
  CPIMMessage text;
  ASSERT_TRUE(text.parse(aString("From: <sip:alice@example.com>\r\nTo: <sip:bob@example.com>\r\n\r\n"
                                 "Content-Type: text/plain\r\n\r\nhi there")));
  aString tid;
  const aString id = plainPeer->sendCpimMessage(text, aString("fixedid"), &tid);
  ASSERT_FALSE(id.isEmpty());
  // The caller's identifier is not kept when the message goes out unwrapped: the one returned is a
  // different one.
  EXPECT_NE("fixedid", std::string(id.c_str()));
  const std::string sent = readUntil(fd, "hi there\r\n-------");
  // Only the inner body travels: "hi there" is 8 bytes, hence 1-8/8, under its own content type.
  EXPECT_NE(std::string::npos, sent.find("Byte-Range: 1-8/8\r\nContent-Type: text/plain\r\n\r\nhi there")) << sent;
  CPIMMessage imdn;
  ASSERT_TRUE(imdn.parse(aString("From: <sip:alice@example.com>\r\nTo: <sip:bob@example.com>\r\n\r\n"
                                 "Content-Type: message/imdn+xml\r\n\r\n") + kImdn));
  // This peer accepts text/plain only, so a notification cannot go to it unwrapped either. The
  // empty identifier says that nothing was sent, and a null transaction pointer is allowed.
  EXPECT_TRUE(plainPeer->sendCpimMessage(imdn, aString(), nullptr).isEmpty());

  // In a one-to-one chat both addresses become anonymous. In a group only To does, because the
  // receivers there take the sender from the CPIM From, as CpimSenders shows.
  struct Case {
    bool group;
    bool fromAnonymous;
  } cases[] = {{false, true}, {true, false}};
  SAL::ConfigurationStore::setString("MSRP.Chat.AnonymizeCPIM", "1");
  for (const Case& c : cases) {
    End& end = makeEnd("carol", c.group);
    const int peer = connectRaw(end);
    ASSERT_GE(peer, 0);
    SimpleMessage message;
    message.setHeader("Content-Type", "text/plain");
    message.setBody(aString("secret"), false);
    ASSERT_FALSE(end->sendMessage(message, true, false).isEmpty());
    const std::string bytes = readUntil(peer, "secret\r\n-------");
    EXPECT_NE(std::string::npos, bytes.find("Content-Type: message/cpim\r\n")) << bytes;
    EXPECT_NE(std::string::npos, bytes.find("To: <sip:anonymous@anonymous.invalid>")) << bytes;
    EXPECT_EQ(c.fromAnonymous, bytes.find("From: <sip:anonymous@anonymous.invalid>") != std::string::npos) << bytes;
  }
}

TEST_F(MsrpChat, CpimSendGivesTheTransactionOfItsSend) {
  // The caller keeps the transaction identifier to tie the SEND's 200 to
  // its message; an empty one means nothing went. A SEND longer than the
  // socket takes at once (the peer reads nothing meanwhile) is queued and
  // goes all the same.
  struct Case {
    const char* peerAccepts;
    // The last case adds 16 << 20, or 16777216, bytes in front of the text, to overfill the socket
    // buffers while nobody reads.
    size_t padding;
  } cases[] = {{"message/cpim text/plain", 0}, {"text/plain", 0}, {"message/cpim text/plain", 16u << 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.peerAccepts) + " " + std::to_string(c.padding));
    CPIMMessage text;
    // The padding goes before "hi there", so finding those words in front of the end line proves
    // that the queued rest has arrived as well.
    ASSERT_TRUE(text.parse(aString("From: <sip:alice@example.com>\r\nTo: <sip:bob@example.com>\r\n\r\n"
                                   "Content-Type: text/plain\r\n\r\n") +
                           aString(std::string(c.padding, 'x').c_str()) + aString("hi there")));
    End& end = makeEnd("alice");
    const int fd = connectRaw(end, c.peerAccepts);
    ASSERT_GE(fd, 0);
    aString tid;
    // The peer is read by this same thread further down, so the call has to return while most of
    // the long message is still waiting; blocking here would hang the test.
    ASSERT_FALSE(end->sendCpimMessage(text, aString("imdn1"), &tid).isEmpty());
    const std::string sent = readUntil(fd, "hi there\r\n-------");
    std::smatch match;
    // connectRaw has already taken the empty first SEND, so the first start line in this text is
    // that of the message just sent, and its identifier must be the one handed to the caller.
    ASSERT_TRUE(std::regex_search(sent, match, std::regex("^MSRP (\\S+) SEND\r\n"))) << sent;
    EXPECT_EQ(match[1].str(), std::string(tid.c_str()));
  }
}

}  // namespace

namespace {

// A hang-up on the application's thread and the dialog's end on the socket
// queue's thread tear the session down at once: each SEND still waiting for
// its response is reported failed, once.
TEST_F(MsrpChat, TwoTeardownsAtOnceReportEachPendingSendOnce) {
  // The overlap of two teardowns is a matter of timing, so it is tried a hundred times, with a new
  // session and connection in each round.
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    End& alice = makeEnd("alice");
    const int fd = connectRaw(alice);
    ASSERT_GE(fd, 0) << alice.events->all();
    SimpleMessage plain;
    plain.setHeader("Content-Type", "text/plain");
    plain.setBody(aString("one"), false);
    const aString first = alice->sendMessage(plain, false, false);
    const aString second = alice->sendMessage(plain, false, false);
    ASSERT_EQ(2, alice->getPendingSendCount());
    std::atomic<int> ready{0};
    const auto teardown = [&] {
      // Both threads announce themselves and then spin until the count is 2, so neither can finish
      // its teardown before the other has started.
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      alice->teardownMedia();
    };
    std::thread other(teardown);
    teardown();
    other.join();
    // Comparing the full list catches a SEND reported twice, one left out and a changed order
    // alike.
    EXPECT_EQ((std::vector<std::string>{"error " + std::string(first.c_str()), "error " + std::string(second.c_str())}),
              alice.events->with("error"));
    // An EXPECT does not end the test, so without this one broken round would be followed by the
    // rest of the hundred.
    if (HasFailure()) break;
  }
}

}  // namespace
