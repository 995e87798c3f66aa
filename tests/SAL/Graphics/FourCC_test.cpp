/*
 * Checks that a four-character code has one value however it is built, and that text of the wrong
 * length gives zero, not a partial code.
 */
#include "SAL/Graphics/FourCC.h"

#include <gtest/gtest.h>

#include "SAL/Containers/aString.h"

namespace {

using SAL::FourCC;

TEST(FourCC, ConstructionsAgree) {
  const FourCC a('H', '2', '6', '4');
  // The first character sits in the lowest byte, so "H264" is 0x34363248.
  EXPECT_EQ(a.value(), uint32_t('H') | uint32_t('2') << 8 | uint32_t('6') << 16 | uint32_t('4') << 24);
  const uint8_t bytes[] = {'H', '2', '6', '4'};
  EXPECT_EQ(FourCC(bytes), a);
  EXPECT_EQ(FourCC("H264", 4), a);
  // With -1 the length is measured from the terminated text.
  EXPECT_EQ(FourCC("H264", -1), a);
  EXPECT_EQ(FourCC(SAL::aString("H264")), a);
  EXPECT_STREQ(a.toString().c_str(), "H264");
  EXPECT_TRUE(a == "H264");
  EXPECT_TRUE(a != "I420");
  EXPECT_TRUE(a == a.value());
}

TEST(FourCC, WrongLengthsGiveZero) {
  EXPECT_EQ(FourCC("H26", -1).value(), 0u);
  EXPECT_EQ(FourCC("H2645", -1).value(), 0u);
  EXPECT_EQ(FourCC(nullptr, 4).value(), 0u);
  // The given length counts, though four characters are there.
  EXPECT_EQ(FourCC("H264", 3).value(), 0u);
  EXPECT_EQ(FourCC(SAL::aString()).value(), 0u);
}

TEST(FourCC, ShortTextComparesWithoutOverreading) {
  // The check is reported and four bytes are compared: "ab" + NUL + padding.
  EXPECT_TRUE(FourCC('a', 'b', 0, 0) == "ab");
  EXPECT_FALSE(FourCC('a', 'b', 'c', 'd') == "abc");
  EXPECT_TRUE(FourCC('a', 'b', 'c', 0) == "abc");
}

}  // namespace
