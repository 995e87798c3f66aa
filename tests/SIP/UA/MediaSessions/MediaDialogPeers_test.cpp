// Two stacks of ours on loopback UDP, each the other's proxy: re-INVITEs
// that cross (one offering hold) are both refused with 491 and both calls
// stay up; a transfer one side asks of the other is followed with sipfrag
// NOTIFYs until the new call is up and the old one is left.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <string>
#include <vector>

#include "tests/SIP/UA/MediaSessions/MediaPeersFixture.h"

namespace mediatest {
namespace {

class RecordingProgress : public ReferProgressHandler {
 public:
  void onReferProgress(MediaDialog*, MessagePtr& m) override { add("progress " + code(m)); }
  void onReferSucceeded(MediaDialog*, MessagePtr& m) override { add("succeeded " + code(m)); }
  void onReferFailed(MediaDialog*, MessagePtr& m) override { add("failed " + code(m)); }
  static std::string code(const MessagePtr& m) { return std::to_string(m ? m->getStatusCode() : 0); }
  void add(const std::string& event) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_events.push_back(event);
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_events;
  }

 private:
  std::mutex m_lock;
  std::vector<std::string> m_events;
};

// The two stacks' proxy: forwards every datagram from one to the other, and
// holds them while told to, so that two requests can cross for sure.
class Relay {
 public:
  Relay() {
    m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      socklen_t length = sizeof address;
      ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
      m_port = ntohs(address.sin_port);
    }
  }
  ~Relay() {
    stop();
    if (m_fd >= 0) ::close(m_fd);
  }
  int port() const { return m_port; }
  void start(int first, int second) {
    m_first = first;
    m_second = second;
    m_thread = std::thread([this] { run(); });
  }
  void stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
  }
  void hold(bool on) { m_hold = on; }
  // The datagrams held so far.
  int held() {
    std::lock_guard<std::mutex> lock(m_lock);
    return int(m_held.size());
  }
  // The held datagrams bound for a port whose text begins with `start`.
  int heldFor(int port, const std::string& start = "") {
    std::lock_guard<std::mutex> lock(m_lock);
    int n = 0;
    for (const auto& packet : m_held) n += packet.first == port && packet.second.rfind(start, 0) == 0 ? 1 : 0;
    return n;
  }

 private:
  void run() {
    char buffer[65536];
    while (!m_stop) {
      if (!m_hold) {
        std::deque<std::pair<int, std::string>> due;
        {
          std::lock_guard<std::mutex> lock(m_lock);
          due.swap(m_held);
        }
        for (const auto& packet : due) forward(packet.first, packet.second);
      }
      pollfd entry{m_fd, POLLIN, 0};
      if (::poll(&entry, 1, 5) <= 0) continue;
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t n = ::recvfrom(m_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n <= 0) continue;
      const int to = ntohs(from.sin_port) == m_first ? m_second : m_first;
      std::lock_guard<std::mutex> lock(m_lock);
      m_held.emplace_back(to, std::string(buffer, size_t(n)));
    }
  }
  void forward(int port, const std::string& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(uint16_t(port));
    ::sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  int m_fd = -1;
  int m_port = 0;
  int m_first = 0, m_second = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_hold{false};
  std::mutex m_lock;
  std::deque<std::pair<int, std::string>> m_held;
  std::thread m_thread;
};

