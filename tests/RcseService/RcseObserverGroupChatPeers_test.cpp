// The observer's group chat commands and events against the real group chat
// enabler and a conference focus on loopback: the application's command 16
// makes a chat at the focus (two invitees, the subject), 73 pairs its local
// id with the chat's id, 75 follows the focus's answer, a message goes out
// as a CPIM (1007 before its state), and leaving gives 79 then 77.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "RcseEventCapture.h"
#include "RcseObserverDoubles.h"
#include "RcseObserverPeerApps.h"
#include "RcseService/RcseIpcTokenList.h"
#include "RcseService/RcseObserver.h"
#include "RcseService/RcseObserverContext.h"
#include "SAL/OS/Device.h"
#include "tests/Enablers/RCS/GroupChatFixture.h"

namespace {

using eventtest::fieldsOf;

using observertest::PeerApps;

// The facade as far as this test needs it: the fixture's group chat enabler.
struct EnablerServices : RCS::RcsServices {
  SAL::SmartPtr<RCS::GroupChat> group;
  SAL::SmartPtr<RCS::Chat> getChat() override { return SAL::SmartPtr<RCS::Chat>(); }
  SAL::SmartPtr<RCS::GroupChat> getGroupChat() override { return group; }
  SAL::SmartPtr<RCS::FileTransferManager> getFileTransfer() override {
    return SAL::SmartPtr<RCS::FileTransferManager>();
  }
  SAL::SmartPtr<RCS::RcsLocationShare> getLocationShare() override { return SAL::SmartPtr<RCS::RcsLocationShare>(); }
  SAL::SmartPtr<RCS::BlockedList> getBlockedList() override { return SAL::SmartPtr<RCS::BlockedList>(); }
  SAL::SmartPtr<RCS::EndUserConfirmationManager> getEndUserConfirmation() override {
    return SAL::SmartPtr<RCS::EndUserConfirmationManager>();
  }
  void quit() override {}
};

class ObserverGroupChatPeers : public grouptest::GroupChatFixture {
 protected:
  void TearDown() override {
    if (observer) observer->quit();
    observer.clear();
    GroupChatFixture::TearDown();
  }
  // The observer, signed in by hand (its own client is not used here), on
  // the fixture's enabler.
  void startObserver() {
    RcseStack::StoreIMSI(observertest::kImsi);
    monitor.enabled = true;
    monitor.type = EProvisionTypeManual;
    observer = SAL::adopt(new RcseObserver(&apps, &apps, &apps, &apps, &monitor));
    apps.observer = observer.get();
    ASSERT_TRUE(observer->Init());
    ASSERT_NE(observer->Context(), nullptr);
    // The sign-in filled the store: the focus is A's conference factory again.
    SAL::ConfigurationStore::setString("MSRP.ConferenceFactoryUri", "sip:focus@rcs.test");
    services = SAL::adopt(new EnablerServices);
    services->group = m_enabler;
    observer->Context()->SetServices(services);
    // The replaced facade took its chat along; this facade has none, so a
    // chat of the test's own stands in.
    observer->Context()->SetChat(SAL::adopt(new RCS::ChatImpl(observer->Context()->Msrp().get())));
  }
  std::vector<std::vector<std::string>> events(int code) {
    std::vector<std::vector<std::string>> out;
    std::lock_guard<std::mutex> hold(sender.lock);
    for (const std::string& line : sender.lines) {
      std::vector<std::string> f = fieldsOf(line);
      if (f.size() > 1 && f[1] == std::to_string(code)) out.push_back(f);
    }
    return out;
  }
  bool waitEvent(int code, size_t count = 1) {
    return testsupport::waitUntil([&] { return events(code).size() >= count; }, 15000);
  }
  // The codes of the group events, in order.
  std::vector<std::string> groupCodes() {
    std::vector<std::string> out;
    std::lock_guard<std::mutex> hold(sender.lock);
    for (const std::string& line : sender.lines) {
      const std::string code = fieldsOf(line)[1];
      if (code == "73" || code == "75" || code == "77" || code == "79" || code == "1007" || code == "1008" ||
          code == "1009" || code == "1056" || code == "1030")
        out.push_back(code);
    }
    return out;
  }

  observertest::ObserverMonitor monitor;
  eventtest::CapturingSender sender;
  PeerApps apps{sender};
  SAL::SmartPtr<RcseObserver> observer;
  SAL::SmartPtr<EnablerServices> services;
};

TEST_F(ObserverGroupChatPeers, CreateSendAndLeaveThroughTheObserver) {
  startFocus();
  startA();
  startObserver();
  IpcTokenList participants;
  participants.Add("+15550002");
  participants.Add("+15550003");
  observer->EstablishGroupChat(participants.Text(), "S", 5, nullptr);
  ASSERT_EQ(events(73).size(), 1u);
  const std::string cid = events(73)[0][23];
  EXPECT_EQ(events(73)[0][22], "5");
  ASSERT_FALSE(cid.empty());
  ASSERT_TRUE(m_focus->waitDialog(0));
  const std::string invite = m_focus->invite(0);
  EXPECT_NE(std::string::npos, invite.find("Subject: S")) << invite;
  EXPECT_NE(std::string::npos, invite.find("Contribution-ID: " + cid)) << invite;
  EXPECT_NE(std::string::npos, invite.find("+15550002")) << invite;
  EXPECT_NE(std::string::npos, invite.find("+15550003")) << invite;
  ASSERT_TRUE(waitEvent(75)) << m_log.all().substr(0, 4000);
  EXPECT_EQ(events(75)[0][23], cid);
  // Joined once the conference subscription that follows is out (a command
  // racing it would race the dialog layer).
  ASSERT_TRUE(testsupport::waitUntil([&] { return sentCount("SUBSCRIBE ") > 0; }, 10000));

  // A message: 1007 (its id) comes before any state of it.
  observer->SendGroupChatMessage(cid.c_str(), "hi", 9);
  ASSERT_TRUE(m_focus->waitCpim("hi"));
  ASSERT_EQ(events(1007).size(), 1u);
  EXPECT_EQ(events(1007)[0][22], "9");
  const std::string messageId = events(1007)[0][5];
  EXPECT_NE(messageId, "\x02");
  std::vector<std::string> codes = groupCodes();
  const auto stored = std::find(codes.begin(), codes.end(), "1007");
  ASSERT_NE(stored, codes.end());
  EXPECT_EQ(std::find(codes.begin(), stored, "1056"), stored);
  EXPECT_EQ(std::find(codes.begin(), stored, "1009"), stored);

  // A message into a chat the enabler does not know.
  observer->SendGroupChatMessage("unknown-chat", "x", 10);
  ASSERT_EQ(events(1008).size(), 1u);
  EXPECT_EQ(events(1008)[0][7], "-1");

  // Leaving: 79 (-301), then 77.
  observer->TerminateGroupChatSession(cid.c_str());
  ASSERT_TRUE(waitEvent(77)) << m_log.all().substr(0, 4000);
  codes = groupCodes();
  const auto failed = std::find(codes.begin(), codes.end(), "79");
  const auto ended = std::find(codes.begin(), codes.end(), "77");
  ASSERT_NE(failed, codes.end());
  EXPECT_LT(failed - codes.begin(), ended - codes.begin());
  EXPECT_EQ(events(79)[0][7], "-301");
  EXPECT_EQ(events(77)[0][23], cid);
}

}  // namespace
