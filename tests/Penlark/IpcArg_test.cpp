// The argument record's exact bytes, its decoding and its list fields.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "Penlark/IpcArg/IpcArg.h"

namespace {

// Encode() returns the number of bytes written, and the copy is made by that count. A failed
// encode is reported here but does not stop the test: it yields an empty string, so the caller's
// own comparison fails too.
std::string encoded(IpcArgRecord& r) {
  int32_t n = r.Encode();
  EXPECT_GT(n, 0);
  return std::string(r.Text(), n > 0 ? size_t(n) : 0);
}

// Callers pass temporaries and read the fields after those are gone, so the tests rely on the
// record keeping its own copy of the text.
std::unique_ptr<IpcArgRecord> decode(const std::string& text) {
  auto r = std::make_unique<IpcArgRecord>();
  EXPECT_TRUE(r->LoadText(text.data(), uint32_t(text.size())));
  r->Decode();
  return r;
}

// The text of a fresh record with the given code and field 3.
std::string freshText(const std::string& code, const std::string& f3) {
  std::string t = code;
  // Field 1 is the code, so the loop adds fields 2 to 25, each led by its separator. With "-1" as
  // the code that makes 2 + 24 * 2 = 50 bytes, and no separator follows the last field.
  for (int field = 2; field <= 25; ++field) {
    t += '\x01';
    // A text field without a value is written as the one byte 0x02, since two adjacent separators
    // would read as one and shift the fields behind them.
    if (IpcArgRecord::IsTextField(field)) t += (field == 3 && !f3.empty()) ? f3 : std::string("\x02");
    else t += "0";
  }
  return t;
}

TEST(IpcArgRecord, FreshRecordEncodesToFiftyBytes) {
  auto r = std::make_unique<IpcArgRecord>();
  std::string text = encoded(*r);
  EXPECT_EQ(text.size(), 50u);
  EXPECT_EQ(text, freshText("-1", ""));
  EXPECT_EQ(r->TextLength(), 50);
  // The terminating zero sits right behind the 50 counted bytes and is not part of the length.
  EXPECT_EQ(r->Text()[50], '\0');
}

TEST(IpcArgRecord, CodeAndFieldThreeMatchTheDocumentedExample) {
  auto r = std::make_unique<IpcArgRecord>();
  r->SetCode(58);
  r->SetField3("a");
  std::string text = encoded(*r);
  // "58" is as long as "-1", and "a" takes the place of the single 0x02 byte, so the size stays at
  // 50.
  EXPECT_EQ(text.size(), 50u);
  EXPECT_EQ(text, freshText("58", "a"));
  // An empty text is written like a null one.
  r->SetField3("");
  EXPECT_EQ(encoded(*r), freshText("58", ""));
}

TEST(IpcArgRecord, FieldSevenIsWrittenSeventhAndNumbersAreSigned) {
  auto r = std::make_unique<IpcArgRecord>();
  r->SetCode(1);
  r->SetField7(-5);
  r->SetField22(22);
  r->SetField2("two");
  r->SetField25Ref(nullptr);
  auto d = decode(encoded(*r));
  EXPECT_EQ(d->GetCode(), 1);
  EXPECT_EQ(d->GetField7(), -5);
  EXPECT_EQ(d->GetField8(), 0);
  EXPECT_EQ(d->GetField22(), 22);
  EXPECT_STREQ(d->GetField2(), "two");
  EXPECT_EQ(d->NumberField(7), -5);
}

TEST(IpcArgRecord, SecondNamesChangeTheSameField) {
  auto r = std::make_unique<IpcArgRecord>();
  r->SetText12("a");
  r->SetText12A("b");
  r->SetField12Alt2("c");
  EXPECT_STREQ(r->GetField12(), "c");
  const char* list = "x\x03";
  r->SetField12Ref(&list);
  const char* out = nullptr;
  r->GetField12Ref(&out);
  // The pointers themselves are compared: the Ref pair hands back the caller's own pointer and not
  // a copy, so the list has to stay alive while the record uses it.
  EXPECT_EQ(out, list);
  r->SetField23Alt("t");
  EXPECT_STREQ(r->GetText23(), "t");
  r->SetField14Alt(7);
  EXPECT_EQ(r->GetNumber14(), 7);
  r->SetField4Alt("f4");
  EXPECT_STREQ(r->GetField4(), "f4");
  r->SetField10Alt("f10");
  const char* f10 = nullptr;
  r->GetList10(&f10);
  EXPECT_STREQ(f10, "f10");
}

TEST(IpcArgRecord, DecodesInPlaceLikeStrtok) {
  // A run of separators counts as one. "abc" is therefore the second token and lands in field 2,
  // not in field 4, and the fields after it read as null or 0.
  auto d = decode(std::string("12x\x01\x01\x01" "abc"));
  EXPECT_EQ(d->GetCode(), 12);
  EXPECT_STREQ(d->GetField2(), "abc");
  EXPECT_EQ(d->GetField3(), nullptr);
  EXPECT_EQ(d->GetField7(), 0);
  // The variable starts out non-null to prove that the getter stores null for a missing field and
  // does not just leave its argument alone.
  const char* f25 = "unset";
  d->GetField25Ref(&f25);
  EXPECT_EQ(f25, nullptr);
}

TEST(IpcArgRecord, FieldOneReadsLikeAtoi) {
  // Blanks and a sign may lead, and reading stops at the first byte that is not a digit. Both ends
  // of the int32_t range are kept, but 99999999999 does not fit and gives 0, not the nearest
  // limit.
  struct Case {
    const char* text;
    int32_t code;
  } cases[] = {{"abc", 0}, {"12x", 12}, {"-5", -5}, {"  +7", 7}, {"", -1 /* no token */},
               {"2147483647", 2147483647}, {"-2147483648", INT32_MIN}, {"99999999999", 0}};
  for (const Case& c : cases) {
    auto d = decode(c.text);
    // An empty text has no token: the number reads as 0.
    EXPECT_EQ(d->GetCode(), *c.text ? c.code : 0) << c.text;
  }
}

TEST(IpcArgRecord, NullMarkerAndMissingFields) {
  auto d = decode(std::string("5\x01\x02zz\x01" "b"));
  EXPECT_EQ(d->GetCode(), 5);
  EXPECT_EQ(d->GetField2(), nullptr);  // 0x02 followed by other bytes reads as null
  EXPECT_STREQ(d->GetField3(), "b");
  EXPECT_EQ(d->GetField4(), nullptr);
  EXPECT_EQ(d->GetField13(), 0);
  // The 25th token is read up to the next separator; the rest stays unread.
  std::string t = freshText("1", "");
  // The last byte of the fresh text is field 25's null marker. Replacing it with "last", a
  // separator and "extra" produces a 26th token that has no field to go to.
  t.replace(t.size() - 1, 1, "last\x01" "extra");
  auto e = decode(t);
  const char* f25 = nullptr;
  e->GetField25Ref(&f25);
  EXPECT_STREQ(f25, "last");
}

TEST(IpcArgRecord, OutsideTextCannotShiftOrNullFields) {
  auto r = std::make_unique<IpcArgRecord>();
  r->SetCode(3);
  r->SetField2("\x02hidden");
  r->SetField3("a\x01" "b");
  std::string text = encoded(*r);
  EXPECT_EQ(text.size(), 50u - 1 + 6 + 2);  // "3" for "-1", 7 and 3 bytes for two 0x02
  auto d = decode(text);
  // A delimiter byte in a value becomes one space, so the value keeps its length. Left alone, the
  // leading 0x02 would turn field 2 into null and the inner 0x01 would push "b" into field 4.
  EXPECT_STREQ(d->GetField2(), " hidden");
  EXPECT_STREQ(d->GetField3(), "a b");
  EXPECT_EQ(d->GetField4(), nullptr);
  EXPECT_EQ(d->GetField7(), 0);
}

TEST(IpcArgRecord, EncodingBeyond9999BytesFails) {
  auto r = std::make_unique<IpcArgRecord>();
  // 49 bytes of the other fields around field 2 (the fresh 50 minus its 0x02).
  std::string fits(9999 - 49, 'x');
  // 9950 bytes of text and 49 of the rest make exactly 9999, the longest text that still encodes.
  r->SetField2(fits.c_str());
  EXPECT_EQ(r->Encode(), 9999);
  // One byte more gives 9951 + 49 = 10000. Encode then answers with a negative number, and
  // TextLength stays negative too.
  std::string tooLong(9999 - 48, 'x');
  r->SetField2(tooLong.c_str());
  EXPECT_LT(r->Encode(), 0);
  EXPECT_LT(r->TextLength(), 0);
}

TEST(IpcArgRecord, ReEncodingADecodedRecordKeepsItsTexts) {
  auto r = std::make_unique<IpcArgRecord>();
  r->SetCode(9);
  r->SetField2("keep");
  r->SetField24("me");
  std::string first = encoded(*r);
  auto d = decode(first);
  // Comparing the whole text also covers the null markers and zeros of the fields that were not
  // set, not just the two texts.
  EXPECT_EQ(encoded(*d), first);
}

TEST(IpcArgRecord, ClearRestoresTheFreshState) {
  auto r = std::make_unique<IpcArgRecord>();
  r->SetCode(4);
  r->SetField2("x");
  r->SetField9(9);
  r->Encode();
  r->Clear();
  // The fresh code is -1, not 0, and Clear also drops the text that was already encoded.
  EXPECT_EQ(r->GetCode(), -1);
  EXPECT_EQ(r->GetField2(), nullptr);
  EXPECT_EQ(r->GetField9(), 0);
  EXPECT_EQ(r->TextLength(), 0);
  EXPECT_EQ(r->Text()[0], '\0');
}

TEST(IpcArgList, ItemsEndWithSeparatorAndReadBack) {
  char buf[64] = {0};
  size_t len = 0;
  // len is the running length of the list: a successful append moves it forward, so the next call
  // continues behind the last separator.
  ASSERT_TRUE(IpcArgAppendListItem(buf, len, sizeof buf, "a"));
  ASSERT_TRUE(IpcArgAppendListItem(buf, len, sizeof buf, "bc"));
  EXPECT_EQ(std::string(buf, len), std::string("a\x03" "bc\x03"));
  // Delimiters inside an item become spaces.
  ASSERT_TRUE(IpcArgAppendListItem(buf, len, sizeof buf, "\x02" "d\x03" "e\x01"));
  EXPECT_EQ(std::string(buf, len), std::string("a\x03" "bc\x03" " d e \x03"));

  auto r = std::make_unique<IpcArgRecord>();
  r->SetCode(1);
  const char* list = buf;
  r->SetField25Ref(&list);
  // The whole list travels as one field: its 0x03 bytes go through encoding and decoding unchanged
  // when it is set by reference.
  auto d = decode(encoded(*r));
  const char* cursor = nullptr;
  d->GetField25Ref(&cursor);
  char item[32];
  std::vector<std::string> items;
  while (IpcArgNextListItem(&cursor, item, sizeof item)) items.push_back(item);
  EXPECT_EQ(items, (std::vector<std::string>{"a", "bc", " d e "}));

  const char* one = "x\x03";
  ASSERT_TRUE(IpcArgNextListItem(&one, item, sizeof item));
  EXPECT_STREQ(item, "x");
  // The cursor was moved past the one item, and reaching the end is reported as false.
  EXPECT_FALSE(IpcArgNextListItem(&one, item, sizeof item));
  // No room: the list is unchanged.
  char small[4] = {0};
  size_t slen = 0;
  // "abc" and its separator would fill the four bytes exactly, and that is refused: the buffer
  // must be larger than the item plus one.
  EXPECT_FALSE(IpcArgAppendListItem(small, slen, sizeof small, "abc"));
  EXPECT_EQ(slen, 0u);
}

}  // namespace
