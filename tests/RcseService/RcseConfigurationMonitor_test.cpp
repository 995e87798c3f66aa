// The configuration monitor: construction from the settings files, stores,
// changes and their observers, "rcseconfig.txt" and the uplink commands 103
// to 110.
#include "RcseService/RcseConfigurationMonitor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/DataRoot.h"
#include "RcseService/RcseConfigurationFile.h"
#include "RcseService/RcseIpcDatapath.h"
#include "RcseService/RcseObserverInterfaces.h"
#include "RcseService/RcseService.h"
#include "RcseService/RcseTestHelpers.h"
#include "RcseService/RcseTraceFixture.h"
#include "SAL/OS/Device.h"
#include "support/HoldGate.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace {

std::string utf16le(const std::string& text) { return RcseConfigurationFile::ToUtf16le(text); }

std::string sharedPath(const std::string& name) {
  // The name is appended as it is, so ".." parts stay in the path; the new-settings cases rely on
  // that.
  return Platform::folderPathWithSlash(Platform::Folder::Shared) + name;
}

// Every observer call, as text, with the values the monitor shows meanwhile.
struct RecordingObserver : rcsetest::ConfigurationCallLog {
  // May stay null, in which case the current IMSI is logged as "?".
  RcseConfigurationMonitor* monitor = nullptr;
  void OnConfigurationChanged(const RcseConfigurationSnapshot& previous) override {
    // Asks the monitor during the notice. This shows that the new record is in place before
    // observers are told, and that they may call back into the monitor.
    add("changed " + previous.imsi + "->" + (monitor ? monitor->Imsi() : std::string("?")));
  }
  void OnRegistrationChanged(int32_t oldState, int32_t newState) override {
    add("registration " + std::to_string(oldState) + "=>" + std::to_string(newState));
  }
  void StoreOldTraces() override { add("old traces"); }
};

// The event gate: every reply as "code/field 22", kept from the downlink.
struct RecordingGate : RcseEventGate {
  std::vector<std::string> replies;
  bool OkToProceed(RcseIpcCommandEvent& event, int32_t& useBackgroundAgent) override {
    useBackgroundAgent = 0;
    replies.push_back(std::to_string(event.Code()) + "/" + std::to_string(event.Record().GetField22()));
    // Refusing the event keeps it from going on to the downlink, so no link is needed.
    return false;
  }
};

// Sends one uplink command to the monitor.
void command(RcseConfigurationMonitor& monitor, int32_t code, int32_t field22 = 0, const char* field6 = nullptr) {
  IpcArgRecord record;
  record.SetCode(code);
  record.SetField22(field22);
  // Without a text the field is left unset, which differs from sending an empty one.
  if (field6) record.SetField6(field6);
  const int32_t length = record.Encode();
  // A failure leaves this helper only: the command is then not sent and the calling test goes on.
  ASSERT_GT(length, 0);
  // The bytes belong to the record, which lives until DataReceived has returned.
  CRcseRpcData data(nullptr, uint32_t(code), reinterpret_cast<const uint8_t*>(record.Text()), uint32_t(length));
  monitor.DataReceived(data);
}

// A caller's mistake the monitor survives: a fire that no clone began (the
// analysis rightly refuses it in plain code).
void fireWithoutChange(RcseConfigurationMonitor& monitor, RcseConfigurationInterface* record)
    SAL_NO_THREAD_SAFETY_ANALYSIS {
  monitor.FireConfigurationChange(record);
}

class RcseConfigurationMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reset before and after each test, so that values stored by one test, or by an earlier
    // fixture, do not show up in the next.
    RcseStack::Reset();
    ASSERT_TRUE(Platform::ensureFolder(Platform::Folder::Shared));
  }
  void TearDown() override {
    // Takes out the gate a test may have installed, which is a local of that test's body.
    RcseEventGate::Install(nullptr);
    RcseStack::Reset();
  }
  // Built before the test body runs, so it also catches what the monitor traces while it is
  // constructed.
  testsupport::RcseTraceToFile trace;
};

