/*
 * Runs real file transfers between two ends in one process and lets a test follow them as a list
 * of text events. A test calls startNetwork, which starts the proxy and the relay, stores the
 * relay's address in the configuration and only then builds and registers the ends. Each end's
 * listener turns callbacks into events under a lock, and the test waits for them by prefix and
 * count. Those waits use real time, while the stacks' timers run on a virtual clock that moves
 * when a test advances it. TearDown prints the traffic and logs of a failed test before it takes
 * everything down.
 */
#pragma once
// Two file-transfer enablers of ours, A (+15550001) and B (+15550002), each
// on its own stack, registered at kamailio on loopback (which relays their
// INVITEs and asserts the sender); their MSRP goes through kamailio's MSRP
// relay. Each end may also run the one-to-one chat enabler on the same
// MSRP dialog manager.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Enablers/MSRP/MSRPDialogManager.h"
#include "Enablers/MSRP/MSRPFileSession.h"
#include "Enablers/RCS/impl/BlockedListSqlite.h"
#include "Enablers/RCS/impl/ChatImpl.h"
#include "Enablers/RCS/impl/FileTransferImpl.h"
#include "Platform/DataRoot.h"
#include "SAL/OS/Device.h"
#include "SAL/OS/File.h"
#include "SAL/OS/TimerManager.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/SIPStack.h"
#include "SIP/Types/Method.h"
#include "SIP/UA/MediaSessions/MediaSessionTracker.h"
#include "support/LogCapture.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "support/SqliteRows.h"
#include "support/WaitUntil.h"
#include "tests/Enablers/Client/FakeCapabilities.h"
#include "tests/Enablers/MSRP/KamailioMsrpRelay.h"
#include "tests/Enablers/RCS/KamailioNetwork.h"
#include "tests/SIP/UA/MediaSessions/MediaPeersFixture.h"

namespace fttest {

using SAL::aString;
using namespace SIP;

using SAL::aString;
using namespace SIP;

// The same size and seed give the same bytes on every run, as the generator's sequence is fixed by
// the C++ standard. Each draw is cut to its low 8 bits, so zero bytes and line ends occur too.
inline std::string randomBytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (char& c : out) c = char(random());
  return out;
}

// Every row of a query on a database file, columns as texts ("" for NULL).
inline std::vector<std::vector<std::string>> queryRows(const std::string& path, const std::string& sql) {
  return testsupport::sqliteRows(path, sql);
}

// Uses the system's own program, so the expected hash doesn't come from the code under test. Its
// output is 40 hex digits followed by the file name, and only the digits are kept.
inline std::string sha1sum(const std::string& path) {
  std::string out;
  testsupport::runProgram({"sha1sum", path}, &out);
  return out.substr(0, 40);
}

// The SHA-1 as the file-selector writes it: upper-case pairs joined by ":".
inline std::string selectorHash(const std::string& hex) {
  // Expects an even number of digits: "a1b2c3" becomes "A1:B2:C3", and the 40 digits of a SHA-1
  // become 20 pairs.
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (i) out += ":";
    out += char(toupper(hex[i]));
    out += char(toupper(hex[i + 1]));
  }
  return out;
}

