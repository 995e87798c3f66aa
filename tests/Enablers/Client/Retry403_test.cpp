// The retry after a 403: which final responses may be retried and how the
// user's counter moves, and the one-shot wait for the next registration on a
// virtual clock (a registration in time retries once; none within 5000 ms
// gives up once; only the first event acts).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Enablers/Client/impl/Retry403.h"
#include "Enablers/Client/impl/SIPClientImpl.h"
#include "SAL/OS/TimerManager.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/Dialog.h"
#include "support/LogCapture.h"
#include "support/WaitUntil.h"

using SAL::ConfigurationStore;
using namespace SIP;

namespace {

constexpr int64_t kRetryStart = 5000000;

MessagePtr responseWith(int status, bool warning) {
  MessagePtr response = MessagePtr::createResponse(status);
  if (warning) response->setHeader("Warning", "399 pcscf.rcs.test \"Not allowed\"");
  return response;
}

// A user that records its calls and, as the users do, takes its held object
// out before acting.
class RecordingRetry : public Retry403 {
 public:
  RecordingRetry(SIPClient* client, std::vector<std::string>& calls, std::vector<int64_t>& at,
                 SAL::TimerManager* clock)
      : Retry403(client), m_calls(calls), m_at(at), m_clock(clock) {}
  void retry(bool registered) override {
    m_calls.push_back(registered ? "retry true" : "retry false");
    m_at.push_back(m_clock ? m_clock->now() : -1);
  }

 private:
  std::vector<std::string>& m_calls;
  std::vector<int64_t>& m_at;
  SAL::TimerManager* m_clock;
};

TEST(Retry403Decision, DialogTable) {
  struct Case {
    const char* name;
    int32_t reason;
    int status;  // 0: no response
    bool warning;
    int32_t countBefore;
    bool expected;
    int32_t countAfter;
  };
  const Case cases[] = {
      {"first 403", SIPDialog::ER_Failed, 403, false, 0, true, 1},
      {"fourth 403", SIPDialog::ER_Failed, 403, false, 3, true, 4},
      {"fifth 403 is final", SIPDialog::ER_Failed, 403, false, 4, false, 5},
      {"403 with Warning is final, counted", SIPDialog::ER_Failed, 403, true, 0, false, 1},
      {"404", SIPDialog::ER_Failed, 404, false, 0, false, 0},
      {"rejected reason", SIPDialog::ER_Rejected, 403, false, 0, false, 0},
      {"remote end", SIPDialog::ER_RemoteEnded, 403, false, 2, false, 2},
      {"no response", SIPDialog::ER_Failed, 0, false, 0, false, 0},
  };
  for (const Case& c : cases) {
    int32_t count = c.countBefore;
    MessagePtr response = c.status ? responseWith(c.status, c.warning) : MessagePtr(nullptr);
    EXPECT_EQ(c.expected, Retry403::shouldRetry403Dialog(c.reason, response, count)) << c.name;
    EXPECT_EQ(c.countAfter, count) << c.name;
  }
}

TEST(Retry403Decision, TransactionCountsConsecutive403sAndLogs) {
  testsupport::LogCapture log(SAL::Logger::getRootLogger(), SAL::LOG_ALL);
  int32_t count = 0;
  for (int i = 1; i <= 4; ++i) EXPECT_TRUE(Retry403::shouldRetry403Transaction(responseWith(403, false), count)) << i;
  EXPECT_FALSE(Retry403::shouldRetry403Transaction(responseWith(403, false), count));
  EXPECT_EQ(5, count);
  EXPECT_EQ(4, log->count("shouldRetry403Transaction() true"));

  int32_t other = 0;
  EXPECT_FALSE(Retry403::shouldRetry403Transaction(responseWith(403, true), other));
  EXPECT_TRUE(log->contains("shouldRetry403Transaction() - 403 has warning, won't retry"));
  EXPECT_FALSE(Retry403::shouldRetry403Transaction(MessagePtr(nullptr), other));
  EXPECT_FALSE(Retry403::shouldRetry403Transaction(responseWith(500, false), other));
  EXPECT_EQ(1, other);
}

class Retry403Wait : public ::testing::Test {
 protected:
  void SetUp() override {
    ConfigurationStore::clear();
    timers = SAL::TimerManager::createVirtual(kRetryStart);
    client = SIPClientImpl::create("001010000000403", timers.get());
    ASSERT_TRUE(client);
  }
  void TearDown() override {
    if (client) {
      client->quit();
      client.clear();
    }
    timers->quit();
    ConfigurationStore::clear();
  }
  void registered() {
    MessagePtr none(nullptr);
    static_cast<SIPClientImpl*>(client.get())->onRegistrationSuccessful(none, 3600);
  }
  // Creates the user and drops the creator's reference at once, as users do.
  void startRetry() {
    SAL::SmartPtr<Retry403> made;
    made.attach(new RecordingRetry(client.get(), calls, at, timers.get()));
    made->start();
    EXPECT_EQ(timersBefore + 1, timers->getTimerCount());
  }

