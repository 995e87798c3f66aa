/*
 * Checks the base64, hex, CRC-32, image header and scrambling helpers against known values, round
 * trips and damaged input. The image tests build minimal PNG, JPEG and BMP headers byte by byte,
 * so sizes and defects can be chosen freely. They pass them to the reader either straight from
 * memory or through files in a temporary directory that lasts for one test.
 */
#include "SAL/Utils/Base64.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "SAL/OS/File.h"

namespace {

std::string b64(const std::string& in) {
  SAL::aString out;
  // Lengths are passed explicitly on the way in and out, so zero bytes inside the data survive the
  // round trip.
  SAL::Base64::encode(in.data(), int(in.size()), out);
  return std::string(out.c_str(), out.getLength());
}

std::string unb64(const std::string& in) {
  // The extra byte keeps the buffer non-empty, and its pointer usable, even for empty input.
  std::vector<uint8_t> buf(SAL::Base64::decodedCapacity(int(in.size())) + 1);
  const int n = SAL::Base64::decode(in.c_str(), buf.data(), int(in.size()));
  return std::string(reinterpret_cast<char*>(buf.data()), n);
}

TEST(Base64, Rfc4648Vectors) {
  // The lengths 0 to 6 pass through each padding case: one byte left over gives "==", two give
  // "=", none gives no padding.
  const char* vectors[][2] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                              {"foo", "Zm9v"},   {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                              {"foobar", "Zm9vYmFy"}};
  for (const auto& v : vectors) {
    EXPECT_EQ(b64(v[0]), v[1]);
    EXPECT_EQ(unb64(v[1]), v[0]);
  }
  char raw[16];
  int len = -1;
  SAL::Base64::encodeRaw("\xff\xfe", 2, raw, &len);
  // The 16 bits split into 111111, 111111 and 1110 filled up to 111000, that is 63, 63 and 56, or
  // "/", "/" and "4"; one "=" completes the group. The length excludes the terminating NUL.
  EXPECT_STREQ(raw, "//4=");
  EXPECT_EQ(len, 4);
  EXPECT_EQ(std::string(SAL::Base64::encode(SAL::aString("foobar")).c_str()), "Zm9vYmFy");
  EXPECT_STREQ(SAL::Base64::decode(SAL::aString("Zm9vYmFy")).c_str(), "foobar");
}

TEST(Base64, DecodingIsLenient) {
  EXPECT_EQ(unb64("Zm\n9v"), "foo");
  EXPECT_EQ(unb64(" Zm9v\r\nYmFy "), "foobar");
  // "-" and "_" of the URL alphabet decode like "+" and "/".
  EXPECT_EQ(unb64("-_-_"), unb64("+/+/"));
  EXPECT_EQ(unb64("Zm9vY"), "foo");        // trailing incomplete group ignored
  EXPECT_EQ(unb64("Zg==Zm8="), "ffo");     // concatenated encodings
  // Bytes above 0x7F and other characters never crash the decoder.
  std::string junk = "\x80\xff*#";
  // Unknown characters, unlike blanks, count as digits here: four of them fill one group and give
  // three bytes.
  EXPECT_EQ(unb64(junk).size(), 3u);
  // -1 length reads up to the NUL.
  uint8_t out[8];
  EXPECT_EQ(SAL::Base64::decode("Zm9v", out, -1), 3);
  // Binary round trip of every byte value.
  std::string all;
  for (int i = 0; i < 256; ++i) all += char(i);
  // 256 bytes are 85 full groups and one byte more, so this also covers padding after a long
  // input.
  EXPECT_EQ(unb64(b64(all)), all);
}

TEST(Hex, EncodeAndDecode) {
  SAL::aString out;
  SAL::Hex::encode("\x0a\xff", 2, out, true);
  EXPECT_STREQ(out.c_str(), "0x0aff");
  SAL::Hex::encode("\x01\xab", 2, out, false);
  EXPECT_STREQ(out.c_str(), "01ab");
  // Leading blanks and one "0x" or "0X" are skipped, and an odd digit at the end is dropped, so
  // "0aF" gives one byte. A character that is no hex digit empties the whole result, even after a
  // good pair as in "00zz". Expected values holding a zero byte need the explicit length.
  struct Case {
    const char* in;
    std::string out;
  } cases[] = {
      {"0X0aFF", std::string("\x0a\xff", 2)},
      {"0aF", "\x0a"},
      {"  00ff", std::string("\x00\xff", 2)},
      {"  0xff", "\xff"},
      {"0x", ""},
      {"a", ""},
      {"0g", ""},
      {"00zz", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    const SAL::aString got = SAL::Hex::decode(SAL::aString(c.in));
    EXPECT_EQ(std::string(got.c_str(), got.getLength()), c.out) << c.in;
  }
}

TEST(Crc32, CheckValueAndContinuation) {
  EXPECT_EQ(SAL::crc32(0, "123456789", 9), 0xcbf43926u);
  EXPECT_EQ(SAL::crc32(0, "", 0), 0u);
  // The result of the first part is passed in as the start value for the next, which must equal
  // one pass over all nine digits.
  const uint32_t part = SAL::crc32(0, "12345", 5);
  EXPECT_EQ(SAL::crc32(part, "6789", 4), 0xcbf43926u);
  EXPECT_EQ(SAL::crc32(0, "The quick brown fox jumps over the lazy dog", 43), 0x414fa339u);
}

// --- image headers built here -------------------------------------------

std::vector<uint8_t> png(uint32_t w, uint32_t h) {
  std::vector<uint8_t> d = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  for (uint32_t v : {w, h})
    for (int s = 24; s >= 0; s -= 8) d.push_back(uint8_t(v >> s));
  // The rest of the 13 IHDR bytes, then four zero bytes in place of the chunk's CRC, so these
  // headers work only with a reader that does not check it.
  d.insert(d.end(), {8, 2, 0, 0, 0, 0, 0, 0, 0});
  return d;
}

// SOI, an APP0 segment of `app0` bytes, a quantisation table, then SOF0.
std::vector<uint8_t> jpeg(int w, int h, int app0 = 16) {
  std::vector<uint8_t> d = {0xFF, 0xD8, 0xFF, 0xE0, uint8_t(app0 >> 8), uint8_t(app0)};
  // The segment length counts its own two bytes, hence app0 - 2 bytes of filler. 0x11 cannot be
  // taken for the 0xFF that starts a marker.
  d.resize(d.size() + app0 - 2, 0x11);
  d.insert(d.end(), {0xFF, 0xDB, 0x00, 0x04, 0x00, 0x00});
  // The frame header stores height before width, both with the high byte first.
  d.insert(d.end(), {0xFF, 0xC0, 0x00, 0x11, 0x08, uint8_t(h >> 8), uint8_t(h), uint8_t(w >> 8),
                     uint8_t(w), 0x03, 0x01, 0x22, 0x00});
  d.resize(d.size() + 16, 0);
  return d;
}

std::vector<uint8_t> bmp(int w, int h, bool core) {
  std::vector<uint8_t> d(54, 0);
  d[0] = 'B', d[1] = 'M';
  d[2] = 54;   // file size
  d[10] = 54;  // pixel data offset
  // The header size at offset 14 decides the layout: 12 means 16-bit sizes at 18 and 20, 40 means
  // 32-bit sizes at 18 and 22, low byte first.
  if (core) {
    d[14] = 12;
    d[18] = uint8_t(w), d[19] = uint8_t(w >> 8);
    d[20] = uint8_t(h), d[21] = uint8_t(h >> 8);
  } else {
    d[14] = 40;
    for (int i = 0; i < 4; ++i) d[18 + i] = uint8_t(uint32_t(w) >> (8 * i));
    // Going through uint32_t keeps the two's complement bits of a negative height: -20 is stored
    // as EC FF FF FF.
    for (int i = 0; i < 4; ++i) d[22 + i] = uint8_t(uint32_t(h) >> (8 * i));
  }
  return d;
}

TEST(ImageInfo, KindsAndSizesFromMemory) {
  int w = -1, h = -1;
  auto p = png(640, 480);
  EXPECT_EQ(SAL::ImageInfo::fromMemory(p.data(), int(p.size()), w, h), SAL::ImageInfo::KIND_PNG);
  EXPECT_EQ(w, 640);
  EXPECT_EQ(h, 480);
  auto j = jpeg(1920, 1080);
  EXPECT_EQ(SAL::ImageInfo::fromMemory(j.data(), int(j.size()), w, h), SAL::ImageInfo::KIND_JPEG);
  EXPECT_EQ(w, 1920);
  EXPECT_EQ(h, 1080);
  auto b = bmp(300, 200, false);
  EXPECT_EQ(SAL::ImageInfo::fromMemory(b.data(), int(b.size()), w, h), SAL::ImageInfo::KIND_BMP);
  EXPECT_EQ(w, 300);
  EXPECT_EQ(h, 200);
  // Both bytes of each size differ, so swapped bytes or swapped sides would show.
  auto c = bmp(0x1234, 0x0102, true);  // 12-byte core header: 16-bit sizes
  EXPECT_EQ(SAL::ImageInfo::fromMemory(c.data(), int(c.size()), w, h), SAL::ImageInfo::KIND_BMP);
  EXPECT_EQ(w, 0x1234);
  EXPECT_EQ(h, 0x0102);
  auto t = bmp(10, -20, false);  // top-down
  EXPECT_EQ(SAL::ImageInfo::fromMemory(t.data(), int(t.size()), w, h), SAL::ImageInfo::KIND_BMP);
  // A negative height only marks the row order; the reader reports its absolute value.
  EXPECT_EQ(h, 20);
  // GIF is not one of the kinds read.
  const uint8_t gif[] = {'G', 'I', 'F', '8', '9', 'a', 10, 0, 20, 0, 0, 0, 0};
  EXPECT_EQ(SAL::ImageInfo::fromMemory(gif, sizeof gif, w, h), SAL::ImageInfo::KIND_NONE);
  // Without a known kind both sizes are reset to 0, so values from the previous call do not
  // linger.
  EXPECT_EQ(w, 0);
  EXPECT_EQ(h, 0);
}

TEST(ImageInfo, TruncatedAndMalformedHeadersFailCleanly) {
  int w, h;
  auto p = png(1, 1);
  auto j = jpeg(100, 50);
  auto b = bmp(5, 5, false);
  // Every prefix of every header is handled without reading past its end.
  for (const auto* img : {&p, &j, &b}) {
    for (size_t n = 0; n < img->size(); ++n) {
      // With a block of exactly n bytes, a memory checker can catch a read even one byte past the
      // end.
      std::vector<uint8_t> cut(img->begin(), img->begin() + n);  // exact-size heap block
      SAL::ImageInfo::fromMemory(cut.data(), int(cut.size()), w, h);
    }
  }
  // The height occupies bytes 20 to 23, so 23 bytes fall one short of a complete size.
  std::vector<uint8_t> cut(p.begin(), p.begin() + 23);
  EXPECT_EQ(SAL::ImageInfo::fromMemory(cut.data(), int(cut.size()), w, h), SAL::ImageInfo::KIND_NONE);
  // A segment length that points past the data asks for more bytes.
  std::vector<uint8_t> big = {0xFF, 0xD8, 0xFF, 0xE0, 0x40, 0x00, 0, 0, 0, 0, 0, 0};
  // A result above 1 asks for more data: the segment claims 0x4000, or 16384, bytes, but only 12
  // are there.
  EXPECT_GT(SAL::ImageInfo::scanJpeg(big.data(), int(big.size()), w, h), 1);
  // A zero segment length cannot loop forever.
  std::vector<uint8_t> zero = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0};
  // A valid segment length is at least 2, since it includes itself. 0 reports a broken stream,
  // where stepping on by zero bytes would stay in place.
  EXPECT_EQ(SAL::ImageInfo::scanJpeg(zero.data(), int(zero.size()), w, h), 0);
  // BMP whose file size is below its pixel offset.
  auto bad = bmp(5, 5, false);
  bad[2] = 10;
  EXPECT_EQ(SAL::ImageInfo::fromMemory(bad.data(), int(bad.size()), w, h), SAL::ImageInfo::KIND_NONE);
  EXPECT_EQ(SAL::ImageInfo::fromMemory(nullptr, 10, w, h), SAL::ImageInfo::KIND_NONE);
}

// Gives each test its own fresh directory and removes it with its contents afterwards.
class ImageFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, not a pointer to a literal, because mkdtemp replaces the X characters in
    // place.
    char pattern[] = "/tmp/rcse-image-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_dir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(m_dir); }
  std::string write(const char* name, const std::vector<uint8_t>& data) {
    const std::string p = m_dir + "/" + name;
    SAL::File f;
    EXPECT_TRUE(f.open(p.c_str(), SAL::File::MODE_WRITE_CREATE));
    EXPECT_EQ(f.write(data.data(), int(data.size())), int(data.size()));
    return p;
  }
  std::string m_dir;
};

