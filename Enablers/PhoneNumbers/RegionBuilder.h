#pragma once
// The constant data of one numbering-plan entry as the generated builders
// hold it, and the step that fills a record from it. Each generated class
// (Generated/RegionBuilders.h) derives from RegionMetadata and only adds a
// constructor that runs fillRegion with its entry's data.
#include <cstdint>

#include "Enablers/PhoneNumbers/RegionMetadata.h"

// The data hold no pointers, only offsets into the text pool and the rule
// array of their generated part (RegionPart): a table of pointers is
// rewritten by the loader at every start of a position-independent program,
// which keeps all of its pages resident; offsets stay in read-only pages
// that are read only when an entry is built.
using TextRef = uint32_t;
constexpr TextRef kNoText = 0xFFFFFFFFu;

// One number-type description: pattern texts and example. A missing national
// text means the entry has no description of that type; "NA" is written
// where the data says the entry has no such numbers.
struct NumberTypeData {
  TextRef national;
  TextRef possible;
  TextRef example;
};

struct FormatRuleData {
  TextRef pattern;
  TextRef leadingDigits;       // none when the rule has none
  TextRef format;
  TextRef nationalPrefixRule;  // finished text: only "$1" is left to fill
  TextRef carrierCodeRule;     // finished text: only "$CC" and "$1" are left
  bool nationalPrefixOptional;
};

struct RegionData {
  NumberTypeData types[RegionMetadata::kTypeCount];  // in record order
  TextRef nationalPrefix;
  TextRef intlPrefixPattern;
  TextRef preferredIntlPrefix;
  TextRef preferredExtPrefix;
  TextRef nationalPrefixRewrite;
  TextRef nationalPrefixParsing;
  TextRef leadingDigits;
  bool isMainRegion;
  bool leadingZeroPossible;
  uint16_t firstFormat;  // in the part's rules
  uint16_t formatCount;
  uint16_t firstIntlFormat;
  uint16_t intlFormatCount;
};

// The texts (each ended by NUL) and the format rules of one generated part.
struct RegionPart {
  const char* texts;
  const FormatRuleData* rules;

  const char* text(TextRef ref) const { return ref == kNoText ? nullptr : texts + ref; }
};

// One entry of the registration list.
struct RegionEntry {
  const char* key;          // region code, or the calling code of a non-geographic entity
  const char* countryCode;  // "44"
  bool nonGeographic;       // registered under its calling code, region "001"
  RegionMetadata* (*create)();
  const RegionData* data;   // the texts the builder compiles
  const RegionPart* part;   // where its texts and rules are

  const char* text(TextRef ref) const { return part->text(ref); }
};

// Compiles the entry's patterns into the record and fills its fields and
// format arrays; a pattern that does not compile leaves its field null.
void fillRegion(RegionMetadata& record, const RegionData& data, const RegionPart& part);
