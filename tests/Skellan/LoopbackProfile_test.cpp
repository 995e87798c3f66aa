// The built-in loopback profile: the phone side's files in the formats the
// service reads, the password from its file, and the options that go with it.
#include "Skellan/LoopbackProfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>

#include "Skellan/ServiceProgram.h"
#include "support/TempDir.h"

namespace {

// Checks the files WriteProfile creates below RCSE_DATA_ROOT, and which option sets
// ParseProgramOptions accepts. The fixture points that variable at a temporary folder; a test then
// writes a password file, names it in ProfileSettings, calls WriteProfile and reads the results
// back byte by byte. Besides the formats, the tests cover file modes, a rewrite while someone
// holds the old file open, a write that fails midway and unusable passwords.
std::string cText(const std::string& record, size_t at) { return std::string(record.c_str() + at); }

// Goes from the highest byte down, so bytes 01 00 00 00 give 1. The uint8_t cast keeps a byte of
// 0x80 or more from being sign-extended into the upper bits.
uint32_t leInt(const std::string& record, size_t at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | uint8_t(record[at + size_t(i)]);
  return value;
}

// A file that can't be examined gives 0, so a comparison with 0600 fails for a missing file too.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

class SkellanLoopbackProfileTest : public ::testing::Test {
 protected:
  // The variable belongs to the whole process, so it is set before each test and removed after it;
  // otherwise a later test could write into a folder that is gone.
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    setenv("RCSE_DATA_ROOT", dir.file("root").c_str(), 1);
  }
  void TearDown() override { unsetenv("RCSE_DATA_ROOT"); }
  testsupport::TempDir dir;
};

TEST_F(SkellanLoopbackProfileTest, WritesManualSignInOverWiFiWithThePasswordPrivate) {
  // Only the first line counts as the password: the CR LF and the second line must not reach the
  // manual file, while the inner space must, giving "p4ss word".
  Skellan::ProfileSettings settings{"loopback", 5072, dir.write("pw", "p4ss word\r\nsecond line\n")};
  std::string why;
  ASSERT_TRUE(Skellan::WriteProfile(settings, why)) << why;

  const std::string rnd = testsupport::readFile(dir.file("root/shared/rcse_rnd_settings.txt"));
  ASSERT_EQ(rnd.size(), 316u);
  EXPECT_EQ(leInt(rnd, 0), 0u);  // no packet-capture tracing
  EXPECT_EQ(leInt(rnd, 4), 1u);
  EXPECT_EQ(cText(rnd, 8), "sip:127.0.0.1:5072");
  EXPECT_EQ(cText(rnd, 108), "sip:alice@rcse.test");

  const std::string settingsText = testsupport::readFile(dir.file("root/shared/rcse_settings.txt"));
  const std::string expected = "ServiceAvailability#1#UseWhileRoaming#0#";
  // Each character takes two bytes, the second zero, so the 40 characters fill exactly 80 bytes
  // and leave no room for a byte-order mark.
  ASSERT_EQ(settingsText.size(), expected.size() * 2);
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(settingsText[2 * i], expected[i]);
    EXPECT_EQ(settingsText[2 * i + 1], '\0');
  }

  const std::string manual = dir.file("root/shared/cfg_mc_rcse.test.txt");
  EXPECT_EQ(testsupport::readFile(manual),
            "IMPU\nalice\nPASSWORD\np4ss word\nProxy.Transport.Force\nSIPoUDP\nMSRP.Relay.Enable\n1\n"
            "MSRP.Relay.URI\nmsrp://127.0.0.1:5072;tcp\n");
  EXPECT_EQ(modeOf(manual), 0600u);

  const std::string device = testsupport::readFile(dir.file("root/local/device.conf"));
  for (const char* line : {"imsi=00101", "mccmnc=00101\n", "opmccmnc=00101\n", "bearer=100\n", "connected=1\n"})
    EXPECT_NE(device.find(line), std::string::npos) << line;

  // Written again over a manual file someone left readable: private again.
  ASSERT_EQ(chmod(manual.c_str(), 0644), 0);
  ASSERT_TRUE(Skellan::WriteProfile(settings, why)) << why;
  EXPECT_EQ(modeOf(manual), 0600u);
}

// Everything a descriptor gives from its current position to the end.
std::string readRest(int fd) {
  std::string out;
  char buffer[512];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, size_t(n));
  return out;
}

std::set<std::string> namesIn(const std::string& folder) {
  std::set<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir)) names.insert(entry->d_name);
    closedir(dir);
  }
  names.erase(".");
  names.erase("..");
  return names;
}

TEST_F(SkellanLoopbackProfileTest, ANewPasswordNeverGoesIntoAManualFileOthersCouldOpen) {
  Skellan::ProfileSettings settings{"loopback", 5072, dir.write("pw", "first secret\n")};
  std::string why;
  ASSERT_TRUE(Skellan::WriteProfile(settings, why)) << why;
  // The manual file left readable, and opened by someone meanwhile.
  const std::string manual = dir.file("root/shared/cfg_mc_rcse.test.txt");
  ASSERT_EQ(chmod(manual.c_str(), 0644), 0);
  // This descriptor stays tied to the file it opened. Tightening the mode later would not revoke
  // it, so the second password stays hidden from it only if WriteProfile puts a new file in place
  // instead of rewriting the old one.
  const int reader = open(manual.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);

  settings.passwordFile = dir.write("pw2", "second secret\n");
  ASSERT_TRUE(Skellan::WriteProfile(settings, why)) << why;
  const std::string seen = readRest(reader);
  close(reader);
  EXPECT_EQ(seen.find("second secret"), std::string::npos) << seen;
  EXPECT_NE(testsupport::readFile(manual).find("\nsecond secret\n"), std::string::npos);
  EXPECT_EQ(modeOf(manual), 0600u);
}

