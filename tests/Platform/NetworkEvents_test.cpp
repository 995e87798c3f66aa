// The network-event dispatcher (one sink, synchronous, ordered, detach waits
// for a call in progress) and the simulated device that posts through it.
#include "Platform/NetworkEvents.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/SimulatedDevice.h"

namespace {

using namespace Platform;

// Each callback is written as one line of text and passed to the virtual add, so the sinks further
// down change what happens during a delivery by overriding add alone. Callbacks run on whichever
// thread posts, which is why the entries sit behind a lock.
class RecordingSink : public NetworkEventSink {
 public:
  void onConnectionEvent(int32_t event, int32_t detail) override {
    add("connection " + std::to_string(event) + " " + std::to_string(detail));
  }
  void onSimOrCarrierChanged(const std::string& sim, const std::string& op) override {
    add("sim '" + sim + "' '" + op + "'");
  }
  void onNetworkTechnology(int32_t technology, bool roaming) override {
    add("technology " + std::to_string(technology) + " " + std::to_string(int(roaming)));
  }
  void onAccessNetworkInfo(const std::string& text) override { add("info '" + text + "'"); }

  // The swap empties the log under the lock, so each call returns only what arrived since the
  // previous one. The table test at the end relies on this to compare one case at a time.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<std::string> out;
    out.swap(m_entries);
    return out;
  }

 protected:
  virtual void add(const std::string& entry) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_entries.push_back(entry);
  }

 private:
  std::mutex m_lock;
  std::vector<std::string> m_entries;
};

class NetworkEventsTest : public ::testing::Test {
 protected:
  // This also runs when an ASSERT ends a test early, so the dispatcher drops its pointer before
  // the fixture's sink is destroyed. It removes that sink only: a test that attaches a sink of its
  // own has to detach it itself, or the check here fails, since the dispatcher is shared by all
  // tests.
  void TearDown() override {
    NetworkEvents::detach(&sink);
    EXPECT_FALSE(NetworkEvents::hasSink());
  }
  RecordingSink sink;
};

using Entries = std::vector<std::string>;

TEST_F(NetworkEventsTest, DeliversEveryKindInOrder) {
  ASSERT_TRUE(NetworkEvents::attach(&sink));
  EXPECT_TRUE(NetworkEvents::hasSink());
  EXPECT_TRUE(NetworkEvents::postConnectionEvent(5, 0));
  EXPECT_TRUE(NetworkEvents::postConnectionEvent(15, 0));
  EXPECT_TRUE(NetworkEvents::postSimOrCarrierChanged("26201", "26202"));
  EXPECT_TRUE(NetworkEvents::postNetworkTechnology(40, true));
  EXPECT_TRUE(NetworkEvents::postAccessNetworkInfo("3GPP-E-UTRAN-FDD; utran-cell-id-3gpp=262011234567"));
  EXPECT_TRUE(NetworkEvents::postConnectionEvent(30, 0));
  // The entries are compared right after the posts with no waiting, which works because a post
  // returns only after the sink has been called.
  EXPECT_EQ((Entries{"connection 5 0", "connection 15 0", "sim '26201' '26202'", "technology 40 1",
                     "info '3GPP-E-UTRAN-FDD; utran-cell-id-3gpp=262011234567'", "connection 30 0"}),
            sink.take());
}

TEST_F(NetworkEventsTest, OneSinkAtATimeAndNothingWithoutOne) {
  // The result of a post tells whether a sink received it, so without one it is false.
  EXPECT_FALSE(NetworkEvents::postConnectionEvent(15, 0));
  EXPECT_FALSE(NetworkEvents::attach(nullptr));
  ASSERT_TRUE(NetworkEvents::attach(&sink));
  // Attaching the sink that is already attached succeeds but does not register it twice: the next
  // post yields one entry, and a single detach is enough.
  EXPECT_TRUE(NetworkEvents::attach(&sink));
  RecordingSink other;
  EXPECT_FALSE(NetworkEvents::attach(&other));
  NetworkEvents::detach(&other);  // not the attached one: no effect
  EXPECT_TRUE(NetworkEvents::postConnectionEvent(15, 0));
  EXPECT_TRUE(other.take().empty());
  EXPECT_EQ(Entries{"connection 15 0"}, sink.take());

  NetworkEvents::detach(&sink);
  EXPECT_FALSE(NetworkEvents::hasSink());
  EXPECT_FALSE(NetworkEvents::postConnectionEvent(30, 0));
  EXPECT_FALSE(NetworkEvents::postNetworkTechnology(100, false));
  EXPECT_TRUE(sink.take().empty());
  // The seam is free again for the next owner.
  ASSERT_TRUE(NetworkEvents::attach(&other));
  EXPECT_TRUE(NetworkEvents::postConnectionEvent(5, 0));
  EXPECT_EQ(Entries{"connection 5 0"}, other.take());
  NetworkEvents::detach(&other);
}

