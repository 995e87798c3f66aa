// The timer manager on a virtual clock: time moves only with fireDueTimers.
#include <gtest/gtest.h>

#include <vector>

#include "SAL/OS/TimerManager.h"

namespace {

class Recorder : public SAL::TimerHandler {
 public:
  explicit Recorder(SAL::TimerManager* manager) : m_manager(manager) {}
  void onTimer(uint64_t, void*, const aString& name) override {
    fired.push_back(m_manager->now());
    // Re-arm from inside the callback: the delay counts from the firing time.
    if (name == "again" && fired.size() < 4) m_manager->setTimer(250, this, nullptr, m_token);
  }
  std::vector<int64_t> fired;
  SAL::TimerManager* m_manager;
  TimerToken m_token{"again", true};
};

TEST(TimerManagerVirtual, TimersFireAtTheirDueTimeAndRearmFromThere) {
  SAL::SmartPtr<SAL::TimerManager> manager = SAL::TimerManager::createVirtual(5000);
  EXPECT_TRUE(manager->isVirtual());
  EXPECT_EQ(manager->now(), 5000);
  SAL::SmartPtr<Recorder> recorder;
  recorder.attach(new Recorder(manager.get()));
  manager->setTimer(100, recorder.get(), nullptr, recorder->m_token);
  manager->fireDueTimers(5099);
  EXPECT_TRUE(recorder->fired.empty());
  EXPECT_EQ(manager->now(), 5099);
  manager->fireDueTimers(6000);
  EXPECT_EQ(recorder->fired, (std::vector<int64_t>{5100, 5350, 5600, 5850}));
  EXPECT_EQ(manager->now(), 6000);
  EXPECT_EQ(manager->getTimerCount(), 0);
}

}  // namespace
