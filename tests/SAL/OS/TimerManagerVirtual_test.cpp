// The timer manager on a virtual clock: time moves only with fireDueTimers.
#include <gtest/gtest.h>

#include <string>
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

// A handler that holds the manager it is armed on: only cancelling its timer
// at quit lets the two go.
class Holder : public SAL::TimerHandler {
 public:
  explicit Holder(SAL::TimerManager* manager) : m_manager(manager) {}
  void onTimer(uint64_t, void*, const aString&) override {}
  void onTimerCancel(uint64_t, void*, const aString& name) override { cancelled.push_back(name.c_str()); }
  std::vector<std::string> cancelled;
  SAL::SmartPtr<SAL::TimerManager> m_manager;
  TimerToken m_token{"held", true};
};

TEST(TimerManagerVirtual, QuitCancelsTheArmedTimersAndTheManagerCanGo) {
  SAL::SmartPtr<SAL::TimerManager> manager = SAL::TimerManager::createVirtual(5000);
  SAL::SmartPtr<Holder> holder;
  holder.attach(new Holder(manager.get()));
  manager->setTimer(60000, holder.get(), nullptr, holder->m_token);
  manager->setTimer(90000, holder.get(), nullptr, "named");
  EXPECT_EQ(manager->getTimerCount(), 2);
  manager->quit();
  EXPECT_EQ(manager->getTimerCount(), 0);
  EXPECT_EQ(holder->cancelled.size(), 2u);
  EXPECT_FALSE(holder->m_token.isArmed());
  // Nothing fires afterwards; the manager keeps its clock.
  manager->fireDueTimers(200000);
  EXPECT_EQ(manager->now(), 200000);
  holder->m_manager.clear();
}

}  // namespace
