// The user's identities and the device store they read.
#include <gtest/gtest.h>

#include "SAL/OS/Device.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/SIPStack.h"
#include "tests/support/RacingThread.h"

namespace {

using namespace SIP;

// The implementation is built directly from a URI text, with no stack behind it, so these tests
// see only what an identity does by itself.
SAL::SmartPtr<SIPStackIdentity> make(const char* uri) {
  SAL::SmartPtr<SIPStackIdentity> identity;
  identity.attach(new SIPStackIdentityImpl(SipUri(uri)));
  return identity;
}

// An identity lists its own URI as its first associated URI, which is why the count starts at 1
// and adding the same URI again leaves it there. Setting a realm is enough to turn authentication
// on.
TEST(Identity, NewIdentityDefaults) {
  auto id = make("sip:alice@example.com");
  EXPECT_EQ(id->getAssociatedUris().size(), 1);
  EXPECT_EQ(id->getMaxForwards(), 70);
  EXPECT_FALSE(id->isAuthenticationEnabled());
  id->setAuthenticationRealm("example.com");
  EXPECT_TRUE(id->isAuthenticationEnabled());
  id->addIdentity(SipUri("sip:alice@example.com"));
  EXPECT_EQ(id->getAssociatedUris().size(), 1);
}

// The client's state changes mark the identity registered or not on the
// threads that change the state (a sign-out on the application's, a
// provisioning report's sign-in on the socket queue's) while the stack reads
// the mark on its own.
TEST(Identity, RegisteredMarkSetOnTwoThreads) {
  auto id = make("sip:alice@example.com");
  testsupport::RacingThread signIn([&id] { id->setRegistered(true); });
  for (int i = 0; i < 1000; ++i) {
    // This thread's last write is false while the test ends by expecting true, so a
    // setRegistered(true) has to land after the loop. The test relies on finish() for that.
    id->setRegistered(false);
    (void)id->isRegistered();
  }
  signIn.finish();
  EXPECT_TRUE(id->isRegistered());
}

// The digits are split 8, then up to 6, and the last group is always 0: 490154203237518 gives
// 49015420, 323751 and 0, so the final 8 is not carried over. Ten digits leave just 32 for the
// middle group. The SVN is padded to two digits, 5 becoming 05, and an empty or null one becomes
// 00.
TEST(Identity, ImeiUrn) {
  struct {
    const char* imei;
    const char* svn;
    const char* urn;
  } cases[] = {
      {"490154203237518", "5", "urn:gsma:imei:49015420-323751-0;svn=05"},
      {"4901542032", "12", "urn:gsma:imei:49015420-32-0;svn=12"},
      {"490154203237518", "", "urn:gsma:imei:49015420-323751-0;svn=00"},
      {"490154203237518", nullptr, "urn:gsma:imei:49015420-323751-0;svn=00"},
  };
  auto id = make("sip:alice@example.com");
  for (const auto& c : cases) {
    id->storeImeiSv(c.imei, c.svn);
    EXPECT_EQ(std::string(id->getImeiSvUrn().c_str()), c.urn);
  }
}

TEST(Identity, ImeiFromTheDeviceStore) {
  // The store is shared by the whole process, so values left by an earlier test are dropped before
  // the defaults are checked.
  RcseStack::Reset();
  EXPECT_EQ(std::string(SAL::Device::getIMEI().c_str()), "000000000000000");
  EXPECT_EQ(std::string(SAL::Device::getIMSI().c_str()), "0000000000");
  RcseStack::StoreIMEI("490154203237518");
  auto id = make("sip:alice@example.com");
  id->storeImeiSv(SAL::Device::getIMEI().c_str(), SAL::Device::getSvn().c_str());
  EXPECT_EQ(std::string(id->getImeiSvUrn().c_str()), "urn:gsma:imei:49015420-323751-0;svn=00");
  RcseStack::StoreIMEI("");
  // The text starts as "x" so that a getter which leaves its argument untouched is noticed: an
  // empty stored IMEI still counts as success and must overwrite it.
  aString deviceId("x");
  EXPECT_TRUE(SAL::Device::getDeviceId(deviceId));
  EXPECT_TRUE(deviceId.isEmpty());
  RcseStack::StoreMccMnc("");
  EXPECT_TRUE(SAL::Device::getMccMnc().isEmpty());
  // A text longer than its buffer is cut, never written past it.
  RcseStack::StoreHandsetLanguage("a-language-code-far-too-long");
  // The stored text has 28 characters and 9 of them come back.
  EXPECT_EQ(SAL::Device::getHandsetLanguage().getLength(), 9);
  RcseStack::Reset();
  EXPECT_EQ(std::string(SAL::Device::getHandsetModel().c_str()), "Pellisk");
}

// While the mark is set, a tel URI merely joins the list and the main URI stays. A sip URI takes
// over as the main one and leaves a list of one, so the tel URI added before goes too.
TEST(Identity, TemporaryIdentityIsReplacedBySipUriOnly) {
  auto id = make("sip:temp@example.com");
  id->setTemporary();
  id->addIdentity(SipUri("tel:+15551234"));
  EXPECT_EQ(id->getAssociatedUris().size(), 2);
  EXPECT_EQ(std::string(id->getUri().getUriText().c_str()), "sip:temp@example.com");
  // The mark is set again so that this half does not depend on what adding the tel URI did to it.
  id->setTemporary();
  id->addIdentity(SipUri("sip:real@example.com"));
  EXPECT_EQ(std::string(id->getUri().getUriText().c_str()), "sip:real@example.com");
  ASSERT_EQ(id->getAssociatedUris().size(), 1);
}

// Only the scheme of the argument counts, as neither x@y nor +9 is in the list. For sip, the URI
// on the realm's host wins over the earlier visited.net one; for tel, the first added wins.
TEST(Identity, SchemeMapPrefersTheHomeRealm) {
  auto id = make("sip:alice@visited.net");
  id->setAuthenticationRealm("home.net");
  id->addIdentity(SipUri("sip:alice@home.net"));
  id->addIdentity(SipUri("tel:+1111"));
  id->addIdentity(SipUri("tel:+2222"));
  EXPECT_EQ(std::string(id->getUriForScheme(SipUri("sip:x@y")).getHost().c_str()), "home.net");
  EXPECT_EQ(std::string(id->getUriForScheme(SipUri("tel:+9")).getUriText().c_str()), "tel:+1111");
}

// The order of preference is public GRUU, then temporary GRUU, then the plain URI with its
// instance parameter. Each mask bit removes one choice, and with all three set the bare URI is
// left.
TEST(Identity, ContactUriByMask) {
  auto id = make("sip:alice@example.com");
  id->setInstanceId("urn:uuid:1234");
  EXPECT_TRUE(id->getContactUri().hasHdrParameter("+sip.instance"));
  id->setPubGruu(SipUri("sip:alice@example.com;gr=pub"));
  id->setTempGruu(SipUri("sip:tgruu.1@example.com;gr"));
  EXPECT_EQ(std::string(id->getContactUri().getUriText().c_str()), "sip:alice@example.com;gr=pub");
  id->setContactMask(SIPStackIdentity::NO_PUB_GRUU);
  EXPECT_EQ(std::string(id->getContactUri().getUser().c_str()), "tgruu.1");
  id->setContactMask(SIPStackIdentity::NO_PUB_GRUU | SIPStackIdentity::NO_TEMP_GRUU | SIPStackIdentity::NO_INSTANCE_CONTACT);
  EXPECT_EQ(std::string(id->getContactUri().getUriText().c_str()), "sip:alice@example.com");
}

// The identity's own URI gives back the same object, another URI a separate alias. The alias does
// not resolve its parent's URI, but a setting made through it reaches the parent.
TEST(Identity, AliasAnswersWithItsOwnUri) {
  auto id = make("sip:alice@example.com");
  EXPECT_EQ(id->getIdentityForUri(SipUri("sip:alice@example.com")).get(), id.get());
  auto alias = id->getIdentityForUri(SipUri("tel:+15551234"));
  ASSERT_TRUE(alias);
  EXPECT_NE(alias.get(), id.get());
  EXPECT_EQ(std::string(alias->getIdentityUri().getUriText().c_str()), "tel:+15551234");
  EXPECT_FALSE(alias->getIdentityForUri(SipUri("sip:alice@example.com")));
  alias->setMaxForwards(20);
  EXPECT_EQ(id->getMaxForwards(), 20);
}

// The first identity created becomes the default. Lookup ignores the case of the user part and the
// transport parameter, and creating an identity for a known URI puts a new object in the old one's
// place.
TEST(Identity, StackKeepsIdentitiesAndTheDefault) {
  SAL::ConfigurationStore::clear();
  SAL::SmartPtr<SAL::TimerManager> timers = SAL::TimerManager::createVirtual(0);
  SAL::SmartPtr<SIPStack> stack = SIPStackImpl::create(timers.get());
  auto first = stack->createIdentity(SipUri("sip:alice@example.com"));
  auto second = stack->createIdentity(SipUri("sip:bob@example.com"));
  EXPECT_EQ(stack->getDefaultIdentity().get(), first.get());
  EXPECT_EQ(stack->getIdentity(SipUri("sip:BOB@example.com;transport=tcp")).get(), second.get());
  auto replaced = stack->createIdentity(SipUri("sip:bob@example.com"));
  EXPECT_NE(replaced.get(), second.get());
  EXPECT_EQ(stack->getIdentity(SipUri("sip:bob@example.com")).get(), replaced.get());
  stack->clearIdentities();
  EXPECT_FALSE(stack->getDefaultIdentity());
  stack->quit();
}

}  // namespace
