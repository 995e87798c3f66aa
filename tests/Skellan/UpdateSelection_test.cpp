// The choice between the system copy and a signed update copy, with stand-in
// libraries: which object serves, what was loaded and unloaded, and why an
// update was refused.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Skellan/UpdateDescriptor.h"
#include "Skellan/UpdateSelection.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

namespace {

std::string stub(const std::string& name) { return std::string(SKELLAN_STUB_DIR) + "/" + name + ".so"; }

// Writes to the same file as the stub libraries, each time opening it for appending, so the lines
// of both stand in the order of the calls. Without the variable nothing is logged.
void appendLog(const std::string& line) {
  const char* path = std::getenv("RCSE_STUB_LOG");
  if (!path) return;
  const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::string text = line + "\n";
  EXPECT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
  close(fd);
}

// The system copy's object in these tests: logs like the stubs do.
class SystemService : public RcseServiceInterface {
 public:
  SystemService() { appendLog("system create"); }
  ~SystemService() override { appendLog("system delete"); }
  int32_t Start() override {
    appendLog("system Start");
    return 1;
  }
  void Stop() override { appendLog("system Stop"); }
};

RcseServiceInterface* systemFactory() { return new SystemService; }

class SkellanSelectionTest : public ::testing::Test {
 public:
  // Makes the key pairs once for the whole suite. The settings name the public half of "key";
  // "other" makes signatures that are well formed but must not verify.
  static void SetUpTestSuite() {
    s_keys = new testsupport::TempDir("skellan-keys");
    for (const char* name : {"key", "other"}) {
      const std::string key = s_keys->file(std::string(name) + ".pem");
      ASSERT_EQ(testsupport::runProgram({"openssl", "genpkey", "-algorithm", "ed25519", "-out", key}), 0);
      ASSERT_EQ(testsupport::runProgram(
                    {"openssl", "pkey", "-in", key, "-pubout", "-out", s_keys->file(std::string(name) + "-pub.pem")}),
                0);
    }
  }
  static void TearDownTestSuite() {
    delete s_keys;
    s_keys = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(m_dir.ok());
    m_update = m_dir.file("Update");
    ASSERT_EQ(mkdir(m_update.c_str(), 0755), 0);
    // mkdir is subject to the umask while chmod is not. The selection examines the folder's mode,
    // so it has to be exact.
    ASSERT_EQ(chmod(m_update.c_str(), 0755), 0);
    m_log = m_dir.file("stub.log");
    setenv("RCSE_STUB_LOG", m_log.c_str(), 1);
    m_settings.updateFolder = m_update;
    // Names only the file whose version is compared. The object that serves comes from
    // systemFactory, which is why the expected logs say "system" and not "stub_v1000".
    m_settings.systemCopyPath = stub("stub_v1000");
    m_settings.updateKeyPath = s_keys->file("key-pub.pem");
    // The files that a test creates belong to this user, so they pass the owner check.
    m_settings.serviceUid = geteuid();
    m_settings.systemFactory = systemFactory;
  }
  void TearDown() override {
    // A test that ended early may have left an update copy loaded, and the loader refuses a second
    // one, which would make the next test fail as well.
    Skellan::FreeDll();
    unsetenv("RCSE_STUB_LOG");
  }

  // Puts a stub into the update folder under name (0644), signed with key.
  void drop(const std::string& stubName, const std::string& name = "upd.so", const char* key = "key") {
    const std::string path = m_update + "/" + name;
    // Overwrites because some tests drop several stubs under the same name.
    std::filesystem::copy_file(stub(stubName), path, std::filesystem::copy_options::overwrite_existing);
    // The copy can take over the mode of the built library, and a group-writable one would be
    // refused.
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    // A null key leaves the library unsigned.
    if (key) sign(path, key);
  }
  void sign(const std::string& path, const char* key) {
    // Ed25519 signs the message itself and not a digest made beforehand, hence -rawin. The
    // signature goes beside the library under its full name plus ".sig".
    ASSERT_EQ(testsupport::runProgram({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey",
                                       s_keys->file(std::string(key) + ".pem"), "-in", path, "-out", path + ".sig"}),
              0);
  }
  void descriptor(const std::string& text) {
    const std::string path = m_update + "/" + Skellan::kDllInfoFileName;
    testsupport::writeFile(path, text);
  }

