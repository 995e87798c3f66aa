// The pieces under the media dialogs: precondition policies, the media port
// pool, the media session base and the session of an unknown media type.
#include <gtest/gtest.h>

#include <vector>

#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/UA/MediaSessions/MediaPortPool.h"
#include "SIP/UA/MediaSessions/PreconditionPolicy.h"
#include "SIP/UA/MediaSessions/UnknownMediaSession.h"
#include "tests/SIP/UA/MediaSessions/TestMediaSession.h"
#include "tests/support/LogCapture.h"

namespace {

using namespace SIP;
using SAL::aString;

// ---- precondition policies ----------------------------------------------------------------

class PreconditionPolicies : public ::testing::Test {
 protected:
  // The configuration store is shared by the whole process, so it is emptied on both sides of a
  // test: a policy name left behind would change what select answers elsewhere.
  void SetUp() override { SAL::ConfigurationStore::clear(); }
  void TearDown() override { SAL::ConfigurationStore::clear(); }
};

// The setting's case does not matter ("VoLTE" picks "volte"), and an unknown or unset name falls
// back to the null policy. The required flag comes first: "volte" with required false still gives
// "null".
TEST_F(PreconditionPolicies, SelectionByConfigurationOnlyForRequiredPreconditions) {
  const struct {
    const char* setting;
    bool required;
    const char* name;
  } cases[] = {{"VoLTE", true, "volte"},  {"vowifi", true, "vowifi"}, {"volte", false, "null"},
               {"other", true, "null"},   {nullptr, true, "null"},    {"VOWIFI", false, "null"}};
  for (const auto& c : cases) {
    // The unset case has a null setting, and a std::string must not be built from a null pointer,
    // hence the replacement text.
    SCOPED_TRACE(std::string(c.setting ? c.setting : "unset") + (c.required ? " required" : " not required"));
    if (c.setting)
      SAL::ConfigurationStore::setString("Precondition.Policy", c.setting);
    else
      SAL::ConfigurationStore::remove("Precondition.Policy");
    EXPECT_EQ(aString(c.name), PreconditionPolicy::select(c.required)->getName());
  }
}

// No record of the peer is ever merged here, yet the state reaches MET: for this policy our own
// reservation is enough. The VoWiFi test below shows the opposite.
TEST_F(PreconditionPolicies, VolteIsMetOnceLocalResourcesAreReserved) {
  PreconditionPolicyPtr policy = PreconditionPolicy::createVoltePolicy();
  EXPECT_EQ(PreconditionPolicy::STATE_PENDING, policy->getState());
  EXPECT_TRUE(policy->isMandatory());
  // A provisional response changes nothing on our side; a PRACK asks for a
  // confirmation while the peer is not there yet.
  policy->upgradeStep(MessagePtr::createResponse(183));
  EXPECT_FALSE(policy->getRecord().m_bLocalConfirm);
  MessagePtr prack = MessagePtr::createRequest(Method::PRACK, SipUri("sip:bob@example.com"));
  policy->upgradeStep(prack);
  EXPECT_TRUE(policy->getRecord().m_bLocalConfirm);
  policy->localQosReserved();
  EXPECT_EQ(PreconditionPolicy::STATE_MET, policy->getState());
}

// Here the 183 already turns the confirmation request on, where the VoLTE policy waits for a
// PRACK. The state stays PENDING until the peer's record is merged.
TEST_F(PreconditionPolicies, VowifiNeedsBothSides) {
  PreconditionPolicyPtr policy = PreconditionPolicy::createVowifiPolicy();
  EXPECT_EQ(PreconditionPolicy::STATE_PENDING, policy->getState());
  policy->upgradeStep(MessagePtr::createResponse(183));
  EXPECT_EQ(PreconditionPolicy::STATE_PENDING, policy->getState());
  EXPECT_TRUE(policy->getRecord().m_bLocalConfirm);
  SDPPreconditions received;
  received.enable();
  // The record is written from the peer's point of view, so its local fields describe what is the
  // remote side for us. Filling the remote fields instead would not say that the peer is ready.
  received.m_localCurrent = SDPPreconditions::DIR_SENDRECV;
  received.m_localDesiredDirection = SDPPreconditions::DIR_SENDRECV;
  received.m_localDesiredStrength = SDPPreconditions::STRENGTH_MANDATORY;
  policy->mergeRemote(received);
  EXPECT_EQ(PreconditionPolicy::STATE_MET, policy->getState());
  // The confirmation is withdrawn once the peer is there.
  EXPECT_FALSE(policy->getRecord().m_bLocalConfirm);
}

TEST_F(PreconditionPolicies, FailureStrengthAndTheNullPolicy) {
  PreconditionPolicyPtr policy = PreconditionPolicy::createVoltePolicy();
  SDPPreconditions received;
  received.enable();
  // The peer's own side (our remote) fails, whatever the directions say.
  received.m_localCurrent = SDPPreconditions::DIR_SENDRECV;
  received.m_localDesiredStrength = SDPPreconditions::STRENGTH_FAILURE;
  // Reserving first matters: this alone brought the policy to MET in the VoLTE test, so the FAILED
  // below shows that a failure strength from the peer overrides a reservation already made.
  policy->localQosReserved();
  policy->mergeRemote(received);
  EXPECT_EQ(PreconditionPolicy::STATE_FAILED, policy->getState());

  // The capture has to be in place before the null policy is used, or its warnings would be
  // missed.
  testsupport::LogCapture capture("media.preconditions", SAL::LOG_ALL);
  PreconditionPolicyPtr none = PreconditionPolicy::createNullPolicy();
  EXPECT_EQ(PreconditionPolicy::STATE_NONE, none->getState());
  EXPECT_FALSE(none->isMandatory());
  EXPECT_FALSE(none->isOptional());
  none->upgradeStep(MessagePtr::createResponse(183));
  none->localQosReserved();
  // One warning each from upgradeStep and localQosReserved. The state and strength queries before
  // them add none, and the merge below comes too late to be counted.
  EXPECT_EQ(2, capture->countOf(SAL::LOG_WARN, "Not implemented"));
  // A record without preconditions changes nothing.
  none->mergeRemote(SDPPreconditions());
  EXPECT_EQ(PreconditionPolicy::STATE_NONE, none->getState());
}

// ---- the port pool ---------------------------------------------------------------------------------

TEST(MediaPortPool, HandsOutTheRangeInStepsAndReturnedPortsFirst) {
  // The upper end is not handed out: from 25000 in steps of 2 the last port is 25008, since the
  // next would be 25010 itself.
  MediaPortPool pool("25000-25010", 2);
  std::vector<int> ports;
  uint16_t port = 0;
  while (pool.takePort(port)) ports.push_back(port);
  EXPECT_EQ((std::vector<int>{25000, 25002, 25004, 25006, 25008}), ports);
  // The range is used up by now, so the two ports taken next can only be the returned ones. They
  // come back as 25002, then 25006, and after that the pool is empty again.
  pool.releasePort(25002);
  pool.releasePort(25006);
  ASSERT_TRUE(pool.takePort(port));
  EXPECT_EQ(25002, port);
  ASSERT_TRUE(pool.takePort(port));
  EXPECT_EQ(25006, port);
  EXPECT_FALSE(pool.takePort(port));
}

// The ranges fail for different reasons, among them a missing dash, ends that are not numbers, a
// top above 65535 and a missing top. A bad range gives a pool that is empty, not one that throws
// or guesses an end.
TEST(MediaPortPool, BadRangesHandOutNothing) {
  // The pools in the loop are all given this one mutex, so it is declared outside and outlives
  // each of them.
  SAL::Mutex lock;
  for (const char* range : {"25000", "", "a-b", "25000-70000", "65530-"}) {
    SCOPED_TRACE(range);
    MediaPortPool pool(range, 2, &lock);
    uint16_t port = 1;
    EXPECT_FALSE(pool.takePort(port));
  }
  // The range's top never wraps past 65535.
  MediaPortPool top("65530-65535", 2);
  std::vector<int> ports;
  uint16_t port = 0;
  while (top.takePort(port)) ports.push_back(port);
  // After 65534 the next step would be 65536, which is 0 in a uint16_t. A pool that compared after
  // wrapping would start handing out low ports and the loop above would not end.
  EXPECT_EQ((std::vector<int>{65530, 65532, 65534}), ports);
}

// ---- the session base ---------------------------------------------------------------------------------

mediatest::TestMediaSession* makeSession(SAL::SmartPtr<MediaSession>& holder, const char* type) {
  // The holder owns the session; the returned pointer is only a typed view for reaching the test
  // class's members and is good for as long as the holder keeps the session.
  mediatest::TestMediaSession* session = new mediatest::TestMediaSession(nullptr, 0, type, 30000, nullptr);
  holder.attach(session);
  return session;
}

// A null direction leaves the line without a direction attribute, as the tests do for a line whose
// port is 0.
SDPMediaDescription line(const char* type, uint16_t port, const char* direction) {
  SDPMediaDescription media;
  media.setMediaType(type);
  media.setTransport("RTP/AVP");
  media.setPort(port);
  media.m_formats.add(SDPFormat(0, "PCMU/8000", true));
  if (direction) media.addAttribute(direction);
  return media;
}

// Plain counters are enough here, as the tests using this handler drive the session from their own
// thread.
class CountingHandler : public MediaSessionHandler {
 public:
  void onMediaStarted(MediaSession*) override { ++started; }
  void onMediaUpdated(MediaSession*) override { ++updated; }
  void onMediaEnded(MediaSession*) override { ++ended; }
  int started = 0, updated = 0, ended = 0;
};

// A session made without a dialog must still answer simple questions: it has a 16-character label
// and a remote URI with the sip scheme.
TEST(MediaSessionBase, WithoutDialogTheNullPolicyAndTheAssertOfRemoteAccepted) {
  SAL::SmartPtr<MediaSession> holder;
  mediatest::TestMediaSession* session = makeSession(holder, "audio");
  EXPECT_EQ(aString("null"), session->getPreconditionPolicy()->getName());
  EXPECT_EQ(16, session->getLabel().getLength());
  EXPECT_EQ(aString("sip"), session->getRemoteUri().getScheme());
  testsupport::LogCapture capture("sal.assert", SAL::LOG_ALL);
  // This step does need the dialog. The failed assert is logged under "sal.assert" and the call
  // returns, so the test can look for the member's name in the log.
  session->remoteAccepted();
  EXPECT_TRUE(capture->contains("m_MediaDialog"));
}

TEST(MediaSessionBase, UpdateStateEndsOnceAndTellsTheHandler) {
  SAL::SmartPtr<MediaSession> holder;
  mediatest::TestMediaSession* session = makeSession(holder, "audio");
  SAL::SmartPtr<CountingHandler> handler;
  handler.attach(new CountingHandler);
  session->setHandler(handler.get());
  // Making an offer does not start the media: the state stays NEW and the handler hears nothing
  // until an answer brings the remote port.
  session->generateOffer(0);
  EXPECT_EQ(MediaSession::STATE_NEW, session->getState());
  session->handleAnswer(line("audio", 5004, "sendrecv"));
  EXPECT_EQ(MediaSession::STATE_ACTIVE, session->getState());
  EXPECT_EQ(1, handler->started);
  session->handleAnswer(line("audio", 5004, "sendrecv"));
  EXPECT_EQ(1, handler->updated);
  // A zero remote port ends the media once.
  session->handleAnswer(line("audio", 0, nullptr));
  session->handleAnswer(line("audio", 0, nullptr));
  EXPECT_EQ(1, handler->ended);
  // The guard against a second end is the state, not a flag set for good: put back to ACTIVE by
  // hand, the session reports its end again on the next zero port.
  session->setState(MediaSession::STATE_ACTIVE);
  session->handleAnswer(line("audio", 0, nullptr));
  EXPECT_EQ(2, handler->ended);
}

// Hold takes the receiving half away from the active direction and unhold gives it back:
// "sendrecv" becomes "sendonly" and "recvonly" becomes "inactive", and the reverse. Where nothing
// changes, as with "sendonly" put on hold again, neither test may be true.
TEST(MediaSessionBase, HoldOffersAndTheHoldTests) {
  const struct {
    const char* active;
    bool hold;
    const char* offered;
    bool goingOn, goingOff;
  } cases[] = {
      {"sendrecv", true, "sendonly", true, false}, {"recvonly", true, "inactive", true, false},
      {"sendonly", true, "sendonly", false, false}, {"sendonly", false, "sendrecv", false, true},
      {"inactive", false, "recvonly", false, true}, {"sendrecv", false, "sendrecv", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.active) + (c.hold ? " hold" : " unhold"));
    SAL::SmartPtr<MediaSession> holder;
    mediatest::TestMediaSession* session = makeSession(holder, "audio");
    session->generateOffer(0);
    // The direction is swapped before the answer is handled, because the answer turns the current
    // offer into the active description. The hold tests then compare the new offer with that.
    session->getLocalSDPOffer().removeAttribute("sendrecv");
    session->getLocalSDPOffer().addAttribute(c.active);
    session->handleAnswer(line("audio", 5004, "sendrecv"));
    session->setOfferOnHold(c.hold);
    const SDPMediaDescription& offer = session->getLocalSDPOffer();
    EXPECT_EQ(SDPMediaDescription::directionFromString(c.offered), offer.getDirection());
    int directions = 0;
    for (const SDPAttribute& attribute : offer.getAttributes())
      directions += attribute.getName() == "sendrecv" || attribute.getName() == "sendonly" ||
                    attribute.getName() == "recvonly" || attribute.getName() == "inactive";
    // Exactly one direction may remain. A hold that added "sendonly" without removing "sendrecv"
    // could still pass the getDirection check above.
    EXPECT_EQ(1, directions);
    EXPECT_EQ(c.goingOn, session->isLocalGoingOnHold());
    EXPECT_EQ(c.goingOff, session->isLocalGoingOffHold());
  }
}

