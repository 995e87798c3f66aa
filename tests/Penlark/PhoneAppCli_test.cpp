// The stand-in application's command line, against the bridge.
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Penlark/PenlarkDownlink.h"
#include "Penlark/PenlarkTestSupport.h"
#include "Penlark/PenlarkUplink.h"
#include "Penlark/IpcArg/IpcArg.h"

namespace {

// The tool is found from the test binary's own location, not the working directory: /b/tests/t
// leads to /b/tests/../tools/rcse-phoneapp. readlink adds no terminating zero, so its return value
// sets the length.
std::string programPath() {
  char exe[PATH_MAX] = {0};
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string path(exe, n > 0 ? size_t(n) : 0);
  return path.substr(0, path.rfind('/')) + "/../tools/rcse-phoneapp";
}

// Reads lines until one starts with prefix; all lines go to seen.
bool readUntil(FILE* out, const std::string& prefix, std::vector<std::string>& seen) {
  char line[4096];
  while (std::fgets(line, sizeof line, out)) {
    std::string s(line);
    // Line ends are removed so that the tests can compare plain text.
    if (!s.empty() && s.back() == '\n') s.pop_back();
    seen.push_back(s);
    if (s.rfind(prefix, 0) == 0) return true;
  }
  // The output ended before the prefix appeared, so the program has exited or closed its output.
  return false;
}

TEST(PhoneAppCli, SendsCommandsAndPrintsEvents) {
  std::string program = programPath();
  ASSERT_EQ(access(program.c_str(), X_OK), 0) << program;
  pentest::RecordingObserver observer;
  CPenlarkUplinkImpl uplink(&observer);

  // The options run as actions from left to right, each with its own RESULT line. Error output is
  // folded into the same pipe, so an unexpected message breaks the exact comparison below.
  std::string command = program +
                        " --serve --connect --command 12 2=abc 8=5 10=@a,b --background"
                        " --wait-events 2 10000 2>&1";
  FILE* out = popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::vector<std::string> seen;
  // Waiting for this line puts the program past --serve, so its downlink is there when the event
  // is sent below. The pipe stays open because the program now waits for its two events.
  ASSERT_TRUE(readUntil(out, "RESULT background", seen));
  EXPECT_EQ(seen, (std::vector<std::string>{"RESULT serve status=0", "RESULT connect status=0",
                                            "RESULT command status=0", "RESULT background status=0"}));
  ASSERT_EQ(observer.With([&] { return observer.commands.size(); }), 1u);
  auto received = observer.With([&] { return observer.commands[0]; });
  EXPECT_EQ(received.code, 12u);
  EXPECT_EQ(received.field2, "abc");
  EXPECT_EQ(received.field8, 5);
  EXPECT_FALSE(uplink.IsAppAtForeground());

  // An event for the application, with a list in field 10.
  CPenlarkDownlinkImpl downlink;
  auto record = std::make_unique<IpcArgRecord>();
  record->SetCode(40);
  // The quotes check that the printed line escapes them.
  record->SetField2("hi \"there\"");
  const char* list = "x\x03y\x03";
  record->SetField10Ref(&list);
  record->SetField13(-3);
  int32_t length = record->Encode();
  ASSERT_GT(length, 0);
  EXPECT_EQ(downlink.SendData(40, reinterpret_cast<const uint8_t*>(record->Text()), uint32_t(length)), 0);

  seen.clear();
  ASSERT_TRUE(readUntil(out, "RESULT wait-events", seen));
  // The first of the two awaited events is the bridge connecting to the application, the second is
  // the command. Fields that are null or 0 are left out of the line, and the list in field 10 is
  // printed as separate items.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "EVENT app connect value=555",
                      "EVENT app command code=40 len=" + std::to_string(length) +
                          " 2=\"hi \\\"there\\\"\" 10=[\"x\",\"y\"] 13=-3",
                      "RESULT wait-events status=0"}));
  // pclose waits for the program to end and returns its status, so 0 here means a clean exit.
  EXPECT_EQ(pclose(out), 0);
  // The program ended: its uplink connection ran down.
  EXPECT_TRUE(observer.WaitFor([&] { return observer.disconnected == 1; }));
}

TEST(PhoneAppCli, StayRunsTheLinesOfItsInputAsActions) {
  std::string program = programPath();
  ASSERT_EQ(access(program.c_str(), X_OK), 0) << program;
  pentest::RecordingObserver observer;
  CPenlarkUplinkImpl uplink(&observer);

  // Blanks around and between the words; the last line has no line end and
  // still runs before the end of the input ends the program.
  std::string command = "printf -- '--command 12 2=abc\\n  --command 13\\t 2=de 8=4 \\n\\n--command 14 2=last' | " +
                        program + " --serve --connect --stay 2>&1";
  FILE* out = popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::vector<std::string> seen;
  // Reading to the end of the output lets the program finish before pclose. Unlike readUntil, this
  // loop keeps the line ends, and the expected lines have them too.
  char line[4096];
  while (std::fgets(line, sizeof line, out)) seen.push_back(line);
  EXPECT_EQ(pclose(out), 0);
  // Four lines went in, one of them empty. The empty one produces no RESULT line, which leaves
  // three commands.
  EXPECT_EQ(seen, (std::vector<std::string>{"RESULT serve status=0\n", "RESULT connect status=0\n",
                                            "RESULT command status=0\n", "RESULT command status=0\n",
                                            "RESULT command status=0\n"}));
  ASSERT_EQ(observer.With([&] { return observer.commands.size(); }), 3u);
  const auto commands = observer.With([&] { return observer.commands; });
  EXPECT_EQ(commands[0].code, 12u);
  EXPECT_EQ(commands[0].field2, "abc");
  // The leading blanks and the tab before 2=de did not become part of a word.
  EXPECT_EQ(commands[1].code, 13u);
  EXPECT_EQ(commands[1].field2, "de");
  EXPECT_EQ(commands[1].field8, 4);
  EXPECT_EQ(commands[2].code, 14u);
  EXPECT_EQ(commands[2].field2, "last");
}

}  // namespace
