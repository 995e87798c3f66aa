// The network self-configuration test on the virtual clock: which probes
// run for each pattern of answers, the result codes, the transport left
// set, and the padded request sizes; and a probe's time-out on the timer
// thread meeting its answer on the socket-queue thread.
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "SIP/Stack/SelfConfiguration.h"
#include "support/LogGate.h"
#include "tests/SIP/Stack/StackFixture.h"

namespace stacktest {
namespace {

class ResultRecorder : public SelfConfigurationListener {
 public:
  void onSelfConfigurationResult(int code) override { results.push_back(code); }
  std::vector<int> results;
};

std::string answer(const LoopbackNetwork::Packet& p, int status) {
  MessagePtr req(p.bytes.c_str(), p.bytes.getLength());
  Via via;
  req->getTopVia(via);
  return "SIP/2.0 " + std::to_string(status) + " X\r\nVia: " + via.getText().c_str() +
         "\r\nFrom: " + req->getFrom().c_str() + "\r\nTo: " + req->getHeader("To").c_str() +
         ";tag=peer\r\nCall-ID: " + req->getCallID().c_str() + "\r\nCSeq: " + req->getCSeq().c_str() +
         "\r\nContent-Length: 0\r\n\r\n";
}

class SelfConfigurationTest : public StackFixture {
 protected:
  void SetUp() override {
    StackFixture::SetUp();
    m_recorder.attach(new ResultRecorder);
  }

  // Runs a new test for ms of virtual time; the n-th probe (by first
  // transmission) is answered with statuses[n], or left silent for 0.
  void runWith(const std::vector<int>& statuses, int64_t ms = 40000) {
    m_probes.clear();
    m_test = SelfConfiguration::create(m_stack.get(), m_identity.get());
    m_test->start(m_recorder.get());
    keepRunning(statuses, ms);
  }
  // Goes on with the test running for ms of virtual time, answering new
  // probes as runWith does.
  void keepRunning(const std::vector<int>& statuses, int64_t ms) {
    const int64_t end = m_timers->now() + ms;
    for (;;) {
      m_network->deliverAll();
      for (; m_seen < m_received.size(); ++m_seen) {
        const LoopbackNetwork::Packet p = m_received[m_seen];
        if (std::string(p.bytes.c_str()).rfind("OPTIONS", 0) != 0) continue;
        MessagePtr m(p.bytes.c_str(), p.bytes.getLength());
        if (!m_branches.insert(m->getTopViaBranch().c_str()).second) continue;
        m_probes.push_back(p);
        const size_t n = m_probes.size() - 1;
        if (n < statuses.size() && statuses[n] >= 100) inject(answer(p, statuses[n]), m_proxyAddress);
      }
      const int64_t now = m_timers->now();
      if (now >= end) break;
      m_timers->fireDueTimers(now + 10);
    }
  }
  std::vector<size_t> probeSizes() const {
    std::vector<size_t> sizes;
    for (const auto& p : m_probes) sizes.push_back(size_t(p.bytes.getLength()));
    return sizes;
  }

