// The file version of a library from its ELF note, read without loading it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Skellan/FileVersion.h"
#include "Skellan/UpdateSelection.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

namespace {

// Checks that a version can be read from a library's ELF note as two 32-bit words, MS and LS.
// Prebuilt stub libraries and the middleware go through the path-based reader, and readelf gives a
// second view of the middleware's note. The memory-based reader then gets shortened and altered
// copies of one stub, and comparison is tested on plain numbers.
std::string stub(const std::string& name) { return std::string(SKELLAN_STUB_DIR) + "/" + name + ".so"; }

TEST(SkellanFileVersionTest, NoteOfTheStubsAndOfTheMiddleware) {
  struct Case {
    std::string path;
    const char* version;
  };
  const Case cases[] = {
      {stub("stub_v1000"), "1.0.0.0"},
      {stub("stub_v1999"), "1.9.9.9"},
      {stub("stub_v2000"), "2.0.0.0"},
      {DORVEL_LIBRARY, nullptr},
  };
  for (const Case& c : cases) {
    uint32_t ms = 0, ls = 0;
    ASSERT_TRUE(Skellan::RcseGetFileVersion(c.path.c_str(), ms, ls)) << c.path;
    if (c.version) {
      EXPECT_EQ(Skellan::VersionText(ms, ls), c.version) << c.path;
    } else {
      // The middleware's row carries no text because its expected words come from the build's own
      // macros, so a version change there needs no edit here.
      EXPECT_EQ(ms, uint32_t(DORVEL_VERSION_MS));
      EXPECT_EQ(ls, uint32_t(DORVEL_VERSION_LS));
    }
  }
}

TEST(SkellanFileVersionTest, ReadelfShowsTheMiddlewaresNote) {
  std::string out;
  ASSERT_EQ(testsupport::runProgram({"readelf", "-n", DORVEL_LIBRARY}, &out), 0);
  EXPECT_NE(out.find(".note.rcse.version"), std::string::npos) << out;
  EXPECT_NE(out.find("RCSE"), std::string::npos) << out;
  // The descriptor: MS then LS, little-endian words.
  char desc[64];
  const uint32_t ms = DORVEL_VERSION_MS, ls = DORVEL_VERSION_LS;
  // Low byte first, as readelf dumps the descriptor: a word of 65545 (0x00010009) becomes "09 00
  // 01 00".
  snprintf(desc, sizeof desc, "%02x %02x %02x %02x %02x %02x %02x %02x", ms & 0xff, (ms >> 8) & 0xff, (ms >> 16) & 0xff,
           ms >> 24, ls & 0xff, (ls >> 8) & 0xff, (ls >> 16) & 0xff, ls >> 24);
  EXPECT_NE(out.find(desc), std::string::npos) << out << "\nwanted " << desc;
}

TEST(SkellanFileVersionTest, UnreadableFilesHaveNoVersion) {
  testsupport::TempDir dir("skellan-version");
  const std::string text = dir.write("text.so", "not an ELF file");
  const std::string real = testsupport::readFile(stub("stub_v1999"));
  // Keeps the cuts (up to 1000) and the patched header offsets below inside the file.
  ASSERT_GT(real.size(), 4096u);
  // Starting from 7 rather than 0 shows that a failed read leaves both outputs untouched.
  uint32_t ms = 7, ls = 7;
  EXPECT_FALSE(Skellan::RcseGetFileVersion(text.c_str(), ms, ls));
  EXPECT_FALSE(Skellan::RcseGetFileVersion(dir.file("missing.so").c_str(), ms, ls));
  EXPECT_FALSE(Skellan::RcseGetFileVersion(dir.path().c_str(), ms, ls));
  EXPECT_EQ(ms, 7u);
  EXPECT_EQ(ls, 7u);

  const auto* bytes = reinterpret_cast<const uint8_t*>(real.data());
  // From here ms and ls hold the whole file's version, which the cut copies are compared with.
  ASSERT_TRUE(Skellan::ReadVersionNoteFromMemory(bytes, real.size(), ms, ls));
  // Cut short anywhere: either the note lies before the cut or nothing is read.
  for (size_t cut : {size_t(0), size_t(16), size_t(63), size_t(64), size_t(200), size_t(700), size_t(1000)}) {
    uint32_t m = 0, l = 0;
    if (Skellan::ReadVersionNoteFromMemory(bytes, cut, m, l)) {
      EXPECT_EQ(m, ms);
      EXPECT_EQ(l, ls);
    }
  }
  // Headers that point outside the file.
  struct Mutation {
    size_t offset;
    std::vector<uint8_t> value;
  };
  const Mutation mutations[] = {
      {32, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}},  // e_phoff
      {54, {0x00, 0x01}},                                      // e_phentsize
      {56, {0xff, 0xff}},                                      // e_phnum
      {4, {1}},                                                // 32-bit class
  };
  for (const Mutation& m : mutations) {
    // A fresh copy for each mutation, so that a refusal comes from that one altered field.
    std::string copy = real;
    for (size_t i = 0; i < m.value.size(); ++i) copy[m.offset + i] = char(m.value[i]);
    uint32_t a = 0, b = 0;
    EXPECT_FALSE(Skellan::ReadVersionNoteFromMemory(reinterpret_cast<const uint8_t*>(copy.data()), copy.size(), a, b))
        << m.offset;
  }
}

TEST(SkellanFileVersionTest, WordsCompareInOrder) {
  const uint32_t v1999[] = {65545, 589833}, v2000[] = {131072, 0}, v1000[] = {65536, 0}, v1001[] = {65536, 1};
  EXPECT_GT(Skellan::CompareFileVersions(v2000[0], v2000[1], v1999[0], v1999[1]), 0);
  EXPECT_LT(Skellan::CompareFileVersions(v1999[0], v1999[1], v2000[0], v2000[1]), 0);
  EXPECT_EQ(Skellan::CompareFileVersions(v1000[0], v1000[1], v1000[0], v1000[1]), 0);
  EXPECT_GT(Skellan::CompareFileVersions(v1001[0], v1001[1], v1000[0], v1000[1]), 0);
}

}  // namespace
