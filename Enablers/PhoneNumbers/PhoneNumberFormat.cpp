// Formatting: E.164, national and international forms, the user part of a
// URI, and the digits a phone in a given region dials.
#include <cstring>

#include "Enablers/PhoneNumbers/PhoneNumberUtil.h"

namespace {

bool isFixedOrMobile(NumberType type) {
  return type == NumberType::FixedLine || type == NumberType::Mobile || type == NumberType::FixedLineOrMobile;
}

// Null or empty text counts as no digits here, unlike in isAllDigits, so an empty prefix pattern
// is not taken for one that can be dialled.
bool isDigits(const char* text) {
  if (!text || !*text) return false;
  for (const char* p = text; *p; ++p)
    if (*p < '0' || *p > '9') return false;
  return true;
}

// Replaces the first group of `templ` (the two characters at its first "$")
// by `rule`, whose "$1" stands for that group: the template "$2 15-$3-$4"
// with the rule "0$1" becomes "0$2 15-$3-$4".
void replaceFirstGroup(aString& templ, const char* rule) {
  const int at = templ.find('$');
  if (at < 0) return;
  aString text(rule);
  // The rule's "$1" becomes the template's own first group before that group is removed, since the
  // group may be "$2" as in the example above.
  text.replace("$1", templ.mid(at, 2).c_str());
  templ.remove(at, 2);
  templ.insert(at, text.c_str());
}

}  // namespace

bool PhoneNumberUtil::format(const ParsedNumber& number, NumberFormatKind kind, aString& out) const {
  if (number.m_nationalNumber.isEmpty()) return false;
  if (kind == NumberFormatKind::E164) {
    out.format("+%s%s", number.m_countryCode.c_str(), number.m_nationalNumber.c_str());
    return true;
  }
  const char* first = MetadataRegistry::firstRegionForCallingCode(number.m_countryCode.c_str());
  // An unregistered calling code has no format rules, so the bare national number goes out,
  // without "+" or code.
  if (!first) {
    out = number.m_nationalNumber;
    return true;
  }
  const RegionMetadata* record = MetadataRegistry::metadataFor(number.m_countryCode.c_str(), first);
  const aString grouped = formatNsn(number.m_nationalNumber, record, kind, nullptr);
  addPrefix(number.m_countryCode.c_str(), kind, grouped, out);
  return true;
}

// Returns whether a calling code was put in front: "44" and "20 1234" give "+44 20 1234" for
// International, while National copies the grouped text and answers false.
bool PhoneNumberUtil::addPrefix(const char* countryCode, NumberFormatKind kind, const aString& grouped, aString& out) {
  switch (kind) {
    case NumberFormatKind::E164:
      out.format("+%s%s", countryCode ? countryCode : "", grouped.c_str());
      return true;
    case NumberFormatKind::International:
      out.format("+%s %s", countryCode ? countryCode : "", grouped.c_str());
      return true;
    case NumberFormatKind::National:
      break;
  }
  out = grouped;
  return false;
}

aString PhoneNumberUtil::formatNsn(const aString& nationalNumber, const RegionMetadata* record, NumberFormatKind kind,
                                   const char* carrierCode) {
  if (!record) return nationalNumber;
  // The national form uses m_formats; other kinds use m_intlFormats only when the record has such
  // rules, and otherwise share the national ones.
  const SAL::Array<FormatRule>& rules =
      (record->m_intlFormats.isEmpty() || kind == NumberFormatKind::National) ? record->m_formats : record->m_intlFormats;
  const FormatRule* rule = chooseFormatRule(rules, nationalNumber.c_str());
  if (!rule) return nationalNumber;
  return applyFormatRule(nationalNumber, *rule, kind, carrierCode);
}

// The first matching rule wins, so the order of the array matters. Leading digits, when given,
// must match at the start, and the pattern must cover the whole number. A rule without a pattern
// is never chosen.
const FormatRule* PhoneNumberUtil::chooseFormatRule(const SAL::Array<FormatRule>& rules, const char* nationalNumber) {
  for (int i = 0; i < rules.size(); ++i) {
    const FormatRule& rule = rules[i];
    if (rule.m_leadingDigits && rule.m_leadingDigits->prefixMatch(nationalNumber) <= 0) continue;
    if (rule.m_pattern && rule.m_pattern->fullMatch(nationalNumber)) return &rule;
  }
  return nullptr;
}