TEST_F(RcseConfigurationMonitorTest, ConfigurationFileForAnImsi) {
  RcseConfigurationMonitor monitor;
  monitor.StoreIMSI("001010123456789");
  monitor.WriteConfiguration();
  const std::string expected =
      "IMSI#001010123456789#Identity##ProxyAddress##FileSizeError#0#MaxSizeImageShare#0#MaxSizeGroupChat#0#"
      "MaxChatMessageSize#0#FileSizeWarning#0#SvcRestartSupported#1#MwDllFileVersion#1, 0, 0, 0#"
      "MwDllProductVersion#1.0.0.0#SIMMSISDN##";
  const std::string path = sharedPath("rcseconfig.txt");
  const std::string bytes = testsupport::readFile(path);
  // The text has 228 characters at two bytes each, which makes 456: no byte-order mark and no
  // closing zero are written.
  EXPECT_EQ(bytes.size(), 456u);
  EXPECT_EQ(bytes, utf16le(expected));
  std::string decoded;
  // An outside converter reads the file back, so a mistake shared by the project's own encoder and
  // this test would still show.
  ASSERT_EQ(testsupport::runProgram({"iconv", "-f", "UTF-16LE", "-t", "UTF-8", path}, &decoded), 0);
  EXPECT_EQ(decoded, expected);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The owner may read and write, the group may read and others get nothing.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // The store did not stop at the record: it also handed the IMSI on to the device layer.
  EXPECT_EQ(std::string(SAL::Device::getIMSI().c_str()), "001010123456789");
  EXPECT_TRUE(trace.contains("RcseConfigurationMonitor::WriteConfiguration -->\n"));
  EXPECT_TRUE(trace.contains("RcseConfigurationMonitor::WriteConfiguration <--\n"));
}

TEST_F(RcseConfigurationMonitorTest, ConstructionReadsBothSettingsFilesAndForgetsTheMsisdn) {
  // The older binary file: a number at offset 0, the proxy at 8 and the identity at 108, in 316
  // bytes. Each replace below swaps equal lengths, so the size and the later offsets stay as they
  // are, and the zeros that remain end the texts.
  std::string rnd(316, '\0');
  rnd[0] = 1;
  rnd.replace(8, 15, "proxy.test:5060");
  rnd.replace(108, 14, "sip:alice@test");
  testsupport::writeFile(sharedPath("rcse_rnd_settings.txt"), rnd);
  testsupport::writeFile(sharedPath("rcse_settings.txt"),
                         utf16le("ServiceAvailability#0#MyMSISDN#+4912#MyNickName#n\x03k#"));
  // Set before the monitor exists, because construction is what picks it up.
  ASSERT_TRUE(RcseService::SetHandsetLanguage("de-DE"));
  RcseConfigurationMonitor monitor;
  EXPECT_EQ(monitor.GetProxyAddress(), "proxy.test:5060");
  EXPECT_EQ(monitor.GetIdentity(), "sip:alice@test");
  // Manual follows from the binary file, which has both a proxy with a port and an identity with a
  // scheme.
  EXPECT_EQ(monitor.GetProvisionType(), EProvisionTypeManual);
  EXPECT_EQ(monitor.GetPcapTracing(), 1);
  EXPECT_FALSE(monitor.Enabled());
  EXPECT_EQ(monitor.NickName(), "n#k");
  // The settings file does hold "+4912", but construction clears the number after reading, while
  // the nickname from the same file stays.
  EXPECT_EQ(monitor.Msisdn(), "");
  EXPECT_EQ(monitor.GetHandsetLanguage(), "de-DE");
  EXPECT_EQ(std::string(SAL::Device::getHandsetLanguage().c_str()), "de-DE");
  const std::string text = trace.text();
  // The binary file is read before the text file, so where both set a value the text file has the
  // last word.
  EXPECT_LT(text.find("Loading Settings (depricated)"), text.find("file content  : "));
  EXPECT_NE(text.find("Forgetting MSISDN at startup"), std::string::npos);
  EXPECT_NE(text.find("Got lang = \"de-DE\""), std::string::npos);
  EXPECT_NE(text.find("Enable tracing!!"), std::string::npos);
  EXPECT_NE(text.find("SERVICE VERSION  : 2.0"), std::string::npos);
}

