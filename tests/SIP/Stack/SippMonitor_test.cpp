// The connection monitor over real UDP sockets against sipp on loopback
// (probe timers scaled down): a silent peer, a peer answering 503 then 403,
// and an OPTIONS from the peer answered while the monitor runs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>
#include <fstream>
#include <regex>

#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/ConnectionMonitor.h"
#include "SIP/Stack/SIPStack.h"
#include "tests/support/ExternalProgram.h"
#include "tests/support/Sipp.h"
#include "tests/SIP/Stack/SippStackFixture.h"

namespace {

using namespace SIP;
using testsupport::ExternalProgram;

using testsupport::readFile;
using testsupport::startSipp;
using testsupport::udpPortTaken;

using Listener = stacktest::CountingListener;

// Runs the stack's connection monitor against one scripted sipp peer per case. A test scales the
// timers, starts sipp to learn its port, starts the stack with that port as its proxy, and then
// hands a States listener to the monitor. The order matters, because the stack needs sipp's port
// and the monitor needs the stack.
class SippMonitor : public stacktest::SippStackTest {
 protected:
  // The stack of the base, with alice as its default identity too.
  void startStack(int sippPort) {
    // The base creates m_stack, so the default identity can only be set after this call.
    SippStackTest::startStack(sippPort);
    m_stack->setDefaultIdentityUri(SipUri("sip:alice@example.com"));
  }

  // The tests hold the stack through its interface, while the monitor's state is read through the
  // implementation class. The cast gives null if m_stack is empty or of another type.
  SIPStackImpl* impl() { return dynamic_cast<SIPStackImpl*>(m_stack.get()); }
};

// Keeps every reported state in order of arrival, so a test can compare the whole sequence and
// notice an extra or repeated report.
class States : public ConnectionMonitorListener {
 public:
  void onConnectionStateChanged(ConnectionMonitor* monitor) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_states.push_back(monitor->getState());
  }
  // Returns a copy made under the lock, so the test thread can poll and compare while another
  // thread appends.
  std::vector<int> get() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_states;
  }

 private:
  std::mutex m_mutex;  // the timer and socket-queue threads report
  std::vector<int> m_states;
};

// SetUp clears the configuration store, so each test sets these values itself, before it starts
// the stack.
void scaleMonitor() {
  SAL::ConfigurationStore::setInt("SIP.ConnectionCheckInterval", 300);
  SAL::ConfigurationStore::setInt("SIP.ConnectionWarningTime", 300);
  SAL::ConfigurationStore::setInt("SIP.ConnectionFailedTime", 500);
}

// Takes one OPTIONS and never answers. The pause keeps sipp's socket open meanwhile, so the
// monitor meets silence and not a closed port.
const char* const kSilentPeer = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="silent peer">
  <recv request="OPTIONS"/>
  <pause milliseconds="1500"/>
</scenario>
)";

TEST_F(SippMonitor, SilentPeerGivesProblemThenFailed) {
  scaleMonitor();
  ExternalProgram sipp;
  const int port = startSipp(sipp, kSilentPeer);
  ASSERT_NE(port, 0) << sipp.describe();
  startStack(port);
  SAL::SmartPtr<States> states;
  states.attach(new States);
  m_stack->startConnectionMonitor(states.get());
  // Waits for two reports before comparing. The comparison then covers order and count: 1 has to
  // come before 2, with no repeat of either.
  ASSERT_TRUE(testsupport::waitUntil([&] { return states->get().size() >= 2; }, 10000)) << sipp.describe();
  EXPECT_EQ(states->get(), (std::vector<int>{1, 2}));
  EXPECT_EQ(sipp.wait(15000), 0) << sipp.describe() << readFile(sipp.dir().file("errors.log"));
}

