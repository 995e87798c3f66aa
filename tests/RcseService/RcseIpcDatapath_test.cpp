// The datapath's installed query against a scripted downlink: which bridge
// statuses are an answer, and what the hub watcher makes of them.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Penlark/PenlarkDownlink.h"
#include "RcseService/RcseHubWatcher.h"
#include "RcseService/RcseIpcDatapath.h"
#include "RcseService/RcseService.h"
#include "RcseService/RcseShellDoubles.h"

namespace {

// Answers every installed query with one status and one answer, the way the
// bridge does: a call that failed on the transport leaves the answer at 0.
class ScriptedDownlink : public CPenlarkDownlinkImpl {
 public:
  ScriptedDownlink(int32_t status, uint32_t answer) : m_status(status), m_answer(answer) {}
  int32_t IsAppInstalled(const char16_t*, uint32_t& result) override {
    std::lock_guard<std::mutex> hold(m_lock);
    ++m_asked;
    result = m_answer;
    return m_status;
  }
  int asked() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_asked;
  }

 private:
  const int32_t m_status;
  const uint32_t m_answer;
  std::mutex m_lock;
  int m_asked = 0;
};

struct InstalledCase {
  const char* name;
  int32_t status;
  uint32_t answer;
  bool answered;
  bool installed;
  // What the hub watcher reports on four checks in a row.
  std::vector<int32_t> statuses;
};

TEST(RcseIpcDatapathInstalled, OnlyACompletedCallIsAnAnswer) {
  const InstalledCase cases[] = {
      {"installed", 0, 1, true, true, {0, 0, 0, 0}},
      {"not installed", 0, 0, true, false, {2, 2, 1, 2}},
      {"binding failed", -2147467259, 0, false, false, {2, 2, 2, 2}},
      // The agent or the application restarting: the transport failed, the
      // application was never asked.
      {"server unavailable", 1722, 0, false, false, {2, 2, 2, 2}},
      {"call failed", 1726, 0, false, false, {2, 2, 2, 2}},
      {"call did not run", 1727, 0, false, false, {2, 2, 2, 2}},
      {"bad reply", 1783, 0, false, false, {2, 2, 2, 2}},
  };
  for (const InstalledCase& c : cases) {
    SCOPED_TRACE(c.name);
    shelltest::ShellRoot root;
    ASSERT_TRUE(RcseService::SetHubGuid("hub-1"));
    auto downlink = std::make_shared<ScriptedDownlink>(c.status, c.answer);
    RcseIpcDatapath::GetInstance().UseDownlink(downlink);

    bool answered = !c.answered;
    EXPECT_EQ(RcseIpcDatapath::GetInstance().IsAppInstalled(u"hub-1", &answered), c.installed);
    EXPECT_EQ(answered, c.answered);

    RcseHubWatcher watcher;
    RcseAppLiveness result;
    std::vector<int32_t> statuses;
    for (size_t i = 0; i < c.statuses.size(); ++i) statuses.push_back(watcher.IsOneAlive(result).status);
    EXPECT_EQ(statuses, c.statuses);
    EXPECT_EQ(downlink->asked(), 1 + static_cast<int>(c.statuses.size()));
  }
}

}  // namespace
