// The observer as B's file-transfer listener, against two file-transfer
// enablers of ours registered at kamailio on loopback with kamailio's MSRP
// relay: A's 60 KB photo.jpg is offered to B's application as 55; command 8
// into the transfer folder brings 56, 57 and 67, and the copy has the
// original's SHA-1; with auto-accept on no command is needed.
#include <gtest/gtest.h>

#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "Enablers/MSRP/MSRPDialogManager.h"
#include "Enablers/RCS/impl/FileTransferImpl.h"
#include "Platform/DataRoot.h"
#include "RcseEventCapture.h"
#include "RcseObserverDoubles.h"
#include "RcseObserverPeerApps.h"
#include "RcseService/RcseObserver.h"
#include "RcseService/RcseObserverContext.h"
#include "SAL/OS/Device.h"
#include "SAL/OS/TimerManager.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/SIPStack.h"
#include "SIP/UA/MediaSessions/MediaSessionTracker.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"
#include "tests/Enablers/Client/FakeCapabilities.h"
#include "tests/Enablers/MSRP/KamailioMsrpRelay.h"
#include "tests/Enablers/RCS/KamailioNetwork.h"

namespace {

using eventtest::fieldsOf;

std::string sha1sum(const std::string& path) {
  std::string out;
  testsupport::runProgram({"sha1sum", path}, &out);
  // The tool prints 40 hex digits, then the file name. Cutting the name off lets the digests of
  // two different paths be compared.
  return out.substr(0, 40);
}

// A's listener: only whether its transfer succeeded.
struct SenderListener : RCS::FileTransferListener {
  // Atomic because the enabler's callback raises it while the test thread polls it.
  std::atomic<int> successful{0};
  bool onIncomingFT(const RCS::FileTransferRecordPtr&) override { return false; }
  bool onIncomingGroupFT(const RCS::FileTransferRecordPtr&) override { return false; }
  void onFTStart(const RCS::FileTransferRecordPtr&) override {}
  void onFTStartDeferred(const RCS::FileTransferRecordPtr&) override {}
  void onFTEstablished(const RCS::FileTransferRecordPtr&) override {}
  void onFTProgress(const RCS::FileTransferRecordPtr&, uint64_t) override {}
  void onFTSuccessful(const RCS::FileTransferRecordPtr&) override { ++successful; }
  void onFTFailed(const RCS::FileTransferRecordPtr&, int32_t) override {}
  void onFTDeferredAvailable(const RCS::FileTransferRecordPtr&) override {}
  void onThumbLoaded(const RCS::FileTransferRecordPtr&) override {}
  void onThumbLoadFailed(const RCS::FileTransferRecordPtr&) override {}
  bool onIncomingFTPull(const RCS::FileTransferRecordPtr&) override { return false; }
};

// One party of a transfer with its own timers, stack, identity and enabler. start builds them from
// the bottom up, registration follows separately through registerAt, and stop takes them down in
// the opposite order.
struct End {
  SAL::SmartPtr<SAL::TimerManager> timers;
  SAL::SmartPtr<SIP::SIPStack> stack;
  SAL::SmartPtr<SIP::SIPStackIdentity> identity;
  SAL::SmartPtr<SIP::MSRPDialogManager> manager;
  SAL::SmartPtr<clienttest::FakeCapabilities> capabilities;
  SAL::SmartPtr<RCS::FileTransferManagerImpl> ft;
  rcstest::NetworkRegistration registration;