// A probe answered 503 (the path still counts as good: nothing reported);
// the peer's own OPTIONS then gets 200 from the monitor.
const char* const kUnavailablePeer = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="unavailable peer">
  <recv request="OPTIONS"/>
  <send><![CDATA[
SIP/2.0 503 Service Unavailable
[last_Via:]
[last_From:]
[last_To:];tag=[pid]p[call_number]
[last_Call-ID:]
[last_CSeq:]
Content-Length: 0

]]></send>
  <send><![CDATA[
OPTIONS sip:alice@127.0.0.1 SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: <sip:peer@example.com>;tag=[pid]q[call_number]
To: <sip:alice@example.com>
Call-ID: [call_id]
CSeq: 1 OPTIONS
Max-Forwards: 70
Content-Length: 0

]]></send>
  <recv response="200"/>
</scenario>
)";

// A probe answered 403: rejected.
const char* const kForbiddingPeer = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="forbidding peer">
  <recv request="OPTIONS"/>
  <send><![CDATA[
SIP/2.0 403 Forbidden
[last_Via:]
[last_From:]
[last_To:];tag=[pid]p[call_number]
[last_Call-ID:]
[last_CSeq:]
Content-Length: 0

]]></send>
</scenario>
)";

// A probe answered 100 Trying and then 403: rejected all the same.
const char* const kTryingThenForbiddingPeer = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="trying then forbidding peer">
  <recv request="OPTIONS"/>
  <send><![CDATA[
SIP/2.0 100 Trying
[last_Via:]
[last_From:]
[last_To:]
[last_Call-ID:]
[last_CSeq:]
Content-Length: 0

]]></send>
  <pause milliseconds="100"/>
  <send><![CDATA[
SIP/2.0 403 Forbidden
[last_Via:]
[last_From:]
[last_To:];tag=[pid]p[call_number]
[last_Call-ID:]
[last_CSeq:]
Content-Length: 0

]]></send>
</scenario>
)";

TEST_F(SippMonitor, ServiceUnavailableKeepsGoodAndPeerOptionsGet200) {
  scaleMonitor();
  ExternalProgram sipp;
  const int port = startSipp(sipp, kUnavailablePeer);
  ASSERT_NE(port, 0) << sipp.describe();
  startStack(port);
  SAL::SmartPtr<States> states;
  states.attach(new States);
  m_stack->startConnectionMonitor(states.get());
  // sipp ends with 0 only after its own OPTIONS got the 200, which comes after it sent the 503.
  // Waiting for that first gives the checks below their meaning, since an empty list would also be
  // seen before any probe went out.
  EXPECT_EQ(sipp.wait(15000), 0) << sipp.describe() << readFile(sipp.dir().file("errors.log"));
  EXPECT_TRUE(states->get().empty());
  EXPECT_EQ(impl()->getConnectionMonitor()->getState(), 0);
}

TEST_F(SippMonitor, ForbiddenRejects) {
  const struct {
    const char* name;
    const char* scenario;
  } cases[] = {
      {"403", kForbiddingPeer},
      {"100 then 403", kTryingThenForbiddingPeer},
  };
  // SetUp and TearDown run once per test, not once per case, so each pass builds its own sipp and
  // stack and takes the stack down itself.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scaleMonitor();
    ExternalProgram sipp;
    const int port = startSipp(sipp, c.scenario);
    ASSERT_NE(port, 0) << sipp.describe();
    startStack(port);
    SAL::SmartPtr<States> states;
    states.attach(new States);
    m_stack->startConnectionMonitor(states.get());
    ASSERT_TRUE(testsupport::waitUntil([&] { return !states->get().empty(); }, 10000)) << sipp.describe();
    EXPECT_EQ(sipp.wait(15000), 0) << sipp.describe() << readFile(sipp.dir().file("errors.log"));
    // Exactly one report is accepted. In the second case a report caused by the 100 would show up
    // as an extra entry here.
    EXPECT_EQ(states->get(), (std::vector<int>{3}));
    // Shuts the stack down while this pass's listener and sipp still exist, since both go out of
    // scope at the end of the pass. TearDown copes with the pointer cleared here.
    m_stack->quit();
    m_stack.clear();
  }
}

}  // namespace
