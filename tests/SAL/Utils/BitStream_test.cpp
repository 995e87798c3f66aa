/*
 * Checks a bit writer and its matching reader by packing values into small stack buffers, then
 * comparing exact bytes or reading the values back. Both keep a position that moves with use, so
 * the calls in a test depend on their order, and a second look at the same bytes takes a new
 * reader. Much of the checking concerns the end of the buffer: which reads pad, which fail, and
 * what position they leave.
 */
#include "SAL/Utils/BitStream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using SAL::BitStreamReader;
using SAL::BitStreamWriter;

TEST(BitStreamWriter, BitsAreWrittenMostSignificantFirst) {
  uint8_t out[8] = {};
  BitStreamWriter w(out, sizeof out);
  // The fields 1, 00 and 11111 join to 10011111, or 0x9F. The closing 101 fills only the top of a
  // fourth byte, so 27 bits count as size 4.
  w.writeBits(1, 1);
  w.writeBits(0, 2);
  w.writeBits(0x1F, 5);
  w.writeBits32(0xABCD, 16);
  w.writeBits(0x5, 3);
  EXPECT_EQ(w.size(), 4);
  EXPECT_EQ(out[0], 0x9F);
  EXPECT_EQ(out[1], 0xAB);
  EXPECT_EQ(out[2], 0xCD);
  EXPECT_EQ(out[3], 0xA0);
}

TEST(BitStreamWriter, ExpGolombCodes) {
  struct Case {
    uint32_t value;
    uint32_t code;
    int bits;
  } cases[] = {{0, 0b1, 1}, {1, 0b010, 3}, {2, 0b011, 3}, {3, 0b00100, 5}, {6, 0b00111, 5},
               {255, 0x100, 17}};
  // Each code is value + 1 in binary behind one zero fewer than it has digits: 255 gives 256, nine
  // digits after eight zeros, 17 bits.
  for (const auto& c : cases) {
    uint8_t out[4] = {};
    BitStreamWriter w(out, sizeof out);
    w.writeUE(c.value);
    BitStreamReader r(out, sizeof out);
    EXPECT_EQ(r.readBits32(c.bits), c.code) << c.value;
    BitStreamReader again(out, sizeof out);
    EXPECT_EQ(again.readUE(), c.value);
  }
}

TEST(BitStreamWriter, StopsAtItsCapacity) {
  uint8_t out[3] = {};
  // The capacity is one byte less than the array, so out[2] would show a write past the limit.
  BitStreamWriter w(out, 2);
  w.writeBits32(0xFFFFFFFF, 32);
  EXPECT_TRUE(w.overflowed());
  EXPECT_EQ(w.size(), 2);
  EXPECT_EQ(out[2], 0);
}

TEST(BitStreamReader, ReadsAcrossBytesAndPadsAtTheEnd) {
  const uint8_t data[] = {0xA5, 0x3C};
  BitStreamReader r(data, sizeof data);
  uint8_t b;
  EXPECT_EQ(r.bitsLeft(), 16);
  ASSERT_TRUE(r.readBits(b, 3));
  EXPECT_EQ(b, 0x5);
  ASSERT_TRUE(r.readBits(b, 8));
  EXPECT_EQ(b, 0x29);  // 00101 001
  EXPECT_EQ(r.bitsLeft(), 5);
  ASSERT_TRUE(r.readBits(b, 8));  // 11100 then three padding zeros
  EXPECT_EQ(b, 0xE0);
  EXPECT_TRUE(r.atEnd());
  // With nothing left the read fails and sets b to 0xFF, whereas the short read before it
  // succeeded with padding.
  EXPECT_FALSE(r.readBits(b, 1));
  EXPECT_EQ(b, 0xFF);
}

TEST(BitStreamReader, WideReadsFailWithoutEnoughBits) {
  const uint8_t data[] = {0x12, 0x34, 0x56, 0x78, 0x9A};
  BitStreamReader r(data, sizeof data);
  uint16_t v16;
  ASSERT_TRUE(r.read16(v16, 12));
  EXPECT_EQ(v16, 0x123);
  uint32_t v32;
  ASSERT_TRUE(r.read32(v32, 28));
  EXPECT_EQ(v32, 0x456789Au);
  EXPECT_EQ(r.bitsLeft(), 0);
  EXPECT_FALSE(r.read32(v32, 1));
  BitStreamReader r2(data, sizeof data);
  uint64_t v64;
  EXPECT_FALSE(r2.read64(v64, 41));
  EXPECT_EQ(r2.bitsLeft(), 40);  // nothing was read
  ASSERT_TRUE(r2.read64(v64, 40));
  EXPECT_EQ(v64, 0x123456789AULL);
}

TEST(BitStreamReader, SignedExpGolomb) {
  // k = 1 (010) -> +1, k = 2 (011) -> -1, k = 3 (00100) -> +2, k = 4 (00101) -> -2.
  uint8_t out[4] = {};
  BitStreamWriter w(out, sizeof out);
  for (uint32_t k : {1u, 2u, 3u, 4u, 0u}) w.writeUE(k);
  BitStreamReader r(out, sizeof out);
  EXPECT_EQ(r.readSE(), 1);
  EXPECT_EQ(r.readSE(), -1);
  EXPECT_EQ(r.readSE(), 2);
  EXPECT_EQ(r.readSE(), -2);
  EXPECT_EQ(r.readSE(), 0);
}

TEST(BitStreamReader, HostileExpGolombEnds) {
  const uint8_t zeros[6] = {};
  BitStreamReader r(zeros, sizeof zeros);
  EXPECT_EQ(r.readUE(), 0u);
  EXPECT_TRUE(r.atEnd());
  const uint8_t cut[] = {0x00, 0x01};  // 15 zeros, the one bit, no payload
  BitStreamReader r2(cut, sizeof cut);
  // The 15 payload bits are missing; the answer is 0, not the 32767 that zero padding would give.
  EXPECT_EQ(r2.readUE(), 0u);
  EXPECT_TRUE(r2.atEnd());
  BitStreamReader r3(cut, sizeof cut);
  EXPECT_EQ(r3.readUE8(), 0u);
  BitStreamReader empty(nullptr, 0);
  EXPECT_EQ(empty.readUE(), 0u);
  EXPECT_EQ(empty.bitsLeft(), 0);
}

TEST(BitStreamReader, SkipAndBytes) {
  const uint8_t data[] = {0xFF, 0x00, 0xF0, 0x0F};
  BitStreamReader r(data, sizeof data);
  ASSERT_TRUE(r.skipBits(4));
  ASSERT_TRUE(r.skipBits(12));
  uint8_t b;
  ASSERT_TRUE(r.readBits(b, 4));
  EXPECT_EQ(b, 0xF);
  // Only 12 bits remain. Unlike a failed read64, a failed skip uses up the rest.
  EXPECT_FALSE(r.skipBits(13));
  EXPECT_TRUE(r.atEnd());

  uint8_t out[3] = {};
  BitStreamReader r2(data, sizeof data);
  ASSERT_TRUE(r2.readBytes(out, 20));
  EXPECT_EQ(out[0], 0xFF);
  EXPECT_EQ(out[1], 0x00);
  EXPECT_EQ(out[2], 0xF0);
  EXPECT_FALSE(r2.readBytes(out, 13));

  // Writer and reader agree on partial bytes.
  uint8_t written[3] = {};
  BitStreamWriter w(written, sizeof written);
  w.writeBytes(out, 20);
  EXPECT_EQ(memcmp(written, data, 2), 0);
  EXPECT_EQ(written[2], 0xF0);
}

}  // namespace
