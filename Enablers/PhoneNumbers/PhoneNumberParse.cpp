// Parsing: a dialled or stored number text into calling code, national
// significant number and carrier code, for a default region.
#include <cstdio>
#include <cstring>
#include <memory>

#include "Enablers/PhoneNumbers/PhoneNumberUtil.h"
#include "SAL/Log/LogChannel.h"

SAL_LOG_CHANNEL(getLog, "phonenumber.util")

namespace {

// Longest number text taken, and the bounds of a national number.
constexpr int kMaxInputLength = 250;
constexpr int kMinNationalLength = 2;
constexpr int kMaxNationalLength = 16;

// Null equals nothing, not even another null.
bool sameNoCase(const char* a, const char* b) {
  if (!a || !b) return false;
  return SAL::equalNoCase(a, std::strlen(a), b, std::strlen(b));
}

}  // namespace

// Blanks and the listed punctuation are dropped: "+44 (20) 12-34" becomes "+44201234". Several "+"
// in front are kept, but one after a digit, "*" or "#" is refused. On false, out holds only the
// part read so far.
bool PhoneNumberUtil::takeTypedNumber(const char* text, aString& out) {
  out.empty();
  bool started = false;  // a digit, "*" or "#" was taken
  for (const char* p = text ? text : ""; *p; ++p) {
    const char c = *p;
    if ((c >= '0' && c <= '9') || c == '*' || c == '#') {
      started = true;
      out.append(c);
    } else if (c == '+') {
      if (started) return false;  // only in front of the number
      out.append(c);
    } else if (!std::strchr(" \t.-/()[]", c)) {
      return false;
    }
  }
  return true;
}

bool PhoneNumberUtil::parse(ParsedNumber& out, const char* text, const char* defaultRegion) {
  const aString typed(text);
  if (typed.isEmpty()) {
    SAL_LOG_DEBUG(getLog, "Number is empty");
    return false;
  }
  if (typed.getLength() > kMaxInputLength) {
    SAL_LOG_DEBUG(getLog, "Number is too long");
    return false;
  }
  // The number as people type it: blanks and punctuation go; it is the
  // number without them that is parsed (and kept as the raw input).
  aString number;
  if (!takeTypedNumber(typed.c_str(), number)) {
    // After a refusal the cleaned text is incomplete, so the raw input keeps the text as typed.
    out.m_rawInput = typed;
    SAL_LOG_DEBUG(getLog, "Number holds a character no number has");
    return false;
  }
  if (number.isEmpty()) {
    SAL_LOG_DEBUG(getLog, "Number is empty");
    return false;
  }
  out.m_rawInput = number;
  if (number.getLength() < 2) {
    SAL_LOG_DEBUG(getLog, "Number is too short");
    return false;
  }
  if (!hasParseRegion(number.c_str(), defaultRegion)) return false;

  // A region passed in wins even when it is not registered; defaultRecord is then null and only
  // the number itself can supply a calling code.
  const char* region = defaultRegion ? defaultRegion : m_defaultRegion.c_str();
  const RegionMetadata* defaultRecord = MetadataRegistry::metadataForRegion(region);

  aString countryCode;
  aString nationalNumber;
  if (!splitCallingCode(number, defaultRecord, out, countryCode, nationalNumber)) {
    // A "+" typed in front of an international prefix fails the first split, as no calling code
    // begins with 0. With the "+" gone, "0044201234" is split again, and a default region whose
    // prefix pattern matches "00" yields "44" and "201234". Text that had no "+" has nothing more
    // to try.
    int plus = 0;
    while (plus < number.getLength() && number[plus] == '+') ++plus;
    if (plus == 0) {
      SAL_LOG_DEBUG(getLog, "Unrecognized number");
      return false;
    }
    number.remove(0, plus);
    if (!splitCallingCode(number, defaultRecord, out, countryCode, nationalNumber)) {
      SAL_LOG_DEBUG(getLog, "Could not interpret numbers after plus-sign.");
      return false;
    }
  }

  const RegionMetadata* record = defaultRecord;
  if (!countryCode.isEmpty()) {
    // Prefix stripping below has to follow the plan of the number's own calling code, so the
    // default record is replaced unless the default region is that code's first region.
    const char* first = MetadataRegistry::firstRegionForCallingCode(countryCode.c_str());
    if (first && (!defaultRegion || !sameNoCase(first, defaultRegion)))
      record = MetadataRegistry::metadataFor(countryCode.c_str(), first);
  } else {
    // No calling code was split off, so the whole text is national and the code comes from the
    // default region's record.
    nationalNumber = number;
    if (defaultRecord)
      out.m_countryCode = defaultRecord->m_countryCode;
    else
      out.m_countryCodeSource = CountryCodeSource::NotSet;
  }

  if (record) {
    aString carrier;
    // The result can be ignored: when nothing is stripped, nationalNumber is unchanged and carrier
    // stays empty.
    stripNationalPrefix(nationalNumber, record, carrier);
    out.m_carrierCode = carrier;
  }

  // Both bounds are tested after the national prefix is gone, so they hold for the digits that get
  // stored. The lower one also guarantees that nationalNumber[0] below exists.
  if (nationalNumber.getLength() < kMinNationalLength) {
    SAL_LOG_DEBUG(getLog, "The string supplied is too short to be a phone number.");
    return false;
  }
  if (nationalNumber.getLength() > kMaxNationalLength) {
    SAL_LOG_DEBUG(getLog, "The string supplied is too long to be a phone number.");
    return false;
  }
  if (nationalNumber[0] == '0') out.m_leadingZero = true;

  // Short codes of the North American plan carry no calling code.
  if (out.m_countryCode == "1") {
    const int n = nationalNumber.getLength();
    const char first = nationalNumber[0];
    // For example "4567" and "23456" are stored with an empty calling code, which makes
    // formatForUri send the bare number.
    if ((n == 4 && first >= '1' && first <= '9' && PhoneNumberUtil::isAllDigits(nationalNumber.c_str())) ||
        ((n == 5 || n == 6) && std::strchr("2356789", first)))
      out.m_countryCode.empty();
  }
  out.m_nationalNumber = nationalNumber;
  return true;
}

