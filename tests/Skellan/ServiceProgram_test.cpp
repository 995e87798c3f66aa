// The host program as a process: its status datagrams on the service
// manager's socket, the stop and parameter-change signals, the first start's
// wipe, the systemd unit it installs and removes, and its exit codes. The
// program is linked against a stand-in system copy (TestHost.cpp).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "Skellan/ServiceInstall.h"
#include "Skellan/ServiceProgram.h"
#include "support/ExternalProgram.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

namespace {

// The test's end of $NOTIFY_SOCKET: a bound datagram socket.
class NotifyReceiver {
 public:
  explicit NotifyReceiver(const std::string& path) : m_path(path) {
    m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Copies at most one byte less than the array holds, so the zeroed last byte always ends the
    // path. Unlike an abstract name, a path may be bound with the full structure size, since it
    // ends at its first NUL.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    m_bound = m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~NotifyReceiver() {
    if (m_fd >= 0) close(m_fd);
  }
  bool ok() const { return m_bound; }
  // The next datagram within timeoutMs; empty when none came.
  std::string next(int timeoutMs = 10000) {
    pollfd p{m_fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return "";
    char buffer[1024];
    const ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, size_t(n)) : std::string();
  }

 private:
  std::string m_path;
  int m_fd = -1;
  bool m_bound = false;
};

// Each test gets its own folder for the data root, the sockets and the stub's log. The program
// under test learns of them only through the environment that env builds.
class SkellanProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_dir.ok());
    // Only names the data root and does not create it, so the first run of the program in a test
    // finds none and counts as a first start.
    m_root = m_dir.file("root");
    m_log = m_dir.file("stub.log");
  }

  // The variables for one run of the program. With startFails the stub's Start reads
  // RCSE_STUB_START=0 and answers 0 instead of 1.
  std::map<std::string, std::string> env(const std::string& notify, bool startFails = false) const {
    std::map<std::string, std::string> e = {
        {"RCSE_DATA_ROOT", m_root}, {"NOTIFY_SOCKET", notify}, {"RCSE_STUB_LOG", m_log}};
    if (startFails) e["RCSE_STUB_START"] = "0";
    return e;
  }

  // Starts the program, expects start pending and running, stops it with
  // the signal, and checks that only stop pending follows and it exits 0.
  void runOnce(const std::vector<std::string>& args, bool startFails, int stopSignal, bool sendHangUp) {
    // A fresh socket path for each run: the receiver closes its socket without removing the file,
    // and bind fails on a path that exists.
    const std::string socketPath = m_dir.file("notify-" + std::to_string(m_runs++));
    NotifyReceiver notify(socketPath);
    ASSERT_TRUE(notify.ok());
    testsupport::ExternalProgram program;
    // The receiver is bound before the program starts, so the first datagram cannot be lost.
    ASSERT_TRUE(program.start(args, "", env(socketPath, startFails)));
    EXPECT_EQ(notify.next(), "STATUS=starting");
    // A failed start is still reported as ready and running, with code 2 in the status text, and
    // the program stays up until it is signalled.
    EXPECT_EQ(notify.next(), startFails ? "READY=1\nSTATUS=running, start failed (2)" : "READY=1\nSTATUS=running");
    EXPECT_TRUE(program.waitForOutput(startFails ? "skellan: start failed (2)\n" : "skellan: started\n"))
        << program.output();
    if (sendHangUp) {
      ASSERT_EQ(kill(program.pid(), SIGHUP), 0);
      // Waits for the log line first. It proves that the signal was handled, so the silence
      // checked next means something.
      EXPECT_TRUE(program.waitForOutput("skellan: SvcCtrlHandlererror : 13\n")) << program.output();
      EXPECT_EQ(notify.next(300), "");  // a parameter change reports nothing
      EXPECT_TRUE(program.running());
    }
    ASSERT_EQ(kill(program.pid(), stopSignal), 0);
    EXPECT_EQ(notify.next(), "STOPPING=1");
    // The exit code is 0 after a failed start too, because the stop itself went normally.
    EXPECT_EQ(program.wait(15000), 0) << program.output();
    // At most the control handler's second report of stop pending follows.
    for (std::string more = notify.next(200); !more.empty(); more = notify.next(200))
      EXPECT_EQ(more, "STOPPING=1");
    // Kept so that a test can look for further lines after runOnce has returned.
    m_output = program.output();
    EXPECT_NE(m_output.find("skellan: stopping\n"), std::string::npos) << m_output;
    EXPECT_NE(m_output.find("skellan: stopped\n"), std::string::npos) << m_output;
  }

  std::string stubLog() const { return testsupport::readFile(m_log); }
  static bool isDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  testsupport::TempDir m_dir{"skellan-program"};
  std::string m_root;
  std::string m_log;
  std::string m_output;
  int m_runs = 0;
};

