/*
 * Answers whether a number fits a description, tests a record's own example numbers and frees the
 * patterns the record owns. The descriptions are separate fields, and a table of member pointers
 * lets the loops here and fillRegion reach them by index.
 */
#include "Enablers/PhoneNumbers/RegionMetadata.h"

// If either pattern is null the answer is false, so a type that was never filled matches no
// number.
bool NumberTypeDesc::matches(const char* nationalNumber) const {
  return m_nationalPattern && m_possiblePattern && m_possiblePattern->fullMatch(nationalNumber) &&
         m_nationalPattern->fullMatch(nationalNumber);
}

// The order must stay that of the types array in RegionData, because fillRegion writes types[i]
// into desc(i).
NumberTypeDesc RegionMetadata::*const RegionMetadata::kDescs[kTypeCount] = {
    &RegionMetadata::m_generalDesc,        &RegionMetadata::m_fixedLineDesc,  &RegionMetadata::m_mobileDesc,
    &RegionMetadata::m_tollFreeDesc,       &RegionMetadata::m_premiumRateDesc, &RegionMetadata::m_sharedCostDesc,
    &RegionMetadata::m_personalNumberDesc, &RegionMetadata::m_voipDesc,       &RegionMetadata::m_pagerDesc,
    &RegionMetadata::m_uanDesc,            &RegionMetadata::m_emergencyDesc,  &RegionMetadata::m_voicemailDesc,
    &RegionMetadata::m_noIntlDiallingDesc,
};

RegionMetadata::RegionMetadata(const char* regionCode, const char* countryCode)
    : m_regionCode(regionCode), m_countryCode(countryCode) {}

RegionMetadata::~RegionMetadata() {
  delete m_leadingDigits;
  delete m_nationalPrefixParsing;
  for (SAL::Array<FormatRule>* rules : {&m_formats, &m_intlFormats}) {
    for (int i = 0; i < rules->size(); ++i) {
      delete (*rules)[i].m_pattern;
      delete (*rules)[i].m_leadingDigits;
    }
    rules->setSize(0);
  }
  for (int i = kTypeCount - 1; i >= 0; --i) {
    NumberTypeDesc& d = desc(i);
    delete d.m_nationalPattern;
    delete d.m_possiblePattern;
  }
}

// A missing pattern is passed over here, while matches() treats it as a failure.
bool RegionMetadata::checkExamples() const {
  for (int i = 0; i < kTypeCount; ++i) {
    const NumberTypeDesc& d = desc(i);
    if (!d.m_exampleNumber) continue;
    if (d.m_possiblePattern && !d.m_possiblePattern->fullMatch(d.m_exampleNumber)) return false;
    if (d.m_nationalPattern && !d.m_nationalPattern->fullMatch(d.m_exampleNumber)) return false;
  }
  return true;
}