// A "+", a digit and at least one more character can bring their own calling code, so no region is
// needed; "+4" is too short for that. The object's own default region only has to be non-empty,
// while the one passed in must have a record.
bool PhoneNumberUtil::hasParseRegion(const char* text, const char* defaultRegion) const {
  if (text && std::strlen(text) > 2 && text[0] == '+' && text[1] >= '0' && text[1] <= '9') return true;
  if (!m_defaultRegion.isEmpty()) return true;
  return defaultRegion && MetadataRegistry::metadataForRegion(defaultRegion) != nullptr;
}

// Takes ownership of pattern and frees it on each return path, so the caller must pass null or a
// pattern nobody else holds.
int PhoneNumberUtil::countIntlPrefix(const char* text, PhoneRegex* pattern, CountryCodeSource& source) {
  std::unique_ptr<PhoneRegex> owned(pattern);
  source = CountryCodeSource::DefaultRegion;
  if (!text || !*text) return 0;
  int plus = 0;
  while (text[plus] == '+') ++plus;
  if (plus > 0) {
    source = CountryCodeSource::PlusSign;
    return plus;
  }
  if (owned) {
    const int n = owned->prefixMatch(text);
    // The prefix counts only when something other than 0 follows it: if the pattern matches "00",
    // "004420" gives 2, while "00" and "0004" give 0.
    if (n > 0 && size_t(n) < std::strlen(text) && text[n] != '0') {
      source = CountryCodeSource::InternationalPrefix;
      return n;
    }
  }
  return 0;
}

// Tries one, two, then three digits. Calling codes are prefix-free, so the first registered
// candidate is the right one: "44201234" fails at "4", matches at "44" and leaves "201234". On
// false neither output is touched.
bool PhoneNumberUtil::takeCallingCode(const aString& digits, aString& countryCode, aString& rest) {
  if (digits.isEmpty() || digits[0] == '0') return false;
  for (int n = 1; n <= 3 && n <= digits.getLength(); ++n) {
    const aString candidate = digits.left(n);
    if (MetadataRegistry::firstRegionForCallingCode(candidate.c_str())) {
      countryCode = candidate;
      rest = digits.mid(n);
      return true;
    }
  }
  return false;
}

// True with an empty countryCode means a national number, not a failure. False comes only when a
// "+" or an international prefix has no usable calling code behind it.
bool PhoneNumberUtil::splitCallingCode(const aString& text, const RegionMetadata* defaultRecord, ParsedNumber& number,
                                       aString& countryCode, aString& nationalNumber) {
  aString copy(text);
  CountryCodeSource source;
  const int prefix =
      countIntlPrefix(copy.c_str(), defaultRecord ? PhoneRegex::compile(defaultRecord->m_intlPrefixPattern) : nullptr,
                      source);
  copy.remove(0, prefix);
  number.m_countryCodeSource = source;

  if (source == CountryCodeSource::DefaultRegion) {
    if (defaultRecord && defaultRecord->m_countryCode && copy.startsWithNoCase(defaultRecord->m_countryCode)) {
      // The digits may begin with the region's own calling code, typed without "+". It is dropped
      // only if the remainder fits the general pattern and the whole does not, or if the whole is
      // too long. With a pattern of ten digits, "442012345678" fits only without its "44".
      aString rest = copy.mid(int(std::strlen(defaultRecord->m_countryCode)));
      aString dropped;
      stripNationalPrefix(rest, defaultRecord, dropped);
      const PhoneRegex* general = defaultRecord->m_generalDesc.m_nationalPattern;
      const bool restFits = general && !general->fullMatch(copy.c_str()) && general->fullMatch(rest.c_str());
      if (restFits ||
          checkLength(defaultRecord->m_generalDesc.m_possiblePattern, copy.c_str()) == LengthCheck::TooLong) {
        number.m_countryCodeSource = CountryCodeSource::NationalDigits;
        number.m_countryCode = defaultRecord->m_countryCode;
        countryCode = defaultRecord->m_countryCode;
        nationalNumber = rest;
        return true;
      }
    }
    countryCode.empty();
    return true;
  }

  if (copy.getLength() < 2) return false;
  if (!takeCallingCode(copy, countryCode, nationalNumber)) return false;
  number.m_countryCode = countryCode;
  return true;
}

