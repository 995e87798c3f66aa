// fuzz-links: phonenumbers
// Parses arbitrary text for a region taken from the input, then classifies
// and formats what was parsed in every form.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Enablers/PhoneNumbers/Generated/RegionBuilders.h"
#include "Enablers/PhoneNumbers/PhoneNumberUtil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static SAL::SmartPtr<PhoneNumberUtil> util = [] {
    SAL::SmartPtr<PhoneNumberUtil> u = PhoneNumberUtil::createInstance();
    u->setDefaultCarrierCode();
    u->setIntlPrefixOverride("PE", "191200");
    u->setIntlPrefixOverride("CO", "00444");
    return u;
  }();
  if (size < 2) return 0;
  // First byte: the default region (an entry, or none); second: the region
  // formatted for; the rest is the number text.
  const RegionEntry& home = kRegionEntries[data[0] % kRegionEntryCount];
  const char* region = (data[0] & 0x80) ? nullptr : home.key;
  const char* callingFrom = kRegionEntries[data[1] % kRegionEntryCount].key;
  const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);

  ParsedNumber number;
  if (!util->parse(number, text.c_str(), region)) return 0;
  aString out;
  (void)util->numberType(number);
  (void)util->isValidForRegion(number, callingFrom);
  (void)util->canDialInternationally(number);
  util->format(number, NumberFormatKind::E164, out);
  util->format(number, NumberFormatKind::National, out);
  util->format(number, NumberFormatKind::International, out);
  util->formatForUri(number, out);
  util->formatFromAbroad(number, callingFrom, out);
  util->formatForDialling(number, callingFrom, out);
  util->formatForDialling(number, nullptr, out);
  // What was written parses again.
  ParsedNumber again;
  util->format(number, NumberFormatKind::E164, out);
  (void)util->parse(again, out.c_str(), region);
  return 0;
}