  // Runs the selection and the host's use of the object: Start, Stop,
  // delete, then the unloading of an update copy.
  void selectAndRun() {
    const Skellan::HostLog log([this](const std::string& line) { m_lines += line + "\n"; });
    RcseServiceInterface* service = Skellan::SelectServiceInstance(m_settings, log);
    ASSERT_NE(service, nullptr);
    // Noted now, because FreeDll below clears the handle.
    m_updateLoaded = Skellan::gUpdateDll != nullptr;
    service->Start();
    service->Stop();
    // Must come before FreeDll: the object's destructor lies in the update library, and unloading
    // that first would leave the call without code.
    delete service;
    // Also answers true when the system copy served and there is nothing to unload.
    EXPECT_TRUE(Skellan::FreeDll());
    EXPECT_EQ(Skellan::gUpdateDll, nullptr);
  }
  std::string stubLog() const { return testsupport::readFile(m_log); }

  static testsupport::TempDir* s_keys;
  testsupport::TempDir m_dir{"skellan-selection"};
  std::string m_update;
  std::string m_log;
  Skellan::SelectionSettings m_settings;
  std::string m_lines;
  bool m_updateLoaded = false;
};

testsupport::TempDir* SkellanSelectionTest::s_keys = nullptr;

const char* const kSystemRun = "system create\nsystem Start\nsystem Stop\nsystem delete\n";

TEST_F(SkellanSelectionTest, WithoutDescriptorTheSystemCopyServes) {
  selectAndRun();
  EXPECT_FALSE(m_updateLoaded);
  EXPECT_EQ(stubLog(), kSystemRun);
  EXPECT_NE(m_lines.find("using the system copy " + stub("stub_v1000") + " (version 1.0.0.0)"), std::string::npos)
      << m_lines;
}

// At equal versions the update wins. The 7 in the descriptor does not stand in its way, although
// the library's own version is 1.0.0.0.
TEST_F(SkellanSelectionTest, SignedUpdateOfEqualVersionServesAndIsUnloaded) {
  drop("stub_v1000");
  descriptor("7\r\nupd.so\r\n");
  selectAndRun();
  EXPECT_TRUE(m_updateLoaded);
  EXPECT_EQ(stubLog(), "stub_v1000 create\nstub_v1000 Start\nstub_v1000 Stop\nstub_v1000 delete\nstub_v1000 unloaded\n");
  EXPECT_NE(m_lines.find("loaded the update copy \"upd.so\" (version 1.0.0.0)"), std::string::npos) << m_lines;
}

TEST_F(SkellanSelectionTest, OneUpdateCopyAtATimeAndAnEmptyDescriptorNamesNone) {
  drop("stub_v1000");
  descriptor("7\nupd.so\n");
  const Skellan::HostLog log([this](const std::string& line) { m_lines += line + "\n"; });
  RcseServiceInterface* service = Skellan::SelectServiceInstance(m_settings, log);
  ASSERT_NE(Skellan::gUpdateDll, nullptr);
  void* const loaded = Skellan::gUpdateDll;
  // Calls the loader directly while the first copy still serves. It must return null and leave the
  // handle of the first copy in place.
  EXPECT_EQ(Skellan::LoadServiceInstanceFromDll(m_settings, log, 7, "upd.so"), nullptr);
  EXPECT_EQ(Skellan::gUpdateDll, loaded);
  EXPECT_NE(m_lines.find("an update copy is loaded already"), std::string::npos) << m_lines;
  delete service;
  EXPECT_TRUE(Skellan::FreeDll());

  unlink(m_log.c_str());
  // The signed upd.so still lies in the folder, so only the missing name can lead to the system
  // copy.
  descriptor("");
  selectAndRun();
  EXPECT_FALSE(m_updateLoaded);
  EXPECT_EQ(stubLog(), kSystemRun);
}

TEST_F(SkellanSelectionTest, VersionRule) {
  struct Case {
    const char* update;
    const char* system;
    bool loaded;
  };
  const Case cases[] = {
      {"stub_v2000", "stub_v1999", true},
      {"stub_v1999", "stub_v2000", false},
      {"stub_v1999", "stub_v1000", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.update) + " over " + c.system);
    unlink(m_log.c_str());
    m_lines.clear();
    drop(c.update);
    descriptor("7\nupd.so\n");
    // Sets the version to beat. The serving system object stays the same, so one expected log fits
    // all the refused cases.
    m_settings.systemCopyPath = stub(c.system);
    selectAndRun();
    EXPECT_EQ(m_updateLoaded, c.loaded);
    if (c.loaded) {
      EXPECT_EQ(stubLog(), std::string(c.update) + " create\n" + c.update + " Start\n" + c.update + " Stop\n" +
                               c.update + " delete\n" + c.update + " unloaded\n");
    } else {
      // There is no "unloaded" line from the update, which a stub writes whenever it is unloaded.
      // So the older copy was turned down without being loaded.
      EXPECT_EQ(stubLog(), kSystemRun);
      EXPECT_NE(m_lines.find("is older than the system copy's"), std::string::npos) << m_lines;
    }
  }
}