// A sink whose connection events wait until the test lets them go.
class BlockingSink : public RecordingSink {
 public:
  // The sink fulfils entered once it is inside a call, and the test ends that call through
  // release. The test must assign release before attaching, because waiting on a shared_future
  // without state is undefined.
  std::promise<void> entered;
  std::shared_future<void> release;

 protected:
  void add(const std::string& entry) override {
    RecordingSink::add(entry);
    // exchange returns the previous value, so only the first call gets in here. A second set_value
    // on the same promise would throw.
    if (!m_once.exchange(true)) {
      entered.set_value();
      release.wait();
    }
  }

 private:
  std::atomic<bool> m_once{false};
};

TEST_F(NetworkEventsTest, DetachWaitsForTheCallInProgress) {
  BlockingSink blocking;
  std::promise<void> go;
  blocking.release = go.get_future().share();
  ASSERT_TRUE(NetworkEvents::attach(&blocking));

  std::thread poster([] { NetworkEvents::postConnectionEvent(15, 0); });
  // Once this returns, the post is known to be inside the sink. Without the wait the detacher
  // could run first, and there would be no call in progress to wait for.
  blocking.entered.get_future().wait();
  std::atomic<bool> detached{false};
  std::thread detacher([&] {
    NetworkEvents::detach(&blocking);
    detached = true;
  });
  // The pause gives the detacher time to reach detach and, if it did not wait, to return. A slow
  // machine can make the check less strict but cannot make it fail wrongly.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(detached.load()) << "detach returned while the sink was still being called";
  // This has to come before the joins: the poster is held in release.wait() and detach waits for
  // the poster, so joining first would hang.
  go.set_value();
  detacher.join();
  poster.join();
  EXPECT_TRUE(detached.load());
  EXPECT_FALSE(NetworkEvents::postConnectionEvent(5, 0));
  EXPECT_EQ(Entries{"connection 15 0"}, blocking.take());
}

// Posts race with detach on other threads: once detach has returned, the
// sink hears nothing more.
class WatchingSink : public RecordingSink {
 public:
  std::atomic<bool> detachReturned{false};
  std::atomic<int> callsAfterDetach{0};
  std::atomic<int> calls{0};

 protected:
  void add(const std::string&) override {
    ++calls;
    // The flag is set just after detach returns, so a call that slips into that gap is not
    // counted. What is counted is certainly late.
    if (detachReturned) ++callsAfterDetach;
  }
};

TEST_F(NetworkEventsTest, NoCallAfterDetachReturns) {
  // The race falls differently each time, hence the repetition, with a fresh sink per round.
  for (int round = 0; round < 20; ++round) {
    WatchingSink watching;
    ASSERT_TRUE(NetworkEvents::attach(&watching));
    std::atomic<bool> stop{false};
    std::vector<std::thread> posters;
    for (int i = 0; i < 3; ++i)
      posters.emplace_back([&stop, i] {
        // The limit ends a poster even if stop is never set: three threads make at most 6000 posts
        // a round, with events 15, 16 and 17.
        for (int n = 0; n < 2000 && !stop; ++n) NetworkEvents::postConnectionEvent(15 + i, n);
      });
    while (watching.calls < 10) std::this_thread::yield();
    NetworkEvents::detach(&watching);
    watching.detachReturned = true;
    stop = true;
    // The threads hold stop by reference and may still be posting, so they are joined before the
    // counter is read and the round's locals go away.
    for (std::thread& t : posters) t.join();
    EXPECT_EQ(0, watching.callsAfterDetach.load()) << "round " << round;
  }
}