// On false both texts are as they were. A number that fits the plan as it stands is changed only
// if the result fits too; one that does not fit is stripped even when the result does not fit
// either.
bool PhoneNumberUtil::stripNationalPrefix(aString& nationalNumber, const RegionMetadata* record, aString& carrierCode) {
  if (nationalNumber.isEmpty() || !record || !record->m_nationalPrefixParsing ||
      record->m_nationalPrefixParsing->isEmpty())
    return false;
  SAL::Array<RegexCapture> captures;
  const int n = record->m_nationalPrefixParsing->matchCaptures(nationalNumber.c_str(), captures);
  if (n < 0) return false;
  // Entry 0 is the whole match, so there is one group fewer than there are captures.
  const int groups = captures.size() - 1;
  const PhoneRegex* general = record->m_generalDesc.m_nationalPattern;
  // An emergency number is a whole number as it stands, though the general
  // pattern does not cover it (Jamaica's "119" begins with the prefix "1").
  const bool viableBefore = !general || general->fullMatch(nationalNumber.c_str()) ||
                            record->m_emergencyDesc.matches(nationalNumber.c_str());

  const char* rewrite = record->m_nationalPrefixRewrite;
  if (rewrite && *rewrite && groups > 0 && captures[1].isSet()) {
    // The rewrite replaces the matched part and the rest is appended: with rewrite "9$1", match
    // "01115" and group 1 "11", "0111512345678" becomes "91112345678".
    aString candidate = substituteGroups(captures, rewrite);
    candidate.append(nationalNumber.c_str() + n);
    if (viableBefore && general && !general->fullMatch(candidate.c_str())) return false;
    if (groups > 1) carrierCode.assign(captures[1].start, captures[1].length());
    nationalNumber = candidate;
    return true;
  }

  aString candidate(nationalNumber.c_str() + n);
  const bool viableAfter = general && general->fullMatch(candidate.c_str());
  // With prefix "0" and a pattern of ten digits, "02012345678" does not fit and becomes
  // "2012345678", while "0201234567" already fits and would be left with nine digits, so it stays.
  if (viableBefore && !viableAfter) return false;
  if (groups > 0 && captures[groups].isSet()) carrierCode.assign(captures[1].start, captures[1].length());
  nationalNumber = candidate;
  return true;
}

// A group that took no part in the match becomes empty text: "0$1 $2" with "20" and an unset
// second group gives "020 ".
aString PhoneNumberUtil::substituteGroups(const SAL::Array<RegexCapture>& captures, const char* templ) {
  aString result(templ);
  for (int i = 1; i < captures.size(); ++i) {
    char marker[16];
    std::snprintf(marker, sizeof marker, "$%d", i);
    const RegexCapture& c = captures[i];
    const aString value = c.isSet() ? aString(c.start, c.length()) : aString();
    result.replace(marker, value.c_str());
  }
  return result;
}

// A match at the start of digits that do not fit as a whole means some are left over: for a
// pattern of exactly ten digits, twelve are TooLong and eight TooShort. Without a pattern the
// answer is TooShort, so splitCallingCode drops no calling code on length alone.
LengthCheck PhoneNumberUtil::checkLength(const PhoneRegex* possiblePattern, const char* digits) {
  if (!possiblePattern) return LengthCheck::TooShort;
  if (possiblePattern->fullMatch(digits)) return LengthCheck::Possible;
  if (possiblePattern->prefixMatch(digits) > 0) return LengthCheck::TooLong;
  return LengthCheck::TooShort;
}

// A missing pattern matches nothing, so callers need no null test of their own.
bool PhoneNumberUtil::matchesWhole(const PhoneRegex* pattern, const char* text) {
  return pattern && pattern->fullMatch(text);
}