TEST_F(ImageFileTest, ReadsFurtherForADeepJpegFrame) {
  // The frame header lies beyond the first 4096 bytes.
  const std::string p = write("deep.jpg", jpeg(800, 600, 20000));
  int w = 0, h = 0, confidence = 0;
  EXPECT_EQ(SAL::ImageInfo::fromFile(p.c_str(), w, h, &confidence), SAL::ImageInfo::KIND_JPEG);
  EXPECT_EQ(w, 800);
  EXPECT_EQ(h, 600);
  EXPECT_EQ(confidence, 100);
}

TEST_F(ImageFileTest, PngBmpAndUnknownFiles) {
  int w, h, confidence;
  EXPECT_EQ(SAL::ImageInfo::fromFile(write("a.png", png(3, 4)).c_str(), w, h, &confidence),
            SAL::ImageInfo::KIND_PNG);
  EXPECT_EQ(w, 3);
  EXPECT_EQ(confidence, 100);
  EXPECT_EQ(SAL::ImageInfo::fromFile(write("a.bmp", bmp(7, 8, true)).c_str(), w, h, &confidence),
            SAL::ImageInfo::KIND_BMP);
  EXPECT_EQ(h, 8);
  // A JPEG cut before its frame header: recognised without a size.
  auto j = jpeg(10, 10, 9000);
  // The frame header would start at 9010, so the cut falls inside the APP0 filler and only the
  // signature is left to go by, hence the low confidence below.
  j.resize(5000);
  EXPECT_EQ(SAL::ImageInfo::fromFile(write("cut.jpg", j).c_str(), w, h, &confidence),
            SAL::ImageInfo::KIND_JPEG);
  EXPECT_EQ(confidence, 20);
  EXPECT_EQ(SAL::ImageInfo::fromFile(write("empty", {}).c_str(), w, h, &confidence),
            SAL::ImageInfo::KIND_NONE);
  EXPECT_EQ(SAL::ImageInfo::fromFile((m_dir + "/missing").c_str(), w, h, &confidence),
            SAL::ImageInfo::KIND_NONE);
  EXPECT_EQ(confidence, 0);
}

