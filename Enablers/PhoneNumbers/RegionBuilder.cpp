/*
 * Turns one entry's constant data into a live record. Texts become pointers into the part's text
 * pool, so the pool must outlive the record, while pattern texts are compiled into objects the
 * record deletes. Descriptions, prefixes and flags are set directly, then both format arrays are
 * filled from ranges of the same rule table.
 */
#include "Enablers/PhoneNumbers/RegionBuilder.h"

namespace {

// Appends the rules by value; the array takes over their compiled patterns.
// A rule the array cannot take is dropped (its patterns freed) and the
// others still go in.
void addRules(SAL::Array<FormatRule>& rules, const RegionPart& part, int first, int count) {
  // With first 4 and count 3 this takes rules 4, 5 and 6 in data order; a count of 0 adds nothing.
  for (int i = first; i < first + count; ++i) {
    const FormatRuleData& data = part.rules[i];
    FormatRule rule;
    rule.m_pattern = PhoneRegex::compile(part.text(data.pattern));
    rule.m_leadingDigits = PhoneRegex::compile(part.text(data.leadingDigits));
    rule.m_format = part.text(data.format);
    rule.m_nationalPrefixRule = part.text(data.nationalPrefixRule);
    rule.m_carrierCodeRule = part.text(data.carrierCodeRule);
    rule.m_nationalPrefixOptional = data.nationalPrefixOptional;
    // FormatRule has no destructor, so a refused rule would leak its two patterns without these
    // deletes.
    if (rules.add(rule) < 0) {
      delete rule.m_pattern;
      delete rule.m_leadingDigits;
    }
  }
}

}  // namespace

// Expects a new record: pattern fields are overwritten without deleting what they held.
void fillRegion(RegionMetadata& record, const RegionData& data, const RegionPart& part) {
  for (int i = 0; i < RegionMetadata::kTypeCount; ++i) {
    const NumberTypeData& t = data.types[i];
    // A skipped type keeps its null patterns, so its matches() answers false.
    if (t.national == kNoText) continue;
    NumberTypeDesc& desc = record.desc(i);
    desc.m_nationalPattern = PhoneRegex::compile(part.text(t.national));
    desc.m_possiblePattern = PhoneRegex::compile(part.text(t.possible));
    desc.m_exampleNumber = part.text(t.example);
  }
  record.m_nationalPrefix = part.text(data.nationalPrefix);
  record.m_intlPrefixPattern = part.text(data.intlPrefixPattern);
  record.m_preferredIntlPrefix = part.text(data.preferredIntlPrefix);
  record.m_preferredExtPrefix = part.text(data.preferredExtPrefix);
  record.m_nationalPrefixRewrite = part.text(data.nationalPrefixRewrite);
  record.m_nationalPrefixParsing = PhoneRegex::compile(part.text(data.nationalPrefixParsing));
  record.m_leadingDigits = PhoneRegex::compile(part.text(data.leadingDigits));
  if (data.isMainRegion) record.m_isMainRegion = true;
  if (data.leadingZeroPossible) record.m_leadingZeroPossible = true;
  addRules(record.m_formats, part, data.firstFormat, data.formatCount);
  addRules(record.m_intlFormats, part, data.firstIntlFormat, data.intlFormatCount);
}