// What the stub logs in one full run. The last line comes from the library's destructor function
// as the process ends, so it also shows that the service object was deleted before its code went
// away.
const char* const kSystemRun =
    "stub_system create\nstub_system Start\nstub_system Stop\nstub_system delete\nstub_system unloaded\n";

TEST_F(SkellanProgramTest, FirstStartWipesOnceThenRunsUntilTerm) {
  runOnce({SKELLAN_TESTHOST}, false, SIGTERM, true);
  // The soft reset stands before "create": the wipe is done before a service object exists.
  EXPECT_EQ(stubLog(), std::string("host SoftReset\n") + kSystemRun);
  EXPECT_NE(m_output.find("skellan: data root " + m_root + "\n"), std::string::npos) << m_output;
  EXPECT_NE(m_output.find("skellan: first start: wiping the local state\n"), std::string::npos) << m_output;
  // The system copy is the library the program is linked against.
  EXPECT_NE(m_output.find(std::string("skellan: using the system copy ") + SKELLAN_STUB_DIR +
                          "/stub_system.so (version 1.0.0.0)\n"),
            std::string::npos)
      << m_output;
  // The fixture never makes these folders, so the program must have created them under the data
  // root.
  EXPECT_TRUE(isDirectory(m_root + "/shared/Transfer"));
  EXPECT_TRUE(isDirectory(m_root + "/shared/Update"));

  // A second start wipes nothing; only the exact word "install" installs,
  // "Install" runs the service; SIGINT stops it like SIGTERM.
  unlink(m_log.c_str());
  // Uses the data root of the first run, so this is no first start. The log was removed just
  // before, so a second "host SoftReset" line could not hide among old ones.
  runOnce({SKELLAN_TESTHOST, "Install"}, false, SIGINT, false);
  EXPECT_EQ(stubLog(), kSystemRun);
  EXPECT_EQ(m_output.find("wiping"), std::string::npos) << m_output;
}

// The stub answers 0 from Start, yet Stop and the deletion must follow as after a good start;
// hence the same expected log as for a normal run.
TEST_F(SkellanProgramTest, FailedStartStillRunsAndStopsNormally) {
  runOnce({SKELLAN_TESTHOST}, true, SIGTERM, false);
  EXPECT_EQ(stubLog(), std::string("host SoftReset\n") + kSystemRun);
}

TEST_F(SkellanProgramTest, TheProgramRunsTheMiddlewaresServiceObject) {
  const std::string socketPath = m_dir.file("notify");
  NotifyReceiver notify(socketPath);
  ASSERT_TRUE(notify.ok());
  testsupport::ExternalProgram program;
  ASSERT_TRUE(program.start({SKELLAN_PROGRAM}, "", env(socketPath)));
  EXPECT_EQ(notify.next(), "STATUS=starting");
  const std::string running = notify.next();
  // rfind with position 0 tests for a prefix. The end is left open, so a "start failed" status
  // passes as well: this test is about which library serves, not about whether its start succeeds
  // here.
  EXPECT_EQ(running.rfind("READY=1\nSTATUS=running", 0), 0u) << running;
  const std::string library = DORVEL_LIBRARY;
  // Keeps the folder of DORVEL_LIBRARY and puts the fixed file name behind it:
  // "/a/b/libdorvel.so.1" would give "/a/b/libdorvel.so". The version that follows in the line is
  // not compared.
  EXPECT_TRUE(program.waitForOutput("skellan: using the system copy " +
                                    library.substr(0, library.rfind('/')) + "/libdorvel.so"))
      << program.output();
  ASSERT_EQ(kill(program.pid(), SIGTERM), 0);
  EXPECT_EQ(notify.next(), "STOPPING=1");
  EXPECT_EQ(program.wait(15000), 0) << program.output();
  EXPECT_NE(program.output().find("skellan: stopped\n"), std::string::npos) << program.output();
  EXPECT_TRUE(isDirectory(m_root + "/shared/Transfer"));
}

