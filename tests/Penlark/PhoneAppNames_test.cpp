// The stand-in application's readable lines for chat, file and capability
// events (--names).
#include <gtest/gtest.h>

#include <string>

#include "Penlark/IpcArg/IpcArg.h"
#include "tools/phoneapp/PhoneApp.h"

namespace {

phoneapp::Event commandEvent(IpcArgRecord& record) {
  EXPECT_GT(record.Encode(), 0);
  phoneapp::Event event;
  event.source = "app";
  event.kind = "command";
  event.code = record.GetCode();
  event.bytes.assign(record.Text(), record.Text() + record.TextLength());
  return event;
}

TEST(PhoneAppNamesTest, ChatFileAndCapabilityEventsReadAsText) {
  IpcArgRecord received;
  received.SetCode(53);
  received.SetText3("+491701110001");
  received.SetText4("hello");
  received.SetText5("Ab3dE9fG");
  EXPECT_EQ(commandEvent(received).NameText(), "53 message-received from +491701110001: \"hello\"");

  IpcArgRecord stored;
  stored.SetCode(66);
  stored.SetText3("+491701110002");
  stored.SetText5("Ab3dE9fG");
  stored.SetField22(7);
  EXPECT_EQ(commandEvent(stored).NameText(), "66 message-stored to +491701110002 local 7 id Ab3dE9fG");

  IpcArgRecord failed;
  failed.SetCode(50);
  failed.SetText3("+491701110002");
  failed.SetText5("m");
  failed.SetField7(-100);
  EXPECT_EQ(commandEvent(failed).NameText(), "50 message-failed to +491701110002 id m");

  IpcArgRecord offered;
  offered.SetCode(55);
  offered.SetText6("photo.jpg");
  offered.SetField19(61440);
  EXPECT_EQ(commandEvent(offered).NameText(), "55 file-offered photo.jpg 61440 bytes");

  IpcArgRecord completed;
  completed.SetCode(67);
  EXPECT_EQ(commandEvent(completed).NameText(), "67 file-completed");

  IpcArgRecord other;
  other.SetCode(83);
  EXPECT_EQ(commandEvent(other).NameText(), "");
}

}  // namespace