  bool start(const std::string& user) {
    timers = SAL::TimerManager::createVirtual(1000000);
    stack = SIP::SIPStackImpl::create(timers.get());
    if (!stack->initializeTransport(0, 5, 0, 0)) return false;
    // Comes after the transport is initialized, because only then is the local port known.
    stack->forceLocalAddress(SAL::Host("127.0.0.1", stack->getLocalPort()));
    identity = stack->createIdentity(SIP::SipUri(("sip:" + user + "@rcs.test").c_str()));
    identity->setRegistered(true);
    stack->setDefaultIdentityUri(identity->getUri());
    identity->setCredentials(user.c_str(), "xyz123", "myrealm");
    // The file-transfer manager below is built on this one, which in turn needs the stack and the
    // identity.
    SIP::MSRPDialogManager::create(manager, stack.get(), nullptr, identity.get());
    RCS::FileTransferManagerImpl::create(ft, manager.get(), nullptr, nullptr, stack.get());
    capabilities = SAL::adopt(new clienttest::FakeCapabilities);
    if (ft) ft->setCapabilities(capabilities.get());
    // False if the enabler was not created, so SetUp stops there instead of using an empty
    // pointer.
    return bool(ft);
  }
  // The registration goes first, while the stack it was made with still exists; then the enabler,
  // the MSRP manager, the stack and the timers. The checks let it run on a party whose start ended
  // early, for example after a failed transport.
  void stop() {
    registration.reset();
    if (ft) ft->quit();
    ft.clear();
    if (manager) manager->quit();
    manager.clear();
    if (stack) stack->quit();
    stack.clear();
    if (timers) {
      // Lets timers due within the next 60000 units of the timer clock run now, after their users
      // have quit and before the timer manager itself ends.
      timers->fireDueTimers(timers->now() + 60000);
      timers->quit();
    }
  }
};

using observertest::PeerApps;

// A facade that offers file transfer alone; every other enabler comes back as an empty pointer.
struct FileTransferOnly : RCS::RcsServices {
  SAL::SmartPtr<RCS::FileTransferManager> ft;
  SAL::SmartPtr<RCS::Chat> getChat() override { return SAL::SmartPtr<RCS::Chat>(); }
  SAL::SmartPtr<RCS::GroupChat> getGroupChat() override { return SAL::SmartPtr<RCS::GroupChat>(); }
  SAL::SmartPtr<RCS::FileTransferManager> getFileTransfer() override { return ft; }
  SAL::SmartPtr<RCS::RcsLocationShare> getLocationShare() override { return SAL::SmartPtr<RCS::RcsLocationShare>(); }
  SAL::SmartPtr<RCS::BlockedList> getBlockedList() override { return SAL::SmartPtr<RCS::BlockedList>(); }
  SAL::SmartPtr<RCS::EndUserConfirmationManager> getEndUserConfirmation() override {
    return SAL::SmartPtr<RCS::EndUserConfirmationManager>();
  }
  // Does nothing on purpose: the enabler belongs to End b, whose stop() ends it.
  void quit() override {}
};

// Sets up two parties, A sending and B receiving, with the observer listening on B's side. Tests
// send from A and read what B's application was told from the lines the sender captured.
class ObserverFileTransferPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("RCSE_DATA_ROOT", m_root.path().c_str(), 1);
    RcseStack::StoreIMSI(observertest::kImsi);
    // B's observer, signed in by hand (its own client is not used here).
    monitor.enabled = true;
    monitor.type = EProvisionTypeManual;
    // One object plays all four phone-side roles, so everything the observer reports goes through
    // the same capturing sender.
    observer = SAL::adopt(new RcseObserver(&apps, &apps, &apps, &apps, &monitor));
    apps.observer = observer.get();
    ASSERT_TRUE(observer->Init());
    ASSERT_NE(observer->Context(), nullptr);
    ASSERT_TRUE(Platform::ensureFolder(Platform::Folder::Transfer));
    ASSERT_TRUE(Platform::ensureFolder(Platform::Folder::PublicDocuments));
    // The settings are written after Init because the sign-in fills the same store and could
    // replace them.
    SAL::ConfigurationStore::setInt("Client.VerifyTransportEndpoint", 0);
    SAL::ConfigurationStore::setInt("RCS.MAX_SIZE_FILE_TR", 0);
    SAL::ConfigurationStore::setInt("RCS.FT_AUTO_ACCEPT", 0);
    m_port = m_kamailio.start(rcstest::networkSettings());
    ASSERT_GT(m_port, 0) << m_kamailio.describe();
    ASSERT_NE(0, m_relay.start()) << m_relay.describe();
    SAL::ConfigurationStore::setInt("MSRP.Relay.Enable", 1);
    // The relay's address is known only once it runs, and it has to be in the store before the two
    // parties are built.
    SAL::ConfigurationStore::setString("MSRP.Relay.URI", m_relay.uri().c_str());
    ASSERT_TRUE(a.start("+15550001"));
    ASSERT_TRUE(b.start("+15550002"));
    aListener.attach(new SenderListener);
    a.ft->setListener(aListener.get());
    services = SAL::adopt(new FileTransferOnly);
    services->ft = b.ft;
    // Puts B's enabler in place of the one from the observer's own client. This happens before B
    // registers, so the observer is connected by the time an offer can arrive.
    observer->Context()->SetServices(services);
    // The replaced facade took its chat along; this facade has none, so a
    // chat of the test's own stands in.
    observer->Context()->SetChat(SAL::adopt(new RCS::ChatImpl(observer->Context()->Msrp().get())));
    ASSERT_TRUE(a.registration.registerAt(m_port, a.stack.get(), a.identity, "+15550001")) << m_kamailio.describe();
    ASSERT_TRUE(b.registration.registerAt(m_port, b.stack.get(), b.identity, "+15550002")) << m_kamailio.describe();
  }
  // The parties stop before the observer, and the relay and kamailio last, once nothing that talks
  // to them is left. The observer may be missing if SetUp ended early.
  void TearDown() override {
    a.stop();
    b.stop();
    if (observer) observer->quit();
    observer.clear();
    SIP::MediaSessionTrackerImpl::releaseInstance();
    m_relay.stop();
    m_kamailio.stop();
    // The data root goes with the test's folder.
    ::unsetenv("RCSE_DATA_ROOT");
  }
  // Splits each captured line and keeps those whose second field is the code, in order of arrival.
  // A result is read as events(55)[0][6]: first event 55, field 6. Lines with fewer than two
  // fields are skipped.
  std::vector<std::vector<std::string>> events(int code) {
    std::vector<std::vector<std::string>> out;
    std::lock_guard<std::mutex> hold(sender.lock);
    for (const std::string& line : sender.lines) {
      std::vector<std::string> f = fieldsOf(line);
      if (f.size() > 1 && f[1] == std::to_string(code)) out.push_back(f);
    }
    return out;
  }
  // Returns as soon as at least count such events are there, or false after 30 seconds; more than
  // count also satisfies it.
  bool waitEvent(int code, size_t count = 1) {
    return testsupport::waitUntil([&] { return events(code).size() >= count; }, 30000);
  }
  std::string photo() {
    const std::string path = Platform::folderPath(Platform::Folder::PublicDocuments) + "/photo.jpg";
    // A fixed seed gives the same bytes in each run. The size is 60 * 1024 = 61440, the number the
    // tests expect in the offer.
    std::mt19937 random(7);
    std::string bytes(61440, '\0');
    for (char& c : bytes) c = char(random());
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path is handed out.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // Offers the file from A to B's address. The type decides whether B's application sees a file
  // transfer or an image share.
  void send(const std::string& path, int32_t type = RCS::FileTransferTypeNormal) {
    RCS::FileTransferRecordPtr sent;
    a.ft->addFile(sent, SAL::aString(path.c_str()), SIP::SipUri("sip:+15550002@rcs.test"), type, SAL::aString(),
                  SAL::aString(), false);
    ASSERT_TRUE(sent);
  }

  // Declared first and therefore destroyed last, after all the members that may still use files in
  // it.
  testsupport::TempDir m_root{"observer-ft-peers"};
  testsupport::Kamailio m_kamailio;
  msrptest::KamailioMsrpRelay m_relay;
  int m_port = 0;
  observertest::ObserverMonitor monitor;
  eventtest::CapturingSender sender;
  // The sender has to be declared before this, as the applications are constructed from it. Both,
  // like the monitor, stand before the observer, which is given plain pointers to them.
  PeerApps apps{sender};
  SAL::SmartPtr<RcseObserver> observer;
  SAL::SmartPtr<FileTransferOnly> services;
  SAL::SmartPtr<SenderListener> aListener;
  End a, b;
};