// A sink that leaves the seam from within one of its own calls.
class SelfDetachingSink : public RecordingSink {
 protected:
  // The call that detach would normally wait for is the one running here, so waiting for it would
  // never end. The entry is recorded first, which shows that the delivery itself took place.
  void add(const std::string& entry) override {
    RecordingSink::add(entry);
    NetworkEvents::detach(this);
    // A post from within the call reaches no one any more.
    if (NetworkEvents::postConnectionEvent(99, 0)) RecordingSink::add("reached after detach");
  }
};

TEST_F(NetworkEventsTest, DetachFromWithinACallReturnsAtOnce) {
  SelfDetachingSink self;
  ASSERT_TRUE(NetworkEvents::attach(&self));
  // The post counts as delivered although the sink left during it. The next one finds no sink, and
  // the single entry below shows that event 99 did not come back in either.
  EXPECT_TRUE(NetworkEvents::postConnectionEvent(30, 0));
  EXPECT_FALSE(NetworkEvents::postConnectionEvent(30, 0));
  EXPECT_EQ(Entries{"connection 30 0"}, self.take());
}

TEST_F(NetworkEventsTest, SimulatedDevicePostsAsThePhoneSideReports) {
  ASSERT_TRUE(NetworkEvents::attach(&sink));
  SimulatedDevice device;
  // The cases share one device and run in order, each starting from the state the earlier ones
  // left. Roaming switched on in the fourth case is why the later bearer 100 gives "technology 100
  // 1". Setting a value that is already in place is accepted but posts nothing, while a refused
  // value returns false and posts nothing.
  const struct {
    const char* what;
    std::function<bool()> change;
    bool accepted;
    Entries expected;
  } cases[] = {
      {"bearer LTE", [&] { return device.setBearer(40); }, true, {"technology 40 0", "connection 15 0"}},
      {"same bearer", [&] { return device.setBearer(40); }, true, {}},
      {"unknown bearer", [&] { return device.setBearer(41); }, false, {}},
      {"roaming", [&] { return device.setRoaming(true); }, true, {"technology 40 1"}},
      {"bearer Wi-Fi while roaming", [&] { return device.setBearer(100); }, true,
       {"technology 100 1", "connection 15 0"}},
      {"data connection up", [&] { return device.setDataConnection(true); }, true, {"connection 5 0"}},
      {"data connection up again", [&] { return device.setDataConnection(true); }, true, {}},
      {"data connection down", [&] { return device.setDataConnection(false); }, true, {"connection 0 0"}},
      {"SIM", [&] { return device.setSimMccMnc("26201"); }, true, {"sim '26201' ''"}},
      {"serving network", [&] { return device.setOperatorMccMnc("310260"); }, true, {"sim '26201' '310260'"}},
      {"SIM swap", [&] { return device.setSimAndOperator("23410", "23410"); }, true, {"sim '23410' '23410'"}},
      {"same SIM", [&] { return device.setSimMccMnc("23410"); }, true, {}},
      {"bad MCC-MNC", [&] { return device.setSimMccMnc("2341x"); }, false, {}},
      {"short MCC-MNC", [&] { return device.setOperatorMccMnc("2341"); }, false, {}},
      {"SIM removed", [&] { return device.setSimMccMnc(""); }, true, {"sim '' '23410'"}},
      {"network info", [&] { return device.setAccessNetworkInfo("IEEE-802.11"); }, true, {"info 'IEEE-802.11'"}},
      {"network info with a line break", [&] { return device.setAccessNetworkInfo("a\r\nVia: x"); }, false, {}},
  };
  for (const auto& c : cases) {
    // The change runs inside this check and posts synchronously, so its entries are complete when
    // take is called on the next line.
    EXPECT_EQ(c.accepted, c.change()) << c.what;
    EXPECT_EQ(c.expected, sink.take()) << c.what;
  }
  // The refused values left no trace: bearer 41, "2341" and the text with a line break did not
  // replace what was set before or after them.
  EXPECT_EQ(100, device.bearer());
  EXPECT_TRUE(device.roaming());
  EXPECT_FALSE(device.dataConnection());
  EXPECT_EQ("", device.simMccMnc());
  EXPECT_EQ("23410", device.operatorMccMnc());
  EXPECT_EQ("IEEE-802.11", device.accessNetworkInfo());
}

}  // namespace
