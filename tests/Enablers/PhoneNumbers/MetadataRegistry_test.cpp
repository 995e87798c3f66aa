/*
 * Checks the registry that turns region codes and calling codes into RegionMetadata records, using
 * fixed expectations and the generated table kRegionEntries. Lookups are often compared by
 * pointer, because different spellings or lookup paths must reach the same object. Two of the
 * tests walk the whole table, one compiling its raw pattern texts and one building the records
 * from it. Records and the build counter outlive a single test, so no test may assume that a
 * record is still unbuilt.
 */
#include "Enablers/PhoneNumbers/MetadataRegistry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "Enablers/PhoneNumbers/Generated/RegionBuilders.h"

namespace {

// Copies the registry's list into strings so that a test can compare whole vectors, order
// included. An unknown code gives an empty vector.
std::vector<std::string> regionsOf(const char* code) {
  SAL::List<aString> list;
  std::vector<std::string> out;
  if (!MetadataRegistry::regionsForCallingCode(code, list)) return out;
  // getNext returns the current element and moves pos on, which is why the loop has no step of its
  // own.
  for (auto pos = list.getHeadPosition(); pos;) out.emplace_back(list.getNext(pos).c_str());
  list.removeAll();
  return out;
}

TEST(MetadataRegistry, FindsRegionsIgnoringCase) {
  RegionMetadata* us = MetadataRegistry::metadataForRegion("US");
  ASSERT_NE(us, nullptr);
  EXPECT_EQ(MetadataRegistry::metadataForRegion("us"), us);
  EXPECT_EQ(MetadataRegistry::metadataForRegion("uS"), us);
  EXPECT_STREQ(us->m_regionCode, "US");
  EXPECT_STREQ(us->m_countryCode, "1");
  EXPECT_EQ(MetadataRegistry::metadataForRegion("XX"), nullptr);
  EXPECT_EQ(MetadataRegistry::metadataForRegion(nullptr), nullptr);
  EXPECT_EQ(MetadataRegistry::metadataForRegion(""), nullptr);
  // Namibia's code is the same text as the placeholder of missing patterns.
  RegionMetadata* na = MetadataRegistry::metadataForRegion("NA");
  // A lookup that took "NA" for a missing value would give null here.
  ASSERT_NE(na, nullptr);
  EXPECT_STREQ(na->m_countryCode, "264");
}

TEST(MetadataRegistry, NonGeographicEntitiesByCallingCode) {
  // All non-geographic records carry the region code "001", so it cannot pick one of them; the
  // calling code has to.
  EXPECT_EQ(MetadataRegistry::metadataForRegion("001"), nullptr);
  RegionMetadata* e800 = MetadataRegistry::metadataFor("800", "001");
  ASSERT_NE(e800, nullptr);
  EXPECT_EQ(MetadataRegistry::metadataForCallingCode("800"), e800);
  EXPECT_STREQ(e800->m_regionCode, "001");
  EXPECT_STREQ(e800->m_countryCode, "800");
  EXPECT_TRUE(e800->m_leadingZeroPossible);
  EXPECT_STREQ(e800->m_generalDesc.m_exampleNumber, "12345678");
  // metadataFor takes the region unless it is exactly "001".
  EXPECT_EQ(MetadataRegistry::metadataFor("1", "US"), MetadataRegistry::metadataForRegion("US"));
  for (const char* code : {"800", "808", "870", "878", "881", "882", "883", "888", "979"}) {
    RegionMetadata* r = MetadataRegistry::metadataForCallingCode(code);
    ASSERT_NE(r, nullptr) << code;
    EXPECT_STREQ(r->m_regionCode, "001");
    EXPECT_STREQ(r->m_countryCode, code);
    EXPECT_NE(r->m_generalDesc.m_exampleNumber, nullptr) << code;
    EXPECT_EQ(r->m_intlPrefixPattern, nullptr);
    EXPECT_EQ(regionsOf(code), std::vector<std::string>{"001"});
  }
}

TEST(MetadataRegistry, RegionsOfSharedCallingCodes) {
  EXPECT_STREQ(MetadataRegistry::firstRegionForCallingCode("1"), "AG");
  // The first region need not be the main one: 7 gives KZ, not RU. The formatting tests depend on
  // this order, since numbers of code 1 are written with AG's record, which has no rules, and so
  // stay ungrouped.
  const std::pair<const char*, const char*> firsts[] = {{"7", "KZ"},   {"44", "GB"},  {"47", "NO"},  {"61", "AU"},
                                                        {"212", "EH"}, {"262", "RE"}, {"290", "SH"}, {"358", "AX"},
                                                        {"590", "BL"}, {"599", "BQ"}, {"800", "001"}, {"49", "DE"}};
  for (const auto& [code, region] : firsts) EXPECT_STREQ(MetadataRegistry::firstRegionForCallingCode(code), region);
  EXPECT_EQ(regionsOf("1"), (std::vector<std::string>{"AG", "AI", "AS", "BB", "BM", "BS", "CA", "DM", "DO",
                                                      "GD", "GU", "JM", "KN", "KY", "LC", "MP", "MS", "PR",
                                                      "SX", "TC", "TT", "US", "VC", "VG", "VI"}));
  EXPECT_EQ(regionsOf("44"), (std::vector<std::string>{"GB", "GG", "IM", "JE"}));
  EXPECT_EQ(regionsOf("290"), (std::vector<std::string>{"SH", "TA"}));
  EXPECT_EQ(MetadataRegistry::firstRegionForCallingCode("999"), nullptr);
  EXPECT_EQ(MetadataRegistry::firstRegionForCallingCode(nullptr), nullptr);

  // An unknown code leaves the caller's list as it was.
  SAL::List<aString> list;
  list.addTail(aString("kept"));
  EXPECT_FALSE(MetadataRegistry::regionsForCallingCode("999", list));
  ASSERT_EQ(list.size(), 1);
  EXPECT_EQ(list.getHead(), "kept");
  // Calling-code keys compare exactly: no padding, no sign.
  EXPECT_FALSE(MetadataRegistry::regionsForCallingCode("+44", list));
  list.removeAll();
}

TEST(MetadataRegistry, DiallingCodes) {
  EXPECT_STREQ(MetadataRegistry::diallingCodeForRegion("GB"), "+44");
  EXPECT_STREQ(MetadataRegistry::diallingCodeForRegion("gb"), "+44");
  // metadataForRegion finds nothing for "001", but a dialling code is still given: that of 979,
  // the highest of the nine non-geographic codes.
  EXPECT_STREQ(MetadataRegistry::diallingCodeForRegion("001"), "+979");
  EXPECT_EQ(MetadataRegistry::diallingCodeForRegion("XX"), nullptr);
}

TEST(MetadataRegistry, RecordsAreBuiltOnce) {
  // The counter covers the whole process, so only differences mean something here. The first
  // lookup may add one, and the lower-case one must add nothing.
  const int before = MetadataRegistry::buildCount();
  RegionMetadata* first = MetadataRegistry::metadataForRegion("FR");
  const int afterFirst = MetadataRegistry::buildCount();
  RegionMetadata* second = MetadataRegistry::metadataForRegion("fr");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_LE(afterFirst - before, 1);  // 0 when another test built it already
  EXPECT_EQ(MetadataRegistry::buildCount(), afterFirst);
}

TEST(MetadataRegistry, EntryKeys) {
  std::set<std::string> keys;
  // The lambda captures nothing, so the set reaches it through the void* argument.
  MetadataRegistry::forEachRegionKey(
      [](const char* key, void* arg) -> void* {
        static_cast<std::set<std::string>*>(arg)->insert(key);
        return arg;
      },
      &keys);
  // The set drops repeats, so this counts distinct keys, with calling codes and region codes
  // together.
  EXPECT_EQ(keys.size(), 253u);
  EXPECT_TRUE(keys.count("800") && keys.count("US") && keys.count("ZW"));
}

// Every pattern text of the data compiles with our engine; only the
// placeholders for "no numbers of this kind" give no pattern.
TEST(MetadataRegistry, EveryGeneratedPatternCompiles) {
  int compiled = 0;
  // A null text means that the entry lacks the field, and it is not counted. A placeholder must
  // compile to null and any other text to a pattern.
  auto check = [&](const char* text, const char* where) {
    if (!text) return;
    PhoneRegex* re = PhoneRegex::compile(text);
    const bool placeholder = std::strcmp(text, "NA") == 0 || std::strcmp(text, "N/A") == 0;
    if (placeholder) {
      EXPECT_EQ(re, nullptr) << where;
    } else {
      EXPECT_NE(re, nullptr) << where << ": " << text;
      ++compiled;
    }
    // The caller owns what compile returns; deleting the null of a placeholder does nothing.
    delete re;
  };
  for (int i = 0; i < kRegionEntryCount; ++i) {
    const RegionEntry& e = kRegionEntries[i];
    const RegionData& d = *e.data;
    for (const NumberTypeData& t : d.types) {
      check(e.text(t.national), e.key);
      check(e.text(t.possible), e.key);
    }
    check(e.text(d.intlPrefixPattern), e.key);
    check(e.text(d.nationalPrefixParsing), e.key);
    check(e.text(d.leadingDigits), e.key);
    // An entry's rules are a run in the array of its part: firstFormat 10 with formatCount 3 would
    // cover rules 10, 11 and 12. The international rules are a second run with its own start and
    // count.
    for (int r = d.firstFormat; r < d.firstFormat + d.formatCount; ++r) {
      check(e.text(e.part->rules[r].pattern), e.key);
      check(e.text(e.part->rules[r].leadingDigits), e.key);
    }
    for (int r = d.firstIntlFormat; r < d.firstIntlFormat + d.intlFormatCount; ++r) {
      check(e.text(e.part->rules[r].pattern), e.key);
      check(e.text(e.part->rules[r].leadingDigits), e.key);
    }
  }
  // Null texts pass unseen, so without this floor the test would succeed even if every text came
  // back null.
  EXPECT_GT(compiled, 4000);
}

// Every entry builds, and its example numbers fit its own descriptions.
TEST(MetadataRegistry, EveryEntryBuildsAndItsExamplesFit) {
  ASSERT_EQ(kRegionEntryCount, 253);
  for (int i = 0; i < kRegionEntryCount; ++i) {
    const RegionEntry& e = kRegionEntries[i];
    // The key of a non-geographic entry is its calling code, so the entry's flag decides which
    // lookup can find it.
    RegionMetadata* r = e.nonGeographic ? MetadataRegistry::metadataForCallingCode(e.key)
                                        : MetadataRegistry::metadataForRegion(e.key);
    ASSERT_NE(r, nullptr) << e.key;
    EXPECT_STREQ(r->m_regionCode, e.nonGeographic ? "001" : e.key);
    EXPECT_STREQ(r->m_countryCode, e.countryCode);
    EXPECT_EQ(r->m_formats.size(), e.data->formatCount) << e.key;
    EXPECT_EQ(r->m_intlFormats.size(), e.data->intlFormatCount) << e.key;
    EXPECT_FALSE(r->m_fixedMobileShared);
    // Geographic entries keep their examples in the number types, not in the general description.
    if (!e.nonGeographic) {
      EXPECT_EQ(r->m_generalDesc.m_exampleNumber, nullptr) << e.key;
    }
    EXPECT_TRUE(r->checkExamples()) << e.key;
  }
}

TEST(MetadataRegistry, ShapeOfSomeEntries) {
  // Shared calling codes without rules of their own.
  for (const char* region : {"AG", "GG", "KZ", "CC", "SJ"}) {
    RegionMetadata* r = MetadataRegistry::metadataForRegion(region);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->m_formats.size(), 0) << region;
    EXPECT_EQ(r->m_intlFormats.size(), 0) << region;
  }
  RegionMetadata* ag = MetadataRegistry::metadataForRegion("AG");
  ASSERT_NE(ag->m_leadingDigits, nullptr);
  // AG shares code 1 with other regions and claims its numbers by these leading digits. US has
  // none, so it cannot claim a number this way.
  EXPECT_GT(ag->m_leadingDigits->prefixMatch("2684641234"), 0);
  EXPECT_TRUE(ag->m_mobileDesc.matches("2684641234"));
  EXPECT_EQ(MetadataRegistry::metadataForRegion("US")->m_leadingDigits, nullptr);

