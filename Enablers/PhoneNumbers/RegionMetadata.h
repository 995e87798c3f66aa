#pragma once
// The numbering-plan record of one region (or one non-geographic entity):
// which digit strings are numbers of each kind, the prefixes dialled to
// leave or stay in the country, and how numbers are grouped for display.
//
// Records are filled by the generated builders (one class per region) and
// kept by the metadata registry. Texts point at constant data and are never
// owned; compiled patterns belong to the record and are deleted with it.
#include <cstdint>

#include "Enablers/PhoneNumbers/PhoneRegex.h"
#include "SAL/Containers/Array.h"

// The kinds of number that classification answers.
enum class NumberType : int32_t {
  FixedLine = 0,
  Mobile = 1,
  FixedLineOrMobile = 2,
  TollFree = 3,
  PremiumRate = 4,
  SharedCost = 5,
  Voip = 6,
  PersonalNumber = 7,
  Pager = 8,
  Uan = 9,
  Voicemail = 10,
  Unknown = 11,
  Emergency = 12,
};

// The description of one kind of number of a region. A number is of this
// kind when both patterns are present and both match the whole number.
struct NumberTypeDesc {
  PhoneRegex* m_nationalPattern = nullptr;  // owned, may be null
  PhoneRegex* m_possiblePattern = nullptr;  // owned, may be null
  const char* m_exampleNumber = nullptr;    // may be null

  bool matches(const char* nationalNumber) const;
};

// One way of grouping a national significant number. Copied by value into
// the record's arrays; the record deletes its two patterns.
struct FormatRule {
  PhoneRegex* m_pattern = nullptr;        // capture groups; must match the whole number
  PhoneRegex* m_leadingDigits = nullptr;  // must match a prefix; null when none is given
  const char* m_format = nullptr;         // "$1 $2"; "NA" in an international array: not used abroad
  const char* m_nationalPrefixRule = nullptr;  // first group with the national prefix ("0$1")
  const char* m_carrierCodeRule = nullptr;     // first group with a carrier code ("0$CC $1")
  bool m_nationalPrefixOptional = false;       // data only
};

class RegionMetadata {
 public:
  RegionMetadata(const char* regionCode, const char* countryCode);
  virtual ~RegionMetadata();
  RegionMetadata(const RegionMetadata&) = delete;
  RegionMetadata& operator=(const RegionMetadata&) = delete;

  // True when every description's example number matches that
  // description's patterns (where present).
  bool checkExamples() const;

  // The thirteen descriptions in record order (general first).
  static constexpr int kTypeCount = 13;
  NumberTypeDesc& desc(int index) { return this->*kDescs[index]; }
  const NumberTypeDesc& desc(int index) const { return this->*kDescs[index]; }

  const char* m_regionCode;  // "US", or "001" for a non-geographic entity
  NumberTypeDesc m_generalDesc;
  NumberTypeDesc m_fixedLineDesc;
  NumberTypeDesc m_mobileDesc;
  NumberTypeDesc m_tollFreeDesc;
  NumberTypeDesc m_premiumRateDesc;
  NumberTypeDesc m_sharedCostDesc;
  NumberTypeDesc m_personalNumberDesc;
  NumberTypeDesc m_voipDesc;
  NumberTypeDesc m_pagerDesc;
  NumberTypeDesc m_uanDesc;
  NumberTypeDesc m_emergencyDesc;
  NumberTypeDesc m_voicemailDesc;
  NumberTypeDesc m_noIntlDiallingDesc;
  const char* m_countryCode;                     // "44"
  const char* m_nationalPrefix = nullptr;        // data only ("0")
  const char* m_intlPrefixPattern = nullptr;     // a pattern text, compiled where used
  const char* m_preferredIntlPrefix = nullptr;   // "0011", "8~10"
  const char* m_preferredExtPrefix = nullptr;    // data only (" x")
  const char* m_nationalPrefixRewrite = nullptr; // "9$1", "0549$1"
  SAL::Array<FormatRule> m_formats;              // national groupings in data order
  SAL::Array<FormatRule> m_intlFormats;          // international ones; empty when equal
  PhoneRegex* m_nationalPrefixParsing = nullptr; // owned, may be null
  PhoneRegex* m_leadingDigits = nullptr;         // owned, may be null (shared calling codes)
  bool m_isMainRegion = false;                   // tried first for a number of its code
  bool m_leadingZeroPossible = false;            // data only
  bool m_fixedMobileShared = false;

 private:
  static NumberTypeDesc RegionMetadata::*const kDescs[kTypeCount];
};
