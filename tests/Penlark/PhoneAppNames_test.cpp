// The stand-in application's readable lines of the file, group chat and
// location events (--names).
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Penlark/IpcArg/IpcArg.h"
#include "tools/phoneapp/PhoneApp.h"

namespace {

phoneapp::Event namedEvent(int32_t code, const std::function<void(IpcArgRecord&)>& fill) {
  IpcArgRecord record;
  record.SetCode(code);
  fill(record);
  EXPECT_GT(record.Encode(), 0);
  phoneapp::Event event;
  event.source = "app";
  event.kind = "command";
  event.code = code;
  event.bytes.assign(record.Text(), record.Text() + record.TextLength());
  return event;
}

TEST(PhoneAppNamesTest, FileGroupAndLocationEventsReadAsLines) {
  EXPECT_EQ(namedEvent(55,
                       [](IpcArgRecord& r) {
                         r.SetTextField(3, "+491701110001");
                         r.SetTextField(6, "photo.jpg");
                         r.SetNumberField(19, 61440);
                       })
                .NameText(),
            "55 file-offered photo.jpg 61440 bytes");
  EXPECT_EQ(namedEvent(67, [](IpcArgRecord& r) { r.SetTextField(23, "s1"); }).NameText(), "67 file-completed");
  EXPECT_EQ(namedEvent(57,
                       [](IpcArgRecord& r) {
                         r.SetTextField(23, "s1");
                         r.SetNumberField(17, 50);
                       })
                .NameText(),
            "57 file-progress s1 50%");
  EXPECT_EQ(namedEvent(1010,
                       [](IpcArgRecord& r) {
                         r.SetTextField(6, "x.png");
                         r.SetNumberField(19, 10);
                         r.SetNumberField(7, -403);
                       })
                .NameText(),
            "1010 file-refused x.png 10 bytes (-403)");
  EXPECT_EQ(namedEvent(1045, [](IpcArgRecord& r) { r.SetTextField(25, "a\x03" "b\x03"); }).NameText(),
            "1045 group-list a,b");
  EXPECT_EQ(namedEvent(1045, [](IpcArgRecord&) {}).NameText(), "1045 group-list (none)");
  EXPECT_EQ(namedEvent(1055,
                       [](IpcArgRecord& r) {
                         r.SetNumberField(7, 2050);
                         r.SetNumberField(22, 4);
                       })
                .NameText(),
            "1055 request-failed (command 2050, local id 4)");
  EXPECT_EQ(namedEvent(83, [](IpcArgRecord&) {}).NameText(), "");
  phoneapp::Event media;
  media.kind = "media";
  media.code = 55;
  EXPECT_EQ(media.NameText(), "");
}

}  // namespace
