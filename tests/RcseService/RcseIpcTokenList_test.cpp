// The argument record's bytes as the applications see them, token lists and
// the location text.
#include "RcseService/RcseIpcTokenList.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "Penlark/IpcArg/IpcArg.h"
#include "RcseService/RcseEventCapture.h"
#include "RcseService/RcseLocation.h"
#include "RcseService/RcseTraceFixture.h"

namespace {

using eventtest::expandHex;
using eventtest::hex;
using eventtest::unhex;

// Returns a copy of the encoded bytes, or an empty string when Encode gives no positive length.
// Because it is a copy, a test can load the line back into the same record.
std::string encoded(IpcArgRecord& record) {
  const int32_t n = record.Encode();
  return n > 0 ? std::string(record.Text(), size_t(n)) : std::string();
}

// Reads from the list's current position to its end, so a second call on the same list finds
// nothing. The text itself stays as it was and can still go into a record.
std::vector<std::string> readAll(IpcTokenList& list) {
  std::vector<std::string> items;
  const char* item = nullptr;
  while (list.Next(&item)) items.emplace_back(item);
  return items;
}

TEST(RcseIpcRecordBytes, FreshRecordAndEvent58) {
  auto record = std::make_unique<IpcArgRecord>();
  // A fresh record has code -1 (2d31), then 24 fields, each led by 0x01: an unset text is the
  // filler byte 0x02 and an unset number is the digit 0.
  EXPECT_EQ(hex(encoded(*record)),
            expandHex("2d31 0102 0102 0102 0102 0102 0130 0130 0130 0102 0102 0102 (0130)x10 0102 0102 0102"));

  record->Reset();
  record->SetCode(58);
  record->SetText3("a");
  const std::string line = encoded(*record);
  // Two bytes of code plus 24 fields of two bytes each make 50. The text "a" takes the place of
  // the one-byte filler, so it adds no length.
  EXPECT_EQ(line.size(), 50u);
  EXPECT_EQ(hex(line.substr(0, 2)), "3538");
  EXPECT_EQ(hex(line.substr(2, 2)), "0102");
  EXPECT_EQ(hex(line.substr(4, 2)), "0161");
}

TEST(RcseIpcRecordBytes, ReadyCommandsDecodeToTheirArguments) {
  // Command 1 (one-to-one message): remote "+123", text "hi", local id 7;
  // with field 23 set the same command goes to the group chat "c".
  const std::string oneToOne =
      unhex(expandHex("31 0102 012b313233 016869 0102 0102 0130 0130 0130 (0102)x3 (0130)x9 0137 (0102)x3"));
  auto record = std::make_unique<IpcArgRecord>();
  ASSERT_TRUE(record->LoadText(oneToOne.data(), uint32_t(oneToOne.size())));
  record->Decode();
  EXPECT_EQ(record->GetCode(), 1);
  EXPECT_STREQ(record->GetText3(), "+123");
  EXPECT_STREQ(record->GetText4(), "hi");
  EXPECT_EQ(record->GetNumber22(), 7);
  // The filler 0x02 on the wire decodes to a null pointer, not to a string holding that byte.
  EXPECT_EQ(record->GetText23(), nullptr);

  const std::string group =
      unhex(expandHex("31 0102 012b313233 016869 0102 0102 0130 0130 0130 (0102)x3 (0130)x9 0137 0163 (0102)x2"));
  // The same record is loaded again without a Reset, and field 23 goes from null to "c".
  ASSERT_TRUE(record->LoadText(group.data(), uint32_t(group.size())));
  record->Decode();
  EXPECT_STREQ(record->GetText23(), "c");
  EXPECT_STREQ(record->GetText4(), "hi");
  EXPECT_EQ(record->GetNumber22(), 7);

  // Command 2050 (share location) carries the location text in field 6.
  record->Reset();
  record->SetCode(2050);
  record->SetText6("12.50000#-7.25000#30#0.00000#600.00000#");
  const std::string line = encoded(*record);
  ASSERT_TRUE(record->LoadText(line.data(), uint32_t(line.size())));
  record->Decode();
  RcseLocation location(*record);
  EXPECT_DOUBLE_EQ(location.Latitude(), 12.5);
  EXPECT_DOUBLE_EQ(location.Longitude(), -7.25);
  EXPECT_EQ(location.Radius(), 30);
  EXPECT_FLOAT_EQ(location.FourthValue(), 0.0f);
  EXPECT_FLOAT_EQ(location.FifthValue(), 600.0f);
}

TEST(RcseIpcTokenList, ThreeItemsAndBackAgain) {
  IpcTokenList list;
  EXPECT_EQ(list.Text(), nullptr);
  EXPECT_EQ(list.Add("a"), 1);
  EXPECT_EQ(list.Add("bc"), 1);
  EXPECT_EQ(list.Add("d"), 1);
  EXPECT_EQ(list.Count(), 3u);
  // Each item is followed by 0x03, the last one too: 61 03, 62 63 03, 64 03.
  EXPECT_EQ(hex(list.Text()), "61036263036403");
  EXPECT_EQ(readAll(list), (std::vector<std::string>{"a", "bc", "d"}));
  const char* item = nullptr;
  EXPECT_EQ(list.Next(&item), 0);

  // In a record's list field, and read back from the received field.
  auto record = std::make_unique<IpcArgRecord>();
  record->SetCode(76);
  record->SetList25(list.TextAddress());
  const std::string line = encoded(*record);
  // The literals are split because a hex escape takes every hex digit after it: "\x03bc" would be
  // read as one escape, not as 0x03 and "bc".
  EXPECT_EQ(eventtest::fieldsOf(line)[25], std::string("a\x03" "bc\x03" "d\x03"));
  ASSERT_TRUE(record->LoadText(line.data(), uint32_t(line.size())));
  record->Decode();
  const char* received = nullptr;
  record->GetList25(&received);
  IpcTokenList reader(received);
  EXPECT_EQ(readAll(reader), (std::vector<std::string>{"a", "bc", "d"}));
}

TEST(RcseIpcTokenList, ItemLengthsAndLimits) {
  // Must exist before the items are added, as the check after the loop looks for the message about
  // the item that was too long.
  testsupport::RcseTraceToFile trace;
  const std::string id36(36, 'i');
  const std::string max(255, 'm');
  const std::string over(256, 'o');
  struct Case {
    std::string item;
    int added;
    std::string stored;  // what reading gives back
  } cases[] = {
      {"", 1, ""},
      {id36, 1, id36},  // identifiers are not cut at 28
      {max, 1, max},
      {over, 0, ""},    // left out
      {"a\x01" "b\x03" "c", 1, "a b c"},  // the record's delimiters become spaces
      {"\x02x", 1, " x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item.size());
    IpcTokenList list;
    // Items before and after the tested one show that a refused item leaves its neighbours whole,
    // and that an empty item is read back as an empty string rather than skipped.
    ASSERT_EQ(list.Add("first"), 1);
    EXPECT_EQ(list.Add(c.item.c_str()), c.added);
    EXPECT_EQ(list.Count(), 1u + uint32_t(c.added));
    ASSERT_EQ(list.Add("last"), 1);
    std::vector<std::string> expected{"first"};
    if (c.added) expected.push_back(c.stored);
    expected.push_back("last");
    EXPECT_EQ(readAll(list), expected);
  }
  EXPECT_TRUE(trace.contains("item of 256 bytes left out"));
}

TEST(RcseIpcTokenList, CountAndRoomLimits) {
  IpcTokenList short300;
  // These 300 items take only 600 bytes, so the next one is refused by the limit on the count, not
  // for lack of room.
  for (int i = 0; i < 300; ++i) ASSERT_EQ(short300.Add("x"), 1) << i;
  EXPECT_EQ(short300.Add("x"), 0);
  EXPECT_EQ(short300.Count(), 300u);

  // 35 items of 255 bytes fill 8960 of the 9000 bytes: another long one is
  // left out, a short one still fits, and the text stays terminated.
  IpcTokenList full;
  const std::string item(255, 'z');
  for (int i = 0; i < 35; ++i) ASSERT_EQ(full.Add(item.c_str()), 1) << i;
  // A further 256 bytes, terminator included, would make 9216. The 30-byte item below needs 31 and
  // brings the text to 8991, still within 9000.
  EXPECT_EQ(full.Add(item.c_str()), 0);
  EXPECT_EQ(full.Add(std::string(30, 'y').c_str()), 1);
  EXPECT_EQ(full.Count(), 36u);
  EXPECT_EQ(std::string(full.Text()).size(), 35u * 256u + 31u);
  EXPECT_EQ(readAll(full).size(), 36u);

  // A list made only for reading has nothing to free; no buffer, no items.
  IpcTokenList none(nullptr);
  const char* out = nullptr;
  EXPECT_EQ(none.Next(&out), 0);
  none.Free();
  EXPECT_EQ(none.Count(), 0u);
}

TEST(RcseLocationText, FormatsWithFiveDecimals) {
  struct Case {
    int32_t radius;
    double latitude, longitude;
    float fourth, fifth;
    const char* text;
  } cases[] = {
      {10, 60.1, 24.9, 0, 0, "60.10000#24.90000#10#0.00000#0.00000#"},
      {0, -33.5, 151.25, 0, 0, "-33.50000#151.25000#0#0.00000#0.00000#"},
      {7, 1.5, 2.5, 3600, 1.25f, "1.50000#2.50000#7#3600.00000#1.25000#"},
      // Seconds since 1970 pass through 32-bit floating point.
      {0, 0, 0, 1700000000.0f, 0, "0.00000#0.00000#0#1700000000.00000#0.00000#"},
      {0, 0, 0, 1700000063.0f, 0, "0.00000#0.00000#0#1700000000.00000#0.00000#"},
  };
  // In the last two rows the float holds only multiples of 128 at this size, so 1700000063 is
  // rounded to 1700000000 before it is printed.
  for (const Case& c : cases) {
    RcseLocation location(c.radius, c.latitude, c.longitude, c.fourth, c.fifth);
    // The constructor with values only stores them; the text stays empty until Format is called.
    EXPECT_STREQ(location.Text(), "");
    location.Format();
    EXPECT_STREQ(location.Text(), c.text);
  }
  // Values too large for the text are cut, never written past it.
  RcseLocation huge(0, 1e300, -1e300, 0, 0);
  // Each of these numbers alone prints more than 300 digits, so the text is cut at the buffer's
  // size less one place for the terminator.
  huge.Format();
  EXPECT_EQ(std::string(huge.Text()).size(), RcseLocation::kTextSize - 1);
}

TEST(RcseLocationText, ReadsBackAtRunsOfHashes) {
  testsupport::RcseTraceToFile trace;
  struct Case {
    std::string text;
    double latitude, longitude;
    int32_t radius;
    float fourth, fifth;
  } cases[] = {
      {"12.50000#-7.25000#30#0.00000#600.00000#", 12.5, -7.25, 30, 0, 600},
      {"1.5##2.5#7", 1.5, 2.5, 7, 0, 0},
      {"1.5#2.5", 1.5, 2.5, 0, 0, 0},
      {"###", 0, 0, 0, 0, 0},
      {"", 0, 0, 0, 0, 0},
      {"1#2#3#4#5#6#7", 1, 2, 3, 4, 5},
      {" +4.25#x#99999999999#1e3#-2", 4.25, 0, 0, 1000, -2},
      {"1#2#3#1e300#-1e300", 1, 2, 3, INFINITY, -INFINITY},
  };
  // A run of hashes is one separator, missing or unreadable parts read as 0, and parts after the
  // fifth are ignored. A radius too large for 32 bits also becomes 0, while 1e300 in the fourth or
  // fifth part becomes infinity.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    RcseLocation location(c.text.c_str());
    EXPECT_DOUBLE_EQ(location.Latitude(), c.latitude);
    EXPECT_DOUBLE_EQ(location.Longitude(), c.longitude);
    EXPECT_EQ(location.Radius(), c.radius);
    EXPECT_EQ(location.FourthValue(), c.fourth);
    EXPECT_EQ(location.FifthValue(), c.fifth);
    // Reading keeps the text as it was given, doubled hashes included; it is not formatted anew
    // from the values.
    EXPECT_EQ(std::string(location.Text()), c.text);
  }
  // At most 255 characters are kept: a longer text is cut and traced.
  const std::string longText = "1#2#3#4#5#" + std::string(400, '9');
  RcseLocation cut(longText.c_str());
  // Of the 410 characters the first 10 hold the five values, so the cut falls within the run of
  // nines, a sixth part that is not read, and the values survive.
  EXPECT_EQ(std::string(cut.Text()), longText.substr(0, 255));
  EXPECT_DOUBLE_EQ(cut.Latitude(), 1);
  EXPECT_FLOAT_EQ(cut.FifthValue(), 5);
  EXPECT_TRUE(trace.contains("location text of 410 characters cut to 255"));

  // A null text gives the same result as an empty one: empty text and zero radius.
  RcseLocation none(static_cast<const char*>(nullptr));
  EXPECT_STREQ(none.Text(), "");
  EXPECT_EQ(none.Radius(), 0);
}

}  // namespace
