// SAL::H264Utils: length-prefixed <-> Annex B conversion, unit search, avcC
// records, emulation prevention and the picture size of a sequence parameter
// set, on hand-made bytes and on short streams that ffmpeg (libx264) encodes
// at run time.
#include "SAL/Utils/H264Utils.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "SAL/Containers/SmartPtr.h"
#include "SAL/Log/Appender.h"
#include "SAL/Log/Logger.h"
#include "SAL/Utils/BitStream.h"
#include "support/LogCapture.h"
#include "support/RunProgram.h"

namespace {

using Bytes = std::vector<uint8_t>;
using SAL::H264Utils;

using testsupport::LogCapture;

// Copies by getLength and not up to the first zero, since the strings here hold binary records
// with zero bytes in them.
Bytes bytesOf(const aString& s) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(s.c_str());
  return Bytes(p, p + s.getLength());
}

// mp4_to_annexb is not told the size of the output, so the caller has to provide enough room. The
// input size is enough, because each 4-byte length is replaced by a 4-byte start code. The spare
// bytes hold 0xEE and are cut off by the returned count.
Bytes toAnnexB(const Bytes& mp4) {
  Bytes out(mp4.size() + 8, 0xEE);
  const int n = H264Utils::mp4_to_annexb(mp4.data(), int(mp4.size()), out.data());
  EXPECT_GE(n, 0);
  out.resize(size_t(n));
  return out;
}

// This direction can grow: a 3-byte start code becomes a 4-byte length, one byte more per unit.
// Twice the input plus 16 covers that for any input. A failed conversion is returned as an empty
// vector.
Bytes toMp4(const Bytes& annexB) {
  Bytes out(annexB.size() * 2 + 16);
  const int n = H264Utils::annexb_to_mp4(annexB.data(), int(annexB.size()), out.data(), int(out.size()));
  if (n < 0) return {};
  out.resize(size_t(n));
  return out;
}

// ---- length-prefixed -> Annex B ---------------------------------------------------------

TEST(H264Mp4ToAnnexB, Conversions) {
  struct Case {
    const char* name;
    Bytes in;
    Bytes out;
  };
  // The converter keeps the units that are complete and stops at the first one whose length runs
  // past the input, so "second overruns" still gives its first unit. A zero length with more data
  // after it gives a bare start code, while four bytes alone give nothing. The length 0xFFFFFFFF
  // has to count as too large and must not pass a check as -1.
  const Case cases[] = {
      {"one unit", {0, 0, 0, 2, 0xAA, 0xBB}, {0, 0, 0, 1, 0xAA, 0xBB}},
      {"two units", {0, 0, 0, 1, 0x65, 0, 0, 0, 3, 1, 2, 3}, {0, 0, 0, 1, 0x65, 0, 0, 0, 1, 1, 2, 3}},
      {"trailing fragment dropped", {0, 0, 0, 1, 0x65, 0, 0, 0, 9}, {0, 0, 0, 1, 0x65}},
      {"empty unit", {0, 0, 0, 0, 0, 0, 0, 1, 0x41}, {0, 0, 0, 1, 0, 0, 0, 1, 0x41}},
      {"too short", {0, 0, 0, 0}, {}},
      {"huge length", {0xFF, 0xFF, 0xFF, 0xFF, 1, 2}, {}},
      {"second overruns", {0, 0, 0, 1, 0x09, 0, 0, 0, 7, 1}, {0, 0, 0, 1, 0x09}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(toAnnexB(c.in), c.out);
  }
  // A null input gives 0 whatever length is passed with it, and the null output is not touched.
  EXPECT_EQ(H264Utils::mp4_to_annexb(nullptr, 10, nullptr), 0);
}

TEST(H264Mp4ToAnnexB, OverrunLogsAtDebug) {
  // The capture has to exist before the call whose message it is to hold.
  LogCapture log("h264.utils");
  // The length field says 5, but after its 4 bytes just 2 of the 6 are left. These are the two
  // numbers in the expected message.
  Bytes in = {0, 0, 0, 5, 0xAA, 0xBB};
  Bytes out(in.size(), 0xEE);
  EXPECT_EQ(H264Utils::mp4_to_annexb(in.data(), int(in.size()), out.data()), 0);
  EXPECT_EQ(out, Bytes(in.size(), 0xEE));  // nothing written
  EXPECT_TRUE(log.contains(
      "SAL::H264Utils::mp4_to_annexb(): remaining input buffer size is less than mp4 header size (2 < 5)"));
}

// ---- Annex B -> length-prefixed -----------------------------------------------------------

TEST(H264AnnexBToMp4, MixedStartCodesAndFailures) {
  // Four units behind start codes of 4, 3, 3 and 4 bytes. The result has 24 bytes against 22 here,
  // one more for each of the two short start codes.
  const Bytes annexB = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65, 0x88, 0x84, 0, 0, 0, 1, 0x0B};
  const Bytes mp4 = toMp4(annexB);
  const Bytes expected = {0, 0, 0, 2, 0x67, 0x42, 0, 0, 0, 2, 0x68, 0xCE, 0, 0, 0, 3, 0x65, 0x88, 0x84, 0, 0, 0, 1, 0x0B};
  EXPECT_EQ(mp4, expected);
  // Back: every start code is the 4-byte one.
  const Bytes back = toAnnexB(mp4);
  EXPECT_EQ(back, (Bytes{0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x65, 0x88, 0x84, 0, 0, 0, 1, 0x0B}));
  EXPECT_EQ(toMp4(back), expected);

  Bytes out(64);
  // The data has a start code, but not at the beginning. The converter must refuse it and not skip
  // ahead to the first one it finds.
  const Bytes noStartCode = {0x65, 0, 0, 1, 0x41, 0x00};
  EXPECT_EQ(H264Utils::annexb_to_mp4(noStartCode.data(), int(noStartCode.size()), out.data(), int(out.size())), -1);
  // One byte less than the 24 needed is a failure, not a shortened result; the next call shows
  // that exactly 24 is enough.
  EXPECT_EQ(H264Utils::annexb_to_mp4(annexB.data(), int(annexB.size()), out.data(), int(expected.size()) - 1), -1);
  EXPECT_EQ(H264Utils::annexb_to_mp4(annexB.data(), int(annexB.size()), out.data(), int(expected.size())),
            int(expected.size()));
}

