// Command data: decoding limits, owned copies and sending through a link.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Penlark/RcseRpcData.h"

namespace {

// Stands in for the sending side: keeps a copy of the last command and answers with whatever
// status the test has set.
struct FakeLink : IRcseSendLinkInternal {
  int32_t status = 0;
  uint32_t code = 0;
  std::string text;
  int32_t SendData(uint32_t c, const uint8_t* bytes, uint32_t length) override {
    code = c;
    text.assign(reinterpret_cast<const char*>(bytes), length);
    return status;
  }
  int32_t SendMedia(const uint8_t*, uint32_t) override { return 0; }
};

TEST(CRcseRpcData, DecodesUpToTenThousandBytes) {
  std::string text = "42\x01" "abc";
  text.resize(10000, 'z');  // field 2 runs to the end
  CRcseRpcData ok(nullptr, 7, reinterpret_cast<const uint8_t*>(text.data()), uint32_t(text.size()));
  ASSERT_EQ(ok.DecodeArgument(), 1);
  // The object was built with 7; a successful decode replaces that with field 1 of the text.
  EXPECT_EQ(ok.CommandName(), 42u);
  // "42" and the separator take 3 of the 10000 bytes, which leaves 9997 for field 2.
  EXPECT_EQ(std::string(ok.Argument().GetField2()).size(), 10000u - 3);

  std::string tooLong = text + "z";
  CRcseRpcData big(nullptr, 7, reinterpret_cast<const uint8_t*>(tooLong.data()), uint32_t(tooLong.size()));
  EXPECT_EQ(big.DecodeArgument(), 0);
  EXPECT_EQ(big.CommandName(), 7u);  // unchanged
}

TEST(CRcseRpcData, NoDataDoesNotDecode) {
  CRcseRpcData data(nullptr);
  EXPECT_EQ(data.DecodeArgument(), 0);
  EXPECT_EQ(data.Data(), nullptr);
  EXPECT_EQ(data.DataLen(), 0u);
}

TEST(CRcseRpcData, OwnedCopyWinsOverBorrowedBytes) {
  const uint8_t borrowed[] = {'1', '2'};
  CRcseRpcData data(nullptr, 1, borrowed, 2);
  EXPECT_EQ(data.Data(), borrowed);
  const uint8_t copy[] = {'9', '\x01', 'q'};
  data.SetOwnedData(copy, 3);
  // The data now lives in a buffer of the object's own, so it depends on neither source array.
  EXPECT_NE(data.Data(), copy);
  EXPECT_NE(data.Data(), borrowed);
  EXPECT_EQ(data.DataLen(), 3u);
  ASSERT_EQ(data.DecodeArgument(), 1);
  // 9 comes from the owned copy; the borrowed bytes would have given 12.
  EXPECT_EQ(data.CommandName(), 9u);
  EXPECT_STREQ(data.Argument().GetField2(), "q");
  // Repeated calls return the same record, so values set through one reference are seen by the
  // next.
  EXPECT_EQ(&data.Argument(), &data.Argument());
}

// An observer that keeps a command copies its current data into the object;
// doing so again (a second look at the same command) copies the owned copy.
TEST(CRcseRpcData, OwningItsOwnDataAgainKeepsTheBytes) {
  const uint8_t borrowed[] = {'5', '\x01', 'a', 'b'};
  CRcseRpcData data(nullptr, 1, borrowed, 4);
  for (int i = 0; i < 2; ++i) {
    // In the second round the source is the object's own buffer, so the new copy has to be
    // complete before the old buffer is released.
    data.SetOwnedData(data.Data(), data.DataLen());
    ASSERT_EQ(data.DataLen(), 4u) << i;
    EXPECT_NE(data.Data(), borrowed) << i;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data.Data()), 4), std::string("5\x01" "ab", 4)) << i;
  }
  ASSERT_EQ(data.DecodeArgument(), 1);
  EXPECT_EQ(data.CommandName(), 5u);
  EXPECT_STREQ(data.Argument().GetField2(), "ab");
}

TEST(CRcseRpcData, EnqueueSendsTheCodeAsFieldOne) {
  FakeLink link;
  CRcseRpcData none(&link);
  EXPECT_EQ(none.Enqueue(), 0);  // no argument yet

  CRcseRpcData data(&link);
  data.SetName(321);
  data.Argument().SetField2("hi");
  EXPECT_EQ(data.Enqueue(), 1);
  EXPECT_EQ(link.code, 321u);
  // The name set above was written as field 1: 3 + 1 + 2 + 1 = 7 bytes up to the second separator.
  EXPECT_EQ(link.text.substr(0, 7), std::string("321\x01" "hi\x01"));

  // A negative status from the link turns the result into 0.
  link.status = -1;
  EXPECT_EQ(data.Enqueue(), 0);
  CRcseRpcData noLink(nullptr);
  // Creates the argument first, so the missing link is the one remaining reason for the 0.
  noLink.Argument();
  EXPECT_EQ(noLink.Enqueue(), 0);
}

}  // namespace