TEST_F(RcseConfigurationMonitorTest, WithoutSettingsFilesTracingIsOff) {
  RcseConfigurationMonitor monitor;
  // The monitor switches this off itself when the file is missing; a fresh record on its own
  // starts with 1.
  EXPECT_EQ(monitor.GetPcapTracing(), 0);
  EXPECT_TRUE(monitor.Enabled());
  EXPECT_TRUE(trace.contains("Disable tracing!!"));
  EXPECT_TRUE(trace.contains("Not Exist"));
}

TEST_F(RcseConfigurationMonitorTest, StoresAndWhatTheyPushOn) {
  RcseConfigurationMonitor monitor;
  struct Bearer {
    // The value read back is worked out from both stores. A stored 100 stands as it is; for a
    // stored 30 the system decides, so 2 gives 40, 0 gives 25 and -1 gives 0.
    int32_t system, stored, expected;
  } bearers[] = {{2, 100, 100}, {2, 30, 40}, {-1, 30, 0}, {0, 30, 25}};
  // One monitor serves all rows, which also shows that the 100 of the first row does not linger in
  // the second.
  for (const Bearer& b : bearers) {
    monitor.StoreCellularSystem(b.system);
    monitor.StoreBearer(b.stored);
    EXPECT_EQ(monitor.Bearer(), b.expected) << b.system << "/" << b.stored;
  }
  monitor.StoreHandsetLanguage("en-GB");
  EXPECT_EQ(monitor.GetHandsetLanguage(), "en-GB");
  EXPECT_EQ(std::string(SAL::Device::getHandsetLanguage().c_str()), "en-GB");
  // Ten characters are too long, and the monitor turns the text away whole: record and device both
  // keep the old language. The record's own store would cut such a text instead.
  monitor.StoreHandsetLanguage("0123456789");
  EXPECT_EQ(monitor.GetHandsetLanguage(), "en-GB");
  EXPECT_EQ(std::string(SAL::Device::getHandsetLanguage().c_str()), "en-GB");
  monitor.StoreIdentity("sip:a@b");
  // Null is traced and ignored here, whereas the bare record takes it as an empty identity.
  monitor.StoreIdentity(nullptr);
  monitor.StoreProxyAddress("p");
  monitor.StoreProxyAddress(nullptr);
  EXPECT_EQ(monitor.GetIdentity(), "sip:a@b");
  EXPECT_EQ(monitor.GetProxyAddress(), "p");
  EXPECT_TRUE(trace.contains("identity is NULL"));
  EXPECT_TRUE(trace.contains("proxy address is NULL"));
  monitor.StoreNickName("x\x03y");
  // The byte 3 stands in for "#", which separates the fields in the settings file and so cannot
  // occur inside a value.
  EXPECT_EQ(monitor.NickName(), "x#y");
  monitor.StoreMccMnc("001001");
  monitor.StoreIMEI("490154203237518");
  monitor.StoreOpMccMnc("262002");
  EXPECT_EQ(std::string(SAL::Device::getMccMnc().c_str()), "001001");
  EXPECT_EQ(std::string(SAL::Device::getIMEI().c_str()), "490154203237518");
  EXPECT_EQ(std::string(SAL::Device::getMccMncOperator().c_str()), "262002");
  monitor.StoreConfigValue("Vesmo.Rcse.AllowedFileTypes", "GIF");
  EXPECT_EQ(monitor.GetAllowedFileTypes(), "GIF");
  // The value lands in two places, the typed field checked above and the dictionary under its full
  // key.
  EXPECT_EQ(monitor.Dictionary().Get("Vesmo.Rcse.AllowedFileTypes"), "GIF");
  // A copy stays what it was.
  const std::string before = monitor.GetAllowedFileTypes();
  // The text fetched before must not change with this store, so callers can keep it without
  // holding a lock.
  monitor.StoreAllowedFileTypes("PNG");
  EXPECT_EQ(before, "GIF");
}