  SAL::SmartPtr<SAL::TimerManager> timers;
  SAL::SmartPtr<SIPClient> client;
  std::vector<std::string> calls;
  std::vector<int64_t> at;
  int32_t timersBefore = 0;
};

TEST_F(Retry403Wait, RegistrationTwoSecondsLaterRetriesOnce) {
  timersBefore = timers->getTimerCount();
  startRetry();
  timers->fireDueTimers(kRetryStart + 2000);
  EXPECT_TRUE(calls.empty());
  registered();
  ASSERT_EQ(std::vector<std::string>{"retry true"}, calls);
  EXPECT_EQ(kRetryStart + 2000, at[0]);
  EXPECT_EQ(timersBefore, timers->getTimerCount());  // its timer is gone
  timers->fireDueTimers(kRetryStart + 10000);
  registered();
  EXPECT_EQ(std::vector<std::string>{"retry true"}, calls);
}

TEST_F(Retry403Wait, NoRegistrationGivesUpAtFiveSeconds) {
  testsupport::LogCapture log(SAL::Logger::getRootLogger(), SAL::LOG_ALL);
  timersBefore = timers->getTimerCount();
  startRetry();
  timers->fireDueTimers(kRetryStart + 4999);
  EXPECT_TRUE(calls.empty());
  timers->fireDueTimers(kRetryStart + 5000);
  ASSERT_EQ(std::vector<std::string>{"retry false"}, calls);
  EXPECT_EQ(kRetryStart + 5000, at[0]);
  registered();
  EXPECT_EQ(std::vector<std::string>{"retry false"}, calls);
  EXPECT_TRUE(log->contains("triggerRetry() retry 0"));
  EXPECT_TRUE(log->contains("~Retry403()"));  // the client's list let it go
}

TEST_F(Retry403Wait, CancelledTimerGivesUp) {
  timersBefore = timers->getTimerCount();
  startRetry();
  timers->lock();
  timers->cancelAll();
  timers->unlock();
  EXPECT_EQ(std::vector<std::string>{"retry false"}, calls);
  registered();
  EXPECT_EQ(std::vector<std::string>{"retry false"}, calls);
}

// Counts the retries after a registration, from whatever thread.
class CountingRetry : public Retry403 {
 public:
  CountingRetry(SIPClient* client, std::atomic<int>& retries) : Retry403(client), m_retries(retries) {}
  void retry(bool registered) override {
    if (registered) m_retries.fetch_add(1);
  }

 private:
  std::atomic<int>& m_retries;
};

// Registrations reported on another thread while users of the retry are
// made (a sign-in on the client's side, a 403 on the socket queue's): none
// reaches an object before it is whole, and each object retries once.
TEST_F(Retry403Wait, RegistrationsReportedWhileObjectsAreMadeReachOnlyWholeOnes) {
  constexpr int kObjects = 200;
  std::atomic<int> retries{0};
  std::atomic<bool> done{false};
  std::thread reporter([&] {
    while (!done.load()) registered();
  });
  for (int i = 0; i < kObjects; ++i) {
    SAL::SmartPtr<Retry403> made = SAL::adopt(new CountingRetry(client.get(), retries));
    made->start();
  }
  EXPECT_TRUE(testsupport::waitUntil([&] { return retries.load() == kObjects; }, 30000)) << retries.load();
  done.store(true);
  reporter.join();
  EXPECT_EQ(kObjects, retries.load());
}

TEST(Retry403Inert, WithoutClientNothingIsCalled) {
  testsupport::LogCapture log(SAL::Logger::getRootLogger(), SAL::LOG_ALL);
  std::vector<std::string> calls;
  std::vector<int64_t> at;
  {
    SAL::SmartPtr<Retry403> made;
    made.attach(new RecordingRetry(nullptr, calls, at, nullptr));
    made->start();
  }
  EXPECT_TRUE(log->contains("~Retry403()"));
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(log->contains(SAL::LOG_WARN, "Retry403() - timer mgr or client not set"));
}

}  // namespace
