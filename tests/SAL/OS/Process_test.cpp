#include "SAL/OS/Process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "SAL/Log/Appender.h"
#include "SAL/Log/Logger.h"
#include "SAL/Log/LoggingEvent.h"
#include "SAL/OS/Mutex.h"
#include "SAL/OS/Thread.h"
#include "support/LogCapture.h"

using namespace SAL;

namespace {

// Opens the channel to debug and collects its lines while it lives.
struct ChannelCapture : testsupport::LogCapture {
  explicit ChannelCapture(const char* channel) : LogCapture(channel, LOG_DEBUG) {}
};

SmartPtr<Process> newProcess() {
  SmartPtr<Process> p;
  p.attach(new Process);
  return p;
}

std::vector<std::string> split(const char* text) {
  std::vector<std::string> out;
  Array<aString> parts = Process::splitArguments(text);
  for (int i = 0; i < parts.size(); ++i) out.emplace_back(parts[i].c_str(), size_t(parts[i].getLength()));
  return out;
}

// A folder holding a script that writes its working folder, its arguments
// and whether descriptor 50 is open into "out.txt" beside it.
class ProcessScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/rcse-proc-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_dir = pattern;
    m_script = m_dir + "/show args.sh";  // a blank in the executable's path too
    std::ofstream script(m_script);
    script << "#!/bin/sh\n"
              "{ pwd; echo \"$#\"; for a in \"$@\"; do echo \"[$a]\"; done;\n"
              "  if [ -e /proc/$$/fd/50 ]; then echo fd50-open; else echo fd50-closed; fi; } > out.txt\n";
    script.close();
    chmod(m_script.c_str(), 0700);
  }
  void TearDown() override { std::filesystem::remove_all(m_dir); }

  std::string run(const char* arguments) {
    auto p = newProcess();
    EXPECT_TRUE(p->Open(m_script.c_str(), arguments));
    p->waitForEnd();
    EXPECT_EQ(p->GetExitCode(), 0u);
    std::ifstream in(m_dir + "/out.txt");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string m_dir;
  std::string m_script;
};

// True while the process pid is a child of this process (running or a
// zombie not yet collected); its state letter in stateOut.
bool isOurChild(pid_t pid, char& stateOut) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  // "pid (name) S ppid ...": the name may hold blanks, so read after the last ')'.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(line.substr(close + 1));
  char state = 0;
  long parent = 0;
  rest >> state >> parent;
  stateOut = state;
  return parent == long(getpid());
}

class EndListener : public ProcessListener {
 public:
  void onProcessEnded(Process* process) override {
    seen.store(process, std::memory_order_release);
    ++calls;
    ended.set();
  }
  std::atomic<Process*> seen{nullptr};
  std::atomic<int> calls{0};
  Event ended;
};

}  // namespace

TEST(Process, SplitsArgumentTextByTheCommandLineRules) {
  struct Case {
    const char* text;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {nullptr, {}},
      {"", {}},
      {"   \t ", {}},
      {"a b\tc", {"a", "b", "c"}},
      {"  lead  trail  ", {"lead", "trail"}},
      {"\"a b\" c", {"a b", "c"}},
      {"x\"a b\"y", {"xa by"}},
      {"\"\"", {""}},
      {"a \"\" b", {"a", "", "b"}},
      {"\"unterminated quote", {"unterminated quote"}},
      {"\"say \"\"hi\"\"\"", {"say \"hi\""}},
      {"\\\"a\\\"", {"\"a\""}},
      {"a\\\\b c\\d", {"a\\\\b", "c\\d"}},
      {"\"C:\\Program Files\\\\\" next", {"C:\\Program Files\\", "next"}},
      {"a\\\\\\\"b", {"a\\\"b"}},
      {"'single quotes' stay", {"'single", "quotes'", "stay"}},
      {"$HOME;rm -rf `x`|y", {"$HOME;rm", "-rf", "`x`|y"}},
  };
  for (const Case& c : cases) EXPECT_EQ(split(c.text), c.expected) << (c.text ? c.text : "(null)");
}

TEST_F(ProcessScriptTest, ChildGetsSplitArgumentsItsFolderAndNoInheritedDescriptors) {
  // A descriptor the test leaves open without close-on-exec.
  const int fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(dup2(fd, 50), 50);
  close(fd);

  EXPECT_EQ(run("one \"two words\" 'x' \"a\\\"q\" ; $(id)"),
            m_dir + "\n6\n[one]\n[two words]\n['x']\n[a\"q]\n[;]\n[$(id)]\nfd50-closed\n");
  // An empty argument text gives no argument at all.
  EXPECT_EQ(run(""), m_dir + "\n0\nfd50-closed\n");
  EXPECT_EQ(run(nullptr), m_dir + "\n0\nfd50-closed\n");
  close(50);
}