TEST_F(ObserverFileTransferPeers, OfferedFileIsAnnouncedAndSavedIntoTheTransferFolder) {
  const std::string original = photo();
  send(original);
  ASSERT_TRUE(waitEvent(55));
  const std::vector<std::string> offer = events(55)[0];
  EXPECT_EQ(offer[6], "photo.jpg");
  EXPECT_EQ(offer[19], "61440");
  EXPECT_EQ(offer[3], "+15550001");
  const std::string target = Platform::folderPath(Platform::Folder::Transfer) + "/photo.jpg";
  // Field 23 identifies the transfer: the command sends back the value from the offer, and event
  // 67 must carry the same one.
  observer->AcceptFileTransfer(offer[23].c_str(), target.c_str());
  // On failure the number of 68 events is printed, which shows whether that event came instead.
  ASSERT_TRUE(waitEvent(67)) << events(68).size();
  // A learns of the success on its own, possibly later than B's 67, so it gets its own wait.
  ASSERT_TRUE(testsupport::waitUntil([&] { return aListener->successful > 0; }, 30000));
  EXPECT_EQ(events(56).size(), 1u);
  ASSERT_FALSE(events(57).empty());
  // Progress may come in several steps; only the last one has to say 100.
  EXPECT_EQ(events(57).back()[17], "100");
  EXPECT_EQ(events(67)[0][23], offer[23]);
  EXPECT_EQ(sha1sum(target), sha1sum(original));
}

