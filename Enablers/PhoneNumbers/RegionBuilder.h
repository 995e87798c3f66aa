#pragma once
// The constant data of one numbering-plan entry as the generated builders
// hold it, and the step that fills a record from it. Each generated class
// (Generated/RegionBuilders.h) derives from RegionMetadata and only adds a
// constructor that runs fillRegion with its entry's data.
#include "Enablers/PhoneNumbers/RegionMetadata.h"

// One number-type description: pattern texts and example. A null national
// text means the entry has no description of that type; "NA" is written
// where the data says the entry has no such numbers.
struct NumberTypeData {
  const char* national;
  const char* possible;
  const char* example;
};

struct FormatRuleData {
  const char* pattern;
  const char* leadingDigits;       // null when the rule has none
  const char* format;
  const char* nationalPrefixRule;  // finished text: only "$1" is left to fill
  const char* carrierCodeRule;     // finished text: only "$CC" and "$1" are left
  bool nationalPrefixOptional;
};

struct RegionData {
  NumberTypeData types[RegionMetadata::kTypeCount];  // in record order
  const char* nationalPrefix;
  const char* intlPrefixPattern;
  const char* preferredIntlPrefix;
  const char* preferredExtPrefix;
  const char* nationalPrefixRewrite;
  const char* nationalPrefixParsing;
  const char* leadingDigits;
  bool isMainRegion;
  bool leadingZeroPossible;
  const FormatRuleData* formats;
  int formatCount;
  const FormatRuleData* intlFormats;
  int intlFormatCount;
};

// One entry of the registration list.
struct RegionEntry {
  const char* key;          // region code, or the calling code of a non-geographic entity
  const char* countryCode;  // "44"
  bool nonGeographic;       // registered under its calling code, region "001"
  RegionMetadata* (*create)();
  const RegionData* data;   // the texts the builder compiles
};

// Compiles the entry's patterns into the record and fills its fields and
// format arrays; a pattern that does not compile leaves its field null.
void fillRegion(RegionMetadata& record, const RegionData& data);