TEST_F(SkellanLoopbackProfileTest, AWriteThatFailsLeavesThePreviousFilesWhole) {
  Skellan::ProfileSettings settings{"loopback", 5072, dir.write("pw", "p4ss\n")};
  std::string why;
  ASSERT_TRUE(Skellan::WriteProfile(settings, why)) << why;
  const std::string shared = dir.file("root/shared");
  const std::string rndPath = shared + "/rcse_rnd_settings.txt";
  const std::string before = testsupport::readFile(rndPath);
  ASSERT_EQ(before.size(), 316u);
  // Taken before the failing write, so that a leftover temporary file shows up as an extra name.
  const std::set<std::string> names = namesIn(shared);

  // No file may grow past 100 bytes (a disk that fills up): the first file
  // of the profile cannot be written whole.
  settings.sipPort = 5999;
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  // 100 bytes is less than the 316-byte record. Only the soft limit is lowered, so the process may
  // raise it again afterwards.
  small.rlim_cur = 100;
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  // By default SIGXFSZ ends the process. Ignored, it lets the write fail with an error that
  // WriteProfile can report, so this must come before the limit is set.
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previous), 0);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const bool written = Skellan::WriteProfile(settings, why);
  // Restored before any check runs, because the limit also covers files the test program itself
  // writes. The signal's old action returns only once the limit is lifted.
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &previous, nullptr);

  EXPECT_FALSE(written);
  EXPECT_FALSE(why.empty());
  // The failed call asked for port 5999, so a record that had been replaced would differ from the
  // one for 5072.
  EXPECT_EQ(testsupport::readFile(rndPath), before) << "the previous settings record was cut";
  EXPECT_EQ(namesIn(shared), names) << "a partial file was left behind";
}

TEST_F(SkellanLoopbackProfileTest, RefusesUnusablePasswordFilesAndWritesNothing) {
  // An empty first line is refused even though a usable one follows. The control case splits its
  // literal because "\x01c" would be read as one longer hex escape. 129 characters is one more
  // than the longest accepted password.
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"empty", ""},
      {"empty-line", "\nsecret\n"},
      {"control", std::string("se\x01" "cret\n")},
      {"too-long", std::string(129, 'x') + "\n"},
  };
  for (const auto& c : cases) {
    Skellan::ProfileSettings settings{"loopback", 5060, dir.write(c.name, c.content)};
    std::string why;
    EXPECT_FALSE(Skellan::WriteProfile(settings, why)) << c.name;
    EXPECT_FALSE(why.empty()) << c.name;
  }
  Skellan::ProfileSettings missing{"loopback", 5060, dir.file("none")};
  std::string why;
  EXPECT_FALSE(Skellan::WriteProfile(missing, why));
  // The folder is new for this test, so a manual file here could only come from one of the five
  // refused calls.
  EXPECT_NE(access(dir.file("root/shared/cfg_mc_rcse.test.txt").c_str(), F_OK), 0);
  std::string password;
  // The upper bound itself, 128 characters, is accepted, and the line needs no newline at its end.
  EXPECT_TRUE(Skellan::ReadPasswordFile(dir.write("max", std::string(128, 'y')), password, why));
  EXPECT_EQ(password, std::string(128, 'y'));
}

TEST(SkellanProfileOptionsTest, TheProfileOptionsGoTogether) {
  Skellan::ProgramOptions options;
  std::string why;
  ASSERT_TRUE(Skellan::ParseProgramOptions({"--profile", "loopback", "--sip-port", "5060", "--password-file", "/f"},
                                           options, why))
      << why;
  EXPECT_EQ(options.profile, "loopback");
  EXPECT_EQ(options.sipPort, 5060);
  EXPECT_EQ(options.passwordFile, "/f");
  // In order: an unknown profile, a missing port, a port without a profile, the values just
  // outside 1 to 65535, and a number with trailing text, which must not pass as 50.
  const std::vector<std::vector<std::string>> bad = {
      {"--profile", "other", "--sip-port", "5060", "--password-file", "/f"},
      {"--profile", "loopback", "--password-file", "/f"},
      {"--sip-port", "5060"},
      {"--profile", "loopback", "--sip-port", "0", "--password-file", "/f"},
      {"--profile", "loopback", "--sip-port", "65536", "--password-file", "/f"},
      {"--profile", "loopback", "--sip-port", "50x", "--password-file", "/f"},
  };
  for (const auto& args : bad) {
    // New options for each case, so that values parsed from one list can't fill a gap in the next.
    Skellan::ProgramOptions out;
    EXPECT_FALSE(Skellan::ParseProgramOptions(args, out, why)) << args[0] << " " << args[1];
  }
}

}  // namespace
