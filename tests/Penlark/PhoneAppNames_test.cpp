// The stand-in application's readable lines for chat, capability, file,
// group chat and location events (--names).
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Penlark/IpcArg/IpcArg.h"
#include "tools/phoneapp/PhoneApp.h"

namespace {

// The event carries the encoded bytes and not the record, so NameText has to get the fields back
// from the text, as it would for a received event.
phoneapp::Event commandEvent(IpcArgRecord& record) {
  EXPECT_GT(record.Encode(), 0);
  phoneapp::Event event;
  event.source = "app";
  event.kind = "command";
  event.code = record.GetCode();
  // The bytes are copied, so the event may outlive the record it was built from.
  event.bytes.assign(record.Text(), record.Text() + record.TextLength());
  return event;
}

// Sets the code, lets the caller fill further fields, then encodes; the record lives just for this
// call.
phoneapp::Event namedEvent(int32_t code, const std::function<void(IpcArgRecord&)>& fill) {
  IpcArgRecord record;
  record.SetCode(code);
  fill(record);
  return commandEvent(record);
}

TEST(PhoneAppNamesTest, ChatFileAndCapabilityEventsReadAsText) {
  IpcArgRecord received;
  received.SetCode(53);
  received.SetText3("+491701110001");
  received.SetText4("hello");
  received.SetText5("Ab3dE9fG");
  // Field 5 is set but does not show: a received message names its sender and text, while the
  // stored message below prints field 5 as its id.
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
  // The -100 in field 7 is not printed for this code, whereas code 1010 in the next test does show
  // field 7.
  EXPECT_EQ(commandEvent(failed).NameText(), "50 message-failed to +491701110002 id m");

  IpcArgRecord offered;
  offered.SetCode(55);
  offered.SetText6("photo.jpg");
  offered.SetField19(61440);
  EXPECT_EQ(commandEvent(offered).NameText(), "55 file-offered photo.jpg 61440 bytes");

  IpcArgRecord completed;
  completed.SetCode(67);
  // With nothing but the code set, the line is the bare name, without blanks or placeholders for
  // missing fields.
  EXPECT_EQ(commandEvent(completed).NameText(), "67 file-completed");

  IpcArgRecord other;
  other.SetCode(83);
  // A code without a readable name gives an empty string and not its number.
  EXPECT_EQ(commandEvent(other).NameText(), "");
}

// Fills the fields by number where the test above uses the named setters, and adds codes whose
// lines depend on lists or on several numbers.
TEST(PhoneAppNamesTest, FileGroupAndLocationEventsReadAsLines) {
  EXPECT_EQ(namedEvent(55,
                       [](IpcArgRecord& r) {
                         r.SetTextField(3, "+491701110001");
                         r.SetTextField(6, "photo.jpg");
                         r.SetNumberField(19, 61440);
                       })
                .NameText(),
            "55 file-offered photo.jpg 61440 bytes");
  // Field 23 is set here but not shown, although the progress line below prints it.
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
  // The list's items each end with 0x03; the readable line joins them with commas and adds none at
  // the end.
  EXPECT_EQ(namedEvent(1045, [](IpcArgRecord& r) { r.SetTextField(25, "a\x03" "b\x03"); }).NameText(),
            "1045 group-list a,b");
  // A null list field still gives a line, with "(none)" in place of the items.
  EXPECT_EQ(namedEvent(1045, [](IpcArgRecord&) {}).NameText(), "1045 group-list (none)");
  EXPECT_EQ(namedEvent(1055,
                       [](IpcArgRecord& r) {
                         // The line prints field 22 first and field 7 after "command", so 4 and
                         // 2050 appear in the opposite order to the calls here.
                         r.SetNumberField(7, 2050);
                         r.SetNumberField(22, 4);
                       })
                .NameText(),
            "1055 local-id-not-mapped 4 command 2050");
  EXPECT_EQ(namedEvent(83, [](IpcArgRecord&) {}).NameText(), "");
  phoneapp::Event media;
  // Code 55 has a name for commands, but the kind is looked at as well, so a media event with that
  // number stays without text.
  media.kind = "media";
  media.code = 55;
  EXPECT_EQ(media.NameText(), "");
}

}  // namespace