// Callbacks and test code may use this object from different threads, so m_lock guards its fields.
// `add` takes that lock itself and the mutex is not recursive: a callback has to release it before
// it records an event.
class RecordingFtListener : public RCS::FileTransferListener {
 public:
  bool onIncomingFT(const RCS::FileTransferRecordPtr& record) override {
    // The record is kept before the event is told: a test that saw the
    // event finds it.
    bool accept;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_lastIncoming = record;
      accept = m_acceptOffers;
    }
    add("incoming " + std::string(record->getFileName().c_str()) + " " + std::to_string(record->getFileSize()) + " " +
        record->getRemoteUri().getAddress(true).c_str());
    return accept;
  }
  // A group offer is declined and leaves no event.
  bool onIncomingGroupFT(const RCS::FileTransferRecordPtr&) override { return false; }
  void onFTStart(const RCS::FileTransferRecordPtr&) override { add("start"); }
  // Begins with the text of the plain start event, so waiting for or counting "start" includes
  // deferred starts.
  void onFTStartDeferred(const RCS::FileTransferRecordPtr&) override { add("start deferred"); }
  void onFTEstablished(const RCS::FileTransferRecordPtr&) override { add("established"); }
  void onFTProgress(const RCS::FileTransferRecordPtr& record, uint64_t bytes) override {
    add("progress " + std::to_string(bytes));
    RCS::FileTransferManagerImpl* hangUp = nullptr;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      // Swapping with null takes the request out under the lock, so only the first progress event
      // hangs up. The hang-up itself comes after the lock is released, since a callback made from
      // within it would need the same lock.
      std::swap(hangUp, m_hangUpOnProgress);
    }
    if (hangUp) hangUp->hangupTransfer(record->getSessionId());
  }
  void onFTSuccessful(const RCS::FileTransferRecordPtr& record) override {
    add("successful " + std::string(record->getFilePath().c_str()));
  }
  void onFTFailed(const RCS::FileTransferRecordPtr&, int32_t reason) override {
    add("failed " + std::to_string(reason));
  }
  void onFTDeferredAvailable(const RCS::FileTransferRecordPtr&) override { add("deferred"); }
  void onThumbLoaded(const RCS::FileTransferRecordPtr&) override {}
  void onThumbLoadFailed(const RCS::FileTransferRecordPtr&) override {}
  // Keeps the record like a pushed offer but reports "pull", so a wait for "incoming" does not
  // react to it.
  bool onIncomingFTPull(const RCS::FileTransferRecordPtr& record) override {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_lastIncoming = record;
    }
    add("pull " + std::string(record->getFileName().c_str()));
    return true;
  }

  // Call it before the transfer starts. The pointer is not owned, so the manager must live until
  // the first progress event.
  void hangUpOnFirstProgress(RCS::FileTransferManagerImpl* manager) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_hangUpOnProgress = manager;
  }
  RCS::FileTransferRecordPtr lastIncoming() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_lastIncoming;
  }
  void add(const std::string& e) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_events.push_back(e);
  }
  int countPrefix(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(m_lock);
    int n = 0;
    // Searching backwards from position 0 can match only at the start, which makes this a "starts
    // with" test. Numbers are compared as text as well: "progress 1" also counts "progress 1000".
    for (const auto& x : m_events) n += x.rfind(prefix, 0) == 0;
    return n;
  }
  std::vector<std::string> with(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<std::string> out;
    for (const auto& x : m_events)
      if (x.rfind(prefix, 0) == 0) out.push_back(x);
    return out;
  }
  // Counts events since the listener was made, not since this call. To wait for a second
  // "established", ask for a count of 2. The lock is held only while counting, so callbacks can
  // get in between the polls.
  bool wait(const std::string& prefix, int count = 1, int ms = 30000) {
    return testsupport::waitUntil([&] { return countPrefix(prefix) >= count; }, ms);
  }
  std::string all() {
    std::lock_guard<std::mutex> lock(m_lock);
    std::string s;
    for (const auto& x : m_events) s += x + "; ";
    return s;
  }
  // Gives up the reference to the last record; the list of events stays as it is.
  void clearRecords() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_lastIncoming.clear();
  }

 private:
  std::mutex m_lock;
  std::vector<std::string> m_events;
  RCS::FileTransferRecordPtr m_lastIncoming;
  RCS::FileTransferManagerImpl* m_hangUpOnProgress = nullptr;
  bool m_acceptOffers = true;
};

// One end with all its layers. start builds them from the bottom up, each being handed the ones
// below it, and stop takes them down in the opposite direction.
struct FtEnd {
  SAL::SmartPtr<SAL::TimerManager> timers;
  SAL::SmartPtr<SIPStack> stack;
  SAL::SmartPtr<SIPStackIdentity> identity;
  SAL::SmartPtr<MSRPDialogManager> manager;
  SAL::SmartPtr<mediatest::WireRecorder> wire;
  SAL::SmartPtr<clienttest::FakeCapabilities> capabilities;
  SAL::SmartPtr<RCS::FileTransferManagerImpl> ft;
  SAL::SmartPtr<RecordingFtListener> listener;
  // Only when started with the chat enabler.
  SAL::SmartPtr<RCS::ChatImpl> chat;
  rcstest::NetworkRegistration registration;

  bool start(const std::string& user, RCS::BlockedList* blocked = nullptr, bool withChat = false) {
    if (!mediatest::startLoopbackStack(timers, stack, wire, identity, "sip:" + user + "@rcs.test")) return false;
    // The MSRP relay challenges every user with its own realm.
    identity->setCredentials(user.c_str(), "xyz123", "myrealm");
    MSRPDialogManager::create(manager, stack.get(), nullptr, identity.get());
    // Made before the file-transfer manager, which is given the chat enabler. Without chat that
    // argument is null.
    if (withChat) RCS::ChatImpl::create(chat, nullptr, manager.get(), blocked, stack.get());
    RCS::FileTransferManagerImpl::create(ft, manager.get(), blocked, chat.get(), stack.get());
    capabilities = SAL::adopt(new clienttest::FakeCapabilities);
    ft->setCapabilities(capabilities.get());
    listener.attach(new RecordingFtListener);
    ft->setListener(listener.get());
    return bool(ft);
  }
  // Moves the virtual clock on (delayed media removal, hang-ups).
  void advance(int64_t ms) { timers->fireDueTimers(timers->now() + ms); }
  // The registration goes first, while its stack still runs, then the enablers, the dialog manager
  // they were built on, and the stack. The null checks let this run after a start that failed
  // halfway.
  void stop() {
    registration.reset();
    if (chat) chat->quit();
    chat.clear();
    if (ft) ft->quit();
    ft.clear();
    if (manager) manager->quit();
    manager.clear();
    if (stack) stack->quit();
    stack.clear();
    if (timers) {
      // Moves the virtual clock on by a minute, so that timers still waiting within that time fire
      // before the timer manager quits.
      timers->fireDueTimers(timers->now() + 60000);
      timers->quit();
    }
  }
};

class FileTransferPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    SAL::ConfigurationStore::clear();
    SAL::ConfigurationStore::setInt("Client.VerifyTransportEndpoint", 0);
    SAL::ConfigurationStore::setInt("sdump", 0);
    ::setenv("RCSE_DATA_ROOT", m_root.path().c_str(), 1);
  }
  // Separate from SetUp because tests choose between a blocked list and chat. A failed ASSERT
  // returns from this function only, so a test that must not go on has to check for a fatal
  // failure itself. The blocked list goes to B alone and stays the caller's.
  void startNetwork(RCS::BlockedList* bBlocked = nullptr, bool withChat = false) {
    m_port = m_kamailio.start(rcstest::networkSettings());
    ASSERT_GT(m_port, 0) << m_kamailio.describe();
    ASSERT_NE(0, m_relay.start()) << m_relay.describe();
    SAL::ConfigurationStore::setInt("MSRP.Relay.Enable", 1);
    // The address is known only once the relay runs, and it is stored before either end is built.
    SAL::ConfigurationStore::setString("MSRP.Relay.URI", m_relay.uri().c_str());
    ASSERT_TRUE(a.start("+15550001", nullptr, withChat));
    ASSERT_TRUE(b.start("+15550002", bBlocked, withChat));
    ASSERT_TRUE(a.registration.registerAt(m_port, a.stack.get(), a.identity, "+15550001")) << m_kamailio.describe();
    ASSERT_TRUE(b.registration.registerAt(m_port, b.stack.get(), b.identity, "+15550002")) << m_kamailio.describe();
  }
  void TearDown() override {
    // Printed before anything is stopped. An end that was never started has no recorder and is
    // passed over.
    if (HasFailure()) {
      for (FtEnd* end : {&a, &b}) {
        if (!end->wire) continue;
        for (const auto& packet : end->wire->packets())
          std::cerr << (end == &a ? "A " : "B ") << (packet.outgoing ? ">> " : "<< ") << packet.text.substr(0, 1500)
                    << "\n";
      }
      // Keeps the last 30000 characters: a log of 45000 is printed from position 15000, a shorter
      // one in full.
      std::cerr << m_log.all().substr(m_log.all().size() > 30000 ? m_log.all().size() - 30000 : 0);
      std::cerr << m_relay.log().substr(0, 5000);
    }
    // Both ends stop while relay and proxy still run, so they can still take leave of them. The
    // media tracker is one instance for the process and is released after both.
    a.stop();
    b.stop();
    MediaSessionTrackerImpl::releaseInstance();
    m_relay.stop();
    m_kamailio.stop();
    SAL::ConfigurationStore::clear();
    // The data root goes with the test's folder.
    ::unsetenv("RCSE_DATA_ROOT");
  }
  // Equal sizes and seeds give equal files, so a test can build the expected content again with
  // randomBytes.
  std::string source(const std::string& name, size_t size, unsigned seed) {
    const std::string path = m_files.file(name);
    testsupport::writeFile(path, randomBytes(size, seed));
    return path;
  }
  std::string tempFolder() { return SAL::File::getAppTempFolderUTF8().c_str(); }
  // B accepts the offer it was last given into the temporary folder.
  // Runs both clocks a second at a time until `done` holds, however late
  // the peers' messages come on a loaded machine (a minute at most).
  bool advanceBothUntil(const std::function<bool()>& done) {
    return testsupport::waitUntil(
        [&] {
          // Checked before the clocks move, so they stand still once the condition holds. With a
          // poll every 100 ms, a full minute allows about 600 rounds, or roughly ten minutes of
          // virtual time.
          if (done()) return true;
          a.advance(1000);
          b.advance(1000);
          return false;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(100));
  }
  // An earlier offer also satisfies this wait. For a second transfer, wait for the higher count
  // first, or the record of the previous one may be returned. The result is null if no offer came.
  RCS::FileTransferRecordPtr acceptAtB(const aString& destination = aString()) {
    EXPECT_TRUE(b.listener->wait("incoming")) << b.listener->all();
    RCS::FileTransferRecordPtr offered = b.listener->lastIncoming();
    EXPECT_TRUE(offered);
    if (offered) EXPECT_TRUE(b.ft->acceptTransfer(offered->getSessionId(), destination));
    return offered;
  }
  std::string offer(FtEnd& end) { return end.wire->lastSent("INVITE "); }

  // Data root and source files have separate folders, so what the enablers store doesn't mix with
  // the files offered. Declared ahead of the ends, both folders are removed after them.
  testsupport::TempDir m_root{"ft-peers"};
  testsupport::TempDir m_files{"ft-peers-files"};
  testsupport::LogCapture m_log{SAL::Logger::getRootLogger(), SAL::LOG_INFO};
  testsupport::Kamailio m_kamailio;
  msrptest::KamailioMsrpRelay m_relay;
  int m_port = 0;
  FtEnd a, b;
  const Uri bUri = SipUri("sip:+15550002@rcs.test");
  const Uri aUri = SipUri("sip:+15550001@rcs.test");
};

}  // namespace fttest
