#pragma once
// PhoneNumberUtil: the process-wide entry point of phone numbers. It parses
// a dialled or stored number for a default region into a ParsedNumber,
// classifies and validates it, and writes it in E.164, national or
// international form, as the user part of a URI and as the digits a phone
// in a given region dials.
//
// Everything works from the numbering-plan records of MetadataRegistry;
// only the records of the regions met are ever built.
//
// Thread safety: creating and replacing the process-wide instance is
// serialised, and so is every use of the per-region maps (carrier codes and
// international-prefix overrides, m_lock). Parsing and formatting otherwise
// only read constant records, so one instance serves several threads.
#include <cstdint>

#include "Enablers/PhoneNumbers/MetadataRegistry.h"
#include "Enablers/PhoneNumbers/RegionMetadata.h"
#include "SAL/Containers/Array.h"
#include "SAL/Containers/List.h"
#include "SAL/Containers/Map.h"
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SAL/OS/Mutex.h"

// Where the calling code of a parsed number came from.
enum class CountryCodeSource : int32_t {
  DefaultRegion = 0,        // the default region's metadata
  PlusSign = 1,             // the text began with "+"
  NationalDigits = 2,       // the text began with the default region's code without "+"
  InternationalPrefix = 3,  // the text began with the default region's international prefix
  NotSet = 4,
};

enum class LengthCheck : int32_t { Possible = 0, TooShort = 1, TooLong = 2 };

enum class NumberFormatKind : int32_t {
  E164 = 0,           // "+" calling code and national number, no separators
  National = 1,       // the region's grouping with national-prefix or carrier rules
  International = 2,  // "+" calling code, a space and the international grouping
};

// A parsed number. Parsing does not reset it: fields written before a
// failure keep their values.
struct ParsedNumber {
  aString m_countryCode;     // "44"; may be empty
  aString m_nationalNumber;  // the national significant number
  aString m_carrierCode;     // found while stripping the national prefix
  aString m_rawInput;        // the text that was parsed
  bool m_leadingZero = false;
  CountryCodeSource m_countryCodeSource = CountryCodeSource::NotSet;
};

class PhoneNumberUtil : public virtual RefCounter {
 public:
  // Builds the object and makes it the process-wide instance (the instance
  // keeps the reference the object was created with).
  PhoneNumberUtil();
  ~PhoneNumberUtil() override;
  PhoneNumberUtil(const PhoneNumberUtil&) = delete;
  PhoneNumberUtil& operator=(const PhoneNumberUtil&) = delete;

  // ---- the process-wide instance ----------------------------------------------
  static SAL::SmartPtr<PhoneNumberUtil> getInstance();
  // Makes `util` the instance, taking over the reference it was created
  // with; the previous instance is released.
  static void setInstance(PhoneNumberUtil* util);
  static bool instanceMissing();
  // Creates the instance when none exists (once, even when callers race)
  // and answers it.
  static SAL::SmartPtr<PhoneNumberUtil> createInstance();

  // ---- parsing ------------------------------------------------------------------
  // Parses `text` for the default region (null: m_defaultRegion). The text
  // is taken as people type numbers: blanks, dots, dashes, slashes and
  // brackets are dropped first (takeTypedNumber). False, with a DEBUG line on
  // "phonenumber.util", when the text cannot be a number.
  bool parse(ParsedNumber& out, const char* text, const char* defaultRegion);
  // The digits, "*" and "#" of a typed number, with the "+" signs in front
  // of them; blanks, tabs, ".", "-", "/" and brackets are dropped. False for
  // any other character (a letter) and for a "+" after the first digit.
  static bool takeTypedNumber(const char* text, aString& out);
  bool hasParseRegion(const char* text, const char* defaultRegion) const;
  // How many leading characters form an international prefix ("+"s or a
  // match of `pattern`, which is deleted here).
  static int countIntlPrefix(const char* text, PhoneRegex* pattern, CountryCodeSource& source);
  // A registered calling code of 1 to 3 digits at the start of `digits`.
  static bool takeCallingCode(const aString& digits, aString& countryCode, aString& rest);
  static bool splitCallingCode(const aString& text, const RegionMetadata* defaultRecord, ParsedNumber& number,
                               aString& countryCode, aString& nationalNumber);
  // Removes (or rewrites) a national prefix at the start of the number.
  static bool stripNationalPrefix(aString& nationalNumber, const RegionMetadata* record, aString& carrierCode);
  // The template with "$1", "$2", ... replaced by the capture groups.
  static aString substituteGroups(const SAL::Array<RegexCapture>& captures, const char* templ);
  static LengthCheck checkLength(const PhoneRegex* possiblePattern, const char* digits);
  static bool matchesWhole(const PhoneRegex* pattern, const char* text);

  // ---- classification and validity --------------------------------------------
  static NumberType numberTypeFor(const char* nationalNumber, const RegionMetadata* record);
  NumberType numberType(const ParsedNumber& number) const;
  aString regionForNumber(const ParsedNumber& number) const;
  aString regionFromList(const ParsedNumber& number, const SAL::List<aString>& regions) const;
  bool isValidForRegion(const ParsedNumber& number, const char* regionCode) const;
  bool canDialInternationally(const ParsedNumber& number) const;
  static bool isSupportedRegion(const char* regionCode);
  static bool isSupportedCallingCode(const char* countryCode);
  static bool isNanpaRegion(const char* regionCode);
  // "+44" for "GB"; empty when the region is not registered.
  static aString diallingCodeText(const char* regionCode);

  // ---- formatting ----------------------------------------------------------------
  bool format(const ParsedNumber& number, NumberFormatKind kind, aString& out) const;
  static bool addPrefix(const char* countryCode, NumberFormatKind kind, const aString& grouped, aString& out);
  static aString formatNsn(const aString& nationalNumber, const RegionMetadata* record, NumberFormatKind kind,
                           const char* carrierCode);
  static const FormatRule* chooseFormatRule(const SAL::Array<FormatRule>& rules, const char* nationalNumber);
  static aString applyFormatRule(const aString& nationalNumber, const FormatRule& rule, NumberFormatKind kind,
                                 const char* carrierCode);
  aString formatWithCarrierCode(const ParsedNumber& number, const char* carrierCode) const;
  aString formatWithPreferredCarrierCode(const ParsedNumber& number, const char* fallbackCarrierCode) const;
  void formatFromAbroad(const ParsedNumber& number, const char* callingFrom, aString& out) const;
  void formatForDialling(const ParsedNumber& number, const char* callingFrom, aString& out);
  void formatForUri(const ParsedNumber& number, aString& out) const;
  static aString keepDialChars(const char* text);
  static bool isAllDigits(const char* text);
  static bool isCarrierSelectionRegion(const char* regionCode);

  // ---- configuration ------------------------------------------------------------
  // The carrier code "21" for BR, dialled when formatting for dialling.
  void setDefaultCarrierCode();
  // The international prefix dialled from a region whose data gives none
  // in plain digits (null stores an empty text).
  void setIntlPrefixOverride(const char* regionCode, const char* prefix);

  aString m_defaultRegion;  // used by parse when the caller gives no region; never set

 private:
  aString carrierCodeFor(const char* regionCode);
  aString intlPrefixOverrideFor(const char* regionCode) const;

  // Guards m_carrierCodes and m_intlPrefixOverrides.
  mutable SAL::Mutex m_lock;
  SAL::NoCaseMap<aString> m_carrierCodes;
  SAL::NoCaseMap<aString> m_intlPrefixOverrides;
};