  SAL::SmartPtr<ResultRecorder> m_recorder;
  SAL::SmartPtr<SelfConfiguration> m_test;
  size_t m_seen = 0;
  std::set<std::string> m_branches;
  std::vector<LoopbackNetwork::Packet> m_probes;
};

TEST_F(SelfConfigurationTest, ResultsFollowTheAnswers) {
  struct Case {
    std::vector<int> answers;
    size_t probes;          // probes sent
    int result;
    int transport;          // transport kind left set
    std::vector<int> sizes; // the probes' intended sizes, in order
  };
  const Case cases[] = {
      {{200, 200, 200}, 2, 5, 0, {1480, 10000}},         // test 3 does not run
      {{200, 0, 200}, 3, 6, 1, {1480, 10000, 10000}},    // large UDP silent, TCP answered
      {{0, 200}, 2, 6, 1, {1480, 10000}},                // test 1 silent: test 2 skipped
      {{0, 0}, 2, 2, 1, {1480, 10000}},                  // nothing passed
      {{200, 0, 0}, 3, 7, 0, {1480, 10000, 10000}},      // only the small one passed
      {{404}, 1, 1, 0, {1480}},                          // not through the operator's SBC
      {{403}, 1, 1, 0, {1480}},
      {{486}, 1, 4, 0, {1480}},
      {{200, 403}, 2, 1, 0, {1480, 10000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.answers));
    m_recorder->results.clear();
    manager()->setTransportType(2);
    runWith(c.answers);
    EXPECT_EQ(m_probes.size(), c.probes);
    EXPECT_EQ(m_recorder->results, (std::vector<int>{c.result}));
    EXPECT_EQ(manager()->getTransportType(), c.transport);
    for (size_t i = 0; i < m_probes.size() && i < c.sizes.size(); ++i) {
      MessagePtr probe(m_probes[i].bytes.c_str(), m_probes[i].bytes.getLength());
      EXPECT_STREQ(probe->getRequestUriText().c_str(), "sip:example.com");
      // Padded as the formula gives: body n = size - d - s - 7, where d is
      // the size's digit count and s the request's size before padding (with
      // "Content-Length: 0"); Content-Length carries n at width d.
      const int d = c.sizes[i] >= 10000 ? 5 : 4;
      const std::string raw = m_probes[i].bytes.c_str();
      const size_t at = raw.find("\r\nContent-Length: ");
      ASSERT_NE(at, std::string::npos);
      const size_t from = at + std::strlen("\r\nContent-Length: ");
      const std::string length = raw.substr(from, raw.find("\r\n", from) - from);
      EXPECT_EQ(int(length.size()), d) << length;
      const int n = std::atoi(length.c_str());
      EXPECT_EQ(n, probe->getWireBody().getLength());
      EXPECT_EQ(probe->getWireBody().find("B"), -1);
      // Before padding the request had a one-digit Content-Length and no
      // body; the TCP transport added ";transport=tcp" to the Contact after.
      int s = m_probes[i].bytes.getLength() - n - d + 1;
      if (m_probes[i].kind == 1) s -= int(std::strlen(";transport=tcp"));
      EXPECT_EQ(n, c.sizes[i] - d - s - 7);
    }
  }
}

TEST_F(SelfConfigurationTest, SilentProbeEndsAfterFiveSeconds) {
  runWith({0, 0}, 12000);
  EXPECT_EQ(m_recorder->results, (std::vector<int>{2}));
  ASSERT_EQ(m_probes.size(), 2u);
  EXPECT_EQ(m_probes[1].time - m_probes[0].time, 5000);
}

TEST_F(SelfConfigurationTest, StopWhileInFlightReportsThree) {
  runWith({}, 1000);
  ASSERT_EQ(m_probes.size(), 1u);
  m_test->stop();
  EXPECT_EQ(m_recorder->results, (std::vector<int>{3}));
  m_test->stop();  // a second stop reports nothing
  runWith({}, 11000);
  // The abandoned probe's timer is gone: no second report from it.
  EXPECT_EQ(m_recorder->results, (std::vector<int>{3, 2}));
}

TEST_F(SelfConfigurationTest, AnswerMeetingTheTimeOutJudgesTheProbeOnce) {
  // The first probe's 5 s time-out has begun on the timer thread (held where
  // it drops the probe's transaction) when the probe's answer comes in on
  // another thread. The time-out took the probe: the answer is late and
  // ignored, the TCP probe follows, and its answer gives the one result.
  struct Case {
    int status;  // the first probe's late answer
  };
  const Case cases[] = {{200}, {403}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    m_recorder->results.clear();
    runWith({}, 1000);
    ASSERT_EQ(m_probes.size(), 1u);
    const LoopbackNetwork::Packet first = m_probes[0];
    MessagePtr request(first.bytes.c_str(), first.bytes.getLength());
    bool held = false;
    {
      testsupport::LogGate gate("sip.stack.transactionmanager", SAL::LOG_INFO,
                                std::string("cancel(") + request->getTopViaBranch().c_str());
      const int64_t due = m_timers->now() + 5000;
      std::thread timer([&] { m_timers->fireDueTimers(due); });
      held = gate->waitHeld(std::chrono::seconds(30));
      if (held) inject(answer(first, c.status), m_proxyAddress);
      gate->open();
      timer.join();
    }
    ASSERT_TRUE(held);
    keepRunning({0, 200, 200}, 40000);
    ASSERT_EQ(m_probes.size(), 2u);
    EXPECT_EQ(m_probes[1].kind, 1);
    EXPECT_EQ(m_recorder->results, (std::vector<int>{6}));
  }
}

TEST_F(SelfConfigurationTest, MissingIdentityReportsZero) {
  SAL::SmartPtr<SelfConfiguration> test = SelfConfiguration::create(m_stack.get(), nullptr);
  test->start(m_recorder.get());
  EXPECT_EQ(m_recorder->results, (std::vector<int>{0}));
  EXPECT_TRUE(m_received.empty());
}

}  // namespace
}  // namespace stacktest