  EXPECT_FALSE(MetadataRegistry::metadataForRegion("TA")->m_isMainRegion);
  RegionMetadata* va = MetadataRegistry::metadataForRegion("VA");
  // A type without numbers has null patterns, not patterns that match nothing, so code that reads
  // them directly must allow for null.
  EXPECT_EQ(va->m_mobileDesc.m_nationalPattern, nullptr);
  EXPECT_EQ(va->m_mobileDesc.m_possiblePattern, nullptr);
  EXPECT_EQ(MetadataRegistry::metadataForRegion("AC")->m_mobileDesc.m_nationalPattern, nullptr);

  EXPECT_EQ(MetadataRegistry::metadataForRegion("JP")->m_formats.size(), 16);

  RegionMetadata* gb = MetadataRegistry::metadataForRegion("GB");
  ASSERT_GE(gb->m_formats.size(), 1);
  const FormatRule& first = gb->m_formats[0];
  EXPECT_STREQ(first.m_format, "$1 $2 $3");
  // $1 stands for the first group, so a group 20 would be written 020.
  EXPECT_STREQ(first.m_nationalPrefixRule, "0$1");
  // prefixMatch returns how many characters matched from the start, and 0 for no match. "7640"
  // gives 3 because 764 already satisfies the pattern.
  EXPECT_EQ(first.m_leadingDigits->prefixMatch("7625"), 4);  // 76 then 2[0-35-9]
  EXPECT_EQ(first.m_leadingDigits->prefixMatch("7624"), 0);  // 7624 is not a pager range
  EXPECT_EQ(first.m_leadingDigits->prefixMatch("7640"), 3);
  EXPECT_EQ(first.m_leadingDigits->prefixMatch("1624"), 0);
  EXPECT_STREQ(gb->m_preferredExtPrefix, " x");