TEST_F(RcseConfigurationMonitorTest, ObserversSeeChangesAndRegistrations) {
  RcseConfigurationMonitor monitor;
  RecordingObserver first, second, stranger;
  first.monitor = second.monitor = &monitor;
  monitor.AddConfigurationObserver(&first);
  monitor.AddConfigurationObserver(&second);
  // Adding an observer twice registers it once; otherwise the first would log every notice double
  // below.
  monitor.AddConfigurationObserver(&first);
  // Removing an observer that was never added has no effect.
  monitor.RemoveConfigurationObserver(&stranger);
  monitor.StoreIMSI("111111");  // a store tells nobody
  // Starts a change. The caller edits the returned record, and the monitor goes on answering from
  // the old one until the fire.
  RcseConfigurationInterface* working = monitor.CloneCurrentConfiguration();
  EXPECT_NE(working, nullptr);
  working->StoreIMSI("222222");
  EXPECT_EQ(monitor.Imsi(), "111111");
  // Installs the edited record and then tells the observers, handing them the former one. The log
  // line therefore reads 111111 from the snapshot and 222222 from the monitor.
  monitor.FireConfigurationChange(working);
  monitor.FireRegistrationChange(1, 2);
  EXPECT_EQ(first.all(), (std::vector<std::string>{"changed 111111->222222", "registration 1=>2"}));
  EXPECT_EQ(second.all(), first.all());
  monitor.RemoveConfigurationObserver(&second);
  monitor.FireRegistrationChange(2, 3);
  EXPECT_EQ(second.all().size(), 2u);
  EXPECT_EQ(first.all().back(), "registration 2=>3");
  // A fire without a change in progress changes nothing.
  fireWithoutChange(monitor, working);
  // Still the three earlier entries: one change and two registrations.
  EXPECT_EQ(first.all().size(), 3u);
  EXPECT_TRUE(trace.contains("Not found. ADD"));
  EXPECT_TRUE(trace.contains("Found. REMOVE"));
  EXPECT_TRUE(trace.contains(" State 1 => 2"));
}

TEST_F(RcseConfigurationMonitorTest, UplinkCommands) {
  RcseConfigurationMonitor monitor;
  RecordingGate link;
  RcseEventGate::Install(&link);
  RecordingObserver observer;
  observer.monitor = &monitor;
  monitor.AddConfigurationObserver(&observer);
  struct Case {
    int32_t code, field22;
    // Asking and setting share a reply code: 103 and 104 are both answered by 104, 105 and 106
    // both by 106. The other codes in the table get no answer.
    std::vector<std::string> replies;
  } cases[] = {
      {103, 0, {"104/0"}}, {104, 1, {"104/0"}}, {105, 0, {"106/0"}}, {106, 3, {"106/0"}},
      {107, 0, {}},        {108, 0, {}},        {109, 0, {}},        {111, 0, {}},
  };
  for (const Case& c : cases) {
    // Each row is compared with its own replies, so the earlier ones are dropped first.
    link.replies.clear();
    command(monitor, c.code, c.field22);
    EXPECT_EQ(link.replies, c.replies) << c.code;
  }
  // No data: nothing.
  link.replies.clear();
  CRcseRpcData empty(nullptr, 103, nullptr, 0);
  monitor.DataReceived(empty);
  // The code 103 alone is not enough: without bytes to decode there is no reply.
  EXPECT_TRUE(link.replies.empty());
  // Covers the whole table, since the log was not cleared in between.
  EXPECT_TRUE(observer.all().empty());
  // The value sent in field 22 shows up in the trace, while the replies above all carried 0.
  EXPECT_TRUE(trace.contains("Setting mute state to 1"));
  EXPECT_TRUE(trace.contains("Setting device mode to 2:3"));
}

