// The first run's loopback IMS core carries MSRP: with the manual file that
// skellan's loopback profile writes, read the way the service reads it,
// alice and bob (each with the password the core's database holds for them)
// authenticate to the core's relay, offer the path it granted, and chat
// through it both ways.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "MsrpChatTestSupport.h"
#include "LoopbackImsCore.h"
#include "Platform/DataRoot.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "Skellan/LoopbackProfile.h"

namespace {

using namespace SIP;
using SAL::aString;

class MsrpLoopbackCoreRelay : public msrptest::ChatFixture {
 protected:
  void TearDown() override {
    msrptest::ChatFixture::TearDown();
    m_core.stop();
  }

  // The manual file's key and value lines into the configuration, as the
  // service's observer stores them.
  static void applyManualFile(const std::string& path) {
    std::ifstream in(path);
    std::string key, value;
    while (std::getline(in, key)) {
      if (!std::getline(in, value)) value.clear();
      if (!key.empty()) SAL::ConfigurationStore::setString(key.c_str(), value.c_str());
    }
  }

  // An endpoint of rcse.test whose identity holds the user's credentials
  // before its chat session binds (and so authenticates to the relay).
  End& coreEnd(const char* user) {
    End end;
    end.stack = SIP::SIPStackImpl::create(m_timers.get(), m_queue.get());
    end.stack->forceLocalAddress(SAL::Host("127.0.0.1"));
    end.identity = end.stack->createIdentity(SIP::SipUri((std::string("sip:") + user + "@rcse.test").c_str()));
    // As the service sets them: the name and password, for any realm.
    end.identity->setCredentials(user, m_core.password(user).c_str(), nullptr);
    SIP::MSRPDialogManager::create(end.manager, end.stack.get(), nullptr, end.identity.get());
    end.manager->createDialog(end.dialog, SIP::SipUri("sip:peer@rcse.test"), false);
    SIP::MSRPChatSession::create(end.session, end.dialog.get(), 0, 0, SIP::MSRPChatSession::Parameters());
    end.events = SAL::adopt(new msrptest::ChatEvents());
    end.session->setMSRPHandler(end.events.get());
    m_ends.push_back(end);
    return m_ends.back();
  }

  msrptest::LoopbackImsCore m_core;
};

TEST_F(MsrpLoopbackCoreRelay, AliceAndBobChatThroughTheRelay) {
  ASSERT_NE(0, m_core.start()) << m_core.describe();
  const std::string port = std::to_string(m_core.port());

  // skellan --profile loopback --sip-port <port> --password-file <alice's>.
  Skellan::ProfileSettings settings{"loopback", m_core.port(), m_core.passwordFile("alice")};
  std::string why;
  ASSERT_TRUE(Skellan::WriteProfile(settings, why)) << why;
  applyManualFile(Platform::folderPathWithSlash(Platform::Folder::Shared) + "cfg_mc_rcse.test.txt");
  EXPECT_EQ(1, SAL::ConfigurationStore::getInt("MSRP.Relay.Enable", 0));
  EXPECT_EQ("msrp://127.0.0.1:" + port + ";tcp", SAL::ConfigurationStore::getStdString("MSRP.Relay.URI", ""));
  EXPECT_EQ(m_core.password("alice"), SAL::ConfigurationStore::getStdString("PASSWORD", ""));

  End& alice = coreEnd("alice");
  End& bob = coreEnd("bob");
  ASSERT_TRUE(testsupport::waitUntil([&] { return alice->isTransportReady() && bob->isTransportReady(); }, 20000))
      << m_core.log();
  // Each authenticated with its own account of the subscriber table.
  EXPECT_NE(std::string::npos, m_core.log().find("MSRP-AUTH alice")) << m_core.log();
  EXPECT_NE(std::string::npos, m_core.log().find("MSRP-AUTH bob")) << m_core.log();
  // The granted path is written into the offer just after the transport is
  // ready (on the socket thread): read through the locked copy.
  const std::string relayPrefix = "msrp://127.0.0.1:" + port + "/";
  ASSERT_TRUE(testsupport::waitUntil(
      [&] {
        return msrptest::attribute(alice->copyLocalSDPOffer(), "path").find(relayPrefix) == 0 &&
               msrptest::attribute(bob->copyLocalSDPOffer(), "path").find(relayPrefix) == 0;
      },
      20000))
      << m_core.log();

  ASSERT_EQ(MEDIA_OFFER_ADD_ACCEPTABLE, bob->handleOffer(alice->copyLocalSDPOffer()));
  bob->acceptPendingChange();
  EXPECT_EQ(0u, msrptest::attribute(bob->copyLocalSDPAnswer(), "path").find(relayPrefix));
  ASSERT_TRUE(alice->handleAnswer(bob->copyLocalSDPAnswer()));
  bob->startMedia();
  alice->startMedia();
  ASSERT_TRUE(alice.events->waitFor("connected", 1, 20000)) << alice.events->all() << m_core.log();

  SimpleMessage plain;
  plain.setHeader("Content-Type", "text/plain");
  plain.setBody(aString("hello bob"), false);
  const aString id = alice->sendMessage(plain, false, false);
  ASSERT_TRUE(bob.events->waitFor("message", 1, 20000)) << bob.events->all() << m_core.log();
  EXPECT_EQ("message " + std::string(id.c_str()) + " text/plain hello bob", bob.events->with("message")[0]);
  ASSERT_TRUE(alice.events->waitFor("success " + std::string(id.c_str()), 1, 20000)) << alice.events->all();

  plain.setBody(aString("hello alice"), false);
  const aString back = bob->sendMessage(plain, false, false);
  ASSERT_TRUE(alice.events->waitFor("message", 1, 20000)) << alice.events->all() << m_core.log();
  EXPECT_EQ("message " + std::string(back.c_str()) + " text/plain hello alice", alice.events->with("message")[0]);
  EXPECT_EQ(0, alice.events->count("error") + bob.events->count("error"));
  EXPECT_EQ(0, alice.events->count("failed") + bob.events->count("failed"));
}

}  // namespace
