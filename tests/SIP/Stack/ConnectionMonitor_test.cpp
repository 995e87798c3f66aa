// The connection monitor on the virtual clock: probe schedule, states on
// silence, 4xx and other answers, received traffic, and incoming OPTIONS.
#include <set>
#include <string>
#include <vector>

#include "SIP/Stack/ConnectionMonitor.h"
#include "tests/SIP/Stack/StackFixture.h"

namespace stacktest {
namespace {

class StateRecorder : public ConnectionMonitorListener {
 public:
  explicit StateRecorder(SAL::TimerManager* clock) : m_clock(clock) {}
  void onConnectionStateChanged(ConnectionMonitor* monitor) override {
    states.push_back(monitor->getState());
    times.push_back(m_clock->now() - kStart);
  }
  std::vector<int> states;
  std::vector<int64_t> times;

 private:
  SAL::TimerManager* m_clock;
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

class ConnectionMonitorTest : public StackFixture {
 protected:
  void SetUp() override {
    StackFixture::SetUp();
    m_stack->setDefaultIdentityUri(SipUri("sip:alice@example.com"));
    m_recorder.attach(new StateRecorder(m_timers.get()));
  }

  // Runs to start + ms; with a status >= 100 the peer answers each new test
  // request (first transmission of a branch) with it.
  void run(int64_t ms, int status = 0) {
    for (;;) {
      m_network->deliverAll();
      answerNew(status);
      const int64_t now = m_timers->now();
      if (now >= kStart + ms) break;
      int64_t next = now + 10;
      if (next > kStart + ms) next = kStart + ms;
      m_timers->fireDueTimers(next);
    }
  }
  void answerNew(int status) {
    for (; m_seen < m_received.size(); ++m_seen) {
      const LoopbackNetwork::Packet p = m_received[m_seen];
      if (std::string(p.bytes.c_str()).rfind("OPTIONS", 0) != 0) continue;
      MessagePtr m(p.bytes.c_str(), p.bytes.getLength());
      const std::string branch = m->getTopViaBranch().c_str();
      if (!m_branches.insert(branch).second) continue;
      m_testTimes.push_back(p.time - kStart);
      if (status >= 100) inject(answer(p, status), m_proxyAddress);
    }
  }
  void start() { m_stack->startConnectionMonitor(m_recorder.get()); }
  SAL::SmartPtr<ConnectionMonitor> monitor() { return impl()->getConnectionMonitor(); }