TEST_F(RcseConfigurationMonitorTest, NewSettingsCommand) {
  RcseConfigurationMonitor monitor;
  RecordingObserver observer;
  observer.monitor = &monitor;
  monitor.AddConfigurationObserver(&observer);
  monitor.StoreIMSI("123456");
  testsupport::writeFile(sharedPath("new.txt"), utf16le("ServiceAvailability#0#MyNickName#Bo#"));
  testsupport::TempDir outside("rcse-outside");
  // This file would switch the service off if it were read. That it stays enabled therefore proves
  // the path was refused, not that the content had no effect.
  const std::string foreign = outside.write("s.txt", utf16le("ServiceAvailability#0#"));
  struct Case {
    std::string path;
    // Old traces are stored in every row, whether or not the path is accepted; a change is fired
    // only for settings that were read.
    std::vector<std::string> calls;
    bool enabled;
  } cases[] = {
      {sharedPath("missing.txt"), {"old traces"}, true},
      {foreign, {"old traces"}, true},
      {"../" + std::string("etc/passwd"), {"old traces"}, true},
      {sharedPath("../x/../shared/missing.txt"), {"old traces"}, true},
      {sharedPath("new.txt"), {"old traces", "changed 123456->123456"}, false},
  };
  // The rows share one monitor, so the accepted file has to come last: after it the service is
  // disabled and the rows before it could no longer expect true.
  for (const Case& c : cases) {
    observer.calls.clear();
    command(monitor, 110, 0, c.path.c_str());
    // The accepted file names no IMSI, so the same one appears on both sides of the arrow.
    EXPECT_EQ(observer.all(), c.calls) << c.path;
    EXPECT_EQ(monitor.Enabled(), c.enabled) << c.path;
  }
  EXPECT_EQ(monitor.NickName(), "Bo");
  // A path relative to the shared folder is read too.
  testsupport::writeFile(sharedPath("again.txt"), utf16le("ServiceAvailability#1#"));
  command(monitor, 110, 0, "again.txt");
  // Switches back on what "new.txt" switched off, which shows that the relative name was found.
  EXPECT_TRUE(monitor.Enabled());
}

// A settings file that is a pipe: nothing waits for a writer (the change
// would hold the monitor's lock meanwhile), and the record stays as it was.
TEST_F(RcseConfigurationMonitorTest, NewSettingsNamingAPipeDoesNotWaitForAWriter) {
  RcseConfigurationMonitor monitor;
  monitor.StoreIMSI("123456");
  const std::string pipe = sharedPath("settings-pipe.txt");
  ::unlink(pipe.c_str());
  // mkfifo fails if the name is already taken, hence the unlink before it. Opening a pipe for
  // reading normally blocks until some process opens it for writing.
  ASSERT_EQ(0, mkfifo(pipe.c_str(), 0600)) << strerror(errno);
  std::atomic<bool> done{false};
  // Runs on its own thread, so that a blocked command appears as a timeout and does not hang the
  // test.
  std::thread uplink([&] {
    command(monitor, 110, 0, pipe.c_str());
    done = true;
  });
  const bool returned = testsupport::waitUntil([&] { return done.load(); }, 10000);
  if (!returned) {
    // Lets a reader that waits for a writer go on (it then reads nothing).
    const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    // The open gives -1 when nobody is reading the pipe, and then there is nothing to close.
    if (writer >= 0) ::close(writer);
  }
  // Safe to wait for only after the block above has let a stuck reader go.
  uplink.join();
  ::unlink(pipe.c_str());
  EXPECT_TRUE(returned) << "command 110 waited for a writer of the pipe";
  EXPECT_TRUE(monitor.Enabled());
  EXPECT_EQ(monitor.Imsi(), "123456");
}