TEST_F(SkellanSelectionTest, BadHandshakeOrMissingExportIsUnloadedBeforeTheSystemFactory) {
  struct Case {
    const char* stubName;
    const char* reason;
  };
  const Case cases[] = {
      {"stub_noversion", "exports no RCS_Version"},
      {"stub_badhandshake", "the versions do not match"},
      {"stub_nocreate", "exports no RCS_CreateServiceInstance"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stubName);
    unlink(m_log.c_str());
    m_lines.clear();
    drop(c.stubName);
    descriptor("7\nupd.so\n");
    selectAndRun();
    EXPECT_FALSE(m_updateLoaded);
    // These faults show only after loading, hence the "unloaded" line. It comes without a
    // "create", and before "system create", so the refused library is gone by the time the system
    // object is made.
    EXPECT_EQ(stubLog(), std::string(c.stubName) + " unloaded\n" + kSystemRun);
    EXPECT_NE(m_lines.find(c.reason), std::string::npos) << m_lines;
  }
}

// Each case starts from a signed library that would be accepted and spoils one thing. A log with
// only the system lines proves that the library was not even loaded, so none of its code ran.
TEST_F(SkellanSelectionTest, NeverLoaded) {
  struct Case {
    const char* what;
    std::function<void(SkellanSelectionTest&)> prepare;
    // Null where only the refusal itself is checked and not its wording.
    const char* reason;
  };
  const Case cases[] = {
      {"no signature", [](SkellanSelectionTest& t) { t.drop("stub_v1000", "upd.so", nullptr); }, "no signature"},
      {"another key's signature", [](SkellanSelectionTest& t) { t.drop("stub_v1000", "upd.so", "other"); },
       "does not verify"},
      {"one byte flipped after signing",
       [](SkellanSelectionTest& t) {
         t.drop("stub_v1000");
         const std::string path = t.m_update + "/upd.so";
         std::string bytes = testsupport::readFile(path);
         // Flips the lowest bit of the middle byte. Size, name and mode stay as they were, so only
         // the signature can give the change away.
         bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x01);
         testsupport::writeFile(path, bytes);
       },
       "does not verify"},
      {"no key configured",
       [](SkellanSelectionTest& t) {
         t.drop("stub_v1000");
         t.m_settings.updateKeyPath.clear();
       },
       "no update key is configured"},
      {"a group-writable file",
       [](SkellanSelectionTest& t) {
         t.drop("stub_v1000");
         ASSERT_EQ(chmod((t.m_update + "/upd.so").c_str(), 0664), 0);
       },
       "may be written by others"},
      {"a group-writable folder",
       [](SkellanSelectionTest& t) {
         t.drop("stub_v1000");
         // The library itself keeps mode 0644. A folder that others may write to is enough to
         // refuse it, since they could swap the file.
         ASSERT_EQ(chmod(t.m_update.c_str(), 0775), 0);
       },
       "the update folder may be written by others"},
      {"a symlink",
       [](SkellanSelectionTest& t) {
         t.drop("stub_v1000", "real.so");
         // The target is a properly signed library in the same folder, and the link gets a valid
         // signature under its own name, so nothing but the link is left to object to.
         ASSERT_EQ(symlink("real.so", (t.m_update + "/upd.so").c_str()), 0);
         t.sign(t.m_update + "/upd.so", "key");
       },
       "symbolic link"},
      {"a file owned by another user",
       [](SkellanSelectionTest& t) {
         t.drop("stub_v1000");
         // Only root can give a file away. Any other user moves the expected owner by one instead,
         // so the files no longer match. The two ways need not give the same reason, so the case
         // names none.
         if (geteuid() == 0) {
           ASSERT_EQ(chown((t.m_update + "/upd.so").c_str(), 4242, 4242), 0);
         } else {
           t.m_settings.serviceUid = geteuid() + 1;  // then the folder is no one's we trust either
         }
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous case left, signatures included. For a symbolic link, remove takes
    // away the link and not its target.
    for (const auto& entry : std::filesystem::directory_iterator(m_update)) std::filesystem::remove(entry.path());
    // Undoes the case that made the folder group-writable. The key and the owner in the settings
    // are put back below for the same cause.
    ASSERT_EQ(chmod(m_update.c_str(), 0755), 0);
    unlink(m_log.c_str());
    m_lines.clear();
    m_settings.updateKeyPath = s_keys->file("key-pub.pem");
    m_settings.serviceUid = geteuid();
    c.prepare(*this);
    descriptor("7\nupd.so\n");
    selectAndRun();
    EXPECT_FALSE(m_updateLoaded);
    EXPECT_EQ(stubLog(), kSystemRun);
    EXPECT_NE(m_lines.find("update \"upd.so\" refused: "), std::string::npos) << m_lines;
    if (c.reason) {
      EXPECT_NE(m_lines.find(c.reason), std::string::npos) << m_lines;
    }
  }
}

TEST_F(SkellanSelectionTest, NamesOutsideTheRuleAreNeverOpened) {
  // A signed library lies where each name would lead.
  drop("stub_v1000", "x.so");
  const std::string outside = m_dir.file("x.so");
  // With the signature copied along, "../x.so" and the absolute path both lead to a library that
  // would verify, so the refusal must come from the name.
  std::filesystem::copy_file(m_update + "/x.so", outside);
  std::filesystem::copy_file(m_update + "/x.so.sig", outside + ".sig");
  // The third name has 21 letters and ".so", 24 characters in all, one more than allowed. The last
  // would lead to the signed x.so if its trailing blank were trimmed.
  for (const std::string& name : {std::string("../x.so"), outside, std::string("abcdefghijklmnopqrstu.so"),
                                  std::string("x.so ")}) {
    SCOPED_TRACE(name);
    unlink(m_log.c_str());
    m_lines.clear();
    // Puts a signed library under the overlong name too, so that its length is the only obstacle.
    if (name.size() == 24) drop("stub_v1000", name);
    descriptor("7\n" + name + "\n");
    selectAndRun();
    EXPECT_FALSE(m_updateLoaded);
    EXPECT_EQ(stubLog(), kSystemRun);
    EXPECT_NE(m_lines.find("not a plain library name"), std::string::npos) << m_lines;
  }
}

TEST_F(SkellanSelectionTest, SystemCopyFoundByAnAddressInIt) {
  void* handle = dlopen(stub("stub_v2000").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr);
  const void* symbol = dlsym(handle, "RCS_CreateServiceInstance");
  // The path is found from an address inside the library, so it has to be asked for before
  // dlclose, while the library is still mapped.
  EXPECT_EQ(Skellan::SystemCopyPathOf(symbol), stub("stub_v2000"));
  dlclose(handle);
  // No address gives an empty path.
  EXPECT_EQ(Skellan::SystemCopyPathOf(nullptr), "");
}

}  // namespace