  SAL::SmartPtr<StateRecorder> m_recorder;
  size_t m_seen = 0;
  std::set<std::string> m_branches;
  std::vector<int64_t> m_testTimes;  // first sending of each test request
};

TEST_F(ConnectionMonitorTest, AnsweringNetworkIsProbedEveryMinuteWithoutReports) {
  start();
  run(185000, 200);
  EXPECT_EQ(m_testTimes, (std::vector<int64_t>{60000, 120000, 180000}));
  EXPECT_TRUE(m_recorder->states.empty());
  EXPECT_EQ(monitor()->getState(), 0);
  // The probe goes to the user's own URI, From and To alike.
  MessagePtr probe(m_received[0].bytes.c_str(), m_received[0].bytes.getLength());
  EXPECT_STREQ(probe->getRequestUriText().c_str(), "sip:alice@example.com");
  EXPECT_NE(std::string(probe->getFrom().c_str()).find("sip:alice@example.com"), std::string::npos);
  EXPECT_NE(std::string(probe->getHeader("To").c_str()).find("sip:alice@example.com"), std::string::npos);
  EXPECT_STREQ(probe->getHeader("Content-Type").c_str(), "text/plain");
}

TEST_F(ConnectionMonitorTest, SilenceGivesProblemThenFailedThenNextProbe) {
  start();
  run(160000);
  ASSERT_EQ(m_recorder->states, (std::vector<int>{1, 2}));
  EXPECT_EQ(m_recorder->times, (std::vector<int64_t>{70000, 95000}));
  // 60 s: the probe; 92 s: its transaction timed out in state 1, so a new
  // probe goes at once; 155 s: 60 s after the failed state.
  EXPECT_EQ(m_testTimes, (std::vector<int64_t>{60000, 92000, 155000}));
  // A time-out while failed only schedules the next probe.
  run(250000);
  EXPECT_EQ(m_recorder->states, (std::vector<int>{1, 2}));
  EXPECT_EQ(m_testTimes, (std::vector<int64_t>{60000, 92000, 155000, 247000}));
}

// The warning time runs from the first unanswered test: a transaction that
// times out before it (and the new test sent at once) does not put the
// problem off.
TEST_F(ConnectionMonitorTest, TestsTimingOutBeforeTheWarningDoNotPutTheProblemOff) {
  struct Case {
    const char* key;
    int value;
    std::vector<int64_t> times;  // problem, failed
  };
  const Case cases[] = {
      {"SIP.Transport.TransactionTimeout", 8000, {70000, 95000}},
      {"SIP.ConnectionWarningTime", 40000, {100000, 125000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    SAL::ConfigurationStore::setInt(c.key, c.value);
    SAL::SmartPtr<StateRecorder> recorder;
    recorder.attach(new StateRecorder(m_timers.get()));
    monitor()->start(m_stack.get(), recorder.get());
    const int64_t base = m_timers->now() - kStart;
    run(base + 130000);  // silent
    std::vector<int64_t> times;
    for (int64_t t : recorder->times) times.push_back(t - base);
    EXPECT_EQ(recorder->states, (std::vector<int>{1, 2}));
    EXPECT_EQ(times, c.times);
    monitor()->stop();
    SAL::ConfigurationStore::remove(c.key);
  }
}

TEST_F(ConnectionMonitorTest, ForbiddenRejectsAndStopsProbing) {
  start();
  run(300000, 403);
  EXPECT_EQ(m_recorder->states, (std::vector<int>{3}));
  EXPECT_EQ(m_recorder->times, (std::vector<int64_t>{60000}));
  EXPECT_EQ(m_testTimes, (std::vector<int64_t>{60000}));
  // Later traffic from the network resets the monitor and probing resumes.
  inject("OPTIONS sip:alice@10.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bKping1\r\n"
         "From: <sip:proxy@example.com>;tag=p1\r\nTo: <sip:alice@example.com>\r\nCall-ID: ping1\r\n"
         "CSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n",
         m_proxyAddress);
  EXPECT_EQ(m_recorder->states, (std::vector<int>{3, 0}));
  run(365000, 200);
  EXPECT_EQ(m_testTimes, (std::vector<int64_t>{60000, 360000}));
}

TEST_F(ConnectionMonitorTest, ServerErrorAndSuccessReturnToGood) {
  start();
  run(75000);  // silent: state 1 at 70 s
  ASSERT_EQ(m_recorder->states, (std::vector<int>{1}));
  ASSERT_EQ(m_testTimes.size(), 1u);
  // The late answer is a 503: not a rejection, so the path counts as good.
  inject(answer(m_received[0], 503), m_proxyAddress);
  EXPECT_EQ(m_recorder->states, (std::vector<int>{1, 0}));
  run(150000);  // no failed state: its timer went with the answer
  EXPECT_EQ(m_recorder->states, (std::vector<int>{1, 0, 1}));
  EXPECT_EQ(m_testTimes, (std::vector<int64_t>{60000, 135000}));
}

// A provisional answer (a proxy's 100 Trying) is no verdict on the test:
// its final answer decides, a 4xx after it included.
TEST_F(ConnectionMonitorTest, ProvisionalAnswerLeavesTheVerdictToTheFinalOne) {
  struct Case {
    int final;
    std::vector<int> states;     // reported after the final answer
    std::vector<int64_t> tests;  // tests sent up to 125 s after start (the next
                                 // one 60 s after the final answer)
  };
  const Case cases[] = {
      {403, {3}, {60000}},
      {404, {3}, {60000}},
      {200, {}, {60000, 121500}},
      {503, {}, {60000, 121500}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.final);
    SAL::SmartPtr<StateRecorder> recorder;
    recorder.attach(new StateRecorder(m_timers.get()));
    monitor()->start(m_stack.get(), recorder.get());
    const int64_t base = m_timers->now() - kStart;
    const size_t firstTest = m_testTimes.size();
    run(base + 61000);  // the first test is out, unanswered
    ASSERT_EQ(m_testTimes.size(), firstTest + 1);
    size_t probe = m_received.size();
    while (probe > 0 && std::string(m_received[probe - 1].bytes.c_str()).rfind("OPTIONS", 0) != 0) --probe;
    ASSERT_GT(probe, 0u);
    const LoopbackNetwork::Packet test = m_received[probe - 1];
    inject(answer(test, 100), m_proxyAddress);
    run(base + 61500);
    EXPECT_TRUE(recorder->states.empty());
    inject(answer(test, c.final), m_proxyAddress);
    EXPECT_EQ(recorder->states, c.states);
    run(base + 125000, 200);
    std::vector<int64_t> tests;
    for (size_t i = firstTest; i < m_testTimes.size(); ++i) tests.push_back(m_testTimes[i] - base);
    EXPECT_EQ(tests, c.tests);
    monitor()->stop();
  }
}

TEST_F(ConnectionMonitorTest, VerifyRegistrationIgnoresTraffic) {
  for (int verify : {0, 1}) {
    SCOPED_TRACE(verify);
    SAL::ConfigurationStore::setInt("SIP.ConnectionVerifyRegistration", verify);
    SAL::SmartPtr<ConnectionMonitor> own = ConnectionMonitor::create();
    SAL::SmartPtr<StateRecorder> recorder;
    recorder.attach(new StateRecorder(m_timers.get()));
    own->start(m_stack.get(), recorder.get());
    const int64_t base = m_timers->now() - kStart;
    run(base + 75000);  // silent: state 1
    ASSERT_EQ(own->getState(), 1);
    own->onMessageReceived(MessagePtr::createResponse(200));
    EXPECT_EQ(own->getState(), verify ? 1 : 0);
    own->stop();
    EXPECT_EQ(own->getState(), 0);
  }
}

TEST_F(ConnectionMonitorTest, IncomingOptionsAnsweredOnlyWhileRunning) {
  const std::string options =
      "OPTIONS sip:alice@10.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bKopt%d\r\n"
      "From: <sip:bob@example.com>;tag=b1\r\nTo: <sip:alice@example.com>\r\nCall-ID: opt%d\r\n"
      "CSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
  auto request = [&](int n) {
    std::string text = options;
    for (size_t pos; (pos = text.find("%d")) != std::string::npos;) text.replace(pos, 2, std::to_string(n));
    return text;
  };
  auto statuses = [&] {
    std::vector<std::string> result;
    for (const auto& p : m_received) {
      std::string line = p.bytes.c_str();
      if (line.rfind("SIP/2.0 ", 0) == 0) result.push_back(line.substr(8, 3));
    }
    return result;
  };
  inject(request(1), m_proxyAddress);  // not running: nobody takes it
  run(100);
  const std::vector<std::string> before = statuses();
  ASSERT_EQ(before.size(), 1u);
  EXPECT_NE(before[0], "200");
  start();
  inject(request(2), m_proxyAddress);
  run(200);
  EXPECT_EQ(statuses(), (std::vector<std::string>{before[0], "200"}));
  monitor()->stop();
  inject(request(3), m_proxyAddress);
  run(300);
  EXPECT_EQ(statuses(), (std::vector<std::string>{before[0], "200", before[0]}));
}

}  // namespace
}  // namespace stacktest