// ---- findNal ------------------------------------------------------------------------------

TEST(H264FindNal, Units) {
  // Starts at -1 so that the values checked below must have been set by findNal.
  int size = -1, sc = -1;
  const Bytes two = {0, 0, 1, 0x65, 0xAA, 0xBB, 0, 0, 1, 0x41, 0x9A, 0x00, 0x10};
  ASSERT_TRUE(H264Utils::findNal(two.data(), int(two.size()), size, sc));
  EXPECT_EQ(sc, 3);
  // The size counts 65 AA BB: the header byte is included, and the start codes on both sides are
  // not.
  EXPECT_EQ(size, 3);

  const Bytes four = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0, 0, 0, 1, 0x68, 0xCE, 0x38, 0x80};
  ASSERT_TRUE(H264Utils::findNal(four.data(), int(four.size()), size, sc));
  EXPECT_EQ(sc, 4);
  // Four zeros stand before the 1. The first one ends the unit 67 42 00, and the other three
  // belong to the next start code.
  EXPECT_EQ(size, 3);  // the zero of the next 4-byte start code is not part of the unit

  const Bytes last = {0, 0, 0, 1, 0x65, 1, 2, 3, 4, 5};
  ASSERT_TRUE(H264Utils::findNal(last.data(), int(last.size()), size, sc));
  // With no further start code the unit reaches to the end of the buffer.
  EXPECT_EQ(size, 6);

  // A start code too close to the end is not looked for.
  const Bytes tail = {0, 0, 1, 0x65, 0xAA, 0, 0, 1, 0x41};
  ASSERT_TRUE(H264Utils::findNal(tail.data(), int(tail.size()), size, sc));
  // The unit is taken as 65 AA 00 00 01 41, so the last start code and its single byte are counted
  // as its content.
  EXPECT_EQ(size, 6);

  // A start code with a single byte after it, data that does not begin with a start code although
  // one follows later, a wrong third byte, and no data.
  const Bytes failures[] = {{0, 0, 1, 0x65}, {0, 1, 0x65, 0, 0, 1, 2}, {0, 0, 2, 0x65, 1, 2}, {}};
  for (const Bytes& f : failures) {
    // Reset in each round, so the zeros must come from the failing call: both outputs are cleared
    // when nothing is found.
    size = sc = -1;
    EXPECT_FALSE(H264Utils::findNal(f.data(), int(f.size()), size, sc));
    EXPECT_EQ(size, 0);
    EXPECT_EQ(sc, 0);
  }
  EXPECT_FALSE(H264Utils::findNal(nullptr, 10, size, sc));
}