aString PhoneNumberUtil::applyFormatRule(const aString& nationalNumber, const FormatRule& rule, NumberFormatKind kind,
                                         const char* carrierCode) {
  aString templ(rule.m_format);
  if (kind == NumberFormatKind::National && carrierCode && *carrierCode && rule.m_carrierCodeRule &&
      *rule.m_carrierCodeRule) {
    aString carrierRule(rule.m_carrierCodeRule);
    // The carrier goes in first, the group second: with template "$1 $2", rule "0$CC $1" and
    // carrier "15", the rule becomes "015 $1" and the template "015 $1 $2". The carrier rule takes
    // the place of the national prefix rule, which still applies when the carrier code or the
    // carrier rule is empty.
    carrierRule.replace("$CC", carrierCode);
    replaceFirstGroup(templ, carrierRule.c_str());
  } else if (kind == NumberFormatKind::National && rule.m_nationalPrefixRule && *rule.m_nationalPrefixRule &&
             templ.find('$') >= 0) {
    replaceFirstGroup(templ, rule.m_nationalPrefixRule);
  }
  if (!rule.m_pattern) return templ;
  SAL::Array<RegexCapture> captures;
  rule.m_pattern->matchCaptures(nationalNumber.c_str(), captures);
  return substituteGroups(captures, templ.c_str());
}

aString PhoneNumberUtil::formatWithCarrierCode(const ParsedNumber& number, const char* carrierCode) const {
  const char* first = MetadataRegistry::firstRegionForCallingCode(number.m_countryCode.c_str());
  if (!first) return number.m_nationalNumber;
  const RegionMetadata* record = MetadataRegistry::metadataFor(number.m_countryCode.c_str(), first);
  if (!record) return number.m_nationalNumber;
  // A carrier code appears only in the national form, so m_formats is used even when the record
  // has international rules.
  const FormatRule* rule = chooseFormatRule(record->m_formats, number.m_nationalNumber.c_str());
  if (!rule) return number.m_nationalNumber;
  return applyFormatRule(number.m_nationalNumber, *rule, NumberFormatKind::National, carrierCode);
}

aString PhoneNumberUtil::formatWithPreferredCarrierCode(const ParsedNumber& number,
                                                        const char* fallbackCarrierCode) const {
  // A carrier code stored in the number wins over the fallback. With neither, the empty text makes
  // applyFormatRule turn to the national prefix rule.
  const char* carrier = number.m_carrierCode.isEmpty() ? (fallbackCarrierCode ? fallbackCarrierCode : "")
                                                       : number.m_carrierCode.c_str();
  return formatWithCarrierCode(number, carrier);
}

void PhoneNumberUtil::formatFromAbroad(const ParsedNumber& number, const char* callingFrom, aString& out) const {
  const RegionMetadata* from = MetadataRegistry::metadataForRegion(callingFrom);
  if (!from) {
    // format fails only on an empty national number; out is then emptied so that the caller's old
    // text does not survive.
    if (!format(number, NumberFormatKind::International, out)) out.empty();
    return;
  }
  const char* first = MetadataRegistry::firstRegionForCallingCode(number.m_countryCode.c_str());
  if (!first) {
    out = number.m_nationalNumber;
    return;
  }
  if (number.m_countryCode == "1" && isNanpaRegion(callingFrom)) {
    aString national;
    format(number, NumberFormatKind::National, national);
    // Between regions of calling code 1 the number is dialled as "1" and the national digits, with
    // no international prefix.
    out = aString("1") + keepDialChars(national.c_str());
    return;
  }
  const char* fromDialling = MetadataRegistry::diallingCodeForRegion(callingFrom);
  // The + 1 skips the "+" that diallingCodeForRegion puts first, so "+44" is compared as "44".
  // Regions that share a calling code therefore get the national form.
  if (fromDialling && number.m_countryCode == fromDialling + 1) {
    aString national;
    format(number, NumberFormatKind::National, national);
    out = keepDialChars(national.c_str());
    return;
  }
  // A pattern made only of digits, such as "00", can be dialled as it stands; one with regex
  // syntax cannot, so the preferred prefix or, failing that, the override is used.
  aString prefix;
  if (from->m_intlPrefixPattern && isDigits(from->m_intlPrefixPattern))
    prefix = from->m_intlPrefixPattern;
  else if (from->m_preferredIntlPrefix)
    prefix = from->m_preferredIntlPrefix;
  else
    prefix = intlPrefixOverrideFor(callingFrom);

  const RegionMetadata* record = MetadataRegistry::metadataFor(number.m_countryCode.c_str(), first);
  aString grouped = number.m_nationalNumber;
  if (record) {
    const SAL::Array<FormatRule>& rules = record->m_intlFormats.isEmpty() ? record->m_formats : record->m_intlFormats;
    if (const FormatRule* rule = chooseFormatRule(rules, number.m_nationalNumber.c_str()))
      grouped = applyFormatRule(number.m_nationalNumber, *rule, NumberFormatKind::International, nullptr);
  }
  // Prefix "00", code "44" and grouped text "20 1234" give "00 44 20 1234"; without a prefix the
  // "+" stands in for it.
  if (!prefix.isEmpty())
    out.format("%s %s %s", prefix.c_str(), number.m_countryCode.c_str(), grouped.c_str());
  else
    out.format("+%s %s", number.m_countryCode.c_str(), grouped.c_str());
}