TEST(MediaSessionBase, AcceptingAnOfferMakesTheAnswerActiveAndTracksRemoteHold) {
  SAL::SmartPtr<MediaSession> holder;
  mediatest::TestMediaSession* session = makeSession(holder, "audio");
  // The first offer counts as an addition and the later ones as updates. Handling an offer only
  // prepares the answer; acceptPendingChange puts it in force, so the two calls go in pairs.
  EXPECT_EQ(MEDIA_OFFER_ADD_ACCEPTABLE, session->handleOffer(line("audio", 5004, "sendrecv")));
  session->acceptPendingChange();
  // The accepted answer also becomes the local offer, so a later offer of ours starts from what is
  // in force.
  EXPECT_TRUE(session->getLocalSDPOffer() == session->getLocalActive());
  EXPECT_FALSE(session->isRemoteOnHold());
  EXPECT_EQ(MEDIA_OFFER_UPDATE_ACCEPTABLE, session->handleOffer(line("audio", 5004, "sendonly")));
  session->acceptPendingChange();
  EXPECT_TRUE(session->isRemoteOnHold());
  // Our direction mirrors the peer's: it only sends, so we only receive.
  EXPECT_EQ(SDP_DIRECTION_RECVONLY, session->getLocalDirection());
  EXPECT_EQ(MEDIA_OFFER_UPDATE_ACCEPTABLE, session->handleOffer(line("audio", 5004, "sendrecv")));
  session->acceptPendingChange();
  EXPECT_FALSE(session->isRemoteOnHold());
}

