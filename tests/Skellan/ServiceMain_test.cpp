// The service's run in this process: the status record and datagrams as the
// service thread and the control thread report at once, the stop sequence,
// and the controls without an action.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Skellan/NotifySocket.h"
#include "Skellan/ServiceMain.h"
#include "Skellan/UpdateSelection.h"
#include "support/TempDir.h"

namespace {

// Receives datagrams on a bound socket (a path, or an abstract name given
// with a leading "@").
class Receiver {
 public:
  explicit Receiver(const std::string& address) {
    m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The address must not be empty and must fit into sun_path. The structure was zeroed above, so
    // a file path needs no explicit terminator.
    std::memcpy(a.sun_path, address.data(), address.size());
    // The length decides the name. For an abstract address every counted byte belongs to the name,
    // so it stops right after the last character; a path counts its closing NUL too, which the
    // else branch adds.
    socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + address.size());
    if (address[0] == '@')
      a.sun_path[0] = '\0';
    else
      ++length;
    m_bound = m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&a), length) == 0;
  }
  ~Receiver() {
    if (m_fd >= 0) close(m_fd);
  }
  bool ok() const { return m_bound; }
  // Returns an empty string on a timeout, a failed receive or an empty datagram alike, so callers
  // read "" as "nothing came". The wait is the upper limit for a datagram that should come; tests
  // that expect silence pass a short one.
  std::string next(int timeoutMs = 10000) {
    pollfd p{m_fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return "";
    char buffer[512];
    const ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, size_t(n)) : std::string();
  }

 private:
  int m_fd = -1;
  bool m_bound = false;
};

// The counts are global because the factory is a plain function without a context, and atomic
// because SvcMain runs on a thread of its own while the test body goes on. SetUp sets them back to
// 0 before each test.
std::atomic<int> g_starts{0};
std::atomic<int> g_stops{0};
std::atomic<int> g_deletes{0};

class CountingService : public RcseServiceInterface {
 public:
  ~CountingService() override { ++g_deletes; }
  int32_t Start() override {
    ++g_starts;
    return 1;
  }
  void Stop() override { ++g_stops; }
};

RcseServiceInterface* countingFactory() { return new CountingService; }

class SkellanServiceMainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("RCSE_DATA_ROOT", m_dir.file("root").c_str(), 1);
    g_starts = g_stops = g_deletes = 0;
    m_hooks.systemFactory = countingFactory;
  }
  void TearDown() override { unsetenv("RCSE_DATA_ROOT"); }

  testsupport::TempDir m_dir{"skellan-main"};
  Skellan::HostHooks m_hooks;
  // Filled by the log callback, which can run on several threads at once. The test guards it with
  // a lock while they run and reads it without one only after joining them.
  std::vector<std::string> m_lines;
};