void PhoneNumberUtil::formatForDialling(const ParsedNumber& number, const char* callingFrom, aString& out) {
  const char* first = MetadataRegistry::firstRegionForCallingCode(number.m_countryCode.c_str());
  if (!first) {
    out = number.m_nationalNumber;
    return;
  }
  // The number counts as belonging to the first region registered for its calling code. A caller
  // in another region with the same code takes the abroad branch below.
  const aString region(first);
  const aString storedCarrier = carrierCodeFor(first);
  aString result;
  if (!callingFrom || region != callingFrom) {
    // When the number cannot be dialled internationally, result stays empty and so does out; that
    // is the only sign the caller gets.
    if (canDialInternationally(number)) {
      if (callingFrom && isCarrierSelectionRegion(callingFrom))
        formatFromAbroad(number, callingFrom, result);
      else if (!number.m_nationalNumber.isEmpty())
        result.format("+%s%s", number.m_countryCode.c_str(), number.m_nationalNumber.c_str());
    }
  } else {
    const NumberType type = numberType(number);
    if (region == "CO" && type == NumberType::FixedLine) {
      result = formatWithCarrierCode(number, "3");
    } else if (region == "BR" && isFixedOrMobile(type)) {
      result = formatWithPreferredCarrierCode(number, storedCarrier.c_str());
    } else if (region == "AR" && isFixedOrMobile(type)) {
      if (!number.m_nationalNumber.isEmpty()) {
        result.format("+%s%s", number.m_countryCode.c_str(), number.m_nationalNumber.c_str());
        // The 9 goes right behind the calling code, "+541112" becoming "+5491112", and is not
        // added a second time. The length is tested first so that result[3] exists.
        if (result.startsWith("+54") && result.getLength() >= 4 && result[3] != '9') result.insert(3, '9');
      }
    } else if ((number.m_countryCode == "1" || region == "001") && canDialInternationally(number)) {
      // Numbers of calling code 1 and of region "001" keep their code even for a caller in the
      // same region; those that cannot be dialled internationally fall to the national form below.
      format(number, NumberFormatKind::International, result);
    } else {
      format(number, NumberFormatKind::National, result);
    }
  }
  // The formatted results may still hold blanks and punctuation: "00 44 20 1234" leaves here as
  // "0044201234".
  out = keepDialChars(result.c_str());
}

void PhoneNumberUtil::formatForUri(const ParsedNumber& number, aString& out) const {
  // parse empties the calling code for short codes of the North American plan, so those go out as
  // bare digits.
  if (number.m_countryCode.isEmpty()) {
    out = number.m_nationalNumber;
    return;
  }
  const NumberType type = numberType(number);
  if ((isFixedOrMobile(type) || type == NumberType::Unknown) && !number.m_nationalNumber.isEmpty()) {
    out.format("+%s%s", number.m_countryCode.c_str(), number.m_nationalNumber.c_str());
    // The 1 is inserted behind the calling code, "+5255" becoming "+52155"; a number that already
    // has it there is left alone.
    if (number.m_countryCode == "52" && out.startsWith("+52") && out.getLength() > 3 && out[3] != '1')
      out.insert(3, '1');
    return;
  }
  // Other number types, and numbers without a national part, go out as the raw input.
  out = number.m_rawInput;
}

aString PhoneNumberUtil::keepDialChars(const char* text) {
  aString result;
  if (!text) return result;
  for (const char* p = text; *p; ++p)
    if ((*p >= '0' && *p <= '9') || *p == '*' || *p == '+') result.append(*p);
  return result;
}

// Null and empty text pass too, as no character fails the test; a caller that needs at least one
// digit must check the length itself.
bool PhoneNumberUtil::isAllDigits(const char* text) {
  if (!text) return true;
  for (const char* p = text; *p; ++p)
    if (*p < '0' || *p > '9') return false;
  return true;
}

// The comparison is made on an upper-cased copy, so "pe" counts as "PE".
bool PhoneNumberUtil::isCarrierSelectionRegion(const char* regionCode) {
  if (!regionCode) return false;
  aString upper(regionCode);
  upper.makeUpper();
  return upper == "CO" || upper == "PE";
}
