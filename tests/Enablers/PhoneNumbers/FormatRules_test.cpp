// The format rules of the data group the numbers they are chosen for: the
// groups cover the whole number.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Enablers/PhoneNumbers/Generated/RegionBuilders.h"
#include "Enablers/PhoneNumbers/PhoneNumberUtil.h"

namespace {

// Walks the generated entry table, fetches each entry's record from the registry and, for each
// number type with an example, asks PhoneNumberUtil to choose a rule from the national and then
// the international list. A chosen rule's pattern must match as many characters as the example
// has.
TEST(FormatRules, ChosenRulesCaptureWholeExampleNumbers) {
  int checked = 0;
  for (int i = 0; i < kRegionEntryCount; ++i) {
    const RegionEntry& e = kRegionEntries[i];
    RegionMetadata* r = e.nonGeographic ? MetadataRegistry::metadataForCallingCode(e.key)
                                        : MetadataRegistry::metadataForRegion(e.key);
    ASSERT_NE(r, nullptr);
    for (int t = 0; t < RegionMetadata::kTypeCount; ++t) {
      const char* example = r->desc(t).m_exampleNumber;
      if (!example) continue;
      for (const SAL::Array<FormatRule>* rules : {&r->m_formats, &r->m_intlFormats}) {
        const FormatRule* rule = PhoneNumberUtil::chooseFormatRule(*rules, example);
        if (!rule) continue;
        ++checked;
        SAL::Array<RegexCapture> caps;
        EXPECT_EQ(rule->m_pattern->matchCaptures(example, caps), int(std::strlen(example)))
            << e.key << " " << example;
      }
    }
  }
  // Missing examples and lists without a fitting rule are skipped silently, so this floor fails a
  // run that compared almost nothing.
  EXPECT_GT(checked, 500);
}

}  // namespace