TEST_F(SkellanServiceMainTest, StopFromTheControlThreadWhileTheServiceReports) {
  // An abstract name leaves no file behind, and the process id keeps test runs that go on at the
  // same time apart.
  const std::string address = "@skellan-test-" + std::to_string(getpid());
  Receiver receiver(address);
  ASSERT_TRUE(receiver.ok());
  Skellan::NotifySocket notify(address);
  ASSERT_TRUE(notify.enabled());
  std::mutex linesLock;
  const Skellan::HostLog log([&](const std::string& line) {
    std::lock_guard<std::mutex> hold(linesLock);
    m_lines.push_back(line);
  });
  Skellan::ServiceHost host(m_hooks, log, notify, "", true);

  std::thread service([&] { host.SvcMain(); });
  // Waits until the host has left start pending. Without it the state checks below would race with
  // the service thread.
  host.WaitForControlsAccepted();
  // Running: controls without an action change nothing.
  host.SvcCtrlHandler(Skellan::SERVICE_CONTROL_INTERROGATE);
  // This control accounts for the single "error : 13" line counted at the end. Interrogate writes
  // no such line.
  host.SvcCtrlHandler(Skellan::SERVICE_CONTROL_PARAMCHANGE);
  Skellan::ServiceStatus running = host.status();
  EXPECT_EQ(running.dwCurrentState, uint32_t(Skellan::SERVICE_RUNNING));
  EXPECT_EQ(running.dwCheckPoint, 0u);
  EXPECT_EQ(running.dwControlsAccepted, Skellan::kControlsAccepted);
  // Stop and shutdown from two threads at once.
  std::thread second([&] { host.SvcCtrlHandler(Skellan::SERVICE_CONTROL_SHUTDOWN); });
  // Either control may win the race. The loser must not stop the service again, which the counts
  // of 1 below check.
  host.SvcCtrlHandler(Skellan::SERVICE_CONTROL_STOP);
  second.join();
  // SvcMain returns once the service has stopped, so after this join the final status and the log
  // lines no longer change.
  service.join();

  const Skellan::ServiceStatus stopped = host.status();
  EXPECT_EQ(stopped.dwCurrentState, uint32_t(Skellan::SERVICE_STOPPED));
  EXPECT_EQ(stopped.dwCheckPoint, 0u);
  EXPECT_EQ(stopped.dwWin32ExitCode, 0u);
  EXPECT_EQ(g_starts, 1);
  EXPECT_EQ(g_stops, 1);
  EXPECT_EQ(g_deletes, 1);
  EXPECT_EQ(Skellan::gUpdateDll, nullptr);

  // The socket queued the datagrams in the order sent, so reading them only now still shows the
  // whole sequence.
  EXPECT_EQ(receiver.next(), "STATUS=starting");
  EXPECT_EQ(receiver.next(), "READY=1\nSTATUS=running");
  std::vector<std::string> rest;
  // Reads until 200 ms pass in silence. How many stop reports arrive depends on how the threads
  // interleave, so the test asks for at least one and for no other text.
  for (std::string d = receiver.next(200); !d.empty(); d = receiver.next(200)) rest.push_back(d);
  ASSERT_FALSE(rest.empty());
  for (const std::string& d : rest) EXPECT_EQ(d, "STOPPING=1");
  // Nothing is reported after stopped.
  host.ReportSvcStatus(Skellan::SERVICE_RUNNING, 0, 0);
  EXPECT_EQ(receiver.next(100), "");
  EXPECT_EQ(host.status().dwCurrentState, uint32_t(Skellan::SERVICE_STOPPED));

  int errors = 0;
  // The comparison adds 1 for each line that matches exactly.
  for (const std::string& line : m_lines) errors += line == "SvcCtrlHandlererror : 13";
  EXPECT_EQ(errors, 1);
}

// Pending reports count up from 1 and running shows 0 without resetting the count: start pending
// gives 1, running 0, then the two stop pending reports give 2 and 3.
TEST_F(SkellanServiceMainTest, CheckPointsCountThePendingReports) {
  Skellan::NotifySocket notify("");
  EXPECT_FALSE(notify.enabled());
  const Skellan::HostLog log(Skellan::HostLog::Sink([](const std::string&) {}));
  Skellan::ServiceHost host(m_hooks, log, notify, "", true);
  host.ReportSvcStatus(Skellan::SERVICE_START_PENDING, 0, 3000);
  EXPECT_EQ(host.status().dwCheckPoint, 1u);
  // No control is accepted while the start is pending.
  EXPECT_EQ(host.status().dwControlsAccepted, 0u);
  EXPECT_EQ(host.status().dwWaitHint, 3000u);
  host.ReportSvcStatus(Skellan::SERVICE_RUNNING, 2, 0);
  EXPECT_EQ(host.status().dwCheckPoint, 0u);
  EXPECT_EQ(host.status().dwWin32ExitCode, 2u);
  host.ReportSvcStatus(Skellan::SERVICE_STOP_PENDING, 0, 0);
  EXPECT_EQ(host.status().dwCheckPoint, 2u);
  host.ReportSvcStatus(Skellan::SERVICE_STOP_PENDING, 0, 0);
  EXPECT_EQ(host.status().dwCheckPoint, 3u);
}

// The three addresses are empty, neither absolute nor abstract, and too long for sun_path.
TEST(SkellanNotifySocketTest, AddressesThatCannotBeUsed) {
  for (const std::string& address : {std::string(""), std::string("relative/path"), std::string(200, '/')})
    EXPECT_FALSE(Skellan::NotifySocket(address).enabled()) << address;
  Skellan::NotifySocket nobody("/nonexistent/notify");
  // Only the form of the address decides whether the socket is enabled. That nobody listens there
  // shows first in send, which answers false.
  EXPECT_TRUE(nobody.enabled());
  EXPECT_FALSE(nobody.send("READY=1"));
}

}  // namespace