TEST(MediaSessionBase, UnknownMediaTakeNoPartAndRefuseTheirLine) {
  SAL::SmartPtr<MediaSession> session = UnknownMediaSession::create(nullptr, 2);
  EXPECT_EQ(aString("unknown"), session->getMediaType());
  SDPMediaDescription offer;
  offer.setMediaType("text");
  offer.setTransport("RTP/AVP");
  offer.setPort(5000);
  offer.m_formats.add(SDPFormat(98, "t140/1000", true));
  // The 0 means no part is taken, but an answer is still built. An SDP answer needs a line for
  // each offered one, so the type, transport and format are repeated and port 0 refuses the media.
  EXPECT_EQ(0, session->handleOffer(offer));
  const SDPMediaDescription& answer = session->getLocalSDPAnswer();
  EXPECT_EQ(aString("text"), answer.getMediaType());
  EXPECT_EQ(0, answer.getPort());
  EXPECT_EQ(aString("RTP/AVP"), answer.getTransport());
  ASSERT_EQ(1, answer.getFormatCount());
  EXPECT_EQ(aString("98"), answer.getFormatAt(0)->getName());
  testsupport::LogCapture capture("sal.assert", SAL::LOG_ALL);
  EXPECT_FALSE(session->handleAnswer(offer));
  EXPECT_EQ(0, session->generateOffer(0));
  EXPECT_FALSE(session->regenerateOffer());
  // Three calls but two asserts: one of them declines without logging, so the count is not one per
  // call.
  EXPECT_EQ(2, capture->count("assert(false)"));
}

}  // namespace