// ---- avcC ---------------------------------------------------------------------------------

TEST(H264MakeAvcC, Layout) {
  const Bytes sps = {0x67, 0x42, 0xC0, 0x1E, 1, 2, 3, 4, 5, 6};
  const Bytes pps = {0x68, 0xCE, 0x38, 0x80};
  aString out;
  ASSERT_TRUE(H264Utils::makeAvcC(sps.data(), int(sps.size()), pps.data(), int(pps.size()), out));
  const Bytes b = bytesOf(out);
  // The record adds 11 bytes to the two sets: five of header, one for the number of sequence sets,
  // two for their length, one for the number of picture sets and two for their length. Here that
  // is 10 + 4 + 11.
  ASSERT_EQ(b.size(), 25u);
  // After the version byte come bytes 1 to 3 of the sequence set: profile, compatibility flags and
  // level. In 0xFF the low two bits hold 3, which means 4-byte unit lengths, and in 0xE1 the low
  // five bits count one sequence set. The last two bytes are its length, 10, high byte first.
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 8), (Bytes{0x01, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0x00, 0x0A}));
  EXPECT_EQ(Bytes(b.begin() + 8, b.begin() + 18), sps);
  EXPECT_EQ(Bytes(b.begin() + 18, b.begin() + 21), (Bytes{0x01, 0x00, 0x04}));
  EXPECT_EQ(Bytes(b.begin() + 21, b.end()), pps);
}

TEST(H264MakeAvcC, ChecksAndReports) {
  LogCapture asserts("sal.assert");
  // Three bytes are one too few, because the record copies the level from byte 3 of the set.
  const Bytes sps = {0x67, 0x42, 0xC0};
  const Bytes pps = {0x68};
  aString out("unchanged");
  EXPECT_FALSE(H264Utils::makeAvcC(sps.data(), 3, pps.data(), 1, out));
  EXPECT_FALSE(H264Utils::makeAvcC(sps.data(), 3, pps.data(), 0, out));
  // A refused call leaves the output as it was, and the failed check is logged without ending the
  // program.
  EXPECT_EQ(out, "unchanged");
  EXPECT_TRUE(asserts.contains("spsSize >= 4 && ppsSize > 0"));

  // High profiles are reported (the record lacks their extension) but built.
  const Bytes high = {0x67, 100, 0, 0x1E, 0xAC};
  EXPECT_TRUE(H264Utils::makeAvcC(high.data(), int(high.size()), pps.data(), 1, out));
  // 5 + 1 + 11: the record has the plain layout with nothing added for the high profile, and the
  // failed check is a report, not a refusal.
  EXPECT_EQ(out.getLength(), 5 + 1 + 11);
  EXPECT_TRUE(asserts.contains("!(profile == 100 || profile == 110 || profile == 122 || profile == 144)"));
}

// ---- emulation prevention -------------------------------------------------------------------

TEST(H264EmulationPrevention, Removal) {
  struct Case {
    Bytes in;
    Bytes out;
    int removed;
  };
  // The 03 is dropped when it follows two zeros and the next byte is 0 to 3. In the second case
  // the zeros after the first 03 start a new run, so the next 03 goes as well. In the last case 00
  // 00 03 04 stays and 00 00 03 00 loses its 03.
  const Case cases[] = {
      {{0, 0, 3, 1}, {0, 0, 1}, 1},
      {{0, 0, 3, 0, 0, 3, 1}, {0, 0, 0, 0, 1}, 2},
      {{0x67, 0, 0, 3, 2, 0x10, 0, 0, 3, 3, 0xFF}, {0x67, 0, 0, 2, 0x10, 0, 0, 3, 0xFF}, 2},
      {{0, 0, 3, 4, 0, 0, 3, 0}, {0, 0, 3, 4, 0, 0, 0}, 1},
  };
  for (const Case& c : cases) {
    aString out;
    EXPECT_EQ(H264Utils::removeEmulationPrevention(c.in.data(), int(c.in.size()), out), c.removed);
    EXPECT_EQ(bytesOf(out), c.out);
  }
  // None: 0 and the output unchanged (03 followed by a byte above 3; a
  // sequence without a following byte).
  for (const Bytes& none : {Bytes{0, 0, 3, 4, 5}, Bytes{1, 0, 0, 3}, Bytes{0, 0, 3}, Bytes{}}) {
    // A known content shows that the output is not written when nothing is removed. A caller that
    // gets 0 has to go on with its own input.
    aString out("keep");
    EXPECT_EQ(H264Utils::removeEmulationPrevention(none.data(), int(none.size()), out), 0);
    EXPECT_EQ(out, "keep");
  }
}