  RegionMetadata* sm = MetadataRegistry::metadataForRegion("SM");
  EXPECT_EQ(sm->m_nationalPrefix, nullptr);
  // San Marino has no national prefix, yet parsing can still add digits: 886377 becomes
  // 0549886377.
  EXPECT_STREQ(sm->m_nationalPrefixRewrite, "0549$1");
  ASSERT_NE(sm->m_nationalPrefixParsing, nullptr);
  EXPECT_EQ(sm->m_intlFormats.size(), 3);
  // Groups 0549 and 886377 come out as "(0549) 886377".
  EXPECT_STREQ(sm->m_intlFormats[1].m_format, "($1) $2");

  // The record keeps the tilde; the formatting tests expect it to be gone from the written prefix,
  // 810 for RU.
  EXPECT_STREQ(MetadataRegistry::metadataForRegion("RU")->m_preferredIntlPrefix, "8~10");
  EXPECT_STREQ(MetadataRegistry::metadataForRegion("UA")->m_preferredIntlPrefix, "0~0");
  // This is a pattern, not a prefix that can be dialled as it stands. It matches 005 or 00444, for
  // example.
  EXPECT_STREQ(MetadataRegistry::metadataForRegion("CO")->m_intlPrefixPattern, "00(?:[579]|4\\d{2})");
  EXPECT_STREQ(MetadataRegistry::metadataForRegion("US")->m_fixedLineDesc.m_exampleNumber, "2015550123");
  // A format text "NA" is stored as it is, unlike a pattern "NA", which becomes null.
  EXPECT_STREQ(MetadataRegistry::metadataForRegion("US")->m_intlFormats[0].m_format, "NA");

  // A national prefix without a parsing pattern of its own is its own pattern.
  RegionMetadata* ru = MetadataRegistry::metadataForRegion("RU");
  SAL::Array<RegexCapture> caps;
  // The result is the matched length: only the leading 8 is the prefix, which leaves 4951234567.
  EXPECT_EQ(ru->m_nationalPrefixParsing->matchCaptures("84951234567", caps), 1);
}

}  // namespace
