/*
 * Checks the record that holds one region's number patterns, from its empty state to its
 * destruction. A new record has null patterns, and each test assigns compiled ones to the
 * descriptions it needs. Matching a description requires both of its patterns, and checkExamples()
 * tests the stored examples against them. The record owns the patterns, so each pointer may be
 * stored only once.
 */
#include "Enablers/PhoneNumbers/RegionMetadata.h"

#include <gtest/gtest.h>

namespace {

TEST(RegionMetadata, BaseRecordMatchesNothing) {
  RegionMetadata record("ZZ", "999");
  EXPECT_STREQ(record.m_regionCode, "ZZ");
  EXPECT_STREQ(record.m_countryCode, "999");
  for (int i = 0; i < RegionMetadata::kTypeCount; ++i) {
    EXPECT_EQ(record.desc(i).m_nationalPattern, nullptr);
    EXPECT_FALSE(record.desc(i).matches("12345"));
  }
  EXPECT_EQ(record.m_nationalPrefixParsing, nullptr);
  EXPECT_EQ(record.m_formats.size(), 0);
  EXPECT_EQ(record.m_intlFormats.size(), 0);
  EXPECT_FALSE(record.m_isMainRegion || record.m_leadingZeroPossible || record.m_fixedMobileShared);
  EXPECT_TRUE(record.checkExamples());
}

TEST(RegionMetadata, PlaceholderDescriptionMatchesNothing) {
  RegionMetadata record("ZZ", "999");
  // "NA" doesn't compile, so both patterns are null while the example stays set. checkExamples()
  // must pass over such a description instead of failing it.
  record.m_mobileDesc = {PhoneRegex::compile("NA"), PhoneRegex::compile("NA"), "6889"};
  EXPECT_FALSE(record.m_mobileDesc.matches("6889"));
  EXPECT_TRUE(record.checkExamples());
}

TEST(RegionMetadata, DescriptionNeedsBothPatterns) {
  RegionMetadata record("ZZ", "999");
  record.m_fixedLineDesc = {PhoneRegex::compile("[267]\\d{3}"), PhoneRegex::compile("\\d{4}"), "6889"};
  record.m_mobileDesc = {PhoneRegex::compile("6\\d{3}"), nullptr, "6889"};
  EXPECT_TRUE(record.m_fixedLineDesc.matches("6889"));
  EXPECT_FALSE(record.m_fixedLineDesc.matches("68890"));
  // The first pattern alone would accept "6889"; the null second one is what refuses it.
  EXPECT_FALSE(record.m_mobileDesc.matches("6889"));
  EXPECT_TRUE(record.checkExamples());
  // "6889" has the right length but doesn't begin with 8, so this one description turns the result
  // for the whole record.
  record.m_tollFreeDesc = {PhoneRegex::compile("8\\d{3}"), PhoneRegex::compile("\\d{4}"), "6889"};
  EXPECT_FALSE(record.checkExamples());
}

// The record deletes every pattern it holds, those of its rules included
// (the leak checker proves it).
TEST(RegionMetadata, OwnsItsPatterns) {
  auto* record = new RegionMetadata("ZZ", "999");
  record->m_nationalPrefixParsing = PhoneRegex::compile("0");
  record->m_leadingDigits = PhoneRegex::compile("262|6[49]|8");
  FormatRule rule;
  rule.m_pattern = PhoneRegex::compile("(\\d{3})(\\d{4})");
  rule.m_leadingDigits = PhoneRegex::compile("[2-9]");
  rule.m_format = "$1 $2";
  record->m_formats.add(rule);
  // Compiled again rather than reused: the same pointer in both lists would be deleted twice.
  rule.m_pattern = PhoneRegex::compile("(\\d{3})(\\d{4})");
  rule.m_leadingDigits = nullptr;
  record->m_intlFormats.add(rule);
  record->m_generalDesc = {PhoneRegex::compile("\\d{7}"), PhoneRegex::compile("\\d{7}"), nullptr};
  delete record;
}

}  // namespace