TEST(H264EmulationPrevention, FindAndZeroRun) {
  const Bytes d = {9, 0, 0, 3, 7, 0, 0, 3, 1, 5};
  // The run at index 1 is followed by 7 and does not count, so the search goes on to index 5. The
  // pointer returned is to the first zero, not to the 03.
  EXPECT_EQ(H264Utils::findEmulationPrevention(d.data(), int(d.size())), d.data() + 5);
  EXPECT_EQ(H264Utils::findEmulationPrevention(d.data(), 8), nullptr);  // 00 00 03 then no byte within 4
  EXPECT_EQ(H264Utils::findEmulationPrevention(nullptr, 4), nullptr);

  const Bytes z = {0, 0, 0, 0, 9, 0, 0, 2};
  // The result points just behind the first two zeros in a row, not at them.
  EXPECT_EQ(H264Utils::findZeroRun(z.data(), z.data() + z.size()), z.data() + 2);
  // From index 3 on there is a single zero and then a 9, so the run found is the one at 5 and 6.
  EXPECT_EQ(H264Utils::findZeroRun(z.data() + 3, z.data() + z.size()), z.data() + 7);
  // The two zeros are in range, but nothing follows them. The function gives null rather than a
  // pointer equal to the end, so a result can be read from directly.
  EXPECT_EQ(H264Utils::findZeroRun(z.data() + 3, z.data() + 7), nullptr);
  EXPECT_EQ(H264Utils::findZeroRun(z.data(), z.data() + 2), nullptr);
}

// ---- parameter sets -------------------------------------------------------------------------

// A baseline or high SPS with the given fields, written with the bit writer.
Bytes makeSps(int profile, int pocType, int width, int height, bool scalingList = false) {
  uint8_t buffer[64] = {};
  SAL::BitStreamWriter w(buffer, sizeof buffer);
  // Header byte of type 7, then profile, constraint flags and level, 8 bits each. The fields after
  // these four bytes are mostly Exp-Golomb codes of varying length, so one field too many or too
  // few shifts everything behind it.
  w.writeBits(0x67, 8);
  w.writeBits(uint32_t(profile), 8);
  w.writeBits(0, 8);
  w.writeBits(30, 8);
  w.writeUE(0);  // seq_parameter_set_id
  // In the syntax, a high-profile set has these additional fields between its id and the frame
  // number field: chroma format, two bit depths, a bypass flag and the scaling matrix flag.
  if (profile == 100) {
    w.writeUE(1);  // 4:2:0
    w.writeUE(0);
    w.writeUE(0);
    w.writeBits(0, 1);
    w.writeBits(scalingList ? 1 : 0, 1);
    // One flag for each of eight lists, with the second set in 0x40. No list data is written after
    // them, so such a set serves just for the case that the parser has to refuse.
    if (scalingList) w.writeBits(0x40, 8);  // the second list is present
  }
  w.writeUE(0);  // log2_max_frame_num_minus4
  w.writeUE(uint32_t(pocType));
  // Type 0 is followed by one more field and type 2 by none. The further fields of type 1 are not
  // written, as the parser is expected to stop at the type.
  if (pocType == 0) w.writeUE(2);
  w.writeUE(1);  // max_num_ref_frames
  w.writeBits(0, 1);
  // Width and height go in as coded, in macroblocks minus one: 10 and 8 stand for 11 by 9
  // macroblocks, or 176x144 pixels.
  w.writeUE(uint32_t(width));
  w.writeUE(uint32_t(height));
  w.writeBits(1, 1);  // frame_mbs_only_flag
  w.writeBits(1, 1);  // direct_8x8_inference_flag
  w.writeBits(0, 1);  // frame_cropping_flag
  w.writeBits(0, 1);  // vui_parameters_present_flag
  w.writeBits(1, 1);  // stop bit
  return Bytes(buffer, buffer + w.size());
}