TEST_F(ObserverFileTransferPeers, AutoAcceptNeedsNoCommand) {
  // Auto-accept is switched on both in the configuration and in the store, where SetUp had written
  // 0.
  monitor.AutomaticallyAccept = true;
  SAL::ConfigurationStore::setInt("RCS.FT_AUTO_ACCEPT", 1);
  const std::string original = photo();
  send(original);
  ASSERT_TRUE(waitEvent(55));
  ASSERT_TRUE(waitEvent(67));
  // No command named a target here, so the copy is looked for in the transfer folder under the
  // offered name.
  EXPECT_EQ(sha1sum(Platform::folderPath(Platform::Folder::Transfer) + "/photo.jpg"), sha1sum(original));
}

// An image shared in a call is offered as 58; command 11 saves it into the
// transfer folder with 59, 60 and 91.
TEST_F(ObserverFileTransferPeers, SharedImageIsOfferedAndSavedOnCommandEleven) {
  const std::string original = photo();
  // The type is the only difference from the first test's send; it must lead to 58 and, as checked
  // below, to no 55.
  send(original, RCS::FileTransferTypeImageShare);
  ASSERT_TRUE(waitEvent(58)) << events(1011).size();
  const std::vector<std::string> offer = events(58)[0];
  EXPECT_EQ(offer[6], "photo.jpg");
  EXPECT_EQ(offer[19], "61440");
  EXPECT_EQ(offer[3], "+15550001");
  EXPECT_TRUE(events(55).empty());
  const std::string target = Platform::folderPath(Platform::Folder::Transfer) + "/photo.jpg";
  observer->AcceptImageShare(offer[23].c_str(), target.c_str());
  ASSERT_TRUE(waitEvent(91)) << events(92).size();
  EXPECT_EQ(events(59).size(), 1u);
  ASSERT_FALSE(events(60).empty());
  EXPECT_EQ(events(91)[0][23], offer[23]);
  // Here the final event itself carries the 100, in the same field 17 that the progress events of
  // a file transfer use.
  EXPECT_EQ(events(91)[0][17], "100");
  // The image share must end with its own event and not also with 67, the one for file transfers.
  EXPECT_TRUE(events(67).empty());
  EXPECT_EQ(sha1sum(target), sha1sum(original));
}

}  // namespace