// An observer that, while told of a change, waits for another thread's stores
// and reads: the monitor's lock is not held while observers run.
struct WaitingObserver : RcseConfigurationObserver {
  RcseConfigurationMonitor* monitor = nullptr;
  // "inside" counts the notices running at this moment, "overlaps" those that began before another
  // had ended, and "changes" those that were completed.
  std::atomic<int> inside{0}, overlaps{0}, changes{0};
  void OnConfigurationChanged(const RcseConfigurationSnapshot&) override {
    if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
    // A separate thread is essential: with a lock that its holder may take again, calls from the
    // observer's own thread would pass even while it was held.
    std::thread stack([this] {
      monitor->StoreIMSI("999999");
      monitor->StoreConnection(5);
      (void)monitor->GetUserAgent();
      monitor->WriteConfiguration();
    });
    // If the lock were held during notices, this join would never return.
    stack.join();
    changes.fetch_add(1);
    inside.fetch_sub(1);
  }
  void OnRegistrationChanged(int32_t, int32_t) override {}
};

TEST_F(RcseConfigurationMonitorTest, StoresDuringAFire) {
  RcseConfigurationMonitor monitor;
  WaitingObserver observer;
  observer.monitor = &monitor;
  monitor.AddConfigurationObserver(&observer);
  constexpr int kChanges = 20;
  auto changer = [&](const char* imsi) {
    for (int i = 0; i < kChanges; ++i) {
      // Each round pairs one clone with one fire, and two threads do so at once, so a second
      // change may be asked for while the first is still being told.
      RcseConfigurationInterface* working = monitor.CloneCurrentConfiguration();
      working->StoreIMSI(imsi);
      working->StoreRoaming(i % 2 == 0);
      monitor.FireConfigurationChange(working);
    }
  };
  std::atomic<bool> done{false};
  // Keeps reading and storing until both changers are done, to meet every stage of a change.
  std::thread reader([&] {
    while (!done.load()) {
      (void)monitor.Imsi();
      (void)monitor.GetCellularAddresses();
      monitor.StoreSimSlotInUse(1);
    }
  });
  std::thread a(changer, "111111");
  std::thread b(changer, "222222");
  a.join();
  b.join();
  done.store(true);
  reader.join();
  // Two threads with 20 changes each make 40 notices, so none is lost or merged.
  EXPECT_EQ(observer.changes.load(), 2 * kChanges);
  EXPECT_EQ(observer.overlaps.load(), 0);
  // Each notice stores 999999 after its change was installed. The last notice comes after the last
  // install, so neither changer's value remains.
  EXPECT_EQ(monitor.Imsi(), "999999");
}