TEST(H264ParseSps, HandMade) {
  struct Case {
    const char* name;
    Bytes sps;
    bool ok;
    int width;
    int height;
  };
  // The sizes are the coded values, which parseSpsSize returns without adding the one: 79 and 44
  // stand for 1280x720, 119 and 67 for 1920x1088. The last two sets are refused although their
  // size fields are written.
  const Case cases[] = {
      {"baseline poc 0", makeSps(66, 0, 10, 8), true, 10, 8},
      {"baseline poc 2", makeSps(66, 2, 79, 44), true, 79, 44},
      {"high", makeSps(100, 0, 119, 67), true, 119, 67},
      {"high without lists", makeSps(100, 2, 3, 4), true, 3, 4},
      {"poc type 1", makeSps(66, 1, 10, 8), false, 0, 0},
      {"scaling list", makeSps(100, 0, 10, 8, true), false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int w = -1, h = -1;
    EXPECT_EQ(H264Utils::parseSpsSize(c.sps.data(), int(c.sps.size()), w, h), c.ok);
    if (c.ok) {
      EXPECT_EQ(w, c.width);
      EXPECT_EQ(h, c.height);
    }
  }
}

TEST(H264ParseSps, TruncatedDataFails) {
  const Bytes sps = makeSps(66, 0, 10, 8);
  // Writing n + 1 on the left avoids a size of zero wrapping round in a subtraction. The longest
  // cut lacks two bytes less one, that is, it is still one byte short of the full set or shorter.
  for (size_t n = 0; n + 1 < sps.size(); ++n) {
    int w = -1, h = -1;
    // Cut anywhere before the size fields end, the set is refused.
    const bool ok = H264Utils::parseSpsSize(n ? sps.data() : nullptr, int(n), w, h);
    // A cut behind the size fields may still be accepted, but then the values have to be the right
    // ones.
    if (ok) {
      EXPECT_EQ(w, 10);
      EXPECT_EQ(h, 8);
    }
  }
  int w, h;
  // Four bytes end right after the level, before the first variable-length field.
  EXPECT_FALSE(H264Utils::parseSpsSize(sps.data(), 4, w, h));
}

// ---- streams encoded by ffmpeg ------------------------------------------------------------------

struct Unit {
  int type;
  Bytes bytes;  // NAL header included
};

// Gives each test its own directory and runs the helpers on a real stream: encode makes it, units
// splits it with findNal, and checkStream compares the parameter sets and both conversions with
// that list.
class H264Stream : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/h264-test-XXXXXX";
    // mkdtemp writes the final name over the X characters, which is why pattern is an array. If it
    // fails, m_dir stays empty and TearDown has nothing to remove.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_dir = pattern;
  }
  void TearDown() override {
    if (!m_dir.empty()) std::filesystem::remove_all(m_dir);
  }

  // Encodes a short test picture sequence with libx264 into an Annex B file.
  Bytes encode(const std::string& size, const std::string& profile) {
    const std::string file = m_dir + "/out-" + profile + ".264";
    std::string output;
    testsupport::Redirect redirect;
    redirect.errorToOutput = true;
    const int rc = testsupport::runProgram(
        {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
         "testsrc=size=" + size + ":rate=10", "-frames:v", "5", "-pix_fmt", "yuv420p", "-c:v", "libx264",
         "-profile:v", profile, "-bsf:v", "h264_mp4toannexb", "-f", "h264", file},
        &output, redirect);
    // An ASSERT cannot be used in a function that returns a value. When the encoder fails, the
    // test goes on and the size check at the start of checkStream stops it.
    EXPECT_EQ(rc, 0) << "ffmpeg with libx264 is needed (scripts/install-deps installs it): " << output;
    std::ifstream in(file, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  static std::vector<Unit> units(const Bytes& annexB, int* shortStartCodes = nullptr) {
    std::vector<Unit> out;
    int pos = 0;
    const int n = int(annexB.size());
    while (pos < n) {
      int size = 0, sc = 0;
      if (!H264Utils::findNal(annexB.data() + pos, n - pos, size, sc)) break;
      if (shortStartCodes && sc == 3) ++*shortStartCodes;
      const uint8_t* p = annexB.data() + pos + sc;
      // The low five bits of the header byte are the unit type.
      out.push_back({p[0] & 0x1F, Bytes(p, p + size)});
      pos += sc + size;
    }
    // When findNal fails before the end, the loop stops early and this check reports it.
    EXPECT_EQ(pos, n);
    return out;
  }

  // The stream with every 3-byte start code widened to 4 bytes.
  static Bytes widened(const std::vector<Unit>& list) {
    Bytes out;
    for (const Unit& u : list) {
      out.insert(out.end(), {0, 0, 0, 1});
      out.insert(out.end(), u.bytes.begin(), u.bytes.end());
    }
    return out;
  }

  void checkStream(const std::string& size, const std::string& profile, int profileIdc, int widthMbs, int heightMbs) {
    const Bytes annexB = encode(size, profile);
    ASSERT_GT(annexB.size(), 100u);
    int shortCodes = 0;
    const std::vector<Unit> list = units(annexB, &shortCodes);
    ASSERT_GE(list.size(), 7u);  // SPS, PPS, SEI, IDR and four more slices
    EXPECT_EQ(list[0].type, 7);
    EXPECT_EQ(list[1].type, 8);
    int idr = 0, slices = 0;
    for (const Unit& u : list) {
      idr += u.type == 5;
      slices += u.type == 1;
    }
    // Five frames with one slice each: one IDR slice (type 5) and four others (type 1).
    EXPECT_EQ(idr, 1);
    EXPECT_EQ(slices, 4);

    // The sequence parameter set: profile, and size in macroblocks.
    const Bytes& sps = list[0].bytes;
    EXPECT_EQ(sps[1], profileIdc);
    aString rbsp;
    // Starts as a copy of the raw set, because rbsp is not filled when there is nothing to remove.
    Bytes clean = sps;
    if (H264Utils::removeEmulationPrevention(sps.data(), int(sps.size()), rbsp) > 0) clean = bytesOf(rbsp);
    int w = -1, h = -1;
    ASSERT_TRUE(H264Utils::parseSpsSize(clean.data(), int(clean.size()), w, h));
    EXPECT_EQ(w, widthMbs - 1);
    EXPECT_EQ(h, heightMbs - 1);

    // The avcC record carries both parameter sets.
    const Bytes& pps = list[1].bytes;
    aString avcC;
    ASSERT_TRUE(H264Utils::makeAvcC(sps.data(), int(sps.size()), pps.data(), int(pps.size()), avcC));
    const Bytes rec = bytesOf(avcC);
    ASSERT_EQ(rec.size(), sps.size() + pps.size() + 11);
    EXPECT_EQ(rec[1], profileIdc);
    EXPECT_EQ(rec[3], sps[3]);
    EXPECT_EQ(Bytes(rec.begin() + 8, rec.begin() + 8 + long(sps.size())), sps);
    EXPECT_EQ(Bytes(rec.end() - long(pps.size()), rec.end()), pps);

    // Annex B -> length-prefixed -> Annex B.
    const Bytes mp4 = toMp4(annexB);
    // A 4-byte start code and a length take the same room, so the stream grows by one byte for
    // each short start code.
    ASSERT_EQ(mp4.size(), annexB.size() + size_t(shortCodes));
    size_t pos = 0;
    for (const Unit& u : list) {  // every unit behind its 4-byte length
      // Stops before the length and the payload are read beyond the end of mp4.
      ASSERT_LE(pos + 4 + u.bytes.size(), mp4.size());
      const uint32_t len = uint32_t(mp4[pos]) << 24 | uint32_t(mp4[pos + 1]) << 16 | uint32_t(mp4[pos + 2]) << 8 | mp4[pos + 3];
      EXPECT_EQ(len, u.bytes.size());
      EXPECT_TRUE(std::equal(u.bytes.begin(), u.bytes.end(), mp4.begin() + long(pos) + 4));
      pos += 4 + u.bytes.size();
    }
    EXPECT_EQ(pos, mp4.size());
    const Bytes back = toAnnexB(mp4);
    // The bytes come back, with the 3-byte start codes written as 4-byte ones;
    // a stream of 4-byte start codes comes back unchanged.
    const Bytes expected = widened(list);
    EXPECT_EQ(back, expected);
    if (shortCodes == 0) {
      EXPECT_EQ(back, annexB);
    }
    // Once the start codes all have 4 bytes, a further trip there and back changes nothing.
    EXPECT_EQ(toAnnexB(toMp4(back)), back);
  }

  std::string m_dir;
};

// 176 / 16 = 11 and 144 / 16 = 9 macroblocks; 66 is the baseline profile number.
TEST_F(H264Stream, BaselineQcif) { checkStream("176x144", "baseline", 66, 11, 9); }

TEST_F(H264Stream, HighQvga) {
  LogCapture asserts("sal.assert");  // the avcC of a high-profile set is reported
  checkStream("320x240", "high", 100, 20, 15);
}

}  // namespace