TEST_F(SkellanProgramTest, QuietMutesTheLines) {
  const std::string socketPath = m_dir.file("notify");
  NotifyReceiver notify(socketPath);
  ASSERT_TRUE(notify.ok());
  testsupport::ExternalProgram program;
  ASSERT_TRUE(program.start({SKELLAN_TESTHOST, "--quiet"}, "", env(socketPath)));
  EXPECT_EQ(notify.next(), "STATUS=starting");
  // Waiting for this datagram also makes sure that the signal meets a running service. It shows
  // too that --quiet does not silence the reports to the service manager.
  EXPECT_EQ(notify.next(), "READY=1\nSTATUS=running");
  ASSERT_EQ(kill(program.pid(), SIGTERM), 0);
  EXPECT_EQ(program.wait(15000), 0);
  EXPECT_EQ(program.output(), "");
}

TEST_F(SkellanProgramTest, InstallWritesAUnitOnceAndUninstallRemovesIt) {
  const std::string units = m_dir.file("units");
  ASSERT_EQ(mkdir(units.c_str(), 0755), 0);
  const std::string unit = units + "/VesmoSkellan.service";
  // Runs the program through env, which sets the data root for that one child, and returns its
  // exit code.
  const auto run = [&](const std::vector<std::string>& args) {
    std::vector<std::string> full = {"env", "RCSE_DATA_ROOT=" + m_root, SKELLAN_TESTHOST};
    full.insert(full.end(), args.begin(), args.end());
    return testsupport::runProgram(full);
  };
  // With this mask a file created as 0644 would end up as 0600. The child inherits it, so the mode
  // check below shows that the installed unit does not depend on the caller's mask.
  const mode_t oldMask = umask(077);
  EXPECT_EQ(run({"install", "--unit-dir", units}), 0);
  // The mask belongs to the whole test process, so it is put back before anything else creates
  // files.
  umask(oldMask);
  struct stat st;
  ASSERT_EQ(stat(unit.c_str(), &st), 0);
  // Drops the file type but keeps the setuid, setgid and sticky bits in the comparison, so none of
  // them may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  const std::string text = testsupport::readFile(unit);
  EXPECT_NE(text.find("Type=notify\n"), std::string::npos) << text;
  EXPECT_NE(text.find(std::string("ExecStart=\"") + SKELLAN_TESTHOST + "\"\n"), std::string::npos) << text;
  // No --user was given, so this is the default account.
  EXPECT_NE(text.find("User=rcse\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Environment=\"RCSE_DATA_ROOT=" + m_root + "\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Restart=on-failure\n"), std::string::npos) << text;
  // Without an [Install] section "systemctl enable" has nothing to act on; the unit runs when it
  // is started or when another unit asks for it.
  EXPECT_EQ(text.find("[Install]"), std::string::npos) << text;
  std::string verify;
  EXPECT_EQ(testsupport::runProgram({"systemd-analyze", "verify", unit}, &verify, {"", "", true}), 0) << verify;

  // Again: refused, the unit unchanged.
  EXPECT_EQ(run({"install", "--unit-dir", units, "--user", "other"}), 1);
  // The refused call named another user, so a rewritten unit would differ here.
  EXPECT_EQ(testsupport::readFile(unit), text);
  EXPECT_EQ(run({"uninstall", "--unit-dir", units}), 0);
  EXPECT_NE(access(unit.c_str(), F_OK), 0);
  // With the unit gone, uninstalling again is an error and not a silent success.
  EXPECT_EQ(run({"uninstall", "--unit-dir", units}), 1);
  // Never as root.
  EXPECT_EQ(run({"install", "--unit-dir", units, "--user", "root"}), 1);
  // The folder held no unit before the refused call, so its absence shows that nothing was
  // written.
  EXPECT_NE(access(unit.c_str(), F_OK), 0);
}

// Exit code 2 means that the command line could not be understood, by an unknown option or a
// missing value. Code 1 means that it was understood but the command failed, here for want of the
// unit folder.
TEST_F(SkellanProgramTest, ExitCodesOfTheCommandLine) {
  EXPECT_EQ(testsupport::runProgram({SKELLAN_TESTHOST, "--help"}), 0);
  EXPECT_EQ(testsupport::runProgram({SKELLAN_TESTHOST, "--no-such-option"}), 2);
  EXPECT_EQ(testsupport::runProgram({SKELLAN_TESTHOST, "--update-key"}), 2);
  EXPECT_EQ(testsupport::runProgram({SKELLAN_TESTHOST, "install", "--unit-dir", m_dir.file("missing")}), 1);
}