TEST_F(RcseConfigurationMonitorTest, StoresOnAnotherThreadDuringAChangeAreKept) {
  // A change is being made (the bearer or the roaming changed) while another
  // thread stores a value of its own (the SIM, the connection, the
  // provisioned identity): once the change is installed, both are there.
  struct Case {
    const char* name;
    // Plain function pointers suffice because the lambdas capture nothing; the monitor is passed
    // in.
    void (*store)(RcseConfigurationMonitor&);
    bool (*kept)(RcseConfigurationMonitor&);
  };
  const Case cases[] = {
      {"IMSI", [](RcseConfigurationMonitor& m) { m.StoreIMSI("262017654321"); },
       [](RcseConfigurationMonitor& m) { return m.Imsi() == "262017654321"; }},
      {"connection", [](RcseConfigurationMonitor& m) { m.StoreConnection(5); },
       [](RcseConfigurationMonitor& m) { return m.Connection() == 5; }},
      {"identity", [](RcseConfigurationMonitor& m) { m.StoreIdentity("sip:+4917012345@ims.test"); },
       [](RcseConfigurationMonitor& m) { return m.GetIdentity() == "sip:+4917012345@ims.test"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RcseConfigurationMonitor monitor;
    monitor.StoreConnection(0);
    RcseConfigurationInterface* working = monitor.CloneCurrentConfiguration();
    // Touches a different field from the one the other thread stores, so both values can survive
    // together.
    working->StoreRoaming(true);
    std::atomic<bool> stored{false};
    std::thread other([&] {
      c.store(monitor);
      stored = true;
    });
    // The store is given time to go through before the change is installed
    // (it may have to wait for the change instead).
    for (int i = 0; i < 100 && !stored; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Has to come before the join: a store that waits for the change would otherwise never finish.
    monitor.FireConfigurationChange(working);
    other.join();
    // Fails if the fire simply overwrites the current record with the older copy, which lacks the
    // store made since.
    EXPECT_TRUE(c.kept(monitor));
    EXPECT_TRUE(monitor.Roaming());
  }
}

// An observer held in its first notice once its gate is armed, until the
// gate opens.
struct HeldObserver : RcseConfigurationObserver {
  // Both kinds of notice pass the same gate, so one observer serves both cases.
  void OnConfigurationChanged(const RcseConfigurationSnapshot&) override { gate.pass(); }
  void OnRegistrationChanged(int32_t, int32_t) override { gate.pass(); }
  testsupport::HoldGate gate;
};

// An observer that counts the notices it gets once its removal has returned
// (when its owner may already have destroyed it).
struct RemovedObserver : RcseConfigurationObserver {
  void OnConfigurationChanged(const RcseConfigurationSnapshot&) override { told(); }
  void OnRegistrationChanged(int32_t, int32_t) override { told(); }
  void told() {
    // Notices that arrive while the removal is still under way are allowed and not counted.
    if (removed) ++late;
  }
  std::atomic<bool> removed{false};
  std::atomic<int> late{0};
};

TEST_F(RcseConfigurationMonitorTest, AnObserverRemovedDuringANoticeIsNotToldOnceRemoved) {
  // A notice is on its way through the observers (held at the first) when
  // the second removes itself on another thread, as it does when it is
  // destroyed. Once its removal has returned, the notice never reaches it.
  struct Case {
    const char* name;
    void (*notify)(RcseConfigurationMonitor&);
  };
  const Case cases[] = {
      {"configuration change",
       [](RcseConfigurationMonitor& m) {
         RcseConfigurationInterface* working = m.CloneCurrentConfiguration();
         working->StoreRoaming(true);
         m.FireConfigurationChange(working);
       }},
      {"registration change", [](RcseConfigurationMonitor& m) { m.FireRegistrationChange(1, 2); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RcseConfigurationMonitor monitor;
    HeldObserver first;
    RemovedObserver second;
    // The order matters: the held observer is told first, so the notice stops before it reaches
    // the second.
    monitor.AddConfigurationObserver(&first);
    monitor.AddConfigurationObserver(&second);
    first.gate.arm();
    std::thread notice([&] { c.notify(monitor); });
    // Makes sure the notice is really under way; a removal before it would prove nothing.
    first.gate.waitInside();
    std::thread removal([&] {
      monitor.RemoveConfigurationObserver(&second);
      // Set only once the removal has returned, which is the moment from which an owner may
      // destroy the observer.
      second.removed = true;
    });
    // The removal is given time to return before the notice goes on (it may
    // have to wait for the notice instead).
    for (int i = 0; i < 100 && !second.removed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Must precede both joins, since the notice waits at the gate and the removal may be waiting
    // for the notice.
    first.gate.open();
    notice.join();
    removal.join();
    EXPECT_EQ(second.late.load(), 0);
  }
}

}  // namespace
