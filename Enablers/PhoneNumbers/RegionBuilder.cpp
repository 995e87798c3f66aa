#include "Enablers/PhoneNumbers/RegionBuilder.h"

namespace {

// Appends the rules by value; the array takes over their compiled patterns.
// A rule the array cannot take is dropped (its patterns freed) and the
// others still go in.
void addRules(SAL::Array<FormatRule>& rules, const FormatRuleData* data, int count) {
  for (int i = 0; i < count; ++i) {
    FormatRule rule;
    rule.m_pattern = PhoneRegex::compile(data[i].pattern);
    rule.m_leadingDigits = PhoneRegex::compile(data[i].leadingDigits);
    rule.m_format = data[i].format;
    rule.m_nationalPrefixRule = data[i].nationalPrefixRule;
    rule.m_carrierCodeRule = data[i].carrierCodeRule;
    rule.m_nationalPrefixOptional = data[i].nationalPrefixOptional;
    if (rules.add(rule) < 0) {
      delete rule.m_pattern;
      delete rule.m_leadingDigits;
    }
  }
}

}  // namespace

void fillRegion(RegionMetadata& record, const RegionData& data) {
  for (int i = 0; i < RegionMetadata::kTypeCount; ++i) {
    const NumberTypeData& t = data.types[i];
    if (!t.national) continue;
    NumberTypeDesc& desc = record.desc(i);
    desc.m_nationalPattern = PhoneRegex::compile(t.national);
    desc.m_possiblePattern = PhoneRegex::compile(t.possible);
    desc.m_exampleNumber = t.example;
  }
  record.m_nationalPrefix = data.nationalPrefix;
  record.m_intlPrefixPattern = data.intlPrefixPattern;
  record.m_preferredIntlPrefix = data.preferredIntlPrefix;
  record.m_preferredExtPrefix = data.preferredExtPrefix;
  record.m_nationalPrefixRewrite = data.nationalPrefixRewrite;
  record.m_nationalPrefixParsing = PhoneRegex::compile(data.nationalPrefixParsing);
  record.m_leadingDigits = PhoneRegex::compile(data.leadingDigits);
  if (data.isMainRegion) record.m_isMainRegion = true;
  if (data.leadingZeroPossible) record.m_leadingZeroPossible = true;
  addRules(record.m_formats, data.formats, data.formatCount);
  addRules(record.m_intlFormats, data.intlFormats, data.intlFormatCount);
}
