// The client's side of the network-event seam: what is posted to the
// platform's dispatcher (directly, by the simulated device, or by the netlink
// monitor in a private network namespace) reaches a real client.
#include "Enablers/Client/impl/ClientNetworkEvents.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Enablers/Client/impl/MobileTech.h"
#include "Enablers/Client/impl/SIPClientImpl.h"
#include "Platform/NetlinkMonitor.h"
#include "Platform/NetworkEvents.h"
#include "Platform/SimulatedDevice.h"
#include "SAL/OS/Device.h"
#include "SAL/OS/TimerManager.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "support/RunProgram.h"
#include "support/WaitUntil.h"

using SAL::ConfigurationStore;
using namespace SIP;

namespace {

// The real client, with each entry point of the seam noted before it runs.
// Only calls from outside count: the client's own calls of these entry
// points while it reacts (a technology change re-reads the SIM countries)
// are not noted.
class RecordingClient : public SIPClientImpl {
 public:
  RecordingClient(SAL::SmartPtr<SIPClient>& out, SAL::TimerManager* timers)
      : SIPClientImpl(out, "001010000000001", timers) {}

  void onConnectionEvent(int32_t event, int32_t value) override {
    Outer outer(*this, "connection " + std::to_string(event) + " " + std::to_string(value));
    SIPClientImpl::onConnectionEvent(event, value);
  }
  void onSimOrCarrierChanged() override {
    // The device store holds the new texts by the time the client is told.
    Outer outer(*this,
                std::string("sim ") + SAL::Device::getMccMnc().c_str() + " " + SAL::Device::getMccMncOperator().c_str());
    SIPClientImpl::onSimOrCarrierChanged();
  }
  void setNetworkTechnology(int32_t technology, bool roaming) override {
    Outer outer(*this, "technology " + std::to_string(technology) + " " + std::to_string(int(roaming)));
    SIPClientImpl::setNetworkTechnology(technology, roaming);
  }
  void setNetworkInfo(const char* text) override {
    Outer outer(*this, std::string("info ") + text);
    SIPClientImpl::setNetworkInfo(text);
  }

  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<std::string> out;
    out.swap(m_calls);
    return out;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_calls.size();
  }

 private:
  // Notes the call when no other entry point is running on this thread.
  struct Outer {
    Outer(RecordingClient& client, const std::string& call) {
      if (s_depth++ == 0) client.note(call);
    }
    ~Outer() { --s_depth; }
  };
  static thread_local int s_depth;

  void note(const std::string& call) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_calls.push_back(call);
  }
  std::mutex m_lock;
  std::vector<std::string> m_calls;
};

thread_local int RecordingClient::s_depth = 0;

using Calls = std::vector<std::string>;

class ClientNetworkEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ConfigurationStore::clear();
    RcseStack::Reset();
    timers = SAL::TimerManager::createVirtual(1000000);
    SAL::SmartPtr<SIPClient> out;
    recording = new RecordingClient(out, timers.get());
    recording->release();
    client = out;
  }
  void TearDown() override {
    EXPECT_FALSE(Platform::NetworkEvents::hasSink());
    client->quit();
    client.clear();
    timers->quit();
    RcseStack::Reset();
    ConfigurationStore::clear();
  }

  SAL::SmartPtr<SAL::TimerManager> timers;
  SAL::SmartPtr<SIPClient> client;
  RecordingClient* recording = nullptr;
};

TEST_F(ClientNetworkEventsTest, PostedEventsReachTheClient) {
  {
    ClientNetworkEvents events(client);
    ASSERT_TRUE(events.attach());
    EXPECT_TRUE(events.isAttached());
    EXPECT_TRUE(Platform::NetworkEvents::postConnectionEvent(15, 0));
    EXPECT_TRUE(Platform::NetworkEvents::postConnectionEvent(30, 0));
    EXPECT_TRUE(Platform::NetworkEvents::postSimOrCarrierChanged("26201", "310260"));
    EXPECT_TRUE(Platform::NetworkEvents::postSimOrCarrierChanged("", "23410"));
    EXPECT_TRUE(Platform::NetworkEvents::postNetworkTechnology(40, true));
    EXPECT_TRUE(Platform::NetworkEvents::postAccessNetworkInfo("3GPP-E-UTRAN-FDD; utran-cell-id-3gpp=2620100010"));
    EXPECT_EQ((Calls{"connection 15 0", "connection 30 0", "sim 26201 310260", "sim 000000 23410", "technology 40 1",
                     "info 3GPP-E-UTRAN-FDD; utran-cell-id-3gpp=2620100010"}),
              recording->take());
    // The calls did their work in the client: its technology tracker follows.
    ASSERT_TRUE(client->getTechnologyTracker());
    EXPECT_EQ(40, client->getTechnologyTracker()->getTechnology());
    EXPECT_TRUE(client->getTechnologyTracker()->isRoaming());

    // A second adapter cannot take the seam while the first holds it.
    ClientNetworkEvents second(client);
    EXPECT_FALSE(second.attach());
    EXPECT_FALSE(second.isAttached());
  }
  // The adapter is gone: nothing is delivered any more.
  EXPECT_FALSE(Platform::NetworkEvents::postConnectionEvent(15, 0));
  EXPECT_TRUE(recording->take().empty());
}

TEST_F(ClientNetworkEventsTest, SimulatedDeviceReachesTheClient) {
  ClientNetworkEvents events(client);
  ASSERT_TRUE(events.attach());
  Platform::SimulatedDevice device;
  device.setSimAndOperator("26201", "26201");
  device.setBearer(100);
  device.setDataConnection(true);
  device.setRoaming(true);
  device.setAccessNetworkInfo("IEEE-802.11");
  EXPECT_EQ((Calls{"sim 26201 26201", "technology 100 0", "connection 15 0", "connection 5 0", "technology 100 1",
                   "info IEEE-802.11"}),
            recording->take());
  events.detach();
  EXPECT_FALSE(events.isAttached());
  device.setBearer(40);
  EXPECT_TRUE(recording->take().empty());
}

TEST_F(ClientNetworkEventsTest, AnAddressChangeInAPrivateNamespaceReachesTheClient) {
  ClientNetworkEvents events(client);
  ASSERT_TRUE(events.attach());
  std::thread worker([&] {
    ASSERT_EQ(0, unshare(CLONE_NEWNET)) << strerror(errno);
    struct stat process {}, thread {};
    ASSERT_EQ(0, stat("/proc/self/ns/net", &process));
    ASSERT_EQ(0, stat("/proc/thread-self/ns/net", &thread));
    ASSERT_NE(process.st_ino, thread.st_ino) << "still in the host's network namespace";
    Platform::NetlinkMonitor monitor(nullptr, Platform::NetlinkMonitorOptions{std::chrono::milliseconds(100),
                                                                              std::chrono::milliseconds(1000), true});
    ASSERT_TRUE(monitor.start());
    std::string ip = "ip";
    for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
      if (access(path, X_OK) == 0) {
        ip = path;
        break;
      }
    ASSERT_EQ(0, testsupport::runProgram({ip, "addr", "add", "10.20.30.40/24", "dev", "lo"}));
    EXPECT_TRUE(testsupport::waitUntil([&] { return recording->count() > 0; }, 5000));
    monitor.stop();
  });
  worker.join();
  events.detach();
  EXPECT_EQ(Calls{"connection 15 0"}, recording->take());
}

}  // namespace