TEST(SkellanUnitTextTest, ValuesAreQuotedForTheUnitFile) {
  EXPECT_EQ(Skellan::QuoteUnitValue("/opt/a b/skellan", true), "\"/opt/a b/skellan\"");
  // In a unit file "%i" is a specifier and "$HOME" a variable in a command line. The call doubles
  // both signs and puts a backslash before the quote and the backslash, so systemd reads back the
  // original text.
  EXPECT_EQ(Skellan::QuoteUnitValue("/x/%i$HOME\"q\\", true), "\"/x/%%i$$HOME\\\"q\\\\\"");
  // With false the dollar sign stays single, as an Environment= value needs, where systemd expands
  // no variables. The percent sign is doubled in both forms.
  EXPECT_EQ(Skellan::QuoteUnitValue("R=$x%", false), "\"R=$x%%\"");
  Skellan::InstallSettings settings;
  settings.program = "/usr/bin/skellan";
  settings.dataRoot = "/var/lib/rcse";
  EXPECT_NE(Skellan::ServiceUnitText(settings), "");
  // A line break would end the value and turn the rest into a line of its own, here a section
  // heading. Such a setting yields no unit text at all instead of an altered one.
  settings.dataRoot = "/var/lib/rcse\n[Install]";
  EXPECT_EQ(Skellan::ServiceUnitText(settings), "");
  // Back to a value that worked above, so that in the loop only the user can be the cause of an
  // empty text.
  settings.dataRoot = "/var/lib/rcse";
  // "0" is root by number. The others are an empty name, one with a space and one that starts like
  // an option.
  for (const char* user : {"root", "0", "", "a b", "-x"}) {
    settings.user = user;
    EXPECT_EQ(Skellan::ServiceUnitText(settings), "") << user;
  }
}

TEST(SkellanOptionsTest, FirstWordIsTheCommand) {
  Skellan::ProgramOptions options;
  std::string why;
  // Options may stand before and after the command. The later word "install" neither replaces the
  // command nor counts as an error.
  ASSERT_TRUE(Skellan::ParseProgramOptions({"--quiet", "uninstall", "install", "--user", "svc"}, options, why));
  EXPECT_EQ(options.command, "uninstall");
  EXPECT_TRUE(options.quiet);
  EXPECT_EQ(options.user, "svc");
  Skellan::ProgramOptions bad;
  // This option lacks its value; the next one is unknown.
  EXPECT_FALSE(Skellan::ParseProgramOptions({"--unit-dir"}, bad, why));
  EXPECT_FALSE(Skellan::ParseProgramOptions({"-x"}, bad, why));
}

TEST(SkellanHostSettingTest, UpdateKeySettingFromTheHostsOwnFile) {
  testsupport::TempDir dir("skellan-settings");
  setenv("RCSE_DATA_ROOT", dir.path().c_str(), 1);
  ASSERT_EQ(mkdir(dir.file("local").c_str(), 0700), 0);
  const std::string file = dir.file("local/skellan_settings.txt");
  // The file holds pairs of lines, a name and then its value. The mixed line ends check that a
  // carriage return becomes part of neither.
  testsupport::writeFile(file, "Other\nx\r\nSkellan.UpdatePublicKey\r\n/etc/rcse/update.pem\r\n");
  ASSERT_EQ(chmod(file.c_str(), 0600), 0);
  EXPECT_EQ(Skellan::ReadHostSetting("Skellan.UpdatePublicKey"), "/etc/rcse/update.pem");
  // An absent setting reads as empty, the same answer as for a file that is not accepted, so a
  // caller cannot tell the two apart.
  EXPECT_EQ(Skellan::ReadHostSetting("Missing"), "");
  // A file others may write is not read.
  ASSERT_EQ(chmod(file.c_str(), 0620), 0);
  // Mode 0620 gives the group write access. The content is unchanged, so the mode alone makes the
  // setting read as empty.
  EXPECT_EQ(Skellan::ReadHostSetting("Skellan.UpdatePublicKey"), "");
  // The variable would otherwise point later tests of this process at a folder that goes away with
  // dir.
  unsetenv("RCSE_DATA_ROOT");
}

}  // namespace