TEST(Scrambler, RoundTripsAndRefusesDamagedForms) {
  const std::string samples[] = {"", "a", "secret text", std::string("\0\x01\xff binary", 10)};
  for (const std::string& sample : samples) {
    const int n = static_cast<int>(sample.size());
    SAL::aString plain(sample.data(), n);
    SAL::aString scrambled = SAL::Scrambler::scramble(plain);
    // The scrambled form is two bytes longer than the text, for the length header.
    ASSERT_EQ(scrambled.getLength(), n + 2);
    // Very short samples could turn up in the scrambled bytes by chance, so only longer ones are
    // searched for.
    if (n > 3) {
      EXPECT_EQ(memmem(scrambled.c_str(), scrambled.getLength(), sample.data(), n), nullptr);
    }
    SAL::aString back;
    ASSERT_TRUE(SAL::Scrambler::unscramble(scrambled, back)) << sample;
    ASSERT_EQ(back.getLength(), n);
    EXPECT_EQ(memcmp(back.c_str(), sample.data(), n), 0);
  }
  // The same first byte at another position chains to another output byte.
  SAL::aString twice = SAL::Scrambler::scramble(SAL::aString("aa"));
  // Indexes 2 and 3 are the first two text bytes, right behind the two header bytes.
  EXPECT_NE(twice[2], twice[3]);
  // A cut or lengthened form no longer matches its length header.
  SAL::aString scrambled = SAL::Scrambler::scramble(SAL::aString("hello world"));
  SAL::aString back;
  EXPECT_FALSE(SAL::Scrambler::unscramble(SAL::aString(scrambled.c_str(), 5), back));
  // One byte is too short even for the header and has to be refused before any length is compared.
  EXPECT_FALSE(SAL::Scrambler::unscramble(SAL::aString("x"), back));
}

}  // namespace