TEST(Process, ExitCodesWaitingAndKilling) {
  // Never opened.
  auto idle = newProcess();
  EXPECT_EQ(idle->GetExitCode(), 0xFFFFFFFFu);
  EXPECT_FALSE(idle->isAlive());
  EXPECT_FALSE(idle->hasEnded());
  idle->Kill(1);  // nothing to end
  EXPECT_EQ(idle->getProcessId(), 0u);

  // A child that ends by itself with its exit code.
  auto quick = newProcess();
  ASSERT_TRUE(quick->Open("/bin/sh", "-c \"exit 7\""));
  EXPECT_NE(quick->getProcessId(), 0u);
  quick->waitForEnd();
  EXPECT_TRUE(quick->hasEnded());
  EXPECT_FALSE(quick->isAlive());
  EXPECT_EQ(quick->GetExitCode(), 7u);
  EXPECT_EQ(quick->GetExitCode(), 7u);  // stays readable
  quick->Kill(3);                       // already ended: nothing changes
  EXPECT_EQ(quick->GetExitCode(), 7u);
  EXPECT_FALSE(quick->Open("/bin/true", nullptr));  // one child per object

  // A running child, polled, then killed with a chosen exit code.
  ChannelCapture capture("sal.process");
  auto slow = newProcess();
  ASSERT_TRUE(slow->Open("/bin/sleep", "30"));
  EXPECT_EQ(slow->GetExitCode(), 0xF00D0000u);
  EXPECT_TRUE(slow->isAlive());
  EXPECT_FALSE(slow->hasEnded());
  slow->Kill(42);
  slow->waitForEnd();
  EXPECT_TRUE(slow->hasEnded());
  EXPECT_FALSE(slow->isAlive());
  EXPECT_EQ(slow->GetExitCode(), 42u);
  EXPECT_TRUE(capture.appender->contains(LOG_INFO, "SAL::Process::Open(): Launching process '/bin/sleep 30'"));
  EXPECT_TRUE(capture.appender->contains(LOG_INFO, "SAL::Process::Open(): Process created PID="));
  EXPECT_TRUE(capture.appender->contains(LOG_INFO, "SAL::Process::Kill(): Terminating process PID="));

  // A child ended by another signal gives 128 + the signal.
  auto signalled = newProcess();
  ASSERT_TRUE(signalled->Open("/bin/sh", "-c \"kill -TERM $$\""));
  signalled->waitForEnd();
  EXPECT_EQ(signalled->GetExitCode(), 128u + 15u);
}

// A Process destroyed before its child was collected leaves no zombie: the
// child is collected once it ends, whether it had ended already, ran on, or
// was killed just before. Destruction neither ends nor waits for the child.
TEST(Process, DestroyedProcessLeavesNoZombie) {
  struct Case {
    const char* name;
    const char* path;
    const char* arguments;
    bool waitEnded;  // let the child end before destruction
    bool kill;       // kill it just before destruction
  };
  const Case cases[] = {
      {"ended before", "/bin/true", nullptr, true, false},
      {"running on", "/bin/sleep", "0.3", false, false},
      {"killed just before", "/bin/sleep", "30", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = newProcess();
    ASSERT_TRUE(p->Open(c.path, c.arguments));
    const pid_t pid = pid_t(p->getProcessId());
    char state = 0;
    if (c.waitEnded) {
      // Ended (a zombie), not collected yet.
      for (int i = 0; i < 500 && isOurChild(pid, state) && state != 'Z'; ++i) Thread::sleep(10);
      ASSERT_EQ(state, 'Z');
    }
    if (c.kill) p->Kill(9);
    const auto destroyedAt = std::chrono::steady_clock::now();
    p = nullptr;
    // The destructor did not wait for a running child.
    EXPECT_LT(std::chrono::steady_clock::now() - destroyedAt, std::chrono::milliseconds(250));
    bool child = true;
    for (int i = 0; i < 300 && (child = isOurChild(pid, state)); ++i) Thread::sleep(10);
    EXPECT_FALSE(child) << "PID " << pid << " is still a child of this process in state " << state;
  }
}

TEST(Process, FailuresToStart) {
  ChannelCapture capture("sal.process");
  auto p = newProcess();
  EXPECT_FALSE(p->Open("/no/such/program", "x"));
  EXPECT_TRUE(capture.appender->contains(LOG_WARN, "SAL::Process::Open(): CreateProcess failed. Win32 error = "));
  EXPECT_EQ(p->GetExitCode(), 0xFFFFFFFFu);
  EXPECT_FALSE(p->isAlive());
  EXPECT_FALSE(p->Open(nullptr, nullptr));
  // No search path: a bare name is looked for in the current folder only.
  EXPECT_FALSE(p->Open("sh-that-is-not-here", "-c true"));
  // The command line is bounded.
  std::string longArguments(1100, 'a');
  EXPECT_FALSE(p->Open("/bin/true", longArguments.c_str()));
  // After failures the object still starts a process.
  EXPECT_TRUE(p->Open("/bin/true", nullptr));
  p->waitForEnd();
  EXPECT_EQ(p->GetExitCode(), 0u);
}

TEST(Process, MonitorTellsTheListenerOnceWhenTheProcessEnds) {
  SmartPtr<TimerManager> manager;
  manager.attach(new TimerManager);
  EndListener listener;
  auto p = newProcess();
  ASSERT_TRUE(p->Open("/bin/sh", "-c \"sleep 0.1; exit 3\""));
  ASSERT_TRUE(p->startMonitor(manager, &listener, 20));
  EXPECT_TRUE(listener.ended.wait(10000));
  EXPECT_EQ(listener.seen.load(), p.get());
  EXPECT_EQ(p->GetExitCode(), 3u);
  Thread::sleep(100);  // no further calls once ended
  EXPECT_EQ(listener.calls.load(), 1);

  // Stopping the monitor of a process that runs on: no call.
  EndListener quiet;
  auto running = newProcess();
  ASSERT_TRUE(running->Open("/bin/sleep", "30"));
  ASSERT_TRUE(running->startMonitor(manager, &quiet, 10));
  Thread::sleep(50);
  running->stopMonitor();
  running->Kill(9);
  running->waitForEnd();
  Thread::sleep(50);
  EXPECT_EQ(quiet.calls.load(), 0);

  manager->quit();
}