class MediaPeers : public MediaPeersFixture {
 protected:
  void SetUp() override {
    MediaPeersFixture::SetUp();
    ASSERT_TRUE(m_them.start("bob"));
    ASSERT_NE(0, m_relay.port());
    m_relay.start(m_us.port(), m_them.port());
    ASSERT_TRUE(m_us.setProxy(m_relay.port()));
    ASSERT_TRUE(m_them.setProxy(m_relay.port()));
  }
  void TearDown() override {
    m_relay.stop();
    m_them.stop();
    MediaPeersFixture::TearDown();
  }
  // alice calls bob, who answers: both dialogs established.
  void call(SAL::SmartPtr<MediaDialog>& ours, SAL::SmartPtr<MediaDialog>& theirs) {
    m_us.manager->createDialog(ours, SipUri("sip:bob@example.com"), false);
    ours->setListener(m_us.listener.get());
    ours->addMedia("audio", MediaDialog::Attributes(17));
    ours->addMedia("video", MediaDialog::Attributes(17));
    ours->sendOffer();
    theirs = m_them.handler->waitDialog(0);
    ASSERT_TRUE(theirs);
    ASSERT_TRUE(m_them.wire->waitSent("SIP/2.0 180"));
    theirs->acceptPendingChange();
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return m_us.listener->has("established") && m_them.listener->has("established"); }, 10000))
        << m_us.listener->all() << " / " << m_them.listener->all();
  }
  // The ACKs a side has received.
  static int acksReceived(PeerSide& side) {
    int n = 0;
    for (const auto& packet : side.wire->packets()) n += !packet.outgoing && packet.text.rfind("ACK ", 0) == 0;
    return n;
  }
  // A re-offer that waits for its owner's word (reported with no status)
  // is accepted once, after the side has rung (it had `offers` such reports
  // and `rings` 180s before).
  static void takeOffer(PeerSide& side, SAL::SmartPtr<MediaDialog>& dialog, int offers, int rings, bool& taken) {
    if (taken || side.listener->count("update -1") <= offers || side.wire->sent("SIP/2.0 180") <= rings) return;
    dialog->acceptPendingChange();
    taken = true;
  }
  // After a re-INVITE one side accepted: both dialogs are back at rest and
  // the ACK has reached the side that accepted (which had `acks` before).
  void settle(SAL::SmartPtr<MediaDialog>& ours, SAL::SmartPtr<MediaDialog>& theirs, PeerSide& accepting, int acks) {
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
          return acksReceived(accepting) > acks && ours->getSDPState() == MediaDialog::SDPStateActive &&
                 theirs->getSDPState() == MediaDialog::SDPStateActive;
        },
        10000))
        << m_us.listener->all() << " / " << m_them.listener->all();
  }
  PeerSide m_them;
  Relay m_relay;
};

TEST_F(MediaPeers, CrossingReInvitesAreBothRefusedAndTheCallsStayUp) {
  SAL::SmartPtr<MediaDialog> ours, theirs;
  ASSERT_NO_FATAL_FAILURE(call(ours, theirs));
  // The relay holds both INVITEs until both are on their way and then
  // forwards them one after the other, but each 491 goes straight to the
  // INVITE's sender. On a loaded machine the first stack's 491 may reach the
  // other before the relay's second INVITE does: that stack's offer has
  // ended by then and it rightly accepts the INVITE, so the INVITEs did not
  // cross at the stacks. The calls are then put back as they were (the hold
  // taken back if bob took it) and the crossing is tried again.
  bool crossed = false;
  int ourRefusalsSent = 0, theirRefusalsSent = 0;
  for (int attempt = 0; attempt < 4 && !crossed; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    const int our491 = m_us.listener->count("update 491"), their491 = m_them.listener->count("update 491");
    const int our200 = m_us.listener->count("update 200"), their200 = m_them.listener->count("update 200");
    const int ourAcks = acksReceived(m_us), theirAcks = acksReceived(m_them);
    const int ourOffers = m_us.listener->count("update -1"), theirOffers = m_them.listener->count("update -1");
    const int ourRings = m_us.wire->sent("SIP/2.0 180"), theirRings = m_them.wire->sent("SIP/2.0 180");
    ourRefusalsSent = m_us.wire->sent("SIP/2.0 491");
    theirRefusalsSent = m_them.wire->sent("SIP/2.0 491");
    // Both offers are pending before either leaves: ours puts bob on hold.
    for (int i = 0; i < ours->getMediaCount(); ++i) ours->getMedia(i)->setOfferOnHold(true);
    MessagePtr ourInvite(nullptr), theirInvite(nullptr);
    ours->sendOffer(&ourInvite);
    theirs->sendOffer(&theirInvite);
    ASSERT_TRUE(ourInvite);
    ASSERT_TRUE(theirInvite);
    EXPECT_EQ(MediaDialog::SDPStateActiveOfferPending, ours->getSDPState());
    const int ourInvites = m_relay.heldFor(m_them.port(), "INVITE "),
              theirInvites = m_relay.heldFor(m_us.port(), "INVITE ");
    m_relay.hold(true);
    ours->sendInvite(ourInvite);
    theirs->sendInvite(theirInvite);
    // An INVITE each way (on a loaded machine ours may have been sent again
    // before theirs left, and a late datagram of the call may be held
    // beside them: only the INVITEs count).
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
          return m_relay.heldFor(m_us.port(), "INVITE ") > theirInvites &&
                 m_relay.heldFor(m_them.port(), "INVITE ") > ourInvites;
        },
        5000));
    m_relay.hold(false);
    // Each side learns how its own INVITE ended. An INVITE that a side
    // reads after its own offer was refused waits for its owner's word when
    // it changes something (ours offers hold): the owner takes it.
    bool ourTaken = false, theirTaken = false;
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
          takeOffer(m_us, ours, ourOffers, ourRings, ourTaken);
          takeOffer(m_them, theirs, theirOffers, theirRings, theirTaken);
          return (m_us.listener->count("update 491") > our491 || m_us.listener->count("update 200") > our200) &&
                 (m_them.listener->count("update 491") > their491 || m_them.listener->count("update 200") > their200);
        },
        10000))
        << m_us.listener->all() << " / " << m_them.listener->all();
    const bool ourRefused = m_us.listener->count("update 491") > our491;
    const bool theirRefused = m_them.listener->count("update 491") > their491;
    crossed = ourRefused && theirRefused;
    if (crossed) break;
    // Not crossed: one was refused, the other accepted.
    ASSERT_NE(ourRefused, theirRefused) << m_us.listener->all() << " / " << m_them.listener->all();
    // bob accepted when ours was the INVITE that went through, and alice
    // when bob's did.
    if (theirRefused) {
      ASSERT_NO_FATAL_FAILURE(settle(ours, theirs, m_them, theirAcks));
    } else {
      ASSERT_NO_FATAL_FAILURE(settle(ours, theirs, m_us, ourAcks));
    }
    if (ours->isLocalHold()) {
      // bob took the hold: taken back before the next try.
      for (int i = 0; i < ours->getMediaCount(); ++i) ours->getMedia(i)->setOfferOnHold(false);
      const int resumed = m_us.listener->count("update 200"), acks = acksReceived(m_them);
      const int offers = m_them.listener->count("update -1"), rings = m_them.wire->sent("SIP/2.0 180");
      MessagePtr resume(nullptr);
      ours->sendOffer(&resume);
      ASSERT_TRUE(resume);
      ours->sendInvite(resume);
      bool taken = false;
      ASSERT_TRUE(testsupport::waitUntil(
          [&] {
            takeOffer(m_them, theirs, offers, rings, taken);
            return m_us.listener->count("update 200") > resumed;
          },
          10000))
          << m_us.listener->all() << " / " << m_them.listener->all();
      ASSERT_NO_FATAL_FAILURE(settle(ours, theirs, m_them, acks));
      ASSERT_FALSE(ours->isLocalHold());
    }
  }
  ASSERT_TRUE(crossed) << "the re-INVITEs never crossed: " << m_us.listener->all() << " / "
                       << m_them.listener->all();
  // Crossed: both refused, and both calls stay up as they were.
  EXPECT_EQ(MediaDialog::SDPStateActive, ours->getSDPState());
  EXPECT_EQ(MediaDialog::SDPStateActive, theirs->getSDPState());
  EXPECT_EQ(ourRefusalsSent + 1, m_us.wire->sent("SIP/2.0 491"));
  EXPECT_EQ(theirRefusalsSent + 1, m_them.wire->sent("SIP/2.0 491"));
  EXPECT_EQ(0, m_us.wire->sent("BYE "));
  EXPECT_EQ(0, m_them.wire->sent("BYE "));
  EXPECT_FALSE(ours->isLocalHold());
}

