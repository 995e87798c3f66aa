// Texts enciphered at rest under a key file: round trip, fresh IV per text,
// one key file per store, tampering and unusable key files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "SAL/OS/SealedText.h"
#include "support/TempDir.h"

namespace {

using SAL::aString;

TEST(SealedTextTest, RoundTripsUnderItsOwnKeyFileOnly) {
  testsupport::TempDir dir("sealed-text");
  const aString first(dir.file("first.key").c_str());
  const aString second(dir.file("second.key").c_str());
  for (const std::string& plain : {std::string(), std::string("1234"), std::string(5000, 'p')}) {
    SCOPED_TRACE(plain.size());
    std::string a, b, back;
    ASSERT_TRUE(SAL::sealText(first, plain, a, nullptr));
    ASSERT_TRUE(SAL::sealText(first, plain, b, nullptr));
    EXPECT_NE(a, b);  // a fresh IV each time
    EXPECT_EQ(a.size(), SAL::sealedTextLength(plain.size()));
    if (!plain.empty()) EXPECT_EQ(a.find(plain), std::string::npos);
    ASSERT_TRUE(SAL::openSealedText(first, a, back, nullptr));
    EXPECT_EQ(back, plain);
    // Another store's key does not open it.
    std::string other;
    ASSERT_TRUE(SAL::sealText(second, "x", other, nullptr));
    EXPECT_FALSE(SAL::openSealedText(second, a, back, nullptr));
    EXPECT_TRUE(back.empty());
  }
  struct stat st;
  ASSERT_EQ(::stat(first.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
}

TEST(SealedTextTest, TamperedShortOrKeylessTextsDoNotOpen) {
  testsupport::TempDir dir("sealed-text");
  const aString key(dir.file("k.key").c_str());
  std::string sealed, plain;
  ASSERT_TRUE(SAL::sealText(key, "secret", sealed, nullptr));
  std::string tampered = sealed;
  tampered[20] = tampered[20] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(SAL::openSealedText(key, tampered, plain, nullptr));
  EXPECT_FALSE(SAL::openSealedText(key, "QUJD", plain, nullptr));
  EXPECT_FALSE(SAL::openSealedText(key, "", plain, nullptr));
  // A missing key file is not made when opening; a key file of another size
  // is never replaced, so nothing is sealed under it.
  EXPECT_FALSE(SAL::openSealedText(aString(dir.file("missing.key").c_str()), sealed, plain, nullptr));
  struct stat st;
  EXPECT_NE(::stat(dir.file("missing.key").c_str(), &st), 0);
  testsupport::writeFile(dir.file("short.key"), "short");
  EXPECT_FALSE(SAL::sealText(aString(dir.file("short.key").c_str()), "secret", sealed, nullptr));
  EXPECT_TRUE(sealed.empty());
  EXPECT_EQ(testsupport::readFile(dir.file("short.key")), "short");
}

}  // namespace