TEST_F(MediaPeers, TransferIsFollowedUntilTheNewCallIsUp) {
  SAL::SmartPtr<MediaDialog> ours, theirs;
  ASSERT_NO_FATAL_FAILURE(call(ours, theirs));
  SAL::SmartPtr<RecordingProgress> referrer, transferee;
  referrer.attach(new RecordingProgress);
  transferee.attach(new RecordingProgress);
  SAL::SmartPtr<LockedListener> carolsCall;
  carolsCall.attach(new LockedListener);
  // bob asks alice to call carol (whose calls bob's stack takes too).
  theirs->referTo(SipUri("sip:carol@example.com"), referrer.get());
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_us.listener->has("refer"); }, 10000));
  ASSERT_TRUE(ours->acceptRefer(carolsCall.get(), transferee.get()));
  SAL::SmartPtr<MediaDialog> carol = m_them.handler->waitDialog(1);
  ASSERT_TRUE(carol);
  ASSERT_TRUE(m_them.wire->waitSent("SIP/2.0 180", 2));
  carol->acceptPendingChange();
  ASSERT_TRUE(testsupport::waitUntil([&] { return carolsCall->has("established"); }, 10000)) << carolsCall->all();
  // The old call is left by the transferee.
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_them.listener->has("ended 0"); }, 10000))
      << m_them.listener->all();
  ASSERT_TRUE(testsupport::waitUntil([&] { return referrer->events().size() >= 4; }, 10000));
  EXPECT_EQ((std::vector<std::string>{"progress 202", "progress 100", "progress 180", "succeeded 200"}),
            referrer->events());
  EXPECT_EQ((std::vector<std::string>{"progress 100", "progress 180", "succeeded 200"}), transferee->events());
}

}  // namespace
}  // namespace mediatest
